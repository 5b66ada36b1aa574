// The emulated protocol engine's QP and CQ commands (brakpe.h): contexts kept by id.
#include "devices/brak/brakmodel.h"
#include "devices/brak/brakpe.h"

namespace emu {

namespace {

// Creates, changes and removes the QP and CQ records that the traffic code works from.
// BrakPeQpCqCommand filters the opcodes, and PeQpCommand looks the id up in the engine's maps,
// refuses a create for an id in use and other commands for an unknown id, then updates the record.
// No ring is touched here: the addresses are only stored, and a later doorbell reads the host
// context and posts completions through them.
constexpr uint8_t kPeQpCreate = 0x00, kPeQpModify = 0x01, kPeQpDestroy = 0x02, kPeCqCreate = 0x03,
                  kPeCqModify = 0x04, kPeCqDestroy = 0x05, kPeQpUpload = 0x13, kPeQpFlush = 0x22,
                  kPeQpSuspend = 0x29, kPeQpResume = 0x2A;

uint64_t PeQpField(uint64_t value, unsigned lsb, unsigned width) {
    return (value >> lsb) & ((uint64_t{1} << width) - 1);
}

uint64_t PeQpQword(const uint8_t* wqe, unsigned index) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | wqe[8 * index + i];
    return value;
}

// A CQ as a create or modify WQE names it; false when the engine cannot take the ring.
bool PeQpReadCq(const uint8_t* wqe, EmuBrakPeCq& cq) {
    const uint64_t header = PeQpQword(wqe, 3);
    cq.Entries = static_cast<uint32_t>(PeQpField(PeQpQword(wqe, 0), 0, 32));
    cq.Address = PeQpQword(wqe, 4);
    cq.Shadow = PeQpQword(wqe, 5);
    cq.CeqValid = PeQpField(header, 49, 1) != 0;
    cq.CeqId = static_cast<uint32_t>(PeQpField(header, 24, 7));
    // Qword 1 carries the value shifted right by one: 0x800 there becomes 0x1000.
    cq.Record = PeQpQword(wqe, 1) << 1;
    cq.EntryBytes = PeQpField(header, 61, 1) ? 64 : 32;
    // The fields are filled in even when the answer is false, so callers pass a scratch record and
    // not the live one.
    return !PeQpField(header, 47, 1) && cq.Entries != 0 && cq.Address != 0 && cq.Shadow != 0;
}

uint32_t PeQpCommand(EmuBrakPeState& pe, uint32_t opcode, const uint8_t* wqe) {
    const uint64_t header = PeQpQword(wqe, 3);
    const uint32_t refused = kBrakPeRefused | opcode;
    const uint32_t qp_id = static_cast<uint32_t>(PeQpField(header, 0, 18));
    // Both ids come from the same low header bits, and each case uses only the one its opcode
    // calls for.
    const uint32_t cq_id = static_cast<uint32_t>(PeQpField(header, 0, 17));
    auto qp = pe.Qps.find(qp_id);
    auto cq = pe.Cqs.find(cq_id);
    switch (opcode) {
    case kPeQpCreate: {
        // Id 0 is never created because the peer search answers 0 for "no peer".
        if (qp_id == 0 || qp != pe.Qps.end()) return refused;
        EmuBrakPeQp& created = pe.Qps[qp_id];
        created.HostContext = PeQpQword(wqe, 2);
        // The shadow area's address. With 0 here, doorbells for this QP are ignored.
        created.Qword5 = PeQpQword(wqe, 5);
        created.State = static_cast<uint32_t>(PeQpField(header, 60, 3));
        return 0;
    }
    case kPeQpModify:
        if (qp == pe.Qps.end()) return refused;
        // All three fields are replaced on each modify, so the WQE must repeat the values that are
        // to stay.
        qp->second.State = static_cast<uint32_t>(PeQpField(header, 60, 3));
        qp->second.Mss = static_cast<uint32_t>(PeQpField(PeQpQword(wqe, 1), 32, 14));
        qp->second.TermActions = static_cast<uint32_t>(PeQpField(header, 56, 2));
        return 0;
    case kPeQpDestroy:
        if (qp == pe.Qps.end()) return refused;
        pe.Qps.erase(qp);
        return 0;
    case kPeQpFlush:
        if (qp == pe.Qps.end()) return refused;
        // Flushes add up: one with bit 61 and a later one with bit 62 leave both queues flushed.
        // Resume does not clear these flags.
        qp->second.SqFlushed |= PeQpField(header, 61, 1) != 0;
        qp->second.RqFlushed |= PeQpField(header, 62, 1) != 0;
        return 0;
    case kPeQpUpload:
        // The buffer address must not be null, yet nothing is written to it; the upload is only
        // counted.
        if (qp == pe.Qps.end() || PeQpQword(wqe, 2) == 0) return refused;
        ++qp->second.Uploads;
        return 0;
    case kPeQpSuspend:
        if (qp == pe.Qps.end()) return refused;
        qp->second.Suspended = true;
        return 0;
    case kPeQpResume:
        if (qp == pe.Qps.end()) return refused;
        qp->second.Suspended = false;
        qp->second.ResumeQsHandle = static_cast<uint32_t>(PeQpQword(wqe, 2));
        return 0;
    case kPeCqCreate: {
        EmuBrakPeCq created;
        if (cq != pe.Cqs.end() || !PeQpReadCq(wqe, created)) return refused;
        pe.Cqs[cq_id] = created;
        return 0;
    }
    case kPeCqModify: {
        EmuBrakPeCq modified;
        if (cq == pe.Cqs.end() || !PeQpReadCq(wqe, modified)) return refused;
        // Replaces the whole record, so the producer position, polarity and armed state also start
        // over as in a new CQ.
        cq->second = modified;
        return 0;
    }
    case kPeCqDestroy:
        if (cq == pe.Cqs.end()) return refused;
        // QPs that name this CQ are not checked. Their later completions are dropped when the CQ
        // is not found.
        pe.Cqs.erase(cq);
        return 0;
    default:
        return kBrakPeUnknownOpcode | opcode;
    }
}

}  // namespace

// Returns whether the opcode belongs here, not whether it succeeded; the result is in error, which
// is written only when the answer is true.
bool BrakPeQpCqCommand(EmuBrakModel& function, uint32_t opcode, const uint8_t* wqe, uint32_t& error) {
    switch (opcode) {
    case kPeQpCreate:
    case kPeQpModify:
    case kPeQpDestroy:
    case kPeCqCreate:
    case kPeCqModify:
    case kPeCqDestroy:
    case kPeQpUpload:
    case kPeQpFlush:
    case kPeQpSuspend:
    case kPeQpResume:
        error = PeQpCommand(function.Pe, opcode, wqe);
        return true;
    default:
        return false;
    }
}

}  // namespace emu

// The emulated 40G function's RDMA protocol engine: control QP, CCQ, CEQs and AEQ (brakpe.h).
#include "devices/brak/brakpe.h"

#include "devices/brak/brakmodel.h"
#include "emuhost.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint32_t kPeDoorbell = 0x8000, kPeTail = 0x8080, kPeStatus = 0x8100, kPeContextLow = 0x8180,
                   kPeContextHigh = 0x8200, kPeErrorCodes = 0x8880;
constexpr uint32_t kPeCqArm = 0x131080, kPeCqAck = 0x131100, kPeAeqAlloc = 0x131180;
// The largest ring has 2048 slots, so its last index, 2047, just fills these 11 bits.
constexpr uint32_t kPeTailIndex = 0x7FF, kPeTailError = 0x80000000u;
// Bits 11-30 of the tail register, set under pe_tail=high.
constexpr uint32_t kPeTailUpper = 0x7FFFF800u;
constexpr uint32_t kPeWqeBytes = 64;

constexpr uint8_t kOpCqCreate = 0x03, kOpCqDestroy = 0x05, kOpCeqCreate = 0x16, kOpCeqDestroy = 0x18,
                  kOpAeqCreate = 0x19, kOpAeqDestroy = 0x1B, kOpNop = 0x24, kOpArp = 0x0F,
                  kOpLocalMac = 0x0E, kOpAllocLocalMac = 0x14, kOpApbvt = 0x23,
                  kOpQueryFpm = 0x20, kOpCommitFpm = 0x21;

constexpr EmuRegField kCtxSizeCode{8, 4};
constexpr EmuRegField kBarPeDoorbell{4, 2};  // 0xBE484

uint64_t Bits(uint64_t value, unsigned lsb, unsigned width) {
    // A 64-bit width is handled apart because shifting a 64-bit value by 64 is undefined.
    return (value >> lsb) & (width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1);
}

uint64_t LoadQword(const uint8_t* bytes) {
    uint64_t value = 0;
    // Assembling the value byte by byte, highest first, makes the result little-endian on any
    // build machine, matching StoreQword.
    for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

void StoreQword(uint8_t* bytes, uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

void Advance(EmuBrakPeRing& ring) {
    // Flipping the polarity at each wrap lets the consumer tell fresh entries from those of the
    // pass before, with no shared index. In a ring of four, the first four entries carry polarity
    // 1 and the fifth, back in slot 0, carries 0. Entries must not be 0, which PlainRing checks
    // for the rings made in RunWqe.
    if (++ring.Producer == ring.Entries) {
        ring.Producer = 0;
        ring.Polarity ^= 1;
    }
}

void SetTailRegister(EmuBrakModel& f) {
    const EmuBrakPeState& pe = f.Pe;
    // The register is rebuilt whole from the state, so this must be called after TailIndex or
    // Failed changes. The shape is looked at without Take(), so `high` holds on every update and
    // is never used up.
    const uint32_t upper = pe.Tail.Shape == EmuBrakPeState::kTailHigh ? kPeTailUpper : 0;
    f.Poke(kPeTail, (pe.TailIndex & kPeTailIndex) | upper | (pe.Failed ? kPeTailError : 0));
}

// Writes one CCQ entry naming WQE slot `index`; `error` is major << 16 | minor, 0 for success.
void WriteCompletion(EmuBrakModel& f, uint32_t index, uint32_t error) {
    EmuBrakPeState& pe = f.Pe;
    EmuBrakPeCcq& ccq = pe.Ccq;
    uint8_t entry[64] = {};
    StoreQword(entry + 8, pe.Cookie);
    StoreQword(entry + 16, error == 0 ? pe.OpReturn : 0);
    // The return value belongs to one completion only; left in place, it would show up in the next
    // command's entry.
    pe.OpReturn = 0;
    uint64_t header = uint64_t{index} << 32 | uint64_t{ccq.Polarity} << 63;
    // The error code fills the low 32 bits as it stands: a refused CEQ create (0x16) in slot 3
    // gives 0x80020016 there, 3 from bit 32 up, and bit 55 set.
    if (error != 0) header |= uint64_t{error} | uint64_t{1} << 55;
    StoreQword(entry + 24, header);
    f.Host().PhysWrite(ccq.Address + uint64_t{ccq.Producer} * ccq.EntryBytes, entry, ccq.EntryBytes);
    Advance(ccq);
    ++pe.Completions;
    // Arming is one-shot, but it is used up only when a CEQ entry was really posted. If the named
    // CEQ does not exist, the CCQ stays armed for a later completion.
    if (ccq.Armed && ccq.CeqValid && BrakPePostCeqEntry(f, ccq.CeqId, ccq.Record)) ccq.Armed = false;
}

// Whether the create WQE names a queue the engine can take: a ring in physical memory (no
// virtual map), entries and an address.
bool PlainRing(uint64_t header, uint64_t entries, uint64_t address) {
    return !Bits(header, 47, 1) && entries != 0 && address != 0;
}

// Does one WQE; answers the error code of its completion (0 success). A CCQ destroy writes none.
uint32_t RunWqe(EmuBrakModel& f, const uint8_t* wqe, bool& completes) {
    EmuBrakPeState& pe = f.Pe;
    const uint64_t header = LoadQword(wqe + 24);
    const uint32_t opcode = static_cast<uint32_t>(Bits(header, 32, 6));
    const uint64_t q0 = LoadQword(wqe), q1 = LoadQword(wqe + 8), q2 = LoadQword(wqe + 16);
    const uint64_t q4 = LoadQword(wqe + 32), q5 = LoadQword(wqe + 40);
    const uint32_t refused = kBrakPeRefused | opcode;
    completes = true;
    switch (opcode) {
    case kOpCqCreate: {
        // A nonzero id means an ordinary CQ: the break leaves the switch, and BrakPeQpCqCommand
        // below takes the command. The destroy case does the same.
        if (Bits(header, 0, 17) != 0) break;
        if (pe.HasCcq || !PlainRing(header, Bits(q0, 0, 32), q4) || q5 == 0) return refused;
        EmuBrakPeCcq ccq;
        ccq.Address = q4;
        ccq.Entries = static_cast<uint32_t>(Bits(q0, 0, 32));
        // The WQE carries the record's address shifted right by one. The full address is kept
        // here, and BrakPePostCeqEntry shifts it again.
        ccq.Record = q1 << 1;
        ccq.Shadow = q5;
        ccq.EntryBytes = Bits(header, 61, 1) ? 64 : 32;
        ccq.CeqValid = Bits(header, 49, 1) != 0;
        ccq.CeqId = static_cast<uint32_t>(Bits(header, 24, 7));
        // Assigning a fresh object puts the producer back to slot 0, the polarity to 1 and the CCQ
        // to disarmed, whatever an earlier CCQ left behind.
        pe.Ccq = ccq;
        pe.HasCcq = true;
        return 0;
    }
    case kOpCqDestroy:
        if (Bits(header, 0, 17) != 0) break;
        if (!pe.HasCcq) return refused;
        pe.HasCcq = false;
        // DoorbellWritten must not write an entry for this WQE, since the ring it would go to has
        // just been given up.
        completes = false;
        return 0;
    case kOpCeqCreate: {
        const uint32_t id = static_cast<uint32_t>(Bits(header, 0, 8));
        if (pe.Ceqs.count(id) != 0 || !PlainRing(header, Bits(q2, 0, 32), q4)) return refused;
        EmuBrakPeRing ring;
        ring.Address = q4;
        ring.Entries = static_cast<uint32_t>(Bits(q2, 0, 32));
        pe.Ceqs[id] = ring;
        return 0;
    }
    case kOpCeqDestroy:
        return pe.Ceqs.erase(static_cast<uint32_t>(Bits(header, 0, 8))) != 0 ? 0 : refused;
    case kOpAeqCreate:
        if (pe.HasAeq || !PlainRing(header, Bits(q2, 0, 32), q4)) return refused;
        pe.Aeq = EmuBrakPeRing{};
        pe.Aeq.Address = q4;
        pe.Aeq.Entries = static_cast<uint32_t>(Bits(q2, 0, 32));
        pe.HasAeq = true;
        return 0;
    case kOpAeqDestroy:
        if (!pe.HasAeq) return refused;
        pe.HasAeq = false;
        return 0;
    case kOpNop:
        return 0;
    case kOpArp: {
        const uint32_t index = static_cast<uint32_t>(Bits(header, 0, 12));
        // The add bit is tested before the query bit, so a WQE with both set adds. A query reports
        // only through its error code whether the entry exists; the MAC is not handed back.
        if (Bits(header, 42, 1)) {
            pe.Arp[index] = Bits(q2, 0, 48);
            return 0;
        }
        if (Bits(header, 44, 1)) return pe.Arp.count(index) != 0 ? 0 : refused;
        return pe.Arp.erase(index) != 0 ? 0 : refused;
    }
    case kOpAllocLocalMac: {
        constexpr uint32_t kLocalMacEntries = 64;
        uint32_t index = 0;
        while (index < kLocalMacEntries && pe.LocalMacs.count(index) != 0) ++index;
        if (index == kLocalMacEntries) return refused;
        // The 0 marks the slot as taken until a 0x0E command fills in the MAC; without it the next
        // allocation would give out the same index. WriteCompletion then delivers the index
        // through OpReturn.
        pe.LocalMacs[index] = 0;
        pe.OpReturn = index;
        return 0;
    }
    case kOpLocalMac: {
        const uint32_t index = static_cast<uint32_t>(Bits(header, 0, 6));
        auto entry = pe.LocalMacs.find(index);
        if (entry == pe.LocalMacs.end()) return refused;  // only allocated entries are added or deleted
        // Bit 62 deletes here, while for the APBVT command below it adds. Deleting also frees the
        // index for the next allocation.
        if (Bits(header, 62, 1)) {
            pe.LocalMacs.erase(entry);
        } else {
            entry->second = Bits(q4, 0, 48);
        }
        return 0;
    }
    case kOpApbvt: {
        const uint16_t port = static_cast<uint16_t>(Bits(q2, 0, 16));
        if (Bits(header, 62, 1)) {
            // The ports are a set without use counts: adding one twice still takes a single
            // removal, and a second removal is refused.
            pe.Apbvt.insert(port);
            return 0;
        }
        return pe.Apbvt.erase(port) != 0 ? 0 : refused;
    }
    case kOpQueryFpm:
    case kOpCommitFpm:
        return BrakPeFpmCommand(f, opcode, q2, q4);
    case 0x1F:
        return BrakPeUpdateSds(f, wqe);
    default:
        break;
    }
    // Opcodes the switch left are offered to the QP and CQ commands, then to the memory commands.
    // Only when both answer false is the opcode unknown.
    if (uint32_t error = 0; BrakPeQpCqCommand(f, opcode, wqe, error)) {
        if (opcode == 0x00 && error == 0) BrakPeTrafficQpCreated(f, static_cast<uint32_t>(Bits(header, 0, 18)));
        return error;
    }
    if (uint32_t error = 0; BrakPeMrCommand(f, opcode, wqe, error)) return error;
    return kBrakPeUnknownOpcode | opcode;
}

void DoorbellWritten(EmuBrakModel& f, uint32_t head) {
    EmuBrakPeState& pe = f.Pe;
    ++pe.Doorbells;
    // Up also guarantees a nonzero Size, which the modulo below needs; BrakPeReset leaves it at 0.
    if (!pe.Up || pe.Failed) return;
    // The shape is compared before Take(), so a `high` knob is not used up by doorbells.
    if (pe.Tail.Shape == EmuBrakPeState::kTailError && pe.Tail.Take() >= 0) {
        pe.Failed = true;
        f.Poke(kPeErrorCodes, kBrakPeTailError);
        return SetTailRegister(f);
    }
    head %= pe.Size;
    uint8_t wqe[kPeWqeBytes];
    // With 8 slots, tail 6 and head 1, slots 6, 7 and 0 are run, and the expected polarity flips
    // after slot 7. A head equal to the tail means there is nothing to do. An unreadable or stale
    // WQE leaves the tail on its slot, so the next doorbell tries it again.
    while (pe.TailIndex != head) {
        if (!f.Host().PhysRead(pe.Ring + uint64_t{pe.TailIndex} * kPeWqeBytes, wqe, sizeof(wqe))) break;
        if (Bits(LoadQword(wqe + 24), 63, 1) != pe.Polarity) break;
        // The slot is noted before the tail moves on, because the completion must name the WQE
        // just consumed.
        const uint32_t index = pe.TailIndex;
        if (++pe.TailIndex == pe.Size) {
            pe.TailIndex = 0;
            pe.Polarity ^= 1;
        }
        ++pe.WqesDone;
        if (pe.HasCcq && pe.Completion.Take() >= 0) {
            WriteCompletion(f, index, kBrakPeInjected);
            continue;
        }
        // Taken before the WQE runs, this exempts the CCQ create's own completion from the
        // pe_opcode fault, as no CCQ existed when it started.
        const bool had_ccq = pe.HasCcq;
        bool completes = true;
        const uint32_t error = RunWqe(f, wqe, completes);
        // Without a CCQ there is nowhere to report to: the WQE has still been run and counted, but
        // its error code is dropped.
        if (!completes || !pe.HasCcq) continue;
        if (had_ccq && pe.Opcode.Set()) {
            const int shape = pe.Opcode.Take();
            // Adding Size before subtracting keeps the unsigned index from wrapping below zero:
            // slot 0 of 8 yields 7.
            if (shape == EmuBrakPeState::kStray) WriteCompletion(f, (index + pe.Size - 1) % pe.Size, 0);
            WriteCompletion(f, shape == EmuBrakPeState::kWrong ? (index + 1) % pe.Size : index, error);
            continue;
        }
        WriteCompletion(f, index, error);
    }
    SetTailRegister(f);
}

void ContextWritten(EmuBrakModel& f, uint32_t low) {
    EmuBrakPeState& pe = f.Pe;
    // Writing the low half is what triggers the action, so the host must have written the high
    // half before it.
    const uint64_t address = uint64_t{f.Peek(kPeContextHigh)} << 32 | low;
    const bool acknowledged = pe.StatusNever.Take() < 0;
    // The old control QP is dropped before the new context is looked at, so a bad context leaves
    // none running. The reset also clears the error codes, so it has to come before the refusal
    // below writes them.
    BrakPeReset(f);
    if (address == 0) {
        if (acknowledged) f.Poke(kPeStatus, 0);
        return;
    }
    uint8_t context[64];
    const uint32_t code = f.Host().PhysRead(address, context, sizeof(context))
                              ? kCtxSizeCode.Get(static_cast<uint32_t>(LoadQword(context)))
                              : 0;
    // An unreadable context arrives here as code 0 and is refused alike. Codes 11 to 15 fit the
    // field but would give rings larger than the tail index can express.
    if (code < 1 || code > 10) {
        f.Poke(kPeErrorCodes, kBrakPeRefused);
        return;
    }
    pe.Up = true;
    // Code 1 gives 4 slots and code 10 gives 2048.
    pe.Size = 2u << code;
    pe.Ring = LoadQword(context + 8);
    pe.Cookie = LoadQword(context + 24);
    if (acknowledged) f.Poke(kPeStatus, 1);
}

// The engine's registers are polled by the hundred thousand: their rows are quiet.
constexpr uint32_t kPeQuiet = brakreg::kQuietRead | brakreg::kQuietWrite;
// The read-only rows have no write handler; the engine keeps tail, status and error codes current
// with Poke. The work hangs on the write handlers, which run the engine within the register write
// itself.
constexpr EmuBrakRegRow kPeRegisters[] = {
    {.Name = "pe enabled",
     .Offset = 0xB81A0,
     .Flags = kEmuRegReadOnly | kPeQuiet,
     .Read = [](EmuBrakModel& f, EmuRegAt, uint32_t) -> uint32_t { return f.Pe.Enabled ? 1u : 0u; }},
    {.Name = "cqp doorbell",
     .Offset = kPeDoorbell,
     .Writable = kPeTailIndex,
     .Flags = kPeQuiet,
     .Write = [](EmuBrakModel& f, EmuRegAt, uint32_t value) { DoorbellWritten(f, value); }},
    {.Name = "cqp tail", .Offset = kPeTail, .Flags = kEmuRegReadOnly | kPeQuiet},
    {.Name = "cqp status", .Offset = kPeStatus, .Flags = kEmuRegReadOnly | kPeQuiet},
    {.Name = "cqp context low",
     .Offset = kPeContextLow,
     .Flags = kPeQuiet,
     .Write = [](EmuBrakModel& f, EmuRegAt, uint32_t value) { ContextWritten(f, value); }},
    {.Name = "cqp context high", .Offset = kPeContextHigh, .Flags = kPeQuiet},
    {.Name = "cqp error codes", .Offset = kPeErrorCodes, .Flags = kEmuRegReadOnly | kPeQuiet},
    {.Name = "cq arm",
     .Offset = kPeCqArm,
     .Flags = kPeQuiet,
     .Write =
         [](EmuBrakModel& f, EmuRegAt, uint32_t value) {
             ++f.Pe.CcqArms;
             // Id 0 is the CCQ, and any other value is looked up among the ordinary CQs. An id
             // that names no queue is counted and otherwise ignored.
             if (f.Pe.HasCcq && value == 0) f.Pe.Ccq.Armed = true;
             if (auto cq = f.Pe.Cqs.find(value); value != 0 && cq != f.Pe.Cqs.end()) cq->second.Armed = true;
         }},
    {.Name = "cq acknowledge",
     .Offset = kPeCqAck,
     .Flags = kPeQuiet,
     .Write = [](EmuBrakModel& f, EmuRegAt, uint32_t) { ++f.Pe.CqAcks; }},
    {.Name = "qp doorbell",
     .Offset = 0x138C00,
     .Flags = kPeQuiet,
     .Write = [](EmuBrakModel& f, EmuRegAt, uint32_t value) { BrakPeQpDoorbell(f, value & 0x3FFFF); }},
    {.Name = "aeq allocate",
     .Offset = kPeAeqAlloc,
     .Flags = kPeQuiet,
     .Write = [](EmuBrakModel& f, EmuRegAt, uint32_t value) { f.Pe.AeqReturned += value; }},
};

}  // namespace

EmuBrakRegRows BrakPeRegisterRows() { return kPeRegisters; }

void BrakPeAttach(EmuBrakModel& function, EmuPciFunction& pci) {
    const EmuFunctionDesc& d = pci.Desc;
    EmuBrakPeState& pe = function.Pe;
    pe.StatusNever = EmuReadFaultKnob(d, "pe_status", {"never"});
    pe.Completion = EmuReadFaultKnob(d, "pe_completion", {"error"});
    // The order of the shape names must match the enums in EmuBrakPeState, because DoorbellWritten
    // compares the number from Take() with them.
    pe.Opcode = EmuReadFaultKnob(d, "pe_opcode", {"stray", "wrong"});
    pe.Tail = EmuReadFaultKnob(d, "pe_tail", {"error", "high"});
    pe.StagTaken = EmuReadFaultKnob(d, "pe_stag", {"taken"});
    pe.Enabled = d.GetFlag("pe", true);
    pe.Cqe = EmuReadFaultKnob(d, "pe_cqe", {"address", "index", "slot"});
    pe.Data = EmuReadFaultKnob(d, "pe_data", {"flip"});
    BrakPeFpmAttach(function, pci);
    const uint32_t size = static_cast<uint32_t>(d.GetNumber("pe_doorbell_size", 1, 3));
    // Only the two size bits change; the rest of this register is kept. Size 1 sets bit 4.
    function.Poke(brakreg::kBarFlash, kBarPeDoorbell.With(function.Peek(brakreg::kBarFlash), size));
    SetTailRegister(function);
}

void BrakPeReset(EmuBrakModel& function) {
    EmuBrakPeState& pe = function.Pe;
    // Ccq and Aeq keep their old contents and count as gone through these flags alone, so the
    // flags must be tested before use. Knobs, counters and the FPM values survive a reset, and the
    // status register is left to the caller.
    pe.Up = pe.Failed = pe.HasCcq = pe.HasAeq = false;
    pe.Ring = pe.Cookie = 0;
    pe.Size = pe.TailIndex = 0;
    pe.Polarity = 1;
    pe.Ceqs.clear();
    pe.Qps.clear();
    pe.Cqs.clear();
    pe.Arp.clear();
    pe.LocalMacs.clear();
    pe.Apbvt.clear();
    pe.OpReturn = 0;
    pe.Stags.clear();
    // This comes after the fields are cleared, since the register is computed from them.
    SetTailRegister(function);
    function.Poke(kPeErrorCodes, 0);
}

bool BrakPePostCeqEntry(EmuBrakModel& function, uint32_t ceq_id, uint64_t cq_record) {
    auto it = function.Pe.Ceqs.find(ceq_id);
    if (it == function.Pe.Ceqs.end()) return false;
    EmuBrakPeRing& ceq = it->second;
    uint8_t entry[8];
    // The shift frees bit 63 for the polarity: record 0x1000 in the first pass is posted as
    // 0x8000000000000800.
    StoreQword(entry, (cq_record >> 1) | uint64_t{ceq.Polarity} << 63);
    function.Host().PhysWrite(ceq.Address + uint64_t{ceq.Producer} * 8, entry, sizeof(entry));
    Advance(ceq);
    return true;
}

bool BrakPePostAeqEntry(EmuBrakModel& function, uint64_t context, uint64_t information) {
    EmuBrakPeState& pe = function.Pe;
    if (!pe.HasAeq) return false;
    uint8_t entry[16];
    StoreQword(entry, context);
    // The caller's bit 63 is masked out first; OR-ing alone could not bring it to 0 in a pass with
    // polarity 0.
    StoreQword(entry + 8, (information & ~(uint64_t{1} << 63)) | uint64_t{pe.Aeq.Polarity} << 63);
    function.Host().PhysWrite(pe.Aeq.Address + uint64_t{pe.Aeq.Producer} * 16, entry, sizeof(entry));
    Advance(pe.Aeq);
    return true;
}

}  // namespace emu

// The emulated protocol engine's iWARP traffic on one port (brakpe.h), reached through the QP
// doorbell (0x138C00) and DMA memory only.
//
// A doorbell written with a QP id makes the engine walk that QP's send queue from its position,
// which it keeps in the QP's shadow area (the QP commands' qword 5; qword 0 bits 0-13, 32-byte
// slots; slot 0 is the set-up's, so a created QP starts at slot 1). It reads the QP's host
// context for the rings and the connection: qword 1 the send ring, qword 2 the receive ring, qword
// 0 bits 8-9 the receive WQE size code (32 << code bytes), qword 3 bits 8-11 / 12-15 the receive /
// send ring size codes (4 << code slots of 32 bytes), bits 32-47 / 48-63 source / destination
// port, qwords 4-5 the destination address, 23-24 the local one, qword 7 bits 48-62 the
// protection domain, qword 17 bits 0-16 / 32-48 the send / receive CQ, qword 21 the completion
// context. A WQE is taken while its valid bit (header bit 63) equals the pass's polarity (1 in
// the first pass, flipping when the position wraps to 0) and its header holds more than the valid
// bit; NOPs (0x0C) are skipped, completing only when signalled (bit 62).
//
// A send (opcode 0x03; fragments in qwords 0-1 and from qword 4 on, header bits 38-40 count - 1)
// goes to the peer QP: the one whose local address and source port are this QP's destination
// address and port, and the other way round. Each fragment's STag (bits 8-31 index, 0-7 key) must
// name a registered region (brakpemr.cpp) of the QP's protection domain with that key, and the
// range (the tag offset, or the address less the region's start for a virtual-address region,
// plus the length) must lie inside it; the region's bytes are at its physical address. The data
// fills the peer's next receive WQE's fragments in order (same layout and checks, against the
// peer's protection domain). Completions: on the sender's send CQ when the WQE is signalled or
// fails (qword 0 bytes, qword 1 the completion context, qword 2 bits 32-49 the QP id, qword 3 bits
// 32-45 the WQE's slot, 56-61 the opcode, 62 send queue, 55 error with the code in bits 0-31 as
// the CCQ's, 63 the CQ's polarity), and on the peer's receive CQ for the receive WQE it took (its
// index in 32-byte units, opcode 7). Every posted entry posts a CEQ entry when its CQ was armed
// (0x131080 with the CQ id), which disarms it. No peer, no receive posted (valid bit) or a receive
// too small fails the send (the receive, when one was taken, fails with it); an unusable STag or
// fragment count fails the side that named it. Other opcodes complete with kBrakPeUnknownOpcode.
// A suspended or flushed QP, one without a shadow area and an unknown id are ignored.
// Statistics (the PF's counters at HMC function id = PF number): 64-bit counters 16 and 17 the
// octets and messages sent, 0 and 1 the octets and messages received.
#include <algorithm>
#include <array>

#include "devices/brak/brakfilter.h"
#include "devices/brak/brakmodel.h"
#include "devices/brak/brakpe.h"
#include "emuhost.h"

namespace emu {

namespace {

constexpr uint32_t kTrafficSlot = 32;
constexpr uint32_t kTrafficMaxFrags = 7;
constexpr uint8_t kTrafficSend = 0x03, kTrafficNop = 0x0C, kTrafficReceive = 7;
constexpr uint32_t kTrafficCtxQwords = 25;
constexpr uint32_t kStatRxOctets = 0x10200, kStatRxPackets = 0x10400, kStatTxOctets = 0x13000,
                   kStatTxPackets = 0x13400;

uint64_t TrafficBits(uint64_t value, unsigned lsb, unsigned width) {
    return (value >> lsb) & ((uint64_t{1} << width) - 1);
}

uint64_t TrafficQword(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

void TrafficStore(uint8_t* bytes, uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// What the engine takes from a QP's host context.
struct TrafficCtx {
    uint64_t Sq = 0, Rq = 0;
    uint32_t SqSlots = 0;    // 32-byte slots
    uint32_t RqWqes = 0;     // receive WQEs
    uint32_t RqWqeBytes = 0;
    uint32_t SrcPort = 0, DstPort = 0;
    uint64_t Local[2] = {}, Remote[2] = {};
    uint32_t Pd = 0;
    uint32_t SendCq = 0, RecvCq = 0;
    uint64_t Completion = 0;
};

bool TrafficReadCtx(EmuBrakModel& f, const EmuBrakPeQp& qp, TrafficCtx& ctx) {
    std::array<uint8_t, kTrafficCtxQwords * 8> raw{};
    if (qp.HostContext == 0 || !f.Host().PhysRead(qp.HostContext, raw.data(), raw.size())) return false;
    auto q = [&](unsigned i) { return TrafficQword(raw.data() + 8 * i); };
    ctx.Sq = q(1);
    ctx.Rq = q(2);
    const uint64_t q3 = q(3);
    const uint32_t sq_code = static_cast<uint32_t>(TrafficBits(q3, 12, 4));
    const uint32_t rq_code = static_cast<uint32_t>(TrafficBits(q3, 8, 4));
    const uint32_t wqe_code = static_cast<uint32_t>(TrafficBits(q(0), 8, 2));
    // Rings of at most 16384 slots; receive WQEs of 32, 64 or 128 bytes.
    if (sq_code > 12 || rq_code > 12 || wqe_code > 2) return false;
    ctx.SqSlots = 4u << sq_code;
    ctx.RqWqeBytes = 32u << wqe_code;
    ctx.RqWqes = (4u << rq_code) * kTrafficSlot / ctx.RqWqeBytes;
    ctx.SrcPort = static_cast<uint32_t>(TrafficBits(q3, 32, 16));
    ctx.DstPort = static_cast<uint32_t>(TrafficBits(q3, 48, 16));
    ctx.Remote[0] = q(4);
    ctx.Remote[1] = q(5);
    ctx.Local[0] = q(23);
    ctx.Local[1] = q(24);
    ctx.Pd = static_cast<uint32_t>(TrafficBits(q(7), 48, 15));
    ctx.SendCq = static_cast<uint32_t>(TrafficBits(q(17), 0, 17));
    ctx.RecvCq = static_cast<uint32_t>(TrafficBits(q(17), 32, 17));
    ctx.Completion = q(21);
    return true;
}

// One completion on a traffic CQ.
struct TrafficCqe {
    uint32_t Cq = 0;
    uint64_t Bytes = 0;
    uint64_t Context = 0;
    uint32_t QpId = 0;
    uint32_t Index = 0;
    uint32_t IndexLimit = 0;  // the queue's size in the index's units (for pe_cqe=index)
    uint32_t Step = 0;        // the WQE's size in the index's units (for pe_cqe=slot)
    uint8_t Opcode = 0;
    bool Sq = false;
    uint32_t Error = 0;
};

void TrafficPostCqe(EmuBrakModel& f, const TrafficCqe& c) {
    EmuBrakPeState& pe = f.Pe;
    auto it = pe.Cqs.find(c.Cq);
    if (it == pe.Cqs.end() || it->second.Entries == 0) return;
    EmuBrakPeCq& cq = it->second;
    uint64_t context = c.Context;
    uint32_t index = c.Index;
    if (pe.Cqe.Set()) {
        const int shape = pe.Cqe.Take();
        if (shape == EmuBrakPeState::kCqeAddress) context = 0;
        if (shape == EmuBrakPeState::kCqeIndex) index = c.IndexLimit;
        if (shape == EmuBrakPeState::kCqeSlot && c.IndexLimit != 0) index = (c.Index + c.Step) % c.IndexLimit;
    }
    uint8_t entry[64] = {};
    TrafficStore(entry, c.Bytes & 0xFFFFFFFFu);
    TrafficStore(entry + 8, context);
    TrafficStore(entry + 16, uint64_t{c.QpId & 0x3FFFF} << 32);
    uint64_t q3 = uint64_t{index & 0x3FFF} << 32 | uint64_t{c.Opcode & 0x3Fu} << 56 | uint64_t{c.Sq ? 1u : 0u} << 62 |
                  uint64_t{cq.Polarity} << 63;
    if (c.Error != 0) q3 |= uint64_t{c.Error} | uint64_t{1} << 55;
    TrafficStore(entry + 24, q3);
    f.Host().PhysWrite(cq.Address + uint64_t{cq.Producer} * cq.EntryBytes, entry, cq.EntryBytes);
    if (++cq.Producer == cq.Entries) {
        cq.Producer = 0;
        cq.Polarity ^= 1;
    }
    if (cq.Armed && cq.CeqValid && BrakPePostCeqEntry(f, cq.CeqId, cq.Record)) cq.Armed = false;
}

// A fragment resolved to physical memory.
struct TrafficSpan {
    uint64_t Physical = 0;
    uint64_t Length = 0;
};

// Reads a WQE's fragments (count from the header) and resolves them against protection domain
// `pd`; answers 0 or the error code.
uint32_t TrafficFragments(const EmuBrakPeState& pe, const uint8_t* wqe, uint32_t wqe_bytes, uint32_t pd,
                          std::array<TrafficSpan, kTrafficMaxFrags>& spans, uint32_t& count, uint64_t& total) {
    count = static_cast<uint32_t>(TrafficBits(TrafficQword(wqe + 24), 38, 3)) + 1;
    total = 0;
    if (count > kTrafficMaxFrags || 16 + 16 * count > wqe_bytes + (count == 1 ? 16 : 0)) return kBrakPeBadWqe;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* at = wqe + (i == 0 ? 0 : 16 + 16 * i);
        const uint64_t tag_off = TrafficQword(at);
        const uint64_t second = TrafficQword(at + 8);
        const uint64_t length = TrafficBits(second, 0, 32);
        const uint32_t stag = static_cast<uint32_t>(second >> 32);
        spans[i] = {};
        if (length == 0) continue;
        auto it = pe.Stags.find(stag >> 8);
        if (it == pe.Stags.end()) return kBrakPeStagFault;
        const EmuBrakPeStag* region = &it->second;
        if (!region->Registered || region->Window || region->Key != (stag & 0xFF) || region->PdId != pd) {
            return kBrakPeStagFault;
        }
        uint64_t start = region->Address;
        const bool va_based = region->VaBased;
        if (region->Shared) {
            auto parent = pe.Stags.find(region->Parent);
            if (parent == pe.Stags.end() || !parent->second.Registered) return kBrakPeStagFault;
            region = &parent->second;
        }
        if (region->Physical == 0) return kBrakPeStagFault;
        if (va_based && tag_off < start) return kBrakPeStagFault;
        const uint64_t offset = va_based ? tag_off - start : tag_off;
        if (offset > region->Length || length > region->Length - offset) return kBrakPeStagFault;
        spans[i] = {region->Physical + offset, length};
        total += length;
    }
    return 0;
}

// Copies `total` bytes from the send spans into the receive spans, a block at a time.
void TrafficCopy(EmuBrakModel& f, const std::array<TrafficSpan, kTrafficMaxFrags>& from, uint32_t from_count,
                 const std::array<TrafficSpan, kTrafficMaxFrags>& to) {
    std::array<uint8_t, 4096> block{};
    uint32_t ti = 0;
    uint64_t to_done = 0;
    for (uint32_t fi = 0; fi < from_count; ++fi) {
        uint64_t done = 0;
        while (done < from[fi].Length) {
            while (to_done == to[ti].Length) {
                ++ti;
                to_done = 0;
            }
            const uint64_t n = std::min<uint64_t>({block.size(), from[fi].Length - done, to[ti].Length - to_done});
            if (!f.Host().PhysRead(from[fi].Physical + done, block.data(), static_cast<size_t>(n))) {
                std::fill_n(block.begin(), n, uint8_t{0});
            }
            f.Host().PhysWrite(to[ti].Physical + to_done, block.data(), static_cast<size_t>(n));
            done += n;
            to_done += n;
        }
    }
}

// Inverts the first byte delivered into the receive spans (pe_data=flip).
void TrafficFlipFirstByte(EmuBrakModel& f, const std::array<TrafficSpan, kTrafficMaxFrags>& to) {
    for (const TrafficSpan& span : to) {
        if (span.Length == 0) continue;
        uint8_t byte = 0;
        if (f.Host().PhysRead(span.Physical, &byte, 1)) {
            byte = static_cast<uint8_t>(~byte);
            f.Host().PhysWrite(span.Physical, &byte, 1);
        }
        return;
    }
}

// The peer of QP `self`: the created QP whose connection mirrors this one.
uint32_t TrafficFindPeer(EmuBrakModel& f, uint32_t self, const TrafficCtx& ctx, TrafficCtx& peer) {
    for (auto& [id, qp] : f.Pe.Qps) {
        if (id == self || !TrafficReadCtx(f, qp, peer)) continue;
        if (peer.Local[0] == ctx.Remote[0] && peer.Local[1] == ctx.Remote[1] && peer.Remote[0] == ctx.Local[0] &&
            peer.Remote[1] == ctx.Local[1] && peer.SrcPort == ctx.DstPort && peer.DstPort == ctx.SrcPort) {
            return id;
        }
    }
    return 0;
}

// Delivers one send WQE; answers the sender's error code and the bytes moved.
uint32_t TrafficSend(EmuBrakModel& f, uint32_t self, const TrafficCtx& ctx, const uint8_t* wqe, uint32_t wqe_bytes,
                     uint64_t& bytes) {
    EmuBrakPeState& pe = f.Pe;
    std::array<TrafficSpan, kTrafficMaxFrags> from{}, to{};
    uint32_t from_count = 0, to_count = 0;
    uint64_t total = 0, room = 0;
    if (uint32_t error = TrafficFragments(pe, wqe, wqe_bytes, ctx.Pd, from, from_count, total); error != 0) {
        return error;
    }
    TrafficCtx peer_ctx;
    const uint32_t peer_id = TrafficFindPeer(f, self, ctx, peer_ctx);
    if (peer_id == 0) return kBrakPeNoPeer;
    EmuBrakPeQp& peer = pe.Qps[peer_id];
    if (peer.Suspended || peer.RqFlushed || peer.RqPos >= peer_ctx.RqWqes) return kBrakPeNoReceive;
    std::array<uint8_t, 128> rwqe{};
    const uint64_t at = peer_ctx.Rq + uint64_t{peer.RqPos} * peer_ctx.RqWqeBytes;
    if (!f.Host().PhysRead(at, rwqe.data(), peer_ctx.RqWqeBytes) ||
        TrafficBits(TrafficQword(rwqe.data() + 24), 63, 1) != peer.RqPolarity) {
        return kBrakPeNoReceive;
    }
    // The receive WQE is taken, whatever becomes of the send.
    TrafficCqe receive;
    receive.Cq = peer_ctx.RecvCq;
    receive.Context = peer_ctx.Completion;
    receive.QpId = peer_id;
    receive.Index = peer.RqPos * (peer_ctx.RqWqeBytes / kTrafficSlot);
    receive.IndexLimit = peer_ctx.RqWqes * (peer_ctx.RqWqeBytes / kTrafficSlot);
    receive.Step = peer_ctx.RqWqeBytes / kTrafficSlot;
    receive.Opcode = kTrafficReceive;
    if (++peer.RqPos == peer_ctx.RqWqes) {
        peer.RqPos = 0;
        peer.RqPolarity ^= 1;
    }
    uint32_t error = TrafficFragments(pe, rwqe.data(), peer_ctx.RqWqeBytes, peer_ctx.Pd, to, to_count, room);
    if (error == 0 && room < total) error = kBrakPeRecvTooSmall;
    if (error == 0) {
        TrafficCopy(f, from, from_count, to);
        if (pe.Data.Set() && pe.Data.Take() >= 0 && total != 0) TrafficFlipFirstByte(f, to);
        bytes = total;
        receive.Bytes = total;
        const uint32_t fn = f.PfNumber() * 8;
        BrakStatsAdd(f, kStatTxOctets + fn, true, total);
        BrakStatsAdd(f, kStatTxPackets + fn, true, 1);
        BrakStatsAdd(f, kStatRxOctets + fn, true, total);
        BrakStatsAdd(f, kStatRxPackets + fn, true, 1);
    }
    receive.Error = error;
    TrafficPostCqe(f, receive);
    return error;
}

uint32_t TrafficWqeSlots(uint64_t header) {
    static constexpr uint8_t kSlots[8] = {1, 2, 2, 3, 3, 4, 4, 4};
    return kSlots[TrafficBits(header, 38, 3)];
}

void TrafficWriteShadow(EmuBrakModel& f, const EmuBrakPeQp& qp) {
    uint8_t shadow[8];
    TrafficStore(shadow, qp.SqPos & 0x3FFF);
    f.Host().PhysWrite(qp.Qword5, shadow, sizeof(shadow));
}

}  // namespace

void BrakPeTrafficQpCreated(EmuBrakModel& function, uint32_t qp_id) {
    auto it = function.Pe.Qps.find(qp_id);
    if (it != function.Pe.Qps.end() && it->second.Qword5 != 0) TrafficWriteShadow(function, it->second);
}

void BrakPeQpDoorbell(EmuBrakModel& function, uint32_t qp_id) {
    EmuBrakPeState& pe = function.Pe;
    ++pe.QpDoorbells;
    auto it = pe.Qps.find(qp_id);
    if (it == pe.Qps.end()) return;
    EmuBrakPeQp& qp = it->second;
    TrafficCtx ctx;
    if (qp.Suspended || qp.SqFlushed || qp.Qword5 == 0 || !TrafficReadCtx(function, qp, ctx)) return;
    if (qp.SqPos >= ctx.SqSlots) return;
    // At most one pass over the ring per doorbell.
    for (uint32_t walked = 0; walked < ctx.SqSlots;) {
        std::array<uint8_t, 128> wqe{};
        const uint64_t at = ctx.Sq + uint64_t{qp.SqPos} * kTrafficSlot;
        if (!function.Host().PhysRead(at + 24, wqe.data() + 24, 8)) break;
        const uint64_t header = TrafficQword(wqe.data() + 24);
        // A header with nothing but the valid bit is a slot the host marked or never wrote (slot
        // 0 in the second pass): the host never posts such a WQE.
        if (TrafficBits(header, 63, 1) != qp.SqPolarity || (header & ~(uint64_t{1} << 63)) == 0) break;
        const uint32_t slots = TrafficWqeSlots(header);
        const uint32_t opcode = static_cast<uint32_t>(TrafficBits(header, 32, 6));
        const uint32_t index = qp.SqPos;
        TrafficCqe done;
        done.Cq = ctx.SendCq;
        done.Context = ctx.Completion;
        done.QpId = qp_id;
        done.Index = index;
        done.IndexLimit = ctx.SqSlots;
        done.Step = slots;
        done.Opcode = static_cast<uint8_t>(opcode);
        done.Sq = true;
        if (index + slots > ctx.SqSlots) {
            done.Error = kBrakPeBadWqe;  // a WQE never runs past the ring's end
        } else if (opcode == kTrafficSend) {
            function.Host().PhysRead(at, wqe.data(), slots * kTrafficSlot);
            done.Error = TrafficSend(function, qp_id, ctx, wqe.data(), slots * kTrafficSlot, done.Bytes);
        } else if (opcode != kTrafficNop) {
            done.Error = kBrakPeUnknownOpcode | opcode;
        }
        const uint32_t advance = std::min(slots, ctx.SqSlots - index);
        qp.SqPos += advance;
        walked += advance;
        if (qp.SqPos == ctx.SqSlots) {
            qp.SqPos = 0;
            qp.SqPolarity ^= 1;
        }
        if (done.Error != 0) ++pe.SendErrors;
        else if (opcode == kTrafficSend) ++pe.Sends;
        if (done.Error != 0 || TrafficBits(header, 62, 1)) TrafficPostCqe(function, done);
    }
    TrafficWriteShadow(function, qp);
}

}  // namespace emu

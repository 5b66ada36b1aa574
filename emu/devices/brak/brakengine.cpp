// The emulated 40G function's queue engine (brakengine.h).
#include "devices/brak/brakengine.h"

#include <algorithm>
#include <cstring>

#include "devices/brak/brakfilter.h"
#include "devices/brak/brakhmc.h"
#include "devices/brak/brakmodel.h"
#include "devices/brak/brakvf.h"
#include "devices/emuchecksum.h"
#include "emupci.h"
#include "emuwire.h"

namespace emu {

namespace {

// Each base starts an array of one 4-byte register per queue, so queue 2's transmit tail is at
// 0x108008.
constexpr uint32_t kEngineTxEnable = 0x100000, kEngineRxEnable = 0x120000;
constexpr uint32_t kEngineTxTail = 0x108000, kEngineRxTail = 0x128000, kEngineTxHead = 0xE4000;
constexpr uint32_t kEngineQueues = 1536;
constexpr uint32_t kEngineRequest = 0x1, kEngineStatus = 0x4;

// Assembles the value byte by byte, so descriptors read as little-endian whatever the byte order
// of the machine running the emulator.
uint64_t EngineLoad64(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

void EngineStore64(uint8_t* bytes, uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Which queue register an offset is: its queue, or false.
bool EngineQueueOf(uint32_t offset, uint32_t base, uint32_t& queue) {
    // With base 0x120000, offset 0x12000C gives queue 3, while 0x12000E is unaligned and 0x121800
    // is one past the last queue; for these two the output stays untouched.
    if (offset < base || offset >= base + 4 * kEngineQueues || (offset & 3) != 0) return false;
    queue = (offset - base) / 4;
    return true;
}

bool EngineEnabled(EmuBrakModel& function, bool transmit, uint32_t queue) {
    // The status bit decides, not the request bit, so a queue moves no frames until the delayed
    // step of EngineEnableWritten has run.
    return (function.Peek((transmit ? kEngineTxEnable : kEngineRxEnable) + 4 * queue) & kEngineStatus) != 0;
}

void EngineEnableWritten(EmuBrakModel& function, uint32_t offset, uint32_t value) {
    EmuBrakEngineState& e = function.Engine;
    const uint32_t old = function.Peek(offset);
    // The host cannot change the status bit by writing it: the old one is kept here and only the
    // scheduled step below alters it.
    function.Poke(offset, (value & ~kEngineStatus) | (old & kEngineStatus));
    const bool request = (value & kEngineRequest) != 0;
    if (request) {
        if (e.NeverEnable.Take() >= 0) {
            // A refused request schedules nothing. Remembering the offset also stops a step still
            // pending from an earlier request from setting the status bit.
            e.Refused.insert(offset);
            return;
        }
        e.Refused.erase(offset);
    }
    // The scheduled step holds a bare pointer to the function, so it first checks this weak
    // pointer and does nothing once the engine state it was scheduled for is gone or attached
    // anew.
    std::weak_ptr<bool> alive = e.Alive;
    EmuBrakModel* self = &function;
    function.Host().ScheduleAt(function.Host().NowNanoseconds() + e.EnableDelayNs, [self, alive, offset] {
        if (alive.expired()) return;
        // The register is read again when the step runs, so the latest write wins: an enable
        // followed by a disable within the delay leaves the status bit clear after both steps.
        const uint32_t now = self->Peek(offset);
        const bool wanted = (now & kEngineRequest) != 0;
        if (wanted && self->Engine.Refused.count(offset) != 0) return;
        self->Poke(offset, wanted ? now | kEngineStatus : now & ~kEngineStatus);
        // A receive queue starts at descriptor 0 each time it is enabled. The transmit head is
        // left alone, because the host sets it through the transmit head register.
        uint32_t queue = 0;
        if (EngineQueueOf(offset, kEngineRxEnable, queue) && wanted) self->Engine.RxHead[queue] = 0;
    });
}

// Splits a frame into segments of at most `segment` payload bytes behind a copied header.
std::vector<std::vector<uint8_t>> EngineSegment(const std::vector<uint8_t>& frame, uint32_t header, uint32_t segment) {
    std::vector<std::vector<uint8_t>> out;
    // Segment size 0 means the frame goes out whole, as does a frame with no payload behind its
    // header.
    if (segment == 0 || header >= frame.size()) {
        out.push_back(frame);
        return out;
    }
    // A 3054-byte frame with a 54-byte header and segment size 1460 has 3000 payload bytes and
    // gives pieces of 1460, 1460 and 80, each behind the same 54 bytes.
    for (size_t at = header; at < frame.size(); at += segment) {
        const size_t n = std::min<size_t>(segment, frame.size() - at);
        std::vector<uint8_t> piece(frame.begin(), frame.begin() + header);
        piece.insert(piece.end(), frame.begin() + static_cast<std::ptrdiff_t>(at),
                     frame.begin() + static_cast<std::ptrdiff_t>(at + n));
        out.push_back(std::move(piece));
    }
    return out;
}

void EngineSend(EmuBrakModel& function, std::vector<uint8_t> frame, bool timestamps) {
    BrakFilterTransmit(function, frame, timestamps);
    ++function.Engine.FramesSent;
    // A frame the PHY loops back passes the transmit FIFO (brakirq.h).
    constexpr uint32_t kPhyLoopback = 2;
    if (function.Link.Port != nullptr && function.Link.Port->LoopbackMode == kPhyLoopback) BrakFifoFrameLooped(function);
    if (function.Link.Wire != nullptr && function.Link.Port != nullptr) {
        // The frame is given away here, so anything that needs its bytes has to come before this
        // call.
        function.Link.Wire->Transmit(*function.Link.Port, std::move(frame));
    }
}

// Works through the descriptors from the saved head up to the tail register, gathering fragments
// into a frame and sending it at the fragment marked as last. It returns without effect when the
// queue is not enabled, its context cannot be read or its ring is empty.
void EngineRunTransmit(EmuBrakModel& function, uint32_t queue) {
    EmuBrakEngineState& e = function.Engine;
    if (!EngineEnabled(function, true, queue)) return;
    std::vector<uint8_t> context;
    if (!BrakHmcReadContext(function, kBrakHmcTxContext, queue, context)) return;
    // The context holds the ring address in units of 128 bytes, so a field of 0x100 means address
    // 0x8000.
    const uint64_t ring = BrakHmcBits(context, 32, 57) * 128;
    const uint32_t length = static_cast<uint32_t>(BrakHmcBits(context, 161, 13));
    const bool head_writeback = BrakHmcBits(context, 160, 1) != 0;
    const uint64_t head_address = BrakHmcBits(context, 192, 64);
    const bool timestamps = BrakHmcBits(context, 90, 1) != 0;
    const uint32_t tail = function.Peek(kEngineTxTail + 4 * queue);
    // A tail outside the ring could never be met by the head, which stays below length, and the
    // loop below would not end on its own.
    if (length == 0 || tail >= length) return;
    uint32_t& head = e.TxHead[queue];
    // The head register accepts whatever the host writes, and the ring length may have changed
    // since the last run, so the saved head is brought back into range.
    head %= length;
    std::vector<uint8_t> frame;
    // The segment size is kept in the engine state, so a size given by a descriptor in one run
    // still applies to a frame whose data arrives with a later tail write.
    uint32_t& segment = e.PendingSegment[queue];
    EmuHost& host = function.Host();
    // Head equal to tail means nothing to do. With length 8, head 6 and tail 1, descriptors 6, 7
    // and 0 are taken.
    while (head != tail) {
        const uint64_t at = ring + uint64_t{head} * 16;
        uint8_t d[16];
        if (!host.PhysRead(at, d, sizeof(d))) break;
        const uint64_t q0 = EngineLoad64(d);
        uint64_t q1 = EngineLoad64(d + 8);
        const uint32_t type = static_cast<uint32_t>(q1 & 0xF);
        // A type 1 descriptor sends nothing; it can set the segment size for the frame that
        // follows. It is not marked done in memory, only passed by the head.
        if (type == 1) {
            if ((q1 & 0x10) != 0) segment = static_cast<uint32_t>(q1 >> 50);
        } else if (type == 0) {
            const uint32_t size = static_cast<uint32_t>((q1 >> 34) & 0x3FFF);
            const size_t old = frame.size();
            // A fragment that would push the frame over the limit, or whose bytes cannot be read,
            // is left out, yet its descriptor is still completed and the queue goes on.
            if (old + size <= kEmuWireMaxFrame * 4) {
                frame.resize(old + size);
                if (size != 0 && !host.PhysRead(q0, frame.data() + old, size)) frame.resize(old);
            }
            // Bit 4 marks the last fragment of a frame; until it is seen the fragments only pile
            // up.
            if ((q1 & 0x10) != 0) {
                if (segment == 0) EmuInsertTxChecksums(frame, q1);
                if ((q1 & 0x80) != 0 && frame.size() >= 12) {
                    // The tag goes in behind the two 6-byte MAC addresses, high byte first: tag
                    // 0x0064 becomes the bytes 81 00 00 64.
                    const uint16_t tag = static_cast<uint16_t>(q1 >> 48);
                    const uint8_t bytes[4] = {0x81, 0x00, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)};
                    frame.insert(frame.begin() + 12, bytes, bytes + 4);
                }
                // The three header lengths are counted in 2-, 4- and 4-byte units: fields 7, 5 and
                // 5 give 14 + 20 + 20 = 54 bytes.
                const uint32_t header =
                    static_cast<uint32_t>(((q1 >> 16) & 0x7F) * 2 + ((q1 >> 23) & 0x7F) * 4 + ((q1 >> 30) & 0xF) * 4);
                for (auto& piece : EngineSegment(frame, header, segment))
                    EngineSend(function, std::move(piece), timestamps);
                frame.clear();
                segment = 0;
            }
            // Setting the low four bits to 0xF tells the host that the descriptor is done; the
            // other bits go back as they were read.
            q1 = (q1 & ~uint64_t{0xF}) | 0xF;
            EngineStore64(d + 8, q1);
            host.PhysWrite(at, d, sizeof(d));
            ++e.DescriptorsDone;
        } else {
            // An unknown type stops the run with the head still on that descriptor, so the next
            // tail write meets it again.
            break;
        }
        head = (head + 1) % length;
    }
    function.Poke(kEngineTxHead + 4 * queue, head);
    if (head_writeback && head_address != 0) {
        const uint8_t bytes[4] = {static_cast<uint8_t>(head), static_cast<uint8_t>(head >> 8),
                                  static_cast<uint8_t>(head >> 16), static_cast<uint8_t>(head >> 24)};
        host.PhysWrite(head_address, bytes, sizeof(bytes));
    }
}

// Puts one frame into one receive descriptor and returns true. False means that nothing was
// written to host memory: no context, an empty ring, no free descriptor or an unreadable one. The
// callers count each of these as a missing descriptor.
bool EngineFillReceive(EmuBrakModel& function, uint32_t queue, const EmuBrakRxVerdict& v) {
    std::vector<uint8_t> context;
    if (!BrakHmcReadContext(function, kBrakHmcRxContext, queue, context)) return false;
    const uint64_t ring = BrakHmcBits(context, 32, 57) * 128;
    const uint32_t length = static_cast<uint32_t>(BrakHmcBits(context, 89, 13));
    const uint32_t buffer_bytes = static_cast<uint32_t>(BrakHmcBits(context, 102, 7)) * 128;
    const bool large = BrakHmcBits(context, 116, 1) != 0;
    const uint32_t tail = function.Peek(kEngineRxTail + 4 * queue);
    if (length == 0) return false;
    uint32_t& head = function.Engine.RxHead[queue];
    head %= length;
    // The tail is reduced first, so a tail equal to the ring length counts as 0.
    if (head == tail % length) return false;  // no descriptor handed to the hardware
    const uint32_t slot_bytes = large ? 32 : 16;
    const uint64_t at = ring + uint64_t{head} * slot_bytes;
    uint8_t d[32] = {};
    EmuHost& host = function.Host();
    if (!host.PhysRead(at, d, slot_bytes)) return false;
    const uint64_t buffer = EngineLoad64(d);
    // A frame takes a single descriptor: bytes beyond the buffer size are dropped, and the length
    // reported is the number of bytes stored.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(v.Bytes.size(), buffer_bytes));
    // The data is written before the descriptor, so a host that sees the descriptor completed
    // finds the bytes already in place.
    if (n != 0) host.PhysWrite(buffer, v.Bytes.data(), n);
    const uint64_t q0 = uint64_t{v.VlanPresent ? v.VlanTag : 0u} << 16 | uint64_t{v.FilterValue} << 32;
    const uint64_t q1 = 0x1 | 0x2 | (v.VlanPresent ? 0x4 : 0) | uint64_t{v.FilterStatus & 0x3} << 12 |
                        uint64_t{v.ErrorBits & 0x3F} << 19 | uint64_t{v.PacketType & 0xFF} << 30 | uint64_t{n} << 38;
    // The answer overwrites the buffer address the host had put in the descriptor, so the host
    // must write it again before reuse. Clearing first makes the unused last 8 bytes of a 32-byte
    // slot go back as zero.
    std::memset(d, 0, sizeof(d));
    EngineStore64(d, q0);
    EngineStore64(d + 8, q1);
    if (large) EngineStore64(d + 16, (v.Vlan2Present ? 1u : 0u) | uint64_t{v.Vlan2Tag} << 48);
    host.PhysWrite(at, d, slot_bytes);
    head = (head + 1) % length;
    ++function.Engine.FramesReceived;
    return true;
}

}  // namespace

void BrakEngineAttach(EmuBrakModel& function, EmuPciFunction& pci) {
    EmuBrakEngineState& e = function.Engine;
    // A new object here also disarms enable steps scheduled before this attach, since their weak
    // pointers refer to the former one.
    e.Alive = std::make_shared<bool>(true);
    e.NeverEnable = EmuReadFaultKnob(pci.Desc, "queue_enable", {"never"});
    e.HoldTransmit = EmuReadFaultKnob(pci.Desc, "tx_hold", {"held"});
    EmuBrakFilterState& filter = function.Filter;
    filter.WrongVlanTag = EmuReadFaultKnob(pci.Desc, "vlan_tag", {"wrong"});
    filter.Leak = EmuReadFaultKnob(pci.Desc, "filter_leak", {"pass"});
    filter.WakeNever = EmuReadFaultKnob(pci.Desc, "wake_status", {"never"});
}

// Drops the queue positions, held tails, pending segment sizes and HMC segments. The fault knobs,
// refused enables and frame counters stay, and enable steps already scheduled still run against
// whatever the registers then hold.
void BrakEngineReset(EmuBrakModel& function) {
    EmuBrakEngineState& e = function.Engine;
    e.TxHead.clear();
    e.RxHead.clear();
    e.HeldTails.clear();
    e.PendingSegment.clear();
    function.Hmc.Segments.clear();
}

namespace {

// A queue's enable request starts (or stops) it a moment later; a transmit head is the one the
// engine goes on from; a transmit tail runs the queue, or waits while transmit is held.
constexpr EmuBrakRegRow kEngineRegisters[] = {
    {.Name = "transmit enable",
     .Offset = kEngineTxEnable,
     .Count = kEngineQueues,
     .Flags = kEmuRegHookStores | brakreg::kQuietWrite,
     .Write = [](EmuBrakModel& f, EmuRegAt at, uint32_t value) { EngineEnableWritten(f, at.Offset, value); }},
    {.Name = "receive enable",
     .Offset = kEngineRxEnable,
     .Count = kEngineQueues,
     .Flags = kEmuRegHookStores | brakreg::kQuietWrite,
     .Write = [](EmuBrakModel& f, EmuRegAt at, uint32_t value) { EngineEnableWritten(f, at.Offset, value); }},
    {.Name = "transmit head",
     .Offset = kEngineTxHead,
     .Count = kEngineQueues,
     .Flags = brakreg::kQuietWrite,
     .Write = [](EmuBrakModel& f, EmuRegAt at, uint32_t value) { f.Engine.TxHead[at.Index] = value; }},
    {.Name = "transmit tail",
     .Offset = kEngineTxTail,
     .Count = kEngineQueues,
     .Flags = brakreg::kQuietWrite,
     .Write =
         [](EmuBrakModel& f, EmuRegAt at, uint32_t) {
             // A held write only notes its queue. The tail value need not be kept, because
             // EngineRunTransmit reads the register when it runs, so several held writes to one
             // queue end in a single run up to the latest tail.
             if (f.Engine.HoldTransmit.Take() >= 0) {
                 f.Engine.HeldTails.insert(at.Index);
             } else {
                 EngineRunTransmit(f, at.Index);
             }
         }},
};

}  // namespace

EmuBrakRegRows BrakEngineRegisterRows() { return kEngineRegisters; }

namespace {

// The switch hands a frame addressed to a VF's VSI to that VF's queues (brakvf.h); true when the
// destination belongs to one.
bool EngineSwitchToVfs(EmuBrakModel& function, const EmuWireFrame& frame) {
    // Frames with a CRC error are never switched to a VF; they go on to the function's own receive
    // filter.
    if (frame.CrcError) return false;
    const std::vector<uint16_t> queues = BrakVfSwitchQueues(function.Vf, frame.Bytes);
    if (queues.empty()) return false;
    EmuBrakRxVerdict v;
    v.Accept = true;
    v.Bytes = frame.Bytes;
    const EmuBrakFrameLook look = BrakFilterLook(frame.Bytes, 0);
    v.PacketType = look.PacketType;
    v.ErrorBits = look.ErrorBits;
    for (uint16_t q : queues) {
        // Queues that are out of range or not enabled are passed over without counting a missing
        // descriptor. The frame still counts as the VFs' own, so the function's queues do not get
        // it as well.
        if (q >= kEngineQueues || !EngineEnabled(function, false, q)) continue;
        if (EngineFillReceive(function, q, v)) {
            ++function.Vf.FramesSwitched;
        } else {
            ++function.Engine.RxNoDescriptor;
        }
    }
    return true;
}

}  // namespace

void BrakEngineFrameArrived(EmuBrakModel& function, const EmuWireFrame& frame) {
    // The VFs come first: a frame that belongs to one never reaches the function's filter.
    if (EngineSwitchToVfs(function, frame)) return;
    const EmuBrakRxVerdict v = BrakFilterReceive(function, frame);
    if (!v.Accept) return;
    // The queue a filter chose takes the frame when it is enabled, else the first enabled one.
    if (v.Queue >= 0 && static_cast<uint32_t>(v.Queue) < kEngineQueues &&
        EngineEnabled(function, false, static_cast<uint32_t>(v.Queue))) {
        // Steered counts the filter's choice even if the queue then has no free descriptor. Such a
        // frame is dropped and does not fall back to another queue.
        ++function.Filter.Steered;
        if (EngineFillReceive(function, static_cast<uint32_t>(v.Queue), v)) return;
        ++function.Engine.RxNoDescriptor;
        BrakFilterNoDescriptor(function);
        return;
    }
    for (uint32_t q = 0; q < kEngineQueues; ++q) {
        if (!EngineEnabled(function, false, q)) continue;
        if (EngineFillReceive(function, q, v)) return;
        // Only the first enabled queue is tried; when it cannot take the frame, the frame is lost
        // and counted below, just as when no queue is enabled.
        break;
    }
    ++function.Engine.RxNoDescriptor;
    BrakFilterNoDescriptor(function);
}

void BrakEngineReleaseTransmit(EmuBrakModel& function) {
    EmuBrakEngineState& e = function.Engine;
    // The hold is lifted before the queues run, so tail writes from here on start their queue at
    // once.
    e.HoldTransmit = EmuFaultKnob{};
    const std::set<uint32_t> held = std::move(e.HeldTails);
    e.HeldTails.clear();
    // The set runs the queues in ascending number, not in the order their tails were written.
    for (uint32_t q : held) EngineRunTransmit(function, q);
}

}  // namespace emu

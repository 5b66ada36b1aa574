// The emulated module-4 controller's queue engine: the control queue pair (CQP) whose context the
// driver hands over in indexed 8p/8p + 4, the control WQEs it runs in ring order when the WQE
// doorbell names queue pair p (create and destroy of completion queues, the event queue and the
// network queue pair), the 32-byte control completions on the CCQ and the 8-byte events on the CEQ,
// and the network queue pair: send WQEs put their frames on the wire, arriving frames fill the
// posted receive WQEs, each with a 16-byte completion and an event.
//
// Records as the controller reads and writes them in host memory (little-endian):
//   control WQE (64 bytes): u32 0 (opcode bits 0-5, entries bits 16-31 for a CQ), u32 4 (identifier
//     bits 0-15, event queue bits 16-31), u64 8 completion context, u64 0x18 ring or context
//     address, u64 0x20 cookie
//   CCQ element (32 bytes): u64 8 context, u32 0x14 queue pair, u32 0x18 error, u32 0x1C flags
//     (bit 31 valid, bit 8 control, opcode)
//   CEQ entry (8 bytes): the cookie, bit 31 of the high word valid
//   send WQE (64 bytes): u32 4 length, u64 24 buffer; receive WQE: u32 0 length, u64 8 buffer
//   network completion (16 bytes): u32 12 = bit 31 valid, bit 24 transmit, bits 0-15 receive length
#include <algorithm>
#include <cstring>

#include "devices/pell/pellmodel.h"
#include "emuwire.h"

namespace emu {

namespace {

using namespace pellreg;

constexpr uint32_t kPellWqeBytes = 64, kPellCcqeBytes = 32, kPellNicCqeBytes = 16, kPellCeqeBytes = 8;
constexpr uint32_t kPellRingEntries = 32;
constexpr uint32_t kPellQueueBase = 16;
constexpr uint32_t kPellValid = 0x80000000, kPellControl = 0x100, kPellTransmit = 0x01000000;

#pragma pack(push, 1)
struct PellWireWqe {
    uint32_t Word0;
    uint32_t Word1;
    uint64_t Context;
    uint64_t Reserved10;
    uint64_t Address;
    uint64_t Cookie;
    uint8_t Reserved28[24];
};
struct PellWireCcqe {
    uint64_t Reserved0;
    uint64_t Context;
    uint32_t Reserved10;
    uint32_t QueuePair;
    uint32_t Error;
    uint32_t Flags;
};
struct PellWireQpContext {
    uint32_t Word0;
    uint32_t Word1;
    uint64_t SendRing;
    uint64_t ReceiveRing;
};
struct PellWireRingContext {
    uint32_t Word0;
    uint32_t Word1;
    uint64_t Ring;
};
#pragma pack(pop)
static_assert(sizeof(PellWireWqe) == kPellWqeBytes && sizeof(PellWireCcqe) == kPellCcqeBytes);
static_assert(sizeof(PellWireQpContext) == 24 && sizeof(PellWireRingContext) == 16);

template <class T>
bool PellRead(EmuPellModel& f, uint64_t address, T* value) {
    return address != 0 && f.Host().PhysRead(address, value, sizeof(T));
}

uint32_t PellStatusReg(const EmuPellModel& f) { return kCqpStatus + 8 * f.Port(); }

void PellSetStatus(EmuPellModel& f, uint32_t bit, int never_shape) {
    EmuPellController& c = f.Controller();
    // Counting the creations; a fault of this bit's shape keeps it from coming.
    if (c.StatusNever.Set() && c.StatusNever.Shape == never_shape && c.StatusNever.Take() >= 0) return;
    c.Indexed.Poke(PellStatusReg(f), c.Indexed.Peek(PellStatusReg(f)) | bit);
}

void PellPostEvent(EmuPellModel& f, uint64_t cookie) {
    EmuPellPortEngine& e = f.Engine();
    if (!e.CeqUp || e.CeqEntries == 0) return;
    const uint32_t words[2] = {static_cast<uint32_t>(cookie), static_cast<uint32_t>(cookie >> 32) | kPellValid};
    f.Host().PhysWrite(e.CeqRing + uint64_t{kPellCeqeBytes} * e.CeqIndex, words, sizeof(words));
    e.CeqIndex = (e.CeqIndex + 1) % e.CeqEntries;
}

void PellPostControlCompletion(EmuPellModel& f, const PellWireWqe& wqe, uint32_t opcode) {
    EmuPellController& c = f.Controller();
    EmuPellPortEngine& e = f.Engine();
    const auto ccq = e.Cqs.find(f.Port());
    if (ccq == e.Cqs.end()) return;  // no CCQ to report on
    const int fault = c.CqpCompletion.Take();
    if (fault == 0) return;  // missing
    EmuPellCq& q = ccq->second;
    PellWireCcqe cqe{};
    cqe.Context = wqe.Context;
    cqe.QueuePair = wqe.Word1 & 0xFFFF;
    cqe.Error = fault == 1 ? 1 : 0;
    cqe.Flags = kPellValid | kPellControl | opcode;
    f.Host().PhysWrite(q.Ring + uint64_t{kPellCcqeBytes} * q.Index, &cqe, sizeof(cqe));
    q.Index = (q.Index + 1) % std::max(q.Entries, 1u);
    const int event = c.CqpEvent.Take();
    if (event == 0) return;  // missing
    PellPostEvent(f, event == 1 ? q.Cookie + 1 : q.Cookie);
}

void PellRunControlWqe(EmuPellModel& f, const PellWireWqe& wqe) {
    EmuPellPortEngine& e = f.Engine();
    const uint32_t opcode = wqe.Word0 & 0x3F;
    const uint32_t id = wqe.Word1 & 0xFFFF;
    ++e.ControlWqes;
    e.Opcodes.push_back(opcode);
    switch (opcode) {
        case 3: {  // create CQ
            EmuPellCq q;
            q.Ring = wqe.Address;
            q.Entries = wqe.Word0 >> 16;
            q.Cookie = wqe.Cookie;
            e.Cqs[id] = q;
            if (id == f.Port()) {
                PellSetStatus(f, kCcqReady, 1);  // the CCQ cannot report its own creation
                return;
            }
            break;
        }
        case 5:  // destroy CQ
            if (id == f.Port()) {
                e.Cqs.erase(id);
                return;
            }
            PellPostControlCompletion(f, wqe, opcode);
            e.Cqs.erase(id);
            return;
        case 22:  // create CEQ: its own completion comes without an event
            PellPostControlCompletion(f, wqe, opcode);
            e.CeqUp = true;
            e.CeqRing = wqe.Address;
            e.CeqEntries = std::max(wqe.Word1, 1u);
            e.CeqIndex = 0;
            PellSetStatus(f, kCeqReady, 2);
            return;
        case 24:  // destroy CEQ
            e.CeqUp = false;
            break;
        case 0: {  // create the network queue pair
            PellWireQpContext context{};
            if (!PellRead(f, wqe.Address, &context)) return;
            e.QpUp = true;
            e.QpId = id;
            e.SendRing = context.SendRing;
            e.ReceiveRing = context.ReceiveRing;
            e.SendConsumer = e.ReceiveConsumer = e.ReceivePosted = 0;
            break;
        }
        case 2:  // destroy it
            e.QpUp = false;
            break;
        default:
            return;
    }
    PellPostControlCompletion(f, wqe, opcode);
}

void PellRunSend(EmuPellModel& f) {
    EmuPellPortEngine& e = f.Engine();
    uint8_t wqe[kPellWqeBytes] = {};
    if (!f.Host().PhysRead(e.SendRing + uint64_t{kPellWqeBytes} * e.SendConsumer, wqe, sizeof(wqe))) return;
    e.SendConsumer = (e.SendConsumer + 1) % kPellRingEntries;
    uint32_t length = 0;
    uint64_t buffer = 0;
    std::memcpy(&length, wqe + 4, 4);
    std::memcpy(&buffer, wqe + 24, 8);
    if (length >= kEmuWireMinFrame && length <= kEmuWireMaxFrame) {
        std::vector<uint8_t> frame(length);
        if (f.Host().PhysRead(buffer, frame.data(), length) &&
            (f.Controller().Indexed.Peek(kTxEnable + kPortStride * f.Port()) & 1) != 0) {
            ++e.FramesSent;
            f.SendFrame(std::move(frame));
        }
    }
    if (f.Controller().NicCompletion.Take() >= 0) return;
    const auto cq = e.Cqs.find(e.QpId);
    if (cq == e.Cqs.end()) return;
    EmuPellCq& q = cq->second;
    const uint32_t word = kPellValid | kPellTransmit;
    uint8_t element[kPellNicCqeBytes] = {};
    std::memcpy(element + 12, &word, 4);
    f.Host().PhysWrite(q.Ring + uint64_t{kPellNicCqeBytes} * q.Index, element, sizeof(element));
    q.Index = (q.Index + 1) % std::max(q.Entries, 1u);
    PellPostEvent(f, q.Cookie);
}

// ---- indexed rows of the engine ----

void PellCqpContextLowWritten(EmuPellModel& f, EmuRegAt at, uint32_t) {
    EmuPellModel* port = f.Controller().Ports[at.Index];
    if (port != nullptr) PellQueueCreateCqp(*port);
}

constexpr EmuPellRegRow kPellQueueRows[] = {
    {.Name = "CQP_CONTEXT_LOW", .Offset = kCqpContextLow, .Count = 2, .Stride = 8, .Write = PellCqpContextLowWritten},
    {.Name = "CQP_CONTEXT_HIGH", .Offset = kCqpContextHigh, .Count = 2, .Stride = 8},
    {.Name = "CQP_STATUS", .Offset = kCqpStatus, .Count = 2, .Stride = 8, .Flags = kEmuRegReadOnly},
};

}  // namespace

std::span<const EmuPellRegRow> PellQueueRegisterRows() { return kPellQueueRows; }

void PellQueueCreateCqp(EmuPellModel& f) {
    EmuRegFile& r = f.Controller().Indexed;
    const uint64_t address = r.Peek(kCqpContextLow + 8 * f.Port()) | uint64_t{r.Peek(kCqpContextHigh + 8 * f.Port())} << 32;
    PellWireRingContext context{};
    EmuPellPortEngine& e = f.Engine();
    const uint32_t runs = e.ControlWqes;
    e = EmuPellPortEngine{};
    e.ControlWqes = runs;
    r.Poke(PellStatusReg(f), 0);
    if (!PellRead(f, address, &context)) return;
    e.CqpUp = true;
    e.CqpRing = context.Ring;
    PellSetStatus(f, kCqpReady, 0);
}

void PellQueueDoorbell(EmuPellModel& f, uint32_t value) {
    EmuPellPortEngine& e = f.Engine();
    const uint32_t qp = kDoorbellQp.Get(value);
    const uint32_t count = kDoorbellCount.Get(value);
    const bool send = kDoorbellSend.Get(value) != 0;
    if (qp == f.Port() && send && e.CqpUp) {
        for (uint32_t i = 0; i < count; ++i) {
            PellWireWqe wqe{};
            if (!PellRead(f, e.CqpRing + uint64_t{kPellWqeBytes} * e.CqpConsumer, &wqe)) return;
            e.CqpConsumer = (e.CqpConsumer + 1) % kPellRingEntries;
            PellRunControlWqe(f, wqe);
        }
        return;
    }
    if (qp != kPellQueueBase + 2 * f.Port() || !e.QpUp || qp != e.QpId) return;
    if (send) {
        for (uint32_t i = 0; i < count; ++i) PellRunSend(f);
    } else {
        e.ReceivePosted = std::min(e.ReceivePosted + count, kPellRingEntries);
    }
}

bool PellQueueReceive(EmuPellModel& f, const std::vector<uint8_t>& frame) {
    EmuPellPortEngine& e = f.Engine();
    const auto cq = e.Cqs.find(e.QpId);
    if (!e.QpUp || e.ReceivePosted == 0 || cq == e.Cqs.end()) {
        ++e.FramesDropped;
        return false;
    }
    uint8_t wqe[kPellWqeBytes] = {};
    if (!f.Host().PhysRead(e.ReceiveRing + uint64_t{kPellWqeBytes} * e.ReceiveConsumer, wqe, sizeof(wqe))) return false;
    uint32_t room = 0;
    uint64_t buffer = 0;
    std::memcpy(&room, wqe, 4);
    std::memcpy(&buffer, wqe + 8, 8);
    e.ReceiveConsumer = (e.ReceiveConsumer + 1) % kPellRingEntries;
    --e.ReceivePosted;
    const auto length = static_cast<uint32_t>(std::min<size_t>(frame.size(), room));
    if (!f.Host().PhysWrite(buffer, frame.data(), length)) {
        ++e.FramesDropped;
        return false;
    }
    ++e.FramesReceived;
    EmuPellCq& q = cq->second;
    const uint32_t word = kPellValid | (length & 0xFFFF);
    uint8_t element[kPellNicCqeBytes] = {};
    std::memcpy(element + 12, &word, 4);
    f.Host().PhysWrite(q.Ring + uint64_t{kPellNicCqeBytes} * q.Index, element, sizeof(element));
    q.Index = (q.Index + 1) % std::max(q.Entries, 1u);
    PellPostEvent(f, q.Cookie);
    return true;
}

}  // namespace emu

// The admin-queue rings in DMA memory (the PF and tools register sets): descriptors and buffers
// reached through their physical addresses, completion by moving the send head, events on the
// receive ring.
#include <algorithm>

#include "devices/brak/brakfirmware.h"
#include "devices/brak/brakmodel.h"

namespace emu {

namespace {

// A ring's registers (queue 0 PF, 1 tools; receive rings 0x80 above the send rings).
struct RingRegisters {
    uint32_t Head, Tail, Length, BaseHigh, BaseLow;
};
RingRegisters RingOf(int queue, bool receive) {
    uint32_t shift = static_cast<uint32_t>(queue) * brakreg::kToolsOffset + (receive ? brakreg::kReceiveOffset : 0);
    return {brakreg::kSendHead + shift, brakreg::kSendTail + shift, brakreg::kSendLength + shift,
            brakreg::kSendBaseHigh + shift, brakreg::kSendBaseLow + shift};
}

constexpr uint16_t kAnsweredFlags = kBrakFlagDone | kBrakFlagComplete;

}  // namespace

void EmuBrakModel::SendTailWritten(int queue) {
    if (RingLatencyNs == 0) return RunSendRing(queue);
    if (Rings_[queue].Scheduled) return;
    Rings_[queue].Scheduled = true;
    std::weak_ptr<bool> alive = Alive_;
    Host_.ScheduleAt(Host_.NowNanoseconds() + RingLatencyNs, [this, alive, queue] {
        if (alive.expired()) return;
        Rings_[queue].Scheduled = false;
        RunSendRing(queue);
    });
}

void EmuBrakModel::RunSendRing(int queue) {
    RingRegisters r = RingOf(queue, false);
    uint32_t length = Peek(r.Length);
    uint32_t count = length & brakreg::kLengthCount;
    if (!(length & brakreg::kLengthEnable) || count == 0 || Rings_[queue].Hung) return;
    uint32_t tail = Peek(r.Tail), head = Peek(r.Head);
    if (tail >= count || head >= count) return;  // a tail or head outside the ring is ignored
    uint64_t base = static_cast<uint64_t>(Peek(r.BaseHigh)) << 32 | Peek(r.BaseLow);
    while (head != tail) {
        if (!RunRingCommand(queue, base + uint64_t{head} * 32)) return;
        head = (head + 1) % count;
        Registers_[r.Head] = head;
    }
}

bool EmuBrakModel::RunRingCommand(int queue, uint64_t slot_address) {
    uint8_t bytes[32];
    if (!Host_.PhysRead(slot_address, bytes, sizeof(bytes))) return false;  // no descriptor there
    ++RingCommands;
    EmuBrakDescriptor d = EmuBrakDescriptor::FromBytes(bytes);
    uint64_t buffer = d.BufferAddress();
    uint32_t capacity = (d.Flags & kBrakFlagBuffer) ? d.DataLength : 0;
    std::vector<uint8_t> input;
    EmuBrakAnswer answer;
    if (capacity > kBrakMaxBuffer) {
        d.ReturnValue = kBrakRcInvalid;
    } else if ((d.Flags & kBrakFlagRead) && capacity != 0 &&
               (input.resize(capacity), !Host_.PhysRead(buffer, input.data(), capacity))) {
        d.ReturnValue = kBrakRcBadPointer;
    } else {
        answer = BrakRunCommand(*this, d, input, capacity, EmuBrakRoad::Ring);
        if (!answer.Answered) {
            Rings_[queue].Hung = true;  // the head stays on this command
            return false;
        }
    }
    if (answer.ReturnsData && capacity != 0) {
        size_t n = std::min<size_t>(answer.Data.size(), capacity);
        if (n != 0) Host_.PhysWrite(buffer, answer.Data.data(), n);
    }
    d.Flags |= kAnsweredFlags;
    if (d.ReturnValue != kBrakRcOk) d.Flags |= kBrakFlagError;
    d.ToBytes(bytes);
    Host_.PhysWrite(slot_address, bytes, sizeof(bytes));
    for (const auto& event : answer.Events) PostEvent(queue, event.Descriptor, event.Data);
    return true;
}

bool EmuBrakModel::PostEvent(int queue, const EmuBrakDescriptor& event, const std::vector<uint8_t>& data) {
    if (queue < 0 || queue > 1) return false;
    RingRegisters r = RingOf(queue, true);
    uint32_t length = Peek(r.Length);
    uint32_t count = length & brakreg::kLengthCount;
    if (!(length & brakreg::kLengthEnable) || count == 0) return false;
    uint32_t head = Peek(r.Head) & brakreg::kLengthCount, tail = Peek(r.Tail);
    if (head >= count || tail >= count || head == tail) return false;  // no slot handed to the firmware
    uint64_t slot = (static_cast<uint64_t>(Peek(r.BaseHigh)) << 32 | Peek(r.BaseLow)) + uint64_t{head} * 32;
    uint8_t bytes[32];
    if (!Host_.PhysRead(slot, bytes, sizeof(bytes))) return false;
    EmuBrakDescriptor armed = EmuBrakDescriptor::FromBytes(bytes);
    EmuBrakDescriptor d = event;
    uint32_t n = 0;
    if (armed.Flags & kBrakFlagBuffer) {
        n = static_cast<uint32_t>(std::min<size_t>(data.size(), armed.DataLength));
        if (n != 0 && !Host_.PhysWrite(armed.BufferAddress(), data.data(), n)) n = 0;
    }
    d.Flags = static_cast<uint16_t>(kAnsweredFlags | (armed.Flags & kBrakFlagBuffer) |
                                    (d.ReturnValue != kBrakRcOk ? kBrakFlagError : 0));
    d.DataLength = static_cast<uint16_t>(n);
    if (armed.Flags & kBrakFlagBuffer) {
        d.SetDword(24, armed.Dword(24));
        d.SetDword(28, armed.Dword(28));
    }
    d.ToBytes(bytes);
    Host_.PhysWrite(slot, bytes, sizeof(bytes));
    Registers_[r.Head] = (head + 1) % count;
    ++EventsPosted;
    return true;
}

}  // namespace emu

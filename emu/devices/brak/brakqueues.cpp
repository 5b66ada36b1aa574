// The admin-queue rings in DMA memory (the PF and tools register sets): descriptors and buffers
// reached through their physical addresses, completion by moving the send head, events on the
// receive ring.
#include <algorithm>

#include "devices/brak/brakfirmware.h"
#include "devices/brak/brakmodel.h"

namespace emu {

namespace {

// A ring's registers (queue 0 PF, 1 tools; receive rings 0x80 above the send rings).
EmuRingRegisters RingOf(int queue, bool receive) {
    uint32_t shift = static_cast<uint32_t>(queue) * brakreg::kToolsOffset + (receive ? brakreg::kReceiveOffset : 0);
    return EmuShiftRing({brakreg::kSendHead, brakreg::kSendTail, brakreg::kSendLength, brakreg::kSendBaseHigh,
                         brakreg::kSendBaseLow},
                        shift);
}

// Both bits go into answered commands and posted events alike, so one host check recognises
// either.
constexpr uint16_t kAnsweredFlags = kBrakFlagDone | kBrakFlagComplete;

}  // namespace

void EmuBrakModel::SendTailWritten(int queue) {
    EmuRingTailWritten(Host_, RingLatencyNs, Rings_[queue], Alive_, [this, queue] { RunSendRing(queue); });
}

void EmuBrakModel::RunSendRing(int queue) {
    EmuRingRegisters r = RingOf(queue, false);
    uint32_t length = Peek(r.Length);
    // Hung is set when a command goes unanswered. While it stays set, later tail writes run
    // nothing and the head keeps pointing at that command.
    if (!(length & brakreg::kLengthEnable) || Rings_[queue].Hung) return;
    EmuWalkSendRing(
        length & brakreg::kLengthCount, Peek(r.Head), Peek(r.Tail), EmuRingBase(Peek(r.BaseHigh), Peek(r.BaseLow)),
        [this, queue](uint64_t slot) { return RunRingCommand(queue, slot); },
        [this, &r](uint32_t head) { Regs_.Poke(r.Head, head); });
}

bool EmuBrakModel::RunRingCommand(int queue, uint64_t slot_address) {
    uint8_t bytes[32];
    if (!Host_.PhysRead(slot_address, bytes, sizeof(bytes))) return false;  // no descriptor there
    ++RingCommands;
    EmuBrakDescriptor d = EmuBrakDescriptor::FromBytes(bytes);
    uint64_t buffer = d.BufferAddress();
    // Without the buffer flag the descriptor's length is ignored and the command runs with
    // capacity 0.
    uint32_t capacity = (d.Flags & kBrakFlagBuffer) ? d.DataLength : 0;
    std::vector<uint8_t> input;
    EmuBrakAnswer answer;
    // This comes before the resize, so an oversized length never allocates or reads guest memory.
    // The command is not run, yet it is still completed with an error below.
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
    // Data goes out before the descriptor, so a host that sees the done flag finds its buffer
    // already filled.
    if (answer.ReturnsData) EmuWriteGuestBuffer(Host_, buffer, capacity, answer.Data);
    d.Flags |= kAnsweredFlags;
    if (d.ReturnValue != kBrakRcOk) d.Flags |= kBrakFlagError;
    d.ToBytes(bytes);
    Host_.PhysWrite(slot_address, bytes, sizeof(bytes));
    // Events follow the command's own completion, on the receive ring of the same queue. The
    // result is ignored, so an event that finds no free slot is dropped.
    for (const auto& event : answer.Events) PostEvent(queue, event.Descriptor, event.Data);
    return true;
}

bool EmuBrakModel::PostEvent(int queue, const EmuBrakDescriptor& event, const std::vector<uint8_t>& data) {
    if (queue < 0 || queue > 1) return false;
    EmuRingRegisters r = RingOf(queue, true);
    uint32_t length = Peek(r.Length);
    uint32_t count = length & brakreg::kLengthCount;
    if (!(length & brakreg::kLengthEnable) || count == 0) return false;
    uint32_t head = Peek(r.Head) & brakreg::kLengthCount, tail = Peek(r.Tail);
    // The firmware owns the slots from head up to, but not including, tail. With count 32 and head
    // 5, tail 5 means none and tail 4 means 31.
    if (head >= count || tail >= count || head == tail) return false;  // no slot handed to the firmware
    uint64_t slot = EmuRingBase(Peek(r.BaseHigh), Peek(r.BaseLow)) + uint64_t{head} * 32;
    uint8_t bytes[32];
    if (!Host_.PhysRead(slot, bytes, sizeof(bytes))) return false;
    // The host's descriptor in the slot supplies the buffer, while the event supplies the rest of
    // the answer.
    EmuBrakDescriptor armed = EmuBrakDescriptor::FromBytes(bytes);
    EmuBrakDescriptor d = event;
    uint32_t n = 0;
    if (armed.Flags & kBrakFlagBuffer) n = EmuWriteGuestBuffer(Host_, armed.BufferAddress(), armed.DataLength, data);
    // The event's own flags are discarded; only the slot's buffer flag carries over.
    d.Flags = static_cast<uint16_t>(kAnsweredFlags | (armed.Flags & kBrakFlagBuffer) |
                                    (d.ReturnValue != kBrakRcOk ? kBrakFlagError : 0));
    d.DataLength = static_cast<uint16_t>(n);
    // Bytes 24-31 hold the buffer address, so the host's values replace the event's parameters
    // there. Without a buffer the event keeps those bytes.
    if (armed.Flags & kBrakFlagBuffer) {
        d.SetDword(24, armed.Dword(24));
        d.SetDword(28, armed.Dword(28));
    }
    d.ToBytes(bytes);
    Host_.PhysWrite(slot, bytes, sizeof(bytes));
    // The head moves only after the descriptor is written, and wraps: with count 32, slot 31 is
    // followed by 0.
    Regs_.Poke(r.Head, (head + 1) % count);
    ++EventsPosted;
    return true;
}

}  // namespace emu

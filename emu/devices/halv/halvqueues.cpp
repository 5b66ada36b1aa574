// The two ways commands reach the firmware: the register mailbox (eight descriptor words, the
// 4,096-byte window and HICR) and the admin and tools rings in DMA memory (descriptors and buffers
// reached through their physical addresses, completion by moving the head, events on the receive
// ring). Controllers of MAC types 4 and 5 also have a sideband ring (its own register set at
// 0x22FC00-0x230080), which carries only sideband requests (0x0C00; other opcodes are refused with
// return code 3).
#include <algorithm>
#include <bit>
#include <cstring>

#include "devices/halv/halvfirmware.h"
#include "devices/halv/halvmodel.h"

namespace emu {

namespace {

// The sideband ring's registers: head, tail, length, base high, base low.
constexpr int kHalvSidebandRing = 2;
constexpr EmuRingRegisters kHalvSidebandSend = {0x22FD80, 0x22FE00, 0x22FD00, 0x22FC80, 0x22FC00};
constexpr EmuRingRegisters kHalvSidebandReceive = {0x230000, 0x230080, 0x22FF80, 0x22FF00, 0x22FE80};
constexpr uint16_t kHalvSidebandOpcode = 0x0C00;

// A ring's registers (queue 0 admin, 1 tools, their receive rings 0x80 above the send rings; 2 the
// sideband ring).
EmuRingRegisters HalvRingOf(int queue, bool receive) {
    if (queue == kHalvSidebandRing) return receive ? kHalvSidebandReceive : kHalvSidebandSend;
    uint32_t shift = static_cast<uint32_t>(queue) * halvreg::kToolsOffset + (receive ? halvreg::kReceiveOffset : 0);
    return EmuShiftRing({halvreg::kAdminSendHead, halvreg::kAdminSendTail, halvreg::kAdminSendLength,
                         halvreg::kAdminSendBaseHigh, halvreg::kAdminSendBaseLow},
                        shift);
}

void ToBytes(const EmuHalvDescriptor& d, uint8_t bytes[32]) {
    uint32_t words[8];
    d.ToWords(words);
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
}

EmuHalvDescriptor FromBytes(const uint8_t bytes[32]) {
    uint32_t words[8] = {};
    for (int i = 0; i < 32; ++i) words[i / 4] |= static_cast<uint32_t>(bytes[i]) << (8 * (i % 4));
    return EmuHalvDescriptor::FromWords(words);
}

constexpr uint16_t kHalvAnsweredFlags = kHalvFlagDone | kHalvFlagComplete;

constexpr bool HalvHasSidebandRing(uint8_t mac_type) { return mac_type == 4 || mac_type == 5; }

}  // namespace

// ---- mailbox ----

EmuHalvMailboxCommand HalvMailboxTake(const EmuHalvMailboxRegisters& registers, const EmuHalvMailbox& box) {
    EmuHalvMailboxCommand command;
    uint32_t words[8];
    for (uint32_t i = 0; i < 8; ++i) words[i] = registers.Peek(box.Descriptor + 4 * i);
    command.Descriptor = EmuHalvDescriptor::FromWords(words);
    const EmuHalvDescriptor& d = command.Descriptor;
    if (d.Flags & kHalvFlagBuffer) {
        command.Capacity = std::min<uint32_t>(d.DataLength, halvreg::kWindowBytes);
        if (d.Flags & kHalvFlagRead) {
            // The window's dwords hold the buffer's bytes in order, low byte first: as the host stores them.
            command.Input.resize(command.Capacity);
            const uint32_t* window = registers.WindowWords(box);
            if (window != nullptr && std::endian::native == std::endian::little) {
                if (command.Capacity != 0) std::memcpy(command.Input.data(), window, command.Capacity);
                return command;
            }
            for (uint32_t i = 0; i < command.Capacity; ++i) {
                const uint32_t word = window != nullptr ? window[i / 4] : registers.Peek(box.Window + (i & ~3u));
                command.Input[i] = static_cast<uint8_t>(word >> (8 * (i % 4)));
            }
        }
    }
    return command;
}

bool HalvMailboxAnswer(EmuHalvMailboxRegisters& registers, const EmuHalvMailbox& box, EmuHalvDescriptor& d,
                       const EmuHalvAnswer& answer) {
    d.Flags |= kHalvAnsweredFlags;
    if (answer.ReturnsData) {
        const size_t n = std::min<size_t>(answer.Data.size(), halvreg::kWindowBytes);
        uint32_t* window = registers.WindowWords(box);
        const uint8_t* data = answer.Data.data();
        if (window != nullptr && std::endian::native == std::endian::little) {
            // The bytes in order, low byte first; a last partial word padded with zeros.
            if (n % 4 != 0) window[n / 4] = 0;
            if (n != 0) std::memcpy(window, data, n);
        } else {
            for (size_t word = 0; word < (n + 3) / 4; ++word) {
                uint32_t value = 0;
                for (size_t i = 0; i < 4 && 4 * word + i < n; ++i)
                    value |= static_cast<uint32_t>(data[4 * word + i]) << (8 * i);
                if (window != nullptr)
                    window[word] = value;
                else
                    registers.Poke(box.Window + static_cast<uint32_t>(4 * word), value);
            }
        }
    } else {
        d.Flags &= static_cast<uint16_t>(~kHalvFlagBuffer);
    }
    uint32_t words[8];
    if (d.ReturnValue != kHalvRcOk) {
        d.Flags |= kHalvFlagError;
        d.ToWords(words);
        for (uint32_t i = 0; i < 8; ++i) registers.Poke(box.ErrorArea + 4 * i, words[i]);
        return false;
    }
    d.ToWords(words);
    for (uint32_t i = 0; i < 8; ++i)
        if (box.KeptWord == 0 || box.Descriptor + 4 * i != box.KeptWord) registers.Poke(box.Descriptor + 4 * i, words[i]);
    return true;
}

namespace {

// The 100G model's mailbox registers (its buffer window included).
class HalvModelRegisters final : public EmuHalvMailboxRegisters {
public:
    explicit HalvModelRegisters(EmuHalvModel& model) : Model_(model) {}
    uint32_t Peek(uint32_t offset) const override { return Model_.Peek(offset); }
    void Poke(uint32_t offset, uint32_t value) override { Model_.Poke(offset, value); }
    uint32_t* WindowWords(const EmuHalvMailbox& box) const override { return Model_.WindowWords(box.Window); }

private:
    EmuHalvModel& Model_;
};

constexpr EmuHalvMailbox kHalvMailbox{halvreg::kMailbox, halvreg::kMailboxError, halvreg::kWindow,
                                      halvreg::kMailboxClaim};

}  // namespace

void EmuHalvModel::MailboxStart() {
    if (halvreg::kCsrEnabled.Get(Peek(halvreg::kCsrControl)) == 0) return;  // the firmware does not serve the mailbox
    ++MailboxCommands;
    HalvModelRegisters registers(*this);
    EmuHalvMailboxCommand command = HalvMailboxTake(registers, kHalvMailbox);
    EmuHalvAnswer answer = HalvRunCommand(*this, command.Descriptor, command.Input, command.Capacity);
    if (!answer.Answered) {
        MailboxHung_ = true;  // HICR bit 1 stays set
        return;
    }
    const bool ok = HalvMailboxAnswer(registers, kHalvMailbox, command.Descriptor, answer);
    uint32_t hicr = Peek(halvreg::kHicr) & ~(halvreg::kHicrBusy | halvreg::kHicrAnswer | halvreg::kHicrError);
    Poke(halvreg::kHicr, hicr | (ok ? halvreg::kHicrAnswer : halvreg::kHicrError));
}

// ---- registers ----

std::span<const HalvRegRow> EmuHalvModel::QueueRegisterRows() {
    static constexpr HalvRegRow kRows[] = {
        // Busy hands the mailbox's command to the firmware (unless one is still hung there).
        {.Name = "HICR",
         .Offset = halvreg::kHicr,
         .Writable = halvreg::kHicrBusy | halvreg::kHicrAnswer | halvreg::kHicrError,
         .Write = [](EmuHalvModel& m, EmuRegAt, uint32_t value) {
             if (halvreg::kHicrBusyField.Get(value) != 0 && !m.MailboxHung_) m.MailboxStart();
         }},
        // The admin and tools send rings (the element is the queue): a tail write runs the ring,
        // reprogramming the head starts it afresh.
        {.Name = "send ring tail",
         .Offset = halvreg::kAdminSendTail,
         .Count = 2,
         .Stride = halvreg::kToolsOffset,
         .Write = [](EmuHalvModel& m, EmuRegAt at, uint32_t) { m.SendTailWritten(static_cast<int>(at.Index)); }},
        {.Name = "send ring head",
         .Offset = halvreg::kAdminSendHead,
         .Count = 2,
         .Stride = halvreg::kToolsOffset,
         .Write = [](EmuHalvModel& m, EmuRegAt at, uint32_t) { m.Rings_[at.Index].Hung = false; }},
        // The length registers of the admin and tools send and receive rings report a critical error.
        {.Name = "ring length",
         .Offset = halvreg::kAdminSendLength,
         .Count = 4,
         .Stride = halvreg::kToolsOffset,
         .Read = [](EmuHalvModel& m, EmuRegAt, uint32_t stored) {
             return m.CriticalError.Take() >= 0 ? halvreg::kLengthCriticalField.With(stored, 1) : stored;
         }},
        // The sideband ring, on MAC types 4 and 5 only: as the send rings.
        {.Name = "sideband ring tail",
         .Offset = kHalvSidebandSend.Tail,
         .Write = [](EmuHalvModel& m, EmuRegAt, uint32_t) {
             if (HalvHasSidebandRing(m.Adapter_->MacType)) m.SendTailWritten(kHalvSidebandRing);
         }},
        {.Name = "sideband ring head",
         .Offset = kHalvSidebandSend.Head,
         .Write = [](EmuHalvModel& m, EmuRegAt, uint32_t) {
             if (HalvHasSidebandRing(m.Adapter_->MacType)) m.Rings_[kHalvSidebandRing].Hung = false;
         }},
    };
    return kRows;
}

// ---- rings ----

void EmuHalvModel::SendTailWritten(int queue) {
    EmuRingTailWritten(Host_, RingLatencyNs, Rings_[queue], Alive_, [this, queue] { RunSendRing(queue); });
}

void EmuHalvModel::RunSendRing(int queue) {
    EmuRingRegisters r = HalvRingOf(queue, false);
    uint32_t length = Peek(r.Length);
    if (!(length & halvreg::kLengthEnable) || Rings_[queue].Hung) return;
    EmuWalkSendRing(
        length & halvreg::kLengthCount, Peek(r.Head) & halvreg::kLengthCount, Peek(r.Tail),
        EmuRingBase(Peek(r.BaseHigh), Peek(r.BaseLow)),
        [this, queue](uint64_t slot) { return RunRingCommand(queue, slot); },
        [this, &r](uint32_t head) { Poke(r.Head, head); });
}

bool EmuHalvModel::RunRingCommand(int queue, uint64_t slot_address) {
    uint8_t bytes[32];
    if (!Host_.PhysRead(slot_address, bytes, sizeof(bytes))) return false;  // no descriptor there
    ++RingCommands;
    EmuHalvDescriptor d = FromBytes(bytes);
    uint64_t buffer = d.BufferAddress();
    uint32_t capacity = (d.Flags & kHalvFlagBuffer) ? d.DataLength : 0;
    std::vector<uint8_t> input;
    EmuHalvAnswer answer;
    if (queue == kHalvSidebandRing) ++SidebandRingCommands;
    if (queue == kHalvSidebandRing && d.Opcode != kHalvSidebandOpcode) {
        d.ReturnValue = kHalvRcBadOpcode;  // the sideband ring carries nothing else
    } else if (capacity > kHalvMaxBuffer) {
        d.ReturnValue = kHalvRcInvalid;
    } else if ((d.Flags & kHalvFlagRead) && capacity != 0 &&
               (input.resize(capacity), !Host_.PhysRead(buffer, input.data(), capacity))) {
        d.ReturnValue = kHalvRcBadPointer;
    } else {
        answer = HalvRunCommand(*this, d, input, capacity);
        if (!answer.Answered) {
            Rings_[queue].Hung = true;  // the head stays on this command
            return false;
        }
    }
    if (answer.ReturnsData) EmuWriteGuestBuffer(Host_, buffer, capacity, answer.Data);
    d.Flags |= kHalvAnsweredFlags;
    if (d.ReturnValue != kHalvRcOk) d.Flags |= kHalvFlagError;
    ToBytes(d, bytes);
    Host_.PhysWrite(slot_address, bytes, sizeof(bytes));
    for (const auto& event : answer.Events) PostEvent(queue, event.Descriptor, event.Data);
    return true;
}

bool EmuHalvModel::PostEvent(int queue, const EmuHalvDescriptor& event, const std::vector<uint8_t>& data) {
    if (queue < 0 || queue > 1) return false;
    EmuRingRegisters r = HalvRingOf(queue, true);
    uint32_t length = Peek(r.Length);
    uint32_t count = length & halvreg::kLengthCount;
    if (!(length & halvreg::kLengthEnable) || count == 0) return false;
    uint32_t head = Peek(r.Head) & halvreg::kLengthCount, tail = Peek(r.Tail);
    if (head >= count || head == tail) return false;  // no slot handed to the firmware
    uint64_t slot = EmuRingBase(Peek(r.BaseHigh), Peek(r.BaseLow)) + uint64_t{head} * 32;
    uint8_t bytes[32];
    if (!Host_.PhysRead(slot, bytes, sizeof(bytes))) return false;
    EmuHalvDescriptor armed = FromBytes(bytes);
    EmuHalvDescriptor d = event;
    uint32_t n = 0;
    if (armed.Flags & kHalvFlagBuffer) n = EmuWriteGuestBuffer(Host_, armed.BufferAddress(), armed.DataLength, data);
    d.Flags = static_cast<uint16_t>(kHalvAnsweredFlags | (armed.Flags & kHalvFlagBuffer) |
                                    (d.ReturnValue != kHalvRcOk ? kHalvFlagError : 0));
    d.DataLength = static_cast<uint16_t>(n);
    d.SetDword(24, armed.Dword(24));
    d.SetDword(28, armed.Dword(28));
    ToBytes(d, bytes);
    Host_.PhysWrite(slot, bytes, sizeof(bytes));
    Poke(r.Head, (head + 1) % count);
    ++EventsPosted;
    return true;
}

}  // namespace emu

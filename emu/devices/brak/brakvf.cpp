// The emulated 40G function's per-VF admin-queue registers (brakvf.h): a VF's messages reach the
// PF's receive ring.
#include "devices/brak/brakvf.h"

#include <algorithm>

#include "devices/brak/brakmodel.h"
#include "devices/emuring.h"

namespace emu {

namespace {

constexpr uint16_t kBrakVfAnsweredFlags = kBrakFlagDone | kBrakFlagComplete;
constexpr uint32_t kBrakVfMessageCookie = 1;
constexpr int kBrakVfPfRing = 0;

// One descriptor of VF n's send ring: its message goes to the PF as an event.
bool BrakVfRunMessage(EmuBrakModel& f, uint32_t vf, uint64_t slot) {
    uint8_t bytes[32];
    if (!f.Host().PhysRead(slot, bytes, sizeof(bytes))) return false;  // no descriptor there
    EmuBrakDescriptor d = EmuBrakDescriptor::FromBytes(bytes);
    std::vector<uint8_t> message;
    d.ReturnValue = kBrakRcOk;
    // A message is taken along when the buffer flag, the read flag and a non-zero length come
    // together; otherwise the PF gets the event with no bytes behind it.
    const bool carries = (d.Flags & kBrakFlagBuffer) && (d.Flags & kBrakFlagRead) && d.DataLength != 0;
    // The length is checked before the buffer is sized. A message that is too long or cannot be
    // read posts no event and steps neither counter; the VF learns of it from the return code.
    if (carries && d.DataLength > kBrakMaxBuffer) {
        d.ReturnValue = kBrakRcInvalid;
    } else if (carries &&
               (message.resize(d.DataLength), !f.Host().PhysRead(d.BufferAddress(), message.data(), message.size()))) {
        d.ReturnValue = kBrakRcBadPointer;
    } else {
        // The event starts as a fresh descriptor, so the VF's flags and buffer address stay out of
        // the PF's ring; the cookies tell the PF which VF sent it.
        EmuBrakDescriptor event;
        event.Opcode = d.Opcode;
        event.CookieHigh = kBrakVfMessageCookie;
        event.CookieLow = vf;
        if (f.PostEvent(kBrakVfPfRing, event, message)) {
            ++f.Vf.MessagesDelivered;
        } else {
            ++f.Vf.MessagesRefused;
            d.ReturnValue = kBrakRcBusy;
        }
    }
    // Or-ing keeps the flags the VF set. A refused message is answered done as well, with the
    // error flag and the return code beside it.
    d.Flags |= kBrakVfAnsweredFlags;
    if (d.ReturnValue != kBrakRcOk) d.Flags |= kBrakFlagError;
    d.ToBytes(bytes);
    f.Host().PhysWrite(slot, bytes, sizeof(bytes));
    return true;
}

void BrakVfRunSendRing(EmuBrakModel& f, uint32_t vf) {
    // The VFs' registers lie 4 bytes apart: VF 3 has its send tail at 0x82800 + 12 = 0x8280C.
    const uint32_t at = 4 * vf;
    const uint32_t length = f.Peek(brakvfreg::kSendLength + at);
    if (!(length & brakreg::kLengthEnable)) return;
    EmuWalkSendRing(
        length & brakreg::kLengthCount, f.Peek(brakvfreg::kSendHead + at), f.Peek(brakvfreg::kSendTail + at),
        EmuRingBase(f.Peek(brakvfreg::kSendBaseHigh + at), f.Peek(brakvfreg::kSendBaseLow + at)),
        [&f, vf](uint64_t slot) { return BrakVfRunMessage(f, vf, slot); },
        [&f, at](uint32_t head) { f.Poke(brakvfreg::kSendHead + at, head); });
}

}  // namespace

namespace {

constexpr EmuBrakRegRow kVfRegisters[] = {
    {.Name = "VF send tail",
     .Offset = brakvfreg::kSendTail,
     .Count = brakvfreg::kVfs,
     .Flags = brakreg::kQuietWrite,
     .Write = [](EmuBrakModel& f, EmuRegAt at, uint32_t) { BrakVfRunSendRing(f, at.Index); }},
};

}  // namespace

EmuBrakRegRows BrakVfRegisterRows() { return kVfRegisters; }

std::vector<uint16_t> BrakVfSwitchQueues(const EmuBrakVfState& state, const std::vector<uint8_t>& frame) {
    constexpr uint16_t kAnyVlan = 0x0004;
    std::vector<uint16_t> queues;
    if (frame.size() < 14) return queues;
    const bool tagged = frame.size() >= 16 && frame[12] == 0x81 && frame[13] == 0x00;
    // The frame carries the tag high byte first, while the elements keep theirs low byte first.
    // Masking drops the priority bits: 0xA005 is VLAN 5.
    const uint16_t vlan = tagged ? static_cast<uint16_t>((frame[14] << 8 | frame[15]) & 0xFFF) : 0;
    for (const auto& [seid, vsi] : state.Vsis) {
        for (const auto& e : vsi.Elements) {
            const uint16_t flags = static_cast<uint16_t>(e[8] | e[9] << 8);
            const uint16_t element_vlan = static_cast<uint16_t>((e[6] | e[7] << 8) & 0xFFF);
            if (!std::equal(e.begin(), e.begin() + 6, frame.begin())) continue;
            if ((flags & kAnyVlan) == 0 && element_vlan != vlan) continue;
            const uint16_t queue = static_cast<uint16_t>(e[10] | e[11] << 8);
            // Two elements can name the same queue; the check keeps the frame from being listed
            // twice for it.
            if (std::find(queues.begin(), queues.end(), queue) == queues.end()) queues.push_back(queue);
        }
    }
    return queues;
}

}  // namespace emu

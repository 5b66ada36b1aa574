// The emulated 40G function's per-VF admin-queue registers (brakvf.h): a VF's messages reach the
// PF's receive ring.
#include "devices/brak/brakvf.h"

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
    const bool carries = (d.Flags & kBrakFlagBuffer) && (d.Flags & kBrakFlagRead) && d.DataLength != 0;
    if (carries && d.DataLength > kBrakMaxBuffer) {
        d.ReturnValue = kBrakRcInvalid;
    } else if (carries &&
               (message.resize(d.DataLength), !f.Host().PhysRead(d.BufferAddress(), message.data(), message.size()))) {
        d.ReturnValue = kBrakRcBadPointer;
    } else {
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
    d.Flags |= kBrakVfAnsweredFlags;
    if (d.ReturnValue != kBrakRcOk) d.Flags |= kBrakFlagError;
    d.ToBytes(bytes);
    f.Host().PhysWrite(slot, bytes, sizeof(bytes));
    return true;
}

void BrakVfRunSendRing(EmuBrakModel& f, uint32_t vf) {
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

}  // namespace emu

// The 10G model's side of its virtual functions: the VF's mailbox control and control registers as
// the PF's register space shows them, the VF counters and the PF responder (dravovf.h).
#include "devices/dravo/dravovf.h"

#include <algorithm>
#include <memory>

#include "devices/dravo/dravombx.h"
#include "devices/dravo/dravomodel.h"
#include "emudevice.h"

namespace emu {

namespace {

// Plays both ends of the mailbox between a virtual function and its physical function on top of
// plain register storage. A VF's write to its mailbox control raises cause bits for the PF and
// hands the posted buffer to the responder, which acknowledges it and may write a reply into the
// same buffer. A clear-to-send flag per VF follows the resets: a VF or PF reset takes it away, and
// a reset handshake or a delayed message after a PF reset gives it back. Frame counters are kept
// separately, by queue number.
constexpr uint32_t kVfPeers = 64;
constexpr uint32_t kVfWords = 16;
constexpr uint32_t kVfQueuesPerVf = 4;
constexpr uint32_t kVfMaxCtsMs = 10'000;
constexpr uint32_t kVfMulticastControl = 0x05090;
constexpr uint32_t kVfMsgReset = 1, kVfMsgAddress = 2, kVfMsgMulticast = 3, kVfMsgVlan = 4;
constexpr uint32_t kVfAck = 0x80000000u, kVfNack = 0x40000000u, kVfCts = 0x20000000u;
constexpr EmuRegField kVfRarValid{31, 1};

uint32_t VfMailboxAt(uint32_t vf) { return dravoreg::kVfMailbox + 4 * vf; }
uint32_t VfWordAt(uint32_t vf, uint32_t word) { return dravoreg::kPfMailboxMemory + 64 * vf + 4 * word; }
// One cause register serves 16 VFs, with requests in the low half and acknowledgements in the high
// half. VF 20 uses the second register, bits 4 and 20.
uint32_t VfCauseAt(uint32_t vf) { return dravoreg::kMailboxCause + 4 * (vf / 16); }
// The entries are split over two ranges. Entry 15 is at kRarLow + 0x78, while entry 16 is at
// 0x0A280, because the second base is also offset by the full entry number.
uint32_t VfRarLow(uint32_t entry) { return entry < 16 ? dravoreg::kRarLow + 8 * entry : 0x0A200 + 8 * entry; }

void VfRaise(EmuDravoModel& f, uint32_t offset, uint32_t bits) { f.Poke(offset, f.Peek(offset) | bits); }
// The unsigned sum wraps at 32 bits, and reading does not clear it here.
void VfAdd(EmuDravoModel& f, uint32_t offset, uint32_t value) { f.Poke(offset, f.Peek(offset) + value); }

bool VirtualisationOn(const EmuDravoModel& f) { return (f.Peek(dravoreg::kVirtualisationControl) & 1) != 0; }

void PostToVf(EmuDravoModel& f, uint32_t vf, const std::vector<uint32_t>& words) {
    // Words past the sixteenth are dropped, and a shorter reply leaves the rest of the buffer as
    // it was. The indication is raised last, once the words are in place.
    for (uint32_t w = 0; w < words.size() && w < kVfWords; ++w) f.Poke(VfWordAt(vf, w), words[w]);
    VfRaise(f, VfMailboxAt(vf), dravoreg::kVfMbxPfMessage);
}

// The reply to a reset message: the address of the VF's receive-address entry and the filter type.
std::vector<uint32_t> ResetReply(EmuDravoModel& f, uint32_t vf) {
    EmuDravoVfSide& side = DravoVf(f);
    // A refused handshake returns before the flags change, so the VF is neither attached nor made
    // clear to send by it.
    if (side.ResetRefused.Take() >= 0) return {kVfNack | kVfMsgReset, 0, 0, 0};
    const uint32_t low = f.Peek(VfRarLow(vf + 1));
    // The mask strips the valid bit and the other upper bits, leaving the last two address bytes.
    const uint32_t high = f.Peek(VfRarLow(vf + 1) + 4) & 0xFFFF;
    side.Peers[vf].ClearToSend = true;
    side.Peers[vf].Attached = true;
    return {kVfAck | kVfMsgReset, low, high, f.Peek(kVfMulticastControl) & 3};
}

// The VF posted the words in its buffer: acknowledged, and answered when the responder knows the type.
void VfPosted(EmuDravoModel& f, uint32_t vf) {
    EmuDravoVfSide& side = DravoVf(f);
    std::vector<uint32_t> msg(kVfWords);
    // Copied before anything is answered, because the reply overwrites the same buffer.
    for (uint32_t w = 0; w < kVfWords; ++w) msg[w] = f.Peek(VfWordAt(vf, w));
    side.Peers[vf].Messages.push_back(msg);
    // The message has already been recorded, so it can still be seen in Messages, and the request
    // cause bit stays raised.
    if (side.AckNever.Take() >= 0) return;
    VfRaise(f, VfMailboxAt(vf), dravoreg::kVfMbxPfAck);

    const uint32_t type = msg[0] & 0xFFFF;
    std::vector<uint32_t> reply;
    if (type == kVfMsgReset) {
        reply = ResetReply(f, vf);
    } else if (type == kVfMsgAddress || type == kVfMsgMulticast || type == kVfMsgVlan) {
        const bool refused = side.RequestRefused.Take() >= 0;
        // The VF's own word is echoed with the status bits added: an accepted address message
        // 0x00000002 from a VF that is clear to send is answered with 0xA0000002.
        reply = {msg[0] | (refused ? kVfNack : kVfAck) | (side.Peers[vf].ClearToSend ? kVfCts : 0)};
        if (type == kVfMsgAddress && !refused) {
            f.Poke(VfRarLow(vf + 1), msg[1]);
            // The valid bit is set here whatever the VF sent. VF a uses entry a + 1, the same one
            // that ResetReply reads back.
            f.Poke(VfRarLow(vf + 1) + 4, kVfRarValid.With(msg[2] & 0xFFFF, 1));
        }
    } else {
        return;  // for the PF's own driver
    }
    // The responder took the message: the PF's request indication is consumed.
    f.Poke(VfCauseAt(vf), f.Peek(VfCauseAt(vf)) & ~(1u << (vf % 16)));
    PostToVf(f, vf, reply);
}

void VfMailboxWritten(EmuDravoModel& f, EmuRegAt at, uint32_t value) {
    const uint32_t vf = at.Index;
    const uint32_t stored = f.Peek(at.Offset);
    const bool pf_holds = (f.Peek(dravoreg::kPfMailbox + 4 * vf) & dravoreg::kPfMailboxLock) != 0;
    // A lock request is silently refused while the PF holds the buffer, so the VF must read the
    // register back to learn whether it got it. A write without the lock bit releases the buffer.
    const bool lock = (value & dravoreg::kVfMbxLock) != 0 && !pf_holds;
    // Has to come before the message is handled: VfPosted raises bits in this same register, and
    // storing the earlier value afterwards would erase them. The request and acknowledge bits are
    // not stored.
    f.Poke(at.Offset, (stored & ~dravoreg::kVfMbxLock) | (lock ? dravoreg::kVfMbxLock : 0));
    if ((value & dravoreg::kVfMbxAck) != 0) VfRaise(f, VfCauseAt(vf), 1u << (16 + vf % 16));
    if ((value & dravoreg::kVfMbxRequest) != 0) {
        // Raised before VfPosted, which clears it again for the messages it answers. In the
        // reverse order, answered messages would stay pending for the PF.
        VfRaise(f, VfCauseAt(vf), 1u << (vf % 16));
        VfPosted(f, vf);
    }
}

uint32_t VfMailboxRead(EmuDravoModel& f, EmuRegAt at, uint32_t stored) {
    // The reader still gets the bits that are cleared here, so a polling loop must remember what
    // it saw: message, acknowledge and reset-done appear once per event.
    f.Poke(at.Offset, stored & ~dravoreg::kVfMbxReadClears);
    return stored;
}

void VfControlWritten(EmuDravoModel& f, EmuRegAt at, uint32_t value) {
    // The reset bit is stored as 0, which makes it self-clearing.
    f.Poke(at.Offset, dravoreg::kVfControlReset.With(value, 0));
    if (!dravoreg::kVfControlReset.Get(value)) return;
    const uint32_t vf = at.Index;
    // These registers hold 32 VFs each: VF 40 is bit 8 of the second one.
    VfRaise(f, dravoreg::kVfResetEvent + 4 * (vf / 32), 1u << (vf % 32));
    EmuDravoVfSide& side = DravoVf(f);
    // Attached is kept, so a later PF reset still notifies this VF.
    side.Peers[vf].ClearToSend = false;
    if (side.ResetStuck.Take() >= 0) {
        // In-progress stays set until a later reset that does not hit the fault clears it, and
        // reset-done is not raised.
        VfRaise(f, VfMailboxAt(vf), dravoreg::kVfMbxResetInProgress);
        return;
    }
    const uint32_t box = f.Peek(VfMailboxAt(vf)) & ~dravoreg::kVfMbxResetInProgress;
    f.Poke(VfMailboxAt(vf), box | dravoreg::kVfMbxResetDone);
}

// Receive queues 0-15 show their split-receive control at 0x01014 + 0x40q too, where a VF's
// translated register reaches it: one register, kept at 0x02100 + 4q.
constexpr uint32_t kVfSplitAlias = 0x01014, kVfSplitLow = 0x02100, kVfSplitAliased = 16;

// Nothing is kept at the second offset. Both hooks go to the first one, so the two addresses
// cannot drift apart.
uint32_t SplitAliasRead(EmuDravoModel& f, EmuRegAt at, uint32_t /*stored*/) { return f.Peek(kVfSplitLow + 4 * at.Index); }

void SplitAliasWritten(EmuDravoModel& f, EmuRegAt at, uint32_t value) { f.Poke(kVfSplitLow + 4 * at.Index, value); }

constexpr EmuDravoRegRow kDravoVfRows[] = {
    {.Name = "split receive control (queues 0-15, second offset)",
     .Offset = kVfSplitAlias,
     .Count = kVfSplitAliased,
     .Stride = 0x40,
     .Flags = kEmuRegHookStores,
     .Read = SplitAliasRead,
     .Write = SplitAliasWritten},
    {.Name = "VF mailbox control",
     .Offset = dravoreg::kVfMailbox,
     .Count = kVfPeers,
     .Flags = kEmuRegHookStores,
     .Read = VfMailboxRead,
     .Write = VfMailboxWritten},
    {.Name = "VF control",
     .Offset = dravoreg::kVfControl,
     .Count = kVfPeers,
     .Flags = kEmuRegHookStores,
     .Write = VfControlWritten},
};

}  // namespace

EmuDravoRegRows DravoVfRegisterRows() { return kDravoVfRows; }

EmuDravoVfSide& DravoVf(EmuDravoModel& function) { return function.Host().Component<EmuDravoVfSides>().Of(function); }

void DravoVfConfigure(EmuDravoModel& function, const EmuFunctionDesc& desc) {
    EmuDravoVfSide& side = DravoVf(function);
    // The key is in milliseconds and the host's clock in nanoseconds: the default 10 becomes
    // 10,000,000.
    side.CtsDelayNs = desc.GetNumber("vf_cts_ms", 10, kVfMaxCtsMs) * 1'000'000;
    side.ResetStuck = EmuReadFaultKnob(desc, "vf_reset", {"stuck"});
    side.ResetRefused = EmuReadFaultKnob(desc, "vf_reset_reply", {"refused"});
    side.RequestRefused = EmuReadFaultKnob(desc, "vf_request", {"refused"});
    side.AckNever = EmuReadFaultKnob(desc, "vf_ack", {"never"});
}

void DravoVfPfReset(EmuDravoModel& function) {
    EmuDravoVfSide& side = DravoVf(function);
    // Advanced even when no VF is attached, so a pending clear-to-send from an earlier reset is
    // cancelled in any case.
    const uint64_t generation = ++side.CtsGeneration;
    bool any = false;
    for (uint32_t vf = 0; vf < kVfPeers; ++vf) {
        EmuDravoVfPeer& peer = side.Peers[vf];
        if (!peer.Attached) continue;
        peer.ClearToSend = false;
        VfRaise(function, VfMailboxAt(vf), dravoreg::kVfMbxResetDone);
        any = true;
    }
    if (!any) return;
    EmuDravoModel* f = &function;
    // The callback holds a raw pointer to the model, so this token tells it whether the model
    // still exists when it runs.
    std::weak_ptr<bool> alive = function.AliveToken();
    function.Host().ScheduleAt(function.Host().NowNanoseconds() + side.CtsDelayNs, [f, alive, generation] {
        // Must stay first, because the next line already uses the model.
        if (alive.expired()) return;
        EmuDravoVfSide& now = DravoVf(*f);
        // With the default delay, resets at 0 and 5 ms schedule callbacks for 10 and 15 ms. The
        // first finds a newer generation and does nothing; the second sends.
        if (now.CtsGeneration != generation) return;
        for (uint32_t vf = 0; vf < kVfPeers; ++vf) {
            // Tested again at this time, so a VF that attached during the delay also gets the
            // message.
            if (!now.Peers[vf].Attached) continue;
            now.Peers[vf].ClearToSend = true;
            PostToVf(*f, vf, {kVfCts});
        }
    });
}

void DravoVfPfControlWritten(EmuDravoModel& function, uint32_t vf, uint32_t value) {
    if ((value & dravoreg::kPfMailboxSent) != 0) VfRaise(function, VfMailboxAt(vf), dravoreg::kVfMbxPfMessage);
    if ((value & dravoreg::kPfMailboxAck) != 0) VfRaise(function, VfMailboxAt(vf), dravoreg::kVfMbxPfAck);
}

void DravoVfCountFrame(EmuDravoModel& function, uint32_t queue, bool transmit, const std::vector<uint8_t>& frame) {
    if (!VirtualisationOn(function)) return;
    // Four consecutive queues belong to one VF: queue 9 is VF 2. Queues from 256 up have no VF and
    // are not counted.
    const uint32_t vf = queue / kVfQueuesPerVf;
    if (vf >= kVfPeers) return;
    const auto bytes = static_cast<uint32_t>(frame.size());
    if (transmit) {
        VfAdd(function, dravoreg::kVfTxPackets + 4 * vf, 1);
        // The strides differ by counter: for VF 2 the transmit packets are at 0x08308, the
        // transmit bytes at 0x08410 and the received packets at 0x0109C.
        VfAdd(function, dravoreg::kVfTxBytes + 8 * vf, bytes);
        return;
    }
    VfAdd(function, dravoreg::kVfRxPackets + 64 * vf, 1);
    VfAdd(function, dravoreg::kVfRxBytes + 64 * vf, bytes);
    // The lowest bit of the first destination byte marks a group address, so broadcast frames
    // count as multicast too. The empty test protects the access to frame[0].
    if (!frame.empty() && (frame[0] & 1) != 0) VfAdd(function, dravoreg::kVfRxMulticast + 64 * vf, 1);
}

}  // namespace emu

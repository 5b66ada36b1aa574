// The gigabit model's VF end of the mailbox and the PF responder (tambvfmbx.h).
#include "devices/tamb/tambvfmbx.h"

#include <algorithm>

#include "devices/tamb/tambmodel.h"
#include "devices/tamb/tambsriov.h"
#include "emupci.h"

namespace emu {

namespace {

using namespace tambvfmbx;

constexpr uint32_t kVfMbxPfMemory = 0x0800, kVfMbxPfStride = 64;
constexpr uint32_t kVfMbxPfControl = 0x0C00, kVfMbxCause = 0x0C80;
constexpr uint32_t kVfMbxMsgReset = 1, kVfMbxMsgAddress = 2, kVfMbxMsgLastKnown = 6;
constexpr uint32_t kVfMbxAckBit = 0x80000000u, kVfMbxNackBit = 0x40000000u, kVfMbxCtsBit = 0x20000000u;
constexpr uint32_t kVfMbxTypeMask = 0xFFFF;
constexpr uint32_t kVfMbxMacBytes = 6;

// Null stands for a PF without mailbox state or a VF number of 8 or more; callers then read 0 or
// do nothing.
EmuTambVfPeer* VfMbxPeerOf(EmuTambModel& pf, uint32_t vf) {
    if (!pf.VfMbx || vf >= kVfs) return nullptr;
    return &pf.VfMbx->Peers[vf];
}

// Word 3 of VF 2 is at 0x0800 + 0x80 + 0x0C = 0x088C.
uint32_t VfMbxWordAt(uint32_t vf, uint32_t word) { return kVfMbxPfMemory + kVfMbxPfStride * vf + 4 * word; }

bool VfMbxPfHolds(EmuTambModel& pf, uint32_t vf) {
    return (pf.Peek(kVfMbxPfControl + 4 * vf) & kPfOwns) != 0;
}

// The holder is recorded twice, in the VF's control bits and in the Brindo state when there is
// one, so changes of ownership should go through here to keep them equal.
void VfMbxSetHolds(EmuTambModel& pf, EmuTambVfPeer& peer, uint32_t vf, bool holds) {
    peer.Control = holds ? peer.Control | kVfOwns : peer.Control & ~kVfOwns;
    if (pf.Brindo) pf.Brindo->VfHolds[vf] = holds;
}

// The answer overwrites the request in the same buffer. Words past the sixteenth are dropped, and
// a short answer leaves the rest of the request in place.
void VfMbxAnswer(EmuTambModel& pf, EmuTambVfPeer& peer, uint32_t vf, const std::vector<uint32_t>& words) {
    for (uint32_t w = 0; w < words.size() && w < kWords; ++w) pf.Poke(VfMbxWordAt(vf, w), words[w]);
    // The responder took the message: the PF software does not see it.
    pf.Regs().At(kVfMbxCause) &= ~(1u << vf);
    peer.Control |= kPfMessage;
}

// The reply of the PF's driver to a message of a known type.
std::vector<uint32_t> VfMbxReply(EmuTambModel& pf, EmuTambVfPeer& peer, uint32_t vf, const std::vector<uint32_t>& msg) {
    EmuTambVfMbxState& s = *pf.VfMbx;
    const uint32_t type = msg[0] & kVfMbxTypeMask;
    if (type == kVfMbxMsgReset) {
        // A refused reset returns before ClearToSend is touched, and resets use up no occasion of
        // vf_request.
        if (s.ResetRefused.Take() >= 0) return {kVfMbxNackBit | kVfMbxMsgReset};
        peer.ClearToSend = true;
        const uint32_t entry = tambreg::kRarLow + 8 * vf;
        // The mask keeps the last two address bytes and drops the upper half of the entry's second
        // register.
        return {kVfMbxAckBit | kVfMbxMsgReset, pf.Peek(entry), pf.Peek(entry + 4) & 0xFFFF};
    }
    const bool refused = s.Refused.Take() >= 0;
    const uint32_t cts = peer.ClearToSend ? kVfMbxCtsBit : 0;
    if (type == kVfMbxMsgAddress && !refused) {
        peer.Address.clear();
        // Bytes come out low end first: 0x33221100 in word 1 gives 00 11 22 33, and the last two
        // are the low bytes of word 2. A refused request leaves the earlier address standing.
        for (uint32_t i = 0; i < kVfMbxMacBytes; ++i) peer.Address.push_back(static_cast<uint8_t>(msg[1 + i / 4] >> (8 * (i % 4))));
    }
    // The header is echoed without any reply flags the VF set itself: 0x00010003 from a VF that is
    // clear to send becomes 0xA0010003.
    return {(msg[0] & ~(kVfMbxAckBit | kVfMbxNackBit | kVfMbxCtsBit)) | (refused ? kVfMbxNackBit : kVfMbxAckBit) | cts};
}

// Copies the message out and logs it before anything else, since an answer overwrites the buffer.
// A scripted reply comes first and bypasses the type check and the fault knobs.
void VfMbxPosted(EmuTambModel& pf, EmuTambVfPeer& peer, uint32_t vf) {
    std::vector<uint32_t> msg(kWords);
    for (uint32_t w = 0; w < kWords; ++w) msg[w] = pf.Peek(VfMbxWordAt(vf, w));
    peer.Messages.push_back(msg);
    if (!peer.Script.empty()) {
        const EmuTambVfReply reply = std::move(peer.Script.front());
        peer.Script.pop_front();
        if (reply.Acknowledge) peer.Control |= kPfAck;
        if (reply.Answer) VfMbxAnswer(pf, peer, vf, reply.Words);
        return;
    }
    const uint32_t type = msg[0] & kVfMbxTypeMask;
    if (type < kVfMbxMsgReset || type > kVfMbxMsgLastKnown) return;  // for the PF's own software
    // Returning here skips VfMbxAnswer as well, so the PF's cause bit for this VF stays set.
    if (pf.VfMbx->AckNever.Take() >= 0) return;
    peer.Control |= kPfAck;
    VfMbxAnswer(pf, peer, vf, VfMbxReply(pf, peer, vf, msg));
}

class EmuTambVfMbxHook : public EmuTambVfMailbox {
public:
    uint32_t Read(EmuTambVfModel& vf, uint32_t offset) override {
        EmuTambModel* pf = vf.Parent();
        return pf != nullptr ? TambVfMbxRead(*pf, vf.Index, offset) : 0;
    }
    void Write(EmuTambVfModel& vf, uint32_t offset, uint32_t value) override {
        if (EmuTambModel* pf = vf.Parent()) TambVfMbxWrite(*pf, vf.Index, offset, value);
    }
};

}  // namespace

std::unique_ptr<EmuTambVfMailbox> TambVfMailboxHook() { return std::make_unique<EmuTambVfMbxHook>(); }

void TambVfMbxConfigure(EmuTambModel& pf) {
    const uint32_t type = pf.Personality().MacType;
    // On other MAC types VfMbx stays null, which the accessors below treat as no mailbox.
    if (type != 32 && type != 34 && type != 35) return;
    const EmuFunctionDesc& d = pf.Pci().Desc;
    auto s = std::make_unique<EmuTambVfMbxState>();
    s->AckNever = EmuReadFaultKnob(d, "vf_ack", {"never"});
    s->Refused = EmuReadFaultKnob(d, "vf_request", {"refused"});
    s->ResetRefused = EmuReadFaultKnob(d, "vf_reset_reply", {"refused"});
    s->PfResetStuck = EmuReadFaultKnob(d, "vf_pf_reset", {"stuck"});
    pf.VfMbx = std::move(s);
}

uint32_t TambVfMbxRead(EmuTambModel& pf, uint32_t vf, uint32_t offset) {
    EmuTambVfPeer* peer = VfMbxPeerOf(pf, vf);
    if (peer == nullptr) return 0;
    // Offset 0x0808 is word 2. The subtraction relies on the caller having checked the offset with
    // TambVfMbxOffset. Buffer accesses do not mark the VF as attached.
    if (offset != kVfControl) return pf.Peek(VfMbxWordAt(vf, (offset - kVfMemory) / 4));
    peer->Attached = true;
    // The PF's hold is looked up in its control register at each read and not stored in Control,
    // so it cannot go stale.
    uint32_t value = peer->Control | (VfMbxPfHolds(pf, vf) ? kPfOwns : 0);
    if (pf.VfMbx->PfResetStuck.Take() >= 0) value |= kPfResetInProgress;
    // Cleared after the value is built, so the VF sees each of these events once; its own hold bit
    // is not in the mask and survives.
    peer->Control &= ~kReadClears;
    return value;
}

void TambVfMbxWrite(EmuTambModel& pf, uint32_t vf, uint32_t offset, uint32_t value) {
    EmuTambVfPeer* peer = VfMbxPeerOf(pf, vf);
    if (peer == nullptr) return;
    if (offset != kVfControl) {
        pf.Poke(VfMbxWordAt(vf, (offset - kVfMemory) / 4), value);
        return;
    }
    peer->Attached = true;
    // Every control write decides the hold anew: 0x05 posts and keeps the buffer if the PF does
    // not hold it, while 0x01 alone posts and gives it back.
    VfMbxSetHolds(pf, *peer, vf, (value & kVfOwns) != 0 && !VfMbxPfHolds(pf, vf));
    if ((value & kAck) != 0) pf.Regs().At(kVfMbxCause) |= 1u << (16 + vf);
    if ((value & kRequest) != 0) {
        // The cause bit must be set before the responder runs, because an answer clears it; the
        // other way round an answered message would still look pending to the PF.
        pf.Regs().At(kVfMbxCause) |= 1u << vf;
        VfMbxPosted(pf, *peer, vf);
    }
}

bool TambVfMbxPfPosted(EmuTambModel& pf, uint32_t vf) {
    EmuTambVfPeer* peer = VfMbxPeerOf(pf, vf);
    // False tells the caller that no attached VF will collect the message.
    if (peer == nullptr || !peer->Attached) return false;
    peer->Control |= kPfMessage;
    return true;
}

void TambVfMbxPfAcknowledged(EmuTambModel& pf, uint32_t vf) {
    if (EmuTambVfPeer* peer = VfMbxPeerOf(pf, vf)) peer->Control |= kPfAck;
}

// Replies join the end of the queue, so earlier ones are used first; without a peer they are
// discarded.
void TambVfMbxScript(EmuTambModel& pf, uint32_t vf, std::vector<EmuTambVfReply> replies) {
    if (EmuTambVfPeer* peer = VfMbxPeerOf(pf, vf))
        for (EmuTambVfReply& reply : replies) peer->Script.push_back(std::move(reply));
}

EmuTambVfPeer* TambVfMbxPeer(EmuTambModel& pf, uint32_t vf) { return VfMbxPeerOf(pf, vf); }

}  // namespace emu

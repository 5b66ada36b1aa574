// The gigabit model's VF end of the PF/VF mailbox (PFs of MAC types 32, 34 and 35): the VF's
// mailbox control register and its view of the message buffer, and a PF responder that answers the
// VF's requests as the PF's base driver does.
//
// VF window of VF n (offsets as the VF addresses them; the PF keeps the state):
//   0x0C40 VF mailbox control: a write with bit 0x04 takes the buffer (granted while the PF does not
//     hold it, PF control 0x0C00 + 4n bit 0x08; a write without it gives the buffer back); 0x01 the
//     VF posted a message (PF cause 0x0C80 bit n, and the responder runs); 0x02 the VF read the PF's
//     message (cause bit 16 + n). Reads: 0x04 the VF holds the buffer, 0x08 the PF holds it, 0x10 the
//     PF wrote a message, 0x20 the PF acknowledged, 0x40 a PF reset in progress, 0x80 a PF reset done;
//     0x10, 0x20 and 0x80 clear when read.
//   0x0800-0x083F the 16 message words, the PF's 0x0800 + 64n + 4i.
// A VF that touched its mailbox control is attached: the PF's messages to it then wait in the buffer
// until the VF reads them (PF control bit 0x01 raises 0x10, bit 0x02 raises 0x20); before that the
// PF's scripted VF takes them at once (tambbrindo.h).
//
// The responder takes each message the VF posts, acknowledges it (0x20) and answers (0x10) the
// types it knows, consuming the PF's cause bit n:
//   reset (type 1): 0x80000001 and the address of the PF's receive-address entry n in bytes 4-9;
//     the VF is then clear to send
//   station address (2), multicast list (3), VLAN (4), largest packet (5), promiscuous mode (6):
//     the header with 0x80000000, plus 0x20000000 (clear to send) once the VF is
//   other types stay in the buffer for the PF's own software (cause bit n stays set)
// A test may script the next replies of a VF (TambVfMbxScript): each posted message then takes the
// next scripted reply whatever its type.
//
// Fault knobs of the PF line (KEY=SHAPE[:N][@SKIP], emufault.h):
//   key              occasion counted                      shapes: effect
//   vf_ack           messages the VF posts                 never: no acknowledgement, no answer
//   vf_request       requests of types 2 to 6              refused: the answer has 0x40000000
//                                                          (a station address: 0x40000002)
//   vf_reset_reply   reset requests                        refused: the answer is 0x40000001
//   vf_pf_reset      reads of the VF mailbox control       stuck: bit 0x40 reads set (a PF reset
//                                                          that never ends)
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "devices/emufault.h"

namespace emu {

class EmuTambModel;
class EmuTambVfMailbox;

namespace tambvfmbx {
constexpr uint32_t kVfs = 8;
constexpr uint32_t kWords = 16;
constexpr uint32_t kVfControl = 0x0C40;
constexpr uint32_t kVfMemory = 0x0800, kVfMemoryEnd = 0x0840;
constexpr uint32_t kRequest = 0x01, kAck = 0x02, kVfOwns = 0x04, kPfOwns = 0x08, kPfMessage = 0x10,
                   kPfAck = 0x20, kPfResetInProgress = 0x40, kPfResetDone = 0x80;
constexpr uint32_t kReadClears = 0xB0;
}  // namespace tambvfmbx

// One scripted reply: whether the message is acknowledged and answered, and the answer's words.
struct EmuTambVfReply {
    bool Acknowledge = true;
    bool Answer = true;
    std::vector<uint32_t> Words;  // at most 16 are written
};

struct EmuTambVfPeer {
    uint32_t Control = 0;  // the VF's bits 0x04, 0x10, 0x20, 0x40, 0x80
    bool Attached = false;
    bool ClearToSend = false;                     // the VF did its reset handshake
    std::vector<std::vector<uint32_t>> Messages;  // every message the VF posted, 16 words each
    std::vector<uint8_t> Address;                 // the last station address the responder took
    std::deque<EmuTambVfReply> Script;
};

struct EmuTambVfMbxState {
    std::array<EmuTambVfPeer, tambvfmbx::kVfs> Peers;
    EmuFaultKnob AckNever;       // vf_ack
    EmuFaultKnob Refused;        // vf_request
    EmuFaultKnob ResetRefused;   // vf_reset_reply
    EmuFaultKnob PfResetStuck;   // vf_pf_reset
};

// Reads the knobs of a PF with a mailbox (null state on the others).
void TambVfMbxConfigure(EmuTambModel& pf);
// Whether a VF window offset is the mailbox's.
constexpr bool TambVfMbxOffset(uint32_t offset) {
    return offset == tambvfmbx::kVfControl || (offset >= tambvfmbx::kVfMemory && offset < tambvfmbx::kVfMemoryEnd);
}
// VF n's access of its mailbox control or buffer (TambVfMbxOffset); 0 and lost without the state.
uint32_t TambVfMbxRead(EmuTambModel& pf, uint32_t vf, uint32_t offset);
void TambVfMbxWrite(EmuTambModel& pf, uint32_t vf, uint32_t offset, uint32_t value);
// The PF gave VF n a message (control bit 0x01): true when an attached VF will read it itself.
bool TambVfMbxPfPosted(EmuTambModel& pf, uint32_t vf);
// The PF read VF n's message (control bit 0x02).
void TambVfMbxPfAcknowledged(EmuTambModel& pf, uint32_t vf);
// The next replies to VF n's messages, in place of the responder's.
void TambVfMbxScript(EmuTambModel& pf, uint32_t vf, std::vector<EmuTambVfReply> replies);
EmuTambVfPeer* TambVfMbxPeer(EmuTambModel& pf, uint32_t vf);
// The hook a VF's window (tambsriov.h) passes its mailbox accesses to: they reach its parent's state.
std::unique_ptr<EmuTambVfMailbox> TambVfMailboxHook();

}  // namespace emu

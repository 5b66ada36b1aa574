// The 10G model's side of its virtual functions (VFs): the few registers a VF reaches through its
// physical function (PF) at the offsets the VF's register translation gives, the VF's counters, and
// a PF responder that answers the VF's mailbox messages as the PF's driver would.
//
// Registers of a physical function (a: the VF number, 0-63):
//   0x04C00 + 4a  VF a's mailbox control as the VF sees it: bit 0 (written) the VF posted a message
//                 (raises bit a mod 16 of 0x00710 + 4(a / 16)); bit 1 (written) the VF read the PF's
//                 message (raises bit 16 + a mod 16); bit 2 the VF holds the buffer (refused while
//                 the PF holds it, 0x04B00 + 4a bit 3); bit 4 the PF wrote a message, bit 5 the PF
//                 acknowledged, bit 7 the PF reset (these three clear when read); bit 6 a VF reset
//                 in progress. The PF's writes of 0x04B00 + 4a bit 0 and bit 1 raise bits 4 and 5.
//   0x00300 + 4a  VF a's control: bit 26 resets the VF (clears itself): the PF sees the reset event
//                 (0x00700 + 4(a / 32)) and the responder finishes it, raising bit 7
//   0x01014 + 0x40q (receive queues 0-15): the queue's split-receive control 0x02100 + 4q again
//   counters, 32 bits wide, wrapping: received packets 0x0101C + 64a, received bytes 0x01020 + 64a,
//                 received multicast 0x0D01C + 64a, transmitted packets 0x08300 + 4a, transmitted
//                 bytes 0x08400 + 8a; they count the frames of the VF's queues (receive and transmit
//                 queues 4a to 4a + 3) while virtualisation is on (0x051B0 bit 0)
//
// The responder takes each message the VF posts while virtualisation is on, acknowledges it (bit 5)
// and answers the ones it knows with a reply in the buffer (bit 4):
//   reset (type 1): 0x80000001, the address of receive-address entry a + 1 in bytes 4-9 and the
//     multicast filter type (0x05090 bits 1:0) in word 3; the VF is then clear to send
//   address (2), multicast list (3), VLAN (4): the type with 0x80000000 (an address is stored in
//     entry a + 1), with the clear-to-send bit 0x20000000 while the VF is clear to send
//   other types stay in the buffer for the PF's own driver (the request bit of 0x00710 stays set)
// A PF reset (CTRL) raises bit 7 of every VF that has done its reset handshake and takes their
// clear-to-send away; vf_cts_ms later (default 10) the responder writes the one-word message
// 0x20000000 to each of them (bit 4).
//
// Keys: vf_cts_ms=N (0-10000). Fault knobs (occasions; shapes):
//   vf_reset          VF resets (0x00300 + 4a bit 26)          stuck: bit 6 stays set
//   vf_reset_reply    reset messages                           refused: the answer is 0x40000001
//   vf_request        address, multicast and VLAN messages     refused: the answer has 0x40000000
//   vf_ack            messages the VF posts                    never: no acknowledgement, no answer
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "devices/dravo/dravoregs.h"
#include "devices/emufault.h"
#include "emuhost.h"

namespace emu {

class EmuDravoModel;
struct EmuFunctionDesc;

namespace dravoreg {
constexpr uint32_t kVfMailbox = 0x04C00;  // + 4a
constexpr uint32_t kVfControl = 0x00300;  // + 4a
constexpr uint32_t kVirtualisationControl = 0x051B0;
constexpr EmuRegField kVfControlReset{26, 1};
constexpr uint32_t kVfMbxRequest = 0x01, kVfMbxAck = 0x02, kVfMbxLock = 0x04, kVfMbxPfMessage = 0x10,
                   kVfMbxPfAck = 0x20, kVfMbxResetInProgress = 0x40, kVfMbxResetDone = 0x80;
constexpr uint32_t kVfMbxReadClears = 0xB0;
constexpr uint32_t kVfRxPackets = 0x0101C, kVfRxBytes = 0x01020, kVfRxMulticast = 0x0D01C;  // + 64a
constexpr uint32_t kVfTxPackets = 0x08300;                                                 // + 4a
constexpr uint32_t kVfTxBytes = 0x08400;                                                   // + 8a
}  // namespace dravoreg

// One VF as the responder knows it.
struct EmuDravoVfPeer {
    bool ClearToSend = false;  // the VF did its reset handshake since the PF's last reset
    bool Attached = false;     // the VF did a reset handshake at some time
    std::vector<std::vector<uint32_t>> Messages;  // every message the VF posted, 16 words each
};

struct EmuDravoVfSide {
    std::array<EmuDravoVfPeer, 64> Peers;
    uint64_t CtsDelayNs = 10'000'000;
    uint64_t CtsGeneration = 0;  // a later PF reset cancels the clear-to-send of an earlier one
    EmuFaultKnob ResetStuck;     // vf_reset
    EmuFaultKnob ResetRefused;   // vf_reset_reply
    EmuFaultKnob RequestRefused;  // vf_request
    EmuFaultKnob AckNever;        // vf_ack
};

// The VF sides of every 10G function of a host, made on a function's first use.
class EmuDravoVfSides : public EmuComponent {
public:
    explicit EmuDravoVfSides(EmuHost&) {}
    EmuDravoVfSide& Of(const EmuDravoModel& function) { return States_[&function]; }

private:
    std::unordered_map<const EmuDravoModel*, EmuDravoVfSide> States_;
};

EmuDravoVfSide& DravoVf(EmuDravoModel& function);
// Reads the keys (the model's constructor).
void DravoVfConfigure(EmuDravoModel& function, const EmuFunctionDesc& desc);
// A PF reset: the reset indication and a later clear-to-send for the VFs that shook hands.
void DravoVfPfReset(EmuDravoModel& function);
// The PF wrote its control register of VF a (0x04B00 + 4a): its message and acknowledge bits.
void DravoVfPfControlWritten(EmuDravoModel& function, uint32_t vf, uint32_t value);
// A frame of a queue was sent or received: the VF counters of the queue's VF.
void DravoVfCountFrame(EmuDravoModel& function, uint32_t queue, bool transmit, const std::vector<uint8_t>& frame);
EmuDravoRegRows DravoVfRegisterRows();

}  // namespace emu

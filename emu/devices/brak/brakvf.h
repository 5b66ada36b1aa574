// The emulated 40G function's virtual-function side, as its PF reaches it: the per-VF admin-queue
// registers and the switch elements the firmware makes for VFs.
//
// Behaviour:
// - VF n's admin-queue registers (each at its base + 4 x n, n 0-255): send base low 0x80800, base
//   high 0x81000, length 0x81800, head 0x82000, tail 0x82800; receive base low 0x80C00, base high
//   0x81400, length 0x81C00, head 0x82400, tail 0x82C00. They hold what is written. A write of the
//   send tail, while the send length is enabled (bit 31, count in bits 0-9), walks the VF's send
//   ring from its head: each descriptor's message (its buffer, when it carries one to the firmware)
//   goes to the PF's receive ring as an event of the descriptor's opcode with cookie high 1 and
//   cookie low n; the descriptor is answered done (return code 12 when the PF's ring had no slot
//   for it) and the head moves on.
// - 0x0210 adds a VSI (the 128-byte properties required) under a VEB that 0x0230 made (bytes
//   16-17; another uplink: return code 14), with the connection type of byte 18 and the VF number
//   of byte 20; it answers the SEID (bytes 16-17, from 0x400 up), the VSI number (18-19) and the
//   VSIs used and free (20-23); beyond VsiLimit VSIs return code 16.
// - 0x0243 deletes such a VSI with its elements; any other SEID goes on to the VEB deletion.
// - 0x0250/0x0251 addressed to such a VSI (bytes 18-19, bit 15 set) add and remove its MAC/VLAN
//   elements, matched by address and VLAN (an element not there: return code 2); the elements of
//   other SEIDs go on to the port's receive filters (brakfilter.h).
// - Switching: a frame that reaches the port (any road, MAC loopback included) without a CRC error
//   and whose destination address matches an element of a VF's VSI (the address, and the VLAN of
//   bytes 6-7 unless the flags of bytes 8-9 carry 0x4 any VLAN; an untagged frame is VLAN 0) goes to
//   the queue of bytes 10-11 of each such element, when that receive queue is enabled; the port's
//   own filters and counters do not see it. Other frames go to the port's filters.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace emu {

class EmuBrakModel;

// A VSI made for a VF.
struct EmuBrakVfVsi {
    uint16_t Uplink = 0;
    uint8_t ConnectionType = 0;
    uint8_t VfNumber = 0;
    uint16_t VsiNumber = 0;
    std::vector<std::array<uint8_t, 16>> Elements;  // MAC/VLAN elements as sent
};

struct EmuBrakVfState {
    // Knob: the VSIs the firmware makes at most.
    uint32_t VsiLimit = 128;
    // What the firmware holds.
    std::map<uint16_t, EmuBrakVfVsi> Vsis;  // by SEID
    uint16_t NextVsiSeid = 0x400;
    uint16_t NextVsiNumber = 64;
    // What happened.
    uint32_t MessagesDelivered = 0;  // VF messages posted on the PF's receive ring
    uint32_t MessagesRefused = 0;    // VF messages the PF's receive ring had no slot for
    uint32_t FramesSwitched = 0;     // frames delivered to a VF's queue by its VSI's elements
};

// The receive queues of the VF VSIs' elements that a frame's destination matches (each once).
std::vector<uint16_t> BrakVfSwitchQueues(const EmuBrakVfState& state, const std::vector<uint8_t>& frame);

// VF n's admin-queue register bases (+ 4 x n).
namespace brakvfreg {
constexpr uint32_t kSendBaseLow = 0x80800, kSendBaseHigh = 0x81000, kSendLength = 0x81800, kSendHead = 0x82000,
                   kSendTail = 0x82800;
constexpr uint32_t kReceiveBaseLow = 0x80C00, kReceiveBaseHigh = 0x81400, kReceiveLength = 0x81C00,
                   kReceiveHead = 0x82400, kReceiveTail = 0x82C00;
constexpr uint32_t kVfs = 256;
}  // namespace brakvfreg

// A write of a VF send tail runs that VF's ring (BrakVfRegisterRows, brakmodel.h); the other VF
// registers hold what is written.

}  // namespace emu

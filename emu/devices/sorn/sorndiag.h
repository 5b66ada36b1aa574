// The emulated switch chip's parts that its diagnostics exercise (sornmodel.h lists the model; word
// indices below, byte offset = word x 4):
//   queue registers of the register test, per queue q (0-255, + 0x40 q), stored under their masks
//   (the other bits read 0):
//     0x4000 and 0x8000 ring address low (0xFFFFFF80), 0x4001 and 0x8001 ring address high (all
//     bits), 0x4002 and 0x8002 ring length (0x000FFF80), 0x400E and 0x800D logical port (0xFFFF)
//   internal MSI-X entries 0x11000 + 4v to 0x11003 + 4v (v 0-255): message address low and high,
//     message data, vector control (bit 0 masked); plain storage, 0 at power-on (0x11003 + 4v is
//     also the moderator word of sornpf.h)
//   0x12400 + v (v 0-255): a write raises vector v: the message of its internal entry goes out
//     through the PCI MSI-X capability (emumsi.h: MSI-X enabled, the function not masked, v within
//     the table size, the entry unmasked); the written value is stored
//   0x0001 bit 2 (sornlink.h): the switch loopback; the knob switch_loopback keeps it from setting
//
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h):
//   key               occasion counted              shapes: effect
//   queue_stuck       reads of the register         low, high: the bits queue_stuck_bits (default 1)
//                     queue_stuck_reg (a word       read 0 or 1 whatever was written
//                     index of the list above)
//   msix_lost         raises of vector              lost: no message goes out
//                     msix_lost_vector (default 0)
//   msix_masked       raises of vector              deliver: the message goes out although the
//                     msix_masked_vector            entry is masked
//   switch_loopback   writes of register 1 that     stuck: bit 2 stays clear
//                     set bit 2
#pragma once

#include <cstdint>
#include <span>

#include "devices/emufault.h"
#include "devices/sorn/sornregs.h"
#include "emuhost.h"

namespace emu {

class EmuSornModel;

namespace sornreg {
constexpr uint32_t kMsixEntries = 0x11000 * 4;  // + 16 x vector
constexpr uint32_t kMsixRaise = 0x12400 * 4;    // + 4 x vector
constexpr uint32_t kMsixVectors = 256;
}  // namespace sornreg

// The knobs of one function and what its diagnostics parts saw.
struct EmuSornDiagState {
    enum StuckLevel { kLow, kHigh };  // the shapes of queue_stuck, in this order
    EmuFaultKnob QueueStuck;
    uint32_t QueueStuckReg = 0;   // byte offset of the register
    uint32_t QueueStuckBits = 1;
    EmuFaultKnob MsixLost, MsixMasked;
    uint32_t MsixLostVector = 0, MsixMaskedVector = 0;
    EmuFaultKnob LoopbackStuck;
    // What happened.
    uint64_t Raises = 0;         // writes of a raise register
    uint64_t MessagesSent = 0;   // messages that went out
};

std::span<const EmuRegRow<EmuSornModel>> SornDiagRegisterRows();
// Reads the line's knobs.
void EmuSornDiagConfigure(EmuSornModel& model, const EmuFunctionDesc& desc);
// Register 1 was written with `stored` (from the switch-control row): applies switch_loopback.
void EmuSornDiagSwitchControlWritten(EmuSornModel& model, uint32_t stored);

}  // namespace emu

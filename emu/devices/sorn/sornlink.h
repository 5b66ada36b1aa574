// The emulated switch chip's link side: the switch-loopback flag of a function and the PCI Express
// link its driver derives the link speed from.
//
// Register 1 (word index; byte offset 4): bit 2 makes the switch loop the function's frames back
// (switch loopback); the other bits are stored as written (knob switch_loopback, sorndiag.h, keeps
// bit 2 from setting). Every write through the window is counted.
//
// The PCI Express link: the line's link_speed and link_width keys (emupci.h) give the link
// capabilities and, unless these keys say otherwise, the negotiated link status:
//   trained_speed=N           the link status's speed code, 0-15 (1: 2.5, 2: 5, 3: 8 GT/s)
//   trained_width=N           the link status's width, 0-63 lanes (0: not yet known)
#pragma once

#include <cstdint>
#include <span>

#include "devices/sorn/sornregs.h"
#include "emuhost.h"

namespace emu {

class EmuSornModel;

namespace sornreg {
constexpr uint32_t kSwitchControl = 0x1 * 4;
constexpr EmuRegField kSwitchLoopback{2, 1};
}  // namespace sornreg

// What the link side of one function saw.
struct EmuSornLink {
    uint64_t SwitchControlWrites = 0;  // writes to register 1
};

// True while the function's frames loop back in the switch.
bool EmuSornSwitchLoopback(const EmuSornModel& model);

std::span<const EmuRegRow<EmuSornModel>> SornLinkRegisterRows();
// Applies the line's trained-link keys to the function's configuration space.
void EmuSornLinkConfigure(EmuSornModel& model, const EmuFunctionDesc& desc);

}  // namespace emu

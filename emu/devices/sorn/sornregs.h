// Registers of the emulated switch chip: byte offsets in the function's register window (BAR 0;
// the driver counts 32-bit words, offset = word x 4), the bit fields the model tests, and the row
// tables each concern contributes to EmuSornModel::RegisterIndex.
#pragma once

#include <cstdint>
#include <span>

#include "devices/emuregs.h"

namespace emu {

class EmuSornModel;
using EmuSornRegRow = EmuRegRow<EmuSornModel>;

namespace sornreg {

constexpr uint32_t kWindowBytes = 0x400000;      // BAR 0
constexpr uint32_t kMsixBytes = 0x2000;          // BAR 1
constexpr uint64_t kGlobalBytes = 0x4000000;     // BAR 2 (the chip's global window)

// Word 0: bit 2 tells the function that the chip grants it the global window.
constexpr uint32_t kGlobalControl = 0x0 * 4;
constexpr EmuRegField kGlobalEnabled{2, 1};
// MAC address: 0x0029 bytes 0-2 in bits 31-8 with 0xFF in bits 7-0; 0x0028 bytes 3-5 in bits 23-0
// with 0xFF in bits 31-24.
constexpr uint32_t kMacLow = 0x0028 * 4;
constexpr uint32_t kMacHigh = 0x0029 * 4;
// Non-zero on the alternative platform.
constexpr uint32_t kAltPlatform = 0x1886A * 4;

}  // namespace sornreg

// The core's rows (sornmodel.cpp).
std::span<const EmuSornRegRow> SornCoreRegisterRows();

}  // namespace emu

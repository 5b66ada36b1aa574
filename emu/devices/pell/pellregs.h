// Registers of the emulated module-4 controller: the 4 KB window of each function (BAR 0) and the
// controller's indexed space behind the index/data pairs, the bit fields the model tests, and the
// row tables each concern contributes to the model's two indexes.
#pragma once

#include <cstdint>
#include <span>

#include "devices/emuregs.h"

namespace emu {

class EmuPellModel;
using EmuPellRegRow = EmuRegRow<EmuPellModel>;

namespace pellreg {

constexpr uint32_t kWindowBytes = 0x1000;

// ---- the window (per function) ----
constexpr uint32_t kEepromCommand = 0x20;  // bits 0-15 word; bit 16 read, bit 17 write, set while busy
constexpr uint32_t kEepromData = 0x24;
constexpr EmuRegField kEepromWord{0, 16};
constexpr uint32_t kEepromRead = 1u << 16, kEepromWrite = 1u << 17;
constexpr uint32_t kFlashCommand = 0x28;  // opcode << 24 | address; bit 0 busy, bits 1-2 = 01 ready
constexpr uint32_t kFlashData = 0x2C;
constexpr EmuRegField kFlashOpcode{24, 8};
constexpr EmuRegField kFlashAddress{0, 24};
constexpr uint32_t kFlashBusy = 0x1, kFlashReady = 0x2;
constexpr uint32_t kResetControl = 0x30;
constexpr uint32_t kWqeDoorbell = 0x40;  // count << 24 | bit 23 send | queue pair
constexpr EmuRegField kDoorbellQp{0, 18};
constexpr EmuRegField kDoorbellSend{23, 1};
constexpr EmuRegField kDoorbellCount{24, 8};
constexpr uint32_t kCqDoorbell = 0x44;  // 0x20000000 | count << 16 | completion queue
constexpr uint32_t kIndex = 0x50;       // + 8 x pair
constexpr uint32_t kData = 0x54;        // + 8 x pair
constexpr uint32_t kPairStride = 8;

// ---- the indexed space (one per controller; p = 0x200 x port where per port) ----
constexpr uint32_t kCqpContextLow = 0x0;   // + 8 x port
constexpr uint32_t kCqpContextHigh = 0x4;  // + 8 x port
constexpr uint32_t kCqpStatus = 0x40;      // + 8 x port
constexpr uint32_t kCqpReady = 1u << 8, kCcqReady = 1u << 9, kCeqReady = 1u << 11;
constexpr uint32_t kHwState = 0xA0;        // 0x80 until the hardware set-up (0x5004) ran
constexpr uint32_t kHwSetup = 0x5004;
constexpr uint32_t kTxEnable = 0x2000;     // + p, bit 0
constexpr uint32_t kRxEnable = 0x200C;     // + p, bit 0
constexpr uint32_t kMdio = 0x2084;         // through pair 0 only
constexpr uint32_t kMdioDone = 0x21F0;     // bit 0, write 1 to clear
constexpr uint32_t kStats = 0x2100;        // + p, 35 clear-on-read dwords to 0x2188
constexpr uint32_t kStatsCount = 35;
constexpr uint32_t kStatTxBytes = 0x2100, kStatTxFrames = 0x2108, kStatRxBytes = 0x213C, kStatRxFrames = 0x2144,
                   kStatRxCrc = 0x214C;
constexpr uint32_t kLinkA = 0x2800;  // + p: bits 0x0F0F0000 with link
constexpr uint32_t kLinkB = 0x280C;  // + p: bits 0-3 with link
constexpr uint32_t kLinkAUp = 0x0F0F0000, kLinkBUp = 0xF;
constexpr uint32_t kPortStride = 0x200;

// MDIO frame fields (IEEE 802.3 management frame).
constexpr EmuRegField kMdioStart{30, 2};
constexpr EmuRegField kMdioOperation{28, 2};
constexpr EmuRegField kMdioAddress{23, 5};
constexpr EmuRegField kMdioField{18, 5};
constexpr EmuRegField kMdioData{0, 16};

}  // namespace pellreg

// The window's rows (pellmodel.cpp) and the indexed space's rows (pellmodel.cpp, pellqueue.cpp).
std::span<const EmuPellRegRow> PellWindowRegisterRows();
std::span<const EmuPellRegRow> PellIndexedRegisterRows();
std::span<const EmuPellRegRow> PellQueueRegisterRows();

}  // namespace emu

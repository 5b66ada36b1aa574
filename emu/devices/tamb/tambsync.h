// The gigabit model's software/firmware sync register SW_FW_SYNC (0x5B5C), adapter-wide beside the
// semaphore register 0x5B50 (tambmodel.h): bits 15:0 software owns resource n, bits 31:16 the
// firmware owns it (0x1 NVM, 0x2, 0x4, 0x20, 0x40 the PHYs of ports 0-3). Software's writes keep
// bits 15:0 as written; the firmware half is the firmware's and reads what swfw_firmware= gives.
//
// Keys of a function line (adapter-wide; the first function decides):
//   swfw_firmware=MASK    the resources the firmware holds, 0-0xFFFF, shown in bits 31:16 (default 0)
#pragma once

#include <cstdint>

#include "devices/tamb/tambregs.h"

namespace emu {

struct EmuFunctionDesc;

constexpr uint32_t kTambSwFwSync = 0x5B5C;

struct EmuTambSync {
    uint32_t Software = 0;      // bits 15:0
    uint32_t FirmwareHeld = 0;  // resource bits the firmware holds (shown << 16)
    // What happened.
    uint32_t Writes = 0;
};

// The adapter's sync state from the line (made by the first function).
void TambSyncConfigure(EmuTambModel& f);
// The SW_FW_SYNC row.
EmuTambRegRows TambSyncRegisterRows();

}  // namespace emu

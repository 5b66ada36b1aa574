// The gigabit model's feature-status registers that a driver reads but does not set: the wake-up
// status WUS (0x5810; write one to clear, set by tests through Poke) and the ULT fuses (0x5B7C low
// half, 0x5B80 high half; read-only); the IPsec receive control 0xB408, whose bits 16:8 count the
// security associations in use, is the offload engines' (tamboffload.h). Other feature registers
// (the wake-up filter control 0x5808, the redirection table at 0x5C00, the EtherType filters at
// 0x5CB0, EEE at 0xE30-0xE3C, the thermal status 0x8110 and the middle threshold 0x8108) are plain
// storage.
#pragma once

#include "devices/tamb/tambregs.h"

namespace emu {

EmuTambRegRows TambCapsRegisterRows();

}  // namespace emu

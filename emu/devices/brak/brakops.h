// The emulated 40G adapter's side of the diagnostics' operations outside the test table: the NVM
// auto-load of registers and the firmware's admin-queue loopback (command 0x0803).
//
// Auto-load: at power-on the registers of the global and core auto-load modules (brakimage.h) take
// the built image's values; a global reset (0xB8190 bit 1) loads the module of shadow-RAM word 0x3B
// and a core reset (bit 0) that of word 0x3C from the NVM as it then is. The walk stops at the
// module's end, the shadow RAM's end and at a type 3 or 4 entry whose stride index (c & 7) is 4 or
// more. Command 0x0803 is answered at once and followed by an event of opcode 0x0803 carrying the
// command's cookie.
//
// Knobs (emufault.h):
//   autoload_skip       each register value an auto-load   skip: the register is cleared (0)
//                       writes (power-on, resets)          instead of taking its NVM value
//   loopback_event      each command 0x0803                never: no event follows; cookie: the
//                                                          event's cookie low is the command's + 1
#pragma once

#include <cstdint>

#include "devices/emufault.h"

namespace emu {

class EmuBrakModel;
struct EmuPciFunction;

struct EmuBrakOpsState {
    EmuFaultKnob AutoLoadSkip;
    EmuFaultKnob LoopbackEvent;  // shapes: never, cookie
    // What happened.
    uint32_t AutoLoadWrites = 0;  // register values the auto-loads wrote (skipped ones included)
    uint32_t Loopbacks = 0;       // commands 0x0803 answered
};

// Reads the knobs and loads the power-on values.
void BrakOpsAttach(EmuBrakModel& function, EmuPciFunction& pci);
// After an adapter reset of that kind (0xB8190 bits: 1 core, 2 global).
void BrakOpsAfterReset(EmuBrakModel& function, uint32_t kind);

}  // namespace emu

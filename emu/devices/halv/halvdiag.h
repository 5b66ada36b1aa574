// The emulated 100G function's registers the diagnostics read: the fixed status registers, the PF's
// general state register, and the software interrupt through interrupt dynamic control 0 with its
// cause register and MSI message.
//
// Keys of a function line:
//   module_id=N           byte 0 of the pluggable module's EEPROM (bus 0xA0, page 0), the module
//                         identifier (default: no byte, reads 0xFF); adapter-wide
//   gen_state, swint, icr_clear
//                         fault knobs: the model's table (halvmodel.h)
// Behaviour:
// - 0xB8100 bit 0, 0x9DA00 bit 0 and 0x1E30E0 bit 0 read set; 0x9DEC8 holds the vendor ID. All
//   four are read-only.
// - 0x88000: bits 3-0 writable (power-on 0).
// - 0x160000: a write with bits 0 and 2 set raises the software interrupt: 0x16CA00 bits 0 and 31
//   are set and, while MSI is enabled, the MSI message is sent. The register keeps nothing (reads
//   0). 0x16CA00 is cleared by a read.
#pragma once

#include <cstdint>

#include "devices/emufault.h"

namespace emu {

class EmuHalvModel;
struct EmuHalvAdapter;
class EmuRegFile;
struct EmuPciFunction;

struct EmuHalvDiagState {
    EmuPciFunction* Function = nullptr;
    // Knobs.
    EmuFaultKnob GenStateStuck;  // gen_state: each write of 0x88000 is an occasion
    EmuFaultKnob SoftInterruptLost;  // swint: each software-interrupt trigger is an occasion
    EmuFaultKnob CauseKept;          // icr_clear: each read of 0x16CA00 is an occasion
    // What happened.
    uint32_t SoftInterrupts = 0;  // software interrupts raised
    uint32_t MessagesSent = 0;    // MSI messages written
};

// The registers' power-on values and the knobs from the function's keys.
void HalvDiagPowerOn(EmuHalvModel& model, EmuHalvAdapter& adapter, EmuPciFunction& function,
                     EmuRegFile& power_on);
// The rows: HalvDiagRegisterRows (halvregs.h).

}  // namespace emu

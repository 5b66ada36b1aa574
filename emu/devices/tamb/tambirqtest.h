// The gigabit model's interrupt causes as the diagnostics' interrupt test raises them:
//   - 0xC8 cause set (ICS, write-only, reads 0): every bit written is latched in the cause register
//     0xC0 (ICR, cleared by a read). When a latched bit is enabled in the mask (0xD0 set, 0xD8
//     clear), the function sends its MSI message (emumsi.h) while MSI is enabled.
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h):
//   key          occasion counted                     shapes: effect
//   irq_latch    writes of 0xC8                       lost: the written causes do not latch
//   irq_deliver  MSI messages the function would send lost: the message is not written
#pragma once

#include <cstdint>

#include "devices/emufault.h"
#include "devices/tamb/tambregs.h"

namespace emu {

class EmuTambModel;

struct EmuTambIrqTestState {
    EmuFaultKnob Latch;    // irq_latch
    EmuFaultKnob Deliver;  // irq_deliver
    uint64_t CausesSet = 0;  // writes of 0xC8 that latched
    uint64_t MsiSent = 0;    // MSI messages written
};

// Reads the knobs (from the model's constructor).
void TambIrqTestConfigure(EmuTambModel& f);
EmuTambRegRows TambIrqTestRegisterRows();

}  // namespace emu

// The 10G model's interrupt causes as the diagnostics' interrupt tests raise them, and its alarms:
//   0x00808 EICS (cause set, reads 0): every bit written is latched in EICR 0x00800 (cleared by a
//     read; dravosteer.cpp) and the latched bits that are enabled in EIMS (0x00880) signal at once:
//     with MSI-X enabled, cause bit n signals MSI-X vector n; otherwise, with MSI enabled, one MSI
//     message (emumsi.h) is sent
//   a vector whose table entry is masked (vector control bit 0) keeps its message pending: its bit
//     reads set in PBACL 0x11068 (reads show the pending vectors; writes are kept but not shown) and
//     the message is sent when the entry is unmasked
//   0x00810 EIAC (auto-clear): once vector n's message is written, cause bit n is cleared in EICR
//     when EIAC bit n is set
//   0x00890 EIAM (auto-mask; holds what was written, 0 after a reset): once vector n's message has
//     left, EIMS bit n is cleared when EIAM bit n and GPIE bit 30 are set
//   GPIE 0x00898 and the vector-allocation registers 0x00900 + 4n hold what was written (the GPIE bits
//     set at every cause written are kept for the tests to see)
//   STATUS (0x00008) bit 20: the adapter is over temperature (overtemp=1), shown to a driver together
//     with FWSM bit 0 (fwsm=1); with overtemp=1 the copper PHY's alarm register 1.0x9005 reads bit 3
//     set as well
//   ESDP (0x00020) bit 1 on the device with the on-board fan (KOP_DRAVO_DEVICE_DIAG_FAN): while bit 9
//     (the pin's direction) is clear, the fan's failure input (set with fan=failed); otherwise what
//     was written
// Keys of a function line: overtemp=1.
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h):
//   key            occasion counted                    shapes: effect
//   irq_latch      writes of EICS                      lost: the written causes do not latch
//   irq_deliver    MSI and MSI-X messages to be sent   lost: the message is not written (nor is its
//                                                      cause auto-cleared); dropped: an MSI-X
//                                                      message is sent (its cause auto-clears) but
//                                                      never lands in memory
//   irq_autoclear  MSI-X messages written with their   stuck: the cause stays latched
//                  cause in EIAC
//   fan            reads of ESDP with bit 9 clear on   failed: bit 1 reads set
//                  the fan device
#pragma once

#include <cstdint>

#include "devices/dravo/dravoregs.h"
#include "devices/emufault.h"

namespace emu {

class EmuDravoModel;
struct EmuFunctionDesc;

struct EmuDravoIrqTestState {
    EmuFaultKnob Latch;      // irq_latch
    EmuFaultKnob Deliver;    // irq_deliver
    EmuFaultKnob AutoClear;  // irq_autoclear
    EmuFaultKnob Fan;        // fan
    uint32_t Pending = 0;    // MSI-X vectors whose message waits for their entry to be unmasked
    // What happened.
    uint64_t CausesSet = 0;      // writes of EICS that latched
    uint32_t CausesWritten = 0;  // every bit written to EICS
    uint32_t GpieAtCauses = 0xFFFFFFFF;  // the GPIE bits set at every write of EICS that latched
    uint64_t MsiSent = 0, MsiXSent = 0;
    uint64_t AutoCleared = 0;  // causes cleared by EIAC
};

// Reads the keys and knobs and sets the alarms' power-on values (from the model's constructor,
// before they are kept).
void DravoIrqTestConfigure(EmuDravoModel& function, const EmuFunctionDesc& desc);
// A write of the MSI-X table at byte `offset`: an unmasked entry sends its pending message.
void DravoIrqTestMsixWritten(EmuDravoModel& function, uint64_t offset);
// ESDP as read: the fan's failure input on bit 1 while the pin is an input.
uint32_t DravoIrqTestEsdpRead(EmuDravoModel& function, uint32_t pins);
EmuDravoRegRows DravoIrqTestRegisterRows();

}  // namespace emu

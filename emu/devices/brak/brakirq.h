// The emulated 40G function's interrupt registers and its transmit FIFO's backpressure signal.
//
// Interrupts:
// - 0x38480 dynamic control 0: bit 0 enables the interrupt, bit 2 triggers a software interrupt. A
//   write with both bits set fires: causes bit 0 (an interrupt was signalled) and bit 31 (software
//   interrupt) are set in 0x38780, the MSI message is sent (emumsi.h) when MSI is enabled, else MSI-X
//   vector 0 when MSI-X is enabled; the hardware then clears the register. A write without the
//   trigger holds what was written; a trigger without the enable sets cause bit 31 only.
// - 0x38780 interrupt cause: a read answers the pending causes and clears them.
// - 0x38800 interrupt cause enable and 0x38400 hold what is written (the software interrupt does not
//   look at them).
// - 0x34800 + 4 x n (n below 128) dynamic control of vector n: a write with bits 0 and 2 set sends
//   MSI-X vector n (while MSI-X is enabled and the vector unmasked) and reads back without bit 2.
// The MSI-X table is the model's BAR 3 table (brakmodel.h), whatever the capability names.
//
// Transmit FIFO backpressure:
// - 0x88108 control: bits 0-1 the port whose backpressure is shown in bit 2 of the status registers
//   (power-on: the function's port), unless bit 3 is set; other ports show in bit 12.
// - 0x8817C status: the backpressure bit reads 1 while the FIFO is full.
// - 0x88180 latched status: the bit is set when backpressure was asserted; writing 1 clears it.
// Frames the port loops back at the PHY (loopback mode 2) fill the FIFO, one entry a frame; it holds
// 128 entries and empties kBrakFifoDrainNs after the last frame put in it. Reaching 128 asserts
// backpressure until it empties.
//
// Knobs (brakmodel.h): irq_trigger, irq_cause, msix_vector, backpressure.
#pragma once

#include <cstdint>
#include <memory>

#include "devices/emufault.h"

namespace emu {

class EmuBrakModel;
struct EmuPciFunction;

struct EmuBrakIrqState {
    enum TriggerShape { kTriggerLost, kTriggerKept, kTriggerUnmarked };  // irq_trigger shapes
    EmuFaultKnob Trigger;     // irq_trigger: each software-interrupt trigger of 0x38480 is an occasion
    EmuFaultKnob CauseKept;   // irq_cause: each read of 0x38780 is an occasion
    EmuFaultKnob VectorLost;  // msix_vector: each vector trigger of 0x34800 + 4n is an occasion
    uint64_t MsiSent = 0;     // MSI messages written
    uint64_t MsiXSent = 0;    // MSI-X messages written
    uint64_t Triggers = 0;    // software interrupts fired through 0x38480
};

struct EmuBrakFifoState {
    enum Shape { kNever, kStuck };  // backpressure shapes
    EmuFaultKnob Fault;             // backpressure: each time the FIFO fills is an occasion
    uint32_t Level = 0;             // entries in the FIFO
    uint64_t Generation = 0;        // counts frames put in; the drain event of an older one does nothing
    bool Asserted = false;
    bool Stuck = false;             // the status stays asserted for good
    uint32_t Fills = 0;             // times the FIFO filled
    std::shared_ptr<bool> Alive = std::make_shared<bool>(true);
};

constexpr uint32_t kBrakFifoEntries = 128;
constexpr uint64_t kBrakFifoDrainNs = 1'000'000;

// Reads the interrupt and FIFO knobs of the function line (from the model's constructor).
void BrakIrqAttach(EmuBrakModel& function, EmuPciFunction& pci);
// A frame the port looped back at the PHY went through the transmit FIFO.
void BrakFifoFrameLooped(EmuBrakModel& function);

}  // namespace emu

// The emulated switch chip's VF window: what a VF's register window shows besides its mailbox.
//
// Word 0 (control): bit 2 read-only (the global window, sornmodel.h); bit 3 reset: writing it set
// starts a reset of the VF, the bit reads back as written (the driver clears it after its wait).
//
// Queues: VF queue i (0 to 255) of the transmit words 0x8000-0xBFFF and the receive words
// 0x4000-0x7FFF (0x40 words per queue) is the PF's queue QueueBase + i, for i below QueueCount:
// reads and writes go through the PF model's ReadDword/WriteDword, so the PF's rows of those
// registers act as they do for the PF. Any other VF queue, a queue past the PF's 256, or every
// queue while the chip has no PF, reads 0xFFFFFFFF and drops writes.
//
// Keys of a VF line (the values live in the chip state, per VF index):
//   vf_queue_base=N      the PF queue of VF queue 0, 0-255 (default 128 + 16 x index for
//                        indexes 0-7, 128 + 2 x index above: the 8-VF and 64-VF geometries)
//   vf_queues=N          how many queues the VF has, 0-16 (default 16 for indexes 0-7, else 2)
//
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h):
//   key              occasion counted                  shapes: effect
//   vf_reset_fault   VF resets started (writes of      never: the reset never completes (bit 3
//                    word 0 with bit 3 set)            stays set until the next reset starts)
#pragma once

#include <cstdint>

#include "devices/emufault.h"
#include "devices/emuregs.h"
#include "emuhost.h"

namespace emu {

class EmuSornModel;

namespace sornreg {
constexpr uint32_t kVfControl0 = 0x0 * 4;
constexpr EmuRegField kVfReset{3, 1};
constexpr uint32_t kQueueRxBlock = 0x4000 * 4;   // receive registers of queue 0; queue q at + q x kQueueBytes
constexpr uint32_t kQueueTxBlock = 0x8000 * 4;   // transmit registers of queue 0
constexpr uint32_t kQueueBytes = 0x40 * 4;
constexpr uint32_t kChipQueues = 256;
constexpr uint32_t kVfMaxQueues = 16;
}  // namespace sornreg

// One VF's share of the chip as its window sees it.
struct EmuSornVfWindow {
    uint32_t QueueBase = 0;
    uint32_t QueueCount = 0;
    EmuFaultKnob ResetFault;
    bool ResetStuck = false;  // the last reset takes the fault: bit 3 stays set

    // What happened.
    uint64_t Resets = 0;
};

// Reads the VF line's keys into its window (the chip state's record of its index).
void EmuSornVfWindowConfigure(EmuSornModel& model, const EmuFunctionDesc& desc);
// A VF's read or write of the dword at `offset`: true when the window holds it (the read's value
// in `value`); false leaves the access to the register rows.
bool EmuSornVfWindowRead(EmuSornModel& vf, uint32_t offset, uint32_t* value);
bool EmuSornVfWindowWrite(EmuSornModel& vf, uint32_t offset, uint32_t value);

}  // namespace emu

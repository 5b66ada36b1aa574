// The gigabit model's interrupt causes as the diagnostics' interrupt tests raise them:
//   - 0xC8 cause set (ICS, write-only, reads 0): every bit written is latched in the cause register
//     0xC0 (ICR, cleared by a read). When a latched bit is enabled in the mask (0xD0 set, 0xD8
//     clear), the function sends its MSI message (emumsi.h) while MSI is enabled; while MSI-X is
//     enabled the part's MSI-X road below decides instead.
//
// MSI-X (a line with caps=...msix... and a third memory BAR): the table lives in that BAR (16 KiB:
// the entries from offset 0, 16 bytes each, as many as the capability's table size; the pending bits
// from 0x2000), where the family's parts have it, and the capability says so (emumsi.h). An entry's
// vector control starts masked (bit 0). A vector fires by writing its entry's data to its address
// (the kit's EmuSendMsiX) while MSI-X is on; with its entry masked it stays pending instead (its
// bit in the pending array and, on the brindo and later parts, in 0x5B68) and fires when the entry
// is unmasked.
//   Extended causes (brindo and later parts; storage elsewhere): 0x1520 cause set (EICS), 0x1524
//   mask set (EIMS, reads the mask), 0x1528 mask clear (EIMC), 0x152C auto-clear (EIAC, storage),
//   0x1580 cause read (EICR, cleared by a read, written ones clear). Bits newly set in EICR and
//   enabled in EIMS fire the vectors whose cause bits they are; a fired vector clears its cause bits
//   that EIAC names.
//   Which cause bits a vector has: on the kesso (MAC types 16 and 17) the legacy causes 20-24, each
//   through its 4-bit field of IVAR 0xE4 (bit 3 valid, bits 2:0 the vector); on the brindo (MAC type
//   31) vector v's map register 0x1600 + 4v, and a legacy cause enabled in IMS sets EICR bit 31; on
//   the later parts EICR bit v is vector v's.
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h):
//   key          occasion counted                       shapes: effect
//   irq_latch    writes of 0xC8                         lost: the written causes do not latch
//   irq_deliver  MSI and MSI-X messages the function    lost: the message is not written
//                would send
//   irq_auto_clear  MSI-X messages sent                 never: the vector's cause bits stay in
//                                                       EICR whatever EIAC names
#pragma once

#include <cstdint>
#include <vector>

#include "devices/emufault.h"
#include "devices/tamb/tambregs.h"

namespace emu {

class EmuTambModel;

struct EmuTambIrqTestState {
    EmuFaultKnob Latch;    // irq_latch
    EmuFaultKnob Deliver;  // irq_deliver
    EmuFaultKnob AutoClear;  // irq_auto_clear
    uint64_t CausesSet = 0;  // writes of 0xC8 that latched
    uint64_t MsiSent = 0;    // MSI messages written
    // MSI-X: the BAR register of the table (-1: none), its dwords and the pending vectors.
    int MsixBar = -1;
    std::vector<uint32_t> MsixTable;
    std::vector<bool> MsixPending;
    uint64_t MsixSent = 0;  // MSI-X messages written
};

// Reads the knobs and places the MSI-X table (from the model's constructor).
void TambIrqTestConfigure(EmuTambModel& f);
// The MSI-X BAR's dwords (the table and the pending bits).
uint32_t TambIrqTestMsixRead(EmuTambModel& f, uint64_t offset, int width);
void TambIrqTestMsixWrite(EmuTambModel& f, uint64_t offset, int width, uint32_t value);
EmuTambRegRows TambIrqTestRegisterRows();

}  // namespace emu

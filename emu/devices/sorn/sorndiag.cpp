// The emulated switch chip's parts its diagnostics exercise (sorndiag.h): the queue registers of the
// register test under their masks, the internal MSI-X entries and their raise registers, and the
// switch-loopback knob.
#include "devices/sorn/sorndiag.h"

#include "devices/emumsi.h"
#include "devices/sorn/sornlink.h"
#include "devices/sorn/sornmodel.h"
#include "emupci.h"

namespace emu {

namespace {

// Register numbers here count 32-bit words, and the factor 4 turns them into byte offsets: a
// queue's block is 0x40 words, or 0x100 bytes.
constexpr uint32_t kDiagQueueStride = 0x40 * 4;
constexpr uint32_t kDiagQueues = 256;
constexpr uint32_t kDiagRx = 0x4000 * 4, kDiagTx = 0x8000 * 4;
constexpr uint32_t kDiagRingLowMask = 0xFFFFFF80, kDiagLengthMask = 0x000FFF80, kDiagLportMask = 0x0000FFFF;
constexpr uint32_t kDiagRxLport = 0xE * 4, kDiagTxLport = 0xD * 4;
constexpr uint32_t kDiagDefaultStuckBits = 0x100;  // a bit every register of the list keeps
constexpr uint32_t kDiagEntryMasked = 0x1;

// Word offsets (within a queue's block) of the registers of the test and of the stuck-bit knob.
bool DiagIsTestedQueueWord(uint32_t word) {
    // Both ranges start on a multiple of 0x40, so the low six bits are the register within its
    // queue. Word 0x8042 is register 2 of transmit queue 1 and passes; 0x804E is refused, because
    // register 0xE is tested only on the receive side.
    const uint32_t in_queue = word & 0x3F;
    if (word >= 0x4000 && word < 0x4000 + 0x40 * kDiagQueues) return in_queue <= 2 || in_queue == 0xE;
    if (word >= 0x8000 && word < 0x8000 + 0x40 * kDiagQueues) return in_queue <= 2 || in_queue == 0xD;
    return false;
}

// Applies the stuck-bit fault to the value being read and leaves the stored one alone. With bits
// 0x100, a stored 0x180 reads as 0x80 when stuck low, and a stored 0 reads as 0x100 when stuck
// high.
uint32_t DiagQueueRead(EmuSornModel& f, EmuRegAt at, uint32_t stored) {
    EmuSornDiagState& d = f.Diag;
    // Reads of other registers leave before Take, so they do not use up the fault's count.
    if (at.Offset != d.QueueStuckReg) return stored;
    switch (d.QueueStuck.Take()) {
        case EmuSornDiagState::kLow: return stored & ~d.QueueStuckBits;
        case EmuSornDiagState::kHigh: return stored | d.QueueStuckBits;
        default: return stored;
    }
}

// Sends vector `vector`'s message from its internal entry; `unmask` ignores the entry's mask bit.
bool DiagSendVector(EmuSornModel& f, uint32_t vector, bool unmask) {
    const EmuPciFunction& pci = f.Pci();
    const uint32_t cap = EmuCapabilityOffset(pci, kEmuCapMsiX);
    if (cap == 0) return false;
    // The low three bits of this capability dword select the BAR; the rest is the table's offset
    // within it.
    const uint64_t table = pci.Read(cap + 4, 4) & ~7u;
    // The callback serves the table reads from the chip's internal entry registers. An offset of
    // table + 0x1C is entry 1, word 3, which is read at kMsixEntries + 28.
    return EmuSendMsiX(f.Host(), pci, vector, [&f, table, unmask](uint32_t, uint64_t offset, uint32_t* value) {
        // The subtraction below is unsigned and would wrap for an offset under the table.
        if (offset < table) return false;
        const uint64_t entry = (offset - table) / 16, word = (offset - table) % 16 / 4;
        if (entry >= sornreg::kMsixVectors) return false;
        uint32_t read = f.Peek(sornreg::kMsixEntries + static_cast<uint32_t>(16 * entry + 4 * word));
        // Word 3 is the entry's vector control. The mask bit is cleared only in the copy handed
        // back, so the register still shows the vector as masked.
        if (word == 3 && unmask) read &= ~kDiagEntryMasked;
        *value = read;
        return true;
    });
}

// A write to a raise register sends the message of the vector given by the row index; the value
// written is ignored. Raises counts the lost ones as well, while MessagesSent counts only the
// sends that succeeded.
void DiagRaise(EmuSornModel& f, EmuRegAt at, uint32_t) {
    EmuSornDiagState& d = f.Diag;
    ++d.Raises;
    const uint32_t vector = at.Index;
    // The vector is compared first, so raises of other vectors do not consume the knob. A lost
    // raise also returns before the masked knob is asked.
    if (vector == d.MsixLostVector && d.MsixLost.Take() >= 0) return;
    const bool unmask = vector == d.MsixMaskedVector && d.MsixMasked.Take() >= 0;
    if (DiagSendVector(f, vector, unmask)) ++d.MessagesSent;
}

#define SORN_DIAG_QUEUE_ROW(name, offset, mask) \
    {.Name = name, .Offset = (offset), .Count = kDiagQueues, .Stride = kDiagQueueStride, .Writable = (mask), \
     .Read = DiagQueueRead}

// Each queue row spans all 256 queues, so the shared read hook tells them apart by the offset it
// is given.
constexpr EmuSornRegRow kSornDiagRows[] = {
    SORN_DIAG_QUEUE_ROW("RXQ_RING_LOW", kDiagRx, kDiagRingLowMask),
    SORN_DIAG_QUEUE_ROW("RXQ_RING_HIGH", kDiagRx + 4, 0xFFFFFFFF),
    SORN_DIAG_QUEUE_ROW("RXQ_RING_LEN", kDiagRx + 8, kDiagLengthMask),
    SORN_DIAG_QUEUE_ROW("RXQ_LPORT", kDiagRx + kDiagRxLport, kDiagLportMask),
    SORN_DIAG_QUEUE_ROW("TXQ_RING_LOW", kDiagTx, kDiagRingLowMask),
    SORN_DIAG_QUEUE_ROW("TXQ_RING_HIGH", kDiagTx + 4, 0xFFFFFFFF),
    SORN_DIAG_QUEUE_ROW("TXQ_RING_LEN", kDiagTx + 8, kDiagLengthMask),
    SORN_DIAG_QUEUE_ROW("TXQ_LPORT", kDiagTx + kDiagTxLport, kDiagLportMask),
    {.Name = "MSIX_RAISE", .Offset = sornreg::kMsixRaise, .Count = sornreg::kMsixVectors, .Write = DiagRaise},
};

#undef SORN_DIAG_QUEUE_ROW

}  // namespace

std::span<const EmuSornRegRow> SornDiagRegisterRows() { return kSornDiagRows; }

void EmuSornDiagConfigure(EmuSornModel& model, const EmuFunctionDesc& desc) {
    EmuSornDiagState& d = model.Diag;
    // Starting from a fresh state also clears the counters and any knob set by an earlier
    // configuration.
    d = EmuSornDiagState{};
    d.QueueStuck = EmuReadFaultKnob(desc, "queue_stuck", {"low", "high"});
    const auto word = static_cast<uint32_t>(EmuReadCompanion(desc, "queue_stuck_reg", d.QueueStuck, 0x8000, 0xBFFF));
    // The range limit alone would admit untested words such as 0x8003. The default, 0x8000, is a
    // tested register and passes.
    if (!DiagIsTestedQueueWord(word)) desc.Refuse("queue_stuck_reg: a queue register of the register test");
    // The knob is given in words, but DiagQueueRead compares byte offsets: 0x8002 becomes 0x20008.
    d.QueueStuckReg = word * 4;
    d.QueueStuckBits = static_cast<uint32_t>(
        EmuReadCompanion(desc, "queue_stuck_bits", d.QueueStuck, kDiagDefaultStuckBits, 0xFFFFFFFF));
    const uint64_t last = sornreg::kMsixVectors - 1;
    d.MsixLost = EmuReadFaultKnob(desc, "msix_lost", {"lost"});
    d.MsixLostVector = static_cast<uint32_t>(EmuReadCompanion(desc, "msix_lost_vector", d.MsixLost, 0, last));
    d.MsixMasked = EmuReadFaultKnob(desc, "msix_masked", {"deliver"});
    d.MsixMaskedVector = static_cast<uint32_t>(EmuReadCompanion(desc, "msix_masked_vector", d.MsixMasked, 0, last));
    d.LoopbackStuck = EmuReadFaultKnob(desc, "switch_loopback", {"stuck"});
}

void EmuSornDiagSwitchControlWritten(EmuSornModel& model, uint32_t stored) {
    // The loopback field is tested before Take, so writes that leave loopback off are not counted
    // by the knob.
    if (sornreg::kSwitchLoopback.Get(stored) == 0 || model.Diag.LoopbackStuck.Take() < 0) return;
    // Clearing the field in the register makes the chip look as if loopback never came on, while
    // the other bits of the write stay.
    model.Poke(sornreg::kSwitchControl, sornreg::kSwitchLoopback.With(stored, 0));
}

}  // namespace emu

// The 10G family's interrupt tests: the MSI test over the extended cause registers, the MSI-X vector
// tests of olvan and of nerit and its successors (each vector's message, then the automatic clearing
// of its cause), and the alarm checks (over-temperature, the on-board fan).
//
// Every test puts back what it changed: the interrupt mode, the MSI-X table entries, the
// vector-allocation registers and the general interrupt control register (GPIE), whose value is
// saved before the test sets its bits and written back afterwards.
#include "dravo_d_irq.h"

#include <cstring>

#include "dravo_i.h"
#include "dravo_phy.h"
#include "dravo_type.h"
#include "kop.h"
#include "kopdeviceids.h"
#include "vrexfeature_i.h"
#include "vrexops.h"

namespace {

// Raises interrupt causes by software through EICS and checks that each shows up as a cause bit or
// as a message word in memory. _VrexDravoTestMsiXInterrupts resets the adapter, allocates vectors,
// sets GPIE and picks the test by MAC type; that test switches the interrupt mode, saves and
// programs the table, walks the vectors and undoes its steps. The walks share the node's vector
// array, where VectorBit is the cause to raise and MessageTarget the memory to watch. The array
// must be allocated before a vector test and freed after it. The alarm checks stand apart and go
// by PHY type and device id.
constexpr uint32_t kDravoIrqEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kDravoIrqProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kDravoIrqFailure = 0x900000;

constexpr uint32_t kDravoIrqCause = 0x00800;      // EICR, cleared by a read
constexpr uint32_t kDravoIrqCauseSet = 0x00808;   // EICS
constexpr uint32_t kDravoIrqAutoClear = 0x00810;  // EIAC
constexpr uint32_t kDravoIrqMaskSet = 0x00880;    // EIMS
constexpr uint32_t kDravoIrqMaskClear = 0x00888;  // EIMC
constexpr uint32_t kDravoIrqGeneral = 0x00898;    // GPIE
constexpr uint32_t kDravoIrqVectorAllocation = 0x00900;  // IVAR, + 4n
constexpr uint32_t kDravoIrqPending = 0x11068;    // PBACL

constexpr uint32_t kDravoIrqMsiGeneral = 0x40000000;
// Includes the bit of kDravoIrqMsiGeneral, plus bits 31 and 4.
constexpr uint32_t kDravoIrqMsiXGeneral = 0xC0000010;
// The auto-clear checks look at causes 0 to 15 only; a higher cause that happens to be set does
// not fail a test.
constexpr uint32_t kDravoIrqLowCauses = 0xFFFF;
constexpr int kDravoIrqMessageFill = 0x55;  // each byte of a message target before the walk
constexpr uint32_t kDravoIrqEntryWords = 4;
constexpr uint32_t kDravoIrqSaveBytes = 2048;  // 128 entries
// 2048 bytes divided by 4 words of 4 bytes gives 128, the largest vector count the tests accept.
constexpr uint32_t kDravoIrqSaveEntries = kDravoIrqSaveBytes / (kDravoIrqEntryWords * sizeof(uint32_t));
constexpr uint32_t kDravoIrqTableSizeMask = 0x7FF;

constexpr uint32_t kDravoIrqSettleMs = 10;
constexpr uint32_t kDravoIrqMessageWaitUs = 50;
constexpr uint32_t kDravoIrqPendingWaitUs = 500;
constexpr uint32_t kDravoIrqRestoreWaitUs = 1000;

// MSI test causes: bits 0 to 19 and 30 on every code, bit 31 on olvan only.
constexpr uint32_t kDravoIrqMsiCauses = 0x400FFFFF;
constexpr uint32_t kDravoIrqOlvanOnlyCause = 0x80000000;

constexpr uint32_t kDravoIrqFanPins = 0x00020;  // ESDP
constexpr uint32_t kDravoIrqFanFailed = 1u << 1;
constexpr uint32_t kDravoIrqFanPinOutput = 1u << 9;

// A read of kDravoIrqCause also clears it. Calls that drop the result are made for that effect and
// must not be removed as unused.
uint32_t DravoIrqRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, reg, &value);
    return value;
}

void DravoIrqWrite(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) {
    KopWriteMacRegister32(handle, reg, value);
}

// A write followed by the 1 us the registers need between writes.
void DravoIrqWriteSpaced(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) {
    DravoIrqWrite(handle, reg, value);
    KopDelayMicroseconds(1);
}

uint32_t DravoIrqMessage(const VREX_MSIX_VECTOR& vector) {
    uint32_t word = 0;
    // Only the first 32 bits of the target matter. They are fetched with the library's copy
    // routine, as the fill below also goes through the library.
    KopKtoUMemcpy(&word, vector.MessageTarget, sizeof(word));
    return word;
}

// The vector's message arrived when it ORed with the cause bit reads all ones (the data is the
// complement of the bit).
bool DravoIrqMessageArrived(const VREX_MSIX_VECTOR& vector) {
    const uint32_t word = DravoIrqMessage(vector);
    // For VectorBit 0x4 the expected message is 0xFFFFFFFB, and ORed with 0x4 it gives 0xFFFFFFFF.
    // A target still holding 0 gives 0x00000004 and fails.
    const bool arrived = (word | vector.VectorBit) == 0xFFFFFFFF;
    KopDebugPrint(arrived ? kDravoIrqProgress : kDravoIrqFailure,
                  arrived ? " MSI-X Interrupt Test: OK. Message Received/Expected %8.8X/%8.8X\n"
                          : " MSI-X Interrupt Test: Failed. Message Received/Expected %8.8X/%8.8X\n",
                  word, ~vector.VectorBit);
    return arrived;
}

void DravoIrqFillTargets(VREX_ADAPTER_NODE* node, uint32_t vectors, int fill) {
    // The fill is a byte value, so 0x55 leaves 0x55555555. Neither that nor 0 passes
    // DravoIrqMessageArrived for a single-bit cause, so a pass proves that a message was written
    // after the fill.
    for (uint32_t j = 0; j < vectors; ++j) KopKMemset(node->MsiXVectors[j].MessageTarget, fill, sizeof(uint32_t));
}

uint32_t DravoIrqCauseBits(VREX_ADAPTER_NODE* node, uint32_t vectors) {
    uint32_t bits = 0;
    for (uint32_t j = 0; j < vectors; ++j) bits |= node->MsiXVectors[j].VectorBit;
    return bits;
}

// The save area of the MSI-X table entries; null (logged) when there is no memory for it.
uint32_t* DravoIrqAllocateSaveArea() {
    // The size is fixed, so callers check the vector count against kDravoIrqSaveEntries first. The
    // caller owns the area and frees it with KOP_FREE.
    auto* saved = static_cast<uint32_t*>(KOP_ALLOCATE(kDravoIrqSaveBytes));
    if (saved == nullptr) KopDebugPrint(kDravoIrqFailure, "Could not allocate memory to save current MSI-X table\n");
    return saved;
}

// The generation's vector walk with the table saved and programmed; the walk answers whether every
// vector passed.
bool DravoIrqOlvanWalk(VREX_ADAPTER_NODE* node) {
    // Two passes over the same vectors. In the first, auto-clear is off and both the cause bit and
    // the message must appear; in the second, auto-clear is on and the message must arrive while
    // the cause goes away by itself.
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint32_t vectors = node->MsiXVectorCount;
    for (uint32_t j = 0; j < vectors; ++j) {
        const VREX_MSIX_VECTOR& vector = node->MsiXVectors[j];
        KopDebugPrint(kDravoIrqProgress, "Entry %d VirtAddr = 0x%p, PHYS = 0x%08x\n", static_cast<int>(j),
                      static_cast<void*>(vector.MessageTarget), static_cast<uint32_t>(vector.MessageAddress));
        DravoIrqWrite(handle, kDravoIrqCauseSet, vector.VectorBit);
        KopDebugPrint(kDravoIrqProgress, " MSI-X Interrupt Test: Pass %d, Setting EICS for bit %x\n",
                      static_cast<int>(j), vector.VectorBit);
        KopDelayMicroseconds(kDravoIrqMessageWaitUs);
        // This read also clears the cause, so the next vector starts without this one's bit.
        const uint32_t cause = DravoIrqRead(handle, kDravoIrqCause);
        KopDebugPrint(kDravoIrqProgress, " MSI-X Interrupt Test: Pass %d, Read EICR: 0x%x = 0x%x\n",
                      static_cast<int>(j), kDravoIrqCause, cause);
        if ((cause & vector.VectorBit) == 0) {
            KopDebugPrint(kDravoIrqFailure, " MSI-X Interrupt Test: Failed. EICR is %8.8X but Expected %8.8X\n", cause,
                          vector.VectorBit);
            // Leaving early is fine here because the caller does all the restoring.
            return false;
        }
        if (!DravoIrqMessageArrived(vector)) return false;
    }

    KopDebugPrint(kDravoIrqProgress, "Starting auto-clear test\n");
    // The first pass left a correct message in every target. Without this fill the second pass
    // would accept those old words as new arrivals.
    DravoIrqFillTargets(node, vectors, 0);
    // From here a cause is expected to clear when its message goes out, which is why EICR is not
    // read inside the loop: that read would clear it and hide a failure.
    DravoIrqWrite(handle, kDravoIrqAutoClear, DravoIrqCauseBits(node, vectors));
    uint32_t passed = 0;
    for (uint32_t j = 0; j < vectors; ++j) {
        DravoIrqWrite(handle, kDravoIrqCauseSet, node->MsiXVectors[j].VectorBit);
        KopDelayMicroseconds(kDravoIrqMessageWaitUs);
        // Stops the loop but not the function, so the cause register is still read and the failure
        // logged below. If the second of three vectors fails, passed is 1 and the count check
        // fails the test.
        if (!DravoIrqMessageArrived(node->MsiXVectors[j])) break;
        ++passed;
    }
    if ((DravoIrqRead(handle, kDravoIrqCause) & kDravoIrqLowCauses) != 0 || passed != vectors) {
        KopDebugPrint(kDravoIrqFailure, "MSI-X Interrupt Test:  Failed Auto-Clear test.");
        return false;
    }
    return true;
}

// Logs what a failed nerit vector leaves behind.
void DravoIrqNeritFailure(VREX_ADAPTER_NODE* node, uint32_t control, uint32_t entry) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopDebugPrint(kDravoIrqFailure, " MSI-X PCI-E message control word 0x%08x\n", control);
    static const char* const kWords[kDravoIrqEntryWords] = {
        " MSIx Table[%d] DWORD0 = 0x%08x\n", " MSIx Table[%d] DWORD1 = 0x%08x\n",
        " MSIx Table[%d] DWORD2 = 0x%08x\n", " MSIx Table[%d] DWORD3 = 0x%08x\n"};
    for (uint32_t k = 0; k < kDravoIrqEntryWords; ++k) {
        uint32_t word = 0;
        // The index counts 32-bit words, not bytes: entry 2 covers words 8 to 11.
        KopReadMsixMemory32(handle, entry * kDravoIrqEntryWords + k, &word);
        KopDebugPrint(kDravoIrqFailure, kWords[k], static_cast<int>(entry), word);
    }
    KopDebugPrint(kDravoIrqFailure, " PBACL (0x5b68) = 0x%08x\n", DravoIrqRead(handle, kDravoIrqPending));
}

// Each counted vector is raised while its entry is masked, so its message waits as a pending bit,
// and is delivered when the entry is unmasked; the cause must then clear itself. Answers the number
// of vectors that passed.
uint32_t DravoIrqNeritWalk(VREX_ADAPTER_NODE* node, uint32_t vectors, uint32_t control) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // Replaces whatever the targets held with a pattern that is neither a valid message nor zero,
    // so a failure log shows whether anything was written at all.
    DravoIrqFillTargets(node, vectors, kDravoIrqMessageFill);
    DravoIrqWrite(handle, kDravoIrqAutoClear, DravoIrqCauseBits(node, vectors));
    uint32_t passed = 0;
    for (uint32_t n = 0; n < vectors; ++n) {
        const VREX_MSIX_VECTOR& vector = node->MsiXVectors[n];
        // Word 3 of an entry is its vector control, whose bit 0 masks the vector. For n = 2 the
        // index is 11.
        const uint32_t index = n * kDravoIrqEntryWords + 3;
        uint32_t entry_control = 0;
        KopReadMsixMemory32(handle, index, &entry_control);
        KopDebugPrint(kDravoIrqProgress, " Setting bit 0=1 in MSIx Vector control for DWORD %d\n",
                      static_cast<int>(index));
        KopWriteMsixMemory32(handle, index, entry_control | 1);
        // Read back so that the value logged here, and later written with bit 0 cleared, is what
        // the table really holds.
        KopReadMsixMemory32(handle, index, &entry_control);
        KopDebugPrint(kDravoIrqProgress, " Reading vector control DWORD %d = 0x%08x\n", static_cast<int>(index),
                      entry_control);
        KopDebugPrint(kDravoIrqProgress, " Triggering interrupt vector by writing 0x%08x to EICS (0x%08x)\n",
                      vector.VectorBit, kDravoIrqCauseSet);
        // The entry must already be masked at this point; otherwise the message would go out at
        // once and the pending path would not be tested.
        DravoIrqWrite(handle, kDravoIrqCauseSet, vector.VectorBit);
        KopDelayMicroseconds(kDravoIrqPendingWaitUs);
        KopDebugPrint(kDravoIrqProgress, " Reading PBACL = 0x%08x\n", DravoIrqRead(handle, kDravoIrqPending));
        KopDebugPrint(kDravoIrqProgress, " Setting bit 0=0 in MSIx Vector control for DWORD %d\n",
                      static_cast<int>(index));
        // Unmasking releases the pending message, so the target is checked only after this write
        // and the settling time.
        KopWriteMsixMemory32(handle, index, entry_control & ~1u);
        KopDelayMilliseconds(kDravoIrqSettleMs);
        if (!DravoIrqMessageArrived(vector)) {
            DravoIrqNeritFailure(node, control, n);
            // The remaining vectors are not tried. The caller sees the failure because the
            // returned count is below the number of vectors.
            break;
        }
        ++passed;
    }
    return passed;
}

}  // namespace

void _VrexDravoGetMsiCauseSet(uint64_t mac_type, uint8_t (&selection)[32]) {
    // MAC types below nerit get the extra cause. The mask is then spread to one byte per bit:
    // entries 0 to 19 and 30 become 1, 20 to 29 become 0, and 31 is 1 only for those earlier
    // types.
    const uint32_t bits = kDravoIrqMsiCauses | (mac_type < KOP_DRAVO_FAMILY_NERIT ? kDravoIrqOlvanOnlyCause : 0);
    for (uint32_t i = 0; i < 32; ++i) selection[i] = (bits >> i) & 1;
}

uint32_t _VrexDravoTestAdapterInterrupt(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kDravoIrqEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // All causes are masked and the pending ones dropped by the read below before the reset, so
    // nothing left over from normal operation fires during the test.
    DravoIrqWrite(handle, kDravoIrqMaskClear, 0xFFFFFFFF);
    KopDelayMilliseconds(kDravoIrqSettleMs);
    DravoIrqRead(handle, kDravoIrqCause);
    KopDebugPrint(kDravoIrqProgress, "Resetting Adapter to put into known state.\n");
    KopResetAdapter(handle);
    VrexAllocateMsiXVectors(node);
    uint32_t result = KOP_SUCCESS;
    // Without a message page there is nothing to test and the result stays KOP_SUCCESS, so a
    // caller cannot tell this case from a pass by the return value.
    if (node->MsiMessagePage == nullptr) {
        KopDebugPrint(kDravoIrqProgress, "MSI test is unsupported.\n");
    } else {
        // Read after the reset, so what is put back later is the value the reset left and not the
        // one from before the call.
        const uint32_t general = DravoIrqRead(handle, kDravoIrqGeneral);
        DravoIrqWrite(handle, kDravoIrqGeneral, general | kDravoIrqMsiGeneral);
        uint8_t selection[32] = {};
        _VrexDravoGetMsiCauseSet(KopGetMacType(handle), selection);
        result = _VrexGenericTestMsiInterrupts(node, kDravoIrqCause, kDravoIrqCauseSet, kDravoIrqMaskClear,
                                               kDravoIrqMaskSet, selection);
        DravoIrqWrite(handle, kDravoIrqGeneral, general);
    }
    _VrexFreeMsiXVectors(node);
    KopStopAdapter(handle);
    return result;
}

uint32_t _VrexDravoTestMsiXInterrupts(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kDravoIrqEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopResetAdapter(handle);
    VrexAllocateMsiXVectors(node);
    if (node->MsiXVectors == nullptr || node->MsiXVectorCount == 0) {
        // The free is also called when the allocation produced no usable vectors, which keeps the
        // two calls paired on each path after the allocation.
        _VrexFreeMsiXVectors(node);
        return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
    }
    const uint32_t general = DravoIrqRead(handle, kDravoIrqGeneral);
    DravoIrqWrite(handle, kDravoIrqGeneral, general | kDravoIrqMsiXGeneral);
    const uint64_t code = KopGetMacType(handle);
    // Stays the answer for a MAC type that is neither olvan nor at least nerit.
    uint32_t result = KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
    if (code == KOP_DRAVO_FAMILY_OLVAN) {
        result = _VrexOlvanTestMsiXVectors(node);
    } else if (code >= KOP_DRAVO_FAMILY_NERIT) {
        result = _VrexNeritTestMsiXVectors(node);
    }
    // Needed for more than the bits set above: the nerit test overwrites the whole register and
    // leaves putting it back to this line.
    DravoIrqWrite(handle, kDravoIrqGeneral, general);
    _VrexFreeMsiXVectors(node);
    return result;
}

uint32_t _VrexOlvanTestMsiXVectors(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kDravoIrqProgress, "Entering 10 Gigabit MSI-X Interrupt Test\n");
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    // A larger count would not fit the 128-entry save area. The check comes before any register is
    // touched, so there is nothing to undo.
    if (node->MsiXVectors == nullptr || node->MsiXVectorCount > kDravoIrqSaveEntries) return VREX_INTERRUPT_TEST_FAILED;
    uint32_t* saved = DravoIrqAllocateSaveArea();
    if (saved == nullptr) return VREX_INTERRUPT_TEST_FAILED;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    uint32_t saved_msi = 0;
    uint32_t saved_msix = 0;
    // Pairs with the call after the walk, which passes the same two saved words with the third
    // argument false to put the mode back.
    _VrexSetPciExpressInterruptMode(node, false, true, &saved_msi, &saved_msix);
    DravoIrqWriteSpaced(handle, kDravoIrqCause, 0);
    DravoIrqWriteSpaced(handle, kDravoIrqMaskSet, 0);
    DravoIrqWriteSpaced(handle, kDravoIrqMaskClear, 0);
    // Auto-clear has to be off for the first pass of the walk, which expects to find the cause bit
    // still set after the message.
    DravoIrqWriteSpaced(handle, kDravoIrqAutoClear, 0);
    // With true this saves the current entries and programs the test ones. It comes before the
    // causes are enabled, so that a message goes to a test target and not to an old address.
    _VrexProgramMsiXTableForTest(node, saved, true);
    DravoIrqWrite(handle, kDravoIrqMaskSet, DravoIrqCauseBits(node, node->MsiXVectorCount));

    // The outcome is kept and not returned at once, because everything below must run after a
    // failure too.
    const bool passed = DravoIrqOlvanWalk(node);

    // Interrupts go off before the mode and the table change back, so no cause is signalled
    // through a half-restored setup.
    KopSetInterrupts(handle, 0);
    KopDelayMicroseconds(kDravoIrqRestoreWaitUs);
    _VrexSetPciExpressInterruptMode(node, false, false, &saved_msi, &saved_msix);
    for (uint32_t j = 0; j < node->MsiXVectorCount; ++j) {
        // One 32-bit register for each vector: j = 3 clears 0x90C.
        DravoIrqWriteSpaced(handle, kDravoIrqVectorAllocation + 4 * j, 0);
    }
    _VrexProgramMsiXTableForTest(node, saved, false);
    // Freed only after the table has been written back from it.
    KOP_FREE(saved);
    return passed ? KOP_SUCCESS : VREX_INTERRUPT_TEST_FAILED;
}

uint32_t _VrexNeritTestMsiXVectors(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kDravoIrqProgress, "Entering 10 Gigabit MSI-X Interrupt Test\n");
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    if (node->MsiXVectors == nullptr || node->MsiXVectorCount > kDravoIrqSaveEntries) return VREX_INTERRUPT_TEST_FAILED;
    uint32_t* saved = DravoIrqAllocateSaveArea();
    if (saved == nullptr) return VREX_INTERRUPT_TEST_FAILED;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    uint32_t saved_msi = 0;
    uint32_t saved_msix = 0;
    _VrexSetPciExpressInterruptMode(node, false, true, &saved_msi, &saved_msix);
    uint32_t capability = 0;
    // Configuration space is addressed in 32-bit words, hence the division by 4: a capability at
    // 0x70 is word 28. The upper half of that word is the MSI-X message control.
    KopReadPciConfig32(node->Location, node->MsiXCapabilityOffset / 4, &capability);
    const uint32_t control = capability >> 16;
    // The field holds the table size minus one. A control word of 0x8011 gives 0x11, which is 17,
    // so the table has 18 entries.
    const uint32_t table_size = (control & kDravoIrqTableSizeMask) + 1;
    // The smaller count wins, so the walk never touches an entry beyond the table: 64 allocated
    // vectors on an 18-entry table test 18.
    const uint32_t vectors = node->MsiXVectorCount < table_size ? node->MsiXVectorCount : table_size;
    KopDebugPrint(kDravoIrqProgress, "%d MSIx vectors enabled by PCI-E 0x72 (EEPROM word 0x16)\n",
                  static_cast<int>(vectors));

    DravoIrqWriteSpaced(handle, kDravoIrqMaskSet, 0);
    DravoIrqWriteSpaced(handle, kDravoIrqMaskClear, 0);
    DravoIrqWriteSpaced(handle, kDravoIrqAutoClear, 0);
    // Drops causes left from before the test; they would otherwise show up in the final check that
    // the register is empty.
    DravoIrqRead(handle, kDravoIrqCause);
    KopDelayMicroseconds(1);
    // Writes the whole register and not just added bits. This function does not put the old value
    // back; its caller does.
    DravoIrqWrite(handle, kDravoIrqGeneral, kDravoIrqMsiXGeneral);
    _VrexProgramMsiXTableForTest(node, saved, true);
    DravoIrqFillTargets(node, vectors, 0);
    // Enables the causes of the vectors that will be walked, not of the full allocation.
    DravoIrqWrite(handle, kDravoIrqMaskSet, DravoIrqCauseBits(node, vectors));
    KopDebugPrint(kDravoIrqProgress, "Starting MSIx auto-clear test\n");

    const uint32_t passed = DravoIrqNeritWalk(node, vectors, control);
    // Read once and kept, because the read clears the register and the value is needed for both
    // the check and the log. A low bit still set means a message went out but its cause did not
    // clear itself.
    const uint32_t cause = DravoIrqRead(handle, kDravoIrqCause);
    uint32_t result = KOP_SUCCESS;
    if ((cause & kDravoIrqLowCauses) != 0 || passed != vectors) {
        KopDebugPrint(kDravoIrqFailure, "MSI-X Interrupt Test:  Failed Auto-Clear test.");
        KopDebugPrint(kDravoIrqFailure, "Vectors test %d out of %d. InterruptRegister = 0x%08x (should be 0).",
                      static_cast<int>(passed), static_cast<int>(vectors), cause);
        result = VREX_INTERRUPT_TEST_FAILED;
    }

    // Masking, waiting and dropping the pending causes comes before the mode and table are put
    // back, so no late test interrupt is delivered through the restored entries.
    DravoIrqWrite(handle, kDravoIrqMaskClear, 0xFFFFFFFF);
    KopDelayMilliseconds(kDravoIrqSettleMs);
    DravoIrqRead(handle, kDravoIrqCause);
    _VrexSetPciExpressInterruptMode(node, false, false, &saved_msi, &saved_msix);
    DravoIrqWrite(handle, kDravoIrqMaskSet, 0);
    DravoIrqWrite(handle, kDravoIrqMaskClear, 0);
    DravoIrqRead(handle, kDravoIrqCause);
    _VrexProgramMsiXTableForTest(node, saved, false);
    KOP_FREE(saved);
    return result;
}

// KOP_NOT_IMPLEMENTED means this PHY and device have no alarm check, while KOP_SUCCESS means one
// ran and found nothing. The PHY type picks the check, and for dravo_phy_tn the device id then
// chooses between temperature and fan.
uint32_t _VrexDravoCheckHwAlarm(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kDravoIrqEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(node->Handle);
    if (state == nullptr) return KOP_NOT_IMPLEMENTED;
    const uint16_t device = node->Handle->Ids.DeviceId;
    switch (state->hw.phy.type) {
        case dravo_phy_tn:
            if (device == KOP_DRAVO_DEVICE_DIAG_OVERTEMP) {
                // Any nonzero answer is reported as overheating.
                return dravo_tn_check_overtemp(&state->hw) != 0 ? VREX_ADAPTER_OVERHEATED_RESTART_COMPUTER_REPLACE
                                                                : KOP_SUCCESS;
            }
            if (device == KOP_DRAVO_DEVICE_DIAG_FAN) {
                // Uses the library's general fan entry with its five extra arguments null;
                // _VrexDravoTestFanFailureSlot has the same shape and ignores them.
                return VrexTestFanFailure(node, nullptr, nullptr, nullptr, nullptr, nullptr);
            }
            return KOP_NOT_IMPLEMENTED;
        case dravo_phy_copper_t:
        case dravo_phy_fw: {
            uint8_t overheated = 0;
            // A failed query is reported as not implemented and not as a cool adapter, so the flag
            // is looked at only after success.
            if (KopCheckOverheating(node->Handle, &overheated) != KOP_SUCCESS) return KOP_NOT_IMPLEMENTED;
            return overheated != 0 ? VREX_ADAPTER_OVERHEATED_RESTART_COMPUTER_REPLACE : KOP_SUCCESS;
        }
        default:
            return KOP_NOT_IMPLEMENTED;
    }
}

uint32_t _VrexDravoTestFanFailure(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kDravoIrqEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(node->Handle);
    // The fan line exists for this one combination of PHY type and device id. Elsewhere the pins
    // are not touched, since their direction must not be changed.
    if (state == nullptr || state->hw.phy.type != dravo_phy_tn ||
        node->Handle->Ids.DeviceId != KOP_DRAVO_DEVICE_DIAG_FAN) {
        return KOP_NOT_IMPLEMENTED;
    }
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // The fan's failure line is read with its pin as an input; the pin's direction is put back.
    const uint32_t pins = DravoIrqRead(handle, kDravoIrqFanPins);
    uint32_t now = pins;
    // While the pin is an output, its bit does not show the fan's line. With pins at 0x202 the
    // code writes 0x002, reads bit 1 again and writes 0x202 back. A pin that is already an input
    // needs no write, and the first read is used.
    if ((pins & kDravoIrqFanPinOutput) != 0) {
        DravoIrqWrite(handle, kDravoIrqFanPins, pins & ~kDravoIrqFanPinOutput);
        now = DravoIrqRead(handle, kDravoIrqFanPins);
        DravoIrqWrite(handle, kDravoIrqFanPins, pins);
    }
    return (now & kDravoIrqFanFailed) != 0 ? VREX_ONBOARD_FAN_HAS_FAILED : KOP_SUCCESS;
}

// Gives the fan test the six-argument form of the table slot; the five extra arguments are not
// used.
uint32_t _VrexDravoTestFanFailureSlot(VREX_ADAPTER_NODE* node, void*, void*, void*, void*, void*) {
    return _VrexDravoTestFanFailure(node);
}

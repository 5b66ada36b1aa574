// The gigabit family's interrupt tests: each cause the MAC id has is set through the cause-set
// register and must latch in the cause register, then the library's MSI test checks that the
// message reaches host memory; the MSI-X test fires every vector of the Kesso, Brindo and later
// controllers into its own message slot.
#include "tamb_d_irq.h"

#include "kop.h"
#include "vrexfeature_i.h"
#include "vrexops.h"

namespace {

// No value here feeds the hardware; both masks are handed to the debug print calls and pick which
// messages show.
constexpr uint32_t kTambIrqProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kTambIrqFailure = 0x900000;

constexpr uint32_t kTambIrqCauseRead = 0xC0;   // ICR, cleared by a read
constexpr uint32_t kTambIrqCauseSet = 0xC8;    // ICS
constexpr uint32_t kTambIrqMaskSet = 0xD0;     // IMS
constexpr uint32_t kTambIrqMaskClear = 0xD8;   // IMC
constexpr uint32_t kTambIrqGeneralControl = 0x1514;
constexpr uint32_t kTambIrqGeneralControlBit4 = 1u << 4;
constexpr uint32_t kTambIrqSettleMs = 10;
// Width of the cause register, and so the length of the selection array that the MSI test
// receives.
constexpr uint32_t kTambIrqBits = 32;
constexpr uint64_t kTambIrqKesso = 31, kTambIrqBrindo = 63, kTambIrqZaltu = 64;

// One range of MAC ids, both ends included. The ranges in the table do not overlap, so the order
// of its rows has no effect on a lookup.
struct TambIrqCauseRow {
    uint64_t First, Last;
    uint32_t Bits;
};

// Cause bits by MAC id; an id not listed from 7 upward has the default set.
constexpr TambIrqCauseRow kTambIrqCauseRows[] = {
    {1, 1, 0x000001FF},   {2, 2, 0x000000DF},   {3, 3, 0x000006DF},   {4, 5, 0x000000DF},
    {6, 6, 0x000006DF},   {30, 31, 0x000782D7}, {50, 52, 0x003F92FF}, {63, 63, 0x17F47EDF},
    {64, 64, 0x57D4FBFD},
};
// Applies to ids 7-29, 32-49, 53-62 and 65 upward, the gaps the table leaves. A new controller
// falls in here silently unless it gets a row of its own.
constexpr uint32_t kTambIrqDefaultCauses = 0x000196DF;
constexpr uint64_t kTambIrqDefaultFrom = 7;

// The value starts at zero, so a read that stores nothing comes back as 0. For a register that
// clears on read, calling this changes the hardware even when the result is dropped.
uint32_t TambIrqRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, reg, &value);
    return value;
}

// Masks every cause and clears what is pending.
void TambIrqClearCauses(KOP_ADAPTER_HANDLE handle) {
    // Masking comes first, so that a cause arriving during the wait cannot raise an interrupt; the
    // read after the wait then empties the register.
    KopWriteMacRegister32(handle, kTambIrqMaskClear, 0xFFFFFFFF);
    KopDelayMilliseconds(kTambIrqSettleMs);
    TambIrqRead(handle, kTambIrqCauseRead);
}

}  // namespace

// Walks the rows and takes the first that encloses the id. Id 31 falls in the row 30-31 and gets
// 0x000782D7; id 40 matches no row and gets the default.
uint32_t _VrexTambInterruptCauseBits(uint64_t mac_id) {
    for (const TambIrqCauseRow& row : kTambIrqCauseRows) {
        if (mac_id >= row.First && mac_id <= row.Last) return row.Bits;
    }
    // Id 0 is the one id that is neither listed nor at 7 or above. It gets no causes, so the cause
    // test then has nothing to raise.
    return mac_id >= kTambIrqDefaultFrom ? kTambIrqDefaultCauses : 0;
}

// Writes each of the 32 elements, so the array needs no clearing beforehand. For id 1 the bits are
// 0x1FF: elements 0 to 8 become 1 and 9 to 31 become 0.
void _VrexTambGetInterruptCauseSet(uint64_t mac_id, uint8_t (&selection)[32]) {
    const uint32_t bits = _VrexTambInterruptCauseBits(mac_id);
    for (uint32_t i = 0; i < kTambIrqBits; ++i) selection[i] = (bits >> i) & 1;
}

// Raises the causes one at a time, lowest bit first, and stops at the first that does not latch.
// An id without causes passes. Whatever the outcome, the causes are left masked and the register
// read empty.
bool _VrexTambTestCauseBits(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return false;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint32_t bits = _VrexTambInterruptCauseBits(KopGetMacType(handle));
    bool passed = true;
    for (uint32_t i = 0; i < kTambIrqBits && passed; ++i) {
        // The unsigned constant keeps the shift defined for bit 31.
        const uint32_t bit = 1u << i;
        if ((bits & bit) == 0) continue;
        // Starting from an empty register matters: a bit still pending from an earlier step would
        // otherwise be taken as the answer to this one.
        TambIrqClearCauses(handle);
        KopDebugPrint(kTambIrqProgress, " Pass %d, Setting ICS for bit %x\n", static_cast<int>(i), bit);
        KopWriteMacRegister32(handle, kTambIrqCauseSet, bit);
        KopDelayMilliseconds(kTambIrqSettleMs);
        const uint32_t cause = TambIrqRead(handle, kTambIrqCauseRead);
        KopDebugPrint(kTambIrqProgress, " Pass %d, Read ICR: %x\n", static_cast<int>(i), cause);
        // Looks at the wanted bit alone. Other causes may latch in the meantime, for example from
        // link activity, without failing the test.
        if ((cause & bit) == 0) {
            KopDebugPrint(kTambIrqFailure, " Failed. The ICR did not respond to the ICS trigger for bit %d\n",
                          static_cast<int>(bit));
            passed = false;
            break;
        }
        KopDelayMilliseconds(kTambIrqSettleMs);
    }
    // Reached after a failure too, because the loop is left with a break and not a return.
    TambIrqClearCauses(handle);
    return passed;
}

// Runs the cause test first and goes on to the MSI test when every cause latched, so a message
// failure is not confused with a cause that never latched. The result is the cause test's unless
// the MSI test runs and replaces it.
uint32_t _VrexTambTestAdapterInterrupt(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint64_t mac_id = KopGetMacType(handle);
    // Quiets the controller before the reset, so that no interrupt from earlier activity is
    // outstanding while it restarts.
    TambIrqClearCauses(handle);
    KopDebugPrint(kTambIrqProgress, "Resetting Adapter to put into known state.\n");
    KopResetAdapter(handle);
    // The later parts' first revision needs bit 4 of the general interrupt control clear; the test
    // puts it back as it found it.
    const bool clear_bit4 = mac_id >= 70 && handle->Ids.RevisionId == 0;
    // Read after the reset, so the value put back at the end is the one the reset left. It stays 0
    // and unused for the other parts.
    const uint32_t general = clear_bit4 ? TambIrqRead(handle, kTambIrqGeneralControl) : 0;
    if (clear_bit4) KopWriteMacRegister32(handle, kTambIrqGeneralControl, general & ~kTambIrqGeneralControlBit4);

    const bool bits_passed = _VrexTambTestCauseBits(node);
    uint32_t result = bits_passed ? KOP_SUCCESS : VREX_INTERRUPT_TEST_FAILED;
    // Ids 53 and 54 end with the cause test: no vectors are allocated, no message is tried and the
    // adapter is not stopped here.
    if (mac_id != 53 && mac_id != 54) {
        VrexAllocateMsiXVectors(node);
        // A node without a message page skips the MSI test and keeps the result of the cause test.
        if (bits_passed && node->MsiMessagePage != nullptr) {
            uint8_t selection[kTambIrqBits] = {};
            _VrexTambGetInterruptCauseSet(mac_id, selection);
            result = _VrexGenericTestMsiInterrupts(node, kTambIrqCauseRead, kTambIrqCauseSet, kTambIrqMaskClear,
                                                   kTambIrqMaskSet, selection);
        }
        // Pairs with the allocation above on both paths, whether or not the MSI test ran.
        _VrexFreeMsiXVectors(node);
        KopStopAdapter(handle);
    }
    if (clear_bit4) KopWriteMacRegister32(handle, kTambIrqGeneralControl, general);
    return result;
}

// Chooses the walk by MAC id and wraps it in the reset, the vector allocation, the release and the
// stop. The walks use the node without checking it and rely on the null check and the vector
// allocation done here.
uint32_t _VrexTambTestAdapterMsiXInterrupts(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint64_t mac_id = KopGetMacType(handle);
    KopResetAdapter(handle);
    VrexAllocateMsiXVectors(node);
    uint32_t result = KOP_SUCCESS;
    if (node->MsiXVectors != nullptr && node->MsiXVectorCount != 0) {
        // The order of these tests matters: ids below 64 are refused first, apart from 31 and 63.
        // Id 50 is unsupported, 63 takes the Brindo walk, 31 the Kesso walk, and 64 or 70 reaches
        // the last branch.
        if (mac_id < kTambIrqZaltu && mac_id != kTambIrqKesso && mac_id != kTambIrqBrindo) {
            result = KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
        } else if (mac_id == kTambIrqBrindo) {
            result = _VrexBrindoTestMsiX(node);
        } else if (mac_id == kTambIrqKesso) {
            result = _VrexKessoTestMsiX(node);
        } else {
            result = _VrexZaltuTestMsiX(node);
        }
    }
    // Also runs for an unsupported id, since the vectors were allocated before the id was looked
    // at.
    _VrexFreeMsiXVectors(node);
    KopStopAdapter(handle);
    return result;
}

// ---- the MSI-X vectors ----

namespace {

// Room for 128 table entries of 16 bytes each; the table routine refuses a larger count.
constexpr uint32_t kTambMsixSaveBytes = 2048;
constexpr uint32_t kTambMsixCtrlExt = 0x18, kTambMsixCtrlExtBit31 = 1u << 31;
// The valid mask holds the top bit of each of five 4-bit fields, and the vector number goes in the
// three bits beneath it.
constexpr uint32_t kTambMsixIvar = 0xE4, kTambMsixIvarValid = 0x88888;
// Causes from bit 20 upward are the ones the Kesso walk raises, as many as there are vectors.
constexpr uint32_t kTambMsixKessoFirstCause = 20;
constexpr uint32_t kTambMsixEics = 0x1520, kTambMsixEims = 0x1524, kTambMsixEimc = 0x1528, kTambMsixEiac = 0x152C;
constexpr uint32_t kTambMsixEicr = 0x1580;
constexpr uint32_t kTambMsixVectorMap = 0x1600;
constexpr uint32_t kTambMsixPending = 0x5B68;
constexpr uint32_t kTambMsixZaltuControl = 0xC0000010;
// The other-cause vector is bit 31 in the vector records, but is raised through bit 26 of the
// legacy cause register.
constexpr uint32_t kTambMsixOtherVector = 0x80000000, kTambMsixOtherCause = 0x04000000;
constexpr uint32_t kTambMsixEntryWords = 4;

// Writes a register and waits 1 µs, as the walks pace their writes.
void TambMsixWrite(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) {
    KopWriteMacRegister32(handle, reg, value);
    KopDelayMicroseconds(1);
}

// Fetches the dword the device writes when a vector fires. It goes through the library's copy call
// instead of dereferencing the pointer directly.
uint32_t TambMsixTarget(const VREX_MSIX_VECTOR& vector) {
    uint32_t value = 0;
    KopKtoUMemcpy(&value, vector.MessageTarget, sizeof(value));
    return value;
}

// Presets a slot to a value that cannot pass as a delivered message. For vector bit 0x4 the
// expected message is 0xFFFFFFFB; a slot still holding 0 gives 0x4 when combined with the bit, and
// 0x55555555 stays as it is, so neither reaches all ones.
void TambMsixSetTarget(const VREX_MSIX_VECTOR& vector, uint32_t value) {
    KopUtoKMemcpy(vector.MessageTarget, &value, sizeof(value));
}

// The message of a vector that fired right: the complement of its cause bit.
bool TambMsixFired(const VREX_MSIX_VECTOR& vector) { return (TambMsixTarget(vector) | vector.VectorBit) == 0xFFFFFFFF; }

// Reads the slot again for the log, so a message that arrives after the check can show here as
// received.
void TambMsixFailure(const VREX_MSIX_VECTOR& vector) {
    KopDebugPrint(kTambIrqFailure, " MSI-X Interrupt Test: Failed. Message Received/Expected %8.8X/%8.8X\n",
                  TambMsixTarget(vector), ~vector.VectorBit);
}

// The MSI-X capability's control dword.
uint32_t TambMsixControl(VREX_ADAPTER_NODE* node) {
    uint32_t control = 0;
    // Configuration space is read by dword index, hence the division: a capability at byte offset
    // 0x70 is dword 28. The message control word is the upper half of that dword.
    KopReadPciConfig32(node->Location, node->MsiXCapabilityOffset / 4, &control);
    return control;
}

// The vectors the walk tests: the node's, no more than the table holds.
uint32_t TambMsixVectors(VREX_ADAPTER_NODE* node) {
    // The hardware stores the table size less one in the low 11 bits of the message control word.
    // A dword of 0x80040011 gives 0x8004, then 4 after the mask, so 5 entries.
    const uint32_t table = ((TambMsixControl(node) >> 16) & 0x7FF) + 1;
    return node->MsiXVectorCount < table ? node->MsiXVectorCount : table;
}

// What a walk holds while it runs: the saved table and interrupt mode.
struct TambMsixRun {
    // Owned by the run from a successful begin until TambMsixEnd, which frees it and sets it back
    // to null.
    uint32_t* Saved = nullptr;
    uint32_t SavedMsi = 0, SavedMsix = 0;
};

// Allocates the save buffer and turns MSI-X on; false when the buffer cannot be had.
bool TambMsixBegin(VREX_ADAPTER_NODE* node, TambMsixRun& run) {
    run.Saved = static_cast<uint32_t*>(KOP_ALLOCATE(kTambMsixSaveBytes));
    if (run.Saved == nullptr) {
        KopDebugPrint(kTambIrqFailure, "Could not allocate memory to save current MSI-X table\n");
        return false;
    }
    _VrexSetPciExpressInterruptMode(node, false, true, &run.SavedMsi, &run.SavedMsix);
    return true;
}

// Hands back the two values that the begin step stored, so it must follow a successful begin on
// the same run.
void TambMsixRestoreMode(VREX_ADAPTER_NODE* node, TambMsixRun& run) {
    _VrexSetPciExpressInterruptMode(node, false, false, &run.SavedMsi, &run.SavedMsix);
}

// Writes the table from the buffer, so the walk must have saved the table into it first; the
// allocation itself does not fill it with anything usable.
void TambMsixEnd(VREX_ADAPTER_NODE* node, TambMsixRun& run) {
    _VrexTambProgramMsiXTable(node, run.Saved, false);
    KOP_FREE(run.Saved);
    run.Saved = nullptr;
}

}  // namespace

// The count limit is 2048 / (4 x 4) = 128 entries. It holds for saving and restoring alike, so a
// node with more vectors has its table neither changed nor written back.
void _VrexTambProgramMsiXTable(VREX_ADAPTER_NODE* node, uint32_t* buffer, bool save) {
    // At most the entries the save buffer holds.
    if (node == nullptr || buffer == nullptr ||
        node->MsiXVectorCount > kTambMsixSaveBytes / (kTambMsixEntryWords * sizeof(uint32_t)))
        return;
    _VrexProgramMsiXTableForTest(node, buffer, save);
}

// Tests each vector against each cause: the cause map points all five of its fields at one vector,
// then the causes are raised in turn and must arrive in that vector's slot. Five vectors make 25
// messages. The first failure ends both loops, and the clean-up runs either way.
uint32_t _VrexKessoTestMsiX(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kTambIrqProgress, "Entering Kesso MSI-X Interrupt Test\n");
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // Both registers are read before the first write, so the walk can put them back at its end.
    const uint32_t ctrl_ext = TambIrqRead(handle, kTambMsixCtrlExt);
    const uint32_t ivar = TambIrqRead(handle, kTambMsixIvar);
    KopWriteMacRegister32(handle, kTambMsixCtrlExt, ctrl_ext | kTambMsixCtrlExtBit31);
    TambMsixRun run;
    if (!TambMsixBegin(node, run)) {
        // The one register written so far is undone here, as the clean-up at the end is not
        // reached on this path.
        KopWriteMacRegister32(handle, kTambMsixCtrlExt, ctrl_ext);
        return VREX_INTERRUPT_TEST_FAILED;
    }
    const uint32_t vectors = TambMsixVectors(node);
    KopDebugPrint(kTambIrqProgress, "%d MSIx vectors enabled by word 0x1B in EEPROM\n", static_cast<int>(vectors));
    // A zero written to the mask-set or mask-clear register changes no mask; the read after them
    // is what empties the cause register.
    TambMsixWrite(handle, kTambIrqMaskSet, 0);
    TambMsixWrite(handle, kTambIrqMaskClear, 0);
    TambIrqRead(handle, kTambIrqCauseRead);
    // The test entries must be in the table before the first cause is raised, since a message goes
    // to the address in its entry.
    _VrexTambProgramMsiXTable(node, run.Saved, true);

    bool passed = true;
    for (uint32_t v = 0; v < vectors && passed; ++v) {
        const VREX_MSIX_VECTOR& vector = node->MsiXVectors[v];
        // Repeats the vector number in each field. For vector 2 the fields give 0x22222, and with
        // the valid bits 0xAAAAA. The number must stay at 7 or below, or it runs into the valid
        // bits.
        const uint32_t map = v | v << 4 | v << 8 | v << 12 | v << 16 | kTambMsixIvarValid;
        KopWriteMacRegister32(handle, kTambMsixIvar, map);
        KopDebugPrint(kTambIrqProgress, "Testing MSIx for vector %d. Wrote 0x%08x to IVAR\n", static_cast<int>(v), map);
        // With five vectors this covers bits 20 to 24. The second limit keeps the shift inside 32
        // bits when there are more than twelve vectors.
        for (uint32_t b = kTambMsixKessoFirstCause; b < kTambMsixKessoFirstCause + vectors && b < kTambIrqBits; ++b) {
            const uint32_t bit = 1u << b;
            // The causes are masked and emptied before the slot is zeroed, so a late message from
            // the previous step does not survive as this step's result.
            TambIrqClearCauses(handle);
            TambMsixSetTarget(vector, 0);
            KopDebugPrint(kTambIrqProgress, " Bit %d, Setting IMS for bit %x\n", static_cast<int>(b), bit);
            // The mask is opened before the cause is set, because a masked cause latches without
            // sending a message.
            KopWriteMacRegister32(handle, kTambIrqMaskSet, bit);
            KopDebugPrint(kTambIrqProgress, " Bit %d, Setting ICS for bit %x\n", static_cast<int>(b), bit);
            KopWriteMacRegister32(handle, kTambIrqCauseSet, bit);
            KopDelayMilliseconds(kTambIrqSettleMs);
            // The latch is checked ahead of the message, so the log tells a cause that was never
            // raised from a message that was never delivered.
            const uint32_t cause = TambIrqRead(handle, kTambIrqCauseRead);
            KopDebugPrint(kTambIrqProgress, " Bit %d, Read ICR: %x\n", static_cast<int>(b), cause);
            if ((cause & bit) == 0) {
                KopDebugPrint(kTambIrqFailure, " Failed. The ICR did not respond to the ICS trigger for bit %d\n",
                              static_cast<int>(b));
                passed = false;
                break;
            }
            if (!TambMsixFired(vector)) {
                TambMsixFailure(vector);
                passed = false;
                break;
            }
            KopDebugPrint(kTambIrqProgress, " Bit %d, Received MSIx message buffer of 0x%08x correctly\n",
                          static_cast<int>(b), TambMsixTarget(vector));
            KopDebugPrint(kTambIrqProgress, " Pass %d, Clearing IMC for bit %x\n",
                          static_cast<int>(b - kTambMsixKessoFirstCause), bit);
            // Closes the mask again, so the next cause is tried with no other one open.
            KopWriteMacRegister32(handle, kTambIrqMaskClear, bit);
            KopDelayMilliseconds(kTambIrqSettleMs);
        }
    }

    // Sources are silenced before the mode and the table go back; otherwise a cause could send a
    // message through an entry that is being rewritten.
    TambIrqClearCauses(handle);
    TambMsixRestoreMode(node, run);
    TambMsixWrite(handle, kTambIrqMaskSet, 0);
    TambMsixWrite(handle, kTambIrqMaskClear, 0);
    TambIrqRead(handle, kTambIrqCauseRead);
    TambMsixEnd(node, run);
    // The cause map and CTRL_EXT go back to what the adapter had.
    KopWriteMacRegister32(handle, kTambMsixIvar, ivar);
    KopWriteMacRegister32(handle, kTambMsixCtrlExt, ctrl_ext);
    return passed ? KOP_SUCCESS : VREX_INTERRUPT_TEST_FAILED;
}

namespace {

// Raises one Brindo vector: the other-cause vector through legacy cause 26, the others by EICS.
void TambBrindoTrigger(KOP_ADAPTER_HANDLE handle, const VREX_MSIX_VECTOR& vector) {
    // The two kinds of vector need different registers. The legacy cause also has to be unmasked
    // on each trigger, while the others were unmasked together in EIMS before the walk.
    if (vector.VectorBit == kTambMsixOtherVector) {
        KopWriteMacRegister32(handle, kTambIrqMaskSet, kTambMsixOtherCause);
        KopWriteMacRegister32(handle, kTambIrqCauseSet, kTambMsixOtherCause);
    } else {
        KopWriteMacRegister32(handle, kTambMsixEics, vector.VectorBit);
    }
}

// The zeros switch auto-clear off but leave the mask bits alone, which is why the walk's clean-up
// also writes ones to the two mask-clear registers.
void TambBrindoClearRegisters(KOP_ADAPTER_HANDLE handle) {
    for (uint32_t reg : {kTambMsixEicr, kTambMsixEims, kTambMsixEimc, kTambMsixEiac, kTambIrqCauseRead, kTambIrqMaskSet,
                         kTambIrqMaskClear}) {
        TambMsixWrite(handle, reg, 0);
    }
}

}  // namespace

// Fires the vectors twice. The first round runs with auto-clear off and checks the cause bit and
// the message of each vector; the second, reached when the first passed, turns auto-clear on and
// checks that the sent messages emptied the cause register.
uint32_t _VrexBrindoTestMsiX(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kTambIrqProgress, "Entering Brindo MSI-X Interrupt Test\n");
    KOP_ADAPTER_HANDLE handle = node->Handle;
    TambMsixRun run;
    // No register has been written yet, so a failed begin needs no undoing.
    if (!TambMsixBegin(node, run)) return VREX_INTERRUPT_TEST_FAILED;
    const uint32_t count = node->MsiXVectorCount;
    TambBrindoClearRegisters(handle);
    _VrexTambProgramMsiXTable(node, run.Saved, true);
    uint32_t combined = 0;
    for (uint32_t v = 0; v < count; ++v) {
        // Gives each vector its own cause bit, in a map of one dword per vector: vector 3 is at
        // 0x1600 + 12 = 0x160C.
        KopWriteMacRegister32(handle, kTambMsixVectorMap + 4 * v, node->MsiXVectors[v].VectorBit);
        combined |= node->MsiXVectors[v].VectorBit;
        TambMsixSetTarget(node->MsiXVectors[v], 0);
    }
    // The masks open in one write, after the map is filled and the slots are zeroed, so no vector
    // can fire into a half-prepared set.
    KopWriteMacRegister32(handle, kTambMsixEims, combined);

    bool passed = true;
    for (uint32_t v = 0; v < count && passed; ++v) {
        const VREX_MSIX_VECTOR& vector = node->MsiXVectors[v];
        TambBrindoTrigger(handle, vector);
        KopDebugPrint(kTambIrqProgress, " MSI-X Interrupt Test: Pass %d, Setting EICS for bit %x\n",
                      static_cast<int>(v), vector.VectorBit);
        KopDelayMicroseconds(50);
        const uint32_t cause = TambIrqRead(handle, kTambMsixEicr);
        KopDebugPrint(kTambIrqProgress, " MSI-X Interrupt Test: Pass %d, Read EICR: %x\n", static_cast<int>(v), cause);
        // The register must equal the vector's bit exactly, so a bit left by another vector fails
        // the test as well as a missing one.
        if (cause != vector.VectorBit || !TambMsixFired(vector)) {
            TambMsixFailure(vector);
            passed = false;
        }
    }
    // A count of zero is kept out because the comparison below subtracts one from it.
    if (passed && count != 0) {
        // Auto-clear: each message sent takes its cause bit out of EICR.
        for (uint32_t v = 0; v < count; ++v) TambMsixSetTarget(node->MsiXVectors[v], 0);
        KopWriteMacRegister32(handle, kTambMsixEiac, combined);
        uint32_t fired = 0;
        // The last vector is left out of this round. With four vectors, 0 to 2 are fired and the
        // tally must reach 3; adding one on the left avoids an unsigned wrap.
        for (uint32_t v = 0; v + 1 < count; ++v) {
            TambBrindoTrigger(handle, node->MsiXVectors[v]);
            KopDelayMicroseconds(50);
            if (!TambMsixFired(node->MsiXVectors[v])) {
                TambMsixFailure(node->MsiXVectors[v]);
                break;
            }
            ++fired;
        }
        const uint32_t cause = TambIrqRead(handle, kTambMsixEicr);
        // Bit 31 is ignored, as that vector's cause comes through the legacy register. Any other
        // bit still set means a message went out without clearing its cause.
        if ((cause & 0x7FFFFFFF) != 0 || fired != count - 1) passed = false;
    }

    // From here on the steps serve passing and failing runs alike; a failure above only leaves the
    // loops.
    TambMsixRestoreMode(node, run);
    TambBrindoClearRegisters(handle);
    // The mask registers set bits on a write of ones only: the vectors' and cause 26's masks are
    // cleared where they were set.
    KopWriteMacRegister32(handle, kTambMsixEimc, combined);
    KopWriteMacRegister32(handle, kTambIrqMaskClear, kTambMsixOtherCause);
    for (uint32_t v = 0; v < count; ++v) KopWriteMacRegister32(handle, kTambMsixVectorMap + 4 * v, 0);
    TambMsixEnd(node, run);
    return passed ? KOP_SUCCESS : VREX_INTERRUPT_TEST_FAILED;
}

// Fires each vector while its table entry is masked and then unmasks the entry, so the message has
// to survive as pending before it is delivered. Auto-clear stays on throughout, and the cause
// register is checked once at the end.
uint32_t _VrexZaltuTestMsiX(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kTambIrqProgress, "Entering Zaltu MSI-X Interrupt Test\n");
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // Both values are read before the run begins and written back last; the early return below
    // happens before either register is changed.
    const uint32_t general = TambIrqRead(handle, kTambIrqGeneralControl);
    const uint32_t auto_clear = TambIrqRead(handle, kTambMsixEiac);
    TambMsixRun run;
    if (!TambMsixBegin(node, run)) return VREX_INTERRUPT_TEST_FAILED;
    const uint32_t vectors = TambMsixVectors(node);
    KopDebugPrint(kTambIrqProgress, "%d MSIx vectors enabled by PCI-E 0x72 (EEPROM word 0x16)\n",
                  static_cast<int>(vectors));
    for (uint32_t reg : {kTambMsixEims, kTambMsixEimc, kTambMsixEiac}) TambMsixWrite(handle, reg, 0);
    TambIrqRead(handle, kTambMsixEicr);
    KopWriteMacRegister32(handle, kTambIrqGeneralControl, kTambMsixZaltuControl);
    _VrexTambProgramMsiXTable(node, run.Saved, true);
    uint32_t combined = 0;
    for (uint32_t v = 0; v < vectors; ++v) {
        TambMsixSetTarget(node->MsiXVectors[v], 0);
        combined |= node->MsiXVectors[v].VectorBit;
    }
    KopDebugPrint(kTambIrqProgress, "Starting MSIx auto-clear test\n");
    KopWriteMacRegister32(handle, kTambMsixEims, combined);
    // The slots are filled a second time after the masks open, so anything delivered in between is
    // overwritten and cannot pass for a result.
    for (uint32_t v = 0; v < vectors; ++v) TambMsixSetTarget(node->MsiXVectors[v], 0x55555555);
    KopWriteMacRegister32(handle, kTambMsixEiac, combined);

    uint32_t passed = 0;
    for (uint32_t v = 0; v < vectors; ++v) {
        const VREX_MSIX_VECTOR& vector = node->MsiXVectors[v];
        // Index of the fourth dword of the entry, its vector control: vector 2 gives 4 x 2 + 3 =
        // 11.
        const uint32_t d = kTambMsixEntryWords * v + 3;
        KopDebugPrint(kTambIrqProgress, " Setting bit 0=1 in MSIx Vector control for DWORD %d\n", static_cast<int>(d));
        // Bit 0 masks this one entry, so the trigger below is held as pending instead of being
        // sent.
        KopWriteMsixMemory32(handle, d, 1);
        uint32_t control = 0;
        // The value is just logged, but the read also makes sure the mask write has reached the
        // device before the vector is triggered.
        KopReadMsixMemory32(handle, d, &control);
        KopDebugPrint(kTambIrqProgress, " Reading vector control DWORD %d = 0x%08x\n", static_cast<int>(d), control);
        KopDebugPrint(kTambIrqProgress, " Triggering interrupt vector by writing 0x%08x to EICS (0x%08x)\n",
                      vector.VectorBit, kTambMsixEics);
        KopWriteMacRegister32(handle, kTambMsixEics, vector.VectorBit);
        KopDelayMicroseconds(500);
        KopDebugPrint(kTambIrqProgress, " Reading PBACL (0x5b68) = 0x%08x\n", TambIrqRead(handle, kTambMsixPending));
        KopDebugPrint(kTambIrqProgress, " Setting bit 0=0 in MSIx Vector control for DWORD %d\n", static_cast<int>(d));
        // Unmasking the entry releases the held message, so the slot is checked after this write
        // and the wait behind it.
        KopWriteMsixMemory32(handle, d, 0);
        KopDelayMilliseconds(kTambIrqSettleMs);
        if (!TambMsixFired(vector)) {
            TambMsixFailure(vector);
            KopDebugPrint(kTambIrqFailure, " MSI-X PCI-E message control word 0x%08x\n", TambMsixControl(node));
            // Dumps the entry's address, data and control dwords as they stand in the device, to
            // show whether the entry or the delivery is at fault.
            for (uint32_t k = 0; k < kTambMsixEntryWords; ++k) {
                uint32_t word = 0;
                KopReadMsixMemory32(handle, kTambMsixEntryWords * v + k, &word);
                KopDebugPrint(kTambIrqFailure, " MSIx Table[%d] DWORD%d = 0x%08x\n", static_cast<int>(v),
                              static_cast<int>(k), word);
            }
            KopDebugPrint(kTambIrqFailure, " PBACL (0x5b68) = 0x%08x\n", TambIrqRead(handle, kTambMsixPending));
            break;
        }
        KopDebugPrint(kTambIrqProgress, " MSI-X Interrupt Test: OK. Message Received/Expected %8.8X/%8.8X\n",
                      TambMsixTarget(vector), ~vector.VectorBit);
        ++passed;
    }
    const uint32_t cause = TambIrqRead(handle, kTambMsixEicr);
    uint32_t result = KOP_SUCCESS;
    // The tally stops at the first failed vector, so it equals the vector count when each one
    // passed. The low 16 cause bits must also be gone, which shows that auto-clear worked.
    if (passed != vectors || (cause & 0xFFFF) != 0) {
        KopDebugPrint(kTambIrqFailure, "MSI-X Interrupt Test:  Failed Auto-Clear test.");
        KopDebugPrint(kTambIrqFailure, "Vectors test %d out of %d. InterruptRegister = 0x%08x (should be 0).",
                      static_cast<int>(passed), static_cast<int>(vectors), cause);
        result = VREX_INTERRUPT_TEST_FAILED;
    }

    // This silences the legacy causes; the vectors' own masks are closed further down, once the
    // table is back.
    TambIrqClearCauses(handle);
    TambMsixRestoreMode(node, run);
    TambMsixWrite(handle, kTambIrqMaskSet, 0);
    TambMsixWrite(handle, kTambIrqMaskClear, 0);
    TambIrqRead(handle, kTambIrqCauseRead);
    TambMsixEnd(node, run);
    // The vectors' masks, the auto-clear and the general interrupt control go back to what the
    // adapter had.
    KopWriteMacRegister32(handle, kTambMsixEimc, combined);
    KopWriteMacRegister32(handle, kTambMsixEiac, auto_clear);
    KopWriteMacRegister32(handle, kTambIrqGeneralControl, general);
    return result;
}

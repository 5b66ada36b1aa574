// The gigabit family's register tests: the pattern matrices of the MAC ids below 63, the reset-value
// matrix of MAC ids 63 and above, and the PHY register test that follows both on copper.
#include <cstring>
#include <iterator>

#include "kop.h"
#include "kopdeviceids.h"
#include "tamb_d.h"
#include "tamb_i.h"
#include "vrexops.h"

namespace {

constexpr uint32_t kTambRegsProgress = 0x100000;
constexpr uint32_t kTambRegsFailure = 0x900000;
// Reported as the failing offset when no pattern row failed. It differs from the offset of every
// matrix row, so a caller can tell it from a real one.
constexpr uint32_t kTambRegsAllPassed = 0xFFFFFFFF;

constexpr uint32_t kTambRegsCtrl = 0x0000;
constexpr uint32_t kTambRegsCtrlReset = 0x04000000;
constexpr uint32_t kTambRegsCtrlReads = 3;
constexpr uint32_t kTambRegsWakeUpStatus = 0x5B78;  // bit 7 read on flashless Yelk ports
constexpr uint32_t kTambRegsWakeUpStatusBit = 0x80;
constexpr uint16_t kTambRegsNoFlash = 0xFFFF;

// The PHY register test.
constexpr uint32_t kTambRegsPhyAttempts = 3;
constexpr uint32_t kTambRegsPhyControl = 0, kTambRegsPhyAdvertise = 4;
constexpr uint16_t kTambRegsPhySoftReset = 0x8000;
constexpr uint16_t kTambRegsPhyAdvertiseAfterReset = 0x01E0;  // bits 5-8 set by a reset
// Has only bits 5 and 6 of the four that a reset sets (0x0C61 & 0x01E0 = 0x0060), so a register
// still holding it fails the after-reset check of the next attempt.
constexpr uint16_t kTambRegsPhyTestValue = 0x0C61;
// Both values have bits 5-8 set (0x0DE1 & 0x01E0 = 0x01E0), so either one passes the after-reset
// check.
constexpr uint16_t kTambRegsRestoreSoft = 0x0DE1, kTambRegsRestoreFull = 0x01E0;

// A reset-value row: offset, compare mask, expected, done (nothing is written).
constexpr VREX_REGISTER_TEST_ENTRY TambRegsResetRow(uint32_t offset, uint32_t mask, uint32_t expected, uint8_t done) {
    return VREX_REGISTER_TEST_ENTRY{offset, mask, expected, 0, 0, 0, 0, 0, done};
}

// The order of the tests matters: the handle is dereferenced only once it is valid, and the role
// is asked for only when the release function shows that the adapter belongs to this family.
bool TambRegsHasRole(KOP_ADAPTER_HANDLE handle, uint32_t role) {
    return _KopIsAdapterHandleValid(handle, __FILE__, __LINE__) &&
           handle->Functions.ReleaseAdapter == _KopTambReleaseAdapter && KopTambHasRole(handle, role);
}

// Gives 0 for an invalid handle, an adapter of another family or a null family state. The PHY test
// does not list 0 among its soft-reset types, so such an adapter gets the full reset.
uint32_t TambRegsPhyType(VREX_ADAPTER_NODE* node) {
    if (!_KopIsAdapterHandleValid(node->Handle, __FILE__, __LINE__) ||
        node->Handle->Functions.ReleaseAdapter != _KopTambReleaseAdapter) {
        return 0;
    }
    const KopTambFamilyState* state = _KopTambGetFamilyState(node->Handle);
    return state == nullptr ? 0 : state->hw.phy.type;
}

bool TambRegsCopper(VREX_ADAPTER_NODE* node) { return KopGetMediaType(node->Handle) == 0; }

// The registers a pattern matrix writes, as the test found them: written back after it, so that the
// adapter is left as found.
class TambRegsSaved {
public:
    // Reads the registers at construction, so the object must be created before the first pattern
    // is written. The span does not own its rows, so the matrix must outlive the object.
    TambRegsSaved(KOP_ADAPTER_HANDLE handle, std::span<const VREX_TAMB_PATTERN_ROW> rows) : Handle_(handle), Rows_(rows) {
        Each([this](uint32_t offset, uint32_t& value) { KopReadMacRegister32(Handle_, offset, &value); });
    }
    // There is no destructor to do this: the caller must call it, and only after the last reset,
    // which would otherwise undo the values written back.
    void Restore() {
        Each([this](uint32_t offset, uint32_t& value) { KopWriteMacRegister32(Handle_, offset, value); });
    }

private:
    // Saving and restoring share this walk, so the n-th value always belongs to the same register
    // in both directions.
    template <typename F>
    void Each(F f) {
        uint32_t n = 0;
        for (const VREX_TAMB_PATTERN_ROW& row : Rows_) {
            // Registers of a row lie 4 bytes apart: offset 0x05200 with count 128 covers 0x05200
            // to 0x053FC. The three matrices need 152, 146 and 48 values; beyond kRoom a register
            // would be neither saved nor restored, so raise it when a matrix outgrows it.
            for (uint32_t i = 0; i < row.Count && n < kRoom; ++i) f(row.Offset + 4 * i, Values_[n++]);
        }
    }
    static constexpr uint32_t kRoom = 160;  // the largest matrix: 24 rows and the 128 multicast registers
    KOP_ADAPTER_HANDLE Handle_;
    std::span<const VREX_TAMB_PATTERN_ROW> Rows_;
    uint32_t Values_[kRoom] = {};
};

}  // namespace

// ---- the matrices ----

const VREX_TAMB_PATTERN_ROW Global_oketRegTestMatrix[25] = {
    {0x00038, 0x0000FFFF, 0xFFFFFFFF, 1},   {0x02800, 0xFFFFF000, 0xFFFFFFFF, 1},
    {0x02900, 0xFFFFF000, 0xFFFFFFFF, 1},   {0x02804, 0xFFFFFFFF, 0xFFFFFFFF, 1},
    {0x02904, 0xFFFFFFFF, 0xFFFFF000, 1},   {0x02808, 0x000FFF80, 0x000FFFFF, 1},
    {0x02908, 0x000FFF80, 0x000FFFFF, 1},   {0x02810, 0x0000FFFF, 0x0000FFFF, 1},
    {0x02910, 0x0000FFFF, 0x0000FFFF, 1},   {0x02818, 0x0000FFFF, 0x0000FFFF, 1},
    {0x02918, 0x0000FFFF, 0x0000FFFF, 1},   {0x05200, 0xFFFFFFFF, 0xFFFFFFFF, 128},
    {0x02168, 0x0000FFF8, 0x00000FFF, 1},   {0x02160, 0x8000FFF8, 0x8000FFF8, 1},
    {0x00170, 0x0000FFFF, 0x0000FFFF, 1},   {0x00178, 0xC000FFFF, 0xC000FFFF, 1},
    {0x00408, 0xFFFFFFC0, 0x0FFFFFFF, 1},   {0x0040C, 0xFFFFFFFF, 0x0FFFFFFF, 1},
    {0x00410, 0x3FFFFFFF, 0x3FFFFFFF, 1},   {0x03800, 0xFFFFF000, 0x0FFFFFFF, 1},
    {0x03804, 0xFFFFFFFF, 0x0FFFFFFF, 1},   {0x03808, 0x000FFF80, 0x000FFFFF, 1},
    {0x03810, 0x0000FFFF, 0x0000FFFF, 1},   {0x03818, 0x0000FFFF, 0x0000FFFF, 1},
    {0x03820, 0x0000FFFF, 0x0000FFFF, 1},
};

// Compared with Global_oketRegTestMatrix, this has no rows at 0x029xx, 0x00408 and 0x0040C, gains
// 0x02820 and changes several masks.
const VREX_TAMB_PATTERN_ROW Global_rimbaRegTestMatrix[19] = {
    {0x00038, 0x0000FFFF, 0xFFFFFFFF, 1},  {0x02820, 0x0000FFFF, 0xFFFFFFFF, 1},
    {0x02800, 0xFFFFFFF0, 0xFFFFFFFF, 1},  {0x02804, 0xFFFFFFFF, 0xFFFFFFFF, 1},
    {0x02808, 0x000FFF80, 0x000FFFFF, 1},  {0x02810, 0x0000FFFF, 0x0000FFFF, 1},
    {0x02818, 0x0000FFFF, 0x0000FFFF, 1},  {0x05200, 0xFFFFFFFF, 0xFFFFFFFF, 128},
    {0x02168, 0x0000FFF8, 0x0000FFF8, 1},  {0x02160, 0x8000FFF8, 0x8000FFF8, 1},
    {0x00170, 0x0000FFFF, 0x0000FFFF, 1},  {0x00178, 0xC000FFFF, 0xC000FFFF, 1},
    {0x00410, 0x3FFFFFFF, 0x3FFFFFFF, 1},  {0x03800, 0xFFFFFFF0, 0xFFFFFFFF, 1},
    {0x03804, 0xFFFFFFFF, 0xFFFFFFFF, 1},  {0x03808, 0x000FFF80, 0x000FFFFF, 1},
    {0x03810, 0x0000FFFF, 0x0000FFFF, 1},  {0x03818, 0x0000FFFF, 0x0000FFFF, 1},
    {0x03820, 0x0000FFFF, 0x0000FFFF, 1},
};

// The rows of Global_rimbaRegTestMatrix without 0x00038 and 0x00178, and with 32 registers instead
// of 128 at 0x05200, which ends the block at 0x0527C.
const VREX_TAMB_PATTERN_ROW Global_WesloRegTestMatrix[17] = {
    {0x02820, 0x0000FFFF, 0xFFFFFFFF, 1},  {0x02800, 0xFFFFFFF0, 0xFFFFFFFF, 1},
    {0x02804, 0xFFFFFFFF, 0xFFFFFFFF, 1},  {0x02808, 0x000FFF80, 0x000FFFFF, 1},
    {0x02810, 0x0000FFFF, 0x0000FFFF, 1},  {0x02818, 0x0000FFFF, 0x0000FFFF, 1},
    {0x05200, 0xFFFFFFFF, 0xFFFFFFFF, 32}, {0x02168, 0x0000FFF8, 0x0000FFF8, 1},
    {0x02160, 0x8000FFF8, 0x8000FFF8, 1},  {0x00170, 0x0000FFFF, 0x0000FFFF, 1},
    {0x00410, 0x3FFFFFFF, 0x3FFFFFFF, 1},  {0x03800, 0xFFFFFFF0, 0xFFFFFFFF, 1},
    {0x03804, 0xFFFFFFFF, 0xFFFFFFFF, 1},  {0x03808, 0x000FFF80, 0x000FFFFF, 1},
    {0x03810, 0x0000FFFF, 0x0000FFFF, 1},  {0x03818, 0x0000FFFF, 0x0000FFFF, 1},
    {0x03820, 0x0000FFFF, 0x0000FFFF, 1},
};

// _VrexTambResetValueMatrix patches these rows by index, so inserting, removing or reordering one
// means changing the indices there too. Rows 0 to 11 start out active; rows 12 to 18 start out
// done, and some are activated for particular MAC ids.
const VREX_REGISTER_TEST_ENTRY BrindoResetValueMatrix[19] = {
    TambRegsResetRow(0x00000, 0xE403F706, 0x00000200, 0), TambRegsResetRow(0x00018, 0xE923B03F, 0x00000000, 0),
    TambRegsResetRow(0x00010, 0xFFFF80F0, 0x00000010, 0), TambRegsResetRow(0x00014, 0x00000001, 0x00000000, 0),
    TambRegsResetRow(0x0001C, 0xFFFFFFB0, 0x00000000, 0), TambRegsResetRow(0x00028, 0xFFFFFFFF, 0x00C28001, 0),
    TambRegsResetRow(0x0002C, 0xFFFFFFFF, 0x00000100, 0), TambRegsResetRow(0x00030, 0xFFFFFFFF, 0x00008808, 0),
    TambRegsResetRow(0x00038, 0xFFFFFFFF, 0x81008100, 0), TambRegsResetRow(0x00170, 0xFFFFFFFF, 0x00000000, 0),
    TambRegsResetRow(0x00178, 0x7FFF0000, 0x00000000, 0), TambRegsResetRow(0x0103C, 0xFFFF0000, 0x00000000, 0),
    TambRegsResetRow(0x05800, 0xFFFFFFFF, 0x00000000, 1), TambRegsResetRow(0x05B00, 0xFFFFFFFF, 0x00041804, 1),
    TambRegsResetRow(0x04200, 0xFFFFFFFF, 0x00000008, 1), TambRegsResetRow(0x00100, 0xFFFFFFFF, 0x00400000, 1),
    TambRegsResetRow(0x00400, 0xFFFFFFFF, 0xA40400F8, 1), TambRegsResetRow(0x05CB0, 0xFFFFFFFF, 0x00000000, 1),
    TambRegsResetRow(0x05820, 0xFFFFFFFF, 0x62004003, 1),
};

std::span<const VREX_TAMB_PATTERN_ROW> _VrexTambPatternMatrix(uint64_t mac_id) {
    // Must come before the range test below, which would otherwise give 53 and 54 the Weslo
    // matrix. For example, 52 gets Weslo, 2 gets oket and 10 gets rimba.
    if (mac_id == 53 || mac_id == 54) return {};
    if (mac_id >= 50 && mac_id <= 62) return Global_WesloRegTestMatrix;
    if (mac_id < 3) return Global_oketRegTestMatrix;
    return Global_rimbaRegTestMatrix;
}

// Fills the caller's copy and patches it for the MAC id, leaving the shared table untouched. Later
// steps build on earlier ones, so their order counts. Ids 63 to 66 keep the table as it stands.
void _VrexTambResetValueMatrix(VREX_ADAPTER_NODE* node, VREX_REGISTER_TEST_ENTRY (&rows)[19]) {
    std::memcpy(rows, BrindoResetValueMatrix, sizeof(rows));
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint64_t m = KopGetMacType(handle);
    if (m == 67 || m == 69 || m == 68 || m >= 70) rows[1].CompareMask = VREX_TAMB_CTRL_EXT_RESET_MASK_LATER;
    if (m == 67 || m == 69) rows[2].ExpectedValue = 0x00080010;
    // Rows 4 and 11 are offsets 0x0001C and 0x0103C.
    if (m == 69) rows[4].ResultFlag = rows[11].ResultFlag = 1;
    if (m < 70) return;
    rows[2].ResultFlag = rows[11].ResultFlag = 1;
    // Offset 0x00014 must now read with both low bits set, where the table compares bit 0 alone
    // and expects it clear.
    rows[3].CompareMask = rows[3].ExpectedValue = 3;
    // An empty mask leaves no bit of offset 0x0001C to compare.
    rows[4].CompareMask = rows[4].ExpectedValue = 0;
    KOP_FLASH_INFORMATION flash{};
    // Preset because the status of the query is dropped: if the call leaves the structure alone,
    // the port counts as having no flash.
    flash.FlashId = kTambRegsNoFlash;
    static_cast<void>(KopGetFlashInfoStructure(handle, &flash));
    if (m == 72) {
        // Leaves bits 7 and 19 of offset 0 out of the comparison; the expected value has both
        // clear.
        rows[0].CompareMask = 0xFFF7FF7F;
        rows[0].ExpectedValue = 0x08140641;
        rows[2].ExpectedValue = 0x04082B40;
        rows[12].CompareMask = 0xFFFFFFFB;
        rows[12].ExpectedValue = 0;
        // Activates offsets 0x00100, 0x00400 and 0x05CB0, which the table marks as done.
        rows[15].ResultFlag = rows[16].ResultFlag = rows[17].ResultFlag = 0;
    }
    // Row 2 was marked done above, and the copy takes that flag along, so offset 0x00014 is
    // dropped from the test as well. This has to stay after the flag is set.
    if (m == 71 || (m == 70 && flash.FlashId == kTambRegsNoFlash)) rows[3] = rows[2];
    uint32_t wake = 0;
    // The conditions run from cheap to costly: the wake-up register is read only on id 70 without
    // flash and with the role. A failed read counts as the bit being clear.
    const bool flashless_rows = m == 70 && flash.FlashId == kTambRegsNoFlash &&
                                TambRegsHasRole(handle, KOP_TAMB_ROLE_DIAG_RESET_ROWS_NO_FLASH) &&
                                KopReadMacRegister32(handle, kTambRegsWakeUpStatus, &wake) == KOP_SUCCESS &&
                                (wake & kTambRegsWakeUpStatusBit) != 0;
    if (flashless_rows || TambRegsHasRole(handle, KOP_TAMB_ROLE_DIAG_RESET_ROWS)) {
        // Activates offsets 0x05800, 0x05B00 and 0x04200. On id 72 the mask set above for row 12
        // comes into play only if this line runs.
        rows[12].ResultFlag = rows[13].ResultFlag = rows[14].ResultFlag = 0;
    }
}

// ---- the tests ----

uint32_t _VrexTambTestAdapterRegisters(VREX_ADAPTER_NODE* node, uint32_t* failing_offset, int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopDebugPrint(kTambRegsProgress, "Entering Gigabit Tamb register test\n");
    KopDebugPrint(kTambRegsProgress, "Stopping the adapter\n");
    // Stopped first because the pattern rows overwrite registers the adapter works with.
    KopStopAdapter(handle);
    const uint64_t m = KopGetMacType(handle);
    uint32_t status = KOP_SUCCESS;
    uint32_t offset = kTambRegsAllPassed;
    if (m == 53 || m == 54) {
        // These parts only show that CTRL answers; they count as passed either way.
        for (uint32_t i = 0; i < kTambRegsCtrlReads; ++i) {
            uint32_t ctrl = 0;
            KopReadMacRegister32(handle, kTambRegsCtrl, &ctrl);
            // All zeros and all ones both count as no answer; the first other value ends the loop.
            if (ctrl != 0 && ctrl != 0xFFFFFFFF) break;
            KopDebugPrint(kTambRegsFailure, "CTRL Reg read: 0x%08x\n", ctrl);
        }
    }
    const std::span<const VREX_TAMB_PATTERN_ROW> matrix = _VrexTambPatternMatrix(m);
    // Taken before any pattern is written, or the patterns themselves would be saved. With an
    // empty matrix both the save and the restore do nothing.
    TambRegsSaved saved(handle, matrix);
    if (!matrix.empty()) {
        // Failures on ids 50 to 62 are printed under the progress category, so a debug mask
        // showing only failures does not show them. The returned status is the same.
        const uint32_t failure_category = m >= 50 && m <= 62 ? kTambRegsProgress : kTambRegsFailure;
        for (const VREX_TAMB_PATTERN_ROW& row : matrix) {
            KopDebugPrint(kTambRegsProgress, "Testing register %08x\n", row.Offset);
            const uint32_t errors =
                _VrexBlockPatternTest(node, row.Offset, row.ReadMask, row.WriteMask, row.Count, stop);
            if (errors == 0) continue;
            // This is the start of the row, not the exact register: an error at 0x05204 is
            // reported as 0x05200. The first failing row ends the test.
            offset = row.Offset;
            KopDebugPrint(failure_category, "MAC register test failed with %d errors\n", errors);
            KopDebugPrint(failure_category, "Last register tested CSR offset %08x\n", row.Offset);
            status = VREX_REGISTER_TEST_FAILED;
            break;
        }
    }
    // Set before the PHY test, so a PHY failure returns an error status while the offset still
    // says that all rows passed.
    if (failing_offset != nullptr) *failing_offset = offset;
    KopDebugPrint(kTambRegsProgress, "Resetting the adapter to clear bad values in registers\n");
    // Runs after a failure too. The reset must come before the restore, since it would wipe the
    // values written back.
    KopResetAdapter(handle);
    KopStopAdapter(handle);
    saved.Restore();
    if (status != KOP_SUCCESS) return status;
    // Ids 53 and 54 reach this as well: their empty matrix leaves the status at success, so on
    // copper the PHY test decides their result.
    if (m >= 6 && TambRegsCopper(node)) return _VrexTambTestPhyRegisters(node);
    return KOP_SUCCESS;
}

// Resets the register set and compares it with the patched reset values instead of writing
// patterns, so there is nothing to save or restore. The result is the status alone; nothing is
// written through the second parameter.
uint32_t _VrexBrindoTestAdapterRegisters(VREX_ADAPTER_NODE* node, uint32_t* /*failing_offset*/, int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    VREX_REGISTER_TEST_ENTRY rows[19];
    _VrexTambResetValueMatrix(node, rows);
    KopDebugPrint(kTambRegsProgress, "Entering Gigabit Brindo register test rows = %d\n",
                  static_cast<int>(std::size(rows)));
    uint32_t index = 0;
    // The index filled in here is needed by the pop at the end, so any new exit after this line
    // must go through that pop.
    KopPushDebugPrintMaskIfSet(kTambRegsProgress, 6, &index, true);
    KopDebugPrint(kTambRegsProgress, "Issuing a ctrl.reset to reset the register set\n");
    uint32_t ctrl = 0;
    KopReadMacRegister32(handle, kTambRegsCtrl, &ctrl);
    // The other control bits are written back as read; only the reset bit is added.
    KopWriteMacRegister32(handle, kTambRegsCtrl, ctrl | kTambRegsCtrlReset);
    KopDebugPrint(kTambRegsProgress, "Checking register set after reset for expected values\n");
    // Gives the reset time to finish, so that the rows do not read registers still in transition.
    KopDelayMilliseconds(100);
    uint32_t status = _VrexRunMacRegisterTestMatrix(node, rows, static_cast<uint32_t>(std::size(rows)), stop);
    // A mismatch skips both the second reset and the PHY test, and its status is returned as it
    // is.
    if (status == KOP_SUCCESS) {
        KopResetAdapter(handle);
        KopStopAdapter(handle);
        if (TambRegsCopper(node)) status = _VrexTambTestPhyRegisters(node);
    }
    KopPopDebugPrintMaskIfSet(kTambRegsProgress, index);
    return status;
}

// Makes up to three attempts, each of which resets the PHY, checks that the advertisement register
// shows its reset bits, then writes a test value and reads it back. The first attempt to pass both
// checks ends the test with success; otherwise the last attempt's failure is returned.
uint32_t _VrexTambTestPhyRegisters(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopDebugPrint(kTambRegsProgress, "Testing PHY registers\n");
    const uint64_t m = KopGetMacType(handle);
    // Id 50 gets an extra reset and half a second of settling before the first attempt.
    if (m == 50) {
        KopResetAdapter(handle);
        KopStopAdapter(handle);
        KopDelayMilliseconds(500);
    }
    const uint32_t phy_type = TambRegsPhyType(node);
    // These types are reset through their own control register; all others, including the 0 of an
    // unknown type, need a reset of the whole adapter.
    const bool soft = phy_type == 3 || phy_type == 4 || phy_type == 6 || phy_type == 8;
    uint32_t status = VREX_PHY_REGISTER_TEST_FAILED;
    for (uint32_t attempt = 0; attempt < kTambRegsPhyAttempts; ++attempt) {
        uint16_t restore = kTambRegsRestoreFull;
        if (soft) {
            KopDebugPrint(kTambRegsProgress, "Soft reset the PHY\n");
            uint16_t control = 0;
            KopReadPhyRegister16(handle, kTambRegsPhyControl, &control);
            KopWritePhyRegister16(handle, kTambRegsPhyControl, static_cast<uint16_t>(control | kTambRegsPhySoftReset));
            // The value to leave behind depends on the kind of reset, so it is chosen anew in each
            // attempt along with it.
            restore = kTambRegsRestoreSoft;
        } else {
            KopDebugPrint(kTambRegsProgress, "Perform full adapter RESET to reset PHY\n");
            KopResetAdapter(handle);
            KopStopAdapter(handle);
        }
        KopDelayMilliseconds(1000);
        // The family state may be fetched only for an adapter of this family, hence the same check
        // as in TambRegsPhyType. It follows the reset and the wait, so the PHY parameters are in
        // place before the first register read.
        if (_KopIsAdapterHandleValid(handle, __FILE__, __LINE__) &&
            handle->Functions.ReleaseAdapter == _KopTambReleaseAdapter) {
            _KopTambEnsurePhyParams(_KopTambGetFamilyState(handle));
        }
        uint16_t value = 0;
        KopReadPhyRegister16(handle, kTambRegsPhyAdvertise, &value);
        // All four bits must be set: 0x01E1 passes, while a leftover 0x0C61 gives 0x0060 and
        // fails, which shows that the reset did not take effect.
        if ((value & kTambRegsPhyAdvertiseAfterReset) != kTambRegsPhyAdvertiseAfterReset) {
            KopDebugPrint(kTambRegsFailure, "PHY Reset Test FAILED - PHY reg %d read 0x%04x after reset\n",
                          kTambRegsPhyAdvertise, value);
            status = VREX_PHY_REGISTER_TEST_FAILED;
            continue;
        }
        KopWritePhyRegister16(handle, kTambRegsPhyAdvertise, kTambRegsPhyTestValue);
        KopReadPhyRegister16(handle, kTambRegsPhyAdvertise, &value);
        // A read that left the variable unchanged cannot pass here: the value from the check above
        // has bits 5-8 all set, and the test value does not.
        if (value == kTambRegsPhyTestValue) {
            KopWritePhyRegister16(handle, kTambRegsPhyAdvertise, restore);
            return KOP_SUCCESS;
        }
        KopDebugPrint(kTambRegsFailure, "PHY Read/Write Test FAILED - PHY reg %d wrote 0x%04x but read 0x%04x\n",
                      kTambRegsPhyAdvertise, kTambRegsPhyTestValue, value);
        status = VREX_PHY_WRITE_FAILED;
        // The register holds the test value: put back what a reset leaves there.
        if (attempt + 1 == kTambRegsPhyAttempts) KopWritePhyRegister16(handle, kTambRegsPhyAdvertise, restore);
    }
    return status;
}

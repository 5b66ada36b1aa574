// The gigabit management-firmware tests: the firmware interface (a null command when the host
// interface is enabled), the OMV self-test (command 0x42, its result in 0x5B6C) and the OMV status,
// which tells why OMV failed from the firmware's registers.
#include "tamb_d_mng.h"

#include <iterator>

#include "kop.h"
#include "kopdeviceids.h"
#include "kopregistry.h"
#include "tamb_d.h"
#include "tamb_flash.h"
#include "tamb_i.h"
#include "tamb_i_phy.h"
#include "mell_mac.h"
#include "mell_mbx.h"
#include "vrexops.h"

namespace {

constexpr uint32_t kTambMngProgress = 0x100000;
constexpr uint32_t kTambMngFailure = 0x900000;

constexpr uint32_t kTambMngStatusOmvWrongSku = 0xC86B800F;     // OMV cannot run on this adapter
constexpr uint32_t kTambMngStatusOmvDiagFailed = 0xC86B800E;   // OMV self-diagnostic failed
constexpr uint32_t kTambMngStatusOmvBistFailed = 0xC86B8010;   // OMV internal BIST failed

// Bit 11 of register 0x34 decides whether OMV can run on the part. _VrexTambOmvSelfDiagnostic and
// TambMngFailedStatus both test it before they send the firmware anything.
constexpr uint32_t kTambMngInterconnect = 0x34, kTambMngOmvSku = 1u << 11;
constexpr uint32_t kTambMngHicr = 0x8F00, kTambMngHicrEnabled = 1u << 0;
constexpr uint32_t kTambMngSelfTest = 0x5B6C;
constexpr uint32_t kTambMngFwsm = 0x5B54, kTambMngFwsmModeShift = 19, kTambMngFwsmModeMask = 0x3F;
// Enabled means that bits 3 to 1 read exactly 6: bits 1 and 2 set, bit 3 clear. A value of 0xE
// fails the test although both set bits are there, so compare for equality and do not just test
// for nonzero.
constexpr uint32_t kTambMngFwsmEnabledMask = 0xE, kTambMngFwsmEnabled = 6, kTambMngFwsmResetMask = 0x70000;
// Both masks are tested in full: bits 17 and 15 for the LAN, and bits 7 to 2 for the filters. One
// clear bit in a group is enough to report that group's error.
constexpr uint32_t kTambMngManc = 0x5820, kTambMngMancLan = 0x28000, kTambMngMancFilters = 0xFC;
constexpr uint32_t kTambMngFirmwareClock = 0x8F14;
constexpr uint8_t kTambMngNullCommand = 0, kTambMngSelfTestCommand = 0x42;
// Forty polls of 100 ms give the self-test about 4 seconds to store its result.
constexpr uint32_t kTambMngSelfTestPolls = 40, kTambMngSelfTestPollMs = 100;
constexpr uint32_t kTambMngModeReads = 5, kTambMngModeReadMs = 400, kTambMngClockWaitMs = 1000;
constexpr uint32_t kTambMngTestOmvId = 0x10;

// The value starts at 0 and the status of the read is dropped, so a read that stores nothing looks
// like a register full of zeros to the callers.
uint32_t TambMngRead(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, offset, &value);
    return value;
}

// Decides by the adapter's own test list whether OMV applies. A failed query counts as not listed,
// which _VrexTambTestOmv turns into KOP_NOT_IMPLEMENTED.
bool TambMngListsOmv(VREX_ADAPTER_NODE* node) {
    uint32_t ids[128] = {};
    // The count goes in as the capacity of the array and is then used as the number of entries.
    // The second bound in the loop keeps the index inside the array even if a larger count comes
    // back.
    uint32_t count = 128;
    if (_VrexTambGetSupportedTests(node, &count, ids) != KOP_SUCCESS) return false;
    for (uint32_t i = 0; i < count && i < 128; ++i) {
        if (ids[i] == kTambMngTestOmvId) return true;
    }
    return false;
}

// Takes bits 24 to 19 as a number: 0x00180006 shifted right by 19 gives 3. The low bits, which
// hold the enabled pattern, do not affect it.
uint32_t TambMngFwsmMode(uint32_t fwsm) { return (fwsm >> kTambMngFwsmModeShift) & kTambMngFwsmModeMask; }

// The self-test's outcome as a code, after OMV failed for another reason than its absence.
uint32_t TambMngFailedStatus(VREX_ADAPTER_NODE* node, uint32_t* code) {
    // The checks run from plain register reads to the slow self-test, and the first one that
    // matches sets the code and returns. KOP_SUCCESS here means that a cause was stored, not that
    // OMV works. With all waits used up the call takes about 6.6 seconds: 1.6 for the reset bits,
    // 1 for the clock and 4 for the self-test.
    KOP_ADAPTER_HANDLE handle = node->Handle;
    if ((TambMngRead(handle, kTambMngInterconnect) & kTambMngOmvSku) == 0) {
        *code = VREX_OMV_ADAPTER_NOT_OMV;
        KopDebugPrint(kTambMngFailure, "_VrexTambGetOmvStatus: OMV Fail - Setting VREX_OMV_ADAPTER_NOT_OMV\n");
        return KOP_SUCCESS;
    }
    if ((TambMngRead(handle, kTambMngFwsm) & kTambMngFwsmEnabledMask) != kTambMngFwsmEnabled) {
        *code = VREX_OMV_DISABLED;
        KopDebugPrint(kTambMngFailure, "_VrexTambGetOmvStatus: OMV Fail - Setting VREX_OMV_DISABLED\n");
        return KOP_SUCCESS;
    }
    // Firmware caught in a reset loop shows its reset-state bits changing.
    const uint32_t first = TambMngRead(handle, kTambMngFwsm) & kTambMngFwsmResetMask;
    // Five reads with 400 ms between them watch the bits for 1.6 seconds. The first comparison
    // follows the reference read at once, and no wait follows the last.
    for (uint32_t i = 0; i < kTambMngModeReads; ++i) {
        if ((TambMngRead(handle, kTambMngFwsm) & kTambMngFwsmResetMask) != first) {
            *code = VREX_OMV_FW_RESET_LOOP;
            KopDebugPrint(kTambMngFailure, "_VrexTambGetOmvStatus: OMV Fail - Setting VREX_OMV_FW_RESET_LOOP\n");
            return KOP_SUCCESS;
        }
        if (i + 1 < kTambMngModeReads) KopDelayMilliseconds(kTambMngModeReadMs);
    }
    // A firmware whose clock stands still.
    const uint32_t clock = TambMngRead(handle, kTambMngFirmwareClock);
    // The two clock reads need this second between them: a working clock read twice in a row could
    // give the same value and be reported as stopped.
    KopDelayMilliseconds(kTambMngClockWaitMs);
    if (TambMngRead(handle, kTambMngFirmwareClock) == clock) {
        *code = VREX_OMV_FW_CLOCK_ERROR;
        KopDebugPrint(kTambMngFailure, "_VrexTambGetOmvStatus: OMV Fail - Setting VREX_OMV_FW_CLOCK_ERROR\n");
        return KOP_SUCCESS;
    }
    uint32_t result = 0;
    const uint32_t status = _VrexTambRunOmvSelfTest(node, &result);
    // If the command itself fails, the code is left as the caller set it, which is VREX_OMV_NONE
    // in _VrexTambGetOmvStatus.
    if (status != KOP_SUCCESS) return status;
    *code = result;
    KopDebugPrint(kTambMngFailure, "_VrexTambGetOmvStatus: OMV Fail - Setting BIST result\n");
    return KOP_SUCCESS;
}

}  // namespace

// The null command has no result to collect, so the status of sending it is the whole test. With
// the enable bit clear nothing is sent and the test passes.
uint32_t _VrexTambTestFirmwareInterface(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_NOT_IMPLEMENTED;
    if ((TambMngRead(node->Handle, kTambMngHicr) & kTambMngHicrEnabled) == 0) return KOP_SUCCESS;
    return _KopTambSendFirmwareCommand(node->Handle, kTambMngNullCommand);
}

// Starts the firmware's self-test and polls the low half of 0x5B6C for its result. KOP_SUCCESS
// only says that the command went through: when the polls run out, it is still returned, with a
// result of 0. Callers therefore have to look at the result as well. The node must not be null, as
// it is not checked here.
uint32_t _VrexTambRunOmvSelfTest(VREX_ADAPTER_NODE* node, uint32_t* result) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    *result = 0;
    // The low half has to be cleared before the command goes out, or a result from an earlier run
    // would end the polling at once. The upper half is kept: 0x12340001 becomes 0x12340000.
    KopWriteMacRegister32(handle, kTambMngSelfTest, TambMngRead(handle, kTambMngSelfTest) & 0xFFFF0000u);
    const uint32_t status = _KopTambSendFirmwareCommand(handle, kTambMngSelfTestCommand);
    KopDebugPrint(kTambMngProgress, "_VrexTambRunOmvSelfTest: _KopTambHostInterfaceCommand returned 0x%08x - %s\n",
                  status, KopGetStatusText(status));
    if (status != KOP_SUCCESS) return status;
    for (uint32_t i = 0; i < kTambMngSelfTestPolls; ++i) {
        const uint32_t low = TambMngRead(handle, kTambMngSelfTest) & 0xFFFF;
        if (low != 0) {
            *result = low;
            KopDebugPrint(kTambMngProgress, "_VrexTambRunOmvSelfTest: Result from self test 0x%04x\n", low);
            break;
        }
        KopDelayMilliseconds(kTambMngSelfTestPollMs);
    }
    return KOP_SUCCESS;
}

// Goes from the cheapest proof to the full one: the OMV bit, then a null command to show that the
// firmware answers, then the self-test. A failed null command gets its own OMV status, while a
// failure to start the self-test returns the status of the command unchanged.
uint32_t _VrexTambOmvSelfDiagnostic(VREX_ADAPTER_NODE* node) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    if ((TambMngRead(handle, kTambMngInterconnect) & kTambMngOmvSku) == 0) {
        KopDebugPrint(kTambMngFailure, "OMV configured on a non-OMV skew!\n");
        return kTambMngStatusOmvWrongSku;
    }
    uint32_t status = _KopTambSendFirmwareCommand(handle, kTambMngNullCommand);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kTambMngFailure, "Host Interface NULL command failed code %x - %s\n", status,
                      KopGetStatusText(status));
        return kTambMngStatusOmvDiagFailed;
    }
    uint32_t result = 0;
    status = _VrexTambRunOmvSelfTest(node, &result);
    if (status != KOP_SUCCESS) return status;
    if (result == VREX_TAMB_OMV_GOOD_RESULT) return KOP_SUCCESS;
    KopDebugPrint(kTambMngFailure, "OMV BIST returned 0x%x\n", result);
    return kTambMngStatusOmvBistFailed;
}

// The caller can tell absence from failure: KOP_NOT_IMPLEMENTED when the adapter does not list the
// test, otherwise the outcome of the diagnostic. _VrexTambGetOmvStatus branches on this
// difference.
uint32_t _VrexTambTestOmv(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return 1;
    if (!TambMngListsOmv(node)) return KOP_NOT_IMPLEMENTED;
    return _VrexTambOmvSelfDiagnostic(node);
}

// Runs the whole OMV test first and fills the three outputs by its outcome. The return value tells
// how the query went, so a failed OMV can come back as KOP_SUCCESS with the fail state and a code.
// The outputs are untouched when a pointer is null.
uint32_t _VrexTambGetOmvStatus(VREX_ADAPTER_NODE* node, uint32_t* state, uint32_t* code, uint32_t* mode,
                               void* /*first*/, void* /*second*/) {
    if (node == nullptr || state == nullptr || code == nullptr || mode == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint32_t omv = _VrexTambTestOmv(node);
    *mode = 0;
    if (omv == KOP_SUCCESS) {
        *state = VREX_TAMB_OMV_STATE_PASS;
        *code = VREX_OMV_NONE;
        *mode = TambMngFwsmMode(TambMngRead(handle, kTambMngFwsm));
        uint32_t result = 0;
        // The test above has already run the self-test but keeps its result to itself, so it runs
        // a second time here to get the value for the code.
        const uint32_t status = _VrexTambRunOmvSelfTest(node, &result);
        if (status == KOP_SUCCESS) {
            *code = result;
            KopDebugPrint(kTambMngProgress, "_VrexTambGetOmvStatus: OMV Pass - Setting BIST result\n");
            return KOP_SUCCESS;
        }
        // The second run could not be started although the first one passed. The management
        // control register is searched for a reason, the LAN bits before the filters. If both
        // groups are complete, the code stays VREX_OMV_NONE, and in each case the state stays at
        // pass while the failed status is returned.
        const uint32_t manc = TambMngRead(handle, kTambMngManc);
        if ((manc & kTambMngMancLan) != kTambMngMancLan) {
            *code = VREX_OMV_LAN_CONNECTIVITY_ERROR;
            KopDebugPrint(kTambMngFailure, "_VrexTambGetOmvStatus: OMV Pass - Setting VREX_OMV_LAN_CONNECTIVITY_ERROR\n");
        } else if ((manc & kTambMngMancFilters) != kTambMngMancFilters) {
            *code = VREX_OMV_PACKET_TYPE_FILTERS_ERROR;
            KopDebugPrint(kTambMngFailure,
                          "_VrexTambGetOmvStatus: OMV Pass - Setting VREX_OMV_PACKET_TYPE_FILTERS_ERROR\n");
        }
        return status;
    }
    if (omv == KOP_NOT_IMPLEMENTED) {
        *state = VREX_TAMB_OMV_STATE_NOT_IMPLEMENTED;
        *code = VREX_OMV_ADAPTER_NOT_OMV;
        // The order matters: the handle must be valid before its function table is read, and the
        // ReleaseAdapter comparison must show a handle of this family before the family's role
        // check is made.
        if (_KopIsAdapterHandleValid(handle, __FILE__, __LINE__) &&
            handle->Functions.ReleaseAdapter == _KopTambReleaseAdapter &&
            KopTambHasRole(handle, KOP_TAMB_ROLE_DIAG_OMV)) {
            *code = VREX_OMV_WRONG_NVM_TYPE;
            KopDebugPrint(kTambMngFailure,
                          "_VrexTambGetOmvStatus: Omv Not Implemented - Setting Code = VREX_OMV_WRONG_NVM_TYPE\n");
            // Being in flash overrides the NVM type code just set, so the wrong type is reported
            // only for an NVM that is not in flash.
            if (_KopTambIsNvmInFlash(handle)) *code = VREX_OMV_DISABLED;
        }
        return KOP_NOT_IMPLEMENTED;
    }
    *state = VREX_TAMB_OMV_STATE_FAIL;
    *code = VREX_OMV_NONE;
    *mode = TambMngFwsmMode(TambMngRead(handle, kTambMngFwsm));
    return TambMngFailedStatus(node, code);
}

// ---- the thermal sensor's alarms ----

namespace {

constexpr uint32_t kTambThermalOverheated = 0xC86B8019;
// Also returned for an unusable node, missing family state or a semaphore that could not be taken,
// so this status alone does not prove that an alarm came at the wrong temperature.
constexpr uint32_t kTambThermalWrongAlarm = 0xC86B8021;
constexpr uint32_t kTambThermalTemperature = 0x8100, kTambThermalState = 0x8110, kTambThermalOverride = 0x811C;
constexpr uint32_t kTambThermalOverrideOn = 0x80000000;
constexpr uint32_t kTambThermalThresholds[3] = {0x8104, 0x8108, 0x810C};
// The low bytes 0x6E, 0x73 and 0x78 are 110, 115 and 120, each one below a rising change in
// kTambThermalSteps (111, 116 and 121). These values and that table have to be changed together.
constexpr uint32_t kTambThermalTestThresholds[3] = {0x030A006E, 0x100A0073, 0x800A0078};
constexpr uint32_t kTambThermalStateBits = (1u << 30) | (1u << 1) | (1u << 0);
constexpr int32_t kTambThermalHottest = 90;

// One expected change of the alarm bits: the exact forced temperature at which it must appear and
// the full set of bits from then on.
struct TambThermalStep {
    int32_t Temperature;  // the first step's is the part's own
    uint32_t State;
};
constexpr TambThermalStep kTambThermalSteps[7] = {
    {0, 0},
    {111, 1u << 30},
    {116, (1u << 30) | (1u << 1)},
    {121, (1u << 30) | (1u << 1) | (1u << 0)},
    {109, (1u << 30) | (1u << 1)},
    {104, 1u << 30},
    {99, 0},
};
// Index of the last step reached by warming, the one at 121. Steps 4 to 6 are reached by cooling,
// so this has to follow any change to the table.
constexpr uint32_t kTambThermalLastRise = 3;

const char* TambThermalFlag(uint32_t state, uint32_t bit) { return (state & bit) != 0 ? " TRUE " : "FALSE "; }

// The walk itself; the thresholds are programmed and the override is on.
uint32_t TambThermalWalk(KOP_ADAPTER_HANDLE handle, mell_hw* hw, int32_t start) {
    uint32_t step = 0;
    int32_t t = start;
    bool first = true;
    uint32_t previous = 0;
    for (;;) {
        // The semaphore is held for one sample only, from the forced temperature to the reading of
        // its state, and is given back before anything is judged. So no return from this function
        // leaves it taken.
        if (mell_get_hw_semaphore_generic(hw) != MELL_SUCCESS) return kTambThermalWrongAlarm;
        // The temperature goes in as nine bits beside the enable bit: 111 is written as
        // 0x8000006F.
        KopWriteMacRegister32(handle, kTambThermalOverride, (static_cast<uint32_t>(t) & 0x1FF) | kTambThermalOverrideOn);
        KopDelayMilliseconds(50);
        const uint32_t state = TambMngRead(handle, kTambThermalState) & kTambThermalStateBits;
        mell_put_hw_semaphore_generic(hw);
        KopDebugPrint(kTambMngProgress, "Thermal state : %d\t%03d\t%s\t%s\t%s\n", step, t,
                      TambThermalFlag(state, 1u << 30), TambThermalFlag(state, 1u << 1), TambThermalFlag(state, 1u << 0));
        // Samples are judged only when the bits change, plus the very first one, which must show
        // no alarm at the starting temperature. A change at 110 instead of 111 fails here because
        // the temperature does not match the step.
        if (first || state != previous) {
            const int32_t expected = step == 0 ? start : kTambThermalSteps[step].Temperature;
            if (t != expected || state != kTambThermalSteps[step].State) return kTambThermalWrongAlarm;
            if (++step == std::size(kTambThermalSteps)) return KOP_SUCCESS;
        }
        first = false;
        previous = state;
        // The step was advanced above, so this already looks at the next target: once 121 is
        // accepted, step is 4 and the temperature turns to 120.
        const bool rising = step <= kTambThermalLastRise;
        t += rising ? 1 : -1;
        // Catches a change that comes late or not at all. If the bits are still the same at 111,
        // the temperature moves on to 112, past the target, and the walk ends. This also keeps the
        // loop from running for ever.
        if (rising ? t > kTambThermalSteps[step].Temperature : t < kTambThermalSteps[step].Temperature)
            return kTambThermalWrongAlarm;
    }
}

}  // namespace

// Prepares the sensor, lets TambThermalWalk do the test and then undoes the setup on a common
// path. The early returns above the first semaphore call happen before any register has been
// touched, so they need no cleanup.
uint32_t _VrexTambTestOverheatingAlarms(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kTambMngProgress, "Entering _VrexTambTestOverheatingAlarms Test\n");
    if (node == nullptr || !_KopIsAdapterHandleValid(node->Handle, __FILE__, __LINE__) ||
        node->Handle->Functions.ReleaseAdapter != _KopTambReleaseAdapter)
        return kTambThermalWrongAlarm;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopTambFamilyState* family = _KopTambGetFamilyState(handle);
    if (family == nullptr) return kTambThermalWrongAlarm;
    mell_hw* hw = &family->hw;
    uint32_t result = KOP_SUCCESS;
    bool programmed = false;
    uint32_t saved[3] = {};
    if (mell_get_hw_semaphore_generic(hw) != MELL_SUCCESS) {
        result = kTambThermalWrongAlarm;
    } else {
        const uint32_t override = TambMngRead(handle, kTambThermalOverride);
        // An override left on would hide the part's own temperature, which is needed next, so it
        // is switched off and given 10 ms.
        if ((override & kTambThermalOverrideOn) != 0) {
            KopWriteMacRegister32(handle, kTambThermalOverride, override & ~kTambThermalOverrideOn);
            KopDelayMilliseconds(10);
        }
        const uint32_t reading = TambMngRead(handle, kTambThermalTemperature);
        const auto t = static_cast<int32_t>(reading & 0x1FF);
        if (t > kTambThermalHottest) {
            result = kTambThermalOverheated;
            mell_put_hw_semaphore_generic(hw);
        } else {
            // The walk starts at the part's own temperature, bit 8 its sign.
            const int32_t start = (reading & 0x100) != 0 ? -static_cast<int32_t>(reading & 0xFF) : t;
            for (uint32_t i = 0; i < 3; ++i) {
                saved[i] = TambMngRead(handle, kTambThermalThresholds[i]);
                KopWriteMacRegister32(handle, kTambThermalThresholds[i], kTambThermalTestThresholds[i]);
            }
            // Tells the cleanup that the saved array holds real values. Without it, a run that
            // stopped earlier would write zeros over the thresholds.
            programmed = true;
            KopWriteMacRegister32(handle, kTambThermalOverride,
                                  (static_cast<uint32_t>(start) & 0x1FF) | kTambThermalOverrideOn);
            // Given back before the walk, which takes the semaphore anew for each sample.
            mell_put_hw_semaphore_generic(hw);
            KopDelayMilliseconds(500);
            result = TambThermalWalk(handle, hw, start);
        }
    }
    // The override goes off again, and the thresholds the part had come back.
    if (mell_get_hw_semaphore_generic(hw) == MELL_SUCCESS) {
        KopWriteMacRegister32(handle, kTambThermalOverride,
                              TambMngRead(handle, kTambThermalOverride) & ~kTambThermalOverrideOn);
        if (programmed) {
            for (uint32_t i = 0; i < 3; ++i) KopWriteMacRegister32(handle, kTambThermalThresholds[i], saved[i]);
        }
        mell_put_hw_semaphore_generic(hw);
    }
    return result;
}

// ---- the PHY's power-down ----

namespace {

constexpr uint32_t kTambPhyTestFailed = 0xC86B8011;  // PHY register test failed
constexpr uint32_t kTambPhyTestType = 8;
constexpr uint32_t kTambPhyTestCtrl = 0, kTambPhyTestPowerDown = 1u << 24;
constexpr uint32_t kTambPhyTestIdReg = 2;
constexpr uint16_t kTambPhyTestVendor = 0x0141;
constexpr uint32_t kTambPhyTestSettleMs = 500;

// Starts at 0, so a read that stores nothing also yields 0, the value the power-down test expects
// from a PHY that is off.
uint16_t TambPhyTestVendor(KOP_ADAPTER_HANDLE handle) {
    uint16_t value = 0;
    KopReadPhyRegister16(handle, kTambPhyTestIdReg, &value);
    return value;
}

}  // namespace

// Shows that the PHY answers, powers it down, shows that it no longer answers, and brings it back
// with a reset. The first check is needed because a PHY that was dead from the start would
// otherwise pass as powered down. The test resets the adapter twice, so it disturbs any running
// link.
uint32_t _VrexTambTestPhyPowerDown(VREX_ADAPTER_NODE* node) {
    if (node == nullptr || !_KopIsAdapterHandleValid(node->Handle, __FILE__, __LINE__) ||
        node->Handle->Functions.ReleaseAdapter != _KopTambReleaseAdapter)
        return KOP_NOT_IMPLEMENTED;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopTambFamilyState* family = _KopTambGetFamilyState(handle);
    // The PHY type is compared right below, so the parameters have to be filled in first.
    if (family != nullptr) _KopTambEnsurePhyParams(family);
    if (family == nullptr || family->hw.phy.type != kTambPhyTestType) return KOP_NOT_IMPLEMENTED;
    KopDebugPrint(kTambMngProgress, "Starting Ristelon PHY Powerdown Test\n");
    KopDebugPrint(kTambMngProgress, "Resetting the adapter and validating PHY is working...\n");
    KopResetAdapter(handle);
    KopDelayMilliseconds(kTambPhyTestSettleMs);
    uint16_t vendor = TambPhyTestVendor(handle);
    if (vendor != kTambPhyTestVendor) {
        KopDebugPrint(kTambMngFailure, "PHY ID Vendor incorrect. Read 0x%04x but expected 0x%04x\n", vendor,
                      kTambPhyTestVendor);
        return kTambPhyTestFailed;
    }
    KopDebugPrint(kTambMngProgress, "Phy is working, powering down now via bit 24 in CTRL register...\n");
    // Only the power-down bit is added; the other control bits are written back as read.
    KopWriteMacRegister32(handle, kTambPhyTestCtrl, TambMngRead(handle, kTambPhyTestCtrl) | kTambPhyTestPowerDown);
    KopDelayMilliseconds(kTambPhyTestSettleMs);
    KopDebugPrint(kTambMngProgress, "Validating that PHY cannot be accessed by reading vendor ID register 2...\n");
    vendor = TambPhyTestVendor(handle);
    uint32_t result = KOP_SUCCESS;
    if (vendor != 0) {
        KopDebugPrint(kTambMngFailure, "PHY ID Vendor did not return 0 - returned 0x%04x. PHY did not power down\n",
                      vendor);
        result = kTambPhyTestFailed;
    } else {
        KopDebugPrint(kTambMngProgress, "Vendor ID correctly returned 0. Powering PHY up...\n");
    }
    // The reset powers the PHY up again, also when it did not go down.
    KopResetAdapter(handle);
    KopDelayMilliseconds(kTambPhyTestSettleMs);
    // The failure to power down is reported only now, after the reset, and the check for a working
    // PHY is left out in that case.
    if (result != KOP_SUCCESS) return result;
    vendor = TambPhyTestVendor(handle);
    if (vendor != kTambPhyTestVendor) {
        KopDebugPrint(kTambMngFailure, "PHY ID Vendor incorrect after power up. Read 0x%04x but expected 0x%04x\n",
                      vendor, kTambPhyTestVendor);
        return kTambPhyTestFailed;
    }
    KopDebugPrint(kTambMngProgress, "Vendor ID correctly returned value. Test passed!\n");
    return KOP_SUCCESS;
}

// ---- the link disconnect ----

namespace {

constexpr uint32_t kTambLinkTestControl = 0, kTambLinkTestSoftReset = 1u << 15;
constexpr uint32_t kTambLinkTestSpecificControl = 16, kTambLinkTestEnergyDetect = 3u << 8;
constexpr uint32_t kTambLinkTestSpecificStatus = 17, kTambLinkTestAsleep = 1u << 4;
constexpr uint32_t kTambLinkTestSettleMs = 10000, kTambLinkTestLookMs = 2000;
constexpr uint32_t kTambLinkTestPolls = 30, kTambLinkTestPollMs = 500;

uint16_t TambLinkTestRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint16_t value = 0;
    KopReadPhyRegister16(handle, reg, &value);
    return value;
}

// Energy-detect power-down on or off, then a soft reset of the PHY.
void TambLinkTestEnergyDetect(KOP_ADAPTER_HANDLE handle, bool on) {
    const uint16_t control = TambLinkTestRead(handle, kTambLinkTestSpecificControl);
    KopWritePhyRegister16(handle, kTambLinkTestSpecificControl,
                          static_cast<uint16_t>(on ? control | kTambLinkTestEnergyDetect
                                                   : control & ~kTambLinkTestEnergyDetect));
    KopWritePhyRegister16(handle, kTambLinkTestControl,
                          static_cast<uint16_t>(TambLinkTestRead(handle, kTambLinkTestControl) | kTambLinkTestSoftReset));
}

bool TambLinkTestAsleep(KOP_ADAPTER_HANDLE handle) {
    return (TambLinkTestRead(handle, kTambLinkTestSpecificStatus) & kTambLinkTestAsleep) != 0;
}

}  // namespace

// Works in two calls. With prepare nonzero it resets the adapter, needs a valid link and switches
// energy detect off; with prepare zero it switches energy detect on and waits for the PHY to
// report sleep. The second call relies on the state the first one left behind.
uint32_t _VrexTambTestLinkDisconnect(VREX_ADAPTER_NODE* node, uint8_t prepare, void* /*first*/, void* /*second*/,
                                     void* /*third*/, void* /*fourth*/) {
    if (node == nullptr || !_KopIsAdapterHandleValid(node->Handle, __FILE__, __LINE__) ||
        node->Handle->Functions.ReleaseAdapter != _KopTambReleaseAdapter)
        return KOP_NOT_IMPLEMENTED;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopTambFamilyState* family = _KopTambGetFamilyState(handle);
    if (family != nullptr) _KopTambEnsurePhyParams(family);
    if (family == nullptr || family->hw.phy.type != kTambPhyTestType) return KOP_NOT_IMPLEMENTED;
    if (prepare != 0) {
        KopDebugPrint(kTambMngProgress, "Starting link disconnect prep. Resetting then checking for link...\n");
        KopResetAdapter(handle);
        if (!VrexWaitForValidLink(node, nullptr, 0)) {
            KopDebugPrint(kTambMngFailure, "Couldnt link. Returning error.\n");
            return KOP_ADAPTER_HAS_NO_LINK;
        }
        KopDebugPrint(kTambMngProgress, "Disabling EDPD bits 9:8 in register 16 then soft resetting...\n");
        TambLinkTestEnergyDetect(handle, false);
        // Ten seconds for the PHY to settle after its soft reset, before the caller may go on to
        // the second call.
        KopDelayMilliseconds(kTambLinkTestSettleMs);
        return KOP_SUCCESS;
    }
    KopDebugPrint(kTambMngProgress, "Starting link disconnect test. Verifying register 0x11.4...\n");
    KopDelayMilliseconds(kTambLinkTestLookMs);
    // The sleep bit must be clear while energy detect is still off. If it were already set,
    // finding it set later would prove nothing.
    if (TambLinkTestAsleep(handle)) {
        KopDebugPrint(kTambMngFailure, "0x11.4 is still set. No link disconnect verified\n");
        return kTambPhyTestFailed;
    }
    TambLinkTestEnergyDetect(handle, true);
    KopDelayMilliseconds(kTambLinkTestLookMs);
    // The bit is looked at up to 30 times, 500 ms apart, so the PHY has about 15 seconds to fall
    // asleep after the 2 seconds above.
    for (uint32_t i = 0; i < kTambLinkTestPolls; ++i) {
        if (TambLinkTestAsleep(handle)) {
            KopDebugPrint(kTambMngProgress, "Link disconnect was validated successfully!\n");
            return KOP_SUCCESS;
        }
        KopDelayMilliseconds(kTambLinkTestPollMs);
    }
    KopDebugPrint(kTambMngFailure, "0x11.4 is not set. No link disconnect verified\n");
    return kTambPhyTestFailed;
}

// ---- the PF-to-VF mailbox ----

namespace {

constexpr uint32_t kTambIovWord = 0xDEADBEEF;
constexpr uint16_t kTambIovMailbox = 0;

}  // namespace

uint32_t _VrexTambTestIovMailbox(VREX_ADAPTER_NODE* node, VREX_ADAPTER_NODE* /*vf_node*/, int32_t* /*stop*/,
                                 void* /*third*/, void* /*fourth*/, void* /*fifth*/) {
    KopDebugPrint(kTambMngProgress, "\n_VrexTambTestIovMailbox Testing VF Mailbox\n");
    KopTambFamilyState* family = nullptr;
    if (node != nullptr && _KopIsAdapterHandleValid(node->Handle, __FILE__, __LINE__) &&
        node->Handle->Functions.ReleaseAdapter == _KopTambReleaseAdapter) {
        family = _KopTambGetFamilyState(node->Handle);
    }
    // Starting at 0 makes every path without a received word fail, an unusable node included: that
    // gives VREX_EXPECTED_PACKET_NOT_RECEIVED here and not KOP_NOT_IMPLEMENTED as in the PHY
    // tests.
    uint32_t received = 0;
    if (family != nullptr) {
        KopDebugPrint(kTambMngProgress, " Sending message 0xDEADBEEF from PF to VF0\n");
        uint32_t word = kTambIovWord;
        static_cast<void>(mell_write_mbx(&family->hw, &word, 1, kTambIovMailbox));
        KopDebugPrint(kTambMngProgress, " Receiving message on VF\n");
        static_cast<void>(mell_read_mbx(&family->hw, &received, 1, kTambIovMailbox));
    }
    // The status of both mailbox calls is dropped, so this comparison alone decides the outcome.
    if (received == kTambIovWord) {
        KopDebugPrint(kTambMngProgress, " Mail sent successfully\n");
        return KOP_SUCCESS;
    }
    KopDebugPrint(kTambMngFailure, " Message was not correct. Received nothing or 0x%08x instead of 0xDEADBEEF\n",
                  received);
    return VREX_EXPECTED_PACKET_NOT_RECEIVED;
}

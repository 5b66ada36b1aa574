// 100G shared code: PF, core and global resets and the reset cause.
#include "halv_common.h"

#include "halv_osdep.h"

// ---- resets ----

namespace {

// Starts resets and blocks until the hardware reports them finished. halv_reset sends a PF reset
// to PfReset, which sets a bit and polls until it clears; for the wider resets it sets a trigger
// bit and leaves the waiting to halv_check_reset. That wait has two stages in fixed order: the
// global reset state must clear, then the load-done bits must all be set. PfReset uses the same
// wait when a global reset is already running.
constexpr uint32_t kRegPfControl = 0x00091000;
constexpr uint32_t kRegGlobalResetControl = 0x000B8180;
constexpr uint32_t kRegGlobalResetStatus = 0x000B8188;
constexpr uint32_t kRegResetTrigger = 0x000B8190;
constexpr uint32_t kRegFlushStatus = 0x000B612C;
constexpr uint32_t kRegLoadDone = 0x000B6008;
constexpr uint32_t kRegResetCause = 0x000B6134;
constexpr uint32_t kLoadDoneMask = 0x33B;
constexpr uint32_t kHalvPfResetPolls = 2003000;
constexpr uint32_t kPfResetPollsDefault = 2060000;
constexpr uint32_t kLoadDonePolls = 300;
constexpr uint32_t kLoadDonePollsDefault = 2000000;

// A missing load-done bit counts as running too: 0x33A lacks bit 0 of 0x33B.
bool GlobalResetRunning(halv_hw* hw) {
    return (halv_rd32(hw, kRegGlobalResetStatus) & 0x3) != 0 ||
           (halv_rd32(hw, kRegLoadDone) & kLoadDoneMask) != kLoadDoneMask;
}

int32_t PfReset(halv_hw* hw) {
    // No PF reset is requested on this path; the outcome of the running global reset becomes the
    // result.
    if (GlobalResetRunning(hw)) return halv_check_reset(hw) != HALV_SUCCESS ? HALV_ERR_RESET_FAILED : HALV_SUCCESS;
    halv_wr32(hw, kRegPfControl, halv_rd32(hw, kRegPfControl) | 1);
    const uint32_t polls = hw->is_default_device != 0 ? kPfResetPollsDefault : kHalvPfResetPolls;
    for (uint32_t poll = 0; poll < polls; ++poll) {
        if ((halv_rd32(hw, kRegPfControl) & 1) == 0) return HALV_SUCCESS;
        halv_msec_delay(1);
    }
    halv_debug(hw, 0x2, "PF reset polling failed to complete.\n");
    return HALV_ERR_RESET_FAILED;
}

}  // namespace

int32_t halv_reset(halv_hw* hw, uint32_t request) {
    uint32_t trigger = 0;
    switch (request) {
        case HALV_RESET_CORER:
            halv_debug(hw, 0x2, "CoreR requested\n");
            trigger = 0x1;
            break;
        case HALV_RESET_GLOBR:
            halv_debug(hw, 0x2, "GlobalR requested\n");
            trigger = 0x2;
            break;
        case HALV_RESET_EMPR:
            halv_debug(hw, 0x2, "EMP Reset requested\n");
            trigger = 0x4;
            break;
        case HALV_RESET_PFR:
            return PfReset(hw);
        default:
            return HALV_ERR_PARAM;
    }
    halv_wr32(hw, kRegResetTrigger, halv_rd32(hw, kRegResetTrigger) | trigger);
    // The value is ignored: the read pushes the posted register write out to the device before the
    // polling starts.
    halv_rd32(hw, kRegFlushStatus);
    return halv_check_reset(hw);
}

int32_t halv_check_reset(halv_hw* hw) {
    // The low six bits set the wait in steps of 100 ms, plus ten spare. A field of 5 gives 15
    // polls or 1.5 s, and the largest, 63, gives 7.3 s.
    const uint32_t limit = (halv_rd32(hw, kRegGlobalResetControl) & 0x3F) + 10;
    bool done = false;
    for (uint32_t poll = 0; poll < limit; ++poll) {
        halv_msec_delay(100);
        if ((halv_rd32(hw, kRegGlobalResetStatus) & 0x3) == 0) {
            done = true;
            break;
        }
    }
    if (!done) {
        halv_debug(hw, 0x2, "Global reset polling failed to complete.\n");
        return HALV_ERR_RESET_FAILED;
    }
    const bool dflt = hw->is_default_device != 0;
    const uint32_t polls = dflt ? kLoadDonePollsDefault : kLoadDonePolls;
    uint32_t value = 0;
    // Normally 300 polls of 10 ms, about 3 s; the default device gets far more polls, 100 ms
    // apart.
    for (uint32_t poll = 0; poll < polls; ++poll) {
        value = halv_rd32(hw, kRegLoadDone) & kLoadDoneMask;
        if (value == kLoadDoneMask) {
            halv_debug(hw, 0x2, "Global reset processes done. %d\n", poll);
            return HALV_SUCCESS;
        }
        halv_msec_delay(dflt ? 100 : 10);
    }
    halv_debug(hw, 0x2, "Wait for Reset Done timed out. GLNVM_ULD = 0x%x\n", value);
    return HALV_ERR_RESET_FAILED;
}

uint32_t halv_read_reset_cause(halv_hw* hw) {
    const uint32_t cause = halv_rd32(hw, kRegResetCause);
    // The lowest set bit wins, so a cause of 0x6 returns 2.
    if ((cause & 0x1) != 0) return 1;
    if ((cause & 0x2) != 0) return 2;
    if ((cause & 0x4) != 0 && hw->mac_type != 3) return 3;
    return 0;
}

// Module 8's shared code: bring-up and the PF, core, global and EMP resets with their waits.
#include "halvx_common.h"

#include "halvx_controlq.h"
#include "halvx_ids.h"
#include "halvx_osdep.h"

namespace {

// Brings the module's hardware up and resets it, by writing trigger bits and then polling
// registers until the device reports that it is ready. A PF reset has its own control register;
// the core, global and EMP resets share one trigger register and one wait. The waits are bounded
// and block the caller with millisecond delays.
constexpr uint32_t kHalvxUldDone = 0x18;  // GLNVM_ULD bits 3 and 4
constexpr uint32_t kHalvxResetInProgress = 0x3;
constexpr uint32_t kHalvxResetDelayMask = 0x3F;
constexpr uint32_t kHalvxResetPollMs = 100;
constexpr uint32_t kHalvxResetExtraPolls = 10;
constexpr uint32_t kHalvxUldPolls = 200;
constexpr uint32_t kHalvxUldPollMs = 10;
constexpr uint32_t kHalvxPfResetPolls = 200;
constexpr uint32_t kHalvxPfResetPollMs = 10;
constexpr uint32_t kHalvxPfResetBit = 0x1;

}  // namespace

int32_t halvx_init_hw(halvx_hw* hw) {
    halvx_debug(hw, 1, "halvx_init_hw");
    // The device is classified first; when that fails, the admin queue is not touched.
    const int32_t status = halvx_set_mac_type(hw);
    if (status != HALVX_SUCCESS) return status;
    return halvx_init_ctrlq(hw, HALVX_CTRLQ_ADMIN);
}

int32_t halvx_wait_for_global_reset(halvx_hw* hw) {
    const uint32_t delay = halvx_rd32(hw, HALVX_GLGEN_RSTCTL) & kHalvxResetDelayMask;
    // The register's low 6 bits set the patience, plus 10 polls. A field of 20 gives a limit of
    // 30: the 30th busy read fails, after 29 delays of 100 ms, or about 2.9 s.
    const uint32_t limit = delay + kHalvxResetExtraPolls;
    uint32_t polls = 0;
    while ((halvx_rd32(hw, HALVX_GLGEN_RSTAT) & kHalvxResetInProgress) != 0) {
        if (++polls >= limit) {
            halvx_debug(hw, 0, "Global reset polling failed to complete.\n");
            return HALVX_ERR_RESET_FAILED;
        }
        halvx_msec_delay(kHalvxResetPollMs);
    }
    uint32_t uld = 0;
    uint32_t i = 0;
    for (; i < kHalvxUldPolls; ++i) {
        uld = halvx_rd32(hw, HALVX_GLNVM_ULD);
        // Both bits must be set, so a value of 0x08 keeps waiting. The loop gives up after 200
        // polls of 10 ms, about 2 s.
        if ((uld & kHalvxUldDone) == kHalvxUldDone) break;
        halvx_msec_delay(kHalvxUldPollMs);
    }
    if (i == kHalvxUldPolls) {
        halvx_debug(hw, 0, "Wait for Reset Done timed out. GLNVM_ULD = 0x%x\n", uld);
        return HALVX_ERR_RESET_FAILED;
    }
    halvx_debug(hw, 0, "Global reset processes done. %d\n", polls);
    return HALVX_SUCCESS;
}

int32_t halvx_pf_reset(halvx_hw* hw) {
    // When a larger reset is already running or not yet finished, waiting for it takes the place
    // of the PF reset and the PF reset bit is not written.
    if ((halvx_rd32(hw, HALVX_GLNVM_ULD) & kHalvxUldDone) != kHalvxUldDone ||
        (halvx_rd32(hw, HALVX_GLGEN_RSTAT) & kHalvxResetInProgress) != 0)
        return halvx_wait_for_global_reset(hw) == HALVX_SUCCESS ? HALVX_SUCCESS : HALVX_ERR_RESET_FAILED;
    halvx_wr32(hw, HALVX_PFGEN_CTRL, halvx_rd32(hw, HALVX_PFGEN_CTRL) | kHalvxPfResetBit);
    for (uint32_t i = 0; i < kHalvxPfResetPolls; ++i) {
        // The device clears the bit when the PF reset is over, so reading it as 0 is the sign of
        // completion.
        if ((halvx_rd32(hw, HALVX_PFGEN_CTRL) & kHalvxPfResetBit) == 0) return HALVX_SUCCESS;
        halvx_msec_delay(kHalvxPfResetPollMs);
    }
    halvx_debug(hw, 0, "PF reset polling failed to complete.\n");
    return HALVX_ERR_RESET_FAILED;
}

int32_t halvx_reset(halvx_hw* hw, uint32_t type) {
    // The reset types are not the register bits: type 3, the global reset, becomes trigger 0x2.
    uint32_t trigger = 0;
    switch (type) {
        case HALVX_RESET_PF:
            return halvx_pf_reset(hw);
        case HALVX_RESET_CORE:
            halvx_debug(hw, 0, "CoreR requested\n");
            trigger = 0x1;
            break;
        case HALVX_RESET_GLOBAL:
            halvx_debug(hw, 0, "GlobalR requested\n");
            trigger = 0x2;
            break;
        case HALVX_RESET_EMP:
            halvx_debug(hw, 0, "EMP Reset requested\n");
            trigger = 0x4;
            break;
        default:
            halvx_debug(hw, 0, "Unknown RESET type requested\n");
            return HALVX_ERR_RESET_TYPE;
    }
    // The bit is ORed into the current value to keep the register's other bits.
    halvx_wr32(hw, HALVX_GLGEN_RTRIG, halvx_rd32(hw, HALVX_GLGEN_RTRIG) | trigger);
    return halvx_wait_for_global_reset(hw);
}

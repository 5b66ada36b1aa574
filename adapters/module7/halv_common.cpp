// 100G shared code: common device commands and the retry of busy admin commands. The other concerns
// of the shared code live in halv_common_<concern>.cpp.
#include "halv_common.h"

#include "halv_adminq_cmd.h"
#include "halv_controlq.h"
#include "halv_osdep.h"

namespace {

// Counts all sends, the first one included.
constexpr uint32_t kRetrySends = 3;
constexpr uint32_t kRetryDelayMs = 10;

// Lists the opcodes whose busy answer leads to another send; all others go out once and return
// whatever came back.
bool IsRetriedOpcode(uint16_t opcode) {
    switch (opcode) {
        case 0x0680:
        case 0x0681:
        case 0x0682:
        case 0x0683:
        case 0x0684:
        case 0x0686:
        case 0x0687:
        case 0x06E0:
        case 0x0904:
        case 0x0A05:
        case 0x0A06:
        case 0x0A0A:
            return true;
        default:
            return false;
    }
}

}  // namespace

int32_t halv_aq_get_fw_ver(halv_hw* hw, halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_get_ver);
    // The answer comes back in the descriptor itself, so no buffer is passed. On failure the
    // version fields of hw keep their earlier values.
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
    if (status != HALV_SUCCESS) return status;
    const auto answer = KopGetAqParams<halv_aqc_get_ver>(&desc);
    hw->fw_build = answer.fw_build;
    hw->fw_branch = answer.fw_branch;
    hw->fw_maj_ver = answer.fw_major;
    hw->fw_min_ver = answer.fw_minor;
    hw->fw_patch = answer.fw_patch;
    hw->api_branch = answer.api_branch;
    hw->api_maj_ver = answer.api_major;
    hw->api_min_ver = answer.api_minor;
    hw->api_patch = answer.api_patch;
    return HALV_SUCCESS;
}

int32_t halv_aq_q_shutdown(halv_hw* hw, halv_ctl_q_info* cq, bool unloading) {
    // In tools mode the queue is not told to shut down, and the caller sees success.
    if (hw->tools_mode != 0) return HALV_SUCCESS;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_q_shutdown);
    halv_aqc_q_shutdown params{};
    params.driver_unloading = unloading ? 1 : 0;
    KopSetAqParams(&desc, params);
    // Goes straight to the given queue, since the one being shut down need not be the admin queue.
    return halv_sq_send_cmd(hw, cq, &desc, nullptr, 0, nullptr);
}

int32_t halv_aq_set_pf_context(halv_hw* hw, uint8_t pf_number, halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_set_pf_context);
    halv_aqc_set_pf_context params{};
    params.pf_id = pf_number;
    KopSetAqParams(&desc, params);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
}

bool halv_has_sideband_queue(const halv_hw* hw) { return hw->mac_type == 4 || hw->mac_type == 5; }

int32_t halv_sq_send_cmd_retry(halv_hw* hw, halv_aq_desc* desc, void* buf, uint16_t buf_size, halv_send_details* cd) {
    halv_ctl_q_info* admin = &hw->cq[HALV_CQ_ADMIN];
    if (!IsRetriedOpcode(desc->opcode)) return halv_sq_send_cmd(hw, admin, desc, buf, buf_size, cd);

    // A send can overwrite the descriptor and buffer with the firmware's answer, so both are saved
    // first to let every repeat start from the caller's request.
    const halv_aq_desc saved = *desc;
    void* saved_buf = nullptr;
    if (buf != nullptr && buf_size != 0) {
        saved_buf = halv_memdup(hw, buf, buf_size, HALV_NONDMA_TO_NONDMA);
        if (saved_buf == nullptr) return HALV_ERR_NO_MEMORY;
    }
    int32_t status = HALV_SUCCESS;
    for (uint32_t send = 1;; ++send) {
        status = halv_sq_send_cmd(hw, admin, desc, buf, buf_size, cd);
        // Only a busy answer is repeated; success or any other failure ends the loop at once,
        // leaving the answer in place.
        if (status == HALV_SUCCESS || admin->last_fw_status != HALV_AQ_RC_EBUSY) break;
        *desc = saved;
        if (saved_buf != nullptr) halv_memcpy(buf, saved_buf, buf_size, HALV_NONDMA_TO_NONDMA);
        halv_msec_delay(kRetryDelayMs);
        // Checked after the restore, so when the third send is also busy the caller gets its
        // original request back with the failing status.
        if (send == kRetrySends) break;
    }
    // Both ways out of the loop pass here, so the saved copy is released once however the sends
    // ended.
    halv_free(hw, saved_buf);
    return status;
}

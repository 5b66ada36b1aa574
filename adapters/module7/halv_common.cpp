// 100G shared code: common device commands and the retry of busy admin commands. The other concerns
// of the shared code live in halv_common_<concern>.cpp.
#include "halv_common.h"

#include "halv_controlq.h"
#include "halv_osdep.h"

namespace {

constexpr uint32_t kRetrySends = 3;
constexpr uint32_t kRetryDelayMs = 10;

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
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
    if (status != HALV_SUCCESS) return status;
    hw->fw_build = halv_desc_param(&desc, HALV_AQ_PARAM1);
    hw->fw_branch = desc.params[8];
    hw->fw_maj_ver = desc.params[9];
    hw->fw_min_ver = desc.params[10];
    hw->fw_patch = desc.params[11];
    hw->api_branch = desc.params[12];
    hw->api_maj_ver = desc.params[13];
    hw->api_min_ver = desc.params[14];
    hw->api_patch = desc.params[15];
    return HALV_SUCCESS;
}

int32_t halv_aq_q_shutdown(halv_hw* hw, halv_ctl_q_info* cq, bool unloading) {
    if (hw->tools_mode != 0) return HALV_SUCCESS;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_q_shutdown);
    if (unloading) desc.params[0] = 1;
    return halv_sq_send_cmd(hw, cq, &desc, nullptr, 0, nullptr);
}

int32_t halv_aq_set_pf_context(halv_hw* hw, uint8_t pf_number, halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, halv_aqc_opc_set_pf_context);
    desc.params[0] = pf_number;
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
}

bool halv_has_sideband_queue(const halv_hw* hw) { return hw->mac_type == 4 || hw->mac_type == 5; }

int32_t halv_sq_send_cmd_retry(halv_hw* hw, halv_aq_desc* desc, void* buf, uint16_t buf_size, halv_send_details* cd) {
    halv_ctl_q_info* admin = &hw->cq[HALV_CQ_ADMIN];
    if (!IsRetriedOpcode(desc->opcode)) return halv_sq_send_cmd(hw, admin, desc, buf, buf_size, cd);

    const halv_aq_desc saved = *desc;
    void* saved_buf = nullptr;
    if (buf != nullptr && buf_size != 0) {
        saved_buf = halv_memdup(hw, buf, buf_size, HALV_NONDMA_TO_NONDMA);
        if (saved_buf == nullptr) return HALV_ERR_NO_MEMORY;
    }
    int32_t status = HALV_SUCCESS;
    for (uint32_t send = 1;; ++send) {
        status = halv_sq_send_cmd(hw, admin, desc, buf, buf_size, cd);
        if (status == HALV_SUCCESS || admin->last_fw_status != HALV_AQ_RC_EBUSY) break;
        *desc = saved;
        if (saved_buf != nullptr) halv_memcpy(buf, saved_buf, buf_size, HALV_NONDMA_TO_NONDMA);
        halv_msec_delay(kRetryDelayMs);
        if (send == kRetrySends) break;
    }
    halv_free(hw, saved_buf);
    return status;
}

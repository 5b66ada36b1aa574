// 100G shared code: common device commands, the retry of busy admin commands, capabilities, resets
// and resource locks, PHY and link, link topology and port options, further admin commands, and
// the hardware record's bring-up and tear-down.
#include "halv_common.h"

#include <cstddef>
#include <cstring>

#include "halv_controlq.h"
#include "halv_flex_pipe.h"
#include "halv_flexpak.h"
#include "halv_flow.h"
#include "halv_fwlog.h"
#include "halv_nvm.h"
#include "halv_osdep.h"
#include "halv_sched.h"
#include "halv_switch.h"
#include "kopdeviceids.h"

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

// ---- device and function capabilities ----

namespace {

constexpr uint16_t kOpcListDevCaps = 0x000B;
constexpr uint16_t kOpcListFuncCaps = 0x000A;
constexpr uint32_t kCapsBufferSize = 4096;
constexpr uint32_t kCapElementSize = 32;
constexpr uint32_t kCapsMaxElements = kCapsBufferSize / kCapElementSize;
constexpr uint32_t kReducedMaxTc = 4;
constexpr uint32_t kMaxVsi = 768;


// One capability element of a list answer.
struct CapElement {
    uint16_t id;
    uint32_t number;
    uint32_t logical_id;
    uint32_t phys_id;
};

CapElement ReadCapElement(const uint8_t* p) { return CapElement{halv_load_le16(p), halv_load_le32(p + 4), halv_load_le32(p + 8), halv_load_le32(p + 12)}; }

// The NVM word pairs of elements 0x0048/0x0049: addresses in the low halves, values in the high.
void ParseNvmWords(halv_hw* hw, halv_hw_common_caps* caps, const CapElement& e, const char* prefix) {
    const uint32_t words[3] = {e.number, e.logical_id, e.phys_id};
    for (uint32_t i = 0; i < 3; ++i) {
        caps->nvm_word_address[i] = static_cast<uint16_t>(words[i]);
        caps->nvm_value[i] = static_cast<uint16_t>(words[i] >> 16);
        halv_debug(hw, 0x2, "%s: nvm_word_address = 0x%04X\n", prefix, caps->nvm_word_address[i]);
        halv_debug(hw, 0x2, "%s: nvm_value = 0x%04X\n", prefix, caps->nvm_value[i]);
    }
}

void PrintPins(halv_hw* hw, const halv_hw_common_caps* caps, const char* prefix) {
    halv_debug(hw, 0x2, "%s: led_pin_num = %d\n", prefix, caps->led_pin_num);
    for (uint32_t i = 0; i < sizeof(caps->led); ++i) {
        if (caps->led[i] != 0) halv_debug(hw, 0x2, "%s: led[%d] = %d\n", prefix, i, caps->led[i]);
    }
    halv_debug(hw, 0x2, "%s: sdp_pin_num = %d\n", prefix, caps->sdp_pin_num);
    for (uint32_t i = 0; i < sizeof(caps->sdp); ++i) {
        if (caps->sdp[i] != 0) halv_debug(hw, 0x2, "%s: sdp[%d] = %d\n", prefix, i, caps->sdp[i]);
    }
}

void ParseDevCaps(halv_hw* hw, halv_hw_dev_caps* caps, const uint8_t* buf, uint32_t count) {
    const char* prefix = "dev caps";
    std::memset(caps, 0, sizeof(*caps));
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* raw = buf + i * kCapElementSize;
        const CapElement e = ReadCapElement(raw);
        const bool taken = halv_parse_common_caps(hw, &caps->common_cap, raw, prefix);
        switch (e.id) {
            case 0x0005:
                caps->num_funcs = halv_hweight32(e.number);
                halv_debug(hw, 0x2, "dev caps: num_funcs = %d\n", caps->num_funcs);
                break;
            case 0x0017:
                caps->num_vsi_allocd_to_host = e.number;
                halv_debug(hw, 0x2, "dev caps: num_vsi_allocd_to_host = %d\n", caps->num_vsi_allocd_to_host);
                break;
            case 0x0046: {
                caps->common_cap.ieee_1588 = static_cast<uint8_t>((e.number >> 24) & 1);
                caps->tmr0_owner = static_cast<uint8_t>(e.number & 0x7);
                caps->tmr1_owner = static_cast<uint8_t>((e.number >> 4) & 0x7);
                uint8_t flags = caps->ts_dev_flags & 0xC0;
                flags |= static_cast<uint8_t>((e.number >> 3) & 1);
                flags |= static_cast<uint8_t>(((e.number >> 7) & 1) << 1);
                flags |= static_cast<uint8_t>(((e.number >> 24) & 1) << 2);
                flags |= static_cast<uint8_t>(((e.number >> 25) & 1) << 3);
                flags |= static_cast<uint8_t>(((e.number >> 26) & 1) << 4);
                flags |= static_cast<uint8_t>(((e.number >> 28) & 1) << 5);
                caps->ts_dev_flags = flags;
                caps->tmr_own_map = e.logical_id;
                halv_debug(hw, 0x2, "dev caps: ieee_1588 = %u\n", caps->common_cap.ieee_1588);
                halv_debug(hw, 0x2, "dev caps: tmr0_owner = %u\n", caps->tmr0_owner);
                halv_debug(hw, 0x2, "dev caps: tmr0_owned = %u\n", flags & 1u);
                halv_debug(hw, 0x2, "dev caps: tmr0_ena = %u\n", (flags >> 3) & 1u);
                halv_debug(hw, 0x2, "dev caps: tmr1_owner = %u\n", caps->tmr1_owner);
                halv_debug(hw, 0x2, "dev caps: tmr1_owned = %u\n", (flags >> 1) & 1u);
                halv_debug(hw, 0x2, "dev caps: tmr1_ena = %u\n", (flags >> 4) & 1u);
                halv_debug(hw, 0x2, "dev caps: ts_ll_read = %u\n", (flags >> 5) & 1u);
                halv_debug(hw, 0x2, "dev caps: tmr_own_map = %u\n", caps->tmr_own_map);
                break;
            }
            case 0x0072:
                caps->num_lports = static_cast<uint8_t>(e.number);
                caps->ena_lports = e.logical_id;
                caps->lport_groups = 0;
                for (uint32_t k = 0; k < 5; ++k) {
                    if (((caps->ena_lports >> (4 * k)) & 0xF) != 0) caps->lport_groups |= static_cast<uint8_t>(1u << k);
                }
                halv_debug(hw, 0x2, "dev caps: num_lports = %d\n", caps->num_lports);
                halv_debug(hw, 0x2, "dev caps: ena_lports (bitmap) = 0x%x\n", caps->ena_lports);
                break;
            case 0x0087:
                caps->nac_topo = e.number;
                caps->nac_topo_id = static_cast<uint8_t>(e.phys_id & 0xF);
                halv_debug(hw, 0x2, "dev caps: nac topology is_primary = %d\n", caps->nac_topo & 1u);
                halv_debug(hw, 0x2, "dev caps: nac topology is_dual = %d\n", (caps->nac_topo >> 1) & 1u);
                halv_debug(hw, 0x2, "dev caps: nac topology id = %d\n", caps->nac_topo_id);
                break;
            default:
                if (!taken) halv_debug(hw, 0x2, "dev caps: unknown capability[%d]: 0x%x\n", i, e.id);
                break;
        }
    }
    PrintPins(hw, &caps->common_cap, prefix);
    if (caps->num_funcs > kReducedMaxTc) {
        caps->common_cap.maxtc = kReducedMaxTc;
        halv_debug(hw, 0x2, "reducing maxtc to %d (based on #ports)\n", kReducedMaxTc);
    }
}

void ParseFuncCaps(halv_hw* hw, halv_hw_func_caps* caps, const uint8_t* buf, uint32_t count) {
    const char* prefix = "func caps";
    std::memset(caps, 0, sizeof(*caps));
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* raw = buf + i * kCapElementSize;
        const CapElement e = ReadCapElement(raw);
        const bool taken = halv_parse_common_caps(hw, &caps->common_cap, raw, prefix);
        switch (e.id) {
            case 0x0046: {
                halv_debug(hw, 0x2, "1588 func caps: raw value %x\n", e.number);
                caps->common_cap.ieee_1588 = static_cast<uint8_t>(e.number & 1);
                uint8_t flags = caps->ts_func_flags & 0xC0;
                flags |= static_cast<uint8_t>((e.number >> 20) & 1);
                flags |= static_cast<uint8_t>(((e.number >> 24) & 1) << 1);
                flags |= static_cast<uint8_t>((e.number & 1) << 2);
                flags |= static_cast<uint8_t>(((e.number >> 4) & 1) << 3);
                flags |= static_cast<uint8_t>(((e.number >> 1) & 1) << 4);
                flags |= static_cast<uint8_t>(((e.number >> 2) & 1) << 5);
                caps->ts_func_flags = flags;
                const uint32_t code = (e.number >> 16) & 0x7;
                if (code == 6 || code == 7) {
                    halv_debug(hw, 0x2, "1588 func caps: unknown clock frequency %u\n", code);
                    caps->clk_freq = 0;
                } else {
                    caps->clk_freq = code;
                }
                halv_debug(hw, 0x2, "func caps: ieee_1588 = %u\n", caps->common_cap.ieee_1588);
                halv_debug(hw, 0x2, "func caps: src_tmr_owned = %u\n", (flags >> 4) & 1u);
                halv_debug(hw, 0x2, "func caps: tmr_ena = %u\n", (flags >> 5) & 1u);
                halv_debug(hw, 0x2, "func caps: tmr_index_owned = %u\n", (flags >> 3) & 1u);
                halv_debug(hw, 0x2, "func caps: tmr_index_assoc = %u\n", (flags >> 1) & 1u);
                halv_debug(hw, 0x2, "func caps: clk_freq = %u\n", code);
                halv_debug(hw, 0x2, "func caps: clk_src = %u\n", flags & 1u);
                break;
            }
            case 0x0017: {
                halv_debug(hw, 0x2, "func caps: guar_num_vsi (fw) = %d\n", e.number);
                const uint32_t functions = halv_hweight8(hw->dev_caps.common_cap.valid_functions);
                caps->guar_num_vsi = functions == 0 ? 0 : kMaxVsi / functions;
                halv_debug(hw, 0x2, "func caps: guar_num_vsi = %d\n", caps->guar_num_vsi);
                break;
            }
            default:
                if (!taken) halv_debug(hw, 0x2, "func caps: unknown capability[%d]: 0x%x\n", i, e.id);
                break;
        }
    }
    PrintPins(hw, &caps->common_cap, prefix);
    if (hw->dev_caps.num_funcs > kReducedMaxTc) {
        caps->common_cap.maxtc = kReducedMaxTc;
        halv_debug(hw, 0x2, "reducing maxtc to %d (based on #ports)\n", kReducedMaxTc);
    }
}

// Sends one capability-list command into a fresh buffer. The element count comes from the answer
// and is refused when the buffer cannot hold that many elements.
int32_t ListCaps(halv_hw* hw, uint16_t opcode, uint8_t** buf_out, uint32_t* count_out) {
    auto* buf = static_cast<uint8_t*>(halv_malloc(hw, kCapsBufferSize));
    if (buf == nullptr) return HALV_ERR_NO_MEMORY;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, opcode);
    desc.flags |= HALV_AQ_FLAG_RD;
    int32_t status = halv_aq_send_cmd(hw, &desc, buf, static_cast<uint16_t>(kCapsBufferSize), nullptr);
    const uint32_t count = halv_desc_param(&desc, HALV_AQ_PARAM1);
    if (status == HALV_SUCCESS && count > kCapsMaxElements) {
        halv_debug(hw, 0x2, "capability count %u above the %u elements of the buffer\n", count, kCapsMaxElements);
        status = HALV_ERR_AQ_ERROR;
    }
    if (status != HALV_SUCCESS) {
        halv_free(hw, buf);
        return status;
    }
    *buf_out = buf;
    *count_out = count;
    return HALV_SUCCESS;
}

}  // namespace

bool halv_parse_common_caps(halv_hw* hw, halv_hw_common_caps* caps, const uint8_t* element, const char* prefix) {
    const CapElement e = ReadCapElement(element);
    switch (e.id) {
        case 0x0001:
            caps->switching_mode = e.number;
            halv_debug(hw, 0x2, "%s: switching_mode = %d\n", prefix, caps->switching_mode);
            return true;
        case 0x0002:
            caps->mgmt_mode = e.number;
            caps->mgmt_protocols_mctp = e.logical_id;
            halv_debug(hw, 0x2, "%s: mgmt_mode = %d\n", prefix, caps->mgmt_mode);
            halv_debug(hw, 0x2, "%s: mgmt_protocols_mctp = %d\n", prefix, caps->mgmt_protocols_mctp);
            return true;
        case 0x0004:
            caps->os2bmc = e.number;
            halv_debug(hw, 0x2, "%s: os2bmc = %d\n", prefix, caps->os2bmc);
            return true;
        case 0x0005:
            caps->valid_functions = e.number;
            halv_debug(hw, 0x2, "%s: valid_functions (bitmap) = %d\n", prefix, caps->valid_functions);
            return true;
        case 0x0008:
            caps->num_wol_proxy_fltr = e.number;
            caps->wol_proxy_vsi_seid = e.logical_id;
            caps->apm_wol_support = static_cast<uint8_t>(e.phys_id & 1);
            caps->wol_flag_b1 = static_cast<uint8_t>((e.phys_id >> 1) & 1);
            caps->wol_flag_b2 = static_cast<uint8_t>((e.phys_id >> 2) & 1);
            halv_debug(hw, 0x2, "%s: num_wol_proxy_fltr = %d\n", prefix, caps->num_wol_proxy_fltr);
            halv_debug(hw, 0x2, "%s: wol_proxy_vsi_seid = %d\n", prefix, caps->wol_proxy_vsi_seid);
            halv_debug(hw, 0x2, "%s: apm_wol_support = %d\n", prefix, caps->apm_wol_support);
            return true;
        case 0x0015:
            caps->evb_802_1_qbg = e.number == 1;
            halv_debug(hw, 0x2, "%s: evb_802_1_qbg = %d\n", prefix, caps->evb_802_1_qbg);
            return true;
        case 0x0016:
            caps->evb_802_1_qbh = e.number == 1;
            halv_debug(hw, 0x2, "%s: evb_802_1_qbh = %d\n", prefix, caps->evb_802_1_qbh);
            return true;
        case 0x0018:
            caps->dcb = e.number == 1;
            caps->active_tc_bitmap = e.logical_id;
            caps->maxtc = e.phys_id;
            halv_debug(hw, 0x2, "%s: dcb = %d\n", prefix, caps->dcb);
            halv_debug(hw, 0x2, "%s: active_tc_bitmap = %d\n", prefix, caps->active_tc_bitmap);
            halv_debug(hw, 0x2, "%s: maxtc = %d\n", prefix, caps->maxtc);
            return true;
        case 0x0022:
            caps->iscsi = e.number == 1;
            halv_debug(hw, 0x2, "%s: iscsi = %d\n", prefix, caps->iscsi);
            return true;
        case 0x0040:
            caps->rss_table_size = e.number;
            caps->rss_table_entry_width = e.logical_id;
            halv_debug(hw, 0x2, "%s: rss_table_size = %d\n", prefix, caps->rss_table_size);
            halv_debug(hw, 0x2, "%s: rss_table_entry_width = %d\n", prefix, caps->rss_table_entry_width);
            return true;
        case 0x0041:
            caps->num_rxq = e.number;
            caps->rxq_first_id = e.phys_id;
            halv_debug(hw, 0x2, "%s: num_rxq = %d\n", prefix, caps->num_rxq);
            halv_debug(hw, 0x2, "%s: rxq_first_id = %d\n", prefix, caps->rxq_first_id);
            return true;
        case 0x0042:
            caps->num_txq = e.number;
            caps->txq_first_id = e.phys_id;
            halv_debug(hw, 0x2, "%s: num_txq = %d\n", prefix, caps->num_txq);
            halv_debug(hw, 0x2, "%s: txq_first_id = %d\n", prefix, caps->txq_first_id);
            return true;
        case 0x0043:
            caps->num_msix_vectors = e.number;
            caps->msix_vector_first_id = e.phys_id;
            halv_debug(hw, 0x2, "%s: num_msix_vectors = %d\n", prefix, caps->num_msix_vectors);
            halv_debug(hw, 0x2, "%s: msix_vector_first_id = %d\n", prefix, caps->msix_vector_first_id);
            return true;
        case 0x0047:
            caps->max_mtu = e.number;
            halv_debug(hw, 0x2, "%s: max_mtu = %d\n", prefix, caps->max_mtu);
            return true;
        case 0x0049:
            caps->update_pending_nvm = 1;
            halv_debug(hw, 0x2, "%s: update_pending_nvm\n", prefix);
            [[fallthrough]];
        case 0x0048:
            ParseNvmWords(hw, caps, e, prefix);
            return true;
        case 0x004B:
            caps->update_pending_orom = 1;
            halv_debug(hw, 0x2, "%s: update_pending_orom\n", prefix);
            [[fallthrough]];
        case 0x004A:
            caps->orom_ver = e.number;
            halv_debug(hw, 0x2, "%s: orom_ver = 0x%08X\n", prefix, caps->orom_ver);
            return true;
        case 0x004D:
            caps->update_pending_netlist = 1;
            halv_debug(hw, 0x2, "%s: update_pending_netlist\n", prefix);
            [[fallthrough]];
        case 0x004C:
            caps->base_release_ver_major = e.number;
            caps->base_release_ver_type = e.logical_id;
            caps->base_release_ver_iana = e.phys_id;
            halv_debug(hw, 0x2, "%s: base_release_ver_major = 0x%08X\n", prefix, caps->base_release_ver_major);
            halv_debug(hw, 0x2, "%s: base_release_ver_type = 0x%08X\n", prefix, caps->base_release_ver_type);
            halv_debug(hw, 0x2, "%s: base_release_ver_iana = 0x%08X\n", prefix, caps->base_release_ver_iana);
            return true;
        case 0x0061:
            if (e.phys_id < sizeof(caps->led)) {
                caps->led[e.phys_id] = 1;
                caps->led_pin_num++;
                halv_debug(hw, 0x2, "%s: led[%d] = 1\n", prefix, e.phys_id);
            }
            return true;
        case 0x0062:
            if (e.phys_id < sizeof(caps->sdp)) {
                caps->sdp[e.phys_id] = 1;
                caps->sdp_pin_num++;
                halv_debug(hw, 0x2, "%s: sdp[%d] = 1\n", prefix, e.phys_id);
            }
            return true;
        case 0x0064:
            caps->wr_csr_prot = uint64_t{e.logical_id} << 32 | e.number;
            halv_debug(hw, 0x2, "%s: wr_csr_prot = 0x%llX\n", prefix,
                       static_cast<unsigned long long>(caps->wr_csr_prot));
            return true;
        case 0x0070:
            caps->inline_ipsec = e.number == 1;
            halv_debug(hw, 0x2, "%s: inline_ipsec = %d\n", prefix, caps->inline_ipsec);
            return true;
        case 0x0076:
            caps->pcie_reset_avoidance = e.number != 0;
            halv_debug(hw, 0x2, "%s: pcie_reset_avoidance = %d\n", prefix, caps->pcie_reset_avoidance);
            return true;
        case 0x0077:
            caps->reset_restrict_support = e.number == 1;
            halv_debug(hw, 0x2, "%s: reset_restrict_support = %d\n", prefix, caps->reset_restrict_support);
            return true;
        case 0x0080:
            caps->sec_rev_disabled = static_cast<uint8_t>(e.number & 1);
            caps->update_disabled = static_cast<uint8_t>((e.number >> 1) & 1);
            caps->nvm_unified_update = static_cast<uint8_t>((e.number >> 3) & 1);
            caps->netlist_auth = static_cast<uint8_t>((e.number >> 5) & 1);
            halv_debug(hw, 0x2, "%s: sec_rev_disabled = %d\n", prefix, caps->sec_rev_disabled);
            halv_debug(hw, 0x2, "%s: update_disabled = %d\n", prefix, caps->update_disabled);
            halv_debug(hw, 0x2, "%s: nvm_unified_update = %d\n", prefix, caps->nvm_unified_update);
            halv_debug(hw, 0x2, "%s: netlist_auth = %d\n", prefix, caps->netlist_auth);
            return true;
        case 0x0081:
        case 0x0082:
        case 0x0083:
        case 0x0084: {
            const uint32_t k = e.id - 0x0081u;
            caps->ext_topo_dev_img_ver_high[k] = e.number;
            caps->ext_topo_dev_img_ver_low[k] = e.logical_id;
            caps->ext_topo_dev_img_part_num[k] = static_cast<uint8_t>(e.phys_id >> 8);
            caps->ext_topo_dev_img_load_en[k] = static_cast<uint8_t>(e.phys_id & 1);
            caps->ext_topo_dev_img_prog_en[k] = static_cast<uint8_t>((e.phys_id >> 1) & 1);
            halv_debug(hw, 0x2, "%s: ext_topo_dev_img_ver_high[%d] = %d\n", prefix, k, e.number);
            halv_debug(hw, 0x2, "%s: ext_topo_dev_img_ver_low[%d] = %d\n", prefix, k, e.logical_id);
            halv_debug(hw, 0x2, "%s: ext_topo_dev_img_part_num[%d] = %d\n", prefix, k,
                       caps->ext_topo_dev_img_part_num[k]);
            halv_debug(hw, 0x2, "%s: ext_topo_dev_img_load_en[%d] = %d\n", prefix, k,
                       caps->ext_topo_dev_img_load_en[k]);
            halv_debug(hw, 0x2, "%s: ext_topo_dev_img_prog_en[%d] = %d\n", prefix, k,
                       caps->ext_topo_dev_img_prog_en[k]);
            return true;
        }
        case 0x0085:
            caps->cap85_ena = e.number == 1;
            return true;
        case 0x0090:
            caps->orom_recovery_update = e.number == 1;
            halv_debug(hw, 0x2, "%s: orom_recovery_update = %d\n", prefix, caps->orom_recovery_update);
            return true;
        case 0x00F2:
            caps->mgmt_cem = e.number == 1;
            caps->fw_lockdown_support = static_cast<uint8_t>(e.logical_id & 1);
            caps->fw_lockdown_status = static_cast<uint8_t>((e.logical_id >> 1) & 1);
            halv_debug(hw, 0x2, "%s: mgmt_cem = %d\n", prefix, caps->mgmt_cem);
            halv_debug(hw, 0x2, "%s: fw_lockdown_support = %d\n", prefix, caps->fw_lockdown_support);
            halv_debug(hw, 0x2, "%s: fw_lockdown_status = %d\n", prefix, caps->fw_lockdown_status);
            return true;
        default:
            return false;
    }
}

int32_t halv_get_caps(halv_hw* hw) {
    uint8_t* buf = nullptr;
    uint32_t count = 0;
    int32_t status = ListCaps(hw, kOpcListDevCaps, &buf, &count);
    if (status != HALV_SUCCESS) return status;
    ParseDevCaps(hw, &hw->dev_caps, buf, count);
    halv_free(hw, buf);

    status = ListCaps(hw, kOpcListFuncCaps, &buf, &count);
    if (status != HALV_SUCCESS) return status;
    ParseFuncCaps(hw, &hw->func_caps, buf, count);
    halv_free(hw, buf);
    return HALV_SUCCESS;
}

void halv_print_caps(halv_hw* hw, const halv_hw_common_caps* caps, const char* prefix) {
    halv_info(hw, "%s: switching_mode = %d\n", prefix, caps->switching_mode);
    halv_info(hw, "%s: mgmt_mode = %d\n", prefix, caps->mgmt_mode);
    halv_info(hw, "%s: mgmt_protocols_mctp = %d\n", prefix, caps->mgmt_protocols_mctp);
    halv_info(hw, "%s: os2bmc = %d\n", prefix, caps->os2bmc);
    halv_info(hw, "%s: valid_functions (bitmap) = %d\n", prefix, caps->valid_functions);
    halv_info(hw, "%s: evb_802_1_qbg = %d\n", prefix, caps->evb_802_1_qbg);
    halv_info(hw, "%s: evb_802_1_qbh = %d\n", prefix, caps->evb_802_1_qbh);
    halv_info(hw, "%s: dcb = %d\n", prefix, caps->dcb);
    halv_info(hw, "%s: active_tc_bitmap = %d\n", prefix, caps->active_tc_bitmap);
    halv_info(hw, "%s: maxtc = %d\n", prefix, caps->maxtc);
    halv_info(hw, "%s: iscsi = %d\n", prefix, caps->iscsi);
    halv_info(hw, "%s: rss_table_size = %d\n", prefix, caps->rss_table_size);
    halv_info(hw, "%s: rss_table_entry_width = %d\n", prefix, caps->rss_table_entry_width);
    halv_info(hw, "%s: num_rxq = %d\n", prefix, caps->num_rxq);
    halv_info(hw, "%s: rxq_first_id = %d\n", prefix, caps->rxq_first_id);
    halv_info(hw, "%s: num_txq = %d\n", prefix, caps->num_txq);
    halv_info(hw, "%s: txq_first_id = %d\n", prefix, caps->txq_first_id);
    halv_info(hw, "%s: num_msix_vectors = %d\n", prefix, caps->num_msix_vectors);
    halv_info(hw, "%s: msix_vector_first_id = %d\n", prefix, caps->msix_vector_first_id);
    halv_info(hw, "%s: ieee_1588 = %d\n", prefix, caps->ieee_1588);
    halv_info(hw, "%s: mgmt_cem = %d\n", prefix, caps->mgmt_cem);
    halv_info(hw, "%s: wr_csr_prot = 0x%llX\n", prefix, static_cast<unsigned long long>(caps->wr_csr_prot));
    halv_info(hw, "%s: num_wol_proxy_fltr = %d\n", prefix, caps->num_wol_proxy_fltr);
    halv_info(hw, "%s: wol_proxy_vsi_seid = %d\n", prefix, caps->wol_proxy_vsi_seid);
    halv_info(hw, "%s: max_mtu = %d\n", prefix, caps->max_mtu);
    halv_info(hw, "%s: inline_ipsec = %d\n", prefix, caps->inline_ipsec);
    halv_info(hw, "%s: num_lports = %d\n", prefix, hw->num_lports);
    halv_info(hw, "%s: ena_lports (bitmap) = 0x%x\n", prefix, hw->ena_lports);
    halv_info(hw, "%s: led_pin_num = %d\n", prefix, caps->led_pin_num);
    for (uint32_t i = 0; i < sizeof(caps->led); ++i) {
        if (caps->led[i] != 0) halv_info(hw, "%s: led[%d] = %d\n", prefix, i, caps->led[i]);
    }
    halv_info(hw, "%s: sdp_pin_num = %d\n", prefix, caps->sdp_pin_num);
    for (uint32_t i = 0; i < sizeof(caps->sdp); ++i) {
        if (caps->sdp[i] != 0) halv_info(hw, "%s: sdp[%d] = %d\n", prefix, i, caps->sdp[i]);
    }
}

void halv_print_all_caps(halv_hw* hw) {
    halv_print_caps(hw, &hw->dev_caps.common_cap, "dev cap");
    halv_info(hw, "%s: num_vsi_allocd_to_host = %d\n", "dev cap", hw->dev_caps.num_vsi_allocd_to_host);
    halv_print_caps(hw, &hw->func_caps.common_cap, "func cap");
    halv_info(hw, "%s: guar_num_vsi = %d\n", "func cap", hw->func_caps.guar_num_vsi);
}

void halv_print_ptp_dev_caps(halv_hw* hw) {
    const halv_hw_dev_caps& c = hw->dev_caps;
    halv_info(hw, "PTP dev cap: tmr0_owner = %d\n", c.tmr0_owner);
    halv_info(hw, "PTP dev cap: tmr0_owned = %d\n", c.ts_dev_flags & 1);
    halv_info(hw, "PTP dev cap: tmr1_owner = %d\n", c.tmr1_owner);
    halv_info(hw, "PTP dev cap: tmr1_owned = %d\n", (c.ts_dev_flags >> 1) & 1);
    halv_info(hw, "PTP dev cap: ena = %d\n", (c.ts_dev_flags >> 2) & 1);
    halv_info(hw, "PTP dev cap: tmr0_ena = %d\n", (c.ts_dev_flags >> 3) & 1);
    halv_info(hw, "PTP dev cap: tmr1_ena = %d\n", (c.ts_dev_flags >> 4) & 1);
    halv_info(hw, "PTP dev cap: ts_ll_read = %d\n", (c.ts_dev_flags >> 5) & 1);
    halv_info(hw, "PTP dev cap: tmr_own_map = %d\n", c.tmr_own_map);
}

void halv_print_ptp_func_caps(halv_hw* hw) {
    const halv_hw_func_caps& c = hw->func_caps;
    halv_info(hw, "PTP func cap: ena = %d\n", (c.ts_func_flags >> 2) & 1);
    halv_info(hw, "PTP func cap: src_tmr_owned = %d\n", (c.ts_func_flags >> 4) & 1);
    halv_info(hw, "PTP func cap: tmr_ena = %d\n", (c.ts_func_flags >> 5) & 1);
    halv_info(hw, "PTP func cap: tmr_index_owned = %d\n", (c.ts_func_flags >> 3) & 1);
    halv_info(hw, "PTP func cap: clk_freq = %d\n", c.clk_freq);
    halv_info(hw, "PTP func cap: clk_src = %d\n", c.ts_func_flags & 1);
    halv_info(hw, "PTP func cap: tmr_index_assoc = %d\n", (c.ts_func_flags >> 1) & 1);
}

namespace {

// The fields that survive a trim to the minimal capability set.
void KeepMinimalCommon(halv_hw_common_caps* caps) {
    const halv_hw_common_caps old = *caps;
    std::memset(caps, 0, sizeof(*caps));
    caps->valid_functions = old.valid_functions;
    caps->rxq_first_id = old.rxq_first_id;
    caps->txq_first_id = old.txq_first_id;
    caps->msix_vector_first_id = old.msix_vector_first_id;
    caps->max_mtu = old.max_mtu;
    caps->update_pending_nvm = old.update_pending_nvm != 0;
    caps->update_pending_orom = old.update_pending_orom != 0;
    caps->update_pending_netlist = old.update_pending_netlist != 0;
    caps->fw_lockdown_support = old.fw_lockdown_support != 0;
    caps->fw_lockdown_status = old.fw_lockdown_status != 0;
    caps->sec_rev_disabled = old.sec_rev_disabled != 0;
    caps->update_disabled = old.update_disabled != 0;
    caps->nvm_unified_update = old.nvm_unified_update != 0;
    caps->netlist_auth = old.netlist_auth != 0;
}

}  // namespace

halv_hw_dev_caps* halv_set_minimal_caps(halv_hw* hw) {
    halv_hw_func_caps* func = &hw->func_caps;
    KeepMinimalCommon(&func->common_cap);
    func->guar_num_vsi = 0;
    func->clk_freq = 0;
    func->ts_func_flags = 0;
    if (hw->is_multi_port != 0) {
        func->common_cap.num_rxq = func->common_cap.num_txq = hw->num_ports;
        func->guar_num_vsi = hw->num_ports;
        func->common_cap.num_msix_vectors = hw->num_ports + 6u;
        if (hw->per_port_switch == 0) {
            func->common_cap.num_rxq = func->common_cap.num_txq = hw->num_ports + 66u;
            func->common_cap.num_msix_vectors = hw->num_ports + 72u;
        }
    } else {
        func->common_cap.num_rxq = func->common_cap.num_txq = 1;
        func->common_cap.num_msix_vectors = 2;
        func->guar_num_vsi = 1;
    }

    halv_hw_dev_caps* dev = &hw->dev_caps;
    const uint32_t num_funcs = dev->num_funcs;
    KeepMinimalCommon(&dev->common_cap);
    const halv_hw_common_caps common = dev->common_cap;
    std::memset(dev, 0, sizeof(*dev));
    dev->common_cap = common;
    dev->num_funcs = num_funcs;
    dev->common_cap.num_rxq = dev->common_cap.num_txq = num_funcs;
    dev->common_cap.num_msix_vectors = 2 * num_funcs;
    return dev;
}

// ---- resets ----

namespace {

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

bool GlobalResetRunning(halv_hw* hw) {
    return (halv_rd32(hw, kRegGlobalResetStatus) & 0x3) != 0 ||
           (halv_rd32(hw, kRegLoadDone) & kLoadDoneMask) != kLoadDoneMask;
}

int32_t PfReset(halv_hw* hw) {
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
    halv_rd32(hw, kRegFlushStatus);
    return halv_check_reset(hw);
}

int32_t halv_check_reset(halv_hw* hw) {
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
    if ((cause & 0x1) != 0) return 1;
    if ((cause & 0x2) != 0) return 2;
    if ((cause & 0x4) != 0 && hw->mac_type != 3) return 3;
    return 0;
}

// ---- resource locks ----

namespace {

constexpr uint16_t kOpcRequestResource = 0x0008;
constexpr uint16_t kOpcReleaseResource = 0x0009;
constexpr uint32_t kCommonAcquirePollMs = 10;
// A release that keeps timing out is sent again at most this many times (see halv_release_res).
constexpr uint32_t kReleaseResends = 10;

}  // namespace

int32_t halv_aq_req_res(halv_hw* hw, uint16_t res, uint16_t access, uint32_t* timeout) {
    halv_debug(hw, 0x1, "%s\n", "halv_aq_req_res");
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kOpcRequestResource);
    desc.params[0] = static_cast<uint8_t>(res);
    desc.params[1] = static_cast<uint8_t>(res >> 8);
    desc.params[2] = static_cast<uint8_t>(access);
    desc.params[3] = static_cast<uint8_t>(access >> 8);
    halv_desc_set_param(&desc, HALV_AQ_PARAM1, *timeout);
    *timeout = 0;
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    const uint32_t returned = halv_desc_param(&desc, HALV_AQ_PARAM1);
    if (res == HALV_GLOBAL_CFG_LOCK_RES_ID) {
        // A refused command carries no lock status: the lock is not held, and with the timeout
        // left at 0 it is not asked for again (the send has already retried a busy firmware).
        if (status != HALV_SUCCESS) return HALV_ERR_AQ_ERROR;
        const uint16_t lock_status = static_cast<uint16_t>(desc.params[12] | desc.params[13] << 8);
        if (lock_status == 2) return HALV_ERR_AQ_NO_WORK;
        if (lock_status == 1) {
            *timeout = returned;
            return HALV_ERR_AQ_ERROR;
        }
        if (lock_status == 0) {
            *timeout = returned;
            return HALV_SUCCESS;
        }
        return HALV_ERR_AQ_ERROR;
    }
    if (res == HALV_NVM_RES_ID && status != HALV_SUCCESS) {
        *timeout = returned;
        return HALV_ERR_AQ_ERROR;
    }
    if (status == HALV_SUCCESS || hw->cq[HALV_CQ_ADMIN].last_fw_status == HALV_AQ_RC_EBUSY) *timeout = returned;
    return status;
}

int32_t halv_acquire_res(halv_hw* hw, uint16_t res, uint16_t access, uint32_t timeout) {
    halv_debug(hw, 0x1, "%s\n", "halv_acquire_res");
    uint32_t returned = timeout;
    int32_t status = halv_aq_req_res(hw, res, access, &returned);
    if (status != HALV_SUCCESS && status != HALV_ERR_AQ_NO_WORK) {
        halv_debug(hw, 0x20000, "resource %d acquire type %d failed.\n", res, access);
        uint32_t remaining = returned;
        while (status != HALV_SUCCESS && status != HALV_ERR_AQ_NO_WORK && returned != 0 && remaining != 0) {
            halv_msec_delay(kCommonAcquirePollMs);
            status = halv_aq_req_res(hw, res, access, &returned);
            if (status == HALV_SUCCESS || status == HALV_ERR_AQ_NO_WORK) break;
            remaining = remaining > kCommonAcquirePollMs ? remaining - kCommonAcquirePollMs : 0;
        }
        if (status != HALV_SUCCESS && status != HALV_ERR_AQ_NO_WORK) {
            halv_debug(hw, 0x20000, "resource acquire timed out.\n");
        }
    }
    if (status == HALV_ERR_AQ_NO_WORK) {
        if (access == HALV_RES_WRITE) {
            halv_debug(hw, 0x20000, "resource indicates no work to do.\n");
        } else {
            halv_debug(hw, 0x20000, "Warning: HALV_ERR_AQ_NO_WORK not expected\n");
        }
    }
    return status;
}

namespace {

int32_t SendRelease(halv_hw* hw, uint16_t res) {
    halv_debug(hw, 0x1, "%s\n", "halv_aq_release_res");
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kOpcReleaseResource);
    desc.params[0] = static_cast<uint8_t>(res);
    desc.params[1] = static_cast<uint8_t>(res >> 8);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

}  // namespace

void halv_release_res(halv_hw* hw, uint16_t res) {
    halv_debug(hw, 0x1, "%s\n", "halv_release_res");
    // A time-out on the rings already costs the queue's full poll count; resending as often as
    // that count would keep a firmware that never answers in time busy for days, so the resends
    // stop after a few.
    const uint32_t resends = hw->cq[HALV_CQ_ADMIN].poll_limit < kReleaseResends ? hw->cq[HALV_CQ_ADMIN].poll_limit
                                                                                 : kReleaseResends;
    int32_t status = SendRelease(hw, res);
    for (uint32_t retry = 0; status == HALV_ERR_AQ_TIMEOUT && retry < resends; ++retry) {
        halv_msec_delay(1);
        status = SendRelease(hw, res);
    }
}

// ---- shared hardware resources ----

int32_t halv_aq_alloc_free_res(halv_hw* hw, uint16_t count, void* buf, uint16_t buf_size, uint16_t opcode,
                               halv_send_details* cd) {
    halv_debug(hw, 0x1, "%s\n", "halv_aq_alloc_free_res");
    if (buf == nullptr || buf_size < 2u * count) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, opcode);
    desc.flags |= HALV_AQ_FLAG_RD;
    desc.params[0] = static_cast<uint8_t>(count);
    desc.params[1] = static_cast<uint8_t>(count >> 8);
    return halv_aq_send_cmd(hw, &desc, buf, buf_size, cd);
}

namespace {

constexpr uint16_t kOpcAllocRes = 0x0208;
constexpr uint16_t kOpcFreeRes = 0x0209;

// The resource buffer: type, number, then the elements; its length is kept to 16 bits.
uint8_t* BuildResBuffer(halv_hw* hw, uint16_t type, uint16_t number, const uint16_t* elements, uint16_t* length) {
    *length = static_cast<uint16_t>(4u + 2u * number);
    const uint32_t size = 4u + 2u * number;
    auto* buf = static_cast<uint8_t*>(halv_malloc(hw, size));
    if (buf == nullptr) return nullptr;
    buf[0] = static_cast<uint8_t>(type);
    buf[1] = static_cast<uint8_t>(type >> 8);
    buf[2] = static_cast<uint8_t>(number);
    buf[3] = static_cast<uint8_t>(number >> 8);
    if (elements != nullptr) {
        for (uint32_t i = 0; i < number; ++i) {
            buf[4 + 2 * i] = static_cast<uint8_t>(elements[i]);
            buf[5 + 2 * i] = static_cast<uint8_t>(elements[i] >> 8);
        }
    }
    return buf;
}

}  // namespace

int32_t halv_alloc_hw_res(halv_hw* hw, uint16_t type, uint16_t number, bool from_bottom, uint16_t* elements) {
    const uint16_t res_type = static_cast<uint16_t>(type | 0x2000 | (from_bottom ? 0x1000 : 0));
    uint16_t length = 0;
    uint8_t* buf = BuildResBuffer(hw, res_type, number, nullptr, &length);
    if (buf == nullptr) return HALV_ERR_NO_MEMORY;
    int32_t status = HALV_ERR_PARAM;
    if (length != 0) {
        status = halv_aq_alloc_free_res(hw, 1, buf, length, kOpcAllocRes, nullptr);
        if (status == HALV_SUCCESS && elements != nullptr) {
            for (uint32_t i = 0; i < number; ++i) elements[i] = halv_load_le16(buf + 4 + 2 * i);
        }
    }
    halv_free(hw, buf);
    return status;
}

int32_t halv_free_hw_res(halv_hw* hw, uint16_t type, uint16_t number, const uint16_t* elements) {
    uint16_t length = 0;
    uint8_t* buf = BuildResBuffer(hw, type, number, elements, &length);
    if (buf == nullptr) return HALV_ERR_NO_MEMORY;
    const int32_t status = halv_aq_alloc_free_res(hw, number, buf, length, kOpcFreeRes, nullptr);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, 0x2000, "CQ CMD Buffer:\n");
        halv_trace_bytes(hw, 0x2000, 16, 1, buf, length);
    }
    halv_free(hw, buf);
    return status;
}

// ---- link topology, module access and port options ----

namespace {

// The topology address: bytes 0-3 and 4-5 of the caller's 64-bit value, at descriptor bytes 16-21.
void PutTopoAddress(halv_aq_desc* desc, uint64_t address) {
    for (uint32_t i = 0; i < 6; ++i) desc->params[i] = static_cast<uint8_t>(address >> (8 * i));
}

constexpr uint32_t kTopoNodeIndices = 10;
constexpr uint8_t kMaxPortOptionIndex = 14;
constexpr uint8_t kMinPortOptionCount = 15;
constexpr uint32_t kPortOptionSize = 8;

}  // namespace

int32_t halv_aq_link_topo_query(halv_hw* hw, const uint8_t params[16], uint16_t* handle, uint8_t* part_number) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06E0);
    std::memcpy(desc.params, params, 16);
    if (halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr) != HALV_SUCCESS) return HALV_ERR_NOT_SUPPORTED;
    if (handle != nullptr) *handle = halv_load_le16(desc.params + 4);
    if (part_number != nullptr) *part_number = desc.params[6];
    return HALV_SUCCESS;
}

int32_t halv_aq_link_topo_query2(halv_hw* hw, const uint8_t params[16], uint16_t* word) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06E1);
    std::memcpy(desc.params, params, 16);
    if (halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr) != HALV_SUCCESS) return HALV_ERR_NOT_SUPPORTED;
    if (word != nullptr) *word = halv_load_le16(desc.params + 4);
    return HALV_SUCCESS;
}

int32_t halv_aq_read_i2c(halv_hw* hw, uint64_t topo_address, uint16_t bus_address, uint16_t reg_address,
                         uint8_t params, uint8_t* data, halv_send_details* cd) {
    if (data == nullptr) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06E2);
    PutTopoAddress(&desc, topo_address);
    halv_store_le16(desc.params + 6, reg_address);
    desc.params[8] = params;
    halv_store_le16(desc.params + 10, bus_address);
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
    const uint32_t count = params & 0x0F;
    if (status == HALV_SUCCESS && count != 0) std::memcpy(data, desc.params, count);
    return status;
}

int32_t halv_aq_write_i2c(halv_hw* hw, uint64_t topo_address, uint16_t bus_address, uint16_t reg_address,
                          uint8_t params, const uint8_t* data, halv_send_details* cd) {
    const uint32_t count = params & 0x0F;
    if (count > 4 || (count != 0 && data == nullptr)) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06E3);
    PutTopoAddress(&desc, topo_address);
    halv_store_le16(desc.params + 6, reg_address);
    desc.params[8] = params;
    halv_store_le16(desc.params + 10, bus_address);
    if (count != 0) std::memcpy(desc.params + 12, data, count);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
}

int32_t halv_aq_read_mdio(halv_hw* hw, uint64_t topo_address, uint8_t device_address, uint8_t clause, uint16_t reg,
                          uint16_t* value) {
    halv_debug(hw, 0x1, "%s\n", "halv_aq_read_mdio");
    if (device_address > 31 || value == nullptr) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06E4);
    PutTopoAddress(&desc, topo_address);
    desc.params[6] = static_cast<uint8_t>((clause * 32u + 32u) | device_address);
    halv_store_le16(desc.params + 8, reg);
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status == HALV_SUCCESS) *value = halv_load_le16(desc.params + 10);
    return status;
}

int32_t halv_aq_write_mdio(halv_hw* hw, uint64_t topo_address, uint8_t device_address, uint8_t clause, uint16_t reg,
                           uint16_t value) {
    halv_debug(hw, 0x1, "%s\n", "halv_aq_write_mdio");
    if (device_address > 31) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06E5);
    PutTopoAddress(&desc, topo_address);
    desc.params[6] = static_cast<uint8_t>((clause * 32u + 32u) | device_address);
    halv_store_le16(desc.params + 8, reg);
    halv_store_le16(desc.params + 10, value);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

int32_t halv_aq_set_port_id_led(halv_port_info* port, bool blink, halv_send_details* cd) {
    halv_hw* hw = port->hw;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06E9);
    if (hw->is_multi_port != 0) {
        desc.params[0] = port->lport;
        desc.params[1] = 1;
    }
    desc.params[2] = blink ? 0 : 1;
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
}

int32_t halv_aq_get_port_options(halv_hw* hw, uint8_t* options, uint8_t* count, uint8_t lport, bool lport_valid,
                                 uint8_t* active_idx, bool* active_valid, uint8_t* pending_idx, bool* pending_valid) {
    if (options == nullptr || count == nullptr || *count < kMinPortOptionCount || !lport_valid) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06EA);
    desc.params[0] = lport;
    desc.params[1] = 1;
    const int32_t status =
        halv_aq_send_cmd(hw, &desc, options, static_cast<uint16_t>(*count * kPortOptionSize), nullptr);
    if (status != HALV_SUCCESS) return status;
    // Four bits of count: never more entries than the fifteen the caller's buffer holds at least.
    *count = desc.params[2] & 0x0F;
    halv_debug(hw, 0x20, "options: %x\n", *count);
    const uint8_t active = desc.params[4];
    const uint8_t pending = desc.params[5];
    if (active_idx != nullptr) *active_idx = active & 0x0F;
    if (active_valid != nullptr) *active_valid = (active & 0x80) != 0;
    if (pending_idx != nullptr) *pending_idx = pending & 0x0F;
    if (pending_valid != nullptr) *pending_valid = (pending & 0x80) != 0;
    if ((active & 0x80) != 0) {
        if ((active & 0x0F) >= *count) return HALV_ERR_OUT_OF_RANGE;
        halv_debug(hw, 0x20, "active idx: %x\n", active & 0x0F);
    }
    if ((pending & 0x80) != 0) {
        if ((pending & 0x0F) >= *count) return HALV_ERR_OUT_OF_RANGE;
        halv_debug(hw, 0x20, "pending idx: %x\n", pending & 0x0F);
    }
    for (uint32_t i = 0; i < *count; ++i) {
        uint8_t* entry = options + i * kPortOptionSize;
        entry[0] &= 0x0F;
        entry[1] &= 0x0F;
        halv_debug(hw, 0x20, "pmds: %x max speed: %x\n", entry[0], entry[1]);
    }
    return HALV_SUCCESS;
}

int32_t halv_aq_set_port_option(halv_hw* hw, uint8_t lport, bool lport_valid, uint8_t option) {
    if (!lport_valid || option > kMaxPortOptionIndex) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06EB);
    desc.params[0] = lport;
    desc.params[1] = 1;
    desc.params[2] = option;
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

int32_t halv_aq_set_gpio(halv_hw* hw, uint16_t node_handle, uint8_t pin, bool value, halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06EC);
    halv_store_le16(desc.params, node_handle);
    desc.params[2] = pin;
    desc.params[3] = value ? 1 : 0;
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
}

int32_t halv_aq_get_gpio(halv_hw* hw, uint16_t node_handle, uint8_t pin, bool* value, halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06ED);
    halv_store_le16(desc.params, node_handle);
    desc.params[2] = pin;
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
    if (status == HALV_SUCCESS && value != nullptr) *value = desc.params[3] != 0;
    return status;
}

int32_t halv_aq_sff_eeprom(halv_hw* hw, uint16_t lport, uint8_t bus_address, uint16_t mem_address, uint8_t page,
                           uint8_t bank, uint8_t* data, uint8_t length, bool write, halv_send_details* cd) {
    if (data == nullptr || mem_address > 0xFF) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06EE);
    desc.flags = HALV_AQ_FLAG_RD;
    desc.params[0] = static_cast<uint8_t>(lport);
    desc.params[1] = static_cast<uint8_t>((lport >> 8) & 1);
    uint16_t address = static_cast<uint16_t>((bus_address >> 1) | (bank & 3u) << 11);
    if (write) address |= 0x8000;
    halv_store_le16(desc.params + 2, address);
    halv_store_le16(desc.params + 4, mem_address);
    halv_store_le16(desc.params + 6, static_cast<uint16_t>(page << 8));
    return halv_aq_send_cmd(hw, &desc, data, length, cd);
}

int32_t halv_aq_prog_topo_dev_nvm(halv_hw* hw, const uint8_t device[4], halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06F2);
    std::memcpy(desc.params, device, 4);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
}

int32_t halv_aq_read_topo_dev_nvm(halv_hw* hw, const uint8_t device[4], uint32_t start, uint8_t* data,
                                  uint32_t length, halv_send_details* cd) {
    if (data == nullptr || length == 0 || length > 8) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x06F3);
    desc.datalen = static_cast<uint16_t>(length);
    std::memcpy(desc.params, device, 4);
    halv_desc_set_param(&desc, HALV_AQ_PARAM1, start);
    return halv_aq_send_cmd(hw, &desc, data, static_cast<uint16_t>(length), cd);
}

int32_t halv_aq_send_phy_cmd(halv_hw* hw, uint8_t port, uint8_t second, uint8_t third, halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0622);
    desc.params[0] = port;
    desc.params[1] = hw->is_multi_port != 0 ? 1 : 0;
    desc.params[2] = third;
    desc.params[3] = second;
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
}

int32_t halv_find_link_topo_node(halv_hw* hw, uint8_t node_type, uint8_t part_number, uint16_t* handle) {
    for (uint32_t index = 0; index < kTopoNodeIndices; ++index) {
        uint8_t params[16] = {};
        params[2] = node_type;
        params[3] = static_cast<uint8_t>(index);
        uint16_t found_handle = 0;
        uint8_t found_part = 0;
        if (halv_aq_link_topo_query(hw, params, &found_handle, &found_part) != HALV_SUCCESS) {
            return HALV_ERR_NOT_SUPPORTED;
        }
        if (found_part == part_number) {
            if (handle != nullptr) *handle = found_handle;
            return HALV_SUCCESS;
        }
    }
    return HALV_ERR_DOES_NOT_EXIST;
}

uint8_t halv_lport_to_port_index(halv_hw* hw, uint8_t lport) {
    if (hw == nullptr || hw->port_info == nullptr) return HALV_INVALID_PORT_INDEX;
    // Only indexes that have a port record: 21 on a multi-port function, else index 0.
    const uint32_t records = hw->is_multi_port != 0 ? HALV_MAX_PORTS : 1;
    for (uint32_t index = 0; index < records; ++index) {
        if ((hw->ena_lports & (1u << index)) == 0) continue;
        if (hw->port_info[index].lport == lport) return static_cast<uint8_t>(index);
    }
    halv_debug(hw, 0x4002, "Port Info not found for port_num=%d\n", lport);
    return HALV_INVALID_PORT_INDEX;
}

halv_port_info* halv_get_port_info_by_lport(halv_hw* hw, uint8_t lport) {
    const uint8_t index = halv_lport_to_port_index(hw, lport);
    return index == HALV_INVALID_PORT_INDEX ? nullptr : &hw->port_info[index];
}

uint8_t halv_get_nth_port_index(halv_hw* hw, uint8_t n) {
    if (n >= hw->num_ports) return HALV_INVALID_PORT_INDEX;
    uint32_t seen = 0;
    for (uint32_t index = 0; index < HALV_MAX_PORTS; ++index) {
        if ((hw->ena_lports & (1u << index)) == 0) continue;
        if (seen == n) return static_cast<uint8_t>(index);
        ++seen;
    }
    return HALV_INVALID_PORT_INDEX;
}

void halv_print_port_info(halv_port_info* port) {
    halv_hw* hw = port->hw;
    if (hw->is_multi_port != 0) halv_info(hw, "\tphys_port = %d\n", port->phys_port);
    halv_info(hw, "\tvirt_port = %d\n", port->lport);
    halv_info(hw, "\tswid = %d\n", port->sw_id);
    halv_info(hw, "\t%s_num = %d\n", (port->port_flags & 1) != 0 ? "vf" : "pf", port->pf_vf_num);
    halv_info(hw, "\tlast_node_teid = %d\n", port->last_node_teid);
    halv_info(hw, "\tmedia_type = %d\n", port->media_type);
    halv_info(hw, "\tmac_addr: %02x:%02x:%02x:%02x:%02x:%02x\n", port->lan_addr[0], port->lan_addr[1],
              port->lan_addr[2], port->lan_addr[3], port->lan_addr[4], port->lan_addr[5]);
}

// ---- further admin commands ----

namespace {

constexpr uint32_t kMacEntrySize = 8;
constexpr uint16_t kMultiPortMacBuffer = 168;
constexpr uint16_t kMacBuffer = 8;
constexpr uint16_t kHalvCommonMacLanValid = 0x10;
constexpr uint8_t kMacTypeLan = 0;
constexpr uint32_t kSbMsgReadSize = 12;
constexpr uint32_t kSbMsgWriteSize = 16;
constexpr uint32_t kDriverVersionText = 32;

}  // namespace

int32_t halv_aq_manage_mac_read(halv_hw* hw, void* buf, uint16_t buf_size, halv_send_details* cd) {
    if (hw->num_ports == 0) return HALV_ERR_NOT_READY;
    const bool multi = hw->is_multi_port != 0;
    if (buf == nullptr || buf_size < (multi ? kMultiPortMacBuffer : kMacBuffer)) return HALV_ERR_BUF_TOO_SHORT;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0107);
    if (multi) halv_store_le16(desc.params + 2, 0x0114);
    const int32_t status = halv_aq_send_cmd(hw, &desc, buf, buf_size, cd);
    if (status != HALV_SUCCESS) return status;
    if ((halv_load_le16(desc.params) & kHalvCommonMacLanValid) == 0) {
        halv_debug(hw, 0x100, "got invalid MAC address\n");
        return HALV_ERR_CFG;
    }
    // The entry count comes from the firmware: entries past the buffer are not read.
    const uint32_t count = desc.params[4];
    if (count > buf_size / kMacEntrySize) {
        halv_debug(hw, 0x100, "MAC address count %u above the buffer\n", count);
        return HALV_ERR_AQ_ERROR;
    }
    const auto* entries = static_cast<const uint8_t*>(buf);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = entries + i * kMacEntrySize;
        if (entry[1] != kMacTypeLan) continue;
        halv_port_info* port = nullptr;
        if (!multi) {
            port = &hw->port_info[0];
        } else {
            // Each LAN entry goes to the port record of its logical port.
            port = halv_get_port_info_by_lport(hw, entry[0]);
            if (port == nullptr) continue;
        }
        std::memcpy(port->lan_addr, entry + 2, 6);
        std::memcpy(port->perm_addr, entry + 2, 6);
        if (!multi) break;
    }
    return HALV_SUCCESS;
}

int32_t halv_aq_manage_mac_write(halv_hw* hw, const uint8_t address[6], uint8_t lport, uint8_t flags,
                                 halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0108);
    desc.params[1] = flags;
    if (hw->is_multi_port != 0) {
        desc.params[1] |= 4;
        desc.params[0] = lport;
    }
    std::memcpy(desc.params + 2, address, 6);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
}

int32_t halv_aq_set_port_params(halv_port_info* port, uint16_t bad_frame_vsi, bool save_bad_pac, bool pad_short_pac,
                                bool double_vlan, uint16_t* lport_word, halv_send_details* cd) {
    halv_hw* hw = port->hw;
    const bool per_port = hw->per_port_switch != 0;
    if (per_port && ((lport_word != nullptr && *lport_word >= 256) || ((port->port_flags >> 1) & 3) == 1)) {
        return HALV_ERR_PARAM;
    }
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0203);
    uint16_t flags = 0;
    if (save_bad_pac) flags |= 0x1;
    if (pad_short_pac) flags |= 0x2;
    if (double_vlan) flags |= 0x4;
    halv_store_le16(desc.params, flags);
    halv_store_le16(desc.params + 2, bad_frame_vsi);
    if (per_port && lport_word != nullptr) {
        halv_store_le16(desc.params + 4, static_cast<uint16_t>(port->lport << 8 | *lport_word | 0x8000));
    }
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
    if (status == HALV_SUCCESS && per_port && lport_word != nullptr) *lport_word = desc.params[4];
    return status;
}

int32_t halv_sbq_rw_reg(halv_hw* hw, halv_sbq_request* request, bool lock) {
    if (request == nullptr) return HALV_ERR_PARAM;
    uint8_t msg[kSbMsgWriteSize] = {};
    msg[0] = request->dest_dev;
    msg[2] = request->opcode;
    msg[3] = 0x40;
    msg[4] = 0x0F;
    halv_store_le16(msg + 6, request->msg_addr_low);
    halv_store_le32(msg + 8, request->msg_addr_high);
    const bool write = request->opcode != 0;
    if (write) halv_store_le32(msg + 12, request->data);
    const uint16_t length = static_cast<uint16_t>(write ? kSbMsgWriteSize : kSbMsgReadSize);
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C00);
    desc.flags |= HALV_AQ_FLAG_RD;
    halv_store_le16(desc.params, length);
    halv_ctl_q_info* cq = halv_has_sideband_queue(hw) ? &hw->cq[HALV_CQ_SB] : &hw->cq[HALV_CQ_ADMIN];
    if (lock) halv_acquire_lock(&cq->send_lock);
    const int32_t status = halv_sq_send_cmd(hw, cq, &desc, msg, length, nullptr);
    if (lock) halv_release_lock(&cq->send_lock);
    if (status == HALV_SUCCESS && !write) request->data = halv_load_le32(msg + 4);
    return status;
}

int32_t halv_sbq_rw_reg_locked(halv_hw* hw, halv_sbq_request* request) { return halv_sbq_rw_reg(hw, request, true); }

int32_t halv_aq_send_driver_ver(halv_hw* hw, const halv_driver_ver* version, halv_send_details* cd) {
    if (version == nullptr) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0002);
    desc.flags |= HALV_AQ_FLAG_RD;
    desc.params[0] = version->major_ver;
    desc.params[1] = version->minor_ver;
    desc.params[2] = version->build_ver;
    desc.params[3] = version->subbuild_ver;
    uint16_t length = 0;
    while (length < kDriverVersionText && version->driver_string[length] != 0 &&
           static_cast<uint8_t>(version->driver_string[length]) <= 0x7F) {
        ++length;
    }
    uint8_t text[kDriverVersionText] = {};
    std::memcpy(text, version->driver_string, length);
    return halv_aq_send_cmd(hw, &desc, length != 0 ? text : nullptr, length, cd);
}

int32_t halv_aq_get_internal_data(halv_hw* hw, uint8_t cluster_id, uint16_t table_id, uint32_t start, void* buf,
                                  uint16_t buf_size, uint16_t* ret_buf_size, uint16_t* ret_next_table,
                                  uint32_t* ret_next_index, halv_send_details* cd) {
    if (buf == nullptr || buf_size == 0) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0xFF08);
    desc.params[0] = cluster_id;
    halv_store_le16(desc.params + 2, table_id);
    halv_desc_set_param(&desc, HALV_AQ_PARAM1, start);
    const int32_t status = halv_aq_send_cmd(hw, &desc, buf, buf_size, cd);
    if (status != HALV_SUCCESS) return status;
    // The mailbox path copies at most the buffer: a longer returned length would claim bytes that
    // never arrived.
    if (desc.datalen > buf_size) {
        halv_debug(hw, 0x1, "Return len %d > than buf len %d\n", desc.datalen, buf_size);
        return HALV_ERR_AQ_ERROR;
    }
    if (ret_buf_size != nullptr) *ret_buf_size = desc.datalen;
    if (ret_next_table != nullptr) *ret_next_table = halv_load_le16(desc.params + 2);
    if (ret_next_index != nullptr) *ret_next_index = halv_desc_param(&desc, HALV_AQ_PARAM1);
    return HALV_SUCCESS;
}

int32_t halv_aq_get_mgblty_error_code_resp(halv_hw* hw, uint8_t value, uint64_t* first, uint64_t* second) {
    halv_debug(hw, 0x1, "%s\n", "halv_aq_get_mgblty_error_code_resp");
    if (first == nullptr || second == nullptr) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0xFF12);
    desc.params[0] = value;
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status != HALV_SUCCESS) return status;
    *first = uint64_t{halv_load_le32(desc.params)} | uint64_t{halv_load_le32(desc.params + 4)} << 32;
    *second = uint64_t{halv_load_le32(desc.params + 8)} | uint64_t{halv_load_le32(desc.params + 12)} << 32;
    return HALV_SUCCESS;
}

int32_t halv_aq_alternate_write(halv_hw* hw, uint32_t address0, uint32_t value0, uint32_t address1, uint32_t value1) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0900);
    halv_store_le32(desc.params, address0);
    halv_store_le32(desc.params + 4, value0);
    halv_store_le32(desc.params + 8, address1);
    halv_store_le32(desc.params + 12, value1);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

int32_t halv_aq_alternate_read(halv_hw* hw, uint32_t address0, uint32_t* value0, uint32_t address1,
                               uint32_t* value1) {
    if (value0 == nullptr) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0902);
    halv_store_le32(desc.params, address0);
    halv_store_le32(desc.params + 8, address1);
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status != HALV_SUCCESS) return status;
    *value0 = halv_load_le32(desc.params + 4);
    if (value1 != nullptr) *value1 = halv_load_le32(desc.params + 12);
    return HALV_SUCCESS;
}

int32_t halv_aq_alternate_done(halv_hw* hw, uint8_t value, bool* flag) {
    if (flag == nullptr) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0904);
    desc.params[0] = value;
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status == HALV_SUCCESS) *flag = (desc.params[0] & 0x2) != 0;
    return status;
}

int32_t halv_aq_alternate_0906(halv_hw* hw) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0906);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

int32_t halv_aq_cgu_0c60(halv_hw* hw, uint32_t first, uint32_t second, halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C60);
    desc.params[0] = static_cast<uint8_t>((first == 0 ? 1 : 0) | (second == 0 ? 2 : 0));
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
}

int32_t halv_aq_get_cgu_abilities(halv_hw* hw, uint8_t abilities[24]) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C61);
    return halv_aq_send_cmd(hw, &desc, abilities, 24, nullptr);
}

int32_t halv_aq_set_input_pin_cfg(halv_hw* hw, uint8_t input, uint8_t flags1, uint8_t flags2, uint32_t frequency,
                                  int32_t phase_delay) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C62);
    desc.params[0] = input;
    desc.params[1] = flags1;
    desc.params[2] = flags2;
    halv_store_le32(desc.params + 4, frequency);
    halv_store_le32(desc.params + 8, static_cast<uint32_t>(phase_delay));
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

int32_t halv_aq_get_input_pin_cfg(halv_hw* hw, uint8_t answer[16], uint8_t input) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C63);
    desc.params[0] = input;
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status == HALV_SUCCESS && answer != nullptr) std::memcpy(answer, desc.params, 16);
    return status;
}

int32_t halv_aq_set_output_pin_cfg(halv_hw* hw, uint8_t output, uint8_t flags, uint8_t source, uint32_t frequency,
                                   int32_t phase_delay) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C64);
    desc.params[0] = output;
    desc.params[1] = flags;
    desc.params[2] = source;
    halv_store_le32(desc.params + 4, frequency);
    halv_store_le32(desc.params + 8, static_cast<uint32_t>(phase_delay));
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

int32_t halv_aq_get_output_pin_cfg(halv_hw* hw, uint8_t output, uint8_t* flags, uint8_t* source,
                                   uint32_t* frequency, int32_t* phase_delay) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C65);
    desc.params[0] = output;
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status != HALV_SUCCESS) return status;
    if (flags != nullptr) *flags = desc.params[1];
    if (source != nullptr) *source = desc.params[2];
    if (frequency != nullptr) *frequency = halv_load_le32(desc.params + 4);
    if (phase_delay != nullptr) *phase_delay = static_cast<int32_t>(halv_load_le32(desc.params + 8));
    return HALV_SUCCESS;
}

int32_t halv_aq_get_cgu_dpll_status(halv_hw* hw, uint8_t dpll, uint8_t* state, uint16_t* reference,
                                    int64_t* phase_offset, uint8_t* mode) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C66);
    desc.params[0] = dpll;
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status != HALV_SUCCESS) return status;
    if (state != nullptr) *state = desc.params[1];
    if (reference != nullptr) *reference = halv_load_le16(desc.params + 2);
    if (phase_offset != nullptr) {
        // 48 bits: bytes 20-21 are bits 47:32, bytes 24-27 bits 31:0; the sign is bit 47.
        uint64_t raw = uint64_t{halv_load_le16(desc.params + 4)} << 32 | halv_load_le32(desc.params + 8);
        if ((raw & (uint64_t{1} << 47)) != 0) raw |= 0xFFFF000000000000ull;
        *phase_offset = static_cast<int64_t>(raw) / 1000;
    }
    if (mode != nullptr) *mode = desc.params[12];
    return HALV_SUCCESS;
}

int32_t halv_aq_set_cgu_dpll_config(halv_hw* hw, uint8_t dpll, uint8_t state, uint8_t config, uint8_t mode) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C67);
    desc.params[0] = dpll;
    desc.params[1] = state;
    desc.params[3] = config;
    desc.params[12] = mode;
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

int32_t halv_aq_set_cgu_ref_prio(halv_hw* hw, uint8_t dpll, uint8_t reference, uint8_t priority) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C68);
    desc.params[0] = dpll;
    desc.params[1] = reference;
    desc.params[2] = priority;
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

int32_t halv_aq_get_cgu_ref_prio(halv_hw* hw, uint8_t dpll, uint8_t reference, uint8_t* priority) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C69);
    desc.params[0] = dpll;
    desc.params[1] = reference;
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status == HALV_SUCCESS && priority != nullptr) *priority = desc.params[2];
    return status;
}

int32_t halv_aq_get_cgu_info(halv_hw* hw, uint32_t* id, uint32_t* config_ver, uint32_t* fw_ver) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C6A);
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status != HALV_SUCCESS) return status;
    if (id != nullptr) *id = halv_load_le32(desc.params);
    if (config_ver != nullptr) *config_ver = halv_load_le32(desc.params + 4);
    if (fw_ver != nullptr) *fw_ver = halv_load_le32(desc.params + 8);
    return HALV_SUCCESS;
}

int32_t halv_aq_read_0c6e(halv_hw* hw, uint16_t value, uint32_t length, uint8_t* data) {
    if (length > 16 || (length != 0 && data == nullptr)) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C6E);
    halv_store_le16(desc.params, value);
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status == HALV_SUCCESS && length != 0) std::memcpy(data, desc.params, length);
    return status;
}

int32_t halv_aq_write_0c6f(halv_hw* hw, uint16_t value, uint32_t length, const uint8_t* data) {
    if (length > 7 || (length != 0 && data == nullptr)) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C6F);
    halv_store_le16(desc.params, value);
    desc.params[2] = static_cast<uint8_t>(length);
    if (length != 0) std::memcpy(desc.params + 3, data, length);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

int32_t halv_aq_set_phy_rec_clk_out(halv_hw* hw, uint8_t output, bool enable, uint32_t* frequency) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0630);
    desc.params[0] = output;
    desc.params[1] = 0xFF;
    desc.params[2] = enable ? 1 : 0;
    if (frequency != nullptr) halv_store_le32(desc.params + 4, *frequency);
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status == HALV_SUCCESS && frequency != nullptr) *frequency = halv_load_le32(desc.params + 4);
    return status;
}

int32_t halv_aq_get_phy_rec_clk_out(halv_hw* hw, uint8_t output, uint8_t* port, uint8_t* flags, uint32_t* node) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0631);
    desc.params[0] = output;
    if (port != nullptr) desc.params[1] = *port;
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status != HALV_SUCCESS) return status;
    if (port != nullptr) *port = desc.params[1];
    if (flags != nullptr) *flags = desc.params[2];
    if (node != nullptr) *node = halv_load_le32(desc.params + 4);
    return HALV_SUCCESS;
}

int32_t halv_aq_0c90_write(halv_hw* hw, uint8_t index, uint32_t value) {
    if (index > 15) return HALV_ERR_OUT_OF_RANGE;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C90);
    desc.params[0] = 0;
    desc.params[1] = index;
    halv_store_le32(desc.params + 4, value);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

int32_t halv_aq_0c90_read(halv_hw* hw, uint8_t index, uint32_t* value) {
    if (index > 15) return HALV_ERR_OUT_OF_RANGE;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C90);
    desc.params[0] = 1;
    desc.params[1] = index;
    const int32_t status = halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
    if (status == HALV_SUCCESS && value != nullptr) *value = halv_load_le32(desc.params + 4);
    return status;
}

uint32_t halv_link_speed_to_mbps(uint32_t speed_bit) {
    static constexpr uint32_t kMbps[] = {10, 100, 1000, 2500, 5000, 10000, 20000, 25000, 40000, 50000, 100000, 200000};
    // Bits past the table have no speed.
    return speed_bit < sizeof(kMbps) / sizeof(kMbps[0]) ? kMbps[speed_bit] : 0;
}

// ---- per-port values in the NVM ----

namespace {

// The 4-bit field of port record 0's logical port in a 32-bit NVM word.
uint8_t PortNibble(const halv_hw* hw, uint32_t word) {
    const uint32_t lport = hw->port_info != nullptr ? hw->port_info[0].lport : 0;
    return lport < 8 ? static_cast<uint8_t>((word >> (4 * lport)) & 0xF) : 0;
}

}  // namespace

int32_t halv_read_port_nibble_a(halv_hw* hw, uint8_t* value) {
    if (value == nullptr) return HALV_ERR_BAD_PTR;
    int32_t status = halv_acquire_nvm(hw, HALV_RES_READ);
    if (status != HALV_SUCCESS) return status;
    uint8_t word[4] = {};
    status = halv_aq_read_nvm(hw, 0x129, 2, sizeof(word), word, true, false, nullptr);
    halv_release_nvm(hw);
    if (status == HALV_SUCCESS) *value = PortNibble(hw, halv_load_le32(word));
    return status;
}

int32_t halv_read_port_nibble_b(halv_hw* hw, uint8_t* value) {
    if (value == nullptr) return HALV_ERR_BAD_PTR;
    int32_t status = halv_acquire_nvm(hw, HALV_RES_READ);
    if (status != HALV_SUCCESS) return status;
    uint8_t bytes[4] = {};
    do {
        status = halv_aq_read_nvm(hw, 0, 144, 2, bytes, false, false, nullptr);
        if (status != HALV_SUCCESS) break;
        const uint16_t pointer = halv_load_le16(bytes);
        const uint32_t base = (pointer & 0x8000) != 0 ? (pointer & 0x7FFFu) * 4096u : pointer * 2u;
        status = halv_aq_read_nvm(hw, 0, base + 70, 2, bytes, false, false, nullptr);
        if (status != HALV_SUCCESS) break;
        const uint32_t count = halv_load_le16(bytes);
        status = halv_aq_read_nvm(hw, 0, base + 2 * count + 72, 4, bytes, true, false, nullptr);
        if (status == HALV_SUCCESS) *value = PortNibble(hw, halv_load_le32(bytes));
    } while (false);
    halv_release_nvm(hw);
    return status;
}

// ---- PHY capabilities, configuration and link ----

namespace {

constexpr uint16_t kOpcGetPhyCaps = 0x0600;
constexpr uint16_t kOpcSetPhyCfg = 0x0601;
constexpr uint16_t kOpcSetMacCfg = 0x0603;
constexpr uint16_t kOpcRestartAn = 0x0605;
constexpr uint16_t kOpcGetLinkStatus = 0x0607;
constexpr uint16_t kOpcSetEventMask = 0x0613;
constexpr uint16_t kOpcMacLoopback = 0x0620;
constexpr uint16_t kRcModeNotAllowed = 21;
constexpr uint8_t kCapsInvalidBit = 0x10;
constexpr uint8_t kCapsAutoLinkUpdate = 0x20;
constexpr uint16_t kLinkStatusSize = 32;
constexpr uint16_t kLinkStatusSizeType3 = 51;
constexpr uint8_t kLinkUp = 0x01;
constexpr uint8_t kMediaAvailable = 0x40;
constexpr uint32_t kFcUpdateTries = 10;
constexpr uint16_t kLinkOverrideTlv = 0x134;

const char* const kPhyTypeLowNames[64] = {
    "100BASE_TX",         "100M_SGMII",       "1000BASE_T",        "1000BASE_SX",     "1000BASE_LX",
    "1000BASE_KX",        "1G_SGMII",         "2500BASE_T",        "2500BASE_X",      "2500BASE_KX",
    "5GBASE_T",           "5GBASE_KR",        "10GBASE_T",         "10G_SFI_DA",      "10GBASE_SR",
    "10GBASE_LR",         "10GBASE_KR_CR1",   "10G_SFI_AOC_ACC",   "10G_SFI_C2C",     "25GBASE_T",
    "25GBASE_CR",         "25GBASE_CR_S",     "25GBASE_CR1",       "25GBASE_SR",      "25GBASE_LR",
    "25GBASE_KR",         "25GBASE_KR_S",     "25GBASE_KR1",       "25G_AUI_AOC_ACC", "25G_AUI_C2C",
    "40GBASE_CR4",        "40GBASE_SR4",      "40GBASE_LR4",       "40GBASE_KR4",     "40G_XLAUI_AOC_ACC",
    "40G_XLAUI",          "50GBASE_CR2",      "50GBASE_SR2",       "50GBASE_LR2",     "50GBASE_KR2",
    "50G_LAUI2_AOC_ACC",  "50G_LAUI2",        "50G_AUI2_AOC_ACC",  "50G_AUI2",        "50GBASE_CP",
    "50GBASE_SR",         "50GBASE_FR",       "50GBASE_LR",        "50GBASE_KR_PAM4", "50G_AUI1_AOC_ACC",
    "50G_AUI1",           "100GBASE_CR4",     "100GBASE_SR4",      "100GBASE_LR4",    "100GBASE_KR4",
    "100G_CAUI4_AOC_ACC", "100G_CAUI4",       "100G_AUI4_AOC_ACC", "100G_AUI4",       "100GBASE_CR_PAM4",
    "100GBASE_KR_PAM4",   "100GBASE_CP2",     "100GBASE_SR2",      "100GBASE_DR",
};
const char* const kPhyTypeHighNames[5] = {"100GBASE_KR2_PAM4", "100G_CAUI2_AOC_ACC", "100G_CAUI2",
                                          "100G_AUI2_AOC_ACC", "100G_AUI2"};

// Media of each PHY type bit: a media type digit, 's' for 1G_SGMII (by the module type), 'q' for
// the chip-to-chip types whose media the firmware's topology answers.
constexpr char kMediaLow[] = "202113s2332324113132444113331q41131q41131q1q411131q41131q1q43411";
constexpr char kMediaHigh[] = "31q1q";
static_assert(sizeof(kMediaLow) == 65 && sizeof(kMediaHigh) == 6);

// The first PHY type bit of each link speed, low mask, and the one after its last.
struct SpeedBits {
    uint16_t speed;
    uint32_t first;
    uint32_t end;
};
constexpr SpeedBits kSpeedBits[] = {{0x0002, 0, 2},   {0x0004, 2, 7},   {0x0008, 7, 10},
                                    {0x0010, 10, 12}, {0x0020, 12, 19}, {0x0080, 19, 30},
                                    {0x0100, 30, 36}, {0x0200, 36, 51}, {0x0400, 51, 64}};

const char* ReportModeName(uint16_t mode) {
    switch (mode) {
        case HALV_REPORT_TOPO_CAP_NO_MEDIA:
            return "phy_caps_no_media";
        case HALV_REPORT_TOPO_CAP_MEDIA:
            return "phy_caps_media";
        case HALV_REPORT_ACTIVE_CFG:
            return "phy_caps_active";
        case HALV_REPORT_DFLT_CFG:
            return "phy_caps_default";
        default:
            return "phy_caps_invalid";
    }
}

bool ApiAbove_1_7_2(const halv_hw* hw) {
    if (hw->api_maj_ver != 1) return hw->api_maj_ver > 1;
    if (hw->api_min_ver != 7) return hw->api_min_ver > 7;
    return hw->api_patch > 2;
}

uint32_t OneBit(uint64_t mask) {
    uint32_t bit = 0;
    while ((mask & 1) == 0) {
        mask >>= 1;
        ++bit;
    }
    return bit;
}

// The media a chip-to-chip PHY type gives: backplane when the firmware knows a PHY node at the port.
uint32_t QueryC2cMedia(halv_port_info* port) {
    uint8_t params[16] = {};
    params[0] = port->lport;
    params[1] = 1;
    params[2] = 6;
    return halv_aq_link_topo_query(port->hw, params, nullptr, nullptr) == HALV_SUCCESS ? HALV_MEDIA_TYPE_BACKPLANE
                                                                                       : HALV_MEDIA_TYPE_DA_C2C;
}

uint32_t MediaOf(halv_port_info* port, char code) {
    switch (code) {
        case 's': {
            const uint8_t kind = port->link_info.module_type[1];
            return kind == 1 || kind == 2 ? HALV_MEDIA_TYPE_DA : HALV_MEDIA_TYPE_NONE;
        }
        case 'q':
            return QueryC2cMedia(port);
        default:
            return static_cast<uint32_t>(code - '0');
    }
}

void DumpPhyCaps(halv_hw* hw, uint16_t mode, const uint8_t* caps) {
    const char* name = ReportModeName(mode);
    const uint64_t low = uint64_t{halv_load_le32(caps)} | uint64_t{halv_load_le32(caps + 4)} << 32;
    const uint64_t high = uint64_t{halv_load_le32(caps + 8)} | uint64_t{halv_load_le32(caps + 12)} << 32;
    halv_debug(hw, 0x10, "get phy caps dump\n");
    halv_debug(hw, 0x20, "%s: phy_type_low: 0x%016llx\n", name, static_cast<unsigned long long>(low));
    for (uint32_t bit = 0; bit < 64; ++bit) {
        if ((low >> bit & 1) != 0) halv_debug(hw, 0x20, "%s:   bit(%d): %s\n", name, bit, kPhyTypeLowNames[bit]);
    }
    halv_debug(hw, 0x20, "%s: phy_type_high: 0x%016llx\n", name, static_cast<unsigned long long>(high));
    for (uint32_t bit = 0; bit < 5; ++bit) {
        if ((high >> bit & 1) != 0) halv_debug(hw, 0x20, "%s:   bit(%d): %s\n", name, bit, kPhyTypeHighNames[bit]);
    }
    halv_debug(hw, 0x10, "%s: report_mode = 0x%x\n", name, mode);
    halv_debug(hw, 0x10, "%s: caps = 0x%x\n", name, caps[16]);
    halv_debug(hw, 0x10, "%s: low_power_ctrl_an = 0x%x\n", name, caps[17]);
    halv_debug(hw, 0x10, "%s: eee_cap = 0x%x\n", name, halv_load_le16(caps + 18));
    halv_debug(hw, 0x10, "%s: eeer_value = 0x%x\n", name, halv_load_le16(caps + 20));
    halv_debug(hw, 0x10, "%s: link_fec_options = 0x%x\n", name, caps[34]);
    halv_debug(hw, 0x10, "%s: module_compliance_enforcement = 0x%x\n", name, caps[35]);
    halv_debug(hw, 0x10, "%s: extended_compliance_code = 0x%x\n", name, caps[36]);
    halv_debug(hw, 0x10, "%s: module_type[0] = 0x%x\n", name, caps[37]);
    halv_debug(hw, 0x10, "%s: module_type[1] = 0x%x\n", name, caps[38]);
    halv_debug(hw, 0x10, "%s: module_type[2] = 0x%x\n", name, caps[39]);
}

}  // namespace

int32_t halv_aq_get_phy_caps(halv_port_info* port, bool qualified, uint16_t report_mode, uint8_t* caps,
                             halv_send_details* cd) {
    if (port == nullptr || caps == nullptr || (report_mode & 0xF1) != 0) return HALV_ERR_PARAM;
    halv_hw* hw = port->hw;
    if (report_mode == HALV_REPORT_DFLT_CFG && !ApiAbove_1_7_2(hw)) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kOpcGetPhyCaps);
    if (hw->is_multi_port != 0) desc.params[0] = port->lport;
    halv_store_le16(desc.params + 2, static_cast<uint16_t>(report_mode | (qualified ? 1 : 0)));
    const int32_t status = halv_aq_send_cmd(hw, &desc, caps, HALV_PHY_CAPS_SIZE, cd);
    DumpPhyCaps(hw, report_mode, caps);
    std::memcpy(hw->phy_fw_ver, caps + 26, sizeof(hw->phy_fw_ver));
    if (report_mode == HALV_REPORT_TOPO_CAP_MEDIA && status == HALV_SUCCESS) {
        port->phy_types_media[0] = uint64_t{halv_load_le32(caps)} | uint64_t{halv_load_le32(caps + 4)} << 32;
        port->phy_types_media[1] = uint64_t{halv_load_le32(caps + 8)} | uint64_t{halv_load_le32(caps + 12)} << 32;
        std::memcpy(port->link_info.module_type, caps + 37, 3);
    }
    return status;
}

void halv_copy_phy_caps_to_cfg(halv_port_info* port, const uint8_t* caps, halv_aqc_set_phy_cfg_data* cfg) {
    if (port == nullptr || caps == nullptr || cfg == nullptr) return;
    std::memset(cfg, 0, sizeof(*cfg));
    cfg->phy_type_low = uint64_t{halv_load_le32(caps)} | uint64_t{halv_load_le32(caps + 4)} << 32;
    cfg->phy_type_high = uint64_t{halv_load_le32(caps + 8)} | uint64_t{halv_load_le32(caps + 12)} << 32;
    cfg->caps = caps[16];
    cfg->low_power_ctrl_an = caps[17];
    cfg->eee_cap = halv_load_le16(caps + 18);
    cfg->eeer_value = halv_load_le16(caps + 20);
    cfg->link_fec_opt = caps[34];
    cfg->module_compliance_enforcement = caps[35];
}

bool halv_is_an_enabled_in_caps(const uint8_t* caps) { return (caps[16] & 0x10) != 0 || (caps[17] & 0x0E) != 0; }

int32_t halv_aq_set_phy_cfg(halv_hw* hw, halv_port_info* port, halv_aqc_set_phy_cfg_data* cfg,
                            halv_send_details* cd) {
    if (cfg == nullptr || port == nullptr) return HALV_ERR_PARAM;
    if (hw->is_default_device != 0) return HALV_SUCCESS;
    if ((cfg->caps & kCapsInvalidBit) != 0) {
        halv_debug(hw, 0x20, "Invalid bit is set in halv_aqc_set_phy_cfg_data->caps : 0x%x\n", cfg->caps);
        cfg->caps = static_cast<uint8_t>(cfg->caps & ~kCapsInvalidBit);
    }
    halv_debug(hw, 0x10, "set phy cfg\n");
    halv_debug(hw, 0x10, "\tphy_type_low = 0x%llx\n", static_cast<unsigned long long>(cfg->phy_type_low));
    halv_debug(hw, 0x10, "\tphy_type_high = 0x%llx\n", static_cast<unsigned long long>(cfg->phy_type_high));
    halv_debug(hw, 0x10, "\tcaps = 0x%x\n", cfg->caps);
    halv_debug(hw, 0x10, "\tlow_power_ctrl_an = 0x%x\n", cfg->low_power_ctrl_an);
    halv_debug(hw, 0x10, "\teee_cap = 0x%x\n", cfg->eee_cap);
    halv_debug(hw, 0x10, "\teeer_value = 0x%x\n", cfg->eeer_value);
    halv_debug(hw, 0x10, "\tlink_fec_opt = 0x%x\n", cfg->link_fec_opt);
    uint8_t wire[sizeof(halv_aqc_set_phy_cfg_data)] = {};
    halv_store_le32(wire, static_cast<uint32_t>(cfg->phy_type_low));
    halv_store_le32(wire + 4, static_cast<uint32_t>(cfg->phy_type_low >> 32));
    halv_store_le32(wire + 8, static_cast<uint32_t>(cfg->phy_type_high));
    halv_store_le32(wire + 12, static_cast<uint32_t>(cfg->phy_type_high >> 32));
    wire[16] = cfg->caps;
    wire[17] = cfg->low_power_ctrl_an;
    halv_store_le16(wire + 18, cfg->eee_cap);
    halv_store_le16(wire + 20, cfg->eeer_value);
    wire[22] = cfg->link_fec_opt;
    wire[23] = cfg->module_compliance_enforcement;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kOpcSetPhyCfg);
    desc.flags |= HALV_AQ_FLAG_RD;
    desc.params[0] = port->lport;
    int32_t status = halv_aq_send_cmd(hw, &desc, wire, sizeof(wire), cd);
    if (status != HALV_SUCCESS && hw->cq[HALV_CQ_ADMIN].last_fw_status == kRcModeNotAllowed) status = HALV_SUCCESS;
    if (status == HALV_SUCCESS) port->phy_cfg = *cfg;
    return status;
}

uint32_t halv_get_media_type(halv_port_info* port) {
    if (port == nullptr) return HALV_MEDIA_TYPE_NONE;
    const uint64_t low = port->link_info.phy_type_low;
    const uint64_t high = port->link_info.phy_type_high;
    const uint32_t low_bits = static_cast<uint32_t>(__builtin_popcountll(low));
    const uint32_t high_bits = static_cast<uint32_t>(__builtin_popcountll(high));
    if (low_bits + high_bits != 1) return HALV_MEDIA_TYPE_NONE;
    if (low_bits == 1) return MediaOf(port, kMediaLow[OneBit(low)]);
    const uint32_t bit = OneBit(high);
    return bit < 5 ? MediaOf(port, kMediaHigh[bit]) : HALV_MEDIA_TYPE_NONE;
}

int32_t halv_aq_get_link_info(halv_port_info* port, bool ena_lse, halv_link_status* link, halv_send_details* cd) {
    if (port == nullptr) return HALV_ERR_PARAM;
    halv_hw* hw = port->hw;
    if (hw->link_info_off == 1) {
        port->get_link_info = 0;
        return HALV_SUCCESS;
    }
    halv_link_status* li = &port->link_info;
    if (hw->is_default_device != 0) {
        li->phy_type_low = 4;
        li->phy_type_high = 0;
        port->media_type = halv_get_media_type(port);
        li->an_info = 0x80;
    } else {
        uint8_t answer[kLinkStatusSizeType3] = {};
        const uint16_t size = hw->mac_type == 3 ? kLinkStatusSizeType3 : kLinkStatusSize;
        halv_aq_desc desc;
        halv_fill_dflt_direct_cmd_desc(&desc, kOpcGetLinkStatus);
        desc.params[0] = port->lport;
        halv_store_le16(desc.params + 2, static_cast<uint16_t>((ena_lse ? 1 : 0) | 2));
        const int32_t status = halv_aq_send_cmd(hw, &desc, answer, size, cd);
        if (status != HALV_SUCCESS) return status;
        port->link_info_old = *li;
        li->topo_status = answer[0];
        li->link_cfg_err = answer[1];
        li->link_info = answer[2];
        li->an_info = answer[3];
        li->ext_info = answer[4];
        li->max_frame = halv_load_le16(answer + 6);
        li->fec_info = answer[8] & 0x7;
        li->pacing = answer[8] >> 3;
        li->link_speed = halv_load_le16(answer + 10);
        li->phy_type_low = uint64_t{halv_load_le32(answer + 16)} | uint64_t{halv_load_le32(answer + 20)} << 32;
        li->phy_type_high = uint64_t{halv_load_le32(answer + 24)} | uint64_t{halv_load_le32(answer + 28)} << 32;
        port->media_type = halv_get_media_type(port);
        const uint8_t pause = (li->an_info >> 5) & 0x3;  // bit 5 transmit, bit 6 receive
        port->fc_mode = pause == 3 ? 3 : pause == 1 ? 2 : pause == 2 ? 1 : 0;
        li->lse_ena = desc.params[2] & 1;
        halv_debug(hw, 0x10, "get link info\n");
        halv_debug(hw, 0x10, "\tlink_speed = 0x%x\n", li->link_speed);
        halv_debug(hw, 0x10, "\tphy_type_low = 0x%llx\n", static_cast<unsigned long long>(li->phy_type_low));
        halv_debug(hw, 0x10, "\tphy_type_high = 0x%llx\n", static_cast<unsigned long long>(li->phy_type_high));
        halv_debug(hw, 0x10, "\tmedia_type = 0x%x\n", port->media_type);
        halv_debug(hw, 0x10, "\tlink_info = 0x%x\n", li->link_info);
        halv_debug(hw, 0x10, "\tlink_cfg_err = 0x%x\n", li->link_cfg_err);
        halv_debug(hw, 0x10, "\tan_info = 0x%x\n", li->an_info);
        halv_debug(hw, 0x10, "\text_info = 0x%x\n", li->ext_info);
        halv_debug(hw, 0x10, "\tfec_info = 0x%x\n", li->fec_info);
        halv_debug(hw, 0x10, "\tlse_ena = 0x%x\n", li->lse_ena);
        halv_debug(hw, 0x10, "\tmax_frame = 0x%x\n", li->max_frame);
        halv_debug(hw, 0x10, "\tpacing = 0x%x\n", li->pacing);
    }
    if (link != nullptr) *link = *li;
    port->get_link_info = 0;
    return HALV_SUCCESS;
}

int32_t halv_update_link_info(halv_port_info* port) {
    if (port == nullptr) return HALV_ERR_PARAM;
    int32_t status = halv_aq_get_link_info(port, true, nullptr, nullptr);
    if (status != HALV_SUCCESS) return status;
    if ((port->link_info.link_info & kMediaAvailable) != 0) {
        auto* caps = static_cast<uint8_t*>(halv_malloc(port->hw, HALV_PHY_CAPS_SIZE));
        if (caps == nullptr) return HALV_ERR_NO_MEMORY;
        status = halv_aq_get_phy_caps(port, false, HALV_REPORT_TOPO_CAP_MEDIA, caps, nullptr);
        if (status == HALV_SUCCESS) std::memcpy(port->link_info.module_type, caps + 37, 3);
        halv_free(port->hw, caps);
    }
    return status;
}

int32_t halv_get_link_status(halv_port_info* port, bool* link_up) {
    if (port == nullptr || link_up == nullptr) return HALV_ERR_PARAM;
    int32_t status = HALV_SUCCESS;
    if (port->get_link_info != 0) {
        status = halv_update_link_info(port);
        if (status != HALV_SUCCESS) halv_debug(port->hw, 0x10, "get link status error, status = %d\n", status);
    }
    *link_up = (port->link_info.link_info & kLinkUp) != 0;
    return status;
}

int32_t halv_set_fc(halv_port_info* port, uint8_t* aq_failures, bool ena_auto_link_update) {
    if (port == nullptr || aq_failures == nullptr) return HALV_ERR_BAD_PTR;
    *aq_failures = 0;
    halv_hw* hw = port->hw;
    auto* caps = static_cast<uint8_t*>(halv_malloc(hw, HALV_PHY_CAPS_SIZE));
    if (caps == nullptr) return HALV_ERR_NO_MEMORY;
    int32_t status = HALV_SUCCESS;
    do {
        status = halv_aq_get_phy_caps(port, false, HALV_REPORT_ACTIVE_CFG, caps, nullptr);
        if (status != HALV_SUCCESS) {
            *aq_failures = HALV_SET_FC_AQ_FAIL_GET;
            break;
        }
        halv_aqc_set_phy_cfg_data cfg;
        halv_copy_phy_caps_to_cfg(port, caps, &cfg);
        uint8_t pause = 0;
        switch (port->req_fc_mode) {
            case 1:
                pause = 2;
                break;
            case 2:
                pause = 1;
                break;
            case 3:
                pause = 3;
                break;
            case 4: {
                auto* media = static_cast<uint8_t*>(halv_malloc(hw, HALV_PHY_CAPS_SIZE));
                if (media == nullptr) {
                    status = HALV_ERR_NO_MEMORY;
                    break;
                }
                status = halv_aq_get_phy_caps(port, false, HALV_REPORT_TOPO_CAP_MEDIA, media, nullptr);
                pause = media[16] & 0x3;
                halv_free(hw, media);
                break;
            }
            default:
                break;
        }
        if (status != HALV_SUCCESS) {
            if (status != HALV_ERR_BAD_PTR) *aq_failures = HALV_SET_FC_AQ_FAIL_GET;
            break;
        }
        cfg.caps = static_cast<uint8_t>((cfg.caps & 0xFC) | pause);
        port->last_fc_mode = port->req_fc_mode;
        if (cfg.caps == caps[16]) break;
        if (ena_auto_link_update) cfg.caps |= kCapsAutoLinkUpdate;
        status = halv_aq_set_phy_cfg(hw, port, &cfg, nullptr);
        if (status != HALV_SUCCESS) {
            *aq_failures = HALV_SET_FC_AQ_FAIL_SET;
            break;
        }
        for (uint32_t attempt = 0; attempt < kFcUpdateTries; ++attempt) {
            status = halv_update_link_info(port);
            if (status == HALV_SUCCESS) break;
            halv_msec_delay(100);
        }
        if (status != HALV_SUCCESS) *aq_failures = HALV_SET_FC_AQ_FAIL_UPDATE;
    } while (false);
    halv_free(hw, caps);
    return status;
}

int32_t halv_aq_set_mac_cfg(halv_hw* hw, uint16_t max_frame_size, bool auto_drop, halv_send_details* cd) {
    if (max_frame_size == 0) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kOpcSetMacCfg);
    halv_store_le16(desc.params, max_frame_size);
    if (hw->is_multi_port == 0) {
        const bool type3 = hw->mac_type == 3;
        halv_store_le16(desc.params + 4, static_cast<uint16_t>(halv_rd32(hw, type3 ? 0x001E32A0 : 0x001E37E0)));
        halv_store_le16(desc.params + 6, static_cast<uint16_t>(halv_rd32(hw, type3 ? 0x001E3320 : 0x001E3900)));
    }
    if (auto_drop && hw->api_maj_ver != 0 && hw->api_min_ver >= 4) desc.params[8] |= 1;
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
}

int32_t halv_aq_set_link_restart_an(halv_port_info* port, bool ena_link, halv_send_details* cd) {
    if (port == nullptr) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kOpcRestartAn);
    desc.params[0] = port->lport;
    desc.params[2] = static_cast<uint8_t>(0x2 | (ena_link ? 0x4 : 0));
    return halv_aq_send_cmd(port->hw, &desc, nullptr, 0, cd);
}

int32_t halv_aq_set_event_mask(halv_hw* hw, uint8_t lport, uint16_t mask, halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kOpcSetEventMask);
    desc.params[0] = lport;
    halv_store_le16(desc.params + 8, mask);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
}

int32_t halv_aq_set_mac_loopback(halv_hw* hw, bool enable, halv_send_details* cd) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kOpcMacLoopback);
    desc.params[0] = enable ? 1 : 0;
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
}

void halv_update_phy_type(uint64_t* phy_type_low, uint64_t* phy_type_high, uint16_t link_speeds) {
    for (const SpeedBits& s : kSpeedBits) {
        if ((link_speeds & s.speed) == 0) continue;
        for (uint32_t bit = s.first; bit < s.end; ++bit) *phy_type_low |= uint64_t{1} << bit;
    }
    if ((link_speeds & 0x0400) != 0) *phy_type_high |= 0x1F;
    if ((link_speeds & 0x8000) != 0) *phy_type_high |= 0xFFE0;
}

int32_t halv_get_link_default_override(halv_link_default_override_tlv* ldo, halv_port_info* port) {
    if (ldo == nullptr || port == nullptr) return HALV_ERR_PARAM;
    halv_hw* hw = port->hw;
    uint16_t tlv = 0;
    uint16_t tlv_len = 0;
    int32_t status = halv_get_pfa_module_tlv(hw, &tlv, &tlv_len, kLinkOverrideTlv);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, 0x2, "Failed to read link override TLV.\n");
        return status;
    }
    const uint32_t start = tlv + 10u * port->lport + 2u;
    uint16_t word = 0;
    status = halv_read_sr_word(hw, start, &word);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, 0x2, "Failed to read override link options.\n");
        return status;
    }
    ldo->options = static_cast<uint8_t>(word & 0x3F);
    ldo->options2 = static_cast<uint8_t>(((word >> 14) & 0x3) << 6 | ((word >> 8) & 0x3));
    status = halv_read_sr_word(hw, start + 1, &word);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, 0x2, "Failed to read override phy config.\n");
        return status;
    }
    ldo->phy_config = static_cast<uint8_t>(word);
    for (uint32_t i = 0; i < 8; ++i) {
        status = halv_read_sr_word(hw, start + 2 + i, &word);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, 0x2, "Failed to read override link options.\n");
            return status;
        }
        if (i < 4) {
            ldo->phy_type_low |= uint64_t{word} << (16 * i);
        } else {
            ldo->phy_type_high |= uint64_t{word} << (16 * (i - 4));
        }
    }
    return HALV_SUCCESS;
}

// ---- hardware record and bring-up ----

namespace {

constexpr uint32_t kRegPfNumber = 0x0009E880;
constexpr uint32_t kRegPlatform = 0x0009DDC4;
constexpr uint32_t kRegGranularity = 0x000B820C;
constexpr uint32_t kGranularityBits = 0xC0000000;
constexpr uint16_t kNoVsi = 255;
// The port record every bring-up adds to ena_lports, beside the firmware's logical ports.
constexpr uint32_t kExtraPortBit = 1u << 20;
constexpr uint16_t kMacReadBuffer = 16;
constexpr uint16_t kMacReadBufferMultiPort = 176;
constexpr uint16_t kMaxFrameSize = 9728;
constexpr uint32_t kPsmClock446 = 446428571;
constexpr uint32_t kPsmClock367 = 367647059;
constexpr uint16_t kInternalSpeed446 = 0x400;
constexpr uint16_t kInternalSpeed367 = 0x200;
constexpr uint8_t kPortFlagInternal = 0x02;
constexpr uint8_t kLinkUpBit = 0x01;
// The default device's own ID takes its MAC address from the PF number rather than the firmware.
constexpr uint16_t kFixedMacDeviceId = 0x1008;
constexpr uint8_t kFixedMacPrefix[5] = {0xDE, 0xAD, 0xBE, 0xEF, 0x00};

constexpr uint16_t kOpcClearPxe = 0x0110;
constexpr uint16_t kOpc02A4 = 0x02A4;

constexpr auto kHalvIdentityRows = KopDeviceIdsOfModule<7>();

const KOP_DEVICE_ID_ROW* IdentityRow(uint16_t device_id) {
    for (const KOP_DEVICE_ID_ROW& row : kHalvIdentityRows) {
        if (row.VendorId == KOP_MAKER_VENDOR_ID && row.DeviceId == device_id) return &row;
    }
    return nullptr;
}

bool ApiAtLeast(const halv_hw* hw, uint8_t major, uint8_t minor, uint8_t patch) {
    if (hw->api_maj_ver != major) return hw->api_maj_ver > major;
    if (hw->api_min_ver != minor) return hw->api_min_ver > minor;
    return hw->api_patch >= patch;
}

bool PortInUse(const halv_hw* hw, uint32_t index) {
    return index < HALV_MAX_PORTS && (hw->ena_lports >> index & 1) != 0;
}

void SetFixedMac(halv_port_info* port, uint8_t last) {
    std::memcpy(port->lan_addr, kFixedMacPrefix, sizeof(kFixedMacPrefix));
    port->lan_addr[5] = last;
    std::memcpy(port->perm_addr, port->lan_addr, sizeof(port->perm_addr));
}

void FreePortRecords(halv_hw* hw) {
    halv_free(hw, hw->port_info);
    hw->port_info = nullptr;
}

// The port records, one or 21 on a multi-port function.
int32_t AllocatePortRecords(halv_hw* hw) {
    if (hw->is_multi_port != 0) {
        hw->num_lports = hw->dev_caps.num_lports;
        hw->ena_lports = hw->dev_caps.ena_lports;
        hw->lport_groups = hw->dev_caps.lport_groups;
        if (hw->num_lports == 0) {
            halv_debug(hw, 0x2, "did not get number of ports from firmware\n");
            return HALV_ERR_CFG;
        }
    }
    hw->num_ports = static_cast<uint8_t>(hw->num_lports + 1);
    hw->ena_lports |= kExtraPortBit;
    const uint32_t records = hw->is_multi_port != 0 ? HALV_MAX_PORTS : 1;
    hw->port_info = static_cast<halv_port_info*>(halv_calloc(hw, records, sizeof(halv_port_info)));
    if (hw->port_info == nullptr) return HALV_ERR_NO_MEMORY;
    if (hw->is_multi_port == 0) {
        hw->port_info[0].hw = hw;
        return HALV_SUCCESS;
    }
    for (uint32_t i = 0; i < HALV_MAX_PORTS; ++i) {
        if (PortInUse(hw, i)) hw->port_info[i].hw = hw;
    }
    return HALV_SUCCESS;
}

// The media-mode capabilities (failures only logged) and the link information of a port that is
// not internal; the link failure ends bring-up.
int32_t QueryPortLink(halv_hw* hw, halv_port_info* port, uint32_t index) {
    auto* caps = static_cast<uint8_t*>(halv_malloc(hw, HALV_PHY_CAPS_SIZE));
    if (caps == nullptr) return HALV_ERR_NO_MEMORY;
    const int32_t caps_status = halv_aq_get_phy_caps(port, false, HALV_REPORT_TOPO_CAP_MEDIA, caps, nullptr);
    halv_free(hw, caps);
    if (caps_status != HALV_SUCCESS) {
        if (hw->is_multi_port != 0) {
            halv_warn(hw, "Get PHY capabilities failed for port %d status = %d, continuing anyway\n",
                      static_cast<int>(index), caps_status);
        } else {
            halv_warn(hw, "Get PHY capabilities failed status = %d, continuing anyway\n", caps_status);
        }
    }
    return halv_aq_get_link_info(port, hw->tools_q_in_csr != 0, nullptr, nullptr);
}

// Speed of an internal port, from the scheduler's clock.
void SetInternalPortLink(halv_hw* hw, halv_port_info* port) {
    port->link_info.link_info |= kLinkUpBit;
    if (hw->psm_clk_freq == kPsmClock446) {
        port->link_info.link_speed = kInternalSpeed446;
    } else if (hw->psm_clk_freq == kPsmClock367) {
        port->link_info.link_speed = kInternalSpeed367;
    } else {
        halv_debug(hw, 0x2, "Internal port speed not supported\n");
        halv_debug(hw, 0x2, "Internal port setup failed\n");
    }
}

}  // namespace

int32_t halv_set_mac_type(halv_hw* hw) {
    halv_debug(hw, 0x1, "%s\n", "halv_set_mac_type");
    if (hw->vendor_id != KOP_MAKER_VENDOR_ID) return HALV_ERR_DEVICE_NOT_SUPPORTED;
    const KOP_DEVICE_ID_ROW* row = IdentityRow(hw->device_id);
    const uint8_t flags = row != nullptr ? row->HalvFlags : 0;
    hw->mac_type = row != nullptr ? row->HalvMacType : 0;
    hw->is_multi_port = (flags & KOP_HALV_ID_MULTI_PORT) != 0 ? 1 : 0;
    hw->per_port_switch = (flags & KOP_HALV_ID_PER_PORT_SWITCH) != 0 ? 1 : 0;
    hw->is_default_device = (flags & KOP_HALV_ID_DEFAULT_DEVICE) != 0 ? 1 : 0;
    hw->mac_type3_flag = hw->mac_type == 3 ? 1 : 0;
    halv_debug(hw, 0x2, "mac_type: %d\n", hw->mac_type);
    return HALV_SUCCESS;
}

bool halv_is_mac_type2(const halv_hw* hw) { return hw->mac_type == 2; }

bool halv_fw_supports_report_dflt_cfg(const halv_hw* hw) { return ApiAbove_1_7_2(hw); }

bool halv_fw_api_min_above_3(const halv_hw* hw) { return hw->api_maj_ver != 0 && hw->api_min_ver > 3; }

bool halv_fw_supports_link_override(const halv_hw* hw) { return ApiAtLeast(hw, 1, 5, 2); }

bool halv_is_api_1_7_1_type_2_4(const halv_hw* hw) {
    return (hw->mac_type == 2 || hw->mac_type == 4) && ApiAtLeast(hw, 1, 7, 1);
}

bool halv_fw_ver_above_1_7_0_4(const halv_hw* hw) {
    const uint8_t have[4] = {hw->fw_branch, hw->fw_maj_ver, hw->fw_min_ver, hw->fw_patch};
    const uint8_t bound[4] = {1, 7, 0, 4};
    for (uint32_t i = 0; i < 4; ++i) {
        if (have[i] != bound[i]) return have[i] > bound[i];
    }
    return false;
}

void halv_sbq_lock(halv_hw* hw) {
    halv_acquire_lock(&hw->cq[halv_has_sideband_queue(hw) ? HALV_CQ_SB : HALV_CQ_ADMIN].send_lock);
}

void halv_sbq_unlock(halv_hw* hw) {
    halv_release_lock(&hw->cq[halv_has_sideband_queue(hw) ? HALV_CQ_SB : HALV_CQ_ADMIN].send_lock);
}

void halv_clear_pxe_mode(halv_hw* hw) {
    if (!halv_send_ring_enabled(hw, &hw->cq[HALV_CQ_ADMIN])) return;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kOpcClearPxe);
    desc.params[0] = 2;
    halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

int32_t halv_aq_send_02a4(halv_hw* hw) {
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, kOpc02A4);
    return halv_aq_send_cmd(hw, &desc, nullptr, 0, nullptr);
}

void halv_set_sw_cfg_flag(halv_hw* hw) { hw->sw_cfg_flag = 1; }

uint8_t halv_get_platform_type(halv_hw* hw) {
    const uint8_t code = static_cast<uint8_t>(halv_rd32(hw, kRegPlatform));
    const char* name = "n/a";
    switch (code) {
        case 0:
            name = "undefined";
            break;
        case 1:
            name = "silicon";
            break;
        case 2:
            name = "simulation";
            break;
        case 3:
            name = "fpga";
            break;
        case 4:
            name = "emulation";
            break;
        case 5:
            name = "simulation with firmware";
            break;
        case 6:
            name = "emulation with firmware";
            break;
        default:
            break;
    }
    halv_info(hw, "Recognized platform type: %s\n", name);
    return code;
}

void halv_default_device_setup(halv_hw* hw) {
    if (hw->is_default_device != 0 && hw->full_init != 0) {
        halv_wr32(hw, 0x000994E0, 0x101);
        halv_wr32(hw, 0x000994E4, 0x101);
    }
    if (hw->full_init != 0) {
        const uint32_t reg = hw->mac_type == 3 ? 0x000FCCBC : 0x000FC0B8;
        halv_wr32(hw, reg, (halv_rd32(hw, reg) & ~(0x7Fu << 7)) | 0x3Fu << 7);
        halv_wr32(hw, 0x002D2D68, 0x10200400);
        halv_wr32(hw, 0x002D2DA8, 8);
    }
    if (hw->tools_mode == 0 && hw->is_multi_port != 0) {
        halv_wr32(hw, 0x002300F8, 0x80000001);
        halv_wr32(hw, 0x002300FC, 0x80000002);
    }
}

namespace {

template <typename T>
T* ListEntryOf(halv_list_entry* link, size_t offset) {
    return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(link) - offset);
}

// Unlinks and frees every entry of a list whose entries are blocks of type T linked at offset;
// free_parts frees what an entry owns. A head never set up (zeroed) counts as empty.
template <typename T>
void FreeListEntries(halv_hw* hw, halv_list_entry* head, size_t offset, void (*free_parts)(halv_hw*, T*) = nullptr) {
    if (head->next == nullptr) return;
    while (!halv_list_empty(head)) {
        halv_list_entry* link = head->next;
        halv_list_del(link);
        T* entry = ListEntryOf<T>(link, offset);
        if (free_parts != nullptr) free_parts(hw, entry);
        halv_free(hw, entry);
    }
}

void FreeAdvancedRuleParts(halv_hw* hw, halv_adv_fltr_mgmt_list_entry* entry) {
    halv_free(hw, entry->lkups);
    entry->lkups = nullptr;
}

// Empties one switch record: its VSI-list map, then per recipe its group list, lock, rules and root
// buffer, then the stored replay rules; the recipe array is freed.
void EmptySwitchRecord(halv_hw* hw, halv_switch_info* sw) {
    FreeListEntries<halv_vsi_list_map_info>(hw, &sw->vsi_list_map_head, offsetof(halv_vsi_list_map_info, list_entry));
    if (sw->recp_list == nullptr) return;
    for (uint32_t i = 0; i < HALV_MAX_NUM_RECIPES; ++i) {
        halv_sw_recipe* recp = &sw->recp_list[i];
        recp->root_rid = static_cast<uint8_t>(i);
        FreeListEntries<halv_recipe_group>(hw, &recp->rg_list, offsetof(halv_recipe_group, l_entry));
        halv_destroy_lock(&recp->filt_rule_lock);
        if (recp->adv_rule != 0) {
            FreeListEntries<halv_adv_fltr_mgmt_list_entry>(hw, &recp->filt_rules,
                                                           offsetof(halv_adv_fltr_mgmt_list_entry, list_entry),
                                                           FreeAdvancedRuleParts);
        } else {
            FreeListEntries<halv_fltr_mgmt_list_entry>(hw, &recp->filt_rules,
                                                       offsetof(halv_fltr_mgmt_list_entry, list_entry));
        }
        halv_free(hw, recp->root_buf);
        recp->root_buf = nullptr;
    }
    halv_rm_sw_replay_rule_info(sw);
    halv_free(hw, sw->recp_list);
    sw->recp_list = nullptr;
}

// The switch records, 21 with per-port switches (one per possible port) or one, each in use with
// an empty VSI-list map and its recipes. A failure frees them all.
int32_t CreateSwitchRecords(halv_hw* hw) {
    const bool per_port = hw->per_port_switch != 0;
    const uint32_t records = per_port ? HALV_MAX_PORTS : 1;
    hw->switch_info = static_cast<halv_switch_info*>(halv_calloc(hw, records, sizeof(halv_switch_info)));
    if (hw->switch_info == nullptr) return HALV_ERR_NO_MEMORY;
    for (uint32_t i = 0; i < records; ++i) {
        if (per_port && !PortInUse(hw, i)) continue;
        halv_switch_info* sw = &hw->switch_info[i];
        halv_list_init_head(&sw->vsi_list_map_head);
        sw->prof_res_bm_init = 0;
        const int32_t status = halv_init_def_sw_recp(hw, &sw->recp_list);
        if (status != HALV_SUCCESS) {
            halv_cleanup_fltr_mgmt_struct(hw);
            return status;
        }
    }
    return HALV_SUCCESS;
}

// The scheduler of every port in use, then PHY capabilities and link.
int32_t SetUpPorts(halv_hw* hw) {
    if (hw->is_multi_port == 0) {
        halv_port_info* port = &hw->port_info[0];
        const int32_t status = halv_sched_init_port(port);
        if (status != HALV_SUCCESS || hw->is_default_device != 0) return status;
        return QueryPortLink(hw, port, 0);
    }
    const bool per_port = hw->per_port_switch != 0;
    for (uint32_t i = 0; i < HALV_MAX_PORTS; ++i) {
        if (!PortInUse(hw, i)) continue;
        halv_port_info* port = &hw->port_info[i];
        int32_t status = halv_sched_init_port(port);
        if (status != HALV_SUCCESS) return status;
        const bool internal = (port->port_flags & kPortFlagInternal) != 0;
        if (!per_port && internal) continue;
        if (internal) {
            SetInternalPortLink(hw, port);
        } else if (hw->is_default_device == 0) {
            status = QueryPortLink(hw, port, i);
            if (status != HALV_SUCCESS) return status;
        }
        if (per_port) hw->port_ready[i] = 1;
    }
    return HALV_SUCCESS;
}

// Per-port switches opened for transmit and receive: TC nodes 1-3 and the TC port map of every port
// that is not internal, then the traffic-class register defaults.
int32_t SetUpTcNodes(halv_hw* hw) {
    if (hw->is_multi_port == 0 || hw->per_port_switch == 0 || hw->full_init == 0) return HALV_SUCCESS;
    for (uint32_t i = 0; i < HALV_MAX_PORTS; ++i) {
        if (!PortInUse(hw, i)) continue;
        halv_port_info* port = &hw->port_info[i];
        if ((port->port_flags & kPortFlagInternal) != 0) continue;
        int32_t status = halv_sched_add_tc_nodes(port);
        if (status == HALV_SUCCESS) status = halv_sched_set_tc_node_port_map(port);
        if (status != HALV_SUCCESS) return status;
    }
    halv_set_tc_register_defaults(hw);
    return HALV_SUCCESS;
}

// The MAC addresses; the default device gets fixed ones.
int32_t SetMacAddresses(halv_hw* hw) {
    const bool multi = hw->is_multi_port != 0;
    if (hw->is_default_device != 0) {
        halv_default_device_setup(hw);
        if (multi) {
            for (uint32_t i = 0; i < HALV_MAX_PORTS; ++i) {
                if (PortInUse(hw, i)) SetFixedMac(&hw->port_info[i], static_cast<uint8_t>(i + 1));
            }
            return HALV_SUCCESS;
        }
        if (hw->device_id == kFixedMacDeviceId) {
            SetFixedMac(&hw->port_info[0], static_cast<uint8_t>(hw->pf_id + 1));
            return HALV_SUCCESS;
        }
    }
    const uint16_t size = multi ? kMacReadBufferMultiPort : kMacReadBuffer;
    void* buf = halv_malloc(hw, size);
    if (buf == nullptr) return HALV_ERR_NO_MEMORY;
    const int32_t status = halv_aq_manage_mac_read(hw, buf, size, nullptr);
    halv_free(hw, buf);
    return status;
}

// How far a failed bring-up has to undo: each stage includes the ones after it.
enum class Undo { ControlQueues, Ports, Scheduler, Switch };

int32_t Unwind(halv_hw* hw, int32_t status, Undo from) {
    if (from >= Undo::Switch) halv_cleanup_fltr_mgmt_struct(hw);
    if (from >= Undo::Scheduler) halv_sched_cleanup_all(hw);
    if (from >= Undo::Ports) FreePortRecords(hw);
    if (hw->tools_q_in_csr == 0) halv_teardown_all_ctrlq(hw);
    return status;
}

// The firmware log; its failures are only logged.
void SetUpFirmwareLog(halv_hw* hw) {
    halv_fwlog_probe_support(hw);
    int32_t status = halv_fwlog_set(hw, &hw->fwlog_cfg);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, 0x2, "Failed to enable FW logging, status %d.\n", status);
        return;
    }
    if ((hw->fwlog_cfg.options & HALV_FWLOG_OPTION_REGISTER_ON_INIT) != 0) {
        status = halv_fwlog_register(hw);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, 0x2, "Failed to register for FW logging events, status %d.\n", status);
        }
    } else {
        status = halv_fwlog_unregister(hw);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, 0x2, "Failed to unregister for FW logging events, status %d.\n", status);
        }
    }
}

// The firmware version through the mailbox (tried first on the default device), or the control
// queues, which a failure tears down.
int32_t StartControlPath(halv_hw* hw) {
    if (hw->is_default_device != 0 && hw->tools_q_in_csr == 0 && hw->full_init == 0) {
        halv_debug(hw, 0x2, "Default Device ID detected, Tools AQ in CSR will be tried\n");
        hw->tools_q_in_csr = 1;
        if (halv_aq_get_fw_ver(hw, nullptr) != HALV_SUCCESS) {
            hw->tools_q_in_csr = 0;
            halv_debug(hw, 0x2, "Tools Q in CSR has failed, changing access method to DMA\n");
        }
    }
    if (hw->tools_q_in_csr != 0) {
        const int32_t status = halv_aq_get_fw_ver(hw, nullptr);
        if (status != HALV_SUCCESS) halv_debug(hw, 0x2, "Tools Q in CSR has failed\n");
        return status;
    }
    const int32_t status = halv_init_all_ctrlq(hw);
    if (status != HALV_SUCCESS) halv_teardown_all_ctrlq(hw);
    return status;
}

}  // namespace

int32_t halv_init_hw(halv_hw* hw) {
    halv_debug(hw, 0x1, "%s\n", "halv_init_hw");
    if (hw->per_port_switch != 0) {
        hw->link_info_off = 1;
    } else if (hw->is_multi_port != 0) {
        hw->link_info_off = 0;
    }
    int32_t status = halv_set_mac_type(hw);
    if (status != HALV_SUCCESS) return status;
    hw->pf_id = static_cast<uint8_t>(halv_rd32(hw, kRegPfNumber) & 0x7);
    if (hw->skip_reset == 0) {
        status = halv_reset(hw, hw->is_multi_port != 0 ? HALV_RESET_CORER : HALV_RESET_PFR);
        if (status != HALV_SUCCESS) return status;
    }
    if (hw->tools_mode == 0) {
        const bool fine = (halv_rd32(hw, kRegGranularity) & kGranularityBits) == kGranularityBits;
        hw->itr_gran = fine ? 4 : 2;
        hw->intrl_gran = fine ? 8 : 4;
    }
    hw->fw_vsi_num = kNoVsi;
    status = StartControlPath(hw);
    if (status != HALV_SUCCESS) return status;
    SetUpFirmwareLog(hw);

    status = halv_init_nvm(hw);
    if (status != HALV_SUCCESS) return Unwind(hw, status, Undo::ControlQueues);
    if (hw->recovery_mode != 0) return HALV_SUCCESS;
    status = halv_get_caps(hw);
    if (status != HALV_SUCCESS) return Unwind(hw, status, Undo::ControlQueues);

    status = AllocatePortRecords(hw);
    if (status != HALV_SUCCESS) return Unwind(hw, status, Undo::Ports);
    if (hw->full_init != 0) {
        status = halv_get_initial_sw_cfg(hw);
        if (status != HALV_SUCCESS) return Unwind(hw, status, Undo::Ports);
    }
    if (hw->per_port_switch == 0) hw->port_ready[0] = 1;
    if (hw->full_init != 0) {
        status = halv_sched_query_res_alloc(hw);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, 0x4000, "Failed to get scheduler allocated resources\n");
            return Unwind(hw, status, Undo::Scheduler);
        }
        halv_sched_get_psm_clk_freq(hw);
    }

    status = SetUpPorts(hw);
    if (status != HALV_SUCCESS) return Unwind(hw, status, Undo::Scheduler);
    status = SetUpTcNodes(hw);
    if (status != HALV_SUCCESS) return Unwind(hw, status, Undo::Scheduler);
    if (hw->full_init != 0 && hw->sw_entry_point_layer == 0) {
        halv_debug(hw, 0x4000, "invalid sw entry point\n");
        return Unwind(hw, HALV_ERR_CFG, Undo::Scheduler);
    }
    halv_list_init_head(&hw->agg_list);
    if (hw->max_burst_size == 0) {
        status = halv_cfg_rl_burst_size(hw, HALV_SCHED_DFLT_BURST_SIZE);
        if (status != HALV_SUCCESS) return Unwind(hw, status, Undo::Scheduler);
    }
    status = CreateSwitchRecords(hw);
    if (status != HALV_SUCCESS) return Unwind(hw, status, Undo::Scheduler);

    status = SetMacAddresses(hw);
    if (status != HALV_SUCCESS) return Unwind(hw, status, Undo::Switch);
    if (hw->is_multi_port != 0 && hw->full_init != 0) {
        status = halv_aq_set_mac_cfg(hw, kMaxFrameSize, false, nullptr);
        if (status != HALV_SUCCESS) return Unwind(hw, status, Undo::Switch);
    }
    status = halv_init_hw_tbls(hw);
    if (status != HALV_SUCCESS) return Unwind(hw, status, Undo::Switch);
    halv_init_lock(&hw->hw_lock);
    return HALV_SUCCESS;
}

void halv_cleanup_fltr_mgmt_struct(halv_hw* hw) {
    if (hw->switch_info == nullptr) return;
    // Records of ports not in use were never set up and empty at once, so every record is visited:
    // none is missed should ena_lports have changed since bring-up.
    const uint32_t records = hw->per_port_switch != 0 ? HALV_MAX_PORTS : 1;
    for (uint32_t i = 0; i < records; ++i) EmptySwitchRecord(hw, &hw->switch_info[i]);
    halv_free(hw, hw->switch_info);
    hw->switch_info = nullptr;
}

void halv_free_hw_records(halv_hw* hw) {
    halv_cleanup_fltr_mgmt_struct(hw);
    halv_sched_cleanup_all(hw);
    halv_sched_clear_agg(hw);
    halv_free_seg(hw);
    halv_free_hw_tbls(hw);
    halv_destroy_lock(&hw->hw_lock);
    FreePortRecords(hw);
    halv_clear_all_vsi_ctx(hw);
}

void halv_deinit_hw(halv_hw* hw) {
    halv_free_hw_records(hw);
    halv_teardown_all_ctrlq(hw);
}

// ---- queue contexts, LAN transmit queues, replay and counters ----

static_assert(offsetof(halv_rlan_ctx, base) == 8 && offsetof(halv_rlan_ctx, qlen) == 16 &&
              offsetof(halv_rlan_ctx, showiv) == 28 && offsetof(halv_rlan_ctx, rxmax) == 32 &&
              offsetof(halv_rlan_ctx, lrxqthresh) == 40 && offsetof(halv_rlan_ctx, prefena) == 42);
static_assert(offsetof(halv_tlan_ctx, cmpq_id) == 30 && offsetof(halv_tlan_ctx, qlen) == 36 &&
              offsetof(halv_tlan_ctx, tso_qnum) == 42 && offsetof(halv_tlan_ctx, int_q_state) == 48);
static_assert(offsetof(halv_cmpltnq_ctx, cmpltn_cache) == 23 && offsetof(halv_txdrbell_q_ctx, rd_tail) == 20);

const halv_ctx_ele halv_rlan_ctx_info[] = {
    {0, 2, 13, 0},     {2, 2, 8, 13},     {8, 8, 57, 32},    {16, 2, 13, 89},   {18, 2, 7, 102},
    {20, 2, 5, 109},   {22, 1, 2, 114},   {23, 1, 1, 116},   {24, 1, 1, 117},   {25, 1, 1, 119},
    {26, 1, 4, 120},   {27, 1, 2, 124},   {28, 1, 1, 127},   {32, 4, 14, 174},  {36, 1, 1, 193},
    {37, 1, 1, 194},   {38, 1, 1, 195},   {39, 1, 1, 196},   {40, 2, 3, 198},   {42, 1, 1, 201},
    {0, 0, 0, 0},
};

const halv_ctx_ele halv_tlan_ctx_info[] = {
    {0, 8, 57, 0},     {8, 1, 3, 57},     {10, 2, 5, 60},    {12, 1, 3, 65},    {14, 2, 10, 68},
    {16, 1, 2, 78},    {18, 2, 10, 80},   {20, 1, 1, 90},    {21, 1, 1, 91},    {22, 1, 1, 92},
    {24, 2, 8, 93},    {26, 1, 1, 101},   {27, 1, 1, 102},   {28, 1, 1, 103},   {29, 1, 1, 104},
    {30, 2, 9, 105},   {32, 2, 14, 114},  {34, 1, 1, 128},   {35, 1, 6, 129},   {36, 4, 13, 135},
    {40, 1, 4, 148},   {41, 1, 1, 152},   {42, 2, 11, 153},  {44, 1, 1, 164},   {45, 1, 1, 165},
    {46, 1, 2, 166},   {47, 1, 3, 168},   {48, 1, 122, 171}, {0, 0, 0, 0},
};

const halv_ctx_ele halv_cmpltnq_ctx_info[] = {
    {0, 8, 57, 0},   {8, 4, 18, 64},   {12, 1, 1, 96},  {13, 4, 22, 97},   {17, 1, 3, 128},
    {18, 2, 10, 131}, {20, 1, 2, 141}, {21, 1, 1, 160}, {22, 1, 8, 161},   {23, 64, 512, 192},
    {0, 0, 0, 0},
};

const halv_ctx_ele halv_txdrbell_q_ctx_info[] = {
    {0, 8, 57, 0},    {8, 2, 13, 64},   {10, 1, 3, 80},   {11, 2, 8, 84},   {13, 1, 2, 94},  {14, 1, 8, 96},
    {15, 1, 1, 104},  {16, 1, 1, 108},  {17, 1, 1, 112},  {18, 2, 13, 128}, {20, 2, 13, 144}, {0, 0, 0, 0},
};

namespace {

constexpr uint64_t kQctxDebug = 0x40;
constexpr uint64_t kQctxAqDebug = 0x1;
constexpr uint64_t kQctxErrorDebug = 0x4000;
constexpr uint32_t kQctxRxqBase = 0x00280000, kQctxRxqStride = 0x2000;
constexpr uint32_t kQctxCmpltnqBase = 0x000F0800, kQctxCmpltnqStride = 0x800;
constexpr uint32_t kQctxDrbellBase = 0x002D0000, kQctxDrbellStride = 0x400;
constexpr uint32_t kQctxVsiDropsBase = 0x00295804;
constexpr uint8_t kQctxMaxGroups = 128;
constexpr uint8_t kQctxLanOwner = 0;
constexpr uint8_t kQctxPortReady = 1;
constexpr uint32_t kQctxMainVsiPerPort = 20;

uint64_t QctxLoad(const uint8_t* bytes, uint32_t size) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < size; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return value;
}

void QctxStore(uint8_t* bytes, uint32_t size, uint64_t value) {
    for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t QctxMask(uint32_t bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

// A port is ready for queue operations once its scheduler tree is built (the scheduler's bring-up
// marks it in sched_ready; port_state 1 says the same where it is set).
bool QctxPortReady(const halv_port_info* pi) {
    return pi != nullptr && (pi->port_state == kQctxPortReady || pi->sched_ready == 1);
}

bool QctxSizeKnown(uint32_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }

// The image as registers base + 4 index + stride n.
void QctxWriteRegs(halv_hw* hw, const uint8_t* image, uint32_t count, uint32_t base, uint32_t stride,
                   uint32_t index, const char* name) {
    for (uint32_t n = 0; n < count; ++n) {
        const uint32_t value = static_cast<uint32_t>(QctxLoad(image + 4 * n, 4));
        halv_wr32(hw, base + 4 * index + stride * n, value);
        halv_debug(hw, kQctxDebug, "%s[%d]: %08X\n", name, n, value);
    }
}

void QctxClearRegs(halv_hw* hw, uint32_t count, uint32_t base, uint32_t stride, uint32_t index) {
    for (uint32_t n = 0; n < count; ++n) halv_wr32(hw, base + 4 * index + stride * n, 0);
}

// The byte length of the queue disable group at the list's start, or 0 when it does not fit.
uint32_t QctxDisGroupSize(const uint8_t* group, uint32_t room) {
    if (room < 6) return 0;
    const uint32_t count = group[4];
    uint32_t size = 6 + 2 * count;
    if (count % 2 == 0) size += 2;
    return size <= room ? size : 0;
}

// Sums the sizes of count groups within the buffer; false when they run past it or do not fill it.
bool QctxGroupsFill(const uint8_t* list, uint8_t count, uint16_t buf_size, bool add) {
    uint32_t at = 0;
    for (uint8_t i = 0; i < count; ++i) {
        const uint32_t room = buf_size - at;
        uint32_t size = 0;
        if (add) {
            if (room >= 8) size = 8 + 48u * list[at + 4];
            if (size > room) size = 0;
        } else {
            size = QctxDisGroupSize(list + at, room);
        }
        if (size == 0) return false;
        at += size;
    }
    return at == buf_size;
}

const char* QctxElemTypeName(uint8_t type) {
    switch (type) {
        case 0:
            return "undefined";
        case 1:
            return "root port";
        case 2:
            return "tc";
        case 3:
            return "se generic";
        case 4:
            return "sw entry point se";
        case 5:
            return "leaf";
        case 6:
            return "se padded";
        default:
            return "unknown";
    }
}

void QctxPrintElem(halv_hw* hw, uint32_t index, const halv_aqc_txsched_elem_data* e) {
    halv_info(hw, "\t\telement %d\n", index);
    halv_info(hw, "\t\t\tparent TEID %d\n", e->parent_teid);
    halv_info(hw, "\t\t\tnode TEID %d\n", e->node_teid);
    halv_info(hw, "\t\t\telement type %s\n", QctxElemTypeName(e->data.elem_type));
    halv_info(hw, "\t\t\tvalid sections\n");
    const uint8_t valid = e->data.valid_sections;
    if (valid & 0x1) halv_info(hw, "\t\t\t\t%s\n", "generic section");
    if (valid & 0x2)
        halv_info(hw, "\t\t\t\tcir bw:profile id %d, weight %d\n", e->data.cir_bw_profile_id, e->data.cir_bw_weight);
    if (valid & 0x4)
        halv_info(hw, "\t\t\t\teir bw:profile id %d, weight %d\n", e->data.eir_bw_profile_id, e->data.eir_bw_weight);
    if (valid & 0x8) halv_info(hw, "\t\t\t\tshared bw: rl profile id %d\n", e->data.srl_id);
    halv_info(hw, "\t\t\tgeneric\n");
    halv_info(hw, "\t\t\t\tscheduling mode %s\n", (e->data.generic & 0x1) != 0 ? "pss" : "bps");
    halv_info(hw, "\t\t\t\tpriority %d\n", (e->data.generic >> 1) & 0x7);
    halv_info(hw, "\t\t\t\tadjustment value %d\n", (e->data.generic >> 5) & 0x3);
}

void QctxPrintTreeNode(halv_port_info* pi, halv_sched_node* node) {
    halv_hw* hw = pi->hw;
    for (uint8_t i = 0; i < node->num_children; ++i) QctxPrintTreeNode(pi, node->children[i]);
    halv_info(hw, "Node Layer: 0x%x Node TEID: 0x%x Parent TEID: 0x%x num_children: %d tc_num :0x%x\n",
              node->tx_sched_layer, node->info.node_teid, node->info.parent_teid, node->num_children, node->tc_num);
    halv_aqc_txsched_elem_data e{};
    if (halv_sched_query_elem(hw, node->info.node_teid, &e) != HALV_SUCCESS) return;
    halv_info(hw, "elem type 0x%x valid sec 0x%x\n", e.data.elem_type, e.data.valid_sections);
    halv_info(hw, "generic 0x%x Flags 0x%x\n", e.data.generic, e.data.flags);
    halv_info(hw, "BW Profile: CIR id 0x%x alloc 0x%x EIR id 0x%x alloc 0x%x SRL id alloc 0x%x\n",
              e.data.cir_bw_profile_id, e.data.cir_bw_weight, e.data.eir_bw_profile_id, e.data.eir_bw_weight,
              e.data.srl_id);
}

// The counter's growth from prev to value in a counter of the given width.
void QctxGrow(uint64_t value, uint32_t bits, bool prev_stat_loaded, uint64_t* prev_stat, uint64_t* cur_stat) {
    if (prev_stat_loaded) {
        if (value >= *prev_stat) {
            *cur_stat += value - *prev_stat;
        } else {
            *cur_stat += value + (uint64_t{1} << bits) - *prev_stat;
        }
    }
    *prev_stat = value;
}

}  // namespace

int32_t halv_set_ctx(halv_hw* hw, const void* src, uint8_t* image, const halv_ctx_ele* table) {
    const auto* record = static_cast<const uint8_t*>(src);
    for (uint32_t f = 0; table[f].width != 0; ++f) {
        const halv_ctx_ele& e = table[f];
        if (e.size_of * 8u < e.width) {
            halv_debug(hw, kQctxDebug,
                       "Field %d width of %d bits larger than size of %d byte(s) ... skipping write\n", f, e.width,
                       e.size_of);
            continue;
        }
        if (!QctxSizeKnown(e.size_of)) return HALV_ERR_INVAL_SIZE;
        const uint32_t shift = e.lsb % 8;
        const uint64_t field = QctxLoad(record + e.offset, e.size_of) & QctxMask(e.width);
        const uint64_t mask = QctxMask(e.width) << shift;
        uint8_t* at = image + e.lsb / 8;
        uint64_t current = QctxLoad(at, e.size_of);
        current = (current & ~mask) | ((field << shift) & mask);
        QctxStore(at, e.size_of, current);
    }
    return HALV_SUCCESS;
}

int32_t halv_get_ctx(const uint8_t* image, void* dest, const halv_ctx_ele* table) {
    auto* record = static_cast<uint8_t*>(dest);
    for (uint32_t f = 0; table[f].width != 0; ++f) {
        const halv_ctx_ele& e = table[f];
        // A field wider than its size was never packed either (the transmit table's last one).
        if (!QctxSizeKnown(e.size_of) || e.size_of * 8u < e.width) continue;
        const uint64_t value = QctxLoad(image + e.lsb / 8, e.size_of) >> (e.lsb % 8);
        QctxStore(record + e.offset, e.size_of, value & QctxMask(e.width));
    }
    return HALV_SUCCESS;
}

int32_t halv_write_rxq_ctx(halv_hw* hw, halv_rlan_ctx* ctx, uint32_t rxq_index) {
    if (ctx == nullptr) return HALV_ERR_BAD_PTR;
    ctx->prefena = 1;
    uint8_t image[HALV_RXQ_CTX_SIZE] = {};
    halv_set_ctx(hw, ctx, image, halv_rlan_ctx_info);
    if (rxq_index >= HALV_MAX_RXQ_CTX_QUEUES) return HALV_ERR_PARAM;
    QctxWriteRegs(hw, image, HALV_RXQ_CTX_REGS, kQctxRxqBase, kQctxRxqStride, rxq_index, "qrxdata");
    return HALV_SUCCESS;
}

int32_t halv_read_rxq_ctx(halv_hw* hw, halv_rlan_ctx* ctx, uint32_t rxq_index) {
    if (ctx == nullptr) return HALV_ERR_BAD_PTR;
    if (rxq_index >= HALV_MAX_RXQ_CTX_QUEUES) return HALV_ERR_PARAM;
    uint8_t image[HALV_RXQ_CTX_SIZE] = {};
    for (uint32_t n = 0; n < HALV_RXQ_CTX_REGS; ++n) {
        const uint32_t value = halv_rd32(hw, kQctxRxqBase + 4 * rxq_index + kQctxRxqStride * n);
        QctxStore(image + 4 * n, 4, value);
        halv_debug(hw, kQctxDebug, "qrxdata[%d]: %08X\n", n, value);
    }
    return halv_get_ctx(image, ctx, halv_rlan_ctx_info);
}

int32_t halv_clear_rxq_ctx(halv_hw* hw, uint32_t rxq_index) {
    if (rxq_index >= HALV_MAX_RXQ_CTX_QUEUES) return HALV_ERR_PARAM;
    QctxClearRegs(hw, HALV_RXQ_CTX_REGS, kQctxRxqBase, kQctxRxqStride, rxq_index);
    return HALV_SUCCESS;
}

int32_t halv_write_cmpltnq_ctx(halv_hw* hw, const halv_cmpltnq_ctx* ctx, uint32_t index) {
    if (ctx == nullptr) return HALV_ERR_BAD_PTR;
    if (index >= HALV_MAX_CMPLTNQ) return HALV_ERR_PARAM;
    uint8_t image[HALV_CMPLTNQ_CTX_REGS * 4] = {};
    // The cache field (64 bytes) stops the packing; the registers get what the image holds.
    halv_set_ctx(hw, ctx, image, halv_cmpltnq_ctx_info);
    QctxWriteRegs(hw, image, HALV_CMPLTNQ_CTX_REGS, kQctxCmpltnqBase, kQctxCmpltnqStride, index, "cmpltnqdata");
    return HALV_SUCCESS;
}

int32_t halv_clear_cmpltnq_ctx(halv_hw* hw, uint32_t index) {
    if (index >= HALV_MAX_CMPLTNQ) return HALV_ERR_PARAM;
    QctxClearRegs(hw, HALV_CMPLTNQ_CTX_REGS, kQctxCmpltnqBase, kQctxCmpltnqStride, index);
    return HALV_SUCCESS;
}

int32_t halv_write_txdrbell_q_ctx(halv_hw* hw, const halv_txdrbell_q_ctx* ctx, uint32_t index) {
    if (ctx == nullptr) return HALV_ERR_BAD_PTR;
    if (index >= HALV_MAX_TXDRBELL_Q) return HALV_ERR_PARAM;
    uint8_t image[HALV_TXDRBELL_CTX_REGS * 4] = {};
    halv_set_ctx(hw, ctx, image, halv_txdrbell_q_ctx_info);
    QctxWriteRegs(hw, image, HALV_TXDRBELL_CTX_REGS, kQctxDrbellBase, kQctxDrbellStride, index, "tx_drbell_qdata");
    return HALV_SUCCESS;
}

int32_t halv_clear_txdrbell_q_ctx(halv_hw* hw, uint32_t index) {
    if (index >= HALV_MAX_TXDRBELL_Q) return HALV_ERR_PARAM;
    QctxClearRegs(hw, HALV_TXDRBELL_CTX_REGS, kQctxDrbellBase, kQctxDrbellStride, index);
    return HALV_SUCCESS;
}

int32_t halv_aq_add_lan_txq(halv_hw* hw, uint8_t num_qgrps, halv_aqc_add_tx_qgrp* qg_list, uint16_t buf_size,
                            halv_send_details* cd) {
    halv_debug(hw, kQctxAqDebug, "%s\n", "halv_aq_add_lan_txq");
    if (qg_list == nullptr || num_qgrps >= kQctxMaxGroups) return HALV_ERR_PARAM;
    if (!QctxGroupsFill(reinterpret_cast<const uint8_t*>(qg_list), num_qgrps, buf_size, true)) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C30);
    desc.flags |= HALV_AQ_FLAG_RD;
    desc.params[0] = num_qgrps;
    return halv_aq_send_cmd(hw, &desc, qg_list, buf_size, cd);
}

int32_t halv_aq_dis_lan_txq(halv_hw* hw, uint8_t num_qgrps, halv_aqc_dis_txq_item* qg_list, uint16_t buf_size,
                            uint32_t rst_src, uint16_t vmvf_num, halv_send_details* cd) {
    halv_debug(hw, kQctxAqDebug, "%s\n", "halv_aq_dis_lan_txq");
    if ((qg_list == nullptr && rst_src == HALV_NO_RESET) || num_qgrps >= kQctxMaxGroups) return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C31);
    desc.params[0] = rst_src == HALV_VM_RESET ? 9 : 8;
    desc.params[1] = num_qgrps;
    uint16_t word = 0x1400;
    if (rst_src == HALV_VM_RESET) word |= vmvf_num & 0x3FF;
    halv_store_le16(desc.params + 2, word);
    int32_t status;
    if (qg_list != nullptr) {
        if (!QctxGroupsFill(reinterpret_cast<const uint8_t*>(qg_list), num_qgrps, buf_size, false))
            return HALV_ERR_PARAM;
        desc.flags |= HALV_AQ_FLAG_RD;
        status = halv_aq_send_cmd(hw, &desc, qg_list, buf_size, cd);
    } else {
        status = halv_aq_send_cmd(hw, &desc, nullptr, 0, cd);
    }
    if (status != HALV_SUCCESS) {
        const uint32_t fw = hw->cq[HALV_CQ_ADMIN].last_fw_status;
        if (qg_list != nullptr) {
            halv_debug(hw, kQctxErrorDebug, "disable queue %d failed %d\n", qg_list->q_id[0], fw);
        } else {
            halv_debug(hw, kQctxErrorDebug, "VM%d disable failed %d\n", vmvf_num, fw);
        }
    }
    return status;
}

int32_t halv_aq_move_recfg_lan_txq(halv_hw* hw, uint8_t num_qs, bool is_move, bool is_tc_change, bool subseq_call,
                                   bool flush_pipe, uint8_t timeout, uint32_t* blocked_cgds, void* buf,
                                   uint16_t buf_size, uint8_t* txqs_moved, halv_send_details* cd) {
    if (timeout > 50 || (!is_move && !is_tc_change) || (is_tc_change && !flush_pipe && blocked_cgds == nullptr))
        return HALV_ERR_PARAM;
    halv_aq_desc desc;
    halv_fill_dflt_direct_cmd_desc(&desc, 0x0C32);
    desc.flags |= HALV_AQ_FLAG_RD;
    uint8_t flags = 0;
    if (is_move) flags |= 0x1;
    if (is_tc_change) flags |= 0x2;
    if (subseq_call) flags |= 0x4;
    if (flush_pipe) flags |= 0x8;
    desc.params[0] = flags;
    desc.params[1] = num_qs;
    desc.params[3] = static_cast<uint8_t>(timeout * 4);
    const int32_t status = halv_aq_send_cmd(hw, &desc, buf, buf_size, cd);
    if (status == HALV_SUCCESS) {
        if (txqs_moved != nullptr) *txqs_moved = desc.params[1];
    } else if (is_tc_change && !flush_pipe && hw->cq[HALV_CQ_ADMIN].last_fw_status == 8) {
        *blocked_cgds = static_cast<uint32_t>(QctxLoad(desc.params + 4, 4));
    }
    return status;
}

int32_t halv_ena_vsi_txq(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc, uint16_t q_handle, uint8_t num_qgrps,
                         halv_aqc_add_tx_qgrp* buf, uint16_t buf_size, halv_send_details* cd) {
    if (!QctxPortReady(pi)) return HALV_ERR_CFG;
    if (buf == nullptr) return HALV_ERR_PARAM;
    if (num_qgrps > 1 || buf->num_txqs > 1) return HALV_ERR_MAX_LIMIT;
    halv_hw* hw = pi->hw;
    if (!halv_is_vsi_valid(hw, vsi_handle)) return HALV_ERR_PARAM;
    halv_acquire_lock(&pi->sched_lock);
    int32_t status = HALV_ERR_PARAM;
    halv_q_ctx* q_ctx = halv_get_lan_q_ctx(hw, vsi_handle, tc, q_handle);
    halv_sched_node* parent = nullptr;
    if (q_ctx == nullptr) {
        halv_debug(hw, kQctxErrorDebug, "Enaq: invalid queue handle %d\n", q_handle);
    } else {
        parent = halv_sched_get_free_qparent(pi, vsi_handle, tc, kQctxLanOwner);
    }
    if (parent != nullptr) {
        buf->parent_teid = parent->info.node_teid;
        halv_aqc_txsched_elem elem{};
        elem.valid_sections = HALV_AQC_ELEM_VALID_GENERIC | HALV_AQC_ELEM_VALID_CIR | HALV_AQC_ELEM_VALID_EIR;
        elem.generic = 0;
        elem.cir_bw_profile_id = 0;
        elem.cir_bw_weight = 4;
        elem.eir_bw_profile_id = 0;
        elem.eir_bw_weight = 4;
        std::memcpy(buf->txqs[0].info, &elem, sizeof(elem));
        status = halv_aq_add_lan_txq(hw, num_qgrps, buf, buf_size, cd);
        if (status != HALV_SUCCESS) {
            halv_debug(hw, kQctxErrorDebug, "enable queue %d failed %d\n", buf->txqs[0].txq_id,
                       hw->cq[HALV_CQ_ADMIN].last_fw_status);
        } else {
            q_ctx->q_handle = q_handle;
            q_ctx->q_teid = buf->txqs[0].q_teid;
            halv_aqc_txsched_elem_data node{};
            node.parent_teid = parent->info.node_teid;
            node.node_teid = buf->txqs[0].q_teid;
            node.data = elem;
            node.data.elem_type = HALV_AQC_ELEM_TYPE_LEAF;
            const uint8_t layer = static_cast<uint8_t>(hw->sched_layers > 0 ? hw->sched_layers - 1 : 0);
            status = halv_sched_add_node(pi, layer, &node);
            if (status == HALV_SUCCESS) status = halv_sched_replay_q_bw(pi, q_ctx);
        }
    }
    halv_release_lock(&pi->sched_lock);
    return status;
}

int32_t halv_dis_vsi_txq(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc, uint8_t num_queues,
                         const uint16_t* q_handles, const uint16_t* q_ids, const uint32_t* q_teids, uint32_t rst_src,
                         uint16_t vmvf_num, halv_send_details* cd) {
    if (!QctxPortReady(pi)) return HALV_ERR_CFG;
    halv_hw* hw = pi->hw;
    if (num_queues == 0) {
        if (rst_src != HALV_NO_RESET) return halv_aq_dis_lan_txq(hw, 0, nullptr, 0, rst_src, vmvf_num, cd);
        return HALV_ERR_CFG;
    }
    if (q_handles == nullptr || q_ids == nullptr || q_teids == nullptr) return HALV_ERR_PARAM;
    auto* group = static_cast<halv_aqc_dis_txq_item*>(halv_malloc(hw, sizeof(halv_aqc_dis_txq_item)));
    if (group == nullptr) return HALV_ERR_NO_MEMORY;
    halv_acquire_lock(&pi->sched_lock);
    int32_t status = HALV_SUCCESS;
    uint32_t disabled = 0;
    for (uint8_t i = 0; i < num_queues; ++i) {
        halv_sched_node* node = halv_sched_find_node_by_teid(pi->root, q_teids[i]);
        if (node == nullptr) continue;
        halv_q_ctx* q_ctx = halv_get_lan_q_ctx(hw, vsi_handle, tc, q_handles[i]);
        if (q_ctx == nullptr) {
            halv_debug(hw, kQctxErrorDebug, "invalid queue handle%d\n", q_handles[i]);
            continue;
        }
        if (q_ctx->q_handle != q_handles[i]) {
            halv_debug(hw, kQctxErrorDebug, "Err:handles %d %d\n", q_ctx->q_handle, q_handles[i]);
            continue;
        }
        group->parent_teid = node->info.parent_teid;
        group->num_qs = 1;
        group->q_id[0] = q_ids[i];
        status = halv_aq_dis_lan_txq(hw, 1, group, sizeof(*group), rst_src, vmvf_num, cd);
        if (status != HALV_SUCCESS) break;
        halv_free_sched_node(pi, node);
        q_ctx->q_handle = HALV_INVAL_Q_HANDLE;
        ++disabled;
    }
    halv_release_lock(&pi->sched_lock);
    halv_free(hw, group);
    if (status == HALV_SUCCESS && disabled == 0) return HALV_ERR_DOES_NOT_EXIST;
    return status;
}

int32_t halv_cfg_vsi_lan(halv_port_info* pi, uint16_t vsi_handle, uint8_t tc_bitmap, const uint16_t* max_lanqs) {
    if (!QctxPortReady(pi)) return HALV_ERR_CFG;
    if (max_lanqs == nullptr || !halv_is_vsi_valid(pi->hw, vsi_handle)) return HALV_ERR_PARAM;
    halv_acquire_lock(&pi->sched_lock);
    int32_t status = HALV_SUCCESS;
    for (uint8_t tc = 0; tc < HALV_MAX_TRAFFIC_CLASS && status == HALV_SUCCESS; ++tc) {
        if (halv_sched_get_tc_node(pi, tc) == nullptr) continue;
        status = halv_sched_cfg_vsi(pi, vsi_handle, tc, max_lanqs[tc], kQctxLanOwner, (tc_bitmap >> tc & 1) != 0);
    }
    halv_release_lock(&pi->sched_lock);
    return status;
}

int32_t halv_print_sched_topology(halv_port_info* pi) {
    halv_hw* hw = pi->hw;
    auto* buf = static_cast<halv_aqc_get_topo_elem*>(halv_malloc(hw, 4096));
    if (buf == nullptr) return HALV_ERR_NO_MEMORY;
    uint8_t branches = 0;
    if (halv_aq_get_dflt_topo(hw, pi->lport, buf, 4096, &branches, nullptr) != HALV_SUCCESS) {
        halv_free(hw, buf);
        return HALV_ERR_CFG;
    }
    if (branches < 2 || branches > 8) halv_info(hw, "CHECK: num_branches unexpected %d\n", branches);
    halv_info(hw, "scheduler tree topology for port %d\n", pi->lport);
    // The buffer holds at most 4,096 / 224 branches.
    const uint32_t shown = branches < 4096 / sizeof(halv_aqc_get_topo_elem) ? branches : 4096 / sizeof(halv_aqc_get_topo_elem);
    for (uint32_t b = 0; b < shown; ++b) {
        halv_info(hw, "\tbranch %d\n", b);
        const uint16_t elems = buf[b].hdr.num_elems;
        if (elems < 2 || elems > 9) halv_info(hw, "CHECK: num_elems unexpected %d\n", elems);
        for (uint32_t e = 0; e < elems && e < HALV_TXSCHED_MAX_LAYERS; ++e) QctxPrintElem(hw, e, &buf[b].generic[e]);
    }
    halv_free(hw, buf);
    return HALV_SUCCESS;
}

void halv_print_sched_tree(halv_port_info* pi) {
    if (!QctxPortReady(pi) || pi->root == nullptr) return;
    halv_acquire_lock(&pi->sched_lock);
    QctxPrintTreeNode(pi, pi->root);
    halv_release_lock(&pi->sched_lock);
}

int32_t halv_prepare_replay(halv_hw* hw, halv_switch_info* sw) {
    halv_rm_sw_replay_rule_info(sw);
    if (sw != nullptr && sw->recp_list != nullptr) {
        for (uint32_t i = 0; i < HALV_MAX_NUM_RECIPES; ++i) {
            halv_sw_recipe* recp = &sw->recp_list[i];
            // Moving an empty list would leave the replay head pointing at the old one.
            if (halv_list_empty(&recp->filt_rules)) {
                halv_list_init_head(&recp->filt_replay_rules);
            } else {
                halv_list_replace_init(&recp->filt_rules, &recp->filt_replay_rules);
            }
        }
    }
    halv_sched_reset_agg_replay_flags(hw);
    if (hw->port_info == nullptr) return HALV_ERR_PARAM;
    if (hw->per_port_switch == 0) {
        int32_t status = halv_sched_replay_root_node_bw(&hw->port_info[0]);
        if (status == HALV_SUCCESS) status = halv_sched_replay_tc_node_bw(&hw->port_info[0]);
        return status;
    }
    for (uint32_t index = 0; index < HALV_MAX_PORTS; ++index) {
        if ((hw->ena_lports >> index & 1) == 0) continue;
        halv_port_info* port = &hw->port_info[index];
        if ((port->port_flags & kPortFlagInternal) != 0) continue;
        int32_t status = halv_sched_replay_root_node_bw(port);
        if (status == HALV_SUCCESS) status = halv_sched_replay_tc_node_bw(port);
        if (status != HALV_SUCCESS) return status;
    }
    return HALV_SUCCESS;
}

int32_t halv_replay_vsi(halv_hw* hw, uint16_t vsi_handle, uint8_t lport) {
    if (hw->switch_info == nullptr || hw->port_info == nullptr) return HALV_ERR_PARAM;
    halv_switch_info* sw = &hw->switch_info[0];
    halv_port_info* pi = &hw->port_info[0];
    if (hw->per_port_switch != 0) {
        const uint8_t index = halv_lport_to_port_index(hw, lport);
        if (index == HALV_INVALID_PORT_INDEX) return HALV_ERR_PARAM;
        sw = &hw->switch_info[index];
        pi = &hw->port_info[index];
    }
    if (!halv_is_vsi_valid(hw, vsi_handle)) return HALV_ERR_PARAM;
    const bool main_vsi = hw->per_port_switch != 0 ? vsi_handle < kQctxMainVsiPerPort : vsi_handle == 0;
    int32_t status = HALV_SUCCESS;
    if (main_vsi) status = halv_prepare_replay(hw, sw);
    if (status == HALV_SUCCESS) status = halv_replay_rss_cfg(hw, vsi_handle);
    if (status == HALV_SUCCESS) status = halv_replay_vsi_all_fltr(hw, pi, vsi_handle);
    if (status == HALV_SUCCESS) status = halv_sched_replay_vsi_agg(hw, vsi_handle);
    return status;
}

void halv_replay_post(halv_hw* hw) {
    halv_rm_all_sw_replay_rule_info(hw);
    halv_sched_replay_agg(hw);
}

uint64_t halv_stat_update40(halv_hw* hw, uint32_t reg, bool prev_stat_loaded, uint64_t* prev_stat,
                            uint64_t* cur_stat) {
    const uint64_t low = halv_rd32(hw, reg);
    const uint64_t high = halv_rd32(hw, reg + 4);
    const uint64_t value = (high << 32 | low) & QctxMask(40);
    QctxGrow(value, 40, prev_stat_loaded, prev_stat, cur_stat);
    return value;
}

uint64_t halv_stat_update32(halv_hw* hw, uint32_t reg, bool prev_stat_loaded, uint64_t* prev_stat,
                            uint64_t* cur_stat) {
    const uint64_t value = halv_rd32(hw, reg);
    QctxGrow(value, 32, prev_stat_loaded, prev_stat, cur_stat);
    return value;
}

void halv_stat_update_vsi_drops(halv_hw* hw, uint16_t vsi_handle, bool prev_stat_loaded, uint64_t* rx_err_cnt,
                                uint64_t* rx_no_desc_cnt) {
    if (!halv_is_vsi_valid(hw, vsi_handle)) return;
    const uint32_t reg = kQctxVsiDropsBase + 4u * halv_get_hw_vsi_num(hw, vsi_handle);
    if (!prev_stat_loaded) {
        halv_wr32(hw, reg, 0);
        return;
    }
    const uint32_t value = halv_rd32(hw, reg);
    halv_wr32(hw, reg, 0);
    *rx_err_cnt += value & 0xFFFF;
    *rx_no_desc_cnt += value >> 16;
}

// 100G shared code: the device and function capabilities lists and their parsing, printing and minimal set.
#include "halv_common.h"

#include <cstring>

#include "halv_controlq.h"
#include "halv_osdep.h"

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

// 100G shared code: PHY capabilities, configuration and link.
#include "halv_common.h"

#include <cstring>

#include "halv_common_internal.h"
#include "halv_controlq.h"
#include "halv_nvm.h"
#include "halv_osdep.h"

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
// halv_aq_set_phy_cfg clears this bit before sending. halv_is_an_enabled_in_caps reads the same
// bit in the reported caps byte, so a configuration copied from the capabilities can carry it.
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
// One character for each PHY type bit plus the terminator: 64 + 1 and 5 + 1. A character added or
// dropped by mistake stops the build here instead of shifting the media of every later bit.
static_assert(sizeof(kMediaLow) == 65 && sizeof(kMediaHigh) == 6);

// The first PHY type bit of each link speed, low mask, and the one after its last.
struct SpeedBits {
    uint16_t speed;
    uint32_t first;
    uint32_t end;
};
// The ranges are half-open, follow the order of kPhyTypeLowNames and cover the low mask without
// gaps. Speed 0x0020, for example, is bits 12 to 18, from 10GBASE_T to 10G_SFI_C2C.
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

// The mask must not be zero, or the loop would not end; halv_get_media_type ensures one set bit
// with its popcount test. A mask of 0x8 returns 3.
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
    // A topology query that fails for any reason counts as no PHY node, so the answer falls back
    // to HALV_MEDIA_TYPE_DA_C2C and no error reaches the caller.
    uint8_t params[16] = {};
    params[0] = port->lport;
    params[1] = 1;
    params[2] = 6;
    return halv_aq_link_topo_query(port->hw, params, nullptr, nullptr) == HALV_SUCCESS ? HALV_MEDIA_TYPE_BACKPLANE
                                                                                       : HALV_MEDIA_TYPE_DA_C2C;
}

// Digits convert directly, so '2' gives media type 2, and the HALV_MEDIA_TYPE constants must keep
// matching the digits in the two media tables. The 's' code relies on module_type, which
// halv_aq_get_phy_caps fills; while its second byte is zero the answer is HALV_MEDIA_TYPE_NONE.
// The 'q' code costs a firmware query.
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
    // The low bit of report_mode must be clear because the qualified flag is merged into it below.
    // On firmware up to API 1.7.2 the default-configuration report is refused here, before any
    // command is sent.
    if (port == nullptr || caps == nullptr || (report_mode & 0xF1) != 0) return HALV_ERR_PARAM;
    halv_hw* hw = port->hw;
    if (report_mode == HALV_REPORT_DFLT_CFG && !halv_api_above_1_7_2(hw)) return HALV_ERR_PARAM;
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

// The report and the configuration agree up to offset 21 and then part: the last two fields sit at
// 34 and 35 in the report, but at 22 and 23 in the buffer halv_aq_set_phy_cfg sends, so a plain
// copy would not do. With a null argument nothing is written, not even the zeroing.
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

// Two fields are consulted: bit 4 of the caps byte, or any of bits 1 to 3 of the byte after it.
// Bit 0 of that second byte does not count, since 0x01 & 0x0E is 0.
bool halv_is_an_enabled_in_caps(const uint8_t* caps) { return (caps[16] & 0x10) != 0 || (caps[17] & 0x0E) != 0; }

// Works on the caller's cfg in place: the refused bit is cleared there too, not just in the bytes
// sent. On the default device it reports success without sending a command or updating
// port->phy_cfg.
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
    // Built field by field, so the firmware gets little-endian values whatever the host's byte
    // order; bytes that no field covers stay zero.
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
    // The firmware answer kRcModeNotAllowed is reported as success, and because the cache test
    // comes after it, port->phy_cfg then takes the requested configuration too.
    if (status != HALV_SUCCESS && hw->cq[HALV_CQ_ADMIN].last_fw_status == kRcModeNotAllowed) status = HALV_SUCCESS;
    if (status == HALV_SUCCESS) port->phy_cfg = *cfg;
    return status;
}

// Gives a media type only when exactly one bit is set over both masks; none or several yield
// HALV_MEDIA_TYPE_NONE. A low mask of 0x8 is bit 3, 1000BASE_SX, whose code '1' gives media type
// 1. The masks are read from port->link_info, so they must be stored there before the call.
uint32_t halv_get_media_type(halv_port_info* port) {
    if (port == nullptr) return HALV_MEDIA_TYPE_NONE;
    const uint64_t low = port->link_info.phy_type_low;
    const uint64_t high = port->link_info.phy_type_high;
    const uint32_t low_bits = static_cast<uint32_t>(__builtin_popcountll(low));
    const uint32_t high_bits = static_cast<uint32_t>(__builtin_popcountll(high));
    if (low_bits + high_bits != 1) return HALV_MEDIA_TYPE_NONE;
    if (low_bits == 1) return MediaOf(port, kMediaLow[OneBit(low)]);
    const uint32_t bit = OneBit(high);
    // High bits above 4 have no media code, so the index is checked before the lookup.
    return bit < 5 ? MediaOf(port, kMediaHigh[bit]) : HALV_MEDIA_TYPE_NONE;
}

int32_t halv_aq_get_link_info(halv_port_info* port, bool ena_lse, halv_link_status* link, halv_send_details* cd) {
    if (port == nullptr) return HALV_ERR_PARAM;
    halv_hw* hw = port->hw;
    // With link information switched off the function succeeds without asking the firmware:
    // port->link_info keeps its old content and *link is not written, so callers must not take
    // success as proof of fresh data.
    if (hw->link_info_off == 1) {
        port->get_link_info = 0;
        return HALV_SUCCESS;
    }
    halv_link_status* li = &port->link_info;
    if (hw->is_default_device != 0) {
        // Bit 2 is 1000BASE_T, whose code '2' makes the media type below come out as 2 without a
        // firmware query.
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
        // Saved only after the command has succeeded, so a failed query leaves both the current
        // and the previous state as they were.
        port->link_info_old = *li;
        li->topo_status = answer[0];
        li->link_cfg_err = answer[1];
        li->link_info = answer[2];
        li->an_info = answer[3];
        li->ext_info = answer[4];
        li->max_frame = halv_load_le16(answer + 6);
        // One byte holds two fields: 0x1A splits into fec_info 2 and pacing 3.
        li->fec_info = answer[8] & 0x7;
        li->pacing = answer[8] >> 3;
        li->link_speed = halv_load_le16(answer + 10);
        li->phy_type_low = uint64_t{halv_load_le32(answer + 16)} | uint64_t{halv_load_le32(answer + 20)} << 32;
        li->phy_type_high = uint64_t{halv_load_le32(answer + 24)} | uint64_t{halv_load_le32(answer + 28)} << 32;
        port->media_type = halv_get_media_type(port);
        const uint8_t pause = (li->an_info >> 5) & 0x3;  // bit 5 transmit, bit 6 receive
        // The two codings swap their single-direction values: an_info 0x20, transmit only, gives
        // pause 1 and fc_mode 2, while 0x40 gives pause 2 and fc_mode 1. halv_set_fc applies the
        // reverse mapping, so the two must change together.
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

// The link query runs first because the media bit it stores decides whether the module is asked at
// all. Without media the capabilities step is skipped, and that counts as success.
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
    // A refresh happens only when get_link_info is set; otherwise the cached state answers.
    // *link_up is written even when the refresh fails, from whatever link_info holds, so callers
    // need the status to tell a current answer from an old one.
    if (port->get_link_info != 0) {
        status = halv_update_link_info(port);
        if (status != HALV_SUCCESS) halv_debug(port->hw, 0x10, "get link status error, status = %d\n", status);
    }
    *link_up = (port->link_info.link_info & kLinkUp) != 0;
    return status;
}

// Starts from the active configuration and changes the two pause bits, so the other copied PHY
// settings are sent back as reported. *aq_failures tells which step failed, get, set or update,
// while the return value says why; it stays 0 when the first buffer cannot be allocated. Leaving
// the loop body early still reaches the one place that frees caps.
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
        // Request 1 sets bit 1 and request 2 sets bit 0, matching how halv_aq_get_link_info
        // decodes fc_mode. Request 4 takes the pause bits of the media report, and a value outside
        // 1 to 4 turns pause off.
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
        // Replaces bits 0 and 1 alone: caps 0x2B with pause 1 becomes 0x28 after the mask and then
        // 0x29.
        cfg.caps = static_cast<uint8_t>((cfg.caps & 0xFC) | pause);
        port->last_fc_mode = port->req_fc_mode;
        // When the pause bits already match there is nothing to send and the PHY is left alone.
        // The comparison has to precede the auto-update bit, which could otherwise make equal
        // settings look different.
        if (cfg.caps == caps[16]) break;
        if (ena_auto_link_update) cfg.caps |= kCapsAutoLinkUpdate;
        status = halv_aq_set_phy_cfg(hw, port, &cfg, nullptr);
        if (status != HALV_SUCCESS) {
            *aq_failures = HALV_SET_FC_AQ_FAIL_SET;
            break;
        }
        // Up to ten tries with a 100 ms wait after each failure, so a link that cannot be read
        // costs at least a second before the update failure is reported.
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
        // A single-port function also sends the low 16 bits of two registers, whose addresses
        // differ on mac_type 3; a multi-port one skips both reads.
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

// Bits are added to what the caller's masks already hold, so both must start at zero for a result
// that covers link_speeds alone. Speed 0x0002 adds low bits 0 and 1, value 0x3. Speed 0x0400 is
// spread over both masks: low bits 51 to 63 and high bits 0 to 4. A speed bit without a row, such
// as 0x0040, adds nothing.
void halv_update_phy_type(uint64_t* phy_type_low, uint64_t* phy_type_high, uint16_t link_speeds) {
    for (const SpeedBits& s : kSpeedBits) {
        if ((link_speeds & s.speed) == 0) continue;
        for (uint32_t bit = s.first; bit < s.end; ++bit) *phy_type_low |= uint64_t{1} << bit;
    }
    if ((link_speeds & 0x0400) != 0) *phy_type_high |= 0x1F;
    if ((link_speeds & 0x8000) != 0) *phy_type_high |= 0xFFE0;
}

// The two PHY type masks in ldo are ORed into, so the caller must pass them zeroed. A read that
// fails midway returns with ldo partly filled, so its content counts only on success.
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
    // Each port has ten words: options, PHY configuration, and four for each type mask. With the
    // TLV at 0x100, port 1 starts at 0x100 + 10 + 2 = 0x10C.
    const uint32_t start = tlv + 10u * port->lport + 2u;
    uint16_t word = 0;
    status = halv_read_sr_word(hw, start, &word);
    if (status != HALV_SUCCESS) {
        halv_debug(hw, 0x2, "Failed to read override link options.\n");
        return status;
    }
    ldo->options = static_cast<uint8_t>(word & 0x3F);
    // Gathers two bit pairs into one byte: word bits 14 and 15 land in bits 6 and 7, and bits 8
    // and 9 in bits 0 and 1. Word 0xC203 gives options 0x03 and options2 0xC2.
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
            // Words come lowest first, so i = 1 fills bits 16 to 31 of the low mask and i = 5 the
            // same bits of the high one. Widening to 64 bits before the shift keeps the upper
            // words from being lost.
            ldo->phy_type_low |= uint64_t{word} << (16 * i);
        } else {
            ldo->phy_type_high |= uint64_t{word} << (16 * (i - 4));
        }
    }
    return HALV_SUCCESS;
}

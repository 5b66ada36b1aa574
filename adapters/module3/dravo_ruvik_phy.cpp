// PHY, link and link-topology commands of the newest generation.
#include "dravo_ruvik_phy.h"

#include <bit>
#include <cstring>

#include "dravo_osdep.h"
#include "dravo_ruvik_aci.h"
#include "kopaqrecord.h"

namespace {

// Builds the firmware commands that configure a port's PHY and MAC, read its link state and reach
// devices on its topology, and caches the answers in dravo_hw. Arguments are laid out in a 16-byte
// packed struct and copied into the descriptor; short answers come back in those same bytes, long
// ones in a separate buffer. A link refresh runs from dravo_get_link_status through
// dravo_update_link_info to dravo_aci_get_link_info, then reads the media capabilities if media is
// available. hw->link.get_link_info decides whether cached link state is reused. Two tables
// indexed by PHY-type bit supply dump names, media types and speed classes.
constexpr uint16_t kPhyToFirmware = DRAVO_ACI_FLAG_SI | DRAVO_ACI_FLAG_RD;

// Descriptor parameters (bytes 16-31) of the commands, by name.
#pragma pack(push, 1)
struct PhyCapsParams {
    // Offsets in these structs count from descriptor byte 16, so param0 at offset 2 is descriptor
    // byte 18. Packing keeps the compiler from inserting gaps that would shift a field.
    uint8_t rsvd1[2];
    uint16_t param0;  // report mode | qualified-modules bit
    uint8_t rsvd2[12];
};
struct SetPhyCfgParams {
    uint8_t lport_num;
    uint8_t rsvd[15];
};
struct MacCfgParams {
    uint16_t max_frame_size;
    uint8_t rsvd1[6];
    uint8_t auto_drop;  // byte 24
    uint8_t rsvd2[7];
};
struct RestartAnParams {
    uint8_t lport_num;
    uint8_t rsvd1;
    // The two bits are independent: restart alone is 2, restart with the link enabled is 6.
    uint8_t cmd_flags;  // bit 1 restart, bit 2 link enabled
    uint8_t rsvd2[13];
};
struct LinkStatusParams {
    uint8_t lport_num;
    uint8_t rsvd1;
    // The same field carries the request and, after the send, the answer, so it must be read back
    // from the descriptor and not from the struct that was sent.
    uint16_t cmd_flags;  // 3 events on, 2 off; the answer's bit 0 tells whether they are on
    uint8_t rsvd2[12];
};
struct EventMaskParams {
    uint8_t lport_num;
    uint8_t rsvd1[7];
    uint16_t event_mask;
    uint8_t rsvd2[6];
};
struct MacLoopbackParams {
    uint8_t rsvd1[3];
    uint8_t enable;
    uint8_t rsvd2[12];
};
struct PhyCmdParams {
    uint8_t lport_num;
    uint8_t rsvd1;
    uint8_t arg;
    uint8_t cmd_flags;
    uint8_t rsvd2[12];
};
// The topology address followed by the command's own fields.
struct I2cParams {
    uint32_t topo_low;
    uint16_t topo_high;
    uint16_t bus_addr;
    // The whole byte is sent as the caller gave it; the code here reads just the low 4 bits, as a
    // byte count.
    uint8_t params;  // low 4 bits: data length
    uint8_t rsvd1;
    uint16_t reg_addr;
    // Holds 4 bytes, which is why dravo_aci_write_i2c refuses longer writes. A read's answer
    // doesn't use this field but starts at the beginning of the parameter area.
    uint8_t data[4];  // writes
};
struct MdioParams {
    uint32_t topo_low;
    uint16_t topo_high;
    // Bus address 5 with selector 1 is stored as 5 + 32 x 2 = 69. MdioAddress does this sum for
    // both reads and writes.
    uint8_t mdio_bus_addr;  // bus address + 32 x (selector + 1)
    uint8_t rsvd1;
    uint16_t reg;
    uint16_t value;
    uint8_t rsvd2[4];
};
struct PortIdLedParams {
    uint8_t rsvd1[2];
    uint8_t blink;
    uint8_t rsvd2[13];
};
// Shared by 0x06EC and 0x06ED: the first sends all three values, the second sends two and finds
// its answer in the third.
struct Cmd06ecParams {
    uint16_t value16;
    uint8_t value8a;
    uint8_t value8b;  // 0x06ED answers its flag here
    uint8_t rsvd[12];
};
struct SffEepromParams {
    uint8_t lport_num;
    uint8_t lport_num_high;  // bit 8 of the port
    uint16_t i2c_bus_addr;   // bits 0-6 the 7-bit address, 11-12 the bank, 15 a write
    uint16_t i2c_mem_addr;
    uint8_t rsvd;
    uint8_t eeprom_page;
    uint8_t rsvd2[8];
};
struct TopoDevNvmParams {
    uint8_t topo_params[4];
    uint32_t start_address;
    // These are descriptor bytes 24-31, so one read can return at most 8 bytes.
    uint8_t data[8];  // reads answer here
};
#pragma pack(pop)
// The asserts pin each layout to the descriptor: a size other than 16 or a moved field stops the
// build instead of sending a value in the wrong byte. For example, auto_drop at offset 8 is
// descriptor byte 24.
static_assert(sizeof(PhyCapsParams) == 16 && offsetof(PhyCapsParams, param0) == 2);
static_assert(sizeof(SetPhyCfgParams) == 16);
static_assert(sizeof(MacCfgParams) == 16 && offsetof(MacCfgParams, auto_drop) == 8);
static_assert(sizeof(RestartAnParams) == 16 && offsetof(RestartAnParams, cmd_flags) == 2);
static_assert(sizeof(LinkStatusParams) == 16 && offsetof(LinkStatusParams, cmd_flags) == 2);
static_assert(sizeof(EventMaskParams) == 16 && offsetof(EventMaskParams, event_mask) == 8);
static_assert(sizeof(MacLoopbackParams) == 16 && offsetof(MacLoopbackParams, enable) == 3);
static_assert(sizeof(PhyCmdParams) == 16 && offsetof(PhyCmdParams, cmd_flags) == 3);
static_assert(sizeof(I2cParams) == 16 && offsetof(I2cParams, bus_addr) == 6 && offsetof(I2cParams, params) == 8 &&
              offsetof(I2cParams, reg_addr) == 10 && offsetof(I2cParams, data) == 12);
static_assert(sizeof(MdioParams) == 16 && offsetof(MdioParams, mdio_bus_addr) == 6 && offsetof(MdioParams, reg) == 8 &&
              offsetof(MdioParams, value) == 10);
static_assert(sizeof(PortIdLedParams) == 16 && offsetof(PortIdLedParams, blink) == 2);
static_assert(sizeof(Cmd06ecParams) == 16 && offsetof(Cmd06ecParams, value8b) == 3);
static_assert(sizeof(SffEepromParams) == 16 && offsetof(SffEepromParams, i2c_mem_addr) == 4 &&
              offsetof(SffEepromParams, eeprom_page) == 7);
static_assert(sizeof(TopoDevNvmParams) == 16 && offsetof(TopoDevNvmParams, start_address) == 4 &&
              offsetof(TopoDevNvmParams, data) == 8);

// The PCI function number, cut to 8 bits, serves as the port number in the commands that don't
// take a port from their caller.
uint8_t PhyPfNumber(const dravo_hw* hw) { return static_cast<uint8_t>(hw->bus.func); }

// Sends a command that needs no data buffer and whose answer isn't wanted: the descriptor is
// local, so anything returned in it is lost. Commands that read an answer build their own
// descriptor instead.
template <typename T>
int32_t SendPhyParams(dravo_hw* hw, uint16_t opcode, const T& params, uint16_t flags = DRAVO_ACI_FLAG_SI) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, opcode);
    // Replaces whatever flags the default fill has set, so it must come after that call.
    desc.flags = flags;
    KopSetAqParams(&desc, params);
    return dravo_aci_send_cmd(hw, &desc, nullptr, 0);
}

// The PHY-type vocabulary: the name the dump prints, the media type when the bit is alone, and the
// speed class.
constexpr uint8_t kMediaSgmii = 0xFE;     // direct attach with module type byte 1 of 1 or 2, else unknown
constexpr uint8_t kMediaTopology = 0xFF;  // backplane when the port's AUI node is found, else AUI
// One row per PHY-type bit. The row's index is the bit number, so rows can't be reordered or left
// out without shifting the meaning of those after them.
struct PhyTypeRow {
    const char* name;
    // Either a media type returned as it is, or one of the two markers above, which
    // dravo_media_type_of_phy_types resolves. The markers lie far above the media numbers used in
    // the tables.
    uint8_t media;
    // One link-speed bit, matched against a speed bitmap by dravo_update_phy_type. Rows with 0 are
    // never selected by speed.
    uint16_t speed_class;
};
// Bit 2 is 1000BASE_T, bit 6 is 1G_SGMII and bit 29 is 25G_AUI_C2C, matching the
// DRAVO_PHY_TYPE_LOW_ constants. Speed classes end with the 25G rows; from bit 30 on they are 0.
constexpr PhyTypeRow kPhyTypesLow[64] = {
    {"100BASE_TX", 4, 0x02},       {"100M_SGMII", 0, 0x02},         {"1000BASE_T", 4, 0x04},
    {"1000BASE_SX", 1, 0x04},      {"1000BASE_LX", 1, 0x04},        {"1000BASE_KX", 5, 0x04},
    {"1G_SGMII", kMediaSgmii, 0x04}, {"2500BASE_T", 4, 0x08},       {"2500BASE_X", 5, 0x08},
    {"2500BASE_KX", 5, 0x08},      {"5GBASE_T", 4, 0x10},           {"5GBASE_KR", 5, 0x10},
    {"10GBASE_T", 4, 0x20},        {"10G_SFI_DA", 8, 0x20},         {"10GBASE_SR", 1, 0x20},
    {"10GBASE_LR", 1, 0x20},       {"10GBASE_KR_CR1", 5, 0x20},     {"10G_SFI_AOC_ACC", 1, 0x20},
    {"10G_SFI_C2C", 5, 0x20},      {"25GBASE_T", 4, 0x80},          {"25GBASE_CR", 8, 0x80},
    {"25GBASE_CR_S", 8, 0x80},     {"25GBASE_CR1", 8, 0x80},        {"25GBASE_SR", 1, 0x80},
    {"25GBASE_LR", 1, 0x80},       {"25GBASE_KR", 5, 0x80},         {"25GBASE_KR_S", 5, 0x80},
    {"25GBASE_KR1", 5, 0x80},      {"25G_AUI_AOC_ACC", 1, 0x80},    {"25G_AUI_C2C", kMediaTopology, 0x80},
    {"40GBASE_CR4", 8, 0},         {"40GBASE_SR4", 1, 0},           {"40GBASE_LR4", 1, 0},
    {"40GBASE_KR4", 5, 0},         {"40G_XLAUI_AOC_ACC", 1, 0},     {"40G_XLAUI", kMediaTopology, 0},
    {"50GBASE_CR2", 8, 0},         {"50GBASE_SR2", 1, 0},           {"50GBASE_LR2", 1, 0},
    {"50GBASE_KR2", 5, 0},         {"50G_LAUI2_AOC_ACC", 1, 0},     {"50G_LAUI2", kMediaTopology, 0},
    {"50G_AUI2_AOC_ACC", 1, 0},    {"50G_AUI2", kMediaTopology, 0}, {"50GBASE_CP", 8, 0},
    {"50GBASE_SR", 1, 0},          {"50GBASE_FR", 1, 0},            {"50GBASE_LR", 1, 0},
    {"50GBASE_KR_PAM4", 5, 0},     {"50G_AUI1_AOC_ACC", 1, 0},      {"50G_AUI1", kMediaTopology, 0},
    {"100GBASE_CR4", 8, 0},        {"100GBASE_SR4", 1, 0},          {"100GBASE_LR4", 1, 0},
    {"100GBASE_KR4", 5, 0},        {"100G_CAUI4_AOC_ACC", 1, 0},    {"100G_CAUI4", kMediaTopology, 0},
    {"100G_AUI4_AOC_ACC", 1, 0},   {"100G_AUI4", kMediaTopology, 0}, {"100GBASE_CR_PAM4", 8, 0},
    {"100GBASE_KR_PAM4", 5, 0},    {"100GBASE_CP2", 8, 0},          {"100GBASE_SR2", 1, 0},
    {"100GBASE_DR", 1, 0},
};
// Sized by DRAVO_PHY_TYPE_HIGH_MAX_INDEX, which also bounds the lookups and the dump loop. A new
// row needs that constant raised with it.
constexpr PhyTypeRow kPhyTypesHigh[DRAVO_PHY_TYPE_HIGH_MAX_INDEX + 1] = {
    {"100GBASE_KR2_PAM4", 5, 0}, {"100G_CAUI2_AOC_ACC", 1, 0}, {"100G_CAUI2", kMediaTopology, 0},
    {"100G_AUI2_AOC_ACC", 1, 0}, {"100G_AUI2", kMediaTopology, 0},
};

// Matches single modes only. A combination such as 6 (media and active) falls to the invalid name,
// which affects the dump text but not the command.
const char* ReportModeName(uint8_t report_mode) {
    switch (report_mode) {
        case DRAVO_ACI_REPORT_TOPO_CAP_NO_MEDIA: return "phy_caps_no_media";
        case DRAVO_ACI_REPORT_TOPO_CAP_MEDIA: return "phy_caps_media";
        case DRAVO_ACI_REPORT_ACTIVE_CFG: return "phy_caps_active";
        case DRAVO_ACI_REPORT_DFLT_CFG: return "phy_caps_default";
        default: return "phy_caps_invalid";
    }
}

// Prints each word in hex and then one line per set bit that has a table row.
void DumpPhyTypes(const char* prefix, uint64_t low, uint64_t high) {
    dravo_debug("dravo_dump_phy_type_low", "%s: phy_type_low: 0x%016llx\n", prefix,
                static_cast<unsigned long long>(low));
    for (int bit = 0; bit < 64; ++bit)
        if ((low >> bit) & 1) dravo_debug("dravo_dump_phy_type", "%s: bit(%d): %s\n", prefix, bit, kPhyTypesLow[bit].name);
    dravo_debug("dravo_dump_phy_type_high", "%s: phy_type_high: 0x%016llx\n", prefix,
                static_cast<unsigned long long>(high));
    // Stops at the last table row, since a set bit beyond it has no name to look up. Such a bit
    // still shows in the hex value above.
    for (int bit = 0; bit <= static_cast<int>(DRAVO_PHY_TYPE_HIGH_MAX_INDEX); ++bit)
        if ((high >> bit) & 1) dravo_debug("dravo_dump_phy_type", "%s: bit(%d): %s\n", prefix, bit, kPhyTypesHigh[bit].name);
}

}  // namespace

// Needs a non-null caps, which dravo_aci_get_phy_caps has checked before it calls this. The report
// mode supplies the line prefix, so dumps of different modes can be told apart in a log.
void dravo_dump_phy_caps(uint8_t report_mode, const dravo_aci_get_phy_caps_data* caps) {
    constexpr const char* kName = "dravo_aci_get_phy_caps";
    const char* prefix = ReportModeName(report_mode);
    dravo_debug(kName, "get phy caps dump\n");
    DumpPhyTypes(prefix, caps->phy_type_low, caps->phy_type_high);
    dravo_debug(kName, "%s: report_mode = 0x%x\n", prefix, report_mode);
    dravo_debug(kName, "%s: caps = 0x%x\n", prefix, caps->caps);
    dravo_debug(kName, "%s: low_power_ctrl_an = 0x%x\n", prefix, caps->low_power_ctrl_an);
    dravo_debug(kName, "%s: eee_cap = 0x%x\n", prefix, caps->eee_cap);
    dravo_debug(kName, "%s: eeer_value = 0x%x\n", prefix, caps->eeer_value);
    dravo_debug(kName, "%s: link_fec_options = 0x%x\n", prefix, caps->link_fec_options);
    dravo_debug(kName, "%s: module_compliance_enforcement = 0x%x\n", prefix, caps->module_compliance_enforcement);
    dravo_debug(kName, "%s: extended_compliance_code = 0x%x\n", prefix, caps->extended_compliance_code);
    dravo_debug(kName, "%s: module_type[0] = 0x%x\n", prefix, caps->module_type[0]);
    dravo_debug(kName, "%s: module_type[1] = 0x%x\n", prefix, caps->module_type[1]);
    dravo_debug(kName, "%s: module_type[2] = 0x%x\n", prefix, caps->module_type[2]);
}

namespace {

// Maps the two pause bits to a flow-control mode: 0x60 gives full, 0x20 transmit only, 0x40
// receive only. Other bits of an_info have no influence.
uint32_t FlowControlOfAnInfo(uint8_t an_info) {
    const bool tx = (an_info & DRAVO_ACI_LINK_PAUSE_TX) != 0, rx = (an_info & DRAVO_ACI_LINK_PAUSE_RX) != 0;
    if (tx && rx) return DRAVO_FC_FULL;
    if (tx) return DRAVO_FC_TX_PAUSE;
    if (rx) return DRAVO_FC_RX_PAUSE;
    return DRAVO_FC_NONE;
}

// Prints the cached state and not the raw answer, so it has to run after dravo_store_link_status
// and after the media type has been set.
void DumpLinkInfo(const dravo_hw* hw) {
    constexpr const char* kName = "dravo_aci_get_link_info";
    const dravo_link_status& li = hw->link.link_info;
    dravo_debug(kName, "get link info\n");
    dravo_debug(kName, "\tlink_speed = 0x%x\n", li.link_speed);
    dravo_debug(kName, "\tphy_type_low = 0x%llx\n", static_cast<unsigned long long>(li.phy_type_low));
    dravo_debug(kName, "\tphy_type_high = 0x%llx\n", static_cast<unsigned long long>(li.phy_type_high));
    dravo_debug(kName, "\tmedia_type = 0x%x\n", hw->phy.media_type);
    dravo_debug(kName, "\tlink_info = 0x%x\n", li.link_info);
    dravo_debug(kName, "\tlink_cfg_err = 0x%x\n", li.link_cfg_err);
    dravo_debug(kName, "\tan_info = 0x%x\n", li.an_info);
    dravo_debug(kName, "\text_info = 0x%x\n", li.ext_info);
    dravo_debug(kName, "\tfec_info = 0x%x\n", li.fec_info);
    dravo_debug(kName, "\tlse_ena = 0x%x\n", li.lse_ena);
    dravo_debug(kName, "\tmax_frame = 0x%x\n", li.max_frame_size);
    dravo_debug(kName, "\tpacing = 0x%x\n", li.pacing);
}

// Works for any parameter struct with topo_low and topo_high. The rest starts at zero, so reserved
// bytes and fields a read doesn't fill are sent as 0.
template <typename T>
T TopoAddressed(dravo_aci_topo_addr topo_addr) {
    T params{};
    params.topo_low = topo_addr.low;
    params.topo_high = topo_addr.high;
    return params;
}

}  // namespace

// ---- PHY capabilities and configuration ----

int32_t dravo_aci_get_phy_caps(dravo_hw* hw, bool qual_mods, uint8_t report_mode, dravo_aci_get_phy_caps_data* pcaps) {
    DRAVO_DEBUGFUNC();
    // The mask 0xF1 refuses bit 0 as well as bits 4-7: the qualified-modules bit may be asked for
    // only through qual_mods.
    if (pcaps == nullptr || (report_mode & DRAVO_ACI_REPORT_MODE_INVALID_BITS) != 0) return DRAVO_ERR_PARAM;
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_GET_PHY_CAPS);
    PhyCapsParams params{};
    // Media mode 2 with qual_mods gives 3. The dump below still receives the plain mode, so its
    // name lookup isn't disturbed by the extra bit.
    params.param0 = static_cast<uint16_t>(report_mode | (qual_mods ? DRAVO_ACI_REPORT_QUAL_MODS : 0));
    KopSetAqParams(&desc, params);
    const int32_t status = dravo_aci_send_cmd(hw, &desc, pcaps, sizeof(*pcaps));
    dravo_dump_phy_caps(report_mode, pcaps);
    if (status == DRAVO_SUCCESS && report_mode == DRAVO_ACI_REPORT_TOPO_CAP_MEDIA) {
        hw->phy.phy_type_low = pcaps->phy_type_low;
        hw->phy.phy_type_high = pcaps->phy_type_high;
        // Keeps the module type beside the link state, because a link status answer doesn't carry
        // it and the media type of 1G_SGMII depends on its byte 1.
        std::memcpy(hw->link.link_info.module_type, pcaps->module_type, sizeof(pcaps->module_type));
    }
    return status;
}

// Sends the configuration and, once the firmware has accepted it, remembers it in
// hw->phy.curr_user_phy_cfg. After a failed send the remembered configuration stays the previous
// one.
int32_t dravo_aci_set_phy_cfg(dravo_hw* hw, dravo_aci_set_phy_cfg_data* cfg) {
    DRAVO_DEBUGFUNC();
    constexpr const char* kName = "dravo_aci_set_phy_cfg";
    if (cfg == nullptr) return DRAVO_ERR_PARAM;
    // An FPGA device gets no command: the call succeeds without changing the caller's struct or
    // the remembered configuration.
    if (hw->mac.fpga_device) return DRAVO_SUCCESS;
    if ((cfg->caps & DRAVO_ACI_PHY_AN_MODE) != 0) {
        dravo_debug(kName, "Invalid bit is set in dravo_aci_set_phy_cfg_data->caps : 0x%x\n", cfg->caps);
        // Clears the bit in the caller's own struct, so the caller sees the change and the
        // remembered configuration matches what was sent. A configuration made by
        // dravo_copy_phy_caps_to_cfg may carry this bit over from the capabilities.
        cfg->caps = static_cast<uint8_t>(cfg->caps & ~DRAVO_ACI_PHY_AN_MODE);
    }
    dravo_debug(kName, "set phy cfg\n");
    dravo_debug(kName, "\tphy_type_low = 0x%llx\n", static_cast<unsigned long long>(cfg->phy_type_low));
    dravo_debug(kName, "\tphy_type_high = 0x%llx\n", static_cast<unsigned long long>(cfg->phy_type_high));
    dravo_debug(kName, "\tcaps = 0x%x\n", cfg->caps);
    dravo_debug(kName, "\tlow_power_ctrl_an = 0x%x\n", cfg->low_power_ctrl_an);
    dravo_debug(kName, "\teee_cap = 0x%x\n", cfg->eee_cap);
    dravo_debug(kName, "\teeer_value = 0x%x\n", cfg->eeer_value);
    dravo_debug(kName, "\tlink_fec_opt = 0x%x\n", cfg->link_fec_opt);
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_SET_PHY_CFG);
    desc.flags = kPhyToFirmware;
    SetPhyCfgParams params{};
    params.lport_num = PhyPfNumber(hw);
    KopSetAqParams(&desc, params);
    // The send gets a copy, so nothing written to the buffer during the command can reach the
    // caller's struct or the configuration remembered below.
    dravo_aci_set_phy_cfg_data copy = *cfg;
    const int32_t status = dravo_aci_send_cmd(hw, &desc, &copy, sizeof(copy));
    // The header asserts that both sides have the same size, so this copy fills the remembered
    // configuration exactly.
    if (status == DRAVO_SUCCESS) std::memcpy(hw->phy.curr_user_phy_cfg, cfg, sizeof(*cfg));
    return status;
}

// Writes every field of cfg, so cfg needs no preparation; the usual use is to start from reported
// capabilities, change a few fields and pass the result to dravo_aci_set_phy_cfg. With either
// pointer null, cfg is left untouched.
void dravo_copy_phy_caps_to_cfg(const dravo_aci_get_phy_caps_data* caps, dravo_aci_set_phy_cfg_data* cfg) {
    if (caps == nullptr || cfg == nullptr) return;
    cfg->phy_type_low = caps->phy_type_low;
    cfg->phy_type_high = caps->phy_type_high;
    cfg->caps = caps->caps;
    cfg->low_power_ctrl_an = caps->low_power_ctrl_an;
    cfg->eee_cap = caps->eee_cap;
    cfg->eeer_value = caps->eeer_value;
    cfg->link_fec_opt = caps->link_fec_options;
    cfg->module_compliance_enforcement = caps->module_compliance_enforcement;
}

// Tells whether a configuration would differ from what was reported. module_compliance_enforcement
// isn't compared, so a difference in that field alone still counts as equal. A null pointer on
// either side counts as different.
bool dravo_phy_caps_equals_cfg(const dravo_aci_get_phy_caps_data* caps, const dravo_aci_set_phy_cfg_data* cfg) {
    if (caps == nullptr || cfg == nullptr) return false;
    // The two bits together are 0x30, so caps of 0x3B and a configuration of 0x0B compare equal.
    // The AN-mode bit has to be left out because dravo_aci_set_phy_cfg strips it from what it
    // sends.
    constexpr uint8_t kIgnored = DRAVO_ACI_PHY_AN_MODE | DRAVO_ACI_PHY_EN_AUTO_UPDATE;
    return caps->phy_type_low == cfg->phy_type_low && caps->phy_type_high == cfg->phy_type_high &&
           (caps->caps & ~kIgnored) == (cfg->caps & ~kIgnored) && caps->low_power_ctrl_an == cfg->low_power_ctrl_an &&
           caps->eee_cap == cfg->eee_cap && caps->eeer_value == cfg->eeer_value &&
           caps->link_fec_options == cfg->link_fec_opt;
}

// Adds the PHY types of the requested speeds to the bits already set; it never clears any, so the
// caller has to start from 0 for an exact set. Bitmap 0x08 (2.5G) adds bits 7, 8 and 9, which is
// 0x380. The high word isn't touched: all its rows have speed class 0.
void dravo_update_phy_type(uint64_t* phy_type_low, uint64_t* /*phy_type_high*/, uint16_t speed_bitmap) {
    if (phy_type_low == nullptr) return;
    for (int bit = 0; bit < 64; ++bit)
        if ((kPhyTypesLow[bit].speed_class & speed_bitmap) != 0) *phy_type_low |= uint64_t{1} << bit;
}

// Each word has its own bound: bits 0-63 for the low one, 0-4 for the high one.
const char* dravo_phy_type_name(bool high, uint32_t bit) {
    if (high) return bit <= DRAVO_PHY_TYPE_HIGH_MAX_INDEX ? kPhyTypesHigh[bit].name : nullptr;
    return bit < 64 ? kPhyTypesLow[bit].name : nullptr;
}

// ---- link ----

uint32_t dravo_media_type_of_phy_types(uint64_t phy_type_low, uint64_t phy_type_high, uint8_t module_type1) {
    const PhyTypeRow* row = nullptr;
    if (phy_type_low != 0 && phy_type_high != 0) return DRAVO_MEDIA_UNKNOWN;
    if (phy_type_low != 0) {
        if (std::popcount(phy_type_low) != 1) return DRAVO_MEDIA_UNKNOWN;
        // With a single bit set, the count of trailing zeros is the bit's number and thus the row
        // index.
        row = &kPhyTypesLow[std::countr_zero(phy_type_low)];
    } else if (phy_type_high != 0) {
        const int bit = std::countr_zero(phy_type_high);
        // The high word can hold bits that have no row, so the index is checked here; the low
        // table covers all 64 bits and needs no such check.
        if (std::popcount(phy_type_high) != 1 || bit > static_cast<int>(DRAVO_PHY_TYPE_HIGH_MAX_INDEX))
            return DRAVO_MEDIA_UNKNOWN;
        row = &kPhyTypesHigh[bit];
    } else {
        return DRAVO_MEDIA_UNKNOWN;
    }
    if (row->media == kMediaSgmii) return module_type1 == 1 || module_type1 == 2 ? DRAVO_MEDIA_DA : DRAVO_MEDIA_UNKNOWN;
    if (row->media == kMediaTopology) return DRAVO_MEDIA_TOPOLOGY_QUERY;
    return row->media;
}

// Decides from the cached link information, so that must be stored first. Only a type marked as
// depending on the topology costs a firmware command.
uint32_t dravo_get_media_type_from_phy_type(dravo_hw* hw) {
    const dravo_link_status& li = hw->link.link_info;
    const uint32_t media = dravo_media_type_of_phy_types(li.phy_type_low, li.phy_type_high, li.module_type[1]);
    if (media != DRAVO_MEDIA_TOPOLOGY_QUERY) return media;
    dravo_aci_get_link_topo request{};
    request.lport_num = PhyPfNumber(hw);
    request.node_type_ctx = DRAVO_TOPO_NODE_PORT_AUI;
    // Just the node's existence matters, so both outputs are null. Any failure of the query counts
    // as node not found and gives AUI.
    return dravo_aci_get_link_topo_node(hw, &request, nullptr, nullptr) == DRAVO_SUCCESS ? DRAVO_MEDIA_BACKPLANE
                                                                                         : DRAVO_MEDIA_AUI;
}

// Field by field, since the answer's layout differs from the cached struct. module_type isn't part
// of the answer and keeps the value of the last media capability report.
void dravo_store_link_status(dravo_hw* hw, const dravo_aci_get_link_status_data* data, uint8_t lse_ena) {
    dravo_link_status& li = hw->link.link_info;
    // Must come before the first assignment below, or the old copy would already hold new values.
    hw->link.link_info_old = li;
    li.link_speed = data->link_speed;
    li.phy_type_low = data->phy_type_low;
    li.phy_type_high = data->phy_type_high;
    li.link_info = data->link_info;
    li.link_cfg_err = data->link_cfg_err;
    li.an_info = data->an_info;
    li.ext_info = data->ext_info;
    li.max_frame_size = data->max_frame_size;
    // One byte carries two values: 0x2B splits into FEC 3 (low 3 bits) and pacing 5 (high 5 bits).
    li.fec_info = data->fec_pacing & DRAVO_ACI_FEC_MASK;
    li.topo_media_conflict = data->topo_media_conflict;
    li.pacing = static_cast<uint8_t>(data->fec_pacing >> DRAVO_ACI_PACING_SHIFT);
    hw->fc.current_mode = FlowControlOfAnInfo(li.an_info);
    // Takes bit 0 of the answer's flags, so the cache says what the firmware reports and not what
    // was requested.
    li.lse_ena = lse_ena & 1;
}

// Refreshes the cached link state and media type, and copies the state to link if that isn't null.
// On a failed command it returns early, with the cache and the refresh request unchanged.
int32_t dravo_aci_get_link_info(dravo_hw* hw, bool ena_lse, dravo_link_status* link) {
    DRAVO_DEBUGFUNC();
    if (hw == nullptr) return DRAVO_ERR_PARAM;
    if (hw->mac.fpga_device) {
        // An FPGA device gets fixed values in place of a command. 1000BASE_T has a plain media
        // type in the table, so the lookup below doesn't query the topology either.
        hw->link.link_info.phy_type_low = DRAVO_PHY_TYPE_LOW_1000BASE_T;
        hw->link.link_info.phy_type_high = 0;
        hw->phy.media_type = dravo_get_media_type_from_phy_type(hw);
        hw->link.link_info.an_info = 0x80;
    } else {
        dravo_aci_desc desc;
        dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_GET_LINK_STATUS);
        LinkStatusParams params{};
        params.lport_num = PhyPfNumber(hw);
        // Every link query also sets whether link events are on, so a caller passing false turns
        // them off.
        params.cmd_flags = ena_lse ? 3 : 2;
        KopSetAqParams(&desc, params);
        dravo_aci_get_link_status_data data{};
        const int32_t status = dravo_aci_send_cmd(hw, &desc, &data, sizeof(data));
        if (status != DRAVO_SUCCESS) return status;
        // The flags come from the descriptor after the send, while the link data comes from the
        // buffer.
        dravo_store_link_status(hw, &data, static_cast<uint8_t>(KopGetAqParams<LinkStatusParams>(&desc).cmd_flags));
        hw->phy.media_type = dravo_get_media_type_from_phy_type(hw);
        DumpLinkInfo(hw);
    }
    if (link != nullptr) *link = hw->link.link_info;
    // Reached only on success, so after a failed command the next dravo_get_link_status tries
    // again.
    hw->link.get_link_info = false;
    return DRAVO_SUCCESS;
}

// Full refresh: link state with events switched on and, if media is available, the capabilities
// too.
int32_t dravo_update_link_info(dravo_hw* hw) {
    if (hw == nullptr) return DRAVO_ERR_PARAM;
    int32_t status = dravo_aci_get_link_info(hw, true, nullptr);
    if (status != DRAVO_SUCCESS) return status;
    // Without media there is no module to describe, so link state alone counts as success and the
    // module type stays as it was.
    if ((hw->link.link_info.link_info & DRAVO_ACI_MEDIA_AVAILABLE) == 0) return DRAVO_SUCCESS;
    // The report is 560 bytes, so it lives on the heap for the length of the call; there is no
    // return between here and dravo_free except the one for a failed allocation.
    auto* caps = static_cast<dravo_aci_get_phy_caps_data*>(dravo_malloc(sizeof(dravo_aci_get_phy_caps_data)));
    if (caps == nullptr) return DRAVO_ERR_OUT_OF_MEM;
    status = dravo_aci_get_phy_caps(hw, false, DRAVO_ACI_REPORT_TOPO_CAP_MEDIA, caps);
    if (status == DRAVO_SUCCESS) std::memcpy(hw->link.link_info.module_type, caps->module_type, sizeof(caps->module_type));
    dravo_free(caps);
    return status;
}

// Answers from the cache unless a refresh has been requested through hw->link.get_link_info. On
// failure link_up isn't written, so callers must check the status before using it.
int32_t dravo_get_link_status(dravo_hw* hw, bool* link_up) {
    if (hw == nullptr || link_up == nullptr) return DRAVO_ERR_PARAM;
    if (hw->link.get_link_info) {
        const int32_t status = dravo_update_link_info(hw);
        if (status != DRAVO_SUCCESS) {
            dravo_debug("dravo_get_link_status", "get link status error, status = %d\n", status);
            return status;
        }
    }
    *link_up = (hw->link.link_info.link_info & DRAVO_ACI_LINK_UP) != 0;
    return DRAVO_SUCCESS;
}

// A frame size of 0 is refused before anything is sent; other sizes are passed on without a range
// check.
int32_t dravo_aci_set_mac_cfg(dravo_hw* hw, uint16_t max_frame_size, bool auto_drop) {
    if (max_frame_size == 0) return DRAVO_ERR_PARAM;
    MacCfgParams params{};
    params.max_frame_size = max_frame_size;
    params.auto_drop = auto_drop ? 1 : 0;
    return SendPhyParams(hw, DRAVO_ACI_OPC_SET_MAC_CFG, params);
}

int32_t dravo_aci_set_link_restart_an(dravo_hw* hw, bool ena_link) {
    RestartAnParams params{};
    params.lport_num = PhyPfNumber(hw);
    // The restart bit is always set; ena_link adds the second bit, giving 2 or 6.
    params.cmd_flags = static_cast<uint8_t>(2 + (ena_link ? 4 : 0));
    return SendPhyParams(hw, DRAVO_ACI_OPC_RESTART_AN, params);
}

// The port is the caller's choice here, unlike in dravo_aci_set_link_restart_an, which uses the
// device's own function number.
int32_t dravo_aci_set_event_mask(dravo_hw* hw, uint8_t port_num, uint16_t mask) {
    EventMaskParams params{};
    params.lport_num = port_num;
    params.event_mask = mask;
    return SendPhyParams(hw, DRAVO_ACI_OPC_SET_EVENT_MASK, params);
}

int32_t dravo_aci_set_mac_loopback(dravo_hw* hw, bool ena_lpbk) {
    MacLoopbackParams params{};
    params.enable = ena_lpbk ? 1 : 0;
    return SendPhyParams(hw, DRAVO_ACI_OPC_SET_MAC_LB, params);
}

int32_t dravo_aci_send_phy_cmd(dravo_hw* hw, uint8_t port_num, uint8_t cmd_flags, uint8_t arg) {
    PhyCmdParams params{};
    params.lport_num = port_num;
    params.cmd_flags = cmd_flags;
    params.arg = arg;
    return SendPhyParams(hw, DRAVO_ACI_OPC_SEND_PHY_CMD, params);
}

// ---- link topology and the devices behind it ----

int32_t dravo_aci_get_link_topo_node(dravo_hw* hw, dravo_aci_get_link_topo* cmd, uint16_t* node_handle,
                                     uint8_t* node_part_num) {
    if (cmd == nullptr) return DRAVO_ERR_PARAM;
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_GET_LINK_TOPO_NODE);
    KopSetAqParams(&desc, *cmd);
    // Every send failure becomes the same code, so callers can't tell a missing node from a failed
    // command.
    if (dravo_aci_send_cmd(hw, &desc, nullptr, 0) != DRAVO_SUCCESS) return DRAVO_ERR_NOT_SUPPORTED;
    const auto answer = KopGetAqParams<dravo_aci_get_link_topo>(&desc);
    if (node_handle != nullptr) *node_handle = answer.node_handle;
    if (node_part_num != nullptr) *node_part_num = answer.node_part_num;
    return DRAVO_SUCCESS;
}

// Asks for nodes of one type at index 0, 1, 2 and so on up to 9, until one has the wanted part
// number. A null node_handle makes it a plain test for presence.
int32_t dravo_find_link_topo_node(dravo_hw* hw, uint8_t node_type_ctx, uint8_t node_part_number,
                                  uint16_t* node_handle) {
    for (uint8_t index = 0; index <= DRAVO_TOPO_NODE_MAX_INDEX; ++index) {
        // Built anew in each round with zeros in the fields not set here, including the port
        // number and its valid flag.
        dravo_aci_get_link_topo request{};
        request.node_type_ctx = node_type_ctx;
        request.index = index;
        uint16_t handle = 0;
        uint8_t part = 0;
        // The first failure ends the search, as the nodes are taken to be numbered without gaps:
        // if index 3 fails, indexes 4-9 aren't tried.
        if (dravo_aci_get_link_topo_node(hw, &request, &handle, &part) != DRAVO_SUCCESS) break;
        if (part != node_part_number) continue;
        if (node_handle != nullptr) *node_handle = handle;
        return DRAVO_SUCCESS;
    }
    return DRAVO_ERR_NOT_SUPPORTED;
}

// Uses the same block and failure code as the node query, but its 16-bit result comes from the
// place where that query returns the node handle.
int32_t dravo_aci_cmd_06e1(dravo_hw* hw, dravo_aci_get_link_topo* cmd, uint16_t* value) {
    if (cmd == nullptr) return DRAVO_ERR_PARAM;
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_CMD_06E1);
    KopSetAqParams(&desc, *cmd);
    if (dravo_aci_send_cmd(hw, &desc, nullptr, 0) != DRAVO_SUCCESS) return DRAVO_ERR_NOT_SUPPORTED;
    if (value != nullptr) *value = KopGetAqParams<dravo_aci_get_link_topo>(&desc).node_handle;
    return DRAVO_SUCCESS;
}

// The caller's buffer must have room for the count in the low 4 bits of params, at most 15 bytes.
// A count of 0 sends the command but copies nothing.
int32_t dravo_aci_read_i2c(dravo_hw* hw, dravo_aci_topo_addr topo_addr, uint16_t bus_addr, uint16_t reg_addr,
                           uint8_t params, uint8_t* data) {
    if (data == nullptr) return DRAVO_ERR_PARAM;
    auto cmd = TopoAddressed<I2cParams>(topo_addr);
    cmd.bus_addr = bus_addr;
    cmd.params = params;
    cmd.reg_addr = reg_addr;
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_READ_I2C);
    KopSetAqParams(&desc, cmd);
    const int32_t status = dravo_aci_send_cmd(hw, &desc, nullptr, 0);
    // The answer's bytes lie from descriptor byte 16 on; the length field holds at most 15.
    if (status == DRAVO_SUCCESS) std::memcpy(data, desc.params, params & DRAVO_ACI_I2C_DATA_SIZE_MASK);
    return status;
}

// Null data is accepted only with a length of 0.
int32_t dravo_aci_write_i2c(dravo_hw* hw, dravo_aci_topo_addr topo_addr, uint16_t bus_addr, uint16_t reg_addr,
                            uint8_t params, const uint8_t* data) {
    const uint8_t length = params & DRAVO_ACI_I2C_DATA_SIZE_MASK;
    // The length field could say up to 15, but the command has room for 4 data bytes; this check
    // keeps the copy below inside cmd.data.
    if (length > DRAVO_ACI_I2C_WRITE_MAX || (data == nullptr && length != 0)) return DRAVO_ERR_PARAM;
    auto cmd = TopoAddressed<I2cParams>(topo_addr);
    cmd.bus_addr = bus_addr;
    cmd.params = params;
    cmd.reg_addr = reg_addr;
    if (length != 0) std::memcpy(cmd.data, data, length);
    return SendPhyParams(hw, DRAVO_ACI_OPC_WRITE_I2C, cmd);
}

namespace {

// Shared by the MDIO read and write so both encode and refuse addresses alike. It returns false
// for a bus address of 32 or more, which would run into the selector's part of the byte.
bool MdioAddress(MdioParams* cmd, uint8_t mdio_bus_addr, uint8_t selector) {
    if (mdio_bus_addr >= DRAVO_ACI_MDIO_BUS_ADDR_LIMIT) return false;
    // Selector 0 starts at 32, so an encoded byte below 32 doesn't occur for it. Selectors 0 to 6
    // keep the sum within a byte: 31 + 32 x 7 = 255.
    cmd->mdio_bus_addr = static_cast<uint8_t>(mdio_bus_addr + DRAVO_ACI_MDIO_BUS_ADDR_LIMIT * (selector + 1));
    return true;
}

}  // namespace

int32_t dravo_aci_read_mdio(dravo_hw* hw, dravo_aci_topo_addr topo_addr, uint8_t mdio_bus_addr, uint8_t selector,
                            uint16_t reg, uint16_t* value) {
    auto cmd = TopoAddressed<MdioParams>(topo_addr);
    // Checked before the descriptor is built, so bad arguments never lead to a command.
    if (value == nullptr || !MdioAddress(&cmd, mdio_bus_addr, selector)) return DRAVO_ERR_PARAM;
    cmd.reg = reg;
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_READ_MDIO);
    KopSetAqParams(&desc, cmd);
    const int32_t status = dravo_aci_send_cmd(hw, &desc, nullptr, 0);
    // The answer's value field lies where a write would carry its value; the request sent 0 there.
    if (status == DRAVO_SUCCESS) *value = KopGetAqParams<MdioParams>(&desc).value;
    return status;
}

int32_t dravo_aci_write_mdio(dravo_hw* hw, dravo_aci_topo_addr topo_addr, uint8_t mdio_bus_addr, uint8_t selector,
                             uint16_t reg, uint16_t value) {
    auto cmd = TopoAddressed<MdioParams>(topo_addr);
    if (!MdioAddress(&cmd, mdio_bus_addr, selector)) return DRAVO_ERR_PARAM;
    cmd.reg = reg;
    cmd.value = value;
    return SendPhyParams(hw, DRAVO_ACI_OPC_WRITE_MDIO, cmd);
}

int32_t dravo_aci_set_port_id_led(dravo_hw* hw, bool orig_mode) {
    PortIdLedParams params{};
    // Inverted on purpose of the parameter's sense: orig_mode true sends 0 and false sends 1.
    params.blink = orig_mode ? 0 : 1;
    return SendPhyParams(hw, DRAVO_ACI_OPC_SET_PORT_ID_LED, params);
}

int32_t dravo_aci_cmd_06ec(dravo_hw* hw, uint16_t value16, uint8_t value8a, uint8_t value8b) {
    Cmd06ecParams params{};
    params.value16 = value16;
    params.value8a = value8a;
    params.value8b = value8b;
    return SendPhyParams(hw, DRAVO_ACI_OPC_CMD_06EC, params);
}

// Sends two values and turns the answer's fourth parameter byte into a bool, where any nonzero
// value is true. On failure flag keeps its old value.
int32_t dravo_aci_cmd_06ed(dravo_hw* hw, uint16_t value16, uint8_t value8, bool* flag) {
    if (flag == nullptr) return DRAVO_ERR_PARAM;
    Cmd06ecParams params{};
    params.value16 = value16;
    params.value8a = value8;
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_CMD_06ED);
    KopSetAqParams(&desc, params);
    const int32_t status = dravo_aci_send_cmd(hw, &desc, nullptr, 0);
    if (status == DRAVO_SUCCESS) *flag = KopGetAqParams<Cmd06ecParams>(&desc).value8b != 0;
    return status;
}

// One command serves both directions: data is the source for a write and the destination for a
// read, and length is passed on unchecked.
int32_t dravo_aci_sff_eeprom(dravo_hw* hw, uint16_t lport, uint8_t bus_addr, uint16_t mem_addr, uint8_t page,
                             uint8_t bank, uint8_t* data, uint16_t length, bool write) {
    if (data == nullptr || mem_addr >= DRAVO_ACI_SFF_OFFSET_LIMIT) return DRAVO_ERR_PARAM;
    SffEepromParams params{};
    params.lport_num = static_cast<uint8_t>(lport);
    // The port number is 9 bits wide, split over two bytes: 0x105 is sent as 0x05 and 1. Higher
    // bits are dropped.
    params.lport_num_high = static_cast<uint8_t>((lport >> 8) & 1);
    // bus_addr is the 8-bit form with the direction bit lowest, so it is shifted down to 7 bits.
    // Address 0xA0 with bank 1 and write set gives 0x50 + 0x0800 + 0x8000 = 0x8850.
    params.i2c_bus_addr = static_cast<uint16_t>(((bus_addr >> 1) & 0x7F) | (bank & 0x3) << 11 | (write ? 0x8000 : 0));
    params.i2c_mem_addr = mem_addr;
    params.eeprom_page = page;
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_SFF_EEPROM);
    // The flags are the same for both directions; the write bit in i2c_bus_addr tells them apart.
    desc.flags = DRAVO_ACI_FLAG_RD;
    KopSetAqParams(&desc, params);
    return dravo_aci_send_cmd(hw, &desc, data, length);
}

// An array parameter is really a pointer, so the 4 isn't enforced: the caller must supply 4
// readable bytes, and the null check has a purpose.
int32_t dravo_aci_prog_topo_dev_nvm(dravo_hw* hw, const uint8_t topo_params[4]) {
    if (topo_params == nullptr) return DRAVO_ERR_PARAM;
    TopoDevNvmParams params{};
    std::memcpy(params.topo_params, topo_params, sizeof(params.topo_params));
    return SendPhyParams(hw, DRAVO_ACI_OPC_PROG_TOPO_DEV_NVM, params);
}

// Returns the bytes through the descriptor and not a buffer, which limits a call to 1 to 8 bytes.
// Longer ranges need several calls, each with start_address moved on by the bytes already read.
int32_t dravo_aci_read_topo_dev_nvm(dravo_hw* hw, const uint8_t topo_params[4], uint32_t start_address,
                                    uint8_t* data, uint16_t length) {
    if (topo_params == nullptr || data == nullptr || length == 0 || length > DRAVO_ACI_TOPO_DEV_NVM_READ_MAX)
        return DRAVO_ERR_PARAM;
    TopoDevNvmParams params{};
    std::memcpy(params.topo_params, topo_params, sizeof(params.topo_params));
    params.start_address = start_address;
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_READ_TOPO_DEV_NVM);
    // The send below is given a buffer size of 0, so the wanted byte count is put in the
    // descriptor by hand.
    desc.datalen = length;
    KopSetAqParams(&desc, params);
    const int32_t status = dravo_aci_send_cmd(hw, &desc, nullptr, 0);
    // The length check above keeps this copy inside the 8-byte data field.
    if (status == DRAVO_SUCCESS) std::memcpy(data, KopGetAqParams<TopoDevNvmParams>(&desc).data, length);
    return status;
}

// The Ruvik generation's MAC, PHY and EEPROM operations: the PHY is reached only through the firmware
// and the EEPROM is the shadow RAM behind the NVM commands.
#include <algorithm>
#include <bit>
#include <cstring>

#include "dravo_osdep.h"
#include "dravo_phy.h"
#include "dravo_ruvik.h"
#include "dravo_ruvik_aci.h"
#include "dravo_ruvik_nvm.h"
#include "dravo_ruvik_phy.h"
#include "kopaqrecord.h"

namespace {

#pragma pack(push, 1)
// Laid over the 16 parameter bytes of a descriptor by KopSetAqParams, so the size must stay
// exactly 16, as the assertion below enforces.
struct DisableRxenParams {
    uint8_t lport_num;
    uint8_t rsvd[15];
};
// Packing and the asserted offset keep cmd_flags at parameter bytes 2 and 3.
// dravo_check_overtemp_Ruvik leaves it 0 and fills in the port alone.
struct OvertempParams {
    uint8_t lport_num;
    uint8_t rsvd1;
    uint16_t cmd_flags;
    uint8_t rsvd2[12];
};
#pragma pack(pop)
static_assert(sizeof(DisableRxenParams) == 16);
static_assert(sizeof(OvertempParams) == 16 && offsetof(OvertempParams, cmd_flags) == 2);

constexpr uint8_t kPhyResetCmd = 0x02;
constexpr uint8_t kRestartAnLinkEnabled = 0x06;
// Added to the default capabilities on link setup, whatever the defaults say about these bits.
constexpr uint8_t kSetupLinkCaps = DRAVO_ACI_PHY_EN_LINK | DRAVO_ACI_PHY_EN_AUTO_UPDATE;
// Both directions together: the mask that clears the old setting before a new mode is put in, and
// also the value for full flow control.
constexpr uint8_t kPauseBits = DRAVO_ACI_PHY_EN_TX_LINK_PAUSE | DRAVO_ACI_PHY_EN_RX_LINK_PAUSE;
// Keeps bits 0, 1 and 3 of eee_cap and drops the rest.
constexpr uint16_t kEeeCapMask = 0x000B;
constexpr uint8_t kModuleIdentifierByte = 0xA0;  // 8-bit I2C addresses of the module's two pages
constexpr uint8_t kModuleDiagnosticsByte = 0xA2;
// One step of the wait in dravo_check_link_Ruvik. The longest wait is max_link_up_time steps, so a
// value of 90 there means about 9 seconds plus the time of the queries.
constexpr uint32_t kLinkPollMs = 100;
// Two different outcomes of dravo_identify_module_Ruvik: this one when no media is there, the next
// when media is there but its type byte matches none of the tests.
constexpr uint32_t kSfpTypeNotPresent = 0xFFFE;
constexpr uint32_t kSfpTypeUnknown = 0xFFFF;
constexpr uint8_t kOvertempAlarm = 0x01;  // ext_info bit 0

uint8_t OpsPfNumber(const dravo_hw* hw) { return static_cast<uint8_t>(hw->bus.func); }

// Capabilities of one report mode into an allocation the caller frees; null with *status set on failure.
dravo_aci_get_phy_caps_data* ReadCaps(dravo_hw* hw, uint8_t report_mode, int32_t* status) {
    auto* caps = static_cast<dravo_aci_get_phy_caps_data*>(dravo_malloc(sizeof(dravo_aci_get_phy_caps_data)));
    if (caps == nullptr) {
        *status = DRAVO_ERR_OUT_OF_MEM;
        return nullptr;
    }
    std::memset(caps, 0, sizeof(*caps));
    *status = dravo_aci_get_phy_caps(hw, false, report_mode, caps);
    if (*status != DRAVO_SUCCESS) {
        dravo_free(caps);
        return nullptr;
    }
    return caps;
}

// The active configuration as a configuration record, for an operation that changes one part of it.
int32_t ActiveConfig(dravo_hw* hw, dravo_aci_set_phy_cfg_data* cfg) {
    int32_t status = DRAVO_SUCCESS;
    dravo_aci_get_phy_caps_data* caps = ReadCaps(hw, DRAVO_ACI_REPORT_ACTIVE_CFG, &status);
    if (caps == nullptr) return status;
    *cfg = dravo_aci_set_phy_cfg_data{};
    dravo_copy_phy_caps_to_cfg(caps, cfg);
    dravo_free(caps);
    return DRAVO_SUCCESS;
}

// link_speed of the link information as a link speed bit.
uint32_t LinkSpeedOf(uint16_t link_speed) {
    switch (link_speed) {
        case DRAVO_ACI_LINK_SPEED_10MB: return DRAVO_LINK_SPEED_10_FULL;
        case DRAVO_ACI_LINK_SPEED_100MB: return DRAVO_LINK_SPEED_100_FULL;
        case DRAVO_ACI_LINK_SPEED_1000MB: return DRAVO_LINK_SPEED_1GB_FULL;
        case DRAVO_ACI_LINK_SPEED_2500MB: return DRAVO_LINK_SPEED_2_5GB_FULL;
        case DRAVO_ACI_LINK_SPEED_5GB: return DRAVO_LINK_SPEED_5GB_FULL;
        case DRAVO_ACI_LINK_SPEED_10GB: return DRAVO_LINK_SPEED_10GB_FULL;
        // A speed without a case is reported as unknown, even when the link is up.
        default: return DRAVO_LINK_SPEED_UNKNOWN;
    }
}

// The link speeds the low PHY types offer, and the PHY types of each advertised speed.
struct SpeedTypes {
    uint32_t speed;
    uint64_t types;
};
// Read in both directions: dravo_identify_phy_Ruvik turns PHY types into speeds,
// dravo_setup_phy_link_Ruvik turns advertised speeds back into types. The rows do not overlap and
// cover bits 0 to 18. There is no 10 Mb row, so that speed can be reported for a link but not
// offered.
constexpr SpeedTypes kSpeedTypes[] = {
    {DRAVO_LINK_SPEED_100_FULL, 0x3},       {DRAVO_LINK_SPEED_1GB_FULL, 0x7C},
    {DRAVO_LINK_SPEED_2_5GB_FULL, 0x380},   {DRAVO_LINK_SPEED_5GB_FULL, 0xC00},
    {DRAVO_LINK_SPEED_10GB_FULL, 0x7F000},
};

// Physical-layer bits of the low PHY types.
struct LayerOfType {
    uint32_t bit;
    uint32_t layer;
};
// Bits without a row, such as 1 and 4, add no layer. A phy_type_low of 0x1001 has bits 0 and 12
// set and gives 0x4 | 0x1 = 0x5.
constexpr LayerOfType kLayers[] = {
    {0, 0x4}, {2, 0x2}, {3, 0x4000}, {5, 0x200}, {7, 0x20000}, {9, 0x10000},
    {10, 0x40000}, {12, 0x1}, {14, 0x40}, {15, 0x10}, {16, 0x800},
};

// The EEPROM operations call this first because the shadow-RAM range checks need word_size, which
// init_params sets. Once the type is known it costs nothing; a missing init_params counts as
// success.
int32_t EnsureEepromParams(dravo_hw* hw) {
    if (hw->eeprom.type != DRAVO_EEPROM_UNINITIALIZED || hw->eeprom.ops.init_params == nullptr) return DRAVO_SUCCESS;
    return hw->eeprom.ops.init_params(hw);
}

// The pause bits of caps for a flow-control mode; false with *status when the media capabilities
// (mode 4: as they say) cannot be read.
bool PauseBits(dravo_hw* hw, uint32_t fc_mode, uint8_t* bits, int32_t* status) {
    *status = DRAVO_SUCCESS;
    switch (fc_mode) {
        case DRAVO_FC_RX_PAUSE: *bits = DRAVO_ACI_PHY_EN_RX_LINK_PAUSE; return true;
        case DRAVO_FC_TX_PAUSE: *bits = DRAVO_ACI_PHY_EN_TX_LINK_PAUSE; return true;
        case DRAVO_FC_FULL: *bits = kPauseBits; return true;
        // The only mode that asks the firmware, and so the only one that can fail; *bits is then
        // left unset.
        case DRAVO_FC_AUTO: {
            dravo_aci_get_phy_caps_data* caps = ReadCaps(hw, DRAVO_ACI_REPORT_TOPO_CAP_MEDIA, status);
            if (caps == nullptr) return false;
            *bits = caps->caps & kPauseBits;
            dravo_free(caps);
            return true;
        }
        // Any other mode, including none, turns pause off in both directions.
        default: *bits = 0; return true;
    }
}

}  // namespace

// ---- MAC operations ----

uint32_t dravo_get_media_type_Ruvik(dravo_hw* hw) {
    constexpr const char* kName = "dravo_get_media_type_Ruvik";
    if (dravo_update_link_info(hw) != DRAVO_SUCCESS) {
        dravo_debug(kName, "Couldn't get link info.\n");
        return DRAVO_MEDIA_UNKNOWN;
    }
    // A reference into hw, not a copy: the PHY types stored through it below are what
    // dravo_get_media_type_from_phy_type then works from.
    dravo_link_status& li = hw->link.link_info;
    // True only with the media bit set and the link bit clear. With a link, or without media, the
    // media type already held in hw is returned.
    const bool media_no_link = (li.link_info & (DRAVO_ACI_MEDIA_AVAILABLE | DRAVO_ACI_LINK_UP)) == DRAVO_ACI_MEDIA_AVAILABLE;
    if (!media_no_link) return hw->phy.media_type;
    // Media but no link: the link information names no PHY type; the strongest the media offers decides.
    int32_t status = DRAVO_SUCCESS;
    dravo_aci_get_phy_caps_data* caps = ReadCaps(hw, DRAVO_ACI_REPORT_TOPO_CAP_MEDIA, &status);
    if (caps == nullptr) {
        dravo_debug(kName, "Couldn't get media type from PHY capabilities\n");
        return DRAVO_MEDIA_UNKNOWN;
    }
    if (caps->phy_type_high != 0) {
        // Keeps the highest set bit alone, so 0x1004 becomes 0x1000. The high word wins over the
        // low one and the other word is cleared, leaving a single type to decide the media. If
        // both words are 0, the stored types stay as they were.
        li.phy_type_high = std::bit_floor(caps->phy_type_high);
        li.phy_type_low = 0;
    } else if (caps->phy_type_low != 0) {
        li.phy_type_low = std::bit_floor(caps->phy_type_low);
        li.phy_type_high = 0;
    }
    dravo_free(caps);
    hw->phy.media_type = dravo_get_media_type_from_phy_type(hw);
    return hw->phy.media_type;
}

// A failed capability read gives 0, the same as a PHY with no listed layer, so a caller cannot
// tell the two apart.
uint32_t dravo_get_supported_physical_layer_Ruvik(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (hw->mac.fpga_device) return 0;
    int32_t status = DRAVO_SUCCESS;
    dravo_aci_get_phy_caps_data* caps = ReadCaps(hw, DRAVO_ACI_REPORT_TOPO_CAP_MEDIA, &status);
    if (caps == nullptr) return 0;
    uint32_t layers = 0;
    for (const LayerOfType& row : kLayers)
        if ((caps->phy_type_low >> row.bit) & 1) layers |= row.layer;
    dravo_free(caps);
    return layers;
}

int32_t dravo_setup_link_Ruvik(dravo_hw* hw, uint32_t speed, bool autoneg_wait_to_complete) {
    if (hw->mac.fpga_device) return DRAVO_SUCCESS;
    if (hw->phy.ops.setup_link_speed == nullptr) return DRAVO_NOT_IMPLEMENTED;
    return hw->phy.ops.setup_link_speed(hw, speed, autoneg_wait_to_complete);
}

int32_t dravo_check_link_Ruvik(dravo_hw* hw, uint32_t* speed, bool* link_up, bool link_up_wait_to_complete) {
    DRAVO_DEBUGFUNC();
    if (speed == nullptr || link_up == nullptr) return DRAVO_ERR_PARAM;
    const auto refresh = [hw, link_up]() {
        // Raised before every query, so that each poll starts with the flag set whatever the call
        // before it left there.
        hw->link.get_link_info = true;
        const int32_t status = dravo_get_link_status(hw, link_up);
        return status;
    };
    int32_t status = refresh();
    if (status != DRAVO_SUCCESS) return status;
    if (!*link_up && link_up_wait_to_complete) {
        // Ends as soon as the link is up. A failed query also ends it, and *speed is then not
        // written, although *link_up may have been.
        for (uint32_t i = 0; i < hw->mac.max_link_up_time && !*link_up; ++i) {
            dravo_msec_delay(kLinkPollMs);
            status = refresh();
            if (status != DRAVO_SUCCESS) return status;
        }
    }
    *speed = *link_up ? LinkSpeedOf(hw->link.link_info.link_speed) : DRAVO_LINK_SPEED_UNKNOWN;
    return DRAVO_SUCCESS;
}

// The speeds are those dravo_identify_phy_Ruvik stored, so that must have run before this gives a
// useful answer. No command is sent here.
int32_t dravo_get_link_capabilities_Ruvik(dravo_hw* hw, uint32_t* speed, bool* autoneg) {
    DRAVO_DEBUGFUNC();
    if (speed == nullptr || autoneg == nullptr) return DRAVO_ERR_PARAM;
    if (hw->mac.fpga_device) {
        *speed = DRAVO_LINK_SPEED_1GB_FULL;
        *autoneg = false;
    } else {
        *speed = hw->phy.speeds_supported;
        *autoneg = true;
    }
    return DRAVO_SUCCESS;
}

int32_t dravo_set_phy_cfg_pause(dravo_hw* hw, dravo_aci_set_phy_cfg_data* cfg, uint32_t fc_mode) {
    if (cfg == nullptr) return DRAVO_ERR_PARAM;
    uint8_t bits = 0;
    int32_t status = DRAVO_SUCCESS;
    if (!PauseBits(hw, fc_mode, &bits, &status)) return status;
    // Both pause bits are cleared before the new ones go in; otherwise a change from full to
    // receive pause would leave the transmit bit set. All other capability bits are kept, and on
    // failure the record is unchanged.
    cfg->caps = static_cast<uint8_t>((cfg->caps & ~kPauseBits) | bits);
    return DRAVO_SUCCESS;
}

int32_t dravo_setup_fc_Ruvik(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    dravo_aci_set_phy_cfg_data cfg{};
    int32_t status = ActiveConfig(hw, &cfg);
    if (status != DRAVO_SUCCESS) return status;
    const uint8_t before = cfg.caps;
    status = dravo_set_phy_cfg_pause(hw, &cfg, hw->fc.requested_mode);
    // When the pause bits are already as wanted, the configuration is not sent again.
    if (status != DRAVO_SUCCESS || cfg.caps == before) return status;
    return dravo_aci_set_phy_cfg(hw, &cfg);
}

void dravo_fc_autoneg_Ruvik(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    constexpr const char* kName = "dravo_fc_autoneg_Ruvik";
    // No output record is passed; the fresh values are read from hw->link.link_info through the
    // reference below.
    const int32_t status = dravo_aci_get_link_info(hw, false, nullptr);
    const dravo_link_status& li = hw->link.link_info;
    if (status != DRAVO_SUCCESS) {
        dravo_debug(kName, "Failed to get link info\n");
    } else if ((li.link_info & DRAVO_ACI_LINK_UP) == 0) {
        dravo_debug(kName, "The link is down\n");
    } else if ((li.an_info & DRAVO_ACI_AN_COMPLETED) == 0) {
        dravo_debug(kName, "Auto-Negotiation did not complete\n");
    } else {
        // Here current_mode is left as it is. The three failure branches fall through to the end
        // instead, where the requested mode becomes the current one.
        hw->fc.autoneg_done = true;
        return;
    }
    hw->fc.autoneg_done = false;
    hw->fc.current_mode = hw->fc.requested_mode;
}

int32_t dravo_aci_disable_rxen(dravo_hw* hw) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_DISABLE_RXEN);
    DisableRxenParams params{};
    params.lport_num = OpsPfNumber(hw);
    KopSetAqParams(&desc, params);
    return dravo_aci_send_cmd(hw, &desc, nullptr, 0);
}

void dravo_disable_rx_Ruvik(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    const uint32_t rxctrl = dravo_rd32(hw, DRAVO_RUVIK_RXCTRL);
    // Returning before the loopback part also protects restore_vm_loopback: a second call would
    // find loopback already off and overwrite a remembered true with false.
    if ((rxctrl & 1) == 0) return;
    const uint32_t loopback = dravo_rd32(hw, DRAVO_RUVIK_LOOPBACK);
    if ((loopback & 1) != 0) {
        // Loopback is turned off before the receiver, and the flag records that it was on so that
        // it can be turned on again later.
        dravo_wr32(hw, DRAVO_RUVIK_LOOPBACK, loopback & ~1u);
        hw->mac.restore_vm_loopback = true;
    } else {
        hw->mac.restore_vm_loopback = false;
    }
    // The firmware is asked first; clearing the enable bit in the register is the fallback when
    // the command fails.
    if (dravo_aci_disable_rxen(hw) != DRAVO_SUCCESS) dravo_wr32(hw, DRAVO_RUVIK_RXCTRL, rxctrl & ~1u);
}

int32_t dravo_setup_eee_Ruvik(dravo_hw* hw, bool enable_eee) {
    DRAVO_DEBUGFUNC();
    dravo_aci_set_phy_cfg_data cfg{};
    const int32_t status = ActiveConfig(hw, &cfg);
    if (status != DRAVO_SUCCESS) return status;
    // The mask is applied for enabling and disabling alike. It can only remove bits, and the
    // on/off choice itself lies in the one eeer_value bit below.
    cfg.eee_cap &= kEeeCapMask;
    if (enable_eee) {
        cfg.eeer_value |= DRAVO_ACI_PHY_EEER_EN;
    } else {
        cfg.eeer_value = static_cast<uint16_t>(cfg.eeer_value & ~DRAVO_ACI_PHY_EEER_EN);
    }
    return dravo_aci_set_phy_cfg(hw, &cfg);
}

// ---- PHY operations ----

int32_t dravo_init_phy_ops_Ruvik(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    dravo_phy_ops& phy = hw->phy.ops;
    phy.identify_sfp = dravo_identify_module_Ruvik;
    phy.reset = dravo_reset_phy_Ruvik;
    phy.setup_link = dravo_setup_phy_link_Ruvik;
    phy.get_firmware_version = dravo_get_phy_firmware_version_Ruvik;
    phy.read_i2c_sff8472 = dravo_read_i2c_sff8472_Ruvik;
    phy.read_i2c_eeprom = dravo_read_i2c_eeprom_Ruvik;
    phy.write_i2c_eeprom = dravo_write_i2c_eeprom_Ruvik;
    phy.check_overtemp = dravo_check_overtemp_Ruvik;
    const bool copper =
        hw->mac.ops.get_media_type != nullptr && hw->mac.ops.get_media_type(hw) == DRAVO_MEDIA_COPPER;
    // Offered for copper media only. Finding the media type can itself send firmware commands, so
    // the MAC operations and the command path must be ready before this runs.
    phy.set_phy_power = copper ? dravo_set_phy_power_Ruvik : nullptr;
    phy.enter_lplu = dravo_enter_lplu_Ruvik;
    // The direct register, I2C byte and interrupt entries are cleared because the firmware does
    // that work; code that uses one must test it for null.
    phy.read_reg = nullptr;
    phy.write_reg = nullptr;
    phy.read_reg_mdi = nullptr;
    phy.write_reg_mdi = nullptr;
    phy.read_i2c_byte = nullptr;
    phy.write_i2c_byte = nullptr;
    phy.i2c_bus_clear = nullptr;
    phy.handle_lasi = nullptr;
    phy.read_i2c_byte_unlocked = nullptr;
    phy.write_i2c_byte_unlocked = nullptr;
    // This function does not set identify, so it has to be in place beforehand. Its status is
    // returned after all the entries above are already filled in.
    return phy.identify != nullptr ? phy.identify(hw) : DRAVO_NOT_IMPLEMENTED;
}

int32_t dravo_identify_phy_Ruvik(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (hw->mac.fpga_device) return DRAVO_SUCCESS;
    // Set before the first command, so the type stands even when the capability reads below fail.
    hw->phy.type = dravo_phy_fw;
    dravo_aci_get_phy_caps_data caps{};
    int32_t status = dravo_aci_get_phy_caps(hw, false, DRAVO_ACI_REPORT_TOPO_CAP_MEDIA, &caps);
    if (status != DRAVO_SUCCESS) return status;
    // With bit 0 clear, the capabilities are read again without regard to the media and replace
    // the first answer, so the speeds are then not limited by the module plugged in.
    if ((caps.module_compliance_enforcement & 1) == 0) {
        status = dravo_aci_get_phy_caps(hw, false, DRAVO_ACI_REPORT_TOPO_CAP_NO_MEDIA, &caps);
        if (status != DRAVO_SUCCESS) return status;
    }
    uint32_t speeds = 0;
    for (const SpeedTypes& row : kSpeedTypes)
        if ((caps.phy_type_low & row.types) != 0) speeds |= row.speed;
    hw->phy.speeds_supported = speeds;
    // Only an empty choice is filled in; speeds selected earlier survive another identification.
    if (hw->phy.autoneg_advertised == 0) hw->phy.autoneg_advertised = speeds;
    std::memcpy(&hw->phy.id, caps.phy_id_oui, sizeof(caps.phy_id_oui));
    return DRAVO_SUCCESS;
}

int32_t dravo_identify_module_Ruvik(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (hw->mac.fpga_device) return DRAVO_SUCCESS;
    const int32_t status = dravo_update_link_info(hw);
    if (status != DRAVO_SUCCESS) return status;
    if ((hw->link.link_info.link_info & DRAVO_ACI_MEDIA_AVAILABLE) == 0) {
        // The type is recorded before the error is returned, so later readers of sfp_type see that
        // no module is there rather than an old value.
        hw->phy.sfp_type = kSfpTypeNotPresent;
        return DRAVO_ERR_SFP_NOT_PRESENT;
    }
    const uint8_t module = hw->link.link_info.module_type[1];
    hw->phy.sfp_type = kSfpTypeUnknown;
    // The first match wins, so the order matters: 0x11 gives type 0 through bit 0, and 0x90 gives
    // type 1 through bit 4, not 15. With no match the unknown value set above stays.
    if ((module & 0x03) != 0) {
        hw->phy.sfp_type = 0;
    } else if ((module & 0x10) != 0) {
        hw->phy.sfp_type = 1;
    } else if ((module & 0x60) != 0) {
        hw->phy.sfp_type = 2;
    } else if ((module & 0x80) != 0) {
        hw->phy.sfp_type = 15;
    }
    return DRAVO_SUCCESS;
}

int32_t dravo_reset_phy_Ruvik(dravo_hw* hw) {
    if (hw->mac.fpga_device) return DRAVO_SUCCESS;
    return dravo_aci_send_phy_cmd(hw, OpsPfNumber(hw), kPhyResetCmd, 0);
}

// Unlike the methods that change one setting, this builds on the default configuration, so changes
// they made to the active one are not carried over.
int32_t dravo_setup_phy_link_Ruvik(dravo_hw* hw) {
    constexpr const char* kName = "dravo_setup_phy_link_Ruvik";
    if (hw->mac.fpga_device) return DRAVO_SUCCESS;
    dravo_aci_get_phy_caps_data caps{};
    int32_t status = dravo_aci_get_phy_caps(hw, false, DRAVO_ACI_REPORT_DFLT_CFG, &caps);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(kName, "Cannot get PHY capabilities - error: %d\n", status);
        return status;
    }
    dravo_aci_set_phy_cfg_data cfg{};
    dravo_copy_phy_caps_to_cfg(&caps, &cfg);
    cfg.caps = caps.caps | kSetupLinkCaps;
    // The speed table knows only low PHY types, so nothing from the high word is offered.
    cfg.phy_type_high = 0;
    uint64_t advertised = 0;
    for (const SpeedTypes& row : kSpeedTypes)
        if ((hw->phy.autoneg_advertised & row.speed) != 0) advertised |= row.types;
    // Offers only types that are both in the defaults and wanted. With defaults 0x11084 and 1 Gb
    // and 10 Gb advertised (mask 0x7F07C), 0x11004 remains: the 2.5 Gb type at bit 7 drops out.
    cfg.phy_type_low = caps.phy_type_low & advertised;
    status = dravo_aci_get_link_info(hw, false, nullptr);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(kName, "Could not get link info - error: %d\n", status);
        return status;
    }
    // Without media this succeeds and sends nothing, so the link has to be set up again once a
    // module is present.
    if ((hw->link.link_info.link_info & DRAVO_ACI_MEDIA_AVAILABLE) == 0) return DRAVO_SUCCESS;
    status = dravo_aci_set_phy_cfg(hw, &cfg);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(kName, "Cannot set PHY configuration - error: %d\n", status);
        return status;
    }
    // Comes after the new configuration so that the negotiation uses it. If only this step fails,
    // the error is returned although the configuration has already been accepted.
    status = dravo_aci_set_link_restart_an(hw, true);
    if (status != DRAVO_SUCCESS) dravo_debug(kName, "Could not restart the link - error: %d\n", status);
    return status;
}

int32_t dravo_get_phy_firmware_version_Ruvik(dravo_hw* hw, uint16_t* firmware_version) {
    DRAVO_DEBUGFUNC();
    if (firmware_version == nullptr) return DRAVO_ERR_PARAM;
    if (hw->mac.fpga_device) return DRAVO_SUCCESS;
    dravo_aci_get_phy_caps_data caps{};
    const int32_t status = dravo_aci_get_phy_caps(hw, false, DRAVO_ACI_REPORT_ACTIVE_CFG, &caps);
    if (status != DRAVO_SUCCESS) return status;
    *firmware_version = static_cast<uint16_t>(caps.phy_fw_ver[0] | caps.phy_fw_ver[1] << 8);
    return DRAVO_SUCCESS;
}

int32_t dravo_read_i2c_sff8472_Ruvik(dravo_hw* hw, uint8_t byte_offset, uint8_t* sff8472_data) {
    DRAVO_DEBUGFUNC();
    if (sff8472_data == nullptr) return DRAVO_ERR_PARAM;
    // Reads one byte from the diagnostics page; dravo_read_i2c_eeprom_Ruvik differs in using the
    // identifier page. The final false selects a read.
    return dravo_aci_sff_eeprom(hw, 0, kModuleDiagnosticsByte, byte_offset, 0, 0, sff8472_data, 1, false);
}

int32_t dravo_read_i2c_eeprom_Ruvik(dravo_hw* hw, uint8_t byte_offset, uint8_t* eeprom_data) {
    DRAVO_DEBUGFUNC();
    if (eeprom_data == nullptr) return DRAVO_ERR_PARAM;
    return dravo_aci_sff_eeprom(hw, 0, kModuleIdentifierByte, byte_offset, 0, 0, eeprom_data, 1, false);
}

int32_t dravo_write_i2c_eeprom_Ruvik(dravo_hw* hw, uint8_t byte_offset, uint8_t eeprom_data) {
    DRAVO_DEBUGFUNC();
    // The final true makes this a write. The byte is sent from the parameter itself, which lives
    // until the command returns.
    return dravo_aci_sff_eeprom(hw, 0, kModuleIdentifierByte, byte_offset, 0, 0, &eeprom_data, 1, true);
}

// Sends the link status command itself and looks at its own copy of the answer, so the link
// information stored in hw is not changed. A failed command returns its own status, which says
// nothing about the temperature.
int32_t dravo_check_overtemp_Ruvik(dravo_hw* hw) {
    if (hw == nullptr) return DRAVO_ERR_PARAM;
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_GET_LINK_STATUS);
    OvertempParams params{};
    params.lport_num = OpsPfNumber(hw);
    KopSetAqParams(&desc, params);
    dravo_aci_get_link_status_data data{};
    const int32_t status = dravo_aci_send_cmd(hw, &desc, &data, sizeof(data));
    if (status != DRAVO_SUCCESS) return status;
    if ((data.ext_info & kOvertempAlarm) == 0) return DRAVO_SUCCESS;
    dravo_debug("dravo_check_overtemp_Ruvik", "PHY Temperature Alarm detected\n");
    return DRAVO_ERR_OVERTEMP;
}

int32_t dravo_set_phy_power_Ruvik(dravo_hw* hw, bool on) {
    dravo_aci_set_phy_cfg_data cfg{};
    const int32_t status = ActiveConfig(hw, &cfg);
    if (status != DRAVO_SUCCESS) return status;
    if (on) {
        // Power on means clearing the low-power bit; the other capability bits go back as the
        // firmware reported them.
        cfg.caps = static_cast<uint8_t>(cfg.caps & ~DRAVO_ACI_PHY_LOW_POWER);
    } else {
        cfg.caps |= DRAVO_ACI_PHY_LOW_POWER;
    }
    return dravo_aci_set_phy_cfg(hw, &cfg);
}

int32_t dravo_enter_lplu_Ruvik(dravo_hw* hw) {
    dravo_aci_set_phy_cfg_data cfg{};
    const int32_t status = ActiveConfig(hw, &cfg);
    if (status != DRAVO_SUCCESS) return status;
    // Only sets the bit; it takes another configuration, such as the one from
    // dravo_setup_phy_link_Ruvik, to replace it.
    cfg.low_power_ctrl_an |= DRAVO_ACI_PHY_LPLU;
    return dravo_aci_set_phy_cfg(hw, &cfg);
}

// ---- EEPROM operations ----

int32_t dravo_init_eeprom_params_Ruvik(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // The type doubles as the mark that this has been done, so the register is read once and
    // word_size then stays fixed.
    if (hw->eeprom.type != DRAVO_EEPROM_UNINITIALIZED) return DRAVO_SUCCESS;
    const uint32_t exponent = (dravo_rd32(hw, DRAVO_RUVIK_GLNVM_GENS) >> DRAVO_RUVIK_SR_SIZE_SHIFT) & DRAVO_RUVIK_SR_SIZE_MASK;
    hw->eeprom.type = DRAVO_EEPROM_FLASH;
    // The register field is an exponent: each step doubles the base size, so a value of 3 gives
    // eight times the base.
    hw->eeprom.word_size = static_cast<uint16_t>(DRAVO_RUVIK_SR_WORDS_BASE << exponent);
    dravo_debug("dravo_init_eeprom_params_Ruvik", "Eeprom params: type = %d, size = %d\n", hw->eeprom.type,
                hw->eeprom.word_size);
    return DRAVO_SUCCESS;
}

int32_t dravo_read_ee_aci_Ruvik(dravo_hw* hw, uint16_t offset, uint16_t* data) {
    DRAVO_DEBUGFUNC();
    const int32_t status = EnsureEepromParams(hw);
    if (status != DRAVO_SUCCESS) return status;
    return dravo_read_sr_word_aci(hw, offset, data);
}

int32_t dravo_read_ee_aci_buffer_Ruvik(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    DRAVO_DEBUGFUNC();
    const int32_t status = EnsureEepromParams(hw);
    if (status != DRAVO_SUCCESS) return status;
    // A read may span sectors, since dravo_read_flat_nvm splits it. The number of words read is
    // put into the local parameter and lost to the caller, so after a failure the buffer may be
    // partly filled.
    return dravo_read_sr_buf_aci(hw, offset, &words, data);
}

int32_t dravo_write_ee_aci_Ruvik(dravo_hw* hw, uint16_t offset, uint16_t data) {
    DRAVO_DEBUGFUNC();
    const int32_t status = EnsureEepromParams(hw);
    if (status != DRAVO_SUCCESS) return status;
    return dravo_write_sr_word_aci(hw, offset, &data);
}

int32_t dravo_write_ee_aci_buffer_Ruvik(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    DRAVO_DEBUGFUNC();
    const int32_t status = EnsureEepromParams(hw);
    if (status != DRAVO_SUCCESS) return status;
    // Unlike the buffer read, this is not split: a range that crosses a sector or exceeds 2048
    // words is refused.
    return dravo_write_sr_buf_aci(hw, offset, words, data);
}

// The result shares the return value with the status: on success it is the checksum, 0 to 65,535,
// and otherwise an error code. Nothing is written to the NVM.
int32_t dravo_calc_eeprom_checksum_Ruvik(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    int32_t status = EnsureEepromParams(hw);
    if (status != DRAVO_SUCCESS) return status;
    // Holds one sector at a time, so the whole shadow RAM never has to fit in memory at once.
    auto* sector = static_cast<uint16_t*>(dravo_malloc(DRAVO_SR_SECTOR_SIZE_IN_BYTES));
    if (sector == nullptr) return DRAVO_ERR_OUT_OF_MEM;
    uint16_t skip1 = 0, skip2 = 0;
    status = dravo_read_sr_word_aci(hw, DRAVO_RUVIK_SR_SKIP_PTR_1, &skip1);
    if (status == DRAVO_SUCCESS) status = dravo_read_sr_word_aci(hw, DRAVO_RUVIK_SR_SKIP_PTR_2, &skip2);
    // A range of words from start up to, but not including, start plus the skip length. The end is
    // computed in 32 bits so that a start near 0xFFFF does not wrap round.
    const auto skipped = [](uint32_t word, uint16_t start) { return word >= start && word < uint32_t{start} + DRAVO_RUVIK_SR_SKIP_WORDS; };
    uint16_t sum = 0;
    const uint32_t words = hw->eeprom.word_size;
    // If a skip pointer could not be read, the status keeps the loop from running and control
    // still reaches the free below.
    for (uint32_t i = 0; status == DRAVO_SUCCESS && i < words; ++i) {
        const uint32_t in_sector = i % DRAVO_SR_SECTOR_SIZE_IN_WORDS;
        // The refill has to come before the skip test. If the first word of a sector were skipped
        // first, the rest of that sector would be summed from the previous one's data.
        if (in_sector == 0) {
            uint16_t count = static_cast<uint16_t>(std::min<uint32_t>(DRAVO_SR_SECTOR_SIZE_IN_WORDS, words - i));
            status = dravo_read_sr_buf_aci(hw, static_cast<uint16_t>(i), &count, sector);
            if (status != DRAVO_SUCCESS) break;
        }
        if (i == DRAVO_RUVIK_SR_CHECKSUM_WORD || skipped(i, skip1) || skipped(i, skip2)) continue;
        // Kept to 16 bits, so 0xF000 + 0x2000 goes on as 0x1000. The final subtraction wraps in
        // the same way.
        sum = static_cast<uint16_t>(sum + sector[in_sector]);
    }
    dravo_free(sector);
    if (status != DRAVO_SUCCESS) return status;
    return static_cast<uint16_t>(DRAVO_RUVIK_CHECKSUM_BASE - sum);
}

int32_t dravo_update_eeprom_checksum_Ruvik(dravo_hw* hw) {
    int32_t status = EnsureEepromParams(hw);
    if (status != DRAVO_SUCCESS) return status;
    // The firmware recalculates the checksum first and the activation follows; a failed
    // recalculation activates nothing.
    status = dravo_nvm_recalculate_checksum(hw);
    if (status != DRAVO_SUCCESS) return status;
    constexpr uint16_t kActivateShadowRam = 0x0100;  // byte 18 = 1, byte 19 = 0
    return dravo_nvm_write_activate(hw, kActivateShadowRam, nullptr);
}

int32_t dravo_validate_eeprom_checksum_Ruvik(dravo_hw* hw, uint16_t* checksum_val) {
    int32_t status = EnsureEepromParams(hw);
    if (status != DRAVO_SUCCESS) return status;
    status = dravo_nvm_validate_checksum(hw);
    // The stored checksum is fetched only after it has been verified, so *checksum_val stays
    // unchanged on a mismatch. Null asks for the verdict alone.
    if (status != DRAVO_SUCCESS || checksum_val == nullptr) return status;
    return dravo_read_sr_word_aci(hw, DRAVO_RUVIK_SR_CHECKSUM_WORD, checksum_val);
}

/*
 * Classifies the module plugged into a fibre port and decides whether it may be used. The media
 * type picks the SFP or the QSFP path; each reads identification bytes over I2C, turns the
 * compliance and cable bits into phy.sfp_type and, except on the nl PHY, derives phy.type from the
 * cable kind or the vendor OUI. Those fields and phy.sfp_setup_needed carry the result to the link
 * code. Direct-attach cables succeed without a support check, while optics can still be refused.
 * The physical-layer query reruns the identification before it reads the same fields.
 */
#include "dravo_common_sfp.h"

#include "dravo_api.h"
#include "dravo_osdep.h"
#include "kopdeviceids.h"

namespace {

// The maker's own OUI, compared as the other vendors' OUIs are.
constexpr uint32_t kMakerOui = KOP_DRAVO_MAKER_OUI;

// One byte of the module's identification EEPROM; false when the module did not answer.
bool ModuleByte(dravo_hw* hw, uint8_t offset, uint8_t* value) {
    return dravo_read_i2c_eeprom(hw, offset, value) == DRAVO_SUCCESS;
}

// The 24-bit vendor OUI starting at the byte given, as byte0 << 24 | byte1 << 16 | byte2 << 8.
bool ModuleOui(dravo_hw* hw, uint8_t first, uint32_t* oui) {
    // Bytes 00, 40, 76 (hex) give 0x00407600, the form of the vendor constants; the low byte stays
    // zero, so a plain 24-bit OUI would not match them.
    uint8_t bytes[3] = {};
    for (uint8_t i = 0; i < 3; ++i) {
        // The output is written only after all three reads succeed, so a failure leaves the
        // caller's value untouched.
        if (!ModuleByte(hw, static_cast<uint8_t>(first + i), &bytes[i])) return false;
    }
    *oui = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8;
    return true;
}

// A module type of a pair: the first on LAN port 0, the second on the other port.
uint32_t ForPort(const dravo_hw* hw, uint32_t port0_type) { return hw->bus.lan_id == 0 ? port0_type : port0_type + 1; }

// The LAN id must be current before ForPort picks a type of a pair; the slot is optional, and
// without it bus.lan_id is used as it stands.
void RefreshLanId(dravo_hw* hw) {
    if (hw->mac.ops.set_lan_id != nullptr) hw->mac.ops.set_lan_id(hw);
}

// Stores the module type; a change asks the link code to set the module up again.
void StoreModuleType(dravo_hw* hw, uint32_t sfp_type) {
    // The old type has to be compared before it is overwritten. The flag is only ever raised here,
    // so identifying the same module again leaves a pending request alone.
    if (hw->phy.sfp_type != sfp_type) hw->phy.sfp_setup_needed = true;
    hw->phy.sfp_type = sfp_type;
}

// Optics that also speak the matching 1G standard (SX with SR, LX with LR); the SFP and QSFP
// compliance bytes use the same bits.
bool DualRate(uint8_t comp_1g, uint8_t comp_10g) {
    // Both rates must name the same optic: 1G 0x01 (SX) with 10G 0x10 (SR) is dual rate, but 0x01
    // with 0x20 (LR) is not.
    return ((comp_1g & DRAVO_SFF_1GBASESX_CAPABLE) && (comp_10g & DRAVO_SFF_10GBASESR_CAPABLE)) ||
           ((comp_1g & DRAVO_SFF_1GBASELX_CAPABLE) && (comp_10g & DRAVO_SFF_10GBASELR_CAPABLE));
}

bool AnyModuleAllowed(dravo_hw* hw) {
    // The status is ignored: if the read fails without storing a word, the zero here keeps the bit
    // clear and the support check in force.
    uint16_t caps = 0;
    static_cast<void>(dravo_get_device_caps(hw, &caps));
    return (caps & DRAVO_DEVICE_CAPS_ALLOW_ANY_SFP) != 0;
}

// The user's permission to run a module the support check refuses.
bool UnsupportedAllowed(dravo_hw* hw, const char* function) {
    if (!hw->allow_unsupported_sfp) return false;
    dravo_debug(function, "WARNING: untested modules are not supported; the module is used as allowed\n");
    return true;
}

// The module type of an SFP from its compliance and cable bytes.
int32_t SfpModuleType(dravo_hw* hw, uint8_t comp_1g, uint8_t comp_10g, uint8_t cable, uint32_t* sfp_type) {
    // The order of the tests sets the priority: a cable bit wins over the optical compliance bits,
    // and 10G bits win over 1G ones, so an SR module that also offers SX is typed as SR/LR. For a
    // passive cable on LAN port 1 the result is 3 + 1 = 4.
    const bool passive = (cable & DRAVO_SFF_DA_PASSIVE_CABLE) != 0;
    // This MAC type uses the unpaired types 0 to 2, so the port plays no part, and it has no type
    // of its own for active cables.
    if (hw->mac.type == dravo_mac_olvan) {
        if (passive) {
            *sfp_type = dravo_sfp_da_passive;
        } else if (comp_10g & DRAVO_SFF_10GBASESR_CAPABLE) {
            *sfp_type = dravo_sfp_sr;
        } else if (comp_10g & DRAVO_SFF_10GBASELR_CAPABLE) {
            *sfp_type = dravo_sfp_lr;
        } else {
            *sfp_type = dravo_sfp_unknown;
        }
        return DRAVO_SUCCESS;
    }
    if (passive) {
        *sfp_type = ForPort(hw, dravo_sfp_da_passive_0);
    } else if (cable & DRAVO_SFF_DA_ACTIVE_CABLE) {
        // An active cable needs one more byte: only a limiting one gets an active type, any other
        // is present but unknown. This is the only read here, and so the only way this function
        // can fail.
        uint8_t compliance = 0;
        if (!ModuleByte(hw, DRAVO_SFF_CABLE_COMPLIANCE, &compliance)) return DRAVO_ERR_I2C;
        *sfp_type = (compliance & DRAVO_SFF_DA_ACTIVE_LIMITING) ? ForPort(hw, dravo_sfp_da_active_0)
                                                                    : dravo_sfp_unknown;
    } else if (comp_10g & (DRAVO_SFF_10GBASESR_CAPABLE | DRAVO_SFF_10GBASELR_CAPABLE)) {
        *sfp_type = ForPort(hw, dravo_sfp_sr_lr_0);
    } else if (comp_10g & DRAVO_SFF_10GBASEER_CAPABLE) {
        *sfp_type = ForPort(hw, dravo_sfp_er_0);
    } else if (comp_1g & DRAVO_SFF_1GBASET_CAPABLE) {
        *sfp_type = ForPort(hw, dravo_sfp_1g_t_0);
    } else if (comp_1g & DRAVO_SFF_1GBASESX_CAPABLE) {
        *sfp_type = ForPort(hw, dravo_sfp_1g_sx_0);
    } else if (comp_1g & DRAVO_SFF_1GBASELX_CAPABLE) {
        *sfp_type = ForPort(hw, dravo_sfp_1g_lx_0);
    } else {
        *sfp_type = dravo_sfp_unknown;
    }
    return DRAVO_SUCCESS;
}

// The PHY type an SFP's vendor gives; an OUI A module that is not a passive cable keeps the type.
uint32_t SfpPhyType(uint32_t oui, uint8_t cable, uint32_t current) {
    // The vendor decides first and the cable kind second, so a passive cable from vendor B is
    // still typed as vendor B. Only vendor A and unlisted vendors yield the passive PHY types.
    const bool passive = (cable & DRAVO_SFF_DA_PASSIVE_CABLE) != 0;
    const bool active = (cable & DRAVO_SFF_DA_ACTIVE_CABLE) != 0;
    switch (oui) {
        case DRAVO_SFF_VENDOR_OUI_B:
            return dravo_phy_sfp_vendor_b;
        case kMakerOui:
            return dravo_phy_sfp_corvant;
        case DRAVO_SFF_VENDOR_OUI_C:
            return active ? dravo_phy_sfp_vendor_c_active : dravo_phy_sfp_vendor_c;
        case DRAVO_SFF_VENDOR_OUI_A:
            return passive ? dravo_phy_sfp_passive_vendor_a : current;
        default:
            if (passive) return dravo_phy_sfp_passive_unknown;
            return active ? dravo_phy_sfp_active_unknown : dravo_phy_sfp_unknown;
    }
}

// Any failed read ends here, even late in the identification, so that a half-read module is not
// left looking present. The nl PHY keeps its id and type, because they do not come from the
// module.
int32_t SfpNotPresent(dravo_hw* hw) {
    hw->phy.sfp_type = dravo_sfp_not_present;
    if (hw->phy.type != dravo_phy_nl) {
        hw->phy.id = 0;
        hw->phy.type = dravo_phy_unknown;
    }
    return DRAVO_ERR_SFP_NOT_PRESENT;
}

// Unlike the SFP case, the id and type are cleared whatever the PHY was.
int32_t QsfpNotPresent(dravo_hw* hw) {
    hw->phy.id = 0;
    hw->phy.sfp_type = dravo_sfp_not_present;
    hw->phy.type = dravo_phy_unknown;
    return DRAVO_ERR_SFP_NOT_PRESENT;
}

// Only the PHY type changes. A refusal after StoreModuleType keeps the type just found, while a
// wrong identifier is refused earlier and leaves the previous phy.sfp_type in place.
int32_t Unsupported(dravo_hw* hw) {
    hw->phy.type = dravo_phy_sfp_unsupported;
    return DRAVO_ERR_SFP_NOT_SUPPORTED;
}

// An active QSFP cable that predates the active-cable bit: no separable connector, a length, and
// an 850 nm VCSEL transmitter.
bool QsfpOlderActiveCable(dravo_hw* hw, bool* active) {
    // The return value says whether the module answered, and the verdict goes to active, so the
    // caller can tell a missing module from one that is simply not a cable.
    uint8_t connector = 0;
    uint8_t length = 0;
    uint8_t technology = 0;
    if (!ModuleByte(hw, DRAVO_SFF_QSFP_CONNECTOR, &connector) ||
        !ModuleByte(hw, DRAVO_SFF_QSFP_CABLE_LENGTH, &length) ||
        !ModuleByte(hw, DRAVO_SFF_QSFP_DEVICE_TECH, &technology)) {
        return false;
    }
    *active = connector == DRAVO_SFF_QSFP_CONNECTOR_NOT_SEPARABLE && length != 0 &&
              (technology & DRAVO_SFF_QSFP_TRANSMITTER_TECH_MASK) == 0;
    return true;
}

}  // namespace

int32_t dravo_identify_module_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    switch (dravo_get_media_type(hw)) {
        case DRAVO_MEDIA_FIBER:
            return dravo_identify_sfp_module_generic(hw);
        case DRAVO_MEDIA_FIBER_QSFP:
            return dravo_identify_qsfp_module_generic(hw);
        default:
            hw->phy.sfp_type = dravo_sfp_not_present;
            return DRAVO_ERR_SFP_NOT_PRESENT;
    }
}

int32_t dravo_identify_sfp_module_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // The check is repeated here because this function can also be called directly, without the
    // dispatch by media type.
    if (dravo_get_media_type(hw) != DRAVO_MEDIA_FIBER) {
        hw->phy.sfp_type = dravo_sfp_not_present;
        return DRAVO_ERR_SFP_NOT_PRESENT;
    }
    RefreshLanId(hw);

    uint8_t identifier = 0;
    if (!ModuleByte(hw, DRAVO_SFF_IDENTIFIER, &identifier)) return SfpNotPresent(hw);
    // The offsets read below have their meaning only for an SFP identifier, so a module of another
    // kind is refused before they are used.
    if (identifier != DRAVO_SFF_IDENTIFIER_SFP) return Unsupported(hw);

    uint8_t comp_1g = 0;
    uint8_t comp_10g = 0;
    uint8_t cable = 0;
    if (!ModuleByte(hw, DRAVO_SFF_1GBE_COMP_CODES, &comp_1g) ||
        !ModuleByte(hw, DRAVO_SFF_10GBE_COMP_CODES, &comp_10g) ||
        !ModuleByte(hw, DRAVO_SFF_CABLE_TECHNOLOGY, &cable)) {
        return SfpNotPresent(hw);
    }
    uint32_t sfp_type = dravo_sfp_unknown;
    if (SfpModuleType(hw, comp_1g, comp_10g, cable, &sfp_type) != DRAVO_SUCCESS) return SfpNotPresent(hw);
    // Stored before the vendor and support checks, so even a module refused below keeps its type
    // and can raise the setup request.
    StoreModuleType(hw, sfp_type);
    hw->phy.multispeed_fiber = DualRate(comp_1g, comp_10g);

    // The nl PHY keeps its type: its initialisation script is chosen by the module type alone.
    if (hw->phy.type != dravo_phy_nl) {
        hw->phy.id = identifier;
        uint32_t oui = 0;
        if (!ModuleOui(hw, DRAVO_SFF_VENDOR_OUI_BYTE0, &oui)) return SfpNotPresent(hw);
        hw->phy.type = SfpPhyType(oui, cable, hw->phy.type);
    }

    // Direct-attach cables are not subject to the support check, and neither is any module on this
    // MAC type.
    if ((cable & (DRAVO_SFF_DA_PASSIVE_CABLE | DRAVO_SFF_DA_ACTIVE_CABLE)) != 0 || hw->mac.type == dravo_mac_olvan) {
        return DRAVO_SUCCESS;
    }
    if (AnyModuleAllowed(hw)) return DRAVO_SUCCESS;
    // The range 9 to 16 takes in the 1G T, SX and LX pairs and the ER pair. It relies on the
    // numbering of the types, so a new type placed between them would be accepted too. The SR/LR
    // pair, 5 and 6, goes on to the vendor check.
    if (hw->phy.sfp_type >= dravo_sfp_1g_t_0 && hw->phy.sfp_type <= dravo_sfp_er_1) return DRAVO_SUCCESS;
    if (hw->phy.type == dravo_phy_sfp_corvant) return DRAVO_SUCCESS;
    if (UnsupportedAllowed(hw, __func__)) return DRAVO_SUCCESS;
    dravo_debug(__func__, "SFP+ module not supported\n");
    return Unsupported(hw);
}

int32_t dravo_identify_qsfp_module_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (dravo_get_media_type(hw) != DRAVO_MEDIA_FIBER_QSFP) {
        hw->phy.sfp_type = dravo_sfp_not_present;
        return DRAVO_ERR_SFP_NOT_PRESENT;
    }
    RefreshLanId(hw);

    uint8_t identifier = 0;
    if (!ModuleByte(hw, DRAVO_SFF_IDENTIFIER, &identifier)) return QsfpNotPresent(hw);
    if (identifier != DRAVO_SFF_IDENTIFIER_QSFP_PLUS) return Unsupported(hw);
    hw->phy.id = identifier;

    uint8_t comp_10g = 0;
    uint8_t comp_1g = 0;
    if (!ModuleByte(hw, DRAVO_SFF_QSFP_10GBE_COMP, &comp_10g) || !ModuleByte(hw, DRAVO_SFF_QSFP_1GBE_COMP, &comp_1g)) {
        return QsfpNotPresent(hw);
    }
    // Only SR and LR count as optics here; a module with neither bit must prove to be a cable or
    // it is refused.
    const bool optics = (comp_10g & (DRAVO_SFF_10GBASESR_CAPABLE | DRAVO_SFF_10GBASELR_CAPABLE)) != 0;
    uint32_t sfp_type = dravo_sfp_unknown;
    // The QSFP cable bits sit in the 10G compliance byte and differ from the SFP ones: passive is
    // 0x8 and active 0x1, against 0x4 and 0x8 in the SFP cable byte.
    if (comp_10g & DRAVO_SFF_QSFP_DA_PASSIVE_CABLE) {
        hw->phy.type = dravo_phy_qsfp_passive_unknown;
        sfp_type = ForPort(hw, dravo_sfp_da_passive_0);
    } else if (optics) {
        sfp_type = ForPort(hw, dravo_sfp_sr_lr_0);
    } else {
        // The three extra bytes are read only when the active bit is clear. A failed read means no
        // module, whereas a module that answers but does not match the older cable pattern is
        // unsupported.
        bool active = (comp_10g & DRAVO_SFF_QSFP_DA_ACTIVE_CABLE) != 0;
        if (!active && !QsfpOlderActiveCable(hw, &active)) return QsfpNotPresent(hw);
        if (!active) return Unsupported(hw);
        hw->phy.type = dravo_phy_qsfp_active_unknown;
        sfp_type = ForPort(hw, dravo_sfp_da_active_0);
    }
    StoreModuleType(hw, sfp_type);
    hw->phy.multispeed_fiber = DualRate(comp_1g, comp_10g);
    // Cables already have their PHY type from the branches above; only optics need the vendor OUI
    // and the support check.
    if (!optics) return DRAVO_SUCCESS;

    uint32_t oui = 0;
    if (!ModuleOui(hw, DRAVO_SFF_QSFP_VENDOR_OUI_BYTE0, &oui)) return QsfpNotPresent(hw);
    hw->phy.type = oui == kMakerOui ? dravo_phy_qsfp_corvant : dravo_phy_qsfp_unknown;
    // The device capability bit or the maker's own OUI is enough; otherwise the user's setting
    // decides.
    if (AnyModuleAllowed(hw) || hw->phy.type == dravo_phy_qsfp_corvant) return DRAVO_SUCCESS;
    if (UnsupportedAllowed(hw, __func__)) return DRAVO_SUCCESS;
    dravo_debug(__func__, "QSFP module not supported\n");
    return Unsupported(hw);
}

uint32_t dravo_get_supported_phy_sfp_layer_generic(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // The status is dropped because the outcome is read from the fields it sets: an absent module
    // shows in sfp_type, and a refused one has the unsupported PHY type, which falls to the
    // default case and offers no layer.
    if (hw->phy.ops.identify_sfp != nullptr) static_cast<void>(hw->phy.ops.identify_sfp(hw));
    if (hw->phy.sfp_type == dravo_sfp_not_present) return DRAVO_PHYSICAL_LAYER_UNKNOWN;
    switch (hw->phy.type) {
        case dravo_phy_sfp_passive_vendor_a:
        case dravo_phy_sfp_passive_unknown:
        case dravo_phy_qsfp_passive_unknown:
            return DRAVO_PHYSICAL_LAYER_SFP_PLUS_CU;
        case dravo_phy_sfp_active_unknown:
        case dravo_phy_sfp_vendor_c_active:
        case dravo_phy_qsfp_active_unknown:
            return DRAVO_PHYSICAL_LAYER_SFP_ACTIVE_DA;
        case dravo_phy_qsfp_corvant:
        case dravo_phy_qsfp_unknown: {
            uint8_t comp_10g = 0;
            // The PHY type names only the vendor for optics, so the compliance byte is read again
            // to tell SR from LR. If both bits are set, SR is reported.
            if (!ModuleByte(hw, DRAVO_SFF_QSFP_10GBE_COMP, &comp_10g)) return DRAVO_PHYSICAL_LAYER_UNKNOWN;
            if (comp_10g & DRAVO_SFF_10GBASESR_CAPABLE) return DRAVO_PHYSICAL_LAYER_10GBASE_SR;
            if (comp_10g & DRAVO_SFF_10GBASELR_CAPABLE) return DRAVO_PHYSICAL_LAYER_10GBASE_LR;
            return DRAVO_PHYSICAL_LAYER_UNKNOWN;
        }
        case dravo_phy_sfp_vendor_b:
        case dravo_phy_sfp_vendor_c:
        case dravo_phy_sfp_unknown:
        case dravo_phy_sfp_corvant: {
            uint8_t comp_1g = 0;
            uint8_t comp_10g = 0;
            // These PHY types can stand for 10G and 1G modules alike. The 10G bits are tested
            // first, so a dual-rate SR/SX module reports only 10GBASE-SR.
            if (!ModuleByte(hw, DRAVO_SFF_1GBE_COMP_CODES, &comp_1g) ||
                !ModuleByte(hw, DRAVO_SFF_10GBE_COMP_CODES, &comp_10g)) {
                return DRAVO_PHYSICAL_LAYER_UNKNOWN;
            }
            if (comp_10g & DRAVO_SFF_10GBASESR_CAPABLE) return DRAVO_PHYSICAL_LAYER_10GBASE_SR;
            if (comp_10g & DRAVO_SFF_10GBASELR_CAPABLE) return DRAVO_PHYSICAL_LAYER_10GBASE_LR;
            if (comp_1g & DRAVO_SFF_1GBASET_CAPABLE) return DRAVO_PHYSICAL_LAYER_1000BASE_T;
            if (comp_1g & DRAVO_SFF_1GBASESX_CAPABLE) return DRAVO_PHYSICAL_LAYER_1000BASE_SX;
            return DRAVO_PHYSICAL_LAYER_UNKNOWN;
        }
        default:
            return DRAVO_PHYSICAL_LAYER_UNKNOWN;
    }
}

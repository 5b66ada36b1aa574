// Identification of the pluggable modules of the 10G fibre ports: the SFP+ or QSFP+ module's
// identification EEPROM (I2C address 0xA0, read through the PHY slot read_i2c_eeprom) classified
// into a module type (phy.sfp_type) and a PHY type (phy.type), the support check, and the physical
// layers the module offers. The module types and physical-layer bits here are shared by the link
// code of every generation.
#pragma once

#include <cstdint>

#include "dravo_phy.h"
#include "dravo_tovik.h"
#include "dravo_type.h"

// ---- module types (phy.sfp_type); the pairs are LAN port 0, LAN port 1 ----

constexpr uint32_t dravo_sfp_da_passive = 0;  // olvan only
constexpr uint32_t dravo_sfp_sr = 1;          // olvan only
constexpr uint32_t dravo_sfp_lr = 2;          // olvan only
constexpr uint32_t dravo_sfp_da_passive_0 = 3;
constexpr uint32_t dravo_sfp_da_passive_1 = 4;
constexpr uint32_t dravo_sfp_sr_lr_0 = 5;
constexpr uint32_t dravo_sfp_sr_lr_1 = 6;
constexpr uint32_t dravo_sfp_da_active_0 = 7;
constexpr uint32_t dravo_sfp_da_active_1 = 8;
constexpr uint32_t dravo_sfp_1g_t_0 = 9;
constexpr uint32_t dravo_sfp_1g_t_1 = 10;
constexpr uint32_t dravo_sfp_1g_sx_0 = 11;
constexpr uint32_t dravo_sfp_1g_sx_1 = 12;
constexpr uint32_t dravo_sfp_1g_lx_0 = 13;
constexpr uint32_t dravo_sfp_1g_lx_1 = 14;
constexpr uint32_t dravo_sfp_er_0 = 15;
constexpr uint32_t dravo_sfp_er_1 = 16;
constexpr uint32_t dravo_sfp_not_present = DRAVO_SFP_TYPE_NOT_PRESENT;  // no module, or no answer
constexpr uint32_t dravo_sfp_unknown = DRAVO_SFP_TYPE_UNKNOWN;          // present, not classified

// ---- PHY types (phy.type) of the modules ----

constexpr uint32_t dravo_phy_sfp_passive_vendor_a = 13;
constexpr uint32_t dravo_phy_sfp_passive_unknown = 14;
constexpr uint32_t dravo_phy_sfp_active_unknown = 15;
constexpr uint32_t dravo_phy_sfp_vendor_b = 16;
constexpr uint32_t dravo_phy_sfp_vendor_c = 17;
constexpr uint32_t dravo_phy_sfp_vendor_c_active = 18;
constexpr uint32_t dravo_phy_sfp_unknown = 19;
constexpr uint32_t dravo_phy_sfp_corvant = 20;
constexpr uint32_t dravo_phy_qsfp_passive_unknown = 21;
constexpr uint32_t dravo_phy_qsfp_active_unknown = 22;
constexpr uint32_t dravo_phy_qsfp_corvant = 23;
constexpr uint32_t dravo_phy_qsfp_unknown = 24;

// ---- vendor OUIs, as bytes 37-39 (165-167) << 24, 16 and 8 ----

constexpr uint32_t DRAVO_SFF_VENDOR_OUI_A = 0x00407600;  // passive cables of PHY type 13
constexpr uint32_t DRAVO_SFF_VENDOR_OUI_B = 0x00176A00;
constexpr uint32_t DRAVO_SFF_VENDOR_OUI_C = 0x00906500;

// ---- module EEPROM bytes ----

constexpr uint8_t DRAVO_SFF_IDENTIFIER = 0;
constexpr uint8_t DRAVO_SFF_IDENTIFIER_SFP = 0x03;
constexpr uint8_t DRAVO_SFF_IDENTIFIER_QSFP_PLUS = 0x0D;
// SFP
constexpr uint8_t DRAVO_SFF_10GBE_COMP_CODES = 3;
constexpr uint8_t DRAVO_SFF_1GBE_COMP_CODES = 6;
constexpr uint8_t DRAVO_SFF_CABLE_TECHNOLOGY = 8;
constexpr uint8_t DRAVO_SFF_VENDOR_OUI_BYTE0 = 37;
constexpr uint8_t DRAVO_SFF_CABLE_COMPLIANCE = 60;
constexpr uint8_t DRAVO_SFF_10GBASESR_CAPABLE = 0x10;
constexpr uint8_t DRAVO_SFF_10GBASELR_CAPABLE = 0x20;
constexpr uint8_t DRAVO_SFF_10GBASEER_CAPABLE = 0x80;
constexpr uint8_t DRAVO_SFF_1GBASESX_CAPABLE = 0x1;
constexpr uint8_t DRAVO_SFF_1GBASELX_CAPABLE = 0x2;
constexpr uint8_t DRAVO_SFF_1GBASET_CAPABLE = 0x8;
constexpr uint8_t DRAVO_SFF_DA_PASSIVE_CABLE = 0x4;
constexpr uint8_t DRAVO_SFF_DA_ACTIVE_CABLE = 0x8;
constexpr uint8_t DRAVO_SFF_DA_ACTIVE_LIMITING = 0x4;
// QSFP
constexpr uint8_t DRAVO_SFF_QSFP_CONNECTOR = 130;
constexpr uint8_t DRAVO_SFF_QSFP_10GBE_COMP = 131;
constexpr uint8_t DRAVO_SFF_QSFP_1GBE_COMP = 134;
constexpr uint8_t DRAVO_SFF_QSFP_CABLE_LENGTH = 146;
constexpr uint8_t DRAVO_SFF_QSFP_DEVICE_TECH = 147;
constexpr uint8_t DRAVO_SFF_QSFP_VENDOR_OUI_BYTE0 = 165;
constexpr uint8_t DRAVO_SFF_QSFP_DA_ACTIVE_CABLE = 0x1;
constexpr uint8_t DRAVO_SFF_QSFP_DA_PASSIVE_CABLE = 0x8;
constexpr uint8_t DRAVO_SFF_QSFP_CONNECTOR_NOT_SEPARABLE = 0x23;
constexpr uint8_t DRAVO_SFF_QSFP_TRANSMITTER_TECH_MASK = 0xF0;  // 0: 850 nm VCSEL

// The device-capabilities word's bit that lets any module be used.
constexpr uint16_t DRAVO_DEVICE_CAPS_ALLOW_ANY_SFP = 0x1;

// ---- physical-layer bits the modules add ----

constexpr uint32_t DRAVO_PHYSICAL_LAYER_SFP_PLUS_CU = 0x8;
constexpr uint32_t DRAVO_PHYSICAL_LAYER_10GBASE_LR = 0x10;
constexpr uint32_t DRAVO_PHYSICAL_LAYER_10GBASE_SR = 0x40;
constexpr uint32_t DRAVO_PHYSICAL_LAYER_SFP_ACTIVE_DA = 0x2000;
constexpr uint32_t DRAVO_PHYSICAL_LAYER_1000BASE_SX = 0x4000;

// ---- operations ----

// The PHY slot identify_sfp's default: by the media type, the SFP or the QSFP identification; other
// media: no module (0xFFFE, -20).
int32_t dravo_identify_module_generic(dravo_hw* hw);
// 0: supported (or a direct-attach cable); -19: present but not supported (phy.type 25, the module
// type kept); -20: no module or the EEPROM did not answer (phy.sfp_type 0xFFFE).
int32_t dravo_identify_sfp_module_generic(dravo_hw* hw);
int32_t dravo_identify_qsfp_module_generic(dravo_hw* hw);
// The physical layers of the module in the cage, after running the slot identify_sfp; 0: none.
uint32_t dravo_get_supported_phy_sfp_layer_generic(dravo_hw* hw);

// The 10G shared code's PHY layer: MDIO transactions (clause 45, and clause 22 for the one-gigabit
// copper PHYs), the semaphore-guarded PHY register accessors, the sideband (VBUS) register pair of
// the embedded devices, the manageability veto, and the generic PHY operations: identification by
// address scan or by a configured address, PHY reset, copper link advertisement and capabilities,
// PHY power, and the routines of the older generations' tn and nl PHYs.
#pragma once

#include <cstdint>

#include "dravo_type.h"

// ---- PHY types (phy.type) ----

constexpr uint32_t dravo_phy_unknown = 0;
constexpr uint32_t dravo_phy_none = 1;
constexpr uint32_t dravo_phy_tn = 2;
constexpr uint32_t dravo_phy_copper_t = 3;
constexpr uint32_t dravo_phy_kr = 4;
constexpr uint32_t dravo_phy_kx4 = 5;
constexpr uint32_t dravo_phy_xfi = 6;
constexpr uint32_t dravo_phy_ext_t = 7;
constexpr uint32_t dravo_phy_ext_1g_t = 8;
constexpr uint32_t dravo_phy_cu_unknown = 9;
constexpr uint32_t dravo_phy_ext_10g = 10;
constexpr uint32_t dravo_phy_nl = 12;
constexpr uint32_t dravo_phy_sfp_unsupported = 25;
constexpr uint32_t dravo_phy_sfp_unidentified = 26;
constexpr uint32_t dravo_phy_sgmii = 27;
constexpr uint32_t dravo_phy_fw = 28;
constexpr uint32_t dravo_phy_generic = 29;

// ---- pluggable module type (phy.sfp_type) before identification ----

constexpr uint32_t DRAVO_SFP_TYPE_NOT_PRESENT = 0xFFFE;
constexpr uint32_t DRAVO_SFP_TYPE_UNKNOWN = 0xFFFF;

// ---- PHY identifiers (phy.id, revision bits cleared) ----

constexpr uint32_t DRAVO_PHY_ID_TN = 0x00A19410;
constexpr uint32_t DRAVO_PHY_ID_COPPER_T = 0x01540200;
constexpr uint32_t DRAVO_PHY_ID_COPPER_T2 = 0x01540220;
constexpr uint32_t DRAVO_PHY_ID_COPPER_T3 = 0x03A1B420;
constexpr uint32_t DRAVO_PHY_ID_EXT_T = 0x01540240;
constexpr uint32_t DRAVO_PHY_ID_EXT_T2 = 0x01540250;
constexpr uint32_t DRAVO_PHY_ID_EXT_1G_T = 0x01410DD0;
constexpr uint32_t DRAVO_PHY_ID_EXT_1G_T2 = 0x01410EA0;
constexpr uint32_t DRAVO_PHY_ID_EXT_10G = 0x0043A400;
constexpr uint32_t DRAVO_PHY_ID_NL = 0x03429050;
// The identifier a Sarvo port without a readable PHY assumes.
constexpr uint32_t DRAVO_PHY_ID_SARVO_DEFAULT = 0x01540223;

// ---- MDIO device types (clause 45) ----

constexpr uint32_t DRAVO_MDIO_PMA_PMD_DEV_TYPE = 1;
constexpr uint32_t DRAVO_MDIO_PHY_XS_DEV_TYPE = 4;
constexpr uint32_t DRAVO_MDIO_AUTO_NEG_DEV_TYPE = 7;
constexpr uint32_t DRAVO_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE = 30;

// ---- MAC registers of PHY access ----

constexpr uint32_t DRAVO_MSCA = 0x425C;
constexpr uint32_t DRAVO_MSRWD = 0x4260;
constexpr uint32_t DRAVO_MNG_CTRL = 0x42D0;  // bit 0: manageability veto
constexpr uint32_t DRAVO_SB_CTRL = 0x11144;
constexpr uint32_t DRAVO_SB_DATA = 0x11148;

// ---- MDIO and sideband accessors ----

int32_t dravo_read_phy_reg_mdi(dravo_hw* hw, uint32_t reg_addr, uint32_t device_type, uint16_t* phy_data);
int32_t dravo_write_phy_reg_mdi(dravo_hw* hw, uint32_t reg_addr, uint32_t device_type, uint16_t phy_data);
int32_t dravo_read_phy_reg_mdi_22(dravo_hw* hw, uint32_t reg_addr, uint32_t device_type, uint16_t* phy_data);
int32_t dravo_write_phy_reg_mdi_22(dravo_hw* hw, uint32_t reg_addr, uint32_t device_type, uint16_t phy_data);
int32_t dravo_read_phy_reg_generic(dravo_hw* hw, uint32_t reg_addr, uint32_t device_type, uint16_t* phy_data);
int32_t dravo_write_phy_reg_generic(dravo_hw* hw, uint32_t reg_addr, uint32_t device_type, uint16_t phy_data);
int32_t dravo_read_phy_reg_sarvoa(dravo_hw* hw, uint32_t reg_addr, uint32_t device_type, uint16_t* phy_data);
int32_t dravo_write_phy_reg_sarvoa(dravo_hw* hw, uint32_t reg_addr, uint32_t device_type, uint16_t phy_data);
int32_t dravo_read_phy_reg_sarvoem(dravo_hw* hw, uint32_t reg_addr, uint32_t device_type, uint16_t* phy_data);
int32_t dravo_write_phy_reg_sarvoem(dravo_hw* hw, uint32_t reg_addr, uint32_t device_type, uint16_t phy_data);
bool dravo_check_reset_blocked(dravo_hw* hw);
int32_t dravo_read_vbus_sb_reg_sarvo(dravo_hw* hw, uint32_t reg_addr, uint32_t target, uint32_t* value);
int32_t dravo_write_vbus_sb_reg_sarvo(dravo_hw* hw, uint32_t reg_addr, uint32_t target, uint32_t value);
int32_t dravo_vbus_wait(dravo_hw* hw, uint32_t* ctrl);

// ---- generic PHY operations ----

int32_t dravo_init_phy_ops_generic(dravo_hw* hw);
int32_t dravo_identify_phy_generic(dravo_hw* hw);
bool dravo_probe_phy(dravo_hw* hw, uint16_t phy_addr);
bool dravo_validate_phy_addr(dravo_hw* hw, uint32_t phy_addr);
int32_t dravo_get_phy_id(dravo_hw* hw);
uint32_t dravo_get_phy_type_from_id(uint32_t phy_id);
int32_t dravo_reset_phy_generic(dravo_hw* hw);
int32_t dravo_setup_phy_link_generic(dravo_hw* hw);
int32_t dravo_setup_phy_link_speed_generic(dravo_hw* hw, uint32_t speed, bool autoneg_wait_to_complete);
int32_t dravo_get_copper_link_capabilities_generic(dravo_hw* hw, uint32_t* speed, bool* autoneg);
int32_t dravo_restart_phy_autoneg(dravo_hw* hw);
int32_t dravo_set_copper_phy_power(dravo_hw* hw, bool on);
int32_t dravo_get_phy_firmware_version_generic(dravo_hw* hw, uint16_t* firmware_version);
int32_t dravo_get_phy_firmware_version_tnx(dravo_hw* hw, uint16_t* firmware_version);
int32_t dravo_tn_check_overtemp(dravo_hw* hw);
int32_t dravo_check_phy_link_tnx(dravo_hw* hw, uint32_t* speed, bool* link_up);
int32_t dravo_setup_phy_link_tnx(dravo_hw* hw);
int32_t dravo_reset_phy_nl(dravo_hw* hw);
int32_t dravo_get_sfp_init_sequence_offsets(dravo_hw* hw, uint16_t* list_offset, uint16_t* data_offset);

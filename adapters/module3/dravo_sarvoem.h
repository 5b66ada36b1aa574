// The embedded Sarvo variants x and a: their operation initialisers and the operations that depend on
// the board design the device ID names (media, bus, link capabilities, physical layers, the MAC
// reset, PHY set-up and identification, module support); the internal PHY behind the sideband bus
// (KR, KX4, iXFI, SFI, SGMII and the SFP set-ups) with the variants' flow control; and the retimer
// that the x-SFP design's two ports share behind an I2C port expander.
#pragma once

#include <cstdint>

#include "dravo_type.h"

// ---- registers ----

constexpr uint32_t DRAVO_SARVOEM_PHY_ACCESS = 0x04240;     // bit 16 set per design before PHY access
constexpr uint32_t DRAVO_SARVOEM_PHY_ACCESS_BIT = 0x10000;
constexpr uint32_t DRAVO_NW_MNG_IF_SEL = 0x11178;
constexpr uint32_t DRAVO_NW_MNG_IF_SEL_MDIO_ACT = 0x2;        // the PHY's MDIO address is valid
constexpr uint32_t DRAVO_NW_MNG_IF_SEL_MDIO_PHY_ADD_SHIFT = 3;
constexpr uint32_t DRAVO_NW_MNG_IF_SEL_MDIO_PHY_ADD = 0xF8;
constexpr uint32_t DRAVO_NW_MNG_IF_SEL_BP_2_5G = 0x100000;    // 2.5 Gb/s backplane
constexpr uint32_t DRAVO_NW_MNG_IF_SEL_INT_PHY_KR = 0x1000000;  // KR towards the external PHY or retimer
constexpr uint32_t DRAVO_SARVOEM_LPLU_CTRL = 0x11158;         // bits 6-7: low-power link-up owned elsewhere
constexpr uint32_t DRAVO_SARVOEM_LPLU_CTRL_MASK = 0xC0;

// Internal PHY registers of LAN port 0 (sideband target 0; port 1 is 0x4000 higher).
constexpr uint32_t DRAVO_KRM_PORT_STRIDE = 0x4000;
constexpr uint32_t DRAVO_KRM_LINK_CTRL = 0x420C;
constexpr uint32_t DRAVO_KRM_AN_CNTL = 0x422C;
constexpr uint32_t DRAVO_KRM_LINK_S1 = 0x4200;
constexpr uint32_t DRAVO_KRM_LP_BASE_PAGE = 0x436C;
constexpr uint32_t DRAVO_KRM_SGMII_CTRL = 0x42A0;
constexpr uint32_t DRAVO_KRM_PMD_CTRL = 0x5054;
constexpr uint32_t DRAVO_KRM_RX_TRN_CTRL = 0x4B00;
constexpr uint32_t DRAVO_KRM_TX_EQ_STATE_0 = 0x4634;
constexpr uint32_t DRAVO_KRM_TX_EQ_STATE_1 = 0x4638;
constexpr uint32_t DRAVO_KRM_TX_COEFF_CTRL = 0x05520;
constexpr uint32_t DRAVO_KRM_CLOCK_CTRL = 0x4010;
constexpr uint32_t DRAVO_KRM_TEST_CTRL = 0x4E00;
constexpr uint32_t DRAVO_SB_TARGET_KRM = 0;
constexpr uint32_t DRAVO_SB_TARGET_KX4 = 2;
constexpr uint32_t DRAVO_KX4_LINK_CNTL = 0x4C;

// Link control bits.
constexpr uint32_t DRAVO_KRM_LINK_FORCE_SPEED_MASK = 0x700;
constexpr uint32_t DRAVO_KRM_LINK_FORCE_1G = 0x200;
constexpr uint32_t DRAVO_KRM_LINK_FORCE_10G = 0x400;
constexpr uint32_t DRAVO_KRM_LINK_SGMII_MODE = 0x3000;
constexpr uint32_t DRAVO_KRM_LINK_CAP_KX = 0x10000;
constexpr uint32_t DRAVO_KRM_LINK_CAP_KR = 0x40000;
constexpr uint32_t DRAVO_KRM_LINK_AN_ENABLE = 0x20000000;
constexpr uint32_t DRAVO_KRM_LINK_AN_RESTART = 0x80000000;
constexpr uint32_t DRAVO_KRM_AN_SYM_PAUSE = 0x10000000;
constexpr uint32_t DRAVO_KRM_AN_ASM_PAUSE = 0x20000000;
constexpr uint32_t DRAVO_KRM_LINK_S1_AN_COMPLETE = 0x10000000;
constexpr uint32_t DRAVO_KRM_LP_SYM_PAUSE = 0x400;
constexpr uint32_t DRAVO_KRM_LP_ASM_PAUSE = 0x800;
constexpr uint32_t DRAVO_KRM_SGMII_CTRL_BITS = 0x81000;  // bits 12 and 19
// PMD control: module kind, link mode and restart.
constexpr uint32_t DRAVO_KRM_PMD_MODULE_MASK = 0x300000;
constexpr uint32_t DRAVO_KRM_PMD_MODULE_NON_LINEAR = 0x100000;
constexpr uint32_t DRAVO_KRM_PMD_MODE_MASK = 0x7E000000;
constexpr uint32_t DRAVO_KRM_PMD_MODE_1G = 0x20000000;
constexpr uint32_t DRAVO_KRM_PMD_MODE_SFI = 0x30000000;
constexpr uint32_t DRAVO_KRM_PMD_MODE_SGMII = 0x26000000;
constexpr uint32_t DRAVO_KRM_PMD_MODE_SGMII_FW = 0x46000000;
constexpr uint32_t DRAVO_KRM_PMD_MODE_KR = 0x48000000;
constexpr uint32_t DRAVO_KRM_PMD_RESTART = 0x80000000;

// Retimer (x-SFP) and the a-SFP external PHY.
constexpr uint8_t DRAVO_RETIMER_ADDR = 0xBE;
constexpr uint8_t DRAVO_PE_ADDR = 0xE0;
constexpr uint8_t DRAVO_PE_OUTPUT = 1;
constexpr uint8_t DRAVO_PE_CONFIG = 3;
constexpr uint8_t DRAVO_PE_RETIMER_RESET = 0x2;
constexpr uint16_t DRAVO_RETIMER_SCRATCH = 0x2;
constexpr uint16_t DRAVO_RETIMER_RESET_STATUS = 0x181;
constexpr uint16_t DRAVO_RETIMER_EEPROM_STATUS = 0x5001;
constexpr uint16_t DRAVO_RETIMER_RESET_COMPLETE = 1;
constexpr uint16_t DRAVO_RETIMER_EEPROM_LOADED = 1;
constexpr uint16_t DRAVO_RETIMER_READY = 0x5AA5;
constexpr uint16_t DRAVO_RETIMER_RESET_PENDING = 0x1357;
constexpr uint16_t DRAVO_RETIMER_LINE_SPEED = 0x12AD;
constexpr uint16_t DRAVO_RETIMER_LINE_MODE = 0x12B0;
constexpr uint16_t DRAVO_RETIMER_HOST_SPEED = 0x1AAD;
constexpr uint16_t DRAVO_RETIMER_HOST_MODE = 0x1AB0;
constexpr uint16_t DRAVO_RETIMER_PORT_STRIDE = 0x1000;
constexpr uint16_t DRAVO_RETIMER_SPEED_1G = 0x8000;
constexpr uint16_t DRAVO_MODE_DIRECT_ATTACH = 5;
constexpr uint16_t DRAVO_MODE_OPTICAL = 9;
constexpr uint32_t DRAVO_RETIMER_CHECK_PASSES = 15;
constexpr uint32_t DRAVO_RETIMER_PASS_MS = 30;
constexpr uint32_t DRAVO_RETIMER_RESET_WAIT_MS = 450;
constexpr uint32_t DRAVO_RETIMER_RESET_POLLS = 15;
constexpr uint32_t DRAVO_EXT_PHY_PART_ID = 0x19F;
constexpr uint32_t DRAVO_EXT_PHY_PART_FOUR_PORT = 0x10;
constexpr uint32_t DRAVO_EXT_PHY_MODE = 0x12B0;
constexpr uint32_t DRAVO_EXT_PHY_SLICE_STRIDE = 0x1000;
constexpr uint16_t DRAVO_EXT_PHY_MODE_MASK = 0xD;  // bits 0, 2 and 3 cleared before the mode is set

// ---- initialisers ----

int32_t dravo_init_ops_SarvoEM(dravo_hw* hw);
int32_t dravo_init_ops_SarvoEM_x(dravo_hw* hw);
int32_t dravo_init_ops_SarvoEM_a(dravo_hw* hw);

// ---- operations by design ----

uint32_t dravo_get_media_type_Sarvoem(dravo_hw* hw);
int32_t dravo_get_bus_info_Sarvoem(dravo_hw* hw);
int32_t dravo_get_link_capabilities_Sarvoem(dravo_hw* hw, uint32_t* speed, bool* autoneg);
uint32_t dravo_get_supported_physical_layer_Sarvoem(dravo_hw* hw);
int32_t dravo_reset_hw_Sarvoem(dravo_hw* hw);
int32_t dravo_init_phy_ops_Sarvoem(dravo_hw* hw);
int32_t dravo_identify_phy_sarvoem(dravo_hw* hw);
int32_t dravo_read_mng_if_sel_sarvoem(dravo_hw* hw);
int32_t dravo_identify_sfp_module_Sarvoem(dravo_hw* hw);
int32_t dravo_setup_sfp_modules_Sarvoem(dravo_hw* hw);
int32_t dravo_supported_sfp_modules_Sarvoem(dravo_hw* hw, bool* linear);
void dravo_init_mac_link_ops_Sarvoem(dravo_hw* hw);
void dravo_setup_mux_ctl(dravo_hw* hw);

// ---- internal PHY link set-up and flow control ----

int32_t dravo_restart_an_internal_phy_sarvoem(dravo_hw* hw);
int32_t dravo_setup_kr_speed_sarvoem(dravo_hw* hw, uint32_t speed);
int32_t dravo_setup_kr_sarvoem(dravo_hw* hw);
int32_t dravo_setup_kx4_sarvoem(dravo_hw* hw);
int32_t dravo_setup_ixfi_sarvoem(dravo_hw* hw, uint32_t speed);
int32_t dravo_setup_ixfi_sarvoem_x(dravo_hw* hw);
int32_t dravo_setup_sfi_sarvoa(dravo_hw* hw, uint32_t speed);
int32_t dravo_setup_sgmii(dravo_hw* hw, uint32_t speed, bool wait);
int32_t dravo_setup_sgmii_fw(dravo_hw* hw, uint32_t speed, bool wait);
int32_t dravo_setup_mac_link_sfp_sarvoa(dravo_hw* hw, uint32_t speed, bool wait);
int32_t dravo_setup_mac_link_sfp_sarvoem(dravo_hw* hw, uint32_t speed, bool wait);
int32_t dravo_force_kr_10g_sarvoem(dravo_hw* hw);
int32_t dravo_setup_fc_Sarvoem(dravo_hw* hw);
int32_t dravo_setup_fc_backplane_sarvoem_a(dravo_hw* hw);
void dravo_fc_autoneg_backplane_sarvoem_a(dravo_hw* hw);
void dravo_fc_autoneg_fiber_sarvoem_a(dravo_hw* hw);

// ---- the retimer behind the port expander ----

void dravo_check_cs4227(dravo_hw* hw);
int32_t dravo_reset_cs4227(dravo_hw* hw);
int32_t dravo_read_pe(dravo_hw* hw, uint8_t reg, uint8_t* value);
int32_t dravo_write_pe(dravo_hw* hw, uint8_t reg, uint8_t value);
int32_t dravo_read_cs4227(dravo_hw* hw, uint16_t reg, uint16_t* value);
int32_t dravo_write_cs4227(dravo_hw* hw, uint16_t reg, uint16_t value);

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
void dravo_fc_autoneg_sgmii_sarvoem_a(dravo_hw* hw);
int32_t dravo_setup_fc_sgmii_sarvoem_a(dravo_hw* hw);

// ---- the external 10GBASE-T PHY and the firmware-managed PHY ----

// External PHY registers (clause 45).
constexpr uint32_t DRAVO_EXT_T_AN_STATUS = 0x0001;       // device 7: bit 2 link up (read twice)
constexpr uint16_t DRAVO_EXT_T_AN_LINK_UP = 0x4;
constexpr uint32_t DRAVO_EXT_T_VENDOR_STATUS = 0xC800;   // device 7: bits 0-2 negotiated speed
constexpr uint16_t DRAVO_EXT_T_SPEED_MASK = 0x7;
constexpr uint16_t DRAVO_EXT_T_SPEED_10G = 7;
constexpr uint16_t DRAVO_EXT_T_SPEED_1G = 5;
constexpr uint16_t DRAVO_EXT_T_LPLU_SPEED_MASK = 0x6;    // bits 1-2 alone: 6 10 Gb/s, 4 1 Gb/s
constexpr uint16_t DRAVO_EXT_T_LPLU_SPEED_10G = 6;
constexpr uint16_t DRAVO_EXT_T_LPLU_SPEED_1G = 4;
constexpr uint32_t DRAVO_EXT_T_LP_STATUS = 0xE820;       // device 7: bit 15 partner offers 1 Gb/s
constexpr uint16_t DRAVO_EXT_T_LP_1G = 0x8000;
constexpr uint32_t DRAVO_EXT_T_AN_VENDOR_ALARM = 0xCC00;  // device 7, read before the low-power set-up
constexpr uint32_t DRAVO_EXT_T_AN_10G_CONTROL = 0x0020;   // device 7
constexpr uint32_t DRAVO_EXT_T_AN_VENDOR_PROV = 0xC400;   // device 7
constexpr uint32_t DRAVO_EXT_T_AN_INT_FLAGS = 0xFC00;     // device 7: bit 9 vendor alarm
constexpr uint16_t DRAVO_EXT_T_AN_INT_VENDOR = 0x200;
constexpr uint32_t DRAVO_EXT_T_AN_ALARM = 0xCC01;         // device 7: bit 0 link status change
constexpr uint16_t DRAVO_EXT_T_AN_ALARM_LSC = 0x1;
constexpr uint32_t DRAVO_EXT_T_AN_ALARM_MASK = 0xD401;    // device 7: bit 0 link-status-change enable
constexpr uint32_t DRAVO_EXT_T_GLOBAL_INT_FLAGS = 0xFC00;    // device 30: bit 0 vendor alarm pending
constexpr uint16_t DRAVO_EXT_T_GLOBAL_INT_VENDOR = 0x1;
constexpr uint32_t DRAVO_EXT_T_VENDOR_INT_FLAGS = 0xFC01;    // device 30: bits 2 and 12
constexpr uint16_t DRAVO_EXT_T_VENDOR_INT_BITS = 0x1004;
constexpr uint32_t DRAVO_EXT_T_GLOBAL_ALARM = 0xCC00;        // device 30
constexpr uint16_t DRAVO_EXT_T_GLOBAL_ALARM_HIGH_TEMP = 0x4000;
constexpr uint16_t DRAVO_EXT_T_GLOBAL_ALARM_FAULT = 0x10;
constexpr uint32_t DRAVO_EXT_T_FAULT_MESSAGE = 0xC850;       // device 30
constexpr uint16_t DRAVO_EXT_T_FAULT_HIGH_TEMP = 0x8007;
constexpr uint32_t DRAVO_EXT_T_GLOBAL_ALARM_MASK = 0xD400;   // device 30: bits 4 and 14
constexpr uint32_t DRAVO_EXT_T_VENDOR_INT_MASK = 0xFF01;     // device 30: bits 2 and 12
constexpr uint32_t DRAVO_EXT_T_GLOBAL_INT_MASK = 0xFF00;     // device 30: bit 0
constexpr uint32_t DRAVO_EXT_T_LED_CONTROL = 0xC430;         // device 30, + LED index
constexpr uint16_t DRAVO_EXT_T_LED_FORCE_ON = 0x100;
constexpr uint32_t DRAVO_EXT_T_LED_COUNT = 3;
// EEPROM word 0x38: low-power link-up.
constexpr uint32_t DRAVO_EEPROM_CTRL_WORD_3 = 0x38;
constexpr uint16_t DRAVO_EEPROM_CCD_BIT_LPLU = 0x8;
constexpr uint16_t DRAVO_EEPROM_CCD_BIT_NO_10G_LPLU_0 = 0x40;
constexpr uint16_t DRAVO_EEPROM_CCD_BIT_NO_10G_LPLU_1 = 0x100;

// The firmware-managed PHY's activity command (host interface 0x05): the request and the reply.
constexpr uint8_t DRAVO_HI_CMD_FW_PHY_ACTIVITY = 0x05;
constexpr uint32_t DRAVO_FW_PHY_DATA_WORDS = 4;
constexpr uint32_t DRAVO_FW_PHY_TRIES = 50;
constexpr uint32_t DRAVO_FW_PHY_TRY_US = 20;
constexpr uint16_t DRAVO_FW_PHY_ACT_RESET_2 = 1;
constexpr uint16_t DRAVO_FW_PHY_ACT_SETUP_LINK = 2;
constexpr uint16_t DRAVO_FW_PHY_ACT_GET_LINK_INFO = 3;
constexpr uint16_t DRAVO_FW_PHY_ACT_FORCE_LINK_DOWN = 4;
constexpr uint16_t DRAVO_FW_PHY_ACT_RESET_1 = 5;
constexpr uint16_t DRAVO_FW_PHY_ACT_GET_PHY_INFO = 7;
// Link set-up bits (activity 2, data word 0).
constexpr uint32_t DRAVO_FW_PHY_SETUP_10 = 0x1, DRAVO_FW_PHY_SETUP_100 = 0x2, DRAVO_FW_PHY_SETUP_1G = 0x4,
                   DRAVO_FW_PHY_SETUP_2_5G = 0x8, DRAVO_FW_PHY_SETUP_5G = 0x10, DRAVO_FW_PHY_SETUP_10G = 0x20;
constexpr uint32_t DRAVO_FW_PHY_SETUP_PAUSE_TX = 0x10000;
constexpr uint32_t DRAVO_FW_PHY_SETUP_PAUSE_RX = 0x20000;
constexpr uint32_t DRAVO_FW_PHY_SETUP_LINK_ON = 0x80000;   // bit 19
constexpr uint32_t DRAVO_FW_PHY_SETUP_EEE = 0x100000;      // bit 20
constexpr uint32_t DRAVO_FW_PHY_SETUP_AN = 0x400000;       // bit 22
constexpr uint32_t DRAVO_FW_PHY_SETUP_OVERTEMP = 1;        // reply word 0 of activity 2
// Link information (activity 3, reply data word 0).
constexpr uint32_t DRAVO_FW_PHY_INFO_LOCAL_ASM = 0x100000;   // bit 20
constexpr uint32_t DRAVO_FW_PHY_INFO_LOCAL_SYM = 0x200000;   // bit 21
constexpr uint32_t DRAVO_FW_PHY_INFO_AN_DONE = 0x1000000;    // bit 24
constexpr uint32_t DRAVO_FW_PHY_INFO_OVERTEMP = 0x2000000;   // bit 25
constexpr uint32_t DRAVO_FW_PHY_INFO_LP_ASM = 0x10000000;    // bit 28
constexpr uint32_t DRAVO_FW_PHY_INFO_LP_SYM = 0x20000000;    // bit 29
// PHY information (activity 7): word 0 bits 0-5 speeds, bits 16-31 identifier high; word 1 bits 4-15
// identifier low bits, bits 0-3 revision.
constexpr uint32_t DRAVO_FW_PHY_INFO_SPEED_MASK = 0x3F;
constexpr uint32_t DRAVO_FW_PHY_ID_HIGH_MASK = 0xFFFF0000;
constexpr uint32_t DRAVO_FW_PHY_ID_LOW_MASK = 0xFFF0;
constexpr uint32_t DRAVO_FW_PHY_REVISION_MASK = 0xF;
constexpr uint32_t DRAVO_FW_PHY_ID_NONE = 0xFFFFFFF0;

#pragma pack(push, 1)
struct dravo_fw_phy_activity_request {
    uint8_t cmd;
    uint8_t buf_len;
    uint8_t cmd_resv;
    uint8_t checksum;
    uint8_t port_number;
    uint8_t pad;
    uint8_t activity_id[2];  // little-endian
    uint8_t data[DRAVO_FW_PHY_DATA_WORDS][4];  // big-endian words
};
struct dravo_fw_phy_activity_reply {
    uint8_t cmd;
    uint8_t buf_len;
    uint8_t status;
    uint8_t checksum;
    uint8_t data[DRAVO_FW_PHY_DATA_WORDS][4];  // big-endian words
    uint8_t pad[4];
};
#pragma pack(pop)
static_assert(sizeof(dravo_fw_phy_activity_request) == 24);
static_assert(sizeof(dravo_fw_phy_activity_reply) == sizeof(dravo_fw_phy_activity_request));

// External 10GBASE-T PHY.
int32_t dravo_setup_mac_link_t_Sarvoem(dravo_hw* hw, uint32_t speed, bool wait);
int32_t dravo_check_link_t_Sarvoem(dravo_hw* hw, uint32_t* speed, bool* link_up, bool wait);
int32_t dravo_setup_internal_phy_t_sarvoem(dravo_hw* hw);
int32_t dravo_get_lasi_ext_t_sarvoem(dravo_hw* hw, bool* lsc);
int32_t dravo_enable_lasi_ext_t_sarvoem(dravo_hw* hw);
int32_t dravo_handle_lasi_ext_t_sarvoem(dravo_hw* hw);
int32_t dravo_reset_phy_t_Sarvoem(dravo_hw* hw);
int32_t dravo_enter_lplu_t_sarvoem(dravo_hw* hw);
int32_t dravo_led_on_t_Sarvoem(dravo_hw* hw, uint32_t index);
int32_t dravo_led_off_t_Sarvoem(dravo_hw* hw, uint32_t index);
int32_t dravo_get_link_ext_t_sarvoem(dravo_hw* hw, bool* link_up);
int32_t dravo_get_lcd_t_sarvoem(dravo_hw* hw, uint32_t* lcd_speed);

// Firmware-managed PHY: one activity (data in and out, four words) with the retry rule.
int32_t dravo_fw_phy_activity(dravo_hw* hw, uint16_t activity, uint32_t (*data)[DRAVO_FW_PHY_DATA_WORDS]);
int32_t dravo_fw_phy_force_link_down(dravo_hw* hw);
int32_t dravo_identify_phy_fw(dravo_hw* hw);
int32_t dravo_setup_fw_link(dravo_hw* hw);
int32_t dravo_reset_phy_fw(dravo_hw* hw);
int32_t dravo_check_overtemp_fw(dravo_hw* hw);
int32_t dravo_setup_eee_fw(dravo_hw* hw, bool enable);

// ---- the retimer behind the port expander ----

void dravo_check_cs4227(dravo_hw* hw);
int32_t dravo_reset_cs4227(dravo_hw* hw);
int32_t dravo_read_pe(dravo_hw* hw, uint8_t reg, uint8_t* value);
int32_t dravo_write_pe(dravo_hw* hw, uint8_t reg, uint8_t value);
int32_t dravo_read_cs4227(dravo_hw* hw, uint16_t reg, uint16_t* value);
int32_t dravo_write_cs4227(dravo_hw* hw, uint16_t reg, uint16_t value);

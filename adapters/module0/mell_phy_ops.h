// The gigabit shared code's generic PHY operations: the filler of the PHY table with its null
// operations, the PHY types by identifier, the PHY address search, resets, power, low-power
// link-up, and the polarity, downshift, cable length and status readings of each PHY family.
#pragma once

#include <array>
#include <cstdint>

#include "mell_type.h"

// ---- PHY registers and bits (clause 22 and the M88 family's) ----

constexpr uint32_t MELL_PHY_CONTROL = 0;
constexpr uint32_t MELL_PHY_STATUS = 1;
constexpr uint32_t MELL_PHY_1000T_CTRL = 9;
constexpr uint32_t MELL_PHY_1000T_STATUS = 10;
constexpr uint32_t MELL_M88_PHY_SPEC_CTRL = 16;
constexpr uint32_t MELL_M88_PHY_SPEC_STATUS = 17;
constexpr uint32_t MELL_PHY_DEBUG_ADDR = 29;
constexpr uint32_t MELL_PHY_DEBUG_DATA = 30;

constexpr uint16_t MELL_PHY_CTRL_RESET = 0x8000;
constexpr uint16_t MELL_PHY_CTRL_LOOPBACK = 0x4000;
constexpr uint16_t MELL_PHY_CTRL_SPEED_100 = 0x2000;
constexpr uint16_t MELL_PHY_CTRL_AUTONEG_ENABLE = 0x1000;
constexpr uint16_t MELL_PHY_CTRL_POWER_DOWN = 0x0800;
constexpr uint16_t MELL_PHY_CTRL_RESTART_AUTONEG = 0x0200;
constexpr uint16_t MELL_PHY_CTRL_FULL_DUPLEX = 0x0100;
constexpr uint16_t MELL_PHY_CTRL_SPEED_1000 = 0x0040;
constexpr uint16_t MELL_PHY_STATUS_AUTONEG_COMPLETE = 0x0020;
constexpr uint16_t MELL_PHY_STATUS_LINK = 0x0004;
constexpr uint16_t MELL_1000T_STATUS_LOCAL_RX_OK = 0x2000;
constexpr uint16_t MELL_1000T_STATUS_REMOTE_RX_OK = 0x1000;

// Cable lengths in metres; 255 is undefined.
constexpr uint16_t MELL_CABLE_LENGTH_UNDEFINED = 255;
// Receiver status of the 1000BASE-T ends: 0 not ok, 1 ok, 0xFF undefined.
constexpr uint32_t MELL_RX_STATUS_UNDEFINED = 0xFF;

// M88 cable length by the index in bits 9:7 of the specific status register: an index gives the
// range table[index] .. table[index + 1].
extern const std::array<uint16_t, 7> mell_m88_cable_length_table;
// rux 2 cable length by the AGC index of each pair.
extern const std::array<uint16_t, 113> mell_rux_2_cable_length_table;

// ---- the table's filler and null operations ----

void mell_init_phy_ops_generic(mell_hw* hw);
mell_result mell_null_set_page(mell_hw* hw, uint16_t page);
mell_result mell_null_read_reg(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_null_write_reg(mell_hw* hw, uint32_t offset, uint16_t data);
mell_result mell_null_lplu_state(mell_hw* hw, bool active);
mell_result mell_read_i2c_byte_null(mell_hw* hw, uint8_t byte_offset, uint8_t dev_addr, uint8_t* data);
mell_result mell_write_i2c_byte_null(mell_hw* hw, uint8_t byte_offset, uint8_t dev_addr, uint8_t data);
void mell_null_phy_generic(mell_hw* hw);

// ---- identification ----

// The PHY type of an identifier (registers 2 and 3 with the revision cleared); 0 for an unknown
// one.
mell_phy_type mell_phy_type_from_id(uint32_t id);
// Whether an identifier is one of the later-generation M88 PHYs, which several functions treat
// apart from the older ones.
bool mell_phy_id_is_later_m88(uint32_t id);
// Tries addresses 0-7, ten identifier reads 1 ms apart each, for a PHY of a known type; leaves phy
// addr and id on it (0), or MELL_ERR_PHY_TYPE.
mell_result mell_find_phy_address(mell_hw* hw);

// ---- resets, configuration, power ----

// MELL_BLK_PHY_RESET while the manageability firmware blocks PHY resets, else 0.
mell_result mell_check_reset_block_generic(mell_hw* hw);
mell_result mell_phy_sw_reset_generic(mell_hw* hw);
mell_result mell_phy_hw_reset_generic(mell_hw* hw);
mell_result mell_get_cfg_done_generic(mell_hw* hw);
mell_result mell_phy_reset_dsp_generic(mell_hw* hw);
void mell_power_up_phy_copper(mell_hw* hw);
void mell_power_down_phy_copper(mell_hw* hw);
// Powers the copper PHY down unless manageability passes traffic through or blocks PHY resets.
void mell_power_down_phy_copper_base(mell_hw* hw);
mell_result mell_set_d3_lplu_state_generic(mell_hw* hw, bool active);

// ---- readings of the PHY families ----

mell_result mell_check_downshift_generic(mell_hw* hw);
mell_result mell_check_polarity_m88(mell_hw* hw);
mell_result mell_check_polarity_rux(mell_hw* hw);
mell_result mell_check_polarity_pov(mell_hw* hw);
mell_result mell_check_polarity_merro(mell_hw* hw);
mell_result mell_get_cable_length_m88(mell_hw* hw);
mell_result mell_get_cable_length_m88_gen2(mell_hw* hw);
mell_result mell_get_cable_length_rux_2(mell_hw* hw);
mell_result mell_get_cable_length_merro(mell_hw* hw);
mell_result mell_get_phy_info_m88(mell_hw* hw);
mell_result mell_get_phy_info_rux(mell_hw* hw);
mell_result mell_get_phy_info_pov(mell_hw* hw);
mell_result mell_get_phy_info_merro(mell_hw* hw);

// ---- family scripts and workarounds ----

mell_result mell_phy_init_script_rux3(mell_hw* hw);
mell_result mell_link_stall_workaround_rulo(mell_hw* hw);

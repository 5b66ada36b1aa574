// The parv MAC group (MAC types 9 to 12: parv and fesk with the integrated rux PHY; 9 and 11 are
// the earlier steppings): parameter set-ups, the MAC reset with the PHY reset that precedes it on
// the early steppings, the PHY initialisation script, hardware initialisation with the transmit
// FIFO bookkeeping, copper link set-up and check, the DSP and FFE adjustments made on link changes,
// cable length from the AGC registers, low-power link-up, LEDs, the transmit FIFO wrap workaround of
// MAC type 11 and the rux link-down workaround.
#pragma once

#include <array>
#include <cstdint>

#include "mell_type.h"

constexpr uint32_t MELL_PARV_PHY_ID = 0x02A80380;

// Cable length in metres by the AGC index (0-127).
extern const std::array<uint16_t, 128> mell_rux_cable_length_table;

mell_result mell_init_mac_params_parv(mell_hw* hw);
// SPI (EECD bit 13) or Microwire; an SPI part's size comes from NVM word 0x12 bits 12:10.
mell_result mell_init_nvm_params_parv(mell_hw* hw);
// The SPI part's word count from its size word, read at the address width the record holds.
mell_result mell_read_nvm_size_parv(mell_hw* hw);
// -2 unless the PHY answers the rux identifier.
mell_result mell_init_phy_params_parv(mell_hw* hw);

// The rux script (only once mell_init_script_state_parv enabled it); its writes are not checked.
mell_result mell_phy_init_script_parv(mell_hw* hw);
mell_result mell_phy_hw_reset_parv(mell_hw* hw);
// Units stopped, the PHY reset pulse on types 9 and 11, the global reset (through the I/O window
// on types 9 and 10), the script and LED control on types 9 and 11.
mell_result mell_reset_hw_parv(mell_hw* hw);
// Answers the link set-up's result.
mell_result mell_init_hw_parv(mell_hw* hw);
mell_result mell_setup_copper_link_parv(mell_hw* hw);
// -3 when a link comes up with autonegotiation off.
mell_result mell_check_for_link_parv(mell_hw* hw);
mell_result mell_config_dsp_after_link_change_parv(mell_hw* hw, bool link_up);
// -2 for an AGC value out of range.
mell_result mell_get_cable_length_rux_parv(mell_hw* hw);
mell_result mell_set_d3_lplu_state_parv(mell_hw* hw, bool active);
void mell_power_down_phy_copper_parv(mell_hw* hw);
// The copper speed and duplex; after a downshift the duplex the partner really offers.
mell_result mell_get_link_up_info_parv(mell_hw* hw, uint16_t* speed, uint16_t* duplex);
mell_result mell_setup_led_parv(mell_hw* hw);
mell_result mell_cleanup_led_parv(mell_hw* hw);
void mell_clear_hw_cntrs_parv(mell_hw* hw);

// State of the rux adjustments (only with PHY type 3; otherwise logged and left alone).
void mell_init_script_state_parv(mell_hw* hw, bool enabled);
void mell_get_ffe_config_parv(mell_hw* hw, uint32_t* value);
void mell_get_dsp_config_parv(mell_hw* hw, uint32_t* value);
void mell_set_ffe_config_parv(mell_hw* hw, uint32_t value);
void mell_set_dsp_config_parv(mell_hw* hw, uint32_t value);

// MAC type 11: rewinds an idle transmit FIFO before a packet that would wrap it; -8 when busy.
mell_result mell_fifo_workaround_fesk(mell_hw* hw, uint32_t length);
// MAC type 11: advances the software FIFO head by one packet.
void mell_update_tx_fifo_head_fesk(mell_hw* hw, uint32_t length);

// The rux link-down workaround (MAC types 9 and 11).
void mell_set_ttl_workaround_state_parv(mell_hw* hw, bool enabled);
bool mell_ttl_workaround_enabled_parv(mell_hw* hw);
mell_result mell_rux_ttl_workaround_fesk(mell_hw* hw);

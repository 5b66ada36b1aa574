// The rimba MAC group (MAC types 2 and 3): copper ports with an M88 PHY and fibre (TBI) ports, a
// Microwire EEPROM; type 2 reaches its PHY by driving MDIO and MDC on CTRL's software pins and
// carries the TBI compatibility workaround.
#pragma once

#include <cstdint>

#include "mell_type.h"

constexpr uint32_t MELL_RIMBA_PHY_ID = 0x01410C50;  // type 2
constexpr uint32_t MELL_SEVO_PHY_ID = 0x01410C30;   // type 3

// The receive counters the TBI statistics correction adjusts (64-bit each).
struct mell_hw_stats {
    uint64_t crcerrs;  // CRC errors
    uint64_t gprc;     // good packets received
    uint64_t gorc;     // good octets received
    uint64_t bprc;     // broadcast packets received
    uint64_t mprc;     // multicast packets received
    uint64_t roc;      // oversize packets received
    uint64_t prc64;    // packets of 64 bytes
    uint64_t prc127;   // 65-127
    uint64_t prc255;   // 128-255
    uint64_t prc511;   // 256-511
    uint64_t prc1023;  // 512-1023
    uint64_t prc1522;  // 1024-1522
};

mell_result mell_init_mac_params_rimba(mell_hw* hw);
mell_result mell_init_nvm_params_rimba(mell_hw* hw);
// Copper: the M88 slots, a PHY reset (unless type 2 skips it) and the identifier the type needs.
mell_result mell_init_phy_params_rimba(mell_hw* hw);

// Clause 22 frames driven on CTRL's pins (type 2); registers above 31 answer -4.
mell_result mell_read_phy_reg_rimba(mell_hw* hw, uint32_t offset, uint16_t* data);
mell_result mell_write_phy_reg_rimba(mell_hw* hw, uint32_t offset, uint16_t data);
// The PHY reset line on CTRL_EXT's software pin 4 (type 2).
mell_result mell_phy_hw_reset_rimba(mell_hw* hw);

mell_result mell_reset_hw_rimba(mell_hw* hw);
mell_result mell_init_hw_rimba(mell_hw* hw);
mell_result mell_setup_link_rimba(mell_hw* hw);
mell_result mell_setup_copper_link_rimba(mell_hw* hw);
mell_result mell_setup_fiber_link_rimba(mell_hw* hw);
mell_result mell_check_for_copper_link_rimba(mell_hw* hw);
mell_result mell_check_for_fiber_link_rimba(mell_hw* hw);
mell_result mell_config_mac_to_phy_rimba(mell_hw* hw);
mell_result mell_phy_force_speed_duplex_rimba(mell_hw* hw);
mell_result mell_polarity_reversal_fix_rimba(mell_hw* hw);
void mell_write_vfta_rimba(mell_hw* hw, uint32_t index, uint32_t value);
mell_result mell_led_on_rimba(mell_hw* hw);
mell_result mell_led_off_rimba(mell_hw* hw);
void mell_clear_hw_cntrs_rimba(mell_hw* hw);

// TBI compatibility (type 2 only; other types log and do nothing, queries answer false).
void mell_set_tbi_compatibility_rimba(mell_hw* hw, bool on);
bool mell_tbi_compatibility_enabled_rimba(mell_hw* hw);
void mell_set_tbi_sbp_rimba(mell_hw* hw, bool on);
bool mell_tbi_sbp_enabled_rimba(mell_hw* hw);
// Takes a frame stored under SBP out of the error counts: its length less the extra byte.
void mell_tbi_fix_rx_stats_rimba(mell_hw* hw, mell_hw_stats* stats, uint32_t frame_len, const uint8_t* mac_addr,
                                 uint32_t max_frame_size);
void mell_disable_init_phy_rimba(mell_hw* hw, bool skip);
bool mell_init_phy_disabled_rimba(mell_hw* hw);

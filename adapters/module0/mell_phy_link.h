// Copper link set-up through the PHY: autonegotiation and its advertisement, forced speed and
// duplex, the waits for autonegotiation and link, the per-family copper set-up (M88, second-
// generation M88, rux, merro) and master/slave.
#pragma once

#include <cstdint>

#include "mell_type.h"

mell_result mell_setup_copper_link_generic(mell_hw* hw);
mell_result mell_copper_link_autoneg(mell_hw* hw);
// Writes the advertisement of autoneg_advertised (clipped to autoneg_mask) and the pause bits of
// fc.current_mode; -3 for a mode above 3, nothing written.
mell_result mell_phy_setup_autoneg(mell_hw* hw);
// Up to 45 polls of 100 ms for autonegotiation complete; running out is not an error.
mell_result mell_wait_autoneg(mell_hw* hw);
// Up to `iterations` polls of PHY register 1 `usec_interval` apart; `success` tells link found.
mell_result mell_phy_has_link_generic(mell_hw* hw, uint32_t iterations, uint32_t usec_interval, bool* success);

mell_result mell_copper_link_setup_m88(mell_hw* hw);
mell_result mell_copper_link_setup_m88_gen2(mell_hw* hw);
mell_result mell_copper_link_setup_rux(mell_hw* hw);
mell_result mell_copper_link_setup_merro(mell_hw* hw);
mell_result mell_apply_master_slave_mode(mell_hw* hw);

// Applies mac.forced_speed_duplex to CTRL (written) and to the PHY control word (left for the
// caller to write); flow control becomes none.
void mell_phy_force_speed_duplex_setup(mell_hw* hw, uint16_t* phy_ctrl);
mell_result mell_phy_force_speed_duplex_m88(mell_hw* hw);
mell_result mell_phy_force_speed_duplex_rux(mell_hw* hw);
mell_result mell_phy_force_speed_duplex_pov(mell_hw* hw);
mell_result mell_phy_force_speed_duplex_merro(mell_hw* hw);

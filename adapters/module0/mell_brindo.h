// The Brindo family's SGMII queries that the module's PHY overrides ask.
#pragma once

#include "mell_type.h"

constexpr uint32_t MELL_MDIC = 0x00020;
constexpr uint32_t MELL_MDICNFG = 0x00E04;
constexpr uint32_t MELL_MDIO_EXTERNAL = 0x80000000;  // bit 31 of MDIC (types 31, 32) or MDICNFG (33 to 37)

// The port's PHY is an external PHY behind SGMII.
bool mell_sgmii_active_brindo(mell_hw* hw);
// The SGMII PHY is reached over MDIO rather than I2C.
bool mell_sgmii_uses_mdio_brindo(mell_hw* hw);

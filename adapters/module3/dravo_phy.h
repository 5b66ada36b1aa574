// The generic PHY operation set.
#pragma once

#include <cstdint>

#include "dravo_type.h"

int32_t dravo_init_phy_ops_generic(dravo_hw* hw);

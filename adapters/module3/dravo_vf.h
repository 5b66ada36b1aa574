// The virtual functions' operation initialiser.
#pragma once

#include <cstdint>

#include "dravo_type.h"

int32_t dravo_init_ops_vf(dravo_hw* hw);

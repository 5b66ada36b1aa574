// The Tovik generation's operation initialiser.
#pragma once

#include <cstdint>

#include "dravo_type.h"

int32_t dravo_init_ops_Tovik(dravo_hw* hw);

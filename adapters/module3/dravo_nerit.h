// The nerit generation's operation initialiser.
#pragma once

#include <cstdint>

#include "dravo_type.h"

int32_t dravo_init_ops_nerit(dravo_hw* hw);

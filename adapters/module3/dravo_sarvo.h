// The Sarvo generation's operation initialiser.
#pragma once

#include <cstdint>

#include "dravo_type.h"

int32_t dravo_init_ops_Sarvo(dravo_hw* hw);

// The operation initialisers of the embedded Sarvo variants x and a.
#pragma once

#include <cstdint>

#include "dravo_type.h"

int32_t dravo_init_ops_SarvoEM_x(dravo_hw* hw);
int32_t dravo_init_ops_SarvoEM_a(dravo_hw* hw);

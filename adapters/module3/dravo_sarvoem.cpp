// The operation initialisers of the embedded Sarvo variants x and a.
// The operation set is not part of this build: the initialiser fills nothing and answers as an
// empty slot does.
#include "dravo_sarvoem.h"

int32_t dravo_init_ops_SarvoEM_x(dravo_hw* /*hw*/) { return DRAVO_NOT_IMPLEMENTED; }

int32_t dravo_init_ops_SarvoEM_a(dravo_hw* /*hw*/) { return DRAVO_NOT_IMPLEMENTED; }

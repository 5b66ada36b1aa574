// The generic MAC and EEPROM operation set.
// The operation set is not part of this build: the initialiser fills nothing and answers as an
// empty slot does.
#include "dravo_common.h"

int32_t dravo_init_ops_generic(dravo_hw* /*hw*/) { return DRAVO_NOT_IMPLEMENTED; }

// The olvan generation's operation initialiser.
// The operation set is not part of this build: the initialiser fills nothing and answers as an
// empty slot does.
#include "dravo_olvan.h"

int32_t dravo_init_ops_olvan(dravo_hw* /*hw*/) { return DRAVO_NOT_IMPLEMENTED; }

// 100G shared code: the loadable packet-processing package as the hardware record keeps it.
#pragma once

#include "halv_type.h"

// Drops the device segment reference and frees the kept package copy (if any), clearing the copy
// and its size. The pipeline tables filled from the package stay as they are. A null hw is ignored.
void halv_free_seg(halv_hw* hw);

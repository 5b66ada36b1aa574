// 100G shared code: the loadable packet-processing package as the hardware record keeps it.
#include "halv_flexpak.h"

#include "halv_osdep.h"

void halv_free_seg(halv_hw* hw) {
    if (hw == nullptr) return;
    if (hw->pkg_copy != nullptr) {
        halv_free(hw, hw->pkg_copy);
        hw->pkg_copy = nullptr;
        hw->pkg_size = 0;
    }
    hw->seg = nullptr;
}

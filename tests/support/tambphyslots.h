// Gives an opened gigabit handle PHY register slots through the shared code's PHY operations where
// the module leaves them empty, so that the link and loopback operations reach the model's PHY.
#pragma once

#include "../../adapters/module0/tamb_i.h"
#include "kop.h"

inline void TambFillEmptyPhySlots(KOP_ADAPTER_HANDLE handle) {
    KOP_ADAPTER_FUNCTIONS& table = handle->Functions;
    if (table.ReadPhyRegister16 == nullptr) {
        table.ReadPhyRegister16 = [](KOP_ADAPTER_HANDLE h, uint32_t reg, uint16_t* value) -> uint32_t {
            mell_hw& hw = _KopTambGetFamilyState(h)->hw;
            return hw.phy.ops.read_reg(&hw, reg, value) == 0 ? KOP_SUCCESS : KOP_NOT_IMPLEMENTED;
        };
    }
    if (table.WritePhyRegister16 == nullptr) {
        table.WritePhyRegister16 = [](KOP_ADAPTER_HANDLE h, uint32_t reg, uint16_t value) -> uint32_t {
            mell_hw& hw = _KopTambGetFamilyState(h)->hw;
            return hw.phy.ops.write_reg(&hw, reg, value) == 0 ? KOP_SUCCESS : KOP_NOT_IMPLEMENTED;
        };
    }
}

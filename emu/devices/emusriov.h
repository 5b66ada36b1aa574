// The machine line of a virtual function an SR-IOV physical function adds to the bus: its location,
// the PF's vendor, subsystem IDs and revision, the VF device ID and model, and vf_parent= the PF's
// packed location (a model adds its own keys, such as BARs, to the line).
#pragma once

#include <cstdint>
#include <string>

#include "emupci.h"

namespace emu {

EmuFunctionDesc EmuVfFunctionDesc(const EmuPciFunction& pf, const EmuPciLocation& where, uint32_t index,
                                  uint32_t device, const std::string& model);

// Where VF `index` of an SR-IOV physical function sits: where the families' VF scans look for it. The
// PF's packed location with bits 14:8 (the device and the low two function bits) = (first-VF offset
// >> 3) + stride x index, and bit 15 (the high function bit) the PF's bit 13 (its low function bit).
uint32_t EmuSriovVfLocation(const EmuPciFunction& pf, uint32_t index);

}  // namespace emu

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

}  // namespace emu

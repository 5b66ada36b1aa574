// Firmware table scans (ACPI, MCFG, ASF, SMBIOS, interrupt routing, iBFT).
#pragma once

#include <cstdint>

#include "kopstatus.h"
#include "koptypes.h"

uint32_t KopGetPciExpressConfigAddress(uint32_t packed_location, uint64_t* address);

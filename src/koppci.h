// PCI and PCI Express configuration access, the bus scan and device records.
#pragma once

#include <cstdint>

#include "kopstatus.h"
#include "koptypes.h"

// Cleared by platform start-up.
void _KopClearSubstituteDeviceTable();
void _KopClearPciExpConfigStore();

uint32_t _KopGetDeviceInformationOs(KOP_DEVICE_LOCATION location, KOP_DEVICE* device);
uint32_t KopReadPciConfig32(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t* value);

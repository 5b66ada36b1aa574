// The newest 10G generation's claim of the PHY interface: a firmware PHY command instead of the
// software/firmware semaphore of the older generations.
#pragma once

#include <cstdint>

#include "kop.h"

// Claims (claim true) or gives back an interface of the port's PHY: 1 for a bad handle, the tools
// path's failure, or 0xC86A0A02 when the firmware refuses the command.
uint32_t _KopRuvikSetPhyInterface(KOP_ADAPTER_HANDLE handle, uint8_t interface_number, bool claim);
uint32_t _KopRuvikAcquirePhyInterface(KOP_ADAPTER_HANDLE handle);
uint32_t _KopRuvikReleasePhyInterface(KOP_ADAPTER_HANDLE handle);

// Adapter module 3: SR-IOV on a 10G physical function: enabling and disabling its virtual functions,
// listing them as extended device locations, and the device record of such a location built from its
// parent; the indirect access to a VF's configuration space through the parent's registers.
#pragma once

#include <cstdint>

#include "kop.h"

// The VFs the last enable or disable left enabled (process-wide; the scan lists from it).
extern uint32_t Global_DravoVfCount;

// Enables `count` VFs (at most 64 when the configuration's count field is clear) or disables them.
uint32_t _KopDravoEnableVirtualDevices(KOP_ADAPTER_HANDLE handle, uint32_t count, uint8_t enable);
// Out count: the enabled VFs. Locations: at most *count on input (the caller's room) of them,
// max(1, enabled AND 0xF) when there is room; extended locations of module 3 with the VF flag.
uint32_t _KopDravoScanForEnabledVirtualDevices(KOP_ADAPTER_HANDLE handle, KOP_DEVICE_LOCATION* locations,
                                               uint32_t* count);
// The device record of a VF location, from its parent (nerit or Tovik).
uint32_t _KopDravoVirtGetDeviceInformation(KOP_DEVICE_LOCATION location, KOP_DEVICE* device);
// Byte 14 (the VF flag) of an extended location, else 0.
uint8_t _KopDravoIsVirtualFunctionLocation(const KOP_DEVICE_LOCATION* location);
// A VF handle's configuration dword `reg` (a dword number) through its parent's 0x11088/0x1108C.
uint32_t _KopDravoVirtReadIndirect(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t* value);
uint32_t _KopDravoVirtWriteIndirect(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value);

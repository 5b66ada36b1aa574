// The base-driver channel: interface lookup, the per-adapter socket and the driver's
// NVM, register and admin-command requests.
#pragma once

#include <cstdint>

#include "kopstatus.h"
#include "koptypes.h"

uint32_t _KopOsSpecFindInterfaceName(const KOP_DEVICE_LOCATION* location, char* interface_name /* 16 */,
                                     char* driver_instance /* 16 */);
uint32_t _KopOsSpecFindBaseDriverName(const KOP_DEVICE_LOCATION* location, char* buffer, uint32_t size);
bool _KopIsBaseDriverAvailable(const KOP_DEVICE_LOCATION* location);
uint32_t _KopConnectToBaseDriver(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDisconnectFromBaseDriver(KOP_ADAPTER_HANDLE handle);
uint32_t _KopStopBaseDriver(KOP_ADAPTER_HANDLE handle);
uint32_t _KopStartBaseDriver(KOP_ADAPTER_HANDLE handle);
uint32_t KopGetBaseDriverVersionById(uint32_t driver_id, char* version, uint32_t length);

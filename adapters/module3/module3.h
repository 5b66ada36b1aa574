// Adapter module 3's family detection: the 10G MAC-type lookup on a device's PCI identity, its
// family code, and the VF test by device ID.
#pragma once

#include <cstdint>

#include "dravo_type.h"
#include "kop.h"

// Family code by shared-code MAC type minus 1.
extern const KOP_MAC_TYPE KopDravoMacTypeTable[dravo_num_macs];

// The family code of a record that carries a PCI identity (its MAC type is set on the way), 0 when
// it is not a 10G device.
KOP_MAC_TYPE _KopDravoGetMacTypeFromSharedCode(dravo_hw* hw);
// The family code of a PCI configuration image (at least 64 bytes), 0 when it is not a 10G device.
KOP_MAC_TYPE _KopDravoGetMacTypeFromPci(const uint8_t* header);
bool _KopDravoIsDeviceSupported(const uint8_t* header);
// Sets the handle's MAC type from its PCI identity; true when a 10G MAC type was found.
bool _KopDravoSetAdapterMacType(KOP_ADAPTER_HANDLE handle);
// A VF device ID that the open and the function-table filler treat as a VF.
bool _KopDravoIsVirtualFunctionDevice(uint16_t device_id);

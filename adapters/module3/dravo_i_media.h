// Adapter module 3: the port's media type, the class of the plugged module, the supported physical
// layers, and whether the adapter or its PHY reports overheating.
#pragma once

#include <cstdint>

#include "kop.h"

uint32_t _KopDravoGetMediaType(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoGetSfpType(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoGetSupportedPhysicalLayerType(KOP_ADAPTER_HANDLE handle, uint64_t* layers);
uint32_t _KopDravoCheckOverheating(KOP_ADAPTER_HANDLE handle, uint8_t* overheated);
uint32_t _KopSarvoEmTCheckOverheating(KOP_ADAPTER_HANDLE handle, uint8_t* overheated);

// Adapter module 0 (the gigabit family): the port's media and the speeds its link can reach.
#pragma once

#include <cstdint>

#include "kop.h"

// Media codes: 0 copper, 1 fibre, 3 internal SerDes, 0xFFFF unknown (also for a bad handle).
uint32_t _KopTambGetMediaType(KOP_ADAPTER_HANDLE handle);
// The speed/duplex bits the port can reach; KOP_INVALID_PARAMETER for a null output, else 0.
uint32_t _KopTambGetLinkCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities);

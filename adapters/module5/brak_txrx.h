// Adapter module 5: the adapter's MAC address and its maximum packet size.
#pragma once

#include <cstdint>

#include "brak_i.h"
#include "kop.h"

// The register whose bits 16-31 hold the largest frame, and the packet size's upper bound.
constexpr uint32_t BRAK_MAX_FRAME_REGISTER = 0x1E2140;
constexpr uint32_t BRAK_MAX_PACKET_SIZE = 9728;

uint32_t _KopBrakReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address);
uint32_t _KopBrakCalculateMaxPacketSize(KOP_ADAPTER_HANDLE handle);

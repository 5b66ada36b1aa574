// Adapter module 3: the controller's clear-on-read statistics registers accumulated into the family
// state's block of 64-bit counters, handed out whole, and cleared.
#pragma once

#include <cstdint>

#include "kop.h"

constexpr uint32_t KOP_DRAVO_STATISTICS_BYTES = 1600;

uint32_t _KopDravoGetAdapterStatistics(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t length);
uint32_t _KopDravoOlvanGetAdapterStatistics(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t length);
uint32_t _KopDravoClearAdapterStatistics(KOP_ADAPTER_HANDLE handle);

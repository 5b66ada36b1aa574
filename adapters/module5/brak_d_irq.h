// The 40G family's tests of hardware signals: the MSI and MSI-X interrupt tests, the transmit FIFO's
// backpressure test (25G pair), the external PHY's overheating-alarm test (25G pair) and the cable
// test through the 10GBASE-T PHY's reflectometry (copper set).
#pragma once

#include <cstdint>

#include "vrex.h"

// The record a cable test fills (44 bytes).
struct VREX_BRAK_CABLE_PAIR {
    uint32_t Status;    // 0 no fault, 1 short, 2 open, 3 test failed or pair busy
    uint32_t Distance;  // metres
};
struct VREX_BRAK_CABLE_QUALITY {
    uint32_t OverallStatus;
    uint32_t ShortestFaultDistance;  // metres
    uint32_t FaultyPairs;
    VREX_BRAK_CABLE_PAIR Pairs[4];  // A, B, C, D
};
static_assert(sizeof(VREX_BRAK_CABLE_QUALITY) == 44);

// Cable status words beside the record.
constexpr uint32_t VREX_BRAK_CABLE_GOOD = 9;
constexpr uint32_t VREX_BRAK_CABLE_FAULT = 0;

uint32_t _VrexBrakTestAdapterInterrupt(VREX_ADAPTER_NODE* node);
uint32_t _VrexBrakTestAdapterMsiXInterrupts(VREX_ADAPTER_NODE* node);
uint32_t _VrexBrakTestFifo(VREX_ADAPTER_NODE* node, int32_t* stop);
uint32_t _VrexBrakDoxTemperatureThresholdTest(VREX_ADAPTER_NODE* node);
// `quality` is a VREX_BRAK_CABLE_QUALITY.
uint32_t _VrexBrakGetCableQualityAq(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality);

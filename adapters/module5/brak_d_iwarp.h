// The 40G family's tests of the RDMA protocol engine.
#pragma once

#include <cstdint>

#include "vrex.h"

// Brings the engine up on VSI 0, adds and removes one ARP entry and releases the engine: 0,
// 0xC86A2001 for a node without handle, 0xC86B6009 when a step fails.
uint32_t _VrexBrakPreconfiguredPeBasicTest(VREX_ADAPTER_NODE* node);

// The 40G family's tests of the RDMA protocol engine.
#pragma once

#include <cstdint>

#include "vrex.h"

// Brings the engine up on VSI 0, adds and removes one ARP entry and releases the engine: 0,
// 0xC86A2001 for a node without handle, 0xC86B6009 when a step fails.
uint32_t _VrexBrakPreconfiguredPeBasicTest(VREX_ADAPTER_NODE* node);

// Builds two queues of an iWARP connection on the adapter's own port and sends five 1,024-byte
// buffers from queue 1 into receives posted on queue 2, checking every completion and the data
// that arrived. 0 when all five arrived intact, 0xC86A2001 for a node without handle, 0xC86B6009
// for any failed step; everything built is released on every path.
uint32_t _VrexBrakPreconfiguredIwarpLoopbackTest(VREX_ADAPTER_NODE* node);

// The Yelk and Frusk adapters' QAV tests (tamb_d_qav.cpp): credit-based shaping of one and two
// queues, launch-time (fetch timer) transmission and strict priority between the transmit queues,
// all measured in internal loopback through one engine.
#pragma once

#include <cstdint>

#include "vrex.h"

// Test ids the engine takes (the library's test-name table).
constexpr uint32_t VREX_YELK_QAV_BANDWIDTH_1Q = 0x33;
constexpr uint32_t VREX_YELK_QAV_BANDWIDTH_2Q = 0x34;
constexpr uint32_t VREX_YELK_QAV_PRIORITY = 0x35;
constexpr uint32_t VREX_YELK_QAV_FETCH_CONST_TIME = 0x36;

// Limits of the configuration.
constexpr uint32_t VREX_QAV_MAX_PACKET_SIZE = 9727;
constexpr uint32_t VREX_QAV_MAX_TX_BUFFER = 60;
constexpr uint32_t VREX_QAV_MAX_PREFETCH = 16;
constexpr uint32_t VREX_QAV_MAX_IDLE_SLOPE = 61034;

// One transmit queue's QAV settings.
struct VREX_QAV_QUEUE_ENTRY {
    uint8_t Enabled;
    uint32_t TxBufferSize;        // at most 60
    uint8_t TxPrefetchThreshold;  // at most 16
    uint8_t MainQueuePriority;    // 0 or 1
    uint8_t QavQueuePriority;     // 0 to 3; queues 0 and 1 only
    uint8_t SrModeEnabled;
    uint32_t IdleSlope;  // at most 61,034; queues 0 and 1 only
    uint32_t CreditMax;  // queues 0 and 1 only
};

// The QAV settings of a test.
struct VREX_QAV_CONFIGURATION {
    uint32_t TxPacketMaxSize;  // bytes, at most 9,727
    uint8_t QavModeActive;
    uint32_t FetchingPolicy;  // 0 round robin, 1 most empty first
    uint32_t LaunchPolicy;    // 0 strict priority, 1 stream reservation
    uint8_t FetchTimerEnabled;
    uint8_t LaunchTimerEnabled;
    VREX_QAV_QUEUE_ENTRY* Queues;  // one per transmit queue
    uint8_t NumberOfQueues;
};

// One queue's expected and measured bandwidth (bits per second).
struct VREX_QAV_BANDWIDTH {
    uint64_t Expected;
    uint64_t ExpectedMin;
    uint64_t ExpectedMax;
    uint64_t Last;
    uint64_t Lowest;
    uint64_t Highest;
};

// Queues whose bandwidth the engine keeps.
constexpr uint32_t VREX_QAV_MAX_QUEUES = 16;

// The QavTestsEngine slot: runs test `test_id`; 0 or a status word.
uint32_t _VrexYelkQavTestsEngine(VREX_ADAPTER_NODE* node, uint32_t test_id, void* argument, int32_t* stop);

uint32_t _VrexConfigureQavTest(VREX_ADAPTER_NODE* node, uint32_t test_id, KOP_LINK_SETTINGS* link_settings,
                               VREX_QAV_CONFIGURATION* configuration);
uint32_t _VrexSetQavConfigurationGlobalParameters(VREX_ADAPTER_NODE* node, const VREX_QAV_CONFIGURATION* configuration);
uint32_t _VrexSetQavConfigurationQueueParameters(VREX_ADAPTER_NODE* node, uint32_t queue,
                                                 const VREX_QAV_CONFIGURATION* configuration);
// 0 saves the registers a QAV test changes, 1 writes them back (only after a save).
void _VrexYelkSaveRestoreQavRegisters(VREX_ADAPTER_NODE* node, uint32_t restore);
// The queue to give the next frame, or 0xFF for none.
uint32_t _VrexYelkQavNextQueue(VREX_ADAPTER_NODE* node, uint32_t test_id, uint32_t stage, uint32_t* underruns);
// Whether the stage just finished met the expected bandwidth (stage 0 sets the expectations).
bool _VrexYelkQavCheckBandwidth(VREX_ADAPTER_NODE* node, uint32_t test_id, uint32_t stage);
uint32_t _VrexYelkQavPriorityTest(VREX_ADAPTER_NODE* node);

// The bandwidth record of a queue as the last check left it (null past the queues kept).
const VREX_QAV_BANDWIDTH* _VrexYelkQavBandwidth(uint32_t queue);

// The diagnostics test engine: preparing an adapter for a test, the transmit and receive engine,
// the lock-step, multi-adapter and threaded tests, and the multi-queue receive. The generic
// functions here are what the families store in their test-table slots.
#pragma once

#include <cstdint>

#include "vrex.h"

// Per-queue data of a multi-queue test; the node's PerQueueThreadData points to one per queue.
struct VREX_QUEUE_THREAD_DATA {
    uint8_t* TransmitBuffer;  // VREX_FRAME_BUFFER_SIZE bytes
    uint8_t* ReceiveBuffer;   // VREX_FRAME_BUFFER_SIZE bytes
    uint8_t MacAddress[6];    // the queue's address
    VREX_PACKET_HEADER_STACK* HeaderStack;  // private copy of the node's stack
    uint64_t PacketsReceived;
    uint64_t PacketsSent;
};

// One per queue thread.
struct VREX_QUEUE_THREAD_CONTEXT {
    VREX_ADAPTER_NODE* Node;
    VREX_TXRX_PARAMETERS* Parameters;
    uint8_t Destination[6];
    uint32_t Queue;
    uint16_t DataLength;
    uint8_t* Data;
    KOP_THREAD Thread;
    int32_t* Stop;
    uint32_t Result;
};

// Read by the transmit bodies (the threaded test's and the same-packet one).
struct VREX_TRANSMIT_THREAD_RECORD {
    VREX_ADAPTER_NODE* Node;
    VREX_TXRX_PARAMETERS* Parameters;
    uint64_t FramesLeft;  // same-packet body: PacketsToSend at the start
    uint32_t BatchSize;   // same-packet body: frames asked for per KopTransmitPackets
    uint8_t* TransmitBuffer;
    int32_t* Stop;
    const uint8_t* Destination;
    uint16_t DataLength;
    uint8_t* Data;
    uint32_t Result;
};

// Read by the receive body.
struct VREX_RECEIVE_THREAD_RECORD {
    VREX_ADAPTER_NODE* Node;
    VREX_TXRX_PARAMETERS* Parameters;
    uint8_t* ExpectedFrame;  // null without VerifyReceiveData
    uint32_t ExpectedLength;
    uint8_t* ReceiveBuffer;
    int32_t* Stop;
    uint32_t Result;
};

// Library-wide round-robin indices of the queue selection (never reset by the engine).
extern uint32_t Global_VrexNextTxQueue;
extern uint32_t Global_VrexLastRxQueue;

constexpr uint32_t VREX_NO_LIMIT = 0xFFFFFFFF;  // PacketsToSend / queue numbers: no limit, round robin

// ---- preparing an adapter ----
bool _VrexCheckForValidLinkState(VREX_ADAPTER_NODE* node);
bool _VrexPollForValidLink(VREX_ADAPTER_NODE* node, int32_t* stop, uint32_t timeout_ms);
// The link poll itself: every 100 ms the progress callback and a look at the link, until the link is
// usable (true), `timeout` ms have passed or the stop flag (null: none) reads 1 (false).
bool _VrexPollForValidLinkUntil(VREX_ADAPTER_NODE* node, int32_t* stop, uint32_t timeout);
void _VrexDetermineAndRunTxRxCallback(VREX_ADAPTER_NODE* node);
uint32_t _VrexStartAdapterForTest(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  KOP_LINK_SETTINGS* link_settings, uint8_t enable);
// Resets the link for a test: with the caller's settings, else into the node's default loopback
// mode (nothing to do without one). A link that does not come up is no failure of the reset.
uint32_t _VrexResetLinkForTest(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings);
bool _VrexWaitForLinkOrDelay(VREX_ADAPTER_NODE* node, int32_t* stop, uint32_t timeout_ms, uint8_t ignore_link);
uint32_t _VrexGenericTestForLink(VREX_ADAPTER_NODE* node, int32_t* stop);
uint32_t VrexGetDefaultLinkSettings(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings);

// ---- the transmit and receive engine ----
void _VrexSelectTestQueue(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint8_t transmit);
uint32_t _VrexSendOnePacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t queue,
                            uint8_t* frame, uint32_t length, uint32_t* options);
uint32_t _VrexUpdateTxStats(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t count,
                            uint32_t queue);
uint32_t _VreXsetIpSec(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t frame_number);
uint32_t _VrexTransmit(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, const uint8_t* destination,
                       uint16_t data_length, uint8_t* data, int32_t* stop);
uint32_t _VrexGenericTestTransmit(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  KOP_LINK_SETTINGS* unused, const uint8_t* destination, uint16_t data_length,
                                  uint8_t* data, int32_t* stop);
uint32_t _VrexGenericTransmitSamePacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                        const uint8_t* destination, uint16_t data_length, uint8_t* data,
                                        int32_t* stop);
uint32_t _VrexGenericTransmitSamePacketThread(void* record);  // VREX_TRANSMIT_THREAD_RECORD
uint32_t _VrexGenericTestBlastTransmit(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                       KOP_LINK_SETTINGS* link_settings, const uint8_t* destination, uint8_t* data,
                                       int32_t* stop);
uint32_t _VrexCustomBlastTransmit(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  const uint8_t* destination, int32_t* stop);
uint32_t _VrexWaitForRxResources(VREX_ADAPTER_NODE* node, uint32_t queue, uint32_t milliseconds);
// The receive side of the families' IPv4 checksum test: waits up to 200 ms for a frame on the current
// receive queue and takes it with its descriptor; when it is the adapter's, the status word (the low 32
// bits of the descriptor's second half) with none of `indication_bits` set fails validation, else
// `checksum_good` is 1 when the checksum error bits 22-24 are all clear. `allocation_failure`, when given,
// is logged if the 16 KB buffer cannot be had.
uint32_t _VrexReceiveAndCheckIpv4(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint8_t* checksum_good,
                                  uint32_t indication_bits, uint32_t failure_log, const char* allocation_failure);
// The same with the family's own checksum error bits of the status word.
uint32_t _VrexReceiveAndCheckIpv4Errors(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                        uint8_t* checksum_good, uint32_t indication_bits, uint32_t error_bits,
                                        uint32_t failure_log, const char* allocation_failure);
bool _VrexIsPacketForAdapter(VREX_ADAPTER_NODE* node, const uint8_t* frame, VREX_TXRX_PARAMETERS* parameters,
                             uint32_t queue);
bool _VrexIsPacketForAdapterOnQueue0(VREX_ADAPTER_NODE* node, const uint8_t* frame, VREX_TXRX_PARAMETERS* parameters);
uint32_t _VrexPollForAndReceivePacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t queue,
                                      uint8_t* buffer, uint32_t* length, int32_t* stop, uint32_t* receive_flags);
bool _VrexComparePacketData(VREX_ADAPTER_NODE* node, const uint8_t* received, uint32_t received_length,
                            const uint8_t* sent, uint32_t sent_length, uint32_t verify_percentage);
bool _VrexComparePacketDataFromOffset(VREX_ADAPTER_NODE* node, const uint8_t* first, uint32_t first_length,
                                      const uint8_t* second, uint32_t second_length, uint32_t offset);
bool _VrexComparePacketDataWhole(VREX_ADAPTER_NODE* node, const uint8_t* received, uint32_t received_length,
                                 const uint8_t* sent, uint32_t sent_length, uint32_t verify_percentage);
bool _VrexComparePacketDataAll(VREX_ADAPTER_NODE* node, void* unused, const uint8_t* received,
                               uint32_t received_length, const uint8_t* sent, uint32_t sent_length);
bool _VrexCheckPacketDataCrc(VREX_ADAPTER_STATISTICS* statistics, uint64_t packet_format, const uint8_t* frame,
                             uint32_t length, const uint8_t* sent);
bool _VrexVerifyReceivedPacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, const uint8_t* received,
                               uint32_t received_length, const uint8_t* sent, uint32_t sent_length);
uint32_t _VrexReceive(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint16_t data_length,
                      uint8_t* data, int32_t* stop);
uint32_t _VrexGenericTestReceive(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                 KOP_LINK_SETTINGS* unused, uint16_t data_length, uint8_t* data, int32_t* stop);
uint32_t _VrexGenericPerformBerTransmit(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings,
                                        VREX_TXRX_PARAMETERS* parameters, void* state);
uint32_t _VrexGenericPerformBerReceive(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings,
                                       VREX_TXRX_PARAMETERS* parameters, void* state);
uint32_t _VrexCalculateCurrentWireSpeed(VREX_ADAPTER_NODE* node);
uint32_t _VrexWaitForBridgeGroupFrame(KOP_ADAPTER_HANDLE* handle, uint32_t timeout_ms, uint8_t* found,
                                      int32_t* stop);
uint32_t VrexTransmitAndReceiveSamePacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                          const uint8_t* destination, uint16_t data_length, uint8_t* data,
                                          int32_t* stop);

// ---- lock-step, multi-adapter and threaded tests ----
// The start every lock-step loop shares: a node, a link (or the caller's leave to go without), and
// the progress callback. Answers the status that ends the test before it starts, else 0.
uint32_t _VrexLockStepStart(VREX_ADAPTER_NODE* node, const VREX_TXRX_PARAMETERS* parameters, int32_t* stop);
uint32_t _VrexGenericTestTransmitAndReceive(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                            KOP_LINK_SETTINGS* unused, const uint8_t* destination,
                                            uint16_t data_length, uint8_t* data, int32_t* stop);
uint32_t _VrexGenericTestTransmitAndReceiveLockStep(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                                    const uint8_t* destination, uint16_t data_length,
                                                    uint8_t* data, int32_t* stop);
// The loopback core of the families' tests: passes of 5,000 frames sent lock-step (the request sets
// only the retry budget: 3, or one per 5,000 frames from 20,000 on), the adapter started again after a
// pass that missed a frame, the units stopped at the end. The family logs its own entry.
struct VREX_LOOPBACK_CORE {
    bool BroadcastUnlessSwitch;  // frames to the broadcast address (own address in switch loopback), else own
    bool ResendMissingFrame;     // a retry resends the missing frame (sent count - 1, or the received count
                                 // when BytesPerTransmit is set); else the sent count becomes the received one
    uint32_t ProgressLog;        // debug categories of the progress and failure lines
    uint32_t FailureLog;
};
uint32_t _VrexRunLoopbackCore(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                              KOP_LINK_SETTINGS* link_settings, uint16_t packet_type, uint8_t* data, int32_t* stop,
                              const VREX_LOOPBACK_CORE& core);
uint32_t _VrexGenericTestTransmitAndReceiveLockStepEx(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                                      const uint8_t* destination, uint16_t data_length,
                                                      uint8_t* data, int32_t* stop);
uint32_t _VrexGenericTestTransmitAndReceiveLockStepWithMngTolerance(VREX_ADAPTER_NODE* node,
                                                                    VREX_TXRX_PARAMETERS* parameters,
                                                                    const uint8_t* destination,
                                                                    uint16_t data_length, uint8_t* data,
                                                                    int32_t* stop);
uint32_t _VrexGenericTestTransmitAndReceiveLockStepWithTxOffload(VREX_ADAPTER_NODE* node,
                                                                 VREX_TXRX_PARAMETERS* parameters,
                                                                 const uint8_t* destination, uint16_t data_length,
                                                                 uint8_t* data, int32_t* stop);
uint32_t _VrexGenericTransmitReceiveThread(void* context);  // VREX_QUEUE_THREAD_CONTEXT
VREX_QUEUE_THREAD_CONTEXT* _VrexAllocateThreadContexts(VREX_ADAPTER_NODE* node, KOP_LOCK* lock, uint32_t count);
void _VrexFreeThreadContexts(VREX_ADAPTER_NODE* node, VREX_QUEUE_THREAD_CONTEXT* contexts, uint32_t count);
uint32_t _VrexRunThreads(KOP_THREAD_FUNCTION body, VREX_QUEUE_THREAD_CONTEXT* contexts, uint32_t count);
void _VrexSumThreadCounters(VREX_ADAPTER_NODE* node, uint32_t count);
uint32_t _VrexSetNextVlanTag(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t* options,
                             uint32_t* vlan_id);
bool _VrexCheckOffloadVerifyMode(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters);
uint32_t _VrexCheckVlanOfReceivedFrame(KOP_ADAPTER_HANDLE* handle, VREX_TXRX_PARAMETERS* parameters,
                                       uint32_t sent_options, uint32_t received_flags, uint32_t vlan_id,
                                       uint32_t receive_status);
uint32_t _VrexRunMultipleAdapterTxRx(VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                                     uint16_t data_length, uint8_t* data, int32_t* stop);
uint32_t _VrexGenericMultipleAdapterTxRx(VREX_TXRX_PARAMETERS* parameters, uint16_t data_length, uint8_t* data,
                                         int32_t* stop);
uint32_t _VrexLaunchMultipleAdapterExternalLoopback(VREX_TXRX_PARAMETERS* parameters, uint32_t setup,
                                                    int32_t* stop);
uint32_t _VrexGenericMultiTransmitAndReceiveLockStep(VREX_TXRX_PARAMETERS* parameters, int32_t* stop);
uint32_t _VrexGenericTransmitAndReceive(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                        const uint8_t* destination, uint16_t data_length, uint8_t* data,
                                        int32_t* stop);
uint32_t _VrexGenericTransmitThread(void* record);  // VREX_TRANSMIT_THREAD_RECORD
uint32_t _VrexGenericReceiveThread(void* record);   // VREX_RECEIVE_THREAD_RECORD
uint32_t _VrexGenericTransmitAndReceiveSamePacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                                  const uint8_t* destination, uint16_t data_length, uint8_t* data,
                                                  int32_t* stop);
uint32_t _VrexGenericTestTransmitAndReceiveIncPayload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                                      uint8_t* destination, int32_t* stop);

// ---- multi-queue receive ----
uint32_t _VrexGenericMultiQueueReceive(VREX_ADAPTER_NODE* node, int32_t* stop);
uint32_t _VrexClearQueueStatistics(VREX_ADAPTER_NODE* node);
// The offset of a received frame's 34-byte PTP header (PTP over Ethernet, VLAN-tagged or not, or
// over UDP to port 319 or 320), 0 when the frame is no PTP frame or too short to hold it.
uint32_t _VrexFindPtpHeader(const uint8_t* frame, uint32_t length);

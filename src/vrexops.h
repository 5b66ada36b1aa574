// The diagnostics library's public test operations: one per test-table slot (check the
// arguments, prepare the adapter, mark the node busy, call the slot, report), running a test by
// its id, the feature test operations that build their own parameter record, and the library's
// small services (status texts, link waits, scripts, MSI-X vectors, multi-queue receive, IPsec
// and 5-tuple test tables, virtual functions).
//
// Common rules: 1 for a null node (a few answer 0, as noted), 0xC86A0003 when the slot needed is
// empty. A stop flag is an i32 the operation sets to 0 when it starts and the caller sets to 1 to
// end the test early. A parameter record passed by value is copied; the slot gets the copy.
#pragma once

#include <cstdint>

#include "vrex.h"

// ---- loopback tests (slots 16-21) ----
uint32_t VrexTestLoopback(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, uint16_t data_length,
                          uint8_t* data, int32_t* stop, VREX_TXRX_PARAMETERS parameters);
uint32_t VrexTestPhyLoopback(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, uint16_t data_length,
                             uint8_t* data, int32_t* stop, VREX_TXRX_PARAMETERS parameters);
uint32_t VrexTestPcsPhyLoopback(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, uint16_t data_length,
                                uint8_t* data, int32_t* stop, VREX_TXRX_PARAMETERS parameters);
uint32_t VrexTestMacLoopback(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, uint16_t data_length,
                             uint8_t* data, int32_t* stop, VREX_TXRX_PARAMETERS parameters);
uint32_t VrexTestSwitchLoopback(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, uint16_t data_length,
                                uint8_t* data, int32_t* stop, VREX_TXRX_PARAMETERS parameters);
uint32_t VrexTestTcvrLoopback(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, uint16_t data_length,
                              uint8_t* data, int32_t* stop, VREX_TXRX_PARAMETERS parameters);

// ---- transmit and receive tests ----
uint32_t VrexTestTransmit(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, const uint8_t* destination,
                          uint16_t data_length, uint8_t* data, int32_t* stop, VREX_TXRX_PARAMETERS parameters);
uint32_t VrexTestBlastTransmit(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, const uint8_t* destination,
                               uint8_t* data, int32_t* stop, VREX_TXRX_PARAMETERS parameters);
uint32_t VrexTestReceive(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, uint16_t data_length,
                         uint8_t* data, int32_t* stop, VREX_TXRX_PARAMETERS parameters);
uint32_t VrexTestTransmitAndReceive(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings,
                                    const uint8_t* destination, uint16_t data_length, uint8_t* data, int32_t* stop,
                                    VREX_TXRX_PARAMETERS parameters);
uint32_t VrexTestSender(VREX_ADAPTER_NODE* node, uint32_t value, KOP_LINK_SETTINGS* link_settings,
                        uint16_t data_length, uint8_t* data, int32_t* stop);
uint32_t VrexTestResponder(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop,
                           VREX_TXRX_PARAMETERS parameters);
uint32_t VrexTestTransmitAndReceiveIncPayload(VREX_ADAPTER_NODE* node, uint8_t* argument, int32_t* stop,
                                              VREX_TXRX_PARAMETERS parameters);
uint32_t VrexTestTransmitAndReceiveLockStepForQueues(VREX_ADAPTER_NODE* node, const uint8_t* destination,
                                                     uint16_t data_length, uint8_t* data, int32_t* stop,
                                                     VREX_TXRX_PARAMETERS parameters);
uint32_t VrexTestTransmitAndReceiveLockStep(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings,
                                            const uint8_t* destination, uint16_t data_length, uint8_t* data,
                                            int32_t* stop, VREX_TXRX_PARAMETERS parameters);

// ---- register, interrupt and other single-slot tests ----
uint32_t VrexTestAdapterRegisters(VREX_ADAPTER_NODE* node, uint32_t* argument, int32_t* stop);
uint32_t VrexTestAdapterInterrupt(VREX_ADAPTER_NODE* node);
uint32_t VrexTestAdapterMsiXInterrupts(VREX_ADAPTER_NODE* node);
uint32_t VrexTestFifo(VREX_ADAPTER_NODE* node, int32_t* stop);
uint32_t VrexTestForLink(VREX_ADAPTER_NODE* node, int32_t* stop);
uint32_t VrexTestEeprom(VREX_ADAPTER_NODE* node);
uint32_t VrexTestIpSecurity(VREX_ADAPTER_NODE* node, void* argument, int32_t* stop);
uint32_t VrexTestForModem(VREX_ADAPTER_NODE* node, int32_t* stop);
uint32_t VrexTestOmv(VREX_ADAPTER_NODE* node);
uint32_t VrexTestFirmwareInterface(VREX_ADAPTER_NODE* node);
uint32_t VrexTdrTest(VREX_ADAPTER_NODE* node, char* argument, int32_t* stop);
uint32_t VrexTestShadowRam(VREX_ADAPTER_NODE* node);
uint32_t VrexTestDmac(VREX_ADAPTER_NODE* node);
uint32_t VrexTestFlashSecurity(VREX_ADAPTER_NODE* node);
uint32_t VrexTestEcc(VREX_ADAPTER_NODE* node, int32_t* stop);
uint32_t VrexTestMemoryShorts(VREX_ADAPTER_NODE* node, int32_t* stop);
uint32_t VrexExternalLoopbackTest(VREX_ADAPTER_NODE* node, void* argument, uint64_t value, int32_t* stop);
uint32_t VrexTestQavStreamReservation1Queue(VREX_ADAPTER_NODE* node, void* argument, int32_t* stop);
uint32_t VrexTestQavStreamReservation2Queues(VREX_ADAPTER_NODE* node, void* argument, int32_t* stop);
uint32_t VrexTestQavPriority(VREX_ADAPTER_NODE* node, void* argument, int32_t* stop);
uint32_t VrexTestQavConstantFetchTime(VREX_ADAPTER_NODE* node, void* argument, int32_t* stop);

// ---- pass-through operations ----
uint32_t VrexGetIeeeStats(VREX_ADAPTER_NODE* node, uint64_t* statistics);
uint32_t VrexReserved9(VREX_ADAPTER_NODE* node, void* first, uint32_t second, void* third, void* fourth,
                       void* fifth);
uint32_t VrexSetupZonqForTest(VREX_ADAPTER_NODE* node, uint32_t* address_count, uint32_t* pool_count,
                              uint32_t* queues_per_pool, uint8_t* multi_queue, uint32_t enable);
uint32_t VrexCalculateCurrentWireSpeed(VREX_ADAPTER_NODE* node);
uint32_t VrexGetTotalBytesTransmitted(VREX_ADAPTER_NODE* node, uint64_t* bytes);
uint32_t VrexGetTotalBytesReceived(VREX_ADAPTER_NODE* node, uint64_t* bytes);
bool VrexIsDesSupported(VREX_ADAPTER_NODE* node, uint32_t kind);
uint32_t VrexGetCableQuality(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality);
uint32_t VrexTestCircuitBreakerFilter(VREX_ADAPTER_NODE* node);
uint32_t VrexTestPhyPowerDown(VREX_ADAPTER_NODE* node);
uint32_t VrexTestLinkDisconnect(VREX_ADAPTER_NODE* node, uint8_t prepare, void* first, void* second, void* third,
                                void* fourth);
uint32_t VrexTestIov(VREX_ADAPTER_NODE* node, int32_t* first);
uint32_t VrexTestRxFilters(VREX_ADAPTER_NODE* node, int32_t* stop, void* first, void* second, void* third,
                           void* fourth);
uint32_t VrexVerifyNvmAutoload(VREX_ADAPTER_NODE* node, int32_t* stop);
uint32_t VrexTestFanFailure(VREX_ADAPTER_NODE* node, void* first, void* second, void* third, void* fourth,
                            void* fifth);
uint32_t VrexCheckHwAlarm(VREX_ADAPTER_NODE* node);
uint32_t VrexTestOverheatingAlarms(VREX_ADAPTER_NODE* node);
uint32_t VrexTestEee(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                     int32_t* stop);
uint32_t VrexPreconfiguredPeBasicTest(VREX_ADAPTER_NODE* node);
uint32_t VrexPreconfiguredIwarpLoopbackTest(VREX_ADAPTER_NODE* node);
uint32_t VrexTestPushMode(VREX_ADAPTER_NODE* node, int32_t* argument);
uint32_t VrexConfigureFiltersForTunneledPackets(VREX_ADAPTER_NODE* node, uint32_t value, void* argument);
uint32_t VrexCleeanUpFiltersForTunneledPackets(VREX_ADAPTER_NODE* node, uint32_t value, void* argument);
uint32_t VrexPreconfiguredExtendedMacLoopback(VREX_ADAPTER_NODE* node, int32_t* stop, void* unused, void* first,
                                              void* second, void* third);
uint32_t VrexPreconfiguredExtendedPhyLoopback(VREX_ADAPTER_NODE* node, int32_t* stop, void* unused, void* first,
                                              void* second, void* third);
uint32_t VrexGetOmvStatus(VREX_ADAPTER_NODE* node, uint32_t* state, uint32_t* code, uint32_t* mode, void* first,
                          void* second);
uint32_t VrexTestHwAlarms(VREX_ADAPTER_NODE* node, void* first, void* second, void* third, void* fourth,
                          void* fifth);
// The milliseconds to link (0 for a null node): the family's slot with the time limit, else the
// generic time-to-link test with the stop flag.
uint32_t VrexTestTimeToLink(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, uint32_t time_limit_ms,
                            int32_t* stop);
uint32_t VrexTestFlash(VREX_ADAPTER_NODE* node);

// ---- timesync, responder and peer tests ----
uint32_t VrexTestTimesync(VREX_ADAPTER_NODE* node, VREX_TIMESYNC_PARAMETERS* timesync, int32_t* argument);
uint32_t VrexFindResponder(VREX_ADAPTER_NODE* node, uint8_t* responder, KOP_LINK_SETTINGS* link_settings,
                           int32_t* stop);
uint32_t VrexTestPeerSenderResponder(VREX_ADAPTER_NODE* node, const KOP_DEVICE_LOCATION* peer, int32_t* stop);
uint32_t VrexTestDualAdapterSenderResponder(VREX_ADAPTER_NODE* sender, VREX_ADAPTER_NODE* responder,
                                            VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                                            uint16_t data_length, uint8_t* data, int32_t* stop);
// At most 70 bytes of data go into the 100-byte command frame; a null destination is broadcast.
uint32_t VrexSendCommandFrame(VREX_ADAPTER_NODE* node, const uint8_t* data, const uint8_t* destination,
                              uint32_t command, uint32_t data_length);
uint32_t VrexPerformRemoteBerReceive(VREX_ADAPTER_NODE* node, uint32_t speed, uint64_t frames, int32_t* stop,
                                     uint64_t* statistics);
uint32_t VrexPerformRemoteBerTransmit(VREX_ADAPTER_NODE* node, uint32_t speed_index, int32_t* stop);

// ---- bit-error-rate tests ----
uint32_t VrexPerformBerTransmit(VREX_ADAPTER_NODE* node, uint32_t speed, uint64_t frames, void* data);
uint32_t VrexPerformBerReceive(VREX_ADAPTER_NODE* node, uint32_t speed, uint64_t frames, void* data);

// ---- multi-adapter ----
uint32_t VrexTestMultipleAdapters(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint16_t data_length,
                                  uint8_t* data, int32_t* stop);
uint32_t VrexLaunchMultipleAdapterExternalLoopback(uint32_t setup, int32_t* stop, VREX_TXRX_PARAMETERS parameters);

// ---- running a test by its id ----
struct VREX_TEST_NAME {
    uint32_t Id;
    const char* Name;
};
extern const VREX_TEST_NAME VrexTestNameString[];
// The callback takes the node as its context.
uint32_t VrexPerformDiagnosticTest(VREX_ADAPTER_NODE* node, VREX_TXRX_CALLBACK callback, uint32_t interval_ms,
                                   uint64_t test_id, int32_t* stop, void* argument, uint64_t value);
const char* VrexGetTestName(uint32_t test_id);
uint32_t VrexGetSupportedTests(VREX_ADAPTER_NODE* node, uint32_t* count, uint32_t* ids);
bool VrexIsTestSupported(VREX_ADAPTER_NODE* node, uint32_t test_id);
uint32_t VrexPreconfiguredMacLoopbackTest(VREX_ADAPTER_NODE* node, int32_t* stop);
uint32_t VrexPreconfiguredPhyLoopbackTest(VREX_ADAPTER_NODE* node, int32_t* stop);
uint32_t VrexPreconfiguredPcsPhyLoopbackTest(VREX_ADAPTER_NODE* node, int32_t* stop);
uint32_t VrexPreconfiguredSwitchLoopbackTest(VREX_ADAPTER_NODE* node, int32_t* stop);
uint32_t VrexPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, int32_t* stop);
uint32_t VrexPreconfiguredExtendedLoopbackTest(VREX_ADAPTER_NODE* node, int32_t* stop);
uint32_t VrexRunPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, int32_t* stop);
uint32_t VrexNetworkTest(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, uint32_t frames, uint8_t retry,
                         int32_t* stop);
uint32_t VrexRunNetworkTest(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, int32_t* stop);
uint32_t VrexMultiSpeedNetworkTest(VREX_ADAPTER_NODE* node, uint32_t frames, uint8_t retry, int32_t* stop);
// The built-in loopback record of the preconfigured loopbacks.
VREX_TXRX_PARAMETERS _VrexBuiltInLoopbackRecord();

// ---- feature test operations ----
uint32_t VrexTestVlan(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop);
uint32_t VrexTestPortVlan(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop);
uint32_t VrexTestZonqSupportInHw(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop);
uint32_t VrexTestNfsPacketIdentification(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop);
uint32_t VrexTestDceArbiters(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop);
uint32_t VrexTestMultipleRxQueues(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop);
uint32_t VrexTestMacSecOffload(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop);
uint32_t VrexTestIpSecOffload(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop);
uint32_t VrexTestIpSecWithTsoOffload(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop);
uint32_t VrexTestTimeSyncSupportinHw(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop);
uint32_t VrexTestBcnTx(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop);
uint32_t VrexTestFcoeTxRxFeatures(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop);
uint32_t VrexTestSteerplanOffload(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop);
uint32_t VrexTestNvgreFiltering(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop);
uint32_t VrexTestVxlanFiltering(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop);
uint32_t VrexTestNvgreOffload(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop);
uint32_t VrexTestVxlanOffload(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop);
uint32_t VrexTestWakeUpFilters(VREX_ADAPTER_NODE* node, int32_t* stop, void* first, void* second);
uint32_t VrexTestTupleOffload(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, int32_t* stop);
uint32_t VrexTestRscOffload(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, int32_t* stop);
uint32_t VrexTestTxChecksumOffload(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop);
uint32_t VrexTestRxChecksumOffload(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop);
uint32_t VrexTestSctpTxCrcOffload(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop);
uint32_t VrexTestSctpRxCrcOffload(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop);
uint32_t VrexTestRssOffload(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* argument, int32_t* stop);
uint32_t VrexTestBcnRx(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, uint32_t mode, int32_t* stop);

// ---- utilities ----
const char* VrexGetStatusString(uint32_t status, uint32_t* length);
uint32_t VrexCopyStatusString(uint32_t status, char* buffer, uint32_t* size);
uint32_t VrexNotImplemented();
struct VREX_REGISTER_TEST_ENTRY;
uint32_t VrexRunMacRegisterTestMatrix(VREX_ADAPTER_NODE* node, VREX_REGISTER_TEST_ENTRY* entries, uint32_t count,
                                      int32_t* stop);
// 1 for a null node or path; the failing line of the parse through `line`.
uint32_t VrexLoadRegisterScript(VREX_ADAPTER_NODE* node, const char* path, uint32_t* line);
uint32_t VrexRunRegisterScript(VREX_ADAPTER_NODE* node, uint32_t* failing_offset, uint32_t* value_read,
                               uint32_t* failing_line);
uint32_t VrexRunRegisterScriptFile(VREX_ADAPTER_NODE* node, const char* path, uint32_t* failing_offset,
                                   uint32_t* value_read, uint32_t* line);
uint32_t VrexWaitForBridgeGroupFrame(VREX_ADAPTER_NODE* node, uint32_t timeout_ms, uint8_t* found, int32_t* stop);
bool VrexWaitForValidLink(VREX_ADAPTER_NODE* node, int32_t* stop, uint32_t timeout_ms);
uint32_t VrexResetAdapterUntilStopped(VREX_ADAPTER_NODE* node, int32_t* stop, uint32_t* count);
uint32_t VrexMultiQueueReceive(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, int32_t* stop);
uint32_t VrexEnableMultiQueueRxQueue(VREX_ADAPTER_NODE* node, uint32_t queue);
// Fill the caller's SA table entries from the count the access layer held last up to the table's
// count (`Word`) with random test associations and hand the table to the access layer. Only the
// table's own entries are read and written; the access layer's entries beyond the new count are
// cleared. 1 for a null node, table or entries pointer.
uint32_t VrexSetupIpSecSaTable(VREX_ADAPTER_NODE* node, KOP_IPSEC_SA_TABLE* table);
// The same for 5-tuple filters, the count in the configuration's byte after the entries pointer.
// Without an entries array it allocates one that holds any count (256 entries, or the adapter's
// filter count when larger), stores it in the configuration and returns without filling or
// handing anything over; the caller frees it with KopFreeMemory. 1 for a null node or
// configuration.
uint32_t VrexSetupTupleFilterTable(VREX_ADAPTER_NODE* node, KOP_TUPLE_FILTER_CONFIGURATION* configuration);
uint64_t VrexGetQueuePacketsReceived(VREX_ADAPTER_NODE* node, uint32_t queue);
uint32_t VrexIeeeRunTest(VREX_ADAPTER_NODE* node, uint32_t test_mode, int32_t* stop);
uint32_t VrexIeeeRunTestUntilStopped(VREX_ADAPTER_NODE* node, uint32_t test_mode, uint32_t first, uint32_t second,
                                     int32_t* stop);
uint32_t VrexIeeeGetMacTestModeBits(VREX_ADAPTER_NODE* node, uint8_t* first, uint8_t* second, uint8_t* third,
                                    uint8_t* fourth);
uint32_t VrexIeeeSetMacTestModeBits(VREX_ADAPTER_NODE* node, uint32_t flags);
uint32_t VrexTestTupleFilters(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, int32_t* stop);
void VrexAllocateMsiXVectors(VREX_ADAPTER_NODE* node);
// Frees what VrexAllocateMsiXVectors gave the node (the release of a node calls it).
void _VrexFreeMsiXVectors(VREX_ADAPTER_NODE* node);
VREX_ADAPTER_NODE* _VrexInitializeVirtualAdapters(VREX_ADAPTER_NODE* node, uint32_t count);
uint32_t VrexTestIovTransmitAndReceive(VREX_ADAPTER_NODE* node, int32_t* stop);

// One MSI-X vector prepared by VrexAllocateMsiXVectors.
struct VREX_MSIX_VECTOR {
    uint64_t MessageAddress;  // physical address of the vector's 4-byte slot in the message page
    uint32_t* MessageTarget;  // the same slot in the process
    uint32_t ExpectedData;    // the complement of the vector's bit
    uint32_t VectorBit;       // the vector's bit in the adapter's MSI-X interrupt mask
};

// The diagnostics library: adapter nodes and adapter lists, opening and releasing the adapter of a
// node, the per-node test table, the multi-adapter transmit and receive list, the user adapter
// filter, progress callbacks and the per-node random byte table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kop.h"

struct VREX_ADAPTER_NODE;
// Records of the test engine and the packet builder; the node only points to them.
struct VREX_TXRX_PARAMETERS;
struct VREX_TIMESYNC_PARAMETERS;
struct VREX_PACKET_HEADER_STACK;
struct VREX_QUEUE_THREAD_DATA;
struct VREX_MSIX_VECTOR;
struct VREX_TXRX_ADAPTER_ENTRY;

constexpr uint32_t VREX_TEST_TABLE_SLOTS = 108;
constexpr uint32_t VREX_STATISTICS_COUNT = 29;
constexpr uint32_t VREX_PCI_HEADER_SIZE = 256;  // bytes of configuration space a node keeps
constexpr uint32_t VREX_FRAME_BUFFER_SIZE = 16384;
constexpr uint32_t VREX_RANDOM_TABLE_SIZE = 256;
constexpr uint32_t VREX_MAX_TXRX_ADAPTERS = 16;

// Selectors of VrexGenerateAdapterList: which PCI functions get a node.
constexpr uint32_t VREX_LIST_ALL_FUNCTIONS = 1;
constexpr uint32_t VREX_LIST_NETWORK_CONTROLLERS = 2;  // base class 2
constexpr uint32_t VREX_LIST_SUPPORTED_ADAPTERS = 3;   // some adapter module accepts the identity
constexpr uint32_t VREX_LIST_SPECIAL_DEVICES = 10;     // the module manager calls them special

// Init flag bits the node open acts on (the access layer's init flags).
constexpr uint32_t VREX_INIT_TXRX = KOP_INIT_TXRX;
constexpr uint32_t VREX_INIT_READS_MAC_ADDRESS = KOP_INIT_TXRX | KOP_INIT_EEPROM;

// ---- the test table ----
//
// 108 slots, each taking the node first. A family stores a function with the slot's parameter
// list and ignores what it does not use; a null slot means the family does not offer the test.
// Common argument kinds: the test parameter record, a link-settings record or null, a 6-byte
// destination address or null (broadcast), a data length and data pointer, and the stop flag (an
// i32 the test sets to 0 at its start and the caller sets to 1 to end it).

using VREX_NODE_TEST = uint32_t (*)(VREX_ADAPTER_NODE* node);
using VREX_STOP_TEST = uint32_t (*)(VREX_ADAPTER_NODE* node, int32_t* stop);
using VREX_FEATURE_TEST = uint32_t (*)(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                       KOP_LINK_SETTINGS* link_settings, int32_t* stop);
using VREX_LOOPBACK_TEST = uint32_t (*)(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                        KOP_LINK_SETTINGS* link_settings, uint16_t data_length, uint8_t* data,
                                        int32_t* stop);
using VREX_FRAME_TEST = uint32_t (*)(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                     const uint8_t* destination, uint16_t data_length, uint8_t* data, int32_t* stop);
using VREX_LINKED_FRAME_TEST = uint32_t (*)(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                            KOP_LINK_SETTINGS* link_settings, const uint8_t* destination,
                                            uint16_t data_length, uint8_t* data, int32_t* stop);
using VREX_BER_TEST = uint32_t (*)(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings,
                                   VREX_TXRX_PARAMETERS* parameters, void* data);
using VREX_TIMESYNC_TEST = uint32_t (*)(VREX_ADAPTER_NODE* node, VREX_TIMESYNC_PARAMETERS* timesync, int32_t* stop);
using VREX_BYTE_COUNT_QUERY = uint32_t (*)(VREX_ADAPTER_NODE* node, uint64_t* bytes);
using VREX_TUNNEL_FILTER_SETUP = uint32_t (*)(VREX_ADAPTER_NODE* node, uint32_t value, void* argument);

struct VREX_ADAPTER_FUNCTIONS {
    VREX_LOOPBACK_TEST VrexFuncLoopback;                                                                // 0
    VREX_FRAME_TEST VrexFuncTransmitAndReceiveSamePacket;                                               // 1
    VREX_FRAME_TEST VrexFuncTransmitSamePacket;                                                         // 2
    uint32_t (*VrexFuncCustomBlastTransmit)(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,  // 3
                                            const uint8_t* destination, int32_t* stop);
    uint32_t (*VrexFuncSetupExternalLoopback)(VREX_ADAPTER_NODE* node, uint32_t setup,  // 4
                                              VREX_TXRX_PARAMETERS* parameters, VREX_TXRX_ADAPTER_ENTRY* list);
    uint32_t (*VrexFuncUpdateTxStats)(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,  // 5
                                      uint32_t count, uint32_t queue);
    VREX_NODE_TEST VrexFuncAllocateHwStats;  // 6: sets HwStatistics
    uint32_t (*VrexFuncGetDefaultLinkSettings)(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings);  // 7
    uint32_t (*VrexFuncGetIeeeStats)(VREX_ADAPTER_NODE* node, uint64_t* statistics);                        // 8
    uint32_t (*VrexFuncReserved9)(VREX_ADAPTER_NODE* node, void* first, uint8_t second, void* third,        // 9
                                  void* fourth, void* fifth);
    uint32_t (*VrexFuncReceiveAndCheckIpv4Checksum)(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,  // 10
                                                    int32_t* stop, uint8_t* checksum_good);
    uint32_t (*VrexFuncAdapterSpecificInit)(VREX_ADAPTER_NODE* node, uint32_t init_flags);                  // 11
    uint32_t (*VrexFuncTestIovMailbox)(VREX_ADAPTER_NODE* node, VREX_ADAPTER_NODE* vf_node, int32_t* stop,  // 12
                                       void* third, void* fourth, void* fifth);
    uint32_t (*VrexFuncValidateSctpTxRxOffload)(VREX_ADAPTER_NODE* node, uint64_t descriptor_low,  // 13
                                                uint64_t descriptor_high, uint32_t expected_crc, uint8_t* frame,
                                                uint8_t pass);
    uint32_t (*VrexFuncConfigureTupleFiltersForTest)(VREX_ADAPTER_NODE* node, void* configuration);  // 14
    uint32_t (*VrexFuncSetupZonqForTest)(VREX_ADAPTER_NODE* node, uint32_t* address_count,           // 15
                                         uint32_t* pool_count, uint32_t* queues_per_pool, uint8_t* multi_queue,
                                         uint8_t enable);
    uint32_t (*VrexFuncTestLoopback)(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,  // 16
                                     KOP_LINK_SETTINGS* link_settings, uint16_t data_length, uint8_t* data,
                                     int32_t* stop, uint32_t loopback_mode);
    VREX_LOOPBACK_TEST VrexFuncTestPhyLoopback;                                                                 // 17
    VREX_LOOPBACK_TEST VrexFuncTestPcsPhyLoopback;                                                              // 18
    VREX_LOOPBACK_TEST VrexFuncTestMacLoopback;                                                                 // 19
    VREX_LOOPBACK_TEST VrexFuncTestSwitchLoopback;                                                              // 20
    VREX_LOOPBACK_TEST VrexFuncTestTcvrLoopback;                                                                // 21
    uint32_t (*VrexFuncTestAdapterRegisters)(VREX_ADAPTER_NODE* node, uint32_t* last_register, int32_t* stop);  // 22
    VREX_NODE_TEST VrexFuncTestAdapterInterrupt;                                                                // 23
    VREX_STOP_TEST VrexFuncTestFifo;                                                                            // 24
    VREX_STOP_TEST VrexFuncTestForLink;                                                                         // 25
    VREX_LINKED_FRAME_TEST VrexFuncTestTransmit;                                                                // 26
    uint32_t (*VrexFuncTestBlastTransmit)(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,            // 27
                                          KOP_LINK_SETTINGS* link_settings, const uint8_t* destination, uint8_t* data,
                                          int32_t* stop);
    VREX_LOOPBACK_TEST VrexFuncTestReceive;                                                                    // 28
    VREX_BER_TEST VrexFuncPerformBerTransmit;                                                                  // 29
    VREX_BER_TEST VrexFuncPerformBerReceive;                                                                   // 30
    VREX_LINKED_FRAME_TEST VrexFuncTestTransmitAndReceive;                                                     // 31
    uint32_t (*VrexFuncTestSender)(VREX_ADAPTER_NODE* node, uint32_t value, KOP_LINK_SETTINGS* link_settings,  // 32
                                   uint16_t data_length, uint8_t* data, int32_t* stop);
    VREX_FEATURE_TEST VrexFuncTestResponder;                                       // 33
    VREX_NODE_TEST VrexFuncTestEeprom;                                             // 34
    VREX_TIMESYNC_TEST VrexFuncTestTimesyncPrimaryMode;                            // 35
    VREX_TIMESYNC_TEST VrexFuncTestTimesyncSecondaryMode;                          // 36
    VREX_FRAME_TEST VrexFuncTestTransmitAndReceiveLockStep;                        // 37
    uint32_t (*VrexFuncTestTransmitAndReceiveIncPayload)(VREX_ADAPTER_NODE* node,  // 38
                                                         VREX_TXRX_PARAMETERS* parameters, uint8_t* destination,
                                                         int32_t* stop);
    uint32_t (*VrexFuncTestIpSecurity)(VREX_ADAPTER_NODE* node, void* argument, int32_t* stop);                 // 39
    VREX_STOP_TEST VrexFuncTestForModem;                                                                        // 40
    bool (*VrexFuncIsDesSupported)(VREX_ADAPTER_NODE* node, uint32_t kind);                                     // 41
    uint32_t (*VrexFuncGetCableQuality)(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality);        // 42
    VREX_NODE_TEST VrexFuncTestFirmwareInterface;                                                               // 43
    VREX_NODE_TEST VrexFuncTestOmv;                                                                             // 44
    uint32_t (*VrexFuncGetOmvStatus)(VREX_ADAPTER_NODE* node, uint32_t* state, uint32_t* code, uint32_t* mode,  // 45
                                     void* first, void* second);
    uint32_t (*VrexFuncPreconfiguredLoopbackTest)(VREX_ADAPTER_NODE* node, uint8_t phy, int32_t* stop);  // 46
    uint32_t (*VrexFuncPreconfiguredExtendedLoopbackTest)(VREX_ADAPTER_NODE* node, uint8_t mode,         // 47
                                                          int32_t* stop, void* first, void* second, void* third);
    VREX_NODE_TEST VrexFuncTestCircuitBreakerFilter;                                                             // 48
    VREX_FEATURE_TEST VrexFuncTestTxChecksumOffload;                                                             // 49
    VREX_FEATURE_TEST VrexFuncTestVlan;                                                                          // 50
    VREX_FEATURE_TEST VrexFuncTestPortVlan;                                                                      // 51
    VREX_FEATURE_TEST VrexFuncTestZonqSupportInHw;                                                               // 52
    VREX_FEATURE_TEST VrexFuncTestDceArbiters;                                                                   // 53
    VREX_FEATURE_TEST VrexFuncTestMultipleRxQueues;                                                              // 54
    VREX_FEATURE_TEST VrexFuncTestRxChecksumOffload;                                                             // 55
    VREX_FEATURE_TEST VrexFuncTestNfsPacketIdentification;                                                       // 56
    VREX_NODE_TEST VrexFuncTestPhyPowerDown;                                                                     // 57
    uint32_t (*VrexFuncTestLinkDisconnect)(VREX_ADAPTER_NODE* node, uint8_t prepare, void* first, void* second,  // 58
                                           void* third, void* fourth);
    VREX_FEATURE_TEST VrexFuncTestMacSecOffload;                                              // 59
    VREX_FEATURE_TEST VrexFuncTestIpSecOffload;                                               // 60
    VREX_FEATURE_TEST VrexFuncTestIpSecWithTsoOffload;                                        // 61
    VREX_NODE_TEST VrexFuncReserved62;                                                        // 62
    uint32_t (*VrexFuncTestBcnRx)(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,  // 63
                                  uint32_t filter_index, int32_t* stop);
    VREX_FEATURE_TEST VrexFuncTestBcnTx;                                                              // 64
    VREX_STOP_TEST VrexFuncTestIov;                                                                   // 65
    VREX_FEATURE_TEST VrexFuncTestTimeSyncSupportinHw;                                                // 66
    uint32_t (*VrexFuncTestWakeUpFilters)(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,  // 67
                                          KOP_LINK_SETTINGS* link_settings, int32_t* stop, void* first, void* second);
    VREX_FEATURE_TEST VrexFuncTestSctpTxCrcOffload;                                                       // 68
    VREX_FEATURE_TEST VrexFuncTestSctpRxCrcOffload;                                                       // 69
    uint32_t (*VrexFuncTestRxFilters)(VREX_ADAPTER_NODE* node, int32_t* stop, void* first, void* second,  // 70
                                      void* third, void* fourth);
    VREX_FEATURE_TEST VrexFuncTestRscOffload;                                                          // 71
    VREX_NODE_TEST VrexFuncTestFcoeTxCrcOffload;                                                       // 72
    VREX_NODE_TEST VrexFuncTestFlashSecurity;                                                          // 73
    VREX_STOP_TEST VrexFuncVerifyNvmAutoload;                                                          // 74
    VREX_NODE_TEST VrexFuncCalculateCurrentWireSpeed;                                                  // 75
    VREX_BYTE_COUNT_QUERY VrexFuncGetTotalBytesTransmitted;                                            // 76
    VREX_BYTE_COUNT_QUERY VrexFuncGetTotalBytesReceived;                                               // 77
    uint32_t (*VrexFuncGetSupportedTests)(VREX_ADAPTER_NODE* node, uint32_t* count, uint32_t* ids);    // 78
    uint32_t (*VrexFuncExternalLoopbackTest)(VREX_ADAPTER_NODE* node, void* argument, uint64_t value,  // 79
                                             int32_t* stop);
    uint32_t (*VrexFuncTdrTest)(VREX_ADAPTER_NODE* node, char* text, int32_t* stop);                     // 80
    bool (*VrexFuncPollForValidLink)(VREX_ADAPTER_NODE* node, int32_t* stop, uint32_t timeout_ms);       // 81
    uint32_t (*VrexFuncTestFanFailure)(VREX_ADAPTER_NODE* node, void* first, void* second, void* third,  // 82
                                       void* fourth, void* fifth);
    VREX_FEATURE_TEST VrexFuncTestTupleOffload;                                                     // 83
    VREX_FEATURE_TEST VrexFuncTestRssOffload;                                                       // 84
    VREX_FEATURE_TEST VrexFuncTestFcoeTxRxFeatures;                                                 // 85
    VREX_NODE_TEST VrexFuncTestAdapterMsiXInterrupts;                                               // 86
    VREX_FEATURE_TEST VrexFuncTestSteerplanOffload;                                                 // 87
    VREX_FEATURE_TEST VrexFuncTestNvgreFiltering;                                                   // 88
    VREX_FEATURE_TEST VrexFuncTestNvgreOffload;                                                     // 89
    VREX_FEATURE_TEST VrexFuncTestVxlanFiltering;                                                   // 90
    VREX_FEATURE_TEST VrexFuncTestVxlanOffload;                                                     // 91
    VREX_STOP_TEST VrexFuncTestMemoryShorts;                                                        // 92
    VREX_STOP_TEST VrexFuncTestEcc;                                                                 // 93
    VREX_NODE_TEST VrexFuncCheckHwAlarm;                                                            // 94
    VREX_NODE_TEST VrexFuncTestOverheatingAlarms;                                                   // 95
    VREX_FEATURE_TEST VrexFuncTestEee;                                                              // 96
    VREX_NODE_TEST VrexFuncPreconfiguredPeBasicTest;                                                // 97
    VREX_NODE_TEST VrexFuncPreconfiguredIwarpLoopbackTest;                                          // 98
    VREX_NODE_TEST VrexFuncTestShadowRam;                                                           // 99
    VREX_NODE_TEST VrexFuncTestDmac;                                                                // 100
    uint32_t (*VrexFuncQavTestsEngine)(VREX_ADAPTER_NODE* node, uint32_t selector, void* argument,  // 101
                                       int32_t* stop);
    VREX_STOP_TEST VrexFuncTestPushMode;                                                 // 102
    VREX_NODE_TEST VrexFuncTestFlash;                                                    // 103
    VREX_TUNNEL_FILTER_SETUP VrexFuncConfigureFiltersForTunneledPackets;                 // 104
    VREX_TUNNEL_FILTER_SETUP VrexFuncCleeanUpFiltersForTunneledPackets;                  // 105
    uint32_t (*VrexFuncGetBasicHwStats)(VREX_ADAPTER_NODE* node, uint64_t* statistics);  // 106: seven counters
    uint32_t (*VrexFuncTestTimeToLink)(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings,  // 107
                                       uint32_t time_limit_ms, uint32_t* milliseconds);
};
static_assert(sizeof(VREX_ADAPTER_FUNCTIONS) == VREX_TEST_TABLE_SLOTS * sizeof(void*));
static_assert(offsetof(VREX_ADAPTER_FUNCTIONS, VrexFuncAdapterSpecificInit) == 11 * sizeof(void*));
static_assert(offsetof(VREX_ADAPTER_FUNCTIONS, VrexFuncTestLoopback) == 16 * sizeof(void*));
static_assert(offsetof(VREX_ADAPTER_FUNCTIONS, VrexFuncTestEeprom) == 34 * sizeof(void*));
static_assert(offsetof(VREX_ADAPTER_FUNCTIONS, VrexFuncReserved62) == 62 * sizeof(void*));
static_assert(offsetof(VREX_ADAPTER_FUNCTIONS, VrexFuncGetSupportedTests) == 78 * sizeof(void*));
static_assert(offsetof(VREX_ADAPTER_FUNCTIONS, VrexFuncTestDmac) == 100 * sizeof(void*));
static_assert(offsetof(VREX_ADAPTER_FUNCTIONS, VrexFuncGetBasicHwStats) == 106 * sizeof(void*));

// ---- the node ----

// The engine's software counters, by position.
struct VREX_ADAPTER_STATISTICS {
    uint64_t TransmitBitsPerSecond;      // 1
    uint64_t ReceiveBitsPerSecond;       // 2
    uint64_t TransmitMegabitsPerSecond;  // 3
    uint64_t ReceiveMegabitsPerSecond;   // 4
    uint64_t TotalMegabitsPerSecond;     // 5
    uint64_t Reserved6;
    uint64_t SpeedTimeStamp;         // 7
    uint64_t LastSpeedTimeStamp;     // 8
    uint64_t TotalBytesTransmitted;  // 9
    uint64_t TotalBytesReceived;     // 10
    uint64_t Reserved11;
    uint64_t Reserved12;
    uint64_t LastBytesTransmitted;  // 13
    uint64_t LastBytesReceived;     // 14
    uint64_t Reserved15;
    uint64_t Reserved16;
    uint64_t PacketsReceived;      // 17
    uint64_t ReceiveErrors;        // 18
    uint64_t GoodPacketsReceived;  // 19
    uint64_t PacketsSent;          // 20
    uint64_t TransmitFailures;     // 21
    uint64_t Reserved22;
    uint64_t ReceiveFailures;   // 23
    uint64_t CompareFailures;   // 24
    uint64_t ComparePasses;     // 25
    uint64_t PayloadCrcErrors;  // 26
    uint64_t PayloadCrcPasses;  // 27
    uint64_t Reserved28;
    uint64_t Reserved29;
};
static_assert(sizeof(VREX_ADAPTER_STATISTICS) == VREX_STATISTICS_COUNT * sizeof(uint64_t));
static_assert(offsetof(VREX_ADAPTER_STATISTICS, PacketsReceived) == 16 * sizeof(uint64_t));
static_assert(offsetof(VREX_ADAPTER_STATISTICS, PacketsSent) == 19 * sizeof(uint64_t));
static_assert(offsetof(VREX_ADAPTER_STATISTICS, CompareFailures) == 23 * sizeof(uint64_t));

// The last pair of frames that failed the data comparison.
struct VREX_CORRUPTED_PACKET {
    uint8_t Stored;  // 1 while a pair is stored
    uint8_t FirstFrame[VREX_FRAME_BUFFER_SIZE];
    uint8_t SecondFrame[VREX_FRAME_BUFFER_SIZE];
    uint32_t BadOffset;      // first difference
    uint32_t CompareLength;  // bytes compared
};

// One per receive queue of the adapter.
struct VREX_QUEUE_COUNTER {
    uint64_t PacketsReceived;
    uint8_t Enabled;  // 1: the queue takes part in the multi-queue receive
};
static_assert(sizeof(VREX_QUEUE_COUNTER) == 16);

// One line of a register test script.
struct VREX_REGISTER_SCRIPT_LINE {
    uint32_t Command;     // 1 read, 2 compare, 3 write, 4 delay
    uint32_t MemoryType;  // 1 csr, 2 phy, 3 fifo, 4 eeprom, 5 flash, 6 pci, 7 msix
    uint32_t Offset;
    uint32_t Value;
    uint32_t Mask;
    uint32_t Line;  // line number in the file, from 1
    VREX_REGISTER_SCRIPT_LINE* Next;
};

using VREX_TXRX_CALLBACK = void (*)(void* context);

// One adapter (PCI function) the library works on. A node is created zero-filled. Nodes are
// chained into lists through Next; a list is named by its first node, an empty list by null.
struct VREX_ADAPTER_NODE {
    KOP_ADAPTER_HANDLE Handle;  // null while the node is not open
    uint8_t MacAddress[6];
    VREX_ADAPTER_FUNCTIONS Functions;  // cleared and filled at every open
    VREX_ADAPTER_STATISTICS Statistics;
    KOP_DEVICE_LOCATION Location;  // lists are ordered by its packed word
    alignas(4) uint8_t PciHeader[VREX_PCI_HEADER_SIZE];
    KOP_DEVICE Device;                          // zero unless the node was made from a device record
    void* HwStatistics;                         // the family's buffer (AllocateHwStats slot); owned
    VREX_REGISTER_SCRIPT_LINE* RegisterScript;  // owned
    uint32_t InitFlags;
    uint32_t CallbackInterval;  // milliseconds; 0: no callback
    VREX_TXRX_CALLBACK Callback;
    uint64_t CallbackLastTime;  // time stamp of the callback's last run
    void* CallbackContext;      // not owned
    uint32_t TestState;         // 0 idle, 1 a test is running, engine phases above
    VREX_CORRUPTED_PACKET CorruptedPacket;
    uint32_t MsiXVectorCount;
    VREX_MSIX_VECTOR* MsiXVectors;
    void* MsiXMessagePage;
    uint64_t MsiXTableAddress;
    uint32_t MsiXTableOffset;
    uint32_t MsiXCapabilityOffset;
    void* MsiMessagePage;
    uint64_t MsiMessagePhysical;
    uint32_t MsiCapabilityOffset;
    KOP_LINK_STATE LinkState;                     // refreshed by KopGetLinkState
    uint8_t RandomTable[VREX_RANDOM_TABLE_SIZE];  // a permutation of 0-255
    VREX_PACKET_HEADER_STACK* HeaderStack;        // owned
    VREX_QUEUE_THREAD_DATA* PerQueueThreadData;   // set only while a multi-queue test runs
    VREX_QUEUE_COUNTER* QueueCounters;            // one per receive queue; owned
    uint32_t DefaultLoopbackMode;                 // 1 MAC, 2 PHY, 3 transceiver, ...
    VREX_ADAPTER_NODE* Next;                      // next node of the list
};
static_assert(offsetof(VREX_ADAPTER_NODE, Handle) == 0);

// A row of the user adapter filter; 0xFFFF in a field matches any value.
struct VREX_ADAPTER_FILTER {
    uint16_t VendorId;
    uint16_t DeviceId;
    uint16_t SubsystemVendorId;
    uint16_t SubsystemId;
};
static_assert(sizeof(VREX_ADAPTER_FILTER) == 8);
constexpr uint16_t VREX_FILTER_ANY = 0xFFFF;

// An entry of the multi-adapter transmit and receive list.
struct VREX_TXRX_ADAPTER_ENTRY {
    VREX_ADAPTER_NODE* Adapter;
    uint8_t MacAddress[6];
    uint32_t Flags;
    uint32_t Reserved;
};

extern VREX_ADAPTER_FILTER* Global_UserAdapterFilter;  // the caller's rows, not owned
extern uint32_t Global_UserAdapterFilterSize;
extern VREX_TXRX_ADAPTER_ENTRY Global_AdapterTxrxList[VREX_MAX_TXRX_ADAPTERS];
extern uint32_t Global_TxRxAdapterCount;

// 1 when the first node belongs before the second.
using VREX_ADAPTER_COMPARATOR = uint32_t (*)(VREX_ADAPTER_NODE* first, VREX_ADAPTER_NODE* second);

// ---- the transmit and receive test parameter record ----
//
// Describes one transmit/receive test run. Fields keep their documented order; flags are bytes,
// 0 = FALSE. Addresses are byte strings as on the wire, IPv4 addresses host-order integers.
struct VREX_TXRX_PARAMETERS {
    // packet counts
    uint64_t PacketCountLimit;
    uint64_t PacketsToSend;  // 0xFFFFFFFF: no limit
    uint64_t PacketsToReceive;
    // transmit descriptors of the single-frame send (not dumped)
    uint64_t TxDataDescriptor[2];
    uint64_t TxContextDescriptor[2];
    uint8_t UseTxDescriptors;
    // sizes, pacing and queues
    uint32_t PacketSize;  // Ethernet header included, FCS excluded
    uint32_t MinRandomPacketSize;
    uint32_t MaxRandomPacketSize;
    uint32_t HwStatErrorThreshold;
    uint32_t PacketPacingMicrosecondValue;
    uint32_t TxQueueNumber;  // 0xFFFFFFFF: round robin
    uint32_t RxQueueNumber;  // 0xFFFFFFFF: next enabled queue
    int32_t TxFifoCfg;
    int32_t RxFifoCfg;
    // addressing and offloads
    uint8_t ExpectedSourceAddress[6];
    uint32_t NumberOfDestinationAddresses;
    uint32_t DiagTestMaxMissingPackets;
    int32_t EnableOffloads;
    uint64_t PacketFormat;  // bits 0-15 payload pattern, 16-23 frame kind
    // protocol fields the frame builders copy into their headers (not dumped)
    uint8_t SourceMacAddress[6];
    uint8_t SnapDsap;
    uint8_t SnapSsap;
    uint8_t SnapOui[3];
    uint32_t Ipv4DestinationAddress;
    uint32_t Ipv4SourceAddress;
    uint8_t Ipv6SourceAddress[16];
    uint8_t Ipv6DestinationAddress[16];
    uint16_t VlanTagControl;
    uint8_t Ipv6HopLimit;
    uint8_t Ipv4TimeToLive;
    uint32_t SctpVerificationTag;
    uint16_t L4SourcePort;
    uint16_t L4DestinationPort;
    uint16_t TcpFlagsWord;
    uint16_t Ipv4FlagsAndFragment;
    uint16_t EncapsulationHeaderWord;
    uint32_t UpperLayerHeaderWord;
    uint8_t UseDefaultHeaderFields;
    // miscellaneous options
    uint32_t PacketVerifyPercentage;
    uint32_t BytesPerTransmit;
    uint32_t Threads;
    int32_t TestComplexity;
    uint8_t ClearStatsCounts;
    uint8_t StopOnDescWbError;
    uint8_t IgnoreLinkStatus;
    uint8_t UseVrexHardwareStats;
    uint8_t ContinueAfterVerifyError;
    uint8_t ConfirmEveryTransmit;
    uint8_t DontResetAdapter;
    uint8_t DontStartAdapter;
    uint8_t ContinueOnMissingPacket;
    uint8_t AcceptBroadcastPackets;
    uint8_t CalculatePacketDataCrc;
    uint8_t GenerateRandomPacketData;
    uint8_t GenerateRandomPayloadData;
    uint8_t GenerateRandomPacketSize;
    uint8_t GenerateRandomPayloadSize;
    uint8_t SmartEchoDisabled;
    uint8_t TxPacketPacingDisabled;
    uint8_t StopOnHwStatError;
    uint8_t VlanStrippingEnabled;
    uint8_t VlanFilteringEnabled;
    uint8_t AddFabricTag;
    uint8_t EnableCustomProtocolInfo;
    // packet and data verification options
    uint8_t VerifyHwGeneratedCrc;
    uint8_t VerifyPacketDataCrc;
    uint8_t VerifyReceiveData;
    uint8_t RestrictToExpectedSource;
    uint8_t EnableThreadedTxrx;
    uint8_t DropBadPackets;
    uint8_t LineLoopback;
    uint8_t DisableK1;
};


// ---- the timesync test record ----
// Describes one run of the primary or secondary timesync test; the tests write the stamps,
// times and counters back.
struct VREX_TIMESYNC_PARAMETERS {
    VREX_TXRX_PARAMETERS TxrxParameters;
    uint32_t Mode;  // 0 primary, anything else secondary
    KOP_TIME_VALUE ClockPeriod;  // one tick of the adapter clock
    KOP_TIME_VALUE SdpPeriod;
    uint8_t SdpEnabled;  // TRUE: the tests update the target time clock before each round and send
    KOP_TIME_VALUE SyncInterval;
    uint32_t AdjustmentBufferSize;  // offset samples per clock-rate adjustment (secondary)
    uint8_t NoTimeAdjustment;       // TRUE: the secondary measures but adjusts nothing
    uint64_t SystemTime;
    uint64_t TxTimestamp;
    uint64_t RxTimestamp;
    int64_t PathDelay;
    uint64_t SyncsSent;
    uint64_t FollowUpsSent;
    uint64_t DelayRequestsSent;
    uint64_t DelayResponsesSent;
    uint64_t SyncsReceived;
    uint64_t FollowUpsReceived;
    uint64_t DelayRequestsReceived;
    uint64_t DelayResponsesReceived;
    uint64_t T1;
    uint64_t T2;
    uint64_t T3;
    uint64_t T4;
    uint16_t SequenceId;
    struct Sample {
        int64_t Offset;
        uint64_t T1;
    };
    Sample* AdjustmentBuffer;  // AdjustmentBufferSize samples; allocated by the secondary test,
                               // freed by the next run or by _VrexFreeTimesyncBuffer
    uint32_t AdjustmentCount;
};

// ---- the external loopback test's packet counts ----
// Frames per speed a caller asks of a family's external loopback test (the test's argument), 32-bit
// counts; a family reads the counts of the speeds it can run and leaves the others alone.
struct VREX_SPEED_PACKET_COUNTS {
    uint32_t Speed100M;
    uint32_t Speed1G;
    uint32_t Speed2500M;
    uint32_t Speed5G;
    uint32_t Speed10G;
    uint32_t Speed0x100;  // the speed of speed bit 0x100
    uint32_t Speed25G;
    uint32_t Speed40G;
    uint32_t Speed50G;
    uint32_t Speed100G;
};
static_assert(sizeof(VREX_SPEED_PACKET_COUNTS) == 40);
static_assert(offsetof(VREX_SPEED_PACKET_COUNTS, Speed40G) == 28);

// ---- lists ----
// Locations are passed as their two 64-bit halves (the first 8 bytes, then the last 8).
uint32_t VrexGenerateAdapterList(uint32_t selector, uint32_t open, VREX_ADAPTER_NODE** list_head);
uint32_t VrexGenerateVirtualAdapterList(KOP_ADAPTER_HANDLE handle, VREX_ADAPTER_NODE** list_head);
// `config_header` is a 256-byte copy of the function's configuration space, or null.
VREX_ADAPTER_NODE* VrexAddAdapterToList(VREX_ADAPTER_NODE** list_head, uint64_t location_low, uint64_t location_high,
                                        const void* config_header, uint8_t open, uint32_t init_flags);
VREX_ADAPTER_NODE* VrexAddAdapterToListEx(VREX_ADAPTER_NODE** list_head, uint64_t location_low, uint64_t location_high,
                                          const KOP_DEVICE* device, uint8_t open, uint32_t init_flags);
VREX_ADAPTER_NODE** VrexSortAdapterList(VREX_ADAPTER_NODE** list_head, VREX_ADAPTER_COMPARATOR comparator);
void VrexFreeAdapterList(VREX_ADAPTER_NODE** list_head);
uint32_t VrexGetAdapterCount(VREX_ADAPTER_NODE* first);
VREX_ADAPTER_NODE* VrexGetAdapterListItem(VREX_ADAPTER_NODE* first, uint32_t index);
VREX_ADAPTER_NODE* VrexFindAdapterByHandle(KOP_ADAPTER_HANDLE handle, VREX_ADAPTER_NODE* first);

// ---- opening and releasing ----
uint32_t VrexInitializeAdapter(uint32_t init_flags, VREX_ADAPTER_NODE* node);
uint32_t VrexReleaseAdapter(VREX_ADAPTER_NODE* node);

// ---- filter, statistics, callbacks, random table ----
uint32_t VrexSetAdapterFilter(VREX_ADAPTER_FILTER* rows, uint32_t row_count);
uint32_t VrexClearAdapterFilter();
uint32_t VrexClearStatistics(VREX_ADAPTER_NODE* node);
uint32_t VrexRegisterTxRxCallback(VREX_ADAPTER_NODE* node, VREX_TXRX_CALLBACK callback, uint32_t interval_ms,
                                  void* context);
uint32_t VrexUnregisterTxRxCallback(VREX_ADAPTER_NODE* node);
void VrexShuffleRandomTable(VREX_ADAPTER_NODE* node, uint8_t reset);
void VrexSeedRandom();
int VrexGetRandom();

// ---- getters (null or 0 for a null node) ----
KOP_ADAPTER_HANDLE VrexGetAdapterHandle(VREX_ADAPTER_NODE* node);
uint8_t* VrexGetMacAddress(VREX_ADAPTER_NODE* node);
VREX_ADAPTER_STATISTICS* VrexGetAdapterStatistics(VREX_ADAPTER_NODE* node);
void* VrexGetHwStatistics(VREX_ADAPTER_NODE* node);
KOP_DEVICE_LOCATION* VrexGetAdapterLocation(VREX_ADAPTER_NODE* node);
uint8_t* VrexGetDeviceInformation(VREX_ADAPTER_NODE* node);  // the 256-byte configuration copy
uint32_t VrexGetInitFlags(VREX_ADAPTER_NODE* node);
uint32_t VrexGetTestState(VREX_ADAPTER_NODE* node);
KOP_LINK_STATE* VrexGetLinkState(VREX_ADAPTER_NODE* node);
VREX_CORRUPTED_PACKET* VrexGetCorruptedPacket(VREX_ADAPTER_NODE* node);  // null unless a pair is stored
uint32_t VrexGetBasicHwStats(VREX_ADAPTER_NODE* node, uint64_t* statistics);

// ---- multi-adapter transmit and receive list ----
uint32_t VrexAddTxRxAdapter(VREX_ADAPTER_NODE* node, const uint8_t* mac_address, uint32_t flags);
VREX_TXRX_ADAPTER_ENTRY* VrexGetTxRxAdapterList();
uint32_t VrexGetTxRxAdapterCount();
uint32_t VrexClearTxRxAdapterList();

// ---- parameter records and test frames ----
// A zero-filled record the caller frees (KOP_FREE); `preset` sets ClearStatsCounts and the
// diagnostic frame format. Null when memory ran out.
VREX_TXRX_PARAMETERS* VrexAllocateTxRxParameters(uint8_t preset);
// Build one test frame into `frame` (at least VREX_FRAME_BUFFER_SIZE bytes); the frame length, 0
// when nothing was built. A null destination means broadcast.
uint16_t VrexBuildTestPacket(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, const uint8_t* destination,
                             uint16_t data_length, uint8_t* data, uint8_t* frame);
uint16_t VrexBuildPacket(VREX_ADAPTER_NODE* node, const uint8_t* destination, uint8_t frame_kind,
                         uint16_t payload_pattern, uint32_t packet_size, uint8_t* payload_data, uint32_t payload_length,
                         uint8_t* frame);

// ---- internal operations of the library ----
uint32_t _VrexInitializeAdapterNode(uint64_t location_low, uint64_t location_high, const void* device_info,
                                    uint8_t open, uint32_t init_flags, VREX_ADAPTER_NODE* node);
uint32_t _VrexFillAdapterNodeInfo(const KOP_DEVICE_LOCATION* location, VREX_ADAPTER_NODE* node);
uint32_t _VrexInitFunctionTable(const KOP_DEVICE_LOCATION* location, VREX_ADAPTER_NODE* node);
void _VrexClearFunctionTable(VREX_ADAPTER_NODE* node);
uint32_t _VrexCompareAdapterLocation(VREX_ADAPTER_NODE* first, VREX_ADAPTER_NODE* second);
VREX_ADAPTER_NODE* _VrexAppendAdapterNode(const VREX_ADAPTER_NODE* node, VREX_ADAPTER_NODE** list_head);
void _VrexScanAdapters(uint32_t selector, uint32_t open, VREX_ADAPTER_NODE** list_head);
uint32_t _VrexBuildVirtualAdapterList(KOP_ADAPTER_HANDLE handle, VREX_ADAPTER_NODE** list_head);

// Test-table gates, one per adapter module 0-7: the family's filler when the module supports the
// device at the location, else KOP_MODULE_DOES_NOT_SUPPORT_DEVICE. Module 9 devices get no table.
uint32_t _VrexInitModule0AdapterFunctions(const KOP_DEVICE_LOCATION* location, VREX_ADAPTER_NODE* node);
uint32_t _VrexInitModule1AdapterFunctions(const KOP_DEVICE_LOCATION* location, VREX_ADAPTER_NODE* node);
uint32_t _VrexInitModule2AdapterFunctions(const KOP_DEVICE_LOCATION* location, VREX_ADAPTER_NODE* node);
uint32_t _VrexInitModule3AdapterFunctions(const KOP_DEVICE_LOCATION* location, VREX_ADAPTER_NODE* node);
uint32_t _VrexInitModule4AdapterFunctions(const KOP_DEVICE_LOCATION* location, VREX_ADAPTER_NODE* node);
uint32_t _VrexInitModule5AdapterFunctions(const KOP_DEVICE_LOCATION* location, VREX_ADAPTER_NODE* node);
uint32_t _VrexInitModule6AdapterFunctions(const KOP_DEVICE_LOCATION* location, VREX_ADAPTER_NODE* node);
uint32_t _VrexInitModule7AdapterFunctions(const KOP_DEVICE_LOCATION* location, VREX_ADAPTER_NODE* node);
uint32_t _VrexIsModule9Device(const KOP_DEVICE_LOCATION* location, VREX_ADAPTER_NODE* node);

// Tests: makes the gate of adapter module `module` (0-7) call `filler` in place of the family's
// filler; null puts the family's filler back. 1 for a module outside 0-7.
using VREX_TABLE_FILLER = uint32_t (*)(VREX_ADAPTER_NODE* node);
uint32_t _VrexSetTableFillerForTests(uint32_t module, VREX_TABLE_FILLER filler);

// The families' test-table fillers.
uint32_t _VrexTambInitAdapterFunctions(VREX_ADAPTER_NODE* node);   // gigabit, module 0
uint32_t _VrexKorrInitAdapterFunctions(VREX_ADAPTER_NODE* node);   // fast Ethernet, module 1
uint32_t _VrexVeskInitAdapterFunctions(VREX_ADAPTER_NODE* node);   // first 10G, module 2
uint32_t _VrexDravoInitAdapterFunctions(VREX_ADAPTER_NODE* node);  // 10G, module 3
uint32_t _VrexPellInitAdapterFunctions(VREX_ADAPTER_NODE* node);   // module 4
uint32_t _VrexBrakInitAdapterFunctions(VREX_ADAPTER_NODE* node);   // 40G, module 5
uint32_t _VrexSornInitAdapterFunctions(VREX_ADAPTER_NODE* node);   // switch, module 6
uint32_t _VrexHalvInitAdapterFunctions(VREX_ADAPTER_NODE* node);   // 100G, module 7

// ---- register test scripts ----
uint32_t _VrexFreeRegisterScript(VREX_ADAPTER_NODE* node);

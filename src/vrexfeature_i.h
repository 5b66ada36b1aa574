// The generic feature tests: each checks one hardware feature by sending frames to the adapter
// itself through a loopback. The families' test-table fillers store them in their slots; the
// preparation steps and clean-up they share are kept here once.
#pragma once

#include <cstdint>

#include "vrex.h"

// ---- shared steps ----
// Puts the port into loopback: the caller's settings, else the node's default loopback mode with
// a forced speed; "no loopback mode" answers 0xC86A0003, "no link" counts as success.
uint32_t _VrexSetPreferredLoopbackMode(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings);
// The same steps inline: skipped silently without settings and default mode, result ignored.
void _VrexFeatureLoopbackStep(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings);
// With IgnoreLinkStatus 6 s of waiting; else a link poll and 1 s more when the link came. True
// when the link is up (or ignored).
bool _VrexFeatureLinkWait(VREX_ADAPTER_NODE* node, const VREX_TXRX_PARAMETERS* parameters, int32_t* stop);
// Reads the station address into the node (test frames go to it).
void _VrexFeatureAddressStep(VREX_ADAPTER_NODE* node);
// Both units on or off.
void _VrexFeatureUnits(VREX_ADAPTER_NODE* node, uint8_t enable);
// The family's default link settings with loopback off.
void _VrexFeatureRestoreDefaultLink(VREX_ADAPTER_NODE* node);

// ---- VLAN filtering ----
uint32_t _VrexGenericTestVlan(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                              KOP_LINK_SETTINGS* link_settings, int32_t* stop);
// The loopback half alone, untagged frames with stripping on.
uint32_t _VrexClientTestVlan(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                             KOP_LINK_SETTINGS* link_settings, int32_t* stop);

// ---- checksum and SCTP CRC offloads ----
// The checksum tests use the slots ReceiveAndCheckIpv4Checksum and ValidateSctpTxRxOffload of the
// node's test table.
uint32_t _VrexGenericTestTxChecksumOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                           KOP_LINK_SETTINGS* link_settings, int32_t* stop);
uint32_t _VrexGenericTestRxChecksumOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                           KOP_LINK_SETTINGS* link_settings, int32_t* stop);
uint32_t _VrexGenericTestSctpTxCrcOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                          KOP_LINK_SETTINGS* link_settings, int32_t* stop);
uint32_t _VrexGenericTestSctpRxCrcOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                          KOP_LINK_SETTINGS* link_settings, int32_t* stop);

// ---- tunnels (NVGRE, VXLAN) ----
// The filtering tests steer tunnelled frames to receive queue 1 through the slots
// ConfigureFiltersForTunneledPackets and CleeanUpFiltersForTunneledPackets.
uint32_t _VrexGenericTestNvgreFiltering(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                        KOP_LINK_SETTINGS* link_settings, int32_t* stop);
uint32_t _VrexGenericTestVxlanFiltering(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                        KOP_LINK_SETTINGS* link_settings, int32_t* stop);
uint32_t _VrexGenericTestNvgreOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                      KOP_LINK_SETTINGS* link_settings, int32_t* stop);
uint32_t _VrexGenericTestVxlanOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                      KOP_LINK_SETTINGS* link_settings, int32_t* stop);

// ---- receive address and wake-up filters ----
uint32_t _VrexGenericTestRxFilters(VREX_ADAPTER_NODE* node);
// The wake-up tests' frame, built from the header stack (TCP, IPv4, PTP, Ethernet) in the record's
// frame format; its length.
uint32_t _VrexBuildWakeUpTestFrame(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint8_t* frame);
uint32_t _VrexGenericTestWakeUpFilters(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                       KOP_LINK_SETTINGS* link_settings, int32_t* stop);

// ---- interrupts ----
// Register offsets for KopReadMacRegister32 / KopWriteMacRegister32; `selection` holds one byte
// per cause bit 0-31 (non-zero: test that bit).
uint32_t _VrexGenericTestMsiInterrupts(VREX_ADAPTER_NODE* node, uint32_t cause_read, uint32_t cause_set,
                                       uint32_t mask_clear, uint32_t mask_set, const uint8_t* selection);
uint32_t _VrexSetPciExpressInterruptMode(VREX_ADAPTER_NODE* node, bool msi_mode, bool enable, uint32_t* saved_msi,
                                         uint32_t* saved_msix);
// `saved` holds four words per MSI-X table entry (the node's MsiXVectorCount entries).
void _VrexProgramMsiXTableForTest(VREX_ADAPTER_NODE* node, uint32_t* saved, bool program);

// ---- flash security, PHY cable test, threads ----
// 0 for flash programming mode 0, 0xC86B8014 for mode 3, else 0xC86B8029.
uint32_t _VrexGenericTestFlashSecurity(VREX_ADAPTER_NODE* node);
// The PHY's cable test: four reflection distances in metres (pair D first) and whether every pair
// is good; false when the test did not finish within 20 s.
bool _VrexGetPhyTdrPairDistances(VREX_ADAPTER_NODE* node, uint32_t* distances, uint8_t* cable_good);
// Transmit threads of a threaded test: 1, or the smallest of queue counts, processors and Threads.
uint32_t _VrexGetTxRxThreadCount(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters);

// ---- line loopback, time stamps, EEE, virtual functions, IEEE statistics ----
// Keeps line loopback on at every link change until the stop flag is 1; then off and stopped.
uint32_t _VrexRunLineLoopbackUntilStopped(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, int32_t* stop);
// 256 PTP frames in loopback, each of which must come back with a valid receive time stamp.
uint32_t _VrexGenericTestTimeSyncSupportinHw(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                             KOP_LINK_SETTINGS* link_settings, int32_t* stop);
// Low power idle before and after traffic, and its end while traffic flows (the caller's
// parameters are not read).
uint32_t _VrexGenericTestEee(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                             KOP_LINK_SETTINGS* link_settings, int32_t* stop);
// The EEE test's progress callback and its context.
struct VREX_EEE_CALLBACK_CONTEXT {
    VREX_ADAPTER_NODE* Node;
    int32_t* Stop;       // the caller's stop flag
    uint32_t Status;     // the test's status
    uint64_t ElapsedMs;  // callback intervals so far
    uint8_t Stopped;     // the callback ended the traffic
};
void _VrexEeeTestCallback(void* context);
// Two virtual functions: traffic on each, the mailbox, a frame switched from the first to the second.
uint32_t _VrexGenericTestIov(VREX_ADAPTER_NODE* node, int32_t* stop);
uint32_t _VrexTestIovTwoVfTxRx(VREX_ADAPTER_NODE* first, VREX_ADAPTER_NODE* second);
// The TestIovMailbox slot: 1 without node, virtual function or stop flag, 0xC86A0003 when empty.
uint32_t VrexTestIovMailbox(VREX_ADAPTER_NODE* node, VREX_ADAPTER_NODE* vf_node, int32_t* stop, void* third,
                            void* fourth, void* fifth);
// Four IEEE counters: the basic statistics' 6th, 2nd, 1st and 7th.
uint32_t _VrexGenericGetIeeeStats(VREX_ADAPTER_NODE* node, uint64_t* statistics);

// ---- queue steering: pools, traffic classes, RSS, 5-tuple and Steerplan filters ----
// 256 frames to the per-pool addresses, each on its pool's first queue.
uint32_t _VrexGenericTestZonqSupportInHw(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                         KOP_LINK_SETTINGS* link_settings, int32_t* stop);
// Sets the adapter up for the pool test (the receive-address count, pools, queues per pool and
// multi-queue flag come back), or back from it with enable 0 (outputs not read).
uint32_t _VrexGenericSetupZonqForTest(VREX_ADAPTER_NODE* node, uint32_t* address_count, uint32_t* pool_count,
                                      uint32_t* queues_per_pool, uint8_t* multi_queue, uint8_t enable);
// Per-pool addresses (receive-address entries 1 to count - 1 from the base address, the adapter's
// own when null), pool queues and MAC-based classification; or their clean-up with enable 0.
uint32_t _VrexConfigureZonqQueues(VREX_ADAPTER_NODE* node, const uint8_t* base_address, uint32_t count,
                                  uint8_t enable);
// Frames of every traffic class, each on queue classes * class.
uint32_t _VrexGenericTestDceArbiters(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                     KOP_LINK_SETTINGS* link_settings, int32_t* stop);
// The RSS test vectors: redirection-table queue, receive queue, RSS type and hash of each.
uint32_t _VrexGenericTestRssOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                    KOP_LINK_SETTINGS* link_settings, int32_t* stop);
// Two frames per 5-tuple filter (the filter's flow and a fixed-table flow), each on its queue.
uint32_t _VrexGenericTestTupleOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                      KOP_LINK_SETTINGS* link_settings, int32_t* stop);
// Two passes over the Steerplan filters: their own flows, then also the fixed-table flows.
uint32_t _VrexGenericTestSteerplanOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                          KOP_LINK_SETTINGS* link_settings, int32_t* stop);
// Fills the configuration's entries with the test's filter set and stores it (with generation).
uint32_t _VrexConfigureSteerplanFiltersForTest(VREX_ADAPTER_NODE* node,
                                               KOP_STEERPLAN_FILTER_CONFIGURATION* configuration);

// ---- security offloads (MACsec, IPsec, IPsec with segmentation) ----
uint32_t _VrexGenericTestMacSecOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                       KOP_LINK_SETTINGS* link_settings, int32_t* stop);
uint32_t _VrexGenericTestIpSecOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                      KOP_LINK_SETTINGS* link_settings, int32_t* stop);
uint32_t _VrexGenericTestIpSecWithTsoOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                             KOP_LINK_SETTINGS* link_settings, int32_t* stop);

// ---- congestion tags, FCoE, receive coalescing ----
// One frame per receive queue, steered there by EtherType filter `filter_index`.
uint32_t _VrexGenericTestBcnRx(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t filter_index,
                               int32_t* stop);
uint32_t _VrexGenericTestBcnTx(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                               KOP_LINK_SETTINGS* link_settings, int32_t* stop);
uint32_t _VrexGenericTestFcoeTxRxFeatures(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                          KOP_LINK_SETTINGS* link_settings, int32_t* stop);
uint32_t _VrexGenericTestRscOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                    KOP_LINK_SETTINGS* link_settings);

// The 10G family's queue, filter and offload tests: DCB arbiters and multiple receive queues, NFS
// frame classification, the PF-to-VF mailbox, the receive checks of the library's IPv4 and SCTP
// offload tests, FCoE CRC insertion, the 5-tuple and tunnel filter set-ups, DMA coalescing and time
// sync. The checks of received descriptors and frames are kept apart as plain functions.
#pragma once

#include <cstdint>

#include "vrex.h"

// ---- queue steering ----
uint32_t _VrexNeritTestDceArbiters(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                   KOP_LINK_SETTINGS* link_settings, int32_t* stop);
// Olvan: eight pools by MAC address times the traffic classes by VLAN priority.
uint32_t _VrexDravoTestMultipleRxQueues(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                        KOP_LINK_SETTINGS* link_settings, int32_t* stop);
// Nerit on: pools by MAC address with RSS inside each pool.
uint32_t _VrexNeritTestMultipleRxQueues(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                        KOP_LINK_SETTINGS* link_settings, int32_t* stop);
uint32_t _VrexDravoTestNfsPacketIdentification(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                               KOP_LINK_SETTINGS* link_settings, int32_t* stop);
// One word from the PF to VF 0, read back on the VF's side (`vf_node`; the PF's own when null).
uint32_t _VrexDravoTestIovMailbox(VREX_ADAPTER_NODE* node, VREX_ADAPTER_NODE* vf_node);

// ---- checksum and CRC offloads ----
uint32_t _VrexDravoReceiveAndCheckIpv4Checksum(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                               int32_t* ignored, uint8_t* checksum_good);
// `status` and `errors`: the packet-type word and the status/error word of the received descriptor;
// `frame`: the 16 KB receive buffer.
uint32_t _VrexDravoValidateSctpTxRxOffload(VREX_ADAPTER_NODE* node, uint32_t status, uint32_t errors,
                                           uint32_t expected, const uint8_t* frame, uint8_t pass);
uint32_t _VrexDravoTestFcoeTxCrcOffload(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                        KOP_LINK_SETTINGS* link_settings, int32_t* stop);

// ---- filter set-ups, DMA coalescing, time sync ----
// `configuration`: a KOP_TUPLE_FILTER_CONFIGURATION whose Entries hold room for every filter.
uint32_t _VrexDravoConfigureTupleFiltersForTest(VREX_ADAPTER_NODE* node, void* configuration);
// `parameters`: the test's VREX_TXRX_PARAMETERS (null allowed); 0 or 1 (the set-up failed), or
// 0xC86A0002 without memory for the entries.
uint32_t _VrexSarvoConfigureFiltersForTunneledPackets(VREX_ADAPTER_NODE* node, uint32_t queue, void* parameters);
uint32_t _VrexSarvoTestDmac(VREX_ADAPTER_NODE* node);
uint32_t _VrexSarvoTestTimeSyncSupportinHw(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                           KOP_LINK_SETTINGS* link_settings, int32_t* stop);

// ---- the test table's slot forms ----
// The mailbox slot names the VF's node second; the stop flag and the rest are not used.
uint32_t _VrexDravoIovMailboxSlot(VREX_ADAPTER_NODE* node, VREX_ADAPTER_NODE* vf_node, int32_t* stop, void* third,
                                  void* fourth, void* fifth);
// The SCTP slot passes the descriptor's two halves: the packet type is the first dword, the status
// and error word the third.
uint32_t _VrexDravoValidateSctpSlot(VREX_ADAPTER_NODE* node, uint64_t low, uint64_t high, uint32_t expected,
                                    uint8_t* frame, uint8_t pass);
// The FCoE slot takes the node alone: the test runs with the default parameters, FCoE offload on and
// broadcast frames accepted, in the node's default loopback.
uint32_t _VrexDravoFcoeTxCrcSlot(VREX_ADAPTER_NODE* node);

// ---- the checks of what the device answered ----
namespace dravoofl {

constexpr uint32_t kDescriptorBytes = 16;
// Receive descriptor bits: dword 0 bit 11 NFS (byte 1 bit 3), bit 10 SCTP; dword 2 (the status and
// error word) bit 5 layer-4 checksum computed, bit 30 layer-4 checksum error; the last dword of the
// legacy form bit 6 IPv4 checksum computed, bit 15 IPv4 checksum error.
constexpr uint32_t kNfsBit = 1u << 11, kSctpPacket = 1u << 10;
constexpr uint32_t kL4Computed = 1u << 5, kL4Error = 1u << 30;
constexpr uint32_t kIpv4Computed = 1u << 6, kIpv4Error = 1u << 15;

// The NFS packet-type bit of a 16-byte descriptor copy.
bool NfsBit(const uint8_t* descriptor);
// The IPv4 verdict of a legacy descriptor copy: false without the computed bit; else `good` says
// whether the error bit is clear.
bool Ipv4Checked(const uint8_t* descriptor, uint8_t* good);

enum class SctpVerdict { Pass, NotRecognised, OffloadFailed, ErrorBitWrong, OutOfBuffer };
// The SCTP check of a received frame. `tx_crc`: the transmit CRC offload is on and the checksum at
// `sctp_start` + 8 of the `frame_bytes` buffer must be `expected` (big-endian); otherwise the error
// bit must match `pass` (1: the frame's CRC was corrupted). The found checksum goes to `checksum`.
SctpVerdict CheckSctp(uint32_t status, uint32_t errors, bool tx_crc, uint32_t sctp_start, const uint8_t* frame,
                      uint32_t frame_bytes, uint32_t expected, uint8_t pass, uint32_t* checksum);

// Whether the four bytes at `at` of a received frame of `received` bytes are `expected` in big-endian
// order; false when they lie past the frame or the buffer of `buffer_bytes`.
bool FcCrcMatches(const uint8_t* frame, uint32_t received, uint32_t buffer_bytes, uint32_t at, uint32_t expected);

}  // namespace dravoofl

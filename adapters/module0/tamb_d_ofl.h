// The gigabit family's offload checks the library's generic offload tests call through the test
// table (the IPv4 checksum verdict of a received frame, the SCTP CRC verdict, the 5-tuple filter
// table of the tuple test) and the Yelk and Frusk parts' DMA-coalescing test (tamb_d_ofl.cpp).
#pragma once

#include <cstdint>

#include "vrex.h"

// Receives the next frame for the adapter and reads the hardware's IPv4 header checksum verdict
// from its descriptor: 1 good, 0 error flagged.
uint32_t _VrexTambReceiveAndCheckIpv4Checksum(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                              int32_t* stop, uint8_t* checksum_good);
// Judges one received SCTP frame: the inserted CRC (transmit offload) or the descriptor's CRC
// verdict (receive offload; `pass` 1 when a corrupted CRC was sent). `descriptor_low` carries the
// packet type, `descriptor_high` the status and error bits of the advanced write-back.
uint32_t _VrexTambValidateSctpTxRxOffload(VREX_ADAPTER_NODE* node, uint64_t descriptor_low, uint64_t descriptor_high,
                                          uint32_t expected_crc, uint8_t* frame, uint8_t pass);
// Fills every 5-tuple filter of the adapter for the tuple-offload test and applies the table.
uint32_t _VrexTambConfigureTupleFiltersForTest(VREX_ADAPTER_NODE* node, void* configuration);
// Transmits 100 frames in MAC loopback with DMA coalescing on; 0x2508 is put back as found.
uint32_t _VrexYelkTestDmac(VREX_ADAPTER_NODE* node);

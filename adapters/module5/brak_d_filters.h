// The 40G family's offload, filter, VLAN and virtualisation tests of the diagnostics test table:
// the port-VLAN filter test, the wake-up filter test, the receive-side checks of the IPv4 checksum
// and SCTP CRC offload tests, the set-up and clean-up of the multi-queue (Zonq) MAC/VLAN filters and
// of the tunnel (cloud) filter, and the virtual-function mailbox test.
#pragma once

#include <cstdint>

#include "vrex.h"

// Receive queues (and MAC/VLAN filters) the multi-queue set-up enables.
constexpr uint32_t VREX_BRAK_ZONQ_QUEUES = 10;
// The message the mailbox test sends both ways.
constexpr uint8_t VREX_BRAK_IOV_MESSAGE[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89};

uint32_t _VrexBrakTestPortVlan(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                               KOP_LINK_SETTINGS* link_settings, int32_t* stop);
uint32_t _VrexBrakTestWakeUpFilters(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                    KOP_LINK_SETTINGS* link_settings, int32_t* stop, void* first, void* second);
uint32_t _VrexBrakReceiveAndCheckIpv4Checksum(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                              int32_t* ignored, uint8_t* checksum_good);
// `status_word` is the second 64-bit half of the received descriptor.
uint32_t _VrexBrakCheckSctpInRxDesc(VREX_ADAPTER_NODE* node, uint64_t ignored, uint64_t status_word,
                                    uint32_t expected_crc, uint8_t* frame, uint8_t pass);
uint32_t _VrexBrakSetupZonqForTest(VREX_ADAPTER_NODE* node, uint32_t* queue_count, uint32_t* second_count,
                                   uint32_t* enabled_queues, uint8_t* flag, uint8_t enable);
uint32_t _VrexBrakConfigureFiltersForTunneledPackets(VREX_ADAPTER_NODE* node, uint32_t value, void* argument);
uint32_t _VrexBrakCleeanUpFiltersForTunneledPackets(VREX_ADAPTER_NODE* node, uint32_t value, void* argument);
uint32_t _VrexBrakTestMultipleRxQueues(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                       KOP_LINK_SETTINGS* link_settings, int32_t* stop);
uint32_t _VrexBrakTestIov(VREX_ADAPTER_NODE* node, int32_t* stop);
uint32_t _VrexBrakTestIovMailbox(VREX_ADAPTER_NODE* node);

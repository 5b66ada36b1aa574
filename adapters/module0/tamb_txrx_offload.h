// Adapter module 0's transmit offloads and receive filters: switching the offload engines with the
// enabled mask, completing data descriptors and building the context descriptors ahead of them,
// pool classification by MAC address, receive-address entries, the VLAN filter, promiscuous modes,
// storing bad packets and the two-class arbiter of MAC id 64.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kop.h"
#include "tamb_txrx.h"

#pragma pack(push, 1)
// Context descriptor of the extended (MAC ids 20-62) and advanced (63 and above) kinds. Extended:
// IP checksum start/offset/end, L4 checksum start/offset/end, payload length with type and
// command, status with header length and MSS. Advanced: MAC and IP header lengths (with VLAN tag),
// IPsec SA index, type and command with trailer length, L4 header length and MSS.
struct KopTambTxContextDescriptor {
    uint32_t ip_setup;      // dword 0
    uint32_t l4_setup;      // dword 1
    uint32_t type_command;  // dword 2
    uint32_t mss_header;    // dword 3
};
#pragma pack(pop)
static_assert(sizeof(KopTambTxContextDescriptor) == KOP_TAMB_DESCRIPTOR_BYTES &&
              offsetof(KopTambTxContextDescriptor, type_command) == 8 &&
              offsetof(KopTambTxContextDescriptor, mss_header) == 12);

// The offload switches (slot SetOffloadMode): engines of the bits turned on, then of the bits
// turned off; every step runs and the first failure is answered.
uint32_t _KopTambSetOffloadMode(KOP_ADAPTER_HANDLE handle, uint32_t mask);
// Open step: the capability mask and the default offload settings of the capable bits.
uint32_t _KopTambSetDefaultOffloads(KOP_ADAPTER_HANDLE handle);

// Completes data descriptor `data` of a type-1 queue and builds `context` where an offload needs
// one; `produced` tells whether the context descriptor is to be sent ahead of the data.
uint32_t _KopTambSetupTransmitOffloads(KOP_ADAPTER_HANDLE handle, uint32_t queue, KopTambTxDescriptor* data,
                                       KopTambTxContextDescriptor* context, uint8_t* produced);
// The data descriptor of a type-1 queue: its command, the offload step, and a produced context
// descriptor sent ahead of it on the current queue.
uint32_t _KopTambPrepareOffloadDataDescriptor(KOP_ADAPTER_HANDLE handle, uint32_t queue, bool end,
                                              KopTambTxDescriptor* data);
uint32_t _KopTambBuildAdvancedContext(KOP_ADAPTER_HANDLE handle, KopTambTxDescriptor* data,
                                      KopTambTxContextDescriptor* context, uint8_t* produced);
uint32_t _KopTambBuildExtendedContext(KOP_ADAPTER_HANDLE handle, KopTambTxDescriptor* data,
                                      KopTambTxContextDescriptor* context);
uint32_t _KopTambSetupIpSecDescriptors(KOP_ADAPTER_HANDLE handle, KopTambTxDescriptor* data,
                                       KopTambTxContextDescriptor* context);
uint32_t _KopTambSetupTimesyncDescriptor(KOP_ADAPTER_HANDLE handle, KopTambTxDescriptor* data);

// Receive filters.
uint32_t _KopTambSetHwMacAddressPacketClassification(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopTambGetNoOfZonqPoolsSupported(KOP_ADAPTER_HANDLE handle, uint32_t* pools, uint32_t* queues_per_pool,
                                           uint8_t* pool_mode);
// 1 for an index out of range, 0 once the outputs are filled.
uint32_t _KopTambGetRarEntry(KOP_ADAPTER_HANDLE handle, uint32_t index, uint8_t* address, uint64_t* pool,
                             uint8_t* valid);
uint32_t _KopTambSetRarEntry(KOP_ADAPTER_HANDLE handle, uint8_t* address, uint32_t index);
uint32_t _KopTambSetupVlanFiltering(KOP_ADAPTER_HANDLE handle, uint8_t enable);
bool _KopTambIsVlanIdEnabled(KOP_ADAPTER_HANDLE handle, uint32_t vlan_id);
uint32_t _KopTambSetStoreBadPacket(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopTambSetPromiscuousMode(KOP_ADAPTER_HANDLE handle, uint32_t mode);
uint32_t _KopTambSetHwDceArbiterConfiguration(KOP_ADAPTER_HANDLE handle, uint8_t enable, uint32_t* traffic_classes);

// Adapter module 3: the receive filters of a 10G physical function the diagnostics drive: VLAN
// filtering and stripping, the receive-address entries and their pools, classification of received
// frames into pools by destination address, and the promiscuous and store-bad-packets bits.
#pragma once

#include <cstdint>

#include "kop.h"

// A MAC register's value (0 when the read fails), and setting or clearing bits of one.
uint32_t _KopDravoFilterRead(KOP_ADAPTER_HANDLE handle, uint32_t reg);
void _KopDravoFilterSetBits(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t bits, bool on);

uint32_t _KopDravoSetupVlanFiltering(KOP_ADAPTER_HANDLE handle, uint8_t enable);
bool _KopDravoIsVlanIdEnabled(KOP_ADAPTER_HANDLE handle, uint32_t vlan_id);
uint32_t _KopDravoSetHwMacAddressPacketClassification(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopDravoGetNoOfZonqPoolsSupported(KOP_ADAPTER_HANDLE handle, uint32_t* pools, uint32_t* queues_per_pool,
                                            uint8_t* pool_mode);
uint32_t _KopDravoSetRarEntry(KOP_ADAPTER_HANDLE handle, uint8_t* address, uint32_t index);
// 0 with the entry's address, pools and valid bit; 1 with nothing written for an index past the entries.
uint32_t _KopDravoGetRarEntry(KOP_ADAPTER_HANDLE handle, uint32_t index, uint8_t* address, uint64_t* pool,
                              uint8_t* valid);
uint32_t _KopDravoSetStoreBadPacket(KOP_ADAPTER_HANDLE handle, uint8_t enable);
// Mode bit 0 unicast promiscuous, bit 1 multicast promiscuous, bit 2 broadcast accept.
uint32_t _KopDravoSetPromiscuousMode(KOP_ADAPTER_HANDLE handle, uint32_t mode);
// True when a valid receive-address entry holding the address steers to the queue's pool.
bool _KopDravoCheckMacAdrForQueue(KOP_ADAPTER_HANDLE handle, uint8_t* address, uint32_t queue);

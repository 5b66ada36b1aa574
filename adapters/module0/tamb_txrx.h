// Adapter module 0's transmit and receive queues: queue records, descriptor rings and receive
// buffers in device memory, the ring registers, counting of free and pending descriptors, and the
// packet load, transmit and receive paths the diagnostics drive.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kop.h"
#include "tamb_i.h"

// ---- queue records (the control-structure getters copy them out) ----

#pragma pack(push, 1)
struct KopTambTxQueue {
    uint64_t ring_physical;
    uint8_t* ring;
    uint32_t descriptor_count;  // a multiple of 8
    uint32_t setup_word;
    uint32_t next_to_use;
    uint32_t free_count;
    uint32_t head_register;
    uint32_t tail_register;
    uint64_t head_writeback_physical;
    uint32_t* head_writeback;  // 4 bytes, 16-byte aligned (MAC ids 63 and above)
    uint32_t descriptor_type;  // 0 legacy, 1 extended or advanced
    uint32_t reserved;
    uint32_t* buffer_index;  // pool entry per descriptor, KOP_TRANSMIT_BUFFER_NONE for none
};

struct KopTambRxQueue {
    uint64_t ring_physical;
    uint8_t* ring;
    uint8_t* shadow;  // 16 bytes per descriptor: the last descriptor handed back
    uint32_t descriptor_count;
    uint32_t next_index;
    uint32_t last_receive_count;
    uint32_t reserved;
    uint64_t* buffer_physical;
    uint8_t** buffer;
    uint32_t buffer_count;  // descriptor count while the buffers exist, 0 after they are freed
    uint32_t head_register;
    uint32_t tail_register;
    uint32_t descriptor_type;
};
#pragma pack(pop)

static_assert(sizeof(KopTambTxQueue) == KOP_TAMB_QUEUE_RECORD_SIZE);
static_assert(offsetof(KopTambTxQueue, head_writeback_physical) == 40 &&
              offsetof(KopTambTxQueue, descriptor_type) == 56 && offsetof(KopTambTxQueue, buffer_index) == 64);
static_assert(sizeof(KopTambRxQueue) == KOP_TAMB_QUEUE_RECORD_SIZE);
static_assert(offsetof(KopTambRxQueue, buffer_physical) == 40 && offsetof(KopTambRxQueue, buffer_count) == 56 &&
              offsetof(KopTambRxQueue, descriptor_type) == 68);

// The family state's queue arrays hold one record of either kind per queue.
struct KopTambQueue {
    union {
        KopTambTxQueue tx;
        KopTambRxQueue rx;
    };
};
static_assert(sizeof(KopTambQueue) == KOP_TAMB_QUEUE_RECORD_SIZE);

// ---- descriptors (16 bytes, little-endian) ----

constexpr uint32_t KOP_TAMB_DESCRIPTOR_BYTES = 16;

#pragma pack(push, 1)
// Transmit descriptor of every kind: the buffer address, then the length/command and status words.
struct KopTambTxDescriptor {
    uint64_t address;
    uint32_t command;  // legacy: bits 15:0 length, 31:24 command
    uint32_t status;   // legacy: bits 3:0 status, 31:16 VLAN tag
};
// Legacy receive descriptor as the controller writes it back.
struct KopTambLegacyRxDescriptor {
    uint64_t address;
    uint16_t length;
    uint16_t checksum;
    uint8_t status;  // bit 0 done, bit 1 end of packet, bit 3 VLAN packet
    uint8_t errors;
    uint16_t vlan;
};
// Extended and advanced receive descriptor as the controller writes it back.
struct KopTambRxWriteBack {
    uint32_t packet_info;
    uint32_t hash;
    uint32_t status_errors;  // bit 0 done, bit 1 end of packet, bits 31:20 errors
    uint16_t length;
    uint16_t vlan;
};
#pragma pack(pop)
static_assert(sizeof(KopTambTxDescriptor) == KOP_TAMB_DESCRIPTOR_BYTES && offsetof(KopTambTxDescriptor, status) == 12);
static_assert(sizeof(KopTambLegacyRxDescriptor) == KOP_TAMB_DESCRIPTOR_BYTES &&
              offsetof(KopTambLegacyRxDescriptor, length) == 8 && offsetof(KopTambLegacyRxDescriptor, status) == 12 &&
              offsetof(KopTambLegacyRxDescriptor, vlan) == 14);
static_assert(sizeof(KopTambRxWriteBack) == KOP_TAMB_DESCRIPTOR_BYTES &&
              offsetof(KopTambRxWriteBack, status_errors) == 8 && offsetof(KopTambRxWriteBack, length) == 12);

// Receive buffers and transmit pool buffers are this many bytes each.
uint32_t _KopTambBufferSize();

// ---- resources ----

uint32_t _KopTambAllocateTransmitResources(KOP_ADAPTER_HANDLE handle, uint32_t descriptors, uint32_t option);
uint32_t _KopTambAllocateReceiveResources(KOP_ADAPTER_HANDLE handle, uint32_t descriptors, uint32_t option);
uint32_t _KopTambFreeTransmitResources(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambFreeReceiveResources(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambFreeReceiveResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopTambGetTxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count);
uint32_t _KopTambGetRxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count);
uint32_t _KopTambGetTxControlStructure(KOP_ADAPTER_HANDLE handle, void* record);
uint32_t _KopTambGetRxControlStructure(KOP_ADAPTER_HANDLE handle, void* record);
uint32_t _KopTambGetTxControlStructureForQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* record);
uint32_t _KopTambGetRxControlStructureForQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* record);

// ---- set-up (start, reset and queue changes) ----

uint32_t _KopTambSetupTransmitReceiveStructures(KOP_ADAPTER_HANDLE handle);
void _KopTambSetupReceiveStructuresPerQueue(KOP_ADAPTER_HANDLE handle, KopTambRxQueue* rx, uint32_t queue);
void _KopTambSetupTransmitStructuresPerQueue(KOP_ADAPTER_HANDLE handle, KopTambTxQueue* tx, uint32_t queue);
uint32_t _KopTambSetupReceiveBufferSize(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopTambSetupDefaultReceiveBufferSize(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambSetupTransmitControl(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambResetTransmitBufferIndexes(KOP_ADAPTER_HANDLE handle);

// ---- units, current queues, descriptor types, counting ----

uint32_t _KopTambSetTransmitUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopTambSetReceiveUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopTambSetCurrentTxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopTambSetCurrentRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopTambGetCurrentTxQueue(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambGetCurrentRxQueue(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambGetTxQueueCount(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambGetRxQueueCount(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambSetTxDescriptorType(KOP_ADAPTER_HANDLE handle, uint32_t type);
uint32_t _KopTambSetRxDescriptorType(KOP_ADAPTER_HANDLE handle, uint32_t type);
uint32_t _KopTambGetTxDescriptorType(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambGetRxDescriptorType(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambSetResourceCalculationMethod(KOP_ADAPTER_HANDLE handle, uint32_t method, uint8_t transmit);
uint32_t _KopTambGetSupportedResourceMethods(KOP_ADAPTER_HANDLE handle, uint8_t transmit);
// Free transmit descriptors; a head or tail register outside the ring answers KOP_HARDWARE_FAILURE.
uint32_t _KopTambGetTransmitDescriptorCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count);
uint32_t _KopTambGetReceiveResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count);
bool _KopTambIsQueueEnabled(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t transmit);
uint32_t _KopTambDisableRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopTambUpdateTxRxStatistics(KOP_ADAPTER_HANDLE handle, uint8_t transmit, uint8_t receive);
uint64_t _KopTambGetHwStatFailures(KOP_ADAPTER_HANDLE handle);

// ---- packets ----

uint32_t _KopTambLoadPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                             uint32_t packet_size, uint32_t* count);
uint32_t _KopTambTransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                                 uint32_t packet_size, uint32_t* count);
uint32_t _KopTambTransmitDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                     uint32_t* flags);
uint32_t _KopTambTransmitDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* descriptor);
uint32_t _KopTambTransmitDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                  uint32_t size, uint32_t* flags, void* descriptor);
uint32_t _KopTambTransmitDataOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                               uint32_t size, uint32_t polls, uint32_t* flags);
uint32_t _KopTambTransmitDataAndDescOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                      uint32_t size, uint32_t polls, uint32_t* flags,
                                                      void* descriptor);
uint32_t _KopTambReceiveDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer, uint32_t* size,
                                    uint32_t* info);
uint32_t _KopTambReceiveDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer,
                                                 uint32_t* size, uint32_t* info, void* descriptor);
void* _KopTambGetCurrentTxHwBuffer(KOP_ADAPTER_HANDLE handle, uint32_t queue);
void* _KopTambGetCurrentRxHwBuffer(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopTambGiveCurrentRxResourceBackToHw(KOP_ADAPTER_HANDLE handle, uint32_t queue);

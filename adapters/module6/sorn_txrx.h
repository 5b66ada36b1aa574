// Adapter module 6: the switch chip's transmit and receive queues for the access layer's
// diagnostics: descriptor rings and buffers, the queue registers, the resource counts, and the
// packets on them (pull and push mode, offloads in the descriptor, the confirmation wait, receive
// with its status word).
#pragma once

#include <cstdint>

#include "kop.h"
#include "sorn_i.h"

// ---- descriptors ----

#pragma pack(push, 1)
// Transmit descriptor (16 bytes).
struct KopSornTxDescriptor {
    uint64_t BufferAddress;
    uint16_t BufferLength;
    uint16_t Vlan;
    uint16_t SegmentSize;  // segmentation
    uint8_t HeaderLength;  // segmentation
    uint8_t Flags;         // KOP_SORN_TXD_*
};

// Receive descriptor (32 bytes) as the device writes it back; software hands it over in read
// format: packet buffer address, header buffer address (the same buffer), 16 bytes of 0.
struct KopSornRxDescriptor {
    uint16_t PacketInfo;  // bits 0-3 RSS type
    uint16_t HeaderInfo;  // bit 15 small packet; header length = HeaderInfo >> 5
    uint32_t RssHash;
    uint16_t Status;  // KOP_SORN_RXD_*
    uint16_t Reserved10;
    uint16_t Length;
    uint16_t Vlan;
    uint8_t Extra[16];  // logged only
};
#pragma pack(pop)
static_assert(sizeof(KopSornTxDescriptor) == 16 && sizeof(KopSornRxDescriptor) == 32);

constexpr uint8_t KOP_SORN_TXD_CHECKSUM = 0x04;
constexpr uint8_t KOP_SORN_TXD_SEGMENT = 0x08;
constexpr uint8_t KOP_SORN_TXD_FTAG = 0x10;
constexpr uint8_t KOP_SORN_TXD_ALWAYS = 0x60;
constexpr uint8_t KOP_SORN_TXD_DONE = 0x80;
constexpr uint16_t KOP_SORN_RXD_DONE = 0x1;
constexpr uint16_t KOP_SORN_RXD_VALID = 0x2;
constexpr uint16_t KOP_SORN_RXD_SMALL = 0x8000;  // in HeaderInfo

// ---- registers (word indices; queue q adds KOP_SORN_QUEUE_STRIDE x q) ----

constexpr uint32_t KOP_SORN_QUEUE_STRIDE = 0x40;
constexpr uint32_t KOP_SORN_TX_QUEUE = 0x8000;  // + 0/1 ring address, 2 length, 4 head, 5 tail, 6 control
constexpr uint32_t KOP_SORN_RX_QUEUE = 0x4000;
constexpr uint32_t KOP_SORN_QUEUE_HEAD = 4, KOP_SORN_QUEUE_TAIL = 5, KOP_SORN_QUEUE_CONTROL = 6;
constexpr uint32_t KOP_SORN_TX_ENABLE = 1u << 14;
constexpr uint32_t KOP_SORN_TX_PUSH = 1u << 28;
constexpr uint32_t KOP_SORN_RX_ENABLE = 0x1;
constexpr uint32_t KOP_SORN_DMA_UNITS = 0x20C3;  // bit 0 transmit unit, bit 4 receive unit
// Push-mode descriptor memory: the four words of descriptor i of transmit queue q.
constexpr uint32_t KOP_SORN_PUSH_BASE = 0x40000;
constexpr uint32_t KOP_SORN_PUSH_QUEUE_STRIDE = 0x400;
constexpr uint32_t KOP_SORN_PUSH_DESCRIPTORS = 256;

// Resource-count methods kept in the handle.
constexpr uint32_t KOP_SORN_METHOD_DEFAULT = 0, KOP_SORN_METHOD_WRITEBACK = 1, KOP_SORN_METHOD_HEAD_TAIL = 2,
                   KOP_SORN_METHOD_HEAD_WRITEBACK = 4;
// What a head write-back word holds until the device writes it: no register takes the word's
// address, so with method 4 the counts find no valid head.
constexpr uint32_t KOP_SORN_HEAD_UNWRITTEN = 0xFFFFFFFF;

// ---- queues and rings ----

uint32_t _KopSornAllocateTransmitResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t option);
uint32_t _KopSornAllocateReceiveResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t option);
uint32_t _KopSornFreeTransmitResources(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornFreeReceiveResources(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornSetTransmitUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopSornSetReceiveUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopSornDisableRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
bool _KopSornIsQueueEnabled(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t transmit);
uint32_t _KopSornGetTxQueueCount(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornGetRxQueueCount(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornGetCurrentTxQueue(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornGetCurrentRxQueue(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornSetCurrentTxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopSornSetCurrentRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopSornGetTxControlStructure(KOP_ADAPTER_HANDLE handle, void* record);
uint32_t _KopSornGetRxControlStructure(KOP_ADAPTER_HANDLE handle, void* record);
uint32_t _KopSornGetTxControlStructureForQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* record);
uint32_t _KopSornGetRxControlStructureForQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* record);
uint32_t _KopSornGetTxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count);
uint32_t _KopSornGetRxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count);
uint32_t _KopSornGetSupportedResourceMethods(KOP_ADAPTER_HANDLE handle, uint8_t transmit);
uint32_t _KopSornSetResourceCalculationMethod(KOP_ADAPTER_HANDLE handle, uint32_t method, uint8_t transmit);
uint32_t _KopSornGetRxDescriptorType(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornSetRxDescriptorType(KOP_ADAPTER_HANDLE handle, uint32_t type);
uint32_t _KopSornGetTransmitDescriptorCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count);
uint32_t _KopSornGetTransmitResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count);
uint32_t _KopSornGetReceiveResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count);

uint32_t _KopSornAllocateTransmitResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t queue);
uint32_t _KopSornAllocateReceiveResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t queue);
void _KopSornFreeTransmitQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
void _KopSornFreeReceiveQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopSornDisableQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t transmit);
uint32_t _KopSornSetupTransmitStructuresPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopSornSetupReceiveStructuresPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopSornSetupTransmitStructures(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornSetupReceiveStructures(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornSetupTxRxResources(KOP_ADAPTER_HANDLE handle);

// The queue's records, null when the queue has none or no ring.
KopSornTxQueue* _KopSornTxQueueWithRing(KOP_ADAPTER_HANDLE handle, uint32_t queue);
KopSornRxQueue* _KopSornRxQueueWithRing(KOP_ADAPTER_HANDLE handle, uint32_t queue);
// The buffer size of receive buffers and of the transmit pool: the largest DMA block, at most 15,360.
uint32_t _KopSornBufferSize();

// ---- packets ----

uint32_t _KopSornLoadPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                             uint32_t packet_size, uint32_t* count);
uint32_t _KopSornTransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                                 uint32_t packet_size, uint32_t* count);
uint32_t _KopSornTransmitDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                     uint32_t* options);
uint32_t _KopSornTransmitDataOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                               uint32_t wait, uint32_t* options);
uint32_t _KopSornTransmitDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                  uint32_t size, uint32_t* options, void* descriptor);
uint32_t _KopSornTransmitDataAndDescOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                      uint32_t size, uint32_t wait, uint32_t* options,
                                                      void* descriptor);
uint32_t _KopSornTransmitDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* descriptor);
uint32_t _KopSornReceiveDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer, uint32_t* size,
                                    uint32_t* status);
uint32_t _KopSornReceiveDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer,
                                                 uint32_t* size, uint32_t* status, void* descriptor);
uint32_t _KopSornGetTxMode(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornSetTxMode(KOP_ADAPTER_HANDLE handle, uint32_t mode);
uint32_t _KopSornCalculateMaxPacketSize(KOP_ADAPTER_HANDLE handle);

uint32_t _KopSornPushDescriptor(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t index,
                                const KopSornTxDescriptor* descriptor);
uint32_t _KopSornConfirmTransmit(KOP_ADAPTER_HANDLE handle, KopSornTxQueue* tx, uint32_t wait, uint32_t queue);
uint32_t _KopSornSetupOffloadInDescriptor(KOP_ADAPTER_HANDLE handle, KopSornTxDescriptor* descriptor);
void _KopSornReturnRxDescriptor(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t index);
// Bit 28 of the queue's transmit control: 0 pull, 1 push, 2 when the register cannot be read.
uint32_t _KopSornGetQueueTxMode(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopSornSetTxModeInAllQueues(KOP_ADAPTER_HANDLE handle, uint32_t mode);
// The receive status word of a written-back descriptor (keeps its RSS hash in the handle).
uint32_t _KopSornReceiveStatus(KOP_ADAPTER_HANDLE handle, const KopSornRxDescriptor& descriptor);

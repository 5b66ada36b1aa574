// The 100G module's transmit and receive queues: the per-queue records, resources, queue contexts,
// the VSI set-up of the start, the transmit paths with their resource methods and completion
// queue, the receive path, statistics and promiscuous mode.
#pragma once

#include <cstdint>

#include "halv_type.h"
#include "koptypes.h"

// Moves frames between host memory and the adapter through descriptor rings that the CPU and the
// device both use. Two plain records hold the state of a queue, one for each direction, and every
// function reaches its adapter through the handle. Memory has to exist before a queue can be
// described to the device and switched on, so allocation comes before structure set-up, and set-up
// before traffic. A sender fills descriptors and then learns of their completion from the
// written-back head, the head register or a completion queue. A receiver reads descriptors the
// device has written back and then hands the slots over again.
struct KOP_LINK_SETTINGS;

// One transmit queue.
struct KopHalvTxControl {
    // The device's address for the same memory that Ring maps for the CPU; the two must change
    // together.
    uint64_t RingPhysical;
    // Indexes count descriptors, not bytes, so descriptor 5 starts at byte 80.
    uint8_t* Ring;             // 16-byte descriptors in device-visible memory
    uint8_t* DescriptorCache;  // descriptors prepared here before they go to the ring
    uint32_t DescriptorCount;
    uint32_t NextToClean;
    uint32_t Tail;
    uint32_t Available;
    uint32_t Head;
    uint32_t Reserved;
    // Parallel to the ring, with one entry per descriptor, so a finished descriptor can be traced
    // to the pool buffer it used.
    uint32_t* BufferIndexes;  // transmit-pool index per descriptor, KOP_TRANSMIT_BUFFER_NONE when none
    uint64_t HeadWritebackPhysical;
    // The CPU's view of the word at HeadWritebackPhysical. The device changes it on its own, so a
    // value read earlier can be stale.
    uint32_t* HeadWriteback;
    // Only 16 bits wide, while the functions below take 32-bit queue numbers.
    uint16_t QueueId;
    uint32_t QueueTeid;
};

// One receive queue.
struct KopHalvRxControl {
    uint64_t RingPhysical;
    // A slot is always 16 bytes here, even when a descriptor spans two. With type 1, descriptor 5
    // starts at slot 10, byte 160.
    uint8_t* Ring;             // 16-byte slots
    uint8_t* DescriptorCache;  // the descriptors as the device wrote them back
    uint32_t DescriptorCount;  // slots
    uint32_t NextDescriptor;
    uint32_t ReadyCount;
    // Runs parallel to Buffers: the same index gives the device address here and the CPU address
    // there.
    uint64_t* BufferPhysical;
    uint8_t** Buffers;
    uint32_t BufferCount;
    uint32_t Tail;
    // Decides the stride through the ring, so changing it while descriptors are outstanding would
    // make slots be read at the wrong place.
    uint32_t DescriptorType;  // 0: 16-byte descriptors, 1: 32-byte (two slots each)
};

// Queue registers.
constexpr uint32_t KOP_HALV_QRX_CTRL = 0x120000;
constexpr uint32_t KOP_HALV_QRX_TAIL = 0x290000;
constexpr uint32_t KOP_HALV_QRX_ARM = 0x292000;
constexpr uint32_t KOP_HALV_QTX_HEAD = 0xE0000;
// Descriptors must be in the ring before this is written, because the device may fetch them at
// once.
constexpr uint32_t KOP_HALV_QTX_DOORBELL = 0x2C0000;
constexpr uint32_t KOP_HALV_TX_ENABLE = 0xBC82C;
constexpr uint32_t KOP_HALV_PXE_MODE = 0x2941F8;
constexpr uint32_t KOP_HALV_QRX_ENABLE_REQUEST = 0x1;
// A different bit from the request (bit 2 against bit 0), so having asked for a queue does not
// show that it is running.
constexpr uint32_t KOP_HALV_QRX_ENABLED = 0x4;
// Default descriptor counts and the largest count a queue context holds (13 bits, rounded to 8).
constexpr uint32_t KOP_HALV_DEFAULT_TX_DESCRIPTORS = 128;
// Counted in slots: 64 slots take 1024 bytes and hold 64 short descriptors or 32 long ones.
constexpr uint32_t KOP_HALV_DEFAULT_RX_DESCRIPTORS = 64;
// Thirteen bits reach 8191, and rounding down to a multiple of 8 gives 8184.
constexpr uint32_t KOP_HALV_MAX_DESCRIPTORS = 8184;
// 9.5 KiB, far above a standard 1518-byte Ethernet frame, so buffers sized for the latter cannot
// hold the largest frame.
constexpr uint32_t KOP_HALV_MAX_FRAME = 9728;

// ---- resources, contexts and the VSI (halv_txrx.cpp) ----

uint32_t _KopHalvSetTransmitUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopHalvSetReceiveUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable);
// The last argument is an option here but a queue number in the per-queue variant. Both are
// uint32_t, so the compiler will not catch a mix-up.
uint32_t _KopHalvAllocateTransmitResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t option);
uint32_t _KopHalvAllocateReceiveResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t option);
uint32_t _KopHalvFreeTransmitResources(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvFreeReceiveResources(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvFreeReceiveResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
// An enabled queue can still write to its ring and buffers, so it has to be stopped before that
// memory is freed.
uint32_t _KopHalvDisableRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopHalvEnableRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
// The flag selects the direction, since the same queue number can exist for both transmit and
// receive.
bool _KopHalvIsQueueEnabled(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t transmit);
// The record is untyped, so the caller must pass the transmit type here and the receive type to
// the sibling below; a wrong one compiles silently.
uint32_t _KopHalvGetTxControlStructure(KOP_ADAPTER_HANDLE handle, void* record);
uint32_t _KopHalvGetRxControlStructure(KOP_ADAPTER_HANDLE handle, void* record);
uint32_t _KopHalvGetTxControlStructureForQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* record);
uint32_t _KopHalvGetRxControlStructureForQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* record);
// Returns the number itself rather than through a pointer, unlike the allocation-amount getters
// below.
uint32_t _KopHalvGetTxQueueCount(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvGetRxQueueCount(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvGetCurrentTxQueue(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvGetCurrentRxQueue(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvSetCurrentTxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopHalvSetCurrentRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopHalvGetTxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count);
uint32_t _KopHalvGetRxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count);
// The type fixes how many slots a descriptor takes, so it has to be settled before the receive
// ring is laid out.
uint32_t _KopHalvSetRxDescriptorType(KOP_ADAPTER_HANDLE handle, uint32_t type);
uint32_t _KopHalvGetRxDescriptorType(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvCalculateMaxPacketSize(KOP_ADAPTER_HANDLE handle);

uint32_t _KopHalvAllocateTransmitResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t queue);
uint32_t _KopHalvFreeTransmitResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopHalvAllocateReceiveResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t queue);
uint32_t _KopHalvSetupTransmitStructuresPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopHalvSetupReceiveStructuresPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopHalvSetupTransmitStructures(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvSetupReceiveStructures(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvSetupTxRxResources(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvSetupDefaultVsi(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvCleanupDefaultVsi(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvSetPxeMode(KOP_ADAPTER_HANDLE handle, bool enable);
uint32_t _KopHalvSetDefaultLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings);

// ---- transmit paths and the completion queue (halv_txrx_tx.cpp) ----

uint32_t _KopHalvGetSupportedResourceMethods(KOP_ADAPTER_HANDLE handle, uint8_t transmit);
uint32_t _KopHalvSetResourceCalculationMethod(KOP_ADAPTER_HANDLE handle, uint32_t method, uint8_t transmit);
uint32_t _KopHalvGetTransmitHead(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* head);
// Shares its signature with the Cq variant, so either can serve the same caller.
uint32_t _KopHalvGetTransmitDescriptorCountOnQueueWb(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count);
// Under the completion-queue method the count comes from the queue's head register, which the
// device moves as it completes descriptors (the completion entries report the same progress).
uint32_t _KopHalvGetTransmitDescriptorCountOnQueueCq(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count);
// total_size covers the whole block and packet_size one packet: 6000 bytes at 1500 make 4 packets.
uint32_t _KopHalvLoadPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                             uint32_t packet_size, uint32_t* count);
uint32_t _KopHalvTransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                                 uint32_t packet_size, uint32_t* count);
uint32_t _KopHalvTransmitDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                     uint32_t* flags);
uint32_t _KopHalvTransmitDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* descriptor);
uint32_t _KopHalvTransmitDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                  uint32_t size, uint32_t* flags, void* descriptor);
// The wait is bounded by a number of polls, not by a time.
uint32_t _KopHalvTransmitDataOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                               uint32_t polls, uint32_t* flags);
uint32_t _KopHalvTransmitDataAndDescOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                      uint32_t size, uint32_t polls, uint32_t* flags,
                                                      void* descriptor);
// Takes both a record and a queue number, which must refer to the same queue.
uint32_t _KopHalvConfirmTransmit(KOP_ADAPTER_HANDLE handle, KopHalvTxControl* tx, uint32_t polls, uint32_t queue);
// A context is a separate descriptor, so when one is needed the frame uses an extra ring slot that
// the caller must allow for.
uint32_t _KopHalvSetupHwOffloadInDesc(KOP_ADAPTER_HANDLE handle, uint8_t* descriptor, uint8_t* context,
                                      bool* context_needed);
uint32_t _KopHalvSetupChecksumOffloadInDesc(KOP_ADAPTER_HANDLE handle, uint8_t* descriptor);
uint32_t _KopHalvInitializeCompletionQueue(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvReleaseCompletionQueue(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvReadPhysicalAddressOfCompletionQueue(KOP_ADAPTER_HANDLE handle, uint32_t n, uint64_t* address);
uint32_t _KopHalvWritePhysicalAddressOfCompletionQueue(KOP_ADAPTER_HANDLE handle, uint32_t n, uint64_t address,
                                                       uint32_t length);
uint32_t _KopHalvFindFreeCompletionQueueId(KOP_ADAPTER_HANDLE handle, uint32_t* n);
uint32_t _KopHalvAssociateCompletionQueueIdWithPort(KOP_ADAPTER_HANDLE handle, uint32_t n, uint32_t pf);
// Hands back two addresses of one block, one for the CPU and one for the device; the release below
// takes the CPU pointer.
uint32_t _KopHalvAllocateResourcesForCompletionQueue(KOP_ADAPTER_HANDLE handle, uint32_t entries, void** pointer,
                                                     uint64_t* physical);
void _KopHalvFreeResourcesForCompletionQueue(KOP_ADAPTER_HANDLE handle, void* pointer);
uint32_t _KopHalvReadCompletionQueueDescriptorFromCache(KOP_ADAPTER_HANDLE handle, uint32_t n, uint32_t index,
                                                        uint32_t* entry);
// The generation tells fresh entries from those left by the previous pass around the ring, so it
// must match the current pass.
uint32_t _KopHalvReadCompletionTypeFromCompletionQueue(KOP_ADAPTER_HANDLE handle, uint32_t n, uint32_t queue_id,
                                                       uint32_t generation, uint32_t* index, uint32_t* type);
uint32_t _KopHalvReadCompletionQueueGeneration(KOP_ADAPTER_HANDLE handle, uint32_t n);

// ---- receive, statistics and promiscuous mode (halv_txrx_rx.cpp) ----

uint32_t _KopHalvGetReceiveResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count);
uint32_t _KopHalvReceiveDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer, uint32_t* size,
                                    uint32_t* status);
// A descriptor is 16 or 32 bytes depending on the receive type, and the untyped pointer carries no
// size, so leave room for the larger form.
uint32_t _KopHalvReceiveDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer,
                                                 uint32_t* size, uint32_t* status, void* descriptor);
// Once a slot is returned the device may overwrite its buffer, so the data must be used or copied
// first.
uint32_t _KopHalvReturnRxDescriptor(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t index);
// The first flag refreshes the receive group of counters, the second the transmit group.
uint32_t _KopHalvUpdateTxRxStatistics(KOP_ADAPTER_HANDLE handle, uint8_t receive, uint8_t transmit);
uint32_t _KopHalvRefreshStatistics(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvGetAdapterStatistics(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t size);
uint32_t _KopHalvClearAdapterStatistics(KOP_ADAPTER_HANDLE handle);
// The caller owns both running values and must keep them between calls. A narrow counter wraps, so
// differences are modulo its width: at 32 bits, going from 0xFFFFFFF0 to 0x10 is 0x20 counts.
uint32_t _KopHalvUpdateStatisticCounter(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t bits, uint64_t* total,
                                        uint64_t* last);
uint32_t _KopHalvSetPromiscuousMode(KOP_ADAPTER_HANDLE handle, uint32_t mode);

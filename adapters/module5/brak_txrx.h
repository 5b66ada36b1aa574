// Adapter module 5: the adapter's MAC address and its maximum packet size.
#pragma once

#include <cstdint>

#include "brak_i.h"
#include "kop.h"

// The register whose bits 16-31 hold the largest frame, and the packet size's upper bound.
constexpr uint32_t BRAK_MAX_FRAME_REGISTER = 0x1E2140;
// Upper bound applied by _KopBrakCalculateMaxPacketSize after it takes the 4-byte frame check
// sequence off the register's frame size. A register frame of 1522 gives 1518, while 0xFFFF gives
// 65531 and is cut to 9728.
constexpr uint32_t BRAK_MAX_PACKET_SIZE = 9728;

// The handle is checked before the address pointer, so a call with both bad reports the handle.
// The firmware is asked only while the tools' admin queue is held. Once acquired, the queue is
// released whether or not the command worked, and a failed command comes back as
// KOP_ADMIN_QUEUE_COMMAND_FAILED.
uint32_t _KopBrakReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address);
// Stores its result in the handle's MaxPacketSize as well as returning it, so the return value is
// a size and not a status code. The handle is dereferenced without a null check and must be valid.
uint32_t _KopBrakCalculateMaxPacketSize(KOP_ADAPTER_HANDLE handle);

// ---- transmit and receive queues (brak_txrx_queue*.cpp) ----

// One transmit or receive queue's control record (72 bytes); the get-control-structure operations
// copy it out whole.
struct KopBrakQueueControl {
    // The four unions from here down overlay transmit and receive meanings on the same bytes, and
    // no field says which side a record belongs to. Whoever reads a record, or a copy of one, has
    // to know that already.
    uint64_t RingPhysical;
    uint8_t* Ring;    // process address of the ring; null: not allocated
    uint8_t* Shadow;  // transmit: descriptors loaded by packet loading; receive: descriptors as received
    // Counts slots, not packets: 64 slots make a ring of 64 x 16 = 1024 bytes, which holds 64
    // descriptors of 16 bytes or 32 of 32 bytes.
    uint32_t DescriptorCount;  // 16-byte slots (32-byte receive descriptors use two)
    uint32_t NextToCheck;
    uint32_t NextToUse;  // transmit: software tail; receive: ready descriptors last counted
    uint32_t Available;  // transmit: free descriptors last computed
    // Two 32-bit words on the transmit side share the eight bytes of the receive side's pointer,
    // so clearing the second word on a receive record would destroy half of that pointer.
    union {
        uint32_t TxReserved[2];    // the second cleared at set-up
        uint64_t* RxBufferPhysical;  // one physical address per buffer
    };
    // The two arrays have different element sizes, 4 bytes for a pool index and 8 for a process
    // address, so indexing through the wrong member reads at the wrong stride as well as the wrong
    // kind of value.
    union {
        uint32_t* TxBufferIndex;  // one pool index per descriptor, 0xFFFFFFFF: none
        uint8_t** RxBuffers;      // one process address per buffer
    };
    // RxBufferCount occupies half of the transmit side's physical address. Writing it on a
    // transmit record would corrupt the address of the head write-back area.
    union {
        uint64_t TxHeadPhysical;  // the 4-byte head write-back area
        struct {
            uint32_t RxBufferCount;
            uint32_t RxUnused;
        };
    };
    // The tail and the descriptor type share the bytes of the TxHead pointer, so they hold
    // meaningful values on receive records only.
    union {
        uint32_t* TxHead;  // process address of the head write-back area
        struct {
            uint32_t RxTail;  // tail value last written
            uint32_t RxDescriptorType;  // 0 16-byte, 1 32-byte
        };
    };
};
// The sum is three 8-byte fields, four 4-byte fields and four 8-byte unions: 24 + 16 + 32 = 72. It
// holds with 64-bit pointers. Adding or widening a field stops the build here, before a
// whole-record copy can overrun a caller's buffer of the agreed size.
static_assert(sizeof(KopBrakQueueControl) == KOP_BRAK_QUEUE_CONTROL_SIZE);

// Queue registers, by PF queue number (enable, pre-disable and interrupt registers in brak_common.h);
// the interrupt linkage at + 4 x interrupt queue base.
constexpr uint32_t BRAK_QTX_CTL = 0x104000;
constexpr uint32_t BRAK_QTX_TAIL = 0x108000;
constexpr uint32_t BRAK_QRX_TAIL = 0x128000;
constexpr uint32_t BRAK_QTX_HEAD = 0xE4000;
// The offset is added to this constant as it stands: an interrupt queue base of 1 gives 0x347FC +
// 4 = 0x34800.
constexpr uint32_t BRAK_PFINT_QUEUE_LINK = 0x347FC;  // + 4 x interrupt queue base
// Indexed in the same way as the link register, so a base of 1 gives 0x35000.
constexpr uint32_t BRAK_PFINT_QUEUE_CONTROL = 0x34FFC;
constexpr uint32_t BRAK_QENA_REQ = 0x1;
constexpr uint32_t BRAK_QENA_STAT = 0x4;

// Queue geometry.
constexpr uint32_t BRAK_DEFAULT_DESCRIPTORS = 64;
// With the default of 64 descriptors a ring takes 1024 bytes, a quarter of the 4096-byte alignment
// unit, so an aligned default ring does not cross a 4096-byte boundary.
constexpr uint32_t BRAK_DESCRIPTOR_BYTES = 16;
// Equal to BRAK_MAX_PACKET_SIZE, so a packet of the largest permitted size fits in one buffer.
// Raise the two together.
constexpr uint32_t BRAK_RX_BUFFER_SIZE = 9728;
constexpr uint32_t BRAK_RING_ALIGNMENT = 4096;

// Transmit descriptor fields.
constexpr uint64_t BRAK_TXD_TYPE_MASK = 0xF;
// Data is type zero, so a zeroed descriptor word already reads as a data descriptor and setting
// this type with an OR changes nothing.
constexpr uint64_t BRAK_TXD_TYPE_DATA = 0x0;
constexpr uint64_t BRAK_TXD_TYPE_CONTEXT = 0x1;
// Has all four type bits set, the same value as the mask. Compare the masked word for equality: a
// plain bit test would also match a context descriptor, whose type 1 shares bit 0.
constexpr uint64_t BRAK_TXD_TYPE_DONE = 0xF;
// The command flags start at bit 4, just above the type field, and are separate bits that combine
// by OR. EOP, RS and ICRC together give 0x70.
constexpr uint64_t BRAK_TXD_CMD_EOP = 0x10;
constexpr uint64_t BRAK_TXD_CMD_RS = 0x20;
constexpr uint64_t BRAK_TXD_CMD_ICRC = 0x40;
constexpr uint64_t BRAK_TXD_CMD_IL2TAG1 = 0x80;
// The size must be widened to 64 bits before the shift, since shifting a 32-bit value by 34 is
// undefined. A size of 60 becomes 0xF000000000. Bits 34 to 47 leave 14 bits, enough for 16383, so
// 9728 does not run into the VLAN field.
constexpr uint32_t BRAK_TXD_SIZE_SHIFT = 34;
// A 16-bit tag shifted here fills the top of the word exactly: tag 0x0064 becomes
// 0x0064000000000000. This too needs a 64-bit operand.
constexpr uint32_t BRAK_TXD_VLAN_SHIFT = 48;

uint32_t _KopBrakEnableQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t transmit);
uint32_t _KopBrakDisableQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t transmit);
uint32_t _KopBrakDisableRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
bool _KopBrakIsQueueEnabled(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t transmit);
uint32_t _KopBrakAllocateTransmitResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t option);
uint32_t _KopBrakAllocateReceiveResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t option);
uint32_t _KopBrakAllocateTransmitResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t queue);
uint32_t _KopBrakAllocateReceiveResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t queue);
uint32_t _KopBrakFreeTransmitResources(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakFreeReceiveResources(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakFreeTransmitResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopBrakFreeReceiveResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopBrakSetupTransmitQueue(KOP_ADAPTER_HANDLE handle, KopBrakQueueControl* tx, uint32_t queue);
uint32_t _KopBrakSetupReceiveQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopBrakSetupAllQueues(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakSetupAllTransmitQueues(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakSetupFirstReceiveQueue(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakGetTxControlStructure(KOP_ADAPTER_HANDLE handle, void* record);
uint32_t _KopBrakGetRxControlStructure(KOP_ADAPTER_HANDLE handle, void* record);
uint32_t _KopBrakGetTxControlStructureForQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* record);
uint32_t _KopBrakGetRxControlStructureForQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* record);
uint32_t _KopBrakGetTxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count);
uint32_t _KopBrakGetRxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count);
uint32_t _KopBrakGetCurrentTxQueue(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakGetCurrentRxQueue(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakSetCurrentTxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopBrakSetCurrentRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopBrakGetTxQueueCount(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakGetRxQueueCount(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakSetRxDescriptorType(KOP_ADAPTER_HANDLE handle, uint32_t type);
uint32_t _KopBrakGetRxDescriptorType(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakMoveAndSetupRxResourcesToQueue(KOP_ADAPTER_HANDLE handle, uint32_t target, uint32_t source);
uint32_t _KopBrakLoadPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t total_size,
                             uint32_t packet_size, uint32_t* count);
uint32_t _KopBrakTransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                                 uint32_t packet_size, uint32_t* count);
uint32_t _KopBrakGetTransmitDescriptorCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count);
uint32_t _KopBrakTransmitDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                     uint32_t* options);
uint32_t _KopBrakTransmitDataOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                               uint32_t size, uint32_t wait_count, uint32_t* options);
uint32_t _KopBrakTransmitDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                  uint32_t size, uint32_t* ignored, void* descriptor);
uint32_t _KopBrakTransmitDataAndDescOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                      uint32_t size, uint32_t wait_count, uint32_t* ignored,
                                                      void* descriptor);
uint32_t _KopBrakTransmitDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* descriptor);
uint32_t _KopBrakReceiveDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer, uint32_t* length,
                                    uint32_t* status);
uint32_t _KopBrakReceiveDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer,
                                                 uint32_t* length, uint32_t* status, void* descriptor);
uint32_t _KopBrakGetReceiveResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count);
uint32_t _KopBrakGetSupportedResourceMethods(KOP_ADAPTER_HANDLE handle, uint8_t transmit);
uint32_t _KopBrakSetResourceCalculationMethod(KOP_ADAPTER_HANDLE handle, uint32_t method, uint8_t transmit);
uint32_t _KopBrakSetReceiveUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopBrakSetTransmitUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopBrakBuildOffloadDescriptors(KOP_ADAPTER_HANDLE handle, uint64_t* data_qword1, uint64_t* context,
                                         bool* has_context);
void _KopBrakFillOffloadFields(KOP_ADAPTER_HANDLE handle, uint64_t* data_qword1);
uint32_t _KopBrakWaitForTransmitDone(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t wait_count);
void _KopBrakRearmReceiveDescriptor(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t index);
uint32_t _KopBrakGetReceiveFilterStatus(KOP_ADAPTER_HANDLE handle, const void* descriptor, uint32_t* status);

// ---- statistics, MAC and VLAN filters, default link settings (brak_txrx_stats.cpp) ----

uint32_t _KopBrakUpdateTxRxStatistics(KOP_ADAPTER_HANDLE handle, uint8_t transmit, uint8_t receive);
uint32_t _KopBrakUpdateAllStatistics(KOP_ADAPTER_HANDLE handle);
// Reads one counting register (a low/high pair above 32 bits) and adds the difference to the last
// raw value, masked to the width.
uint32_t _KopBrakAccumulateCounter(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t width, uint64_t* counter,
                                   uint64_t* last);
uint32_t _KopBrakGetAdapterStatistics(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t size);
uint32_t _KopBrakClearAdapterStatistics(KOP_ADAPTER_HANDLE handle);
uint64_t _KopBrakGetHwStatFailures(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakSetMacAddress(KOP_ADAPTER_HANDLE handle, uint32_t index, uint8_t* address);
uint32_t _KopBrakSetPromiscuousMode(KOP_ADAPTER_HANDLE handle, uint32_t mode);
uint32_t _KopBrakSetupVlanFiltering(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopBrakSetupVlanFilteringEx(KOP_ADAPTER_HANDLE handle, uint8_t enable, uint8_t single, uint16_t first_vlan);
bool _KopBrakIsVlanIdEnabled(KOP_ADAPTER_HANDLE handle, uint32_t vlan_id);
uint32_t _KopBrakChangeVlanTag(KOP_ADAPTER_HANDLE handle, uint16_t tag);
uint32_t _KopBrakSetStoreBadPacket(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopBrakSetDefaultLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings);

// ---- offloads, RSS, time synchronisation, FCoE, wake-up (brak_txrx_offload.cpp) ----

uint32_t _KopBrakUpdatePacketContextInfo(KOP_ADAPTER_HANDLE handle, KOP_TX_OFFLOAD_CONTEXT* context);
// The argument is the complete set of offloads wanted, not a change to the current set. Bits left
// out are treated as switched off. The handle's OffloadMode is compared against but not updated by
// this function.
uint32_t _KopBrakSetOffloadMode(KOP_ADAPTER_HANDLE handle, uint32_t requested);
uint32_t _KopBrakInitOffloadCapabilities(KOP_ADAPTER_HANDLE handle);
bool _KopBrakIsRscCapable(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakGetFilterCount(KOP_ADAPTER_HANDLE handle, uint32_t kind);
uint32_t _KopBrakEnableEth2FilterRx(KOP_ADAPTER_HANDLE handle, uint8_t queue, uint8_t filter, uint16_t ethertype,
                                    uint8_t enable);
// Both output pointers are required, and neither is written unless the call succeeds.
uint32_t _KopBrakGetRssHwSpecs(KOP_ADAPTER_HANDLE handle, uint32_t* queue_count, uint32_t* table_size);
// Enabling disables receive queue 0 and frees its resources, so that queue has to be allocated and
// set up again before it can receive.
uint32_t _KopBrakSetupRss(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopBrakTimesyncGetSystemTime(KOP_ADAPTER_HANDLE handle, uint64_t* time);
// Taking a stamp consumes it, so a second call finds nothing until another is latched. With none
// latched the output is zero and the result is KOP_NO_TIMESTAMP_FOUND.
uint32_t _KopBrakTimesyncGetTxPacketTimestamp(KOP_ADAPTER_HANDLE handle, uint64_t* timestamp);
uint32_t _KopBrakTimesyncGetRxPacketTimestamp(KOP_ADAPTER_HANDLE handle, uint64_t* timestamp);
// KOP_NO_TIMESTAMP_FOUND here means there was nothing to clear, which callers can treat as a
// normal outcome.
uint32_t _KopBrakTimesyncClearTxPacketTimestamp(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakTimesyncClearRxPacketTimestamp(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakTimesyncAdjustForClockRateError(KOP_ADAPTER_HANDLE handle, uint64_t interval, int64_t error);
uint32_t _KopBrakTimesyncSetupSystemTimer(KOP_ADAPTER_HANDLE handle, uint64_t value, uint32_t exponent);
uint32_t _KopBrakTimesyncWriteTimeAdjustment(KOP_ADAPTER_HANDLE handle, int64_t delta);
uint32_t _KopBrakGetAdapterMsiXInterruptMask(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakEnableRxFcoeFiltering(KOP_ADAPTER_HANDLE handle, uint8_t enable);
// Two filter values are told apart, 0xF00FF and 2. Any other value, zero included, selects the
// same default mode.
uint32_t _KopBrakSetWakeUpFilters(KOP_ADAPTER_HANDLE handle, uint32_t filters);
uint32_t _KopBrakClearWakeUpStatus(KOP_ADAPTER_HANDLE handle);
// Bits are added to what *status already holds, so the caller must initialise it first.
uint32_t _KopBrakGetWakeUpStatus(KOP_ADAPTER_HANDLE handle, uint32_t* status);
uint32_t _KopBrakSetHwDcbArbiterConfiguration(KOP_ADAPTER_HANDLE handle, uint8_t enable, uint32_t* traffic_classes);
// Returns KOP_RESOURCE_UNAVAILABLE and leaves *overheated unwritten, so the flag must not be read
// after the call.
uint32_t _KopBrakCheckOverheating(KOP_ADAPTER_HANDLE handle, uint8_t* overheated);

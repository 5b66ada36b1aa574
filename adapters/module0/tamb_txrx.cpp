// Adapter module 0's transmit and receive queues and packet paths (see tamb_txrx.h).
#include "tamb_txrx.h"

#include <algorithm>
#include <cstring>

#include "kopgeneric.h"
#include "tamb_virt.h"
#include "tamb_txrx_offload.h"

namespace {

// Runs the descriptor rings of the gigabit controllers. Allocation builds the rings, receive
// buffers and slot tables in the family state; set-up then writes them to the hardware and caches
// the head and tail register offsets that the packet paths use, so the order is allocate, set up,
// enable, transfer. Transmit stages data in buffers from a pool in the handle, records the buffer
// index per slot and moves the tail; the resource count later releases finished slots. Receive
// reads the next descriptor, copies the data out and hands the slot back. The MAC id selects
// register layout and descriptor handling throughout.
constexpr char kTxrxFile[] = "adapters/module0/tamb_txrx";

constexpr uint32_t kTxrxRctl = 0x100;
constexpr uint32_t kTxrxTctl = 0x400;
constexpr uint32_t kTxrxTipg = 0x410;
constexpr uint32_t kTxrxRfctl = 0x5008;
constexpr uint32_t kTxrxVmolr = 0x5AD0;
constexpr uint32_t kTxrxMrqc = 0x5818;
constexpr uint32_t kTxrxRah0 = 0x5404;
constexpr uint32_t kTxrxRxFilterControl = 0x5800;
constexpr uint32_t kTxrxRxVariantControl = 0x2814;  // bit 12 cleared on one device by the receive unit switch
constexpr uint32_t kTxrxOketTxHead = 0x430;
constexpr uint32_t kTxrxOketTxTail = 0x438;

// Offsets inside a queue's register block.
constexpr uint32_t kTxrxBaseLow = 0x00;
constexpr uint32_t kTxrxBaseHigh = 0x04;
constexpr uint32_t kTxrxLength = 0x08;
constexpr uint32_t kTxrxSrrctl = 0x0C;
constexpr uint32_t kTxrxHead = 0x10;
constexpr uint32_t kTxrxTail = 0x18;
constexpr uint32_t kTxrxDescriptorControl = 0x28;
constexpr uint32_t kTxrxWriteBackLow = 0x38;
constexpr uint32_t kTxrxWriteBackHigh = 0x3C;
// Bit 25 of a queue's descriptor control turns the queue on for MAC ids from 63 up. Older ones
// with a per-queue switch use bit 10 of the arbitration register instead.
constexpr uint32_t kTxrxQueueEnable = 1u << 25;
constexpr uint32_t kTxrxArbitrationEnable = 1u << 10;

constexpr uint32_t kTxrxRctlEnable = 0x2;
constexpr uint32_t kTxrxRctlUnitBits = 0x801E;  // enable, bad packets, promiscuous, broadcast
constexpr uint32_t kTxrxTctlEnable = 0x2;
constexpr uint32_t kTxrxRfctlExtended = 1u << 15;

constexpr uint32_t kTxrxDefaultTxQueue0 = 32;
constexpr uint32_t kTxrxDefaultTxOther = 8;
constexpr uint32_t kTxrxDefaultPool = 64;
constexpr uint32_t kTxrxDefaultRxQueue0 = 64;
constexpr uint32_t kTxrxDefaultRxOther = 16;
constexpr uint32_t kTxrxRingAlignment = 4096;
constexpr uint32_t kTxrxBufferAlignment = 256;

// These values are stored in the handle, slot 0 for transmit and slot 1 for receive. 1, 2 and 4
// are also the bits of the supported-methods mask.
constexpr uint32_t kTxrxMethodDefault = 0;
constexpr uint32_t kTxrxMethodWriteBack = 1;
constexpr uint32_t kTxrxMethodHeadTail = 2;
constexpr uint32_t kTxrxMethodHeadWriteBack = 4;

constexpr uint32_t kTxrxEndOfPacket = 1u << 24;

// Passing this test guarantees a family state, which is why the public functions use the state
// pointer without checking it again.
bool TxrxValid(KOP_ADAPTER_HANDLE handle) {
    return _KopIsAdapterHandleValid(handle, __FILE__, __LINE__) && _KopTambGetFamilyState(handle) != nullptr;
}

// Both 0 and all ones ask for the default ring length, which depends on the queue.
bool TxrxDefaultCount(uint32_t n) { return n == 0 || n == 0xFFFFFFFF; }

uint32_t TxrxRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint32_t value = 0;
    static_cast<void>(KopReadMacRegister32(handle, reg, &value));
    return value;
}

void TxrxWrite(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) {
    static_cast<void>(KopWriteMacRegister32(handle, reg, value));
}

void TxrxModify(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t clear, uint32_t set) {
    // The set bits are applied after the clear, so a bit named in both ends up set. That lets a
    // caller replace a whole field in one call.
    TxrxWrite(handle, reg, (TxrxRead(handle, reg) & ~clear) | set);
}

// Queues 0 to 3 have blocks 0x100 apart and later ones 0x40 apart from another base: receive queue
// 3 is at 0x2B00 and queue 4 at 0xC100. The transmit blocks follow the same pattern, with queue 4
// at 0xE100.
uint32_t TxrxRxBlock(uint32_t queue) { return queue < 4 ? 0x2800 + 0x100 * queue : 0xC000 + 0x40 * queue; }
uint32_t TxrxTxBlock(uint32_t queue) { return queue < 4 ? 0x3800 + 0x100 * queue : 0xE000 + 0x40 * queue; }
uint32_t TxrxTxArbitration(uint32_t queue) { return 0x3840 + 0x100 * queue; }

uint64_t TxrxMacId(KOP_ADAPTER_HANDLE handle) { return handle->MacType; }

// The ring length, a multiple of 8 and small enough for one allocation of 16-byte descriptors;
// 0 when there is none.
uint32_t TxrxRoundCount(uint32_t n) {
    // The sum is made in 64 bits so that a count near the 32-bit limit cannot wrap to a small
    // ring. 9 becomes 16 and 0 stays 0.
    const uint64_t rounded = (uint64_t{n} + 7) & ~uint64_t{7};
    return rounded * KOP_TAMB_DESCRIPTOR_BYTES > UINT32_MAX ? 0 : static_cast<uint32_t>(rounded);
}

uint32_t TxrxRingWrap(uint32_t index, uint32_t count) { return index + 1 >= count ? 0 : index + 1; }

void TxrxReadDescriptor(uint8_t* ring, uint32_t index, void* local) {
    const void* read = _KopReadDescriptorFromDevice(ring + uint64_t{index} * KOP_TAMB_DESCRIPTOR_BYTES, local, 0, false);
    // When the read does not deliver into `local`, the copy is zeroed. Its done bit is then clear,
    // and the receive path treats the slot as not ready instead of using stale stack bytes.
    if (read != local) std::memset(local, 0, KOP_TAMB_DESCRIPTOR_BYTES);
}

void TxrxWriteDescriptor(uint8_t* ring, uint32_t index, const void* local) {
    _KopWriteDescriptorToDevice(ring + uint64_t{index} * KOP_TAMB_DESCRIPTOR_BYTES, local, 0, false);
}

KopTambTxQueue* TxrxTxQueue(KopTambFamilyState* state, uint32_t queue) {
    // One lookup covers missing state, missing queue array and an index out of range, so callers
    // have a single null to test.
    if (state == nullptr || state->tx_queues == nullptr || queue >= state->tx_queue_count) return nullptr;
    return &state->tx_queues[queue].tx;
}

KopTambRxQueue* TxrxRxQueue(KopTambFamilyState* state, uint32_t queue) {
    if (state == nullptr || state->rx_queues == nullptr || queue >= state->rx_queue_count) return nullptr;
    return &state->rx_queues[queue].rx;
}

void TxrxFree(KOP_ADAPTER_HANDLE handle, void* address, uint32_t line) {
    if (address != nullptr) KopFreeDeviceDmaMemory(handle, address, kTxrxFile, line);
}

// Releases all a transmit queue owns and clears each pointer, so it also serves as clean-up after
// a partial allocation and allows a new allocation later. The descriptor count is left as it was;
// code that reports it therefore tests the ring pointer too.
void TxrxFreeTxQueue(KOP_ADAPTER_HANDLE handle, KopTambTxQueue* tx) {
    KopDebugPrint(KOP_DEBUG_MEMORY, "Freeing TX descriptors.\n");
    TxrxFree(handle, tx->ring, __LINE__);
    tx->ring = nullptr;
    tx->ring_physical = 0;
    KopDebugPrint(KOP_DEBUG_MEMORY, "Freeing TX Head write-back memory.\n");
    TxrxFree(handle, tx->head_writeback, __LINE__);
    tx->head_writeback = nullptr;
    tx->head_writeback_physical = 0;
    KopFreeMemory(tx->buffer_index, kTxrxFile, __LINE__);
    tx->buffer_index = nullptr;
}

void TxrxFreeRxQueue(KOP_ADAPTER_HANDLE handle, KopTambRxQueue* rx) {
    KopDebugPrint(KOP_DEBUG_MEMORY, "Freeing RX descriptors.\n");
    TxrxFree(handle, rx->ring, __LINE__);
    rx->ring = nullptr;
    rx->ring_physical = 0;
    KopDebugPrint(KOP_DEBUG_MEMORY, "Freeing RX buffers.\n");
    if (rx->buffer != nullptr) {
        // The data buffers go before the array that holds their addresses, since the array is the
        // only record of them.
        for (uint32_t i = 0; i < rx->buffer_count; ++i) TxrxFree(handle, rx->buffer[i], __LINE__);
    }
    KopFreeMemory(rx->buffer, kTxrxFile, __LINE__);
    KopFreeMemory(rx->buffer_physical, kTxrxFile, __LINE__);
    rx->buffer = nullptr;
    rx->buffer_physical = nullptr;
    KopFreeMemory(rx->shadow, kTxrxFile, __LINE__);
    rx->shadow = nullptr;
    // A count of 0 is what tells the allocator that the buffers must be created again.
    rx->buffer_count = 0;
}

uint32_t TxrxAllocateTxQueue(KOP_ADAPTER_HANDLE handle, uint32_t n, KopTambTxQueue* tx) {
    // A ring that exists is kept at its old length and the requested count is ignored. Changing
    // the length takes a free first.
    if (tx->ring == nullptr) {
        if (TxrxDefaultCount(n)) n = kTxrxDefaultPool;
        KopDebugPrint(KOP_DEBUG_MEMORY, "KopTambAllocateTransmitResources: AllocationAmount is %d", n);
        const uint32_t count = TxrxRoundCount(n);
        if (count == 0) {
            KopDebugPrint(KOP_DEBUG_MEMORY, "TX descriptor count is zero - skipping allocation.\n");
            TxrxFreeTxQueue(handle, tx);
            return KOP_RESOURCE_ALLOCATION_FAILED;
        }
        tx->ring = static_cast<uint8_t*>(KopAllocateDeviceDmaMemory(
            handle, count * KOP_TAMB_DESCRIPTOR_BYTES, kTxrxRingAlignment, &tx->ring_physical, kTxrxFile, __LINE__));
        tx->buffer_index = static_cast<uint32_t*>(KopAllocateMemory(count * 4, kTxrxFile, __LINE__));
        // The ring and its slot table are useful only together, so the failure of either releases
        // both.
        if (tx->ring == nullptr || tx->buffer_index == nullptr) {
            TxrxFreeTxQueue(handle, tx);
            return KOP_RESOURCE_ALLOCATION_FAILED;
        }
        KopDebugPrint(KOP_DEBUG_MEMORY, "TX descriptor ring at physical addr: 0x%08X'%08X\n",
                      static_cast<uint32_t>(tx->ring_physical >> 32), static_cast<uint32_t>(tx->ring_physical));
        tx->descriptor_count = count;
        // Slots start with the none marker because 0 is a usable index into the buffer pool.
        std::fill_n(tx->buffer_index, count, KOP_TRANSMIT_BUFFER_NONE);
    }
    // The write-back word is allocated whichever counting method is in use, so that the method can
    // be chosen later. It is outside the ring branch, so a queue that already has a ring but lacks
    // the word gets one. If this fails, the ring is released as well.
    if (TxrxMacId(handle) >= 63 && tx->head_writeback == nullptr) {
        tx->head_writeback = static_cast<uint32_t*>(
            KopAllocateDeviceDmaMemory(handle, 4, 16, &tx->head_writeback_physical, kTxrxFile, __LINE__));
        if (tx->head_writeback == nullptr) {
            TxrxFreeTxQueue(handle, tx);
            return KOP_RESOURCE_ALLOCATION_FAILED;
        }
        KopDebugPrint(KOP_DEBUG_MEMORY, "TX head writeback at physical addr: 0x%08X'%08X\n",
                      static_cast<uint32_t>(tx->head_writeback_physical >> 32),
                      static_cast<uint32_t>(tx->head_writeback_physical));
    }
    return KOP_SUCCESS;
}

// Builds a receive queue in two stages, the ring with its shadow copy and then one data buffer per
// descriptor. Each stage is skipped when already present, so a repeated call changes nothing. A
// failure in either stage releases the complete queue, including a ring from an earlier call.
uint32_t TxrxAllocateRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t n, uint32_t queue) {
    KopTambRxQueue* rx = TxrxRxQueue(_KopTambGetFamilyState(handle), queue);
    if (rx == nullptr) return KOP_INVALID_PARAMETER;
    if (TxrxDefaultCount(n)) n = queue == 0 ? kTxrxDefaultRxQueue0 : kTxrxDefaultRxOther;
    if (rx->ring == nullptr) {
        const uint32_t count = TxrxRoundCount(n);
        if (count == 0) {
            KopDebugPrint(KOP_DEBUG_MEMORY, "RX descriptor count is zero - skipping allocation.\n");
            TxrxFreeRxQueue(handle, rx);
            return KOP_RESOURCE_ALLOCATION_FAILED;
        }
        rx->ring = static_cast<uint8_t*>(KopAllocateDeviceDmaMemory(
            handle, count * KOP_TAMB_DESCRIPTOR_BYTES, kTxrxRingAlignment, &rx->ring_physical, kTxrxFile, __LINE__));
        rx->shadow = static_cast<uint8_t*>(KopAllocateMemory(count * KOP_TAMB_DESCRIPTOR_BYTES, kTxrxFile, __LINE__));
        if (rx->ring == nullptr || rx->shadow == nullptr) {
            TxrxFreeRxQueue(handle, rx);
            return KOP_RESOURCE_ALLOCATION_FAILED;
        }
        KopDebugPrint(KOP_DEBUG_MEMORY, "RX descriptor ring at physical addr: 0x%08X'%08X\n",
                      static_cast<uint32_t>(rx->ring_physical >> 32), static_cast<uint32_t>(rx->ring_physical));
        rx->descriptor_count = count;
    }
    if (rx->buffer_count == 0) {
        // Buffers follow the length of the ring that exists, which can differ from the count asked
        // for in this call.
        const uint32_t count = rx->descriptor_count;
        if (count != 0) {
            rx->buffer_physical = static_cast<uint64_t*>(KopAllocateMemory(count * 8, kTxrxFile, __LINE__));
            rx->buffer = static_cast<uint8_t**>(KopAllocateMemory(count * sizeof(uint8_t*), kTxrxFile, __LINE__));
        }
        if (count == 0 || rx->buffer_physical == nullptr || rx->buffer == nullptr) {
            KopDebugPrint(KOP_DEBUG_MEMORY, "RX buffers count is zero - skipping allocation.\n");
            TxrxFreeRxQueue(handle, rx);
            return KOP_RESOURCE_ALLOCATION_FAILED;
        }
        // Set before the loop, because the release code goes through this many entries when a
        // buffer cannot be allocated.
        rx->buffer_count = count;
        const uint32_t size = _KopTambBufferSize();
        for (uint32_t i = 0; i < count; ++i) {
            rx->buffer[i] = static_cast<uint8_t*>(KopAllocateDeviceDmaMemory(
                handle, size, kTxrxBufferAlignment, &rx->buffer_physical[i], kTxrxFile, __LINE__));
            if (rx->buffer[i] == nullptr) {
                KopDebugPrint(KOP_DEBUG_MEMORY, "_KopTambAllocateReceiveResources: Rx Buffer Alloc Failed\n");
                TxrxFreeRxQueue(handle, rx);
                return KOP_RESOURCE_ALLOCATION_FAILED;
            }
            KopKMemset(rx->buffer[i], 0, size);
        }
    }
    return KOP_SUCCESS;
}

// The head/tail free count of a transmit ring; both indexes must lie inside it.
uint32_t TxrxHeadTailFree(uint32_t head, uint32_t tail, uint32_t count) {
    if (head > tail) {
        // One slot stays unused so that a full ring differs from an empty one: head 10 and tail 4
        // leave 5 free.
        const uint32_t free = head - tail - 1;
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING,
                      "Head > Tail. Tail = %d, Head = %d, Count = %d, returning %d resources\n", tail, head, count,
                      free);
        return free;
    }
    // Here the free part wraps around the end: head 4, tail 10 and 32 slots give 25. An empty ring
    // with head equal to tail gives 31. The subtraction may pass below zero, but the unsigned sum
    // comes out right because both indexes are below the count.
    const uint32_t free = head - tail - 1 + count;
    KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Tail >= Head. Tail = %d, Head = %d, Count = %d, returning %d resources\n",
                  tail, head, count, free);
    return free;
}

void TxrxReleaseSlot(KOP_ADAPTER_HANDLE handle, KopTambTxQueue* tx, uint32_t index, uint32_t queue) {
    // Slots without a buffer, such as those of context descriptors, are passed over. The slot's
    // address is handed on, not just its value.
    if (tx->buffer_index[index] != KOP_TRANSMIT_BUFFER_NONE) {
        static_cast<void>(_KopReleaseTransmitBuffer(handle, &tx->buffer_index[index], queue));
    }
}

// True when bit 29 is set and bits 23, 22 and 20 are clear; OR-ing bit 21 in makes its value
// irrelevant. So 0x20000000 and 0x20200000 both count as context, while a data descriptor with
// 0x20300000 does not.
bool TxrxIsContext(uint32_t command) { return ((command & 0x20D00000) | 0x200000) == 0x20200000; }

// Waits for the last descriptor queued, looking once per microsecond. With head write-back it
// compares the head the controller stored in memory with the tail; otherwise it reads the
// descriptor's done bit. Success releases that one slot, and earlier slots are left to the next
// resource count.
uint32_t TxrxConfirm(KOP_ADAPTER_HANDLE handle, KopTambTxQueue* tx, uint32_t polls, uint32_t queue) {
    // The descriptor sent last sits just before the next free slot, which is the end of the ring
    // when that slot is 0.
    const uint32_t last = tx->next_to_use == 0 ? tx->descriptor_count - 1 : tx->next_to_use - 1;
    const uint32_t tail = TxrxRead(handle, tx->tail_register);
    // With 0 polls the answer is a timeout although the packet has been handed over.
    if (polls == 0) return KOP_TRANSMIT_PACKET_TIMED_OUT;
    const bool head_writeback = handle->ResourceCalculationMethod[0] == kTxrxMethodHeadWriteBack &&
                                tx->head_writeback != nullptr;
    for (uint32_t poll = 0; poll < polls; ++poll) {
        bool done = false;
        if (head_writeback) {
            uint32_t head = 0;
            KopKtoUMemcpy(&head, tx->head_writeback, sizeof(head));
            done = head == tail;
        } else {
            KopTambTxDescriptor descriptor{};
            TxrxReadDescriptor(tx->ring, last, &descriptor);
            done = (descriptor.status & 1) != 0;
        }
        if (done) {
            TxrxReleaseSlot(handle, tx, last, queue);
            return KOP_SUCCESS;
        }
        KopDelayMicroseconds(1);
    }
    return KOP_TRANSMIT_PACKET_TIMED_OUT;
}

void TxrxDecodePacketType(KOP_ADAPTER_HANDLE handle, const KopTambRxWriteBack& wb, uint32_t* info) {
    const uint64_t id = TxrxMacId(handle);
    // This range reports the type in the packet-information word: bit 24 says it is present, and
    // bits 29 and 30 choose between information bits 12, 13 and 14. MAC id 64 reports the same
    // three cases in status bits 17, 27 and 28.
    if (id >= 52 && id <= 62 && id != 56) {
        if ((wb.packet_info & (1u << 24)) != 0) {
            if ((wb.packet_info & 0x60000000) == 0) {
                *info |= 1u << 12;
            } else if ((wb.packet_info & (1u << 29)) != 0) {
                *info |= 1u << 13;
            } else {
                *info |= 1u << 14;
            }
        }
    } else if (id == 64 && (wb.status_errors & (1u << 17)) != 0) {
        if ((wb.status_errors & (1u << 27)) != 0) {
            *info |= 1u << 13;
        } else if ((wb.status_errors & (1u << 28)) != 0) {
            *info |= 1u << 14;
        } else {
            *info |= 1u << 12;
        }
    }
}

void TxrxPacketTypeStep(KOP_ADAPTER_HANDLE handle, const KopTambRxWriteBack& wb, uint32_t* info) {
    const uint64_t id = TxrxMacId(handle);
    // With either of bits 12 and 13 of the packet information set, the same three cases go to bits
    // 16 to 18 instead of 12 to 14, so a caller can tell the two groups apart.
    if (id == 64 && (wb.status_errors & (1u << 17)) != 0 && (wb.packet_info & 0x3000) != 0) {
        if ((wb.status_errors & (1u << 27)) != 0) {
            *info |= 1u << 17;
        } else if ((wb.status_errors & (1u << 28)) != 0) {
            *info |= 1u << 18;
        } else {
            *info |= 1u << 16;
        }
    } else {
        TxrxDecodePacketType(handle, wb, info);
    }
    // Bits 6:4 move to bits 22:20: a packet-information word of 0x8010 sets bit 20.
    if (id == 64 && (wb.packet_info & (1u << 15)) != 0) *info |= (wb.packet_info & 0x70) << 16;
    // A nonzero low nibble is reported in bits 26:23 and the hash is saved in the handle. With a
    // nibble of 0 the handle keeps the hash of an earlier packet.
    if (id >= 66 && (wb.packet_info & 0xF) != 0) {
        *info |= (wb.packet_info & 0xF) << 23;
        handle->LastRssHash = wb.hash;
    }
}

// The receive information of a legacy descriptor.
void TxrxLegacyInfo(const KopTambLegacyRxDescriptor& d, uint32_t* info) {
    if ((d.status & 0x2) != 0) {
        // Error bit 3 has no information bit.
        static constexpr uint8_t kErrorBits[] = {0x01, 0x02, 0x04, 0x10, 0x20, 0x40, 0x80};
        // Bit 0 marks the result as filled in, so the three lowest errors move up one place and
        // the others keep theirs. Error byte 0x05 gives 1 + 0x02 + 0x08 = 0x0B.
        static constexpr uint32_t kInfoBits[] = {0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
        uint32_t value = 1;
        for (size_t i = 0; i < std::size(kErrorBits); ++i) {
            if ((d.errors & kErrorBits[i]) != 0) value |= kInfoBits[i];
        }
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Legacy Descriptor Rx Error byte = 0x%08x\n", value);
        *info = value;
    }
    // The tag replaces the upper half only. When status bit 1 was clear, the lower half is still
    // what the caller passed in.
    if ((d.status & 0x8) != 0) {
        *info = (*info & 0xFFFF) | uint32_t{d.vlan} << 16;
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Vlan packet is identified.  VLAN Tag = 0x%04X\n", d.vlan);
    }
}

void TxrxExtendedInfo(KOP_ADAPTER_HANDLE handle, const KopTambRxWriteBack& wb, uint32_t* info) {
    const uint32_t s = wb.status_errors;
    if ((s & 0x2) != 0) {
        // Status bit 27 is skipped, so the list position and not the bit number gives the result:
        // bit 28 is fourth and sets 0x10, bit 31 is last and sets 0x80.
        static constexpr uint32_t kStatusBits[] = {24, 25, 26, 28, 29, 30, 31};
        uint32_t value = 1;
        for (size_t i = 0; i < std::size(kStatusBits); ++i) {
            if ((s & (1u << kStatusBits[i])) != 0) value |= 0x2u << i;
        }
        *info = value;
        TxrxPacketTypeStep(handle, wb, info);
    } else if (TxrxMacId(handle) <= 62) {
        *info = 0;
    } else if ((*info & 1) != 0) {
        // On newer controllers the caller's own value takes part: if bit 0 was already set from an
        // earlier descriptor, the packet type is added to it.
        TxrxPacketTypeStep(handle, wb, info);
    }
}

// Returns one receive slot to the controller. The descriptor as received is first saved in the
// shadow ring, then its address and status words are made ready for reuse, and last the tail is
// moved to this slot. Saving must come first, because the rewrite destroys the received status.
void TxrxGiveBack(KOP_ADAPTER_HANDLE handle, KopTambRxQueue* rx, uint32_t index) {
    KopTambTxDescriptor descriptor{};  // the 16 bytes as read; only the address words are rewritten
    TxrxReadDescriptor(rx->ring, index, &descriptor);
    std::memcpy(rx->shadow + uint64_t{index} * KOP_TAMB_DESCRIPTOR_BYTES, &descriptor, KOP_TAMB_DESCRIPTOR_BYTES);
    const uint64_t physical = rx->buffer_physical != nullptr ? rx->buffer_physical[index] : 0;
    if (TxrxMacId(handle) > 62 && rx->descriptor_type == 1) {
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Setting desc %d buffer address to 0x%08x'%08x\n", index,
                      static_cast<uint32_t>(physical >> 32), static_cast<uint32_t>(physical));
        // The extended layout is overwritten on receipt, so the buffer address has to be put back.
        // Here it goes into the second half as well, the same form that set-up writes.
        descriptor.address = physical;
        descriptor.command = static_cast<uint32_t>(physical);
        descriptor.status = static_cast<uint32_t>(physical >> 32);
    } else {
        // Clearing these words removes the old done bit; otherwise the slot would look like a new
        // packet on the next pass. A legacy descriptor keeps its address, so only the extended
        // type has it restored.
        descriptor.command = 0;
        descriptor.status = 0;
        if (rx->descriptor_type == 1) descriptor.address = physical;
    }
    TxrxWriteDescriptor(rx->ring, index, &descriptor);
    // The tail write gives the slot to the controller, so the descriptor must be complete before
    // it.
    TxrxWrite(handle, rx->tail_register, index);
    rx->next_index = TxrxRingWrap(index, rx->descriptor_count);
}

}  // namespace

// One size serves both directions: the transmit pool, the receive buffers and the packet length
// limits. Changing it also affects the size codes chosen in the receive buffer set-up.
uint32_t _KopTambBufferSize() { return std::min<uint32_t>(KopGetMaximumDmaAllocationSize(), 16384); }

// ---- resources ----

uint32_t _KopTambAllocateTransmitResources(KOP_ADAPTER_HANDLE handle, uint32_t descriptors, uint32_t /*option*/) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    // The pool is shared by all transmit queues and created once. While it exists, a later call
    // with a larger count does not enlarge it.
    if (handle->TransmitBuffers == nullptr) {
        const uint32_t buffers = TxrxDefaultCount(descriptors) ? kTxrxDefaultPool : descriptors;
        const uint32_t status = _KopAllocateTransmitBuffers(handle, buffers, _KopTambBufferSize(), kTxrxBufferAlignment);
        if (status != KOP_SUCCESS && status != KOP_RESOURCE_ALLOCATION_SUCCEEDED_BUT_ALLOCATED) return status;
    }
    uint32_t status = KOP_SUCCESS;
    for (uint32_t q = 0; q < state->tx_queue_count && state->tx_queues != nullptr; ++q) {
        uint32_t n = descriptors;
        // Queue 0 gets 32 descriptors by default and every other queue 8; an explicit count
        // applies to all of them alike.
        if (TxrxDefaultCount(n)) n = q == 0 ? kTxrxDefaultTxQueue0 : kTxrxDefaultTxOther;
        status = TxrxAllocateTxQueue(handle, n, &state->tx_queues[q].tx);
    }
    return status;
}

uint32_t _KopTambAllocateReceiveResources(KOP_ADAPTER_HANDLE handle, uint32_t descriptors, uint32_t /*option*/) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state->rx_queues == nullptr || state->rx_queue_count == 0) return KOP_SUCCESS;
    // Only queue 0 is prepared here. Another queue receives its ring and buffers when it is first
    // selected.
    return TxrxAllocateRxQueue(handle, descriptors, 0);
}

uint32_t _KopTambFreeTransmitResources(KOP_ADAPTER_HANDLE handle) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    for (uint32_t q = 0; q < state->tx_queue_count && state->tx_queues != nullptr; ++q) {
        // The queues are emptied before the pool is freed, since their slot tables hold indexes
        // into it.
        TxrxFreeTxQueue(handle, &state->tx_queues[q].tx);
    }
    if (handle->TransmitBuffers != nullptr) static_cast<void>(_KopFreeTransmitBuffers(handle));
    return KOP_SUCCESS;
}

uint32_t _KopTambFreeReceiveResourcesPerQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    KopTambRxQueue* rx = TxrxRxQueue(_KopTambGetFamilyState(handle), queue);
    if (rx == nullptr) return KOP_INVALID_PARAMETER;
    TxrxFreeRxQueue(handle, rx);
    return KOP_SUCCESS;
}

uint32_t _KopTambFreeReceiveResources(KOP_ADAPTER_HANDLE handle) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    // Unlike allocation, which succeeds with no receive queues, freeing without them is answered
    // as an invalid handle.
    if (state->rx_queues == nullptr || state->rx_queue_count == 0) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status = KOP_SUCCESS;
    for (uint32_t q = 0; q < state->rx_queue_count; ++q) status = _KopTambFreeReceiveResourcesPerQueue(handle, q);
    return status;
}

uint32_t _KopTambGetTxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    const KopTambTxQueue* tx = TxrxTxQueue(state, state->current_tx_queue);
    *count = tx != nullptr && tx->ring != nullptr ? tx->descriptor_count : 0;
    // The count is taken from the current queue and is 0 when it has no ring. The caller then gets
    // both a stored 0 and the unavailable status.
    return *count != 0 ? KOP_SUCCESS : KOP_RESOURCE_UNAVAILABLE;
}

uint32_t _KopTambGetRxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    const KopTambRxQueue* rx = TxrxRxQueue(state, state->current_rx_queue);
    *count = rx != nullptr && rx->ring != nullptr ? rx->descriptor_count : 0;
    return *count != 0 ? KOP_SUCCESS : KOP_RESOURCE_UNAVAILABLE;
}

uint32_t _KopTambGetTxControlStructureForQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* record) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const KopTambTxQueue* tx = TxrxTxQueue(_KopTambGetFamilyState(handle), queue);
    if (record == nullptr || tx == nullptr) return KOP_INVALID_PARAMETER;
    // The record must have room for the whole queue structure. The pointers in the copy still
    // belong to the queue and go stale once its resources are freed.
    std::memcpy(record, tx, sizeof(*tx));
    return KOP_SUCCESS;
}

uint32_t _KopTambGetRxControlStructureForQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* record) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const KopTambRxQueue* rx = TxrxRxQueue(_KopTambGetFamilyState(handle), queue);
    if (record == nullptr || rx == nullptr) return KOP_INVALID_PARAMETER;
    std::memcpy(record, rx, sizeof(*rx));
    return KOP_SUCCESS;
}

uint32_t _KopTambGetTxControlStructure(KOP_ADAPTER_HANDLE handle, void* record) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    return _KopTambGetTxControlStructureForQueue(handle, _KopTambGetFamilyState(handle)->current_tx_queue, record);
}

uint32_t _KopTambGetRxControlStructure(KOP_ADAPTER_HANDLE handle, void* record) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    return _KopTambGetRxControlStructureForQueue(handle, _KopTambGetFamilyState(handle)->current_rx_queue, record);
}

// ---- set-up ----

uint32_t _KopTambSetupReceiveBufferSize(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    // A virtual function has its own set-up, so none of the registers below are touched for it.
    if (handle->IsVirtualFunction != 0) return _KopTambVirtSetupReceiveQueue(handle, queue);
    const uint64_t id = TxrxMacId(handle);
    const uint32_t size = _KopTambBufferSize();
    const uint32_t read = TxrxRead(handle, kTxrxRctl) | (1u << 26) | (1u << 5);
    // Controllers from MAC id 63 up with buffers of 4096 bytes or more skip this register and take
    // the size from their per-queue one below.
    if (size < 4096 || id <= 62) {
        uint32_t rctl = read & ~(1u << 25);
        // The three large sizes start again from `read` because their codes include bit 25, which
        // the small sizes need clear. 2048 is the code with no bits added, and a size not listed
        // takes 0x30000.
        switch (size) {
            case 512: rctl |= 0x20000; break;
            case 1024: rctl |= 0x10000; break;
            case 2048: break;
            case 4096: rctl = read | 0x6030020; break;
            case 8192: rctl = read | 0x6020020; break;
            case 16384: rctl = read | 0x6010020; break;
            default: rctl |= 0x30000; break;
        }
        TxrxWrite(handle, kTxrxRctl, rctl);
    }
    if (id >= 64) {
        const uint32_t vmolr = TxrxRead(handle, kTxrxVmolr + 4 * queue) | 0x59010000;
        TxrxWrite(handle, kTxrxVmolr + 4 * queue, vmolr);
        KopDebugPrint(KOP_DEBUG_RESET, "Wrote 0x%08x to the VMOLR\n", vmolr);
    }
    if (id >= 20 && id <= 62) {
        const uint32_t rctl = TxrxRead(handle, kTxrxRctl) & ~0xC00u;
        TxrxWrite(handle, kTxrxRctl, rctl);
        KopDebugPrint(KOP_DEBUG_RESET, "Wrote 0x%08x to the RCTL\n", rctl);
        // The controller must write descriptors in the layout the receive path will decode, so the
        // extended bit follows the descriptor type.
        TxrxModify(handle, kTxrxRfctl, kTxrxRfctlExtended, KopGetRxDescriptorType(handle) == 1 ? kTxrxRfctlExtended : 0);
    }
    if (id >= 63) {
        const KopTambRxQueue* rx = TxrxRxQueue(_KopTambGetFamilyState(handle), queue);
        const uint32_t reg = TxrxRxBlock(queue) + kTxrxSrrctl;
        uint32_t srrctl = TxrxRead(handle, reg);
        // The size goes in as units of 1024 bytes: 16384 becomes 0x10. The mask on the next step
        // keeps the low byte that holds it, clears bits 13:8 and the type field, and sets bit 31.
        if (size > 2048) srrctl |= size / 1024;
        srrctl = (srrctl & 0x79FFC0FF) | (rx != nullptr ? rx->descriptor_type << 25 : 0) | 0x80000000;
        TxrxWrite(handle, reg, srrctl);
        KopDebugPrint(KOP_DEBUG_RESET | KOP_DEBUG_DIAGNOSTIC, "Wrote 0x%08x to the SRRCTL%d\n", srrctl, queue);
    }
    return KOP_SUCCESS;
}

uint32_t _KopTambSetupDefaultReceiveBufferSize(KOP_ADAPTER_HANDLE handle) {
    return _KopTambSetupReceiveBufferSize(handle, 0);
}

// Fills the ring with buffer addresses, clears the shadow copies and starts the queue in the order
// its MAC id needs. It may be called again on a ring in use by software, as it puts the head, the
// tail and the software position back to their start.
void _KopTambSetupReceiveStructuresPerQueue(KOP_ADAPTER_HANDLE handle, KopTambRxQueue* rx, uint32_t queue) {
    if (rx == nullptr || rx->ring == nullptr) return;
    KopDebugPrint(KOP_DEBUG_RESET, "_KopTambSetupReceiveStructuresPerQueue: Queue Number is %d\n", queue);
    KopDebugPrint(KOP_DEBUG_RESET, "_KopTambSetupReceiveStructuresPerQueue: RxControl is %p\n",
                  static_cast<void*>(rx));
    KopDebugPrint(KOP_DEBUG_RESET, "_KopTambSetupReceiveStructuresPerQueue: Desc Type is %d\n", rx->descriptor_type);
    const uint64_t id = TxrxMacId(handle);
    const uint32_t block = TxrxRxBlock(queue);
    const uint32_t count = rx->descriptor_count;
    const bool vf = handle->IsVirtualFunction != 0;
    // The receive and counting paths use these cached offsets, so they hold no valid register
    // until this function has run.
    rx->head_register = block + kTxrxHead;
    rx->tail_register = block + kTxrxTail;
    rx->last_receive_count = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // A slot without a buffer gets address 0 instead of a read past the end of the address
        // array.
        const uint64_t physical = rx->buffer_physical != nullptr && i < rx->buffer_count ? rx->buffer_physical[i] : 0;
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Setup: setting desc %d buffer address to 0x%08x'%08x\n", i,
                      static_cast<uint32_t>(physical >> 32), static_cast<uint32_t>(physical));
        KopTambTxDescriptor descriptor{physical, 0, 0};
        // The receive path on these controllers takes this second copy of the address into
        // account: it tests the done bit alone and not whether the word is nonzero.
        if (id >= 63 && rx->descriptor_type == 1) {
            descriptor.command = static_cast<uint32_t>(physical);
            descriptor.status = static_cast<uint32_t>(physical >> 32);
        }
        TxrxWriteDescriptor(rx->ring, i, &descriptor);
        std::memset(rx->shadow + uint64_t{i} * KOP_TAMB_DESCRIPTOR_BYTES, 0, KOP_TAMB_DESCRIPTOR_BYTES);
    }
    auto program_ring = [&] {
        TxrxWrite(handle, block + kTxrxBaseLow, static_cast<uint32_t>(rx->ring_physical));
        TxrxWrite(handle, block + kTxrxBaseHigh, static_cast<uint32_t>(rx->ring_physical >> 32));
        TxrxWrite(handle, block + kTxrxLength, count * KOP_TAMB_DESCRIPTOR_BYTES);
        // The head starts at 0 together with the software position reset at the end, so both sides
        // begin at the same slot.
        TxrxWrite(handle, rx->head_register, 0);
    };
    // From MAC id 66 up the ring registers are written before the queue is enabled, and the tail
    // comes last, once the queue and the receive unit are on.
    if (id >= 66) {
        program_ring();
        if (!KopIsQueueEnabled(handle, queue, 0)) TxrxModify(handle, block + kTxrxDescriptorControl, 0, kTxrxQueueEnable);
        _KopTambSetupReceiveBufferSize(handle, queue);
        TxrxModify(handle, kTxrxRctl, 0, kTxrxRctlEnable);
        // The tail stops one short of the full ring: with 64 descriptors it is 63. Writing 64
        // would point outside the ring.
        TxrxWrite(handle, rx->tail_register, count - 1);
    } else if (id >= 63) {
        // MAC ids 63 to 65 enable the unit and the queue before the ring is programmed. A virtual
        // function leaves the enables and the tail alone and only writes the ring registers.
        if (!vf) TxrxModify(handle, kTxrxRctl, 0, kTxrxRctlEnable);
        if (!vf && !KopIsQueueEnabled(handle, queue, 0)) {
            TxrxModify(handle, block + kTxrxDescriptorControl, 0, kTxrxQueueEnable);
        }
        _KopTambSetupReceiveBufferSize(handle, queue);
        program_ring();
        if (!vf) TxrxWrite(handle, rx->tail_register, count - 1);
    } else {
        if (id >= 20) {
            // These bits are set before the ring is programmed, so the first descriptor written
            // back already has the expected layout.
            TxrxModify(handle, kTxrxRfctl, kTxrxRfctlExtended,
                       KopGetRxDescriptorType(handle) == 1 ? kTxrxRfctlExtended : 0);
            TxrxModify(handle, kTxrxRctl, 0xC00, 0);
            _KopTambSetupReceiveBufferSize(handle, queue);
        }
        program_ring();
        if (!vf) TxrxWrite(handle, rx->tail_register, count - 1);
        if (id == 1) {
            for (const uint32_t reg : {0x2900u, 0x2904u, 0x2908u, 0x2910u, 0x2918u}) TxrxWrite(handle, reg, 0);
        }
    }
    rx->next_index = 0;
}

void _KopTambSetupTransmitStructuresPerQueue(KOP_ADAPTER_HANDLE handle, KopTambTxQueue* tx, uint32_t queue) {
    if (tx == nullptr || tx->ring == nullptr) return;
    const uint32_t count = tx->descriptor_count;
    const uint32_t block = TxrxTxBlock(queue);
    // An all-zero descriptor counts as free in the write-back method, so a cleared ring starts out
    // completely available.
    KopKMemset(tx->ring, 0, uint64_t{count} * KOP_TAMB_DESCRIPTOR_BYTES);
    tx->next_to_use = 0;
    tx->free_count = count;
    // Indexes left from earlier use are dropped without being released, so any buffers still held
    // should be returned to the pool before this call.
    if (tx->buffer_index != nullptr) std::fill_n(tx->buffer_index, count, KOP_TRANSMIT_BUFFER_NONE);
    tx->setup_word = 0;
    TxrxWrite(handle, block + kTxrxBaseLow, static_cast<uint32_t>(tx->ring_physical));
    TxrxWrite(handle, block + kTxrxBaseHigh, static_cast<uint32_t>(tx->ring_physical >> 32));
    TxrxWrite(handle, block + kTxrxLength, count * KOP_TAMB_DESCRIPTOR_BYTES);
    // MAC id 1 has its transmit head and tail at fixed addresses outside the queue block. Caching
    // them here spares the packet paths the distinction.
    const bool oket = TxrxMacId(handle) == 1;
    tx->head_register = oket ? kTxrxOketTxHead : block + kTxrxHead;
    tx->tail_register = oket ? kTxrxOketTxTail : block + kTxrxTail;
    TxrxWrite(handle, tx->head_register, 0);
    TxrxWrite(handle, tx->tail_register, 0);
    if (TxrxMacId(handle) >= 63 && handle->ResourceCalculationMethod[0] == kTxrxMethodHeadWriteBack &&
        tx->head_writeback != nullptr) {
        KopDebugPrint(KOP_DEBUG_TRANSMIT_SETUP, "Turning on head write-back feature.\n");
        // Bit 0 of the low address word switches the feature on. It is free for this because the
        // memory was allocated with 16-byte alignment.
        const uint32_t low = static_cast<uint32_t>(tx->head_writeback_physical) | 1;
        const uint32_t high = static_cast<uint32_t>(tx->head_writeback_physical >> 32);
        TxrxWrite(handle, block + kTxrxWriteBackLow, low);
        TxrxWrite(handle, block + kTxrxWriteBackHigh, high);
        KopDebugPrint(KOP_DEBUG_TRANSMIT_SETUP, "Wrote 0x%X to TDWBAL\n", low);
        KopDebugPrint(KOP_DEBUG_TRANSMIT_SETUP, "Wrote 0x%X to TDWBAH\n", high);
        // The word is cleared so that the first count sees head 0, matching the register, and not
        // a value from an earlier run. Since the registers are written only in this function,
        // choosing head write-back afterwards needs another set-up to take effect.
        KopKMemset(tx->head_writeback, 0, 4);
    }
}

uint32_t _KopTambSetupTransmitReceiveStructures(KOP_ADAPTER_HANDLE handle) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr) return KOP_SUCCESS;
    for (uint32_t q = 0; q < state->rx_queue_count && state->rx_queues != nullptr; ++q) {
        _KopTambSetupReceiveStructuresPerQueue(handle, &state->rx_queues[q].rx, q);
    }
    for (uint32_t q = 0; q < state->tx_queue_count && state->tx_queues != nullptr; ++q) {
        _KopTambSetupTransmitStructuresPerQueue(handle, &state->tx_queues[q].tx, q);
    }
    return KOP_SUCCESS;
}

uint32_t _KopTambSetupTransmitControl(KOP_ADAPTER_HANDLE handle) {
    const uint64_t id = TxrxMacId(handle);
    // The bits are added to what the register holds, so the enable bit keeps its state. MAC ids 50
    // and 51 also get bit 28.
    uint32_t tctl = TxrxRead(handle, kTxrxTctl) | (id == 50 || id == 51 ? 0x1003F0F8 : 0x3F0F8);
    if (id == 72) tctl &= ~0xC0000u;
    TxrxWrite(handle, kTxrxTctl, tctl);
    uint32_t ipg = 0xA0080A;
    // MAC ids below 3 keep the first value. For the others the lowest field is 9 with a nonzero
    // media type and 8 with type 0.
    if (id >= 3) ipg = KopGetMediaType(handle) != 0 ? 0x602009 : 0x602008;
    TxrxWrite(handle, kTxrxTipg, ipg);
    return KOP_SUCCESS;
}

uint32_t _KopTambResetTransmitBufferIndexes(KOP_ADAPTER_HANDLE handle) {
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state == nullptr || state->tx_queues == nullptr) return KOP_SUCCESS;
    // The pool is reset as a whole and the slots are then forgotten, so no slot can release a
    // buffer that has since been given to someone else. The descriptors and the hardware registers
    // are not changed.
    static_cast<void>(_KopResetTransmitBuffers(handle));
    for (uint32_t q = 0; q < state->tx_queue_count; ++q) {
        KopTambTxQueue& tx = state->tx_queues[q].tx;
        if (tx.buffer_index != nullptr) std::fill_n(tx.buffer_index, tx.descriptor_count, KOP_TRANSMIT_BUFFER_NONE);
    }
    return KOP_SUCCESS;
}

// ---- units and queues ----

uint32_t _KopTambSetTransmitUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (enable != 0) {
        TxrxModify(handle, kTxrxTctl, 0, kTxrxTctlEnable);
        // Selecting the current queue again through the access layer turns on its queue enable,
        // which the unit switch does not cover.
        static_cast<void>(KopSetCurrentTxQueue(handle, _KopTambGetFamilyState(handle)->current_tx_queue));
    } else {
        TxrxModify(handle, kTxrxTctl, kTxrxTctlEnable, 0);
    }
    return KOP_SUCCESS;
}

uint32_t _KopTambSetReceiveUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    const uint64_t id = TxrxMacId(handle);
    if (enable != 0) {
        uint32_t rctl = TxrxRead(handle, kTxrxRctl) | kTxrxRctlUnitBits;
        if (id >= 64 && (TxrxRead(handle, kTxrxMrqc) & 3) == 3) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Zonq is set. Disabling promiscuious modes unicast, multicast, "
                                                    "and broadcast in RCTL register\n");
            // Of the unit bits 0x801E this leaves 0x6, so the unit is still enabled but bits 3, 4
            // and 15 are off.
            rctl &= ~0x8018u;
        }
        TxrxWrite(handle, kTxrxRctl, rctl);
        const KopTambRxQueue* rx0 = TxrxRxQueue(state, 0);
        if (id == 66 && state->hw.mac.fpga_board != 0 && rx0 != nullptr && rx0->descriptor_count != 0) {
            // This board gets a pause of half a second after the unit is enabled, and then its
            // tail is written once more.
            KopDelayMilliseconds(500);
            TxrxWrite(handle, TxrxRxBlock(0) + kTxrxTail, rx0->descriptor_count - 1);
        }
        // Enabling sets bit 31 in address entry 0 only, while disabling clears it in entries 0 to
        // 14. Entries 1 to 14 therefore stay off after a disable and enable until something else
        // restores them.
        TxrxModify(handle, kTxrxRah0, 0, 0x80000000);
        if (id >= 63) {
            const uint32_t tail = TxrxRxBlock(0) + kTxrxTail;
            // The value does not change; the write itself is what counts, and it comes after the
            // receive unit has been enabled.
            TxrxWrite(handle, tail, TxrxRead(handle, tail));
        }
    } else {
        TxrxModify(handle, kTxrxRctl, kTxrxRctlUnitBits, 0);
        for (uint32_t n = 0; n < 15; ++n) TxrxModify(handle, kTxrxRah0 + 8 * n, 0x80000000, 0);
        TxrxWrite(handle, kTxrxRxFilterControl, 0);
    }
    // This applies to both directions of the switch, on devices that have the role.
    if (KopTambHasRole(handle, KOP_TAMB_ROLE_RX_CTRL_BIT12)) TxrxModify(handle, kTxrxRxVariantControl, 0x1000, 0);
    return KOP_SUCCESS;
}

uint32_t _KopTambSetCurrentTxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    KopTambTxQueue* tx = TxrxTxQueue(state, queue);
    if (tx == nullptr) return KOP_INVALID_PARAMETER;
    // The choice is stored before the ring is created, so it holds even when the allocation below
    // fails.
    state->current_tx_queue = queue;
    uint32_t status = KOP_SUCCESS;
    // With several queues, rings can be created on first use with default lengths. An adapter with
    // a single queue depends on an explicit allocation instead.
    if (state->tx_queue_count >= 2 && tx->ring == nullptr) {
        status = _KopTambAllocateTransmitResources(handle, 0xFFFFFFFF, 0);
        if (status == KOP_SUCCESS) _KopTambSetupTransmitStructuresPerQueue(handle, tx, queue);
    }
    const uint64_t id = TxrxMacId(handle);
    if (id >= 63) {
        TxrxModify(handle, TxrxTxBlock(queue) + kTxrxDescriptorControl, 0, kTxrxQueueEnable);
    } else if (id >= 20) {
        // MAC id 51 also has its low two bits replaced by 1; the others only gain the arbitration
        // enable.
        TxrxModify(handle, TxrxTxArbitration(queue), id == 51 ? 3 : 0,
                   kTxrxArbitrationEnable | (id == 51 ? 1 : 0));
    }
    return status;
}

uint32_t _KopTambSetCurrentRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    KopTambRxQueue* rx = TxrxRxQueue(state, queue);
    if (rx == nullptr) return KOP_INVALID_PARAMETER;
    state->current_rx_queue = queue;
    if (state->rx_queue_count >= 2 && rx->ring == nullptr) {
        // Only the selected queue is allocated, with the default of 64 descriptors for queue 0 and
        // 16 for the rest. A failure returns before set-up, though the queue stays selected.
        const uint32_t status = TxrxAllocateRxQueue(handle, 0xFFFFFFFF, queue);
        if (status != KOP_SUCCESS) return status;
        _KopTambSetupReceiveStructuresPerQueue(handle, rx, queue);
    }
    return KOP_SUCCESS;
}

uint32_t _KopTambGetCurrentTxQueue(KOP_ADAPTER_HANDLE handle) {
    // An invalid handle also gives 0, which cannot be told from queue 0.
    return TxrxValid(handle) ? _KopTambGetFamilyState(handle)->current_tx_queue : 0;
}

uint32_t _KopTambGetCurrentRxQueue(KOP_ADAPTER_HANDLE handle) {
    return TxrxValid(handle) ? _KopTambGetFamilyState(handle)->current_rx_queue : 0;
}

uint32_t _KopTambGetTxQueueCount(KOP_ADAPTER_HANDLE handle) {
    return TxrxValid(handle) ? _KopTambGetFamilyState(handle)->tx_queue_count : 0;
}

uint32_t _KopTambGetRxQueueCount(KOP_ADAPTER_HANDLE handle) {
    return TxrxValid(handle) ? _KopTambGetFamilyState(handle)->rx_queue_count : 0;
}

uint32_t _KopTambSetTxDescriptorType(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    // MAC ids below 20 know just the legacy layout, so even a request for type 0 is refused.
    if (TxrxMacId(handle) < 20) return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
    if (type > 1) return KOP_INVALID_PARAMETER;
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    for (uint32_t q = 0; q < state->tx_queue_count && state->tx_queues != nullptr; ++q) {
        KopTambTxQueue& tx = state->tx_queues[q].tx;
        if (tx.descriptor_type != type) KopDebugPrint(KOP_DEBUG_RESET, "Setting TX descriptor type %d\n", type);
        // The type applies to descriptors built from now on; what is already in the ring is not
        // converted.
        tx.descriptor_type = type;
    }
    return KOP_SUCCESS;
}

uint32_t _KopTambSetRxDescriptorType(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint64_t id = TxrxMacId(handle);
    if (id < 20) return KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE;
    if (type > 1) return KOP_INVALID_PARAMETER;
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    const uint32_t current = state->current_rx_queue;
    for (uint32_t q = 0; q < state->rx_queue_count && state->rx_queues != nullptr; ++q) {
        KopTambRxQueue& rx = state->rx_queues[q].rx;
        if (rx.descriptor_type == type) continue;
        rx.descriptor_type = type;
        if (id <= 62) TxrxModify(handle, kTxrxRfctl, kTxrxRfctlExtended, type == 1 ? kTxrxRfctlExtended : 0);
        // The buffer-size register also carries the descriptor type on MAC ids from 63 up, so it
        // is written again after a change. Queues without a ring get this later, during their
        // set-up.
        if (rx.ring != nullptr) _KopTambSetupReceiveBufferSize(handle, q);
    }
    // The calls in the loop go through other functions, so the selection is put back if one of
    // them moved it.
    if (state->current_rx_queue != current) static_cast<void>(KopSetCurrentRxQueue(handle, current));
    return KOP_SUCCESS;
}

uint32_t _KopTambGetTxDescriptorType(KOP_ADAPTER_HANDLE handle) {
    if (!TxrxValid(handle) || TxrxMacId(handle) < 20) return 0;
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    const KopTambTxQueue* tx = TxrxTxQueue(state, state->current_tx_queue);
    return tx != nullptr ? tx->descriptor_type : 0;
}

uint32_t _KopTambGetRxDescriptorType(KOP_ADAPTER_HANDLE handle) {
    if (!TxrxValid(handle) || TxrxMacId(handle) < 20) return 0;
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    const KopTambRxQueue* rx = TxrxRxQueue(state, state->current_rx_queue);
    return rx != nullptr ? rx->descriptor_type : 0;
}

uint32_t _KopTambSetResourceCalculationMethod(KOP_ADAPTER_HANDLE handle, uint32_t method, uint8_t transmit) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const char* direction = transmit != 0 ? "transmit" : "receive";
    static constexpr const char* kNames[] = {"default", "writeback", "head/tail math"};
    // Methods 0 to 2 work in both directions and index the name table, so a new method must not be
    // added to this range without a name. Method 4 is accepted for transmit from MAC id 63 up, and
    // 3 is refused.
    if (method <= kTxrxMethodHeadTail) {
        KopDebugPrint(KOP_DEBUG_TRANSMIT_SETUP | KOP_DEBUG_RECEIVE_SETUP,
                      "Setting %s resource calculation method to %s\n", direction, kNames[method]);
    } else if (method == kTxrxMethodHeadWriteBack && transmit != 0 && TxrxMacId(handle) >= 63) {
        KopDebugPrint(KOP_DEBUG_TRANSMIT_SETUP | KOP_DEBUG_RECEIVE_SETUP,
                      "Setting %s resource calculation method to head writeback\n", direction);
    } else {
        return KOP_INVALID_PARAMETER;
    }
    handle->ResourceCalculationMethod[transmit != 0 ? 0 : 1] = method;
    return KOP_SUCCESS;
}

uint32_t _KopTambGetSupportedResourceMethods(KOP_ADAPTER_HANDLE handle, uint8_t transmit) {
    if (!TxrxValid(handle)) return 0;
    // The mask joins the method values: 1 + 2 = 3, and head write-back adds 4 to make 7.
    return transmit != 0 && TxrxMacId(handle) >= 63 ? 7 : 3;
}

// Counts the free transmit slots and, on the way, returns finished buffers to the pool. Sending
// therefore depends on regular calls: without them the slots keep their buffers and the pool runs
// dry. The write-back method reads descriptors from the next slot onward; the others compare head
// and tail.
uint32_t _KopTambGetTransmitDescriptorCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    KopTambTxQueue* tx = TxrxTxQueue(_KopTambGetFamilyState(handle), queue);
    if (tx == nullptr) return KOP_INVALID_PARAMETER;
    if (tx->ring == nullptr || tx->buffer_index == nullptr || tx->descriptor_count == 0) {
        return KOP_RESOURCE_UNAVAILABLE;
    }
    const uint64_t id = TxrxMacId(handle);
    uint32_t& method = handle->ResourceCalculationMethod[0];
    // The reference changes the handle itself, so for these two MAC ids the default turns into
    // write-back for later calls too.
    if ((id == 30 || id == 31) && method == kTxrxMethodDefault) method = kTxrxMethodWriteBack;
    const uint32_t ring = tx->descriptor_count;
    uint32_t answer = 0;
    if (method == kTxrxMethodWriteBack) {
        uint32_t counted = 0;
        uint32_t index = tx->next_to_use % ring;
        for (uint32_t step = 0; step < ring; ++step) {
            KopTambTxDescriptor d{};
            TxrxReadDescriptor(tx->ring, index, &d);
            const uint32_t context_mask = id <= 62 ? 0x20000000 : 0x20200000;
            // A slot is free if it was never used, held a context descriptor, or has its done bit
            // set. Context descriptors are tested by command because they are counted without
            // waiting for a done bit, and they have no buffer to release.
            if (d.address == 0 && d.command == 0 && d.status == 0) {
                ++counted;
            } else if (id > 20 && (d.command & 0x20F00000) == context_mask) {
                ++counted;
            } else if ((d.status & 1) != 0) {
                TxrxReleaseSlot(handle, tx, index, queue);
                ++counted;
            } else {
                KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Desc index %d not clean, TX resources available: %d\n", index,
                              counted);
                // Slots complete in ring order, so the first pending one ends the count.
                break;
            }
            index = TxrxRingWrap(index, ring);
        }
        // One slot is held back so that the tail cannot catch up with the head: a fresh ring of 32
        // reports 31.
        answer = counted == 0 ? 0 : counted - 1;
    } else {
        uint32_t head = 0;
        bool head_valid = true;
        if (method == kTxrxMethodHeadWriteBack && tx->head_writeback != nullptr) {
            KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Using Head-Writeback to calculate TX resource count\n");
            KopKtoUMemcpy(&head, tx->head_writeback, sizeof(head));
            if (head >= ring) {
                KopDebugPrint(KOP_DEBUG_TXRX_LOOPING,
                              "Invalid value read from head writeback: Head = 0x%x, Descriptors 0x%x\n", head, ring);
                // A bad value in memory is reported as no free slots, so the caller can try again.
                // A bad value in a register is returned as a hardware failure.
                head_valid = false;
            }
        } else {
            KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Using Head/Tail position for TX resource count\n");
            head = TxrxRead(handle, tx->head_register);
            // The registers are the controller's word: an index outside the ring is a fault.
            if (head >= ring) return KOP_HARDWARE_FAILURE;
        }
        if (head_valid) {
            const uint32_t tail = TxrxRead(handle, tx->tail_register);
            if (tail >= ring) return KOP_HARDWARE_FAILURE;
            answer = TxrxHeadTailFree(head, tail, ring);
            // Finished slots lie directly behind the head, so the walk runs backwards from there.
            // It stops at the first slot without a buffer, or after as many steps as there are
            // free slots, and thus never reaches slots still waiting to be sent.
            uint32_t index = head == 0 ? ring - 1 : head - 1;
            for (uint32_t step = 0; step < answer && tx->buffer_index[index] != KOP_TRANSMIT_BUFFER_NONE; ++step) {
                TxrxReleaseSlot(handle, tx, index, queue);
                index = index == 0 ? ring - 1 : index - 1;
            }
        }
    }
    // The release and the stored count happen even when `count` is null; only the return value
    // then reports the bad argument.
    tx->free_count = answer;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    *count = answer;
    return KOP_SUCCESS;
}

uint32_t _KopTambGetReceiveResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    KopTambRxQueue* rx = TxrxRxQueue(_KopTambGetFamilyState(handle), queue);
    if (rx == nullptr) return KOP_INVALID_PARAMETER;
    if (rx->ring == nullptr || rx->descriptor_count == 0) return KOP_RESOURCE_UNAVAILABLE;
    const uint32_t ring = rx->descriptor_count;
    uint32_t pending = 0;
    if (handle->ResourceCalculationMethod[1] == kTxrxMethodHeadTail) {
        const uint32_t head = TxrxRead(handle, rx->head_register);
        const uint32_t tail = TxrxRead(handle, rx->tail_register);
        if (head >= ring || tail >= ring) return KOP_HARDWARE_FAILURE;
        pending = head > tail ? head - tail : head - tail + ring;
    } else {
        // Counts the finished descriptors in a row from the next one to be read, without consuming
        // them, and ends at the first that is not done or after one full turn.
        uint32_t index = rx->next_index % ring;
        for (; pending < ring; ++pending) {
            uint8_t d[KOP_TAMB_DESCRIPTOR_BYTES];
            TxrxReadDescriptor(rx->ring, index, d);
            // The two layouts keep the done bit in different bytes: byte 12 for legacy, byte 8 for
            // extended.
            const uint8_t done = rx->descriptor_type == 0 ? d[12] : d[8];
            if ((done & 1) == 0) break;
            index = TxrxRingWrap(index, ring);
        }
    }
    rx->last_receive_count = pending;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    *count = pending;
    return KOP_SUCCESS;
}

bool _KopTambIsQueueEnabled(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t transmit) {
    if (!TxrxValid(handle)) return false;
    const uint64_t id = TxrxMacId(handle);
    if (transmit != 0) {
        // MAC ids from 63 up have a real enable bit per queue and those from 50 to 62 use the
        // arbitration bit. Below 50 only queue 0 counts as enabled.
        if (id >= 63) return (TxrxRead(handle, TxrxTxBlock(queue) + kTxrxDescriptorControl) & kTxrxQueueEnable) != 0;
        if (id >= 50) return (TxrxRead(handle, TxrxTxArbitration(queue)) & kTxrxArbitrationEnable) != 0;
        return queue == 0;
    }
    if (id >= 63) return (TxrxRead(handle, TxrxRxBlock(queue) + kTxrxDescriptorControl) & kTxrxQueueEnable) != 0;
    // Without a per-queue enable, queue 0 is taken as on. MAC id 52 counts further queues as on
    // once either of the low two bits of 0x5818 is set.
    return queue == 0 || (id == 52 && (TxrxRead(handle, kTxrxMrqc) & 3) != 0);
}

uint32_t _KopTambDisableRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    // Older controllers have no enable bit to clear, so they get the same answer as a queue out of
    // range.
    if (TxrxMacId(handle) < 63 || queue >= _KopTambGetFamilyState(handle)->rx_queue_count) {
        return KOP_INVALID_PARAMETER;
    }
    TxrxModify(handle, TxrxRxBlock(queue) + kTxrxDescriptorControl, kTxrxQueueEnable, 0);
    return KOP_SUCCESS;
}

uint32_t _KopTambUpdateTxRxStatistics(KOP_ADAPTER_HANDLE handle, uint8_t transmit, uint8_t receive) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    uint64_t* statistics = _KopTambGetFamilyState(handle)->statistics;
    // Each call adds the register's reading to a 64-bit running total kept in the family state.
    if (transmit != 0) statistics[43] += TxrxRead(handle, 0x40D4);
    if (receive != 0) statistics[42] += TxrxRead(handle, 0x40D0);
    return KOP_SUCCESS;
}

uint64_t _KopTambGetHwStatFailures(KOP_ADAPTER_HANDLE handle) {
    if (!TxrxValid(handle)) return 0;
    uint64_t* statistics = _KopTambGetFamilyState(handle)->statistics;
    statistics[0] += TxrxRead(handle, 0x4000);
    // MAC ids below 3 have no second counter to add. The totals are 64 bits wide, but the answer
    // is cut to the low 32.
    if (TxrxMacId(handle) < 3) return static_cast<uint32_t>(statistics[0]);
    statistics[1] += TxrxRead(handle, 0x4004);
    return static_cast<uint32_t>(statistics[0] + statistics[1]);
}

// ---- packets ----

uint32_t _KopTambLoadPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                             uint32_t packet_size, uint32_t* count) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    KopTambTxQueue* tx = TxrxTxQueue(_KopTambGetFamilyState(handle), queue);
    if (tx == nullptr || packets == nullptr || count == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t free = 0;
    // Counting comes first because it also gives finished buffers back, which makes room in the
    // pool for this load.
    const uint32_t status = KopGetTransmitResourceCountOnQueue(handle, queue, &free);
    if (status != KOP_SUCCESS) return status;
    // A packet larger than a pool buffer cannot be staged.
    if (packet_size == 0 || total_size < packet_size || packet_size > _KopTambBufferSize()) {
        return KOP_INVALID_PARAMETER;
    }
    if (free == 0) return KOP_RESOURCE_UNAVAILABLE;
    const uint32_t ring = tx->descriptor_count;
    const uint32_t start = TxrxRead(handle, tx->tail_register);
    if (start >= ring) {
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING,
                      "Tail value is incorrect (out of the Tx descriptor count range), Index = %d\n", start);
        return KOP_HARDWARE_FAILURE;
    }
    *count = *count == 0xFFFFFFFF ? ring : std::min(*count, free);
    // Buffers beyond the descriptors staged would stay held with no descriptor to free them.
    uint32_t n = std::min(total_size / packet_size, *count);
    // A count of 0 is a success with nothing staged. Leaving here also keeps the remainder by `n`
    // below from dividing by zero.
    if (n == 0) return KOP_SUCCESS;
    auto* indexes = static_cast<uint32_t*>(KopAllocateMemory(n * 4, kTxrxFile, __LINE__));
    if (indexes == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t index = _KopAcquireTransmitBuffer(handle, queue);
        if (index == KOP_TRANSMIT_BUFFER_NONE) {
            // With no buffer at all the call fails. With some, `n` shrinks to those obtained and
            // the requested number of descriptors is still filled by repeating them.
            if (i == 0) {
                KopDebugPrint(KOP_DEBUG_TXRX_LOOPING,
                              "Not enough buffers (%d) to transmit any of the requested packets (%d)\n", 0, n);
                KopFreeMemory(indexes, kTxrxFile, __LINE__);
                return KOP_RESOURCE_UNAVAILABLE;
            }
            KopDebugPrint(KOP_DEBUG_TXRX_LOOPING,
                          "Not enough buffers (%d) to transmit all packets (%d).Only pakets that have assigned "
                          "buffer will be transmitted\n",
                          i, n);
            n = i;
            break;
        }
        indexes[i] = index;
        KopUtoKMemcpy(handle->TransmitBuffers[index].Address, packets + uint64_t{i} * packet_size, packet_size);
    }
    KopTambTxDescriptor templ{};
    // The length takes the low bits of the command and fits, because it was limited to the buffer
    // size of at most 16384.
    templ.command = packet_size | (tx->descriptor_type == 1 ? 0x2B300000 : 0x0B000000);
    // Staged descriptors carry the done bit, so they do not look like work in progress. The
    // transmit function clears it when it hands them over.
    templ.status = 1;
    uint32_t position = start;
    for (uint32_t d = 0; d < *count; ++d) {
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Copying buffer offset %d to descriptor index %d for packetsize %d\n",
                      d % n, position, packet_size);
        // With 3 packets and 8 descriptors the buffers are used in the order 0, 1, 2, 0, 1, 2, 0,
        // 1.
        const uint32_t index = indexes[d % n];
        // Every further use takes a reference of its own, since each slot releases its buffer
        // separately. Without it the first finished slot would free a buffer that later
        // descriptors still send from.
        if (d >= n) static_cast<void>(_KopAddTransmitBufferReference(handle, index, queue));
        tx->buffer_index[position] = index;
        templ.address = handle->TransmitBuffers[index].PhysicalAddress;
        TxrxWriteDescriptor(tx->ring, position, &templ);
        position = TxrxRingWrap(position, ring);
    }
    KopFreeMemory(indexes, kTxrxFile, __LINE__);
    return KOP_SUCCESS;
}

// Sends packets by loading them first, or, with a null `packets`, sends again what an earlier load
// left in the ring. In both cases it clears the done bits of the descriptors and then moves the
// tail past them in one write. `count` comes back as the number handed over.
uint32_t _KopTambTransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                                 uint32_t packet_size, uint32_t* count) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    KopTambTxQueue* tx = TxrxTxQueue(_KopTambGetFamilyState(handle), queue);
    if (tx == nullptr || count == nullptr) return KOP_INVALID_PARAMETER;
    if (tx->ring == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    uint32_t sending = *count;
    if (packets != nullptr) {
        const uint32_t status = KopLoadPackets(handle, queue, packets, total_size, packet_size, &sending);
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Packet Count from KopLoadPackets = %d\n", sending);
        if (status != KOP_SUCCESS) return status;
    } else {
        uint32_t free = 0;
        const uint32_t status = KopGetTransmitResourceCountOnQueue(handle, queue, &free);
        if (status != KOP_SUCCESS) return status;
        // Without a load to limit it, the request is cut to the slots that are free.
        sending = std::min(sending, free);
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Packet Count = %d\n", sending);
    }
    const uint32_t ring = tx->descriptor_count;
    // A full ring would bring the tail back to where it began: from 5, 32 steps in a ring of 32
    // end at 5 again, which the controller reads as nothing to send.
    if (sending == ring) --sending;
    const uint32_t tail = TxrxRead(handle, tx->tail_register);
    if (tail >= ring) {
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING,
                      "Tail value is incorrect (out of the Tx descriptor count range), Index = %d\n", tail);
        return KOP_HARDWARE_FAILURE;
    }
    sending = std::min(sending, ring);
    uint32_t position = tail;
    for (uint32_t d = 0; d < sending; ++d) {
        KopTambTxDescriptor descriptor{};
        TxrxReadDescriptor(tx->ring, position, &descriptor);
        // The done bit has to be clear before the hand-over, or the count would take the slot for
        // finished while it is still being sent.
        descriptor.status &= ~1u;
        TxrxWriteDescriptor(tx->ring, position, &descriptor);
        position = TxrxRingWrap(position, ring);
    }
    TxrxWrite(handle, tx->tail_register, position);
    // The software position follows the tail, so single-frame sends and the confirm step continue
    // from the right slot.
    tx->next_to_use = position;
    *count = sending;
    return KOP_SUCCESS;
}

// The common end of the single-frame paths: it places one descriptor, with or without data, in the
// next slot and moves the tail. The caller's descriptor is copied, so the length and address added
// here do not show up in it. A context descriptor takes a slot but no buffer, even when data is
// passed.
uint32_t _KopTambTransmitDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                  uint32_t size, uint32_t* /*flags*/, void* descriptor) {
    KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "In KopTransmitDataAndDescriptorOnQueue function\n");
    if (descriptor == nullptr || !TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    KopTambTxQueue* tx = TxrxTxQueue(_KopTambGetFamilyState(handle), queue);
    if (tx == nullptr) return KOP_INVALID_PARAMETER;
    if (tx->ring == nullptr || tx->buffer_index == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    KopTambTxDescriptor d{};
    std::memcpy(&d, descriptor, sizeof(d));
    const bool context = TxrxIsContext(d.command);
    // A frame that is empty or larger than a pool buffer is refused before anything is taken.
    if (data != nullptr && !context && (size == 0 || size > _KopTambBufferSize())) return KOP_INVALID_PARAMETER;
    uint32_t free = 0;
    // A descriptor without data needs no staging buffer, so only ring slots are counted for it.
    const uint32_t status = data != nullptr ? _KopGetTransmitResourceCountOnQueue(handle, queue, &free)
                                            : _KopTambGetTransmitDescriptorCountOnQueue(handle, queue, &free);
    if (status != KOP_SUCCESS) return status;
    tx->free_count = free;
    // A few slots are kept in reserve: 4 free are enough for any descriptor, 3 only for one that
    // ends a packet, so that a packet already begun can be finished. Command 0x0B000000 passes
    // with 3 free and 0x0A000000 does not.
    if (free < 4 && !(free == 3 && (d.command & kTxrxEndOfPacket) != 0)) return KOP_RESOURCE_UNAVAILABLE;
    const uint32_t position = tx->next_to_use % tx->descriptor_count;
    const uint64_t id = TxrxMacId(handle);
    if (data != nullptr && !context) {
        const uint32_t index = _KopAcquireTransmitBuffer(handle, queue);
        if (index == KOP_TRANSMIT_BUFFER_NONE) return KOP_RESOURCE_UNAVAILABLE;
        // The slot has to remember its buffer, since this entry is how the resource count and the
        // confirm step release it.
        tx->buffer_index[position] = index;
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Copying buffer - transmit flags = NULL\n");
        KopUtoKMemcpy(handle->TransmitBuffers[index].Address, data, size);
        // The length is OR-ed in, so the caller's command must have its low 16 bits clear.
        d.command |= size & 0xFFFF;
        d.address = handle->TransmitBuffers[index].PhysicalAddress;
        if (id >= 63 && (d.command & 0x20F00000) == 0x20300000 && ((handle->OffloadMode & 0x2000) == 0 || (handle->TxOffloadContext.HeaderFlags & 0x10) == 0)) {
            // For this descriptor form the frame length also goes into status bits 31:14: 60 bytes
            // become 0xF0000. It is left as prepared when mode bit 0x2000 and header flag 0x10 are
            // both set.
            d.status = (d.status & 0x3FFF) | (size << 14);
        }
        // MAC id 31 and the ids above 51 keep bits 7:4 (bit 4 asks them for a transmit timestamp).
        d.status &= (id == 31 || id > 51) ? ~0xFu : ~0xFFu;
    }
    KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Transmitting with: Tx Desc: Lower: 0x%08x'%08x  Upper: 0x%08x'%08x\n",
                  static_cast<uint32_t>(d.address >> 32), static_cast<uint32_t>(d.address), d.status, d.command);
    // The descriptor is stored before the tail write below, because the controller may fetch it as
    // soon as the tail moves.
    TxrxWriteDescriptor(tx->ring, position, &d);
    tx->next_to_use = TxrxRingWrap(position, tx->descriptor_count);
    KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Tailoffset = 0x%08X and NextAvailDesc = %08X\n", tx->tail_register,
                  tx->next_to_use);
    TxrxWrite(handle, tx->tail_register, tx->next_to_use);
    return KOP_SUCCESS;
}

uint32_t _KopTambTransmitDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t /*queue*/, void* descriptor) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    // The descriptor goes to the queue last selected, so the caller selects the queue first.
    return _KopTambTransmitDataAndDescriptorOnQueue(handle, _KopTambGetFamilyState(handle)->current_tx_queue, nullptr,
                                                    0, nullptr, descriptor);
}

// Builds the descriptor for one piece of data and passes it on. Extended descriptors come from the
// offload preparation, while the legacy form is put together here from the caller's flags.
uint32_t _KopTambTransmitDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                     uint32_t* flags) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const KopTambTxQueue* tx = TxrxTxQueue(_KopTambGetFamilyState(handle), queue);
    if (tx == nullptr) return KOP_INVALID_PARAMETER;
    // Null flags mean a frame complete in one piece. With flags, bit 0 marks the last piece.
    const bool end = flags == nullptr || (*flags & 1) != 0;
    KopTambTxDescriptor d{};
    if (tx->descriptor_type == 1) {
        const uint32_t status = _KopTambPrepareOffloadDataDescriptor(handle, queue, end, &d);
        if (status != KOP_SUCCESS) return status;
        return _KopTambTransmitDataAndDescriptorOnQueue(handle, queue, data, size, flags, &d);
    }
    // The two commands differ in bit 24, the end-of-packet mark that the slot reserve check looks
    // at.
    d.command = end ? 0x0B000000 : 0x0A000000;
    if (flags != nullptr && (*flags & 0x4) != 0) {
        d.command |= 0x40000000;
        // Flag bit 2 asks for command bit 30, and the upper half of the flags becomes the upper
        // half of the status: flags 0x00640005 give 0x00640000.
        d.status = *flags & 0xFFFF0000;
    }
    return _KopTambTransmitDataAndDescriptorOnQueue(handle, queue, data, size, flags, &d);
}

uint32_t _KopTambTransmitDataOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                               uint32_t size, uint32_t polls, uint32_t* flags) {
    const uint32_t status = _KopTambTransmitDataOnQueue(handle, queue, data, size, flags);
    if (status != KOP_SUCCESS) return status;
    // A successful send has already shown that the queue exists, so the lookup cannot give null
    // here.
    return TxrxConfirm(handle, TxrxTxQueue(_KopTambGetFamilyState(handle), queue), polls, queue);
}

uint32_t _KopTambTransmitDataAndDescOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                      uint32_t size, uint32_t polls, uint32_t* flags,
                                                      void* descriptor) {
    const uint32_t status = _KopTambTransmitDataAndDescriptorOnQueue(handle, queue, data, size, flags, descriptor);
    if (status != KOP_SUCCESS) return status;
    return TxrxConfirm(handle, TxrxTxQueue(_KopTambGetFamilyState(handle), queue), polls, queue);
}

// Takes the next finished packet off the ring: it reads the descriptor, fills in the information
// word, copies the data and gives the slot back. When nothing has arrived it returns unavailable
// without moving, so the call can be repeated as a poll. Null or empty output arguments are
// allowed and simply receive nothing.
uint32_t _KopTambReceiveDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer,
                                                 uint32_t* size, uint32_t* info, void* descriptor) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    KopTambRxQueue* rx = TxrxRxQueue(_KopTambGetFamilyState(handle), queue);
    if (rx == nullptr) return KOP_INVALID_PARAMETER;
    if (rx->ring == nullptr || rx->descriptor_count == 0) return KOP_RESOURCE_UNAVAILABLE;
    const uint32_t index = rx->next_index % rx->descriptor_count;
    uint8_t raw[KOP_TAMB_DESCRIPTOR_BYTES];
    TxrxReadDescriptor(rx->ring, index, raw);
    KopTambLegacyRxDescriptor legacy{};
    KopTambRxWriteBack wb{};
    // Both layouts are filled from one read of the descriptor, so the status and the length belong
    // to the same moment even if the controller is writing.
    std::memcpy(&legacy, raw, sizeof(legacy));
    std::memcpy(&wb, raw, sizeof(wb));
    bool done = false;
    uint32_t length = 0;
    if (rx->descriptor_type == 0) {
        done = (legacy.status & 1) != 0;
        length = legacy.length;
        // The information word is touched only for a finished descriptor; during polling the
        // caller's value stays as it was.
        if (done && info != nullptr) TxrxLegacyInfo(legacy, info);
    } else if (rx->descriptor_type == 1) {
        // The done bit alone: a descriptor handed to the controller holds the buffer address in
        // dword 2 as well, which is not zero.
        done = (wb.status_errors & 1) != 0;
        length = wb.length;
        if (done && info != nullptr) TxrxExtendedInfo(handle, wb, info);
    }
    if (!done) {
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "KopTambReceiveDataAndDescriptor: Resource not available\n");
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Descriptor:\n");
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "  Buffer Address: %08X'%08X\n",
                      static_cast<uint32_t>(legacy.address >> 32), static_cast<uint32_t>(legacy.address));
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "  Length: 0x%X\n", length);
        const bool is_legacy = rx->descriptor_type == 0;
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "  Status: 0x%X\n", is_legacy ? legacy.status : 0u);
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "  Errors: 0x%X\n", is_legacy ? legacy.errors : 0u);
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Descriptor V-Address: %p\n",
                      static_cast<void*>(rx->ring + uint64_t{index} * KOP_TAMB_DESCRIPTOR_BYTES));
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Descriptor Physical:  %08lX\n",
                      static_cast<unsigned long>(rx->ring_physical + uint64_t{index} * KOP_TAMB_DESCRIPTOR_BYTES));
        return KOP_RESOURCE_UNAVAILABLE;
    }
    // Without a buffer or with a size of 0 the data is discarded, but the slot is still consumed
    // below.
    if (buffer != nullptr && size != nullptr && *size != 0) {
        // Never more than the packet, nor more than the receive buffer holds.
        const uint32_t copied = std::min({*size, length, _KopTambBufferSize()});
        *size = copied;
        const uint8_t* source = rx->buffer != nullptr && index < rx->buffer_count ? rx->buffer[index] : nullptr;
        // The copy has to be finished before the slot is returned, after which the controller may
        // overwrite the buffer.
        if (source != nullptr) KopKtoUMemcpy(buffer, source, copied);
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "%d) Length of packet = %d\n", index, copied);
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "%d) Buffer Address: %08X'%08X\n", index,
                      static_cast<uint32_t>(legacy.address >> 32), static_cast<uint32_t>(legacy.address));
        const uint64_t physical = rx->buffer_physical != nullptr ? rx->buffer_physical[index] : 0;
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "%d) RX Ctrls Buffer Address: %08X'%08X\n", index,
                      static_cast<uint32_t>(physical >> 32), static_cast<uint32_t>(physical));
    }
    // The caller gets the descriptor as it was received, not the form rewritten for reuse.
    if (descriptor != nullptr) std::memcpy(descriptor, raw, sizeof(raw));
    TxrxGiveBack(handle, rx, index);
    return KOP_SUCCESS;
}

uint32_t _KopTambReceiveDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer, uint32_t* size,
                                    uint32_t* info) {
    return _KopTambReceiveDataAndDescriptorOnQueue(handle, queue, buffer, size, info, nullptr);
}

void* _KopTambGetCurrentTxHwBuffer(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    if (!TxrxValid(handle)) return nullptr;
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    // All ones stands for the current queue, here and in the two receive functions below.
    const KopTambTxQueue* tx = TxrxTxQueue(state, queue == 0xFFFFFFFF ? state->current_tx_queue : queue);
    if (tx == nullptr || tx->buffer_index == nullptr || tx->descriptor_count == 0) return nullptr;
    // The slot looked at is the next one to send, so there is a buffer to return only if something
    // has been staged in it; otherwise the answer is null.
    const uint32_t index = tx->buffer_index[tx->next_to_use % tx->descriptor_count];
    if (index == KOP_TRANSMIT_BUFFER_NONE || handle->TransmitBuffers == nullptr || index >= handle->TransmitBufferCount) {
        return nullptr;
    }
    return handle->TransmitBuffers[index].Address;
}

void* _KopTambGetCurrentRxHwBuffer(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    if (!TxrxValid(handle)) return nullptr;
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    const KopTambRxQueue* rx = TxrxRxQueue(state, queue == 0xFFFFFFFF ? state->current_rx_queue : queue);
    if (rx == nullptr || rx->buffer == nullptr || rx->next_index >= rx->buffer_count) return nullptr;
    // The address stays the same until the slot is given back, so a caller can read a packet in
    // place and then return it with the function below.
    return rx->buffer[rx->next_index];
}

uint32_t _KopTambGiveCurrentRxResourceBackToHw(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    if (!TxrxValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    KopTambRxQueue* rx = TxrxRxQueue(state, queue == 0xFFFFFFFF ? state->current_rx_queue : queue);
    if (rx == nullptr) return KOP_INVALID_PARAMETER;
    if (rx->ring == nullptr || rx->descriptor_count == 0) return KOP_RESOURCE_UNAVAILABLE;
    // The done bit is not checked: the slot is returned and the position moves on in any case. The
    // caller should first have seen that a packet is there and have finished with its buffer.
    TxrxGiveBack(handle, rx, rx->next_index % rx->descriptor_count);
    return KOP_SUCCESS;
}

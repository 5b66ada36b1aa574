// Adapter module 2 (the first 10G family): one transmit and one receive ring of 16-byte
// descriptors, the statistics accumulators and the packet-FIFO reads. Queue arguments are accepted
// and ignored: the family has one queue of each kind.
#include <cstring>

#include "kop.h"
#include "kopdevice.h"
#include "kopmemory.h"
#include "vesk_i.h"

namespace {

// Passed with __LINE__ to the allocation and free calls, so each call carries its place in this
// source.
constexpr const char* kVeskTxrxFile = "adapters/module2/vesk_txrx";
constexpr uint32_t kVeskDescBytes = 16;
constexpr uint32_t kVeskRingAlign = 4096;
// Keeps the tail from catching up with the head: equal positions mean an idle ring to VeskTxFree,
// so a ring filled to the last slot would look empty.
constexpr uint32_t kVeskTxMinFree = 3;
// The two control words differ only in bit 0x01000000. Both have a bit inside kVeskTxTypeMask,
// which is what makes the transmit path attach the caller's data, and both leave the low bits
// clear for the length.
constexpr uint32_t kVeskTxComplete = 0x09100000;
constexpr uint32_t kVeskTxPartial = 0x08100000;
constexpr uint32_t kVeskTxTypeMask = 0x00F00000;
constexpr uint32_t kVeskUnitEnable = 0x2;
// Done and end-of-packet are bits of descriptor byte 12, on the transmit ring (done only) as well
// as the receive ring.
constexpr uint32_t kVeskDescDone = 0x1;
constexpr uint32_t kVeskDescEop = 0x2;
constexpr uint32_t kVeskFamilyStatsBytes = KOP_VESK_FAMILY_STATISTICS * sizeof(uint64_t);    // 480
constexpr uint32_t kVeskGenericStatsBytes = KOP_VESK_GENERIC_STATISTICS * sizeof(uint64_t);  // 336
constexpr uint32_t kVeskHwFailures = 0x2068;
constexpr uint32_t kVeskFamilyHwFailures = 22;
constexpr uint32_t kVeskGenericHwFailures = 13;
constexpr uint32_t kVeskFifoSecondRegion = 0x40000;
constexpr uint32_t kVeskFifoPage0 = 0x4058;
constexpr uint32_t kVeskFifoPage1 = 0x4060;
constexpr uint32_t kVeskFifoWindow0 = 0x5000;
constexpr uint32_t kVeskFifoWindow1 = 0x6000;

// One statistics source: a register (or a low/high pair) and the counters it adds to.
struct VeskStatRow {
    uint32_t Register;
    bool Pair;          // Register is the low half, Register + 4 the high half
    uint32_t Family;    // first family counter (two for a pair)
    uint32_t Generic;   // generic counter
};

// The statistics table in read order: the family block's counters 0-59 and the generic block's
// 0-41, each low/high pair folded into one generic counter.
constexpr auto kVeskStatRows = [] {
    struct Rows {
        VeskStatRow Row[42];
    } rows{};
    uint32_t n = 0, family = 0;
    auto add = [&](uint32_t reg, bool pair) {
        // The row number doubles as the generic counter's index, so the order of the add calls
        // fixes both layouts. Inserting a row in the middle shifts the counters after it.
        rows.Row[n] = {reg, pair, family, n};
        family += pair ? 2 : 1;
        ++n;
    };
    // Nine pairs fill rows 0-8 and family counters 0-17, and the eight singles after them fill
    // rows 9-16 and counters 18-25. The second group of pairs therefore starts at row 17, counter
    // 26.
    for (uint32_t r = 0x2000; r <= 0x2040; r += 8) add(r, true);
    for (uint32_t r = 0x2048; r <= 0x2080; r += 8) add(r, false);
    for (uint32_t r = 0x2100; r <= 0x2140; r += 8) add(r, true);
    add(0x2148, false);
    add(0x2150, false);
    for (uint32_t r = 0x2170; r <= 0x21D8; r += 8) add(r, false);
    return rows;
}();
// The last row ending at counter 59 proves that the loops yield 42 rows and 60 family counters.
// The next assertion ties the failure counter's fixed indexes to its register.
static_assert(kVeskStatRows.Row[41].Register == 0x21D8 && kVeskStatRows.Row[41].Family == 59);
static_assert(kVeskStatRows.Row[13].Register == kVeskHwFailures && kVeskStatRows.Row[13].Family == kVeskFamilyHwFailures);
constexpr uint32_t kVeskStatRx = 0;   // pair 0x2000/0x2004
constexpr uint32_t kVeskStatTx = 17;  // pair 0x2100/0x2104

// Adds what the registers hold now to running totals in both layouts. For a pair, the family block
// sums the halves separately, without a carry between them, while the generic block adds the
// joined value: low 0x10 and high 0x2 add 0x200000010.
void VeskReadStat(KopVeskFamilyState* state, const VeskStatRow& row) {
    vesk_hw* hw = &state->Hw;
    const uint32_t low = vesk_rd32(hw, row.Register);
    state->FamilyStatistics[row.Family] += low;
    if (!row.Pair) {
        state->GenericStatistics[row.Generic] += low;
        return;
    }
    const uint32_t high = vesk_rd32(hw, row.Register + 4);
    state->FamilyStatistics[row.Family + 1] += high;
    state->GenericStatistics[row.Generic] += uint64_t{high} << 32 | low;
}

// Both 0 and 0xFFFFFFFF ask for the default ring size.
uint32_t VeskCount(uint32_t count) { return count == 0 || count == 0xFFFFFFFF ? KOP_VESK_DEFAULT_DESCRIPTORS : count; }

// One buffer has to fit in a single DMA allocation. The copy paths check lengths against this same
// function, so their limit and the allocated size must keep coming from here.
uint32_t VeskBufferSize() {
    const uint32_t dma = KopGetMaximumDmaAllocationSize();
    return dma < KOP_VESK_MAX_BUFFER ? dma : KOP_VESK_MAX_BUFFER;
}

// The ring and buffers of one direction: both control structures share these fields' layout.
struct VeskRing {
    // These are pointers to the control structure's own fields, so the shared allocate and free
    // code updates the Tx or Rx state in place.
    uint64_t* RingPhysical;
    uint8_t** Ring;
    uint32_t* DescriptorCount;
    uint64_t** BufferPhysical;
    uint8_t*** Buffers;
    uint32_t* BufferCount;
};

VeskRing VeskTxRing(KopVeskFamilyState* s) {
    return {&s->Tx.RingPhysical, &s->Tx.Ring, &s->Tx.DescriptorCount, &s->Tx.BufferPhysical, &s->Tx.Buffers,
            &s->Tx.BufferCount};
}
VeskRing VeskRxRing(KopVeskFamilyState* s) {
    return {&s->Rx.RingPhysical, &s->Rx.Ring, &s->Rx.DescriptorCount, &s->Rx.BufferPhysical, &s->Rx.Buffers,
            &s->Rx.BufferCount};
}

// Also serves as the cleanup of a half-finished allocation, so it accepts a missing ring, a
// missing buffer table and empty slots. Clearing the pointers makes a repeated call find no ring
// or buffers, and lets VeskAllocateRing start afresh.
void VeskFreeRing(KOP_ADAPTER_HANDLE handle, const VeskRing& r) {
    if (*r.Ring != nullptr) KopFreeDeviceDmaMemory(handle, *r.Ring, kVeskTxrxFile, __LINE__);
    *r.Ring = nullptr;
    *r.RingPhysical = 0;
    if (*r.Buffers != nullptr) {
        // BufferCount bounds this walk, so it may be reset only after the buffers are freed.
        for (uint32_t i = 0; i < *r.BufferCount; ++i)
            if ((*r.Buffers)[i] != nullptr) KopFreeDeviceDmaMemory(handle, (*r.Buffers)[i], kVeskTxrxFile, __LINE__);
    }
    KopFreeMemory(*r.Buffers, kVeskTxrxFile, __LINE__);
    KopFreeMemory(*r.BufferPhysical, kVeskTxrxFile, __LINE__);
    *r.Buffers = nullptr;
    *r.BufferPhysical = nullptr;
    *r.BufferCount = 0;
    *r.DescriptorCount = 0;
}

uint32_t VeskAllocateRing(KOP_ADAPTER_HANDLE handle, const VeskRing& r, uint32_t count, bool transmit) {
    // An existing ring is kept together with its size, and the new count is then ignored; changing
    // the size takes a free first. A fresh count is rounded up to a multiple of 8, so 100 becomes
    // 104 and 104 stays 104.
    if (*r.Ring == nullptr) {
        *r.DescriptorCount = (count + 7) & ~7u;
        if (transmit) {
            KopDebugPrint(KOP_DEBUG_MEMORY, "Adjusted TxDescCount %d\n", *r.DescriptorCount);
        } else {
            KopDebugPrint(KOP_DEBUG_MEMORY, "Allocating rx descriptor ring\n");
        }
        *r.Ring = static_cast<uint8_t*>(KopAllocateDeviceDmaMemory(handle, *r.DescriptorCount * kVeskDescBytes,
                                                                    kVeskRingAlign, r.RingPhysical, kVeskTxrxFile,
                                                                    __LINE__));
        if (*r.Ring == nullptr) {
            *r.DescriptorCount = 0;
            return KOP_RESOURCE_ALLOCATION_FAILED;
        }
        std::memset(*r.Ring, 0, *r.DescriptorCount * kVeskDescBytes);
    }
    // With ring and buffers both present there is nothing to do, so a repeated allocation succeeds
    // without changing anything.
    if (*r.Buffers != nullptr) return KOP_SUCCESS;
    const uint32_t n = *r.DescriptorCount;
    *r.BufferPhysical = static_cast<uint64_t*>(KopAllocateMemory(n * sizeof(uint64_t), kVeskTxrxFile, __LINE__));
    *r.Buffers = static_cast<uint8_t**>(KopAllocateMemory(n * sizeof(uint8_t*), kVeskTxrxFile, __LINE__));
    if (*r.BufferPhysical == nullptr || *r.Buffers == nullptr) {
        VeskFreeRing(handle, r);
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    // The null entries let VeskFreeRing pass over slots that were never filled. If the allocation
    // for slot 5 fails, slots 0 to 4 are freed and the rest skipped, and the ring goes too.
    std::memset(*r.BufferPhysical, 0, n * sizeof(uint64_t));
    std::memset(static_cast<void*>(*r.Buffers), 0, n * sizeof(uint8_t*));
    *r.BufferCount = n;
    if (transmit) {
        KopDebugPrint(KOP_DEBUG_MEMORY, "Allocating TX Buffers\n");
    } else {
        KopDebugPrint(KOP_DEBUG_MEMORY, "Allocating %d receive resources\n", n);
    }
    const uint32_t size = VeskBufferSize();
    for (uint32_t i = 0; i < n; ++i) {
        auto* buffer = static_cast<uint8_t*>(
            KopAllocateDeviceDmaMemory(handle, size, 0, &(*r.BufferPhysical)[i], kVeskTxrxFile, __LINE__));
        if (buffer == nullptr) {
            VeskFreeRing(handle, r);
            return KOP_RESOURCE_ALLOCATION_FAILED;
        }
        std::memset(buffer, 0, size);
        (*r.Buffers)[i] = buffer;
    }
    return KOP_SUCCESS;
}

// Writes the address to bytes 0-7 and the control word to bytes 8-11. Zeroing bytes 12-15 also
// clears the done bit in byte 12, so a reused slot does not look finished before the device has
// handled it.
void VeskPutDescriptor(uint8_t* at, uint64_t address, uint32_t control) {
    std::memcpy(at, &address, sizeof(address));
    std::memcpy(at + 8, &control, sizeof(control));
    std::memset(at + 12, 0, 4);
}

// Counts the slots from tail up to head, going round the end of the ring. With 128 descriptors,
// head 50 and tail 20 give 30, while head 10 and tail 120 give 10 - 120 + 128 = 18. Equal
// positions give the full 128, the idle ring.
uint32_t VeskTxFree(KopVeskFamilyState* state) {
    const uint32_t tail = vesk_rd32(&state->Hw, VESK_TDT);
    const uint32_t head = vesk_rd32(&state->Hw, VESK_TDH);
    return head > tail ? head - tail : head - tail + state->Tx.DescriptorCount;
}

uint32_t VeskSetUnit(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint8_t enable) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Reads the register first so that only the enable bit changes and the other control bits keep
    // their values.
    const uint32_t value = vesk_rd32(&state->Hw, reg);
    vesk_wr32(&state->Hw, reg, enable != 0 ? value | kVeskUnitEnable : value & ~kVeskUnitEnable);
    return KOP_SUCCESS;
}

uint32_t VeskAllocate(KOP_ADAPTER_HANDLE handle, uint32_t count, bool transmit) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    count = VeskCount(count);
    KopDebugPrint(KOP_DEBUG_MEMORY, transmit ? "Allocating %d TX resources\n" : "Allocating %d RX resources\n", count);
    return VeskAllocateRing(handle, transmit ? VeskTxRing(state) : VeskRxRing(state), count, transmit);
}

uint32_t VeskFree(KOP_ADAPTER_HANDLE handle, bool transmit) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    // Without a state there is nothing to release, so freeing reports success here, where the
    // allocating side reports an invalid handle.
    if (state == nullptr) return KOP_SUCCESS;
    KopDebugPrint(KOP_DEBUG_MEMORY, transmit ? "Freeing TX Resources\n" : "Freeing RX Resources\n");
    VeskFreeRing(handle, transmit ? VeskTxRing(state) : VeskRxRing(state));
    return KOP_SUCCESS;
}

}  // namespace

uint32_t _KopVeskAllocateTransmitResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t /*option*/) {
    return VeskAllocate(handle, count, true);
}

uint32_t _KopVeskAllocateReceiveResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t /*option*/) {
    return VeskAllocate(handle, count, false);
}

uint32_t _KopVeskFreeTransmitResources(KOP_ADAPTER_HANDLE handle) { return VeskFree(handle, true); }

uint32_t _KopVeskFreeReceiveResources(KOP_ADAPTER_HANDLE handle) { return VeskFree(handle, false); }

// Needs a valid handle and an allocated ring, since neither is tested here. It points each
// descriptor at its own buffer and restarts software and hardware positions together, so
// NextToClean and the head both begin at 0.
void _KopVeskSetupReceiveRing(KOP_ADAPTER_HANDLE handle) {
    KopVeskFamilyState* state = _KopVeskGetFamilyState(handle);
    KopVeskRxControl& rx = state->Rx;
    rx.NextToClean = 0;
    rx.Ready = 0;
    for (uint32_t i = 0; i < rx.DescriptorCount; ++i)
        VeskPutDescriptor(rx.Ring + i * kVeskDescBytes, rx.BufferPhysical[i], 0);
    vesk_hw* hw = &state->Hw;
    // The 64-bit ring address is split over two 32-bit registers, and the length register takes
    // bytes: 128 descriptors are written as 2048.
    vesk_wr32(hw, VESK_RDBAL, static_cast<uint32_t>(rx.RingPhysical));
    vesk_wr32(hw, VESK_RDBAH, static_cast<uint32_t>(rx.RingPhysical >> 32));
    vesk_wr32(hw, VESK_RDLEN, rx.DescriptorCount * kVeskDescBytes);
    vesk_wr32(hw, VESK_RDH, 0);
    // The tail starts one slot behind the head, so the two differ on a fresh ring. Receiving keeps
    // this distance by writing back the index of the slot just emptied.
    vesk_wr32(hw, VESK_RDT, rx.DescriptorCount - 1);
}

// Needs a valid handle and an allocated ring, like the receive setup. Head and tail both become 0,
// which VeskTxFree reads as a wholly free ring, in line with FreeDescriptors and NextToUse.
void _KopVeskSetupTransmitRing(KOP_ADAPTER_HANDLE handle) {
    KopVeskFamilyState* state = _KopVeskGetFamilyState(handle);
    KopVeskTxControl& tx = state->Tx;
    std::memset(tx.Ring, 0, tx.DescriptorCount * kVeskDescBytes);
    tx.FreeDescriptors = tx.DescriptorCount;
    tx.NextToUse = 0;
    tx.SpareIndex = 0;
    vesk_hw* hw = &state->Hw;
    vesk_wr32(hw, VESK_TDBAL, static_cast<uint32_t>(tx.RingPhysical));
    vesk_wr32(hw, VESK_TDBAH, static_cast<uint32_t>(tx.RingPhysical >> 32));
    vesk_wr32(hw, VESK_TDLEN, tx.DescriptorCount * kVeskDescBytes);
    vesk_wr32(hw, VESK_TDH, 0);
    vesk_wr32(hw, VESK_TDT, 0);
}

uint32_t _KopVeskSetTransmitUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable) { return VeskSetUnit(handle, VESK_TCTL, enable); }

uint32_t _KopVeskSetReceiveUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable) { return VeskSetUnit(handle, VESK_RCTL, enable); }

uint32_t _KopVeskSetInterrupts(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Setting and clearing the mask go through separate registers, so writing all ones to one of
    // them needs no read of the current mask.
    vesk_wr32(&state->Hw, enable != 0 ? VESK_IMS : VESK_IMC, 0xFFFFFFFF);
    return KOP_SUCCESS;
}

// The caller's frame goes into the descriptor's own buffer: a length beyond the buffer is refused.
uint32_t _KopVeskTransmitDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t /*queue*/, uint8_t* data,
                                                  uint32_t length, uint32_t* /*flags*/, void* descriptor) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (descriptor == nullptr) return KOP_INVALID_PARAMETER;
    KopVeskTxControl& tx = state->Tx;
    // The free count comes from the hardware positions on each call, so slots the device has
    // finished become usable without a separate cleaning step.
    tx.FreeDescriptors = VeskTxFree(state);
    if (tx.FreeDescriptors < kVeskTxMinFree || tx.Ring == nullptr || tx.Buffers == nullptr ||
        tx.NextToUse >= tx.BufferCount || tx.Buffers[tx.NextToUse] == nullptr)
        return KOP_RESOURCE_UNAVAILABLE;
    // Works on a local copy, so the caller's descriptor is not altered when the address and length
    // are filled in.
    uint8_t desc[kVeskDescBytes];
    std::memcpy(desc, descriptor, sizeof(desc));
    uint32_t control = 0;
    std::memcpy(&control, desc + 8, sizeof(control));
    // Data is attached only when the control word has type bits set and data was given; otherwise
    // the descriptor goes out exactly as supplied. The length is ORed in, so the caller's length
    // bits should be zero: 0x09100000 with 60 bytes becomes 0x0910003C.
    if ((control & kVeskTxTypeMask) != 0 && data != nullptr) {
        if (length > VeskBufferSize()) return KOP_INVALID_PARAMETER;
        std::memcpy(tx.Buffers[tx.NextToUse], data, length);
        std::memcpy(desc, &tx.BufferPhysical[tx.NextToUse], sizeof(uint64_t));
        control |= length;
        std::memcpy(desc + 8, &control, sizeof(control));
    }
    // The descriptor must be complete in the ring before the tail moves, because the tail write
    // hands the slot to the device. The tail names the next free slot, not the one just filled.
    std::memcpy(tx.Ring + tx.NextToUse * kVeskDescBytes, desc, sizeof(desc));
    tx.NextToUse = (tx.NextToUse + 1) % tx.DescriptorCount;
    vesk_wr32(&state->Hw, VESK_TDT, tx.NextToUse);
    return KOP_SUCCESS;
}

uint32_t _KopVeskTransmitDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* descriptor) {
    return _KopVeskTransmitDataAndDescriptorOnQueue(handle, queue, nullptr, 0, nullptr, descriptor);
}

uint32_t _KopVeskTransmitDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t length,
                                     uint32_t* flags) {
    uint8_t desc[kVeskDescBytes] = {};
    // Missing flags or a set bit 0 mark the data as a complete frame; flags with bit 0 clear send
    // it as a part of one.
    const uint32_t control = flags == nullptr || (*flags & 1) != 0 ? kVeskTxComplete : kVeskTxPartial;
    std::memcpy(desc + 8, &control, sizeof(control));
    return _KopVeskTransmitDataAndDescriptorOnQueue(handle, queue, data, length, flags, desc);
}

uint32_t _KopVeskTransmitDataOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                               uint32_t length, uint32_t polls, uint32_t* flags) {
    const uint32_t status = _KopVeskTransmitDataOnQueue(handle, queue, data, length, flags);
    if (status != KOP_SUCCESS) return status;
    KopVeskTxControl& tx = _KopVeskGetFamilyState(handle)->Tx;
    // The send has already advanced NextToUse, so the frame's descriptor is one slot back. When
    // NextToUse is 0 that is the last slot, 127 in a ring of 128.
    const uint32_t last = tx.NextToUse == 0 ? tx.DescriptorCount - 1 : tx.NextToUse - 1;
    // The device changes this byte through DMA, so volatile is needed to make each poll read
    // memory again.
    const volatile uint8_t* done = tx.Ring + last * kVeskDescBytes + 12;
    // Each poll that finds the bit clear waits one microsecond, so polls is roughly the timeout in
    // microseconds. With 0 the status is never looked at and the call times out. A timeout does
    // not withdraw the frame, which stays queued.
    for (uint32_t i = 0; i < polls; ++i) {
        if ((*done & kVeskDescDone) != 0) return KOP_SUCCESS;
        KopDelayMicroseconds(1);
    }
    return KOP_TRANSMIT_PACKET_TIMED_OUT;
}

// Each packet is copied into its descriptor's buffer: a packet size beyond the buffer is refused.
uint32_t _KopVeskLoadPackets(KOP_ADAPTER_HANDLE handle, uint32_t /*queue*/, uint8_t* data, uint32_t data_size,
                             uint32_t packet_size, uint32_t* count) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopVeskTxControl& tx = state->Tx;
    if (packet_size > VeskBufferSize() || packet_size > data_size || tx.Buffers == nullptr) return KOP_INVALID_PARAMETER;
    // Fills slots from the hardware tail onward but leaves the tail alone, so the device is not
    // told of the packets yet; _KopVeskTransmitPackets does that by moving the tail. The count
    // handed back may be lower than the one asked for.
    const uint32_t free = VeskTxFree(state);
    const uint32_t wanted = *count < free ? *count : free;
    uint32_t index = vesk_rd32(&state->Hw, VESK_TDT) % tx.DescriptorCount;
    uint32_t offset = 0;
    for (uint32_t n = 0; n < wanted && n < tx.DescriptorCount; ++n) {
        // Starts again at the front when no whole packet is left: 2500 bytes with packets of 1000
        // use offsets 0, 1000, 0, 1000. The earlier check that one packet fits in the data keeps
        // the copy in bounds after the restart.
        if (offset + packet_size > data_size) offset = 0;
        std::memcpy(tx.Buffers[index], data + offset, packet_size);
        VeskPutDescriptor(tx.Ring + index * kVeskDescBytes, tx.BufferPhysical[index], packet_size | kVeskTxComplete);
        index = (index + 1) % tx.DescriptorCount;
        offset += packet_size;
    }
    *count = wanted;
    return KOP_SUCCESS;
}

uint32_t _KopVeskTransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                                 uint32_t packet_size, uint32_t* count) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopVeskTxControl& tx = state->Tx;
    if (count == nullptr || tx.DescriptorCount == 0) return KOP_INVALID_PARAMETER;
    uint32_t n = *count;
    // With packets given, the ring is loaded first. Without them, the descriptors and buffers
    // already in the ring are sent as they stand, and only the count is limited to the free slots.
    if (packets != nullptr) {
        const uint32_t status = KopLoadPackets(handle, queue, packets, total_size, packet_size, &n);
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Packet Count from KopLoadPackets = %d\n", n);
        if (status != KOP_SUCCESS) return status;
    } else {
        uint32_t free = 0;
        if (KopGetTransmitResourceCount(handle, &free) != KOP_SUCCESS) free = 0;
        if (free < n) n = free;
    }
    // Advancing by the whole ring would bring the tail back to where it was and announce nothing.
    // On an idle ring of 128 at most 127 packets go out, and count reports that number.
    if (n == tx.DescriptorCount) --n;
    const uint32_t tail = (vesk_rd32(&state->Hw, VESK_TDT) + n) % tx.DescriptorCount;
    vesk_wr32(&state->Hw, VESK_TDT, tail);
    // Keeps the single-frame path in step, since it takes its next slot from NextToUse and not
    // from the tail register.
    tx.NextToUse = tail;
    *count = n;
    return KOP_SUCCESS;
}

// The frame's length comes from the device: it is bounded by the caller's size and the buffer.
uint32_t _KopVeskReceiveDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t /*queue*/, uint8_t* buffer,
                                                 uint32_t* size, uint32_t* end_of_packet, void* descriptor) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopVeskRxControl& rx = state->Rx;
    if (rx.Ring == nullptr || rx.DescriptorCount == 0) return KOP_RESOURCE_UNAVAILABLE;
    uint8_t* at = rx.Ring + rx.NextToClean * kVeskDescBytes;
    uint8_t seen[kVeskDescBytes];
    // The descriptor is copied before the slot is cleared, so the caller still gets the original
    // length and status.
    std::memcpy(seen, at, sizeof(seen));
    const uint8_t status_byte = seen[12];
    if (end_of_packet != nullptr) *end_of_packet = (status_byte & kVeskDescEop) != 0 ? 1 : 0;
    uint32_t status = KOP_RESOURCE_UNAVAILABLE;
    if ((status_byte & kVeskDescDone) != 0) {
        // Without a buffer or with a size of zero, a finished packet is dropped: its slot is still
        // recycled and the call succeeds.
        if (buffer != nullptr && size != nullptr && *size != 0) {
            // The length is a 16-bit value with its low byte first: bytes 0x40 and 0x01 give
            // 0x140, or 320.
            uint32_t length = static_cast<uint32_t>(seen[8] | seen[9] << 8);
            KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "Packet length: %d\n", length);
            if (length > VeskBufferSize()) length = VeskBufferSize();
            // On return, size holds the bytes copied. A 60-byte frame read with size 1518 gives
            // 60; a 320-byte frame read with size 40 gives 40, and the remainder is lost when the
            // slot is recycled.
            if (*size > length) *size = length;
            std::memcpy(buffer, rx.Buffers[rx.NextToClean], *size);
        }
        // Clears length and status but keeps the buffer address in bytes 0-7, so the slot can be
        // filled again. This has to precede the tail write that returns the slot, or a stale done
        // bit could be taken for a new packet.
        std::memset(at + 8, 0, 8);
        vesk_wr32(&state->Hw, VESK_RDT, rx.NextToClean);
        rx.NextToClean = (rx.NextToClean + 1) % rx.DescriptorCount;
        status = KOP_SUCCESS;
    }
    // The descriptor is handed out even when no packet is ready, so a caller can inspect its
    // status.
    if (descriptor != nullptr) std::memcpy(descriptor, seen, sizeof(seen));
    return status;
}

uint32_t _KopVeskReceiveDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer, uint32_t* size,
                                    uint32_t* end_of_packet) {
    return _KopVeskReceiveDataAndDescriptorOnQueue(handle, queue, buffer, size, end_of_packet, nullptr);
}

uint32_t _KopVeskGetTransmitResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t /*queue*/, uint32_t* count) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    *count = VeskTxFree(state);
    return KOP_SUCCESS;
}

// Counts finished packets without consuming them, walking from NextToClean to the first slot whose
// done bit is clear. With NextToClean 126 in a ring of 128, the slots looked at are 126, 127, 0
// and so on. Rx.Ready keeps the last result.
uint32_t _KopVeskGetReceiveResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t /*queue*/, uint32_t* count) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    KopVeskRxControl& rx = state->Rx;
    uint32_t ready = 0;
    for (uint32_t i = 0; i < rx.DescriptorCount; ++i) {
        const uint32_t index = (rx.NextToClean + i) % rx.DescriptorCount;
        if ((rx.Ring[index * kVeskDescBytes + 12] & kVeskDescDone) == 0) break;
        ++ready;
    }
    rx.Ready = ready;
    *count = ready;
    return KOP_SUCCESS;
}

// Reports the ring's allocated size, not its free slots, and gives 0 when the adapter has no
// state.
uint32_t _KopVeskGetTxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count) {
    KopVeskFamilyState* state = _KopVeskGetFamilyState(handle);
    if (state == nullptr) {
        *count = 0;
        return KOP_RESOURCE_UNAVAILABLE;
    }
    *count = state->Tx.DescriptorCount;
    return KOP_SUCCESS;
}

uint32_t _KopVeskGetRxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count) {
    KopVeskFamilyState* state = _KopVeskGetFamilyState(handle);
    if (state == nullptr) {
        *count = 0;
        return KOP_RESOURCE_UNAVAILABLE;
    }
    *count = state->Rx.DescriptorCount;
    return KOP_SUCCESS;
}

// Copies the structure byte for byte, so record needs room for all of it. The pointers inside
// still refer to the adapter's own ring and buffers and become stale once these are freed.
uint32_t _KopVeskGetTxControlStructure(KOP_ADAPTER_HANDLE handle, void* record) {
    if (record == nullptr) return KOP_INVALID_PARAMETER;
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    std::memcpy(record, &state->Tx, sizeof(state->Tx));
    return KOP_SUCCESS;
}

uint32_t _KopVeskGetRxControlStructure(KOP_ADAPTER_HANDLE handle, void* record) {
    if (record == nullptr) return KOP_INVALID_PARAMETER;
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    std::memcpy(record, &state->Rx, sizeof(state->Rx));
    return KOP_SUCCESS;
}

uint32_t _KopVeskUpdateTxRxStatistics(KOP_ADAPTER_HANDLE handle, uint8_t transmit, uint8_t receive) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (transmit != 0) VeskReadStat(state, kVeskStatRows.Row[kVeskStatTx]);
    if (receive != 0) VeskReadStat(state, kVeskStatRows.Row[kVeskStatRx]);
    return KOP_SUCCESS;
}

uint32_t _KopVeskGetAdapterStatistics(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t size) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The transmit, receive and failure rows are read through their own functions, and the loop
    // then skips them. Otherwise they would be read and added twice in one call.
    _KopVeskUpdateTxRxStatistics(handle, 1, 1);
    static_cast<void>(_KopVeskGetHwStatFailures(handle));
    for (uint32_t i = 0; i < KOP_VESK_GENERIC_STATISTICS; ++i) {
        if (i == kVeskStatRx || i == kVeskStatTx || i == kVeskGenericHwFailures) continue;
        VeskReadStat(state, kVeskStatRows.Row[i]);
    }
    // Tested only after the counters were read, so a call with a null buffer still updates the
    // totals although it returns an error.
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    // The size selects the layout and must match exactly: 480 bytes for the family counters, 336
    // for the generic ones. A larger buffer is refused as well.
    if (size == kVeskFamilyStatsBytes) {
        std::memcpy(buffer, state->FamilyStatistics, kVeskFamilyStatsBytes);
    } else if (size == kVeskGenericStatsBytes) {
        std::memcpy(buffer, state->GenericStatistics, kVeskGenericStatsBytes);
    } else {
        return KOP_NOT_ENOUGH_SPACE;
    }
    return KOP_SUCCESS;
}

// Returns the running total since the last clear, not just the failures found by this read. A
// result of 0 can also mean an invalid handle.
uint64_t _KopVeskGetHwStatFailures(KOP_ADAPTER_HANDLE handle) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return 0;
    VeskReadStat(state, kVeskStatRows.Row[kVeskGenericHwFailures]);
    return state->GenericStatistics[kVeskGenericHwFailures];
}

uint32_t _KopVeskClearAdapterStatistics(KOP_ADAPTER_HANDLE handle) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Hardware counters and both totals are cleared together, so old hardware counts do not flow
    // into the fresh totals.
    vesk_clear_hw_cntrs(&state->Hw);
    std::memset(state->FamilyStatistics, 0, sizeof(state->FamilyStatistics));
    std::memset(state->GenericStatistics, 0, sizeof(state->GenericStatistics));
    return KOP_SUCCESS;
}

uint32_t _KopVeskGetFifoSize(KOP_ADAPTER_HANDLE /*handle*/) { return KOP_VESK_FIFO_BYTES; }

uint32_t _KopVeskReadFifo32(KOP_ADAPTER_HANDLE handle, uint32_t dword_index, uint32_t* value) {
    KopVeskFamilyState* state = _KopVeskCheckedState(handle);
    if (state == nullptr || value == nullptr || dword_index >= KOP_VESK_FIFO_BYTES / 4) return KOP_INVALID_PARAMETER;
    // The FIFO is seen through 4 KB windows: the page register selects the page, then the window
    // is read at the slot. Dword 0x10401 is byte 0x41004, so page 0x1000 of the second region is
    // selected and 0x6004 is read. Page write and window read belong together, since another page
    // write in between would change the result.
    const uint32_t offset = dword_index * 4;
    const uint32_t slot = (dword_index & 0x3FF) * 4;
    if (offset < kVeskFifoSecondRegion) {
        vesk_wr32(&state->Hw, kVeskFifoPage0, offset & ~0xFFFu);
        *value = vesk_rd32(&state->Hw, kVeskFifoWindow0 + slot);
    } else {
        vesk_wr32(&state->Hw, kVeskFifoPage1, (offset - kVeskFifoSecondRegion) & ~0xFFFu);
        *value = vesk_rd32(&state->Hw, kVeskFifoWindow1 + slot);
    }
    return KOP_SUCCESS;
}

// Taken as dword indexes for _KopVeskReadFifo32, the bounds meet where the windows change: 0x10000
// * 4 is 0x40000, the start of the second region. The end is exclusive, so the ranges do not
// overlap.
uint32_t _KopVeskGetFifoRange(KOP_ADAPTER_HANDLE /*handle*/, uint32_t region, uint32_t* first, uint32_t* end) {
    *first = region != 0 ? 0x10000 : 0;
    *end = region != 0 ? 0x12000 : 0x10000;
    return KOP_SUCCESS;
}

// Adapter module 3: programming the queue registers of a 10G physical function from its queue
// records: the transmit and receive rings, the receive queue control, the current queues, the
// transmit and receive unit switches, round-robin transmit arbitration and the start-time defaults.
#include <cstring>

#include "dravo_api.h"
#include "dravo_txrx.h"
#include "dravo_txrx_olvan_rev0.h"
#include "dravo_virt.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopdispatch.h"
#include "kopgeneric.h"
#include "kopmemory.h"
#include "kopstatus.h"
#include "koptime.h"

namespace {

// Writes the base, length, head, tail and control registers of the adapter's transmit and receive
// queues from the records kept in the family state. Choosing a current queue allocates its ring if
// there is none and programs it; switching a unit on then enables the current queue before the DMA
// switch. The tx_queues and rx_queues arrays and the two current-queue indexes are shared by
// nearly all of these functions, so a queue has to be chosen before its unit is enabled. Quiescing
// undoes the register side and leaves the ring memory and the records in place.
constexpr uint32_t kRingsSetupLog = KOP_DEBUG_RESET;
constexpr uint32_t kRingsSplitLog = KOP_DEBUG_DIAGNOSTIC | KOP_DEBUG_RESET;
constexpr uint32_t kRingsDefault = 0xFFFFFFFF;
constexpr uint32_t kRingsMethodHeadWriteback = 4;
constexpr uint32_t kRingsHeadWritebackEnable = 1;
constexpr uint32_t kRingsSimulatedWaitUs = 100;

constexpr uint32_t kRingsFilterControl = 0x05080;
constexpr uint32_t kRingsFilterControlAccept = 0x702;  // store bad, multicast and unicast promiscuous, broadcast
// Clears bits 0 to 5, 8 to 13 and 25 to 26. The buffer size goes into the first field, the
// descriptor type into the last, and the middle one stays zero.
constexpr uint32_t kRingsSplitKeep = 0xF9FFC0C0;
constexpr uint32_t kRingsSplitTypeShift = 25;
constexpr uint32_t kRingsSplitDefaultKb = 2;
constexpr uint32_t kRingsPoolOffload = 0x0F000;
constexpr uint32_t kRingsPoolOffloadBits = 0x19000000;
constexpr uint32_t kRingsReceiveControl = 0x03000;
constexpr uint32_t kRingsReceiveEnable = 1;
constexpr uint32_t kRingsTransmitDmaControl = 0x04A80;
constexpr uint32_t kRingsTransmitDmaEnable = 1;
constexpr uint32_t kRingsMacControl = 0x04240;
constexpr uint32_t kRingsMacControlDefaults = 0x404;
constexpr uint32_t kRingsMaxFrame = 0x04268;
constexpr uint32_t kRingsRoundRobinOlvan = 0x07F40;
constexpr uint32_t kRingsRoundRobin = 0x04900;
constexpr uint32_t kRingsArbiterControl = 0x0CD00;
constexpr uint32_t kRingsArbiterBit = 1u << 5;
constexpr uint32_t kRingsRoundRobinOffload = 0x100000;

// The value starts at zero, so a read that stores nothing yields 0 instead of an indeterminate
// number.
uint32_t RingsRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, reg, &value);
    return value;
}

void RingsWrite(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) { KopWriteMacRegister32(handle, reg, value); }

// The register is read first so that bits outside the argument are written back as they were
// found.
void RingsSetBits(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t bits) {
    RingsWrite(handle, reg, RingsRead(handle, reg) | bits);
}

void RingsClearBits(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t bits) {
    RingsWrite(handle, reg, RingsRead(handle, reg) & ~bits);
}

// The split control registers lie in three banks with different strides. Queue 15 gives 0x0213C,
// queue 16 gives 0x01414, queue 63 gives 0x01FD4 and queue 64 starts the last bank at 0x0D014.
uint32_t RingsSplitRegister(uint32_t queue) {
    if (queue <= 15) return 0x02100 + 4 * queue;
    if (queue <= 63) return 0x01014 + 0x40 * queue;
    return 0x0D014 + 0x40 * (queue - 64);
}

// A transmit ring back to empty and programmed again.
uint32_t RingsResetTxRing(KOP_ADAPTER_HANDLE handle, KopDravoTxQueue* tx, uint32_t queue) {
    // The descriptors are cleared before the registers are programmed, so the device never gets a
    // restarted ring that still holds old work. The count is widened first to keep the byte size
    // from wrapping at 32 bits.
    KopKMemset(tx->Ring, 0, uint64_t{tx->DescriptorCount} * KOP_DRAVO_DESCRIPTOR_BYTES);
    tx->NextToUse = 0;
    // The bookkeeping has to agree with a head and tail of zero: nothing queued, each descriptor
    // free, no slot tied to a buffer.
    tx->Available = tx->DescriptorCount;
    if (tx->BufferIndexes != nullptr) {
        for (uint32_t i = 0; i < tx->DescriptorCount; ++i) tx->BufferIndexes[i] = KOP_DRAVO_NO_BUFFER;
    }
    tx->SpareCount = 0;
    // A virtual function programs its ring through its translated registers.
    if (handle->IsVirtualFunction != 0) return _KopDravoVirtSetupTxRing(handle, tx, queue);
    return _KopDravoSetupTxRing(handle, tx, queue);
}

}  // namespace

// Programs an empty ring but does not enable the queue; _KopDravoSetCurrentTxQueue does that
// afterwards. The 64-bit ring address is split over two registers, so 0x123456000 is written as
// 0x23456000 and 0x1.
uint32_t _KopDravoSetupTxRing(KOP_ADAPTER_HANDLE handle, KopDravoTxQueue* tx, uint32_t queue) {
    RingsWrite(handle, _KopDravoTxQueueRegister(queue, KOP_DRAVO_QREG_BASE_LOW), static_cast<uint32_t>(tx->RingPhysical));
    RingsWrite(handle, _KopDravoTxQueueRegister(queue, KOP_DRAVO_QREG_BASE_HIGH),
               static_cast<uint32_t>(tx->RingPhysical >> 32));
    RingsWrite(handle, _KopDravoTxQueueRegister(queue, KOP_DRAVO_QREG_LENGTH),
               tx->DescriptorCount * KOP_DRAVO_DESCRIPTOR_BYTES);
    // The head and tail offsets are kept in the record, so later code can reach them without
    // working out the queue's register bank again.
    tx->HeadRegister = _KopDravoTxQueueRegister(queue, KOP_DRAVO_QREG_HEAD);
    tx->TailRegister = _KopDravoTxQueueRegister(queue, KOP_DRAVO_QREG_TAIL);
    // Equal head and tail mean an empty ring, which matches the NextToUse of zero set by the
    // reset.
    RingsWrite(handle, tx->HeadRegister, 0);
    RingsWrite(handle, tx->TailRegister, 0);
    // With another calculation method the write-back registers are left as they are;
    // _KopDravoQuiesceQueues is what zeroes them.
    if (KopGetResourceCalculationMethod(handle, true) == kRingsMethodHeadWriteback) {
        KopDebugPrint(KOP_DEBUG_TRANSMIT_SETUP, "Turning on head write-back feature.\n");
        // Bit 0 of the low half doubles as the enable bit, so the write-back address must be at
        // least 2-byte aligned. An address of 0x1000 is written as 0x1001.
        const uint32_t low = static_cast<uint32_t>(tx->HeadWritebackPhysical) | kRingsHeadWritebackEnable;
        const uint32_t high = static_cast<uint32_t>(tx->HeadWritebackPhysical >> 32);
        RingsWrite(handle, _KopDravoTxQueueRegister(queue, KOP_DRAVO_QREG_HEAD_WB_LOW), low);
        RingsWrite(handle, _KopDravoTxQueueRegister(queue, KOP_DRAVO_QREG_HEAD_WB_HIGH), high);
        KopDebugPrint(KOP_DEBUG_TRANSMIT_SETUP, "Wrote 0x%X'0x%X to TDWBAH'TDWBAL \n", low, high);
    }
    return KOP_SUCCESS;
}

// Having no family state or no queue records counts as success, because there is then nothing to
// reset.
uint32_t _KopDravoResetTxRings(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (state == nullptr || state->tx_queues == nullptr) return KOP_SUCCESS;
    for (uint32_t queue = 0; queue < state->tx_queue_count; ++queue) {
        KopDravoTxQueue* tx = &state->tx_queues[queue].tx;
        // A queue that was never given memory is skipped, since the reset clears the ring through
        // this pointer.
        if (tx->Ring != nullptr) RingsResetTxRing(handle, tx, queue);
    }
    return KOP_SUCCESS;
}

// Sets the filter bits, which are not per queue, then the queue's buffer size and descriptor type,
// and on later families its pool offload bits. The queue must lie inside rx_queue_count; nothing
// is written otherwise.
uint32_t _KopDravoSetupRxQueueControl(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (state == nullptr || state->rx_queues == nullptr || queue >= state->rx_queue_count) return KOP_RESOURCE_UNAVAILABLE;
    // This register has no queue index, and OR-ing the same bits again for another queue changes
    // nothing.
    RingsSetBits(handle, kRingsFilterControl, kRingsFilterControlAccept);

    const uint32_t buffer = _KopDravoBufferSize();
    // The field counts whole kilobytes. A 4096-byte buffer gives 4, while 1536 is not a multiple
    // of 1024 and falls back to 2.
    const uint32_t kilobytes = buffer % 1024 == 0 ? buffer / 1024 : kRingsSplitDefaultKb;
    const uint32_t split_register = RingsSplitRegister(queue);
    // With a 2 KB buffer and descriptor type 1 the new bits are 0x02000002, added to whatever the
    // keep mask preserved.
    const uint32_t split = (RingsRead(handle, split_register) & kRingsSplitKeep) | kilobytes |
                           (state->rx_queues[queue].rx.DescriptorType << kRingsSplitTypeShift);
    RingsWrite(handle, split_register, split);
    KopDebugPrint(kRingsSplitLog, "Wrote 0x%08x to the SRRCTL%d\n", split, queue);
    // The comparison relies on the family constants being ordered; types up to and including this
    // one do not get the pool register write.
    if (handle->MacType <= KOP_DRAVO_FAMILY_OLVAN) return KOP_SUCCESS;

    const uint32_t pool_register = kRingsPoolOffload + 4 * queue;
    const uint32_t pool = RingsRead(handle, pool_register) | kRingsPoolOffloadBits;
    RingsWrite(handle, pool_register, pool);
    KopDebugPrint(kRingsSetupLog, "Wrote 0x%08x to the VMOLR\n", pool);
    return KOP_SUCCESS;
}

// The virtual function test comes first because such a function reaches its queues through its own
// routine, whatever the silicon revision. The revision 0 test then picks its own path, and the
// rest use the plain descriptor form.
uint32_t _KopDravoSetupRxRing(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    if (handle->IsVirtualFunction != 0) return _KopDravoVirtSetupRxRing(handle, queue);
    if (_KopDravoIsOlvanRev0(handle)) return _KopDravoOlvanRev0SetupRxRing(handle, queue);
    return _KopDravoProgramRxRing(handle, queue, false);
}

// Fills the descriptors from the buffer addresses, then programs the queue registers and hands the
// ring to the device. The queue needs both a ring and its buffer address list; without them it
// returns before changing the record or a register. The complemented flag changes just what is
// stored in the descriptors.
uint32_t _KopDravoProgramRxRing(KOP_ADAPTER_HANDLE handle, uint32_t queue, bool complemented) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (state == nullptr || state->rx_queues == nullptr || queue >= state->rx_queue_count) return KOP_RESOURCE_UNAVAILABLE;
    KopDravoRxQueue* rx = &state->rx_queues[queue].rx;
    if (rx->Ring == nullptr || rx->BufferPhysical == nullptr) return KOP_RESOURCE_UNAVAILABLE;

    rx->TailRegister = _KopDravoRxQueueRegister(queue, KOP_DRAVO_QREG_TAIL);
    rx->HeadRegister = _KopDravoRxQueueRegister(queue, KOP_DRAVO_QREG_HEAD);
    rx->ResourceCount = 0;
    for (uint32_t i = 0; i < rx->DescriptorCount; ++i) {
        // Descriptors beyond the buffer count get address zero. With 512 descriptors and 256
        // buffers, entries 256 to 511 carry no buffer.
        const uint64_t address = i < rx->BufferCount ? rx->BufferPhysical[i] : 0;
        // Type 0 leaves the second half zero; other types repeat the address there.
        uint64_t descriptor[2] = {address, rx->DescriptorType == 0 ? 0 : address};
        // The complemented form: a legacy descriptor's second half is all ones, an advanced one's
        // the complemented address again.
        if (complemented) {
            // Both halves are inverted after they are built, so 0x1000 becomes 0xFFFFFFFFFFFFEFFF
            // and an entry without a buffer becomes all ones.
            descriptor[0] = ~descriptor[0];
            descriptor[1] = ~descriptor[1];
        }
        _KopWriteDescriptorToDevice(rx->Ring + uint64_t{i} * KOP_DRAVO_DESCRIPTOR_BYTES, descriptor, 0, false);
        // The host-side copies are optional. Clearing them together with the ring keeps results of
        // an earlier run from being taken for new ones.
        if (rx->DescriptorCopies != nullptr)
            std::memset(rx->DescriptorCopies + uint64_t{i} * KOP_DRAVO_DESCRIPTOR_BYTES, 0, KOP_DRAVO_DESCRIPTOR_BYTES);
    }
    RingsSetBits(handle, _KopDravoRxQueueRegister(queue, KOP_DRAVO_QREG_CONTROL), KOP_DRAVO_QUEUE_ENABLE);
    // The result can be ignored because this call fails just on the conditions already tested at
    // the top.
    _KopDravoSetupRxQueueControl(handle, queue);
    RingsWrite(handle, _KopDravoRxQueueRegister(queue, KOP_DRAVO_QREG_BASE_LOW), static_cast<uint32_t>(rx->RingPhysical));
    RingsWrite(handle, _KopDravoRxQueueRegister(queue, KOP_DRAVO_QREG_BASE_HIGH),
               static_cast<uint32_t>(rx->RingPhysical >> 32));
    RingsWrite(handle, _KopDravoRxQueueRegister(queue, KOP_DRAVO_QREG_LENGTH),
               rx->DescriptorCount * KOP_DRAVO_DESCRIPTOR_BYTES);
    RingsWrite(handle, rx->HeadRegister, 0);
    // The tail stops one short of the full count because equal head and tail would read as an
    // empty ring. A 512-entry ring gets 511.
    RingsWrite(handle, rx->TailRegister, rx->DescriptorCount - 1);
    rx->NextToCheck = 0;
    return KOP_SUCCESS;
}

// Programs receive queue 0 alone, but each transmit queue that has a ring. The individual results
// are not passed on, so success here does not prove that queue 0 had resources.
uint32_t _KopDravoSetupTxRxRings(KOP_ADAPTER_HANDLE handle) {
    _KopDravoSetupRxRing(handle, 0);
    _KopDravoResetTxRings(handle);
    return KOP_SUCCESS;
}

uint32_t KopDravoSetupTxDefaults(KOP_ADAPTER_HANDLE handle) {
    RingsSetBits(handle, kRingsMacControl, kRingsMacControlDefaults);
    const uint32_t frame = _KopDravoBufferSize() + 4;
    // The frame limit sits in the upper 16 bits and the lower half is preserved. A 2048-byte
    // buffer gives 2052, written as 0x0804 in the upper half.
    const uint32_t value = (RingsRead(handle, kRingsMaxFrame) & 0xFFFF) | (frame << 16);
    RingsWrite(handle, kRingsMaxFrame, value);
    KopDebugPrint(kRingsSetupLog, "Wrote 0x%08x to MHADD reg\n", value);
    return KOP_SUCCESS;
}

// Start-time defaults cover queue 0; other queues get the same settings when
// _KopDravoProgramRxRing sets them up.
uint32_t KopDravoSetupRxDefaults(KOP_ADAPTER_HANDLE handle) { return _KopDravoSetupRxQueueControl(handle, 0); }

// Hands the receive resources of one queue to another, programs the destination and makes it
// current. The current queue changes after a successful move, so a failed one leaves the selection
// alone.
uint32_t _KopDravoMoveAndSetupRxResourcesToQueue(KOP_ADAPTER_HANDLE handle, uint32_t destination, uint32_t source) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    // A destination that already has a ring is refused before the move, with the same code as a
    // bad handle, so its own resources are not replaced.
    if (state == nullptr || state->rx_queues == nullptr || destination >= state->rx_queue_count ||
        state->rx_queues[destination].rx.Ring != nullptr) {
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    const uint32_t status = _KopDravoMoveRxResources(handle, destination, source);
    if (status != KOP_SUCCESS) return status;
    _KopDravoSetupRxRing(handle, destination);
    state->current_rx_queue = destination;
    return KOP_SUCCESS;
}

// Clears the enable bit and nothing else: ring memory, addresses and the record stay, so the queue
// can be enabled again. A queue out of range returns 1, not the handle error.
uint32_t _KopDravoDisableRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (queue >= state->rx_queue_count) return 1;
    RingsClearBits(handle, _KopDravoRxQueueRegister(queue, KOP_DRAVO_QREG_CONTROL), KOP_DRAVO_QUEUE_ENABLE);
    return KOP_SUCCESS;
}

// The queue number is not range-checked here, so callers must pass one that exists. Any nonzero
// transmit value selects the transmit bank.
bool _KopDravoIsQueueEnabled(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t transmit) {
    const uint32_t reg = transmit != 0 ? _KopDravoTxQueueRegister(queue, KOP_DRAVO_QREG_CONTROL)
                                       : _KopDravoRxQueueRegister(queue, KOP_DRAVO_QREG_CONTROL);
    return (RingsRead(handle, reg) & KOP_DRAVO_QUEUE_ENABLE) != 0;
}

// Selects the queue, gives it a ring if it has none and enables it if it is off. A queue out of
// range returns 1 and leaves the selection unchanged.
uint32_t _KopDravoSetCurrentTxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status = 1;
    if (queue < state->tx_queue_count && state->tx_queues != nullptr) {
        state->current_tx_queue = queue;
        status = KOP_SUCCESS;
        KopDravoTxQueue* tx = &state->tx_queues[queue].tx;
        if (tx->Ring == nullptr) {
            status = _KopDravoAllocateTransmitResources(handle, kRingsDefault, 0);
            // The ring pointer is tested again because a successful allocation alone does not show
            // that this queue's record received the memory.
            if (status == KOP_SUCCESS && tx->Ring != nullptr) RingsResetTxRing(handle, tx, queue);
        }
        // A queue that is already running is left alone, which also avoids the wait below on
        // simulated hardware.
        if (!KopIsQueueEnabled(handle, queue, 1)) {
            RingsSetBits(handle, _KopDravoTxQueueRegister(queue, KOP_DRAVO_QREG_CONTROL), KOP_DRAVO_QUEUE_ENABLE);
            if (state->hw.mac.fpga_device) KopDelayMicroseconds(kRingsSimulatedWaitUs);
        }
    }
    // Runs whether or not the queue was accepted, and its result does not alter the returned
    // status.
    if (handle->OffloadMode == kRingsRoundRobinOffload) KopEnableRoundRobinTxQueue(handle);
    return status;
}

uint32_t _KopDravoSetCurrentRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr || state->rx_queues == nullptr || queue >= state->rx_queue_count)
        return KOP_ADAPTER_HANDLE_INVALID;
    state->current_rx_queue = queue;
    // A queue with a ring is only selected, not reprogrammed. Its enable bit and tail are written
    // when the receive unit is switched on.
    if (state->rx_queues[queue].rx.Ring != nullptr) return KOP_SUCCESS;
    const uint32_t status = _KopDravoAllocateReceiveResourcesPerQueue(handle, kRingsDefault, queue);
    if (status != KOP_SUCCESS) return status;
    _KopDravoSetupRxRing(handle, queue);
    return KOP_SUCCESS;
}

// Enabling goes through the queue selection, so it can also allocate a ring for the current queue.
// Disabling covers all transmit queues, not just the current one.
uint32_t _KopDravoSetTransmitUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const bool dma_switch = handle->MacType >= KOP_DRAVO_FAMILY_NERIT;
    if (enable != 0) {
        KopSetCurrentTxQueue(handle, state->current_tx_queue);
        // The DMA switch is turned on last, after the queue behind it has been set up.
        if (dma_switch) RingsSetBits(handle, kRingsTransmitDmaControl, kRingsTransmitDmaEnable);
        return KOP_SUCCESS;
    }
    for (uint32_t queue = 0; queue < state->tx_queue_count; ++queue) {
        // Queues that are already off are not written.
        if (KopIsQueueEnabled(handle, queue, 1))
            RingsClearBits(handle, _KopDravoTxQueueRegister(queue, KOP_DRAVO_QREG_CONTROL), KOP_DRAVO_QUEUE_ENABLE);
    }
    if (dma_switch) RingsClearBits(handle, kRingsTransmitDmaControl, kRingsTransmitDmaEnable);
    return KOP_SUCCESS;
}

// Switches the receive DMA on or off while keeping the other control bits as read at the start.
// Only the enabling path touches a queue, namely the current one.
uint32_t _KopDravoSetReceiveUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t control = RingsRead(handle, kRingsReceiveControl);
    if (enable == 0) {
        dravo_enable_rx_dma(&state->hw, control & ~kRingsReceiveEnable);
        return KOP_SUCCESS;
    }
    const uint32_t queue = state->current_rx_queue;
    RingsSetBits(handle, _KopDravoRxQueueRegister(queue, KOP_DRAVO_QREG_CONTROL), KOP_DRAVO_QUEUE_ENABLE);
    if (state->rx_queues != nullptr && queue < state->rx_queue_count) {
        // The count must be nonzero, as 0 - 1 would wrap to 0xFFFFFFFF. Writing the tail before
        // the DMA switch means descriptors are available when reception starts.
        const KopDravoRxQueue& rx = state->rx_queues[queue].rx;
        // A queue without a ring has no tail to hand out.
        if (rx.DescriptorCount != 0)
            RingsWrite(handle, _KopDravoRxQueueRegister(queue, KOP_DRAVO_QREG_TAIL), rx.DescriptorCount - 1);
    }
    dravo_enable_rx_dma(&state->hw, control | kRingsReceiveEnable);
    return KOP_SUCCESS;
}

namespace {

// Works by clearing: bit 0 of the given register is turned off if set. The two callers differ just
// in that register's address.
uint32_t RingsRoundRobin(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if ((RingsRead(handle, reg) & 1) != 0) RingsClearBits(handle, reg, 1);
    // In FIFO mode 1 with bit 5 set, the whole arbiter register is zeroed, not just that bit.
    if (state->tx_fifo_mode == 1 && (RingsRead(handle, kRingsArbiterControl) & kRingsArbiterBit) != 0)
        RingsWrite(handle, kRingsArbiterControl, 0);
    return KOP_SUCCESS;
}

}  // namespace

uint32_t _KopDravoOlvanEnableRoundRobinTxQueue(KOP_ADAPTER_HANDLE handle) {
    return RingsRoundRobin(handle, kRingsRoundRobinOlvan);
}

uint32_t _KopDravoNeritEnableRoundRobinTxQueue(KOP_ADAPTER_HANDLE handle) {
    return RingsRoundRobin(handle, kRingsRoundRobin);
}

// Stops the receive and transmit DMA first, then disables each queue that has a ring and zeroes
// its registers. With the units stopped, the base addresses are not pulled away from running DMA.
// The rings must be programmed again before the queues are used.
uint32_t _KopDravoQuiesceQueues(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    RingsClearBits(handle, kRingsReceiveControl, kRingsReceiveEnable);
    if (handle->MacType >= KOP_DRAVO_FAMILY_NERIT) RingsClearBits(handle, kRingsTransmitDmaControl, kRingsTransmitDmaEnable);
    constexpr uint32_t kCleared[] = {KOP_DRAVO_QREG_BASE_LOW, KOP_DRAVO_QREG_BASE_HIGH, KOP_DRAVO_QREG_LENGTH,
                                     KOP_DRAVO_QREG_HEAD, KOP_DRAVO_QREG_TAIL};
    for (uint32_t queue = 0; state->tx_queues != nullptr && queue < state->tx_queue_count; ++queue) {
        if (state->tx_queues[queue].tx.Ring == nullptr) continue;
        RingsClearBits(handle, _KopDravoTxQueueRegister(queue, KOP_DRAVO_QREG_CONTROL), KOP_DRAVO_QUEUE_ENABLE);
        for (const uint32_t reg : kCleared) RingsWrite(handle, _KopDravoTxQueueRegister(queue, reg), 0);
        // Zeroing the low half also drops the write-back enable bit, so the device no longer holds
        // a host address to write the head to.
        RingsWrite(handle, _KopDravoTxQueueRegister(queue, KOP_DRAVO_QREG_HEAD_WB_LOW), 0);
        RingsWrite(handle, _KopDravoTxQueueRegister(queue, KOP_DRAVO_QREG_HEAD_WB_HIGH), 0);
    }
    for (uint32_t queue = 0; state->rx_queues != nullptr && queue < state->rx_queue_count; ++queue) {
        if (state->rx_queues[queue].rx.Ring == nullptr) continue;
        RingsClearBits(handle, _KopDravoRxQueueRegister(queue, KOP_DRAVO_QREG_CONTROL), KOP_DRAVO_QUEUE_ENABLE);
        for (const uint32_t reg : kCleared) RingsWrite(handle, _KopDravoRxQueueRegister(queue, reg), 0);
    }
    return KOP_SUCCESS;
}

// Adapter module 3: a 10G virtual function's rings and queues: the ring set-ups through the VF's
// translated queue registers, the queue selection, the transmit and receive unit switches and the
// descriptor types (always advanced).
#include <cstring>

#include "dravo_txrx.h"
#include "dravo_virt.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopgeneric.h"
#include "kopstatus.h"
#include "koptime.h"

namespace {

// Programs the receive and transmit queues of a 10G virtual function and switches them on and off.
// Queue registers are reached through the VF's handle at the offsets the VF sees, while pool, DMA
// and receive-control registers go through handle->ParentHandle, so both handles must be open.
// Selecting a queue allocates and programs its ring on first use, and the selected receive queue
// is the one the receive unit switch acts on. Ring addresses, register offsets and ring positions
// live in the queue records of the family state, which the set-up, reset and selection functions
// share.
constexpr uint32_t kVrgDefault = 0xFFFFFFFF;
constexpr uint32_t kVrgAdvanced = 1;
constexpr uint32_t kVrgMethodHeadWriteback = 4;
constexpr uint32_t kVrgEnablePolls = 500;
constexpr uint32_t kVrgEnablePollMs = 1;

// VF queue registers of queue n (offsets as the VF sees them).
constexpr uint32_t kVrgVfRxBase = 0x01000, kVrgVfTxBase = 0x02000, kVrgVfQueueStride = 0x40;
constexpr uint32_t kVrgVfSplitReceive = 0x14;
// Bits of the split-receive register that survive a rewrite. Bits 0-5 and 25-26 are among the
// cleared ones, which makes room for the buffer size in kilobytes and for the descriptor type.
constexpr uint32_t kVrgVfSplitKeep = 0xF83FC0C0;
constexpr uint32_t kVrgVfSplitTypeShift = 25;
constexpr uint32_t kVrgVfSplitDefaultKb = 2;

// Parent registers.
constexpr uint32_t kVrgPfPoolOffload = 0x0F000;
constexpr uint32_t kVrgPfPoolOffloadBits = 0x19000000;
constexpr uint32_t kVrgPfTxDmaControl = 0x04A80;
constexpr uint32_t kVrgPfReceiveControl = 0x03000;
constexpr uint32_t kVrgPfReceiveDmaControl = 0x02F00;
constexpr uint32_t kVrgPfReceiveDmaBit = 1u << 12;
constexpr uint32_t kVrgPfPoolEnables[] = {0x051E0, 0x051E4, 0x08110, 0x08114};

// Each queue's block starts 0x40 bytes after the previous one: register 0x14 of receive queue 2 is
// at 0x01000 + 0x80 + 0x14 = 0x01094.
uint32_t VrgVfRx(uint32_t queue, uint32_t reg) { return kVrgVfRxBase + kVrgVfQueueStride * queue + reg; }
uint32_t VrgVfTx(uint32_t queue, uint32_t reg) { return kVrgVfTxBase + kVrgVfQueueStride * queue + reg; }

// The read's status is dropped. The value starts at zero, so a read that stores nothing comes back
// as 0.
uint32_t VrgRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, reg, &value);
    return value;
}

void VrgWrite(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) { KopWriteMacRegister32(handle, reg, value); }

// The offset is one of the parent's own registers, so it goes through the parent's handle and not
// through the VF's.
uint32_t VrgReadParent(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint32_t value = 0;
    KopReadMacRegister32(handle->ParentHandle, reg, &value);
    return value;
}

void VrgWriteParent(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) {
    KopWriteMacRegister32(handle->ParentHandle, reg, value);
}

// Sets the enable bit of a VF queue control register and waits until it reads set.
bool VrgEnableQueue(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    // The other control bits are kept by writing back what was read. The wait is bounded: 500
    // polls, 1 ms apart, so a queue that does not report its enable bit costs about half a second
    // and answers false.
    VrgWrite(handle, reg, VrgRead(handle, reg) | KOP_DRAVO_QUEUE_ENABLE);
    for (uint32_t poll = 0; poll < kVrgEnablePolls; ++poll) {
        if ((VrgRead(handle, reg) & KOP_DRAVO_QUEUE_ENABLE) != 0) return true;
        KopDelayMilliseconds(kVrgEnablePollMs);
    }
    return false;
}

// One null answer covers a missing state, a missing queue array and an index past the end, so
// callers need a single test before they use the record.
KopDravoRxQueue* VrgRxRecord(KopDravoFamilyState* state, uint32_t queue) {
    if (state == nullptr || state->rx_queues == nullptr || queue >= state->rx_queue_count) return nullptr;
    return &state->rx_queues[queue].rx;
}

}  // namespace

// ---- rings ----

uint32_t _KopDravoVirtSetupTxRing(KOP_ADAPTER_HANDLE handle, KopDravoTxQueue* tx, uint32_t queue) {
    // The ring's 64-bit bus address goes out in two 32-bit halves, and the length register takes
    // bytes, not descriptors. The record must already hold a ring; _KopDravoVirtResetTxRing checks
    // that before it calls here.
    VrgWrite(handle, VrgVfTx(queue, KOP_DRAVO_QREG_BASE_LOW), static_cast<uint32_t>(tx->RingPhysical));
    VrgWrite(handle, VrgVfTx(queue, KOP_DRAVO_QREG_BASE_HIGH), static_cast<uint32_t>(tx->RingPhysical >> 32));
    VrgWrite(handle, VrgVfTx(queue, KOP_DRAVO_QREG_LENGTH), tx->DescriptorCount * KOP_DRAVO_DESCRIPTOR_BYTES);
    // The record keeps these as VF offsets, so whoever uses them later must go through the VF's
    // handle.
    tx->HeadRegister = VrgVfTx(queue, KOP_DRAVO_QREG_HEAD);
    tx->TailRegister = VrgVfTx(queue, KOP_DRAVO_QREG_TAIL);
    // Equal head and tail mean an empty ring: the hardware has nothing to send until the tail
    // moves.
    VrgWrite(handle, tx->HeadRegister, 0);
    VrgWrite(handle, tx->TailRegister, 0);
    if (KopGetResourceCalculationMethod(handle, true) == kVrgMethodHeadWriteback) {
        KopDebugPrint(KOP_DEBUG_TRANSMIT_SETUP, "Turning on head write-back feature.\n");
        // Bit 0 of the low half is the switch for the feature, so the write-back address itself
        // must be even. An address of 0x123456780 gives low 0x23456781 and high 0x1.
        const uint32_t low = static_cast<uint32_t>(tx->HeadWritebackPhysical) | 1;
        const uint32_t high = static_cast<uint32_t>(tx->HeadWritebackPhysical >> 32);
        VrgWrite(handle, VrgVfTx(queue, KOP_DRAVO_QREG_HEAD_WB_LOW), low);
        VrgWrite(handle, VrgVfTx(queue, KOP_DRAVO_QREG_HEAD_WB_HIGH), high);
        KopDebugPrint(KOP_DEBUG_TRANSMIT_SETUP, "Wrote 0x%08X'0x%08X to VFTDWBAH'VFTDWBAL \n", high, low);
    }
    return KOP_SUCCESS;
}

// Brings the ring's memory, its bookkeeping and its registers back to empty together. The record
// is rewound before the set-up writes head and tail as 0, so NextToUse and the hardware tail agree
// afterwards. Buffer indexes still noted for the ring are forgotten, so no frame may be under way.
uint32_t _KopDravoVirtResetTxRing(KOP_ADAPTER_HANDLE handle, KopDravoTxQueue* tx, uint32_t queue) {
    if (tx == nullptr || tx->Ring == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    // The count is widened before the multiplication, so the byte size is computed in 64 bits.
    KopKMemset(tx->Ring, 0, uint64_t{tx->DescriptorCount} * KOP_DRAVO_DESCRIPTOR_BYTES);
    tx->NextToUse = 0;
    tx->Available = tx->DescriptorCount;
    if (tx->BufferIndexes != nullptr) {
        for (uint32_t i = 0; i < tx->DescriptorCount; ++i) tx->BufferIndexes[i] = KOP_DRAVO_NO_BUFFER;
    }
    tx->SpareCount = 0;
    return _KopDravoVirtSetupTxRing(handle, tx, queue);
}

// Puts buffer size and descriptor type into the queue's split-receive register, then turns on the
// pool's bits in the parent. It runs at ring set-up and again when the descriptor type is set on a
// queue that has a ring. The record's DescriptorType must be stored before the call.
uint32_t _KopDravoVirtSetupRxQueueControl(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopDravoRxQueue* rx = VrgRxRecord(_KopDravoGetFamilyState(handle), queue);
    if (rx == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    const uint32_t buffer = _KopDravoBufferSize();
    // The register field counts whole kilobytes: 2048 bytes give 2 and 4096 give 4, while a size
    // such as 3000 that is no multiple of 1024 falls back to 2.
    const uint32_t kilobytes = buffer % 1024 == 0 ? buffer / 1024 : kVrgVfSplitDefaultKb;
    const uint32_t reg = VrgVfRx(queue, kVrgVfSplitReceive);
    // With 2 KB buffers, type 1 and no kept bits set, the result is 2 | 1 << 25 = 0x02000002.
    const uint32_t split = (VrgRead(handle, reg) & kVrgVfSplitKeep) | kilobytes | (rx->DescriptorType << kVrgVfSplitTypeShift);
    VrgWrite(handle, reg, split);
    KopDebugPrint(KOP_DEBUG_RESET, "Wrote 0x%08x to the VF SRRCTL%d\n", split, queue);
    // There is one 32-bit parent register per VF, so VF index 3 uses 0x0F00C. Its other bits are
    // read first and kept.
    const uint32_t pool_reg = kVrgPfPoolOffload + 4 * _KopDravoVirtIndex(handle);
    const uint32_t pool = VrgReadParent(handle, pool_reg) | kVrgPfPoolOffloadBits;
    VrgWriteParent(handle, pool_reg, pool);
    KopDebugPrint(KOP_DEBUG_RESET, "Wrote 0x%08x to the VMOLR\n", pool);
    return KOP_SUCCESS;
}

uint32_t _KopDravoVirtSetupRxRing(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopDravoRxQueue* rx = VrgRxRecord(_KopDravoGetFamilyState(handle), queue);
    if (rx == nullptr || rx->Ring == nullptr || rx->BufferPhysical == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    rx->TailRegister = VrgVfRx(queue, KOP_DRAVO_QREG_TAIL);
    rx->HeadRegister = VrgVfRx(queue, KOP_DRAVO_QREG_HEAD);
    rx->ResourceCount = 0;
    // This has to be stored before _KopDravoVirtSetupRxQueueControl runs below, because that
    // function shifts it into the register.
    rx->DescriptorType = kVrgAdvanced;
    // Both 64-bit words of a descriptor get the buffer's bus address, and slots past BufferCount
    // get 0. The software copy, where there is one, is cleared along with its slot so that no old
    // completion is left in it.
    for (uint32_t i = 0; i < rx->DescriptorCount; ++i) {
        const uint64_t address = i < rx->BufferCount ? rx->BufferPhysical[i] : 0;
        const uint64_t descriptor[2] = {address, address};
        _KopWriteDescriptorToDevice(rx->Ring + uint64_t{i} * KOP_DRAVO_DESCRIPTOR_BYTES, descriptor, 0, false);
        if (rx->DescriptorCopies != nullptr)
            std::memset(rx->DescriptorCopies + uint64_t{i} * KOP_DRAVO_DESCRIPTOR_BYTES, 0, KOP_DRAVO_DESCRIPTOR_BYTES);
    }
    VrgEnableQueue(handle, VrgVfRx(queue, KOP_DRAVO_QREG_CONTROL));
    _KopDravoVirtSetupRxQueueControl(handle, queue);
    VrgWrite(handle, VrgVfRx(queue, KOP_DRAVO_QREG_BASE_LOW), static_cast<uint32_t>(rx->RingPhysical));
    VrgWrite(handle, VrgVfRx(queue, KOP_DRAVO_QREG_BASE_HIGH), static_cast<uint32_t>(rx->RingPhysical >> 32));
    VrgWrite(handle, VrgVfRx(queue, KOP_DRAVO_QREG_LENGTH), rx->DescriptorCount * KOP_DRAVO_DESCRIPTOR_BYTES);
    VrgWrite(handle, rx->HeadRegister, 0);
    // The tail stops one short of the ring's size, 255 for 256 descriptors, because a tail equal
    // to the head would read as an empty ring.
    VrgWrite(handle, rx->TailRegister, rx->DescriptorCount - 1);
    rx->NextToCheck = 0;
    return KOP_SUCCESS;
}

// ---- queues ----

uint32_t _KopDravoVirtSetCurrentTxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (state->tx_queues == nullptr || queue >= state->tx_queue_count) return KOP_INVALID_PARAMETER;
    state->current_tx_queue = queue;
    uint32_t status = KOP_SUCCESS;
    KopDravoTxQueue* tx = &state->tx_queues[queue].tx;
    // Only the first selection of a queue allocates. The reset then clears the new ring and
    // programs its registers; a queue that already has a ring keeps its contents and positions.
    if (tx->Ring == nullptr) {
        status = KopAllocateTransmitResources(handle, kVrgDefault, 0);
        if (status == KOP_SUCCESS) _KopDravoVirtResetTxRing(handle, tx, queue);
    }
    const uint32_t control = VrgVfTx(queue, KOP_DRAVO_QREG_CONTROL);
    // The register is written only when the bit reads clear, so a running queue is left alone.
    if ((VrgRead(handle, control) & KOP_DRAVO_QUEUE_ENABLE) == 0) VrgWrite(handle, control, VrgRead(handle, control) | KOP_DRAVO_QUEUE_ENABLE);
    return status;
}

uint32_t _KopDravoVirtSetCurrentRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    // The helper answers null for a missing state as well as for a bad index, so this one test
    // also protects the write to state below. Both cases therefore report
    // KOP_ADAPTER_HANDLE_INVALID, whereas the transmit selection answers KOP_INVALID_PARAMETER for
    // a bad index.
    KopDravoRxQueue* rx = VrgRxRecord(state, queue);
    if (rx == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    state->current_rx_queue = queue;
    // A queue that already has its ring is ready as it stands.
    if (rx->Ring != nullptr) return KOP_SUCCESS;
    const uint32_t status = _KopDravoAllocateReceiveResourcesPerQueue(handle, kVrgDefault, queue);
    if (status != KOP_SUCCESS) return status;
    _KopDravoVirtSetupRxRing(handle, queue);
    return KOP_SUCCESS;
}

// Answers from the live control register and not from a record. The queue number is not compared
// with the queue counts, so the caller must pass one that the VF has.
bool _KopDravoVirtIsQueueEnabled(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t transmit) {
    const uint32_t reg = transmit != 0 ? VrgVfTx(queue, KOP_DRAVO_QREG_CONTROL) : VrgVfRx(queue, KOP_DRAVO_QREG_CONTROL);
    return (VrgRead(handle, reg) & KOP_DRAVO_QUEUE_ENABLE) != 0;
}

// ---- units ----

uint32_t _KopDravoVirtSetTransmitUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (enable != 0) {
        // The parent's transmit DMA bit is set before the queue is enabled, and it stays set when
        // the unit is switched off. Switching on concerns queue 0 alone, while switching off goes
        // through all transmit queues.
        VrgWriteParent(handle, kVrgPfTxDmaControl, VrgReadParent(handle, kVrgPfTxDmaControl) | 1);
        if (!VrgEnableQueue(handle, VrgVfTx(0, KOP_DRAVO_QREG_CONTROL)))
            KopDebugPrint(KOP_DEBUG_TRANSMIT_SETUP, "Unable to Set Transmit Path\n");
        return KOP_SUCCESS;
    }
    for (uint32_t queue = 0; queue < state->tx_queue_count; ++queue) {
        const uint32_t reg = VrgVfTx(queue, KOP_DRAVO_QREG_CONTROL);
        const uint32_t control = VrgRead(handle, reg);
        if ((control & KOP_DRAVO_QUEUE_ENABLE) != 0) VrgWrite(handle, reg, control & ~KOP_DRAVO_QUEUE_ENABLE);
    }
    return KOP_SUCCESS;
}

uint32_t _KopDravoVirtSetReceiveUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Both directions of the switch act on the queue last chosen by
    // _KopDravoVirtSetCurrentRxQueue; other receive queues are not touched.
    const uint32_t queue = state->current_rx_queue;
    const uint32_t control = VrgVfRx(queue, KOP_DRAVO_QREG_CONTROL);
    if (enable == 0) {
        VrgWrite(handle, control, VrgRead(handle, control) & ~KOP_DRAVO_QUEUE_ENABLE);
        return KOP_SUCCESS;
    }
    for (const uint32_t reg : kVrgPfPoolEnables) VrgWriteParent(handle, reg, 0xFFFFFFFF);
    VrgEnableQueue(handle, control);
    const KopDravoRxQueue* rx = VrgRxRecord(state, queue);
    // A queue without a ring has no tail to hand out.
    if (rx != nullptr && rx->DescriptorCount != 0) VrgWrite(handle, VrgVfRx(queue, KOP_DRAVO_QREG_TAIL), rx->DescriptorCount - 1);
    // The parent's receive and DMA bits come last, after the queue and its tail are in place. Each
    // is written only when it reads clear, so a parent that is already receiving is not disturbed,
    // and switching the VF off leaves both alone.
    const uint32_t receive = VrgReadParent(handle, kVrgPfReceiveControl);
    if ((receive & 1) == 0) VrgWriteParent(handle, kVrgPfReceiveControl, receive | 1);
    const uint32_t dma = VrgReadParent(handle, kVrgPfReceiveDmaControl);
    if ((dma & kVrgPfReceiveDmaBit) == 0) VrgWriteParent(handle, kVrgPfReceiveDmaControl, dma | kVrgPfReceiveDmaBit);
    return KOP_SUCCESS;
}

// Interrupt state is left as it is for either value of enable, and the caller gets success.
uint32_t _KopDravoVirtSetInterrupts(KOP_ADAPTER_HANDLE /*handle*/, uint8_t /*enable*/) { return KOP_SUCCESS; }

// ---- descriptor types ----

uint32_t _KopDravoVirtSetTxDescriptorType(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    // A request for another type is logged but not refused: asking for 0 still stores 1 in every
    // transmit record and answers KOP_SUCCESS.
    if (type != kVrgAdvanced)
        KopDebugPrint(KOP_DEBUG_RESET, "_KopDravoVirtSetTxDescriptorType forcing advanced descriptor type. %d was requested.\n",
                      type);
    if (state == nullptr || state->tx_queues == nullptr) return KOP_SUCCESS;
    for (uint32_t queue = 0; queue < state->tx_queue_count; ++queue) {
        KopDebugPrint(KOP_DEBUG_TRANSMIT_SETUP, "Setting TX descriptor type %d\n", kVrgAdvanced);
        state->tx_queues[queue].tx.DescriptorType = kVrgAdvanced;
    }
    return KOP_SUCCESS;
}

uint32_t _KopDravoVirtSetRxDescriptorType(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (type != kVrgAdvanced)
        KopDebugPrint(KOP_DEBUG_RESET, "_KopDravoVirtSetRxDescriptorType forcing advanced descriptor type. %d was requested.\n",
                      type);
    if (state == nullptr || state->rx_queues == nullptr) return KOP_SUCCESS;
    for (uint32_t queue = 0; queue < state->rx_queue_count; ++queue) {
        KopDravoRxQueue& rx = state->rx_queues[queue].rx;
        rx.DescriptorType = kVrgAdvanced;
        // The type reaches the hardware only through the split-receive register, so a queue with a
        // ring is reprogrammed at once. A queue without one gets the type written when its ring is
        // set up.
        if (rx.Ring != nullptr) _KopDravoVirtSetupRxQueueControl(handle, queue);
    }
    return KOP_SUCCESS;
}

uint32_t _KopDravoVirtGiveRxDescriptorBack(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t index) {
    // The tail register of a VF's record is a VF offset: the handle's accessors translate it.
    return _KopDravoGiveRxDescriptorBack(handle, queue, index);
}

// Adapter module 5: a VF's transmit and receive queues. VF n with c queues owns PF queues
// n x c + 1 to n x c + c; a transmit queue gets a VSI under the PF's VEB and a MAC/VLAN element,
// and both directions are enabled and disabled by the PF's queue operations.
#include <cstring>

#include "brak_i.h"
#include "brak_vf.h"
#include "kop.h"
#include "kopdebug.h"

namespace {

// Turns a VF number and a queue count into a range of PF queues, then sets up or tears down each
// queue in it through the PF's hardware record and queue operations. The whole-range calls store
// the range in the shared KopBrakVfHw, check it and loop over the per-queue calls; the free calls
// and current-queue queries read that stored range back. Transmit and receive share the one range,
// so the latest allocation of either direction decides which queues both frees walk. Transmit
// queues need the PF's VEB in place first, because their VSI is attached to it.
constexpr uint32_t kBrakVfQueueLog = KOP_DEBUG_INITIALIZATION;
constexpr uint32_t kBrakVfElementBytes = 16;
constexpr uint16_t kBrakVfAddFlags = 0x0005;
constexpr uint16_t kBrakVfRemoveFlags = 0x0001;
constexpr uint8_t kBrakVfConnectionType = 1;

KopBrakVfHw* BrakVfQueueHw(KOP_VF_HANDLE vf_handle) {
    return vf_handle == nullptr ? nullptr : static_cast<KopBrakVfHw*>(vf_handle->FamilyState);
}

// Yields null for a null handle or when the parent has no family state, so callers test this
// result as well as the VF record before using either.
KopBrakFamilyState* BrakVfQueuePf(KOP_VF_HANDLE vf_handle) {
    return vf_handle == nullptr ? nullptr : _KopBrakState(vf_handle->Parent);
}

// A MAC/VLAN element of the VF: its MAC address, VLAN 0, the flags and the queue.
void BrakVfQueueElement(KOP_VF_HANDLE vf_handle, uint16_t flags, uint16_t queue, uint8_t* element) {
    std::memset(element, 0, kBrakVfElementBytes);
    // The cast holds because Common is the first member of KopBrakVfAdapter, which brak_vf.h
    // asserts. Bytes 6, 7 and 12 to 15 keep the zeros of the memset.
    std::memcpy(element, reinterpret_cast<KopBrakVfAdapter*>(vf_handle)->MacAddress, 6);
    // Both 16-bit fields are stored low byte first, whatever the host's byte order: queue 0x0123
    // gives element[10] = 0x23 and element[11] = 0x01.
    element[8] = static_cast<uint8_t>(flags);
    element[9] = static_cast<uint8_t>(flags >> 8);
    element[10] = static_cast<uint8_t>(queue);
    element[11] = static_cast<uint8_t>(queue >> 8);
}

// Sets the VF's queues for a count and checks them against the PF's queue count: 0 when the range
// fits, else 0xC86A8001 (logged with `message` when the range is too long). A base beyond 32 bits
// is kept as the largest value, which no later test lets through.
uint32_t BrakVfQueueRange(KopBrakVfHw* vf, uint32_t pf_queues, uint32_t count, const char* message) {
    // VF 2 with a count of 4 gets base 2 x 4 + 1 = 9, so queues 9 to 12; base + count is 13, and
    // the PF must report at least 14 queues to pass. The product is taken in 64 bits because two
    // 32-bit factors could wrap to a small base that looks valid.
    const uint64_t base = uint64_t{vf->VfNumber} * count + 1;
    vf->QueueCount = count;
    vf->QueueBase = base > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(base);
    vf->CurrentQueue = vf->QueueBase;
    if (base + count >= pf_queues) {
        KopDebugPrint(kBrakVfQueueLog, "%s", message);
        return KOP_INITIALIZATION_FAILED;
    }
    // A count of 0 gives base 1 and passes the range test on a PF with more than one queue, so it
    // is refused here, without a log line.
    return count == 0 ? KOP_INITIALIZATION_FAILED : KOP_SUCCESS;
}

// The test of the free operations: current queue + count below the PF's queue count, count not 0;
// a range too long is logged with `message` when there is one.
uint32_t BrakVfQueueFreeRange(const KopBrakVfHw* vf, uint32_t pf_queues, const char* message) {
    // A zeroed record, on which no allocation has set a range, stops here before anything is
    // logged.
    if (vf->QueueCount == 0) return KOP_INITIALIZATION_FAILED;
    // The sum is 64-bit so that a base kept as UINT32_MAX cannot wrap: with a count of 1 it
    // becomes 2^32, above any 32-bit queue count.
    if (uint64_t{vf->CurrentQueue} + vf->QueueCount >= pf_queues) {
        if (message != nullptr) KopDebugPrint(kBrakVfQueueLog, "%s", message);
        return KOP_INITIALIZATION_FAILED;
    }
    return KOP_SUCCESS;
}

// Serves both current-queue queries, which differ only in the message they log. The queue is
// written only on success, so the caller's variable keeps its value on every error.
uint32_t BrakVfQueueCurrent(KOP_VF_HANDLE vf_handle, uint32_t* queue, const char* message) {
    const KopBrakVfHw* vf = BrakVfQueueHw(vf_handle);
    if (vf == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (queue == nullptr) return KOP_INVALID_PARAMETER;
    // The range is half open: base 9 and count 4 accept 9 to 12. A count of 0 means no range has
    // been set, and the upper bound is 64-bit so base + count cannot wrap.
    if (vf->QueueCount != 0 && vf->CurrentQueue >= vf->QueueBase &&
        uint64_t{vf->CurrentQueue} < uint64_t{vf->QueueBase} + vf->QueueCount) {
        *queue = vf->CurrentQueue;
        return KOP_SUCCESS;
    }
    KopDebugPrint(kBrakVfQueueLog, "%s", message);
    return KOP_RESOURCE_UNAVAILABLE;
}

}  // namespace

// ---- enabling ----

uint32_t _KopBrakVfEnableQueue(KOP_VF_HANDLE vf_handle, uint32_t queue, uint8_t transmit) {
    if (vf_handle == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The queue is an absolute PF queue number, not an index within the VF: the first queue of VF
    // 2 with 4 queues is 9, not 0. A transmit value of 1 selects the transmit side and 0 the
    // receive side.
    return KopEnableQueue(vf_handle->Parent, queue, transmit);
}

uint32_t _KopBrakVfDisableQueue(KOP_VF_HANDLE vf_handle, uint32_t queue, uint8_t transmit) {
    if (vf_handle == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    return KopDisableQueue(vf_handle->Parent, queue, transmit);
}

// ---- allocation ----

uint32_t _KopBrakVfAllocateTransmitResources(KOP_VF_HANDLE vf_handle, uint32_t queue_count, uint32_t option) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakVfHw* vf = BrakVfQueueHw(vf_handle);
    KopBrakFamilyState* pf = BrakVfQueuePf(vf_handle);
    if (vf == nullptr || pf == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // This stores the range as well as testing it, so it must run before the loop below reads
    // QueueBase and QueueCount.
    uint32_t status = BrakVfQueueRange(vf, pf->TxQueueCount, queue_count,
                                       "_KopBrakVfAllocateTransmitResources: invalid number of LQPs to allocate\n");
    if (status != KOP_SUCCESS) return status;
    // The 32-bit sum cannot wrap, since the range test has already shown base + count to be below
    // the PF's queue count.
    for (uint32_t q = vf->QueueBase; q < vf->QueueBase + vf->QueueCount; ++q) {
        status = KopVfAllocateTransmitResourcesPerQueue(vf_handle, queue_count, option, q);
    }
    return status;
}

uint32_t _KopBrakVfAllocateReceiveResources(KOP_VF_HANDLE vf_handle, uint32_t queue_count, uint32_t option) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakVfHw* vf = BrakVfQueueHw(vf_handle);
    KopBrakFamilyState* pf = BrakVfQueuePf(vf_handle);
    if (vf == nullptr || pf == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Recomputes the shared range, this time against the PF's receive queue count. With the same
    // queue count as the transmit allocation it arrives at the same base.
    uint32_t status = BrakVfQueueRange(vf, pf->RxQueueCount, queue_count,
                                       "_KopBrakVfAllocateReceiveResources: invalid number of LQPs to allocate\n");
    if (status != KOP_SUCCESS) return status;
    for (uint32_t q = vf->QueueBase; q < vf->QueueBase + vf->QueueCount; ++q) {
        status = KopVfAllocateReceiveResourcesPerQueue(vf_handle, queue_count, option, q);
    }
    return status;
}

uint32_t _KopBrakVfAllocateTransmitResourcesPerQueue(KOP_VF_HANDLE vf_handle, uint32_t /*queue_count*/,
                                                     uint32_t /*option*/, uint32_t queue) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakVfHw* vf = BrakVfQueueHw(vf_handle);
    KopBrakFamilyState* pf = BrakVfQueuePf(vf_handle);
    if (vf == nullptr || pf == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_vsi_context& vsi = vf->Vsi;
    // VebSeid must already be set; _KopBrakVfInitializeAdapter adds the VEB before it allocates
    // transmit resources for this reason.
    vsi.uplink_seid = pf->VebSeid;
    vsi.flags = 0;
    vsi.vf_num = static_cast<uint8_t>(vf->VfNumber);
    vsi.connection_type = kBrakVfConnectionType;
    // The VSI comes first because the MAC/VLAN element is added to its seid. The context stays in
    // the VF record, where the free finds that seid again.
    if (brak_aq_add_vsi(&pf->Hw, &vsi, nullptr) != BRAK_SUCCESS) {
        KopDebugPrint(kBrakVfQueueLog, "_KopBrakVfAllocateTransmitResourcesPerQueue: VSI enablement failed\n");
        return KOP_INITIALIZATION_FAILED;
    }
    uint8_t element[kBrakVfElementBytes];
    BrakVfQueueElement(vf_handle, kBrakVfAddFlags, static_cast<uint16_t>(queue), element);
    // A failure here is only logged and the queue is still enabled, whereas a failed VSI or a
    // failed enable ends the call with an error.
    if (brak_aq_add_macvlan(&pf->Hw, vsi.seid, element, 1, nullptr) != BRAK_SUCCESS) {
        KopDebugPrint(kBrakVfQueueLog, "_KopBrakVfAllocateTransmitResourcesPerQueue: failed to add MAC/VLAN pair\n");
    }
    if (KopVfEnableQueue(vf_handle, queue, 1) != KOP_SUCCESS) {
        KopDebugPrint(kBrakVfQueueLog, "_KopBrakVfAllocateTransmitResourcesPerQueue: failed to enable queue");
        return KOP_INITIALIZATION_FAILED;
    }
    return KOP_SUCCESS;
}

uint32_t _KopBrakVfAllocateReceiveResourcesPerQueue(KOP_VF_HANDLE vf_handle, uint32_t /*queue_count*/,
                                                    uint32_t /*option*/, uint32_t queue) {
    // The receive side has no VSI or MAC/VLAN element of its own; the last argument, 0, selects
    // receive.
    return KopVfEnableQueue(vf_handle, queue, 0);
}

// ---- freeing ----

uint32_t _KopBrakVfFreeTransmitResources(KOP_VF_HANDLE vf_handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    const KopBrakVfHw* vf = BrakVfQueueHw(vf_handle);
    const KopBrakFamilyState* pf = BrakVfQueuePf(vf_handle);
    if (vf == nullptr || pf == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status =
        BrakVfQueueFreeRange(vf, pf->TxQueueCount, "_KopBrakVfFreeTransmitResources: invalid number of LQPs to free\n");
    if (status != KOP_SUCCESS) return status;
    // Freeing leaves QueueBase and QueueCount as they are. _KopBrakVfReleaseAdapter depends on
    // that, as it frees the receive queues from the same range after the transmit queues.
    const uint32_t base = vf->QueueBase, count = vf->QueueCount;
    for (uint32_t q = base; q < base + count; ++q) status = KopVfFreeTransmitResourcesPerQueue(vf_handle, q);
    return status;
}

uint32_t _KopBrakVfFreeReceiveResources(KOP_VF_HANDLE vf_handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    const KopBrakVfHw* vf = BrakVfQueueHw(vf_handle);
    const KopBrakFamilyState* pf = BrakVfQueuePf(vf_handle);
    if (vf == nullptr || pf == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // No message is passed, so a range that is too long is refused without a log line, unlike on
    // the transmit side.
    uint32_t status = BrakVfQueueFreeRange(vf, pf->RxQueueCount, nullptr);
    if (status != KOP_SUCCESS) return status;
    const uint32_t base = vf->QueueBase, count = vf->QueueCount;
    for (uint32_t q = base; q < base + count; ++q) {
        status = KopVfFreeReceiveResourcesPerQueue(vf_handle, q);
        // The loop goes on past a failure and returns the last queue's status, so the log is where
        // an earlier failure shows.
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakVfQueueLog, "_KopBrakVfFreeReceiveResources: Failed to free RX Queue #%u\n", q);
        }
    }
    return status;
}

uint32_t _KopBrakVfFreeTransmitResourcesPerQueue(KOP_VF_HANDLE vf_handle, uint32_t queue) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakVfHw* vf = BrakVfQueueHw(vf_handle);
    KopBrakFamilyState* pf = BrakVfQueuePf(vf_handle);
    if (vf == nullptr || pf == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Undoes the allocation in reverse: queue, then element, then VSI. If the disable fails,
    // nothing else is touched and the record keeps the seid.
    const uint32_t disabled = KopVfDisableQueue(vf_handle, queue, 1);
    if (disabled != KOP_SUCCESS) {
        KopDebugPrint(kBrakVfQueueLog, "_KopBrakVfFreeTransmitResourcesPerQueue: Failed to disable queue %u\n", queue);
        return disabled;
    }
    uint32_t status = KOP_SUCCESS;
    uint8_t element[kBrakVfElementBytes];
    // The element is rebuilt from the handle's current MacAddress, so that address must still be
    // the one used when the element was added.
    BrakVfQueueElement(vf_handle, kBrakVfRemoveFlags, 0, element);
    if (brak_aq_remove_macvlan(&pf->Hw, vf->Vsi.seid, element, 1, nullptr) != BRAK_SUCCESS) {
        KopDebugPrint(kBrakVfQueueLog, "_KopBrakVfFreeTransmitResourcesPerQueue: failed to remove MAC/VLAN filter.\n");
        // The failure is remembered rather than returned, so the VSI is still deleted; the caller
        // gets the error even if that deletion succeeds.
        status = KOP_INITIALIZATION_FAILED;
    }
    if (brak_aq_delete_element(&pf->Hw, vf->Vsi.seid, nullptr) != BRAK_SUCCESS) {
        KopDebugPrint(kBrakVfQueueLog, "_KopBrakVfFreeTransmitResourcesPerQueue: failed to delete VSI.\n");
        return KOP_INITIALIZATION_FAILED;
    }
    // Cleared only after the VSI is gone, so that its old seid is not used again; a failed
    // deletion returns earlier and keeps the seid.
    vf->Vsi = brak_vsi_context{};
    return status;
}

uint32_t _KopBrakVfFreeReceiveResourcesPerQueue(KOP_VF_HANDLE vf_handle, uint32_t queue) {
    return KopVfDisableQueue(vf_handle, queue, 0);
}

// ---- current queues ----

uint32_t _KopBrakVfGetCurrentTxQueue(KOP_VF_HANDLE vf_handle, uint32_t* queue) {
    return BrakVfQueueCurrent(vf_handle, queue, "_KopBrakVfGetCurrentTxQueue: current queue invalid. ");
}

uint32_t _KopBrakVfGetCurrentRxQueue(KOP_VF_HANDLE vf_handle, uint32_t* queue) {
    return BrakVfQueueCurrent(vf_handle, queue, "_KopBrakVfGetCurrentRxQueue: current queue invalid. ");
}

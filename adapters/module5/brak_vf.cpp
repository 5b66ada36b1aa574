// Adapter module 5: the VF handle, its admin queue on the PF's per-VF registers, VF messages the
// PF receives, and the VF operations this family does not offer.
#include "brak_vf.h"

#include <algorithm>
#include <cstring>

#include "brak_adminq.h"
#include "brak_i.h"
#include "brak_osdep.h"
#include "kop.h"
#include "kopdebug.h"
#include "kopdeviceids.h"
#include "kopmemory.h"

namespace {

constexpr uint32_t kBrakVfLog = KOP_DEBUG_INITIALIZATION;
constexpr uint32_t kBrakVfReceiveTries = 10;
constexpr uint32_t kBrakVfReceiveDelayMs = 10;

KopBrakVfAdapter* BrakVfAdapterOf(KOP_VF_HANDLE vf_handle) { return reinterpret_cast<KopBrakVfAdapter*>(vf_handle); }

KopBrakVfHw* BrakVfHwOf(KOP_VF_HANDLE vf_handle) {
    return vf_handle == nullptr ? nullptr : static_cast<KopBrakVfHw*>(vf_handle->FamilyState);
}

// Points the rings at VF n's registers.
void BrakVfSelectRegisters(KopBrakVfHw* vf) {
    const uint32_t at = 4 * vf->VfNumber;
    brak_aq_ring& asq = vf->Hw.aq.asq;
    asq.bal = BRAK_VF_AQ_SEND_BASE_LOW + at, asq.bah = BRAK_VF_AQ_SEND_BASE_HIGH + at;
    asq.len = BRAK_VF_AQ_SEND_LENGTH + at, asq.head = BRAK_VF_AQ_SEND_HEAD + at, asq.tail = BRAK_VF_AQ_SEND_TAIL + at;
    brak_aq_ring& arq = vf->Hw.aq.arq;
    arq.bal = BRAK_VF_AQ_RECEIVE_BASE_LOW + at, arq.bah = BRAK_VF_AQ_RECEIVE_BASE_HIGH + at;
    arq.len = BRAK_VF_AQ_RECEIVE_LENGTH + at, arq.head = BRAK_VF_AQ_RECEIVE_HEAD + at;
    arq.tail = BRAK_VF_AQ_RECEIVE_TAIL + at;
}

void BrakVfProgramRing(brak_hw* hw, const brak_aq_ring& ring, uint16_t entries) {
    brak_wr32(hw, ring.bah, static_cast<uint32_t>(ring.desc_buf.pa >> 32));
    brak_wr32(hw, ring.bal, static_cast<uint32_t>(ring.desc_buf.pa));
    brak_wr32(hw, ring.len, entries | BRAK_AQ_LEN_ENABLE);
}

// The send half: ring and buffers, then the registers; false when it could not be allocated (it
// then keeps a count of 0). A ring that already has a count, or no entries or buffer size, is left
// alone.
bool BrakVfBringUpSend(KopBrakVfHw* vf) {
    brak_hw* hw = &vf->Hw;
    brak_aq_ring& asq = hw->aq.asq;
    if (asq.count != 0 || hw->aq.num_asq_entries == 0 || hw->aq.asq_buf_size == 0) return true;
    asq.next_to_use = 0;
    asq.next_to_clean = 0;
    if (brak_aq_alloc_send_ring(hw) != BRAK_SUCCESS) return false;
    if (brak_aq_alloc_send_buffers(hw) != BRAK_SUCCESS) {
        brak_aq_free_send_ring(hw);
        return false;
    }
    BrakVfProgramRing(hw, asq, hw->aq.num_asq_entries);
    asq.count = hw->aq.num_asq_entries;
    return true;
}

bool BrakVfBringUpReceive(KopBrakVfHw* vf) {
    brak_hw* hw = &vf->Hw;
    brak_aq_ring& arq = hw->aq.arq;
    if (arq.count != 0 || hw->aq.num_arq_entries == 0 || hw->aq.arq_buf_size == 0) return true;
    arq.next_to_use = 0;
    arq.next_to_clean = 0;
    if (brak_aq_alloc_receive_ring(hw) != BRAK_SUCCESS) return false;
    if (brak_aq_alloc_receive_buffers(hw) != BRAK_SUCCESS) {
        brak_aq_free_receive_ring(hw);
        return false;
    }
    BrakVfProgramRing(hw, arq, hw->aq.num_arq_entries);
    arq.count = hw->aq.num_arq_entries;
    return true;
}

// Both halves, or neither: a half that cannot be allocated takes the other one down again, and the
// queue is not up.
bool BrakVfBringUpAdminQ(KOP_VF_HANDLE vf_handle, KopBrakVfHw* vf) {
    BrakVfSelectRegisters(vf);
    const bool send = BrakVfBringUpSend(vf);
    const bool receive = send && BrakVfBringUpReceive(vf);
    vf->AdminQueueUp = 1;
    if (send && receive) return true;
    KopDebugPrint(kBrakVfLog, "_KopBrakVfInitializeAdminQ: Unable to allocate the VF admin queue\n");
    _KopBrakVfShutdownAdminQ(vf_handle);
    return false;
}

void BrakVfSetEntries(KopBrakVfHw* vf, uint32_t entries) {
    // The ring sizes are 16-bit; a larger count cannot be programmed.
    const auto count = static_cast<uint16_t>(std::min<uint32_t>(entries, UINT16_MAX));
    vf->Hw.aq.num_asq_entries = count;
    vf->Hw.aq.num_arq_entries = count;
}

}  // namespace

// ---- the VF handle ----

uint32_t _KopBrakVfInitializeAdapter(KOP_ADAPTER_HANDLE handle, uint32_t vf_number, KOP_VF_HANDLE* vf_handle,
                                     uint32_t with_admin_queue) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr || vf_handle == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    auto* adapter = static_cast<KopBrakVfAdapter*>(KOP_ALLOCATE(sizeof(KopBrakVfAdapter)));
    if (adapter == nullptr) {
        KopDebugPrint(kBrakVfLog, "_KopBrak_VfInitializeAdapter: Unable to allocate memory for VF adapter");
        *vf_handle = nullptr;
        return KOP_NOT_ENOUGH_SPACE;
    }
    adapter->Common.Parent = handle;
    auto* vf = static_cast<KopBrakVfHw*>(KOP_ALLOCATE(sizeof(KopBrakVfHw)));
    if (vf == nullptr) {
        KopDebugPrint(kBrakVfLog, "_KopBrak_VfInitializeAdapter: Unable to allocate memory for VF interface");
        KOP_FREE(adapter);
        *vf_handle = nullptr;
        return KOP_NOT_ENOUGH_SPACE;
    }
    adapter->Common.FamilyState = vf;
    *vf_handle = &adapter->Common;

    brak_hw* hw = &vf->Hw;
    hw->hw_addr = state->Hw.hw_addr;
    hw->back = handle;
    hw->adapter_stopped = 1;
    hw->device_id = KOP_BRAK_VF_DEVICE_ID;
    hw->vendor_id = handle->Ids.VendorId;
    hw->get_link_info = 1;
    hw->debug_mask = 0xFFFFFFFF;
    hw->mac_type = BRAK_MAC_FIRST_VF;
    hw->aq.arq_buf_size = BRAK_VF_AQ_BUFFER_SIZE;
    hw->aq.asq_buf_size = BRAK_VF_AQ_BUFFER_SIZE;
    vf->VfNumber = vf_number;

    // The PF's registers serve 256 VFs; a VF beyond them has no admin queue.
    if (with_admin_queue != 0 && state->QueueBroughtUp != 0 && vf_number < BRAK_VF_AQ_REGISTER_SETS) {
        BrakVfSetEntries(vf, BRAK_VF_AQ_ENTRIES);
        BrakVfBringUpAdminQ(*vf_handle, vf);  // the VF works without it: the outcome is not looked at
    }

    if (state->VebPresent == 0) {
        uint16_t seid = 0;
        const int32_t added =
            brak_aq_add_veb(&state->Hw, state->MainVsi.uplink_seid, static_cast<uint16_t>(state->MainVsiSeid), 0,
                            state->Hw.pf_id != 0, &seid, false, nullptr);
        if (added != BRAK_SUCCESS) {
            KopDebugPrint(kBrakVfLog, "_KopBrak_VfInitializeAdapter: VEB enablement failed\n");
            return KOP_INITIALIZATION_FAILED;
        }
        state->VebSeid = seid;
        state->VebPresent = 1;
    }

    uint32_t status = KopVfAllocateTransmitResources(*vf_handle, 1, 0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakVfLog, "_KopBrakVfInitializeAdapter: Failed to allocate TX resources.\n");
        return status;
    }
    status = KopVfAllocateReceiveResources(*vf_handle, 1, 0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakVfLog, "_KopBrakVfInitializeAdapter: Failed to allocate RX resources.\n");
    }
    return status;
}

uint32_t _KopBrakVfReleaseAdapter(KOP_VF_HANDLE vf_handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakVfHw* vf = BrakVfHwOf(vf_handle);
    if (vf == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    vf->Hw.adapter_stopped = 1;
    _KopBrakVfFreeTransmitResources(vf_handle);  // per-queue results are not looked at
    _KopBrakVfFreeReceiveResources(vf_handle);   // logs each queue that fails
    _KopBrakVfShutdownAdminQ(vf_handle);
    KOP_FREE(vf);
    KOP_FREE(BrakVfAdapterOf(vf_handle));
    return KOP_SUCCESS;
}

// ---- the VF admin queue ----

uint32_t _KopBrakVfInitializeAdminQ(KOP_VF_HANDLE vf_handle, uint32_t entries) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakVfHw* vf = BrakVfHwOf(vf_handle);
    if (vf == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const bool was_up = vf->AdminQueueUp != 0;
    if (was_up) {
        if (std::min<uint32_t>(entries, UINT16_MAX) == vf->Hw.aq.num_asq_entries) {
            return KOP_ADMIN_QUEUE_INITIALIZATION_FAILED;
        }
        _KopBrakVfShutdownAdminQ(vf_handle);
    }
    BrakVfSetEntries(vf, entries);
    if (vf->Hw.aq.num_asq_entries == 0 || vf->Hw.aq.arq_buf_size == 0 || vf->Hw.aq.asq_buf_size == 0) {
        return was_up ? KOP_SUCCESS : KOP_ADMIN_QUEUE_INITIALIZATION_FAILED;
    }
    // The PF's registers serve 256 VFs; a VF beyond them has no admin queue.
    if (vf->VfNumber >= BRAK_VF_AQ_REGISTER_SETS) return KOP_ADMIN_QUEUE_INITIALIZATION_FAILED;
    return BrakVfBringUpAdminQ(vf_handle, vf) ? KOP_SUCCESS : KOP_ADMIN_QUEUE_INITIALIZATION_FAILED;
}

uint32_t _KopBrakVfShutdownAdminQ(KOP_VF_HANDLE vf_handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakVfHw* vf = BrakVfHwOf(vf_handle);
    if (vf == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &vf->Hw;
    if (hw->aq.asq.count != 0) {
        brak_wr32(hw, hw->aq.asq.len, 0);
        hw->aq.asq.count = 0;
        brak_aq_free_send_buffers(hw);
        brak_aq_free_send_ring(hw);
    }
    if (hw->aq.arq.count != 0) {
        brak_wr32(hw, hw->aq.arq.len, 0);
        hw->aq.arq.count = 0;
        brak_aq_free_receive_buffers(hw);
        brak_aq_free_receive_ring(hw);
    }
    vf->AdminQueueUp = 0;
    return KOP_SUCCESS;
}

// ---- messages ----

// A VF's message reaches the PF as an admin-queue event with the cookie-high word 1. The buffer's
// capacity is the length's value on entry: the receive refuses a buffer without one.
uint32_t _KopBrakVfReceiveMessageFromVf(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint16_t* length) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (length == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t capacity = *length;
    uint32_t status = KOP_NO_RECEIVE_PENDING;
    for (uint32_t attempt = 0; attempt < kBrakVfReceiveTries; ++attempt) {
        uint8_t wire[BRAK_AQ_DESC_SIZE] = {};
        status = KopReceiveAdminQCmd(handle, wire, sizeof(wire), buffer, capacity, nullptr);
        if (status == KOP_SUCCESS) {
            brak_aq_desc desc{};
            brak_desc_from_wire(&desc, wire);
            if (desc.cookie_high == BRAK_VF_MESSAGE_COOKIE) {
                *length = desc.datalen;
                return KOP_SUCCESS;
            }
        }
        KopDelayMilliseconds(kBrakVfReceiveDelayMs);
    }
    // Events that were not a VF's message leave the receive successful but bring no message.
    return status == KOP_SUCCESS ? KOP_NO_RECEIVE_PENDING : status;
}

uint32_t _KopBrakVfSendMessageToPf(KOP_VF_HANDLE /*vf_handle*/, uint8_t* /*message*/, uint16_t /*length*/) {
    return KOP_SUCCESS;  // nothing is sent
}

uint32_t _KopBrakVfReceiveMessageFromPf(KOP_VF_HANDLE /*vf_handle*/, uint8_t* /*buffer*/, uint16_t* /*length*/) {
    for (uint32_t attempt = 0; attempt < kBrakVfReceiveTries; ++attempt) KopDelayMilliseconds(kBrakVfReceiveDelayMs);
    return KOP_NOT_IMPLEMENTED;
}

uint32_t _KopBrakVfSendMessageToVf(KOP_ADAPTER_HANDLE /*handle*/, uint32_t /*vf_id*/, uint8_t* /*message*/,
                                   uint16_t /*length*/) {
    return KOP_NOT_IMPLEMENTED;
}

uint32_t _KopBrakVfClearSendAdminQ(KOP_VF_HANDLE /*vf_handle*/) { return KOP_NOT_IMPLEMENTED; }

uint32_t _KopBrakVfReset(KOP_VF_HANDLE /*vf_handle*/) { return KOP_NOT_IMPLEMENTED; }

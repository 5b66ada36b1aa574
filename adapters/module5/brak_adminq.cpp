// The 40G admin queue: two rings of 32-byte descriptors in device-visible memory. A command is
// posted on the send ring and complete when the hardware head reaches the host's tail; events are
// taken from the receive ring and their slots handed straight back to the firmware.
#include "brak_adminq.h"

#include <algorithm>

#include "brak_common.h"
#include "brak_osdep.h"
#include "kopdeviceids.h"

namespace {

constexpr uint32_t kRingAlignment = 4096;
constexpr uint32_t kBufferAlignment = 4096;
// Also the step by which the wait for a command counts its elapsed time.
constexpr uint32_t kPollDelayUs = 50;
constexpr uint32_t kFpgaDoorbellDelayMs = 10;
// Together with the retry delay this adds at most 10 x 100 ms = 1 s of pauses to a failing
// bring-up, besides the timeouts of the commands themselves.
constexpr uint32_t kVersionAttempts = 10;
constexpr uint32_t kVersionRetryDelayMs = 100;
constexpr uint32_t kDisableQueuesDelayMs = 2;
constexpr uint16_t kSupportedApiMajor = 1;
constexpr uint32_t kDebugQueue = 0x01000000;
constexpr uint32_t kDebugDescriptor = 0x06000000;

// Slot 3 lies at byte 3 x 32 = 96. The slot is not checked here; callers keep it below the ring's
// entry count.
uint8_t* SlotAddress(const brak_aq_ring& ring, uint32_t slot) {
    return static_cast<uint8_t*>(ring.desc_buf.va) + slot * BRAK_AQ_DESC_SIZE;
}

// The descriptor is turned into its wire bytes in local memory first, so the DMA memory receives
// one finished copy and does not depend on the layout of the host's struct.
void WriteSlot(const brak_aq_ring& ring, uint32_t slot, const brak_aq_desc& desc) {
    uint8_t wire[BRAK_AQ_DESC_SIZE];
    brak_desc_to_wire(&desc, wire);
    brak_memcpy(SlotAddress(ring, slot), wire, sizeof(wire), BRAK_NONDMA_TO_DMA);
}

void ReadSlot(const brak_aq_ring& ring, uint32_t slot, brak_aq_desc* desc) {
    uint8_t wire[BRAK_AQ_DESC_SIZE] = {};
    brak_memcpy(wire, SlotAddress(ring, slot), sizeof(wire), BRAK_DMA_TO_NONDMA);
    brak_desc_from_wire(desc, wire);
}

// Splits the address over two parameters: 0x123456000 gives high 0x1 and low 0x23456000.
void SetAddress(brak_aq_desc* desc, uint64_t physical) {
    brak_desc_set_param(desc, BRAK_AQ_ADDR_HIGH, static_cast<uint32_t>(physical >> 32));
    brak_desc_set_param(desc, BRAK_AQ_ADDR_LOW, static_cast<uint32_t>(physical));
}

// A receive slot's descriptor as it is handed to the firmware.
void ArmReceiveSlot(brak_hw* hw, uint32_t slot) {
    const brak_dma_block& buffer = hw->aq.arq.r_buf[slot];
    brak_aq_desc desc{};
    desc.flags = BRAK_AQ_FLAG_BUF;
    // Depends on the configured buffer size, so it comes out the same for all slots of the ring.
    if (hw->aq.arq_buf_size > BRAK_AQ_LARGE_BUF) desc.flags |= BRAK_AQ_FLAG_LB;
    desc.datalen = static_cast<uint16_t>(buffer.size);
    SetAddress(&desc, buffer.pa);
    WriteSlot(hw->aq.arq, slot, desc);
}

// "API at least major.minor".
uint8_t IdentityFlags(const brak_hw* hw) {
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(hw->vendor_id, hw->device_id);
    return row == nullptr || row->Module != 5 ? 0 : row->BrakFlags;
}

// The title of a descriptor dump; the field dump joins with the command catalogue.
void DumpDescriptor(brak_hw* hw, const char* title, const brak_aq_desc& /*desc*/) {
    brak_debug_print(hw, kDebugDescriptor, "%s", title);
}

// Used when bring-up fails after both rings exist. The shutdown calls take the locks, so the locks
// are destroyed last. The firmware is not sent a shutdown command on this path.
void TakeDownBoth(brak_hw* hw) {
    brak_aq_shutdown_receive_queue(hw);
    brak_aq_shutdown_send_queue(hw);
    brak_destroy_lock(&hw->aq.asq_spinlock);
    brak_destroy_lock(&hw->aq.arq_spinlock);
}

}  // namespace

// Clears the whole descriptor before setting the opcode, so parameters, cookies and data length
// left from an earlier use do not travel with the new command.
void brak_fill_dflt_direct_cmd_desc(brak_aq_desc* desc, uint16_t opcode) {
    *desc = brak_aq_desc{};
    desc->opcode = opcode;
    desc->flags = BRAK_AQ_FLAG_SI;
}

// ---- register sets ----

void brak_aq_select_registers(brak_hw* hw) {
    brak_aq_ring& asq = hw->aq.asq;
    brak_aq_ring& arq = hw->aq.arq;
    if (hw->mac_type == BRAK_MAC_FIRST_VF || hw->mac_type == BRAK_MAC_SECOND_VF) {
        asq.head = BRAK_VF_ATQH, asq.tail = BRAK_VF_ATQT, asq.len = BRAK_VF_ATQLEN;
        asq.bah = BRAK_VF_ATQBAH, asq.bal = BRAK_VF_ATQBAL;
        arq.head = BRAK_VF_ARQH, arq.tail = BRAK_VF_ARQT, arq.len = BRAK_VF_ARQLEN;
        arq.bah = BRAK_VF_ARQBAH, arq.bal = BRAK_VF_ARQBAL;
    } else if (hw->tools_mode != 0) {
        asq.head = BRAK_TOOLS_ATQH, asq.tail = BRAK_TOOLS_ATQT, asq.len = BRAK_TOOLS_ATQLEN;
        asq.bah = BRAK_TOOLS_ATQBAH, asq.bal = BRAK_TOOLS_ATQBAL;
        arq.head = BRAK_TOOLS_ARQH, arq.tail = BRAK_TOOLS_ARQT, arq.len = BRAK_TOOLS_ARQLEN;
        arq.bah = BRAK_TOOLS_ARQBAH, arq.bal = BRAK_TOOLS_ARQBAL;
    } else {
        asq.head = BRAK_PF_ATQH, asq.tail = BRAK_PF_ATQT, asq.len = BRAK_PF_ATQLEN;
        asq.bah = BRAK_PF_ATQBAH, asq.bal = BRAK_PF_ATQBAL;
        arq.head = BRAK_PF_ARQH, arq.tail = BRAK_PF_ARQT, arq.len = BRAK_PF_ARQLEN;
        arq.bah = BRAK_PF_ARQBAH, arq.bal = BRAK_PF_ARQBAL;
    }
}

// ---- ring memory ----

int32_t brak_aq_alloc_send_ring(brak_hw* hw) {
    const uint32_t entries = hw->aq.num_asq_entries;
    int32_t status = brak_allocate_dma_mem(hw, &hw->aq.asq.desc_buf, BRAK_DMA_MEM,
                                           uint64_t{entries} * BRAK_AQ_DESC_SIZE, kRingAlignment);
    if (status != BRAK_SUCCESS) return status;
    status = brak_allocate_virt_mem(hw, &hw->aq.asq.cmd_buf, entries * sizeof(brak_aq_send_options));
    if (status != BRAK_SUCCESS) brak_free_dma_mem(hw, &hw->aq.asq.desc_buf);
    return status;
}

// There is no options array here: the host keeps no per-slot command options for events.
int32_t brak_aq_alloc_receive_ring(brak_hw* hw) {
    return brak_allocate_dma_mem(hw, &hw->aq.arq.desc_buf, BRAK_DMA_MEM,
                                 uint64_t{hw->aq.num_arq_entries} * BRAK_AQ_DESC_SIZE, kRingAlignment);
}

namespace {

// One buffer of `size` bytes per slot, in a record array; on a failure everything is given back.
int32_t AllocateSlotBuffers(brak_hw* hw, brak_aq_ring* ring, uint32_t entries, uint32_t size) {
    int32_t status = brak_allocate_virt_mem(hw, &ring->dma_head, entries * sizeof(brak_dma_block));
    if (status != BRAK_SUCCESS) return status;
    // r_buf is a typed view of dma_head's memory, not an allocation of its own; the two are
    // dropped together.
    ring->r_buf = static_cast<brak_dma_block*>(ring->dma_head.va);
    for (uint32_t i = 0; i < entries; ++i) {
        // If the allocation for i = 3 fails, the buffers 2, 1 and 0 are freed in that order, then
        // the record array, and r_buf returns to null.
        status = brak_allocate_dma_mem(hw, &ring->r_buf[i], BRAK_DMA_MEM, size, kBufferAlignment);
        if (status == BRAK_SUCCESS) continue;
        while (i > 0) brak_free_dma_mem(hw, &ring->r_buf[--i]);
        brak_free_virt_mem(hw, &ring->dma_head);
        ring->r_buf = nullptr;
        return status;
    }
    return BRAK_SUCCESS;
}

// `entries` has to be the count used for the allocation, as the ring does not record it in r_buf.
// Changing the configured entry count while the queue is up would leave buffers behind or run past
// the array.
void FreeSlotBuffers(brak_hw* hw, brak_aq_ring* ring, uint32_t entries) {
    if (ring->r_buf != nullptr) {
        for (uint32_t i = 0; i < entries; ++i) {
            if (ring->r_buf[i].va != nullptr) brak_free_dma_mem(hw, &ring->r_buf[i]);
        }
    }
    brak_free_virt_mem(hw, &ring->dma_head);
    ring->r_buf = nullptr;
}

}  // namespace

// No descriptor is written here: the send path puts the buffer's address into the descriptor for
// each command that carries data.
int32_t brak_aq_alloc_send_buffers(brak_hw* hw) {
    return AllocateSlotBuffers(hw, &hw->aq.asq, hw->aq.num_asq_entries, hw->aq.asq_buf_size);
}

int32_t brak_aq_alloc_receive_buffers(brak_hw* hw) {
    const int32_t status = AllocateSlotBuffers(hw, &hw->aq.arq, hw->aq.num_arq_entries, hw->aq.arq_buf_size);
    if (status != BRAK_SUCCESS) return status;
    // Every slot is described before the ring is enabled, so the firmware finds a buffer in each
    // one it is given.
    for (uint32_t i = 0; i < hw->aq.num_arq_entries; ++i) ArmReceiveSlot(hw, i);
    return BRAK_SUCCESS;
}

void brak_aq_free_send_ring(brak_hw* hw) {
    brak_free_virt_mem(hw, &hw->aq.asq.cmd_buf);
    brak_free_dma_mem(hw, &hw->aq.asq.desc_buf);
}

void brak_aq_free_receive_ring(brak_hw* hw) { brak_free_dma_mem(hw, &hw->aq.arq.desc_buf); }

void brak_aq_free_send_buffers(brak_hw* hw) { FreeSlotBuffers(hw, &hw->aq.asq, hw->aq.num_asq_entries); }

void brak_aq_free_receive_buffers(brak_hw* hw) { FreeSlotBuffers(hw, &hw->aq.arq, hw->aq.num_arq_entries); }

// ---- programming the registers ----

int32_t brak_aq_program_send_queue(brak_hw* hw) {
    const brak_aq_ring& asq = hw->aq.asq;
    brak_wr32(hw, asq.len, 0);
    brak_wr32(hw, asq.bah, 0);
    brak_wr32(hw, asq.bal, 0);
    brak_wr32(hw, asq.head, 0);
    brak_wr32(hw, asq.tail, 0);
    const auto low = static_cast<uint32_t>(asq.desc_buf.pa);
    brak_wr32(hw, asq.bal, low);
    brak_wr32(hw, asq.bah, static_cast<uint32_t>(asq.desc_buf.pa >> 32));
    brak_wr32(hw, asq.len, hw->aq.num_asq_entries | BRAK_AQ_LEN_ENABLE);
    // Reading the low base back shows whether the register writes took hold; a different value
    // fails the bring-up instead of leaving commands to time out.
    return brak_rd32(hw, asq.bal) == low ? BRAK_SUCCESS : BRAK_ERR_ADMIN_QUEUE_ERROR;
}

int32_t brak_aq_program_receive_queue(brak_hw* hw) {
    const brak_aq_ring& arq = hw->aq.arq;
    brak_wr32(hw, arq.len, 0);
    brak_wr32(hw, arq.bal, 0);
    brak_wr32(hw, arq.bah, 0);
    brak_wr32(hw, arq.head, 0);
    brak_wr32(hw, arq.tail, 0);
    const auto low = static_cast<uint32_t>(arq.desc_buf.pa);
    brak_wr32(hw, arq.bal, low);
    brak_wr32(hw, arq.bah, static_cast<uint32_t>(arq.desc_buf.pa >> 32));
    brak_wr32(hw, arq.len, hw->aq.num_arq_entries | BRAK_AQ_LEN_ENABLE);
    // The tail stops one short of the full ring because equal head and tail mean empty. With 32
    // entries it is 31, which offers slots 0 to 30 and holds one back. Written after the enable,
    // it is what hands the slots over.
    brak_wr32(hw, arq.tail, hw->aq.num_arq_entries - 1u);
    return brak_rd32(hw, arq.bal) == low ? BRAK_SUCCESS : BRAK_ERR_ADMIN_QUEUE_ERROR;
}

// ---- bring-up and take-down of one ring ----

int32_t brak_aq_init_send_queue(brak_hw* hw) {
    brak_aq_ring& asq = hw->aq.asq;
    // A second bring-up would overwrite the pointers to memory still in use, so it is refused.
    if (asq.count != 0) return BRAK_ERR_NOT_READY;
    if (hw->aq.num_asq_entries == 0 || hw->aq.asq_buf_size == 0) return BRAK_ERR_CONFIG;
    asq.next_to_use = 0;
    asq.next_to_clean = 0;
    int32_t status = brak_aq_alloc_send_ring(hw);
    if (status != BRAK_SUCCESS) return status;
    status = brak_aq_alloc_send_buffers(hw);
    if (status == BRAK_SUCCESS) {
        status = brak_aq_program_send_queue(hw);
        if (status == BRAK_SUCCESS) {
            asq.count = hw->aq.num_asq_entries;
            return BRAK_SUCCESS;
        }
        brak_aq_free_send_buffers(hw);
    }
    brak_aq_free_send_ring(hw);
    return status;
}

// Same scheme as the send queue, with the difference that allocating the buffers also arms the
// descriptors; that must come before programming, which enables the ring.
int32_t brak_aq_init_receive_queue(brak_hw* hw) {
    brak_aq_ring& arq = hw->aq.arq;
    if (arq.count != 0) return BRAK_ERR_NOT_READY;
    if (hw->aq.num_arq_entries == 0 || hw->aq.arq_buf_size == 0) return BRAK_ERR_CONFIG;
    arq.next_to_use = 0;
    arq.next_to_clean = 0;
    int32_t status = brak_aq_alloc_receive_ring(hw);
    if (status != BRAK_SUCCESS) return status;
    status = brak_aq_alloc_receive_buffers(hw);
    if (status == BRAK_SUCCESS) {
        status = brak_aq_program_receive_queue(hw);
        if (status == BRAK_SUCCESS) {
            arq.count = hw->aq.num_arq_entries;
            return BRAK_SUCCESS;
        }
        brak_aq_free_receive_buffers(hw);
    }
    brak_aq_free_receive_ring(hw);
    return status;
}

// The lock makes it wait for a command in progress, which still uses the buffers. It must be
// initialised beforehand. Calling this on a queue that is already down frees nothing and answers
// BRAK_ERR_NOT_READY.
int32_t brak_aq_shutdown_send_queue(brak_hw* hw) {
    brak_aq_ring& asq = hw->aq.asq;
    brak_acquire_lock(&hw->aq.asq_spinlock);
    int32_t status = BRAK_SUCCESS;
    if (asq.count == 0) {
        status = BRAK_ERR_NOT_READY;
    } else {
        // The tools road clears the shared registers itself when it gives the queue back.
        if (hw->tools_mode == 0) {
            // The registers are cleared before the memory is freed, so the device no longer holds
            // the address of a ring that has been given back.
            brak_wr32(hw, asq.head, 0);
            brak_wr32(hw, asq.tail, 0);
            brak_wr32(hw, asq.len, 0);
            brak_wr32(hw, asq.bal, 0);
            brak_wr32(hw, asq.bah, 0);
        }
        // Cleared inside the lock, so a sender that was waiting for it finds the queue down and
        // returns before touching freed memory.
        asq.count = 0;
        brak_aq_free_send_buffers(hw);
        brak_aq_free_send_ring(hw);
    }
    brak_release_lock(&hw->aq.asq_spinlock);
    return status;
}

// Mirrors the send side under its own lock, which brak_arq_receive_event also takes, so a slot is
// not freed while an event is being copied out of it.
int32_t brak_aq_shutdown_receive_queue(brak_hw* hw) {
    brak_aq_ring& arq = hw->aq.arq;
    brak_acquire_lock(&hw->aq.arq_spinlock);
    int32_t status = BRAK_SUCCESS;
    if (arq.count == 0) {
        status = BRAK_ERR_NOT_READY;
    } else {
        if (hw->tools_mode == 0) {
            brak_wr32(hw, arq.head, 0);
            brak_wr32(hw, arq.tail, 0);
            brak_wr32(hw, arq.len, 0);
            brak_wr32(hw, arq.bal, 0);
            brak_wr32(hw, arq.bah, 0);
        }
        arq.count = 0;
        brak_aq_free_receive_buffers(hw);
        brak_aq_free_receive_ring(hw);
    }
    brak_release_lock(&hw->aq.arq_spinlock);
    return status;
}

// ---- bring-up and take-down of both ----

void brak_aq_set_capability_flags(brak_hw* hw) {
    uint64_t flags = 0;
    const bool first = hw->mac_type == BRAK_MAC_FIRST_PF;
    const bool second = hw->mac_type == BRAK_MAC_SECOND_PF;
    if (second) flags |= BRAK_HW_FLAG_AQ_SRCTL_ACCESS_ENABLE;
    if (first && brak_api_at_least(hw, 1, 7)) flags |= BRAK_HW_FLAG_802_1AD_CAPABLE;
    if ((first && brak_api_at_least(hw, 1, 7)) || (second && brak_api_at_least(hw, 1, 9))) {
        flags |= BRAK_HW_FLAG_AQ_PHY_ACCESS_CAPABLE;
    }
    if ((first && brak_api_at_least(hw, 1, 7)) || (second && brak_api_at_least(hw, 1, 6))) flags |= BRAK_HW_FLAG_FW_LLDP_STOPPABLE;
    if (brak_api_at_least(hw, 1, 8)) flags |= BRAK_HW_FLAG_FW_LLDP_PERSISTENT | BRAK_HW_FLAG_DROP_MODE;
    if (brak_api_at_least(hw, 1, 9)) flags |= BRAK_HW_FLAG_AQ_PHY_ACCESS_EXTENDED;
    hw->flags = flags;
}

// The caller sets the four sizes beforehand. The order is locks, register set, timeout, send ring,
// receive ring, version query, and each later step uses the ones before it. Every failure after
// the size check destroys the locks and leaves no ring allocated.
int32_t brak_init_adminq(brak_hw* hw) {
    brak_aq_state& aq = hw->aq;
    if (aq.num_arq_entries == 0 || aq.num_asq_entries == 0 || aq.arq_buf_size == 0 || aq.asq_buf_size == 0) {
        return BRAK_ERR_CONFIG;
    }
    // Needed before the rings, since the shutdown used to undo a failure takes these locks.
    brak_init_lock(&aq.asq_spinlock);
    brak_init_lock(&aq.arq_spinlock);
    brak_aq_select_registers(hw);
    aq.asq_cmd_timeout =
        (IdentityFlags(hw) & KOP_BRAK_ID_LONG_AQ_TIMEOUT) != 0 ? BRAK_ASQ_CMD_TIMEOUT_LONG : BRAK_ASQ_CMD_TIMEOUT;

    int32_t status = brak_aq_init_send_queue(hw);
    if (status == BRAK_SUCCESS) {
        status = brak_aq_init_receive_queue(hw);
        // The send ring is already up at this point and has to be taken down; the receive bring-up
        // has cleaned up after itself. `status` keeps the receive error.
        if (status != BRAK_SUCCESS) brak_aq_shutdown_send_queue(hw);
    }
    if (status != BRAK_SUCCESS) {
        brak_destroy_lock(&aq.asq_spinlock);
        brak_destroy_lock(&aq.arq_spinlock);
        return status;
    }

    // A timed-out query is followed by a 100 ms wait and reprogrammed rings, ten times at most.
    for (uint32_t attempt = 0; attempt < kVersionAttempts; ++attempt) {
        status = brak_aq_get_fw_ver(hw, &aq.fw_maj_ver, &aq.fw_min_ver, &aq.fw_build, &aq.api_maj_ver, &aq.api_min_ver,
                                    nullptr);
        // Success and every error other than a timeout end the loop. The version query is the
        // first command through the new rings, so it also proves that the queue works.
        if (status != BRAK_ERR_ADMIN_QUEUE_TIMEOUT) break;
        brak_msec_delay(kVersionRetryDelayMs);
        brak_aq_resume(hw);
    }
    if (status != BRAK_SUCCESS) {
        TakeDownBoth(hw);
        return status;
    }
    brak_aq_set_capability_flags(hw);

    // The NVM version words (shadow-RAM words 0x18, 0x2D/0x2E and the OEM version) are not read
    // here: nothing reads them from this record, and taking NVM ownership for them would hold every
    // open up to 18 s while another program owns the NVM. They stay 0.

    if (hw->skip_api_check == 0 && aq.api_maj_ver > kSupportedApiMajor) {
        TakeDownBoth(hw);
        return BRAK_ERR_FIRMWARE_API_VERSION;
    }

    // The firmware's NVM resource is not released here: the firmware knows its owner only by PCI
    // function, so the release would take the NVM away from another program on this function in
    // the middle of its write.
    hw->nvm_release_on_done = 0;
    hw->nvmupd_state = 0;
    return BRAK_SUCCESS;
}

// The firmware is told while the send queue can still carry the command; in tools mode, or with
// the queue disabled, it is not told. After that the queues go, then the locks they take, then the
// NVM buffer if there is one. The result is success even when a queue was already down.
int32_t brak_shutdown_adminq(brak_hw* hw) {
    if (hw->tools_mode == 0 && brak_asq_enabled(hw)) brak_aq_queue_shutdown(hw, true);
    brak_aq_shutdown_send_queue(hw);
    brak_aq_shutdown_receive_queue(hw);
    brak_destroy_lock(&hw->aq.asq_spinlock);
    brak_destroy_lock(&hw->aq.arq_spinlock);
    if (hw->nvm_buff.va != nullptr) brak_free_dma_mem(hw, &hw->nvm_buff);
    return BRAK_SUCCESS;
}

// Starts both rings afresh in the memory they already have. The host's indexes must be zeroed
// along with the registers: programming writes head and tail 0, and an old next_to_use would put
// the next command in a slot the hardware does not expect. Buffers and `count` stay untouched.
void brak_aq_resume(brak_hw* hw) {
    hw->aq.asq.next_to_use = 0;
    hw->aq.asq.next_to_clean = 0;
    brak_aq_program_send_queue(hw);
    hw->aq.arq.next_to_use = 0;
    hw->aq.arq.next_to_clean = 0;
    brak_aq_program_receive_queue(hw);
}

// Length 0 clears the enable bit in both rings, followed by 2 ms of waiting. The memory, the
// indexes and `count` are kept, so brak_aq_resume can start the rings again.
void brak_aq_disable_queues(brak_hw* hw) {
    brak_wr32(hw, hw->aq.asq.len, 0);
    brak_wr32(hw, hw->aq.arq.len, 0);
    brak_msec_delay(kDisableQueuesDelayMs);
}

// ---- send ----

uint16_t brak_asq_clean(brak_hw* hw) {
    brak_aq_ring& asq = hw->aq.asq;
    if (asq.count == 0) return 0;
    auto* options = static_cast<brak_aq_send_options*>(asq.cmd_buf.va);
    // At most one pass over the ring: a head the device reports out of range never matches.
    uint32_t head = brak_rd32(hw, asq.head);
    for (uint32_t retired = 0; head != asq.next_to_clean && retired < asq.count; ++retired) {
        brak_debug_print(hw, kDebugQueue, "ntc %d head %d.\n", asq.next_to_clean, head);
        brak_aq_send_options& slot_options = options[asq.next_to_clean];
        // The callback gets a copy, because the slot is wiped right after. In a call through
        // brak_asq_send_command it runs with the send lock held, so it must not send a command the
        // same way.
        if (slot_options.callback != nullptr) {
            brak_aq_desc copy{};
            ReadSlot(asq, asq.next_to_clean, &copy);
            slot_options.callback(hw, &copy);
        }
        WriteSlot(asq, asq.next_to_clean, brak_aq_desc{});
        slot_options = brak_aq_send_options{};
        asq.next_to_clean = static_cast<uint16_t>((asq.next_to_clean + 1) % asq.count);
        // Read again after each slot, so commands that finish during the pass are retired too.
        head = brak_rd32(hw, asq.head);
    }
    // One slot is always counted as taken, so a full ring cannot look like an empty one. With 32
    // slots, clean 5 and use 10 give 32 + 5 - 10 - 1 = 26; clean 10 and use 5 give 10 - 5 - 1 = 4;
    // equal indexes give 31.
    const uint32_t wrap = asq.next_to_clean > asq.next_to_use ? 0 : asq.count;
    return static_cast<uint16_t>(wrap + asq.next_to_clean - asq.next_to_use - 1);
}

// The path is: check the queue, merge the options, retire old commands, write the slot, move the
// tail, then wait for the head. The caller holds the send lock. On completion `desc` and `buff`
// are overwritten with what the firmware wrote back.
int32_t brak_asq_send_command_exec(brak_hw* hw, brak_aq_desc* desc, void* buff, uint16_t buff_size,
                                   brak_aq_send_options* options) {
    brak_aq_state& aq = hw->aq;
    brak_aq_ring& asq = aq.asq;
    aq.asq_last_status = 0;
    if (asq.count == 0) {
        brak_debug_print(hw, kDebugQueue, "AQTX: Admin queue not initialized.\n");
        return BRAK_ERR_NOT_READY_QUEUE;
    }
    const uint32_t head = brak_rd32(hw, asq.head);
    // A valid head lies below the entry count. A device that no longer answers typically reads as
    // all ones, which ends here before anything is posted.
    if (head >= aq.num_asq_entries) {
        brak_debug_print(hw, kDebugQueue, "AQTX: head overrun at %d\n", head);
        return BRAK_ERR_ADMIN_QUEUE_FULL;
    }

    // The slot at next_to_use is free even in a full ring, because one is held back, so its
    // options can be filled in before the check for room.
    auto* slot_options = static_cast<brak_aq_send_options*>(asq.cmd_buf.va) + asq.next_to_use;
    *slot_options = options != nullptr ? *options : brak_aq_send_options{};
    // A cookie of 0 means none was given, and the descriptor keeps its own.
    if (slot_options->cookie != 0) {
        desc->cookie_high = static_cast<uint32_t>(slot_options->cookie >> 32);
        desc->cookie_low = static_cast<uint32_t>(slot_options->cookie);
    }
    // Bits are taken away first and added second, so a bit named in both masks ends up set.
    desc->flags = static_cast<uint16_t>((desc->flags & ~slot_options->flags_dis) | slot_options->flags_ena);

    if (buff_size > aq.asq_buf_size) {
        brak_debug_print(hw, kDebugQueue, "AQTX: Invalid buffer size: %d.\n", buff_size);
        return BRAK_ERR_INVALID_SIZE;
    }
    // A postponed command is not announced to the hardware, so waiting for it would run into the
    // timeout; it is accepted as asynchronous or not at all.
    if (slot_options->postpone != 0 && slot_options->async == 0) {
        brak_debug_print(hw, kDebugQueue, "AQTX: Async flag not set along with postpone flag");
        return BRAK_ERR_PARAM;
    }
    if (brak_asq_clean(hw) == 0) {
        brak_debug_print(hw, kDebugQueue, "AQTX: Error queue is full.\n");
        return BRAK_ERR_ADMIN_QUEUE_FULL;
    }

    // Kept aside because next_to_use moves on before the result is read back from this slot.
    const uint16_t slot = asq.next_to_use;
    // The buffer address and length go into a copy; the caller's descriptor does not receive them
    // from here, and changes further when the written-back one is read.
    brak_aq_desc on_ring = *desc;
    if (buff != nullptr) {
        const brak_dma_block& buffer = asq.r_buf[slot];
        brak_memcpy(buffer.va, buff, buff_size, BRAK_NONDMA_TO_DMA);
        on_ring.datalen = buff_size;
        SetAddress(&on_ring, buffer.pa);
    }
    WriteSlot(asq, slot, on_ring);
    DumpDescriptor(hw, "AQTX: desc and buffer:\n", on_ring);

    if (hw->is_fpga != 0) brak_msec_delay(kFpgaDoorbellDelayMs);
    // The index advances for a postponed command as well, but the tail register does not. The next
    // command that is not postponed writes a tail beyond both, and so starts them together.
    asq.next_to_use = static_cast<uint16_t>((asq.next_to_use + 1) % asq.count);
    if (slot_options->postpone == 0) brak_wr32(hw, asq.tail, asq.next_to_use);

    const bool wait = slot_options->async == 0 && slot_options->postpone == 0;
    if (wait) {
        // The time is counted in nominal 50 us steps, not measured: a limit of 1000 would allow 20
        // waits. Register reads make the real wait somewhat longer.
        for (uint32_t elapsed = 0; brak_rd32(hw, asq.head) != asq.next_to_use && elapsed < aq.asq_cmd_timeout;
             elapsed += kPollDelayUs) {
            brak_usec_delay(kPollDelayUs);
        }
    }

    bool complete = false;
    int32_t status = BRAK_SUCCESS;
    // The command is complete when the head has reached the slot after it. This is tested for
    // asynchronous commands too, so one that is already finished gets its result at once.
    if (brak_rd32(hw, asq.head) == asq.next_to_use) {
        ReadSlot(asq, slot, desc);
        if (buff != nullptr) brak_memcpy(buff, asq.r_buf[slot].va, buff_size, BRAK_DMA_TO_NONDMA);
        const uint16_t code = desc->retval & 0xFF;
        if (desc->retval != 0) {
            brak_debug_print(hw, kDebugQueue, "AQTX: Command completed with error 0x%X.\n", desc->retval);
        }
        // Only the low byte of the return value is judged. Busy gets its own status, so a caller
        // can tell a command worth repeating from one the firmware refused.
        status = code == BRAK_AQ_RC_OK      ? BRAK_SUCCESS
                 : code == BRAK_AQ_RC_EBUSY ? BRAK_ERR_NOT_READY
                                            : BRAK_ERR_ADMIN_QUEUE_ERROR;
        aq.asq_last_status = code;
        complete = true;
    }
    DumpDescriptor(hw, "AQTX: desc and buffer writeback:\n", *desc);
    // Filled whether or not the command has completed; for one still under way it shows the slot
    // as it stands at that moment.
    if (slot_options->wb_desc != nullptr) ReadSlot(asq, slot, slot_options->wb_desc);

    // For an asynchronous or postponed command, success here can mean merely that it was placed in
    // the ring; its result arrives later through the callback.
    if (complete || !wait) return status;
    // Told apart from a plain timeout because brak_init_adminq repeats its query after a timeout
    // and gives up on every other error.
    if ((brak_rd32(hw, asq.len) & BRAK_AQ_LEN_CRITICAL) != 0) {
        brak_debug_print(hw, kDebugQueue, "AQTX: AQ Critical error.\n");
        return BRAK_ERR_ADMIN_QUEUE_CRITICAL_ERROR;
    }
    brak_debug_print(hw, kDebugQueue, "AQTX: Writeback timeout.\n");
    return BRAK_ERR_ADMIN_QUEUE_TIMEOUT;
}

// The lock covers the wait as well, so commands from several threads go through one after another,
// and each can take as long as the command timeout.
int32_t brak_asq_send_command(brak_hw* hw, brak_aq_desc* desc, void* buff, uint16_t buff_size,
                              brak_aq_send_options* options) {
    brak_acquire_lock(&hw->aq.asq_spinlock);
    const int32_t status = brak_asq_send_command_exec(hw, desc, buff, buff_size, options);
    brak_release_lock(&hw->aq.asq_spinlock);
    return status;
}

int32_t brak_asq_send_command_with_status(brak_hw* hw, brak_aq_desc* desc, void* buff, uint16_t buff_size,
                                          brak_aq_send_options* options, uint32_t* aq_status) {
    const int32_t status = brak_asq_send_command(hw, desc, buff, buff_size, options);
    if (aq_status != nullptr) *aq_status = hw->aq.asq_last_status;
    return status;
}

// ---- receive ----

int32_t brak_arq_receive_event(brak_hw* hw, brak_aq_event* event, uint16_t* pending) {
    brak_aq_ring& arq = hw->aq.arq;
    event->desc = brak_aq_desc{};
    brak_acquire_lock(&hw->aq.arq_spinlock);
    if (arq.count == 0) {
        brak_debug_print(hw, kDebugQueue, "AQRX: Admin queue not initialized.\n");
        brak_release_lock(&hw->aq.arq_spinlock);
        return BRAK_ERR_NOT_READY_QUEUE;
    }
    int32_t status = BRAK_SUCCESS;
    const uint16_t head = static_cast<uint16_t>(brak_rd32(hw, arq.head) & BRAK_AQ_RECEIVE_HEAD_MASK);
    if (head == arq.next_to_clean) {
        status = BRAK_ERR_ADMIN_QUEUE_NO_WORK;
    } else {
        const uint16_t slot = arq.next_to_clean;
        brak_aq_desc desc{};
        ReadSlot(arq, slot, &desc);
        hw->aq.arq_last_status = desc.retval;
        // An event with the error flag is still copied out and its slot returned; otherwise it
        // would block all events behind it.
        if ((desc.flags & BRAK_AQ_FLAG_ERR) != 0) {
            brak_debug_print(hw, kDebugQueue, "AQRX: Event received with error 0x%X.\n", desc.retval);
            status = BRAK_ERR_ADMIN_QUEUE_ERROR;
        }
        event->desc = desc;
        // The firmware's data length is bounded by the slot's buffer as well as the caller's.
        const brak_dma_block& buffer = arq.r_buf[slot];
        // With 512 bytes announced, a caller's buffer of 256 and a slot of 4096, 256 are copied.
        // The remainder is lost, since the slot is handed back below.
        const auto length = static_cast<uint16_t>(std::min<uint32_t>({desc.datalen, event->buf_len, buffer.size}));
        event->msg_len = length;
        if (event->msg_buf != nullptr && length != 0) {
            brak_memcpy(event->msg_buf, buffer.va, length, BRAK_DMA_TO_NONDMA);
        }
        DumpDescriptor(hw, "AQRX: desc and buffer:\n", desc);

        // Must follow the copy and precede the tail write: once the tail has moved, the firmware
        // may fill this buffer again.
        ArmReceiveSlot(hw, slot);
        // The tail names the slot just emptied, which keeps the one-slot gap. With 32 entries it
        // starts at 31; after slot 0 is taken it becomes 0, and slot 31 is open to the firmware.
        brak_wr32(hw, arq.tail, slot);
        arq.next_to_clean = static_cast<uint16_t>((arq.next_to_clean + 1) % hw->aq.num_arq_entries);
        arq.next_to_use = head;
    }
    if (pending != nullptr) {
        // The distance from the next slot to clean up to the last head seen, across the wrap: with
        // 32 slots, head 2 and clean 30 give 32 + 2 - 30 = 4.
        const uint32_t wrap = arq.next_to_use < arq.next_to_clean ? arq.count : 0;
        *pending = static_cast<uint16_t>(wrap + arq.next_to_use - arq.next_to_clean);
    }
    brak_release_lock(&hw->aq.arq_spinlock);
    return status;
}

// ---- texts ----

const char* brak_status_to_string(int32_t status) {
    switch (status) {
        case BRAK_SUCCESS:
            return "Success";
        case BRAK_ERR_NVM:
            return "NVM Error";
        case BRAK_ERR_NVM_CHECKSUM:
            return "NVM Checksum error";
        case BRAK_ERR_CONFIG:
            return "Wrong configuration";
        case BRAK_ERR_PARAM:
            return "Invalid Parameter";
        case BRAK_ERR_DEVICE_NOT_SUPPORTED:
            return "Device not supported";
        case BRAK_ERR_RESET_FAILED:
            return "Reset failed";
        case BRAK_ERR_NO_MEMORY:
            return "No memory";
        case BRAK_ERR_BAD_PTR:
            return "Bad pointer";
        case BRAK_ERR_INVALID_SIZE:
            return "Invalid size";
        case BRAK_ERR_TIMEOUT:
            return "Timeout";
        case BRAK_ERR_ADMIN_QUEUE_ERROR:
            return "Admin Queue error";
        case BRAK_ERR_ADMIN_QUEUE_TIMEOUT:
            return "Admin Queue timeout";
        case BRAK_ERR_BUF_TOO_SHORT:
            return "Buffer is too short";
        case BRAK_ERR_ADMIN_QUEUE_FULL:
            return "Admin Queue is full";
        case BRAK_ERR_ADMIN_QUEUE_NO_WORK:
            return "Admin Queue no work";
        case BRAK_ERR_NVM_BLANK_MODE:
            return "NVM Blank mode";
        case BRAK_NOT_IMPLEMENTED:
            return "Not implemented";
        case BRAK_ERR_NOT_READY:
            return "Not ready";
        case BRAK_NOT_SUPPORTED:
            return "Not supported";
        case BRAK_ERR_FIRMWARE_API_VERSION:
            return "Wrong FW API ver";
        default:
            return "Unknown Status returned";
    }
}

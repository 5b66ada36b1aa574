/*
 * Brings the RDMA protocol engine of an adapter up and down, and on top of it builds, uses and
 * frees the table entries, queues and memory regions of an iWARP connection.
 * _KopBrakInitializeProtocolEngine comes first: it creates the control queue pair, the HMC memory
 * and the event queues in a fixed order and keeps them in the handle's KopBrakRdmaBlock. Later
 * changes are commands on that control queue pair, followed by a wait for their completion. The
 * connection's own state lives in the caller's KopBrakPeQueueResources, on which posting and
 * polling work without a handle. Connection resources must be freed before the engine is released,
 * because freeing them needs the control queue pair.
 */
#include "brak_iwarp.h"

#include "brak_i.h"
#include "brakiw_hmc.h"
#include "brakiw_mr.h"
#include "brakiw_pble.h"
#include "brakiw_qp.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopgeneric.h"
#include "kopmemory.h"
#include "kopstatus.h"

namespace {

constexpr const char* kBrakIwarpFile = "brak_iwarp.cpp";
constexpr uint32_t kPeLogCategory = 0x2000200;
constexpr uint32_t kPeSharedCodeLogCategory = 0x2000000;

constexpr uint32_t kPeEnabledRegister = 0xB81A0;
constexpr uint32_t kPeVsiEnableRegister = 0x20D800;
constexpr uint32_t kVsiLoopbackRegister = 0x209800;
constexpr uint32_t kPeVsiEnableBit = 0x2;
constexpr uint32_t kPeVsiSecondBits = 0x2C;  // bits 2, 3 and 5
constexpr uint32_t kVsiLoopbackBit = 1u << 20;
// Number of per-VSI registers behind each base: the highest index, 383, lands at 0x20D800 + 4 *
// 383 = 0x20DDFC.
constexpr uint16_t kPeVsiCount = 384;

constexpr uint32_t kPeCqpSize = 4;
// Goes with kPeCqpSize: 512 bytes over 4 entries leave 128 bytes each, so a larger count needs a
// larger ring as well.
constexpr uint32_t kPeCqpRingBytes = 512;
constexpr uint32_t kPeCcqEntries = 4;
constexpr uint32_t kPeCcqRingBytes = 256;
constexpr uint32_t kPeQueueAlignment = 128;
// Event-queue rings: the alignment the hardware wants for them (a power of two).
constexpr uint32_t kPeEventQueueAlignment = 256;
constexpr uint32_t kPeCeqEntryBytes = 64, kPeAeqEntryBytes = 128;
// Limits on the caller's entry counts. They also keep the 32-bit byte sizes from overflowing:
// 0x1FFFF * 64 = 0x7FFFC0 and 0x7FFFF * 128 = 0x3FFFF80.
constexpr uint32_t kPeCeqMaxEntries = 0x1FFFF, kPeAeqMaxEntries = 0x7FFFF;
// QP count given to brakiw_config_fpm_values when the HMC is set up; the object counts are read
// from HmcObjects after that call.
constexpr uint32_t kPeHmcQps = 128;

// Gives the engine's block only if the shared-code hardware record is there too, so callers can
// use pe->Hw without a test of their own. It says nothing about whether the engine is up.
KopBrakRdmaBlock* PeBlock(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr || state->Rdma == nullptr || state->Rdma->Hw == nullptr) return nullptr;
    return state->Rdma;
}

void PeEntering(const char* name) { KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", name); }

// Device-visible memory for the engine, cleared.
bool PeDmaAllocate(KOP_ADAPTER_HANDLE handle, brakiw_dma_mem* mem, uint32_t size, uint32_t alignment) {
    uint64_t pa = 0;
    void* va = KopAllocateDeviceDmaMemory(handle, size, alignment, &pa, kBrakIwarpFile, __LINE__);
    if (va == nullptr) return false;
    KopKMemset(va, 0, size);
    // The record is filled only after a successful allocation. A failed call leaves it as it was,
    // and the cleanup paths count on va still being null then.
    mem->va = va;
    mem->pa = pa;
    mem->size = size;
    return true;
}

// Clearing the record makes a second call do nothing. Error paths use this to free a whole group
// of blocks without tracking which of them were allocated.
void PeDmaFree(KOP_ADAPTER_HANDLE handle, brakiw_dma_mem* mem) {
    if (mem->va != nullptr) KopFreeDeviceDmaMemory(handle, mem->va, kBrakIwarpFile, __LINE__);
    *mem = {};
}

// The argument is a size in bytes, not a number of elements: four uint64_t need 4 * 8 = 32.
template <typename T>
T* PeAllocate(uint32_t bytes = sizeof(T)) {
    return static_cast<T*>(KopAllocateMemory(bytes, kBrakIwarpFile, __LINE__));
}

// Takes the pointer by reference so that the owner's field turns null with the block. The release
// sequence tests fields such as Cqp, Ccq and Hmc for null to see what still exists.
template <typename T>
void PeFree(T*& block) {
    KopFreeMemory(block, kBrakIwarpFile, __LINE__);
    block = nullptr;
}

// Releases host memory only. The engine must have let go of the queue first, through cqp_destroy,
// or the queue must never have been put to use. The device's link goes too, so that the shared
// code cannot follow it to freed memory.
void PeFreeCqp(KOP_ADAPTER_HANDLE handle, KopBrakRdmaBlock* pe) {
    PeDmaFree(handle, &pe->CqpRing);
    PeDmaFree(handle, &pe->CqpContext);
    PeFree(pe->CqpScratch);
    PeFree(pe->Cqp);
    pe->Dev.cqp = nullptr;
}

// Same rule as for the control queue pair: ring and shadow area are device-visible, so they may go
// only after ccq_destroy has succeeded or when the bring-up of the queue failed.
void PeFreeCcq(KOP_ADAPTER_HANDLE handle, KopBrakRdmaBlock* pe) {
    PeDmaFree(handle, &pe->CcqRing);
    PeDmaFree(handle, &pe->CcqShadow);
    PeFree(pe->Ccq);
    pe->Dev.ccq = nullptr;
}

// Slot 0 is the one slot used here; it matches the ceq_id 0 given at creation.
void PeFreeCeq(KOP_ADAPTER_HANDLE handle, KopBrakRdmaBlock* pe) {
    PeDmaFree(handle, &pe->CeqRing);
    PeFree(pe->Ceq);
    pe->Dev.ceq[0] = nullptr;
}

void PeFreeAeq(KOP_ADAPTER_HANDLE handle, KopBrakRdmaBlock* pe) {
    PeDmaFree(handle, &pe->AeqRing);
    PeFree(pe->Aeq);
    pe->Dev.aeq = nullptr;
}

// The HMC's host records: pool, chunk arrays, object table, info; the device's links cleared.
void PeFreeHmcRecords(KopBrakRdmaBlock* pe) {
    // The objects behind these records must already be deleted: their counts are in HmcObjects and
    // the delete calls need Hmc, so nothing could be given back after this.
    PeFree(pe->PbleChunks[BRAKIW_PBLE_CHUNK_256]);
    PeFree(pe->PbleChunks[BRAKIW_PBLE_CHUNK_4K]);
    PeFree(pe->Pble);
    PeFree(pe->HmcObjects);
    PeFree(pe->Hmc);
    pe->Dev.pble_info = nullptr;
    pe->Dev.hmc_info = nullptr;
}

// Registers read-modify-written through the handle; false for a VSI out of range.
bool PeVsiRegister(KOP_ADAPTER_HANDLE handle, uint32_t base, uint16_t vsi, uint32_t set, uint32_t clear) {
    if (vsi >= kPeVsiCount) return false;
    const uint32_t reg = base + 4u * vsi;
    // Bits outside the two masks keep their value. Clearing happens before setting, so a bit named
    // in both masks ends up set. VSI 5 in the engine-enable group is register 0x20D800 + 20 =
    // 0x20D814.
    const uint32_t value = _KopReadMacRegister32Value(handle, reg);
    KopWriteMacRegister32(handle, reg, (value & ~clear) | set);
    return true;
}

}  // namespace

// Without ask the answer is false and the register is not read; with it, bit 0 of the register
// decides.
bool _KopBrakIsProtocolEngineEnabled(KOP_ADAPTER_HANDLE handle, bool ask) {
    PeEntering(__func__);
    if (!ask || handle == nullptr) return false;
    return (_KopReadMacRegister32Value(handle, kPeEnabledRegister) & 1u) != 0;
}

// The two masks complement each other, so a call fixes all four bits, whatever they were. Enable
// with second sets 0x2E; enable alone sets 0x2 and clears 0x2C; both false clears 0x2E. A VSI of
// 384 or more gives 1 and writes nothing.
uint32_t _KopBrakEnableProtocolEngineForVsi(KOP_ADAPTER_HANDLE handle, uint16_t vsi, bool enable, bool second) {
    PeEntering(__func__);
    const uint32_t set = (enable ? kPeVsiEnableBit : 0) | (second ? kPeVsiSecondBits : 0);
    const uint32_t clear = (enable ? 0 : kPeVsiEnableBit) | (second ? 0 : kPeVsiSecondBits);
    return PeVsiRegister(handle, kPeVsiEnableRegister, vsi, set, clear) ? KOP_SUCCESS : 1;
}

// Works on bit 20 (0x100000) of the VSI's own register and leaves the others as read; 1 means the
// VSI is out of range.
uint32_t _KopBrakEnableVsiLoopback(KOP_ADAPTER_HANDLE handle, uint16_t vsi, bool enable) {
    PeEntering(__func__);
    return PeVsiRegister(handle, kVsiLoopbackRegister, vsi, enable ? kVsiLoopbackBit : 0, enable ? 0 : kVsiLoopbackBit)
               ? KOP_SUCCESS
               : 1;
}

// Allocates the two FPM buffers and hands them, with the register window and the PF number, to the
// shared code. It has to run before the queues are created, because their setup works on the
// pe->Dev that is initialised here.
uint32_t _KopBrakInitializeProtocolEngineSharedCodeDevice(KOP_ADAPTER_HANDLE handle, bool is_pf) {
    PeEntering(__func__);
    KopBrakRdmaBlock* pe = PeBlock(handle);
    if (pe == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The second allocation is not tried when the first fails. Both frees can run in either case,
    // since an unallocated record has a null address.
    if (!PeDmaAllocate(handle, &pe->FpmQuery, BRAKIW_FPM_BUF_SIZE, 4) ||
        !PeDmaAllocate(handle, &pe->FpmCommit, BRAKIW_FPM_BUF_SIZE, 4)) {
        PeDmaFree(handle, &pe->FpmQuery);
        PeDmaFree(handle, &pe->FpmCommit);
        return KOP_NOT_ENOUGH_SPACE;
    }
    pe->Hw->hw_addr = handle->RegisterWindow;
    pe->Hw->hmc_fn_id = _KopBrakState(handle)->Hw.pf_id;
    brakiw_device_init_info info{};
    // Each buffer is given twice: the virtual address for host code and the physical one for the
    // device.
    info.fpm_query_buf = pe->FpmQuery.va;
    info.fpm_query_buf_pa = pe->FpmQuery.pa;
    info.fpm_commit_buf = pe->FpmCommit.va;
    info.fpm_commit_buf_pa = pe->FpmCommit.pa;
    info.hw = pe->Hw;
    info.bar0 = handle->RegisterWindow;
    info.hmc_fn_id = pe->Hw->hmc_fn_id;
    info.is_pf = is_pf ? 1 : 0;
    if (brakiw_device_init(&pe->Dev, &info) != BRAKIW_SUCCESS) {
        PeDmaFree(handle, &pe->FpmQuery);
        PeDmaFree(handle, &pe->FpmCommit);
        return KOP_INITIALIZATION_FAILED;
    }
    // Marks the engine as up only after the shared code accepted the device;
    // _KopBrakInitializeProtocolEngine refuses a second bring-up while it is set.
    pe->DeviceUp = 1;
    return KOP_SUCCESS;
}

// A missing block counts as success, as there is nothing to free. The device's own copies of the
// buffer addresses are zeroed as well, because they would otherwise point at freed memory.
uint32_t _KopBrakFreeProtocolEngineSharedCodeDevice(KOP_ADAPTER_HANDLE handle) {
    PeEntering(__func__);
    KopBrakRdmaBlock* pe = PeBlock(handle);
    if (pe == nullptr) return KOP_SUCCESS;
    PeDmaFree(handle, &pe->FpmQuery);
    PeDmaFree(handle, &pe->FpmCommit);
    pe->Dev.fpm_query_buf = pe->Dev.fpm_commit_buf = nullptr;
    pe->Dev.fpm_query_buf_pa = pe->Dev.fpm_commit_buf_pa = 0;
    pe->DeviceUp = 0;
    return KOP_SUCCESS;
}

// Creates the queue that later commands travel through, which is why it is the first step of the
// bring-up. It needs the shared-code device, whose operation table it calls.
uint32_t _KopBrakInitializePeControlQueuePair(KOP_ADAPTER_HANDLE handle) {
    PeEntering(__func__);
    KopBrakRdmaBlock* pe = PeBlock(handle);
    if (pe == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    pe->CqpScratch = PeAllocate<uint64_t>(kPeCqpSize * sizeof(uint64_t));
    pe->Cqp = PeAllocate<brakiw_sc_cqp>();
    // The tests run left to right and stop at the first failure. PeFreeCqp then frees whatever
    // exists, relying on the records of untried allocations being empty.
    if (pe->CqpScratch == nullptr || pe->Cqp == nullptr ||
        !PeDmaAllocate(handle, &pe->CqpRing, kPeCqpRingBytes, kPeQueueAlignment) ||
        !PeDmaAllocate(handle, &pe->CqpContext, BRAKIW_CQP_CTX_SIZE, kPeQueueAlignment)) {
        PeFreeCqp(handle, pe);
        return KOP_NOT_ENOUGH_SPACE;
    }
    brakiw_cqp_init_info info{};
    info.dev = &pe->Dev;
    info.sq = pe->CqpRing.va;
    info.sq_pa = pe->CqpRing.pa;
    info.host_ctx = pe->CqpContext.va;
    info.host_ctx_pa = pe->CqpContext.pa;
    info.scratch_array = pe->CqpScratch;
    info.sq_size = kPeCqpSize;
    uint16_t major = 0, minor = 0;
    // cqp_init prepares the host record and cqp_create starts the queue; a failure of either drops
    // all four blocks, so pe->Cqp is null again.
    if (pe->Dev.iw_cqp_ops->cqp_init(pe->Cqp, &info) != BRAKIW_SUCCESS ||
        pe->Dev.iw_cqp_ops->cqp_create(pe->Cqp, false, &major, &minor) != BRAKIW_SUCCESS) {
        PeFreeCqp(handle, pe);
        return KOP_INITIALIZATION_FAILED;
    }
    // The link is set only once the queue runs. The HMC step passes dev->cqp on, so it depends on
    // this line.
    pe->Dev.cqp = pe->Cqp;
    return KOP_SUCCESS;
}

// Builds the queue on which completions of control commands arrive. Ring and shadow area are
// separate device-visible blocks, and the shared code gets the host and device address of each.
uint32_t _KopBrakInitializePeControlCompletionQueue(KOP_ADAPTER_HANDLE handle) {
    PeEntering(__func__);
    KopBrakRdmaBlock* pe = PeBlock(handle);
    if (pe == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    pe->Ccq = PeAllocate<brakiw_sc_cq>();
    if (pe->Ccq == nullptr || !PeDmaAllocate(handle, &pe->CcqRing, kPeCcqRingBytes, kPeQueueAlignment) ||
        !PeDmaAllocate(handle, &pe->CcqShadow, 64, kPeQueueAlignment)) {
        PeFreeCcq(handle, pe);
        return KOP_NOT_ENOUGH_SPACE;
    }
    brakiw_ccq_init_info info{};
    info.dev = &pe->Dev;
    info.cq_base = pe->CcqRing.va;
    info.cq_pa = pe->CcqRing.pa;
    info.shadow_area = pe->CcqShadow.va;
    info.shadow_area_pa = pe->CcqShadow.pa;
    info.num_elem = kPeCcqEntries;
    info.ceqe_mask = 1;
    info.tph_en = 1;
    if (pe->Dev.iw_ccq_ops->ccq_init(pe->Ccq, &info) != BRAKIW_SUCCESS ||
        pe->Dev.iw_ccq_ops->ccq_create(pe->Ccq, 0, true, true) != BRAKIW_SUCCESS) {
        PeFreeCcq(handle, pe);
        return KOP_INITIALIZATION_FAILED;
    }
    // As with the control queue pair, the device learns of the queue only after its creation
    // succeeded.
    pe->Dev.ccq = pe->Ccq;
    return KOP_SUCCESS;
}

// Takes 1 to 0x1FFFF entries and returns 1 for other counts before touching anything. One entry is
// 64 bytes, so the bring-up's single entry allocates 64 bytes, aligned to 256.
uint32_t _KopBrakInitializePeControlCompletionEventQueue(KOP_ADAPTER_HANDLE handle, uint32_t entries) {
    PeEntering(__func__);
    if (entries == 0 || entries > kPeCeqMaxEntries) return 1;
    KopBrakRdmaBlock* pe = PeBlock(handle);
    if (pe == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    pe->Ceq = PeAllocate<brakiw_sc_ceq>();
    if (pe->Ceq == nullptr ||
        !PeDmaAllocate(handle, &pe->CeqRing, entries * kPeCeqEntryBytes, kPeEventQueueAlignment)) {
        PeFreeCeq(handle, pe);
        return KOP_NOT_ENOUGH_SPACE;
    }
    brakiw_ceq_init_info info{};
    info.dev = &pe->Dev;
    info.ceqe_base = pe->CeqRing.va;
    info.ceqe_pa = pe->CeqRing.pa;
    info.elem_cnt = entries;
    // Must agree with the slot of Dev.ceq that is filled after creation.
    info.ceq_id = 0;
    if (pe->Dev.iw_ceq_ops->ceq_init(pe->Ceq, &info) != BRAKIW_SUCCESS ||
        pe->Dev.iw_ceq_ops->ceq_create_wait(pe->Ceq, 0) != BRAKIW_SUCCESS) {
        PeFreeCeq(handle, pe);
        return KOP_INITIALIZATION_FAILED;
    }
    pe->Dev.ceq[0] = pe->Ceq;
    return KOP_SUCCESS;
}

// Takes 1 to 0x7FFFF entries of 128 bytes each; other counts return 1. Init, create and
// create_done must succeed in this order before the queue is linked to the device, and a failure
// at any of the three frees ring and record.
uint32_t _KopBrakInitializePeAsynchronousEventQueue(KOP_ADAPTER_HANDLE handle, uint32_t entries) {
    PeEntering(__func__);
    if (entries == 0 || entries > kPeAeqMaxEntries) return 1;
    KopBrakRdmaBlock* pe = PeBlock(handle);
    if (pe == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    pe->Aeq = PeAllocate<brakiw_sc_aeq>();
    if (pe->Aeq == nullptr ||
        !PeDmaAllocate(handle, &pe->AeqRing, entries * kPeAeqEntryBytes, kPeEventQueueAlignment)) {
        PeFreeAeq(handle, pe);
        return KOP_NOT_ENOUGH_SPACE;
    }
    brakiw_aeq_init_info info{};
    info.dev = &pe->Dev;
    info.aeqe_base = pe->AeqRing.va;
    info.aeq_elem_pa = pe->AeqRing.pa;
    info.elem_cnt = entries;
    if (pe->Dev.iw_aeq_ops->aeq_init(pe->Aeq, &info) != BRAKIW_SUCCESS ||
        pe->Dev.iw_aeq_ops->aeq_create(pe->Aeq, 0, true) != BRAKIW_SUCCESS ||
        pe->Dev.iw_aeq_ops->aeq_create_done(pe->Aeq) != BRAKIW_SUCCESS) {
        PeFreeAeq(handle, pe);
        return KOP_INITIALIZATION_FAILED;
    }
    pe->Dev.aeq = pe->Aeq;
    return KOP_SUCCESS;
}

// Sets up the engine's backing memory in stages: host records, object counts, the objects of each
// type, then the PBLE pool with a first chunk. The control queue pair must exist, since dev->cqp
// is used on the way.
uint32_t _KopBrakAllocateHmcForProtocolEngine(KOP_ADAPTER_HANDLE handle) {
    PeEntering(__func__);
    KopBrakRdmaBlock* pe = PeBlock(handle);
    if (pe == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brakiw_sc_dev* dev = &pe->Dev;
    pe->Hmc = PeAllocate<brakiw_hmc_info>();
    pe->HmcObjects = PeAllocate<brakiw_hmc_obj_info>(BRAKIW_HMC_IW_MAX * sizeof(brakiw_hmc_obj_info));
    if (pe->Hmc == nullptr || pe->HmcObjects == nullptr) {
        PeFreeHmcRecords(pe);
        return KOP_NOT_ENOUGH_SPACE;
    }
    // Tag, object table and device link go in before the next call, which receives only dev and
    // has to find the records through it.
    pe->Hmc->tag = BRAKIW_TAG_HMC_INFO;
    pe->Hmc->hmc_obj = pe->HmcObjects;
    dev->hmc_info = pe->Hmc;
    int32_t status = brakiw_config_fpm_values(dev, kPeHmcQps);
    if (status != BRAKIW_SUCCESS) {
        KopDebugPrint(kPeLogCategory, "Init PE HMC FPM failed 0x%X\n", static_cast<uint32_t>(status));
        // From here on the full free routine does the cleanup, not just PeFreeHmcRecords, because
        // shared-code allocations may already hang on the HMC record.
        _KopBrakFreeHmcForProtocolEngine(handle);
        return KOP_INITIALIZATION_FAILED;
    }
    for (uint32_t type = 0; type < BRAKIW_HMC_IW_MAX; ++type) {
        const uint32_t count = pe->HmcObjects[type].cnt;
        // A type with count 0 has no objects and is skipped; the free routine skips it by the same
        // test.
        if (count == 0) continue;
        brakiw_hmc_create_obj_info info{};
        info.hmc_info = pe->Hmc;
        info.rsrc_type = type;
        // One call covers the whole type: a count of 128 creates objects 0 to 127.
        info.start_idx = 0;
        info.count = count;
        // Paged SDs: the device-visible blocks the platform hands out are at most 128 KiB.
        info.entry_type = BRAKIW_SD_TYPE_PAGED;
        info.is_pf = 1;
        status = dev->iw_hmc_ops->create_hmc_object(dev, &info);
        if (status != BRAKIW_SUCCESS) {
            KopDebugPrint(kPeLogCategory, "Create_hmc_object returned error 0x%x for type 0x%X, count 0x%X\n",
                          static_cast<uint32_t>(status), type, count);
            _KopBrakFreeHmcForProtocolEngine(handle);
            return KOP_INITIALIZATION_FAILED;
        }
    }
    status = dev->iw_cqp_misc_ops->static_hmc_pages_allocated(dev->cqp, 0, dev->hmc_fn_id, true, true);
    if (status != BRAKIW_SUCCESS) {
        KopDebugPrint(kPeSharedCodeLogCategory, "static_hmc_pages_allocated returned error 0x%x \n",
                      static_cast<uint32_t>(status));
        _KopBrakFreeHmcForProtocolEngine(handle);
        return KOP_INITIALIZATION_FAILED;
    }
    KopDebugPrint(kPeLogCategory, "PBLE hmc initialization \n");
    const uint32_t pbles = pe->HmcObjects[BRAKIW_HMC_IW_PBLE].cnt;
    // Capacity of the two chunk arrays, rounded down. With 4096 PBLEs there are 64 and 4 chunks;
    // with 512 there are 8 and 0, and the second array is then not allocated.
    const uint32_t chunks256 = pbles / 64, chunks4k = pbles / 1024;
    pe->Pble = PeAllocate<brakiw_hmc_pble_info>();
    // Empty arrays are not allocated: a zero count leaves that chunk type without chunks.
    if (chunks256 != 0) pe->PbleChunks[BRAKIW_PBLE_CHUNK_256] = PeAllocate<brakiw_pble_chunk>(chunks256 * 16);
    if (chunks4k != 0) pe->PbleChunks[BRAKIW_PBLE_CHUNK_4K] = PeAllocate<brakiw_pble_chunk>(chunks4k * 16);
    // Guards the literal 16 used as the record size in the two allocations above: if the structure
    // changes size, the build stops instead of the arrays coming out wrong.
    static_assert(sizeof(brakiw_pble_chunk) == 16);
    // A null array is an error only if its count is nonzero.
    if (pe->Pble == nullptr || (chunks256 != 0 && pe->PbleChunks[BRAKIW_PBLE_CHUNK_256] == nullptr) ||
        (chunks4k != 0 && pe->PbleChunks[BRAKIW_PBLE_CHUNK_4K] == nullptr)) {
        _KopBrakFreeHmcForProtocolEngine(handle);
        return KOP_NOT_ENOUGH_SPACE;
    }
    pe->Pble->type[BRAKIW_PBLE_CHUNK_256].chunk = pe->PbleChunks[BRAKIW_PBLE_CHUNK_256];
    pe->Pble->type[BRAKIW_PBLE_CHUNK_256].chunk_capacity = chunks256;
    pe->Pble->type[BRAKIW_PBLE_CHUNK_4K].chunk = pe->PbleChunks[BRAKIW_PBLE_CHUNK_4K];
    pe->Pble->type[BRAKIW_PBLE_CHUNK_4K].chunk_capacity = chunks4k;
    // Must be set before the init call, which gets only dev. It also tells the free routine that
    // PBLE objects have to be removed.
    dev->pble_info = pe->Pble;
    status = dev->iw_hmc_ops->pf_hmc_init_pble(dev);
    if (status != BRAKIW_SUCCESS) {
        KopDebugPrint(kPeSharedCodeLogCategory, "pf_hmc_init_pble returned error 0x%x \n", static_cast<uint32_t>(status));
        _KopBrakFreeHmcForProtocolEngine(handle);
        return KOP_INITIALIZATION_FAILED;
    }
    // One chunk is taken at bring-up. Its index is not kept, as teardown removes the pool as a
    // whole and not chunk by chunk.
    uint32_t chunk = 0;
    status = dev->iw_hmc_ops->pf_hmc_allocate_pble(dev, BRAKIW_PBLE_CHUNK_4K, &chunk);
    if (status != BRAKIW_SUCCESS) {
        KopDebugPrint(kPeSharedCodeLogCategory, "pf_hmc_allocate_pble returned error 0x%x \n",
                      static_cast<uint32_t>(status));
        _KopBrakFreeHmcForProtocolEngine(handle);
        return KOP_INITIALIZATION_FAILED;
    }
    return KOP_SUCCESS;
}

// Undoes the HMC setup from whatever stage it reached: objects, PBLE objects, segment table, host
// records. The order matters because the earlier steps read the records that the last one frees.
// Returns 1 when there is no HMC record.
uint32_t _KopBrakFreeHmcForProtocolEngine(KOP_ADAPTER_HANDLE handle) {
    PeEntering(__func__);
    KopBrakRdmaBlock* pe = PeBlock(handle);
    if (pe == nullptr || pe->Hmc == nullptr) return 1;
    brakiw_sc_dev* dev = &pe->Dev;
    for (uint32_t type = 0; type < BRAKIW_HMC_IW_MAX; ++type) {
        const uint32_t count = pe->HmcObjects[type].cnt;
        // Without a segment table no object can have been created, so there is nothing to delete.
        if (count == 0 || pe->Hmc->sd_table.sd_entry == nullptr) continue;
        brakiw_hmc_del_obj_info info{};
        info.hmc_info = pe->Hmc;
        info.rsrc_type = type;
        info.start_idx = 0;
        info.count = count;
        info.is_pf = 1;
        const int32_t status = dev->iw_hmc_ops->delete_hmc_object(dev, &info);
        // A failed delete is logged and the loop goes on, so that the remaining types are still
        // given back.
        if (status != BRAKIW_SUCCESS)
            KopDebugPrint(kPeLogCategory, "delete_hmc_object returned error 0x%x for type 0x%X, count 0x%X\n",
                          static_cast<uint32_t>(status), type, count);
    }
    if (dev->pble_info != nullptr) dev->iw_hmc_ops->pf_hmc_del_pble_objects(dev, dev->hmc_fn_id);
    // This memory was not allocated through the Pe helpers, so it goes back through the shared
    // code's own free, and only after the deletes that needed the table.
    if (pe->Hmc->sd_table.sd_entry_mem.va != nullptr) brakiw_free_virt_mem(pe->Hw, &pe->Hmc->sd_table.sd_entry_mem);
    PeFreeHmcRecords(pe);
    return KOP_SUCCESS;
}

// Asks the engine to drop the queue before its memory is freed. If it does not confirm,
// KOP_FAILED_DISABLE_QUEUE is returned and the ring stays allocated, so the device cannot write
// into reused memory. With no queue present the result is KOP_FAILED_ENABLE_QUEUE.
uint32_t _KopBrakDestroyPeAsynchronousEventQueue(KOP_ADAPTER_HANDLE handle) {
    PeEntering(__func__);
    KopBrakRdmaBlock* pe = PeBlock(handle);
    if (pe == nullptr || pe->Aeq == nullptr) return KOP_FAILED_ENABLE_QUEUE;
    if (pe->Dev.iw_aeq_ops->aeq_destroy(pe->Aeq, 0, true) != BRAKIW_SUCCESS ||
        pe->Dev.iw_aeq_ops->aeq_destroy_done(pe->Aeq) != BRAKIW_SUCCESS)
        return KOP_FAILED_DISABLE_QUEUE;
    PeFreeAeq(handle, pe);
    return KOP_SUCCESS;
}

// Follows the pattern of the asynchronous queue: destroy, wait for destroy_done, then free. A
// failure in either call keeps ring and record, and a later release can try again.
uint32_t _KopBrakDestroyPeControlCompletionEventQueue(KOP_ADAPTER_HANDLE handle) {
    PeEntering(__func__);
    KopBrakRdmaBlock* pe = PeBlock(handle);
    if (pe == nullptr || pe->Ceq == nullptr) return KOP_FAILED_ENABLE_QUEUE;
    if (pe->Dev.iw_ceq_ops->ceq_destroy(pe->Ceq, 0, true) != BRAKIW_SUCCESS ||
        pe->Dev.iw_ceq_ops->ceq_destroy_done(pe->Ceq) != BRAKIW_SUCCESS)
        return KOP_FAILED_DISABLE_QUEUE;
    PeFreeCeq(handle, pe);
    return KOP_SUCCESS;
}

// Ring and shadow area are freed only after a successful destroy; on failure pe->Ccq stays set and
// the release stops there.
uint32_t _KopBrakDestroyPeControlCompletionQueuePair(KOP_ADAPTER_HANDLE handle) {
    PeEntering(__func__);
    KopBrakRdmaBlock* pe = PeBlock(handle);
    if (pe == nullptr || pe->Ccq == nullptr) return KOP_FAILED_ENABLE_QUEUE;
    if (pe->Dev.iw_ccq_ops->ccq_destroy(pe->Ccq, 0, true) != BRAKIW_SUCCESS) return KOP_FAILED_DISABLE_QUEUE;
    PeFreeCcq(handle, pe);
    return KOP_SUCCESS;
}

// Run this after the other queues and the HMC are gone: once pe->Cqp is null, PeWithCqp turns away
// further commands.
uint32_t _KopBrakDestroyPeControlQueuePair(KOP_ADAPTER_HANDLE handle) {
    PeEntering(__func__);
    KopBrakRdmaBlock* pe = PeBlock(handle);
    if (pe == nullptr || pe->Cqp == nullptr) return KOP_FAILED_ENABLE_QUEUE;
    if (pe->Dev.iw_cqp_ops->cqp_destroy(pe->Cqp) != BRAKIW_SUCCESS) return KOP_FAILED_DISABLE_QUEUE;
    PeFreeCqp(handle, pe);
    return KOP_SUCCESS;
}

// Takes the engine down in the reverse of the creation order and skips what does not exist, so it
// also serves a bring-up that failed halfway. A failed queue destroy ends it early; DeviceUp then
// stays set and a new bring-up is refused until a later release gets through.
uint32_t _KopBrakReleaseProtocolEngine(KOP_ADAPTER_HANDLE handle) {
    PeEntering(__func__);
    KopBrakRdmaBlock* pe = PeBlock(handle);
    if (pe == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (pe->Aeq != nullptr) {
        const uint32_t status = _KopBrakDestroyPeAsynchronousEventQueue(handle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kPeLogCategory, "Failed to deinitialize PE: Failed to destroy AEQ\n");
            return status;
        }
    }
    if (pe->Ceq != nullptr) {
        const uint32_t status = _KopBrakDestroyPeControlCompletionEventQueue(handle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kPeLogCategory, "Failed to deinitialize PE: Failed to destroy CCEQ\n");
            return status;
        }
    }
    if (pe->Ccq != nullptr) {
        const uint32_t status = _KopBrakDestroyPeControlCompletionQueuePair(handle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kPeLogCategory, "Failed to deinitialize PE: Failed to destroy CCQ\n");
            return status;
        }
    }
    // Unlike a failed queue destroy, a failure here is only logged and the release carries on.
    if (pe->Hmc != nullptr && _KopBrakFreeHmcForProtocolEngine(handle) == 1)
        KopDebugPrint(kPeLogCategory, "Failed to free HMC structure\n");
    if (pe->Cqp != nullptr) {
        const uint32_t status = _KopBrakDestroyPeControlQueuePair(handle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kPeLogCategory, "Failed to deinitialize PE: Failed to destroy CQP\n");
            return status;
        }
    }
    _KopBrakFreeProtocolEngineSharedCodeDevice(handle);
    // The engine's VSI goes back to rest: PE and VSI loopback off.
    if (pe->VsiEnabled) {
        // Both switches false clears the whole 0x2E group. These are plain register writes, so
        // they still work with the control queue pair and the shared-code device gone.
        _KopBrakEnableProtocolEngineForVsi(handle, pe->Vsi, false, false);
        _KopBrakEnableVsiLoopback(handle, pe->Vsi, false);
        pe->VsiEnabled = 0;
    }
    return KOP_SUCCESS;
}

// Checks the request, initialises the shared-code device, switches the VSI on and then runs the
// creation steps. Errors before the VSI is switched on need no release; later ones go through
// _KopBrakReleaseProtocolEngine.
uint32_t _KopBrakInitializeProtocolEngine(KOP_ADAPTER_HANDLE handle, uint16_t vsi, bool check_enabled) {
    PeEntering(__func__);
    if (handle == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (vsi >= kPeVsiCount) return 1;
    KopBrakRdmaBlock* pe = PeBlock(handle);
    if (pe == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (!_KopBrakIsProtocolEngineEnabled(handle, check_enabled)) {
        KopDebugPrint(kPeLogCategory, "Failed to initialize PE: Protocol Engine is disabled\n");
        return KOP_INITIALIZATION_FAILED;
    }
    // The shared code writes doorbells straight into the register window: without a mapped window
    // (register access through the base driver or PCI configuration space) there is no engine.
    if (handle->RegisterWindow == 0) {
        KopDebugPrint(kPeLogCategory, "Failed to initialize PE: no mapped register window\n");
        return KOP_INITIALIZATION_FAILED;
    }
    // A second bring-up would overwrite the pointers to live queues, so it is refused until the
    // engine has been released.
    if (pe->DeviceUp) {
        KopDebugPrint(kPeLogCategory, "Failed to initialize PE: Protocol Engine is already initialized\n");
        return KOP_INITIALIZATION_FAILED;
    }
    uint32_t status = _KopBrakInitializeProtocolEngineSharedCodeDevice(handle, true);
    if (status != KOP_SUCCESS) return status;
    _KopBrakEnableProtocolEngineForVsi(handle, vsi, true, true);
    _KopBrakEnableVsiLoopback(handle, vsi, true);
    // The VSI is remembered so that the release can switch off the same one without being told
    // which it was.
    pe->Vsi = vsi;
    pe->VsiEnabled = 1;

    // Gives the creation functions one shape, so that a single loop handles their failures. The
    // two event-queue functions take an entry count and are wrapped in lambdas that pass 1.
    struct Step {
        uint32_t (*Run)(KOP_ADAPTER_HANDLE);
        const char* Failure;
    };
    // The order is part of the contract: the HMC step uses the control queue pair created before
    // it, and the release walks the list backwards.
    static const Step kSteps[] = {
        {_KopBrakInitializePeControlQueuePair, "Failed to initialize PE: Failed to initialize CQP\n"},
        {_KopBrakAllocateHmcForProtocolEngine, "Failed to initialize PE: Failed to setup HMC for Protocol Engine\n"},
        {_KopBrakInitializePeControlCompletionQueue, "Failed to initialize PE: Failed to initialize CCQ/CQ0\n"},
        {[](KOP_ADAPTER_HANDLE h) { return _KopBrakInitializePeControlCompletionEventQueue(h, 1); },
         "Failed to initialize PE: Failed to initialize CCEQ/CEQ0\n"},
        {[](KOP_ADAPTER_HANDLE h) { return _KopBrakInitializePeAsynchronousEventQueue(h, 1); },
         "Failed to initialize PE: Failed to initialize AEQ\n"},
    };
    for (const Step& step : kSteps) {
        status = step.Run(handle);
        if (status == KOP_SUCCESS) continue;
        KopDebugPrint(kPeLogCategory, "%s", step.Failure);
        // Nothing stays behind a failed bring-up: what was created is taken down again.
        _KopBrakReleaseProtocolEngine(handle);
        return status;
    }
    KopDebugPrint(kPeLogCategory, "Protocol Engine initialization completed successfully\n");
    return KOP_SUCCESS;
}

// A MAC address adds the entry at arp_index, a null one deletes it. Both are commands on the
// control queue pair and end in the same wait.
uint32_t _KopBrakManagePeArpTable(KOP_ADAPTER_HANDLE handle, const uint8_t* mac, uint32_t arp_index) {
    PeEntering(__func__);
    KopBrakRdmaBlock* pe = PeBlock(handle);
    if (pe == nullptr || pe->Cqp == nullptr) return KOP_FAILED_ENABLE_QUEUE;
    brakiw_sc_dev* dev = &pe->Dev;
    int32_t status = BRAKIW_SUCCESS;
    const char* name = nullptr;
    if (arp_index > BRAKIW_MAX_ARP_INDEX) {
        // The shared code refuses it too; nothing is posted, so nothing is waited for.
        status = BRAKIW_ERR_INVALID_ARP_INDEX;
        name = mac != nullptr ? "add_arp_cache_entry" : "delete_arp_cache_entry";
    } else if (mac != nullptr) {
        brakiw_add_arp_cache_entry_info info{};
        for (int i = 0; i < 6; ++i) info.mac_addr[i] = mac[i];
        info.reach_max = 0xFFFFFFFFu;
        info.arp_index = static_cast<uint16_t>(arp_index);
        info.permanent = 1;
        status = dev->iw_cqp_misc_ops->add_arp_cache_entry(pe->Cqp, &info, 0, true);
        name = "add_arp_cache_entry";
    } else {
        status = dev->iw_cqp_misc_ops->delete_arp_cache_entry(pe->Cqp, 0, static_cast<uint16_t>(arp_index), true);
        name = "delete_arp_cache_entry";
    }
    // Only a command that was accepted is waited for. The name is switched along with the status,
    // so the log shows whether the command or the wait failed.
    if (status == BRAKIW_SUCCESS) {
        brakiw_ccq_cqe_info cqe{};
        status = dev->iw_cqp_ops->poll_for_cqp_op_done(pe->Cqp, BRAKIW_CQP_OP_MANAGE_ARP, &cqe);
        name = "poll_for_cqp_op_done";
    }
    if (status == BRAKIW_SUCCESS) return KOP_SUCCESS;
    KopDebugPrint(kPeSharedCodeLogCategory, "%s returned error 0x%x \n", name, static_cast<uint32_t>(status));
    return KOP_INITIALIZATION_FAILED;
}

namespace {

// Valid indexes are 0 to 63; both a returned and a caller-given index are checked against it.
constexpr uint32_t kPeLocalMacEntries = 64;

// After a posted command: waits for its completion. A failure of the command or of the wait is
// logged under the failing operation's name and gives 0xC86A8001.
uint32_t PeCommandDone(KopBrakRdmaBlock* pe, int32_t status, const char* name, uint8_t opcode,
                       brakiw_ccq_cqe_info* cqe = nullptr) {
    // Receives the completion when the caller does not want it, so the poll has a target in either
    // case.
    brakiw_ccq_cqe_info local{};
    if (status == BRAKIW_SUCCESS) {
        // The opcode must be that of the command just posted, since it tells the poll which
        // completion to look for.
        status = pe->Dev.iw_cqp_ops->poll_for_cqp_op_done(pe->Cqp, opcode, cqe != nullptr ? cqe : &local);
        name = "poll_for_cqp_op_done";
    }
    if (status == BRAKIW_SUCCESS) return KOP_SUCCESS;
    KopDebugPrint(kPeSharedCodeLogCategory, "%s returned error 0x%x \n", name, static_cast<uint32_t>(status));
    return KOP_INITIALIZATION_FAILED;
}

// Entry check for work that needs a running control queue pair; callers turn null into
// KOP_FAILED_ENABLE_QUEUE.
KopBrakRdmaBlock* PeWithCqp(KOP_ADAPTER_HANDLE handle) {
    KopBrakRdmaBlock* pe = PeBlock(handle);
    return pe != nullptr && pe->Cqp != nullptr ? pe : nullptr;
}

uint32_t PeDeleteLocalMac(KopBrakRdmaBlock* pe, uint8_t index) {
    const int32_t status = pe->Dev.iw_cqp_misc_ops->delete_local_ipaddr_entry(pe->Cqp, 0, index, 0, true);
    return PeCommandDone(pe, status, "delete_local_ipaddr_entry", BRAKIW_CQP_OP_MANAGE_LOC_MAC_IP_TABLE);
}

}  // namespace

// Has the engine pick a free entry of the local MAC table. The chosen number comes back in the
// completion's op_ret_val, which is why this command passes its own completion record. The
// caller's index is written only on success.
uint32_t _KopBrakAllocatePeIpTableEntry(KOP_ADAPTER_HANDLE handle, uint8_t* index) {
    PeEntering(__func__);
    KopBrakRdmaBlock* pe = PeWithCqp(handle);
    if (pe == nullptr) return KOP_FAILED_ENABLE_QUEUE;
    if (index == nullptr) return 1;
    brakiw_ccq_cqe_info cqe{};
    const int32_t status = pe->Dev.iw_cqp_misc_ops->alloc_local_mac_ipaddr_entry(pe->Cqp, 0, true);
    const uint32_t result = PeCommandDone(pe, status, "alloc_local_mac_ipaddr_entry",
                                          BRAKIW_CQP_OP_ALLOCATE_LOC_MAC_IP_TABLE_ENTRY, &cqe);
    if (result != KOP_SUCCESS) return result;
    // The table has 64 entries: an index beyond it is not one the engine could have handed out.
    if (cqe.op_ret_val >= kPeLocalMacEntries) {
        KopDebugPrint(kPeSharedCodeLogCategory, "%s returned error 0x%x \n", "alloc_local_mac_ipaddr_entry",
                      cqe.op_ret_val);
        return KOP_INITIALIZATION_FAILED;
    }
    *index = static_cast<uint8_t>(cqe.op_ret_val);
    return KOP_SUCCESS;
}

// Type 0 only allocates an entry, type 1 allocates one and fills it, type 2 deletes the entry
// named by *index; other types fail. For type 0 and 1 the index is output, for type 2 input.
uint32_t _KopBrakManagePeIpTable(KOP_ADAPTER_HANDLE handle, const uint8_t* mac, uint32_t ipv4,
                                 const void* addresses, uint32_t length, uint32_t type, uint8_t* index) {
    PeEntering(__func__);
    KopBrakRdmaBlock* pe = PeWithCqp(handle);
    if (pe == nullptr) return KOP_FAILED_ENABLE_QUEUE;
    if (index == nullptr) return 1;
    switch (type) {
    case 0:
        return _KopBrakAllocatePeIpTableEntry(handle, index);
    case 1: {
        // A bad request issues no command and fails as the missing completion would.
        if (mac == nullptr || (ipv4 == 0 && (addresses == nullptr || length == 0))) return KOP_INITIALIZATION_FAILED;
        // Held locally until the add has completed, so the caller never receives the number of an
        // entry that was given back.
        uint8_t allocated = 0;
        const uint32_t result = _KopBrakAllocatePeIpTableEntry(handle, &allocated);
        if (result != KOP_SUCCESS) return result;
        // The entry carries the MAC and the table index. The IP arguments take part in the check
        // above but are not written into it.
        brakiw_local_mac_ipaddr_entry_info info{};
        for (int i = 0; i < 6; ++i) info.mac_addr[i] = mac[i];
        info.entry_idx = allocated;
        const int32_t status = pe->Dev.iw_cqp_misc_ops->add_local_mac_ipaddr_entry(pe->Cqp, &info, 0, true);
        if (PeCommandDone(pe, status, "add_local_mac_ipaddr_entry", BRAKIW_CQP_OP_MANAGE_LOC_MAC_IP_TABLE) !=
            KOP_SUCCESS) {
            // The entry allocated for the add is given back.
            PeDeleteLocalMac(pe, allocated);
            return KOP_INITIALIZATION_FAILED;
        }
        *index = allocated;
        return KOP_SUCCESS;
    }
    case 2:
        // Keeps an index of 64 or more from reaching the engine.
        if (*index >= kPeLocalMacEntries) return KOP_INITIALIZATION_FAILED;
        return PeDeleteLocalMac(pe, *index);
    default:
        return KOP_INITIALIZATION_FAILED;
    }
}

// Fills the caller's domain record with the id. Unlike the table functions it waits for no
// completion, yet it still insists on a running control queue pair.
uint32_t _KopBrakCreateProtectionDomain(KOP_ADAPTER_HANDLE handle, uint16_t pd_id, brakiw_sc_pd* pd) {
    PeEntering(__func__);
    KopBrakRdmaBlock* pe = PeWithCqp(handle);
    if (pe == nullptr) return KOP_FAILED_ENABLE_QUEUE;
    if (pd == nullptr) return 1;
    const int32_t status = pe->Dev.iw_pd_ops->pd_init(&pe->Dev, pd, pd_id);
    if (status == BRAKIW_SUCCESS) return KOP_SUCCESS;
    KopDebugPrint(kPeSharedCodeLogCategory, "%s returned error 0x%x \n", "iwarp_pd_init",
                  static_cast<uint32_t>(status));
    return KOP_INITIALIZATION_FAILED;
}

// Adds or removes one TCP port in the table of ports the engine serves.
// _KopBrakInitializeIwarpResources adds the local port and _KopBrakFreeIwarpResources removes it.
uint32_t _KopBrakManageAcceleratedPortBitVectorTable(KOP_ADAPTER_HANDLE handle, uint16_t port, bool add) {
    PeEntering(__func__);
    KopBrakRdmaBlock* pe = PeWithCqp(handle);
    if (pe == nullptr) return KOP_FAILED_ENABLE_QUEUE;
    brakiw_apbvt_info info{};
    info.port = port;
    info.add = add ? 1 : 0;
    const int32_t status = pe->Dev.iw_cqp_misc_ops->manage_apbvt_entry(pe->Cqp, &info, 0, true);
    return PeCommandDone(pe, status, "manage_apbvt_entry", BRAKIW_CQP_OP_MANAGE_APBVT);
}

namespace {

// The ring takes 32 * 64 = 2048 bytes; the shadow area is a block of its own.
constexpr uint32_t kPeCqEntries = 32, kPeCqEntryBytes = 64, kPeCqShadowBytes = 64;

// Finds both blocks through the addresses kept in the CQ record, since the allocation records were
// local to the init function. Clearing the record sets dev to null, by which other functions
// recognise a CQ that does not exist.
void PeFreeCqBlocks(KOP_ADAPTER_HANDLE handle, brakiw_sc_cq* cq) {
    if (cq->cq_uk.cq_base != nullptr) KopFreeDeviceDmaMemory(handle, cq->cq_uk.cq_base, kBrakIwarpFile, __LINE__);
    if (cq->cq_uk.shadow_area != nullptr)
        KopFreeDeviceDmaMemory(handle, cq->cq_uk.shadow_area, kBrakIwarpFile, __LINE__);
    *cq = {};
}

}  // namespace

// Allocates ring and shadow area, then initialises and creates the CQ through the control queue
// pair. On success the blocks belong to the CQ record and are freed by
// _KopBrakDestroyPeCompletionQueue.
uint32_t _KopBrakInitializePeCompletionQueue(KOP_ADAPTER_HANDLE handle, uint32_t cq_id, brakiw_sc_cq* cq) {
    PeEntering(__func__);
    KopBrakRdmaBlock* pe = PeWithCqp(handle);
    if (pe == nullptr) return KOP_FAILED_ENABLE_QUEUE;
    if (cq == nullptr) return 1;
    brakiw_dma_mem shadow{}, ring{};
    if (!PeDmaAllocate(handle, &shadow, kPeCqShadowBytes, kPeQueueAlignment) ||
        !PeDmaAllocate(handle, &ring, kPeCqEntries * kPeCqEntryBytes, kPeQueueAlignment)) {
        PeDmaFree(handle, &shadow);
        PeDmaFree(handle, &ring);
        return KOP_NOT_ENOUGH_SPACE;
    }
    *cq = {};
    brakiw_cq_init_info info{};
    info.dev = &pe->Dev;
    // Device addresses go into the outer structure and host addresses into the nested one; each
    // pair must describe the same block.
    info.cq_base_pa = ring.pa;
    info.shadow_area_pa = shadow.pa;
    info.cq_uk_init_info.cq_base = static_cast<uint8_t*>(ring.va);
    info.cq_uk_init_info.shadow_area = static_cast<uint64_t*>(shadow.va);
    info.cq_uk_init_info.cq_size = kPeCqEntries;
    info.cq_uk_init_info.cq_id = cq_id;
    int32_t status = pe->Dev.iw_priv_cq_ops->cq_init(cq, &info);
    const char* name = "iwarp_cq_init";
    if (status == BRAKIW_SUCCESS) {
        status = pe->Dev.iw_priv_cq_ops->cq_create(cq, 0, true, true);
        name = "iwarp_cq_create";
    }
    // Handles both kinds of failure: if init or create failed, it logs that stage's name and does
    // not poll.
    const uint32_t result = PeCommandDone(pe, status, name, BRAKIW_CQP_OP_CREATE_CQ);
    if (result != KOP_SUCCESS) {
        PeDmaFree(handle, &shadow);
        PeDmaFree(handle, &ring);
        *cq = {};
    }
    return result;
}

uint32_t _KopBrakDestroyPeCompletionQueue(KOP_ADAPTER_HANDLE handle, brakiw_sc_cq* cq) {
    PeEntering(__func__);
    KopBrakRdmaBlock* pe = PeWithCqp(handle);
    if (pe == nullptr) return KOP_FAILED_ENABLE_QUEUE;
    // A cleared record has a null dev, so destroying the same CQ twice returns 1 and does not free
    // twice.
    if (cq == nullptr || cq->dev == nullptr) return 1;
    const int32_t status = pe->Dev.iw_priv_cq_ops->cq_destroy(cq, 0, true);
    const uint32_t result = PeCommandDone(pe, status, "iwarp_cq_destroy", BRAKIW_CQP_OP_DESTROY_CQ);
    // The engine still holds a CQ whose destroy failed: its ring stays so nothing is written into
    // freed memory.
    if (result == KOP_SUCCESS) PeFreeCqBlocks(handle, cq);
    return result;
}

namespace {

constexpr uint32_t kPeRegionPageSize = 4096;

// Gives back STag `index` of protection domain `pd_id`; a failure is only logged.
void PeDeallocStag(KopBrakRdmaBlock* pe, uint32_t index, uint16_t pd_id) {
    // Also the undo step of a registration that failed halfway, which is why it returns nothing:
    // the caller already has an error to report.
    brakiw_dealloc_stag_info info{};
    info.stag_idx = index;
    info.pd_id = pd_id;
    info.mr = 1;
    const int32_t status = pe->Dev.iw_mr_ops->dealloc_stag(&pe->Dev, &info, 0, true);
    PeCommandDone(pe, status, "dealloc_stag", BRAKIW_CQP_OP_DEALLOC_STAG);
}

}  // namespace

// Works in three stages: allocate the STag, allocate the buffer, register the buffer under the
// STag. A failure undoes the earlier stages, and the caller's stag record is written only when all
// three succeeded.
uint32_t _KopBrakRegisterPeSteeringTag(KOP_ADAPTER_HANDLE handle, brakiw_sc_pd* pd, uint32_t stag_index,
                                       uint32_t length, uint32_t access_rights, KopBrakPeSteeringTag* stag) {
    PeEntering(__func__);
    KopBrakRdmaBlock* pe = PeWithCqp(handle);
    if (pe == nullptr) return KOP_FAILED_ENABLE_QUEUE;
    if (pd == nullptr || stag == nullptr) return 1;
    const uint16_t pd_id = static_cast<uint16_t>(pd->pd_id);
    brakiw_allocate_stag_info alloc{};
    alloc.total_len = length;
    alloc.stag_idx = stag_index;
    alloc.pd_id = pd_id;
    alloc.remote_access = 1;
    alloc.use_pf_rid = 1;
    int32_t status = pe->Dev.iw_mr_ops->alloc_stag(&pe->Dev, &alloc, 0, true);
    uint32_t result = PeCommandDone(pe, status, "alloc_stag", BRAKIW_CQP_OP_ALLOC_STAG);
    if (result != KOP_SUCCESS) return result;
    uint64_t pa = 0;
    void* va = KopAllocateDeviceDmaMemory(handle, length, 0, &pa, kBrakIwarpFile, __LINE__);
    if (va == nullptr) {
        // The engine already holds the STag at this point, so it is handed back before the error
        // is returned.
        PeDeallocStag(pe, stag_index, pd_id);
        return KOP_NOT_ENOUGH_SPACE;
    }
    brakiw_reg_ns_stag_info reg{};
    reg.reg_addr_pa = pa;
    reg.va = reinterpret_cast<uintptr_t>(va);
    reg.total_len = length;
    reg.page_size = kPeRegionPageSize;
    reg.stag_idx = stag_index;
    // Only the low 16 bits reach the engine, while the stag record below keeps the full value.
    reg.access_rights = static_cast<uint16_t>(access_rights);
    reg.pd_id = pd_id;
    // The same key 0 is stored in the stag record, because PeRegionFragment rebuilds the full STag
    // from index and key.
    reg.stag_key = 0;
    reg.use_pf_rid = 1;
    status = pe->Dev.iw_mr_ops->mr_reg_non_shared(&pe->Dev, &reg, 0, true);
    result = PeCommandDone(pe, status, "mr_reg_non_shared", BRAKIW_CQP_OP_REG_MR);
    if (result != KOP_SUCCESS) {
        // The registration did not go through, so the buffer is freed and then the STag is given
        // back.
        KopFreeDeviceDmaMemory(handle, va, kBrakIwarpFile, __LINE__);
        PeDeallocStag(pe, stag_index, pd_id);
        return result;
    }
    stag->BufferVa = va;
    stag->BufferPa = pa;
    stag->Length = length;
    stag->Pd = pd;
    stag->StagIndex = stag_index;
    stag->AccessRights = access_rights;
    stag->StagKey = 0;
    return KOP_SUCCESS;
}

// The STag is withdrawn before the buffer is freed, so the engine loses its claim to the memory
// first. The domain id is read through stag->Pd, so the domain record must still exist when this
// is called.
uint32_t _KopBrakFreePeSteeringTag(KOP_ADAPTER_HANDLE handle, KopBrakPeSteeringTag* stag) {
    PeEntering(__func__);
    KopBrakRdmaBlock* pe = PeWithCqp(handle);
    if (pe == nullptr) return KOP_FAILED_ENABLE_QUEUE;
    if (stag == nullptr) return 1;
    PeDeallocStag(pe, stag->StagIndex, stag->Pd != nullptr ? static_cast<uint16_t>(stag->Pd->pd_id) : 0);
    if (stag->BufferVa != nullptr) KopFreeDeviceDmaMemory(handle, stag->BufferVa, kBrakIwarpFile, __LINE__);
    *stag = {};
    return KOP_SUCCESS;
}

// Makes a single poll call and does not loop; a caller that waits for a completion has to repeat
// it. A status other than success is logged and becomes KOP_INITIALIZATION_FAILED. A CQ that was
// not created gives KOP_FEATURE_NOT_ENABLED_HW.
uint32_t _KopBrakGetWorkQueueCompletion(KopBrakPeQueueResources* resources, brakiw_cq_poll_info* completion) {
    PeEntering(__func__);
    if (resources == nullptr || completion == nullptr) return 1;
    if (resources->Cq.dev == nullptr) return KOP_FEATURE_NOT_ENABLED_HW;
    const int32_t status = iw_cq_poll_completion(&resources->Cq.cq_uk, completion, true);
    if (status == BRAKIW_SUCCESS) return KOP_SUCCESS;
    KopDebugPrint(kPeSharedCodeLogCategory, "%s returned error 0x%x \n", "iw_cq_poll_completion",
                  static_cast<uint32_t>(status));
    return KOP_INITIALIZATION_FAILED;
}

namespace {

constexpr uint32_t kPeQpWorkRequests = 32;
constexpr uint8_t kPeQpFragments = 4;  // send and receive: the 16-bit word 0x0404 of the init information
constexpr uint32_t kPeQpShadowBytes = 64, kPeQpQword18Bytes = 348, kPeQpContextBytes = 256;
// Size of each of the two rings: 4096 bytes over 32 work requests leave 128 bytes, or four 32-byte
// slots, per request.
constexpr uint32_t kPeQpRingBytes = 4096;
// The send ring's 32-byte slots: every slot may carry a work request, so the send queue's ids are
// kept per slot; the receive queue's per work request.
constexpr uint32_t kPeQpSendSlots = kPeQpRingBytes / 32;
constexpr uint8_t kPeSendOpcode = 0x03;

// The host memory of one QP, linked from the QP record (its caller pointer) until the destroy.
struct KopBrakPeQpMemory {
    brakiw_dma_mem Shadow;
    brakiw_dma_mem Qword18;
    brakiw_dma_mem Context;
    brakiw_dma_mem Sq;
    brakiw_dma_mem Rq;
    // One id per slot, 4096 / 32 = 128 ids in 1024 bytes; RqIds has one per work request, 32 ids
    // in 256 bytes.
    uint64_t* SqIds;
    uint64_t* RqIds;
};

// The container goes last because the other pointers are read from it. Only the local pointer is
// nulled, so a caller whose QP record still refers to the memory must clear that record.
void PeFreeQpMemory(KOP_ADAPTER_HANDLE handle, KopBrakPeQpMemory* mem) {
    if (mem == nullptr) return;
    PeDmaFree(handle, &mem->Shadow);
    PeDmaFree(handle, &mem->Qword18);
    PeDmaFree(handle, &mem->Context);
    PeDmaFree(handle, &mem->Sq);
    PeDmaFree(handle, &mem->Rq);
    PeFree(mem->SqIds);
    PeFree(mem->RqIds);
    PeFree(mem);
}

}  // namespace

// Gathers the QP's host memory in one KopBrakPeQpMemory, then runs init, context setup and create.
// The QP record's address is written into the context, so the record must not be moved or copied
// elsewhere while the QP exists.
uint32_t _KopBrakInitializePeQueuePair(KOP_ADAPTER_HANDLE handle, brakiw_sc_pd* pd,
                                       const brakiw_qp_host_ctx_info* host, uint32_t qp_id, brakiw_sc_qp* qp) {
    PeEntering(__func__);
    KopBrakRdmaBlock* pe = PeWithCqp(handle);
    if (pe == nullptr) return KOP_FAILED_ENABLE_QUEUE;
    if (pd == nullptr || host == nullptr || qp == nullptr) return 1;
    KopBrakPeQpMemory* mem = PeAllocate<KopBrakPeQpMemory>();
    if (mem == nullptr) return KOP_NOT_ENOUGH_SPACE;
    *mem = {};
    mem->SqIds = PeAllocate<uint64_t>(kPeQpSendSlots * sizeof(uint64_t));
    mem->RqIds = PeAllocate<uint64_t>(kPeQpWorkRequests * sizeof(uint64_t));
    // The container was zeroed first, so after a partial allocation the free routine sees null for
    // the blocks that were not reached.
    if (mem->SqIds == nullptr || mem->RqIds == nullptr ||
        !PeDmaAllocate(handle, &mem->Shadow, kPeQpShadowBytes, kPeQueueAlignment) ||
        !PeDmaAllocate(handle, &mem->Qword18, kPeQpQword18Bytes, kPeQueueAlignment) ||
        !PeDmaAllocate(handle, &mem->Context, kPeQpContextBytes, kPeQueueAlignment) ||
        !PeDmaAllocate(handle, &mem->Sq, kPeQpRingBytes, kPeQueueAlignment) ||
        !PeDmaAllocate(handle, &mem->Rq, kPeQpRingBytes, kPeQueueAlignment)) {
        PeFreeQpMemory(handle, mem);
        return KOP_NOT_ENOUGH_SPACE;
    }
    KopKMemset(mem->SqIds, 0, kPeQpSendSlots * sizeof(uint64_t));
    KopKMemset(mem->RqIds, 0, kPeQpWorkRequests * sizeof(uint64_t));
    *qp = {};
    brakiw_qp_init_info info{};
    brakiw_qp_uk_init_info& uk = info.qp_uk_init_info;
    uk.sq = static_cast<uint8_t*>(mem->Sq.va);
    uk.rq = static_cast<uint8_t*>(mem->Rq.va);
    uk.shadow_area = static_cast<uint64_t*>(mem->Shadow.va);
    // Must have room for kPeQpSendSlots ids, not just for the 32 work requests given as sq_size.
    uk.sq_wrtrk_array = mem->SqIds;
    uk.rq_wrid_array = mem->RqIds;
    uk.qp_id = qp_id;
    uk.sq_size = kPeQpWorkRequests;
    uk.rq_size = kPeQpWorkRequests;
    uk.max_sq_frag_cnt = kPeQpFragments;
    uk.max_rq_frag_cnt = kPeQpFragments;
    info.pd = pd;
    // The only link back to the host memory after this function returns; the destroy function
    // takes it from the QP record.
    info.caller_ptr = mem;
    info.sq_pa = mem->Sq.pa;
    info.rq_pa = mem->Rq.pa;
    info.host_ctx_pa = mem->Context.pa;
    info.q5_pa = mem->Shadow.pa;  // the engine keeps its send-queue position in the shadow area
    info.q18_pa = mem->Qword18.pa;
    // The completion poll takes the completion context for the QP record and checks its tag.
    brakiw_qp_host_ctx_info context = *host;
    // Written to a copy, since the caller's context is const; a value the caller put in this field
    // is replaced.
    context.qp_compl_ctx = reinterpret_cast<uintptr_t>(qp);
    int32_t status = pe->Dev.iw_priv_qp_ops->qp_init(qp, &info);
    const char* name = "iwarp_qp_init";
    if (status == BRAKIW_SUCCESS) {
        // Fills the context block before the create command, because the engine is given that
        // block's device address as its starting state.
        status = pe->Dev.iw_priv_qp_ops->qp_setctx(qp, static_cast<uint64_t*>(mem->Context.va), &context);
        name = "iwarp_qp_setctx";
    }
    if (status == BRAKIW_SUCCESS) {
        brakiw_create_qp_info create{};
        status = pe->Dev.iw_priv_qp_ops->qp_create(qp, &create, 0, true);
        name = "iwarp_qp_create";
    }
    // Status and name come from the last stage that ran, so a failed init or setctx is reported
    // under its own name and no completion is awaited.
    const uint32_t result = PeCommandDone(pe, status, name, BRAKIW_CQP_OP_CREATE_QP);
    if (result != KOP_SUCCESS) {
        PeFreeQpMemory(handle, mem);
        *qp = {};
    }
    return result;
}

uint32_t _KopBrakDestroyPeQueuePair(KOP_ADAPTER_HANDLE handle, brakiw_sc_qp* qp) {
    PeEntering(__func__);
    KopBrakRdmaBlock* pe = PeWithCqp(handle);
    if (pe == nullptr) return KOP_FAILED_ENABLE_QUEUE;
    // A null dev marks a record that was never created or is already destroyed.
    if (qp == nullptr || qp->dev == nullptr) return 1;
    const int32_t status = pe->Dev.iw_priv_qp_ops->qp_destroy(qp, 0, false, false, true);
    const uint32_t result = PeCommandDone(pe, status, "iwarp_qp_destroy", BRAKIW_CQP_OP_DESTROY_QP);
    // A QP whose destroy failed is still the engine's: its rings stay so nothing is read from or
    // written into freed memory.
    if (result == KOP_SUCCESS) {
        PeFreeQpMemory(handle, static_cast<KopBrakPeQpMemory*>(qp->caller_ptr));
        *qp = {};
    }
    return result;
}

namespace {

// The checks common to both posts; KOP_SUCCESS when the work request may go to the queue.
uint32_t PePostCheck(const KopBrakPeSteeringTag* stag, const KopBrakPeQueueResources* resources) {
    // Null arguments give 1, queues that were not created give KOP_FEATURE_NOT_ENABLED_HW, and a
    // region from another protection domain gives KOP_PROTECTION_DOMAIN_MISMATCH. Domains are
    // compared by id, so two records with the same id match.
    if (stag == nullptr || resources == nullptr) return 1;
    if (resources->Qp.dev == nullptr || resources->Cq.dev == nullptr) return KOP_FEATURE_NOT_ENABLED_HW;
    if (stag->Pd == nullptr || resources->Qp.pd == nullptr || stag->Pd->pd_id != resources->Qp.pd->pd_id) {
        return KOP_PROTECTION_DOMAIN_MISMATCH;
    }
    return KOP_SUCCESS;
}

// The one fragment of a post: the whole region, named by its STag (index and key).
brakiw_sge PeRegionFragment(const KopBrakPeSteeringTag* stag) {
    // The STag has the index in its upper 24 bits and the key in the low 8: index 0x12 with key 0
    // gives 0x1200. An index above 0xFFFFFF would lose its top bits.
    return brakiw_sge{0, stag->Length, stag->StagIndex << 8 | (stag->StagKey & 0xFF)};
}

// Counterpart of PeCommandDone for posts: it turns the status into a KOP code without waiting. The
// outcome of the transfer comes later, from _KopBrakGetWorkQueueCompletion.
uint32_t PePosted(int32_t status, const char* name) {
    if (status == BRAKIW_SUCCESS) return KOP_SUCCESS;
    KopDebugPrint(kPeSharedCodeLogCategory, "%s returned error 0x%x \n", name, static_cast<uint32_t>(status));
    return KOP_INITIALIZATION_FAILED;
}

}  // namespace

uint32_t _KopBrakPostWorkRequestToIwarpSendQueue(const KopBrakPeSteeringTag* stag,
                                                 KopBrakPeQueueResources* resources, uint64_t wr_id) {
    PeEntering(__func__);
    if (const uint32_t check = PePostCheck(stag, resources); check != KOP_SUCCESS) return check;
    brakiw_sge sge = PeRegionFragment(stag);
    brakiw_post_sq_info info{};
    info.wr_id = wr_id;
    info.op_type = kPeSendOpcode;
    // Requests a completion for this send, without which polling the CQ would not report its
    // wr_id.
    info.signaled = 1;
    info.op.send.sg_list = &sge;
    info.op.send.num_sges = 1;
    return PePosted(brakiw_send(&resources->Qp.qp_uk, &info, 0, true), "brakiw_send");
}

// RDMA receives have to be in the queue before the message that fills them arrives, so this is
// called ahead of the peer's send.
uint32_t _KopBrakPostWorkRequestToIwarpReceiveQueue(const KopBrakPeSteeringTag* stag,
                                                    KopBrakPeQueueResources* resources, uint64_t wr_id) {
    PeEntering(__func__);
    if (const uint32_t check = PePostCheck(stag, resources); check != KOP_SUCCESS) return check;
    brakiw_sge sge = PeRegionFragment(stag);
    // Positional initialisers: request id, fragment list, number of fragments.
    brakiw_post_rq_info info{wr_id, &sge, 1};
    return PePosted(brakiw_post_receive(&resources->Qp.qp_uk, &info), "brakiw_post_receive");
}

namespace {

// Used as segment size and as every window below, so the defaults allow one full segment in flight
// at a time.
constexpr uint32_t kPeTestWindow = 1482;

// Used when the configuration brings no TCP settings. Ports, addresses and the ARP index are left
// at zero here and are filled in by _KopBrakInitializeIwarpResources.
brakiw_tcp_offload_info PeDefaultTcp() {
    brakiw_tcp_offload_info tcp{};
    tcp.ipv4 = 1;
    tcp.no_nagle = 1;
    tcp.drop_ooo_seg = 1;
    tcp.ttl = 255;
    tcp.snd_mss = kPeTestWindow;
    tcp.snd_wnd = kPeTestWindow;
    tcp.rcv_wnd = kPeTestWindow;
    tcp.cwnd = kPeTestWindow;
    tcp.max_snd_window = kPeTestWindow;
    tcp.rtt_var = 50;
    tcp.rexmit_thresh = 50;
    return tcp;
}

// Used when the configuration brings no iWARP settings; pd_id is missing because the domain is
// created later.
brakiw_iwarp_offload_info PeDefaultIwarp() {
    brakiw_iwarp_offload_info iw{};
    iw.ord_size = 4;
    iw.wr_rdresp_en = 1;
    iw.rd_enable = 1;
    iw.snd_mark_en = 1;
    iw.rcv_mark_en = 1;
    iw.bind_en = 1;
    iw.fast_reg_en = 1;
    iw.priv_mode_en = 1;
    iw.iwarp_mode = 1;
    iw.rcv_no_mpa_crc = 1;
    return iw;
}

// Hands the status through, so a call can be wrapped and its result tested in one statement.
uint32_t PeResourceStep(uint32_t status, const char* failure) {
    if (status != KOP_SUCCESS) KopDebugPrint(kPeLogCategory, "%s", failure);
    return status;
}

}  // namespace

// Builds a connection from the table entries up to the QP, each part using the earlier ones. A
// failing step returns at once without undoing the others; what has been recorded lets
// _KopBrakFreeIwarpResources take them back. That function tests fields such as Qp.dev and
// LocalPort, so resources should be zeroed before the first call.
uint32_t _KopBrakInitializeIwarpResources(KOP_ADAPTER_HANDLE handle, const KopBrakPeQueueConfig* config,
                                          KopBrakPeQueueResources* resources) {
    PeEntering(__func__);
    if (PeWithCqp(handle) == nullptr) return KOP_FAILED_ENABLE_QUEUE;
    if (config == nullptr || resources == nullptr || config->Mac == nullptr) return 1;
    // Copies are used because addresses, ports and sequence numbers are overwritten below; the
    // caller's structures stay unchanged.
    brakiw_tcp_offload_info tcp = config->Tcp != nullptr ? *config->Tcp : PeDefaultTcp();
    brakiw_iwarp_offload_info iw = config->Iwarp != nullptr ? *config->Iwarp : PeDefaultIwarp();

    uint32_t status = PeResourceStep(_KopBrakManagePeArpTable(handle, config->Mac, config->ArpIndex),
                                     "Failed to initialize ARP Table entry\n");
    if (status != KOP_SUCCESS) return status;
    // Recorded only after the step succeeded, as the index is needed to delete the entry.
    resources->ArpIndex = static_cast<uint16_t>(config->ArpIndex);
    for (int i = 0; i < 6; ++i) resources->Mac[i] = config->Mac[i];

    uint8_t index = 0;
    // Type 1 with no address list requires a nonzero LocalIpv4. The free function in turn takes a
    // nonzero LocalIpv4 as the sign that the entry exists.
    status = PeResourceStep(_KopBrakManagePeIpTable(handle, config->Mac, config->LocalIpv4, nullptr, 0, 1, &index),
                            "Failed to initialize IP Table entry\n");
    if (status != KOP_SUCCESS) {
        resources->LocalMacIndex = 0;
        return status;
    }
    resources->LocalMacIndex = index;
    resources->LocalIpv4 = config->LocalIpv4;
    resources->RemoteIpv4 = config->RemoteIpv4;
    resources->RemotePort = config->RemotePort;

    status = PeResourceStep(_KopBrakManageAcceleratedPortBitVectorTable(handle, config->LocalPort, true),
                            "Failed to initialize APBVT entry\n");
    if (status != KOP_SUCCESS) return status;
    // Serves as data and as a mark: a nonzero port tells the free function that there is a table
    // entry to remove.
    resources->LocalPort = config->LocalPort;

    status = PeResourceStep(_KopBrakCreateProtectionDomain(handle, config->PdId, &resources->Pd),
                            "Failed to initialize Protection Domain\n");
    if (status != KOP_SUCCESS) return status;
    status = PeResourceStep(_KopBrakInitializePeCompletionQueue(handle, config->CqId, &resources->Cq),
                            "Failed to initialize Completion Queue\n");
    if (status != KOP_SUCCESS) return status;

    tcp.src_port = config->LocalPort;
    tcp.dst_port = config->RemotePort;
    // The address fields have several 32-bit words, and an IPv4 address goes into the word at
    // index 3.
    tcp.dest_ip_addr[3] = config->RemoteIpv4;
    // The engine matches the two ends of a connection by their addresses: the local one goes in too.
    tcp.local_ipaddr[3] = config->LocalIpv4;
    tcp.arp_idx = resources->ArpIndex;
    // State and sequence numbers start at zero even if the caller's own TCP settings carried other
    // values.
    tcp.tcp_state = 0;
    tcp.snd_nxt = 0;
    tcp.rcv_nxt = 0;
    tcp.snd_max = 0;
    tcp.snd_wl1 = 0;
    iw.pd_id = static_cast<uint16_t>(resources->Pd.pd_id);
    brakiw_qp_host_ctx_info host{};
    host.tcp_info = &tcp;
    host.iwarp_info = &iw;
    // Send and receive share one CQ, so a single poll sees completions of both kinds.
    host.send_cq_num = resources->Cq.cq_uk.cq_id;
    host.rcv_cq_num = resources->Cq.cq_uk.cq_id;
    host.err_rq_idx = 0;
    host.tcp_info_valid = 1;
    host.iwarp_info_valid = 1;
    return PeResourceStep(_KopBrakInitializePeQueuePair(handle, &resources->Pd, &host, config->QpId, &resources->Qp),
                          "Failed to initialize Queue Pair\n");
}

// Removes the QP, the CQ, the port, the local MAC entry and the ARP entry in that order and stops
// at the first failure. Removed parts are cleared in the record, so a repeated call resumes at the
// part that failed.
uint32_t _KopBrakFreeIwarpResources(KOP_ADAPTER_HANDLE handle, KopBrakPeQueueResources* resources) {
    PeEntering(__func__);
    if (PeWithCqp(handle) == nullptr) return KOP_FAILED_ENABLE_QUEUE;
    if (resources == nullptr) return 1;
    resources->RemoteIpv4 = 0;
    resources->RemotePort = 0;
    uint32_t status = KOP_SUCCESS;
    // The QP names the CQ in its context, so it must go first; if its destroy fails, the CQ is
    // left alone.
    if (resources->Qp.dev != nullptr) status = _KopBrakDestroyPeQueuePair(handle, &resources->Qp);
    if (status == KOP_SUCCESS && resources->Cq.dev != nullptr)
        status = _KopBrakDestroyPeCompletionQueue(handle, &resources->Cq);
    if (PeResourceStep(status, "Failed to free Queue Pair\n") != KOP_SUCCESS) return status;
    if (resources->LocalPort != 0) {
        status = PeResourceStep(_KopBrakManageAcceleratedPortBitVectorTable(handle, resources->LocalPort, false),
                                "Failed to delete APBVT entry\n");
        if (status != KOP_SUCCESS) return status;
        resources->LocalPort = 0;
    }
    if (resources->LocalIpv4 != 0) {
        uint8_t index = resources->LocalMacIndex;
        // Type 2 reads the index as input and needs neither MAC nor address.
        status = PeResourceStep(_KopBrakManagePeIpTable(handle, nullptr, 0, nullptr, 0, 2, &index),
                                "Failed to delete IP Table entry\n");
        if (status != KOP_SUCCESS) return status;
        resources->LocalIpv4 = 0;
        resources->LocalMacIndex = 0;
    }
    // Needs the recorded ArpIndex, which is why that field is reset only after the delete
    // succeeded.
    status = PeResourceStep(_KopBrakManagePeArpTable(handle, nullptr, resources->ArpIndex),
                            "Failed to delete ARP Table entry\n");
    if (status != KOP_SUCCESS) return status;
    for (uint8_t& b : resources->Mac) b = 0;
    resources->ArpIndex = 0;
    return KOP_SUCCESS;
}

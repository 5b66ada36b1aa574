// Adapter module 4: the queue objects the controller keeps in host memory, created through the
// control queue pair (CQP): 64-byte control WQEs, 32-byte completions on the control completion
// queue (CCQ) and 8-byte entries on the completion event queue (CEQ) that name the completion queue
// with news. Start builds the CQP, CCQ, CEQ, the network completion queue and the network queue
// pair; release and reset destroy them. Queue memory is DMA memory reached only through the kernel
// memory copies (it need not be mapped into the process).
#include <cstring>

#include "kopmemory.h"
#include "pell_i.h"

namespace {

constexpr const char* kPellQueueFile = "adapters/module4/pell_queue";
constexpr uint32_t kPellAlign = 4096;
// A status wait gives up after about 100 ms: ten reads, each miss followed by a 10 ms sleep.
constexpr uint32_t kPellStatusPolls = 10;  // 10 ms apart
constexpr uint32_t kPellCqpReady = 1u << 8, kPellCcqReady = 1u << 9, kPellCeqReady = 1u << 11;
// Bit 31 of an event's second 32-bit word, which is bit 63 of the whole 8-byte entry. Cookies are
// shifted right by one so that they never use this bit.
constexpr uint32_t kPellEventValid = 0x80000000;
constexpr uint32_t kPellCqeValid = 0x80000000, kPellCqeControl = 0x100;

// Opcodes sit in the low six bits of a control WQE's Word0 and come back in the low six bits of
// the completion's Flags. For example, 0x4016 & 0x3F is 0x16, which is 22, the CEQ creation.
constexpr uint32_t kPellOpCreateCq = 3, kPellOpDestroyCq = 5, kPellOpCreateCeq = 22, kPellOpDestroyCeq = 24,
                   kPellOpCreateQp = 0, kPellOpDestroyQp = 2;

// A control WQE's fields (every other byte zero).
#pragma pack(push, 1)
struct PellControlWqe {
    uint32_t Word0;
    // The meaning depends on the opcode: event queue << 16 | id for a completion queue, the id for
    // a queue pair, and the entry count for the CEQ.
    uint32_t Word1;
    uint64_t Context;  // echoed in the completion
    uint64_t Reserved10;
    // A physical address: the ring itself for completion and event queues, but the context block
    // for a queue pair.
    uint64_t Address;  // byte 0x18
    uint64_t Cookie;   // byte 0x20
    uint8_t Reserved28[24];
};
// One CCQ entry, copied out whole by _KopPellWaitForCqpCompletion before any field is tested.
struct PellCcqe {
    uint64_t Reserved0;
    uint64_t Context;
    uint32_t Reserved10;
    uint32_t QueuePair;
    uint32_t Error;
    uint32_t Flags;  // bit 31 valid, bit 8 control, bits 0-5 opcode
};
struct PellCqContext {
    uint32_t Reserved0;
    // Only 16 bits wide, so an id must stay below 256 to survive the shift. Id 5 is stored as
    // 0x501.
    uint16_t IdWord;  // id << 8 | 1
    uint16_t Reserved6;
    uint16_t Entries;
    uint8_t Reserved10[6];
    uint64_t Ring;
    uint64_t Cookie;
};
// Holds the physical addresses of both rings, so the rings must be allocated before this context
// is filled in. For port 1, Word0 is 0x1500.
struct PellQpContext {
    uint32_t Word0;  // p << 12 | 0x500
    uint32_t Word1;
    uint64_t SendRing;
    uint64_t ReceiveRing;
};
struct PellRingContext {  // CQP and CEQ
    uint32_t Word0;
    uint32_t Word1;
    uint64_t Ring;
};
#pragma pack(pop)
// These structures are copied byte for byte into device-visible memory, so a changed size or
// offset would silently move fields. The assertions turn that into a build error.
static_assert(sizeof(PellControlWqe) == KOP_PELL_WQE_BYTES && offsetof(PellControlWqe, Address) == 0x18 &&
              offsetof(PellControlWqe, Cookie) == 0x20);
static_assert(sizeof(PellCcqe) == KOP_PELL_CCQE_BYTES && offsetof(PellCcqe, QueuePair) == 0x14 &&
              offsetof(PellCcqe, Flags) == 0x1C);
static_assert(sizeof(PellCqContext) == 32 && offsetof(PellCqContext, IdWord) == 4 &&
              offsetof(PellCqContext, Entries) == 8 && offsetof(PellCqContext, Ring) == 16);
static_assert(sizeof(PellQpContext) == 24 && sizeof(PellRingContext) == 16);

KopPellFamilyState* PellState(KOP_ADAPTER_HANDLE handle) { return _KopPellGetFamilyState(handle); }

// Returns a zeroed block and its physical address, or null when the allocation fails. The zeroing
// matters for rings: readers recognise a new entry by its valid bit, so leftover bytes could pass
// for an event or a completion.
uint8_t* PellDma(KOP_ADAPTER_HANDLE handle, uint32_t bytes, uint64_t* physical) {
    auto* block = static_cast<uint8_t*>(
        KopAllocateDeviceDmaMemory(handle, bytes, kPellAlign, physical, kPellQueueFile, __LINE__));
    if (block != nullptr) KopKMemset(block, 0, bytes);
    return block;
}

// Clears the caller's pointer and physical address along with the memory, so calling it again on
// the same fields does nothing. The teardown paths overlap and depend on this.
void PellDmaFree(KOP_ADAPTER_HANDLE handle, uint8_t** block, uint64_t* physical) {
    if (*block != nullptr) KopFreeDeviceDmaMemory(handle, *block, kPellQueueFile, __LINE__);
    *block = nullptr;
    if (physical != nullptr) *physical = 0;
}

// Waits for one bit of this port's CQP status register. The registers are 8 apart, so port 1 reads
// KOP_PELL_CQP_STATUS + 8. The bit is tested before each sleep, so a queue that is already ready
// costs no delay.
uint32_t PellPollStatus(KOP_ADAPTER_HANDLE handle, uint32_t bit) {
    const uint32_t reg = KOP_PELL_CQP_STATUS + 8 * PellState(handle)->Port;
    for (uint32_t i = 0; i < kPellStatusPolls; ++i) {
        if ((_KopPellReadIndexed(handle, reg) & bit) != 0) return KOP_SUCCESS;
        KopDelayMilliseconds(10);
    }
    return KOP_TIMEOUT_ERROR;
}

// Copies the WQE into the producer slot, moves the producer on, wrapping to slot 0 after the last
// entry, and rings the doorbell. The doorbell must come last, because it announces a slot that has
// to be completely written by then. The control queue pair's number is the port number.
void PellPostControlWqe(KOP_ADAPTER_HANDLE handle, const PellControlWqe& wqe) {
    KopPellFamilyState* state = PellState(handle);
    KopUtoKMemcpy(state->CqpRing + KOP_PELL_WQE_BYTES * state->CqpProducer, &wqe, sizeof(wqe));
    state->CqpProducer = (state->CqpProducer + 1) % KOP_PELL_CQP_ENTRIES;
    _KopPellRingWqeDoorbell(handle, state->Port, 1, true);
}

// Just two completion queue records exist: ids below KOP_PELL_QUEUE_BASE map to slot 0, the CCQ,
// and all others to slot 1, the network queue. Null means that the records are not allocated.
KopPellCompletionQueue* PellCqOf(KopPellFamilyState* state, uint32_t id) {
    if (state->CompletionQueues == nullptr) return nullptr;
    return id < KOP_PELL_QUEUE_BASE ? &state->CompletionQueues[0] : &state->CompletionQueues[1];
}

// The pointer's own value, used as a tag in WQE contexts and cookies. It is not the physical
// address, which is kept separately in the *Physical fields.
uint64_t PellProcessAddress(const void* block) { return reinterpret_cast<uint64_t>(block); }

void PellFreeCq(KOP_ADAPTER_HANDLE handle, KopPellCompletionQueue* cq) {
    PellDmaFree(handle, &cq->Ring, &cq->RingPhysical);
    PellDmaFree(handle, &cq->Context, &cq->ContextPhysical);
}

void PellFreeQpBlocks(KOP_ADAPTER_HANDLE handle, KopPellQueuePair* qp) {
    PellDmaFree(handle, &qp->SendRing, &qp->SendRingPhysical);
    PellDmaFree(handle, &qp->ReceiveRing, &qp->ReceiveRingPhysical);
    PellDmaFree(handle, &qp->Context, &qp->ContextPhysical);
}

// No control queue exists yet to carry a WQE, so this one queue is created through registers: the
// context block describes the ring, two registers receive the block's physical address, and the
// status register reports readiness. On failure both blocks are released before returning.
uint32_t PellCreateCqp(KOP_ADAPTER_HANDLE handle) {
    KopPellFamilyState* state = PellState(handle);
    state->CqpContext = PellDma(handle, sizeof(PellRingContext), &state->CqpContextPhysical);
    state->CqpRing = PellDma(handle, KOP_PELL_CQP_ENTRIES * KOP_PELL_WQE_BYTES, &state->CqpRingPhysical);
    // Both allocations are attempted before either is checked. The cleanup copes with whichever
    // one is null.
    if (state->CqpContext == nullptr || state->CqpRing == nullptr) {
        PellDmaFree(handle, &state->CqpContext, &state->CqpContextPhysical);
        PellDmaFree(handle, &state->CqpRing, &state->CqpRingPhysical);
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    const PellRingContext context{0x400, 0, state->CqpRingPhysical};
    KopUtoKMemcpy(state->CqpContext, &context, sizeof(context));
    const uint32_t p = state->Port;
    // The context block must be filled before its address is handed over. The address goes in two
    // halves, high half first; for port 1 these are registers 12 and 8.
    _KopPellWriteIndexed(handle, 8 * p + 4, static_cast<uint32_t>(state->CqpContextPhysical >> 32));
    _KopPellWriteIndexed(handle, 8 * p, static_cast<uint32_t>(state->CqpContextPhysical));
    const uint32_t status = PellPollStatus(handle, kPellCqpReady);
    if (status != KOP_SUCCESS) {
        PellDmaFree(handle, &state->CqpContext, &state->CqpContextPhysical);
        PellDmaFree(handle, &state->CqpRing, &state->CqpRingPhysical);
    }
    return status;
}

// Creates the CCQ (id below KOP_PELL_QUEUE_BASE) or the network completion queue, which differ in
// entry count, entry size and in how success is detected. The records must already exist, and the
// CQP must be running to take the WQE.
uint32_t PellCreateCq(KOP_ADAPTER_HANDLE handle, uint32_t id, uint32_t event_queue) {
    KopPellFamilyState* state = PellState(handle);
    KopPellCompletionQueue* cq = PellCqOf(state, id);
    const bool ccq = id < KOP_PELL_QUEUE_BASE;
    cq->Entries = ccq ? KOP_PELL_CCQ_ENTRIES : KOP_PELL_NIC_CQ_ENTRIES;
    const uint32_t element = ccq ? KOP_PELL_CCQE_BYTES : KOP_PELL_NIC_CQE_BYTES;
    cq->Ring = PellDma(handle, cq->Entries * element, &cq->RingPhysical);
    if (cq->Ring == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    cq->Index = 0;
    cq->EventQueue = state->EventQueue;
    cq->Id = id;
    // A context block left from an earlier creation is reused, while the ring is allocated anew.
    // The cookie is derived from this block's address, so the block must exist before
    // _KopPellCqCookie is called.
    if (cq->Context == nullptr) cq->Context = PellDma(handle, sizeof(PellCqContext), &cq->ContextPhysical);
    if (cq->Context == nullptr) {
        PellFreeCq(handle, cq);
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    PellCqContext context{};
    context.IdWord = static_cast<uint16_t>(id << 8 | 1);
    context.Entries = static_cast<uint16_t>(cq->Entries);
    context.Ring = cq->RingPhysical;
    context.Cookie = _KopPellCqCookie(cq);
    KopUtoKMemcpy(cq->Context, &context, sizeof(context));
    PellControlWqe wqe{};
    // The entry count fills the upper half, and the low six bits of 0x403 give opcode 3. A queue
    // of 128 entries would yield 0x00800403.
    wqe.Word0 = cq->Entries << 16 | 0x403;
    wqe.Word1 = event_queue << 16 | id;
    wqe.Context = PellProcessAddress(cq->Context);
    wqe.Address = cq->RingPhysical;
    wqe.Cookie = _KopPellCqCookie(cq);
    PellPostControlWqe(handle, wqe);
    // The CCQ cannot report its own creation: its status bit tells.
    const uint32_t status = ccq ? PellPollStatus(handle, kPellCcqReady)
                                : _KopPellWaitForCqpCompletion(handle, state->Port, kPellOpCreateCq, false, nullptr);
    // A CCQ that did not become ready keeps its blocks here. PellDestroyCq or
    // _KopPellFreeQueueRecords releases them later.
    if (status != KOP_SUCCESS && !ccq) PellFreeCq(handle, cq);
    return status;
}

// Only the context block is allocated here; the event ring belongs to the records and was made by
// _KopPellAllocateQueueRecords. The CCQ must already work, since it carries this command's
// completion.
uint32_t PellCreateCeq(KOP_ADAPTER_HANDLE handle) {
    KopPellFamilyState* state = PellState(handle);
    KopPellEventQueue* eq = state->EventQueue;
    if (eq->Context == nullptr) eq->Context = PellDma(handle, sizeof(PellRingContext), &eq->ContextPhysical);
    if (eq->Context == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    const PellRingContext context{0x80000020, 0, eq->RingPhysical};
    KopUtoKMemcpy(eq->Context, &context, sizeof(context));
    PellControlWqe wqe{};
    // The port goes in from bit 8 up: port 1 gives 0x4116, whose low six bits are still opcode 22.
    wqe.Word0 = uint32_t{state->Port} << 8 | 0x4016;
    wqe.Word1 = KOP_PELL_CEQ_ENTRIES;
    wqe.Context = PellProcessAddress(state->CompletionQueues[0].Context);
    wqe.Address = eq->RingPhysical;
    PellPostControlWqe(handle, wqe);
    // The poll's result is dropped because the CCQ entry read next decides the outcome. That wait
    // skips the event check, as the event queue is itself what is being created.
    static_cast<void>(PellPollStatus(handle, kPellCeqReady));
    const uint32_t status = _KopPellWaitForCqpCompletion(handle, state->Port, kPellOpCreateCeq, true, nullptr);
    // Just the context is released. The ring stays with the event queue record for another
    // attempt.
    if (status != KOP_SUCCESS) PellDmaFree(handle, &eq->Context, &eq->ContextPhysical);
    return status;
}

}  // namespace

// Allocates both rings and the context, fills in the record and posts the create command, then
// waits for its completion. The network completion queue and the CEQ must already be up, because
// the wait expects an event as well as a CCQ entry.
uint32_t _KopPellCreateNicQp(KOP_ADAPTER_HANDLE handle, uint32_t id) {
    KopPellFamilyState* state = PellState(handle);
    // Ids below the base belong to the control queues.
    if (id < KOP_PELL_QUEUE_BASE) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES | KOP_DEBUG_DIAGNOSTIC, "Bad QP id %d\n", id);
        return KOP_INITIALIZATION_FAILED;
    }
    KopPellQueuePair* qp = &state->QueuePairs[0];
    qp->SendRing = PellDma(handle, KOP_PELL_SQ_ENTRIES * KOP_PELL_WQE_BYTES, &qp->SendRingPhysical);
    qp->ReceiveRing = PellDma(handle, KOP_PELL_RQ_ENTRIES * KOP_PELL_WQE_BYTES, &qp->ReceiveRingPhysical);
    if (qp->Context == nullptr) qp->Context = PellDma(handle, sizeof(PellQpContext), &qp->ContextPhysical);
    if (qp->SendRing == nullptr || qp->ReceiveRing == nullptr || qp->Context == nullptr) {
        PellFreeQpBlocks(handle, qp);
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    qp->SendEntries = KOP_PELL_SQ_ENTRIES;
    qp->ReceiveEntries = KOP_PELL_RQ_ENTRIES;
    // Send and receive completions share the one network completion queue, so whoever reads it has
    // to handle both kinds.
    qp->SendCq = &state->CompletionQueues[1];
    qp->ReceiveCq = &state->CompletionQueues[1];
    qp->Id = id;
    qp->Function = state->Port;
    const PellQpContext context{uint32_t{state->Port} << 12 | 0x500, 0, qp->SendRingPhysical, qp->ReceiveRingPhysical};
    KopUtoKMemcpy(qp->Context, &context, sizeof(context));
    PellControlWqe wqe{};
    wqe.Word0 = 0x258000;
    wqe.Word1 = id;
    wqe.Context = PellProcessAddress(state->CompletionQueues[1].Context);
    // Unlike the completion queue commands, this one points to the context block, which in turn
    // names the two rings.
    wqe.Address = qp->ContextPhysical;
    PellPostControlWqe(handle, wqe);
    const uint32_t status = _KopPellWaitForCqpCompletion(handle, state->Port, kPellOpCreateQp, false, nullptr);
    // Releasing the blocks also nulls qp->Context, which is how _KopPellDestroyNicQp recognises a
    // queue pair that was never created.
    if (status != KOP_SUCCESS) PellFreeQpBlocks(handle, qp);
    return status;
}

// A bad id, missing records or a queue pair that was never created all count as success, so
// teardown can call this after a partial start. The blocks are released whatever the wait returns,
// and a second call then finds no context and posts nothing.
uint32_t _KopPellDestroyNicQp(KOP_ADAPTER_HANDLE handle, uint32_t id) {
    KopPellFamilyState* state = PellState(handle);
    if (id < KOP_PELL_QUEUE_BASE) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES | KOP_DEBUG_DIAGNOSTIC, "Bad QP id %d\n", id);
        return KOP_SUCCESS;
    }
    if (state->QueuePairs == nullptr) return KOP_SUCCESS;
    KopPellQueuePair* qp = &state->QueuePairs[0];
    if (qp->Context == nullptr) return KOP_SUCCESS;  // never created
    PellControlWqe wqe{};
    wqe.Word0 = 0x50002;
    wqe.Word1 = id;
    wqe.Context = PellProcessAddress(state->CompletionQueues[0].Context);
    wqe.Address = qp->ContextPhysical;
    PellPostControlWqe(handle, wqe);
    const uint32_t status = _KopPellWaitForCqpCompletion(handle, state->Port, kPellOpDestroyQp, false, nullptr);
    if (status != KOP_SUCCESS) KopDebugPrint(KOP_DEBUG_RESET, "Completion for Destroy QP WQE errored out\n");
    PellFreeQpBlocks(handle, qp);
    return status;
}

namespace {

// Posts the destroy command with the same ring address and cookie that creation used. Both must be
// read before PellFreeCq, which clears them; a null context would turn the cookie into 0.
uint32_t PellDestroyCq(KOP_ADAPTER_HANDLE handle, uint32_t id, uint32_t event_queue) {
    KopPellFamilyState* state = PellState(handle);
    KopPellCompletionQueue* cq = PellCqOf(state, id);
    if (cq == nullptr || cq->Ring == nullptr) return KOP_SUCCESS;  // never created
    PellControlWqe wqe{};
    wqe.Word0 = 0x200405;
    wqe.Word1 = event_queue << 16 | id;
    wqe.Context = PellProcessAddress(cq->Context);
    wqe.Address = cq->RingPhysical;
    wqe.Cookie = _KopPellCqCookie(cq);
    PellPostControlWqe(handle, wqe);
    uint32_t status = KOP_SUCCESS;
    // The id equals the port only for the CCQ. Its completion would have to arrive in the very
    // queue being destroyed, so no wait is made for it.
    if (id != state->Port) status = _KopPellWaitForCqpCompletion(handle, state->Port, kPellOpDestroyCq, false, nullptr);
    PellFreeCq(handle, cq);
    return status;
}

// In _KopPellDestroyQueues the CCQ is already gone at this point, so no completion can be read and
// a fixed 10 ms delay stands in its place. The event ring is kept for the next start; only the
// context is released.
void PellDestroyCeq(KOP_ADAPTER_HANDLE handle) {
    KopPellFamilyState* state = PellState(handle);
    KopPellEventQueue* eq = state->EventQueue;
    if (eq == nullptr || eq->Context == nullptr) return;
    PellControlWqe wqe{};
    wqe.Word0 = uint32_t{state->Port} << 8 | 0x18;
    wqe.Word1 = KOP_PELL_CEQ_ENTRIES;
    wqe.Context = PellProcessAddress(state->CompletionQueues[0].Context);
    wqe.Address = eq->RingPhysical;
    PellPostControlWqe(handle, wqe);
    KopDelayMilliseconds(10);
    PellDmaFree(handle, &eq->Context, &eq->ContextPhysical);
}

}  // namespace

// The tag by which an event names its completion queue. The shift frees bit 63 for the event's
// valid flag: a context at 0xFFFF800000002000 gives 0x7FFFC00000001000. Blocks are requested with
// 4096-byte alignment, so the bit shifted out is zero.
uint64_t _KopPellCqCookie(const KopPellCompletionQueue* cq) { return PellProcessAddress(cq->Context) >> 1; }

// Packs the count from bit 24, the send flag in bit 23 and the queue number in the low 18 bits.
// One WQE sent on queue 1 writes 0x01800001. The count must fit in 8 bits.
void _KopPellRingWqeDoorbell(KOP_ADAPTER_HANDLE handle, uint32_t queue_pair, uint32_t count, bool send) {
    _KopPellWriteMac(handle, KOP_PELL_WQE_DOORBELL, count << 24 | (send ? 0x800000u : 0u) | (queue_pair & 0x3FFFF));
}

// Packs the count from bit 16 and the queue id in the low 15 bits: queue 1 with count 1 writes
// 0x20010001. A count of 0x2000 or more would run into the fixed bit 29.
void _KopPellArmCq(KOP_ADAPTER_HANDLE handle, uint32_t cq, uint32_t count) {
    _KopPellWriteMac(handle, KOP_PELL_CQ_DOORBELL, 0x20000000u | count << 16 | (cq & 0x7FFF));
}

// Looks at the current entry without consuming it, so a caller can inspect the cookie and leave
// the event in place. The cookie is written even when the result is false and means nothing then.
bool _KopPellReadEvent(KopPellEventQueue* eq, uint64_t* cookie) {
    uint32_t words[2] = {};
    KopKtoUMemcpy(words, eq->Ring + KOP_PELL_CEQE_BYTES * eq->Index, sizeof(words));
    *cookie = uint64_t{words[1] & ~kPellEventValid} << 32 | words[0];
    return (words[1] & kPellEventValid) != 0;
}

// Clears the valid bit in the ring before moving on. Otherwise the same entry would look like a
// new event once the index had gone round the ring. The caller must have seen a valid entry first.
void _KopPellConsumeEvent(KopPellEventQueue* eq) {
    uint32_t words[2] = {};
    uint8_t* entry = eq->Ring + KOP_PELL_CEQE_BYTES * eq->Index;
    KopKtoUMemcpy(words, entry, sizeof(words));
    words[1] &= ~kPellEventValid;
    KopUtoKMemcpy(entry, words, sizeof(words));
    eq->Index = (eq->Index + 1) % eq->Entries;
}

// Checks the outcome of the command just posted. Despite the name it does not poll: it sleeps 1
// ms, looks once and fails if the event or the completion is not there. The event must carry the
// CCQ's cookie, unless skip_event is set. On success the completion is consumed and the CCQ is
// armed again for the next command.
uint32_t _KopPellWaitForCqpCompletion(KOP_ADAPTER_HANDLE handle, uint32_t ccq_id, uint32_t opcode, bool skip_event,
                                      uint64_t* context) {
    KopPellFamilyState* state = PellState(handle);
    KopPellCompletionQueue* ccq = &state->CompletionQueues[0];
    KopDelayMilliseconds(1);
    if (!skip_event) {
        uint64_t cookie = 0;
        // A foreign event is left where it is for its owner.
        if (!_KopPellReadEvent(state->EventQueue, &cookie) || cookie != _KopPellCqCookie(ccq))
            return KOP_INITIALIZATION_FAILED;
        _KopPellConsumeEvent(state->EventQueue);
    }
    PellCcqe cqe{};
    KopKtoUMemcpy(&cqe, ccq->Ring + KOP_PELL_CCQE_BYTES * ccq->Index, sizeof(cqe));
    // All four tests must pass: valid, expected opcode, control flag set and no error. A good
    // completion queue creation has 0x80000103 among its Flags bits. On a mismatch the CCQ index
    // stays where it is.
    if ((cqe.Flags & kPellCqeValid) == 0 || (cqe.Flags & 0x3F) != opcode || (cqe.Flags & kPellCqeControl) == 0 ||
        cqe.Error != 0)
        return KOP_INITIALIZATION_FAILED;
    ccq->Index = (ccq->Index + 1) % ccq->Entries;
    KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "QP ID in check completion for Control WQE %d\n", cqe.QueuePair);
    KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Completion context in the CQE for Create Completion NIC QP  HIGH %x  LOW %x\n",
                  static_cast<uint32_t>(cqe.Context >> 32), static_cast<uint32_t>(cqe.Context));
    if (context != nullptr) *context = cqe.Context;
    // Without arming the CCQ again, the next command's completion would not be announced by an
    // event, and waits that require one would fail.
    _KopPellArmCq(handle, ccq_id, 1);
    return KOP_SUCCESS;
}

// Allocates the host records and event ring once and keeps them across restarts. A non-null
// EventQueue stands for the whole set, because a failure among these allocations frees everything
// and nulls the pointers. Transmit and receive resources are requested on each call, and a failure
// there leaves the records in place.
uint32_t _KopPellAllocateQueueRecords(KOP_ADAPTER_HANDLE handle) {
    KopPellFamilyState* state = PellState(handle);
    if (state->EventQueue == nullptr) {
        state->EventQueue =
            static_cast<KopPellEventQueue*>(KopAllocateMemory(sizeof(KopPellEventQueue), kPellQueueFile, __LINE__));
        state->CompletionQueues = static_cast<KopPellCompletionQueue*>(
            KopAllocateMemory(2 * sizeof(KopPellCompletionQueue), kPellQueueFile, __LINE__));
        state->QueuePairs =
            static_cast<KopPellQueuePair*>(KopAllocateMemory(sizeof(KopPellQueuePair), kPellQueueFile, __LINE__));
        if (state->EventQueue == nullptr || state->CompletionQueues == nullptr || state->QueuePairs == nullptr) {
            _KopPellFreeQueueRecords(handle);
            return KOP_INITIALIZATION_FAILED;
        }
        // Later code reads a null Ring or Context as "not created", so the records must start out
        // zeroed.
        std::memset(static_cast<void*>(state->EventQueue), 0, sizeof(KopPellEventQueue));
        std::memset(static_cast<void*>(state->CompletionQueues), 0, 2 * sizeof(KopPellCompletionQueue));
        std::memset(static_cast<void*>(state->QueuePairs), 0, sizeof(KopPellQueuePair));
        KopPellEventQueue* eq = state->EventQueue;
        eq->Entries = KOP_PELL_CEQ_ENTRIES;
        eq->Ring = PellDma(handle, KOP_PELL_CEQ_ENTRIES * KOP_PELL_CEQE_BYTES, &eq->RingPhysical);
        if (eq->Ring == nullptr) {
            _KopPellFreeQueueRecords(handle);
            return KOP_INITIALIZATION_FAILED;
        }
    }
    uint32_t status = _KopPellAllocateTransmitResources(handle, 0xFFFFFFFF, 0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_RESET, "KopPellStartAdapter failed to allocate TX resources\n");
        return status;
    }
    status = _KopPellAllocateReceiveResources(handle, 0xFFFFFFFF, 0);
    if (status != KOP_SUCCESS) KopDebugPrint(KOP_DEBUG_RESET, "KopPellStartAdapter failed to allocate RX resources\n");
    return status;
}

// Brings kept records back to their starting state before the queues are built. The event ring is
// wiped together with its index, since an old valid bit at slot 0 would be taken for a new event.
// Block pointers are left alone so that existing context blocks can be reused.
void _KopPellResetQueueRecords(KOP_ADAPTER_HANDLE handle) {
    KopPellFamilyState* state = PellState(handle);
    KopPellEventQueue* eq = state->EventQueue;
    KopKMemset(eq->Ring, 0, KOP_PELL_CEQ_ENTRIES * KOP_PELL_CEQE_BYTES);
    eq->Index = 0;
    for (uint32_t i = 0; i < 2; ++i) {
        KopPellCompletionQueue& cq = state->CompletionQueues[i];
        cq.Index = 0;
        // Zero only until PellCreateCq sets the real count. _KopPellWaitForCqpCompletion divides
        // by it, so the CCQ has to be created before any wait.
        cq.Entries = 0;
        cq.EventQueue = nullptr;
    }
    KopPellQueuePair& qp = state->QueuePairs[0];
    qp.PendingTx = 0;
    qp.TxCompletionIndex = 0;
    qp.SendProducer = 0;
    qp.ReceiveProducer = 0;
    qp.ReceiveConsumer = 0;
    qp.Flags = 0;
}

// The order follows the dependencies: the CQP carries every later command, the CCQ reports their
// completions, the CEQ announces those completions, and the queue pair needs the network
// completion queue. A failure returns at once with the earlier queues still standing, for
// _KopPellDestroyQueues to take down.
uint32_t _KopPellBuildQueues(KOP_ADAPTER_HANDLE handle) {
    KopPellFamilyState* state = PellState(handle);
    uint32_t status = _KopPellAllocateQueueRecords(handle);
    if (status != KOP_SUCCESS) return status;
    _KopPellResetQueueRecords(handle);
    const uint32_t p = state->Port;
    // The control queues use the port number as their id, while the network completion queue and
    // queue pair share this second id.
    const uint32_t base = _KopPellQueueId(state);
    status = PellCreateCqp(handle);
    if (status == KOP_SUCCESS) status = PellCreateCq(handle, p, p);
    if (status != KOP_SUCCESS) return status;
    // The CCQ is armed before the first command whose completion is read from it.
    _KopPellArmCq(handle, p, KOP_PELL_CCQ_ENTRIES);
    status = PellCreateCeq(handle);
    if (status == KOP_SUCCESS) status = PellCreateCq(handle, base, p);
    if (status == KOP_SUCCESS) status = _KopPellCreateNicQp(handle, base);
    if (status != KOP_SUCCESS) return status;
    // The counts are set only once every queue exists.
    state->TxQueueCount = 1;
    state->RxQueueCount = 1;
    return KOP_SUCCESS;
}

// Completes the start after _KopPellBuildQueues: receive buffers are posted, events left over from
// setup are discarded, and the network completion queue is armed last.
uint32_t _KopPellFinishQueues(KOP_ADAPTER_HANDLE handle) {
    KopPellFamilyState* state = PellState(handle);
    _KopPellPostReceiveBuffers(handle);
    _KopPellDrainEventQueue(handle);
    _KopPellArmCq(handle, _KopPellQueueId(state), KOP_PELL_NIC_CQ_ENTRIES);
    return KOP_SUCCESS;
}

// Discards pending events whatever their cookie, unlike _KopPellWaitForCqpCompletion, which leaves
// foreign ones alone. It stops at the first entry that is not valid, and sleeps 1 ms before each
// look to let late events arrive.
void _KopPellDrainEventQueue(KOP_ADAPTER_HANDLE handle) {
    KopPellEventQueue* eq = PellState(handle)->EventQueue;
    if (eq == nullptr || eq->Ring == nullptr) return;
    for (uint32_t i = 0; i < eq->Entries; ++i) {  // at most one lap of the ring
        KopDelayMilliseconds(1);
        uint64_t cookie = 0;
        if (!_KopPellReadEvent(eq, &cookie)) return;
        _KopPellConsumeEvent(eq);
    }
}

// Takes the queues down with users before what they use: queue pair, its completion queue, CCQ,
// CEQ. The CQP memory goes last, because each of those destroy commands is posted through it.
// Individual failures are ignored so that the rest is still torn down, and the result is always
// success.
uint32_t _KopPellDestroyQueues(KOP_ADAPTER_HANDLE handle) {
    KopPellFamilyState* state = PellState(handle);
    if (state->CompletionQueues != nullptr) {
        const uint32_t base = _KopPellQueueId(state);
        static_cast<void>(_KopPellDestroyNicQp(handle, base));
        static_cast<void>(PellDestroyCq(handle, base, state->Port));
        static_cast<void>(PellDestroyCq(handle, state->Port, state->Port));
        PellDestroyCeq(handle);
    }
    // The next CQP gets a new ring, so posting must start again from slot 0.
    state->CqpProducer = 0;
    PellDmaFree(handle, &state->CqpRing, &state->CqpRingPhysical);
    PellDmaFree(handle, &state->CqpContext, &state->CqpContextPhysical);
    return KOP_SUCCESS;
}

// Releases everything _KopPellAllocateQueueRecords set up, plus any DMA blocks still held. It
// posts no commands, so live queues must first go through _KopPellDestroyQueues.
void _KopPellFreeQueueRecords(KOP_ADAPTER_HANDLE handle) {
    KopPellFamilyState* state = PellState(handle);
    static_cast<void>(_KopPellFreeTransmitResources(handle));
    static_cast<void>(_KopPellFreeReceiveResources(handle));
    // Blocks a failed creation or an unfinished teardown left behind.
    if (state->QueuePairs != nullptr) PellFreeQpBlocks(handle, &state->QueuePairs[0]);
    if (state->CompletionQueues != nullptr)
        for (uint32_t i = 0; i < 2; ++i) PellFreeCq(handle, &state->CompletionQueues[i]);
    if (state->EventQueue != nullptr) {
        PellDmaFree(handle, &state->EventQueue->Ring, &state->EventQueue->RingPhysical);
        PellDmaFree(handle, &state->EventQueue->Context, &state->EventQueue->ContextPhysical);
    }
    PellDmaFree(handle, &state->CqpRing, &state->CqpRingPhysical);
    PellDmaFree(handle, &state->CqpContext, &state->CqpContextPhysical);
    // The records are freed after the DMA blocks because they hold the only pointers to them.
    // Nulling the three pointers makes the next _KopPellAllocateQueueRecords start afresh.
    KopFreeMemory(state->EventQueue, kPellQueueFile, __LINE__);
    KopFreeMemory(state->CompletionQueues, kPellQueueFile, __LINE__);
    KopFreeMemory(state->QueuePairs, kPellQueueFile, __LINE__);
    state->EventQueue = nullptr;
    state->CompletionQueues = nullptr;
    state->QueuePairs = nullptr;
}

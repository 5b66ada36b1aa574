// The engine's tables of one iWARP test connection against the emulated adapter opened through
// module 5: the local MAC/IP table, the accelerated port bit vector, the protection domain and the
// completion queue. Bad requests post nothing; a failed add gives back the entry it allocated; a CQ
// the engine refuses leaves no memory behind.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "../adapters/module5/brak_i.h"
#include "../adapters/module5/brak_iwarp.h"
#include "../adapters/module5/brakiw_mr.h"
#include "../adapters/module5/brakiw_osdep.h"
#include "../adapters/module5/brakiw_qp.h"
#include "../adapters/module5/brakiw_status.h"
#include "../adapters/module5/brakiw_type.h"
#include "devices/brak/brakpe.h"
#include "devices/emufault.h"
#include "emukopdriver.h"
#include "kopstatus.h"
#include "support/brakadapter.h"

namespace brakiw_tables_test {

namespace {

// The bytes stand in transmission order, which is how the calls under test take a MAC address.
constexpr uint8_t kMac[6] = {0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x0C};
// The same address as one number, first byte highest: 00 1B 21 0A 0B 0C becomes 0x001B210A0B0C.
// The emulated engine's table holds addresses in this form, so the two constants must change
// together.
constexpr uint64_t kMacWord = 0x001B210A0B0Cull;
constexpr uint32_t kIp = 0xC0A80001;

// Each test starts with an open adapter and a running protocol engine, calls the module's
// functions through Handle, and then compares three things: the returned status, the caller's
// record and the emulated engine's own state. Reading the engine's state directly shows that a
// command arrived with the right contents, which a status alone cannot. The DMA block count shows
// whether memory was kept or given back.
class BrakiwTablesTest : public BrakModuleTest {
protected:
    // The order is fixed: opening the module yields the Handle that the engine bring-up needs. A
    // failed ASSERT here skips the test body, but TearDown still runs, hence its check for a null
    // Handle.
    void SetUp() override {
        ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
        ASSERT_EQ(_KopBrakInitializeProtocolEngine(Handle, 0, true), KOP_SUCCESS);
    }
    void TearDown() override {
        if (Handle != nullptr) {
            // A test may already have released the engine itself, as WithoutControlQueuePair does,
            // so a second release has to succeed too. EXPECT rather than ASSERT lets the base
            // class clean up even when the release fails.
            EXPECT_EQ(_KopBrakReleaseProtocolEngine(Handle), KOP_SUCCESS);
        }
        // Comes last because the release above still needs the open adapter.
        BrakModuleTest::TearDown();
    }
    // A reference to the live state, not a snapshot: a test that wants the value from before a
    // call has to copy it first.
    emu::EmuBrakPeState& Pe() { return Model().Pe; }
    // The bring-up holds DMA blocks of its own, so the tests compare with a count taken at their
    // start and not with zero.
    size_t DmaBlocks() { return Host->host().Component<emu::EmuKopDriver>().Blocks().size(); }
};

TEST_F(BrakiwTablesTest, LocalMacTable_AllocateAddDelete) {
    // Preset to a value the test does not expect, so that the 0 checked below must have been
    // written by the call.
    uint8_t first = 0xFF;
    ASSERT_EQ(_KopBrakAllocatePeIpTableEntry(Handle, &first), KOP_SUCCESS);
    EXPECT_EQ(first, 0);
    uint8_t index = 0xFF;
    // Type 1 is the add. It takes two commands, an allocate and then the write of the address, and
    // returns the entry it got through the last argument. Entry 0 is already held, so this one
    // gets 1.
    ASSERT_EQ(_KopBrakManagePeIpTable(Handle, kMac, kIp, nullptr, 0, 1, &index), KOP_SUCCESS);
    EXPECT_EQ(index, 1);  // the engine's next free entry
    // The count is checked before the entry is read, because [] on a map would create a missing
    // entry and hide its absence.
    ASSERT_EQ(Pe().LocalMacs.count(1), 1u);
    EXPECT_EQ(Pe().LocalMacs[1], kMacWord);
    // Without an IPv4 address an address buffer stands in; its contents do not enter the command.
    const uint8_t ipv6[16] = {0xFE, 0x80};
    uint8_t second = 0xFF;
    ASSERT_EQ(_KopBrakManagePeIpTable(Handle, kMac, 0, ipv6, sizeof(ipv6), 1, &second), KOP_SUCCESS);
    EXPECT_EQ(second, 2);
    // Type 0 is the allocate operation.
    uint8_t third = 0xFF;
    // An allocate needs neither MAC nor address, just the place for the index. Entries 0, 1 and 2
    // are held by now.
    ASSERT_EQ(_KopBrakManagePeIpTable(Handle, nullptr, 0, nullptr, 0, 0, &third), KOP_SUCCESS);
    EXPECT_EQ(third, 3);

    // Type 2 is the delete, and here index is an input: it still holds the 1 that the add
    // returned.
    ASSERT_EQ(_KopBrakManagePeIpTable(Handle, nullptr, 0, nullptr, 0, 2, &index), KOP_SUCCESS);
    EXPECT_EQ(Pe().LocalMacs.count(1), 0u);
    // The engine refuses to delete an entry it does not hold.
    EXPECT_EQ(_KopBrakManagePeIpTable(Handle, nullptr, 0, nullptr, 0, 2, &index), KOP_INITIALIZATION_FAILED);
    // The freed entry is handed out again.
    ASSERT_EQ(_KopBrakAllocatePeIpTableEntry(Handle, &index), KOP_SUCCESS);
    // Entries 0, 2 and 3 are still held, so the gap at 1 is filled before a new entry 4 is used.
    EXPECT_EQ(index, 1);
}

TEST_F(BrakiwTablesTest, LocalMacTable_BadRequestsPostNothing) {
    const uint8_t buffer[4] = {};
    // One refused request with the arguments of _KopBrakManagePeIpTable in call order, followed by
    // the status it must return.
    struct Case {
        const char* name;
        const uint8_t* mac;
        uint32_t ipv4;
        const void* addresses;
        uint32_t length;
        uint32_t type;
        // Goes in as the entry to delete. The add rows have no use for it as an input.
        uint8_t index;
        uint32_t status;
    };
    // The two delete rows try 64, which is already refused, and 255, the largest value a uint8_t
    // can carry. The last two rows each break one half of the address buffer: a null pointer with
    // length 4, then a valid pointer with length 0. When the IPv4 address is zero, both a pointer
    // and a length are required.
    const Case cases[] = {
        {"delete index 64", nullptr, 0, nullptr, 0, 2, 64, KOP_INITIALIZATION_FAILED},
        {"delete index 255", nullptr, 0, nullptr, 0, 2, 255, KOP_INITIALIZATION_FAILED},
        {"unknown type", kMac, kIp, nullptr, 0, 3, 0, KOP_INITIALIZATION_FAILED},
        {"add without a MAC", nullptr, kIp, nullptr, 0, 1, 0, KOP_INITIALIZATION_FAILED},
        {"add without addresses", kMac, 0, nullptr, 4, 1, 0, KOP_INITIALIZATION_FAILED},
        {"add with an empty buffer", kMac, 0, buffer, 0, 1, 0, KOP_INITIALIZATION_FAILED},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since all rows share the same checks.
        SCOPED_TRACE(c.name);
        // Posting a command rings the engine's doorbell, so an unchanged count proves that the
        // request was refused before anything was posted.
        const uint64_t doorbells = Pe().Doorbells;
        // The call takes a writable pointer, while the table of cases is const.
        uint8_t index = c.index;
        EXPECT_EQ(_KopBrakManagePeIpTable(Handle, c.mac, c.ipv4, c.addresses, c.length, c.type, &index), c.status);
        EXPECT_EQ(Pe().Doorbells, doorbells);
        // Holds for each row because the bring-up takes no entry and no earlier row adds one.
        EXPECT_TRUE(Pe().LocalMacs.empty());
    }
    // A missing output pointer is answered with plain 1, not with one of the KOP status codes. The
    // arguments are otherwise valid, so the null pointer alone causes the refusal.
    EXPECT_EQ(_KopBrakManagePeIpTable(Handle, kMac, kIp, nullptr, 0, 1, nullptr), 1u);
    EXPECT_EQ(_KopBrakAllocatePeIpTableEntry(Handle, nullptr), 1u);
    EXPECT_TRUE(Pe().LocalMacs.empty());
}

// The add completes in error: the entry allocated for it is deleted again.
TEST_F(BrakiwTablesTest, LocalMacTable_FailedAddGivesBackItsEntry) {
    Pe().Completion = emu::EmuFaultOnce(2);  // the allocate's completion is the first, the add's the second
    // A value the call could not return here, since the table is empty and the first free entry is
    // 0. Finding 7 afterwards shows that a failed add does not touch the caller's index.
    uint8_t index = 7;
    EXPECT_EQ(_KopBrakManagePeIpTable(Handle, kMac, kIp, nullptr, 0, 1, &index), KOP_INITIALIZATION_FAILED);
    EXPECT_EQ(index, 7);
    // The fault struck after entry 0 had been allocated, so an empty table means that a further
    // command deleted it. The fault is spent by then and does not hit that delete.
    EXPECT_TRUE(Pe().LocalMacs.empty());
    // A failed allocate leaves nothing either.
    Pe().Completion = emu::EmuFaultOnce(1);
    // Now the very first completion fails, so there is no entry to write to or give back.
    EXPECT_EQ(_KopBrakManagePeIpTable(Handle, kMac, kIp, nullptr, 0, 1, &index), KOP_INITIALIZATION_FAILED);
    EXPECT_TRUE(Pe().LocalMacs.empty());
    EXPECT_EQ(index, 7);
}

TEST_F(BrakiwTablesTest, PortBitVector_AddRemove) {
    ASSERT_EQ(_KopBrakManageAcceleratedPortBitVectorTable(Handle, 5001, true), KOP_SUCCESS);
    // 0xFFFF is the highest port, the upper edge of the vector's 16-bit range.
    ASSERT_EQ(_KopBrakManageAcceleratedPortBitVectorTable(Handle, 0xFFFF, true), KOP_SUCCESS);
    // Comparing the whole set also shows that no other port was entered, neither by these calls
    // nor by the bring-up.
    EXPECT_EQ(Pe().Apbvt, (std::set<uint16_t>{5001, 0xFFFF}));
    // The last argument chooses the direction: true adds the port, false removes it.
    ASSERT_EQ(_KopBrakManageAcceleratedPortBitVectorTable(Handle, 5001, false), KOP_SUCCESS);
    EXPECT_EQ(Pe().Apbvt, (std::set<uint16_t>{0xFFFF}));
    // A port not in the vector is refused by the engine.
    EXPECT_EQ(_KopBrakManageAcceleratedPortBitVectorTable(Handle, 5001, false), KOP_INITIALIZATION_FAILED);
    // A completion in error is a failure.
    Pe().Completion = emu::EmuFaultOnce(1);
    EXPECT_EQ(_KopBrakManageAcceleratedPortBitVectorTable(Handle, 80, true), KOP_INITIALIZATION_FAILED);
}

// The domain is a record in the caller's memory: the call fills in tag, id and device, and later
// calls such as the STag registration take a pointer to it.
TEST_F(BrakiwTablesTest, ProtectionDomain) {
    brakiw_sc_pd pd{};
    ASSERT_EQ(_KopBrakCreateProtectionDomain(Handle, 0x1234, &pd), KOP_SUCCESS);
    EXPECT_EQ(pd.tag, BRAKIW_TAG_PD);
    EXPECT_EQ(pd.pd_id, 0x1234u);
    EXPECT_NE(pd.dev, nullptr);
    // A missing record gets the plain 1, as the other null arguments do.
    EXPECT_EQ(_KopBrakCreateProtectionDomain(Handle, 1, nullptr), 1u);
}

TEST_F(BrakiwTablesTest, CompletionQueue_CreateDestroy) {
    // Taken before the create, so the differences below count only the blocks of this queue.
    const size_t blocks = DmaBlocks();
    brakiw_sc_cq cq{};
    // The caller chooses just the id. The size of 32 entries checked below comes from the function
    // itself.
    ASSERT_EQ(_KopBrakInitializePeCompletionQueue(Handle, 9, &cq), KOP_SUCCESS);
    ASSERT_EQ(Pe().Cqs.count(9), 1u);
    EXPECT_EQ(Pe().Cqs[9].Entries, 32u);
    EXPECT_EQ(DmaBlocks(), blocks + 2);  // ring and shadow area
    EXPECT_EQ(cq.cq_uk.cq_id, 9u);
    EXPECT_EQ(cq.cq_uk.cq_size, 32u);
    // Ring and shadow area must both start on a 128-byte boundary. The test checks the physical
    // addresses because those are what the engine is given.
    EXPECT_EQ(cq.cq_pa % 128, 0u);
    EXPECT_EQ(cq.shadow_area_pa % 128, 0u);
    // Engine and record must name the same memory. Otherwise completions would be written where
    // the driver does not look.
    EXPECT_EQ(Pe().Cqs[9].Address, cq.cq_pa);
    EXPECT_EQ(Pe().Cqs[9].Shadow, cq.shadow_area_pa);

    // The same id again is refused by the engine: the new record's memory goes back.
    brakiw_sc_cq twin{};
    EXPECT_EQ(_KopBrakInitializePeCompletionQueue(Handle, 9, &twin), KOP_INITIALIZATION_FAILED);
    // Still two blocks above the start: these belong to the first queue, which the refused twin
    // must not disturb.
    EXPECT_EQ(DmaBlocks(), blocks + 2);
    // The record is cleared as well, so it cannot be mistaken for a working queue.
    EXPECT_EQ(twin.dev, nullptr);

    ASSERT_EQ(_KopBrakDestroyPeCompletionQueue(Handle, &cq), KOP_SUCCESS);
    // Empty although the engine is running: the control completion queue from the bring-up is not
    // counted in Cqs.
    EXPECT_TRUE(Pe().Cqs.empty());
    EXPECT_EQ(DmaBlocks(), blocks);
    // The null base shows that the record no longer points at the freed ring.
    EXPECT_EQ(cq.cq_uk.cq_base, nullptr);
    // A cleared record is not destroyed twice.
    EXPECT_EQ(_KopBrakDestroyPeCompletionQueue(Handle, &cq), 1u);
    EXPECT_EQ(_KopBrakInitializePeCompletionQueue(Handle, 1, nullptr), 1u);
}

// A destroy the engine fails keeps the CQ's memory: the engine may still write into it.
TEST_F(BrakiwTablesTest, CompletionQueue_FailedDestroyKeepsTheRing) {
    const size_t blocks = DmaBlocks();
    brakiw_sc_cq cq{};
    ASSERT_EQ(_KopBrakInitializePeCompletionQueue(Handle, 3, &cq), KOP_SUCCESS);
    // Set after the create so that the destroy's completion is the first one counted. Set earlier,
    // it would hit the create.
    Pe().Completion = emu::EmuFaultOnce(1);
    EXPECT_EQ(_KopBrakDestroyPeCompletionQueue(Handle, &cq), KOP_INITIALIZATION_FAILED);
    // The record has to stay usable, because it is the only way to try the destroy again.
    EXPECT_NE(cq.cq_uk.cq_base, nullptr);
    EXPECT_EQ(DmaBlocks(), blocks + 2);
    // The fault is spent and the engine still holds CQ 3, so the retry succeeds and only now are
    // both blocks returned.
    ASSERT_EQ(_KopBrakDestroyPeCompletionQueue(Handle, &cq), KOP_SUCCESS);
    EXPECT_EQ(DmaBlocks(), blocks);
}

TEST_F(BrakiwTablesTest, SteeringTag_RegisterFree) {
    const size_t blocks = DmaBlocks();
    brakiw_sc_pd pd{};
    ASSERT_EQ(_KopBrakCreateProtectionDomain(Handle, 5, &pd), KOP_SUCCESS);
    KopBrakPeSteeringTag stag{};
    // One call does three things: it gets a buffer of 1500 bytes, allocates STag index 0x100 in
    // the engine and registers the buffer under it. The record then holds what the free needs.
    ASSERT_EQ(_KopBrakRegisterPeSteeringTag(Handle, &pd, 0x100, 1500, 0x3, &stag), KOP_SUCCESS);
    ASSERT_EQ(Pe().Stags.count(0x100), 1u);
    // Refers into the engine's map and ends with the entry, so it must not be read after the free
    // below.
    const emu::EmuBrakPeStag& region = Pe().Stags[0x100];
    EXPECT_TRUE(region.Registered);
    EXPECT_EQ(region.PdId, 5u);
    EXPECT_EQ(region.Length, 1500u);
    EXPECT_EQ(region.Physical, stag.BufferPa);
    // A steering tag costs one block, its buffer; a CQ costs two.
    EXPECT_EQ(DmaBlocks(), blocks + 1);
    EXPECT_NE(stag.BufferVa, nullptr);
    EXPECT_EQ(stag.Length, 1500u);
    // The record keeps a pointer to the caller's domain, not a copy, so the domain has to live as
    // long as the tag.
    EXPECT_EQ(stag.Pd, &pd);
    EXPECT_EQ(stag.StagIndex, 0x100u);

    // An index in use is refused: nothing of the second registration stays.
    KopBrakPeSteeringTag twin{};
    EXPECT_EQ(_KopBrakRegisterPeSteeringTag(Handle, &pd, 0x100, 64, 0, &twin), KOP_INITIALIZATION_FAILED);
    // The twin's buffer of 64 bytes was given back, and the one block left is that of the first
    // tag.
    EXPECT_EQ(DmaBlocks(), blocks + 1);
    EXPECT_EQ(twin.BufferVa, nullptr);

    ASSERT_EQ(_KopBrakFreePeSteeringTag(Handle, &stag), KOP_SUCCESS);
    EXPECT_TRUE(Pe().Stags.empty());
    EXPECT_EQ(DmaBlocks(), blocks);
    EXPECT_EQ(stag.BufferVa, nullptr);
    EXPECT_EQ(_KopBrakFreePeSteeringTag(Handle, nullptr), 1u);
    // The tag record is valid and the domain is the one thing absent, so the 1 answers the null
    // domain.
    EXPECT_EQ(_KopBrakRegisterPeSteeringTag(Handle, nullptr, 1, 64, 0, &stag), 1u);
}

// The registration fails after the STag was allocated: the STag and the buffer go back.
TEST_F(BrakiwTablesTest, SteeringTag_FailedRegistrationGivesBackTheStag) {
    const size_t blocks = DmaBlocks();
    brakiw_sc_pd pd{};
    ASSERT_EQ(_KopBrakCreateProtectionDomain(Handle, 2, &pd), KOP_SUCCESS);
    Pe().Completion = emu::EmuFaultOnce(2);  // the allocate's completion is the first
    KopBrakPeSteeringTag stag{};
    EXPECT_EQ(_KopBrakRegisterPeSteeringTag(Handle, &pd, 7, 256, 0, &stag), KOP_INITIALIZATION_FAILED);
    // The allocate had succeeded, so index 7 was held by the engine until the cleanup freed it.
    EXPECT_TRUE(Pe().Stags.empty());
    EXPECT_EQ(DmaBlocks(), blocks);
    EXPECT_EQ(stag.BufferVa, nullptr);
}

TEST_F(BrakiwTablesTest, Completion_EmptyOrMissingCq) {
    // Zero-filled, so it has no CQ yet. Polling it must report that and must not follow a null
    // ring.
    KopBrakPeQueueResources resources{};
    brakiw_cq_poll_info completion{};
    // Three answers are kept apart in this test: no CQ at all gives this status, a null argument
    // gives 1, and an existing CQ without a completion gives KOP_INITIALIZATION_FAILED.
    EXPECT_EQ(_KopBrakGetWorkQueueCompletion(&resources, &completion), KOP_FEATURE_NOT_ENABLED_HW);
    EXPECT_EQ(_KopBrakGetWorkQueueCompletion(nullptr, &completion), 1u);
    EXPECT_EQ(_KopBrakGetWorkQueueCompletion(&resources, nullptr), 1u);
    // Only the Cq member is built; polling needs no queue pair.
    ASSERT_EQ(_KopBrakInitializePeCompletionQueue(Handle, 4, &resources.Cq), KOP_SUCCESS);
    // Nothing completed yet: an empty CQ is a failure.
    EXPECT_EQ(_KopBrakGetWorkQueueCompletion(&resources, &completion), KOP_INITIALIZATION_FAILED);
    EXPECT_EQ(_KopBrakDestroyPeCompletionQueue(Handle, &resources.Cq), KOP_SUCCESS);
    // The destroy cleared the record, so the answer is again the one for a missing CQ.
    EXPECT_EQ(_KopBrakGetWorkQueueCompletion(&resources, &completion), KOP_FEATURE_NOT_ENABLED_HW);
}

// After the plain bring-up a caller makes, every operation of the device's tables that issues a
// control-QP command reaches the engine and answers from it: each row makes one call (and, where
// the operation only posts, waits for its opcode) and checks the engine's answer. Commands the
// engine does not know complete in error with their own opcode as minor code, which still names
// the slot's command.
TEST_F(BrakiwTablesTest, EveryCommandOfTheTablesAnswersFromTheEngine) {
    KopBrakRdmaBlock& rdma = *State()->Rdma;
    brakiw_sc_dev& dev = rdma.Dev;
    // The control QP stays the same through all rows, so one pointer serves them all. The ASSERT
    // stops the test before a null one is used.
    brakiw_sc_cqp* cqp = dev.cqp;
    ASSERT_NE(cqp, nullptr);
    // A QP of a test connection for suspend and resume.
    KopBrakPeQueueResources conn{};
    // Later rows rely on these numbers: ARP entry 9, port 5001, QP 7 and CQ 11 belong to this
    // connection. The rows work with other numbers beside them and check that these survive.
    const KopBrakPeQueueConfig config{kMac, 9, kIp, kIp + 1, 5001, 5002, 3, 7, 11, nullptr, nullptr};
    ASSERT_EQ(_KopBrakInitializeIwarpResources(Handle, &config, &conn), KOP_SUCCESS);
    // A second CEQ (id 1) and a CQ (id 12) built through the tables.
    brakiw_dma_mem ceq_ring{}, cq_ring{}, cq_shadow{};
    // The size has to cover what the rows ask for: 4 CEQ entries here, and 32 CQ entries below at
    // 64 bytes each, which makes 2048.
    ASSERT_EQ(brakiw_allocate_dma_mem(rdma.Hw, &ceq_ring, 4 * 64, 256), BRAKIW_SUCCESS);
    ASSERT_EQ(brakiw_allocate_dma_mem(rdma.Hw, &cq_ring, 32 * 64, 128), BRAKIW_SUCCESS);
    ASSERT_EQ(brakiw_allocate_dma_mem(rdma.Hw, &cq_shadow, 64, 128), BRAKIW_SUCCESS);
    brakiw_sc_ceq ceq{};
    brakiw_sc_cq cq{};
    brakiw_sc_pd pd{};
    // Both reuse the buffers of the bring-up, so there is nothing to free for them at the end.
    brakiw_fpm_buffer query{rdma.FpmQuery.va, rdma.FpmQuery.pa}, commit{rdma.FpmCommit.va, rdma.FpmCommit.pa};
    // Shared by done(), unknown() and the rows' checks: it holds the last completion that was
    // fetched through it.
    brakiw_ccq_cqe_info cqe{};
    // Carries the entry number from the row that allocates it to the rows that fill and delete it.
    uint8_t local = 0;
    // Clears the old completion first so that a stale one cannot pass a row's check. A failed post
    // is returned at once, because no completion would come for it to wait on.
    const auto done = [&](int32_t status, uint8_t opcode) {
        cqe = {};
        return status != BRAKIW_SUCCESS ? status : dev.iw_cqp_ops->poll_for_cqp_op_done(cqp, opcode, &cqe);
    };
    // The error constant carries the major code in its upper 16 bits; the minor code must be the
    // opcode of the command that was refused.
    const auto unknown = [&](uint8_t opcode) {
        return cqe.error == 1 && cqe.maj_err_code == (emu::kBrakPeUnknownOpcode >> 16) && cqe.min_err_code == opcode;
    };
    // The opcode of the last WQE taken from the ring (for the commands that wait themselves).
    const auto last = [&] {
        // head is the next free slot, so the last one used is head - 1. Adding size first keeps
        // the value from falling below zero: with head 0 and size 8 the result is slot 7, which
        // starts at quadword 56 because a WQE has 8 quadwords.
        const uint64_t* wqe = reinterpret_cast<const uint64_t*>(cqp->sq_base) + 8 * ((cqp->head + cqp->size - 1) % cqp->size);
        // The shift binds tighter than the mask: the opcode is moved down first and then cut to
        // its 6 bits.
        return static_cast<uint8_t>(brakiw_get_wqe_qword(wqe, BRAKIW_WQE_HEADER) >> BRAKIW_WQE_OPCODE_SHIFT & 0x3F);
    };
    // Counted after the bring-up and the connection, so the rows can demand exactly one and then
    // two more.
    const uint64_t commits = Pe().FpmCommits, queries = Pe().FpmQueries;
    const auto& misc = *dev.iw_cqp_misc_ops;
    // A row is run in two steps, call first and engine second, because the check reads what the
    // call left behind.
    struct Row {
        const char* name;
        std::function<int32_t()> call;
        int32_t status;
        std::function<bool()> engine;  // what the engine holds or answered afterwards
    };
    // The order of the rows matters, since many build on the one before: an ARP entry is added,
    // queried, deleted and queried again, and STag 0x200 is allocated before it is registered and
    // shared. The lambdas capture by reference, so they see the values at the time they run, not
    // those at the time the table is built.
    const Row rows[] = {
        {"cqp get_next_send_wqe, post_sq, poll_for_cqp_op_done",
         [&] {
             // The scratch value 0x55 travels with the WQE and comes back in its completion, which
             // ties the answer to this request.
             uint64_t* wqe = dev.iw_cqp_ops->cqp_get_next_send_wqe(cqp, 0x55);
             if (wqe == nullptr) return BRAKIW_ERR_RING_FULL;
             brakiw_set_wqe_qword(wqe, BRAKIW_WQE_HEADER, brakiw_cqp_header(cqp, BRAKIW_CQP_OP_NOP));
             return done(dev.iw_cqp_ops->cqp_post_sq(cqp), BRAKIW_CQP_OP_NOP);
         },
         BRAKIW_SUCCESS, [&] { return cqe.op_code == BRAKIW_CQP_OP_NOP && cqe.scratch == 0x55; }},
        {"misc manage_push_page",
         [&] {
             brakiw_cqp_manage_push_page_info info{5, 1, 0};
             // The true makes the call post its WQE itself, so done() only has to wait. The first
             // row posts in a separate step instead.
             return done(misc.manage_push_page(cqp, &info, 0, true), BRAKIW_CQP_OP_MANAGE_PUSH_PAGES);
         },
         BRAKIW_ERR_CQP_COMPL, [&] { return unknown(BRAKIW_CQP_OP_MANAGE_PUSH_PAGES); }},
        {"misc manage_hmc_pm_func_table",
         [&] {
             return done(misc.manage_hmc_pm_func_table(cqp, 0, 3, false, true), BRAKIW_CQP_OP_MANAGE_HMC_PM_FUNC_TABLE);
         },
         BRAKIW_ERR_CQP_COMPL, [&] { return unknown(BRAKIW_CQP_OP_MANAGE_HMC_PM_FUNC_TABLE); }},
        {"misc manage_hmc_pm_func_table_done",
         [&] {
             const int32_t status = misc.manage_hmc_pm_func_table(cqp, 0, 4, false, true);
             // This function waits by itself and does not fill cqe, which still holds the previous
             // row's answer with the same opcode. unknown() would pass on that old answer, so the
             // row looks at the ring through last().
             return status != BRAKIW_SUCCESS ? status : misc.manage_hmc_pm_func_table_done(cqp);
         },
         BRAKIW_ERR_CQP_COMPL, [&] { return last() == BRAKIW_CQP_OP_MANAGE_HMC_PM_FUNC_TABLE; }},
        {"misc set_hmc_resource_profile (waits for its own opcode)",
         [&] { return misc.set_hmc_resource_profile(cqp, 0, 1, 0, true, false); }, BRAKIW_ERR_CQP_COMPL,
         [&] { return last() == BRAKIW_CQP_OP_SET_HMC_RESOURCE_PROFILE; }},
        {"misc commit_fpm_values (waits for its completion)",
         [&] { return misc.commit_fpm_values(cqp, 0, dev.hmc_fn_id, &commit, true, BRAKIW_CQP_WAIT_POLL_CQ); },
         BRAKIW_SUCCESS, [&] { return Pe().FpmCommits == commits + 1 && last() == BRAKIW_CQP_OP_COMMIT_FPM_VALUES; }},
        {"misc query_fpm_values (waits for its completion)",
         [&] { return misc.query_fpm_values(cqp, 0, dev.hmc_fn_id, &query, true, BRAKIW_CQP_WAIT_POLL_CQ); },
         BRAKIW_SUCCESS, [&] { return Pe().FpmQueries == queries + 1 && last() == BRAKIW_CQP_OP_QUERY_FPM_VALUES; }},
        {"misc commit_fpm_values_done",
         [&] {
             // With 0 as the wait type the call returns after posting, and the separate done call
             // fetches the completion. The earlier commit row waits inside the call.
             const int32_t status = misc.commit_fpm_values(cqp, 0, dev.hmc_fn_id, &commit, true, 0);
             return status != BRAKIW_SUCCESS ? status : misc.commit_fpm_values_done(cqp);
         },
         BRAKIW_SUCCESS, [&] { return Pe().FpmCommits == commits + 2; }},
        {"misc query_fpm_values_done",
         [&] {
             const int32_t status = misc.query_fpm_values(cqp, 0, dev.hmc_fn_id, &query, true, 0);
             return status != BRAKIW_SUCCESS ? status : misc.query_fpm_values_done(cqp);
         },
         BRAKIW_SUCCESS, [&] { return Pe().FpmQueries == queries + 2; }},
        {"misc static_hmc_pages_allocated (waits for its own opcode)",
         [&] { return misc.static_hmc_pages_allocated(cqp, 0, dev.hmc_fn_id, true, false); }, BRAKIW_ERR_CQP_COMPL,
         [&] { return last() == BRAKIW_CQP_OP_SHMC_PAGES_ALLOCATED; }},
        {"misc add_arp_cache_entry",
         [&] {
             // Entry 40 lies apart from the connection's entry 9. The engine holds the address as
             // a number, so 02 00 00 00 00 42 is found as 0x020000000042.
             brakiw_add_arp_cache_entry_info info{{0x02, 0, 0, 0, 0, 0x42}, 100, 40, 0};
             return done(misc.add_arp_cache_entry(cqp, &info, 0, true), BRAKIW_CQP_OP_MANAGE_ARP);
         },
         BRAKIW_SUCCESS, [&] { return Pe().Arp.count(40) == 1 && Pe().Arp[40] == 0x020000000042ull; }},
        {"misc query_arp_cache_entry",
         [&] { return done(misc.query_arp_cache_entry(cqp, 0, 40, true), BRAKIW_CQP_OP_MANAGE_ARP); }, BRAKIW_SUCCESS,
         [&] { return Pe().Arp.count(40) == 1; }},
        {"misc delete_arp_cache_entry",
         [&] { return done(misc.delete_arp_cache_entry(cqp, 0, 40, true), BRAKIW_CQP_OP_MANAGE_ARP); }, BRAKIW_SUCCESS,
         [&] { return Pe().Arp.count(40) == 0 && Pe().Arp.count(9) == 1; }},
        {"misc query_arp_cache_entry of a deleted entry",
         [&] { return done(misc.query_arp_cache_entry(cqp, 0, 40, true), BRAKIW_CQP_OP_MANAGE_ARP); },
         BRAKIW_ERR_CQP_COMPL, [&] { return cqe.maj_err_code == (emu::kBrakPeRefused >> 16); }},
        {"misc manage_apbvt_entry",
         [&] {
             // The 1 asks for an add. The check expects 5001 as well, which the connection
             // entered.
             brakiw_apbvt_info info{4791, 1};
             return done(misc.manage_apbvt_entry(cqp, &info, 0, true), BRAKIW_CQP_OP_MANAGE_APBVT);
         },
         BRAKIW_SUCCESS, [&] { return Pe().Apbvt == std::set<uint16_t>{4791, 5001}; }},
        {"misc manage_qhash_table_entry",
         [&] {
             brakiw_qhash_table_info info{};
             return done(misc.manage_qhash_table_entry(cqp, &info, 0, true), BRAKIW_CQP_OP_MANAGE_QUAD_HASH_TABLE);
         },
         BRAKIW_ERR_CQP_COMPL, [&] { return unknown(BRAKIW_CQP_OP_MANAGE_QUAD_HASH_TABLE); }},
        {"misc alloc_local_mac_ipaddr_entry",
         [&] {
             const int32_t status = done(misc.alloc_local_mac_ipaddr_entry(cqp, 0, true),
                                         BRAKIW_CQP_OP_ALLOCATE_LOC_MAC_IP_TABLE_ENTRY);
             // The engine returns the entry number in the completion. It is copied out here
             // because the next done() clears cqe. Entry 0 is held by the connection, so the
             // number is 1.
             local = static_cast<uint8_t>(cqe.op_ret_val);
             return status;
         },
         BRAKIW_SUCCESS, [&] { return local == 1 && Pe().LocalMacs.count(1) == 1; }},
        {"misc add_local_mac_ipaddr_entry",
         [&] {
             // Built inside the lambda so that local is read after the allocate row has set it.
             // Built outside, it would still be 0 and overwrite the connection's entry.
             brakiw_local_mac_ipaddr_entry_info info{{0x02, 0, 0, 0, 0, 0x43}, local};
             return done(misc.add_local_mac_ipaddr_entry(cqp, &info, 0, true), BRAKIW_CQP_OP_MANAGE_LOC_MAC_IP_TABLE);
         },
         BRAKIW_SUCCESS, [&] { return Pe().LocalMacs[local] == 0x020000000043ull; }},
        {"misc delete_local_ipaddr_entry",
         [&] {
             // Only the entry of this test goes; the check also makes sure that entry 0 of the
             // connection is still there.
             return done(misc.delete_local_ipaddr_entry(cqp, 0, local, 0, true), BRAKIW_CQP_OP_MANAGE_LOC_MAC_IP_TABLE);
         },
         BRAKIW_SUCCESS, [&] { return Pe().LocalMacs.count(local) == 0 && Pe().LocalMacs.count(0) == 1; }},
        {"misc cqp_nop", [&] { return done(misc.cqp_nop(cqp, 0, true), BRAKIW_CQP_OP_NOP); }, BRAKIW_SUCCESS,
         [&] { return cqe.op_code == BRAKIW_CQP_OP_NOP; }},
        {"misc suspend_qp", [&] { return done(misc.suspend_qp(cqp, &conn.Qp, 0), BRAKIW_CQP_OP_SUSPEND_QP); },
         BRAKIW_SUCCESS, [&] { return Pe().Qps.count(7) == 1 && Pe().Qps[7].Suspended; }},
        {"misc resume_qp", [&] { return done(misc.resume_qp(cqp, &conn.Qp, 0), BRAKIW_CQP_OP_RESUME_QP); },
         BRAKIW_SUCCESS, [&] { return !Pe().Qps[7].Suspended && Pe().Qps[7].ResumeQsHandle == conn.Qp.qs_handle; }},
        {"priv qp modify",
         [&] {
             brakiw_modify_qp_info info{};
             info.new_mss = 1460;
             info.next_iwarp_state = 2;
             return done(dev.iw_priv_qp_ops->qp_modify(&conn.Qp, &info, 0, true), BRAKIW_CQP_OP_MODIFY_QP);
         },
         BRAKIW_SUCCESS, [&] { return Pe().Qps[7].Mss == 1460 && Pe().Qps[7].State == 2; }},
        {"priv qp flush",
         [&] {
             brakiw_qp_flush_info info{};
             // Only the send queue is asked for, and the check makes sure that the receive queue
             // was not flushed along with it.
             info.sq = 1;
             return done(dev.iw_priv_qp_ops->qp_flush_wqes(&conn.Qp, &info, 0, true), BRAKIW_CQP_OP_FLUSH_WQES);
         },
         BRAKIW_SUCCESS, [&] { return Pe().Qps[7].SqFlushed && !Pe().Qps[7].RqFlushed; }},
        {"priv qp upload context",
         [&] {
             // Borrows the shadow block as the target for the context of QP 7. This is possible
             // because the CQ that uses the block is set up in a later row.
             brakiw_upload_context_info info{cq_shadow.pa, 0, 0, 7, 0};
             return done(dev.iw_priv_qp_ops->qp_upload_context(&dev, &info, 0, true), BRAKIW_CQP_OP_UPLOAD_CONTEXT);
         },
         BRAKIW_SUCCESS, [&] { return Pe().Qps[7].Uploads == 1; }},
        {"pd iwarp_pd_init (no command)", [&] { return dev.iw_pd_ops->pd_init(&dev, &pd, 0x77); }, BRAKIW_SUCCESS,
         [&] { return pd.tag == BRAKIW_TAG_PD && pd.dev == &dev && pd.pd_id == 0x77u; }},
        {"mr alloc_stag",
         [&] {
             brakiw_allocate_stag_info info{};
             info.total_len = 4096;
             // 0x200 is the parent for the rows that follow and stays allocated until the end of
             // the test.
             info.stag_idx = 0x200;
             info.pd_id = 0x77;
             info.use_pf_rid = 1;
             return done(dev.iw_mr_ops->alloc_stag(&dev, &info, 0, true), BRAKIW_CQP_OP_ALLOC_STAG);
         },
         BRAKIW_SUCCESS,
         [&] {
             return Pe().Stags.count(0x200) == 1 && !Pe().Stags[0x200].Window && Pe().Stags[0x200].PdId == 0x77 &&
                    Pe().Stags[0x200].Length == 4096;
         }},
        {"mr mr_reg_non_shared",
         [&] {
             brakiw_reg_ns_stag_info info{};
             // The CQ ring serves as the registered region while no CQ uses it yet. The length of
             // 2048 is exactly the size of that block, 32 * 64.
             info.reg_addr_pa = cq_ring.pa;
             info.va = reinterpret_cast<uintptr_t>(cq_ring.va);
             info.total_len = 2048;
             info.addr_type = BRAKIW_ADDR_TYPE_VA_BASED;
             info.stag_idx = 0x200;
             info.pd_id = 0x77;
             return done(dev.iw_mr_ops->mr_reg_non_shared(&dev, &info, 0, true), BRAKIW_CQP_OP_REG_MR);
         },
         BRAKIW_SUCCESS, [&] { return Pe().Stags[0x200].Registered && Pe().Stags[0x200].Physical == cq_ring.pa; }},
        {"mr mr_reg_shared",
         [&] {
             brakiw_register_shared_stag info{};
             // A shared registration gets an index of its own but takes its memory from the
             // parent, so 0x200 has to be registered by the row before.
             info.new_stag_idx = 0x201;
             info.parent_stag_idx = 0x200;
             info.pd_id = 0x77;
             return done(dev.iw_mr_ops->mr_reg_shared(&dev, &info, 0, true), BRAKIW_CQP_OP_REG_SMR);
         },
         BRAKIW_SUCCESS, [&] { return Pe().Stags[0x201].Shared && Pe().Stags[0x201].Parent == 0x200; }},
        {"mr query_stag", [&] { return done(dev.iw_mr_ops->query_stag(&dev, 0, 0x200, true), BRAKIW_CQP_OP_QUERY_STAG); },
         BRAKIW_SUCCESS, [&] { return Pe().Stags[0x200].Queries == 1; }},
        {"mr mw_alloc",
         [&] { return done(dev.iw_mr_ops->mw_alloc(&dev, 0, 0x202, 0x77, true), BRAKIW_CQP_OP_ALLOC_STAG); },
         BRAKIW_SUCCESS, [&] { return Pe().Stags.count(0x202) == 1 && Pe().Stags[0x202].Window; }},
        {"mr dealloc_stag",
         [&] {
             // Removes the shared child; the parent 0x200 must outlive it.
             brakiw_dealloc_stag_info info{0x201, 0x77, 1};
             return done(dev.iw_mr_ops->dealloc_stag(&dev, &info, 0, true), BRAKIW_CQP_OP_DEALLOC_STAG);
         },
         BRAKIW_SUCCESS, [&] { return Pe().Stags.count(0x201) == 0 && Pe().Stags.count(0x200) == 1; }},
        {"vf manage_vf_pble_bp",
         [&] {
             brakiw_manage_vf_pble_info info{1, 0, 1, 0, 0x1000};
             return done(dev.iw_vf_cqp_ops->manage_vf_pble_bp(cqp, &info, 0, true), BRAKIW_CQP_OP_MANAGE_VF_PBLE_BP);
         },
         BRAKIW_ERR_CQP_COMPL, [&] { return unknown(BRAKIW_CQP_OP_MANAGE_VF_PBLE_BP); }},
        {"ceq init",
         [&] {
             brakiw_ceq_init_info info{};
             // Init only fills the record and enters it in the device's table: the check finds
             // dev.ceq[1] set while the engine knows no CEQ 1 yet. Id 0 is taken by the bring-up.
             info.ceqe_base = ceq_ring.va;
             info.ceqe_pa = ceq_ring.pa;
             info.dev = &dev;
             info.elem_cnt = 4;
             info.ceq_id = 1;
             return dev.iw_ceq_ops->ceq_init(&ceq, &info);
         },
         BRAKIW_SUCCESS, [&] { return dev.ceq[1] == &ceq && Pe().Ceqs.count(1) == 0; }},
        {"ceq create, create_done",
         [&] {
             // Create only posts; create_done fetches the completion. Without the second call the
             // completion would stay in the CCQ and fail the check after the row.
             const int32_t status = dev.iw_ceq_ops->ceq_create(&ceq, 0, true);
             return status != BRAKIW_SUCCESS ? status : dev.iw_ceq_ops->ceq_create_done(&ceq);
         },
         BRAKIW_SUCCESS, [&] { return Pe().Ceqs.count(1) == 1 && Pe().Ceqs[1].Address == ceq_ring.pa; }},
        {"ceq destroy, destroy_done",
         [&] {
             // The record and its ring stay valid after the destroy, so the next row can create
             // the same CEQ again without another init.
             const int32_t status = dev.iw_ceq_ops->ceq_destroy(&ceq, 0, true);
             return status != BRAKIW_SUCCESS ? status : dev.iw_ceq_ops->ceq_destroy_done(&ceq);
         },
         BRAKIW_SUCCESS, [&] { return Pe().Ceqs.count(1) == 0 && Pe().Ceqs.count(0) == 1; }},
        {"ceq create_wait", [&] { return dev.iw_ceq_ops->ceq_create_wait(&ceq, 0); }, BRAKIW_SUCCESS,
         [&] { return Pe().Ceqs.count(1) == 1; }},
        {"aeq destroy, destroy_done",
         [&] {
             // This is the AEQ of the bring-up itself, not one made by the test, so the next row
             // has to put it back for the release.
             const int32_t status = dev.iw_aeq_ops->aeq_destroy(rdma.Aeq, 0, true);
             return status != BRAKIW_SUCCESS ? status : dev.iw_aeq_ops->aeq_destroy_done(rdma.Aeq);
         },
         BRAKIW_SUCCESS, [&] { return !Pe().HasAeq; }},
        {"aeq create, create_done",
         [&] {
             // Built from the same record, so the engine must again point at the ring from the
             // bring-up.
             const int32_t status = dev.iw_aeq_ops->aeq_create(rdma.Aeq, 0, true);
             return status != BRAKIW_SUCCESS ? status : dev.iw_aeq_ops->aeq_create_done(rdma.Aeq);
         },
         BRAKIW_SUCCESS, [&] { return Pe().HasAeq && Pe().Aeq.Address == rdma.AeqRing.pa; }},
        {"aeq repost_aeq_entries", [&] { return dev.iw_aeq_ops->repost_aeq_entries(&dev, 3); }, BRAKIW_SUCCESS,
         [&] { return Pe().AeqReturned == 3; }},
        {"ccq get_cqe_info",
         [&] {
             // Goes around done() on purpose: the completion is fetched by a single get without
             // waiting, which works because the emulated engine has completed the command when the
             // post returns.
             const int32_t status = misc.cqp_nop(cqp, 0x77, true);
             cqe = {};
             return status != BRAKIW_SUCCESS ? status : dev.iw_ccq_ops->ccq_get_cqe_info(dev.ccq, &cqe);
         },
         BRAKIW_SUCCESS, [&] { return cqe.op_code == BRAKIW_CQP_OP_NOP && cqe.scratch == 0x77 && cqe.cqp == cqp; }},
        {"ccq arm",
         [&] {
             // Arming returns nothing, so the lambda supplies the status, and the engine's counter
             // is the real check. The expected count of 1 means that nothing before this row has
             // armed the CCQ.
             dev.iw_ccq_ops->ccq_arm(dev.ccq);
             return BRAKIW_SUCCESS;
         },
         BRAKIW_SUCCESS, [&] { return Pe().CcqArms == 1; }},
        {"priv cq init, create, ccq create_done",
         [&] {
             brakiw_cq_init_info info{};
             info.dev = &dev;
             info.cq_base_pa = cq_ring.pa;
             // Ring and shadow were borrowed by earlier rows for the region and the context; from
             // here on they belong to CQ 12.
             info.shadow_area_pa = cq_shadow.pa;
             info.cq_uk_init_info.cq_base = static_cast<uint8_t*>(cq_ring.va);
             info.cq_uk_init_info.shadow_area = static_cast<uint64_t*>(cq_shadow.va);
             info.cq_uk_init_info.cq_size = 32;
             info.cq_uk_init_info.cq_id = 12;
             int32_t status = dev.iw_priv_cq_ops->cq_init(&cq, &info);
             // The create runs only on an initialised record, and its completion is then awaited
             // through the CCQ, not through the new CQ.
             if (status == BRAKIW_SUCCESS) status = dev.iw_priv_cq_ops->cq_create(&cq, 0, true, true);
             return status != BRAKIW_SUCCESS ? status : dev.iw_ccq_ops->ccq_create_done(dev.ccq);
         },
         BRAKIW_SUCCESS, [&] { return Pe().Cqs.count(12) == 1 && Pe().Cqs[12].Address == cq_ring.pa; }},
        {"priv cq modify",
         [&] {
             brakiw_modify_cq_info info{};
             info.cq_pa = cq_ring.pa;
             // Halves the CQ from 32 to 16 entries in the same ring, which therefore still has
             // room enough.
             info.cq_size = 16;
             info.cq_resize = 1;
             return done(dev.iw_priv_cq_ops->cq_modify(&cq, &info, 0, true), BRAKIW_CQP_OP_MODIFY_CQ);
         },
         BRAKIW_SUCCESS, [&] { return Pe().Cqs[12].Entries == 16; }},
        {"priv cq destroy",
         [&] { return done(dev.iw_priv_cq_ops->cq_destroy(&cq, 0, true), BRAKIW_CQP_OP_DESTROY_CQ); }, BRAKIW_SUCCESS,
         [&] { return Pe().Cqs.count(12) == 0 && Pe().Cqs.count(11) == 1; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // EXPECT instead of ASSERT lets the remaining rows run after a failure. Since rows build
        // on each other, the first failed row is the one to look at.
        EXPECT_EQ(row.call(), row.status);
        EXPECT_TRUE(row.engine());
        // Whatever the operation waits for is consumed: no completion is left behind.
        brakiw_ccq_cqe_info left{};
        // A completion left in the CCQ would be taken by a later row as its own answer, so the
        // queue has to be empty after each row.
        EXPECT_EQ(dev.iw_ccq_ops->ccq_get_cqe_info(dev.ccq, &left), BRAKIW_ERR_QUEUE_EMPTY);
    }
    // CEQ 1 goes again so that the release finds the engine as the bring-up left it.
    EXPECT_EQ(dev.iw_ceq_ops->ceq_destroy(&ceq, 0, true), BRAKIW_SUCCESS);
    EXPECT_EQ(dev.iw_ceq_ops->ceq_destroy_done(&ceq), BRAKIW_SUCCESS);
    // ceq is a local variable, and the device outlives this test until TearDown releases it. The
    // entry would otherwise point at a dead stack object.
    dev.ceq[1] = nullptr;
    // The third value tells the two kinds apart: 0 for the memory window 0x202 from mw_alloc, 1
    // for the memory region 0x200.
    brakiw_dealloc_stag_info window{0x202, 0x77, 0}, region{0x200, 0x77, 1};
    EXPECT_EQ(done(dev.iw_mr_ops->dealloc_stag(&dev, &window, 0, true), BRAKIW_CQP_OP_DEALLOC_STAG), BRAKIW_SUCCESS);
    EXPECT_EQ(done(dev.iw_mr_ops->dealloc_stag(&dev, &region, 0, true), BRAKIW_CQP_OP_DEALLOC_STAG), BRAKIW_SUCCESS);
    EXPECT_TRUE(Pe().Stags.empty());
    // Ends the connection while the control QP is still there, since its teardown needs the
    // engine.
    EXPECT_EQ(_KopBrakFreeIwarpResources(Handle, &conn), KOP_SUCCESS);
    // The blocks are freed last: CQ 12 went in the final row and CEQ 1 just above, so the engine
    // no longer holds a queue in this memory.
    brakiw_free_dma_mem(rdma.Hw, &ceq_ring);
    brakiw_free_dma_mem(rdma.Hw, &cq_ring);
    brakiw_free_dma_mem(rdma.Hw, &cq_shadow);
}

// Without a control QP (engine released) every operation refuses with 0xC86A1005 and posts nothing.
TEST_F(BrakiwTablesTest, WithoutControlQueuePair) {
    ASSERT_EQ(_KopBrakReleaseProtocolEngine(Handle), KOP_SUCCESS);
    // Counted after the release, so that commands the release itself posts do not disturb the
    // comparison at the end.
    const uint64_t doorbells = Pe().Doorbells;
    uint8_t index = 0;
    brakiw_sc_pd pd{};
    EXPECT_EQ(_KopBrakAllocatePeIpTableEntry(Handle, &index), KOP_FAILED_ENABLE_QUEUE);
    // The arguments are the same ones that succeed in the first test, so the refusal comes from
    // the absent control QP alone.
    EXPECT_EQ(_KopBrakManagePeIpTable(Handle, kMac, kIp, nullptr, 0, 1, &index), KOP_FAILED_ENABLE_QUEUE);
    EXPECT_EQ(_KopBrakManageAcceleratedPortBitVectorTable(Handle, 1, true), KOP_FAILED_ENABLE_QUEUE);
    EXPECT_EQ(_KopBrakCreateProtectionDomain(Handle, 1, &pd), KOP_FAILED_ENABLE_QUEUE);
    brakiw_sc_cq cq{};
    EXPECT_EQ(_KopBrakInitializePeCompletionQueue(Handle, 1, &cq), KOP_FAILED_ENABLE_QUEUE);
    // The refused create left the record untouched: the tag is still the zero it was given above.
    EXPECT_EQ(pd.tag, 0u);
    // The engine's own queues are gone as well: their destroys find nothing.
    EXPECT_EQ(_KopBrakDestroyPeAsynchronousEventQueue(Handle), KOP_FAILED_ENABLE_QUEUE);
    EXPECT_EQ(_KopBrakDestroyPeControlCompletionEventQueue(Handle), KOP_FAILED_ENABLE_QUEUE);
    EXPECT_EQ(_KopBrakDestroyPeControlCompletionQueuePair(Handle), KOP_FAILED_ENABLE_QUEUE);
    EXPECT_EQ(_KopBrakDestroyPeControlQueuePair(Handle), KOP_FAILED_ENABLE_QUEUE);
    EXPECT_EQ(_KopBrakFreeHmcForProtocolEngine(Handle), 1u);
    // Covers all the calls since the release at once: not one of them rang the doorbell.
    EXPECT_EQ(Pe().Doorbells, doorbells);
}

}  // namespace

}  // namespace brakiw_tables_test

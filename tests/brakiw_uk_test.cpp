// The 40G RDMA engine's user-level queues on the emulated 40G function: the rings live in DMA
// memory from the kernel support driver and are read back as the adapter sees them (by physical
// address); completions are placed in the CQ ring as the adapter would place them; doorbells are
// register writes the model stores.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../adapters/module5/brakiw_osdep.h"
#include "../adapters/module5/brakiw_user.h"
#include "support/brakadapter.h"

namespace brakiw_uk_test {

namespace {

constexpr uint32_t kQpId = 0x2A;
constexpr uint32_t kCqId = 0x13;
constexpr uint32_t kDoorbell = 0x3F0000;
constexpr uint32_t kPushDoorbell = 0x3F0010;
constexpr uint32_t kArmDoorbell = 0x3F0020;
// The doorbell registers start out holding this value, so a test can tell a register that was
// never written from one that received a QP or CQ id.
constexpr uint32_t kSentinel = 0xDEADBEEF;
// Bit 63 of the last qword of a WQE or completion entry. Its meaning depends on the lap: under
// polarity 1 a set bit means valid, under polarity 0 a clear one does.
constexpr uint64_t kValid = uint64_t{1} << 63;

// Fixture that stands in for both neighbours of the queue code. It hands the library DMA blocks
// and register addresses as a kernel driver would, then plays the adapter by writing completion
// entries and hardware positions through physical memory. Tests call InitQp and InitCq first, post
// or poll through Qp and Cqr, and check the result in the rings, the shadow area, the model's
// registers and the ring counters.
class BrakiwUkTest : public BrakAdapterTest {
protected:
    void SetUp() override {
        // A fatal assertion inside a helper ends just that helper, so the wrapper is needed to
        // stop here before Handle is used.
        ASSERT_NO_FATAL_FAILURE(OpenBrak({}));
        Iw.hw_addr = Handle->RegisterWindow;
        Iw.back = Handle;
        // Six blocks of 128 KiB, aligned to 4096 bytes. The padding rule for WQEs depends on the
        // ring starting on a 128-byte boundary, which this alignment gives.
        for (brakiw_dma_mem* mem : {&Sq, &Rq, &Shadow, &Cq, &Push, &Srq}) {
            ASSERT_EQ(brakiw_allocate_dma_mem(&Iw, mem, 0x20000, 4096), BRAKIW_SUCCESS);
            // Zeroed memory reads as not valid under the starting polarity of 1, so an unwritten
            // CQ entry counts as empty and an untouched SQ slot has a zero header.
            KopKMemset(mem->va, 0, mem->size);
        }
        Model().Poke(kDoorbell, kSentinel);
        Model().Poke(kPushDoorbell, kSentinel);
        Model().Poke(kArmDoorbell, kSentinel);
    }
    void TearDown() override {
        // gtest runs TearDown even when SetUp failed fatally, so Handle may be null here and some
        // blocks may have no memory yet; both cases are skipped.
        if (Handle != nullptr) {
            for (brakiw_dma_mem* mem : {&Sq, &Rq, &Shadow, &Cq, &Push, &Srq}) {
                if (mem->va != nullptr) brakiw_free_dma_mem(&Iw, mem);
            }
        }
        // The base class comes last because freeing the blocks goes through Iw, whose back pointer
        // is Handle.
        BrakAdapterTest::TearDown();
    }

    // Turns a register offset into the address the queue code writes as plain memory. Peek and
    // Poke on the model take the bare offset for the same register.
    volatile uint32_t* Reg(uint32_t offset) {
        return reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(Handle->RegisterWindow + offset));
    }
    // The push fields stay null from the value initialisation, so a QP built from this uses the
    // ordinary doorbell unless InitQp fills them in. The QP's shadow area starts at byte 0 of
    // Shadow; the CQ's starts at byte 64 of the same block.
    brakiw_qp_uk_init_info QpInfo(uint32_t sq_size, uint8_t sq_frags, uint32_t rq_size, uint8_t rq_frags) {
        brakiw_qp_uk_init_info info{};
        info.sq = static_cast<uint8_t*>(Sq.va);
        info.rq = static_cast<uint8_t*>(Rq.va);
        info.wqe_alloc_reg = Reg(kDoorbell);
        info.shadow_area = static_cast<uint64_t*>(Shadow.va);
        info.sq_wrtrk_array = SqWrid.data();
        info.rq_wrid_array = RqWrid.data();
        info.qp_id = kQpId;
        info.sq_size = sq_size;
        info.rq_size = rq_size;
        info.max_sq_frag_cnt = sq_frags;
        info.max_rq_frag_cnt = rq_frags;
        return info;
    }
    // The ring is counted in 32-byte slots, not in WQEs. The defaults of 16 WQEs with 4 fragments
    // take 4 slots per WQE and so give a ring of 64 slots.
    void InitQp(uint32_t sq_size = 16, uint8_t sq_frags = 4, uint32_t rq_size = 16, uint8_t rq_frags = 2,
                bool push = false) {
        // Clearing the QP lets a test call this repeatedly and start again at slot 1 with polarity
        // 1. The ring memory itself is not cleared.
        Qp = {};
        brakiw_qp_uk_init_info info = QpInfo(sq_size, sq_frags, rq_size, rq_frags);
        if (push) {
            info.push_db = Reg(kPushDoorbell);
            info.push_wqe = static_cast<uint8_t*>(Push.va);
        }
        ASSERT_EQ(brakiw_qp_uk_init(&Qp, &info), BRAKIW_SUCCESS);
    }
    void InitCq(uint32_t size = 8) {
        Cqr = {};
        // The CQ's shadow area is 8 qwords, or 64 bytes, into Shadow, which keeps it apart from
        // the hardware position that the QP reads at byte 0. Tests find the CQ head at byte 64 and
        // the arm word at byte 96.
        brakiw_cq_uk_init_info info{
            Reg(kArmDoorbell), static_cast<uint8_t*>(Cq.va), static_cast<uint64_t*>(Shadow.va) + 8, size, kCqId, 0};
        ASSERT_EQ(brakiw_cq_uk_init(&Cqr, &info), BRAKIW_SUCCESS);
    }

    // What the adapter sees: a qword of a block by physical address.
    uint64_t Dev(const brakiw_dma_mem& mem, uint64_t offset) {
        uint64_t value = 0;
        // A failed read is reported without ending the test, and the caller then gets 0.
        EXPECT_TRUE(Host->host().PhysRead(mem.pa + offset, &value, sizeof(value)));
        return value;
    }
    void SetDev(const brakiw_dma_mem& mem, uint64_t offset, uint64_t value) {
        EXPECT_TRUE(Host->host().PhysWrite(mem.pa + offset, &value, sizeof(value)));
    }
    // A slot is four qwords and qword 3 is the header. A WQE longer than 32 bytes goes on in the
    // next slot, so its qword 4 is read as qword 0 of slot + 1.
    uint64_t SqWord(uint32_t slot, uint32_t qword) { return Dev(Sq, slot * 32ull + qword * 8ull); }
    // A completion entry as the adapter writes it.
    void PutCqe(uint32_t index, uint64_t q0, const void* context, uint64_t q2, uint64_t q3) {
        SetDev(Cq, index * 32ull, q0);
        // The context is a virtual address that the poll code follows directly: the QP for
        // ordinary completions, or the WQE itself for shared receive queues.
        SetDev(Cq, index * 32ull + 8, reinterpret_cast<uintptr_t>(context));
        SetDev(Cq, index * 32ull + 16, q2);
        // Qword 3 carries the valid bit, so it goes last, when the rest of the entry is already in
        // place.
        SetDev(Cq, index * 32ull + 24, q3);
    }
    // Builds the header expected under polarity 1, with the opcode from bit 32 up. Header(0x0C) is
    // 0x8000000C00000000.
    static uint64_t Header(uint8_t opcode, uint64_t extra = 0) { return kValid | uint64_t{opcode} << 32 | extra; }

    brakiw_hw Iw{};
    brakiw_dma_mem Sq{}, Rq{}, Shadow{}, Cq{}, Push{}, Srq{};
    // One element per SQ slot, since work request ids are stored by slot index. 16384 matches the
    // largest ring the tests set up, 8192 WQEs of 2 slots.
    std::vector<uint64_t> SqWrid = std::vector<uint64_t>(16384);
    std::vector<uint64_t> RqWrid = std::vector<uint64_t>(1024);
    brakiw_qp_uk Qp{};
    brakiw_cq_uk Cqr{};
};

// ---- set-up ----

TEST_F(BrakiwUkTest, QpInit_SizesAndFragmentCounts) {
    struct Case {
        uint32_t sq;
        uint8_t sq_frags;
        uint32_t rq;
        uint8_t rq_frags;
        bool rq_absent;
        int32_t status;
        // Expected ring size in 32-byte slots. 7 fragments need a 128-byte WQE, which is 4 slots,
        // so 4 WQEs give 16.
        uint32_t sq_ring;
        // Expected RQ WQE size in qwords: 4 is 32 bytes, 8 is 64 and 16 is 128. RQ sizes go
        // straight from 64 to 128, so 5 fragments give 16.
        uint8_t rq_qwords;
    };
    // The refused sizes sit next to accepted ones. 8192 WQEs of 4 fragments would need 32768
    // slots, twice the largest ring; 6 is not a power of two; 2 is below the accepted 4. Fragment
    // counts stop at 7 for both queues.
    const Case cases[] = {
        {4, 7, 4, 1, false, BRAKIW_SUCCESS, 16, 4},
        {8192, 2, 4, 1, false, BRAKIW_SUCCESS, 16384, 4},  // the largest ring
        {8192, 4, 4, 1, false, BRAKIW_ERR_INVALID_SIZE, 0, 0},
        {6, 1, 4, 1, false, BRAKIW_ERR_INVALID_SIZE, 0, 0},
        {2, 1, 4, 1, false, BRAKIW_ERR_INVALID_SIZE, 0, 0},
        {4, 8, 4, 1, false, BRAKIW_ERR_INVALID_FRAG_COUNT, 0, 0},
        {4, 1, 4, 8, false, BRAKIW_ERR_INVALID_FRAG_COUNT, 0, 0},
        {4, 1, 3, 1, false, BRAKIW_ERR_INVALID_SIZE, 0, 0},
        {4, 1, 8, 3, false, BRAKIW_SUCCESS, 4, 8},
        {4, 1, 8, 5, false, BRAKIW_SUCCESS, 4, 16},
        {4, 1, 0, 1, true, BRAKIW_SUCCESS, 4, 0},  // no RQ: its size is not checked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sq " << c.sq << "/" << int{c.sq_frags} << " rq " << c.rq << "/"
                                        << int{c.rq_frags});
        brakiw_qp_uk qp{};
        // This flag is an input that init reads from the QP, not from the info block, so it has to
        // be set before the call.
        qp.rq_absent = c.rq_absent;
        brakiw_qp_uk_init_info info = QpInfo(c.sq, c.sq_frags, c.rq, c.rq_frags);
        ASSERT_EQ(brakiw_qp_uk_init(&qp, &info), c.status);
        if (c.status != BRAKIW_SUCCESS) {
            // A refused init leaves the QP without its tag.
            EXPECT_EQ(qp.tag, 0u);
            continue;
        }
        EXPECT_EQ(qp.tag, BRAKIW_TAG_QP);
        EXPECT_EQ(qp.sq_ring.size, c.sq_ring);
        // Head and tail both start at 1, so the first WQE goes to slot 1 and slot 0 is not used
        // until the ring wraps. The slot numbers in the tests below depend on this.
        EXPECT_EQ(qp.sq_ring.head, 1u);
        EXPECT_EQ(qp.sq_ring.tail, 1u);
        EXPECT_EQ(qp.initial_ring.head, 1u);
        // The two queues start with opposite polarity because it flips when a WQE is placed in
        // slot 0. The SQ begins at slot 1 and must already be at 1; the RQ begins at slot 0, so
        // its 0 becomes 1 with the first receive.
        EXPECT_EQ(qp.swqe_polarity, 1);
        EXPECT_EQ(qp.rwqe_polarity, 0);
        EXPECT_EQ(qp.rq_wqe_size_multiplier, c.rq_qwords);
        EXPECT_EQ(qp.rq_ring.size, c.rq_absent ? 0 : c.rq);
        EXPECT_EQ(qp.ops.iw_post_nop, &brakiw_qp_nop);
        EXPECT_EQ(qp.ops.iw_qp_ring_doorbell, &brakiw_qp_ring_doorbell);
    }
}

TEST_F(BrakiwUkTest, DeviceTableAndCqInit) {
    brakiw_dev_uk dev{};
    EXPECT_EQ(brakiw_device_uk_init(&dev), BRAKIW_SUCCESS);
    EXPECT_EQ(dev.tag, BRAKIW_TAG_DEVICE);
    EXPECT_EQ(dev.ops.iwarp_cq_uk_init, &brakiw_cq_uk_init);
    EXPECT_EQ(dev.ops.iwarp_qp_uk_init, &brakiw_qp_uk_init);
    // These lie just outside the accepted range on both sides; 0xFFFFF is accepted below, which
    // also shows that a CQ size need not be a power of two.
    for (uint32_t bad : {0u, 0x100000u}) {
        brakiw_cq_uk cq{};
        brakiw_cq_uk_init_info info{nullptr, static_cast<uint8_t*>(Cq.va), nullptr, bad, 1, 0};
        EXPECT_EQ(brakiw_cq_uk_init(&cq, &info), BRAKIW_ERR_INVALID_SIZE) << bad;
    }
    ASSERT_NO_FATAL_FAILURE(InitCq(0xFFFFF));
    EXPECT_EQ(Cqr.tag, BRAKIW_TAG_CQ);
    EXPECT_EQ(Cqr.polarity, 1);
    EXPECT_EQ(Cqr.ops.iw_cq_poll_completion, &brakiw_cq_poll_completion);
}

TEST_F(BrakiwUkTest, WqeSizeTables) {
    struct Case {
        // The three size functions share this signature, so one table drives them all.
        int32_t (*fn)(uint32_t, uint32_t*);
        uint32_t in;
        int32_t status;
        uint32_t size;
    };
    // The first 32 bytes hold one fragment or 16 inline bytes, and each further 32 bytes hold two
    // fragments or 32 inline bytes. So 3 fragments need 64 bytes and 5 need 96, while 17 inline
    // bytes need 64 and 80 need 96. The RQ has no 96-byte size, so 4 fragments take 128. The
    // ceiling of 128 bytes gives the limits of 7 fragments and 112 inline bytes.
    const Case cases[] = {
        {brakiw_fragcnt_to_wqesize_sq, 0, 0, 32},
        {brakiw_fragcnt_to_wqesize_sq, 3, 0, 64},
        {brakiw_fragcnt_to_wqesize_sq, 5, 0, 96},
        {brakiw_fragcnt_to_wqesize_sq, 7, 0, 128},
        {brakiw_fragcnt_to_wqesize_sq, 8, BRAKIW_ERR_INVALID_FRAG_COUNT, 0},
        {brakiw_fragcnt_to_wqesize_rq, 1, 0, 32},
        {brakiw_fragcnt_to_wqesize_rq, 2, 0, 64},
        {brakiw_fragcnt_to_wqesize_rq, 4, 0, 128},
        {brakiw_fragcnt_to_wqesize_rq, 8, BRAKIW_ERR_INVALID_FRAG_COUNT, 0},
        {brakiw_inline_data_size_to_wqesize, 16, 0, 32},
        {brakiw_inline_data_size_to_wqesize, 17, 0, 64},
        {brakiw_inline_data_size_to_wqesize, 80, 0, 96},
        {brakiw_inline_data_size_to_wqesize, 112, 0, 128},
        {brakiw_inline_data_size_to_wqesize, 113, BRAKIW_ERR_INLINE_TOO_LONG, 0},
    };
    for (const Case& c : cases) {
        uint32_t size = 0;
        EXPECT_EQ(c.fn(c.in, &size), c.status) << c.in;
        // The output is compared on success alone; a refusal makes no promise here about what it
        // holds.
        if (c.status == BRAKIW_SUCCESS) {
            EXPECT_EQ(size, c.size) << c.in;
        }
    }
}

// ---- WQEs ----

// The first WQE goes to slot 1 with valid bit 1; its fragments fill qwords 0-1 and then 4-7; the
// slot after it is marked not valid; the doorbell names the QP.
TEST_F(BrakiwUkTest, RdmaWrite_LayoutAndDoorbell) {
    ASSERT_NO_FATAL_FAILURE(InitQp());
    brakiw_sge sges[3] = {{0x1000, 100, 0x11}, {0x2000, 200, 0x22}, {0x3000, 300, 0x33}};
    brakiw_post_sq_info info{};
    info.wr_id = 0x77;
    info.signaled = 1;
    info.read_fence = 1;
    info.op.rdma_write = {sges, 3, 0xABCDEF00, 0x5151};
    SetDev(Shadow, 0, 1);  // the hardware is at slot 1: the new WQE is in the posted range
    ASSERT_EQ(brakiw_rdma_write(&Qp, &info, true), BRAKIW_SUCCESS);

    EXPECT_EQ(SqWord(1, 0), 0x1000u);
    // A fragment's second qword has the length in the low half and the stag in the high half.
    EXPECT_EQ(SqWord(1, 1), 100u | uint64_t{0x11} << 32);
    EXPECT_EQ(SqWord(1, 2), 0xABCDEF00u);
    // Bit 62 comes from signaled and bit 60 from read_fence. The field at bit 38 counts the
    // fragments beyond the first, so 3 fragments give 2. The opcode is 0 and the low bits hold the
    // remote stag.
    EXPECT_EQ(SqWord(1, 3), kValid | uint64_t{1} << 62 | uint64_t{1} << 60 | uint64_t{2} << 38 | 0x5151);
    EXPECT_EQ(SqWord(2, 0), 0x2000u);
    EXPECT_EQ(SqWord(2, 1), 200u | uint64_t{0x22} << 32);
    EXPECT_EQ(SqWord(2, 2), 0x3000u);
    EXPECT_EQ(SqWord(2, 3), 300u | uint64_t{0x33} << 32);
    EXPECT_EQ(SqWord(3, 3), 0u);  // marked not valid
    EXPECT_EQ(SqWrid[1], 0x77u);
    // Three fragments make a 64-byte WQE, so the head moves two slots, from 1 to 3.
    EXPECT_EQ(Qp.sq_ring.head, 3u);
    EXPECT_EQ(Model().Peek(kDoorbell), kQpId);
    // Ringing the doorbell brings this marker up to the head, so the next ring considers just the
    // WQEs posted after it.
    EXPECT_EQ(Qp.initial_ring.head, 3u);
}

// A 64-byte WQE at slot 3 of a 128-byte aligned ring is preceded by a padding NOP in slot 3.
TEST_F(BrakiwUkTest, WqeCrossingALine_IsPaddedWithNops) {
    ASSERT_NO_FATAL_FAILURE(InitQp());
    // Two one-slot NOPs bring the head from 1 to 3. Slot 3 starts at byte 96, so a 64-byte WQE
    // there would run from 96 to 159 and cross the 128-byte line.
    ASSERT_EQ(brakiw_qp_nop(&Qp, 1, false, false), BRAKIW_SUCCESS);
    ASSERT_EQ(brakiw_qp_nop(&Qp, 2, false, false), BRAKIW_SUCCESS);
    brakiw_sge sges[2] = {{0xA000, 10, 1}, {0xB000, 20, 2}};
    brakiw_post_sq_info info{};
    info.wr_id = 3;
    // For sends the caller picks the opcode, and it goes into the header as given.
    info.op_type = 0x03;
    info.op.send = {sges, 2};
    ASSERT_EQ(brakiw_send(&Qp, &info, 0x4444, false), BRAKIW_SUCCESS);
    EXPECT_EQ(SqWord(3, 3), Header(BRAKIWQP_OP_NOP) | 0);  // NOP counter 0
    EXPECT_EQ(SqWord(3, 0) | SqWord(3, 1) | SqWord(3, 2), 0u);
    EXPECT_EQ(SqWord(4, 3), Header(0x03, uint64_t{1} << 38 | 0x4444));
    EXPECT_EQ(SqWord(4, 2), 0u);
    EXPECT_EQ(SqWord(5, 0), 0xB000u);
    // The id is stored under the slot where the real WQE starts, not under the padding slot.
    EXPECT_EQ(SqWrid[4], 3u);
    // One slot of padding and two of WQE: 3 + 1 + 2 = 6.
    EXPECT_EQ(Qp.sq_ring.head, 6u);
    EXPECT_EQ(SqWord(6, 3), 0u);
    EXPECT_EQ(Model().Peek(kDoorbell), kSentinel);  // not posted
}

TEST_F(BrakiwUkTest, SmallWqes_Layout) {
    struct Case {
        const char* name;
        // Lambdas without captures convert to this plain pointer type, which lets calls with
        // different extra arguments share one table.
        int32_t (*post)(brakiw_qp_uk*, brakiw_post_sq_info*);
        brakiw_post_sq_info info;
        uint64_t q0, q1, q2, header;
    };
    brakiw_post_sq_info read{};
    read.op.rdma_read = {0x1111, 0x2222, 0x3333, 0x44};
    brakiw_post_sq_info inv{};
    inv.op.inv_local_stag = {0x9876};
    inv.local_fence = 1;
    brakiw_post_sq_info bind{};
    bind.op.bind_window = {0x10, 0x20, 0xCAFE0000, 0x1000, 1, 1, 1};
    brakiw_post_sq_info bind_zero{};
    // With just the middle of the three trailing flags set, the header keeps bit 51 alone; the
    // bind above sets all three and gets bits 50, 51 and 53.
    bind_zero.op.bind_window = {0x10, 0x20, 0x5000, 0x80, 0, 1, 0};
    const Case cases[] = {
        {"read", [](brakiw_qp_uk* q, brakiw_post_sq_info* i) { return brakiw_rdma_read(q, i, false, false); }, read,
         0x1111, 0x2222, 0x3333, Header(0x01, 0x44)},
        {"read+inv", [](brakiw_qp_uk* q, brakiw_post_sq_info* i) { return brakiw_rdma_read(q, i, true, false); }, read,
         0x1111, 0x2222, 0x3333, Header(0x0B, 0x44)},
        {"local invalidate",
         [](brakiw_qp_uk* q, brakiw_post_sq_info* i) { return brakiw_stag_local_invalidate(q, i, false); }, inv, 0,
         uint64_t{0x9876} << 32, 0, Header(0x0A, uint64_t{1} << 61)},
        {"bind", [](brakiw_qp_uk* q, brakiw_post_sq_info* i) { return brakiw_mw_bind(q, i, false); }, bind, 0xCAFE0000,
         0x10 | uint64_t{0x20} << 32, 0x1000, Header(0x08, uint64_t{1} << 50 | uint64_t{1} << 51 | uint64_t{1} << 53)},
        {"bind zero-based", [](brakiw_qp_uk* q, brakiw_post_sq_info* i) { return brakiw_mw_bind(q, i, false); },
         bind_zero, 0x5000, 0x10 | uint64_t{0x20} << 32, 0x80, Header(0x08, uint64_t{1} << 51)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting over puts each case's WQE back in slot 1, where the checks below look.
        ASSERT_NO_FATAL_FAILURE(InitQp());
        // The table is const and the post calls take a non-const pointer, so a copy is passed.
        brakiw_post_sq_info info = c.info;
        info.wr_id = 0x55;
        ASSERT_EQ(c.post(&Qp, &info), BRAKIW_SUCCESS);
        EXPECT_EQ(SqWord(1, 0), c.q0);
        EXPECT_EQ(SqWord(1, 1), c.q1);
        EXPECT_EQ(SqWord(1, 2), c.q2);
        EXPECT_EQ(SqWord(1, 3), c.header);
        EXPECT_EQ(SqWrid[1], 0x55u);
        EXPECT_EQ(Qp.sq_ring.head, 2u);
    }
    ASSERT_NO_FATAL_FAILURE(InitQp());
    ASSERT_EQ(brakiw_qp_nop(&Qp, 9, true, false), BRAKIW_SUCCESS);
    // The signaled argument sets bit 62, as it does for the other WQEs.
    EXPECT_EQ(SqWord(1, 3), Header(0x0C, uint64_t{1} << 62));
}

// Inline data of 17 bytes fills offsets 0-15 and 32; the WQE is 64 bytes.
TEST_F(BrakiwUkTest, InlineWrite_SplitsDataAroundTheHeader) {
    ASSERT_NO_FATAL_FAILURE(InitQp());
    // One byte more than the first 32-byte slot can take inline, so the data has to continue past
    // the remote address and header in offsets 16 to 31.
    uint8_t data[17];
    for (uint8_t i = 0; i < 17; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
    brakiw_post_sq_info info{};
    info.wr_id = 5;
    info.op.inline_rdma_write = {data, 17, 0x12340000, 0x99};
    ASSERT_EQ(brakiw_inline_rdma_write(&Qp, &info, false), BRAKIW_SUCCESS);
    uint8_t seen[64] = {};
    ASSERT_TRUE(Host->host().PhysRead(Sq.pa + 32, seen, sizeof(seen)));
    EXPECT_EQ(std::memcmp(seen, data, 16), 0);
    // Byte 16 of the data, 0xA0 + 16 = 0xB0, is the first one after the header.
    EXPECT_EQ(seen[32], 0xB0);
    EXPECT_EQ(seen[33], 0);
    EXPECT_EQ(SqWord(1, 2), 0x12340000u);
    // The data length sits at bit 48 and bit 57 marks the WQE as inline.
    EXPECT_EQ(SqWord(1, 3), Header(0x00, uint64_t{17} << 48 | uint64_t{1} << 57 | 0x99));
    EXPECT_EQ(Qp.sq_ring.head, 3u);

    // One byte over the limit of 112: the call is refused before it takes a slot, so the head
    // stays at 3.
    info.op.inline_rdma_write.len = 113;
    EXPECT_EQ(brakiw_inline_rdma_write(&Qp, &info, false), BRAKIW_ERR_INLINE_TOO_LONG);
    EXPECT_EQ(Qp.sq_ring.head, 3u);
}

// With a push page the WQE is copied there and the push doorbell (WQE index / 4) << 20 | QP id is
// written in place of the doorbell.
TEST_F(BrakiwUkTest, InlineSend_WithPushPage) {
    ASSERT_NO_FATAL_FAILURE(InitQp(16, 4, 16, 2, true));
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    brakiw_post_sq_info info{};
    info.op_type = 0x05;
    info.op.inline_send = {data, 5};
    // Four one-slot sends run from the first 128-byte line of the ring into the second, so that
    // both the push offset and the index in the doorbell change.
    for (uint32_t slot = 1; slot <= 4; ++slot) {
        info.wr_id = slot;
        ASSERT_EQ(brakiw_inline_send(&Qp, &info, 0x31, true), BRAKIW_SUCCESS);
        const uint64_t header = Header(0x05, uint64_t{5} << 48 | uint64_t{1} << 56 | uint64_t{1} << 57 | 0x31);
        EXPECT_EQ(SqWord(slot, 3), header);
        // The copy keeps the WQE's offset within its 128-byte line: slot 3 lands at byte 96 and
        // slot 4 is back at byte 0.
        EXPECT_EQ(Dev(Push, (slot * 32) % 128 + 24), header);
        // The five data bytes 1 to 5 read as one little-endian qword.
        EXPECT_EQ(Dev(Push, (slot * 32) % 128), 0x0504030201u);
        // Slots 1 to 3 give index 0 and so the bare QP id 0x2A; slot 4 gives index 1 and 0x10002A.
        EXPECT_EQ(Model().Peek(kPushDoorbell), (slot / 4) << 20 | kQpId);
    }
    EXPECT_EQ(Model().Peek(kDoorbell), kSentinel);
}

// The doorbell is written only when the hardware's position is in the range posted since the last
// doorbell, and not when it is at the head.
TEST_F(BrakiwUkTest, Doorbell_OnlyForAPostedRange) {
    struct Case {
        uint32_t hw, last, head;
        bool written;
    };
    // When head is below last the range has wrapped, and a position counts if it is at or above
    // last or below head. With last 12 and head 3, both 14 and 1 count but 7 does not. In an
    // unwrapped range from 2 to 5, the start 2 counts and the head 5 does not.
    const Case cases[] = {
        {5, 2, 5, false},  // at the head
        {3, 2, 5, true},  {2, 2, 5, true},   {1, 2, 5, false},
        {6, 2, 5, false}, {14, 12, 3, true},  // posted range wraps: 12..15, 0..2
        {1, 12, 3, true}, {7, 12, 3, false},
    };
    ASSERT_NO_FATAL_FAILURE(InitQp());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "hw " << c.hw << " last " << c.last << " head " << c.head);
        Model().Poke(kDoorbell, kSentinel);
        SetDev(Shadow, 0, 0xFFFFC000u | c.hw);  // bits above 13 are not the position
        // The positions are set by hand, so no WQEs need posting to reach these states.
        Qp.initial_ring.head = c.last;
        Qp.sq_ring.head = c.head;
        brakiw_qp_ring_doorbell(&Qp);
        EXPECT_EQ(Model().Peek(kDoorbell), c.written ? kQpId : kSentinel);
        // The marker moves up to the head even when no doorbell was written.
        EXPECT_EQ(Qp.initial_ring.head, c.head);
    }
}

TEST_F(BrakiwUkTest, PostErrors_LeaveTheRingUnchanged) {
    ASSERT_NO_FATAL_FAILURE(InitQp(16, 2));
    // The first two lengths add up to 0x7FC00001, which is refused as a total although the
    // fragment count is allowed.
    brakiw_sge sges[3] = {{0x1000, 0x40000000, 1}, {0x2000, 0x3FC00001, 2}, {0x3000, 1, 3}};
    brakiw_post_sq_info info{};
    info.op.rdma_write = {sges, 3, 0x100, 0x7};
    // The total length is too large here as well, so this also fixes the order: the fragment count
    // is checked before the length.
    EXPECT_EQ(brakiw_rdma_write(&Qp, &info, false), BRAKIW_ERR_INVALID_FRAG_COUNT);  // above the QP's 2
    info.op.rdma_write.num_lo_sges = 2;
    EXPECT_EQ(brakiw_rdma_write(&Qp, &info, false), BRAKIW_ERR_TOTAL_LENGTH);
    // The lengths are still too large, so the error expected next shows that the zero stag is
    // looked at before the total.
    info.op.rdma_write.rem_stag = 0;
    EXPECT_EQ(brakiw_rdma_write(&Qp, &info, false), BRAKIW_ERR_REMOTE_STAG_ZERO);
    info.op.send = {sges, 3};
    EXPECT_EQ(brakiw_send(&Qp, &info, 0, false), BRAKIW_ERR_INVALID_FRAG_COUNT);
    // None of the refused posts may take a slot or leave a header behind.
    EXPECT_EQ(Qp.sq_ring.head, 1u);
    EXPECT_EQ(SqWord(1, 3), 0u);
}

// A ring of 4 slots holds 3; after the hardware has moved on, the next WQE wraps to slot 0 with
// the polarity flipped. A full ring takes nothing and keeps its polarity.
TEST_F(BrakiwUkTest, SqRing_FullAndWrap) {
    ASSERT_NO_FATAL_FAILURE(InitQp(4, 1, 4, 1));
    for (uint64_t id = 1; id <= 3; ++id) ASSERT_EQ(brakiw_qp_nop(&Qp, id, false, false), BRAKIW_SUCCESS);
    // The ids went to slots 1, 2 and 3, and the head wrapped to 0. With the tail at 1 the next
    // step would make head equal tail, which means empty, so one slot stays unused.
    EXPECT_EQ(Qp.sq_ring.head, 0u);
    EXPECT_EQ(brakiw_qp_nop(&Qp, 4, false, false), BRAKIW_ERR_QP_FULL);
    // The refused NOP would have gone to slot 0, where polarity flips. Flipping it on a refusal
    // would give the later WQE the wrong valid bit.
    EXPECT_EQ(Qp.swqe_polarity, 1);
    Qp.sq_ring.tail = 2;  // as completions of slots 1 and 2 would leave it
    ASSERT_EQ(brakiw_qp_nop(&Qp, 4, false, false), BRAKIW_SUCCESS);
    EXPECT_EQ(Qp.swqe_polarity, 0);
    // Under polarity 0 a valid WQE has bit 63 clear, so the adapter can tell it from one left over
    // from the lap before.
    EXPECT_EQ(SqWord(0, 3), Header(0x0C) & ~kValid);
    EXPECT_EQ(SqWrid[0], 4u);
    EXPECT_EQ(SqWord(1, 3), kValid);  // the slot after it: not valid under polarity 0
}

TEST_F(BrakiwUkTest, PostReceive_LayoutPolarityAndFull) {
    ASSERT_NO_FATAL_FAILURE(InitQp(16, 4, 4, 2));  // 64-byte RQ WQEs
    brakiw_sge sges[3] = {{0x1000, 64, 5}, {0x2000, 128, 6}, {0, 0, 0}};
    brakiw_post_rq_info info{0x100, sges, 2};
    ASSERT_EQ(brakiw_post_receive(&Qp, &info), BRAKIW_SUCCESS);
    EXPECT_EQ(Dev(Rq, 0), 0x1000u);
    EXPECT_EQ(Dev(Rq, 8), 64u | uint64_t{5} << 32);
    EXPECT_EQ(Dev(Rq, 16), 0u);
    // One fragment beyond the first, counted at bit 38 as in the SQ.
    EXPECT_EQ(Dev(Rq, 24), kValid | uint64_t{1} << 38);
    EXPECT_EQ(Dev(Rq, 32), 0x2000u);
    // Receive ids are stored by WQE index, not by 32-byte slot, unlike those of the SQ.
    EXPECT_EQ(RqWrid[0], 0x100u);
    EXPECT_EQ(Qp.rwqe_polarity, 1);
    info.wr_id = 0x101;
    ASSERT_EQ(brakiw_post_receive(&Qp, &info), BRAKIW_SUCCESS);
    EXPECT_EQ(Dev(Rq, 64), 0x1000u);  // slot 1 at 64 bytes
    ASSERT_EQ(brakiw_post_receive(&Qp, &info), BRAKIW_SUCCESS);
    EXPECT_EQ(brakiw_post_receive(&Qp, &info), BRAKIW_ERR_QP_FULL);  // size - 1 held
    // The ring is still full, so getting the fragment error shows that this check comes before the
    // one for space.
    info.num_sges = 3;
    EXPECT_EQ(brakiw_post_receive(&Qp, &info), BRAKIW_ERR_INVALID_FRAG_COUNT);
    EXPECT_EQ(Qp.rq_ring.head, 3u);
}

// ---- CQ ----

TEST_F(BrakiwUkTest, Arm_KeepsTheSelectAndCountsTheSequence) {
    ASSERT_NO_FATAL_FAILURE(InitCq());
    // The low 14 bits stand for a value that arming must keep; the high half is filler that must
    // not survive.
    SetDev(Shadow, 64 + 32, 0xFFFF0000'00000000ULL | 0x1234);
    ASSERT_EQ(brakiw_cq_request_notification(&Cqr, BRAKIW_CQ_COMPL_EVENT), BRAKIW_SUCCESS);
    // Arming for any completion sets bits 14 and 15, and the sequence count starts at bit 16 with
    // 1. The word becomes 0x1D234.
    EXPECT_EQ(Dev(Shadow, 64 + 32), 0x1234u | 1u << 14 | 1u << 15 | 1u << 16);
    EXPECT_EQ(Model().Peek(kArmDoorbell), kCqId);
    ASSERT_EQ(brakiw_cq_request_notification(&Cqr, BRAKIW_CQ_COMPL_SOLICITED), BRAKIW_SUCCESS);
    // Arming for solicited completions sets bit 15 without bit 14, and the sequence goes to 2,
    // giving 0x29234.
    EXPECT_EQ(Dev(Shadow, 64 + 32), 0x1234u | 1u << 15 | 2u << 16);
    // Value initialisation leaves the tag at 0, and these calls must refuse such a CQ.
    brakiw_cq_uk untagged{};
    EXPECT_EQ(brakiw_cq_request_notification(&untagged, 0), BRAKIW_ERR_BAD_PTR);
    EXPECT_EQ(brakiw_cq_post_entries(&untagged, 1), BRAKIW_ERR_BAD_PTR);
    EXPECT_EQ(brakiw_clean_cq(&Qp, &untagged), BRAKIW_ERR_BAD_PTR);
}

TEST_F(BrakiwUkTest, Poll_SendCompletion) {
    ASSERT_NO_FATAL_FAILURE(InitQp());
    ASSERT_NO_FATAL_FAILURE(InitCq());
    brakiw_sge sges[2] = {{0x1000, 10, 1}, {0x2000, 20, 2}};
    brakiw_post_sq_info info{};
    info.wr_id = 0x77;
    info.op.rdma_write = {sges, 2, 0x100, 0x7};
    ASSERT_EQ(brakiw_rdma_write(&Qp, &info, false), BRAKIW_SUCCESS);  // slots 1-2

    brakiw_cq_poll_info done{};
    // The zeroed entry has a clear valid bit, which does not match polarity 1.
    EXPECT_EQ(brakiw_cq_poll_completion(&Cqr, &done, true), BRAKIW_ERR_QUEUE_EMPTY);
    // Qword 0 holds the byte count and, above it, the TCP sequence number; qword 2 has the QP id
    // in its high half. In qword 3, bit 62 marks an SQ completion and the index from bit 32 is the
    // WQE's first slot, here 1.
    PutCqe(0, 30 | uint64_t{0x5A} << 32, &Qp, uint64_t{kQpId} << 32, kValid | uint64_t{1} << 62 | uint64_t{1} << 32);
    ASSERT_EQ(brakiw_cq_poll_completion(&Cqr, &done, true), BRAKIW_SUCCESS);
    EXPECT_EQ(done.wr_id, 0x77u);
    EXPECT_EQ(done.qp_handle, &Qp);
    EXPECT_EQ(done.bytes_xfered, 30u);
    EXPECT_EQ(done.tcp_seq_num, 0x5Au);
    EXPECT_EQ(done.qp_id, kQpId);
    EXPECT_EQ(done.op_type, 0);
    EXPECT_EQ(done.comp_status, 0u);
    // The tail moves past the whole WQE: slot 1 plus two slots is 3.
    EXPECT_EQ(Qp.sq_ring.tail, 3u);
    EXPECT_EQ(Cqr.cq_ring.head, 1u);
    // Passing true gives the entry back at once, so the tail follows the head and the new head is
    // written to the shadow area.
    EXPECT_EQ(Cqr.cq_ring.tail, 1u);
    EXPECT_EQ(Dev(Shadow, 64), 1u);
    EXPECT_EQ(brakiw_cq_poll_completion(&Cqr, &done, true), BRAKIW_ERR_QUEUE_EMPTY);
}

// An RQ completion with WQE index bits 3 and 64-byte RQ WQEs is RQ WQE 1; bit 53 carries the
// immediate.
TEST_F(BrakiwUkTest, Poll_ReceiveCompletion) {
    ASSERT_NO_FATAL_FAILURE(InitQp(16, 4, 8, 2));
    ASSERT_NO_FATAL_FAILURE(InitCq());
    // A receive with no fragments is accepted, and its fragment list may be null.
    brakiw_post_rq_info rq{0x200, nullptr, 0};
    ASSERT_EQ(brakiw_post_receive(&Qp, &rq), BRAKIW_SUCCESS);
    rq.wr_id = 0x201;
    ASSERT_EQ(brakiw_post_receive(&Qp, &rq), BRAKIW_SUCCESS);
    // The index counts 32-byte units: 3 divided by the 2 units of a WQE is 1, rounded down. With
    // bit 62 clear the entry belongs to the RQ, and the low half of qword 2 is the stag reported
    // as inv_stag.
    PutCqe(0, 64, &Qp, uint64_t{kQpId} << 32 | 0xBEEF, kValid | uint64_t{1} << 53 | uint64_t{3} << 32);
    brakiw_cq_poll_info done{};
    ASSERT_EQ(brakiw_cq_poll_completion(&Cqr, &done, true), BRAKIW_SUCCESS);
    EXPECT_EQ(done.wr_id, 0x201u);
    EXPECT_EQ(done.op_type, BRAKIWQP_OP_RECEIVE);
    EXPECT_EQ(done.inv_stag, 0xBEEFu);
    EXPECT_EQ(done.stag_invalid_set, 1);
    // The tail goes to the WQE after the completed one, 1 + 1 = 2.
    EXPECT_EQ(Qp.rq_ring.tail, 2u);
}

// After an error completion of the SQ, the same entry reports the queue's WQEs one per poll from
// the tail, skipping NOPs; the CQ moves once the queue is empty.
TEST_F(BrakiwUkTest, Poll_FlushedSq) {
    ASSERT_NO_FATAL_FAILURE(InitQp());
    ASSERT_NO_FATAL_FAILURE(InitCq());
    brakiw_sge sges[2] = {{0x1000, 10, 1}, {0x2000, 20, 2}};
    brakiw_post_sq_info info{};
    info.op_type = 0x03;
    info.op.send = {sges, 1};
    info.wr_id = 10;
    ASSERT_EQ(brakiw_send(&Qp, &info, 0, false), BRAKIW_SUCCESS);  // slot 1
    info.wr_id = 11;
    ASSERT_EQ(brakiw_send(&Qp, &info, 0, false), BRAKIW_SUCCESS);  // slot 2
    info.wr_id = 12;
    info.op.send = {sges, 2};
    ASSERT_EQ(brakiw_send(&Qp, &info, 0, false), BRAKIW_SUCCESS);  // NOP in 3, WQE in 4-5

    PutCqe(0, 0, &Qp, uint64_t{kQpId} << 32,
           kValid | uint64_t{1} << 62 | uint64_t{1} << 55 | uint64_t{1} << 32 | 0x0005u << 16 | 0x22);
    const uint64_t expected[] = {10, 11, 12};
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        brakiw_cq_poll_info done{};
        ASSERT_EQ(brakiw_cq_poll_completion(&Cqr, &done, true), BRAKIW_SUCCESS);
        EXPECT_EQ(done.wr_id, expected[i]);
        // The entry's opcode bits are zero, so this value comes from the WQE in the ring.
        EXPECT_EQ(done.op_type, 0x03);
        EXPECT_EQ(done.comp_status, 1u);
        // The entry carries 5 from bit 16 up, but major_err comes back as 1 and not as that code.
        EXPECT_EQ(done.major_err, 1);
        EXPECT_EQ(done.minor_err, 0x22);
        // The head stays on the entry while WQEs remain, so the same entry answers the next poll.
        EXPECT_EQ(Cqr.cq_ring.head, i == 2 ? 1u : 0u);
        if (i < 2) {
            // Between polls the entry's WQE index is rewritten to the new SQ tail, which is how
            // the next poll knows where to go on: 2 after the first and 3 after the second.
            EXPECT_EQ((Dev(Cq, 24) >> 32) & 0x3FFF, i == 0 ? 2u : 3u);
        }
    }
    // The last poll skipped the NOP in slot 3 and passed the two slots of the WQE at 4, leaving
    // the tail equal to the head.
    EXPECT_EQ(Qp.sq_ring.tail, 6u);
    brakiw_cq_poll_info done{};
    EXPECT_EQ(brakiw_cq_poll_completion(&Cqr, &done, true), BRAKIW_ERR_QUEUE_EMPTY);

    // A further error entry finds the SQ empty: it is reported once and the SQ stays as it is.
    PutCqe(1, 0, &Qp, 0, kValid | uint64_t{1} << 62 | uint64_t{1} << 55 | uint64_t{4} << 32 | uint64_t{0x03} << 56);
    ASSERT_EQ(brakiw_cq_poll_completion(&Cqr, &done, true), BRAKIW_SUCCESS);
    // Index 4 still finds the id stored for that slot, since flushing does not erase it.
    EXPECT_EQ(done.wr_id, 12u);
    EXPECT_EQ(Qp.sq_ring.tail, 6u);
    EXPECT_EQ(Cqr.cq_ring.head, 2u);
}

TEST_F(BrakiwUkTest, Poll_UnknownContextAndOutOfRangeIndex) {
    ASSERT_NO_FATAL_FAILURE(InitQp());
    ASSERT_NO_FATAL_FAILURE(InitCq());
    // A zeroed QP has no tag, so its address is not accepted as a context.
    brakiw_qp_uk stranger{};
    PutCqe(0, 0, &stranger, 0, kValid | uint64_t{1} << 62);
    PutCqe(1, 0, nullptr, 0, kValid);
    PutCqe(2, 0, &Qp, 0, kValid | uint64_t{1} << 62 | uint64_t{0x3FFF} << 32);  // beyond the 64-slot SQ
    brakiw_cq_poll_info done{};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(brakiw_cq_poll_completion(&Cqr, &done, true), BRAKIW_ERR_UNKNOWN_CONTEXT) << i;
        // A refused entry is still consumed; otherwise one bad entry would block those behind it.
        EXPECT_EQ(Cqr.cq_ring.head, i + 1);
    }
}

TEST_F(BrakiwUkTest, Poll_SrqCompletion) {
    ASSERT_NO_FATAL_FAILURE(InitCq());
    // The ids are indexed by WQE position; just WQE 2 has one.
    std::vector<uint64_t> wrids = {0, 0, 0x3A, 0};
    brakiw_srq_uk srq{BRAKIW_TAG_SRQ, wrids.data(), static_cast<uint8_t*>(Srq.va), {0, 0, 4}, 64};
    // The second qword of a shared receive WQE points back to its SRQ, which is how the poll gets
    // from the WQE to the queue.
    SetDev(Srq, 2 * 64 + 8, reinterpret_cast<uintptr_t>(&srq));
    // Bit 52 says that the context is a WQE address. Its distance from the ring base divided by
    // the WQE size gives the index: 128 / 64 = 2.
    PutCqe(0, 12, static_cast<uint8_t*>(Srq.va) + 2 * 64, 0x66, kValid | uint64_t{1} << 52 | uint64_t{1} << 53);
    brakiw_cq_poll_info done{};
    ASSERT_EQ(brakiw_cq_poll_completion(&Cqr, &done, true), BRAKIW_SUCCESS);
    EXPECT_EQ(done.wr_id, 0x3Au);
    // The id is cleared once it has been reported.
    EXPECT_EQ(wrids[2], 0u);
    EXPECT_EQ(done.op_type, BRAKIWQP_OP_RECEIVE);
    EXPECT_EQ(done.inv_stag, 0x66u);
    EXPECT_EQ(done.is_srq, 1);
    // The tail advances by one per completion, whichever WQE finished: WQE 2 completes and the
    // tail goes from 0 to 1.
    EXPECT_EQ(srq.srq_ring.tail, 1u);
    // A WQE whose record is not an SRQ is an unknown context.
    SetDev(Srq, 8, reinterpret_cast<uintptr_t>(&Qp));
    PutCqe(1, 0, Srq.va, 0, kValid | uint64_t{1} << 52);
    EXPECT_EQ(brakiw_cq_poll_completion(&Cqr, &done, true), BRAKIW_ERR_UNKNOWN_CONTEXT);
}

// Without returning entries the CQ fills at size - 1; its polarity flips at each wrap; returned
// entries move the tail and the head goes to the shadow area.
TEST_F(BrakiwUkTest, CqRing_FullWrapAndReturn) {
    ASSERT_NO_FATAL_FAILURE(InitQp());
    ASSERT_NO_FATAL_FAILURE(InitCq(4));
    // A null context makes each poll fail as unknown while still moving the head, so the ring's
    // movement is tested without a QP.
    for (uint32_t i = 0; i < 4; ++i) PutCqe(i, 0, nullptr, 0, kValid);
    brakiw_cq_poll_info done{};
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(brakiw_cq_poll_completion(&Cqr, &done, false), BRAKIW_ERR_UNKNOWN_CONTEXT);
    // Three polls with false left the tail at 0 and the head at 3. Entry 3 is valid, yet the full
    // ring is reported instead.
    EXPECT_EQ(brakiw_cq_poll_completion(&Cqr, &done, false), BRAKIW_ERR_RING_FULL);
    ASSERT_EQ(brakiw_cq_post_entries(&Cqr, 3), BRAKIW_SUCCESS);
    EXPECT_EQ(Cqr.cq_ring.tail, 3u);
    EXPECT_EQ(Dev(Shadow, 64), 3u);
    // Takes entry 3, after which the head wraps to 0 and the polarity flips.
    EXPECT_EQ(brakiw_cq_poll_completion(&Cqr, &done, true), BRAKIW_ERR_UNKNOWN_CONTEXT);
    EXPECT_EQ(Cqr.cq_ring.head, 0u);
    EXPECT_EQ(Cqr.polarity, 0);
    // Entry 0 still has bit 63 set from the first lap, which under polarity 0 means not valid.
    EXPECT_EQ(brakiw_cq_poll_completion(&Cqr, &done, true), BRAKIW_ERR_QUEUE_EMPTY);  // last lap's entry
}

// Cleaning clears the QP address of that QP's entries among the valid ones from the head on.
TEST_F(BrakiwUkTest, CleanCq_ForgetsOneQp) {
    ASSERT_NO_FATAL_FAILURE(InitCq(4));
    brakiw_qp_uk other{};
    // Starting in the middle makes the walk cross the end of the ring, so it has to flip the
    // polarity it compares with on the way from entry 3 to entry 0.
    Cqr.cq_ring.head = 2;
    PutCqe(2, 0, &Qp, 0, kValid);
    PutCqe(3, 0, &other, 0, kValid);
    PutCqe(0, 0, &Qp, 0, 0);       // next lap: valid under polarity 0
    PutCqe(1, 0, &Qp, 0, kValid);  // not valid for this lap
    // Just the address of Qp is compared, so it needs no init here. Cleared entries stay in the
    // ring, and a later poll finds a null context instead of a QP that may be gone.
    ASSERT_EQ(brakiw_clean_cq(&Qp, &Cqr), BRAKIW_SUCCESS);
    EXPECT_EQ(Dev(Cq, 2 * 32 + 8), 0u);
    EXPECT_EQ(Dev(Cq, 3 * 32 + 8), reinterpret_cast<uintptr_t>(&other));
    EXPECT_EQ(Dev(Cq, 0 * 32 + 8), 0u);
    // The walk stops at the first entry that is not valid, so this one keeps its context.
    EXPECT_EQ(Dev(Cq, 1 * 32 + 8), reinterpret_cast<uintptr_t>(&Qp));
    // A full ring: the entry just before the head is the last one walked.
    PutCqe(1, 0, &Qp, 0, 0);
    // All four entries are now valid, so no invalid one ends the walk; it has to stop after one
    // full turn.
    ASSERT_EQ(brakiw_clean_cq(&Qp, &Cqr), BRAKIW_SUCCESS);
    EXPECT_EQ(Dev(Cq, 1 * 32 + 8), 0u);
    EXPECT_EQ(Dev(Cq, 3 * 32 + 8), reinterpret_cast<uintptr_t>(&other));
}

}  // namespace

}  // namespace brakiw_uk_test

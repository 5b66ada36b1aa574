// The 40G RDMA engine's privileged QP and CQ operations against the emulated protocol engine:
// init and its size codes, the create, modify, flush, destroy and upload commands as the engine
// reads them, the special send-queue WQEs, the host context, and CQ create, modify and destroy.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "../adapters/module5/brakiw_mr.h"
#include "../adapters/module5/brakiw_qp.h"
#include "devices/brak/brakpe.h"
#include "support/brakiwdevice.h"
#include "support/loglines.h"

namespace brakiw_qp_test {

namespace {

// The shift is done on a 64-bit one, since the tests use bits up to 63 and a plain int would
// overflow from bit 31 on. The bit number has to stay below 64.
uint64_t Bit(unsigned n) { return uint64_t{1} << n; }
// Reads `width` bits starting at bit `lsb`: Field(header, 32, 6) gives bits 32 to 37, where the
// opcode sits. A width of 64 would shift by the full word size, which C++ leaves undefined, so the
// width has to stay below 64.
uint64_t Field(uint64_t value, unsigned lsb, unsigned width) { return (value >> lsb) & ((uint64_t{1} << width) - 1); }

// Holds one QP and one CQ with the memory behind them, and calls the operations through the
// device's tables. A test calls Up first, then InitQp or InitCq, then issues a command and reads
// its completion with Done. In between it can look at the written WQE and afterwards at the
// engine's own record.
class BrakiwQpTest : public BrakiwDeviceTest {
protected:
    // A fatal assertion in here returns from this function alone, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well. A small `cqp_size` is how the ring-full
    // test gets a control queue it can fill quickly.
    void Up(uint32_t cqp_size = 8) {
        ASSERT_NO_FATAL_FAILURE(BringUp("", cqp_size, 16));
        // Needs the device brought up above. InitQp hands out a pointer to this record, and
        // qp_init checks its tag, which QpInit_Errors clears and then restores.
        Pd = {BRAKIW_TAG_PD, &Dev, 7};
    }

    // A QP of `sq_size` send WQEs of one fragment and 8 receive WQEs of `rq_frag` fragments.
    int32_t InitQp(uint32_t qp_id, uint32_t sq_size = 8, uint8_t rq_frag = 1) {
        // A send WQE of one fragment takes 32 bytes, so 8 of them need 256. A size outside 4 to 64
        // still gets a 128-byte block, so that a test of a bad size fails on the size and not on a
        // missing buffer.
        const brakiw_dma_mem sq = Dma(sq_size >= 4 && sq_size <= 64 ? sq_size * 32 : 128);
        // Room for 8 receive WQEs at 128 bytes, the size that 7 fragments lead to, so the same
        // block serves every accepted fragment count.
        const brakiw_dma_mem rq = Dma(8 * 128);
        const brakiw_dma_mem shadow = Dma(64);
        HostCtx = Dma(256);
        Q5 = Dma(64);
        // The QP receives raw pointers to these two arrays, so they live in the fixture. 64
        // entries cover the largest send queue this helper sizes a ring for.
        SqIds.assign(64, 0);
        RqIds.assign(8, 0);
        QpInfo = {};
        brakiw_qp_uk_init_info& uk = QpInfo.qp_uk_init_info;
        uk.sq = static_cast<uint8_t*>(sq.va);
        uk.rq = static_cast<uint8_t*>(rq.va);
        uk.shadow_area = static_cast<uint64_t*>(shadow.va);
        uk.sq_wrtrk_array = SqIds.data();
        uk.rq_wrid_array = RqIds.data();
        uk.qp_id = qp_id;
        uk.sq_size = sq_size;
        uk.rq_size = 8;
        uk.max_sq_frag_cnt = 1;
        uk.max_rq_frag_cnt = rq_frag;
        QpInfo.pd = &Pd;
        QpInfo.sq_pa = sq.pa;
        QpInfo.rq_pa = rq.pa;
        QpInfo.host_ctx_pa = HostCtx.pa;
        QpInfo.q5_pa = Q5.pa;
        // A bare number with no block behind it. Tests look for it as a value, in the QP record
        // and in qword 18 of the host context.
        QpInfo.q18_pa = 0x1800;
        // Two different bytes make their order visible: the context test finds them as 0x2211 in
        // the low 16 bits of qword 22.
        QpInfo.ctx_value[0] = 0x11;
        QpInfo.ctx_value[1] = 0x22;
        QpInfo.flags[0] = 1;
        QpInfo.flags[2] = 1;
        // The status goes back to the caller so that refusals can be tested too. QpInfo stays
        // filled in, which lets a test change one field and call qp_init again on the same memory.
        return Dev.iw_priv_qp_ops->qp_init(&Qp, &QpInfo);
    }

    // A QP created in the engine (state 1).
    void CreatedQp(uint32_t qp_id) {
        // Init fills the driver's record and sends nothing. The engine learns of the QP from the
        // create command below.
        ASSERT_EQ(InitQp(qp_id), BRAKIW_SUCCESS);
        brakiw_create_qp_info create{};
        create.next_iwarp_state = 1;
        ASSERT_EQ(Dev.iw_priv_qp_ops->qp_create(&Qp, &create, 0, true), BRAKIW_SUCCESS);
        // Reading the completion here leaves none pending, so the next Done in a test belongs to
        // the test's own command.
        ASSERT_EQ(Done(BRAKIW_CQP_OP_CREATE_QP), BRAKIW_SUCCESS);
    }

    int32_t InitCq(uint32_t cq_id, uint32_t entries = 8, uint32_t ceq_id = 0, uint8_t ceq_valid = 0) {
        // Each CQ entry takes 32 bytes. A count of 0, used to provoke a size error, still gets a
        // real 64-byte block.
        const brakiw_dma_mem ring = Dma(entries >= 1 && entries <= 64 ? entries * 32 : 64);
        CqShadow = Dma(64);
        brakiw_cq_init_info info{};
        info.dev = &Dev;
        info.cq_base_pa = ring.pa;
        info.shadow_area_pa = CqShadow.pa;
        info.ceq_id = ceq_id;
        info.ceq_id_valid = ceq_valid;
        // Comes back as qword 7 of the create command.
        info.tph_val = 0x5A;
        info.cq_uk_init_info.cq_base = static_cast<uint8_t*>(ring.va);
        info.cq_uk_init_info.shadow_area = static_cast<uint64_t*>(CqShadow.va);
        info.cq_uk_init_info.cq_size = entries;
        info.cq_uk_init_info.cq_id = cq_id;
        // Kept so that tests can compare the ring address in the WQE and in the engine with the
        // one given here.
        CqRingPa = ring.pa;
        return Dev.iw_priv_cq_ops->cq_init(&Cq, &info);
    }

    // The control-QP slot the next command takes, and its qwords once written.
    uint32_t NextSlot() const { return Cqp.head; }
    // Take the slot from NextSlot before issuing the command, because the command moves the head
    // on. The words can still be read after the completion, until a later command reuses the slot.
    uint64_t WqeQword(uint32_t slot, uint32_t index) const {
        return brakiw_get_wqe_qword(Cqp.sq_base + slot * BRAKIW_CQP_WQE_SIZE, index);
    }

    // Reads the completion of one posted command, so each posted command needs its own call.
    // Without `info` just the status is reported.
    int32_t Done(uint8_t opcode, brakiw_ccq_cqe_info* info = nullptr) {
        return Dev.iw_cqp_ops->poll_for_cqp_op_done(&Cqp, opcode, info);
    }

    // A command the engine refuses: an error completion with the engine's code and the opcode.
    void ExpectRefused(uint8_t opcode) {
        // The driver accepts such a command and uses a slot for it; the refusal shows up in the
        // completion. The major code is the upper 16 bits of the engine's refusal value, and the
        // minor code is the opcode that was sent.
        brakiw_ccq_cqe_info info{};
        EXPECT_EQ(Done(opcode, &info), BRAKIW_ERR_CQP_COMPL);
        EXPECT_EQ(info.maj_err_code, emu::kBrakPeRefused >> 16);
        EXPECT_EQ(info.min_err_code, opcode);
    }

    // A PBLE object count for virtual-map checks.
    void Pbles(uint32_t count) {
        // Valid indexes run from 0 to count - 1. The device keeps a pointer to these records,
        // which is why they are fixture members and not locals. Until this is called, a virtual
        // map fails with BRAKIW_ERR_BAD_PTR in the CQ test.
        Objects[BRAKIW_HMC_IW_PBLE].cnt = count;
        Hmc.hmc_obj = Objects.data();
        Dev.hmc_info = &Hmc;
    }

    brakiw_sc_pd Pd{};
    brakiw_sc_qp Qp{};
    brakiw_qp_init_info QpInfo{};
    brakiw_dma_mem HostCtx{}, Q5{}, CqShadow{};
    uint64_t CqRingPa = 0;
    std::vector<uint64_t> SqIds, RqIds;
    // The create command carries this record's own address, so it has to stay in one place while
    // the CQ exists.
    brakiw_sc_cq Cq{};
    std::array<brakiw_hmc_obj_info, BRAKIW_HMC_IW_MAX> Objects{};
    brakiw_hmc_info Hmc{};
};

// ---- QP init ----

// The send code is log2(ring) - 2 (a ring of 4 gives 0, where the control QP's code is 1); the
// receive code counts 32-byte units of the receive ring.
TEST_F(BrakiwQpTest, QpInit_SizeCodes) {
    ASSERT_NO_FATAL_FAILURE(Up());
    // Traced for the second case: 16 send WQEs give log2(16) - 2 = 2, and 2 receive fragments need
    // a 64-byte WQE with code 2. The receive codes 1, 2 and 3 go with WQE sizes 32, 64 and 128, so
    // doubling the WQE adds one.
    const struct {
        uint32_t sq_size;
        uint8_t rq_frag;
        uint8_t hw_sq, hw_rq;
        const char* rq_line;
    } cases[] = {
        {4, 1, 0, 1, "brakiw_sc_qp_init: hw_rq_size[0001] qp_uk.rq_size[0008] wqe_size[0032]"},
        {16, 2, 2, 2, "brakiw_sc_qp_init: hw_rq_size[0002] qp_uk.rq_size[0008] wqe_size[0064]"},
        {8, 7, 1, 3, "brakiw_sc_qp_init: hw_rq_size[0003] qp_uk.rq_size[0008] wqe_size[0128]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sq_size);
        // Cleared so that a code left over from the case before cannot pass for a new one.
        Qp = {};
        DebugLogCapture log;
        log.Start(Host->host(), BRAKIW_DEBUG_CATEGORY);
        ASSERT_EQ(InitQp(5, c.sq_size, c.rq_frag), BRAKIW_SUCCESS);
        const std::vector<std::string> lines = log.Lines(Host->host());
        EXPECT_EQ(Qp.hw_sq_size, c.hw_sq);
        EXPECT_EQ(Qp.hw_rq_size, c.hw_rq);
        // Guards the index below: size() is unsigned, so with fewer than two lines size() - 2
        // would wrap around. The two size lines are taken from the end, which leaves room for
        // other messages before them.
        ASSERT_GE(lines.size(), 2u);
        // The log pads to four digits. For 8 the pieces are "00", "0" and "8", for 16 they are
        // "00" and "16"; the padding holds for sizes below 100.
        EXPECT_EQ(lines[lines.size() - 2], "brakiw_sc_qp_init: hw_sq_size[000" + std::to_string(c.hw_sq) +
                                               "] sq_ring.size[00" + (c.sq_size < 10 ? "0" : "") +
                                               std::to_string(c.sq_size) + "]");
        EXPECT_EQ(lines.back(), c.rq_line);
    }
}

TEST_F(BrakiwQpTest, QpInit_Record) {
    ASSERT_NO_FATAL_FAILURE(Up());
    // Set before InitQp because qp_init takes both values from the device into the QP record,
    // where the last two checks find them.
    Dev.qs_handle = 0x155;
    Dev.exception_lan_queue = 0x2AA;
    ASSERT_EQ(InitQp(9), BRAKIW_SUCCESS);
    EXPECT_EQ(Qp.dev, &Dev);
    EXPECT_EQ(Qp.qp_uk.tag, BRAKIW_TAG_QP);
    EXPECT_EQ(Qp.qp_uk.qp_id, 9u);
    // Compared as an integer address within the adapter's register window; the register is not
    // touched.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Qp.qp_uk.wqe_alloc_reg), Handle->RegisterWindow + 0x138C00);
    EXPECT_EQ(Qp.marker, 0xFFFFFFFFu);
    EXPECT_EQ(Qp.pbl_chunk_size, 1);  // 0 given
    EXPECT_EQ(Qp.hw_host_ctx_pa, HostCtx.pa);
    EXPECT_EQ(Qp.q5_pa, Q5.pa);
    EXPECT_EQ(Qp.q18_pa, 0x1800u);
    EXPECT_EQ(Qp.ctx_value[1], 0x22);
    EXPECT_EQ(Qp.flags[2], 1);
    EXPECT_EQ(Qp.qs_handle, 0x155);
    EXPECT_EQ(Qp.exception_lan_queue, 0x2AA);
}

TEST_F(BrakiwQpTest, QpInit_Errors) {
    ASSERT_NO_FATAL_FAILURE(Up());
    // No protection domain, or a record that is not one.
    QpInfo = {};
    // With everything zero the protection domain is null, and that is reported although the rings
    // and sizes are missing too.
    EXPECT_EQ(Dev.iw_priv_qp_ops->qp_init(&Qp, &QpInfo), BRAKIW_ERR_BAD_PTR);
    Pd.tag = 0;
    EXPECT_EQ(InitQp(1), BRAKIW_ERR_BAD_PTR);
    Pd.tag = BRAKIW_TAG_PD;
    // The user-level init's failure comes back.
    EXPECT_EQ(InitQp(1, 6), BRAKIW_ERR_INVALID_SIZE);
    EXPECT_EQ(InitQp(1, 8, 8), BRAKIW_ERR_INVALID_FRAG_COUNT);

    // With a virtual map both queue addresses are PBLE indexes below the count.
    const struct {
        uint64_t sq, rq;
        int32_t status;
    } cases[] = {{3, 3, BRAKIW_SUCCESS}, {4, 0, BRAKIW_ERR_INDEX_RANGE}, {0, 4, BRAKIW_ERR_INDEX_RANGE}};
    // A count of 4 makes 3 the last valid index. The table tries 3 for both queues and then 4 for
    // each queue in turn, so each address is shown to be checked separately.
    Pbles(4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sq * 10 + c.rq);
        // InitQp resets QpInfo to good values and real addresses, so the overrides below are the
        // sole difference between cases.
        ASSERT_EQ(InitQp(1), BRAKIW_SUCCESS);
        QpInfo.virtual_map = 1;
        QpInfo.sq_pa = c.sq;
        QpInfo.rq_pa = c.rq;
        EXPECT_EQ(Dev.iw_priv_qp_ops->qp_init(&Qp, &QpInfo), c.status);
    }
    // QpInfo still holds the last case, with a virtual map and a receive index of 4. The result is
    // now the pointer error and not the range error, so the missing table is noticed before any
    // index is compared.
    Dev.hmc_info = nullptr;
    EXPECT_EQ(Dev.iw_priv_qp_ops->qp_init(&Qp, &QpInfo), BRAKIW_ERR_BAD_PTR);
}

// ---- QP commands ----

TEST_F(BrakiwQpTest, QpCreate_IdRange) {
    ASSERT_NO_FATAL_FAILURE(Up());
    // The id field of the WQE is 18 bits wide: 0x3FFFF fills it, and 0x40000 would be cut to 0,
    // the other refused id.
    const struct {
        uint32_t id;
        int32_t status;
    } cases[] = {{0, BRAKIW_ERR_INVALID_QP_ID}, {0x40000, BRAKIW_ERR_INVALID_QP_ID}, {0x3FFFF, BRAKIW_SUCCESS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // qp_init accepts each of these ids; the range is checked when the create command is
        // built.
        ASSERT_EQ(InitQp(c.id), BRAKIW_SUCCESS);
        brakiw_create_qp_info create{};
        const uint32_t slot = NextSlot();
        EXPECT_EQ(Dev.iw_priv_qp_ops->qp_create(&Qp, &create, 0, true), c.status);
        // The head moves exactly when the create succeeds, so a refused id leaves no half-written
        // command in the control queue.
        EXPECT_EQ(NextSlot() != slot, c.status == BRAKIW_SUCCESS);
    }
    // One completion is enough, because the two refused creates never reached the engine.
    EXPECT_EQ(Done(BRAKIW_CQP_OP_CREATE_QP), BRAKIW_SUCCESS);
    EXPECT_EQ(Pe().Qps.count(0x3FFFF), 1u);
}

TEST_F(BrakiwQpTest, QpCreate_WqeAndEngine) {
    ASSERT_NO_FATAL_FAILURE(Up());
    ASSERT_EQ(InitQp(0x12345), BRAKIW_SUCCESS);
    // InitQp passes 0 here, which qp_init turns into 1. A second init with 2 shows that a given
    // value is kept and reaches the WQE.
    QpInfo.pbl_chunk_size = 2;
    ASSERT_EQ(Dev.iw_priv_qp_ops->qp_init(&Qp, &QpInfo), BRAKIW_SUCCESS);
    brakiw_create_qp_info create{};
    create.next_iwarp_state = 2;
    for (uint8_t& flag : create.flags) flag = 1;
    const uint32_t slot = NextSlot();
    ASSERT_EQ(Dev.iw_priv_qp_ops->qp_create(&Qp, &create, 77, true), BRAKIW_SUCCESS);
    const uint64_t header = WqeQword(slot, 3);
    EXPECT_EQ(Field(header, 0, 18), 0x12345u);
    EXPECT_EQ(Field(header, 32, 6), BRAKIW_CQP_OP_CREATE_QP);
    // Comparing with the whole mask demands that all five bits are set, where a plain nonzero test
    // would pass with one.
    EXPECT_EQ(header & (Bit(42) | Bit(43) | Bit(47) | Bit(53) | Bit(59)), Bit(42) | Bit(43) | Bit(47) | Bit(53) | Bit(59));
    EXPECT_EQ(header & Bit(45), 0u);  // no virtual map
    EXPECT_EQ(Field(header, 48, 2), 2u);
    EXPECT_EQ(Field(header, 60, 3), 2u);
    EXPECT_EQ(WqeQword(slot, 2), HostCtx.pa);
    EXPECT_EQ(WqeQword(slot, 5), Q5.pa);
    // The caller's scratch value is stored beside the ring under the slot number and is not part
    // of the WQE.
    EXPECT_EQ(Scratch[slot], 77u);
    ASSERT_EQ(Done(BRAKIW_CQP_OP_CREATE_QP), BRAKIW_SUCCESS);
    ASSERT_EQ(Pe().Qps.count(0x12345), 1u);
    EXPECT_EQ(Pe().Qps[0x12345].HostContext, HostCtx.pa);
    EXPECT_EQ(Pe().Qps[0x12345].State, 2u);

    // The same id again: the engine refuses it.
    ASSERT_EQ(Dev.iw_priv_qp_ops->qp_create(&Qp, &create, 0, true), BRAKIW_SUCCESS);
    // The driver does not track which ids are in use, so the duplicate goes out as a normal
    // command and the engine turns it down.
    ExpectRefused(BRAKIW_CQP_OP_CREATE_QP);
}

TEST_F(BrakiwQpTest, QpModify_FlagsAndTerminateActions) {
    ASSERT_NO_FATAL_FAILURE(Up());
    ASSERT_NO_FATAL_FAILURE(CreatedQp(3));
    // Every flag byte but the terminate actions, an MSS and a terminate length wider than their fields.
    brakiw_modify_qp_info modify{};
    // Both values are one bit wider than their fields: 0x7FFF is cut to the 14 bits 0x3FFF and
    // 0x1F to the 4 bits 0xF. Without the cut the extra bits would spill into neighbouring fields
    // of qword 1.
    modify.new_mss = 0x7FFF;
    modify.termlen = 0x1F;
    modify.next_iwarp_state = 2;
    // Indexes 7 and 8 are left out: they are the terminate actions, tested in the table below.
    for (int i : {0, 1, 2, 3, 4, 5, 6, 9, 10, 11}) modify.flags[i] = 1;
    uint32_t slot = NextSlot();
    ASSERT_EQ(Dev.iw_priv_qp_ops->qp_modify(&Qp, &modify, 0, true), BRAKIW_SUCCESS);
    uint64_t header = WqeQword(slot, 3);
    // Ten bits for the ten flag bytes set above. The same mask is used again in the loop, where it
    // has to read 0.
    const uint64_t flags = Bit(42) | Bit(43) | Bit(47) | Bit(53) | Bit(59) | Bit(58) | Bit(55) | Bit(44) | Bit(52) | Bit(46);
    EXPECT_EQ(header & flags, flags);
    EXPECT_EQ(Field(header, 0, 18), 3u);
    EXPECT_EQ(Field(header, 56, 2), 0u);
    EXPECT_EQ(WqeQword(slot, 1), uint64_t{0x3FFF} << 32 | uint64_t{0xF} << 48);
    EXPECT_EQ(WqeQword(slot, 2), HostCtx.pa);
    ASSERT_EQ(Done(BRAKIW_CQP_OP_MODIFY_QP), BRAKIW_SUCCESS);
    EXPECT_EQ(Pe().Qps[3].Mss, 0x3FFFu);

    // Terminate actions go to bits 56-57 only with next state 5.
    const struct {
        // byte8 and byte9 count from one and land in flags[7] and flags[8]. The first weighs 2 and
        // the second 1, so both give 3. The last row sets both with state 4 and expects 0.
        uint8_t state, byte8, byte9;
        uint32_t actions;
    } cases[] = {{5, 1, 1, 3}, {5, 1, 0, 2}, {5, 0, 1, 1}, {4, 1, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.state} * 100 + c.byte8 * 10 + c.byte9);
        // Clearing the record also drops the ten flags of the first modify, which the mask check
        // in this loop relies on.
        modify = {};
        modify.next_iwarp_state = c.state;
        modify.flags[7] = c.byte8;
        modify.flags[8] = c.byte9;
        slot = NextSlot();
        ASSERT_EQ(Dev.iw_priv_qp_ops->qp_modify(&Qp, &modify, 0, true), BRAKIW_SUCCESS);
        header = WqeQword(slot, 3);
        EXPECT_EQ(Field(header, 56, 2), c.actions);
        EXPECT_EQ(header & flags, 0u);
        ASSERT_EQ(Done(BRAKIW_CQP_OP_MODIFY_QP), BRAKIW_SUCCESS);
        EXPECT_EQ(Pe().Qps[3].TermActions, c.actions);
        EXPECT_EQ(Pe().Qps[3].State, c.state);
    }
}

TEST_F(BrakiwQpTest, QpFlush_OncePerQueue) {
    ASSERT_NO_FATAL_FAILURE(Up());
    ASSERT_NO_FATAL_FAILURE(CreatedQp(4));
    brakiw_qp_flush_info flush{};
    // Four distinct codes show where each one lands: the send queue's pair in the upper half of
    // qword 2 and the receive queue's in the lower half, major code above minor code.
    flush.sq_minor_code = 0x1111;
    flush.sq_major_code = 0x2222;
    flush.rq_minor_code = 0x3333;
    flush.rq_major_code = 0x4444;
    flush.ae_code = 0xABCD;
    flush.ae_source = 0x1F;
    flush.sq = 1;
    flush.userflushcode = 1;
    flush.generate_ae = 1;
    uint32_t slot = NextSlot();
    ASSERT_EQ(Dev.iw_priv_qp_ops->qp_flush_wqes(&Qp, &flush, 0, true), BRAKIW_SUCCESS);
    uint64_t header = WqeQword(slot, 3);
    // Bit 61 asks for the send queue and bit 62 for the receive queue. Bit 59 follows generate_ae
    // and bit 60 userflushcode, as the second flush below confirms by dropping bit 59 alone of the
    // two.
    EXPECT_EQ(header & (Bit(59) | Bit(60) | Bit(61) | Bit(62)), Bit(59) | Bit(60) | Bit(61));
    // The event code fills the low 16 bits and the source sits above it, cut from 0x1F to 4 bits:
    // 0xF << 16 | 0xABCD.
    EXPECT_EQ(WqeQword(slot, 1), 0xFABCDu);
    EXPECT_EQ(WqeQword(slot, 2), 0x2222111100000000u);  // the RQ is not flushed: no RQ codes
    ASSERT_EQ(Done(BRAKIW_CQP_OP_FLUSH_WQES), BRAKIW_SUCCESS);
    EXPECT_TRUE(Pe().Qps[4].SqFlushed);
    EXPECT_FALSE(Pe().Qps[4].RqFlushed);

    // The SQ again: nothing to do, no slot taken.
    const uint64_t done = Pe().WqesDone;
    // This slot is read again after the next flush. That works because the skipped flush takes no
    // slot, so the following command lands in this very one.
    slot = NextSlot();
    EXPECT_EQ(Dev.iw_priv_qp_ops->qp_flush_wqes(&Qp, &flush, 0, true), BRAKIW_SUCCESS);
    EXPECT_EQ(NextSlot(), slot);
    EXPECT_EQ(Pe().WqesDone, done);

    // Both asked: only the RQ is flushed, and without generate-AE qword 1 is 0.
    flush.rq = 1;
    flush.generate_ae = 0;
    ASSERT_EQ(Dev.iw_priv_qp_ops->qp_flush_wqes(&Qp, &flush, 0, true), BRAKIW_SUCCESS);
    header = WqeQword(slot, 3);
    EXPECT_EQ(header & (Bit(59) | Bit(60) | Bit(61) | Bit(62)), Bit(60) | Bit(62));
    EXPECT_EQ(WqeQword(slot, 1), 0u);
    // Just the lower half is filled although the send queue's codes are still set in `flush`,
    // since that queue was flushed before.
    EXPECT_EQ(WqeQword(slot, 2), 0x44443333u);
    ASSERT_EQ(Done(BRAKIW_CQP_OP_FLUSH_WQES), BRAKIW_SUCCESS);
    EXPECT_TRUE(Pe().Qps[4].RqFlushed);
}

// A flush that finds the control-QP ring full has not happened: the next one still sends it.
TEST_F(BrakiwQpTest, QpFlush_RingFullIsRetried) {
    ASSERT_NO_FATAL_FAILURE(Up(4));
    // The QP is not created in the engine. That is enough here, because the flush that gets a slot
    // is written without being posted.
    ASSERT_EQ(InitQp(6), BRAKIW_SUCCESS);
    while (!brakiw_cqp_ring_is_full(&Cqp)) ASSERT_NE(Command(BRAKIW_CQP_OP_NOP, 0, false), nullptr);
    brakiw_qp_flush_info flush{};
    flush.sq = 1;
    EXPECT_EQ(Dev.iw_priv_qp_ops->qp_flush_wqes(&Qp, &flush, 0, true), BRAKIW_ERR_RING_FULL);
    // Had the flag been set despite the full ring, the next flush would count as done and return
    // success without sending anything.
    EXPECT_EQ(Qp.sq_flush, 0);

    // One completion read gives one slot back.
    ASSERT_EQ(Dev.iw_cqp_ops->cqp_post_sq(&Cqp), BRAKIW_SUCCESS);
    // The NOPs were written without being posted, so the call above has to hand them to the engine
    // before a completion can arrive.
    ASSERT_EQ(Done(BRAKIW_CQP_OP_NOP), BRAKIW_SUCCESS);
    const uint32_t slot = NextSlot();
    ASSERT_EQ(Dev.iw_priv_qp_ops->qp_flush_wqes(&Qp, &flush, 0, false), BRAKIW_SUCCESS);
    EXPECT_NE(NextSlot(), slot);
    EXPECT_EQ(WqeQword(slot, 3) & Bit(61), Bit(61));
    EXPECT_EQ(Qp.sq_flush, 1);
}

TEST_F(BrakiwQpTest, QpDestroyAndUpload) {
    ASSERT_NO_FATAL_FAILURE(Up());
    ASSERT_NO_FATAL_FAILURE(CreatedQp(8));
    const brakiw_dma_mem buffer = Dma(256);
    brakiw_upload_context_info upload{};
    upload.buf_pa = buffer.pa;
    upload.qp_id = 8;
    // Wider than its field on purpose: the WQE keeps the low 4 bits, 0xF.
    upload.qp_type = 0x1F;
    upload.first_flag = 1;
    uint32_t slot = NextSlot();
    ASSERT_EQ(Dev.iw_priv_qp_ops->qp_upload_context(&Dev, &upload, 0, true), BRAKIW_SUCCESS);
    uint64_t header = WqeQword(slot, 3);
    EXPECT_EQ(Field(header, 0, 18), 8u);
    EXPECT_EQ(Field(header, 48, 4), 0xFu);
    EXPECT_EQ(header & (Bit(61) | Bit(62)), Bit(61));
    EXPECT_EQ(WqeQword(slot, 2), buffer.pa);
    ASSERT_EQ(Done(BRAKIW_CQP_OP_UPLOAD_CONTEXT), BRAKIW_SUCCESS);
    EXPECT_EQ(Pe().Qps[8].Uploads, 1u);

    slot = NextSlot();
    // The two flags are given different values to catch a swap: the first is false and leaves bit
    // 55 clear, the second is true and sets bit 54.
    ASSERT_EQ(Dev.iw_priv_qp_ops->qp_destroy(&Qp, 0, false, true, true), BRAKIW_SUCCESS);
    header = WqeQword(slot, 3);
    EXPECT_EQ(Field(header, 32, 6), BRAKIW_CQP_OP_DESTROY_QP);
    EXPECT_EQ(header & (Bit(54) | Bit(55)), Bit(54));  // the second flag
    EXPECT_EQ(Field(header, 48, 2), 1u);
    EXPECT_EQ(WqeQword(slot, 2), HostCtx.pa);
    EXPECT_EQ(WqeQword(slot, 5), Q5.pa);
    ASSERT_EQ(Done(BRAKIW_CQP_OP_DESTROY_QP), BRAKIW_SUCCESS);
    EXPECT_EQ(Pe().Qps.count(8), 0u);

    // The QP is gone: the engine refuses both.
    ASSERT_EQ(iwarp_qp_destroy(&Qp, 0, true, false, true), BRAKIW_SUCCESS);
    // The driver's record outlives the QP in the engine, so a second destroy can still be built
    // and posted from it; its failure appears in the completion.
    ExpectRefused(BRAKIW_CQP_OP_DESTROY_QP);
    ASSERT_EQ(Dev.iw_priv_qp_ops->qp_upload_context(&Dev, &upload, 0, true), BRAKIW_SUCCESS);
    ExpectRefused(BRAKIW_CQP_OP_UPLOAD_CONTEXT);
}

// The special WQEs fill slot 0 of the QP's own send queue with the QP's polarity.
TEST_F(BrakiwQpTest, SpecialWqes_SlotZero) {
    ASSERT_NO_FATAL_FAILURE(Up());
    // Init alone is enough, as these calls write into the send ring's memory and the test reads it
    // back directly.
    ASSERT_EQ(InitQp(2), BRAKIW_SUCCESS);
    const brakiw_priv_qp_ops& ops = *Dev.iw_priv_qp_ops;
    const uint64_t lsmm = 0x0C00000300000000;
    // The operations take different arguments, so each row wraps its call in a lambda. The lambdas
    // capture nothing, which lets them convert to the plain function pointer in the table.
    const struct {
        const char* name;
        int32_t (*call)(const brakiw_priv_qp_ops&, brakiw_sc_qp*);
        uint64_t q0, q1, header;
    } cases[] = {
        {"lsmm", [](const brakiw_priv_qp_ops& o, brakiw_sc_qp* qp) { return o.qp_send_lsmm(qp, 0x1000, 0x40, 0xBEEF); },
         0x1000, 0x0000BEEF00000040, lsmm},
        {"lsmm without stag",
         [](const brakiw_priv_qp_ops& o, brakiw_sc_qp* qp) { return o.qp_send_lsmm_nostag(qp, 0x2000, 0x80); }, 0x2000,
         0x80, lsmm},
        {"rtt read", [](const brakiw_priv_qp_ops& o, brakiw_sc_qp* qp) { return o.qp_send_rtt(qp, true); }, 0,
         0x0000ABCD00000000, 0x100001234},
        {"rtt write", [](const brakiw_priv_qp_ops& o, brakiw_sc_qp* qp) { return o.qp_send_rtt(qp, false); }, 0, 0, 0},
    };
    // Bit 63 of the header carries the polarity. Both values are tried so that neither a fixed 1
    // nor a fixed 0 would pass: the rtt read gives 0x8000000100001234 with polarity 1 and
    // 0x100001234 with 0.
    for (const uint8_t polarity : {uint8_t{1}, uint8_t{0}}) {
        Qp.qp_uk.swqe_polarity = polarity;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // All ones beforehand, so a qword the call fails to write stands out, including those
            // expected to be 0.
            for (uint32_t i = 0; i < 4; ++i) brakiw_set_wqe_qword(Qp.qp_uk.sq_base, i, ~uint64_t{0});
            ASSERT_EQ(c.call(ops, &Qp), BRAKIW_SUCCESS);
            EXPECT_EQ(brakiw_get_wqe_qword(Qp.qp_uk.sq_base, 0), c.q0);
            EXPECT_EQ(brakiw_get_wqe_qword(Qp.qp_uk.sq_base, 1), c.q1);
            EXPECT_EQ(brakiw_get_wqe_qword(Qp.qp_uk.sq_base, 2), 0u);
            EXPECT_EQ(brakiw_get_wqe_qword(Qp.qp_uk.sq_base, 3), c.header | uint64_t{polarity} << 63);
        }
    }
    EXPECT_EQ(ops.mr_fast_register, &brakiw_sc_mr_fast_register);
}

// ---- QP host context ----

class BrakiwQpCtxTest : public BrakiwQpTest {
protected:
    // A QP (RQ of 8 WQEs of 2 fragments) and a host context filled with a pattern.
    void Prepare() {
        ASSERT_NO_FATAL_FAILURE(Up());
        // Several inputs are wider than their context fields. This one and err_rq_idx have 11 bits
        // and come back as 0x3FF, and send_cq_num 0x3FFFF comes back as the 17 bits 0x1FFFF.
        Dev.qs_handle = 0x7FF;
        Dev.exception_lan_queue = 0xABC;
        // 16 send WQEs and 2 receive fragments give size code 2 for both queues, the numbers
        // expected in qword 3.
        ASSERT_EQ(InitQp(1, 16, 2), BRAKIW_SUCCESS);
        Ctx = Dma(BRAKIW_QP_CTX_SIZE);
        // The pattern tells a qword written as 0 from one that was not written.
        for (uint32_t i = 0; i < 31; ++i) brakiw_set_wqe_qword(Ctx.va, i, kPattern);
        Info.qp_compl_ctx = 0x1122334455667788;
        Info.send_cq_num = 0x3FFFF;
        Info.rcv_cq_num = 0x10001;
        Info.err_rq_idx = 0x7FF;
        Info.err_rq_idx_valid = 1;
    }
    uint64_t At(uint32_t index) const { return brakiw_get_wqe_qword(Ctx.va, index); }
    // Can be called after changing Info. The tcp and iwarp records are passed by pointer, so a
    // test keeps them alive until this returns.
    int32_t Build() { return Dev.iw_priv_qp_ops->qp_setctx(&Qp, static_cast<uint64_t*>(Ctx.va), &Info); }

    static constexpr uint64_t kPattern = 0xEEEEEEEEEEEEEEEE;
    brakiw_dma_mem Ctx{};
    brakiw_qp_host_ctx_info Info{};
};

TEST_F(BrakiwQpCtxTest, WithoutTcpAndIwarp_OnlyTheQpQwords) {
    ASSERT_NO_FATAL_FAILURE(Prepare());
    brakiw_tcp_offload_info tcp{};
    tcp.ipv4 = 1;
    Info.tcp_info = &tcp;  // given but not valid: not used
    ASSERT_EQ(Build(), BRAKIW_SUCCESS);
    EXPECT_EQ(At(0), uint64_t{1} << 8 | Bit(28) | Bit(31) | uint64_t{0x3FF} << 32 | Bit(47));
    EXPECT_EQ(At(1), QpInfo.sq_pa);
    EXPECT_EQ(At(2), QpInfo.rq_pa);
    // This ties the context to the codes in the QP record; the next line pins them to actual
    // numbers, so a wrong code in the record cannot hide.
    EXPECT_EQ(At(3), uint64_t{Qp.hw_rq_size} << 8 | uint64_t{Qp.hw_sq_size} << 12);
    EXPECT_EQ(At(3), uint64_t{2} << 8 | uint64_t{2} << 12);
    // Written as 0, not left alone. The protection domain's number is absent too, although the QP
    // has one: the context takes it from the iWARP information.
    EXPECT_EQ(At(7), 0u);
    EXPECT_EQ(At(17), uint64_t{0x10001} << 32 | 0x1FFFF);
    EXPECT_EQ(At(21), 0x1122334455667788u);
    EXPECT_EQ(At(22), 0x2211u | uint64_t{0x3FF} << 16 | uint64_t{0xABC} << 32);
    // These keep the pattern, so the build does not clear the block. A caller that needs zeros
    // there has to clear it beforehand.
    for (uint32_t i : {4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20, 23, 24, 25, 30}) {
        EXPECT_EQ(At(i), kPattern) << "qword " << i;
    }
}

TEST_F(BrakiwQpCtxTest, WithTcpAndIwarp) {
    ASSERT_NO_FATAL_FAILURE(Prepare());
    brakiw_tcp_offload_info tcp{};
    tcp.ipv4 = 1;
    tcp.dup_ack_thresh = 3;
    tcp.ttl = 64;
    tcp.tos = 0x10;
    tcp.src_port = 0x1234;
    tcp.dst_port = 0x5678;
    tcp.dest_ip_addr[0] = 0xA0;
    tcp.dest_ip_addr[1] = 0xA1;
    tcp.dest_ip_addr[2] = 0xA2;
    tcp.dest_ip_addr[3] = 0xC0A80001;
    // Some values here exceed their fields and have to be cut: snd_mss to 0x3FFF, arp_idx to
    // 0xFFF, rexmit_thresh to 0x3F and snd_mark_offset to 0x1FF. The rest are small distinct
    // numbers that show their place.
    tcp.snd_mss = 0xFFFF;
    tcp.arp_idx = 0x1FFF;
    tcp.tcp_state = 4;
    tcp.snd_nxt = 0x11;
    tcp.snd_wnd = 0x22;
    tcp.snd_wl2 = 0x77;
    tcp.max_snd_window = 0x99;
    tcp.rexmit_thresh = 0x7F;
    tcp.local_ipaddr[0] = 0xB0;
    tcp.local_ipaddr[3] = 0xC0A80002;
    brakiw_iwarp_offload_info iw{};
    iw.ddp_ver = 1;
    iw.rdmap_ver = 1;
    iw.pd_id = 7;
    iw.ord_size = 4;
    iw.rd_enable = 1;
    iw.iwarp_mode = 3;
    iw.rcv_no_mpa_crc = 1;
    iw.snd_mark_offset = 0x3FF;
    iw.last_byte_sent = 9;
    Info.tcp_info = &tcp;
    Info.tcp_info_valid = 1;
    Info.iwarp_info = &iw;
    Info.iwarp_info_valid = 1;
    ASSERT_EQ(Build(), BRAKIW_SUCCESS);
    EXPECT_EQ(At(0) & (Bit(0) | Bit(3) | Bit(62)), Bit(0) | Bit(3) | Bit(62));
    EXPECT_EQ(Field(At(0), 16, 8), 3u);
    EXPECT_EQ(At(3), 64u | uint64_t{2} << 8 | uint64_t{2} << 12 | uint64_t{0x10} << 24 | uint64_t{0x1234} << 32 |
                         uint64_t{0x5678} << 48);
    EXPECT_EQ(At(4), 0x000000A2C0A80001u);  // words 3 and 2, even for IPv4
    EXPECT_EQ(At(5), 0x000000A0000000A1u);
    EXPECT_EQ(At(6), uint64_t{0x3FFF} << 16 | uint64_t{0xFFF} << 48);
    // Two sources share this qword: tcp_state 4 at bit 28 and pd_id 7 at bit 48.
    EXPECT_EQ(At(7), uint64_t{4} << 28 | uint64_t{7} << 48);
    EXPECT_EQ(At(10), 0x0000002200000011u);
    EXPECT_EQ(At(15), uint64_t{0x77} << 32);
    EXPECT_EQ(At(16), 0x99u | uint64_t{0x3F} << 48);
    // This address was given at qp_init, yet it is written just in this fuller build; without the
    // TCP and iWARP information qword 18 kept its pattern.
    EXPECT_EQ(At(18), 0x1800u);
    EXPECT_EQ(At(19), 9u);
    EXPECT_EQ(At(20), 4u | Bit(21) | Bit(28) | Bit(31) | uint64_t{0x1FF} << 48);
    // The local address is split like the remote one: word 3 is in the low half here, and word 0
    // in the high half of the next qword. Words 1 and 2 were left at 0.
    EXPECT_EQ(At(23), 0xC0A80002u);
    EXPECT_EQ(At(24), uint64_t{0xB0} << 32);
    EXPECT_EQ(At(8), kPattern);
}

// ---- CQ ----

TEST_F(BrakiwQpTest, CqInit_RecordAndErrors) {
    ASSERT_NO_FATAL_FAILURE(Up());
    // A stale pointer planted so that the check for null below proves cq_init clears it.
    Cq.pbl_list = &Cq;
    ASSERT_EQ(InitCq(5), BRAKIW_SUCCESS);
    EXPECT_EQ(Cq.cq_uk.tag, BRAKIW_TAG_CQ);
    EXPECT_EQ(Cq.cq_uk.cq_id, 5u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Cq.cq_uk.cqe_alloc_reg), Handle->RegisterWindow + 0x131080);
    EXPECT_EQ(Cq.cq_type, 1);  // 0 given
    EXPECT_EQ(Cq.pbl_list, nullptr);
    EXPECT_EQ(Cq.dev, &Dev);
    EXPECT_EQ(Cq.cq_pa, CqRingPa);
    EXPECT_EQ(Dev.ccq, &Ccq);  // a CQ is not the CCQ

    EXPECT_EQ(InitCq(5, 0), BRAKIW_ERR_INVALID_SIZE);
    brakiw_cq_init_info info{};
    info.dev = &Dev;
    info.cq_uk_init_info.cq_size = 4;
    info.virtual_map = 1;
    info.first_pm_pbl_idx = 2;
    // Has to come before Pbles, which gives the device the object table whose absence is tested
    // here.
    EXPECT_EQ(Dev.iw_priv_cq_ops->cq_init(&Cq, &info), BRAKIW_ERR_BAD_PTR);  // no PBLEs at all
    // With 2 entries the index 2 is just past the end and 1 is the last valid one.
    Pbles(2);
    EXPECT_EQ(Dev.iw_priv_cq_ops->cq_init(&Cq, &info), BRAKIW_ERR_INDEX_RANGE);
    info.first_pm_pbl_idx = 1;
    EXPECT_EQ(Dev.iw_priv_cq_ops->cq_init(&Cq, &info), BRAKIW_SUCCESS);
}

TEST_F(BrakiwQpTest, CqCreateDestroy_WqeAndEngine) {
    ASSERT_NO_FATAL_FAILURE(Up());
    // Ids out of range take no slot.
    const struct {
        // 0x20000 is the first id that no longer fits the 17-bit field, and 257 is one above the
        // highest accepted CEQ id. The successful create below uses both upper limits, 0x1FFFF and
        // 256.
        uint32_t cq_id, ceq_id;
        int32_t status;
    } refused[] = {{0x20000, 0, BRAKIW_ERR_INVALID_CQ_ID}, {1, 257, BRAKIW_ERR_INVALID_CEQ_ID}};
    for (const auto& c : refused) {
        // cq_init takes both bad ids without complaint; cq_create is the one that checks them.
        ASSERT_EQ(InitCq(c.cq_id, 8, c.ceq_id, 1), BRAKIW_SUCCESS);
        const uint32_t slot = NextSlot();
        EXPECT_EQ(Dev.iw_priv_cq_ops->cq_create(&Cq, 0, false, true), c.status);
        EXPECT_EQ(NextSlot(), slot);
    }

    ASSERT_EQ(InitCq(0x1FFFF, 8, 256, 1), BRAKIW_SUCCESS);
    uint32_t slot = NextSlot();
    ASSERT_EQ(Dev.iw_priv_cq_ops->cq_create(&Cq, 0, true, true), BRAKIW_SUCCESS);
    uint64_t header = WqeQword(slot, 3);
    EXPECT_EQ(Field(header, 0, 17), 0x1FFFFu);
    EXPECT_EQ(Field(header, 32, 6), BRAKIW_CQP_OP_CREATE_CQ);
    // Bit 46 comes from the check-overflow argument and bit 49 says that the CEQ id is valid.
    EXPECT_EQ(header & (Bit(46) | Bit(49)), Bit(46) | Bit(49));
    EXPECT_EQ(WqeQword(slot, 0), 8u);
    // The CQ record's address travels shifted right by one. The record is aligned, so the dropped
    // bit is 0 and shifting back restores the pointer.
    EXPECT_EQ(WqeQword(slot, 1), reinterpret_cast<uintptr_t>(&Cq) >> 1);
    EXPECT_EQ(WqeQword(slot, 4), CqRingPa);
    EXPECT_EQ(WqeQword(slot, 5), CqShadow.pa);
    EXPECT_EQ(WqeQword(slot, 7), 0x5Au);
    ASSERT_EQ(Done(BRAKIW_CQP_OP_CREATE_CQ), BRAKIW_SUCCESS);
    ASSERT_EQ(Pe().Cqs.count(0x1FFFF), 1u);
    EXPECT_EQ(Pe().Cqs[0x1FFFF].Entries, 8u);
    EXPECT_EQ(Pe().Cqs[0x1FFFF].Address, CqRingPa);
    EXPECT_TRUE(Pe().HasCcq);  // the CCQ is another queue

    ASSERT_EQ(Dev.iw_priv_cq_ops->cq_create(&Cq, 0, false, true), BRAKIW_SUCCESS);
    ExpectRefused(BRAKIW_CQP_OP_CREATE_CQ);

    slot = NextSlot();
    ASSERT_EQ(Dev.iw_priv_cq_ops->cq_destroy(&Cq, 0, true), BRAKIW_SUCCESS);
    header = WqeQword(slot, 3);
    EXPECT_EQ(Field(header, 0, 17), 0x1FFFFu);
    EXPECT_EQ(header & (Bit(46) | Bit(49)), Bit(49));
    EXPECT_EQ(WqeQword(slot, 0), 8u);
    EXPECT_EQ(WqeQword(slot, 5), CqShadow.pa);
    EXPECT_EQ(WqeQword(slot, 6), 0u);
    ASSERT_EQ(Done(BRAKIW_CQP_OP_DESTROY_CQ), BRAKIW_SUCCESS);
    EXPECT_EQ(Pe().Cqs.count(0x1FFFF), 0u);
    // The record still describes the CQ after the destroy, so the driver sends the command again
    // and the engine refuses it.
    ASSERT_EQ(Dev.iw_priv_cq_ops->cq_destroy(&Cq, 0, true), BRAKIW_SUCCESS);
    ExpectRefused(BRAKIW_CQP_OP_DESTROY_CQ);
}

TEST_F(BrakiwQpTest, CqModify_RecordWqeAndEngine) {
    ASSERT_NO_FATAL_FAILURE(Up());
    // CEQ id 9 is given but marked as not valid. The first modify has to send 0 for it, not 9, and
    // store 0 in the record.
    ASSERT_EQ(InitCq(3, 8, 9, 0), BRAKIW_SUCCESS);
    ASSERT_EQ(Dev.iw_priv_cq_ops->cq_create(&Cq, 0, false, true), BRAKIW_SUCCESS);
    ASSERT_EQ(Done(BRAKIW_CQP_OP_CREATE_CQ), BRAKIW_SUCCESS);
    const brakiw_dma_mem bigger = Dma(16 * 32);

    // Nothing changes but the check-overflow flag: size kept, no CEQ (its id reads 0).
    brakiw_modify_cq_info modify{};
    modify.cq_pa = CqRingPa;
    modify.check_overflow = 1;
    modify.check_overflow_change = 1;
    modify.cq_size = 99;  // not a resize: ignored
    uint32_t slot = NextSlot();
    ASSERT_EQ(Dev.iw_priv_cq_ops->cq_modify(&Cq, &modify, 0, true), BRAKIW_SUCCESS);
    uint64_t header = WqeQword(slot, 3);
    // Bit 43 marks a resize and bit 49 a valid CEQ, so neither may be set here.
    EXPECT_EQ(header & (Bit(43) | Bit(46) | Bit(49)), Bit(46));
    EXPECT_EQ(Field(header, 24, 7), 0u);
    EXPECT_EQ(WqeQword(slot, 0), 8u);
    EXPECT_EQ(Cq.ceq_id, 0u);
    EXPECT_EQ(Cq.check_overflow, 1);
    ASSERT_EQ(Done(BRAKIW_CQP_OP_MODIFY_CQ), BRAKIW_SUCCESS);

    // A resize onto a bigger ring with a CEQ: the kept check-overflow flag still goes out.
    modify = {};
    modify.cq_pa = bigger.pa;
    modify.cq_size = 16;
    modify.cq_resize = 1;
    modify.ceq_change = 1;
    modify.ceq_id = 12;
    // One bit wider than the field: 0x7FFFF goes out as the 18 bits 0x3FFFF.
    modify.shadow_read_threshold = 0x7FFFF;
    slot = NextSlot();
    ASSERT_EQ(Dev.iw_priv_cq_ops->cq_modify(&Cq, &modify, 0, true), BRAKIW_SUCCESS);
    header = WqeQword(slot, 3);
    // Bit 46 is set although this request asks for no overflow change: the value comes from the CQ
    // record, where the first modify stored it.
    EXPECT_EQ(header & (Bit(43) | Bit(46) | Bit(49)), Bit(43) | Bit(46) | Bit(49));
    EXPECT_EQ(Field(header, 24, 7), 12u);
    EXPECT_EQ(WqeQword(slot, 0), 16u);
    EXPECT_EQ(WqeQword(slot, 2), 0x3FFFFu);
    EXPECT_EQ(WqeQword(slot, 4), bigger.pa);
    // The record takes the new size as part of the modify call, before the completion is read.
    EXPECT_EQ(Cq.cq_uk.cq_size, 16u);
    EXPECT_EQ(Cq.ceq_id_valid, 1);
    ASSERT_EQ(Done(BRAKIW_CQP_OP_MODIFY_CQ), BRAKIW_SUCCESS);
    EXPECT_EQ(Pe().Cqs[3].Entries, 16u);
    EXPECT_EQ(Pe().Cqs[3].Address, bigger.pa);
    EXPECT_EQ(Pe().Cqs[3].CeqId, 12u);

    // Refused before a slot is taken.
    const uint32_t before = NextSlot();
    modify = {};
    modify.ceq_id_check = 1;
    modify.ceq_id = 257;
    EXPECT_EQ(Dev.iw_priv_cq_ops->cq_modify(&Cq, &modify, 0, true), BRAKIW_ERR_INVALID_CEQ_ID);
    modify = {};
    modify.cq_resize = 1;
    modify.virtual_map = 1;
    modify.first_pm_pbl_idx = 4;
    // Without a table the request would fail on the missing pointer. With 4 entries, index 4 is
    // the first one out of range.
    Pbles(4);
    EXPECT_EQ(Dev.iw_priv_cq_ops->cq_modify(&Cq, &modify, 0, true), BRAKIW_ERR_INDEX_RANGE);
    EXPECT_EQ(NextSlot(), before);
    // The refused resize asked for a size of 0. The record still says 16, so the checks come
    // before any change to it.
    EXPECT_EQ(Cq.cq_uk.cq_size, 16u);
}

}  // namespace

}  // namespace brakiw_qp_test

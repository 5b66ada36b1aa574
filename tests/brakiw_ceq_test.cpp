// The 40G RDMA engine's CCQ, CEQs and AEQ against the emulated protocol engine: init limits, the
// create and destroy commands as the engine reads them, completion reading across a wrap, the arm
// word, CEQ entries naming CQ records and AEQ entries by source.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module5/brakiw_hmc.h"
#include "devices/brak/brakpe.h"
#include "support/brakiwdevice.h"

namespace brakiw_ceq_test {

namespace {

class BrakiwCeqTest : public BrakiwDeviceTest {
protected:
    // Init with a ring of `entries` (a small one stands for a count init refuses or a ring beyond
    // 64 entries: init does not touch the ring).
    int32_t InitCeq(uint32_t id, uint32_t entries = 8, uint8_t virtual_map = 0, uint32_t first_pbl = 0) {
        const brakiw_dma_mem ring = Dma(entries >= 1 && entries <= 64 ? entries * 8 : 64);
        brakiw_ceq_init_info info{};
        info.dev = &Dev;
        info.ceqe_base = ring.va;
        info.ceqe_pa = ring.pa;
        info.elem_cnt = entries;
        info.ceq_id = id;
        info.virtual_map = virtual_map;
        info.first_pm_pbl_idx = first_pbl;
        return Dev.iw_ceq_ops->ceq_init(&Ceq, &info);
    }
    // Likewise for the AEQ.
    int32_t InitAeq(uint32_t entries = 4) {
        const brakiw_dma_mem ring = Dma(entries >= 1 && entries <= 64 ? entries * 16 : 64);
        brakiw_aeq_init_info info{};
        info.dev = &Dev;
        info.aeqe_base = ring.va;
        info.aeq_elem_pa = ring.pa;
        info.elem_cnt = entries;
        return Dev.iw_aeq_ops->aeq_init(&Aeq, &info);
    }

    brakiw_sc_ceq Ceq{};
    brakiw_sc_aeq Aeq{};
};

TEST_F(BrakiwCeqTest, Init_Limits) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice());
    brakiw_hmc_obj_info objects[BRAKIW_HMC_IW_MAX] = {};
    objects[BRAKIW_HMC_IW_PBLE].cnt = 8;
    brakiw_hmc_info hmc{};
    hmc.hmc_obj = objects;
    Dev.hmc_info = &hmc;

    // Init checks the counts and ids only: no ring is needed.
    struct CcqCase {
        uint32_t entries, ceq_id;
        int32_t status;
    };
    for (const CcqCase c : {CcqCase{0, 0, BRAKIW_ERR_INVALID_SIZE}, CcqCase{0x100000, 0, BRAKIW_ERR_INVALID_SIZE},
                            CcqCase{1, 256, BRAKIW_SUCCESS}, CcqCase{4, 257, BRAKIW_ERR_INVALID_CEQ_ID},
                            CcqCase{0xFFFFF, 0, BRAKIW_SUCCESS}}) {
        SCOPED_TRACE(testing::Message() << "CCQ " << c.entries << " ceq " << c.ceq_id);
        Ccq = {};
        brakiw_ccq_init_info info{};
        info.dev = &Dev;
        info.num_elem = c.entries;
        info.ceq_id = c.ceq_id;
        EXPECT_EQ(Dev.iw_ccq_ops->ccq_init(&Ccq, &info), c.status);
    }
    EXPECT_EQ(Ccq.cq_uk.tag, BRAKIW_TAG_CQ);
    EXPECT_EQ(Ccq.cq_type, BRAKIW_CQ_TYPE_CCQ);
    EXPECT_EQ(Ccq.cq_uk.polarity, 1);
    EXPECT_EQ(Dev.ccq, &Ccq);

    struct CeqCase {
        uint32_t entries, id;
        uint8_t virtual_map;
        uint32_t first_pbl;
        int32_t status;
    };
    for (const CeqCase c : {CeqCase{0, 0, 0, 0, BRAKIW_ERR_INVALID_SIZE}, CeqCase{131072, 0, 0, 0, BRAKIW_ERR_INVALID_SIZE},
                            CeqCase{8, 256, 0, 0, BRAKIW_ERR_INVALID_CEQ_ID}, CeqCase{8, 3, 1, 8, BRAKIW_ERR_INDEX_RANGE},
                            CeqCase{8, 3, 1, 7, BRAKIW_SUCCESS}, CeqCase{131071, 255, 0, 0, BRAKIW_SUCCESS}}) {
        SCOPED_TRACE(testing::Message() << "CEQ " << c.entries << " id " << c.id << " pbl " << c.first_pbl);
        Ceq = {};
        EXPECT_EQ(InitCeq(c.id, c.entries, c.virtual_map, c.first_pbl), c.status);
        if (c.status == BRAKIW_SUCCESS) {
            EXPECT_EQ(Dev.ceq[c.id], &Ceq);
        }
    }

    for (const auto& [entries, status] : {std::pair<uint32_t, int32_t>{0, BRAKIW_ERR_INVALID_SIZE},
                                          {0x80000, BRAKIW_ERR_INVALID_SIZE}, {0x7FFFF, BRAKIW_SUCCESS}}) {
        SCOPED_TRACE(testing::Message() << "AEQ " << entries);
        Aeq = {};
        EXPECT_EQ(InitAeq(entries), status);
    }
    EXPECT_EQ(Dev.aeq, &Aeq);
    EXPECT_EQ(Aeq.polarity, 1);
    Dev.hmc_info = nullptr;
}

TEST_F(BrakiwCeqTest, CcqCreate_WqeAndEngine) {
    ASSERT_NO_FATAL_FAILURE(BringUp("", 8, 0));
    ASSERT_EQ(InitCcq(4, 5, true), BRAKIW_SUCCESS);
    Ccq.shadow_read_threshold = 0x7FFFFF;
    ASSERT_EQ(Dev.iw_ccq_ops->ccq_create(&Ccq, 0x55, true, true), BRAKIW_SUCCESS);
    EXPECT_EQ(Cqp.process_cqp_sds, brakiw_cqp_sds_cmd);
    const uint64_t* wqe = reinterpret_cast<const uint64_t*>(Cqp.sq_base);
    EXPECT_EQ(wqe[0], 4u);
    EXPECT_EQ(wqe[1] << 1, reinterpret_cast<uintptr_t>(&Ccq));
    EXPECT_EQ(wqe[2], 0x3FFFFu);
    EXPECT_EQ(wqe[4], Ccq.cq_pa);
    EXPECT_EQ(wqe[5], Ccq.shadow_area_pa);
    EXPECT_EQ(wqe[3], uint64_t{1} << 63 | uint64_t{BRAKIW_CQP_OP_CREATE_CQ} << 32 | uint64_t{1} << 49 |
                          uint64_t{1} << 46 | uint64_t{5} << 24);
    ASSERT_TRUE(Pe().HasCcq);
    EXPECT_EQ(Pe().Ccq.Entries, 4u);
    EXPECT_EQ(Pe().Ccq.CeqId, 5u);
    EXPECT_EQ(Ccq.cq_uk.cq_ring.tail, 1u);
    EXPECT_EQ(Scratch[0], 0x55u);

    // Destroy waits on the tail: the engine writes no completion for it.
    const uint64_t completions = Pe().Completions;
    EXPECT_EQ(Dev.iw_ccq_ops->ccq_destroy(&Ccq, 0, true), BRAKIW_SUCCESS);
    EXPECT_FALSE(Pe().HasCcq);
    EXPECT_EQ(Pe().Completions, completions);
    const uint64_t* destroy = wqe + 8;
    EXPECT_EQ(destroy[0], 4u);
    EXPECT_EQ(destroy[1] << 1, reinterpret_cast<uintptr_t>(&Ccq));
    EXPECT_EQ(destroy[5], Ccq.shadow_area_pa);
    EXPECT_EQ(destroy[3], uint64_t{1} << 63 | uint64_t{BRAKIW_CQP_OP_DESTROY_CQ} << 32 | uint64_t{1} << 49 |
                              uint64_t{5} << 24);
    EXPECT_EQ(Cqp.tail, Cqp.head);
}

TEST_F(BrakiwCeqTest, CcqDestroy_TailErrorOrRingFull) {
    ASSERT_NO_FATAL_FAILURE(BringUp("pe_tail=error:1@1", 4, 4));
    // The second doorbell takes the tail error; the destroy sees it before posting.
    ASSERT_NE(Command(BRAKIW_CQP_OP_NOP, 0), nullptr);
    EXPECT_EQ(Dev.iw_ccq_ops->ccq_destroy(&Ccq, 0, true), BRAKIW_ERR_CQP_COMPL);
    EXPECT_TRUE(Pe().HasCcq);
    // Nothing is consumed any more: once the ring is full there is no slot for the command.
    ASSERT_NE(Command(BRAKIW_CQP_OP_NOP, 0, false), nullptr);
    EXPECT_EQ(Dev.iw_ccq_ops->ccq_destroy(&Ccq, 0, false), BRAKIW_ERR_RING_FULL);
}

// A two-entry CCQ goes round several times: each pass's entries carry the other valid bit, and the
// shadow area follows the head.
TEST_F(BrakiwCeqTest, CcqCompletions_AcrossTheWrap) {
    ASSERT_NO_FATAL_FAILURE(BringUp("", 4, 2));
    for (uint64_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(Command(BRAKIW_CQP_OP_NOP, i), nullptr);
        brakiw_ccq_cqe_info info{};
        ASSERT_EQ(Dev.iw_cqp_ops->poll_for_cqp_op_done(&Cqp, BRAKIW_CQP_OP_NOP, &info), BRAKIW_SUCCESS);
        EXPECT_EQ(info.scratch, i);
        EXPECT_EQ(brakiw_get_wqe_qword(Shadow.va, 0), Ccq.cq_uk.cq_ring.head);
    }
    // Six entries read (the create's and five): three passes.
    EXPECT_EQ(Ccq.cq_uk.cq_ring.tail, 0u);
    EXPECT_EQ(Ccq.cq_uk.polarity, 0);
    EXPECT_EQ(Dev.iw_ccq_ops->ccq_get_cqe_info(&Ccq, nullptr), BRAKIW_ERR_BAD_PTR);
    brakiw_ccq_cqe_info info{};
    EXPECT_EQ(Dev.iw_ccq_ops->ccq_get_cqe_info(&Ccq, &info), BRAKIW_ERR_QUEUE_EMPTY);
}

// A one-entry CCQ reads each completion once, although it counts as full.
TEST_F(BrakiwCeqTest, CcqOfOneEntry_EachCompletionOnce) {
    ASSERT_NO_FATAL_FAILURE(BringUp("", 4, 1));
    ASSERT_NE(Command(BRAKIW_CQP_OP_NOP, 9), nullptr);
    brakiw_ccq_cqe_info info{};
    EXPECT_EQ(Dev.iw_ccq_ops->ccq_get_cqe_info(&Ccq, &info), BRAKIW_ERR_RING_FULL);
    EXPECT_EQ(info.scratch, 9u);
    EXPECT_EQ(Dev.iw_ccq_ops->ccq_get_cqe_info(&Ccq, &info), BRAKIW_ERR_QUEUE_EMPTY);
}

// Entries whose control QP pointer or WQE index cannot be trusted are refused and stay unread.
TEST_F(BrakiwCeqTest, CcqEntry_Untrusted) {
    ASSERT_NO_FATAL_FAILURE(BringUp("", 4, 4));
    brakiw_sc_cqp stranger{};
    struct Case {
        const char* what;
        uint64_t cqp;
        uint64_t index;
    };
    for (const Case c : {Case{"null", 0, 0}, Case{"untagged", reinterpret_cast<uintptr_t>(&stranger), 0},
                         Case{"index beyond the ring", reinterpret_cast<uintptr_t>(&Cqp), 4}}) {
        SCOPED_TRACE(c.what);
        uint64_t entry[4] = {0, c.cqp, 0, c.index << 32 | uint64_t{1} << 63};
        ASSERT_TRUE(Host->host().PhysWrite(Ccq.cq_pa + 32 * Ccq.cq_uk.cq_ring.tail, entry, sizeof(entry)));
        brakiw_ccq_cqe_info info{};
        EXPECT_EQ(Dev.iw_ccq_ops->ccq_get_cqe_info(&Ccq, &info), BRAKIW_ERR_BAD_PTR);
        EXPECT_EQ(Ccq.cq_uk.cq_ring.tail, 1u);
    }
}

// The arm word takes the next sequence number and the arm bit; the armed CCQ's next completion
// posts its record on its CEQ, which the CEQ reader hands back.
TEST_F(BrakiwCeqTest, CcqArm_PostsOnItsCeq) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice());
    ASSERT_EQ(InitCqp(8), BRAKIW_SUCCESS);
    ASSERT_EQ(Dev.iw_cqp_ops->cqp_create(&Cqp, false, nullptr, nullptr), BRAKIW_SUCCESS);
    CqpCreated = true;
    ASSERT_EQ(InitCcq(8, 2, true), BRAKIW_SUCCESS);
    ASSERT_EQ(Dev.iw_ccq_ops->ccq_create(&Ccq, 0, false, true), BRAKIW_SUCCESS);
    ASSERT_EQ(InitCeq(2), BRAKIW_SUCCESS);
    ASSERT_EQ(Dev.iw_ceq_ops->ceq_create_wait(&Ceq, 0), BRAKIW_SUCCESS);
    EXPECT_EQ(Dev.iw_ceq_ops->process_ceq(&Dev, &Ceq), nullptr);

    brakiw_set_wqe_qword(static_cast<uint64_t*>(Shadow.va), BRAKIW_CCQ_SHADOW_ARM, 0x3ABCD);
    Dev.iw_ccq_ops->ccq_arm(&Ccq);
    EXPECT_EQ(brakiw_get_wqe_qword(Shadow.va, BRAKIW_CCQ_SHADOW_ARM), 0xABCDu | 1u << 14);  // sequence 3 -> 0
    EXPECT_EQ(Pe().CcqArms, 1u);
    ASSERT_NE(Command(BRAKIW_CQP_OP_NOP, 0), nullptr);
    ASSERT_EQ(Dev.iw_cqp_ops->poll_for_cqp_op_done(&Cqp, BRAKIW_CQP_OP_NOP, nullptr), BRAKIW_SUCCESS);
    EXPECT_EQ(Dev.iw_ceq_ops->process_ceq(&Dev, &Ceq), &Ccq);
    EXPECT_EQ(Pe().CqAcks, 1u);
    EXPECT_EQ(Dev.iw_ceq_ops->process_ceq(&Dev, &Ceq), nullptr);
}

TEST_F(BrakiwCeqTest, CeqCreateDestroy_AndEntries) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    ASSERT_EQ(InitCeq(7, 2), BRAKIW_SUCCESS);
    Ceq.tph_en = 1;
    Ceq.tph_val = 0x3C;
    ASSERT_EQ(Dev.iw_ceq_ops->ceq_create(&Ceq, 0, true), BRAKIW_SUCCESS);
    const uint64_t* wqe = reinterpret_cast<const uint64_t*>(Cqp.sq_base) + 8;
    EXPECT_EQ(wqe[2], 2u);
    EXPECT_EQ(wqe[4], Ceq.ceqe_pa);
    EXPECT_EQ(wqe[7], 0x3Cu);
    EXPECT_EQ(wqe[3], uint64_t{1} << 63 | uint64_t{BRAKIW_CQP_OP_CREATE_CEQ} << 32 | uint64_t{1} << 60 | 7u);
    ASSERT_EQ(Dev.iw_ceq_ops->ceq_create_done(&Ceq), BRAKIW_SUCCESS);
    ASSERT_EQ(Pe().Ceqs.count(7), 1u);

    // Entries name CQ records; one without the CQ tag is left where it is.
    brakiw_sc_cq untagged{};
    ASSERT_TRUE(emu::BrakPePostCeqEntry(Model(), 7, reinterpret_cast<uintptr_t>(&untagged)));
    EXPECT_EQ(Dev.iw_ceq_ops->process_ceq(&Dev, &Ceq), nullptr);
    EXPECT_EQ(Ceq.tail, 0u);
    untagged.cq_uk.tag = BRAKIW_TAG_CQ;
    untagged.dev = &Dev;
    untagged.cq_uk.cq_id = 9;
    EXPECT_EQ(Dev.iw_ceq_ops->process_ceq(&Dev, &Ceq), &untagged);
    ASSERT_TRUE(emu::BrakPePostCeqEntry(Model(), 7, reinterpret_cast<uintptr_t>(&Ccq)));
    EXPECT_EQ(Dev.iw_ceq_ops->process_ceq(&Dev, &Ceq), &Ccq);
    // The second pass: valid bit 0.
    EXPECT_EQ(Ceq.polarity, 0);
    ASSERT_TRUE(emu::BrakPePostCeqEntry(Model(), 7, reinterpret_cast<uintptr_t>(&Ccq)));
    EXPECT_EQ(Dev.iw_ceq_ops->process_ceq(&Dev, &Ceq), &Ccq);
    EXPECT_EQ(Pe().CqAcks, 3u);
    EXPECT_EQ(Model().Peek(BRAKIW_PF_CQ_ACK), 0u);

    ASSERT_EQ(Dev.iw_ceq_ops->ceq_destroy(&Ceq, 0, true), BRAKIW_SUCCESS);
    EXPECT_EQ(Dev.iw_ceq_ops->ceq_destroy_done(&Ceq), BRAKIW_SUCCESS);
    EXPECT_EQ(Cqp.process_cqp_sds, brakiw_update_sds_noccq);
    EXPECT_EQ(Pe().Ceqs.count(7), 0u);
    // A second destroy is refused by the engine.
    ASSERT_EQ(Dev.iw_ceq_ops->ceq_destroy(&Ceq, 0, true), BRAKIW_SUCCESS);
    EXPECT_EQ(Dev.iw_ceq_ops->ceq_destroy_done(&Ceq), BRAKIW_ERR_CQP_COMPL);
}

TEST_F(BrakiwCeqTest, AeqEntries_BySource) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    ASSERT_EQ(InitAeq(4), BRAKIW_SUCCESS);
    ASSERT_EQ(Dev.iw_aeq_ops->aeq_create(&Aeq, 0, true), BRAKIW_SUCCESS);
    ASSERT_EQ(Dev.iw_aeq_ops->aeq_create_done(&Aeq), BRAKIW_SUCCESS);
    brakiw_aeqe_info info{};
    EXPECT_EQ(Dev.iw_aeq_ops->get_next_aeqe(&Aeq, &info), BRAKIW_ERR_QUEUE_EMPTY);

    struct Case {
        uint64_t source;
        uint8_t qp, cq, sq, in_rdrsp, out_rdrsp;
        uint16_t wqe_idx;
        uint64_t context;
    };
    constexpr uint64_t kContext = 0x1234'5678'9ABCull;
    const Case cases[] = {
        {1, 1, 0, 0, 0, 0, 0x2AB, kContext},     {5, 1, 0, 1, 0, 0, 0x2AB, kContext},
        {2, 0, 1, 0, 0, 0, 0x777, kContext << 1}, {9, 1, 0, 0, 1, 0, 0, kContext},
        {13, 1, 0, 0, 0, 1, 0, kContext},         {4, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        // Bit 33 follows the source's lowest bit, so that it is told from its neighbours.
        const uint64_t overflow = c.source & 1;
        const uint64_t word = 0x1ABCDull | uint64_t{0x2AB} << 18 | overflow << 33 | uint64_t{0x0322} << 34 |
                              c.source << 50 | uint64_t{5} << 54 | uint64_t{0xA} << 57 | uint64_t{2} << 61;
        ASSERT_TRUE(emu::BrakPePostAeqEntry(Model(), kContext, word));
        info = {};
        info.wqe_idx = 0x777;  // a CQ event leaves it alone
        ASSERT_EQ(Dev.iw_aeq_ops->get_next_aeqe(&Aeq, &info), BRAKIW_SUCCESS);
        EXPECT_EQ(info.qp_cq_id, 0x1ABCDu);
        EXPECT_EQ(info.ae_id, 0x0322);
        EXPECT_EQ(info.iwarp_state, 5);
        EXPECT_EQ(info.tcp_state, 0xA);
        EXPECT_EQ(info.ae_src_code, 2);
        EXPECT_EQ(info.aeqe_overflow, overflow);
        EXPECT_EQ(info.qp, c.qp);
        EXPECT_EQ(info.cq, c.cq);
        EXPECT_EQ(info.sq, c.sq);
        EXPECT_EQ(info.in_rdrsp_wr, c.in_rdrsp);
        EXPECT_EQ(info.out_rdrsp, c.out_rdrsp);
        EXPECT_EQ(info.wqe_idx, c.wqe_idx);
        EXPECT_EQ(info.compl_ctx, c.context);
    }
    EXPECT_EQ(Aeq.tail, 2u);
    EXPECT_EQ(Aeq.polarity, 0);

    EXPECT_EQ(Dev.iw_aeq_ops->repost_aeq_entries(&Dev, 255), BRAKIW_SUCCESS);
    EXPECT_EQ(Dev.iw_aeq_ops->repost_aeq_entries(&Dev, 256), BRAKIW_ERR_INVALID_SIZE);
    EXPECT_EQ(Pe().AeqReturned, 255u);

    ASSERT_EQ(Dev.iw_aeq_ops->aeq_destroy(&Aeq, 0, true), BRAKIW_SUCCESS);
    EXPECT_EQ(Dev.iw_aeq_ops->aeq_destroy_done(&Aeq), BRAKIW_SUCCESS);
    EXPECT_FALSE(Pe().HasAeq);
}

// Queues the engine cannot take are refused with an error completion naming the opcode.
TEST_F(BrakiwCeqTest, Create_RefusedByTheEngine) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    brakiw_hmc_obj_info objects[BRAKIW_HMC_IW_MAX] = {};
    objects[BRAKIW_HMC_IW_PBLE].cnt = 4;
    brakiw_hmc_info hmc{};
    hmc.hmc_obj = objects;
    Dev.hmc_info = &hmc;
    ASSERT_EQ(InitCeq(1, 8, 1, 0), BRAKIW_SUCCESS);
    ASSERT_EQ(Dev.iw_ceq_ops->ceq_create(&Ceq, 0, true), BRAKIW_SUCCESS);
    brakiw_ccq_cqe_info info{};
    EXPECT_EQ(Dev.iw_cqp_ops->poll_for_cqp_op_done(&Cqp, BRAKIW_CQP_OP_CREATE_CEQ, &info), BRAKIW_ERR_CQP_COMPL);
    EXPECT_EQ(uint32_t{info.maj_err_code} << 16 | info.min_err_code, emu::kBrakPeRefused | BRAKIW_CQP_OP_CREATE_CEQ);
    EXPECT_EQ(Pe().Ceqs.count(1), 0u);
    Dev.hmc_info = nullptr;
}

}  // namespace

}  // namespace brakiw_ceq_test

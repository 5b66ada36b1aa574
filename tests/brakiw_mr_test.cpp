// The 40G RDMA engine's memory registration against the emulated protocol engine: STag and window
// commands as the engine keeps them, their WQE bits, the checks before a slot is taken, and the
// fast-register WQE on a QP's own send queue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../adapters/module5/brakiw_mr.h"
#include "devices/brak/brakpe.h"
#include "support/brakiwdevice.h"
#include "support/loglines.h"

namespace brakiw_mr_test {

namespace {

uint64_t Field(uint64_t value, unsigned lsb, unsigned width) { return (value >> lsb) & ((uint64_t{1} << width) - 1); }

class BrakiwMrTest : public BrakiwDeviceTest {
protected:
    void Up(const std::string& keys = "", uint32_t cqp_size = 8) {
        ASSERT_NO_FATAL_FAILURE(BringUp(keys, cqp_size, 16));
    }

    uint64_t WqeQword(uint32_t slot, uint32_t index) const {
        return brakiw_get_wqe_qword(Cqp.sq_base + slot * BRAKIW_CQP_WQE_SIZE, index);
    }

    int32_t Done(uint8_t opcode, brakiw_ccq_cqe_info* info = nullptr) {
        return Dev.iw_cqp_ops->poll_for_cqp_op_done(&Cqp, opcode, info);
    }

    void ExpectRefused(uint8_t opcode) {
        brakiw_ccq_cqe_info info{};
        EXPECT_EQ(Done(opcode, &info), BRAKIW_ERR_CQP_COMPL);
        EXPECT_EQ(info.maj_err_code, emu::kBrakPeRefused >> 16);
        EXPECT_EQ(info.min_err_code, opcode);
    }

    int32_t Alloc(uint32_t index, uint16_t rights = 0x1, uint16_t pd = 3) {
        brakiw_allocate_stag_info info{};
        info.total_len = 0x10000;
        info.stag_idx = index;
        info.pd_id = pd;
        info.access_rights = rights;
        const int32_t status = Dev.iw_mr_ops->alloc_stag(&Dev, &info, 0, true);
        return status != BRAKIW_SUCCESS ? status : Done(BRAKIW_CQP_OP_ALLOC_STAG);
    }

    brakiw_reg_ns_stag_info NonShared(uint32_t index) const {
        brakiw_reg_ns_stag_info info{};
        info.reg_addr_pa = 0x12345000;
        info.fbo = 0x234;
        info.va = 0x7FFF00001234;
        info.total_len = 0x2000;
        info.stag_idx = index;
        info.stag_key = 0xA5;
        info.pd_id = 3;
        info.access_rights = 0x1;
        return info;
    }

    const emu::EmuBrakPeStag* Stag(uint32_t index) {
        auto it = Pe().Stags.find(index);
        return it == Pe().Stags.end() ? nullptr : &it->second;
    }

    void Pbles(uint32_t count) {
        Objects[BRAKIW_HMC_IW_PBLE].cnt = count;
        Hmc.hmc_obj = Objects;
        Dev.hmc_info = &Hmc;
    }

    brakiw_hmc_obj_info Objects[BRAKIW_HMC_IW_MAX]{};
    brakiw_hmc_info Hmc{};
};

TEST_F(BrakiwMrTest, PdInit) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice());
    brakiw_sc_pd pd{};
    EXPECT_EQ(Dev.iw_pd_ops->pd_init(&Dev, &pd, 77), BRAKIW_SUCCESS);
    EXPECT_EQ(pd.tag, BRAKIW_TAG_PD);
    EXPECT_EQ(pd.dev, &Dev);
    EXPECT_EQ(pd.pd_id, 77u);
}

// The diagnostics' road: allocate, register non-shared, free; the engine keeps what it was sent.
TEST_F(BrakiwMrTest, AllocRegisterDealloc) {
    ASSERT_NO_FATAL_FAILURE(Up());
    brakiw_allocate_stag_info alloc{};
    alloc.total_len = (uint64_t{1} << 46) | 0x3000;  // only 46 bits reach the engine
    alloc.chunk_size = 2;
    alloc.stag_idx = 0x123456;
    alloc.page_size = 1;
    alloc.pd_id = 0x7FFF;
    alloc.access_rights = 0x1F;
    alloc.remote_access = 1;
    alloc.use_hmc_fcn_index = 1;
    alloc.hmc_fcn_index = 0x45;
    alloc.use_pf_rid = 1;
    const uint32_t slot = Cqp.head;
    ASSERT_EQ(Dev.iw_mr_ops->alloc_stag(&Dev, &alloc, 0, true), BRAKIW_SUCCESS);
    ASSERT_EQ(Done(BRAKIW_CQP_OP_ALLOC_STAG), BRAKIW_SUCCESS);
    const uint64_t header = WqeQword(slot, 3);
    EXPECT_EQ(Field(header, 32, 6), BRAKIW_CQP_OP_ALLOC_STAG);
    EXPECT_EQ(header & 0x7FFFFFFF00000000, 0x303F6809'00000000u);  // 43, 44-45, 46, 48-53, 60, 61
    EXPECT_EQ(WqeQword(slot, 5), 0x05u);
    const emu::EmuBrakPeStag* stag = Stag(0x123456);
    ASSERT_NE(stag, nullptr);
    EXPECT_FALSE(stag->Registered);
    EXPECT_EQ(stag->Length, 0x3000u);
    EXPECT_EQ(stag->PdId, 0x7FFFu);
    EXPECT_EQ(stag->Rights, 0x1Fu);
    EXPECT_TRUE(stag->RemoteAccess);

    brakiw_reg_ns_stag_info reg = NonShared(0x123456);
    reg.page_size = 1;
    reg.use_hmc_fcn_index = 1;
    reg.hmc_fcn_index = 0x7F;  // 6 bits reach qword 5
    reg.use_pf_rid = 1;
    reg.total_len = 0x2000;
    const uint32_t rslot = Cqp.head;
    ASSERT_EQ(Dev.iw_mr_ops->mr_reg_non_shared(&Dev, &reg, 0, true), BRAKIW_SUCCESS);
    ASSERT_EQ(Done(BRAKIW_CQP_OP_REG_MR), BRAKIW_SUCCESS);
    EXPECT_EQ(WqeQword(rslot, 1), uint64_t{3} << 48 | 0x2000);
    EXPECT_EQ(WqeQword(rslot, 2), uint64_t{0x123456A5});
    EXPECT_EQ(WqeQword(rslot, 5), 0x3Fu);
    EXPECT_EQ(WqeQword(rslot, 3) & 0x7FFFFFFF00000000,
              0x3001480A'00000000u);  // 43, 46, 48 (rights 0x1), 60, 61; not 53 or 59
    stag = Stag(0x123456);
    ASSERT_NE(stag, nullptr);
    EXPECT_TRUE(stag->Registered);
    EXPECT_EQ(stag->Key, 0xA5u);
    EXPECT_EQ(stag->Address, 0x234u);  // not virtual-address based: the first-byte offset
    EXPECT_FALSE(stag->VaBased);

    brakiw_dealloc_stag_info dealloc{0x123456, 3, 1};
    const uint32_t dslot = Cqp.head;
    ASSERT_EQ(Dev.iw_mr_ops->dealloc_stag(&Dev, &dealloc, 0, true), BRAKIW_SUCCESS);
    ASSERT_EQ(Done(BRAKIW_CQP_OP_DEALLOC_STAG), BRAKIW_SUCCESS);
    EXPECT_EQ(Stag(0x123456), nullptr);
    EXPECT_EQ(WqeQword(dslot, 1), uint64_t{3} << 48);
    EXPECT_EQ(WqeQword(dslot, 2), uint64_t{0x123456} << 8);
    EXPECT_EQ(Field(WqeQword(dslot, 3), 43, 1), 1u);
}

// Remote rights (0x4 or 0x8) set bit 53 on both registrations; 0x13 does not.
TEST_F(BrakiwMrTest, RemoteAccessBit) {
    ASSERT_NO_FATAL_FAILURE(Up());
    const struct {
        uint16_t rights;
        bool remote;
    } cases[] = {{0x4, true}, {0x8, true}, {0x13, false}, {0x1, false}, {0x1F, true}};
    uint32_t index = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rights);
        brakiw_reg_ns_stag_info reg = NonShared(index);
        reg.access_rights = c.rights;
        ASSERT_EQ(Dev.iw_mr_ops->mr_reg_non_shared(&Dev, &reg, 0, true), BRAKIW_SUCCESS);
        ASSERT_EQ(Done(BRAKIW_CQP_OP_REG_MR), BRAKIW_SUCCESS);
        ASSERT_NE(Stag(index), nullptr);
        EXPECT_EQ(Stag(index)->RemoteAccess, c.remote);
        EXPECT_EQ(Stag(index)->Rights, c.rights);

        brakiw_register_shared_stag shared{0x5000, 1, index + 1, index, c.rights, 3, 0x11};
        ASSERT_EQ(Dev.iw_mr_ops->mr_reg_shared(&Dev, &shared, 0, true), BRAKIW_SUCCESS);
        ASSERT_EQ(Done(BRAKIW_CQP_OP_REG_SMR), BRAKIW_SUCCESS);
        ASSERT_NE(Stag(index + 1), nullptr);
        EXPECT_EQ(Stag(index + 1)->RemoteAccess, c.remote);
        index += 2;
    }
}

// Chunk size 0: the physical address in qword 4 and 0 in qword 6; otherwise the opposite, and
// the first PBL index must be below the device's PBLE count (checked before a slot is taken).
TEST_F(BrakiwMrTest, NonSharedChunkSize) {
    ASSERT_NO_FATAL_FAILURE(Up());
    Pbles(8);
    const struct {
        uint32_t chunk;
        uint32_t first_pbl;
        uint32_t addr_type;
        int32_t status;
        uint64_t q0, q4, q6;
    } cases[] = {
        {0, 9, 0, BRAKIW_SUCCESS, 0x234, 0x12345000, 0},
        {1, 7, 1, BRAKIW_SUCCESS, 0x7FFF00001234, 0, 7},
        {3, 7, 0, BRAKIW_SUCCESS, 0x234, 0, 7},
        {1, 8, 0, BRAKIW_ERR_INDEX_RANGE, 0, 0, 0},
    };
    uint32_t index = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunk * 100 + c.first_pbl);
        brakiw_reg_ns_stag_info reg = NonShared(index);
        reg.chunk_size = c.chunk;
        reg.first_pm_pbl_index = c.first_pbl;
        reg.addr_type = c.addr_type;
        const uint32_t slot = Cqp.head;
        ASSERT_EQ(Dev.iw_mr_ops->mr_reg_non_shared(&Dev, &reg, 0, true), c.status);
        if (c.status != BRAKIW_SUCCESS) {
            EXPECT_EQ(Cqp.head, slot);  // no slot taken
            EXPECT_EQ(Stag(index), nullptr);
            continue;
        }
        ASSERT_EQ(Done(BRAKIW_CQP_OP_REG_MR), BRAKIW_SUCCESS);
        EXPECT_EQ(WqeQword(slot, 7), 0u);
        EXPECT_EQ(Field(WqeQword(slot, 3), 44, 2), c.chunk);
        EXPECT_EQ(Field(WqeQword(slot, 3), 59, 1), c.addr_type);
        const emu::EmuBrakPeStag* stag = Stag(index);
        ASSERT_NE(stag, nullptr);
        EXPECT_EQ(stag->Address, c.q0);
        EXPECT_EQ(stag->Physical, c.q4);
        EXPECT_EQ(stag->FirstPbl, c.q6);
        ++index;
    }
}

// A shared registration of address type 0 sends the low 12 bits of the address; the parent and
// new index reach the engine, which refuses a parent that is not a registered region.
TEST_F(BrakiwMrTest, SharedRegistration) {
    ASSERT_NO_FATAL_FAILURE(Up());
    brakiw_reg_ns_stag_info reg = NonShared(0xABCDEF);
    ASSERT_EQ(Dev.iw_mr_ops->mr_reg_non_shared(&Dev, &reg, 0, true), BRAKIW_SUCCESS);
    ASSERT_EQ(Done(BRAKIW_CQP_OP_REG_MR), BRAKIW_SUCCESS);

    brakiw_register_shared_stag shared{0x7FFF0000ABCD, 0, 0x42, 0xABCDEF, 0x2, 0x1234, 0x5A};
    const uint32_t slot = Cqp.head;
    ASSERT_EQ(Dev.iw_mr_ops->mr_reg_shared(&Dev, &shared, 0, true), BRAKIW_SUCCESS);
    ASSERT_EQ(Done(BRAKIW_CQP_OP_REG_SMR), BRAKIW_SUCCESS);
    EXPECT_EQ(WqeQword(slot, 0), 0xBCDu);
    EXPECT_EQ(WqeQword(slot, 2), 0x00ABCDEF'0000425Au);
    const emu::EmuBrakPeStag* stag = Stag(0x42);
    ASSERT_NE(stag, nullptr);
    EXPECT_TRUE(stag->Shared);
    EXPECT_EQ(stag->Parent, 0xABCDEFu);
    EXPECT_EQ(stag->PdId, 0x1234u);
    EXPECT_EQ(stag->Address, 0xBCDu);

    shared.addr_type = 1;
    shared.new_stag_idx = 0x43;
    ASSERT_EQ(Dev.iw_mr_ops->mr_reg_shared(&Dev, &shared, 0, true), BRAKIW_SUCCESS);
    ASSERT_EQ(Done(BRAKIW_CQP_OP_REG_SMR), BRAKIW_SUCCESS);
    EXPECT_EQ(Stag(0x43)->Address, 0x7FFF0000ABCDu);
    EXPECT_TRUE(Stag(0x43)->VaBased);

    // A parent that is only allocated, not registered.
    ASSERT_EQ(Alloc(0x50), BRAKIW_SUCCESS);
    shared.parent_stag_idx = 0x50;
    shared.new_stag_idx = 0x51;
    ASSERT_EQ(Dev.iw_mr_ops->mr_reg_shared(&Dev, &shared, 0, true), BRAKIW_SUCCESS);
    ExpectRefused(BRAKIW_CQP_OP_REG_SMR);
    EXPECT_EQ(Stag(0x51), nullptr);
}

// An index already in use is refused by the engine, as is one the engine reports taken.
TEST_F(BrakiwMrTest, IndexInUse) {
    ASSERT_NO_FATAL_FAILURE(Up("pe_stag=taken:1@1"));
    ASSERT_EQ(Alloc(5), BRAKIW_SUCCESS);
    brakiw_allocate_stag_info again{};
    again.stag_idx = 5;
    ASSERT_EQ(Dev.iw_mr_ops->alloc_stag(&Dev, &again, 0, true), BRAKIW_SUCCESS);
    ExpectRefused(BRAKIW_CQP_OP_ALLOC_STAG);
    EXPECT_EQ(Stag(5)->PdId, 3u);  // the first allocation stands

    // The knob's second allocation: refused although index 6 is free.
    again.stag_idx = 6;
    ASSERT_EQ(Dev.iw_mr_ops->alloc_stag(&Dev, &again, 0, true), BRAKIW_SUCCESS);
    ExpectRefused(BRAKIW_CQP_OP_ALLOC_STAG);
    EXPECT_EQ(Stag(6), nullptr);

    // A registered region is not registered again; a window is no region.
    brakiw_reg_ns_stag_info reg = NonShared(5);
    ASSERT_EQ(Dev.iw_mr_ops->mr_reg_non_shared(&Dev, &reg, 0, true), BRAKIW_SUCCESS);
    ASSERT_EQ(Done(BRAKIW_CQP_OP_REG_MR), BRAKIW_SUCCESS);
    ASSERT_EQ(Dev.iw_mr_ops->mr_reg_non_shared(&Dev, &reg, 0, true), BRAKIW_SUCCESS);
    ExpectRefused(BRAKIW_CQP_OP_REG_MR);
    ASSERT_EQ(Dev.iw_mr_ops->mw_alloc(&Dev, 0, 7, 3, true), BRAKIW_SUCCESS);
    ASSERT_EQ(Done(BRAKIW_CQP_OP_ALLOC_STAG), BRAKIW_SUCCESS);
    reg.stag_idx = 7;
    ASSERT_EQ(Dev.iw_mr_ops->mr_reg_non_shared(&Dev, &reg, 0, true), BRAKIW_SUCCESS);
    ExpectRefused(BRAKIW_CQP_OP_REG_MR);
}

// A window, a query and a free of an unused index; the index reaches qword 2 shifted by 8 and
// cut to 32 bits.
TEST_F(BrakiwMrTest, WindowQueryAndFree) {
    ASSERT_NO_FATAL_FAILURE(Up());
    const uint32_t slot = Cqp.head;
    ASSERT_EQ(Dev.iw_mr_ops->mw_alloc(&Dev, 0, 0x01000020, 0x8009, true), BRAKIW_SUCCESS);
    ASSERT_EQ(Done(BRAKIW_CQP_OP_ALLOC_STAG), BRAKIW_SUCCESS);
    EXPECT_EQ(WqeQword(slot, 2), 0x2000u);  // bit 24 of the index falls off with the 32-bit shift
    EXPECT_EQ(WqeQword(slot, 1), uint64_t{9} << 48);
    EXPECT_EQ(Field(WqeQword(slot, 3), 43, 1), 0u);
    ASSERT_NE(Stag(0x20), nullptr);
    EXPECT_TRUE(Stag(0x20)->Window);

    ASSERT_EQ(Dev.iw_mr_ops->query_stag(&Dev, 0, 0x20, true), BRAKIW_SUCCESS);
    ASSERT_EQ(Done(BRAKIW_CQP_OP_QUERY_STAG), BRAKIW_SUCCESS);
    EXPECT_EQ(Stag(0x20)->Queries, 1u);
    ASSERT_EQ(Dev.iw_mr_ops->query_stag(&Dev, 0, 0x21, true), BRAKIW_SUCCESS);
    ExpectRefused(BRAKIW_CQP_OP_QUERY_STAG);

    brakiw_dealloc_stag_info dealloc{0x21, 9, 0};
    ASSERT_EQ(Dev.iw_mr_ops->dealloc_stag(&Dev, &dealloc, 0, true), BRAKIW_SUCCESS);
    ExpectRefused(BRAKIW_CQP_OP_DEALLOC_STAG);
}

// Without room in the control QP every command answers -51 and writes nothing; a device without
// a control QP answers -10.
TEST_F(BrakiwMrTest, RingFullAndNoCqp) {
    ASSERT_NO_FATAL_FAILURE(Up("", 4));
    while (Command(BRAKIW_CQP_OP_NOP, 0, false) != nullptr) {
    }
    brakiw_allocate_stag_info alloc{};
    brakiw_reg_ns_stag_info reg = NonShared(1);
    brakiw_register_shared_stag shared{};
    brakiw_dealloc_stag_info dealloc{};
    const brakiw_mr_ops& ops = *Dev.iw_mr_ops;
    EXPECT_EQ(ops.alloc_stag(&Dev, &alloc, 0, true), BRAKIW_ERR_RING_FULL);
    EXPECT_EQ(ops.mr_reg_non_shared(&Dev, &reg, 0, true), BRAKIW_ERR_RING_FULL);
    EXPECT_EQ(ops.mr_reg_shared(&Dev, &shared, 0, true), BRAKIW_ERR_RING_FULL);
    EXPECT_EQ(ops.dealloc_stag(&Dev, &dealloc, 0, true), BRAKIW_ERR_RING_FULL);
    EXPECT_EQ(ops.query_stag(&Dev, 0, 1, true), BRAKIW_ERR_RING_FULL);
    EXPECT_EQ(ops.mw_alloc(&Dev, 0, 1, 1, true), BRAKIW_ERR_RING_FULL);

    brakiw_sc_dev bare{};
    EXPECT_EQ(ops.alloc_stag(&bare, &alloc, 0, true), BRAKIW_ERR_BAD_PTR);
    EXPECT_EQ(ops.query_stag(&bare, 0, 1, true), BRAKIW_ERR_BAD_PTR);
}

// ---- fast register ----

class BrakiwFastRegTest : public BrakiwMrTest {
protected:
    void QpUp(uint32_t sq_size = 4) {
        ASSERT_NO_FATAL_FAILURE(Up());
        Pd = {BRAKIW_TAG_PD, &Dev, 7};
        const brakiw_dma_mem sq = Dma(sq_size * 32);
        const brakiw_dma_mem rq = Dma(8 * 32);
        const brakiw_dma_mem shadow = Dma(64);
        ShadowVa = static_cast<uint8_t*>(shadow.va);
        SqIds.assign(sq_size, 0);
        RqIds.assign(8, 0);
        brakiw_qp_init_info info{};
        brakiw_qp_uk_init_info& uk = info.qp_uk_init_info;
        uk.sq = static_cast<uint8_t*>(sq.va);
        uk.rq = static_cast<uint8_t*>(rq.va);
        uk.shadow_area = static_cast<uint64_t*>(shadow.va);
        uk.sq_wrtrk_array = SqIds.data();
        uk.rq_wrid_array = RqIds.data();
        uk.qp_id = 21;
        uk.sq_size = sq_size;
        uk.rq_size = 8;
        uk.max_sq_frag_cnt = 1;
        uk.max_rq_frag_cnt = 1;
        info.pd = &Pd;
        info.sq_pa = sq.pa;
        info.rq_pa = rq.pa;
        ASSERT_EQ(Dev.iw_priv_qp_ops->qp_init(&Qp, &info), BRAKIW_SUCCESS);
    }

    brakiw_sc_pd Pd{};
    brakiw_sc_qp Qp{};
    uint8_t* ShadowVa = nullptr;
    std::vector<uint64_t> SqIds, RqIds;
};

TEST_F(BrakiwFastRegTest, Wqe) {
    ASSERT_NO_FATAL_FAILURE(QpUp());
    constexpr uint32_t kDoorbell = 0x138C00;
    Model().Poke(kDoorbell, 0);
    brakiw_fast_reg_stag_info info{};
    info.wr_id = 0xFEEDFACE;
    info.reg_addr_pa = 0x123456789FFF;  // its low 12 bits give way to PBL index bits 16-27
    info.fbo = 0x77;
    info.va = 0x1111222233334444;
    info.total_len = 0xFFFF'0000'0000'1000;  // bits 48-63 belong to the PBL index
    info.page_size = 3;
    info.chunk_size = 2;
    info.first_pm_pbl_index = 0x0ABCDEF1;
    info.addr_type = 1;
    info.stag_idx = 0x345678;
    info.access_rights = 0x15;
    info.stag_key = 0x9C;
    info.read_fence = 1;
    info.signaled = 1;
    // The hardware has consumed up to the first free slot (slot 0 is the set-up's own).
    const uint32_t index = Qp.qp_uk.sq_ring.head;
    brakiw_set_qword(ShadowVa, index);
    DebugLogCapture log;
    log.Start(Host->host(), BRAKIW_DEBUG_CATEGORY);
    ASSERT_EQ(Dev.iw_priv_qp_ops->mr_fast_register(&Qp, &info, true), BRAKIW_SUCCESS);
    const std::vector<std::string> lines = log.Lines(Host->host());
    const uint8_t* wqe = Qp.qp_uk.sq_base + index * 32;
    EXPECT_EQ(brakiw_get_wqe_qword(wqe, 0), 0x1111222233334444u);
    EXPECT_EQ(brakiw_get_wqe_qword(wqe, 1), 0x123456789ABCu);
    EXPECT_EQ(brakiw_get_wqe_qword(wqe, 2), 0xDEF1'0000'0000'1000u);
    const uint64_t header = brakiw_get_wqe_qword(wqe, 3);
    EXPECT_EQ(header, 0x0000'0000'3456'789Cu | uint64_t{0x09} << 32 | uint64_t{2} << 44 | uint64_t{3} << 46 |
                          uint64_t{0x15} << 48 | uint64_t{1} << 53 | uint64_t{1} << 61 | uint64_t{1} << 62 |
                          uint64_t{Qp.qp_uk.swqe_polarity} << 63);
    EXPECT_EQ(SqIds[index], 0xFEEDFACEu);
    EXPECT_EQ(Model().Peek(kDoorbell), 21u);
    ASSERT_FALSE(lines.empty());
    const std::string expected =
        "brakiw_sc_mr_fast_register: wr_id[feedfaceh] wqe_idx[000" + std::to_string(index) + "] location[";
    EXPECT_EQ(lines.back().rfind(expected, 0), 0u);

    // Address type 0 sends the first-byte offset; the other fence is bit 60.
    info.addr_type = 0;
    info.read_fence = 0;
    info.local_fence = 1;
    ASSERT_EQ(Dev.iw_priv_qp_ops->mr_fast_register(&Qp, &info, false), BRAKIW_SUCCESS);
    EXPECT_EQ(brakiw_get_wqe_qword(wqe + 32, 0), 0x77u);
    EXPECT_EQ(Field(brakiw_get_wqe_qword(wqe + 32, 3), 53, 1), 0u);
    EXPECT_EQ(Field(brakiw_get_wqe_qword(wqe + 32, 3), 60, 2), 1u);
}

// A full send queue: -20, nothing written.
TEST_F(BrakiwFastRegTest, SendQueueFull) {
    ASSERT_NO_FATAL_FAILURE(QpUp(4));
    brakiw_fast_reg_stag_info info{};
    uint32_t posted = 0;
    while (Dev.iw_priv_qp_ops->mr_fast_register(&Qp, &info, false) == BRAKIW_SUCCESS) ++posted;
    EXPECT_EQ(posted, 3u);  // a ring of 4 keeps one slot free
    info.wr_id = 99;
    const uint32_t head = Qp.qp_uk.sq_ring.head;
    EXPECT_EQ(Dev.iw_priv_qp_ops->mr_fast_register(&Qp, &info, false), BRAKIW_ERR_QP_FULL);
    EXPECT_EQ(Qp.qp_uk.sq_ring.head, head);
    for (uint64_t id : SqIds) EXPECT_NE(id, 99u);
}

// ---- QP suspend and resume, and the request backlog's QP, CQ and MR codes ----

class BrakiwQpBacklogTest : public BrakiwFastRegTest {
protected:
    void CreateQp() {
        brakiw_create_qp_info create{};
        create.next_iwarp_state = 1;
        ASSERT_EQ(Dev.iw_priv_qp_ops->qp_create(&Qp, &create, 0, true), BRAKIW_SUCCESS);
        ASSERT_EQ(Done(BRAKIW_CQP_OP_CREATE_QP), BRAKIW_SUCCESS);
    }

    int32_t InitCq(uint32_t cq_id) {
        const brakiw_dma_mem ring = Dma(8 * 32);
        const brakiw_dma_mem shadow = Dma(64);
        brakiw_cq_init_info info{};
        info.dev = &Dev;
        info.cq_base_pa = ring.pa;
        info.shadow_area_pa = shadow.pa;
        info.cq_uk_init_info.cq_base = static_cast<uint8_t*>(ring.va);
        info.cq_uk_init_info.shadow_area = static_cast<uint64_t*>(shadow.va);
        info.cq_uk_init_info.cq_size = 8;
        info.cq_uk_init_info.cq_id = cq_id;
        return Dev.iw_priv_cq_ops->cq_init(&Cq, &info);
    }

    brakiw_sc_cq Cq{};
};

// Suspend names the QP in bits 0-17; resume also carries its QS handle; both post at once.
TEST_F(BrakiwQpBacklogTest, SuspendAndResume) {
    Init.qs_handle = 0x1AB;
    ASSERT_NO_FATAL_FAILURE(QpUp(8));
    ASSERT_NO_FATAL_FAILURE(CreateQp());
    const brakiw_cqp_misc_ops& misc = *Dev.iw_cqp_misc_ops;
    uint32_t slot = Cqp.head;
    ASSERT_EQ(misc.suspend_qp(&Cqp, &Qp, 0), BRAKIW_SUCCESS);
    ASSERT_EQ(Done(BRAKIW_CQP_OP_SUSPEND_QP), BRAKIW_SUCCESS);
    EXPECT_EQ(Field(WqeQword(slot, 3), 0, 18), 21u);
    EXPECT_TRUE(Pe().Qps.at(21).Suspended);

    slot = Cqp.head;
    ASSERT_EQ(misc.resume_qp(&Cqp, &Qp, 0), BRAKIW_SUCCESS);
    ASSERT_EQ(Done(BRAKIW_CQP_OP_RESUME_QP), BRAKIW_SUCCESS);
    EXPECT_EQ(WqeQword(slot, 2), 0x1ABu);
    EXPECT_FALSE(Pe().Qps.at(21).Suspended);
    EXPECT_EQ(Pe().Qps.at(21).ResumeQsHandle, 0x1ABu);

    // A QP the engine does not know is refused there; no QP record: -10.
    Qp.qp_uk.qp_id = 22;
    ASSERT_EQ(misc.suspend_qp(&Cqp, &Qp, 0), BRAKIW_SUCCESS);
    ExpectRefused(BRAKIW_CQP_OP_SUSPEND_QP);
    EXPECT_EQ(misc.resume_qp(&Cqp, nullptr, 0), BRAKIW_ERR_BAD_PTR);
}

// QP, CQ and MR requests queued behind a full ring are performed in order once it drains, by
// their command codes; the engine's end state shows each one ran after the one before.
TEST_F(BrakiwQpBacklogTest, QueuedRequestsDrainInOrder) {
    ASSERT_NO_FATAL_FAILURE(QpUp(8));
    ASSERT_EQ(InitCq(9), BRAKIW_SUCCESS);
    // Fill the ring with unposted NOPs: everything submitted now waits in the backlog.
    while (Command(BRAKIW_CQP_OP_NOP, 0, false) != nullptr) {
    }
    brakiw_create_qp_info create{};
    create.next_iwarp_state = 1;
    brakiw_modify_qp_info modify{};
    modify.next_iwarp_state = 2;
    modify.new_mss = 1460;
    brakiw_qp_flush_info flush{};
    flush.sq = 1;
    brakiw_upload_context_info upload{0xABC000, 0, 0, 21, 0};
    brakiw_allocate_stag_info alloc{};
    alloc.stag_idx = 0x300;
    alloc.pd_id = 7;
    brakiw_reg_ns_stag_info reg = NonShared(0x300);
    brakiw_dealloc_stag_info dealloc{0x300, 7, 1};

    std::vector<brakiw_cqp_request> requests(14);
    auto& r = requests;
    r[0].cqp_cmd = BRAKIW_OP_QP_CREATE;
    r[0].in.qp_create = {&Qp, &create, 0};
    r[1].cqp_cmd = BRAKIW_OP_CQ_CREATE;
    r[1].in.cq = {&Cq, 0, 0};
    r[2].cqp_cmd = BRAKIW_OP_QP_MODIFY;
    r[2].in.qp_modify = {&Qp, &modify, 0};
    r[3].cqp_cmd = BRAKIW_OP_SUSPEND;
    r[3].in.suspend_resume = {&Cqp, &Qp, 0};
    r[4].cqp_cmd = BRAKIW_OP_RESUME;
    r[4].in.suspend_resume = {&Cqp, &Qp, 0};
    r[5].cqp_cmd = BRAKIW_OP_QP_UPLOAD_CONTEXT;
    r[5].in.qp_upload = {&Dev, &upload, 0};
    r[6].cqp_cmd = BRAKIW_OP_QP_FLUSH_WQES;
    r[6].in.qp_flush = {&Qp, &flush, 0};
    r[7].cqp_cmd = BRAKIW_OP_ALLOC_STAG;
    r[7].in.alloc_stag = {&Dev, &alloc, 0};
    r[8].cqp_cmd = BRAKIW_OP_MR_REG_NON_SHARED;
    r[8].in.mr_reg_non_shared = {&Dev, &reg, 0};
    r[9].cqp_cmd = BRAKIW_OP_MW_ALLOC;
    r[9].in.mw_alloc = {&Dev, 0, 0x301, 7};
    r[10].cqp_cmd = BRAKIW_OP_DEALLOC_STAG;
    r[10].in.dealloc_stag = {&Dev, &dealloc, 0};
    r[11].cqp_cmd = BRAKIW_OP_CQ_DESTROY;
    r[11].in.cq = {&Cq, 0, 0};
    r[12].cqp_cmd = BRAKIW_OP_QP_DESTROY;
    r[12].in.qp_destroy = {&Qp, 0, 0, 0};
    r[13].cqp_cmd = BRAKIW_OP_QP_CREATE;  // a second QP that stays
    brakiw_sc_qp second = Qp;
    second.qp_uk.qp_id = 22;
    r[13].in.qp_create = {&second, &create, 0};
    const uint8_t opcodes[] = {BRAKIW_CQP_OP_CREATE_QP,      BRAKIW_CQP_OP_CREATE_CQ,    BRAKIW_CQP_OP_MODIFY_QP,
                               BRAKIW_CQP_OP_SUSPEND_QP,     BRAKIW_CQP_OP_RESUME_QP,    BRAKIW_CQP_OP_UPLOAD_CONTEXT,
                               BRAKIW_CQP_OP_FLUSH_WQES,     BRAKIW_CQP_OP_ALLOC_STAG,   BRAKIW_CQP_OP_REG_MR,
                               BRAKIW_CQP_OP_ALLOC_STAG,     BRAKIW_CQP_OP_DEALLOC_STAG, BRAKIW_CQP_OP_DESTROY_CQ,
                               BRAKIW_CQP_OP_DESTROY_QP,     BRAKIW_CQP_OP_CREATE_QP};
    for (auto& request : requests) {
        request.post_sq = 1;
        ASSERT_EQ(brakiw_submit_cqp_request(&Dev, &request), BRAKIW_SUCCESS);
    }
    for (uint32_t code = 11; code <= 27; ++code) EXPECT_EQ(Dev.cqp_cmd_stats[code], 0u) << code;

    // The engine takes the NOPs and frees their slots; each drain fills the ring (seven of a ring
    // of 8) with the next requests in order, each posted.
    const uint32_t first = Cqp.head;
    const auto free_ring = [&](uint32_t tail) {
        for (int i = 0; i < 7; ++i) ASSERT_EQ(brakiw_cqp_wait_tail_advance(&Cqp, tail, 10), BRAKIW_SUCCESS);
    };
    uint32_t tail = brakiw_cqp_read_tail(&Cqp);
    Dev.iw_cqp_ops->cqp_post_sq(&Cqp);
    ASSERT_NO_FATAL_FAILURE(free_ring(tail));
    tail = brakiw_cqp_read_tail(&Cqp);
    EXPECT_EQ(brakiw_drain_cqp_backlog(&Dev), BRAKIW_SUCCESS);
    EXPECT_FALSE(brakiw_list_empty(&Dev.cqp_cmd_head));
    for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(Field(WqeQword((first + i) % Cqp.size, 3), 32, 6), opcodes[i]) << i;
    // QP 21 was created, changed, suspended, resumed, uploaded and flushed, in that order.
    ASSERT_EQ(Pe().Qps.count(21), 1u);
    const emu::EmuBrakPeQp& qp = Pe().Qps.at(21);
    EXPECT_EQ(qp.State, 2u);
    EXPECT_EQ(qp.Mss, 1460u);
    EXPECT_FALSE(qp.Suspended);
    EXPECT_EQ(qp.Uploads, 1u);
    EXPECT_TRUE(qp.SqFlushed);
    EXPECT_EQ(Pe().Cqs.count(9), 1u);

    ASSERT_NO_FATAL_FAILURE(free_ring(tail));
    EXPECT_EQ(brakiw_drain_cqp_backlog(&Dev), BRAKIW_SUCCESS);
    EXPECT_TRUE(brakiw_list_empty(&Dev.cqp_cmd_head));
    for (uint32_t i = 7; i < 14; ++i) EXPECT_EQ(Field(WqeQword((first + i) % Cqp.size, 3), 32, 6), opcodes[i]) << i;
    for (uint8_t code : {11, 12, 13, 14, 16, 17, 18, 19, 20, 21, 26, 27})
        EXPECT_EQ(Dev.cqp_cmd_stats[code], 1u) << +code;
    EXPECT_EQ(Dev.cqp_cmd_stats[BRAKIW_OP_QP_CREATE], 2u);
    // The STag was registered before its free; the window and the second QP stay.
    EXPECT_EQ(Pe().Qps.count(21), 0u);
    EXPECT_EQ(Pe().Qps.count(22), 1u);
    EXPECT_EQ(Pe().Cqs.count(9), 0u);
    EXPECT_EQ(Pe().Stags.count(0x300), 0u);
    ASSERT_EQ(Pe().Stags.count(0x301), 1u);
    EXPECT_TRUE(Pe().Stags.at(0x301).Window);
}

}  // namespace

}  // namespace brakiw_mr_test

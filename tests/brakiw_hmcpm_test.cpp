// The 40G RDMA engine's HMC backing pages against the emulated protocol engine: the SD update
// command and its batches, the SD and PD tables, object ranges created and deleted over their
// SDs, and the failures that leave the tables as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../adapters/module5/brakiw_hmc.h"
#include "devices/brak/brakpe.h"
#include "support/brakiwhmcdevice.h"
#include "support/loglines.h"

namespace brakiw_hmcpm_test {

namespace {

constexpr uint64_t kSegment = 0x200000;

class BrakiwHmcPmTest : public BrakiwHmcDeviceTest {
protected:
    const uint8_t* WqeAt(uint32_t index) { return Cqp.sq_base + uint64_t{index} * BRAKIW_CQP_WQE_SIZE; }

    bool Logged(DebugLogCapture& log, const std::string& text) {
        for (const std::string& line : log.Lines(Host->host()))
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

// Entries 0-2 sit in the WQE (1 and 2 with bit 63 on their command word), the rest in the control
// QP's SD buffer with their number in header bits 0-3; the engine programs every one.
TEST_F(BrakiwHmcPmTest, UpdateSds_WqeEntriesAndSdBuffer) {
    ASSERT_NO_FATAL_FAILURE(HmcUp());
    EXPECT_EQ(Cqp.process_cqp_sds, brakiw_update_sds_noccq);
    for (uint32_t cnt : {1u, 3u, 4u, 11u}) {
        SCOPED_TRACE(cnt);
        brakiw_update_sds_info sds{};
        sds.cnt = cnt;
        sds.hmc_fn_id = 0;
        for (uint32_t i = 0; i < cnt; ++i) {
            sds.entry[i].cmd = (100 + i) | BRAKIW_HMC_SD_CMD;
            sds.entry[i].data = 0x1000ull * (i + 1) * cnt | 0x801;
        }
        const uint32_t slot = Cqp.head;
        const uint64_t updates = Pe().SdUpdates;
        ASSERT_EQ(Cqp.process_cqp_sds(&Dev, &sds), BRAKIW_SUCCESS);
        EXPECT_EQ(Pe().SdUpdates, updates + 1);
        EXPECT_EQ(Pe().SdLastCount, cnt);

        const uint8_t* wqe = WqeAt(slot);
        const uint64_t header = brakiw_get_wqe_qword(wqe, 3);
        EXPECT_EQ((header >> 32) & 0x3F, BRAKIW_CQP_OP_UPDATE_PE_SDS);
        EXPECT_EQ(header & 0xF, cnt > 3 ? cnt - 3 : 0);
        EXPECT_EQ(brakiw_get_wqe_qword(wqe, 0), sds.entry[0].cmd);
        EXPECT_EQ(brakiw_get_wqe_qword(wqe, 2), cnt > 3 ? Cqp.sdbuf.pa : 0);
        for (uint32_t i = 1; i < 3; ++i)
            EXPECT_EQ(brakiw_get_wqe_qword(wqe, 2 + 2 * i), i < cnt ? BRAKIW_WQE_VALID | sds.entry[i].cmd : 0);
        for (uint32_t i = 3; i < cnt; ++i) {
            EXPECT_EQ(brakiw_get_wqe_qword(Cqp.sdbuf.va, 2 * (i - 3)), sds.entry[i].cmd);
            EXPECT_EQ(brakiw_get_wqe_qword(Cqp.sdbuf.va, 2 * (i - 3) + 1), sds.entry[i].data);
        }
        for (uint32_t i = 0; i < cnt; ++i) {
            const emu::EmuBrakSegment* s = Segment(100 + i);
            ASSERT_NE(s, nullptr);
            EXPECT_TRUE(s->Valid && s->Paged);
            EXPECT_EQ(s->Page, 0x1000ull * (i + 1) * cnt);
        }
    }
    // No entries, or more than the WQE and the SD buffer hold, post nothing.
    for (uint32_t cnt : {0u, 12u}) {
        brakiw_update_sds_info sds{};
        sds.cnt = cnt;
        const uint32_t head = Cqp.head;
        EXPECT_EQ(brakiw_update_sds_noccq(&Dev, &sds), BRAKIW_ERR_PARAM);
        EXPECT_EQ(Cqp.head, head);
    }
}

TEST_F(BrakiwHmcPmTest, UpdateSds_TailErrorAndFullRing) {
    ASSERT_NO_FATAL_FAILURE(HmcUp("pe_tail=error@2"));  // after the FPM query and commit
    brakiw_update_sds_info sds{};
    sds.cnt = 1;
    sds.entry[0] = {3 | BRAKIW_HMC_SD_CMD, 0x5000 | 0x801};
    EXPECT_EQ(brakiw_update_sds_noccq(&Dev, &sds), BRAKIW_ERR_CQP_COMPL);
    EXPECT_EQ(Segment(3), nullptr);
    // The tail error stays: the next update fails before its doorbell.
    const uint64_t doorbells = Pe().Doorbells;
    EXPECT_EQ(brakiw_update_sds_noccq(&Dev, &sds), BRAKIW_ERR_CQP_COMPL);
    EXPECT_EQ(Pe().Doorbells, doorbells);
    while (Command(BRAKIW_CQP_OP_NOP, 0, false) != nullptr) {
    }
    EXPECT_EQ(brakiw_update_sds_noccq(&Dev, &sds), BRAKIW_ERR_RING_FULL);
}

// A group of 12 valid SDs goes out as a batch of 11 and one of 1; SDs not valid are skipped when
// setting and SDs still valid when clearing; a failed batch stops the group.
TEST_F(BrakiwHmcPmTest, SdGroup_BatchesAndSkips) {
    // Doorbells: FPM query and commit, two batches, one clearing batch; the sixth fails.
    ASSERT_NO_FATAL_FAILURE(HmcUp("pe_tail=error@5", 10000));
    ASSERT_GE(Info.sd_table.sd_cnt, 13u);
    for (uint32_t j = 0; j < 12; ++j) {
        ASSERT_EQ(brakiw_add_sd_table_entry(&Iw, &Info, j, BRAKIW_SD_TYPE_PAGED, kSegment), BRAKIW_SUCCESS);
        Sd(j).valid = 1;
    }
    EXPECT_EQ(Info.sd_table.use_cnt, 12u);
    ASSERT_EQ(brakiw_hmc_sd_grp(&Dev, &Info, 0, 12, true), BRAKIW_SUCCESS);
    EXPECT_EQ(Pe().SdUpdates, 2u);
    EXPECT_EQ(Pe().SdEntries, 12u);
    EXPECT_EQ(Pe().SdLastCount, 1u);
    for (uint32_t j = 0; j < 12; ++j) {
        SCOPED_TRACE(j);
        const emu::EmuBrakSegment* s = Segment(j);
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(s->Valid && s->Paged);
        EXPECT_EQ(s->Page, Sd(j).pd_page_table.pa);
    }
    // Clearing: only the SDs no longer valid (1 and 7); SD 12 was never set up.
    Sd(1).valid = 0;
    Sd(7).valid = 0;
    ASSERT_EQ(brakiw_hmc_sd_grp(&Dev, &Info, 0, 13, false), BRAKIW_SUCCESS);
    EXPECT_EQ(Pe().SdUpdates, 3u);
    EXPECT_EQ(Pe().SdLastCount, 2u);
    EXPECT_FALSE(Segment(1)->Valid);
    EXPECT_FALSE(Segment(7)->Valid);
    EXPECT_TRUE(Segment(2)->Valid);
    EXPECT_EQ(Segment(12), nullptr);
    // Nothing to do: a count of 0 or a range that wraps.
    EXPECT_EQ(brakiw_hmc_sd_grp(&Dev, &Info, 0, 0, true), BRAKIW_SUCCESS);
    EXPECT_EQ(brakiw_hmc_sd_grp(&Dev, &Info, 0xFFFFFFF0u, 0x20, true), BRAKIW_SUCCESS);
    EXPECT_EQ(Pe().SdUpdates, 3u);

    // The fourth doorbell fails: the group reports it.
    DebugLogCapture log;
    log.Start(Host->host(), BRAKIW_DEBUG_CATEGORY);
    for (uint32_t j = 0; j < 12; ++j) Sd(j).valid = 1;
    EXPECT_EQ(brakiw_hmc_sd_grp(&Dev, &Info, 0, 12, true), BRAKIW_ERR_CQP_COMPL);
    EXPECT_TRUE(Logged(log, "brakiw_hmc_sd_grp: sd_programming failed"));
}

// One object range inside one segment: its SD is set up paged, its PDs get pages whose addresses
// fill the page table, each PD is invalidated, and the SD is programmed. A second kind in the same
// SD adds PDs without listing the SD again; the SD goes only when its last PD goes.
TEST_F(BrakiwHmcPmTest, CreateDelete_PagedSdWithPds) {
    ASSERT_NO_FATAL_FAILURE(HmcUp());
    ASSERT_EQ(Obj[0].base, 0u);
    ASSERT_EQ(Obj[0].cnt * Obj[0].size, 0x10000u);  // PDs 0-15
    ASSERT_EQ(Obj[1].base, 0x10000u);                // PDs 16-17
    const size_t blocks = Kop().Blocks().size();
    std::vector<uint32_t> invalidations = Model().Hmc.PdInvalidations;

    ASSERT_EQ(Create(0, 0, Obj[0].cnt), BRAKIW_SUCCESS);
    EXPECT_EQ(Listed, 1u);
    EXPECT_EQ(Info.sd_table.sd_indexes[0], 0u);
    EXPECT_EQ(Info.sd_table.use_cnt, 1u);
    EXPECT_TRUE(Sd(0).valid);
    EXPECT_EQ(Sd(0).entry_type, BRAKIW_SD_TYPE_PAGED);
    EXPECT_EQ(Sd(0).valid_pd_cnt, 16u);
    EXPECT_EQ(Kop().Blocks().size(), blocks + 17);  // page table and 16 pages
    for (uint32_t k = 0; k < 16; ++k) {
        EXPECT_TRUE(Pds(0)[k].valid);
        EXPECT_EQ(Pds(0)[k].ref_cnt, 1u);
        EXPECT_EQ(PageTableEntry(0, k), Pds(0)[k].page.pa | 1);
        invalidations.push_back(k << 16 | 0x8000);
    }
    EXPECT_EQ(PageTableEntry(0, 16), 0u);
    EXPECT_EQ(Model().Hmc.PdInvalidations, invalidations);
    ASSERT_NE(Segment(0), nullptr);
    EXPECT_TRUE(Segment(0)->Valid && Segment(0)->Paged);
    EXPECT_EQ(Segment(0)->Page, Sd(0).pd_page_table.pa);
    EXPECT_EQ(Pe().SdUpdates, 1u);

    ASSERT_EQ(Create(1, 0, Obj[1].cnt), BRAKIW_SUCCESS);
    EXPECT_EQ(Listed, 0u);
    EXPECT_EQ(Sd(0).valid_pd_cnt, 18u);
    EXPECT_EQ(Pe().SdUpdates, 1u);

    ASSERT_EQ(Delete(0, 0, Obj[0].cnt), BRAKIW_SUCCESS);
    EXPECT_EQ(Listed, 0u);
    EXPECT_EQ(Sd(0).valid_pd_cnt, 2u);
    EXPECT_EQ(PageTableEntry(0, 0), 0u);
    EXPECT_TRUE(Segment(0)->Valid);
    EXPECT_EQ(Kop().Blocks().size(), blocks + 3);

    ASSERT_EQ(Delete(1, 0, Obj[1].cnt), BRAKIW_SUCCESS);
    EXPECT_EQ(Listed, 1u);
    EXPECT_FALSE(Sd(0).valid);
    EXPECT_EQ(Info.sd_table.use_cnt, 0u);
    EXPECT_FALSE(Segment(0)->Valid);
    EXPECT_EQ(Kop().Blocks().size(), blocks);
    EXPECT_EQ(Sd(0).pd_entries.va, nullptr);
}

// The SDs an object range lists: a range ending on a 2 MB boundary does not list the next SD.
// PBLE objects get their SDs without PDs.
TEST_F(BrakiwHmcPmTest, CreateDelete_SdsOfARange) {
    ASSERT_NO_FATAL_FAILURE(HmcUp());
    const uint64_t base = Obj[BRAKIW_HMC_IW_PBLE].base;
    ASSERT_LT(base, kSegment);
    const uint32_t to_boundary = static_cast<uint32_t>((kSegment - base) / 8);
    struct Case {
        uint32_t start, count;
        std::vector<uint16_t> sds;
    };
    const Case cases[] = {
        {0, 1, {0}},
        {0, to_boundary, {0}},
        {0, to_boundary + 1, {0, 1}},
        {to_boundary, 1, {1}},
        {0, 0x80000, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        const uint64_t updates = Pe().SdUpdates;
        ASSERT_EQ(Create(BRAKIW_HMC_IW_PBLE, c.start, c.count), BRAKIW_SUCCESS);
        ASSERT_EQ(Listed, c.sds.size());
        for (size_t i = 0; i < c.sds.size(); ++i) {
            EXPECT_EQ(Info.sd_table.sd_indexes[i], c.sds[i]);
            EXPECT_TRUE(Sd(c.sds[i]).valid);
            EXPECT_EQ(Sd(c.sds[i]).valid_pd_cnt, 0u);
            EXPECT_TRUE(Segment(c.sds[i])->Valid);
        }
        EXPECT_EQ(Pe().SdUpdates, updates + 1);
        ASSERT_EQ(Delete(BRAKIW_HMC_IW_PBLE, c.start, c.count), BRAKIW_SUCCESS);
        EXPECT_EQ(Listed, c.sds.size());
        for (uint16_t j : c.sds) EXPECT_FALSE(Segment(j)->Valid);
        EXPECT_EQ(Info.sd_table.use_cnt, 0u);
    }
}

TEST_F(BrakiwHmcPmTest, CreateDelete_RangeErrors) {
    ASSERT_NO_FATAL_FAILURE(HmcUp());
    const uint32_t cnt = Obj[0].cnt;
    struct Case {
        uint32_t kind, start, count, type;
        int32_t create, del;
        const char* del_line;
    };
    const Case cases[] = {
        {0, cnt, 1, BRAKIW_SD_TYPE_PAGED, BRAKIW_ERR_INVALID_OBJ_INDEX, BRAKIW_ERR_INVALID_OBJ_INDEX,
         "brakiw_sc_del_hmc_obj: error start_idx[0128]  >= [type 0000].cnt[0128]"},
        {0, 1, cnt, BRAKIW_SD_TYPE_PAGED, BRAKIW_ERR_INVALID_OBJ_COUNT, BRAKIW_ERR_INVALID_OBJ_COUNT,
         "brakiw_sc_del_hmc_obj: error start_idx[0001] + count 0128  >= [type 0000].cnt[0128]"},
        {2, 0, 1, BRAKIW_SD_TYPE_PAGED, BRAKIW_ERR_INVALID_OBJ_INDEX, BRAKIW_ERR_INVALID_OBJ_INDEX, nullptr},
        {BRAKIW_HMC_IW_MAX, 0, 1, BRAKIW_SD_TYPE_PAGED, BRAKIW_ERR_PARAM, BRAKIW_ERR_PARAM, nullptr},
        {0, 0, 1, 0, BRAKIW_ERR_INVALID_SD_TYPE, BRAKIW_SUCCESS, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind * 1000 + c.start);
        DebugLogCapture log;
        log.Start(Host->host(), BRAKIW_DEBUG_CATEGORY);
        EXPECT_EQ(Create(c.kind, c.start, c.count, c.type), c.create);
        EXPECT_EQ(Delete(c.kind, c.start, c.count), c.del);
        const bool logged = Logged(log, c.del_line != nullptr ? c.del_line : "");  // closes the capture
        if (c.del_line != nullptr) {
            EXPECT_TRUE(logged);
        }
        EXPECT_EQ(Info.sd_table.use_cnt, 0u);
    }
    DebugLogCapture log;
    log.Start(Host->host(), BRAKIW_DEBUG_CATEGORY);
    EXPECT_EQ(Create(0, 1, cnt), BRAKIW_ERR_INVALID_OBJ_COUNT);
    EXPECT_TRUE(Logged(log, "brakiw_sc_create_hmc_obj: error type 0, start = 1, req cnt 128, cnt = 128"));
    EXPECT_EQ(Pe().SdUpdates, 0u);
}

// An FPM answer whose PBLEs lie past the function's SDs cannot be backed.
TEST_F(BrakiwHmcPmTest, CreateDelete_ObjectsBeyondTheSdTable) {
    ASSERT_NO_FATAL_FAILURE(HmcUp("pe_fpm_fit=beyond"));
    ASSERT_GE(Obj[BRAKIW_HMC_IW_PBLE].base >> 21, Info.sd_table.sd_cnt);
    DebugLogCapture log;
    log.Start(Host->host(), BRAKIW_DEBUG_CATEGORY);
    EXPECT_EQ(Create(BRAKIW_HMC_IW_PBLE, 0, 1), BRAKIW_ERR_INVALID_SD_INDEX);
    EXPECT_EQ(Delete(BRAKIW_HMC_IW_PBLE, 0, 1), BRAKIW_ERR_INVALID_SD_INDEX);
    EXPECT_TRUE(Logged(log, "brakiw_sc_del_hmc_obj: error invalid sd_idx"));
    EXPECT_EQ(Info.sd_table.use_cnt, 0u);
}

// Device memory comes in blocks of at most 128 KB: a direct SD's 2 MB page is never there. Pages
// that cannot be had fail the create and leave the tables as they were.
TEST_F(BrakiwHmcPmTest, Create_MemoryFailuresLeaveNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(HmcUp());
    const size_t blocks = Kop().Blocks().size();
    EXPECT_EQ(Create(0, 0, Obj[0].cnt, BRAKIW_SD_TYPE_DIRECT), BRAKIW_ERR_NO_MEMORY);
    EXPECT_EQ(Info.sd_table.use_cnt, 0u);
    EXPECT_EQ(Sd(0).entry_type, 0u);

    ASSERT_EQ(Create(1, 0, Obj[1].cnt), BRAKIW_SUCCESS);
    const size_t with_cq = Kop().Blocks().size();
    EXPECT_EQ(with_cq, blocks + 3);
    Kop().LargestBlock = 0x800;
    EXPECT_EQ(Create(0, 0, Obj[0].cnt), BRAKIW_ERR_NO_MEMORY);
    EXPECT_EQ(Sd(0).valid_pd_cnt, 2u);
    EXPECT_TRUE(Sd(0).valid);
    EXPECT_EQ(Info.sd_table.use_cnt, 1u);
    EXPECT_EQ(Kop().Blocks().size(), with_cq);
    Kop().LargestBlock = 0x1000'0000ULL;
    // A range whose first SD cannot be set up: nothing is taken.
    ASSERT_EQ(Delete(1, 0, Obj[1].cnt), BRAKIW_SUCCESS);
    Kop().LargestBlock = 0x800;
    EXPECT_EQ(Create(1, 0, Obj[1].cnt), BRAKIW_ERR_NO_MEMORY);
    EXPECT_EQ(Info.sd_table.use_cnt, 0u);
    EXPECT_EQ(Kop().Blocks().size(), blocks);
}

// A PD added twice keeps its page after one removal and loses it after the second.
TEST_F(BrakiwHmcPmTest, PdEntry_ReferencesAndErrors) {
    ASSERT_NO_FATAL_FAILURE(HmcUp());
    ASSERT_EQ(brakiw_add_sd_table_entry(&Iw, &Info, 1, BRAKIW_SD_TYPE_PAGED, kSegment), BRAKIW_SUCCESS);
    const uint32_t pd = 512 + 7;
    const size_t blocks = Kop().Blocks().size();
    ASSERT_EQ(brakiw_add_pd_table_entry(&Iw, &Info, pd, nullptr), BRAKIW_SUCCESS);
    ASSERT_EQ(brakiw_add_pd_table_entry(&Iw, &Info, pd, nullptr), BRAKIW_SUCCESS);
    EXPECT_EQ(Pds(1)[7].ref_cnt, 2u);
    EXPECT_EQ(Sd(1).valid_pd_cnt, 1u);
    EXPECT_EQ(Kop().Blocks().size(), blocks + 1);
    const uint64_t page = Pds(1)[7].page.pa;

    ASSERT_EQ(brakiw_remove_pd_table_entry(&Iw, &Info, pd, true), BRAKIW_SUCCESS);
    EXPECT_TRUE(Pds(1)[7].valid);
    EXPECT_EQ(PageTableEntry(1, 7), page | 1);
    const size_t invalidations = Model().Hmc.PdInvalidations.size();
    ASSERT_EQ(brakiw_remove_pd_table_entry(&Iw, &Info, pd, true), BRAKIW_SUCCESS);
    EXPECT_EQ(Sd(1).pd_entries.va, nullptr);  // the SD's last PD took the PD array along
    EXPECT_EQ(Sd(1).valid_pd_cnt, 0u);
    EXPECT_EQ(PageTableEntry(1, 7), 0u);
    EXPECT_EQ(Kop().Blocks().size(), blocks);
    ASSERT_EQ(Model().Hmc.PdInvalidations.size(), invalidations + 1);
    EXPECT_EQ(Model().Hmc.PdInvalidations.back(), 1u | 7u << 16 | 0x8000u);
    // A removal without a PD left, and a new PD in the same SD, which gets a new PD array.
    EXPECT_EQ(brakiw_remove_pd_table_entry(&Iw, &Info, pd, true), BRAKIW_ERR_INVALID_PD_INDEX);
    ASSERT_EQ(brakiw_add_pd_table_entry(&Iw, &Info, pd + 1, nullptr), BRAKIW_SUCCESS);
    EXPECT_TRUE(Pds(1)[8].valid);

    // A caller's page is used and not freed.
    const brakiw_dma_mem own = Dma(4096);
    brakiw_dma_mem given = own;
    ASSERT_EQ(brakiw_add_pd_table_entry(&Iw, &Info, 512 + 9, &given), BRAKIW_SUCCESS);
    EXPECT_EQ(PageTableEntry(1, 9), own.pa | 1);
    const size_t with_own = Kop().Blocks().size();
    ASSERT_EQ(brakiw_remove_pd_table_entry(&Iw, &Info, 512 + 9, true), BRAKIW_SUCCESS);
    EXPECT_EQ(Kop().Blocks().size(), with_own);

    const uint32_t beyond = Info.sd_table.sd_cnt * BRAKIW_HMC_PD_PER_SD;
    EXPECT_EQ(brakiw_add_pd_table_entry(&Iw, &Info, beyond, nullptr), BRAKIW_ERR_INVALID_PD_INDEX);
    EXPECT_EQ(brakiw_remove_pd_table_entry(&Iw, &Info, beyond, true), BRAKIW_ERR_INVALID_PD_INDEX);
    // SD 0 is not set up (not paged): adding does nothing, removing is refused.
    EXPECT_EQ(brakiw_add_pd_table_entry(&Iw, &Info, 3, nullptr), BRAKIW_SUCCESS);
    EXPECT_EQ(Pds(0), nullptr);
    EXPECT_EQ(brakiw_remove_pd_table_entry(&Iw, &Info, 3, true), BRAKIW_ERR_INVALID_SD_TYPE);
}

// Once the CCQ exists SD programming goes to a hook that posts nothing.
TEST_F(BrakiwHmcPmTest, Create_WithCcqPostsNoSdCommand) {
    ASSERT_NO_FATAL_FAILURE(HmcUp("", 128, 16));
    EXPECT_EQ(Cqp.process_cqp_sds, brakiw_cqp_sds_cmd);
    ASSERT_EQ(Create(0, 0, Obj[0].cnt), BRAKIW_SUCCESS);
    EXPECT_EQ(Listed, 1u);
    EXPECT_EQ(Pe().SdUpdates, 0u);
    ASSERT_EQ(Delete(0, 0, Obj[0].cnt), BRAKIW_SUCCESS);
}

}  // namespace

}  // namespace brakiw_hmcpm_test

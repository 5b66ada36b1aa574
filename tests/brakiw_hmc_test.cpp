// The 40G RDMA engine's HMC function set-up against the emulated protocol engine: the FPM query
// and commit, the object counts chosen for a QP count, the SD table size, HMC function id checks
// and the PF's set-up of a VF's HMC.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../adapters/module5/brakiw_hmc.h"
#include "devices/brak/brakpe.h"
#include "support/brakiwdevice.h"
#include "support/loglines.h"

namespace brakiw_hmc_test {

namespace {

class BrakiwHmcTest : public BrakiwDeviceTest {
protected:
    // Device and control QP (without a CCQ unless asked), FPM buffers and the own HMC info.
    void HmcUp(const std::string& keys = "", uint32_t ccq_entries = 0) {
        ASSERT_NO_FATAL_FAILURE(BringUp(keys, 8, ccq_entries));
        const brakiw_dma_mem query = Dma(BRAKIW_FPM_BUF_SIZE), commit = Dma(BRAKIW_FPM_BUF_SIZE);
        Dev.fpm_query_buf = query.va;
        Dev.fpm_query_buf_pa = query.pa;
        Dev.fpm_commit_buf = commit.va;
        Dev.fpm_commit_buf_pa = commit.pa;
        Info.hmc_obj = Obj;
        Dev.hmc_info = &Info;
    }

    // A VF record with HMC function id `fn_id` in VF table slot `slot`, its query buffer filled
    // with `qwords` (as the PF's channel would leave it).
    brakiw_vfdev& AddVf(uint8_t fn_id, uint32_t slot, const std::vector<uint64_t>& qwords) {
        Vf.pf_dev = &Dev;
        Vf.pmf_index = fn_id;
        Vf.vf_idx = static_cast<uint16_t>(slot);
        const brakiw_dma_mem buf = Dma(BRAKIW_FPM_BUF_SIZE);
        for (size_t i = 0; i < qwords.size(); ++i) brakiw_set_wqe_qword(buf.va, static_cast<uint32_t>(i), qwords[i]);
        Vf.fpm_query_buf = {buf.va, buf.pa};
        Dev.vf_dev[slot] = &Vf;
        return Vf;
    }

    void TearDown() override {
        if (Handle != nullptr) {
            for (brakiw_hmc_info* info : {&Info, &Vf.hmc_info})
                if (info->sd_table.sd_entry_mem.va != nullptr) brakiw_free_virt_mem(&Iw, &info->sd_table.sd_entry_mem);
        }
        Info = {};
        Vf = {};
        BrakiwDeviceTest::TearDown();
    }

    brakiw_hmc_obj_info Obj[BRAKIW_HMC_IW_MAX] = {};
    brakiw_hmc_info Info{};
    brakiw_vfdev Vf{};
};

// The model's defaults: kind 0 has 16384 QPs of 512 bytes, 32 SDs, HT multiplier 4, XF and Q1
// blocks of 64, timer bucket 8.
TEST_F(BrakiwHmcTest, Config_FirstPassCountsBasesAndSdTable) {
    ASSERT_NO_FATAL_FAILURE(HmcUp("pe_fpm_first_sd=3"));
    DebugLogCapture log;
    log.Start(Host->host(), BRAKIW_DEBUG_CATEGORY);
    ASSERT_EQ(brakiw_config_fpm_values(&Dev, 128), BRAKIW_SUCCESS);

    const uint32_t counts[BRAKIW_HMC_IW_MAX] = {128, 256, 0, 512, 256, 1, 512, 256, 4, 4096, 64, 8, 0, 0, 0x80000};
    const uint64_t sizes[BRAKIW_HMC_IW_MAX] = {512, 32, 1, 32, 64, 8192, 64, 256, 4, 32, 4, 64, 1, 1, 8};
    uint64_t total = 0;
    for (uint32_t k = 0; k < BRAKIW_HMC_IW_MAX; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(Obj[k].cnt, counts[k]);
        EXPECT_EQ(Obj[k].size, sizes[k]);
        // Bases come from the commit answer; kind 5's count of 0 there leaves its 1 alone.
        EXPECT_EQ(Obj[k].base, Pe().FpmBase[k]);
        EXPECT_EQ(Pe().FpmCount[k], k == 5 ? 1 : counts[k]);
        total += counts[k] * sizes[k];
    }
    EXPECT_NE(Obj[14].base, 0u);
    EXPECT_EQ(Obj[0].max_cnt, 16384u);
    EXPECT_EQ(Obj[5].max_cnt, 1u);
    EXPECT_EQ(Pe().FpmQueries, 1u);
    EXPECT_EQ(Pe().FpmCommits, 1u);
    EXPECT_EQ(Pe().FpmFnId, 0u);

    EXPECT_EQ(Info.tag, BRAKIW_TAG_HMC_INFO);
    EXPECT_EQ(Info.first_sd_index, 3u);
    EXPECT_EQ(Info.sd_table.sd_cnt, (total >> 21) + 1);
    ASSERT_NE(Info.sd_table.sd_entry, nullptr);
    EXPECT_EQ(Info.sd_table.sd_entry_mem.size,
              (Info.sd_table.sd_cnt + 3 + 2) * (sizeof(brakiw_hmc_sd_entry) + sizeof(uint16_t)));
    const brakiw_hmc_fpm_misc& misc = Dev.hmc_fpm_misc;
    EXPECT_EQ(misc.tag, BRAKIW_TAG_HMC_INFO);
    EXPECT_EQ(misc.max_sds, 32u);
    EXPECT_EQ(misc.max_ceqs, 64u);
    EXPECT_EQ(misc.ht_multiplier, 4u);
    EXPECT_EQ(misc.timer_bucket, 8u);
    EXPECT_EQ(misc.xf_block_size, 64u);
    EXPECT_EQ(misc.q1_block_size, 64u);

    bool calculated = false;
    for (const std::string& line : log.Lines(Host->host()))
        calculated |= line.find("brakiw_config_fpm_values: calculated sd_count[00000013] first_sd_index[0003]") !=
                      std::string::npos;
    EXPECT_TRUE(calculated);
}

// The QP count is bounded by the function's maximum; SDs too few make the PBLEs shrink by 1000 per
// requested QP until the objects fit; when no step is left the configuration fails uncommitted.
TEST_F(BrakiwHmcTest, Config_QpLimitReductionAndNoFit) {
    struct Case {
        const char* keys;
        uint32_t n;
        int32_t status;
        uint32_t qps;
        uint32_t pbles;
    };
    const Case cases[] = {
        {"pe_fpm_qps=64", 128, BRAKIW_SUCCESS, 64, 0x80000},
        {"pe_fpm_max_sds=12", 128, BRAKIW_SUCCESS, 128, 0x80000 - 128000},
        {"pe_fpm_max_sds=10", 128, BRAKIW_ERR_INVALID_OBJ_COUNT, 128, 0x80000 - 4 * 128000},
        {"pe_fpm_max_sds=12", 0, BRAKIW_ERR_INVALID_OBJ_COUNT, 0, 0x80000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.keys << " n " << c.n);
        Dev = {};
        Cqp = {};
        for (brakiw_hmc_obj_info& obj : Obj) obj = {};
        ASSERT_NO_FATAL_FAILURE(HmcUp(c.keys));
        EXPECT_EQ(brakiw_config_fpm_values(&Dev, c.n), c.status);
        EXPECT_EQ(Obj[0].cnt, c.qps);
        EXPECT_EQ(Obj[BRAKIW_HMC_IW_PBLE].cnt, c.pbles);
        EXPECT_EQ(Pe().FpmCommits, c.status == BRAKIW_SUCCESS ? 1u : 0u);
        EXPECT_EQ(Info.sd_table.sd_entry != nullptr, c.status == BRAKIW_SUCCESS);
        TearDown();
    }
}

// A failed query or commit (the engine's tail error) is the configuration's answer.
TEST_F(BrakiwHmcTest, Config_CommandFailures) {
    for (const char* keys : {"pe_tail=error:1", "pe_tail=error:1@1"}) {
        SCOPED_TRACE(keys);
        Dev = {};
        Cqp = {};
        ASSERT_NO_FATAL_FAILURE(HmcUp(keys));
        EXPECT_EQ(brakiw_config_fpm_values(&Dev, 128), BRAKIW_ERR_CQP_COMPL);
        EXPECT_EQ(Pe().FpmCommits, 0u);
        EXPECT_EQ(Info.sd_table.sd_entry, nullptr);
        TearDown();
    }
}

// Ids 0-15 are PFs and only the own one may be used; 16-46 need a VF record; the VF set-up takes
// 16-47 but 47 is refused by the init.
TEST_F(BrakiwHmcTest, FunctionIds_Checked) {
    ASSERT_NO_FATAL_FAILURE(HmcUp());
    struct Case {
        uint8_t id;
        int32_t init, commit, vf_setup;
    };
    const Case cases[] = {
        {1, BRAKIW_ERR_INVALID_HMC_FCN_ID, BRAKIW_ERR_INVALID_HMC_FCN_ID, BRAKIW_ERR_INVALID_HMC_FCN_ID},
        {15, BRAKIW_ERR_INVALID_HMC_FCN_ID, BRAKIW_ERR_INVALID_HMC_FCN_ID, BRAKIW_ERR_INVALID_HMC_FCN_ID},
        {16, BRAKIW_ERR_BAD_PTR, BRAKIW_ERR_BAD_PTR, BRAKIW_ERR_BAD_PTR},
        {46, BRAKIW_ERR_BAD_PTR, BRAKIW_ERR_BAD_PTR, BRAKIW_ERR_BAD_PTR},
        {47, BRAKIW_ERR_INVALID_HMC_FCN_ID, BRAKIW_ERR_INVALID_HMC_FCN_ID, BRAKIW_ERR_INVALID_HMC_FCN_ID},
        {48, BRAKIW_ERR_INVALID_HMC_FCN_ID, BRAKIW_ERR_INVALID_HMC_FCN_ID, BRAKIW_ERR_INVALID_HMC_FCN_ID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.id});
        EXPECT_EQ(Dev.iw_hmc_ops->init_iw_hmc(&Dev, c.id), c.init);
        EXPECT_EQ(Dev.iw_hmc_ops->configure_iw_fpm(&Dev, c.id), c.commit);
        EXPECT_EQ(brakiw_pf_init_vfhmc(&Dev, c.id, nullptr), c.vf_setup);
    }
    EXPECT_EQ(Pe().FpmQueries + Pe().FpmCommits, 0u);
    // A commit before any query finds the own HMC info untagged.
    EXPECT_EQ(brakiw_commit_fpm_buffer(&Dev, 0), BRAKIW_ERR_BAD_PTR);
    Dev.hmc_info = nullptr;
    EXPECT_EQ(brakiw_sc_init_iw_hmc(&Dev, 0), BRAKIW_ERR_BAD_PTR);
}

// A VF's HMC comes from its own query buffer, read both as limits and as bases; its counts are
// the maxima or the caller's; its commit waits for the CCQ completion.
TEST_F(BrakiwHmcTest, VfHmc_SetUpAndCommit) {
    ASSERT_NO_FATAL_FAILURE(HmcUp("", 16));
    std::vector<uint64_t> q(16, 0);
    q[0] = 2 | uint64_t{6} << 32;                 // first SD 2, 6 SDs
    q[1] = 0xFFFFFFFFu | uint64_t{8} << 32;       // kind 0: 19 bits of count, 256 bytes
    q[2] = 0xFFFFFFFFu | uint64_t{5} << 32;       // kind 1: 18 bits
    q[6] = 100 | uint64_t{7} << 32;               // kind 6
    q[14] = 0x1000 | uint64_t{3} << 32;           // PBLEs
    q[15] = 16 | uint64_t{2} << 16 | uint64_t{5} << 32;
    brakiw_vfdev& vf = AddVf(20, 5, q);
    ASSERT_EQ(brakiw_pf_init_vfhmc(&Dev, 20, nullptr), BRAKIW_SUCCESS);
    EXPECT_EQ(brakiw_find_vf_device(&Dev, 20), &vf);
    EXPECT_EQ(brakiw_find_vf_hmc_info(&Dev, 20), &vf.hmc_info);
    EXPECT_EQ(vf.hmc_info.tag, BRAKIW_TAG_HMC_INFO);
    EXPECT_EQ(vf.hmc_info.hmc_fn_id, 20u);
    EXPECT_EQ(vf.hmc_info.hmc_obj, vf.hmc_obj);
    EXPECT_EQ(vf.hmc_info.first_sd_index, 2u);
    EXPECT_EQ(vf.hmc_info.sd_table.sd_cnt, 8u);
    ASSERT_NE(vf.hmc_info.sd_table.sd_entry, nullptr);
    EXPECT_EQ(vf.hmc_info.sd_table.sd_entry_mem.size, 10 * (sizeof(brakiw_hmc_sd_entry) + sizeof(uint16_t)));
    EXPECT_EQ(vf.hmc_obj[0].max_cnt, 0x7FFFFu);
    EXPECT_EQ(vf.hmc_obj[0].cnt, 0x7FFFFu);
    EXPECT_EQ(vf.hmc_obj[0].size, 256u);
    EXPECT_EQ(vf.hmc_obj[0].base, uint64_t{6} * 512);  // qword 0 read as a commit answer
    EXPECT_EQ(vf.hmc_obj[1].max_cnt, 0x3FFFFu);
    EXPECT_EQ(vf.hmc_obj[6].cnt, 100u);
    EXPECT_EQ(vf.hmc_obj[14].size, 8u);
    EXPECT_EQ(vf.hmc_obj[5].size, 8192u);
    EXPECT_EQ(Dev.hmc_fpm_misc.max_ceqs, 16u);
    EXPECT_EQ(Pe().FpmQueries, 0u);  // nothing reaches the engine for a VF's query

    uint32_t counts[BRAKIW_HMC_IW_MAX] = {};
    counts[0] = 32;
    counts[14] = 0x800;
    ASSERT_EQ(brakiw_pf_init_vfhmc(&Dev, 20, counts), BRAKIW_SUCCESS);
    EXPECT_EQ(vf.hmc_obj[0].cnt, 32u);
    EXPECT_EQ(vf.hmc_obj[6].cnt, 0u);

    const uint64_t completions = Pe().Completions;
    ASSERT_EQ(brakiw_commit_fpm_buffer(&Dev, 20), BRAKIW_SUCCESS);
    EXPECT_EQ(Pe().FpmFnId, 20u);
    EXPECT_EQ(Pe().Completions, completions + 1);
    EXPECT_EQ(vf.hmc_obj[14].cnt, 0x800u);
    EXPECT_EQ(vf.hmc_obj[14].base, Pe().FpmBase[14]);

    // Without a query buffer there is nothing to read.
    vf.fpm_query_buf = {};
    EXPECT_EQ(brakiw_sc_init_iw_hmc(&Dev, 20), BRAKIW_ERR_BAD_PTR);
}

}  // namespace

}  // namespace brakiw_hmc_test

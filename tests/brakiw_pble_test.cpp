// The 40G RDMA engine's PBLE pool against the emulated protocol engine: the chunk layout of the
// PBLE object, chunks taken with their backing pages, look-ups, release and the release of every
// PBLE page of the function.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module5/brakiw_pble.h"
#include "../adapters/module5/brakiw_vchnl.h"
#include "devices/brak/brakpe.h"
#include "support/brakiwhmcdevice.h"
#include "support/loglines.h"

namespace brakiw_pble_test {

namespace {

class BrakiwPbleTest : public BrakiwHmcDeviceTest {
protected:
    // The pool with chunk arrays for the PBLE object's count (as its owner sizes them), set up.
    int32_t PoolUp() {
        const uint32_t n = Obj[BRAKIW_HMC_IW_PBLE].cnt;
        Chunks4k.assign(n >> 10, {});
        Chunks256.assign(n >> 6, {});
        Pool = {};
        Pool.type[BRAKIW_PBLE_CHUNK_4K].chunk = Chunks4k.data();
        Pool.type[BRAKIW_PBLE_CHUNK_4K].chunk_capacity = static_cast<uint32_t>(Chunks4k.size());
        Pool.type[BRAKIW_PBLE_CHUNK_256].chunk = Chunks256.data();
        Pool.type[BRAKIW_PBLE_CHUNK_256].chunk_capacity = static_cast<uint32_t>(Chunks256.size());
        Dev.pble_info = &Pool;
        return Dev.iw_hmc_ops->pf_hmc_init_pble(&Dev);
    }

    const brakiw_pble_type_info& Type(uint32_t t) { return Pool.type[t]; }

    // The device's channel to its PF when it is a VF: each request is kept and answered at once
    // with `PfStatus`.
    static int32_t PfAnswers(brakiw_sc_dev* dev, uint32_t, uint8_t* msg, uint16_t len) {
        Current->Requests.emplace_back(msg, msg + len);
        uint8_t answer[17] = {};
        std::memcpy(answer, msg + 8, 8);  // the request's op context
        answer[8] = 17;
        answer[10] = static_cast<uint8_t>(Current->PfStatus);
        answer[11] = static_cast<uint8_t>(static_cast<uint16_t>(Current->PfStatus) >> 8);
        brakiw_vchnl_recv_vf(dev, 0, answer, sizeof answer);
        return BRAKIW_SUCCESS;
    }
    static uint32_t Word(const std::vector<uint8_t>& msg, size_t at) {
        return uint32_t{msg.at(at)} | uint32_t{msg.at(at + 1)} << 8 | uint32_t{msg.at(at + 2)} << 16 |
               uint32_t{msg.at(at + 3)} << 24;
    }
    void SetUp() override { Current = this; }
    void TearDown() override {
        Dev.is_pf = 1;
        BrakiwHmcDeviceTest::TearDown();
        Current = nullptr;
    }

    static inline BrakiwPbleTest* Current = nullptr;
    std::vector<std::vector<uint8_t>> Requests;
    int16_t PfStatus = 0;

    brakiw_hmc_pble_info Pool{};
    std::vector<brakiw_pble_chunk> Chunks4k, Chunks256;
};

// 0x80000 PBLEs: on an aligned base, 512 4K chunks from index 0 and 8,192 256-byte chunks from
// 262,144; 0x800 into a page, the first 256 PBLEs make no 4K chunk: 511 of them from 256.
TEST_F(BrakiwPbleTest, Init_ChunkLayout) {
    ASSERT_NO_FATAL_FAILURE(HmcUp());
    struct Case {
        uint64_t base;
        uint32_t n;
        int32_t status;
        uint32_t first4k, max4k, first256, max256;
    };
    const Case cases[] = {
        {0x100000, 0x80000, BRAKIW_SUCCESS, 0, 512, 262144, 8192},
        {0x100800, 0x80000, BRAKIW_SUCCESS, 256, 511, 261888, 8192},
        {0x100000, 1024, BRAKIW_SUCCESS, 0, 1, 512, 16},
        {0x100000, 0, BRAKIW_SUCCESS, 0, 0, 0, 0},
        {0x100000, 0x80000 + 512, BRAKIW_ERR_INVALID_SIZE, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base + c.n);
        Obj[BRAKIW_HMC_IW_PBLE].base = c.base;
        Obj[BRAKIW_HMC_IW_PBLE].cnt = c.n;
        ASSERT_EQ(PoolUp(), c.status);
        if (c.status != BRAKIW_SUCCESS) {
            EXPECT_NE(Pool.tag, BRAKIW_TAG_PBLE_POOL);
            continue;
        }
        EXPECT_EQ(Pool.tag, BRAKIW_TAG_PBLE_POOL);
        EXPECT_EQ(Type(1).first_fpm_idx, c.first4k);
        EXPECT_EQ(Type(1).max_chunk_cnt, c.max4k);
        EXPECT_EQ(Type(1).chunk_size, 512u);
        EXPECT_EQ(Type(0).first_fpm_idx, c.first256);
        EXPECT_EQ(Type(0).max_chunk_cnt, c.max256);
        EXPECT_EQ(Type(0).chunk_size, 32u);
        for (uint32_t t : {0u, 1u}) {
            EXPECT_EQ(Type(t).last_added_chunk, BRAKIW_PBLE_NONE_ADDED);
            EXPECT_EQ(Type(t).next_avail, 0u);
        }
    }
    // A device or an HMC without its tag.
    Info.tag = 0;
    EXPECT_EQ(PoolUp(), BRAKIW_ERR_BAD_PTR);
    Info.tag = BRAKIW_TAG_HMC_INFO;
    Dev.tag = 0;
    EXPECT_EQ(PoolUp(), BRAKIW_ERR_BAD_PTR);
    EXPECT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, 1, nullptr), BRAKIW_ERR_BAD_PTR);
    Dev.tag = BRAKIW_TAG_DEVICE;
}

// The first chunk of a type adds a page (paged: a direct SD's 2 MB page is never had) and backs
// as many chunks as the page holds; the SD is programmed once; the chunks' memory is the page's.
TEST_F(BrakiwPbleTest, Alloc_BacksChunksFromPages) {
    ASSERT_NO_FATAL_FAILURE(HmcUp());
    ASSERT_EQ(PoolUp(), BRAKIW_SUCCESS);
    const uint64_t base = Obj[BRAKIW_HMC_IW_PBLE].base;
    const size_t blocks = Kop().Blocks().size();

    uint32_t index = 99;
    ASSERT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, BRAKIW_PBLE_CHUNK_4K, &index), BRAKIW_SUCCESS);
    EXPECT_EQ(index, 0u);
    const uint64_t at = uint64_t{Type(1).first_fpm_idx} * 8 + base;
    const uint32_t sd = static_cast<uint32_t>(at >> 21), pd = static_cast<uint32_t>((at >> 12) % 512);
    EXPECT_TRUE(Sd(sd).valid);
    EXPECT_EQ(Sd(sd).entry_type, BRAKIW_SD_TYPE_PAGED);
    ASSERT_NE(Pds(sd), nullptr);
    EXPECT_TRUE(Pds(sd)[pd].valid);
    EXPECT_EQ(PageTableEntry(sd, pd), Pds(sd)[pd].page.pa | 1);
    ASSERT_NE(Segment(sd), nullptr);
    EXPECT_TRUE(Segment(sd)->Valid && Segment(sd)->Paged);
    EXPECT_EQ(Segment(sd)->Page, Sd(sd).pd_page_table.pa);
    EXPECT_EQ(Pe().SdUpdates, 1u);
    EXPECT_EQ(Type(1).last_added_chunk, 0u);
    void* va = nullptr;
    ASSERT_EQ(Dev.iw_hmc_ops->pf_hmc_pble_get_va(&Dev, 1, 0, &va), BRAKIW_SUCCESS);
    EXPECT_EQ(va, static_cast<uint8_t*>(Pds(sd)[pd].page.va) + at % 4096);
    uint32_t fpm = 0;
    ASSERT_EQ(Dev.iw_hmc_ops->pf_hmc_pble_get_first_fpm_idx(&Dev, 1, 0, &fpm), BRAKIW_SUCCESS);
    EXPECT_EQ(fpm, Type(1).first_fpm_idx);

    // The next 4K chunk needs its own page; the SD is not programmed again.
    ASSERT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, BRAKIW_PBLE_CHUNK_4K, &index), BRAKIW_SUCCESS);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(Kop().Blocks().size(), blocks + 3);
    ASSERT_EQ(Dev.iw_hmc_ops->pf_hmc_pble_get_first_fpm_idx(&Dev, 1, 1, &fpm), BRAKIW_SUCCESS);
    EXPECT_EQ(fpm, Type(1).first_fpm_idx + 512);

    // 256-byte chunks: one page backs the chunks up to its end.
    ASSERT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, BRAKIW_PBLE_CHUNK_256, &index), BRAKIW_SUCCESS);
    EXPECT_EQ(index, 0u);
    const uint64_t at256 = uint64_t{Type(0).first_fpm_idx} * 8 + base;
    EXPECT_EQ(Type(0).last_added_chunk, 16 - ((at256 % 4096) >> 8) - 1);
    const size_t after_first = Kop().Blocks().size();
    ASSERT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, BRAKIW_PBLE_CHUNK_256, &index), BRAKIW_SUCCESS);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(Kop().Blocks().size(), after_first);
    void* va0 = nullptr;
    void* va1 = nullptr;
    ASSERT_EQ(Dev.iw_hmc_ops->pf_hmc_pble_get_va(&Dev, 0, 0, &va0), BRAKIW_SUCCESS);
    ASSERT_EQ(Dev.iw_hmc_ops->pf_hmc_pble_get_va(&Dev, 0, 1, &va1), BRAKIW_SUCCESS);
    EXPECT_EQ(static_cast<uint8_t*>(va1) - static_cast<uint8_t*>(va0), 256);

    // A freed chunk is the lowest free one again.
    ASSERT_EQ(Dev.iw_hmc_ops->pfvf_hmc_free_pble(&Dev, 0, 0), BRAKIW_SUCCESS);
    ASSERT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, BRAKIW_PBLE_CHUNK_256, &index), BRAKIW_SUCCESS);
    EXPECT_EQ(index, 0u);

    // Releasing the function's PBLE pages gives every page back and forgets the chunks.
    ASSERT_EQ(Dev.iw_hmc_ops->pf_hmc_del_pble_objects(&Dev, Dev.hmc_fn_id), BRAKIW_SUCCESS);
    EXPECT_EQ(Kop().Blocks().size(), blocks);  // pages and page tables
    EXPECT_FALSE(Sd(sd).valid);
    EXPECT_EQ(Info.sd_table.use_cnt, 0u);
    EXPECT_FALSE(Chunks4k[0].backed);
    EXPECT_EQ(Type(1).last_added_chunk, BRAKIW_PBLE_NONE_ADDED);
    // ... and a chunk taken afterwards is backed afresh.
    ASSERT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, BRAKIW_PBLE_CHUNK_4K, &index), BRAKIW_SUCCESS);
    EXPECT_EQ(index, 0u);
    EXPECT_TRUE(Sd(sd).valid);
}

// A full type answers -33 and changes nothing; a page that cannot be had fails the allocation
// and leaves the chunk free.
TEST_F(BrakiwPbleTest, Alloc_FullTypeAndMissingPage) {
    ASSERT_NO_FATAL_FAILURE(HmcUp());
    Obj[BRAKIW_HMC_IW_PBLE].base = 0x100000;
    Obj[BRAKIW_HMC_IW_PBLE].cnt = 1024;  // one 4K chunk, sixteen 256-byte chunks
    ASSERT_EQ(PoolUp(), BRAKIW_SUCCESS);

    Kop().LargestBlock = 0x800;
    uint32_t index = 99;
    EXPECT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, BRAKIW_PBLE_CHUNK_4K, &index), BRAKIW_ERR_NO_MEMORY);
    EXPECT_EQ(index, 99u);
    EXPECT_FALSE(Chunks4k[0].allocated);
    EXPECT_EQ(Info.sd_table.use_cnt, 0u);
    Kop().LargestBlock = 0x1000'0000ULL;

    ASSERT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, BRAKIW_PBLE_CHUNK_4K, &index), BRAKIW_SUCCESS);
    EXPECT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, BRAKIW_PBLE_CHUNK_4K, &index), BRAKIW_ERR_NO_PBLE_CHUNK);
    EXPECT_EQ(index, 0u);
    for (uint32_t i = 0; i < 16; ++i) {
        ASSERT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, BRAKIW_PBLE_CHUNK_256, &index), BRAKIW_SUCCESS);
        EXPECT_EQ(index, i);
    }
    const size_t blocks = Kop().Blocks().size();
    EXPECT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, BRAKIW_PBLE_CHUNK_256, nullptr), BRAKIW_ERR_NO_PBLE_CHUNK);
    EXPECT_EQ(Kop().Blocks().size(), blocks);
    EXPECT_EQ(Type(0).last_added_chunk, 15u);
    // Types that do not exist, or without a chunk array.
    EXPECT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, 2, &index), BRAKIW_ERR_BAD_PTR);
    Pool.type[0].chunk = nullptr;
    EXPECT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, 0, &index), BRAKIW_ERR_BAD_PTR);
    Pool.type[0].chunk = Chunks256.data();
}

// A page refused for the next chunk's PD of an SD already in place fails the allocation; the
// chunk stays free and unbacked.
TEST_F(BrakiwPbleTest, Alloc_PdPageRefused) {
    ASSERT_NO_FATAL_FAILURE(HmcUp());
    ASSERT_EQ(PoolUp(), BRAKIW_SUCCESS);
    uint32_t index = 99;
    ASSERT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, BRAKIW_PBLE_CHUNK_4K, &index), BRAKIW_SUCCESS);
    Kop().LargestBlock = 0x800;
    EXPECT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, BRAKIW_PBLE_CHUNK_4K, &index), BRAKIW_ERR_NO_MEMORY);
    Kop().LargestBlock = 0x1000'0000ULL;
    EXPECT_EQ(index, 0u);
    EXPECT_FALSE(Chunks4k[1].allocated);
    EXPECT_FALSE(Chunks4k[1].backed);
    EXPECT_EQ(Type(1).last_added_chunk, 0u);
}

// Each allocation a new SD's first chunk makes (page table, PD array, PD page) may fail: the
// allocation answers no memory and the SD goes again with whatever was had for it.
TEST_F(BrakiwPbleTest, Alloc_NewSdAllocationRefused) {
    ASSERT_NO_FATAL_FAILURE(HmcUp());
    ASSERT_EQ(PoolUp(), BRAKIW_SUCCESS);
    const size_t blocks = Kop().Blocks().size();
    const uint64_t at = uint64_t{Type(1).first_fpm_idx} * 8 + Obj[BRAKIW_HMC_IW_PBLE].base;
    const uint32_t sd = static_cast<uint32_t>(at >> 21);
    for (uint32_t nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE(nth);
        Host->host().AllocationFault = emu::EmuFaultOnce(nth);
        uint32_t index = 99;
        EXPECT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, BRAKIW_PBLE_CHUNK_4K, &index), BRAKIW_ERR_NO_MEMORY);
        Host->host().AllocationFault = emu::EmuFaultOff();
        EXPECT_EQ(index, 99u);
        EXPECT_FALSE(Sd(sd).valid);
        EXPECT_EQ(Sd(sd).entry_type, 0u);
        EXPECT_EQ(Info.sd_table.use_cnt, 0u);
        EXPECT_EQ(Kop().Blocks().size(), blocks);
    }
    uint32_t index = 99;
    ASSERT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, BRAKIW_PBLE_CHUNK_4K, &index), BRAKIW_SUCCESS);
    EXPECT_TRUE(Sd(sd).valid);
}

// An SD the engine refuses to program fails the allocation with the engine's status; the chunk
// stays free and the SD is not left valid with its pages: the next allocation tries to program it
// again (the engine, halted, refuses again) instead of using it unprogrammed.
TEST_F(BrakiwPbleTest, Alloc_SdNotProgrammed) {
    ASSERT_NO_FATAL_FAILURE(HmcUp("pe_tail=error@2"));  // after the FPM query and commit
    // The object's own base, and one on an SD boundary, where the PF first asks for a direct 2 MB
    // page (more than a DMA block can be) and then sets the SD up paged.
    for (const uint64_t base : {Obj[BRAKIW_HMC_IW_PBLE].base, uint64_t{0x400000}}) {
        SCOPED_TRACE(base);
        Obj[BRAKIW_HMC_IW_PBLE].base = base;
        ASSERT_EQ(PoolUp(), BRAKIW_SUCCESS);
        const size_t blocks = Kop().Blocks().size();
        const uint64_t at = uint64_t{Type(1).first_fpm_idx} * 8 + base;
        const uint32_t sd = static_cast<uint32_t>(at >> 21);
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            uint32_t index = 99;
            EXPECT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, BRAKIW_PBLE_CHUNK_4K, &index),
                      BRAKIW_ERR_CQP_COMPL);
            EXPECT_EQ(index, 99u);
            EXPECT_FALSE(Chunks4k[0].allocated);
            EXPECT_EQ(Type(1).last_added_chunk, BRAKIW_PBLE_NONE_ADDED);
            EXPECT_FALSE(Sd(sd).valid);
            EXPECT_EQ(Info.sd_table.use_cnt, 0u);
            EXPECT_EQ(Kop().Blocks().size(), blocks);  // the SD's pages given back
        }
    }
}

// Each look-up refuses the maximum chunk count (-34) and a type that does not exist (-10).
TEST_F(BrakiwPbleTest, Lookups_IndexAndTypeChecks) {
    ASSERT_NO_FATAL_FAILURE(HmcUp());
    ASSERT_EQ(PoolUp(), BRAKIW_SUCCESS);
    DebugLogCapture log;
    log.Start(Host->host(), BRAKIW_DEBUG_CATEGORY);
    for (uint32_t type : {0u, 1u}) {
        SCOPED_TRACE(type);
        const uint32_t max = Type(type).max_chunk_cnt;
        void* va = nullptr;
        uint32_t fpm = 0;
        EXPECT_EQ(Dev.iw_hmc_ops->pf_hmc_pble_get_va(&Dev, type, max, &va), BRAKIW_ERR_INDEX_RANGE);
        EXPECT_EQ(Dev.iw_hmc_ops->pf_hmc_pble_get_first_fpm_idx(&Dev, type, max, &fpm), BRAKIW_ERR_INDEX_RANGE);
        EXPECT_EQ(Dev.iw_hmc_ops->pfvf_hmc_free_pble(&Dev, type, max), BRAKIW_ERR_INDEX_RANGE);
        EXPECT_EQ(Dev.iw_hmc_ops->pf_hmc_pble_get_va(&Dev, type, max - 1, &va), BRAKIW_SUCCESS);
    }
    void* va = nullptr;
    uint32_t fpm = 0;
    EXPECT_EQ(Dev.iw_hmc_ops->pf_hmc_pble_get_va(&Dev, 2, 0, &va), BRAKIW_ERR_BAD_PTR);
    EXPECT_EQ(Dev.iw_hmc_ops->pf_hmc_pble_get_first_fpm_idx(&Dev, 5, 0, &fpm), BRAKIW_ERR_BAD_PTR);
    EXPECT_EQ(Dev.iw_hmc_ops->pfvf_hmc_free_pble(&Dev, 2, 0), BRAKIW_ERR_BAD_PTR);
    bool logged = false;
    for (const std::string& line : log.Lines(Host->host()))
        logged |= line.find("brakiw_sc_pf_hmc_pble_get_va: invalid pble index 0x2000") != std::string::npos;
    EXPECT_TRUE(logged);
}

// The VF's allocation walks cyclically from its last position and wants backed chunks.
TEST_F(BrakiwPbleTest, VfAlloc_CyclicSearch) {
    ASSERT_NO_FATAL_FAILURE(HmcUp());
    Obj[BRAKIW_HMC_IW_PBLE].base = 0x100000;
    Obj[BRAKIW_HMC_IW_PBLE].cnt = 1024;
    ASSERT_EQ(PoolUp(), BRAKIW_SUCCESS);
    uint32_t index = 0, fpm = 0;
    uint64_t va = 0;
    EXPECT_EQ(brakiw_vf_hmc_alloc_pble(&Dev, 0, &fpm, &va, &index), BRAKIW_ERR_BP_NOT_VALID);
    ASSERT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, 0, &index), BRAKIW_SUCCESS);  // backs all 16
    ASSERT_EQ(Dev.iw_hmc_ops->pfvf_hmc_free_pble(&Dev, 0, 0), BRAKIW_SUCCESS);
    Chunks256[3].allocated = 1;
    std::vector<uint32_t> taken;
    for (uint32_t i = 0; i < 15; ++i) {
        ASSERT_EQ(brakiw_vf_hmc_alloc_pble(&Dev, 0, &fpm, &va, &index), BRAKIW_SUCCESS);
        EXPECT_EQ(fpm, Chunks256[index].fpm_idx);
        EXPECT_EQ(va, Chunks256[index].va);
        taken.push_back(index);
    }
    EXPECT_EQ(taken[3], 4u);  // 3 is passed over
    EXPECT_EQ(brakiw_vf_hmc_alloc_pble(&Dev, 0, &fpm, &va, &index), BRAKIW_ERR_NO_PBLE_CHUNK);
    ASSERT_EQ(Dev.iw_hmc_ops->pfvf_hmc_free_pble(&Dev, 0, 5), BRAKIW_SUCCESS);
    ASSERT_EQ(brakiw_vf_hmc_alloc_pble(&Dev, 0, &fpm, &va, &index), BRAKIW_SUCCESS);
    EXPECT_EQ(index, 5u);
}


// A VF backs its chunks with pages of its own and asks its PF, through the channel, to add their
// PBLEs: each add names the first PBLE of the chunks it backs; a refusal leaves them unbacked, and
// the next allocation asks again.
TEST_F(BrakiwPbleTest, VfAlloc_AddsItsPblesThroughThePf) {
    ASSERT_NO_FATAL_FAILURE(HmcUp());
    Obj[BRAKIW_HMC_IW_PBLE].base = 0x100000;
    Obj[BRAKIW_HMC_IW_PBLE].cnt = 4096;
    ASSERT_EQ(PoolUp(), BRAKIW_SUCCESS);
    const brakiw_pble_type_info& t = Type(BRAKIW_PBLE_CHUNK_256);
    ASSERT_GE(t.max_chunk_cnt, 32u);
    Dev.is_pf = 0;
    Dev.vchnl_send = PfAnswers;
    const uint64_t updates = Pe().SdUpdates;

    DebugLogCapture log;
    log.Start(Host->host(), BRAKIW_DEBUG_CATEGORY);
    PfStatus = BRAKIW_ERR_NO_MEMORY;
    uint32_t index = 99;
    EXPECT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, BRAKIW_PBLE_CHUNK_256, &index), BRAKIW_ERR_NO_MEMORY);
    EXPECT_EQ(index, 99u);
    EXPECT_FALSE(Chunks256[0].backed);
    EXPECT_EQ(t.last_added_chunk, BRAKIW_PBLE_NONE_ADDED);
    char line[80];
    std::snprintf(line, sizeof line, "Add PBLEs (512 starting at 0x%08X) failed (-9)", t.first_fpm_idx);
    const std::vector<std::string> lines = log.Lines(Host->host());
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end());

    PfStatus = 0;
    ASSERT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, BRAKIW_PBLE_CHUNK_256, &index), BRAKIW_SUCCESS);
    EXPECT_EQ(index, 0u);
    for (uint32_t i = 1; i < 16; ++i) ASSERT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, 0, &index), BRAKIW_SUCCESS);
    EXPECT_EQ(Requests.size(), 2u);  // sixteen chunks from one page
    ASSERT_EQ(Dev.iw_hmc_ops->pf_hmc_allocate_pble(&Dev, 0, &index), BRAKIW_SUCCESS);
    EXPECT_EQ(index, 16u);
    ASSERT_EQ(Requests.size(), 3u);
    const uint32_t firsts[] = {t.first_fpm_idx, t.first_fpm_idx, t.first_fpm_idx + 16 * 32};
    for (size_t i = 0; i < Requests.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(Requests[i].size(), 28u);
        EXPECT_EQ(Word(Requests[i], 0) & 0xFFFF, BRAKIW_VCHNL_OP_ADD_HMC_OBJ_RANGE);
        EXPECT_EQ(Word(Requests[i], 16), uint32_t{BRAKIW_HMC_IW_PBLE});
        EXPECT_EQ(Word(Requests[i], 20), firsts[i]);
        EXPECT_EQ(Word(Requests[i], 24), 512u);
    }
    EXPECT_EQ(Chunks256[16].fpm_idx, firsts[2]);
    EXPECT_EQ(Pe().SdUpdates, updates);  // a VF programs no SD itself
}

// The PF's side of a VF's PBLE pages: a direct SD named by the VF's page, a PD of a paged SD whose
// page table the PF keeps; the release clears the direct SD and invalidates the PDs.
TEST_F(BrakiwPbleTest, VfPages_PfConfigureAndUnconfigure) {
    ASSERT_NO_FATAL_FAILURE(HmcUp());
    brakiw_vfdev vf{};
    std::vector<brakiw_hmc_sd_entry> sds(8);
    vf.pf_dev = &Dev;
    vf.pmf_index = 16;
    vf.hmc_info.tag = BRAKIW_TAG_HMC_INFO;
    vf.hmc_info.hmc_fn_id = 16;
    vf.hmc_info.hmc_obj = vf.hmc_obj;
    vf.hmc_info.sd_table.sd_entry = sds.data();
    vf.hmc_info.sd_table.sd_cnt = static_cast<uint32_t>(sds.size());
    vf.hmc_obj[BRAKIW_HMC_IW_PBLE].cnt = 4 * 0x40000;  // SDs 0-3
    Dev.vf_dev[0] = &vf;
    const size_t blocks = Kop().Blocks().size();

    ASSERT_EQ(brakiw_pf_configure_vf_bp_for_pbles(&Dev, 16, BRAKIW_SD_TYPE_DIRECT, 2, 0x40000000), BRAKIW_SUCCESS);
    ASSERT_NE(Segment(2), nullptr);
    EXPECT_TRUE(Segment(2)->Valid);
    EXPECT_FALSE(Segment(2)->Paged);
    EXPECT_EQ(Segment(2)->Page, 0x40000000u);
    EXPECT_EQ(Pe().SdFnId, 16u);
    EXPECT_EQ(brakiw_pf_configure_vf_bp_for_pbles(&Dev, 16, BRAKIW_SD_TYPE_DIRECT, 2, 0x40000000),
              BRAKIW_ERR_INVALID_SD_INDEX);
    EXPECT_EQ(brakiw_pf_configure_vf_bp_for_pbles(&Dev, 16, BRAKIW_SD_TYPE_DIRECT, 8, 0x40000000),
              BRAKIW_ERR_INVALID_SD_INDEX);

    ASSERT_EQ(brakiw_pf_configure_vf_bp_for_pbles(&Dev, 16, BRAKIW_SD_TYPE_PAGED, 3 * 512 + 5, 0x50000000),
              BRAKIW_SUCCESS);
    EXPECT_TRUE(sds[3].valid);
    ASSERT_NE(Segment(3), nullptr);
    EXPECT_TRUE(Segment(3)->Valid && Segment(3)->Paged);
    EXPECT_EQ(Segment(3)->Page, sds[3].pd_page_table.pa);
    uint8_t raw[8] = {};
    ASSERT_TRUE(Host->host().PhysRead(sds[3].pd_page_table.pa + 8 * 5, raw, sizeof(raw)));
    EXPECT_EQ(brakiw_get_wqe_qword(raw, 0), 0x50000001u);
    EXPECT_EQ(brakiw_pf_configure_vf_bp_for_pbles(&Dev, 16, BRAKIW_SD_TYPE_PAGED, 3 * 512 + 5, 0x50000000),
              BRAKIW_ERR_INVALID_PD_INDEX);
    EXPECT_EQ(vf.hmc_info.sd_table.use_cnt, 2u);
    EXPECT_EQ(Kop().Blocks().size(), blocks + 1);  // the page table

    // HMC function ids: another PF's, and a VF's that has no record.
    EXPECT_EQ(brakiw_pf_configure_vf_bp_for_pbles(&Dev, 15, BRAKIW_SD_TYPE_DIRECT, 1, 0x1000),
              BRAKIW_ERR_INVALID_HMC_FCN_ID);
    EXPECT_EQ(brakiw_pf_configure_vf_bp_for_pbles(&Dev, 20, BRAKIW_SD_TYPE_DIRECT, 1, 0x1000),
              BRAKIW_ERR_INVALID_HMC_FCN_ID);
    EXPECT_EQ(brakiw_pf_unconfigure_vf_pble_bp(&Dev, 47), BRAKIW_ERR_INVALID_HMC_FCN_ID);

    const size_t invalidations = Model().Hmc.PdInvalidations.size();
    ASSERT_EQ(brakiw_pf_unconfigure_vf_pble_bp(&Dev, 16), BRAKIW_SUCCESS);
    EXPECT_FALSE(Segment(2)->Valid);
    ASSERT_EQ(Model().Hmc.PdInvalidations.size(), invalidations + 1);
    EXPECT_EQ(Model().Hmc.PdInvalidations.back(), 3u | 5u << 16 | 0x8000u);
    EXPECT_FALSE(sds[2].valid || sds[3].valid);
    EXPECT_EQ(vf.hmc_info.sd_table.use_cnt, 0u);
    EXPECT_EQ(Kop().Blocks().size(), blocks);
    Dev.vf_dev[0] = nullptr;
}

// A VF backs its next chunks with pages it was given, spaced as the PF's are, and frees them all.
TEST_F(BrakiwPbleTest, VfAddBp_GivenPagesBackChunks) {
    ASSERT_NO_FATAL_FAILURE(HmcUp());
    Obj[BRAKIW_HMC_IW_PBLE].base = 0x100000;
    Obj[BRAKIW_HMC_IW_PBLE].cnt = 1024;
    ASSERT_EQ(PoolUp(), BRAKIW_SUCCESS);
    const size_t blocks = Kop().Blocks().size();
    brakiw_dma_mem page{}, page4k{}, spare{};
    ASSERT_EQ(brakiw_allocate_dma_mem(&Iw, &page, 4096, 4096), BRAKIW_SUCCESS);
    ASSERT_EQ(brakiw_allocate_dma_mem(&Iw, &page4k, 4096, 4096), BRAKIW_SUCCESS);
    uint32_t where = 0;
    EXPECT_EQ(brakiw_vf_hmc_add_bp(&Dev, &page, BRAKIW_SD_TYPE_PAGED, 0, nullptr), BRAKIW_ERR_BAD_PTR);
    EXPECT_EQ(brakiw_vf_hmc_add_bp(&Dev, &spare, BRAKIW_SD_TYPE_PAGED, 0, &where), BRAKIW_ERR_BAD_PTR);

    ASSERT_EQ(brakiw_vf_hmc_add_bp(&Dev, &page, BRAKIW_SD_TYPE_PAGED, BRAKIW_PBLE_CHUNK_256, &where), BRAKIW_SUCCESS);
    EXPECT_EQ(where, 257u);  // 0x100000 + 512 PBLEs of the 4K chunk
    EXPECT_EQ(Type(0).last_added_chunk, 15u);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_TRUE(Chunks256[i].backed);
        EXPECT_EQ(Chunks256[i].va, reinterpret_cast<uintptr_t>(page.va) + 256u * i);
        EXPECT_EQ(Chunks256[i].fpm_idx, 512u + 32 * i);
    }
    EXPECT_EQ(brakiw_vf_hmc_add_bp(&Dev, &page4k, BRAKIW_SD_TYPE_PAGED, BRAKIW_PBLE_CHUNK_256, &where),
              BRAKIW_ERR_NO_PBLE_CHUNK);
    ASSERT_EQ(brakiw_vf_hmc_add_bp(&Dev, &page4k, BRAKIW_SD_TYPE_PAGED, BRAKIW_PBLE_CHUNK_4K, &where), BRAKIW_SUCCESS);
    EXPECT_EQ(where, 256u);
    EXPECT_EQ(Chunks4k[0].va, reinterpret_cast<uintptr_t>(page4k.va));
    EXPECT_TRUE(Sd(0).valid);

    ASSERT_EQ(brakiw_vf_free_pbl_chunk_bp(&Dev), BRAKIW_SUCCESS);
    EXPECT_EQ(Kop().Blocks().size(), blocks);
    EXPECT_FALSE(Sd(0).valid);
    EXPECT_FALSE(Chunks256[0].backed);
}

}  // namespace

}  // namespace brakiw_pble_test

// The 40G LAN host memory cache on the emulated 40G adapter: sizing from the queue counts, direct
// and paged segments as the hardware sees them (segment registers, page descriptors, object bases
// and counts), page-descriptor references, the queue contexts as bit strings, and a shutdown that
// leaves no DMA block behind.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../adapters/module5/brak_i.h"
#include "../adapters/module5/brak_lan_hmc.h"
#include "devices/brak/brakhmc.h"
#include "emukopdriver.h"
#include "support/brakadapter.h"

namespace brakhmc_test {

namespace {

// Checks each cache operation from two sides: what the shared code records in its hmc structure,
// and what the emulated device holds in its registers, segments and memory. A test first sizes the
// cache with an init call, which fills the object table, then configures it, which allocates the
// memory and programs the device, and only then uses contexts or descriptors. Shutdown ends the
// sequence and drops the tables, so nothing may be looked up after it. Counting DMA blocks before
// and after shows whether all backing memory was returned.
constexpr uint32_t kTxRxFlags = KOP_INIT_TXRX | KOP_INIT_FIRMWARE_COMMANDS;

class BrakHmcTest : public BrakModuleTest {
protected:
    // A fatal failure here makes googletest skip the test body, so the tests can use Hw() without
    // checking that the module opened.
    void SetUp() override { ASSERT_EQ(OpenModule({.InitFlags = kTxRxFlags}), KOP_SUCCESS); }
    brak_hw* Hw() { return &State()->Hw; }
    emu::EmuKopDriver& Kop() { return Host->host().Component<emu::EmuKopDriver>(); }
    // Counts only the blocks marked as DMA. The total covers the whole emulated driver, so tests
    // compare it with a number taken before they configure the cache.
    size_t DmaBlocks() {
        size_t n = 0;
        for (const auto& [address, block] : Kop().Blocks()) n += block.Dma ? 1 : 0;
        return n;
    }
    // Initialises and backs the cache for 16 + 16 queues with the given model.
    void Backed(uint32_t model) {
        // A failed ASSERT leaves only this helper, not the calling test, which would then go on
        // with a cache that is not backed.
        ASSERT_EQ(brak_init_lan_hmc(Hw(), 16, 16, 0, 0), BRAK_SUCCESS);
        ASSERT_EQ(brak_configure_lan_hmc(Hw(), model), BRAK_SUCCESS);
    }
    // The context bytes of a queue as the device finds them through its tables.
    std::vector<uint8_t> DeviceContext(uint32_t kind, uint32_t queue) {
        std::vector<uint8_t> bytes;
        // ASSERT cannot be used in a function that returns a value, so a failed read is recorded
        // here and the test continues with whatever bytes holds.
        EXPECT_TRUE(emu::BrakHmcReadContext(Model(), kind, queue, bytes));
        return bytes;
    }
};

// Transmit contexts take 16 * 128 = 2048 bytes, so the receive contexts start at 2048; their 16 *
// 32 = 512 bytes bring the total to 2560.
TEST_F(BrakHmcTest, Init_SixteenQueuesEach_OneSegmentOf2560Bytes) {
    ASSERT_EQ(brak_init_lan_hmc(Hw(), 16, 16, 0, 0), BRAK_SUCCESS);
    const brak_hmc_info& hmc = Hw()->hmc;
    EXPECT_EQ(hmc.signature, BRAK_HMC_INFO_SIGNATURE);
    EXPECT_EQ(hmc.sd_cnt, 1u);
    EXPECT_EQ(hmc.hmc_obj[BRAK_HMC_LAN_FULL].size, 2560u);
    EXPECT_EQ(hmc.hmc_obj[BRAK_HMC_LAN_TX].base, 0u);
    EXPECT_EQ(hmc.hmc_obj[BRAK_HMC_LAN_TX].size, 128u);
    EXPECT_EQ(hmc.hmc_obj[BRAK_HMC_LAN_RX].base, 2048u);
    EXPECT_EQ(hmc.hmc_obj[BRAK_HMC_LAN_RX].size, 32u);
    EXPECT_EQ(brak_calculate_l2fpm_size(16, 16, 0, 0), 2560u);
    EXPECT_EQ(brak_shutdown_lan_hmc(Hw()), BRAK_SUCCESS);
}

TEST_F(BrakHmcTest, Init_ManyTransmitQueues_ReceiveBaseFollowsAndCountAboveMaximumFails) {
    // 1536 * 128 = 196608 bytes of transmit contexts come before the receive base, and everything
    // still fits one segment.
    ASSERT_EQ(brak_init_lan_hmc(Hw(), 1536, 16, 0, 0), BRAK_SUCCESS);
    EXPECT_EQ(Hw()->hmc.hmc_obj[BRAK_HMC_LAN_RX].base, 196608u);
    EXPECT_EQ(Hw()->hmc.sd_cnt, 1u);
    EXPECT_EQ(brak_shutdown_lan_hmc(Hw()), BRAK_SUCCESS);

    // A refused count must leave no object table behind, which is why neither failed init is
    // followed by a shutdown. 1537 is one above the count accepted for transmit queues just
    // before.
    ASSERT_EQ(brak_init_lan_hmc(Hw(), 16, 1537, 0, 0), BRAK_ERR_INVALID_HMC_OBJ_COUNT);
    EXPECT_EQ(Hw()->hmc.hmc_obj, nullptr);
    ASSERT_EQ(brak_init_lan_hmc(Hw(), 16, 16, 2049, 0), BRAK_ERR_INVALID_HMC_OBJ_COUNT);
    EXPECT_EQ(Hw()->hmc.hmc_obj, nullptr);
}

TEST_F(BrakHmcTest, Configure_Direct_ProgramsOneSegmentAndTheObjectTables) {
    const size_t before = DmaBlocks();
    Backed(BRAK_HMC_MODEL_DIRECT_PREFERRED);
    const emu::EmuBrakSegment& s = Model().Hmc.Segments[0];
    EXPECT_TRUE(s.Valid);
    EXPECT_FALSE(s.Paged);
    EXPECT_EQ(s.Page, Hw()->hmc.sd_entry[0].bp.addr.pa);
    // The low bits carry the segment's state next to the page address: bit 0 is set while it is
    // valid and bit 1 when it is direct. A direct segment thus reads 0x803, a paged one 0x801, and
    // shutdown clears bit 0 but leaves bit 1.
    EXPECT_EQ(Model().Peek(0xC0100), static_cast<uint32_t>(s.Page) | 0x803u);
    EXPECT_EQ(Model().Peek(0xC0000), 0x80000000u);
    const uint32_t pf = Hw()->pf_id;
    EXPECT_EQ(Model().Peek(0xC6200 + 4 * pf), 0u);
    // Object bases are programmed in units of 512 bytes, so the receive base 2048 is written as 4.
    // The receive registers lie 512 bytes above the transmit ones, with one 4-byte register per
    // function.
    EXPECT_EQ(Model().Peek(0xC6200 + 4 * pf + 512), 2048u >> 9);
    EXPECT_EQ(Model().Peek(0xC6300 + 4 * pf), 16u);
    EXPECT_EQ(Model().Peek(0xC6300 + 4 * pf + 512), 16u);
    EXPECT_EQ(DmaBlocks(), before + 1);

    // The device finds receive queue 3 where the shared code's lookup puts it.
    uint8_t* address = nullptr;
    ASSERT_EQ(brak_hmc_get_object_va(Hw(), &address, BRAK_HMC_LAN_RX, 3), BRAK_SUCCESS);
    uint64_t physical = 0;
    ASSERT_TRUE(emu::BrakHmcContextAddress(Model(), emu::kBrakHmcRxContext, 3, physical));
    // Queue 3 lies at 2048 + 3 * 32 = 2144 bytes into the segment; the physical address and the
    // driver's virtual one must have the same offset.
    EXPECT_EQ(physical, s.Page + 2048 + 3 * 32);
    EXPECT_EQ(address, static_cast<uint8_t*>(Hw()->hmc.sd_entry[0].bp.addr.va) + 2048 + 3 * 32);

    ASSERT_EQ(brak_shutdown_lan_hmc(Hw()), BRAK_SUCCESS);
    EXPECT_FALSE(Model().Hmc.Segments[0].Valid);
    EXPECT_EQ(Model().Peek(0xC0100), 0x802u);
    EXPECT_EQ(DmaBlocks(), before);
    EXPECT_EQ(Hw()->hmc.sd_entry, nullptr);
    EXPECT_EQ(Hw()->hmc.hmc_obj, nullptr);
}

TEST_F(BrakHmcTest, Configure_DirectAllocationRefused_FallsBackToPagedSegments) {
    const size_t before = DmaBlocks();
    // 64 + 64 queues take 10,240 bytes: a direct page that large is refused, 4 KiB pages are not.
    Kop().LargestBlock = 8192;
    ASSERT_EQ(brak_init_lan_hmc(Hw(), 64, 64, 0, 0), BRAK_SUCCESS);
    ASSERT_EQ(brak_configure_lan_hmc(Hw(), BRAK_HMC_MODEL_DIRECT_PREFERRED), BRAK_SUCCESS);
    const emu::EmuBrakSegment& s = Model().Hmc.Segments[0];
    EXPECT_TRUE(s.Valid);
    EXPECT_TRUE(s.Paged);
    EXPECT_EQ(Model().Peek(0xC0100), static_cast<uint32_t>(s.Page) | 0x801u);
    EXPECT_EQ(DmaBlocks(), before + 4);  // the page-descriptor page and three 4 KiB pages

    uint64_t physical = 0;
    ASSERT_TRUE(emu::BrakHmcContextAddress(Model(), emu::kBrakHmcRxContext, 5, physical));
    // Receive queue 5 is at 8192 + 5 * 32 = 8352. Dividing by 4096 gives page 2 with 160 bytes
    // left over, so the lookup must go through the third page descriptor.
    EXPECT_EQ(physical, Hw()->hmc.sd_entry[0].pd_table.pd_entry[2].bp.addr.pa + (8192 + 5 * 32) % 4096);
    uint8_t* address = nullptr;
    ASSERT_EQ(brak_hmc_get_object_va(Hw(), &address, BRAK_HMC_LAN_RX, 5), BRAK_SUCCESS);
    EXPECT_EQ(address, static_cast<uint8_t*>(Hw()->hmc.sd_entry[0].pd_table.pd_entry[2].bp.addr.va) + 160);

    ASSERT_EQ(brak_shutdown_lan_hmc(Hw()), BRAK_SUCCESS);
    // Each freed page is invalidated once, in rising order, with its descriptor index from bit 16
    // up and segment 0 in the low bits.
    EXPECT_EQ(Model().Hmc.PdInvalidations, (std::vector<uint32_t>{0u, 1u << 16, 2u << 16}));
    EXPECT_EQ(Model().Peek(0xC0100), 0x800u);
    EXPECT_EQ(DmaBlocks(), before);
}

TEST_F(BrakHmcTest, Configure_ModelsAndBadRecords) {
    ASSERT_EQ(brak_init_lan_hmc(Hw(), 16, 16, 0, 0), BRAK_SUCCESS);
    EXPECT_EQ(brak_configure_lan_hmc(Hw(), 3), BRAK_ERR_INVALID_SD_TYPE);
    Kop().LargestBlock = 1024;  // below the 2,560-byte direct page
    // Direct-only has no paged fallback, so the refused allocation is reported and the segment
    // stays invalid.
    EXPECT_EQ(brak_configure_lan_hmc(Hw(), BRAK_HMC_MODEL_DIRECT_ONLY), BRAK_ERR_NO_MEMORY);
    EXPECT_FALSE(Model().Hmc.Segments[0].Valid);

    // With 16 transmit objects the last valid index is 15, so a start at 16 is an index error. A
    // start at 15 with a count of 2 begins inside the range but runs past its end, which is a
    // count error.
    brak_hmc_create_obj_info info{&Hw()->hmc, BRAK_HMC_LAN_TX, 16, 1, BRAK_SD_TYPE_PAGED, 0};
    EXPECT_EQ(brak_create_lan_hmc_object(Hw(), &info), BRAK_ERR_INVALID_HMC_OBJ_INDEX);
    info.start_idx = 15;
    info.count = 2;
    EXPECT_EQ(brak_create_lan_hmc_object(Hw(), &info), BRAK_ERR_INVALID_HMC_OBJ_COUNT);
    EXPECT_EQ(brak_create_lan_hmc_object(Hw(), nullptr), BRAK_ERR_BAD_PTR);
    // Start and count are made valid again below, so the cleared signature is the only reason left
    // for the refusal. It is restored before shutdown.
    Hw()->hmc.signature = 0;
    info.start_idx = 0;
    info.count = 1;
    EXPECT_EQ(brak_create_lan_hmc_object(Hw(), &info), BRAK_ERR_BAD_PTR);
    Hw()->hmc.signature = BRAK_HMC_INFO_SIGNATURE;
    EXPECT_EQ(brak_shutdown_lan_hmc(Hw()), BRAK_SUCCESS);
}

// The 2560-byte cache needs only page 0, so descriptor 1 is free for the test and its reference
// count comes from these two calls alone.
TEST_F(BrakHmcTest, PageDescriptor_SecondReferenceKeepsThePageUntilTheLastRemove) {
    const size_t before = DmaBlocks();
    Backed(BRAK_HMC_MODEL_PAGED_ONLY);
    brak_hmc_info* hmc = &Hw()->hmc;
    ASSERT_EQ(brak_add_pd_table_entry(Hw(), hmc, 1, nullptr), BRAK_SUCCESS);
    ASSERT_EQ(brak_add_pd_table_entry(Hw(), hmc, 1, nullptr), BRAK_SUCCESS);
    EXPECT_EQ(hmc->sd_entry[0].pd_table.pd_entry[1].bp.ref_cnt, 2u);
    const size_t with_page = DmaBlocks();
    // The first remove only drops the count from 2 to 1: the page stays allocated and valid, and
    // the device is told nothing. The second frees it and sends the invalidation.
    EXPECT_EQ(brak_remove_pd_bp(Hw(), hmc, 1), BRAK_SUCCESS);
    EXPECT_TRUE(hmc->sd_entry[0].pd_table.pd_entry[1].valid);
    EXPECT_EQ(DmaBlocks(), with_page);
    EXPECT_TRUE(Model().Hmc.PdInvalidations.empty());
    EXPECT_EQ(brak_remove_pd_bp(Hw(), hmc, 1), BRAK_SUCCESS);
    EXPECT_EQ(DmaBlocks(), with_page - 1);
    EXPECT_EQ(Model().Hmc.PdInvalidations, std::vector<uint32_t>{1u << 16});
    EXPECT_EQ(brak_remove_pd_bp(Hw(), hmc, 512), BRAK_ERR_INVALID_PAGE_DESC_INDEX);
    EXPECT_EQ(brak_shutdown_lan_hmc(Hw()), BRAK_SUCCESS);
    EXPECT_EQ(DmaBlocks(), before);
}

TEST_F(BrakHmcTest, ObjectAddress_IndexAtCountFails) {
    Backed(BRAK_HMC_MODEL_DIRECT_PREFERRED);
    uint8_t* address = nullptr;
    EXPECT_EQ(brak_hmc_get_object_va(Hw(), &address, BRAK_HMC_LAN_TX, 16), BRAK_ERR_INVALID_HMC_OBJ_INDEX);
    EXPECT_EQ(brak_hmc_get_object_va(Hw(), nullptr, BRAK_HMC_LAN_TX, 0), BRAK_ERR_BAD_PTR);
    EXPECT_EQ(brak_shutdown_lan_hmc(Hw()), BRAK_SUCCESS);
    // The same kind of lookup that is valid on a backed cache now fails, because shutdown has
    // released the object table.
    EXPECT_EQ(brak_hmc_get_object_va(Hw(), &address, BRAK_HMC_LAN_TX, 0), BRAK_ERR_BAD_PTR);
}

TEST_F(BrakHmcTest, TxContext_FieldsLandOnTheirBitsAndKeepTheirNeighbours) {
    Backed(BRAK_HMC_MODEL_DIRECT_PREFERRED);
    uint8_t* address = nullptr;
    ASSERT_EQ(brak_hmc_get_object_va(Hw(), &address, BRAK_HMC_LAN_TX, 2), BRAK_SUCCESS);
    // Starting from all ones shows which bits a write leaves alone; on a zeroed context an
    // untouched gap and a cleared field would look the same.
    std::vector<uint8_t> ones(128, 0xFF);
    KopUtoKMemcpy(address, ones.data(), ones.size());

    brak_hmc_obj_txq record{};
    record.new_context = 1;
    record.base = 0x1234567;
    // 13 bits hold at most 0x1FFF, so the only set bit of 0x2000 is cut off. The write still
    // succeeds, and reading the context back gives 0.
    record.qlen = 0x2000;  // 13 bits: stored as 0
    record.head_wb_addr = 0x1122334455667788ull;
    record.rdylist = 0x3FF;
    ASSERT_EQ(brak_set_lan_tx_queue_context(Hw(), 2, &record), BRAK_SUCCESS);
    const std::vector<uint8_t> ctx = DeviceContext(emu::kBrakHmcTxContext, 2);
    EXPECT_EQ(emu::BrakHmcBits(ctx, 30, 1), 1u);
    EXPECT_EQ(emu::BrakHmcBits(ctx, 32, 57), 0x1234567u);
    EXPECT_EQ(emu::BrakHmcBits(ctx, 161, 13), 0u);
    EXPECT_EQ(emu::BrakHmcBits(ctx, 192, 64), 0x1122334455667788ull);
    EXPECT_EQ(emu::BrakHmcBits(ctx, 980, 10), 0x3FFu);
    // Bits no field covers keep their ones; covered bits take the record's zeros.
    EXPECT_EQ(emu::BrakHmcBits(ctx, 93, 3), 7u);
    EXPECT_EQ(emu::BrakHmcBits(ctx, 89, 1), 0u);
    EXPECT_EQ(emu::BrakHmcBits(ctx, 141, 19), 0x7FFFFu);
    // The context is 128 * 8 = 1024 bits long, so the 33 bits from 991 run to its very end.
    EXPECT_EQ(emu::BrakHmcBits(ctx, 991, 33), 0x1FFFFFFFFull);

    brak_hmc_obj_txq back{};
    ASSERT_EQ(brak_get_lan_tx_queue_context(Hw(), 2, &back), BRAK_SUCCESS);
    EXPECT_EQ(back.base, 0x1234567u);
    EXPECT_EQ(back.qlen, 0u);
    EXPECT_EQ(back.rdylist, 0x3FFu);
    EXPECT_EQ(back.head_wb_addr, 0x1122334455667788ull);

    ASSERT_EQ(brak_clear_lan_tx_queue_context(Hw(), 2), BRAK_SUCCESS);
    // Clearing zeroes the whole context, including the gaps that the field write had left at one.
    EXPECT_EQ(DeviceContext(emu::kBrakHmcTxContext, 2), std::vector<uint8_t>(128, 0));
    EXPECT_EQ(brak_shutdown_lan_hmc(Hw()), BRAK_SUCCESS);
}

TEST_F(BrakHmcTest, RxContext_RoundTripsEveryField) {
    Backed(BRAK_HMC_MODEL_PAGED_ONLY);
    brak_hmc_obj_rxq record{};
    record.head = 0x1FFF;
    record.cpuid = 0xAB;
    record.base = 0x1FFFFFFFFFFFFFFull;
    record.qlen = 0x1234;
    record.dbuff = 0x7F;
    record.hbuff = 0x1F;
    record.dtype = 3;
    record.dsize = 1;
    record.crcstrip = 1;
    record.rxmax = 15872;
    record.field22 = 0xBEEF;
    record.field23 = 0xCAFE;
    record.field24 = 0xF;
    // Queue 15 is the last one: its context fills bytes 2528 to 2559, the end of the cache.
    ASSERT_EQ(brak_set_lan_rx_queue_context(Hw(), 15, &record), BRAK_SUCCESS);
    brak_hmc_obj_rxq back{};
    ASSERT_EQ(brak_get_lan_rx_queue_context(Hw(), 15, &back), BRAK_SUCCESS);
    // Comparing the whole record also catches a read that changes a field this test left at zero.
    EXPECT_EQ(std::memcmp(&back, &record, sizeof(record)), 0);
    const std::vector<uint8_t> ctx = DeviceContext(emu::kBrakHmcRxContext, 15);
    EXPECT_EQ(emu::BrakHmcBits(ctx, 89, 13), 0x1234u);
    EXPECT_EQ(emu::BrakHmcBits(ctx, 174, 14), 15872u);
    // Bits 132 to 147 start in the middle of byte 16 and end in the middle of byte 18, so this
    // value checks a field spread over three bytes.
    EXPECT_EQ(emu::BrakHmcBits(ctx, 132, 16), 0xBEEFu);
    EXPECT_EQ(brak_set_lan_rx_queue_context(Hw(), 16, &record), BRAK_ERR_INVALID_HMC_OBJ_INDEX);
    EXPECT_EQ(brak_shutdown_lan_hmc(Hw()), BRAK_SUCCESS);
}

}  // namespace

}  // namespace brakhmc_test

// The 100G shared code's pipeline records that bring-up and release use: the flexible-pipeline
// tables, the kept package copy, the transmit scheduler tree (built from the default topology of
// the emulated 100G adapter, "model=halv"), the aggregator records, the rate-limiter burst size,
// the VSI contexts and the recipe records. The test binary runs under LeakSanitizer: every record a
// test builds must be gone when it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module7/halv_flex_pipe.h"
#include "../adapters/module7/halv_flexpak.h"
#include "../adapters/module7/halv_osdep.h"
#include "../adapters/module7/halv_sched.h"
#include "../adapters/module7/halv_switch.h"
#include "../adapters/module7/halv_vlan_mode.h"
#include "support/halvadapter.h"
#include "support/halvpackage.h"
#include "support/loglines.h"

namespace halvpipe_test {

namespace {

// make_unique value-initialises the record, and the tests count on that: a fresh one is handed
// straight to the release functions, which then have to find null pointers and zero counts in it.
std::unique_ptr<halv_hw> NewHw() { return std::make_unique<halv_hw>(); }

// The block comes from halv_malloc because the code under test frees it with its own allocator. No
// constructor runs, and the callers set just the fields they care about, so they rely on the rest
// being zero: the VSI context test fills two queue pointers out of the whole array, and a change
// record without flags must read as having none.
template <typename T>
T* Allocate() {
    return static_cast<T*>(halv_malloc(nullptr, sizeof(T)));
}

// ---- rate-limiter burst size ----

TEST(HalvPipeBurstTest, EncodesBytesInUnitsOf64Or1024) {
    // The count sits in the low eleven bits and 0x800 marks 1,024-byte units, so 2,047 is the
    // largest count. 2,047 * 64 = 131,008 is the last size that fits the small unit and 2,047 *
    // 1,024 = 2,096,128 the last one accepted. 131,040 is 2,047 units and a remainder of 32, which
    // rounds up to 2,048 units and no longer fits, hence 128 units of 1,024.
    const struct {
        uint32_t Bytes;
        int32_t Status;
        uint16_t Value;
    } cases[] = {
        {63, HALV_ERR_PARAM, 0x1234},
        {2'096'129, HALV_ERR_PARAM, 0x1234},
        {64, HALV_SUCCESS, 1},
        {95, HALV_SUCCESS, 1},  // remainder 31 rounds down
        {96, HALV_SUCCESS, 2},  // remainder 32 rounds up
        {15'360, HALV_SUCCESS, 240},
        {131'008, HALV_SUCCESS, 2047},
        {131'040, HALV_SUCCESS, 128 | 0x800},  // rounds to 131,072: kilobyte units
        {131'583, HALV_SUCCESS, 128 | 0x800},  // 1,024-byte remainder 511 rounds down
        {131'584, HALV_SUCCESS, 129 | 0x800},
        {2'096'128, HALV_SUCCESS, 2047 | 0x800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Bytes);
        auto hw = NewHw();
        // The starting value is one that no accepted size in the table produces, so the refused
        // rows, which expect 0x1234 again, show that the field was left alone.
        hw->max_burst_size = 0x1234;
        EXPECT_EQ(halv_cfg_rl_burst_size(hw.get(), c.Bytes), c.Status);
        EXPECT_EQ(hw->max_burst_size, c.Value);
    }
    // 64 is a valid size, so the refusal can come just from the null record.
    EXPECT_EQ(halv_cfg_rl_burst_size(nullptr, 64), HALV_ERR_PARAM);
}

// ---- flexible-pipeline tables ----

TEST(HalvPipeTablesTest, InitAllocatesEveryBlockWithItsSizes) {
    auto hw = NewHw();
    ASSERT_EQ(halv_init_hw_tbls(hw.get()), HALV_SUCCESS);
    ASSERT_NE(hw->blk, nullptr);
    // One row per block, in block order. Base is the first number of the block's section ids: the
    // table's own id is the base plus a fixed step, 2 for XLT1 and 6 for the sequences. Block 3
    // with base 40 therefore has 42 and 46, the ids the update tests further down expect to see
    // sent.
    const struct {
        uint16_t Tcam, Profiles, Fvw;
        uint8_t Overwrite, Reverse;
        uint32_t Base;
    } sizes[HALV_BLK_COUNT] = {
        {512, 256, 48, 0, 0, 10}, {512, 128, 32, 0, 0, 20}, {512, 128, 24, 0, 1, 30},
        {512, 128, 24, 1, 1, 40}, {64, 32, 24, 0, 0, 80},
    };
    for (uint32_t i = 0; i < HALV_BLK_COUNT; ++i) {
        SCOPED_TRACE(i);
        const halv_blk_info& blk = hw->blk[i];
        EXPECT_EQ(blk.is_list_init, 1);
        EXPECT_EQ(blk.xlt1.count, 1024);
        EXPECT_NE(blk.xlt1.ptypes, nullptr);
        EXPECT_NE(blk.xlt1.ptg_tbl, nullptr);
        EXPECT_EQ(blk.xlt2.count, 768);
        // Entry 767 is the last of the 768 groups, so this also catches a set-up loop that stops
        // early.
        EXPECT_TRUE(halv_list_empty(&blk.xlt2.vsig_tbl[767].prop_lst));
        EXPECT_EQ(blk.prof.count, sizes[i].Tcam);
        EXPECT_EQ(blk.prof.max_prof_id, sizes[i].Profiles);
        EXPECT_EQ(blk.prof_redir.count, sizes[i].Profiles);
        EXPECT_EQ(blk.es.count, sizes[i].Profiles);
        EXPECT_EQ(blk.es.fvw, sizes[i].Fvw);
        EXPECT_EQ(blk.overwrite, sizes[i].Overwrite);
        EXPECT_EQ(blk.es.reverse, sizes[i].Reverse);
        EXPECT_EQ(blk.xlt1.sid, sizes[i].Base + 2);
        EXPECT_EQ(blk.es.sid, sizes[i].Base + 6);
        // The last word of the last sequence lies inside the table.
        blk.es.t[blk.es.count * blk.es.fvw - 1].off = 0xBEEF;
        EXPECT_TRUE(halv_list_empty(&blk.es.prof_map));
        EXPECT_TRUE(halv_list_empty(&hw->fl_profs[i]));
    }
    EXPECT_TRUE(halv_list_empty(&hw->rss_list_head));
    halv_free_hw_tbls(hw.get());
    EXPECT_EQ(hw->blk, nullptr);
}

// A repeated init must succeed and touch nothing. The block array, one table of the first block
// and one of the last must keep their addresses, and the 7 written between the two calls must
// survive, which rules out both a new allocation and a clearing of the old one.
TEST(HalvPipeTablesTest, SecondInitKeepsTheFirstTables) {
    auto hw = NewHw();
    ASSERT_EQ(halv_init_hw_tbls(hw.get()), HALV_SUCCESS);
    halv_blk_info* blocks = hw->blk;
    uint8_t* xlt1 = hw->blk[0].xlt1.t;
    halv_fv_word* sequences = hw->blk[4].es.t;
    hw->blk[0].xlt1.t[5] = 7;
    ASSERT_EQ(halv_init_hw_tbls(hw.get()), HALV_SUCCESS);
    EXPECT_EQ(hw->blk, blocks);
    EXPECT_EQ(hw->blk[0].xlt1.t, xlt1);
    EXPECT_EQ(hw->blk[4].es.t, sequences);
    EXPECT_EQ(hw->blk[0].xlt1.t[5], 7);
    EXPECT_TRUE(halv_list_empty(&hw->rss_list_head));
    halv_free_hw_tbls(hw.get());  // LeakSanitizer: the first tables were not allocated twice
}

// The release frees what the flow, profile and RSS code hang on the tables.
TEST(HalvPipeTablesTest, FreeReleasesListsAndGroups) {
    auto hw = NewHw();
    ASSERT_EQ(halv_init_hw_tbls(hw.get()), HALV_SUCCESS);
    // From here on the tables own these records: the test keeps no pointer and frees none of them.
    // What goes into each list is the address of the record's link member, which has a different
    // name and possibly a different offset in each type.
    halv_list_add_tail(&Allocate<halv_prof_map>()->list, &hw->blk[0].es.prof_map);
    halv_list_add_tail(&Allocate<halv_flow_prof>()->l_entry, &hw->fl_profs[3]);
    halv_list_add_tail(&Allocate<halv_rss_cfg>()->l_entry, &hw->rss_list_head);
    halv_vsig_entry& group = hw->blk[3].xlt2.vsig_tbl[5];
    group.in_use = 1;
    halv_list_add_tail(&Allocate<halv_vsig_prof>()->list, &group.prop_lst);
    halv_free_hw_tbls(hw.get());
    EXPECT_EQ(hw->blk, nullptr);
    // The first release set blk to null, so the second has to stop there instead of freeing the
    // same tables again.
    halv_free_hw_tbls(hw.get());  // twice
    halv_free_hw_tbls(nullptr);
    auto fresh = NewHw();
    halv_free_hw_tbls(fresh.get());  // never allocated
}

TEST(HalvPipeTablesTest, VsigFreeUnlinksVsisAndKeepsTheirGroup) {
    auto hw = NewHw();
    ASSERT_EQ(halv_init_hw_tbls(hw.get()), HALV_SUCCESS);
    halv_xlt2& xlt2 = hw->blk[0].xlt2;
    const uint16_t vsig = 1 << 13 | 5;  // PF 1, index 5
    xlt2.vsig_tbl[5].in_use = 1;
    // The member chain is wired by hand: the group points at VSI 3, VSI 3 at VSI 9, and null ends
    // it. Both start with changed at 0, so the 1 expected later can come just from the free.
    xlt2.vsig_tbl[5].first_vsi = &xlt2.vsis[3];
    xlt2.vsis[3] = {&xlt2.vsis[9], 0, vsig};
    xlt2.vsis[9] = {nullptr, 0, vsig};
    halv_list_add_tail(&Allocate<halv_vsig_prof>()->list, &xlt2.vsig_tbl[5].prop_lst);

    EXPECT_EQ(halv_vsig_free(hw.get(), 0, vsig), HALV_SUCCESS);
    EXPECT_EQ(xlt2.vsig_tbl[5].in_use, 0);
    EXPECT_EQ(xlt2.vsig_tbl[5].first_vsi, nullptr);
    EXPECT_TRUE(halv_list_empty(&xlt2.vsig_tbl[5].prop_lst));
    for (uint32_t vsi : {3u, 9u}) {
        EXPECT_EQ(xlt2.vsis[vsi].next_vsi, nullptr);
        EXPECT_EQ(xlt2.vsis[vsi].changed, 1);
        // The free unlinks a VSI and marks it changed but leaves its group number at 0x2005. After
        // a free, vsig alone is therefore no proof that the VSI is on a group's list.
        EXPECT_EQ(xlt2.vsis[vsi].vsig, vsig);
    }
    // The first call cleared in_use, so the same value now names a group that does not exist,
    // which is a different answer from the out-of-range index and the bad block number below.
    EXPECT_EQ(halv_vsig_free(hw.get(), 0, vsig), HALV_ERR_DOES_NOT_EXIST);
    EXPECT_EQ(halv_vsig_free(hw.get(), 0, 768), HALV_ERR_PARAM);
    EXPECT_EQ(halv_vsig_free(hw.get(), HALV_BLK_COUNT, 5), HALV_ERR_PARAM);
    halv_free_hw_tbls(hw.get());
    EXPECT_EQ(halv_vsig_free(hw.get(), 0, 5), HALV_ERR_PARAM);  // no tables
}

// ---- profile-ID TCAM keys ----

struct TcamKey {
    // The two halves of the ten-byte key, held as arrays so that one EXPECT_EQ compares all five
    // bytes.
    std::array<uint8_t, 5> Key, Inverse;
};

// The bytes are copied out, so a result taken before a write is a real snapshot: the refusal test
// compares the entry against one after two failed writes.
TcamKey KeyOf(const halv_prof_tcam_entry& entry) {
    TcamKey key{};
    std::memcpy(key.Key.data(), entry.key, 5);
    std::memcpy(key.Inverse.data(), entry.key + 5, 5);
    return key;
}

// Each test gets its own record with all tables built. An ASSERT that fails in SetUp skips the
// test body but not TearDown, which then calls the release on whatever was built; that is allowed,
// since the release accepts a record without tables.
class HalvPipeRecordTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(halv_init_hw_tbls(Hw.get()), HALV_SUCCESS); }
    void TearDown() override { halv_free_hw_tbls(Hw.get()); }
    // The reference points into the block array, so it holds from SetUp until the tables are
    // released. halv_clear_hw_tbls keeps it usable because it works in place.
    halv_blk_info& Blk(uint32_t blk) { return Hw->blk[blk]; }

    std::unique_ptr<halv_hw> Hw = NewHw();
};

// All forty bits are to be written.
constexpr uint8_t kLiveValid[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// The first two key bytes are ignored in a lookup; the packet-type group in byte 2 and the VSI
// group in bytes 3 and 4 are compared.
constexpr uint8_t kLiveDontCare[5] = {0xFF, 0xFF, 0x00, 0x00, 0x00};
// No bit is barred from matching, so the entry can hit.
constexpr uint8_t kLiveNeverMatch[5] = {0, 0, 0, 0, 0};
// Everything except bit 0 of the first byte is ignored. That one bit is left out because the
// never-match mask below claims it, and a bit may not be in both.
constexpr uint8_t kFreeDontCare[5] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF};
// A single never-match bit is enough to keep the whole entry from ever hitting, which is how a
// released entry is parked.
constexpr uint8_t kFreeNeverMatch[5] = {0x01, 0, 0, 0, 0};

// Key value {0, 0, group 0x5A, VSI group 0x2005 little-endian}: a matched bit is (key, inverse)
// (0, 1) for 1 and (1, 0) for 0, don't care (1, 1), never match (0, 0).
TEST_F(HalvPipeRecordTest, TcamWriteEntry_EncodesKeyUnderMasks) {
    // Worked bytes: 0x5A without masks gives key 0xA5 and inverse 0x5A, its complement and itself.
    // 0x2005 is stored low byte first, so 0x05 gives 0xFA and 0x05, and 0x20 gives 0xDF and 0x20.
    // A fully ignored byte is 0xFF in both halves. In the released entry bit 0 is 0 in both
    // halves, which leaves 0xFE twice.
    const struct {
        const char* Name;
        const uint8_t *Valid, *DontCare, *NeverMatch;
        TcamKey Expected;
    } cases[] = {
        {"no masks", nullptr, nullptr, nullptr, {{0xFF, 0xFF, 0xA5, 0xFA, 0xDF}, {0x00, 0x00, 0x5A, 0x05, 0x20}}},
        {"live entry", kLiveValid, kLiveDontCare, kLiveNeverMatch,
         {{0xFF, 0xFF, 0xA5, 0xFA, 0xDF}, {0xFF, 0xFF, 0x5A, 0x05, 0x20}}},
        {"released entry", kLiveValid, kFreeDontCare, kFreeNeverMatch,
         {{0xFE, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // 511 is the last index of block 0's 512 entries, so the cases also cover the upper bound.
        // Each case overwrites the same entry in full, because a null valid mask and kLiveValid
        // both select every bit.
        ASSERT_EQ(halv_tcam_write_entry(Hw.get(), 0, 511, 9, 0x5A, 0x2005, c.Valid, c.DontCare, c.NeverMatch),
                  HALV_SUCCESS);
        const halv_prof_tcam_entry& entry = Blk(0).prof.t[511];
        EXPECT_EQ(KeyOf(entry).Key, c.Expected.Key);
        EXPECT_EQ(KeyOf(entry).Inverse, c.Expected.Inverse);
        // The braces turn the field into a plain value before EXPECT_EQ binds a reference to it.
        EXPECT_EQ(uint16_t{entry.addr}, 511);
        EXPECT_EQ(entry.prof_id, 9);
    }
}

// Bits outside the valid mask keep what the entry held.
TEST_F(HalvPipeRecordTest, TcamWriteEntry_InvalidBitsKeepTheEntry) {
    ASSERT_EQ(halv_tcam_write_entry(Hw.get(), 3, 7, 1, 0x5A, 0x2005, nullptr, nullptr, nullptr), HALV_SUCCESS);
    const uint8_t low_nibble[5] = {0, 0, 0x0F, 0, 0};
    // Just the low nibble of the group byte is valid here. The new group 0xA5 encodes to key 0x5A
    // and inverse 0xA5, of which the low nibbles A and 5 are taken; the high nibbles A and 5 stay
    // from the first write's 0xA5 and 0x5A. That gives 0xAA and 0x55. The VSI group argument 0 has
    // no effect, since its bytes are outside the mask.
    ASSERT_EQ(halv_tcam_write_entry(Hw.get(), 3, 7, 2, 0xA5, 0x0000, low_nibble, nullptr, nullptr), HALV_SUCCESS);
    const TcamKey key = KeyOf(Blk(3).prof.t[7]);
    EXPECT_EQ(key.Key, (std::array<uint8_t, 5>{0xFF, 0xFF, 0xAA, 0xFA, 0xDF}));
    EXPECT_EQ(key.Inverse, (std::array<uint8_t, 5>{0x00, 0x00, 0x55, 0x05, 0x20}));
}

TEST_F(HalvPipeRecordTest, TcamWriteEntry_RefusesBadMasksAndIndexWithoutWriting) {
    ASSERT_EQ(halv_tcam_write_entry(Hw.get(), 0, 4, 1, 0x5A, 0x2005, nullptr, nullptr, nullptr), HALV_SUCCESS);
    const TcamKey before = KeyOf(Blk(0).prof.t[4]);
    // Two never-match bits, in different bytes, so the limit of one has to be counted over the
    // whole key and not byte by byte.
    const uint8_t two_bits[5] = {0, 0x80, 0, 0, 0x01};
    // The same bit is asked to be both ignored and never matching. The encodings (1, 1) and (0, 0)
    // exclude each other, so the pair is refused.
    const uint8_t overlap_dc[5] = {0, 0, 0, 0x10, 0};
    const uint8_t overlap_nm[5] = {0, 0, 0, 0x10, 0};
    EXPECT_EQ(halv_tcam_write_entry(Hw.get(), 0, 4, 2, 0, 0, nullptr, nullptr, two_bits), HALV_ERR_CFG);
    EXPECT_EQ(halv_tcam_write_entry(Hw.get(), 0, 4, 2, 0, 0, nullptr, overlap_dc, overlap_nm), HALV_ERR_CFG);
    EXPECT_EQ(KeyOf(Blk(0).prof.t[4]).Key, before.Key);
    EXPECT_EQ(KeyOf(Blk(0).prof.t[4]).Inverse, before.Inverse);
    // The profile id is still 1 and not the 2 of the refused calls: the masks must be checked
    // before any part of the entry is written.
    EXPECT_EQ(Blk(0).prof.t[4].prof_id, 1);
    // Block 4 has 64 TCAM entries: index 64 lies past its table.
    EXPECT_EQ(halv_tcam_write_entry(Hw.get(), 4, 64, 1, 0, 0, nullptr, nullptr, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(halv_tcam_write_entry(Hw.get(), 4, 63, 1, 0, 0, nullptr, nullptr, nullptr), HALV_SUCCESS);
    EXPECT_EQ(halv_tcam_write_entry(Hw.get(), HALV_BLK_COUNT, 0, 1, 0, 0, nullptr, nullptr, nullptr), HALV_ERR_PARAM);
}

TEST_F(HalvPipeRecordTest, TcamWriteEntry_CdidBitsAdjustTheVsiGroup) {
    // The starting group is 0x2005. With 2, bit 14 is added to it, giving 0x6005; with 4, the top
    // nibble becomes 1; with 8, bit 13 is gone and 0x0005 is left. 3 is not one of the handled
    // widths and leaves the value as it was.
    const struct {
        uint8_t Bits;
        uint16_t Vsig;
    } cases[] = {{2, 0x6005}, {4, 0x1005}, {8, 0x0005}, {3, 0x2005}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Bits);
        Blk(1).prof.cdid_bits = c.Bits;
        ASSERT_EQ(halv_tcam_write_entry(Hw.get(), 1, 0, 1, 0, 0x2005, nullptr, nullptr, nullptr), HALV_SUCCESS);
        const TcamKey key = KeyOf(Blk(1).prof.t[0]);
        // Without masks the inverse half equals the key value itself, so the VSI group can be read
        // straight from inverse bytes 3 and 4, low byte first. The shift binds tighter than the
        // OR.
        EXPECT_EQ(key.Inverse[3] | key.Inverse[4] << 8, c.Vsig);
    }
}

// ---- packet-type and VSI groups ----

TEST_F(HalvPipeRecordTest, VsigAddMove_MovesBetweenGroupsAndOut) {
    halv_xlt2& xlt2 = Blk(0).xlt2;
    const uint16_t group5 = 1 << 13 | 5, group6 = 1 << 13 | 6;
    EXPECT_EQ(halv_vsig_add_mv_vsi(Hw.get(), 0, 10, group5), HALV_ERR_DOES_NOT_EXIST);  // not in use
    // A refused add must leave all three places that describe a VSI's group untouched: its number,
    // its changed mark and the shadow table.
    EXPECT_EQ(xlt2.vsis[10].vsig, 0);
    EXPECT_EQ(xlt2.vsis[10].changed, 0);
    EXPECT_EQ(xlt2.t[10], 0);

    // Adding a VSI does not open a group, so both targets are marked in use by hand first.
    xlt2.vsig_tbl[5].in_use = 1;
    xlt2.vsig_tbl[6].in_use = 1;
    ASSERT_EQ(halv_vsig_add_mv_vsi(Hw.get(), 0, 10, group5), HALV_SUCCESS);
    ASSERT_EQ(halv_vsig_add_mv_vsi(Hw.get(), 0, 11, group5), HALV_SUCCESS);
    EXPECT_EQ(xlt2.vsig_tbl[5].first_vsi, &xlt2.vsis[11]);  // pushed at the head
    EXPECT_EQ(xlt2.vsis[11].next_vsi, &xlt2.vsis[10]);
    EXPECT_EQ(xlt2.t[10], group5);
    EXPECT_EQ(xlt2.vsis[10].changed, 1);
    uint16_t found = 0;
    EXPECT_EQ(halv_vsig_find_vsi(Hw.get(), 0, 10, &found), HALV_SUCCESS);
    EXPECT_EQ(found, group5);
    // Repeating the add must not link VSI 10 again. Pushed a second time it would sit before VSI
    // 11 while VSI 11 still points at it, and after the move below VSI 11 would keep a stale next
    // pointer.
    EXPECT_EQ(halv_vsig_add_mv_vsi(Hw.get(), 0, 10, group5), HALV_SUCCESS);  // already there

    // A move unlinks first and links second. VSI 10 is the tail of group 5, so VSI 11 must end
    // with a null next pointer, and VSI 10 becomes the head of group 6.
    ASSERT_EQ(halv_vsig_add_mv_vsi(Hw.get(), 0, 10, group6), HALV_SUCCESS);
    EXPECT_EQ(xlt2.vsig_tbl[5].first_vsi, &xlt2.vsis[11]);
    EXPECT_EQ(xlt2.vsis[11].next_vsi, nullptr);
    EXPECT_EQ(xlt2.vsig_tbl[6].first_vsi, &xlt2.vsis[10]);
    EXPECT_EQ(xlt2.t[10], group6);

    // Into the default group: unlinked and changed, the shadow keeps its value.
    xlt2.vsis[11].changed = 0;
    // The changed mark had been set by the add and was reset just above, so the 1 checked here
    // belongs to this move.
    ASSERT_EQ(halv_vsig_add_mv_vsi(Hw.get(), 0, 11, HALV_DEFAULT_VSIG), HALV_SUCCESS);
    EXPECT_EQ(xlt2.vsig_tbl[5].first_vsi, nullptr);
    EXPECT_EQ(xlt2.vsis[11].vsig, 0);
    EXPECT_EQ(xlt2.vsis[11].changed, 1);
    // The VSI now says group 0 while the shadow still says 0x2005. Code that needs the current
    // group must ask the VSI record and not the shadow.
    EXPECT_EQ(xlt2.t[11], group5);
}

TEST_F(HalvPipeRecordTest, VsigAddMove_RefusesOutOfRangeAndBrokenGroups) {
    halv_xlt2& xlt2 = Blk(2).xlt2;
    xlt2.vsig_tbl[7].in_use = 1;
    // VSI 768 and group index 768 are each one past their tables. The third value has PF bits set
    // and index 0x1FFF, so the range check has to look at the index with the PF bits masked off.
    EXPECT_EQ(halv_vsig_add_mv_vsi(Hw.get(), 2, 768, 7), HALV_ERR_PARAM);
    EXPECT_EQ(halv_vsig_add_mv_vsi(Hw.get(), 2, 1, 768), HALV_ERR_PARAM);
    EXPECT_EQ(halv_vsig_add_mv_vsi(Hw.get(), 2, 1, 1 << 13 | 0x1FFF), HALV_ERR_PARAM);
    // The VSI's group says 9 (in use) but the group lists no VSI: -12; lists another VSI only: -15.
    xlt2.vsig_tbl[9].in_use = 1;
    xlt2.vsis[1].vsig = 9;
    // VSI 1 claims to be in group 9, so the move has to take it out of there before it may enter
    // group 7. An empty list contradicts the claim.
    EXPECT_EQ(halv_vsig_add_mv_vsi(Hw.get(), 2, 1, 7), HALV_ERR_CFG);
    xlt2.vsig_tbl[9].first_vsi = &xlt2.vsis[2];
    EXPECT_EQ(halv_vsig_add_mv_vsi(Hw.get(), 2, 1, 7), HALV_ERR_DOES_NOT_EXIST);
    xlt2.vsis[1].vsig = 10;  // a group not in use
    EXPECT_EQ(halv_vsig_add_mv_vsi(Hw.get(), 2, 1, 7), HALV_ERR_DOES_NOT_EXIST);
    // Group 7 is valid in all three moves, yet it must stay empty: the old group is checked before
    // the VSI is linked into the new one.
    EXPECT_EQ(xlt2.vsig_tbl[7].first_vsi, nullptr);
    uint16_t found = 0;
    EXPECT_EQ(halv_vsig_find_vsi(Hw.get(), 2, 768, &found), HALV_ERR_PARAM);
    EXPECT_EQ(halv_vsig_find_vsi(Hw.get(), 2, 1, nullptr), HALV_ERR_PARAM);
}

TEST_F(HalvPipeRecordTest, PtgFree_EmptiesTheGroup) {
    halv_xlt1& xlt1 = Blk(0).xlt1;
    // In the XLT1 shadow the index is the packet type and the value its group, so types 3 and 8
    // share group 4 and type 9 is alone in group 5.
    xlt1.t[3] = xlt1.t[8] = 4;
    xlt1.t[9] = 5;
    halv_fill_blk_tbls(Hw.get());  // no package: the groups are rebuilt from the shadows
    ASSERT_EQ(xlt1.ptg_tbl[4].in_use, 1);
    // The rebuild walks the types upwards and pushes each at the head of its group, so the highest
    // type leads: 8, then 3.
    ASSERT_EQ(xlt1.ptg_tbl[4].first_ptype, &xlt1.ptypes[8]);
    ASSERT_EQ(xlt1.ptypes[8].next_ptype, &xlt1.ptypes[3]);
    halv_ptg_free(Hw.get(), 0, 4);
    EXPECT_EQ(xlt1.ptg_tbl[4].in_use, 0);
    EXPECT_EQ(xlt1.ptg_tbl[4].first_ptype, nullptr);
    for (uint32_t ptype : {3u, 8u}) {
        EXPECT_EQ(xlt1.ptypes[ptype].ptg, 0);
        EXPECT_EQ(xlt1.ptypes[ptype].next_ptype, nullptr);
    }
    // Group 5 is a neighbour that the free of group 4 must not touch.
    EXPECT_EQ(xlt1.ptypes[9].ptg, 5);
}

// The VSI groups are rebuilt from the XLT2 shadow; a shadow value whose group index is past the
// 768 groups is passed over (the group table has no such entry).
TEST_F(HalvPipeRecordTest, RebuildGroups_FromShadowsSkippingGroupsPastTheTable) {
    halv_xlt2& xlt2 = Blk(3).xlt2;
    // VSIs 4 and 5 share group 12, which shows that the PF bits are stripped before the group
    // table is indexed and that the later VSI ends up at the head.
    xlt2.t[4] = 1 << 13 | 12;
    xlt2.t[5] = 1 << 13 | 12;
    xlt2.t[6] = 0x1FFF;  // index 8191
    xlt2.t[7] = 768;
    halv_fill_blk_tbls(Hw.get());
    EXPECT_EQ(xlt2.vsig_tbl[12].in_use, 1);
    EXPECT_EQ(xlt2.vsig_tbl[12].first_vsi, &xlt2.vsis[5]);
    EXPECT_EQ(xlt2.vsis[5].next_vsi, &xlt2.vsis[4]);
    EXPECT_EQ(xlt2.vsis[4].vsig, 1 << 13 | 12);
    // A rebuilt VSI counts as already written. halv_write_changed_xlt2 sends one update for each
    // marked VSI, so a mark left here would cause needless updates.
    EXPECT_EQ(xlt2.vsis[4].changed, 0);
    EXPECT_EQ(xlt2.vsis[6].vsig, 0);
    EXPECT_EQ(xlt2.vsis[7].vsig, 0);
}

TEST_F(HalvPipeRecordTest, FindProtOff_ReadsTheSequenceWord) {
    // Sequences are stored one after another, each as wide as the block's fvw. Block 4 has 32 of
    // 24 words, so profile 31, word 23 is 31 * 24 + 23 = 767, the last word of the table.
    Blk(4).es.t[31 * 24 + 23] = {0x34, 0x1FF, 0};
    uint8_t prot = 0;
    uint16_t off = 0;
    EXPECT_EQ(halv_find_prot_off(Hw.get(), 4, 31, 23, &prot, &off), HALV_SUCCESS);
    EXPECT_EQ(prot, 0x34);
    EXPECT_EQ(off, 0x1FF);
    // Profile 32 and word 24 are each the first value past their range. Word 24 of profile 0 would
    // still lie inside the table, as the first word of profile 1, so the word needs a check of its
    // own.
    EXPECT_EQ(halv_find_prot_off(Hw.get(), 4, 32, 0, &prot, &off), HALV_ERR_PARAM);
    EXPECT_EQ(halv_find_prot_off(Hw.get(), 4, 0, 24, &prot, &off), HALV_ERR_PARAM);
}

// Clearing frees what hangs on the tables and zeroes them in place; the tables stay usable.
TEST_F(HalvPipeRecordTest, ClearZeroesTablesInPlace) {
    halv_blk_info& blk = Blk(0);
    // The address is kept to show that clearing reuses the allocation.
    uint8_t* xlt1 = blk.xlt1.t;
    halv_list_add_tail(&Allocate<halv_prof_map>()->list, &blk.es.prof_map);
    halv_list_add_tail(&Allocate<halv_flow_prof>()->l_entry, &Hw->fl_profs[0]);
    blk.xlt2.vsig_tbl[5].in_use = 1;
    halv_list_add_tail(&Allocate<halv_vsig_prof>()->list, &blk.xlt2.vsig_tbl[5].prop_lst);
    // The last element of three tables is set, so a clear that takes an element count for a byte
    // count would leave at least one of them behind. For the sequences that is 255 * 48 + 47 =
    // 12,287 of 12,288 words.
    blk.xlt1.t[1023] = 3;
    blk.es.t[255 * 48 + 47].off = 7;
    blk.prof.t[511].prof_id = 2;

    halv_clear_hw_tbls(Hw.get());
    EXPECT_EQ(blk.xlt1.t, xlt1);
    EXPECT_EQ(blk.xlt1.t[1023], 0);
    EXPECT_EQ(uint16_t{blk.es.t[255 * 48 + 47].off}, 0);
    EXPECT_EQ(blk.prof.t[511].prof_id, 0);
    EXPECT_EQ(blk.xlt2.vsig_tbl[5].in_use, 0);
    EXPECT_TRUE(halv_list_empty(&blk.xlt2.vsig_tbl[5].prop_lst));
    EXPECT_TRUE(halv_list_empty(&blk.es.prof_map));
    EXPECT_TRUE(halv_list_empty(&Hw->fl_profs[0]));
    // What describes the tables has to outlive their contents: without the set-up mark and the
    // sequence width the block could not be used again without a new init.
    EXPECT_EQ(blk.is_list_init, 1);
    EXPECT_EQ(blk.es.fvw, 48);
    halv_list_add_tail(&Allocate<halv_prof_map>()->list, &blk.es.prof_map);  // freed by the release
    halv_clear_hw_tbls(nullptr);
}

// ---- package copy ----

TEST(HalvPipePackageTest, FreeSegDropsTheCopyAndTheSegment) {
    auto hw = NewHw();
    hw->pkg_copy = static_cast<uint8_t*>(halv_malloc(hw.get(), 256));
    hw->pkg_size = 256;
    // The segment is a pointer into the copy and not an allocation of its own. It must be dropped
    // together with the copy and must not be freed separately.
    hw->seg = reinterpret_cast<halv_seg*>(hw->pkg_copy + 16);
    halv_free_seg(hw.get());
    EXPECT_EQ(hw->pkg_copy, nullptr);
    EXPECT_EQ(hw->pkg_size, 0u);
    EXPECT_EQ(hw->seg, nullptr);
    // All fields are null or zero by now, so the repeated call has nothing to free.
    halv_free_seg(hw.get());
    halv_free_seg(nullptr);
}

// ---- VSI contexts ----

TEST(HalvPipeVsiTest, ClearFreesContextAndQueueArrays) {
    auto hw = NewHw();
    auto* vsi = Allocate<halv_vsi_ctx>();
    // Two slots with empty ones between them: the clean-up has to go through the whole array and
    // pass over null entries, not stop at the first.
    vsi->lan_q_ctx[0] = static_cast<halv_q_ctx*>(halv_calloc(hw.get(), 4, sizeof(halv_q_ctx)));
    vsi->lan_q_ctx[7] = static_cast<halv_q_ctx*>(halv_calloc(hw.get(), 2, sizeof(halv_q_ctx)));
    // 767 is the last valid index, the counterpart of the 768 that is refused below.
    hw->vsi_ctx[767] = vsi;
    auto* other = Allocate<halv_vsi_ctx>();
    hw->vsi_ctx[3] = other;

    halv_clear_vsi_ctx(hw.get(), 768);  // out of range: nothing
    halv_clear_vsi_ctx(hw.get(), 4);    // empty: nothing
    EXPECT_EQ(hw->vsi_ctx[767], vsi);
    EXPECT_EQ(hw->vsi_ctx[3], other);
    // Clearing one context must leave its slot null, so that the repeat below and the later
    // clearing of all slots do not free it twice.
    halv_clear_vsi_ctx(hw.get(), 767);
    EXPECT_EQ(hw->vsi_ctx[767], nullptr);
    EXPECT_EQ(hw->vsi_ctx[3], other);
    halv_clear_vsi_ctx(hw.get(), 767);  // twice

    halv_clear_all_vsi_ctx(hw.get());
    EXPECT_EQ(hw->vsi_ctx[3], nullptr);
    halv_clear_all_vsi_ctx(hw.get());
    halv_clear_all_vsi_ctx(nullptr);
    halv_clear_vsi_ctx(nullptr, 3);
}

// ---- recipes ----

TEST(HalvPipeRecipeTest, DefaultRecipesEachTheirOwnRoot) {
    // The function allocates the array and hands it over through the pointer; the caller then owns
    // it, and this test frees it once the checks are done.
    auto hw = NewHw();
    halv_sw_recipe* recps = nullptr;
    ASSERT_EQ(halv_init_def_sw_recp(hw.get(), &recps), HALV_SUCCESS);
    ASSERT_NE(recps, nullptr);
    for (uint32_t i = 0; i < HALV_MAX_NUM_RECIPES; ++i) {
        SCOPED_TRACE(i);
        // Each recipe names itself as root, yet is_root stays 0: the root number is a default and
        // does not mean that the recipe is in use as one.
        EXPECT_EQ(recps[i].root_rid, i);
        EXPECT_EQ(recps[i].is_root, 0);
        EXPECT_EQ(recps[i].root_buf, nullptr);
        EXPECT_TRUE(halv_list_empty(&recps[i].filt_rules));
        EXPECT_TRUE(halv_list_empty(&recps[i].filt_replay_rules));
        EXPECT_TRUE(halv_list_empty(&recps[i].rg_list));
    }
    halv_free(hw.get(), recps);
    EXPECT_EQ(halv_init_def_sw_recp(hw.get(), nullptr), HALV_ERR_PARAM);
}

TEST(HalvPipeRecipeTest, RemoveReplayRulesFreesEveryKindAndKeepsRuleLists) {
    auto hw = NewHw();
    halv_switch_info sw{};
    ASSERT_EQ(halv_init_def_sw_recp(hw.get(), &sw.recp_list), HALV_SUCCESS);
    halv_sw_recipe& plain = sw.recp_list[1];
    halv_list_add_tail(&Allocate<halv_fltr_mgmt_list_entry>()->list_entry, &plain.filt_replay_rules);
    halv_list_add_tail(&Allocate<halv_fltr_mgmt_list_entry>()->list_entry, &plain.filt_replay_rules);
    // This rule goes on the ordinary rule list. The test keeps the pointer because the call under
    // test must leave the rule alone, and the test has to free it afterwards.
    auto* rule = Allocate<halv_fltr_mgmt_list_entry>();
    halv_list_add_tail(&rule->list_entry, &plain.filt_rules);
    halv_sw_recipe& advanced = sw.recp_list[63];
    // The mark says that this recipe's lists hold advanced records. Those own a second allocation,
    // lkups, which has to be freed with them; treating them as plain records would leak it.
    advanced.adv_rule = 1;
    auto* adv = Allocate<halv_adv_fltr_mgmt_list_entry>();
    adv->lkups_cnt = 3;
    adv->lkups = static_cast<halv_adv_lkup_elem*>(halv_calloc(hw.get(), 3, sizeof(halv_adv_lkup_elem)));
    halv_list_add_tail(&adv->list_entry, &advanced.filt_replay_rules);

    halv_rm_sw_replay_rule_info(&sw);
    EXPECT_TRUE(halv_list_empty(&plain.filt_replay_rules));
    EXPECT_TRUE(halv_list_empty(&advanced.filt_replay_rules));
    EXPECT_EQ(plain.filt_rules.next, &rule->list_entry);  // rule lists are not replay lists
    halv_rm_sw_replay_rule_info(&sw);                     // twice
    halv_rm_sw_replay_rule_info(nullptr);
    // A zeroed switch record has a null recipe array, which the call must notice before it walks
    // the recipes.
    halv_switch_info empty{};
    halv_rm_sw_replay_rule_info(&empty);  // no recipes

    // The rule is unlinked first, while the recipe array that holds its list head still exists,
    // and then both are freed.
    halv_list_del(&rule->list_entry);
    halv_free(hw.get(), rule);
    halv_free(hw.get(), sw.recp_list);
}

// ---- aggregators and scheduler clean-up without a tree ----

TEST(HalvPipeSchedTest, ClearAggFreesRecordsAndTheirVsis) {
    auto hw = NewHw();
    // The list head is still zeroed here, with null links instead of links to itself. A walk that
    // trusts it would follow a null pointer.
    halv_sched_clear_agg(hw.get());  // a list never set up
    halv_list_init_head(&hw->agg_list);
    // The first aggregator gets one VSI entry and the second two. The entries hang on the record
    // itself, so they have to go before the record is freed.
    for (int i = 0; i < 2; ++i) {
        auto* agg = Allocate<halv_agg_record>();
        halv_list_init_head(&agg->agg_vsi_list);
        for (int v = 0; v < i + 1; ++v) {
            halv_list_add_tail(&Allocate<halv_agg_vsi_entry>()->list_entry, &agg->agg_vsi_list);
        }
        halv_list_add_tail(&agg->list_entry, &hw->agg_list);
    }
    halv_sched_clear_agg(hw.get());
    // The head must be left as a valid empty list, since the next call walks it again.
    EXPECT_TRUE(halv_list_empty(&hw->agg_list));
    halv_sched_clear_agg(hw.get());
    halv_sched_clear_agg(nullptr);
}

TEST(HalvPipeSchedTest, CleanupAllWithoutTreesFreesLayerCopy) {
    auto hw = NewHw();
    halv_sched_cleanup_all(hw.get());  // no port records
    hw->layer_info = static_cast<halv_aqc_layer_props*>(halv_calloc(hw.get(), 9, sizeof(halv_aqc_layer_props)));
    hw->sched_layers = 9;
    hw->sched_res_bytes[1] = 3;
    // The port record is a local variable: the clean-up may empty it but must not free it. Its
    // root is null, so this covers the path with a port but no tree.
    halv_port_info port{};
    port.hw = hw.get();
    hw->port_info = &port;
    halv_sched_cleanup_all(hw.get());
    EXPECT_EQ(hw->layer_info, nullptr);
    EXPECT_EQ(hw->sched_layers, 0);
    EXPECT_EQ(hw->sched_res_bytes[1], 0);
    // The layer copy is gone and its pointer null, so the repeat must not free it again.
    halv_sched_cleanup_all(hw.get());
    halv_sched_cleanup_all(nullptr);
    halv_sched_clear_port(nullptr);
}

// ---- the scheduler tree on the emulated adapter ----

class HalvPipeTreeTest : public HalvAdapterTest {
protected:
    // Opens the emulated adapter with extra model keys and attaches a port record. It can be
    // called several times in a test, provided TearDown runs in between. A failed ASSERT in here
    // returns from this helper and not from the test.
    void Start(const std::string& keys = "", bool full_init = true) {
        ASSERT_NO_FATAL_FAILURE(OpenHalv({.Functions = std::string(kHalvFunction) + " " + keys + "\n"}));
        Hw().full_init = full_init ? 1 : 0;
        // What the scheduler-resources query leaves: room for 4 children on every layer but the last.
        for (uint32_t layer = 0; layer + 1 < HALV_TXSCHED_MAX_LAYERS; ++layer) Hw().max_children[layer] = 4;
        // The test owns the port record and the hardware record just points at it, which is why
        // TearDown has to cut that link.
        Port = std::make_unique<halv_port_info>();
        Port->hw = &Hw();
        Hw().port_info = Port.get();
    }
    // The order matters: the clean-up may send firmware commands, so the adapter must still be
    // open, and it reads the port record, so that must still exist. Only then is the pointer
    // cleared, the record freed and the adapter closed. Tests that loop over cases call this
    // themselves; the call that follows from the test framework then finds Port null and skips the
    // first part.
    void TearDown() override {
        if (Port && Host) {
            halv_sched_cleanup_all(&Hw());
            Hw().port_info = nullptr;
        }
        Port.reset();
        HalvAdapterTest::TearDown();
    }

    std::unique_ptr<halv_port_info> Port;
};

TEST_F(HalvPipeTreeTest, InitPort_WithoutFullInit_DoesNothing) {
    Start("", false);
    // Without full initialisation the call reports success and sends no topology query, so success
    // alone does not mean that a tree exists. sched_ready and root tell.
    EXPECT_EQ(halv_sched_init_port(Port.get()), HALV_SUCCESS);
    EXPECT_EQ(Commands(halv_aqc_opc_get_dflt_topo), 0u);
    EXPECT_EQ(Port->root, nullptr);
    EXPECT_EQ(Port->sched_ready, 0);
    EXPECT_EQ(halv_sched_init_port(nullptr), HALV_ERR_PARAM);
}

// Default topology: root, traffic class, entry point, five scheduling elements, leaf (TEIDs 0x100
// to 0x108). The leaf and the chain from the entry point down are removed; root and class stay.
TEST_F(HalvPipeTreeTest, InitPort_BuildsTreeAndClearFreesIt) {
    Start();
    ASSERT_EQ(halv_sched_init_port(Port.get()), HALV_SUCCESS);
    EXPECT_EQ(Port->sched_ready, 1);
    // Layers count from 0 along the branch: the root is 0, the traffic class 1 and the entry point
    // 2.
    EXPECT_EQ(Hw().sw_entry_point_layer, 2);
    // The element 0x107 is itself removed afterwards, so this value is a record of the default
    // topology and not a key to a node in the tree.
    EXPECT_EQ(Port->last_node_teid, 0x107u);  // the element before the leaf
    ASSERT_NE(Port->root, nullptr);
    EXPECT_EQ(Port->root->info.node_teid, 0x100u);
    EXPECT_EQ(Port->root->info.data.elem_type, HALV_AQC_ELEM_TYPE_ROOT_PORT);
    ASSERT_EQ(Port->root->num_children, 1);
    const halv_sched_node* tc = Port->root->children[0];
    EXPECT_EQ(tc->info.node_teid, 0x101u);
    EXPECT_EQ(tc->info.data.elem_type, HALV_AQC_ELEM_TYPE_TC);
    EXPECT_EQ(tc->info.data.cir_bw_weight, 4);  // the queried element is stored
    EXPECT_EQ(tc->tx_sched_layer, 1);
    EXPECT_EQ(tc->parent, Port->root);
    EXPECT_EQ(tc->num_children, 0);
    EXPECT_EQ(halv_sched_find_node_by_teid(Port->root, 0x101), tc);
    // 0x102 was the entry point. A lookup that still found it would mean that the mirror kept a
    // node the firmware has already deleted.
    EXPECT_EQ(halv_sched_find_node_by_teid(Port->root, 0x102), nullptr);
    // The root is taken from the topology reply. The eight elements below it, 0x101 to 0x108, are
    // each queried once.
    EXPECT_EQ(Commands(halv_aqc_opc_query_sched_elems), 8u);
    EXPECT_EQ(Commands(halv_aqc_opc_delete_sched_elems), 7u);  // the leaf, then 0x107 up to 0x102
    EXPECT_EQ(Adapter().SchedRemoved.size(), 7u);

    // Clearing a port frees the local mirror and sends no delete commands, as the unchanged count
    // of 7 shows.
    halv_sched_clear_port(Port.get());
    EXPECT_EQ(Port->root, nullptr);
    EXPECT_EQ(Port->sched_ready, 0);
    EXPECT_EQ(Commands(halv_aqc_opc_delete_sched_elems), 7u);  // root and class stay in the firmware
    halv_sched_clear_port(Port.get());                          // twice
}

// Release with a built tree: the whole mirror goes (LeakSanitizer), and so do rate-limit profiles.
TEST_F(HalvPipeTreeTest, CleanupAll_FreesTreeAndProfiles) {
    Start();
    ASSERT_EQ(halv_sched_init_port(Port.get()), HALV_SUCCESS);
    auto* profile = Allocate<halv_rl_profile>();
    // The profile hangs on the list of layer 3, so the clean-up has to go through the layers'
    // lists and not just the first.
    halv_list_add_tail(&profile->list_entry, &Hw().rl_prof_list[3]);
    halv_sched_cleanup_all(&Hw());
    EXPECT_EQ(Port->root, nullptr);
    EXPECT_TRUE(halv_list_empty(&Hw().rl_prof_list[3]));
    // Unlike the tree, a rate-limit profile is also removed in the firmware, with one command for
    // the one profile.
    EXPECT_EQ(Commands(halv_aqc_opc_remove_rl_profiles), 1u);
}

TEST_F(HalvPipeTreeTest, InitPort_LastNodeTeidOfShortBranches) {
    // With three elements the one before the leaf counts, 0x101 and not 0x102. With two, the
    // element before the leaf would be the root 0x100, but the leaf's own 0x101 is recorded. A
    // lone root records itself.
    const struct {
        const char* Keys;
        uint32_t LastNodeTeid;
    } cases[] = {
        {"sched_elems=2", 0x101},  // root and leaf: the leaf
        {"sched_elems=3", 0x101},  // root, class and leaf: the class
        {"sched_elems=1", 0x100},  // the root alone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(c.Keys);
        ASSERT_EQ(halv_sched_init_port(Port.get()), HALV_SUCCESS);
        EXPECT_EQ(Port->last_node_teid, c.LastNodeTeid);
        // Following first children meets no leaf.
        for (const halv_sched_node* node = Port->root; node != nullptr;
             node = node->num_children != 0 ? node->children[0] : nullptr) {
            EXPECT_NE(node->info.data.elem_type, HALV_AQC_ELEM_TYPE_LEAF);
        }
        // Closes this case's adapter so that the next Start opens one with other keys.
        TearDown();
    }
}

TEST_F(HalvPipeTreeTest, InitPort_UnexpectedTopologyLeavesNoTree) {
    // The first five rows are replies that arrive but hold counts out of range: the default nine
    // elements are accepted and ten are not. The last two are commands that the firmware refuses,
    // with 0x0400 for the topology and 0x0404 for the element query.
    const struct {
        const char* Keys;
        int32_t Status;
    } cases[] = {
        {"sched_branches=0", HALV_ERR_PARAM},
        {"sched_branches=9", HALV_ERR_PARAM},
        {"fault_0x0400=badcount", HALV_ERR_PARAM},  // 255 branches
        {"sched_elems=0", HALV_ERR_PARAM},
        {"sched_elems=10", HALV_ERR_PARAM},
        {"fault_0x0400=14", HALV_ERR_AQ_ERROR},
        {"fault_0x0404=14", HALV_ERR_AQ_ERROR},  // an element query fails: the root goes again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        Start(c.Keys);
        EXPECT_EQ(halv_sched_init_port(Port.get()), c.Status);
        // The last row fails after the root has been created, so this also checks that a
        // half-built tree is taken down on the way out.
        EXPECT_EQ(Port->root, nullptr);
        EXPECT_EQ(Port->sched_ready, 0);
        TearDown();
    }
}

// A second branch holding only the root adds nothing; a parent without room takes no child.
TEST_F(HalvPipeTreeTest, InitPort_BranchesAndRoom) {
    Start("sched_branches=2");
    ASSERT_EQ(halv_sched_init_port(Port.get()), HALV_SUCCESS);
    EXPECT_EQ(Port->root->num_children, 1);
    TearDown();

    Start();
    // Start has just given every layer but the last room for four, so the zero has to be set after
    // it. The traffic class then finds no place under the root, and the root is removed again.
    Hw().max_children[0] = 0;  // layer properties not read: the root holds no child
    EXPECT_EQ(halv_sched_init_port(Port.get()), HALV_ERR_CFG);
    EXPECT_EQ(Port->root, nullptr);
}

// ---- tables filled from a package ----

namespace pkgt = halvpkgtest;
namespace pl = emu::halvpkg;

// A package image kept for the test, with its device segment.
struct BuiltPackage {
    std::vector<uint8_t> Image;
    // Points into Image's buffer. Moving the struct keeps that buffer and so the pointer; copying
    // it would leave the pointer aimed at the source's image.
    halv_seg* Seg = nullptr;
};

BuiltPackage BuildPackage(const pkgt::Package& package) {
    BuiltPackage built;
    pkgt::Layout layout;
    const std::vector<uint8_t> image = package.Build(&layout);
    // A read past the last image byte then runs off the end of the heap block, where
    // AddressSanitizer can see it.
    built.Image.assign(image.begin(), image.end());  // exactly as long as the image
    // The address is taken after the copy is complete, because it has to point into the kept
    // buffer and not into the local image. Just the first segment is looked up.
    built.Seg = reinterpret_cast<halv_seg*>(built.Image.data() + layout.SegmentOffsets[0]);
    return built;
}

// Wraps the segment in a package of its own, so that the segment at index 0, which BuildPackage
// returns, is this one.
pkgt::Package OneSegment(pkgt::Segment segment) {
    pkgt::Package package;
    package.Segments.push_back(std::move(segment));
    return package;
}

// Two XLT1 sections of 600 entries fill packet types 0-599 from the first and 600-1023 from the
// first 424 bytes of the second, in package order whatever their offset fields say; another block's
// section between them goes to that block. The groups are rebuilt from the result.
TEST_F(HalvPipeRecordTest, FillBlkTbls_SectionsInPackageOrder) {
    pkgt::Segment segment;
    std::vector<uint8_t> second(600);
    // The values run from 1 to 200 and repeat. Entry 423 is 423 % 200 + 1 = 24, and entries 23 and
    // 223 have the same value; these land at packet types 623, 823 and 1,023. The first section's
    // 250 lies outside the range, so the two sections share no group.
    for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i % 200 + 1);
    // The offset field says 500, but the entries must start at packet type 0.
    segment.Add(pl::BlockSection(0, pl::kXlt1), pkgt::ByteTable(500, std::vector<uint8_t>(600, 250)));
    segment.Add(pl::BlockSection(1, pl::kXlt1), pkgt::ByteTable(0, std::vector<uint8_t>(600, 8)));
    segment.Add(pl::BlockSection(0, pl::kXlt1), pkgt::ByteTable(0, second));
    BuiltPackage built = BuildPackage(OneSegment(segment));
    Hw->seg = built.Seg;
    halv_fill_blk_tbls(Hw.get());
    const halv_xlt1& xlt1 = Blk(0).xlt1;
    EXPECT_EQ(xlt1.t[0], 250);
    EXPECT_EQ(xlt1.t[599], 250);
    EXPECT_EQ(xlt1.t[600], 1);
    EXPECT_EQ(xlt1.t[1023], 24);  // entry 423 of the second section
    EXPECT_EQ(Blk(1).xlt1.t[599], 8);
    // Block 1 got a single section of 600 entries, so its table must stay zero from there on; the
    // second block-0 section must not run into it.
    EXPECT_EQ(Blk(1).xlt1.t[600], 0);
    // Groups: 250 holds packet types 0-599, the last one at its head; 24 holds 623, 823 and 1023.
    EXPECT_EQ(xlt1.ptg_tbl[250].in_use, 1);
    EXPECT_EQ(xlt1.ptg_tbl[250].first_ptype, &xlt1.ptypes[599]);
    EXPECT_EQ(xlt1.ptypes[1].next_ptype, &xlt1.ptypes[0]);
    EXPECT_EQ(xlt1.ptypes[1023].ptg, 24);
    EXPECT_EQ(xlt1.ptg_tbl[24].first_ptype, &xlt1.ptypes[1023]);
    EXPECT_EQ(xlt1.ptypes[1023].next_ptype, &xlt1.ptypes[823]);
    EXPECT_EQ(Blk(1).xlt1.ptypes[0].ptg, 8);
    // The image is a local of this test and dies before TearDown runs, so the pointer into it is
    // dropped here.
    Hw->seg = nullptr;
}

// Each table kind from its own data start with its entry size: XLT2 words, 13-byte TCAM entries
// after a 2-byte count, redirection bytes, field vectors of the block's width. VSI groups come back.
TEST_F(HalvPipeRecordTest, FillBlkTbls_EveryTableKind) {
    pkgt::Segment segment;
    // 3 << 13 | 4 is PF 3, group index 4. VSIs 1 and 2 carry it, so the rebuilt group has VSI 2 at
    // its head.
    segment.Add(pl::BlockSection(3, pl::kXlt2), pkgt::WordTable(0, {0, 3 << 13 | 4, 3 << 13 | 4}));
    pkgt::ProfTcamEntry tcam;
    tcam.Address = 0x1FF;
    tcam.Key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    tcam.ProfileId = 77;
    // The same entry twice: checking the second one proves the 13-byte step, since a wrong entry
    // size would read its address and key from shifted bytes.
    segment.Add(pl::BlockSection(3, pl::kProfTcam), pkgt::ProfTcam({tcam, tcam}));
    segment.Add(pl::BlockSection(3, pl::kProfRedir), pkgt::ByteTable(0, {9, 8, 7}));
    segment.Add(pl::BlockSection(3, pl::kFieldVectors),
                pkgt::FieldVectors(0, {pkgt::FieldVector{}, pkgt::FieldVector{{52, 12}}}, 24));
    BuiltPackage built = BuildPackage(OneSegment(segment));
    Hw->seg = built.Seg;
    halv_fill_blk_tbls(Hw.get());
    halv_blk_info& blk = Blk(3);
    EXPECT_EQ(blk.xlt2.t[1], 3 << 13 | 4);
    EXPECT_EQ(blk.xlt2.t[2], 3 << 13 | 4);
    EXPECT_EQ(blk.xlt2.vsig_tbl[4].in_use, 1);
    EXPECT_EQ(blk.xlt2.vsig_tbl[4].first_vsi, &blk.xlt2.vsis[2]);
    EXPECT_EQ(blk.xlt2.vsis[1].changed, 0);
    // The address is the entry's own field, copied as it stands. It does not choose the slot,
    // which is 1 here although the address says 0x1FF.
    EXPECT_EQ(uint16_t{blk.prof.t[1].addr}, 0x1FF);
    EXPECT_EQ(blk.prof.t[1].key[9], 10);
    EXPECT_EQ(blk.prof.t[1].prof_id, 77);
    EXPECT_EQ(blk.prof_redir.t[2], 7);
    EXPECT_EQ(blk.es.t[0].prot_id, 0xFF);
    EXPECT_EQ(uint16_t{blk.es.t[0].off}, 0x1FF);
    // The second vector starts at word 24 because block 3's sequences are 24 words wide. Its first
    // word was set to 52 and 12; the words after it keep the filler that an empty vector has, 0xFF
    // and 0x1FF.
    EXPECT_EQ(blk.es.t[24].prot_id, 52);
    EXPECT_EQ(uint16_t{blk.es.t[24].off}, 12);
    EXPECT_EQ(blk.es.t[25].prot_id, 0xFF);
    Hw->seg = nullptr;
}

// A count field that claims more than the section holds gives only the section's bytes: the next
// section's entries follow on at once. A section at the very end of the image whose count claims
// 4,000 bytes is never read past (AddressSanitizer).
TEST_F(HalvPipeRecordTest, FillTbl_NeverReadsPastASection) {
    pkgt::Segment segment;
    // The section carries 100 bytes but claims 1,000 entries. Were the claim believed, the table
    // would be full before the later section got its turn.
    segment.Add(pl::BlockSection(0, pl::kXlt1), pkgt::ByteTable(0, std::vector<uint8_t>(100, 1), 1000));
    segment.Add(pl::BlockSection(0, pl::kXlt2), pkgt::WordTable(0, {5, 5}, 700));
    segment.Add(pl::BlockSection(0, pl::kXlt1), pkgt::ByteTable(0, std::vector<uint8_t>(10, 2)));
    segment.Add(pl::BlockSection(0, pl::kXlt2), pkgt::WordTable(0, {6}));
    // The image's last buffer: one block-4 field-vector section in its last 100 bytes, whose count
    // claims 41 vectors of 96 bytes.
    pkgt::Buffer last;
    last.Raw = std::vector<uint8_t>(pl::kBufferBytes, 0);
    // The buffer is written by hand: section count and length first, then one section entry with
    // its id, offset and size, then the data in the last 100 bytes. Those hold a four-byte head
    // with the count and one vector of 24 words of four bytes.
    uint8_t* raw = last.Raw->data();
    pl::Put16(raw, 1);
    pl::Put16(raw + 2, pl::kBufferBytes);
    pl::Put32(raw + 4, pl::BlockSection(4, pl::kFieldVectors));
    pl::Put16(raw + 8, pl::kBufferBytes - 100);
    pl::Put16(raw + 10, 100);
    pl::Put16(raw + pl::kBufferBytes - 100, 41);
    raw[pl::kBufferBytes - 96] = 0x21;  // protocol of the first word
    // Fills the vector from its second word to the end of the buffer, so that word 23 can prove
    // that the last whole vector was taken.
    std::fill(raw + pl::kBufferBytes - 92, raw + pl::kBufferBytes, 0x5A);
    segment.Buffers.push_back(last);
    BuiltPackage built = BuildPackage(OneSegment(segment));
    Hw->seg = built.Seg;
    halv_fill_blk_tbls(Hw.get());
    EXPECT_EQ(Blk(0).xlt1.t[99], 1);
    // The 2 at index 100 shows that the next position comes from the entries really copied, 100,
    // and not from the claimed 1,000. Ten more bytes end at 109.
    EXPECT_EQ(Blk(0).xlt1.t[100], 2);
    EXPECT_EQ(Blk(0).xlt1.t[110], 0);
    EXPECT_EQ(Blk(0).xlt2.t[1], 5);
    // The same rule for two-byte entries: two words came from the first section, so the 6 follows
    // at index 2.
    EXPECT_EQ(Blk(0).xlt2.t[2], 6);
    EXPECT_EQ(Blk(0).xlt2.t[3], 0);
    EXPECT_EQ(Blk(4).es.t[0].prot_id, 0x21);
    EXPECT_EQ(Blk(4).es.t[23].resvrd, 0x5A);
    // One of the 41 claimed vectors fits in the section, so the second sequence must stay zero.
    EXPECT_EQ(Blk(4).es.t[24].prot_id, 0);
    Hw->seg = nullptr;
}

TEST_F(HalvPipeRecordTest, FillTbl_WithoutPackageFillsNothing) {
    // 12 is the id of block 0's XLT1 section, base 10 plus 2, so the id is a valid one and it is
    // the null segment that ends the call.
    halv_fill_tbl(Hw.get(), 0, 12);
    EXPECT_EQ(Blk(0).xlt1.t[0], 0);
}

// ---- update packages and tunnels on the emulated adapter ----

class HalvPipeUpdateTest : public HalvAdapterTest {
protected:
    // Opens the adapter with optional fault keys and builds the tables on its hardware record.
    // Callers that go on to use the tables should check for a fatal failure, since an ASSERT in
    // here ends just this function.
    void Start(const std::string& keys = "") {
        ASSERT_NO_FATAL_FAILURE(OpenHalv({.Functions = std::string(kHalvFunction) + " " + keys + "\n"}));
        ASSERT_EQ(halv_init_hw_tbls(&Hw()), HALV_SUCCESS);
    }
    // The tables belong to the hardware record, so they are released while the adapter is still
    // open. The segment pointer is cleared first because it may point into a package image that
    // belongs to the test. The Host check lets a test call this itself between cases.
    void TearDown() override {
        if (Host) {
            Hw().seg = nullptr;
            halv_free_hw_tbls(&Hw());
        }
        HalvAdapterTest::TearDown();
    }
    emu::EmuHalvPipelineState& Fw() { return Adapter().Pipeline; }
    // at() throws when there was no such update, which makes a missing one a test failure instead
    // of an invalid read.
    std::vector<std::pair<uint32_t, uint16_t>> SectionsOf(size_t update) { return Fw().Updates.at(update).Sections; }

    // A change record in a list the test owns.
    halv_chs_chg* Change(halv_list_entry* list, uint32_t type) {
        // The record starts zeroed, so the add flags are off until a test sets them.
        auto* change = Allocate<halv_chs_chg>();
        change->type = type;
        halv_list_add_tail(&change->list_entry, list);
        return change;
    }
    // The list holds addresses of the list_entry member, so the record's start is found by
    // subtracting that member's offset. Each link is taken out before its record is freed. The
    // emptied list can be filled again, which the refusal test does.
    static void FreeChanges(halv_list_entry* list) {
        while (!halv_list_empty(list)) {
            halv_list_entry* link = list->next;
            halv_list_del(link);
            halv_free(nullptr, reinterpret_cast<uint8_t*>(link) - offsetof(halv_chs_chg, list_entry));
        }
    }
};

using SectionList = std::vector<std::pair<uint32_t, uint16_t>>;

// Sections in the order sequences, TCAM entries, XLT1, XLT2, whatever the list order; the firmware
// tables take them.
TEST_F(HalvPipeUpdateTest, UpdProfHw_OneBufferInSectionOrder) {
    Start();
    halv_blk_info& blk = Hw().blk[3];
    // Profile 5 of block 3 starts at word 5 * 24. Of a sequence and a TCAM entry the change record
    // carries just the index; the bytes sent come from these tables.
    blk.es.t[5 * 24] = {0x34, 0x0C, 0};
    ASSERT_EQ(halv_tcam_write_entry(&Hw(), 3, 300, 5, 2, 3 << 13 | 4, nullptr, nullptr, nullptr), HALV_SUCCESS);
    halv_list_entry list;
    halv_list_init_head(&list);
    halv_chs_chg* move = Change(&list, HALV_VSI_MOVE);
    move->vsi = 17;
    // The XLT2 and XLT1 shadows are not written in this test, so the group values that reach the
    // firmware for VSI 17 and packet type 1,000 have to come from the change records.
    move->vsig = 3 << 13 | 4;
    halv_chs_chg* ptg = Change(&list, HALV_PTG_ES_ADD);
    ptg->add_ptg = 1;
    ptg->ptype = 1000;
    ptg->ptg = 2;
    halv_chs_chg* tcam = Change(&list, HALV_TCAM_ADD);
    tcam->add_tcam_idx = 1;
    tcam->tcam_idx = 300;
    halv_chs_chg* es = Change(&list, HALV_PTG_ES_ADD);
    es->add_prof = 1;
    es->prof_id = 5;

    EXPECT_EQ(halv_upd_prof_hw(&Hw(), 3, &list), HALV_SUCCESS);
    ASSERT_EQ(Fw().Updates.size(), 1u);
    // Block 3's ids start at 40. The sizes are a head plus one entry: 4 + 24 * 4 = 100 for a
    // sequence, 2 + 13 = 15 for a TCAM entry, 4 + 1 = 5 for XLT1 and 4 + 2 = 6 for XLT2. The order
    // here is the reverse of much of the list: the VSI move was added first and is sent last.
    EXPECT_EQ(SectionsOf(0), (SectionList{{46, 4 + 24 * 4}, {44, 15}, {42, 5}, {43, 6}}));
    EXPECT_TRUE(Fw().Updates[0].Last);
    EXPECT_EQ(Fw().Tables[46][5][0], 0x34);
    EXPECT_EQ(Fw().Tables[46][5][1], 0x0C);
    const std::vector<uint8_t>& entry = Fw().Tables[44][300];
    // The firmware's entry is two address bytes, ten key bytes and the profile id, so cutting two
    // from the front and one from the end leaves the key.
    EXPECT_EQ(std::vector<uint8_t>(entry.begin() + 2, entry.end() - 1),
              std::vector<uint8_t>(blk.prof.t[300].key, blk.prof.t[300].key + 10));
    EXPECT_EQ(entry.back(), 5);
    EXPECT_EQ(Fw().Tables[42][1000], std::vector<uint8_t>{2});
    // 3 << 13 | 4 is 0x6004, stored low byte first: 4, then 0x60, which is 3 << 5.
    EXPECT_EQ(Fw().Tables[43][17], (std::vector<uint8_t>{4, 3 << 5}));
    EXPECT_EQ(Commands(halv_aqc_opc_update_pkg), 1u);
    FreeChanges(&list);
}

TEST_F(HalvPipeUpdateTest, UpdProfHw_CountsAndRefusals) {
    Start();
    halv_list_entry list;
    halv_list_init_head(&list);
    EXPECT_EQ(halv_upd_prof_hw(&Hw(), 0, &list), HALV_SUCCESS);  // nothing to send
    Change(&list, HALV_PTG_ES_ADD);                                // neither flag: no section
    EXPECT_EQ(halv_upd_prof_hw(&Hw(), 0, &list), HALV_SUCCESS);
    Change(&list, HALV_TCAM_ADD);  // counted, but without its index flag never built
    // Sections are counted before they are built, and a difference between the two numbers ends
    // the call before a command goes out.
    EXPECT_EQ(halv_upd_prof_hw(&Hw(), 0, &list), HALV_ERR_INVAL_SIZE);
    EXPECT_EQ(Commands(halv_aqc_opc_update_pkg), 0u);
    FreeChanges(&list);

    // A change naming a profile past block 4's 32 sequences is refused before anything is sent.
    halv_chs_chg* es = Change(&list, HALV_PTG_ES_ADD);
    es->add_prof = 1;
    // Block 4's sequences are numbered 0 to 31, so 32 is the first that its table does not hold.
    es->prof_id = 32;
    EXPECT_EQ(halv_upd_prof_hw(&Hw(), 4, &list), HALV_ERR_PARAM);
    EXPECT_EQ(Commands(halv_aqc_opc_update_pkg), 0u);
    FreeChanges(&list);
}

TEST_F(HalvPipeUpdateTest, UpdProfHw_FirmwareRefusalIsReturned) {
    // The key makes every update command fail with firmware status 14, which the shared code turns
    // into HALV_ERR_AQ_ERROR.
    Start("fault_0x0C42=14");
    halv_list_entry list;
    halv_list_init_head(&list);
    halv_chs_chg* move = Change(&list, HALV_VSIG_ADD);
    move->vsi = 1;
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    EXPECT_EQ(halv_upd_prof_hw(&Hw(), 0, &list), HALV_ERR_AQ_ERROR);
    const std::vector<std::string> lines = log.Lines(Host->host());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Unable to update HW profile"), lines.end());
    // The update takes the lock before it sends. A failing path that kept it would block the next
    // update.
    EXPECT_EQ(Adapter().Resources[3].Owner, emu::EmuHalvResource::kFree);  // the change lock is back
    FreeChanges(&list);
}

TEST_F(HalvPipeUpdateTest, WriteXlt1Tbl_SendsTheWholeTable) {
    Start();
    halv_blk_info& blk = Hw().blk[4];
    // The last packet type is set, so a table sent short would be noticed.
    blk.xlt1.t[1023] = 6;
    halv_fill_blk_tbls(&Hw());  // groups from the shadow (no package)
    ASSERT_EQ(halv_write_xlt1_tbl(&Hw(), 4), HALV_SUCCESS);
    // One section with a four-byte head and all 1,024 groups, 1,028 bytes; 82 is block 4's base 80
    // plus 2.
    EXPECT_EQ(SectionsOf(0), (SectionList{{82, 1028}}));
    EXPECT_EQ(Fw().Tables[82].size(), 1024u);
    EXPECT_EQ(Fw().Tables[82][1023], std::vector<uint8_t>{6});
    EXPECT_EQ(Fw().Tables[82][0], std::vector<uint8_t>{0});
}

// One update per changed VSI; a refused one keeps its mark and ends the walk.
TEST_F(HalvPipeUpdateTest, WriteChangedXlt2_OneUpdateEachUntilAFailure) {
    // The fault starts after one update has gone through, so VSI 3 succeeds and VSI 700 fails.
    Start("fault_0x0C42=14@1");
    halv_xlt2& xlt2 = Hw().blk[0].xlt2;
    xlt2.vsis[3] = {nullptr, 1, 0x2005};
    xlt2.vsis[700] = {nullptr, 1, 0x2006};
    xlt2.vsis[767] = {nullptr, 1, 0x2007};
    EXPECT_EQ(halv_write_changed_xlt2(&Hw(), 0), HALV_ERR_AQ_ERROR);
    EXPECT_EQ(xlt2.vsis[3].changed, 0);
    EXPECT_EQ(xlt2.vsis[700].changed, 1);
    EXPECT_EQ(xlt2.vsis[767].changed, 1);
    EXPECT_EQ(Fw().Tables[13][3], (std::vector<uint8_t>{0x05, 0x20}));
    // Two commands and not three: VSI 767 is never tried. Both unsent VSIs keep their marks, so
    // another call can send what is missing.
    EXPECT_EQ(Commands(halv_aqc_opc_update_pkg), 2u);
}

// The firmware takes an update whole or refuses it whole when a count or an offset points outside
// what was sent.
TEST_F(HalvPipeUpdateTest, Firmware_RefusesDamagedUpdates) {
    Start();
    // A sound update here has its one section entry at byte 4 and five bytes of data at 12, ending
    // at 17 of 20. Each row breaks one limit: three section entries would end at 4 + 3 * 8 = 28,
    // the third row's data at 16 + 5 = 21, and two entries need 4 + 2 = 6 of the section's 5
    // bytes.
    const struct {
        const char* Name;
        uint16_t Count, Length, Offset, Size, EntryCount;
    } cases[] = {
        {"section table past the length", 3, 20, 12, 5, 1},
        {"no section", 0, 20, 12, 5, 1},
        {"section past the length", 1, 20, 16, 5, 1},
        {"entries past the section", 1, 20, 12, 5, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint8_t> buffer(4096, 0);
        pl::Put16(&buffer[0], c.Count);
        pl::Put16(&buffer[2], c.Length);
        pl::Put32(&buffer[4], pl::BlockSection(0, pl::kXlt1));
        pl::Put16(&buffer[8], c.Offset);
        pl::Put16(&buffer[10], c.Size);
        pl::Put16(&buffer[12], c.EntryCount);  // XLT1: count, offset 0, one group byte
        buffer[16] = 7;
        uint32_t offset = 0, info = 0;
        EXPECT_EQ(halv_aq_update_pkg(&Hw(), reinterpret_cast<halv_buf_hdr*>(buffer.data()), c.Length, true, &offset,
                                     &info, nullptr),
                  HALV_ERR_AQ_ERROR);
        EXPECT_EQ(Hw().cq[HALV_CQ_ADMIN].last_fw_status, 14u);
    }
    // The updates are checked in full before any of them is applied, so four refusals leave no
    // trace at all.
    EXPECT_TRUE(Fw().Updates.empty());
    EXPECT_TRUE(Fw().Tables.empty());
}

// ---- tunnel ports ----

// A package for PF 2: labels for PF 0 and PF 2 (two VXLAN, one GENEVE), boost entries 200-203; the
// label at address 250 has no boost entry.
pkgt::Package TunnelPackage() {
    // Two labels test how the PF number is read. Address 203 has a boost entry and a valid name,
    // so nothing but its PF 0 can exclude it, and PF12 ends in the wanted digit, so the number
    // must be compared as a whole.
    pkgt::Segment segment;
    segment.Add(pl::kSidBoostTcam,
                pkgt::BoostTcam({pkgt::BoostEntry(200), pkgt::BoostEntry(201), pkgt::BoostEntry(202),
                                 pkgt::BoostEntry(203)}));
    segment.AddMetadata(pl::kSidRxParserLabels, pkgt::Labels({{203, "TNL_VXLAN_PF0"},
                                                              {7, "PARSER_START"},
                                                              {200, "TNL_VXLAN_PF2"},
                                                              {201, "TNL_GENEVE_PF2"},
                                                              {202, "TNL_VXLAN_PF2"},
                                                              {250, "TNL_GENEVE_PF2"},
                                                              {5, "TNL_VXLAN_PF12"}}));
    return OneSegment(segment);
}

class HalvPipeTunnelTest : public HalvPipeUpdateTest {
protected:
    // pf_id has to be set before the hints are read, because the labels are chosen by it. The
    // package goes into a member since the tunnel table keeps pointers to its boost entries.
    void Load() {
        ASSERT_NO_FATAL_FAILURE(Start());
        Hw().pf_id = 2;
        Package = BuildPackage(TunnelPackage());
        halv_init_pkg_hints(&Hw(), Package.Seg);
    }
    std::vector<uint8_t> PackageEntry(uint16_t address) {
        const auto entry = pkgt::BoostEntry(address);
        return {entry.begin(), entry.end()};
    }
    // The firmware's boost TCAM entry (section 56, and its copy in 66, which must agree).
    std::vector<uint8_t> FwEntry(uint16_t address) {
        // The two sections are written in the same update, so a difference means that one of them
        // was filled wrongly.
        EXPECT_EQ(Fw().Tables[56][address], Fw().Tables[66][address]);
        return Fw().Tables[56][address];
    }
    // Must outlive the tunnel table's use of it: creating a tunnel reads the original boost entry
    // here, and closing one writes it back.
    BuiltPackage Package;
};

TEST_F(HalvPipeTunnelTest, InitPkgHints_OnlyThisPfsLabels) {
    Load();
    const halv_tnl_table& tnl = Hw().tnl;
    // Four of the seven labels remain, in label order. The one at 250 is kept although it has no
    // boost entry, but with valid at 0, so that no tunnel is placed on it.
    ASSERT_EQ(tnl.count, 4);
    const struct {
        uint32_t Type;
        uint16_t Address;
        uint8_t Valid;
    } expected[] = {{HALV_TNL_VXLAN, 200, 1}, {HALV_TNL_GENEVE, 201, 1}, {HALV_TNL_VXLAN, 202, 1},
                    {HALV_TNL_GENEVE, 250, 0}};
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tnl.tbl[i].type, expected[i].Type);
        EXPECT_EQ(tnl.tbl[i].boost_addr, expected[i].Address);
        EXPECT_EQ(tnl.tbl[i].valid, expected[i].Valid);
        EXPECT_EQ(tnl.tbl[i].in_use, 0);
    }
    EXPECT_EQ(uint16_t{tnl.tbl[0].boost_entry->addr}, 200);
    halv_init_pkg_hints(&Hw(), nullptr);  // a load without a segment clears the table
    EXPECT_EQ(Hw().tnl.count, 0);
}

TEST_F(HalvPipeTunnelTest, AddTunnelHint_AtMostSixteen) {
    Load();
    // Load has already added four hints, so these twenty run past the limit. The surplus is
    // dropped without harm and the count stops at the maximum.
    for (int i = 0; i < 20; ++i) halv_add_tunnel_hint(&Hw(), "TNL_GENEVE_PF2", static_cast<uint16_t>(i));
    EXPECT_EQ(Hw().tnl.count, HALV_TUNNEL_MAX_ENTRIES);
    halv_add_tunnel_hint(&Hw(), "TNL_GENEVE_PF", 1);  // too short: ignored whatever the count
}

TEST_F(HalvPipeTunnelTest, CreateTunnel_WritesThePortKey) {
    Load();
    ASSERT_EQ(halv_create_tunnel(&Hw(), HALV_TNL_VXLAN, 0x12B5), HALV_SUCCESS);
    ASSERT_EQ(Fw().Updates.size(), 1u);
    // One boost entry is 88 bytes, so each section is 4 + 88 = 92 bytes.
    EXPECT_EQ(SectionsOf(0), (SectionList{{56, 92}, {66, 92}}));
    // The package's entry is the starting point and four bytes change. The port 0x12B5 is stored
    // low byte first: its complement, 0x4A and 0xED, goes into the key half, and 0xB5 and 0x12
    // themselves into the inverse half 20 bytes later. These are the same bit pairs as in the
    // profile TCAM.
    std::vector<uint8_t> expected = PackageEntry(200);
    expected[19] = 0x4A;
    expected[20] = 0xED;
    expected[39] = 0xB5;
    expected[40] = 0x12;
    EXPECT_EQ(FwEntry(200), expected);
    const halv_tnl_entry& entry = Hw().tnl.tbl[0];
    EXPECT_EQ(entry.port, 0x12B5);
    EXPECT_EQ(entry.in_use, 1);
    EXPECT_EQ(entry.ref, 1);
    // The package copy is untouched.
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(entry.boost_entry),
                                   reinterpret_cast<uint8_t*>(entry.boost_entry) + 88),
              PackageEntry(200));

    uint16_t port = 0, index = 0;
    // Starts at a value that is not the expected type, so a call that reports success without
    // writing the type is noticed.
    uint32_t type = 9;
    EXPECT_TRUE(halv_get_open_tunnel_port(&Hw(), HALV_TNL_ANY, &port));
    EXPECT_EQ(port, 0x12B5);
    EXPECT_FALSE(halv_get_open_tunnel_port(&Hw(), HALV_TNL_GENEVE, &port));
    EXPECT_TRUE(halv_tunnel_port_in_use(&Hw(), 0x12B5, &index));
    EXPECT_EQ(index, 0);
    EXPECT_TRUE(halv_tunnel_get_type(&Hw(), 0x12B5, &type));
    EXPECT_EQ(type, HALV_TNL_VXLAN);
    // The index pointer is optional: a caller that just wants yes or no passes null.
    EXPECT_FALSE(halv_tunnel_port_in_use(&Hw(), 4790, nullptr));
}

TEST_F(HalvPipeTunnelTest, CreateTunnel_NoFreeEntryOfTheType) {
    Load();
    ASSERT_EQ(halv_create_tunnel(&Hw(), HALV_TNL_GENEVE, 6081), HALV_SUCCESS);
    // The second GENEVE label has no boost entry in the package.
    EXPECT_EQ(halv_create_tunnel(&Hw(), HALV_TNL_GENEVE, 6082), HALV_ERR_OUT_OF_RANGE);
    // The refusal comes from the tunnel table alone; no command was sent for the second port.
    EXPECT_EQ(Fw().Updates.size(), 1u);
}

TEST_F(HalvPipeTunnelTest, DestroyTunnel_ReferenceCounted) {
    Load();
    ASSERT_EQ(halv_create_tunnel(&Hw(), HALV_TNL_VXLAN, 4789), HALV_SUCCESS);
    // Opening a port that is already open raises its reference count and sends no update, which
    // the unchanged count of 1 confirms.
    ASSERT_EQ(halv_create_tunnel(&Hw(), HALV_TNL_VXLAN, 4789), HALV_SUCCESS);
    EXPECT_EQ(Fw().Updates.size(), 1u);
    EXPECT_EQ(Hw().tnl.tbl[0].ref, 2);
    ASSERT_EQ(halv_destroy_tunnel(&Hw(), 4789, false), HALV_SUCCESS);
    EXPECT_EQ(Fw().Updates.size(), 1u);
    EXPECT_EQ(Hw().tnl.tbl[0].ref, 1);
    EXPECT_TRUE(halv_tunnel_port_in_use(&Hw(), 4789, nullptr));
    // The last reference is gone, so this close does reach the firmware. It writes the package's
    // original entry back to address 200 instead of clearing it.
    ASSERT_EQ(halv_destroy_tunnel(&Hw(), 4789, false), HALV_SUCCESS);
    ASSERT_EQ(Fw().Updates.size(), 2u);
    EXPECT_EQ(SectionsOf(1), (SectionList{{56, 92}, {66, 92}}));
    EXPECT_EQ(FwEntry(200), PackageEntry(200));
    EXPECT_EQ(Hw().tnl.tbl[0].in_use, 0);
    EXPECT_EQ(Hw().tnl.tbl[0].port, 0);
    EXPECT_EQ(halv_destroy_tunnel(&Hw(), 4789, false), HALV_ERR_PARAM);  // not open
    EXPECT_EQ(Fw().Updates.size(), 2u);
}

TEST_F(HalvPipeTunnelTest, DestroyTunnel_AllInOneUpdate) {
    Load();
    ASSERT_EQ(halv_create_tunnel(&Hw(), HALV_TNL_VXLAN, 4789), HALV_SUCCESS);
    ASSERT_EQ(halv_create_tunnel(&Hw(), HALV_TNL_GENEVE, 6081), HALV_SUCCESS);
    ASSERT_EQ(halv_create_tunnel(&Hw(), HALV_TNL_VXLAN, 8472), HALV_SUCCESS);
    ASSERT_EQ(halv_create_tunnel(&Hw(), HALV_TNL_VXLAN, 8472), HALV_SUCCESS);  // two references
    // With the last argument true the port number is not used and the reference counts are
    // ignored: port 8472, opened twice, closes at once.
    ASSERT_EQ(halv_destroy_tunnel(&Hw(), 0, true), HALV_SUCCESS);
    ASSERT_EQ(Fw().Updates.size(), 4u);
    // Three entries in one section: 4 + 3 * 88 = 268 bytes. Together with the three creates this
    // makes four updates.
    EXPECT_EQ(SectionsOf(3), (SectionList{{56, 268}, {66, 268}}));
    for (uint16_t address : {200, 201, 202}) EXPECT_EQ(FwEntry(address), PackageEntry(address));
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Hw().tnl.tbl[i].in_use, 0);
        EXPECT_EQ(Hw().tnl.tbl[i].ref, 0);
        EXPECT_EQ(Hw().tnl.tbl[i].marked, 0);
    }
    // No port is open any more, so closing all of them is refused like closing an unknown port.
    EXPECT_EQ(halv_destroy_tunnel(&Hw(), 0, true), HALV_ERR_PARAM);
}

// A refused close leaves nothing chosen behind: a later close of one port closes that port only.
TEST_F(HalvPipeTunnelTest, DestroyTunnel_RefusedCloseMarksNothing) {
    // The fault lets two updates pass and then fails one: both creates succeed, the close of all
    // ports fails, and the close after that works again. Load is not used because it takes no
    // keys.
    ASSERT_NO_FATAL_FAILURE(Start("fault_0x0C42=14:1@2"));
    Hw().pf_id = 2;
    Package = BuildPackage(TunnelPackage());
    halv_init_pkg_hints(&Hw(), Package.Seg);
    ASSERT_EQ(halv_create_tunnel(&Hw(), HALV_TNL_VXLAN, 4789), HALV_SUCCESS);
    ASSERT_EQ(halv_create_tunnel(&Hw(), HALV_TNL_GENEVE, 6081), HALV_SUCCESS);
    EXPECT_EQ(halv_destroy_tunnel(&Hw(), 0, true), HALV_ERR_AQ_ERROR);
    EXPECT_TRUE(halv_tunnel_port_in_use(&Hw(), 4789, nullptr));
    // Marks left over from the failed close would take port 6081 along here, although just 4789 is
    // named.
    ASSERT_EQ(halv_destroy_tunnel(&Hw(), 4789, false), HALV_SUCCESS);
    EXPECT_FALSE(halv_tunnel_port_in_use(&Hw(), 4789, nullptr));
    EXPECT_TRUE(halv_tunnel_port_in_use(&Hw(), 6081, nullptr));
    EXPECT_EQ(Hw().tnl.tbl[1].ref, 1);
}

// After a reset the firmware has lost the ports: every open port is written again, each keeping
// its reference count.
TEST_F(HalvPipeTunnelTest, ReplayTunnels_WritesOpenPortsAgain) {
    Load();
    ASSERT_EQ(halv_create_tunnel(&Hw(), HALV_TNL_VXLAN, 4789), HALV_SUCCESS);
    ASSERT_EQ(halv_create_tunnel(&Hw(), HALV_TNL_VXLAN, 4789), HALV_SUCCESS);
    ASSERT_EQ(halv_create_tunnel(&Hw(), HALV_TNL_GENEVE, 6081), HALV_SUCCESS);
    // Stands in for the reset: the firmware's tables are emptied while the driver's tunnel table
    // still lists both ports as open.
    Fw().Tables.clear();
    Fw().Updates.clear();
    EXPECT_EQ(halv_replay_tunnels(&Hw()), HALV_SUCCESS);
    ASSERT_EQ(Fw().Updates.size(), 4u);  // a close and an open per port
    EXPECT_EQ(FwEntry(200)[39], 4789 & 0xFF);
    EXPECT_EQ(FwEntry(201)[40], 6081 >> 8);
    // The port was written again once but still counts two references, so the count has to be
    // carried across the close and the open.
    EXPECT_EQ(Hw().tnl.tbl[0].ref, 2);
    EXPECT_EQ(Hw().tnl.tbl[1].ref, 1);
    EXPECT_EQ(Hw().tnl.tbl[0].port, 4789);
}

TEST_F(HalvPipeTunnelTest, ReplayTunnels_FailureIsReturnedAndLogged) {
    // The create passes and later updates fail, so the replay breaks at its first step, the close.
    ASSERT_NO_FATAL_FAILURE(Start("fault_0x0C42=14@1"));
    Hw().pf_id = 2;
    Package = BuildPackage(TunnelPackage());
    halv_init_pkg_hints(&Hw(), Package.Seg);
    ASSERT_EQ(halv_create_tunnel(&Hw(), HALV_TNL_VXLAN, 0x12B5), HALV_SUCCESS);
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    EXPECT_EQ(halv_replay_tunnels(&Hw()), HALV_ERR_AQ_ERROR);
    const std::vector<std::string> lines = log.Lines(Host->host());
    // 0xffffff9c is -100 as an unsigned number, the status of a refused command, and 0x12b5 is the
    // port.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ERR: 0xffffff9c - destroy tunnel port 0x12b5"), lines.end());
}

// ---- VLAN mode ----

class HalvPipeVlanTest : public HalvPipeUpdateTest {
protected:
    // The firmware runs a package whose parser metadata initialisation says whether double VLAN
    // mode is supported; the port record is there for the port parameters.
    void StartWith(bool package_dvm, const std::string& keys = "") {
        // The package is placed in the adapter's own state as the active one, because the code
        // under test asks the firmware for it and does not look at the driver's copy.
        ASSERT_NO_FATAL_FAILURE(Start(keys));
        pkgt::Buffer buffer;
        buffer.Sections.push_back({pl::kSidMetaInit, pkgt::MetaInit(package_dvm), std::nullopt, std::nullopt});
        Adapter().Package.Active = {pkgt::BufferBytes(buffer)};
        Port.hw = &Hw();
        Hw().port_info = &Port;
    }
    // The pointer to the fixture's port record is removed first, so the release in the base class
    // does not meet it.
    void TearDown() override {
        if (Host) Hw().port_info = nullptr;
        HalvPipeUpdateTest::TearDown();
    }
    bool LogHas(const std::string& text) {
        const std::vector<std::string> lines = Log.Lines(Host->host());
        // The whole line must be equal; a part of one does not count.
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    halv_port_info Port{};
    DebugLogCapture Log;
};

TEST_F(HalvPipeVlanTest, SetVlanMode_PackageWithoutDvmCostsOneUpload) {
    StartWith(false);
    Fw().DoubleVlan = true;
    Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    EXPECT_EQ(halv_set_vlan_mode(&Hw()), HALV_SUCCESS);
    EXPECT_EQ(Adapter().Package.Uploads, std::vector<uint32_t>{pl::kSidMetaInit});
    // Nothing else was sent (but the binding of the tools queue that precedes the first command).
    EXPECT_EQ(Adapter().Commands - Commands(halv_aqc_opc_set_pf_context), 1u);
    // The package is asked before the firmware's VLAN mode is. Once it lacks support no mode
    // command follows, even though the firmware itself is set to double VLAN, and the result is
    // still success.
    EXPECT_TRUE(Fw().Sequence.empty());
    EXPECT_TRUE(LogHas("FLEXPAK doesn't support DVM"));
}

// Both support it: the port parameters with a zero flags word, then the single-VLAN parameters.
TEST_F(HalvPipeVlanTest, SetVlanMode_BothSupportIt) {
    StartWith(true);
    Fw().DoubleVlan = true;
    EXPECT_EQ(halv_set_vlan_mode(&Hw()), HALV_SUCCESS);
    // The mode query 0x020D comes first, then the port parameters 0x0203, then the mode itself
    // 0x020C. The failure test below stops this chain at each link.
    EXPECT_EQ(Fw().Sequence, (std::vector<uint16_t>{0x020D, 0x0203, 0x020C}));
    EXPECT_EQ(Fw().PortParamFlags, std::vector<uint16_t>{0});
    ASSERT_EQ(Fw().VlanModeSets.size(), 1u);
    // The whole parameter block is compared, so every byte other than the three set below must be
    // zero.
    std::vector<uint8_t> expected(HALV_VLAN_MODE_PARAMS_SIZE, 0);
    expected[1] = 4;
    expected[66] = 0x10;
    expected[69] = 0x11;
    EXPECT_EQ(Fw().VlanModeSets[0], expected);
    halv_post_pkg_dwnld_vlan_mode_cfg(&Hw());
    EXPECT_FALSE(halv_is_dvm_ena(&Hw()));  // the firmware now runs single VLAN mode
}

// Without firmware support nothing is configured and the result is still 0.
TEST_F(HalvPipeVlanTest, SetVlanMode_FirmwareWithoutDvm) {
    StartWith(true);
    Fw().VlanModeSupported = false;
    Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    EXPECT_EQ(halv_set_vlan_mode(&Hw()), HALV_SUCCESS);
    EXPECT_EQ(Commands(halv_aqc_opc_get_vlan_mode), 1u);
    EXPECT_EQ(Commands(0x0203), 0u);
    EXPECT_EQ(Commands(halv_aqc_opc_set_vlan_mode), 0u);
    EXPECT_TRUE(LogHas("Failed to get VLAN mode, status -100"));
    EXPECT_TRUE(LogHas("FW doesn't support DVM"));
    // A stale 1 is planted, so the false below has to come from the refresh and not from the
    // field's initial value.
    Hw().dvm_ena = 1;
    halv_post_pkg_dwnld_vlan_mode_cfg(&Hw());
    EXPECT_FALSE(halv_is_dvm_ena(&Hw()));
}

TEST_F(HalvPipeVlanTest, SetVlanMode_FailuresOfEachStep) {
    const struct {
        const char* Keys;
        int32_t Status;
        // The commands the firmware accepted, in order. A refused one is not in the list, which is
        // why the row that fails 0x0203 expects just the query 0x020D.
        std::vector<uint16_t> Sequence;
        const char* Line;
    } cases[] = {
        {"fault_0x0C41=14", HALV_SUCCESS, {}, "Failed to get supported VLAN mode, status -100"},
        {"fault_0x0203=14", HALV_ERR_AQ_ERROR, {0x020D}, "Failed to set port parameters for single VLAN mode"},
        {"fault_0x020C=14", HALV_ERR_AQ_ERROR, {0x020D, 0x0203}, "Failed to configure port in single VLAN mode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        StartWith(true, c.Keys);
        // The adapter is new in every round, so the log capture has to be started again after it
        // is opened.
        Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
        // The first row still succeeds: a failed upload of the package section counts as a package
        // without double VLAN support. The other two fail in steps that are needed to set the
        // mode, so their errors are returned.
        EXPECT_EQ(halv_set_vlan_mode(&Hw()), c.Status);
        EXPECT_EQ(Fw().Sequence, c.Sequence);
        EXPECT_TRUE(LogHas(c.Line));
        TearDown();
    }
}

// Without a port record the port parameters cannot be set: refused, nothing sent.
TEST_F(HalvPipeVlanTest, SetVlanMode_WithoutPortRecord) {
    StartWith(true);
    Hw().port_info = nullptr;
    EXPECT_EQ(halv_set_vlan_mode(&Hw()), HALV_ERR_PARAM);
    // The support query needs no port record and has already gone out when the missing record is
    // noticed; neither of the two setting commands follows.
    EXPECT_EQ(Fw().Sequence, std::vector<uint16_t>{0x020D});
}

TEST_F(HalvPipeVlanTest, PostDownload_CachedFlagFollowsTheFirmware) {
    // The first two queries work and the third fails, one for each refresh below.
    StartWith(true, "fault_0x020D=14@2");
    Fw().DoubleVlan = true;
    halv_post_pkg_dwnld_vlan_mode_cfg(&Hw());
    EXPECT_TRUE(halv_is_dvm_ena(&Hw()));
    Fw().DoubleVlan = false;
    halv_post_pkg_dwnld_vlan_mode_cfg(&Hw());
    EXPECT_FALSE(halv_is_dvm_ena(&Hw()));
    // The firmware is back in double VLAN mode, so the false below can come just from the failed
    // query: without an answer the flag falls back to single VLAN.
    Fw().DoubleVlan = true;
    halv_post_pkg_dwnld_vlan_mode_cfg(&Hw());  // the query fails
    EXPECT_FALSE(halv_is_dvm_ena(&Hw()));
}

// ---- a whole load ----

// Loading a package fills the tables from its sections in package order and rebuilds the groups,
// writes the parser registers and settles the VLAN mode.
TEST_F(HalvPipeVlanTest, CopyAndInitPkg_FillsTablesAndWritesParserRegisters) {
    StartWith(false);
    Fw().DoubleVlan = true;
    pkgt::Segment segment;
    segment.Add(pl::kSidMetadata, pkgt::Metadata({1, 3, 30, 0}, "HALV OS Default Package"));
    segment.Add(pl::BlockSection(0, pl::kXlt1), pkgt::ByteTable(0, std::vector<uint8_t>(600, 1)));
    segment.Add(pl::BlockSection(0, pl::kXlt1), pkgt::ByteTable(600, std::vector<uint8_t>(600, 2)));
    // The second word puts VSI 1 of block 3 into PF 1's group 3.
    segment.Add(pl::BlockSection(3, pl::kXlt2), pkgt::WordTable(0, {0, 1 << 13 | 3}));
    segment.Add(pl::kSidMetaInit, pkgt::MetaInit(true));
    const std::vector<uint8_t> image = OneSegment(segment).Build();
    // The call works on a copy that the hardware record keeps, so the local image may go out of
    // scope afterwards.
    ASSERT_EQ(halv_copy_and_init_pkg(&Hw(), image.data(), static_cast<uint32_t>(image.size())), HALV_PKG_LOADED);
    const halv_xlt1& xlt1 = Hw().blk[0].xlt1;
    EXPECT_EQ(xlt1.t[599], 1);
    EXPECT_EQ(xlt1.t[600], 2);
    // The second section has 600 entries but just 1,024 - 600 = 424 places are left, so the rest
    // is dropped at the end of the table.
    EXPECT_EQ(xlt1.t[1023], 2);
    EXPECT_EQ(xlt1.ptg_tbl[2].first_ptype, &xlt1.ptypes[1023]);
    EXPECT_EQ(Hw().blk[3].xlt2.vsig_tbl[3].first_vsi, &Hw().blk[3].xlt2.vsis[1]);
    EXPECT_EQ(Model().Peek(0x20F0FC), 0xFFFFFFFFu);
    EXPECT_EQ(Model().Peek(0x20F108), 0xFFFFu);
    // The first three commands set the mode, as in the test where both sides support it. The last
    // is the query of the refresh after the download, which brings the cached flag in line with
    // the single VLAN mode just set.
    EXPECT_EQ(Fw().Sequence, (std::vector<uint16_t>{0x020D, 0x0203, 0x020C, 0x020D}));
    EXPECT_FALSE(halv_is_dvm_ena(&Hw()));
    // The fixture's TearDown clears the segment pointer and releases the tables but does not free
    // the package copy, so that is done here.
    halv_free_seg(&Hw());
}

}  // namespace

}  // namespace halvpipe_test

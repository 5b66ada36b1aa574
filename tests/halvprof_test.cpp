// The 100G shared code's pipeline profiles and VSI groups, on the emulated 100G adapter
// ("model=halv"): profile IDs and TCAM entries come from the firmware's resource pools, and every
// operation's changes reach the firmware's pipeline tables as one update package. Block 3 is used
// with packet type p in packet-type group p. The binary runs under LeakSanitizer.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../adapters/module7/halv_flex_pipe.h"
#include "../adapters/module7/halv_osdep.h"
#include "support/halvadapter.h"
#include "support/loglines.h"

namespace halvprof_test {

namespace {

constexpr uint32_t kBlk = HALV_BLK_RSS;
constexpr uint32_t kFvw = 24;
constexpr uint32_t kSidFv = 46;
constexpr uint32_t kSidTcam = 44;
constexpr uint32_t kSidXlt2 = 43;
constexpr uint8_t kProfIdType = 96;
constexpr uint8_t kTcamType = 97;

using Ptypes = std::array<uint8_t, HALV_PTYPE_BITMAP_BYTES>;

Ptypes PtypesOf(const std::vector<uint16_t>& types) {
    Ptypes bitmap{};
    for (uint16_t p : types) bitmap[p / 8] = static_cast<uint8_t>(bitmap[p / 8] | 1u << (p % 8));
    return bitmap;
}

// A block-3 sequence: the given words first, the rest unused.
std::vector<halv_fv_word> Words(const std::vector<std::pair<uint8_t, uint16_t>>& words) {
    std::vector<halv_fv_word> seq(kFvw, halv_fv_word{0xFF, 0x1FF, 0});
    for (size_t i = 0; i < words.size(); ++i) seq[i] = {words[i].first, words[i].second, 0};
    return seq;
}

class HalvProfTest : public HalvAdapterTest {
protected:
    void Start(const std::string& keys = "") {
        ASSERT_NO_FATAL_FAILURE(OpenHalv({.Functions = std::string(kHalvFunction) + " " + keys + "\n"}));
        ASSERT_EQ(halv_init_hw_tbls(&Hw()), HALV_SUCCESS);
        Hw().pf_id = 1;  // group values carry PF 1: 0x2000 | index
        for (uint32_t p = 1; p < 256; ++p) Blk().xlt1.t[p] = static_cast<uint8_t>(p);
        halv_fill_blk_tbls(&Hw());  // the groups from the shadow (no package)
    }
    void TearDown() override {
        if (Host) {
            Hw().seg = nullptr;
            halv_free_hw_tbls(&Hw());
        }
        HalvAdapterTest::TearDown();
    }
    halv_blk_info& Blk() { return Hw().blk[kBlk]; }
    emu::EmuHalvPipelineState& Fw() { return Adapter().Pipeline; }
    std::map<uint16_t, bool>& Pool(uint8_t type) { return Adapter().Switch.Resources[type]; }
    uint16_t VsigOf(uint16_t vsi) { return Blk().xlt2.vsis[vsi].vsig; }
    halv_vsig_entry& Group(uint16_t vsig) { return Blk().xlt2.vsig_tbl[vsig & HALV_VSIG_IDX_M]; }

    int32_t AddProf(uint64_t cookie, const std::vector<uint16_t>& types, const std::vector<halv_fv_word>& words) {
        const Ptypes bitmap = PtypesOf(types);
        return halv_add_prof(&Hw(), kBlk, cookie, bitmap.data(), words.data());
    }
    // The cookies of a group's profile list, in order.
    std::vector<uint64_t> Cookies(uint16_t vsig) {
        std::vector<uint64_t> cookies;
        halv_list_entry* head = &Group(vsig).prop_lst;
        for (halv_list_entry* link = head->next; link != head; link = link->next) {
            cookies.push_back(reinterpret_cast<halv_vsig_prof*>(link)->profile_cookie);
        }
        return cookies;
    }
    halv_vsig_prof* GroupProf(uint16_t vsig, uint32_t position) {
        halv_list_entry* link = Group(vsig).prop_lst.next;
        for (uint32_t i = 0; i < position; ++i) link = link->next;
        return reinterpret_cast<halv_vsig_prof*>(link);
    }
    // The firmware's XLT2 entry of a VSI (absent: 0xFFFF).
    uint32_t FwVsig(uint16_t vsi) {
        auto& table = Fw().Tables[kSidXlt2];
        auto found = table.find(vsi);
        if (found == table.end()) return 0xFFFF;
        return found->second[0] | found->second[1] << 8;
    }
    std::vector<uint32_t> SectionTypes(size_t update) {
        std::vector<uint32_t> types;
        for (const auto& [type, size] : Fw().Updates.at(update).Sections) types.push_back(type);
        return types;
    }
};

using Types = std::vector<uint32_t>;

// Equal words share the profile ID; removal keeps it until its last reference goes, then zeroes
// the sequence and gives the ID back to the firmware.
TEST_F(HalvProfTest, AddProf_EqualWordsShareTheProfileId) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const auto words = Words({{32, 12}, {32, 14}});
    ASSERT_EQ(AddProf(1, {23}, words), HALV_SUCCESS);
    ASSERT_EQ(AddProf(2, {24}, words), HALV_SUCCESS);
    ASSERT_EQ(AddProf(3, {24}, Words({{53, 0}})), HALV_SUCCESS);
    const halv_prof_map* first = halv_search_prof_map(&Hw(), kBlk, 1);
    const halv_prof_map* second = halv_search_prof_map(&Hw(), kBlk, 2);
    const halv_prof_map* third = halv_search_prof_map(&Hw(), kBlk, 3);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(third, nullptr);
    const uint8_t id = first->prof_id;
    EXPECT_EQ(second->prof_id, id);
    EXPECT_NE(third->prof_id, id);
    EXPECT_LT(id, Blk().es.count);
    EXPECT_EQ(Blk().es.ref_count[id], 2);
    EXPECT_EQ(Pool(kProfIdType).size(), 2u);
    EXPECT_EQ(uint16_t{Blk().es.t[id * kFvw + 1].off}, 14);

    EXPECT_EQ(halv_rem_prof(&Hw(), kBlk, 1), HALV_SUCCESS);
    EXPECT_EQ(Blk().es.ref_count[id], 1);
    EXPECT_EQ(Pool(kProfIdType).count(id), 1u);
    EXPECT_EQ(Blk().es.t[id * kFvw].prot_id, 32);
    EXPECT_EQ(halv_search_prof_map(&Hw(), kBlk, 1), nullptr);

    EXPECT_EQ(halv_rem_prof(&Hw(), kBlk, 2), HALV_SUCCESS);
    EXPECT_EQ(Blk().es.ref_count[id], 0);
    EXPECT_EQ(Pool(kProfIdType).count(id), 0u);
    EXPECT_EQ(Blk().es.t[id * kFvw].prot_id, 0);
    EXPECT_EQ(halv_rem_prof(&Hw(), kBlk, 2), HALV_ERR_DOES_NOT_EXIST);
    EXPECT_EQ(Fw().Updates.size(), 0u);  // no group held the profiles: nothing to send
}

TEST_F(HalvProfTest, AddProf_GroupsOncePerGroupAndAtMost32) {
    ASSERT_NO_FATAL_FAILURE(Start());
    Blk().xlt1.ptypes[5].ptg = 9;  // packet types 5 and 9 share group 9
    std::vector<uint16_t> types = {9, 5};
    for (uint16_t p = 100; p < 140; ++p) types.push_back(p);
    ASSERT_EQ(AddProf(1, types, Words({{1, 0}})), HALV_SUCCESS);
    const halv_prof_map* map = halv_search_prof_map(&Hw(), kBlk, 1);
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->ptg_cnt, 32);
    EXPECT_EQ(map->ptg[0], 9);
    EXPECT_EQ(map->ptg[1], 100);
    EXPECT_EQ(map->ptg[31], 130);
}

TEST_F(HalvProfTest, AddProf_Refusals) {
    ASSERT_NO_FATAL_FAILURE(Start("fault_0x0208=9"));
    const Ptypes bitmap = PtypesOf({23});
    const auto words = Words({{32, 12}});
    EXPECT_EQ(halv_add_prof(&Hw(), 1, 1, bitmap.data(), words.data()), HALV_ERR_PARAM);  // no resource type
    EXPECT_EQ(halv_add_prof(&Hw(), kBlk, 1, bitmap.data(), words.data()), HALV_ERR_AQ_ERROR);
    EXPECT_EQ(halv_search_prof_map(&Hw(), kBlk, 1), nullptr);
}

TEST_F(HalvProfTest, ProfContext_SetAndGet) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(AddProf(7, {23}, Words({{32, 12}})), HALV_SUCCESS);
    int marker = 0;
    void* context = nullptr;
    EXPECT_EQ(halv_set_prof_context(&Hw(), kBlk, 7, &marker), HALV_SUCCESS);
    EXPECT_EQ(halv_get_prof_context(&Hw(), kBlk, 7, &context), HALV_SUCCESS);
    EXPECT_EQ(context, &marker);
    EXPECT_EQ(halv_set_prof_context(&Hw(), kBlk, 8, &marker), HALV_ERR_DOES_NOT_EXIST);
    EXPECT_EQ(halv_get_prof_context(&Hw(), kBlk, 8, &context), HALV_ERR_DOES_NOT_EXIST);
}

// The first VSI gets a new group: one update with the sequence, one TCAM entry per packet-type
// group and the VSI's moves. The second VSI finds that group by its profile list.
TEST_F(HalvProfTest, AddProfIdFlow_TwoVsisShareOneGroup) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(AddProf(1, {23, 24}, Words({{32, 12}})), HALV_SUCCESS);
    const uint8_t id = halv_search_prof_map(&Hw(), kBlk, 1)->prof_id;

    ASSERT_EQ(halv_add_prof_id_flow(&Hw(), kBlk, 3, 1), HALV_SUCCESS);
    const uint16_t vsig = VsigOf(3);
    EXPECT_EQ(vsig, 0x2001);
    EXPECT_EQ(Cookies(vsig), std::vector<uint64_t>{1});
    ASSERT_EQ(Fw().Updates.size(), 1u);
    EXPECT_EQ(SectionTypes(0), (Types{kSidFv, kSidTcam, kSidTcam, kSidXlt2, kSidXlt2}));
    EXPECT_EQ(Fw().Tables[kSidFv][id][0], 32);
    EXPECT_EQ(Blk().es.written[id], 1);
    EXPECT_EQ(Pool(kTcamType).size(), 2u);
    EXPECT_EQ(FwVsig(3), 0x2001u);
    // TCAM entry 0: group 23 under VSI group 0x2001, the profile ID last.
    const std::vector<uint8_t>& entry = Fw().Tables[kSidTcam][0];
    ASSERT_EQ(entry.size(), 13u);
    EXPECT_EQ(entry[12], id);
    EXPECT_EQ(entry[2 + 2], static_cast<uint8_t>(~23));  // key byte 2: match bits of group 23
    EXPECT_EQ(entry[2 + 5 + 2], 23);                   // its inverse

    ASSERT_EQ(halv_add_prof_id_flow(&Hw(), kBlk, 5, 1), HALV_SUCCESS);
    EXPECT_EQ(VsigOf(5), vsig);
    ASSERT_EQ(Fw().Updates.size(), 2u);
    EXPECT_EQ(SectionTypes(1), Types{kSidXlt2});  // the sequence is already written; no new TCAM entry
    EXPECT_EQ(FwVsig(5), 0x2001u);
    EXPECT_EQ(Pool(kTcamType).size(), 2u);

    EXPECT_EQ(halv_add_prof_id_flow(&Hw(), kBlk, 5, 1), HALV_ERR_ALREADY_EXISTS);
    EXPECT_EQ(halv_add_prof_id_flow(&Hw(), kBlk, 5, 99), HALV_ERR_DOES_NOT_EXIST);
    EXPECT_EQ(Fw().Updates.size(), 2u);
    // Straight into the group: a profile it holds, and a cookie not in the map (its entry is freed,
    // LeakSanitizer); neither leaves a change.
    halv_list_entry chg;
    halv_list_init_head(&chg);
    EXPECT_EQ(halv_add_prof_id_vsig(&Hw(), kBlk, vsig, 1, false, &chg), HALV_ERR_ALREADY_EXISTS);
    EXPECT_EQ(halv_add_prof_id_vsig(&Hw(), kBlk, vsig, 99, false, &chg), HALV_ERR_DOES_NOT_EXIST);
    EXPECT_TRUE(halv_list_empty(&chg));
    EXPECT_EQ(Cookies(vsig), std::vector<uint64_t>{1});
}

// A second profile on a VSI that shares its group moves it to a new group with both profiles, the
// first one's order kept; the other VSI keeps the old group.
TEST_F(HalvProfTest, AddProfIdFlow_SharedGroupSplits) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(AddProf(1, {23}, Words({{32, 12}})), HALV_SUCCESS);
    ASSERT_EQ(AddProf(2, {24}, Words({{53, 0}})), HALV_SUCCESS);
    const uint16_t vsis[] = {3, 5};
    ASSERT_EQ(halv_add_flow(&Hw(), kBlk, vsis, 2, 1), HALV_SUCCESS);
    const uint16_t first = VsigOf(3);
    const size_t updates = Fw().Updates.size();

    ASSERT_EQ(halv_add_prof_id_flow(&Hw(), kBlk, 5, 2), HALV_SUCCESS);
    EXPECT_EQ(VsigOf(3), first);
    EXPECT_EQ(Cookies(first), std::vector<uint64_t>{1});
    const uint16_t second = VsigOf(5);
    EXPECT_NE(second, first);
    EXPECT_EQ(Cookies(second), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(Group(first).first_vsi, &Blk().xlt2.vsis[3]);
    EXPECT_EQ(Blk().xlt2.vsis[3].next_vsi, nullptr);
    ASSERT_EQ(Fw().Updates.size(), updates + 1);
    EXPECT_EQ(FwVsig(5), second);

    // A third VSI adding the same two profiles in the same order joins the second group.
    ASSERT_EQ(halv_add_prof_id_flow(&Hw(), kBlk, 7, 1), HALV_SUCCESS);
    ASSERT_EQ(halv_add_prof_id_flow(&Hw(), kBlk, 7, 2), HALV_SUCCESS);
    EXPECT_EQ(VsigOf(7), second);
}

// Where two profiles of one group cover the same packet-type group, only the entry of the profile
// nearer the head stays live; the other is written with the release masks and its index given back.
// Groups in the low bytes of the seen-set and further up.
TEST_F(HalvProfTest, AdjPriorities_HeadProfileWinsPerPacketTypeGroup) {
    const struct {
        uint16_t Shared, Own;  // the group both profiles cover, and the second profile's own
    } cases[] = {{23, 24}, {43, 44}, {250, 251}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Shared);
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_EQ(AddProf(1, {c.Shared}, Words({{32, 12}})), HALV_SUCCESS);
        ASSERT_EQ(AddProf(2, {c.Shared, c.Own}, Words({{53, 0}})), HALV_SUCCESS);
        ASSERT_EQ(halv_add_prof_id_flow(&Hw(), kBlk, 3, 1), HALV_SUCCESS);
        ASSERT_EQ(halv_add_prof_id_flow(&Hw(), kBlk, 3, 2), HALV_SUCCESS);
        const uint16_t vsig = VsigOf(3);
        EXPECT_EQ(Cookies(vsig), (std::vector<uint64_t>{1, 2}));
        const halv_vsig_prof* head = GroupProf(vsig, 0);
        const halv_vsig_prof* tail = GroupProf(vsig, 1);
        EXPECT_EQ(head->tcam[0].in_use, 1);
        ASSERT_EQ(tail->tcam_count, 2);
        EXPECT_EQ(tail->tcam[0].ptg, c.Shared);
        EXPECT_EQ(tail->tcam[0].in_use, 0);
        EXPECT_EQ(tail->tcam[1].ptg, c.Own);
        EXPECT_EQ(tail->tcam[1].in_use, 1);
        // Indexes 0 (profile 1, the shared group) and 2 (profile 2, its own) stay; 1 went back.
        EXPECT_EQ(Pool(kTcamType).size(), 2u);
        EXPECT_EQ(Pool(kTcamType).count(1), 0u);
        const halv_prof_tcam_entry& released = Blk().prof.t[1];
        const uint8_t expected[10] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(std::vector<uint8_t>(released.key, released.key + 10),
                  std::vector<uint8_t>(expected, expected + 10));
        // The released entry's add was dropped from the update: only index 2 went out.
        ASSERT_EQ(Fw().Updates.size(), 2u);
        EXPECT_EQ(Fw().Tables[kSidTcam].count(1), 0u);
        EXPECT_EQ(Fw().Tables[kSidTcam].count(2), 1u);
        TearDown();
    }
}

// Removing the only profile of a VSI that shares its group moves it to group 0: one XLT2 change.
TEST_F(HalvProfTest, RemProfIdFlow_SharedGroupToDefault) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(AddProf(1, {23}, Words({{32, 12}})), HALV_SUCCESS);
    const uint16_t vsis[] = {3, 5};
    ASSERT_EQ(halv_add_flow(&Hw(), kBlk, vsis, 2, 1), HALV_SUCCESS);
    const uint16_t vsig = VsigOf(3);
    const size_t updates = Fw().Updates.size();

    ASSERT_EQ(halv_rem_flow(&Hw(), kBlk, &vsis[1], 1, 1), HALV_SUCCESS);
    EXPECT_EQ(VsigOf(5), 0);
    EXPECT_EQ(VsigOf(3), vsig);
    ASSERT_EQ(Fw().Updates.size(), updates + 1);
    EXPECT_EQ(SectionTypes(updates), Types{kSidXlt2});
    EXPECT_EQ(FwVsig(5), 0u);
    EXPECT_EQ(halv_rem_prof_id_flow(&Hw(), kBlk, 5, 1), HALV_ERR_DOES_NOT_EXIST);  // in no group
    EXPECT_EQ(halv_rem_prof_id_flow(&Hw(), kBlk, 768, 1), HALV_ERR_DOES_NOT_EXIST);
}

// The only VSI of a group losing its only profile: the group goes, its TCAM entries go back, and
// the VSI is in no group, so it can take the profile again.
TEST_F(HalvProfTest, RemProfIdFlow_LastProfileFreesTheGroupAndAddsAgain) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(AddProf(1, {23, 24}, Words({{32, 12}})), HALV_SUCCESS);
    ASSERT_EQ(halv_add_prof_id_flow(&Hw(), kBlk, 3, 1), HALV_SUCCESS);
    const uint16_t vsig = VsigOf(3);
    ASSERT_EQ(halv_rem_prof_id_flow(&Hw(), kBlk, 3, 1), HALV_SUCCESS);
    EXPECT_EQ(Group(vsig).in_use, 0);
    EXPECT_EQ(VsigOf(3), 0);
    EXPECT_TRUE(Pool(kTcamType).empty());
    EXPECT_EQ(SectionTypes(Fw().Updates.size() - 1), Types{kSidXlt2});
    EXPECT_EQ(FwVsig(3), 0u);

    ASSERT_EQ(halv_add_prof_id_flow(&Hw(), kBlk, 3, 1), HALV_SUCCESS);
    EXPECT_NE(VsigOf(3), 0);
    EXPECT_EQ(Pool(kTcamType).size(), 2u);
}

// Removing a profile takes it out of every group in one update; a group keeping another profile
// stays, the one left empty goes.
TEST_F(HalvProfTest, RemProf_FromEveryGroupInOneUpdate) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(AddProf(1, {23}, Words({{32, 12}})), HALV_SUCCESS);
    ASSERT_EQ(AddProf(2, {24}, Words({{53, 0}})), HALV_SUCCESS);
    ASSERT_EQ(halv_add_prof_id_flow(&Hw(), kBlk, 3, 1), HALV_SUCCESS);
    ASSERT_EQ(halv_add_prof_id_flow(&Hw(), kBlk, 5, 1), HALV_SUCCESS);
    ASSERT_EQ(halv_add_prof_id_flow(&Hw(), kBlk, 5, 2), HALV_SUCCESS);
    const uint16_t alone = VsigOf(3), both = VsigOf(5);
    const size_t updates = Fw().Updates.size();
    ASSERT_EQ(halv_rem_prof(&Hw(), kBlk, 1), HALV_SUCCESS);
    EXPECT_EQ(Fw().Updates.size(), updates + 1);
    EXPECT_EQ(Group(alone).in_use, 0);
    EXPECT_EQ(Cookies(both), std::vector<uint64_t>{2});
    EXPECT_EQ(Pool(kTcamType).size(), 1u);
    EXPECT_EQ(FwVsig(3), 0u);
}

TEST_F(HalvProfTest, VsigAlloc_AllGroupsInUse) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(AddProf(1, {23}, Words({{32, 12}})), HALV_SUCCESS);
    for (uint32_t i = 1; i < HALV_MAX_VSIGS; ++i) Blk().xlt2.vsig_tbl[i].in_use = 1;
    EXPECT_EQ(halv_add_prof_id_flow(&Hw(), kBlk, 3, 1), HALV_ERR_HW_TABLE);
    EXPECT_EQ(VsigOf(3), 0);
    EXPECT_TRUE(Fw().Updates.empty());
}

TEST_F(HalvProfTest, AddVsiFlow_IntoAGivenGroup) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(AddProf(1, {23}, Words({{32, 12}})), HALV_SUCCESS);
    ASSERT_EQ(halv_add_prof_id_flow(&Hw(), kBlk, 3, 1), HALV_SUCCESS);
    const uint16_t vsig = VsigOf(3);
    const size_t updates = Fw().Updates.size();
    EXPECT_EQ(halv_add_vsi_flow(&Hw(), kBlk, 9, 0x2000), HALV_ERR_PARAM);    // index 0
    EXPECT_EQ(halv_add_vsi_flow(&Hw(), kBlk, 768, vsig), HALV_ERR_PARAM);
    EXPECT_EQ(halv_add_vsi_flow(&Hw(), kBlk, 9, 0x2033), HALV_ERR_DOES_NOT_EXIST);  // not in use
    EXPECT_EQ(Fw().Updates.size(), updates);
    ASSERT_EQ(halv_add_vsi_flow(&Hw(), kBlk, 9, vsig), HALV_SUCCESS);
    EXPECT_EQ(VsigOf(9), vsig);
    EXPECT_EQ(SectionTypes(updates), Types{kSidXlt2});
    EXPECT_EQ(FwVsig(9), vsig);
}

// A refused update is returned; the change list is freed (LeakSanitizer).
TEST_F(HalvProfTest, AddProfIdFlow_FirmwareRefusal) {
    ASSERT_NO_FATAL_FAILURE(Start("fault_0x0C42=14"));
    ASSERT_EQ(AddProf(1, {23}, Words({{32, 12}})), HALV_SUCCESS);
    EXPECT_EQ(halv_add_prof_id_flow(&Hw(), kBlk, 3, 1), HALV_ERR_AQ_ERROR);
    EXPECT_TRUE(Fw().Updates.empty());
}

TEST_F(HalvProfTest, GetProfsVsig_CopiesInOrder) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(AddProf(1, {23}, Words({{32, 12}})), HALV_SUCCESS);
    ASSERT_EQ(AddProf(2, {24}, Words({{53, 0}})), HALV_SUCCESS);
    ASSERT_EQ(halv_add_prof_id_flow(&Hw(), kBlk, 3, 1), HALV_SUCCESS);
    ASSERT_EQ(halv_add_prof_id_flow(&Hw(), kBlk, 3, 2), HALV_SUCCESS);
    halv_list_entry list;
    halv_list_init_head(&list);
    ASSERT_EQ(halv_get_profs_vsig(&Hw(), kBlk, VsigOf(3), &list), HALV_SUCCESS);
    ASSERT_FALSE(halv_list_empty(&list));
    auto* first = reinterpret_cast<halv_vsig_prof*>(list.next);
    auto* second = reinterpret_cast<halv_vsig_prof*>(list.next->next);
    EXPECT_EQ(first->profile_cookie, 1u);
    EXPECT_EQ(second->profile_cookie, 2u);
    EXPECT_EQ(second->list.next, &list);
    EXPECT_NE(first, GroupProf(VsigOf(3), 0));
    while (!halv_list_empty(&list)) {
        halv_list_entry* link = list.next;
        halv_list_del(link);
        halv_free(nullptr, link);
    }
}

}  // namespace

}  // namespace halvprof_test

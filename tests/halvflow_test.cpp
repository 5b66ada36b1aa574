// The 100G shared code's RSS flow profiles, on the emulated 100G adapter ("model=halv"): hash
// configurations of VSIs become block-3 profiles (packet types, extraction words, VSI groups) whose
// changes reach the firmware's pipeline tables, and the configurations are kept for removal and
// replay. Block 3 has packet type p in packet-type group p. The binary runs under LeakSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../adapters/module7/halv_flex_pipe.h"
#include "../adapters/module7/halv_flow.h"
#include "../adapters/module7/halv_osdep.h"
#include "../adapters/module7/halv_switch.h"
#include "support/halvadapter.h"
#include "support/halvpackage.h"
#include "support/loglines.h"

namespace halvflow_test {

namespace {

namespace pkgt = halvpkgtest;
namespace pl = emu::halvpkg;

constexpr uint32_t kBlk = HALV_BLK_RSS;
constexpr uint32_t kFvw = 24;
constexpr uint8_t kProfIdType = 96;
constexpr uint16_t kVsi = 3;      // handle
constexpr uint16_t kVsiNum = 10;  // its hardware VSI number
constexpr uint16_t kOther = 4;
constexpr uint16_t kOtherNum = 11;

uint64_t Fields(std::initializer_list<uint32_t> indexes) {
    uint64_t bits = 0;
    for (uint32_t i : indexes) bits |= uint64_t{1} << i;
    return bits;
}

using Word = std::pair<uint8_t, uint16_t>;

class HalvFlowTest : public HalvAdapterTest {
protected:
    // Opens the adapter and fills the tables from a package with block 3's packet-type groups and
    // the given block-3 field vectors.
    void Start(const std::vector<pkgt::FieldVector>& vectors = {}) {
        ASSERT_NO_FATAL_FAILURE(OpenHalv({.Functions = std::string(kHalvFunction) + "\n"}));
        ASSERT_EQ(halv_init_hw_tbls(&Hw()), HALV_SUCCESS);
        pkgt::Package package;
        package.Segments.emplace_back();
        package.Segments[0].Add(pl::BlockSection(kBlk, pl::kXlt1), pkgt::ByteTable(0, pkgt::RssPtypeGroups()));
        if (!vectors.empty()) {
            package.Segments[0].Add(pl::BlockSection(kBlk, pl::kFieldVectors), pkgt::FieldVectors(0, vectors, kFvw));
        }
        pkgt::Layout layout;
        Image = package.Build(&layout);
        Hw().seg = reinterpret_cast<halv_seg*>(Image.data() + layout.SegmentOffsets[0]);
        halv_fill_blk_tbls(&Hw());
        AddVsi(kVsi, kVsiNum);
        AddVsi(kOther, kOtherNum);
    }
    void AddVsi(uint16_t handle, uint16_t number) {
        auto* ctx = static_cast<halv_vsi_ctx*>(halv_malloc(&Hw(), sizeof(halv_vsi_ctx)));
        ctx->vsi_num = number;
        Hw().vsi_ctx[handle] = ctx;
    }
    void TearDown() override {
        if (Host) {
            Hw().seg = nullptr;
            halv_free_hw_tbls(&Hw());
            halv_clear_all_vsi_ctx(&Hw());
        }
        HalvAdapterTest::TearDown();
    }
    emu::EmuHalvPipelineState& Fw() { return Adapter().Pipeline; }
    std::vector<uint8_t> Image;  // the package the tables were filled from
    std::vector<halv_flow_prof*> Profiles() {
        std::vector<halv_flow_prof*> profs;
        for (halv_list_entry* link = Hw().fl_profs[kBlk].next; link != &Hw().fl_profs[kBlk]; link = link->next) {
            profs.push_back(reinterpret_cast<halv_flow_prof*>(link));
        }
        return profs;
    }
    std::vector<halv_rss_cfg*> Stored() {
        std::vector<halv_rss_cfg*> cfgs;
        for (halv_list_entry* link = Hw().rss_list_head.next; link != &Hw().rss_list_head; link = link->next) {
            cfgs.push_back(reinterpret_cast<halv_rss_cfg*>(link));
        }
        return cfgs;
    }
    const halv_prof_map* Map(uint64_t id) { return halv_search_prof_map(&Hw(), kBlk, id); }
    std::vector<uint8_t> Groups(uint64_t id) {
        const halv_prof_map* map = Map(id);
        return map == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(map->ptg, map->ptg + map->ptg_cnt);
    }
    // The used words of a profile's sequence, from position 23 down (the block is reversed), and
    // whether every other word is unused.
    std::vector<Word> UsedWords(uint64_t id, bool* rest_unused) {
        const halv_fv_word* seq = &Hw().blk[kBlk].es.t[Map(id)->prof_id * kFvw];
        std::vector<Word> words;
        int32_t pos = kFvw - 1;
        for (; pos >= 0 && seq[pos].prot_id != 0xFF; --pos) {
            words.push_back(Word{seq[pos].prot_id, uint16_t{seq[pos].off}});
        }
        *rest_unused = true;
        for (; pos >= 0; --pos) *rest_unused = *rest_unused && seq[pos].prot_id == 0xFF && seq[pos].off == 0x1FF;
        return words;
    }
    uint16_t Vsig(uint16_t number) { return Hw().blk[kBlk].xlt2.vsis[number].vsig; }
    int32_t Add(uint16_t handle, uint64_t fields, uint32_t hdrs = 0, uint32_t type = HALV_RSS_OUTER_HEADERS,
                uint8_t symm = 0) {
        const halv_rss_hash_cfg cfg{hdrs, fields, type, symm};
        return halv_add_rss_cfg(&Hw(), handle, &cfg);
    }
    int32_t Remove(uint16_t handle, uint64_t fields, uint32_t hdrs = 0, uint32_t type = HALV_RSS_OUTER_HEADERS) {
        const halv_rss_hash_cfg cfg{hdrs, fields, type, 0};
        return halv_rem_rss_cfg(&Hw(), handle, &cfg);
    }
};

// IPv4 addresses on the outer headers: one segment, the outer IPv4-without-L4 packet types, two
// words per address from the top of the vector down; the firmware gets the sequence, the TCAM
// entries and the VSI's group in one update.
TEST_F(HalvFlowTest, AddRssCfg_Ipv4Addresses) {
    ASSERT_NO_FATAL_FAILURE(Start());
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    ASSERT_EQ(Add(kVsi, Fields({11, 12})), HALV_SUCCESS);
    const auto profs = Profiles();
    ASSERT_EQ(profs.size(), 1u);
    const halv_flow_prof* prof = profs[0];
    EXPECT_EQ(prof->id, 0x0000000400001800ull);
    EXPECT_EQ(prof->segs_cnt, 1);
    EXPECT_EQ(prof->segs[0].hdrs, HALV_FLOW_SEG_HDR_IPV4);
    EXPECT_EQ(prof->dir, HALV_FLOW_RX);
    EXPECT_EQ(Groups(prof->id), (std::vector<uint8_t>{23, 28, 43, 58}));
    bool rest_unused = false;
    EXPECT_EQ(UsedWords(prof->id, &rest_unused), (std::vector<Word>{{32, 12}, {32, 14}, {32, 16}, {32, 18}}));
    EXPECT_TRUE(rest_unused);
    EXPECT_NE(Vsig(kVsiNum), 0);
    EXPECT_EQ(Fw().Updates.size(), 1u);
    EXPECT_EQ(Fw().Tables[46].size(), 1u);
    EXPECT_EQ(Fw().Tables[44].size(), 4u);
    const auto lines = log.Lines(Host->host());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "23: p: 32, o: 12"), lines.end());

    const auto stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]->hash_flds, Fields({11, 12}));
    EXPECT_EQ(stored[0]->addl_hdrs, HALV_FLOW_SEG_HDR_IPV4);
    EXPECT_EQ(stored[0]->hdr_type, HALV_RSS_OUTER_HEADERS);
    EXPECT_EQ(halv_get_rss_cfg(&Hw(), kVsi, HALV_FLOW_SEG_HDR_IPV4), Fields({11, 12}));
    EXPECT_EQ(halv_get_rss_cfg(&Hw(), kVsi, HALV_FLOW_SEG_HDR_IPV6), 0u);
    EXPECT_EQ(halv_get_rss_cfg(&Hw(), kOther, HALV_FLOW_SEG_HDR_IPV4), 0u);
}

// A run of words of one protocol from a byte offset on, two bytes apart.
std::vector<Word> WordRun(uint8_t prot, uint16_t first, uint32_t count) {
    std::vector<Word> words;
    for (uint32_t i = 0; i < count; ++i) words.push_back(Word{prot, static_cast<uint16_t>(first + 2 * i)});
    return words;
}

std::vector<Word> Join(std::initializer_list<std::vector<Word>> runs) {
    std::vector<Word> words;
    for (const auto& run : runs) words.insert(words.end(), run.begin(), run.end());
    return words;
}

// Words per configuration: addresses and UDP ports; TTL and protocol sharing one word; IPv6 with
// TCP ports and flags; the L4 sets on the outer headers; the inner headers (inner protocol IDs and
// packet-type sets), alone or under an outer IPv4 header, whose outer set leaves no packet type.
TEST_F(HalvFlowTest, AddRssCfg_ExtractionWordsAndPacketTypes) {
    const struct {
        const char* Name;
        uint64_t Fields;
        uint32_t Hdrs;
        uint32_t Type;
        std::vector<uint8_t> Groups;
        std::vector<Word> Words;
    } cases[] = {
        {"IPv4 and UDP ports", Fields({11, 12, 17, 18}), HALV_FLOW_SEG_HDR_IPV4 | HALV_FLOW_SEG_HDR_UDP, 0, {24},
         {{32, 12}, {32, 14}, {32, 16}, {32, 18}, {53, 0}, {53, 2}}},
        {"TTL and protocol", Fields({7, 8}), HALV_FLOW_SEG_HDR_IPV4, 0, {23, 28, 43, 58}, {{32, 8}}},
        {"IPv6 hop limit and next header", Fields({9, 10}), HALV_FLOW_SEG_HDR_IPV6, 0, {89, 94, 109, 124}, {{40, 6}}},
        {"IPv6 TCP", Fields({15, 16, 21}), HALV_FLOW_SEG_HDR_IPV6, 0, {92}, {{49, 0}, {49, 2}, {49, 12}}},
        {"IPv4 and SCTP ports", Fields({11, 12, 19, 20}), 0, 0, {27}, Join({WordRun(32, 12, 4), WordRun(96, 0, 2)})},
        {"IPv6 and UDP ports", Fields({13, 14, 17, 18}), 0, 0, {90}, Join({WordRun(40, 8, 16), WordRun(53, 0, 2)})},
        {"inner IPv4 and TCP ports", Fields({11, 12, 15, 16}), 0, HALV_RSS_INNER_HEADERS, {33, 48, 63, 99, 114, 129},
         Join({WordRun(33, 12, 4), WordRun(49, 0, 2)})},
        {"inner IPv4 and UDP ports", Fields({11, 12, 17, 18}), 0, HALV_RSS_INNER_HEADERS, {31, 46, 61, 97, 112, 127},
         Join({WordRun(33, 12, 4), WordRun(53, 0, 2)})},
        {"inner IPv4 and SCTP ports", Fields({11, 12, 19, 20}), 0, HALV_RSS_INNER_HEADERS, {34, 49, 64, 100, 115, 130},
         Join({WordRun(33, 12, 4), WordRun(96, 0, 2)})},
        {"inner IPv6 and SCTP ports", Fields({13, 14, 19, 20}), 0, HALV_RSS_INNER_HEADERS, {41, 56, 71, 122, 137},
         Join({WordRun(41, 8, 16), WordRun(96, 0, 2)})},
        {"inner IPv6 addresses", Fields({13, 14}), 0, HALV_RSS_INNER_HEADERS,
         {36, 37, 42, 51, 52, 57, 66, 67, 72, 102, 103, 108, 117, 118, 123, 132, 133, 138}, WordRun(41, 8, 16)},
        {"inner IPv4 under outer IPv4", Fields({11, 12, 17, 18}), 0, HALV_RSS_INNER_HEADERS_W_OUTER_IPV4, {},
         Join({WordRun(33, 12, 4), WordRun(53, 0, 2)})},
    };
    ASSERT_NO_FATAL_FAILURE(Start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Add(kVsi, c.Fields, c.Hdrs, c.Type), HALV_SUCCESS);
        const halv_flow_prof* prof = nullptr;
        for (const halv_flow_prof* p : Profiles())
            if (p->segs[p->segs_cnt - 1].match == c.Fields && (p->id >> 62) == c.Type) prof = p;
        ASSERT_NE(prof, nullptr);
        EXPECT_EQ(Groups(prof->id), c.Groups);
        bool rest_unused = false;
        EXPECT_EQ(UsedWords(prof->id, &rest_unused), c.Words);
        EXPECT_TRUE(rest_unused);
    }
    EXPECT_EQ(Profiles().size(), std::size(cases));
}

// A sequence the package already holds is used with its profile ID: none is taken from the firmware.
TEST_F(HalvFlowTest, AddRssCfg_ReusesThePackagesProfile) {
    std::vector<pkgt::FieldVector> vectors(6, pkgt::RssFieldVector({}));
    vectors[5] = pkgt::RssFieldVector({{32, 12}, {32, 14}, {32, 16}, {32, 18}});
    ASSERT_NO_FATAL_FAILURE(Start(vectors));
    ASSERT_EQ(Add(kVsi, Fields({11, 12})), HALV_SUCCESS);
    ASSERT_NE(Map(0x0000000400001800ull), nullptr);
    EXPECT_EQ(Map(0x0000000400001800ull)->prof_id, 5);
    EXPECT_TRUE(Adapter().Switch.Resources[kProfIdType].empty());
    EXPECT_EQ(Fw().Tables[46].count(5), 1u);
}

TEST_F(HalvFlowTest, AddRssCfg_Refusals) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const struct {
        const char* Name;
        uint16_t Handle;
        uint64_t Fields;
        uint32_t Hdrs, Type;
        uint8_t Symm;
        int32_t Status;
    } cases[] = {
        {"IPv4 with IPv6", kVsi, Fields({11}), HALV_FLOW_SEG_HDR_IPV6, 0, 0, HALV_ERR_CFG},
        {"TCP with UDP", kVsi, Fields({15, 17}), 0, 0, 0, HALV_ERR_CFG},
        {"ARP field", kVsi, Fields({22}), 0, 0, 0, HALV_ERR_PARAM},
        {"IP with any payload", kVsi, Fields({11}), HALV_FLOW_SEG_HDR_IPV_ANY, 0, 0, HALV_ERR_PARAM},
        {"symmetric", kVsi, Fields({11, 12}), 0, 0, 1, HALV_ERR_PARAM},
        {"header type 7", kVsi, Fields({11}), 0, 7, 0, HALV_ERR_PARAM},
        {"no fields", kVsi, 0, HALV_FLOW_SEG_HDR_IPV4, 0, 0, HALV_ERR_PARAM},
        {"no VSI", 9, Fields({11}), 0, 0, 0, HALV_ERR_PARAM},
        {"handle 768", 768, Fields({11}), 0, 0, 0, HALV_ERR_PARAM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Add(c.Handle, c.Fields, c.Hdrs, c.Type, c.Symm), c.Status);
    }
    EXPECT_EQ(halv_add_rss_cfg(&Hw(), kVsi, nullptr), HALV_ERR_PARAM);
    EXPECT_TRUE(Profiles().empty());
    EXPECT_TRUE(Stored().empty());
    EXPECT_TRUE(Fw().Updates.empty());
}

TEST_F(HalvFlowTest, AddRssCfg_SameTwiceChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Add(kVsi, Fields({11, 12})), HALV_SUCCESS);
    const size_t updates = Fw().Updates.size();
    const size_t commands = Adapter().CommandCounts[0x0208];
    ASSERT_EQ(Add(kVsi, Fields({11, 12})), HALV_SUCCESS);
    EXPECT_EQ(Fw().Updates.size(), updates);
    EXPECT_EQ(Adapter().CommandCounts[0x0208], commands);
    EXPECT_EQ(Profiles().size(), 1u);
    EXPECT_EQ(Stored().size(), 1u);
}

// Header type 6 adds the outer configuration and the inner one (two segments, header type 1 in
// bits 63-62); type 2 adds the outer IPv4 marker bits and stores type 2.
TEST_F(HalvFlowTest, AddRssCfg_HeaderTypes) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Add(kVsi, Fields({11, 12}), 0, HALV_RSS_ANY_HEADERS), HALV_SUCCESS);
    auto profs = Profiles();
    ASSERT_EQ(profs.size(), 2u);
    EXPECT_EQ(profs[0]->segs_cnt, 1);
    EXPECT_EQ(profs[1]->segs_cnt, 2);
    EXPECT_EQ(profs[1]->id, 0x4000000400001800ull);
    EXPECT_EQ(profs[1]->segs[0].hdrs, 0u);
    EXPECT_EQ(Groups(profs[1]->id), (std::vector<uint8_t>{29, 30, 35, 44, 45, 50, 59, 60, 65, 95, 96, 101, 110,
                                                           111, 116, 125, 126, 131}));
    ASSERT_EQ(Stored().size(), 2u);
    EXPECT_EQ(Stored()[1]->hdr_type, HALV_RSS_INNER_HEADERS);

    ASSERT_EQ(Add(kVsi, Fields({11, 12}), 0, HALV_RSS_INNER_HEADERS_W_OUTER_IPV4), HALV_SUCCESS);
    profs = Profiles();
    ASSERT_EQ(profs.size(), 3u);
    EXPECT_EQ(profs[2]->segs[0].hdrs, 0xC0000004u);
    EXPECT_EQ(profs[2]->id >> 62, 2u);
    ASSERT_EQ(Stored().size(), 3u);
    EXPECT_EQ(Stored()[2]->hdr_type, HALV_RSS_INNER_HEADERS_W_OUTER_IPV4);
}

// Other fields on the same headers replace the VSI's profile; a profile left without VSIs goes and
// its ID returns to the firmware.
TEST_F(HalvFlowTest, AddRssCfg_OtherFieldsReplaceTheVsisProfile) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Add(kVsi, Fields({11, 12})), HALV_SUCCESS);
    ASSERT_EQ(Add(kVsi, Fields({11})), HALV_SUCCESS);
    const auto profs = Profiles();
    ASSERT_EQ(profs.size(), 1u);
    EXPECT_EQ(profs[0]->segs[0].match, Fields({11}));
    EXPECT_EQ(Adapter().Switch.Resources[kProfIdType].size(), 1u);
    const auto stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]->hash_flds, Fields({11}));
}

// Two VSIs on one configuration share the profile and its group; removing one keeps both for the
// other; removing the last drops the profile, the stored configuration and the firmware's ID.
TEST_F(HalvFlowTest, RemRssCfg_SharedThenLast) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Add(kVsi, Fields({11, 12})), HALV_SUCCESS);
    ASSERT_EQ(Add(kOther, Fields({11, 12})), HALV_SUCCESS);
    ASSERT_EQ(Profiles().size(), 1u);
    EXPECT_EQ(Vsig(kVsiNum), Vsig(kOtherNum));
    ASSERT_EQ(Stored().size(), 1u);

    ASSERT_EQ(Remove(kVsi, Fields({11, 12})), HALV_SUCCESS);
    EXPECT_EQ(Vsig(kVsiNum), 0);
    EXPECT_EQ(Profiles().size(), 1u);
    ASSERT_EQ(Stored().size(), 1u);
    EXPECT_EQ(halv_get_rss_cfg(&Hw(), kVsi, HALV_FLOW_SEG_HDR_IPV4), 0u);
    EXPECT_EQ(halv_get_rss_cfg(&Hw(), kOther, HALV_FLOW_SEG_HDR_IPV4), Fields({11, 12}));

    ASSERT_EQ(Remove(kOther, Fields({11, 12})), HALV_SUCCESS);
    EXPECT_TRUE(Profiles().empty());
    EXPECT_TRUE(Stored().empty());
    EXPECT_TRUE(Adapter().Switch.Resources[kProfIdType].empty());
    EXPECT_TRUE(Adapter().Switch.Resources[97].empty());
    EXPECT_EQ(Remove(kOther, Fields({11, 12})), HALV_ERR_DOES_NOT_EXIST);

    // The VSI takes the configuration again.
    ASSERT_EQ(Add(kVsi, Fields({11, 12})), HALV_SUCCESS);
    EXPECT_NE(Vsig(kVsiNum), 0);
}

// After the tables are cleared (as after a reset) the stored configurations of a VSI come back.
TEST_F(HalvFlowTest, ReplayRssCfg_AddsStoredConfigurationsAgain) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Add(kVsi, Fields({11, 12, 17, 18}), HALV_FLOW_SEG_HDR_UDP), HALV_SUCCESS);
    ASSERT_EQ(Add(kVsi, Fields({13, 14}), 0, HALV_RSS_ANY_HEADERS), HALV_SUCCESS);
    const uint64_t first = Profiles()[0]->id;
    halv_clear_hw_tbls(&Hw());
    halv_fill_blk_tbls(&Hw());
    Adapter().Switch.Resources.clear();  // the firmware forgot its allocations
    ASSERT_TRUE(Profiles().empty());
    ASSERT_EQ(Stored().size(), 3u);

    EXPECT_EQ(halv_replay_rss_cfg(&Hw(), kOther), HALV_SUCCESS);  // nothing stored for it
    EXPECT_TRUE(Profiles().empty());
    ASSERT_EQ(halv_replay_rss_cfg(&Hw(), kVsi), HALV_SUCCESS);
    const auto profs = Profiles();
    ASSERT_EQ(profs.size(), 3u);
    EXPECT_EQ(profs[0]->id, first);
    EXPECT_EQ(Groups(first), std::vector<uint8_t>{24});
    EXPECT_NE(Vsig(kVsiNum), 0);
    EXPECT_EQ(Stored().size(), 3u);
    EXPECT_EQ(halv_replay_rss_cfg(&Hw(), 9), HALV_ERR_PARAM);
}

// Bit 31 alone: IPv4 addresses, then IPv4 addresses with UDP ports, each on both header types.
// Every bit of a group takes the group; the IPv4 groups come first, in their order.
TEST_F(HalvFlowTest, AddAvfRssCfg_HashEnableBits) {
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(halv_add_avf_rss_cfg(&Hw(), kVsi, 0), HALV_ERR_PARAM);
    EXPECT_EQ(halv_add_avf_rss_cfg(&Hw(), 9, uint64_t{1} << 31), HALV_ERR_PARAM);
    EXPECT_EQ(halv_add_avf_rss_cfg(&Hw(), kVsi, uint64_t{1} << 37), HALV_ERR_CFG);
    EXPECT_EQ(halv_add_avf_rss_cfg(&Hw(), kVsi, uint64_t{1} << 31 | 1), HALV_ERR_CFG);
    EXPECT_TRUE(Stored().empty());

    const uint64_t v4 = Fields({11, 12});
    const uint64_t v6 = Fields({13, 14});
    const uint64_t tcp = Fields({15, 16});
    const uint64_t udp = Fields({17, 18});
    const uint64_t sctp = Fields({19, 20});
    const struct {
        std::vector<uint32_t> Bits;
        std::vector<uint64_t> Configurations;  // hash fields in the order added
    } cases[] = {
        {{31}, {v4, v4 | udp}},
        {{29}, {v4, v4 | udp}},
        {{34}, {v4, v4 | sctp}},
        {{33, 39}, {v4, v4 | tcp, v6, v6 | udp}},
        {{42, 44}, {v6, v6 | tcp, v6 | sctp}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Bits.front());
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Start());
        uint64_t bits = 0;
        for (uint32_t bit : c.Bits) bits |= uint64_t{1} << bit;
        ASSERT_EQ(halv_add_avf_rss_cfg(&Hw(), kVsi, bits), HALV_SUCCESS);
        const auto stored = Stored();
        ASSERT_EQ(stored.size(), 2 * c.Configurations.size());
        for (size_t i = 0; i < stored.size(); ++i) {
            EXPECT_EQ(stored[i]->hash_flds, c.Configurations[i / 2]) << i;
            EXPECT_EQ(stored[i]->hdr_type, i % 2 == 0 ? HALV_RSS_OUTER_HEADERS : HALV_RSS_INNER_HEADERS) << i;
        }
        EXPECT_EQ(Profiles().size(), stored.size());
    }
}

// A VSI leaves every block-3 profile; the stored configurations go with the list removal.
TEST_F(HalvFlowTest, RemVsiRssCfg_AndList) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Add(kVsi, Fields({11, 12})), HALV_SUCCESS);
    ASSERT_EQ(Add(kVsi, Fields({13, 14})), HALV_SUCCESS);
    ASSERT_EQ(Add(kOther, Fields({13, 14})), HALV_SUCCESS);
    EXPECT_EQ(halv_rem_vsi_rss_cfg(&Hw(), kOther + 5), HALV_ERR_PARAM);
    ASSERT_EQ(halv_rem_vsi_rss_cfg(&Hw(), kVsi), HALV_SUCCESS);
    EXPECT_EQ(Vsig(kVsiNum), 0);
    const auto profs = Profiles();
    ASSERT_EQ(profs.size(), 1u);  // the IPv4 profile had no other VSI
    EXPECT_EQ(profs[0]->segs[0].hdrs, HALV_FLOW_SEG_HDR_IPV6);
    EXPECT_EQ(Stored().size(), 2u);
    EXPECT_EQ(halv_rem_vsi_rss_cfg(&Hw(), kVsi), HALV_SUCCESS);  // in no group: nothing to do

    halv_rem_vsi_rss_list(&Hw(), kVsi);
    const auto stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]->hash_flds, Fields({13, 14}));
}

TEST_F(HalvFlowTest, FlowLookups) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Add(kVsi, Fields({11, 12})), HALV_SUCCESS);
    halv_flow_seg_info seg{};
    const halv_rss_hash_cfg cfg{0, Fields({11, 12}), HALV_RSS_OUTER_HEADERS, 0};
    ASSERT_EQ(halv_flow_set_rss_seg_info(&seg, 1, &cfg), HALV_SUCCESS);
    EXPECT_EQ(halv_flow_find_prof(&Hw(), kBlk, HALV_FLOW_RX, &seg, 1), 0x0000000400001800ull);
    EXPECT_EQ(halv_flow_find_prof(&Hw(), kBlk, 1, &seg, 1), ~uint64_t{0});
    EXPECT_NE(halv_flow_find_prof_conds(&Hw(), kBlk, 1, &seg, 1, kVsi, HALV_FLOW_FIND_PROF_NOT_CHK_DIR), nullptr);
    EXPECT_EQ(halv_flow_find_prof_conds(&Hw(), kBlk, HALV_FLOW_RX, &seg, 1, kOther, HALV_FLOW_FIND_PROF_CHK_VSI),
              nullptr);
    uint8_t hw_prof = 0xEE;
    ASSERT_EQ(halv_flow_get_hw_prof(&Hw(), kBlk, 0x0000000400001800ull, &hw_prof), HALV_SUCCESS);
    EXPECT_EQ(hw_prof, Map(0x0000000400001800ull)->prof_id);
    EXPECT_EQ(halv_flow_get_hw_prof(&Hw(), kBlk, 5, &hw_prof), HALV_ERR_DOES_NOT_EXIST);

    // The other VSI joins the first one's group directly.
    EXPECT_EQ(halv_flow_assoc_vsig_vsi(&Hw(), kBlk, 9, Vsig(kVsiNum)), HALV_ERR_PARAM);
    EXPECT_EQ(halv_flow_assoc_vsig_vsi(&Hw(), HALV_BLK_COUNT, kOther, Vsig(kVsiNum)), HALV_ERR_PARAM);
    ASSERT_EQ(halv_flow_assoc_vsig_vsi(&Hw(), kBlk, kOther, Vsig(kVsiNum)), HALV_SUCCESS);
    EXPECT_EQ(Vsig(kOtherNum), Vsig(kVsiNum));

    halv_flow_seg_info set{};
    halv_flow_set_fld(&set, HALV_FLOW_FIELD_IDX_GRE_KEYID, 1, 2, 3);
    EXPECT_EQ(set.match, Fields({29}));
    EXPECT_EQ(set.hdrs, HALV_FLOW_SEG_HDR_GRE);
    EXPECT_EQ(set.fields[29].mask_loc, 2);
}

}  // namespace

}  // namespace halvflow_test

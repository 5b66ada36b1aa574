// The 100G shared code's pipeline records that bring-up and release use: the flexible-pipeline
// tables, the kept package copy, the transmit scheduler tree (built from the default topology of
// the emulated 100G adapter, "model=halv"), the aggregator records, the rate-limiter burst size,
// the VSI contexts and the recipe records. The test binary runs under LeakSanitizer: every record a
// test builds must be gone when it ends.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module7/halv_flex_pipe.h"
#include "../adapters/module7/halv_flexpak.h"
#include "../adapters/module7/halv_osdep.h"
#include "../adapters/module7/halv_sched.h"
#include "../adapters/module7/halv_switch.h"
#include "support/halvadapter.h"

namespace {

std::unique_ptr<halv_hw> NewHw() { return std::make_unique<halv_hw>(); }

template <typename T>
T* Allocate() {
    return static_cast<T*>(halv_malloc(nullptr, sizeof(T)));
}

// ---- rate-limiter burst size ----

TEST(HalvPipeBurstTest, EncodesBytesInUnitsOf64Or1024) {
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
        hw->max_burst_size = 0x1234;
        EXPECT_EQ(halv_cfg_rl_burst_size(hw.get(), c.Bytes), c.Status);
        EXPECT_EQ(hw->max_burst_size, c.Value);
    }
    EXPECT_EQ(halv_cfg_rl_burst_size(nullptr, 64), HALV_ERR_PARAM);
}

// ---- flexible-pipeline tables ----

TEST(HalvPipeTablesTest, InitAllocatesEveryBlockWithItsSizes) {
    auto hw = NewHw();
    ASSERT_EQ(halv_init_hw_tbls(hw.get()), HALV_SUCCESS);
    ASSERT_NE(hw->blk, nullptr);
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
    halv_list_add_tail(&Allocate<halv_prof_map>()->list, &hw->blk[0].es.prof_map);
    halv_list_add_tail(&Allocate<halv_flow_prof>()->l_entry, &hw->fl_profs[3]);
    halv_list_add_tail(&Allocate<halv_rss_cfg>()->l_entry, &hw->rss_list_head);
    halv_vsig_entry& group = hw->blk[3].xlt2.vsig_tbl[5];
    group.in_use = 1;
    halv_list_add_tail(&Allocate<halv_vsig_prof>()->list, &group.prop_lst);
    halv_free_hw_tbls(hw.get());
    EXPECT_EQ(hw->blk, nullptr);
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
        EXPECT_EQ(xlt2.vsis[vsi].vsig, vsig);
    }
    EXPECT_EQ(halv_vsig_free(hw.get(), 0, vsig), HALV_ERR_DOES_NOT_EXIST);
    EXPECT_EQ(halv_vsig_free(hw.get(), 0, 768), HALV_ERR_PARAM);
    EXPECT_EQ(halv_vsig_free(hw.get(), HALV_BLK_COUNT, 5), HALV_ERR_PARAM);
    halv_free_hw_tbls(hw.get());
    EXPECT_EQ(halv_vsig_free(hw.get(), 0, 5), HALV_ERR_PARAM);  // no tables
}

// ---- package copy ----

TEST(HalvPipePackageTest, FreeSegDropsTheCopyAndTheSegment) {
    auto hw = NewHw();
    hw->pkg_copy = static_cast<uint8_t*>(halv_malloc(hw.get(), 256));
    hw->pkg_size = 256;
    hw->seg = reinterpret_cast<halv_seg*>(hw->pkg_copy + 16);
    halv_free_seg(hw.get());
    EXPECT_EQ(hw->pkg_copy, nullptr);
    EXPECT_EQ(hw->pkg_size, 0u);
    EXPECT_EQ(hw->seg, nullptr);
    halv_free_seg(hw.get());
    halv_free_seg(nullptr);
}

// ---- VSI contexts ----

TEST(HalvPipeVsiTest, ClearFreesContextAndQueueArrays) {
    auto hw = NewHw();
    auto* vsi = Allocate<halv_vsi_ctx>();
    vsi->lan_q_ctx[0] = static_cast<halv_q_ctx*>(halv_calloc(hw.get(), 4, sizeof(halv_q_ctx)));
    vsi->lan_q_ctx[7] = static_cast<halv_q_ctx*>(halv_calloc(hw.get(), 2, sizeof(halv_q_ctx)));
    hw->vsi_ctx[767] = vsi;
    auto* other = Allocate<halv_vsi_ctx>();
    hw->vsi_ctx[3] = other;

    halv_clear_vsi_ctx(hw.get(), 768);  // out of range: nothing
    halv_clear_vsi_ctx(hw.get(), 4);    // empty: nothing
    EXPECT_EQ(hw->vsi_ctx[767], vsi);
    EXPECT_EQ(hw->vsi_ctx[3], other);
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
    auto hw = NewHw();
    halv_sw_recipe* recps = nullptr;
    ASSERT_EQ(halv_init_def_sw_recp(hw.get(), &recps), HALV_SUCCESS);
    ASSERT_NE(recps, nullptr);
    for (uint32_t i = 0; i < HALV_MAX_NUM_RECIPES; ++i) {
        SCOPED_TRACE(i);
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
    auto* rule = Allocate<halv_fltr_mgmt_list_entry>();
    halv_list_add_tail(&rule->list_entry, &plain.filt_rules);
    halv_sw_recipe& advanced = sw.recp_list[63];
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
    halv_switch_info empty{};
    halv_rm_sw_replay_rule_info(&empty);  // no recipes

    halv_list_del(&rule->list_entry);
    halv_free(hw.get(), rule);
    halv_free(hw.get(), sw.recp_list);
}

// ---- aggregators and scheduler clean-up without a tree ----

TEST(HalvPipeSchedTest, ClearAggFreesRecordsAndTheirVsis) {
    auto hw = NewHw();
    halv_sched_clear_agg(hw.get());  // a list never set up
    halv_list_init_head(&hw->agg_list);
    for (int i = 0; i < 2; ++i) {
        auto* agg = Allocate<halv_agg_record>();
        halv_list_init_head(&agg->agg_vsi_list);
        for (int v = 0; v < i + 1; ++v) {
            halv_list_add_tail(&Allocate<halv_agg_vsi_entry>()->list_entry, &agg->agg_vsi_list);
        }
        halv_list_add_tail(&agg->list_entry, &hw->agg_list);
    }
    halv_sched_clear_agg(hw.get());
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
    halv_port_info port{};
    port.hw = hw.get();
    hw->port_info = &port;
    halv_sched_cleanup_all(hw.get());
    EXPECT_EQ(hw->layer_info, nullptr);
    EXPECT_EQ(hw->sched_layers, 0);
    EXPECT_EQ(hw->sched_res_bytes[1], 0);
    halv_sched_cleanup_all(hw.get());
    halv_sched_cleanup_all(nullptr);
    halv_sched_clear_port(nullptr);
}

// ---- the scheduler tree on the emulated adapter ----

class HalvPipeTreeTest : public HalvAdapterTest {
protected:
    void Start(const std::string& keys = "", bool full_init = true) {
        ASSERT_NO_FATAL_FAILURE(OpenHalv({.Functions = std::string(kHalvFunction) + " " + keys + "\n"}));
        Hw().full_init = full_init ? 1 : 0;
        // What the scheduler-resources query leaves: room for 4 children on every layer but the last.
        for (uint32_t layer = 0; layer + 1 < HALV_TXSCHED_MAX_LAYERS; ++layer) Hw().max_children[layer] = 4;
        Port = std::make_unique<halv_port_info>();
        Port->hw = &Hw();
        Hw().port_info = Port.get();
    }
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
    EXPECT_EQ(Hw().sw_entry_point_layer, 2);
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
    EXPECT_EQ(halv_sched_find_node_by_teid(Port->root, 0x102), nullptr);
    EXPECT_EQ(Commands(halv_aqc_opc_query_sched_elems), 8u);
    EXPECT_EQ(Commands(halv_aqc_opc_delete_sched_elems), 7u);  // the leaf, then 0x107 up to 0x102
    EXPECT_EQ(Adapter().SchedRemoved.size(), 7u);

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
    halv_list_add_tail(&profile->list_entry, &Hw().rl_prof_list[3]);
    halv_sched_cleanup_all(&Hw());
    EXPECT_EQ(Port->root, nullptr);
    EXPECT_TRUE(halv_list_empty(&Hw().rl_prof_list[3]));
    EXPECT_EQ(Commands(halv_aqc_opc_remove_rl_profiles), 1u);
}

TEST_F(HalvPipeTreeTest, InitPort_LastNodeTeidOfShortBranches) {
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
        TearDown();
    }
}

TEST_F(HalvPipeTreeTest, InitPort_UnexpectedTopologyLeavesNoTree) {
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
    Hw().max_children[0] = 0;  // layer properties not read: the root holds no child
    EXPECT_EQ(halv_sched_init_port(Port.get()), HALV_ERR_CFG);
    EXPECT_EQ(Port->root, nullptr);
}

}  // namespace

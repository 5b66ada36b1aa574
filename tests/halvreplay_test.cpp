// The 100G shared code's rule replay, rule-list release and rule dump, and its transmit topology
// change, against the emulated 100G adapter ("model=halv"): rules are added through the filter and
// advanced-rule code, the firmware forgets them (as after a reset) and the replay puts them back;
// the firmware's topology flags and layer count, the 5-layer topology of the package's run-time
// segment, the global configuration lock and the core reset that applies it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../adapters/module7/halv_common.h"
#include "../adapters/module7/halv_controlq.h"
#include "../adapters/module7/halv_flexpak.h"
#include "../adapters/module7/halv_osdep.h"
#include "../adapters/module7/halv_switch.h"
#include "devices/halv/halvmodel.h"
#include "support/halvadapter.h"
#include "support/halvpackage.h"
#include "support/loglines.h"

namespace halvreplay_test {

namespace {

namespace hp = halvpkgtest;

void ReplayFillSlots(KOP_ADAPTER_HANDLE handle) {
    handle->Functions.InitializeAdminQ = _KopHalvInitializeAdminQ;
    handle->Functions.ShutdownAdminQ = _KopHalvShutdownAdminQ;
    handle->Functions.SendAdminQCmd = _KopHalvSendAdminQCmd;
}

std::string ReplayFunctionLine(const std::string& keys) {
    return std::string(kHalvFunction) + " " + keys + "\n";
}

// An image in an allocation of exactly its size.
struct ReplayImage {
    explicit ReplayImage(const std::vector<uint8_t>& bytes)
        : Bytes(new uint8_t[bytes.size()]), Size(static_cast<uint32_t>(bytes.size())) {
        std::copy(bytes.begin(), bytes.end(), Bytes.get());
    }
    std::unique_ptr<uint8_t[]> Bytes;
    uint32_t Size;
};

// ---- transmit topology change ----

class HalvReplayTopoTest : public HalvAdapterTest {
protected:
    // Opens 0:3:0.0 with the admin ring running and the function capabilities read (tx_balancing=1
    // offers the topology capability).
    void Start(const std::string& keys = "tx_balancing=1") {
        ASSERT_NO_FATAL_FAILURE(
            OpenHalv({.Functions = ReplayFunctionLine(keys), .Csr = false, .FillSlots = ReplayFillSlots}));
        ASSERT_EQ(halv_init_ctrlq(&Hw(), HALV_CTL_Q_ADMIN), HALV_SUCCESS);
        ASSERT_EQ(halv_get_caps(&Hw()), HALV_SUCCESS);
        Hw().sched_layers = Adapter().Sched.Layers;
    }
    emu::EmuHalvPackageState& Fw() { return Adapter().Package; }
    const emu::EmuHalvResource& Lock() { return Adapter().Resources[4]; }
    bool LockHeldByUs() { return Lock().Owner == 0 && Lock().ExpiresNs > Now(); }
    bool LogHas(const std::vector<std::string>& lines, const std::string& text) {
        return std::count(lines.begin(), lines.end(), text) != 0;
    }
    // Runs the change on the image and gives its result; the log lines of the run in *lines.
    int32_t Change(const std::vector<uint8_t>& bytes, std::vector<std::string>* lines = nullptr) {
        ReplayImage image(bytes);
        Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
        const int32_t status = halv_cfg_tx_topo(&Hw(), image.Bytes.get(), image.Size);
        std::vector<std::string> got = Log.Lines(Host->host());
        if (lines != nullptr) *lines = std::move(got);
        return status;
    }
    std::vector<uint8_t> WithTopology() { return hp::StandardPackage({.RunTimeSegment = true}).Build(); }

    DebugLogCapture Log;
};

TEST_F(HalvReplayTopoTest, NoImage_MinusOne) {
    Start();
    uint8_t byte = 0;
    EXPECT_EQ(halv_cfg_tx_topo(&Hw(), nullptr, 100), HALV_ERR_PARAM);
    EXPECT_EQ(halv_cfg_tx_topo(&Hw(), &byte, 0), HALV_ERR_PARAM);
    EXPECT_EQ(Commands(0x0418), 0u);
}

TEST_F(HalvReplayTopoTest, WithoutTheCapability_NotSupportedAndNoCommand) {
    Start("");
    std::vector<std::string> lines;
    EXPECT_EQ(Change(WithTopology(), &lines), HALV_ERR_NOT_SUPPORTED);
    EXPECT_TRUE(LogHas(lines, "FW doesn't support compatibility mode"));
    EXPECT_EQ(Commands(0x0418), 0u);
    EXPECT_EQ(Commands(0x0417), 0u);
}

// The topology asked for is already the one loaded: -14 before the lock is asked for.
TEST_F(HalvReplayTopoTest, AlreadyLoaded_AlreadyExistsWithoutTheLock) {
    struct Case {
        uint8_t Flags;
        uint8_t Layers;
        const char* Message;
    };
    for (const Case& c : {Case{0x10, 5, "Loaded new topology"}, Case{0x00, 9, "Loaded default topology"},
                          Case{0x30, 5, "Loaded new topology"}}) {
        SCOPED_TRACE(c.Message);
        Start();
        Fw().TopologyFlags = c.Flags;
        Hw().sched_layers = c.Layers;
        const uint64_t start = Now();
        std::vector<std::string> lines;
        EXPECT_EQ(Change(WithTopology(), &lines), HALV_ERR_ALREADY_EXISTS);
        EXPECT_TRUE(LogHas(lines, c.Message));
        EXPECT_LT(Now() - start, 1'000'000'000ull);
        EXPECT_EQ(Commands(0x0418), 1u);
        EXPECT_EQ(Commands(0x0008), 0u);
        EXPECT_EQ(Commands(0x0417), 0u);
        CloseHalv();
    }
}

TEST_F(HalvReplayTopoTest, IssuedByAnotherPf_WaitsTwoSecondsThenAlreadyExists) {
    Start();
    Fw().TopologyFlags = 0x30;  // a new topology asked for by another PF, the scheduler still at 9 layers
    const uint64_t start = Now();
    std::vector<std::string> lines;
    EXPECT_EQ(Change(WithTopology(), &lines), HALV_ERR_ALREADY_EXISTS);
    EXPECT_TRUE(LogHas(lines, "Update tx topology was done by another PF"));
    EXPECT_GE(Now() - start, 2'000'000'000ull);
    EXPECT_LT(Now() - start, 2'500'000'000ull);
    EXPECT_EQ(Commands(0x0008), 0u);
    EXPECT_EQ(Commands(0x0417), 0u);
}

// From 9 to 5 layers: the run-time segment's topology goes out under the lock, one second later
// the core reset; the firmware then runs 5 layers and answers the new topology as loaded.
TEST_F(HalvReplayTopoTest, NineToFive_SendsTheTopologyAndResetsTheCore) {
    Start();
    Fw().TopologyFlags = 0x10;
    std::vector<uint8_t> topology(300);
    for (size_t i = 0; i < topology.size(); ++i) topology[i] = static_cast<uint8_t>(i * 7);
    const uint64_t start = Now();
    std::vector<std::string> lines;
    EXPECT_EQ(Change(hp::StandardPackage({.RunTimeSegment = true, .Topology = topology}).Build(), &lines),
              HALV_SUCCESS);
    ASSERT_EQ(Fw().TopologySets.size(), 1u);
    EXPECT_EQ(Fw().TopologySets[0].Flags, 0x32);
    EXPECT_EQ(Fw().TopologySets[0].Buffer, topology);
    EXPECT_TRUE(Fw().TopologySets[0].LockHeld);
    EXPECT_GE(Now() - start, 1'000'000'000ull);
    EXPECT_EQ(Model().ResetTriggers, 1u);
    EXPECT_TRUE(LogHas(lines, "CoreR requested"));
    // The core reset applied the topology and freed the lock.
    EXPECT_EQ(Fw().CoreResets, 1u);
    EXPECT_EQ(Adapter().Sched.Layers, 5);
    EXPECT_EQ(Fw().TopologyFlags, 0x10);
    EXPECT_EQ(Lock().Owner, emu::EmuHalvResource::kFree);
    EXPECT_EQ(Model().Peek(0xB8188) & 3, 0u);
}

// From 5 back to 9 layers: no topology is sent and the image's is not looked at.
TEST_F(HalvReplayTopoTest, FiveToNine_SetWithoutBuffer) {
    Start("tx_balancing=1 sched_layers=5");
    ASSERT_EQ(Hw().sched_layers, 5);
    std::vector<std::string> lines;
    EXPECT_EQ(Change(hp::StandardPackage().Build(), &lines), HALV_SUCCESS);  // no run-time segment
    EXPECT_TRUE(LogHas(lines, "Change topology from 5 to 9 layers"));
    ASSERT_EQ(Fw().TopologySets.size(), 1u);
    EXPECT_EQ(Fw().TopologySets[0].Flags, 0x20);
    EXPECT_TRUE(Fw().TopologySets[0].Buffer.empty());
    EXPECT_TRUE(Fw().TopologySets[0].LockHeld);
    EXPECT_EQ(Adapter().Sched.Layers, 9);
    EXPECT_EQ(Fw().TopologyFlags, 0);
    // Asked again after the reset (the admin queue set up anew) with the layer count the firmware
    // now runs: the default is loaded.
    halv_shutdown_ctrlq(&Hw(), HALV_CTL_Q_ADMIN);
    ASSERT_EQ(halv_init_ctrlq(&Hw(), HALV_CTL_Q_ADMIN), HALV_SUCCESS);
    Hw().sched_layers = 9;
    EXPECT_EQ(Change(hp::StandardPackage().Build(), &lines), HALV_ERR_ALREADY_EXISTS);
    EXPECT_TRUE(LogHas(lines, "Loaded default topology"));
}

// A run-time segment that cannot give the topology: -12 with the reason, before the lock.
TEST_F(HalvReplayTopoTest, DamagedRunTimeSegment_WrongConfiguration) {
    struct Case {
        const char* Message;
        void (*Damage)(hp::Package&);
    };
    const Case cases[] = {
        {"failed to verify pkg (err: -6)", [](hp::Package& p) { p.FormatVersion.Draft = 1; }},
        {"5 layer topology segment is missing", [](hp::Package& p) { p.Segments.pop_back(); }},
        {"5 layer topology segment count(0) is wrong", [](hp::Package& p) { p.Segments.back().BufCount = 0; }},
        {"5 layer topology section type is wrong",
         [](hp::Package& p) { p.Segments.back().Buffers[0].Sections[0].Type = 0x11; }},
        {"5 layer topology section type is wrong",
         [](hp::Package& p) { p.Segments.back().Buffers[0].SectionCount = 0; }},
        // The segment's size leaves out most of buffer 0.
        {"5 layer topology section type is wrong", [](hp::Package& p) { p.Segments.back().Size = 56 + 100; }},
        {"5 layer topology section size is wrong",
         [](hp::Package& p) { p.Segments.back().Buffers[0].Sections[0].Size = 0; }},
        {"5 layer topology section size is wrong",
         [](hp::Package& p) { p.Segments.back().Buffers[0].Sections[0].Size = 4085; }},
        {"5 layer topology buffer > 4K",
         [](hp::Package& p) {
             p.Segments.back().Buffers[0].Sections[0].Offset = 4000;
             p.Segments.back().Buffers[0].Sections[0].Size = 200;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Message);
        Start();
        Fw().TopologyFlags = 0x10;
        hp::Package package = hp::StandardPackage({.RunTimeSegment = true});
        c.Damage(package);
        std::vector<std::string> lines;
        EXPECT_EQ(Change(package.Build(), &lines), HALV_ERR_CFG);
        EXPECT_TRUE(LogHas(lines, c.Message));
        EXPECT_EQ(Commands(0x0008), 0u);
        EXPECT_EQ(Commands(0x0417), 0u);
        CloseHalv();
    }
}

// Another function's reset runs when the lock is obtained: it is waited for, nothing is sent and
// the lock stays with this function.
TEST_F(HalvReplayTopoTest, ResetInProgress_WaitsAndSucceedsWithoutSet) {
    Start();
    Fw().TopologyFlags = 0x10;
    Model().Poke(0xB8188, 1);
    Host->host().ScheduleAt(Now() + 300'000'000ull, [this] { Model().Poke(0xB8188, 0); });
    const uint64_t start = Now();
    std::vector<std::string> lines;
    EXPECT_EQ(Change(WithTopology(), &lines), HALV_SUCCESS);
    EXPECT_TRUE(LogHas(lines, "Reset is in progress. layer topology might be applied already"));
    EXPECT_GE(Now() - start, 300'000'000ull);
    EXPECT_EQ(Commands(0x0417), 0u);
    EXPECT_EQ(Model().ResetTriggers, 0u);
    EXPECT_TRUE(LockHeldByUs());
}

TEST_F(HalvReplayTopoTest, LockHeldElsewhere_FailsWithTheLockStatus) {
    Start();
    Fw().TopologyFlags = 0x10;
    Adapter().Resources[4].NoWork = true;  // another function did the work the lock guards
    std::vector<std::string> lines;
    EXPECT_EQ(Change(WithTopology(), &lines), HALV_ERR_AQ_NO_WORK);
    EXPECT_TRUE(LogHas(lines, "Failed to acquire global lock"));
    EXPECT_EQ(Commands(0x0417), 0u);
}

// The set command fails: its status, no reset, and the lock is given back.
TEST_F(HalvReplayTopoTest, SetFails_StatusAndTheLockReleased) {
    Start("tx_balancing=1 fault_0x0417=14");
    Fw().TopologyFlags = 0x10;
    std::vector<std::string> lines;
    EXPECT_EQ(Change(WithTopology(), &lines), HALV_ERR_AQ_ERROR);
    EXPECT_TRUE(LogHas(lines, "Set tx topology is failed"));
    EXPECT_EQ(Model().ResetTriggers, 0u);
    EXPECT_EQ(Commands(0x0009), 1u);
    EXPECT_EQ(Lock().Owner, emu::EmuHalvResource::kFree);
}

TEST_F(HalvReplayTopoTest, GetFails_Status) {
    Start("tx_balancing=1 fault_0x0418=14");
    std::vector<std::string> lines;
    EXPECT_EQ(Change(WithTopology(), &lines), HALV_ERR_AQ_ERROR);
    EXPECT_TRUE(LogHas(lines, "Get current topology is failed"));
    EXPECT_EQ(Commands(0x0008), 0u);
}

// The get command as the firmware sees it: byte 17 = 2, and the flags come back in byte 16.
TEST_F(HalvReplayTopoTest, GetSet_Commands) {
    Start();
    Fw().TopologyFlags = 0x30;
    std::vector<uint8_t> buf(4096, 0xEE);
    uint8_t flags = 0;
    EXPECT_EQ(halv_get_set_tx_topo(&Hw(), buf.data(), 4096, nullptr, &flags, false), HALV_SUCCESS);
    EXPECT_EQ(flags, 0x30);
    EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0));  // the default tree: the firmware's buffer is empty
    uint8_t topo[3] = {1, 2, 3};
    EXPECT_EQ(halv_get_set_tx_topo(&Hw(), topo, 3, nullptr, nullptr, true), HALV_SUCCESS);
    ASSERT_EQ(Fw().TopologySets.size(), 1u);
    EXPECT_EQ(Fw().TopologySets[0].Flags, 0x32);
    EXPECT_EQ(Fw().TopologySets[0].Buffer, (std::vector<uint8_t>{1, 2, 3}));
}

// ---- rule replay ----

// VSI handles and the hardware VSI numbers the tests give them.
constexpr uint16_t kReplayVsiA = 3, kReplayHwA = 30;
constexpr uint16_t kReplayVsiB = 5, kReplayHwB = 50;
constexpr uint16_t kReplayVsiC = 7, kReplayHwC = 70;

halv_fltr_mgmt_list_entry* ReplayEntryOf(halv_list_entry* link) {
    return reinterpret_cast<halv_fltr_mgmt_list_entry*>(reinterpret_cast<uint8_t*>(link) -
                                                        offsetof(halv_fltr_mgmt_list_entry, list_entry));
}

class HalvReplayRuleTest : public HalvAdapterTest {
protected:
    // Opens the adapter, brings the shared code up with its switch configuration and adds VSIs A, B
    // and C; with advanced, a package with the advanced-rule profiles is loaded first.
    void Start(bool advanced = false) {
        ASSERT_NO_FATAL_FAILURE(OpenHalv({.Functions = std::string(kHalvFunction) + "\n",
                                          .Csr = true,
                                          .FillSlots = ReplayFillSlots}));
        Hw().skip_reset = 1;
        ASSERT_EQ(halv_init_hw(&Hw()), HALV_SUCCESS);
        Up = true;
        ASSERT_EQ(halv_get_initial_sw_cfg(&Hw()), HALV_SUCCESS);
        if (advanced) {
            std::memset(halv_prof_to_recipe_map, 0, sizeof(halv_prof_to_recipe_map));
            std::memset(halv_recipe_to_prof_map, 0, sizeof(halv_recipe_to_prof_map));
            const std::vector<uint8_t> image = hp::StandardPackage({.AdvancedRules = true}).Build();
            ASSERT_EQ(halv_copy_and_init_pkg(&Hw(), image.data(), static_cast<uint32_t>(image.size())),
                      HALV_PKG_LOADED);
        }
        for (const auto& [handle, number] :
             {std::pair{kReplayVsiA, kReplayHwA}, std::pair{kReplayVsiB, kReplayHwB},
              std::pair{kReplayVsiC, kReplayHwC}}) {
            halv_vsi_ctx ctx{};
            ctx.vsi_num = number;
            ASSERT_EQ(halv_add_vsi(&Hw(), handle, &ctx, nullptr), HALV_SUCCESS);
        }
    }
    void TearDown() override {
        if (Up) halv_deinit_hw(&Hw());
        Up = false;
        CloseHalv();
    }

    emu::EmuHalvSwitchState& Fw() { return Adapter().Switch; }
    halv_sw_recipe& Recipe(uint32_t id) { return Hw().switch_info[0].recp_list[id]; }
    // The management entries of a list, in order.
    static std::vector<halv_fltr_mgmt_list_entry*> EntriesOf(halv_list_entry* head) {
        std::vector<halv_fltr_mgmt_list_entry*> out;
        for (halv_list_entry* link = head->next; link != head; link = link->next) out.push_back(ReplayEntryOf(link));
        return out;
    }
    std::vector<halv_fltr_mgmt_list_entry*> Entries(uint32_t id) { return EntriesOf(&Recipe(id).filt_rules); }
    void AddFilter(int32_t (*add)(halv_hw*, halv_list_entry*), const halv_fltr_info& f) {
        halv_list_entry head;
        halv_list_init_head(&head);
        halv_fltr_list_entry entry{};
        entry.fltr_info = f;
        halv_list_add_tail(&entry.list_entry, &head);
        ASSERT_EQ(add(&Hw(), &head), HALV_SUCCESS);
    }
    // The firmware forgets its rules and lists, as a reset does.
    void FirmwareForgets() {
        Fw().Rules.clear();
        Fw().VsiLists.clear();
        Fw().PruneLists.clear();
        Fw().LargeActions.clear();
    }
    // What the hardware layer does before it replays VSIs: each rule list becomes the replay list.
    void ToReplayLists() {
        for (uint32_t i = 0; i < HALV_MAX_NUM_RECIPES; ++i)
            if (!halv_list_empty(&Recipe(i).filt_rules))
                halv_list_replace_init(&Recipe(i).filt_rules, &Recipe(i).filt_replay_rules);
    }
    std::vector<emu::EmuHalvSwitchRule> FwRules(uint16_t recipe) {
        std::vector<emu::EmuHalvSwitchRule> out;
        for (const auto& [index, rule] : Fw().Rules)
            if (rule.Recipe == recipe) out.push_back(rule);
        return out;
    }
    uint32_t RuleCommands() { return Commands(0x02A0) + Commands(0x02A1) + Commands(0x02A2); }
    // The VSI-list ID a firmware rule forwards to (bits 4-13 of the action with bit 14 set), or -1.
    static int ListOf(const emu::EmuHalvSwitchRule& rule) {
        return (rule.Action & 0x4000) != 0 ? static_cast<int>((rule.Action >> 4) & 0x3FF) : -1;
    }
    void Fault(uint16_t opcode, uint16_t code) {
        emu::EmuCommandFault fault;
        fault.ReturnCode = code;
        fault.Forever = true;
        Adapter().Faults[opcode] = fault;
    }

    bool Up = false;
};

TEST_F(HalvReplayRuleTest, ReplayAll_EmptyLists_NothingSent) {
    Start();
    const uint32_t before = RuleCommands();
    EXPECT_EQ(halv_replay_all_fltr(&Hw()), HALV_SUCCESS);
    EXPECT_EQ(RuleCommands(), before);
}

// A multicast MAC rule shared by VSIs A and B comes back as two adds, A then B, which make it a
// VSI-list rule again; the old list's map entry stays with its bits cleared.
TEST_F(HalvReplayRuleTest, ReplayAll_SharedMacRule_BackToAVsiListRule) {
    Start();
    AddFilter(halv_add_mac, HalvMacFilter(kReplayVsiA, 0x01, 0x10));
    AddFilter(halv_add_mac, HalvMacFilter(kReplayVsiB, 0x01, 0x10));
    ASSERT_EQ(Entries(1).size(), 1u);
    halv_vsi_list_map_info* old_map = Entries(1)[0]->vsi_list_info;
    ASSERT_NE(old_map, nullptr);
    FirmwareForgets();
    const uint32_t adds = Commands(0x02A0);
    EXPECT_EQ(halv_replay_all_fltr(&Hw()), HALV_SUCCESS);
    const auto entries = Entries(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->vsi_count, 2);
    EXPECT_EQ(entries[0]->fltr_info.fltr_act, HALV_FWD_TO_VSI_LIST);
    ASSERT_NE(entries[0]->vsi_list_info, nullptr);
    EXPECT_NE(entries[0]->vsi_list_info, old_map);
    // The first add made the rule (to VSI A), the second the list: a rule add and a list add.
    EXPECT_EQ(Commands(0x02A0) - adds, 2u);
    const auto rules = FwRules(1);
    ASSERT_EQ(rules.size(), 1u);
    ASSERT_GE(ListOf(rules[0]), 0);
    EXPECT_EQ(Fw().VsiLists[static_cast<uint16_t>(ListOf(rules[0]))], (std::set<uint16_t>{kReplayHwA, kReplayHwB}));
    for (uint64_t word : old_map->vsi_map) EXPECT_EQ(word, 0u);
}

// Single-VSI rules come back as they were; VLAN rules through the VLAN add (a prune list).
TEST_F(HalvReplayRuleTest, ReplayAll_SingleRulesAndVlan) {
    Start();
    AddFilter(halv_add_mac, HalvMacFilter(kReplayVsiA, 0x00, 0x01));
    AddFilter(halv_add_vlan, HalvVlanFilter(kReplayVsiA, 100));
    FirmwareForgets();
    EXPECT_EQ(halv_replay_all_fltr(&Hw()), HALV_SUCCESS);
    ASSERT_EQ(Entries(1).size(), 1u);
    EXPECT_EQ(Entries(1)[0]->fltr_info.fltr_act, HALV_FWD_TO_VSI);
    EXPECT_EQ(Entries(1)[0]->fltr_info.vsi_handle, kReplayVsiA);
    ASSERT_EQ(Entries(4).size(), 1u);
    EXPECT_EQ(FwRules(1).size(), 1u);
    EXPECT_EQ(FwRules(4).size(), 1u);
    ASSERT_EQ(Fw().PruneLists.size(), 1u);
    EXPECT_EQ(Fw().PruneLists.begin()->second, (std::set<uint16_t>{kReplayHwA}));
}

// A VSI of the list has lost its context: the rule comes back for the VSIs before it only.
TEST_F(HalvReplayRuleTest, ReplayAll_VsiWithoutContext_EndsThatRule) {
    Start();
    AddFilter(halv_add_mac, HalvMacFilter(kReplayVsiA, 0x01, 0x10));
    AddFilter(halv_add_mac, HalvMacFilter(kReplayVsiB, 0x01, 0x10));
    AddFilter(halv_add_mac, HalvMacFilter(kReplayVsiC, 0x01, 0x10));
    halv_clear_vsi_ctx(&Hw(), kReplayVsiB);
    FirmwareForgets();
    EXPECT_EQ(halv_replay_all_fltr(&Hw()), HALV_SUCCESS);
    const auto entries = Entries(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->vsi_count, 1);
    EXPECT_EQ(entries[0]->fltr_info.vsi_handle, kReplayVsiA);
    EXPECT_EQ(FwRules(1).size(), 1u);
}

// A failing add ends the replay with its status: the failing recipe's entries are gone, later
// recipes keep theirs.
TEST_F(HalvReplayRuleTest, ReplayAll_FailingAdd_FreesThatRecipeOnly) {
    Start();
    AddFilter(halv_add_mac, HalvMacFilter(kReplayVsiA, 0x00, 0x01));
    AddFilter(halv_add_mac, HalvMacFilter(kReplayVsiA, 0x00, 0x02));
    AddFilter(halv_add_vlan, HalvVlanFilter(kReplayVsiA, 100));
    FirmwareForgets();
    Fault(0x02A0, 14);
    EXPECT_EQ(halv_replay_all_fltr(&Hw()), HALV_ERR_AQ_ERROR);
    EXPECT_TRUE(Entries(1).empty());
    EXPECT_EQ(Entries(4).size(), 1u);
}

// The replay of VSI B from the replay lists: its own rule and its share of a list rule; not VSI
// A's single rule, nor a list rule of A and C. The replay lists stay.
TEST_F(HalvReplayRuleTest, ReplayVsi_OnlyTheVsisRules) {
    Start();
    AddFilter(halv_add_mac, HalvMacFilter(kReplayVsiA, 0x00, 0x01));  // A alone
    AddFilter(halv_add_mac, HalvMacFilter(kReplayVsiA, 0x01, 0x02));  // A and B
    AddFilter(halv_add_mac, HalvMacFilter(kReplayVsiB, 0x01, 0x02));
    AddFilter(halv_add_mac, HalvMacFilter(kReplayVsiA, 0x01, 0x03));  // A and C
    AddFilter(halv_add_mac, HalvMacFilter(kReplayVsiC, 0x01, 0x03));
    AddFilter(halv_add_mac, HalvMacFilter(kReplayVsiB, 0x00, 0x04));  // B alone
    ToReplayLists();
    FirmwareForgets();
    EXPECT_EQ(halv_replay_vsi_all_fltr(&Hw(), &Hw().port_info[0], kReplayVsiB), HALV_SUCCESS);
    auto entries = Entries(1);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->fltr_info.l_data[5], 0x02);
    EXPECT_EQ(entries[1]->fltr_info.l_data[5], 0x04);
    for (const auto* m : entries) {
        EXPECT_EQ(m->fltr_info.vsi_handle, kReplayVsiB);
        EXPECT_EQ(m->fltr_info.fltr_act, HALV_FWD_TO_VSI);
    }
    EXPECT_EQ(FwRules(1).size(), 2u);
    EXPECT_EQ(EntriesOf(&Recipe(1).filt_replay_rules).size(), 4u);
    // VSI A next: its single rule, and its shares of the two list rules (one becomes a list again).
    EXPECT_EQ(halv_replay_vsi_all_fltr(&Hw(), &Hw().port_info[0], kReplayVsiA), HALV_SUCCESS);
    entries = Entries(1);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0]->fltr_info.l_data[5], 0x02);
    EXPECT_EQ(entries[0]->vsi_count, 2);
    EXPECT_EQ(entries[0]->fltr_info.fltr_act, HALV_FWD_TO_VSI_LIST);
    EXPECT_EQ(FwRules(1).size(), 4u);
    // The replayed VSIs' bits are cleared in the old rules' maps; C's stays.
    const auto replay = EntriesOf(&Recipe(1).filt_replay_rules);
    ASSERT_NE(replay[1]->vsi_list_info, nullptr);
    ASSERT_NE(replay[2]->vsi_list_info, nullptr);
    for (uint64_t word : replay[1]->vsi_list_info->vsi_map) EXPECT_EQ(word, 0u);
    EXPECT_EQ(replay[2]->vsi_list_info->vsi_map[0], uint64_t{1} << kReplayVsiC);
    halv_rm_all_sw_replay_rule_info(&Hw());
    EXPECT_TRUE(EntriesOf(&Recipe(1).filt_replay_rules).empty());
}

TEST_F(HalvReplayRuleTest, ReplayVsi_FailingAddAndUnknownPort) {
    Start();
    AddFilter(halv_add_mac, HalvMacFilter(kReplayVsiB, 0x00, 0x04));
    ToReplayLists();
    FirmwareForgets();
    Fault(0x02A0, 14);
    EXPECT_EQ(halv_replay_vsi_all_fltr(&Hw(), &Hw().port_info[0], kReplayVsiB), HALV_ERR_AQ_ERROR);
    // With per-port switch records, a port record whose logical port is not in use.
    halv_port_info other = Hw().port_info[0];
    other.lport = 99;
    Hw().per_port_switch = 1;
    EXPECT_EQ(halv_replay_vsi_all_fltr(&Hw(), &other, kReplayVsiB), HALV_ERR_PARAM);
    Hw().per_port_switch = 0;
    EXPECT_EQ(EntriesOf(&Recipe(1).filt_replay_rules).size(), 1u);
}

// Advanced rules come back from the replay list for the VSI their rule carries.
TEST_F(HalvReplayRuleTest, ReplayVsi_AdvancedRules) {
    Start(true);
    halv_adv_lkup_elem lkup{};
    lkup.type = HALV_MAC_OFOS;
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(lkup.h_raw, mac, sizeof(mac));
    std::memset(lkup.m_raw, 0xFF, sizeof(mac));
    halv_rule_query_data added{};
    for (const uint16_t handle : {kReplayVsiA, kReplayVsiB}) {
        halv_adv_rule_info rule{};
        rule.sw_act_fltr_act = HALV_FWD_TO_VSI;
        rule.sw_act_vsi_handle = handle;
        rule.rx = 1;
        rule.priority = 5;
        lkup.h_raw[2] = static_cast<uint16_t>(handle);  // one rule per VSI
        ASSERT_EQ(halv_add_adv_rule(&Hw(), &lkup, 1, &rule, &added), HALV_SUCCESS);
    }
    halv_sw_recipe& recp = Recipe(added.rid);
    ASSERT_NE(recp.adv_rule, 0);
    ToReplayLists();
    FirmwareForgets();
    EXPECT_EQ(halv_replay_vsi_all_fltr(&Hw(), &Hw().port_info[0], kReplayVsiB), HALV_SUCCESS);
    std::vector<halv_adv_fltr_mgmt_list_entry*> entries;
    for (halv_list_entry* link = recp.filt_rules.next; link != &recp.filt_rules; link = link->next)
        entries.push_back(reinterpret_cast<halv_adv_fltr_mgmt_list_entry*>(
            reinterpret_cast<uint8_t*>(link) - offsetof(halv_adv_fltr_mgmt_list_entry, list_entry)));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->rule_info.sw_act_vsi_handle, kReplayVsiB);
    EXPECT_EQ(entries[0]->lkups[0].h_raw[2], kReplayVsiB);
    EXPECT_EQ(FwRules(added.rid).size(), 1u);
    // Releasing the replay lists frees the advanced entries with their lookups (LeakSanitizer).
    halv_rm_all_sw_replay_rule_info(&Hw());
    EXPECT_TRUE(halv_list_empty(&recp.filt_replay_rules));
}

// Clearing the rule lists frees the entries (advanced ones with their lookups) and sends nothing;
// the VSI-list map entries stay.
TEST_F(HalvReplayRuleTest, ClearRuleLists_NothingSent) {
    Start();
    AddFilter(halv_add_mac, HalvMacFilter(kReplayVsiA, 0x01, 0x10));
    AddFilter(halv_add_mac, HalvMacFilter(kReplayVsiB, 0x01, 0x10));
    AddFilter(halv_add_vlan, HalvVlanFilter(kReplayVsiA, 100));
    Recipe(20).adv_rule = 1;
    const uint32_t before = RuleCommands();
    halv_clear_sw_rule_lists(&Hw());
    EXPECT_EQ(RuleCommands(), before);
    EXPECT_TRUE(Entries(1).empty());
    EXPECT_TRUE(Entries(4).empty());
    EXPECT_EQ(Recipe(20).adv_rule, 0);
    EXPECT_FALSE(halv_list_empty(&Hw().switch_info[0].vsi_list_map_head));
}

// With per-port switch records only the records of ports in the port bitmap are released.
TEST_F(HalvReplayRuleTest, RmAllReplayInfo_PerPortFollowsTheBitmap) {
    Start();
    AddFilter(halv_add_mac, HalvMacFilter(kReplayVsiA, 0x00, 0x01));
    ToReplayLists();
    const uint32_t ports = Hw().ena_lports;
    Hw().per_port_switch = 1;
    Hw().ena_lports = 0;
    halv_rm_all_sw_replay_rule_info(&Hw());
    EXPECT_EQ(EntriesOf(&Recipe(1).filt_replay_rules).size(), 1u);
    Hw().ena_lports = 1;
    halv_rm_all_sw_replay_rule_info(&Hw());
    EXPECT_TRUE(EntriesOf(&Recipe(1).filt_replay_rules).empty());
    Hw().per_port_switch = 0;
    Hw().ena_lports = ports;
}

// ---- rule dump ----

class HalvReplayDumpTest : public HalvAdapterTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(OpenHalv({.Functions = std::string(kHalvFunction) + "\n"}));
        ASSERT_EQ(halv_init_def_sw_recp(&Hw(), &Switch.recp_list), HALV_SUCCESS);
        halv_list_init_head(&Switch.vsi_list_map_head);
        Hw().switch_info = &Switch;
    }
    void TearDown() override {
        halv_clear_sw_rule_lists(&Hw());
        halv_free(&Hw(), Switch.recp_list);
        Hw().switch_info = nullptr;
        CloseHalv();
    }
    // A rule entry in recipe T's list with the lookup data given.
    halv_fltr_mgmt_list_entry* AddEntry(uint32_t type, std::vector<uint8_t> data) {
        auto* m = static_cast<halv_fltr_mgmt_list_entry*>(halv_malloc(&Hw(), sizeof(halv_fltr_mgmt_list_entry)));
        m->vsi_count = 2;
        m->fltr_info.lkup_type = type;
        m->fltr_info.flag = HALV_FLTR_RX;
        m->fltr_info.lb_en = 1;
        m->fltr_info.lan_en = 1;
        m->fltr_info.fltr_act = HALV_FWD_TO_VSI_LIST;
        m->fltr_info.fltr_rule_id = 17;
        m->fltr_info.fwd_id = 0x1C05;
        std::copy(data.begin(), data.end(), m->fltr_info.l_data);
        halv_list_add_tail(&m->list_entry, &Switch.recp_list[type].filt_rules);
        return m;
    }
    std::vector<std::string> Dump(uint32_t type) {
        Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
        halv_dump_sw_rules(&Hw(), type);
        return Log.Lines(Host->host());
    }

    halv_switch_info Switch{};
    DebugLogCapture Log;
};

TEST_F(HalvReplayDumpTest, LinesPerLookupType) {
    const std::vector<uint8_t> mac = {0xAB, 0x1B, 0x21, 0x00, 0x00, 0x01, 100, 0};
    AddEntry(1, mac);
    AddEntry(2, mac);
    AddEntry(3, mac);
    AddEntry(5, mac);
    AddEntry(8, {0xF7, 0x88, 0xAB, 0x1B, 0x21, 0x00, 0x00, 0x01});
    AddEntry(0, {0x00, 0x08});
    AddEntry(4, {100, 0, 0xA8, 0x88, 0});  // TPID not marked valid
    AddEntry(4, {101, 0, 0xA8, 0x88, 1});
    const std::string tail = "vsi_count = 2, fw_act_flag = 1, lb_en = 1, lan_en = 1, filt_act = 1, filt_rule_id = 17 ";
    struct Case {
        uint32_t Type;
        std::vector<std::string> Lines;
    };
    const Case cases[] = {
        {0,
         {"\tDump Ethertype hash list of lookup type 0",
          "\tethertype = 2048, vsi_count = 2, fw_act_flag = 1, lb_en = 1, lan_en = 1, filt_act = 1, filt_rule_id = 17"}},
        {1, {"\tDump MAC hash list of lookup type 1", "\tmac: ab:1b:21:00:00:01, " + tail}},
        {2, {"\tDump MAC VLAN hash list of lookup type 2", "\tmac: ab:1b:21:00:00:01, " + tail + "vlan_id = 100"}},
        {3,
         {"\tDump Promisc/Promisc VLAN mode hash list of lookup type 3",
          "\tNote: Ignore VLAN in case of Promisc only lookup type & ignore MAC in case of Promisc VLAN lookup type",
          "\tmac: ab:1b:21:00:00:01, " + tail}},
        {4,
         {"\tDump VLAN hash list of lookup type 4",
          "\tvlan_id = 100, vlan_tpid = 0x8100, vsi_count = 2, vsi_list_id = 5, fw_act_flag = 1, filt_act = 1, "
          "lb_en = 1, lan_en = 1, filt_rule_id = 17",
          "\tvlan_id = 101, vlan_tpid = 0x88a8, vsi_count = 2, vsi_list_id = 5, fw_act_flag = 1, filt_act = 1, "
          "lb_en = 1, lan_en = 1, filt_rule_id = 17"}},
        {5, {"\tDump Default VSI's VLAN mode hash list of lookup type 5", "\tmac: 00:00:00:00:00:00, " + tail}},
        {8,
         {"\tDump Ethertype MAC hash list of lookup type 8",
          "\tmac: ab:1b:21:00:00:01, " + tail + "ethertype = 35063"}},
        {10, {"\tDump of lport pruning rules not supported"}},
        {6, {"\tDump for this lookup type hasn't been implemented yet"}},
        {7, {"\tDump for this lookup type hasn't been implemented yet"}},
        {9, {"\tDump for this lookup type hasn't been implemented yet"}},
        {11, {"\tDump for this lookup type hasn't been implemented yet"}},
        {1000, {"\tDump for this lookup type hasn't been implemented yet"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Type);
        EXPECT_EQ(Dump(c.Type), c.Lines);
    }
    // An empty list: the header alone.
    halv_clear_sw_rule_lists(&Hw());
    EXPECT_EQ(Dump(1), (std::vector<std::string>{"\tDump MAC hash list of lookup type 1"}));
}

// With per-port switch records: each port of the bitmap with its logical port, none without one.
TEST_F(HalvReplayDumpTest, PerPort_PortsOfTheBitmap) {
    std::vector<halv_port_info> ports(HALV_MAX_PORTS);
    std::vector<halv_switch_info> switches(HALV_MAX_PORTS);
    ports[2].lport = 6;
    switches[2].recp_list = Switch.recp_list;
    AddEntry(1, {0x02, 0, 0, 0, 0, 0x09});
    halv_port_info* port_info = Hw().port_info;
    Hw().port_info = ports.data();
    Hw().switch_info = switches.data();
    Hw().per_port_switch = 1;
    Hw().ena_lports = 0;
    EXPECT_TRUE(Dump(1).empty());
    Hw().ena_lports = 1u << 2;
    EXPECT_EQ(Dump(1), (std::vector<std::string>{
                           "Dump switch rules for port 6", "\tDump MAC hash list of lookup type 1",
                           "\tmac: 02:00:00:00:00:09, vsi_count = 2, fw_act_flag = 1, lb_en = 1, lan_en = 1, "
                           "filt_act = 1, filt_rule_id = 17 "}));
    Hw().per_port_switch = 0;
    Hw().ena_lports = 0;
    Hw().port_info = port_info;
    Hw().switch_info = &Switch;
}

}  // namespace

}  // namespace halvreplay_test

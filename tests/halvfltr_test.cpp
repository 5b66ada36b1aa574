// The 100G shared code's filter rules (MAC, VLAN, promiscuous, default VSI), large actions on MAC
// rules and logical-port pruning against the emulated 100G adapter: the adapter is opened in tools
// mode and brought up with its switch configuration, VSIs are added, and the firmware's rules, lists
// and large actions (EmuHalvAdapter::Switch) are read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../adapters/module7/halv_common.h"
#include "../adapters/module7/halv_i.h"
#include "../adapters/module7/halv_osdep.h"
#include "../adapters/module7/halv_switch.h"
#include "devices/halv/halvmodel.h"
#include "kop.h"
#include "support/halvadapter.h"
#include "support/loglines.h"

namespace halvfltr_test {

namespace {

// Start passes this to OpenHalv as FillSlots. The three admin queue slots must point at the
// _KopHalv routines before halv_init_hw runs, because the shared code's commands go out through
// them and the tests count and fail those commands on the emulated side.
void FltrFillSlots(KOP_ADAPTER_HANDLE handle) {
    handle->Functions.InitializeAdminQ = _KopHalvInitializeAdminQ;
    handle->Functions.ShutdownAdminQ = _KopHalvShutdownAdminQ;
    handle->Functions.SendAdminQCmd = _KopHalvSendAdminQCmd;
}

// VSI handles and the hardware VSI numbers the tests give them.
constexpr uint16_t kVsiA = 3, kHwA = 30;
// Handles and hardware numbers share no value, so finding 30 or 50 in a firmware rule proves that
// the handle was translated. Handle 7 is never added; the tests use it as an unknown VSI.
constexpr uint16_t kVsiB = 5, kHwB = 50;

// A caller's filter list; the entries stay where they are while linked.
struct FltrList {
    // Entries gets its full size here and must not grow afterwards, because the links point into
    // its elements and at Head. Copying or moving a FltrList would leave the links pointing into
    // the old object. A status that is still 99 after a call shows that the call skipped the
    // entry.
    explicit FltrList(std::vector<halv_fltr_info> filters) : Entries(filters.size()) {
        halv_list_init_head(&Head);
        for (size_t i = 0; i < filters.size(); ++i) {
            Entries[i].fltr_info = filters[i];
            Entries[i].status = 99;  // untouched
            halv_list_add_tail(&Entries[i].list_entry, &Head);
        }
    }
    halv_list_entry Head;
    std::vector<halv_fltr_list_entry> Entries;
};

// Each test calls Start first, then drives the shared code through Hw() and compares two views of
// the result: the software's management entries (Entries, MapEntries) and the emulated firmware's
// state (Fw, FwRules). Command counts taken before and after a call show whether anything was sent
// at all.
class HalvFltrTest : public HalvAdapterTest {
protected:
    // Opens the adapter, brings the shared code up with its switch configuration and adds VSIs A
    // and B.
    void Start(uint16_t device_id = kHalvDeviceId, const std::string& keys = "") {
        std::string line = kHalvFunction;
        const std::string device = (std::stringstream{} << std::hex << device_id).str();
        // The 13 characters replaced are exactly "device=0x1000", so the function line names the
        // same device id that is passed as DeviceId below. For 0x1007 the text becomes
        // "device=0x1007". If the pattern were missing, find would return npos and replace would
        // throw.
        line.replace(line.find("device=0x1000"), 13, "device=0x" + device);
        ASSERT_NO_FATAL_FAILURE(OpenHalv({.Functions = line + " " + keys + "\n",
                                          .Csr = true,
                                          .FillSlots = FltrFillSlots,
                                          .DeviceId = device_id}));
        Hw().skip_reset = 1;
        ASSERT_EQ(halv_init_hw(&Hw()), HALV_SUCCESS);
        // Set as soon as halv_init_hw has succeeded and before the next assertion, so that
        // TearDown undoes the bring-up even when the switch configuration or a VSI fails and Start
        // returns early.
        Up = true;
        ASSERT_EQ(halv_get_initial_sw_cfg(&Hw()), HALV_SUCCESS);
        for (const auto& [handle, number] : {std::pair{kVsiA, kHwA}, std::pair{kVsiB, kHwB}}) {
            halv_vsi_ctx ctx{};
            // The hardware number travels in the context, while the handle is a separate argument.
            // Later calls name the VSI by its handle alone.
            ctx.vsi_num = number;
            ASSERT_EQ(halv_add_vsi(&Hw(), handle, &ctx, nullptr), HALV_SUCCESS);
        }
        // The capture starts last, so messages from the bring-up are not among the lines LogHas
        // searches.
        Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
    }
    void TearDown() override {
        // The shared code is shut down before CloseHalv takes the adapter away. Up keeps this from
        // running on hardware that was never initialized.
        if (Up) halv_deinit_hw(&Hw());
        Up = false;
        CloseHalv();
    }

    // This is the live state, not a copy: tests also change it, for instance by clearing Rules.
    // Indexing one of its maps with a missing key inserts an empty element, so tests check count
    // first where presence is the question.
    emu::EmuHalvSwitchState& Fw() { return Adapter().Switch; }
    // Looks at switch record 0 only. A test for another port's record has to reach into
    // switch_info itself.
    halv_sw_recipe& Recipe(uint32_t lkup) { return Hw().switch_info[0].recp_list[lkup]; }
    // The management entries of a recipe, in order.
    std::vector<halv_fltr_mgmt_list_entry*> Entries(uint32_t lkup) {
        std::vector<halv_fltr_mgmt_list_entry*> out;
        halv_list_entry* head = &Recipe(lkup).filt_rules;
        // The list is circular with the head as its end mark, so an empty list has head->next
        // equal to head and the loop does not run. The link sits inside the entry, so subtracting
        // its offset gives the entry's address. The pointers returned refer to live entries and
        // dangle once the shared code removes the rule.
        for (halv_list_entry* link = head->next; link != head; link = link->next)
            out.push_back(reinterpret_cast<halv_fltr_mgmt_list_entry*>(
                reinterpret_cast<uint8_t*>(link) - offsetof(halv_fltr_mgmt_list_entry, list_entry)));
        return out;
    }
    // The firmware's lookup rules of a recipe.
    std::vector<emu::EmuHalvSwitchRule> FwRules(uint16_t recipe) {
        std::vector<emu::EmuHalvSwitchRule> out;
        // Matching rules are copied out, so the result keeps showing the state at the time of the
        // call even if the firmware's rules change later.
        for (const auto& [index, rule] : Fw().Rules)
            if (rule.Recipe == recipe) out.push_back(rule);
        return out;
    }
    // Adds up the commands that add (0x02A0), rewrite (0x02A1) and remove (0x02A2) rules. Changes
    // to VSI lists are counted here too, but resource allocation (0x0208) is not, so a test that
    // cares about it must count it separately.
    uint32_t RuleCommands() { return Commands(0x02A0) + Commands(0x02A1) + Commands(0x02A2); }
    size_t MapEntries() {
        size_t n = 0;
        // Counts the software's own records of VSI lists. Zero after a removal shows that the
        // software gave up its record as well as the firmware's list.
        halv_list_entry* head = &Hw().switch_info[0].vsi_list_map_head;
        for (halv_list_entry* link = head->next; link != head; link = link->next) ++n;
        return n;
    }
    void Fault(uint16_t opcode, uint16_t code, uint32_t skip = 0, uint32_t count = 0) {
        emu::EmuCommandFault fault;
        fault.ReturnCode = code;
        fault.Skip = skip;
        fault.Remaining = count;
        // A count of 0 means the fault never ends. Fault(0x02A0, 14, 2) lets two commands pass and
        // refuses every later one with code 14; Fault(0x02A1, 2, 0, 1) refuses only the next
        // command. There is one fault per opcode, so a second call for the same opcode replaces
        // the first.
        fault.Forever = count == 0;
        Adapter().Faults[opcode] = fault;
    }
    bool LogHas(const std::string& text) {
        const std::vector<std::string> lines = Log.Lines(Host->host());
        // The capture is started again after the lines are read, so the text has to be looked for
        // in one call per step. The comparison is with whole lines, not with parts of them.
        Log.Start(Host->host(), KOP_DEBUG_SHARED_CODE);
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    bool Up = false;
    DebugLogCapture Log;
};

// ---- MAC filters ----

TEST_F(HalvFltrTest, AddMac_300Unicast_SentInCommandsOf128_128_44) {
    Start();
    std::vector<halv_fltr_info> filters;
    for (uint32_t i = 0; i < 300; ++i) {
        filters.push_back(HalvMacFilter(kVsiA, 0x00, static_cast<uint8_t>(i)));
        // The helper's last argument fills only the final address byte, so the high part of i goes
        // into byte 4 to keep 300 addresses distinct. For i = 299 (0x12B) bytes 4 and 5 are 0x01
        // and 0x2B. The first byte 0x00 makes all of them unicast, the kind that is sent in
        // batches.
        filters.back().l_data[4] = static_cast<uint8_t>(i >> 8);
    }
    FltrList list(filters);
    const uint32_t before = Commands(0x02A0);
    ASSERT_EQ(halv_add_mac(&Hw(), &list.Head), HALV_SUCCESS);
    // 300 rules need three commands: 128 + 128 = 256, and the remaining 44 go in the last one.
    EXPECT_EQ(Commands(0x02A0) - before, 3u);
    EXPECT_EQ(FwRules(HALV_SW_LKUP_MAC).size(), 300u);
    const auto entries = Entries(HALV_SW_LKUP_MAC);
    ASSERT_EQ(entries.size(), 300u);
    std::set<uint16_t> ids;
    for (size_t i = 0; i < entries.size(); ++i) {
        // The rule number the firmware chose must reach both the management entry and the caller's
        // entry, and the management entries must keep the caller's order. Comparing by index
        // checks both at once.
        EXPECT_EQ(entries[i]->fltr_info.fltr_rule_id, list.Entries[i].fltr_info.fltr_rule_id);
        EXPECT_EQ(list.Entries[i].status, HALV_SUCCESS);
        ASSERT_EQ(Fw().Rules.count(entries[i]->fltr_info.fltr_rule_id), 1u);
        // Header byte 5 is the last byte of the destination address, so the index wraps at 256:
        // entry 299 is expected to hold 43. This ties each returned rule number to the right
        // address within its batch.
        EXPECT_EQ(Fw().Rules[entries[i]->fltr_info.fltr_rule_id].Header[5], static_cast<uint8_t>(i));
        ids.insert(entries[i]->fltr_info.fltr_rule_id);
    }
    // A set drops duplicates, so 300 members prove that no two entries were given the same rule
    // number, even across batches.
    EXPECT_EQ(ids.size(), 300u);
}

// The batches are cut at 128: a firmware that refuses the third command fails the call after 256
// rules went in, and nothing is entered for the software.
TEST_F(HalvFltrTest, AddMac_ThirdBatchRefused_NoEntries) {
    Start();
    // Skip 2 lets the first two commands through and refuses the third.
    Fault(0x02A0, 14, 2);
    std::vector<halv_fltr_info> filters;
    for (uint32_t i = 0; i < 300; ++i) {
        filters.push_back(HalvMacFilter(kVsiA, 0x00, static_cast<uint8_t>(i)));
        filters.back().l_data[4] = static_cast<uint8_t>(i >> 8);
    }
    FltrList list(filters);
    EXPECT_EQ(halv_add_mac(&Hw(), &list.Head), HALV_ERR_AQ_ERROR);
    // The 256 rules already accepted are not taken back from the firmware, so after a failed batch
    // the two sides differ. Management entries are made only once all batches have succeeded.
    EXPECT_EQ(FwRules(HALV_SW_LKUP_MAC).size(), 256u);
    EXPECT_TRUE(Entries(HALV_SW_LKUP_MAC).empty());
}

TEST_F(HalvFltrTest, AddMac_DuplicateUnicast_SentOnceWithoutError) {
    Start();
    FltrList first({HalvMacFilter(kVsiA, 0x00), HalvMacFilter(kVsiA, 0x00)});  // the same address twice in one call
    ASSERT_EQ(halv_add_mac(&Hw(), &first.Head), HALV_SUCCESS);
    EXPECT_EQ(FwRules(HALV_SW_LKUP_MAC).size(), 1u);
    EXPECT_EQ(Entries(HALV_SW_LKUP_MAC).size(), 1u);
    EXPECT_EQ(first.Entries[1].status, 99);

    const uint32_t before = RuleCommands();
    FltrList again({HalvMacFilter(kVsiB, 0x00)});  // known already, whichever VSI asks
    ASSERT_EQ(halv_add_mac(&Hw(), &again.Head), HALV_SUCCESS);
    EXPECT_EQ(RuleCommands(), before);
    EXPECT_EQ(again.Entries[0].status, 99);
    // The rule number stays 0, so success alone does not tell the caller which rule serves the
    // address. The entry's untouched status is the only sign that it was skipped.
    EXPECT_EQ(again.Entries[0].fltr_info.fltr_rule_id, 0);
    EXPECT_EQ(Entries(HALV_SW_LKUP_MAC).size(), 1u);

    // Only the VSI the unicast rule forwards to removes it.
    EXPECT_EQ(halv_remove_mac(&Hw(), &again.Head), HALV_ERR_DOES_NOT_EXIST);
    EXPECT_EQ(again.Entries[0].status, HALV_ERR_DOES_NOT_EXIST);
    FltrList mine({HalvMacFilter(kVsiA, 0x00)});
    // This entry never went through halv_add_mac, so the test sets the transmit direction itself
    // before asking for the removal.
    mine.Entries[0].fltr_info.flag = HALV_FLTR_TX;
    ASSERT_EQ(halv_remove_mac(&Hw(), &mine.Head), HALV_SUCCESS);
    EXPECT_TRUE(Fw().Rules.empty());
    EXPECT_TRUE(Entries(HALV_SW_LKUP_MAC).empty());
}

TEST_F(HalvFltrTest, AddMac_RefusedEntries) {
    Start();
    halv_fltr_info zero = HalvMacFilter(kVsiA, 0x00);
    std::memset(zero.l_data, 0, 6);
    halv_fltr_info lport = HalvMacFilter(kVsiA, 0x00);
    lport.src_id = HALV_SRC_ID_LPORT;
    halv_fltr_info wrong_type = HalvMacFilter(kVsiA, 0x00);
    wrong_type.lkup_type = HALV_SW_LKUP_MAC_VLAN;
    // In order: two handles that were never added, an all-zero address, a logical port as the
    // source, and a lookup type other than MAC. Each goes in a list of its own, so that one
    // refusal cannot hide another.
    const halv_fltr_info cases[] = {HalvMacFilter(7, 0x00), HalvMacFilter(768, 0x01), zero, lport, wrong_type};
    for (const halv_fltr_info& f : cases) {
        FltrList list({f});
        EXPECT_EQ(halv_add_mac(&Hw(), &list.Head), HALV_ERR_PARAM);
        EXPECT_EQ(list.Entries[0].status, HALV_ERR_PARAM);
    }
    EXPECT_EQ(halv_add_mac(&Hw(), nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(halv_add_mac(nullptr, nullptr), HALV_ERR_PARAM);
    // Nothing was counted since the adapter opened, so each refusal came before any rule command
    // was sent.
    EXPECT_EQ(RuleCommands(), 0u);
}

// The port variants work on the port's own switch record where each port has one.
TEST_F(HalvFltrTest, OnPort_PerPortSwitchRecords) {
    // This device id with two logical ports gives every port a switch record of its own, which the
    // default device of the other tests does not have.
    Start(0x1007, "lports=2");
    FltrList mac({HalvMacFilter(kVsiA, 0x00)});
    EXPECT_EQ(halv_add_mac_on_port(&Hw(), &mac.Head, 9), HALV_ERR_PARAM);  // no such logical port
    EXPECT_EQ(RuleCommands(), 0u);
    ASSERT_EQ(halv_add_mac_on_port(&Hw(), &mac.Head, 1), HALV_SUCCESS);
    // Entries reads record 0, which must stay empty; the rule for port 1 belongs in switch_info[1]
    // only.
    EXPECT_TRUE(Entries(HALV_SW_LKUP_MAC).empty());
    halv_list_entry* head = &Hw().switch_info[1].recp_list[HALV_SW_LKUP_MAC].filt_rules;
    EXPECT_FALSE(halv_list_empty(head));
    ASSERT_EQ(halv_set_vsi_promisc_on_port(&Hw(), kVsiA, HALV_PROMISC_BCAST_RX, 0, 1), HALV_SUCCESS);
    EXPECT_EQ(FwRules(HALV_SW_LKUP_PROMISC)[0].Source, 1);
    uint8_t mask = 0;
    uint16_t vid = 0;
    ASSERT_EQ(halv_get_vsi_promisc_on_port(&Hw(), kVsiA, &mask, &vid, 1), HALV_SUCCESS);
    EXPECT_EQ(mask, HALV_PROMISC_BCAST_RX);
    ASSERT_EQ(halv_get_vsi_promisc_on_port(&Hw(), kVsiA, &mask, &vid, 0), HALV_SUCCESS);
    // The mask still held the broadcast bit from port 1, so reading 0 shows that the call writes
    // it. A port without promiscuous rules is reported as success with an empty mask, not as an
    // error.
    EXPECT_EQ(mask, 0);
    ASSERT_EQ(halv_remove_mac_on_port(&Hw(), &mac.Head, 1), HALV_SUCCESS);
    EXPECT_TRUE(halv_list_empty(head));
}

// A second VSI on a multicast MAC makes a VSI-list rule; removing one VSI turns the rule back to
// the other and frees the list.
TEST_F(HalvFltrTest, MulticastMac_SecondVsi_VsiListAndBack) {
    Start();
    FltrList a({HalvMacFilter(kVsiA, 0x01)});
    ASSERT_EQ(halv_add_mac(&Hw(), &a.Head), HALV_SUCCESS);
    const uint16_t index = a.Entries[0].fltr_info.fltr_rule_id;
    // The mask keeps bits 4 to 17 and drops the low bits, which are checked elsewhere. For
    // hardware VSI 30 the expected value is 0x1E0 | 0x20000 = 0x201E0.
    EXPECT_EQ(Fw().Rules[index].Action & 0x3FFF0u, (kHwA << 4) | 0x20000u);
    FltrList a_again({HalvMacFilter(kVsiA, 0x01)});
    // While the rule still forwards to a single VSI, adding that VSI again is an error. Once the
    // rule has a VSI list, the same repeat succeeds quietly, as checked further down.
    EXPECT_EQ(halv_add_mac(&Hw(), &a_again.Head), HALV_ERR_ALREADY_EXISTS);
    EXPECT_EQ(a_again.Entries[0].status, HALV_ERR_ALREADY_EXISTS);

    FltrList b({HalvMacFilter(kVsiB, 0x01)});
    ASSERT_EQ(halv_add_mac(&Hw(), &b.Head), HALV_SUCCESS);
    ASSERT_EQ(Fw().VsiLists.size(), 1u);
    const uint16_t list_id = Fw().VsiLists.begin()->first;
    EXPECT_EQ(Fw().VsiLists[list_id], (std::set<uint16_t>{kHwA, kHwB}));
    // Bit 0x4000 says that the number field holds a VSI list instead of a VSI. With list 1 the
    // value would be 0x10 | 0x4000 | 0x20000 = 0x24010. The rule keeps its index, so it was
    // rewritten in place.
    EXPECT_EQ(Fw().Rules[index].Action & 0x3FFF0u, (static_cast<uint32_t>(list_id) << 4) | 0x4000u | 0x20000u);
    ASSERT_EQ(Fw().Rules[index].Header.size(), 16u);  // the rewrite keeps the rule's header
    EXPECT_EQ(Fw().Rules[index].Header[0], 0x01);
    auto entries = Entries(HALV_SW_LKUP_MAC);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->vsi_count, 2);
    EXPECT_EQ(entries[0]->fltr_info.fltr_act, HALV_FWD_TO_VSI_LIST);
    ASSERT_NE(entries[0]->vsi_list_info, nullptr);
    EXPECT_EQ(entries[0]->vsi_list_info->vsi_list_id, list_id);

    // A VSI already in the list: 0, nothing sent, the count stays.
    const uint32_t before = RuleCommands();
    EXPECT_EQ(halv_add_mac(&Hw(), &b.Head), HALV_SUCCESS);
    EXPECT_EQ(RuleCommands(), before);
    EXPECT_EQ(entries[0]->vsi_count, 2);

    ASSERT_EQ(halv_remove_mac(&Hw(), &a.Head), HALV_SUCCESS);
    // With one VSI left the rule names it directly again: 50 << 4 is 0x320, and with 0x20000 that
    // gives 0x20320.
    EXPECT_EQ(Fw().Rules[index].Action & 0x3FFF0u, (kHwB << 4) | 0x20000u);
    EXPECT_TRUE(Fw().VsiLists.empty());
    // Emptying the list is not enough; its number must also go back to the firmware's pool, or
    // repeated joins and leaves would use the pool up.
    EXPECT_TRUE(Fw().Resources[HALV_AQC_RES_TYPE_VSI_LIST_REP].empty());
    entries = Entries(HALV_SW_LKUP_MAC);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->vsi_list_info, nullptr);
    EXPECT_EQ(entries[0]->fltr_info.fltr_act, HALV_FWD_TO_VSI);
    EXPECT_EQ(entries[0]->fltr_info.vsi_handle, kVsiB);
    EXPECT_EQ(MapEntries(), 0u);

    ASSERT_EQ(halv_remove_mac(&Hw(), &b.Head), HALV_SUCCESS);
    EXPECT_TRUE(Fw().Rules.empty());
    EXPECT_TRUE(Entries(HALV_SW_LKUP_MAC).empty());
    EXPECT_EQ(halv_remove_mac(&Hw(), &b.Head), HALV_ERR_DOES_NOT_EXIST);
}

// Return code 2 on the rewrite of a rule or on its removal reads -15; the software keeps the rule.
TEST_F(HalvFltrTest, RuleCommands_ReturnCode2_Gives15) {
    Start();
    FltrList a({HalvMacFilter(kVsiA, 0x01)});
    ASSERT_EQ(halv_add_mac(&Hw(), &a.Head), HALV_SUCCESS);
    Fault(0x02A1, 2, 0, 1);
    FltrList b({HalvMacFilter(kVsiB, 0x01)});
    // The second VSI needs the existing rule rewritten, and that is the command refused here. The
    // count must stay at 1, or a later removal would expect a list that was never put to use.
    EXPECT_EQ(halv_add_mac(&Hw(), &b.Head), HALV_ERR_DOES_NOT_EXIST);
    EXPECT_EQ(Entries(HALV_SW_LKUP_MAC)[0]->vsi_count, 1);
    Fault(0x02A2, 2, 0, 1);
    EXPECT_EQ(halv_remove_mac(&Hw(), &a.Head), HALV_ERR_DOES_NOT_EXIST);
    EXPECT_EQ(Entries(HALV_SW_LKUP_MAC).size(), 1u);
    // The fault was good for one command, so the retry goes through. It can only work because the
    // failed removal left the management entry in place.
    EXPECT_EQ(halv_remove_mac(&Hw(), &a.Head), HALV_SUCCESS);
}

// Queue actions neither join nor are joined by VSI actions.
TEST_F(HalvFltrTest, MacVlan_QueueActionJoin_NotImplemented) {
    Start();
    halv_fltr_info f{};
    f.lkup_type = HALV_SW_LKUP_MAC_VLAN;
    f.fltr_act = HALV_FWD_TO_VSI;
    f.vsi_handle = kVsiA;
    f.l_data[0] = 0x01;
    // The VLAN follows the six address bytes in the lookup data.
    f.l_data[6] = 7;
    FltrList a({f});
    ASSERT_EQ(halv_add_mac_vlan(&Hw(), &a.Head), HALV_SUCCESS);
    EXPECT_EQ(FwRules(HALV_SW_LKUP_MAC_VLAN).size(), 1u);
    // The address and VLAN stay the same, so this filter meets the rule added above. Only the
    // action, its target and the VSI differ, and it is the mix of actions that is refused.
    f.fltr_act = HALV_FWD_TO_Q;
    f.fwd_id = 12;
    f.vsi_handle = kVsiB;
    FltrList q({f});
    EXPECT_EQ(halv_add_mac_vlan(&Hw(), &q.Head), HALV_ERR_NOT_IMPL);
    FltrList wrong({HalvMacFilter(kVsiA, 0x01)});
    EXPECT_EQ(halv_add_mac_vlan(&Hw(), &wrong.Head), HALV_ERR_PARAM);
    EXPECT_EQ(wrong.Entries[0].status, HALV_ERR_PARAM);
    ASSERT_EQ(halv_remove_mac_vlan(&Hw(), &a.Head), HALV_SUCCESS);
    EXPECT_TRUE(Fw().Rules.empty());
}

// ---- VLAN filters ----

TEST_F(HalvFltrTest, VlanFilters_OnPruneLists) {
    Start();
    FltrList a100({HalvVlanFilter(kVsiA, 100)});
    ASSERT_EQ(halv_add_vlan(&Hw(), &a100.Head), HALV_SUCCESS);
    ASSERT_EQ(Fw().PruneLists.size(), 1u);
    const uint16_t list_a = Fw().PruneLists.begin()->first;
    EXPECT_EQ(Fw().PruneLists[list_a], (std::set<uint16_t>{kHwA}));
    // Taken by value, so the checks below do not depend on what later calls do to the firmware's
    // map.
    const auto rule = Fw().Rules[a100.Entries[0].fltr_info.fltr_rule_id];
    EXPECT_EQ(rule.Type, 1);  // transmit
    // A VLAN rule points to a list even for a single VSI. The two bits in 0xC are left out of the
    // comparison. With list 1 the expected value is 0x10 | 0x4000 | 0x18002 = 0x1C012.
    EXPECT_EQ(rule.Action & ~0xCu, (static_cast<uint32_t>(list_a) << 4) | 0x4000u | 0x18002u);
    EXPECT_EQ(rule.Header[14], 0);
    // Bytes 14 and 15 of the header hold the VLAN with the high byte first, so VLAN 100 reads 0,
    // 100.
    EXPECT_EQ(rule.Header[15], 100);

    // A second VLAN of the same VSI reuses its list.
    FltrList a200({HalvVlanFilter(kVsiA, 200)});
    ASSERT_EQ(halv_add_vlan(&Hw(), &a200.Head), HALV_SUCCESS);
    EXPECT_EQ(Fw().PruneLists.size(), 1u);
    ASSERT_EQ(Entries(HALV_SW_LKUP_VLAN).size(), 2u);
    // Both VLAN rules share the one list that holds just this VSI. The reference count is what
    // keeps the list alive when one of the rules lets go of it.
    EXPECT_EQ(Entries(HALV_SW_LKUP_VLAN)[0]->vsi_list_info->ref_cnt, 2);

    // Another VSI on VLAN 100: the rule moves to a list of its own holding both.
    FltrList b100({HalvVlanFilter(kVsiB, 100)});
    ASSERT_EQ(halv_add_vlan(&Hw(), &b100.Head), HALV_SUCCESS);
    ASSERT_EQ(Fw().PruneLists.size(), 2u);
    // The pointer stays in use across the next calls, which is valid because the entry lives until
    // VLAN 100 loses its last VSI. It must not be read after that.
    halv_fltr_mgmt_list_entry* m100 = Entries(HALV_SW_LKUP_VLAN)[0];
    const uint16_t list_ab = m100->fltr_info.fwd_id;
    // The shared list cannot simply take the second VSI, since VLAN 200 uses it too and would then
    // admit B. That is why a new list is made and the old one drops to a single reference.
    EXPECT_NE(list_ab, list_a);
    EXPECT_EQ(Fw().PruneLists[list_ab], (std::set<uint16_t>{kHwA, kHwB}));
    EXPECT_EQ(m100->vsi_count, 2);
    EXPECT_EQ(Entries(HALV_SW_LKUP_VLAN)[1]->vsi_list_info->ref_cnt, 1);
    EXPECT_EQ(halv_add_vlan(&Hw(), &b100.Head), HALV_SUCCESS);  // already in the list

    // VLAN numbers have 12 bits, so 4095 is the largest and 4096 is the first value refused.
    FltrList bad({HalvVlanFilter(kVsiA, 4096)});
    EXPECT_EQ(halv_add_vlan(&Hw(), &bad.Head), HALV_ERR_PARAM);

    // VSIs leave; a VLAN rule stays a list rule until its last VSI is gone.
    ASSERT_EQ(halv_remove_vlan(&Hw(), &b100.Head), HALV_SUCCESS);
    // The rule keeps its own list although its content now equals that of the first list; the two
    // are not merged again.
    EXPECT_EQ(Fw().PruneLists[list_ab], (std::set<uint16_t>{kHwA}));
    EXPECT_EQ(m100->fltr_info.fltr_act, HALV_FWD_TO_VSI_LIST);
    ASSERT_EQ(halv_remove_vlan(&Hw(), &a100.Head), HALV_SUCCESS);
    EXPECT_EQ(Fw().PruneLists.count(list_ab), 0u);
    EXPECT_EQ(Fw().Resources[HALV_AQC_RES_TYPE_VSI_LIST_PRUNE].count(list_ab), 0u);
    ASSERT_EQ(halv_remove_vlan(&Hw(), &a200.Head), HALV_SUCCESS);
    EXPECT_TRUE(Fw().Rules.empty());
    EXPECT_TRUE(Fw().PruneLists.empty());
    EXPECT_EQ(MapEntries(), 0u);
}

// ---- promiscuous filters ----

TEST_F(HalvFltrTest, Promisc_SetGetClearByClass) {
    Start();
    // 0x15 is 0x01 | 0x04 | 0x10, the three receive classes. Every class bit becomes a rule of its
    // own, so this call and the next make 3 + 3 = 6 rules.
    ASSERT_EQ(halv_set_vsi_promisc(&Hw(), kVsiA, 0x15, 0), HALV_SUCCESS);
    ASSERT_EQ(halv_set_vsi_promisc(&Hw(), kVsiA, 0x2A, 0), HALV_SUCCESS);  // the transmit classes
    const auto rules = FwRules(HALV_SW_LKUP_PROMISC);
    ASSERT_EQ(rules.size(), 6u);
    std::set<std::pair<uint16_t, std::vector<uint8_t>>> seen;  // element type, destination
    // The set makes the comparison independent of the order of the rules. Because the count of six
    // was checked first, a duplicate would show up as a missing pair.
    for (const auto& r : rules) seen.insert({r.Type, std::vector<uint8_t>(r.Header.begin(), r.Header.begin() + 6)});
    const std::vector<uint8_t> unicast = {0x02, 0, 0, 0, 0, 0}, multicast = {0x03, 0, 0, 0, 0, 0},
                               broadcast(6, 0xFF);
    EXPECT_EQ(seen, (std::set<std::pair<uint16_t, std::vector<uint8_t>>>{
                        {0, unicast}, {0, multicast}, {0, broadcast}, {1, unicast}, {1, multicast}, {1, broadcast}}));
    uint8_t mask = 0;
    // Starts at a value no rule uses, so that reading 0 afterwards proves the call wrote it.
    uint16_t vid = 77;
    ASSERT_EQ(halv_get_vsi_promisc(&Hw(), kVsiA, &mask, &vid), HALV_SUCCESS);
    EXPECT_EQ(mask, 0x3F);
    EXPECT_EQ(vid, 0);
    ASSERT_EQ(halv_get_vsi_promisc(&Hw(), kVsiB, &mask, &vid), HALV_SUCCESS);
    EXPECT_EQ(mask, 0);

    // Clearing removes only the rules whose classes lie within the mask.
    ASSERT_EQ(halv_clear_vsi_promisc(&Hw(), kVsiA, HALV_PROMISC_MCAST_RX | HALV_PROMISC_MCAST_TX, 0), HALV_SUCCESS);
    ASSERT_EQ(halv_get_vsi_promisc(&Hw(), kVsiA, &mask, &vid), HALV_SUCCESS);
    // The two multicast bits make up 0x0C, and 0x3F without them is 0x33. Two of the six rules go
    // and four stay.
    EXPECT_EQ(mask, 0x33);
    EXPECT_EQ(FwRules(HALV_SW_LKUP_PROMISC).size(), 4u);

    EXPECT_EQ(halv_get_vsi_promisc(&Hw(), 7, &mask, &vid), HALV_ERR_PARAM);
    EXPECT_EQ(halv_get_vsi_promisc(&Hw(), kVsiA, nullptr, &vid), HALV_ERR_PARAM);
    EXPECT_EQ(halv_set_vsi_promisc(&Hw(), 7, 0x01, 0), HALV_ERR_PARAM);
}

// A VLAN-only mask adds two filters without a class (destination all zero): receive, then
// transmit, on recipe 9 with the VLAN.
TEST_F(HalvFltrTest, Promisc_VlanBitsOnly_TwoFiltersWithoutClass) {
    Start();
    ASSERT_EQ(halv_set_vsi_promisc(&Hw(), kVsiA, 0xC0, 42), HALV_SUCCESS);
    const auto rules = FwRules(HALV_SW_LKUP_PROMISC_VLAN);
    ASSERT_EQ(rules.size(), 2u);
    std::set<uint16_t> types;
    for (const auto& r : rules) {
        types.insert(r.Type);
        EXPECT_EQ(std::vector<uint8_t>(r.Header.begin(), r.Header.begin() + 6), std::vector<uint8_t>(6, 0));
        EXPECT_EQ(r.Header[15], 42);
        // A transmit rule matches on the sending VSI, so its source is the hardware VSI number; a
        // receive rule matches on the logical port the frame came in by.
        EXPECT_EQ(r.Source, r.Type == 1 ? kHwA : Hw().port_info[0].lport);
    }
    EXPECT_EQ(types, (std::set<uint16_t>{0, 1}));
    EXPECT_TRUE(FwRules(HALV_SW_LKUP_PROMISC).empty());
    uint8_t mask = 0;
    uint16_t vid = 0;
    ASSERT_EQ(halv_get_vsi_vlan_promisc(&Hw(), kVsiA, &mask, &vid), HALV_SUCCESS);
    EXPECT_EQ(mask & 0xC0, 0xC0);
    // Another VLAN is not cleared; this one is.
    ASSERT_EQ(halv_clear_vsi_promisc(&Hw(), kVsiA, 0xC3, 43), HALV_SUCCESS);
    EXPECT_EQ(FwRules(HALV_SW_LKUP_PROMISC_VLAN).size(), 2u);
    ASSERT_EQ(halv_clear_vsi_promisc(&Hw(), kVsiA, 0xC3, 42), HALV_SUCCESS);
    EXPECT_TRUE(Fw().Rules.empty());
}

// The mask is set for each VLAN the VSI has a VLAN filter for.
TEST_F(HalvFltrTest, VlanVsiPromisc_EveryVlanOfTheVsi) {
    Start();
    // VLAN 30 belongs to the other VSI and must not show up below, although all three filters were
    // added in one call.
    FltrList vlans({HalvVlanFilter(kVsiA, 10), HalvVlanFilter(kVsiA, 20), HalvVlanFilter(kVsiB, 30)});
    ASSERT_EQ(halv_add_vlan(&Hw(), &vlans.Head), HALV_SUCCESS);
    ASSERT_EQ(halv_set_vlan_vsi_promisc(&Hw(), kVsiA, HALV_PROMISC_VLAN_RX | HALV_PROMISC_BCAST_RX, false),
              HALV_SUCCESS);
    std::set<uint8_t> vids;
    for (const auto& r : FwRules(HALV_SW_LKUP_PROMISC_VLAN)) vids.insert(r.Header[15]);
    EXPECT_EQ(vids, (std::set<uint8_t>{10, 20}));
    // The last argument selects removal: false sets the mask on every VLAN of the VSI, true takes
    // it off them again.
    ASSERT_EQ(halv_set_vlan_vsi_promisc(&Hw(), kVsiA, HALV_PROMISC_VLAN_RX | HALV_PROMISC_BCAST_RX, true),
              HALV_SUCCESS);
    EXPECT_TRUE(FwRules(HALV_SW_LKUP_PROMISC_VLAN).empty());
}

// ---- default VSI ----

TEST_F(HalvFltrTest, DefaultVsi_SetCheckClear) {
    Start(0x1006, "lports=2");
    halv_port_info* pi = &Hw().port_info[0];
    bool any = true;
    // The return value answers for the VSI asked about, while the optional last argument tells
    // whether the port has any default VSI.
    EXPECT_FALSE(halv_is_dflt_vsi_in_use(pi, kVsiA, &any));
    EXPECT_FALSE(any);
    ASSERT_EQ(halv_cfg_dflt_vsi(pi, kVsiA, true, HALV_FLTR_RX), HALV_SUCCESS);
    ASSERT_EQ(halv_cfg_dflt_vsi(pi, kVsiA, true, HALV_FLTR_TX), HALV_SUCCESS);
    auto rules = FwRules(HALV_SW_LKUP_DFLT);
    ASSERT_EQ(rules.size(), 2u);
    for (const auto& r : rules) EXPECT_EQ(r.Source, r.Type == 1 ? kHwA : pi->lport);
    EXPECT_TRUE(halv_is_dflt_vsi_in_use(pi, kVsiA, &any));
    EXPECT_TRUE(any);
    // A is the default VSI here, yet the answer for B is false. The last argument may be null.
    EXPECT_FALSE(halv_is_dflt_vsi_in_use(pi, kVsiB, nullptr));

    ASSERT_EQ(halv_cfg_dflt_vsi(pi, kVsiA, false, HALV_FLTR_RX), HALV_SUCCESS);
    ASSERT_EQ(FwRules(HALV_SW_LKUP_DFLT).size(), 1u);
    // Receive and transmit are separate rules: clearing one direction leaves the other, and here
    // the transmit rule (type 1) remains.
    EXPECT_EQ(FwRules(HALV_SW_LKUP_DFLT)[0].Type, 1);
    EXPECT_EQ(halv_cfg_dflt_vsi(pi, kVsiA, false, HALV_FLTR_RX), HALV_ERR_DOES_NOT_EXIST);
    EXPECT_EQ(halv_cfg_dflt_vsi(pi, 7, true, HALV_FLTR_RX), HALV_ERR_PARAM);
    EXPECT_EQ(halv_cfg_dflt_vsi(nullptr, kVsiA, true, HALV_FLTR_RX), HALV_ERR_PARAM);
}

// Without per-port switch records the default VSI goes to the single switch record, whether or not
// the port is in the port bitmap.
TEST_F(HalvFltrTest, DefaultVsi_SinglePort) {
    Start();
    halv_port_info* pi = &Hw().port_info[0];
    ASSERT_EQ(halv_cfg_dflt_vsi(pi, kVsiB, true, HALV_FLTR_RX), HALV_SUCCESS);
    ASSERT_EQ(FwRules(HALV_SW_LKUP_DFLT).size(), 1u);
    // The mask picks out the VSI number field, and 50 << 4 is 0x320.
    EXPECT_EQ(FwRules(HALV_SW_LKUP_DFLT)[0].Action & 0x3FF0u, kHwB << 4);
    ASSERT_EQ(halv_cfg_dflt_vsi(pi, kVsiB, false, HALV_FLTR_RX), HALV_SUCCESS);
    EXPECT_TRUE(Fw().Rules.empty());
}

// ---- all filters of a VSI, transmit MAC rules ----

TEST_F(HalvFltrTest, RemoveVsiFltr_OnlyThatVsisFilters) {
    Start();
    // The second and third filters share one multicast address, so that rule forwards to a list of
    // both VSIs. The last one differs from A's unicast address in its final byte, since a known
    // unicast address would be skipped.
    FltrList macs({HalvMacFilter(kVsiA, 0x00), HalvMacFilter(kVsiA, 0x01), HalvMacFilter(kVsiB, 0x01), HalvMacFilter(kVsiB, 0x00, 0x02)});
    ASSERT_EQ(halv_add_mac(&Hw(), &macs.Head), HALV_SUCCESS);
    FltrList vlans({HalvVlanFilter(kVsiA, 10), HalvVlanFilter(kVsiB, 10)});
    ASSERT_EQ(halv_add_vlan(&Hw(), &vlans.Head), HALV_SUCCESS);
    ASSERT_EQ(halv_set_vsi_promisc(&Hw(), kVsiA, HALV_PROMISC_BCAST_RX, 0), HALV_SUCCESS);
    halv_fltr_info eth{};
    eth.lkup_type = HALV_SW_LKUP_ETHERTYPE;
    eth.flag = HALV_FLTR_RX;
    eth.vsi_handle = kVsiA;
    eth.l_data[0] = 0x06;
    eth.l_data[1] = 0x08;
    FltrList eths({eth});
    ASSERT_EQ(halv_add_eth_mac(&Hw(), &eths.Head), HALV_SUCCESS);

    // The call returns nothing, so its effect can only be judged from the log and from what is
    // left on both sides.
    halv_remove_vsi_fltr(&Hw(), kVsiA);
    EXPECT_TRUE(LogHas("halv_remove_vsi_fltr_rule"));
    // Left: B's unicast, the shared multicast now forwarding to B alone, VLAN 10 with B.
    const auto mac_entries = Entries(HALV_SW_LKUP_MAC);
    ASSERT_EQ(mac_entries.size(), 2u);
    for (const auto* m : mac_entries) {
        EXPECT_EQ(m->fltr_info.fltr_act, HALV_FWD_TO_VSI);
        EXPECT_EQ(m->fltr_info.vsi_handle, kVsiB);
    }
    ASSERT_EQ(Entries(HALV_SW_LKUP_VLAN).size(), 1u);
    EXPECT_EQ(Fw().PruneLists.begin()->second, (std::set<uint16_t>{kHwB}));
    EXPECT_TRUE(Entries(HALV_SW_LKUP_PROMISC).empty());
    EXPECT_TRUE(Entries(HALV_SW_LKUP_ETHERTYPE).empty());
    // One rule each for B's unicast address, the multicast address and VLAN 10. A larger number
    // would mean the firmware still holds a rule the software has forgotten.
    EXPECT_EQ(Fw().Rules.size(), 3u);
}

// After the port leaves VEB mode the transmit unicast MAC rules are rewritten with LAN enable.
TEST_F(HalvFltrTest, UpdateMacTxRules_AfterVebChange) {
    Start();
    ASSERT_EQ(Hw().port_ready[0], 1);  // VEB mode
    FltrList macs({HalvMacFilter(kVsiA, 0x00), HalvMacFilter(kVsiA, 0x01)});
    ASSERT_EQ(halv_add_mac(&Hw(), &macs.Head), HALV_SUCCESS);
    const uint16_t uc = macs.Entries[0].fltr_info.fltr_rule_id;
    const uint16_t mc = macs.Entries[1].fltr_info.fltr_rule_id;
    // Of the two bits in 0xC, 0x4 is loopback and 0x8 is LAN. In VEB mode the unicast rule has
    // only loopback, while the multicast rule has both from the start.
    EXPECT_EQ(Fw().Rules[uc].Action & 0xCu, 0x4u);  // loopback only
    EXPECT_EQ(Fw().Rules[mc].Action & 0xCu, 0xCu);
    Hw().port_ready[0] = 0;
    const uint32_t before = Commands(0x02A1);
    ASSERT_EQ(halv_update_mac_tx_rules(&Hw(), 0), HALV_SUCCESS);
    // One rewrite is enough for the two MAC rules, because the multicast rule is left alone.
    EXPECT_EQ(Commands(0x02A1) - before, 1u);
    EXPECT_EQ(Fw().Rules[uc].Action & 0xCu, 0xCu);
    Fault(0x02A1, 2);
    // The unicast rule already has the LAN bit by now, but the call still sends its rewrite, so
    // the firmware's refusal reaches the caller.
    EXPECT_EQ(halv_update_mac_tx_rules(&Hw(), 0), HALV_ERR_DOES_NOT_EXIST);
}

// ---- large actions ----

TEST_F(HalvFltrTest, Marker_RefusedBeforeAnyCommand) {
    Start();
    halv_fltr_info type2 = HalvMacFilter(kVsiA, 0x00);
    type2.lkup_type = HALV_SW_LKUP_MAC_VLAN;
    halv_fltr_info queue = HalvMacFilter(kVsiA, 0x00);
    queue.fltr_act = HALV_FWD_TO_Q;
    const struct {
        halv_fltr_info Filter;
        uint16_t Marker;
    } cases[] = {{HalvMacFilter(kVsiA, 0x00), 0xFFFF}, {type2, 1}, {queue, 1}, {HalvMacFilter(7, 0x00), 1}};
    for (auto c : cases) EXPECT_EQ(halv_add_mac_with_sw_marker(&Hw(), &c.Filter, c.Marker), HALV_ERR_PARAM);
    halv_fltr_info counter = type2;
    EXPECT_EQ(halv_add_mac_with_counter(&Hw(), &counter), HALV_ERR_PARAM);
    // Includes 0x0208, since a large action allocated before the refusal would otherwise be lost
    // unnoticed.
    EXPECT_EQ(RuleCommands() + Commands(0x0208), 0u);
}

TEST_F(HalvFltrTest, Marker_AddedOnceAndExcludesCounter) {
    Start();
    halv_fltr_info f = HalvMacFilter(kVsiA, 0x00);
    ASSERT_EQ(halv_add_mac_with_sw_marker(&Hw(), &f, 0x1234), HALV_SUCCESS);
    auto entries = Entries(HALV_SW_LKUP_MAC);
    ASSERT_EQ(entries.size(), 1u);
    const uint16_t lg = entries[0]->lg_act_idx;
    EXPECT_EQ(entries[0]->sw_marker_id, 0x1234);
    EXPECT_EQ(Fw().Resources[HALV_AQC_RES_TYPE_WIDE_TABLE_4].count(lg), 1u);
    // The first word forwards to the VSI: 0x10000 + (30 << 3) = 0x100F0. The last carries the
    // marker: 0x1234 << 3 is 0x91A0, and adding 0x380005 gives 0x3891A5.
    EXPECT_EQ(Fw().LargeActions[lg], (std::vector<uint32_t>{0x10000u + (kHwA << 3), 0xDu, (0x1234u << 3) + 0x380005u}));
    const auto& rule = Fw().Rules[entries[0]->fltr_info.fltr_rule_id];
    // The rule no longer names the VSI. It holds the index of the large action, so index 5 would
    // give 0x52, and the forwarding happens in the large action's first word.
    EXPECT_EQ(rule.Action, ((static_cast<uint32_t>(lg) << 4) & 0x1FFF0u) | 2u);

    halv_fltr_info again = HalvMacFilter(kVsiA, 0x00);
    EXPECT_EQ(halv_add_mac_with_sw_marker(&Hw(), &again, 0x1234), HALV_ERR_ALREADY_EXISTS);
    EXPECT_EQ(halv_add_mac_with_counter(&Hw(), &again), HALV_ERR_PARAM);
    EXPECT_EQ(entries[0]->sw_marker_id, 0x1234);
    // 0xFF means no counter. The refused call must leave the entry as it was, marker included.
    EXPECT_EQ(entries[0]->counter_index, 0xFF);
    EXPECT_EQ(Entries(HALV_SW_LKUP_MAC).size(), 1u);
    EXPECT_EQ(Fw().Rules.size(), 1u);
}

// When a second VSI joins a marked multicast rule, the marker's large action forwards to the list.
TEST_F(HalvFltrTest, Marker_RuleJoined_LargeActionForwardsToList) {
    Start();
    halv_fltr_info f = HalvMacFilter(kVsiA, 0x01);
    ASSERT_EQ(halv_add_mac_with_sw_marker(&Hw(), &f, 7), HALV_SUCCESS);
    FltrList b({HalvMacFilter(kVsiB, 0x01)});
    ASSERT_EQ(halv_add_mac(&Hw(), &b.Head), HALV_SUCCESS);
    const halv_fltr_mgmt_list_entry* m = Entries(HALV_SW_LKUP_MAC)[0];
    const uint16_t list_id = m->fltr_info.fwd_id;
    ASSERT_EQ(Fw().VsiLists.count(list_id), 1u);
    // In a large action 0x2000 marks the target as a list, and the number is shifted by 3, not by
    // 4 as in a rule. List 1 would give 0x10000 + 0x2000 + 8 = 0x12008.
    EXPECT_EQ(Fw().LargeActions[m->lg_act_idx][0], 0x10000u + 0x2000u + (static_cast<uint32_t>(list_id) << 3));
    // The rule itself must go on pointing at the large action. Had the join written the list
    // straight into the rule, the marker would be lost.
    EXPECT_EQ(Fw().Rules[m->fltr_info.fltr_rule_id].Action, ((static_cast<uint32_t>(m->lg_act_idx) << 4) | 2u));
}

TEST_F(HalvFltrTest, Counter_AddedOnceAndExcludesMarker) {
    Start();
    halv_fltr_info f = HalvMacFilter(kVsiA, 0x00);
    ASSERT_EQ(halv_add_mac_with_counter(&Hw(), &f), HALV_SUCCESS);
    const halv_fltr_mgmt_list_entry* m = Entries(HALV_SW_LKUP_MAC)[0];
    ASSERT_EQ(Fw().Resources[HALV_AQC_RES_TYPE_COUNTER].size(), 1u);
    const uint16_t counter = Fw().Resources[HALV_AQC_RES_TYPE_COUNTER].begin()->first;
    EXPECT_EQ(m->counter_index, counter);
    EXPECT_EQ(Fw().Resources[HALV_AQC_RES_TYPE_WIDE_TABLE_2].count(m->lg_act_idx), 1u);
    // A counter needs two words, hence the smaller table type than for a marker. The second word
    // holds the low seven bits of the counter index: index 2 would give (2 << 3) + 7 = 0x17.
    EXPECT_EQ(Fw().LargeActions[m->lg_act_idx],
              (std::vector<uint32_t>{0x10000u + (kHwA << 3), ((counter & 0x7Fu) << 3) + 7u}));
    halv_fltr_info again = HalvMacFilter(kVsiA, 0x00);
    EXPECT_EQ(halv_add_mac_with_counter(&Hw(), &again), HALV_ERR_ALREADY_EXISTS);
    EXPECT_EQ(halv_add_mac_with_sw_marker(&Hw(), &again, 3), HALV_ERR_PARAM);
    EXPECT_EQ(m->sw_marker_id, 0xFFFF);
}

// A failing allocation removes the MAC rule the call added, and leaves one that existed before.
TEST_F(HalvFltrTest, LargeAction_AllocationFails_OnlyANewRuleRemoved) {
    Start();
    // The fault has no end, so every allocation in this test fails, in both the counter and the
    // marker call.
    Fault(0x0208, 9);
    halv_fltr_info f = HalvMacFilter(kVsiA, 0x00);
    EXPECT_EQ(halv_add_mac_with_counter(&Hw(), &f), HALV_ERR_AQ_ERROR);
    EXPECT_TRUE(Fw().Rules.empty());
    EXPECT_TRUE(Entries(HALV_SW_LKUP_MAC).empty());
    EXPECT_EQ(halv_add_mac_with_sw_marker(&Hw(), &f, 1), HALV_ERR_AQ_ERROR);
    EXPECT_TRUE(Fw().Rules.empty());

    FltrList existing({HalvMacFilter(kVsiA, 0x00)});
    // A plain unicast rule needs no allocated resource, so it is added in spite of the standing
    // fault.
    ASSERT_EQ(halv_add_mac(&Hw(), &existing.Head), HALV_SUCCESS);
    EXPECT_EQ(halv_add_mac_with_sw_marker(&Hw(), &f, 1), HALV_ERR_AQ_ERROR);
    EXPECT_EQ(halv_add_mac_with_counter(&Hw(), &f), HALV_ERR_AQ_ERROR);
    // The calls below the existing rule fail with the allocation's error, and their cleanup must
    // tell a rule they added from one they found. Removing the latter would cut off traffic set up
    // by someone else.
    EXPECT_EQ(Fw().Rules.size(), 1u);
    ASSERT_EQ(Entries(HALV_SW_LKUP_MAC).size(), 1u);
    EXPECT_EQ(Entries(HALV_SW_LKUP_MAC)[0]->sw_marker_id, 0xFFFF);
}

// ---- logical-port pruning ----

TEST_F(HalvFltrTest, LportPrune_RuleAndVsis) {
    Start();
    halv_port_info* pi = &Hw().port_info[0];
    // VSIs can be added only after the port has its prune rule, because the rule's list is what
    // they go into. Removing a rule that is not there counts as success and sends nothing.
    EXPECT_EQ(halv_add_vsi_to_lport_prune(&Hw(), kVsiA, pi), HALV_ERR_CFG);
    EXPECT_EQ(halv_add_lport_prune_rule(&Hw(), nullptr), HALV_ERR_BAD_PTR);
    EXPECT_EQ(halv_remove_lport_prune_rule(&Hw(), pi), HALV_SUCCESS);
    EXPECT_EQ(RuleCommands(), 0u);

    ASSERT_EQ(halv_add_lport_prune_rule(&Hw(), pi), HALV_SUCCESS);
    EXPECT_EQ(pi->prune_rule_present, 1);
    const uint16_t list_id = pi->prune_list_id;
    ASSERT_EQ(Fw().Rules.count(pi->prune_rule_idx), 1u);
    const auto& rule = Fw().Rules[pi->prune_rule_idx];
    EXPECT_EQ(rule.Recipe, 10);
    EXPECT_EQ(rule.Type, 0);
    EXPECT_EQ(rule.Source, pi->lport);
    // With list 1 the expected action is 0x10 | 0xC00A = 0xC01A. The result is cut to 16 bits
    // before the comparison.
    EXPECT_EQ(rule.Action, ((static_cast<uint32_t>(list_id) << 4) | 0xC00Au) & 0xFFFFu);
    EXPECT_EQ(rule.Header, std::vector<uint8_t>(16, 0));
    const uint32_t before = RuleCommands();
    // A second add is harmless: the port's present flag is already set, so no command goes out and
    // the list stays the same.
    EXPECT_EQ(halv_add_lport_prune_rule(&Hw(), pi), HALV_SUCCESS);
    EXPECT_EQ(RuleCommands(), before);

    ASSERT_EQ(halv_add_vsi_to_lport_prune(&Hw(), kVsiA, pi), HALV_SUCCESS);
    ASSERT_EQ(halv_add_vsi_to_lport_prune(&Hw(), kVsiB, pi), HALV_SUCCESS);
    EXPECT_EQ(Fw().PruneLists[list_id], (std::set<uint16_t>{kHwA, kHwB}));
    const uint32_t after_add = RuleCommands();
    EXPECT_EQ(halv_add_vsi_to_lport_prune(&Hw(), kVsiA, pi), HALV_SUCCESS);  // pruned already
    ASSERT_EQ(halv_remove_vsi_from_lport_prune(&Hw(), kVsiB, pi), HALV_SUCCESS);
    EXPECT_EQ(halv_remove_vsi_from_lport_prune(&Hw(), kVsiB, pi), HALV_SUCCESS);  // not pruned
    // Of the three calls since the last count, only the first removal changes the list. The
    // repeated add and the repeated removal succeed without a command.
    EXPECT_EQ(RuleCommands(), after_add + 1);
    EXPECT_EQ(Fw().PruneLists[list_id], (std::set<uint16_t>{kHwA}));
    EXPECT_EQ(halv_add_vsi_to_lport_prune(&Hw(), 7, pi), HALV_ERR_PARAM);
    EXPECT_EQ(halv_add_vsi_to_lport_prune(&Hw(), kVsiA, nullptr), HALV_ERR_BAD_PTR);

    ASSERT_EQ(halv_remove_lport_prune_rule(&Hw(), pi), HALV_SUCCESS);
    EXPECT_TRUE(Fw().Rules.empty());
    EXPECT_TRUE(Fw().PruneLists.empty());
    EXPECT_TRUE(Fw().Resources[HALV_AQC_RES_TYPE_VSI_LIST_PRUNE].empty());
    EXPECT_EQ(pi->prune_rule_present, 0);
    EXPECT_EQ(pi->pruned_vsis[0], 0u);
}

// The firmware no longer knows the rule: -15, and the port's pruning fields are cleared all the
// same; a refused add gives the prune list back.
TEST_F(HalvFltrTest, LportPrune_Failures) {
    Start();
    halv_port_info* pi = &Hw().port_info[0];
    ASSERT_EQ(halv_add_lport_prune_rule(&Hw(), pi), HALV_SUCCESS);
    ASSERT_EQ(halv_add_vsi_to_lport_prune(&Hw(), kVsiA, pi), HALV_SUCCESS);
    // Drops the rule behind the software's back, so the removal below meets a firmware that does
    // not know it.
    Fw().Rules.clear();
    EXPECT_EQ(halv_remove_lport_prune_rule(&Hw(), pi), HALV_ERR_DOES_NOT_EXIST);
    EXPECT_EQ(pi->prune_rule_present, 0);
    EXPECT_EQ(pi->prune_rule_idx, 0);
    EXPECT_EQ(pi->prune_list_id, 0);
    EXPECT_EQ(pi->pruned_vsis[0], 0u);
    // The prune list is still freed although the rule's removal failed. Keeping it would lose its
    // number, since the port's fields no longer record it.
    EXPECT_TRUE(Fw().Resources[HALV_AQC_RES_TYPE_VSI_LIST_PRUNE].empty());

    Fault(0x02A0, 14, 0, 1);
    EXPECT_EQ(halv_add_lport_prune_rule(&Hw(), pi), HALV_ERR_AQ_ERROR);
    EXPECT_EQ(pi->prune_rule_present, 0);
    // The list is allocated before the rule that refers to it, so a refused rule has to hand the
    // list back. The port then looks as if the call had never been made.
    EXPECT_TRUE(Fw().Resources[HALV_AQC_RES_TYPE_VSI_LIST_PRUNE].empty());
}

}  // namespace

}  // namespace halvfltr_test

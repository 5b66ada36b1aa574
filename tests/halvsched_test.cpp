// The 100G transmit scheduler against the emulated 100G adapter ("model=halv", its scheduler in
// halvfw_sched.h): the bring-up with transmit and receive on single-port, multi-port and
// per-port-switch adapters and its release, VSIs and queue groups on 9-layer and 5-layer trees,
// aggregators, rate-limit profiles, weights, priorities, shared limits and their replay. Each test
// compares the shared code's mirror tree with the elements the firmware model keeps. The binary
// runs under LeakSanitizer: a released bring-up leaves nothing allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "../adapters/module7/halv_common.h"
#include "../adapters/module7/halv_osdep.h"
#include "../adapters/module7/halv_sched.h"
#include "../adapters/module7/halv_sched_i.h"
#include "../adapters/module7/halv_switch.h"
#include "devices/halv/halvmodel.h"
#include "emupci.h"
#include "kop.h"
#include "support/halvadapter.h"
#include "support/loglines.h"

namespace halvsched_test {

namespace {

constexpr uint16_t kSinglePort = 0x1000;
constexpr uint16_t kMultiPort = 0x1006;
constexpr uint16_t kPerPortSwitch = 0x1007;

std::string SchedFunctionLine(uint16_t device_id, const std::string& keys) {
    return "function 0:3:0.0 vendor=0x7A4E device=0x" + (std::stringstream{} << std::hex << device_id).str() +
           " subvendor=0x7A4E subdevice=0x0001 revision=1 model=halv bar0=mem64p:0xF0000000:0x2000000 "
           "caps=pm,msi,msix,pcie driver=halv unit=0 " +
           keys + "\n";
}

class HalvSchedTest : public HalvAdapterTest {
protected:
    // Opens 0:3:0.0 over the register mailbox, prepared for a bring-up with transmit and receive.
    void Start(uint16_t device_id = kSinglePort, const std::string& keys = "") {
        Finish();
        ASSERT_NO_FATAL_FAILURE(
            OpenHalv({.Functions = SchedFunctionLine(device_id, keys), .Csr = true, .DeviceId = device_id}));
        Hw().skip_reset = 1;
        Hw().full_init = 1;
        ASSERT_EQ(halv_set_mac_type(&Hw()), HALV_SUCCESS);
        if (device_id == kPerPortSwitch) VirtualPorts();
    }
    // The per-port-switch adapter's logical ports as virtual ports (each with its own switch), so
    // that none is internal; then the default VSI.
    void VirtualPorts() {
        std::vector<emu::EmuHalvSwitchElement> elements;
        for (uint16_t port = 0; port < Adapter().LogicalPorts; ++port) {
            elements.push_back({static_cast<uint16_t>(1u << 14 | port), port, 0});
        }
        elements.push_back({static_cast<uint16_t>(2u << 14), 0, 0});
        Adapter().Switch.Config[0] = elements;
    }
    // Starts and brings the adapter up.
    void Up(uint16_t device_id = kSinglePort, const std::string& keys = "") {
        ASSERT_NO_FATAL_FAILURE(Start(device_id, keys));
        ASSERT_EQ(halv_init_hw(&Hw()), HALV_SUCCESS);
    }
    void Finish() {
        if (Host && Handle != nullptr) halv_free_hw_records(&Hw());
        CloseHalv();
    }
    void TearDown() override { Finish(); }

    emu::EmuHalvSchedState& Fw() { return Adapter().Sched; }
    halv_port_info* Port(uint32_t index = 0) { return &Hw().port_info[index]; }
    halv_sched_node* Tc(uint8_t tc = 0) { return halv_sched_get_tc_node(Port(), tc); }

    // A VSI context for the handle, owned by the hardware record's table.
    halv_vsi_ctx* AddVsi(uint16_t handle) {
        auto* vsi = static_cast<halv_vsi_ctx*>(halv_malloc(&Hw(), sizeof(halv_vsi_ctx)));
        vsi->vsi_num = handle;
        Hw().vsi_ctx[handle] = vsi;
        return vsi;
    }
    // A queue (leaf element) under parent, in the firmware and the mirror; its TEID.
    uint32_t AddLeaf(halv_sched_node* parent) {
#pragma pack(push, 1)
        struct {
            halv_aqc_txsched_topo_grp_info_hdr hdr;
            halv_aqc_txsched_elem_data elem;
        } buf{};
#pragma pack(pop)
        buf.hdr.parent_teid = parent->info.node_teid;
        buf.hdr.num_elems = 1;
        buf.elem.parent_teid = parent->info.node_teid;
        buf.elem.data.elem_type = HALV_AQC_ELEM_TYPE_LEAF;
        buf.elem.data.valid_sections = 7;
        uint16_t groups = 0;
        EXPECT_EQ(halv_aq_add_sched_elems(&Hw(), 1, &buf, sizeof(buf), &groups, nullptr), HALV_SUCCESS);
        EXPECT_EQ(halv_sched_add_node(Port(), static_cast<uint8_t>(parent->tx_sched_layer + 1), &buf.elem),
                  HALV_SUCCESS);
        return buf.elem.node_teid;
    }
    // The firmware's element of a mirror node.
    const emu::EmuHalvSchedElement* FwOf(const halv_sched_node* node) { return Fw().Find(node->info.node_teid); }

    bool LogHas(const std::string& text) {
        const std::vector<std::string> lines = Log.Lines(Host->host());
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    DebugLogCapture Log;
};

// ---- bring-up and release ----

// Every port in use gets its tree from its default topology: root and traffic class stay, the
// default leaf and the chain from the entry point down are gone in the firmware too.
TEST_F(HalvSchedTest, InitHw_TxRx_BuildsEveryPortsTreeOnEachAdapterKind) {
    const struct {
        uint16_t DeviceId;
        uint32_t PsmClock;
        uint32_t Hz;
    } cases[] = {
        {kSinglePort, 0, 367647059},
        {kMultiPort, 1, 416666667},
        {kPerPortSwitch, 2, 446428571},
        {kPerPortSwitch, 3, 390625000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.DeviceId << " clock " << c.PsmClock);
        ASSERT_NO_FATAL_FAILURE(Start(c.DeviceId, "lports=2 psm_clock=" + std::to_string(c.PsmClock)));
        Fw().LayerProps[3].GroupSize = 5;  // the most children of a layer-2 node
        ASSERT_EQ(halv_init_hw(&Hw()), HALV_SUCCESS);
        const halv_hw& hw = Hw();
        EXPECT_EQ(hw.sched_layers, 9);
        EXPECT_EQ(hw.max_children[0], 8);
        EXPECT_EQ(hw.max_children[1], 8);
        EXPECT_EQ(hw.max_children[2], 5);
        EXPECT_EQ(hw.max_children[8], 0);
        EXPECT_EQ(hw.psm_clk_freq, c.Hz);
        EXPECT_EQ(hw.sw_entry_point_layer, 2);
        EXPECT_EQ(hw.max_burst_size, 240);
        const bool per_port = c.DeviceId == kPerPortSwitch;
        const std::vector<uint32_t> ports =
            c.DeviceId == kSinglePort ? std::vector<uint32_t>{0} : std::vector<uint32_t>{0, 1};
        for (uint32_t index : ports) {
            SCOPED_TRACE(index);
            const halv_port_info* pi = &hw.port_info[index];
            ASSERT_NE(pi->root, nullptr);
            EXPECT_EQ(pi->sched_ready, 1);
            const uint32_t root_teid = (pi->lport + 1u) << 8;
            EXPECT_EQ(pi->root->info.node_teid, root_teid);
            EXPECT_EQ(pi->last_node_teid, root_teid | 7);
            // The firmware keeps the root and its classes only.
            for (const auto& [teid, e] : Adapter().Sched.Elements) {
                if (e.Port == pi->lport) {
                    EXPECT_LE(e.Layer, 1) << std::hex << teid;
                }
            }
            ASSERT_EQ(pi->root->num_children, per_port ? 4 : 1);
            for (uint8_t i = 0; i < pi->root->num_children; ++i) {
                const halv_sched_node* tc = pi->root->children[i];
                EXPECT_EQ(tc->tc_num, i);
                EXPECT_EQ(tc->info.data.elem_type, HALV_AQC_ELEM_TYPE_TC);
                EXPECT_EQ(tc->num_children, 0);
                if (per_port) {
                    EXPECT_EQ(tc->tc_port_map_idx, pi->lport * 4 + i);
                    EXPECT_EQ(Fw().Find(tc->info.node_teid)->PortMapIndex, pi->lport * 4 + i);
                }
            }
        }
        // TC nodes, port map and the traffic-class registers only with per-port switches.
        EXPECT_EQ(Commands(0x0414) != 0, per_port);
        EXPECT_EQ(Model().Peek(0x458000), per_port ? 0x1F011F02u : 0u);
        EXPECT_EQ(Model().Peek(0x458800), per_port ? 0x0F010F02u : 0u);
        EXPECT_EQ(Model().Peek(0x459000), per_port ? 0x04280420u : 0u);
        EXPECT_EQ(Model().Peek(0x459800), per_port ? 0x04290421u : 0u);
        EXPECT_EQ(Commands(0x0412), 1u);  // the layer properties are read once
        halv_deinit_hw(&Hw());
        EXPECT_EQ(Hw().port_info, nullptr);
        EXPECT_EQ(Hw().layer_info, nullptr);
    }
}

TEST_F(HalvSchedTest, InitHw_TxRx_FiveLayerTree) {
    ASSERT_NO_FATAL_FAILURE(Up(kSinglePort, "sched_layers=5"));
    EXPECT_EQ(Hw().sched_layers, 5);
    EXPECT_EQ(Hw().sw_entry_point_layer, 2);
    EXPECT_EQ(Hw().max_children[4], 0);
    EXPECT_EQ(Port()->root->num_children, 1);
    EXPECT_EQ(Fw().Elements.size(), 2u);  // root and class
}

// A topology the code cannot take ends the bring-up with -1 and unwinds it: no port, no tree.
TEST_F(HalvSchedTest, InitHw_TxRx_UnexpectedTopologyFails) {
    for (const char* keys : {"sched_branches=0", "sched_branches=9", "sched_elems=0", "sched_elems=10"}) {
        SCOPED_TRACE(keys);
        ASSERT_NO_FATAL_FAILURE(Start(kSinglePort, keys));
        EXPECT_EQ(halv_init_hw(&Hw()), HALV_ERR_PARAM);
        EXPECT_EQ(Hw().port_info, nullptr);
        EXPECT_EQ(Hw().layer_info, nullptr);
        EXPECT_EQ(Commands(0x0401), 0u);
    }
}

// Building a tree on a port that has one is refused and keeps the tree.
TEST_F(HalvSchedTest, InitPort_PortWithATreeRefused) {
    ASSERT_NO_FATAL_FAILURE(Up());
    halv_sched_node* root = Port()->root;
    EXPECT_EQ(halv_sched_init_port(Port()), HALV_ERR_ALREADY_EXISTS);
    EXPECT_EQ(Port()->root, root);
    EXPECT_EQ(root->num_children, 1);
}

// A later branch claiming more elements than a branch holds is refused like the first branch.
TEST_F(HalvSchedTest, InitPort_LaterBranchOfTenElementsRefused) {
    ASSERT_NO_FATAL_FAILURE(Up());
    halv_sched_clear_port(Port());
    Fw().PortBranches[0] = {9, 10};
    EXPECT_EQ(halv_sched_init_port(Port()), HALV_ERR_PARAM);
    EXPECT_EQ(Port()->root, nullptr);
}

// Failures of the new bring-up steps end it with their status, unwound.
TEST_F(HalvSchedTest, InitHw_TxRx_StepFailuresUnwind) {
    const struct {
        uint16_t DeviceId;
        const char* Keys;
        int32_t Status;
    } cases[] = {
        {kSinglePort, "fault_0x0412=14", HALV_ERR_AQ_ERROR},
        {kSinglePort, "fault_0x0412=badcount", HALV_ERR_PARAM},  // 255 layers: more than the answer holds
        {kSinglePort, "fault_0x0400=14", HALV_ERR_AQ_ERROR},
        {kPerPortSwitch, "lports=2 fault_0x0401=14", HALV_ERR_CFG},  // the TC nodes
        {kPerPortSwitch, "lports=2 fault_0x0414=14", HALV_ERR_AQ_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Start(c.DeviceId, c.Keys));
        EXPECT_EQ(halv_init_hw(&Hw()), c.Status);
        EXPECT_EQ(Hw().port_info, nullptr);
        EXPECT_EQ(Hw().layer_info, nullptr);
    }
}

// A root with more children than the four-entry map holds is not mapped (its fifth index would be
// the next port's first).
TEST_F(HalvSchedTest, TcNodePortMap_MoreThanFourChildrenRefused) {
    ASSERT_NO_FATAL_FAILURE(Start(kPerPortSwitch, "lports=2"));
    Fw().LayerProps[1].GroupSize = 16;
    ASSERT_EQ(halv_init_hw(&Hw()), HALV_SUCCESS);
    const uint32_t maps = Commands(0x0414);
    ASSERT_EQ(halv_sched_add_tc_nodes(Port()), HALV_SUCCESS);
    EXPECT_EQ(Port()->root->num_children, 7);
    EXPECT_EQ(halv_sched_set_tc_node_port_map(Port()), HALV_ERR_PARAM);
    EXPECT_EQ(Commands(0x0414), maps);
}

TEST_F(HalvSchedTest, CopyTcNodePortMap_GivesPortBThePortAIndices) {
    ASSERT_NO_FATAL_FAILURE(Up(kPerPortSwitch, "lports=2"));
    ASSERT_EQ(halv_sched_copy_tc_node_port_map(Port(0), Port(1), 2), HALV_SUCCESS);
    for (uint8_t i = 0; i < 2; ++i) {
        EXPECT_EQ(Port(1)->root->children[i]->tc_port_map_idx, i);
        EXPECT_EQ(FwOf(Port(1)->root->children[i])->PortMapIndex, i);
    }
    EXPECT_EQ(Port(1)->root->children[2]->tc_port_map_idx, 6);
    EXPECT_EQ(halv_sched_copy_tc_node_port_map(Port(0), Port(1), 0), HALV_ERR_PARAM);
    EXPECT_EQ(halv_sched_copy_tc_node_port_map(Port(0), Port(1), 5), HALV_ERR_PARAM);
}

// The release removes every rate-limit profile in the firmware and frees the trees.
TEST_F(HalvSchedTest, Release_RemovesRateLimitProfiles) {
    ASSERT_NO_FATAL_FAILURE(Up(kPerPortSwitch, "lports=2"));
    ASSERT_EQ(halv_tc_set_rate_limit(Port(0), 1, HALV_MIN_BW, 100000), HALV_SUCCESS);
    ASSERT_EQ(halv_tc_set_rate_limit(Port(1), 2, HALV_MAX_BW, 200000), HALV_SUCCESS);
    EXPECT_EQ(Fw().Profiles.size(), 2u);
    halv_free_hw_records(&Hw());
    EXPECT_TRUE(Fw().Profiles.empty());
    EXPECT_EQ(Hw().port_info, nullptr);
}

// The module's open with transmit and receive (and no package) runs the whole road and its
// release tears it down.
TEST(HalvSchedOpenTest, Open_TxRxFlags_BringUpAndRelease) {
    auto host =
        std::make_unique<TestHost>("machine pyx_driver=loaded\n" + SchedFunctionLine(kPerPortSwitch, "lports=2"));
    ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
    auto& model = static_cast<emu::EmuHalvModel&>(*host->host().Component<emu::EmuPciBus>().Find(0, 3, 0, 0)->Model);
    emu::EmuHalvAdapter& adapter = model.Adapter();
    adapter.Switch.Config[0] = {{1u << 14 | 0, 0, 0}, {1u << 14 | 1, 1, 0}, {2u << 14, 0, 0}};
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, 3, 0, 0);
    KOP_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(KopInitializeAdapter(location, nullptr, &handle, 0x80100000 | KOP_INIT_EEPROM | KOP_INIT_FLASH),
              KOP_SUCCESS);
    halv_hw& hw = _KopHalvGetFamilyState(handle)->Hw;
    ASSERT_NE(hw.port_info, nullptr);
    EXPECT_EQ(hw.full_init, 1);
    EXPECT_EQ(hw.port_info[0].root->num_children, 4);
    EXPECT_EQ(hw.port_info[1].root->num_children, 4);
    ASSERT_EQ(halv_tc_set_rate_limit(&hw.port_info[0], 0, HALV_MAX_BW, 5000), HALV_SUCCESS);
    EXPECT_EQ(adapter.Sched.Profiles.size(), 1u);
    EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
    EXPECT_TRUE(adapter.Sched.Profiles.empty());
    KopExitOs();
    _KopResetDebugState();
}

// ---- layers, VSIs and queues ----

// Ten nodes under a parent with room for four: four there, the rest under its siblings in chain
// order; the first TEID reported is the first node added. Past the last sibling the call fails.
TEST_F(HalvSchedTest, AddLayerNodes_SpillIntoSiblings) {
    ASSERT_NO_FATAL_FAILURE(Start());
    Fw().LayerProps[3].GroupSize = 4;
    ASSERT_EQ(halv_init_hw(&Hw()), HALV_SUCCESS);
    uint32_t first = 0;
    uint16_t added = 0;
    ASSERT_EQ(halv_sched_add_layer_nodes(Port(), Tc(), Tc(), 2, 3, &first, &added), HALV_SUCCESS);
    ASSERT_EQ(added, 3);
    halv_sched_node* a = Tc()->children[0];
    halv_sched_node* b = a->sibling;
    halv_sched_node* c = b->sibling;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(first, a->info.node_teid);

    ASSERT_EQ(halv_sched_add_layer_nodes(Port(), Tc(), a, 3, 10, &first, &added), HALV_SUCCESS);
    EXPECT_EQ(added, 10);
    EXPECT_EQ(first, a->children[0]->info.node_teid);
    EXPECT_EQ(a->num_children, 4);
    EXPECT_EQ(b->num_children, 4);
    EXPECT_EQ(c->num_children, 2);
    EXPECT_EQ(Fw().Children(a->info.node_teid).size(), 4u);
    EXPECT_EQ(Fw().Children(c->info.node_teid).size(), 2u);
    uint32_t chain = 0;
    for (halv_sched_node* n = Port()->sib_head[0][3]; n != nullptr; n = n->sibling) ++chain;
    EXPECT_EQ(chain, 10u);

    EXPECT_EQ(halv_sched_add_layer_nodes(Port(), Tc(), c, 3, 3, &first, &added), HALV_ERR_PARAM);
    EXPECT_EQ(added, 2);
    EXPECT_EQ(c->num_children, 4);
    // Below the entry point nothing is added; a full TC node is a configuration error.
    EXPECT_EQ(halv_sched_add_layer_nodes(Port(), Tc(), Port()->root, 1, 1, &first, &added), HALV_ERR_PARAM);
    EXPECT_EQ(halv_sched_add_layer_nodes(Port(), Tc(), Tc(), 2, 6, &first, &added), HALV_ERR_CFG);
}

// A VSI gets a chain from the entry point to the VSI layer and queue-group nodes below it with the
// owner asked for; on 5-layer trees the VSI node itself is the queues' parent.
TEST_F(HalvSchedTest, CfgVsi_NineAndFiveLayerTrees) {
    const struct {
        const char* Keys;
        uint8_t VsiLayer, QgLayer;
    } cases[] = {{"", 5, 7}, {"sched_layers=5", 3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Up(kSinglePort, c.Keys));
        halv_vsi_ctx* vsi = AddVsi(3);
        ASSERT_EQ(halv_sched_cfg_vsi(Port(), 3, 0, 10, 2, true), HALV_SUCCESS);
        halv_sched_node* vsi_node = vsi->vsi_node[0];
        ASSERT_NE(vsi_node, nullptr);
        EXPECT_EQ(vsi_node->tx_sched_layer, c.VsiLayer);
        EXPECT_EQ(vsi_node->vsi_handle, 3);
        EXPECT_EQ(vsi_node->in_use, 1);
        EXPECT_EQ(FwOf(vsi_node)->Layer, c.VsiLayer);
        EXPECT_EQ(vsi->max_lanq[0], 10);
        EXPECT_EQ(vsi->num_lan_q_entries[0], 10);
        ASSERT_NE(vsi->lan_q_ctx[0], nullptr);
        EXPECT_EQ(halv_sched_get_vsi_node(Port(), Tc(), 3), vsi_node);
        halv_sched_node* qparent = halv_sched_get_free_qparent(Port(), 3, 0, 2);
        ASSERT_NE(qparent, nullptr);
        EXPECT_EQ(qparent->tx_sched_layer, c.QgLayer);
        if (c.QgLayer != c.VsiLayer) {
            // Ten queues with room for 8 each: two queue groups, owned, under one layer-6 node.
            EXPECT_EQ(vsi_node->num_children, 1);
            EXPECT_EQ(vsi_node->children[0]->num_children, 2);
            EXPECT_EQ(qparent->owner, 2);
            EXPECT_EQ(vsi_node->children[0]->children[1]->owner, 2);
            EXPECT_EQ(halv_sched_get_free_qparent(Port(), 3, 0, 0), nullptr);  // another owner's
        } else {
            EXPECT_EQ(qparent, vsi_node);
        }
        // Growing the queue count keeps the queue contexts.
        vsi->lan_q_ctx[0][9].q_handle = 9;
        ASSERT_EQ(halv_sched_cfg_vsi(Port(), 3, 0, 12, 2, true), HALV_SUCCESS);
        EXPECT_EQ(vsi->num_lan_q_entries[0], 12);
        EXPECT_EQ(vsi->lan_q_ctx[0][9].q_handle, 9);
        // A second VSI shares the chain above its own VSI node.
        AddVsi(4);
        ASSERT_EQ(halv_sched_cfg_vsi(Port(), 4, 0, 1, 0, true), HALV_SUCCESS);
        EXPECT_EQ(Tc()->num_children, 1);
        EXPECT_EQ(halv_sched_get_vsi_node(Port(), Tc(), 4)->parent, vsi_node->parent);
    }
}

// The queue parent with the fewest queues, the earlier one on ties; a full one is not offered.
TEST_F(HalvSchedTest, GetFreeQparent_FewestChildrenFirst) {
    ASSERT_NO_FATAL_FAILURE(Up());
    AddVsi(1);
    ASSERT_EQ(halv_sched_cfg_vsi(Port(), 1, 0, 24, 0, true), HALV_SUCCESS);  // three queue groups
    halv_sched_node* groups = halv_sched_get_vsi_node(Port(), Tc(), 1)->children[0];
    ASSERT_EQ(groups->num_children, 3);
    halv_sched_node* q0 = groups->children[0];
    halv_sched_node* q1 = groups->children[1];
    halv_sched_node* q2 = groups->children[2];
    EXPECT_EQ(halv_sched_get_free_qparent(Port(), 1, 0, 0), q0);
    AddLeaf(q0);
    AddLeaf(q1);
    AddLeaf(q1);
    EXPECT_EQ(halv_sched_get_free_qparent(Port(), 1, 0, 0), q2);
    AddLeaf(q2);
    EXPECT_EQ(halv_sched_get_free_qparent(Port(), 1, 0, 0), q0);
    for (int i = 0; i < 7; ++i) AddLeaf(q0);
    EXPECT_EQ(halv_sched_get_free_qparent(Port(), 1, 0, 0), q2);
    EXPECT_EQ(halv_sched_get_free_qparent(Port(), 2, 0, 0), nullptr);  // no such VSI
    EXPECT_EQ(halv_sched_get_free_qparent(Port(), 1, 1, 0), nullptr);  // no node in TC 1
}

TEST_F(HalvSchedTest, CfgVsi_SuspendAndResume) {
    ASSERT_NO_FATAL_FAILURE(Up());
    halv_vsi_ctx* vsi = AddVsi(2);
    ASSERT_EQ(halv_sched_cfg_vsi(Port(), 2, 0, 4, 0, false), HALV_SUCCESS);  // nothing to suspend
    EXPECT_EQ(Commands(0x0409), 0u);
    ASSERT_EQ(halv_sched_cfg_vsi(Port(), 2, 0, 4, 0, true), HALV_SUCCESS);
    halv_sched_node* node = vsi->vsi_node[0];
    ASSERT_EQ(halv_sched_cfg_vsi(Port(), 2, 0, 4, 0, false), HALV_SUCCESS);
    EXPECT_EQ(node->in_use, 0);
    EXPECT_TRUE(FwOf(node)->Suspended);
    ASSERT_EQ(halv_sched_cfg_vsi(Port(), 2, 0, 4, 0, true), HALV_SUCCESS);
    EXPECT_EQ(node->in_use, 1);
    EXPECT_FALSE(FwOf(node)->Suspended);
    EXPECT_EQ(Commands(0x0409), 1u);
    EXPECT_EQ(Commands(0x040A), 1u);
    // A refused suspend leaves the node in use.
    Adapter().Faults[0x0409] = {.ReturnCode = 14};
    EXPECT_EQ(halv_sched_cfg_vsi(Port(), 2, 0, 4, 0, false), HALV_ERR_AQ_ERROR);
    EXPECT_EQ(node->in_use, 1);
    // Unknown VSI or TC.
    EXPECT_EQ(halv_sched_cfg_vsi(Port(), 9, 0, 4, 0, true), HALV_ERR_PARAM);
    EXPECT_EQ(halv_sched_cfg_vsi(Port(), 2, 1, 4, 0, true), HALV_ERR_PARAM);
}

// A VSI with a queue left is not touched (-16); without, its LAN nodes go, in the firmware too,
// while nodes with an owner stay and keep the VSI node.
TEST_F(HalvSchedTest, RmVsiLanCfg_LeafRefusesOwnersStay) {
    ASSERT_NO_FATAL_FAILURE(Up());
    halv_vsi_ctx* lan = AddVsi(1);
    halv_vsi_ctx* owned = AddVsi(2);
    ASSERT_EQ(halv_sched_cfg_vsi(Port(), 1, 0, 4, 0, true), HALV_SUCCESS);
    ASSERT_EQ(halv_sched_cfg_vsi(Port(), 2, 0, 4, 1, true), HALV_SUCCESS);
    halv_sched_node* qparent = halv_sched_get_free_qparent(Port(), 1, 0, 0);
    const uint32_t leaf = AddLeaf(qparent);
    const size_t elements = Fw().Elements.size();

    EXPECT_EQ(halv_rm_vsi_lan_cfg(Port(), 1), HALV_ERR_IN_USE);
    EXPECT_EQ(Fw().Elements.size(), elements);
    EXPECT_NE(lan->vsi_node[0], nullptr);

    // The queue goes (as its disable would), then the VSI's nodes.
    halv_sched_node* leaf_node = halv_sched_find_node_by_teid(Port()->root, leaf);
    ASSERT_EQ(halv_sched_remove_elem(&Hw(), qparent, leaf), HALV_SUCCESS);
    halv_free_sched_node(Port(), leaf_node);
    const uint32_t vsi_teid = lan->vsi_node[0]->info.node_teid;
    ASSERT_EQ(halv_rm_vsi_lan_cfg(Port(), 1), HALV_SUCCESS);
    EXPECT_EQ(lan->vsi_node[0], nullptr);
    EXPECT_EQ(lan->max_lanq[0], 0);
    EXPECT_EQ(Fw().Find(vsi_teid), nullptr);
    EXPECT_EQ(Fw().Elements.size(), elements - 4);  // leaf, two queue-group layers, VSI node

    halv_sched_node* kept = owned->vsi_node[0];
    ASSERT_EQ(halv_rm_vsi_lan_cfg(Port(), 2), HALV_SUCCESS);
    EXPECT_EQ(owned->vsi_node[0], kept);
    EXPECT_EQ(kept->num_children, 1);
    EXPECT_NE(FwOf(kept), nullptr);
    EXPECT_EQ(halv_rm_vsi_lan_cfg(Port(), 7), HALV_ERR_PARAM);
}

// ---- aggregators ----

// Configure, attach (0x0408 moves the VSI node under the aggregator), remove (the VSI goes back
// under aggregator 0's node and the aggregator's nodes go).
TEST_F(HalvSchedTest, Aggregator_AttachMovesVsiAndRemovalMovesItBack) {
    ASSERT_NO_FATAL_FAILURE(Up());
    AddVsi(1);
    ASSERT_EQ(halv_sched_cfg_vsi(Port(), 1, 0, 4, 0, true), HALV_SUCCESS);
    halv_sched_node* vsi_node = halv_sched_get_vsi_node(Port(), Tc(), 1);
    halv_sched_node* old_parent = vsi_node->parent;

    ASSERT_EQ(halv_agg_configure(Port(), 5, 1, 0x1), HALV_SUCCESS);
    const uint32_t adds = Commands(0x0401);
    ASSERT_EQ(halv_agg_configure(Port(), 5, 1, 0x1), HALV_SUCCESS);  // has it already
    EXPECT_EQ(Commands(0x0401), adds);
    halv_sched_node* agg_node = Port()->sib_head[0][3]->sibling;
    ASSERT_NE(agg_node, nullptr);
    EXPECT_EQ(agg_node->agg_id, 5u);
    EXPECT_EQ(agg_node->parent, Tc()->children[0]);  // the layer-2 node had room

    ASSERT_EQ(halv_agg_attach_vsi(Port(), 5, 1, 0x1), HALV_SUCCESS);
    EXPECT_EQ(Commands(0x0408), 1u);
    EXPECT_TRUE(halv_sched_is_in_subtree(agg_node, vsi_node));
    EXPECT_EQ(FwOf(vsi_node)->Parent, vsi_node->parent->info.node_teid);
    EXPECT_EQ(Fw().Find(vsi_node->parent->info.node_teid)->Parent, agg_node->info.node_teid);
    ASSERT_EQ(halv_agg_attach_vsi(Port(), 5, 1, 0x1), HALV_SUCCESS);  // below it already
    EXPECT_EQ(Commands(0x0408), 1u);

    const uint32_t agg_teid = agg_node->info.node_teid;
    ASSERT_EQ(halv_agg_remove(Port(), 5), HALV_SUCCESS);
    EXPECT_EQ(vsi_node->parent, old_parent);
    EXPECT_EQ(FwOf(vsi_node)->Parent, old_parent->info.node_teid);
    EXPECT_EQ(Fw().Find(agg_teid), nullptr);
    EXPECT_TRUE(halv_list_empty(&Hw().agg_list));
    EXPECT_EQ(halv_agg_remove(Port(), 5), HALV_ERR_DOES_NOT_EXIST);
    EXPECT_EQ(halv_agg_attach_vsi(Port(), 5, 1, 0x1), HALV_ERR_PARAM);
}

// A VSI that sits in another aggregator moves TC by TC; the old entry goes once it holds no TC.
TEST_F(HalvSchedTest, Aggregator_AttachFromAnotherAggregator) {
    ASSERT_NO_FATAL_FAILURE(Up(kPerPortSwitch, "lports=1"));
    AddVsi(1);
    for (uint8_t tc = 0; tc < 2; ++tc) ASSERT_EQ(halv_sched_cfg_vsi(Port(), 1, tc, 1, 0, true), HALV_SUCCESS);
    ASSERT_EQ(halv_agg_configure(Port(), 5, 1, 0x3), HALV_SUCCESS);
    ASSERT_EQ(halv_agg_configure(Port(), 6, 1, 0x3), HALV_SUCCESS);
    ASSERT_EQ(halv_agg_attach_vsi(Port(), 5, 1, 0x3), HALV_SUCCESS);
    ASSERT_EQ(halv_agg_attach_vsi(Port(), 6, 1, 0x1), HALV_SUCCESS);
    halv_agg_record* five = halv_sched_find_agg(&Hw(), 5);
    ASSERT_FALSE(halv_list_empty(&five->agg_vsi_list));
    auto* entry = reinterpret_cast<halv_agg_vsi_entry*>(five->agg_vsi_list.next);
    EXPECT_EQ(entry->tc_bitmap, 0x2u);
    ASSERT_EQ(halv_agg_attach_vsi(Port(), 6, 1, 0x2), HALV_SUCCESS);
    EXPECT_TRUE(halv_list_empty(&five->agg_vsi_list));
    EXPECT_EQ(Commands(0x0408), 4u);
}

// Configuring an aggregator again without a TC takes its node out of that TC: the VSIs there move
// back under aggregator 0's node and keep their entries, as does the record without any TC.
TEST_F(HalvSchedTest, Aggregator_ReconfigureWithoutATc) {
    ASSERT_NO_FATAL_FAILURE(Up(kPerPortSwitch, "lports=1"));
    AddVsi(1);
    for (uint8_t tc = 0; tc < 2; ++tc) ASSERT_EQ(halv_sched_cfg_vsi(Port(), 1, tc, 1, 0, true), HALV_SUCCESS);
    ASSERT_EQ(halv_agg_configure(Port(), 5, 1, 0x3), HALV_SUCCESS);
    ASSERT_EQ(halv_agg_attach_vsi(Port(), 5, 1, 0x3), HALV_SUCCESS);
    halv_sched_node* agg_node = halv_sched_get_agg_node(Port(), Tc(1), 5);
    ASSERT_NE(agg_node, nullptr);
    const uint32_t agg_teid = agg_node->info.node_teid;
    halv_sched_node* vsi_node = halv_sched_get_vsi_node(Port(), Tc(1), 1);

    ASSERT_EQ(halv_agg_configure(Port(), 5, 1, 0x1), HALV_SUCCESS);
    halv_agg_record* agg = halv_sched_find_agg(&Hw(), 5);
    EXPECT_EQ(agg->tc_bitmap, 0x1u);
    EXPECT_EQ(agg->replay_tc_bitmap, 0x1u);
    EXPECT_EQ(halv_sched_get_agg_node(Port(), Tc(1), 5), nullptr);
    EXPECT_EQ(Fw().Find(agg_teid), nullptr);
    EXPECT_TRUE(halv_sched_is_in_subtree(halv_sched_get_agg_node(Port(), Tc(1), 0), vsi_node));
    EXPECT_EQ(FwOf(vsi_node)->Parent, vsi_node->parent->info.node_teid);
    EXPECT_NE(halv_sched_get_agg_node(Port(), Tc(0), 5), nullptr);

    ASSERT_EQ(halv_agg_configure(Port(), 5, 1, 0x0), HALV_SUCCESS);
    EXPECT_EQ(agg->tc_bitmap, 0u);
    ASSERT_FALSE(halv_list_empty(&agg->agg_vsi_list));
    const auto* entry = reinterpret_cast<halv_agg_vsi_entry*>(agg->agg_vsi_list.next);
    EXPECT_EQ(entry->vsi_handle, 1);
    EXPECT_EQ(entry->tc_bitmap, 0u);
}

// Removal is refused while a VSI lies below the aggregator's node; once it is gone, the node goes
// with the intermediate node above it that held nothing else.
TEST_F(HalvSchedTest, Aggregator_RemovalRefusedWhileVsisRemain) {
    ASSERT_NO_FATAL_FAILURE(Up());
    ASSERT_EQ(halv_agg_configure(Port(), 5, 1, 0x1), HALV_SUCCESS);
    halv_sched_node* layer2 = Tc()->children[0];
    halv_sched_node* agg_node = layer2->children[0];
    EXPECT_EQ(agg_node->agg_id, 5u);
    AddVsi(1);
    ASSERT_EQ(halv_sched_cfg_vsi(Port(), 1, 0, 1, 0, true), HALV_SUCCESS);  // lands below it
    EXPECT_TRUE(halv_sched_is_in_subtree(agg_node, halv_sched_get_vsi_node(Port(), Tc(), 1)));
    EXPECT_EQ(halv_agg_remove(Port(), 5), HALV_ERR_IN_USE);
    ASSERT_NE(halv_sched_find_agg(&Hw(), 5), nullptr);

    ASSERT_EQ(halv_rm_vsi_lan_cfg(Port(), 1), HALV_SUCCESS);
    const uint32_t layer2_teid = layer2->info.node_teid;
    ASSERT_EQ(halv_agg_remove(Port(), 5), HALV_SUCCESS);
    EXPECT_EQ(Tc()->num_children, 0);
    EXPECT_EQ(Fw().Find(layer2_teid), nullptr);
    EXPECT_EQ(Fw().Children(Tc()->info.node_teid).size(), 0u);
}

// ---- rate limits ----

TEST_F(HalvSchedTest, RateLimit_BandwidthRange) {
    ASSERT_NO_FATAL_FAILURE(Up());
    const struct {
        uint32_t Bw;
        int32_t Status;
    } cases[] = {
        {499, HALV_ERR_PARAM},
        {100000001, HALV_ERR_PARAM},
        {500, HALV_SUCCESS},
        {100000000, HALV_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Bw);
        const uint32_t configures = Commands(0x0403);
        EXPECT_EQ(halv_root_set_rate_limit(Port(), HALV_MAX_BW, c.Bw), c.Status);
        if (c.Status != HALV_SUCCESS) {
            EXPECT_EQ(Commands(0x0403), configures);  // nothing changed in the element
            continue;
        }
        const uint16_t id = Port()->root->info.data.eir_bw_profile_id;
        ASSERT_NE(Fw().Profiles.count(id), 0u);
        const emu::EmuHalvRlProfile& p = Fw().Profiles[id];
        EXPECT_EQ(p.Level, 1);
        EXPECT_EQ(p.Kind, 1);
        EXPECT_EQ(p.Burst, 240);
        EXPECT_EQ(FwOf(Port()->root)->Field(16), id);
        EXPECT_EQ(Port()->root_node_bw_t_info.eir_bw, c.Bw);
    }
    // The first limit's profile went with its last use.
    EXPECT_EQ(Fw().Profiles.size(), 1u);
}

// The encoding of a profile: multiplier, wake-up and encode for the default PSM clock
// (367,647,059 Hz), worked out by hand from the rate rules.
TEST_F(HalvSchedTest, RateLimit_ProfileEncoding) {
    ASSERT_NO_FATAL_FAILURE(Up());
    const struct {
        uint32_t Bw;
        uint16_t Multiplier, WakeUp, Encode;
    } cases[] = {
        // i = 4: T = 718,060; M = 1,740,801 -> 174; I = 2, F = 9,411 -> 481: 2 << 9 | 481.
        {1000000, 174, 2 << 9 | 481, 4},
        // i = 15: T = 350; M = 1,785,714 -> 179; I = 5,882 -> 0x8000 | 5,882.
        {500, 179, 0x8000 | 5882, 15},
        // i = 0: M = 10,880,000 -> 1,088; I = 0, F = 294 -> 15 (W x 1,250,000, W x 125 and the
        // frequency x 10,000 pass 32 bits here).
        {100000000, 1088, 15, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Bw);
        ASSERT_EQ(halv_root_set_rate_limit(Port(), HALV_MIN_BW, c.Bw), HALV_SUCCESS);
        const emu::EmuHalvRlProfile& p = Fw().Profiles[Port()->root->info.data.cir_bw_profile_id];
        EXPECT_EQ(p.Multiplier, c.Multiplier);
        EXPECT_EQ(p.WakeUp, c.WakeUp);
        EXPECT_EQ(p.Encode, c.Encode);
    }
}

// One profile serves two queues with the same limit; it goes at its last use.
TEST_F(HalvSchedTest, RateLimit_ProfileSharedByTwoQueues) {
    ASSERT_NO_FATAL_FAILURE(Up());
    halv_vsi_ctx* vsi = AddVsi(1);
    ASSERT_EQ(halv_sched_cfg_vsi(Port(), 1, 0, 2, 0, true), HALV_SUCCESS);
    halv_sched_node* qparent = halv_sched_get_free_qparent(Port(), 1, 0, 0);
    for (uint16_t q = 0; q < 2; ++q) {
        vsi->lan_q_ctx[0][q].q_handle = q;
        vsi->lan_q_ctx[0][q].q_teid = AddLeaf(qparent);
        ASSERT_EQ(halv_queue_set_rate_limit(Port(), 1, 0, q, HALV_MIN_BW, 50000), HALV_SUCCESS);
    }
    ASSERT_EQ(Fw().Profiles.size(), 1u);
    halv_list_entry* list = &Hw().rl_prof_list[8];
    ASSERT_FALSE(halv_list_empty(list));
    auto* profile = reinterpret_cast<halv_rl_profile*>(reinterpret_cast<uint8_t*>(list->next) -
                                                       offsetof(halv_rl_profile, list_entry));
    EXPECT_EQ(profile->prof_id_ref, 2);
    EXPECT_EQ(vsi->lan_q_ctx[0][0].bw_t_info.cir_bw, 50000u);

    // Changing one queue's limit adds a use to the new profile before dropping the old one.
    ASSERT_EQ(halv_queue_set_rate_limit(Port(), 1, 0, 0, HALV_MIN_BW, 60000), HALV_SUCCESS);
    EXPECT_EQ(Fw().Profiles.size(), 2u);
    EXPECT_EQ(profile->prof_id_ref, 1);
    ASSERT_EQ(halv_queue_clear_rate_limit(Port(), 1, 0, 0, HALV_MIN_BW), HALV_SUCCESS);
    EXPECT_EQ(Fw().Profiles.size(), 1u);
    ASSERT_EQ(halv_queue_clear_rate_limit(Port(), 1, 0, 1, HALV_MIN_BW), HALV_SUCCESS);
    EXPECT_TRUE(Fw().Profiles.empty());
    EXPECT_TRUE(halv_list_empty(list));
    EXPECT_EQ(vsi->lan_q_ctx[0][1].bw_t_info.flags, 0u);
    // An unknown queue handle.
    EXPECT_EQ(halv_queue_set_rate_limit(Port(), 1, 0, 2, HALV_MIN_BW, 50000), HALV_ERR_PARAM);
}

// A TC element's configuration goes without the CIR section; the mirror records the limit.
TEST_F(HalvSchedTest, RateLimit_TcElementSentWithoutCirBit) {
    ASSERT_NO_FATAL_FAILURE(Up());
    ASSERT_EQ(halv_tc_set_rate_limit(Port(), 0, HALV_MIN_BW, 10000), HALV_SUCCESS);
    ASSERT_FALSE(Fw().Configured.empty());
    const std::array<uint8_t, 24>& sent = Fw().Configured.back();
    EXPECT_EQ(sent[9] & HALV_AQC_ELEM_VALID_CIR, 0);
    EXPECT_EQ(sent[0] | sent[1] | sent[2] | sent[3], 0);  // parent TEID 0
    EXPECT_EQ(sent[8], 0);                                // element type 0
    const halv_sched_node* tc = Tc();
    EXPECT_NE(tc->info.data.valid_sections & HALV_AQC_ELEM_VALID_CIR, 0);
    EXPECT_NE(tc->info.data.cir_bw_profile_id, 0);
    EXPECT_EQ(tc->info.data.elem_type, HALV_AQC_ELEM_TYPE_TC);
    EXPECT_EQ(FwOf(tc)->Field(12), 0);  // the firmware took no CIR profile
    EXPECT_EQ(Port()->tc_node_bw_t_info[0].flags, HALV_BW_TYPE_CIR);
}

// A refused configuration gives -12 and leaves the node; the profile made for it goes at the next
// limit change.
TEST_F(HalvSchedTest, RateLimit_RefusedConfiguration) {
    ASSERT_NO_FATAL_FAILURE(Up());
    Adapter().Faults[0x0403] = {.ReturnCode = 14, .Remaining = 1, .Forever = false};
    EXPECT_EQ(halv_root_set_rate_limit(Port(), HALV_MAX_BW, 7000), HALV_ERR_CFG);
    EXPECT_EQ(Port()->root->info.data.eir_bw_profile_id, 0);
    EXPECT_EQ(Fw().Profiles.size(), 1u);
    EXPECT_EQ(Port()->root_node_bw_t_info.flags, 0u);
    ASSERT_EQ(halv_root_set_rate_limit(Port(), HALV_MIN_BW, 8000), HALV_SUCCESS);
    EXPECT_EQ(Fw().Profiles.size(), 1u);
    EXPECT_EQ(Fw().Profiles.begin()->second.Kind, 0);
}

TEST_F(HalvSchedTest, WeightsAndPriorities) {
    ASSERT_NO_FATAL_FAILURE(Up());
    ASSERT_EQ(halv_tc_set_weight(Port(), 0, HALV_MAX_BW, 7), HALV_SUCCESS);
    EXPECT_EQ(FwOf(Tc())->Field(18), 7);
    EXPECT_EQ(Tc()->info.data.eir_bw_weight, 7);
    EXPECT_EQ(Port()->tc_node_bw_t_info[0].flags, HALV_BW_TYPE_EIR_WT);
    EXPECT_EQ(halv_tc_set_weight(Port(), 0, HALV_SHARED_BW, 7), HALV_ERR_PARAM);

    halv_vsi_ctx* vsi = AddVsi(1);
    ASSERT_EQ(halv_sched_cfg_vsi(Port(), 1, 0, 2, 0, true), HALV_SUCCESS);
    const uint8_t weights[8] = {9};
    ASSERT_EQ(halv_vsi_set_weight(Port(), 1, 0x1, HALV_MIN_BW, weights), HALV_SUCCESS);
    EXPECT_EQ(FwOf(vsi->vsi_node[0])->Field(14), 9);
    EXPECT_EQ(vsi->bw_t_info[0].cir_weight, 9);

    halv_sched_node* qparent = halv_sched_get_free_qparent(Port(), 1, 0, 0);
    const uint32_t teids[2] = {AddLeaf(qparent), AddLeaf(qparent)};
    const uint8_t prios[2] = {3, 5};
    ASSERT_EQ(halv_queue_set_priority(Port(), 2, teids, prios), HALV_SUCCESS);
    EXPECT_EQ(Fw().Find(teids[0])->Generic(), 3 << 1);
    EXPECT_EQ(Fw().Find(teids[1])->Generic(), 5 << 1);
    EXPECT_EQ(halv_queue_set_priority(Port(), 0, teids, prios), HALV_ERR_PARAM);
    const uint32_t not_leaf[1] = {qparent->info.node_teid};
    EXPECT_EQ(halv_queue_set_priority(Port(), 1, not_leaf, prios), HALV_ERR_PARAM);
}

// Shared limits go on the layer that has shared profiles: the VSI's own, the one below it (the VSI
// node's only child), or the one above (its parent, whose only child it is).
TEST_F(HalvSchedTest, SharedLimits_OnTheRightLayer) {
    const struct {
        std::vector<uint8_t> SharedLayers;
        uint8_t Layer;
        int32_t Status;
    } cases[] = {
        {{5}, 5, HALV_SUCCESS},
        {{6}, 6, HALV_SUCCESS},
        {{4}, 4, HALV_SUCCESS},
        {{}, 0, HALV_ERR_PARAM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Layer);
        ASSERT_NO_FATAL_FAILURE(Start());
        for (uint32_t layer = 0; layer < 9; ++layer) {
            const bool has = std::find(c.SharedLayers.begin(), c.SharedLayers.end(), layer) != c.SharedLayers.end();
            Fw().LayerProps[layer].SharedProfiles = has ? 16 : 0;
        }
        ASSERT_EQ(halv_init_hw(&Hw()), HALV_SUCCESS);
        halv_vsi_ctx* vsi = AddVsi(1);
        ASSERT_EQ(halv_sched_cfg_vsi(Port(), 1, 0, 2, 0, true), HALV_SUCCESS);
        ASSERT_EQ(halv_vsi_set_shared_limits(Port(), 1, 20000, 30000, 40000), c.Status);
        if (c.Status != HALV_SUCCESS) continue;
        halv_sched_node* node = vsi->vsi_node[0];
        if (c.Layer == 6) node = node->children[0];
        if (c.Layer == 4) node = node->parent;
        EXPECT_EQ(node->tx_sched_layer, c.Layer);
        const uint16_t srl = FwOf(node)->Field(20);
        ASSERT_NE(Fw().Profiles.count(srl), 0u);
        EXPECT_EQ(Fw().Profiles[srl].Level, c.Layer + 1);
        EXPECT_EQ(vsi->bw_t_info[0].shared_bw, 40000u);
        EXPECT_EQ(vsi->bw_t_info[0].flags, HALV_BW_TYPE_CIR | HALV_BW_TYPE_EIR | HALV_BW_TYPE_SHARED);
        // Clearing leaves the remembered values as they are and drops the profiles.
        ASSERT_EQ(halv_vsi_clear_shared_limits(Port(), 1), HALV_SUCCESS);
        EXPECT_EQ(FwOf(node)->Field(20), 0xFFFF);
        EXPECT_EQ(vsi->bw_t_info[0].shared_bw, 40000u);
        EXPECT_TRUE(Fw().Profiles.empty());
    }
}

// A VSI node with two children cannot take shared limits on the layer below.
TEST_F(HalvSchedTest, SharedLimits_LayerBelowNeedsOneChild) {
    ASSERT_NO_FATAL_FAILURE(Start());
    for (uint32_t layer = 0; layer < 9; ++layer) Fw().LayerProps[layer].SharedProfiles = layer == 6 ? 16 : 0;
    Fw().LayerProps[7].GroupSize = 1;  // one queue group per layer-6 node
    ASSERT_EQ(halv_init_hw(&Hw()), HALV_SUCCESS);
    AddVsi(1);
    ASSERT_EQ(halv_sched_cfg_vsi(Port(), 1, 0, 16, 0, true), HALV_SUCCESS);
    ASSERT_EQ(halv_sched_get_vsi_node(Port(), Tc(), 1)->num_children, 2);
    const uint32_t configures = Commands(0x0403);
    EXPECT_EQ(halv_vsi_set_shared_limits(Port(), 1, 20000, 30000, 40000), HALV_ERR_CFG);
    EXPECT_EQ(Commands(0x0403), configures);
}

// ---- replay ----

// After the tree is rebuilt, the replay sets the remembered root, TC, aggregator and VSI settings
// again; settings without flags send nothing.
TEST_F(HalvSchedTest, Replay_ReappliesRememberedSettings) {
    ASSERT_NO_FATAL_FAILURE(Up());
    halv_vsi_ctx* vsi = AddVsi(1);
    ASSERT_EQ(halv_sched_cfg_vsi(Port(), 1, 0, 2, 0, true), HALV_SUCCESS);
    ASSERT_EQ(halv_root_set_rate_limit(Port(), HALV_MIN_BW, 90000), HALV_SUCCESS);
    ASSERT_EQ(halv_tc_set_weight(Port(), 0, HALV_MAX_BW, 6), HALV_SUCCESS);
    ASSERT_EQ(halv_agg_configure(Port(), 5, 1, 0x1), HALV_SUCCESS);
    ASSERT_EQ(halv_agg_attach_vsi(Port(), 5, 1, 0x1), HALV_SUCCESS);
    ASSERT_EQ(halv_agg_set_rate_limit(Port(), 5, 0, HALV_MAX_BW, 70000), HALV_SUCCESS);
    ASSERT_EQ(halv_vsi_set_rate_limit(Port(), 1, 0, HALV_MAX_BW, 60000), HALV_SUCCESS);
    EXPECT_EQ(halv_agg_set_rate_limit(Port(), 5, 1, HALV_MAX_BW, 70000), HALV_ERR_PARAM);  // no TC 1

    // The tree is rebuilt (as after a reset): the profiles and the nodes go.
    halv_sched_clear_port(Port());
    EXPECT_TRUE(Fw().Profiles.empty());
    ASSERT_EQ(halv_sched_init_port(Port()), HALV_SUCCESS);
    ASSERT_EQ(halv_sched_cfg_vsi(Port(), 1, 0, 2, 0, true), HALV_SUCCESS);
    halv_sched_reset_agg_replay_flags(&Hw());
    ASSERT_EQ(halv_sched_replay_root_node_bw(Port()), HALV_SUCCESS);
    ASSERT_EQ(halv_sched_replay_tc_node_bw(Port()), HALV_SUCCESS);
    ASSERT_EQ(halv_sched_replay_vsi_agg(&Hw(), 1), HALV_SUCCESS);
    halv_sched_replay_agg(&Hw());

    auto bandwidth = [&](uint16_t id) { return Fw().Profiles.count(id) != 0 ? Fw().Profiles[id].Multiplier : 0; };
    const uint16_t root_id = FwOf(Port()->root)->Field(12);
    EXPECT_NE(bandwidth(root_id), 0);
    EXPECT_EQ(FwOf(Tc())->Field(18), 6);
    halv_sched_node* agg_node = halv_sched_get_agg_node(Port(), Tc(), 5);
    ASSERT_NE(agg_node, nullptr);
    EXPECT_NE(bandwidth(FwOf(agg_node)->Field(16)), 0);
    halv_sched_node* vsi_node = vsi->vsi_node[0];
    EXPECT_TRUE(halv_sched_is_in_subtree(agg_node, vsi_node));
    EXPECT_NE(bandwidth(FwOf(vsi_node)->Field(16)), 0);
    EXPECT_EQ(Fw().Profiles.size(), 3u);

    // Nothing remembered: nothing sent.
    halv_bw_settings none{};
    const uint32_t configures = Commands(0x0403);
    EXPECT_EQ(halv_sched_replay_node_settings(&Hw(), vsi_node, &none), HALV_SUCCESS);
    EXPECT_EQ(Commands(0x0403), configures);
    EXPECT_EQ(halv_sched_replay_node_settings(&Hw(), nullptr, &none), HALV_ERR_PARAM);
}

// Limits by node kind reach the aggregator, VSI, queue-group and queue nodes; others are refused.
TEST_F(HalvSchedTest, RateLimitByKind) {
    ASSERT_NO_FATAL_FAILURE(Up());
    halv_vsi_ctx* vsi = AddVsi(1);
    ASSERT_EQ(halv_sched_cfg_vsi(Port(), 1, 0, 2, 0, true), HALV_SUCCESS);
    halv_sched_node* qparent = halv_sched_get_free_qparent(Port(), 1, 0, 0);
    const uint32_t leaf = AddLeaf(qparent);
    ASSERT_EQ(halv_agg_configure(Port(), 5, 1, 0x1), HALV_SUCCESS);
    const struct {
        uint32_t Id;
        uint8_t Kind;
        halv_sched_node* Node;
    } cases[] = {
        {5, HALV_AGG_TYPE_AGG, halv_sched_get_agg_node(Port(), Tc(), 5)},
        {1, HALV_AGG_TYPE_VSI, vsi->vsi_node[0]},
        {leaf, HALV_AGG_TYPE_QG, qparent},
        {leaf, HALV_AGG_TYPE_Q, halv_sched_find_node_by_teid(Port()->root, leaf)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.Kind});
        ASSERT_EQ(halv_sched_set_rate_limit_by_kind(Port(), c.Id, c.Kind, 0, HALV_MAX_BW, 3000), HALV_SUCCESS);
        EXPECT_NE(FwOf(c.Node)->Field(16), 0);
    }
    EXPECT_EQ(halv_sched_set_rate_limit_by_kind(Port(), 9, HALV_AGG_TYPE_VSI, 0, HALV_MAX_BW, 3000), HALV_ERR_PARAM);
    EXPECT_EQ(halv_sched_set_rate_limit_by_kind(Port(), 1, 1, 0, HALV_MAX_BW, 3000), HALV_ERR_PARAM);
    EXPECT_EQ(halv_sched_set_rate_limit_by_kind(Port(), 1, HALV_AGG_TYPE_VSI, 0, 0, 3000), HALV_ERR_PARAM);
}

}  // namespace

}  // namespace halvsched_test

// The 100G shared code's advanced recipes, advanced rules and dummy packets against the emulated
// 100G adapter ("model=halv"): the adapter is opened in tools mode and brought up, a package with
// the switch block's advanced-rule profiles (3 without a tunnel, 4 a UDP tunnel) is loaded, and
// the recipes and rules reach the firmware model, whose switch state the tests read back.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../adapters/module7/halv_common.h"
#include "../adapters/module7/halv_flex_pipe.h"
#include "../adapters/module7/halv_flexpak.h"
#include "../adapters/module7/halv_i.h"
#include "../adapters/module7/halv_switch.h"
#include "devices/halv/halvmodel.h"
#include "support/halvadapter.h"
#include "support/halvpackage.h"

namespace halvadv_test {

namespace {

namespace hp = halvpkgtest;

void AdvFillSlots(KOP_ADAPTER_HANDLE handle) {
    handle->Functions.InitializeAdminQ = _KopHalvInitializeAdminQ;
    handle->Functions.ShutdownAdminQ = _KopHalvShutdownAdminQ;
    handle->Functions.SendAdminQCmd = _KopHalvSendAdminQCmd;
}

// Field-vector indexes of profile 3 (AdvancedRuleVectors): the outer MAC words at 1-7, the
// outer IPv4 words at 9-18; words 38-47 are free for results.
constexpr uint8_t kAdvMacIdx = 1;
constexpr uint8_t kAdvFirstFreeWord = 38;
constexpr uint16_t kAdvPlainProfile = 3;
constexpr uint16_t kAdvVsiA = 3, kAdvVsiB = 5;

// A lookup of a type with the given words {index, value as on the wire, mask}.
struct AdvWord {
    uint32_t Index;
    uint16_t Value;
    uint16_t Mask;
};
uint16_t AdvWire(uint16_t v) {
    uint16_t raw = 0;
    const uint8_t bytes[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    std::memcpy(&raw, bytes, sizeof(raw));
    return raw;
}
halv_adv_lkup_elem AdvLookup(uint32_t type, std::initializer_list<AdvWord> words) {
    halv_adv_lkup_elem l{};
    l.type = type;
    for (const AdvWord& w : words) {
        l.h_raw[w.Index] = AdvWire(w.Value);
        l.m_raw[w.Index] = AdvWire(w.Mask);
    }
    return l;
}
// The destination address 00:11:22:33:44:55 of the outer MAC header.
halv_adv_lkup_elem AdvMacDa() {
    return AdvLookup(HALV_MAC_OFOS, {{0, 0x0011, 0xFFFF}, {1, 0x2233, 0xFFFF}, {2, 0x4455, 0xFFFF}});
}

class HalvAdvTest : public HalvAdapterTest {
protected:
    void Start(const std::string& keys = "") {
        Stop();
        ASSERT_NO_FATAL_FAILURE(OpenHalv({.Functions = std::string(kHalvFunction) + " " + keys + "\n",
                                          .Csr = true,
                                          .FillSlots = AdvFillSlots}));
        Hw().skip_reset = 1;
        ASSERT_EQ(halv_init_hw(&Hw()), HALV_SUCCESS);
        Up = true;
        // The recipe-profile maps are the process's: every test starts from none.
        std::memset(halv_prof_to_recipe_map, 0, sizeof(halv_prof_to_recipe_map));
        std::memset(halv_recipe_to_prof_map, 0, sizeof(halv_recipe_to_prof_map));
        const std::vector<uint8_t> image = hp::StandardPackage({.AdvancedRules = true}).Build();
        ASSERT_EQ(halv_copy_and_init_pkg(&Hw(), image.data(), static_cast<uint32_t>(image.size())), HALV_PKG_LOADED);
        for (const uint16_t handle : {kAdvVsiA, kAdvVsiB}) {
            halv_vsi_ctx ctx{};
            ctx.alloc_from_pool = 1;
            ASSERT_EQ(halv_add_vsi(&Hw(), handle, &ctx, nullptr), HALV_SUCCESS);
        }
    }
    void Stop() {
        if (Up) halv_deinit_hw(&Hw());
        Up = false;
        CloseHalv();
    }
    void TearDown() override { Stop(); }

    emu::EmuHalvSwitchState& Fw() { return Adapter().Switch; }
    halv_sw_recipe& Recipe(uint16_t rid) { return Hw().switch_info->recp_list[rid]; }
    // What the first advanced rule of a hardware record does before its recipe: the profiles'
    // words free for results.
    void InitResults() {
        Hw().switch_info->prof_res_bm_init = 1;
        halv_init_prof_result_bitmap(&Hw());
    }
    uint16_t VsiNum(uint16_t handle) { return halv_get_hw_vsi_num(&Hw(), handle); }
    // A receive rule forwarding to a VSI.
    static halv_adv_rule_info ToVsi(uint16_t handle, uint32_t tun_type = HALV_NON_TUN) {
        halv_adv_rule_info r{};
        r.tun_type = tun_type;
        r.sw_act_fltr_act = HALV_FWD_TO_VSI;
        r.sw_act_vsi_handle = handle;
        r.rx = 1;
        r.priority = 5;
        return r;
    }
    // The firmware's lookup rule whose recipe is rid (the only one), or null.
    const emu::EmuHalvSwitchRule* FwRuleOf(uint16_t rid) {
        const emu::EmuHalvSwitchRule* found = nullptr;
        for (const auto& [index, rule] : Fw().Rules)
            if (rule.Recipe == rid) found = &rule;
        return found;
    }

    bool Up = false;
};

// ---- dummy packets ----

// The outer-MAC rule without a tunnel: D4T, the address written under its mask, the rest as the
// template has it.
TEST_F(HalvAdvTest, AddAdvRule_OuterMacNoTunnel_SendsD4TWithAddress) {
    Start();
    const halv_adv_lkup_elem lkup = AdvMacDa();
    halv_adv_rule_info rule = ToVsi(kAdvVsiA);
    halv_rule_query_data added{};
    ASSERT_EQ(halv_add_adv_rule(&Hw(), &lkup, 1, &rule, &added), HALV_SUCCESS);
    const emu::EmuHalvSwitchRule* fw = FwRuleOf(added.rid);
    ASSERT_NE(fw, nullptr);
    std::vector<uint8_t> d4t(56, 0);
    const uint8_t mac[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(d4t.data(), mac, sizeof(mac));
    const uint8_t fixed[] = {0x08, 0x00, 0x45, 0x00, 0x00, 0x28, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06};
    std::memcpy(d4t.data() + 12, fixed, sizeof(fixed));
    d4t[46] = 0x50;
    EXPECT_EQ(fw->Header, d4t);
    EXPECT_EQ(fw->Type, HALV_AQC_SW_RULES_T_LKUP_RX);
    EXPECT_EQ(fw->Source, Hw().port_info[0].lport);
    EXPECT_EQ(fw->Action, 0xCu + (static_cast<uint32_t>(VsiNum(kAdvVsiA)) << 4) + 0x20000u);
    EXPECT_EQ(added.vsi_handle, kAdvVsiA);
    EXPECT_EQ(Fw().Rules.count(added.rule_id), 1u);
    EXPECT_EQ(Recipe(added.rid).adv_rule, 1);
}

// Templates by tunnel type and lookups: each chosen template has its length and its offset list,
// which ends with the end type; its IP, TCP and innermost UDP headers are where the list says.
TEST(HalvAdvPacketTest, FindDummyPacket_ChoosesByTunnelAndLookups) {
    const halv_adv_lkup_elem tcp = AdvLookup(HALV_TCP_IL, {{1, 80, 0xFFFF}});
    const halv_adv_lkup_elem udp = AdvLookup(HALV_UDP_ILOS, {{1, 53, 0xFFFF}});
    const halv_adv_lkup_elem ip6_in = AdvLookup(HALV_IPV6_IL, {{0, 0x6000, 0xF000}});
    const halv_adv_lkup_elem ip6_out = AdvLookup(HALV_ETYPE_OL, {{0, 0x86DD, 0xFFFF}});
    const halv_adv_lkup_elem ip6_out_weak = AdvLookup(HALV_ETYPE_OL, {{0, 0x86DD, 0xFF00}});
    const halv_adv_lkup_elem vlan = AdvLookup(HALV_VLAN_OFOS, {{1, 7, 0x0FFF}});
    const halv_adv_lkup_elem pppoe6 = AdvLookup(HALV_PPPOE, {{3, 0x0057, 0xFFFF}});
    const halv_adv_lkup_elem l2tp = AdvLookup(HALV_L2TPV3, {{0, 1, 0xFFFF}});
    const halv_adv_lkup_elem gtp_np = AdvLookup(HALV_GTP_NO_PAY, {{0, 1, 0xFFFF}});
    // The protocol types of the offset lists.
    constexpr uint32_t oMac = HALV_MAC_OFOS, iMac = HALV_MAC_IL, oEt = HALV_ETYPE_OL, iEt = HALV_ETYPE_IL,
                       vlan_ = HALV_VLAN_OFOS, oIp4 = HALV_IPV4_OFOS, iIp4 = HALV_IPV4_IL, oIp6 = HALV_IPV6_OFOS,
                       iIp6 = HALV_IPV6_IL, tcp_ = HALV_TCP_IL, oUdp = HALV_UDP_OF, iUdp = HALV_UDP_ILOS,
                       vxlan = HALV_VXLAN, geneve = HALV_GENEVE, gpe = HALV_VXLAN_GPE, gre = HALV_NVGRE,
                       gtp = HALV_GTP, gtpNp = HALV_GTP_NO_PAY, pppoe = HALV_PPPOE, l2tp_ = HALV_L2TPV3;
    const struct {
        const char* Name;
        uint32_t Tunnel;
        std::vector<halv_adv_lkup_elem> Lookups;
        uint16_t Length;
        std::vector<std::pair<uint32_t, uint16_t>> Offsets;  // {protocol type, header offset}
    } cases[] = {
        {"U4T", HALV_SW_TUN_GENEVE, {tcp}, 104,
         {{oMac, 0}, {oEt, 12}, {oIp4, 14}, {oUdp, 34}, {vxlan, 42}, {geneve, 42}, {gpe, 42}, {iMac, 50}, {iEt, 62}, {iIp4, 64}, {tcp_, 84}}},
        {"U6T", HALV_SW_TUN_VXLAN, {tcp, ip6_in}, 124,
         {{oMac, 0}, {oEt, 12}, {oIp4, 14}, {oUdp, 34}, {vxlan, 42}, {geneve, 42}, {gpe, 42}, {iMac, 50}, {iEt, 62}, {iIp6, 64}, {tcp_, 104}}},
        {"U4U", HALV_SW_TUN_UDP, {}, 92,
         {{oMac, 0}, {oEt, 12}, {oIp4, 14}, {oUdp, 34}, {vxlan, 42}, {geneve, 42}, {gpe, 42}, {iMac, 50}, {iEt, 62}, {iIp4, 64}, {iUdp, 84}}},
        {"U6U", HALV_SW_TUN_VXLAN_GPE, {ip6_in}, 112,
         {{oMac, 0}, {oEt, 12}, {oIp4, 14}, {oUdp, 34}, {vxlan, 42}, {geneve, 42}, {gpe, 42}, {iMac, 50}, {iEt, 62}, {iIp6, 64}, {iUdp, 104}}},
        {"G4T", HALV_SW_TUN_NVGRE, {tcp}, 96,
         {{oMac, 0}, {oEt, 12}, {oIp4, 14}, {gre, 34}, {iMac, 42}, {iEt, 54}, {iIp4, 56}, {tcp_, 76}}},
        {"G6T", HALV_SW_TUN_NVGRE, {tcp, ip6_in}, 116,
         {{oMac, 0}, {oEt, 12}, {oIp4, 14}, {gre, 34}, {iMac, 42}, {iEt, 54}, {iIp6, 56}, {tcp_, 96}}},
        {"G4U", HALV_SW_TUN_AND_NON_TUN, {tcp}, 84,
         {{oMac, 0}, {oEt, 12}, {oIp4, 14}, {gre, 34}, {iMac, 42}, {iEt, 54}, {iIp4, 56}, {iUdp, 76}}},
        {"G6U", HALV_SW_TUN_NVGRE, {ip6_in}, 104,
         {{oMac, 0}, {oEt, 12}, {oIp4, 14}, {gre, 34}, {iMac, 42}, {iEt, 54}, {iIp6, 56}, {iUdp, 96}}},
        {"P44T", HALV_SW_TUN_GTP, {}, 104,
         {{oMac, 0}, {oEt, 12}, {oIp4, 14}, {oUdp, 34}, {gtp, 42}, {iIp4, 62}, {tcp_, 82}}},
        {"P44U", HALV_SW_TUN_GTP, {udp}, 92,
         {{oMac, 0}, {oEt, 12}, {oIp4, 14}, {oUdp, 34}, {gtp, 42}, {iIp4, 62}, {iUdp, 82}}},
        {"P46T", HALV_SW_TUN_GTP, {ip6_in}, 124,
         {{oMac, 0}, {oEt, 12}, {oIp4, 14}, {oUdp, 34}, {gtp, 42}, {iIp6, 62}, {tcp_, 102}}},
        {"P46U", HALV_SW_TUN_GTP, {ip6_in, udp}, 112,
         {{oMac, 0}, {oEt, 12}, {oIp4, 14}, {oUdp, 34}, {gtp, 42}, {iIp6, 62}, {iUdp, 102}}},
        {"P64T", HALV_SW_TUN_GTP, {ip6_out}, 124,
         {{oMac, 0}, {oIp6, 14}, {oUdp, 54}, {gtp, 62}, {iIp4, 82}, {tcp_, 102}}},
        {"P64U", HALV_SW_TUN_GTP, {ip6_out, udp}, 112,
         {{oMac, 0}, {oIp6, 14}, {oUdp, 54}, {gtp, 62}, {iIp4, 82}, {iUdp, 102}}},
        {"P66T", HALV_SW_TUN_GTP, {ip6_out, ip6_in}, 144,
         {{oMac, 0}, {oIp6, 14}, {oUdp, 54}, {gtp, 62}, {iIp6, 82}, {tcp_, 122}}},
        {"P66U", HALV_SW_TUN_GTP, {ip6_out, ip6_in, udp}, 132,
         {{oMac, 0}, {oIp6, 14}, {oUdp, 54}, {gtp, 62}, {iIp6, 82}, {iUdp, 122}}},
        {"P4N", HALV_SW_TUN_GTP, {gtp_np}, 84,
         {{oMac, 0}, {oEt, 12}, {oIp4, 14}, {oUdp, 34}, {gtpNp, 42}}},
        {"P6N", HALV_SW_TUN_GTP_NO_PAY, {ip6_out}, 72,
         {{oMac, 0}, {oIp6, 14}, {oUdp, 54}, {gtpNp, 62}}},
        {"D4T", HALV_NON_TUN, {ip6_out_weak}, 56,
         {{oMac, 0}, {oEt, 12}, {oIp4, 14}, {tcp_, 34}}},
        {"D4U", 12, {udp}, 44,
         {{oMac, 0}, {oEt, 12}, {oIp4, 14}, {iUdp, 34}}},
        {"D4TV", HALV_NON_TUN, {vlan, l2tp}, 60,
         {{oMac, 0}, {vlan_, 12}, {oEt, 16}, {oIp4, 18}, {tcp_, 38}}},
        {"D4UV", HALV_NON_TUN, {udp, vlan}, 48,
         {{oMac, 0}, {vlan_, 12}, {oEt, 16}, {oIp4, 18}, {iUdp, 38}}},
        {"D4TP", HALV_ALL_TUNNELS_OR_NONE, {AdvLookup(HALV_PPPOE, {{3, 0x0021, 0xFFFF}})}, 68,
         {{oMac, 0}, {vlan_, 12}, {oEt, 16}, {pppoe, 18}, {oIp4, 26}, {tcp_, 46}}},
        {"D4UP", HALV_NON_TUN, {udp, AdvLookup(HALV_PPPOE, {{0, 1, 0xFFFF}})}, 56,
         {{oMac, 0}, {vlan_, 12}, {oEt, 16}, {pppoe, 18}, {oIp4, 26}, {iUdp, 46}}},
        {"D4L", HALV_NON_TUN, {l2tp}, 48,
         {{oMac, 0}, {oEt, 12}, {oIp4, 14}, {l2tp_, 34}}},
        {"D6T", HALV_NON_TUN, {ip6_out}, 76,
         {{oMac, 0}, {oEt, 12}, {oIp6, 14}, {tcp_, 54}}},
        {"D6U", HALV_NON_TUN, {ip6_out, udp}, 72,
         {{oMac, 0}, {oEt, 12}, {oIp6, 14}, {iUdp, 54}}},
        {"D6TV", HALV_NON_TUN, {ip6_out, vlan}, 80,
         {{oMac, 0}, {vlan_, 12}, {oEt, 16}, {oIp6, 18}, {tcp_, 58}}},
        {"D6UV", HALV_NON_TUN, {ip6_out, vlan, udp}, 68,
         {{oMac, 0}, {vlan_, 12}, {oEt, 16}, {oIp6, 18}, {iUdp, 58}}},
        {"D6TP", HALV_NON_TUN, {pppoe6}, 88,
         {{oMac, 0}, {vlan_, 12}, {oEt, 16}, {pppoe, 18}, {oIp6, 26}, {tcp_, 66}}},
        {"D6UP", HALV_NON_TUN, {pppoe6, udp}, 76,
         {{oMac, 0}, {vlan_, 12}, {oEt, 16}, {pppoe, 18}, {oIp6, 26}, {iUdp, 66}}},
        {"D6L", HALV_NON_TUN, {AdvLookup(HALV_IPV6_OFOS, {{0, 0x6000, 0xF000}}), l2tp}, 68,
         {{oMac, 0}, {oEt, 12}, {oIp6, 14}, {l2tp_, 54}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const uint8_t* pkt = nullptr;
        uint16_t len = 0;
        const halv_dummy_pkt_offsets* offsets = nullptr;
        halv_find_dummy_packet(c.Lookups.data(), static_cast<uint16_t>(c.Lookups.size()), c.Tunnel, &pkt, &len,
                               &offsets);
        ASSERT_NE(pkt, nullptr);
        ASSERT_NE(offsets, nullptr);
        EXPECT_EQ(len, c.Length);
        std::vector<std::pair<uint32_t, uint16_t>> listed;
        for (uint32_t i = 0; offsets[i].type != HALV_PROTOCOL_LAST && i < 16; ++i)
            listed.emplace_back(offsets[i].type, offsets[i].offset);
        EXPECT_EQ(listed, c.Offsets);
        EXPECT_EQ(offsets[listed.size()].type, HALV_PROTOCOL_LAST);
        // Each IP header starts with its version, the TCP header's bytes 12-15 are set (with SYN in
        // the tunnel templates) and the innermost UDP header carries its length.
        const bool tunnel_tcp = c.Name[0] == 'U' || c.Name[0] == 'G';
        for (const auto& [type, at] : listed) {
            SCOPED_TRACE(type);
            if (type == oIp4 || type == iIp4) {
                EXPECT_EQ(pkt[at], 0x45);
            } else if (type == oIp6 || type == iIp6) {
                EXPECT_EQ(pkt[at], 0x60);
            } else if (type == iUdp) {
                EXPECT_EQ(pkt[at + 4] << 8 | pkt[at + 5], std::string(c.Name) == "D6U" ? 16 : 8);
            } else if (type == tcp_) {
                EXPECT_EQ(std::vector<uint8_t>(pkt + at + 12, pkt + at + 16),
                          (tunnel_tcp ? std::vector<uint8_t>{0x50, 0x02, 0x20, 0x00}
                                      : std::vector<uint8_t>{0x50, 0x00, 0x00, 0x00}));
            }
        }
    }
}

// Fixed fields of the tunnel templates where they differ most: the UDP tunnel's ports and lengths,
// the GTP-U header, the GTP-U header without payload and its IPv4 header.
TEST(HalvAdvPacketTest, FindDummyPacket_TemplateBytes) {
    const struct {
        const char* Name;
        uint32_t Tunnel;
        std::vector<halv_adv_lkup_elem> Lookups;
        uint16_t At;
        std::vector<uint8_t> Bytes;
    } cases[] = {
        {"U4T outer IPv4 and UDP", HALV_SW_TUN_VXLAN, {AdvLookup(HALV_TCP_IL, {{0, 1, 0xFFFF}})}, 14,
         {0x45, 0, 0, 90, 0, 1, 0, 0, 64, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0xB5, 0, 70, 0, 0, 0, 0, 0x65,
          0x58}},
        {"U4T TCP", HALV_SW_TUN_VXLAN, {AdvLookup(HALV_TCP_IL, {{0, 1, 0xFFFF}})}, 96, {0x50, 0x02, 0x20, 0x00}},
        {"P46U GTP-U", HALV_SW_TUN_GTP, {AdvLookup(HALV_IPV6_IL, {{0, 1, 0xFFFF}}), AdvLookup(HALV_UDP_ILOS, {})}, 34,
         {0, 0, 0x08, 0x68, 0, 76, 0, 0, 0x34, 0xFF, 0x00, 0x3C, 0, 0, 0, 0, 0, 0, 0, 0x85, 0x02, 0, 0, 0, 0, 0, 0, 0,
          0x60, 0, 0, 0, 0, 8, 17, 0}},
        {"P4N", HALV_SW_TUN_GTP_NO_PAY, {}, 14,
         {0x45, 0, 0, 68, 0, 0, 0x40, 0, 64, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x68, 0x08, 0x68}},
        {"P4N inner IPv4", HALV_SW_TUN_GTP_NO_PAY, {}, 62, {0x45, 0, 0, 0x14, 0, 0, 0x40, 0, 0x40, 0}},
        {"P6N", HALV_SW_TUN_GTP_NO_PAY, {AdvLookup(HALV_IPV6_OFOS, {{0, 0x6000, 0xF000}})}, 12,
         {0x86, 0xDD, 0x60, 0, 0, 0, 0, 108, 17, 0}},
        {"D4TP PPPoE", HALV_NON_TUN, {AdvLookup(HALV_PPPOE, {{0, 1, 0xFFFF}})}, 12,
         {0x81, 0, 0, 0, 0x88, 0x64, 0x11, 0, 0, 0, 0, 0x16, 0, 0x21, 0x45, 0, 0, 40, 0, 1, 0, 0, 0, 6}},
        {"D4L IPv4", HALV_NON_TUN, {AdvLookup(HALV_L2TPV3, {{0, 1, 0xFFFF}})}, 14,
         {0x45, 0, 0, 32, 0, 0, 0x40, 0, 64, 115}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const uint8_t* pkt = nullptr;
        uint16_t len = 0;
        const halv_dummy_pkt_offsets* offsets = nullptr;
        halv_find_dummy_packet(c.Lookups.data(), static_cast<uint16_t>(c.Lookups.size()), c.Tunnel, &pkt, &len,
                               &offsets);
        ASSERT_LE(c.At + c.Bytes.size(), len);
        EXPECT_EQ(std::vector<uint8_t>(pkt + c.At, pkt + c.At + c.Bytes.size()), c.Bytes);
    }
}

// The fill writes only masked bits, stops at the template's end, and refuses a type the template
// does not hold or that does not exist.
TEST(HalvAdvPacketTest, FillAdvDummyPacket_MaskedBitsAndRefusals) {
    const uint8_t* pkt = nullptr;
    uint16_t len = 0;
    const halv_dummy_pkt_offsets* offsets = nullptr;
    const halv_adv_lkup_elem l2tp = AdvLookup(HALV_L2TPV3, {{0, 0xAAAA, 0xFFFF}, {7, 0xBBBB, 0xFFFF}});
    halv_find_dummy_packet(&l2tp, 1, HALV_NON_TUN, &pkt, &len, &offsets);
    ASSERT_EQ(len, 48);  // D4L: the L2TPv3 header ends the template
    std::vector<uint8_t> element(16 + len + 8, 0xEE);
    ASSERT_EQ(halv_fill_adv_dummy_packet(&l2tp, 1, element.data(), pkt, len, offsets), HALV_SUCCESS);
    EXPECT_EQ(element[16 + 34], 0xAA);
    EXPECT_EQ(element[14] | element[15] << 8, 48);
    EXPECT_EQ(element[16 + 48], 0xEE);  // word 7 would lie past the template: not written

    // Only the masked nibble of the IPv4 version byte changes.
    const halv_adv_lkup_elem ip = AdvLookup(HALV_IPV4_OFOS, {{0, 0x7000, 0x0F00}});
    ASSERT_EQ(halv_fill_adv_dummy_packet(&ip, 1, element.data(), pkt, len, offsets), HALV_SUCCESS);
    EXPECT_EQ(element[16 + 14], 0x40);
    EXPECT_EQ(element[16 + 15], 0x00);

    const halv_adv_lkup_elem sctp = AdvLookup(HALV_SCTP_IL, {{0, 1, 0xFFFF}});
    EXPECT_EQ(halv_fill_adv_dummy_packet(&sctp, 1, element.data(), pkt, len, offsets), HALV_ERR_PARAM);
    const halv_adv_lkup_elem bad = AdvLookup(HALV_PROTOCOL_LAST, {{0, 1, 0xFFFF}});
    EXPECT_EQ(halv_fill_adv_dummy_packet(&bad, 1, element.data(), pkt, len, offsets), HALV_ERR_PARAM);
}

// ---- recipes ----

// Three outer-MAC words make one root recipe in the firmware built from recipe 1: lookup indexes
// {0, 1, 2, 3, 0x80}, no result index, its own bitmap and the rule's priority; profile 3 maps to it.
TEST_F(HalvAdvTest, AddAdvRecipe_ThreeWords_OneRecipe) {
    Start();
    std::array<uint8_t, 64> tmpl{};
    tmpl[1] = 0x5A;       // a template byte the firmware keeps
    tmpl[32] = 0x85;      // the template's result index is not taken over
    tmpl[16] = 0x81;
    Fw().Recipes[1] = tmpl;
    const halv_adv_lkup_elem lkup = AdvMacDa();
    const halv_adv_rule_info rule = ToVsi(kAdvVsiA);
    uint16_t rid = 0;
    ASSERT_EQ(halv_add_adv_recipe(&Hw(), &lkup, 1, &rule, &rid), HALV_SUCCESS);
    EXPECT_EQ(rid, 12);  // the first recipe after the default ones
    ASSERT_EQ(Fw().Recipes.count(rid), 1u);
    const std::array<uint8_t, 64>& e = Fw().Recipes[rid];
    EXPECT_EQ(e[0], rid);
    EXPECT_EQ(e[1], 0x5A);
    EXPECT_EQ(e[4 + rid / 8], 1u << (rid % 8));
    EXPECT_EQ(e[16], rid | 0x80);
    EXPECT_EQ((std::vector<uint8_t>(e.begin() + 17, e.begin() + 22)),
              (std::vector<uint8_t>{0, kAdvMacIdx, kAdvMacIdx + 1, kAdvMacIdx + 2, 0x80}));
    EXPECT_EQ((std::vector<uint8_t>(e.begin() + 22, e.begin() + 32)),
              (std::vector<uint8_t>{0xFF, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}));
    EXPECT_EQ(e[32], 0);
    EXPECT_EQ(e[37], 5);
    EXPECT_EQ(Fw().RecipeProfiles[kAdvPlainProfile], uint64_t{1} << rid);
    EXPECT_EQ(halv_prof_to_recipe_map[kAdvPlainProfile], uint64_t{1} << rid);
    EXPECT_NE(halv_recipe_to_prof_map[rid][0] >> kAdvPlainProfile & 1, 0u);
    const halv_sw_recipe& r = Recipe(rid);
    EXPECT_EQ(r.recp_created, 1);
    EXPECT_EQ(r.is_root, 1);
    EXPECT_EQ(r.big_recp, 0);
    EXPECT_EQ(r.lkup_exts.n_val_words, 3);
    EXPECT_EQ(Fw().Resources[0x05].size(), 1u);
}

// Five words make a chain: two sub-recipes writing result indexes 38 and 39 (the first words free
// in profile 3) and a root comparing them with mask 0xFFFF.
TEST_F(HalvAdvTest, AddAdvRecipe_FiveWords_ChainWithRoot) {
    Start();
    const halv_adv_lkup_elem lkups[] = {AdvMacDa(),
                                        AdvLookup(HALV_IPV4_OFOS, {{6, 0x0A00, 0xFFFF}, {7, 0x0001, 0xFFFF}})};
    const halv_adv_rule_info rule = ToVsi(kAdvVsiA);
    uint16_t rid = 0;
    InitResults();
    ASSERT_EQ(halv_add_adv_recipe(&Hw(), lkups, 2, &rule, &rid), HALV_SUCCESS);
    ASSERT_EQ(Fw().Recipes.size(), 3u);
    EXPECT_EQ(rid, 14);
    const auto& sub1 = Fw().Recipes[12];
    const auto& sub2 = Fw().Recipes[13];
    const auto& root = Fw().Recipes[14];
    EXPECT_EQ(sub1[32], kAdvFirstFreeWord | 0x80);
    EXPECT_EQ(sub2[32], (kAdvFirstFreeWord + 1) | 0x80);
    EXPECT_EQ(sub1[16], 0);
    EXPECT_EQ(sub1[4] | sub1[5] << 8, 1 << 12);  // a sub-recipe's bitmap holds only itself
    EXPECT_EQ(sub1[21], 15);                     // outer IPv4 offset 12
    EXPECT_EQ(sub2[18], 16);                     // the fifth word, outer IPv4 offset 14, alone
    EXPECT_EQ(sub2[19], 0x80);
    EXPECT_EQ(root[16], 14 | 0x80);
    EXPECT_EQ(root[4] | root[5] << 8, 0x7000);
    EXPECT_EQ((std::vector<uint8_t>(root.begin() + 17, root.begin() + 22)),
              (std::vector<uint8_t>{0, kAdvFirstFreeWord, kAdvFirstFreeWord + 1, 0x80, 0x80}));
    EXPECT_EQ((std::vector<uint8_t>(root.begin() + 24, root.begin() + 28)),
              (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(root[32], 0);
    EXPECT_EQ(Recipe(14).big_recp, 1);
    EXPECT_EQ(Recipe(14).res_idxs, uint64_t{3} << kAdvFirstFreeWord);
    EXPECT_EQ(Fw().RecipeProfiles[kAdvPlainProfile], uint64_t{7} << 12);
}

// The same words are found again, in another order and after the records were lost (read back
// from the firmware); a stored recipe with control bit 2 of byte 38 is never matched.
TEST_F(HalvAdvTest, AddAdvRecipe_SameWordsFoundAgain) {
    Start();
    const halv_adv_lkup_elem mac = AdvMacDa();
    const halv_adv_lkup_elem split[] = {AdvLookup(HALV_MAC_OFOS, {{2, 0x4455, 0xFFFF}}),
                                        AdvLookup(HALV_MAC_OFOS, {{0, 0x0011, 0xFFFF}, {1, 0x2233, 0xFFFF}})};
    const halv_adv_rule_info rule = ToVsi(kAdvVsiA);
    uint16_t rid = 0, again = 0;
    ASSERT_EQ(halv_add_adv_recipe(&Hw(), &mac, 1, &rule, &rid), HALV_SUCCESS);
    ASSERT_EQ(halv_add_adv_recipe(&Hw(), split, 2, &rule, &again), HALV_SUCCESS);
    EXPECT_EQ(again, rid);
    EXPECT_EQ(Commands(0x0290), 1u);

    // A new process knows nothing: the recipe is read from the firmware, its profile from the
    // firmware's recipe-profile bitmaps, and it is found by words.
    auto forget = [&](uint16_t id) {
        halv_sw_recipe& r = Recipe(id);
        r.recp_created = 0;
        r.lkup_exts = {};
        std::memset(halv_prof_to_recipe_map, 0, sizeof(halv_prof_to_recipe_map));
        std::memset(halv_recipe_to_prof_map, 0, sizeof(halv_recipe_to_prof_map));
    };
    forget(rid);
    const uint32_t reads = Commands(0x0292);
    ASSERT_EQ(halv_add_adv_recipe(&Hw(), &mac, 1, &rule, &again), HALV_SUCCESS);
    EXPECT_EQ(again, rid);
    EXPECT_GT(Commands(0x0292), reads);
    EXPECT_EQ(Commands(0x0290), 1u);
    EXPECT_EQ(Recipe(rid).lkup_exts.n_val_words, 3);

    // A flag word's mask (0x00FF) survives the byte-swapped element.
    const halv_adv_lkup_elem inner = AdvLookup(HALV_MAC_IL, {{0, 0x0011, 0xFFFF}});
    const halv_adv_rule_info tunnel = ToVsi(kAdvVsiA, HALV_SW_TUN_VXLAN_GPE);
    uint16_t tun_rid = 0;
    ASSERT_EQ(halv_add_adv_recipe(&Hw(), &inner, 1, &tunnel, &tun_rid), HALV_SUCCESS);
    EXPECT_EQ(Fw().Recipes[static_cast<uint8_t>(tun_rid)][24], 0xFF);  // mask 1: the MAC word
    EXPECT_EQ(Fw().Recipes[static_cast<uint8_t>(tun_rid)][26], 0x00);  // mask 2: the flag word, swapped
    EXPECT_EQ(Fw().Recipes[static_cast<uint8_t>(tun_rid)][27], 0xFF);
    forget(tun_rid);
    ASSERT_EQ(halv_add_adv_recipe(&Hw(), &inner, 1, &tunnel, &again), HALV_SUCCESS);
    EXPECT_EQ(again, tun_rid);
    EXPECT_EQ(Commands(0x0290), 2u);

    forget(rid);
    Fw().Recipes[static_cast<uint8_t>(rid)][38] |= 0x04;
    ASSERT_EQ(halv_add_adv_recipe(&Hw(), &mac, 1, &rule, &again), HALV_SUCCESS);
    EXPECT_NE(again, rid);
    EXPECT_EQ(Commands(0x0290), 3u);
}

// Each protocol type's words: its protocol ID and the header offsets of the words a lookup can
// mask, in mask-word order.
TEST(HalvAdvWordsTest, RuleWords_ProtocolIdAndOffsetsOfEveryType) {
    const auto every = [](uint16_t first, uint16_t count) {
        std::vector<uint16_t> offsets;
        for (uint16_t i = 0; i < count; ++i) offsets.push_back(static_cast<uint16_t>(first + 2 * i));
        return offsets;
    };
    const struct {
        uint32_t Type;
        uint8_t Protocol;
        std::vector<uint16_t> Offsets;
    } cases[] = {
        {HALV_MAC_OFOS, 0x01, every(0, 7)},   {HALV_MAC_IL, 0x04, every(0, 7)},     {HALV_ETYPE_OL, 0x09, {0}},
        {HALV_ETYPE_IL, 0x0A, {0}},           {HALV_VLAN_OFOS, 0x11, {2}},          {HALV_IPV4_OFOS, 0x20, every(0, 10)},
        {HALV_IPV4_IL, 0x21, every(0, 10)},   {HALV_IPV6_OFOS, 0x28, every(0, 20)}, {HALV_IPV6_IL, 0x29, every(0, 20)},
        {HALV_TCP_IL, 0x31, {0, 2}},          {HALV_UDP_OF, 0x34, {0, 2}},          {HALV_UDP_ILOS, 0x35, {0, 2}},
        {HALV_SCTP_IL, 0x60, {0, 2}},         {HALV_VXLAN, 0x34, every(8, 4)},      {HALV_GENEVE, 0x34, every(8, 4)},
        {HALV_VXLAN_GPE, 0x34, every(8, 4)},  {HALV_NVGRE, 0x40, every(0, 4)},      {HALV_GTP, 0x34, every(8, 8)},
        {HALV_GTP_NO_PAY, 0x35, every(8, 4)}, {HALV_PPPOE, 0x67, every(0, 4)},      {HALV_L2TPV3, 0x68, every(0, 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Type);
        halv_adv_lkup_elem lookup{};
        lookup.type = c.Type;
        for (size_t j = 0; j < c.Offsets.size(); ++j) lookup.m_raw[j] = static_cast<uint16_t>(0x100 + j);
        halv_prot_lkup_ext words{};
        ASSERT_EQ(halv_adv_lkup_words(&lookup, 1, &words), HALV_SUCCESS);
        ASSERT_EQ(words.n_val_words, c.Offsets.size());
        for (size_t j = 0; j < c.Offsets.size(); ++j) {
            const uint8_t protocol = words.fv_words[j].prot_id;
            const uint16_t offset = words.fv_words[j].off;  // a packed field
            EXPECT_EQ(protocol, c.Protocol);
            EXPECT_EQ(offset, c.Offsets[j]) << j;
            EXPECT_EQ(words.field_mask[j], 0x100 + j);
        }
    }
}

// Flag words by tunnel type and VLAN type, and the limits of a rule's words.
TEST_F(HalvAdvTest, RuleWords_FlagWordsAndLimits) {
    Start();
    const struct {
        uint32_t Tunnel;
        uint8_t Dir;
        uint16_t Offset, Mask;  // the added flag word, mask 0 for none
    } cases[] = {
        {HALV_NON_TUN, 0, 0, 0},          {HALV_SW_TUN_GENEVE_VLAN, 0, 42, 0x007E},
        {HALV_SW_TUN_VXLAN_VLAN, 0, 42, 0x007E}, {HALV_SW_TUN_VXLAN_GPE, 0, 42, 0x00FF},
        {HALV_SW_TUN_GTP_NO_PAY, 0, 42, 0x00FF}, {HALV_ALL_TUNNELS_OR_NONE, 1, 40, 0x0010},
        {HALV_ALL_TUNNELS_OR_NONE, 0, 0, 0},    {12, 0, 0, 0},
    };
    const halv_adv_lkup_elem mac = AdvMacDa();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Tunnel);
        halv_prot_lkup_ext words{};
        ASSERT_EQ(halv_adv_lkup_words(&mac, 1, &words), HALV_SUCCESS);
        halv_adv_rule_info rule = ToVsi(kAdvVsiA, c.Tunnel);
        rule.add_dir_lkup = c.Dir;
        ASSERT_EQ(halv_adv_add_flag_words(&Hw(), &rule, &words), HALV_SUCCESS);
        ASSERT_EQ(words.n_val_words, c.Mask != 0 ? 4 : 3);
        if (c.Mask != 0) {
            const uint8_t prot = words.fv_words[3].prot_id;
            const uint16_t off = words.fv_words[3].off;  // a packed field
            EXPECT_EQ(prot, 0xFF);
            EXPECT_EQ(off, c.Offset);
            EXPECT_EQ(words.field_mask[3], c.Mask);
        }
    }

    // A lookup type above 20, a lookup without a word, and a masked word its header lacks: -12.
    const halv_adv_lkup_elem bad[] = {AdvLookup(21, {{0, 1, 0xFFFF}}), AdvLookup(HALV_TCP_IL, {}),
                                      AdvLookup(HALV_TCP_IL, {{2, 1, 0xFFFF}})};
    for (const halv_adv_lkup_elem& l : bad) {
        halv_prot_lkup_ext words{};
        EXPECT_EQ(halv_adv_lkup_words(&l, 1, &words), HALV_ERR_CFG);
    }

    // Twenty lookup words in the UDP-tunnel profile and tunnel type 2: the flag word does not fit.
    std::vector<halv_adv_lkup_elem> twenty = {AdvLookup(HALV_MAC_IL, {}), AdvLookup(HALV_IPV4_IL, {}),
                                              AdvLookup(HALV_TCP_IL, {{0, 1, 0xFFFF}, {1, 2, 0xFFFF}}),
                                              AdvLookup(HALV_VXLAN, {{0, 1, 0xFFFF}})};
    for (uint32_t j = 0; j < 7; ++j) twenty[0].m_raw[j] = 0xFFFF;
    for (uint32_t j = 0; j < 10; ++j) twenty[1].m_raw[j] = 0xFFFF;
    const halv_adv_rule_info tunnel = ToVsi(kAdvVsiA, HALV_SW_TUN_VXLAN_GPE);
    uint16_t rid = 0;
    EXPECT_EQ(halv_add_adv_recipe(&Hw(), twenty.data(), 4, &tunnel, &rid), HALV_ERR_MAX_LIMIT);
    EXPECT_EQ(Commands(0x0290), 0u);
    EXPECT_EQ(halv_add_adv_recipe(&Hw(), twenty.data(), 0, &tunnel, &rid), HALV_ERR_PARAM);
    // Words no profile of the class extracts.
    const halv_adv_lkup_elem inner = AdvLookup(HALV_MAC_IL, {{0, 1, 0xFFFF}});
    const halv_adv_rule_info plain = ToVsi(kAdvVsiA);
    EXPECT_EQ(halv_add_adv_recipe(&Hw(), &inner, 1, &plain, &rid), HALV_ERR_CFG);
}

// Failures of the firmware on the way are returned and no rule is sent.
TEST_F(HalvAdvTest, AddAdvRule_FirmwareFailures) {
    const struct {
        const char* Key;
        int32_t Expected;
    } cases[] = {
        {"fault_0x0292=5", HALV_ERR_AQ_ERROR},  // the template read (searching skips what fails)
        {"fault_0x0208=9", HALV_ERR_AQ_ERROR},  // the recipe allocation
        {"fault_0x0290=5", HALV_ERR_AQ_ERROR},  // the recipe add
        {"fault_0x0293=5", HALV_ERR_AQ_ERROR},  // the profile's recipes
        {"fault_0x0291=5", HALV_ERR_AQ_ERROR},  // the profile's new recipes
        {"fault_0x02A0=5", HALV_ERR_AQ_ERROR},  // the rule itself
        {"fault_0x0292=badcount", HALV_SUCCESS},  // counts beyond the buffer are bounded
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Key);
        ASSERT_NO_FATAL_FAILURE(Start(c.Key));
        const halv_adv_lkup_elem lkup = AdvMacDa();
        halv_adv_rule_info rule = ToVsi(kAdvVsiA);
        EXPECT_EQ(halv_add_adv_rule(&Hw(), &lkup, 1, &rule, nullptr), c.Expected);
        EXPECT_EQ(Fw().Rules.size(), c.Expected == HALV_SUCCESS ? 1u : 0u);
    }
}

// ---- rules ----

// Action words and element kinds: queue, queue group and drop actions, the action flags when they
// are marked valid, and a transmit rule sent from its VSI.
TEST_F(HalvAdvTest, AddAdvRule_ActionWords) {
    Start();
    const struct {
        const char* Name;
        uint32_t Action;
        uint16_t FwdId;
        uint8_t GroupSize;
        uint32_t Flags;  // 0xFF: not marked valid
        bool Transmit;
        uint32_t Expected;
    } cases[] = {
        {"queue", HALV_FWD_TO_Q, 5, 0, 0xFF, false, 0xC | 0x50 | 0x1},
        {"queue group of 4", HALV_FWD_TO_QGRP, 5, 4, 0xFF, false, 0xC | 0x50 | 0x1 | 2u << 15},
        {"drop", HALV_DROP_PACKET, 0, 0, 0xFF, false, 0xC | 0x60000},
        {"flags valid", HALV_DROP_PACKET, 0, 0, 0x7, false, 0x4 | 0x60000},
        {"transmit to VSI", HALV_FWD_TO_VSI, 0, 0, 0x0, true, 0x20000},
    };
    uint16_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const halv_adv_lkup_elem lkup = AdvLookup(HALV_MAC_OFOS, {{0, 0x0011, 0xFFFF}, {2, ++n, 0xFFFF}});
        halv_adv_rule_info rule = ToVsi(kAdvVsiB);
        rule.sw_act_fltr_act = c.Action;
        rule.sw_act_fwd_id = c.FwdId;
        rule.sw_act_qgrp_size = c.GroupSize;
        rule.act_flags_valid = c.Flags != 0xFF ? 1 : 0;
        rule.act_flags = c.Flags;
        rule.rx = c.Transmit ? 0 : 1;
        rule.sw_act_flag = c.Transmit ? 2 : 0;
        halv_rule_query_data added{};
        ASSERT_EQ(halv_add_adv_rule(&Hw(), &lkup, 1, &rule, &added), HALV_SUCCESS);
        const emu::EmuHalvSwitchRule& fw = Fw().Rules.at(added.rule_id);
        const uint32_t vsi = c.Transmit ? static_cast<uint32_t>(VsiNum(kAdvVsiB)) << 4 : 0;
        EXPECT_EQ(fw.Action, c.Expected + vsi);
        EXPECT_EQ(fw.Type, c.Transmit ? HALV_AQC_SW_RULES_T_LKUP_TX : HALV_AQC_SW_RULES_T_LKUP_RX);
        EXPECT_EQ(fw.Source, c.Transmit ? VsiNum(kAdvVsiB) : Hw().port_info[0].lport);
        halv_adv_fltr_mgmt_list_entry* m = halv_find_adv_rule_entry(&Hw(), &lkup, 1, added.rid, &rule);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->vsi_count, c.Action == HALV_FWD_TO_VSI ? 1 : 0);
    }
    // A queue rule takes no second VSI.
    const halv_adv_lkup_elem first = AdvLookup(HALV_MAC_OFOS, {{0, 0x0011, 0xFFFF}, {2, 1, 0xFFFF}});
    halv_adv_rule_info join = ToVsi(kAdvVsiA);
    EXPECT_EQ(halv_add_adv_rule(&Hw(), &first, 1, &join, nullptr), HALV_ERR_NOT_IMPL);
}

// In double-VLAN mode a VLAN type adds the flag word 40 (mask 0xD000) and becomes the TPID of
// the template's VLAN header; a template without one refuses it.
TEST_F(HalvAdvTest, AddAdvRule_VlanTypeInDoubleVlanMode) {
    Start();
    Hw().dvm_ena = 1;
    const halv_adv_lkup_elem lkups[] = {AdvMacDa(), AdvLookup(HALV_VLAN_OFOS, {{0, 0x0064, 0x0FFF}})};
    halv_adv_rule_info rule = ToVsi(kAdvVsiA);
    rule.vlan_type = 0x88A8;
    halv_rule_query_data added{};
    ASSERT_EQ(halv_add_adv_rule(&Hw(), lkups, 2, &rule, &added), HALV_SUCCESS);
    const emu::EmuHalvSwitchRule& fw = Fw().Rules.at(added.rule_id);
    ASSERT_EQ(fw.Header.size(), 60u);  // D4TV
    EXPECT_EQ(fw.Header[12], 0x88);
    EXPECT_EQ(fw.Header[13], 0xA8);
    const halv_prot_lkup_ext& words = Recipe(added.rid).lkup_exts;
    ASSERT_EQ(words.n_val_words, 5);
    const uint16_t off = words.fv_words[4].off;
    EXPECT_EQ(off, 40);
    EXPECT_EQ(words.field_mask[4], 0xD000);

    const halv_adv_lkup_elem mac = AdvMacDa();
    EXPECT_EQ(halv_add_adv_rule(&Hw(), &mac, 1, &rule, nullptr), HALV_ERR_CFG);
}

// Refusals before anything is sent: no lookups or masks, too many words, a list or unknown action,
// an invalid VSI; and an SCTP lookup, which no template holds.
TEST_F(HalvAdvTest, AddAdvRule_Refusals) {
    Start();
    const halv_adv_lkup_elem mac = AdvMacDa();
    const halv_adv_lkup_elem empty = AdvLookup(HALV_MAC_OFOS, {});
    std::vector<halv_adv_lkup_elem> many(3, AdvLookup(HALV_IPV4_OFOS, {}));
    for (auto& l : many)
        for (uint32_t j = 0; j < 7; ++j) l.m_raw[j] = 0xFFFF;
    halv_adv_rule_info ok = ToVsi(kAdvVsiA);
    halv_adv_rule_info to_list = ok, to_nowhere = ok, bad_vsi = ok;
    to_list.sw_act_fltr_act = HALV_FWD_TO_VSI_LIST;
    to_nowhere.sw_act_fltr_act = 5;
    bad_vsi.sw_act_vsi_handle = 9;
    EXPECT_EQ(halv_add_adv_rule(&Hw(), nullptr, 1, &ok, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(halv_add_adv_rule(&Hw(), &empty, 1, &ok, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(halv_add_adv_rule(&Hw(), many.data(), 3, &ok, nullptr), HALV_ERR_MAX_LIMIT);
    EXPECT_EQ(halv_add_adv_rule(&Hw(), &mac, 1, &to_list, nullptr), HALV_ERR_CFG);
    EXPECT_EQ(halv_add_adv_rule(&Hw(), &mac, 1, &to_nowhere, nullptr), HALV_ERR_CFG);
    EXPECT_EQ(halv_add_adv_rule(&Hw(), &mac, 1, &bad_vsi, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(Commands(0x0290), 0u);

    const halv_adv_lkup_elem sctp = AdvLookup(HALV_SCTP_IL, {{1, 132, 0xFFFF}});
    EXPECT_EQ(halv_add_adv_rule(&Hw(), &sctp, 1, &ok, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(Commands(0x02A0), 0u);
}

// Tunnel type 3 with an inner IPv4 TCP lookup: U4T with the open GENEVE port as the outer UDP
// destination port; without an open port -12.
TEST_F(HalvAdvTest, AddAdvRule_GeneveCarriesOpenPort) {
    Start();
    const halv_adv_lkup_elem lkups[] = {AdvLookup(HALV_IPV4_IL, {{8, 0xC0A8, 0xFFFF}, {9, 0x0001, 0xFFFF}}),
                                        AdvLookup(HALV_TCP_IL, {{1, 443, 0xFFFF}})};
    halv_adv_rule_info rule = ToVsi(kAdvVsiA, HALV_SW_TUN_GENEVE);
    EXPECT_EQ(halv_add_adv_rule(&Hw(), lkups, 2, &rule, nullptr), HALV_ERR_CFG);
    EXPECT_EQ(Commands(0x02A0), 0u);

    ASSERT_EQ(halv_create_tunnel(&Hw(), HALV_TNL_GENEVE, 6081), HALV_SUCCESS);
    halv_rule_query_data added{};
    ASSERT_EQ(halv_add_adv_rule(&Hw(), lkups, 2, &rule, &added), HALV_SUCCESS);
    const emu::EmuHalvSwitchRule* fw = FwRuleOf(added.rid);
    ASSERT_NE(fw, nullptr);
    ASSERT_EQ(fw->Header.size(), 104u);
    EXPECT_EQ(fw->Header[36], 6081 >> 8);
    EXPECT_EQ(fw->Header[37], 6081 & 0xFF);
    EXPECT_EQ((std::vector<uint8_t>(fw->Header.begin() + 80, fw->Header.begin() + 84)),
              (std::vector<uint8_t>{0xC0, 0xA8, 0x00, 0x01}));
    EXPECT_EQ(fw->Header[86], 443 >> 8);
    EXPECT_EQ(fw->Header[87], 443 & 0xFF);
    // The recipe compares the tunnel flag word as well.
    EXPECT_EQ(Recipe(added.rid).lkup_exts.n_val_words, 4);
}

// A second VSI turns the rule into a VSI-list rule; the same VSI again gives -14; removing VSIs
// turns it back and then removes it; a rule never added removes with 0.
TEST_F(HalvAdvTest, AdvRule_SecondVsiListAndRemoval) {
    Start();
    const halv_adv_lkup_elem lkup = AdvMacDa();
    halv_adv_rule_info a = ToVsi(kAdvVsiA), b = ToVsi(kAdvVsiB);
    halv_rule_query_data added{};
    ASSERT_EQ(halv_add_adv_rule(&Hw(), &lkup, 1, &a, &added), HALV_SUCCESS);
    halv_adv_rule_info again = ToVsi(kAdvVsiA);
    EXPECT_EQ(halv_add_adv_rule(&Hw(), &lkup, 1, &again, nullptr), HALV_ERR_ALREADY_EXISTS);

    halv_rule_query_data joined{};
    ASSERT_EQ(halv_add_adv_rule(&Hw(), &lkup, 1, &b, &joined), HALV_SUCCESS);
    EXPECT_EQ(joined.rid, added.rid);
    EXPECT_EQ(joined.rule_id, added.rule_id);
    EXPECT_EQ(joined.vsi_handle, kAdvVsiB);
    halv_adv_fltr_mgmt_list_entry* m = halv_find_adv_rule_entry(&Hw(), &lkup, 1, added.rid, &a);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->vsi_list_info, nullptr);
    EXPECT_EQ(m->vsi_count, 2);
    const uint16_t list = m->rule_info.sw_act_fwd_id;
    EXPECT_EQ(m->rule_info.sw_act_fltr_act, HALV_FWD_TO_VSI_LIST);
    EXPECT_EQ(Fw().VsiLists[list], (std::set<uint16_t>{VsiNum(kAdvVsiA), VsiNum(kAdvVsiB)}));
    EXPECT_EQ(Fw().Rules.at(added.rule_id).Action & 0x7FF0, 0x4000u | static_cast<uint32_t>(list) << 4);
    halv_adv_rule_info b_again = ToVsi(kAdvVsiB);
    EXPECT_EQ(halv_add_adv_rule(&Hw(), &lkup, 1, &b_again, nullptr), HALV_ERR_ALREADY_EXISTS);
    // A VSI that is not in the list: nothing is sent and the rule stays.
    const uint32_t updates = Commands(0x02A1);
    halv_adv_rule_info stranger = ToVsi(9);
    EXPECT_EQ(halv_rem_adv_rule(&Hw(), &lkup, 1, &stranger), HALV_ERR_DOES_NOT_EXIST);
    EXPECT_EQ(Commands(0x02A1), updates);
    EXPECT_EQ(m->vsi_count, 2);

    // VSI B leaves: the rule forwards to A again and the list is freed.
    ASSERT_EQ(halv_rem_adv_rule(&Hw(), &lkup, 1, &b), HALV_SUCCESS);
    EXPECT_EQ(m->vsi_list_info, nullptr);
    EXPECT_EQ(m->rule_info.sw_act_fltr_act, HALV_FWD_TO_VSI);
    EXPECT_EQ(m->rule_info.sw_act_vsi_handle, kAdvVsiA);
    EXPECT_EQ(Fw().Resources[0x03].count(list), 0u);
    EXPECT_EQ(Fw().Rules.at(added.rule_id).Action & 0x3FF0, static_cast<uint32_t>(VsiNum(kAdvVsiA)) << 4);

    // VSI A leaves: the rule goes and the recipe holds no advanced rule.
    ASSERT_EQ(halv_rem_adv_rule(&Hw(), &lkup, 1, &a), HALV_SUCCESS);
    EXPECT_EQ(Fw().Rules.count(added.rule_id), 0u);
    EXPECT_EQ(Recipe(added.rid).adv_rule, 0);
    EXPECT_EQ(halv_rem_adv_rule(&Hw(), &lkup, 1, &a), HALV_SUCCESS);
    const halv_adv_lkup_elem never = AdvLookup(HALV_MAC_OFOS, {{5, 1, 0xFFFF}});
    EXPECT_EQ(halv_rem_adv_rule(&Hw(), &never, 1, &a), HALV_ERR_PARAM);  // no recipe has its words
}

// Removal by ID and of a VSI from every rule.
TEST_F(HalvAdvTest, AdvRule_RemoveByIdAndForVsi) {
    Start();
    const halv_adv_lkup_elem mac = AdvMacDa();
    const halv_adv_lkup_elem mac_tcp[] = {AdvMacDa(), AdvLookup(HALV_TCP_IL, {{1, 22, 0xFFFF}})};
    halv_adv_rule_info a = ToVsi(kAdvVsiA), a2 = ToVsi(kAdvVsiA), b = ToVsi(kAdvVsiB);
    halv_rule_query_data first{}, second{};
    ASSERT_EQ(halv_add_adv_rule(&Hw(), &mac, 1, &a, &first), HALV_SUCCESS);
    ASSERT_EQ(halv_add_adv_rule(&Hw(), mac_tcp, 2, &a2, &second), HALV_SUCCESS);
    ASSERT_EQ(halv_add_adv_rule(&Hw(), mac_tcp, 2, &b, nullptr), HALV_SUCCESS);
    EXPECT_EQ(Fw().Rules.size(), 2u);

    halv_rule_query_data unknown = first;
    unknown.rule_id = 999;
    EXPECT_EQ(halv_rem_adv_rule_by_id(&Hw(), &unknown), HALV_ERR_DOES_NOT_EXIST);
    unknown.rid = 40;
    EXPECT_EQ(halv_rem_adv_rule_by_id(&Hw(), &unknown), HALV_ERR_PARAM);  // never created

    ASSERT_EQ(halv_rem_adv_rule_for_vsi(&Hw(), kAdvVsiA), HALV_SUCCESS);
    EXPECT_EQ(Fw().Rules.count(first.rule_id), 0u);
    ASSERT_EQ(Fw().Rules.count(second.rule_id), 1u);
    halv_adv_fltr_mgmt_list_entry* m = halv_find_adv_rule_entry(&Hw(), mac_tcp, 2, second.rid, &b);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->rule_info.sw_act_vsi_handle, kAdvVsiB);

    second.vsi_handle = kAdvVsiB;
    ASSERT_EQ(halv_rem_adv_rule_by_id(&Hw(), &second), HALV_SUCCESS);
    EXPECT_TRUE(Fw().Rules.empty());
}

}  // namespace

}  // namespace halvadv_test

// The 100G shared code's DCB and LLDP support on the emulated 100G adapter ("model=halv"): the
// configuration read from a CEE and an IEEE-only firmware out of LLDPDUs the tests build, the CEE
// answer, MIB-change events, the TLVs built for the local MIB, the port ETS query with its update of
// the traffic-class nodes, and MIBs whose TLVs, sub-TLVs and entries claim more than they hold (each
// laid at the very end of an allocation of exactly 1,500 bytes, so AddressSanitizer catches a read
// past it).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module7/halv_dcb.h"
#include "../adapters/module7/halv_sched.h"
#include "devices/halv/halvfw_dcb.h"
#include "support/halvadapter.h"
#include "support/halvopened.h"

namespace halvdcb_test {

namespace {

constexpr uint8_t kDcbTestOuiIeee[3] = {0x00, 0x80, 0xC2};
constexpr uint8_t kDcbTestOuiCee[3] = {0x00, 0x1B, 0x21};

using Bytes = std::vector<uint8_t>;

Bytes DcbTestTlv(uint8_t type, const Bytes& value) {
    Bytes tlv = {static_cast<uint8_t>(type << 1 | value.size() >> 8), static_cast<uint8_t>(value.size())};
    tlv.insert(tlv.end(), value.begin(), value.end());
    return tlv;
}
Bytes DcbTestOrg(const uint8_t* oui, uint8_t subtype, const Bytes& body) {
    Bytes value(oui, oui + 3);
    value.push_back(subtype);
    value.insert(value.end(), body.begin(), body.end());
    return DcbTestTlv(127, value);
}
// A CEE feature sub-TLV: header, versions, flags, subtype, then the value.
Bytes DcbTestSub(uint8_t type, uint8_t flags, const Bytes& value, int claimed = -1) {
    const uint32_t length = claimed >= 0 ? static_cast<uint32_t>(claimed) : static_cast<uint32_t>(4 + value.size());
    Bytes sub = {static_cast<uint8_t>(type << 1 | length >> 8), static_cast<uint8_t>(length), 0, 0, flags, 0};
    sub.insert(sub.end(), value.begin(), value.end());
    return sub;
}
// An LLDPDU: Ethernet header, the TLVs, the end TLV.
Bytes DcbTestMib(const std::vector<Bytes>& tlvs) {
    Bytes mib(14, 0);
    for (const Bytes& t : tlvs) mib.insert(mib.end(), t.begin(), t.end());
    mib.push_back(0);
    mib.push_back(0);
    return mib;
}

// IEEE ETS configuration: willing, 4 classes (or the given first byte); priorities 0-7 in classes
// 0,1,2,3,0,1,2,3.
Bytes DcbTestIeeeEts(uint8_t subtype = 0x09, uint8_t first = 0x84) {
    Bytes body = {first, 0x01, 0x23, 0x01, 0x23, 40, 30, 20, 10, 0, 0, 0, 0, 2, 2, 2, 0, 0, 0, 0, 0};
    return DcbTestOrg(kDcbTestOuiIeee, subtype, body);
}
Bytes DcbTestIeeePfc() { return DcbTestOrg(kDcbTestOuiIeee, 0x0B, {0x84, 0x0C}); }
// Applications: {priority, selector, protocol}.
Bytes DcbTestIeeeApps(const std::vector<std::array<uint16_t, 3>>& apps) {
    Bytes body = {0};
    for (const auto& a : apps) {
        body.push_back(static_cast<uint8_t>(a[0] << 5 | a[1]));
        body.push_back(static_cast<uint8_t>(a[2] >> 8));
        body.push_back(static_cast<uint8_t>(a[2]));
    }
    return DcbTestOrg(kDcbTestOuiIeee, 0x0C, body);
}
// The CEE DCBX TLV: control sub-TLV (12 bytes), then the feature sub-TLVs.
Bytes DcbTestCee(const std::vector<Bytes>& subs) {
    Bytes body(12, 0);
    for (const Bytes& s : subs) body.insert(body.end(), s.begin(), s.end());
    return DcbTestOrg(kDcbTestOuiCee, 2, body);
}
Bytes DcbTestCeePg() {
    // Priority groups 0,1,2,3,15,15,0,1 (high nibble first), bandwidths, 4 classes.
    return DcbTestSub(2, 0x40, {0x01, 0x23, 0xFF, 0x01, 25, 25, 25, 25, 0, 0, 0, 0, 4});
}
Bytes DcbTestCeeApps(uint32_t entries) {
    Bytes value;
    for (uint32_t i = 0; i < entries; ++i) {
        const Bytes e = {0x0C, static_cast<uint8_t>(i), 0x01, 0, 0, 0x10};
        value.insert(value.end(), e.begin(), e.end());
    }
    return DcbTestSub(4, 0, value);
}

// A MIB at the very end of an allocation of exactly 1,500 bytes.
struct DcbTestBuffer {
    explicit DcbTestBuffer(const Bytes& mib, bool at_end = false) : Data(new uint8_t[HALV_LLDPDU_SIZE]()) {
        const size_t size = std::min<size_t>(mib.size(), HALV_LLDPDU_SIZE);
        const size_t at = at_end ? HALV_LLDPDU_SIZE - size : 0;
        std::copy(mib.begin(), mib.begin() + size, Data.get() + at);
    }
    std::unique_ptr<uint8_t[]> Data;
};

// A TLV placed so that it ends exactly at byte 1,500 (the filler TLV before it takes up the rest).
Bytes DcbTestAtEnd(const Bytes& tlv) {
    size_t room = HALV_LLDPDU_SIZE - 14 - tlv.size();
    Bytes mib(14, 0);
    // Unused TLVs (type 8) of at most 511 value bytes fill the room, headers included.
    while (room != 0) {
        size_t value = std::min<size_t>(room - 2, 400);
        if (room - value - 2 == 1) --value;  // leave room for a whole header
        const Bytes filler = DcbTestTlv(8, Bytes(value, 0));
        mib.insert(mib.end(), filler.begin(), filler.end());
        room -= filler.size();
    }
    mib.insert(mib.end(), tlv.begin(), tlv.end());
    return mib;
}

// ---- the parser alone ----

TEST(HalvDcbParseTest, IeeeTlvsFillTheRecord) {
    // Willing, credit-based shaper, 3 classes.
    DcbTestBuffer mib(
        DcbTestMib({DcbTestIeeeEts(0x09, 0xC3), DcbTestIeeePfc(), DcbTestIeeeApps({{3, 1, 0x8906}, {4, 2, 3260}})}));
    halv_dcbx_cfg cfg{};
    ASSERT_EQ(halv_lldp_to_dcb_cfg(mib.Data.get(), &cfg), HALV_SUCCESS);
    EXPECT_EQ(cfg.ets_cfg.willing, 1);
    EXPECT_EQ(cfg.ets_cfg.cbs, 1);
    EXPECT_EQ(cfg.ets_cfg.maxtcs, 3);
    EXPECT_EQ(Bytes(cfg.ets_cfg.prio_table, cfg.ets_cfg.prio_table + 8), (Bytes{0, 1, 2, 3, 0, 1, 2, 3}));
    EXPECT_EQ(Bytes(cfg.ets_cfg.tcbw_table, cfg.ets_cfg.tcbw_table + 4), (Bytes{40, 30, 20, 10}));
    EXPECT_EQ(cfg.ets_cfg.tsa_table[0], 2);
    EXPECT_EQ(cfg.pfc_willing, 1);
    EXPECT_EQ(cfg.pfc_cap, 4);
    EXPECT_EQ(cfg.pfc_ena, 0x0C);
    ASSERT_EQ(cfg.app_count, 2u);
    EXPECT_EQ(cfg.app_table[0].priority, 3);
    EXPECT_EQ(cfg.app_table[0].selector, 1);
    EXPECT_EQ(cfg.app_table[1].prot_id, 3260);
    EXPECT_EQ(cfg.app_table[1].priority, 4);
    EXPECT_EQ(cfg.app_table[1].selector, 2);

    // A first TLV of type 0 leaves the record as it was; so does a TLV of another type whose value
    // reads like an IEEE PFC TLV.
    halv_dcbx_cfg untouched{};
    untouched.app_count = 7;
    DcbTestBuffer empty(Bytes(14, 0));
    EXPECT_EQ(halv_lldp_to_dcb_cfg(empty.Data.get(), &untouched), HALV_SUCCESS);
    EXPECT_EQ(untouched.app_count, 7u);
    DcbTestBuffer other(DcbTestMib({DcbTestTlv(8, {0x00, 0x80, 0xC2, 0x0B, 0x84, 0x0C})}));
    EXPECT_EQ(halv_lldp_to_dcb_cfg(other.Data.get(), &untouched), HALV_SUCCESS);
    EXPECT_EQ(untouched.pfc_ena, 0);
    EXPECT_EQ(halv_lldp_to_dcb_cfg(nullptr, &untouched), HALV_ERR_PARAM);
}

TEST(HalvDcbParseTest, CeeSubTlvs) {
    DcbTestBuffer mib(DcbTestMib({DcbTestCee({DcbTestCeePg(), DcbTestSub(3, 0x40, {0x0F, 8}), DcbTestCeeApps(2)})}));
    halv_dcbx_cfg cfg{};
    ASSERT_EQ(halv_lldp_to_dcb_cfg(mib.Data.get(), &cfg), HALV_SUCCESS);
    EXPECT_EQ(cfg.ets_cfg.willing, 1);
    EXPECT_EQ(cfg.ets_cfg.maxtcs, 4);
    EXPECT_EQ(Bytes(cfg.ets_cfg.prio_table, cfg.ets_cfg.prio_table + 8), (Bytes{0, 1, 2, 3, 15, 15, 0, 1}));
    EXPECT_EQ(Bytes(cfg.ets_cfg.tsa_table, cfg.ets_cfg.tsa_table + 8), (Bytes{2, 2, 2, 2, 0, 0, 2, 2}));
    EXPECT_EQ(cfg.pfc_willing, 1);
    EXPECT_EQ(cfg.pfc_ena, 0x0F);
    EXPECT_EQ(cfg.pfc_cap, 8);
    ASSERT_EQ(cfg.app_count, 2u);
    EXPECT_EQ(cfg.app_table[1].prot_id, 0x0C01);
    EXPECT_EQ(cfg.app_table[1].selector, 2);  // raw 1
    EXPECT_EQ(cfg.app_table[1].priority, 4);  // lowest set bit of 0x10

    // An application sub-TLV of length 396 (65 entries and two bytes) fills 64 entries.
    DcbTestBuffer full(DcbTestMib({DcbTestCee({DcbTestSub(4, 0, Bytes(392, 0x01))})}));
    halv_dcbx_cfg many{};
    ASSERT_EQ(halv_lldp_to_dcb_cfg(full.Data.get(), &many), HALV_SUCCESS);
    EXPECT_EQ(many.app_count, 64u);
}

// Lengths that claim more than they hold: nothing is read past the TLV that holds them (each MIB
// ends at the end of its allocation), and what is read makes sense.
TEST(HalvDcbParseTest, DamagedLengthsStayInside) {
    const struct {
        const char* What;
        Bytes Tlv;
        uint32_t Apps;  // app_count afterwards
    } cases[] = {
        {"application sub-TLV claims 396, holds 20", DcbTestCee({DcbTestSub(4, 0, Bytes(20, 0), 396)}), 0},
        {"application sub-TLV of 26 bytes: 3 entries and 4 bytes over",
         DcbTestCee({DcbTestSub(4, 0, Bytes(22, 0x01), 26)}), 3},
        {"priority-group sub-TLV shorter than its fields", DcbTestCee({DcbTestSub(2, 0x40, {1, 2, 3})}), 0},
        {"IEEE application TLV of length 4", DcbTestOrg(kDcbTestOuiIeee, 0x0C, {}), 0},
        {"IEEE application TLV of length 7 (entry one byte short)", DcbTestOrg(kDcbTestOuiIeee, 0x0C, {0, 0x60, 0x89}),
         0},
        {"IEEE ETS TLV shorter than its tables", DcbTestOrg(kDcbTestOuiIeee, 0x09, {0x84, 1, 2}), 0},
        {"CEE TLV shorter than its control sub-TLV", DcbTestOrg(kDcbTestOuiCee, 2, {1, 2, 3}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        DcbTestBuffer mib(DcbTestAtEnd(c.Tlv), true);
        halv_dcbx_cfg cfg{};
        EXPECT_EQ(halv_lldp_to_dcb_cfg(mib.Data.get(), &cfg), HALV_SUCCESS);
        EXPECT_EQ(cfg.app_count, c.Apps);
    }
    // A TLV whose length runs past the buffer is not read.
    Bytes past = DcbTestAtEnd(DcbTestIeeeEts());
    past[past.size() - 27] = 0xFF;  // the ETS TLV's header claims 511 bytes
    past[past.size() - 26] = 0xFF;
    DcbTestBuffer mib(past, true);
    halv_dcbx_cfg cfg{};
    EXPECT_EQ(halv_lldp_to_dcb_cfg(mib.Data.get(), &cfg), HALV_SUCCESS);
    EXPECT_EQ(cfg.ets_cfg.maxtcs, 0);
}

TEST(HalvDcbBuildTest, TlvsOfARecord) {
    halv_dcbx_cfg cfg{};
    cfg.ets_cfg.willing = 1;
    cfg.ets_cfg.maxtcs = 4;
    const uint8_t prio[8] = {0, 1, 2, 3, 0, 1, 2, 3};
    std::memcpy(cfg.ets_cfg.prio_table, prio, 8);
    cfg.pfc_cap = 4;
    cfg.pfc_ena = 0x0C;
    cfg.pfc_willing = 1;
    uint8_t buf[HALV_LLDPDU_SIZE];
    uint16_t length = 0;
    halv_dcb_cfg_to_lldp(buf, &length, &cfg);
    EXPECT_EQ(length, 62);  // 27 + 27 + 8: no application TLV

    // What is built parses back to the same tables.
    Bytes mib(14, 0);
    mib.insert(mib.end(), buf, buf + length);
    mib.push_back(0);
    mib.push_back(0);
    DcbTestBuffer parsed(mib);
    halv_dcbx_cfg back{};
    ASSERT_EQ(halv_lldp_to_dcb_cfg(parsed.Data.get(), &back), HALV_SUCCESS);
    EXPECT_EQ(back.ets_cfg.maxtcs, 4);
    EXPECT_EQ(Bytes(back.ets_cfg.prio_table, back.ets_cfg.prio_table + 8), Bytes(prio, prio + 8));
    EXPECT_EQ(back.pfc_ena, 0x0C);
    EXPECT_EQ(back.pfc_willing, 1);

    cfg.app_count = 2;
    cfg.app_table[0] = {0x8906, 3, 1};
    cfg.app_table[1] = {3260, 4, 2};
    halv_dcb_cfg_to_lldp(buf, &length, &cfg);
    EXPECT_EQ(length, 62 + 2 + 5 + 6);

    cfg.dscp_mode = 1;
    halv_dcb_cfg_to_lldp(buf, &length, &cfg);
    EXPECT_EQ(length, 150 + 134 + 27 + 8);
}

// ---- through the adapter ----

class HalvDcbTest : public HalvOpenedTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Open());
        ASSERT_EQ(_KopHalvAcquireToolsAq(Handle), KOP_SUCCESS);
    }
    void TearDown() override {
        if (Handle != nullptr) _KopHalvReleaseToolsAq(Handle);
        HalvOpenedTest::TearDown();
    }
    halv_port_info* Port() { return Hw().port_info; }
    emu::EmuHalvDcbState& Fw() { return Adapter().Dcb; }
};

TEST_F(HalvDcbTest, CeeFirmware) {
    Fw().CeeSupported = true;
    // 4 operating classes; priority 4's group is 15; FCoE and FIP operational, iSCSI not.
    Fw().CeeAnswer = {4, 0x10, 0x32, 0xF0, 0x10, 25, 25, 25, 25, 0, 0, 0, 0, 0x08, 0x03, 0x05,
                      0,  0x03, 0x03, 0x03};
    Fw().CeeAnswer[16] = 0x00;
    Fw().CeeAnswer[17] = 0x03;  // FCoE status 3 (bits 10:8)
    Fw().CeeAnswer[18] = 0x03;  // FIP status 3 (bits 18:16)
    Fw().CeeAnswer[19] = 0x00;
    Fw().LocalMib = DcbTestMib({DcbTestCee({DcbTestCeePg()})});
    Fw().RemoteMib = DcbTestMib({DcbTestIeeeApps({{4, 2, 860}})});
    ASSERT_EQ(halv_get_dcb_cfg(Port()), HALV_SUCCESS);

    const halv_dcbx_cfg& local = Port()->local_dcbx_cfg;
    EXPECT_EQ(local.dcbx_version, 1);
    EXPECT_EQ(local.ets_cfg.maxtcs, 4);
    // Low nibble first: 0,1, 2,3, 0,15, 0,1; group 15 gives class 3 and strict priority.
    EXPECT_EQ(Bytes(local.ets_cfg.prio_table, local.ets_cfg.prio_table + 8), (Bytes{0, 1, 2, 3, 0, 3, 0, 1}));
    EXPECT_EQ(local.ets_cfg.tsa_table[5], 0);
    EXPECT_EQ(local.ets_cfg.tsa_table[4], 2);
    EXPECT_EQ(local.pfc_ena, 0x08);
    EXPECT_EQ(local.pfc_cap, 8);
    ASSERT_EQ(local.app_count, 2u);
    EXPECT_EQ(local.app_table[0].prot_id, 0x8906);
    EXPECT_EQ(local.app_table[0].priority, 3);
    EXPECT_EQ(local.app_table[1].prot_id, 0x8914);
    EXPECT_EQ(local.app_table[1].priority, 5);
    // The local MIB went into the desired record, the remote one into the remote record.
    EXPECT_EQ(Port()->desired_dcbx_cfg.ets_cfg.maxtcs, 4);
    EXPECT_EQ(Port()->remote_dcbx_cfg.app_count, 1u);

    // iSCSI operational: the port the remote record names.
    Fw().CeeAnswer[17] |= 0x18;  // iSCSI status 3 (bits 13:11)
    ASSERT_EQ(halv_get_dcb_cfg(Port()), HALV_SUCCESS);
    ASSERT_EQ(local.app_count, 3u);
    EXPECT_EQ(local.app_table[1].prot_id, 860);
    EXPECT_EQ(local.app_table[1].selector, 2);
}

TEST_F(HalvDcbTest, IeeeOnlyFirmwareAndNoPartner) {
    Fw().CeeSupported = false;
    Fw().LocalMib = DcbTestMib({DcbTestIeeeEts(), DcbTestIeeePfc()});
    Fw().RemoteMib.clear();  // no partner: the remote MIB answers "no such element"
    ASSERT_EQ(halv_get_dcb_cfg(Port()), HALV_SUCCESS);
    EXPECT_EQ(Port()->local_dcbx_cfg.dcbx_version, 2);
    EXPECT_EQ(Port()->local_dcbx_cfg.ets_cfg.maxtcs, 4);
    EXPECT_EQ(Port()->local_dcbx_cfg.pfc_ena, 0x0C);

    // Any other failure of the CEE answer is returned.
    Fw().CeeSupported = true;
    Adapter().Faults[0x0A07] = emu::EmuHalvFault{.ReturnCode = 9};
    EXPECT_EQ(halv_get_dcb_cfg(Port()), HALV_ERR_AQ_ERROR);
}

TEST_F(HalvDcbTest, InitAndMibChangeFollowTheDcbxStatus) {
    Fw().CeeSupported = false;
    Fw().LocalMib = DcbTestMib({DcbTestIeeeEts()});
    Hw().func_caps.common_cap.dcb = 1;
    const struct {
        uint32_t Status;
        int32_t Result;
        uint8_t Byte;  // dcbx_status afterwards
        bool Events;
    } cases[] = {
        {2, HALV_SUCCESS, 2, true},
        {7, HALV_ERR_NOT_READY, 0x8 | 7, false},
        {4, HALV_SUCCESS, 0x8 | 4, true},  // results not read: still marked not in use
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Status);
        Fw().MibChangeEvents = false;
        Model().Poke(HALV_DCBX_STATUS_REG, c.Status);
        EXPECT_EQ(halv_init_dcb(&Hw(), true), c.Result);
        EXPECT_EQ(Port()->dcbx_status, c.Byte);
        EXPECT_EQ(Fw().MibChangeEvents, c.Events);
    }
    Model().Poke(HALV_DCBX_STATUS_REG, 2);
    EXPECT_EQ(halv_cfg_lldp_mib_change(&Hw(), false), HALV_SUCCESS);
    EXPECT_FALSE(Fw().MibChangeEvents);
    EXPECT_EQ(Port()->dcbx_status & 0x8, 0x8);
    Hw().func_caps.common_cap.dcb = 0;
    EXPECT_EQ(halv_init_dcb(&Hw(), true), HALV_ERR_NOT_SUPPORTED);
}

TEST_F(HalvDcbTest, SetLocalMib) {
    halv_dcbx_cfg& local = Port()->local_dcbx_cfg;
    local = halv_dcbx_cfg{};
    local.ets_cfg.maxtcs = 4;
    ASSERT_EQ(halv_set_dcb_cfg(Port()), HALV_SUCCESS);
    ASSERT_EQ(Fw().MibsSet.size(), 1u);
    EXPECT_EQ(Fw().MibsSet[0].Type, 0);
    EXPECT_EQ(Fw().MibsSet[0].Mib.size(), 62u);
    local.app_non_willing = 1;
    ASSERT_EQ(halv_set_dcb_cfg(Port()), HALV_SUCCESS);
    EXPECT_EQ(Fw().MibsSet.back().Type, HALV_AQ_LLDP_MIB_LOCAL_NON_WILLING);
}

TEST_F(HalvDcbTest, MibChangeEvents) {
    const Bytes ieee = DcbTestMib({DcbTestIeeeEts()});
    Bytes cee(32, 0);
    cee[0] = 8;
    const struct {
        uint8_t MibByte;
        const Bytes* Data;
        uint8_t LocalClasses, RemoteClasses, DesiredClasses;
    } cases[] = {
        {0xC0, &ieee, 1, 1, 1},  // changes nothing
        {0x81, &ieee, 1, 4, 1},  // remote IEEE MIB
        {0x80, &ieee, 4, 1, 1},  // local IEEE MIB
        {0x40, &cee, 8, 1, 1},   // CEE answer: the local record becomes the desired one first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.MibByte);
        for (halv_dcbx_cfg* r : {&Port()->local_dcbx_cfg, &Port()->remote_dcbx_cfg, &Port()->desired_dcbx_cfg}) {
            *r = halv_dcbx_cfg{};
            r->ets_cfg.maxtcs = 1;
        }
        Bytes data = *c.Data;
        halv_ctl_q_event event{};
        event.desc.params[0] = c.MibByte;
        event.buf = data.data();
        event.buf_size = static_cast<uint16_t>(data.size());
        event.data_len = static_cast<uint16_t>(data.size());
        halv_dcb_process_lldp_event(Port(), &event);
        EXPECT_EQ(Port()->local_dcbx_cfg.ets_cfg.maxtcs, c.LocalClasses);
        EXPECT_EQ(Port()->remote_dcbx_cfg.ets_cfg.maxtcs, c.RemoteClasses);
        EXPECT_EQ(Port()->desired_dcbx_cfg.ets_cfg.maxtcs, c.DesiredClasses);
    }
}

TEST_F(HalvDcbTest, LldpAgentAndPfcCommands) {
    halv_hw* hw = &Hw();
    EXPECT_EQ(halv_aq_stop_lldp(hw, true, false, nullptr), HALV_SUCCESS);
    EXPECT_FALSE(Fw().AgentRunning);
    EXPECT_EQ(Fw().LastStop, 1);
    EXPECT_EQ(halv_aq_start_lldp(hw, true, nullptr), HALV_SUCCESS);
    EXPECT_TRUE(Fw().AgentRunning);
    EXPECT_EQ(Fw().LastStart, 3);

    Bytes tlv = DcbTestIeeePfc();
    uint16_t mib_length = 0;
    EXPECT_EQ(halv_aq_add_delete_lldp_tlv(hw, 0, true, tlv.data(), static_cast<uint16_t>(tlv.size()),
                                          static_cast<uint16_t>(tlv.size()), &mib_length, nullptr),
              HALV_SUCCESS);
    EXPECT_EQ(mib_length, tlv.size());
    EXPECT_EQ(halv_aq_add_delete_lldp_tlv(hw, 0, true, tlv.data(), 8, 0, nullptr, nullptr), HALV_ERR_PARAM);
    EXPECT_EQ(halv_aq_update_lldp_tlv(hw, 0, tlv.data(), 8, 8, 0, 8, nullptr, nullptr), HALV_ERR_PARAM);

    EXPECT_EQ(halv_aq_set_pfc_mode(hw, 2, nullptr), HALV_SUCCESS);
    uint8_t mode = 0;
    EXPECT_EQ(halv_aq_query_pfc_mode(hw, &mode, nullptr), HALV_SUCCESS);
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(halv_aq_set_pfc_mode(hw, 3, nullptr), HALV_ERR_PARAM);
    Fw().PfcMaxMode = 0;
    EXPECT_EQ(halv_aq_set_pfc_mode(hw, 1, nullptr), HALV_ERR_NOT_SUPPORTED);

    uint8_t result = 0;
    EXPECT_EQ(halv_aq_lldp_0a09(hw, true, &result, nullptr), HALV_SUCCESS);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(halv_aq_lldp_0a0a(hw, 0x1234, true), HALV_SUCCESS);
    EXPECT_EQ(Fw().Numbers.count(0x1234), 1u);
    EXPECT_EQ(halv_aq_lldp_0a0a(hw, 0x1234, false), HALV_SUCCESS);
    EXPECT_EQ(Fw().Numbers.count(0x1234), 0u);
    EXPECT_EQ(halv_aq_dcb_0306(hw, true, nullptr), HALV_SUCCESS);
    EXPECT_EQ(Fw().Last0306, (std::array<uint8_t, 2>{1, 1}));
}

// With the admin queue on rings, a MIB change reaches the host as an event: the MIB byte at
// descriptor byte 16, the MIB in the buffer; applied, it updates the remote record.
class HalvDcbEventTest : public HalvOpenedTest {};

TEST_F(HalvDcbEventTest, MibChangeEventOnTheAdminRing) {
    ASSERT_NO_FATAL_FAILURE(Open(0x90100000, HalvOpenedFunction(0), true));
    halv_port_info* port = Hw().port_info;
    Hw().func_caps.common_cap.dcb = 1;
    Model().Poke(HALV_DCBX_STATUS_REG, 2);
    const Bytes mib = DcbTestMib({DcbTestIeeeEts()});
    // Events off: nothing is posted.
    EXPECT_EQ(emu::HalvDcbPostMibChange(Model(), 0x81, mib), 0u);
    ASSERT_EQ(halv_cfg_lldp_mib_change(&Hw(), true), HALV_SUCCESS);
    ASSERT_EQ(emu::HalvDcbPostMibChange(Model(), 0x81, mib), 1u);

    halv_aq_desc desc{};
    std::vector<uint8_t> buffer(4096, 0);
    uint32_t pending = 0;
    ASSERT_EQ(KopReceiveAdminQCmd(Handle, &desc, sizeof(desc), buffer.data(), static_cast<uint32_t>(buffer.size()),
                                  &pending),
              KOP_SUCCESS);
    EXPECT_EQ(desc.opcode, 0x0A01);
    EXPECT_EQ(desc.params[0], 0x81);
    halv_ctl_q_event event{};
    event.desc = desc;
    event.buf = buffer.data();
    event.buf_size = static_cast<uint16_t>(buffer.size());
    event.data_len = desc.datalen;
    halv_dcb_process_lldp_event(port, &event);
    EXPECT_EQ(port->remote_dcbx_cfg.dcbx_version, 2);
    EXPECT_EQ(port->remote_dcbx_cfg.ets_cfg.maxtcs, 4);
}

// ---- port ETS: the traffic-class nodes of the tree ----

class HalvDcbEtsTest : public HalvAdapterTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(OpenHalv({.Functions = std::string(kHalvFunction) + "\n"}));
        Hw().skip_reset = 1;
        Hw().full_init = 1;
        ASSERT_EQ(halv_set_mac_type(&Hw()), HALV_SUCCESS);
        ASSERT_EQ(halv_init_hw(&Hw()), HALV_SUCCESS);
    }
    void TearDown() override {
        if (Host && Handle != nullptr) halv_free_hw_records(&Hw());
        CloseHalv();
    }
};

TEST_F(HalvDcbEtsTest, AlignsTheTrafficClassNodes) {
    halv_port_info* port = Hw().port_info;
    ASSERT_NE(port->root, nullptr);
    ASSERT_GE(port->root->num_children, 1);
    halv_sched_node* tc0 = port->root->children[0];
    const uint32_t existing = tc0->info.node_teid;
    // A traffic-class element the firmware has under the root that the tree does not know yet.
    const uint32_t fresh = 0x7777;
    emu::EmuHalvSchedElement element;
    element.Parent = port->root->info.node_teid;
    element.Teid = fresh;
    element.Layer = 1;
    element.Data[0] = HALV_AQC_ELEM_TYPE_TC;
    Adapter().Sched.Elements[fresh] = element;
    Adapter().Dcb.EtsTeids = {0xFFFFFFFF, existing, 0xFFFFFFFF, fresh, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};

    uint8_t answer[HALV_PORT_ETS_ANSWER_SIZE] = {};
    ASSERT_EQ(halv_query_port_ets(port, answer, sizeof(answer), nullptr), HALV_SUCCESS);
    EXPECT_EQ(Adapter().Dcb.LastEtsRoot, port->root->info.node_teid);
    EXPECT_EQ(tc0->tc_num, 1);
    EXPECT_EQ(tc0->in_use, 1);
    halv_sched_node* added = halv_sched_find_node_by_teid(port->root, fresh);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->parent, port->root);
    EXPECT_EQ(added->tc_num, 3);

    // A class node the answer does not name is no longer in use.
    Adapter().Dcb.EtsTeids.fill(0xFFFFFFFF);
    Adapter().Dcb.EtsTeids[3] = fresh;
    ASSERT_EQ(halv_query_port_ets(port, answer, sizeof(answer), nullptr), HALV_SUCCESS);
    EXPECT_EQ(tc0->in_use, 0);

    EXPECT_EQ(halv_query_port_ets(port, answer, 32, nullptr), HALV_ERR_PARAM);
}

}  // namespace

}  // namespace halvdcb_test

// The library's generic VLAN, checksum, receive-filter and tunnel tests through the 40G test table
// on the emulated 40G adapter, with the family's default link settings: what passes, what the
// family cannot run, and what the adapter looks like afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../adapters/module5/brak_d.h"
#include "devices/brak/brakmodel.h"
#include "emupci.h"
#include "emuwire.h"
#include "kop.h"
#include "support/brakadapter.h"
#include "support/vrexfamilynode.h"
#include "vrex.h"
#include "vrexops.h"

namespace brakgeneric_test {

namespace {

constexpr uint32_t kOpenFlags = VREX_INIT_READS_MAC_ADDRESS | KOP_INIT_FIRMWARE_COMMANDS | 0x01000000;
constexpr uint32_t k10G = 0x80, k40G = 0x200;

class BrakGenericTest : public VrexFamilyNodeTest {
protected:
    void Open(const std::string& keys = "", uint16_t device = kBrakDeviceId) {
        std::string function = kBrakFunction;
        const std::string id = "device=0x2000";
        function.replace(function.find(id), id.size(), "device=0x" + Hex(device));
        OpenNode(function, keys, kOpenFlags);
    }
    static std::string Hex(uint16_t value) {
        char text[8];
        std::snprintf(text, sizeof(text), "%04X", value);
        return text;
    }
    emu::EmuBrakModel& Model() { return ModelAt<emu::EmuBrakModel>(); }
    emu::EmuWirePort& Port() { return *Model().Link.Port; }
    uint16_t VsiDefaultVlan() {
        const auto& p = Model().Filter.VsiProperties;
        return static_cast<uint16_t>(p[8] | p[9] << 8);
    }
    size_t Elements() { return Model().Filter.Elements.size(); }
};

// The family's defaults advertise 10 and 40 Gb/s. A first-generation port with firmware 6 or later
// (the default 8.5) negotiates them, reports negotiation in its current abilities and so takes the
// same settings again; one speed is forced. Older firmware follows the configuration's own bit.
TEST_F(BrakGenericTest, LinkReset_DefaultSettings_NegotiatedAndRepeatable) {
    const struct {
        const char* Keys;
        bool OneSpeed;
        bool Forced;
    } cases[] = {
        {"", false, false},
        {"", true, true},
        {"fw_version=5.4", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Keys) + (c.OneSpeed ? " one speed" : " defaults"));
        ASSERT_NO_FATAL_FAILURE(Open(c.Keys));
        KOP_LINK_SETTINGS settings = MacLoopback();
        EXPECT_EQ(settings.AutoNegAdvertisedSpeedDuplex, k10G | k40G);
        if (c.OneSpeed) settings.AutoNegAdvertisedSpeedDuplex = k40G;
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            EXPECT_EQ(KopResetLink(Node->Handle, &settings, nullptr), KOP_SUCCESS);
            EXPECT_EQ(Port().Forced, c.Forced);
        }
        settings.LoopbackMode = 0;
        EXPECT_EQ(KopResetLink(Node->Handle, &settings, nullptr), KOP_SUCCESS);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        TearDown();
    }
}

// The generic VLAN test passes with the defaults and removes the VLAN filters it added; the
// transmit checksum test then passes too.
TEST_F(BrakGenericTest, VlanAndTxChecksum_DefaultSettings_Pass) {
    ASSERT_NO_FATAL_FAILURE(Open());
    int32_t stop = 0;
    const size_t elements = Elements();
    KOP_LINK_SETTINGS settings = MacLoopback();
    EXPECT_EQ(VrexTestVlan(Node, &settings, &stop), KOP_SUCCESS);
    EXPECT_EQ(Elements(), elements);
    settings = MacLoopback();
    EXPECT_EQ(VrexTestTxChecksumOffload(Node, &settings, &stop), KOP_SUCCESS);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// The receive checksum test turns promiscuous modes off and sends to the port's own address. The
// second generation keeps the firmware's filter for that address and passes; the first generation's
// start removes it, so the looped frames are dropped and the test reports them missing.
TEST_F(BrakGenericTest, RxChecksum_OwnAddressFilter_DecidesTheOutcome) {
    const struct {
        uint16_t Device;
        uint32_t Status;
    } cases[] = {{0x2038, KOP_SUCCESS}, {kBrakDeviceId, VREX_EXPECTED_PACKET_NOT_RECEIVED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open("", c.Device));
        KOP_LINK_SETTINGS settings = MacLoopback();
        int32_t stop = 0;
        const uint32_t dropped = Model().Filter.Dropped;
        EXPECT_EQ(VrexTestRxChecksumOffload(Node, &settings, &stop), c.Status);
        EXPECT_EQ(Model().Filter.Dropped > dropped, c.Status != KOP_SUCCESS);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        TearDown();
    }
}

// The receive-filter test needs legacy transmit descriptors, an operation the 40G family does not
// have: the test stops there, before it sends anything or touches a filter.
TEST_F(BrakGenericTest, RxFilters_NoTransmitDescriptorType_HwConfigurationFailure) {
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(KopSetTxDescriptorType(Node->Handle, 0), KOP_NOT_IMPLEMENTED);
    const size_t elements = Elements();
    const uint32_t accepted = Model().Filter.Accepted;
    int32_t stop = 0;
    EXPECT_EQ(VrexTestRxFilters(Node, &stop, nullptr, nullptr, nullptr, nullptr), VREX_HW_CONFIGURATION_FAILURE);
    EXPECT_EQ(Elements(), elements);
    EXPECT_EQ(Model().Filter.Accepted, accepted);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// Each round of the port VLAN test makes its VLAN the VSI's default one; afterwards the default
// VLAN is the one the test found, so untagged frames are not reported with a VLAN.
TEST_F(BrakGenericTest, PortVlan_PutsTheDefaultVlanBack) {
    ASSERT_NO_FATAL_FAILURE(Open());
    const uint16_t found = VsiDefaultVlan();
    int32_t stop = 0;
    KOP_LINK_SETTINGS settings = MacLoopback();
    ASSERT_EQ(VrexTestPortVlan(Node, &settings, &stop), KOP_SUCCESS);
    EXPECT_EQ(VsiDefaultVlan(), found);
    settings = MacLoopback();
    EXPECT_EQ(VrexTestVlan(Node, &settings, &stop), KOP_SUCCESS);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

// The NVGRE and VXLAN filtering tests on one open: the second finds its tunnel queue set up again
// (the first disabled and freed it) and loses no frame.
TEST_F(BrakGenericTest, Tunnel_NvgreThenVxlanOnOneOpen_BothPass) {
    ASSERT_NO_FATAL_FAILURE(Open());
    int32_t stop = 0;
    KOP_LINK_SETTINGS settings = MacLoopback();
    ASSERT_EQ(VrexTestNvgreFiltering(Node, &settings, &stop), KOP_SUCCESS);
    const uint64_t missed = Model().Engine.RxNoDescriptor;
    settings = MacLoopback();
    EXPECT_EQ(VrexTestVxlanFiltering(Node, &settings, &stop), KOP_SUCCESS);
    EXPECT_EQ(Model().Engine.RxNoDescriptor, missed);
    EXPECT_TRUE(Model().Filter.CloudFilters.empty());
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
}

}  // namespace

}  // namespace brakgeneric_test

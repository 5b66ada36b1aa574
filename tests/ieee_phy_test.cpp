// IEEE test modes of the gigabit and fast-Ethernet copper PHYs through the runner: the 1000BASE-T
// test-mode bits and their stop on the gigabit model's PHY, the refusals of the PHY groups, and the
// fast-Ethernet set-up's refusal of the gigabit modes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ieee.h"
#include "ieee_phy.h"
#include "support/korrmodule.h"
#include "support/tambadapter.h"
#include "support/vrexfamilynode.h"

namespace ieee_phy_test {

constexpr uint32_t kPhyOpen = KOP_INIT_EEPROM;

class IeeePhyTest : public VrexFamilyNodeTest {
protected:
    void OpenTamb(const std::string& keys) { OpenNode(kTambFunction, keys, kPhyOpen); }
    void TearDown() override {
        if (Node != nullptr && Node->Handle != nullptr) {
            EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        }
        VrexFamilyNodeTest::TearDown();
    }
    uint16_t Phy(uint32_t reg) {
        uint16_t value = 0;
        EXPECT_EQ(KopReadPhyRegister16(Node->Handle, reg, &value), KOP_SUCCESS);
        return value;
    }
    std::vector<uint16_t> Snapshot() {
        std::vector<uint16_t> values;
        for (const uint32_t reg : {0u, 4u, 9u, 16u, 18u, 19u, 20u, 22u}) values.push_back(Phy(reg));
        return values;
    }
};

TEST_F(IeeePhyTest, GigabitTestModeBitsAndTheirStop) {
    struct Case {
        uint32_t type;
        uint16_t high;
    };
    for (const Case c : {Case{16, 0x3B}, Case{17, 0x5B}, Case{18, 0x73}, Case{19, 0x9B}}) {
        SCOPED_TRACE(c.type);
        ASSERT_NO_FATAL_FAILURE(OpenTamb("phy_id=0x01410C20"));
        VREX_IEEE_TEST_RECORD record{};
        EXPECT_EQ(IeeeSetupTest(Node, c.type, &record), KOP_SUCCESS);
        EXPECT_EQ(Phy(9) >> 8, c.high);
        EXPECT_EQ(Phy(0) & 0x1000, 0);  // auto-negotiation off
        EXPECT_EQ(IeeeStopTest(Node), KOP_SUCCESS);
        EXPECT_EQ(Phy(9) >> 8, c.high & 0x1F);
        TearDown();
    }
}

TEST_F(IeeePhyTest, GroupsRefuseWhatTheyDoNotOffer) {
    // Type 7 on the 0x004D group and on a known 0x0154 PHY (whose control register keeps its
    // loopback bit clear); any type on a 0x0154 PHY the set-up does not know, untouched.
    struct Case {
        const char* keys;
        uint32_t type;
        bool untouched;
        bool control_kept;
    };
    const Case cases[] = {
        {"phy_id=0x004DD040", 7, false, false},
        {"phy_id=0x01540050", 7, false, true},
        {"phy_id=0x01540999", 10, true, true},
        {"phy_id=0x01540999", 3, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.keys << " type " << c.type);
        ASSERT_NO_FATAL_FAILURE(OpenTamb(c.keys));
        const std::vector<uint16_t> before = Snapshot();
        VREX_IEEE_TEST_RECORD record{};
        EXPECT_EQ(IeeeSetupTest(Node, c.type, &record), KOP_NOT_IMPLEMENTED);
        if (c.untouched) {
            EXPECT_EQ(Snapshot(), before);
        }
        if (c.control_kept) {
            EXPECT_EQ(Phy(0), before[0]);
        }
        TearDown();
    }
}

// The 0x004D PHY's forced-speed modes live in its debug registers (reached through registers 29 and
// 30): register 18 bits 5, 1 and 0 for the 10 Mb/s types, register 16 bits 7-5 for the 100 Mb/s
// types; the stop clears both fields.
TEST_F(IeeePhyTest, VuzForcedModesInTheDebugRegisters) {
    struct Case {
        uint32_t type;
        uint32_t reg;
        uint16_t mask;
        uint16_t bits;
    };
    const Case cases[] = {
        {1, 18, 0x23, 0x20}, {2, 18, 0x23, 0x02}, {3, 18, 0x23, 0x01}, {8, 18, 0x23, 0x03},
        {10, 16, 0xE0, 0x40}, {12, 16, 0xE0, 0x20}, {13, 16, 0xE0, 0x80},
    };
    auto debug = [this](uint32_t reg) {
        EXPECT_EQ(KopWritePhyRegister16(Node->Handle, 29, static_cast<uint16_t>(reg)), KOP_SUCCESS);
        return Phy(30);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        ASSERT_NO_FATAL_FAILURE(OpenTamb("phy_id=0x004DD040"));
        VREX_IEEE_TEST_RECORD record{};
        EXPECT_EQ(IeeeSetupTest(Node, c.type, &record), KOP_SUCCESS);
        EXPECT_EQ(debug(c.reg) & c.mask, c.bits);
        EXPECT_EQ(IeeeStopTest(Node), KOP_SUCCESS);
        EXPECT_EQ(debug(18) & 0x23, 0);
        EXPECT_EQ(debug(16) & 0xE0, 0);
        TearDown();
    }
}

TEST_F(IeeePhyTest, RunnerHoldsTheGigabitModeUntilTheFlag) {
    ASSERT_NO_FATAL_FAILURE(OpenTamb("phy_id=0x01410C20"));
    int32_t stop = 0;
    // The set-up takes 750 ms of waits; the mode is looked at while it is held.
    const uint64_t at = Host->host().NowNanoseconds() + 1000000000;
    uint16_t held = 0;
    Host->host().ScheduleAt(at, [&] {
        KopReadPhyRegister16(Node->Handle, 9, &held);
        stop = 1;
    });
    EXPECT_EQ(VrexIeeeRunTest(Node, 16, &stop), KOP_SUCCESS);
    EXPECT_EQ(held >> 8, 0x3B);
    EXPECT_EQ(Phy(9) >> 8, 0x1B);
}

TEST_F(IeeePhyTest, HundredMegabitModeRegisterIsPutBackByTheStop) {
    ASSERT_NO_FATAL_FAILURE(OpenTamb("phy_id=0x01410C20"));
    VREX_IEEE_TEST_RECORD record{};
    EXPECT_EQ(IeeeSetupTest(Node, 12, &record), KOP_SUCCESS);
    EXPECT_EQ(Phy(29), 2);
    EXPECT_EQ(Phy(30) & 0xC, 0xC);
    EXPECT_EQ(record.txrx_mode, VREX_IEEE_TXRX_TRANSMIT_FRAMES);
    EXPECT_EQ(IeeeStopTest(Node), KOP_SUCCESS);
    EXPECT_EQ(Phy(30), 0);
}

class IeeeFastEthernetTest : public ::testing::Test {
protected:
    void SetUp() override {
        KorrBoard board;
        std::string line = KorrModuleTest::Line(board);
        for (char& c : line) {
            if (c == '\n') c = ' ';
        }
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded dma_below_4g=1\n" + line + "\n");
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        ASSERT_EQ(VrexGenerateAdapterList(VREX_LIST_SUPPORTED_ADAPTERS, 0, &List), KOP_SUCCESS);
        ASSERT_EQ(VrexGetAdapterCount(List), 1u);
        Node = VrexGetAdapterListItem(List, 0);
        ASSERT_EQ(VrexInitializeAdapter(KOP_INIT_TXRX | KOP_INIT_EEPROM, Node), KOP_SUCCESS);
    }
    void TearDown() override {
        if (Node != nullptr && Node->Handle != nullptr) {
            EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        }
        if (List != nullptr) VrexFreeAdapterList(&List);
        if (Host) KopExitOs();
        Host.reset();
    }
    std::unique_ptr<TestHost> Host;
    VREX_ADAPTER_NODE* List = nullptr;
    VREX_ADAPTER_NODE* Node = nullptr;
};

TEST_F(IeeeFastEthernetTest, GigabitModesAreNotOffered) {
    int32_t stop = 0;
    Host->host().ScheduleAt(Host->host().NowNanoseconds() + 2000000, [&] { stop = 1; });
    EXPECT_EQ(VrexIeeeRunTest(Node, 15, &stop), VREX_TEST_MODE_NOT_SUPPORTED_ADAPTER);
    EXPECT_EQ(stop, 1);
}

TEST_F(IeeeFastEthernetTest, TypeZeroOnlyStops) {
    int32_t stop = 0;
    Host->host().ScheduleAt(Host->host().NowNanoseconds() + 2000000, [&] { stop = 1; });
    EXPECT_EQ(VrexIeeeRunTest(Node, 0, &stop), KOP_SUCCESS);
}

}  // namespace ieee_phy_test

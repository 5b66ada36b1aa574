// IEEE test modes of the gigabit and fast-Ethernet copper PHYs through the runner: the 1000BASE-T
// test-mode bits and their stop on the gigabit model's PHY, the refusals of the PHY groups, and the
// fast-Ethernet set-up's refusal of the gigabit modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "devices/tamb/tambmodel.h"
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
    // The writes (register, value) the PHY took since the trace was cleared, of `registers` only.
    using Writes = std::vector<std::pair<uint32_t, uint16_t>>;
    std::vector<emu::EmuTambPhyState::PhyWrite>& Trace() { return ModelAt<emu::EmuTambModel>().Phy->PhyWrites; }
    Writes Taken(std::initializer_list<uint32_t> registers) {
        Writes writes;
        for (const auto& w : Trace()) {
            for (const uint32_t reg : registers) {
                if (w.Register == reg) writes.emplace_back(w.Register, w.Value);
            }
        }
        return writes;
    }
    // The last `count` of them.
    Writes TakenLast(std::initializer_list<uint32_t> registers, size_t count) {
        const Writes all = Taken(registers);
        return Writes(all.end() - static_cast<std::ptrdiff_t>(std::min(count, all.size())), all.end());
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
        uint16_t autoneg;  // register 0 bit 12 the mode leaves
        const char* keys = "phy_id=0x01410C20";
    };
    // Type 15 turns auto-negotiation on and clears the test-mode bits (also on the 0x67C9 PHY, whose
    // own set-up covers the forced types only).
    const Case cases[] = {{15, 0, 0x1000}, {16, 0x3B, 0}, {17, 0x5B, 0}, {18, 0x73, 0}, {19, 0x9B, 0},
                          {15, 0, 0x1000, "phy_id=0x67C9DC00"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.keys << " type " << c.type);
        ASSERT_NO_FATAL_FAILURE(OpenTamb(c.keys));
        VREX_IEEE_TEST_RECORD record{};
        EXPECT_EQ(IeeeSetupTest(Node, c.type, &record), KOP_SUCCESS);
        EXPECT_EQ(Phy(9) >> 8, c.high);
        EXPECT_EQ(Phy(0) & 0x1000, c.autoneg);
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
    // Debug register 2 found with bit 0 set: the mode keeps it.
    EXPECT_EQ(KopWritePhyRegister16(Node->Handle, 29, 2), KOP_SUCCESS);
    EXPECT_EQ(KopWritePhyRegister16(Node->Handle, 30, 1), KOP_SUCCESS);
    VREX_IEEE_TEST_RECORD record{};
    EXPECT_EQ(IeeeSetupTest(Node, 12, &record), KOP_SUCCESS);
    EXPECT_EQ(Phy(29), 2);
    EXPECT_EQ(Phy(30), 0xD);
    EXPECT_EQ(record.txrx_mode, VREX_IEEE_TXRX_TRANSMIT_FRAMES);
    EXPECT_EQ(IeeeStopTest(Node), KOP_SUCCESS);
    EXPECT_EQ(Phy(30), 0);
}

// The vendor sequences some PHYs are given before their test, as the PHY takes them: for the 0x0154
// PHYs the indirect writes (register 16 the address, 17 the value) and page-0 registers 18 and 19
// before a gigabit mode, and the two indirect writes of the stop; for the CB PHYs the 100 Mb/s mode
// in register 26, then register 16 &= 0xFF0F and register 0 := 0xA000; for the other 0x0141 PHYs
// the 100 Mb/s mode and the redo after clearing the MDI bits; for the 0x67C9 PHYs register 0,
// register 19 and the MMD31 writes (registers 13 and 14) of the forced 10 and 100 Mb/s types.
TEST_F(IeeePhyTest, VendorSequencesAsThePhyTakesThem) {
    using W = std::pair<uint32_t, uint16_t>;
    auto indirect = [](uint16_t address, uint16_t value) { return Writes{{16, address}, {17, value}}; };
    auto rulo = [&](uint16_t e, uint16_t b, uint16_t c, uint16_t d, uint16_t reg19, uint16_t reg18) {
        Writes writes;
        for (const auto& [address, value] : std::initializer_list<W>{
                 {e, 3}, {e, 0}, {e - 1, 4}, {e - 1, 0}, {b, 0}, {c, 0}, {d, 0}, {b + 1, 0}}) {
            const Writes one = indirect(address, value);
            writes.insert(writes.end(), one.begin(), one.end());
        }
        writes.push_back({19, reg19});
        writes.push_back({18, reg18});
        for (const W& w : indirect(0x940E, 1)) writes.push_back(w);
        for (const W& w : indirect(0x9410, 3)) writes.push_back(w);
        return writes;
    };
    auto mmd = [](std::initializer_list<W> writes) {
        Writes out;
        for (const auto& [address, value] : writes) {
            for (const W& w : Writes{{13, 31}, {14, address}, {13, 0x401F}, {14, value}}) out.push_back(w);
        }
        return out;
    };
    auto wyt = [&](uint16_t control, uint16_t fa1, int fa3) {
        Writes writes{{0, control}, {19, 0}};
        const Writes head = mmd({{0x0841, 1}, {0x0FA1, fa1}, {0x0FA2, 5}});
        writes.insert(writes.end(), head.begin(), head.end());
        if (fa3 >= 0) {
            const Writes one = mmd({{0x0FA3, static_cast<uint16_t>(fa3)}});
            writes.insert(writes.end(), one.begin(), one.end());
        }
        const Writes tail = mmd({{0x0FA4, 0x23}, {0x0FA0, 3}, {0x0E04, 1}});
        writes.insert(writes.end(), tail.begin(), tail.end());
        return writes;
    };
    auto join = [](Writes a, const Writes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* keys;
        uint32_t type;
        std::initializer_list<uint32_t> registers;  // the registers the sequence is read on
        std::initializer_list<W> presets;            // registers written before the set-up
        Writes setup;                                // the set-up's last writes on them
        Writes stop;                                 // the stop's writes on registers 16 and 17
        uint16_t device = 0;                         // another device ID than the tula port's
    };
    const Case cases[] = {
        // The 0x0154 PHYs, register 18 found 0: the vendor sequence is the whole of what the
        // gigabit set-up writes on registers 16 to 19, with no page selected (22, 31) on the way.
        {"phy_id=0x01540050", 16, {16, 17, 18, 19, 22, 31}, {}, rulo(0x888B, 0x280E, 0x2810, 0x2817, 0x1401, 4),
         join(indirect(0x280F, 0), indirect(0x888B, 0))},
        {"phy_id=0x015403A0", 16, {16, 17, 18, 19, 22, 31}, {}, rulo(0x888B, 0x280E, 0x2810, 0x2817, 0x1401, 4),
         join(indirect(0x280F, 0), indirect(0x888B, 0))},
        {"phy_id=0x01540090", 17, {16, 17, 18, 19, 22, 31}, {}, rulo(0x38AD, 0x180E, 0x1810, 0x1817, 0x1001, 4),
         join(indirect(0x180F, 0), indirect(0x38AD, 0))},
        // On the port that carries this PHY, whose accesses select their page through register 31.
        {"phy_id=0x015400A0", 18, {16, 17, 18, 19}, {}, rulo(0xB413, 0x940C, 0x9414, 0x9411, 0x1001, 0x840E),
         join(indirect(0x940D, 0), indirect(0xB413, 0)), 0x0A17},
        {"phy_id=0x015403B0", 19, {16, 17, 18, 19, 22, 31}, {}, rulo(0x38B5, 0x180E, 0x1810, 0x1817, 0x1001, 4),
         join(indirect(0, 0), indirect(0, 0))},
        // The CB PHYs: register 16 as the link reset leaves it (0x0891 of the preset 0x00F1) loses
        // bit 10; then 0 := 0xA000 with no register 16 bit 10, the mode in register 26 (found 0x000D:
        // bits 3-2 cleared, then 12 sets 0xC, 10 adds 8), 16 &= 0xFF0F and 0 := 0xA000 again.
        {"phy_id=0x01410CB0", 12, {0, 16, 26}, {{16, 0x00F1}, {26, 0x000D}},
         {{16, 0x0891}, {0, 0xA000}, {26, 0x000D}, {16, 0x0801}, {0, 0xA000}}, {}},
        {"phy_id=0x01410CB1", 10, {0, 16, 26}, {{16, 0x00F1}, {26, 0x000D}},
         {{16, 0x0891}, {0, 0xA000}, {26, 0x0009}, {16, 0x0801}, {0, 0xA000}}, {}},
        // The 0x01410C00 and 0x01410EA0-2 PHYs, register 16 (0x0091 as the link reset leaves the
        // preset 0x00F1) reading its MDI bits 6-5 set: types 10 to 13 clear them and write
        // 0 := 0xA000 again after the mode in register 26; type 14 does not, nor does any type when
        // the bits read clear.
        {"phy_id=0x01410C00 phy_stuck_16=high phy_stuck_bits_16=0x60", 10, {0, 16, 26}, {{16, 0x00F1}},
         {{16, 0x00F1}, {26, 0}, {0, 0xA000}, {26, 0x0008}, {16, 0x0091}, {0, 0xA000}}, {}},
        {"phy_id=0x01410EA1 phy_stuck_16=high phy_stuck_bits_16=0x60", 13, {0, 16, 26}, {{16, 0x00F1}},
         {{16, 0x00F1}, {26, 0}, {0, 0xA000}, {26, 0}, {16, 0x0091}, {0, 0xA000}}, {}},
        {"phy_id=0x01410C00 phy_stuck_16=high phy_stuck_bits_16=0x60", 14, {0, 16, 26}, {{16, 0x00F1}},
         {{16, 0x00F1}, {26, 0}, {0, 0xA000}, {26, 0}}, {}},
        {"phy_id=0x01410C00", 12, {0, 16, 26}, {{16, 0x00F1}}, {{16, 0x0091}, {26, 0}, {0, 0xA000}, {26, 0x000C}}, {}},
        // Any other 0x0141 PHY: 0 := 0xA000, register 16 (0x0800 as the link reset leaves it) gains
        // bit 10, and the mode in debug register 2 (found 0x000D) loses bits 3-2.
        {"phy_id=0x01410C20", 14, {0, 16, 29, 30}, {{29, 2}, {30, 0x000D}},
         {{0, 0xA000}, {16, 0x0C00}, {29, 2}, {30, 0x0001}}, {}},
        // The 0x67C9 PHYs' forced types.
        {"phy_id=0x67C9DC00", 1, {0, 13, 14, 19}, {}, wyt(0x0100, 0, 0xAA), {}},
        {"phy_id=0x67C9DC00", 3, {0, 13, 14, 19}, {}, wyt(0x0100, 0, 0xFF), {}},
        {"phy_id=0x67C9DC00", 5, {0, 13, 14, 19}, {}, wyt(0x0100, 10, -1), {}},
        {"phy_id=0x67C9DC00", 13, {0, 13, 14, 19}, {}, wyt(0x2100, 10, -1), {}},
        {"phy_id=0x67C9DC00", 4, {0, 13, 14, 19}, {}, {{0, 0x0100}}, {}},
        {"phy_id=0x67C9DC00", 6, {0, 13, 14, 19}, {}, {{0, 0x0100}}, {}},
        {"phy_id=0x67C9DC00", 14, {0, 13, 14, 19}, {}, {{0, 0x2100}}, {}},
        {"phy_id=0x67C9DC00", 11, {0, 13, 14, 19}, {}, {{0, 0x2100}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.keys << " type " << c.type);
        const std::string function = c.device != 0 ? TambFunctionOf(c.device) : std::string(kTambFunction);
        ASSERT_NO_FATAL_FAILURE(OpenNode(function, c.keys, kPhyOpen));
        for (const auto& [reg, value] : c.presets) {
            EXPECT_EQ(KopWritePhyRegister16(Node->Handle, reg, value), KOP_SUCCESS);
        }
        Trace().clear();
        VREX_IEEE_TEST_RECORD record{};
        EXPECT_EQ(IeeeSetupTest(Node, c.type, &record), KOP_SUCCESS);
        EXPECT_EQ(TakenLast(c.registers, c.setup.size()), c.setup);
        for (const auto& [reg, page] : Taken({31})) EXPECT_EQ(page, 0);  // every page chosen is page 0
        if (!c.stop.empty()) {
            Trace().clear();
            EXPECT_EQ(IeeeStopTest(Node), KOP_SUCCESS);
            EXPECT_EQ(Taken({16, 17}), c.stop);
        }
        TearDown();
    }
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

// IEEE test modes of the 10G and 40G families through the runner: the 10GBASE-T and 1000BASE-T
// modes of the 10G copper PHY and their stop, the MAC serial patterns, the 40G lane patterns and
// link-mode programming through the emulated lane window, and the window's field access.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "../adapters/module5/brak_phy.h"
#include "devices/brak/brakmodel.h"
#include "devices/brak/brakphydev.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravosq.h"
#include "ieee.h"
#include "ieee_10g.h"
#include "support/vrexfamilynode.h"

namespace ieee10g_test {

constexpr uint32_t kTenOpen = KOP_INIT_EEPROM | KOP_INIT_FLASH;
constexpr uint32_t kFortyOpen = KOP_INIT_FIRMWARE_COMMANDS | KOP_INIT_EEPROM | KOP_INIT_FLASH;
constexpr const char* kTovikLine =
    "function 0:3:0.0 vendor=0x7A4E device=0x3040 subvendor=0x7A4E subdevice=0x0001 revision=1 model=dravo "
    "bar0=mem32:0xF0000000:0x40000 bar1=mem32:0xF1000000:0x4000 caps=pm,msi,msix,pcie";
constexpr const char* kBrakLine =
    "function 0:3:0.0 vendor=0x7A4E device=0x2000 subvendor=0x7A4E subdevice=0x0001 revision=1 model=brak "
    "bar0=mem64p:0xF0000000:0x800000 bar3=mem64p:0xF1000000:0x8000 caps=pm,msi,msix,pcie driver=brakd unit=0";

class Ieee10gTest : public VrexFamilyNodeTest {
protected:
    void TearDown() override {
        if (Node != nullptr && Node->Handle != nullptr) {
            EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        }
        VrexFamilyNodeTest::TearDown();
    }
    uint16_t Phy(uint32_t page, uint32_t reg) {
        uint16_t value = 0;
        EXPECT_EQ(KopReadPhyRegister16Ex(Node->Handle, page, reg, &value), KOP_SUCCESS);
        return value;
    }
    void SetPhy(uint32_t page, uint32_t reg, uint16_t value) {
        ASSERT_EQ(KopWritePhyRegister16Ex(Node->Handle, page, reg, value), KOP_SUCCESS);
    }
    uint32_t Mac(uint32_t reg) {
        uint32_t value = 0;
        EXPECT_EQ(KopReadMacRegister32(Node->Handle, reg, &value), KOP_SUCCESS);
        return value;
    }
};

TEST_F(Ieee10gTest, TenGigabitCopperModeAndItsStop) {
    ASSERT_NO_FATAL_FAILURE(OpenNode(kTovikLine, "", kTenOpen));
    ASSERT_NO_FATAL_FAILURE(SetPhy(7, 0xC400, 0x0C05));
    ASSERT_NO_FATAL_FAILURE(SetPhy(1, 0xC412, 0xC00F));
    ASSERT_NO_FATAL_FAILURE(SetPhy(1, 0x84, 0x0123));
    VREX_IEEE_TEST_RECORD record{};
    record.txrx_mode = VREX_IEEE_TXRX_TRANSMIT_FRAMES;  // the PHY sends its pattern: no phase
    // Third group, position 2.
    EXPECT_EQ(IeeeSetupTest(Node, 44, &record), KOP_SUCCESS);
    EXPECT_EQ(Phy(7, 0xC400), 0x0805);
    EXPECT_EQ(Phy(1, 0xC412), 0x400F);
    EXPECT_EQ(Phy(1, 0x84), 0x6123);
    EXPECT_EQ(record.test_type, 44u);
    EXPECT_EQ(record.txrx_mode, 0u);
    EXPECT_EQ(IeeeStopTest(Node), KOP_SUCCESS);
    EXPECT_EQ(Phy(1, 0x84), 0x0123);
    EXPECT_EQ(Phy(1, 0) & 0x8000, 0x8000);  // the PHY was reset
}

TEST_F(Ieee10gTest, CopperPhyTypes) {
    struct Case {
        const char* keys;
        uint32_t type;
        uint32_t status;
        uint16_t c501;  // page 29 register 0xC501 after the set-up, 0xC501 preset to 0x0003
    };
    const Case cases[] = {
        {"", 16, KOP_SUCCESS, 0x2000},
        {"", 19, KOP_SUCCESS, 0x8000},
        // The forced mode is set but refused off the copper MAC type the mode is offered on.
        {"phy_id=0x03A10400", 12, VREX_TEST_MODE_NOT_SUPPORTED_ADAPTER, 0x0002},
        {"", 10, VREX_TEST_MODE_NOT_SUPPORTED_ADAPTER, 0x0003},
        {"", 3, VREX_TEST_MODE_NOT_SUPPORTED_ADAPTER, 0},
        {"", 70, KOP_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.keys << " type " << c.type);
        ASSERT_NO_FATAL_FAILURE(OpenNode(kTovikLine, c.keys, kTenOpen));
        ASSERT_NO_FATAL_FAILURE(SetPhy(29, 0xC501, 0x0003));
        VREX_IEEE_TEST_RECORD record{};
        EXPECT_EQ(IeeeSetupTest(Node, c.type, &record), c.status);
        EXPECT_EQ(Phy(29, 0xC501), c.c501);
        EXPECT_EQ(IeeeStopTest(Node), KOP_SUCCESS);
        EXPECT_EQ(Phy(29, 0xC501), 0);
        TearDown();
    }
}

TEST_F(Ieee10gTest, MacSerialPatternsAndTheirStop) {
    struct Case {
        uint32_t type;
        uint32_t pattern[2];
        uint32_t w2, w3;
    };
    const Case cases[] = {
        {64, {0, 0}, 0x00FFFFFF, 0xFFF},
        {66, {0, 0}, 0x0FAAAB05, 0x155},
        {55, {0, 0}, 0x307C1F07, 0x307},  // off a KR link: the words, no analog step
        {68, {0x12345678, 0}, 0x12345678, 0x0BAD},  // a word of 0 leaves the register
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        ASSERT_NO_FATAL_FAILURE(OpenNode(kTovikLine, "", kTenOpen));
        ASSERT_EQ(KopWriteMacRegister32(Node->Handle, 0x42B8, 0x7FFFFFFF), KOP_SUCCESS);
        ASSERT_EQ(KopWriteMacRegister32(Node->Handle, 0x42C8, 0x0BAD), KOP_SUCCESS);
        VREX_IEEE_TEST_RECORD record{};
        record.pattern[0] = c.pattern[0];
        record.pattern[1] = c.pattern[1];
        EXPECT_EQ(IeeeSetupTest(Node, c.type, &record), KOP_SUCCESS);
        EXPECT_EQ(Mac(0x42A0) & 1, 1u);
        EXPECT_EQ(Mac(0x42B8), 0x9FFFFFFFu);
        EXPECT_EQ(Mac(0x42C4), c.w2);
        EXPECT_EQ(Mac(0x42C8), c.w3);
        EXPECT_EQ(IeeeStopTest(Node), KOP_SUCCESS);
        EXPECT_EQ(Mac(0x42A0) & 1, 0u);
        EXPECT_EQ(Mac(0x42B8), 0x1FFFFFFFu);
        TearDown();
    }
}

constexpr const char* kNeritLine =
    "function 0:3:0.0 vendor=0x7A4E device=0x3027 subvendor=0x7A4E subdevice=0x0001 revision=1 model=dravo "
    "bar0=mem32:0xF0000000:0x40000 bar1=mem32:0xF1000000:0x4000 caps=pm,msi,msix,pcie";

TEST_F(Ieee10gTest, AnalogPatternStepKeepsTheAmplitudeRange) {
    // The value goes to analog (1, 3) as it is when its old bit 7 is set, 0x80 lower otherwise. Type
    // 57 takes this step on any link, type 55 on a KR link only.
    struct Case {
        uint32_t Type;
        bool Kr;
        uint8_t Old;
    };
    for (const Case& c : {Case{57, false, 0x80}, Case{57, false, 0x05}, Case{55, true, 0x80}, Case{55, true, 0x05}}) {
        SCOPED_TRACE(testing::Message() << "type " << c.Type << (c.Kr ? " KR" : "") << " old " << int{c.Old});
        const uint8_t old = c.Old;
        ASSERT_NO_FATAL_FAILURE(OpenNode(kNeritLine, "", kTenOpen));
        if (c.Kr) {
            ASSERT_EQ(KopSetLinkMode(Node->Handle, 17), KOP_SUCCESS);
            ASSERT_EQ(KopGetLinkMode(Node->Handle), 17u);
        }
        ASSERT_EQ(KopWriteAnalogReg8Ex(Node->Handle, 1, 3, old), KOP_SUCCESS);
        emu::EmuDravoSq& sq = emu::DravoSq(ModelAt<emu::EmuDravoModel>());
        sq.Writes.clear();
        VREX_IEEE_TEST_RECORD record{};
        EXPECT_EQ(IeeeSetupTest(Node, c.Type, &record), KOP_SUCCESS);
        ASSERT_EQ(sq.Writes.size(), 2u);
        EXPECT_EQ(sq.Writes[0].Bank, 3);
        EXPECT_EQ(sq.Writes[0].Reg, 0);
        EXPECT_EQ(sq.Writes[0].Value & 0x20, 0x20);
        EXPECT_EQ(sq.Writes[1].Bank, 1);
        EXPECT_EQ(sq.Writes[1].Reg, 3);
        EXPECT_EQ(sq.Writes[1].Value, old & 0x80 ? 0x88 : 0x08);
        EXPECT_EQ(Mac(0x42B8) & 0x80000000, 0x80000000u);
        TearDown();
    }
}

TEST_F(Ieee10gTest, AnalogPatternSixtyTwo) {
    // From all ones the masks show; from all zeros the bits the set-up adds.
    struct Case {
        uint8_t Old, Bank2, Bank3, Bank1;
    };
    for (const Case& c : {Case{0xFF, 0xE7, 0xDF, 0xEF}, Case{0x00, 0x00, 0x00, 0x20}}) {
        SCOPED_TRACE(int{c.Old});
        ASSERT_NO_FATAL_FAILURE(OpenNode(kNeritLine, "", kTenOpen));
        for (const auto& [bank, reg] : {std::pair{2, 19}, std::pair{3, 0}, std::pair{1, 30}})
            ASSERT_EQ(KopWriteAnalogReg8Ex(Node->Handle, static_cast<uint8_t>(bank), static_cast<uint8_t>(reg), c.Old), KOP_SUCCESS);
        VREX_IEEE_TEST_RECORD record{};
        EXPECT_EQ(IeeeSetupTest(Node, 62, &record), KOP_SUCCESS);
        std::map<uint16_t, uint8_t>& analog = emu::DravoSq(ModelAt<emu::EmuDravoModel>()).Banked;
        EXPECT_EQ(analog[2 << 8 | 19], c.Bank2);
        EXPECT_EQ(analog[3 << 8 | 0], c.Bank3);
        EXPECT_EQ(analog[1 << 8 | 30], c.Bank1);
        EXPECT_EQ(Mac(0x42F0) & 0x80000, 0x80000u);
        EXPECT_EQ(Mac(0x42B8) & 0x80000000, 0x80000000u);
        TearDown();
    }
}

class Ieee40gTest : public Ieee10gTest {
protected:
    void Open() { ASSERT_NO_FATAL_FAILURE(OpenNode(kBrakLine, "", kFortyOpen)); }
    emu::EmuBrakModel& Model() { return ModelAt<emu::EmuBrakModel>(); }
    uint32_t Window(uint32_t reg) {
        const auto it = Model().Ieee.Window.find(reg);
        return it != Model().Ieee.Window.end() ? it->second : 0;
    }
};

TEST_F(Ieee40gTest, UserPatternUsesAtMostSixWords) {
    ASSERT_NO_FATAL_FAILURE(Open());
    VREX_IEEE_TEST_RECORD record{};
    for (uint32_t i = 0; i < 6; ++i) record.pattern[i] = 0x11111111 * (i + 1);
    record.pattern_words = 9;
    Model().Ieee.Window[0x989C] = 0xFFFF0FFF;
    EXPECT_EQ(IeeeSetupTest(Node, 68, &record), KOP_SUCCESS);
    EXPECT_EQ(Window(0x989C), 0xFFFF6FFFu);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(Window(0x980C + 4 * i), 0x11111111 * (i + 1)) << i;
    EXPECT_EQ(Window(0x9838), 0x40u);      // pattern on, checker bit 0 off
    EXPECT_EQ(Window(0x98A0), 1u);         // enabled, bits 2-1 clear
    EXPECT_EQ(Window(0x9808), 0xFFu);      // lanes enabled
    EXPECT_EQ(IeeeStopTest(Node), KOP_SUCCESS);
    EXPECT_EQ(Window(0x989C), 0xFFFF0FFFu);
    EXPECT_EQ(Window(0x9838), 0u);  // bits 7-5 and 0 cleared
    EXPECT_EQ(Window(0x98A0), 0u);
    EXPECT_EQ(Window(0x9808), 0u);
}

TEST_F(Ieee40gTest, UserPatternWithoutWordsWritesNoPattern) {
    ASSERT_NO_FATAL_FAILURE(Open());
    VREX_IEEE_TEST_RECORD record{};
    record.pattern[0] = 0x12345678;
    EXPECT_EQ(IeeeSetupTest(Node, 68, &record), KOP_SUCCESS);
    EXPECT_EQ(Window(0x980C), 0u);
    EXPECT_EQ(Window(0x989C), 0u);
}

// The built-in lane patterns: the words and their count, the checker-control word and, for the
// clock patterns, the top bits of the port's lane control (0xC100 on function 0).
TEST_F(Ieee40gTest, BuiltInLanePatternsPerType) {
    constexpr uint32_t kOnes = 0xFFFFFFFF;
    struct Case {
        uint32_t type;
        uint32_t count;  // 0x989C bits 15-12
        uint32_t words[6];
        uint32_t checker;  // 0x9838
        uint32_t control;  // 0xC100
    };
    const Case cases[] = {
        {53, 0, {}, 0, 0xE0000000},
        {54, 0, {}, 0, 0xC0000000},
        {55, 5, {0x07C1F07C, 0x1F07C1F0, 0x7C1F07C1, 0xF07C1F07, 0xC1F07C1F, 0}, 0x40, 0},
        {56, 2, {0xAAAAAAAA, 0xAAAAAAAA}, 0x40, 0},
        {57, 2, {0xFF00FF00, 0xFF00FF00}, 0x40, 0},
        {65, 2, {}, 0x40, 0},
        {66, 5, {0x3F333815, 0x553F3338, 0x15553F33, 0x3815553F, 0x33381555, 0}, 0x40, 0},
        {67, 5, {0xFAC14FAC, 0x14FAC14F, 0xAC14FAC1, 0x4FAC14FA, 0xC14FAC14, 0}, 0x40, 0},
        {72, 4, {kOnes, kOnes}, 0x40, 0},
        {73, 8, {kOnes, kOnes, kOnes, kOnes}, 0x40, 0},
        // Checker patterns: bits 7-5 := 2, the pattern select in bits 4-2, bit 0 on.
        {58, 0, {}, 0x5D, 0},
        {59, 0, {}, 0x41, 0},
        {63, 0, {}, 0x51, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        ASSERT_NO_FATAL_FAILURE(Open());
        VREX_IEEE_TEST_RECORD record{};
        EXPECT_EQ(IeeeSetupTest(Node, c.type, &record), KOP_SUCCESS);
        EXPECT_EQ(Window(0x989C) >> 12 & 0xF, c.count);
        for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(Window(0x980C + 4 * i), c.words[i]) << i;
        EXPECT_EQ(Window(0x9838), c.checker);
        EXPECT_EQ(Window(0xC100) & 0xE1000000, c.control);
        TearDown();
    }
}

TEST_F(Ieee40gTest, SerialLinkModeProgramsLaneRegisterAndBlocks) {
    struct Case {
        uint32_t mode;
        uint32_t lane_value;
        uint32_t lane_word;
        uint32_t c004;  // preset 0xF
    };
    for (const Case c : {Case{17, 0xDC44DCF3, 0x0484, 0}, Case{6, 0xD840DBCF, 0x0248, 0xF}}) {
        SCOPED_TRACE(c.mode);
        ASSERT_NO_FATAL_FAILURE(Open());
        Model().Poke(0x8C264, 0xFFFFFFFF);
        Model().Ieee.Window[0xC004] = 0xF;
        Model().Ieee.Window[0xC00C] = 0xF;
        EXPECT_EQ(IeeeProgramSerialLinkMode(Node->Handle, c.mode, 1), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(0x8C264), c.lane_value);
        for (uint32_t i = 0; i < 8; ++i) {
            EXPECT_EQ(Window(0x0814 + 0x1000 * i), c.lane_word) << i;
            EXPECT_EQ(Window(0x0A04 + 0x1000 * i), 1u) << i;
        }
        EXPECT_EQ(Window(0xC004), c.c004);
        EXPECT_EQ(Window(0xC00C), c.c004);
        TearDown();
    }
}

TEST_F(Ieee40gTest, UnprogrammedLinkModesAreRefusedWithoutWrites) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Model().Poke(0x8C260, 0x12345678);
    const uint32_t writes = Model().Ieee.WindowWrites;
    for (const uint32_t mode : {10u, 99u}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(IeeeProgramSerialLinkMode(Node->Handle, mode, 0), KOP_NOT_IMPLEMENTED);
        EXPECT_EQ(Model().Peek(0x8C260), 0x12345678u);
        EXPECT_EQ(Model().Ieee.WindowWrites, writes);
    }
    EXPECT_EQ(IeeeProgramSerialLinkMode(Node->Handle, 0, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Ieee.WindowWrites, writes);
}

TEST_F(Ieee40gTest, CopperPhyModeAndItsStop) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Model().PhyRegisters[0x10002] = 0x0154;  // a 10GBASE-T PHY behind the port
    Model().PhyRegisters[0x10084] = 0x0123;
    Model().PhyRegisters[0x1DC501] = 0x0003;
    const uint32_t lane = Model().Peek(0x8C260);
    VREX_IEEE_TEST_RECORD record{};
    record.link_mode = 17;  // not programmed behind a copper PHY
    EXPECT_EQ(IeeeSetupTest(Node, 22, &record), KOP_SUCCESS);
    EXPECT_EQ(Model().PhyRegisters[0x10084], 0x6123);
    EXPECT_EQ(Model().Peek(0x8C260), lane);
    EXPECT_EQ(IeeeStopTest(Node), KOP_SUCCESS);
    EXPECT_EQ(Model().PhyRegisters[0x10084], 0x0123);
    EXPECT_EQ(Model().PhyRegisters[0x1DC501], 0);
}

TEST_F(Ieee40gTest, SetupProgramsTheRecordsLinkModeOnFourLanes) {
    ASSERT_NO_FATAL_FAILURE(Open());
    VREX_IEEE_TEST_RECORD record{};
    record.link_mode = 29;  // XLAUI
    EXPECT_EQ(IeeeSetupTest(Node, 64, &record), KOP_SUCCESS);
    for (uint32_t lane = 0; lane < 4; ++lane) EXPECT_EQ(Model().Peek(0x8C260 + 4 * lane) & 0xC0000703, 0xC0000500) << lane;
    EXPECT_EQ(Model().Peek(0x8C270) & 0xC0000000, 0u);
    EXPECT_EQ(Window(0x0814), 0x0D90u);
    // The default pattern: two words of ones.
    EXPECT_EQ(Window(0x980C), 0xFFFFFFFFu);
    EXPECT_EQ(Window(0x9810), 0xFFFFFFFFu);
    EXPECT_EQ(Window(0x989C), 0x2000u);
    EXPECT_EQ(IeeeStopTest(Node), KOP_SUCCESS);
    EXPECT_EQ(Window(0x0814), 0u);  // bits 18-0 of the lane word
    EXPECT_EQ(Window(0x0A04), 0u);
}

constexpr const char* kSecondGenerationLine =
    "function 0:3:0.0 vendor=0x7A4E device=0x2030 subvendor=0x7A4E subdevice=0x0001 revision=1 model=brak "
    "bar0=mem64p:0xF0000000:0x800000 bar3=mem64p:0xF1000000:0x8000 caps=pm,msi,msix,pcie driver=brakd unit=0";

// The port with the external serial PHY: the PHY answers its identifier on I2C from the open.
constexpr const char* kSerialPhyLine =
    "function 0:3:0.0 vendor=0x7A4E device=0x2040 subvendor=0x7A4E subdevice=0x0001 revision=1 model=brak "
    "bar0=mem64p:0xF0000000:0x800000 bar3=mem64p:0xF1000000:0x8000 caps=pm,msi,msix,pcie driver=brakd unit=0";

TEST_F(Ieee40gTest, ExternalI2cPhyPatternAtEitherAddress) {
    struct Case {
        uint8_t address;
        uint32_t type;
        uint16_t r1896, r189c;  // the pattern word last written, the checker (type 57 only)
    };
    for (const Case c : {Case{0xBE, 59, 0x2041, 0}, Case{0xB0, 59, 0x2041, 0}, Case{0xBE, 57, 0x2002, 1}}) {
        const uint8_t address = c.address;
        SCOPED_TRACE(testing::Message() << int{address} << " type " << c.type);
        ASSERT_NO_FATAL_FAILURE(OpenNode(kSerialPhyLine, "", kFortyOpen));
        Model().PhyBus.CombinedAddress = address;
        VREX_IEEE_TEST_RECORD record{};
        EXPECT_EQ(IeeeSetupTest(Node, c.type, &record), KOP_SUCCESS);
        EXPECT_EQ(record.i2c_address, address);
        std::map<uint16_t, uint16_t>& regs = Model().PhyBus.CombinedRegisters;
        EXPECT_EQ(regs[0x12B4], 0x0259);
        EXPECT_EQ(regs[0x1298], 0x0B04);
        EXPECT_EQ(regs[0x1896], c.r1896);
        EXPECT_EQ(regs[0x189C], c.r189c);
        EXPECT_EQ(regs[0x188E], 0x19);
        EXPECT_EQ(regs[0x1892], 0x22);
        TearDown();
    }
}

// The stop of a port with the serial PHY: the PHY reloads (0xDEAD to its register 13), 50 ms pass
// and the PHY debug mode is left; the lanes are not the PHY's and stay as they are. Without an
// answer from the PHY its search's status comes back and nothing is written.
TEST_F(Ieee40gTest, SerialPhyStopReloadsThePhy) {
    struct Case {
        uint8_t address;  // where the PHY answers
        uint32_t status;
        uint32_t reloads;
    };
    for (const Case c : {Case{0xBE, KOP_SUCCESS, 1}, Case{0xB0, KOP_SUCCESS, 1}, Case{0x80, KOP_NOT_IMPLEMENTED, 0}}) {
        SCOPED_TRACE(c.address);
        ASSERT_NO_FATAL_FAILURE(OpenNode(kSerialPhyLine, "", kFortyOpen));
        emu::EmuCortinaEeprom* phy = emu::BrakCortinaPhy(Model());
        ASSERT_NE(phy, nullptr);
        Model().PhyBus.CombinedAddress = c.address;
        Model().Ieee.Window[0x9808] = 0xFF;
        Model().PhyDebug = 0x5A;
        const uint64_t start = Host->host().NowNanoseconds();
        EXPECT_EQ(IeeeStopTest(Node), c.status);
        EXPECT_EQ(phy->Reloads, c.reloads);
        EXPECT_EQ(Window(0x9808), 0xFFu);
        if (c.reloads != 0) {
            EXPECT_EQ(Model().PhyBus.CombinedRegisters[13], 0xDEAD);
            EXPECT_GE(Host->host().NowNanoseconds() - start, 50 * 1000000ull);
            EXPECT_EQ(Model().PhyDebug, 0);
        }
        EXPECT_EQ(Node->Handle->PhyInterfaceHeld, 0);
        TearDown();
    }
}

TEST_F(Ieee40gTest, WithoutTheI2cPhyTheSidebandPatternIsSetUp) {
    // A plain second-generation port: no serial PHY answers at either address.
    ASSERT_NO_FATAL_FAILURE(OpenNode(kSecondGenerationLine, "", kFortyOpen));
    std::map<uint32_t, uint32_t>& sideband = Model().PhyBus.Sideband;
    sideband[0x4E50] = 0x117;
    sideband[0x4EB0] = 0x1234;
    VREX_IEEE_TEST_RECORD record{};
    EXPECT_EQ(IeeeSetupTest(Node, 56, &record), KOP_SUCCESS);
    EXPECT_EQ(record.i2c_address, 0);
    EXPECT_EQ(sideband[0x420C], 0x40048400u);
    EXPECT_EQ(sideband[0x4E50], 0x903u);
    EXPECT_EQ(sideband[0x4EA8], 0xAAAAAAAAu);
    EXPECT_EQ(sideband[0x4EB0], 0u);
}

TEST_F(Ieee40gTest, FieldAccessThroughTheWindow) {
    ASSERT_NO_FATAL_FAILURE(Open());
    KOP_ADAPTER_HANDLE handle = Node->Handle;
    Model().Ieee.Window[0x9838] = 0xAAAA5555;
    EXPECT_EQ(IeeeWriteRegisterField(handle, 0x9838, 11, 4, 0x1FF), KOP_SUCCESS);  // too wide: cut to the field
    EXPECT_EQ(Window(0x9838), 0xAAAA5FF5u);
    uint32_t value = 0;
    EXPECT_EQ(IeeeReadRegisterField(handle, 0x9838, 31, 16, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0xAAAAu);
    EXPECT_EQ(IeeeWriteRegisterField(handle, 0x9838, 31, 0, 0x01020304), KOP_SUCCESS);
    EXPECT_EQ(Window(0x9838), 0x01020304u);
    EXPECT_EQ(IeeeWriteRegisterField(handle, 0x9838, 3, 4, 0), KOP_INVALID_PARAMETER);

    // The window never shows the address: a narrow field is not merged into an unread value.
    Model().Ieee.StaleAddress = 0x1234;
    const uint32_t writes = Model().Ieee.WindowWrites;
    const uint64_t start = Host->host().NowNanoseconds();
    EXPECT_EQ(IeeeWriteRegisterField(handle, 0x9838, 7, 0, 0x55), KOP_TIMEOUT_ERROR);
    EXPECT_GE(Host->host().NowNanoseconds() - start, 10 * 1000000ull);  // ten attempts, 1 ms each
    EXPECT_EQ(IeeeReadRegisterField(handle, 0x9838, 7, 0, &value), KOP_TIMEOUT_ERROR);
    EXPECT_EQ(Model().Ieee.WindowWrites, writes);
    EXPECT_EQ(Window(0x9838), 0x01020304u);
}

}  // namespace ieee10g_test

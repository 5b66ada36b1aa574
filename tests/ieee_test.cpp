// The IEEE test-mode runner on emulated adapters opened through the diagnostics library: the wait
// for the stop flag (set from an event on the virtual clock or from the tool's interval timer),
// set-ups not available in this build, the stop of the embedded platform, the transmit phase, the
// forced-link set-up and the 10G MAC test-mode bits.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "devices/dravo/dravodata.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravophy.h"
#include "ieee.h"
#include "ieee_10g.h"
#include "support/vrexfamilynode.h"

namespace ieee_test {

constexpr uint32_t kIeeeOpen = VREX_INIT_TXRX | KOP_INIT_EEPROM | KOP_INIT_FLASH;
constexpr uint64_t kMs = 1000000;

std::string DravoLine(uint16_t device) {
    char line[256];
    std::snprintf(line, sizeof(line),
                  "function 0:3:0.0 vendor=0x7A4E device=0x%04X subvendor=0x7A4E subdevice=0x0001 revision=1 "
                  "model=dravo bar0=mem32:0xF0000000:0x40000 bar1=mem32:0xF1000000:0x4000 caps=pm,msi,msix,pcie",
                  device);
    return line;
}
constexpr uint16_t kNeritSfp = 0x3027;
constexpr uint16_t kEmbeddedPlatform = 0x3077;
constexpr const char* kVeskLine =
    "function 0:3:0.0 vendor=0x7A4E device=0x3200 model=vesk bar0=mem32:0xF0000000:0x20000 "
    "bar1=mem32:0xF1000000:0x80000";

class IeeeRunnerTest : public VrexFamilyNodeTest {
protected:
    void OpenDravo(uint16_t device = kNeritSfp, const std::string& keys = "") {
        OpenNode(DravoLine(device), keys, kIeeeOpen);
    }
    void TearDown() override {
        if (Node != nullptr && Node->Handle != nullptr) {
            EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        }
        VrexFamilyNodeTest::TearDown();
    }
    uint64_t Now() { return Host->host().NowNanoseconds(); }
    // The stop flag turns 1 `after` nanoseconds of virtual time from now; answers that moment.
    uint64_t StopAfter(uint64_t after) {
        const uint64_t at = Now() + after;
        Host->host().ScheduleAt(at, [this] { Stop = 1; });
        return at;
    }
    emu::EmuDravoModel& Dravo() { return ModelAt<emu::EmuDravoModel>(); }

    int32_t Stop = 0;
};

TEST_F(IeeeRunnerTest, ModuleWithoutSetUpAnswersNotImplementedAfterTheFlag) {
    // The first 10G family (module 2) has no set-up: both runners still hold until the flag.
    ASSERT_NO_FATAL_FAILURE(OpenNode(kVeskLine, "", kIeeeOpen));
    for (const bool until_stopped : {false, true}) {
        SCOPED_TRACE(until_stopped ? "until stopped" : "run");
        Stop = 0;
        const uint64_t at = StopAfter(3 * kMs);
        const uint32_t status =
            until_stopped ? VrexIeeeRunTestUntilStopped(Node, 68, 0xAAAAAAAA, 0x55555555, &Stop) : VrexIeeeRunTest(Node, 20, &Stop);
        EXPECT_EQ(status, KOP_NOT_IMPLEMENTED);
        EXPECT_EQ(Stop, 1);
        EXPECT_GE(Now(), at);
        EXPECT_LT(Now(), at + kMs);
    }
}

void IeeeTimerStop(void* context) { *static_cast<int32_t*>(context) = 1; }

TEST_F(IeeeRunnerTest, ToolEndsTheWaitFromItsIntervalTimer) {
    ASSERT_NO_FATAL_FAILURE(OpenNode(kVeskLine, "", kIeeeOpen));
    const uint32_t period = 40;
    uint32_t timer = 0;
    ASSERT_EQ(KopRegisterTimerCallback(IeeeTimerStop, &period, &Stop, &timer), KOP_SUCCESS);
    const uint64_t start = Now();
    EXPECT_EQ(VrexIeeeRunTest(Node, 16, &Stop), KOP_NOT_IMPLEMENTED);
    const uint64_t held = Now() - start;
    EXPECT_EQ(KopUnregisterTimerCallback(timer), KOP_SUCCESS);
    EXPECT_GE(held, 40 * kMs);
    EXPECT_LT(held, 41 * kMs);
}

TEST_F(IeeeRunnerTest, NullNodeOrFlagIsRefused) {
    int32_t stop = 1;
    EXPECT_EQ(VrexIeeeRunTest(nullptr, 1, &stop), KOP_INVALID_PARAMETER);
    EXPECT_EQ(VrexIeeeRunTestUntilStopped(nullptr, 1, 0, 0, &stop), KOP_INVALID_PARAMETER);
    ASSERT_NO_FATAL_FAILURE(OpenDravo());
    EXPECT_EQ(VrexIeeeRunTest(Node, 1, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(VrexIeeeRunTestUntilStopped(Node, 1, 0, 0, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(IeeeRunnerTest, TypeZeroOnlyStopsAndAnswersTheLocation) {
    ASSERT_NO_FATAL_FAILURE(OpenDravo());
    VREX_IEEE_TEST_RECORD record{};
    const uint64_t start = Now();
    EXPECT_EQ(IeeeSetupTest(Node, 0, &record), KOP_SUCCESS);
    EXPECT_EQ(record.test_type, 0u);
    EXPECT_EQ(record.txrx_mode, 0u);
    EXPECT_LT(Now() - start, 301 * kMs);  // the 10G stop's 300 ms settle, no wait for the flag
}

TEST_F(IeeeRunnerTest, EmbeddedPlatformStopReturnsTheSidebandPortToRest) {
    ASSERT_NO_FATAL_FAILURE(OpenDravo(kEmbeddedPlatform));
    emu::EmuDravoSideband& sideband = emu::DravoSideband(Dravo());
    constexpr uint32_t kRegisters[] = {108, 268, 260, 256};
    for (const uint32_t reg : kRegisters) sideband.Registers[2ull << 32 | reg] = 0x1234;
    const uint32_t before = sideband.Transactions;
    StopAfter(kMs);
    // Its serial set-up writes the pattern through the sideband; the stop puts port 2 to rest.
    EXPECT_EQ(VrexIeeeRunTestUntilStopped(Node, 55, 0, 0, &Stop), KOP_SUCCESS);
    EXPECT_GT(sideband.Transactions - before, 6u);
    EXPECT_EQ(sideband.Registers[0x4EA8], 0x07C1F07Cu);
    for (const uint32_t reg : kRegisters) EXPECT_EQ(sideband.Registers[2ull << 32 | reg], 0u) << reg;
    // The stop alone: the four registers cleared and the control register pulsed.
    for (const uint32_t reg : kRegisters) sideband.Registers[2ull << 32 | reg] = 0x1234;
    const uint32_t stop_before = sideband.Transactions;
    EXPECT_EQ(IeeeStopTest(Node), KOP_SUCCESS);
    EXPECT_EQ(sideband.Transactions - stop_before, 6u);
    for (const uint32_t reg : kRegisters) EXPECT_EQ(sideband.Registers[2ull << 32 | reg], 0u) << reg;
}

TEST_F(IeeeRunnerTest, Port2SidebandPatternPerType) {
    ASSERT_NO_FATAL_FAILURE(OpenDravo(kEmbeddedPlatform));
    emu::EmuDravoSideband& sideband = emu::DravoSideband(Dravo());
    struct Case {
        uint32_t Type, Mode, Low, High, Control, Lane;
        uint32_t Writes;
    };
    // Registers 0x100, 0x110, 0x114, 0x104 and 0x10C of port 2 after each type; 0 = not written.
    constexpr Case kCases[] = {
        {53, 0xBF000000, 0, 0, 0x8F000800, 0xF00003FF, 4},
        {54, 0xAF000000, 0, 0, 0x8F000800, 0xF00003FF, 4},
        {55, 0x8F000000, 0x3E0F83E0, 0x3E0, 0x8F000800, 0xF00003FF, 6},
        {56, 0x8F000000, 0x2AAAAAAA, 0x2AA, 0x8F000800, 0xF00003FF, 6},
        {60, 0x8F000000, 0, 0, 0x8F000800, 0xF003F0AA, 10},
        {57, 0, 0, 0, 0, 0, 1},  // a type of the lanes, not of this port: only the select
        {61, 0, 0, 0, 0, 0, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.Type);
        for (const uint32_t reg : {0x6Cu, 0x100u, 0x104u, 0x10Cu, 0x110u, 0x114u}) sideband.Registers[2ull << 32 | reg] = 0;
        const uint32_t before = sideband.Transactions;
        EXPECT_EQ(IeeeSetupPort2SidebandPattern(Node->Handle, c.Type), KOP_SUCCESS);
        EXPECT_EQ(sideband.Transactions - before, c.Writes);
        EXPECT_EQ(sideband.Registers[2ull << 32 | 0x6C], 1u);
        EXPECT_EQ(sideband.Registers[2ull << 32 | 0x100], c.Mode);
        EXPECT_EQ(sideband.Registers[2ull << 32 | 0x110], c.Low);
        EXPECT_EQ(sideband.Registers[2ull << 32 | 0x114], c.High);
        EXPECT_EQ(sideband.Registers[2ull << 32 | 0x104], c.Control);
        EXPECT_EQ(sideband.Registers[2ull << 32 | 0x10C], c.Lane);
    }
}

// The embedded platforms' lane patterns through the sideband, from the registers as a driver left
// them (0x4E08 and 0x4E3C all ones, 0x4E50 0x117): the x platform (0x00030005) with its KR
// preamble (the second write of 0x420C restarts the internal PHY's link: bit 31 reads clear), the
// a platform (0x00030006) with its own block.
TEST_F(IeeeRunnerTest, EmbeddedSidebandPatternPerPlatformAndType) {
    constexpr uint16_t kPlatformX = 0x3073, kPlatformA = 0x3082;
    struct Case {
        uint16_t Device;
        uint32_t Type, LinkMode;
        uint32_t R420C, R4224, R4E08, R4E3C, R4E50, R4264, R4294;
        uint32_t Words = 0;  // pattern words written from 0x4EA8 (the rest cleared)
    };
    constexpr uint32_t kPrbs[] = {0x07C1F07C, 0x1F07C1F0, 0x7C1F07C1, 0xF07C1F07, 0xC1F07C1F};
    constexpr Case kCases[] = {
        {kPlatformX, 57, 0, 0, 0x200000, 0x01000000, 0x8, 0x3, 0, 0},
        {kPlatformX, 57, 17, 0x40000400, 0x600000, 0x01000000, 0x8, 0x3, 0, 0},
        {kPlatformX, 62, 0, 0, 0x200000, 0xFEFFFFFF, 0x80, 0x13, 0x100, 0x120100},
        {kPlatformX, 60, 0, 0, 0x200000, 0xFEFFFFFF, 0x80, 0x11, 0x100, 0x120100},
        {kPlatformX, 55, 0, 0, 0x200000, 0xFEFFFFFF, 0x80, 0x2903, 0, 0, 5},
        {kPlatformA, 55, 0, 0x40048400, 0x400000, 0xFEFFFFFF, 0x80, 0x2903, 0, 0, 5},
        {kPlatformA, 57, 0, 0x40048400, 0x400000, 0xFFFFFFFF, 0x8, 0x3, 0, 0},
        {kPlatformA, 62, 0, 0x40048400, 0x400000, 0xFEFFFFFF, 0x80, 0x13, 0, 0},
        {kPlatformA, 59, 0, 0x40048400, 0x400000, 0xFEFFFFFF, 0x80, 0x10, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device << std::dec << " type " << c.Type << " mode "
                                        << c.LinkMode);
        ASSERT_NO_FATAL_FAILURE(OpenDravo(c.Device));
        emu::EmuDravoSideband& sideband = emu::DravoSideband(Dravo());
        std::map<uint64_t, uint32_t>& regs = sideband.Registers;
        const uint32_t restarts = sideband.Restarts;
        regs[0x4E08] = 0xFFFFFFFF;
        regs[0x4E3C] = 0xFF;
        regs[0x4E50] = 0x117;
        VREX_IEEE_TEST_RECORD record{};
        record.link_mode = c.LinkMode;
        EXPECT_EQ(IeeeSetupTest(Node, c.Type, &record), KOP_SUCCESS);
        EXPECT_EQ(regs[0x420C], c.R420C);
        EXPECT_EQ(sideband.Restarts - restarts, c.LinkMode == 17 ? 1u : 0u);
        EXPECT_EQ(regs[0x4224], c.R4224);
        EXPECT_EQ(regs[0x4E08], c.R4E08);
        EXPECT_EQ(regs[0x4E3C], c.R4E3C);
        EXPECT_EQ(regs[0x4E50], c.R4E50);
        EXPECT_EQ(regs[0x4264], c.R4264);
        EXPECT_EQ(regs[0x4294], c.R4294);
        for (uint32_t i = 0; i < 11; ++i) EXPECT_EQ(regs[0x4EA8 + 4 * i], i < c.Words ? kPrbs[i] : 0u) << i;
        // Only the FPGA platform's stop returns the port-2 registers to rest.
        IeeeStopTest(Node);
        EXPECT_EQ(regs.count(2ull << 32 | 260), 0u);
        TearDown();
    }
}

TEST_F(IeeeRunnerTest, TransmitPhaseSendsFramesUntilTheFlag) {
    ASSERT_NO_FATAL_FAILURE(OpenDravo(kNeritSfp, "links=0x70000000"));
    VREX_IEEE_TEST_RECORD record{};
    record.txrx_mode = VREX_IEEE_TXRX_TRANSMIT_FRAMES;
    record.frame_size = 64;  // smaller than the builder's frame buffer
    record.frame_format = 1;
    const uint64_t before = Dravo().Data->FramesSent;
    const uint64_t at = StopAfter(5 * kMs);
    EXPECT_EQ(IeeeTransmitReceive(Node, &record, &Stop), KOP_SUCCESS);
    EXPECT_GE(Now(), at);
    EXPECT_NE(record.frame_size, 0u);
    EXPECT_GT(Dravo().Data->FramesSent, before);
}

TEST_F(IeeeRunnerTest, ForcedLinkSetUpFillsTheRecordPerType) {
    struct Case {
        uint32_t type;
        uint32_t preset_speed;
        uint32_t speed, size, kind, format, a, b, c, d, autoneg, txrx, test_type;
    };
    const Case cases[] = {
        {2, 0, 1, 512, 1, 1, 1, 2, 2, 2, 1, 3, 2},
        {5, 0, 1, 1500, 0, 1, 1, 2, 2, 2, 1, 3, 5},  // format 1: a new frame after each one sent
        {6, 0, 1, 777, 9, 9, 2, 2, 2, 2, 1, 4, 6},  // frame fields kept
        {7, 0, 1, 1500, 1, 1, 2, 2, 2, 2, 1, 3, 7},
        {8, 0, 1, 777, 9, 9, 2, 2, 2, 2, 2, 1, 8},
        {9, 0, 1, 1500, 0, 11, 1, 2, 2, 2, 1, 3, 9},
        {10, 0, 8, 512, 9, 10, 1, 1, 1, 2, 0, 3, 10},
        {12, 0, 8, 64, 9, 9, 1, 1, 2, 1, 0, 3, 12},
        {14, 0, 8, 777, 9, 9, 2, 2, 2, 2, 0, 4, 14},
        {17, 0, 32, 777, 9, 9, 0, 0, 0, 0, 0, 0, 17},
        {25, 128, 128, 777, 9, 9, 2, 2, 2, 2, 0, 1, 0},
    };
    ASSERT_NO_FATAL_FAILURE(OpenDravo());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        VREX_IEEE_TEST_RECORD r{};
        r.frame_size = 777;
        r.frame_kind = 9;
        r.frame_format = 9;
        r.speed_duplex = c.preset_speed;
        const uint64_t start = Now();
        EXPECT_EQ(GenericSetupIeeeTest(Node, c.type, &r), KOP_SUCCESS);
        EXPECT_GE(Now() - start, 250 * kMs);
        EXPECT_EQ(r.speed_duplex, c.speed);
        EXPECT_EQ(r.frame_size, c.size);
        EXPECT_EQ(r.frame_kind, c.kind);
        EXPECT_EQ(r.frame_format, c.format);
        EXPECT_EQ(r.option_a, c.a);
        EXPECT_EQ(r.option_b, c.b);
        EXPECT_EQ(r.option_c, c.c);
        EXPECT_EQ(r.option_d, c.d);
        EXPECT_EQ(r.autoneg, c.autoneg);
        EXPECT_EQ(r.txrx_mode, c.txrx);
        EXPECT_EQ(r.test_type, c.test_type);
    }
}

TEST_F(IeeeRunnerTest, MacTestModeBitsFollowTheFlagBytes) {
    ASSERT_NO_FATAL_FAILURE(OpenDravo());
    constexpr uint32_t kReg = 0x42B8;
    Dravo().Poke(kReg, 0x0C000081);  // bits 26 and 27 set, and bits outside the four
    EXPECT_EQ(VrexIeeeSetMacTestModeBits(Node, 0x01000001), KOP_SUCCESS);
    EXPECT_EQ(Dravo().Peek(kReg), 0x12000081u);
    uint8_t flags[4] = {9, 9, 9, 9};
    EXPECT_EQ(VrexIeeeGetMacTestModeBits(Node, &flags[0], &flags[1], &flags[2], &flags[3]), KOP_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(flags, flags + 4), (std::vector<uint8_t>{1, 0, 0, 1}));
    EXPECT_EQ(VrexIeeeSetMacTestModeBits(Node, 0x00010100), KOP_SUCCESS);
    EXPECT_EQ(Dravo().Peek(kReg), 0x0C000081u);
}

TEST_F(IeeeRunnerTest, MacTestModeBitsAreOnlyForThe10GFamily) {
    ASSERT_NO_FATAL_FAILURE(OpenNode(kVeskLine, "", kIeeeOpen));
    uint8_t flags[4] = {9, 9, 9, 9};
    EXPECT_EQ(VrexIeeeGetMacTestModeBits(Node, &flags[0], &flags[1], &flags[2], &flags[3]), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(std::vector<uint8_t>(flags, flags + 4), (std::vector<uint8_t>{9, 9, 9, 9}));
    EXPECT_EQ(VrexIeeeSetMacTestModeBits(Node, 0x01010101), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(VrexIeeeSetMacTestModeBits(nullptr, 0), KOP_INVALID_PARAMETER);
}

}  // namespace ieee_test

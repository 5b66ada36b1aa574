// The MDIO slave driven by pins (emumdiobits.h): clause 22 frames clocked bit by bit onto an MDIO
// bus's PHY, and the frames it refuses.
#include "devices/emumdiobits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "devices/emumdio.h"

namespace emumdiobits_test {

namespace {

using emu::EmuMdioBits;

class EmuMdioBitsTest : public ::testing::Test {
protected:
    EmuMdioBitsTest() {
        Bus.Plug(0, 1, Phy);
        Phy->Registers[2] = 0x0141;
    }

    // One clock with the host driving `bit`, sampled on the rising edge.
    void Send(bool bit) {
        Pins.Pins(false, bit, true);
        Pins.Pins(true, bit, true);
        Pins.Pins(false, bit, true);
    }
    void Send(uint32_t value, uint32_t count) {
        for (uint32_t i = count; i-- > 0;) Send((value >> i & 1) != 0);
    }
    // One clock with the line released; the level read just after the rising edge.
    bool Clock() {
        Pins.Pins(true, false, false);
        const bool level = Pins.Mdio();
        Pins.Pins(false, false, false);
        return level;
    }
    // A read as a host clocks it: the turnaround clock, 16 data clocks, one closing clock.
    uint16_t Receive() {
        Clock();
        uint16_t value = 0;
        for (int i = 0; i < 16; ++i) value = static_cast<uint16_t>(value << 1 | (Clock() ? 1 : 0));
        Clock();
        return value;
    }

    emu::EmuMdioBus Bus;
    std::shared_ptr<emu::EmuRegisterPhy> Phy = std::make_shared<emu::EmuRegisterPhy>();
    EmuMdioBits Pins{Bus, 0};
};

TEST_F(EmuMdioBitsTest, ReadFrame_AnswersTheRegisterHighestBitFirst) {
    Send(0xFFFFFFFF, 32);
    Send(0x1800 | 1 << 5 | 2, 14);
    EXPECT_EQ(Receive(), 0x0141);
    EXPECT_EQ(Pins.Frames, 1u);
    EXPECT_EQ(Pins.Last.Preamble, 32u);
    EXPECT_EQ(Pins.Last.Command, 14u);
    EXPECT_EQ(Pins.Last.Turnaround, 1u);
    EXPECT_EQ(Pins.Last.Data, 16u);
    EXPECT_EQ(Pins.Last.Closing, 1u);
    EXPECT_TRUE(Pins.Mdio());  // released: pulled up
}

TEST_F(EmuMdioBitsTest, WriteFrame_ReachesThePhy) {
    Send(0xFFFFFFFF, 32);
    Send(0x50020000u | 16u << 18 | 1u << 23 | 0xBEEF, 32);
    EXPECT_EQ(Phy->Read22(16), 0xBEEF);
    EXPECT_EQ(Pins.Frames, 1u);
    EXPECT_FALSE(Pins.Last.Read);
}

// Frames the slave gives up: nothing reaches the PHY, and the next good frame is served.
TEST_F(EmuMdioBitsTest, BadFrames_Dropped) {
    struct Case {
        const char* Name;
        uint32_t Preamble;
        uint32_t Frame;  // a 32-bit write frame
    };
    const Case cases[] = {
        {"31 preamble ones", 31, 0x50020000u | 16u << 18 | 1u << 23 | 0xBEEF},
        {"clause 45 start code", 32, 0x10020000u | 16u << 18 | 1u << 23 | 0xBEEF},
        {"write turnaround 11", 32, 0x50030000u | 16u << 18 | 1u << 23 | 0xBEEF},
        {"operation 00", 32, 0x40020000u | 16u << 18 | 1u << 23 | 0xBEEF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Phy->Registers.erase(16);
        const uint32_t dropped = Pins.DroppedFrames;
        Send(0xFFFFFFFF, c.Preamble);
        Send(c.Frame, 32);
        EXPECT_EQ(Pins.DroppedFrames, dropped + 1);
        EXPECT_EQ(Pins.Frames, 0u);
        EXPECT_EQ(Phy->Read22(16), 0);
    }
    Send(0xFFFFFFFF, 32);
    Send(0x1800 | 1 << 5 | 2, 14);
    EXPECT_EQ(Receive(), 0x0141);
}

// MDC held still moves nothing, whatever MDIO does.
TEST_F(EmuMdioBitsTest, NoClock_NothingSampled) {
    for (int i = 0; i < 64; ++i) Pins.Pins(false, (i & 1) != 0, true);
    EXPECT_EQ(Pins.RisingEdges, 0u);
    Send(0xFFFFFFFF, 32);
    Send(0x1800 | 1 << 5 | 2, 14);
    EXPECT_EQ(Receive(), 0x0141);
    EXPECT_EQ(Pins.Last.Preamble, 32u);
}

}  // namespace

}  // namespace emumdiobits_test

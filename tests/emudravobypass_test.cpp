// The emulated bypass controller behind ESDP of the 10G bypass adapters (emu/devices/dravo/
// dravobypass.h): where it is, and how it frames the serial line.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "devices/dravo/dravobypass.h"
#include "devices/dravo/dravomodel.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emudravobypass_test {

using namespace emu;

namespace {

constexpr uint32_t kEsdp = 0x00020;
// Tovik's line: data to the controller, clock, data from it; the two outputs' direction bits.
constexpr uint32_t kOut = 0x1, kClock = 0x4, kIn = 0x2, kOutputs = 0x0500;

class DravoBypassModelTest : public ::testing::Test {
protected:
    void Start(uint16_t device, int functions = 1) {
        std::string text = "machine name=bench\n";
        for (int f = 0; f < functions; ++f) {
            char line[256];
            std::snprintf(line, sizeof(line),
                          "function 0:6:0.%d vendor=0x7A4E device=0x%04X bar0=mem32:0x%X:0x20000 model=dravo\n", f,
                          device, 0xD0000000u + (static_cast<uint32_t>(f) << 20));
            text += line;
        }
        Host = std::make_unique<TestHost>(text);
        ASSERT_EQ(Host->host().MachineError(), "");
    }
    EmuDravoModel& Model(uint32_t function = 0) {
        return static_cast<EmuDravoModel&>(*Host->host().Component<EmuPciBus>().Find(0, 6, 0, function)->Model);
    }
    void Pins(uint32_t value) { Model().WriteDword(kEsdp, kOutputs | value); }
    // A frame of the command's top `bits` bits; the bits read back on the controller's pin.
    uint32_t Frame(uint32_t command, int bits = 32) {
        Pins(kClock | kOut);
        Pins(kClock);
        Pins(0);
        uint32_t answer = 0;
        for (int bit = 31; bit > 31 - bits; --bit) {
            const uint32_t out = (command >> bit) & 1 ? kOut : 0;
            Pins(out);
            Pins(out | kClock);
            Pins(out);
            answer = answer << 1 | ((Model().ReadDword(kEsdp) & kIn) != 0 ? 1 : 0);
        }
        Pins(kClock);
        Pins(kClock | kOut);
        return answer;
    }

    std::unique_ptr<TestHost> Host;
};

}  // namespace

TEST_F(DravoBypassModelTest, OnlyTheBypassDevicesFunctionZeroHasAController) {
    Start(0x3003, 2);
    EXPECT_NE(DravoBypass(Model(0)), nullptr);
    EXPECT_EQ(DravoBypass(Model(1)), nullptr);
    Model(1).WriteDword(kEsdp, 0x0506);
    EXPECT_EQ(Model(1).ReadDword(kEsdp), 0x0506u);
    Host.reset();
    Start(0x3040);
    EXPECT_EQ(DravoBypass(Model()), nullptr);
}

TEST_F(DravoBypassModelTest, FullFrameCarriedOut_ShortFrameIgnored_AnswerOnlyOnAnUndrivenPin) {
    Start(0x3003);
    EmuDravoBypass& c = *DravoBypass(Model());
    Frame(0x20001230, 30);  // the stop's clock edge samples one more: 31 bits
    EXPECT_EQ(c.Frames, 0u);
    EXPECT_EQ(c.Status, 0u);
    Frame(0x20001231);
    EXPECT_EQ(c.Frames, 1u);
    EXPECT_EQ(c.Status, 0x1231u);
    EXPECT_EQ(Frame(0) & 0x3FFFFFFF, 0x1235u);  // bit 2: the answer is current
    // The last answer bit (1) stays on the pin; with its direction bit set, software drives the pin.
    Model().WriteDword(kEsdp, kOutputs);
    EXPECT_EQ(Model().ReadDword(kEsdp) & kIn, kIn);
    Model().WriteDword(kEsdp, kOutputs | 0x200);
    EXPECT_EQ(Model().ReadDword(kEsdp) & kIn, 0u);
}

}  // namespace emudravobypass_test

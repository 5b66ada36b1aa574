// The 10G module's register paths as the public register calls see them: the window, the CSR
// window in configuration space and I/O ports each reach the whole register window and nothing
// past it; the switch to I/O access; a blink of the adapter LED.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kop.h"
#include "support/dravomodule.h"

namespace dravoregs_test {

constexpr uint32_t kNvm = KOP_INIT_EEPROM | KOP_INIT_FLASH;
constexpr uint32_t kLedControl = 0x00200;

class DravoRegsTest : public DravoModuleTest {};

TEST_F(DravoRegsTest, EveryPath_AcceptsTheLastDwordOfTheWindowAndRefusesWhatRunsPastIt) {
    struct Case {
        const char* Name;
        uint16_t Device;
        std::string Keys;
        bool IoBar;
        uint32_t Window;
    } cases[] = {
        {"Tovik window", kDravoTovikDevice, "", false, 0x20000},
        {"Sarvo window", kDravoSarvoDevice, "", false, 0x40000},
        {"Tovik CSR window", kDravoTovikDevice, "window_fault=ones", false, 0x20000},
        {"Tovik I/O ports", kDravoTovikDevice, "window_fault=ones csr_fault=silent", true, 0x20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenModule({.Device = c.Device, .Keys = c.Keys, .IoBar = c.IoBar, .InitFlags = kNvm}), KOP_SUCCESS);
        uint32_t value = 0;
        EXPECT_EQ(KopWriteMacRegister32(Handle, c.Window - 4, 0x12345678), KOP_SUCCESS);
        EXPECT_EQ(KopReadMacRegister32(Handle, c.Window - 4, &value), KOP_SUCCESS);
        EXPECT_EQ(value, 0x12345678u);
        for (uint32_t offset : {c.Window - 3, c.Window - 1, c.Window, 0xFFFFFFFCu}) {
            SCOPED_TRACE(offset);
            EXPECT_EQ(KopReadMacRegister32(Handle, offset, &value), KOP_INVALID_MAC_REGISTER);
            EXPECT_EQ(KopWriteMacRegister32(Handle, offset, 0), KOP_INVALID_MAC_REGISTER);
        }
        CloseModule();
    }
}

// The CSR-window probe reads EEPROM word 6 through the read register, then the word two past the
// block it points to.
TEST_F(DravoRegsTest, CsrProbe_ReadsThePcieBlockPointerThenItsSecondWord) {
    ASSERT_EQ(OpenModule({.Keys = "window_fault=ones", .InitFlags = kNvm}), KOP_SUCCESS);
    ASSERT_EQ(Handle->InitFlags & KOP_DRAVO_ACCESS_MODE, KOP_DRAVO_ACCESS_CSR);
    const uint16_t pointer = Model().Adapter().Word(6);
    const uint32_t before = Model().Nvm.EerdCommands;
    EXPECT_TRUE(KopIsPciCsrSupported(Handle));
    EXPECT_EQ(Model().Nvm.EerdCommands - before, 2u);
    EXPECT_EQ(Model().Nvm.EerdWord, pointer + 2u);
}

// The adapter LED is LED 2, except on SarvoEM_x (LED 0) and on SarvoEM_a, where only the PHYs of
// the 0x0154024x identifiers use LED 2.
TEST_F(DravoRegsTest, ToggleLed_TheLedOfTheDeviceKind) {
    const struct {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        uint32_t Shift;  // of the LED's byte in the LED control register
    } cases[] = {
        {"Tovik", kDravoTovikDevice, "", 16},
        {"Sarvo", kDravoSarvoDevice, "", 16},
        {"SarvoEM_x KR", 0x3070, "", 0},
        {"SarvoEM_x 10GBASE-T", 0x3075, "", 0},
        {"SarvoEM_a KR", 0x3080, "", 0},
        {"SarvoEM_a 10GBASE-T", 0x3086, "", 0},
        {"SarvoEM_a 10GBASE-T, PHY 0x01540241", 0x3086, "phy_id=0x01540241", 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenModule({.Device = c.Device, .Keys = c.Keys, .InitFlags = kNvm}), KOP_SUCCESS);
        Model().Poke(kLedControl, 0);
        EXPECT_EQ(KopToggleAdapterLed(Handle, 1), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(kLedControl), 0xEu << c.Shift);
        EXPECT_EQ(KopToggleAdapterLed(Handle, 0), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(kLedControl), 0xFu << c.Shift);
        CloseModule();
    }
}

TEST_F(DravoRegsTest, IoMode_WithoutAnIoBase_FailsWithIoFailure) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    ASSERT_EQ(Handle->IoBase, 0);
    EXPECT_EQ(KopSetIoMode(Handle, 1, 0), KOP_SUCCESS);
    uint32_t value = 0;
    EXPECT_EQ(KopReadMacRegister32(Handle, 0x00008, &value), KOP_IO_FAILURE);
    EXPECT_EQ(KopWriteMacRegister32(Handle, 0x00008, 0), KOP_IO_FAILURE);
    // The second flag is not supported, but the switch is made all the same.
    EXPECT_EQ(KopSetIoMode(Handle, 0, 1), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopReadMacRegister32(Handle, 0x00008, &value), KOP_SUCCESS);
}

TEST_F(DravoRegsTest, IoMode_WithAnIoBase_ReachesTheRegistersThroughThePorts) {
    ASSERT_EQ(OpenModule({.IoBar = true}), KOP_SUCCESS);
    EXPECT_EQ(Handle->IoBase, kDravoIoBase);
    ASSERT_EQ(KopSetIoMode(Handle, 1, 0), KOP_SUCCESS);
    const uint32_t before = Model().IoAccesses;
    EXPECT_EQ(KopWriteMacRegister32(Handle, 0x05010, 0xA5A5), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(0x05010), 0xA5A5u);
    EXPECT_GT(Model().IoAccesses, before);
}

TEST_F(DravoRegsTest, Blink_OneSecondAt300Ms_TogglesFourTimesAndRestoresTheLedControl) {
    constexpr uint64_t kMs = 1000 * 1000;
    constexpr uint32_t kLedOn = 0xE, kLedOff = 0xF;  // modes of LED 2 (bits 19:16)
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    Model().Poke(kLedControl, 0x00001234);
    // LED 2's mode halfway through each interval, on the virtual clock.
    std::vector<uint32_t> modes;
    const uint64_t start = Now();
    for (uint64_t at : {150, 450, 750, 1050}) {
        Host->host().ScheduleAt(start + at * kMs,
                                [this, &modes] { modes.push_back((Model().Peek(kLedControl) >> 16) & 0xF); });
    }
    EXPECT_EQ(KopBlinkAdapterLed(Handle, 1, 300), KOP_SUCCESS);
    EXPECT_EQ(modes, (std::vector<uint32_t>{kLedOn, kLedOff, kLedOn, kLedOff}));
    EXPECT_EQ(Model().Peek(kLedControl), 0x00001234u);
}

TEST_F(DravoRegsTest, Blink_ForZeroSecondsOrZeroInterval_OnlyRestores) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    for (const auto& [seconds, interval] : {std::pair{0u, 300u}, std::pair{1u, 0u}}) {
        SCOPED_TRACE(seconds);
        Model().Poke(kLedControl, 0x00005678);
        const uint64_t start = Now();
        EXPECT_EQ(KopBlinkAdapterLed(Handle, seconds, interval), KOP_SUCCESS);
        EXPECT_LT(Now() - start, 300ull * 1000 * 1000);  // no interval waited
        EXPECT_EQ(Model().Peek(kLedControl), 0x00005678u);
    }
}

}  // namespace dravoregs_test

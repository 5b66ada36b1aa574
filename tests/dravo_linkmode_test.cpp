// Link modes of the 10G module through its slots, on adapters opened through module 3: read from and
// written to the auto-negotiation control registers on olvan and nerit, the firmware's PHY types on
// Ruvik, the supported lists, and the families without link modes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/halv/halvstate.h"
#include "kop.h"
#include "support/dravomodule.h"

namespace dravo_linkmode_test {

namespace {

constexpr uint16_t kOlvan = 0x3014, kNerit = 0x3027, kRuvik = 0x30A0;
constexpr uint32_t kAutoc = 0x042A0, kAutoc2 = 0x042A8;
constexpr uint32_t kTools = KOP_INIT_EEPROM | KOP_INIT_FLASH;

uint32_t Autoc(uint32_t lms, uint32_t pma, bool k) { return lms << 13 | pma << 7 | (k ? 1u << 9 : 0); }

class DravoLinkModeTest : public DravoModuleTest {
protected:
    std::vector<uint32_t> Supported(uint32_t* status) {
        // The first call tells the count, the second one fills the list.
        uint32_t modes[16] = {};
        uint32_t count = 0;
        *status = KopGetSupportedLinkMode(Handle, modes, &count);
        if (*status == KOP_NOT_ENOUGH_SPACE) *status = KopGetSupportedLinkMode(Handle, modes, &count);
        return std::vector<uint32_t>(modes, modes + (count <= 16 ? count : 0));
    }
    // The slot itself: the access layer's set dispatcher needs the mode's index in the supported list.
    uint32_t SetMode(uint32_t mode) { return Handle->Functions.SetLinkMode(Handle, mode, 0); }
    // The slot itself: the access layer's get dispatcher answers a mode of the media type for 0.
    uint32_t GetMode() { return Handle->Functions.GetLinkMode(Handle); }
    emu::EmuHalvPortLink& Port() { return Model().Ruvik->Adapter().Link.Port(0); }
};

TEST_F(DravoLinkModeTest, Get_FromTheRegistersPerFamily) {
    const struct {
        const char* Name;
        uint16_t Device;
        uint32_t Autoc, Autoc2;
        uint32_t Mode;
    } cases[] = {
        {"nerit LMS 3 SPMA 3", kNerit, Autoc(3, 0, false), 3u << 16, 0},
        {"nerit LMS 3 SPMA 2", kNerit, Autoc(3, 0, false), 2u << 16, 16},
        {"nerit LMS 3 SPMA 1", kNerit, Autoc(3, 0, false), 1u << 16, 18},
        {"nerit LMS 3 SPMA 0", kNerit, Autoc(3, 0, false), 0, 17},
        {"nerit LMS 0 K", kNerit, Autoc(0, 0, true), 0, 24},
        {"nerit LMS 0", kNerit, Autoc(0, 0, false), 0, 14},
        {"nerit LMS 2 K", kNerit, Autoc(2, 0, true), 0, 25},
        {"nerit LMS 2", kNerit, Autoc(2, 0, false), 0, 15},
        {"nerit LMS 5 K", kNerit, Autoc(5, 0, true), 0, 22},
        {"nerit LMS 5", kNerit, Autoc(5, 0, false), 0, 23},
        {"nerit LMS 4 bits 9:7 0b101", kNerit, Autoc(4, 1, true), 0, 19},
        {"nerit LMS 6 bits 9:7 0b101", kNerit, Autoc(6, 1, true), 0, 20},
        {"nerit LMS 7 bits 9:7 0b101", kNerit, Autoc(7, 1, true), 0, 21},
        {"nerit LMS 7 bits 9:7 0b101 SPMA 1", kNerit, Autoc(7, 1, true), 1u << 16, 0},
        {"nerit LMS 6 other parallel mode", kNerit, Autoc(6, 2, true), 0, 0},
        {"nerit LMS 1 PMA 0", kNerit, Autoc(1, 0, false), 0, 6},
        {"nerit LMS 1 PMA 1", kNerit, Autoc(1, 1, false), 0, 12},
        {"nerit LMS 1 PMA 2", kNerit, Autoc(1, 2, false), 0, 7},
        {"nerit LMS 1 PMA 3", kNerit, Autoc(1, 3, false), 0, 0},
        {"olvan LMS 1 PMA 1 K", kOlvan, Autoc(1, 1, true), 0, 12},
        {"olvan LMS 1 PMA 0", kOlvan, Autoc(1, 0, false), 0, 6},
        {"olvan LMS 0 K", kOlvan, Autoc(0, 0, true), 0, 13},
        {"olvan LMS 0", kOlvan, Autoc(0, 0, false), 0, 10},
        {"olvan LMS 4 PMA 1 K", kOlvan, Autoc(4, 1, true), 0, 8},
        {"olvan LMS 6 PMA 1 K", kOlvan, Autoc(6, 1, true), 0, 9},
        {"olvan LMS 6 PMA 2 K", kOlvan, Autoc(6, 2, true), 0, 0},
        {"olvan LMS 2", kOlvan, Autoc(2, 0, false), 0, 11},
        {"olvan LMS 2 K", kOlvan, Autoc(2, 0, true), 0, 0},
        {"olvan LMS 3 SPMA 0: no serial modes", kOlvan, Autoc(3, 0, false), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(OpenModule({.Device = c.Device}), KOP_SUCCESS);
        Model().Poke(kAutoc, c.Autoc);
        Model().Poke(kAutoc2, c.Autoc2);
        EXPECT_EQ(GetMode(), c.Mode);
        CloseModule();
    }
    EXPECT_STREQ(KopFindLinkModeName(12), "KX4 10gb No AN");
}

// Mode 16 on nerit writes the second register (SPMA 2), then the first with the serial link mode and
// the restart bit, and restarts the pipeline; olvan writes only the first.
TEST_F(DravoLinkModeTest, Set_Mode16_NeritWritesBothRegistersOlvanOnlyTheFirst) {
    for (const uint16_t device : {kNerit, kOlvan}) {
        SCOPED_TRACE(device);
        ASSERT_EQ(OpenModule({.Device = device}), KOP_SUCCESS);
        State()->hw.mac.saved_autoc_valid = false;
        Model().Poke(kAutoc2, 0x00030000);
        EXPECT_EQ(SetMode(16), KOP_SUCCESS);
        const uint32_t autoc = Model().Peek(kAutoc);
        EXPECT_EQ(autoc & 0xE000, 0x6000u);
        EXPECT_EQ(State()->hw.mac.saved_autoc, autoc & ~0x1000u);
        if (device == kNerit) {
            EXPECT_EQ(Model().Peek(kAutoc2) & 0x30000, 0x20000u);
        } else {
            EXPECT_EQ(Model().Peek(kAutoc2), 0x00030000u);
            EXPECT_NE(autoc & 0x1000, 0u);
        }
        EXPECT_TRUE(State()->hw.mac.saved_autoc_valid);
        EXPECT_EQ(GetMode(), device == kNerit ? 16u : 0u);
        CloseModule();
    }
}

// Each mode's change of the first register (link-mode select cleared first) and of the second
// register's SPMA on nerit, from 0xE380 (every field the changes touch set) and SPMA 3.
TEST_F(DravoLinkModeTest, Set_RegisterChangesPerMode_Nerit) {
    const struct {
        uint32_t Mode;
        uint32_t Autoc;  // without the restart bit
        uint32_t Spma;
    } cases[] = {
        {6, 0x2200, 3},  {7, 0x2300, 3},  {12, 0x2280, 3}, {8, 0x8280, 3},  {19, 0x8280, 0}, {9, 0xC280, 3},
        {20, 0xC280, 0}, {21, 0xE280, 0}, {13, 0x0380, 3}, {24, 0x0380, 3}, {10, 0x0180, 3}, {14, 0x0180, 3},
        {11, 0x4180, 3}, {15, 0x4180, 3}, {16, 0x6380, 2}, {17, 0x6380, 0}, {18, 0x6380, 1}, {22, 0xA380, 3},
        {23, 0xA180, 3}, {25, 0x4380, 3}, {2, 0x0380, 3},
    };
    ASSERT_EQ(OpenModule({.Device = kNerit}), KOP_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mode);
        State()->hw.mac.saved_autoc_valid = false;
        Model().Poke(kAutoc, 0xE380);
        Model().Poke(kAutoc2, 3u << 16);
        EXPECT_EQ(SetMode(c.Mode), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(kAutoc), c.Autoc | 0x1000);
        EXPECT_EQ(Model().Peek(kAutoc2) >> 16 & 3, c.Spma);
    }
}

// A second set starts from the stored copy, not from what the register holds meanwhile.
TEST_F(DravoLinkModeTest, Set_SecondCallStartsFromTheStoredCopy) {
    ASSERT_EQ(OpenModule({.Device = kOlvan}), KOP_SUCCESS);
    State()->hw.mac.saved_autoc_valid = false;
    Model().Poke(kAutoc, 0);
    ASSERT_EQ(SetMode(13), KOP_SUCCESS);
    Model().Poke(kAutoc, 0x3);
    ASSERT_EQ(SetMode(6), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kAutoc) & ~0x1000u, 0x2200u);
}

TEST_F(DravoLinkModeTest, Supported_ByFamily) {
    uint32_t status = 0;
    ASSERT_EQ(OpenModule({.Device = kNerit}), KOP_SUCCESS);
    EXPECT_EQ(Supported(&status), (std::vector<uint32_t>{6, 7, 22, 23, 24, 25, 14, 15, 16, 17, 18, 19, 20, 21, 12}));
    EXPECT_EQ(status, KOP_SUCCESS);
    CloseModule();
    ASSERT_EQ(OpenModule({.Device = kOlvan}), KOP_SUCCESS);
    EXPECT_EQ(Supported(&status), (std::vector<uint32_t>{6, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(status, KOP_SUCCESS);
    CloseModule();
    for (const uint16_t device : {kDravoTovikDevice, kDravoSarvoDevice}) {
        SCOPED_TRACE(device);
        ASSERT_EQ(OpenModule({.Device = device}), KOP_SUCCESS);
        EXPECT_TRUE(Supported(&status).empty());
        EXPECT_EQ(status, KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE);
        EXPECT_EQ(Handle->Functions.SetLinkMode, nullptr);
        EXPECT_EQ(Handle->Functions.GetLinkMode, nullptr);
        CloseModule();
    }
}

TEST_F(DravoLinkModeTest, Ruvik_GetFromLinkInfoSetByPhyTypeSupportedFromCapabilities) {
    ASSERT_EQ(OpenModule({.Device = kRuvik, .Keys = "phy_types_8=0x20062", .InitFlags = kTools}), KOP_SUCCESS);
    EXPECT_EQ(KopGetLinkMode(Handle), 2u);  // the default 10GBASE-T copper link
    uint32_t status = 1;
    EXPECT_EQ(Supported(&status), (std::vector<uint32_t>{3, 13, 58}));
    EXPECT_EQ(status, KOP_SUCCESS);
    const size_t before = Port().Configs.size();
    EXPECT_EQ(KopSetLinkMode(Handle, 13), KOP_SUCCESS);
    ASSERT_EQ(Port().Configs.size(), before + 1);
    const auto& config = Port().Configs.back();
    uint64_t low = 0, high = 0;
    for (int i = 0; i < 8; ++i) low |= uint64_t{config[i]} << (8 * i);
    for (int i = 0; i < 8; ++i) high |= uint64_t{config[8 + i]} << (8 * i);
    EXPECT_EQ(low, 0x20u);
    EXPECT_EQ(high, 0u);
    EXPECT_NE(config[16] & 0x20, 0);
}

// A set asks for the mode's PHY types alone; a mode the generation has no PHY type for asks for none.
TEST_F(DravoLinkModeTest, Ruvik_Set_PhyTypeMaskPerMode) {
    const struct {
        uint32_t Mode;
        uint64_t Mask;
    } cases[] = {{2, 0x109D}, {3, 0x42}, {16, 0x2000}, {17, 0x10000}, {59, 0x40000}, {6, 0}};
    ASSERT_EQ(OpenModule({.Device = kRuvik, .InitFlags = kTools}), KOP_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mode);
        EXPECT_EQ(SetMode(c.Mode), KOP_SUCCESS);
        ASSERT_FALSE(Port().Configs.empty());
        uint64_t low = 0;
        for (int i = 0; i < 8; ++i) low |= uint64_t{Port().Configs.back()[i]} << (8 * i);
        EXPECT_EQ(low, c.Mask);
    }
}

// The link status's low PHY type word names a mode only as one known bit.
TEST_F(DravoLinkModeTest, Ruvik_Get_PhyTypeWordAsAWhole) {
    const struct {
        const char* Types;
        uint32_t Mode;
    } cases[] = {{"0x30", 0}, {"0x1000", 2}, {"0x40", 3}, {"0x40000", 59}, {"0x80000", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Types);
        ASSERT_EQ(OpenModule({.Device = kRuvik, .Keys = std::string("link_phy_types=") + c.Types, .InitFlags = kTools}),
                  KOP_SUCCESS);
        EXPECT_EQ(GetMode(), c.Mode);
        CloseModule();
    }
}

}  // namespace

}  // namespace dravo_linkmode_test

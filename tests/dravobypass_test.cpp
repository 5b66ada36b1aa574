// The bypass controller of the 10G bypass adapters against the emulated controller behind ESDP: the
// serial exchange, the verified update and the EEPROM byte read of the shared code, and the module's
// modes, watchdog, event log and the open's bypass record.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../adapters/module3/dravo_common_bypass.h"
#include "../adapters/module3/dravo_common_units.h"
#include "devices/dravo/dravobypass.h"
#include "support/dravoadapter.h"
#include "support/dravomodule.h"

namespace dravobypass_test {

namespace {

constexpr uint16_t kNeritBypass = 0x3002;
constexpr uint16_t kTovikBypass = 0x3003;
constexpr uint32_t kFrameMinimumNs = 128'000'000;  // 32 bits of four 1 ms steps

// The shared code on a record of a bypass device's function 0 (its MAC type set by hand).
class DravoBypassSharedTest : public DravoAdapterTest {
protected:
    void Open(uint16_t device, const std::string& keys = "") {
        OpenDravo({.Keys = keys, .DeviceId = device});
        Hw().mac.type = device == kNeritBypass ? dravo_mac_nerit : dravo_mac_Tovik;
    }
    emu::EmuDravoBypass& Controller() { return *emu::DravoBypass(Model()); }
};

}  // namespace

TEST_F(DravoBypassSharedTest, Exchange_OtherMacTypesAndNoAnswer_RefusedWithoutTouchingThePins) {
    Open(kTovikBypass);
    uint32_t answer = 0;
    for (dravo_mac_type type : {dravo_mac_olvan, dravo_mac_nerit_vf, dravo_mac_Tovik_vf, dravo_mac_Sarvo,
                                dravo_mac_Ruvik}) {
        Hw().mac.type = type;
        EXPECT_EQ(dravo_bypass_rw_generic(&Hw(), 0, &answer), DRAVO_ERR_DEVICE_NOT_SUPPORTED) << type;
    }
    Hw().mac.type = dravo_mac_Tovik;
    EXPECT_EQ(dravo_bypass_rw_generic(&Hw(), 0, nullptr), DRAVO_ERR_PARAM);
    EXPECT_EQ(Controller().PinWrites, 0u);
    EXPECT_EQ(Model().Peek(DRAVO_ESDP), 0u);
}

// A status write and its read back, on the pins of each generation; the answer keeps the command's
// register bits, and every pin step waits in virtual time.
TEST_F(DravoBypassSharedTest, Exchange_WritesAndReadsTheStatusOnEachGenerationsPins) {
    for (uint16_t device : {kTovikBypass, kNeritBypass}) {
        SCOPED_TRACE(device);
        Open(device);
        uint32_t answer = 0;
        const uint64_t start = Now();
        ASSERT_EQ(dravo_bypass_rw_generic(&Hw(), DRAVO_BYPASS_WRITE | 0x00054321, &answer), 0);
        EXPECT_GE(Now() - start, kFrameMinimumNs);
        EXPECT_EQ(Controller().Status, 0x00054321u & 0x77FF3u);
        ASSERT_EQ(dravo_bypass_rw_generic(&Hw(), DRAVO_BYPASS_CTL0, &answer), 0);
        EXPECT_EQ(answer, (0x00054321u & 0x77FF3u) | 0x4u);
        ASSERT_EQ(dravo_bypass_rw_generic(&Hw(), DRAVO_BYPASS_EEPROM, &answer), 0);
        EXPECT_EQ(answer & DRAVO_BYPASS_CMD_MASK, DRAVO_BYPASS_EEPROM);
        EXPECT_EQ(Controller().Frames, 3u);
        CloseDravo();
    }
}

TEST(DravoBypassValidRead, AnswerBelongsToTheCommand) {
    const struct {
        uint32_t command, answer;
        bool valid;
    } cases[] = {
        {0x00012340, 0x00012344, true},   // status, bit 2 set, compared bits equal
        {0x00012340, 0x00012348, true},   // bit 3
        {0x00012340, 0x00012340, false},  // neither bit 2 nor 3
        {0x00012340, 0x00012354, false},  // a compared bit differs
        {0x00012340, 0x00012347, true},   // mode field 0 and the low bits are not compared
        {0x00012340, 0x40012344, false},  // another register in the answer
        {0x40123456, 0x40123456, true},   // register 1: bits 25:0
        {0x40123456, 0x44123456, true},
        {0x40123456, 0x40123457, false},
        {0x80000100, 0x800000FF, true},   // EEPROM: always
        {0xC0000000, 0xC1234567, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dravo_bypass_valid_rd_generic(c.command, c.answer), c.valid) << std::hex << c.command << " " << c.answer;
}

// The update reads the register, writes the merged value and reads the status back until it shows
// the new value: six stale answers fail, a current sixth succeeds.
TEST_F(DravoBypassSharedTest, VerifiedUpdate_ReadsTheStatusBackSixTimesAtMost) {
    const struct {
        const char* keys;
        int32_t status;
        uint32_t frames;
    } cases[] = {{"", 0, 3}, {"bypass_status=stale:5@1", 0, 8}, {"bypass_status=stale:6@1", DRAVO_ERR_BYPASS, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        Open(kTovikBypass, c.keys);
        Controller().Status = 0x00001003;
        EXPECT_EQ(dravo_bypass_set_generic(&Hw(), DRAVO_BYPASS_CTL0, 0x30, 0x20), c.status);
        EXPECT_EQ(Controller().Status, 0x00001023u);
        EXPECT_EQ(Controller().Frames, c.frames);
        CloseDravo();
    }
}

TEST_F(DravoBypassSharedTest, VerifiedUpdate_OtherRegistersAreGivenTimeInsteadOfReadBack) {
    Open(kTovikBypass);
    Controller().Registers[1] = 0x00ABCDEF;
    const uint64_t start = Now();
    EXPECT_EQ(dravo_bypass_set_generic(&Hw(), DRAVO_BYPASS_CTL1, 0xFF, 0x12), 0);
    EXPECT_EQ(Controller().Registers[1], 0x00ABCD12u);
    EXPECT_EQ(Controller().Frames, 2u);
    EXPECT_GE(Now() - start, 2 * kFrameMinimumNs + 100'000'000);
}

// The address takes eight bits: a larger one (a log address past the end) must not turn the select
// into a write.
TEST_F(DravoBypassSharedTest, EepromByteRead_SelectsThenReadsTheLowEightAddressBits) {
    Open(kTovikBypass);
    Controller().Eeprom[0x37] = 0x5A;
    Controller().Eeprom[0xC7] = 0xA5;
    uint8_t byte = 0;
    ASSERT_EQ(dravo_bypass_rd_eep_generic(&Hw(), 0x37, &byte), 0);
    EXPECT_EQ(byte, 0x5A);
    ASSERT_EQ(dravo_bypass_rd_eep_generic(&Hw(), 0x1C7, &byte), 0);
    EXPECT_EQ(byte, 0xA5);
    EXPECT_TRUE(Controller().EepromWrites.empty());
    EXPECT_EQ(Controller().Frames, 4u);
    EXPECT_EQ(dravo_bypass_rd_eep_generic(&Hw(), 0x37, nullptr), DRAVO_ERR_PARAM);
}

namespace {

// The module on the Tovik bypass device opened through module 3 (function 0, the controller's).
class DravoBypassModuleTest : public DravoModuleTest {
protected:
    void SetUp() override { ASSERT_EQ(OpenModule({.Device = kTovikBypass}), KOP_SUCCESS); }
    emu::EmuDravoBypass& Controller() { return *emu::DravoBypass(Model()); }

    // Log entry p in use (bits 27:26 of its word 01), its bytes telling the position.
    void PutEntry(uint32_t base, uint32_t p, bool in_use = true) {
        const uint32_t address = base + 5 * p;
        const uint8_t bytes[5] = {static_cast<uint8_t>(p), 0x22, 0x33, static_cast<uint8_t>(in_use ? 0x14 : 0x18),
                                  0x55};
        for (uint32_t i = 0; i < 5; ++i) Controller().Eeprom[(address + i) & 0xFF] = bytes[i];
    }
    void PutHeader(uint8_t base, uint8_t position) {
        Controller().Eeprom[1] = base;
        Controller().LogPosition = position;
    }
    // The EEPROM writes as (address, byte).
    std::vector<std::pair<uint8_t, uint8_t>> Writes() { return Controller().EepromWrites; }
};

}  // namespace

TEST_F(DravoBypassModuleTest, Open_WritesTheBypassRecordAndFillsTheSlotsOnTheControllersFunction) {
    EXPECT_EQ(Handle->Bypass.IsBypassDevice, 1);
    EXPECT_EQ(Handle->Bypass.Pins[0].Mask, 0x008u);
    EXPECT_EQ(Handle->Bypass.Pins[2].Direction, 0x0100u);
    EXPECT_NE(Handle->Functions.ClearBypassLog, nullptr);
}

TEST_F(DravoBypassModuleTest, BypassRecord_ByFamilyCodeDeviceAndFunction) {
    const KOP_BYPASS_INFORMATION nerit{1, {{0x20, 0x001, 0x0100}, {0x20, 0x080, 0x8000}, {0x20, 0x040, 0x4000}}};
    const KOP_BYPASS_INFORMATION tovik{1, {{0x20, 0x008, 0x0800}, {0x20, 0x002, 0x0200}, {0x20, 0x001, 0x0100}}};
    const KOP_BYPASS_INFORMATION untouched{};
    const uint32_t location = Handle->Location.Packed;
    const KOP_ADAPTER_STRUCTURE saved = *Handle;
    const struct {
        const char* name;
        uint16_t device;
        KOP_MAC_TYPE family;
        uint32_t function;
        const KOP_BYPASS_INFORMATION& expected;
    } cases[] = {
        {"nerit bypass", kNeritBypass, KOP_DRAVO_FAMILY_NERIT, 0, nerit},
        {"Tovik bypass", kTovikBypass, KOP_DRAVO_FAMILY_TOVIK, 0, tovik},
        {"Tovik bypass, function 1", kTovikBypass, KOP_DRAVO_FAMILY_TOVIK, 1, untouched},
        {"bypass device of another family code", kTovikBypass, KOP_DRAVO_FAMILY_SARVO, 0, untouched},
        {"Tovik", kDravoTovikDevice, KOP_DRAVO_FAMILY_TOVIK, 0, untouched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Handle->Bypass = {};
        Handle->Ids.DeviceId = c.device;
        Handle->MacType = c.family;
        Handle->Location.Packed = (location & ~(7u << 13)) | c.function << 13;
        _KopDravoSetupBypass(Handle);
        EXPECT_EQ(Handle->Bypass.IsBypassDevice, c.expected.IsBypassDevice);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(Handle->Bypass.Pins[i].Register, c.expected.Pins[i].Register) << i;
            EXPECT_EQ(Handle->Bypass.Pins[i].Mask, c.expected.Pins[i].Mask) << i;
            EXPECT_EQ(Handle->Bypass.Pins[i].Direction, c.expected.Pins[i].Direction) << i;
        }
    }
    Handle->Ids = saved.Ids;
    Handle->MacType = saved.MacType;
    Handle->Location = saved.Location;
    Handle->Bypass = saved.Bypass;
}

// Index 4 writes field value 0 like index 0; reading back reports 0 for mode type 0 and 4 for the
// others.
TEST_F(DravoBypassModuleTest, Modes_SetAndReadBackThroughTheController) {
    const struct {
        uint32_t type, index, field, reported;
    } cases[] = {{0, 2, 2, 2}, {0, 4, 0, 0}, {1, 3, 3, 3}, {3, 4, 0, 4}, {5, 1, 1, 1}, {5, 0, 0, 4}};
    const uint32_t shift[] = {0, 4, 6, 8, 10, 12};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << "/" << c.index);
        Controller().Status = 0x0000FFF3 & 0x77FF3;
        ASSERT_EQ(Handle->Functions.SetBypassMode(Handle, c.type, c.index), 0u);
        EXPECT_EQ((Controller().Status >> shift[c.type]) & 3, c.field);
        uint32_t mode = 99;
        ASSERT_EQ(Handle->Functions.GetBypassMode(Handle, c.type, &mode), KOP_SUCCESS);
        EXPECT_EQ(mode, c.reported);
    }
}

TEST_F(DravoBypassModuleTest, OutOfRangeArguments_RefusedBeforeTheControllerExceptTheModeRead) {
    EXPECT_EQ(Handle->Functions.SetBypassMode(Handle, 0, 5), 1u);
    EXPECT_EQ(Handle->Functions.SetBypassMode(Handle, 6, 0), 1u);
    EXPECT_EQ(Handle->Functions.SetBypassWatchdogTimer(Handle, 8), 1u);
    EXPECT_EQ(Controller().PinWrites, 0u);
    uint32_t mode = 99;
    EXPECT_EQ(Handle->Functions.GetBypassMode(Handle, 6, &mode), 1u);
    EXPECT_EQ(mode, 99u);
    EXPECT_EQ(Controller().Frames, 1u);
}

TEST_F(DravoBypassModuleTest, Watchdog_SetEnableAndReadBack) {
    ASSERT_EQ(Handle->Functions.SetBypassWatchdogTimer(Handle, 5), 0u);
    ASSERT_EQ(Handle->Functions.EnableBypassWatchdogTimer(Handle, 1), 0u);
    EXPECT_EQ(Controller().Status & 0x74000, 0x54000u);
    uint8_t enabled = 0;
    uint32_t code = 0;
    ASSERT_EQ(Handle->Functions.GetBypassWatchdogSettings(Handle, &enabled, &code), KOP_SUCCESS);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(code, 5u);
    ASSERT_EQ(Handle->Functions.EnableBypassWatchdogTimer(Handle, 0), 0u);
    ASSERT_EQ(Handle->Functions.GetBypassWatchdogSettings(Handle, &enabled, &code), KOP_SUCCESS);
    EXPECT_EQ(enabled, 0);
    EXPECT_EQ(code, 5u);
}

// The nerit bypass device opens through the module as the Tovik one does, and drives the controller on
// its own pins.
class DravoNeritBypassModuleTest : public DravoModuleTest {
protected:
    void SetUp() override { ASSERT_EQ(OpenModule({.Device = kNeritBypass}), KOP_SUCCESS); }
    emu::EmuDravoBypass& Controller() { return *emu::DravoBypass(Model()); }
};

TEST_F(DravoNeritBypassModuleTest, Open_ModesAndWatchdogThroughTheControllerOnNeritPins) {
    EXPECT_EQ(Handle->Bypass.IsBypassDevice, 1);
    EXPECT_EQ(Handle->Bypass.Pins[0].Mask, 0x001u);
    ASSERT_EQ(Handle->Functions.SetBypassMode(Handle, 1, 3), 0u);
    EXPECT_EQ((Controller().Status >> 4) & 3, 3u);
    uint32_t mode = 99;
    ASSERT_EQ(Handle->Functions.GetBypassMode(Handle, 1, &mode), KOP_SUCCESS);
    EXPECT_EQ(mode, 3u);
    ASSERT_EQ(Handle->Functions.SetBypassWatchdogTimer(Handle, 2), 0u);
    ASSERT_EQ(Handle->Functions.EnableBypassWatchdogTimer(Handle, 1), 0u);
    uint8_t enabled = 0;
    uint32_t code = 0;
    ASSERT_EQ(Handle->Functions.GetBypassWatchdogSettings(Handle, &enabled, &code), KOP_SUCCESS);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(code, 2u);
    EXPECT_GT(Controller().Frames, 0u);
}

TEST_F(DravoBypassModuleTest, FailingController_SettersAnswerOneAndReadsConfigurationFailed) {
    State()->hw.mac.ops.bypass_set = nullptr;  // as on a generation without the controller operations
    State()->hw.mac.ops.bypass_rw = nullptr;
    EXPECT_EQ(Handle->Functions.SetBypassMode(Handle, 1, 1), 1u);
    EXPECT_EQ(Handle->Functions.SetBypassWatchdogTimer(Handle, 1), 1u);
    EXPECT_EQ(Handle->Functions.EnableBypassWatchdogTimer(Handle, 1), 1u);
    uint32_t mode = 0;
    uint8_t enabled = 0;
    EXPECT_EQ(Handle->Functions.GetBypassMode(Handle, 1, &mode), KOP_CONFIGURATION_FAILED);
    EXPECT_EQ(Handle->Functions.GetBypassWatchdogSettings(Handle, &enabled, &mode), KOP_CONFIGURATION_FAILED);
    EXPECT_EQ(Handle->Functions.ClearBypassLog(Handle), KOP_CONFIGURATION_FAILED);
}

TEST_F(DravoBypassModuleTest, InvalidHandle_AnsweredAsSuchByEverySix) {
    uint32_t mode = 0;
    uint8_t enabled = 0;
    EXPECT_EQ(_KopDravoSetBypassMode(nullptr, 0, 0), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(_KopDravoSetBypassWatchdogTimer(nullptr, 0), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(_KopDravoEnableBypassWatchdogTimer(nullptr, 0), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(_KopDravoGetBypassMode(nullptr, 0, &mode), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(_KopDravoGetBypassWatchdogSettings(nullptr, &enabled, &mode), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(_KopDravoClearBypassLog(nullptr), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(Controller().PinWrites, 0u);
}

// The walk goes back from the current position, from 0 on to 43, and stops at the first entry not in
// use; the entries go back without their in-use mark, the oldest first.
TEST_F(DravoBypassModuleTest, ClearLog_WalksBackOverPositionZeroAndClearsOldestFirst) {
    const uint8_t base = 0x10;
    PutHeader(base, 0);
    for (uint32_t p : {0u, 43u, 42u}) PutEntry(base, p);
    PutEntry(base, 41, false);
    ASSERT_EQ(Handle->Functions.ClearBypassLog(Handle), KOP_SUCCESS);
    const std::vector<std::pair<uint8_t, uint8_t>> expected = {
        {base + 5 * 42 + 3, 0x10}, {base + 5 * 43 + 3, 0x10}, {base + 3, 0x10}};
    EXPECT_EQ(Writes(), expected);
    // Nothing is left to clear.
    Controller().EepromWrites.clear();
    ASSERT_EQ(Handle->Functions.ClearBypassLog(Handle), KOP_SUCCESS);
    EXPECT_TRUE(Writes().empty());
}

TEST_F(DravoBypassModuleTest, ClearLog_FullLogCollectsFortyThreeAndWritesThemInReverse) {
    const uint8_t base = 0x20;
    PutHeader(base, 5);
    for (uint32_t p = 0; p < 44; ++p) PutEntry(base, p);
    ASSERT_EQ(Handle->Functions.ClearBypassLog(Handle), KOP_SUCCESS);
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), 43u);
    // Collected 5, 4, ..., 0, 43, ..., 7; written from 7 up to 5.
    EXPECT_EQ(writes.front().first, static_cast<uint8_t>(base + 5 * 7 + 3));
    EXPECT_EQ(writes.back().first, static_cast<uint8_t>(base + 5 * 5 + 3));
    for (size_t i = 1; i < writes.size(); ++i) EXPECT_NE(writes[i].first, base + 5 * 6 + 3);
}

TEST_F(DravoBypassModuleTest, ClearLog_EntryNotInUse_ReadsItAndClearsNothing) {
    PutHeader(0x10, 7);
    PutEntry(0x10, 7, false);
    PutEntry(0x10, 6);
    const uint32_t frames = Controller().Frames;
    ASSERT_EQ(Handle->Functions.ClearBypassLog(Handle), KOP_SUCCESS);
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(Controller().Frames - frames, 2u + 5u * 2u);  // the header, then five byte reads of two frames
}

TEST_F(DravoBypassModuleTest, ClearLog_FailedByteRead_ClearsNothing) {
    PutHeader(0x10, 3);
    for (uint32_t p = 0; p < 44; ++p) PutEntry(0x10, p);
    State()->hw.mac.ops.bypass_rd_eep = nullptr;  // the byte read answers as an empty operation
    EXPECT_EQ(Handle->Functions.ClearBypassLog(Handle), KOP_FAILED_READ_EEPROM_EEPROM_IMAGE);
    EXPECT_TRUE(Writes().empty());
}

}  // namespace dravobypass_test

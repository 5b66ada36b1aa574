// Single-register screens and the mPHY mode menu on the emulated 100G adapter in a real terminal.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "emuhost.h"
#include "support/tmuxscreen.h"

namespace wemregsingle_test {

namespace {

TmuxScreenOptions SingleOptions() {
    TmuxScreenOptions options;
    options.KopDriver = true;  // the 100G admin queue needs the support driver's DMA memory
    return options;
}

bool SingleType(TmuxScreen& screen, const std::vector<std::string>& keys, const std::string& shown) {
    for (const auto& key : keys) {
        if (!screen.SendKey(key)) return false;
    }
    return screen.Shows(shown);
}

std::map<std::string, std::string> SingleEnd(TmuxScreen& screen) {
    std::map<std::string, std::string> results;
    if (!screen.Shows("Single done")) return results;
    screen.SendLastKey("x");
    screen.Finish(&results);
    return results;
}

// Types an 8-digit value into the pop-up of the focused field.
bool SingleEnter8(TmuxScreen& screen, const std::string& digits, const std::string& wait_for) {
    if (!screen.SendKey("Enter", "[ENTER] on hex=save  [ESC]=quit no save")) return false;
    std::vector<std::string> keys;
    for (char c : digits) keys.emplace_back(1, c);
    if (!SingleType(screen, keys, "Hex: " + digits)) return false;
    return screen.SendKey("Enter", wait_for);
}

TEST(WemRegSingleTerminal, VbusPort_WholeValuePassedAndAnOutOfRangePortIsRefused) {
    TmuxScreen screen("single_register", {"vbus"}, SingleOptions());
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("[VBUS SB Register]"));
    ASSERT_TRUE(screen.Shows("  VBUS Address 00000000"));
    // Port 0x00012345: the family refuses it; the value stays as last read and a save reports it.
    ASSERT_TRUE(SingleEnter8(screen, "00012345", "VBUS Address 00012345"));
    ASSERT_TRUE(screen.SendKey("Down"));
    ASSERT_TRUE(SingleEnter8(screen, "00000010", "Offset 00000010"));
    EXPECT_TRUE(screen.Shows("Register Value 00000000"));
    ASSERT_TRUE(screen.SendKey("Down"));
    ASSERT_TRUE(screen.SendKey("Down"));
    ASSERT_TRUE(SingleEnter8(screen, "0000ABCD", "Issue reading register 00000010"));
    ASSERT_TRUE(screen.SendKey("Enter", "[VBUS SB Register]"));
    ASSERT_TRUE(screen.SendKey("Escape", "Issue reading register 00000010"));
    ASSERT_TRUE(screen.SendKey("Enter", "Single done"));
    auto results = SingleEnd(screen);
    EXPECT_EQ(results["status"], "0x00000000");
    EXPECT_EQ(results["vbus"], "0x00012345");
    EXPECT_EQ(results["sb_2_10"], "0x600DF00D");
    EXPECT_EQ(results["sideband_requests"], "0");
}

// Port 2 reaches destination 2 of the adapter's sideband: the register shows what the device holds,
// and a saved value lands there. The 100G adapter is one with a sideband queue (device 0x1003), whose
// ring the tools-queue open brings up.
TEST(WemRegSingleTerminal, VbusPort2_ReadsAndWritesDestination2) {
    TmuxScreenOptions options = SingleOptions();
    options.MachineText = emu::EmuMachine::DefaultText();
    for (size_t at = options.MachineText.find("device=0x1000"); at != std::string::npos;
         at = options.MachineText.find("device=0x1000", at)) {
        options.MachineText.replace(at, 13, "device=0x1003");
    }
    TmuxScreen screen("single_register", {"vbus"}, options);
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("[VBUS SB Register]"));
    ASSERT_TRUE(SingleEnter8(screen, "00000002", "VBUS Address 00000002"));
    ASSERT_TRUE(screen.SendKey("Down"));
    ASSERT_TRUE(SingleEnter8(screen, "00000010", "Register Value 600DF00D"));
    // Each round starts again on the first field: the value field is two down.
    ASSERT_TRUE(screen.SendKey("Down"));
    ASSERT_TRUE(screen.SendKey("Down"));
    ASSERT_TRUE(SingleEnter8(screen, "0000ABCD", "Register Value 0000ABCD"));
    ASSERT_TRUE(screen.SendKey("Escape", "Single done"));
    auto results = SingleEnd(screen);
    EXPECT_EQ(results["status"], "0x00000000");
    EXPECT_EQ(results["vbus"], "0x00000002");
    EXPECT_EQ(results["sb_2_10"], "0x0000ABCD");
    EXPECT_NE(results["sideband_requests"], "0");
    EXPECT_EQ(results["sideband_ring_commands"], results["sideband_requests"]);
}

// Types the digits into the pop-up Enter opens on the focused field, then Enter again.
bool SingleEnter(TmuxScreen& screen, const std::string& digits, const std::string& shown) {
    if (!screen.SendKey("Enter", "Hex: ")) return false;
    std::vector<std::string> keys;
    for (char c : digits) keys.emplace_back(1, c);
    if (!SingleType(screen, keys, "Hex: " + digits)) return false;
    return screen.SendKey("Enter", shown);
}

std::string SingleRow(const std::vector<std::string>& lines, size_t row, size_t column, size_t length) {
    return row < lines.size() && lines[row].size() > column ? lines[row].substr(column, length) : "";
}

// The PHY screen of the 100G adapter (not the first 10G family): the page starts at 0, page and
// offset select the MDIO device's register, the value saved lands there.
TEST(WemRegSingleTerminal, PhyRegister_PageAndOffsetSelectTheRegisterAndASaveLandsThere) {
    TmuxScreen screen("single_register", {"phy"}, SingleOptions());
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("[PHY Register]"));
    auto lines = screen.Lines();
    // Window rows 7-16 from column 28; labels at column 31 and fields at 46 on rows 9, 11 and 13.
    EXPECT_EQ(SingleRow(lines, 7, 28, 1), "l");
    EXPECT_EQ(SingleRow(lines, 16, 51, 1), "j");
    EXPECT_EQ(SingleRow(lines, 9, 31, 19), "      PHY Page 0000");
    EXPECT_EQ(SingleRow(lines, 11, 31, 19), "        Offset 0000");
    EXPECT_EQ(SingleRow(lines, 13, 31, 19), "Register Value 0A0A");
    EXPECT_EQ(SingleRow(lines, 15, 31, 13), "[ESC] to Exit");
    ASSERT_TRUE(SingleEnter(screen, "0001", "Register Value 1111"));
    EXPECT_EQ(SingleRow(screen.Lines(), 9, 31, 19), "      PHY Page 0001");
    ASSERT_TRUE(screen.SendKey("Down"));
    ASSERT_TRUE(SingleEnter(screen, "0001", "Register Value 2222"));
    ASSERT_TRUE(screen.SendKey("Down"));
    ASSERT_TRUE(screen.SendKey("Down"));
    ASSERT_TRUE(SingleEnter(screen, "BEEF", "Register Value BEEF"));
    ASSERT_TRUE(screen.SendKey("Escape", "Single done"));
    auto results = SingleEnd(screen);
    EXPECT_EQ(results["status"], "0x00000000");
    EXPECT_EQ(results["phy_1_1"], "0x0000BEEF");
    EXPECT_EQ(results["page"], "1");
}

TEST(WemRegSingleTerminal, MphyAnalogAndI2c_NotImplementedShowZeroAndSavesReportTheRead) {
    struct {
        const char* Kind;
        const char* Title;
        const char* Value;
    } cases[] = {
        {"mphy", "[mPHY Register]", "Register Value 00000000"},
        {"analog", "[Analog Register]", "Register Value 00"},
        {"i2c", "[I2C Combined Register]", "Register Value 0000"},
    };
    for (const auto& c : cases) {
        TmuxScreen screen("single_register", {c.Kind}, SingleOptions());
        ASSERT_TRUE(screen.Started());
        ASSERT_TRUE(screen.Shows(c.Title)) << c.Kind;
        ASSERT_TRUE(screen.Shows(c.Value)) << c.Kind;
        // Focus the value field (the second field of mPHY and I2C, the third of analog).
        ASSERT_TRUE(screen.SendKey("Down")) << c.Kind;
        if (std::string(c.Kind) == "analog") {
            ASSERT_TRUE(screen.SendKey("Down"));
        }
        ASSERT_TRUE(screen.SendKey("Enter", "Hex: ")) << c.Kind;
        ASSERT_TRUE(screen.SendKey("1", "Hex: 1"));
        ASSERT_TRUE(screen.SendKey("Enter", "Issue reading register 00000000")) << c.Kind;
        ASSERT_TRUE(screen.SendKey("Enter", c.Title)) << c.Kind;
        // The failed save left the field changed: leaving it tries once more.
        ASSERT_TRUE(screen.SendKey("Escape", "Issue reading register 00000000")) << c.Kind;
        ASSERT_TRUE(screen.SendKey("Enter", "Single done")) << c.Kind;
        auto results = SingleEnd(screen);
        EXPECT_EQ(results["status"], "0x00000000") << c.Kind;
    }
}

TEST(WemRegSingleTerminal, MphyMenu_EveryModeFailsOnThe100G) {
    TmuxScreen screen("single_register", {"menu"}, SingleOptions());
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("[mPHY Configuration Menu]"));
    for (const char* key : {"G", "S", "L"}) {
        ASSERT_TRUE(screen.SendKey(key, "Mode configuration failed!")) << key;
        ASSERT_TRUE(screen.SendKey("Enter", "[mPHY Configuration Menu]")) << key;
    }
    ASSERT_TRUE(screen.SendKey("Escape", "Single done"));
    auto results = SingleEnd(screen);
    EXPECT_EQ(results["status"], "0x00000000");
}

}  // namespace

}  // namespace wemregsingle_test

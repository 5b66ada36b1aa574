// Register list screens, value editing, the hex and binary pop-ups and the single-register
// screens, run by the screen driver in a real terminal on the emulated adapters (100G port
// 0:3:0.0, 40G port 0:5:0.0); what the devices hold afterwards comes back in the result file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/tmuxscreen.h"

namespace wemregscreen_test {

namespace {

// The 100G family needs the kernel support driver's DMA memory for its admin queue.
TmuxScreenOptions RegOptions() {
    TmuxScreenOptions options;
    options.KopDriver = true;
    return options;
}

std::string RegRow(const std::vector<std::string>& lines, size_t row) { return row < lines.size() ? lines[row] : ""; }

bool RegContains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

std::string RegReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct RegFinish {
    std::map<std::string, std::string> Results;
    bool Ok = false;
};

// Types keys, each handled before the next, then looks for the text.
bool RegType(TmuxScreen& screen, const std::vector<std::string>& keys, const std::string& shown) {
    for (const auto& key : keys) {
        if (!screen.SendKey(key)) return false;
    }
    return screen.Shows(shown);
}

RegFinish RegEnd(TmuxScreen& screen) {
    RegFinish end;
    if (!screen.Shows("Screens done")) return end;
    screen.SendLastKey("x");
    end.Ok = screen.Finish(&end.Results);
    return end;
}

TEST(WemRegScreenTerminal, MacScreen_DrawsEntriesEditsFieldsRefreshesAndDumps) {
    TmuxScreen screen("registers", {"100g:mac"}, RegOptions());
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("[ MAC Test ]"));
    auto lines = screen.Lines();
    // Description at column 2, offset label at 12 + 3, value at 12 + 8 + 4 (one column).
    EXPECT_EQ(RegRow(lines, 2).substr(1, 31), " Scratch zero 0x3F000  12345678");
    EXPECT_EQ(RegRow(lines, 3).substr(1, 31), " Scratch one  0x3F004  CAFEF00D");
    // The description is its own format with the entry's index.
    EXPECT_EQ(RegRow(lines, 4).substr(1, 31), " Entry 2      0x3F008  00000000");
    // A field entry shows bits 8-15 only.
    EXPECT_EQ(RegRow(lines, 5).substr(1, 31), " Byte one     0x3F00C  000000CC");
    EXPECT_EQ(RegRow(lines, 22).substr(1, 52), " [F3] Dump to File  [F5] Refresh Screen  [ESC] Exit ");

    // Enter on the first value: the 8-digit pop-up, 45 wide, lower-case digits accepted.
    ASSERT_TRUE(screen.SendKey("Enter", "[ENTER] on hex=save  [ESC]=quit no save"));
    lines = screen.Lines();
    size_t left = RegRow(lines, 2).find('l', 30);
    ASSERT_NE(left, std::string::npos);
    EXPECT_EQ(RegRow(lines, 2)[left + 46], 'k');
    EXPECT_NE(RegRow(lines, 3).find("Hex: 12345678"), std::string::npos);
    EXPECT_NE(RegRow(lines, 4).find("Bin: 0001 0010 0011 0100 0101 0110 0111 1000"), std::string::npos);
    EXPECT_NE(RegRow(lines, 5).find("Bit#   28   24   20   16   12   08   04   00"), std::string::npos);
    ASSERT_TRUE(RegType(screen, {"a", "b", "c", "d", "e", "f", "0", "1"}, "Hex: abcdef01"));
    ASSERT_TRUE(screen.SendKey("Enter", "0x3F000  ABCDEF01"));

    // The field entry: a read-modify-write of bits 8-15.
    ASSERT_TRUE(screen.SendKey("Down"));
    ASSERT_TRUE(screen.SendKey("Down"));
    ASSERT_TRUE(screen.SendKey("Down"));
    ASSERT_TRUE(screen.SendKey("Enter", "Hex: 000000CC"));
    ASSERT_TRUE(RegType(screen, {"0", "0", "0", "0", "0", "0", "E", "E"}, "Hex: 000000EE"));
    ASSERT_TRUE(screen.SendKey("Enter", "0x3F00C  000000EE"));

    // Unchanged: Enter and Enter again writes nothing (the register changes behind the screen
    // with F12 and stays as the model set it).
    ASSERT_TRUE(screen.SendKey("F12"));
    EXPECT_TRUE(screen.Shows("0x3F004  CAFEF00D"));
    ASSERT_TRUE(screen.SendKey("F5", "0x3F004  0BADBEEF"));

    // F3 dumps every entry to the file named.
    ASSERT_TRUE(screen.SendKey("F3", "Please enter filename to dump contents:"));
    ASSERT_TRUE(RegType(screen, {"d", "u", "m", "p"}, "x  dump"));
    ASSERT_TRUE(screen.SendKey("Enter"));
    ASSERT_TRUE(screen.SendKey("Enter", "[F3] Dump to File"));
    ASSERT_TRUE(screen.Shows("0x3F004  0BADBEEF"));
    // A path that cannot be opened.
    ASSERT_TRUE(screen.SendKey("F3", "Please enter filename to dump contents:"));
    ASSERT_TRUE(RegType(screen, {"n", "o", "/", "x"}, "x  no/x"));
    ASSERT_TRUE(screen.SendKey("Enter"));
    ASSERT_TRUE(screen.SendKey("Enter", "Cannot open file for writing."));
    ASSERT_TRUE(screen.SendKey("Enter", "[F3] Dump to File"));
    ASSERT_TRUE(screen.SendKey("Escape", "Screens done"));
    RegFinish end = RegEnd(screen);
    ASSERT_TRUE(end.Ok);
    EXPECT_EQ(end.Results["open_100g"], "0x00000000");
    EXPECT_EQ(end.Results["status1"], "0x00000000");
    EXPECT_EQ(end.Results["mac0"], "0xABCDEF01");
    EXPECT_EQ(end.Results["mac1"], "0x0BADBEEF");
    EXPECT_EQ(end.Results["mac2"], "0x00000000");
    EXPECT_EQ(end.Results["mac3"], "0xAABBEEDD");
    EXPECT_EQ(RegReadFile(screen.Directory() / "dump"),
              "MAC Registers\nOffset   Value     Description\n"
              "0x3F000  ABCDEF01  Scratch zero\n0x3F004  0BADBEEF  Scratch one\n"
              "0x3F008  00000000  Entry %d\n0x3F00C  000000EE  Byte one\n");
}

TEST(WemRegScreenTerminal, MacScreen_ShortTextRefusedAndNothingWritten) {
    TmuxScreen screen("registers", {"100g:mac"}, RegOptions());
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("[ MAC Test ]"));
    ASSERT_TRUE(screen.SendKey("Enter", "Hex: 12345678"));
    ASSERT_TRUE(RegType(screen, {"Right", "Right", "Right", "Right", "Right", "Right", "Right", "Right", "BSpace",
                                 "BSpace"},
                        "Hex: 123456 "));
    ASSERT_TRUE(screen.SendKey("Enter", "is invalid."));
    auto lines = screen.Lines();
    EXPECT_TRUE(RegContains(lines, "The value '123456  ' is invalid."));
    EXPECT_TRUE(RegContains(lines, "You must enter characters with values 0-9, A-F"));
    EXPECT_TRUE(RegContains(lines, "Please correct this now."));
    ASSERT_TRUE(screen.SendKey("Enter", "[F3] Dump to File"));
    // Escape from the screen: the same text is checked once more as the field loses the focus.
    ASSERT_TRUE(screen.SendKey("Escape", "is invalid."));
    ASSERT_TRUE(screen.SendKey("Enter", "Screens done"));
    RegFinish end = RegEnd(screen);
    ASSERT_TRUE(end.Ok);
    EXPECT_EQ(end.Results["status1"], "0x00000000");
    EXPECT_EQ(end.Results["mac0"], "0x12345678");
}

TEST(WemRegScreenTerminal, ViewMacScreen_IgnoresLettersStillDumpsAndRefreshes) {
    TmuxScreen screen("registers", {"100g:viewmac"}, RegOptions());
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("[ MAC View ]"));
    std::vector<std::string> before = screen.Lines();
    ASSERT_TRUE(screen.SendKey("a"));
    EXPECT_EQ(screen.Lines(), before);  // no redraw
    ASSERT_TRUE(screen.SendKey("F12"));
    EXPECT_EQ(screen.Lines(), before);
    ASSERT_TRUE(screen.SendKey("F5", "0x3F004  0BADBEEF"));
    ASSERT_TRUE(screen.SendKey("F3", "Please enter filename to dump contents:"));
    ASSERT_TRUE(RegType(screen, {"v"}, "x  v"));
    ASSERT_TRUE(screen.SendKey("Enter"));
    ASSERT_TRUE(screen.SendKey("Enter", "[F3] Dump to File"));
    ASSERT_TRUE(screen.SendKey("Escape", "Screens done"));
    RegFinish end = RegEnd(screen);
    ASSERT_TRUE(end.Ok);
    EXPECT_EQ(end.Results["status1"], "0x00000000");
    EXPECT_EQ(RegReadFile(screen.Directory() / "v").substr(0, 14), "MAC Registers\n");
}

// One column: a 60-character description with offsets, 5 too many; two columns: 22 too many, and
// exactly the 75 columns that fit.
TEST(WemRegScreenTerminal, WideDescription_ErrorBoxAndStatus) {
    for (const auto& [kind, excess] : {std::pair{"100g:wide", "5"}, {"100g:wide2", "22"}, {"100g:fit2", ""}}) {
        TmuxScreen screen("registers", {kind}, RegOptions());
        ASSERT_TRUE(screen.Started());
        if (std::string(excess).empty()) {
            ASSERT_TRUE(screen.Shows("Screens done")) << kind;
            EXPECT_FALSE(screen.Shows("Internal Error")) << kind;
        } else {
            ASSERT_TRUE(screen.Shows(std::string("Internal Error: Screen exceeds horizontal columns by ") + excess +
                                     " characters"))
                << kind;
            ASSERT_TRUE(screen.SendKey("Enter", "Screens done")) << kind;
        }
        RegFinish end = RegEnd(screen);
        ASSERT_TRUE(end.Ok) << kind;
        EXPECT_EQ(end.Results["status1"], std::string(excess).empty() ? "0x00000000" : "0xC86C1007") << kind;
    }
}

// The PHY screen of the 100G adapter: no PHY address, F7 pages the MDIO device, F8 and F9 are
// refused; then the 40G screen's F9 start offset shifts the next MAC screen on the 100G adapter.
TEST(WemRegScreenTerminal, PhyScreens_PageAddressAndStartOffsetAcrossScreens) {
    TmuxScreen screen("registers", {"100g:phy", "40g:phy", "100g:mac"}, RegOptions());
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("[ PHY Test ]"));
    auto lines = screen.Lines();
    EXPECT_NE(RegRow(lines, 2).find("[PHY Registers]"), std::string::npos);
    EXPECT_EQ(RegRow(lines, 2).substr(33, 13), "[PHY Details]");
    EXPECT_EQ(RegRow(lines, 4).substr(33, 12), "No PHY Found");
    // No descriptions: offset label at column 3, value at 0 + 6 + 4.
    EXPECT_EQ(RegRow(lines, 4).substr(1, 13), "  0x0000 0A0A");
    EXPECT_EQ(RegRow(lines, 5).substr(1, 13), "  0x0001 00A5");
    ASSERT_TRUE(screen.SendKey("F7", "Enter PHY Page in Hexadecimal"));
    ASSERT_TRUE(RegType(screen, {"1"}, "x  1"));
    ASSERT_TRUE(screen.SendKey("Enter"));
    ASSERT_TRUE(screen.SendKey("Enter", "0x0000 1111"));
    EXPECT_TRUE(screen.Shows("0x0001 2222"));
    ASSERT_TRUE(screen.SendKey("F8", "Not Supported by this adapter"));
    ASSERT_TRUE(screen.SendKey("Enter", "[PHY Details]"));
    ASSERT_TRUE(screen.SendKey("F9", "Not Supported by this adapter"));
    ASSERT_TRUE(screen.SendKey("Enter", "[PHY Details]"));
    // The 4-digit pop-up: 25 wide, bit numbers 12 to 0; binary field 2 of 2222 set to 1111.
    ASSERT_TRUE(screen.SendKey("Down"));
    ASSERT_TRUE(screen.SendKey("Enter", "[ENTER]=save   [ESC]=quit"));
    lines = screen.Lines();
    EXPECT_TRUE(RegContains(lines, "Bit#   12   08   04   00"));
    ASSERT_TRUE(screen.SendKey("Down"));
    ASSERT_TRUE(screen.SendKey("Right"));
    ASSERT_TRUE(RegType(screen, {"Enter", "1", "1", "1", "1"}, "1111"));
    ASSERT_TRUE(screen.SendKey("Enter", "Hex: 2F22"));
    ASSERT_TRUE(screen.SendKey("Up"));
    ASSERT_TRUE(screen.SendKey("Enter", "0x0001 2F22"));
    // Escape from a binary field leaves the text as it was.
    ASSERT_TRUE(screen.SendKey("Enter", "Hex: 2F22"));
    ASSERT_TRUE(RegType(screen, {"3"}, "Hex: 3F22"));
    ASSERT_TRUE(screen.SendKey("Down"));
    ASSERT_TRUE(screen.SendKey("Escape", "[PHY Details]"));
    EXPECT_TRUE(screen.Shows("0x0001 2F22"));
    ASSERT_TRUE(screen.SendKey("Escape", "[ PHY Test ]"));

    // The 40G PHY screen: F9 prompts and sets the start offset 0x100.
    ASSERT_TRUE(screen.Shows("[F7] Set PHY Page  [F8] Set Phy Address [F9] Set Offset"));
    ASSERT_TRUE(screen.SendKey("F9", "Enter PHY Register Offset in Hexadecimal"));
    ASSERT_TRUE(RegType(screen, {"1", "0", "0"}, "x  100"));
    ASSERT_TRUE(screen.SendKey("Enter"));
    ASSERT_TRUE(screen.SendKey("Enter", "0x0100"));
    ASSERT_TRUE(screen.SendKey("Escape", "[ MAC Test ]"));
    // The MAC screen reads and labels offset + 0x100.
    ASSERT_TRUE(screen.Shows("Scratch zero 0x3F100  EDCBA987"));
    ASSERT_TRUE(screen.SendKey("Escape", "Screens done"));
    RegFinish end = RegEnd(screen);
    ASSERT_TRUE(end.Ok);
    EXPECT_EQ(end.Results["open_40g"], "0x00000000");
    EXPECT_EQ(end.Results["status1"], "0x00000000");
    EXPECT_EQ(end.Results["status2"], "0x00000000");
    EXPECT_EQ(end.Results["status3"], "0x00000000");
    EXPECT_EQ(end.Results["phy_1_1"], "0x00002F22");
    EXPECT_EQ(end.Results["phy_0_1"], "0x000000A5");
    EXPECT_EQ(end.Results["start_offset"], "0x00000100");
}

TEST(WemRegScreenTerminal, EepromEntry_SavedWordReachesShadowRamWithValidChecksum) {
    TmuxScreen screen("registers", {"100g:eeprom"}, RegOptions());
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("[ EEPROM Test ]"));
    ASSERT_TRUE(screen.SendKey("Enter", "[ENTER]=save   [ESC]=quit"));
    ASSERT_TRUE(RegType(screen, {"B", "E", "E", "F"}, "Hex: BEEF"));
    ASSERT_TRUE(screen.SendKey("Enter", "BEEF"));
    ASSERT_TRUE(screen.SendKey("Escape", "Screens done"));
    RegFinish end = RegEnd(screen);
    ASSERT_TRUE(end.Ok);
    EXPECT_EQ(end.Results["status1"], "0x00000000");
    EXPECT_EQ(end.Results["sr30"], "0x0000BEEF");
    EXPECT_EQ(end.Results["sr_checksum_valid"], "1");
}

// The 40G adapter's PHY screen lists the ports' PHY addresses once its external PHY is marked as set
// up, and not before.
TEST(WemRegScreenTerminal, PhyScreen_AvailablePhyAddressesOnceTheExternalPhyIsSetUp) {
    TmuxScreen screen("registers", {"40g:viewphy", "40g:extphy", "40g:viewphy"}, RegOptions());
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("[ PHY View ]"));
    ASSERT_TRUE(screen.Shows("PHY Page:"));
    auto lines = screen.Lines();
    EXPECT_FALSE(RegContains(lines, "Available PHY Addresses:"));
    EXPECT_FALSE(RegContains(lines, "Port0:"));
    ASSERT_TRUE(screen.SendKey("Escape", "Available PHY Addresses:"));
    ASSERT_TRUE(screen.Shows("Port3:"));
    lines = screen.Lines();
    const char* expected[] = {
        "Available PHY Addresses:", "Port0:        0x00000001", "Port1:        0x00000002",
        "Port2:        0x0000001E", "Port3:        0xABCD0003",
    };
    for (size_t i = 0; i < 5; ++i) {
        const std::string row = RegRow(lines, 12 + i);
        EXPECT_EQ(row.size() > 33 ? row.substr(33, std::string(expected[i]).size()) : "", expected[i])
            << "row " << 12 + i;
    }
    // The rest of the panel stays where it was.
    EXPECT_EQ(RegRow(lines, 10).substr(33, 14), "PHY Page:     ");
    ASSERT_TRUE(screen.SendKey("Escape", "Screens done"));
    RegFinish end = RegEnd(screen);
    ASSERT_TRUE(end.Ok);
    EXPECT_EQ(end.Results["status1"], "0x00000000");
    EXPECT_EQ(end.Results["status3"], "0x00000000");
}

}  // namespace

}  // namespace wemregscreen_test

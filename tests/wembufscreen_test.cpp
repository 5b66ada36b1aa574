// Buffer screens and the raw PCI and PCI Express screens in a real terminal: the grid, paging,
// cell edits through the pop-ups, revert, commit, save to file; the caller's buffer and the
// emulated configuration space afterwards come back in the result file.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/tmuxscreen.h"

namespace wembufscreen_test {

namespace {

std::string BufRow(const std::vector<std::string>& lines, size_t row) { return row < lines.size() ? lines[row] : ""; }

bool BufType(TmuxScreen& screen, const std::vector<std::string>& keys, const std::string& shown) {
    for (const auto& key : keys) {
        if (!screen.SendKey(key)) return false;
    }
    return screen.Shows(shown);
}

std::map<std::string, std::string> BufEnd(TmuxScreen& screen, const char* done) {
    std::map<std::string, std::string> results;
    if (!screen.Shows(done)) return results;
    screen.SendLastKey("x");
    screen.Finish(&results);
    return results;
}

TEST(WemBufScreenTerminal, Bytes_SixteenPerRowFourRowsNotPaged_CommitReportsTheEdit) {
    TmuxScreen screen("buffer", {"8", "64"});
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("[ Buffer Test ]"));
    auto lines = screen.Lines();
    EXPECT_EQ(BufRow(lines, 2).substr(0, 59), "x0x00000000 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
    EXPECT_EQ(BufRow(lines, 5).substr(0, 59), "x0x00000030 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F");
    // The window is 61 columns wide (0 to 61) and 4 + 6 rows high.
    EXPECT_EQ(BufRow(lines, 0)[61], 'k');
    EXPECT_EQ(BufRow(lines, 10)[61], 'j');
    EXPECT_EQ(BufRow(lines, 7).substr(2, 43), "[F5] - Refresh Screen  [ESC] - Exit No Save");
    EXPECT_EQ(BufRow(lines, 8).substr(2, 42), "[F6] - Commit and Exit [F7] - Save to File");
    EXPECT_EQ(BufRow(lines, 9), "x                                                            x");
    // Edit element 1 through the 2-digit pop-up, then commit.
    ASSERT_TRUE(screen.SendKey("Right"));
    ASSERT_TRUE(screen.SendKey("Enter", "ENT=save ESC=quit"));
    ASSERT_TRUE(BufType(screen, {"A", "B"}, "Hex: AB"));
    ASSERT_TRUE(screen.SendKey("Enter", "0x00000000 00 AB 02"));
    ASSERT_TRUE(screen.SendKey("F6", "Buffer done"));
    auto results = BufEnd(screen, "Buffer done");
    EXPECT_EQ(results["status"], "0x00000000");
    EXPECT_EQ(results["changed"], "1");
    EXPECT_EQ(results["differ"], "1=171;");
}

TEST(WemBufScreenTerminal, Dwords_PagedRingAndRestoreOnTheSecondPage) {
    TmuxScreen screen("buffer", {"32", "1024"});
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("[PGDN] - Page Down     [PGUP] - Page Up"));
    EXPECT_EQ(BufRow(screen.Lines(), 17).substr(0, 47), "x0x000000F0 0000003C 0000003D 0000003E 0000003F");
    // Page up from the first page shows element 960.
    ASSERT_TRUE(screen.SendKey("PPage", "x0x00000F00 000003C0"));
    // Sixteen page downs from there come back to it (the ring of 16 pages).
    ASSERT_TRUE(screen.SendKey("NPage", "x0x00000000 00000000"));
    ASSERT_TRUE(screen.SendKey("NPage", "x0x00000100 00000040"));
    // Edit the first cell of the second page (the page-down key focused "[PGDN]", whose Down is the
    // first cell), then F5 restores its earlier value.
    ASSERT_TRUE(screen.SendKey("Down"));
    ASSERT_TRUE(screen.SendKey("Enter", "[ENTER] on hex=save  [ESC]=quit no save"));
    ASSERT_TRUE(BufType(screen, {"1", "2", "3", "4", "5", "6", "7", "8"}, "Hex: 12345678"));
    ASSERT_TRUE(screen.SendKey("Enter", "x0x00000100 12345678"));
    ASSERT_TRUE(screen.SendKey("F5", "x0x00000100 00000040"));
    // F6 now finds no edited cell.
    ASSERT_TRUE(screen.SendKey("F6", "Buffer done"));
    auto results = BufEnd(screen, "Buffer done");
    EXPECT_EQ(results["status"], "0x00000000");
    EXPECT_EQ(results["changed"], "0");
    EXPECT_EQ(results["differ"], "");
}

TEST(WemBufScreenTerminal, ReadOnly_NoF6CellsIgnoreEnter_SaveWritesPaddedRows) {
    TmuxScreen screen("buffer", {"16", "10", "0", "0", "1"});
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("[ Buffer Test ]"));
    auto lines = screen.Lines();
    EXPECT_EQ(BufRow(lines, 3).substr(0, 21), "x0x00000010 0008 0009");
    EXPECT_EQ(BufRow(lines, 3).substr(21, 10), "          ");
    EXPECT_EQ(BufRow(lines, 6).substr(0, 44), "x                        [F7] - Save to File");
    ASSERT_TRUE(screen.SendKey("Enter"));
    EXPECT_FALSE(screen.Shows("ENT=save"));
    ASSERT_TRUE(screen.SendKey("F7", "Enter Legal File Name for this OS"));
    ASSERT_TRUE(BufType(screen, {"o", "u", "t"}, "out"));
    ASSERT_TRUE(screen.SendKey("Enter"));
    ASSERT_TRUE(screen.SendKey("Enter", "[ Buffer Test ]"));
    ASSERT_TRUE(screen.SendKey("Escape", "Buffer done"));
    auto results = BufEnd(screen, "Buffer done");
    EXPECT_EQ(results["changed"], "0");
    std::ifstream in(screen.Directory() / "out");
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              "0000 0001 0002 0003 0004 0005 0006 0007\n0008 0009 0000 0000 0000 0000 0000 0000\n");
}

TEST(WemBufScreenTerminal, PciRaw_WritesBackOnlyTheChangedDword) {
    TmuxScreenOptions options;
    TmuxScreen screen("pci_screens", {"pci"}, options);
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("[ PCI Raw Register Display ]"));
    // Dword 15 (byte address 0x3C, the interrupt line in its low byte): row 3, cell 3.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(screen.SendKey("Down"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(screen.SendKey("Right"));
    ASSERT_TRUE(screen.SendKey("Enter", "[ENTER] on hex=save  [ESC]=quit no save"));
    ASSERT_TRUE(BufType(screen, {"Right", "Right", "Right", "Right", "Right", "Right", "0", "5"}, "05"));
    ASSERT_TRUE(screen.SendKey("Enter"));
    ASSERT_TRUE(screen.SendKey("F6", "Pci done"));
    auto results = BufEnd(screen, "Pci done");
    EXPECT_EQ(results["config_writes"], "1");
    EXPECT_EQ(results["config_3c"].substr(8, 2), "05");
}

TEST(WemBufScreenTerminal, PciExpress_PerDwordLabelsPagedNoWriteOnEscape) {
    {
        TmuxScreen screen("pci_screens", {"pcie"});
        ASSERT_TRUE(screen.Started());
        ASSERT_TRUE(screen.Shows("[ PCI Express Raw Display ]"));
        bool labels = false;
        for (const auto& line : screen.Lines()) {
            if (line.find("0x0000 ") != std::string::npos && line.find(" 0004 ") != std::string::npos &&
                line.find(" 0008 ") != std::string::npos && line.find(" 000C ") != std::string::npos) {
                labels = true;
            }
        }
        EXPECT_TRUE(labels);
        ASSERT_TRUE(screen.SendKey("NPage", "0x0100 "));
        ASSERT_TRUE(screen.SendKey("Escape", "Pci done"));
        auto results = BufEnd(screen, "Pci done");
        EXPECT_EQ(results["config_writes"], "0");
    }
}

}  // namespace

}  // namespace wembufscreen_test

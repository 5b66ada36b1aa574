// The debug print options screen in a real terminal: the marks follow the access layer's debug
// mask, F6 switches every category, F7 moves the output between the debugger and a log file.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/tmuxscreen.h"

namespace wemdebugoptions_test {

namespace {

std::string DebugRow(const std::vector<std::string>& lines, size_t row) { return row < lines.size() ? lines[row] : ""; }

TEST(WemDebugOptionsTerminal, TwoColumnsToggleAllAndEntry) {
    TmuxScreen screen("debug_options", {"80000000", "0"});
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("[Debug Print Options]"));
    auto lines = screen.Lines();
    // Thirteen entries per column, names at columns 8 and 48, rows 2-14, marks 4 columns before.
    EXPECT_EQ(DebugRow(lines, 2).substr(4, 22), "( ) Application Prints");
    EXPECT_EQ(DebugRow(lines, 14).substr(4, 19), "( ) Link Reset Flow");
    EXPECT_EQ(DebugRow(lines, 2).substr(44, 17), "( ) Get Link Flow");
    EXPECT_EQ(DebugRow(lines, 14).substr(44, 21), "(*) Reserved For User");
    EXPECT_EQ(DebugRow(lines, 19).substr(4, 72),
              "[ESC]   - Exit with current options. (Mode: Output to Debugger)         ");
    EXPECT_EQ(DebugRow(lines, 22).substr(4, 70), "[F7]    - Send debug output to file                                   ");
    // F6: 0x80000000 becomes 0, then every category.
    ASSERT_TRUE(screen.SendKey("F6"));
    ASSERT_TRUE(screen.Shows("( ) Reserved For User"));
    ASSERT_TRUE(screen.SendKey("F6", "(*) Reserved For User"));
    lines = screen.Lines();
    int marks = 0;
    for (const auto& line : lines) {
        for (size_t at = line.find("(*)"); at != std::string::npos; at = line.find("(*)", at + 1)) ++marks;
    }
    EXPECT_EQ(marks, 26);
    // Enter on the focused first entry clears its bit; Right goes to the entry beside it.
    ASSERT_TRUE(screen.SendKey("Enter", "( ) Application Prints"));
    ASSERT_TRUE(screen.SendKey("Right"));
    ASSERT_TRUE(screen.SendKey("Enter", "( ) Get Link Flow"));
    ASSERT_TRUE(screen.SendLastKey("Escape"));
    std::map<std::string, std::string> results;
    ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    EXPECT_EQ(results["mask"], "0xFFFFDFFE");
    EXPECT_EQ(results["mode"], "0");
    EXPECT_EQ(results["log_open"], "0");
}

TEST(WemDebugOptionsTerminal, F7AlternatesDebuggerAndFile_FileModeOpensTheDefaultLog) {
    TmuxScreen screen("debug_options", {"0", "0", "-"});
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("[Debug Print Options]"));
    ASSERT_TRUE(screen.SendKey("F7", "(Mode: Output to File debuglog.log)"));
    ASSERT_TRUE(screen.Shows("- Send debug output to debugger "));
    ASSERT_TRUE(screen.SendKey("F7", "(Mode: Output to Debugger)"));
    ASSERT_TRUE(screen.Shows("- Send debug output to file "));
    ASSERT_TRUE(screen.SendKey("F7", "(Mode: Output to File debuglog.log)"));
    ASSERT_TRUE(screen.SendLastKey("Escape"));
    std::map<std::string, std::string> results;
    ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    EXPECT_EQ(results["mode"], "1");
    EXPECT_EQ(results["log_open"], "1");
    EXPECT_TRUE(std::filesystem::exists(screen.Directory() / "debuglog.log"));
}

// Started in file mode with a name and left at once: the log closed on entry is opened again under
// that name on leaving.
TEST(WemDebugOptionsTerminal, LeavingInFileModeOpensTheNamedLog) {
    TmuxScreen screen("debug_options", {"0", "1", "mine.log"});
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("(Mode: Output to File mine.log)"));
    EXPECT_FALSE(std::filesystem::exists(screen.Directory() / "mine.log"));
    ASSERT_TRUE(screen.SendLastKey("Escape"));
    std::map<std::string, std::string> results;
    ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    EXPECT_EQ(results["mode"], "1");
    EXPECT_EQ(results["log_open"], "1");
    EXPECT_TRUE(std::filesystem::exists(screen.Directory() / "mine.log"));
    EXPECT_FALSE(std::filesystem::exists(screen.Directory() / "debuglog.log"));
}

}  // namespace

}  // namespace wemdebugoptions_test

// The console library's boxes, file dialog and device selection in a real terminal: the screen
// driver in tmux (support/tmuxscreen.h), with expected screens written by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/testhost.h"
#include "support/tmuxscreen.h"
#include "wem.h"

namespace wemboxes_test {

namespace {

std::string BoxRow(const std::vector<std::string>& lines, size_t row) { return row < lines.size() ? lines[row] : ""; }

std::string Repeated(char character, size_t count) { return std::string(count, character); }

// The buttons as they are drawn, ten columns each.
const std::string Ok = "    OK    ", Cancel = "  CANCEL  ", Yes = "    YES   ", No = "    NO    ";

// ---- status box ----

TEST(WemBoxesTerminal, StatusBox_CentredInSchemeColoursAndHiddenExactly) {
    TmuxScreen screen("status_box");
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("Before"));
    std::vector<std::string> before = screen.Lines();
    auto before_cells = screen.Cells();
    ASSERT_TRUE(screen.SendKey("x", "Working"));

    // One line of 20 characters: columns 30-53, rows 8-10 on 25 rows; the text at row 9, column 32.
    std::vector<std::string> lines = screen.Lines();
    EXPECT_EQ(BoxRow(lines, 8), Repeated(' ', 30) + "l" + Repeated('q', 22) + "k");
    EXPECT_EQ(BoxRow(lines, 9), "  Behind the box and beyond itx Working, please wait xt row");
    EXPECT_EQ(BoxRow(lines, 10), Repeated(' ', 30) + "m" + Repeated('q', 22) + "j");
    auto cells = screen.Cells();
    ASSERT_GE(cells.size(), 11u);
    // The default scheme: white on blue, its border white on blue.
    for (auto [row, column] : {std::pair{9, 32}, {9, 51}, {9, 31}, {9, 52}}) {
        EXPECT_EQ(cells[row][column].Foreground, WEM_COLOR_WHITE) << row << "," << column;
        EXPECT_EQ(cells[row][column].Background, WEM_COLOR_BLUE) << row << "," << column;
    }
    EXPECT_TRUE(cells[8][30].LineDrawing);
    EXPECT_EQ(cells[8][30].Foreground, WEM_COLOR_WHITE);
    EXPECT_EQ(cells[8][30].Background, WEM_COLOR_BLUE);
    // Outside the box the text behind is still yellow.
    EXPECT_EQ(cells[9][2].Foreground, WEM_COLOR_YELLOW);

    // Row 0 then says "Hidden"; every other row is as it was.
    ASSERT_TRUE(screen.SendKey("x", "Hidden"));
    std::vector<std::string> after = screen.Lines();
    ASSERT_EQ(after.size(), before.size());
    for (size_t row = 1; row < before.size(); ++row) EXPECT_EQ(after[row], before[row]) << row;
    auto after_cells = screen.Cells();
    ASSERT_EQ(after_cells.size(), before_cells.size());
    for (size_t row = 1; row < before_cells.size(); ++row) {
        for (size_t column = 0; column < before_cells[row].size(); ++column) {
            const TmuxCell& a = before_cells[row][column];
            const TmuxCell& b = after_cells[row][column];
            // Colours are compared where something is drawn: tmux reports the blanks of a cleared
            // screen without the colours a repainted blank carries.
            bool blank = a.Character == ' ' && !a.LineDrawing;
            EXPECT_TRUE(a.Character == b.Character && a.LineDrawing == b.LineDrawing &&
                        (blank || (a.Foreground == b.Foreground && a.Background == b.Background)))
                << row << "," << column << " '" << a.Character << "' " << a.Foreground << "/" << a.Background << " '"
                << b.Character << "' " << b.Foreground << "/" << b.Background;
        }
    }
    ASSERT_TRUE(screen.SendLastKey("x"));
    std::map<std::string, std::string> results;
    ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    EXPECT_EQ(results["show"], "0x00000000");
    EXPECT_EQ(results["restored"], "1");
    EXPECT_EQ(results["terminal_restored"], "1");
}

}  // namespace

namespace {

// ---- message and input boxes ----

// The default scheme: white on blue windows, no shadow, no panel; focus in black on light grey.
TEST(WemBoxesTerminal, MessageBox_TextAreaByTypeAndButtonIdentifiers) {
    struct Case {
        const char* Type;
        int Left, Right;
        std::string ButtonRow;  // row 12 from the left border on
        std::vector<std::string> Keys;
        const char* Response;
    } cases[] = {
        {"0", 32, 46, "x " + Ok + "  x", {"Enter"}, "0"},
        {"1", 27, 51, "x " + Ok + Cancel + "  x", {"Right", "Enter"}, "11"},
        {"3", 22, 56, "x " + Yes + No + Cancel + "  x", {"Right", "Enter"}, "8"},
        {"3", 22, 56, "x " + Yes + No + Cancel + "  x", {"Enter"}, "7"},
        {"2", 27, 51, "x " + Yes + No + "  x", {"Escape"}, "11"},
    };
    for (const auto& c : cases) {
        TmuxScreen screen("message_box", {c.Type, "Hello"});
        ASSERT_TRUE(screen.Started());
        ASSERT_TRUE(screen.Shows("Hello")) << c.Type;
        std::vector<std::string> lines = screen.Lines();
        // One line: rows 8-14, the text at row 10 two columns in, the buttons at row 12.
        EXPECT_EQ(BoxRow(lines, 8), Repeated(' ', c.Left) + "l" + Repeated('q', c.Right - c.Left - 1) + "k") << c.Type;
        EXPECT_EQ(BoxRow(lines, 10), Repeated(' ', c.Left) + "x Hello" + Repeated(' ', c.Right - c.Left - 7) + "x");
        EXPECT_EQ(BoxRow(lines, 12).substr(c.Left), c.ButtonRow) << c.Type;
        EXPECT_EQ(BoxRow(lines, 14), Repeated(' ', c.Left) + "m" + Repeated('q', c.Right - c.Left - 1) + "j");
        auto cells = screen.Cells();
        ASSERT_GE(cells.size(), 13u);
        // The first button has the focus.
        EXPECT_EQ(cells[12][c.Left + 2].Background, WEM_COLOR_LIGHT_GREY) << c.Type;
        EXPECT_EQ(cells[12][c.Left + 2].Foreground, WEM_COLOR_BLACK) << c.Type;
        EXPECT_EQ(cells[10][c.Left + 2].Background, WEM_COLOR_BLUE) << c.Type;
        EXPECT_EQ(cells[10][c.Left + 2].Foreground, WEM_COLOR_WHITE) << c.Type;
        for (size_t k = 0; k + 1 < c.Keys.size(); ++k) ASSERT_TRUE(screen.SendKey(c.Keys[k])) << c.Keys[k];
        ASSERT_TRUE(screen.SendLastKey(c.Keys.back()));
        std::map<std::string, std::string> results;
        ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
        EXPECT_EQ(results["response"], c.Response) << c.Type;
        EXPECT_EQ(results["terminal_restored"], "1");
    }
}

TEST(WemBoxesTerminal, MessageBox_LineFeedsAndAnOverlongWord) {
    {
        // Four lines (two empty), six wide in a ten-column area: rows 7-16, columns 32-46.
        TmuxScreen screen("message_box", {"0", "Top\\n\\n\\nBottom"});
        ASSERT_TRUE(screen.Started());
        ASSERT_TRUE(screen.Shows("Bottom"));
        std::vector<std::string> lines = screen.Lines();
        EXPECT_EQ(BoxRow(lines, 7), Repeated(' ', 32) + "l" + Repeated('q', 13) + "k");
        EXPECT_EQ(BoxRow(lines, 9), Repeated(' ', 32) + "x Top         x");
        EXPECT_EQ(BoxRow(lines, 10), Repeated(' ', 32) + "x             x");
        EXPECT_EQ(BoxRow(lines, 11), Repeated(' ', 32) + "x             x");
        EXPECT_EQ(BoxRow(lines, 12), Repeated(' ', 32) + "x Bottom      x");
        EXPECT_EQ(BoxRow(lines, 14), Repeated(' ', 32) + "x     OK      x");
        EXPECT_EQ(BoxRow(lines, 16), Repeated(' ', 32) + "m" + Repeated('q', 13) + "j");
        ASSERT_TRUE(screen.SendLastKey("Enter"));
        ASSERT_TRUE(screen.Finish(nullptr)) << screen.ExitStatus();
    }
    {
        // 70 characters, the 71st dropped, the rest on the next line: columns 2-76.
        std::string word = Repeated('a', 70) + "B" + Repeated('c', 29);
        TmuxScreen screen("message_box", {"0", word});
        ASSERT_TRUE(screen.Started());
        ASSERT_TRUE(screen.Shows("aaaa"));
        std::vector<std::string> lines = screen.Lines();
        EXPECT_EQ(BoxRow(lines, 8), "  l" + Repeated('q', 73) + "k");
        EXPECT_EQ(BoxRow(lines, 10), "  x " + Repeated('a', 70) + "  x");
        EXPECT_EQ(BoxRow(lines, 11), "  x " + Repeated('c', 29) + Repeated(' ', 43) + "x");
        for (const auto& line : lines) EXPECT_EQ(line.find('B'), std::string::npos) << line;
        ASSERT_TRUE(screen.SendLastKey("Enter"));
        ASSERT_TRUE(screen.Finish(nullptr)) << screen.ExitStatus();
    }
}

// A digits-only input box: rows 8-16, columns 2-76; the field at row 12 from column 5, the buttons
// at row 14.
TEST(WemBoxesTerminal, InputBox_DigitsOnly_EnterMovesToOkThenConfirms) {
    {
        TmuxScreen screen("input_box", {"0"});
        ASSERT_TRUE(screen.Started());
        ASSERT_TRUE(screen.Shows("Enter a number"));
        std::vector<std::string> lines = screen.Lines();
        EXPECT_EQ(BoxRow(lines, 8), "  l" + Repeated('q', 73) + "k");
        EXPECT_EQ(BoxRow(lines, 10), "  x Enter a number" + Repeated(' ', 58) + "x");
        EXPECT_EQ(BoxRow(lines, 14), "  x" + Repeated(' ', 26) + Ok + Cancel + Repeated(' ', 27) + "x");
        EXPECT_EQ(BoxRow(lines, 16), "  m" + Repeated('q', 73) + "j");
        ASSERT_TRUE(screen.SendKey("1", "x  1"));
        ASSERT_TRUE(screen.SendKey("2", "x  12"));
        auto cells = screen.Cells();
        EXPECT_EQ(cells[12][5].Background, WEM_COLOR_LIGHT_GREY);  // the field is being edited
        EXPECT_EQ(cells[14][29].Background, WEM_COLOR_BLUE);
        ASSERT_TRUE(screen.SendKey("Enter"));
        cells = screen.Cells();
        EXPECT_EQ(cells[14][29].Background, WEM_COLOR_LIGHT_GREY);  // OK has the focus
        EXPECT_EQ(BoxRow(screen.Lines(), 12).substr(0, 8), "  x  12 ");
        ASSERT_TRUE(screen.SendLastKey("Enter"));
        std::map<std::string, std::string> results;
        ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
        EXPECT_EQ(results["text"], "12");
        EXPECT_EQ(results["response"], "0");
    }
    {
        // Letters are not taken (played from a script: they change nothing on the screen).
        TmuxScreenOptions options;
        options.Directory = MakeTempDirectory().string();
        options.Play = "keys.txt";
        std::ofstream(std::filesystem::path(options.Directory) / "keys.txt") << "305\n353\n306\n269\n269\n";
        TmuxScreen screen("input_box", {"0"}, options);
        ASSERT_TRUE(screen.Started());
        std::map<std::string, std::string> results;
        ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
        EXPECT_EQ(results["play"], "0x00000000");
        EXPECT_EQ(results["text"], "12");
        std::filesystem::remove_all(options.Directory);
    }
    {
        // Escape gives an empty text, even with an initial text.
        TmuxScreen screen("input_box", {"0", "42"});
        ASSERT_TRUE(screen.Started());
        ASSERT_TRUE(screen.Shows("x  42"));
        ASSERT_TRUE(screen.SendLastKey("Escape"));
        std::map<std::string, std::string> results;
        ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
        EXPECT_EQ(results["text"], "");
        EXPECT_EQ(results["response"], "11");
    }
}

// An error box is red with its text on an inset panel in the scheme's window colours; an input
// box ended by a function key reports CANCEL, not the answer of the box before it.
TEST(WemBoxesTerminal, ErrorBoxRed_FunctionKeyInInputBoxIsNoAnswer) {
    TmuxScreen screen("box_sequence");
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("Disk on fire"));
    // Twelve characters in a 20-column area: rows 8-14, columns 27-51; panel rows 10-12, 29-49.
    auto cells = screen.Cells();
    ASSERT_GE(cells.size(), 15u);
    EXPECT_EQ(cells[9][28].Background, WEM_COLOR_RED);
    EXPECT_EQ(cells[13][50].Background, WEM_COLOR_RED);
    EXPECT_EQ(cells[10][29].Background, WEM_COLOR_BLUE);
    EXPECT_EQ(cells[10][29].Foreground, WEM_COLOR_WHITE);
    EXPECT_EQ(cells[10][49].Background, WEM_COLOR_BLUE);
    EXPECT_EQ(cells[10][50].Background, WEM_COLOR_RED);
    EXPECT_EQ(BoxRow(screen.Lines(), 10).substr(27), "x Disk on fire          x");
    ASSERT_TRUE(screen.SendKey("Enter", "First box"));
    ASSERT_TRUE(screen.SendKey("Enter", "Second box"));
    ASSERT_TRUE(screen.SendKey("a", "x  a"));
    ASSERT_TRUE(screen.SendLastKey("Home"));
    std::map<std::string, std::string> results;
    ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    EXPECT_EQ(results["error"], "0");
    EXPECT_EQ(results["first"], "0");
    EXPECT_EQ(results["text"], "");
    EXPECT_EQ(results["response"], "11");
}

}  // namespace

namespace {

// ---- file dialog ----

// /tmp/wemfiles under the emulated root: three files, a subdirectory with one file, and a link
// to the subdirectory.
TmuxScreenOptions FilesOptions() {
    namespace fs = std::filesystem;
    TmuxScreenOptions options;
    options.Directory = MakeTempDirectory().string();
    fs::path dir = fs::path(options.Directory) / "root/tmp/wemfiles";
    fs::create_directories(dir / "sub");
    for (const char* name : {"b.txt", "A.bin", ".hidden", "sub/inner.txt"}) std::ofstream(dir / name) << name << "\n";
    fs::create_symlink("sub", dir / "link");
    return options;
}

// The item rows of the list, each as shown between the window's borders.
std::vector<std::string> ListedItems(const std::vector<std::string>& lines) {
    std::vector<std::string> items;
    for (size_t row = 1; row + 5 < lines.size(); ++row) {
        const std::string& line = lines[row];
        size_t left = line.find('x');
        size_t right = line.rfind('x');
        if (left == std::string::npos || right <= left + 1) continue;
        std::string item = line.substr(left + 1, right - left - 1);
        item.erase(item.find_last_not_of(' ') + 1);
        if (!item.empty()) items.push_back(item);
    }
    return items;
}

TEST(WemFilesTerminal, FileDialog_ListingAndTheControlsBox) {
    TmuxScreenOptions options = FilesOptions();
    TmuxScreen screen("file_dialog", {}, options);
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("b.txt"));
    std::vector<std::string> lines = screen.Lines();
    ASSERT_GE(lines.size(), 24u);
    // Filter 5, sort 2: ".", the files (the link among them), then "..".
    EXPECT_EQ(ListedItems(lines), (std::vector<std::string>{".", ".hidden", "A.bin", "b.txt", "link", ".."}));
    EXPECT_NE(screen.Lines().end(), std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
                  return line.find("[ Open File... ]") != std::string::npos;
              }));
    // The controls box over rows 21-23 and columns 2-78 (where its title stands is the window's
    // business), the item's description inside it at column 3.
    EXPECT_EQ(lines[21].size(), 79u);
    EXPECT_EQ(lines[21].substr(0, 4), "  lq");
    EXPECT_EQ(lines[21].substr(77), "qk");
    EXPECT_NE(lines[21].find("q[Current Directory and Controls]q"), std::string::npos);
    EXPECT_EQ(lines[22], "  x[F8] Manual Entry  /tmp/wemfiles/" + Repeated(' ', 42) + "x");
    EXPECT_EQ(lines[23], "  m" + Repeated('q', 75) + "j");
    ASSERT_TRUE(screen.SendKey("Escape", "Dialog done"));
    ASSERT_TRUE(screen.SendLastKey("x"));
    std::map<std::string, std::string> results;
    ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    EXPECT_EQ(results["path"], "(null)");
    EXPECT_EQ(results["cwd"], "/tmp/wemfiles/");
    std::filesystem::remove_all(options.Directory);
}

// Every outcome leaves the start directory current; a chosen file is an absolute path that opens.
TEST(WemFilesTerminal, FileDialog_OutcomesReturnToTheStartDirectory) {
    struct Step {
        const char* Key;
        const char* WaitFor;  // empty: wait for the screen to change
    };
    struct Case {
        const char* Name;
        std::vector<std::string> Arguments;
        std::vector<Step> Steps;
        const char* Path;
        const char* Content;
    } cases[] = {
        {"file", {}, {{"Down", ""}, {"Down", ""}, {"Down", ""}, {"Enter", "Dialog done"}}, "/tmp/wemfiles/b.txt",
         "b.txt"},
        {"browse", {"0", "2", "1", "1"}, {{"Enter", "inner.txt"}, {"Enter", "Dialog done"}},
         "/tmp/wemfiles/sub/inner.txt", "sub/inner.txt"},
        {"f8 empty", {}, {{"F8", "CANCEL"}, {"Enter", ""}, {"Enter", "Dialog done"}}, "(null)", nullptr},
        {"f8 typed", {}, {{"F8", "CANCEL"}, {"q", "x  q"}, {"Enter", ""}, {"Enter", "Dialog done"}}, "q", nullptr},
    };
    for (const auto& c : cases) {
        TmuxScreenOptions options = FilesOptions();
        TmuxScreen screen("file_dialog", c.Arguments, options);
        ASSERT_TRUE(screen.Started());
        ASSERT_TRUE(screen.Shows("[F8] Manual Entry")) << c.Name;
        for (const auto& step : c.Steps) {
            ASSERT_TRUE(screen.SendKey(step.Key, step.WaitFor)) << c.Name << " " << step.Key;
        }
        ASSERT_TRUE(screen.SendLastKey("x"));
        std::map<std::string, std::string> results;
        ASSERT_TRUE(screen.Finish(&results)) << c.Name << " " << screen.ExitStatus();
        EXPECT_EQ(results["path"], c.Path) << c.Name;
        EXPECT_EQ(results["cwd"], "/tmp/wemfiles/") << c.Name;
        if (c.Content != nullptr) {
            EXPECT_EQ(results["opened"], "1") << c.Name;
            EXPECT_EQ(results["content"], c.Content) << c.Name;
        }
        std::filesystem::remove_all(options.Directory);
    }
}

// Entering a directory shows "Scanning Directory..."; here the directory cannot be opened, so the
// dialog ends with nothing and, without restoring the screen, leaves the box to be seen.
TEST(WemFilesTerminal, FileDialog_EnteringADirectoryShowsScanning) {
    TmuxScreenOptions options = FilesOptions();
    TmuxScreen screen("file_dialog", {"0", "2", "1", "0", "/tmp/wemfiles/sub"}, options);
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("[F8] Manual Entry"));
    EXPECT_EQ(ListedItems(screen.Lines()).front(), "sub");
    ASSERT_TRUE(screen.SendKey("Enter", "Dialog done"));
    EXPECT_TRUE(screen.Shows("x Scanning Directory... x"));
    ASSERT_TRUE(screen.SendLastKey("x"));
    std::map<std::string, std::string> results;
    ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    EXPECT_EQ(results["path"], "(null)");
    EXPECT_EQ(results["cwd"], "/tmp/wemfiles/");
    std::filesystem::remove_all(options.Directory);
}

}  // namespace

namespace {

// ---- device selection ----

// A list line between the frame's borders (columns 1 and 77).
std::string DeviceRow(const std::string& line) { return " x" + line + "x"; }

std::string DeviceLine(const char* number, const std::string& description, const char* identity) {
    std::string text = std::string(" ") + number + ") " + description;
    text.resize(54, ' ');
    return text + identity;
}

// The built-in machine: four 100G ports on bus 3, a 100G port on bus 4, two 40G ports on bus 5.
TEST(WemSelectDeviceTerminal, ListLinesHeaderHelpAndTheInUseMark) {
    TmuxScreen screen("select_device", {"0", "0x3"});
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("Switch Description"));
    std::vector<std::string> lines = screen.Lines();
    ASSERT_GE(lines.size(), 25u);
    EXPECT_NE(lines[2].find("[Select a Device]"), std::string::npos);
    EXPECT_EQ(lines[3], DeviceRow(" Num Description                                       Device-Id  Location "));
    const char* hundred = "Ethernet Adapter 100G QSFP28";
    std::vector<std::string> expected = {
        DeviceLine("01", "*** Currently in-use adapter - do not select! ***", " 7A4E-1000    3:00.0 "),
        DeviceLine("02", hundred, " 7A4E-1000    3:00.1 "),
        DeviceLine("03", hundred, " 7A4E-1000    3:00.2 "),
        DeviceLine("04", hundred, " 7A4E-1000    3:00.3 "),
        DeviceLine("05", "Ethernet Adapter 100G Integrated QSFP28", " 7A4E-1001    4:00.0 "),
        DeviceLine("06", "Ethernet Adapter 40G QSFP+", " 7A4E-2000    5:00.0 "),
        DeviceLine("07", "Ethernet Adapter 40G QSFP+", " 7A4E-2000    5:00.1 "),
        DeviceLine("08", "Gigabit tula copper", " 7A4E-0A04    6:00.0 "),
        DeviceLine("09", "Gigabit tula copper", " 7A4E-0A04    6:00.1 "),
        "     Exit" + Repeated(' ', 66),
    };
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[4 + i], DeviceRow(expected[i])) << 4 + i;
    EXPECT_EQ(lines[14], " m" + Repeated('q', 75) + "j");
    EXPECT_EQ(lines[23], "     Select = Up/Down   Action = [Enter]    Exit = X    Blink Adapter = B");
    EXPECT_EQ(lines[24], "     Switch Description = N");
    // Escape rebuilds the list and shows it again from its first line; X leaves.
    ASSERT_TRUE(screen.SendKey("Down"));
    EXPECT_EQ(screen.Cells()[5][3].Background, WEM_COLOR_LIGHT_GREY);
    ASSERT_TRUE(screen.SendKey("Escape"));
    auto cells = screen.Cells();
    EXPECT_EQ(cells[4][3].Background, WEM_COLOR_LIGHT_GREY);
    EXPECT_EQ(cells[5][3].Background, WEM_COLOR_BLUE);
    ASSERT_TRUE(screen.SendLastKey("X"));
    std::map<std::string, std::string> results;
    ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    EXPECT_EQ(results["status"], "0x486C2000");
    EXPECT_EQ(results["location"], "0x00000000");
}

TEST(WemSelectDeviceTerminal, EnterChoosesAndTitleCountsFromEighteen) {
    {
        TmuxScreen screen("select_device");
        ASSERT_TRUE(screen.Started());
        ASSERT_TRUE(screen.Shows("Switch Description"));
        ASSERT_TRUE(screen.SendKey("Down"));
        ASSERT_TRUE(screen.SendLastKey("Enter"));
        std::map<std::string, std::string> results;
        ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
        EXPECT_EQ(results["status"], "0x00000000");
        EXPECT_EQ(results["location"], "0x00002003");  // bus 3, device 0, function 1
    }
    for (int count : {17, 18}) {
        std::string machine;
        for (int i = 0; i < count; ++i) {
            machine += "function 0:" + std::to_string(i + 1) + ":0.0 vendor=0x7A4E device=0x2000 class=0x020000\n";
        }
        TmuxScreenOptions options;
        options.MachineText = machine;
        TmuxScreen screen("select_device", {}, options);
        ASSERT_TRUE(screen.Started());
        ASSERT_TRUE(screen.Shows("Switch Description")) << count;
        std::vector<std::string> lines = screen.Lines();
        if (count == 18) {
            EXPECT_NE(lines[2].find("[Select a Device (18 found)]"), std::string::npos) << lines[2];
        } else {
            EXPECT_NE(lines[2].find("[Select a Device]"), std::string::npos) << lines[2];
        }
        EXPECT_EQ(lines[3].substr(0, 17), " x Num Descriptio");
        ASSERT_TRUE(screen.SendLastKey("X"));
        std::map<std::string, std::string> results;
        ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
        EXPECT_EQ(results["status"], "0x486C2000") << count;
    }
}

// Line mode asks again after 0, 99 and abc; quit leaves; the prompt says the mode.
TEST(WemSelectDeviceTerminal, LineModeAsksAgainUntilQuit) {
    TmuxScreenOptions options;
    options.LineMode = true;
    TmuxScreen screen("select_device", {}, options);
    ASSERT_TRUE(screen.Started());
    const std::string prompt = "Enter Device Number or 'exit' to quit (Driverless Mode):";
    ASSERT_TRUE(screen.Shows(prompt));
    std::vector<std::string> lines = screen.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), DeviceLine("02", "Ethernet Adapter 100G QSFP28",
                                                              " 7A4E-1000    3:00.1")),
              lines.end());
    for (const std::string answer : {"0", "99", "abc", "quit"}) {
        for (size_t i = 0; i < answer.size(); ++i) {
            ASSERT_TRUE(screen.SendKey(answer.substr(i, 1), prompt + " " + answer.substr(0, i + 1)));
        }
        if (answer == "quit") {
            ASSERT_TRUE(screen.SendLastKey("Enter"));
        } else {
            ASSERT_TRUE(screen.SendKey("Enter"));
        }
    }
    std::map<std::string, std::string> results;
    ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    EXPECT_EQ(results["status"], "0x486C2000");
}

// One adapter with show-on-one cleared is chosen without a screen.
TEST(WemSelectDeviceTerminal, OneAdapterChosenWithoutAScreen) {
    TmuxScreenOptions options;
    options.MachineText = "function 0:7:0.0 vendor=0x7A4E device=0x2000 class=0x020000\n";
    TmuxScreen screen("select_device", {"0", "", "0"}, options);
    ASSERT_TRUE(screen.Started());
    std::map<std::string, std::string> results;
    ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    EXPECT_EQ(results["status"], "0x00000000");
    EXPECT_EQ(results["location"], "0x00000007");
}

// N switches to interface names (driver and unit of the machine's functions) after Escape.
TEST(WemSelectDeviceTerminal, SwitchDescriptionShowsInterfaceNamesAfterEscape) {
    TmuxScreen screen("select_device");
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("Switch Description"));
    ASSERT_TRUE(screen.SendKey("n", "Showing friendly interface name as description."));
    ASSERT_TRUE(screen.Shows("Refresh selection window using ESC."));
    ASSERT_TRUE(screen.SendKey("Enter"));
    EXPECT_NE(screen.Lines()[4].find("Ethernet Adapter 100G QSFP28"), std::string::npos);
    ASSERT_TRUE(screen.SendKey("Escape", "halv0"));
    std::vector<std::string> lines = screen.Lines();
    EXPECT_EQ(lines[4], DeviceRow(DeviceLine("01", "halv0", " 7A4E-1000    3:00.0 ")));
    EXPECT_EQ(lines[9], DeviceRow(DeviceLine("06", "brakd0", " 7A4E-2000    5:00.0 ")));
    ASSERT_TRUE(screen.SendLastKey("X"));
    std::map<std::string, std::string> results;
    ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    EXPECT_EQ(results["status"], "0x486C2000");
}

// I (advanced) makes the access layer report another device ID and the list is rebuilt. The field
// starts with the current ID and typing overwrites it from its start, so most keys change nothing
// on the screen: they come from a script, and the keyboard takes over at its end.
TEST(WemSelectDeviceTerminal, ImpersonateChangesTheDeviceIdAndRebuilds) {
    TmuxScreenOptions options;
    options.Directory = MakeTempDirectory().string();
    options.Play = "keys.txt";
    // i, 1, 0, 0, 2, Enter (to OK), Enter (confirm), Enter (the message box), Escape (refresh).
    std::ofstream(std::filesystem::path(options.Directory) / "keys.txt")
        << "361\n305\n304\n304\n306\n269\n269\n269\n27\n";
    TmuxScreen screen("select_device", {"1"}, options);
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("7A4E-1002"));
    std::vector<std::string> lines = screen.Lines();
    EXPECT_NE(lines[4].find("7A4E-1002    3:00.0"), std::string::npos) << lines[4];
    EXPECT_NE(lines[5].find("7A4E-1000    3:00.1"), std::string::npos) << lines[5];
    ASSERT_TRUE(screen.SendLastKey("X"));
    std::map<std::string, std::string> results;
    ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    EXPECT_EQ(results["status"], "0x486C2000");
    EXPECT_EQ(results["first_device_id"], "0x00001002");
    std::filesystem::remove_all(options.Directory);
}

}  // namespace

// Down until the device list's highlight leaves its first line: true once the list reads keys again.
// The blink polls one key a round and swallows it, so a Down either moves nothing (the blink took
// it) or moves the highlight; each is looked at once the driver has handled it.
bool WaitForListKeyboard(TmuxScreen& screen) {
    for (int tries = 0; tries < 20; ++tries) {
        if (!screen.SendKey("Down")) return false;
        if (screen.Cells()[4][3].Background == WEM_COLOR_BLUE) return true;
    }
    return false;
}

// B blinks the chosen 100G port: ten rounds of blink and restore through its firmware, ten virtual
// seconds, then the adapter is released and the list is back; an Escape during the blink ends it early.
TEST(WemSelectDeviceTerminal, BlinkRoundsOnThe100GPortAndEscapeEndsThem) {
    {
        TmuxScreenOptions options;
        options.KopDriver = true;
        TmuxScreen screen("select_device", {}, options);
        ASSERT_TRUE(screen.Started());
        ASSERT_TRUE(screen.Shows("Switch Description"));
        // The blink shows a status box for a moment and swallows the keys it polls; Down moves the
        // highlight only once the list has the keyboard again.
        ASSERT_TRUE(screen.SendKey("b"));
        ASSERT_TRUE(WaitForListKeyboard(screen)) << ::testing::PrintToString(screen.Lines());
        ASSERT_TRUE(screen.SendLastKey("X"));
        std::map<std::string, std::string> results;
        ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
        EXPECT_EQ(results["os"], "0x00000000");
        EXPECT_EQ(results["status"], "0x486C2000");
        EXPECT_EQ(results["led_blinks"], "10");
        EXPECT_EQ(results["led_restores"], "10");
        EXPECT_GE(std::stoull(results["virtual_ms"]), 10'000u);
    }
    {
        TmuxScreenOptions options;
        options.KopDriver = true;
        options.Directory = MakeTempDirectory().string();
        options.Play = "keys.txt";
        std::ofstream(std::filesystem::path(options.Directory) / "keys.txt") << "354\n27\n";  // b, Escape
        TmuxScreen screen("select_device", {}, options);
        ASSERT_TRUE(screen.Started());
        ASSERT_TRUE(screen.Shows("Switch Description"));
        ASSERT_TRUE(WaitForListKeyboard(screen)) << ::testing::PrintToString(screen.Lines());
        ASSERT_TRUE(screen.SendLastKey("X"));
        std::map<std::string, std::string> results;
        ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
        EXPECT_EQ(results["led_blinks"], results["led_restores"]);
        EXPECT_GE(std::stoul(results["led_blinks"]), 1u);
        EXPECT_LT(std::stoul(results["led_blinks"]), 10u);
        std::filesystem::remove_all(options.Directory);
    }
}

}  // namespace wemboxes_test

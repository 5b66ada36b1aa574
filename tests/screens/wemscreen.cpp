// wemscreen: runs one console-library scenario on the emulated host, in the terminal it was started
// in, and writes what the scenario returned to a result file (one key=value line each).
//
//   wemscreen --machine FILE --root DIR --result FILE [--rows 50] [--line] [--play SCRIPT]
//             [--kop-driver] SCENARIO [ARG...]
//
// The screen tests start it in tmux (tests/support/tmuxscreen.h) and wait for its acknowledgement of
// each key (ScreenHost below); a scenario is a few lines
// calling library operations. To add one, write a function and a row of the scenario table.
// Exit status: 0 unless the driver itself failed (usage, machine, result file).

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "devices/brak/brakmodel.h"
#include "devices/halv/halvmodel.h"
#include "devices/halv/halvnvm.h"
#include "emuhost.h"
#include "emupci.h"
#include "kop.h"
#include "vrex.h"
#include "wem_i.h"

namespace {

// What a scenario reports, in the order given.
struct ScreenRun {
    std::vector<std::pair<std::string, std::string>> Results;
    std::vector<std::string> Arguments;
    emu::EmuHost* Host = nullptr;

    void Put(const std::string& key, const std::string& value) { Results.emplace_back(key, value); }
    void Put(const std::string& key, uint64_t value) { Put(key, std::to_string(value)); }
    void PutHex(const std::string& key, uint32_t value) {
        char text[16];
        std::snprintf(text, sizeof(text), "0x%08X", value);
        Put(key, text);
    }
    void PutKey(const std::string& key, const WEM_KEY& value) {
        Put(key, std::to_string(value.Code) + "," + std::to_string(value.Ordinary));
    }
    std::string Argument(size_t index, const std::string& fallback = "") const {
        return index < Arguments.size() ? Arguments[index] : fallback;
    }
};

using ScreenScenario = void (*)(ScreenRun& run);

// The emulated host, with the key acknowledgement the tests wait for: each terminal read that
// brings bytes is one key (the tests send one key at a time); when a read finds nothing pending,
// no keystroke script is playing and keys were read since the last acknowledgement, the screen has
// handled them all and waits for the next, so the driver flushes what the screen drew and then
// sets the pane title to "wemscreen-keys N", N the keys read so far. The terminal applies the title
// after the output before it.
class ScreenHost final : public emu::EmuHost {
public:
    using emu::EmuHost::EmuHost;

    long Read(int fd, void* buffer, size_t length) override {
        long got = emu::EmuHost::Read(fd, buffer, length);
        if (fd != KOP_HOST_STDIN) return got;
        if (got > 0) {
            ++KeysRead_;
        } else if (got == 0 && KeysRead_ != KeysAcknowledged_ && !Global_ReadingKeystrokeFile && isatty(1) == 1) {
            std::fflush(stdout);
            std::printf("\033]2;wemscreen-keys %ld\007", KeysRead_);
            std::fflush(stdout);
            KeysAcknowledged_ = KeysRead_;
        }
        return got;
    }

private:
    long KeysRead_ = 0;
    long KeysAcknowledged_ = -1;
};

// Waits for any key: the test captures the screen first, then sends a key to go on.
void Hold() { WemGetKey(nullptr); }

// True when the real terminal's echo and line mode are both off.
bool RealTerminalRaw() {
    struct termios real {};
    if (tcgetattr(0, &real) != 0) return false;
    return (real.c_lflag & (ECHO | ICANON)) == 0;
}

// ---- screen core ----

// Reads keys one at a time until the count given (default 1) and shows each on its own row:
// code, ordinary flag and key name. Reports each key and whether the terminal was raw.
void ScenarioKeys(ScreenRun& run) {
    int count = std::atoi(run.Argument(0, "1").c_str());
    run.Put("raw", RealTerminalRaw() ? 1 : 0);
    WemPrintAt(0, 0, "Press keys");
    for (int i = 0; i < count; ++i) {
        WEM_KEY key{};
        uint32_t status = WemGetKey(&key);
        run.PutHex("status" + std::to_string(i + 1), status);
        run.PutKey("key" + std::to_string(i + 1), key);
        WemPrintAt(static_cast<uint8_t>(1 + i % (Global_MaxRows - 1)), 0, "%2d %3d %d ", i + 1, key.Code,
                   key.Ordinary);
        WemPrintKeyName(key.Code);
        std::fflush(stdout);
    }
    WemPrintAt(0, 0, "Done      ");
    Hold();
}

// On the blue desktop, a bordered window with a shadow and a title, and coloured text.
void ScenarioWindow(ScreenRun& run) {
    WemClearDesktop();
    WEM_COLOR_PAIR border{WEM_COLOR_BLUE, WEM_COLOR_YELLOW};
    WEM_WINDOW window{};
    window.Top = 5;
    window.Left = 20;
    window.Bottom = 10;
    window.Right = 40;
    window.Fill = 1;
    window.FillColor = WEM_COLOR_CYAN;
    window.Shadow = 1;
    window.Title = "Box";
    window.BorderColors = &border;
    run.PutHex("draw", WemDrawWindow(&window));
    WemSetForegroundColor(WEM_COLOR_LIGHT_RED);
    WemSetBackgroundColor(WEM_COLOR_GREEN);
    WemPrintAt(1, 2, "Red on green");
    WemSetForegroundColor(WEM_COLOR_LIGHT_GREY);
    WemSetBackgroundColor(WEM_COLOR_BLACK);
    WemPrintAt(0, 0, "Window drawn");
    Hold();
}

// A 100-character print at column 0: 80 show and the column becomes 80; a second print there
// shows nothing.
void ScenarioPrintLong(ScreenRun& run) {
    std::string text;
    for (int i = 0; i < 10; ++i) text += "0123456789";
    WemGotoRowColumn(3, 0);
    WemPrint("%s", text.c_str());
    uint8_t row = 0, column = 0;
    WemGetCursorPosition(&row, &column);
    run.Put("column", column);
    WemPrint("XYZ");
    WemGetCursorPosition(&row, &column);
    run.Put("column_after", column);
    WemPrintAt(0, 0, "Printed");
    Hold();
}

// Draws a screen, saves it, clears, restores it; the test compares the two captures.
void ScenarioSaveRestore(ScreenRun& run) {
    // Every cell written, so that the terminal holds each cell's colours.
    WemSetBackgroundColor(WEM_COLOR_BLUE);
    for (uint8_t row = 0; row < Global_MaxRows; ++row) {
        WemGotoRowColumn(row, 0);
        WemPrint("%80s", "");
    }
    WEM_COLOR_PAIR border{WEM_COLOR_RED, WEM_COLOR_WHITE};
    WEM_WINDOW window{};
    window.Top = 2;
    window.Left = 5;
    window.Bottom = 8;
    window.Right = 30;
    window.Fill = 1;
    window.FillColor = WEM_COLOR_MAGENTA;
    window.Shadow = 1;
    window.Title = "Saved";
    window.BorderColors = &border;
    WemDrawWindow(&window);
    WemSetForegroundColor(WEM_COLOR_YELLOW);
    WemSetBackgroundColor(WEM_COLOR_BLUE);
    WemPrintAt(12, 40, "Yellow on blue");
    WemSetForegroundColor(WEM_COLOR_LIGHT_GREY);
    WemSetBackgroundColor(WEM_COLOR_BLACK);
    WemPrintAt(0, 0, "Before");
    auto saved = std::make_unique<WEM_SCREEN_CELL[][WEM_SCREEN_COLUMNS]>(WEM_SCREEN_MAX_ROWS);
    run.PutHex("save", WemSaveScreen(saved.get()));
    Hold();
    WemClearScreen();
    WemPrintAt(0, 0, "Cleared");
    Hold();
    run.PutHex("restore", WemRestoreScreen(saved.get()));
    bool same = std::memcmp(saved.get(), Global_CurrentScreen, Global_MaxRows * sizeof(Global_CurrentScreen[0])) == 0;
    run.Put("shadow_same", same ? 1 : 0);
    Hold();
}

// Ctrl-C sets the break flag and the program goes on: polls keys until 'q', showing the flag.
void ScenarioBreak(ScreenRun& run) {
    WemPrintAt(0, 0, "Waiting");
    bool shown = false;
    for (;;) {
        WEM_KEY key{};
        if (WemPollKey(&key) == KOP_SUCCESS && key.Ordinary && key.Code == 'q') break;
        if (!shown && WemIsControlBreakPressed()) {
            WemPrintAt(1, 0, "Break pressed");
            shown = true;
        }
    }
    run.Put("break", WemIsControlBreakPressed());
}

// A trap on F5: consumed by WemGetKey, run and returned by WemPollKey.
int TrapCount = 0;
void CountTrap(void*) {
    ++TrapCount;
    WemPrintAt(2, 0, "Trap %d", TrapCount);
}

void ScenarioTrap(ScreenRun& run) {
    run.PutHex("register", WemRegisterKeyTrap(WEM_KEY_F5, CountTrap, nullptr));
    WemPrintAt(0, 0, "Get");
    WEM_KEY key{};
    run.PutHex("get_status", WemGetKey(&key));
    run.PutKey("get", key);
    run.Put("traps_after_get", TrapCount);
    WemPrintAt(0, 0, "Poll");
    uint32_t status;
    do {
        status = WemPollKey(&key);
    } while (status != KOP_SUCCESS);
    run.PutKey("poll", key);
    run.Put("traps_after_poll", TrapCount);
}

// Records the keys typed until F1 (which ends the recording and is still delivered).
void ScenarioRecord(ScreenRun& run) {
    run.PutHex("start", WemStartKeystrokeRecording(run.Argument(0, "keys.txt").c_str()));
    WemPrintAt(0, 0, "Recording");
    for (int i = 1; i <= 10; ++i) {
        WEM_KEY key{};
        WemGetKey(&key);
        run.PutKey("key" + std::to_string(i), key);
        WemPrintAt(static_cast<uint8_t>(i), 0, "%d %d", key.Code, key.Ordinary);
        if (key.Code == WEM_KEY_F1 && key.Ordinary == 0) break;
    }
    run.Put("recording", Global_WritingKeystrokeFile);
}

// Reads the count of keys given (default 5) with WemGetKey, reporting each status and record: the
// played-back keys, the read that ends the script, then keys from the keyboard.
void ScenarioGetKeys(ScreenRun& run) {
    int count = std::atoi(run.Argument(0, "5").c_str());
    WemPrintAt(0, 0, "Reading");
    WEM_KEY key{0xEE, 0xEE};
    for (int i = 1; i <= count; ++i) {
        if (!Global_ReadingKeystrokeFile) WemPrintAt(1, 0, "Keyboard %d", i);
        uint32_t status = WemGetKey(&key);
        run.PutHex("status" + std::to_string(i), status);
        run.PutKey("key" + std::to_string(i), key);
        run.Put("playing" + std::to_string(i), Global_ReadingKeystrokeFile);
    }
}

// Without a terminal: reads one key and reports.
void ScenarioReadKey(ScreenRun& run) {
    WEM_KEY key{0xEE, 0xEE};
    run.PutHex("read", WemReadKey(&key));
    run.PutKey("key", key);
    WemPrint("plain text\n");
}

// Line mode: a printed line, then the screen cleared with the system's clear.
void ScenarioLineClear(ScreenRun&) {
    WemPrint("Old text\n");
    Hold();
    WemClearScreen();
    WemPrint("New text\n");
    Hold();
}

// ---- schemes and windows ----

// Window rules: refused corners, a one-column interior, a title cut to the window, then the full
// screen with the scheme's desktop frame.
void ScenarioWindows(ScreenRun& run) {
    WEM_COLOR_PAIR border{WEM_COLOR_BLACK, WEM_COLOR_LIGHT_GREEN};
    WEM_WINDOW narrow{};
    narrow.Top = 2;
    narrow.Left = 10;
    narrow.Bottom = 4;
    narrow.Right = 11;
    narrow.Fill = 1;
    narrow.FillColor = WEM_COLOR_RED;
    narrow.BorderColors = &border;
    run.PutHex("right11", WemDrawWindow(&narrow));
    narrow.Right = 12;
    run.PutHex("right12", WemDrawWindow(&narrow));
    WEM_WINDOW titled{};
    titled.Top = 6;
    titled.Left = 30;
    titled.Bottom = 8;
    titled.Right = 40;
    titled.Title = "ABCDEFGHIJKLMNOP";
    titled.BorderColors = &border;
    run.PutHex("titled", WemDrawWindow(&titled));
    WemPrintAt(0, 0, "Windows");
    Hold();

    WEM_COLOR_SCHEME* scheme = nullptr;
    WemCreateColorScheme(&scheme);
    WemSetSchemeBorder(scheme, 0, WEM_COLOR_WHITE, WEM_COLOR_BLUE);
    WemSetSchemeDesktopFrame(scheme, 1, WEM_COLOR_YELLOW, WEM_COLOR_RED);
    WemSetSchemeShadow(scheme, 2);
    WemSetColorScheme(scheme);
    WEM_WINDOW full{};
    full.Top = 0;
    full.Left = 0;
    full.Bottom = static_cast<uint8_t>(Global_MaxRows - 1);
    full.Right = 79;
    full.UseScheme = 1;
    full.Title = "Desk";
    run.PutHex("full", WemDrawWindow(&full));
    WemPrintAt(2, 2, "Full");
    Hold();
    WemFreeColorScheme(scheme);
}

// ---- controls ----

ScreenRun* ControlRun = nullptr;
int ControlLostCalls = 0;

std::string ControlName(const WEM_CONTROL* control) { return std::string(1, static_cast<char>(control->UserValue)); }

void ControlEndSelect(WEM_CONTROL* control) {
    ControlRun->Put("end", ControlName(control) + ":select");
    WemPrintAt(14, 0, "End");
}

void ControlEndEscape(WEM_CONTROL* control) {
    ControlRun->Put("end", ControlName(control) + ":escape");
    WemPrintAt(14, 0, "End");
}

void ControlEndFunc(WEM_CONTROL* control, uint32_t action) {
    ControlRun->Put("end", ControlName(control) + ":func" + std::to_string(action));
    WemPrintAt(14, 0, "End");
}

void ControlFocusHook(WEM_CONTROL* control) {
    ControlRun->Put("focus_" + ControlName(control), 1);
    WemPrintAt(12, 0, "Focus %s", ControlName(control).c_str());
}

// A LostFocus that refuses: the focus stays.
void ControlRefuseLostFocus(WEM_CONTROL* control) {
    ++ControlLostCalls;
    control->Focused = 1;
}

void ControlSetUp(WEM_CONTROL* control, uint32_t type, char name, uint8_t row, uint8_t width, const char* text) {
    WemInitializeControl(control, type, 1);
    control->UserValue = static_cast<uint32_t>(name);
    control->Row = row;
    control->Column = 10;
    control->Width = width;
    std::snprintf(control->Text, sizeof(control->Text), "%s", text);
    control->SelectAction = ControlEndSelect;
    control->FuncKeyAction = ControlEndFunc;
}

// Edit control A (TYPE WIDTH TEXT FLAGS) with Up and Left leading to button B. OPTIONS: e gives A
// an Escape action, l a LostFocus that refuses, r links A's Right to edit field C (C's Left to
// A), n leaves A linked to itself only. Reports how it ended, A's text and the focus moves.
void ScenarioEdit(ScreenRun& run) {
    ControlRun = &run;
    WEM_CONTROL a{}, b{}, c{};
    std::string options = run.Argument(4);
    ControlSetUp(&a, static_cast<uint32_t>(std::atoi(run.Argument(0, "0").c_str())), 'A', 3,
                 static_cast<uint8_t>(std::atoi(run.Argument(1, "10").c_str())), run.Argument(2).c_str());
    a.Flags = static_cast<uint32_t>(std::atoi(run.Argument(3, "0").c_str()));
    ControlSetUp(&b, WEM_CONTROL_SELECTABLE, 'B', 6, 6, "B");
    ControlSetUp(&c, WEM_CONTROL_EDIT, 'C', 8, 6, "");
    b.FocusHook = ControlFocusHook;
    c.FocusHook = ControlFocusHook;
    b.EscapeAction = ControlEndEscape;
    c.EscapeAction = ControlEndEscape;
    if (options.find('n') == std::string::npos) a.Up = a.Left = &b;
    if (options.find('e') != std::string::npos) a.EscapeAction = ControlEndEscape;
    if (options.find('l') != std::string::npos) a.LostFocus = ControlRefuseLostFocus;
    if (options.find('r') != std::string::npos) {
        a.Right = &c;
        c.Left = &a;
    }
    a.Draw(&a);
    b.Draw(&b);
    c.Draw(&c);
    WemGotFocus(&a);
    run.Put("a_text", a.Text);
    run.Put("a_changed", a.Changed);
    run.Put("lost_calls", ControlLostCalls);
}

// Three buttons whose PageLinks make the ring A -> B -> D -> A: a key on A, twice.
void ScenarioPage(ScreenRun& run) {
    ControlRun = &run;
    WEM_CONTROL a{}, b{}, d{};
    ControlSetUp(&a, WEM_CONTROL_SELECTABLE, 'A', 3, 6, "A");
    ControlSetUp(&b, WEM_CONTROL_SELECTABLE, 'B', 4, 6, "B");
    ControlSetUp(&d, WEM_CONTROL_SELECTABLE, 'D', 5, 6, "D");
    a.PageLink = &b;
    b.PageLink = &d;
    d.PageLink = &a;
    WemGotFocus(&a);
    run.Put("first", run.Results.back().second);
    WemGotFocus(&a);
}

// A progress bar (Width 40, Style 3, Value 50) at row 10 and a spinner of Width 3 stepped four
// times, its texts reported.
void ScenarioProgress(ScreenRun& run) {
    WEM_CONTROL bar{};
    WemInitializeControl(&bar, WEM_CONTROL_PROGRESS_BAR, 1);
    bar.Row = 10;
    bar.Column = 0;
    bar.Width = 40;
    bar.Style = 3;
    bar.Value = 50;
    bar.Draw(&bar);
    WEM_CONTROL spinner{};
    WemInitializeControl(&spinner, WEM_CONTROL_SPINNER, 1);
    spinner.Row = 20;
    spinner.Width = 3;
    for (int i = 1; i <= 4; ++i) {
        spinner.SelectAction(&spinner);
        run.Put("spin" + std::to_string(i), std::string("[") + spinner.Text + "]");
    }
    WemPrintAt(0, 0, "Progress");
    Hold();
}

// ---- boxes, files and device selection ----

// The shadow screen as it stands, to compare after a box is gone.
std::unique_ptr<WEM_SCREEN_CELL[][WEM_SCREEN_COLUMNS]> SnapshotScreen() {
    auto saved = std::make_unique<WEM_SCREEN_CELL[][WEM_SCREEN_COLUMNS]>(WEM_SCREEN_MAX_ROWS);
    WemSaveScreen(saved.get());
    return saved;
}

bool SameAsScreen(const WEM_SCREEN_CELL (*saved)[WEM_SCREEN_COLUMNS]) {
    for (uint32_t row = 0; row < Global_MaxRows; ++row) {
        for (uint32_t column = 0; column < WEM_SCREEN_COLUMNS; ++column) {
            const WEM_SCREEN_CELL& a = saved[row][column];
            const WEM_SCREEN_CELL& b = Global_CurrentScreen[row][column];
            if (a.Character != b.Character || a.Foreground != b.Foreground || a.Background != b.Background) {
                return false;
            }
        }
    }
    return true;
}

// A status box at 0, 0 in scheme colours over a desktop with text, then hidden again.
void ScenarioStatusBox(ScreenRun& run) {
    WemClearDesktop();
    WemSetForegroundColor(WEM_COLOR_YELLOW);
    WemPrintAt(9, 2, "Behind the box and beyond its right edge, on the text row");
    WemSetForegroundColor(WemGetSchemeForeground());
    WemPrintAt(0, 0, "Before");
    auto before = SnapshotScreen();
    Hold();
    run.PutHex("show", WemShowStatusBox("Working, please wait", 0, 0, 255, 255));
    Hold();
    WemHideStatusBox();
    run.Put("restored", SameAsScreen(before.get()) ? 1 : 0);
    WemPrintAt(0, 0, "Hidden");
    Hold();
}

// A text argument with "\\n" standing for a line feed.
std::string BoxText(const std::string& argument) {
    std::string text;
    for (size_t i = 0; i < argument.size(); ++i) {
        if (argument[i] == '\\' && i + 1 < argument.size() && argument[i + 1] == 'n') {
            text += '\n';
            ++i;
        } else {
            text += argument[i];
        }
    }
    return text;
}

// One message box: type, text, colour kind (default 0); reports the button chosen.
void ScenarioMessageBox(ScreenRun& run) {
    WemClearDesktop();
    std::string text = BoxText(run.Argument(1, "Hello"));
    uint32_t type = static_cast<uint32_t>(std::atoi(run.Argument(0, "0").c_str()));
    uint32_t kind = static_cast<uint32_t>(std::atoi(run.Argument(2, "0").c_str()));
    run.Put("response", WemMessageBox(text.c_str(), type, kind));
}

// An input box: any-text flag (default 0), initial text (default none); reports the text.
void ScenarioInputBox(ScreenRun& run) {
    WemClearDesktop();
    uint32_t any = static_cast<uint32_t>(std::atoi(run.Argument(0, "0").c_str()));
    std::string initial = run.Argument(1);
    const char* text = WemInputBox("Enter a number", initial.empty() ? nullptr : initial.c_str(), any, 0);
    run.Put("text", text);
    run.Put("response", Global_Response);
}

// An error box, then an OK/CANCEL box answered, then an input box that ends without a button.
void ScenarioBoxSequence(ScreenRun& run) {
    WemClearDesktop();
    WemShowError("Disk on fire");
    run.Put("error", Global_Response);
    run.Put("first", WemMessageBox("First box", 1, 0));
    run.Put("text", WemInputBox("Second box", nullptr, 1, 0));
    run.Put("response", Global_Response);
}

// ---- selection screens and menus ----

int SelectHotKeyCount = 0;
void SelectHotKeyAction(void*, uint32_t current) {
    ++SelectHotKeyCount;
    WemPrintAt(1, 0, "Hot %d on %u", SelectHotKeyCount, current);
}

// COUNT items "<letter> item NN" (hot key the letter) with VISIBLE rows and CURRENT; OPTIONS: h
// highlights and accepts item hot keys, k registers the screen hot key 'b'.
void ScenarioSelect(ScreenRun& run) {
    WEM_SELECTION_SCREEN screen{};
    WemInitializeSelectionScreen(&screen);
    int count = std::atoi(run.Argument(0, "20").c_str());
    std::string options = run.Argument(3);
    for (int i = 0; i < count; ++i) {
        char text[32];
        char letter = static_cast<char>('A' + i % 26);
        std::snprintf(text, sizeof(text), "%c item %02d", letter, i + 1);
        WemAddSelectionItem(&screen, text, 0, static_cast<uint8_t>(letter), nullptr);
    }
    WemSetSelectionScreenSize(&screen, static_cast<uint8_t>(std::atoi(run.Argument(1, "5").c_str())), 0);
    WemSetCurrentSelectionItem(&screen, static_cast<uint32_t>(std::atoi(run.Argument(2, "0").c_str())));
    if (options.find('h') != std::string::npos) WemSetHotKeyHighlight(&screen, 1);
    if (options.find('k') != std::string::npos) {
        run.PutHex("hot_key", WemAddHotKey(&screen, SelectHotKeyAction, 'b', nullptr));
    }
    WemPrintAt(0, 0, "Select");
    uint8_t index = 0;
    run.PutHex("status", WemShowSelectionScreen(&screen, &index));
    run.Put("result", index);
    run.Put("hot_count", SelectHotKeyCount);
    WemFreeSelectionScreen(&screen);
}

// A menu whose second and fourth entries share the hot key 'A'.
void ScenarioMenu(ScreenRun& run) {
    const WEM_MENU_ENTRY table[] = {
        {'X', "Xray", "The first"}, {'A', "Alpha", "The second"}, {'B', "Bravo", "The third"},
        {'A', "Again", "The fourth"}, {0, "End", nullptr},
    };
    WEM_SELECTION_SCREEN screen{};
    uint8_t index = 0;
    run.PutHex("status", WemShowMenu(&screen, "Menu", table, &index, 1));
    run.Put("result", index);
}

// A filtered menu with enable bytes 0, 1, 1.
void ScenarioMenuFiltered(ScreenRun& run) {
    const WEM_MENU_ENTRY table[] = {
        {'A', "Alpha", nullptr}, {'B', "Bravo", nullptr}, {'C', "Charlie", nullptr}, {0, "End", nullptr}};
    const uint8_t enable[] = {0, 1, 1};
    WEM_SELECTION_SCREEN screen{};
    uint8_t index = 0;
    run.PutHex("status", WemShowMenuFiltered(&screen, "Filtered", table, enable, &index, 0));
    run.Put("result", index);
}

// The file dialog over /tmp/wemfiles under the emulated root: filter, sort, browse, restore
// (defaults 5, 2, 1, 1) and a directory the emulated host refuses to open. Reports the path, the
// current directory afterwards and the first line of the chosen file.
void ScenarioFileDialog(ScreenRun& run) {
    char start[] = "/tmp/wemfiles";
    run.PutHex("chdir", WemChangeDirectory(start));
    std::string refused = run.Argument(4);
    if (!refused.empty()) run.Host->RefusedDirectories.insert(refused);
    WemClearDesktop();
    auto number = [&](size_t index, const char* fallback) {
        return static_cast<uint32_t>(std::atoi(run.Argument(index, fallback).c_str()));
    };
    char* path = WemFileDialog(nullptr, number(0, "5"), number(1, "2"), nullptr, static_cast<uint8_t>(number(2, "1")),
                               static_cast<uint8_t>(number(3, "1")), 0);
    run.Put("path", path != nullptr ? path : "(null)");
    run.Put("cwd", WemGetCurrentDirectory());
    if (path != nullptr) {
        FILE* file = KopOpenFile(path, "r");
        char line[64] = "";
        if (file != nullptr) {
            if (std::fgets(line, sizeof(line), file) == nullptr) line[0] = 0;
            line[std::strcspn(line, "\n")] = 0;
            std::fclose(file);
        }
        run.Put("opened", file != nullptr ? 1 : 0);
        run.Put("content", line);
    }
    WemPrintAt(0, 0, "Dialog done");
    Hold();
}

// Device selection over the adapters of selector 3: advanced (default 0), an in-use location as
// a packed hexadecimal word (default none), show on one device (default 1). Reports the status,
// the chosen location's packed word and the device ID the first adapter then reports.
void ScenarioSelectDevice(ScreenRun& run) {
    WemSetSelectDeviceAdvanced(static_cast<uint8_t>(std::atoi(run.Argument(0, "0").c_str())));
    WemSetShowSelectOnOneDevice(static_cast<uint8_t>(std::atoi(run.Argument(2, "1").c_str())));
    std::string in_use_text = run.Argument(1);
    KOP_DEVICE_LOCATION in_use{};
    uint32_t packed = static_cast<uint32_t>(std::strtoul(in_use_text.c_str(), nullptr, 16));
    std::memcpy(&in_use, &packed, sizeof(packed));
    KOP_DEVICE_LOCATION chosen{};
    run.PutHex("status", WemSelectDeviceEx(3, in_use_text.empty() ? nullptr : &in_use, &chosen));
    std::memcpy(&packed, &chosen, sizeof(packed));
    run.PutHex("location", packed);
    VREX_ADAPTER_NODE* list = nullptr;
    VrexGenerateAdapterList(3, 0, &list);
    uint16_t device_id = 0;
    if (list != nullptr) std::memcpy(&device_id, VrexGetDeviceInformation(list) + 2, sizeof(device_id));
    run.PutHex("first_device_id", device_id);
    VrexFreeAdapterList(&list);
    // The first 100G port's identification LED, as its emulated adapter saw it.
    emu::EmuPciFunction* hundred = run.Host->Component<emu::EmuPciBus>().Find(0, 3, 0, 0);
    if (auto* model = hundred != nullptr ? dynamic_cast<emu::EmuHalvModel*>(hundred->Model.get()) : nullptr) {
        run.Put("led_blinks", model->Adapter().IdLedBlinks);
        run.Put("led_restores", model->Adapter().IdLedRestores);
    }
    run.Put("virtual_ms", run.Host->NowNanoseconds() / 1'000'000);
}


// ---- register, buffer and debug-option screens ----

// The first 100G port (0:3:0.0) and the first 40G port (0:5:0.0), opened as the device
// selection's blink opens modules 5 and 7; released at the end.
struct ScreenAdapters {
    KOP_ADAPTER_HANDLE Hundred = nullptr;
    KOP_ADAPTER_HANDLE Forty = nullptr;
    emu::EmuHalvModel* HundredModel = nullptr;
    emu::EmuBrakModel* FortyModel = nullptr;
    emu::EmuPciFunction* HundredFunction = nullptr;
    explicit ScreenAdapters(ScreenRun& run) {
        KOP_DEVICE_LOCATION hundred{}, forty{};
        hundred.Packed = 0x03;
        forty.Packed = 0x05;
        run.PutHex("open_100g", KopInitializeAdapter(hundred, nullptr, &Hundred, 0x60000000));
        run.PutHex("open_40g", KopInitializeAdapter(forty, nullptr, &Forty, 0x60000000));
        auto& bus = run.Host->Component<emu::EmuPciBus>();
        HundredFunction = bus.Find(0, 3, 0, 0);
        HundredModel = dynamic_cast<emu::EmuHalvModel*>(HundredFunction->Model.get());
        FortyModel = dynamic_cast<emu::EmuBrakModel*>(bus.Find(0, 5, 0, 0)->Model.get());
    }
    ~ScreenAdapters() {
        if (Hundred != nullptr) KopReleaseAdapter(Hundred);
        if (Forty != nullptr) KopReleaseAdapter(Forty);
    }
    KOP_ADAPTER_HANDLE ByName(const std::string& name) const { return name == "40g" ? Forty : Hundred; }
};

// MAC registers of the MAC screen scenarios and their starting values.
constexpr uint32_t kRegMacOffsets[] = {0x3F000, 0x3F004, 0x3F008, 0x3F00C};
constexpr uint32_t kRegMacValues[] = {0x12345678, 0xCAFEF00D, 0x00000000, 0xAABBCCDD};
emu::EmuHalvModel* RegTrapModel = nullptr;
// F12 changes a register behind the screen's back (the screen does not redraw for it).
void RegChangeTrap(void*) {
    if (RegTrapModel != nullptr) RegTrapModel->Poke(kRegMacOffsets[1], 0x0BADBEEF);
}

void RegMacDescriptors(WEM_REGISTER_DESCRIPTOR* d) {
    const char* names[] = {"Scratch zero", "Scratch one", "Entry %d", "Byte one"};
    for (int i = 0; i < 4; ++i) {
        d[i] = WEM_REGISTER_DESCRIPTOR{};
        d[i].Offset = kRegMacOffsets[i];
        std::snprintf(d[i].Description, sizeof(d[i].Description), "%s", names[i]);
    }
    d[3].StartBit = 8;
    d[3].Width = 8;
}

void PutMacRegisters(ScreenRun& run, emu::EmuHalvModel* model, uint32_t shift = 0) {
    for (int i = 0; i < 4; ++i) run.PutHex("mac" + std::to_string(i), model->Peek(kRegMacOffsets[i] + shift));
}

// Screens shown in turn, each "ADAPTER:KIND" (ADAPTER 100g or 40g; KIND mac, viewmac, phy,
// viewphy, eeprom, multi, gbe, wide, wide2 and fit2 (two-column layouts only); extphy shows no screen: it marks the adapter's external PHY
// as set up with a PHY address per port). Each screen's status is reported as statusN; the
// selections, the MAC registers and the PHY registers the scenario set are reported at the end.
void ScenarioRegisters(ScreenRun& run) {
    ScreenAdapters adapters(run);
    emu::EmuHalvModel* model = adapters.HundredModel;
    for (int i = 0; i < 4; ++i) {
        model->Poke(kRegMacOffsets[i], kRegMacValues[i]);
        model->Poke(kRegMacOffsets[i] + 0x100, kRegMacValues[i] ^ 0xFFFFFFFF);
    }
    auto& phy = model->Adapter().PhyRegisters;
    phy[0x00000] = 0x0A0A;
    phy[0x00001] = 0x00A5;
    phy[0x10000] = 0x1111;
    phy[0x10001] = 0x2222;
    RegTrapModel = model;
    WemRegisterKeyTrap(WEM_KEY_F12, RegChangeTrap, nullptr);
    for (size_t step = 0; step < run.Arguments.size(); ++step) {
        std::string token = run.Arguments[step];
        size_t colon = token.find(':');
        KOP_ADAPTER_HANDLE handle = adapters.ByName(token.substr(0, colon));
        std::string kind = colon == std::string::npos ? token : token.substr(colon + 1);
        WEM_REGISTER_DESCRIPTOR d[8];
        RegMacDescriptors(d);
        uint32_t status = 0xFFFFFFFF;
        if (kind == "mac") {
            status = WemShowMacRegisterScreen(handle, d, 4, "MAC Test");
        } else if (kind == "viewmac") {
            status = WemViewMacRegisterScreen(handle, d, 4, "MAC View");
        } else if (kind == "phy" || kind == "viewphy") {
            const uint32_t offsets[] = {0, 1};
            status = kind == "phy" ? WemShowPhyRegisterScreen(handle, offsets, 2, "PHY Test")
                                   : WemViewPhyRegisterScreen(handle, offsets, 2, "PHY View");
        } else if (kind == "eeprom") {
            for (int i = 0; i < 2; ++i) {
                d[i] = WEM_REGISTER_DESCRIPTOR{};
                d[i].Offset = 0x30 + static_cast<uint32_t>(i);
                d[i].Type = WEM_REGISTER_EEPROM;
                std::snprintf(d[i].Description, sizeof(d[i].Description), "Word %d", 0x30 + i);
            }
            status = WemShowRegisterScreen(handle, d, 2, "EEPROM Test", WEM_REGISTER_EEPROM, nullptr, 0);
        } else if (kind == "multi") {
            // A PHY field on device 1 (bits 4-7), a MAC field of 1 bit and a whole MAC register.
            d[0] = WEM_REGISTER_DESCRIPTOR{0, 1, 4, 4, WEM_REGISTER_PHY, "Phy nibble"};
            d[1] = WEM_REGISTER_DESCRIPTOR{kRegMacOffsets[3], 0, 31, 1, WEM_REGISTER_MAC, "Top bit"};
            d[2] = WEM_REGISTER_DESCRIPTOR{kRegMacOffsets[0], 0, 0, 0, WEM_REGISTER_MAC, "Whole"};
            d[3] = WEM_REGISTER_DESCRIPTOR{1, 0, 0, 0, WEM_REGISTER_PHY, "Phy whole"};
            status = WemShowMultipleRegisterScreen(handle, d, 4, nullptr, "Multiple Test");
        } else if (kind == "gbe") {
            status = WemShowGbeMphyRegisterScreen(handle, d, 99, "GBE mPHY");
        } else if (kind == "extphy") {
            KOP_ADAPTER_STRUCTURE* record = KopGetAdapterStructure(handle);
            record->ExternalPhySetUp = 1;
            const uint32_t addresses[4] = {0x00000001, 0x00000002, 0x0000001E, 0xABCD0003};
            std::memcpy(record->PortPhyAddresses, addresses, sizeof(addresses));
            status = 0;
        } else if (kind == "wide2" || kind == "fit2") {
            // Two columns with offsets: 30 + 31 + 4 + 2 x (8 + 8) = 97 columns, 22 too many; 19 + 20 +
            // 4 + 32 = 75 fits.
            const bool wide = kind == "wide2";
            WEM_REGISTER_SCREEN* screen = WemCreateRegisterScreenWithoutKey(handle, WEM_REGISTER_MAC, 2, "Wide", 0);
            WemAddMacRegisterScreenEntry(screen, kRegMacOffsets[0], std::string(wide ? 30 : 19, 'L').c_str(), 1, 1);
            WemAddMacRegisterScreenEntry(screen, kRegMacOffsets[1], std::string(wide ? 31 : 20, 'R').c_str(), 1, 1);
            status = WemLayoutRegisterScreen(screen);
            WemFreeRegisterScreen(screen);
        } else if (kind == "wide") {
            std::string wide(60, 'W');
            std::snprintf(d[0].Description, sizeof(d[0].Description), "%s", wide.c_str());
            status = WemShowMacRegisterScreen(handle, d, 1, "Wide");
        }
        run.PutHex("status" + std::to_string(step + 1), status);
    }
    WemUnregisterKeyTrap(WEM_KEY_F12);
    RegTrapModel = nullptr;
    PutMacRegisters(run, model);
    run.PutHex("shifted0", model->Peek(kRegMacOffsets[0] + 0x100));
    run.PutHex("phy_0_1", phy[0x00001]);
    run.PutHex("phy_1_1", phy[0x10001]);
    run.Put("page", Global_PhyPageSelected);
    run.PutHex("start_offset", Global_PhyStartOffset);
    auto& shadow = model->Adapter().ShadowRam;
    run.PutHex("sr30", shadow.size() > 0x31 ? shadow[0x30] : 0);
    run.PutHex("sr31", shadow.size() > 0x31 ? shadow[0x31] : 0);
    run.Put("sr_checksum_valid", shadow.size() > emu::halvsr::kChecksum &&
                                         shadow[emu::halvsr::kChecksum] == emu::HalvShadowChecksum(shadow)
                                     ? 1
                                     : 0);
    WemPrintAt(0, 0, "Screens done");
    Hold();
}

// One single-register screen of the 100G adapter: vbus, phy, mphy, analog, i2c or menu; then the
// sideband register 0x10 of destination 2, PHY register 1 of MDIO device 1 and the selections.
void ScenarioSingleRegister(ScreenRun& run) {
    ScreenAdapters adapters(run);
    auto& sideband = adapters.HundredModel->Adapter().Sideband;
    sideband.Poke(2, 0x10, 0x600DF00D);
    auto& phy = adapters.HundredModel->Adapter().PhyRegisters;
    phy[0x00000] = 0x0A0A;
    phy[0x10000] = 0x1111;
    phy[0x10001] = 0x2222;
    std::string kind = run.Argument(0, "vbus");
    uint32_t status = 0xFFFFFFFF;
    for (size_t i = 0; i < (kind == "twice" ? 2u : 1u); ++i) {
        if (kind == "vbus" || kind == "twice") status = WemShowVbusSbRegister(adapters.Hundred);
        if (kind == "phy") status = WemShowPhyRegister(adapters.Hundred);
        if (kind == "mphy") status = WemShowMphyRegister(adapters.Hundred);
        if (kind == "analog") status = WemShowAnalogRegister(adapters.Hundred);
        if (kind == "i2c") status = WemShowI2cCombinedRegister(adapters.Hundred);
        if (kind == "menu") status = WemShowMphyConfigurationMenu(adapters.Hundred);
        if (kind == "twice") WemPrintAt(0, 0, "Again");
    }
    run.PutHex("status", status);
    run.PutHex("sb_2_10", sideband.Peek(2, 0x10));
    run.PutHex("vbus", Global_VbusAddressSelected);
    run.PutHex("phy_1_1", phy[0x10001]);
    run.Put("page", Global_PhyPageSelected);
    run.Put("sideband_requests", sideband.RequestCount);
    run.Put("sideband_ring_commands", adapters.HundredModel->SidebandRingCommands);
    WemPrintAt(0, 0, "Single done");
    Hold();
}

void BufferCallback(WEM_CALLBACK_KEY* key) { WemPrintAt(0, 40, "Callback %s", key->Label); }

// A buffer screen: element bits (8), count (64), flags in hexadecimal (0), rows (0), read-only (0),
// callback key on F4 ("k" to add it). Elements start as their index; reports the status, the
// changed flag and the elements that differ from the start.
void ScenarioBuffer(ScreenRun& run) {
    uint32_t bits = static_cast<uint32_t>(std::atoi(run.Argument(0, "8").c_str()));
    uint32_t count = static_cast<uint32_t>(std::atoi(run.Argument(1, "64").c_str()));
    uint32_t flags = static_cast<uint32_t>(std::strtoul(run.Argument(2, "0").c_str(), nullptr, 16));
    uint32_t rows = static_cast<uint32_t>(std::atoi(run.Argument(3, "0").c_str()));
    uint8_t read_only = static_cast<uint8_t>(std::atoi(run.Argument(4, "0").c_str()));
    WEM_CALLBACK_KEY key{};
    key.Callback = BufferCallback;
    key.Key = WEM_ACTION_F1 + 3;
    std::snprintf(key.Label, sizeof(key.Label), "[F4]");
    std::snprintf(key.Description, sizeof(key.Description), "- Callback");
    uint32_t bytes = bits / 8 != 0 ? bits / 8 : 1;
    // Exactly the elements' size, so that the sanitizer sees any access past the buffer.
    std::vector<uint8_t> buffer(static_cast<size_t>(count) * bytes);
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t value = i;
        std::memcpy(buffer.data() + static_cast<size_t>(i) * bytes, &value, bytes);
    }
    uint8_t changed = 0xEE;
    uint32_t status = WemShowBufferScreen(buffer.data(), count, 0, run.Argument(5) == "k" ? &key : nullptr, rows,
                                          read_only, "Buffer Test", bits, flags, &changed);
    run.PutHex("status", status);
    run.Put("changed", changed);
    std::string differ;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t value = 0;
        std::memcpy(&value, buffer.data() + static_cast<size_t>(i) * bytes, bytes);
        if (value != i) differ += std::to_string(i) + "=" + std::to_string(value) + ";";
    }
    run.Put("differ", differ);
    WemPrintAt(0, 0, "Buffer done");
    Hold();
}

// The raw configuration screens of the 100G port: pci or pcie, read-only flag (0). Reports the
// configuration writes and the dword at 0x3C afterwards.
void ScenarioPciScreens(ScreenRun& run) {
    std::string kind = run.Argument(0, "pci");
    uint8_t read_only = static_cast<uint8_t>(std::atoi(run.Argument(1, "0").c_str()));
    emu::EmuPciFunction* function = run.Host->Component<emu::EmuPciBus>().Find(0, 3, 0, 0);
    KOP_DEVICE_LOCATION location{};
    location.Packed = 0x03;
    uint32_t writes = function->ConfigWrites;
    if (kind == "pci") {
        WemShowPciRawRegisters(location, read_only);
    } else {
        WemShowPciExpressRawRegisters(location, read_only);
    }
    run.Put("config_writes", function->ConfigWrites - writes);
    uint32_t dword = 0;
    std::memcpy(&dword, function->Config.data() + 0x3C, 4);
    run.PutHex("config_3c", dword);
    WemPrintAt(0, 0, "Pci done");
    Hold();
}

// The default debug print options: starting mask (hex, default 0x80000000), mode byte (0), log
// name ("-": none). Reports the mask, the mode byte and whether a log file is open.
void ScenarioDebugOptions(ScreenRun& run) {
    KopSetDebugPrintMask(static_cast<uint32_t>(std::strtoul(run.Argument(0, "80000000").c_str(), nullptr, 16)));
    uint8_t mode = static_cast<uint8_t>(std::atoi(run.Argument(1, "0").c_str()));
    std::string name = run.Argument(2, "-");
    WemShowDefaultDebugPrintOptions(name == "-" ? nullptr : name.c_str(), &mode);
    run.PutHex("mask", KopGetDebugPrintMask());
    run.Put("mode", mode);
    run.Put("log_open", KopIsDebugLogFileOpen() ? 1 : 0);
    if (KopIsDebugLogFileOpen()) KopCloseDebugLogFile();
    KopSetDebugPrintMask(0);
}

struct ScreenScenarioRow {
    const char* Name;
    ScreenScenario Run;
};

constexpr ScreenScenarioRow ScreenScenarios[] = {
    // screen core, keys and scripts
    {"keys", ScenarioKeys},
    {"window", ScenarioWindow},
    {"print_long", ScenarioPrintLong},
    {"save_restore", ScenarioSaveRestore},
    {"break", ScenarioBreak},
    {"trap", ScenarioTrap},
    {"record", ScenarioRecord},
    {"get_keys", ScenarioGetKeys},
    {"read_key", ScenarioReadKey},
    {"line_clear", ScenarioLineClear},
    // schemes and windows
    {"windows", ScenarioWindows},
    // controls
    {"edit", ScenarioEdit},
    {"page", ScenarioPage},
    {"progress", ScenarioProgress},
    // selection screens and menus
    {"select", ScenarioSelect},
    {"menu", ScenarioMenu},
    {"menu_filtered", ScenarioMenuFiltered},
    // boxes, files and device selection
    {"status_box", ScenarioStatusBox},
    {"message_box", ScenarioMessageBox},
    {"input_box", ScenarioInputBox},
    {"box_sequence", ScenarioBoxSequence},
    {"file_dialog", ScenarioFileDialog},
    {"select_device", ScenarioSelectDevice},
    // register, buffer and debug-option screens
    {"registers", ScenarioRegisters},
    {"single_register", ScenarioSingleRegister},
    {"buffer", ScenarioBuffer},
    {"pci_screens", ScenarioPciScreens},
    {"debug_options", ScenarioDebugOptions},
};

// The terminal settings as the real terminal holds them, for the restored check.
bool ReadRealTerminal(struct termios* settings) { return tcgetattr(0, settings) == 0; }

bool SameTerminal(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof(a.c_cc)) == 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: wemscreen --machine FILE --root DIR --result FILE [--rows 50] [--line] [--play SCRIPT] "
                 "[--kop-driver] SCENARIO [ARG...]\n");
    return 2;
}

int Run(int argc, char** argv) {
    std::string machine_path, root, result_path, play;
    bool fifty = false, line = false, kop_driver = false;
    int at = 1;
    for (; at < argc; ++at) {
        std::string option = argv[at];
        auto value = [&](std::string* target) {
            if (at + 1 >= argc) return false;
            *target = argv[++at];
            return true;
        };
        if (option == "--machine") {
            if (!value(&machine_path)) return Usage();
        } else if (option == "--root") {
            if (!value(&root)) return Usage();
        } else if (option == "--result") {
            if (!value(&result_path)) return Usage();
        } else if (option == "--play") {
            if (!value(&play)) return Usage();
        } else if (option == "--rows") {
            std::string rows;
            if (!value(&rows) || (rows != "50" && rows != "25")) return Usage();
            fifty = rows == "50";
        } else if (option == "--line") {
            line = true;
        } else if (option == "--kop-driver") {
            kop_driver = true;
        } else {
            break;
        }
    }
    if (at >= argc || machine_path.empty() || root.empty() || result_path.empty()) return Usage();
    const ScreenScenarioRow* scenario = nullptr;
    for (const auto& row : ScreenScenarios) {
        if (std::strcmp(row.Name, argv[at]) == 0) scenario = &row;
    }
    if (scenario == nullptr) {
        std::fprintf(stderr, "wemscreen: unknown scenario %s\n", argv[at]);
        return 2;
    }
    ScreenRun run;
    for (int i = at + 1; i < argc; ++i) run.Arguments.emplace_back(argv[i]);

    emu::EmuHostOptions options;
    options.Root = root;
    std::error_code ec;
    options.WorkingDirectory = std::filesystem::current_path(ec);
    options.InheritEnvironment = true;
    std::ifstream machine_file(machine_path, std::ios::binary);
    if (!machine_file) {
        std::fprintf(stderr, "wemscreen: cannot read %s\n", machine_path.c_str());
        return 3;
    }
    std::ostringstream machine_text;
    machine_text << machine_file.rdbuf();
    options.MachineText = machine_text.str();
    auto host = std::make_unique<ScreenHost>(std::move(options));
    if (!host->MachineError().empty()) {
        std::fprintf(stderr, "wemscreen: the machine is refused: %s\n", host->MachineError().c_str());
        return 3;
    }
    // The utility runs as root; so does the driver unless the machine names its user.
    if (!host->Machine().Options.count("uid")) host->Uid = 0;
    KopSetHost(host.get());
    run.Host = host.get();
    uint32_t os_status = KopInitializeOsEx((kop_driver ? 0 : KOP_INIT_OS_DRIVERLESS) | KOP_INIT_OS_QUIET);
    run.PutHex("os", os_status);

    struct termios found {};
    bool have_found = ReadRealTerminal(&found);
    run.PutHex("init", WemInitializeEx(fifty ? 1 : 0, line ? 0 : 1));
    if (!play.empty()) run.PutHex("play", WemStartKeystrokePlayback(play.c_str()));
    scenario->Run(run);
    run.PutHex("uninit", WemUninitialize(0));
    struct termios after {};
    if (have_found) run.Put("terminal_restored", ReadRealTerminal(&after) && SameTerminal(found, after) ? 1 : 0);
    WemStopKeystrokeScript();
    if (os_status == KOP_SUCCESS) KopExitOs();
    std::fflush(stdout);
    KopSetHost(nullptr);

    std::ofstream result(result_path, std::ios::trunc);
    for (const auto& [key, value] : run.Results) result << key << "=" << value << "\n";
    result.close();
    if (!result) {
        std::fprintf(stderr, "wemscreen: cannot write %s\n", result_path.c_str());
        return 3;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "wemscreen: %s\n", e.what());
        return 3;
    }
}

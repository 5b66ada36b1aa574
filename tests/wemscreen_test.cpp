// The console library's screen engine, keys and scripts, schemes and windows.
//
// Routines that need no screen run in-process on an emulated host whose standard output is not a
// terminal. The screens run in a real terminal: the driver program in tmux (support/tmuxscreen.h),
// with expected screens written by hand.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/runtarn.h"
#include "support/testhost.h"
#include "support/tmuxscreen.h"
#include "wem_i.h"

namespace wemscreen_test {

namespace {

// Reads in binary mode, so expected strings compare byte for byte. A file that cannot be opened
// gives an empty string, so a missing result file shows up later as missing values and not as an
// error here.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// An emulated host without a terminal on standard output, whatever runs the tests.
class WemNoScreen : public ::testing::Test {
protected:
    void SetUp() override {
        // The script and the trap table are global to the library and outlive the fixture.
        // Clearing them before each test matters because a test may leave the trap table full, and
        // TearDown stops only the script.
        Host->StdoutNotTerminal = true;
        WemStopKeystrokeScript();
        _WemClearKeyTraps();
    }
    void TearDown() override { WemStopKeystrokeScript(); }
    // Relative names given to the script routines resolve here: a test writes Work() / "keys.txt"
    // and then plays "keys.txt".
    std::filesystem::path Work() const { return Host.Directory() / "work"; }
    TestHost Host;
};

// ---- in-process: screen engine ----

TEST_F(WemNoScreen, Colors_OutOfRange_RefusedAndBackgroundKept) {
    // Colour 9 is in range as a foreground but not as a background, so it gets a status of its
    // own, while 16 is out of range for both. The limits that succeed are 15 for the foreground
    // and 7 for the background. The value read here shows that a refusal leaves the old background
    // in place.
    uint32_t background = WemGetBackgroundColor();
    EXPECT_EQ(WemSetBackgroundColor(9), WEM_ATTEMPT_USE_FOREGROUND_COLOR_BACKGROUND);
    EXPECT_EQ(WemGetBackgroundColor(), background);
    EXPECT_EQ(WemSetBackgroundColor(16), KOP_INVALID_PARAMETER);
    EXPECT_EQ(WemSetForegroundColor(16), KOP_INVALID_PARAMETER);
    EXPECT_EQ(WemSetForegroundColor(15), KOP_SUCCESS);
    EXPECT_EQ(WemSetBackgroundColor(7), KOP_SUCCESS);
}

// Rows and columns count from zero, so 25 rows end at row 24 and 50 rows at row 49. Row 25 is
// refused in the small mode, and the column limit stays 79.
TEST_F(WemNoScreen, GotoRowColumn_BoundsFollowTheRowCount) {
    struct {
        uint8_t FiftyRows, Row, Column;
        uint32_t Status;
    } cases[] = {
        {0, 25, 0, WEM_OUT_RANGE_ERROR}, {0, 24, 79, KOP_SUCCESS}, {0, 24, 80, WEM_OUT_RANGE_ERROR},
        {1, 49, 0, KOP_SUCCESS},         {1, 50, 0, WEM_OUT_RANGE_ERROR},
    };
    for (const auto& c : cases) {
        // The argument is a flag for the large screen, not a number of rows.
        WemSetScreenRows(c.FiftyRows);
        EXPECT_EQ(WemIsLargeScreen(), c.FiftyRows != 0);
        EXPECT_EQ(WemGotoRowColumn(c.Row, c.Column), c.Status) << int(c.Row) << "," << int(c.Column);
    }
    // The last case left the large screen on, so row 50 is the first one outside. Printing is held
    // to the same bound as moving the cursor.
    EXPECT_EQ(WemPrintAt(50, 0, "x"), WEM_OUT_RANGE_ERROR);
    uint8_t row = 0;
    // Both pointers are needed: a valid row with a null column is refused.
    EXPECT_EQ(WemGetCursorPosition(&row, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(WemNoScreen, Initialize_WithoutTerminal_LineModeSucceedsScreenModeFails) {
    EXPECT_EQ(WemInitializeEx(0, 0), KOP_SUCCESS);
    EXPECT_EQ(WemUninitialize(0), KOP_SUCCESS);
    // Screen mode depends on a terminal and line mode does not. The checks below run after this
    // failure, so they also show what the other calls do when no screen is active.
    EXPECT_EQ(WemInitializeEx(0, 1), WEM_LIBRARY_INITIALIZATION_FAILED);
    // The default scheme is current all the same.
    EXPECT_EQ(WemGetColorScheme(), &Global_DefaultColorScheme);
    // The marker 0xEE shows whether a call writes to the key. A read without a terminal reports no
    // keystroke and leaves the marker, and so does the wait, although the wait returns success.
    WEM_KEY key{0xEE, 0xEE};
    EXPECT_EQ(WemReadKey(&key), WEM_NO_KEYSTROKE_READ);
    EXPECT_EQ(key.Code, 0xEE);
    EXPECT_EQ(WemPollKey(&key), WEM_NO_KEYSTROKE_READ);
    EXPECT_EQ(WemWaitForKey(&key), KOP_SUCCESS);
    EXPECT_EQ(key.Code, 0xEE);
    EXPECT_EQ(WemSaveScreen(nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(WemRestoreScreen(nullptr), KOP_INVALID_PARAMETER);
}

// ---- in-process: keys ----

TEST(WemKeyDecode, Sequences_DecodeAsTheTable) {
    // Code alone does not identify a key. 'H' and the Up arrow both have code 72, and only
    // Ordinary (1 for a character, 0 for a special key) separates them. A sequence the decoder
    // does not know, such as ESC O Z, comes back as Escape.
    struct {
        const char* Bytes;
        uint8_t Code, Ordinary;
    } cases[] = {
        {"a", 'a', 1},
        {"H", 72, 1},
        {"\x7f", WEM_KEY_BACKSPACE, 1},
        {"\r", WEM_KEY_ENTER, 1},
        {"\033", WEM_KEY_ESCAPE, 0},
        {"\033OP", WEM_KEY_F1, 0},
        {"\033OS", WEM_KEY_F4, 0},
        {"\033OA", WEM_KEY_UP, 0},
        {"\033OH", WEM_KEY_HOME, 0},
        {"\033OZ", WEM_KEY_ESCAPE, 0},
        {"\033[[A", WEM_KEY_F1, 0},
        {"\033[[E", WEM_KEY_F5, 0},
        {"\033[[Z", WEM_KEY_ESCAPE, 0},
        {"\033[A", WEM_KEY_UP, 0},
        {"\033[D", WEM_KEY_LEFT, 0},
        {"\033[F", WEM_KEY_END, 0},
        {"\033[1~", WEM_KEY_HOME, 0},
        {"\033[2~", WEM_KEY_INSERT, 0},
        {"\033[4~", WEM_KEY_END, 0},
        {"\033[5~", WEM_KEY_PAGE_UP, 0},
        {"\033[6~", WEM_KEY_PAGE_DOWN, 0},
        {"\033[15~", WEM_KEY_F5, 0},
        {"\033[17~", WEM_KEY_F6, 0},
        {"\033[20~", WEM_KEY_F9, 0},
        {"\033[11~", WEM_KEY_F10, 0},
        {"\033[21~", WEM_KEY_F10, 0},
        {"\033[23~", WEM_KEY_F11, 0},
        {"\033[24~", WEM_KEY_F12, 0},
        {"\033[3~", WEM_KEY_ESCAPE, 0},
        {"\033[1;5A", WEM_KEY_ESCAPE, 0},
        {"\033x", WEM_KEY_ESCAPE, 0},
    };
    for (const auto& c : cases) {
        // The decoder is given no length, so the zero bytes after the sequence are all that tells
        // a lone ESC from the start of a longer one. The longest case has six bytes, which leaves
        // at least two zeros in the buffer.
        uint8_t bytes[8] = {};
        std::memcpy(bytes, c.Bytes, std::strlen(c.Bytes));
        WEM_KEY key{};
        _WemDecodeKey(bytes, &key);
        // PrintToString escapes control bytes, so a failure message names the sequence and does
        // not send it to the terminal running the tests.
        EXPECT_EQ(key.Code, c.Code) << testing::PrintToString(std::string(c.Bytes));
        EXPECT_EQ(key.Ordinary, c.Ordinary) << testing::PrintToString(std::string(c.Bytes));
    }
}

// Two separate callbacks, so that replacing a trap can be seen by the address kept in the table.
// Their bodies do not matter here, as the test reads no keys.
void WemTestTrapA(void*) {}
void WemTestTrapB(void*) {}

TEST_F(WemNoScreen, KeyTraps_TwentySixthKeyRefused_ExistingKeyReplacedInPlace) {
    // Fills the slots in order, so key k lands at index k - 1. That is why key 7 is looked for at
    // index 6 below. Key 100 must lie outside this range to count as a new key.
    for (uint8_t key = 1; key <= WEM_KEY_TRAP_SLOTS; ++key) {
        ASSERT_EQ(WemRegisterKeyTrap(key, WemTestTrapA, nullptr), KOP_SUCCESS);
    }
    EXPECT_EQ(WemRegisterKeyTrap(100, WemTestTrapA, nullptr), WEM_OUT_RANGE_ERROR);
    int context = 0;
    // Succeeds with a full table because key 7 already has a slot: its callback and context are
    // overwritten and no new slot is taken.
    EXPECT_EQ(WemRegisterKeyTrap(7, WemTestTrapB, &context), KOP_SUCCESS);
    EXPECT_EQ(Global_KeyTrapTable[6].Callback, &WemTestTrapB);
    EXPECT_EQ(Global_KeyTrapTable[6].Context, &context);
    EXPECT_EQ(WemUnregisterKeyTrap(7), KOP_SUCCESS);
    EXPECT_EQ(WemUnregisterKeyTrap(7), WEM_OUT_RANGE_ERROR);
    // The key refused above now fits, and it takes the slot that key 7 gave up instead of going to
    // the end.
    EXPECT_EQ(WemRegisterKeyTrap(100, WemTestTrapA, nullptr), KOP_SUCCESS);
    EXPECT_EQ(Global_KeyTrapTable[6].Key, 100);
}

TEST_F(WemNoScreen, Playback_ReturnsScriptKeysThenEndsWithNoKeystroke) {
    // One value a line: ordinary characters are stored as code + 256 and special keys as the bare
    // code. So 353 is 97 + 256, the letter a, 269 is 13 + 256, Enter, while 72 and 133 are the Up
    // arrow and F11.
    std::ofstream(Work() / "keys.txt") << "353\n72\n269\n133\n";
    // The host adds up all sleeping, so the pause made by playback is measured as a difference:
    // four keys at 200000 microseconds each.
    uint64_t slept = Host->TotalSleptMicroseconds;
    ASSERT_EQ(WemStartKeystrokePlayback("keys.txt"), KOP_SUCCESS);
    struct {
        uint8_t Code, Ordinary;
    } expected[] = {{97, 1}, {72, 0}, {13, 1}, {WEM_KEY_F11, 0}};
    WEM_KEY key{};
    for (const auto& e : expected) {
        ASSERT_EQ(WemGetKey(&key), KOP_SUCCESS);
        EXPECT_EQ(key.Code, e.Code);
        EXPECT_EQ(key.Ordinary, e.Ordinary);
    }
    EXPECT_EQ(Host->TotalSleptMicroseconds - slept, 4 * 200000u);
    // Reading the last value does not end playback. Only the next read meets the end of the file,
    // and it then reports no keystroke, leaves the key as it was and closes the script.
    EXPECT_EQ(Global_ReadingKeystrokeFile, 1);
    EXPECT_EQ(WemGetKey(&key), WEM_NO_KEYSTROKE_READ);
    EXPECT_EQ(key.Code, WEM_KEY_F11);
    EXPECT_EQ(Global_ReadingKeystrokeFile, 0);
    EXPECT_EQ(Global_KeystrokeScriptFile, nullptr);
}

TEST_F(WemNoScreen, Playback_ZeroAndUnreadableLinesReadAsNoKeystroke) {
    // A bad line uses up one read and does not stop playback, so the third read still gets the 27.
    // That value has no 256 added, so it is Escape as a special key.
    std::ofstream(Work() / "keys.txt") << "0\nabc\n27\n";
    ASSERT_EQ(WemStartKeystrokePlayback("keys.txt"), KOP_SUCCESS);
    // The starting values differ from what the script holds, so the check of Code after two empty
    // reads shows that neither one wrote to the key.
    WEM_KEY key{1, 1};
    EXPECT_EQ(WemGetKey(&key), WEM_NO_KEYSTROKE_READ);
    EXPECT_EQ(WemGetKey(&key), WEM_NO_KEYSTROKE_READ);
    EXPECT_EQ(key.Code, 1);
    EXPECT_EQ(WemGetKey(&key), KOP_SUCCESS);
    EXPECT_EQ(key.Code, WEM_KEY_ESCAPE);
    EXPECT_EQ(key.Ordinary, 0);
}

TEST_F(WemNoScreen, Scripts_OpenFailuresChangeNothing) {
    // A directory is a name that exists but cannot be opened for writing, which makes the
    // recording fail at the open.
    std::filesystem::create_directories(Work() / "dir");
    EXPECT_EQ(WemStartKeystrokeRecording(nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(WemStartKeystrokePlayback("missing.txt"), KOP_INVALID_PARAMETER);
    EXPECT_EQ(WemStartKeystrokeRecording("dir"), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Global_KeystrokeScriptFile, nullptr);
    // With no recording open there is nowhere to write, so the value is refused. 0x161 is 353, the
    // letter a as an ordinary character.
    EXPECT_EQ(_WemRecordScriptKey(0x161), KOP_INVALID_PARAMETER);
    ASSERT_EQ(WemStartKeystrokeRecording("rec.txt"), KOP_SUCCESS);
    EXPECT_EQ(_WemRecordScriptKey(0x161), KOP_SUCCESS);
    EXPECT_EQ(_WemRecordScriptKey(WEM_KEY_F11), KOP_SUCCESS);
    // Starting playback closes the recording first.
    ASSERT_EQ(WemStartKeystrokePlayback("rec.txt"), KOP_SUCCESS);
    EXPECT_EQ(Global_WritingKeystrokeFile, 0);
    // The text is read while playback has the file open, so both values must have reached the file
    // when the recording was closed.
    EXPECT_EQ(ReadText(Work() / "rec.txt"), "353\n133\n");
}

// Named keys are padded with blanks to eleven characters, the length of UNSUPPORTED, while a plain
// character is printed with its code and no padding. The routine gets only a code, so 72 is named
// UP even where the key was the letter H.
TEST(WemKeyName, Names_PaddedToElevenCharacters) {
    struct {
        uint8_t Code;
        const char* Name;
    } cases[] = {
        {0, "UNSUPPORTED"},  {8, "BACKSPACE  "},   {27, "ESCAPE     "}, {59, "F1         "},
        {68, "F10        "}, {73, "PAGEUP     "},  {83, "DELETE     "}, {134, "F12        "},
        {'a', "a (97)"},     {72, "UP         "},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        WemPrintKeyName(c.Code);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.Name);
    }
}

// ---- in-process: schemes and windows ----

TEST_F(WemNoScreen, SelectColorScheme_ResetsBeforeRefusingAPreset) {
    WEM_COLOR_SCHEME* scheme = nullptr;
    ASSERT_EQ(WemCreateColorScheme(&scheme), KOP_SUCCESS);
    ASSERT_EQ(WemSetColorScheme(scheme), KOP_SUCCESS);
    // Moves the scheme away from its defaults, so that the reset can be seen. Preset 7 is refused,
    // yet blue, white and shadow 0 are back afterwards, so a caller cannot count on a failed call
    // leaving the scheme alone.
    WemSetSchemeWindowColors(scheme, WEM_COLOR_BLACK, WEM_COLOR_RED);
    WemSetSchemeShadow(scheme, 3);
    EXPECT_EQ(WemSelectColorScheme(7), KOP_INVALID_PARAMETER);
    EXPECT_EQ(scheme->Background, WEM_COLOR_BLUE);
    EXPECT_EQ(scheme->Foreground, WEM_COLOR_WHITE);
    EXPECT_EQ(scheme->Shadow, 0);
    // A preset is written into the current scheme itself. The caller's pointer and the getters
    // therefore show the same change.
    EXPECT_EQ(WemSelectColorScheme(2), KOP_SUCCESS);
    EXPECT_EQ(WemGetSchemeBackground(), WEM_COLOR_CYAN);
    EXPECT_EQ(WemGetSchemeHighlightBackground(), WEM_COLOR_BLACK);
    EXPECT_EQ(WemGetSchemeHighlightForeground(), WEM_COLOR_WHITE);
    EXPECT_EQ(WemGetSchemeHotKeyForeground(), WEM_COLOR_BLACK);
    EXPECT_EQ(scheme->Shadow, 1);
    // Preset 0 has the same blue background as the bare reset, but it sets the shadow to 1. The
    // shadow is what tells a preset that was applied from one that was refused.
    EXPECT_EQ(WemSelectColorScheme(0), KOP_SUCCESS);
    EXPECT_EQ(WemGetSchemeBackground(), WEM_COLOR_BLUE);
    EXPECT_EQ(scheme->Shadow, 1);
    // Freeing the current scheme falls back to the built-in default.
    EXPECT_EQ(WemFreeColorScheme(scheme), KOP_SUCCESS);
    EXPECT_EQ(WemGetColorScheme(), &Global_DefaultColorScheme);
    // Set directly to reach the case without a current scheme, where there is nothing to write a
    // preset into. The default is put back at the end because the pointer is global and later
    // tests read colours through it.
    Global_CurrentColorScheme = nullptr;
    EXPECT_EQ(WemSelectColorScheme(0), KOP_INVALID_PARAMETER);
    WemUseDefaultColorScheme();
}

TEST_F(WemNoScreen, SchemeSetters_IgnoreColorsAboveFifteen) {
    WEM_COLOR_SCHEME scheme{};
    WemInitializeColorScheme(&scheme);
    // The background is checked by itself here: 16 is refused and the old blue stays, whatever
    // becomes of the valid foreground 2.
    EXPECT_EQ(WemSetSchemeWindowColors(&scheme, 16, 2), KOP_INVALID_PARAMETER);
    EXPECT_EQ(scheme.Background, WEM_COLOR_BLUE);
    // Each colour is judged separately, so one call can be half applied: background 3 is taken and
    // foreground 99 is dropped.
    WemSetSchemeHighlightColors(&scheme, 3, 99);
    EXPECT_EQ(scheme.HighlightBackground, 3u);
    EXPECT_EQ(scheme.HighlightForeground, WEM_COLOR_BLACK);
    // Both values are out of range, so neither may appear in the scheme. The 3 expected as the hot
    // key background is the highlight background set just above.
    WemSetSchemeHotKeyColors(&scheme, 99, 99);
    EXPECT_EQ(scheme.HotKeyBackground, 3u);
    EXPECT_EQ(scheme.HotKeyForeground, WEM_COLOR_BLACK);
    // Of the three values only the foreground, 20, is out of range. The border is still switched
    // off and the background still becomes red.
    WemSetSchemeBorder(&scheme, 0, 20, 4);
    EXPECT_EQ(scheme.Border, 0);
    EXPECT_EQ(scheme.BorderForeground, WEM_COLOR_WHITE);
    EXPECT_EQ(scheme.BorderBackground, WEM_COLOR_RED);
    // A scheme made current without a panel shows its panel in window colours.
    scheme.PanelBackground = 5;
    WemSetColorScheme(&scheme);
    EXPECT_EQ(WemGetSchemePanelBackground(), WEM_COLOR_BLUE);
    // The panel is switched on although both of its colours are refused, and the panel keeps
    // showing the window's blue.
    WemSetSchemePanel(&scheme, 1, 99, 99);
    EXPECT_EQ(scheme.Panel, 1);
    EXPECT_EQ(WemGetSchemePanelBackground(), WEM_COLOR_BLUE);
    // The frame setting is kept as a flag, so 5 is stored as 1.
    WemSetSchemeDesktopFrame(&scheme, 5, WEM_COLOR_YELLOW, WEM_COLOR_RED);
    EXPECT_EQ(scheme.DesktopFrame, 1);
    // With 25 rows the last row is 24. The desktop frame takes one row at the bottom, so the
    // usable bottom row is 23 until a scheme without the frame is current again.
    WemSetScreenRows(0);
    EXPECT_EQ(WemGetBottomRow(), 23);
    EXPECT_EQ(WemSetColorScheme(nullptr), KOP_INVALID_PARAMETER);
    // The current scheme is held by pointer and this one is a local variable, so it must be
    // replaced before the test returns. Otherwise the library would go on reading a scheme that no
    // longer exists.
    WemUseDefaultColorScheme();
    EXPECT_EQ(WemGetBottomRow(), 24);
}

TEST_F(WemNoScreen, DrawWindow_BadCornersRefused) {
    // The limit for Bottom depends on the row count, which is global, so it is fixed before the
    // cases run.
    WemSetScreenRows(0);
    EXPECT_EQ(WemDrawWindow(nullptr), KOP_INVALID_PARAMETER);
    // Each case breaks one rule. Right is only one past Left, so there is no interior column, then
    // Right is too large; Bottom is only one past Top, so there is no interior row, then Bottom is
    // below the screen. The last has valid corners and a shadow value out of range.
    struct {
        uint8_t Top, Left, Bottom, Right, Shadow;
    } cases[] = {{2, 10, 4, 11, 0}, {2, 10, 4, 81, 0}, {2, 10, 3, 20, 0}, {2, 10, 26, 20, 0}, {2, 10, 6, 20, 3}};
    for (const auto& c : cases) {
        WEM_WINDOW window{};
        window.Top = c.Top;
        window.Left = c.Left;
        window.Bottom = c.Bottom;
        window.Right = c.Right;
        window.Shadow = c.Shadow;
        // The empty capture shows that the window is checked as a whole before drawing starts, so
        // a refused window leaves no partial border behind.
        testing::internal::CaptureStdout();
        EXPECT_EQ(WemDrawWindow(&window), WEM_OUT_RANGE_ERROR) << int(c.Bottom) << "," << int(c.Right);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

// ---- in-process: controls and selection screens ----

TEST_F(WemNoScreen, Controls_InitialisationAndSpinner) {
    WEM_CONTROL control{};
    // A marker: if the refused type 12 had begun to set up the control, Row would no longer be 7.
    control.Row = 7;
    EXPECT_EQ(WemInitializeControl(&control, 12, 1), KOP_INVALID_PARAMETER);
    EXPECT_EQ(control.Row, 7);
    EXPECT_EQ(WemInitializeControl(nullptr, 0, 1), KOP_INVALID_PARAMETER);
    ASSERT_EQ(WemInitializeControl(&control, WEM_CONTROL_PROGRESS_BAR, 1), KOP_SUCCESS);
    // The width and style come from the control's type, since the test set neither of them. A new
    // control links to itself, which makes it a ring of one, so moving left from it is valid and
    // stays on it.
    EXPECT_EQ(control.Width, 78);
    EXPECT_EQ(control.Style, 3);
    EXPECT_EQ(control.Left, &control);
    // Focus colours are taken from the scheme that is current during initialisation, so the scheme
    // has to be chosen before the controls are set up.
    EXPECT_EQ(control.FocusBackground, WemGetSchemeHighlightBackground());
    ASSERT_EQ(WemInitializeControl(&control, WEM_CONTROL_SPINNER, 1), KOP_SUCCESS);
    EXPECT_STREQ(control.Text, "-");
    std::string shown;
    testing::internal::CaptureStdout();
    // Each step first moves to the next sign and then shows it, so the starting "-" comes up only
    // as the fourth. Five steps over four signs also cover the wrap back to the first.
    for (int i = 0; i < 5; ++i) {
        control.SelectAction(&control);
        shown += control.Text;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(shown, "\\|/-\\");
    // Without a string there is nothing to edit, and the call returns as if Enter had been pressed
    // instead of waiting for a key.
    EXPECT_EQ(WemEditString(nullptr, 10, WEM_EDIT_MODE_ANY, 0, 0), WEM_ACTION_ENTER);
}

// Does nothing, because the test looks at whether dispatch found a handler and not at what the
// handler does.
void WemTestHotKey(void*, uint32_t) {}

TEST_F(WemNoScreen, SelectionScreen_Building) {
    WEM_SELECTION_SCREEN screen{};
    ASSERT_EQ(WemInitializeSelectionScreen(&screen), KOP_SUCCESS);
    for (uint32_t i = 0; i < WEM_SELECTION_MAX_ITEMS; ++i) {
        uint8_t index = 0;
        ASSERT_EQ(WemAddSelectionItemChecked(&screen, "item", 0, 'a', &index), KOP_SUCCESS);
        ASSERT_EQ(index, i);
    }
    // The index pointer is null here, but the refusal is for the full list: the same item was
    // accepted on every pass of the loop above.
    EXPECT_EQ(WemAddSelectionItemChecked(&screen, "item", 0, 'a', nullptr), WEM_OUT_RANGE_ERROR);
    EXPECT_EQ(WemGetSelectionItemCount(&screen), WEM_SELECTION_MAX_ITEMS);
    // Removing keeps the other items' values.
    EXPECT_EQ(WemRemoveSelectionItem(&screen, 1), KOP_SUCCESS);
    // The item now at index 1 was added as number 2 and still carries that value. Position and
    // value differ after a removal, so code that needs the original number must use the value.
    EXPECT_EQ(WemGetSelectionItem(&screen, 1)->Control->Value, 2u);
    // One item is gone, so the last valid index is now the maximum less two and this one is just
    // past the end.
    EXPECT_EQ(WemSetCurrentSelectionItem(&screen, WEM_SELECTION_MAX_ITEMS - 1), KOP_INVALID_PARAMETER);
    std::string long_text(100, 'd');
    ASSERT_EQ(WemSetSelectionItemDescription(&screen, 0, long_text.c_str()), KOP_SUCCESS);
    // A description is cut to 79 characters, and the 100 given here are accepted without an error.
    EXPECT_EQ(std::strlen(WemGetSelectionItem(&screen, 0)->Description), 79u);
    WemSetScreenRows(0);
    EXPECT_EQ(WemSetDescriptionPosition(&screen, 25, 0), WEM_OUT_RANGE_ERROR);
    EXPECT_EQ(WemSetDescriptionPosition(&screen, 24, 80), WEM_OUT_RANGE_ERROR);
    EXPECT_EQ(WemSetDescriptionPosition(&screen, 24, 79), KOP_SUCCESS);
    EXPECT_EQ(WemAddHotKey(&screen, nullptr, 'b', nullptr), KOP_INVALID_PARAMETER);
    // Function keys and ordinary characters share one table, so filling it with codes from 59 (F1)
    // upwards also leaves no room for the letter b.
    for (uint32_t i = 0; i < WEM_SELECTION_HOT_KEYS; ++i) {
        ASSERT_EQ(WemAddFunctionHotKey(&screen, WemTestHotKey, static_cast<uint8_t>(59 + i), nullptr), KOP_SUCCESS);
    }
    EXPECT_EQ(WemAddHotKey(&screen, WemTestHotKey, 'b', nullptr), WEM_OUT_RANGE_ERROR);
    // Code 60 is F2 as a special key and '<' as a character. The hot key was registered as a
    // function key, so dispatch reports 1 for the first and 0 for the second.
    WEM_KEY special{60, 0}, ordinary{60, 1};
    EXPECT_EQ(_WemDispatchHotKey(&screen, &special, 0), 1u);
    EXPECT_EQ(_WemDispatchHotKey(&screen, &ordinary, 0), 0u);
    WemSetSelectionScreenTitle(&screen, "A title longer than items");
    // The title has 25 characters and is longer than the items, so it sets the width: 25 + 2 = 27.
    EXPECT_EQ(_WemGetSelectionWidth(&screen), 27u);
    EXPECT_EQ(WemFreeSelectionScreen(&screen), KOP_SUCCESS);
    // The pointers are cleared as well as freed, so a screen that is used again does not reach
    // released memory through them.
    EXPECT_EQ(screen.Items, nullptr);
    EXPECT_EQ(screen.BorderColors, nullptr);
}

// ---- without a terminal: the driver with standard output in a file ----

struct WemPlainRun {
    // Run holds the exit code and what the driver printed. Results holds the name=value pairs the
    // driver wrote to its result file, kept apart so that checks on the output see only what the
    // library printed.
    TarnRun Run;
    std::map<std::string, std::string> Results;
};

// Runs the driver in a new directory with an empty machine file and root, so runs share no state.
// TERM is set to a usable type, which leaves the missing terminal as the reason for screen mode to
// fail. The results are read before the directory is removed.
WemPlainRun RunDriverPlain(const std::vector<std::string>& options) {
    std::filesystem::path dir = MakeTempDirectory();
    std::filesystem::create_directories(dir / "root");
    std::ofstream(dir / "machine.txt") << "";
    std::vector<std::string> arguments = {"--machine", (dir / "machine.txt").string(), "--root",
                                          (dir / "root").string(), "--result", (dir / "result.txt").string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    WemPlainRun plain;
    plain.Run = RunTarn(arguments, "", {{"TERM", "xterm"}}, dir.string(), 60, WemScreenBinaryPath());
    std::istringstream in(ReadText(dir / "result.txt"));
    std::string line;
    while (std::getline(in, line)) {
        // Only the first equals sign splits a line, so a value may contain more of them. Lines
        // without one are skipped.
        auto eq = line.find('=');
        if (eq != std::string::npos) plain.Results[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // With an error code, remove_all does not throw when it cannot delete the directory, so failed
    // cleaning up does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return plain;
}

TEST(WemWithoutTerminal, LineModeWritesNoEscape_ScreenModeFails_ReadKeyFindsNone) {
    WemPlainRun line = RunDriverPlain({"--line", "read_key"});
    ASSERT_EQ(line.Run.ExitCode, 0) << line.Run.Errors;
    EXPECT_EQ(line.Results["init"], "0x00000000");
    EXPECT_EQ(line.Results["read"], "0x486C0003");
    // 238 is 0xEE, the marker the in-process test uses too. It is still in both fields, so the
    // read found no key and wrote nothing.
    EXPECT_EQ(line.Results["key"], "238,238");
    EXPECT_EQ(line.Run.Output, "plain text\n");

    WemPlainRun screen = RunDriverPlain({"read_key"});
    ASSERT_EQ(screen.Run.ExitCode, 0) << screen.Run.Errors;
    EXPECT_EQ(screen.Results["init"], "0xC86C0002");
    // A failed start must not have sent control sequences first, or a redirected output file would
    // hold them.
    EXPECT_EQ(screen.Run.Output.find('\033'), std::string::npos);
}

// ---- screens in tmux ----

std::string Repeat(const std::string& text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
}

// The count must not be negative: the cast would turn it into a huge size and the string could not
// be built.
std::string Blanks(int count) { return std::string(static_cast<size_t>(count), ' '); }

// A row missing from the capture reads as an empty line, so a short capture gives a failed
// comparison and not an access past the end. A check for an empty row therefore passes for a
// missing row too.
std::string Row(const std::vector<std::string>& lines, size_t row) { return row < lines.size() ? lines[row] : ""; }

TEST(WemScreenTerminal, Keys_ArriveOneAtATimeUnechoedAndDecode) {
    // tmux key, then the line the driver shows for it: number, code, ordinary flag, key name.
    struct {
        const char* Key;
        const char* Line;
    } keys[] = {
        {"F1", "59 0 F1"},      {"F2", "60 0 F2"},         {"F3", "61 0 F3"},        {"F4", "62 0 F4"},
        {"F5", "63 0 F5"},      {"F6", "64 0 F6"},         {"F7", "65 0 F7"},        {"F8", "66 0 F8"},
        {"F9", "67 0 F9"},      {"F10", "68 0 F10"},       {"F11", "133 0 F11"},     {"F12", "134 0 F12"},
        {"Up", "72 0 UP"},      {"Down", "80 0 DOWN"},     {"Left", "75 0 LEFT"},    {"Right", "77 0 RIGHT"},
        {"Home", "71 0 HOME"},  {"End", "79 0 END"},       {"PPage", "73 0 PAGEUP"}, {"NPage", "81 0 PAGEDOWN"},
        {"IC", "82 0 INSERT"},  {"BSpace", "8 1 BACKSPACE"}, {"H", "72 1 UP"},        {"Escape", "27 0 ESCAPE"},
        {"DC", "27 0 ESCAPE"},  {"C-Up", "27 0 ESCAPE"},
    };
    const int count = static_cast<int>(std::size(keys));
    TmuxScreenOptions options;
    // The 26 keys take a line each below the heading, which does not fit in 25 rows.
    options.Rows = 50;
    TmuxScreen screen("keys", {std::to_string(count)}, options);
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("Press keys"));
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) {
        char code[8], name[16];
        int ordinary = 0;
        ASSERT_EQ(std::sscanf(keys[i].Line, "%7s %d %15s", code, &ordinary, name), 3);
        // Rebuilds the driver's aligned columns from the short form in the table. The first key
        // becomes " 1  59 0 F1", with the number two wide and the code three wide.
        char line[40];
        std::snprintf(line, sizeof(line), "%2d %3s %d %s", i + 1, code, ordinary, name);
        expected.push_back(line);
        ASSERT_TRUE(screen.SendKey(keys[i].Key, line)) << keys[i].Key;
    }
    ASSERT_TRUE(screen.Shows("Done"));
    std::vector<std::string> lines = screen.Lines();
    // Nothing echoed: exactly the driver's lines.
    EXPECT_EQ(Row(lines, 0), "Done");
    for (int i = 0; i < count; ++i) EXPECT_EQ(Row(lines, static_cast<size_t>(i + 1)), expected[i]);
    // An echoed character or escape sequence could also land below the list, so the rest of the
    // screen has to be empty.
    for (size_t row = static_cast<size_t>(count) + 1; row < lines.size(); ++row) EXPECT_EQ(lines[row], "") << row;
    ASSERT_TRUE(screen.SendLastKey("x"));
    std::map<std::string, std::string> results;
    ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    EXPECT_EQ(results["init"], "0x00000000");
    EXPECT_EQ(results["raw"], "1");
    // Results are numbered from 1 in table order: key 22 is Backspace, 23 the letter H and 24
    // Escape.
    EXPECT_EQ(results["key22"], "8,1");
    EXPECT_EQ(results["key23"], "72,1");
    EXPECT_EQ(results["key24"], "27,0");
    EXPECT_EQ(results["terminal_restored"], "1");
}

// The shadow window's expected lines (rows 5 to 9) for a border drawn with the given characters.
std::vector<std::string> ShadowWindowLines(char corner_tl, char corner_tr, char corner_bl, char corner_br,
                                           char horizontal, char vertical) {
    std::string pad = Blanks(20);
    return {
        pad + corner_tl + Repeat(std::string(1, horizontal), 8) + "Box" + Repeat(std::string(1, horizontal), 7) +
            corner_tr,
        pad + vertical + Blanks(18) + vertical,
        pad + vertical + Blanks(18) + vertical,
        pad + vertical + Blanks(18) + vertical,
        pad + corner_bl + Repeat(std::string(1, horizontal), 18) + corner_br,
    };
}

TEST(WemScreenTerminal, Window_LineDrawingShadowAndColours) {
    TmuxScreen screen("window");
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("Window drawn"));
    std::vector<std::string> lines = screen.Lines();
    // Line drawing characters are captured as the letters that select them in the terminal's
    // alternate character set: l, k, m and j for corners, q and x for lines. The text alone cannot
    // tell them from real letters, which is why LineDrawing is checked as well.
    std::vector<std::string> expected = ShadowWindowLines('l', 'k', 'm', 'j', 'q', 'x');
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(Row(lines, 5 + i), expected[i]) << "row " << 5 + i;
    EXPECT_EQ(Row(lines, 10), "");
    EXPECT_EQ(Row(lines, 1), "  Red on green");

    auto cells = screen.Cells();
    ASSERT_GE(cells.size(), 11u);
    // Border: line drawing in yellow on blue, rows 5-9, columns 20-39.
    for (auto [row, column] : {std::pair{5, 20}, {5, 39}, {9, 20}, {9, 39}, {7, 20}, {7, 39}, {5, 25}}) {
        const TmuxCell& cell = cells[row][column];
        EXPECT_TRUE(cell.LineDrawing) << row << "," << column;
        EXPECT_EQ(cell.Foreground, WEM_COLOR_YELLOW) << row << "," << column;
        EXPECT_EQ(cell.Background, WEM_COLOR_BLUE) << row << "," << column;
    }
    EXPECT_FALSE(cells[5][29].LineDrawing);  // the title
    // Interior in cyan.
    EXPECT_EQ(cells[7][30].Background, WEM_COLOR_CYAN);
    EXPECT_EQ(cells[6][21].Background, WEM_COLOR_CYAN);
    // Shadow: column 40 on rows 6-9 and row 10 on columns 21-40, black; nothing beyond.
    for (int row = 6; row <= 9; ++row) EXPECT_EQ(cells[row][40].Background, WEM_COLOR_BLACK) << row;
    for (int column = 21; column <= 40; ++column) EXPECT_EQ(cells[10][column].Background, WEM_COLOR_BLACK) << column;
    // The shadow is offset by one row and one column. The cell right of the top corner and the
    // cell below the left corner therefore stay clear, as do the cells just past its far ends.
    EXPECT_NE(cells[5][40].Background, WEM_COLOR_BLACK);
    EXPECT_NE(cells[10][20].Background, WEM_COLOR_BLACK);
    EXPECT_NE(cells[10][41].Background, WEM_COLOR_BLACK);
    EXPECT_NE(cells[11][40].Background, WEM_COLOR_BLACK);
    // Text colours: light red (bold red) on green.
    EXPECT_EQ(cells[1][2].Foreground, WEM_COLOR_LIGHT_RED);
    EXPECT_EQ(cells[1][2].Background, WEM_COLOR_GREEN);
    ASSERT_TRUE(screen.SendLastKey("x"));
    std::map<std::string, std::string> results;
    ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    EXPECT_EQ(results["draw"], "0x00000000");
    EXPECT_EQ(results["terminal_restored"], "1");
}

TEST(WemScreenTerminal, Window_AnsiTermOnlyWhenExactlyAnsi) {
    struct {
        const char* Term;
        // True where the border must be drawn with plain '-' and '|' characters. The second name
        // only begins with "ansi", so it fails a comparison by prefix and must still get line
        // drawing.
        bool Dashes;
    } cases[] = {{"ansi", true}, {"ansi-x", false}};
    for (const auto& c : cases) {
        TmuxScreenOptions options;
        options.Term = c.Term;
        TmuxScreen screen("window", {}, options);
        ASSERT_TRUE(screen.Started());
        ASSERT_TRUE(screen.Shows("Window drawn")) << c.Term;
        std::vector<std::string> lines = screen.Lines();
        std::vector<std::string> expected = c.Dashes ? ShadowWindowLines('-', '-', '-', '-', '-', '|')
                                                     : ShadowWindowLines('l', 'k', 'm', 'j', 'q', 'x');
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(Row(lines, 5 + i), expected[i]) << c.Term;
        EXPECT_EQ(screen.Cells()[5][20].LineDrawing, !c.Dashes) << c.Term;
        ASSERT_TRUE(screen.SendLastKey("x"));
        ASSERT_TRUE(screen.Finish(nullptr)) << c.Term;
    }
}

TEST(WemScreenTerminal, PrintLong_ShowsEightyCharacters) {
    TmuxScreen screen("print_long");
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("Printed"));
    std::vector<std::string> lines = screen.Lines();
    EXPECT_EQ(Row(lines, 3), Repeat("0123456789", 8));
    // An empty next row shows that text beyond column 79 is dropped and not wrapped.
    EXPECT_EQ(Row(lines, 4), "");
    ASSERT_TRUE(screen.SendLastKey("x"));
    std::map<std::string, std::string> results;
    ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    // Column 80 is one past the last column. The position stays there after a full row instead of
    // moving to the start of the next one.
    EXPECT_EQ(results["column"], "80");
    EXPECT_EQ(results["column_after"], "80");
}

TEST(WemScreenTerminal, SaveRestore_ReproducesEveryCell) {
    TmuxScreen screen("save_restore");
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("Before"));
    // Taken before the first key is sent, since that key makes the driver clear the screen and the
    // second one makes it restore the screen.
    auto before = screen.Cells();
    std::vector<std::string> before_lines = screen.Lines();
    EXPECT_EQ(Row(before_lines, 2), Blanks(5) + "l" + Repeat("q", 9) + "Saved" + Repeat("q", 9) + "k");
    ASSERT_TRUE(screen.SendKey("x", "Cleared"));
    // Confirms that the saved window is really gone. Without this, a restore that did nothing
    // could pass the comparison below.
    EXPECT_EQ(Row(screen.Lines(), 2), "");
    ASSERT_TRUE(screen.SendKey("x", "Before"));
    auto after = screen.Cells();
    // The loop uses one index for both captures, so it must not start unless they have the same
    // number of rows.
    ASSERT_EQ(after.size(), before.size());
    for (size_t row = 0; row < before.size(); ++row) {
        for (size_t column = 0; column < before[row].size(); ++column) {
            const TmuxCell& b = before[row][column];
            const TmuxCell& a = after[row][column];
            EXPECT_EQ(a.Character, b.Character) << row << "," << column;
            EXPECT_EQ(a.LineDrawing, b.LineDrawing) << row << "," << column;
            EXPECT_EQ(a.Background, b.Background) << row << "," << column;
            // A blank shows no foreground; everything else keeps it.
            if (b.Character != ' ') {
                EXPECT_EQ(a.Foreground, b.Foreground) << row << "," << column;
            }
        }
    }
    ASSERT_TRUE(screen.SendLastKey("x"));
    std::map<std::string, std::string> results;
    ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    EXPECT_EQ(results["shadow_same"], "1");
}

TEST(WemScreenTerminal, CtrlC_SetsBreakFlagAndTheProgramGoesOn) {
    TmuxScreen screen("break");
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("Waiting"));
    // By default the interrupt signal from Ctrl-C would end the driver. The text that follows and
    // the q it still reads show that the library only sets a flag, and the driver can then restore
    // the terminal in the usual way.
    ASSERT_TRUE(screen.SendSignalKey("C-c"));
    ASSERT_TRUE(screen.WaitForText("Break pressed"));
    ASSERT_TRUE(screen.SendLastKey("q"));
    std::map<std::string, std::string> results;
    ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    EXPECT_EQ(results["break"], "1");
    EXPECT_EQ(results["terminal_restored"], "1");
}

TEST(WemScreenTerminal, Trap_ConsumedByGetKeyReturnedByPollKey) {
    TmuxScreen screen("trap");
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("Get"));
    // WemGetKey runs the trap for F5 and goes on waiting, so the value it returns is the a sent
    // next, 97. The poll also runs the trap, which brings the count to 2, but hands F5 to the
    // caller as 63,0.
    ASSERT_TRUE(screen.SendKey("F5", "Trap 1"));
    ASSERT_TRUE(screen.SendKey("a", "Poll"));
    ASSERT_TRUE(screen.SendLastKey("F5"));
    std::map<std::string, std::string> results;
    ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    EXPECT_TRUE(screen.Shows("Trap 2"));
    EXPECT_EQ(results["register"], "0x00000000");
    EXPECT_EQ(results["get"], "97,1");
    EXPECT_EQ(results["traps_after_get"], "1");
    EXPECT_EQ(results["poll"], "63,0");
    EXPECT_EQ(results["traps_after_poll"], "2");
}

TEST(WemScreenTerminal, RecordThenPlayBack_KeyboardTakesOverAtTheEnd) {
    std::filesystem::path dir = MakeTempDirectory();
    std::map<std::string, std::string> results;
    {
        TmuxScreenOptions options;
        // Both runs use the same directory, so the second one plays the very file the first one
        // wrote.
        options.Directory = dir.string();
        TmuxScreen screen("record", {"keys.txt"}, options);
        ASSERT_TRUE(screen.Started());
        ASSERT_TRUE(screen.Shows("Recording"));
        ASSERT_TRUE(screen.SendKey("a", "97 1"));
        // ';' has F1's code as an ordinary character: recorded, and the recording goes on.
        ASSERT_TRUE(screen.SendKey(";", "59 1"));
        ASSERT_TRUE(screen.SendKey("Up", "72 0"));
        ASSERT_TRUE(screen.SendKey("Enter", "13 1"));
        ASSERT_TRUE(screen.SendLastKey("F1"));
        ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    }
    EXPECT_EQ(results["start"], "0x00000000");
    EXPECT_EQ(results["key2"], "59,1");
    // F1 stops the recording but is still returned to the caller as a key.
    EXPECT_EQ(results["key5"], "59,0");
    EXPECT_EQ(results["recording"], "0");
    // F1 ends the recording and is not written.
    EXPECT_EQ(ReadText(dir / "keys.txt"), "353\n315\n72\n269\n");
    {
        TmuxScreenOptions options;
        options.Directory = dir.string();
        options.Play = "keys.txt";
        // Six reads for a script of four values. The fifth finds the end, reports no keystroke and
        // leaves the key at 13,1 from the fourth; playback is off from then on, and the sixth
        // waits for the z from the keyboard.
        TmuxScreen screen("get_keys", {"6"}, options);
        ASSERT_TRUE(screen.Started());
        ASSERT_TRUE(screen.Shows("Keyboard 6"));
        ASSERT_TRUE(screen.SendLastKey("z"));
        ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    }
    EXPECT_EQ(results["play"], "0x00000000");
    EXPECT_EQ(results["key1"], "97,1");
    EXPECT_EQ(results["key2"], "59,1");
    EXPECT_EQ(results["key3"], "72,0");
    EXPECT_EQ(results["key4"], "13,1");
    EXPECT_EQ(results["status5"], "0x486C0003");
    EXPECT_EQ(results["key5"], "13,1");
    EXPECT_EQ(results["playing5"], "0");
    EXPECT_EQ(results["status6"], "0x00000000");
    EXPECT_EQ(results["key6"], "122,1");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(WemScreenTerminal, LineMode_ClearErasesTheTerminal) {
    TmuxScreenOptions options;
    options.LineMode = true;
    TmuxScreen screen("line_clear", {}, options);
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("Old text"));
    ASSERT_TRUE(screen.SendKey("x", "New text"));
    std::vector<std::string> lines = screen.Lines();
    EXPECT_EQ(Row(lines, 0), "New text");
    // Looks through the whole screen, since old text left on a lower row would not show in the
    // check of row 0.
    for (const auto& line : lines) EXPECT_EQ(line.find("Old"), std::string::npos) << line;
    ASSERT_TRUE(screen.SendLastKey("x"));
    std::map<std::string, std::string> results;
    ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    EXPECT_EQ(results["init"], "0x00000000");
    EXPECT_EQ(results["terminal_restored"], "1");
}

TEST(WemScreenTerminal, Windows_CornersTitlesAndTheFullScreen) {
    TmuxScreen screen("windows");
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("Windows"));
    std::vector<std::string> lines = screen.Lines();
    // Left 10, Right 12: one interior column.
    EXPECT_EQ(Row(lines, 2), Blanks(10) + "lqk");
    EXPECT_EQ(Row(lines, 3), Blanks(10) + "x x");
    EXPECT_EQ(Row(lines, 4), Blanks(10) + "mqj");
    auto cells = screen.Cells();
    EXPECT_EQ(cells[3][11].Background, WEM_COLOR_RED);
    // A title longer than the window: cut to Right - Left - 1, right after the corner.
    EXPECT_EQ(Row(lines, 6), Blanks(30) + "lABCDEFGHIk");
    ASSERT_TRUE(screen.SendKey("x", "Full"));
    lines = screen.Lines();
    // The full screen takes the desktop frame (the scheme's border is off) and no shadow.
    EXPECT_EQ(Row(lines, 0), "l" + Repeat("q", 37) + "Desk" + Repeat("q", 37) + "k");
    EXPECT_EQ(Row(lines, 24), "m" + Repeat("q", 78) + "j");
    EXPECT_EQ(Row(lines, 12), "x" + Blanks(78) + "x");
    cells = screen.Cells();
    for (auto [row, column] : {std::pair{0, 0}, {0, 79}, {24, 0}, {24, 79}, {12, 79}}) {
        // The corners include row 24, column 79, the last cell of the screen. With the top border
        // still on row 0, writing that cell has not scrolled the screen.
        EXPECT_EQ(cells[row][column].Foreground, WEM_COLOR_YELLOW) << row << "," << column;
        EXPECT_EQ(cells[row][column].Background, WEM_COLOR_RED) << row << "," << column;
    }
    EXPECT_EQ(cells[12][40].Background, WEM_COLOR_BLUE);
    ASSERT_TRUE(screen.SendLastKey("x"));
    std::map<std::string, std::string> results;
    ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    // With Left at 10, Right 11 leaves no interior column and is refused, while 12 leaves one and
    // is drawn.
    EXPECT_EQ(results["right11"], "0xC86C0006");
    EXPECT_EQ(results["right12"], "0x00000000");
    EXPECT_EQ(results["titled"], "0x00000000");
    EXPECT_EQ(results["full"], "0x00000000");
}


// ---- controls ----

// Runs a scenario whose keys all come from a keystroke script (one value a line); its results.
std::map<std::string, std::string> RunScripted(const std::string& scenario, const std::vector<std::string>& arguments,
                                               const std::vector<int>& script) {
    std::filesystem::path dir = MakeTempDirectory();
    std::ofstream out(dir / "keys.txt");
    for (int value : script) out << value << "\n";
    // Closing writes out what is still buffered; the driver is another process and would otherwise
    // see an incomplete script.
    out.close();
    std::map<std::string, std::string> results;
    {
        TmuxScreenOptions options;
        options.Directory = dir.string();
        options.Play = "keys.txt";
        TmuxScreen screen(scenario, arguments, options);
        // ASSERT macros return without a value and cannot be used in a function that returns a
        // map, so a failure here is recorded and the results so far go back to the caller.
        EXPECT_TRUE(screen.Started());
        EXPECT_TRUE(screen.Finish(&results)) << scenario << " exit " << screen.ExitStatus();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return results;
}

// Script values: ordinary characters are code + 256.
constexpr int ScriptChar(char c) { return static_cast<unsigned char>(c) + 256; }
constexpr int SCRIPT_BACKSPACE = 8 + 256, SCRIPT_TAB = 9 + 256, SCRIPT_ENTER = 13 + 256;
// Special keys are the bare codes. Adding 256 would turn them into characters: 75 is the Left
// arrow, but 75 + 256 is the letter K.
constexpr int SCRIPT_ESCAPE = 27, SCRIPT_F5 = 63, SCRIPT_UP = 72, SCRIPT_PAGE_UP = 73, SCRIPT_LEFT = 75,
              SCRIPT_PAGE_DOWN = 81;

TEST(WemControlsTerminal, EditFieldsByType) {
    struct {
        const char* Name;
        std::vector<std::string> Arguments;  // type, width, text, flags, options
        std::vector<int> Script;
        const char* Text;
        const char* End;
        const char* LostCalls;
    } cases[] = {
        // Type 1, width 4, holding 1A: g ignored, F taken, Left moves inside (C overwrites F), Up leaves.
        {"hex inside", {"1", "4", "1A", "1", ""},
         {ScriptChar('g'), ScriptChar('F'), SCRIPT_LEFT, ScriptChar('C'), SCRIPT_UP, SCRIPT_ESCAPE}, "1AC", "B:escape",
         "0"},
        // Type 3: Left leaves at once.
        {"hex leaves", {"3", "4", "12", "1", "e"}, {SCRIPT_LEFT, SCRIPT_ESCAPE}, "12", "B:escape", "0"},
        // Type 2: Backspace ignored.
        {"no backspace", {"2", "4", "12", "1", "e"}, {SCRIPT_BACKSPACE, ScriptChar('3'), SCRIPT_ESCAPE}, "123",
         "A:escape", "0"},
        // Type 4 holding ABCD, cursor after the text: Left, Left, Backspace leave A.
        {"backspace inside", {"4", "8", "ABCD", "1", "e"}, {SCRIPT_LEFT, SCRIPT_LEFT, SCRIPT_BACKSPACE, SCRIPT_ESCAPE},
         "A", "A:escape", "0"},
        // Tab moves to the linked field; Enter in that lone field selects.
        {"tab", {"0", "6", "", "0", "r"}, {ScriptChar('a'), SCRIPT_TAB, SCRIPT_ENTER}, "a", "C:select", "0"},
        // Enter in a lone field runs its SelectAction; F5 without an Escape action is ignored.
        {"lone enter", {"0", "6", "", "0", "n"}, {SCRIPT_F5, ScriptChar('x'), SCRIPT_ENTER}, "x", "A:select", "0"},
        // With an Escape action F5 runs FuncKeyAction with 11.
        {"f5", {"0", "6", "", "0", "ne"}, {SCRIPT_F5}, "", "A:func11", "0"},
        // A LostFocus that leaves Focused set keeps the focus on Up, Tab and Escape.
        {"refusing", {"0", "6", "", "0", "elr"}, {SCRIPT_UP, SCRIPT_TAB, SCRIPT_ESCAPE}, "", "", "3"},
    };
    for (const auto& c : cases) {
        auto results = RunScripted("edit", c.Arguments, c.Script);
        // The end value names the field that had the focus and what finished the run, as in
        // "B:escape". Looking up a name the driver did not report gives an empty string, so an
        // empty expectation also covers a missing entry.
        EXPECT_EQ(results["a_text"], c.Text) << c.Name;
        EXPECT_EQ(results["end"], c.End) << c.Name;
        EXPECT_EQ(results["lost_calls"], c.LostCalls) << c.Name;
        if (std::string(c.Name) == "refusing") {
            // count tells an entry that is absent from one that is empty. No entry means that
            // neither of the other fields ever got the focus.
            EXPECT_EQ(results.count("focus_B"), 0u);
            EXPECT_EQ(results.count("focus_C"), 0u);
        }
        if (std::string(c.Name) == "tab") {
            EXPECT_EQ(results["focus_C"], "1");
        }
    }
}

TEST(WemControlsTerminal, PageKeys_FollowThePageLinkRing) {
    auto results = RunScripted("page", {}, {SCRIPT_PAGE_UP, SCRIPT_PAGE_DOWN});
    // Page Up on A in the ring A -> B -> D -> A goes to D; Page Down to B.
    EXPECT_EQ(results["first"], "D:func20");
    // Page Down from D would lead to A in this ring. The B therefore shows that the second key,
    // like the first, was pressed on A.
    EXPECT_EQ(results["end"], "B:func19");
}

TEST(WemControlsTerminal, ProgressBar_FillsHalfWithTheValueCentred) {
    TmuxScreen screen("progress");
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("Progress"));
    std::vector<std::string> lines = screen.Lines();
    EXPECT_EQ(Row(lines, 10), "l" + Repeat("q", 38) + "k");
    // The bar has 38 inner cells and 50 percent of them is 19. The value starts right after those,
    // at column 20, so its first digit already has the window colours. The filled part is made of
    // blanks and shows only in the cells.
    EXPECT_EQ(Row(lines, 11), "x" + Blanks(19) + "50" + Blanks(17) + "x");
    EXPECT_EQ(Row(lines, 12), "m" + Repeat("q", 38) + "j");
    auto cells = screen.Cells();
    // 19 of the 38 inner cells in the highlight colours, the rest in the window colours.
    for (int column = 1; column <= 19; ++column) {
        EXPECT_EQ(cells[11][column].Background, WEM_COLOR_LIGHT_GREY) << column;
    }
    for (int column = 20; column <= 38; ++column) EXPECT_EQ(cells[11][column].Background, WEM_COLOR_BLUE) << column;
    EXPECT_EQ(cells[11][20].Foreground, WEM_COLOR_WHITE);
    ASSERT_TRUE(screen.SendLastKey("x"));
    std::map<std::string, std::string> results;
    ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    // Each step adds a dot until three are shown, and the fourth starts again from none.
    EXPECT_EQ(results["spin1"], "[.  ]");
    EXPECT_EQ(results["spin2"], "[.. ]");
    EXPECT_EQ(results["spin3"], "[...]");
    EXPECT_EQ(results["spin4"], "[   ]");
}


// ---- selection screens and menus ----

// The list of the select scenario: "<letter> item NN" in a bordered window of columns 35-45.
std::string SelectLine(const std::string& inside) { return Blanks(35) + "x" + inside + "x"; }
// Numbers start at 1 while the driver reports positions from 0, so item 06 is result 5. Letters
// start again at A after 26 items.
std::string SelectItem(int number) {
    char text[16];
    std::snprintf(text, sizeof(text), "%c item %02d", 'A' + (number - 1) % 26, number);
    return text;
}

TEST(WemSelectTerminal, TwentyItemsInFiveRows_MarksAndScrolling) {
    TmuxScreen screen("select", {"20", "5", "0"});
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("A item 01"));
    std::vector<std::string> lines = screen.Lines();
    EXPECT_EQ(Row(lines, 7), Blanks(35) + "l" + Repeat("q", 9) + "k");
    // The marks have rows of their own above and below the five items. Dashes mean that nothing is
    // hidden on that side, and an arrow means that the list goes on.
    EXPECT_EQ(Row(lines, 8), SelectLine("   ---   "));
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(Row(lines, 8 + i), SelectLine(SelectItem(i)));
    EXPECT_EQ(Row(lines, 14), SelectLine("    \\/   "));
    EXPECT_EQ(Row(lines, 15), Blanks(35) + "m" + Repeat("q", 9) + "j");
    auto cells = screen.Cells();
    EXPECT_EQ(cells[9][36].Background, WEM_COLOR_LIGHT_GREY);  // the current item
    EXPECT_EQ(cells[10][36].Background, WEM_COLOR_BLUE);
    // Four steps only move the highlight down to the fifth visible item. The fifth step scrolls by
    // one, so it is the first that can bring up item 06, and the highlight stays on the bottom
    // row.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(screen.SendKey("Down"));
    ASSERT_TRUE(screen.SendKey("Down", "F item 06"));
    lines = screen.Lines();
    EXPECT_EQ(Row(lines, 8), SelectLine("    /\\   "));
    for (int i = 2; i <= 6; ++i) EXPECT_EQ(Row(lines, 7 + i), SelectLine(SelectItem(i)));
    EXPECT_EQ(Row(lines, 14), SelectLine("    \\/   "));
    EXPECT_EQ(screen.Cells()[13][36].Background, WEM_COLOR_LIGHT_GREY);
    ASSERT_TRUE(screen.SendLastKey("Enter"));
    std::map<std::string, std::string> results;
    ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    EXPECT_EQ(results["result"], "5");
}

TEST(WemSelectTerminal, CurrentOpensScrolled_AllRowsWithoutScrolling) {
    {
        TmuxScreen screen("select", {"20", "5", "7"});
        ASSERT_TRUE(screen.Started());
        ASSERT_TRUE(screen.Shows("H item 08"));
        std::vector<std::string> lines = screen.Lines();
        // Position 7 is item 08. The list opens scrolled just far enough to put it on the bottom
        // row, which leaves items 04 to 08 in view.
        for (int i = 4; i <= 8; ++i) EXPECT_EQ(Row(lines, 5 + i), SelectLine(SelectItem(i))) << i;
        EXPECT_EQ(Row(lines, 8), SelectLine("    /\\   "));
        ASSERT_TRUE(screen.SendLastKey("Enter"));
        std::map<std::string, std::string> results;
        ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
        EXPECT_EQ(results["result"], "7");
    }
    {
        // VisibleRows = Count - 1: every item, no marks.
        TmuxScreen screen("select", {"6", "5", "0"});
        ASSERT_TRUE(screen.Started());
        ASSERT_TRUE(screen.Shows("F item 06"));
        std::vector<std::string> lines = screen.Lines();
        for (int i = 1; i <= 6; ++i) EXPECT_EQ(Row(lines, 9 + i), SelectLine(SelectItem(i))) << i;
        for (const auto& line : lines) EXPECT_EQ(line.find("---"), std::string::npos) << line;
        ASSERT_TRUE(screen.SendLastKey("Escape"));
        std::map<std::string, std::string> results;
        ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
        // Escape returns 255, a value apart from the positions of the items.
        EXPECT_EQ(results["result"], "255");
    }
}

TEST(WemSelectTerminal, ScriptedKeys) {
    // 98 is the code of b, but without the 256 it is a special key. It must not set off the hot
    // key for the letter, so the count is 2, from b and B, and not 3.
    constexpr int SCRIPT_DOWN = 80, SCRIPT_INSERT = 82, SCRIPT_SPECIAL_98 = 98;
    struct {
        const char* Name;
        std::vector<std::string> Arguments;  // count, visible rows, current, options
        std::vector<int> Script;
        // A position from 0, or 254 for a refresh and 255 for Escape. Page Down goes from 0 to 4,
        // one less than the five visible rows. With h the letter c returns 2 without Enter;
        // without h it is ignored and Enter picks item 0.
        const char* Result;
        const char* HotCount;
    } cases[] = {
        {"page down moves four", {"20", "5", "0", ""}, {SCRIPT_PAGE_DOWN, SCRIPT_ENTER}, "4", "0"},
        {"hot key on b and B only", {"20", "5", "0", "k"},
         {SCRIPT_SPECIAL_98, ScriptChar('b'), ScriptChar('B'), SCRIPT_ESCAPE}, "255", "2"},
        {"item letter with highlight", {"5", "0", "0", "h"}, {ScriptChar('c')}, "2", "0"},
        {"item letter without highlight", {"5", "0", "0", ""}, {ScriptChar('c'), SCRIPT_ENTER}, "0", "0"},
        {"r ignored", {"5", "0", "0", ""}, {ScriptChar('r'), SCRIPT_DOWN, SCRIPT_ENTER}, "1", "0"},
        {"R refreshes", {"5", "0", "0", ""}, {ScriptChar('R')}, "254", "0"},
        {"Insert refreshes", {"5", "0", "0", ""}, {SCRIPT_INSERT}, "254", "0"},
    };
    for (const auto& c : cases) {
        auto results = RunScripted("select", c.Arguments, c.Script);
        EXPECT_EQ(results["status"], "0x00000000") << c.Name;
        EXPECT_EQ(results["result"], c.Result) << c.Name;
        EXPECT_EQ(results["hot_count"], c.HotCount) << c.Name;
    }
}

TEST(WemSelectTerminal, Menu_DuplicateHotKeyShownOnce) {
    TmuxScreen screen("menu");
    ASSERT_TRUE(screen.Started());
    ASSERT_TRUE(screen.Shows("Duplicated 'A' HotKey detected !!!"));
    // The warning waits for a key before the menu appears. The loop below then checks that no part
    // of it is left on the screen.
    ASSERT_TRUE(screen.SendKey("Enter", "Xray"));
    for (const auto& line : screen.Lines()) EXPECT_EQ(line.find("Duplicated"), std::string::npos) << line;
    EXPECT_TRUE(screen.Shows("[Action Description]"));
    EXPECT_TRUE(screen.Shows("The first"));
    ASSERT_TRUE(screen.SendLastKey("Escape"));
    std::map<std::string, std::string> results;
    ASSERT_TRUE(screen.Finish(&results)) << screen.ExitStatus();
    EXPECT_EQ(results["result"], "255");
}

TEST(WemSelectTerminal, MenuFiltered_MapsBackToTheFullTable) {
    // 80 is Down, so Enter picks the second entry shown, position 1 in the filtered list. The 2 is
    // its place in the full table, which is what callers need to find the entry again.
    auto results = RunScripted("menu_filtered", {}, {80, SCRIPT_ENTER});
    EXPECT_EQ(results["status"], "0x00000000");
    EXPECT_EQ(results["result"], "2");
}

}  // namespace

}  // namespace wemscreen_test

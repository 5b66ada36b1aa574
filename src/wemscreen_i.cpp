// The text-screen engine: raw terminal mode, coloured text at row and column positions of an
// 80-column screen, the shadow copy of every cell, the break signals, and giving the terminal back.
//
// Every terminal call goes through the host seam; text and escape sequences go to standard output.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "kopdebug.h"
#include "wem_i.h"

// Draws text on a terminal and mirrors each printed cell in Global_CurrentScreen, so a screen can
// be saved, restored or repainted without reading the terminal back. WemInitializeEx must run
// first: it builds the colour strings, installs the break handlers, saves the terminal settings
// and applies its own. The print functions format into a bounded buffer, position if asked, and
// end in WemScreenPrintText, which sends the characters and updates the shadow cells and current
// column. Position and colours are shared globals, so each call starts from the state the previous
// one left. WemUninitialize puts the saved terminal settings back.
uint8_t Global_MaxRows = 0;
uint8_t Global_CurrentRow = 0;
uint8_t Global_CurrentColumn = 0;
uint8_t Global_CurrentCursor = 0;
uint32_t Global_CurrentForegroundColor = 0;
uint32_t Global_CurrentBackgroundColor = 0;
uint32_t Global_OriginalForegroundColor = 0;
uint32_t Global_OriginalBackgroundColor = 0;
// Written by the signal handler and polled by ordinary code; volatile makes each poll read memory
// again.
volatile uint8_t Global_CtrlBreakPressed = 0;
uint8_t Global_InitializeGraphics = 1;
char Global_TermType[WEM_TERM_TYPE_SIZE];
// The settings found at start, kept unchanged for WemRestoreTerminalMode. Edits belong in
// Global_CurrentTerminal.
KOP_HOST_TERMIOS Global_SavedTerminal;
KOP_HOST_TERMIOS Global_CurrentTerminal;
char Global_WemColorTable[16][WEM_COLOR_STRING_SIZE];
char Global_BackgroundColorTable[8][WEM_COLOR_STRING_SIZE];
WEM_SCREEN Global_CurrentScreen;
WEM_SCREEN Global_WemBufferScreenSnapshot;
WEM_SCREEN Global_WemBinaryPopupScreen;
WEM_SCREEN Global_HexEditPopupscreen;

namespace {

constexpr char WEM_ESCAPE = 27;
constexpr uint32_t WEM_PRINT_BUFFER_SIZE = 1500;
constexpr uint32_t WEM_PRINT_AT_LIMIT = 79;      // characters of a positioned or centred text
constexpr uint32_t WEM_STATUS_LINE_LIMIT = 78;   // characters of a status-line text
constexpr uint32_t WEM_FOREGROUND_COLORS = 16;
constexpr uint32_t WEM_BACKGROUND_COLORS = 8;

// Indexed by colour number, which is not the ANSI digit: colour 1 is ANSI 34 (blue) and colour 4
// is ANSI 31 (red). Colours 0 to 7 start with attribute 0, which also resets the background, so a
// background string has to be sent after the foreground one.
constexpr const char* WemScreenForegroundTemplates[WEM_FOREGROUND_COLORS] = {
    "%c[0;30m", "%c[0;34m", "%c[0;32m", "%c[0;36m", "%c[0;31m", "%c[0;35m", "%c[0;33m", "%c[0;37m",
    "%c[1;30m", "%c[1;34m", "%c[1;32m", "%c[1;36m", "%c[1;31m", "%c[1;35m", "%c[1;33m", "%c[1;37m",
};
constexpr const char* WemScreenBackgroundTemplates[WEM_BACKGROUND_COLORS] = {
    "%c[40m", "%c[44m", "%c[42m", "%c[46m", "%c[41m", "%c[45m", "%c[43m", "%c[47m",
};
constexpr int WemScreenBreakSignals[] = {KOP_HOST_SIGINT, KOP_HOST_SIGABRT, KOP_HOST_SIGTRAP};

KopHost* WemScreenHost() { return KopGetHost(); }

// Prints one escape sequence (the escape character for its %c) and flushes.
void WemScreenSendEscape(const char* format) {
    // The argument is used as a printf format, so it needs exactly one %c, and a literal percent
    // sign must be written as %%.
    std::printf(format, WEM_ESCAPE);
    std::fflush(stdout);
}

// Sends one character of printed text, translating the double-line box characters.
void WemScreenSendCharacter(unsigned char character) {
    if (std::strcmp(Global_TermType, "ansi") == 0) {
        switch (character) {
        case WEM_BOX_UPPER_RIGHT:
        case WEM_BOX_LOWER_RIGHT:
        case WEM_BOX_LOWER_LEFT:
        case WEM_BOX_UPPER_LEFT:
        case WEM_BOX_HORIZONTAL:
            std::fputc('-', stdout);
            return;
        case WEM_BOX_VERTICAL:
            std::fputc('|', stdout);
            return;
        default:
            std::fputc(character, stdout);
            return;
        }
    }
    const char* shape = nullptr;
    switch (character) {
    case WEM_BOX_VERTICAL: shape = "x"; break;
    case WEM_BOX_UPPER_RIGHT: shape = "k"; break;
    case WEM_BOX_LOWER_RIGHT: shape = "j"; break;
    case WEM_BOX_LOWER_LEFT: shape = "m"; break;
    case WEM_BOX_UPPER_LEFT: shape = "l"; break;
    case WEM_BOX_HORIZONTAL: shape = "q"; break;
    default: break;
    }
    if (shape == nullptr) {
        std::fputc(character, stdout);
    } else {
        // Switches to the DEC line-drawing set for one character and straight back to ASCII;
        // without the second switch, following lowercase letters would appear as line shapes.
        std::printf("\033(0%s\033(B", shape);
    }
}

// Prints the text at the current position: the colour strings, the characters (cut to the room
// left on the row), then the shadow cells.
void WemScreenPrintText(const char* text) {
    size_t length = std::strlen(text);
    // Text never wraps. At column 75 the room is 5, so a 10-character text loses its last 5 and
    // the column ends at 80; from there nothing more prints until the cursor is positioned again.
    size_t room = Global_CurrentColumn < WEM_SCREEN_COLUMNS ? WEM_SCREEN_COLUMNS - Global_CurrentColumn : 0;
    if (length > room) length = room;
    if (_WemIsOutputTerminal()) {
        // Both colours are sent before each text, foreground first because its string can reset
        // the background. Output that is not a terminal gets the characters without colour
        // strings.
        if (Global_CurrentForegroundColor < WEM_FOREGROUND_COLORS) {
            std::fputs(Global_WemColorTable[Global_CurrentForegroundColor], stdout);
        }
        if (Global_CurrentBackgroundColor < WEM_BACKGROUND_COLORS) {
            std::fputs(Global_BackgroundColorTable[Global_CurrentBackgroundColor], stdout);
        }
    }
    for (size_t i = 0; i < length; ++i) WemScreenSendCharacter(static_cast<unsigned char>(text[i]));
    std::fflush(stdout);
    if (Global_CurrentRow >= WEM_SCREEN_MAX_ROWS) return;
    for (size_t i = 0; i < length; ++i) {
        WEM_SCREEN_CELL& cell = Global_CurrentScreen[Global_CurrentRow][Global_CurrentColumn + i];
        cell.Foreground = Global_CurrentForegroundColor;
        cell.Background = Global_CurrentBackgroundColor;
        // The shadow keeps the untranslated box code, so a restore passes through
        // WemScreenSendCharacter again and gets the right shape.
        cell.Character = static_cast<uint8_t>(text[i]);
    }
    Global_CurrentColumn = static_cast<uint8_t>(Global_CurrentColumn + length);
}

void WemScreenApply(const KOP_HOST_TERMIOS* settings) {
    if (WemScreenHost() != nullptr) WemScreenHost()->SetTerminalAttributes(KOP_HOST_STDIN, KOP_HOST_TCSANOW, settings);
}

}  // namespace

// A missing host counts as no terminal, so code that has seen true here may use the host without a
// null check.
bool _WemIsOutputTerminal() {
    KopHost* host = WemScreenHost();
    return host != nullptr && host->IsATerminal(KOP_HOST_STDOUT) == 1;
}

uint32_t WemInitializeEx(uint8_t fifty_rows, uint8_t screen_mode) {
    Global_InitializeGraphics = screen_mode;
    _WemClearKeyTraps();
    std::memset(Global_WemBufferScreenSnapshot, 0, sizeof(Global_WemBufferScreenSnapshot));
    std::memset(Global_WemBinaryPopupScreen, 0, sizeof(Global_WemBinaryPopupScreen));
    std::memset(Global_HexEditPopupscreen, 0, sizeof(Global_HexEditPopupscreen));

    Global_CurrentForegroundColor = WEM_COLOR_LIGHT_GREY;
    Global_CurrentBackgroundColor = WEM_COLOR_BLACK;
    Global_OriginalForegroundColor = WEM_COLOR_LIGHT_GREY;
    Global_OriginalBackgroundColor = WEM_COLOR_BLACK;
    Global_CtrlBreakPressed = 0;

    // The strings are built before the terminal check, so they are ready on each return path.
    for (uint32_t i = 0; i < WEM_FOREGROUND_COLORS; ++i) {
        std::snprintf(Global_WemColorTable[i], WEM_COLOR_STRING_SIZE, WemScreenForegroundTemplates[i], WEM_ESCAPE);
    }
    for (uint32_t i = 0; i < WEM_BACKGROUND_COLORS; ++i) {
        std::snprintf(Global_BackgroundColorTable[i], WEM_COLOR_STRING_SIZE, WemScreenBackgroundTemplates[i],
                      WEM_ESCAPE);
    }

    // Without a terminal, line mode still succeeds, while screen mode reports failure because it
    // cannot position text.
    if (!_WemIsOutputTerminal()) {
        if (!screen_mode) return KOP_SUCCESS;
        WemUseDefaultColorScheme();
        return WEM_LIBRARY_INITIALIZATION_FAILED;
    }

    WemEnableControlBreakHandler(1);

    if (screen_mode) {
        // A full terminal reset, then the sequence that leaves UTF-8 mode, so that single bytes
        // above 127 are taken as characters.
        WemScreenSendEscape("%cc");
        WemScreenSendEscape("%c%%@");
        // Only screen mode sets the row count here. In line mode it keeps its earlier value, and
        // while that is 0 WemGotoRowColumn refuses every position.
        Global_MaxRows = fifty_rows ? 50 : 25;
    }

    std::memset(Global_TermType, 0, sizeof(Global_TermType));
    const char* term = WemScreenHost()->GetEnv("TERM");
    // Copies at most one byte less than the buffer holds; the memset before it guarantees the
    // terminator for a long name.
    if (term != nullptr) std::strncpy(Global_TermType, term, WEM_TERM_TYPE_SIZE - 1);

    // The settings must be read before any change, since this copy is what goes back at the end.
    if (WemScreenHost()->GetTerminalAttributes(KOP_HOST_STDIN, &Global_SavedTerminal) != 0) {
        return WEM_LIBRARY_INITIALIZATION_FAILED;
    }
    Global_CurrentTerminal = Global_SavedTerminal;
    // Enter now arrives as a carriage return, and Ctrl-S and Ctrl-Q reach the program as keys
    // instead of pausing output.
    Global_CurrentTerminal.c_iflag &= ~(KOP_HOST_ISTRIP | KOP_HOST_INLCR | KOP_HOST_ICRNL | KOP_HOST_IXON);
    // With output processing off, a newline no longer returns to column 0. Line mode keeps it on
    // so that plain newlines still work.
    if (screen_mode) Global_CurrentTerminal.c_oflag &= ~KOP_HOST_OPOST;
    Global_CurrentTerminal.c_oflag &= ~KOP_HOST_ONOEOT;
    Global_CurrentTerminal.c_cflag &= ~KOP_HOST_PARENB;
    // Keys arrive one by one and unechoed. Signal generation is left as it was, so the interrupt
    // key can still reach WemControlBreakHandler.
    Global_CurrentTerminal.c_lflag &= ~(KOP_HOST_ECHO | KOP_HOST_ICANON);
    // With both counts zero, a read returns at once even when no key is waiting, so input is
    // polled.
    Global_CurrentTerminal.c_cc[KOP_HOST_VMIN] = 0;
    Global_CurrentTerminal.c_cc[KOP_HOST_VTIME] = 0;
    WemApplyTerminalMode();

    if (!screen_mode) return KOP_SUCCESS;

    Global_CurrentCursor = 0;
    WemUseDefaultColorScheme();
    std::fputs(Global_WemColorTable[Global_CurrentForegroundColor], stdout);
    std::fputs(Global_BackgroundColorTable[Global_CurrentBackgroundColor], stdout);
    std::fflush(stdout);
    WemClearScreen();
    return KOP_SUCCESS;
}

uint32_t WemInitialize(uint8_t fifty_rows) { return WemInitializeEx(fifty_rows, 1); }

uint32_t WemUninitialize(uint8_t clear_screen) {
    if (KopIsDebugLogFileOpen()) KopCloseDebugLogFile();
    if (!_WemIsOutputTerminal()) return KOP_SUCCESS;
    if (Global_InitializeGraphics) {
        // Foreground before background, because the foreground string may reset the background.
        WemSetForegroundColor(Global_OriginalForegroundColor);
        WemSetBackgroundColor(Global_OriginalBackgroundColor);
    }
    if (clear_screen) {
        if (Global_InitializeGraphics) {
            WemScreenSendEscape("%cc");
        } else {
            WemClearScreen();
        }
    }
    if (Global_InitializeGraphics) Global_CurrentCursor = 1;
    WemRestoreTerminalMode();
    return KOP_SUCCESS;
}

uint32_t WemSetScreenRows(uint8_t fifty_rows) {
    Global_MaxRows = fifty_rows ? 50 : 25;
    return KOP_SUCCESS;
}

bool WemIsLargeScreen() { return Global_MaxRows != 25; }

void WemApplyTerminalMode() { WemScreenApply(&Global_CurrentTerminal); }

void WemRestoreTerminalMode() { WemScreenApply(&Global_SavedTerminal); }

// Disabling passes a null handler for each signal and leaves the flag alone, so a break already
// seen can still be polled afterwards.
void WemEnableControlBreakHandler(uint8_t enable) {
    KopHost* host = WemScreenHost();
    for (int signal_number : WemScreenBreakSignals) {
        if (host != nullptr) host->SetSignalHandler(signal_number, enable ? WemControlBreakHandler : nullptr);
    }
    if (enable) Global_CtrlBreakPressed = 0;
}

void WemControlBreakHandler(int) {
    KopHost* host = WemScreenHost();
    // Installs itself again so that a second break is caught even where delivery resets the
    // handler. Beyond that it only sets the flag, which stays set until it is cleared.
    for (int signal_number : WemScreenBreakSignals) {
        if (host != nullptr) host->SetSignalHandler(signal_number, WemControlBreakHandler);
    }
    Global_CtrlBreakPressed = 1;
}

uint8_t WemIsControlBreakPressed() { return Global_CtrlBreakPressed; }

void WemClearControlBreak() { Global_CtrlBreakPressed = 0; }

// Off a terminal a valid colour returns success but the current colour does not change.
uint32_t WemSetForegroundColor(uint32_t color) {
    if (color >= WEM_FOREGROUND_COLORS) return KOP_INVALID_PARAMETER;
    if (_WemIsOutputTerminal()) {
        Global_CurrentForegroundColor = color;
        std::fputs(Global_WemColorTable[color], stdout);
        std::fflush(stdout);
    }
    return KOP_SUCCESS;
}

uint32_t WemSetBackgroundColor(uint32_t color) {
    if (color >= WEM_FOREGROUND_COLORS) return KOP_INVALID_PARAMETER;
    // Colours 8 to 15 exist only as foregrounds and get their own status: 12 is refused here,
    // while 16 is already an invalid parameter.
    if (color >= WEM_BACKGROUND_COLORS) return WEM_ATTEMPT_USE_FOREGROUND_COLOR_BACKGROUND;
    if (_WemIsOutputTerminal()) {
        Global_CurrentBackgroundColor = color;
        std::fputs(Global_BackgroundColorTable[color], stdout);
        std::fflush(stdout);
    }
    return KOP_SUCCESS;
}

uint32_t WemGetForegroundColor() { return Global_CurrentForegroundColor; }

uint32_t WemGetBackgroundColor() { return Global_CurrentBackgroundColor; }

// Records the value for WemGetCursor; no sequence is sent to the terminal.
void WemSetCursor(uint8_t visible) { Global_CurrentCursor = visible; }

uint8_t WemGetCursor() { return Global_CurrentCursor; }

uint32_t WemGotoRowColumn(uint8_t row, uint8_t column) {
    if (row >= Global_MaxRows || column >= WEM_SCREEN_COLUMNS) return WEM_OUT_RANGE_ERROR;
    if (_WemIsOutputTerminal()) {
        // Callers count from 0 and the terminal from 1, so row 24, column 79 is sent as 25;80.
        std::printf("%c[%d;%dH", WEM_ESCAPE, row + 1, column + 1);
        std::fflush(stdout);
        Global_CurrentRow = row;
        Global_CurrentColumn = column;
    }
    return KOP_SUCCESS;
}

uint32_t WemGetCursorPosition(uint8_t* row, uint8_t* column) {
    if (row == nullptr || column == nullptr) return KOP_INVALID_PARAMETER;
    *row = Global_CurrentRow;
    *column = Global_CurrentColumn;
    return KOP_SUCCESS;
}

void WemClearScreen() {
    if (!_WemIsOutputTerminal()) return;
    if (!Global_InitializeGraphics) {
        // Line mode leaves the shadow cells and the current position untouched.
        WemScreenHost()->System("clear");
        return;
    }
    WemScreenSendEscape("%c[2J");
    // Sent directly because WemGotoRowColumn would refuse even the home position while the row
    // count is 0.
    std::printf("%c[%d;%dH", WEM_ESCAPE, 1, 1);
    std::fflush(stdout);
    Global_CurrentRow = 0;
    Global_CurrentColumn = 0;
    for (uint32_t row = 0; row < Global_MaxRows && row < WEM_SCREEN_MAX_ROWS; ++row) {
        for (auto& cell : Global_CurrentScreen[row]) {
            cell.Foreground = Global_CurrentForegroundColor;
            cell.Background = Global_CurrentBackgroundColor;
            cell.Character = ' ';
        }
    }
}

void WemPrint(const char* format, ...) {
    char text[WEM_PRINT_BUFFER_SIZE];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    WemScreenPrintText(text);
}

// The status tells only whether the position was accepted; text cut at 79 characters or at the
// row's end still returns success.
uint32_t WemPrintAt(uint8_t row, uint8_t column, const char* format, ...) {
    uint32_t status = WemGotoRowColumn(row, column);
    if (status != KOP_SUCCESS) return status;
    char text[WEM_PRINT_AT_LIMIT + 1];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    WemScreenPrintText(text);
    return status;
}

uint32_t WemPrintCentered(uint8_t row, const char* format, ...) {
    char text[WEM_PRINT_AT_LIMIT + 1];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    // The buffer holds at most 79 characters, so the unsigned subtraction cannot wrap. A text of
    // 11 gives (80 - 11) / 2 = 34, and one of 79 gives column 0.
    uint8_t column = static_cast<uint8_t>((WEM_SCREEN_COLUMNS - std::strlen(text)) / 2);
    uint32_t status = WemGotoRowColumn(row, column);
    if (status == KOP_SUCCESS) WemScreenPrintText(text);
    return status;
}

namespace {

// The status line: row Global_MaxRows - 2, column 1; the cursor goes back where it stood.
void WemScreenStatusText(const char* text, bool erase) {
    uint8_t row = Global_CurrentRow;
    uint8_t column = Global_CurrentColumn;
    if (erase) {
        char blanks[WEM_STATUS_LINE_LIMIT + 1];
        size_t length = std::strlen(text);
        // Writes as many blanks as the text has characters, so an erase must be given the text
        // that was printed; a shorter one leaves a tail behind.
        std::memset(blanks, ' ', length);
        blanks[length] = 0;
        WemPrintAt(static_cast<uint8_t>(Global_MaxRows - 2), 1, "%s", blanks);
    } else {
        // Passed through %s so that a percent sign in the finished text is not read as a format
        // again. With 25 rows the line is row 23, with 50 it is row 48.
        WemPrintAt(static_cast<uint8_t>(Global_MaxRows - 2), 1, "%s", text);
    }
    WemGotoRowColumn(row, column);
}

}  // namespace

void WemPrintStatusLine(const char* format, ...) {
    char text[WEM_STATUS_LINE_LIMIT + 1];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    WemScreenStatusText(text, false);
}

void WemEraseStatusLine(const char* format, ...) {
    char text[WEM_STATUS_LINE_LIMIT + 1];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    WemScreenStatusText(text, true);
}

// Formats once and uses the same text for printing and erasing, so the blanks match its length
// exactly.
void WemPrintStatusLineAndWait(const char* format, ...) {
    char text[WEM_STATUS_LINE_LIMIT + 1];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    WemScreenStatusText(text, false);
    WemGetKey(nullptr);
    WemScreenStatusText(text, true);
}

// The caller's buffer must hold the current row count, capped at WEM_SCREEN_MAX_ROWS; later rows
// are not written.
uint32_t WemSaveScreen(WEM_SCREEN_CELL (*buffer)[WEM_SCREEN_COLUMNS]) {
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t rows = Global_MaxRows < WEM_SCREEN_MAX_ROWS ? Global_MaxRows : WEM_SCREEN_MAX_ROWS;
    std::memcpy(buffer, Global_CurrentScreen, rows * sizeof(Global_CurrentScreen[0]));
    return KOP_SUCCESS;
}

// Redraws cell by cell through the normal print path, which also rewrites the shadow. The current
// colours and position are not preserved: the colours end as those of the last cell drawn, so a
// caller that needs its own must set them again.
uint32_t WemRestoreScreen(const WEM_SCREEN_CELL (*buffer)[WEM_SCREEN_COLUMNS]) {
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    WemSetBackgroundColor(WEM_COLOR_BLACK);
    WemSetForegroundColor(WEM_COLOR_WHITE);
    uint32_t rows = Global_MaxRows < WEM_SCREEN_MAX_ROWS ? Global_MaxRows : WEM_SCREEN_MAX_ROWS;
    // The unsigned counter is tested before it is decremented, so the loop runs from the last row
    // down to 0 and does nothing for 0 rows.
    for (uint32_t row = rows; row-- > 0;) {
        for (uint32_t column = 0; column < WEM_SCREEN_COLUMNS; ++column) {
            const WEM_SCREEN_CELL& cell = buffer[row][column];
            WemGotoRowColumn(static_cast<uint8_t>(row), static_cast<uint8_t>(column));
            // A cell with a colour out of range keeps the colour of the cell drawn before it, or
            // the black and white set above if it comes first.
            if (cell.Background < WEM_BACKGROUND_COLORS) WemSetBackgroundColor(cell.Background);
            if (cell.Foreground < WEM_FOREGROUND_COLORS) WemSetForegroundColor(cell.Foreground);
            char text[2] = {static_cast<char>(cell.Character), 0};
            WemScreenPrintText(text);
        }
    }
    return KOP_SUCCESS;
}

void WemRepaintScreen() {
    // Restoring rewrites Global_CurrentScreen, so the repaint reads from a copy. If the allocation
    // fails, the screen stays as it is.
    std::unique_ptr<WEM_SCREEN_CELL[][WEM_SCREEN_COLUMNS]> saved(
        new (std::nothrow) WEM_SCREEN_CELL[WEM_SCREEN_MAX_ROWS][WEM_SCREEN_COLUMNS]);
    if (saved == nullptr) return;
    uint32_t foreground = Global_CurrentForegroundColor;
    uint32_t background = Global_CurrentBackgroundColor;
    WemSaveScreen(saved.get());
    WemRestoreScreen(saved.get());
    // WemRestoreScreen changed both colours; the foreground goes first because its string may
    // reset the background.
    WemSetForegroundColor(foreground);
    WemSetBackgroundColor(background);
}

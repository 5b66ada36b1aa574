// The console library's public header: the command-line option-table parser and the small
// character and number functions that the parser and the screens share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kop.h"

// Option types of a WEM_COMMAND_OPTION_TABLE entry.
constexpr uint32_t WEM_OPTION_END = 0;            // ends a table
constexpr uint32_t WEM_OPTION_FLAG = 1;           // no value; also a sub-option word under a word list
constexpr uint32_t WEM_OPTION_DECIMAL = 2;        // decimal number (hexadecimal form accepted)
constexpr uint32_t WEM_OPTION_HEX = 3;            // hexadecimal number
constexpr uint32_t WEM_OPTION_TEXT = 4;           // text value, required
constexpr uint32_t WEM_OPTION_OPTIONAL_TEXT = 5;  // text value, optional
constexpr uint32_t WEM_OPTION_VALUE_LIST = 6;     // positional values described by the sub-table
constexpr uint32_t WEM_OPTION_WORD_LIST = 7;      // sub-option words described by the sub-table
// Sub-entry types under a value list.
constexpr uint32_t WEM_SUBOPTION_DECIMAL = 8;
constexpr uint32_t WEM_SUBOPTION_HEX = 9;
constexpr uint32_t WEM_SUBOPTION_TEXT = 10;

// One entry of an option table; a table is an array of entries ended by a WEM_OPTION_END entry.
struct WEM_COMMAND_OPTION_TABLE {
    const char* Name;  // without the leading "-" or "/"; none of "=-,/"
    uint32_t Type;     // WEM_OPTION_* (WEM_SUBOPTION_* in a value-list sub-table)
    uint32_t Present;  // 0 before parsing; 1 when given; the failure's status when the option failed
    uint32_t Minimum;  // lowest number, or lowest count of list items
    // Before parsing: the highest number (0 = no bound for numbers) or the highest count of list
    // items. After parsing: the number, the address of the value text (null when an optional text
    // was not given; it points into Global_Tokens) or the count of list items given.
    uint64_t Value;
    uint64_t ConflictMask;               // options sharing a bit exclude each other; 0 = none
    WEM_COMMAND_OPTION_TABLE* SubTable;  // value and word lists only
};
static_assert(sizeof(WEM_COMMAND_OPTION_TABLE) == 48);

// The parser's token buffer: slot 0 holds the program path, every slot is zero-terminated.
constexpr uint32_t WEM_TOKEN_SLOTS = 256;
constexpr uint32_t WEM_TOKEN_SIZE = 192;

extern char Global_Tokens[WEM_TOKEN_SLOTS][WEM_TOKEN_SIZE];
extern uint32_t Global_LastError;
extern int32_t Global_LastErrorTableIndex;      // -1 when none
extern int32_t Global_LastErrorDuplicateIndex;  // -1 when none
extern char* Global_LastErrorToken;             // a token slot, or null

// Parses the argument vector against the table and writes the results into it. A table can be
// parsed once: the second parse of a table that took any option fails as malformed.
uint32_t WemParseCommandLine(int argc, const char* const* argv, WEM_COMMAND_OPTION_TABLE* table);
// Gives the last parse's table index, duplicate index and token (when all three pointers are
// non-null) and returns its status.
uint32_t WemGetCommandLineLastError(int32_t* table_index, int32_t* duplicate_index, const char** token);
// True when the named entry exists and was given; *index receives the entry's index, or the
// number of entries when no entry bears the name.
bool WemIsCommandOptionPresent(const char* name, const WEM_COMMAND_OPTION_TABLE* table, uint32_t* index);
// The index of the named entry, or the number of entries when none bears the name
// ("WEM_END_OF_LIST" counts a table); 0 for a null pointer.
uint32_t WemGetCommandOptionIndex(const char* name, const WEM_COMMAND_OPTION_TABLE* table);

// Character and number functions.
int WemStringCompareNoCase(const char* a, const char* b);
uint64_t WemHexStringToValue(const char* text, uint32_t length);
uint64_t WemHexTextToValue(const char* text);
bool WemIsDecimalDigit(char character);
bool WemIsHexDigit(char character);
bool WemIsPrintableCharacter(char character);
bool WemIsPrintableString(const char* text);
bool WemIsDecimalString(const char* text);
bool WemIsSignedDecimalString(const char* text);
bool WemIsHexNumberString(const char* text);

// Parser helpers.
bool _WemIsOptionToken(uint32_t token_index, const WEM_COMMAND_OPTION_TABLE* table);
bool _WemIsValueToken(const char* text, const WEM_COMMAND_OPTION_TABLE* table);
bool _WemIsKnownSubOption(const char* text, const WEM_COMMAND_OPTION_TABLE* sub_table);
// *count receives the index where the scan stopped: the conflicting entry, or the number of entries.
uint32_t _WemCheckOptionConflicts(uint32_t entry_index, const WEM_COMMAND_OPTION_TABLE* table, uint32_t* count);
uint32_t _WemCheckOptionRange(uint64_t value, const WEM_COMMAND_OPTION_TABLE* entry);
// The rule after a flag: with the flag set, the token at the index must be empty or in option form.
uint32_t _WemCheckNoValueFollows(uint32_t token_index, bool flag);

// ==== Screen model and terminal back end ====

// One character cell of the screen: its colours and the character the caller printed.
struct WEM_SCREEN_CELL {
    uint32_t Foreground;
    uint32_t Background;
    uint8_t Character;
};
constexpr uint32_t WEM_SCREEN_MAX_ROWS = 50;
constexpr uint32_t WEM_SCREEN_COLUMNS = 80;
// A screen save area: 50 rows of 80 cells, of which the first Global_MaxRows rows are used.
using WEM_SCREEN = WEM_SCREEN_CELL[WEM_SCREEN_MAX_ROWS][WEM_SCREEN_COLUMNS];

// Colours in the PC text-mode order; backgrounds use 0-7 only.
enum : uint32_t {
    WEM_COLOR_BLACK = 0,
    WEM_COLOR_BLUE = 1,
    WEM_COLOR_GREEN = 2,
    WEM_COLOR_CYAN = 3,
    WEM_COLOR_RED = 4,
    WEM_COLOR_MAGENTA = 5,
    WEM_COLOR_BROWN = 6,
    WEM_COLOR_LIGHT_GREY = 7,
    WEM_COLOR_DARK_GREY = 8,
    WEM_COLOR_LIGHT_BLUE = 9,
    WEM_COLOR_LIGHT_GREEN = 10,
    WEM_COLOR_LIGHT_CYAN = 11,
    WEM_COLOR_LIGHT_RED = 12,
    WEM_COLOR_LIGHT_MAGENTA = 13,
    WEM_COLOR_YELLOW = 14,
    WEM_COLOR_WHITE = 15,
};

// Code-page 437 double-line box characters; printing translates them for the terminal.
enum : uint8_t {
    WEM_BOX_VERTICAL = 186,
    WEM_BOX_UPPER_RIGHT = 187,
    WEM_BOX_LOWER_RIGHT = 188,
    WEM_BOX_LOWER_LEFT = 200,
    WEM_BOX_UPPER_LEFT = 201,
    WEM_BOX_HORIZONTAL = 205,
};

// Initialisation and modes.
uint32_t WemInitializeEx(uint8_t fifty_rows, uint8_t screen_mode);
uint32_t WemInitialize(uint8_t fifty_rows);
uint32_t WemUninitialize(uint8_t clear_screen);
uint32_t WemSetScreenRows(uint8_t fifty_rows);
bool WemIsLargeScreen();
void WemApplyTerminalMode();
void WemRestoreTerminalMode();
void WemEnableControlBreakHandler(uint8_t enable);
void WemControlBreakHandler(int signal_number);
uint8_t WemIsControlBreakPressed();
void WemClearControlBreak();

// Colours and cursor.
uint32_t WemSetForegroundColor(uint32_t color);
uint32_t WemSetBackgroundColor(uint32_t color);
uint32_t WemGetForegroundColor();
uint32_t WemGetBackgroundColor();
void WemSetCursor(uint8_t visible);
uint8_t WemGetCursor();
uint32_t WemGotoRowColumn(uint8_t row, uint8_t column);
uint32_t WemGetCursorPosition(uint8_t* row, uint8_t* column);

// Drawing.
void WemClearScreen();
void WemPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
uint32_t WemPrintAt(uint8_t row, uint8_t column, const char* format, ...) __attribute__((format(printf, 3, 4)));
uint32_t WemPrintCentered(uint8_t row, const char* format, ...) __attribute__((format(printf, 2, 3)));
void WemPrintStatusLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WemEraseStatusLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WemPrintStatusLineAndWait(const char* format, ...) __attribute__((format(printf, 1, 2)));
uint32_t WemSaveScreen(WEM_SCREEN_CELL (*buffer)[WEM_SCREEN_COLUMNS]);
uint32_t WemRestoreScreen(const WEM_SCREEN_CELL (*buffer)[WEM_SCREEN_COLUMNS]);
void WemRepaintScreen();

// ==== Keyboard input, key traps and keystroke scripts ====

// A key: the character code or the scan code of a special key. Special keys share codes with
// letters (72 is Up and 'H'): test Ordinary before taking a code for a special key.
struct WEM_KEY {
    uint8_t Code;
    uint8_t Ordinary;  // 1 for an ordinary character; 0 for a special key and for Escape
};
static_assert(sizeof(WEM_KEY) == 2);

// Key codes: ordinary (Backspace, Tab, Enter) and special (the rest).
enum : uint8_t {
    WEM_KEY_BACKSPACE = 8,
    WEM_KEY_TAB = 9,
    WEM_KEY_ENTER = 13,
    WEM_KEY_ESCAPE = 27,
    WEM_KEY_F1 = 59,
    WEM_KEY_F2 = 60,
    WEM_KEY_F3 = 61,
    WEM_KEY_F4 = 62,
    WEM_KEY_F5 = 63,
    WEM_KEY_F6 = 64,
    WEM_KEY_F7 = 65,
    WEM_KEY_F8 = 66,
    WEM_KEY_F9 = 67,
    WEM_KEY_F10 = 68,
    WEM_KEY_HOME = 71,
    WEM_KEY_UP = 72,
    WEM_KEY_PAGE_UP = 73,
    WEM_KEY_LEFT = 75,
    WEM_KEY_RIGHT = 77,
    WEM_KEY_END = 79,
    WEM_KEY_DOWN = 80,
    WEM_KEY_PAGE_DOWN = 81,
    WEM_KEY_INSERT = 82,
    WEM_KEY_DELETE = 83,
    WEM_KEY_F11 = 133,
    WEM_KEY_F12 = 134,
};

using WEM_KEY_TRAP_CALLBACK = void (*)(void* context);
struct WEM_KEY_TRAP {
    uint8_t Key;  // 0: free
    WEM_KEY_TRAP_CALLBACK Callback;
    void* Context;
};
constexpr uint32_t WEM_KEY_TRAP_SLOTS = 25;

uint32_t WemWaitForKey(WEM_KEY* key);
uint32_t WemReadKey(WEM_KEY* key);
uint32_t WemGetKey(WEM_KEY* key);
uint32_t WemPollKey(WEM_KEY* key);
uint32_t WemRegisterKeyTrap(uint8_t key, WEM_KEY_TRAP_CALLBACK callback, void* context);
uint32_t WemUnregisterKeyTrap(uint8_t key);
uint32_t WemStartKeystrokeRecording(const char* path);
uint32_t WemStartKeystrokePlayback(const char* path);
uint32_t WemStopKeystrokeScript();
void WemPrintKeyName(uint8_t code);

// ==== Colour schemes and windows ====

struct WEM_COLOR_SCHEME {
    uint32_t Background;
    uint32_t Foreground;
    uint8_t Border;
    uint32_t BorderBackground;
    uint32_t BorderForeground;
    uint8_t DesktopFrame;
    uint32_t DesktopFrameBackground;
    uint32_t DesktopFrameForeground;
    uint8_t Shadow;
    uint8_t Panel;
    uint32_t PanelBackground;
    uint32_t PanelForeground;
    uint32_t HighlightBackground;
    uint32_t HighlightForeground;
    uint32_t HotKeyForeground;
    uint32_t HotKeyBackground;
};

struct WEM_COLOR_PAIR {
    uint32_t Background;
    uint32_t Foreground;
};

// A window: corners inclusive; with UseScheme the border, shadow, panel and fill come from the
// current scheme.
struct WEM_WINDOW {
    uint8_t Top;
    uint8_t Left;
    uint8_t Bottom;
    uint8_t Right;
    uint8_t UseScheme;
    uint8_t Fill;
    uint32_t FillColor;
    uint8_t Shadow;
    const char* Title;            // null: no title
    WEM_COLOR_PAIR* BorderColors;  // null: no border
    WEM_COLOR_PAIR* PanelColors;   // null: no panel; only the background is used
};

using WEM_CLEAR_SCREEN_FUNCTION = void (*)(void* context);

uint32_t WemCreateColorScheme(WEM_COLOR_SCHEME** scheme);
uint32_t WemInitializeColorScheme(WEM_COLOR_SCHEME* scheme);
uint32_t WemFreeColorScheme(WEM_COLOR_SCHEME* scheme);
uint32_t WemGetDefaultColorScheme(WEM_COLOR_SCHEME* scheme);
void WemUseDefaultColorScheme();
uint32_t WemSetColorScheme(WEM_COLOR_SCHEME* scheme);
WEM_COLOR_SCHEME* WemGetColorScheme();
uint32_t WemSelectColorScheme(uint32_t preset);
uint32_t WemSetSchemeWindowColors(WEM_COLOR_SCHEME* scheme, uint32_t foreground, uint32_t background);
uint32_t WemSetSchemeShadow(WEM_COLOR_SCHEME* scheme, uint8_t size);
uint32_t WemSetSchemePanel(WEM_COLOR_SCHEME* scheme, uint8_t enable, uint32_t foreground, uint32_t background);
uint32_t WemSetSchemeDesktopFrame(WEM_COLOR_SCHEME* scheme, uint8_t enable, uint32_t foreground,
                                  uint32_t background);
uint32_t WemSetSchemeBorder(WEM_COLOR_SCHEME* scheme, uint8_t enable, uint32_t foreground, uint32_t background);
uint32_t WemSetSchemeHighlightColors(WEM_COLOR_SCHEME* scheme, uint32_t background, uint32_t foreground);
uint32_t WemSetSchemeHotKeyColors(WEM_COLOR_SCHEME* scheme, uint32_t background, uint32_t foreground);
uint32_t WemGetSchemeBackground();
uint32_t WemGetSchemeForeground();
uint32_t WemGetSchemeBorderBackground();
uint32_t WemGetSchemeBorderForeground();
uint32_t WemGetSchemeDesktopFrameBackground();
uint32_t WemGetSchemeDesktopFrameForeground();
uint32_t WemGetSchemePanelBackground();
uint32_t WemGetSchemePanelForeground();
uint32_t WemGetSchemeHighlightBackground();
uint32_t WemGetSchemeHighlightForeground();
uint32_t WemGetSchemeHotKeyBackground();
uint32_t WemGetSchemeHotKeyForeground();

uint32_t WemDrawWindow(const WEM_WINDOW* window);
void WemDrawDesktop();
uint32_t WemClearDesktop();
uint32_t WemSetClearScreenFunction(WEM_CLEAR_SCREEN_FUNCTION function, void* context);
uint32_t WemResetClearScreenFunction();
uint8_t WemGetBottomRow();
uint32_t WemDrawBottomBox(const char* title);

// ==== Controls and line editor ====

// Control types.
enum : uint32_t {
    WEM_CONTROL_EDIT = 0,                   // any character; Left and Right leave the field
    WEM_CONTROL_EDIT_HEX_INSIDE = 1,        // hexadecimal; Left and Right move inside the text
    WEM_CONTROL_EDIT_HEX_NO_BACKSPACE = 2,  // hexadecimal, Backspace ignored; arrows move inside
    WEM_CONTROL_EDIT_HEX = 3,               // hexadecimal; arrows leave
    WEM_CONTROL_EDIT_INSIDE = 4,            // any character; arrows move inside
    WEM_CONTROL_EDIT_DECIMAL = 5,           // decimal; arrows leave
    WEM_CONTROL_EDIT_DECIMAL_INSIDE = 6,    // decimal; arrows move inside
    WEM_CONTROL_SELECTABLE = 7,             // buttons, list items
    WEM_CONTROL_PROGRESS_BAR = 8,
    WEM_CONTROL_SPINNER = 9,
    WEM_CONTROL_EDIT_BINARY = 10,           // 0 and 1; arrows leave
    WEM_CONTROL_EDIT_BINARY_INSIDE = 11,    // 0 and 1; arrows move inside
};

// Action codes of the key loops and the line editor, also passed to FuncKeyAction.
enum : uint32_t {
    WEM_ACTION_ENTER = 0,
    WEM_ACTION_TAB = 1,
    WEM_ACTION_ESCAPE = 2,
    WEM_ACTION_UP = 3,
    WEM_ACTION_DOWN = 4,
    WEM_ACTION_RIGHT = 5,
    WEM_ACTION_LEFT = 6,
    WEM_ACTION_F1 = 7,  // to F10 = 16
    WEM_ACTION_F10 = 16,
    WEM_ACTION_HOME = 17,
    WEM_ACTION_END = 18,
    WEM_ACTION_PAGE_DOWN = 19,
    WEM_ACTION_PAGE_UP = 20,
    WEM_ACTION_DELETE = 21,
    WEM_ACTION_INSERT = 22,
    WEM_ACTION_NO_CONTROL = 23,
};

// Line-editor modes: the characters an edit accepts.
enum : uint32_t {
    WEM_EDIT_MODE_DECIMAL = 0,
    WEM_EDIT_MODE_DECIMAL_POINT = 1,
    WEM_EDIT_MODE_HEX = 2,
    WEM_EDIT_MODE_HEX_NO_BACKSPACE = 3,
    WEM_EDIT_MODE_BINARY = 4,
    WEM_EDIT_MODE_ANY = 5,
};

constexpr uint32_t WEM_CONTROL_TEXT_SIZE = 80;

struct WEM_CONTROL;
using WEM_CONTROL_OPERATION = void (*)(WEM_CONTROL* control);
using WEM_CONTROL_FUNC_KEY_OPERATION = void (*)(WEM_CONTROL* control, uint32_t action);

// A control: an edit field, a selectable field, a progress bar or a spinner. The caller owns it.
struct WEM_CONTROL {
    uint32_t Type;
    uint32_t Flags;  // bit 0: editing starts with the cursor after the existing text
    uint8_t Row;
    uint8_t Column;
    uint8_t Width;
    uint8_t Style;      // progress-bar frame style 0-6
    uint32_t Value;     // identifier or state
    uint32_t UserValue;
    void* Owner;
    char Text[WEM_CONTROL_TEXT_SIZE];
    uint8_t HotKey;
    uint32_t Foreground;
    uint32_t Background;
    uint32_t FocusForeground;
    uint32_t FocusBackground;
    WEM_CONTROL* Left;
    WEM_CONTROL* Right;
    WEM_CONTROL* Up;
    WEM_CONTROL* Down;
    WEM_CONTROL* PageLink;  // handles Page Down
    WEM_CONTROL_OPERATION FocusHook;  // null: none
    WEM_CONTROL_OPERATION GotFocus;
    WEM_CONTROL_OPERATION LostFocus;
    WEM_CONTROL_OPERATION Draw;
    WEM_CONTROL_OPERATION FocusHook2;  // null: none
    WEM_CONTROL_OPERATION SelectAction;
    WEM_CONTROL_OPERATION EscapeAction;
    WEM_CONTROL_FUNC_KEY_OPERATION FuncKeyAction;
    uint8_t UseScheme;
    uint8_t Focused;
    uint8_t Changed;
    void* Data;
    uint8_t Visible;
    uint8_t EnterSelects;  // Enter and Tab on an edit control run SelectAction
};

uint32_t WemInitializeControl(WEM_CONTROL* control, uint32_t type, uint8_t use_scheme);
void WemControlDefault(WEM_CONTROL* control);
void WemFuncKeyDefault(WEM_CONTROL* control, uint32_t action);
void WemGotFocus(WEM_CONTROL* control);
void WemEditLostFocus(WEM_CONTROL* control);
void WemSelectableLostFocus(WEM_CONTROL* control);
void WemDrawEditControl(WEM_CONTROL* control);
void WemDrawSelectableControl(WEM_CONTROL* control);
void WemDrawProgressBarControl(WEM_CONTROL* control);
void WemDrawSpinnerControl(WEM_CONTROL* control);
void WemSpinnerSpin(WEM_CONTROL* control);
// The line editor: text of at least 80 bytes; returns an action code.
uint32_t WemEditString(char* text, uint8_t width, uint32_t mode, uint32_t flags, uint8_t arrows_move);

// ==== Selection screens and menus ====

constexpr uint32_t WEM_SELECTION_HOT_KEYS = 26;
constexpr uint32_t WEM_SELECTION_MAX_ITEMS = 255;
constexpr uint32_t WEM_SELECTION_TEXT_SIZE = 80;
// Results of showing a screen besides an item's index.
constexpr int32_t WEM_SELECTION_LEFT = -1;     // the user left (Escape, or a hot key set Exit)
constexpr int32_t WEM_SELECTION_REFRESH = -2;  // the user asked for a refresh (Insert or R)

struct WEM_SELECTION_ITEM {
    WEM_CONTROL* Control;  // a selectable control, owned by the item
    char* Description;     // 80 bytes or null, owned
    WEM_SELECTION_ITEM* Next;
    uint8_t HotKey;
};

using WEM_SELECTION_HOT_KEY_ACTION = void (*)(void* context, uint32_t current);

struct WEM_SELECTION_SCREEN {
    WEM_SELECTION_ITEM* Items;
    uint32_t Count;
    uint8_t VisibleRows;  // 0 shows all
    uint32_t Current;
    uint8_t HotKeyHighlight;
    uint8_t FullScreen;
    uint8_t Border;
    uint8_t Panel;
    uint8_t Shadow;
    uint8_t Centred;
    uint8_t Top;
    uint8_t Left;
    uint8_t DescriptionRow;
    uint8_t DescriptionColumn;
    uint8_t BottomReserve;
    uint8_t MinimumWidth;
    WEM_COLOR_PAIR* BorderColors;
    WEM_COLOR_PAIR* PanelColors;
    uint32_t ItemForeground;
    uint32_t ItemBackground;
    uint32_t DescriptionForeground;
    uint32_t DescriptionBackground;
    WEM_WINDOW Window;
    WEM_SELECTION_HOT_KEY_ACTION HotKeyActions[WEM_SELECTION_HOT_KEYS];
    WEM_KEY HotKeys[WEM_SELECTION_HOT_KEYS];
    void* HotKeyContexts[WEM_SELECTION_HOT_KEYS];
    uint32_t Exit;  // set by a hot-key action to end the screen
    uint32_t HotKeyCount;
    char Title[WEM_SELECTION_TEXT_SIZE];
};

// A menu table ends with the entry whose Text is "End".
struct WEM_MENU_ENTRY {
    char HotKey;
    const char* Text;
    const char* Description;
};

uint32_t WemInitializeSelectionScreen(WEM_SELECTION_SCREEN* screen);
uint32_t WemFreeSelectionScreen(WEM_SELECTION_SCREEN* screen);
uint32_t WemAddSelectionItem(WEM_SELECTION_SCREEN* screen, const char* text, uint8_t make_current, uint8_t hot_key,
                             uint32_t* index);
uint32_t WemAddSelectionItemChecked(WEM_SELECTION_SCREEN* screen, const char* text, uint8_t make_current,
                                    uint8_t hot_key, uint8_t* index);
uint32_t WemRemoveSelectionItem(WEM_SELECTION_SCREEN* screen, uint32_t index);
uint32_t WemSetSelectionItemDescription(WEM_SELECTION_SCREEN* screen, uint32_t index, const char* text);
uint32_t WemGetSelectionItemCount(const WEM_SELECTION_SCREEN* screen);
uint32_t WemGetSelectionItemLimit(const WEM_SELECTION_SCREEN* screen);
WEM_SELECTION_ITEM* WemGetSelectionItem(const WEM_SELECTION_SCREEN* screen, uint32_t index);
uint32_t WemGetSelectionItemText(const WEM_SELECTION_SCREEN* screen, uint32_t index, char* text);
uint32_t WemSetCurrentSelectionItem(WEM_SELECTION_SCREEN* screen, uint32_t index);
uint32_t WemSetSelectionScreenTitle(WEM_SELECTION_SCREEN* screen, const char* title);
uint32_t WemSetSelectionScreenSize(WEM_SELECTION_SCREEN* screen, uint8_t visible_rows, uint8_t minimum_width);
uint32_t WemSetDescriptionPosition(WEM_SELECTION_SCREEN* screen, uint8_t row, uint8_t column);
uint32_t WemSetDescriptionColors(WEM_SELECTION_SCREEN* screen, uint32_t foreground, uint32_t background);
uint32_t WemSetSelectionScreenMode(WEM_SELECTION_SCREEN* screen, uint8_t full_screen, uint8_t scheme_colors,
                                   uint32_t background, uint32_t foreground);
uint32_t WemSetHotKeyHighlight(WEM_SELECTION_SCREEN* screen, uint8_t flag);
uint32_t WemSetSelectionBorder(WEM_SELECTION_SCREEN* screen, uint8_t enable, uint32_t foreground, uint32_t background);
uint32_t WemSetSelectionPanel(WEM_SELECTION_SCREEN* screen, uint8_t enable, uint32_t foreground, uint32_t background);
uint32_t WemAddHotKey(WEM_SELECTION_SCREEN* screen, WEM_SELECTION_HOT_KEY_ACTION action, uint8_t key, void* context);
uint32_t WemAddFunctionHotKey(WEM_SELECTION_SCREEN* screen, WEM_SELECTION_HOT_KEY_ACTION action, uint8_t key,
                              void* context);
uint32_t WemShowSelectionScreen(WEM_SELECTION_SCREEN* screen, uint8_t* index);
uint32_t _WemShowSelectionScreen(WEM_SELECTION_SCREEN* screen, uint32_t* index);
uint32_t WemShowMenuBar(WEM_SELECTION_SCREEN* screen, uint8_t* index);
uint32_t WemShowMenu(WEM_SELECTION_SCREEN* screen, const char* title, const WEM_MENU_ENTRY* table, uint8_t* index,
                     uint8_t with_descriptions);
uint32_t WemShowMenuFiltered(WEM_SELECTION_SCREEN* screen, const char* title, const WEM_MENU_ENTRY* table,
                             const uint8_t* enable, uint8_t* index, uint8_t with_descriptions);
void _WemHighlightControl(WEM_CONTROL* control);
uint32_t _WemScrollSelectionToItem(WEM_SELECTION_SCREEN* screen, WEM_SELECTION_ITEM* item, uint8_t first);
uint32_t _WemDispatchHotKey(WEM_SELECTION_SCREEN* screen, const WEM_KEY* key, uint32_t current);
uint32_t _WemGetSelectionWidth(const WEM_SELECTION_SCREEN* screen);
void _WemClearVisibleFlags(WEM_SELECTION_ITEM* first);

// ==== Text, number and control-grid functions ====

// Base name of a path: the name after the last '/' (else the last '\') up to its last '.';
// 1 for a null argument or a name without '.'.
uint32_t WemGetFileBaseName(const char* path, char* base_name);
uint32_t WemCopyBeforeFirstDot(const char* text, char* out);
// What follows the last '.' (empty without one).
uint32_t WemGetFileExtension(const char* text, char* out);
// Decimal (grouped on request) or 16 hexadecimal digits; the out text needs 27 bytes.
char* WemFormatNumber64(char* out, uint64_t value, bool decimal, bool grouped);
char* _WemFormatHex64(char* out, uint64_t value);
char* WemFormatHex64(char* out, uint64_t value);
char* WemFormatDecimal64(char* out, uint64_t value, bool grouped);
char* WemFormatDecimal64Grouped(char* out, uint64_t value);
char* WemInsertThousandsSeparators(char* out, const char* digits);
char* WemReverseString(char* text, uint32_t size);
uint64_t WemDecimalTextToValue(const char* text);
// Texts of 4-digit hexadecimal words with ';' comments: 0 when acceptable, 1 when not.
uint32_t WemCheckHexWordText(const char* text, const uint32_t* length);
// Converts an acceptable text in place into 16-bit words (little-endian) and sets the length to
// the bytes produced; an unacceptable text is left unchanged.
void WemParseHexWordText(char* text, uint32_t* length);
uint32_t WemLinkControls(WEM_CONTROL* first, WEM_CONTROL* second, uint8_t vertical);
// Places and links the item controls of a selection screen: layout pairs {item number, column
// from 1} ended by 0xFF, item 0xFE standing for an empty row.
void WemArrangeControlGrid(WEM_SELECTION_SCREEN* screen, uint8_t column_width, const uint8_t* layout);

// ==== Directory listing, wildcard matching and file dialog ====

// One entry of a listing; the listing is an array the caller frees with WemFreeDirectoryList.
struct WEM_DIRECTORY_ENTRY {
    char* Name;
    int32_t Type;  // WEM_ENTRY_*
};
static_assert(sizeof(WEM_DIRECTORY_ENTRY) == 16);
enum : int32_t {
    WEM_ENTRY_UNKNOWN = 0,    // the status call failed
    WEM_ENTRY_FILE = 1,       // not a directory (a symbolic link too)
    WEM_ENTRY_DIRECTORY = 2,
};

struct KOP_HOST_DIR;
struct KOP_HOST_DIRENT;
// An open enumeration.
struct WEM_DIRECTORY {
    const char* Name;  // the current entry's name (inside Entry)
    int32_t Type;
    const KOP_HOST_DIRENT* Entry;
    KOP_HOST_DIR* Stream;
    char* Path;  // owned copy of the directory path
};

using WEM_DIRECTORY_FILTER = bool (*)(void* context, const WEM_DIRECTORY* directory);
using WEM_DIRECTORY_COMPARE = int (*)(const void* a, const void* b);

constexpr uint32_t WEM_PATH_BUFFER_SIZE = 1026;
extern char Global_CurrentWorkingDirectory[WEM_PATH_BUFFER_SIZE];

char WemToLower(char character);
char WemToUpper(char character);
char* WemUpperCaseString(char* text);
char* WemLowerCaseString(char* text);
char* WemToForwardSlashes(char* text);
char* WemReplaceCharacter(char* text, char old_character, char new_character);

uint32_t WemChangeDirectory(char* path);
char* WemGetCurrentDirectory();
uint32_t WemMakeDirectory(const char* path);
WEM_DIRECTORY* _WemOpenDirectory(const char* path);
WEM_DIRECTORY* _WemReadDirectory(WEM_DIRECTORY* directory);
void _WemRewindDirectory(WEM_DIRECTORY* directory);
void _WemCloseDirectory(WEM_DIRECTORY* directory);
void _WemStatDirectoryEntry(WEM_DIRECTORY* directory);

bool _WemFilterAll(void* patterns, const WEM_DIRECTORY* directory);
bool _WemFilterDirectories(void* patterns, const WEM_DIRECTORY* directory);
bool _WemFilterFiles(void* patterns, const WEM_DIRECTORY* directory);
bool _WemFilterFilesAndParent(void* patterns, const WEM_DIRECTORY* directory);
bool _WemFilterFilesAndCurrent(void* patterns, const WEM_DIRECTORY* directory);
bool _WemFilterFilesAndDots(void* patterns, const WEM_DIRECTORY* directory);
int _WemCompareDirectoriesFirst(const void* a, const void* b);
int _WemCompareFilesFirst(const void* a, const void* b);
int _WemCompareDirectoriesFirstParentLast(const void* a, const void* b);
int _WemCompareFilesFirstParentLast(const void* a, const void* b);
int _WemCompareNames(const void* a, const void* b);

uint32_t WemListDirectoryEx(const char* path, WEM_DIRECTORY_ENTRY** list, WEM_DIRECTORY_FILTER filter,
                            WEM_DIRECTORY_COMPARE compare, void* context);
// Filter index 0-5 and sort index 0-4 of the tables; a pattern list ends with a null pointer.
uint32_t WemListDirectory(const char* path, WEM_DIRECTORY_ENTRY** list, uint32_t filter_index,
                          uint32_t sort_index, const char* const* patterns);
void WemFreeDirectoryList(WEM_DIRECTORY_ENTRY* list, uint32_t count);

bool _WemMatchPattern(const char* name, const char* pattern, bool case_sensitive, bool negate);
bool WemMatchWildcardNoCase(const char* name, const char* pattern);
bool WemMatchWildcard(const char* name, const char* pattern);
void _WemFileDialogTrapKey(void* screen, uint32_t current);
// Shows a listing as a selection screen; *index gives the item to start on and receives the
// chosen index, or -1.
uint32_t _WemShowFileSelection(WEM_SELECTION_SCREEN* screen, const WEM_DIRECTORY_ENTRY* listing, const char* title,
                               uint32_t count, int32_t* index, bool full_names, bool no_manual_entry);
// The chosen path (absolute, with '/'), the typed path after F8, or null; the start directory is
// current again when it returns.
char* WemFileDialog(const char* title, uint32_t filter_index, uint32_t sort_index, const char* const* patterns,
                    uint8_t browse, uint8_t restore_screen, uint8_t no_manual_entry);

// ==== Message, input and status boxes ====

// Box types: buttons (identifiers) per type; input types carry an edit field.
enum : uint32_t {
    WEM_BOX_OK = 0,
    WEM_BOX_OK_CANCEL = 1,
    WEM_BOX_YES_NO = 2,
    WEM_BOX_YES_NO_CANCEL = 3,
    WEM_BOX_ABORT_RETRY = 4,
    WEM_BOX_ABORT_RETRY_CANCEL = 5,
    WEM_BOX_INPUT_TEXT = 12,
    WEM_BOX_INPUT_DIGITS = 13,
};
// Button identifiers.
enum : uint32_t {
    WEM_BUTTON_OK = 0,
    WEM_BUTTON_YES = 7,
    WEM_BUTTON_NO = 8,
    WEM_BUTTON_ABORT = 9,
    WEM_BUTTON_RETRY = 10,
    WEM_BUTTON_CANCEL = 11,
    WEM_BOX_NO_TEXT = 6,  // WemMessageBox with a null text
};
// Colour kinds of a box.
enum : uint32_t {
    WEM_BOX_COLOR_SCHEME = 0,
    WEM_BOX_COLOR_RED = 1,
    WEM_BOX_COLOR_BROWN = 2,
};

extern WEM_SCREEN Global_EventBoxScreen;
extern uint32_t Global_Response;

uint32_t _WemWrapText(const char* text, char** lines, uint8_t* line_count, uint8_t* widest, uint32_t max_lines,
                      uint32_t max_width);
uint32_t WemWrapText(const char* text, char** lines, uint8_t* line_count, uint8_t* widest);
uint32_t WemShowStatusBox(const char* text, uint8_t row, uint8_t column, uint32_t foreground, uint32_t background);
void WemHideStatusBox();
void WemPrintInWindow(WEM_WINDOW* window, const char* format, ...) __attribute__((format(printf, 2, 3)));
void _WemMessageBoxSelectAction(WEM_CONTROL* control);
void _WemMessageBoxEscAction(WEM_CONTROL* control);
uint32_t _WemRunMessageBoxButtons(uint32_t type, uint8_t row, uint8_t column, uint8_t width, uint32_t foreground,
                                  uint32_t background, char* result, uint32_t result_size);
uint32_t _WemShowMessageBox(const char* text, uint32_t type, uint32_t color_kind, bool input, char* result,
                            uint32_t result_size);
// The identifier of the button chosen (Escape: 11; a box ended otherwise: 11); 6 for a null text.
uint32_t WemMessageBox(const char* text, uint32_t type, uint32_t color_kind);
void WemShowMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WemShowError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The typed text in a static 80-byte buffer; empty unless OK ended the box.
char* WemInputBox(const char* prompt, const char* initial, uint32_t any_text, uint32_t color_kind);

// ==== Device selection screens ====

extern uint8_t Global_SelectDeviceAdvanced;
extern uint8_t Global_ShowSelectOnOneDevice;
extern uint8_t Global_ShowInterfaceNameAsDescription;
extern uint8_t Global_Impersonated;

void WemSetSelectDeviceAdvanced(uint8_t advanced);
void WemSetShowSelectOnOneDevice(uint8_t show);
uint32_t WemGetAdapterCount(uint32_t selector);
// Does nothing unless both pointers are given and *length is at least 80.
void WemGetPciClassName(uint32_t base_class, char* name, uint32_t* length);
void WemPadString(char* text, uint32_t length, char fill);
void WemPrintToolVersion(const char* version);
void _WemBuildSelectDeviceLine(uint32_t number, const char* description, uint32_t base_class, uint16_t vendor_id,
                               uint16_t device_id, const KOP_DEVICE_LOCATION* location, char* line);
struct VREX_ADAPTER_NODE;
void _WemDrawSelectDeviceFrame(WEM_SELECTION_SCREEN* screen, uint32_t count, const char* title);
void _WemSelectDeviceBlink(void* list, uint32_t index);
void _WemSelectDeviceImpersonate(void* list, uint32_t index);
void _WemSelectDeviceSwitchInterfaceNameAsDescription(void* list, uint32_t index);
// The screen list: the chosen index, count for Exit, -1 for Escape (refresh).
int32_t _WemSelectDeviceScreen(VREX_ADAPTER_NODE* list, uint32_t count, const KOP_DEVICE_LOCATION* in_use);
// The line-mode list: the chosen index, or count for exit or quit.
int32_t _WemSelectDeviceText(VREX_ADAPTER_NODE* list, uint32_t count);
uint32_t WemSelectDeviceEx(uint32_t selector, const KOP_DEVICE_LOCATION* in_use, KOP_DEVICE_LOCATION* location);
uint32_t WemSelectDevice(uint32_t selector, KOP_DEVICE_LOCATION* location);
int32_t _WemSelectVirtualFunctionScreen(const KOP_DEVICE_LOCATION* locations, uint32_t count);
uint32_t WemSelectVirtualFunction(KOP_ADAPTER_HANDLE handle, KOP_DEVICE_LOCATION* location);

// ==== Register list screens, value editing, pop-ups, single-register and buffer screens ====

// Register types of screens and entries.
enum : uint32_t {
    WEM_REGISTER_MAC = 0,
    WEM_REGISTER_PHY = 1,
    WEM_REGISTER_MPHY = 2,
    WEM_REGISTER_PCI = 3,
    WEM_REGISTER_ANALOG = 4,
    WEM_REGISTER_INDEXED_MAC = 6,
    WEM_REGISTER_EEPROM = 7,
    WEM_REGISTER_PCIE = 8,
    WEM_REGISTER_MULTIPLE = 9,
    WEM_REGISTER_SWITCH = 10,
    WEM_REGISTER_VBUS_SB = 11,
    WEM_REGISTER_I2C_COMBINED = 13,
};

struct WEM_CALLBACK_KEY;
using WEM_CALLBACK_KEY_FUNCTION = void (*)(WEM_CALLBACK_KEY* key);
// An extra key offered by a register list screen or a buffer screen; owned by the caller.
struct WEM_CALLBACK_KEY {
    WEM_CALLBACK_KEY_FUNCTION Callback;
    uint64_t Key;     // read-only register screens: the extended key code; buffer screens: 0xF100 + Key
    uint64_t Action;  // editable register screens: the action code compared
    char Label[80];
    char Description[80];
    uint8_t ExitAfterCallback;
};

struct WEM_REGISTER_ENTRY {
    char Description[80];
    uint8_t ShowDescription;
    uint8_t DescriptionRow, DescriptionColumn;
    char OffsetText[80];  // decimal
    uint8_t ShowOffset;
    uint8_t OffsetRow, OffsetColumn;
    uint32_t Page;
    uint8_t StartBit;
    uint8_t Width;
    WEM_CONTROL Value;
    uint32_t EntryType;
    WEM_REGISTER_ENTRY* Next;
    WEM_REGISTER_ENTRY* Previous;
};

struct WEM_REGISTER_SCREEN {
    KOP_ADAPTER_HANDLE Handle;
    WEM_REGISTER_ENTRY* FirstEntry;
    uint32_t Type;
    char Title[80];
    uint32_t Layout;
    uint32_t EntryCount;
    uint8_t ReadOnly;
    WEM_CALLBACK_KEY* CallbackKey;
};

struct WEM_REGISTER_DESCRIPTOR {
    uint32_t Offset;
    uint32_t Page;
    uint8_t StartBit;
    uint8_t Width;
    uint32_t Type;
    char Description[80];
};

// Selections shared by the register screens of one process.
extern uint16_t Global_PhyPageSelected;
extern uint16_t Global_PhyAddressSelected;
extern uint16_t Global_PhyStartOffset;
extern uint32_t Global_VbusAddressSelected;
extern uint8_t Global_I2cAddressSelected;
extern uint16_t Global_WemHelperGlobalAction;

// Records and layout.
WEM_REGISTER_SCREEN* WemCreateRegisterScreen(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t layout,
                                             const char* title, WEM_CALLBACK_KEY* key, uint8_t read_only);
WEM_REGISTER_SCREEN* WemCreateRegisterScreenWithoutKey(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t layout,
                                                       const char* title, uint8_t read_only);
uint32_t WemAddRegisterScreenEntry(WEM_REGISTER_SCREEN* screen, uint32_t offset, uint32_t page, uint8_t start_bit,
                                   uint8_t width, uint32_t entry_type, const char* description, uint8_t show_offset,
                                   uint8_t show_description);
uint32_t WemAddMacRegisterScreenEntry(WEM_REGISTER_SCREEN* screen, uint32_t offset, const char* description,
                                      uint8_t show_offset, uint8_t show_description);
uint32_t WemLayoutRegisterScreen(WEM_REGISTER_SCREEN* screen);
uint32_t WemGetLongestEntryDescription(const WEM_REGISTER_SCREEN* screen, uint32_t first, uint32_t end);
uint32_t WemLayoutRegisterScreenColumns(WEM_REGISTER_SCREEN* screen, uint8_t first_row, uint32_t longest1,
                                        uint32_t longest2, uint32_t offset_width, uint32_t value_width,
                                        uint32_t columns, uint32_t count);
uint32_t WemFreeRegisterScreen(WEM_REGISTER_SCREEN* screen);

// Display, keys and dump.
void _WemControlEscapeAction(WEM_CONTROL* control);
void _WemControlFuncKeyAction(WEM_CONTROL* control, uint32_t key_code);
uint32_t WemShowRegisterScreen(KOP_ADAPTER_HANDLE handle, WEM_REGISTER_DESCRIPTOR* descriptors, uint32_t count,
                               const char* title, uint32_t type, WEM_CALLBACK_KEY* key, uint8_t read_only);
uint32_t WemShowMultipleRegisterScreen(KOP_ADAPTER_HANDLE handle, WEM_REGISTER_DESCRIPTOR* descriptors,
                                       uint32_t count, WEM_CALLBACK_KEY* key, const char* title);
uint32_t WemShowMacRegisterScreen(KOP_ADAPTER_HANDLE handle, WEM_REGISTER_DESCRIPTOR* descriptors, uint32_t count,
                                  const char* title);
uint32_t WemShowSwitchRegisterScreen(KOP_ADAPTER_HANDLE handle, WEM_REGISTER_DESCRIPTOR* descriptors,
                                     uint32_t count, const char* title);
uint32_t WemShowIndexedMacRegisterScreen(KOP_ADAPTER_HANDLE handle, WEM_REGISTER_DESCRIPTOR* descriptors,
                                         uint32_t count, const char* title);
uint32_t WemViewMacRegisterScreen(KOP_ADAPTER_HANDLE handle, WEM_REGISTER_DESCRIPTOR* descriptors, uint32_t count,
                                  const char* title);
uint32_t WemViewIndexedMacRegisterScreen(KOP_ADAPTER_HANDLE handle, WEM_REGISTER_DESCRIPTOR* descriptors,
                                         uint32_t count, const char* title);
uint32_t WemShowPhyRegisterScreen(KOP_ADAPTER_HANDLE handle, const uint32_t* offsets, uint32_t count,
                                  const char* title);
uint32_t WemViewPhyRegisterScreen(KOP_ADAPTER_HANDLE handle, const uint32_t* offsets, uint32_t count,
                                  const char* title);
uint32_t WemShowGbeMphyRegisterScreen(KOP_ADAPTER_HANDLE handle, WEM_REGISTER_DESCRIPTOR* descriptors,
                                      uint32_t count, const char* title);
uint16_t WemPromptPhyPage(uint16_t page);
uint16_t WemPromptPhyAddress(uint16_t address);
uint16_t WemPromptPhyRegisterOffset(uint16_t offset);
uint32_t _WemDrawRegisterScreen(WEM_REGISTER_SCREEN* screen);
void _WemDumpRegisterScreen(WEM_REGISTER_SCREEN* screen);

// Value editing and saving.
void _WemEditControlHexValidateAndSave(WEM_CONTROL* control, uint32_t type);
void _WemMacEditControlHexValidateAndSave(WEM_CONTROL* control);
void _WemSwitchEditControlHexValidateAndSave(WEM_CONTROL* control);
void _WemIndexedMacEditControlHexValidateAndSave(WEM_CONTROL* control);
void _WemPhyEditControlHexValidateAndSave(WEM_CONTROL* control);
void _WemMphyEditControlHexValidateAndSave(WEM_CONTROL* control);
void _WemVbusSBEditControlHexValidateAndSave(WEM_CONTROL* control);
void _WemAnalogEditControlHexValidateAndSave(WEM_CONTROL* control);
void _WemEepromEditControlHexValidateAndSave(WEM_CONTROL* control);
void _WemPciEditControlHexValidateAndSave(WEM_CONTROL* control);
void _WemPciExEditControlHexValidateAndSave(WEM_CONTROL* control);
void _WemMultipleEditControlHexValidateAndSave(WEM_CONTROL* control);
void _WemI2cCombinedEditControlHexValidateAndSave(WEM_CONTROL* control);
void _WemMacHexEditControlPopUp(WEM_CONTROL* control);
void _WemPhyHexEditControlPopUp(WEM_CONTROL* control);
void _WemMphyHexEditControlPopUp(WEM_CONTROL* control);
void _WemPciHexEditControlPopUp(WEM_CONTROL* control);
void _WemAnalogHexEditControlPopUp(WEM_CONTROL* control);
void _WemIndexedMacHexEditControlPopUp(WEM_CONTROL* control);
void _WemEepromHexEditControlPopUp(WEM_CONTROL* control);
void _WemPciExHexEditControlPopUp(WEM_CONTROL* control);
void _WemMultipleHexEditControlPopUp(WEM_CONTROL* control);
void _WemVbusSBHexEditControlPopUp(WEM_CONTROL* control);
void _WemI2cCombinedHexEditControlPopUp(WEM_CONTROL* control);
uint32_t WemExtractBitField(uint32_t value, uint8_t start_bit, uint8_t width);
uint32_t WemInsertBitField(uint32_t old_value, uint32_t new_value, uint8_t start_bit, uint8_t width);
uint32_t WemStringToUpper(char* text);

// Hex and binary input pop-ups.
uint32_t _WemHexEditPopUp(char* text, uint32_t width, uint32_t edit_type);
uint32_t WemHexEditPopUp(char* text, uint32_t width);
uint32_t WemHexEditPopUpEx(char* text, uint32_t width);
uint32_t WemHexEditPopUpAlt(char* text, uint32_t width);
uint32_t WemHexEditPopUpAltEx(char* text, uint32_t width);
uint32_t _WemHexTextPopUp(char* text, uint32_t width);
uint32_t WemHexTextPopUp(char* text, uint32_t width);
void WemBinaryInputPopUp(WEM_CONTROL* field);
char* WemValueToBinaryText(uint64_t value, uint32_t digits, uint8_t grouped);
char* WemHexTextToBinaryText(const char* text, uint8_t grouped);
uint64_t WemBinaryTextToValue(const char* text);
void _WemBufScreenControlEscapeAction(WEM_CONTROL* control);

// Buffer screens.
struct WEM_BUFFER_SCREEN;  // the record of one buffer screen call
extern WEM_CONTROL* Global_WemBufferScreen_Control;  // the control a buffer screen focuses next
// With the screen's elements per row: puts the saved bytes back and rebuilds and redraws every
// visible cell marked changed; sets Changed when a visible cell is marked changed; asks for a file
// name and writes the whole buffer to it, one row of elements a line.
void _WemRestoreBufferScreen(WEM_BUFFER_SCREEN* screen, uint32_t per_row);
void _WemCheckBufferScreenChanges(WEM_BUFFER_SCREEN* screen, uint32_t per_row);
void _WemSaveBufferScreenToFile(WEM_BUFFER_SCREEN* screen, uint32_t per_row);
void _WemBufScreenHexEditControlPopUp(WEM_CONTROL* control);
void _WemBufferScreenNoOp(WEM_CONTROL* control);
uint32_t WemBitsToHexDigits(uint32_t bits);
uint32_t _WemShowBufferScreen(void* buffer, uint32_t count, uint32_t base, uint32_t start, WEM_CALLBACK_KEY* key,
                              uint32_t rows, uint8_t read_only, const char* title, uint32_t bits, uint32_t flags,
                              uint8_t* changed);
uint32_t WemShowBufferScreen(void* buffer, uint32_t count, uint32_t start, WEM_CALLBACK_KEY* key, uint32_t rows,
                             uint8_t read_only, const char* title, uint32_t bits, uint32_t flags, uint8_t* changed);
uint32_t WemShowByteBufferAtBase(void* buffer, uint32_t count, uint32_t base, uint32_t start, uint32_t rows,
                                 uint8_t read_only, const char* title, const uint32_t* flags, uint8_t* changed);
uint32_t WemShowByteBuffer(void* buffer, uint32_t count, uint32_t start, uint32_t rows, uint8_t read_only,
                           const char* title, const uint32_t* flags, uint8_t* changed);
uint32_t WemShowWordBuffer(void* buffer, uint32_t count, uint32_t start, uint32_t rows, uint8_t read_only,
                           const char* title, const uint32_t* flags, uint8_t* changed);
uint32_t WemShowDwordBuffer(void* buffer, uint32_t count, uint32_t start, uint32_t rows, uint8_t read_only,
                            const char* title, const uint32_t* flags, uint8_t* changed);
uint32_t WemShowQwordBuffer(void* buffer, uint32_t count, uint32_t start, uint32_t rows, uint8_t read_only,
                            const char* title, const uint32_t* flags, uint8_t* changed);
uint32_t WemShowByteBufferWithKey(void* buffer, uint32_t count, uint32_t start, WEM_CALLBACK_KEY* key,
                                  uint32_t rows, uint8_t read_only, const char* title, const uint32_t* flags,
                                  uint8_t* changed);
uint32_t WemShowWordBufferWithKey(void* buffer, uint32_t count, uint32_t start, WEM_CALLBACK_KEY* key,
                                  uint32_t rows, uint8_t read_only, const char* title, const uint32_t* flags,
                                  uint8_t* changed);
uint32_t WemShowDwordBufferWithKey(void* buffer, uint32_t count, uint32_t start, WEM_CALLBACK_KEY* key,
                                   uint32_t rows, uint8_t read_only, const char* title, const uint32_t* flags,
                                   uint8_t* changed);
uint32_t WemShowQwordBufferWithKey(void* buffer, uint32_t count, uint32_t start, WEM_CALLBACK_KEY* key,
                                   uint32_t rows, uint8_t read_only, const char* title, const uint32_t* flags,
                                   uint8_t* changed);
void WemShowPciRawRegisters(KOP_DEVICE_LOCATION location, uint8_t read_only);
void WemShowPciExpressRawRegisters(KOP_DEVICE_LOCATION location, uint8_t read_only);

// Single-register screens and the mPHY mode menu.
uint32_t WemShowPhyRegister(KOP_ADAPTER_HANDLE handle);
uint32_t WemShowVbusSbRegister(KOP_ADAPTER_HANDLE handle);
uint32_t WemShowMphyRegister(KOP_ADAPTER_HANDLE handle);
uint32_t WemShowAnalogRegister(KOP_ADAPTER_HANDLE handle);
uint32_t WemShowI2cCombinedRegister(KOP_ADAPTER_HANDLE handle);
uint32_t WemShowMphyConfigurationMenu(KOP_ADAPTER_HANDLE handle);

// Debug print options.
struct WEM_SET_MASK {
    const char* Name;
    uint32_t Mask;
};
extern WEM_SET_MASK Global_WemSetMasks[26];
extern WEM_CONTROL* Global_DebugMaskControl;
void WemShowDebugPrintOptions(const char* log_name, uint8_t* mode, const WEM_SET_MASK* table, uint32_t count);
void WemShowDefaultDebugPrintOptions(const char* log_name, uint8_t* mode);
void _WemDebugMaskControlAction(WEM_CONTROL* control);
void _WemDebugMaskEscAction(WEM_CONTROL* control);
void _WemDebugMaskF6Action(WEM_CONTROL* control);
void _WemDebugMaskF7Action(WEM_CONTROL* control);
void _WemDebugMaskFuncKeyAction(WEM_CONTROL* control, uint32_t key_code);

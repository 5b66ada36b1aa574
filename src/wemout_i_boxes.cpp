// Centred boxes drawn over the current screen: message boxes with one to three buttons, the
// input box, information and error boxes and the status box, with the word wrap they share.
// Each box saves the screen first and puts it back when it is done.

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kopdebug.h"
#include "kopmemory.h"
#include "wem_i.h"

// Draws text boxes over the screen and collects the answer. A box wraps its text into BoxLines,
// sizes and centres a window around the result, paints it, and for message and input boxes then
// runs a small set of linked controls. Their actions leave the chosen button in Global_Response,
// which is read once the controls have finished. This one saved screen serves the message, input
// and status boxes alike, so a status box should be hidden before another box is opened.
WEM_SCREEN Global_EventBoxScreen;
uint32_t Global_Response;

namespace {

constexpr uint32_t BOX_MAX_WIDTH = 70;
// Size of the buffer for formatted text, terminator included; longer output is cut at 1499
// characters.
constexpr uint32_t BOX_FORMAT_SIZE = 1500;
// As a colour argument of the status box, this value means that the colour scheme decides.
constexpr uint32_t BOX_SCHEME_COLOR = 255;
constexpr uint32_t BOX_STATUS_LINE_SIZE = BOX_MAX_WIDTH + 1;
// Has to stay above BOX_MAX_WIDTH, since a full line of 70 characters needs 71 bytes.
constexpr uint32_t BOX_LINE_SIZE = 80;
constexpr uint32_t BOX_INPUT_SIZE = 80;
constexpr uint32_t BOX_ERROR_DEBUG_MASK = 0x800000;

// Line buffers for the wrap: count buffers of size bytes behind one table of pointers.
struct BoxLines {
    // Owned by this object, so the wrapped lines are valid only as long as it is in scope.
    char** Lines = nullptr;
    uint32_t Count = 0;

    bool Allocate(uint32_t count, uint32_t size) {
        Lines = static_cast<char**>(KopAllocateMemory(count * sizeof(char*), __FILE__, __LINE__));
        if (Lines == nullptr) return false;
        Count = count;
        for (uint32_t index = 0; index < count; index++) {
            Lines[index] = static_cast<char*>(KopAllocateMemory(size, __FILE__, __LINE__));
            if (Lines[index] == nullptr) return false;
        }
        return true;
    }
    // The line buffers go first because the table holds the only pointers to them.
    ~BoxLines() {
        if (Lines == nullptr) return;
        for (uint32_t index = 0; index < Count; index++) KopFreeMemory(Lines[index], __FILE__, __LINE__);
        KopFreeMemory(Lines, __FILE__, __LINE__);
    }
};

// Keeps ten rows free of text for the frame, the buttons and the space around them: 25 rows allow
// 15 lines. The comparison prevents the unsigned result from wrapping round on very small screens.
uint32_t BoxMaxLines() { return Global_MaxRows > 10 ? Global_MaxRows - 10u : 0u; }

}  // namespace

// Fills the caller's buffers, each of which must hold max_width + 1 bytes. Text beyond max_lines
// is dropped, and a max_width above 80 gives no lines at all. Neither text nor lines is checked
// for null here; the public WemWrapText does that.
uint32_t _WemWrapText(const char* text, char** lines, uint8_t* line_count, uint8_t* widest, uint32_t max_lines,
                      uint32_t max_width) {
    uint32_t count = 0;
    uint32_t wide = 0;
    const char* scan = text;
    while (*scan == '\r' || *scan == '\n') scan++;
    while (*scan != 0 && count < max_lines && max_width <= 80) {
        size_t remaining = std::strlen(scan);
        size_t length = remaining;
        bool hard_cut = false;
        if (remaining > max_width) {
            length = max_width;
            hard_cut = true;
            // Looks backwards for the last blank, starting one past the width so that a word
            // ending exactly at the limit still fits. At width 11, "hello brave world" has a blank
            // at index 11 and splits into "hello brave" and "world"; at width 10 the break falls
            // after "hello".
            for (size_t index = max_width + 1; index-- > 0;) {
                if (scan[index] == ' ') {
                    length = index;
                    hard_cut = false;
                    break;
                }
            }
        }
        // A line feed inside the chosen stretch ends the line earlier than the blank would. One
        // lying directly behind the stretch is not found here but is consumed after the copy.
        const char* feed = static_cast<const char*>(std::memchr(scan, '\n', length));
        if (feed != nullptr) {
            length = static_cast<size_t>(feed - scan);
            hard_cut = false;
        }
        std::memcpy(lines[count], scan, length);
        lines[count][length] = 0;
        count++;
        if (length > wide) wide = static_cast<uint32_t>(length);
        scan += length;
        // The blank or line feed that ended the line goes, or after a hard cut the next character.
        if (*scan != 0 && (hard_cut || *scan == ' ' || *scan == '\n')) scan++;
        while (*scan == ' ') scan++;
        // The feed that ended the line is already gone, so each further one makes an empty line:
        // "a\n\nb" gives "a", an empty line and "b". The limit is tested again because these lines
        // use up buffers too.
        while (*scan == '\n' && count < max_lines) {
            lines[count++][0] = 0;
            scan++;
            while (*scan == ' ') scan++;
        }
    }
    if (line_count != nullptr) *line_count = static_cast<uint8_t>(count);
    if (widest != nullptr) *widest = static_cast<uint8_t>(wide);
    return count;
}

// Uses the limits of the boxes, so the caller has to supply BoxMaxLines() buffers of at least 71
// bytes each.
uint32_t WemWrapText(const char* text, char** lines, uint8_t* line_count, uint8_t* widest) {
    if (text == nullptr || lines == nullptr) return 0;
    return _WemWrapText(text, lines, line_count, widest, BoxMaxLines(), BOX_MAX_WIDTH);
}

// Draws the box and returns at once; it stays up until WemHideStatusBox restores the screen saved
// here. A row or column of 0 asks for centring in that direction, so 0 cannot be used as a
// position.
uint32_t WemShowStatusBox(const char* text, uint8_t row, uint8_t column, uint32_t foreground, uint32_t background) {
    if (text == nullptr) return KOP_INVALID_PARAMETER;
    WemSaveScreen(Global_EventBoxScreen);
    BoxLines lines;
    if (!lines.Allocate(BoxMaxLines(), BOX_STATUS_LINE_SIZE)) return WEM_ALLOCATION_FAILED;
    uint8_t count = 0, widest = 0;
    _WemWrapText(text, lines.Lines, &count, &widest, BoxMaxLines(), BOX_MAX_WIDTH);

    const WEM_COLOR_SCHEME* scheme = WemGetColorScheme();
    WEM_COLOR_PAIR border{scheme->BorderBackground, scheme->BorderForeground};
    WEM_COLOR_PAIR panel{scheme->PanelBackground, scheme->PanelForeground};
    WEM_WINDOW window{};
    window.Fill = 1;
    window.FillColor = background == BOX_SCHEME_COLOR ? scheme->Background : background;
    window.Shadow = scheme->Shadow;
    // Centres on 80 columns: a widest line of 20 gives column 30. Vertically, two lines on a
    // 25-row screen give (25 - 2 - 7) / 2 = 8.
    window.Left = column != 0 ? column : static_cast<uint8_t>((80 - widest) / 2);
    window.Top = row != 0 ? row : static_cast<uint8_t>((Global_MaxRows - count - 7) / 2);
    uint32_t text_foreground, text_background;
    uint8_t text_row;
    // A panel adds a frame row above and below the text. With Top at 8 and two lines, the text is
    // on rows 10 and 11 and Bottom is 13; without a panel it is on 9 and 10 with Bottom at 11.
    if (scheme->Panel) {
        window.Right = static_cast<uint8_t>(window.Left + widest + 4);
        window.Bottom = static_cast<uint8_t>(window.Top + count + 3);
        window.PanelColors = &panel;
        text_foreground = panel.Foreground;
        text_background = panel.Background;
        text_row = static_cast<uint8_t>(window.Top + 2);
    } else {
        window.Right = static_cast<uint8_t>(window.Left + widest + 3);
        window.Bottom = static_cast<uint8_t>(window.Top + count + 1);
        text_foreground = scheme->Foreground;
        text_background = scheme->Background;
        text_row = static_cast<uint8_t>(window.Top + 1);
    }
    // Explicit colours are applied after both branches, so they win over the panel's colours as
    // well as the plain scheme's.
    if (foreground != BOX_SCHEME_COLOR) text_foreground = foreground;
    if (background != BOX_SCHEME_COLOR) text_background = background;
    if (scheme->Border) window.BorderColors = &border;
    // Done last, as the shadow takes one more row whichever way the height was worked out.
    if (window.Shadow != 0) window.Bottom = static_cast<uint8_t>(window.Bottom + 1);

    uint32_t old_foreground = WemGetForegroundColor();
    uint32_t old_background = WemGetBackgroundColor();
    WemDrawWindow(&window);
    WemSetForegroundColor(text_foreground);
    WemSetBackgroundColor(text_background);
    for (uint32_t index = 0; index < count; index++) {
        WemPrintAt(static_cast<uint8_t>(text_row + index), static_cast<uint8_t>(window.Left + 2), "%s",
                   lines.Lines[index]);
    }
    WemSetForegroundColor(old_foreground);
    WemSetBackgroundColor(old_background);
    // No wait for input follows, so buffered output is pushed out now; otherwise the box might
    // appear only after the work it announces.
    std::fflush(stdout);
    return KOP_SUCCESS;
}

void WemHideStatusBox() { WemRestoreScreen(Global_EventBoxScreen); }

// Formats the text, wraps it to the inside of the caller's window and draws both. Nothing is saved
// or restored, lines that do not fit are dropped, and Fill stays set in the caller's structure.
void WemPrintInWindow(WEM_WINDOW* window, const char* format, ...) {
    if (window == nullptr || format == nullptr) return;
    int rows = window->Bottom - window->Top - 1;
    // One more than the columns between the borders, which leaves space for the terminator. Left 0
    // and Right 20 give 20 bytes per line and a wrap at 19, filling columns 1 to 19.
    int width = window->Right - window->Left;
    // The upper width of 81 leads to a wrap width of 80, the most _WemWrapText accepts. A window
    // outside these limits is not drawn.
    if (rows < 1 || rows > 50 || width < 2 || width > 81) return;
    auto* text = static_cast<char*>(KopAllocateMemory(BOX_FORMAT_SIZE, __FILE__, __LINE__));
    if (text == nullptr) return;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, BOX_FORMAT_SIZE, format, arguments);
    va_end(arguments);
    BoxLines lines;
    if (lines.Allocate(static_cast<uint32_t>(rows), static_cast<uint32_t>(width))) {
        uint8_t count = 0;
        _WemWrapText(text, lines.Lines, &count, nullptr, static_cast<uint32_t>(rows), static_cast<uint32_t>(width - 1));
        window->Fill = 1;
        WemDrawWindow(window);
        for (uint32_t index = 0; index < count; index++) {
            WemPrintAt(static_cast<uint8_t>(window->Top + 1 + index), static_cast<uint8_t>(window->Left + 1), "%s",
                       lines.Lines[index]);
        }
    }
    KopFreeMemory(text, __FILE__, __LINE__);
}

namespace {

struct BoxButtonRow {
    const char* Text;
    uint32_t Value;
};

// The buttons of a box type, at most three.
uint32_t BoxButtons(uint32_t type, BoxButtonRow* buttons) {
    // Each label is exactly ten characters, and the button row relies on that when it places the
    // buttons ten columns apart.
    static const BoxButtonRow ok{"    OK    ", WEM_BUTTON_OK};
    static const BoxButtonRow cancel{"  CANCEL  ", WEM_BUTTON_CANCEL};
    static const BoxButtonRow yes{"    YES   ", WEM_BUTTON_YES};
    static const BoxButtonRow no{"    NO    ", WEM_BUTTON_NO};
    static const BoxButtonRow abort{"  ABORT   ", WEM_BUTTON_ABORT};
    static const BoxButtonRow retry{"  RETRY   ", WEM_BUTTON_RETRY};
    switch (type) {
    case WEM_BOX_OK_CANCEL:
    case WEM_BOX_INPUT_TEXT:
    case WEM_BOX_INPUT_DIGITS: buttons[0] = ok; buttons[1] = cancel; return 2;
    case WEM_BOX_YES_NO: buttons[0] = yes; buttons[1] = no; return 2;
    case WEM_BOX_YES_NO_CANCEL: buttons[0] = yes; buttons[1] = no; buttons[2] = cancel; return 3;
    case WEM_BOX_ABORT_RETRY: buttons[0] = abort; buttons[1] = retry; return 2;
    case WEM_BOX_ABORT_RETRY_CANCEL: buttons[0] = abort; buttons[1] = retry; buttons[2] = cancel; return 3;
    // A plain OK box and any type not listed above get the single OK button.
    default: buttons[0] = ok; return 1;
    }
}

// Cuts the text to size - 1 characters and always terminates it, so size must be at least 1.
// strnlen stops at that limit and does not need a terminator within it.
void BoxCopyText(char* target, const char* text, size_t size) {
    size_t length = strnlen(text, size - 1);
    std::memcpy(target, text, length);
    target[length] = 0;
}

}  // namespace

void _WemMessageBoxSelectAction(WEM_CONTROL* control) {
    // The answer is stored before the focus is given up, because _WemRunMessageBoxButtons reads
    // Global_Response as soon as the controls are done.
    Global_Response = control->Value;
    control->LostFocus(control);
}

void _WemMessageBoxEscAction(WEM_CONTROL* control) {
    // Escape counts as CANCEL even in a box that has no such button, so callers of a YES/NO box
    // must be ready for a third answer.
    Global_Response = WEM_BUTTON_CANCEL;
    control->LostFocus(control);
}

uint32_t _WemRunMessageBoxButtons(uint32_t type, uint8_t row, uint8_t column, uint8_t width, uint32_t foreground,
                                  uint32_t background, char* result, uint32_t result_size) {
    // Three are enough for either kind of box: up to three buttons, or the input field and its two
    // buttons.
    auto* controls = static_cast<WEM_CONTROL*>(KopAllocateMemory(3 * sizeof(WEM_CONTROL), __FILE__, __LINE__));
    // Returns what the caller put there beforehand; _WemShowMessageBox sets CANCEL for this
    // purpose.
    if (controls == nullptr) return Global_Response;
    bool input = type == WEM_BOX_INPUT_TEXT || type == WEM_BOX_INPUT_DIGITS;
    BoxButtonRow rows[3];
    uint32_t count = BoxButtons(type, rows);
    // The field takes slot 0 in an input box, so that it is drawn first and gets the focus first.
    WEM_CONTROL* buttons = input ? controls + 1 : controls;
    WEM_CONTROL* field = input ? controls : nullptr;
    uint8_t button_row = input ? static_cast<uint8_t>(row + 2) : row;
    // Centres the row of buttons. For two buttons in a width of 24 the first starts 2 columns in
    // and the second 12.
    uint8_t start = static_cast<uint8_t>(column + (width - 10 * count) / 2);
    for (uint32_t index = 0; index < count; index++) {
        WEM_CONTROL* button = &buttons[index];
        WemInitializeControl(button, WEM_CONTROL_SELECTABLE, 1);
        BoxCopyText(button->Text, rows[index].Text, sizeof(button->Text));
        button->Value = rows[index].Value;
        button->Row = button_row;
        button->Column = static_cast<uint8_t>(start + 10 * index);
        button->Foreground = foreground;
        button->Background = background;
        button->SelectAction = _WemMessageBoxSelectAction;
        button->EscapeAction = _WemMessageBoxEscAction;
        if (index > 0) {
            buttons[index - 1].Right = button;
            button->Left = &buttons[index - 1];
        }
    }
    if (field != nullptr) {
        WemInitializeControl(field, type == WEM_BOX_INPUT_TEXT ? WEM_CONTROL_EDIT : WEM_CONTROL_EDIT_DECIMAL, 1);
        field->Background = field->FocusBackground;
        field->Flags |= 1;
        // Together with the column offset below, this leaves one blank column on either side of
        // the field.
        field->Width = static_cast<uint8_t>(width - 2);
        field->Row = row;
        field->Column = static_cast<uint8_t>(column + 1);
        BoxCopyText(field->Text, result != nullptr ? result : "", sizeof(field->Text));
        field->EscapeAction = _WemMessageBoxEscAction;
        // Right and Down lead from the field to the first button, and Up leads back from both.
        // Index 1 is valid because the input types have two buttons.
        field->Right = &buttons[0];
        field->Down = &buttons[0];
        buttons[0].Left = field;
        buttons[0].Up = field;
        buttons[1].Up = field;
    }
    for (uint32_t index = 0; index < count + (input ? 1 : 0); index++) controls[index].Draw(&controls[index]);
    // Returns when the user is finished; from then on Global_Response holds the answer.
    controls[0].GotFocus(&controls[0]);
    // The typed text is copied on OK alone, so any other ending leaves the result buffer as it
    // was. It has to happen before the controls are freed, since the text lives in them.
    if (input && Global_Response == WEM_BUTTON_OK && result != nullptr && result_size != 0) {
        BoxCopyText(result, field->Text, result_size);
    }
    KopFreeMemory(controls, __FILE__, __LINE__);
    return Global_Response;
}

// Lays out and runs the box but leaves the screen and the colours changed. Saving them before and
// restoring them after is up to the caller, as WemMessageBox and WemInputBox do.
uint32_t _WemShowMessageBox(const char* text, uint32_t type, uint32_t color_kind, bool input, char* result,
                            uint32_t result_size) {
    // A box that ends without a button (a function key in its field) reports CANCEL, never the
    // answer of an earlier box.
    Global_Response = WEM_BUTTON_CANCEL;
    BoxLines lines;
    if (!lines.Allocate(BoxMaxLines(), BOX_LINE_SIZE)) {
        KopDebugPrint(BOX_ERROR_DEBUG_MASK, "Error: Memory allocation for GUI object failed!");
        return WEM_BUTTON_CANCEL;
    }
    uint8_t count = 0, widest = 0;
    _WemWrapText(text, lines.Lines, &count, &widest, BoxMaxLines(), BOX_MAX_WIDTH);
    uint32_t area;
    if (input) {
        // An input box takes the full width whatever its prompt, to give the field as much space
        // as possible.
        area = BOX_MAX_WIDTH;
    } else if (type == WEM_BOX_YES_NO_CANCEL && widest < 30) {
        // Three buttons of ten columns need 30, so a short question does not make this box
        // narrower than its buttons.
        area = 30;
    } else if (type == WEM_BOX_OK && widest <= 9) {
        // A lone OK button fits into 10 columns. A text of 9 gives an area of 10, while one of 10
        // to 19 falls through to 20.
        area = 10;
    } else if (widest < 20) {
        area = 20;
    } else {
        area = widest;
    }
    const WEM_COLOR_SCHEME* scheme = WemGetColorScheme();
    WEM_COLOR_PAIR border{scheme->BorderBackground, scheme->BorderForeground};
    WEM_COLOR_PAIR text_colors{scheme->Background, scheme->Foreground};
    WEM_WINDOW window{};
    window.Fill = 1;
    window.FillColor = color_kind == WEM_BOX_COLOR_RED     ? WEM_COLOR_RED
                       : color_kind == WEM_BOX_COLOR_BROWN ? WEM_COLOR_BROWN
                                                           : scheme->Background;
    window.Shadow = scheme->Shadow;
    window.BorderColors = &border;
    // The extra 3 columns make space for the frame to the left of the text. An area of 20 gives
    // Left 27, with Right at 53 for a panel and 51 without.
    window.Left = static_cast<uint8_t>((80 - area) / 2 - 3);
    window.Top = static_cast<uint8_t>((Global_MaxRows - count - 7) / 2);
    // The input field needs two more rows, its own and a blank one before the buttons, which
    // matches the row + 2 used when the buttons are placed.
    uint32_t h = window.Top + count + (input ? 2u : 0u);
    if (scheme->Panel) {
        window.Right = static_cast<uint8_t>(window.Left + area + 6);
        window.Bottom = static_cast<uint8_t>(h + 7);
        text_colors = {scheme->PanelBackground, scheme->PanelForeground};
    } else {
        window.Right = static_cast<uint8_t>(window.Left + area + 4);
        window.Bottom = static_cast<uint8_t>(h + 5);
    }
    // The window holds a pointer to text_colors, so the panel colours must be assigned before the
    // window is drawn.
    window.PanelColors = &text_colors;
    WemDrawWindow(&window);
    WemSetForegroundColor(text_colors.Foreground);
    WemSetBackgroundColor(text_colors.Background);
    for (uint32_t index = 0; index < count; index++) {
        WemPrintAt(static_cast<uint8_t>(window.Top + 2 + index), static_cast<uint8_t>(window.Left + 2), "%s",
                   lines.Lines[index]);
    }
    // The controls start one blank row below the text: with Top 8 and one line, the text is on row
    // 10 and the buttons on row 12.
    return _WemRunMessageBoxButtons(type, static_cast<uint8_t>(window.Top + count + 3),
                                    static_cast<uint8_t>(window.Left + 2),
                                    static_cast<uint8_t>(window.Right - window.Left - 4), text_colors.Foreground,
                                    text_colors.Background, result, result_size);
}

// Blocks until the box is answered and returns the button's value. A null text returns
// WEM_BOX_NO_TEXT without drawing anything. Cursor, colours and screen are all put back, so a
// caller can go on printing where it stopped.
uint32_t WemMessageBox(const char* text, uint32_t type, uint32_t color_kind) {
    if (text == nullptr) return WEM_BOX_NO_TEXT;
    uint8_t row = 0, column = 0;
    WemGetCursorPosition(&row, &column);
    uint32_t foreground = WemGetForegroundColor();
    uint32_t background = WemGetBackgroundColor();
    WemSaveScreen(Global_EventBoxScreen);
    uint32_t response = _WemShowMessageBox(text, type, color_kind, false, nullptr, 0);
    WemRestoreScreen(Global_EventBoxScreen);
    WemSetForegroundColor(foreground);
    WemSetBackgroundColor(background);
    // The cursor is set after the screen has been restored, so that redrawing cannot leave it
    // somewhere else.
    WemGotoRowColumn(row, column);
    return response;
}

namespace {

// Consumes the argument list; va_end remains with the function that started it. If the buffer
// cannot be allocated, no box appears and the caller is not told.
void BoxShowFormatted(uint32_t color_kind, const char* format, va_list arguments) {
    auto* text = static_cast<char*>(KopAllocateMemory(BOX_FORMAT_SIZE, __FILE__, __LINE__));
    if (text == nullptr) return;
    std::vsnprintf(text, BOX_FORMAT_SIZE, format, arguments);
    WemMessageBox(text, WEM_BOX_OK, color_kind);
    KopFreeMemory(text, __FILE__, __LINE__);
}

}  // namespace

// The first argument is a printf format, so text from elsewhere that may contain '%' has to go
// through "%s".
void WemShowMessage(const char* format, ...) {
    if (format == nullptr) return;
    va_list arguments;
    va_start(arguments, format);
    BoxShowFormatted(WEM_BOX_COLOR_SCHEME, format, arguments);
    va_end(arguments);
}

void WemShowError(const char* format, ...) {
    if (format == nullptr) return;
    va_list arguments;
    va_start(arguments, format);
    BoxShowFormatted(WEM_BOX_COLOR_RED, format, arguments);
    va_end(arguments);
}

// Returns a static buffer that the next call overwrites, so a caller that needs the text for
// longer must copy it. With any_text at 0 the field is a decimal one.
char* WemInputBox(const char* prompt, const char* initial, uint32_t any_text, uint32_t color_kind) {
    static char result[BOX_INPUT_SIZE];
    // The buffer carries the text both ways: the initial text, cut to 79 characters, goes into the
    // field, and the edited text comes back on OK.
    BoxCopyText(result, initial != nullptr ? initial : "", sizeof(result));
    uint32_t foreground = WemGetForegroundColor();
    uint32_t background = WemGetBackgroundColor();
    WemSaveScreen(Global_EventBoxScreen);
    uint32_t type = any_text ? WEM_BOX_INPUT_TEXT : WEM_BOX_INPUT_DIGITS;
    uint32_t response =
        _WemShowMessageBox(prompt != nullptr ? prompt : "", type, color_kind, true, result, sizeof(result));
    // Clears the initial text, which is still in the buffer after a cancel. An empty string
    // therefore means either a cancel or an OK on an empty field.
    if (response != WEM_BUTTON_OK) result[0] = 0;
    WemRestoreScreen(Global_EventBoxScreen);
    WemSetForegroundColor(foreground);
    WemSetBackgroundColor(background);
    return result;
}

// Buffer screens: a caller's buffer as a grid of hexadecimal cells with address labels, paged when
// it needs more than 16 rows, edited in place through the hex pop-ups, reverted, committed, saved
// to a text file; and the raw PCI and PCI Express configuration-space screens built on it.

#include <cstdio>
#include <cstring>

#include "kopdebug.h"
#include "kopmemory.h"
#include "koppci.h"
#include "wem_i.h"

// The screen record of one buffer screen call.
struct WEM_BUFFER_SCREEN {
    // Sized for the format "[ %.75s ]": two characters on each side of at most 75 from the caller,
    // plus the terminator, make exactly 80.
    char Title[80];
    // Pointers into CellStore by screen row and column. The same controls serve each page; paging
    // only changes which element a cell shows.
    WEM_CONTROL* Cells[WEM_SCREEN_MAX_ROWS][WEM_SCREEN_COLUMNS];
    WEM_CONTROL F5, F6, F7, Escape, PageDown, PageUp, Key;
    WEM_CALLBACK_KEY* CallbackKey;
    // The caller's own memory, not a copy. Edits land here at once, so leaving without saving has
    // to copy the old contents back from Copy.
    uint8_t* Data;
    WEM_WINDOW Window;
    uint32_t Rows;
    // Index of the element in the top left cell, counted in elements and not bytes. Paging moves
    // it; it stays below Count.
    uint32_t Start;
    // Added to Start when labels are computed, also in elements. It shifts the printed addresses
    // only and never affects which data is read.
    uint32_t Base;
    // The answer handed back to the caller. It becomes 1 only on the F6 path, through
    // _WemCheckBufferScreenChanges.
    uint8_t Changed;
    uint8_t Paged;
    // Set-up values the page drawing and the key loop share.
    uint32_t Count;
    uint32_t Bits;
    // Bits 0-4 hold the label digits, bits 5-6 the label units, 0x80 adds an address before each
    // further 32-bit cell, bits 8-12 hold the cells per row, 0x2000 centers the window and 0x4000
    // adds a character column to byte screens.
    uint32_t Flags;
    uint32_t PerRow;
    // Minimum hex digits of a row label: 2, 3, 4 or 8. The column arithmetic depends on it, so
    // label width and cell positions move together.
    uint32_t Digits;
    uint8_t ReadOnly;
    // Snapshot of the whole buffer taken before the first edit, owned by the screen. F5 and Escape
    // restore from it.
    uint8_t* Copy;
    // One allocation holding the controls of all rows, so a single free releases them.
    WEM_CONTROL* CellStore;
};

// The control the key loop gives focus to on its next pass. Handlers store the control they ran
// for, which keeps the focus in place after a pop-up or a key.
WEM_CONTROL* Global_WemBufferScreen_Control;

namespace {

// Action codes read by the key loop. Each is 0xF100 plus the action number that BufFuncKeyAction
// receives, so a button and its function key arrive as the same code: action 0x13 becomes 0xF113,
// the code BufPageDownAction also posts.
constexpr uint16_t kBufEscape = 0xF102;
constexpr uint16_t kBufF5 = 0xF10B;
constexpr uint16_t kBufF6 = 0xF10C;
constexpr uint16_t kBufF7 = 0xF10D;
constexpr uint16_t kBufF9 = 0xF10F;
constexpr uint16_t kBufF10 = 0xF110;
constexpr uint16_t kBufPageDown = 0xF113;
constexpr uint16_t kBufPageUp = 0xF114;
// A buffer needing more rows than this is paged. It is also the row count of a page unless the
// caller passes its own.
constexpr uint32_t kBufPageRows = 16;
constexpr uint32_t kBufDebugFailures = 0x800000;

uint32_t BufElementBytes(const WEM_BUFFER_SCREEN* screen) { return screen->Bits / 8; }

// Copies only the element's bytes into a zeroed 64-bit value, which gives the right number on a
// little-endian machine and needs no alignment. The index is widened before the multiplication so
// that a large offset does not wrap at 32 bits.
uint64_t BufReadElement(const uint8_t* data, uint32_t bytes, uint32_t index) {
    uint64_t value = 0;
    std::memcpy(&value, data + static_cast<size_t>(index) * bytes, bytes);
    return value;
}

// The precision pads with zeros to the full element width, so an 8-bit 5 becomes "05". The text
// therefore fills the cell's Width exactly, which the pop-up relies on when it picks the store
// size.
void BufFormatElement(char* text, size_t size, uint32_t bits, uint64_t value, bool left_aligned) {
    switch (bits) {
    case 8: std::snprintf(text, size, left_aligned ? "%-2.2X" : "%2.2X", static_cast<unsigned>(value)); break;
    case 16: std::snprintf(text, size, left_aligned ? "%-4.4X" : "%4.4X", static_cast<unsigned>(value)); break;
    case 32: std::snprintf(text, size, left_aligned ? "%-8.8X" : "%8.8X", static_cast<unsigned>(value)); break;
    default: std::snprintf(text, size, "%016llX", static_cast<unsigned long long>(value)); break;
    }
}

// Handlers do no work themselves. They leave a code and a control in the two globals, and the loop
// in _WemShowBufferScreen acts once GotFocus has returned.
void BufButtonFocus(WEM_CONTROL* control, uint16_t action) {
    Global_WemHelperGlobalAction = action;
    Global_WemBufferScreen_Control = control;
}

void BufF5Action(WEM_CONTROL* control) { BufButtonFocus(control, kBufF5); }
void BufF6Action(WEM_CONTROL* control) { BufButtonFocus(control, kBufF6); }
void BufF7Action(WEM_CONTROL* control) { BufButtonFocus(control, kBufF7); }
void BufPageDownAction(WEM_CONTROL* control) { BufButtonFocus(control, kBufPageDown); }
void BufPageUpAction(WEM_CONTROL* control) { BufButtonFocus(control, kBufPageUp); }
void BufEscapeAction(WEM_CONTROL* control) { BufButtonFocus(control, kBufEscape); }

void BufCallbackKeyAction(WEM_CONTROL* control) {
    auto* key = static_cast<WEM_CALLBACK_KEY*>(control->Owner);
    // Subtracting 0xF00 and cutting to 16 bits equals adding 0xF100, the form the key loop
    // compares with. A Key of 4 gives 0xF104 either way. Without an owner the code is 0, which the
    // loop treats as no action.
    BufButtonFocus(control, static_cast<uint16_t>(key != nullptr ? key->Key - 0xF00 : 0));
}

void BufFuncKeyAction(WEM_CONTROL* control, uint32_t action) {
    BufButtonFocus(control, static_cast<uint16_t>(0xF100 + action));
}

// Buttons get the same escape and function key handlers as the cells, so those keys work the same
// way wherever the focus is.
void BufInitButton(WEM_CONTROL* button, const char* text, uint8_t row, uint8_t column, uint8_t width,
                   WEM_CONTROL_OPERATION select) {
    WemInitializeControl(button, WEM_CONTROL_SELECTABLE, 1);
    std::snprintf(button->Text, sizeof(button->Text), "%s", text);
    button->Row = row;
    button->Column = column;
    button->Width = width;
    button->Foreground = WemGetSchemeHotKeyForeground();
    button->EscapeAction = _WemBufScreenControlEscapeAction;
    button->FuncKeyAction = BufFuncKeyAction;
    button->SelectAction = select;
}

// Digits is a minimum, not a limit: a value of 0x100 on a two-digit screen still prints three
// digits.
void BufPrintLabel(const WEM_BUFFER_SCREEN* screen, uint8_t row, uint8_t column, uint32_t value) {
    switch (screen->Digits) {
    case 2: WemPrintAt(row, column, "0x%2.2X", value); break;
    case 3: WemPrintAt(row, column, "0x%3.3X", value); break;
    case 4: WemPrintAt(row, column, "0x%4.4X", value); break;
    default: WemPrintAt(row, column, "0x%8.8X", value); break;
    }
}

uint32_t BufRowLabel(const WEM_BUFFER_SCREEN* screen, uint32_t row) {
    uint32_t units = (screen->Flags >> 5) & 3;
    uint32_t bytes = BufElementBytes(screen);
    // Units 0 labels rows by byte address. With 32-bit elements, four per row, Start 64 and Base
    // 0, row 1 is 64 * 4 + 1 * 4 * 4 = 272, printed as 0x110.
    if (units == 0) return (screen->Start + screen->Base) * bytes + row * bytes * screen->PerRow;
    // Units 1 labels rows by element index; the same row 1 would be 64 + 4 = 68, or 0x44.
    if (units == 1) return screen->Start + screen->Base + row * screen->PerRow;
    return screen->Start + screen->Base + row * (screen->PerRow / 2);
}

uint32_t BufCellColumn(const WEM_BUFFER_SCREEN* screen, uint32_t c) {
    uint32_t left = screen->Window.Left;
    // The label starts at left + 1 and takes "0x" plus Digits characters. One blank column
    // follows, which puts the first cell at left + Digits + 4.
    uint32_t base = left + screen->Digits + 4;
    switch (screen->Bits) {
    // Each step is the hex digits of one element plus one blank: 3, 5, 9 or 17 columns.
    case 8: return base + 3 * c;
    case 16: return base + 5 * c;
    // With 0x80 the step also has to hold the address printed by BufDrawPage. For four digits that
    // is 14 columns: address 4, blank 1, value 8, blank 1. Change this together with the address
    // column there and the width sum in _WemShowBufferScreen.
    case 32: return (screen->Flags & 0x80) ? base + c * (screen->Digits + 10) : base + 9 * c;
    default: return base + 17 * c;
    }
}

// Rebuilds the text of the cell at (r, c) from the element it shows.
void BufFillCell(WEM_BUFFER_SCREEN* screen, uint32_t r, uint32_t c) {
    // The cell's Changed flag is deliberately not touched here. Controls are reused across pages,
    // so clearing it while paging would lose the record of edits made on another page.
    WEM_CONTROL* cell = screen->Cells[r][c];
    uint32_t element = screen->Start + r * screen->PerRow + c;
    uint32_t bytes = BufElementBytes(screen);
    cell->UserValue = element;
    if (element < screen->Count) {
        cell->Visible = 1;
        // Points the cell straight at the element in the caller's buffer; the pop-up stores
        // through this pointer. It has to be refreshed whenever Start moves, or an edit would go
        // to an element of the previous page.
        cell->Owner = screen->Data + static_cast<size_t>(element) * bytes;
        // Read-only screens differ here: Enter on a cell only keeps the focus, so no edit can
        // start.
        cell->SelectAction = screen->ReadOnly ? _WemBufferScreenNoOp : _WemBufScreenHexEditControlPopUp;
        BufFormatElement(cell->Text, sizeof(cell->Text), screen->Bits, BufReadElement(screen->Data, bytes, element),
                         true);
    } else {
        // Past the buffer: hidden, and Enter does nothing.
        cell->Visible = 0;
        cell->Owner = nullptr;
        cell->SelectAction = _WemBufferScreenNoOp;
        cell->Text[0] = 0;
    }
}

// Draws the rows for the current Start and rebinds each cell on the way. Call it after changing
// Start and after BufDrawFrame, which clears the desktop.
void BufDrawPage(WEM_BUFFER_SCREEN* screen) {
    const uint32_t top = screen->Window.Top, left = screen->Window.Left;
    WemSetForegroundColor(WemGetSchemeForeground());
    WemSetBackgroundColor(WemGetSchemeBackground());
    for (uint32_t r = 0; r < screen->Rows; ++r) {
        uint8_t row = static_cast<uint8_t>(top + 2 + r);
        // Clear the row's interior first, so cells past the buffer leave no old text.
        WemPrintAt(row, static_cast<uint8_t>(left + 1), "%*s",
                   static_cast<int>(screen->Window.Right - screen->Window.Left - 1), "");
        uint32_t label = BufRowLabel(screen, r);
        BufPrintLabel(screen, row, static_cast<uint8_t>(left + 1), label);
        for (uint32_t c = 0; c < screen->PerRow; ++c) {
            BufFillCell(screen, r, c);
            WEM_CONTROL* cell = screen->Cells[r][c];
            // Column 0 is covered by the row label, and hidden cells past the end get no address.
            if (screen->Bits == 32 && (screen->Flags & 0x80) && c >= 1 && cell->Visible) {
                uint32_t units = (screen->Flags >> 5) & 3;
                // Byte addresses advance by the element size, other units by one. With a row label
                // of 0x100 in byte units, column 1 shows 0104.
                uint32_t address = label + c * (units == 0 ? BufElementBytes(screen) : 1);
                WemPrintAt(row, static_cast<uint8_t>(left + 3 + c * (screen->Digits + 10)), "%4.4X", address);
            }
            cell->Draw(cell);
        }
        if (screen->Bits == 8 && (screen->Flags & 0x4000)) {
            // The last byte cell ends at left + Digits + 3 * PerRow + 2, so the separator stands
            // after two blank columns.
            uint8_t column = static_cast<uint8_t>(left + screen->PerRow * 3 + screen->Digits + 5);
            WemPrintAt(row, column, "%c", static_cast<char>(0xB3));
            for (uint32_t c = 0; c < screen->PerRow; ++c) {
                uint32_t element = screen->Start + r * screen->PerRow + c;
                if (element >= screen->Count) break;
                uint8_t byte = screen->Data[element];
                // Bytes below 0x20 are control codes and could move the cursor or break the
                // layout, so a substitute character is shown for them.
                WemPrintAt(row, static_cast<uint8_t>(column + 2 + c), "%c", static_cast<char>(byte < 0x20 ? 0xFA : byte));
            }
        }
    }
}

}  // namespace

// Undoes all edits, on each page, by copying the whole snapshot back. Only cells flagged as
// changed are then redrawn. The copy has to come first because BufFillCell builds the text from
// Data.
void _WemRestoreBufferScreen(WEM_BUFFER_SCREEN* screen, uint32_t per_row) {
    if (screen == nullptr) return;
    std::memcpy(screen->Data, screen->Copy, static_cast<size_t>(screen->Count) * BufElementBytes(screen));
    for (uint32_t r = 0; r < screen->Rows; ++r) {
        for (uint32_t c = 0; c < per_row; ++c) {
            WEM_CONTROL* cell = screen->Cells[r][c];
            if (!cell->Changed) continue;
            cell->Changed = 0;
            BufFillCell(screen, r, c);
            cell->Draw(cell);
        }
    }
}

// Looks at cell flags, not data. Flags survive paging, so an edit made on an earlier page is still
// found. A value edited and then typed back also counts as changed.
void _WemCheckBufferScreenChanges(WEM_BUFFER_SCREEN* screen, uint32_t per_row) {
    if (screen == nullptr) return;
    for (uint32_t r = 0; r < screen->Rows; ++r) {
        for (uint32_t c = 0; c < per_row; ++c) {
            if (screen->Cells[r][c]->Changed) screen->Changed = 1;
        }
    }
}

// Writes the whole buffer, not just the visible page, one text line per screen row and without
// labels. The data is taken as it stands, including edits not yet committed.
void _WemSaveBufferScreenToFile(WEM_BUFFER_SCREEN* screen, uint32_t per_row) {
    if (screen == nullptr || per_row == 0) return;
    WemSaveScreen(Global_WemBufferScreenSnapshot);
    char name[80];
    const char* answer =
        WemInputBox("              Enter Legal File Name for this OS              ", "", 1, WEM_BOX_COLOR_SCHEME);
    std::snprintf(name, sizeof(name), "%s", answer);
    // The snapshot is put back before anything else happens, so the input box is gone when the
    // function returns or shows its error message.
    WemRestoreScreen(Global_WemBufferScreenSnapshot);
    // An empty name means there is nothing to write to, so no file is created.
    if (name[0] == 0) return;
    FILE* file = KopOpenFile(name, "w");
    if (file == nullptr) {
        WemMessageBox("Could not open file for writing", WEM_BOX_OK, WEM_BOX_COLOR_SCHEME);
        return;
    }
    uint32_t bytes = BufElementBytes(screen);
    for (uint32_t first = 0; first < screen->Count; first += per_row) {
        for (uint32_t c = 0; c < per_row; ++c) {
            uint32_t element = first + c;
            // The last line is filled up with zeros. Six bytes at four per row give a second line
            // of two real values followed by "00 00", so the file can hold more values than the
            // buffer.
            uint64_t value = element < screen->Count ? BufReadElement(screen->Data, bytes, element) : 0;
            char text[24];
            BufFormatElement(text, sizeof(text), screen->Bits, value, false);
            std::fprintf(file, c == 0 ? "%s" : " %s", text);
        }
        std::fputc('\n', file);
    }
    std::fclose(file);
}

namespace {

// Prints the static frame and prompts, then draws the buttons over the bracketed key names. It
// clears the desktop, so it has to run before BufDrawPage.
void BufDrawFrame(WEM_BUFFER_SCREEN* screen) {
    const uint8_t bottom = screen->Window.Bottom, left = screen->Window.Left;
    WemClearDesktop();
    WemDrawWindow(&screen->Window);
    WemSetForegroundColor(WemGetSchemeForeground());
    WemSetBackgroundColor(WemGetSchemeBackground());
    WemPrintAt(static_cast<uint8_t>(bottom - 3), static_cast<uint8_t>(left + 2),
               "[F5] - Refresh Screen  [ESC] - Exit No Save");
    WemPrintAt(static_cast<uint8_t>(bottom - 2), static_cast<uint8_t>(left + 2), "%s",
               screen->ReadOnly ? "                       [F7] - Save to File"
                                : "[F6] - Commit and Exit [F7] - Save to File");
    if (screen->CallbackKey != nullptr) {
        WemPrintAt(static_cast<uint8_t>(bottom - 3), static_cast<uint8_t>(left + 50), "%s", screen->CallbackKey->Label);
        // The description starts one blank after the label; the length is capped at 79, as it is
        // for the button's width.
        WemPrintAt(static_cast<uint8_t>(bottom - 3),
                   static_cast<uint8_t>(left + 51 + strnlen(screen->CallbackKey->Label, 79)), "%s",
                   screen->CallbackKey->Description);
    }
    if (screen->Paged) {
        WemPrintAt(static_cast<uint8_t>(bottom - 1), static_cast<uint8_t>(left + 2),
                   "[PGDN] - Page Down     [PGUP] - Page Up");
    }
    screen->F5.Draw(&screen->F5);
    if (!screen->ReadOnly) screen->F6.Draw(&screen->F6);
    screen->F7.Draw(&screen->F7);
    screen->Escape.Draw(&screen->Escape);
    if (screen->CallbackKey != nullptr) screen->Key.Draw(&screen->Key);
    if (screen->Paged) {
        screen->PageDown.Draw(&screen->PageDown);
        screen->PageUp.Draw(&screen->PageUp);
    }
}

// Places the buttons and links them for the arrow keys. Columns match the prompt text in
// BufDrawFrame: the first prompt on a line starts at left + 2 and the second 23 characters later,
// at left + 25. The cell pointers must already be set, because several links lead to the first
// cell.
void BufSetUpButtons(WEM_BUFFER_SCREEN* screen) {
    const uint8_t bottom = screen->Window.Bottom, left = screen->Window.Left;
    WEM_CONTROL* first = screen->Cells[0][0];
    const bool key = screen->CallbackKey != nullptr;
    BufInitButton(&screen->F5, "[F5]", static_cast<uint8_t>(bottom - 3), static_cast<uint8_t>(left + 2), 4, BufF5Action);
    BufInitButton(&screen->F6, "[F6]", static_cast<uint8_t>(bottom - 2), static_cast<uint8_t>(left + 2), 4, BufF6Action);
    BufInitButton(&screen->F7, "[F7]", static_cast<uint8_t>(bottom - 2), static_cast<uint8_t>(left + 25), 4, BufF7Action);
    BufInitButton(&screen->Escape, "[ESC]", static_cast<uint8_t>(bottom - 3), static_cast<uint8_t>(left + 25), 5,
                  BufEscapeAction);
    BufInitButton(&screen->PageDown, "[PGDN]", static_cast<uint8_t>(bottom - 1), static_cast<uint8_t>(left + 2), 6,
                  BufPageDownAction);
    BufInitButton(&screen->PageUp, "[PGUP]", static_cast<uint8_t>(bottom - 1), static_cast<uint8_t>(left + 25), 6,
                  BufPageUpAction);
    if (key) {
        BufInitButton(&screen->Key, screen->CallbackKey->Label, static_cast<uint8_t>(bottom - 3),
                      static_cast<uint8_t>(left + 50), static_cast<uint8_t>(strnlen(screen->CallbackKey->Label, 79)),
                      BufCallbackKeyAction);
        screen->Key.Owner = screen->CallbackKey;
        // With a callback key the top line is a ring: F5, Escape, the callback button, then F5
        // again. Without it F5 and Escape simply lead to each other.
        screen->Key.Left = &screen->Escape;
        screen->Key.Right = &screen->F5;
    }
    // What lies below the F6 line: the page buttons if there are any, otherwise the grid.
    WEM_CONTROL* after_f6 = screen->Paged ? &screen->PageDown : first;
    screen->F5.Left = key ? &screen->Key : &screen->Escape;
    screen->F5.Right = &screen->Escape;
    // F6 is not drawn on a read-only screen, so the links pass it by; F7 then leads to itself
    // sideways.
    screen->F5.Down = screen->ReadOnly ? after_f6 : &screen->F6;
    screen->F6.Left = screen->F6.Right = &screen->F7;
    screen->F6.Up = &screen->F5;
    screen->F6.Down = after_f6;
    screen->F7.Left = screen->F7.Right = screen->ReadOnly ? &screen->F7 : &screen->F6;
    screen->F7.Up = &screen->Escape;
    screen->F7.Down = screen->Paged ? &screen->PageUp : first;
    screen->Escape.Left = &screen->F5;
    screen->Escape.Right = key ? &screen->Key : &screen->F5;
    screen->Escape.Down = &screen->F7;
    screen->PageDown.Left = screen->PageDown.Right = &screen->PageUp;
    screen->PageUp.Left = screen->PageUp.Right = &screen->PageDown;
    screen->PageDown.Up = screen->ReadOnly ? &screen->F7 : &screen->F6;
    screen->PageUp.Up = &screen->F7;
    screen->PageDown.Down = screen->PageUp.Down = first;
}

// Binds each cell to its place and neighbours. A cell at an edge links to itself, so the focus
// stops there instead of wrapping. Each pass writes only its own cell's links, so initializing the
// next cell cannot undo them.
void BufSetUpCells(WEM_BUFFER_SCREEN* screen) {
    for (uint32_t r = 0; r < screen->Rows; ++r) {
        for (uint32_t c = 0; c < screen->PerRow; ++c) {
            WEM_CONTROL* cell = screen->Cells[r][c];
            WemInitializeControl(cell, WEM_CONTROL_SELECTABLE, 1);
            cell->Row = static_cast<uint8_t>(screen->Window.Top + 2 + r);
            cell->Column = static_cast<uint8_t>(BufCellColumn(screen, c));
            cell->Width = static_cast<uint8_t>(WemBitsToHexDigits(screen->Bits));
            cell->EscapeAction = _WemBufScreenControlEscapeAction;
            cell->FuncKeyAction = BufFuncKeyAction;
            cell->Foreground = WemGetSchemeHotKeyForeground();
            cell->Left = screen->Cells[r][c == 0 ? 0 : c - 1];
            cell->Right = screen->Cells[r][c + 1 < screen->PerRow ? c + 1 : c];
            cell->Up = screen->Cells[r == 0 ? 0 : r - 1][c];
            cell->Down = screen->Cells[r + 1 < screen->Rows ? r + 1 : r][c];
        }
    }
    // The grid joins the buttons only in column 0: down from the last row goes to F5, and up from
    // the first goes to the lowest left button in use. This follows the loop because it overrides
    // the edge links set there. With a single row both ends are the same cell.
    WEM_CONTROL* first = screen->Cells[0][0];
    WEM_CONTROL* last_row_first = screen->Cells[screen->Rows - 1][0];
    last_row_first->Down = &screen->F5;
    screen->F5.Up = screen->Escape.Up = last_row_first;
    WEM_CONTROL* above = screen->Paged ? &screen->PageDown : (screen->ReadOnly ? &screen->F5 : &screen->F6);
    first->Up = above;
    above->Down = first;
}

}  // namespace

// Select handler for cells that cannot be edited. It posts no action, so the key loop just gives
// the same cell the focus again.
void _WemBufferScreenNoOp(WEM_CONTROL* control) { Global_WemBufferScreen_Control = control; }

// Rounds up to whole digits: 8 bits give 2, 9 give 3, 64 give 16. Sizes of 256 bits or more give
// 0.
uint32_t WemBitsToHexDigits(uint32_t bits) { return bits < 256 ? (bits + 3) / 4 : 0; }

// Edits the cell's text in place and, if it differs afterwards, stores the value in the caller's
// buffer at once. Nothing waits for F6; the screen's snapshot is what makes the edit reversible.
void _WemBufScreenHexEditControlPopUp(WEM_CONTROL* control) {
    if (control == nullptr) return;
    char copy[WEM_CONTROL_TEXT_SIZE];
    std::memcpy(copy, control->Text, sizeof(copy));
    copy[sizeof(copy) - 1] = 0;
    _WemHexEditPopUp(control->Text, control->Width, 1);
    if (std::strcmp(copy, control->Text) != 0) {
        control->Changed = 1;
        uint64_t value = WemHexTextToValue(control->Text);
        if (control->Owner != nullptr) {
            // Width is in hex digits, so 2, 4, 8 and 16 stand for 1, 2, 4 and 8 bytes. Only that
            // many bytes are written, leaving the neighbours intact, and memcpy allows an
            // unaligned owner.
            switch (control->Width) {
            case 2: *static_cast<uint8_t*>(control->Owner) = static_cast<uint8_t>(value); break;
            case 4: {
                uint16_t word = static_cast<uint16_t>(value);
                std::memcpy(control->Owner, &word, sizeof(word));
                break;
            }
            case 8: {
                uint32_t dword = static_cast<uint32_t>(value);
                std::memcpy(control->Owner, &dword, sizeof(dword));
                break;
            }
            case 16: std::memcpy(control->Owner, &value, sizeof(value)); break;
            default: break;
            }
        }
    }
    control->Draw(control);
    Global_WemBufferScreen_Control = control;
}

// Runs one screen from set-up to release and returns only when the user leaves. count, base and
// start are in elements. Bad parameters are refused before anything is allocated, and each failed
// allocation frees what came before it.
uint32_t _WemShowBufferScreen(void* buffer, uint32_t count, uint32_t base, uint32_t start, WEM_CALLBACK_KEY* key,
                              uint32_t rows, uint8_t read_only, const char* title, uint32_t bits, uint32_t flags,
                              uint8_t* changed) {
    if (bits != 8 && bits != 16 && bits != 32 && bits != 64) return KOP_INVALID_PARAMETER;
    if (buffer == nullptr || count == 0) return KOP_INVALID_PARAMETER;
    uint32_t per_row = (flags >> 8) & 0x1F;
    // Without a count in the flags a row holds 16 bytes, 8 words, or 4 elements of the larger
    // sizes.
    if (per_row == 0) per_row = bits == 8 ? 16 : bits == 16 ? 8 : 4;
    uint32_t label_digits = flags & 0x1F;
    // Only 2, 3 and 4 are taken as given; other values, including 0, mean 8 digits.
    uint32_t digits = label_digits >= 2 && label_digits <= 4 ? label_digits : 8;
    // Cells times their column step, plus the label and margins. Four 32-bit cells with 8-digit
    // labels need 4 * 9 + 8 + 5 = 49 columns.
    uint32_t width = per_row * (bits == 8 ? 3 : bits == 16 ? 5 : bits == 32 ? 9 : 17) + digits + 5;
    if (bits == 32 && (flags & 0x80)) {
        // Room for the addresses before all cells but the first. Four cells with 4-digit labels
        // grow from 45 to 45 + 5 * 3 = 60. This layout is refused when too wide, while others are
        // cut to 79.
        width += (digits + 1) * (per_row - 1);
        if (width > 77) return KOP_INVALID_PARAMETER;
    }
    if (bits == 8 && (flags & 0x4000)) width += per_row + 4;
    if (width > 79) width = 79;
    // The longest standard prompt line is 43 characters from left + 2, so it ends at left + 44. A
    // width of 46 keeps it inside the right border.
    if (width < 46) width = 46;
    auto* screen = static_cast<WEM_BUFFER_SCREEN*>(KopAllocateMemory(sizeof(WEM_BUFFER_SCREEN), __FILE__, __LINE__));
    if (screen == nullptr) return WEM_ALLOCATION_FAILED;
    std::memset(screen, 0, sizeof(*screen));
    const size_t bytes = static_cast<size_t>(count) * (bits / 8);
    screen->Copy = static_cast<uint8_t*>(KopAllocateMemory(static_cast<uint32_t>(bytes), __FILE__, __LINE__));
    if (screen->Copy == nullptr) {
        KopFreeMemory(screen, __FILE__, __LINE__);
        return WEM_ALLOCATION_FAILED;
    }
    std::memcpy(screen->Copy, buffer, bytes);
    screen->Data = static_cast<uint8_t*>(buffer);
    screen->Count = count;
    screen->Bits = bits;
    screen->Flags = flags;
    screen->PerRow = per_row;
    screen->Digits = digits;
    screen->ReadOnly = read_only;
    screen->Base = base;
    // A start past the end falls back to the first element, which keeps Start below Count.
    screen->Start = start < count ? start : 0;
    screen->CallbackKey = key;
    if (title == nullptr) {
        std::snprintf(screen->Title, sizeof(screen->Title), "[ Memory Buffer ]");
    } else {
        std::snprintf(screen->Title, sizeof(screen->Title), "[ %.75s ]", title);
    }
    // Rounded up, so a partly filled last row counts: 100 bytes at 16 per row need 7 rows.
    uint32_t needed = (count + per_row - 1) / per_row;
    screen->Rows = needed < kBufPageRows ? needed : kBufPageRows;
    screen->Paged = needed > kBufPageRows ? 1 : 0;
    // A row count from the caller replaces the computed one. Rows beyond the data are possible;
    // their cells are hidden.
    if (rows != 0) screen->Rows = rows;
    if (screen->Rows > WEM_SCREEN_MAX_ROWS) {
        KopDebugPrint(kBufDebugFailures, "Error: WEM screen rows %d > maximum %d. Some controls are not visible!",
                      static_cast<int>(screen->Rows), static_cast<int>(WEM_SCREEN_MAX_ROWS));
        // Cells has only this many rows, so the limit must hold before the pointers are filled in
        // below.
        screen->Rows = WEM_SCREEN_MAX_ROWS;
    }
    const uint32_t cells = screen->Rows * per_row;
    screen->CellStore = static_cast<WEM_CONTROL*>(
        KopAllocateMemory(static_cast<uint32_t>(cells * sizeof(WEM_CONTROL)), __FILE__, __LINE__));
    if (screen->CellStore == nullptr) {
        KopFreeMemory(screen->Copy, __FILE__, __LINE__);
        KopFreeMemory(screen, __FILE__, __LINE__);
        return WEM_ALLOCATION_FAILED;
    }
    for (uint32_t r = 0; r < screen->Rows; ++r) {
        for (uint32_t c = 0; c < per_row; ++c) screen->Cells[r][c] = &screen->CellStore[r * per_row + c];
    }
    WEM_WINDOW& window = screen->Window;
    if (flags & 0x2000) {
        // Centers the grid in the rows left over by the frame and prompts. With 16 rows and a
        // limit of 19, Top is 1. Without the centering flag, Top and Left stay 0 from the cleared
        // record.
        int top = (static_cast<int>(Global_MaxRows == 50 ? 44 : 19) - static_cast<int>(screen->Rows)) / 2;
        window.Top = static_cast<uint8_t>(top > 0 ? top : 0);
        window.Left = static_cast<uint8_t>((80 - width) / 2);
    }
    window.Right = static_cast<uint8_t>(window.Left + width);
    // The grid starts at Top + 2. After it come a blank row, three prompt lines and the border,
    // hence Rows + 6.
    window.Bottom = static_cast<uint8_t>(window.Top + screen->Rows + 6);
    window.UseScheme = 1;
    window.Title = screen->Title;

    // Order matters: the buttons are initialized first, then BufSetUpCells adds their links into
    // the grid, and the frame is drawn before the page because it clears the desktop.
    BufSetUpButtons(screen);
    BufSetUpCells(screen);
    BufDrawFrame(screen);
    BufDrawPage(screen);
    Global_WemBufferScreen_Control = screen->Cells[0][0];
    const uint32_t page = per_row * screen->Rows;
    for (bool leave = false; !leave;) {
        // Cleared on each pass, so a control that returns without posting an action does not
        // repeat the previous one.
        Global_WemHelperGlobalAction = 0;
        WEM_CONTROL* focus = Global_WemBufferScreen_Control;
        focus->GotFocus(focus);
        uint32_t action = Global_WemHelperGlobalAction;
        switch (action) {
        case kBufEscape:
            // Escape puts the original contents back before leaving, so the caller's buffer is as
            // it was and changed is reported as 0.
            _WemRestoreBufferScreen(screen, per_row);
            screen->Changed = 0;
            leave = true;
            break;
        case kBufF5:
            _WemRestoreBufferScreen(screen, per_row);
            screen->Changed = 0;
            break;
        case kBufF6:
            // The data is already in the caller's buffer; committing only has to find out whether
            // there was an edit.
            _WemCheckBufferScreenChanges(screen, per_row);
            leave = true;
            break;
        case kBufF7: _WemSaveBufferScreenToFile(screen, per_row); break;
        case kBufF9:
        case kBufPageDown:
            if (!screen->Paged) break;
            screen->Start += page;
            // Paging past the end wraps to the first page. With 1024 elements and 64 per page,
            // Start 960 becomes 1024 and then 0.
            if (screen->Start >= count) screen->Start = 0;
            // The page key moves the focus to its button, while F9 leaves it on the control where
            // it was pressed. F10 and page up are split the same way.
            if (action == kBufPageDown) Global_WemBufferScreen_Control = &screen->PageDown;
            BufDrawPage(screen);
            break;
        case kBufF10:
        case kBufPageUp:
            if (!screen->Paged) break;
            // A page larger than the buffer would go below the first element: the first page then.
            if (screen->Start >= page) {
                screen->Start -= page;
            } else {
                // Going up from the first page shows the last full page: 1024 elements with 64 per
                // page give 960.
                screen->Start = count > page ? count - page : 0;
            }
            if (action == kBufPageUp) Global_WemBufferScreen_Control = &screen->PageUp;
            BufDrawPage(screen);
            break;
        default:
            // The callback key is known only at run time, so it cannot be a case label. The cast
            // keeps the comparison in 16 bits, like the posted code.
            if (key != nullptr && action == static_cast<uint16_t>(0xF100 + key->Key)) {
                if (key->Callback != nullptr) key->Callback(key);
                // Read after the callback has returned, so the callback itself can decide whether
                // the screen closes.
                if (key->ExitAfterCallback) leave = true;
            }
            break;
        }
    }
    if (changed != nullptr) *changed = screen->Changed;
    // The cell store and the snapshot are reached through the record, so the record is freed last.
    // The caller's buffer is left alone.
    KopFreeMemory(screen->CellStore, __FILE__, __LINE__);
    KopFreeMemory(screen->Copy, __FILE__, __LINE__);
    KopFreeMemory(screen, __FILE__, __LINE__);
    return KOP_SUCCESS;
}

uint32_t WemShowBufferScreen(void* buffer, uint32_t count, uint32_t start, WEM_CALLBACK_KEY* key, uint32_t rows,
                             uint8_t read_only, const char* title, uint32_t bits, uint32_t flags, uint8_t* changed) {
    return _WemShowBufferScreen(buffer, count, 0, start, key, rows, read_only, title, bits, flags, changed);
}

namespace {
// No flags means 0: default cells per row, 8-digit byte addresses and a window in the top left
// corner.
uint32_t BufFlags(const uint32_t* flags) { return flags != nullptr ? *flags : 0; }
}  // namespace

// Since the elements are bytes, base is a plain byte address to be shown for the buffer's first
// element.
uint32_t WemShowByteBufferAtBase(void* buffer, uint32_t count, uint32_t base, uint32_t start, uint32_t rows,
                                 uint8_t read_only, const char* title, const uint32_t* flags, uint8_t* changed) {
    return _WemShowBufferScreen(buffer, count, base, start, nullptr, rows, read_only, title, 8, BufFlags(flags),
                                changed);
}
uint32_t WemShowByteBuffer(void* buffer, uint32_t count, uint32_t start, uint32_t rows, uint8_t read_only,
                           const char* title, const uint32_t* flags, uint8_t* changed) {
    return _WemShowBufferScreen(buffer, count, 0, start, nullptr, rows, read_only, title, 8, BufFlags(flags), changed);
}
uint32_t WemShowWordBuffer(void* buffer, uint32_t count, uint32_t start, uint32_t rows, uint8_t read_only,
                           const char* title, const uint32_t* flags, uint8_t* changed) {
    return _WemShowBufferScreen(buffer, count, 0, start, nullptr, rows, read_only, title, 16, BufFlags(flags), changed);
}
// As in the other typed variants, count and start are in elements: a count of 64 here covers 256
// bytes.
uint32_t WemShowDwordBuffer(void* buffer, uint32_t count, uint32_t start, uint32_t rows, uint8_t read_only,
                            const char* title, const uint32_t* flags, uint8_t* changed) {
    return _WemShowBufferScreen(buffer, count, 0, start, nullptr, rows, read_only, title, 32, BufFlags(flags), changed);
}
uint32_t WemShowQwordBuffer(void* buffer, uint32_t count, uint32_t start, uint32_t rows, uint8_t read_only,
                            const char* title, const uint32_t* flags, uint8_t* changed) {
    return _WemShowBufferScreen(buffer, count, 0, start, nullptr, rows, read_only, title, 64, BufFlags(flags), changed);
}
// The variants with a key add one caller-defined button and function key; the key record must stay
// valid until the call returns.
uint32_t WemShowByteBufferWithKey(void* buffer, uint32_t count, uint32_t start, WEM_CALLBACK_KEY* key,
                                  uint32_t rows, uint8_t read_only, const char* title, const uint32_t* flags,
                                  uint8_t* changed) {
    return _WemShowBufferScreen(buffer, count, 0, start, key, rows, read_only, title, 8, BufFlags(flags), changed);
}
uint32_t WemShowWordBufferWithKey(void* buffer, uint32_t count, uint32_t start, WEM_CALLBACK_KEY* key,
                                  uint32_t rows, uint8_t read_only, const char* title, const uint32_t* flags,
                                  uint8_t* changed) {
    return _WemShowBufferScreen(buffer, count, 0, start, key, rows, read_only, title, 16, BufFlags(flags), changed);
}
uint32_t WemShowDwordBufferWithKey(void* buffer, uint32_t count, uint32_t start, WEM_CALLBACK_KEY* key,
                                   uint32_t rows, uint8_t read_only, const char* title, const uint32_t* flags,
                                   uint8_t* changed) {
    return _WemShowBufferScreen(buffer, count, 0, start, key, rows, read_only, title, 32, BufFlags(flags), changed);
}
uint32_t WemShowQwordBufferWithKey(void* buffer, uint32_t count, uint32_t start, WEM_CALLBACK_KEY* key,
                                   uint32_t rows, uint8_t read_only, const char* title, const uint32_t* flags,
                                   uint8_t* changed) {
    return _WemShowBufferScreen(buffer, count, 0, start, key, rows, read_only, title, 64, BufFlags(flags), changed);
}

// Reads the 64 dwords (256 bytes) of configuration space, lets the user edit a copy in memory, and
// writes to the device only after F6.
void WemShowPciRawRegisters(KOP_DEVICE_LOCATION location, uint8_t read_only) {
    constexpr uint32_t dwords = 64;
    auto* values = static_cast<uint32_t*>(KopAllocateMemory(2 * dwords * sizeof(uint32_t), __FILE__, __LINE__));
    if (values == nullptr) {
        WemMessageBox("Error allocating memory for PCI Device Read", WEM_BOX_OK, WEM_BOX_COLOR_SCHEME);
        return;
    }
    // One allocation, two halves: the first is edited on the screen, the second keeps the values
    // as read.
    uint32_t* copy = values + dwords;
    std::memset(values, 0, 2 * dwords * sizeof(uint32_t));
    KopReadPciConfigSpace(location, values, dwords);
    std::memcpy(copy, values, dwords * sizeof(uint32_t));
    uint8_t changed = 0;
    // The flags 0x2408 mean centered, 4 cells per row and 8-digit labels. 64 dwords fill 16 rows
    // exactly, so this screen is not paged.
    if (_WemShowBufferScreen(values, dwords, 0, 0, nullptr, 16, read_only, "PCI Raw Register Display", 32, 0x2408,
                             &changed) != KOP_SUCCESS) {
        WemMessageBox("Error attempting to show the PCI Raw Registers", WEM_BOX_OK, WEM_BOX_COLOR_SCHEME);
    } else if (changed) {
        for (uint32_t i = 0; i < dwords; ++i) {
            // The changed flag covers the whole screen, so the two halves tell which registers to
            // write. Untouched ones must be skipped, since writing back a value just read can have
            // side effects, as with status bits cleared by writing 1. The index passed is the
            // dword number, not a byte offset.
            if (values[i] != copy[i]) KopWritePciConfig32(location, i, values[i]);
        }
    }
    KopFreeMemory(values, __FILE__, __LINE__);
}

// The same scheme for the 4096 bytes of extended configuration space. A missing memory mapping
// ends the call, while a missing PCI Express capability only brings a warning and the registers
// are still shown.
void WemShowPciExpressRawRegisters(KOP_DEVICE_LOCATION location, uint8_t read_only) {
    constexpr uint32_t dwords = 1024;
    static const char* const kNoMapping = "This System does not support OS independent memory mapping for PCI Express";
    uint32_t status = KopFindPciExpressCapability(location);
    if (status == KOP_ACPI_BIOS_TABLE_NOT_FOUND) {
        WemMessageBox(kNoMapping, WEM_BOX_OK, WEM_BOX_COLOR_SCHEME);
        return;
    }
    if (status == KOP_PCI_CAPABILITY_NOT_FOUND) {
        WemMessageBox("Warning: This Adapter does not contain PCI-Express capability, possibly a PCI adapter",
                      WEM_BOX_OK, WEM_BOX_COLOR_SCHEME);
    } else if (status != KOP_SUCCESS) {
        WemMessageBox("Cannot read PCI Express Config Space", WEM_BOX_OK, WEM_BOX_COLOR_SCHEME);
        return;
    }
    auto* values = static_cast<uint32_t*>(KopAllocateMemory(2 * dwords * sizeof(uint32_t), __FILE__, __LINE__));
    if (values == nullptr) {
        WemMessageBox("Error allocating memory for PCI Express Device Read", WEM_BOX_OK, WEM_BOX_COLOR_SCHEME);
        return;
    }
    uint32_t* copy = values + dwords;
    std::memset(values, 0, 2 * dwords * sizeof(uint32_t));
    status = KopReadPciConfigBytes(location, 0, dwords * 4, reinterpret_cast<uint8_t*>(values));
    // The read can report the missing mapping too, so the buffer has to be freed on this way out.
    if (status == KOP_ACPI_BIOS_TABLE_NOT_FOUND) {
        WemMessageBox(kNoMapping, WEM_BOX_OK, WEM_BOX_COLOR_SCHEME);
        KopFreeMemory(values, __FILE__, __LINE__);
        return;
    }
    std::memcpy(copy, values, dwords * sizeof(uint32_t));
    uint8_t changed = 0;
    // The flags 0x2484 mean centered, 4 cells per row, 4-digit labels and an address before each
    // further cell, 60 columns in all. 1024 dwords need 256 rows, so the screen is paged in 16
    // pages of 64 dwords.
    if (_WemShowBufferScreen(values, dwords, 0, 0, nullptr, 16, read_only, "PCI Express Raw Display", 32, 0x2484,
                             &changed) != KOP_SUCCESS) {
        WemMessageBox("Error attempting to show the PCI Express Registers", WEM_BOX_OK, WEM_BOX_COLOR_SCHEME);
    } else if (changed) {
        for (uint32_t i = 0; i < dwords; ++i) {
            // Only registers that differ from the values read are written, again by dword number,
            // here through the extended access that reaches past the first 256 bytes.
            if (values[i] != copy[i]) KopWriteExtendedPciConfig32(location, i, values[i]);
        }
    }
    KopFreeMemory(values, __FILE__, __LINE__);
}

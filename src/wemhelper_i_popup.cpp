// Hex and binary input pop-ups: a small window at the cursor showing a hexadecimal value with one
// binary field per digit, a binary input window per field, and a one-line pop-up for values
// longer than eight digits. Each pop-up saves the screen under it and puts it back.

#include <cstring>

#include "kopmemory.h"
#include "wem_i.h"

namespace {

// Edits numbers as hexadecimal or binary text in small windows laid over the current screen. A
// value of up to eight digits gets a hex field and a row of four-bit fields; the loop rebuilds the
// binary texts from the hex text, and selecting a binary field opens a second window that writes
// its digit back into the hex text. Longer values use a single-line window.
// Global_WemHelperGlobalAction steers the flow: Escape cancels, and a binary field's number says
// where the focus returns. The caller's text changes only on confirmation.
constexpr uint16_t kPopupEscapeAction = 0xF102;
constexpr uint32_t kPopupMaxHexDigits = 8;

// memmove allows source and target to overlap. The size must be at least 1, because size - 1 would
// wrap at 0.
void PopupCopyText(char* target, const char* source, size_t size) {
    size_t length = strnlen(source, size - 1);
    std::memmove(target, source, length);
    target[length] = 0;
}

bool PopupAllHex(const char* text) {
    for (; *text != 0; ++text) {
        if (!WemIsHexDigit(*text)) return false;
    }
    return true;
}

bool PopupAllBinary(const char* text) {
    for (; *text != 0; ++text) {
        if (*text != '0' && *text != '1') return false;
    }
    return true;
}

// A three-row window at the cursor holding one edit control; runs it until its text is empty or
// passes the check. The control's text is the result.
void PopupRunLine(WEM_CONTROL* field, uint32_t type, const char* text, uint32_t width, bool (*check)(const char*)) {
    uint8_t row = 0, column = 0;
    WemGetCursorPosition(&row, &column);
    // Near the right edge the window is pushed left: width 16 at column 70 exceeds 78, so it
    // starts at 62 and its frame ends at column 79.
    if (column + width > 78) column = static_cast<uint8_t>(width >= 78 ? 0 : 78 - width);
    if (row + 3 > Global_MaxRows) row = static_cast<uint8_t>(Global_MaxRows - 3);
    WemInitializeControl(field, type, 1);
    PopupCopyText(field->Text, text, sizeof(field->Text));
    field->Width = static_cast<uint8_t>(width > 78 ? 78 : width);
    field->Row = static_cast<uint8_t>(row + 1);
    field->Column = static_cast<uint8_t>(column + 1);
    field->Foreground = WemGetSchemeHotKeyForeground();
    field->EscapeAction = _WemBufScreenControlEscapeAction;
    WEM_WINDOW window{};
    window.Top = row;
    window.Left = column;
    window.Bottom = static_cast<uint8_t>(row + 2);
    window.Right = static_cast<uint8_t>(column + field->Width + 1);
    window.UseScheme = 1;
    WemDrawWindow(&window);
    for (;;) {
        field->Draw(field);
        field->GotFocus(field);
        // Escape is tested first so that an unfinished text is not checked. The action is not
        // cleared in this function, so a caller must not enter with an old Escape still set.
        if (Global_WemHelperGlobalAction == kPopupEscapeAction) return;
        if (field->Text[0] == 0) return;
        WemUpperCaseString(field->Text);
        if (check(field->Text)) return;
    }
}

}  // namespace

void _WemBufScreenControlEscapeAction(WEM_CONTROL*) { Global_WemHelperGlobalAction = kPopupEscapeAction; }

char* WemValueToBinaryText(uint64_t value, uint32_t digits, uint8_t grouped) {
    // Room for 32 bits, seven spaces and the terminator. The buffer is shared between calls, so a
    // result must be copied before the next call, as the hex pop-up does for its fields.
    static char text[40];
    if (digits > kPopupMaxHexDigits) digits = kPopupMaxHexDigits;
    uint32_t bits = digits * 4;
    uint32_t at = 0;
    for (uint32_t bit = 0; bit < bits; ++bit) {
        // Highest bit first: 0xA5 with two digits and grouping becomes "1010 0101". Bits above the
        // requested digits are left out.
        text[at++] = (value >> (bits - 1 - bit)) & 1 ? '1' : '0';
        if (grouped && bit % 4 == 3 && bit + 1 < bits) text[at++] = ' ';
    }
    text[at] = 0;
    return text;
}

char* WemHexTextToBinaryText(const char* text, uint8_t grouped) {
    if (text == nullptr) return nullptr;
    return WemValueToBinaryText(WemHexTextToValue(text), static_cast<uint32_t>(std::strlen(text)), grouped);
}

uint64_t WemBinaryTextToValue(const char* text) {
    if (text == nullptr) return 0;
    size_t length = std::strlen(text);
    uint64_t value = 0;
    for (size_t index = 0; index < length; ++index) {
        size_t position = length - 1 - index;
        // Places count from the right, so "101" is 5. Characters other than 1 add nothing but
        // still take a place. Places from 64 up are dropped because such a shift is undefined.
        if (text[index] == '1' && position < 64) value |= uint64_t{1} << position;
    }
    return value;
}

void WemBinaryInputPopUp(WEM_CONTROL* field) {
    if (field == nullptr) return;
    // This window can open on top of the hex pop-up, whose snapshot must survive, so it uses a
    // buffer of its own.
    WemSaveScreen(Global_WemBinaryPopupScreen);
    WEM_CONTROL edit;
    PopupRunLine(&edit, WEM_CONTROL_EDIT_BINARY_INSIDE, field->Text, field->Width, PopupAllBinary);
    // Escape keeps the field's digits and returns the focus to the field it came from.
    if (Global_WemHelperGlobalAction != kPopupEscapeAction) PopupCopyText(field->Text, edit.Text, sizeof(field->Text));
    // Replaces the action, Escape included, by the field's number. The loop in _WemHexEditPopUp
    // would otherwise take an Escape from this window as the end of the whole edit.
    Global_WemHelperGlobalAction = static_cast<uint16_t>(field->UserValue);
    auto* owner = static_cast<WEM_CONTROL*>(field->Data);
    if (owner != nullptr) {
        uint32_t digit = static_cast<uint32_t>(WemBinaryTextToValue(field->Text)) & 0xF;
        size_t length = strnlen(owner->Text, sizeof(owner->Text) - 1);
        // The hex text may have been shortened meanwhile: a digit position outside it is dropped.
        if (field->Value < length) {
            // Value counts digits from the right: in "12A4", Value 3 is position 0 and Value 0 is
            // position 3. A new letter follows the case of the first character, and is upper case
            // if that is a digit.
            size_t position = length - 1 - field->Value;
            bool lower = owner->Text[0] >= 'a' && owner->Text[0] <= 'z';
            owner->Text[position] =
                static_cast<char>(digit < 10 ? '0' + digit : (lower ? 'a' : 'A') + static_cast<char>(digit - 10));
        }
    }
    WemRestoreScreen(Global_WemBinaryPopupScreen);
}

uint32_t _WemHexTextPopUp(char* text, uint32_t width) {
    if (text == nullptr) return 0;
    WemSaveScreen(Global_WemBufferScreenSnapshot);
    Global_WemHelperGlobalAction = 0;
    WEM_CONTROL edit;
    PopupRunLine(&edit, WEM_CONTROL_EDIT_HEX_INSIDE, text, width, PopupAllHex);
    uint32_t confirmed = 0;
    if (Global_WemHelperGlobalAction == kPopupEscapeAction) {
        Global_WemHelperGlobalAction = 0;
    } else {
        // The caller's buffer needs room for width + 1 characters. An emptied field counts as
        // confirmed and gives an empty text.
        size_t length = strnlen(edit.Text, width);
        std::memcpy(text, edit.Text, length);
        text[length] = 0;
        confirmed = 1;
    }
    WemRestoreScreen(Global_WemBufferScreenSnapshot);
    return confirmed;
}

uint32_t WemHexTextPopUp(char* text, uint32_t width) { return _WemHexTextPopUp(text, width); }

uint32_t _WemHexEditPopUp(char* text, uint32_t width, uint32_t edit_type) {
    if (text == nullptr) return 0;
    if (width > kPopupMaxHexDigits) return _WemHexTextPopUp(text, width);
    // The number of binary fields is fixed by the text at opening and does not follow later
    // changes in its length.
    uint32_t length = static_cast<uint32_t>(strnlen(text, kPopupMaxHexDigits));
    auto* controls = static_cast<WEM_CONTROL*>(
        KopAllocateMemory(static_cast<uint32_t>((length + 1) * sizeof(WEM_CONTROL)), __FILE__, __LINE__));
    if (controls == nullptr) return 0;
    WemSaveScreen(Global_HexEditPopupscreen);
    uint8_t top = 0, left = 0;
    WemGetCursorPosition(&top, &left);
    if (5 * length + left + 12 > 79) left = static_cast<uint8_t>(73 - 5 * length);
    if (top + 6 >= Global_MaxRows) top = static_cast<uint8_t>(Global_MaxRows - 7);

    WEM_CONTROL* hex = &controls[0];
    WemInitializeControl(hex, edit_type, 1);
    PopupCopyText(hex->Text, text, sizeof(hex->Text));
    hex->Width = static_cast<uint8_t>(width);
    hex->Row = static_cast<uint8_t>(top + 1);
    hex->Column = static_cast<uint8_t>(left + 6);
    hex->Foreground = WemGetSchemeHotKeyForeground();
    hex->EscapeAction = _WemBufScreenControlEscapeAction;
    hex->UserValue = 0;
    hex->EnterSelects = 1;
    if (length > 0) hex->Down = &controls[1];
    for (uint32_t k = 1; k <= length; ++k) {
        WEM_CONTROL* field = &controls[k];
        WemInitializeControl(field, WEM_CONTROL_SELECTABLE, 1);
        field->Width = 4;
        field->Row = static_cast<uint8_t>(top + 2);
        field->Column = static_cast<uint8_t>(left + 6 + 5 * (k - 1));
        field->Foreground = hex->Foreground;
        field->Up = hex;
        field->Left = &controls[k == 1 ? length : k - 1];
        field->Right = &controls[k == length ? 1 : k + 1];
        field->SelectAction = WemBinaryInputPopUp;
        field->EscapeAction = _WemBufScreenControlEscapeAction;
        field->UserValue = k;
        // For a four-digit value the first field gets 3, the leftmost digit, and so stands for
        // bits 12 to 15.
        field->Value = length - k;
        field->Data = hex;
    }
    // Up to two digits give 17, the length of the shortest footer. Four digits give 25, which the
    // middle footer fills exactly, and seven give 40, enough for the 39 characters of the longest.
    uint32_t w = 5 * length + 5 > 15 ? 5 * length + 5 : 17;
    WEM_WINDOW window{};
    window.Top = top;
    window.Left = left;
    window.Bottom = static_cast<uint8_t>(top + 6);
    window.Right = static_cast<uint8_t>(left + w + 1);
    window.UseScheme = 1;
    WemDrawWindow(&window);
    WemSetForegroundColor(WemGetSchemeForeground());
    WemSetBackgroundColor(WemGetSchemeBackground());
    WemPrintAt(static_cast<uint8_t>(top + 1), static_cast<uint8_t>(left + 1), "Hex: ");
    WemPrintAt(static_cast<uint8_t>(top + 2), static_cast<uint8_t>(left + 1), "Bin: ");
    WemPrintAt(static_cast<uint8_t>(top + 3), static_cast<uint8_t>(left + 1), "Bit# ");
    const char* footer = w < 25   ? "ENT=save ESC=quit"
                         : w < 40 ? "[ENTER]=save   [ESC]=quit"
                                  : "[ENTER] on hex=save  [ESC]=quit no save";
    WemPrintAt(static_cast<uint8_t>(top + 5), static_cast<uint8_t>(left + 1), "%s", footer);
    WemGotoRowColumn(static_cast<uint8_t>(top + 3), static_cast<uint8_t>(left + 6));
    // Puts the lowest bit number of a field under its last digit: 12, 08, 04 and 00 for four
    // digits. Five characters a step match the spacing of the fields.
    for (uint32_t k = 1; k <= length; ++k) WemPrint("  %.2d ", static_cast<int>(4 * (length - k)));

    Global_WemHelperGlobalAction = 0;
    for (;;) {
        uint32_t action;
        do {
            // The binary texts are derived anew from the hex text before each focus, so a change
            // made on either side shows on both.
            uint64_t value = WemHexTextToValue(hex->Text);
            for (uint32_t k = 1; k <= length; ++k) {
                PopupCopyText(controls[k].Text, WemValueToBinaryText(value >> (4 * (length - k)), 1, 0),
                              sizeof(controls[k].Text));
            }
            for (uint32_t k = 0; k <= length; ++k) controls[k].Draw(&controls[k]);
            uint32_t current = Global_WemHelperGlobalAction;
            Global_WemHelperGlobalAction = 0;
            // A number from 1 to length returns to the binary field just edited; 0 or a larger
            // action, as after a failed check, goes to the hex field. The action was cleared
            // beforehand so that the binary window starts without an old Escape.
            WEM_CONTROL* focus = current <= length ? &controls[current] : hex;
            focus->GotFocus(focus);
            action = Global_WemHelperGlobalAction;
        } while (action >= 1 && action <= length);
        if (action == kPopupEscapeAction) break;
        if (hex->Text[0] == 0) break;
        WemUpperCaseString(hex->Text);
        if (PopupAllHex(hex->Text)) break;
    }
    uint32_t confirmed = 0;
    if (Global_WemHelperGlobalAction == kPopupEscapeAction) {
        Global_WemHelperGlobalAction = 0;
    } else {
        size_t copied = strnlen(hex->Text, width);
        std::memcpy(text, hex->Text, copied);
        text[copied] = 0;
        confirmed = 1;
    }
    WemRestoreScreen(Global_HexEditPopupscreen);
    KopFreeMemory(controls, __FILE__, __LINE__);
    return confirmed;
}

// The Alt pair differs in the edit type given to the hex field. Above eight digits that type is
// not used, so the four functions then behave alike.
uint32_t WemHexEditPopUp(char* text, uint32_t width) { return _WemHexEditPopUp(text, width, 1); }
uint32_t WemHexEditPopUpEx(char* text, uint32_t width) { return _WemHexEditPopUp(text, width, 1); }
uint32_t WemHexEditPopUpAlt(char* text, uint32_t width) { return _WemHexEditPopUp(text, width, 2); }
uint32_t WemHexEditPopUpAltEx(char* text, uint32_t width) { return _WemHexEditPopUp(text, width, 2); }

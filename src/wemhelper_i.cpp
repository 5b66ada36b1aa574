// Small functions that tools use around the screens: file-name pieces, 64-bit numbers as
// hexadecimal or grouped decimal text, decimal text to value, and texts of 4-digit hex words with
// comments.

#include <cstring>

#include "kopdebug.h"
#include "kopmemory.h"
#include "wem.h"

namespace {

// The name part of a path: after the last '/', else after the last '\', else the whole path.
const char* HelperNamePart(const char* path) {
    const char* slash = std::strrchr(path, '/');
    // A backslash counts only when there is no slash at all, so "dir/a\b.txt" gives "a\b.txt".
    if (slash == nullptr) slash = std::strrchr(path, '\\');
    return slash == nullptr ? path : slash + 1;
}

}  // namespace

// The dot is searched in the name part, so one in a directory name does not count: "a.b/file"
// fails and leaves base_name untouched. "dir/tool.v2.txt" gives "tool.v2" and ".cfg" gives an
// empty name. The output may be the path's own buffer, since the copy allows overlap.
uint32_t WemGetFileBaseName(const char* path, char* base_name) {
    if (path == nullptr || base_name == nullptr) return KOP_INVALID_PARAMETER;
    const char* name = HelperNamePart(path);
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr) return KOP_INVALID_PARAMETER;
    size_t length = static_cast<size_t>(dot - name);
    std::memmove(base_name, name, length);
    base_name[length] = 0;
    return KOP_SUCCESS;
}

// Works on the whole text without removing directories, and copies all of it when there is no dot.
// The output must be a separate buffer because its first byte is cleared before the text is read.
uint32_t WemCopyBeforeFirstDot(const char* text, char* out) {
    if (text == nullptr || out == nullptr) return KOP_INVALID_PARAMETER;
    out[0] = 0;
    size_t length = std::strcspn(text, ".");
    std::memmove(out, text, length);
    out[length] = 0;
    return KOP_SUCCESS;
}

// Text without a dot gives an empty extension and success, where WemGetFileBaseName reports an
// error. The terminator moves along with the text, so the output may be the input buffer.
uint32_t WemGetFileExtension(const char* text, char* out) {
    if (text == nullptr || out == nullptr) return KOP_INVALID_PARAMETER;
    const char* dot = std::strrchr(text, '.');
    const char* extension = dot == nullptr ? "" : dot + 1;
    std::memmove(out, extension, std::strlen(extension) + 1);
    return KOP_SUCCESS;
}

// Fills from the right, lowest four bits first, so leading zeros appear by themselves: 0x1A
// becomes fourteen zeros and "1A". The buffer needs 17 bytes.
char* _WemFormatHex64(char* out, uint64_t value) {
    static const char digits[] = "0123456789ABCDEF";
    for (int index = 15; index >= 0; index--) {
        out[index] = digits[value & 0xF];
        value >>= 4;
    }
    out[16] = 0;
    return out;
}

char* WemFormatHex64(char* out, uint64_t value) { return _WemFormatHex64(out, value); }

// The size is that of the buffer, terminator included; at most size - 1 characters are turned
// round and the terminator stays where it is. If the work copy cannot be allocated, the text comes
// back unchanged.
char* WemReverseString(char* text, uint32_t size) {
    if (text == nullptr || size == 0) return text;
    char* copy = static_cast<char*>(KopAllocateMemory(size, __FILE__, __LINE__));
    if (copy == nullptr) return text;
    size_t length = strnlen(text, size - 1);
    std::memcpy(copy, text, length);
    for (size_t index = 0; index < length; index++) text[index] = copy[length - 1 - index];
    KopFreeMemory(copy, __FILE__, __LINE__);
    return text;
}

// From four digits on, the output must not overlap the input, because the added commas push
// writing ahead of reading.
char* WemInsertThousandsSeparators(char* out, const char* digits) {
    size_t length = std::strlen(digits);
    if (length < 4) {
        std::memmove(out, digits, length + 1);
        return out;
    }
    size_t position = 0;
    for (size_t index = 0; index < length; index++) {
        // A comma goes in wherever the digits still to come make whole groups of three. For
        // "1234567" that is at index 1 with 6 left and index 4 with 3 left, giving "1,234,567".
        if (index != 0 && (length - index) % 3 == 0) out[position++] = ',';
        out[position++] = digits[index];
    }
    out[position] = 0;
    return out;
}

// Grouped output needs up to 27 bytes: 20 digits, six commas and the terminator.
char* WemFormatDecimal64(char* out, uint64_t value, bool grouped) {
    char digits[24];
    uint32_t count = 0;
    // Digits come out lowest first, so 123 is stored as "321" and then reversed. Testing at the
    // end of the loop lets zero produce one digit.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    digits[count] = 0;
    WemReverseString(digits, sizeof(digits));
    if (grouped) return WemInsertThousandsSeparators(out, digits);
    std::memcpy(out, digits, count + 1);
    return out;
}

char* WemFormatDecimal64Grouped(char* out, uint64_t value) { return WemFormatDecimal64(out, value, true); }

// Grouping applies to decimal alone; hexadecimal comes out as 16 digits whatever the flag says.
char* WemFormatNumber64(char* out, uint64_t value, bool decimal, bool grouped) {
    return decimal ? WemFormatDecimal64(out, value, grouped) : _WemFormatHex64(out, value);
}

// Expects plain digits, without sign or separators, since characters are not checked. Null and
// empty text give 0, and values beyond 64 bits wrap around.
uint64_t WemDecimalTextToValue(const char* text) {
    uint64_t value = 0;
    if (text == nullptr) return 0;
    for (; *text != 0; text++) value = value * 10 + static_cast<uint64_t>(static_cast<int64_t>(*text - '0'));
    return value;
}

// Returns 0 for acceptable text and 1 otherwise. Outside comments it takes hex digits, spaces and
// line breaks; a ';' comment must end with a newline inside the given length, so an unfinished one
// on the last line is refused.
uint32_t WemCheckHexWordText(const char* text, const uint32_t* length) {
    if (text == nullptr || length == nullptr) return 1;
    bool in_comment = false;
    for (uint32_t index = 0; index < *length; index++) {
        char character = text[index];
        if (in_comment) {
            if (character == '\n') {
                in_comment = false;
            } else if (character != '\r' && !WemIsPrintableCharacter(character)) {
                return 1;
            }
        } else if (character == ';') {
            in_comment = true;
        } else if (!WemIsHexDigit(character) && character != ' ' && character != '\r' && character != '\n') {
            return 1;
        }
    }
    return in_comment ? 1 : 0;
}

// Replaces the text by its words as bytes, low byte first, and sets the length to the byte count:
// "1234 ABCD" becomes 34 12 CD AB with length 4. Text refused by WemCheckHexWordText stays as it
// was, length included. Converting in place works because a full group reads four characters and
// writes two bytes.
void WemParseHexWordText(char* text, uint32_t* length) {
    if (WemCheckHexWordText(text, length) != 0) return;
    uint32_t words = 0;
    uint32_t index = 0;
    while (index < *length) {
        char character = text[index];
        if (character == ';') {
            while (index < *length && text[index] != '\n') index++;
        } else if (WemIsHexDigit(character)) {
            // A word's digits end at the given length: a short last group reads what remains.
            uint32_t digits = *length - index < 4 ? *length - index : 4;
            // The group is taken by length from its first digit, so words have to be written with
            // all four digits.
            uint16_t word = static_cast<uint16_t>(WemHexStringToValue(text + index, digits));
            text[2 * words] = static_cast<char>(word & 0xFF);
            text[2 * words + 1] = static_cast<char>(word >> 8);
            words++;
            index += digits;
        } else {
            index++;
        }
    }
    *length = 2 * words;
}

// Sets both directions of one link and leaves the other neighbours of the two controls alone.
uint32_t WemLinkControls(WEM_CONTROL* first, WEM_CONTROL* second, uint8_t vertical) {
    if (first == nullptr || second == nullptr) return KOP_INVALID_PARAMETER;
    if (vertical) {
        first->Down = second;
        second->Up = first;
    } else {
        first->Right = second;
        second->Left = first;
    }
    return KOP_SUCCESS;
}

namespace {

constexpr uint32_t GRID_ROWS = 20;
// Together with GRID_ROWS this keeps the row index inside the grid, as a column stops at row 18.
constexpr uint32_t GRID_MAX_PER_COLUMN = 19;
// This and the next value stand where an item number would, so items 0xFE and 0xFF cannot be
// placed.
constexpr uint8_t GRID_END = 0xFF;
constexpr uint8_t GRID_EMPTY_ROW = 0xFE;
constexpr uint32_t GRID_ERROR_DEBUG_MASK = 0x800000;

// Links the controls of a list into a ring: Right/Left, or Down/Up when vertical.
void GridLinkRing(WEM_CONTROL** controls, uint32_t count, bool vertical) {
    for (uint32_t index = 0; index < count; index++) {
        // The remainder leads the last control back to the first; a single control becomes its own
        // neighbour.
        WEM_CONTROL* next = controls[(index + 1) % count];
        if (vertical) {
            controls[index]->Down = next;
            next->Up = controls[index];
        } else {
            controls[index]->Right = next;
            next->Left = controls[index];
        }
    }
}

}  // namespace

// The layout is a list of byte pairs, item number then column counted from 1, closed by GRID_END.
// Pairs of one column fill its rows in list order; pairs with column 0 are ignored. For {0,1}
// {1,2} {0xFE,1} {2,1}, items 0 and 1 share row 0, item 2 stands in row 2, and Down leads from
// item 0 past the gap to item 2.
void WemArrangeControlGrid(WEM_SELECTION_SCREEN* screen, uint8_t column_width, const uint8_t* layout) {
    if (screen == nullptr || layout == nullptr) return;
    uint32_t columns = 0;
    for (const uint8_t* pair = layout; pair[0] != GRID_END; pair += 2) {
        if (pair[1] > columns) columns = pair[1];
    }
    if (columns == 0) return;
    // One cell per row and column. The null tests below rely on cells that were not filled being
    // zero.
    auto** grid = static_cast<WEM_CONTROL**>(
        KopAllocateMemory(static_cast<uint32_t>(GRID_ROWS * columns * sizeof(WEM_CONTROL*)), __FILE__, __LINE__));
    // Large enough for a full row or a full column, whichever is being linked.
    auto** ring = static_cast<WEM_CONTROL**>(
        KopAllocateMemory(static_cast<uint32_t>((GRID_ROWS + columns) * sizeof(WEM_CONTROL*)), __FILE__, __LINE__));
    if (grid == nullptr || ring == nullptr) {
        KopFreeMemory(grid, __FILE__, __LINE__);
        KopFreeMemory(ring, __FILE__, __LINE__);
        return;
    }
    for (uint32_t column = 1; column <= columns; column++) {
        uint32_t row = 0;
        uint32_t taken = 0;
        for (const uint8_t* pair = layout; pair[0] != GRID_END && taken < GRID_MAX_PER_COLUMN; pair += 2) {
            if (pair[1] != column) continue;
            taken++;
            if (pair[0] != GRID_EMPTY_ROW) {
                WEM_SELECTION_ITEM* item = WemGetSelectionItem(screen, pair[0]);
                if (item == nullptr || item->Control == nullptr) {
                    KopDebugPrint(GRID_ERROR_DEBUG_MASK, "Error: Invalid reference to one of the control points!");
                } else {
                    WEM_CONTROL* control = item->Control;
                    // Positions start one cell inside the screen's top left corner. With Top 4,
                    // Left 2 and column width 20, the second entry of column 2 goes to row 6,
                    // column 23.
                    control->Row = static_cast<uint8_t>(screen->Top + 1 + row);
                    control->Column = static_cast<uint8_t>(screen->Left + 1 + column_width * (column - 1));
                    grid[row * columns + column - 1] = control;
                }
            }
            // Empty rows and invalid items use up a row too, so the entries after them keep their
            // place.
            row++;
        }
    }
    for (uint32_t row = 0; row < GRID_ROWS; row++) {
        uint32_t count = 0;
        for (uint32_t column = 0; column < columns; column++) {
            // Gaps are left out, so Right and Left jump to the next control present in the row.
            if (grid[row * columns + column] != nullptr) ring[count++] = grid[row * columns + column];
        }
        if (count != 0) GridLinkRing(ring, count, false);
    }
    for (uint32_t column = 0; column < columns; column++) {
        uint32_t count = 0;
        for (uint32_t row = 0; row < GRID_ROWS; row++) {
            if (grid[row * columns + column] != nullptr) ring[count++] = grid[row * columns + column];
        }
        if (count != 0) GridLinkRing(ring, count, true);
    }
    KopFreeMemory(grid, __FILE__, __LINE__);
    KopFreeMemory(ring, __FILE__, __LINE__);
}

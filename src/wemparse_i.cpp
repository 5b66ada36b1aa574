// The command-line option-table parser and the small character and number functions.
//
// The argument vector is cut into tokens held in a fixed buffer, the tokens are matched against
// the program's option table, and each option's value is converted, bounds-checked and written
// back into the table. The last failure is kept so that the program can word its own message.

#include <cstring>

#include "wem.h"

// Turns an argument vector into option values by way of one shared buffer: arguments are cut into
// fixed-size slots, and the slots are then matched in order against a table that the caller owns.
// Parsing writes its results into that table, so an entry's Value is its maximum before the parse
// and the parsed value afterwards. Text results and the last-error token point into this buffer
// and change when the next parse clears it. The lookup and character tests further down serve both
// the parser and outside callers.
char Global_Tokens[WEM_TOKEN_SLOTS][WEM_TOKEN_SIZE];
uint32_t Global_LastError = KOP_SUCCESS;
// Index of the table entry at fault, or -1 when a failure concerns no entry, such as a token that
// names no known option.
int32_t Global_LastErrorTableIndex = -1;
int32_t Global_LastErrorDuplicateIndex = -1;
// Points into Global_Tokens, or is null when no token was to blame, as with a null argument or a
// malformed table.
char* Global_LastErrorToken = nullptr;

namespace {

constexpr uint64_t MAX_DECIMAL_OPTION_VALUE = 0xFFFFFFFF;  // decimal options hold 32-bit numbers
constexpr uint64_t MAX_HEX_OPTION_VALUE = UINT64_MAX;

// The token in a slot; a slot past the buffer reads as an empty token.
char* Slot(uint32_t index) {
    static char empty[1] = {0};
    if (index >= WEM_TOKEN_SLOTS) {
        // The returned pointer is writable, so the terminator is restored on each use.
        empty[0] = 0;
        return empty;
    }
    return Global_Tokens[index];
}

// At least two characters, "-" or "/" first, and neither "-" nor "/" second.
bool IsOptionForm(const char* text) {
    if (text == nullptr || (text[0] != '-' && text[0] != '/')) return false;
    return text[1] != 0 && text[1] != '-' && text[1] != '/';
}

// The table must end with a WEM_OPTION_END entry; nothing else stops this walk or the one in
// FindEntry.
uint32_t CountEntries(const WEM_COMMAND_OPTION_TABLE* table) {
    uint32_t count = 0;
    while (table[count].Type != WEM_OPTION_END) count++;
    return count;
}

// The index of the entry bearing the name (letter case ignored), or the number of entries.
uint32_t FindEntry(const char* name, const WEM_COMMAND_OPTION_TABLE* table) {
    uint32_t index = 0;
    for (; table[index].Type != WEM_OPTION_END; index++) {
        // A null name matches nothing and yields the entry count, as does an unknown name. Unnamed
        // entries are passed over, which value-list sub-tables may contain.
        if (name != nullptr && table[index].Name != nullptr && WemStringCompareNoCase(name, table[index].Name) == 0) {
            return index;
        }
    }
    return index;
}

// One leading "-" or "/" of a name longer than one character is not part of the name.
const char* SkipOptionPrefix(const char* name) {
    if ((name[0] == '-' || name[0] == '/') && name[1] != 0) return name + 1;
    return name;
}

// Returns -1 for a character that is not a digit, so the caller must test the sign before using
// the result as a number.
int HexDigitValue(char character) {
    if (character >= '0' && character <= '9') return character - '0';
    if (character >= 'a' && character <= 'f') return character - 'a' + 10;
    if (character >= 'A' && character <= 'F') return character - 'A' + 10;
    return -1;
}

// Converts a checked digit text (decimal digits, or a hexadecimal number with its optional
// prefix). Every digit counts, so leading zeros never cut a value short; false when the value
// exceeds the limit, so that an over-long number never wraps to a smaller one.
bool ReadNumber(const char* text, uint32_t base, uint64_t limit, uint64_t* value) {
    if (base == 16 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
    uint64_t result = 0;
    for (; *text != 0; text++) {
        uint64_t digit = static_cast<uint64_t>(HexDigitValue(*text));
        // Tests before multiplying, so the product itself cannot overflow. With limit 4294967295
        // and base 10, "4294967295" reaches its last digit with result 429496729, and (limit - 5)
        // / 10 is also 429496729, so it fits. For "4294967296" the quotient is 429496728 and the
        // number is refused.
        if (result > (limit - digit) / base) return false;
        result = result * base + digit;
    }
    *value = result;
    return true;
}

// A decimal option's value: decimal digits, or else a hexadecimal number.
uint32_t ParseDecimal(WEM_COMMAND_OPTION_TABLE* entry, uint32_t* index) {
    const char* token = Slot(*index);
    if (token[0] == 0) return WEM_NO_ADDITIONAL_PARAMETERS;
    uint64_t value = 0;
    bool fits;
    // Decimal is tried first because a run of plain digits is also valid hexadecimal: "10" gives
    // 10 here, while "1f" gives 31 and "0x10" gives 16.
    if (WemIsDecimalString(token)) {
        fits = ReadNumber(token, 10, MAX_DECIMAL_OPTION_VALUE, &value);
    } else if (WemIsHexNumberString(token)) {
        fits = ReadNumber(token, 16, MAX_DECIMAL_OPTION_VALUE, &value);
    } else {
        // A text such as "-5" has the form of an option, so it is reported as a missing value
        // rather than a malformed one.
        return IsOptionForm(token) ? WEM_NO_ADDITIONAL_PARAMETERS : WEM_INVALID_COMMAND_PARSE_OPTION;
    }
    // The check must come before the store, since entry->Value still holds the maximum at this
    // point.
    if (!fits || _WemCheckOptionRange(value, entry) != KOP_SUCCESS) return WEM_OUT_RANGE_ERROR;
    entry->Value = value;
    (*index)++;
    return _WemCheckNoValueFollows(*index, true);
}

// Reads digits as hexadecimal with or without the prefix, so "10" gives 16. The value may use all
// 64 bits, unlike that of a decimal option.
uint32_t ParseHex(WEM_COMMAND_OPTION_TABLE* entry, uint32_t* index) {
    const char* token = Slot(*index);
    if (token[0] == 0 || IsOptionForm(token)) return WEM_NO_ADDITIONAL_PARAMETERS;
    if (!WemIsHexNumberString(token)) return WEM_INVALID_COMMAND_PARSE_OPTION;
    uint64_t value = 0;
    if (!ReadNumber(token, 16, MAX_HEX_OPTION_VALUE, &value) || _WemCheckOptionRange(value, entry) != KOP_SUCCESS) {
        return WEM_OUT_RANGE_ERROR;
    }
    entry->Value = value;
    (*index)++;
    return _WemCheckNoValueFollows(*index, true);
}

// Takes one token as text and stores its address, not a copy. An option-form token whose name is
// not in the table is accepted as text, so a value such as "/data" works as long as no option is
// called "data".
uint32_t ParseText(WEM_COMMAND_OPTION_TABLE* entry, const WEM_COMMAND_OPTION_TABLE* table, uint32_t* index) {
    // Clears the maximum first, so an optional text given without a value ends with Value 0.
    entry->Value = 0;
    if (_WemIsOptionToken(*index, table)) {
        return entry->Type == WEM_OPTION_TEXT ? WEM_NO_ADDITIONAL_PARAMETERS : KOP_SUCCESS;
    }
    char* token = Slot(*index);
    if (!_WemIsValueToken(token, table)) return WEM_INVALID_COMMAND_PARSE_OPTION;
    entry->Value = reinterpret_cast<uintptr_t>(token);
    (*index)++;
    // Stricter than the number options: what follows must be the end of the tokens or an option
    // the table knows, not just something with the form of an option.
    return _WemIsOptionToken(*index, table) ? KOP_SUCCESS : WEM_INVALID_COMMAND_PARSE_OPTION;
}

// The count of list items against the entry's bounds; the count replaces the maximum.
uint32_t StoreListCount(WEM_COMMAND_OPTION_TABLE* entry, uint32_t count) {
    if (count < entry->Minimum) return WEM_NO_ADDITIONAL_PARAMETERS;
    if (count > entry->Value) return WEM_OUT_RANGE_ERROR;
    entry->Value = count;
    return KOP_SUCCESS;
}

// Items are positional: the first token is checked against the first sub-entry, the second against
// the next, and so on. The list ends at an empty slot or at any token in option form, so a text
// item cannot look like an option.
uint32_t ParseValueList(WEM_COMMAND_OPTION_TABLE* entry, uint32_t* index) {
    WEM_COMMAND_OPTION_TABLE* sub_table = entry->SubTable;
    uint32_t count = 0;
    for (char* token = Slot(*index); token[0] != 0 && !IsOptionForm(token); token = Slot(*index)) {
        WEM_COMMAND_OPTION_TABLE* sub = &sub_table[count];
        uint64_t value = 0;
        // The sub-entry's type is read before anything else in it, so an item too many lands on
        // the end entry and is refused by the default case without going past the table.
        switch (sub->Type) {
            case WEM_SUBOPTION_DECIMAL:
            case WEM_SUBOPTION_HEX: {
                bool decimal = sub->Type == WEM_SUBOPTION_DECIMAL;
                if (decimal ? !WemIsDecimalString(token) : !WemIsHexNumberString(token)) {
                    return WEM_INVALID_COMMAND_PARSE_OPTION;
                }
                bool fits = decimal ? ReadNumber(token, 10, MAX_DECIMAL_OPTION_VALUE, &value)
                                    : ReadNumber(token, 16, MAX_HEX_OPTION_VALUE, &value);
                // The sub-entry's Value is still its maximum here; it is replaced by the item only
                // after the check.
                if (!fits || _WemCheckOptionRange(value, sub) != KOP_SUCCESS) return WEM_OUT_RANGE_ERROR;
                break;
            }
            case WEM_SUBOPTION_TEXT:
                value = reinterpret_cast<uintptr_t>(token);
                break;
            default:  // past the last sub-entry
                return WEM_INVALID_COMMAND_PARSE_OPTION;
        }
        sub->Present = 1;
        sub->Value = value;
        count++;
        (*index)++;
    }
    return StoreListCount(entry, count);
}

// Items are names in any order, each marked in its sub-entry's Present. The sub-table serves as
// the record of words already seen, which is why validation insists that every Present starts at
// 0.
uint32_t ParseWordList(WEM_COMMAND_OPTION_TABLE* entry, uint32_t* index) {
    WEM_COMMAND_OPTION_TABLE* sub_table = entry->SubTable;
    uint32_t sub_count = CountEntries(sub_table);
    uint32_t count = 0;
    for (char* token = Slot(*index); token[0] != 0 && !IsOptionForm(token); token = Slot(*index)) {
        uint32_t sub = FindEntry(token, sub_table);
        if (sub == sub_count) return WEM_INVALID_COMMAND_PARSE_OPTION;
        if (sub_table[sub].Present == 1) return WEM_DUPLICATE_PARAMETER;
        sub_table[sub].Present = 1;
        count++;
        (*index)++;
    }
    return StoreListCount(entry, count);
}

// A maximum of 0 is no upper bound for a number, so it is below no minimum.
bool MaximumBelowMinimum(const WEM_COMMAND_OPTION_TABLE& entry, bool zero_is_unbounded) {
    if (zero_is_unbounded && entry.Value == 0) return false;
    return entry.Value < entry.Minimum;
}

bool IsNumberType(uint32_t type) {
    return type == WEM_OPTION_DECIMAL || type == WEM_OPTION_HEX || type == WEM_SUBOPTION_DECIMAL ||
           type == WEM_SUBOPTION_HEX;
}

// The caller must have checked that SubTable is not null. Value lists need only a permitted type
// for each sub-entry, as their items are matched by position; word lists need flag entries with
// usable names.
bool _WemValidateSubOptionTable(const WEM_COMMAND_OPTION_TABLE* entry) {
    for (const WEM_COMMAND_OPTION_TABLE* sub = entry->SubTable; sub->Type != WEM_OPTION_END; sub++) {
        if (sub->Present != 0 || MaximumBelowMinimum(*sub, IsNumberType(sub->Type))) return false;
        if (entry->Type == WEM_OPTION_VALUE_LIST) {
            if (sub->Type != WEM_SUBOPTION_DECIMAL && sub->Type != WEM_SUBOPTION_HEX &&
                sub->Type != WEM_SUBOPTION_TEXT) {
                return false;
            }
        } else if (sub->Type != WEM_OPTION_FLAG || sub->Name == nullptr || sub->Name[0] == 0 ||
                   !WemIsPrintableString(sub->Name) || IsOptionForm(sub->Name)) {
            return false;
        }
    }
    return true;
}

// Checks the table before any token is matched; *table_index receives the faulty entry.
uint32_t _WemValidateOptionTable(const WEM_COMMAND_OPTION_TABLE* table, int32_t* table_index) {
    uint32_t count = CountEntries(table);
    for (uint32_t index = 0; index < count; index++) {
        const WEM_COMMAND_OPTION_TABLE& entry = table[index];
        *table_index = static_cast<int32_t>(index);
        // The tokenizer cuts at "=" and "," outside quotes, so names must not contain them.
        // Requiring Present to be 0 also means that a table filled by an earlier parse has to be
        // reset before it is used again.
        if (entry.Name == nullptr || entry.Name[0] == 0 || std::strpbrk(entry.Name, "=-,/") != nullptr ||
            entry.Present != 0 || MaximumBelowMinimum(entry, IsNumberType(entry.Type))) {
            return WEM_COMMAND_PARSE_LIST_MALFORMED;
        }
        if (entry.Type > WEM_OPTION_WORD_LIST) {
            *table_index = static_cast<int32_t>(count);
            return WEM_COMMAND_PARSE_LIST_MALFORMED;
        }
        if (entry.Type == WEM_OPTION_VALUE_LIST || entry.Type == WEM_OPTION_WORD_LIST) {
            if (entry.SubTable == nullptr) return KOP_INVALID_PARAMETER;
            if (!_WemValidateSubOptionTable(&entry)) return WEM_COMMAND_PARSE_LIST_MALFORMED;
        }
    }
    *table_index = -1;
    return KOP_SUCCESS;
}

// Stores the program path in slot 0 and cuts every further argument at "," and "=" outside
// double quotes into the next token slots.
uint32_t _WemTokenizeCommandLine(int argc, const char* const* argv, int32_t* failing_index) {
    // The copies below add no terminator of their own; each token ends because the rest of its
    // slot is zero. Clearing also removes tokens of an earlier parse, which matching would
    // otherwise read as further input.
    std::memset(Global_Tokens, 0, sizeof(Global_Tokens));
    uint32_t next = 0;
    // Set once a separator has been seen since the last option token. It lives outside the
    // argument loop, so the rule for "=" holds across arguments.
    bool separator_mark = false;
    for (int argument = 0; argument < argc; argument++) {
        const char* text = argv[argument];
        if (text == nullptr) return KOP_INVALID_PARAMETER;
        if (argument == 0) {
            // The program path is slot 0, uncut: a path may hold "," or "=" and is not an option,
            // so no length of it fails the parse; a longer path keeps what fits. It takes the
            // slot even when empty, so that no argument is taken for it.
            size_t length = strnlen(text, WEM_TOKEN_SIZE - 1);
            std::memcpy(Global_Tokens[0], text, length);
            next = 1;
            continue;
        }
        size_t position = 0;
        for (;;) {
            size_t start = position;
            bool quoted = false;
            // Quotes suspend cutting but stay in the token. The quoted state starts anew with each
            // piece, so an unclosed quote reaches to the end of its own argument at most.
            while (text[position] != 0 && (quoted || (text[position] != ',' && text[position] != '='))) {
                if (text[position] == '"') quoted = !quoted;
                position++;
            }
            size_t length = position - start;
            // Empty pieces take no slot, so "-list=1,,2" gives the tokens "-list", "1" and "2". An
            // empty slot would otherwise end matching early.
            if (length > 0) {
                if (length >= WEM_TOKEN_SIZE) {
                    // The slot keeps what fits of the piece, so that the failure names it.
                    std::memcpy(Global_Tokens[next], text + start, WEM_TOKEN_SIZE - 1);
                    *failing_index = static_cast<int32_t>(next);
                    return WEM_INVALID_COMMAND_PARSE_OPTION;
                }
                std::memcpy(Global_Tokens[next], text + start, length);
                if (IsOptionForm(Global_Tokens[next])) separator_mark = false;
                next++;
                // Filling the last slot is a failure, so a successful pass leaves at least one
                // empty slot to end the matching loop.
                if (next == WEM_TOKEN_SLOTS) {
                    *failing_index = static_cast<int32_t>(next - 1);
                    return WEM_INVALID_COMMAND_PARSE_OPTION;
                }
            }
            if (text[position] == 0) break;
            // "=" may only come directly after an option: "-a=5" passes, as does "-a" followed by
            // "=5" in the next argument. "x=5" fails because "x" is not an option, and "-a=5=6"
            // fails because a separator was already seen after "-a".
            if (text[position] == '=' && (separator_mark || (next > 0 && Global_Tokens[next - 1][0] != 0 &&
                                                             !IsOptionForm(Global_Tokens[next - 1])))) {
                *failing_index = static_cast<int32_t>(next);
                return WEM_INVALID_COMMAND_PARSE_OPTION;
            }
            separator_mark = true;
            position++;
        }
    }
    return KOP_SUCCESS;
}

// Matches the tokens from slot 1 on against the table and parses each option's value.
uint32_t _WemMatchCommandOptions(WEM_COMMAND_OPTION_TABLE* table, int32_t* failing_index) {
    uint32_t status = _WemValidateOptionTable(table, &Global_LastErrorTableIndex);
    if (status != KOP_SUCCESS) return status;
    uint32_t count = CountEntries(table);
    uint32_t slot = 1;
    while (Slot(slot)[0] != 0) {
        const char* token = Slot(slot);
        *failing_index = static_cast<int32_t>(slot);
        if (!IsOptionForm(token)) return WEM_INVALID_COMMAND_PARSE_OPTION;
        uint32_t index = FindEntry(token + 1, table);
        // The table index stays at -1 here, so an unknown option is reported by its token alone.
        if (index == count) return WEM_INVALID_COMMAND_PARSE_OPTION;
        WEM_COMMAND_OPTION_TABLE* entry = &table[index];
        uint32_t other = 0;
        uint32_t next = slot + 1;
        if (entry->Present == 1) {
            status = WEM_DUPLICATE_PARAMETER;
            // Conflicts are looked for before any value is read, and only among options already
            // accepted, so the later option on the command line is the one that fails.
            Global_LastErrorDuplicateIndex = static_cast<int32_t>(index);
        } else if (_WemCheckOptionConflicts(index, table, &other) != KOP_SUCCESS) {
            status = WEM_CONFLICT_DETECTED_COMMAND_LIST;
            Global_LastErrorDuplicateIndex = static_cast<int32_t>(other);
        } else {
            switch (entry->Type) {
                case WEM_OPTION_FLAG:
                    status = _WemCheckNoValueFollows(next, true);
                    break;
                case WEM_OPTION_DECIMAL:
                    status = ParseDecimal(entry, &next);
                    break;
                case WEM_OPTION_HEX:
                    status = ParseHex(entry, &next);
                    break;
                case WEM_OPTION_TEXT:
                case WEM_OPTION_OPTIONAL_TEXT:
                    status = ParseText(entry, table, &next);
                    break;
                case WEM_OPTION_VALUE_LIST:
                    status = ParseValueList(entry, &next);
                    break;
                // Validation has refused every type above WEM_OPTION_WORD_LIST, so the word list
                // is what arrives here.
                default:
                    status = ParseWordList(entry, &next);
                    if (status == WEM_DUPLICATE_PARAMETER) {
                        // Records the list option itself, not the repeated word's place in the
                        // sub-table; the word is named by the failing token.
                        Global_LastErrorDuplicateIndex = static_cast<int32_t>(index);
                    }
                    break;
            }
            *failing_index = static_cast<int32_t>(next);
        }
        if (status != KOP_SUCCESS) {
            // Present then holds the error code, so code that asks whether an option was given
            // must compare with 1 and not merely test for nonzero.
            entry->Present = status;
            Global_LastErrorTableIndex = static_cast<int32_t>(index);
            return status;
        }
        entry->Present = 1;
        slot = next;
    }
    *failing_index = -1;
    return KOP_SUCCESS;
}

// The token named by a failure: slot 0 itself, else the failing slot or, when that is empty or
// past the buffer, the slot before it.
void RecordFailingToken(int32_t failing_index) {
    if (failing_index < 0) {
        Global_LastErrorToken = nullptr;
        return;
    }
    uint32_t slot = static_cast<uint32_t>(failing_index);
    // When "-n" in slot 1 is the last token and lacks its value, the failing slot is the empty
    // slot 2, and stepping back names "-n".
    if (slot != 0 && (slot >= WEM_TOKEN_SLOTS || Global_Tokens[slot][0] == 0)) slot--;
    Global_LastErrorToken = Global_Tokens[slot];
}

}  // namespace

// Resets the error record first, so it describes this call alone. With no arguments after the
// program path, the table is still validated.
uint32_t WemParseCommandLine(int argc, const char* const* argv, WEM_COMMAND_OPTION_TABLE* table) {
    Global_LastError = KOP_SUCCESS;
    Global_LastErrorTableIndex = -1;
    Global_LastErrorDuplicateIndex = -1;
    Global_LastErrorToken = nullptr;
    int32_t failing_index = -1;
    uint32_t status = KOP_INVALID_PARAMETER;
    if (argv != nullptr && table != nullptr && argc >= 0) {
        status = _WemTokenizeCommandLine(argc, argv, &failing_index);
        if (status == KOP_SUCCESS) status = _WemMatchCommandOptions(table, &failing_index);
    }
    if (status != KOP_SUCCESS) {
        Global_LastError = status;
        RecordFailingToken(failing_index);
    }
    return status;
}

uint32_t WemGetCommandLineLastError(int32_t* table_index, int32_t* duplicate_index, const char** token) {
    // The details are written only when all three pointers are given; the status is returned
    // either way.
    if (table_index != nullptr && duplicate_index != nullptr && token != nullptr) {
        *table_index = Global_LastErrorTableIndex;
        *duplicate_index = Global_LastErrorDuplicateIndex;
        *token = Global_LastErrorToken;
    }
    return Global_LastError;
}

// Accepts the name with or without its prefix. For an unknown name, index receives the position of
// the end entry, and an option whose parse failed counts as not present.
bool WemIsCommandOptionPresent(const char* name, const WEM_COMMAND_OPTION_TABLE* table, uint32_t* index) {
    if (table == nullptr || index == nullptr) return false;
    *index = FindEntry(name == nullptr ? nullptr : SkipOptionPrefix(name), table);
    return table[*index].Type != WEM_OPTION_END && table[*index].Present == 1;
}

// An unknown name gives the number of entries, while a null argument gives 0.
uint32_t WemGetCommandOptionIndex(const char* name, const WEM_COMMAND_OPTION_TABLE* table) {
    if (name == nullptr || table == nullptr) return 0;
    return FindEntry(SkipOptionPrefix(name), table);
}

// Null compares as an empty string. Only the letters A to Z are folded, independent of locale, and
// the result is the difference of the first unequal characters: "Ab" against "aC" gives -1.
int WemStringCompareNoCase(const char* a, const char* b) {
    if (a == nullptr) a = "";
    if (b == nullptr) b = "";
    for (;; a++, b++) {
        // Going through unsigned char makes bytes above 0x7F sort after ASCII even where char is
        // signed.
        int left = static_cast<unsigned char>(*a);
        int right = static_cast<unsigned char>(*b);
        if (left >= 'A' && left <= 'Z') left += 'a' - 'A';
        if (right >= 'A' && right <= 'Z') right += 'a' - 'A';
        if (left != right || left == 0) return left - right;
    }
}

// Characters that are not hexadecimal digits leave the value unchanged, so a leading "0x" or
// "0X" reads as nothing.
uint64_t WemHexStringToValue(const char* text, uint32_t length) {
    if (text == nullptr) return 0;
    // Sixteen digits of four bits fill the 64-bit result, so nothing is shifted out. The length
    // counts characters, including those that are skipped.
    if (length > 16) length = 16;
    uint64_t value = 0;
    for (uint32_t index = 0; index < length && text[index] != 0; index++) {
        int digit = HexDigitValue(text[index]);
        if (digit >= 0) value = (value << 4) | static_cast<uint64_t>(digit);
    }
    return value;
}

uint64_t WemHexTextToValue(const char* text) { return WemHexStringToValue(text, 16); }

bool WemIsDecimalDigit(char character) { return character >= '0' && character <= '9'; }

bool WemIsHexDigit(char character) { return HexDigitValue(character) >= 0; }

bool WemIsPrintableCharacter(char character) {
    unsigned char byte = static_cast<unsigned char>(character);
    return byte >= 0x20 && byte <= 0x7E;
}

// An empty string passes, so callers that need some text test for that separately.
bool WemIsPrintableString(const char* text) {
    if (text == nullptr) return false;
    for (; *text != 0; text++) {
        if (!WemIsPrintableCharacter(*text)) return false;
    }
    return true;
}

bool WemIsDecimalString(const char* text) {
    if (text == nullptr || text[0] == 0) return false;
    for (; *text != 0; text++) {
        if (!WemIsDecimalDigit(*text)) return false;
    }
    return true;
}

bool WemIsSignedDecimalString(const char* text) {
    if (text == nullptr || text[0] == 0) return false;
    // A lone "-" is not skipped and so fails the digit test; a leading "+" is refused as well.
    if (text[0] == '-' && text[1] != 0) text++;
    return WemIsDecimalString(text);
}

bool WemIsHexNumberString(const char* text) {
    if (text == nullptr || text[0] == 0) return false;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
    for (; *text != 0; text++) {
        if (!WemIsHexDigit(*text)) return false;
    }
    return true;
}

// An empty slot counts as an option because the end of the tokens closes a value just as the next
// option does. Without a table, the form alone decides.
bool _WemIsOptionToken(uint32_t token_index, const WEM_COMMAND_OPTION_TABLE* table) {
    if (token_index >= WEM_TOKEN_SLOTS) return false;
    const char* token = Global_Tokens[token_index];
    if (token[0] == 0) return true;
    if (!IsOptionForm(token)) return false;
    return table == nullptr || FindEntry(token + 1, table) < CountEntries(table);
}

bool _WemIsValueToken(const char* text, const WEM_COMMAND_OPTION_TABLE* table) {
    if (text == nullptr || text[0] == 0 || !WemIsPrintableString(text)) return false;
    if (!IsOptionForm(text)) return true;
    // Without a table every option-form text counts as an option.
    return table != nullptr && FindEntry(text + 1, table) == CountEntries(table);
}

bool _WemIsKnownSubOption(const char* text, const WEM_COMMAND_OPTION_TABLE* sub_table) {
    if (!IsOptionForm(text)) return false;
    return sub_table == nullptr || FindEntry(text + 1, sub_table) < CountEntries(sub_table);
}

// Two options conflict when their masks share a bit: 0x3 and 0x2 do, 0x1 and 0x2 do not, and a
// mask of 0 conflicts with nothing. Despite its name, count receives the index of the first
// conflicting entry in table order, or the number of entries when there is none.
uint32_t _WemCheckOptionConflicts(uint32_t entry_index, const WEM_COMMAND_OPTION_TABLE* table, uint32_t* count) {
    if (table == nullptr || count == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t entries = CountEntries(table);
    if (entry_index >= entries) return KOP_INVALID_PARAMETER;
    uint64_t mask = table[entry_index].ConflictMask;
    for (uint32_t index = 0; index < entries; index++) {
        if (index != entry_index && table[index].Present == 1 && (table[index].ConflictMask & mask) != 0) {
            *count = index;
            return WEM_CONFLICT_DETECTED_COMMAND_LIST;
        }
    }
    *count = entries;
    return KOP_SUCCESS;
}

uint32_t _WemCheckOptionRange(uint64_t value, const WEM_COMMAND_OPTION_TABLE* entry) {
    if (entry == nullptr) return KOP_INVALID_PARAMETER;
    // A maximum of 0 means no upper bound. This reads entry->Value as the limit, so it is
    // meaningful only until the parsed value is stored there.
    if (value < entry->Minimum || (entry->Value != 0 && value > entry->Value)) return WEM_OUT_RANGE_ERROR;
    return KOP_SUCCESS;
}

// The form of an option is enough here; whether the table knows it is decided when the matching
// loop reaches that token. A false flag turns the check off.
uint32_t _WemCheckNoValueFollows(uint32_t token_index, bool flag) {
    if (!flag) return KOP_SUCCESS;
    const char* token = Slot(token_index);
    return token[0] == 0 || IsOptionForm(token) ? KOP_SUCCESS : WEM_INVALID_COMMAND_PARSE_OPTION;
}

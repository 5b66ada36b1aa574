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

// The option-table parser on arbitrary argument vectors, against the utility's own table and
// against a small table holding every kind of option.
#include <cstring>

#include "fuzz/fuzz.h"
#include "wem.h"

// Runs one argument vector through the parser twice, first with a copy of the utility's options
// and then with a local table. A parse writes its results into the table it is given, so each
// run's maxima are saved beforehand and compared with the outcome afterwards. Both runs share the
// token slots and the last-error record, so each result is checked before the next parse starts.
int FuzzTarget_wemparse(const uint8_t* data, size_t size);

namespace {

// Offset 0 and offset WEM_TOKEN_SIZE pass as the first two slots, while WEM_TOKEN_SIZE + 1 lies
// inside a slot and fails.
bool IsSlotStart(const char* text) {
    auto offset = text - &Global_Tokens[0][0];
    return offset >= 0 && offset < static_cast<std::ptrdiff_t>(sizeof(Global_Tokens)) && offset % WEM_TOKEN_SIZE == 0;
}

// The end row is not counted, so the small table below gives 9. A table without that row would be
// read past its end.
uint32_t CountEntries(const WEM_COMMAND_OPTION_TABLE* table) {
    uint32_t count = 0;
    while (table[count].Type != WEM_OPTION_END) count++;
    return count;
}

bool IsNumber(uint32_t type) {
    return type == WEM_OPTION_DECIMAL || type == WEM_OPTION_HEX || type == WEM_SUBOPTION_DECIMAL ||
           type == WEM_SUBOPTION_HEX;
}

// What a parse must leave behind. `bounds` holds each entry's maximum before the parse.
void CheckParse(uint32_t status, const WEM_COMMAND_OPTION_TABLE* table, const std::vector<uint64_t>& bounds, int argc) {
    // Holds for refused command lines too, and comes first because later checks read slots as
    // strings.
    for (const auto& slot : Global_Tokens) FUZZ_CHECK(std::memchr(slot, 0, WEM_TOKEN_SIZE) != nullptr);
    int32_t table_index = 0, duplicate_index = 0;
    const char* token = nullptr;
    FUZZ_CHECK(WemGetCommandLineLastError(&table_index, &duplicate_index, &token) == status);
    uint32_t count = CountEntries(table);
    // -1 stands for no entry; anything else must index a row before the end row.
    FUZZ_CHECK(table_index >= -1 && table_index < static_cast<int32_t>(count));
    FUZZ_CHECK(duplicate_index >= -1 && duplicate_index < static_cast<int32_t>(count));
    FUZZ_CHECK(token == nullptr || IsSlotStart(token));
    // The program path alone is never a reason to refuse a command line.
    if (argc == 1) FUZZ_CHECK(status == KOP_SUCCESS);
    if (status != KOP_SUCCESS) {
        // Present doubles as the error mark: the refused entry carries the status itself instead
        // of 0 or 1.
        if (table_index >= 0) FUZZ_CHECK(table[table_index].Present == status);
        return;
    }
    FUZZ_CHECK(table_index == -1 && duplicate_index == -1 && token == nullptr);
    // A successful parse must leave the last slot empty.
    FUZZ_CHECK(Global_Tokens[WEM_TOKEN_SLOTS - 1][0] == 0);
    for (uint32_t index = 0; index < count; index++) {
        const WEM_COMMAND_OPTION_TABLE& entry = table[index];
        FUZZ_CHECK(entry.Present <= 1);
        if (entry.Present != 1) continue;
        const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(entry.Value));
        switch (entry.Type) {
            case WEM_OPTION_DECIMAL:
            case WEM_OPTION_HEX:
                // A saved maximum of 0 means no upper limit: "n" takes 2 to 100, while "big" is
                // held only by the 32-bit check below.
                FUZZ_CHECK(entry.Value >= entry.Minimum && (bounds[index] == 0 || entry.Value <= bounds[index]));
                if (entry.Type == WEM_OPTION_DECIMAL) FUZZ_CHECK(entry.Value <= 0xFFFFFFFF);
                break;
            case WEM_OPTION_TEXT:
            case WEM_OPTION_OPTIONAL_TEXT:
                // Only an optional text may be given without a word; a word that is there must not
                // be empty.
                FUZZ_CHECK(text == nullptr ? entry.Type == WEM_OPTION_OPTIONAL_TEXT : IsSlotStart(text) && *text != 0);
                break;
            case WEM_OPTION_VALUE_LIST:
            case WEM_OPTION_WORD_LIST: {
                // For a list, Value is the number of sub-entries given, and here a maximum of 0 is
                // a real limit.
                FUZZ_CHECK(entry.Value >= entry.Minimum && entry.Value <= bounds[index]);
                uint64_t given = 0;
                for (const WEM_COMMAND_OPTION_TABLE* sub = entry.SubTable; sub->Type != WEM_OPTION_END; sub++) {
                    FUZZ_CHECK(sub->Present <= 1);
                    given += sub->Present;
                    if (sub->Present == 1 && sub->Type == WEM_SUBOPTION_TEXT) {
                        FUZZ_CHECK(IsSlotStart(reinterpret_cast<const char*>(static_cast<uintptr_t>(sub->Value))));
                    } else if (sub->Present == 1 && IsNumber(sub->Type)) {
                        // Only the minimum can be checked, as the saved bounds cover the top-level
                        // rows alone.
                        FUZZ_CHECK(sub->Value >= sub->Minimum);
                    }
                }
                // "v" given with count and mask must hold 1 + 1 + 0 = 2.
                FUZZ_CHECK(given == entry.Value);
                break;
            }
            default:
                break;
        }
    }
}

void ParseAndCheck(fuzz::Arguments& arguments, WEM_COMMAND_OPTION_TABLE* table) {
    std::vector<uint64_t> bounds;
    // Has to run before the parse, which replaces the maximum in Value with the parsed result.
    for (uint32_t index = 0; index < CountEntries(table); index++) bounds.push_back(table[index].Value);
    uint32_t status = WemParseCommandLine(arguments.Count(), arguments.Vector(), table);
    CheckParse(status, table, bounds, arguments.Count());
}

}  // namespace

int FuzzTarget_wemparse(const uint8_t* data, size_t size) {
    fuzz::Arguments arguments(data, size);

    // A copy, so that the shared table keeps its maxima for the next input.
    std::vector<WEM_COMMAND_OPTION_TABLE> tarn = fuzz::kTarnOptions;
    ParseAndCheck(arguments, tarn.data());

    // Rebuilt on each call for the same reason, and declared before the table that points to it.
    WEM_COMMAND_OPTION_TABLE values[] = {
        {"count", WEM_SUBOPTION_DECIMAL, 0, 1, 10, 0, nullptr},
        {"mask", WEM_SUBOPTION_HEX, 0, 0, 0, 0, nullptr},
        {"name", WEM_SUBOPTION_TEXT, 0, 0, 0, 0, nullptr},
        {"END", WEM_OPTION_END, 0, 0, 0, 0, nullptr},
    };
    WEM_COMMAND_OPTION_TABLE words[] = {
        {"fast", WEM_OPTION_FLAG, 0, 0, 0, 0, nullptr},
        {"slow", WEM_OPTION_FLAG, 0, 0, 0, 0, nullptr},
        {"END", WEM_OPTION_END, 0, 0, 0, 0, nullptr},
    };
    // clang-format off
    WEM_COMMAND_OPTION_TABLE table[] = {
        {"f", WEM_OPTION_FLAG, 0, 0, 0, 0x1, nullptr},
        {"n", WEM_OPTION_DECIMAL, 0, 2, 100, 0x1, nullptr},
        {"big", WEM_OPTION_DECIMAL, 0, 0, 0, 0, nullptr},
        {"x", WEM_OPTION_HEX, 0, 0x10, 0xFFFF, 0, nullptr},
        {"addr", WEM_OPTION_HEX, 0, 0, 0, 0, nullptr},
        {"t", WEM_OPTION_TEXT, 0, 0, 0, 0x2, nullptr},
        {"o", WEM_OPTION_OPTIONAL_TEXT, 0, 0, 0, 0x2, nullptr},
        {"v", WEM_OPTION_VALUE_LIST, 0, 1, 3, 0, values},
        {"w", WEM_OPTION_WORD_LIST, 0, 1, 2, 0x4, words},
        {"END", WEM_OPTION_END, 0, 0, 0, 0, nullptr},
    };
    // clang-format on
    ParseAndCheck(arguments, table);
    return 0;
}

TARN_FUZZ_TARGET(wemparse)

/*
 * Drives the command line parser with option tables built in memory and checks the returned
 * status, the results written into the table and the last-error record. Most parser tests build a
 * table, hand Parse a list of arguments and then look entries up by name. The token buffer
 * Global_Tokens and the last error are shared by successive parses, so a test reads them before it
 * parses again. A parse also writes into its table, so a repeated parse needs a new or reset one.
 * The later tests call the string functions and the parser's helpers directly, with tokens and
 * presence marks set by hand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wem.h"

namespace wemparse_test {

namespace {

// Closes the tables and sub-tables built here. A name that is not found gets this entry's index,
// which is 11 in the Options table.
constexpr WEM_COMMAND_OPTION_TABLE END = {"END", WEM_OPTION_END, 0, 0, 0, 0, nullptr};

// A fresh option table per test, shaped like a tool's: help texts, a get/set pair that excludes
// itself, device selectors that exclude each other, numbers with and without bounds, a flag and
// both list kinds.
class Options {
public:
    // The initialisers give name, type, presence, minimum, maximum, exclusion bits and sub-table.
    // The maximum sits in Value, the same field that carries the result after a parse, so the
    // bound has to be read before the result is stored.
    Options() {
        // Bounds 1 to 10 are inclusive limits on the item itself: -list=0 and -list=11 are out of
        // range, while -list=1A is no decimal item at all.
        Values[0] = {"a", WEM_SUBOPTION_DECIMAL, 0, 1, 10, 0, nullptr};
        Values[1] = {"b", WEM_SUBOPTION_HEX, 0, 0, 0, 0, nullptr};
        Values[2] = {"c", WEM_SUBOPTION_TEXT, 0, 0, 0, 0, nullptr};
        Values[3] = END;
        Words[0] = {"fast", WEM_OPTION_FLAG, 0, 0, 0, 0, nullptr};
        Words[1] = {"slow", WEM_OPTION_FLAG, 0, 0, 0, 0, nullptr};
        Words[2] = END;
        Table[0] = {"help", WEM_OPTION_OPTIONAL_TEXT, 0, 0, 0, 0, nullptr};
        // Entries that share an exclusion bit may not be given together: set and get share 0x2,
        // nic and devices share 0x1. A new option with either bit joins that group.
        Table[1] = {"set", WEM_OPTION_TEXT, 0, 0, 0, 0x2, nullptr};
        Table[2] = {"get", WEM_OPTION_OPTIONAL_TEXT, 0, 0, 0, 0x2, nullptr};
        Table[3] = {"nic", WEM_OPTION_DECIMAL, 0, 0, 0, 0x1, nullptr};
        Table[4] = {"devices", WEM_OPTION_OPTIONAL_TEXT, 0, 0, 0, 0x1, nullptr};
        // The value is read as hexadecimal even without a prefix, so -port=10000 means 0x10000 and
        // exceeds 0xFFFF by one; read as decimal it would pass.
        Table[5] = {"port", WEM_OPTION_HEX, 0, 0x10, 0xFFFF, 0, nullptr};
        Table[6] = {"addr", WEM_OPTION_HEX, 0, 0, 0, 0, nullptr};
        Table[7] = {"dbg", WEM_OPTION_FLAG, 0, 0, 0, 0, nullptr};
        // One to two items are allowed although Values has three entries. That keeps two failures
        // apart: 5,1f,t fills a third entry and then breaks the count limit at t, while 5,1f,t,u
        // fails at u because no entry is left for it. The count is therefore judged after the
        // items are taken.
        Table[8] = {"list", WEM_OPTION_VALUE_LIST, 0, 1, 2, 0, Values};
        // At most one word may be given, yet fast,FAST answers duplicate and not out of range,
        // because a repeat is found before the count is judged.
        Table[9] = {"words", WEM_OPTION_WORD_LIST, 0, 1, 1, 0, Words};
        Table[10] = {"count", WEM_OPTION_DECIMAL, 0, 2, 5, 0, nullptr};
        Table[11] = END;
    }
    // The list entries in Table point at this object's own Values and Words. A copied object would
    // still point at the arrays of its source.
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;

    // An unknown name does not fail here: it yields the END entry, so a misspelt name in a test
    // would quietly read the terminator.
    WEM_COMMAND_OPTION_TABLE& operator[](const char* name) { return Table[WemGetCommandOptionIndex(name, Table)]; }
    // Signed, to be comparable with the last-error indices, where -1 stands for no entry.
    int32_t Index(const char* name) { return static_cast<int32_t>(WemGetCommandOptionIndex(name, Table)); }

    WEM_COMMAND_OPTION_TABLE Values[4];
    WEM_COMMAND_OPTION_TABLE Words[3];
    // Eleven options and END. The lookup and conflict tests rely on these positions, so inserting
    // an entry shifts their expected indices.
    WEM_COMMAND_OPTION_TABLE Table[12];
};

// Parses the arguments after a program path.
uint32_t Parse(const std::vector<std::string>& arguments, WEM_COMMAND_OPTION_TABLE* table,
               const char* program = "./tarn") {
    // The vector borrows the strings' characters and is gone when Parse returns, so no result may
    // point into it. This is why text results are checked to lie in the token buffer.
    std::vector<const char*> argv{program};
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    return WemParseCommandLine(static_cast<int>(argv.size()), argv.data(), table);
}

// A text result is an address stored in the numeric Value field; 0 reads back as a null pointer
// and means that no text was given.
const char* TextValue(const WEM_COMMAND_OPTION_TABLE& entry) {
    return reinterpret_cast<const char*>(static_cast<uintptr_t>(entry.Value));
}

// Compares integer addresses because ordering pointers into unrelated objects has no specified
// result in C++. The end is exclusive, and null falls outside the range.
bool InTokenBuffer(const char* text) {
    auto start = reinterpret_cast<uintptr_t>(&Global_Tokens[0][0]);
    auto address = reinterpret_cast<uintptr_t>(text);
    return address >= start && address < start + sizeof(Global_Tokens);
}

// One expected failure. The status is checked in three places: the parser's return value, the last
// error and, where an entry is named, that entry's Present field.
struct Failure {
    std::vector<std::string> arguments;
    uint32_t status;
    const char* entry;      // entry named by the table index, or null for -1
    const char* duplicate;  // entry named by the duplicate index, or null for -1
    const char* token;      // recorded token, or null for none
};

void ExpectFailure(const Failure& c) {
    // A failed parse leaves a mark in the table, so reusing one across cases would turn the next
    // case into a malformed-table failure.
    Options options;
    std::string what = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(Parse(c.arguments, options.Table), c.status) << what;
    // The start values differ from -1 and null, so an output that was left unwritten shows up
    // where no index or no token is expected.
    int32_t table_index = 7, duplicate_index = 7;
    const char* token = "unset";
    EXPECT_EQ(WemGetCommandLineLastError(&table_index, &duplicate_index, &token), c.status) << what;
    EXPECT_EQ(table_index, c.entry ? options.Index(c.entry) : -1) << what;
    EXPECT_EQ(duplicate_index, c.duplicate ? options.Index(c.duplicate) : -1) << what;
    if (c.token == nullptr) {
        EXPECT_EQ(token, nullptr) << what;
    } else {
        // A fatal assertion leaves only this helper; the caller's loop goes on with the next case.
        ASSERT_NE(token, nullptr) << what;
        EXPECT_STREQ(token, c.token) << what;
        EXPECT_TRUE(InTokenBuffer(token)) << what;
    }
    // The failing entry keeps the failure's status as its present word.
    if (c.entry != nullptr) {
        // For -nic=1 -get -NIC=2 the status replaces the mark that the first -nic had set, so a
        // nonzero Present alone does not mean that the option was accepted.
        EXPECT_EQ(options[c.entry].Present, c.status) << what;
    }
}

// In a conflict the entry is the option that came second and the duplicate is the one already
// given: -get -set=x reports set and get. A repeated option reports its own entry in both places.
TEST(WemParseCommandLine, CommandLineFailures_ReportStatusEntryDuplicateAndToken) {
    // A token holds 191 characters plus its terminator, so pieces of 192 and 300 characters are
    // reported cut to 191. Both cases name no entry, even though -set is in the table. The strings
    // are named variables because the cases keep only their c_str() pointers.
    const std::string cut_v(191, 'v'), cut_x(191, 'x');
    // The wide numbers are chosen to look valid if cut: 4294967297 is 2^32 + 1 and would become 1
    // in 32 bits, as would 0x100000001. The place of a token matters as well: after -set=x the
    // value is already taken, so -foo is a surplus token and fails under set.
    const Failure cases[] = {
        // Options and their form.
        {{"-foo"}, WEM_INVALID_COMMAND_PARSE_OPTION, nullptr, nullptr, "-foo"},
        {{"-nic=1", "x"}, WEM_INVALID_COMMAND_PARSE_OPTION, "nic", nullptr, "x"},
        {{"x"}, WEM_INVALID_COMMAND_PARSE_OPTION, nullptr, nullptr, "x"},
        {{"--nic=2"}, WEM_INVALID_COMMAND_PARSE_OPTION, nullptr, nullptr, "--nic"},
        {{"--nic", "2"}, WEM_INVALID_COMMAND_PARSE_OPTION, nullptr, nullptr, "--nic"},
        // Misplaced "=".
        {{"x=1"}, WEM_INVALID_COMMAND_PARSE_OPTION, nullptr, nullptr, "x"},
        {{"-nic=1=2"}, WEM_INVALID_COMMAND_PARSE_OPTION, nullptr, nullptr, "1"},
        {{"-nic,=1"}, WEM_INVALID_COMMAND_PARSE_OPTION, nullptr, nullptr, "-nic"},
        // A comma ends a text value.
        {{"-set=a,b"}, WEM_INVALID_COMMAND_PARSE_OPTION, "set", nullptr, "b"},
        // Missing values.
        {{"-set"}, WEM_NO_ADDITIONAL_PARAMETERS, "set", nullptr, "-set"},
        {{"-set", "-nic=1"}, WEM_NO_ADDITIONAL_PARAMETERS, "set", nullptr, "-nic"},
        {{"-nic"}, WEM_NO_ADDITIONAL_PARAMETERS, "nic", nullptr, "-nic"},
        {{"-nic", "-get"}, WEM_NO_ADDITIONAL_PARAMETERS, "nic", nullptr, "-get"},
        {{"-addr"}, WEM_NO_ADDITIONAL_PARAMETERS, "addr", nullptr, "-addr"},
        {{"-addr", "-dbg"}, WEM_NO_ADDITIONAL_PARAMETERS, "addr", nullptr, "-dbg"},
        // Duplicates and conflicts.
        {{"-nic=1", "-get", "-NIC=2"}, WEM_DUPLICATE_PARAMETER, "nic", "nic", "-NIC"},
        {{"-get", "-set=x"}, WEM_CONFLICT_DETECTED_COMMAND_LIST, "set", "get", "-set"},
        {{"-devices", "-nic=1"}, WEM_CONFLICT_DETECTED_COMMAND_LIST, "nic", "devices", "-nic"},
        // Bad and trailing values.
        {{"-nic=xyz"}, WEM_INVALID_COMMAND_PARSE_OPTION, "nic", nullptr, "xyz"},
        {{"-nic", "1", "2"}, WEM_INVALID_COMMAND_PARSE_OPTION, "nic", nullptr, "2"},
        {{"-addr=0xg"}, WEM_INVALID_COMMAND_PARSE_OPTION, "addr", nullptr, "0xg"},
        {{"-dbg=1"}, WEM_INVALID_COMMAND_PARSE_OPTION, "dbg", nullptr, "1"},
        {{"-set=a\tb"}, WEM_INVALID_COMMAND_PARSE_OPTION, "set", nullptr, "a\tb"},
        {{"-set=x", "-foo"}, WEM_INVALID_COMMAND_PARSE_OPTION, "set", nullptr, "-foo"},
        // Out of range: bounds, and numbers too large for the entry never wrap.
        {{"-count=1"}, WEM_OUT_RANGE_ERROR, "count", nullptr, "1"},
        {{"-count=6"}, WEM_OUT_RANGE_ERROR, "count", nullptr, "6"},
        {{"-port=0xF"}, WEM_OUT_RANGE_ERROR, "port", nullptr, "0xF"},
        {{"-port=10000"}, WEM_OUT_RANGE_ERROR, "port", nullptr, "10000"},
        {{"-nic=4294967297"}, WEM_OUT_RANGE_ERROR, "nic", nullptr, "4294967297"},
        {{"-nic=99999999999999999999"}, WEM_OUT_RANGE_ERROR, "nic", nullptr, "99999999999999999999"},
        {{"-nic=0x100000001"}, WEM_OUT_RANGE_ERROR, "nic", nullptr, "0x100000001"},
        {{"-addr=0x10000000000000000"}, WEM_OUT_RANGE_ERROR, "addr", nullptr, "0x10000000000000000"},
        // Value lists.
        {{"-list"}, WEM_NO_ADDITIONAL_PARAMETERS, "list", nullptr, "-list"},
        {{"-list", "-dbg"}, WEM_NO_ADDITIONAL_PARAMETERS, "list", nullptr, "-dbg"},
        {{"-list=5,1f,t"}, WEM_OUT_RANGE_ERROR, "list", nullptr, "t"},
        {{"-list=5,1f,t,u"}, WEM_INVALID_COMMAND_PARSE_OPTION, "list", nullptr, "u"},
        {{"-list=11"}, WEM_OUT_RANGE_ERROR, "list", nullptr, "11"},
        {{"-list=0"}, WEM_OUT_RANGE_ERROR, "list", nullptr, "0"},
        {{"-list=1A"}, WEM_INVALID_COMMAND_PARSE_OPTION, "list", nullptr, "1A"},
        {{"-list=5,zz"}, WEM_INVALID_COMMAND_PARSE_OPTION, "list", nullptr, "zz"},
        // Sub-option words.
        {{"-words"}, WEM_NO_ADDITIONAL_PARAMETERS, "words", nullptr, "-words"},
        {{"-words=fast,FAST"}, WEM_DUPLICATE_PARAMETER, "words", "words", "FAST"},
        {{"-words=medium"}, WEM_INVALID_COMMAND_PARSE_OPTION, "words", nullptr, "medium"},
        {{"-words=fast,slow"}, WEM_OUT_RANGE_ERROR, "words", nullptr, "slow"},
        // Token size: the longest token is 191 characters; the failure names the longer piece by
        // what fits of it, also when it is the first argument (never the program path).
        {{"-set=" + std::string(192, 'v')}, WEM_INVALID_COMMAND_PARSE_OPTION, nullptr, nullptr, cut_v.c_str()},
        {{std::string(300, 'x')}, WEM_INVALID_COMMAND_PARSE_OPTION, nullptr, nullptr, cut_x.c_str()},
    };
    for (const auto& c : cases) ExpectFailure(c);
}

TEST(WemParseCommandLine, OptionAndValueForms_GiveTheSameResult) {
    // Covers "=" against a separate token, "-" against "/", letter case, and a decimal against a
    // prefixed hexadecimal value.
    const std::vector<std::string> forms[] = {
        {"-nic=2", "-get"}, {"-nic", "2", "-get"}, {"/NIC=2", "/Get"}, {"-Nic", "0x2", "/GET"}};
    for (const auto& arguments : forms) {
        Options options;
        ASSERT_EQ(Parse(arguments, options.Table), KOP_SUCCESS) << ::testing::PrintToString(arguments);
        EXPECT_EQ(options["nic"].Present, 1u);
        EXPECT_EQ(options["nic"].Value, 2u);
        EXPECT_EQ(options["get"].Present, 1u);
        // An optional text that was left out gives Value 0, the same as for an option not given at
        // all; only Present tells the two apart.
        EXPECT_EQ(options["get"].Value, 0u);
        EXPECT_EQ(options["set"].Present, 0u);
    }
}

TEST(WemParseCommandLine, Numbers_ConvertedAndWrittenBack) {
    // A decimal entry also accepts hexadecimal when a prefix or a hex letter shows it: 1A is 1 *
    // 16 + 10 = 26. Leading zeros do not count towards overflow, and a bare 0x is zero. nic ends
    // at 32 bits and addr at 64, although neither has a maximum in the table.
    struct Case {
        std::string argument;
        const char* entry;
        uint64_t value;
    } cases[] = {
        {"-nic=0x1A", "nic", 26},
        {"-nic=1A", "nic", 26},
        {"-nic=4294967295", "nic", 0xFFFFFFFF},
        {"-nic=000000000000000000007", "nic", 7},
        {"-port=0x10", "port", 0x10},
        {"-port=ffff", "port", 0xFFFF},
        {"-addr=0x", "addr", 0},
        {"-addr=0XFFFFFFFFFFFFFFFF", "addr", UINT64_MAX},
        {"-addr=0x00000000000000001", "addr", 1},
        {"-count=5", "count", 5},
    };
    for (const auto& c : cases) {
        Options options;
        ASSERT_EQ(Parse({c.argument}, options.Table), KOP_SUCCESS) << c.argument;
        EXPECT_EQ(options[c.entry].Present, 1u) << c.argument;
        EXPECT_EQ(options[c.entry].Value, c.value) << c.argument;
    }
}

TEST(WemParseCommandLine, TextValues_PointIntoTokenBuffer) {
    struct Case {
        std::vector<std::string> arguments;
        const char* entry;
        bool given;
        std::string value;
    } cases[] = {
        {{"-set=port0", "-nic=1"}, "set", true, "port0"},
        {{"-set", "port0"}, "set", true, "port0"},
        {{"-set", "-foo", "-nic=1"}, "set", true, "-foo"},  // names no option: a value
        {{"-get", "-nic=1"}, "get", false, ""},
        {{"-get=siov", "-nic=1"}, "get", true, "siov"},
        {{"-set=\"a,b=c\""}, "set", true, "\"a,b=c\""},  // quotes protect separators and stay
        {{"-set=\"a,b"}, "set", true, "\"a,b"},          // an open quote runs to the argument's end
        {{"-set=" + std::string(191, 'v')}, "set", true, std::string(191, 'v')},
    };
    for (auto& c : cases) {
        Options options;
        std::string what = ::testing::PrintToString(c.arguments);
        ASSERT_EQ(Parse(c.arguments, options.Table), KOP_SUCCESS) << what;
        const WEM_COMMAND_OPTION_TABLE& entry = options[c.entry];
        EXPECT_EQ(entry.Present, 1u) << what;
        // In -get -nic=1 the next token names a known option, so get does not take it as its text
        // and keeps a null value.
        if (!c.given) {
            EXPECT_EQ(TextValue(entry), nullptr) << what;
            continue;
        }
        ASSERT_NE(TextValue(entry), nullptr) << what;
        // The std::string on one side makes this compare characters, not addresses.
        EXPECT_EQ(TextValue(entry), c.value) << what;
        EXPECT_TRUE(InTokenBuffer(TextValue(entry))) << what;
    }
}

TEST(WemParseCommandLine, Lists_WriteSubEntriesAndCount) {
    Options options;
    // Value lists fill sub-entries by position, so 7 goes to the first and 0x1f to the second.
    // Word lists mark the sub-entry whose name matches, so SLOW marks the second and leaves the
    // first alone.
    ASSERT_EQ(Parse({"-list=7,0x1f", "-words", "SLOW"}, options.Table), KOP_SUCCESS);
    EXPECT_EQ(options["list"].Present, 1u);
    EXPECT_EQ(options["list"].Value, 2u);
    EXPECT_EQ(options.Values[0].Present, 1u);
    EXPECT_EQ(options.Values[0].Value, 7u);
    EXPECT_EQ(options.Values[1].Present, 1u);
    EXPECT_EQ(options.Values[1].Value, 0x1Fu);
    EXPECT_EQ(options.Values[2].Present, 0u);
    EXPECT_EQ(options["words"].Value, 1u);
    EXPECT_EQ(options.Words[0].Present, 0u);
    EXPECT_EQ(options.Words[1].Present, 1u);

    // A text item points into the token buffer.
    Options text_list;
    // Before the parse Value is the largest item count. Raising it from 2 to 3 lets the text
    // entry, third in the sub-table, be filled; afterwards Value holds the number of items found.
    text_list["list"].Value = 3;
    ASSERT_EQ(Parse({"-list=1,2,port"}, text_list.Table), KOP_SUCCESS);
    EXPECT_EQ(text_list["list"].Value, 3u);
    EXPECT_STREQ(TextValue(text_list.Values[2]), "port");
    EXPECT_TRUE(InTokenBuffer(TextValue(text_list.Values[2])));
}

TEST(WemParseCommandLine, Success_ClearsLastErrorAndFlagsStayPresent) {
    Options failed;
    // Fails on purpose, so that there is an error for the next parse to clear.
    ASSERT_EQ(Parse({"-foo"}, failed.Table), WEM_INVALID_COMMAND_PARSE_OPTION);
    Options options;
    ASSERT_EQ(Parse({"-dbg", "-devices=siov"}, options.Table), KOP_SUCCESS);
    int32_t table_index = 7, duplicate_index = 7;
    const char* token = "unset";
    EXPECT_EQ(WemGetCommandLineLastError(&table_index, &duplicate_index, &token), KOP_SUCCESS);
    EXPECT_EQ(table_index, -1);
    EXPECT_EQ(duplicate_index, -1);
    EXPECT_EQ(token, nullptr);
    EXPECT_EQ(options["dbg"].Present, 1u);
    EXPECT_STREQ(Global_Tokens[0], "./tarn");
    // The path, -dbg, -devices and siov take slots 0 to 3. The empty slot 4 is what marks the end
    // of the line.
    EXPECT_EQ(Global_Tokens[4][0], 0);
}

TEST(WemParseCommandLine, SameTableParsedTwice_FailsAsMalformed) {
    Options options;
    ASSERT_EQ(Parse({"-nic=1", "-get"}, options.Table), KOP_SUCCESS);
    // Present must be 0 in every entry on the way in; here the first parse has set it for nic and
    // get.
    EXPECT_EQ(Parse({"-nic=1", "-get"}, options.Table), WEM_COMMAND_PARSE_LIST_MALFORMED);
    int32_t table_index = 0, duplicate_index = 0;
    const char* token = "unset";
    WemGetCommandLineLastError(&table_index, &duplicate_index, &token);
    // First in table order, not in command line order: get has index 2 and nic index 3, although
    // -nic came first.
    EXPECT_EQ(table_index, options.Index("get"));  // the first entry that was given
    EXPECT_EQ(duplicate_index, -1);
    // No token is recorded because the fault lies in the table and not in an argument.
    EXPECT_EQ(token, nullptr);

    // A failed parse also marks the table: the failing entry holds the status.
    Options failed;
    ASSERT_EQ(Parse({"-set"}, failed.Table), WEM_NO_ADDITIONAL_PARAMETERS);
    EXPECT_EQ(Parse({"-get"}, failed.Table), WEM_COMMAND_PARSE_LIST_MALFORMED);
}

TEST(WemParseCommandLine, MalformedTables_ReportTheFaultyEntry) {
    constexpr uint32_t MALFORMED = WEM_COMMAND_PARSE_LIST_MALFORMED;
    // The sub-table is left null here and attached only for cases that ask for one. A missing
    // sub-table answers invalid parameter, a faulty one answers malformed.
    constexpr WEM_COMMAND_OPTION_TABLE VALUES = {"x", WEM_OPTION_VALUE_LIST, 0, 0, 1, 0, nullptr};
    constexpr WEM_COMMAND_OPTION_TABLE WORDS = {"x", WEM_OPTION_WORD_LIST, 0, 0, 1, 0, nullptr};
    struct Case {
        const char* what;
        // Fields left out of a case's initialiser are zero, so {"x", 1} is not present, has no
        // bounds and has no sub-table.
        WEM_COMMAND_OPTION_TABLE entry;  // placed at index 1, after a valid flag
        bool sub_table;                  // the list entry gets a sub-table of one entry
        WEM_COMMAND_OPTION_TABLE sub;
        uint32_t status;
        int32_t index;
    } cases[] = {
        {"null name", {nullptr, 1}, false, END, MALFORMED, 1},
        {"empty name", {"", 1}, false, END, MALFORMED, 1},
        {"name with -", {"a-b", 1}, false, END, MALFORMED, 1},
        {"name with =", {"a=b", 1}, false, END, MALFORMED, 1},
        {"name with ,", {"a,b", 1}, false, END, MALFORMED, 1},
        {"name with /", {"a/b", 1}, false, END, MALFORMED, 1},
        {"present set", {"x", 1, 1}, false, END, MALFORMED, 1},
        {"number maximum below minimum", {"x", 2, 0, 5, 4}, false, END, MALFORMED, 1},
        {"list maximum below minimum", {"x", 7, 0, 2, 1}, true, {"w", 1}, MALFORMED, 1},
        {"type 8 names the end entry", {"x", 8}, false, END, MALFORMED, 2},
        {"value list without sub-table", VALUES, false, END, KOP_INVALID_PARAMETER, 1},
        {"word list without sub-table", WORDS, false, END, KOP_INVALID_PARAMETER, 1},
        {"value sub-entry of type 1", VALUES, true, {"v", 1}, MALFORMED, 1},
        {"value sub-entry present", VALUES, true, {"v", 8, 1}, MALFORMED, 1},
        {"value sub-entry bounds", VALUES, true, {"v", 8, 0, 5, 4}, MALFORMED, 1},
        {"word sub-entry of type 2", WORDS, true, {"w", 2}, MALFORMED, 1},
        {"word sub-entry present", WORDS, true, {"w", 1, 1}, MALFORMED, 1},
        {"word sub-entry null name", WORDS, true, {nullptr, 1}, MALFORMED, 1},
        {"word sub-entry empty name", WORDS, true, {"", 1}, MALFORMED, 1},
        {"word sub-entry option form", WORDS, true, {"-w", 1}, MALFORMED, 1},
        {"word sub-entry unprintable", WORDS, true, {"w\x01", 1}, MALFORMED, 1},
        {"empty sub-table", WORDS, true, END, KOP_SUCCESS, -1},
        // A zero maximum is no upper bound for a number, so it is below no minimum.
        {"number without upper bound", {"x", 2, 0, 5, 0}, false, END, KOP_SUCCESS, -1},
        {"value sub-entry without upper bound", VALUES, true, {"v", 8, 0, 5, 0}, KOP_SUCCESS, -1},
    };
    for (auto& c : cases) {
        WEM_COMMAND_OPTION_TABLE sub[2] = {c.sub, END};
        WEM_COMMAND_OPTION_TABLE table[3] = {{"flag", WEM_OPTION_FLAG}, c.entry, END};
        // Attached here because the sub-table is a local array, rebuilt for each case.
        if (c.sub_table) table[1].SubTable = sub;
        // Without arguments, a failure can come only from the check of the table itself.
        EXPECT_EQ(Parse({}, table), c.status) << c.what;
        int32_t table_index = 7, duplicate_index = 7;
        const char* token = "unset";
        EXPECT_EQ(WemGetCommandLineLastError(&table_index, &duplicate_index, &token), c.status) << c.what;
        // A fault inside a sub-table is reported at the list entry that owns it, index 1. An
        // option of type 8 is reported at the END entry, index 2, while the same type is valid for
        // a value sub-entry.
        EXPECT_EQ(table_index, c.index) << c.what;
        EXPECT_EQ(duplicate_index, -1) << c.what;
        EXPECT_EQ(token, nullptr) << c.what;
    }

    // A table with nothing but END is valid; it simply knows no option.
    WEM_COMMAND_OPTION_TABLE empty[1] = {END};
    EXPECT_EQ(Parse({}, empty), KOP_SUCCESS);
    EXPECT_EQ(Parse({"-x"}, empty), WEM_INVALID_COMMAND_PARSE_OPTION);
}

TEST(WemParseCommandLine, TokenCount_255AcceptedAndThe256thRefused) {
    // A word list of 253 words takes 254 tokens after the program path: 255 tokens in all.
    std::vector<std::string> names;
    // Makes one name more than the first parse uses. The list must be complete before the table is
    // built, since growing it could move the strings that the entries point at.
    for (int i = 0; i < 254; i++) names.push_back("w" + std::to_string(i));
    std::vector<WEM_COMMAND_OPTION_TABLE> words;
    for (const auto& name : names) words.push_back({name.c_str(), WEM_OPTION_FLAG, 0, 0, 0, 0, nullptr});
    words.push_back(END);
    std::vector<std::string> arguments{"-many"};
    for (int i = 0; i < 253; i++) arguments.push_back(names[i]);

    // Both parses share the word entries, so their marks are cleared first. The maximum of 254
    // admits the extra word, which leaves the token limit as the only thing that can refuse it.
    auto table_for = [&](std::vector<WEM_COMMAND_OPTION_TABLE>& sub) {
        for (auto& word : sub) word.Present = 0;
        return std::vector<WEM_COMMAND_OPTION_TABLE>{{"many", WEM_OPTION_WORD_LIST, 0, 0, 254, 0, sub.data()}, END};
    };
    auto table = table_for(words);
    ASSERT_EQ(Parse(arguments, table.data()), KOP_SUCCESS);
    EXPECT_EQ(table[0].Value, 253u);
    // The path is in slot 0 and -many in slot 1, so word number i is in slot i + 2 and w252 is in
    // slot 254. Slot 255 stays empty as the end mark.
    EXPECT_STREQ(Global_Tokens[254], "w252");
    EXPECT_EQ(Global_Tokens[255][0], 0);

    // This word would need slot 255. The parse is refused, but the word's text is still left in
    // that slot so that the error can name it.
    arguments.push_back(names[253]);
    table = table_for(words);
    EXPECT_EQ(Parse(arguments, table.data()), WEM_INVALID_COMMAND_PARSE_OPTION);
    int32_t table_index = 0, duplicate_index = 0;
    const char* token = nullptr;
    WemGetCommandLineLastError(&table_index, &duplicate_index, &token);
    EXPECT_EQ(table_index, -1);
    EXPECT_STREQ(token, "w253");
    EXPECT_EQ(token, Global_Tokens[255]);
}

TEST(WemParseCommandLine, ProgramPath_KeepsSlotZero) {
    Options options;
    // If the empty path were skipped, -dbg would land in slot 0 and be taken for the program.
    ASSERT_EQ(Parse({"-dbg"}, options.Table, ""), KOP_SUCCESS);  // an empty path takes no argument's place
    EXPECT_EQ(options["dbg"].Present, 1u);

    // The path is one token; a path of 192 characters or more keeps what fits and fails nothing.
    for (size_t length : {191u, 192u, 200u, 4096u}) {
        Options long_path;
        std::string path = "/" + std::string(length - 1, 'p');
        EXPECT_EQ(Parse({"-dbg"}, long_path.Table, path.c_str()), KOP_SUCCESS) << length;
        EXPECT_EQ(long_path["dbg"].Present, 1u) << length;
        EXPECT_EQ(std::string(Global_Tokens[0]), path.substr(0, 191)) << length;
    }
}

TEST(WemParseCommandLine, ProgramPathWithCommaAndEquals_StaysWholeInSlotZero) {
    Options options;
    // Separators split arguments but not the path: -nic=2 becomes slots 1 and 2, while the comma
    // and "=" in the path stay in slot 0.
    ASSERT_EQ(Parse({"-nic=2"}, options.Table, "/opt/a,b=c/tarn"), KOP_SUCCESS);
    EXPECT_STREQ(Global_Tokens[0], "/opt/a,b=c/tarn");
    EXPECT_STREQ(Global_Tokens[1], "-nic");
    EXPECT_EQ(options["nic"].Value, 2u);
}

TEST(WemParseCommandLine, NullArguments_AnswerInvalidParameter) {
    Options options;
    // The null second argument is reached only with a count of 2; the call with a count of 0 reads
    // neither.
    const char* argv[] = {"./tarn", nullptr};
    EXPECT_EQ(WemParseCommandLine(1, nullptr, options.Table), KOP_INVALID_PARAMETER);
    EXPECT_EQ(WemParseCommandLine(1, argv, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(WemParseCommandLine(-1, argv, options.Table), KOP_INVALID_PARAMETER);
    EXPECT_EQ(WemParseCommandLine(2, argv, options.Table), KOP_INVALID_PARAMETER);
    // Stays ahead of the successful call below, because a success resets the recorded status.
    EXPECT_EQ(WemGetCommandLineLastError(nullptr, nullptr, nullptr), KOP_INVALID_PARAMETER);
    // Succeeds with the table from the refused calls, which shows that they left no mark in it.
    EXPECT_EQ(WemParseCommandLine(0, argv, options.Table), KOP_SUCCESS);
}

TEST(WemLastError, NullOutput_CopiesNothingButReturnsStatus) {
    Options options;
    ASSERT_EQ(Parse({"-foo"}, options.Table), WEM_INVALID_COMMAND_PARSE_OPTION);
    int32_t table_index = 42, duplicate_index = 42;
    // One null output is enough to hold back the other two as well, so the indices keep their 42.
    EXPECT_EQ(WemGetCommandLineLastError(&table_index, &duplicate_index, nullptr), WEM_INVALID_COMMAND_PARSE_OPTION);
    EXPECT_EQ(table_index, 42);
    EXPECT_EQ(duplicate_index, 42);
}

TEST(WemOptionLookup, PresenceAndIndex) {
    Options options;
    ASSERT_EQ(Parse({"-nic=1", "-get"}, options.Table), KOP_SUCCESS);
    // The index of END, which is the answer for a name that is not in the table.
    const uint32_t count = 11;
    struct Case {
        const char* name;
        bool present;
        uint32_t index;
    } cases[] = {
        {"nic", true, 3},        {"-nic", true, 3},   {"/NIC", true, 3},     {"get", true, 2},
        {"set", false, 1},       {"-", false, count}, {"foo", false, count}, {"WEM_END_OF_LIST", false, count},
        {"--nic", false, count},
    };
    // The index is written even when the answer is false: set is known at index 1 but was not
    // given. One leading "-" or "/" is ignored in the name, a second one is not.
    for (const auto& c : cases) {
        uint32_t index = 99;
        EXPECT_EQ(WemIsCommandOptionPresent(c.name, options.Table, &index), c.present) << c.name;
        EXPECT_EQ(index, c.index) << c.name;
        EXPECT_EQ(WemGetCommandOptionIndex(c.name, options.Table), c.index) << c.name;
    }
    uint32_t index = 0;
    EXPECT_FALSE(WemIsCommandOptionPresent("nic", nullptr, &index));
    EXPECT_FALSE(WemIsCommandOptionPresent("nic", options.Table, nullptr));
    // A null argument answers 0, which is also the index of help, so a caller has to check its
    // pointers before relying on the result.
    EXPECT_EQ(WemGetCommandOptionIndex(nullptr, options.Table), 0u);
    EXPECT_EQ(WemGetCommandOptionIndex("nic", nullptr), 0u);
}

TEST(WemStringFunctions, CompareNoCase) {
    struct Case {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"ABC", "abc", 0}, {"", "", 0}, {"a", "b", -1}, {"b", "A", 1}, {"ab", "a", 'b'}, {"[", "a", '[' - 'a'},
    };
    // The result is the difference of the first unequal characters after folding to lower case.
    // "ab" against "a" gives 'b' minus the terminator, 98. "[" against "a" gives 91 - 97 = -6;
    // folding to upper case would give a positive number.
    for (const auto& c : cases) EXPECT_EQ(WemStringCompareNoCase(c.a, c.b), c.result) << c.a << " " << c.b;
}

TEST(WemStringFunctions, HexValues) {
    struct Case {
        const char* text;
        uint32_t length;
        uint64_t value;
    } cases[] = {
        {"1A", 2, 0x1A}, {"0x1A", 4, 0x1A}, {"0X1a", 100, 0x1A},
        {"123", 1, 1},   {nullptr, 4, 0},   {"FFFFFFFFFFFFFFFF12", 18, UINT64_MAX},
    };
    // The length is an upper limit: "123" with length 1 gives 1, while a length of 100 stops at
    // the terminator.
    for (const auto& c : cases) EXPECT_EQ(WemHexStringToValue(c.text, c.length), c.value) << (c.text ? c.text : "null");
    EXPECT_EQ(WemHexTextToValue("0x10"), 16u);
    // Digits after the sixteenth are dropped without an error, here the final 12. The parser
    // instead refuses a number that is too large as out of range.
    EXPECT_EQ(WemHexTextToValue("123456789abcdef012"), 0x123456789abcdef0u);
    EXPECT_EQ(WemHexTextToValue(""), 0u);
    EXPECT_EQ(WemHexTextToValue(nullptr), 0u);
}

TEST(WemStringFunctions, CharacterClasses) {
    for (char c : {'0', '9'}) EXPECT_TRUE(WemIsDecimalDigit(c));
    // '/' and ':' are the neighbours of '0' and '9' in ASCII, so a bound that is off by one fails
    // here.
    for (char c : {'/', ':', 'a'}) EXPECT_FALSE(WemIsDecimalDigit(c));
    for (char c : {'0', '9', 'a', 'f', 'A', 'F'}) EXPECT_TRUE(WemIsHexDigit(c));
    for (char c : {'g', 'G', '@', 'x'}) EXPECT_FALSE(WemIsHexDigit(c));
    for (char c : {'\x20', '\x7e'}) EXPECT_TRUE(WemIsPrintableCharacter(c));
    // Where char is signed, \x80 and \xff are negative, so a test of the upper bound alone would
    // let them through.
    for (char c : {'\x1f', '\x7f', '\x80', '\xff'}) EXPECT_FALSE(WemIsPrintableCharacter(c));
}

TEST(WemStringFunctions, StringClasses) {
    struct Case {
        const char* text;
        bool printable, decimal, signed_decimal, hex;
    } cases[] = {
        {nullptr, false, false, false, false}, {"", true, false, false, false},   {"0123", true, true, true, true},
        {"-1", true, false, true, false},      {"-", true, false, false, false},  {"1-", true, false, false, false},
        {"--1", true, false, false, false},    {"0x", true, false, false, true},  {"0X1f", true, false, false, true},
        {"x1", true, false, false, false},     {"1g", true, false, false, false}, {"0x0x1", true, false, false, false},
        {"a\x7f", false, false, false, false},
    };
    // An empty string counts as printable but as no kind of number. A bare 0x is a hexadecimal
    // number, in line with -addr=0x giving 0, and a sign is accepted only by the signed decimal
    // check, once and in front.
    for (const auto& c : cases) {
        const char* what = c.text ? c.text : "null";
        EXPECT_EQ(WemIsPrintableString(c.text), c.printable) << what;
        EXPECT_EQ(WemIsDecimalString(c.text), c.decimal) << what;
        EXPECT_EQ(WemIsSignedDecimalString(c.text), c.signed_decimal) << what;
        EXPECT_EQ(WemIsHexNumberString(c.text), c.hex) << what;
    }
}

TEST(WemParserHelpers, TokenClasses) {
    Options options;
    // Earlier parses leave their tokens behind, and the cases below need slot 4 to be empty.
    std::memset(Global_Tokens, 0, sizeof(Global_Tokens));
    std::strcpy(Global_Tokens[1], "-nic");
    std::strcpy(Global_Tokens[2], "-foo");
    std::strcpy(Global_Tokens[3], "nic");
    std::strcpy(Global_Tokens[255], "/GET");
    struct Case {
        uint32_t index;
        const WEM_COMMAND_OPTION_TABLE* table;
        bool option;
    } cases[] = {
        {1, options.Table, true},   {2, options.Table, false},   {3, options.Table, false}, {4, options.Table, true},
        {255, options.Table, true}, {256, options.Table, false}, {2, nullptr, true},        {3, nullptr, false},
    };
    // With a table the token must name one of its options; with a null table the option form is
    // enough. An empty slot counts as an option token, so the end of the line stops a search for
    // values just as an option does. Index 256 is past the buffer and answers false.
    for (const auto& c : cases) EXPECT_EQ(_WemIsOptionToken(c.index, c.table), c.option) << c.index;

    struct TextCase {
        const char* text;
        const WEM_COMMAND_OPTION_TABLE* table;
        bool value;
    } values[] = {
        {"x", options.Table, true}, {"-foo", options.Table, true},  {"-nic", options.Table, false},
        {"", options.Table, false}, {"a\tb", options.Table, false}, {nullptr, options.Table, false},
        {"-foo", nullptr, false},   {"x", nullptr, true},
    };
    // -foo is a value when a table shows that it names no option, which is how -set -foo gets its
    // text. Without a table its form alone rules it out.
    for (const auto& c : values) EXPECT_EQ(_WemIsValueToken(c.text, c.table), c.value) << (c.text ? c.text : "null");

    EXPECT_TRUE(_WemIsKnownSubOption("-FAST", options.Words));
    // The word matches, but without a leading "-" or "/" it does not have the form of an option.
    EXPECT_FALSE(_WemIsKnownSubOption("fast", options.Words));
    EXPECT_FALSE(_WemIsKnownSubOption("-medium", options.Words));
    EXPECT_TRUE(_WemIsKnownSubOption("/x", nullptr));
    EXPECT_FALSE(_WemIsKnownSubOption(nullptr, nullptr));

    EXPECT_EQ(_WemCheckNoValueFollows(4, true), KOP_SUCCESS);  // end of line
    EXPECT_EQ(_WemCheckNoValueFollows(2, true), KOP_SUCCESS);  // any option form
    // Slot 3 holds the plain word nic, which counts as a value that follows; with false as the
    // second argument the same token passes.
    EXPECT_EQ(_WemCheckNoValueFollows(3, true), WEM_INVALID_COMMAND_PARSE_OPTION);
    EXPECT_EQ(_WemCheckNoValueFollows(3, false), KOP_SUCCESS);
}

TEST(WemParserHelpers, ConflictsAndRange) {
    Options options;
    // Marks the options as given without a parse, so the conflict check is tested alone.
    options["get"].Present = 1;
    options["devices"].Present = 1;
    struct Case {
        const char* entry;
        uint32_t status;
        uint32_t count;
    } cases[] = {
        {"set", WEM_CONFLICT_DETECTED_COMMAND_LIST, 2},
        {"nic", WEM_CONFLICT_DETECTED_COMMAND_LIST, 4},
        {"get", KOP_SUCCESS, 11},  // its own bit is no conflict
        {"help", KOP_SUCCESS, 11},
    };
    for (const auto& c : cases) {
        uint32_t count = 99;
        // On a conflict the output is the index of the entry already present: 2 (get) for set and
        // 4 (devices) for nic. Without a conflict it is 11, the END entry.
        EXPECT_EQ(_WemCheckOptionConflicts(options.Index(c.entry), options.Table, &count), c.status) << c.entry;
        EXPECT_EQ(count, c.count) << c.entry;
    }
    uint32_t count = 0;
    EXPECT_EQ(_WemCheckOptionConflicts(0, nullptr, &count), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_WemCheckOptionConflicts(0, options.Table, nullptr), KOP_INVALID_PARAMETER);
    // Index 11 is the END entry, which is no option to check.
    EXPECT_EQ(_WemCheckOptionConflicts(11, options.Table, &count), KOP_INVALID_PARAMETER);

    const WEM_COMMAND_OPTION_TABLE bounded = {"b", WEM_OPTION_DECIMAL, 0, 2, 5, 0, nullptr};
    // A maximum of 0 means no upper bound, while the minimum of 2 still applies: 1 is refused and
    // UINT64_MAX passes.
    const WEM_COMMAND_OPTION_TABLE open = {"o", WEM_OPTION_DECIMAL, 0, 2, 0, 0, nullptr};
    struct RangeCase {
        uint64_t value;
        const WEM_COMMAND_OPTION_TABLE* entry;
        uint32_t status;
    } ranges[] = {
        {1, &bounded, WEM_OUT_RANGE_ERROR},  {2, &bounded, KOP_SUCCESS},      {5, &bounded, KOP_SUCCESS},
        {6, &bounded, WEM_OUT_RANGE_ERROR},  {1, &open, WEM_OUT_RANGE_ERROR}, {UINT64_MAX, &open, KOP_SUCCESS},
        {0, nullptr, KOP_INVALID_PARAMETER},
    };
    // Both bounds are inclusive: with 2 to 5, the values 2 and 5 pass while 1 and 6 do not.
    for (const auto& c : ranges) EXPECT_EQ(_WemCheckOptionRange(c.value, c.entry), c.status) << c.value;
}

}  // namespace

}  // namespace wemparse_test

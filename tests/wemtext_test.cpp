// The console library's text functions, directory listings, wildcard matcher and current
// directory, over the emulated host's directory calls.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/testhost.h"
#include "wem.h"

namespace wemtext_test {

namespace fs = std::filesystem;

namespace {

// Calls the library's functions with small tables of input and expected results, and compares
// returned text, status codes and written buffers. The number, name, hex word, wildcard and wrap
// tests need nothing but local buffers. Tests that touch directories, scripted keys or devices
// first construct a TestHost, whose Directory() is a real directory holding a "root" tree and a
// "work" tree that the library sees under emulated paths such as /tmp and /home/tarn. Files are
// planted there through the standard library and then looked up through the emulated paths.
// Several functions edit their argument or an in-out length, so those tests pass writable arrays
// and set the length again before each call.
TEST(WemTextNumbers, DecimalGroupsThreeDigitsFromTheRight) {
    struct Case {
        uint64_t value;
        const char* grouped;
        const char* plain;
    } cases[] = {
        {1234567, "1,234,567", "1234567"},
        {100, "100", "100"},
        {0, "0", "0"},
        {1000, "1,000", "1000"},
        {UINT64_MAX, "18,446,744,073,709,551,615", "18446744073709551615"},
    };
    for (const auto& c : cases) {
        // The longest result, UINT64_MAX with its groups, takes 20 digits, 6 commas and a
        // terminator, 27 bytes in all, so 32 are enough.
        char out[32];
        EXPECT_STREQ(WemFormatDecimal64Grouped(out, c.value), c.grouped) << c.value;
        // The two flags choose the form: true, false gives ungrouped decimal here, and false, true
        // gives hexadecimal in the next test.
        EXPECT_STREQ(WemFormatNumber64(out, c.value, true, false), c.plain) << c.value;
    }
}

TEST(WemTextNumbers, HexIsSixteenUpperCaseDigits) {
    char out[32];
    // With the buffer full of 'x', a missing terminator would make the comparison run on past the
    // sixteenth digit and fail.
    std::memset(out, 'x', sizeof(out));
    EXPECT_STREQ(WemFormatHex64(out, 0x1A), "000000000000001A");
    EXPECT_STREQ(WemFormatNumber64(out, 0xFEDCBA9876543210ULL, false, true), "FEDCBA9876543210");
    EXPECT_EQ(WemDecimalTextToValue("90210"), 90210u);
    EXPECT_EQ(WemDecimalTextToValue(""), 0u);
}

// The base name is the last path component without its last extension, so "a/b/c.d.e" gives "c.d",
// and both slash and backslash separate components. In "a.dir/noext" the only dot belongs to the
// directory, which does not count, so the status is 1.
TEST(WemTextNames, BaseNameExtensionAndFirstDot) {
    struct Case {
        const char* path;
        uint32_t status;
        const char* base;
    } cases[] = {
        {"a/b/c.d.e", 0, "c.d"},
        {"dir\\name.txt", 0, "name"},
        {"plain.bin", 0, "plain"},
        {"a.dir/noext", 1, ""},
    };
    for (const auto& c : cases) {
        char out[64] = "";
        EXPECT_EQ(WemGetFileBaseName(c.path, out), c.status) << c.path;
        // On status 1 only the status is checked; the contents of out are left open.
        if (c.status == 0) {
            EXPECT_STREQ(out, c.base) << c.path;
        }
    }
    char out[64];
    EXPECT_EQ(WemGetFileExtension("a.b.txt", out), 0u);
    EXPECT_STREQ(out, "txt");
    // A name without a dot is no error here, unlike for the base name. The buffer still holds
    // "txt" from the call before, so the empty result shows that it is overwritten.
    EXPECT_EQ(WemGetFileExtension("none", out), 0u);
    EXPECT_STREQ(out, "");
    // This one cuts at the first dot, where the base name cuts at the last: "report.2024.log"
    // gives "report", not "report.2024". Without a dot the whole name is copied.
    EXPECT_EQ(WemCopyBeforeFirstDot("report.2024.log", out), 0u);
    EXPECT_STREQ(out, "report");
    EXPECT_EQ(WemCopyBeforeFirstDot("none", out), 0u);
    EXPECT_STREQ(out, "none");
}

TEST(WemTextHexWords, CommentsAreSkippedAndWordsStoredInPlace) {
    char text[] = "1234 5678\n; two words\n";
    // The length is both input and output: it goes in as the count of characters without the
    // terminator and comes back as the count of bytes stored, here 4 for two words.
    uint32_t length = sizeof(text) - 1;
    EXPECT_EQ(WemCheckHexWordText(text, &length), 0u);
    WemParseHexWordText(text, &length);
    ASSERT_EQ(length, 4u);
    // Each group of four digits becomes one 16-bit word stored low byte first, so "1234" turns
    // into 0x34, 0x12. The bytes overwrite the start of the text itself.
    const uint8_t expected[] = {0x34, 0x12, 0x78, 0x56};
    EXPECT_EQ(std::memcmp(text, expected, sizeof(expected)), 0);
}

TEST(WemTextHexWords, UnacceptableTextsStayUnchanged) {
    const char* texts[] = {
        "1234\t5678\n;c\n",  // a tab outside a comment
        "1234 ;open",        // a comment still open at the end
        "1234 ;a\tb\n",      // a tab inside a comment
        "12G4\n",            // not a hexadecimal digit
    };
    for (const char* original : texts) {
        // The parser writes into its input, so each literal is copied to a writable string first
        // and kept as the reference for the comparison below.
        std::string text = original;
        uint32_t length = static_cast<uint32_t>(text.size());
        EXPECT_EQ(WemCheckHexWordText(text.data(), &length), 1u) << original;
        // Parsing a text that the check rejects must change neither the characters nor the length,
        // so a caller still has the original after a failure.
        WemParseHexWordText(text.data(), &length);
        EXPECT_EQ(text, original);
        EXPECT_EQ(length, text.size());
    }
    // A carriage return before the line feed that ends a comment is accepted, unlike the tab in
    // the table above.
    char carriage[] = "ABCD ;note\r\n";
    uint32_t length = sizeof(carriage) - 1;
    EXPECT_EQ(WemCheckHexWordText(carriage, &length), 0u);
}

// A last group shorter than four digits is read only up to the given length.
TEST(WemTextHexWords, LastGroupStopsAtTheLength) {
    char text[] = "00FF 12AB";
    uint32_t length = 7;  // "00FF 12": the text goes on past the length
    WemParseHexWordText(text, &length);
    ASSERT_EQ(length, 4u);
    // The last group is read as 0x0012 and stored as 0x12, 0x00. Reading on past the length would
    // have taken 0x12AB and stored 0xAB, 0x12 instead.
    EXPECT_EQ(static_cast<uint8_t>(text[2]), 0x12);
    EXPECT_EQ(static_cast<uint8_t>(text[3]), 0x00);
}

TEST(WemWildcard, MatchesAsDocumented) {
    // Each row holds the expected answer without and with regard to case. A '?' needs exactly one
    // character, so "ab" fails "ab?". A leading '!' inverts the rest of the pattern: "!." refuses
    // the name "." alone and still accepts ".." and ".hidden". For "x.TXT" and "!*.txt" the two
    // answers swap, because the inner pattern matches only when case is ignored.
    struct Case {
        const char* name;
        const char* pattern;
        bool no_case;
        bool with_case;
    } cases[] = {
        {"Readme.TXT", "*.txt", true, false},
        {"ab", "ab?", true, true},
        {"abc", "ab?", true, true},
        {"abc", "ab", false, false},
        {"ab", "abc", false, false},
        {".", "!.", false, false},
        {"..", "!.", true, true},
        {"file", "!.", true, true},
        {".hidden", "!.", true, true},
        {"axxbyyc", "a*b*c", true, true},
        {"abc", "a*b*c", true, true},
        {"acb", "a*b*c", false, false},
        {"", "", true, true},
        {"anything", "*", true, true},
        {"x.TXT", "!*.txt", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WemMatchWildcardNoCase(c.name, c.pattern), c.no_case) << c.name << " ~ " << c.pattern;
        EXPECT_EQ(WemMatchWildcard(c.name, c.pattern), c.with_case) << c.name << " ~ " << c.pattern;
    }
}

// The word wrap of the boxes: lines of at most 70 characters, broken at the last blank.
std::vector<std::string> Wrap(const char* text, uint32_t max_lines = 15, uint32_t max_width = 70) {
    // Each line buffer holds 81 bytes, enough for the default width of 70 and a terminator. The
    // table below points into these vectors, so they must not be resized before the lines have
    // been copied out.
    std::vector<std::vector<char>> buffers(max_lines, std::vector<char>(81, 'x'));
    std::vector<char*> table;
    for (auto& buffer : buffers) table.push_back(buffer.data());
    uint8_t count = 0, widest = 0;
    _WemWrapText(text, table.data(), &count, &widest, max_lines, max_width);
    std::vector<std::string> lines;
    size_t wide = 0;
    for (uint8_t index = 0; index < count; index++) {
        lines.emplace_back(table[index]);
        wide = std::max(wide, lines.back().size());
    }
    // The reported width must equal the longest line actually produced, which is worked out here
    // independently of the function.
    EXPECT_EQ(widest, wide);
    return lines;
}

TEST(WemBoxWrap, LinesBreakAtBlanksAndLineFeeds) {
    using Lines = std::vector<std::string>;
    // The line break at the very start is dropped, but later ones count: three line feeds after
    // "first" end that line and add two empty ones.
    EXPECT_EQ(Wrap("\r\nfirst\n\n\nsecond"), (Lines{"first", "", "", "second"}));
    EXPECT_EQ(Wrap("one two"), (Lines{"one two"}));
    // Without a blank to break at, the word is cut after 70 characters. Index 70 is dropped as if
    // it were the blank, and indexes 71 to 99 leave 29 characters for the second line.
    std::string word(100, 'w');
    word[70] = 'X';  // the character after the cut is dropped
    EXPECT_EQ(Wrap(word.c_str()), (Lines{std::string(70, 'w'), std::string(29, 'w')}));
    // The text is longer than 70, so it breaks at the blank at index 65. The three blanks before
    // "c" fall inside the second line and are kept as they are.
    std::string words = std::string(65, 'a') + " " + std::string(10, 'b') + "   c";
    EXPECT_EQ(Wrap(words.c_str()), (Lines{std::string(65, 'a'), std::string(10, 'b') + "   c"}));
    std::string full_line = std::string(34, 'a') + " " + std::string(35, 'b');  // exactly 70: not wrapped
    EXPECT_EQ(Wrap(full_line.c_str()), (Lines{full_line}));
    // The blank sits at index 70, just past a full line, so the line keeps all 70 characters and
    // the blank is used up by the break.
    std::string at_edge = std::string(70, 'a') + " b";
    EXPECT_EQ(Wrap(at_edge.c_str()), (Lines{std::string(70, 'a'), "b"}));
    // Text beyond the permitted number of lines is left out: the fourth line, "d", does not
    // appear.
    EXPECT_EQ(Wrap("a\nb\nc\nd", 3), (Lines{"a", "b", "c"}));
}

// A directory under the emulated root holding files, a hidden file, a subdirectory and a link to
// it; the emulated current directory is moved there.
class WemFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = host.Directory() / "root/tmp/wemfiles";
        fs::create_directories(dir / "sub");
        // Each file contains its own name, which lets a later test recognise b.txt by its five
        // bytes.
        for (const char* name : {"b.txt", "A.bin", ".hidden"}) std::ofstream(dir / name) << name;
        // The target is relative to the link's own directory, so the link leads to the "sub"
        // beside it.
        fs::create_symlink("sub", dir / "link");
        char path[] = "/tmp/wemfiles";
        ASSERT_EQ(WemChangeDirectory(path), 0u);
    }

    // The names of a listing, freed afterwards; the types go to *types when asked.
    std::vector<std::string> List(const char* path, uint32_t filter, uint32_t sort, const char* const* patterns,
                                  std::vector<int32_t>* types = nullptr) {
        WEM_DIRECTORY_ENTRY* list = nullptr;
        uint32_t count = WemListDirectory(path, &list, filter, sort, patterns);
        std::vector<std::string> names;
        for (uint32_t index = 0; index < count; index++) {
            names.push_back(list[index].Name);
            if (types) types->push_back(list[index].Type);
        }
        // An empty result must come with a null list, so callers have nothing to release. The free
        // call below is made in that case too, with null and 0.
        if (count == 0) {
            EXPECT_EQ(list, nullptr);
        }
        WemFreeDirectoryList(list, count);
        // Every listing, including the refused and failed ones, must have closed the host
        // directory it opened.
        EXPECT_EQ(host->OpenDirectoryCount(), 0);
        return names;
    }

    // The fixture is built anew for each test, so directories made or entered in one test do not
    // carry over to the next.
    TestHost host;
    fs::path dir;
};

using Names = std::vector<std::string>;

TEST_F(WemFilesTest, FiltersAndSortOrders) {
    // Patterns are alternatives in a null-terminated array and ignore case: "*.TXT" finds b.txt
    // and "s*" finds sub. A null array and an array holding just the terminator both let every
    // name through.
    const char* not_current[] = {"!.", nullptr};
    const char* text_files[] = {"*.TXT", "s*", nullptr};
    const char* empty[] = {nullptr};
    // Filter 0 keeps everything, 1 directories and 2 files; 3 keeps files and "..", 4 files and
    // ".", 5 files and both. Sort 0 puts directories first, 1 puts files first, and 4 orders by
    // name alone, capitals before small letters. Sorts 2 and 3 place ".." last, with "." at the
    // start for 2 and after the files for 3.
    struct Case {
        uint32_t filter, sort;
        const char* const* patterns;
        Names expected;
    } cases[] = {
        {5, 2, nullptr, {".", ".hidden", "A.bin", "b.txt", "link", ".."}},
        {0, 4, not_current, {"..", ".hidden", "A.bin", "b.txt", "link", "sub"}},
        {0, 0, empty, {".", "..", "sub", ".hidden", "A.bin", "b.txt", "link"}},
        {0, 1, nullptr, {".hidden", "A.bin", "b.txt", "link", ".", "..", "sub"}},
        {0, 3, nullptr, {".hidden", "A.bin", "b.txt", "link", ".", "sub", ".."}},
        {1, 0, nullptr, {".", "..", "sub"}},
        {1, 0, text_files, {"sub"}},
        {2, 4, text_files, {"b.txt"}},
        {3, 4, nullptr, {"..", ".hidden", "A.bin", "b.txt", "link"}},
        {4, 1, nullptr, {".hidden", "A.bin", "b.txt", "link", "."}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(List(".", c.filter, c.sort, c.patterns), c.expected) << "filter " << c.filter << " sort " << c.sort;
    }
}

TEST_F(WemFilesTest, LinkToADirectoryListsAsAFile) {
    std::vector<int32_t> types;
    Names names = List("/tmp/wemfiles/", 0, 4, nullptr, &types);
    ASSERT_EQ(names, (Names{".", "..", ".hidden", "A.bin", "b.txt", "link", "sub"}));
    // The types stand in the order of the names. The sixth, "link", is a file although it points
    // to a directory, so a link's own entry counts and not its target.
    EXPECT_EQ(types, (std::vector<int32_t>{WEM_ENTRY_DIRECTORY, WEM_ENTRY_DIRECTORY, WEM_ENTRY_FILE, WEM_ENTRY_FILE,
                                           WEM_ENTRY_FILE, WEM_ENTRY_FILE, WEM_ENTRY_DIRECTORY}));
}

TEST_F(WemFilesTest, NothingListedGivesNullAndZero) {
    const char* none[] = {"*.none", nullptr};
    EXPECT_EQ(List(".", 2, 0, none), Names{});
    EXPECT_EQ(List("missing", 0, 0, nullptr), Names{});
    // The listing tests use filters 0 to 5 and sorts 0 to 4. The next value of each, 6 here and 5
    // below, yields an empty result.
    EXPECT_EQ(List(".", 6, 0, nullptr), Names{});
    EXPECT_EQ(List(".", 0, 5, nullptr), Names{});
    // The directory exists, but the host now refuses it, so this covers a failure to open as
    // opposed to a missing name.
    host->RefusedDirectories.insert("/tmp/wemfiles/sub");
    EXPECT_EQ(List("sub", 0, 0, nullptr), Names{});
    // A null filter leaves the out argument as it was.
    WEM_DIRECTORY_ENTRY marker{};
    // Pointing at a marker rather than null tells an untouched argument from one that was set to
    // null.
    WEM_DIRECTORY_ENTRY* list = &marker;
    EXPECT_EQ(WemListDirectoryEx(".", &list, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(list, &marker);
}

TEST_F(WemFilesTest, CurrentDirectoryIsAbsoluteAndOpensFiles) {
    EXPECT_STREQ(WemGetCurrentDirectory(), "/tmp/wemfiles/");
    // The current directory is returned with a trailing slash, so a file name can be appended
    // directly.
    std::string chosen = std::string(WemGetCurrentDirectory()) + "b.txt";
    FILE* file = KopOpenFile(chosen.c_str(), "r");
    ASSERT_NE(file, nullptr);
    char buffer[16] = {};
    // At most 15 bytes are read into the zeroed 16, which leaves a terminator for the string
    // comparison.
    EXPECT_EQ(std::fread(buffer, 1, sizeof(buffer) - 1, file), 5u);
    EXPECT_STREQ(buffer, "b.txt");
    std::fclose(file);
    // Relative names resolve against it too.
    KOP_HOST_FILE_INFO info{};
    EXPECT_EQ(host->Stat("A.bin", false, &info), 0);
    EXPECT_EQ(host->Stat("sub/../b.txt", false, &info), 0);
}

TEST_F(WemFilesTest, ChangeDirectoryDropsOneTrailingBackslash) {
    // The argument is edited in place, hence the writable array: the caller sees "sub" afterwards.
    char once[] = "sub\\";
    EXPECT_EQ(WemChangeDirectory(once), 0u);
    EXPECT_STREQ(once, "sub");
    EXPECT_STREQ(WemGetCurrentDirectory(), "/tmp/wemfiles/sub/");
    char up[] = "..";
    EXPECT_EQ(WemChangeDirectory(up), 0u);
    // Only one backslash is removed, so a name ending in the other one remains, and no such
    // directory exists.
    char twice[] = "sub\\\\";
    EXPECT_EQ(WemChangeDirectory(twice), 1u);
    char file[] = "b.txt";
    EXPECT_EQ(WemChangeDirectory(file), 1u);
    // Neither failed change, to a bad name or to a plain file, has moved the current directory.
    EXPECT_STREQ(WemGetCurrentDirectory(), "/tmp/wemfiles/");
}

// The emulated current directory starts in the working tree; relative paths never leave the tree
// the current directory lies in, and the root's "/" has no parent.
TEST(WemEmulatedDirectories, StayInsideTheirTrees) {
    TestHost fresh;
    EXPECT_STREQ(WemGetCurrentDirectory(), "/home/tarn/");
    // The same file is reached below by its bare name and by its path under /home/tarn, since both
    // lead to the "work" tree.
    std::ofstream(fresh.Directory() / "work/in-work") << "w";
    KOP_HOST_FILE_INFO info{};
    EXPECT_EQ(fresh->Stat("in-work", false, &info), 0);
    EXPECT_EQ(fresh->Stat("/home/tarn/in-work", false, &info), 0);
    // An empty host path means the name has no place in the emulated trees.
    EXPECT_TRUE(fresh->HostPath("../outside").empty());
    EXPECT_NE(fresh->Chdir(".."), 0);
    ASSERT_EQ(fresh->Chdir("/"), 0);
    EXPECT_TRUE(fresh->HostPath("../x").empty());
    EXPECT_EQ(fresh->HostPath("var/log"), fresh.Directory() / "root/var/log");
    // Even from "/", a path that goes through home/tarn leads to the "work" tree, not to a
    // directory of that name under "root".
    EXPECT_EQ(fresh->HostPath("home/tarn/in-work"), fresh.Directory() / "work/in-work");
    char small[4];
    ASSERT_EQ(fresh->Chdir("/var/log"), 0);
    // "/var/log" needs nine bytes with its terminator, so four are too few: the result is null and
    // the range error is set.
    EXPECT_EQ(fresh->Getcwd(small, sizeof(small)), nullptr);
    EXPECT_EQ(fresh->LastError(), KOP_HOST_ERANGE);
}

TEST_F(WemFilesTest, MakeDirectoryUsesAConventionalMode) {
    EXPECT_EQ(WemMakeDirectory("made"), 0u);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "made").c_str(), &st), 0);
    // The process mask can only be read by setting it, so it is set to 0 and put back at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // The lower bits leave out the file type. With a mask of 022, for example, the expected mode
    // is 0755.
    EXPECT_EQ(st.st_mode & 07777, 0777u & ~mask);
    EXPECT_EQ(WemMakeDirectory("made"), 1u);
    // The host is told to fail the call, which must give status 1 and leave nothing on disk.
    host->MkdirFails = true;
    EXPECT_EQ(WemMakeDirectory("other"), 1u);
    EXPECT_FALSE(fs::exists(dir / "other"));
}

}  // namespace

namespace {

TEST(WemSelectLines, ClassNamesAndLineFormats) {
    char name[80];
    // The length goes in as the size of the buffer and comes back as the length of the text
    // without its terminator, 18 for "Network Controller".
    uint32_t length = sizeof(name);
    WemGetPciClassName(2, name, &length);
    EXPECT_STREQ(name, "Network Controller");
    EXPECT_EQ(length, 18u);
    length = sizeof(name);
    WemGetPciClassName(0x0C, name, &length);
    EXPECT_STREQ(name, "Unknown Device");
    std::strcpy(name, "kept");
    // With 79 instead of 80 as the size, nothing is written, even though the name itself would
    // fit.
    length = 79;
    WemGetPciClassName(2, name, &length);
    EXPECT_STREQ(name, "kept");

    KOP_DEVICE_LOCATION location{};
    // The low 8 bits hold 0x3B, the next 5 bits 0x1C and the top 3 bits 5. The line prints them in
    // decimal as 59:28.5, while the two identifiers before them stay hexadecimal.
    uint32_t packed = 0x3B | (0x1C << 8) | (5 << 13);
    std::memcpy(&location, &packed, sizeof(packed));
    char line[80];
    _WemBuildSelectDeviceLine(7, "Tarn Adapter", 2, 0x1A2B, 0x00C4, &location, line);
    // The name is padded to 49 characters: 12 for "Tarn Adapter" and 37 blanks.
    EXPECT_EQ(std::string(line), " 07) Tarn Adapter" + std::string(37, ' ') + " 1A2B-00C4   59:28.5 ");
    // The name "Unknown Device" is replaced by "Unsupported" and the name of the class, here class
    // 2.
    _WemBuildSelectDeviceLine(12, "Unknown Device", 2, 0x1A2B, 0x00C4, &location, line);
    EXPECT_EQ(std::string(line), " 12) Unsupported Network Controller" + std::string(7, ' ') + " 1A2B-00C4   59:28.5 ");
    // A name longer than 49 characters is cut there, so the numbers after it keep their columns
    // and the line stays within its 80 bytes.
    std::string long_name(60, 'n');
    _WemBuildSelectDeviceLine(1, long_name.c_str(), 2, 0x1A2B, 0x00C4, &location, line);
    EXPECT_EQ(std::string(line), " 01) " + std::string(49, 'n') + " 1A2B-00C4   59:28.5 ");
}

}  // namespace

namespace {

// Two columns: items 0, 1, (empty row), 2 and items 3, 4; item 9 names nothing.
TEST(WemControlGrid, RingsEachRowAndColumn_KeptWhenShown) {
    TestHost host;
    host->StdoutNotTerminal = true;
    WemUseDefaultColorScheme();
    WEM_SELECTION_SCREEN screen{};
    ASSERT_EQ(WemInitializeSelectionScreen(&screen), 0u);
    screen.Top = 2;
    screen.Left = 4;
    for (const char* text : {"a", "b", "c", "d", "e"}) ASSERT_EQ(WemAddSelectionItem(&screen, text, 0, 0, nullptr), 0u);
    // The layout is a list of pairs, an item and its column counted from 1, and 0xFF ends it. Each
    // column fills downwards on its own: 0xFE leaves a row empty in column 1, which puts item 2 on
    // row 6 instead of 5. With Top 2, Left 4 and a spacing of 20, the first places are row 3,
    // columns 5 and 25.
    const uint8_t layout[] = {0, 1, 3, 2, 1, 1, 4, 2, 0xFE, 1, 9, 2, 2, 1, 0xFF};
    WemArrangeControlGrid(&screen, 20, layout);
    WEM_CONTROL* c[5];
    // These pointers belong to the screen and are used until it is freed below, so the free call
    // has to stay after the last check.
    for (uint32_t i = 0; i < 5; ++i) c[i] = WemGetSelectionItem(&screen, i)->Control;
    struct Place {
        int item, row, column;
    } places[] = {{0, 3, 5}, {1, 4, 5}, {2, 6, 5}, {3, 3, 25}, {4, 4, 25}};
    for (const auto& p : places) {
        EXPECT_EQ(c[p.item]->Row, p.row) << p.item;
        EXPECT_EQ(c[p.item]->Column, p.column) << p.item;
    }
    // Rows: 0-3 and 1-4 are rings of two; 2 stands alone in its row.
    EXPECT_EQ(c[0]->Right, c[3]);
    EXPECT_EQ(c[3]->Right, c[0]);
    EXPECT_EQ(c[0]->Left, c[3]);
    EXPECT_EQ(c[4]->Left, c[1]);
    EXPECT_EQ(c[2]->Right, c[2]);
    EXPECT_EQ(c[2]->Left, c[2]);
    // Columns: 0 -> 1 -> 2 -> 0 and 3 <-> 4.
    EXPECT_EQ(c[0]->Down, c[1]);
    EXPECT_EQ(c[1]->Down, c[2]);
    EXPECT_EQ(c[2]->Down, c[0]);
    EXPECT_EQ(c[0]->Up, c[2]);
    EXPECT_EQ(c[3]->Down, c[4]);
    EXPECT_EQ(c[4]->Down, c[3]);
    // Showing the list keeps the places and links of the grid: Right, Enter picks item 3.
    std::ofstream(host.Directory() / "work" / "keys.txt") << "77\n269\n";
    ASSERT_EQ(WemStartKeystrokePlayback("keys.txt"), KOP_SUCCESS);
    uint8_t chosen = 0;
    EXPECT_EQ(WemShowSelectionScreen(&screen, &chosen), KOP_SUCCESS);
    WemStopKeystrokeScript();
    EXPECT_EQ(chosen, 3);
    for (const auto& p : places) {
        EXPECT_EQ(c[p.item]->Row, p.row) << "shown " << p.item;
        EXPECT_EQ(c[p.item]->Column, p.column) << "shown " << p.item;
    }
    WemFreeSelectionScreen(&screen);

    WEM_CONTROL a{}, b{};
    // One call sets both directions: 1 links vertically and 0 horizontally. A null control is
    // refused with status 1.
    EXPECT_EQ(WemLinkControls(&a, &b, 1), 0u);
    EXPECT_EQ(a.Down, &b);
    EXPECT_EQ(b.Up, &a);
    EXPECT_EQ(WemLinkControls(&a, &b, 0), 0u);
    EXPECT_EQ(a.Right, &b);
    EXPECT_EQ(b.Left, &a);
    EXPECT_EQ(WemLinkControls(&a, nullptr, 0), 1u);
}

// Menus in-process, the keys played back from a script: only the enabled entries are shown and
// the choice maps back to the full table; Escape gives 255.
TEST(WemMenu, Filtered_ChoiceMapsBackToTheFullTable) {
    TestHost host;
    host->StdoutNotTerminal = true;
    WemSetScreenRows(0);
    WemUseDefaultColorScheme();
    // The entry with key 0 ends the table, so Enable has one flag for each of the three entries
    // before it.
    const WEM_MENU_ENTRY table[] = {
        {'A', "Alpha", nullptr}, {'B', "Bravo", nullptr}, {'C', "Charlie", nullptr}, {0, "End", nullptr}};
    struct {
        uint8_t Enable[3];
        const char* Keys;
        uint8_t Index;
    } cases[] = {
        {{1, 0, 1}, "269\n", 0},
        {{1, 0, 1}, "80\n269\n", 2},
        {{0, 1, 1}, "80\n269\n", 2},
        {{1, 1, 1}, "27\n", 255},
    };
    // With Bravo disabled, one step down from Alpha lands on Charlie, which is second on screen
    // but must be reported as 2, its index in the full table. Escape still returns KOP_SUCCESS, so
    // a caller has to look for 255 to notice it.
    for (const auto& c : cases) {
        std::ofstream(host.Directory() / "work" / "keys.txt") << c.Keys;
        ASSERT_EQ(WemStartKeystrokePlayback("keys.txt"), KOP_SUCCESS);
        WEM_SELECTION_SCREEN screen{};
        uint8_t index = 0;
        EXPECT_EQ(WemShowMenuFiltered(&screen, "Filtered", table, c.Enable, &index, 0), KOP_SUCCESS) << c.Keys;
        WemStopKeystrokeScript();
        EXPECT_EQ(index, c.Index) << c.Keys;
    }
}

}  // namespace

namespace {

// The family reports how many virtual functions it has through an array with no room; none
// (here: no adapter at all) answers 1 without showing anything.
TEST(WemSelectVirtualFunction, NoVirtualFunctionsAnswersOneWithoutAScreen) {
    TestHost host;
    host->StdoutNotTerminal = true;
    KOP_DEVICE_LOCATION location;
    // The fill pattern makes it visible that the location is cleared to zero even though nothing
    // was selected.
    std::memset(&location, 0xAB, sizeof(location));
    EXPECT_EQ(WemSelectVirtualFunction(nullptr, &location), 1u);
    const KOP_DEVICE_LOCATION cleared{};
    EXPECT_EQ(std::memcmp(&location, &cleared, sizeof(location)), 0);
    // The location may be null, and the answer is the same.
    EXPECT_EQ(WemSelectVirtualFunction(nullptr, nullptr), 1u);
}

}  // namespace

}  // namespace wemtext_test

/*
 * Runs the debug-print functions against a TestHost, which stands in for the files, environment
 * variables, clocks and shell commands they use, and compares the exact text that ends up in the
 * logs. A print passes when its mask shares a bit with the debug mask or the SDK mask; the line
 * then gets a mask and time prefix and goes to the debug log file while one is open, otherwise to
 * the SDK log file or the OS log. Masks, mask stack and open streams are state of the whole
 * process, so the fixture resets them around its tests. Reading the OS log resets them too, which
 * is why tests do that after their last print. The later tests cover the mask stack and the small
 * string, bit and memory helpers, which need little or no host.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kop.h"
#include "support/testhost.h"

namespace kopdebug_test {

namespace {

// The path as the code under test names it. Tests go through HostPath or FileContents to reach the
// file behind it, and the echo command expected further down spells the same path out again, so
// the two must change together.
constexpr const char* OS_LOG = "/var/log/jaqfreebsd.log";
constexpr const char* OPENING_BANNER = "-------------Opening debuglog file-------------\n";
constexpr const char* CLOSING_BANNER = "-------------Closing debuglog file-------------\n";
// Compared with the whole OS log, so the complaint is expected without a mask and time prefix.
constexpr const char* MASK_COMPLAINT =
    "Env. variable debug mask incorrect, '0xXXXXXXXX' hexadecimal format should be used!\n";

// When text is shorter than head, compare sees just the shorter text and reports a difference, so
// no length check is needed here.
bool StartsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }
// The length check must come first: with a tail longer than the text the subtraction would wrap
// around and compare would throw out_of_range.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The host is a member, so it is built before SetUp and destroyed after TearDown; both resets
// therefore run while it still exists. The reset in SetUp covers state left by tests that don't
// use this fixture.
class DebugPrintTest : public ::testing::Test {
protected:
    void SetUp() override { _KopResetDebugState(); }
    void TearDown() override { _KopResetDebugState(); }

    // The OS log file as written so far (the stream is closed first so that nothing is held back).
    std::string OsLog() {
        // This resets the whole debug state and not just the stream, so a test that wants to print
        // after reading the log has to set its masks again.
        _KopResetDebugState();
        return host->FileContents(OS_LOG);
    }

    TestHost host;
};

// Declared first: the time-stamp rate is measured once per process, so a run of the whole
// binary reaches this test before any timed line has cached a rate.
TEST_F(DebugPrintTest, DebugPrint_NoTimeRate_WritesMaskPrefixOnlyAndCutsAt549) {
    // Both clocks must fail before the rate is asked for on the next lines, because that request
    // is what measures and caches it. With a working clock the rate would be nonzero and the
    // prefix would gain its time field.
    host->MonotonicClockFails = true;
    host->RealtimeClockFails = true;
    if (KopGetTimeStampsPerMillisecond() != 0) GTEST_SKIP() << "a time-stamp rate is already cached in this process";
    KopSetDebugPrintMask(KOP_DEBUG_APPLICATION);
    std::string text(1000, 'x');
    EXPECT_EQ(KopDebugPrint(KOP_DEBUG_APPLICATION, "%s", text.c_str()), KOP_SUCCESS);
    // The prefix without time is 10 characters (8 hex digits, colon, blank), which leaves 549 - 10
    // = 539 of the 1000 characters. Cutting the text still counts as success.
    EXPECT_EQ(OsLog(), "00000001: " + std::string(539, 'x'));
}

TEST_F(DebugPrintTest, DebugPrint_Timed_PrefixCarriesMillisecondsSinceFirstLineModulo65536) {
    // The prefix shows the mask of the printed line: 0x1 and 0x4000 together give 00004001.
    KopSetDebugPrintMask(KOP_DEBUG_APPLICATION | KOP_DEBUG_OS);
    struct Step {
        uint64_t sleep_us;
        const char* line;
    } steps[] = {
        {0, "00004001:00000: a\n"},
        {1'500'000, "00004001:01500: a\n"},
        {65'543'000, "00004001:01507: a\n"},  // 67,043 ms since the first line
    };
    std::string expected;
    for (const auto& step : steps) {
        // The prefixes are compared to the millisecond, so this relies on the host's time moving
        // by these sleeps and not by the real run time of the loop.
        host->SleepMicroseconds(step.sleep_us);
        EXPECT_EQ(KopDebugPrint(KOP_DEBUG_APPLICATION | KOP_DEBUG_OS, "%s\n", "a"), KOP_SUCCESS);
        expected += step.line;
    }
    EXPECT_EQ(OsLog(), expected);
}

// The limit covers prefix and text together. With the time field the prefix is 16 characters (8 +
// 1 + 5 + 1 + 1), so 549 - 16 = 533 characters of text remain.
TEST_F(DebugPrintTest, DebugPrint_LongText_IsCutSoTheLineIs549Characters) {
    KopSetDebugPrintMask(KOP_DEBUG_APPLICATION);
    std::string text(1000, 'y');
    KopDebugPrint(KOP_DEBUG_APPLICATION, "%s", text.c_str());
    std::string log = OsLog();
    ASSERT_EQ(log.size(), 549u);
    EXPECT_TRUE(StartsWith(log, "00000001:00000: yyy"));
    EXPECT_EQ(log.substr(16), std::string(533, 'y'));
}

// One shared bit with either mask is enough: 0x210 meets both 0x200 and 0x10, while 0x4000 meets
// neither. With both masks zero even a line mask of all ones is dropped.
TEST_F(DebugPrintTest, DebugPrint_WritesWhenMaskMeetsDebugMaskOrSdkMask) {
    struct Case {
        uint32_t debug_mask, sdk_mask, line_mask;
        bool written;
    } cases[] = {
        {0x0, 0x0, 0xFFFFFFFF, false}, {0x200, 0x0, 0x200, true},    {0x200, 0x0, 0x400, false},
        {0x0, 0x10, 0x10, true},       {0x200, 0x10, 0x4000, false}, {0x200, 0x10, 0x210, true},
    };
    for (const auto& c : cases) {
        // Needed because the SDK mask is set below just for rows where it is nonzero; without the
        // reset a row with zero would inherit the SDK mask of an earlier one.
        _KopResetDebugState();
        KopSetDebugPrintMask(c.debug_mask);
        if (c.sdk_mask) _KopEnableSdkDebugPrint(c.sdk_mask);
        KopDebugPrint(c.line_mask, "line\n");
        EXPECT_EQ(OsLog().find("line\n") != std::string::npos, c.written)
            << std::hex << c.debug_mask << " " << c.sdk_mask << " " << c.line_mask;
        // The OS log outlives the reset, so a line left by this row would make a later row that
        // expects nothing find it. OsLog has already closed the stream, and the next accepted
        // print creates the file anew.
        std::filesystem::remove(host->HostPath(OS_LOG));
    }
}

TEST_F(DebugPrintTest, DebugPrintPlain_NoPrefixOnlyWithApplicationBitOfDebugMask) {
    // The application bit is set in the SDK mask alone at first, and the plain line is dropped.
    // This is where plain printing differs from KopDebugPrint, which accepts either mask.
    _KopEnableSdkDebugPrint(KOP_DEBUG_APPLICATION);
    KopDebugPrintPlain("sdk only\n");
    KopSetDebugPrintMask(KOP_DEBUG_APPLICATION);
    KopDebugPrintPlain("plain %d\n", 7);
    EXPECT_EQ(OsLog(), "plain 7\n");
}

// File name and line number come after the mask and time prefix and before the formatted text,
// joined by colons.
TEST_F(DebugPrintTest, DebugPrintFileLine_PrefixesSourceFileAndLine) {
    KopSetDebugPrintMask(KOP_DEBUG_FLASH);
    KopDebugPrintFileLine(KOP_DEBUG_FLASH, "flash.cpp", 42, "word %u\n", 5u);
    EXPECT_EQ(OsLog(), "00080000:00000: flash.cpp:42: word 5\n");
}

TEST_F(DebugPrintTest, SetDebugPrintMask_KernelBit_MarksOsLogUnlessDebugLogFileInUse) {
    // Counted by equality with the recorded commands, so a change in spacing or quoting of the
    // command makes the count zero.
    const std::string command = "echo \"--- Enabled Debug Print ---\">> /var/log/jaqfreebsd.log";
    KopSetDebugPrintMask(KOP_DEBUG_KERNEL);
    EXPECT_EQ(std::count(host->CommandsRun.begin(), host->CommandsRun.end(), command), 1);
    // Reads the file directly instead of through OsLog, which would reset the debug state in the
    // middle of the test. The marker being there shows that the host acts on the command as well
    // as recording it.
    EXPECT_EQ(host->FileContents(OS_LOG), "--- Enabled Debug Print ---\n");

    ASSERT_EQ(KopOpenDebugLogFile("debug.log"), KOP_SUCCESS);
    // Forgets the marker command from the first half, so that the count below covers just the two
    // calls made while the debug log file is open.
    host->CommandsRun.clear();
    KopSetDebugPrintMask(KOP_DEBUG_KERNEL);
    _KopEnableSdkDebugPrint(KOP_DEBUG_KERNEL);
    EXPECT_EQ(std::count(host->CommandsRun.begin(), host->CommandsRun.end(), command), 0);
}

TEST_F(DebugPrintTest, WriteOsLogFile_DirectoryAtThePath_FailsAndWritesNothing) {
    // A directory in the place of the log file makes opening it for writing fail. It stays empty,
    // so the plain remove below can delete it.
    std::filesystem::create_directories(host->HostPath(OS_LOG));
    EXPECT_EQ(_KopOsSpecWriteOsLogFile("text\n"), KOP_DEBUG_PRINT_FAILED);
    std::filesystem::remove(host->HostPath(OS_LOG));
    // After a failure the next write tries again.
    EXPECT_EQ(_KopOsSpecWriteOsLogFile("text\n"), KOP_SUCCESS);
    EXPECT_EQ(OsLog(), "text\n");
}

// ---- log files ----

TEST_F(DebugPrintTest, OpenDebugLogFile_FramedByBannersAndStartsWithEnvironmentReport) {
    // Mask 1 is what the report must show as 0x00000001. The report's own lines carry ffffffff, so
    // they share a bit with whatever nonzero mask is set.
    KopSetDebugPrintMask(KOP_DEBUG_APPLICATION);
    ASSERT_EQ(KopOpenDebugLogFile("debug.log"), KOP_SUCCESS);
    EXPECT_TRUE(KopIsDebugLogFileOpen());
    // The second open is refused while the first file is in use, and before the other file is
    // created, as the next check shows. The first log goes on receiving lines.
    EXPECT_EQ(KopOpenDebugLogFile("other.log"), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_FALSE(host->FileExists("other.log"));
    KopDebugPrint(KOP_DEBUG_APPLICATION, "after\n");
    EXPECT_EQ(KopCloseDebugLogFile(), KOP_SUCCESS);
    EXPECT_FALSE(KopIsDebugLogFileOpen());

    // Read after closing, because closing writes the last banner. The banners have no prefix,
    // unlike the report lines between them.
    std::string log = host->FileContents("debug.log");
    EXPECT_TRUE(
        StartsWith(log, std::string(OPENING_BANNER) + "ffffffff:00000: =========== ENVIRONMENTAL INFO ===========\n"))
        << log;
    EXPECT_NE(log.find("ffffffff:00000:      DBG mask            : 0x00000001                  \n"), std::string::npos);
    EXPECT_NE(log.find("ffffffff:00000:      Expected PYX driver version  : 1.2.x.x       \n"), std::string::npos);
    EXPECT_TRUE(EndsWith(log,
                         "ffffffff:00000: ==========================================\n"
                         "00000001:00000: after\n" +
                             std::string(CLOSING_BANNER)))
        << log;
    // Lines went to the debug log file, not to the OS log file.
    EXPECT_EQ(OsLog().find("after"), std::string::npos);
}

// The report on two machines: the version lines of a loaded kernel support driver and of an
// attached base driver, and the legacy line that only a valid environment mask brings.
TEST(EnvironmentReport, ShowsDriverStateAndLegacyLineOnlyWithValidEnvironmentMask) {
    struct Case {
        const char* machine;
        const char* environment_mask;  // null: absent
        std::vector<std::string> present, absent;
    } cases[] = {
        {"machine pyx_driver=loaded\nfunction 0:3:0.0 vendor=0x7A4E device=0x1000 driver=halv version=2.5.1\n",
         "0x00000001",
         {"     PYX Driver           : INSTALLED, LOADED, NOT CONNECTED              \n",
          "     PYX driver version : 1.2.0.0 (CORRECT)                   \n",
          "     HALV       Version   : 2.5.1                      \n", "     Legacy drivers not available\n"},
         {"Legacy Version"}},
        {"",
         nullptr,
         {"     PYX Driver           : NOT INSTALLED, NOT LOADED, NOT CONNECTED              \n",
          std::string("     HALV       Version   : ") + KopStatusTextOrUnknown(KOP_BASE_DRIVER_NOT_FOUND) +
              "                      \n"},
         {"PYX driver version :", "Legacy"}},
    };
    for (const auto& c : cases) {
        // Resets before the new host is built and again at the end of the loop body, so that no
        // stream or mask passes from one host to the next.
        _KopResetDebugState();
        TestHost host(c.machine);
        // Must be set before the log file is opened, because the report is written at that moment.
        // KopSetDebugPrintMask is the same in both rows, so the legacy line depends on the
        // environment variable and not on the mask in force.
        if (c.environment_mask) host->Environment["PYX_DEBUG_LOG"] = c.environment_mask;
        KopSetDebugPrintMask(KOP_DEBUG_APPLICATION);
        ASSERT_EQ(KopOpenDebugLogFile("debug.log"), KOP_SUCCESS);
        KopCloseDebugLogFile();
        std::string log = host->FileContents("debug.log");
        for (const auto& line : c.present) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        for (const auto& text : c.absent) EXPECT_EQ(log.find(text), std::string::npos) << text << "\n" << log;
        _KopResetDebugState();
    }
}

TEST_F(DebugPrintTest, OpenDebugLogFile_NullPath_Refused) {
    // A null path gives the same status as a log file that is already open, so callers can't tell
    // the two apart by the status.
    EXPECT_EQ(KopOpenDebugLogFile(nullptr), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_FALSE(KopIsDebugLogFileOpen());
}

TEST_F(DebugPrintTest, SdkLogFile_ClosedByDebugLogFileAfterWhichSdkLinesGoThere) {
    // No debug mask is set in this test; the lines pass through the SDK mask alone, and still do
    // so once the debug log file has taken over.
    _KopEnableSdkDebugPrint(KOP_DEBUG_TRANSMIT_SETUP);
    ASSERT_EQ(_KopOpenSdkLogFile(), KOP_SUCCESS);
    EXPECT_EQ(_KopOpenSdkLogFile(), KOP_RESOURCE_UNAVAILABLE);
    KopDebugPrint(KOP_DEBUG_TRANSMIT_SETUP, "to sdk\n");
    // Opening the debug log file closes the SDK log file. That is why the SDK log ends with its
    // closing banner though nothing here closes it directly.
    ASSERT_EQ(KopOpenDebugLogFile("debug.log"), KOP_SUCCESS);
    KopDebugPrint(KOP_DEBUG_TRANSMIT_SETUP, "to debug\n");
    KopCloseDebugLogFile();

    std::string sdk = host->FileContents("PYXSDK.LOG");
    EXPECT_TRUE(StartsWith(sdk, std::string(OPENING_BANNER) + "ffffffff:00000: =========== ENVIRONMENTAL INFO"));
    EXPECT_TRUE(EndsWith(sdk, "00000008:00000: to sdk\n" + std::string(CLOSING_BANNER))) << sdk;
    std::string debug = host->FileContents("debug.log");
    EXPECT_NE(debug.find("00000008:00000: to debug\n"), std::string::npos);
    EXPECT_EQ(debug.find("to sdk"), std::string::npos);
}

TEST_F(DebugPrintTest, LogFiles_PlantedSymbolicLinkIsNotFollowed) {
    std::filesystem::path target = host.Directory() / "target.txt";
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the links are used.
    std::ofstream(target) << "keep";
    std::filesystem::create_symlink(target, host->HostPath("debug.log"));
    std::filesystem::create_symlink(target, host->HostPath("PYXSDK.LOG"));

    EXPECT_EQ(KopOpenDebugLogFile("debug.log"), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_FALSE(KopIsDebugLogFileOpen());
    _KopEnableSdkDebugPrint(KOP_DEBUG_OS);
    EXPECT_EQ(_KopOpenSdkLogFile(), KOP_RESOURCE_UNAVAILABLE);

    std::ifstream in(target);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Unchanged content shows that neither open truncated the target or appended to it through its
    // link.
    EXPECT_EQ(contents, "keep");
}

TEST_F(DebugPrintTest, LogFiles_FileOwnedByAnotherUserIsNotWritten) {
    for (const char* name : {"debug.log", "PYXSDK.LOG"}) {
        std::ofstream(host->HostPath(name)) << "theirs";
        // A group of -1 leaves the group as it is. Without root rights chown fails, and the test
        // is skipped because the situation can't be set up.
        if (::chown(host->HostPath(name).c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
            GTEST_SKIP() << "only root can give a file to another user";
        }
    }
    EXPECT_EQ(KopOpenDebugLogFile("debug.log"), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_FALSE(KopIsDebugLogFileOpen());
    _KopEnableSdkDebugPrint(KOP_DEBUG_OS);
    EXPECT_EQ(_KopOpenSdkLogFile(), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_EQ(host->FileContents("debug.log"), "theirs");
    EXPECT_EQ(host->FileContents("PYXSDK.LOG"), "theirs");
}

TEST_F(DebugPrintTest, OpenDebugLogFile_NewFileIsOwnerOnly) {
    ASSERT_EQ(KopOpenDebugLogFile("debug.log"), KOP_SUCCESS);
    KopCloseDebugLogFile();
    // Masks out the owner's bits and requires the rest to be zero: mode 0600 passes, 0640 does
    // not.
    auto permissions = std::filesystem::status(host->HostPath("debug.log")).permissions();
    EXPECT_EQ(permissions & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
}

TEST_F(DebugPrintTest, OpenFile_RefusesDirectoryAndOpensMissingFileForWriting) {
    std::filesystem::create_directories(host->HostPath("dir"));
    // The C library can open a directory for reading on POSIX systems, so the refusal has to be a
    // check made by KopOpenFile itself.
    EXPECT_EQ(KopOpenFile("dir", "r"), nullptr);
    EXPECT_EQ(KopOpenFile("missing.txt", "r"), nullptr);
    FILE* file = KopOpenFile("new.txt", "w");
    ASSERT_NE(file, nullptr);
    std::fputs("x", file);
    // The content is compared after closing, since closing is what flushes the buffered character
    // to the file.
    EXPECT_EQ(KopCloseFile(file), 0u);
    EXPECT_EQ(host->FileContents("new.txt"), "x");
}

TEST_F(DebugPrintTest, CloseFile_NullStream_LogsAndGivesZero) {
    KopSetDebugPrintMask(KOP_DEBUG_OS);
    // Returns the same 0 as a successful close, so the log line is the one sign that the stream
    // was null.
    EXPECT_EQ(KopCloseFile(nullptr), 0u);
    EXPECT_EQ(OsLog(), "00004000:00000: There was an attempt to close NULL Stream\n");
}

// ---- masks ----

TEST_F(DebugPrintTest, ReadDebugMaskFromEnvironment_Table) {
    // The accepted form is 0x or 0X and exactly eight digits, with white space around it allowed.
    // A character that is no hex digit counts as zero in its place, so 0000021G reads as 0x210. A
    // zero mask is refused like a malformed one, while an absent variable is refused without a
    // complaint.
    struct Case {
        const char* value;  // null: variable absent
        bool valid;
        uint32_t mask;
        bool complaint;
    } cases[] = {
        {" 0x00000210", true, 0x210, false},
        {"0x0000021G", true, 0x210, false},
        {"\t0XABCDEF01\n", true, 0xABCDEF01, false},
        {"0x210", false, 0, true},
        {"0x00000000", false, 0, true},
        {"1x00000210", false, 0, true},
        {"0y00000210", false, 0, true},
        {"0x000002100", false, 0, true},
        {nullptr, false, 0, false},
    };
    for (const auto& c : cases) {
        _KopResetDebugState();
        std::filesystem::remove(host->HostPath(OS_LOG));
        host->Environment.erase("PYX_DEBUG_LOG");
        if (c.value) host->Environment["PYX_DEBUG_LOG"] = c.value;
        // A marker value: a refused variable must leave the caller's mask as it was.
        uint32_t mask = 0x5A5A;
        EXPECT_EQ(_KopReadDebugMaskFromEnvironment(&mask), c.valid) << (c.value ? c.value : "(absent)");
        EXPECT_EQ(mask, c.valid ? c.mask : 0x5A5Au) << (c.value ? c.value : "(absent)");
        EXPECT_EQ(OsLog(), c.complaint ? MASK_COMPLAINT : "") << (c.value ? c.value : "(absent)");
    }
}

TEST_F(DebugPrintTest, IsSyslogDebugPrintRequested_OnlyExactTrue) {
    struct Case {
        // Two spellings count, all upper case and all lower case; mixed case and 1 do not.
        const char* value;
        bool requested;
    } cases[] = {{"TRUE", true}, {"true", true}, {"True", false}, {"1", false}, {nullptr, false}};
    for (const auto& c : cases) {
        host->Environment.erase("PYX_DEBUG_SYSLOG");
        if (c.value) host->Environment["PYX_DEBUG_SYSLOG"] = c.value;
        EXPECT_EQ(_KopIsSyslogDebugPrintRequested(), c.requested) << (c.value ? c.value : "(absent)");
    }
}

TEST_F(DebugPrintTest, PushDebugPrintMask_255Succeed_256thFails) {
    KopSetDebugPrintMask(0x1);
    // Level 0 holds the mask from KopSetDebugPrintMask, so 255 pushes fill levels 1 to 255 of 256.
    // The value pushed equals its level, which makes the pop results below easy to check.
    for (uint32_t i = 1; i <= 255; ++i) ASSERT_EQ(KopPushDebugPrintMask(i), KOP_SUCCESS) << i;
    EXPECT_EQ(KopPushDebugPrintMask(0x1000), KOP_DEBUG_STACK_SPACE_FULL);
    EXPECT_EQ(KopGetDebugPrintMask(), 255u);
    // A pop returns the mask it removes, not the one that comes back into force.
    EXPECT_EQ(KopPopDebugPrintMask(), 255u);
    EXPECT_EQ(KopGetDebugPrintMask(), 254u);
    KopSetDebugPrintMask(0x7);  // empties the stack
    EXPECT_EQ(Global_DebugMaskStackIndex, 0u);
    EXPECT_EQ(KopGetDebugPrintMask(), 0x7u);
}

TEST_F(DebugPrintTest, PopDebugPrintMask_AtBottom_KeepsCurrentMask) {
    KopSetDebugPrintMask(0x5);
    // At level 0 there is nothing to remove: the pop returns the current mask and the index stays
    // 0 instead of wrapping below it.
    EXPECT_EQ(KopPopDebugPrintMask(), 0x5u);
    EXPECT_EQ(KopGetDebugPrintMask(), 0x5u);
    EXPECT_EQ(Global_DebugMaskStackIndex, 0u);
}

TEST_F(DebugPrintTest, PushDebugPrintMaskIfSet_RequiredBitsMissing_PushesNothing) {
    KopSetDebugPrintMask(0x3);
    uint32_t index = 77;
    // Mask 0x3 lacks the required bit 0x4, so nothing is pushed, yet the status is success. The
    // untouched index is how a caller can notice, provided it was preset to a known value.
    EXPECT_EQ(KopPushDebugPrintMaskIfSet(0x4, 0x100, &index, true), KOP_SUCCESS);
    EXPECT_EQ(index, 77u);
    EXPECT_EQ(Global_DebugMaskStackIndex, 0u);
    EXPECT_EQ(KopGetDebugPrintMask(), 0x3u);
    EXPECT_EQ(KopPushDebugPrintMaskIfSet(0x4, 0x100, nullptr, true), KOP_INVALID_PARAMETER);
}

TEST_F(DebugPrintTest, PushAndPopIfSet_EveryRequiredBitMustBeSetAtTheCheckedLevel) {
    // One of two required bits is not enough to push.
    KopSetDebugPrintMask(0x2);
    uint32_t index = 77;
    // 0x2 & 0x6 is 0x2 and not 0x6, so the requirement fails although one bit matches.
    EXPECT_EQ(KopPushDebugPrintMaskIfSet(0x6, 0x100, &index, false), KOP_SUCCESS);
    EXPECT_EQ(index, 77u);
    EXPECT_EQ(Global_DebugMaskStackIndex, 0u);
    EXPECT_EQ(KopGetDebugPrintMask(), 0x2u);

    // The pop looks at the level it is given: this one holds 0x2 only, so a pop requiring 0x6 leaves it.
    KopSetDebugPrintMask(0x6);
    // With false as last argument the new mask replaces the old one, so level 1 holds 0x2 and has
    // lost bit 0x4.
    ASSERT_EQ(KopPushDebugPrintMaskIfSet(0x6, 0x2, &index, false), KOP_SUCCESS);
    ASSERT_EQ(index, 1u);
    EXPECT_EQ(KopPopDebugPrintMaskIfSet(0x6, index), 0u);
    EXPECT_EQ(Global_DebugMaskStackIndex, 1u);
    EXPECT_EQ(KopGetDebugPrintMask(), 0x2u);
    EXPECT_EQ(KopPopDebugPrintMaskIfSet(0x2, index), 0x2u);
    EXPECT_EQ(KopGetDebugPrintMask(), 0x6u);
}

TEST_F(DebugPrintTest, PushAndPopIfSet_PopUndoesOnlyItsOwnPush) {
    KopSetDebugPrintMask(0x6);
    uint32_t index = 0;
    // With true the new bits are added to the current mask: 0x6 | 0x100 = 0x106. The call below
    // passes false and gets exactly 0x104.
    ASSERT_EQ(KopPushDebugPrintMaskIfSet(0x4, 0x100, &index, true), KOP_SUCCESS);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(KopGetDebugPrintMask(), 0x106u);
    uint32_t plain = 0;
    ASSERT_EQ(KopPushDebugPrintMaskIfSet(0x4, 0x104, &plain, false), KOP_SUCCESS);
    EXPECT_EQ(plain, 2u);
    EXPECT_EQ(KopGetDebugPrintMask(), 0x104u);
    // Pops go in the reverse order of the pushes, each with the index its own push returned.
    EXPECT_EQ(KopPopDebugPrintMaskIfSet(0x4, plain), 0x104u);
    EXPECT_EQ(KopPopDebugPrintMaskIfSet(0x4, 5), 0u);  // an index above the top pops nothing
    EXPECT_EQ(KopPopDebugPrintMaskIfSet(0x4, index), 0x106u);
    EXPECT_EQ(KopGetDebugPrintMask(), 0x6u);
}

TEST_F(DebugPrintTest, PushDebugPrintMaskIfSet_FullStack_ReportsFullAndUnchangedIndex) {
    KopSetDebugPrintMask(0x4);
    for (int i = 0; i < 255; ++i) ASSERT_EQ(KopPushDebugPrintMask(0x4), KOP_SUCCESS);
    uint32_t index = 0;
    // The required bit is present, so the push is tried and finds the stack full. The index is
    // then written with the top level, 255, unlike the case of missing bits, where it is left
    // alone.
    EXPECT_EQ(KopPushDebugPrintMaskIfSet(0x4, 0x1, &index, false), KOP_DEBUG_STACK_SPACE_FULL);
    EXPECT_EQ(index, 255u);
}

// ---- helpers and wrappers ----

TEST(DebugHelpers, GetDebugPrintTargets_WritesBits013) {
    uint32_t targets = 0;
    EXPECT_EQ(KopGetDebugPrintTargets(&targets), KOP_SUCCESS);
    // 0xB is bits 0, 1 and 3 (1 + 2 + 8). A null pointer is accepted and still gives success.
    EXPECT_EQ(targets, 0xBu);
    EXPECT_EQ(KopGetDebugPrintTargets(nullptr), KOP_SUCCESS);
}

TEST(DebugHelpers, StatusTextOrUnknown_NeverNull) {
    EXPECT_STREQ(KopStatusTextOrUnknown(KOP_RESOURCE_UNAVAILABLE), "Resource is unavailable");
    EXPECT_STREQ(KopStatusTextOrUnknown(0xC86A7777), "Unknown status code");
}

TEST(DebugHelpers, StringCopy_AlwaysTerminates) {
    // Size is the room in the destination including the terminator, count the most characters to
    // take, and the smaller limit wins: size 8 keeps 7 characters, count 3 keeps 3, size 1 leaves
    // room for the terminator alone.
    struct Case {
        const char* source;
        uint64_t size, count;
        const char* expected;
    } cases[] = {
        {"abcdefghij", 8, 20, "abcdefg"},
        {"abc", 8, 20, "abc"},
        {"abcdefghij", 8, 3, "abc"},
        {"abcdefghij", 1, 20, ""},
    };
    for (const auto& c : cases) {
        char destination[8];
        std::fill(std::begin(destination), std::end(destination), 'X');
        EXPECT_EQ(KopStringCopy(destination, c.size, c.source, c.count), destination);
        EXPECT_STREQ(destination, c.expected);
    }
    char destination[4] = "zz";
    // With size 0 there is no room even for the terminator, so the result is null and the
    // destination keeps its old text.
    EXPECT_EQ(KopStringCopy(destination, 0, "a", 1), nullptr);
    EXPECT_EQ(KopStringCopy(nullptr, 4, "a", 1), nullptr);
    EXPECT_STREQ(destination, "zz");
}

TEST(DebugHelpers, StringConcatenate_KeepsWithinSize) {
    char buffer[16] = "0123456789";
    // The size is that of the whole buffer, not of the free part: 10 characters present, 5 added
    // and the terminator make 16.
    EXPECT_EQ(KopStringConcatenate(buffer, sizeof(buffer), "abcdefghij", 10), buffer);
    EXPECT_STREQ(buffer, "0123456789abcde");
    char small[16] = "01";
    EXPECT_EQ(KopStringConcatenate(small, sizeof(small), "abcdefghij", 3), small);
    EXPECT_STREQ(small, "01abc");
    EXPECT_EQ(KopStringConcatenate(nullptr, 16, "a", 1), nullptr);
}

TEST(DebugHelpers, ReverseBits_Table) {
    // Reverses the lowest count bits and drops the rest: 0x6 in 3 bits is 110 and becomes 011, and
    // 0x1FF in 8 bits loses bit 8. The rows with 32 cover the full width, where shifting a 32-bit
    // value by the count would be undefined.
    struct Case {
        uint32_t value, count, expected;
    } cases[] = {
        {0x1, 8, 0x80},        {0x6, 3, 0x3},    {0xFFFFFFFF, 0, 0},
        {0x1, 32, 0x80000000}, {0x1FF, 8, 0xFF}, {0x80000000, 32, 0x1},
    };
    for (const auto& c : cases) EXPECT_EQ(KopReverseBits(c.value, c.count), c.expected) << c.value << "/" << c.count;
}

TEST(DebugHelpers, GetOsTypeName_TableEnds) {
    // Types 0 and 28 lie just outside the named range 1 to 27. The names are padded with blanks to
    // 15 characters, and the comparison includes the padding.
    struct Case {
        uint32_t type;
        const char* name;
    } cases[] = {
        {0, "Unknown"},          {1, "DOS            "},  {14, "FREEBSD32      "},
        {15, "FREEBSD64e     "}, {27, "SOLARIS_SPARC64"}, {28, "Unknown"},
    };
    for (const auto& c : cases) EXPECT_STREQ(KopGetOsTypeName(c.type), c.name) << c.type;
}

TEST(DebugHelpers, GetEnvironmentVariable_CopiesOnlyWhenItFits) {
    TestHost host;
    host->Environment["NAME"] = "abc";
    char destination[8] = "old";
    // The value needs 4 bytes with its terminator. With 3 the destination is left alone, but the
    // value is still returned, so a non-null result doesn't prove that the copy took place.
    EXPECT_STREQ(KopGetEnvironmentVariable("NAME", destination, 3), "abc");
    EXPECT_STREQ(destination, "old");
    EXPECT_STREQ(KopGetEnvironmentVariable("NAME", destination, 4), "abc");
    EXPECT_STREQ(destination, "abc");
    EXPECT_EQ(KopGetEnvironmentVariable("MISSING", destination, sizeof(destination)), nullptr);
    EXPECT_EQ(KopGetEnvironmentVariable(nullptr, destination, sizeof(destination)), nullptr);
}

TEST(DebugHelpers, PrintStringFormatted_ReportsProducedLengthAndRefusesBadArguments) {
    char buffer[8];
    // Returns the length of the full text, 2 + 1 + 8 = 11, though the buffer keeps 7 characters
    // and the terminator. A result not below the buffer size thus means the text was cut.
    EXPECT_EQ(KopPrintStringFormatted(buffer, sizeof(buffer), "%d-%s", 12, "abcdefgh"), 11);
    EXPECT_STREQ(buffer, "12-abcd");
    EXPECT_EQ(KopPrintStringFormatted(nullptr, 8, "x"), -1);
    EXPECT_EQ(KopPrintStringFormatted(buffer, 0, "x"), -1);
    EXPECT_STREQ(KopGetBuildYear(), "2023");
}

TEST(DebugHelpers, MemoryCopyBounded_CopiesTheSmallerSize) {
    char destination[4] = {'.', '.', '.', '.'};
    // Copies min(2, 4) = 2 bytes and adds no terminator; the dots after them must survive.
    EXPECT_EQ(KopMemoryCopyBounded(destination, 2, "abcd", 4), destination);
    EXPECT_EQ(std::string(destination, 4), "ab..");
    EXPECT_EQ(KopMemoryCopyBounded(destination, 4, nullptr, 4), nullptr);
}

}  // namespace

}  // namespace kopdebug_test

// The tarn binary end to end on emulated machines: banner, usage texts, command-line errors,
// machines without supported adapters, the debug logs, the built-in machine's 100G and 40G adapters,
// and machine files with damaged or busy 100G firmware. Expected texts are written out here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kop.h"
#include "support/runtarn.h"
#include "support/testhost.h"

namespace tarn_e2e_test {

namespace {

// The text that expected outputs start with. The year comes from KopGetBuildYear, so the
// expectation holds in a build made in another year. It ends with an empty line, so whatever is
// appended starts on a fresh line.
std::string Banner() {
    return std::string("Tarn Adapter Utility\n") + "TARN version: v1.00.00.00\n" + "Copyright (C) " +
           KopGetBuildYear() + " Tarn developers. All rights reserved.\n\n";
}

// The message gets a line break on both sides: Closing("X") is "\nX\n". After a text that ends
// with a line break this shows as one empty line before the message; directly after Banner(),
// which already ends with an empty line, it shows as two.
std::string Closing(const std::string& message) { return "\n" + message + "\n"; }

const std::string kIncorrectParameter = Closing("Error: Incorrect command line parameter.");
const std::string kNoAdapters = Closing("No supported adapters found.");

// Compared as a whole with the output, so the wording, the indentation and the mix of (...) and
// <...> are all part of the expectation. A change to the utility's help must be repeated here
// character for character.
const std::string kOptionsText =
    "Options:\n"
    "    -? [get | set] | -h [get | set] | -help [get | set]\n"
    "      Displays command line help if no argument is specified, otherwise usage help is printed for specified "
    "command line parameter.\n"
    "    -? (parameter) / -h (parameter) / -help (parameter)\n"
    "      Usage help for specific command line parameter.\n"
    "    -devices [branding | siov | tx_balancing]\n"
    "      Displays supported devices present in the system. If optional parameter is specified displays alternative "
    "view: 'branding' for branding view, 'siov' for S-IOV view, 'tx_balancing' for transmit topology scheduler "
    "view.\n"
    "    -get [siov | tx_balancing]\n"
    "      Displays device settings for specified feature and device. If no parameter is specified port configuration "
    "is displayed.\n"
    "    -nic=(device_index)\n"
    "      Selects device with specified index.\n"
    "    -set ('<option> | siov (enable | disable) | tx_balancing (enable | disable)')\n"
    "      Configures device with specified settings for specified feature. If only <option> setting is specified "
    "sets provided port option.\n"
    "    -location (Segment:Bus)\n"
    "      Selects device with specified PCIe Address.\n";

const std::string kGetText =
    "Usage:\n"
    " Get available port options for specified device:\n"
    "  tarn -nic=(device_index) -get\n"
    "  tarn -location=(Segment:Bus) -get\n"
    " Get S-IOV settings for specified device:\n"
    "  tarn -nic=<device_index> -get siov\n"
    " Get tx_balancing settings for specified device:\n"
    "  tarn -nic=<device_index> -get tx_balancing\n"
    "Where:\n"
    "  device_index - index returned by the tool invoked with -devices switch\n"
    "  Segment:Bus  - PCIe Address in one of following formats: X:X, X:XX, X:XXX, XX:X, XX:XX, XX:XXX\n";

// Only this text explains "option", and it gives the feature words in single quotes because a
// feature and its state travel as one argument, as in 'siov enable'. The quotes are part of the
// expected text.
const std::string kSetText =
    "Usage:\n"
    " Set port option for specified device:\n"
    "  tarn -nic=(device_index) -set (option)\n"
    "  tarn -location=(Segment:Bus) -set (option)\n"
    " Enable or disable S-IOV for specified device:\n"
    "  tarn -nic=<device_index> -set 'siov (enable | disable)'\n"
    " Enable or disable tx_balancing for specified device:\n"
    "  tarn -nic=<device_index> -set 'tx_balancing (enable | disable)'\n"
    "Where:\n"
    "  device_index - index returned by the tool invoked with -devices switch\n"
    "  option       - one of the options returned by the tool with '-get' switch\n"
    "  Segment:Bus  - PCIe Address in one of following formats: X:X, X:XX, X:XXX, XX:X, XX:XX, XX:XXX\n";

// A file that is missing or cannot be opened gives an empty string, not an error. A check that
// some text is absent would therefore pass on a missing log, so it needs a check beside it that
// some text is present.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Starting rfind at position 0 allows a match only there, so a long log is not searched further
// when the prefix does not fit.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
// The length comparison must come first: with a 3-character text and a 5-character suffix the
// unsigned subtraction would wrap to a huge position, and compare would throw std::out_of_range.
bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A machine whose adapters the utility does not configure: the host bridge and a two-port 10G
// adapter.
const std::string kUnsupportedMachine =
    "machine name=unsupported\n"
    "function 0:0:0.0 vendor=0x7A4E device=0x0F00 class=0x060000\n"
    "function 0:5:0.0 vendor=0x7A4E device=0x3200 bar0=mem32:0xD8000000:0x100000 driver=vesk unit=0\n"
    "function 0:5:0.1 vendor=0x7A4E device=0x3200 bar0=mem32:0xD8100000:0x100000 driver=vesk unit=1\n";

// A run in a directory the test keeps, so that it can plant files and read the logs; on a machine
// without adapters unless another machine text is given (empty: the built-in machine).
class KeptRun {
public:
    // The default machine has no adapters, so a run is short and ends with kNoAdapters and exit
    // code 1. Passing an empty string is not the same as passing nothing: it selects the built-in
    // machine.
    explicit KeptRun(std::string machine = "machine name=empty\n")
        : Machine(std::move(machine)), Dir(MakeTempDirectory()) {
        // The tests plant directories, links and FIFOs in here before the first run, so the
        // directory has to exist as soon as the object does.
        std::filesystem::create_directories(Work());
    }
    // The error_code overload keeps a failed removal from throwing; an exception leaving a
    // destructor would end the whole test program. A failure to clean up is ignored.
    ~KeptRun() {
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }
    std::filesystem::path Root() const { return Dir / "root"; }
    std::filesystem::path Work() const { return Dir / "work"; }
    // Runs of one object share its directory, so a later run finds the files an earlier one left.
    // Tests that need a clean start make a new KeptRun.
    TarnRun Run(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                unsigned timeout_seconds = 0) {
        return RunTarn(arguments, Machine, environment, Dir.string(), timeout_seconds);
    }

private:
    std::string Machine;
    // Owned by this object, which removes it when destroyed. A copy would name the same directory,
    // and the first of the two to go would delete it under the other, so hand a KeptRun on by
    // pointer or reference.
    std::filesystem::path Dir;
};

// The frames of the two logs differ in the wording ("debug log" against "debuglog"), in the number
// of dashes and in the empty line that follows only the utility's closing line. They are matched
// at the very start and end of each file.
const std::string kTarnOpening = "---------- Opening debug log file ----------\n";
const std::string kTarnClosing = "---------- Closing debug log file ----------\n\n";
const std::string kPyxOpening = "-------------Opening debuglog file-------------\n";
const std::string kPyxClosing = "-------------Closing debuglog file-------------\n";

}  // namespace

// ---- usage ----

TEST(TarnUsage, NoArgument_PrintsOptionsTextAndSucceeds) {
    auto run = RunTarn({});
    EXPECT_EQ(run.Output, Banner() + kOptionsText + Closing("All actions succeeded."));
    EXPECT_EQ(run.ExitCode, 0);
}

// The same texts must come out whether the value follows as its own word or after "=", and whether
// the switch starts with "-" or "/".
TEST(TarnUsage, HelpValue_ChoosesTheText) {
    struct Case {
        std::vector<std::string> Arguments;
        std::string Text;
    } cases[] = {
        {{"-h"}, kOptionsText},       {{"-h", "get"}, kGetText}, {{"-?=get"}, kGetText},
        {{"/help", "set"}, kSetText}, {{"-help=set"}, kSetText},
    };
    for (const auto& c : cases) {
        auto run = RunTarn(c.Arguments);
        EXPECT_EQ(run.Output, Banner() + c.Text + Closing("All actions succeeded.")) << c.Arguments[0];
        EXPECT_EQ(run.ExitCode, 0) << c.Arguments[0];
    }
}

// The message names the switch by its long form, -help, although -h was given. The exit code is 5,
// the same as for the command-line errors below.
TEST(TarnUsage, HelpWithUnknownValue_EndsWithIncorrectParameter) {
    auto run = RunTarn({"-h", "foo"});
    EXPECT_EQ(run.Output, Banner() + "Incorrect parameter for -help switch.\n" + kIncorrectParameter);
    EXPECT_EQ(run.ExitCode, 5);
}

// ---- command-line errors ----

TEST(TarnCommandLine, Rejections_PrintTheirLinesAndExitWith5) {
    // Some rows turn on small differences. 4294967297 is 2^32 + 1, which cut to 32 bits would be
    // the valid index 1, so it must be refused rather than wrapped. A comma splits a value, so in
    // "a,b" the "b" is reported on its own. "-foo" alone is a bad parameter, but after -get it is
    // reported as an invalid argument of get.
    struct Case {
        std::vector<std::string> Arguments;
        // What stands between the banner and the closing. It is empty for the malformed -location
        // values (too many digits on either side, a hexadecimal digit, no colon), which get the
        // closing message and no line of their own.
        std::string Lines;
    } cases[] = {
        {{"-devices", "-nic=1"}, "Error: Two conflicting parameters were detected.\nError in parameter \"nic\".\n"},
        {{"-get", "-set", "x"}, "Error: Two conflicting parameters were detected.\nError in parameter \"set\".\n"},
        {{"-devices", "-location=0:3"},
         "Error: Two conflicting parameters were detected.\nError in parameter \"location\".\n"},
        {{"-nic=1", "-location=0:3", "-get"},
         "Error: Two conflicting parameters were detected.\nError in parameter \"location\".\n"},
        {{"--nic=2", "-get"}, "Error: Bad command line parameter \"--nic\".\n"},
        {{"-nic=1", "-set=a,b"}, "Error: Bad command line parameter \"b\".\n"},
        {{"-set", "-nic=1"}, "Error: Additional parameters were expected for \"set\".\n"},
        {{"-nic=1", "-get", "-foo"}, "Error: Invalid argument for parameter 'get'.\n"},
        {{"-foo"}, "Error: Bad command line parameter \"-foo\".\n"},
        {{"-nic=1", "2", "-get"}, "Error: Bad command line parameter \"2\".\n"},
        {{"-set"}, "Error: Additional parameters were expected for \"set\".\n"},
        {{"-nic"}, "Error: Additional parameters were expected for \"nic\".\n"},
        {{"-nic=1", "-nic=2", "-get"}, "Error: Parameter \"nic\" was found on the command line more than once.\n"},
        {{"-nic=4294967297", "-get"}, "Error: General error in command line.\n"},
        {{"-devices=foo"}, "Error: Invalid argument for parameter 'devices'.\n"},
        {{"-nic=1", "-get=branding"}, "Error: Invalid argument for parameter 'get'.\n"},
        {{"-get"}, "Error: Parameter 'get' requires 'nic' or 'location' parameter.\n"},
        {{"-set", "4x25"}, "Error: Parameter 'set' requires 'nic' or 'location' parameter.\n"},
        {{"-nic=1"}, "Error: Parameter 'nic' requires 'get' or 'set' parameter.\n"},
        {{"-location=1:2"}, "Error: Parameter 'location' requires 'get' or 'set' parameter.\n"},
        {{"-debug_pyx_driver"},
         "Error: Parameter 'debug_pyx_driver' requires 'devices' or 'get' or 'set' parameter.\n"},
        {{"-location=1234:5", "-get"}, ""},
        {{"-location=1:23456", "-get"}, ""},
        {{"-location=3b:0", "-get"}, ""},
        {{"-location=1", "-get"}, ""},
    };
    for (const auto& c : cases) {
        // The second argument is added only when there is one; several rows consist of a single
        // switch, and indexing past it would be undefined.
        std::string label = c.Arguments[0] + (c.Arguments.size() > 1 ? " " + c.Arguments[1] : "");
        auto run = RunTarn(c.Arguments);
        EXPECT_EQ(run.Output, Banner() + c.Lines + kIncorrectParameter) << label;
        EXPECT_EQ(run.ExitCode, 5) << label;
    }
}

// ---- machines without supported adapters ----

TEST(TarnRun, NoSupportedAdapters_EndsWithExitCode1) {
    // The utility configures 40G and 100G adapters only.
    const std::vector<std::string> commands[] = {
        {"-devices"},       {"-devices", "branding"},          {"-devices=siov"},
        {"-nic=1", "-get"}, {"-location=0:5", "-set", "4x25"}, {"-nic=7", "-get", "tx_balancing"},
    };
    // The missing adapters are reported before any selection is judged: -nic=7 ends with code 1
    // here, while an index outside a list that has devices ends with 6. The -location row names
    // the 10G adapter at 0:5, which is present but not one the utility handles.
    for (const auto& arguments : commands) {
        auto run = RunTarn(arguments, kUnsupportedMachine);
        EXPECT_EQ(run.Output, Banner() + kNoAdapters) << arguments[0];
        EXPECT_EQ(run.ExitCode, 1) << arguments[0];
    }
    // No functions at all must end just like functions that are all unsupported.
    auto empty = RunTarn({"-devices"}, "machine name=empty\n");
    EXPECT_EQ(empty.Output, Banner() + kNoAdapters);
    EXPECT_EQ(empty.ExitCode, 1);
}

// ---- debug logs ----

TEST(TarnDebugLogs, BothVariables_FrameBothLogsAndCopyTheUtilityLines) {
    KeptRun kept;
    auto run = kept.Run({"-devices"}, {{"TARN_DEBUG_LOG", "1"}, {"PYX_DEBUG_LOG", "0x00008000"}});
    // Neither log may change what the user sees: output and exit code are those of a run without
    // the variables.
    EXPECT_EQ(run.Output, Banner() + kNoAdapters);
    EXPECT_EQ(run.ExitCode, 1);

    std::string tarn_log = ReadFile(kept.Work() / "tarn.log");
    EXPECT_TRUE(StartsWith(tarn_log, kTarnOpening)) << tarn_log;
    EXPECT_TRUE(EndsWith(tarn_log, kTarnClosing)) << tarn_log;
    EXPECT_NE(tarn_log.find("tarn:RunCommand:"), std::string::npos) << tarn_log;
    // The status appears in hexadecimal and decimal, 0x13 being 19. It is an internal status and
    // differs from the exit code of the same run, which is 1.
    EXPECT_NE(tarn_log.find(": TarnGetDevicesList status [0x13,19]\n"), std::string::npos) << tarn_log;

    std::string pyx_log = ReadFile(kept.Work() / "PYXSDK.LOG");
    EXPECT_TRUE(StartsWith(pyx_log, kPyxOpening)) << pyx_log;
    EXPECT_TRUE(EndsWith(pyx_log, kPyxClosing)) << pyx_log;
    EXPECT_NE(pyx_log.find("Entering TarnMain\n"), std::string::npos) << pyx_log;
    EXPECT_NE(pyx_log.find("TARN version: v1.00.00.00\n"), std::string::npos) << pyx_log;
    // The copy of a utility line carries the prefix "TARN: ", which the line in tarn.log does not
    // need. The next test relies on this prefix to tell copied lines from the log's own entries.
    EXPECT_NE(pyx_log.find("TARN: tarn:RunCommand:"), std::string::npos) << pyx_log;
}

TEST(TarnDebugLogs, PyxVariableAlone_LogsEntriesButNoUtilityLines) {
    KeptRun kept;
    auto run = kept.Run({"-devices"}, {{"PYX_DEBUG_LOG", "0x00008000"}});
    EXPECT_EQ(run.ExitCode, 1);
    std::string pyx_log = ReadFile(kept.Work() / "PYXSDK.LOG");
    // Shows that the log was written. Without it the search below would also succeed on a missing
    // or empty file.
    EXPECT_NE(pyx_log.find("Entering TarnMain\n"), std::string::npos) << pyx_log;
    // The colon and the space matter: "TARN version:" does not contain "TARN: ", so a version line
    // in this log would not be mistaken for a copied one.
    EXPECT_EQ(pyx_log.find("TARN: "), std::string::npos) << pyx_log;
    EXPECT_FALSE(std::filesystem::exists(kept.Work() / "tarn.log"));
}

TEST(TarnDebugLogs, ScreenBit_AlsoPrintsTheLinesOnStandardOutput) {
    KeptRun kept;
    // The value is the 1 that turns the log on in the other tests plus 0x40000000, the screen bit.
    auto run = kept.Run({"-devices"}, {{"TARN_DEBUG_LOG", "0x40000001"}});
    // The output is checked at its two ends only: the first utility line follows the banner
    // directly, and the last one stands right before the closing message. What lies between is
    // left open.
    EXPECT_TRUE(StartsWith(run.Output, Banner() + "tarn:RunCommand:")) << run.Output;
    EXPECT_TRUE(EndsWith(run.Output, ": TarnGetDevicesList status [0x13,19]\n" + kNoAdapters)) << run.Output;
    EXPECT_EQ(run.ExitCode, 1);
}

TEST(TarnDebugLogs, UnopenableLog_IsReportedOnceAndTheRunIsUnchanged) {
    // A directory named like the log, and a link planted in its place: neither is written through.
    KeptRun as_directory;
    std::filesystem::create_directory(as_directory.Work() / "tarn.log");
    KeptRun as_link;
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // the file closed before the link is made and the run starts.
    std::ofstream(as_link.Work() / "target.txt") << "untouched\n";
    std::filesystem::create_symlink(as_link.Work() / "target.txt", as_link.Work() / "tarn.log");

    // Pointers, because a copied KeptRun would remove the shared directory when the copy is
    // destroyed.
    for (KeptRun* kept : {&as_directory, &as_link}) {
        auto run = kept->Run({"-devices"}, {{"TARN_DEBUG_LOG", "1"}});
        EXPECT_EQ(run.Output, Banner() + kNoAdapters);
        // Standard error is compared whole, so a second report of the same failure, for instance
        // at the next logged line, would fail the test.
        EXPECT_EQ(run.Errors, "Can't open debuglog file tarn.log.\n");
        EXPECT_EQ(run.ExitCode, 1);
    }
    // Read through the target's own name: a log opened through the link would have added its lines
    // here.
    EXPECT_EQ(ReadFile(as_link.Work() / "target.txt"), "untouched\n");

    // The access layer's log is opened under another variable and another name, so it gets its own
    // run. It must refuse a link in the same way and report it in the same words.
    KeptRun pyx_link;
    std::ofstream(pyx_link.Work() / "target.txt") << "untouched\n";
    std::filesystem::create_symlink(pyx_link.Work() / "target.txt", pyx_link.Work() / "PYXSDK.LOG");
    auto run = pyx_link.Run({"-devices"}, {{"PYX_DEBUG_LOG", "0x00008000"}});
    EXPECT_EQ(run.Output, Banner() + kNoAdapters);
    EXPECT_EQ(run.Errors, "Can't open debuglog file PYXSDK.LOG.\n");
    EXPECT_EQ(ReadFile(pyx_link.Work() / "target.txt"), "untouched\n");
}

TEST(TarnDebugLogs, PlantedHardLinkOrFifo_IsNotWrittenAndTheRunEndsPromptly) {
    // Root appends to these names in the working directory: a hard link must not carry its
    // writes to another file, and a FIFO without a reader must not block the run.
    constexpr unsigned kLimitSeconds = 60;  // far above a normal run; only a blocked open reaches it
    struct Case {
        std::string Name;
        const char* Variable;
        const char* Value;
        // Chooses what is planted under the log's name: a FIFO when true, otherwise a hard link to
        // target.txt. Both logs are tried with both kinds.
        bool Fifo;
    } cases[] = {
        {"tarn.log", "TARN_DEBUG_LOG", "1", false},
        {"tarn.log", "TARN_DEBUG_LOG", "1", true},
        {"PYXSDK.LOG", "PYX_DEBUG_LOG", "0x00008000", false},
        {"PYXSDK.LOG", "PYX_DEBUG_LOG", "0x00008000", true},
    };
    for (const auto& c : cases) {
        std::string label = c.Name + (c.Fifo ? " as FIFO" : " as hard link");
        // A new directory for each case. Cases share log names, and both mkfifo and
        // create_hard_link fail when the name is already taken.
        KeptRun kept;
        std::filesystem::path planted = kept.Work() / c.Name, target = kept.Work() / "target.txt";
        if (c.Fifo) {
            // An assertion that stops the test, since without the FIFO the run would simply create
            // an ordinary log and the checks below would say nothing about blocking.
            ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0) << label;
        } else {
            std::ofstream(target) << "untouched\n";
            // Unlike a symbolic link, this name is a regular file, so refusing to follow links
            // does not catch it; what gives it away is a link count above one. Both names lie in
            // the same directory because a hard link cannot cross file systems.
            std::filesystem::create_hard_link(target, planted);
        }
        auto run = kept.Run({"-devices"}, {{c.Variable, c.Value}}, kLimitSeconds);
        // Opening a FIFO for writing without a reader blocks by default, so a plain open would
        // hang until the limit and show up here.
        EXPECT_FALSE(run.TimedOut) << label;
        EXPECT_EQ(run.Output, Banner() + kNoAdapters) << label;
        EXPECT_EQ(run.Errors, "Can't open debuglog file " + c.Name + ".\n") << label;
        EXPECT_EQ(run.ExitCode, 1) << label;
        // Only the hard-link case has a target. For the FIFO the file was never made, and ReadFile
        // would return an empty string.
        if (!c.Fifo) {
            EXPECT_EQ(ReadFile(target), "untouched\n") << label;
        }
    }
}

// ---- 100G adapters ----

namespace {

const std::string kSucceeded = Closing("All actions succeeded.");
const std::string kRebootWarning =
    "\nWarning: Any changes to the port option configuration will require a reboot before the device will function "
    "correctly.\n";
// Stands directly after the banner in runs with -debug_pyx_driver, ahead of any other line.
const std::string kUsePyx = "Tool will use PYX driver.\n";

// The built-in machine's 100G adapters: four ports at 0:3 (4x25 active, 2x50, an invalid 100) and
// one port at 0:4 (100 active, 2x50, 4x25); and its 40G adapter, two ports at 0:5 (1x40G active,
// 4x10G).
const std::string kQuadName = "Ethernet Adapter 100G QSFP28";
const std::string kSingleName = "Ethernet Adapter 100G Integrated QSFP28";
const std::string kBrakName = "Ethernet Adapter 40G QSFP+";

// The function column shows a range for several ports (00-03) and a single number for one (00).
// Speed is per port, so 4x25 shows 25, not 100. The 40G row has "-" in the last two columns, which
// differs from the N/A of an adapter whose options could not be read.
const std::string kDefaultView =
    "NIC Seg:Bus:Fun   Ven-Dev   Connector Ports Speed    Quads  Lanes per PF\n"
    "=== ============= ========= ========= ===== ======== ====== ============\n"
    " 1) 000:003:00-03 7a4e-1000 QSFP28    4     25  Gbps Single 1\n"
    " 2) 000:004:00    7a4e-1001 QSFP28    1     100 Gbps Single 4\n"
    " 3) 000:005:00-01 7a4e-2000 QSFP      2     40  Gbps -      -\n";

// The adapter-name column is 45 wide.
const std::string kBrandingView =
    "NIC Seg:Bus Ven-Dev   Mode        Adapter Name\n"
    "=== ======= ========= =========== =============================================\n"
    " 1) 000:003 7a4e-1000 4x25        " +
    kQuadName + std::string(45 - kQuadName.size(), ' ') +
    "\n"
    " 2) 000:004 7a4e-1001 100         " +
    kSingleName + std::string(45 - kSingleName.size(), ' ') +
    "\n"
    " 3) 000:005 7a4e-2000 1x40G       " +
    kBrakName + std::string(45 - kBrakName.size(), ' ') + "\n";

const std::string kOptionsHeader =
    "Available Port Options:\n"
    "==========================================================================\n"
    "        Port                             Quad 0           Quad 1          \n"
    "Option  Option (Gbps)                    L0  L1  L2  L3   L4  L5  L6  L7  \n"
    "======= =============================    ================ ================\n";
// The adapter's invalid 100 option is not listed. The lanes follow the option: 4x25 fills L0 to L3
// with 25 each, 2x50 puts 50 on L0 and L1. This string is built at run time from kOptionsHeader,
// so it must stay below it: namespace-scope objects of a file are initialised from top to bottom.
const std::string kQuadOptions = kOptionsHeader +
                                 "Active  4x25                          ->  25  25  25  25    -   -   -   -\n"
                                 "        2x50                          ->  50  50   -   -    -   -   -   -\n";
// The options keep the adapter's own order, with 100 first because it comes first there and not
// because it is active. A single 100G port shows its full speed on L0 and nothing on the other
// lanes.
const std::string kSingleOptions = kOptionsHeader +
                                   "Active  100                           -> 100   -   -   -    -   -   -   -\n"
                                   "        2x50                          ->  50  50   -   -    -   -   -   -\n"
                                   "        4x25                          ->  25  25  25  25    -   -   -   -\n";
// The 40G modes: the marker column is 8 wide, the mode column 29.
const std::string kBrakOptions =
    "Available Port Options:\n"
    "======================================\n"
    " Active  Port                         \n"
    " Option  Option (Gbps)                \n"
    "======== =============================\n"
    "    X    1x40G                        \n"
    "         4x10G                        \n";

// An optimised run takes a few tenths of a second of processor time at most; the bound leaves room
// for the sanitized test build, several times slower, while still catching a poll that runs out its
// budget. Processor time, not wall time: a loaded machine stretches the latter. A wait that became
// real takes no processor time; the wall-time bound, loose enough for any load, catches it.
#if defined(TARN_SANITIZED)
constexpr double kRunLimitSeconds = 5.0;
#else
constexpr double kRunLimitSeconds = 2.0;
#endif
constexpr double kRunWallLimitSeconds = 30.0;

struct TimedRun {
    TarnRun Run;
    double Seconds = 0;
};

// Measures a run by the growth of the children's processor time, so children that ran earlier do
// not count. The wall-time bound is checked here, but Seconds is only returned: a test that cares
// compares it with kRunLimitSeconds itself and adds its label.
TimedRun RunTimed(const std::vector<std::string>& arguments, const std::string& machine = "") {
    double before = ChildProcessorSeconds();
    auto start = std::chrono::steady_clock::now();
    TimedRun timed;
    // The limit of 60 seconds lies above the 30-second wall bound, so a run that is merely slow
    // still finishes and fails that bound with its output available; only a run that hangs is cut
    // off.
    timed.Run = RunTarn(arguments, machine, {}, "", 60);
    timed.Seconds = ChildProcessorSeconds() - before;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), kRunWallLimitSeconds);
    return timed;
}

std::string Label(const std::vector<std::string>& arguments) {
    std::string label;
    for (const auto& argument : arguments) label += (label.empty() ? "" : " ") + argument;
    return label;
}

// A machine file with one 100G adapter at 0:3 of `functions` functions (device 0x1000); the keys
// go on the first function, which decides the adapter-wide ones.
std::string HalvMachine(const std::string& keys, int functions = 1) {
    std::string text = "machine name=halv pyx_driver=installed\n";
    for (int function = 0; function < functions; function++) {
        char line[256];
        // Each function's 0x2000000-byte BAR starts where the one before it ends: function 0 at
        // 0xF0000000, function 3 at 0xF6000000. The sum is 32 bits wide, so it holds up to
        // function 7 at 0xFE000000 and would wrap to 0 at 8. The line must fit in 256 bytes, as
        // snprintf cuts a longer one silently.
        std::snprintf(line, sizeof(line),
                      "function 0:3:0.%d vendor=0x7A4E device=0x1000 subvendor=0x7A4E subdevice=0x0001 "
                      "bar0=mem64p:0x%X:0x2000000 caps=pm,msi,msix,pcie driver=halv unit=%d model=halv",
                      function, 0xF0000000u + 0x2000000u * function, function);
        // Several keys may be given in one string, separated by spaces. They are added after the
        // fixed ones, and only when there are some, so the line has no trailing space.
        text += line + std::string(function == 0 && !keys.empty() ? " " + keys : "") + "\n";
    }
    return text;
}

// The function number is printed behind a fixed 0, which gives the two-digit form only for 0 to 9.
// The address and the name are those of the adapter HalvMachine makes.
std::string CannotInitialize(int function) {
    return "Cannot initialize port: [00:003:00:0" + std::to_string(function) + "] " + kQuadName + "\n";
}

}  // namespace

TEST(TarnHalv, BuiltInMachine_ListsAndReadsThe100GAnd40GAdapters_WithAndWithoutThePyxDriver) {
    struct Case {
        std::vector<std::string> Arguments;
        std::string Text;
    } cases[] = {
        {{"-devices"}, kDefaultView + kRebootWarning},
        {{"-devices", "branding"}, kBrandingView + kRebootWarning},
        {{"-nic=1", "-get"}, kQuadOptions + kRebootWarning},
        {{"-location=0:4", "-get"}, kSingleOptions + kRebootWarning},
        {{"-nic=3", "-get"}, kBrakOptions + kRebootWarning},
    };
    for (const auto& c : cases) {
        // Both roads must give the same listing; the only difference allowed is the line that
        // announces the driver.
        for (bool pyx : {false, true}) {
            // A copy, so that the added switch stays out of the case itself.
            std::vector<std::string> arguments = c.Arguments;
            if (pyx) arguments.push_back("-debug_pyx_driver");
            auto timed = RunTimed(arguments);
            EXPECT_EQ(timed.Run.Output, Banner() + (pyx ? kUsePyx : "") + c.Text + kSucceeded) << Label(arguments);
            EXPECT_EQ(timed.Run.Errors, "") << Label(arguments);
            EXPECT_EQ(timed.Run.ExitCode, 0) << Label(arguments);
            EXPECT_LT(timed.Seconds, kRunLimitSeconds) << Label(arguments);
        }
    }
}

TEST(TarnHalv, RecoveryCode6_OnlyPf0Opens_RunEndsWithDeviceInRecovery) {
    const std::string machine = HalvMachine("recovery=6", 4);
    // The order is part of the expectation: the failures of functions 1 to 3 come before the
    // recovery line of function 0, although function 0 has the lowest number.
    const std::string opening = CannotInitialize(1) + CannotInitialize(2) + CannotInitialize(3) +
                                "Device in recovery: [00:003:00:00] " + kQuadName + "\n";
    // The adapter is still listed with its four ports, while everything that depends on the port
    // options reads N/A.
    const std::string not_read_view =
        "NIC Seg:Bus:Fun   Ven-Dev   Connector Ports Speed    Quads  Lanes per PF\n"
        "=== ============= ========= ========= ===== ======== ====== ============\n"
        " 1) 000:003:00-03 7a4e-1000 QSFP28    4     N/A      N/A    N/A\n";
    struct Case {
        std::vector<std::string> Arguments;
        std::string Text;
    } cases[] = {
        {{"-nic=1", "-get"}, opening},
        {{"-devices"}, opening + not_read_view + kRebootWarning},
    };
    // Both commands end with the recovery message and exit code 14, but -devices still prints its
    // view and the reboot warning first, whereas -get stops after the opening lines.
    for (const auto& c : cases) {
        auto timed = RunTimed(c.Arguments, machine);
        EXPECT_EQ(timed.Run.Output, Banner() + c.Text + Closing("Device in recovery mode.")) << Label(c.Arguments);
        EXPECT_EQ(timed.Run.Errors, "") << Label(c.Arguments);
        EXPECT_EQ(timed.Run.ExitCode, 14) << Label(c.Arguments);
        EXPECT_LT(timed.Seconds, kRunLimitSeconds) << Label(c.Arguments);
    }
}

TEST(TarnHalv, MailboxHeldByAnotherProgram_FreshClaimFailsTheOpen_OldClaimIsTakenOver) {
    // No claim age is given, so the claim counts as fresh and is respected: the port cannot be
    // opened and the run ends with code 10.
    auto fresh = RunTimed({"-nic=1", "-get"}, HalvMachine("mailbox_owner=0x5A5A0001"));
    EXPECT_EQ(fresh.Run.Output, Banner() + CannotInitialize(0) + Closing("Error: Cannot access the adapter."));
    EXPECT_EQ(fresh.Run.Errors, "");
    EXPECT_EQ(fresh.Run.ExitCode, 10);
    // Guards against an open that keeps polling for a mailbox its owner does not give back.
    EXPECT_LT(fresh.Seconds, kRunLimitSeconds);

    // The same owner with a claim age of 300: the claim no longer counts, and the listing is that
    // of an undisturbed adapter.
    auto old = RunTimed({"-nic=1", "-get"}, HalvMachine("mailbox_owner=0x5A5A0001 mailbox_claim_age=300"));
    EXPECT_EQ(old.Run.Output, Banner() + kQuadOptions + kRebootWarning + kSucceeded);
    EXPECT_EQ(old.Run.ExitCode, 0);
}

// Damaged answers of the firmware and a damaged NVM end the run with a status, never a crash or a
// hang (the test build's tarn runs under the sanitizers: a report would fill standard error). The
// register mailbox copies no more than the caller's buffer whatever length the answer claims, the
// rings (kernel support driver) refuse such an answer.
TEST(TarnHalv, DamagedAnswers_EndWithAClearStatus) {
    const std::vector<std::string> get = {"-nic=1", "-get"};
    const std::vector<std::string> get_on_rings = {"-nic=1", "-get", "-debug_pyx_driver"};
    const std::string cannot_open = CannotInitialize(0);
    // The 0x06EA length fault appears on both roads with opposite results: the rings refuse the
    // answer and the run ends with code 10, while the mailbox cuts the copy to the buffer and the
    // listing is complete. In the option-ROM row, 0xFFFF units of 4 KB come to almost 256 MiB, far
    // beyond the 4 MiB flash, and the listing must still succeed.
    struct Case {
        std::string Keys;
        std::vector<std::string> Arguments;
        // Holds everything between banner and closing, including the driver line: each row fixes
        // its own road, so the loop does not add kUsePyx.
        std::string Text;
        // The bare message. The loop passes it to the function Closing, which this member hides
        // only inside the struct.
        std::string Closing;
        int ExitCode;
    } cases[] = {
        // 0xFFFFFFFF capability elements, of the device and of the function: bring-up fails.
        {"fault_0x000B=badcount", get, cannot_open, "Error: Cannot access the adapter.", 10},
        {"fault_0x000A=badcount", get_on_rings, kUsePyx + cannot_open, "Error: Cannot access the adapter.", 10},
        // A returned data length one above the buffer.
        {"fault_0x000B=badlength", get_on_rings, kUsePyx + cannot_open, "Error: Cannot access the adapter.", 10},
        {"fault_0x06EA=badlength", get_on_rings, kUsePyx, "Error: Cannot access device.", 10},
        {"fault_0x06EA=badlength", get, kQuadOptions + kRebootWarning, "All actions succeeded.", 0},
        // 255 port options: the read keeps sixteen, whose empty elements do not add up.
        {"fault_0x06EA=badcount", get, "", "Error: Corrupted port configuration.", 12},
        // An option-ROM area of 0xFFFF 4 KB units in a 4 MiB flash: the option ROM is optional.
        {"sr_0x45=0xFFFF", get, kQuadOptions + kRebootWarning, "All actions succeeded.", 0},
    };
    for (const auto& c : cases) {
        const std::string label = c.Keys + " " + Label(c.Arguments);
        auto timed = RunTimed(c.Arguments, HalvMachine(c.Keys));
        EXPECT_EQ(timed.Run.Output, Banner() + c.Text + Closing(c.Closing)) << label;
        // An empty standard error is what shows that no sanitizer reported anything; a matching
        // output alone would not.
        EXPECT_EQ(timed.Run.Errors, "") << label;
        EXPECT_EQ(timed.Run.ExitCode, c.ExitCode) << label;
        EXPECT_LT(timed.Seconds, kRunLimitSeconds) << label;
    }
}

// The debug logs of a run stay small with the categories support asks for (the utility's lines and
// the access layer's function entries), and bounded with every category on, where the register
// trace (a line per register access) is the bulk.
TEST(TarnHalv, DebugLogsOfARun_StayBounded) {
    const struct {
        const char* PyxMask;
        // Applies to the sum of all log files of a run: 1 MiB (1u << 20) for the narrow mask, 16
        // MiB for the full one.
        uintmax_t LimitBytes;
    } masks[] = {{"0x00008000", 1u << 20}, {"0xFFFFFFFF", 16u << 20}};
    for (const auto& mask : masks) {
        for (bool pyx : {false, true}) {
            // The empty text selects the built-in machine. With the default argument there would
            // be no adapter to open, and the logs would be small whatever the mask.
            KeptRun kept("");
            std::vector<std::string> arguments = {"-nic=1", "-get"};
            if (pyx) arguments.push_back("-debug_pyx_driver");
            const std::string label = Label(arguments) + " with PYX_DEBUG_LOG=" + mask.PyxMask;
            auto run = kept.Run(arguments, {{"TARN_DEBUG_LOG", "0x81"}, {"PYX_DEBUG_LOG", mask.PyxMask}}, 60);
            EXPECT_EQ(run.ExitCode, 0) << label;
            uintmax_t total = 0;
            std::string sizes;
            // Both places a run can log to are walked. The iterator throws if a directory does not
            // exist, so the test also fails when the run leaves no var/log under its root.
            for (const auto& top : {kept.Root() / "var" / "log", kept.Work()}) {
                for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
                    // Directories are visited too, and file_size has no portable meaning for them.
                    if (!entry.is_regular_file()) continue;
                    total += entry.file_size();
                    // Collected only for the failure message, to show which file grew.
                    sizes += entry.path().string() + ": " + std::to_string(entry.file_size()) + "\n";
                }
            }
            EXPECT_LT(total, mask.LimitBytes) << label << "\n" << sizes;
        }
    }
}

// Selection and -set words on the built-in machine (three devices).
TEST(TarnHalv, SelectionOutsideTheListOrSetWordsMissing_EndWithTheirStatus) {
    const std::string invalid_adapter = "Error: Invalid adapter selected.";
    const std::string invalid_parameters = "Error: Invalid function parameters.";
    // These words pass the command-line check, so they end with 6 or 100 and not with 5. Indices
    // start at 1, which puts 0 and 4 just outside the three devices. The one row that succeeds
    // shows that "/", capital letters and a 0x prefix are accepted: /NIC=0x2 selects the second
    // device. A feature name without enable or disable is an incomplete set.
    struct Case {
        std::vector<std::string> Arguments;
        std::string Text;
        std::string Closing;
        int ExitCode;
    } cases[] = {
        {{"-nic=0", "-get"}, "", invalid_adapter, 6},
        {{"-nic=4", "-get"}, "", invalid_adapter, 6},
        {{"-nic=1A", "-get"}, "", invalid_adapter, 6},         // read as hexadecimal: 26
        {{"-location=59:0", "-get"}, "", invalid_adapter, 6},  // decimal: segment 59, bus 0
        {{"-location=12:", "-get"}, "", invalid_adapter, 6},   // passes the text check
        {{"/NIC=0x2", "/GET"}, kSingleOptions + kRebootWarning, "All actions succeeded.", 0},
        {{"-nic=1", "-set", "2x50 4x25"}, "", invalid_parameters, 100},  // a port option takes no second word
        {{"-nic=1", "-set", "tx_balancing"}, "", invalid_parameters, 100},
        {{"-nic=1", "-set", "siov"}, "", invalid_parameters, 100},
    };
    for (const auto& c : cases) {
        // Only the wall-time bound inside RunTimed applies here; processor time is not compared.
        auto timed = RunTimed(c.Arguments);
        EXPECT_EQ(timed.Run.Output, Banner() + c.Text + Closing(c.Closing)) << Label(c.Arguments);
        EXPECT_EQ(timed.Run.Errors, "") << Label(c.Arguments);
        EXPECT_EQ(timed.Run.ExitCode, c.ExitCode) << Label(c.Arguments);
    }
}

}  // namespace tarn_e2e_test

// The tarn binary end to end on emulated machines: banner, usage texts, command-line errors,
// machines without supported adapters and the debug logs. Expected texts are written out here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kop.h"
#include "support/runtarn.h"
#include "support/testhost.h"

namespace {

std::string Banner() {
    return std::string("Tarn Adapter Utility\n") + "TARN version: v1.00.00.00\n" + "Copyright (C) " +
           KopGetBuildYear() + " Tarn developers. All rights reserved.\n\n";
}

std::string Closing(const std::string& message) { return "\n" + message + "\n"; }

const std::string kIncorrectParameter = Closing("Error: Incorrect command line parameter.");
const std::string kNoAdapters = Closing("No supported adapters found.");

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

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A run in a directory the test keeps, so that it can plant files and read the logs.
class KeptRun {
public:
    KeptRun() : Dir(MakeTempDirectory()) { std::filesystem::create_directories(Work()); }
    ~KeptRun() {
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }
    std::filesystem::path Work() const { return Dir / "work"; }
    TarnRun Run(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                unsigned timeout_seconds = 0) {
        return RunTarn(arguments, "", environment, Dir.string(), timeout_seconds);
    }

private:
    std::filesystem::path Dir;
};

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

TEST(TarnUsage, HelpWithUnknownValue_EndsWithIncorrectParameter) {
    auto run = RunTarn({"-h", "foo"});
    EXPECT_EQ(run.Output, Banner() + "Incorrect parameter for -help switch.\n" + kIncorrectParameter);
    EXPECT_EQ(run.ExitCode, 5);
}

// ---- command-line errors ----

TEST(TarnCommandLine, Rejections_PrintTheirLinesAndExitWith5) {
    struct Case {
        std::vector<std::string> Arguments;
        std::string Lines;
    } cases[] = {
        {{"-devices", "-nic=1"}, "Error: Two conflicting parameters were detected.\nError in parameter \"nic\".\n"},
        {{"-get", "-set", "x"}, "Error: Two conflicting parameters were detected.\nError in parameter \"set\".\n"},
        {{"-devices", "-location=0:3"},
         "Error: Two conflicting parameters were detected.\nError in parameter \"location\".\n"},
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
        std::string label = c.Arguments[0] + (c.Arguments.size() > 1 ? " " + c.Arguments[1] : "");
        auto run = RunTarn(c.Arguments);
        EXPECT_EQ(run.Output, Banner() + c.Lines + kIncorrectParameter) << label;
        EXPECT_EQ(run.ExitCode, 5) << label;
    }
}

// ---- machines without supported adapters ----

TEST(TarnRun, NoSupportedAdapters_EndsWithExitCode1) {
    // The built-in machine's families are not part of this build: no module accepts them.
    const std::vector<std::string> commands[] = {
        {"-devices"},       {"-devices", "branding"},          {"-devices=siov"},
        {"-nic=1", "-get"}, {"-location=0:3", "-set", "4x25"}, {"-nic=7", "-get", "tx_balancing"},
    };
    for (const auto& arguments : commands) {
        auto run = RunTarn(arguments);
        EXPECT_EQ(run.Output, Banner() + kNoAdapters) << arguments[0];
        EXPECT_EQ(run.ExitCode, 1) << arguments[0];
    }
    auto empty = RunTarn({"-devices"}, "machine name=empty\n");
    EXPECT_EQ(empty.Output, Banner() + kNoAdapters);
    EXPECT_EQ(empty.ExitCode, 1);
}

// ---- debug logs ----

TEST(TarnDebugLogs, BothVariables_FrameBothLogsAndCopyTheUtilityLines) {
    KeptRun kept;
    auto run = kept.Run({"-devices"}, {{"TARN_DEBUG_LOG", "1"}, {"PYX_DEBUG_LOG", "0x00008000"}});
    EXPECT_EQ(run.Output, Banner() + kNoAdapters);
    EXPECT_EQ(run.ExitCode, 1);

    std::string tarn_log = ReadFile(kept.Work() / "tarn.log");
    EXPECT_TRUE(StartsWith(tarn_log, kTarnOpening)) << tarn_log;
    EXPECT_TRUE(EndsWith(tarn_log, kTarnClosing)) << tarn_log;
    EXPECT_NE(tarn_log.find("tarn:RunCommand:"), std::string::npos) << tarn_log;
    EXPECT_NE(tarn_log.find(": TarnGetDevicesList status [0x13,19]\n"), std::string::npos) << tarn_log;

    std::string pyx_log = ReadFile(kept.Work() / "PYXSDK.LOG");
    EXPECT_TRUE(StartsWith(pyx_log, kPyxOpening)) << pyx_log;
    EXPECT_TRUE(EndsWith(pyx_log, kPyxClosing)) << pyx_log;
    EXPECT_NE(pyx_log.find("Entering TarnMain\n"), std::string::npos) << pyx_log;
    EXPECT_NE(pyx_log.find("TARN version: v1.00.00.00\n"), std::string::npos) << pyx_log;
    EXPECT_NE(pyx_log.find("TARN: tarn:RunCommand:"), std::string::npos) << pyx_log;
}

TEST(TarnDebugLogs, PyxVariableAlone_LogsEntriesButNoUtilityLines) {
    KeptRun kept;
    auto run = kept.Run({"-devices"}, {{"PYX_DEBUG_LOG", "0x00008000"}});
    EXPECT_EQ(run.ExitCode, 1);
    std::string pyx_log = ReadFile(kept.Work() / "PYXSDK.LOG");
    EXPECT_NE(pyx_log.find("Entering TarnMain\n"), std::string::npos) << pyx_log;
    EXPECT_EQ(pyx_log.find("TARN: "), std::string::npos) << pyx_log;
    EXPECT_FALSE(std::filesystem::exists(kept.Work() / "tarn.log"));
}

TEST(TarnDebugLogs, ScreenBit_AlsoPrintsTheLinesOnStandardOutput) {
    KeptRun kept;
    auto run = kept.Run({"-devices"}, {{"TARN_DEBUG_LOG", "0x40000001"}});
    EXPECT_TRUE(StartsWith(run.Output, Banner() + "tarn:RunCommand:")) << run.Output;
    EXPECT_TRUE(EndsWith(run.Output, ": TarnGetDevicesList status [0x13,19]\n" + kNoAdapters)) << run.Output;
    EXPECT_EQ(run.ExitCode, 1);
}

TEST(TarnDebugLogs, UnopenableLog_IsReportedOnceAndTheRunIsUnchanged) {
    // A directory named like the log, and a link planted in its place: neither is written through.
    KeptRun as_directory;
    std::filesystem::create_directory(as_directory.Work() / "tarn.log");
    KeptRun as_link;
    std::ofstream(as_link.Work() / "target.txt") << "untouched\n";
    std::filesystem::create_symlink(as_link.Work() / "target.txt", as_link.Work() / "tarn.log");

    for (KeptRun* kept : {&as_directory, &as_link}) {
        auto run = kept->Run({"-devices"}, {{"TARN_DEBUG_LOG", "1"}});
        EXPECT_EQ(run.Output, Banner() + kNoAdapters);
        EXPECT_EQ(run.Errors, "Can't open debuglog file tarn.log.\n");
        EXPECT_EQ(run.ExitCode, 1);
    }
    EXPECT_EQ(ReadFile(as_link.Work() / "target.txt"), "untouched\n");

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
        bool Fifo;
    } cases[] = {
        {"tarn.log", "TARN_DEBUG_LOG", "1", false},
        {"tarn.log", "TARN_DEBUG_LOG", "1", true},
        {"PYXSDK.LOG", "PYX_DEBUG_LOG", "0x00008000", false},
        {"PYXSDK.LOG", "PYX_DEBUG_LOG", "0x00008000", true},
    };
    for (const auto& c : cases) {
        std::string label = c.Name + (c.Fifo ? " as FIFO" : " as hard link");
        KeptRun kept;
        std::filesystem::path planted = kept.Work() / c.Name, target = kept.Work() / "target.txt";
        if (c.Fifo) {
            ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0) << label;
        } else {
            std::ofstream(target) << "untouched\n";
            std::filesystem::create_hard_link(target, planted);
        }
        auto run = kept.Run({"-devices"}, {{c.Variable, c.Value}}, kLimitSeconds);
        EXPECT_FALSE(run.TimedOut) << label;
        EXPECT_EQ(run.Output, Banner() + kNoAdapters) << label;
        EXPECT_EQ(run.Errors, "Can't open debuglog file " + c.Name + ".\n") << label;
        EXPECT_EQ(run.ExitCode, 1) << label;
        if (!c.Fifo) {
            EXPECT_EQ(ReadFile(target), "untouched\n") << label;
        }
    }
}

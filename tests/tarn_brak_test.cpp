// The tarn binary end to end on 40G adapters (the emulated "model=brak" adapter): the views and the
// QSFP+ link modes of -get, -set and what the next run shows, the requests the utility refuses, the
// firmware's recovery modes and the base driver's version check, each driverless (the base driver's
// road, init flags 0x70001800) and with -debug_pyx_driver (the adapter's own admin queue, 0x70001000);
// damaged answers; and a fault matrix over the admin commands and base-driver requests of a -set, run
// in this process on a host the test inspects afterwards. Expected texts are written out here; after
// the binary's runs the adapter's NVM is inspected from the store they leave behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "devices/brak/brakmodel.h"
#include "devices/brak/braknvm.h"
#include "emubasedriver.h"
#include "emuhost.h"
#include "emupci.h"
#include "fuzz/tarnprocess.h"
#include "kop.h"
#include "support/runtarn.h"
#include "support/testhost.h"

namespace tarn_brak_test {

namespace {

std::string Banner() {
    return std::string("Tarn Adapter Utility\n") + "TARN version: v1.00.00.00\n" + "Copyright (C) " +
           KopGetBuildYear() + " Tarn developers. All rights reserved.\n\n";
}

std::string Closing(const std::string& message) { return "\n" + message + "\n"; }

const std::string kSucceeded = Closing("All actions succeeded.");
const std::string kCannotAccessAdapter = Closing("Error: Cannot access the adapter.");
const std::string kInvalidImage = Closing("Error: Invalid image on the adapter.");
const std::string kNotSupported = Closing("Error: Requested port configuration is not supported by this adapter.");
const std::string kNoPortConfiguration = Closing("Error: Adapter does not support ports configuration feature.");
const std::string kTooNewForTool =
    Closing("Error: QSFP+ configuration for selected adapter not supported by this tool version.");
const std::string kFeatureNotSupported = Closing("Error: Requested feature is not supported on this device.");
const std::string kNotImplemented = Closing("Error: Function not implemented.");
const std::string kInRecovery = Closing("Device in recovery mode.");
const std::string kDriverTooOld = Closing(
    "Error: Current driver version doesn't support features required by this utility. Please install newer "
    "driver version.");
const std::string kUnknown = Closing("Internal error: unknown.");
const std::string kRebootWarning =
    "\nWarning: Any changes to the port option configuration will require a reboot before the device will function "
    "correctly.\n";
const std::string kPortOptionsChanged =
    "\nThe port options have changed for this device. You must reboot for the device to function correctly.\n";
const std::string kSameOption = "The same port option has been selected - no change is needed.\n";
const std::string kUsePyx = "Tool will use PYX driver.\n";

const std::string kName = "Ethernet Adapter 40G QSFP+";

const std::string kDefaultView =
    "NIC Seg:Bus:Fun   Ven-Dev   Connector Ports Speed    Quads  Lanes per PF\n"
    "=== ============= ========= ========= ===== ======== ====== ============\n"
    " 1) 000:005:00-01 7a4e-2000 QSFP      2     40  Gbps -      -\n";
const std::string kBrandingView =
    "NIC Seg:Bus Ven-Dev   Mode        Adapter Name\n"
    "=== ======= ========= =========== =============================================\n"
    " 1) 000:005 7a4e-2000 1x40G       " +
    kName + std::string(45 - kName.size(), ' ') + "\n";
// The feature views count the ports in the function column.
const std::string kTxView =
    "NIC Seg:Bus:Fun   Ven-Dev   tx_balancing\n"
    "=== ============= ========= ==============\n"
    " 1) 000:005:00-02 7a4e-2000 N/A\n";
const std::string kSiovView =
    "NIC Seg:Bus:Fun   Ven-Dev   S-IOV\n"
    "=== ============= ========= ========\n"
    " 1) 000:005:00-02 7a4e-2000 N/A\n";

const std::string kOptionsHeader =
    "Available Port Options:\n"
    "======================================\n"
    " Active  Port                         \n"
    " Option  Option (Gbps)                \n"
    "======== =============================\n";
// A mode line: the marker column 8 wide, the mode 29.
std::string ModeLine(bool active, const std::string& mode) {
    return std::string(active ? "    X   " : "        ") + " " + mode + std::string(29 - mode.size(), ' ') + "\n";
}
const std::string k40GActive = kOptionsHeader + ModeLine(true, "1x40G") + ModeLine(false, "4x10G");
const std::string k10GActive = kOptionsHeader + ModeLine(false, "1x40G") + ModeLine(true, "4x10G");

std::string Changed(const std::string& mode) {
    return "\nChanging the configuration...Done.\nNew configuration was set: " + mode +
           "\nRestart the system to apply the changes.\n" + kPortOptionsChanged + kSucceeded;
}

constexpr uint16_t kMode40G = 0x6403;
constexpr uint16_t kMode10G = 0xF401;

// Processor time of one run (a loaded machine does not stretch it), with room for the sanitized
// build; a wait that became real takes none, and the loose wall-time bound catches it.
#if defined(TARN_SANITIZED)
constexpr double kRunLimitSeconds = 5.0;
#else
constexpr double kRunLimitSeconds = 2.0;
#endif
constexpr double kRunWallLimitSeconds = 30.0;

// A machine with one two-port 40G adapter at 0:5; the keys go on the first function, which decides
// the adapter-wide ones.
std::string Machine(const std::string& keys = "", int revision = 0, const std::string& version = "1.4.12") {
    std::string text = "machine name=brak pyx_driver=installed\n";
    for (int function = 0; function < 2; ++function) {
        char line[320];
        std::snprintf(line, sizeof(line),
                      "function 0:5:0.%d vendor=0x7A4E device=0x2000 subvendor=0x7A4E subdevice=0x0001 revision=%d "
                      "bar0=mem64p:0x%X:0x800000 bar3=mem64p:0x%X:0x8000 caps=pm,msi,msix,pcie driver=brakd unit=%d "
                      "model=brak version=%s",
                      function, revision, 0xD8000000u + 0x1000000u * function, 0xD8800000u + 0x1000000u * function,
                      function, version.c_str());
        text += line + std::string(function == 0 && !keys.empty() ? " " + keys : "") + "\n";
    }
    return text;
}

std::string Label(const std::vector<std::string>& arguments) {
    std::string label;
    for (const auto& argument : arguments) label += (label.empty() ? "" : " ") + argument;
    return label;
}

std::vector<std::string> WithPyx(std::vector<std::string> arguments, bool pyx) {
    if (pyx) arguments.push_back("-debug_pyx_driver");
    return arguments;
}

// Runs of tarn in one directory, so that a run sees what the one before kept.
class Runs {
public:
    Runs() : Dir(MakeTempDirectory()) {}
    ~Runs() {
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }
    TarnRun Run(const std::vector<std::string>& arguments, const std::string& machine) {
        double before = ChildProcessorSeconds();
        auto start = std::chrono::steady_clock::now();
        TarnRun run = RunTarn(arguments, machine, {}, Dir.string(), 60);
        EXPECT_LT(ChildProcessorSeconds() - before, kRunLimitSeconds) << Label(arguments);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), kRunWallLimitSeconds)
            << Label(arguments);
        return run;
    }
    // The adapter's NVM as the next run finds it (what the store kept).
    struct Kept {
        bool ChecksumHolds = false;
        uint16_t LinkMode = 0;  // the value of feature entry 0xFFF1; 0 when there is none
    };
    Kept Inspect(const std::string& machine) {
        emu::EmuHostOptions options;
        options.Root = Dir / "root";
        options.WorkingDirectory = Dir / "work";
        options.MachineText = machine;
        emu::EmuHost host(options);
        auto* function = host.Component<emu::EmuPciBus>().Find(0, 5, 0, 0);
        Kept kept;
        if (function == nullptr || function->Model == nullptr) return kept;
        const emu::EmuBrakAdapter& a = static_cast<emu::EmuBrakModel&>(*function->Model).Adapter();
        kept.ChecksumHolds = a.Word(emu::braksr::kChecksum) == emu::BrakShadowChecksum(a);
        uint32_t entry = emu::BrakFindFeature(a, emu::braksr::kLinkModeFeature);
        if (entry != 0) kept.LinkMode = a.Word(entry + 1);
        return kept;
    }

private:
    std::filesystem::path Dir;
};

struct Step {
    std::vector<std::string> Arguments;
    std::string Text;  // after the banner (and the PYX driver line)
    int ExitCode;
};

void RunSteps(const std::vector<Step>& steps, const std::string& machine, bool pyx, Runs& runs) {
    int index = 0;
    for (const auto& step : steps) {
        const std::vector<std::string> arguments = WithPyx(step.Arguments, pyx);
        const std::string label = std::to_string(++index) + ": " + Label(arguments);
        TarnRun run = runs.Run(arguments, machine);
        EXPECT_EQ(run.Output, Banner() + (pyx ? kUsePyx : "") + step.Text) << label;
        EXPECT_EQ(run.Errors, "") << label;
        EXPECT_EQ(run.ExitCode, step.ExitCode) << label;
    }
}

}  // namespace

// ---- views and -get ----

TEST(TarnBrak, ViewsAndGet_ShowTheLinkModes_FeatureViewsShowNA) {
    const std::vector<Step> steps = {
        {{"-devices"}, kDefaultView + kRebootWarning + kSucceeded, 0},
        {{"-devices", "branding"}, kBrandingView + kRebootWarning + kSucceeded, 0},
        {{"-devices", "tx_balancing"}, kTxView + kSucceeded, 0},
        {{"-devices", "siov"}, kSiovView + kSucceeded, 0},
        {{"-nic=1", "-get"}, k40GActive + kRebootWarning + kSucceeded, 0},
        {{"-location=0:5", "-get"}, k40GActive + kRebootWarning + kSucceeded, 0},
    };
    for (bool pyx : {false, true}) {
        SCOPED_TRACE(pyx ? "PYX driver" : "driverless");
        Runs runs;
        RunSteps(steps, Machine(), pyx, runs);
    }
}

// ---- -set ----

TEST(TarnBrak, SetMode_IsWrittenWithAChecksumThatHolds_TheNextRunShowsIt_TheSameModeNeedsNoChange) {
    for (bool pyx : {false, true}) {
        SCOPED_TRACE(pyx ? "PYX driver" : "driverless");
        Runs runs;
        RunSteps({{{"-nic=1", "-set", "4x10G"}, Changed("4x10G"), 0}}, Machine(), pyx, runs);
        Runs::Kept kept = runs.Inspect(Machine());
        EXPECT_TRUE(kept.ChecksumHolds);
        EXPECT_EQ(kept.LinkMode, kMode10G);
        RunSteps(
            {
                {{"-nic=1", "-get"}, k10GActive + kRebootWarning + kSucceeded, 0},
                {{"-devices"},
                 kDefaultView.substr(0, kDefaultView.find(" 1)")) +
                     " 1) 000:005:00-01 7a4e-2000 QSFP      2     10  Gbps -      -\n" + kRebootWarning + kSucceeded,
                 0},
                // Names are matched without regard to letter case.
                {{"-nic=1", "-set", "4X10g"}, kSameOption + kSucceeded, 0},
                {{"-location=0:5", "-set", "1x40G"}, Changed("1x40G"), 0},
                {{"-nic=1", "-get"}, k40GActive + kRebootWarning + kSucceeded, 0},
            },
            Machine(), pyx, runs);
        kept = runs.Inspect(Machine());
        EXPECT_TRUE(kept.ChecksumHolds);
        EXPECT_EQ(kept.LinkMode, kMode40G);
    }
}

// A checksum update that fails after the entry was written: the earlier mode goes back under a
// checksum that holds, and the run still reports the failure.
TEST(TarnBrak, ChecksumUpdateFailsOnce_TheEarlierModeStandsUnderAChecksumThatHolds) {
    const std::string machine = Machine("fault_0x0703=14:1");
    Runs runs;
    RunSteps({{{"-nic=1", "-set", "4x10G"}, "\nChanging the configuration..." + kCannotAccessAdapter, 10},
              {{"-nic=1", "-get"}, k40GActive + kRebootWarning + kSucceeded, 0}},
             machine, true, runs);
    Runs::Kept kept = runs.Inspect(machine);
    EXPECT_TRUE(kept.ChecksumHolds);
    EXPECT_EQ(kept.LinkMode, kMode40G);
}

// ---- refused requests ----

// The requests that read or change the NVM run on both roads; the checks that come before the
// adapter's NVM is touched (the command words, the family's slots, the base driver's version) once.
TEST(TarnBrak, RefusedRequests_EndWithTheirStatus_AndLeaveTheNvmAsItWas) {
    const std::string recovery = "Device in recovery: [00:005:00:00] " + kName + "\n";
    const std::string no_driver = "Base driver not supported or not present: [00:005:00:00] " + kName + "\n";
    const std::vector<std::string> get = {"-nic=1", "-get"};
    const std::vector<std::string> set_10g = {"-nic=1", "-set", "4x10G"};
    const std::string listed = k40GActive + kRebootWarning + kSucceeded;
    const struct Case {
        const char* Name;
        std::string Machine;
        std::vector<std::string> Arguments;
        std::string Text;
        int ExitCode;
        bool BothRoads = true;
        uint16_t LinkMode = kMode40G;  // what the inspection finds; 0: no entry it can find
    } cases[] = {
        {"unknown mode", Machine(), {"-nic=1", "-set", "2x20G"}, kNotSupported, 7},
        // A revision-1 adapter offers no mode whose text holds "40".
        {"40G mode on revision 1",
         Machine("", 1),
         {"-nic=1", "-set", "1x40G"},
         "\nAdapter supports QSFP+ Configuration modification.\nCurrent Configuration: Invalid\n\n"
         "Supported Configurations:  4x10G\n" +
             kNoPortConfiguration,
         8},
        {"revision 1 lists no 40G mode", Machine("", 1), get,
         kOptionsHeader + ModeLine(false, "4x10G") + kRebootWarning + kSucceeded, 0, false},
        {"NVM structure version 0x2FFF", Machine("sr_0x2B=0x2FFF"), set_10g, kTooNewForTool, 8},
        {"NVM structure version 0x0FFF", Machine("sr_0x2B=0x0FFF"), get, kInvalidImage, 7, false},
        {"damaged metadata pointer", Machine("sr_0x4D=0xFFFF"), get, kInvalidImage, 7, false},
        {"damaged feature-configuration pointer", Machine("sr_0x49=0x7FFF"), set_10g, kInvalidImage, 7, true, 0},
        {"a second word after a mode",
         Machine(),
         {"-nic=1", "-set", "4x10G now"},
         Closing("Error: Invalid function parameters."),
         100,
         false},
        {"tx_balancing", Machine(), {"-nic=1", "-get", "tx_balancing"}, kFeatureNotSupported, 15, false},
        {"S-IOV", Machine(), {"-nic=1", "-get", "siov"}, kFeatureNotSupported, 15, false},
        {"S-IOV enable", Machine(), {"-nic=1", "-set", "siov enable"}, kFeatureNotSupported, 15},
        // The family has no tx_balancing slot, which the set reports as not implemented.
        {"tx_balancing enable", Machine(), {"-nic=1", "-set", "tx_balancing enable"}, kNotImplemented, 100, false},
        {"S-IOV with an unknown word", Machine(), {"-nic=1", "-set", "siov maybe"}, kUnknown, 100, false},
        {"recovery mode 1", Machine("recovery=1"), get, recovery + kInRecovery, 14},
        {"recovery mode 2", Machine("recovery=2"), set_10g, recovery + kInRecovery, 14},
        {"recovery mode 4", Machine("recovery=4"), get, recovery + kInRecovery, 14},
        {"recovery mode 3 is none", Machine("recovery=3"), get, listed, 0},
        {"base driver 1.4.11", Machine("", 0, "1.4.11"), set_10g, no_driver + kDriverTooOld, 4},
        {"base driver 1.4.11.9", Machine("", 0, "1.4.11.9"), get, no_driver + kDriverTooOld, 4, false},
        {"base driver version not a number", Machine("", 0, "v2"), get, no_driver + kDriverTooOld, 4, false},
        {"base driver 1.4.12.0", Machine("", 0, "1.4.12.0"), get, listed, 0, false},
        {"base driver 2.0.0", Machine("", 0, "2.0.0"), get, listed, 0, false},
    };
    for (const Case& c : cases) {
        for (bool pyx : {false, true}) {
            if (pyx && !c.BothRoads) continue;
            SCOPED_TRACE(std::string(c.Name) + (pyx ? ", PYX driver" : ", driverless"));
            Runs runs;
            RunSteps({{c.Arguments, c.Text, c.ExitCode}}, c.Machine, pyx, runs);
            Runs::Kept kept = runs.Inspect(c.Machine);
            EXPECT_TRUE(kept.ChecksumHolds);
            EXPECT_EQ(kept.LinkMode, c.LinkMode);
        }
    }
}

// Damaged answers of the firmware and a damaged feature-configuration list end the run with a
// status, never a crash or a hang (the test build's tarn runs under the sanitizers: a report would
// fill standard error).
TEST(TarnBrak, DamagedAnswersAndLists_EndWithAClearStatus) {
    const std::string cannot_open = "Cannot initialize port: [00:005:00:00] " + kName + "\n" +
                                    "Cannot initialize port: [00:005:00:01] " + kName + "\n" + kCannotAccessAdapter;
    const std::string invalid_parameters = Closing("Error: Invalid function parameters.");
    const struct Case {
        std::string Keys;
        std::vector<std::string> Arguments;
        std::string Text;
        int ExitCode;
        bool BothRoads = true;
    } cases[] = {
        // 0xFFFF capability elements, of the device and of the function; a data length above the buffer.
        {"fault_0x000B=badcount", {"-nic=1", "-get"}, cannot_open, 10},
        {"fault_0x000A=badcount", {"-nic=1", "-get"}, cannot_open, 10},
        {"fault_0x000B=badlength", {"-nic=1", "-get"}, cannot_open, 10},
        // 0xFFFF switch elements, asked for on the adapter's own queue only.
        {"fault_0x0200=badcount", {"-nic=1", "-get", "-debug_pyx_driver"}, kUsePyx + cannot_open, 10, false},
        // A feature-configuration list without entries, or without the QSFP+ entry.
        {"sr_0x600=0", {"-nic=1", "-get"}, invalid_parameters, 100},
        {"sr_0x601=0x1234", {"-nic=1", "-set", "4x10G"}, invalid_parameters, 100, false},
        // A count far above the list's entries: the entry is found first.
        {"sr_0x600=0xFFFF", {"-nic=1", "-get"}, k40GActive + kRebootWarning + kSucceeded, 0, false},
    };
    for (const Case& c : cases) {
        for (bool pyx : {false, true}) {
            if (pyx && !c.BothRoads) continue;
            SCOPED_TRACE(c.Keys + (pyx ? ", PYX driver" : ", driverless"));
            Runs runs;
            RunSteps({{c.Arguments, c.Text, c.ExitCode}}, Machine(c.Keys), pyx, runs);
        }
    }
}

// ---- fault matrix ----

namespace {

// The utility run in this process, started as its main starts it, on a host of its own that stays
// for the inspection afterwards.
class InProcessRun {
public:
    explicit InProcessRun(const std::string& machine) : Host(machine) {}
    int Run(std::vector<std::string> arguments, std::string* output) {
        fuzz::InitialState.Restore();
        arguments.insert(arguments.begin(), "tarn");
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        testing::internal::CaptureStdout();
        const int exit_code = fuzz::RunTarn(static_cast<int>(argv.size()), argv.data());
        std::fflush(stdout);
        *output = testing::internal::GetCapturedStdout();
        fuzz::InitialState.Restore();
        return exit_code;
    }
    emu::EmuBrakAdapter& Adapter() {
        auto* function = Host->Component<emu::EmuPciBus>().Find(0, 5, 0, 0);
        return static_cast<emu::EmuBrakModel&>(*function->Model).Adapter();
    }
    emu::EmuBaseDriverFunction& Driver() { return *Host->Component<emu::EmuBaseDrivers>().Find(0, 5, 0, 0); }
    uint64_t Now() { return Host->NowNanoseconds(); }

    TestHost Host;
};

// The closings a faulted -set may end with, and their exit codes.
const std::map<std::string, int> kSetClosings = {
    {kSucceeded, 0},
    {kCannotAccessAdapter, 10},
    {kInvalidImage, 7},
    {kNotSupported, 7},
    {Closing("Error: Cannot initialize adapter."), 10},
};

// What a faulted -set must leave: a closing whose exit code the run returned, the old mode or the new
// one under a checksum that holds (the new one after success), the NVM resource given back and no
// base-driver write transaction open. A release the firmware never took leaves the resource held; a
// command left in flight by a time-out holds the ring, so nothing after it (the restore and the
// release included) reaches the firmware.
void ExpectConsistent(InProcessRun& run, int exit_code, const std::string& output, bool release_failed, bool in_flight,
                      const std::string& label) {
    bool closed = false;
    for (const auto& [closing, code] : kSetClosings) {
        if (output.size() >= closing.size() &&
            output.compare(output.size() - closing.size(), closing.size(), closing) == 0) {
            closed = true;
            EXPECT_EQ(exit_code, code) << label << "\n" << output;
        }
    }
    EXPECT_TRUE(closed) << label << "\n" << output;
    const emu::EmuBrakAdapter& a = run.Adapter();
    if (!in_flight) {
        EXPECT_EQ(a.Word(emu::braksr::kChecksum), emu::BrakShadowChecksum(a)) << label;
    }
    const uint32_t entry = emu::BrakFindFeature(a, emu::braksr::kLinkModeFeature);
    ASSERT_NE(entry, 0u) << label;
    const uint16_t mode = a.Word(entry + 1);
    EXPECT_TRUE(mode == kMode40G || mode == kMode10G) << label << ": 0x" << std::hex << mode;
    if (exit_code == 0) {
        EXPECT_EQ(mode, kMode10G) << label;
    }
    const bool held = a.NvmResource.Owner != emu::EmuBrakResource::kFree &&
                      a.NvmResource.Owner != emu::EmuBrakResource::kExternal && a.NvmResource.ExpiresNs > run.Now();
    if (!release_failed && !in_flight) {
        EXPECT_FALSE(held) << label;
    }
    EXPECT_FALSE(a.TransactionOpen) << label;
}

// Up to three instances of a range: the first, the middle and the last.
std::vector<uint32_t> Samples(uint32_t first, uint32_t end) {
    std::vector<uint32_t> samples;
    for (uint32_t at : {first, first + (end - first) / 2, end - 1}) {
        if (at >= first && at < end && (samples.empty() || samples.back() != at)) samples.push_back(at);
    }
    return samples;
}

const std::vector<std::string> kSetArguments = {"-nic=1", "-set", "4x10G"};
constexpr uint16_t kReleaseOpcode = 0x0009;  // the NVM resource's release
// Stops after the adapters were opened, before the set touches them.
const std::vector<std::string> kOpenOnly = {"-nic=1", "-set", "4x10G now"};

}  // namespace

// Each admin command a -set sends fails (return code 14), answers busy past the retries (12) or is
// never answered, at its first, middle and last place in the set, on both roads.
TEST(TarnBrakFaults, EveryAdminCommandOfASet_EndsWithItsStatus_AndLeavesTheNvmConsistent) {
    for (bool pyx : {false, true}) {
        SCOPED_TRACE(pyx ? "PYX driver" : "driverless");
        std::vector<std::string> set = WithPyx(kSetArguments, pyx);
        std::string output;
        InProcessRun opening(Machine());
        ASSERT_EQ(opening.Run(WithPyx(kOpenOnly, pyx), &output), 100) << output;
        const std::map<uint16_t, uint32_t> opened = opening.Adapter().CommandCounts;
        InProcessRun clean(Machine());
        ASSERT_EQ(clean.Run(set, &output), 0) << output;
        const std::map<uint16_t, uint32_t> total = clean.Adapter().CommandCounts;
        uint32_t opcodes = 0;
        for (const auto& [opcode, count] : total) {
            const uint32_t before = opened.count(opcode) ? opened.at(opcode) : 0;
            if (count <= before) continue;
            ++opcodes;
            for (const char* shape : {"14", "12", "noanswer"}) {
                for (uint32_t skip : Samples(before, count)) {
                    char fault[64];
                    std::snprintf(fault, sizeof(fault), "fault_0x%04X=%s@%u", opcode, shape, skip);
                    InProcessRun run(Machine(fault));
                    const int exit_code = run.Run(set, &output);
                    ExpectConsistent(run, exit_code, output, opcode == kReleaseOpcode, std::string(shape) == "noanswer",
                                     fault);
                }
            }
        }
        // The set takes and gives back the NVM and writes the entry at least.
        EXPECT_GE(opcodes, 3u);
    }
}

// Each base-driver request of a driverless -set fails once (EIO), at the first, middle and last
// request of each kind. The requests of the resource's release (the status read before it, the
// command, its answer) may leave the resource held; a failed read of a command's answer loses the
// answer of a command the firmware ran, as a time-out does.
TEST(TarnBrakFaults, EveryBaseDriverRequestOfASet_EndsWithItsStatus_AndLeavesTheNvmConsistent) {
    std::string output;
    InProcessRun opening(Machine());
    ASSERT_EQ(opening.Run(kOpenOnly, &output), 100) << output;
    const size_t opened = opening.Driver().Requests.size();
    InProcessRun clean(Machine());
    ASSERT_EQ(clean.Run(kSetArguments, &output), 0) << output;
    const std::vector<emu::EmuBaseDriverRequest>& requests = clean.Driver().Requests;
    ASSERT_LT(requests.size(), 4096u);  // the log still holds every request of the run
    ASSERT_GT(requests.size(), opened);
    // The set's requests by kind: read or write with the NVM-access code (configuration bits 8-11)
    // and, for a command's execution, its opcode.
    std::map<uint64_t, std::vector<uint32_t>> kinds;
    std::vector<uint32_t> release, answers;
    for (size_t i = opened; i < requests.size(); ++i) {
        const auto& r = requests[i];
        const uint16_t code = static_cast<uint16_t>(r.Configuration & 0xF00);
        const bool execute = r.AccessCommand == 12 && code == 0xF00 && r.Data.size() >= 4;
        const uint16_t opcode = execute ? static_cast<uint16_t>(r.Data[2] | r.Data[3] << 8) : 0;
        if (opcode == kReleaseOpcode) release.insert(release.end(), {uint32_t(i - 1), uint32_t(i), uint32_t(i + 1)});
        if (r.AccessCommand == 11 && (r.Configuration & 0xFFF) == 0xF00) answers.push_back(static_cast<uint32_t>(i));
        kinds[uint64_t{r.AccessCommand} << 32 | uint64_t{r.Configuration & 0xFFF} << 16 | opcode].push_back(
            static_cast<uint32_t>(i));
    }
    ASSERT_FALSE(release.empty());
    for (const auto& [kind, places] : kinds) {
        for (uint32_t at : Samples(0, static_cast<uint32_t>(places.size()))) {
            char label[96];
            std::snprintf(label, sizeof(label), "request %u (kind 0x%llX) fails", places[at],
                          static_cast<unsigned long long>(kind));
            InProcessRun run(Machine());
            run.Driver().FailNext(1, KOP_HOST_EIO, places[at]);
            const int exit_code = run.Run(kSetArguments, &output);
            const bool of_release = std::find(release.begin(), release.end(), places[at]) != release.end();
            const bool answer = std::find(answers.begin(), answers.end(), places[at]) != answers.end();
            ExpectConsistent(run, exit_code, output, of_release, answer, label);
        }
    }
}

}  // namespace tarn_brak_test

// The tarn binary end to end on emulated 100G adapters: the tx_balancing and S-IOV views, -get and
// -set of port options, tx_balancing and S-IOV with the setting kept into the next run and made
// active by a restart, the error exits, and the fault matrix of the -set sequences (each command
// failing, busy past the retries or never answered: the run ends with its status and the adapter
// stays consistent). Expected texts are written out here.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "devices/halv/halvmodel.h"
#include "devices/halv/halvnvm.h"
#include "emupci.h"
#include "kop.h"
#include "support/halvkept.h"
#include "support/runtarn.h"
#include "support/testhost.h"

namespace tarn_halv_test {

namespace {

std::string Banner() {
    return std::string("Tarn Adapter Utility\n") + "TARN version: v1.00.00.00\n" + "Copyright (C) " +
           KopGetBuildYear() + " Tarn developers. All rights reserved.\n\n";
}

std::string Closing(const std::string& message) { return "\n" + message + "\n"; }

// Closing messages and exit codes of the run's statuses.
const std::string kSucceeded = Closing("All actions succeeded.");
const std::string kCannotAccessAdapter = Closing("Error: Cannot access the adapter.");  // 3: 10
const std::string kInvalidImage = Closing("Error: Invalid image on the adapter.");      // 4: 7
const std::string kNotSupported =
    Closing("Error: Requested port configuration is not supported by this adapter.");  // 5: 7
const std::string kCannotAccessDevice = Closing("Error: Cannot access device.");       // 18: 10
const std::string kInRecovery = Closing("Device in recovery mode.");                   // 17: 14
const std::string kNoBaseDriver = Closing(
    "Error: Base driver is not available for one or more adapters. Please ensure the driver is correctly attached "
    "to the device.");  // 14: 3
const std::string kNoPyxDriver = Closing(
    "Error: PYX driver is not available for this adapter. Please ensure the driver is correctly attached to the "
    "device.");                                                                                      // 16: 3
const std::string kCorrupted = Closing("Error: Corrupted port configuration.");                      // 21: 12
const std::string kSetFailed = Closing("Error: Set port configuration failed.");                     // 22: 11
const std::string kPendingReboot = Closing("Cannot set new port option. Pending reboot detected.");  // 24: 13
const std::string kFeatureNotSupported =
    Closing("Error: Requested feature is not supported on this device.");  // 26: 15
const std::string kInternal = Closing("Internal error: unknown.");         // 27-30: 100

const std::string kSameOption = "The same port option has been selected - no change is needed.\n";
const std::string kAlreadyPending = "Specified port option is already pending.\n";
const std::string kUsePyx = "Tool will use PYX driver.\n";
const std::string kRebootWarning =
    "\nWarning: Any changes to the port option configuration will require a reboot before the device will function "
    "correctly.\n";
const std::string kPortNotice =
    "\nThe port options have changed for this device. You must reboot for the device to function correctly.\n";
const std::string kTxNotice =
    "\nThe tx_balancing setting has been changed on this device. Please ensure that you have the right drivers that "
    "support this feature. You must reboot the system for the change to take effect.\n";
const std::string kSiovNotice =
    "\nThe S-IOV setting has been changed on this device. Please reboot the system for the change to take effect.\n";

std::string NewConfiguration(const std::string& option) {
    return "New configuration was set: " + option + "\nRestart the system to apply the changes.\n";
}

const std::string kQuadName = "Ethernet Adapter 100G QSFP28";

const std::string kOptionsHeader =
    "Available Port Options:\n"
    "==========================================================================\n"
    "        Port                             Quad 0           Quad 1          \n"
    "Option  Option (Gbps)                    L0  L1  L2  L3   L4  L5  L6  L7  \n"
    "======= =============================    ================ ================\n";
// The quad adapter's options (4x25, 2x50 and an invalid 100), with the marks given.
std::string QuadOptions(const std::string& mark_4x25, const std::string& mark_2x50) {
    auto line = [](const std::string& mark, const std::string& rest) {
        return mark + std::string(8 - mark.size(), ' ') + rest;
    };
    return kOptionsHeader + line(mark_4x25, "4x25                          ->  25  25  25  25    -   -   -   -\n") +
           line(mark_2x50, "2x50                          ->  50  50   -   -    -   -   -   -\n");
}

std::string FeatureView(const std::string& title, const std::string& line, const std::vector<std::string>& rows) {
    std::string text = "NIC Seg:Bus:Fun   Ven-Dev   " + title + "\n=== ============= ========= " + line + "\n";
    for (const auto& row : rows) text += row + "\n";
    return text;
}
std::string FeatureOfOne(const std::string& title, const std::string& line, const std::string& row) {
    return "Seg:Bus:Fun   Ven-Dev   " + title + "\n============= ========= " + line + "\n" + row + "\n";
}
const std::string kTxTitle = "tx_balancing", kTxLine = "==============";
const std::string kSiovTitle = "S-IOV", kSiovLine = "========";

// A machine file: a 100G adapter of the S-IOV family at 0:3 (device 0x1000, tx_balancing offered)
// and, unless left out, one of family 0x00070001 at 0:4 (device 0x1001); keys go on each adapter's
// first function.
std::string Machine(const std::string& quad_keys = "", const std::string& single_keys = "", bool single = true,
                    const std::string& machine_keys = "pyx_driver=installed") {
    std::string text = "machine name=halvset " + machine_keys + "\n";
    auto line = [&](int bus, uint16_t device, uint64_t bar, const std::string& keys, int unit) {
        char buffer[320];
        std::snprintf(buffer, sizeof(buffer),
                      "function 0:%d:0.0 vendor=0x7A4E device=0x%04X subvendor=0x7A4E subdevice=0x0001 "
                      "bar0=mem64p:0x%llX:0x2000000 caps=pm,msi,msix,pcie driver=halv unit=%d model=halv",
                      bus, device, static_cast<unsigned long long>(bar), unit);
        text += buffer + (keys.empty() ? std::string() : " " + keys) + "\n";
    };
    line(3, 0x1000, 0xF0000000, "tx_balancing=1" + (quad_keys.empty() ? std::string() : " " + quad_keys), 0);
    if (single) line(4, 0x1001, 0xF4000000, single_keys, 1);
    return text;
}

// Processor time of one run: a few hundredths of a second optimised; the sanitized test build is
// many times slower. The bound still catches a wait that became real or a poll that runs out its
// budget.
#if defined(TARN_SANITIZED)
constexpr double kRunLimitSeconds = 5.0;
#else
constexpr double kRunLimitSeconds = 1.0;
#endif

std::string Label(const std::vector<std::string>& arguments) {
    std::string label;
    for (const auto& argument : arguments) label += (label.empty() ? "" : " ") + argument;
    return label;
}

// Runs of tarn in one directory, so that a run sees what the one before kept.
class Runs {
public:
    Runs() : Dir(MakeTempDirectory()) {}
    ~Runs() {
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }
    // A run, with the processor time it took (a loaded machine does not stretch it).
    TarnRun Run(const std::vector<std::string>& arguments, const std::string& machine) {
        double before = ChildProcessorSeconds();
        TarnRun run = RunTarn(arguments, machine, {}, Dir.string(), 60);
        EXPECT_LT(ChildProcessorSeconds() - before, kRunLimitSeconds) << Label(arguments);
        return run;
    }
    // The quad adapter as the next run finds it (what the store kept), in this process.
    using Kept = HalvKeptSettings;
    Kept Inspect(const std::string& machine) {
        emu::EmuHostOptions options;
        options.Root = Dir / "root";
        options.WorkingDirectory = Dir / "work";
        options.MachineText = machine;
        emu::EmuHost host(options);
        auto* function = host.Component<emu::EmuPciBus>().Find(0, 3, 0, 0);
        if (function == nullptr || function->Model == nullptr) return Kept{};
        return HalvKeptSettingsOf(static_cast<emu::EmuHalvModel&>(*function->Model).Adapter());
    }

private:
    std::filesystem::path Dir;
};

struct Step {
    std::vector<std::string> Arguments;
    std::string Text;  // after the banner
    int ExitCode;
    std::string Machine = "";  // empty: the test's machine
};

// The commands of a run counted by opcode, from the emulated machine's report on standard error
// (exit_report=1); the other lines of the report are returned apart.
std::map<uint16_t, uint32_t> CommandCounts(const std::string& errors, std::vector<std::string>* others) {
    std::map<uint16_t, uint32_t> counts;
    std::istringstream lines(errors);
    std::string line;
    const std::string marker = ": commands";
    while (std::getline(lines, line)) {
        size_t at = line.find(marker);
        if (line.rfind("emulated machine: ", 0) != 0 || at == std::string::npos) {
            others->push_back(line);
            continue;
        }
        std::istringstream items(line.substr(at + marker.size()));
        std::string item;
        while (items >> item) {
            unsigned opcode = 0, count = 0;
            if (std::sscanf(item.c_str(), "0x%x=%u", &opcode, &count) == 2)
                counts[static_cast<uint16_t>(opcode)] = count;
        }
    }
    return counts;
}

// The machine with every adapter reporting, as the run ends, what it was left holding.
std::string WithExitReport(const std::string& machine) {
    std::istringstream lines(machine);
    std::string line, text;
    while (std::getline(lines, line)) text += line + (line.rfind("function ", 0) == 0 ? " exit_report=1\n" : "\n");
    return text;
}

// Each step's run ends with its text and exit code and leaves nothing held on the adapters: no
// claim of the tools queue, no tools ring enabled, no command in flight, no resource lock.
void RunSteps(const std::vector<Step>& steps, const std::string& machine) {
    Runs runs;
    int index = 0;
    for (const auto& step : steps) {
        std::string label = std::to_string(++index) + ": " + Label(step.Arguments);
        TarnRun run = runs.Run(step.Arguments, WithExitReport(step.Machine.empty() ? machine : step.Machine));
        EXPECT_EQ(run.Output, Banner() + step.Text) << label;
        std::vector<std::string> left;
        CommandCounts(run.Errors, &left);
        for (const auto& line : left) ADD_FAILURE() << label << ": " << line;
        EXPECT_EQ(run.ExitCode, step.ExitCode) << label;
    }
}

}  // namespace

// ---- views and -get ----

TEST(TarnHalvSettings, FeatureViewsAndGet_ShowEachAdapter_AnAdapterWithoutTheFeatureShowsNA) {
    const std::vector<std::string> rows_tx = {" 1) 000:003:00-01 7a4e-1000 Disabled",
                                              " 2) 000:004:00-01 7a4e-1001 N/A"};
    const std::vector<std::string> rows_siov = rows_tx;
    RunSteps(
        {
            {{"-devices", "tx_balancing"}, FeatureView(kTxTitle, kTxLine, rows_tx) + kSucceeded, 0},
            {{"-devices", "siov"}, FeatureView(kSiovTitle, kSiovLine, rows_siov) + kSucceeded, 0},
            {{"-nic=1", "-get", "tx_balancing"},
             FeatureOfOne(kTxTitle, kTxLine, "000:003:00-01 7a4e-1000 Disabled") + kSucceeded,
             0},
            {{"-nic=1", "-get", "siov"},
             FeatureOfOne(kSiovTitle, kSiovLine, "000:003:00-01 7a4e-1000 Disabled") + kSucceeded,
             0},
            {{"-nic=2", "-get", "tx_balancing"}, kFeatureNotSupported, 15},
            {{"-nic=2", "-get", "siov"}, kFeatureNotSupported, 15},
            // Enabled by the machine.
            {{"-location=0:3", "-get", "siov"},
             FeatureOfOne(kSiovTitle, kSiovLine, "000:003:00-01 7a4e-1000 Enabled") + kSucceeded,
             0,
             Machine("siov=1")},
        },
        Machine());
}

// ---- port options ----

TEST(TarnHalvSettings, PortOptionByName_IsPendingInTheNextRun_ARestartMakesItActive) {
    const std::string restart = Machine("restart=1");
    RunSteps(
        {
            {{"-nic=1", "-set", "2x50"}, NewConfiguration("2x50") + kPortNotice + kSucceeded, 0},
            {{"-nic=1", "-get"}, QuadOptions("Active", "Pending") + kRebootWarning + kSucceeded, 0},
            {{"-nic=1", "-set", "2x50"}, kAlreadyPending + kSameOption + kSucceeded, 0},
            {{"-nic=1", "-set", "4x25"}, kSameOption + kSucceeded, 0},
            {{"-nic=1", "-set", "3x33"}, kNotSupported, 7},
            {{"-nic=1", "-set", "2X50"}, kNotSupported, 7},  // names match with their case
            {{"-nic=1", "-set", "100"}, kNotSupported, 7},   // the invalid option
            {{"-nic=1", "-get"}, QuadOptions("", "Active") + kRebootWarning + kSucceeded, 0, restart},
            {{"-nic=1", "-get"}, QuadOptions("", "Active") + kRebootWarning + kSucceeded, 0},
            {{"-nic=1", "-set", "2x50"}, kSameOption + kSucceeded, 0},
        },
        Machine());
}

TEST(TarnHalvSettings, PortOptionByNumber_SendsTheIndex_ABoundAndTheFirmwareRefuse) {
    RunSteps(
        {
            {{"-nic=1", "-set", "o3"}, kNotSupported, 7},         // three options: o3 is past them
            {{"-nic=1", "-set", "o2"}, kCannotAccessDevice, 10},  // the firmware refuses the invalid one
            {{"-nic=1", "-get"}, QuadOptions("Active", "") + kRebootWarning + kSucceeded, 0},
            {{"-nic=1", "-set", "o1"}, NewConfiguration("o1") + kPortNotice + kSucceeded, 0},
            {{"-nic=1", "-get"}, QuadOptions("Active", "Pending") + kRebootWarning + kSucceeded, 0},
        },
        Machine());
}

TEST(TarnHalvSettings, PortOption_AnotherToolsPendingUpdate_RefusesWithExit13UntilARestart) {
    RunSteps(
        {
            {{"-nic=1", "-set", "2x50"}, kPendingReboot, 13},
            {{"-nic=1", "-set", "2x50"}, kPendingReboot, 13},  // the utility's own commit never clears it
            {{"-nic=1", "-set", "2x50"}, NewConfiguration("2x50") + kPortNotice + kSucceeded, 0, Machine("restart=1")},
            // Its own commit raises nothing: the same option again is already pending.
            {{"-nic=1", "-set", "2x50"}, kAlreadyPending + kSameOption + kSucceeded, 0},
        },
        Machine("foreign_update=1"));
}

// ---- tx_balancing and S-IOV ----

TEST(TarnHalvSettings, TxBalancing_EnableShowsInTheNextRunAndSurvivesARestart) {
    auto of_one = [](const char* state) {
        return FeatureOfOne(kTxTitle, kTxLine, std::string("000:003:00-01 7a4e-1000 ") + state) + kSucceeded;
    };
    RunSteps(
        {
            {{"-nic=1", "-set", "tx_balancing enable"}, kTxNotice + kSucceeded, 0},
            {{"-nic=1", "-get", "tx_balancing"}, of_one("Enabled"), 0},
            {{"-nic=1", "-set", "tx_balancing enable"}, kSameOption + kSucceeded, 0},
            {{"-nic=1", "-get", "tx_balancing"}, of_one("Enabled"), 0, Machine("restart=1")},
            {{"-nic=1", "-set", "tx_balancing disable"}, kTxNotice + kSucceeded, 0},
            {{"-nic=1", "-get", "tx_balancing"}, of_one("Disabled"), 0, Machine("restart=1")},
            {{"-nic=1", "-set", "tx_balancing disable"}, kSameOption + kSucceeded, 0},
            {{"-nic=2", "-set", "tx_balancing enable"}, kFeatureNotSupported, 15},
            {{"-nic=1", "-set", "tx_balancing on"}, kInternal, 100},
        },
        Machine());
}

TEST(TarnHalvSettings, Siov_EnableShowsInTheNextRunAndSurvivesARestart) {
    auto of_one = [](const char* state) {
        return FeatureOfOne(kSiovTitle, kSiovLine, std::string("000:003:00-01 7a4e-1000 ") + state) + kSucceeded;
    };
    RunSteps(
        {
            {{"-nic=1", "-set", "siov enable"}, kSiovNotice + kSucceeded, 0},
            {{"-nic=1", "-get", "siov"}, of_one("Enabled"), 0},
            {{"-nic=1", "-set", "siov enable"}, kSameOption + kSucceeded, 0},
            {{"-nic=1", "-get", "siov"}, of_one("Enabled"), 0, Machine("restart=1")},
            {{"-nic=1", "-set", "siov disable"}, kSiovNotice + kSucceeded, 0},
            {{"-nic=1", "-get", "siov"}, of_one("Disabled"), 0},
            {{"-nic=2", "-set", "siov enable"}, kFeatureNotSupported, 15},
            {{"-nic=1", "-set", "siov yes"}, kInternal, 100},
        },
        Machine());
}

// Fields that disagree end -get with the internal error (a -set writes both: the S-IOV recovery
// test); a field that is neither enabled nor disabled ends -get and -set alike.
TEST(TarnHalvSettings, Siov_DisagreeingOrInvalidFields_EndWithTheirStatusAndWriteNothing) {
    struct Case {
        std::string Keys;
        std::string Closing;
        int ExitCode;
        uint16_t FieldA, FieldB;
        bool Set;
    } cases[] = {
        {"feature_0x19=1", kInternal, 100, 2, 1, false},  // the fields disagree
        {"siov=1 feature_0x15=2", kInternal, 100, 2, 1, false},
        {"feature_0x15=3", kInvalidImage, 7, 3, 2, true},  // neither enabled nor disabled
        {"feature_0x19=0", kInvalidImage, 7, 2, 0, true},
    };
    for (const auto& c : cases) {
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"-nic=1", "-get", "siov"}, {"-nic=1", "-set", "siov enable"}}) {
            if (arguments[1] == "-set" && !c.Set) continue;
            Runs runs;
            const std::string machine = Machine(c.Keys);
            TarnRun run = runs.Run(arguments, machine);
            EXPECT_EQ(run.Output, Banner() + c.Closing) << c.Keys << " " << Label(arguments);
            EXPECT_EQ(run.ExitCode, c.ExitCode) << c.Keys << " " << Label(arguments);
            Runs::Kept kept = runs.Inspect(machine);
            EXPECT_EQ(kept.FieldA, c.FieldA) << c.Keys;
            EXPECT_EQ(kept.FieldB, c.FieldB) << c.Keys;
        }
    }
}

// ---- errors ----

TEST(TarnHalvSettings, AdapterThatCannotBeUsed_EndsWithItsExitCode) {
    const std::string recovery = "Device in recovery: [00:003:00:00] " + kQuadName + "\n";
    const std::string no_driver = "Base driver not supported or not present: [00:003:00:00] " + kQuadName + "\n";
    const std::string cannot_open = "Cannot initialize port: [00:003:00:00] " + kQuadName + "\n";
    std::string no_driver_machine = Machine("", "", false);
    no_driver_machine.replace(no_driver_machine.find(" driver=halv unit=0"), 19, "");
    struct Case {
        std::string Machine;
        std::vector<std::string> Arguments;
        std::string Text;
        int ExitCode;
    } cases[] = {
        {Machine("recovery=6", "", false), {"-nic=1", "-get"}, recovery + kInRecovery, 14},
        {Machine("recovery=6", "", false), {"-nic=1", "-set", "2x50"}, recovery + kInRecovery, 14},
        {no_driver_machine, {"-nic=1", "-get"}, no_driver + kNoBaseDriver, 3},
        {no_driver_machine, {"-nic=1", "-set", "2x50"}, no_driver + kNoBaseDriver, 3},
        {Machine("mailbox_owner=0x5A5A0001", "", false),
         {"-nic=1", "-set", "2x50"},
         cannot_open + kCannotAccessAdapter,
         10},
        {Machine("fault_0x06EA=badcount", "", false), {"-nic=1", "-set", "2x50"}, kCorrupted, 12},
        // The firmware marks the active option not valid: reported before the view, shown as N/A,
        // the other adapter still shown.
        {Machine("active_option_valid=0"),
         {"-devices"},
         "An invalid port option is set for [00.003.000.00-00] " + kQuadName + ".\n\n" +
             "NIC Seg:Bus:Fun   Ven-Dev   Connector Ports Speed    Quads  Lanes per PF\n"
             "=== ============= ========= ========= ===== ======== ====== ============\n"
             " 1) 000:003:00    7a4e-1000 QSFP28    1     N/A      N/A    N/A\n"
             " 2) 000:004:00    7a4e-1001 QSFP28    1     25  Gbps Single 1\n" +
             kRebootWarning + kCorrupted,
         12},
        {Machine("active_option_valid=0", "", false),
         {"-nic=1", "-get"},
         QuadOptions("Active", " ") + "\nAn invalid port option is set as the active port option.\n" + kCorrupted,
         12},
        {Machine("", "", false, "pyx_driver=absent"),
         {"-nic=1", "-set", "2x50", "-debug_pyx_driver"},
         "Connection to PYX driver failed - please reinstall it!\n\nError: Cannot use PYX driver.\n" + kNoPyxDriver,
         3},
    };
    for (const auto& c : cases) {
        Runs runs;
        TarnRun run = runs.Run(c.Arguments, c.Machine);
        EXPECT_EQ(run.Output, Banner() + c.Text) << Label(c.Arguments) << "\n" << c.Machine;
        EXPECT_EQ(run.Errors, "") << Label(c.Arguments);
        EXPECT_EQ(run.ExitCode, c.ExitCode) << Label(c.Arguments) << "\n" << c.Machine;
        // Nothing changed on the adapter.
        Runs::Kept kept = runs.Inspect(c.Machine);
        EXPECT_FALSE(kept.PendingValid) << Label(c.Arguments);
    }
}

// With the kernel support driver the same commands run through the DMA tools queue of a revision-0
// adapter.
TEST(TarnHalvSettings, PyxDriver_RunsTheSameCommandsThroughTheToolsQueueRing) {
    auto of_one = [](const std::string& title, const std::string& line, const char* state) {
        return FeatureOfOne(title, line, std::string("000:003:00-01 7a4e-1000 ") + state) + kSucceeded;
    };
    const std::string pyx = "-debug_pyx_driver";
    RunSteps(
        {
            {{"-nic=1", "-set", "2x50", pyx}, kUsePyx + NewConfiguration("2x50") + kPortNotice + kSucceeded, 0},
            {{"-nic=1", "-get", pyx}, kUsePyx + QuadOptions("Active", "Pending") + kRebootWarning + kSucceeded, 0},
            {{"-nic=1", "-set", "tx_balancing enable", pyx}, kUsePyx + kTxNotice + kSucceeded, 0},
            {{"-nic=1", "-get", "tx_balancing", pyx}, kUsePyx + of_one(kTxTitle, kTxLine, "Enabled"), 0},
            {{"-nic=1", "-get", "tx_balancing"}, of_one(kTxTitle, kTxLine, "Enabled"), 0},
        },
        Machine());
}

// ---- failed checksum updates ----

// A checksum update that fails after the setting was written puts the earlier setting back and
// updates the checksum once more: the shadow RAM is left with the earlier setting and a checksum
// that holds (the run still reports that the adapter could not be accessed).
TEST(TarnHalvSettings, ChecksumUpdateFails_TheEarlierSettingStandsWithAChecksumThatHolds) {
    struct Case {
        std::string Keys;
        std::string Setting;
    } cases[] = {
        {"fault_0x0706=5", "tx_balancing enable"},                     // the recompute fails, also the second time
        {"fault_0x0707=5 fault_0x0703=5:1@2", "tx_balancing enable"},  // the commit and its fall-back fail
        {"fault_0x0706=5", "siov enable"},
        {"fault_0x0707=5 fault_0x0703=5:1", "siov enable"},
    };
    for (const auto& c : cases) {
        Runs runs;
        TarnRun run = runs.Run({"-nic=1", "-set", c.Setting}, Machine(c.Keys, "", false));
        EXPECT_EQ(run.Output, Banner() + kCannotAccessAdapter) << c.Keys << " " << c.Setting;
        EXPECT_EQ(run.ExitCode, 10) << c.Keys << " " << c.Setting;
        Runs::Kept kept = runs.Inspect(Machine("", "", false));
        EXPECT_TRUE(kept.ShadowChecksumHolds) << c.Keys << " " << c.Setting;
        EXPECT_TRUE(kept.FlashChecksumHolds) << c.Keys << " " << c.Setting;
        EXPECT_EQ(kept.TxBalancing, 0) << c.Keys << " " << c.Setting;
        EXPECT_EQ(kept.FieldA, 2) << c.Keys << " " << c.Setting;
        EXPECT_EQ(kept.FieldB, 2) << c.Keys << " " << c.Setting;
        const char* view = c.Setting[0] == 't' ? "tx_balancing" : "siov";
        TarnRun next = runs.Run({"-nic=1", "-get", view}, Machine("", "", false));
        EXPECT_NE(next.Output.find("7a4e-1000 Disabled\n"), std::string::npos) << c.Keys << " " << c.Setting;
    }
}

// ---- the fault matrix ----

namespace {

// The closing texts a faulted run may end with, and their exit codes.
const std::map<std::string, int> kFaultClosings = {
    {kSucceeded, 0},
    {kCannotAccessAdapter, 10},
    {kInvalidImage, 7},
    {kNotSupported, 7},
    {kCannotAccessDevice, 10},
    {kCorrupted, 12},
    {kSetFailed, 11},
    {kPendingReboot, 13},
    {kFeatureNotSupported, 15},
    {kInRecovery, 14},
    {Closing("Error: Cannot initialize adapter."), 10},
    {Closing("Error: Cannot release adapter."), 10},
};

struct Sequence {
    const char* Name;
    std::string Setting;  // the -set value
    std::string Keys;     // on the adapter for every run of the sequence
    std::vector<uint16_t> Opcodes;
    // Whether the adapter holds the earlier or the new setting.
    bool (*Old)(const Runs::Kept&);
    bool (*New)(const Runs::Kept&);
};

}  // namespace

// Each command of each -set sequence fails once, answers busy past the retries or is never answered,
// at its first place after the adapter was opened (the commit's release and word write failing also
// at their last): the run ends with a closing and its exit code, and afterwards the shadow RAM's
// checksum holds (in the firmware and in the flash), the setting is the earlier or the new one, and
// the tools queue and the NVM resource are given back. The exceptions: a command left in flight by a
// time-out (and what it keeps the run from doing), and a release that failed.
TEST(TarnHalvSettings, FaultMatrix_EveryCommandOfEverySet_EndsWithItsStatusAndLeavesTheAdapterConsistent) {
    const std::vector<uint16_t> option_opcodes = {0x000B, 0x06EA, 0x06EB, 0x0008, 0x0009, 0x0706, 0x0707};
    const std::vector<uint16_t> word_opcodes = {0x000B, 0x0701, 0x0703, 0x0008, 0x0009, 0x0706, 0x0707};
    const std::vector<uint16_t> field_opcodes = {0x0704, 0x0705, 0x0008, 0x0009, 0x0706, 0x0707};
    const Sequence sequences[] = {
        {"port option", "2x50", "", option_opcodes, [](const Runs::Kept& k) { return !k.PendingValid; },
         [](const Runs::Kept& k) { return k.PendingValid && k.Pending == 1; }},
        // The commit refused as not implemented: the fall-back rewrite of a word commits instead.
        {"port option, commit by the fall-back",
         "2x50",
         "fault_0x0707=17",
         {0x0703},
         [](const Runs::Kept& k) { return !k.PendingValid; },
         [](const Runs::Kept& k) { return k.PendingValid && k.Pending == 1; }},
        {"tx_balancing", "tx_balancing enable", "", word_opcodes,
         [](const Runs::Kept& k) { return k.TxBalancing == 0; },
         [](const Runs::Kept& k) { return k.TxBalancing == 1; }},
        {"S-IOV", "siov enable", "", field_opcodes, [](const Runs::Kept& k) { return k.FieldA == 2 && k.FieldB == 2; },
         [](const Runs::Kept& k) { return k.FieldA == 1 && k.FieldB == 1; }},
    };
    for (const Sequence& sequence : sequences) {
        const std::string base_keys = "exit_report=1" + (sequence.Keys.empty() ? "" : " " + sequence.Keys);
        // What the open costs (the unknown word stops the run before the set), and what the set costs.
        std::vector<std::string> others;
        Runs opening;
        TarnRun open_run = opening.Run({"-nic=1", "-set", "tx_balancing unknown"}, Machine(base_keys, "", false));
        ASSERT_EQ(open_run.ExitCode, 100) << sequence.Name;
        auto opened = CommandCounts(open_run.Errors, &others);
        Runs clean;
        TarnRun clean_run = clean.Run({"-nic=1", "-set", sequence.Setting}, Machine(base_keys, "", false));
        ASSERT_EQ(clean_run.ExitCode, 0) << sequence.Name << "\n" << clean_run.Output;
        auto counts = CommandCounts(clean_run.Errors, &others);
        ASSERT_TRUE(others.empty()) << sequence.Name << ": " << others.front();
        ASSERT_TRUE(sequence.New(clean.Inspect(Machine("", "", false)))) << sequence.Name;

        for (uint16_t opcode : sequence.Opcodes) {
            ASSERT_GT(counts[opcode], opened[opcode]) << sequence.Name << " never sends " << std::hex << opcode;
            // Busy answers outlast the send's retries (ten) and, for word reads, the read's own (ten).
            const std::string busy = opcode == 0x0701 ? "12:100" : "12:10";
            std::vector<std::pair<std::string, uint32_t>> faults = {
                {"14:1", opened[opcode]}, {busy, opened[opcode]}, {"noanswer:1", opened[opcode]}};
            // The last release and the last word write belong to the commit: failing there as well.
            if (counts[opcode] - 1 > opened[opcode] && (opcode == 0x0009 || opcode == 0x0703)) {
                faults.emplace_back("14:1", counts[opcode] - 1);
            }
            for (const auto& [shape, skip] : faults) {
                char fault[64];
                std::snprintf(fault, sizeof(fault), "fault_0x%04X=%s@%u", opcode, shape.c_str(), skip);
                const std::string label = std::string(sequence.Name) + ": " + fault;
                Runs runs;
                TarnRun run =
                    runs.Run({"-nic=1", "-set", sequence.Setting}, Machine(base_keys + " " + fault, "", false));
                ASSERT_FALSE(run.TimedOut) << label;
                // The output ends with a closing whose exit code the run returned.
                bool closed = false;
                for (const auto& [closing, exit_code] : kFaultClosings) {
                    if (run.Output.size() >= closing.size() &&
                        run.Output.compare(run.Output.size() - closing.size(), closing.size(), closing) == 0) {
                        closed = true;
                        EXPECT_EQ(run.ExitCode, exit_code) << label << "\n" << run.Output;
                    }
                }
                EXPECT_TRUE(closed) << label << "\n" << run.Output;
                // What the run left behind: nothing, but after a time-out the command in flight and what
                // it keeps from being given back, and after a failed release the resource it did not
                // release (the firmware frees it when its time runs out).
                std::vector<std::string> left;
                CommandCounts(run.Errors, &left);
                bool in_flight = false;
                for (const auto& line : left)
                    in_flight = in_flight || line.find("still in flight") != std::string::npos;
                for (const auto& line : left) {
                    bool allowed = line.rfind("emulated machine: ", 0) == 0 &&
                                   ((shape == "noanswer:1" && in_flight) ||
                                    (opcode == 0x0009 && line.find("resource 1 is still held") != std::string::npos));
                    EXPECT_TRUE(allowed) << label << ": " << line;
                }
                // The committed shadow RAM always holds its checksum; the firmware's copy too, unless a
                // command in flight kept the run from putting the earlier setting back.
                Runs::Kept kept = runs.Inspect(Machine("", "", false));
                EXPECT_TRUE(kept.ShadowChecksumHolds || in_flight) << label;
                EXPECT_TRUE(kept.FlashChecksumHolds) << label;
                EXPECT_TRUE(sequence.Old(kept) || sequence.New(kept)) << label;
                if (run.ExitCode == 0) {
                    EXPECT_TRUE(sequence.New(kept)) << label;
                }
            }
        }
    }
}

// The statuses the -set sequences give for a failing command, one place each; the run leaves
// nothing held.
TEST(TarnHalvSettings, FailingCommandOfASet_EndsWithTheStatusOfItsStep) {
    struct Case {
        std::string Keys;
        std::string Setting;
        std::string Text;
        int ExitCode;
    } cases[] = {
        {"fault_0x06EB=14", "2x50", kCannotAccessDevice, 10},  // 18
        {"fault_0x06EA=14", "2x50", kCannotAccessDevice, 10},  // 18: the options cannot be read
        // A refused commit falls back to rewriting a word, which commits as well.
        {"fault_0x0707=17", "2x50", NewConfiguration("2x50") + kPortNotice + kSucceeded, 0},
        {"fault_0x0707=3", "tx_balancing enable", kTxNotice + kSucceeded, 0},
        {"fault_0x0707=14 fault_0x0703=14", "2x50", kSetFailed, 11},  // 22: the commit after 0x06EB
        {"fault_0x0706=14", "2x50", kSetFailed, 11},                  // 22: the checksum recompute
        {"fault_0x0705=14", "siov enable", kInvalidImage, 7},         // 4
        {"fault_0x0705=14:1@1", "siov enable", kInvalidImage, 7},     // 4: the second field
        {"fault_0x0704=14", "siov enable", kCannotAccessDevice, 10},  // 18: the fields cannot be read
        {"fault_0x0707=14 fault_0x0703=14:1", "siov enable", kCannotAccessAdapter, 10},            // 3
        {"fault_0x0707=14 fault_0x0703=14:1@2", "tx_balancing enable", kCannotAccessAdapter, 10},  // 3
    };
    for (const auto& c : cases) {
        Runs runs;
        TarnRun run = runs.Run({"-nic=1", "-set", c.Setting}, WithExitReport(Machine(c.Keys, "", false)));
        EXPECT_EQ(run.Output, Banner() + c.Text) << c.Keys << " " << c.Setting;
        std::vector<std::string> left;
        CommandCounts(run.Errors, &left);
        for (const auto& line : left) ADD_FAILURE() << c.Keys << " " << c.Setting << ": " << line;
        EXPECT_EQ(run.ExitCode, c.ExitCode) << c.Keys << " " << c.Setting;
        Runs::Kept kept = runs.Inspect(Machine("", "", false));
        EXPECT_TRUE(kept.ShadowChecksumHolds) << c.Keys << " " << c.Setting;
        EXPECT_TRUE(kept.FlashChecksumHolds) << c.Keys << " " << c.Setting;
        EXPECT_EQ(kept.FieldA, kept.FieldB) << c.Keys << " " << c.Setting;
    }
}

}  // namespace tarn_halv_test

// The tarn binary's -set runs with a firmware command failing: for every kind of -set (the 100G
// adapter's tx_balancing, S-IOV and port option, the other 100G adapter's port option, the 40G link
// mode) the commands the set sends are counted, and each run fails one of them. A run exits 0
// exactly when the adapter keeps the new value; otherwise it keeps the old one under a checksum
// that holds, or its output says plainly that the new port option is pending. Also the way out of
// S-IOV fields that already disagree.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "devices/brak/brakmodel.h"
#include "devices/brak/braknvm.h"
#include "devices/halv/halvmodel.h"
#include "emupci.h"
#include "fuzz/tarnprocess.h"
#include "kop.h"
#include "support/halvkept.h"
#include "support/runtarn.h"
#include "support/testhost.h"

namespace tarnsetfault_test {

namespace {

// The built-in machine's lines of one adapter (its first function, which carries the adapter-wide
// keys; the other functions add nothing to the NVM road), with the keys appended.
std::string AdapterMachine(int bus, const std::string& keys) {
    std::istringstream lines(emu::EmuMachine::DefaultText());
    std::string line, text;
    const std::string first = "function 0:" + std::to_string(bus) + ":0.0 ";
    while (std::getline(lines, line)) {
        if (line.rfind("machine ", 0) == 0) text += line + "\n";
        if (line.rfind(first, 0) == 0) text += line + (keys.empty() ? "" : " " + keys) + "\n";
    }
    return text;
}

// What the next run finds on the adapter (what the store kept).
struct Kept {
    bool ChecksumHolds = false;  // the firmware's shadow RAM and, for 100G, the committed flash copy
    bool PendingValid = false;
    uint8_t Pending = 0;
    int TxBalancing = -1;  // bit 4 of record 0x14B's first data word; -1: no record
    uint16_t FieldA = 0, FieldB = 0;
    uint16_t LinkMode = 0;
};

Kept KeptOf(emu::EmuHost& host, int bus) {
    Kept kept;
    auto* function = host.Component<emu::EmuPciBus>().Find(0, static_cast<uint8_t>(bus), 0, 0);
    if (function == nullptr || function->Model == nullptr) return kept;
    if (bus == 5) {
        const emu::EmuBrakAdapter& a = static_cast<emu::EmuBrakModel&>(*function->Model).Adapter();
        kept.ChecksumHolds = a.Word(emu::braksr::kChecksum) == emu::BrakShadowChecksum(a);
        uint32_t entry = emu::BrakFindFeature(a, emu::braksr::kLinkModeFeature);
        if (entry != 0) kept.LinkMode = a.Word(entry + 1);
        return kept;
    }
    const HalvKeptSettings halv = HalvKeptSettingsOf(static_cast<emu::EmuHalvModel&>(*function->Model).Adapter());
    kept.ChecksumHolds = halv.ShadowChecksumHolds && halv.FlashChecksumHolds;
    kept.PendingValid = halv.PendingValid;
    kept.Pending = halv.Pending;
    kept.TxBalancing = halv.TxBalancing;
    kept.FieldA = halv.FieldA;
    kept.FieldB = halv.FieldB;
    return kept;
}

// What the store in the directory keeps, as the next run finds it.
Kept Inspect(const std::filesystem::path& dir, int bus, const std::string& machine) {
    emu::EmuHostOptions options;
    options.Root = dir / "root";
    options.WorkingDirectory = dir / "work";
    options.MachineText = machine;
    emu::EmuHost host(options);
    return KeptOf(host, bus);
}

// A run of the utility in this process, on a host of its own: its output, exit code, the commands
// by opcode it sent and what the adapter keeps afterwards.
struct InProcessRun {
    std::string Output;
    int ExitCode = -1;
    std::map<uint16_t, uint32_t> Commands;
    Kept After;
};

InProcessRun RunInProcess(const std::string& machine, int bus, std::vector<std::string> arguments) {
    TestHost host(machine);
    fuzz::InitialState.Restore();
    arguments.insert(arguments.begin(), "tarn");
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    InProcessRun run;
    testing::internal::CaptureStdout();
    run.ExitCode = fuzz::RunTarn(static_cast<int>(argv.size()), argv.data());
    std::fflush(stdout);
    run.Output = testing::internal::GetCapturedStdout();
    fuzz::InitialState.Restore();
    auto* function = host->Component<emu::EmuPciBus>().Find(0, static_cast<uint8_t>(bus), 0, 0);
    run.Commands = bus == 5 ? static_cast<emu::EmuBrakModel&>(*function->Model).Adapter().CommandCounts
                            : static_cast<emu::EmuHalvModel&>(*function->Model).Adapter().CommandCounts;
    run.After = KeptOf(*host, bus);
    return run;
}

// The opcodes that change or commit the NVM or the port option: every one of them fails in turn.
// Of the others (reads, resource requests and releases, queue bindings) the last of the set, which
// belongs to the commit; failing before anything was written is the fault matrices' part.
bool IsWriteOpcode(uint16_t opcode) {
    return opcode == 0x0703 || opcode == 0x0705 || opcode == 0x06EB || opcode == 0x0706 || opcode == 0x0707;
}

struct Kind {
    const char* Name;
    int Bus;
    std::string Setting;
    bool Pyx;
    bool (*Old)(const Kept&);
    bool (*New)(const Kept&);
};

const std::string kPendingLine = "may stay pending until the next restart";

}  // namespace

TEST(TarnSetFaults, EachCommandOfASetFails_ExitZeroExactlyWhenTheNewValueIsKept_ElseTheOldOrAStatedPendingOption) {
    const Kind kinds[] = {
        {"100G tx_balancing", 3, "tx_balancing enable", false, [](const Kept& k) { return k.TxBalancing == 0; },
         [](const Kept& k) { return k.TxBalancing == 1; }},
        {"100G S-IOV", 3, "siov enable", false, [](const Kept& k) { return k.FieldA == 2 && k.FieldB == 2; },
         [](const Kept& k) { return k.FieldA == 1 && k.FieldB == 1; }},
        {"quad 100G port option", 3, "2x50", false, [](const Kept& k) { return !k.PendingValid; },
         [](const Kept& k) { return k.PendingValid && k.Pending == 1; }},
        {"single 100G port option", 4, "2x50", false, [](const Kept& k) { return !k.PendingValid; },
         [](const Kept& k) { return k.PendingValid && k.Pending == 1; }},
        {"40G link mode", 5, "4x10G", false, [](const Kept& k) { return k.LinkMode == 0x6403; },
         [](const Kept& k) { return k.LinkMode == 0xF401; }},
        // The 40G adapter's own admin queue instead of the base driver's requests: other commands.
        {"40G link mode, PYX driver", 5, "4x10G", true, [](const Kept& k) { return k.LinkMode == 0x6403; },
         [](const Kept& k) { return k.LinkMode == 0xF401; }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.Name);
        std::vector<std::string> set = {"-nic=1", "-set", kind.Setting};
        // An unknown word stops the run after the adapter was opened, before the set touches it.
        const size_t blank = kind.Setting.find(' ');
        std::vector<std::string> open_only = {
            "-nic=1", "-set",
            blank == std::string::npos ? kind.Setting + " now" : kind.Setting.substr(0, blank) + " unknown"};
        if (kind.Pyx) {
            set.push_back("-debug_pyx_driver");
            open_only.push_back("-debug_pyx_driver");
        }
        const std::string machine = AdapterMachine(kind.Bus, "");
        const auto opened = RunInProcess(machine, kind.Bus, open_only).Commands;
        // The run without a fault: its text is what every successful faulted run prints.
        const InProcessRun clean = RunInProcess(machine, kind.Bus, set);
        ASSERT_EQ(clean.ExitCode, 0) << clean.Output;

        uint32_t cases = 0;
        for (const auto& [opcode, count] : clean.Commands) {
            const uint32_t before = opened.count(opcode) != 0 ? opened.at(opcode) : 0;
            if (count <= before) continue;
            std::vector<uint32_t> places;
            for (uint32_t at = before; at < count; ++at) {
                if (IsWriteOpcode(opcode) || at + 1 == count) places.push_back(at);
            }
            for (uint32_t at : places) {
                char fault[48];
                std::snprintf(fault, sizeof(fault), "fault_0x%04X=14:1@%u", opcode, at);
                SCOPED_TRACE(fault);
                ++cases;
                const InProcessRun run = RunInProcess(AdapterMachine(kind.Bus, fault), kind.Bus, set);
                const Kept& kept = run.After;
                EXPECT_TRUE(kept.ChecksumHolds) << run.Output;
                if (run.ExitCode == 0) {
                    EXPECT_EQ(run.Output, clean.Output);
                    EXPECT_TRUE(kind.New(kept)) << run.Output;
                } else if (run.Output.find(kPendingLine) != std::string::npos) {
                    EXPECT_TRUE(kind.New(kept)) << run.Output;
                } else {
                    EXPECT_TRUE(kind.Old(kept)) << "exit " << run.ExitCode << "\n" << run.Output;
                }
            }
        }
        // The set's own commands: at least a change and what commits it.
        EXPECT_GE(cases, 3u);
    }
}

// S-IOV fields that already disagree: -get ends with the internal error, and a -set of either mode
// writes both fields with it, after which -get shows the mode.
TEST(TarnSetFaults, SiovFieldsDisagree_ASetOfEitherModeWritesBoth_GetThenShowsIt) {
    const std::string banner = std::string("Tarn Adapter Utility\nTARN version: v1.00.00.00\nCopyright (C) ") +
                               KopGetBuildYear() + " Tarn developers. All rights reserved.\n\n";
    const std::string notice =
        "\nThe S-IOV setting has been changed on this device. Please reboot the system for the change to take "
        "effect.\n\nAll actions succeeded.\n";
    struct Case {
        std::string Keys;  // field 0x15 or 0x19 differing from the other
        std::string Word;
        uint16_t Value;
        std::string State;
    } cases[] = {
        {"feature_0x19=1", "enable", 1, "Enabled"},
        {"feature_0x15=1", "disable", 2, "Disabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys + " " + c.Word);
        const std::string machine = AdapterMachine(3, c.Keys);
        std::filesystem::path dir = MakeTempDirectory();
        TarnRun run = RunTarn({"-nic=1", "-get", "siov"}, machine, {}, dir.string(), 60);
        EXPECT_EQ(run.Output, banner + "\nInternal error: unknown.\n");
        EXPECT_EQ(run.ExitCode, 100);
        run = RunTarn({"-nic=1", "-set", "siov " + c.Word}, machine, {}, dir.string(), 60);
        EXPECT_EQ(run.Output, banner + notice);
        EXPECT_EQ(run.ExitCode, 0);
        run = RunTarn({"-nic=1", "-get", "siov"}, machine, {}, dir.string(), 60);
        EXPECT_EQ(run.Output, banner +
                                  "Seg:Bus:Fun   Ven-Dev   S-IOV\n============= ========= ========\n"
                                  "000:003:00-01 7a4e-1000 " +
                                  c.State + "\n\nAll actions succeeded.\n");
        EXPECT_EQ(run.ExitCode, 0);
        const Kept kept = Inspect(dir, 3, machine);
        std::filesystem::remove_all(dir);
        EXPECT_EQ(kept.FieldA, c.Value);
        EXPECT_EQ(kept.FieldB, c.Value);
        EXPECT_TRUE(kept.ChecksumHolds);
    }
}

// The checksum update after Set Port Option fails, and the firmware does not take the earlier
// choice back either: the new option may stay pending, and the run says so before its failure.
// Nothing was committed, so the emulated adapter, rebuilt from its store by the next run as after
// a restart, shows the option it had.
TEST(TarnSetFaults, PortOptionNotTakenBack_TheRunSaysItMayBePending_NothingCommitted) {
    const std::string banner = std::string("Tarn Adapter Utility\nTARN version: v1.00.00.00\nCopyright (C) ") +
                               KopGetBuildYear() + " Tarn developers. All rights reserved.\n\n";
    const std::string machine = AdapterMachine(4, "fault_0x0706=14 fault_0x06EB=14@1");
    std::filesystem::path dir = MakeTempDirectory();
    TarnRun run = RunTarn({"-nic=1", "-set", "2x50"}, machine, {}, dir.string(), 60);
    EXPECT_EQ(run.Output, banner +
                              "Port option 2x50 may stay pending until the next restart.\n"
                              "\nError: Set port configuration failed.\n");
    EXPECT_EQ(run.ExitCode, 11);
    run = RunTarn({"-nic=1", "-get"}, AdapterMachine(4, ""), {}, dir.string(), 60);
    EXPECT_EQ(run.Output.find("Pending "), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("Active  "), std::string::npos) << run.Output;
    const Kept kept = Inspect(dir, 4, machine);
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(kept.ChecksumHolds);
}

// A command of the set that is never answered keeps every later one from the firmware, so the
// change cannot be undone: the run says so. Nothing was committed: the next run, which rebuilds
// the emulated adapter from its store as after a restart, finds the fields as they were.
TEST(TarnSetFaults, ChangeThatCannotBeUndone_TheRunSaysSo_NothingCommitted) {
    const std::string banner = std::string("Tarn Adapter Utility\nTARN version: v1.00.00.00\nCopyright (C) ") +
                               KopGetBuildYear() + " Tarn developers. All rights reserved.\n\n";
    // The data word written, the record's length word never answered.
    InProcessRun tx =
        RunInProcess(AdapterMachine(3, "fault_0x0703=noanswer:1@1"), 3, {"-nic=1", "-set", "tx_balancing enable"});
    EXPECT_EQ(tx.Output, banner +
                             "The tx_balancing change could not be undone and may show until the next restart.\n"
                             "\nError: Cannot access the adapter.\n");
    EXPECT_EQ(tx.ExitCode, 10);

    // The first field written, the second never answered.
    std::filesystem::path dir = MakeTempDirectory();
    const std::string machine = AdapterMachine(3, "");
    TarnRun run = RunTarn({"-nic=1", "-set", "siov enable"}, AdapterMachine(3, "fault_0x0705=noanswer:1@1"), {},
                          dir.string(), 60);
    EXPECT_EQ(run.Output, banner +
                              "The S-IOV change could not be undone: set S-IOV again to make its settings agree.\n"
                              "\nError: Invalid image on the adapter.\n");
    EXPECT_EQ(run.ExitCode, 7);
    run = RunTarn({"-nic=1", "-get", "siov"}, machine, {}, dir.string(), 60);
    EXPECT_NE(run.Output.find("000:003:00-01 7a4e-1000 Disabled\n"), std::string::npos) << run.Output;
    EXPECT_EQ(run.ExitCode, 0);
    const Kept kept = Inspect(dir, 3, machine);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(kept.FieldA, kept.FieldB);
    EXPECT_TRUE(kept.ChecksumHolds);
}

}  // namespace tarnsetfault_test

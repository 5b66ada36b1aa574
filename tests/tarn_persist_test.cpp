// The emulated adapters keep their NVM as flash does, seen through the tarn binary: a -set stopped at
// any store write or firmware command leaves the old or the new setting under a checksum that holds;
// a run killed once it printed its success line has kept its change; runs at once on one adapter
// meet one adapter (every run that succeeds has its change in the end); a link, FIFO or directory
// planted at the store's paths, or swapped in above them while runs go on, never makes a run write
// elsewhere, hang or claim a change it did not keep; and a store that cannot be used says why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/brak/brakmodel.h"
#include "devices/brak/braknvm.h"
#include "devices/halv/halvmodel.h"
#include "devices/halv/halvnvm.h"
#include "emupci.h"
#include "support/runtarn.h"
#include "support/testhost.h"

extern char** environ;

namespace tarn_persist_test {

namespace {

namespace fs = std::filesystem;

const std::string kSucceeded = "All actions succeeded.";

// The built-in machine's adapters: the 100G adapter of the S-IOV family at 0:3 (nic 1), the other
// 100G adapter at 0:4 (nic 2) and the 40G adapter at 0:5 (nic 3); keys go on each adapter's first
// function.
std::string Machine(const std::string& keys3 = "", const std::string& keys4 = "", const std::string& keys5 = "") {
    std::string text = "machine name=persist pyx_driver=installed\n";
    auto halv = [&](int bus, unsigned device, unsigned bar, int unit, const std::string& keys) {
        char line[320];
        std::snprintf(line, sizeof(line),
                      "function 0:%d:0.0 vendor=0x7A4E device=0x%04X subvendor=0x7A4E subdevice=0x0001 "
                      "bar0=mem64p:0x%X:0x2000000 caps=pm,msi,msix,pcie driver=halv unit=%d model=halv",
                      bus, device, bar, unit);
        text += line + (keys.empty() ? std::string() : " " + keys) + "\n";
    };
    halv(3, 0x1000, 0xF0000000u, 0, "tx_balancing=1" + (keys3.empty() ? "" : " " + keys3));
    halv(4, 0x1001, 0xF4000000u, 1, keys4);
    for (int function = 0; function < 2; ++function) {
        char line[320];
        std::snprintf(line, sizeof(line),
                      "function 0:5:0.%d vendor=0x7A4E device=0x2000 subvendor=0x7A4E subdevice=0x0001 "
                      "bar0=mem64p:0x%X:0x800000 bar3=mem64p:0x%X:0x8000 caps=pm,msi,msix,pcie driver=brakd unit=%d "
                      "model=brak version=1.4.12",
                      function, 0xD8000000u + 0x1000000u * function, 0xD8800000u + 0x1000000u * function, function);
        text += line + (function == 0 && !keys5.empty() ? " " + keys5 : std::string()) + "\n";
    }
    return text;
}

// What the next run finds on the root, read from the store in this process.
struct Kept {
    bool ChecksumsHold = true;  // every adapter's shadow RAM (and the 100G flash copy) holds its checksum
    int TxBalancing = -1;       // 0:3, bit 4 of record 0x14B's first data word
    uint16_t FieldA = 0, FieldB = 0;
    bool Pending3 = false, Pending4 = false;  // a pending port option (2x50, index 1) on 0:3, 0:4
    uint16_t LinkMode = 0;                    // 0:5, feature entry 0xFFF1
};

Kept Inspect(const fs::path& dir) {
    emu::EmuHostOptions options;
    options.Root = dir / "root";
    options.WorkingDirectory = dir / "work";
    options.MachineText = Machine();
    emu::EmuHost host(options);
    Kept kept;
    for (uint32_t bus : {3u, 4u}) {
        emu::EmuHalvAdapter& a =
            static_cast<emu::EmuHalvModel&>(*host.Component<emu::EmuPciBus>().Find(0, bus, 0, 0)->Model).Adapter();
        const auto& sr = a.ShadowRam;
        std::vector<uint16_t> flash(sr.size());
        const uint32_t bank = emu::HalvValidShadowBank(a);
        for (size_t i = 0; i < flash.size(); ++i)
            flash[i] = static_cast<uint16_t>(a.Flash[bank + 2 * i] | a.Flash[bank + 2 * i + 1] << 8);
        kept.ChecksumsHold = kept.ChecksumsHold && sr[emu::halvsr::kChecksum] == emu::HalvShadowChecksum(sr) &&
                             flash[emu::halvsr::kChecksum] == emu::HalvShadowChecksum(flash);
        (bus == 3 ? kept.Pending3 : kept.Pending4) = a.PendingValid && a.PendingOption == 1;
        if (bus != 3) continue;
        const uint32_t start = sr[emu::halvsr::kPfaPointer], end = start + sr[start];
        for (uint32_t r = start + 1; r + 2 < end && r + 2 < sr.size(); r += sr[r + 1] + 2u) {
            if (sr[r] == emu::halvsr::kPfaTxBalancingRecord) {
                kept.TxBalancing = (sr[r + 2] & 0x10) != 0 ? 1 : 0;
                break;
            }
        }
        kept.FieldA = a.FeatureFields.at(0x15);
        kept.FieldB = a.FeatureFields.at(0x19);
    }
    const emu::EmuBrakAdapter& b =
        static_cast<emu::EmuBrakModel&>(*host.Component<emu::EmuPciBus>().Find(0, 5, 0, 0)->Model).Adapter();
    kept.ChecksumsHold = kept.ChecksumsHold && b.Word(emu::braksr::kChecksum) == emu::BrakShadowChecksum(b);
    const uint32_t entry = emu::BrakFindFeature(b, emu::braksr::kLinkModeFeature);
    if (entry != 0) kept.LinkMode = b.Word(entry + 1);
    return kept;
}

// The kinds of -set: the adapter's keys go on its line; New and Old say whether the next run finds
// the new or the earlier setting.
struct Kind {
    const char* Name;
    std::vector<std::string> Arguments;
    int Bus;
    std::vector<uint16_t> Opcodes;  // the set's changing and committing commands a run is stopped at
    bool (*New)(const Kept&);
    bool (*Old)(const Kept&);
    bool AlsoPyx;  // run with -debug_pyx_driver too (the 100G sets send the same commands on a ring)
};

const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = {
        {"tx_balancing", {"-nic=1", "-set", "tx_balancing enable"}, 3, {0x0703, 0x0707},
         [](const Kept& k) { return k.TxBalancing == 1; }, [](const Kept& k) { return k.TxBalancing == 0; }, true},
        {"S-IOV", {"-nic=1", "-set", "siov enable"}, 3, {0x0705, 0x0707},
         [](const Kept& k) { return k.FieldA == 1 && k.FieldB == 1; },
         [](const Kept& k) { return k.FieldA == 2 && k.FieldB == 2; }, false},
        {"port option 0:3", {"-nic=1", "-set", "2x50"}, 3, {0x06EB, 0x0707},
         [](const Kept& k) { return k.Pending3; }, [](const Kept& k) { return !k.Pending3; }, false},
        {"port option 0:4", {"-nic=2", "-set", "2x50"}, 4, {0x06EB, 0x0707},
         [](const Kept& k) { return k.Pending4; }, [](const Kept& k) { return !k.Pending4; }, false},
        {"40G link mode", {"-nic=3", "-set", "4x10G"}, 5, {0x0705, 0x0703},
         [](const Kept& k) { return k.LinkMode == emu::braksr::kLinkMode10G; },
         [](const Kept& k) { return k.LinkMode == emu::braksr::kLinkMode40G; }, true},
    };
    return kinds;
}

std::string MachineFor(const Kind& kind, const std::string& keys) {
    return Machine(kind.Bus == 3 ? keys : "", kind.Bus == 4 ? keys : "", kind.Bus == 5 ? keys : "");
}

std::vector<std::string> WithPyx(std::vector<std::string> arguments, bool pyx) {
    if (pyx) arguments.push_back("-debug_pyx_driver");
    return arguments;
}

// A run of tarn as a child process on the root of `dir`, its standard output into a pipe (read_fd)
// or a file; the environment is this process's without TARN_ and PYX_ entries.
struct Child {
    pid_t Pid = -1;
    int Output = -1;  // the read end of the output pipe, or -1
};

Child Start(const fs::path& dir, const std::vector<std::string>& arguments, const std::string& machine,
            const std::string& output_file = "") {
    fs::create_directories(dir / "root");
    fs::create_directories(dir / "work");
    const fs::path machine_file = dir / ("machine" + std::to_string(std::hash<std::string>()(machine)) + ".txt");
    std::ofstream(machine_file) << machine;
    std::vector<std::string> env = {"TARN_EMU_ROOT=" + (dir / "root").string(),
                                    "TARN_EMU_MACHINE=" + machine_file.string()};
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("TARN_", 0) != 0 && entry.rfind("PYX_", 0) != 0) env.push_back(entry);
    }
    std::vector<std::string> args = {TarnBinaryPath()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, (dir / "work").c_str());
    Child child;
    int pipe_fds[2] = {-1, -1};
    if (output_file.empty()) {
        if (pipe(pipe_fds) != 0) return child;
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (posix_spawn(&child.Pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) child.Pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    child.Output = pipe_fds[0];
    return child;
}

int Wait(const Child& child) {
    int status = 0;
    if (child.Output >= 0) close(child.Output);
    if (child.Pid < 0 || waitpid(child.Pid, &status, 0) != child.Pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class PersistTest : public ::testing::Test {
protected:
    fs::path Fresh() {
        fs::path dir = Temp.Directory() / ("case" + std::to_string(++Cases));
        fs::create_directories(dir);
        return dir;
    }
    TestHost Temp{"machine name=empty\n"};  // only its directory is used
    int Cases = 0;
};

}  // namespace

// The run ends in the middle of its first store write, or as any of the set's changing and
// committing commands arrives: the next run finds the old or the new setting, and every checksum
// holds.
TEST_F(PersistTest, RunEndedAtAStoreWriteOrACommand_NextRunFindsOldOrNewWithChecksums) {
    for (const Kind& kind : Kinds()) {
        for (bool pyx : {false, true}) {
            if (pyx && !kind.AlsoPyx) continue;
            // Ends the run at `point`; true when the run got past it (the point was never reached).
            auto end_at = [&](const std::string& point) {
                const std::string label = std::string(kind.Name) + (pyx ? " pyx " : " ") + point;
                const fs::path dir = Fresh();
                TarnRun run = RunTarn(WithPyx(kind.Arguments, pyx), MachineFor(kind, point), {}, dir.string(), 60);
                EXPECT_FALSE(run.TimedOut) << label;
                const Kept kept = Inspect(dir);
                EXPECT_TRUE(kept.ChecksumsHold) << label;
                EXPECT_TRUE(kind.Old(kept) || kind.New(kept)) << label;
                if (run.ExitCode == 0) {
                    EXPECT_TRUE(kind.New(kept)) << label;
                }
                return run.ExitCode == 0;
            };
            end_at("store_end=end:1");
            // Every arrival of each changing or committing command, until a run passes them all.
            // (The 40G base-driver road commits through the driver, not with 0x0703.)
            uint32_t stops = 0;
            for (uint16_t opcode : kind.Opcodes) {
                bool passed = false;
                for (uint32_t skip = 0; skip < 16 && !passed; ++skip) {
                    char key[48];
                    std::snprintf(key, sizeof(key), "fault_0x%04X=end@%u", opcode, skip);
                    passed = end_at(key);
                    if (!passed) ++stops;
                }
                EXPECT_TRUE(passed) << kind.Name << ": more than 16 of " << opcode;
            }
            EXPECT_GE(stops, 1u) << kind.Name << (pyx ? " pyx" : "");
        }
    }
}

// Killed as soon as it printed its success line: the change is there for the next run.
TEST_F(PersistTest, KilledOnItsSuccessLine_NextRunFindsTheChange) {
    for (const Kind& kind : Kinds()) {
        for (bool pyx : {false, true}) {
            if (pyx && !kind.AlsoPyx) continue;
            const std::string label = std::string(kind.Name) + (pyx ? " pyx" : "");
            const fs::path dir = Fresh();
            Child child = Start(dir, WithPyx(kind.Arguments, pyx), Machine());
            ASSERT_GE(child.Output, 0) << label;
            std::string output;
            char buffer[4096];
            bool seen = false;
            while (!seen) {
                ssize_t got = read(child.Output, buffer, sizeof(buffer));
                if (got <= 0) break;
                output.append(buffer, static_cast<size_t>(got));
                seen = output.find(kSucceeded) != std::string::npos;
            }
            kill(child.Pid, SIGKILL);
            Wait(child);
            ASSERT_TRUE(seen) << label << "\n" << output;
            const Kept kept = Inspect(dir);
            EXPECT_TRUE(kept.ChecksumsHold) << label;
            EXPECT_TRUE(kind.New(kept)) << label;
        }
    }
}

// Two and four runs at once on one adapter, each changing another setting (and one only reading):
// every run that succeeds has its change in the final state.
TEST_F(PersistTest, RunsAtOnceOnOneAdapter_EverySuccessfulChangeIsKept) {
    const std::vector<Kind>& kinds = Kinds();
    struct Case {
        std::vector<size_t> Kinds;  // indexes into Kinds(); SIZE_MAX: a -get beside them
        bool Pyx;
    } cases[] = {
        {{0, 1}, false},
        {{0, 1, 2, SIZE_MAX}, true},
    };
    for (const Case& c : cases) {
        const fs::path dir = Fresh();
        std::vector<Child> children;
        for (size_t k : c.Kinds) {
            std::vector<std::string> arguments =
                k == SIZE_MAX ? std::vector<std::string>{"-nic=1", "-get"} : kinds[k].Arguments;
            children.push_back(
                Start(dir, WithPyx(arguments, c.Pyx), Machine(), (dir / ("out" + std::to_string(children.size()))).string()));
        }
        std::vector<int> exits;
        for (const Child& child : children) exits.push_back(Wait(child));
        const Kept kept = Inspect(dir);
        EXPECT_TRUE(kept.ChecksumsHold);
        int succeeded = 0;
        for (size_t i = 0; i < c.Kinds.size(); ++i) {
            if (exits[i] != 0 || c.Kinds[i] == SIZE_MAX) continue;
            ++succeeded;
            EXPECT_TRUE(kinds[c.Kinds[i]].New(kept)) << kinds[c.Kinds[i]].Name << " succeeded but is not kept";
        }
        EXPECT_GT(succeeded, 0);
        if (succeeded == 0) {
            for (size_t i = 0; i < children.size(); ++i) {
                std::ifstream in(dir / ("out" + std::to_string(i)));
                std::stringstream text;
                text << in.rdbuf();
                ADD_FAILURE() << "child " << i << " exit " << exits[i] << ":\n" << text.str();
            }
        }
    }
}

// A link, FIFO or directory at the store's path or its lock: the run ends (never hangs), fails
// rather than claim the change, and writes nothing where the link points.
TEST_F(PersistTest, PlantedLinkFifoOrDirectory_NoHangNoWriteElsewhereNoClaimedChange) {
    enum class Plant { Link, Fifo, Directory };
    struct Case {
        const char* Suffix;  // "" the store itself, ".lock" its lock
        Plant What;
    } cases[] = {
        {"", Plant::Link}, {"", Plant::Fifo}, {"", Plant::Directory},
        {".lock", Plant::Link}, {".lock", Plant::Fifo}, {".lock", Plant::Directory},
    };
    for (size_t k : {size_t{0}, size_t{4}}) {  // a 100G and the 40G set
        const Kind& kind = Kinds()[k];
        const std::string model = kind.Bus == 5 ? "brak" : "halv";
        for (const Case& c : cases) {
            if (kind.Bus == 5 && *c.Suffix != 0) continue;  // the lock is the same code for both
            const std::string label = std::string(kind.Name) + " " + c.Suffix + " " + std::to_string(static_cast<int>(c.What));
            const fs::path dir = Fresh();
            const fs::path store_dir = dir / "root/var/db/emustore";
            fs::create_directories(store_dir);
            char name[64];
            std::snprintf(name, sizeof(name), "persist-%s-0000-%02x-00.state%s", model.c_str(), kind.Bus, c.Suffix);
            const fs::path planted = store_dir / name;
            const fs::path outside = dir / "outside";
            std::ofstream(outside) << "untouched";
            if (c.What == Plant::Link) fs::create_symlink(outside, planted);
            if (c.What == Plant::Fifo) {
                ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);
            }
            if (c.What == Plant::Directory) fs::create_directory(planted);
            TarnRun run = RunTarn(kind.Arguments, Machine(), {}, dir.string(), 60);
            ASSERT_FALSE(run.TimedOut) << label;
            EXPECT_NE(run.ExitCode, 0) << label << "\n" << run.Output;
            EXPECT_EQ(run.Output.find(kSucceeded), std::string::npos) << label;
            std::ifstream in(outside);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(text, "untouched") << label;
            EXPECT_TRUE(kind.Old(Inspect(dir))) << label;
        }
    }
}

// A loop swaps the root's var/db with a link out of the root, as fast as it can, while runs change a
// setting: nothing appears outside the root, and every run that said it succeeded kept its change
// in the root.
TEST_F(PersistTest, DirectorySwappedForALinkDuringRuns_NothingOutsideEverySuccessKept) {
    constexpr int kRuns = 30;
    const fs::path dir = Fresh();
    const fs::path outside = dir / "outside", db = dir / "root/var/db", swap = dir / "root/var/db.swap";
    fs::create_directories(outside);
    fs::create_directories(db);
    fs::create_symlink(outside, swap);
    int succeeded = 0;
    for (int i = 0; i < kRuns; ++i) {
        const bool enable = i % 2 == 0;
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop) renameat2(AT_FDCWD, db.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
        });
        TarnRun run = RunTarn({"-nic=1", "-set", enable ? "tx_balancing enable" : "tx_balancing disable"}, Machine(),
                              {}, dir.string(), 60);
        stop = true;
        swapper.join();
        if (fs::is_symlink(db)) {
            ASSERT_EQ(renameat2(AT_FDCWD, db.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
        }
        ASSERT_FALSE(run.TimedOut) << i;
        EXPECT_TRUE(fs::is_empty(outside)) << "run " << i << " wrote outside the root";
        if (run.ExitCode == 0) {
            ++succeeded;
            EXPECT_EQ(Inspect(dir).TxBalancing, enable ? 1 : 0) << "run " << i << " succeeded but is not kept";
        }
    }
    EXPECT_GT(succeeded, 0);
}

// A store that cannot be used: the run ends with its usual closing text and exit code, a notice on
// standard error names the path and the cause, and what sits outside the root is left as it is. A
// refused store (a link on the way) is neither read nor written; on a root that cannot hold the
// store, reading commands work.
TEST_F(PersistTest, UnusableStore_NoticeNamesPathAndCause_ReadingCommandsWork) {
    enum class Root { LinkOut, File, TooLong };
    struct Case {
        Root What;
        std::vector<std::string> Arguments;
        int ExitCode;
        const char* Closing;
    } cases[] = {
        {Root::LinkOut, {"-nic=1", "-set", "2x50"}, 10, "Error: Cannot access the adapter."},
        {Root::LinkOut,
         {"-nic=3", "-set", "4x10G"},
         7,
         "Error: Requested port configuration is not supported by this adapter."},
        {Root::LinkOut, {"-devices"}, 10, "Error: Cannot access the adapter."},
        {Root::File, {"-devices"}, 0, kSucceeded.c_str()},
        {Root::File, {"-nic=1", "-get"}, 0, kSucceeded.c_str()},
        {Root::File, {"-nic=1", "-set", "2x50"}, 10, "Error: Cannot access device."},
        {Root::TooLong, {"-devices"}, 0, kSucceeded.c_str()},
        {Root::TooLong, {"-nic=1", "-get"}, 0, kSucceeded.c_str()},
    };
    for (const Case& c : cases) {
        const fs::path dir = Fresh();
        std::string label = std::to_string(static_cast<int>(c.What));
        for (const std::string& a : c.Arguments) label += " " + a;
        fs::path root = dir / "root", named;
        std::string cause;
        const fs::path kept = dir / "outside/emustore/persist-brak-0000-05-00.state";
        fs::create_directories(kept.parent_path());
        std::ofstream(kept) << "the user's saved state";
        if (c.What == Root::LinkOut) {
            fs::create_directories(root / "var");
            fs::create_symlink(dir / "outside", root / "var/db");
            named = root / "var/db";
            cause = "a symbolic link";
        } else if (c.What == Root::File) {
            root = dir / "file";
            std::ofstream(root) << "not a directory";
            named = root;
            cause = "not a directory";
        } else {
            root = dir / "long";
            while (root.native().size() <= PATH_MAX) root /= std::string(200, 'r');
            named = root;
            cause = "File name too long";
        }
        TarnRun run = RunTarn(c.Arguments, Machine(), {{"TARN_EMU_ROOT", root.string()}}, dir.string(), 60);
        ASSERT_FALSE(run.TimedOut) << label;
        EXPECT_EQ(run.ExitCode, c.ExitCode) << label << "\n" << run.Output << run.Errors;
        EXPECT_NE(run.Output.find(std::string("\n") + c.Closing + "\n"), std::string::npos) << label << run.Output;
        EXPECT_NE(run.Errors.find(named.string() + ": " + cause), std::string::npos) << label << "\n" << run.Errors;
        std::ifstream in(kept);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "the user's saved state") << label;
        EXPECT_EQ(std::distance(fs::directory_iterator(kept.parent_path()), fs::directory_iterator()), 1) << label;
    }
}

// Another run holds the adapter past the firmware's wait: the usual closing text and exit code, and
// a notice, on standard error and in the debug log, that another run holds it.
TEST_F(PersistTest, AdapterHeldByAnotherRun_NoticeAndLogSaySo) {
    const fs::path dir = Fresh();
    const fs::path lock = dir / "root/var/db/emustore/persist-brak-0000-05-00.state.lock";
    fs::create_directories(lock.parent_path());
    const int held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    TarnRun run = RunTarn(Kinds()[4].Arguments, Machine(), {{"TARN_DEBUG_LOG", "1"}}, dir.string(), 120);
    close(held);
    ASSERT_FALSE(run.TimedOut);
    EXPECT_EQ(run.ExitCode, 7);
    EXPECT_NE(run.Output.find("\nError: Requested port configuration is not supported by this adapter.\n"),
              std::string::npos)
        << run.Output;
    const std::string notice =
        lock.parent_path().string() + "/persist-brak-0000-05-00.state: another run holds the adapter";
    EXPECT_NE(run.Errors.find(notice), std::string::npos) << run.Errors;
    std::ifstream in(dir / "work/tarn.log");
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find(notice), std::string::npos) << log;
    EXPECT_TRUE(Kinds()[4].Old(Inspect(dir)));
}

// The temporaries of a store that killed runs left are removed by the next run that holds its lock;
// another adapter's stay until a run holds that one.
TEST_F(PersistTest, TemporariesLeftByKilledRuns_RemovedByTheNextHolder) {
    const fs::path dir = Fresh();
    const fs::path store = dir / "root/var/db/emustore";
    fs::create_directories(store);
    const fs::path left = store / "persist-brak-0000-05-00.state.tmp.4194000.1";
    const fs::path other = store / "persist-halv-0000-04-00.state.tmp.4194000.2";
    std::ofstream(left) << std::string(80000, 'x');
    std::ofstream(other) << std::string(80000, 'x');
    TarnRun run = RunTarn(Kinds()[4].Arguments, Machine(), {}, dir.string(), 60);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(Kinds()[4].New(Inspect(dir)));
}

}  // namespace tarn_persist_test

// The tarn binary's start-up on emulated machines: the machine file, platform and user checks,
// the program path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/runtarn.h"
#include "support/testhost.h"

namespace tarn_startup_test {

TEST(TarnStartUp, WrongOperatingSystemEndsWithExitCode2) {
    auto run = RunTarn({}, "machine arch=i386\n");
    EXPECT_EQ(run.Output, "\nError: Attempt to run the binary on a wrong operating system.\n");
    EXPECT_EQ(run.ExitCode, 2);
}

TEST(TarnStartUp, NonRootUserEndsWithExitCode2) {
    auto run = RunTarn({}, "machine uid=1000\n");
    EXPECT_EQ(run.Output, "\nError: Administrator privileges are required to run the tool.\n");
    EXPECT_EQ(run.ExitCode, 2);
}

TEST(TarnStartUp, PlatformStartUpFailureIsMappedToItsMessage) {
    // A machine whose /dev/mem cannot be opened: the node's own line, then the mapped message.
    auto run = RunTarn({}, "machine dev_mem=fail\n");
    EXPECT_EQ(run.Output,
              "Cannot connect to /dev/mem device.\n"
              "\nInsufficient privileges. Please run this program from the Administrator account.\n");
    EXPECT_EQ(run.ExitCode, 2);
}

// A machine file that cannot be used ends the run at once with exit code 3 and a line on standard
// error naming the file and what is wrong; it never blocks, and never ends in a signal.
TEST(TarnStartUp, UnusableMachineFileEndsWithExitCode3) {
    namespace fs = std::filesystem;
    fs::path dir = MakeTempDirectory();
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directories(dir / "folder");
    std::ofstream(dir / "big") << std::string((1 << 20) + 1, '#');
    std::ofstream(dir / "refused") << "machine name=x\nfunction 0:3:0.0 bar0=mem32:0xF0000000\n";
    std::ofstream(dir / "huge") << "function 0:3:0.0 model=test nvm_size=99999999999999999999\n";
    std::ofstream(dir / "unknown") << "machine name=x\nfunction 0:3:0.0 vendor=0x7A4E model=halvv\n";
    struct Case {
        fs::path file;
        std::string reason;
    } cases[] = {
        {dir / "fifo", "it is not a regular file"},
        {"/dev/zero", "it is not a regular file"},
        {dir / "folder", "it is a directory"},
        {dir / "big", "it is larger than 1 MiB"},
        {dir / "missing", "No such file or directory"},
        {dir / "refused", "line 2: function 0:3:0.0: bar0: KIND:ADDRESS:SIZE"},
        {dir / "huge", "line 1: function 0:3:0.0: nvm_size=99999999999999999999: not a number from 0 to 0x1000000"},
        {dir / "unknown", "line 2: function 0:3:0.0: model=halvv: no such model"},
    };
    for (const auto& c : cases) {
        auto run = RunTarn({"-devices"}, "", {{"TARN_EMU_MACHINE", c.file.string()}}, (dir / "run").string(), 60);
        EXPECT_FALSE(run.TimedOut) << c.file;
        EXPECT_EQ(run.ExitCode, 3) << c.file;
        EXPECT_EQ(run.Errors, "Cannot read the machine file " + c.file.string() + ": " + c.reason + "\n") << c.file;
        EXPECT_EQ(run.Output, "") << c.file;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// A program path of 192 bytes or more is no option: the run goes on as under a short path.
TEST(TarnStartUp, LongProgramPathRunsAsUsual) {
    namespace fs = std::filesystem;
    fs::path dir = MakeTempDirectory();
    std::string name = "tarn-";
    fs::path program = dir / name;
    program += std::string(200 - program.string().size(), 'n');
    ASSERT_EQ(program.string().size(), 200u);
    fs::create_symlink(TarnBinaryPath(), program);
    auto run = RunTarn({"-devices"}, "", {}, (dir / "run").string(), 60, program.string());
    auto usual = RunTarn({"-devices"}, "", {}, "", 60);
    EXPECT_EQ(run.ExitCode, usual.ExitCode);
    EXPECT_EQ(run.Output, usual.Output);
    EXPECT_EQ(run.Output.find("Bad command line parameter"), std::string::npos);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace tarn_startup_test

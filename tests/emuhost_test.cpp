// The emulated host itself: shell, clock, nodes, physical memory.
#include <gtest/gtest.h>

#include <chrono>

#include "support/testhost.h"

TEST(EmuShell, RunsPipesGrepAndRedirections) {
    TestHost host;
    host->AddProgram("kldstat", [](emu::EmuHost&, const std::vector<std::string>&, const std::string&) {
        return emu::EmuProgramResult{0, "Id Refs Address Size Name\n 1 1 0x0 0x0 kernel\n"};
    });
    struct Case {
        const char* line;
        int status;
        const char* output;
    } cases[] = {
        {"uname -m", 0, "amd64\n"},
        {"echo $0", 0, "sh\n"},
        {"kldstat | grep jaqfreebsd.ko", 1, ""},
        {"kldstat | grep kernel", 0, " 1 1 0x0 0x0 kernel\n"},
        {"kldstat | grep kernel > /dev/null 2>&1", 0, ""},
        {"kldstat | grep kernel > & /dev/null", 0, ""},
        {"nosuchprogram --x", 127, ""},
        {"ls /boot/kernel/jaqfreebsd.ko", 1, ""},
    };
    for (const auto& c : cases) {
        auto result = host->RunCommandLine(c.line);
        EXPECT_EQ(result.ExitStatus, c.status) << c.line;
        EXPECT_EQ(result.Output, c.output) << c.line;
    }
}

TEST(EmuShell, EchoAppendsToSystemLogUnderItsOwnRoot) {
    TestHost host;
    EXPECT_EQ(host->System("echo \"--- Enabled Debug Print ---\">> /var/log/jaqfreebsd.log"), 0);
    EXPECT_EQ(host->FileContents("/var/log/jaqfreebsd.log"), "--- Enabled Debug Print ---\n");
    EXPECT_TRUE(std::filesystem::exists(host.Directory() / "root/var/log/jaqfreebsd.log"));
}

TEST(EmuShell, PopenReadsOutputAndPcloseGivesStatus) {
    TestHost host;
    host->ShellName = "-tcsh";
    FILE* pipe = host->Popen("echo $0");
    ASSERT_NE(pipe, nullptr);
    char word[32] = {};
    ASSERT_EQ(std::fscanf(pipe, "%31s", word), 1);
    EXPECT_STREQ(word, "-tcsh");
    EXPECT_EQ(host->Pclose(pipe), 0);
}

TEST(EmuClock, SleepAdvancesVirtualTimeAndFiresEventsAndAlarms) {
    TestHost host;
    int events = 0;
    static int alarms;
    alarms = 0;
    uint64_t start = host->NowNanoseconds();
    host->ScheduleAt(start + 5'000'000, [&] { ++events; });
    host->SetSignalHandler(KOP_HOST_SIGALRM, [](int) { ++alarms; });
    ASSERT_EQ(host->SetIntervalTimer({0, 100'000}, {0, 100'000}), 0);
    auto real_start = std::chrono::steady_clock::now();
    host->SleepMicroseconds(60'000'000);
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(5));
    EXPECT_EQ(host->NowNanoseconds() - start, 60'000'000'000ULL);
    EXPECT_EQ(events, 1);
    EXPECT_EQ(alarms, 600);
}

TEST(EmuMemory, MappedDeviceWindowReachesCallbacks) {
    TestHost host;
    uint64_t last_write_offset = 0;
    uint32_t last_write_value = 0;
    host->AddDeviceRegion(
        0xF0000000, 0x10000, [](uint64_t offset, int) { return static_cast<uint32_t>(0xAB000000u | offset); },
        [&](uint64_t offset, int, uint32_t value) {
            last_write_offset = offset;
            last_write_value = value;
        });
    int fd = host->Open("/dev/mem", KOP_HOST_O_RDWR);
    ASSERT_GT(fd, 0);
    auto* window = static_cast<uint8_t*>(host->Mmap(fd, 0x1000, 0xF0001000));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(host->Read32(window + 0x10), 0xAB001010u);
    host->Write32(window + 0x20, 0x55);
    EXPECT_EQ(last_write_offset, 0x1020u);
    EXPECT_EQ(last_write_value, 0x55u);
    EXPECT_EQ(host->Munmap(window, 0x1000), 0);
    EXPECT_EQ(host->Close(fd), 0);
}

TEST(EmuMemory, LowMemoryIsPlainAndMappingsCanBeRefused) {
    TestHost host;
    const char sig[] = "RSD PTR ";
    ASSERT_TRUE(host->PhysWrite(0xE0010, sig, 8));
    int fd = host->Open("/dev/mem", KOP_HOST_O_RDWR);
    auto* area = static_cast<char*>(host->Mmap(fd, 0x20000, 0xE0000));
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(std::string(area + 0x10, 8), "RSD PTR ");
    host->RefusedMappings.insert(0xE0000);
    EXPECT_EQ(host->Mmap(fd, 0x20000, 0xE0000), nullptr);
    EXPECT_EQ(host->Mmap(fd, 0x1000, 0x7FFFFFFF000ULL), nullptr);  // nothing there
}

TEST(EmuNodes, OpenCanBeMadeToFail) {
    TestHost host;
    host->Node("/dev/mem").FailOpen = true;
    EXPECT_EQ(host->Open("/dev/mem", KOP_HOST_O_RDWR), -1);
    EXPECT_EQ(host->LastError(), KOP_HOST_EACCES);
    EXPECT_EQ(host->Open("/dev/kop", KOP_HOST_O_RDWR), -1);
    EXPECT_EQ(host->LastError(), KOP_HOST_ENOENT);
    int fd = host->Open("/dev/pci", KOP_HOST_O_RDWR);
    EXPECT_TRUE(host->IsNodeOpen("/dev/pci"));
    EXPECT_EQ(host->Close(fd), 0);
    EXPECT_FALSE(host->IsNodeOpen("/dev/pci"));
}

TEST(EmuFiles, PathsStayInsideTheirTrees) {
    TestHost host;
    EXPECT_TRUE(host->HostPath("/../etc/passwd").empty());
    EXPECT_TRUE(host->HostPath("../outside").empty());
    EXPECT_EQ(host->HostPath("/var/log/x"), host.Directory() / "root/var/log/x");
    EXPECT_EQ(host->HostPath("tarn.log"), host.Directory() / "work/tarn.log");
}

TEST(EmuMachine, ParsesFunctionsAndRejectsBadLines) {
    emu::EmuMachine machine;
    std::string error;
    ASSERT_TRUE(emu::EmuMachine::Parse("machine name=x\nfunction 0:3:0.1 vendor=0x1234 # c\n", &machine, &error));
    ASSERT_EQ(machine.Functions.size(), 1u);
    EXPECT_EQ(machine.Functions[0].Bus, 3u);
    EXPECT_EQ(machine.Functions[0].Function, 1u);
    EXPECT_EQ(machine.Functions[0].GetNumber("vendor"), 0x1234u);
    emu::EmuMachine bad;
    EXPECT_FALSE(emu::EmuMachine::Parse("function 0:3:40.0\n", &bad, &error));
    EXPECT_FALSE(emu::EmuMachine::Parse("function 0:3:0.0 novalue\n", &bad, &error));
}

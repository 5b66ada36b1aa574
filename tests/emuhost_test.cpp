// The emulated host itself: shell, clock, nodes, physical memory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "emubasedriver.h"
#include "emudevice.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emuhost_test {

// The exit status is that of the last command in the pipe: kldstat ends with 0 in each case, yet
// the grep for jaqfreebsd.ko gives 1 because no line matched. Redirecting to /dev/null empties the
// output and leaves the status alone, also when a space stands between > and &. A program the
// shell doesn't know gives 127.
TEST(EmuShell, RunsPipesGrepAndRedirections) {
    TestHost host;
    // The program ignores its arguments and input and prints the same listing on each run, so the
    // results of the piped cases depend on grep and the redirections alone.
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

// A match may start anywhere in a line unless ^ or $ pins it. A star has to give characters back:
// on "aaab", ^a*ab$ works only if a* stops after two of the three a's. It may also match nothing,
// as x* does before aab. The pattern 1.4G finds nothing because the line holding 1.4 ends right
// after the 4.
TEST(EmuShell, GrepMatchesBasicExpressions) {
    TestHost host;
    host->AddProgram("listing", [](emu::EmuHost&, const std::vector<std::string>&, const std::string&) {
        return emu::EmuProgramResult{0, "dev.brakd.0.iflib.driver_version: 1.4\ndev.brakd.0.%desc: 40G\n"
                                        "dev.halv.1.%desc: 100G\naaab\n"};
    });
    struct Case {
        const char* pattern;
        const char* output;
    } cases[] = {
        {"brakd.*iflib.driver_version", "dev.brakd.0.iflib.driver_version: 1.4\n"},
        {"brakd.*%desc", "dev.brakd.0.%desc: 40G\n"},
        {"^dev.h", "dev.halv.1.%desc: 100G\n"},
        {"^brakd", ""},
        {"G$", "dev.brakd.0.%desc: 40G\ndev.halv.1.%desc: 100G\n"},
        {"^a*ab$", "aaab\n"},
        {"x*aab", "aaab\n"},
        {"a.b", "aaab\n"},
        {"d.v.h", "dev.halv.1.%desc: 100G\n"},
        {"1.4G", ""},
        {"[0-9]00G", "dev.halv.1.%desc: 100G\n"},
    };
    for (const auto& c : cases) {
        // The pattern goes into the command line without quotes, so the shell has to hand
        // characters such as *, $, ^ and [ to grep unchanged.
        auto result = host->RunCommandLine(std::string("listing | grep ") + c.pattern);
        EXPECT_EQ(result.Output, c.output) << c.pattern;
        // No status column is needed: grep ends with 1 when it selects no line and 0 otherwise, so
        // the expected status follows from whether the expected output is empty.
        EXPECT_EQ(result.ExitStatus, c.output[0] == '\0' ? 1 : 0) << c.pattern;
    }
}

// The redirection stands directly after the closing quote, so the shell has to end the word there
// without a space. The absolute path lands under the test's own root directory, which the last
// check confirms on the real file system, past the host's own file calls.
TEST(EmuShell, EchoAppendsToSystemLogUnderItsOwnRoot) {
    TestHost host;
    EXPECT_EQ(host->System("echo \"--- Enabled Debug Print ---\">> /var/log/jaqfreebsd.log"), 0);
    EXPECT_EQ(host->FileContents("/var/log/jaqfreebsd.log"), "--- Enabled Debug Print ---\n");
    EXPECT_TRUE(std::filesystem::exists(host.Directory() / "root/var/log/jaqfreebsd.log"));
}

TEST(EmuShell, PopenReadsOutputAndPcloseGivesStatus) {
    TestHost host;
    // The text that $0 expands to comes from this field, so it has to be set before the command
    // runs. The earlier shell test reads the default, "sh".
    host->ShellName = "-tcsh";
    FILE* pipe = host->Popen("echo $0");
    ASSERT_NE(pipe, nullptr);
    char word[32] = {};
    // The pipe is read with the C library's own fscanf, so Popen has to return a real stream. The
    // width 31 leaves room for the terminating zero in the 32-byte buffer.
    ASSERT_EQ(std::fscanf(pipe, "%31s", word), 1);
    EXPECT_STREQ(word, "-tcsh");
    EXPECT_EQ(host->Pclose(pipe), 0);
}

TEST(EmuClock, SleepAdvancesVirtualTimeAndFiresEventsAndAlarms) {
    TestHost host;
    int events = 0;
    // The handler lambda captures nothing, so it can reach the counter only if that is static. A
    // static keeps its value when the test is repeated in one process, hence the separate reset to
    // zero on the next line.
    static int alarms;
    alarms = 0;
    uint64_t start = host->NowNanoseconds();
    host->ScheduleAt(start + 5'000'000, [&] { ++events; });
    host->SetSignalHandler(KOP_HOST_SIGALRM, [](int) { ++alarms; });
    ASSERT_EQ(host->SetIntervalTimer({0, 100'000}, {0, 100'000}), 0);
    auto real_start = std::chrono::steady_clock::now();
    host->SleepMicroseconds(60'000'000);
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(30));  // half the virtual minute
    EXPECT_EQ(host->NowNanoseconds() - start, 60'000'000'000ULL);
    EXPECT_EQ(events, 1);
    EXPECT_EQ(alarms, 600);
}

// Offsets given to the callbacks count from the start of the region, not of the mapping. The
// mapping begins 0x1000 into the region, so a read at window + 0x10 arrives as offset 0x1010 and
// is answered with 0xAB000000 | 0x1010 = 0xAB001010.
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
    // Device windows are accessed through the host's Read32 and Write32 and not by dereferencing
    // the pointer, since that is how the access gets to the callbacks.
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
    // Eight bytes leave out the array's terminating zero, so the text ends with its space. It is
    // written at 0xE0010 and the mapping starts at 0xE0000, which is why it is read back at area +
    // 0x10.
    ASSERT_TRUE(host->PhysWrite(0xE0010, sig, 8));
    int fd = host->Open("/dev/mem", KOP_HOST_O_RDWR);
    auto* area = static_cast<char*>(host->Mmap(fd, 0x20000, 0xE0000));
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(std::string(area + 0x10, 8), "RSD PTR ");
    // Refusals are looked up by physical address at the time of the call: the same Mmap that
    // succeeded a moment ago now returns null. An address with no memory or device behind it gives
    // null without being listed.
    host->RefusedMappings.insert(0xE0000);
    EXPECT_EQ(host->Mmap(fd, 0x20000, 0xE0000), nullptr);
    EXPECT_EQ(host->Mmap(fd, 0x1000, 0x7FFFFFFF000ULL), nullptr);  // nothing there
}

TEST(EmuMemory, AccessesAlternatingBetweenWindowsReachTheirOwnDevices) {
    TestHost host;
    // The device number becomes the top byte of both the region's address and its answers: 0xA0
    // gives a region at 0xA0000000 whose offset 4 reads 0xA0000004. An access sent to the wrong
    // device therefore shows in the value. The number is captured by value because the loop
    // variable is gone when the reads happen.
    for (uint32_t device : {0xA0u, 0xB0u}) {
        host->AddDeviceRegion(
            uint64_t{device} << 24, 0x1000, [device](uint64_t offset, int) { return device << 24 | offset; },
            [](uint64_t, int, uint32_t) {});
    }
    int fd = host->Open("/dev/mem", KOP_HOST_O_RDWR);
    auto* a = static_cast<uint8_t*>(host->Mmap(fd, 0x1000, 0xA0000000));
    auto* b = static_cast<uint8_t*>(host->Mmap(fd, 0x1000, 0xB0000000));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The reads switch windows each time, so a lookup that remembers the window used last has to
    // notice that the address now belongs to another one.
    EXPECT_EQ(host->Read32(a + 4), 0xA0000004u);
    EXPECT_EQ(host->Read32(b + 8), 0xB0000008u);
    EXPECT_EQ(host->Read32(a + 12), 0xA000000Cu);
    // The first mapping goes: the second still reaches its device, the first's addresses no device.
    EXPECT_EQ(host->Read32(b + 16), 0xB0000010u);
    EXPECT_EQ(host->Munmap(a, 0x1000), 0);
    EXPECT_EQ(host->Read32(b + 20), 0xB0000014u);
    // The second device goes while mapped, right after an access through it: its addresses are
    // plain memory from then on.
    host->RemoveRegion(0xB0000000);
    // The device would have answered 0xB0000018 here. Zero shows that nothing kept from the
    // previous access still leads to it, although the mapping itself was not undone.
    EXPECT_EQ(host->Read32(b + 24), 0u);
    EXPECT_EQ(host->Close(fd), 0);
}

namespace {

// Answers its tag, the BAR, the width and the offset; keeps what is written.
struct TaggedModel : emu::EmuDeviceModel {
    // Only the low eight bits of the tag survive the shift into the top byte of an answer, so tags
    // have to stay below 0x100 to be told apart.
    explicit TaggedModel(uint32_t tag) : Tag(tag) {}
    // Each part has its own digits, so one value shows how the access arrived. Tag 0xA1, BAR 2,
    // width 4 and offset 0x10 give 0xA1240010. This holds while BAR and width stay below 16 and
    // the offset below 0x10000.
    uint32_t ReadRegister(int bar, uint64_t offset, int width) override {
        return Tag << 24 | static_cast<uint32_t>(bar) << 20 | static_cast<uint32_t>(width) << 16 |
               static_cast<uint32_t>(offset);
    }
    // The BAR and the width of a write are dropped, so tests can check only where a write went and
    // with what value.
    void WriteRegister(int, uint64_t offset, int, uint32_t value) override { Written.emplace_back(offset, value); }
    uint32_t Tag;
    std::vector<std::pair<uint64_t, uint32_t>> Written;
};

}  // namespace

// Accesses in a run on one BAR window go straight to the function's model; each one answers as
// the window does at that moment: the model given last, all ones (and writes lost) while the
// function is off, every width at its own offset.
TEST(EmuMemory, RunsOnOneWindowFollowTheModelAndThePowerOfTheFunction) {
    // The BAR is 0x1000 bytes long and the test maps all of it, so offsets in the window and
    // offsets in the BAR are the same.
    TestHost host("function 0:3:0.0 vendor=0x7A4E device=0x0F00 bar2=mem64:0x40000000:0x1000\n");
    auto& bus = host->Component<emu::EmuPciBus>();
    emu::EmuPciFunction& f = *bus.Find(0, 3, 0, 0);
    bus.AttachModel(f, std::make_unique<TaggedModel>(0xA1));
    int fd = host->Open("/dev/mem", KOP_HOST_O_RDWR);
    auto* window = static_cast<uint8_t*>(host->Mmap(fd, 0x1000, 0x40000000));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(host->Read32(window + 0x10), 0xA1240010u);
    // A narrow read returns just the low bits of the model's answer: 16 bits of 0xA1220012 leave
    // 0x0012, and 8 bits leave 0x13. These two reads therefore prove the offset but not the tag or
    // the width.
    EXPECT_EQ(host->Read16(window + 0x12), 0xA1220012u & 0xFFFF);
    EXPECT_EQ(host->Read8(window + 0x13), 0x13u);
    // This write belongs to the first model and is lost with it. The later check that the second
    // model's list holds nothing but the write at 0x22 shows that it was not carried over.
    host->Write32(window + 0x20, 7);

    auto second = std::make_unique<TaggedModel>(0xB2);
    // The raw pointer is taken before ownership moves to the bus, so the test can still look at
    // the recorded writes. It stays valid as long as no further model is attached to the function.
    TaggedModel* b = second.get();
    bus.AttachModel(f, std::move(second));  // a destroyed
    EXPECT_EQ(host->Read32(window + 0x10), 0xB2240010u);
    host->Write16(window + 0x22, 8);
    EXPECT_EQ(b->Written, (std::vector<std::pair<uint64_t, uint32_t>>{{0x22, 8}}));

    // The flag is set directly, with no call that could tell the host about it, so each access has
    // to look at the flag anew. While it is false the write at 0x24 is dropped, and the list stays
    // at one entry.
    f.Powered = false;
    EXPECT_EQ(host->Read32(window + 0x10), 0xFFFFFFFFu);
    host->Write32(window + 0x24, 9);
    EXPECT_EQ(b->Written.size(), 1u);
    f.Powered = true;
    EXPECT_EQ(host->Read32(window + 0x14), 0xB2240014u);
    host->Write8(window + 0x25, 10);
    EXPECT_EQ(b->Written.back(), (std::pair<uint64_t, uint32_t>{0x25, 10}));
    // 0xFFC plus four bytes ends exactly at the window's size of 0x1000, so a bounds check that is
    // off by one would turn this access away.
    EXPECT_EQ(host->Read32(window + 0xFFC), 0xB2240FFCu);  // the last dword
    EXPECT_EQ(host->Munmap(window, 0x1000), 0);
    EXPECT_EQ(host->Close(fd), 0);
}

TEST(EmuMemory, RemovedRegionLeavesNoTraceAndItsNeighboursStay) {
    TestHost host;
    // The regions are 0x1000 long and 0x2000 apart, which leaves a gap between them: the first
    // ends at 0x40001000.
    constexpr uint64_t kFirst = 0x40000000, kSecond = 0x40002000;
    ASSERT_NE(host->AddRam(kFirst, 0x1000).Ram, nullptr);
    host->AddRam(kSecond, 0x1000);
    const uint32_t marker = 0x12345678;
    ASSERT_TRUE(host->PhysWrite(kFirst, &marker, 4));
    ASSERT_TRUE(host->PhysWrite(kSecond, &marker, 4));
    host->RemoveRegion(kFirst);
    uint32_t read = 0;
    // Reading where no region is left fails as a call and doesn't pass as a read of zeroes. That
    // differs from the freshly added memory below, where the call succeeds and the value is zero.
    EXPECT_FALSE(host->PhysRead(kFirst, &read, 4));
    ASSERT_TRUE(host->PhysRead(kSecond, &read, 4));
    EXPECT_EQ(read, marker);
    // Memory added again at the address starts zeroed.
    host->AddRam(kFirst, 0x1000);
    // The variable still holds the marker from the neighbour's read, so the zero checked next must
    // have come from this call.
    ASSERT_TRUE(host->PhysRead(kFirst, &read, 4));
    EXPECT_EQ(read, 0u);
}

namespace {

// Sends the base drivers' stop request to an interface; the answer's error, 0 on success.
int32_t StopInterface(emu::EmuHost& host, int socket, const char* name) {
    // The braces zero the whole request, so fields that are not set here go out as zero.
    KOP_HOST_IFDRV request{};
    std::snprintf(request.ifd_name, sizeof(request.ifd_name), "%s", name);
    request.ifd_cmd = 1;  // stop
    // The last error is asked for only after a failed call, so an error left over from an earlier
    // request can't be taken for this one's answer.
    return host.Ioctl(socket, KOP_HOST_SIOCSDRVSPEC, &request) == 0 ? 0 : host.LastError();
}

}  // namespace

// The counts add up over the whole test. The first function gets two requests before the detach
// and one after the attach, which makes three; the second gets one under each of its names, which
// makes two. The two requests sent to names without an interface, dravo0 while detached and dravo1
// after the rename, go to the unaddressed list.
TEST(EmuBaseDrivers, RequestsFollowInterfacesThatDetachAttachOrAreRenamed) {
    TestHost host(
        "function 0:3:0.0 vendor=0x7A4E device=0x0F00 driver=dravo unit=0\n"
        "function 0:3:0.1 vendor=0x7A4E device=0x0F00 driver=dravo unit=1\n");
    auto& drivers = host->Component<emu::EmuBaseDrivers>();
    emu::EmuBaseDriverFunction* first = drivers.Find(0, 3, 0, 0);
    emu::EmuBaseDriverFunction* second = drivers.Find(0, 3, 0, 1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const int socket = host->Socket(2, 2, 0);
    ASSERT_GE(socket, 0);

    EXPECT_EQ(StopInterface(*host, socket, "dravo0"), 0);
    EXPECT_EQ(StopInterface(*host, socket, "dravo1"), 0);
    // Going back to dravo0 after dravo1 checks that a lookup which remembers the last interface
    // does not send the request to the wrong function.
    EXPECT_EQ(StopInterface(*host, socket, "dravo0"), 0);
    EXPECT_EQ(first->Requests.size(), 2u);
    EXPECT_EQ(second->Requests.size(), 1u);

    ASSERT_EQ(host->RunCommandLine("devctl detach dravo0").ExitStatus, 0);
    EXPECT_EQ(StopInterface(*host, socket, "dravo0"), KOP_HOST_ENXIO);
    // The detach takes the interface name, while the attach takes the PCI location. The function's
    // record outlives both: the pointer found earlier is still used, and its request count
    // continues.
    ASSERT_EQ(host->RunCommandLine("devctl attach pci0:3:0:0").ExitStatus, 0);
    EXPECT_EQ(StopInterface(*host, socket, "dravo0"), 0);

    // The name is changed in the field itself, with no call to announce it, so requests have to be
    // matched against the current name each time.
    second->Interface = "renamed1";
    EXPECT_EQ(StopInterface(*host, socket, "dravo1"), KOP_HOST_ENXIO);
    EXPECT_EQ(StopInterface(*host, socket, "renamed1"), 0);
    EXPECT_EQ(first->Requests.size(), 3u);
    EXPECT_EQ(second->Requests.size(), 2u);
    EXPECT_EQ(drivers.UnaddressedRequests.size(), 2u);
}

// Turning recording off must change nothing but the two lists: a stop still marks the function as
// stopped, and an unknown interface still gives ENXIO.
TEST(EmuBaseDrivers, UnrecordedRequestsAreAnsweredAlike) {
    TestHost host("function 0:3:0.0 vendor=0x7A4E device=0x0F00 driver=dravo unit=0\n");
    auto& drivers = host->Component<emu::EmuBaseDrivers>();
    drivers.RecordRequests = false;
    const int socket = host->Socket(2, 2, 0);
    EXPECT_EQ(StopInterface(*host, socket, "dravo0"), 0);
    EXPECT_TRUE(drivers.Find(0, 3, 0, 0)->Stopped);
    EXPECT_EQ(StopInterface(*host, socket, "dravo9"), KOP_HOST_ENXIO);
    EXPECT_TRUE(drivers.Find(0, 3, 0, 0)->Requests.empty());
    EXPECT_TRUE(drivers.UnaddressedRequests.empty());
}

// The two failures differ: a node made to fail gives EACCES, a node that isn't there gives ENOENT.
// The setting belongs to one node, so /dev/pci still opens.
TEST(EmuNodes, OpenCanBeMadeToFail) {
    TestHost host;
    host->Node("/dev/mem").FailOpen = emu::EmuFaultAlways();
    EXPECT_EQ(host->Open("/dev/mem", KOP_HOST_O_RDWR), -1);
    EXPECT_EQ(host->LastError(), KOP_HOST_EACCES);
    EXPECT_EQ(host->Open("/dev/kop", KOP_HOST_O_RDWR), -1);
    EXPECT_EQ(host->LastError(), KOP_HOST_ENOENT);
    int fd = host->Open("/dev/pci", KOP_HOST_O_RDWR);
    EXPECT_TRUE(host->IsNodeOpen("/dev/pci"));
    EXPECT_EQ(host->Close(fd), 0);
    EXPECT_FALSE(host->IsNodeOpen("/dev/pci"));
}

// The knob reads as shape, count and skip: fail:1@1 lets one open pass, fails the next one and
// then lets the rest through, which the loop records as "-x-".
TEST(EmuNodes, MachineKnobFailsTheOpensItTakes) {
    // The second open of /dev/io fails, the others pass.
    TestHost host("machine dev_io=fail:1@1\n");
    std::string taken;
    for (int i = 0; i < 3; ++i) {
        int fd = host->Open("/dev/io", KOP_HOST_O_RDWR);
        taken += fd < 0 ? 'x' : '-';
        if (fd >= 0) host->Close(fd);
    }
    EXPECT_EQ(taken, "-x-");
}

// Absolute paths go under root and relative ones under work. A path that climbs out with .. comes
// back empty and is not clamped to the top, so callers have to treat an empty path as a refusal.
TEST(EmuFiles, PathsStayInsideTheirTrees) {
    TestHost host;
    EXPECT_TRUE(host->HostPath("/../etc/passwd").empty());
    EXPECT_TRUE(host->HostPath("../outside").empty());
    EXPECT_EQ(host->HostPath("/var/log/x"), host.Directory() / "root/var/log/x");
    EXPECT_EQ(host->HostPath("tarn.log"), host.Directory() / "work/tarn.log");
}

// Symbolic links under the root are followed as the system follows them; a path that would end
// outside the root, through any of its names, is refused, also for a file not made yet.
TEST(EmuFiles, SymbolicLinksUnderTheRootNeverLeadOutside) {
    namespace fs = std::filesystem;
    TestHost host;
    fs::path root = host.Directory() / "root", outside = host.Directory() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret") << "secret";
    // The target comes first and the link second. No parents are created, so var, var/log and boot
    // must already exist under the root, or the call throws and the test fails.
    fs::create_symlink(outside, root / "var/out");                   // a directory outside
    // A relative target counts from the directory that holds the link. From root/var/log, three
    // steps up lead past root to the test's own directory, so /var/log/up/secret would lie
    // outside.
    fs::create_symlink("../../..", root / "var/log/up");             // up and out
    fs::create_symlink(outside / "secret", root / "var/log/file");   // a file outside
    fs::create_symlink(outside / "new", root / "var/log/dangling");  // a file outside, not made yet
    fs::create_symlink("log", root / "var/inner");                   // stays inside
    fs::create_symlink("../var/out", root / "boot/chain");           // inside, then outside
    // These two links point at each other, so following them never reaches a file. Such a path has
    // to be refused, not followed forever.
    fs::create_symlink("b", root / "var/a");
    fs::create_symlink("a", root / "var/b");
    struct Case {
        const char* path;
        fs::path expected;  // empty: refused
    } cases[] = {
        {"/var/out/secret", {}},
        {"/var/out/new", {}},
        {"/var/out", {}},
        {"/var/log/up/secret", {}},
        {"/var/log/file", {}},
        {"/var/log/dangling", {}},
        {"/boot/chain/new", {}},
        {"/var/a/x", {}},
        {"/var/inner/x", root / "var/log/x"},
        {"/var/inner", root / "var/inner"},  // the last name as given: a link inside the root
        {"/var/log/new/x", root / "var/log/new/x"},
    };
    // A link that leads outside is refused even as the last name, as /var/out shows. One that
    // stays inside is followed in the middle of a path but kept as it is at the end, so
    // /var/inner/x becomes var/log/x while /var/inner remains itself.
    for (const auto& c : cases) EXPECT_EQ(host->HostPath(c.path), c.expected) << c.path;

    // Nothing outside is read, made or changed through them.
    EXPECT_EQ(host->OpenFile("/var/out/new", "w"), nullptr);
    EXPECT_EQ(host->OpenFile("/var/log/file", "a"), nullptr);
    // Append mode creates a missing file, so following the dangling link would make the file "new"
    // outside the root. The check further down looks for exactly that.
    EXPECT_EQ(host->OpenFile("/var/log/dangling", "a"), nullptr);
    KOP_HOST_FILE_INFO info{};
    EXPECT_NE(host->Stat("/var/out/secret", true, &info), 0);
    host->SetFileContents("/var/out/made", "x");
    EXPECT_NE(host->System("echo x >> /var/out/echoed"), 0);
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_FALSE(fs::exists(outside / "made"));
    EXPECT_FALSE(fs::exists(outside / "echoed"));
    // The file is read with a plain stream and its real path, so the result doesn't depend on the
    // host's path handling that is being tested.
    std::ifstream in(outside / "secret");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "secret");
}

TEST(EmuMachine, ParsesFunctionsAndRejectsBadLines) {
    emu::EmuMachine machine;
    std::string error;
    // Everything after # is ignored. The location reads as domain, bus, device and function, so
    // 0:3:0.1 is bus 3, function 1.
    ASSERT_TRUE(emu::EmuMachine::Parse("machine name=x\nfunction 0:3:0.1 vendor=0x1234 # c\n", &machine, &error));
    ASSERT_EQ(machine.Functions.size(), 1u);
    EXPECT_EQ(machine.Functions[0].Bus, 3u);
    EXPECT_EQ(machine.Functions[0].Function, 1u);
    EXPECT_EQ(machine.Functions[0].GetNumber("vendor"), 0x1234u);
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"function 0:3:40.0\n", "line 1: bad function location"},
        {"\nfunction 0:3:0.0 novalue\n", "line 2: expected key=value, got 'novalue'"},
        {"device 0:3:0.0\n", "line 1: unknown item 'device'"},
        // Location fields never wrap into range, and take no sign or prefix.
        {"function 100000000:3:0.0\n", "line 1: bad function location"},
        {"function 0:-1:0.0\n", "line 1: bad function location"},
        {"function 0:0x3:0.0\n", "line 1: bad function location"},
        {"function 0:3:0.0x\n", "line 1: bad function location"},
        {"function 0:3:0\n", "line 1: bad function location"},
    };
    for (const auto& c : cases) {
        emu::EmuMachine bad;
        // Several cases expect the same message, so one left over from the case before could pass
        // for this one's if it weren't cleared.
        error.clear();
        EXPECT_FALSE(emu::EmuMachine::Parse(c.text, &bad, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// A capability placed at an offset starts there and the list still runs through every capability in
// the line's order; the others follow the one before them as without placing.
TEST(EmuHostMachine, CapabilitiesGoWhereTheLinePlacesThem) {
    TestHost host("function 0:3:0.0 caps=pm,msix@0x70,pcie@0xA0,msi\n");
    emu::EmuPciFunction& f = *host->Component<emu::EmuPciBus>().Find(0, 3, 0, 0);
    // Pairs of offset and capability ID. The first capability takes 0x40 unplaced. The last one,
    // also unplaced, follows the PCI Express capability, which is 0x3C bytes long: 0xA0 + 0x3C =
    // 0xDC.
    const uint32_t chain[][2] = {{0x40, 0x01}, {0x70, 0x11}, {0xA0, 0x10}, {0xDC, 0x05}};
    // Byte 0x34 of configuration space points to the first capability. In each capability the
    // first byte is the ID and the second the offset of the next, with zero ending the list.
    uint32_t at = f.Read(0x34, 1);
    for (const auto& [offset, id] : chain) {
        EXPECT_EQ(at, offset);
        EXPECT_EQ(f.Read(at, 1), id) << std::hex << at;
        at = f.Read(at + 1, 1);
    }
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(f.PcieCapability, 0xA0u);
    // The field holds the number of vectors minus one, as the PCI standard defines it, so 64
    // vectors read as 63.
    EXPECT_EQ(f.Read(0x72, 2), 63u);  // the MSI-X control word: 64 vectors
}

TEST(EmuMachine, FunctionCountIsBounded) {
    std::string text;
    for (size_t i = 0; i < emu::EmuMachine::kMaxFunctions; ++i) {
        char line[48];
        // Location fields are read as hexadecimal, hence %zx. The index spreads over buses of 32
        // devices with 8 functions each, so no location repeats: the last one, 1023, becomes
        // 0:3:1f.7.
        std::snprintf(line, sizeof(line), "function 0:%zx:%zx.%zx\n", i / 256, i / 8 % 32, i % 8);
        text += line;
    }
    emu::EmuMachine machine;
    std::string error;
    ASSERT_TRUE(emu::EmuMachine::Parse(text, &machine, &error)) << error;
    emu::EmuMachine more;
    EXPECT_FALSE(emu::EmuMachine::Parse(text + "function 1:0:0.0\n", &more, &error));
    EXPECT_EQ(error, "line 1025: more than 1024 functions");
}

// A leading 0 means octal, so "010" is 8 and "08" is refused because 8 is no octal digit. The
// maximum itself is allowed: 2^64 - 1 passes, while 0x10000000000000000, which is 2^64, is refused
// and doesn't wrap to 0. Signs, spaces, suffixes and a bare "0x" are refused too.
TEST(EmuMachine, NumbersAreReadWholeAndNeverWrap) {
    struct Case {
        const char* text;
        uint64_t maximum;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0", 10, true, 0},
        {"4096", UINT64_MAX, true, 4096},
        {"0x1F", 0xFF, true, 0x1F},
        {"010", 10, true, 8},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"0xFF", 0xFE, false, 0},
        {"99999999999999999999", UINT64_MAX, false, 0},
        {"0x10000000000000000", UINT64_MAX, false, 0},
        {"", 10, false, 0},
        {"0x", 10, false, 0},
        {"-1", UINT64_MAX, false, 0},
        {"+1", 10, false, 0},
        {" 1", 10, false, 0},
        {"1k", UINT64_MAX, false, 0},
        {"08", 10, false, 0},
        {"0xg", UINT64_MAX, false, 0},
    };
    for (const auto& c : cases) {
        uint64_t value = 0;
        EXPECT_EQ(emu::ParseMachineNumber(c.text, 0, c.maximum, &value), c.ok) << c.text;
        // The value is compared only after a success, so the test promises nothing about what a
        // refused number leaves in it.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// Every value that a machine line may set is checked: a refused one refuses the machine with a
// message naming the line, and the host is still built whole (no abort, no exception).
TEST(EmuHostMachine, RefusedValuesRefuseTheMachineAndNameTheLine) {
    struct Case {
        // Some cases are refused for where things end up. A PCI Express capability is 0x3C bytes
        // long, so one at 0xC8 would end at 0x104, past the first 0x100 bytes, and one at 0x40
        // still covers 0x60. A BAR at 0xF0000800 is no multiple of its 0x1000 size, and a 64-bit
        // BAR also takes up the next BAR's place.
        const char* text;
        // Messages about a function's values name the line and the location; those about the
        // machine's keys begin with "machine:" and the key.
        const char* error;  // what MachineError() starts with
    } cases[] = {
        // The machine line itself.
        {"function 0:3:40.0\n", "line 1: bad function location"},
        {"machine uid=0x100000000\n", "machine: uid=0x100000000: not a number from 0 to 0xFFFFFFFF"},
        {"machine ecam_base=0xFFFFFFFFFFFFFFFF\n", "machine: ecam_base=0xFFFFFFFFFFFFFFFF: not a number"},
        {"machine ibft_nic1=5:zz.1\n", "machine: ibft_nic1=5:zz.1: BB:DD.F"},
        // Configuration space.
        {"\nfunction 0:3:0.0 vendor=0x10000\n",
         "line 2: function 0:3:0.0: vendor=0x10000: not a number from 0 to 65535"},
        {"function 0:3:0.0 device=12abc\n", "line 1: function 0:3:0.0: device=12abc: not a number"},
        {"function 0:3:0.0 class=-1\n", "line 1: function 0:3:0.0: class=-1: not a number"},
        {"function 0:3:0.0 header=2\n", "line 1: function 0:3:0.0: header=2: not a number from 0 to 1"},
        {"function 0:3:0.0 header=1 secondary=256\n", "line 1: function 0:3:0.0: secondary=256"},
        {"function 0:3:0.0 unit=0x80000000\n", "line 1: function 0:3:0.0: unit=0x80000000"},
        {"function 0:3:0.0 driver=x attached=2\n", "line 1: function 0:3:0.0: attached=2: not a number from 0 to 1"},
        {"function 0:3:0.0 config_read_fault=fail config_read_fault_from=0x1000\n",
         "line 1: function 0:3:0.0: config_read_fault_from=0x1000: not a number from 0 to 4095"},
        {"function 0:3:0.0 config_read_fault_from=0x10\n",
         "line 1: function 0:3:0.0: config_read_fault_from: given without the fault knob"},
        {"function 0:3:0.0 config_read_fault=1\n", "line 1: function 0:3:0.0: config_read_fault: SHAPE[:N][@SKIP]"},
        {"machine pci_list_fault=sometimes\n", "machine: pci_list_fault: SHAPE[:N][@SKIP] with SHAPE one of changed"},
        {"machine dev_mem=1\n", "machine: dev_mem: SHAPE[:N][@SKIP] with SHAPE one of fail"},
        // BARs.
        {"function 0:3:0.0 bar0=mem32:0xF0000000\n", "line 1: function 0:3:0.0: bar0: KIND:ADDRESS:SIZE"},
        {"function 0:3:0.0 bar0=mem32:0xF0000000:4k\n", "line 1: function 0:3:0.0: bar0: KIND:ADDRESS:SIZE"},
        {"function 0:3:0.0 bar0=:0xF0000000:0x1000\n", "line 1: function 0:3:0.0: bar0: unknown BAR kind ''"},
        {"function 0:3:0.0 bar0=mem32:0xF0000800:0x1000\n", "line 1: function 0:3:0.0: bar0: size must be a power"},
        {"function 0:3:0.0 bar0=mem64:0x0:0x20000000\n", "line 1: function 0:3:0.0: bar0: size above 268435456"},
        {"function 0:3:0.0 bar0=mem32:0x100000000:0x1000\n", "line 1: function 0:3:0.0: bar0: address above 4 GiB"},
        {"function 0:3:0.0 bar2=io:0x10000:0x20\n", "line 1: function 0:3:0.0: bar2: I/O ports end at 0xFFFF"},
        {"function 0:3:0.0 bar2=io:0x1000:0x200\n", "line 1: function 0:3:0.0: bar2: size above 256"},
        {"function 0:3:0.0 header=1 bar2=mem32:0xF0000000:0x1000\n", "line 1: function 0:3:0.0: bar2: a bridge"},
        {"function 0:3:0.0 bar0=mem64:0xF0000000:0x1000 bar1=mem32:0:0x1000\n",
         "line 1: function 0:3:0.0: bar0: the next"},
        // Capabilities.
        {"function 0:3:0.0 caps=pm,bogus\n", "line 1: function 0:3:0.0: caps: unknown capability 'bogus'"},
        {"function 0:3:0.0 caps=pcie,pcie,pcie,pcie\n", "line 1: function 0:3:0.0: caps: the capabilities do not fit"},
        {"function 0:3:0.0 caps=pm@0x42\n", "line 1: function 0:3:0.0: caps: pm@0x42: a dword-aligned offset"},
        {"function 0:3:0.0 caps=pcie,msix@0x60\n", "line 1: function 0:3:0.0: caps: msix@0x60: a dword-aligned"},
        {"function 0:3:0.0 caps=pcie@0xC8\n", "line 1: function 0:3:0.0: caps: the capabilities do not fit"},
        {"function 0:3:0.0 caps=aer@0x100\n", "line 1: function 0:3:0.0: caps: aer@0x100: a dword-aligned"},
        {"function 0:3:0.0 caps=msix msix_vectors=0\n",
         "line 1: function 0:3:0.0: msix_vectors=0: not a number from 1"},
        {"function 0:3:0.0 caps=msix msix_vectors=2049\n", "line 1: function 0:3:0.0: msix_vectors=2049"},
        {"function 0:3:0.0 caps=pcie max_payload=100\n", "line 1: function 0:3:0.0: max_payload: not a payload size"},
        {"function 0:3:0.0 caps=pcie link_width=64\n", "line 1: function 0:3:0.0: link_width=64"},
        {"function 0:3:0.0 header=1 caps=pcie port=side\n", "line 1: function 0:3:0.0: port: root, upstream"},
        {"function 0:3:0.0 header=1 slot=0x2000 caps=pcie\n", "line 1: function 0:3:0.0: slot=0x2000"},
        // Device models and their flash.
        {"function 0:3:0.0 device=0x2000 model=dravo\n", "line 1: function 0:3:0.0: device: not a 10G device ID"},
        // Keys the 10G model's PHY and unit concerns read are refused as the machine is built.
        {"function 0:3:0.0 device=0x3040 model=dravo phy=fiber\n", "line 1: function 0:3:0.0: phy must be copper"},
        {"function 0:3:0.0 device=0x3040 model=dravo sb_busy_reads=1001\n", "line 1: function 0:3:0.0: sb_busy_reads"},
        {"function 0:3:0.0 model=test nvm_size=99999999999999999999\n",
         "line 1: function 0:3:0.0: nvm_size=99999999999999999999: not a number from 0 to 0x1000000"},
        {"function 0:3:0.0 model=test nvm_size=0x1000001\n", "line 1: function 0:3:0.0: nvm_size=0x1000001"},
        {"function 0:3:0.0 model=test nvm_fill=0x100\n", "line 1: function 0:3:0.0: nvm_fill=0x100"},
        {"function 0:3:0.0 model=test flash=spi:0x10000\n", "line 1: function 0:3:0.0: flash=spi:0x10000: the chip id"},
        {"function 0:3:0.0 model=test flash=spi:0xEF40 flash_size=0x1000001\n",
         "line 1: function 0:3:0.0: flash_size=0x1000001"},
        {"function 0:3:0.0 model=test flash=spi:0xEF40 flash_small=0x20:0x2000000\n",
         "line 1: function 0:3:0.0: flash_small=0x20:0x2000000: OPCODE:SIZE"},
        {"function 0:3:0.0 model=test flash=spi:0xEF40 flash_sector_erase_ms=99999999999999999\n",
         "line 1: function 0:3:0.0: flash_sector_erase_ms=99999999999999999"},
        {"function 0:3:0.0 model=test flash=spi:0xEF40 spi_sck=32\n", "line 1: function 0:3:0.0: spi_sck=32"},
        {"function 0:3:0.0 model=test flash=parallel:0x1 flash_page=0x1000001\n",
         "line 1: function 0:3:0.0: flash_page=0x1000001"},
        {"function 0:3:0.0 model=test regflash=0x100:zz\n", "line 1: function 0:3:0.0: regflash=0x100:zz: CONTROL"},
        {"function 0:3:0.0 model=test regflash=0x100 regflash_size=0x1000001\n",
         "line 1: function 0:3:0.0: regflash_size=0x1000001"},
    };
    // This host only lends its directories. The hosts being tested are created on them one after
    // the other, from the options below.
    TestHost dir;
    for (const auto& c : cases) {
        emu::EmuHostOptions options;
        options.Root = dir.Directory() / "root";
        options.WorkingDirectory = dir.Directory() / "work";
        options.MachineText = c.text;
        std::string error;
        // The two ways to make a host treat a bad machine differently. Create returns null and
        // hands back the message, while the constructor still builds the host and keeps the same
        // text for MachineError.
        EXPECT_EQ(emu::EmuHost::Create(options, &error), nullptr) << c.text;
        // Searching backwards from position 0 can match only at the very start, so this checks a
        // prefix and leaves the rest of the message free to change.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " gave: " << error;
        emu::EmuHost host(options);  // built whole all the same
        EXPECT_EQ(host.MachineError(), error) << c.text;
    }
    // The default machine has to be accepted with an empty error. Without this, a host that
    // refused every machine with the right words would go unnoticed here.
    emu::EmuHostOptions options;
    options.Root = dir.Directory() / "root";
    options.MachineText = emu::EmuMachine::DefaultText();
    std::string error;
    auto host = emu::EmuHost::Create(options, &error);
    ASSERT_NE(host, nullptr) << error;
    EXPECT_EQ(host->MachineError(), "");
}

}  // namespace emuhost_test

// Platform start-up and tear-down on the emulated host.
#include <gtest/gtest.h>

#include <algorithm>

#include "freebsd/library/freebsdlibrary_i.h"
#include "kop.h"
#include "support/testhost.h"

namespace kopos_test {

namespace {

// Checks that the library starts, refuses to start and shuts down correctly on an emulated FreeBSD
// host, and that its platform queries and shell helpers report failures as promised. The fixture
// tests change the host first, for example its user or a device node, then start the library and
// compare status, printed text and open descriptors. Start-up opens /dev/io, /dev/mem and /dev/pci
// in that order, and KopExitOs closes what was opened. The later tests create their own host and
// call the helpers without starting the library.
class StartUp : public ::testing::Test {
protected:
    void SetUp() override {
        KopSetDebugPrintMask(0);
        Global_SdkDebugPrintMask = 0;
    }
    // Runs before the host member is destroyed. Some tests have already shut down by then, so the
    // status of this second call is ignored.
    void TearDown() override { KopExitOs(); }

    // rfind with position 0 matches only at the start of the command, so "kld" covers kldstat and
    // kldload.
    bool Ran(const std::string& prefix) {
        return std::any_of(host->CommandsRun.begin(), host->CommandsRun.end(),
                           [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    }

    TestHost host;
};

TEST_F(StartUp, DriverlessQuietOpensExactlyTheThreeNodesAndPrintsNothing) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(KopInitializeOsEx(0x1000001), KOP_SUCCESS);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(host->IsNodeOpen("/dev/io"));
    EXPECT_TRUE(host->IsNodeOpen("/dev/mem"));
    EXPECT_TRUE(host->IsNodeOpen("/dev/pci"));
    EXPECT_EQ(host->OpenDescriptorCount(), 3);
    EXPECT_TRUE(_KopOsSpecIsDriverlessMode());
    EXPECT_FALSE(Ran("kld"));
    EXPECT_FALSE(Ran("ls "));
    EXPECT_EQ(host->Node("/dev/kop").TotalOpens, 0);
    EXPECT_EQ(KopExitOs(), KOP_SUCCESS);
    EXPECT_EQ(host->OpenDescriptorCount(), 0);
}

TEST_F(StartUp, WrongMachineIsRefused) {
    // "amd64x" shows that the whole name must match, not just its beginning.
    for (const char* arch : {"i386", "amd64x"}) {
        host->MachineArch = arch;
        testing::internal::CaptureStdout();
        EXPECT_EQ(KopInitializeOsEx(0x1), KOP_INCORRECT_OS) << arch;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Attempt to Load on Incorrect OS\n");
        testing::internal::CaptureStdout();
        // With 0x1000000 added to the flags, the same refusal prints nothing.
        EXPECT_EQ(KopInitializeOsEx(0x1000001), KOP_INCORRECT_OS) << arch;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(host->OpenDescriptorCount(), 0);
    }
    host->MachineArch = "amd64";
    host->UnameFails = true;
    EXPECT_EQ(KopInitializeOsEx(0x1000001), KOP_INCORRECT_OS);
}

TEST_F(StartUp, NonRootIsRefused) {
    host->Uid = 1001;
    testing::internal::CaptureStdout();
    EXPECT_EQ(KopInitializeOsEx(0x1), KOP_ACCESS_DENIED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Insufficient security to access the KOP APIs\n");
    EXPECT_EQ(host->OpenDescriptorCount(), 0);
    EXPECT_EQ(KopCheckRootPrivileges(), KOP_ACCESS_DENIED);
}

TEST_F(StartUp, NodeThatCannotOpenIsReportedEvenWhenQuietAndStopsTheRest) {
    // The middle node fails: /dev/io is already open, /dev/pci is never tried, and the failed
    // descriptor stays at -1.
    host->Node("/dev/mem").FailOpen = emu::EmuFaultAlways();
    testing::internal::CaptureStdout();
    EXPECT_EQ(KopInitializeOsEx(0x1000001), KOP_ACCESS_DENIED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cannot connect to /dev/mem device.\n");
    EXPECT_TRUE(host->IsNodeOpen("/dev/io"));
    EXPECT_EQ(host->Node("/dev/pci").TotalOpens, 0);
    EXPECT_EQ(Global_OsVariables.MemDescriptor, -1);
}

TEST_F(StartUp, TearDownAfterPartialStartUpClosesOnlyWhatWasOpened) {
    host->Node("/dev/pci").FailOpen = emu::EmuFaultAlways();
    testing::internal::CaptureStdout();
    EXPECT_EQ(KopInitializeOsEx(0x1000001), KOP_ACCESS_DENIED);
    testing::internal::GetCapturedStdout();
    // A failed start does not close what it opened, so the caller must still call KopExitOs. That
    // call reports the node that was never opened, yet closes the other two.
    EXPECT_EQ(host->OpenDescriptorCount(), 2);
    EXPECT_EQ(KopExitOs(), KOP_INVALID_DRIVER_HANDLE);
    EXPECT_EQ(host->OpenDescriptorCount(), 0);
}

TEST_F(StartUp, TearDownReportsTheLastFailure) {
    ASSERT_EQ(KopInitializeOsEx(0x1000001), KOP_SUCCESS);
    // One failing close must not keep the other nodes open.
    host->Node("/dev/mem").FailClose = true;
    EXPECT_EQ(KopExitOs(), KOP_ACCESS_DENIED);
    EXPECT_FALSE(host->IsNodeOpen("/dev/io"));
    EXPECT_FALSE(host->IsNodeOpen("/dev/pci"));
    // Cleared so that the fixture's own KopExitOs does not meet the fault again.
    host->Node("/dev/mem").FailClose = false;
}

TEST_F(StartUp, KernelDriverModeWithoutTheDriverFallsBackOrFails) {
    std::error_code ec;
    // Without the driver file, 0x1000100 falls back to driverless mode, while 0x1000000 fails and
    // opens no node. The error_code overload keeps a file that is already absent from throwing.
    std::filesystem::remove(host->HostPath("/boot/kernel/jaqfreebsd.ko"), ec);
    testing::internal::CaptureStdout();
    EXPECT_EQ(KopInitializeOsEx(0x1000100), KOP_SUCCESS);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(_KopOsSpecIsDriverlessMode());
    EXPECT_TRUE(host->IsNodeOpen("/dev/pci"));
    EXPECT_EQ(KopExitOs(), KOP_SUCCESS);

    testing::internal::CaptureStdout();
    EXPECT_EQ(KopInitializeOsEx(0x1000000), KOP_PYX_DRIVER_NOT_INSTALLED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Connection to PYX driver failed - please reinstall it!\n");
    EXPECT_EQ(host->Node("/dev/io").TotalOpens, 1);  // only by the first start-up
}

TEST_F(StartUp, StartUpClearsTheHandleTable) {
    static KOP_ADAPTER_STRUCTURE record;
    // A leftover entry must not survive a start, or an old handle would still find a record.
    Global_KopAdapters[5] = &record;
    ASSERT_EQ(KopInitializeOsEx(0x1000001), KOP_SUCCESS);
    EXPECT_EQ(Global_KopAdapters[5], nullptr);
}

TEST_F(StartUp, DriverlessModeCanBeForced) {
    KopSetDriverlessMode();
    EXPECT_TRUE(_KopOsSpecIsDriverlessMode());
    EXPECT_TRUE(KopIsDriverlessModeDefault());
}

// The type does not depend on the verdict: a wrong architecture still writes 15, and only a
// failing uname leaves the output alone.
TEST(PlatformQueries, OsTypeIsWrittenWheneverTheCommandRuns) {
    TestHost host;
    uint32_t type = 0;
    EXPECT_TRUE(KopIsOsTypeCorrect(&type));
    EXPECT_EQ(type, 15u);
    host->MachineArch = "i386";
    type = 0;
    EXPECT_FALSE(KopIsOsTypeCorrect(&type));
    EXPECT_EQ(type, 15u);
    host->UnameFails = true;
    type = 0;
    EXPECT_FALSE(KopIsOsTypeCorrect(&type));
    EXPECT_EQ(type, 0u);
}

TEST(PlatformQueries, ProcessorCountIsAskedOnce) {
    TestHost host;
    uint32_t first = KopGetProcessorCount();
    int queries = host->ProcessorQueries;
    // May be 0, because an earlier test in the same process can already have filled the stored
    // count.
    EXPECT_LE(queries, 1);
    EXPECT_EQ(KopGetProcessorCount(), first);
    EXPECT_EQ(host->ProcessorQueries, queries);
    EXPECT_EQ(KopGetMaximumDmaAllocationSize(), 0x20000u);
}

TEST(PlatformQueries, VirtualMachineQuery) {
    TestHost host;
    // Starts as true, so the false below must have been written by the call.
    bool is_virtual = true;
    EXPECT_EQ(KopIsVirtualMachine(nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopIsVirtualMachine(&is_virtual), KOP_SUCCESS);
    EXPECT_FALSE(is_virtual);
}

TEST(ShellCommands, ShellChoosesTheRedirection) {
    struct Case {
        const char* shell;
        const char* expected_shell;
        const char* line;
    } cases[] = {
        {"sh", "/bin/sh", "true > /dev/null 2>&1"},
        {"-sh", "/bin/sh", "true > /dev/null 2>&1"},
        {"bash", "/bin/sh", "true > /dev/null 2>&1"},
        {"-tcsh", "/bin/tcsh", "true > & /dev/null"},
    };
    // The csh family needs "> &" to redirect both streams, while sh and bash take "2>&1". A
    // leading dash, as in a login shell's name, is ignored. The shell is looked up anew for each
    // host.
    for (const auto& c : cases) {
        TestHost host;
        host->ShellName = c.shell;
        host->AddProgram("true", [](emu::EmuHost&, const std::vector<std::string>&, const std::string&) {
            return emu::EmuProgramResult{0, ""};
        });
        EXPECT_STREQ(_KopGetCurrentShell(), c.expected_shell) << c.shell;
        EXPECT_EQ(_KopSilentCommand("true", KOP_STATUS_NOT_SET), KOP_SUCCESS);
        EXPECT_EQ(host->CommandsRun.back(), c.line) << c.shell;
    }
}

TEST(ShellCommands, SilentCommandAnswersItsFailureStatus) {
    TestHost host;
    // A null command has its own status; a command that fails returns the one passed in, here
    // because grep finds no driver.
    EXPECT_EQ(_KopSilentCommand(nullptr, KOP_STATUS_NOT_SET), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopSilentCommand("kldstat | grep jaqfreebsd.ko", KOP_STATUS_NOT_SET), KOP_STATUS_NOT_SET);
}

TEST(ShellCommands, ScanResponseReadsTheOutputOnce) {
    TestHost host;
    char first[32] = {}, second[16] = {};
    // The widths 31 and 15 leave room for the terminator in the 32 and 16 byte buffers.
    EXPECT_EQ(_KopScanResponseOfCommand("echo dev.x.0.iface_name: x0", KOP_STATUS_NOT_SET, "%31s %15s", first, second),
              KOP_SUCCESS);
    EXPECT_STREQ(first, "dev.x.0.iface_name:");
    EXPECT_STREQ(second, "x0");
    EXPECT_EQ(_KopScanResponseOfCommand("ls /nothing", KOP_STATUS_NOT_SET, "%15s", first), KOP_STATUS_NOT_SET);
    EXPECT_EQ(_KopScanResponseOfCommand(nullptr, KOP_STATUS_NOT_SET, "%s", first), KOP_INVALID_PARAMETER);
    // A pipe that cannot be opened gives the same status as a command that fails.
    host->PopenFails = true;
    EXPECT_EQ(_KopScanResponseOfCommand("echo a", KOP_STATUS_NOT_SET, "%15s", first), KOP_STATUS_NOT_SET);
}

}  // namespace

}  // namespace kopos_test

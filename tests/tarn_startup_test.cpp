// The tarn binary's start-up on emulated machines: platform and user checks.
#include <gtest/gtest.h>

#include "support/runtarn.h"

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

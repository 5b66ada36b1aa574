// The utility on a machine that carries 10G adapters beside the built-in 100G and 40G ones: the 10G
// functions are not among the utility's devices, so what it shows stays as on the built-in machine.
#include <gtest/gtest.h>

#include <string>

#include "emuhost.h"
#include "support/runtarn.h"

namespace tarn_dravo_test {

TEST(TarnDravo, DevicesOnAMachineWithTenGigabitFunctions_ShowWhatTheBuiltInMachineShows) {
    const std::string builtin = emu::EmuMachine::DefaultText();
    // A two-port Tovik adapter and a Sarvo adapter, each port with its base driver.
    const std::string with_dravo =
        builtin +
        "function 0:6:0.0 vendor=0x7A4E device=0x3040 subvendor=0x7A4E subdevice=0x0001 "
        "bar0=mem32:0xC0000000:0x20000 bar2=mem32:0xC0100000:0x4000 bar4=io:0xE000:0x20 "
        "caps=pm,msi@0x50,msix@0x70,pcie@0xA0 model=dravo driver=dravo unit=0\n"
        "function 0:6:0.1 vendor=0x7A4E device=0x3040 subvendor=0x7A4E subdevice=0x0001 "
        "bar0=mem32:0xC0200000:0x20000 bar2=mem32:0xC0300000:0x4000 bar4=io:0xE020:0x20 "
        "caps=pm,msi@0x50,msix@0x70,pcie@0xA0 model=dravo driver=dravo unit=1\n"
        "function 0:7:0.0 vendor=0x7A4E device=0x3062 revision=1 bar0=mem32:0xC0400000:0x40000 "
        "bar2=mem32:0xC0500000:0x4000 caps=pm,msi@0x50,msix@0x70,pcie@0xA0 model=dravo driver=dravo unit=2\n";
    const TarnRun before = RunTarn({"-devices"}, builtin);
    const TarnRun after = RunTarn({"-devices"}, with_dravo);
    ASSERT_FALSE(before.Output.empty());
    EXPECT_EQ(after.ExitCode, before.ExitCode);
    EXPECT_EQ(after.Output, before.Output);
    EXPECT_EQ(after.Errors, before.Errors);
}

}  // namespace tarn_dravo_test

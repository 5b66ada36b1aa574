// The standard components of every emulated host.
#include "emubasedriver.h"
#include "emufwtables.h"
#include "emuhost.h"
#include "emukopdriver.h"
#include "emupci.h"

namespace emu {

// Hands back one string literal, so the text has static storage and needs no release. The compiler
// joins the adjacent pieces with nothing in between: a function line spans several pieces, so each
// piece that breaks off inside it ends in a space, and only the last one ends in a newline.
const char* EmuMachine::DefaultText() {
    // The address ranges must not overlap when a line is added or changed. The first adapter's BAR
    // 0 windows are 0x2000000 apart, exactly their size, so the fourth, at 0xF6000000, ends at
    // 0xF8000000, where the first BAR 3 begins. Unit numbers run per driver and not per adapter:
    // halv has 0 to 3 on one adapter and 4 on the next, while brakd and tambg start at 0 again.
    return "# The built-in machine: a host bridge; a four-port 100G adapter of the S-IOV family (S-IOV\n"
           "# disabled) that offers tx_balancing; a single-port 100G adapter that has neither, its 100G\n"
           "# option active; a two-port 40G adapter in its 1x40G mode; and a two-port copper gigabit\n"
           "# adapter of the tula group on a PCI-X bus of its own. Each port has its base driver\n"
           "# attached (the 40G ports a driver version the utility accepts); the first function of an\n"
           "# adapter carries the adapter-wide keys.\n"
           "machine name=default pyx_driver=installed\n"
           "function 0:0:0.0 vendor=0x7A4E device=0x0F00 class=0x060000\n"
           "function 0:3:0.0 vendor=0x7A4E device=0x1000 subvendor=0x7A4E subdevice=0x0001 "
           "bar0=mem64p:0xF0000000:0x2000000 bar3=mem64p:0xF8000000:0x10000 caps=pm,msi,msix,pcie "
           "serial=0x00A0C9FFFF000001 driver=halv unit=0 model=halv tx_balancing=1\n"
           "function 0:3:0.1 vendor=0x7A4E device=0x1000 subvendor=0x7A4E subdevice=0x0001 "
           "bar0=mem64p:0xF2000000:0x2000000 bar3=mem64p:0xF8010000:0x10000 caps=pm,msi,msix,pcie "
           "serial=0x00A0C9FFFF000001 driver=halv unit=1 model=halv\n"
           "function 0:3:0.2 vendor=0x7A4E device=0x1000 subvendor=0x7A4E subdevice=0x0001 "
           "bar0=mem64p:0xF4000000:0x2000000 bar3=mem64p:0xF8020000:0x10000 caps=pm,msi,msix,pcie "
           "serial=0x00A0C9FFFF000001 driver=halv unit=2 model=halv\n"
           "function 0:3:0.3 vendor=0x7A4E device=0x1000 subvendor=0x7A4E subdevice=0x0001 "
           "bar0=mem64p:0xF6000000:0x2000000 bar3=mem64p:0xF8030000:0x10000 caps=pm,msi,msix,pcie "
           "serial=0x00A0C9FFFF000001 driver=halv unit=3 model=halv\n"
           "function 0:4:0.0 vendor=0x7A4E device=0x1001 subvendor=0x7A4E subdevice=0x0001 "
           "bar0=mem64p:0xFA000000:0x2000000 bar3=mem64p:0xF8040000:0x10000 caps=pm,msi,msix,pcie "
           "serial=0x00A0C9FFFF000003 driver=halv unit=4 model=halv port_options=7fffffff/66ffffff/5555ffff\n"
           "function 0:5:0.0 vendor=0x7A4E device=0x2000 subvendor=0x7A4E subdevice=0x0001 "
           "bar0=mem64p:0xD8000000:0x800000 bar3=mem64p:0xD8800000:0x8000 caps=pm,msi,msix,pcie "
           "serial=0x00A0C9FFFF000002 driver=brakd unit=0 model=brak version=1.4.12\n"
           "function 0:5:0.1 vendor=0x7A4E device=0x2000 subvendor=0x7A4E subdevice=0x0001 "
           "bar0=mem64p:0xD9000000:0x800000 bar3=mem64p:0xD9800000:0x8000 caps=pm,msi,msix,pcie "
           "serial=0x00A0C9FFFF000002 driver=brakd unit=1 model=brak version=1.4.12\n"
           "function 0:6:0.0 vendor=0x7A4E device=0x0A04 subvendor=0x7A4E subdevice=0x0001 "
           "bar0=mem32:0xDC000000:0x20000 bar1=mem32:0xDC080000:0x10000 bar2=io:0xE000:0x20 caps=pm,msi,pcix@0xE4 "
           "driver=tambg unit=0 model=tamb bus=pcix bus_speed=2 bus_width=64\n"
           "function 0:6:0.1 vendor=0x7A4E device=0x0A04 subvendor=0x7A4E subdevice=0x0001 "
           "bar0=mem32:0xDC020000:0x20000 bar1=mem32:0xDC090000:0x10000 bar2=io:0xE020:0x20 caps=pm,msi,pcix@0xE4 "
           "driver=tambg unit=1 model=tamb bus=pcix bus_speed=2 bus_width=64\n";
}

// Builds the four components by asking the host for each, then turns what went wrong into refusals
// of the machine. The checks have to stay behind the Component calls, because the errors and the
// known models they look at come from that construction.
void InstallStandardComponents(EmuHost& host) {
    host.Component<EmuFirmwareTables>();
    host.Component<EmuPciBus>();
    host.Component<EmuBaseDrivers>();
    host.Component<EmuKopDriver>();
    // A value that a component refused while it was built refuses the machine.
    if (!host.Machine().Error.empty()) host.RefuseMachine(host.Machine().Error);
    // The bus was already built above; this call gets the same one back to look through its
    // functions.
    const EmuPciBus& bus = host.Component<EmuPciBus>();
    // Goes through each function, so an error kept in one description is found wherever its line
    // stands in the machine text.
    for (const auto& function : bus.Functions()) {
        // An empty ModelName is accepted: the default machine's host bridge line has no model key.
        if (!function->Desc.Error.empty()) host.RefuseMachine(function->Desc.Error);
        // Every model a line names is one the emulator has (all of them are known by now).
        if (!function->ModelName.empty() && !bus.KnowsModel(function->ModelName))
            host.RefuseMachine(function->Desc.Where + ": model=" + function->ModelName + ": no such model");
    }
}

}  // namespace emu

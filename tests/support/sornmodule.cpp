/*
 * Describes a PF and a VF as machine lines and opens one of them on an emulated host. Open takes
 * the lines as text and its bus argument picks the function: 3 for the PF, 4 for the VF. The VF's
 * line refers to the PF by location, so the PF's line must be present too. Close releases the
 * adapter before it ends the OS layer and the host.
 */
#include "support/sornmodule.h"

#include <cstdio>

#include "emupci.h"

std::string SornModuleTest::PfLine(const std::string& keys) {
    char line[400];
    std::snprintf(line, sizeof(line),
                  "function 0:3:0.0 vendor=0x7A4E device=0x%04X subvendor=0x7A4E subdevice=0x0001 model=sorn "
                  "bar0=mem32:0x%llX:0x400000 bar1=mem32:0x%llX:0x2000 bar2=mem32:0x%llX:0x4000000 "
                  "caps=pm,pcie@0x70,msix@0xB0",
                  kSornPfDevice, static_cast<unsigned long long>(kSornRegisterBase),
                  static_cast<unsigned long long>(kSornMsixBase), static_cast<unsigned long long>(kSornGlobalBase));
    return std::string(line) + (keys.empty() ? "" : " " + keys) + "\n";
}

std::string SornModuleTest::VfLine(const std::string& keys) {
    char line[400];
    // The VF's windows lie clear of the PF's: the PF's bar2 takes 0x4000000 bytes from 0xC0000000,
    // so it ends just below 0xC4000000, where the VF's begins.
    std::snprintf(line, sizeof(line),
                  "function 0:4:0.0 vendor=0x7A4E device=0x%04X model=sorn pf=3:0.0 vf_index=0 "
                  "bar0=mem32:0x%llX:0x400000 bar1=mem32:0x%llX:0x2000 bar2=mem32:0x%llX:0x4000000 "
                  "caps=pcie@0x70,msix@0xB0",
                  kSornVfDevice, static_cast<unsigned long long>(kSornVfRegisterBase),
                  static_cast<unsigned long long>(kSornVfMsixBase), static_cast<unsigned long long>(kSornVfGlobalBase));
    return std::string(line) + (keys.empty() ? "" : " " + keys) + "\n";
}

uint32_t SornModuleTest::Open(const std::string& lines, uint32_t init_flags, uint32_t bus) {
    Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + lines);
    const uint32_t os = KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK);
    if (os != KOP_SUCCESS) return os;
    // A baseline for tests that compare mappings; Close does not check it.
    MappingsBeforeOpen = Mappings();
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, bus, 0, 0);
    const uint32_t status = KopInitializeAdapter(location, nullptr, &Handle, init_flags);
    if (status != KOP_SUCCESS) Handle = nullptr;
    return status;
}

void SornModuleTest::Close() {
    // Makes a repeated Close harmless, such as TearDown's after a test's own.
    if (!Host) return;
    if (Handle != nullptr) {
        EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        Handle = nullptr;
    }
    KopExitOs();
    _KopResetDebugState();
    Host.reset();
}

emu::EmuSornModel& SornModuleTest::Model(uint32_t bus) {
    // The bus must be one whose line was given to Open, since the result of Find is used directly.
    return static_cast<emu::EmuSornModel&>(*Host->host().Component<emu::EmuPciBus>().Find(0, bus, 0, 0)->Model);
}

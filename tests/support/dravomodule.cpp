/*
 * Turns a test's options into a host description, starts the OS layer on it and opens the adapter
 * through the module's own path. The Rings option decides two things that must match: whether the
 * host has the kernel support driver loaded, and whether the OS layer starts with it or
 * driverless. The open answers the first failing status, and closing copes with a partly finished
 * open.
 */
#include "support/dravomodule.h"

#include <cstdio>

#include "devices/dravo/dravostate.h"
#include "emupci.h"

std::string DravoModuleTest::FunctionLine(const ModuleOpen& open) {
    // The register BAR holds at least the generation's register window (Ruvik maps 0x100000 bytes).
    const emu::EmuDravoVariant* variant = emu::DravoVariantOfDevice(open.Device);
    uint32_t window = variant != nullptr && variant->WindowBytes > 0x40000 ? variant->WindowBytes : 0x40000;
    // A size given by the test replaces the computed one outright, even below the 0x40000 minimum;
    // 0x400000, for example, leaves room for flash behind the registers.
    if (open.Bar0Bytes != 0) window = open.Bar0Bytes;
    char line[320];
    std::snprintf(line, sizeof(line),
                  "function 0:3:0.%u vendor=0x7A4E device=0x%04X subvendor=0x7A4E subdevice=0x0001 revision=1 "
                  "model=dravo bar0=mem32:0x%llX:0x%X bar1=mem32:0x%llX:0x%X%s caps=pm,msi,msix,pcie",
                  static_cast<unsigned>(open.Function), open.Device, static_cast<unsigned long long>(kDravoWindowBase), window,
                  static_cast<unsigned long long>(kDravoMsixBase), open.Bar1Bytes, open.IoBar ? " bar2=io:0xE000:32" : "");
    // The generations after olvan carry the SR-IOV capability (a line's own sriov= key wins).
    const bool sriov = open.Sriov && variant != nullptr && !variant->Vf && variant->Generation != emu::EmuDravoGeneration::Olvan;
    return std::string(line) + (sriov ? " sriov=64" : "") + (open.Keys.empty() ? "" : " " + open.Keys);
}

uint32_t DravoModuleTest::OpenModule(const ModuleOpen& open) {
    Host = std::make_unique<TestHost>(std::string(open.Rings ? "machine pyx_driver=loaded\n" : "") +
                                      FunctionLine(open) + "\n");
    // Set before the OS layer starts, so that its start already runs with these values.
    for (const auto& [name, value] : open.Environment) Host->host().Environment[name] = value;
    const uint32_t os =
        KopInitializeOsEx(KOP_INIT_OS_QUIET | (open.Rings ? KOP_INIT_OS_SKIP_VERSION_CHECK : KOP_INIT_OS_DRIVERLESS));
    if (os != KOP_SUCCESS) return os;
    // These globals outlive a single host, so a count left by an earlier test would carry over
    // into this one.
    Global_BaseDriverReadTransactionInProgress = 0;
    Global_BaseDriverWriteTransactionInProgress = 0;
    MappingsBeforeOpen = Host->host().MappingCount();
    if (open.DebugMask != 0) {
        const uint32_t log = KopOpenDebugLogFile(kDravoModuleLog);
        if (log != KOP_SUCCESS) return log;
        KopSetDebugPrintMask(open.DebugMask);
    }
    KOP_DEVICE_LOCATION location{};
    // Kept before the open, so Model() finds the device even when the open fails.
    Function = open.Function;
    location.Packed = KopMakePackedLocation(0, 3, 0, open.Function);
    const uint32_t status = KopInitializeAdapter(location, nullptr, &Handle, open.InitFlags);
    // A null handle tells CloseModule that there is nothing to release.
    if (status != KOP_SUCCESS) Handle = nullptr;
    return status;
}

std::string DravoModuleTest::DebugLog() {
    KopCloseDebugLogFile();
    KopSetDebugPrintMask(0);
    return Host->host().FileContents(kDravoModuleLog);
}

void DravoModuleTest::CloseModule() {
    if (!Host) return;
    if (Handle != nullptr) {
        EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        Handle = nullptr;
    }
    KopExitOs();
    _KopResetDebugState();
    // The host goes last, because the release and KopExitOs still run on it.
    Host.reset();
}

emu::EmuDravoModel& DravoModuleTest::Model() {
    return static_cast<emu::EmuDravoModel&>(*Host->host().Component<emu::EmuPciBus>().Find(0, 3, 0, Function)->Model);
}

/*
 * Builds an emulated machine with one vesk function, opens that function through the KOP library
 * and tears everything down again. Line formats the machine text, Open hands it to OpenLines, and
 * OpenLines leaves Host and Handle set for the test body. Close undoes this in reverse order.
 */
#include "support/veskmodule.h"

#include <cstdio>

#include "emupci.h"

std::string VeskModuleTest::Line(const std::string& keys, uint16_t device, bool io) {
    char line[400];
    std::snprintf(line, sizeof(line),
                  "function 0:5:0.0 vendor=0x7A4E device=0x%04X model=vesk bar0=mem32:0x%llX:0x20000 "
                  "bar1=mem32:0x%llX:0x80000%s",
                  device, static_cast<unsigned long long>(kVeskRegisterBase),
                  static_cast<unsigned long long>(kVeskFlashBase), io ? " bar2=io:0xE000:0x20" : "");
    return std::string(line) + (keys.empty() ? "" : " " + keys) + "\n";
}

uint32_t VeskModuleTest::Open(const std::string& keys, uint32_t init_flags, uint16_t device, bool io) {
    return OpenLines(Line(keys, device, io), init_flags);
}

uint32_t VeskModuleTest::OpenLines(const std::string& lines, uint32_t init_flags) {
    Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + lines);
    const uint32_t os = KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK);
    if (os != KOP_SUCCESS) return os;
    // Counted after the OS layer starts and before the adapter opens, so that a test can tell the
    // open's own mappings apart.
    MappingsBeforeOpen = Mappings();
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, 5, 0, 0);
    const uint32_t status = KopInitializeAdapter(location, nullptr, &Handle, init_flags);
    if (status != KOP_SUCCESS) Handle = nullptr;
    return status;
}

// Without a host this does nothing, so a test may close early and TearDown can still call it.
void VeskModuleTest::Close() {
    if (!Host) return;
    if (Handle != nullptr) {
        EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        Handle = nullptr;
    }
    KopExitOs();
    _KopResetDebugState();
    Host.reset();
}

emu::EmuVeskModel& VeskModuleTest::Model() {
    return static_cast<emu::EmuVeskModel&>(*Host->host().Component<emu::EmuPciBus>().Find(0, 5, 0, 0)->Model);
}

/*
 * Places both ports of one controller on an emulated host and opens one or both of them as
 * separate adapters. Open creates the host and starts the OS layer, so it must come before
 * OpenSecond, which adds an adapter to that same host. Close releases the open handles, Second
 * before Handle, and then ends the OS layer and the host.
 */
#include "support/pellmodule.h"

#include <cstdio>

#include "emupci.h"

std::string PellModuleTest::PortLine(uint32_t port, const std::string& keys) {
    char line[300];
    std::snprintf(line, sizeof(line),
                  "function 0:3:0.%u vendor=0x7A4F device=0x%04X subvendor=0x7A4F subdevice=0x0001 model=pell "
                  "bar0=mem32:0x%llX:0x1000",
                  port, kPellDevice, static_cast<unsigned long long>(port == 0 ? kPellPort0Base : kPellPort1Base));
    // Port 1 with keys "a=1" ends in "bar0=mem32:0xF0010000:0x1000 a=1"; without keys no trailing
    // space is left.
    return std::string(line) + (keys.empty() ? "" : " " + keys) + "\n";
}

uint32_t PellModuleTest::Open(const std::string& keys, uint32_t port, uint32_t init_flags,
                              const std::string& port1_keys) {
    Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + PortLine(0, keys) + PortLine(1, port1_keys));
    const uint32_t os = KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK);
    if (os != KOP_SUCCESS) return os;
    MappingsBeforeOpen = Host->host().MappingCount();
    KOP_DEVICE_LOCATION location{};
    // The port number is the PCI function number, so port 1 is 0:3:0.1, as in PortLine.
    location.Packed = KopMakePackedLocation(0, 3, 0, port);
    const uint32_t status = KopInitializeAdapter(location, nullptr, &Handle, init_flags);
    if (status != KOP_SUCCESS) Handle = nullptr;
    return status;
}

uint32_t PellModuleTest::OpenSecond(uint32_t port, uint32_t init_flags) {
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, 3, 0, port);
    const uint32_t status = KopInitializeAdapter(location, nullptr, &Second, init_flags);
    // Null after a failure, so Close does not release it.
    if (status != KOP_SUCCESS) Second = nullptr;
    return status;
}

void PellModuleTest::Close() {
    if (!Host) return;
    for (KOP_ADAPTER_HANDLE* handle : {&Second, &Handle}) {
        if (*handle != nullptr) {
            EXPECT_EQ(KopReleaseAdapter(*handle), KOP_SUCCESS);
        }
        *handle = nullptr;
    }
    KopExitOs();
    _KopResetDebugState();
    Host.reset();
}

emu::EmuPellModel& PellModuleTest::Model(uint32_t port) {
    // Valid only while Host exists; the cast relies on both lines saying model=pell.
    return static_cast<emu::EmuPellModel&>(*Host->host().Component<emu::EmuPciBus>().Find(0, 3, 0, port)->Model);
}

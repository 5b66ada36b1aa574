// A fixture for the 10G module's own open: one emulated "model=dravo" function at 0:3:0.0 (or another
// function number) opened through KopInitializeAdapter and adapter module 3 itself. The physical
// functions of the generations after olvan carry the SR-IOV capability (sriov=64).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "../../adapters/module3/dravo_i.h"
#include "devices/dravo/dravomodel.h"
#include "kop.h"
#include "support/testhost.h"

constexpr uint16_t kDravoTovikDevice = 0x3042;  // Tovik SFP+
constexpr uint16_t kDravoSarvoDevice = 0x3062;  // Sarvo SFP+
constexpr uint16_t kDravoTovikVfDevice = 0x3048;
constexpr uint64_t kDravoWindowBase = 0xF0000000;
constexpr uint64_t kDravoMsixBase = 0xF1000000;
constexpr uint16_t kDravoIoBase = 0xE000;
constexpr const char* kDravoModuleLog = "module.log";

class DravoModuleTest : public ::testing::Test {
protected:
    struct ModuleOpen {
        uint16_t Device = kDravoTovikDevice;
        uint8_t Function = 0;  // the PCI function of 0:3:0.F
        std::string Keys;  // keys added to the function line
        bool Sriov = true;  // the generations after olvan carry the SR-IOV capability (sriov=64)
        bool IoBar = false;  // the function has an I/O BAR at kDravoIoBase
        uint32_t Bar0Bytes = 0;       // BAR 0's size (0: the register window, at least 0x40000)
        uint32_t Bar1Bytes = 0x4000;  // BAR 1's size (the MSI-X table; olvan's flash window)
        // Kernel-support-driver mode; otherwise driverless.
        bool Rings = true;
        uint32_t InitFlags = KOP_INIT_EEPROM | KOP_INIT_FLASH;
        std::map<std::string, std::string> Environment;  // the process environment the library sees
        uint32_t DebugMask = 0;  // when set, the open's debug lines of these categories go to kDravoModuleLog
    };

    // The function line of 0:3:0.0, without the end of line.
    static std::string FunctionLine(const ModuleOpen& open);
    // Builds the host, starts the OS layer and opens the adapter; answers the open's status (the
    // handle is null after a failed open).
    uint32_t OpenModule(const ModuleOpen& open);
    // Everything the debug log took since the open (closed and its mask cleared first): the lines
    // with their prefixes, the unprefixed prints as they stand.
    std::string DebugLog();
    // Releases the adapter if it is open, and leaves the OS layer and the host.
    void CloseModule();
    void TearDown() override { CloseModule(); }

    KopDravoFamilyState* State() { return _KopDravoGetFamilyState(Handle); }
    emu::EmuDravoModel& Model();
    uint64_t Now() { return Host->host().NowNanoseconds(); }

    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
    int MappingsBeforeOpen = 0;  // the host's mappings once the OS layer is up
    uint8_t Function = 0;        // the opened function's number
};

// A fixture for the tests of the 40G family's shared code and firmware roads: the test family
// serves module 5 and opens the emulated "model=brak" function at 0:3:0.0, and a 40G family state
// hangs on the handle with its hardware record filled by hand (PF 0 of a first-generation port,
// 32-entry rings of 4 KiB buffers), so the shared code runs against the device model.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "../../adapters/module5/brak_i.h"
#include "devices/brak/brakmodel.h"
#include "kop.h"
#include "support/testfamily.h"
#include "support/testhost.h"

constexpr uint32_t kBrakModule = 5;
constexpr uint16_t kBrakDeviceId = 0x2000;
constexpr uint32_t kBrakWindow = 0x400000;
// The function line of the adapter at 0:3:0.0, without the end of line (keys may follow).
constexpr const char* kBrakFunction =
    "function 0:3:0.0 vendor=0x7A4E device=0x2000 subvendor=0x7A4E subdevice=0x0001 revision=1 model=brak "
    "bar0=mem64p:0xF0000000:0x800000 bar3=mem64p:0xF1000000:0x8000 caps=pm,msi,msix,pcie driver=brakd unit=0";

class BrakAdapterTest : public ::testing::Test {
protected:
    struct BrakOpen {
        std::string Keys;  // keys added to the function line
        // The rings in DMA memory (kernel support driver mode); otherwise driverless, where every
        // command takes the base driver's road.
        bool Rings = true;
        bool Tools = true;  // the tools register set; otherwise the PF set
        uint32_t InitFlags = KOP_INIT_EEPROM | KOP_INIT_FLASH;
    };

    // Opens 0:3:0.0 and hangs the 40G state on the handle; the queue is not brought up.
    void OpenBrak(const BrakOpen& open);
    // Takes the rings down if they are up, puts the test family's state back, releases the
    // adapter and leaves the OS layer and the host.
    void CloseBrak();
    void TearDown() override { CloseBrak(); }

    brak_hw& Hw() { return State->Hw; }
    emu::EmuBrakModel& Model();
    emu::EmuBrakAdapter& Adapter() { return Model().Adapter(); }
    uint32_t Commands(uint16_t opcode) { return Adapter().CommandCounts[opcode]; }
    uint64_t Now() { return Host->host().NowNanoseconds(); }

    TestFamilyModule Family{kBrakModule};
    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
    std::unique_ptr<KopBrakFamilyState> State;
    void* TestState = nullptr;  // the test family's own state, put back before the release
};

// A fixture for the 40G module's own open: the function at 0:3:0.0 (kBrakFunction) opened
// through KopInitializeAdapter and adapter module 5 itself.
class BrakModuleTest : public ::testing::Test {
protected:
    struct ModuleOpen {
        std::string Keys;   // keys added to the function line
        std::string Extra;  // further machine lines (other functions, after 0:3:0.0)
        // Kernel-support-driver mode (the rings in DMA memory); otherwise driverless.
        bool Rings = true;
        uint32_t InitFlags = KOP_INIT_EEPROM | KOP_INIT_FLASH;
        std::string Function = kBrakFunction;  // the function line of 0:3:0.0, without the end of line
        uint8_t FunctionNumber = 0;  // the function opened (and Model()'s): its PF, and port PF & 3
    };

    // Builds the host, starts the OS layer and opens the adapter; answers the open's status (the
    // handle is null after a failed open).
    uint32_t OpenModule(const ModuleOpen& open);
    // Releases the adapter if it is open, and leaves the OS layer and the host.
    void CloseModule();
    void TearDown() override { CloseModule(); }

    KopBrakFamilyState* State() { return _KopBrakState(Handle); }
    brak_hw& Hw() { return State()->Hw; }  // the hardware record the open filled
    uint64_t Now() { return Host->host().NowNanoseconds(); }
    emu::EmuBrakModel& Model();
    emu::EmuBrakAdapter& Adapter() { return Model().Adapter(); }
    uint32_t Commands(uint16_t opcode) { return Adapter().CommandCounts[opcode]; }

    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
    uint8_t OpenedFunction = 0;
};

// Fixtures for the gigabit family's tests on the emulated "model=tamb" function at 0:3:0.0 (a
// copper tula port, kTambFunction):
// - TambAdapterTest: the test family serves module 0 and opens the function; a gigabit family state
//   hangs on the handle with its hardware record filled by hand (the handle, the register window, the
//   I/O base, the PCI identity, the MAC type of the device's row, PHY address 1, LAN function 0), so
//   the shared code runs against the device model through the handle's register slots.
// - TambModuleTest: the function opened through KopInitializeAdapter and adapter module 0 itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../../adapters/module0/tamb_i.h"
#include "devices/tamb/tambmodel.h"
#include "kop.h"
#include "support/testfamily.h"
#include "support/testhost.h"

constexpr uint32_t kTambModule = 0;
constexpr uint16_t kTambDeviceId = 0x0A04;  // a tula copper port: MAC type 4, MAC id 7
constexpr uint32_t kTambWindow = 0x20000;
constexpr uint32_t kTambIoBase = 0xE000;
// The function line of the adapter at 0:3:0.0, without the end of line (keys may follow): BAR 0
// the register window, BAR 1 the flash, BAR 2 the I/O ports; the PCI-X capability where the family
// reads it.
constexpr const char* kTambFunction =
    "function 0:3:0.0 vendor=0x7A4E device=0x0A04 subvendor=0x7A4E subdevice=0x0001 revision=1 model=tamb "
    "bar0=mem32:0xF0000000:0x20000 bar1=mem32:0xF0100000:0x10000 bar2=io:0xE000:0x20 caps=pm,msi,pcix@0xE4 "
    "driver=tambg unit=0";

// kTambFunction with another device ID (the MAC id follows it).
std::string TambFunctionOf(uint16_t device);

// A link reset of an opened port into loopback `mode` at a forced speed and duplex (auto-negotiation
// off); answers the reset's status.
uint32_t TambResetLinkForced(KOP_ADAPTER_HANDLE handle, uint32_t mode, uint32_t speed);

class TambAdapterTest : public ::testing::Test {
protected:
    struct TambOpen {
        std::string Keys;  // keys added to the function line
        uint32_t InitFlags = 0;
        uint16_t DeviceId = kTambDeviceId;  // the line's device ID (the test family accepts it)
    };

    // Opens 0:3:0.0 and hangs the gigabit state on the handle.
    void OpenTamb(const TambOpen& open);
    // Puts the test family's state back, releases the adapter and leaves the OS layer and the host.
    void CloseTamb();
    void TearDown() override { CloseTamb(); }

    mell_hw& Hw() { return State->hw; }
    emu::EmuTambModel& Model();
    uint64_t Now() { return Host->host().NowNanoseconds(); }

    TestFamilyModule Family{kTambModule};
    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
    std::unique_ptr<KopTambFamilyState> State;
    void* TestState = nullptr;  // the test family's own state, put back before the release
};

// Puts a recorder in the NVM acquire slot of `hw`: each lock taken first notes how many EERD
// commands the model had carried out (where a chunked transfer stood), then runs `acquire`. The
// notes go to `notes`, which must outlive the recorder's use.
void TambNoteEerdAtNvmLock(mell_hw& hw, emu::EmuTambModel& model, mell_result (*acquire)(mell_hw*),
                           std::vector<uint32_t>* notes);

class TambModuleTest : public ::testing::Test {
protected:
    struct ModuleOpen {
        std::string Keys;   // keys added to the function line
        std::string Extra;  // further machine lines (other functions, after 0:3:0.0)
        uint32_t InitFlags = 0;
        std::string Function = kTambFunction;  // the function line of 0:3:0.0, without the end of line
        bool Driver = false;  // the kernel support driver is loaded (transmit and receive need it)
    };

    // Builds the host, starts the OS layer driverless and opens the adapter; answers the open's
    // status (the handle is null after a failed open).
    uint32_t OpenModule(const ModuleOpen& open);
    // Releases the adapter if it is open, and leaves the OS layer and the host.
    void CloseModule();
    void TearDown() override { CloseModule(); }

    KopTambFamilyState* State() { return _KopTambGetFamilyState(Handle); }
    emu::EmuTambModel& Model();

    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
};

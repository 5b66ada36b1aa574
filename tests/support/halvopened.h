// A fixture for the 100G module's operations through the public API: the emulated 100G adapter
// ("model=halv") opened by KopInitializeAdapter, and its device model at hand.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../adapters/module7/halv_i.h"
#include "devices/halv/halvmodel.h"
#include "emupci.h"
#include "kop.h"
#include "support/testhost.h"

// The utility's flags: shadow RAM and flash, registers through the base driver (tools mode).
constexpr uint32_t kHalvOpenedToolFlags = 0x60002800;

// One function of the adapter at 0:3:0.pf; revision 0 carries the tools rings.
inline std::string HalvOpenedFunction(uint32_t pf, const std::string& keys = "", uint32_t revision = 1) {
    return "function 0:3:0." + std::to_string(pf) +
           " vendor=0x7A4E device=0x1000 subvendor=0x7A4E subdevice=0x0001 revision=" + std::to_string(revision) +
           " model=halv bar0=mem64p:0x" +
           std::to_string(8 + pf * 2) + "0000000:0x2000000 caps=pm,msi,msix,pcie driver=halv unit=" +
           std::to_string(pf) + (keys.empty() ? "" : " " + keys) + "\n";
}

class HalvOpenedTest : public ::testing::Test {
protected:
    // Starts the host with the machine text and opens 0:3:0.0 with the flags.
    void Open(uint32_t flags = kHalvOpenedToolFlags, const std::string& machine = HalvOpenedFunction(0),
              bool kernel = false) {
        Host = std::make_unique<TestHost>(std::string(kernel ? "machine pyx_driver=loaded\n" : "") + machine);
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | (kernel ? KOP_INIT_OS_SKIP_VERSION_CHECK : KOP_INIT_OS_DRIVERLESS)),
                  KOP_SUCCESS);
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        ASSERT_EQ(KopInitializeAdapter(location, nullptr, &Handle, flags), KOP_SUCCESS);
    }
    void TearDown() override {
        if (Handle != nullptr) {
            EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        }
        Handle = nullptr;
        if (!Host) return;
        KopExitOs();
        _KopResetDebugState();
        Host.reset();
    }
    emu::EmuHalvModel& Model(uint32_t pf = 0) {
        return static_cast<emu::EmuHalvModel&>(*Host->host().Component<emu::EmuPciBus>().Find(0, 3, 0, pf)->Model);
    }
    emu::EmuHalvAdapter& Adapter() { return Model().Adapter(); }
    halv_hw& Hw() { return _KopHalvGetFamilyState(Handle)->Hw; }

    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
};

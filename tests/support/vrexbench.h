// A test fixture with the test device at 0:3:0.0 opened through the diagnostics library on the
// test family, with the test family's diagnostics table (support/vrexfiller.h).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "emukopdriver.h"
#include "emupci.h"
#include "kop.h"
#include "support/datafamily.h"
#include "support/testfamily.h"
#include "support/testhost.h"
#include "support/vrexfiller.h"
#include "vrex.h"

class VrexBenchTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (List != nullptr) VrexFreeAdapterList(&List);
        if (Host) {
            // Rings, buffers and MSI/MSI-X pages went back with the adapter.
            if (Driver && ExpectDriverEmpty) {
                EXPECT_TRUE(H().Component<emu::EmuKopDriver>().Blocks().empty());
            }
            KopExitOs();
        }
        Filler.reset();
        Family.reset();
        Host.reset();
    }

    // The device with these function keys (and further machine lines), opened with its data path in
    // kernel-support-driver mode, or driverless with only its diagnostics slots, on adapter module
    // `module`.
    void Open(const std::string& keys = "", bool driver = true, uint32_t module = 5, const std::string& more = "") {
        Driver = driver;
        // Driverless, the access layer goes through the network driver attached to the function.
        std::string machine = driver ? "machine pyx_driver=loaded\n" : "";
        machine += "function 0:3:0.0 vendor=0x7A4E device=0x0E57 model=test bar0=mem32:0xF0000000:0x10000 " +
                   std::string(driver ? "" : "driver=brakd ") + keys + "\n" + more;
        Host = std::make_unique<TestHost>(machine);
        Family = std::make_unique<TestFamilyModule>(module);
        Family->Config().WindowSize = kDataFamilyWindowSize;
        Family->Config().DataPath = driver;
        Family->Config().DiagSlots = !driver;
        Filler = std::make_unique<VrexFillerModule>(module);
        if (driver) {
            ASSERT_NO_FATAL_FAILURE(StartTestFamilyDriverMode());
        } else {
            ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_DRIVERLESS), KOP_SUCCESS);
        }
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        uint64_t halves[2] = {};
        std::memcpy(halves, &location, sizeof(halves));
        Node = VrexAddAdapterToList(&List, halves[0], halves[1], nullptr, 0, 0);
        ASSERT_NE(Node, nullptr);
        // Transmit and receive resources need the kernel support driver.
        ASSERT_EQ(VrexInitializeAdapter(driver ? VREX_INIT_TXRX | VREX_INIT_READS_MAC_ADDRESS : 0, Node), KOP_SUCCESS);
    }

    emu::EmuHost& H() { return Host->host(); }

    std::unique_ptr<TestHost> Host;
    std::unique_ptr<TestFamilyModule> Family;
    std::unique_ptr<VrexFillerModule> Filler;
    VREX_ADAPTER_NODE* List = nullptr;
    VREX_ADAPTER_NODE* Node = nullptr;
    bool Driver = true;
    bool ExpectDriverEmpty = false;  // the kernel support driver holds no block at the end
};

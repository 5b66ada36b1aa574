// A fixture for the tests of the 100G family's shared code: the test family serves module 7 and
// opens the emulated "model=halv" function at 0:3:0.0, and a 100G family state hangs on the handle
// with its hardware record filled for tools mode, so the shared code runs against the device model.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "../../adapters/module7/halv_i.h"
#include "../../adapters/module7/halv_switch.h"
#include "devices/halv/halvmodel.h"
#include "kop.h"
#include "support/testfamily.h"
#include "support/testhost.h"

constexpr uint32_t kHalvModule = 7;
constexpr uint16_t kHalvDeviceId = 0x1000;
constexpr uint32_t kHalvWindow = 0x800000;
// The function line of the adapter at 0:3:0.0, without the end of line (keys may follow).
constexpr const char* kHalvFunction =
    "function 0:3:0.0 vendor=0x7A4E device=0x1000 subvendor=0x7A4E subdevice=0x0001 revision=1 model=halv "
    "bar0=mem64p:0xF0000000:0x2000000 caps=pm,msi,msix,pcie driver=halv unit=0";

class HalvAdapterTest : public ::testing::Test {
protected:
    // What differs between the opens.
    struct HalvOpen {
        std::string Functions;  // the function lines of the machine
        // The tools queue in the register mailbox; otherwise on the DMA ring, in kernel support
        // driver mode (which the ring copies need).
        bool Csr = true;
        void (*FillSlots)(KOP_ADAPTER_HANDLE) = nullptr;
        uint16_t DeviceId = kHalvDeviceId;
        // Every debug category on, and the control queues sized at 32 entries of 4 KiB buffers.
        bool Queues = true;
    };

    // Opens 0:3:0.0 in tools mode and hangs the 100G state on the handle.
    void OpenHalv(const HalvOpen& open);
    // Stops the admin rings if they run, puts the test family's state back, releases the adapter
    // and leaves the OS layer and the host.
    void CloseHalv();
    void TearDown() override { CloseHalv(); }

    halv_hw& Hw() { return State->Hw; }
    emu::EmuHalvModel& Model();
    emu::EmuHalvAdapter& Adapter() { return Model().Adapter(); }
    uint32_t Commands(uint16_t opcode) { return Adapter().CommandCounts[opcode]; }
    uint64_t Now() { return Host->host().NowNanoseconds(); }

    TestFamilyModule Family{kHalvModule};
    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
    std::unique_ptr<KopHalvFamilyState> State;
    void* TestState = nullptr;  // the test family's own state, put back before the release
};

// A filter of a VSI handle forwarding to it: the MAC address first:1B:21:00:00:last, or a VLAN.
inline halv_fltr_info HalvMacFilter(uint16_t handle, uint8_t first, uint8_t last = 0x01) {
    halv_fltr_info f{};
    f.lkup_type = HALV_SW_LKUP_MAC;
    f.fltr_act = HALV_FWD_TO_VSI;
    f.src_id = HALV_SRC_ID_VSI;
    f.vsi_handle = handle;
    const uint8_t mac[6] = {first, 0x1B, 0x21, 0x00, 0x00, last};
    std::memcpy(f.l_data, mac, sizeof(mac));
    return f;
}
inline halv_fltr_info HalvVlanFilter(uint16_t handle, uint16_t vlan_id) {
    halv_fltr_info f{};
    f.lkup_type = HALV_SW_LKUP_VLAN;
    f.fltr_act = HALV_FWD_TO_VSI;
    f.src_id = HALV_SRC_ID_VSI;
    f.vsi_handle = handle;
    std::memcpy(f.l_data, &vlan_id, sizeof(vlan_id));
    return f;
}

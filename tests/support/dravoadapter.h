// A fixture for the tests of the 10G family's shared code: the test family serves module 3 and opens
// the emulated "model=dravo" function at 0:6:0.0 with the device core (so the register, configuration
// and delay hooks work before the family's own open exists), and hands out a zeroed dravo_hw with
// reg_base, adapter_handle, the PCI identity and the revision set, as the family's open prepares it.
// The function line's keys come from the test; the device ID picks the generation (Tovik by default).
//
// The record is the fixture's own: the family state (KopDravoFamilyState, whose first member is the
// record) is not hung on the handle yet. A test that needs it there sets Handle->FamilyState itself
// and gives the test family's state back before the release (TestState), as BrakAdapterTest does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "../../adapters/module3/dravo_type.h"
#include "devices/dravo/dravomodel.h"
#include "kop.h"
#include "support/testfamily.h"
#include "support/testhost.h"

constexpr uint32_t kDravoModule = 3;
constexpr uint16_t kDravoTovikDeviceId = 0x3040;
constexpr uint16_t kDravoSarvoDeviceId = 0x3062;

class DravoAdapterTest : public ::testing::Test {
protected:
    struct DravoOpen {
        std::string Keys;  // keys added to the function line
        uint16_t DeviceId = kDravoTovikDeviceId;
        uint8_t Revision = 0;
        uint32_t InitFlags = 0;
    };

    // Builds the host with the one 10G function, opens it and prepares the record.
    void OpenDravo(const DravoOpen& open);
    // Releases the adapter and leaves the OS layer and the host.
    void CloseDravo();
    void TearDown() override { CloseDravo(); }

    dravo_hw& Hw() { return *Record; }
    emu::EmuDravoModel& Model();
    emu::EmuDravoAdapter& Adapter() { return Model().Adapter(); }
    uint64_t Now() { return Host->host().NowNanoseconds(); }

    TestFamilyModule Family{kDravoModule};
    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
    std::unique_ptr<dravo_hw> Record;
    void* TestState = nullptr;  // the test family's own state on the handle
};

/*
 * Builds an emulated host with one 10G function, opens it through the test family and fills a
 * separate hardware record from the resulting handle. The variant found by device ID gives its
 * window size to both the function line and the family's configuration, so the two agree. Closing
 * undoes the steps and ends by dropping the host, which is also the mark that makes a second close
 * return at once.
 */
#include "support/dravoadapter.h"

#include <cstdio>

#include "emupci.h"

namespace {

// The function line of 0:6:0.0: its register window by generation, the MSI-X table in the second
// memory BAR, I/O ports, and the capabilities where the family reads them.
std::string DravoFunctionLine(uint16_t device_id, uint8_t revision, uint32_t window, const std::string& keys) {
    char line[512];
    std::snprintf(line, sizeof(line),
                  "function 0:6:0.0 vendor=0x7A4E device=0x%04X subvendor=0x7A4E subdevice=0x0001 revision=%u "
                  "bar0=mem32:0xC0000000:0x%X bar2=mem32:0xC0800000:0x4000 bar4=io:0xE000:0x20 "
                  "caps=pm,msi@0x50,msix@0x70,pcie@0xA0 model=dravo driver=dravo unit=0 %s\n",
                  device_id, revision, window, keys.c_str());
    return line;
}

}  // namespace

void DravoAdapterTest::OpenDravo(const DravoOpen& open) {
    const emu::EmuDravoVariant* variant = emu::DravoVariantOfDevice(open.DeviceId);
    ASSERT_NE(variant, nullptr) << "no 10G device ID: " << open.DeviceId;
    Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" +
                                      DravoFunctionLine(open.DeviceId, open.Revision, variant->WindowBytes, open.Keys));
    ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
    Family.Config().DeviceIds = {open.DeviceId};
    Family.Config().WindowSize = variant->WindowBytes;
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, 6, 0, 0);
    ASSERT_EQ(KopInitializeAdapter(location, nullptr, &Handle, open.InitFlags), KOP_SUCCESS);
    // Kept so that a test may hang another state on the handle; CloseDravo puts this one back.
    TestState = Handle->FamilyState;

    // The parentheses zero the record. It only borrows the handle and its register window, so it
    // is of use only until the release.
    Record = std::make_unique<dravo_hw>();
    dravo_hw& hw = *Record;
    hw.reg_base = reinterpret_cast<uint8_t*>(Handle->RegisterWindow);
    hw.adapter_handle = Handle;
    hw.vendor_id = KOP_MAKER_VENDOR_ID;
    hw.device_id = open.DeviceId;
    hw.subsystem_vendor_id = KOP_MAKER_VENDOR_ID;
    hw.subsystem_device_id = 0x0001;
    hw.revision_id = open.Revision;
}

void DravoAdapterTest::CloseDravo() {
    if (!Host) return;
    if (Handle != nullptr) {
        // The release must find the state the test family made at open, not one a test put in its
        // place.
        Handle->FamilyState = TestState;
        EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        Handle = nullptr;
    }
    Record.reset();
    KopExitOs();
    _KopResetDebugState();
    Host.reset();
}

emu::EmuDravoModel& DravoAdapterTest::Model() {
    return static_cast<emu::EmuDravoModel&>(*Host->host().Component<emu::EmuPciBus>().Find(0, 6, 0, 0)->Model);
}

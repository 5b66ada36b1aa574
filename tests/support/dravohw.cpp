#include "support/dravohw.h"

#include <cstdio>

#include "../../adapters/module3/dravo_api.h"
#include "../../adapters/module3/dravo_common.h"
#include "../../adapters/module3/dravo_phy.h"
#include "emupci.h"
#include "kopdeviceids.h"

void DravoHwTest::OpenHw(const HwOpen& open) {
    const bool olvan = open.Device == kDravoHwOlvan;
    std::string machine = "machine pyx_driver=loaded\n";
    for (uint32_t f = 0; f < 2; ++f) {
        char line[400];
        std::snprintf(line, sizeof(line),
                      "function 0:3:0.%u vendor=0x7A4E device=0x%04X subvendor=0x7A4E subdevice=0x0001 revision=1 "
                      "model=dravo bar0=mem64p:0x%X:0x100000 bar2=mem64p:0x%X:0x4000 caps=pm,%s,pcie@0xA0 ",
                      f, open.Device, 0xF0000000u + (f << 24), 0xF8000000u + (f << 24),
                      olvan ? "msi@0x48,msix@0x60" : "msi@0x50,msix@0x70");
        machine += line + open.Keys + "\n";
    }
    Host = std::make_unique<TestHost>(machine);
    ASSERT_EQ(Host->host().MachineError(), "");
    Family.Config().DeviceIds = {open.Device};
    Family.Config().WindowSize = 0x100000;
    Function = open.Function;
    ASSERT_NO_FATAL_FAILURE(StartTestFamilyDriverMode());
    ASSERT_NO_FATAL_FAILURE(OpenTestFamilyFunction(&Handle, open.Function, KOP_INIT_EEPROM));

    hw = dravo_hw{};
    hw.adapter_handle = Handle;
    hw.vendor_id = KOP_MAKER_VENDOR_ID;
    hw.device_id = open.Device;
    hw.revision_id = 1;
    ASSERT_EQ(dravo_set_mac_type(&hw), DRAVO_SUCCESS);
    ASSERT_EQ(dravo_init_phy_ops_generic(&hw), DRAVO_SUCCESS);
    ASSERT_EQ(dravo_init_ops_generic(&hw), DRAVO_SUCCESS);
    hw.mac.max_link_up_time = 90;
}

void DravoHwTest::TearDown() {
    if (!Host) return;
    if (Handle != nullptr) {
        EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        Handle = nullptr;
    }
    KopExitOs();
    Host.reset();
}

emu::EmuDravoModel& DravoHwTest::Model() {
    return static_cast<emu::EmuDravoModel&>(
        *Host->host().Component<emu::EmuPciBus>().Find(0, 3, 0, Function)->Model);
}

void DravoHwTest::SetConfigWord(uint32_t offset, uint16_t value) { emu::EmuPciBus::Poke(Model().Pci(), offset, 2, value); }

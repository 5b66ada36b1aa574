// The nerit generation's operation set against the emulated adapter: the open, reset and start
// through module 3 on revisions 0 and 2, the initialiser's slots and sizes, the MAC reset (reset bit
// by link state, the second reset, the saved link settings, the SAN address's receive entry), media
// type and physical layers, the analog core, the shared I2C bus of the QSFP port, the SFP module
// set-up, the firmware version check and the thermal sensor behind I2C.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../adapters/module3/dravo_api.h"
#include "../adapters/module3/dravo_common.h"
#include "../adapters/module3/dravo_common_bypass.h"
#include "../adapters/module3/dravo_common_devinfo.h"
#include "../adapters/module3/dravo_common_fc.h"
#include "../adapters/module3/dravo_common_filters.h"
#include "../adapters/module3/dravo_common_units.h"
#include "../adapters/module3/dravo_nerit.h"
#include "../adapters/module3/dravo_nerit_link.h"
#include "../adapters/module3/dravo_phy.h"
#include "../adapters/module3/dravo_osdep.h"
#include "../adapters/module3/dravo_tovik.h"
#include "devices/dravo/dravonerit.h"
#include "support/dravoadapter.h"
#include "support/dravomodule.h"

namespace dravo_nerit_test {

namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint16_t kNeritBackplane = 0x3020;
constexpr uint16_t kNeritSfp = 0x3027;
constexpr uint16_t kNeritCopper = 0x302D;
constexpr uint16_t kNeritQsfp = 0x302F;
constexpr uint16_t kNeritMultispeed = 0x3030;
constexpr uint16_t kNeritCx4 = 0x3031;
constexpr uint16_t kNeritFpga = 0x302C;
constexpr uint16_t kNeritPlain = 0x3032;

class DravoNeritTest : public DravoAdapterTest {
protected:
    void Open(const std::string& keys = "", uint16_t device = kNeritBackplane, uint8_t revision = 2) {
        CloseDravo();
        OpenDravo({.Keys = keys, .DeviceId = device, .Revision = revision});
        ASSERT_EQ(dravo_init_shared_code(&Hw()), DRAVO_SUCCESS);
    }
    emu::EmuDravoNerit& Nerit() { return emu::DravoNerit(Model()); }
    uint32_t Reg(uint32_t offset) { return Model().Peek(offset); }
};

class DravoNeritModuleTest : public DravoModuleTest {};

}  // namespace

// Revisions 0 and 2 of several nerit ports open through module 3, start with their revision's start
// and reset.
TEST_F(DravoNeritModuleTest, OpenStartAndReset_OnBothRevisions) {
    for (const uint16_t device : {kNeritBackplane, kNeritSfp, kNeritCopper, kNeritQsfp}) {
        for (const uint8_t revision : {0, 2}) {
            SCOPED_TRACE(testing::Message() << std::hex << device << " revision " << int{revision});
            ASSERT_EQ(OpenModule({.Device = device, .Keys = "revision=" + std::to_string(revision)}), KOP_SUCCESS);
            dravo_hw& hw = State()->hw;
            EXPECT_EQ(hw.mac.type, dravo_mac_nerit);
            EXPECT_EQ(hw.mac.ops.start_hw, revision == 0 ? dravo_start_hw_rev_0_nerit : dravo_start_hw_nerit);
            EXPECT_EQ(KopResetAdapter(Handle), KOP_SUCCESS);
            EXPECT_FALSE(hw.adapter_stopped);  // started again after the reset
            EXPECT_TRUE(hw.mac.saved_autoc_valid);
            EXPECT_EQ(hw.mac.num_rar_entries, 127u);  // the default image's SAN address is valid
            CloseModule();
        }
    }
}

TEST_F(DravoNeritTest, Initialiser_FillsSlotsAndSizes) {
    Open("fwsm=0x4");
    const dravo_hw& hw = Hw();
    EXPECT_EQ(hw.mac.ops.reset_hw, dravo_reset_hw_nerit);
    EXPECT_EQ(hw.mac.ops.start_hw, dravo_start_hw_nerit);
    EXPECT_EQ(hw.mac.ops.get_media_type, dravo_get_media_type_nerit);
    EXPECT_EQ(hw.mac.ops.read_analog_reg8, dravo_read_analog_reg8_nerit);
    EXPECT_EQ(hw.mac.ops.setup_sfp, dravo_setup_sfp_modules_nerit);
    EXPECT_EQ(hw.mac.ops.prot_autoc_write, prot_autoc_write_nerit);
    EXPECT_EQ(hw.mac.ops.get_link_capabilities, dravo_get_link_capabilities_nerit);
    EXPECT_EQ(hw.mac.ops.check_link, dravo_check_mac_link_generic);
    EXPECT_EQ(hw.mac.ops.setup_fc, dravo_setup_fc_generic);
    EXPECT_EQ(hw.mac.ops.get_thermal_sensor_data, dravo_get_thermal_sensor_data_generic);
    EXPECT_EQ(hw.mac.ops.bypass_rw, dravo_bypass_rw_generic);
    EXPECT_EQ(hw.mac.ops.get_wwn_prefix, dravo_get_wwn_prefix_generic);
    EXPECT_EQ(hw.phy.ops.identify, dravo_identify_phy_nerit);
    EXPECT_EQ(hw.phy.ops.init, dravo_init_phy_ops_nerit);
    EXPECT_EQ(hw.eeprom.ops.read, dravo_read_eeprom_nerit);
    EXPECT_EQ(hw.mac.num_rar_entries, 128u);
    EXPECT_EQ(hw.mac.rx_pb_size, 512u);
    EXPECT_EQ(hw.mac.max_tx_queues, 128u);
    EXPECT_TRUE(hw.mac.fw_mode_bits_set);
    EXPECT_FALSE(hw.mac.fpga_device);

    Open("", kNeritFpga, 0);
    EXPECT_TRUE(Hw().mac.fpga_device);
    EXPECT_FALSE(Hw().mac.fw_mode_bits_set);
    EXPECT_EQ(Hw().mac.ops.start_hw, dravo_start_hw_rev_0_nerit);
}

// The reset bit follows the link: the device reset while the link is up, the link reset while it is
// down or a full reset is asked for; a stuck primary disable runs the reset twice.
TEST_F(DravoNeritTest, Reset_ChoosesTheResetBitAndRepeatsAfterAPrimaryDisableFailure) {
    const struct {
        const char* keys;
        bool force_full;
        uint32_t resets, link_resets;
    } cases[] = {
        {"links=0x70000000", false, 1, 0},
        {"links=0", false, 1, 1},
        {"links=0x70000000", true, 1, 1},
        {"links=0x70000000 primary_disable=stuck:1", false, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        Open(c.keys);
        Hw().force_full_reset = c.force_full;
        const uint32_t before = Model().Resets, link_before = Model().LinkResets;
        EXPECT_EQ(dravo_reset_hw(&Hw()), DRAVO_SUCCESS);
        EXPECT_EQ(Model().Resets - before, c.resets);
        EXPECT_EQ(Model().LinkResets - link_before, c.link_resets);
        CloseDravo();
    }
}

// The first reset saves AUTOC and AUTOC2; a later reset writes a changed AUTOC back and restores the
// upper half of AUTOC2; bits 30:28 of AUTOC2 are cleared.
TEST_F(DravoNeritTest, Reset_SavesAndRestoresTheLinkSettings) {
    // The values the registers come back with after a reset.
    auto after_reset = [this](uint32_t autoc, uint32_t autoc2) {
        Model().Poke(DRAVO_AUTOC, autoc);
        Model().Poke(DRAVO_AUTOC2, autoc2);
        Model().Regs().KeepAsPowerOn();
    };
    Open();
    after_reset(0x0000A000, 0x70020000);
    ASSERT_EQ(dravo_reset_hw(&Hw()), DRAVO_SUCCESS);
    EXPECT_TRUE(Hw().mac.saved_autoc_valid);
    EXPECT_EQ(Hw().mac.saved_autoc, 0x0000A000u);
    EXPECT_EQ(Hw().mac.saved_autoc2, 0x00020000u);
    EXPECT_EQ(Reg(DRAVO_AUTOC2), 0x00020000u);

    after_reset(0x00004000, 0x00050003);
    ASSERT_EQ(dravo_reset_hw(&Hw()), DRAVO_SUCCESS);
    EXPECT_EQ(Reg(DRAVO_AUTOC) & ~0x1000u, 0x0000A000u);  // bit 12 restarts the pipeline
    EXPECT_EQ(Reg(DRAVO_AUTOC2), 0x00020003u);
}

// A valid SAN address takes the last receive-address entry; without one all 128 stay available.
TEST_F(DravoNeritTest, Reset_ReservesTheLastReceiveAddressForAValidSanAddress) {
    Open();
    ASSERT_EQ(dravo_reset_hw(&Hw()), DRAVO_SUCCESS);
    EXPECT_EQ(Hw().mac.num_rar_entries, 127u);
    EXPECT_EQ(Hw().mac.san_rar_index, 127u);
    EXPECT_EQ(Reg(DRAVO_RAL(127)), 0x06C9A000u);  // 00:A0:C9:06:00:80 (bus 6, device 0, port 0)
    EXPECT_EQ(Reg(DRAVO_RAH(127)), DRAVO_RAH_AV | 0x8000u);
    EXPECT_EQ(Hw().mac.wwnn_prefix, 0x1000);
    EXPECT_EQ(Hw().mac.wwpn_prefix, 0x2000);
    CloseDravo();

    Open();
    Adapter().SetWord(0x28, 0xFFFF);
    ASSERT_EQ(dravo_reset_hw(&Hw()), DRAVO_SUCCESS);
    EXPECT_EQ(Hw().mac.num_rar_entries, 128u);
    EXPECT_EQ(Reg(DRAVO_RAH(127)) & DRAVO_RAH_AV, 0u);
}

TEST_F(DravoNeritTest, MediaType_ByDeviceAndPhy) {
    const struct {
        uint16_t device;
        uint32_t media;
        bool multispeed;
    } cases[] = {
        {kNeritBackplane, DRAVO_MEDIA_BACKPLANE, false}, {kNeritSfp, DRAVO_MEDIA_FIBER, false},
        {kNeritFpga, DRAVO_MEDIA_FIBER, false},          {kNeritCopper, DRAVO_MEDIA_COPPER, false},
        {kNeritQsfp, DRAVO_MEDIA_FIBER_QSFP, false},     {kNeritMultispeed, DRAVO_MEDIA_FIBER_FIXED, true},
        {kNeritCx4, DRAVO_MEDIA_CX4, false},             {kNeritPlain, DRAVO_MEDIA_UNKNOWN, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        Open("", c.device);
        Hw().phy.multispeed_fiber = false;
        EXPECT_EQ(dravo_get_media_type(&Hw()), c.media);
        EXPECT_EQ(Hw().phy.multispeed_fiber, c.multispeed);
        Hw().phy.type = dravo_phy_tn;
        EXPECT_EQ(dravo_get_media_type(&Hw()), DRAVO_MEDIA_COPPER);
        CloseDravo();
    }
}

// Physical layers by the AUTOC link mode on a port without a PHY, and by the copper PHY's abilities.
TEST_F(DravoNeritTest, PhysicalLayer_ByLinkModeAndPhy) {
    const struct {
        uint32_t autoc, autoc2, layers;
    } cases[] = {
        {0x0000 | 0x200, 0, 0x600},         // mode 0, 1G PMA
        {0x4000 | 0x200, 0, 0x600},         // mode 2, 1G PMA
        {0x2000, 0, 0x1000},                // mode 1, XAUI
        {0x2000 | 0x100, 0, 0x100},         // mode 1, CX4
        {0x2000 | 0x80, 0, 0x80},           // mode 1, KX4
        {0x2000 | 0x180, 0, 0},             // mode 1, reserved
        {0x6000, 0, 0x800},                 // mode 3, KR
        {0x8000 | 0xC0010000, 0, 0xA80},    // mode 4, KX + KX4 + KR
        {0xC000 | 0x40000000, 0, 0x200},    // mode 6, KX
        {0xA000 | 0xC0010000, 0, 0},        // mode 5
        {0xE000 | 0xC0010000, 0, 0},        // mode 7
    };
    Open("phy=none", kNeritBackplane);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.autoc);
        Model().Poke(DRAVO_AUTOC, c.autoc);
        Model().Poke(DRAVO_AUTOC2, c.autoc2);
        EXPECT_EQ(dravo_get_supported_physical_layer(&Hw()), c.layers);
    }
    CloseDravo();

    Open("", kNeritCopper);
    EXPECT_EQ(dravo_get_supported_physical_layer(&Hw()) & 0x1, 0x1u);  // the copper PHY reports 10GBASE-T
}

TEST_F(DravoNeritTest, AnalogRegisters_RoundTripThroughTheCoreRegister) {
    Open();
    EXPECT_EQ(dravo_write_analog_reg8(&Hw(), 0x24, 0x5A), DRAVO_SUCCESS);
    uint8_t value = 0;
    EXPECT_EQ(dravo_read_analog_reg8(&Hw(), 0x24, &value), DRAVO_SUCCESS);
    EXPECT_EQ(value, 0x5A);
    EXPECT_EQ(dravo_read_analog_reg8(&Hw(), 0x25, &value), DRAVO_SUCCESS);
    EXPECT_EQ(value, 0);
}

TEST_F(DravoNeritTest, StartRevision0_SetsUpTheUnitsAndClearsTheStoppedFlag) {
    Open("", kNeritSfp, 0);
    Model().Pci().Writable[DRAVO_PCI_DEVICE_CONTROL2] = 0xFF;  // device control 2 takes the write
    Model().Poke(DRAVO_DTXTCPFLGL, 0x1234);
    Hw().adapter_stopped = true;
    EXPECT_EQ(dravo_start_hw(&Hw()), DRAVO_SUCCESS);
    EXPECT_FALSE(Hw().adapter_stopped);
    EXPECT_EQ(Reg(DRAVO_DTXTCPFLGL), 0u);
    EXPECT_NE(Reg(DRAVO_CTRL_EXT) & DRAVO_CTRL_EXT_NS_DIS, 0u);
    EXPECT_EQ(Reg(DRAVO_RTTDQSEL), 127u);
    EXPECT_EQ(dravo_read_pci_cfg_word(&Hw(), DRAVO_PCI_DEVICE_CONTROL2) & 0x5, 0x5);
    EXPECT_EQ(Hw().phy.media_type, DRAVO_MEDIA_FIBER);
}

TEST_F(DravoNeritTest, EnableRxDma_FollowsBitZero) {
    Open();
    EXPECT_EQ(dravo_enable_rx_dma(&Hw(), 1), DRAVO_SUCCESS);
    EXPECT_EQ(Reg(DRAVO_RXCTRL) & DRAVO_RXCTRL_RXEN, DRAVO_RXCTRL_RXEN);
    EXPECT_EQ(dravo_enable_rx_dma(&Hw(), 0), DRAVO_SUCCESS);
    EXPECT_EQ(Reg(DRAVO_RXCTRL) & DRAVO_RXCTRL_RXEN, 0u);
}

// The QSFP port shares its I2C bus: each byte access requests it and waits for the grant; without a
// grant the access gives up after 200 polls 5 ms apart and drops the request.
TEST_F(DravoNeritTest, SharedI2cBus_RequestGrantAndTimeout) {
    Open("module=qsfp_sr", kNeritQsfp);
    static_cast<void>(dravo_init_phy_ops_nerit(&Hw()));
    EXPECT_TRUE(Hw().phy.shared_i2c_bus);
    EXPECT_EQ(Hw().phy.ops.read_i2c_byte, dravo_read_i2c_byte_nerit);
    EXPECT_EQ(Reg(DRAVO_ESDP) & 0x30301, 0x100u);
    uint8_t identifier = 0;
    const uint32_t requests = Nerit().BusRequests;
    EXPECT_EQ(dravo_read_i2c_byte(&Hw(), 0, 0xA0, &identifier), DRAVO_SUCCESS);
    EXPECT_EQ(identifier, 0x0D);
    EXPECT_EQ(Nerit().BusRequests, requests + 1);
    EXPECT_EQ(Reg(DRAVO_ESDP) & DRAVO_ESDP_SHARED_I2C_REQ, 0u);
    CloseDravo();

    Open("module=qsfp_sr i2c_grant=never", kNeritQsfp);
    static_cast<void>(dravo_init_phy_ops_nerit(&Hw()));
    const uint64_t start = Now();
    EXPECT_EQ(dravo_write_i2c_byte(&Hw(), 0x7F, 0xA0, 0), DRAVO_ERR_I2C);
    EXPECT_GE(Now() - start, 200 * 5 * kMs);
    EXPECT_EQ(Reg(DRAVO_ESDP) & DRAVO_ESDP_SHARED_I2C_REQ, 0u);
}

// The module's initialisation script goes to the analog core and AUTOC is written with link mode 3;
// a module without a script is accepted without touching AUTOC.
TEST_F(DravoNeritTest, SfpSetup_RunsTheModulesScript) {
    Open("module=sfp_sr", kNeritSfp);
    Hw().phy.sfp_type = DRAVO_SFP_TYPE_UNKNOWN;
    EXPECT_EQ(dravo_setup_sfp_modules_nerit(&Hw()), DRAVO_SUCCESS);
    EXPECT_TRUE(Nerit().AnalogWrites.empty());

    // List at 0x200: module type 5 -> data block 0x210 (header word, then the script).
    constexpr uint16_t kList = 0x200, kData = 0x210;
    Hw().mac.saved_autoc = 0x0000A000;
    Hw().phy.sfp_type = 5;
    const uint32_t autoc_before = Reg(DRAVO_AUTOC);
    EXPECT_EQ(dravo_setup_sfp_modules_nerit(&Hw()), DRAVO_SUCCESS);  // no list yet
    EXPECT_EQ(Reg(DRAVO_AUTOC), autoc_before);

    Adapter().SetWord(0x2B, kList);
    Adapter().SetWord(kList + 1, 5);
    Adapter().SetWord(kList + 2, kData);
    Adapter().SetWord(kList + 3, 0xFFFF);
    Adapter().SetWord(kData, 3);
    Adapter().SetWord(kData + 1, 0x0B1D);
    Adapter().SetWord(kData + 2, 0x0C2E);
    Adapter().SetWord(kData + 3, 0xFFFF);
    EXPECT_EQ(dravo_setup_sfp_modules_nerit(&Hw()), DRAVO_SUCCESS);
    EXPECT_EQ(Nerit().AnalogWrites, (std::vector<uint32_t>{0x0B1D, 0x0C2E}));
    EXPECT_EQ(Reg(DRAVO_AUTOC) & ~0x1000u, 0x0000E000u);
    EXPECT_EQ(Hw().phy.ops.reset, nullptr);
}

TEST_F(DravoNeritTest, VerifyFirmwareVersion_NeedsPatchSixOnFiber) {
    const struct {
        const char* keys;
        uint16_t device;
        int32_t result;
    } cases[] = {
        {"fw_patch_version=6", kNeritSfp, DRAVO_SUCCESS},
        {"fw_patch_version=5", kNeritSfp, DRAVO_ERR_EEPROM_VERSION},
        {"fw_patch_version=5", kNeritBackplane, DRAVO_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        Open(c.keys, c.device);
        EXPECT_EQ(dravo_verify_fw_version_nerit(&Hw()), c.result);
        CloseDravo();
    }
    Open("", kNeritSfp);
    Adapter().SetWord(DRAVO_FW_PTR, 0xFFFF);
    EXPECT_EQ(dravo_verify_fw_version_nerit(&Hw()), DRAVO_ERR_EEPROM_VERSION);
}

// The thermal block's EMC sensor on function 0: thresholds written to the sensor and recorded, the
// temperature read; function 1 and a missing block report not implemented.
TEST_F(DravoNeritTest, ThermalSensor_ThroughTheEmcSensorOnFunctionZero) {
    Open("emc_temp=47", kNeritSfp);
    EXPECT_EQ(dravo_init_thermal_sensor_thresh(&Hw()), DRAVO_SUCCESS);
    EXPECT_EQ(Nerit().Emc->Bytes[0x20], 90);
    const dravo_thermal_sensor_entry& entry = Hw().mac.thermal_sensor_data[0];
    EXPECT_EQ(entry.location, 1);
    EXPECT_EQ(entry.caution_thresh, 90);
    EXPECT_EQ(entry.max_op_thresh, 85);
    EXPECT_EQ(dravo_get_thermal_sensor_data(&Hw()), DRAVO_SUCCESS);
    EXPECT_EQ(entry.temp, 47);
    CloseDravo();

    for (const char* keys : {"lan_swap=1", "thermal_block=0"}) {
        SCOPED_TRACE(keys);
        Open(keys, kNeritSfp);
        EXPECT_EQ(dravo_init_thermal_sensor_thresh(&Hw()), DRAVO_NOT_IMPLEMENTED);
        EXPECT_EQ(dravo_get_thermal_sensor_data(&Hw()), DRAVO_NOT_IMPLEMENTED);
        CloseDravo();
    }
}

}  // namespace dravo_nerit_test

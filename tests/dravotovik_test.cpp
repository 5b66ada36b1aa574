// The Tovik generation's operation set against the emulated adapter: the initialiser's slots and
// sizes, the MAC reset (with the second reset a stuck primary disable asks for), start, physical
// layer, link capabilities and set-up, the PHY's thermal sensor and the identifying blink.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../adapters/module3/dravo_api.h"
#include "../adapters/module3/dravo_common.h"
#include "../adapters/module3/dravo_common_bypass.h"
#include "../adapters/module3/dravo_common_devinfo.h"
#include "../adapters/module3/dravo_common_filters.h"
#include "../adapters/module3/dravo_common_led.h"
#include "../adapters/module3/dravo_common_swfw.h"
#include "../adapters/module3/dravo_common_units.h"
#include "../adapters/module3/dravo_mbx.h"
#include "../adapters/module3/dravo_phy.h"
#include "../adapters/module3/dravo_sarvo.h"
#include "../adapters/module3/dravo_sarvo_mac.h"
#include "../adapters/module3/dravo_swfw_tovik.h"
#include "../adapters/module3/dravo_tovik.h"
#include "../adapters/module3/dravo_tovik_nvm.h"
#include "devices/dravo/dravophy.h"
#include "support/dravoadapter.h"

namespace dravotovik_test {

namespace {

// Opens an emulated adapter, runs the shared-code initialiser on it, calls a dravo_* entry point
// and compares the hardware record, the model's registers and its counters with expected values.
// Tests often plant values that differ from the expected result first, so an operation that writes
// nothing cannot pass. Model counters such as Resets are read after Open and compared as
// differences. Tests that open the adapter once per table row close it at the row's end, so a row
// does not inherit the previous one's registers. Now() counts nanoseconds, and kMs scales the
// expected waits to it.
constexpr uint64_t kMs = 1'000'000;

// Open has to come first in a test: it creates the model that Phy() and Model() reach and fills
// the operation slots that the dravo_* calls go through.
class DravoTovikTest : public DravoAdapterTest {
protected:
    // The keys configure the emulated function (firmware state, link, faults) before the
    // initialiser runs, so the initialiser already sees them. With no device given, the regular
    // Tovik is opened.
    void Open(const std::string& keys = "", uint16_t device = kDravoTovikDeviceId) {
        OpenDravo({.Keys = keys, .DeviceId = device});
        ASSERT_EQ(dravo_init_shared_code(&Hw()), DRAVO_SUCCESS);
    }
    // Looked up from the current model on each call, so it follows a newly opened adapter. A
    // reference kept from it must not be used after that adapter is closed.
    emu::EmuDravoCopperPhy& Phy() { return *emu::DravoMdio(Model()).Phy; }
};

}  // namespace

// Representative slots and the sizes each generation's initialiser leaves in the record.
TEST_F(DravoTovikTest, Initialisers_FillTheirGenerationsSlotsAndSizes) {
    // Slots are compared by function address. A nullptr means that the initialiser must leave the
    // slot empty: the Tovik FPGA has no setup_link, while the Sarvo FPGA keeps the one of the
    // regular part.
    struct Case {
        uint16_t device;
        bool fpga;
        int32_t (*reset)(dravo_hw*);
        int32_t (*setup_link)(dravo_hw*, uint32_t, bool);
        int32_t (*eeprom_read)(dravo_hw*, uint16_t, uint16_t*);
        int32_t (*calc_checksum)(dravo_hw*);
        int32_t (*driver_version)(dravo_hw*, uint8_t, uint8_t, uint8_t, uint8_t, uint16_t, const char*);
        int32_t (*dmac_config)(dravo_hw*);  // Sarvo's MAC features; Tovik has none
    } cases[] = {
        {kDravoTovikDeviceId, false, dravo_reset_hw_Tovik, dravo_setup_mac_link_Tovik, dravo_read_eerd_Tovik,
         dravo_calc_eeprom_checksum_Tovik, dravo_set_fw_drv_ver_generic, nullptr},
        {DRAVO_DEV_ID_TOVIK_FPGA, true, dravo_reset_hw_Tovik, nullptr, dravo_read_eerd_Tovik,
         dravo_calc_eeprom_checksum_Tovik, dravo_set_fw_drv_ver_generic, nullptr},
        {kDravoSarvoDeviceId, false, dravo_reset_hw_Tovik, dravo_setup_mac_link_Tovik, dravo_read_ee_hostif_Sarvo,
         dravo_calc_eeprom_checksum_Sarvo, dravo_set_fw_drv_ver_sarvo, dravo_dmac_config_Sarvo},
        {DRAVO_DEV_ID_SARVO_FPGA, true, dravo_reset_hw_Tovik, dravo_setup_mac_link_Tovik,
         dravo_read_ee_hostif_Sarvo, dravo_calc_eeprom_checksum_Sarvo, dravo_set_fw_drv_ver_sarvo,
         dravo_dmac_config_Sarvo},
    };
    // The first checks take their values from the row; those from acquire_swfw_sync down are the
    // same for the four devices, so a change made for one generation shows up if it leaks into
    // another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        Open("fwsm=0x4", c.device);
        const dravo_mac_info& mac = Hw().mac;
        EXPECT_EQ(mac.fpga_device, c.fpga);
        EXPECT_EQ(mac.ops.reset_hw, c.reset);
        EXPECT_EQ(mac.ops.setup_link, c.setup_link);
        EXPECT_EQ(Hw().eeprom.ops.read, c.eeprom_read);
        EXPECT_EQ(Hw().eeprom.ops.calc_checksum, c.calc_checksum);
        EXPECT_EQ(mac.ops.set_fw_drv_ver, c.driver_version);
        EXPECT_EQ(mac.ops.dmac_config, c.dmac_config);
        EXPECT_EQ(mac.ops.acquire_swfw_sync, dravo_acquire_swfw_sync_Tovik);
        EXPECT_EQ(mac.ops.check_link, dravo_check_mac_link_generic);
        EXPECT_EQ(mac.ops.get_media_type, dravo_get_media_type_Tovik);
        EXPECT_EQ(mac.ops.blink_led_start, dravo_blink_led_start_Tovik);
        EXPECT_EQ(mac.ops.get_rtrup2tc, dravo_dcb_get_rtrup2tc_generic);
        EXPECT_EQ(Hw().phy.ops.set_phy_power, dravo_set_copper_phy_power);
        EXPECT_EQ(Hw().phy.ops.reset, nullptr);
        EXPECT_EQ(mac.ops.get_san_mac_addr, dravo_get_san_mac_addr_generic);
        EXPECT_EQ(mac.ops.get_fcoe_boot_status, dravo_get_fcoe_boot_status_generic);
        EXPECT_EQ(mac.ops.bypass_rw, dravo_bypass_rw_generic);
        // Slots 0 and 63 are sampled to show that the mailbox operations are filled along the
        // array and not just for the first entry.
        EXPECT_EQ(Hw().mbx.ops[0].init_params, dravo_init_mbx_params_pf);
        EXPECT_EQ(Hw().mbx.ops[63].init_params, dravo_init_mbx_params_pf);
        EXPECT_EQ(mac.mta_reg_count, 128u);
        EXPECT_EQ(mac.vft_size, 128u);
        EXPECT_EQ(mac.num_rar_entries, 128u);
        // Entry 0 is taken by the adapter's own address, which the reset loads there, so the first
        // free receive-address entry is 1.
        EXPECT_EQ(mac.next_free_rar, 1u);
        EXPECT_EQ(mac.rx_pb_size, 384u);
        EXPECT_EQ(mac.max_tx_queues, 128u);
        EXPECT_EQ(mac.max_rx_queues, 128u);
        EXPECT_TRUE(mac.fw_mode_bits_set);
        // Ends this row's adapter, so that the next Open starts with a new model and a new
        // hardware record.
        CloseDravo();
    }
}

// Plants junk in address entries 0 and 5 and in one word of each table, so the expected address
// and zeros can only come from the reset itself.
TEST_F(DravoTovikTest, Reset_LoadsAddressZeroFromTheNvmAndClearsTheTables) {
    Open("fwsm=0x1");
    Model().Poke(DRAVO_RAL(0), 0x11111111);
    Model().Poke(DRAVO_RAH(5), 0x80001234);
    Model().Poke(DRAVO_MTA(7), 0xFFFF0000);
    Model().Poke(DRAVO_UTA(3), 0x00FF00FF);
    // Baseline for the count: the check is for exactly one more reset, whatever happened while the
    // adapter was being opened.
    const uint32_t resets = Model().Resets;

    EXPECT_EQ(dravo_reset_hw(&Hw()), DRAVO_SUCCESS);

    EXPECT_EQ(Model().Resets, resets + 1);
    // The NVM holds an address per port, so the expected one is picked by the port this function
    // serves.
    const auto nvm = Adapter().NvmMacAddress(Model().LanPort());
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Hw().mac.perm_addr[i], nvm[i]) << i;
    // The address is packed with its first byte lowest. For the bytes 01 02 03 04 05 06 this
    // register holds 0x04030201 and the low half of the high register 0x0605.
    EXPECT_EQ(Model().Peek(DRAVO_RAL(0)),
              uint32_t{nvm[0]} | uint32_t{nvm[1]} << 8 | uint32_t{nvm[2]} << 16 | uint32_t{nvm[3]} << 24);
    // The mask keeps the top bit and the two address bytes; bits 16 to 30 are not judged here.
    EXPECT_EQ(Model().Peek(DRAVO_RAH(0)) & 0x8000FFFF, DRAVO_RAH_AV | nvm[4] | uint32_t{nvm[5]} << 8);
    EXPECT_EQ(Model().Peek(DRAVO_RAH(5)), 0u);
    EXPECT_EQ(Model().Peek(DRAVO_MTA(7)), 0u);
    EXPECT_EQ(Model().Peek(DRAVO_UTA(3)), 0u);
    EXPECT_EQ(Model().Peek(DRAVO_RXPBSIZE_BASE), DRAVO_TOVIK_RXPB0_SIZE);
    EXPECT_TRUE(Hw().mac.thermal_sensor_enabled);
}

// A primary disable that never completes: the transmit-pending clean-up runs and the reset is
// repeated once, clearing the request.
TEST_F(DravoTovikTest, Reset_StuckPrimaryDisableRunsTheCleanUpAndASecondReset) {
    Open("primary_disable=stuck");
    const uint32_t resets = Model().Resets;
    // Read after Open, so only the reset's own waits count. The bound of 283 ms below is 80 ms of
    // polling (800 polls of 100 us), 3 ms of clean-up and 2 x 100 ms of settling.
    const uint64_t start = Now();

    EXPECT_EQ(dravo_reset_hw(&Hw()), DRAVO_SUCCESS);

    // Two resets in a single call: the first one and its repeat. A count of one would mean the
    // repeat was skipped, three that the request was honoured again.
    EXPECT_EQ(Model().Resets, resets + 2);
    // The request has to be gone when the call returns; left set, it would still ask for a repeat
    // at a later reset.
    EXPECT_EQ(Hw().mac.flags & DRAVO_FLAGS_DOUBLE_RESET_REQUIRED, 0);
    // The loopback the clean-up sets is put back.
    EXPECT_EQ(Model().Peek(DRAVO_HLREG0) & DRAVO_HLREG0_LPBK, 0u);
    // 800 polls of the primary disable, the clean-up's 3 ms and two settles of 100 ms.
    EXPECT_GE(Now() - start, 283 * kMs);
}

// Unlike the stuck disable, which ends in success after a second reset, pending transactions give
// an error, and the unchanged counter shows that the device was not reset at all.
TEST_F(DravoTovikTest, Reset_PendingTransactionsFailTheResetBeforeTouchingControl) {
    Open("primary_disable=pending");
    const uint32_t resets = Model().Resets;
    EXPECT_EQ(dravo_reset_hw(&Hw()), DRAVO_ERR_PRIMARY_REQUESTS_PENDING);
    EXPECT_EQ(Model().Resets, resets);
}

// The two time ranges do not overlap: 100 to below 1000 ms for the regular part, 1100 to below
// 2000 ms for the FPGA. The extra second therefore fails the test if it is missing on one or added
// to the other.
TEST_F(DravoTovikTest, Reset_OnTheFpgaPlatformWaitsASecondMore) {
    struct Case {
        uint16_t device;
        uint64_t at_least_ms, below_ms;
    } cases[] = {{kDravoTovikDeviceId, 100, 1000}, {DRAVO_DEV_ID_TOVIK_FPGA, 1100, 2000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        Open("", c.device);
        // Taken after Open, so the time spent on initialisation does not count towards the range.
        const uint64_t start = Now();
        EXPECT_EQ(dravo_reset_hw(&Hw()), DRAVO_SUCCESS);
        EXPECT_GE(Now() - start, c.at_least_ms * kMs);
        EXPECT_LT(Now() - start, c.below_ms * kMs);
        CloseDravo();
    }
}

// The reset has to obtain the semaphore before it touches the device. Had it reset first and
// failed on the lock afterwards, the error would be the same but the counter would have moved.
TEST_F(DravoTovikTest, Reset_SemaphoreHeldByAnotherDriverFailsBeforeTheReset) {
    Open("smbi=held");
    // Set by hand, so the lock the reset asks for does not depend on an earlier identification of
    // the PHY.
    Hw().phy.phy_semaphore_mask = DRAVO_SWFW_PHY0;
    const uint32_t resets = Model().Resets;
    EXPECT_EQ(dravo_reset_hw(&Hw()), DRAVO_ERR_SWFW_SYNC);
    EXPECT_EQ(Model().Resets, resets);
}

// The write-back ordering bit, the unknown media type and the stopped flag are all planted in the
// state that start must change, so each check proves a write made by start.
TEST_F(DravoTovikTest, Start_PowersThePhyAndRunsTheExtendedStart) {
    Open();
    Model().Poke(0x0600C, DRAVO_DCA_TXCTRL_DESC_WRO_EN);  // transmit queue 0's relaxed ordering
    Hw().phy.media_type = DRAVO_MEDIA_UNKNOWN;
    Hw().adapter_stopped = true;
    EXPECT_EQ(dravo_start_hw(&Hw()), DRAVO_SUCCESS);
    EXPECT_EQ(Hw().phy.media_type, DRAVO_MEDIA_COPPER);
    EXPECT_FALSE(Hw().adapter_stopped);
    EXPECT_EQ(Model().Peek(0x0600C) & DRAVO_DCA_TXCTRL_DESC_WRO_EN, 0u);
}

// 0x00A4 is 0x80 + 0x20 + 0x04 and must give three layer bits at once. The next rows isolate 0x04
// and 0x20, and no ability bit at all gives the unknown layer, not an error.
TEST_F(DravoTovikTest, PhysicalLayer_FromThePmaExtendedAbilities) {
    Open();
    struct Case {
        uint16_t abilities;
        uint32_t expect;
    } cases[] = {{0x00A4, 0x7}, {0x0004, DRAVO_PHYSICAL_LAYER_10GBASE_T}, {0x0020, DRAVO_PHYSICAL_LAYER_1000BASE_T},
                 {0x0000, DRAVO_PHYSICAL_LAYER_UNKNOWN}};
    for (const Case& c : cases) {
        // The register map is keyed by the MDIO device address in the upper half, here 1, and the
        // register number in the lower. The adapter stays open across the rows, so the result has
        // to follow the PHY's present value and not one remembered from an earlier call.
        Phy().Registers[1u << 16 | DRAVO_MDIO_PHY_EXT_ABILITY] = c.abilities;
        EXPECT_EQ(dravo_get_supported_physical_layer(&Hw()), c.expect) << c.abilities;
    }
}

TEST_F(DravoTovikTest, LinkCapabilities_FpgaIsOneGigabitWithoutAutoNegotiation) {
    struct Case {
        uint16_t device;
        uint32_t speed;
        bool autoneg;
    } cases[] = {
        {kDravoTovikDeviceId, DRAVO_LINK_SPEED_10GB_FULL | DRAVO_LINK_SPEED_1GB_FULL | DRAVO_LINK_SPEED_100_FULL,
         true},
        {DRAVO_DEV_ID_TOVIK_FPGA, DRAVO_LINK_SPEED_1GB_FULL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        Open("", c.device);
        uint32_t speed = 0;
        // Starts as the opposite of the expected answer, so a call that succeeds without filling
        // in the flag fails the row.
        bool autoneg = !c.autoneg;
        EXPECT_EQ(dravo_get_link_capabilities(&Hw(), &speed, &autoneg), DRAVO_SUCCESS);
        EXPECT_EQ(speed, c.speed);
        EXPECT_EQ(autoneg, c.autoneg);
        CloseDravo();
    }
}

// Setting up a copper link means asking the PHY to negotiate again, so the observable effect is
// its restart counter, compared with a reading taken after Open.
TEST_F(DravoTovikTest, SetupLink_RestartsThePhysAutoNegotiation) {
    Open();
    const uint32_t restarts = Phy().AutonegRestarts;
    EXPECT_EQ(dravo_setup_link(&Hw(), DRAVO_LINK_SPEED_10GB_FULL, 0), DRAVO_SUCCESS);
    EXPECT_EQ(Phy().AutonegRestarts, restarts + 1);
}

// The two sensor calls must agree: where the threshold set-up is refused, reading the temperature
// returns the same code.
TEST_F(DravoTovikTest, Thermal_ReadsThePhysSensorOnlyWhereItAnswers) {
    struct Case {
        const char* keys;
        uint32_t mac_type;  // 0: as classified
        bool sensor;
        int32_t expect;
    } cases[] = {
        {"", 0, true, DRAVO_SUCCESS},
        {"", 0, false, DRAVO_ERR_FEATURE_NOT_SUPPORTED},
        {"lan_swap=1", 0, true, DRAVO_NOT_IMPLEMENTED},  // the function serves the second port
        {"", dravo_mac_nerit, true, DRAVO_NOT_IMPLEMENTED},
        {"mdio_fault=stuck", 0, true, DRAVO_ERR_PHY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keys) + " type " + std::to_string(c.mac_type));
        Open(c.keys);
        // Overwritten after Open because the initialiser classifies the device and sets the type
        // itself.
        if (c.mac_type != 0) Hw().mac.type = c.mac_type;
        Hw().mac.thermal_sensor_enabled = c.sensor;
        // Nines in each field of the record make a cleared field distinguishable from one that was
        // never touched, including on the rows where the call fails.
        for (dravo_thermal_sensor_entry& e : Hw().mac.thermal_sensor_data) e = {9, 9, 9, 9};

        EXPECT_EQ(dravo_init_thermal_sensor_thresh(&Hw()), c.expect);
        // A reference, not a copy: the temperature check further down sees what the second call
        // writes into the same entry.
        const dravo_thermal_sensor_entry& entry = Hw().mac.thermal_sensor_data[0];
        const bool read = c.expect == DRAVO_SUCCESS;
        EXPECT_EQ(entry.location, read ? 1 : 0);
        EXPECT_EQ(entry.caution_thresh, read ? 90 : 0);
        EXPECT_EQ(entry.max_op_thresh, read ? 105 : 0);
        EXPECT_EQ(Hw().mac.thermal_sensor_data[1].location, 0);  // the whole record is cleared

        EXPECT_EQ(dravo_get_thermal_sensor_data(&Hw()), c.expect);
        // After a refused call the temperature is still the zero left by the threshold set-up, so
        // a stale reading cannot be taken for a real one.
        EXPECT_EQ(entry.temp, read ? 58 : 0);
        CloseDravo();
    }
}

// Both rows must change the LED register; just the row with the link down may also change MACC,
// where the force bits are added and the bit already set is kept.
TEST_F(DravoTovikTest, BlinkStart_ForcesTheLinkOnlyWhenItIsDown) {
    struct Case {
        const char* keys;
        uint32_t macc_after;
    } cases[] = {
        {"", 0x00000100},  // link up: 0x4330 left alone
        {"links=0", 0x00000100 | DRAVO_MACC_FLU | DRAVO_MACC_FSV_MASK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        Open(c.keys);
        Model().Poke(DRAVO_MACC, 0x00000100);
        // One byte per LED, LED 0 lowest. LED 2 is the byte 0x03: starting the blink replaces it
        // with 0x80, which gives 0x04800201 with the other three bytes kept.
        Model().Poke(DRAVO_LEDCTL, 0x04030201);
        EXPECT_EQ(dravo_blink_led_start(&Hw(), 2), DRAVO_SUCCESS);
        EXPECT_EQ(Model().Peek(DRAVO_MACC), c.macc_after);
        EXPECT_EQ(Model().Peek(DRAVO_LEDCTL), 0x04800201u);
        CloseDravo();
    }
}

// LED 2's byte goes from 0x80 to 0x04, so 0x8E800201 becomes 0x8E040201. The force bits in MACC
// are dropped even though the link is up here, while the unrelated bit 0x100 stays.
TEST_F(DravoTovikTest, BlinkStop_RestoresLinkActivityAndAlwaysClearsTheForcing) {
    Open();
    Model().Poke(DRAVO_MACC, 0x00000100 | DRAVO_MACC_FLU | DRAVO_MACC_FSV_MASK);
    Model().Poke(DRAVO_LEDCTL, 0x8E800201);
    EXPECT_EQ(dravo_blink_led_stop(&Hw(), 2), DRAVO_SUCCESS);
    EXPECT_EQ(Model().Peek(DRAVO_LEDCTL), 0x8E040201u);
    EXPECT_EQ(Model().Peek(DRAVO_MACC), 0x00000100u);
}

// Index 4 is the first invalid one, as the register has four LED bytes. With the link down, a
// start that got past the check would add the speed bits to MACC, and a stop would clear the
// planted force bit, so an unchanged MACC covers both calls.
TEST_F(DravoTovikTest, Blink_LedPastTheFourthRefusedAndNothingWritten) {
    Open("links=0");
    Model().Poke(DRAVO_MACC, DRAVO_MACC_FLU);
    Model().Poke(DRAVO_LEDCTL, 0x04030201);
    EXPECT_EQ(dravo_blink_led_start(&Hw(), 4), DRAVO_ERR_PARAM);
    EXPECT_EQ(dravo_blink_led_stop(&Hw(), 4), DRAVO_ERR_PARAM);
    EXPECT_EQ(Model().Peek(DRAVO_LEDCTL), 0x04030201u);
    EXPECT_EQ(Model().Peek(DRAVO_MACC), DRAVO_MACC_FLU);
}

}  // namespace dravotovik_test

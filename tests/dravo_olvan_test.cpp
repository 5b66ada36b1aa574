// The olvan generation's operation set against the emulated adapter: the initialiser (reset by PCI
// revision), both resets, start and relaxed ordering, media type and physical layer by device, PHY and
// AUTOC mode, the analog registers, the LAN-id rule of EEPROM word 6, Zonq pools, the VLAN filter and
// its pool-index arrays, the packet buffers, and the open, reset and start through module 3.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../adapters/module3/dravo_api.h"
#include "../adapters/module3/dravo_common_filters.h"
#include "../adapters/module3/dravo_common_units.h"
#include "../adapters/module3/dravo_olvan.h"
#include "../adapters/module3/dravo_olvan_link.h"
#include "../adapters/module3/dravo_phy.h"
#include "devices/dravo/dravonlphy.h"
#include "devices/dravo/dravoolvan.h"
#include "devices/dravo/dravophy.h"
#include "kop.h"
#include "support/dravoadapter.h"
#include "support/dravomodule.h"

namespace dravo_olvan_test {

namespace {

// The device ID alone decides some results in the rows below: kFiberSr reports layer 0x40 whatever
// AUTOC holds, and kSfpDa reports 0x8 even with an SR module plugged, while kSfp answers by the
// module found in the cage.
constexpr uint16_t kFiberSr = 0x3010, kFiberLr = 0x3013, kSfp = 0x3014, kSfpDa = 0x3015, kCopper = 0x3016, kBackplane = 0x3018,
                   kCx4 = 0x301A;
constexpr uint32_t kAutoc = 0x042A0, kAfterReset = 0x110B0, kPcieControl = 0x11000;
// The bits 6, 9, 18 and 21, together 0x240240. The tests mask the register with them, so its other
// bits may hold anything after a reset.
constexpr uint32_t kAfterResetBits = (1u << 6) | (1u << 9) | (1u << 18) | (1u << 21);
// The filter holds one bit per VLAN: word VLAN / 32, bit VLAN % 32. The pool index holds four bits
// per VLAN in four arrays 0x200 bytes apart: bits 4:3 of the VLAN pick the array, bits 2:0 the
// field in the word.
constexpr uint32_t kVfta = 0x0A000, kPoolIndex = 0x0A200;
// 0xA0 + 0x28, the offset of Device Control 2 within a PCI Express capability. It holds only as
// long as the fixture keeps its capability at 0xA0.
constexpr uint32_t kDeviceControl2 = 0xC8;  // the fixture's PCI Express capability at 0xA0

// Each case opens a fresh emulated adapter, sets registers, EEPROM words or hw fields behind the
// driver's back, calls the driver, and then reads the model rather than trusting the returned
// status. Tests that loop over cases close the adapter at the end of each round, so no register
// value leaks into the next.
class DravoOlvanTest : public DravoAdapterTest {
protected:
    // Brings the function up to the point where the generation's operations are installed, but not
    // through the PHY set-up: a copper port still has the plain MAC link set-up afterwards. The
    // default revision 1 takes the single-round reset; revision 0 must be asked for.
    void Open(uint16_t device = kCopper, const std::string& keys = "", uint8_t revision = 1) {
        ASSERT_NO_FATAL_FAILURE(OpenDravo({.Keys = keys, .DeviceId = device, .Revision = revision}));
        ASSERT_EQ(dravo_init_shared_code(&Hw()), DRAVO_SUCCESS);
        // Counted in polls of 100 ms, so a link wait ends after about nine seconds of virtual
        // time.
        Hw().mac.max_link_up_time = 90;
    }
    emu::EmuDravoAnalog& Analog() { return emu::DravoAnalog(Model()); }
};

}  // namespace

TEST_F(DravoOlvanTest, Initialiser_InstallsTheGenerationsSlotsAndSizes_ResetByRevision) {
    for (uint8_t revision : {0, 1, 2}) {
        SCOPED_TRACE(revision);
        Open(kCopper, "", revision);
        const dravo_hw& hw = Hw();
        EXPECT_EQ(hw.mac.ops.reset_hw, revision == 0 ? dravo_reset_hw_rev_0_olvan : dravo_reset_hw_olvan);
        EXPECT_EQ(hw.mac.ops.start_hw, dravo_start_hw_olvan);
        EXPECT_EQ(hw.mac.ops.set_vfta, dravo_set_vfta_olvan);
        // The slot stays empty in this generation; a VLAN's pool goes into the index arrays that
        // set_vfta writes.
        EXPECT_EQ(hw.mac.ops.set_vlvf, nullptr);
        EXPECT_EQ(hw.mac.ops.fc_enable, dravo_fc_enable_olvan);
        EXPECT_EQ(hw.mac.ops.check_link, dravo_check_mac_link_olvan);
        // Still the MAC's own set-up although the device is copper: the swap to the copper one
        // belongs to the PHY set-up, which has not run here.
        EXPECT_EQ(hw.mac.ops.setup_link, dravo_setup_mac_link_olvan);
        EXPECT_EQ(hw.mac.ops.get_link_capabilities, dravo_get_link_capabilities_olvan);
        EXPECT_EQ(hw.mac.ops.setup_rxpba, dravo_set_rxpba_olvan);
        EXPECT_EQ(hw.phy.ops.init, dravo_init_phy_ops_olvan);
        EXPECT_EQ(hw.phy.ops.read_i2c_eeprom, dravo_read_i2c_eeprom_olvan);
        EXPECT_EQ(hw.phy.ops.read_i2c_sff8472, dravo_read_i2c_sff8472_olvan);
        // These sizes bound other calls: receive address index 16 is the first one refused, 128
        // filter words of 32 bits cover VLANs 0 to 4095, and the 512 KB receive buffer is what the
        // packet buffer strategies share out.
        EXPECT_EQ(hw.mac.num_rar_entries, 16u);
        EXPECT_EQ(hw.mac.vft_size, 128u);
        EXPECT_EQ(hw.mac.mta_reg_count, 128u);
        EXPECT_EQ(hw.mac.rx_pb_size, 512u);
        EXPECT_EQ(hw.mac.max_tx_queues, 32u);
        EXPECT_EQ(hw.mac.max_rx_queues, 64u);
        CloseDravo();
    }
}

// The PHY set-up: a copper port links through the PHY (copper set-up, copper capabilities) and the tn
// PHY gets its own link operations.
TEST_F(DravoOlvanTest, PhyInit_CopperPortUsesTheCopperSetUpAndTheTnPhyItsOperations) {
    Open(kCopper);
    // Replaces slots that the initialiser filled, so it has to run after it; calling the
    // initialiser again would put the MAC versions back.
    ASSERT_EQ(dravo_init_phy_ops_olvan(&Hw()), DRAVO_SUCCESS);
    EXPECT_EQ(Hw().phy.type, dravo_phy_tn);
    EXPECT_EQ(Hw().mac.ops.setup_link, dravo_setup_copper_link_olvan);
    EXPECT_EQ(Hw().mac.ops.get_link_capabilities, dravo_get_copper_link_capabilities_generic);
    EXPECT_EQ(Hw().phy.ops.check_link, dravo_check_phy_link_tnx);
    uint16_t version = 0;
    EXPECT_EQ(Hw().phy.ops.get_firmware_version(&Hw(), &version), DRAVO_SUCCESS);
    EXPECT_EQ(version, 0x0110);
    CloseDravo();

    // Copper media by the device table even without a PHY of a known type.
    Open(kCopper, "phy=none");
    ASSERT_EQ(dravo_init_phy_ops_olvan(&Hw()), DRAVO_SUCCESS);
    EXPECT_EQ(Hw().mac.ops.setup_link, dravo_setup_copper_link_olvan);
    // Null shows that the tn link check follows the identified PHY type, whereas the copper set-up
    // above follows the media type.
    EXPECT_EQ(Hw().phy.ops.check_link, nullptr);
}

// On an nl port the PHY set-up identifies the module and needs its initialisation script.
TEST_F(DravoOlvanTest, PhyInit_NlPortNeedsAModuleWithAnInitialisationScript) {
    const struct {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        // The script is looked up only for a module that was found and accepted: the empty cage
        // fails with "not present" although a script list exists, and the refused direct attach
        // fails although it has one too.
        int32_t Status;
    } cases[] = {
        {"SR module, script", kSfpDa, "module=sfp_sr sfp_init_list=1", DRAVO_SUCCESS},
        {"no script list", kSfpDa, "module=sfp_sr", DRAVO_ERR_SFP_NOT_SUPPORTED},
        {"empty cage", kSfpDa, "sfp_init_list=1", DRAVO_ERR_SFP_NOT_PRESENT},
        {"direct attach refused by the device", kSfp, "module=sfp_da_passive sfp_init_list=1",
         DRAVO_ERR_SFP_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Open(c.Device, std::string("phy=nl ") + c.Keys);
        EXPECT_EQ(dravo_init_phy_ops_olvan(&Hw()), c.Status);
        // Checked for the failing rows as well: the reset slot is filled before the module can be
        // refused, so it is in place even when the set-up returns an error.
        EXPECT_EQ(Hw().phy.ops.reset, dravo_reset_phy_nl);
        EXPECT_EQ(Hw().mac.ops.setup_link, dravo_setup_mac_link_olvan);
        CloseDravo();
    }
}

// Revision 0 resets in ten rounds behind a primary disable each; the others once; a second reset
// asked for by the flags adds one. Every reset leaves the four after-reset bits clear and the MAC
// address read.
TEST_F(DravoOlvanTest, Reset_RoundsByRevisionAndSecondResetFlag) {
    const struct {
        uint8_t Revision;
        bool Double;
        // The flag adds one reset after the rounds instead of doubling them: 10 becomes 11, and 1
        // becomes 2.
        uint32_t Resets;
    } cases[] = {{0, false, 10}, {0, true, 11}, {1, false, 1}, {1, true, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Revision) + (c.Double ? " double" : ""));
        Open(kBackplane, "", c.Revision);
        Hw().mac.flags = c.Double ? DRAVO_FLAGS_DOUBLE_RESET_REQUIRED : 0;
        // Only the difference counts, so resets made while opening do not disturb the result.
        const uint32_t before = Model().Resets;
        const uint64_t start = Now();
        EXPECT_EQ(dravo_reset_hw(&Hw()), DRAVO_SUCCESS);
        EXPECT_EQ(Model().Resets - before, c.Resets);
        // The request is used up by the reset that serves it; left set, it would add a round to
        // each later reset.
        EXPECT_EQ(Hw().mac.flags & DRAVO_FLAGS_DOUBLE_RESET_REQUIRED, 0);
        // Now() counts nanoseconds, so this asks for at least 50 ms, and for 100 ms when the
        // second reset repeats the settling time.
        EXPECT_GE(Now() - start, (c.Double ? 100u : 50u) * 1'000'000u);
        EXPECT_EQ(Model().Peek(kAfterReset) & kAfterResetBits, 0u);
        EXPECT_EQ(Hw().mac.perm_addr[0], 0x00);
        EXPECT_EQ(Hw().mac.perm_addr[1], 0xA0);
        EXPECT_EQ(Hw().mac.perm_addr[2], 0xC9);
        // The first reset keeps the AUTOC value it found. From then on the link capabilities come
        // from this copy and not from the register.
        EXPECT_TRUE(Hw().mac.saved_autoc_valid);
        CloseDravo();
    }
}

// A reset whose bit never clears still runs every step and answers -15.
TEST_F(DravoOlvanTest, Reset_StuckResetBitCompletesAndFails) {
    for (uint8_t revision : {0, 1}) {
        SCOPED_TRACE(revision);
        Open(kBackplane, "reset_fault=stuck", revision);
        // Set beforehand because no reset takes place in the model: if the bits read zero
        // afterwards, the driver itself cleared them.
        Model().Poke(kAfterReset, kAfterResetBits);
        Hw().mac.saved_autoc = 0xC000A000;
        Hw().mac.saved_autoc_valid = true;
        EXPECT_EQ(dravo_reset_hw(&Hw()), DRAVO_ERR_RESET_FAILED);
        // The model counts completed resets, and with the bit stuck there are none. The checks
        // below therefore show work that the driver does after the failure.
        EXPECT_EQ(Model().Resets, 0u);
        EXPECT_EQ(Model().Peek(kAfterReset) & kAfterResetBits, 0u);
        EXPECT_EQ(Model().Peek(kAutoc), 0xC000A000u);
        EXPECT_EQ(Hw().mac.perm_addr[1], 0xA0);
        CloseDravo();
    }
}

// AUTOC survives resets: a value kept before is written back when the reset changed the register.
TEST_F(DravoOlvanTest, Reset_WritesTheKeptAutocBack) {
    Open(kBackplane);
    // Link mode 5 in bits 15:13 (0xA000) with both speed bits on top. With the valid flag set, the
    // reset takes this as the value to restore instead of saving the register's.
    Hw().mac.saved_autoc = 0xC000A000;
    Hw().mac.saved_autoc_valid = true;
    ASSERT_EQ(dravo_reset_hw(&Hw()), DRAVO_SUCCESS);
    EXPECT_EQ(Model().Peek(kAutoc), 0xC000A000u);
}

// The reset powers up analog blocks a power-down left off, and only then.
TEST_F(DravoOlvanTest, Reset_PowersUpTheAnalogBlocks) {
    for (bool down : {true, false}) {
        SCOPED_TRACE(down);
        Open(kBackplane, down ? "analog_powered_down=1" : "");
        // A control value next to the block registers: a loop running one register too far would
        // wipe it.
        Analog().Registers[0x0E] = 0xF0;
        const uint32_t writes = Analog().Writes;
        ASSERT_EQ(dravo_reset_hw(&Hw()), DRAVO_SUCCESS);
        EXPECT_EQ(Analog().Registers[0x24], 0);
        for (uint8_t reg : {0x0B, 0x0C, 0x0D}) EXPECT_EQ(Analog().Registers[reg], 0) << int(reg);
        EXPECT_EQ(Analog().Registers[0x0E], 0xF0);  // not one of the blocks
        // Four writes for the four registers 0x24, 0x0B, 0x0C and 0x0D. With the blocks already up
        // there must be none, which the zero values alone could not show.
        EXPECT_EQ(Analog().Writes - writes, down ? 4u : 0u);
        CloseDravo();
    }
}

TEST_F(DravoOlvanTest, AnalogRegisters_WriteThenReadThroughTheWindow) {
    Open(kBackplane);
    EXPECT_EQ(dravo_write_analog_reg8(&Hw(), 0x42, 0x5A), DRAVO_SUCCESS);
    // Looks at the register in the model between write and read, so a pair of accessors wrong in
    // the same way cannot pass.
    EXPECT_EQ(Analog().Registers[0x42], 0x5A);
    uint8_t value = 0;
    EXPECT_EQ(dravo_read_analog_reg8(&Hw(), 0x42, &value), DRAVO_SUCCESS);
    EXPECT_EQ(value, 0x5A);
}

// Start: the relaxed-ordering bits of the first 16 queues only are cleared, and the PCIe completion
// timeout is set where the device left it unset.
TEST_F(DravoOlvanTest, Start_ClearsRelaxedOrderingOfSixteenQueuesAndSetsTheCompletionTimeout) {
    const struct {
        const char* Name;
        // Bit 16 is cleared in each row. A timeout already in bits 15:12 (0x3000) is kept. With
        // that field zero, bit 18 decides: set, the timeout 5 goes into Device Control 2; clear,
        // the value 1 goes into bits 15:12, giving 0x1000.
        uint32_t Control;
        uint32_t ControlAfter;
        uint16_t Control2After;
    } cases[] = {
        {"value set by the device", 0x00013000, 0x00003000, 0},
        {"version 2 field", 0x00050000, 0x00040000, 0x5},
        {"no version 2 field", 0x00010000, 0x00001000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Open(kBackplane);
        // Seventeen queues, one more than start handles, so that queue 15 and queue 16 pin the
        // boundary from both sides.
        for (uint32_t q = 0; q < 17; ++q) {
            Model().Poke(0x07200 + 4 * q, 0x800);
            Model().Poke(0x02200 + 4 * q, 0xA000);
        }
        Model().Poke(kPcieControl, c.Control);
        EXPECT_EQ(dravo_start_hw(&Hw()), DRAVO_SUCCESS);
        EXPECT_EQ(Model().Peek(0x07200 + 4 * 15), 0u);
        EXPECT_EQ(Model().Peek(0x02200 + 4 * 15), 0u);
        EXPECT_EQ(Model().Peek(0x07200 + 4 * 16), 0x800u);
        EXPECT_EQ(Model().Peek(0x02200 + 4 * 16), 0xA000u);
        EXPECT_EQ(Model().Peek(kPcieControl), c.ControlAfter);
        EXPECT_EQ(Model().Pci().Read(kDeviceControl2, 2) & 0xF, c.Control2After);

        // Sets the same bits again that start has cleared, so a caller wanting relaxed ordering
        // must enable it after the start.
        dravo_enable_relaxed_ordering(&Hw());
        EXPECT_EQ(Model().Peek(0x07200), 0x800u);
        EXPECT_EQ(Model().Peek(0x02200), 0xA000u);
        CloseDravo();
    }
}

TEST_F(DravoOlvanTest, MediaType_ByPhyThenDeviceTable) {
    const struct {
        uint16_t Device;
        const char* Keys;
        // The two kBackplane rows differ only in the PHY: with a tn PHY the answer is copper, so
        // the PHY type is asked before the device table.
        uint32_t Media;
    } cases[] = {
        {kFiberSr, "", DRAVO_MEDIA_FIBER},         {kSfpDa, "", DRAVO_MEDIA_FIBER},
        {kCopper, "phy=none", DRAVO_MEDIA_COPPER}, {kBackplane, "", DRAVO_MEDIA_BACKPLANE},
        {kCx4, "", DRAVO_MEDIA_CX4},               {kBackplane, "phy=tn", DRAVO_MEDIA_COPPER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Device) + " " + c.Keys);
        Open(c.Device, c.Keys);
        // Called for the PHY type it leaves in hw. The status is dropped because a row such as
        // "phy=none" has no PHY to find.
        static_cast<void>(dravo_identify_phy(&Hw()));
        EXPECT_EQ(dravo_get_media_type(&Hw()), c.Media);
        CloseDravo();
    }
    // A device ID of another generation is not in the table.
    Open(kBackplane);
    // Changed after opening, and the olvan function is called directly, so the lookup sees an ID
    // its table does not hold.
    Hw().device_id = 0x3027;
    EXPECT_EQ(dravo_get_media_type_olvan(&Hw()), DRAVO_MEDIA_UNKNOWN);
}

TEST_F(DravoOlvanTest, PhysicalLayer_ByPhyAutocModeAndDevice) {
    const struct {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        // Bits 15:13 are the link mode and lower bits pick the variant: 0x2100 is mode 1 with
        // 0x100 left over, CX4. In the negotiated modes the top two bits count instead: 0xC0008000
        // is mode 4 with both speeds, while 0x4000C000 is mode 6 with 1G only.
        uint32_t Autoc;
        // A set of bits: KX is 0x200 and KX4 is 0x80, so both negotiated give 0x280. An nl port
        // with an empty cage gives 0, even where AUTOC would offer KX and KX4.
        uint32_t Layer;
    } cases[] = {
        {"tn PHY abilities", kCopper, "", 0, 0x1 | 0x2},
        {"1G, KX selected", kBackplane, "", 0x00000200, 0x200},
        {"1G auto-negotiated, BX", kBackplane, "", 0x00004000, 0x400},
        {"10G CX4", kBackplane, "", 0x00002100, 0x100},
        {"10G KX4", kBackplane, "", 0x00002080, 0x80},
        {"10G neither", kBackplane, "", 0x00002180, 0},
        {"KX/KX4 negotiated", kBackplane, "", 0xC0008000, 0x280},
        {"KX only", kBackplane, "", 0x4000C000, 0x200},
        {"mode 3", kBackplane, "", 0x00006000, 0},
        {"SR device", kFiberSr, "", 0x00000200, 0x40},
        {"LR device", kFiberLr, "", 0, 0x10},
        {"direct-attach device", kSfpDa, "phy=nl module=sfp_sr", 0, 0x8},
        {"nl port, SR module", kSfp, "phy=nl module=sfp_sr", 0xC0008000, 0x40},
        {"nl port, LR module", kSfp, "phy=nl module=sfp_lr", 0, 0x10},
        {"nl port, direct attach", kSfp, "phy=nl module=sfp_da_passive", 0, 0x8},
        {"nl port, empty cage", kSfp, "phy=nl", 0xC0008000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Open(c.Device, c.Keys);
        Model().Poke(kAutoc, c.Autoc);
        EXPECT_EQ(dravo_get_supported_physical_layer(&Hw()), c.Layer);
        CloseDravo();
    }
}

// LAN 1 answers as function 0 when the EEPROM marks LAN 0 disabled (the word 5 past word 6's
// pointer: bit 1 set, bits 0 and 3 clear).
TEST_F(DravoOlvanTest, LanId_Lan0DisabledInTheEepromMakesLan1FunctionZero) {
    const struct {
        uint16_t Pointer;  // 0: the image's own
        // Only 0x2 qualifies. 0x3 also has bit 0 and 0xA also has bit 3, and either one keeps LAN
        // 1 as function 1.
        uint16_t State;
        uint16_t Func;
    } cases[] = {{0, 0x2, 0}, {0, 0x3, 1}, {0, 0xA, 1}, {0, 0x0, 1}, {0xFFFF, 0x2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Pointer) + "/" + std::to_string(c.State));
        Open(kBackplane);
        // The LAN number is in bits 3:2 of this register: 0x4 >> 2 = 1.
        Model().Poke(0x00008, 0x4);  // the function serves LAN 1
        if (c.Pointer != 0) Adapter().SetWord(6, c.Pointer);
        const uint16_t pointer = Adapter().Word(6);
        // Skipped for the 0xFFFF row, where the pointer leads to no section. That row expects
        // function 1, so an unset pointer must not be followed.
        if (c.Pointer == 0) Adapter().SetWord(pointer + 5u, c.State);
        dravo_set_lan_id_multi_port_pcie_olvan(&Hw());
        EXPECT_EQ(Hw().bus.func, c.Func);
        CloseDravo();
    }
}

TEST_F(DravoOlvanTest, Zonq_PoolInTheReceiveAddressHighRegister) {
    Open(kBackplane);
    const uint32_t high = DRAVO_RAH(3);
    Model().Poke(high, 0x80001234);
    // 17 & 0xF = 1, and the pool field starts at bit 18, so 0x40000 is added to 0x80001234. The
    // address bits and bit 31 have to survive.
    EXPECT_EQ(dravo_set_zonq(&Hw(), 3, 17), DRAVO_SUCCESS);  // four bits: pool 1
    EXPECT_EQ(Model().Peek(high), 0x80041234u);
    // Names pool 9 while the field holds 1; the field still ends up empty.
    EXPECT_EQ(dravo_clear_zonq(&Hw(), 3, 9), DRAVO_SUCCESS);
    EXPECT_EQ(Model().Peek(high), 0x80001234u);
    // With 16 receive address entries the last index is 15, and both calls refuse 16 instead of
    // touching a register beyond the table.
    EXPECT_EQ(dravo_set_zonq(&Hw(), 16, 1), DRAVO_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(dravo_clear_zonq(&Hw(), 16, 1), DRAVO_ERR_INVALID_ARGUMENT);
}

TEST_F(DravoOlvanTest, Vfta_FilterBitAndPoolIndexField) {
    Open(kBackplane);
    EXPECT_EQ(dravo_set_vfta(&Hw(), 4095, 5, true, false), DRAVO_SUCCESS);
    // 4095 / 32 = word 127. Bits 4:3 are 3, so array 3; bits 2:0 are 7, so the field starts at bit
    // 28, and 5 << 28 = 0x50000000.
    EXPECT_EQ(Model().Peek(kPoolIndex + 3 * 0x200 + 4 * 127), 0x50000000u);
    EXPECT_EQ(Model().Peek(kVfta + 4 * 127), 0x80000000u);
    EXPECT_EQ(dravo_set_vfta(&Hw(), 10, 2, true, false), DRAVO_SUCCESS);  // array 1, field 2
    // VLAN 10 lies in word 0. Bits 4:3 give array 1 and bits 2:0 give field 2, at bit 8: 2 << 8 =
    // 0x200.
    EXPECT_EQ(Model().Peek(kPoolIndex + 0x200), 0x200u);
    EXPECT_EQ(Model().Peek(kVfta), 1u << 10);
    EXPECT_EQ(dravo_set_vfta(&Hw(), 4095, 5, false, false), DRAVO_SUCCESS);
    EXPECT_EQ(Model().Peek(kVfta + 4 * 127), 0u);
    EXPECT_EQ(dravo_set_vfta(&Hw(), 4096, 1, true, false), DRAVO_ERR_PARAM);

    // Must empty the pool index arrays together with the filter bits, or a VLAN enabled later
    // could meet an old pool number.
    EXPECT_EQ(dravo_clear_vfta(&Hw()), DRAVO_SUCCESS);
    for (uint32_t array = 0; array < 4; ++array)
        EXPECT_EQ(Model().Peek(kPoolIndex + array * 0x200 + 4 * 127), 0u) << array;
    EXPECT_EQ(Model().Peek(kVfta), 0u);
}

TEST_F(DravoOlvanTest, PacketBuffers_ByStrategy) {
    Open(kBackplane);
    Model().Poke(0x03C00, 0x1);
    // A count of zero leaves before any write, so the mark 0x1 stays in the first buffer's size
    // register.
    dravo_set_rxpba_olvan(&Hw(), 0, 0, DRAVO_PBA_STRATEGY_WEIGHTED);
    EXPECT_EQ(Model().Peek(0x03C00), 0x1u);  // no buffers: nothing written
    for (int32_t strategy : {DRAVO_PBA_STRATEGY_WEIGHTED, DRAVO_PBA_STRATEGY_EQUAL}) {
        SCOPED_TRACE(strategy);
        Hw().mac.ops.setup_rxpba(&Hw(), 8, 0, strategy);
        for (uint32_t i = 0; i < 8; ++i) {
            // Both strategies hand out the whole 512 KB: equal gives 8 x 64 KB, weighted gives 4 x
            // 80 KB + 4 x 48 KB. The transmit buffers get 40 KB each either way.
            const uint32_t rx = strategy == DRAVO_PBA_STRATEGY_EQUAL ? 0x10000u : i < 4 ? 0x14000u : 0xC000u;
            EXPECT_EQ(Model().Peek(0x03C00 + 4 * i), rx) << i;
            EXPECT_EQ(Model().Peek(0x0CC00 + 4 * i), 0xA000u) << i;
        }
    }
}

TEST_F(DravoOlvanTest, RxEnable_WritesTheReceiveControl) {
    Open(kBackplane);
    EXPECT_EQ(dravo_enable_rx_dma(&Hw(), 0x3), DRAVO_SUCCESS);
    EXPECT_EQ(Model().Peek(0x03000), 0x3u);
}

// Enters through the module's adapter calls and its handle instead of the shared code, so the
// reset and start sequence under test is the module's own.
class DravoOlvanModuleTest : public DravoModuleTest {};

// Both revisions open through module 3, reset (revision 0 in its ten rounds) and start.
TEST_F(DravoOlvanModuleTest, BothRevisions_OpenResetAndStart) {
    for (uint8_t revision : {0, 1}) {
        SCOPED_TRACE(revision);
        ASSERT_EQ(OpenModule({.Device = kCopper, .Keys = "revision=" + std::to_string(revision)}), KOP_SUCCESS);
        dravo_hw& hw = State()->hw;
        EXPECT_EQ(hw.revision_id, revision);
        EXPECT_EQ(hw.mac.ops.reset_hw, revision == 0 ? dravo_reset_hw_rev_0_olvan : dravo_reset_hw_olvan);
        // Taken after the open, which may have reset the adapter itself.
        const uint32_t before = Model().Resets;
        EXPECT_EQ(KopResetAdapter(Handle), KOP_SUCCESS);
        // A lower bound only: the module may reset more often than the shared code's single call
        // does.
        EXPECT_GE(Model().Resets - before, revision == 0 ? 10u : 1u);
        EXPECT_EQ(Model().Peek(kAfterReset) & kAfterResetBits, 0u);
        EXPECT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        CloseModule();
    }
}

// The reset of an nl port runs the module's initialisation script from the EEPROM into the PHY.
TEST_F(DravoOlvanModuleTest, NlPortReset_RunsTheModulesInitialisationScript) {
    ASSERT_EQ(OpenModule({.Device = kSfp, .Keys = "phy=nl module=sfp_sr sfp_init_list=1"}), KOP_SUCCESS);
    emu::EmuDravoNlPhy& phy = *emu::DravoMdio(Model()).NlPhy;
    // Drops whatever opening the adapter wrote to the PHY, so the values checked below can come
    // only from the reset.
    phy.Registers.clear();
    EXPECT_EQ(KopResetAdapter(Handle), KOP_SUCCESS);
    // The module type is the key by which the EEPROM's list is searched for the matching script.
    EXPECT_EQ(State()->hw.phy.sfp_type, 1u);
    // The model keys its registers by device address in the upper 16 bits, here 1, and register
    // number in the lower. The two values sit in consecutive registers, as one data block of a
    // script writes them.
    EXPECT_EQ(phy.Registers[1u << 16 | 0xC000], 0x0511);
    EXPECT_EQ(phy.Registers[1u << 16 | 0xC001], 0x0512);
}

}  // namespace dravo_olvan_test

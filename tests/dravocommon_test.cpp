// The 10G generic bring-up on the emulated adapter: bus information and LAN identity, the PCIe
// primary disable with its pending-transaction poll and the transmit-pending clean-up, stop, the
// statistics clear against the model's counted counters, the MSI-X count, the relaxed-ordering
// registers, start and the manageability queries.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../adapters/module3/dravo_api.h"
#include "../adapters/module3/dravo_common.h"
#include "../adapters/module3/dravo_common_eeprom.h"
#include "../adapters/module3/dravo_common_units.h"
#include "../adapters/module3/dravo_osdep.h"
#include "../adapters/module3/dravo_phy.h"
#include "devices/dravo/dravophy.h"
#include "support/dravohw.h"

namespace dravocommon_test {

using DravoCommonTest = DravoHwTest;

// Now() counts nanoseconds, so a figure in microseconds has to be multiplied by this before the
// two are compared: 800 polls of 100 microseconds come to 80,000,000.
constexpr uint64_t kUs = 1000;

TEST_F(DravoCommonTest, GenericFill_ReadPathByEepromPresenceAndOtherSlotsKept) {
    for (bool present : {true, false}) {
        SCOPED_TRACE(present);
        // A fatal failure inside OpenHw only leaves OpenHw itself. The wrapper ends the test as
        // well, so no later line uses Hw() without an open device.
        ASSERT_NO_FATAL_FAILURE(OpenHw(kDravoHwNerit, present ? "" : "eeprom_present=0"));
        EXPECT_EQ(Hw().eeprom.ops.read, present ? dravo_read_eerd_generic : dravo_read_eeprom_bit_bang_generic);
        EXPECT_EQ(Hw().eeprom.ops.read_buffer,
                  present ? dravo_read_eerd_buffer_generic : dravo_read_eeprom_buffer_bit_bang_generic);
        // A generation's slot set before the fill stays; one the fill empties does not.
        Hw().mac.ops.get_device_caps = dravo_get_device_caps_generic;
        // The lambda captures nothing, so it converts to the plain function pointer the slot
        // holds. It only serves as a non-null mark: a null slot afterwards proves that the fill
        // wrote it, not that it was empty from the start.
        Hw().mac.ops.setup_link = [](dravo_hw*, uint32_t, bool) { return DRAVO_SUCCESS; };
        EXPECT_EQ(dravo_init_ops_generic(&Hw()), DRAVO_SUCCESS);
        EXPECT_EQ(Hw().mac.ops.get_device_caps, dravo_get_device_caps_generic);
        EXPECT_EQ(Hw().mac.ops.setup_link, nullptr);
        // The next pass opens another device, so this one is closed by hand. googletest runs
        // TearDown again after the body, so TearDown has to bear a second call with nothing left
        // open.
        TearDown();
    }
}

// The speed is the field in bits 3:0 and the width the field in bits 9:4. 0x0043 gives speed field
// 3, which is 8000, and width 4. 0xFC2F gives speed field 15, which has no speed and yields 0, and
// width 2 once bits 15:10 are dropped. An unrecognised field yields 0 while the call still
// succeeds.
TEST_F(DravoCommonTest, BusInfo_DecodesWidthAndSpeedOfTheLinkStatusWord) {
    struct Case {
        uint16_t LinkStatus;
        uint32_t Width, Speed;
    } cases[] = {
        {0x0011, 1, 2500}, {0x0022, 2, 5000}, {0x0043, 4, 8000}, {0x0081, 8, 2500},
        {0x0101, 0, 2500},  // width 16: not recognised
        {0x0014, 1, 0},     // speed field 4: not recognised
        {0xFC2F, 2, 0},     // bits outside the fields are ignored
    };
    ASSERT_NO_FATAL_FAILURE(OpenHw());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.LinkStatus);
        SetConfigWord(0xB2, c.LinkStatus);
        // One device serves all the rows, so the previous result is wiped first. Otherwise a
        // width, speed or type left over from the row before could pass for a decoded one.
        Hw().bus = {};
        EXPECT_EQ(dravo_get_bus_info(&Hw()), DRAVO_SUCCESS);
        EXPECT_EQ(Hw().bus.width, c.Width);
        EXPECT_EQ(Hw().bus.speed, c.Speed);
        EXPECT_EQ(Hw().bus.type, DRAVO_BUS_TYPE_PCI_EXPRESS);
    }
}

// The four Tovik rows cover both ports with and without the swap: the function is the port XOR the
// swap, so port 1 swapped gives function 0, while lan_id stays 1. Code that needs the physical
// port must therefore use lan_id and not func.
TEST_F(DravoCommonTest, LanId_FunctionSwappedByTheLanFunctionRegisterWhileLanIdKeepsTheStatus) {
    struct Case {
        uint16_t Device;
        uint32_t StatusPort;  // the LAN port in STATUS bits 3:2
        bool Swap;
        uint16_t Func;
        uint8_t LanId;
    } cases[] = {
        {kDravoHwTovik, 0, false, 0, 0},
        {kDravoHwTovik, 1, false, 1, 1},
        {kDravoHwTovik, 1, true, 0, 1},
        {kDravoHwTovik, 0, true, 1, 0},
        {kDravoHwSarvoEmA, 1, true, 0, 1},  // the LAN-function register at table E's offset
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device << " port " << c.StatusPort << " swap " << c.Swap);
        ASSERT_NO_FATAL_FAILURE(OpenHw(c.Device, c.Swap ? "lan_swap=1" : ""));
        Model().Poke(DRAVO_STATUS, c.StatusPort << DRAVO_STATUS_LAN_ID_SHIFT);
        dravo_set_lan_id_multi_port_pcie(&Hw());
        EXPECT_EQ(Hw().bus.func, c.Func);
        EXPECT_EQ(Hw().bus.lan_id, c.LanId);
        TearDown();
    }
}

// The first two words are complements: 0x0010 has bit 4 alone and 0xFFEF has every bit but that
// one, so together they tie the instance id to bit 4. The third row sets the bit on purpose, since
// a stray read on that device would then show up as 1.
TEST_F(DravoCommonTest, LanId_InstanceIdFromTheEepromOnItsDeviceOnly) {
    struct Case {
        uint16_t Device;
        uint16_t Word;
        uint16_t InstanceId;
    } cases[] = {
        {0x3088, 0x0010, 1},
        {0x3088, 0xFFEF, 0},
        {kDravoHwSarvoEmA, 0x0010, 0},  // another device of the generation: not read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device << " word " << c.Word);
        ASSERT_NO_FATAL_FAILURE(OpenHw(c.Device));
        Adapter().SetWord(DRAVO_EEPROM_CTRL_4, c.Word);
        dravo_set_lan_id_multi_port_pcie(&Hw());
        EXPECT_EQ(Hw().bus.instance_id, c.InstanceId);
        TearDown();
    }
}

// Timeout codes without a count of their own fall back to 880. At 100 microseconds a poll, the
// wait that the count allows runs from 88 ms for 880 polls to 8.8 seconds for 88000. 0xFFF6 masks
// down to 6 and so gives 1430.
TEST_F(DravoCommonTest, PendingPollCount_FollowsTheCompletionTimeout) {
    struct Case {
        uint16_t DeviceControl2;
        uint32_t Polls;
    } cases[] = {
        {5, 880},     {6, 1430},  {7, 880},    {8, 880},    {9, 5720},  {10, 22000},
        {11, 880},    {12, 880},  {13, 88000}, {14, 37400}, {15, 880},  {0, 880},
        {0xFFF6, 1430},  // only bits 3:0 count
    };
    ASSERT_NO_FATAL_FAILURE(OpenHw());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.DeviceControl2);
        SetConfigWord(0xC8, c.DeviceControl2);
        EXPECT_EQ(dravo_pcie_pending_poll_count(&Hw()), c.Polls);
    }
}

// The disable waits in two stages. It first polls up to 80 ms for the primary to go quiet; if that
// runs out it asks for a second reset and, on Tovik, polls up to 143 ms more for pending
// transactions to finish. Only when the second stage runs out too does it return an error, so
// success alone does not mean that no second reset is needed.
TEST_F(DravoCommonTest, PrimaryDisable_ClearsOrRequestsTheSecondReset) {
    // Completion timeout 6: 1430 polls of the pending bit.
    constexpr uint64_t kPrimaryPolls = 800 * 100 * kUs, kPendingPolls = 1430 * 100 * kUs;
    // The time bounds show which stage ended the wait. A device stuck for 100 ms outlasts the
    // first 80 ms and clears 20 ms into the second stage, so it succeeds with the reset flag set;
    // one stuck for 30 ms clears in the first stage and leaves the flag alone.
    struct Case {
        const char* Name;
        uint16_t Device;
        std::string Keys;
        int32_t Status;
        bool SecondReset;
        uint64_t MinNs, MaxNs;  // virtual time the disable takes
    } cases[] = {
        {"clears at once", kDravoHwTovik, "", DRAVO_SUCCESS, false, 0, 1000 * kUs},
        {"clears while polled", kDravoHwTovik, "primary_disable=stuck primary_stuck_us=30000", DRAVO_SUCCESS, false,
         30000 * kUs, 31000 * kUs},
        {"stuck, nothing pending", kDravoHwTovik, "primary_disable=stuck", DRAVO_SUCCESS, true, kPrimaryPolls,
         kPrimaryPolls + 1000 * kUs},
        {"pending clears in the pending poll", kDravoHwTovik, "primary_disable=pending primary_stuck_us=100000",
         DRAVO_SUCCESS, true, 100000 * kUs, 101000 * kUs},
        {"pending stays (Tovik)", kDravoHwTovik, "primary_disable=pending", DRAVO_ERR_PRIMARY_REQUESTS_PENDING, true,
         kPrimaryPolls + kPendingPolls, kPrimaryPolls + kPendingPolls + 2000 * kUs},
        {"pending stays (Sarvo: no pending poll)", kDravoHwSarvo, "primary_disable=pending", DRAVO_SUCCESS, true,
         kPrimaryPolls, kPrimaryPolls + 1000 * kUs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(OpenHw(c.Device, c.Keys));
        // Code 6 must be in place before the disable reads it. With the fallback of 880 polls the
        // stuck Tovik row would end after 168 ms, short of the 223 ms it has to take.
        SetConfigWord(0xC8, 6);
        const uint64_t start = Now();
        EXPECT_EQ(dravo_disable_pcie_primary(&Hw()), c.Status);
        EXPECT_EQ((Hw().mac.flags & DRAVO_FLAGS_DOUBLE_RESET_REQUIRED) != 0, c.SecondReset);
        EXPECT_GE(Now() - start, c.MinNs);
        EXPECT_LE(Now() - start, c.MaxNs);
        TearDown();
    }
}

TEST_F(DravoCommonTest, FlushTxPending_RunsOnlyAfterAFailedDisableAndRestoresTheRegisters) {
    ASSERT_NO_FATAL_FAILURE(OpenHw(kDravoHwTovik, "primary_disable=pending"));
    // Both registers get different non-zero values, so a clean-up that zeroed them or mixed them
    // up would not pass for one that restored them.
    Model().WriteDword(DRAVO_HLREG0, 0x1);
    Model().WriteDword(DRAVO_GCR_EXT, 0x2);

    // No disable has failed yet, so this call must return without touching the buffers. The count
    // going from 0 here to 1 below ties the clean-up to the failed disable.
    dravo_flush_tx_pending(&Hw());
    EXPECT_EQ(Units().BufferClears, 0u);

    ASSERT_EQ(dravo_disable_pcie_primary(&Hw()), DRAVO_ERR_PRIMARY_REQUESTS_PENDING);
    // The timeout code is changed only after the disable, so the longer wait falls on the flush
    // alone. The pending state never ends with this key, so the flush uses up its polls: 3 ms plus
    // 5720 times 100 microseconds, 575 ms in all.
    SetConfigWord(0xC8, 9);  // 5720 polls
    const uint64_t start = Now();
    dravo_flush_tx_pending(&Hw());
    EXPECT_EQ(Units().BufferClears, 1u);
    EXPECT_EQ(Model().Peek(DRAVO_HLREG0), 0x1u);
    EXPECT_EQ(Model().Peek(DRAVO_GCR_EXT), 0x2u);
    EXPECT_GE(Now() - start, (3000 + 5720 * 100) * kUs);
}

// The queue loops are bounded by the maximum counts in the MAC record, not by which queues are
// enabled. With a count of 3, queue 3 keeps its enable bit although it was set up like the others;
// with 0, no queue is touched, yet the interrupt mask, the 2 ms wait and the primary disable still
// take place.
TEST_F(DravoCommonTest, Stop_MasksInterruptsFlushesQueuesAndDisablesThePrimary) {
    for (uint32_t queues : {0u, 3u}) {
        SCOPED_TRACE(queues);
        ASSERT_NO_FATAL_FAILURE(OpenHw());
        Hw().mac.max_tx_queues = Hw().mac.max_rx_queues = queues;
        Model().WriteDword(0x03000, 0x1);  // receive on
        for (uint32_t q = 0; q < 4; ++q) Model().WriteDword(0x01028 + 0x40 * q, 0x02000001);
        const uint64_t start = Now();

        EXPECT_EQ(dravo_stop_adapter(&Hw()), DRAVO_SUCCESS);
        EXPECT_TRUE(Hw().adapter_stopped);
        EXPECT_EQ(Model().Peek(0x03000) & 0x1, 0u);
        EXPECT_EQ(Model().Peek(DRAVO_EIMC), 0xFFFFFFFFu);
        EXPECT_NE(Model().Peek(DRAVO_CTRL) & DRAVO_CTRL_GIO_DIS, 0u);
        EXPECT_GE(Now() - start, 2000 * kUs);
        for (uint32_t q = 0; q < 4; ++q) {
            const bool stopped = q < queues;
            EXPECT_EQ(Model().Peek(0x06028 + 0x40 * q), stopped ? 0x04000000u : 0u) << q;
            // A stopped receive queue loses bit 25, gains bit 26 and keeps its other bits:
            // 0x02000001 becomes 0x04000001. Bit 0 is set beforehand to show that the register is
            // modified and not overwritten.
            EXPECT_EQ(Model().Peek(0x01028 + 0x40 * q), stopped ? 0x04000001u : 0x02000001u) << q;
        }
        TearDown();
    }
}

TEST_F(DravoCommonTest, ClearCounters_ReadsEveryCounterOfTheGenerationOnce) {
    for (uint16_t device : {kDravoHwOlvan, kDravoHwNerit, kDravoHwTovik}) {
        SCOPED_TRACE(device);
        ASSERT_NO_FATAL_FAILURE(OpenHw(device));
        const bool olvan = device == kDravoHwOlvan;
        Hw().phy.type = dravo_phy_tn;
        EXPECT_EQ(dravo_clear_hw_cntrs(&Hw()), DRAVO_SUCCESS);
        const auto& reads = Units().StatisticsReads;
        for (const emu::EmuDravoRegRow& row : emu::DravoStatisticsRows()) {
            // Each generation is held to its own set: a row flagged for the other side must not be
            // read at all, and an unflagged row counts for both.
            const bool present = olvan ? !(row.Flags & emu::kDravoStatNotOlvan) : !(row.Flags & emu::kDravoStatOlvanOnly);
            for (uint32_t i = 0; i < row.Count; ++i) {
                // One row can stand for a run of registers: Count 3 with Stride 0x40 means Offset,
                // Offset + 0x40 and Offset + 0x80.
                const uint32_t offset = row.Offset + i * row.Stride;
                const auto it = reads.find(offset);
                // An offset missing from the map counts as zero reads. The comparison is exact, so
                // a counter read twice fails just as one left out does.
                EXPECT_EQ(it == reads.end() ? 0u : it->second, present ? 1u : 0u) << row.Name << " " << std::hex << offset;
            }
        }
        TearDown();
    }
}

TEST_F(DravoCommonTest, ClearCounters_ReadsThePhyCountersUnlessTheDeviceIsAnFpgaPlatform) {
    for (bool fpga : {false, true}) {
        SCOPED_TRACE(fpga);
        ASSERT_NO_FATAL_FAILURE(OpenHw(kDravoHwTovik, "phy=copper"));
        // The PHY's type is known (its identifier is not): the clear reads the counters at address 0.
        Hw().phy.type = dravo_phy_tn;
        Hw().mac.fpga_device = fpga;
        EXPECT_EQ(dravo_clear_hw_cntrs(&Hw()), DRAVO_SUCCESS);
        // The count comes from the emulated MDIO bus of the device opened in this pass, so the
        // four reads of the first pass do not carry over into the FPGA pass, where none may
        // happen.
        EXPECT_EQ(emu::DravoMdio(Model()).DataReads, fpga ? 0u : 4u);
        TearDown();
    }
}

// The low 11 bits of the control word hold the table size minus one, so 0xC005 means 5 and gives 6
// vectors. The cap applies after the one is added: on Olvan 18 gives exactly 19, while 19 would
// give 20 and is cut to 19. Tovik is cut at 64 in the same way.
TEST_F(DravoCommonTest, MsixCount_TableSizePlusOneCappedByGeneration) {
    struct Case {
        uint16_t Device;
        uint32_t Offset;
        uint16_t Control;
        uint16_t Vectors;
    } cases[] = {
        {kDravoHwOlvan, 0x62, 0, 1},      {kDravoHwOlvan, 0x62, 17, 18},   {kDravoHwOlvan, 0x62, 18, 19},
        {kDravoHwOlvan, 0x62, 19, 19},    {kDravoHwOlvan, 0x62, 0x7FF, 19}, {kDravoHwTovik, 0x72, 62, 63},
        {kDravoHwTovik, 0x72, 63, 64},    {kDravoHwTovik, 0x72, 64, 64},   {kDravoHwRuvik, 0x72, 0xC005, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device << " " << c.Control);
        ASSERT_NO_FATAL_FAILURE(OpenHw(c.Device));
        SetConfigWord(c.Offset, c.Control);
        EXPECT_EQ(dravo_get_pcie_msix_count_generic(&Hw()), c.Vectors);
        TearDown();
    }
    ASSERT_NO_FATAL_FAILURE(OpenHw());
    // Only the type in the software record changes here; the emulated device stays as it was
    // opened. For this type the answer is a single vector.
    Hw().mac.type = dravo_mac_Tovik_vf;
    EXPECT_EQ(dravo_get_pcie_msix_count_generic(&Hw()), 1);
}

TEST_F(DravoCommonTest, RelaxedOrdering_SetAndClearedInEveryQueuesDcaControl) {
    ASSERT_NO_FATAL_FAILURE(OpenHw());
    Hw().mac.max_tx_queues = 2;
    // The receive registers lie in three banks, for queues 0 to 15, 16 to 63 and from 64 on. 65
    // queues is the smallest count that reaches the third, and the offsets checked are the edges
    // of the banks: queue 15 is at 0x02200 + 4 * 15 = 0x0223C.
    Hw().mac.max_rx_queues = 65;
    const uint32_t tx[] = {0x0600C, 0x0604C};
    const uint32_t rx[] = {0x02200, 0x0223C, 0x0140C, 0x01FCC, 0x0D00C};  // queues 0, 15, 16, 63, 64

    dravo_enable_relaxed_ordering_gen2(&Hw());
    for (uint32_t reg : tx) EXPECT_EQ(Model().Peek(reg), 0x800u) << std::hex << reg;
    for (uint32_t reg : rx) EXPECT_EQ(Model().Peek(reg), 0xA000u) << std::hex << reg;
    EXPECT_EQ(Model().Peek(0x0608C), 0u);  // transmit queue 2 is not there

    // A non-zero value goes in first, so that the 0 read back after the start shows a write and
    // not an untouched register.
    Model().WriteDword(DRAVO_RTTBCNRC, 0x55);
    EXPECT_EQ(dravo_start_hw_extended(&Hw()), DRAVO_SUCCESS);
    for (uint32_t reg : tx) EXPECT_EQ(Model().Peek(reg), 0u) << std::hex << reg;
    for (uint32_t reg : rx) EXPECT_EQ(Model().Peek(reg), 0u) << std::hex << reg;
    // The select register is left on the last of the two transmit queues, index 1.
    EXPECT_EQ(Model().Peek(DRAVO_RTTDQSEL), 1u);
    EXPECT_EQ(Model().Peek(DRAVO_RTTBCNRC), 0u);
}

TEST_F(DravoCommonTest, Start_ClearsCountersSetsNoSnoopDisableAndMarksTheAdapterStarted) {
    ASSERT_NO_FATAL_FAILURE(OpenHw());
    // Both flags start out opposite to what is expected, so the checks below fail if the start
    // leaves either of them alone.
    Hw().adapter_stopped = true;
    Hw().crosstalk_fix_needed = true;
    Hw().phy.type = dravo_phy_tn;
    EXPECT_EQ(dravo_start_hw(&Hw()), DRAVO_SUCCESS);
    EXPECT_FALSE(Hw().adapter_stopped);
    EXPECT_FALSE(Hw().crosstalk_fix_needed);  // not a MAC type with the fix
    EXPECT_NE(Model().Peek(DRAVO_CTRL_EXT) & DRAVO_CTRL_EXT_NS_DIS, 0u);
    // at() throws when the counter was never read, which fails the test instead of quietly
    // inserting a zero.
    EXPECT_EQ(Units().StatisticsReads.at(0x04000), 1u);

    // Without a reset operation the initialisation stops before the start.
    Hw().adapter_stopped = true;
    EXPECT_EQ(dravo_init_hw(&Hw()), DRAVO_NOT_IMPLEMENTED);
    EXPECT_TRUE(Hw().adapter_stopped);
}

// Bit 7 of the capability word alone switches the fix off: 0x0080 has just that bit, while 0xFF7F
// has all the others and still needs the fix.
TEST_F(DravoCommonTest, Start_CrosstalkFixNeededUnlessTheDeviceCapabilitiesSayOtherwise) {
    for (uint16_t caps : {uint16_t{0x0000}, uint16_t{0x0080}, uint16_t{0xFF7F}}) {
        SCOPED_TRACE(caps);
        ASSERT_NO_FATAL_FAILURE(OpenHw(kDravoHwNerit));
        // The start asks for the capability word through this slot, so both the slot and the
        // EEPROM word have to be set before it runs.
        Hw().mac.ops.get_device_caps = dravo_get_device_caps_generic;
        Adapter().SetWord(DRAVO_DEVICE_CAPS, caps);
        EXPECT_EQ(dravo_start_hw(&Hw()), DRAVO_SUCCESS);
        EXPECT_EQ(Hw().crosstalk_fix_needed, !(caps & DRAVO_DEVICE_CAPS_NO_CROSSTALK_WR));
        TearDown();
    }
}

TEST_F(DravoCommonTest, MacAddress_FromReceiveAddressEntryZero) {
    ASSERT_NO_FATAL_FAILURE(OpenHw());
    uint8_t addr[6] = {};
    EXPECT_EQ(dravo_get_mac_addr(&Hw(), addr), DRAVO_SUCCESS);
    const uint8_t expected[6] = {0x00, 0xA0, 0xC9, 0x06, 0x00, 0x00};  // bus 6, device 0, port 0
    // Strings built from a pair of pointers hold all six bytes. Built from the pointer alone, the
    // expected string would be empty, because its first byte is zero.
    EXPECT_EQ(std::string(addr, addr + 6), std::string(expected, expected + 6));
}

// Enabled does not build on present: Olvan is enabled without being present. The firmware mode
// sits above bit 0, so 0x4 is mode 2, the pass-through one, and 0x2 is mode 1, which fails both
// tests. Receive TCO and the clock gate affect enabled only.
TEST_F(DravoCommonTest, Manageability_PresentAndEnabledByFirmwareModeReceiveTcoAndClockGate) {
    struct Case {
        uint16_t Device;
        uint32_t Fwsm;
        bool Tco, ClockGated;
        bool Present, Enabled;
    } cases[] = {
        {kDravoHwOlvan, 0x4, true, false, false, true},   // olvan: never present
        {kDravoHwTovik, 0x4, true, false, true, true},    // pass-through, TCO
        {kDravoHwTovik, 0x4, false, false, true, false},  // no receive TCO
        {kDravoHwTovik, 0x2, true, false, false, false},  // mode 1
        {kDravoHwTovik, 0x4, true, true, true, false},    // clock gated (types up to 4)
        {kDravoHwSarvo, 0x4, true, true, true, true},     // the gate is not looked at
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device << " fwsm " << c.Fwsm << " tco " << c.Tco << " gated "
                                        << c.ClockGated);
        ASSERT_NO_FATAL_FAILURE(OpenHw(c.Device, "fwsm=" + std::to_string(c.Fwsm)));
        Model().Poke(DRAVO_MANC, c.Tco ? DRAVO_MANC_RCV_TCO_EN : 0);
        // This register's offset differs between generations, so it is looked up in the device's
        // own map; a fixed offset could set the bit in another register and leave the gate open.
        if (c.ClockGated) Model().Poke(Hw().reg_map[DRAVO_REG_FACTPS], DRAVO_FACTPS_MNGCG);
        EXPECT_EQ(dravo_manageability_present(&Hw()), c.Present);
        EXPECT_EQ(dravo_manageability_enabled(&Hw()), c.Enabled);
        TearDown();
    }
}

}  // namespace dravocommon_test

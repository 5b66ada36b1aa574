// The 10G receive and transmit unit operations on the emulated adapter: the packet-buffer division
// strategies, receive disable and enable with the VM-to-VM loopback, the receive security path's
// ready poll, a VF's transmit queues toggled, the user-priority map and the MAC link state.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "../adapters/module3/dravo_api.h"
#include "../adapters/module3/dravo_common_units.h"
#include "support/dravohw.h"

namespace dravounits_test {

using DravoUnitsTest = DravoHwTest;

// Drives the common unit operations on an emulated adapter opened per MAC type and compares the
// registers, the returned values and the elapsed time with table rows. Registers are written
// directly through the model to set a starting state, and read back with Peek after the call. Most
// tables open a new adapter for each row and close it with an explicit TearDown; the packet-buffer
// table shares one adapter and refills the registers instead. Waits are judged by differences of
// Now(), which counts nanoseconds, so kUs scales the bounds.
constexpr uint64_t kUs = 1000;

// Goes into the get_media_type slot, so its signature must match that slot. It answers fiber
// whatever the device, which lets the crosstalk test treat copper MAC types as fiber ports.
uint32_t FiberMedia(dravo_hw*) { return DRAVO_MEDIA_FIBER; }

TEST_F(DravoUnitsTest, Rxpba_DividesTheBuffersByStrategy) {
    // Receive sizes divide 512 KB less the headroom. Weighted gives the first half of the classes
    // 5/8 of it: for 4 classes 320 / 2 = 160 each, then 192 / 2 = 96. For 3 classes the first half
    // is one class, 5120 / 24 = 213, and the other two get (512 - 213) / 2 = 149. Equal with 32 KB
    // of headroom and one class leaves 480. Transmit splits 160 KB evenly: 0x28000 / 3 = 0xD555.
    struct Case {
        const char* Name;
        int32_t Classes;
        uint32_t Headroom;
        int32_t Strategy;
        std::array<uint32_t, 8> RxKb;  // ~0u: left as it was
        uint32_t TxBytes;              // each of the classes in use
    } cases[] = {
        {"weighted, 4 classes", 4, 0, DRAVO_PBA_STRATEGY_WEIGHTED, {160, 160, 96, 96, 0, 0, 0, 0}, 0xA000},
        {"weighted, 3 classes", 3, 0, DRAVO_PBA_STRATEGY_WEIGHTED, {213, 149, 149, 0, 0, 0, 0, 0}, 0xD555},
        {"equal, 8 classes", 8, 0, DRAVO_PBA_STRATEGY_EQUAL, {64, 64, 64, 64, 64, 64, 64, 64}, 0x5000},
        {"equal, no classes counts one, headroom", 0, 32, DRAVO_PBA_STRATEGY_EQUAL, {480, 0, 0, 0, 0, 0, 0, 0}, 0x28000},
        {"other strategy keeps the receive sizes", 2, 0, 7, {~0u, ~0u, 0, 0, 0, 0, 0, 0}, 0x14000},
        {"more than 8 classes count as 8", 9, 0, DRAVO_PBA_STRATEGY_EQUAL, {64, 64, 64, 64, 64, 64, 64, 64}, 0x5000},
    };
    // A fatal assertion inside a helper only leaves the helper. The wrapper carries it over to the
    // test, which would otherwise go on with an adapter that did not open.
    ASSERT_NO_FATAL_FAILURE(OpenHw(kDravoHwNerit));
    // Fixed by hand, so the sizes in the table do not depend on what the initialiser chose for
    // this MAC type.
    Hw().mac.rx_pb_size = 512;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Refilled for each row because the adapter is shared. The marker 0x77 tells a register
        // that was left alone from one that was written as zero.
        for (uint32_t i = 0; i < 8; ++i) {
            Model().WriteDword(DRAVO_RXPBSIZE_BASE + 4 * i, 0x77 << 10);
            Model().WriteDword(DRAVO_TXPBSIZE_BASE + 4 * i, 0x77);
            Model().WriteDword(DRAVO_TXPBTHRESH_BASE + 4 * i, 0x77);
        }
        dravo_set_rxpba_generic(&Hw(), c.Classes, c.Headroom, c.Strategy);
        // Zero classes are treated as one. The row with 9 keeps 9 here, which does no harm to the
        // checks since the loop stops at buffer 7 and so expects all eight in use.
        const uint32_t used = c.Classes == 0 ? 1 : static_cast<uint32_t>(c.Classes);
        // Nothing is written past the eight buffers.
        EXPECT_EQ(Model().Peek(DRAVO_RXPBSIZE_BASE + 4 * 8), 0u);
        EXPECT_EQ(Model().Peek(DRAVO_TXPBSIZE_BASE + 4 * 8), 0u);
        EXPECT_EQ(Model().Peek(DRAVO_TXPBTHRESH_BASE + 4 * 8), 0u);
        for (uint32_t i = 0; i < 8; ++i) {
            // Receive sizes sit in the register in KB from bit 10 up, so 160 KB reads 160 << 10.
            // The strategy that keeps the receive sizes must still show the marker for the classes
            // in use.
            const uint32_t rx = c.RxKb[i] == ~0u ? 0x77u << 10 : c.RxKb[i] << 10;
            EXPECT_EQ(Model().Peek(DRAVO_RXPBSIZE_BASE + 4 * i), rx) << i;
            EXPECT_EQ(Model().Peek(DRAVO_TXPBSIZE_BASE + 4 * i), i < used ? c.TxBytes : 0u) << i;
            // The threshold is the transmit size in KB less 10: 0xA000 bytes are 40 KB and give
            // 30, and 0xD555 rounds down to 53 and gives 43.
            EXPECT_EQ(Model().Peek(DRAVO_TXPBTHRESH_BASE + 4 * i), i < used ? (c.TxBytes >> 10) - 10 : 0u) << i;
        }
    }
}

// Disable records in restore_vm_loopback that it switched the loopback off, and enable uses that
// record once and clears it. The rows cover a loopback that was on, one that was off, and a MAC
// type where disable does not touch it.
TEST_F(DravoUnitsTest, ReceiveDisableAndEnable_RestoreTheVmLoopbackOnce) {
    struct Case {
        uint16_t Device;
        bool Loopback;
        bool LoopbackOffWhileDisabled;
    } cases[] = {
        {kDravoHwNerit, true, true},
        {kDravoHwNerit, false, false},
        {kDravoHwOlvan, true, false},  // olvan leaves the loopback alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device << " loopback " << c.Loopback);
        ASSERT_NO_FATAL_FAILURE(OpenHw(c.Device));
        Model().WriteDword(DRAVO_RXCTRL, DRAVO_RXCTRL_RXEN);
        Model().WriteDword(DRAVO_PFDTXGSWC, c.Loopback ? DRAVO_PFDTXGSWC_VT_LBEN : 0);

        dravo_disable_rx(&Hw());
        // Were the second call to look at the loopback again, it would find it off and overwrite
        // the record, and the enable below would not bring it back.
        dravo_disable_rx(&Hw());  // already off: the first call's record stands
        EXPECT_EQ(Model().Peek(DRAVO_RXCTRL), 0u);
        EXPECT_EQ(Model().Peek(DRAVO_PFDTXGSWC), c.Loopback && !c.LoopbackOffWhileDisabled ? 1u : 0u);
        EXPECT_EQ(Hw().mac.restore_vm_loopback, c.LoopbackOffWhileDisabled);

        dravo_enable_rx(&Hw());
        EXPECT_EQ(Model().Peek(DRAVO_RXCTRL), DRAVO_RXCTRL_RXEN);
        EXPECT_EQ(Model().Peek(DRAVO_PFDTXGSWC), c.Loopback ? 1u : 0u);
        EXPECT_FALSE(Hw().mac.restore_vm_loopback);

        // A second enable does not switch on a loopback switched off meanwhile.
        Model().WriteDword(DRAVO_PFDTXGSWC, 0);
        dravo_enable_rx(&Hw());
        EXPECT_EQ(Model().Peek(DRAVO_PFDTXGSWC), 0u);
        // Closes this row's adapter before the next OpenHw. The framework runs TearDown once more
        // after the test, so it has to tolerate being called with nothing open.
        TearDown();
    }
}

// Bit 1 is set in both values, so just bit 0 can explain the difference. The second call follows
// an enable and so also proves the way back to off.
TEST_F(DravoUnitsTest, EnableRxDma_FollowsBitZero) {
    ASSERT_NO_FATAL_FAILURE(OpenHw(kDravoHwNerit));
    EXPECT_EQ(dravo_enable_rx_dma(&Hw(), 0x3), DRAVO_SUCCESS);
    EXPECT_EQ(Model().Peek(DRAVO_RXCTRL), DRAVO_RXCTRL_RXEN);
    EXPECT_EQ(dravo_enable_rx_dma(&Hw(), 0x2), DRAVO_SUCCESS);
    EXPECT_EQ(Model().Peek(DRAVO_RXCTRL), 0u);
}

// Five late polls at 10 us are 50 us; never ready means 4000 x 10 us = 40 ms. Disable reports
// success in both cases and leaves the disable bit set, so a caller cannot tell from the status
// that the path never became ready.
TEST_F(DravoUnitsTest, SecurityPath_PollsForReadyAndGoesOnWithoutIt) {
    struct Case {
        std::string Keys;
        uint64_t MinNs, MaxNs;
    } cases[] = {
        {"", 0, 5 * kUs},
        {"secrx_ready=late:5", 50 * kUs, 60 * kUs},
        {"secrx_ready=late", 40000 * kUs, 41000 * kUs},  // 4000 polls, 10 us apart
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(OpenHw(kDravoHwNerit, c.Keys));
        const uint64_t start = Now();
        EXPECT_EQ(dravo_disable_sec_rx_path_generic(&Hw()), DRAVO_SUCCESS);
        EXPECT_GE(Now() - start, c.MinNs);
        EXPECT_LE(Now() - start, c.MaxNs);
        EXPECT_EQ(Model().Peek(DRAVO_SECRXCTRL), DRAVO_SECRXCTRL_RX_DIS);
        EXPECT_EQ(dravo_enable_sec_rx_path_generic(&Hw()), DRAVO_SUCCESS);
        EXPECT_EQ(Model().Peek(DRAVO_SECRXCTRL), 0u);
        TearDown();
    }
}

// The mode fixes how many queues a VF owns: 8, 4 or 2 for modes 1, 2 and 3. The first queue is the
// VF number times that count, so VF 3 in mode 2 owns 12 to 15 and VF 63 in mode 3 owns 126 and
// 127. VF 64 is out of range, and mode 0 has no pools to toggle.
TEST_F(DravoUnitsTest, ToggleTxdctl_TogglesEachQueueOfTheVfsPool) {
    struct Case {
        uint32_t Mode;
        uint32_t Vf;
        int32_t Status;
        uint32_t First, Count;  // queues toggled
    } cases[] = {
        {1, 64, DRAVO_ERR_PARAM, 0, 0},  {0, 1, DRAVO_ERR_CONFIG, 0, 0}, {1, 1, DRAVO_SUCCESS, 8, 8},
        {2, 3, DRAVO_SUCCESS, 12, 4},    {3, 63, DRAVO_SUCCESS, 126, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.Mode << " vf " << c.Vf);
        ASSERT_NO_FATAL_FAILURE(OpenHw(kDravoHwNerit));
        Model().WriteDword(DRAVO_GCR_EXT, c.Mode);
        EXPECT_EQ(dravo_toggle_txdctl(&Hw(), c.Vf), c.Status);
        const auto& toggles = Units().TxQueueToggles;
        // The number of toggled queues must match exactly, which catches a neighbour VF's queue
        // being touched; the loop then checks that each expected queue was toggled once and ended
        // disabled.
        EXPECT_EQ(toggles.size(), c.Count);
        for (uint32_t q = c.First; q < c.First + c.Count; ++q) {
            EXPECT_EQ(toggles.count(q) ? toggles.at(q) : 0u, 1u) << q;
            EXPECT_EQ(Model().Peek(DRAVO_TXDCTL_BASE + 0x40 * q) & DRAVO_TXDCTL_ENABLE, 0u) << q;
        }
        TearDown();
    }
}

TEST_F(DravoUnitsTest, UserPriorityMap_ThreeBitsPerPriority) {
    ASSERT_NO_FATAL_FAILURE(OpenHw(kDravoHwNerit));
    // Priority 1 is (value >> 3) & 7 = 4. The set bits above 23 matter for priority 7: without the
    // three-bit mask, value >> 21 would carry them into its entry.
    Model().WriteDword(DRAVO_RTRUP2TC, 0xFF0133A7);  // 7 4 6 1 3 2 0 0 from priority 0; bits 31:24 unused
    uint8_t map[8] = {};
    dravo_dcb_get_rtrup2tc_generic(&Hw(), map);
    const uint8_t expected[8] = {7, 4, 6, 1, 3, 2, 0, 0};
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(map[i], expected[i]) << i;
}

// Bit 30 is link up and bits 28 and 29 are the speed: 3 is 10 Gb/s, 2 is 1 Gb/s, 1 is 100 Mb/s.
// Bit 27 picks the alternate speed where the MAC type has them, so 0x58000000 (field 1 with bit
// 27) is 5 Gb/s on Sarvo but 100 Mb/s on Tovik.
TEST_F(DravoUnitsTest, CheckMacLink_SpeedFromTheLinkStatus) {
    struct Case {
        uint16_t Device;
        uint32_t Links;
        bool Up;
        uint32_t Speed;
    } cases[] = {
        {kDravoHwTovik, 0x70000000, true, DRAVO_LINK_SPEED_10GB_FULL},
        {kDravoHwTovik, 0x60000000, true, DRAVO_LINK_SPEED_1GB_FULL},
        {kDravoHwTovik, 0x50000000, true, DRAVO_LINK_SPEED_100_FULL},
        {kDravoHwTovik, 0x40000000, true, DRAVO_LINK_SPEED_UNKNOWN},
        {kDravoHwTovik, 0x30000000, false, DRAVO_LINK_SPEED_10GB_FULL},  // down: the field still read
        {kDravoHwTovik, 0x58000000, true, DRAVO_LINK_SPEED_100_FULL},    // no alternate speeds up to type 5
        {kDravoHwTovik, 0x78000000, true, DRAVO_LINK_SPEED_10GB_FULL},
        {kDravoHwSarvo, 0x58000000, true, DRAVO_LINK_SPEED_5GB_FULL},
        {kDravoHwSarvo, 0x78000000, true, DRAVO_LINK_SPEED_2_5GB_FULL},
        {kDravoHwRuvik, 0x58000000, true, DRAVO_LINK_SPEED_5GB_FULL},
        {kDravoHwSarvoEmA, 0x58000000, true, DRAVO_LINK_SPEED_100_FULL},  // 5 Gb/s on Sarvo and Ruvik only
        {kDravoHwSarvoEmA, 0x78000000, true, DRAVO_LINK_SPEED_2_5GB_FULL},
        {0x3089, 0x40000000, true, DRAVO_LINK_SPEED_10_FULL},  // a one-gigabit copper port: field 0 is 10 Mb/s
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device << " links " << c.Links);
        ASSERT_NO_FATAL_FAILURE(OpenHw(c.Device, "links=" + std::to_string(c.Links)));
        // Neither starting value is an expected answer, so an output the function forgets to fill
        // in fails the row.
        uint32_t speed = 0xFFFF;
        bool up = !c.Up;
        EXPECT_EQ(dravo_check_mac_link_generic(&Hw(), &speed, &up, false), DRAVO_SUCCESS);
        EXPECT_EQ(up, c.Up);
        EXPECT_EQ(speed, c.Speed);
        TearDown();
    }
}

// The last argument asks for the wait. A link that never comes up costs the full 9 seconds of the
// fixture's clock and still returns success; the caller learns the outcome from the up flag alone.
TEST_F(DravoUnitsTest, CheckMacLink_WaitsMaxLinkUpTimeForALinkThatStaysDown) {
    ASSERT_NO_FATAL_FAILURE(OpenHw(kDravoHwTovik, "links=0"));
    uint32_t speed = 0;
    bool up = true;
    const uint64_t start = Now();
    EXPECT_EQ(dravo_check_mac_link_generic(&Hw(), &speed, &up, true), DRAVO_SUCCESS);
    EXPECT_FALSE(up);
    EXPECT_GE(Now() - start, 9000000 * kUs);
    EXPECT_LT(Now() - start, 9100000 * kUs);

    // A link that is up ends the wait at once.
    TearDown();
    ASSERT_NO_FATAL_FAILURE(OpenHw());
    const uint64_t again = Now();
    // The flag was false after the first half, so the true checked below must come from this call.
    EXPECT_EQ(dravo_check_mac_link_generic(&Hw(), &speed, &up, true), DRAVO_SUCCESS);
    EXPECT_TRUE(up);
    EXPECT_EQ(speed, DRAVO_LINK_SPEED_10GB_FULL);
    EXPECT_LT(Now() - again, 1000 * kUs);
}

// With crosstalk_fix_needed set on a fiber port, the link counts as up only if the module-present
// pin agrees. A MAC type without such a pin is reported down even with a module present, and a
// link reported down has unknown speed whatever the status register holds.
TEST_F(DravoUnitsTest, CheckMacLink_CrosstalkFixReportsAMissingFiberModuleAsLinkDown) {
    struct Case {
        uint16_t Device;
        bool Present;
        bool Crosstalk;
        bool Up;
    } cases[] = {
        {kDravoHwNerit, false, true, false},
        {kDravoHwNerit, true, true, true},
        {kDravoHwNerit, false, false, true},  // without the fix the pin is not looked at
        {kDravoHwSarvoEmA, false, true, false},
        {kDravoHwSarvoEmA, true, true, true},
        {kDravoHwTovik, true, true, false},  // no module-present pin on this MAC type
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device << " present " << c.Present << " fix " << c.Crosstalk);
        ASSERT_NO_FATAL_FAILURE(OpenHw(c.Device, c.Present ? "" : "module_present=0"));
        // Both overrides come after OpenHw, since the initialiser fills the slots and the record
        // and would replace them.
        Hw().mac.ops.get_media_type = FiberMedia;
        Hw().crosstalk_fix_needed = c.Crosstalk;
        uint32_t speed = 0xFFFF;
        bool up = !c.Up;
        // The second reading of the link leaves no trace in the results, so it is detected by
        // time: 5 ms or more must pass exactly on the rows where the link is up with
        // crosstalk_fix_needed set.
        const uint64_t start = Now();
        EXPECT_EQ(dravo_check_mac_link_generic(&Hw(), &speed, &up, false), DRAVO_SUCCESS);
        EXPECT_EQ(up, c.Up);
        EXPECT_EQ(speed, c.Up ? DRAVO_LINK_SPEED_10GB_FULL : DRAVO_LINK_SPEED_UNKNOWN);
        // Up with the fix: the link is read again after 5 ms.
        EXPECT_EQ(Now() - start >= 5000 * kUs, c.Up && c.Crosstalk);
        TearDown();
    }
}

}  // namespace dravounits_test

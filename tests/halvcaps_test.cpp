// The 100G device and function capabilities as the emulated firmware lists them (time sync,
// capability 0x0046) and their refresh under the tools queue, on the adapter opened through the
// public API; and the shared code's device-table predicates over the identity table.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "../adapters/module7/halv_common.h"
#include "../adapters/module7/halv_timing.h"
#include "devices/halv/halvmodel.h"
#include "support/halvopened.h"

namespace halvcaps_test {

namespace {

std::string CapsFunction(uint16_t device, const std::string& keys) {
    char id[16];
    std::snprintf(id, sizeof(id), "0x%04X", device);
    std::string line = HalvOpenedFunction(0, keys);
    line.replace(line.find("0x1000"), 6, id);
    return line;
}

class HalvCapsTest : public HalvOpenedTest {
protected:
    bool MailboxFree() { return Model().Peek(emu::halvreg::kMailbox) == KOP_TOOLS_Q_FREE; }
};

// What the open's bring-up reads of capability 0x0046: the timer the function uses, its clock code
// and the low-latency read (MAC type 2 adapters), or nothing without time sync.
TEST_F(HalvCapsTest, TimeSync_ReadFromCapability0046) {
    const struct {
        const char* Name;
        uint16_t Device;
        const char* Keys;
        uint8_t Ieee1588;
        uint8_t DeviceFlags;
        uint32_t OwnMap;
        uint8_t FunctionFlags;
        uint32_t ClockCode;
        uint8_t Timer;
    } cases[] = {
        // Timer 0 owned, enabled and on, low-latency read; function: enabled, source owned, timer on.
        {"timer 0", 0x1000, "", 1, 0x2D, 1, 0x34, 0, 0},
        // Timer 1 owned, enabled and on; function: index 1 associated and owned.
        {"timer 1, clock 3", 0x1001, "ptp_timer=1 ptp_clock=3", 1, 0x16, 2, 0x3E, 3, 1},
        // Clock codes 6 and 7 name no frequency: the function's clock reads 0.
        {"clock 6", 0x1000, "ptp_clock=6", 1, 0x2D, 1, 0x34, 0, 0},
        {"no time sync", 0x1000, "ieee_1588=0", 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(kHalvOpenedToolFlags, CapsFunction(c.Device, c.Keys)));
        EXPECT_EQ(Hw().dev_caps.common_cap.ieee_1588, c.Ieee1588);
        EXPECT_EQ(Hw().dev_caps.ts_dev_flags, c.DeviceFlags);
        EXPECT_EQ(Hw().dev_caps.tmr_own_map, c.OwnMap);
        EXPECT_EQ(Hw().func_caps.common_cap.ieee_1588, c.Ieee1588);
        EXPECT_EQ(Hw().func_caps.ts_func_flags, c.FunctionFlags);
        EXPECT_EQ(Hw().func_caps.clk_freq, c.ClockCode);
        EXPECT_EQ(halv_ptp_tmr_index(&Hw()), c.Timer);
        TearDown();
    }
}

TEST_F(HalvCapsTest, Refresh_ReReadsUnderTheToolsQueueAndGivesItBack) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(halv_ptp_tmr_index(&Hw()), 0);
    Adapter().Ptp.Timer = 1;
    ASSERT_EQ(_KopHalvRefreshCapabilities(Handle), KOP_SUCCESS);
    EXPECT_EQ(halv_ptp_tmr_index(&Hw()), 1);
    EXPECT_TRUE(MailboxFree());

    emu::EmuCommandFault fault;
    fault.ReturnCode = emu::kHalvRcInvalid;
    Adapter().Faults[0x000B] = fault;
    EXPECT_EQ(_KopHalvRefreshCapabilities(Handle), KOP_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_TRUE(MailboxFree());
    Adapter().Faults.clear();

    // Another program holds the mailbox (a claim time of 0 never ages): nothing is asked.
    Model().Poke(emu::halvreg::kMailbox, 0x5A5A0001);
    Model().Poke(emu::halvreg::kMailboxClaim, 0);
    const uint32_t asked = Adapter().CommandCounts[0x000B];
    EXPECT_EQ(_KopHalvRefreshCapabilities(Handle), KOP_RESOURCE_UNAVAILABLE);
    EXPECT_EQ(Adapter().CommandCounts[0x000B], asked);
    Model().Poke(emu::halvreg::kMailbox, KOP_TOOLS_Q_FREE);
}

// The lists of the identity table: ten device IDs, four device IDs, and two device IDs with three
// and six subsystem device IDs.
TEST(HalvDeviceTableTest, PredicatesFollowTheIdentityRows) {
    const struct {
        uint16_t Device;
        uint16_t Subdevice;
        bool Match;
        bool Match2;
        bool SubdeviceMatch;
    } cases[] = {
        {0x1000, 0x0001, true, false, true},   {0x1000, 0x0003, true, false, true},
        {0x1000, 0x0004, true, false, false},  {0x1001, 0x0001, true, true, false},
        {0x1004, 0x0001, false, false, false}, {0x1006, 0x0006, true, true, true},
        {0x1006, 0x0007, true, true, false},   {0x1008, 0x0000, true, true, false},
        {0x100A, 0x0003, true, false, false},  {0x2000, 0x0001, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device << "/" << c.Subdevice);
        halv_hw hw{};
        hw.vendor_id = KOP_MAKER_VENDOR_ID;
        hw.device_id = c.Device;
        hw.subsystem_device_id = c.Subdevice;
        EXPECT_EQ(halv_device_table_match(&hw), c.Match);
        EXPECT_EQ(halv_device_table_match2(&hw), c.Match2);
        EXPECT_EQ(halv_subdevice_table_match(&hw), c.SubdeviceMatch);
    }
}

}  // namespace

}  // namespace halvcaps_test

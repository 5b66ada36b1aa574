// The 40G module's offload, RSS, time-synchronisation, FCoE and wake-up slots and the fixed ones,
// through the public API on the emulated 40G adapter (its registers, its clock on virtual time and
// the firmware's register and receive-control commands).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module5/brak_common.h"
#include "../adapters/module5/brak_i.h"
#include "../adapters/module5/brak_txrx.h"
#include "devices/brak/brakfilter.h"
#include "devices/brak/braklink.h"
#include "emuwire.h"
#include "support/brakadapter.h"

namespace brakoffload_test {

namespace {

// Transmit and receive: the open sets the offload capabilities and the time-sync configuration.
constexpr uint32_t kOffloadTestPfFlags = KOP_INIT_TXRX | KOP_INIT_FIRMWARE_COMMANDS;
// Nanoseconds in a millisecond. Now() and the adapter's system time are both compared in
// nanoseconds, so the factor serves for either clock.
constexpr uint64_t kOffloadTestMs = 1000000;
// The increment expected for a 1.6 ns period, counted in units of 2^-33 ns: 1.6 * 2^33 =
// 13743895347.2, cut to 13743895347 = 0x333333333. The cases for other periods and the clock-rate
// limits are all measured against it.
constexpr uint64_t kOffloadTestNominalIncrement = 0x333333333ull;

// Fixture shared by all offload tests. Each test opens the module through Open(), drives it by the
// public Kop calls, and then looks at the model's registers and at the firmware commands counted
// by opcode.
class BrakOffloadTest : public BrakModuleTest {
protected:
    // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore wrap
    // it in ASSERT_NO_FATAL_FAILURE, or they would go on with a null handle.
    void Open(const std::string& keys = "") {
        ASSERT_EQ(OpenModule({.Keys = keys, .InitFlags = kOffloadTestPfFlags}), KOP_SUCCESS);
    }
    // Looks at a register without the side effects of a driver's read. The stamp tests depend on
    // this: they peek at a latched stamp first and still expect the module to find it afterwards.
    uint32_t Reg(uint32_t offset) { return Model().Peek(offset); }
    // Joins the low half at 0x1E4040 with the high half at 0x1E4060. The high half is widened to
    // 64 bits before the shift; shifting the 32-bit value by 32 would be undefined.
    uint64_t Increment() { return Reg(0x1E4040) | uint64_t{Reg(0x1E4060)} << 32; }
    uint64_t Now() { return Host->host().NowNanoseconds(); }
    // Makes the firmware answer every later command of this opcode with `code`. A count of 0 means
    // for ever; another count limits the fault to that many commands, after which the opcode works
    // again.
    void Fail(uint16_t opcode, uint16_t code, uint32_t count = 0) {
        emu::EmuBrakFault fault;
        fault.ReturnCode = code;
        fault.Forever = count == 0;
        fault.Remaining = count;
        Adapter().Faults[opcode] = fault;
    }
};

// ---- offload mode ----

TEST_F(BrakOffloadTest, OffloadMode_CrcOffloadsSetTheMacControlBitOfThePortKind) {
    // The port kind decides where the control bit lives: bit 3 of 0x1E3560 for kind 0, bit 10 of
    // 0x1E2000 for kind 1.
    const struct {
        uint8_t Port40G;
        uint32_t Register, Bit;
    } cases[] = {{0, 0x1E3560, 1u << 3}, {1, 0x1E2000, 1u << 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Register);
        ASSERT_NO_FATAL_FAILURE(Open());
        // The emulated adapter opens as one kind only, so the kind is overwritten in the module's
        // state. This has to come before the mode change, which picks the register by it.
        State()->Port40G = c.Port40G;
        const uint64_t start = Now();
        EXPECT_EQ(KopSetOffloadMode(Handle, 0x1), KOP_SUCCESS);
        EXPECT_EQ(Commands(0x0603), 1u);
        EXPECT_EQ(Adapter().LastByOpcode[0x0603].Word(16), 0x2600);
        EXPECT_NE(Reg(c.Register) & c.Bit, 0u);
        // The change has to wait at least 100 ms after the command. The wait passes on the
        // emulated host's virtual clock, so it is measured there and not by the wall clock.
        EXPECT_GE(Now() - start, 100 * kOffloadTestMs);
        // Offloads that need the CRC off send the command again, without the MAC control bit.
        EXPECT_EQ(KopSetOffloadMode(Handle, 0x1 | 0x10), KOP_SUCCESS);
        EXPECT_EQ(Commands(0x0603), 2u);
        CloseModule();
    }
}

// The new mode is recorded only when the MAC configuration command succeeds. After the refusal the
// mode reads back as 0, the value from before the call, so a caller can trust KopGetOffloadMode
// after an error.
TEST_F(BrakOffloadTest, OffloadMode_FailedMacConfigurationRefusesTheChange) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Fail(0x0603, 14);
    EXPECT_EQ(KopSetOffloadMode(Handle, 0x4), KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE);
    EXPECT_EQ(KopGetOffloadMode(Handle), 0u);
}

// The mode word combines 0x01000000 for RSS with 0x00010000 for time stamping. Each call gives the
// complete wanted mode, so a bit missing from the next call turns that offload off while the
// others keep running.
TEST_F(BrakOffloadTest, OffloadMode_TimeStampingAndRssTogetherThenDropOnlyTimeStamping) {
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(KopSetOffloadMode(Handle, 0x01010000), KOP_SUCCESS);
    EXPECT_NE(Reg(0x1E4200) & 0x80000000u, 0u);
    EXPECT_NE(Reg(0x85020) & 0x80000000u, 0u);
    EXPECT_EQ(Reg(0x245900), 0x80000000u);
    EXPECT_EQ(Reg(0x245980), 0x7A1Eu);
    // One transmit and one receive stamp are latched on purpose. Without them the checks after
    // time stamping is dropped would pass even if nothing had been released.
    ASSERT_TRUE(emu::BrakTimeSyncLatchTx(Model()));
    ASSERT_TRUE(emu::BrakTimeSyncLatchRx(Model(), 2));

    EXPECT_EQ(KopSetOffloadMode(Handle, 0x01000000), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x1E4200) & 0x80000000u, 0u);
    EXPECT_EQ(Reg(0x85020) & 0x80000000u, 0u);
    EXPECT_EQ(Model().ReadDword(0x1E4220) & 0x10u, 0u);  // both stamps released
    EXPECT_EQ(Model().ReadDword(0x85140) & 0xFu, 0u);
    EXPECT_EQ(Reg(0x245900), 0x80000000u);  // RSS stays on

    // With the last offload gone, both hash-enable registers must return to zero. Before this step
    // they had to survive the loss of time stamping alone.
    EXPECT_EQ(KopSetOffloadMode(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x245900), 0u);
    EXPECT_EQ(Reg(0x245980), 0u);
}

TEST_F(BrakOffloadTest, OffloadCapabilitiesAndFixedSlots) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // The open has already filled the capabilities. Clearing them first proves that the value
    // checked below comes from this call.
    Handle->OffloadCapabilities = 0;
    EXPECT_EQ(KopInitializeOffloadCapabilities(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopGetOffloadCapabilities(Handle), 0x9E120DDu);
    EXPECT_EQ(KopGetFilterCount(Handle, 0), 0u);
    EXPECT_EQ(KopEnableEth2FilterRx(Handle, 0, 0, 0x88F7, 1), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopGetAdapterMsiXInterruptMask(Handle), 0xFFFFFFFFu);
    uint32_t classes = 0;
    EXPECT_EQ(KopSetHwDcbArbiterConfiguration(Handle, 1, &classes), KOP_NOT_IMPLEMENTED);
    uint8_t overheated = 0;
    EXPECT_EQ(KopCheckOverheating(Handle, &overheated), KOP_RESOURCE_UNAVAILABLE);
    // This slot is called directly through the function table, so it is checked for null first; a
    // missing slot then fails the test instead of crashing it.
    ASSERT_NE(Handle->Functions.IsRscCapable, nullptr);
    EXPECT_FALSE(Handle->Functions.IsRscCapable(Handle));
}

// Reserved28[1] is the mark that the context must be sent to the hardware again. A new L2Length or
// TcpSegmentSize raises it; new HeaderFlags or PayloadLength are copied into the handle but leave
// it down.
TEST_F(BrakOffloadTest, PacketContext_ChangedOnlyByTheFieldsThatMatter) {
    ASSERT_NO_FATAL_FAILURE(Open());
    KOP_TX_OFFLOAD_CONTEXT c{};
    c.L2Length = 14;
    ASSERT_EQ(KopUpdatePacketContextInfo(Handle, &c), KOP_SUCCESS);
    EXPECT_EQ(Handle->TxOffloadContext.Reserved28[1], 1);
    // The mark is not lowered by the update call itself. It is cleared by hand here so that the
    // next update shows whether it raises the mark again.
    Handle->TxOffloadContext.Reserved28[1] = 0;  // the transmit path took the change
    c.HeaderFlags = 0x30;
    c.PayloadLength = 1400;
    ASSERT_EQ(KopUpdatePacketContextInfo(Handle, &c), KOP_SUCCESS);
    EXPECT_EQ(Handle->TxOffloadContext.Reserved28[1], 0);
    EXPECT_EQ(Handle->TxOffloadContext.HeaderFlags, 0x30);
    EXPECT_EQ(Handle->TxOffloadContext.PayloadLength, 1400);
    c.TcpSegmentSize = 1460;
    ASSERT_EQ(KopUpdatePacketContextInfo(Handle, &c), KOP_SUCCESS);
    EXPECT_EQ(Handle->TxOffloadContext.Reserved28[1], 1);
}

// ---- RSS ----

TEST_F(BrakOffloadTest, SetupRss_LargeTableKeyControlAndVsiQueueMapping) {
    ASSERT_NO_FATAL_FAILURE(Open());
    uint32_t queues = 0, table = 0;
    // The limits come from the function capabilities: 8 queues and a 512-entry table. The table
    // size also decides the large-table bit, bit 16 of 0x1C0AC0, which is checked after the
    // set-up.
    ASSERT_EQ(_KopGetRssHwSpecs(Handle, &queues, &table), KOP_SUCCESS);
    EXPECT_EQ(queues, 8u);
    EXPECT_EQ(table, 512u);
    EXPECT_EQ(KopSetupRss(Handle, 1), KOP_SUCCESS);
    EXPECT_NE(Reg(0x1C0AC0) & (1u << 16), 0u);
    EXPECT_NE(Reg(0x244800), 0u);  // the first key word
    EXPECT_EQ(Reg(0x245900), 0x80000000u);
    EXPECT_EQ(Reg(0x245980), 0x7A1Eu);
    EXPECT_GE(Commands(0x0207), 2u);  // through the receive-control command
    const auto& vsi = Model().Filter.VsiProperties;
    // The properties are raw bytes, so the queue mapping is put together in little-endian order:
    // 0x00 at byte 62 and 0x06 at byte 63 give 0x600.
    EXPECT_EQ(vsi[62] | vsi[63] << 8, 0x600);
    EXPECT_EQ(KopSetupRss(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x245900), 0u);

    // A smaller table clears the bit; without RSS nothing is touched.
    State()->Hw.func_caps.rss_table_size = 128;
    EXPECT_EQ(KopSetupRss(Handle, 1), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x1C0AC0) & (1u << 16), 0u);
    // Without the RSS capability, even the call to turn RSS off must return before it touches a
    // register. The hash-enable value left by the set-up just before is the witness: it is still
    // 0x80000000 at the end.
    State()->Hw.func_caps.rss = 0;
    EXPECT_EQ(KopSetupRss(Handle, 0), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(_KopGetRssHwSpecs(Handle, &queues, &table), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(Reg(0x245900), 0x80000000u);
}

// Mapping the queues needs the current VSI properties, which opcode 0x0212 reads. When that read
// fails, the set-up must report it and not write a mapping built on nothing.
TEST_F(BrakOffloadTest, SetupRss_FailedVsiReadIsReported) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Fail(0x0212, 14);
    EXPECT_EQ(KopSetupRss(Handle, 1), KOP_ADMIN_QUEUE_COMMAND_FAILED);
}

// ---- time synchronisation ----

TEST_F(BrakOffloadTest, SystemTimer_IncrementFromThePeriodWithinHalfTheNominal) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // The exponent gives the unit of the period, in steps of 1000: 1600 at exponent 1 is 1.6 ns
    // and 2 at exponent 2 is 2 ns. Half the nominal either way allows 800 to 2400, so 799 and 2401
    // lie just outside. For 2 ns the period becomes 2000, and the increment is 2000 * 2^30 / 125 =
    // 2^34, which is 2 * 2^33.
    const struct {
        uint64_t Value;
        uint32_t Exponent;
        uint32_t Status;
        uint64_t Increment;
    } cases[] = {
        {1600, 1, KOP_SUCCESS, 0x333333333},
        {2401, 1, KOP_INVALID_PARAMETER, 0},
        {799, 1, KOP_INVALID_PARAMETER, 0},
        {2, 2, KOP_SUCCESS, (uint64_t{2000} << 30) / 125},  // scaled to the stored exponent
        {1600000, 0, KOP_INVALID_PARAMETER, 0},             // finer than the stored exponent
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        // Both halves are zeroed before each case, so a refused period shows as an increment of 0:
        // the call must return before it writes either register.
        Model().Poke(0x1E4040, 0);
        Model().Poke(0x1E4060, 0);
        EXPECT_EQ(KopTimesyncSetupSystemTimer(Handle, c.Value, c.Exponent), c.Status);
        EXPECT_EQ(Increment(), c.Increment);
    }
    ASSERT_EQ(KopTimesyncSetupSystemTimer(Handle, 1600, 1), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x1E4040), 0x33333333u);
    EXPECT_EQ(Reg(0x1E4060), 0x3u);
}

TEST_F(BrakOffloadTest, SystemTime_RunsOnVirtualTimeAndAdjusts) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(KopTimesyncSetupSystemTimer(Handle, 1600, 1), KOP_SUCCESS);
    uint64_t t1 = 0, t2 = 0;
    ASSERT_EQ(KopTimesyncGetSystemTime(Handle, &t1), KOP_SUCCESS);
    KopDelayMilliseconds(10);
    ASSERT_EQ(KopTimesyncGetSystemTime(Handle, &t2), KOP_SUCCESS);
    // With the nominal increment, system time runs at the rate of virtual time, so a 10 ms delay
    // moves it by at least 10 ms. The extra millisecond of room covers the time the register reads
    // themselves take.
    EXPECT_GE(t2 - t1, 10 * kOffloadTestMs);
    EXPECT_LT(t2 - t1, 11 * kOffloadTestMs);

    // Small adjustments go through the adjustment register, large ones move the time itself.
    EXPECT_EQ(KopTimesyncWriteTimeAdjustment(Handle, -5), KOP_SUCCESS);
    // The register holds a sign in bit 31 and a magnitude below it, not two's complement: -5
    // becomes 0x80000000 | 5.
    EXPECT_EQ(Reg(0x1E4280), 0x80000005u);
    EXPECT_EQ(KopTimesyncWriteTimeAdjustment(Handle, 7), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x1E4280), 7u);
    // A recognisable value is planted in the adjustment register. It shows that an adjustment of 0
    // writes nothing, and that the large steps below leave this register alone.
    Model().Poke(0x1E4280, 0x1234);
    EXPECT_EQ(KopTimesyncWriteTimeAdjustment(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x1E4280), 0x1234u);
    // 2^31 is the first magnitude that would run into the sign bit, so it cannot go through the
    // adjustment register. It is about 2.1 seconds, and the forward step is taken first so that
    // the clock has that much to give back.
    const int64_t big = int64_t{1} << 31;
    for (int64_t delta : {big, -big}) {
        SCOPED_TRACE(delta);
        const uint64_t before = emu::BrakTimeSyncNow(Model());
        EXPECT_EQ(KopTimesyncWriteTimeAdjustment(Handle, delta), KOP_SUCCESS);
        // The unsigned difference wraps when the clock was moved back; the cast turns it into a
        // negative distance. The tolerance of 1e6 ns allows for the virtual time that passes
        // during the call.
        const int64_t moved = static_cast<int64_t>(emu::BrakTimeSyncNow(Model()) - before);
        EXPECT_NEAR(static_cast<double>(moved), static_cast<double>(delta), 1e6);
        EXPECT_EQ(Reg(0x1E4280), 0x1234u);
    }
}

TEST_F(BrakOffloadTest, ClockRateAdjustment_AddsTheRateAndStaysBelowOneAndAHalfNominal) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(KopTimesyncSetupSystemTimer(Handle, 1600, 1), KOP_SUCCESS);
    // The second argument divided by the first is added to the increment, so a first argument of 0
    // would divide by zero. The call answers success and leaves the increment at nominal.
    EXPECT_EQ(KopTimesyncAdjustForClockRateError(Handle, 0, 12345), KOP_SUCCESS);
    EXPECT_EQ(Increment(), kOffloadTestNominalIncrement);
    EXPECT_EQ(KopTimesyncAdjustForClockRateError(Handle, 1000, 5000), KOP_SUCCESS);
    EXPECT_EQ(Increment(), kOffloadTestNominalIncrement + 5);
    // Changes build on the current increment and not on the nominal one: after +5, -10000 / 1000 =
    // -10 leads to nominal - 5.
    EXPECT_EQ(KopTimesyncAdjustForClockRateError(Handle, 1000, -10000), KOP_SUCCESS);
    EXPECT_EQ(Increment(), kOffloadTestNominalIncrement - 5);
    // 2^40 is far more than the increment may grow, so the result is held at one and a half times
    // nominal: 0x333333333 + 0x199999999 = 0x4CCCCCCCC.
    EXPECT_EQ(KopTimesyncAdjustForClockRateError(Handle, 1, int64_t{1} << 40), KOP_SUCCESS);
    EXPECT_EQ(Increment(), kOffloadTestNominalIncrement + kOffloadTestNominalIncrement / 2);
}

TEST_F(BrakOffloadTest, Stamps_LatestReceiveStampWinsAndReadingReleases) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // The value 99 is there to be overwritten: a call that finds no stamp must still set the
    // output to 0, so callers never see an old value.
    uint64_t stamp = 99;
    EXPECT_EQ(KopTimesyncGetRxPacketTimestamp(Handle, &stamp), KOP_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(stamp, 0u);
    stamp = 99;
    EXPECT_EQ(KopTimesyncGetTxPacketTimestamp(Handle, &stamp), KOP_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(stamp, 0u);
    EXPECT_EQ(KopTimesyncClearTxPacketTimestamp(Handle), KOP_NO_TIMESTAMP_FOUND);

    ASSERT_EQ(KopTimesyncSetupSystemTimer(Handle, 1600, 1), KOP_SUCCESS);
    // Receive stamps have several slots, 0x20 bytes apart, with the low halves from 0x85040 and
    // the high halves from 0x850C0. Slot 3 is therefore at offset 0x60. The delay between the two
    // latches makes the stamps differ, which the ASSERT_NE confirms before the winner is judged.
    ASSERT_TRUE(emu::BrakTimeSyncLatchRx(Model(), 1));
    KopDelayMilliseconds(1);
    ASSERT_TRUE(emu::BrakTimeSyncLatchRx(Model(), 3));
    const uint64_t third = Reg(0x85040 + 0x60) | uint64_t{Reg(0x850C0 + 0x60)} << 32;
    ASSERT_NE(third, Reg(0x85040 + 0x20) | uint64_t{Reg(0x850C0 + 0x20)} << 32);
    EXPECT_EQ(KopTimesyncGetRxPacketTimestamp(Handle, &stamp), KOP_SUCCESS);
    EXPECT_EQ(stamp, third);
    // Reading returned slot 3 but released slot 1 as well; otherwise the older stamp would still
    // be found here.
    EXPECT_EQ(KopTimesyncClearRxPacketTimestamp(Handle), KOP_NO_TIMESTAMP_FOUND);

    ASSERT_TRUE(emu::BrakTimeSyncLatchTx(Model()));
    EXPECT_FALSE(emu::BrakTimeSyncLatchTx(Model()));  // held until read
    const uint64_t sent = Reg(0x1E41C0) | uint64_t{Reg(0x1E41E0)} << 32;
    EXPECT_EQ(KopTimesyncGetTxPacketTimestamp(Handle, &stamp), KOP_SUCCESS);
    EXPECT_EQ(stamp, sent);
    EXPECT_TRUE(emu::BrakTimeSyncLatchTx(Model()));
    EXPECT_EQ(KopTimesyncClearTxPacketTimestamp(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopTimesyncClearTxPacketTimestamp(Handle), KOP_NO_TIMESTAMP_FOUND);
}

TEST_F(BrakOffloadTest, Stamps_PtpFramesLatchWhileTimeStampingIsOn) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(KopSetPromiscuousMode(Handle, 4), KOP_SUCCESS);
    emu::EmuWireFrame ptp;
    // The smallest frame the test needs: 60 bytes, broadcast destination, and EtherType 0x88F7
    // (PTP directly over Ethernet) in bytes 12 and 13.
    ptp.Bytes.assign(60, 0);
    std::memset(ptp.Bytes.data(), 0xFF, 6);
    ptp.Bytes[12] = 0x88;
    ptp.Bytes[13] = 0xF7;
    emu::BrakFilterReceive(Model(), ptp);
    std::vector<uint8_t> out = ptp.Bytes;
    // The last argument says that the sending queue asks for stamps. Even so nothing may be
    // latched yet, because time stamping is still off in the adapter.
    emu::BrakFilterTransmit(Model(), out, true);
    EXPECT_EQ(Model().ReadDword(0x85140) & 0xFu, 0u);
    EXPECT_EQ(Model().ReadDword(0x1E4220) & 0x10u, 0u);
    ASSERT_EQ(KopSetOffloadMode(Handle, 0x10000), KOP_SUCCESS);
    // Two receptions fill two separate slots, so the status shows 0x3, bits 0 and 1. One frame
    // could not prove that the second does not replace the first.
    emu::BrakFilterReceive(Model(), ptp);
    emu::BrakFilterReceive(Model(), ptp);
    emu::BrakFilterTransmit(Model(), out, false);  // the queue does not ask for stamps
    EXPECT_EQ(Model().ReadDword(0x85140) & 0xFu, 0x3u);
    EXPECT_EQ(Model().ReadDword(0x1E4220) & 0x10u, 0u);
    emu::BrakFilterTransmit(Model(), out, true);
    EXPECT_EQ(Model().ReadDword(0x1E4220) & 0x10u, 0x10u);
}

// ---- FCoE ----

TEST_F(BrakOffloadTest, FcoeFiltering_EnableSetsTheFiveRegistersDisableAnswersNotImplemented) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // There is one 4-byte register for each VSI, so the address follows from the main VSI's number
    // in the module's state.
    const uint32_t vsi = 0x205800 + 4 * State()->MainVsiSeid;
    // The registers start from known contents to show which bits change. From all ones, 0x269BA4
    // loses only bit 2 and 0x245700 gets 0x11 in its low byte alone. The VSI register keeps its
    // bit 0 and gains bit 11, giving 0x801.
    Model().Poke(0x269BA4, 0xFFFFFFFF);
    Model().Poke(0x245700, 0xFFFFFFFF);
    Model().Poke(vsi, 0x1);
    EXPECT_EQ(KopEnableRxFcoeFiltering(Handle, 1), KOP_SUCCESS);
    EXPECT_NE(Reg(0x1C0AC0) & (1u << 18), 0u);
    EXPECT_EQ(Reg(0x245980) & 0x30u, 0x30u);
    EXPECT_EQ(Reg(0x269BA4), 0xFFFFFFFBu);
    EXPECT_EQ(Reg(0x245700), 0xFFFFFF11u);
    EXPECT_EQ(Reg(vsi), 0x801u);
    // Turning the filter off does clear the two bits in 0x245980, although the call answers that
    // it is not implemented. Callers must not read the status as a sign that nothing happened.
    EXPECT_EQ(KopEnableRxFcoeFiltering(Handle, 0), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(Reg(0x245980) & 0x30u, 0u);
}

// ---- wake-up ----

TEST_F(BrakOffloadTest, WakeUpFilters_ThroughTheFirmwareOrDirectly) {
    // Normally the registers are written by firmware command 0xFF04; in programming mode the
    // module writes them directly. Both roads must leave the same register contents, so the same
    // modes run over each.
    const struct {
        const char* Keys;
        bool Direct;
    } roads[] = {{"", false}, {"programming_mode=1", true}};
    for (const auto& road : roads) {
        SCOPED_TRACE(road.Keys);
        ASSERT_NO_FATAL_FAILURE(Open(road.Keys));
        const struct {
            uint32_t Filters, Mode;
        } modes[] = {{0xF00FF, 11}, {2, 2}, {0x10, 1}};
        for (const auto& m : modes) {
            // Bit 8 is set beforehand and must survive: the module reads this register, adds 0x20
            // and writes it back, which gives 0x120.
            Model().Poke(0x6B200, 0x100);
            const uint32_t writes = Commands(0xFF04);
            EXPECT_EQ(KopSetWakeUpFilters(Handle, m.Filters), KOP_SUCCESS);
            EXPECT_EQ(Reg(0x6B400), m.Mode);
            EXPECT_EQ(Reg(0xB8080) & 1u, 1u);
            EXPECT_EQ(Reg(0x6B200), 0x120u);
            EXPECT_EQ(Reg(0x6C800) & 1u, 1u);
            // The count is taken as a difference because earlier rounds have already added to it.
            // Four firmware writes match the four registers checked above; the direct road sends
            // none.
            EXPECT_EQ(Commands(0xFF04) - writes, road.Direct ? 0u : 4u);
        }
        CloseModule();
    }
}

TEST_F(BrakOffloadTest, WakeUpFilters_FailedFirmwareReadLeavesTheRegister) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Model().Poke(0x6B200, 0x100);
    // Only 0x6B200 needs its old value before it is written. When the firmware cannot read it,
    // that one write is skipped to keep the other bits, the remaining registers are still set, and
    // the call succeeds.
    Fail(0xFF03, 14);
    EXPECT_EQ(KopSetWakeUpFilters(Handle, 2), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x6B200), 0x100u);
    EXPECT_EQ(Reg(0x6B400), 2u);
}

TEST_F(BrakOffloadTest, WakeUpStatus_MagicPacketReportedAndCleared) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(KopSetWakeUpFilters(Handle, 2), KOP_SUCCESS);
    uint32_t status = 0;
    EXPECT_EQ(KopGetWakeUpStatus(Handle, &status), KOP_SUCCESS);
    EXPECT_EQ(status, 0u);
    // Builds a magic packet of 116 bytes: a 14-byte header to the broadcast address, six bytes of
    // 0xFF, then the adapter's own address 16 times. The reported status 2 is the same bit that
    // was asked for as a filter.
    emu::EmuWireFrame magic;
    magic.Bytes.assign(14, 0);
    std::memset(magic.Bytes.data(), 0xFF, 6);
    magic.Bytes.insert(magic.Bytes.end(), 6, 0xFF);
    const uint8_t own[6] = {0x00, 0xA0, 0xC9, 0xFF, 0x05, 0x00};
    for (int i = 0; i < 16; ++i) magic.Bytes.insert(magic.Bytes.end(), own, own + 6);
    emu::BrakFilterReceive(Model(), magic);
    EXPECT_EQ(KopGetWakeUpStatus(Handle, &status), KOP_SUCCESS);
    EXPECT_EQ(status, 2u);
    EXPECT_EQ(KopClearWakeUpStatus(Handle), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x6B600), 0u);
    // The status is cleared by a firmware register write, so a failing 0xFF04 command must reach
    // the caller.
    Fail(0xFF04, 14);
    EXPECT_EQ(KopClearWakeUpStatus(Handle), KOP_ADMIN_QUEUE_COMMAND_FAILED);
}

// ---- what the queues carry: frames through MAC loopback ----

class BrakOffloadTrafficTest : public BrakOffloadTest {
protected:
    // Opens, optionally turns offloads on before the start (the queue contexts take the time-stamp
    // bit at set-up), starts and loops the port back.
    void Start(uint32_t offloads_before = 0) {
        ASSERT_NO_FATAL_FAILURE(Open());
        if (offloads_before != 0) {
            ASSERT_EQ(KopSetOffloadMode(Handle, offloads_before), KOP_SUCCESS);
        }
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        emu::BrakLinkSetLoopback(Model(), emu::EmuBrakLoopSource::Firmware, 1);
    }
    // A broadcast frame of EtherType `type`, tagged with `vlan` when it is not 0, with an IPv4 or IPv6
    // header carrying `protocol`.
    static std::vector<uint8_t> Frame(uint16_t type, uint8_t protocol = 0, uint16_t vlan = 0) {
        // The 0xFF filling gives the broadcast destination. Byte 6 is then set to 0, because a
        // source address with its lowest bit set would be a multicast address.
        std::vector<uint8_t> f(14, 0xFF);
        f[6] = 0x00;
        f[7] = 0x11;
        size_t at = 12;
        if (vlan != 0) {
            // The four tag bytes go in before the EtherType and push it from offset 12 to 16. VLAN
            // 0xFC8 is stored as 81 00 0F C8.
            f.insert(f.begin() + 12, {0x81, 0x00, static_cast<uint8_t>(vlan >> 8), static_cast<uint8_t>(vlan)});
            at = 16;
        }
        f[at] = static_cast<uint8_t>(type >> 8);
        f[at + 1] = static_cast<uint8_t>(type);
        f.resize(at + 2 + 60, 0x5A);
        // The pointer is taken only after the resize, which may move the buffer. An IPv4 header
        // has its protocol in byte 9, an IPv6 header its next header in byte 6.
        uint8_t* ip = f.data() + at + 2;
        if (type == 0x0800) {
            ip[0] = 0x45;
            ip[9] = protocol;
        } else if (type == 0x86DD) {
            ip[0] = 0x60;
            ip[6] = protocol;
        }
        return f;
    }
    void Send(std::vector<uint8_t> frame) {
        ASSERT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, frame.data(), static_cast<uint32_t>(frame.size()), 10,
                                                   nullptr),
                  KOP_SUCCESS);
    }
    // Receives the next frame on queue 0 with its descriptor; false when none came.
    bool Receive(uint8_t (&descriptor)[32]) {
        std::vector<uint8_t> got(emu::kEmuWireMaxFrame, 0);
        for (int tries = 0; tries < 20; ++tries) {
            // The length goes in as the buffer's size and may come back changed, so it is set
            // again for each try. Twenty tries, 10 microseconds apart, give the frame at least 200
            // microseconds of virtual time to arrive.
            uint32_t length = static_cast<uint32_t>(got.size()), status = 0;
            if (KopReceiveDataAndDescriptorOnQueue(Handle, 0, got.data(), &length, &status, descriptor) ==
                KOP_SUCCESS)
                return true;
            KopDelayMicroseconds(10);
        }
        return false;
    }
    uint64_t SystemTime() {
        uint64_t t = 0;
        // EXPECT and not ASSERT, since ASSERT needs a function that returns nothing. After a
        // failure the time read is 0.
        EXPECT_EQ(KopTimesyncGetSystemTime(Handle, &t), KOP_SUCCESS);
        return t;
    }
};

// A PTP frame sent on a queue set up while time stamping was on latches the transmit stamp with the
// system time of its sending, and its return through the loopback the receive stamp; other frames,
// and queues set up before time stamping was turned on, latch nothing.
TEST_F(BrakOffloadTrafficTest, TransmitStamps_PtpFramesOnAStampingQueue) {
    const struct {
        const char* Name;
        bool StampingBeforeStart;
        uint16_t Type;
        bool TxStamp;
    } cases[] = {
        {"PTP, stamping queue", true, 0x88F7, true},
        {"IPv4, stamping queue", true, 0x0800, false},
        {"PTP, queue set up before stamping", false, 0x88F7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Start(c.StampingBeforeStart ? 0x10000 : 0));
        if (!c.StampingBeforeStart) {
            ASSERT_EQ(KopSetOffloadMode(Handle, 0x10000), KOP_SUCCESS);
        }
        // The clock must be running before the frame is sent, or the stamp would be 0. The delay
        // then puts the system time well above 0, and the readings before and after the send
        // enclose the expected stamp.
        ASSERT_EQ(KopTimesyncSetupSystemTimer(Handle, 1600, 1), KOP_SUCCESS);
        KopDelayMilliseconds(3);
        const uint64_t before = SystemTime();
        ASSERT_NO_FATAL_FAILURE(Send(Frame(c.Type)));
        const uint64_t after = SystemTime();
        uint64_t stamp = 0;
        EXPECT_EQ(KopTimesyncGetTxPacketTimestamp(Handle, &stamp), c.TxStamp ? KOP_SUCCESS : KOP_NO_TIMESTAMP_FOUND);
        if (c.TxStamp) {
            EXPECT_GE(stamp, before);
            EXPECT_LE(stamp, after);
            EXPECT_GT(stamp, 0u);
        }
        uint8_t descriptor[32] = {};
        ASSERT_TRUE(Receive(descriptor));
        // The receive stamp depends only on the frame type. In the third case the queue was set up
        // without stamping, so there is no transmit stamp, yet the returning PTP frame still gets
        // a receive stamp.
        EXPECT_EQ(KopTimesyncGetRxPacketTimestamp(Handle, &stamp),
                  c.Type == 0x88F7 ? KOP_SUCCESS : KOP_NO_TIMESTAMP_FOUND);
        if (c.Type == 0x88F7) {
            EXPECT_GE(stamp, before);
        }
        CloseModule();
    }
}

// The filter rule of a received descriptor: with RSS on, the packet type becomes the status bits
// and the hash the handle's last filter value; the descriptor's VLAN tag and error bits stay out.
TEST_F(BrakOffloadTrafficTest, ReceiveFilterStatus_PacketTypesOfRssHashedFrames) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(KopSetOffloadMode(Handle, 0x01000000), KOP_SUCCESS);
    ASSERT_EQ(KopSetCurrentRxQueue(Handle, 0), KOP_SUCCESS);  // RSS set-up freed receive queue 0
    // Every frame here is IP and therefore hashed. The last case repeats the first with a VLAN tag
    // and must give the same status, which shows that the tag does not leak into it.
    const struct {
        const char* Name;
        std::vector<uint8_t> Frame;
        uint32_t Status;
    } cases[] = {
        {"IPv4 other", Frame(0x0800, 1), 0x1000000},
        {"IPv4 TCP", Frame(0x0800, 6), 0x800000},
        {"IPv4 UDP", Frame(0x0800, 17), 0x7800000},
        {"IPv6 other", Frame(0x86DD, 58), 0x2800000},
        {"IPv6 TCP", Frame(0x86DD, 6), 0x1800000},
        {"IPv4 other on VLAN 0xFC8", Frame(0x0800, 1, 0xFC8), 0x1000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Send(c.Frame));
        uint8_t descriptor[32] = {};
        ASSERT_TRUE(Receive(descriptor));
        // The hash is the upper half of the descriptor's first eight bytes. The handle's last hash
        // is zeroed before each call, so a match proves that this call stored it.
        uint64_t q0 = 0;
        std::memcpy(&q0, descriptor, 8);
        Handle->LastRssHash = 0;
        uint32_t status = 0xDEAD;
        EXPECT_EQ(_KopBrakGetReceiveFilterStatus(Handle, descriptor, &status), KOP_SUCCESS);
        EXPECT_EQ(status, c.Status);
        EXPECT_EQ(Handle->LastRssHash, static_cast<uint32_t>(q0 >> 32));
        EXPECT_NE(Handle->LastRssHash, 0u);
    }
    // A frame that is not IP is not hashed: no filter status.
    ASSERT_NO_FATAL_FAILURE(Send(Frame(0x88B5)));
    uint8_t descriptor[32] = {};
    ASSERT_TRUE(Receive(descriptor));
    uint32_t status = 0xDEAD;
    EXPECT_EQ(_KopBrakGetReceiveFilterStatus(Handle, descriptor, &status), KOP_FEATURE_NOT_ENABLED_HW);
    // The call fails before it writes its output: the marker put there beforehand is unchanged.
    EXPECT_EQ(status, 0xDEADu);
}

}  // namespace

}  // namespace brakoffload_test

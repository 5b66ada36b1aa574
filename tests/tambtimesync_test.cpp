// The gigabit module's IEEE 1588 operations on opened ports of the emulated adapter, through the
// public dispatchers: the system time, the stamps of PTP frames sent to the port itself, the
// receive sequence ID, time adjustments, clock-rate corrections, the system timer's unit, target
// time 0 driving pin 0 and the time-stamp check of the diagnostics.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_i.h"
#include "../adapters/module0/tamb_i_loopback.h"
#include "devices/tamb/tambclock.h"
#include "emupci.h"
#include "kop.h"
#include "support/loglines.h"
#include "support/tambadapter.h"

namespace tambtimesync_test {

namespace {

constexpr uint16_t kZaltu = 0x0A20;  // MAC id 64
constexpr uint16_t kHespa = 0x0A21;  // 66
constexpr uint16_t kYelk = 0x0A24;   // 70

constexpr uint32_t kCtrl = 0x0, kCtrlPin0 = 1u << 18;
constexpr uint32_t kTimeLow = 0xB600, kTimeHigh = 0xB604, kIncrement = 0xB608, kAdjustLow = 0xB60C,
                   kAdjustHigh = 0xB610, kTxControl = 0xB614, kRxControl = 0xB620, kAux = 0xB640,
                   kTargetLow = 0xB644, kTargetHigh = 0xB648, kEtherTypeFilter = 0x5CB0;
constexpr uint32_t kStampEnable = 0x10;
constexpr uint32_t kOneNanosecond = 0x01000010;  // 16 units every 16 ns

// A PTP frame (broadcast, EtherType 0x88F7) whose header carries `sequence` low byte first, or a
// plain frame of another EtherType.
std::vector<uint8_t> TimesyncFrame(uint16_t sequence, uint16_t type = 0x88F7) {
    std::vector<uint8_t> frame(64, 0);
    for (int i = 0; i < 6; ++i) frame[i] = 0xFF;
    frame[6] = 0x02;
    frame[12] = static_cast<uint8_t>(type >> 8);
    frame[13] = static_cast<uint8_t>(type);
    frame[14 + 30] = static_cast<uint8_t>(sequence);
    frame[14 + 31] = static_cast<uint8_t>(sequence >> 8);
    return frame;
}

class TambTimesyncTest : public TambModuleTest {
protected:
    void Open(uint16_t device, uint32_t flags = 0, const std::string& extra = "") {
        const ModuleOpen open{.Extra = extra, .InitFlags = flags, .Function = TambFunctionOf(device), .Driver = true};
        ASSERT_EQ(OpenModule(open), KOP_SUCCESS);
    }
    uint32_t Reg(uint32_t offset) { return Model().ReadDword(offset); }
    void SetReg(uint32_t offset, uint32_t value) { Model().WriteDword(offset, value); }
    void SetTime(uint64_t time) {
        SetReg(kTimeLow, static_cast<uint32_t>(time));
        SetReg(kTimeHigh, static_cast<uint32_t>(time >> 32));
    }
    uint64_t Time() {
        uint64_t time = 0;
        EXPECT_EQ(KopTimesyncGetSystemTime(Handle, &time), KOP_SUCCESS);
        return time;
    }
    // Transmit and receive stamping on, the PTP EtherType filter set, the port in MAC loopback.
    void LoopWithStamps() {
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        static_cast<void>(TambResetLinkForced(Handle, KOP_TAMB_LOOPBACK_MAC, 0x20));
        ASSERT_EQ(KopSetTransmitUnit(Handle, 1), KOP_SUCCESS);
        ASSERT_EQ(KopSetReceiveUnit(Handle, 1), KOP_SUCCESS);
        SetReg(kTxControl, kStampEnable);
        SetReg(kRxControl, kStampEnable);
        SetReg(kEtherTypeFilter, 0xC40088F7);
        SetReg(kIncrement, kOneNanosecond);
        SetTime(1'000'000);
    }
    std::vector<uint8_t> Receive() {
        std::vector<uint8_t> bytes(2048);
        for (int attempt = 0; attempt < 1000; ++attempt) {
            uint32_t length = static_cast<uint32_t>(bytes.size());
            uint32_t info = 0;
            if (KopReceiveDataOnQueue(Handle, 0, bytes.data(), &length, &info) == KOP_SUCCESS) {
                bytes.resize(length);
                return bytes;
            }
            KopDelayMicroseconds(1);
        }
        return {};
    }
    void SendToSelf(std::vector<uint8_t> frame) {
        ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, frame.data(), static_cast<uint32_t>(frame.size()), nullptr),
                  KOP_SUCCESS);
        ASSERT_EQ(Receive().size(), frame.size());
    }
};

}  // namespace

TEST_F(TambTimesyncTest, SystemTimeRunsInVirtualTime) {
    for (const uint16_t device : {kZaltu, kHespa}) {
        SCOPED_TRACE(device);
        ASSERT_NO_FATAL_FAILURE(Open(device));
        // Zaltu counts 1 ns units once set up so; Hespa's nominal rate is one unit a nanosecond.
        ASSERT_EQ(KopTimesyncSetupSystemTimer(Handle, 1, 2), KOP_SUCCESS);
        SetTime(0xFFFFFF00);  // the low half about to carry into the high half
        const uint64_t before = Time();
        KopDelayMicroseconds(1000);
        const uint64_t after = Time();
        EXPECT_GE(after - before, 1'000'000u);
        EXPECT_LT(after - before, 1'010'000u);
        EXPECT_EQ(after >> 32, 1u);
        CloseModule();
    }
}

// Stamps of frames sent to the port itself: none before, both after a PTP frame with its sequence
// ID, each released by its read; a frame of another EtherType leaves nothing latched.
TEST_F(TambTimesyncTest, PtpFramesInLoopbackAreStamped) {
    ASSERT_NO_FATAL_FAILURE(Open(kZaltu, KOP_TAMB_INIT_TXRX));
    ASSERT_NO_FATAL_FAILURE(LoopWithStamps());
    uint64_t tx = 7, rx = 7;
    EXPECT_EQ(KopTimesyncGetTxPacketTimestamp(Handle, &tx), KOP_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(KopTimesyncGetRxPacketTimestamp(Handle, &rx), KOP_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(tx, 0u);
    EXPECT_EQ(rx, 0u);
    EXPECT_EQ(KopTimesyncClearTxPacketTimestamp(Handle), KOP_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(KopTimesyncClearRxPacketTimestamp(Handle), KOP_NO_TIMESTAMP_FOUND);

    ASSERT_NO_FATAL_FAILURE(SendToSelf(TimesyncFrame(0x2345, 0x0800)));
    EXPECT_EQ(KopTimesyncGetTxPacketTimestamp(Handle, &tx), KOP_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(KopTimesyncGetRxPacketTimestamp(Handle, &rx), KOP_NO_TIMESTAMP_FOUND);

    const uint64_t sent_after = Time();
    ASSERT_NO_FATAL_FAILURE(SendToSelf(TimesyncFrame(0x1234)));
    const uint64_t now = Time();
    ASSERT_EQ(KopTimesyncGetTxPacketTimestamp(Handle, &tx), KOP_SUCCESS);
    ASSERT_EQ(KopTimesyncGetRxPacketTimestamp(Handle, &rx), KOP_SUCCESS);
    EXPECT_GE(tx, sent_after);
    EXPECT_GE(rx, tx);
    EXPECT_LE(rx, now);
    uint16_t sequence = 0;
    EXPECT_EQ(KopTimesyncGetRxSequenceId(Handle, &sequence), KOP_SUCCESS);
    EXPECT_EQ(sequence, 0x1234);
    EXPECT_EQ(KopTimesyncGetTxPacketTimestamp(Handle, &tx), KOP_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(KopTimesyncGetRxPacketTimestamp(Handle, &rx), KOP_NO_TIMESTAMP_FOUND);

    // A clear releases the latch; the next frame is stamped anew and the check accepts it.
    ASSERT_NO_FATAL_FAILURE(SendToSelf(TimesyncFrame(0x0001)));
    EXPECT_EQ(KopTimesyncClearTxPacketTimestamp(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopTimesyncClearTxPacketTimestamp(Handle), KOP_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(KopTimesyncClearRxPacketTimestamp(Handle), KOP_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(SendToSelf(TimesyncFrame(0x0002)));
    EXPECT_EQ(KopCheckValidTimeStamp(Handle), KOP_SUCCESS);
    EXPECT_EQ(Model().Clock->TxStamps, 3u);
    EXPECT_EQ(Model().Clock->RxStamps, 3u);
}

TEST_F(TambTimesyncTest, GenericAdjustmentIsASignedMagnitudePair) {
    ASSERT_NO_FATAL_FAILURE(Open(kZaltu));
    const struct {
        int64_t Adjustment;
        uint32_t Low, High;
    } cases[] = {{-5, 5, 0x80000000}, {0x100000003, 3, 1}, {INT64_MIN, 0, 0x80000000}, {0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Adjustment);
        SetTime(0x500000000);  // the clock stands still (no increment)
        EXPECT_EQ(KopTimesyncWriteTimeAdjustment(Handle, c.Adjustment), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(kAdjustLow), c.Low);
        EXPECT_EQ(Model().Peek(kAdjustHigh), c.High);
        if (c.Adjustment != INT64_MIN) {
            EXPECT_EQ(Time(), 0x500000000 + static_cast<uint64_t>(c.Adjustment));
        }
    }
}

// Up to 999,999,900 the step goes to 0xB60C alone; from 999,999,901 the time is rewritten and the
// auxiliary control put back.
TEST_F(TambTimesyncTest, YelkAdjustmentRewritesTheTimeFromAboutASecond) {
    ASSERT_NO_FATAL_FAILURE(Open(kYelk));
    SetReg(kAux, 0x4);
    const struct {
        int64_t Adjustment;
        uint32_t AdjustRegister;  // 0xB60C afterwards (0xDEAD: not written)
    } cases[] = {{999'999'900, 999'999'900}, {-5, 0x80000005}, {0, 0xDEAD},
                 {999'999'901, 0xDEAD},      {-2'000'000'000, 0xDEAD}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Adjustment);
        SetTime(10'000'000'000);
        Model().Poke(kAdjustLow, 0xDEAD);
        const uint64_t before = Time();
        EXPECT_EQ(KopTimesyncWriteTimeAdjustment(Handle, c.Adjustment), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(kAdjustLow), c.AdjustRegister);
        const auto moved = static_cast<int64_t>(Time() - before);
        EXPECT_GE(moved, c.Adjustment);
        EXPECT_LT(moved, c.Adjustment + 10'000);
        EXPECT_EQ(Model().Peek(kAux), 0x4u);
    }
}

TEST_F(TambTimesyncTest, GenericRateCorrectionKeepsTheIncrementInRange) {
    ASSERT_NO_FATAL_FAILURE(Open(kZaltu));
    const struct {
        uint32_t Increment;
        uint64_t Interval;
        int64_t Error;
        uint32_t Status, Written;
    } cases[] = {
        {0x01000010, 1000, 100, 0, 0x01000011},   {0x01000010, 1000, -100, 0, 0x0100000F},
        {0x01000010, 1, -1000, 0, 0x01000001},    {0x05FFFFF0, 1, 1000, 0, 0x01FFFFFF},
        {0x01000000, 10, 5, 0, 0x01000001},       {0x01000010, 0, 100, 1, 0x01000010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Interval << " " << c.Error);
        SetReg(kIncrement, c.Increment);
        EXPECT_EQ(KopTimesyncAdjustForClockRateError(Handle, c.Interval, c.Error), c.Status);
        EXPECT_EQ(Model().Peek(kIncrement), c.Written);
    }
}

TEST_F(TambTimesyncTest, NewerRateCorrectionIsSignedMagnitude) {
    ASSERT_NO_FATAL_FAILURE(Open(kHespa));
    const struct {
        uint32_t Rate;
        uint64_t Interval;
        int64_t Error;
        uint32_t Status, Written;
    } cases[] = {
        {0, 1'000'000'000, 1000, 0, 0x8637},  // 1000 x 2^35 / 10^9 = 34359.7
        {0, 1'000'000'000, -1000, 0, 0x80008637},
        {0x80000010, 1u << 30, 1, 0, 0x10},  // -16 + 32
        {0x10, 1u << 30, -1, 0, 0x80000010},
        {0x10, 0, 1, 1, 0x10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Interval << " " << c.Error);
        SetReg(kIncrement, c.Rate);
        EXPECT_EQ(KopTimesyncAdjustForClockRateError(Handle, c.Interval, c.Error), c.Status);
        EXPECT_EQ(Model().Peek(kIncrement), c.Written);
    }
}

TEST_F(TambTimesyncTest, SystemTimerCountsTheRequestedUnitWhereTheHardwareCan) {
    const KOP_TIME_VALUE untouched{7, 7};
    const struct {
        uint16_t Device;
        KOP_TIME_VALUE Request;
        uint32_t Written;
        KOP_TIME_VALUE Unit;
    } cases[] = {
        {kZaltu, {8, 2}, 0x01000002, untouched},   {kZaltu, {16, 2}, 0x01000001, untouched},
        {kZaltu, {1, 1}, 0x01003E80, untouched},   {kZaltu, {32, 2}, 0x01000001, {16, 2}},
        {kZaltu, {0, 2}, 0x01000001, {16, 2}},     {kHespa, {1, 2}, 0, untouched},
        {kHespa, {8, 2}, 0, {1, 2}},               {kHespa, {500, 1}, 0, {1000, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Device << " " << c.Request.Value << "," << c.Request.Exponent);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        Handle->ClockPeriod = untouched;
        SetReg(kIncrement, 0x12345678);
        EXPECT_EQ(KopTimesyncSetupSystemTimer(Handle, c.Request.Value, c.Request.Exponent), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(kIncrement), c.Written);
        EXPECT_EQ(Handle->ClockPeriod.Value, c.Unit.Value);
        EXPECT_EQ(Handle->ClockPeriod.Exponent, c.Unit.Exponent);
        CloseModule();
    }
}

// Period 1,000 at time 4,500: the next target is 5,000 (k = 5), armed only while pin 0 is high.
TEST_F(TambTimesyncTest, TargetTimeIsArmedOnlyWhenThePinMatchesTheParity) {
    ASSERT_NO_FATAL_FAILURE(Open(kZaltu));
    EXPECT_EQ(KopUpdateTargetTimeClock(Handle), 1u);  // no target period
    Handle->SdpDelay = 1000;
    for (const bool high : {false, true}) {
        SCOPED_TRACE(high);
        SetReg(kAux, 0);
        SetReg(kTargetLow, 0);
        SetReg(kTargetHigh, 0);
        Model().Poke(kCtrl, high ? kCtrlPin0 : 0);
        SetTime(4500);  // no increment: the time stands
        EXPECT_EQ(KopUpdateTargetTimeClock(Handle), KOP_SUCCESS);
        EXPECT_EQ(Reg(kTargetLow), high ? 5000u : 0u);
        EXPECT_EQ(Reg(kAux), high ? 1u : 0u);
    }
    // A target at most one period ahead stays.
    SetReg(kTargetLow, 5200);
    EXPECT_EQ(KopUpdateTargetTimeClock(Handle), KOP_SUCCESS);
    EXPECT_EQ(Reg(kTargetLow), 5200u);
}

// Called once a period, the target keeps one period ahead and pin 0 toggles each period.
TEST_F(TambTimesyncTest, PinTogglesEachPeriodInVirtualTime) {
    ASSERT_NO_FATAL_FAILURE(Open(kZaltu));
    ASSERT_EQ(KopTimesyncSetupSystemTimer(Handle, 1, 2), KOP_SUCCESS);
    Handle->SdpDelay = 1000;
    SetTime(4500);
    std::vector<uint32_t> levels;
    for (int period = 0; period < 8; ++period) {
        ASSERT_EQ(KopUpdateTargetTimeClock(Handle), KOP_SUCCESS);
        KopDelayMicroseconds(1);
        levels.push_back(Reg(kCtrl) & kCtrlPin0 ? 1 : 0);
    }
    // At 4,500 pin 0 is low and 5,000 odd: the first target is 6,000; from then on one edge a period.
    const std::vector<uint32_t> expected = {0, 1, 0, 1, 0, 1, 0, 1};
    EXPECT_EQ(levels, expected);
    EXPECT_EQ(Model().Clock->PinToggles, 7u);
}

TEST_F(TambTimesyncTest, TargetUpdateAndStampCheckLogTheirLines) {
    ASSERT_NO_FATAL_FAILURE(Open(kZaltu));
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_DIAGNOSTIC);
    Handle->SdpDelay = 1000;
    Model().Poke(kCtrl, kCtrlPin0);
    SetTime(4500);
    EXPECT_EQ(KopUpdateTargetTimeClock(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopUpdateTargetTimeClock(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopCheckValidTimeStamp(Handle), KOP_REGISTER_TEST_SOME_VALUE_FAILED);
    const std::vector<std::string> expected = {"Reset", "SystemTime   00000000'00001194",
                                               "TargetTime   00000000'00001388", "Valid Bit not set for Rx 0x0"};
    EXPECT_EQ(log.Lines(Host->host()), expected);
}

class TambTimesyncCheckTest : public TambTimesyncTest {
protected:
    // Latches the stamps as PTP frames would, at system time `tx` and `rx` (the clock stands still).
    void Latch(emu::EmuTambModel& model, bool transmit, uint64_t tx, bool receive, uint64_t rx) {
        model.WriteDword(kTxControl, kStampEnable);
        model.WriteDword(kRxControl, kStampEnable);
        model.WriteDword(kEtherTypeFilter, 0xC40088F7);
        model.WriteDword(kTimeLow, static_cast<uint32_t>(tx));
        model.WriteDword(kTimeHigh, static_cast<uint32_t>(tx >> 32));
        if (transmit) emu::TambClockTransmitted(model, TimesyncFrame(1));
        model.WriteDword(kTimeLow, static_cast<uint32_t>(rx));
        model.WriteDword(kTimeHigh, static_cast<uint32_t>(rx >> 32));
        if (receive) emu::TambClockReceived(model, TimesyncFrame(1));
    }
};

TEST_F(TambTimesyncCheckTest, StampsMustBeLatchedAndNotZero) {
    ASSERT_NO_FATAL_FAILURE(Open(kZaltu));
    const struct {
        const char* Name;
        bool Transmit;
        uint64_t Tx;
        bool Receive;
        uint64_t Rx;
        uint32_t Status;
    } cases[] = {
        {"both", true, 100, true, 200, KOP_SUCCESS},
        {"no receive stamp", true, 100, false, 200, KOP_REGISTER_TEST_SOME_VALUE_FAILED},
        {"no transmit stamp", false, 100, true, 200, KOP_REGISTER_TEST_SOME_VALUE_FAILED},
        {"receive stamp 0", true, 100, true, 0, KOP_REGISTER_TEST_SOME_VALUE_FAILED},
        {"transmit stamp 0", true, 0, true, 200, KOP_REGISTER_TEST_SOME_VALUE_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Latch(Model(), c.Transmit, c.Tx, c.Receive, c.Rx);
        EXPECT_EQ(KopCheckValidTimeStamp(Handle), c.Status);
        static_cast<void>(KopTimesyncClearTxPacketTimestamp(Handle));
        static_cast<void>(KopTimesyncClearRxPacketTimestamp(Handle));
    }
}

// MAC id 64 on internal SerDes tolerates a missing transmit stamp up to the 99th time in a row; the
// count is the adapter's own, not shared with another port.
TEST_F(TambTimesyncCheckTest, SerdesToleratesNinetyNineMissesPerAdapter) {
    const std::string second = TambFunctionOf(kZaltu);
    std::string line = second;
    line.replace(line.find("0:3:0.0"), 7, "0:3:0.1");
    line.replace(line.find("unit=0"), 6, "unit=1");
    line.replace(line.find("0xF0000000"), 10, "0xF0200000");
    line.replace(line.find("0xF0100000"), 10, "0xF0300000");
    line.replace(line.find("io:0xE000"), 9, "io:0xE100");
    ASSERT_NO_FATAL_FAILURE(Open(kZaltu, 0, line + "\n"));
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, 3, 0, 1);
    KOP_ADAPTER_HANDLE other = nullptr;
    ASSERT_EQ(KopInitializeAdapter(location, nullptr, &other, 0), KOP_SUCCESS);
    emu::EmuTambModel& other_model =
        static_cast<emu::EmuTambModel&>(*Host->host().Component<emu::EmuPciBus>().Find(0, 3, 0, 1)->Model);
    State()->hw.phy.media_type = mell_media_type_internal_serdes;
    _KopTambGetFamilyState(other)->hw.phy.media_type = mell_media_type_internal_serdes;

    for (int miss = 1; miss <= 99; ++miss) {
        Latch(Model(), false, 0, true, 200);
        ASSERT_EQ(KopCheckValidTimeStamp(Handle), KOP_SUCCESS) << miss;
    }
    Latch(other_model, false, 0, true, 200);
    EXPECT_EQ(KopCheckValidTimeStamp(other), KOP_SUCCESS);
    Latch(Model(), false, 0, true, 200);
    EXPECT_EQ(KopCheckValidTimeStamp(Handle), KOP_REGISTER_TEST_SOME_VALUE_FAILED);
    // A check with both stamps starts the count again.
    Latch(Model(), true, 100, true, 200);
    EXPECT_EQ(KopCheckValidTimeStamp(Handle), KOP_SUCCESS);
    static_cast<void>(KopTimesyncClearTxPacketTimestamp(Handle));
    Latch(Model(), false, 0, true, 200);
    EXPECT_EQ(KopCheckValidTimeStamp(Handle), KOP_SUCCESS);

    // Copper does not tolerate the miss.
    State()->hw.phy.media_type = mell_media_type_copper;
    Latch(Model(), false, 0, true, 200);
    EXPECT_EQ(KopCheckValidTimeStamp(Handle), KOP_REGISTER_TEST_SOME_VALUE_FAILED);
    EXPECT_EQ(KopReleaseAdapter(other), KOP_SUCCESS);
}

}  // namespace tambtimesync_test

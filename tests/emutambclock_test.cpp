// The emulated gigabit adapter's IEEE 1588 clock (emu/devices/tamb/tambclock.h): the system time on
// virtual time by the increment or the rate, adjustments, the stamp latches of PTP frames and target
// time 0 toggling pin 0. Registers are reached as software reaches them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "devices/tamb/tambclock.h"
#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emutambclock_test {

using namespace emu;

namespace {

constexpr uint16_t kTula = 0x0A04;   // MAC type 4: no clock
constexpr uint16_t kZaltu = 0x0A20;  // 32: the increment
constexpr uint16_t kHespa = 0x0A21;  // 33: the rate
constexpr uint16_t kYelk = 0x0A24;   // 36: one-write adjustments

constexpr uint32_t kCtrl = 0x0, kCtrlReset = 1u << 26, kPin0 = 1u << 18;
constexpr uint32_t kTimeLow = 0xB600, kTimeHigh = 0xB604, kIncrement = 0xB608, kAdjustLow = 0xB60C,
                   kAdjustHigh = 0xB610, kTxControl = 0xB614, kTxLow = 0xB618, kTxHigh = 0xB61C,
                   kRxControl = 0xB620, kRxLow = 0xB624, kRxHigh = 0xB628, kRxAttributes = 0xB630,
                   kStampType = 0xB634, kAux = 0xB640, kTargetLow = 0xB644, kTargetHigh = 0xB648,
                   kResidue = 0xB6F8, kFilter2 = 0x5CB8;
constexpr uint32_t kEnable = 0x10;

class EmuTambClockTest : public ::testing::Test {
protected:
    void Start(uint16_t device) {
        char line[160];
        std::snprintf(line, sizeof(line),
                      "function 0:7:0.0 vendor=0x7A4E device=0x%04X bar0=mem32:0xC0000000:0x20000 model=tamb\n",
                      device);
        Host = std::make_unique<TestHost>(line);
        ASSERT_EQ(Host->host().MachineError(), "");
    }
    EmuTambModel& Model() {
        return static_cast<EmuTambModel&>(*Host->host().Component<EmuPciBus>().Find(0, 7, 0, 0)->Model);
    }
    uint32_t Read(uint32_t offset) { return Model().ReadDword(offset); }
    void Write(uint32_t offset, uint32_t value) { Model().WriteDword(offset, value); }
    uint64_t Time() {
        const uint32_t low = Read(kTimeLow);
        return uint64_t{Read(kTimeHigh)} << 32 | low;
    }
    void SetTime(uint64_t time) {
        Write(kTimeLow, static_cast<uint32_t>(time));
        Write(kTimeHigh, static_cast<uint32_t>(time >> 32));
    }
    void Advance(uint64_t ns) { Host->host().AdvanceClockTo(Host->host().NowNanoseconds() + ns); }

    std::unique_ptr<TestHost> Host;
};

// A 64-byte frame: broadcast, EtherType `type` (behind a VLAN tag when `tagged`), the PTP header's
// sequence ID low byte first.
std::vector<uint8_t> ClockFrame(uint16_t type, uint16_t sequence, bool tagged = false) {
    std::vector<uint8_t> frame(64, 0);
    for (int i = 0; i < 6; ++i) frame[i] = 0xFF;
    size_t at = 12;
    if (tagged) {
        frame[12] = 0x81;
        frame[15] = 5;
        at = 16;
    }
    frame[at] = static_cast<uint8_t>(type >> 8);
    frame[at + 1] = static_cast<uint8_t>(type);
    frame[at + 2 + 30] = static_cast<uint8_t>(sequence);
    frame[at + 2 + 31] = static_cast<uint8_t>(sequence >> 8);
    return frame;
}

}  // namespace

TEST_F(EmuTambClockTest, SystemTimeRunsByTheIncrementOrTheRate) {
    const struct {
        uint16_t Device;
        uint32_t Increment;
        uint64_t Expected;  // after 1,600 ns
    } cases[] = {
        {kZaltu, 0, 0},            {kZaltu, 0x01000001, 100}, {kZaltu, 0x01000002, 200},
        {kZaltu, 0x02000001, 50},  {kZaltu, 0x00000005, 0},   {kHespa, 0, 1600},
        {kHespa, 0x40000000, 1650}, {kHespa, 0xC0000000, 1550}, {kYelk, 0, 1600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device << " " << c.Increment);
        ASSERT_NO_FATAL_FAILURE(Start(c.Device));
        Write(kIncrement, c.Increment);
        SetTime(0);
        Advance(1600);
        EXPECT_EQ(Time(), c.Expected);
    }
}

TEST_F(EmuTambClockTest, ReadingTheLowHalfLatchesTheHighHalf) {
    ASSERT_NO_FATAL_FAILURE(Start(kHespa));
    SetTime(0x1FFFFFFF0);
    EXPECT_EQ(Read(kTimeLow), 0xFFFFFFF0u);
    Advance(100);
    EXPECT_EQ(Read(kTimeHigh), 1u);
    // 0xB6F8 latches the whole time for the next low read.
    EXPECT_EQ(Read(kResidue), 0u);
    Advance(500);
    EXPECT_EQ(Time(), 0x1FFFFFFF0u + 100);
    EXPECT_EQ(Time(), 0x1FFFFFFF0u + 600);
}

// A change of increment or rate keeps the time so far, and the older controllers' tick phase.
TEST_F(EmuTambClockTest, AChangeOfRateAppliesFromThenOn) {
    ASSERT_NO_FATAL_FAILURE(Start(kZaltu));
    Write(kIncrement, 0x01000001);
    SetTime(0);
    Advance(1000);
    EXPECT_EQ(Time(), 62u);  // 62 ticks of 16 ns, the next one at 1,008
    Write(kIncrement, 0x01000002);
    Advance(8);
    EXPECT_EQ(Time(), 64u);
    Advance(16);
    EXPECT_EQ(Time(), 66u);

    ASSERT_NO_FATAL_FAILURE(Start(kHespa));
    SetTime(0);
    Advance(1000);
    Write(kIncrement, 0x40000000);  // 1/32 fast
    Advance(3200);
    EXPECT_EQ(Time(), 1000u + 3300);
}

TEST_F(EmuTambClockTest, AdjustmentsMoveTheTime) {
    const struct {
        uint16_t Device;
        uint32_t Low, High;
        bool WriteHigh;
        int64_t Moved;
    } cases[] = {
        {kZaltu, 5, 0x80000000, true, -5},
        {kZaltu, 0, 1, true, 0x100000000},
        {kZaltu, 7, 0, false, 0},  // the low half alone waits for the high half
        {kYelk, 0x80000005, 0, false, -5},
        {kYelk, 0x00000300, 0, false, 0x300},
        {kYelk, 0, 0x80000001, true, 0},  // 0xB610 holds what was written
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Device << " " << c.Low << " " << c.High);
        ASSERT_NO_FATAL_FAILURE(Start(c.Device));
        Write(kIncrement, 0);
        SetTime(0x200000000);
        Write(kAdjustLow, c.Low);
        if (c.WriteHigh) Write(kAdjustHigh, c.High);
        EXPECT_EQ(static_cast<int64_t>(Time() - 0x200000000), c.Moved);
    }
}

TEST_F(EmuTambClockTest, PtpFramesAreStampedWhereEnabledAndNamed) {
    const struct {
        const char* Name;
        uint32_t TxControl, RxControl, Filter, StampType;
        std::vector<uint8_t> Frame;
        bool Tx, Rx;
    } cases[] = {
        {"nothing enabled", 0, 0, 0xC00088F7, 0, ClockFrame(0x88F7, 1), false, false},
        {"both by the filter", kEnable, kEnable, 0xC00088F7, 0, ClockFrame(0x88F7, 1), true, true},
        {"tagged", kEnable, kEnable, 0xC00088F7, 0, ClockFrame(0x88F7, 1, true), true, true},
        {"another EtherType", kEnable, kEnable, 0xC0000800, 0x0800, ClockFrame(0x0800, 1), false, false},
        {"filter without its stamp bit", kEnable, kEnable, 0x800088F7, 0, ClockFrame(0x88F7, 1), true, false},
        {"filter disabled", kEnable, kEnable, 0x400088F7, 0, ClockFrame(0x88F7, 1), true, false},
        {"by 0xB634", kEnable, kEnable, 0, 0x010088F7, ClockFrame(0x88F7, 1), true, true},
        {"receive only", 0, kEnable, 0xC00088F7, 0, ClockFrame(0x88F7, 1), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Start(kZaltu));
        Write(kTxControl, c.TxControl);
        Write(kRxControl, c.RxControl);
        Write(kFilter2, c.Filter);
        Write(kStampType, c.StampType);
        TambClockTransmitted(Model(), c.Frame);
        TambClockReceived(Model(), c.Frame);
        EXPECT_EQ(Read(kTxControl), c.TxControl | (c.Tx ? 1u : 0u));
        EXPECT_EQ(Read(kRxControl), c.RxControl | (c.Rx ? 1u : 0u));
    }
}

// A latched stamp holds the first frame's time until its high half is read; the control's bit 0
// takes no writes; the attributes carry the stamped frame's sequence ID.
TEST_F(EmuTambClockTest, ALatchHoldsUntilItsHighHalfIsRead) {
    ASSERT_NO_FATAL_FAILURE(Start(kHespa));
    Write(kTxControl, kEnable);
    Write(kRxControl, kEnable);
    Write(kFilter2, 0xC00088F7);
    SetTime(0x300000010);
    TambClockTransmitted(Model(), ClockFrame(0x88F7, 0x1234));
    TambClockReceived(Model(), ClockFrame(0x88F7, 0x1234));
    Advance(50);
    TambClockTransmitted(Model(), ClockFrame(0x88F7, 0x5678));
    TambClockReceived(Model(), ClockFrame(0x88F7, 0x5678));
    Write(kTxControl, kEnable);  // bit 0 stays
    EXPECT_EQ(Read(kTxControl), kEnable | 1);
    EXPECT_EQ(Read(kRxAttributes) >> 16, 0x1234u);
    using Latch = std::tuple<uint32_t, uint32_t, uint32_t>;
    for (const auto& [low, high, control] : {Latch{kTxLow, kTxHigh, kTxControl}, Latch{kRxLow, kRxHigh, kRxControl}}) {
        EXPECT_EQ(Read(low), 0x10u);
        EXPECT_EQ(Read(control) & 1, 1u);  // the low half does not release it
        EXPECT_EQ(Read(high), 3u);
        EXPECT_EQ(Read(control) & 1, 0u);
    }
    TambClockTransmitted(Model(), ClockFrame(0x88F7, 0x9ABC));
    TambClockReceived(Model(), ClockFrame(0x88F7, 0x9ABC));
    EXPECT_EQ(Read(kTxLow), 0x10u + 50);
    EXPECT_EQ(Read(kRxAttributes) >> 16, 0x9ABCu);
    EXPECT_EQ(Model().Clock->TxStamps, 2u);
    EXPECT_EQ(Model().Clock->RxStamps, 2u);
}

TEST_F(EmuTambClockTest, AnEnabledTargetTogglesPin0WhenReached) {
    ASSERT_NO_FATAL_FAILURE(Start(kZaltu));
    Write(kIncrement, 0x01000010);  // one unit a nanosecond
    SetTime(0);
    Write(kTargetLow, 4992);  // a whole number of 16-ns ticks
    Write(kTargetHigh, 0);
    Advance(6000);
    EXPECT_EQ(Read(kCtrl) & kPin0, 0u);  // not enabled
    SetTime(0);
    Write(kAux, 1);
    Advance(4991);
    EXPECT_EQ(Read(kCtrl) & kPin0, 0u);
    Advance(1);
    EXPECT_EQ(Read(kCtrl) & kPin0, kPin0);
    Advance(20000);
    EXPECT_EQ(Model().Clock->PinToggles, 1u);  // once a target
    // A target already passed toggles the pin at once.
    Write(kTargetLow, 100);
    EXPECT_EQ(Read(kCtrl) & kPin0, 0u);
    // An adjustment towards the target moves its edge.
    Write(kTargetLow, 40000);
    Write(kAdjustLow, 10000);
    Write(kAdjustHigh, 0);
    const uint64_t now = Time();
    Advance(40000 - now - 1);
    EXPECT_EQ(Model().Clock->PinToggles, 2u);
    Advance(1);
    EXPECT_EQ(Model().Clock->PinToggles, 3u);
    // A reset drops the planned edge with the time.
    Write(kTargetLow, 50000);
    Write(kAux, 1);
    Write(kCtrl, kCtrlReset);
    Advance(100000);
    EXPECT_EQ(Model().Clock->PinToggles, 3u);
    EXPECT_EQ(Time(), 0u);
}

TEST_F(EmuTambClockTest, AFastRateReachesTheTargetEarlier) {
    ASSERT_NO_FATAL_FAILURE(Start(kHespa));
    Write(kIncrement, 0x40000000);  // 1/32 fast
    SetTime(0);
    Write(kTargetLow, 3300);
    Write(kAux, 1);
    Advance(3199);
    EXPECT_EQ(Read(kCtrl) & kPin0, 0u);
    Advance(1);
    EXPECT_EQ(Read(kCtrl) & kPin0, kPin0);
}

TEST_F(EmuTambClockTest, WithoutAClockTheRegistersHoldWhatWasWritten) {
    ASSERT_NO_FATAL_FAILURE(Start(kTula));
    for (const uint32_t offset : {kTimeLow, kTimeHigh, kTxControl, kRxControl, kTxHigh, kAux}) {
        Write(offset, 0x11);
        EXPECT_EQ(Read(offset), 0x11u) << std::hex << offset;
    }
    Write(kAdjustLow, 0x80000005);
    Write(kTargetLow, 0);
    TambClockTransmitted(Model(), ClockFrame(0x88F7, 1));
    Advance(1000);
    EXPECT_EQ(Time(), 0x1100000011u);
    EXPECT_EQ(Model().Clock->TxStamps, 0u);
    EXPECT_EQ(Model().Clock->PinToggles, 0u);
}

}  // namespace emutambclock_test

// The emulated 10G function's IEEE 1588 clock: the system time on the virtual clock at the
// increment's rate, written times and adjustments by generation, and the packet stamps latched until
// their high word is read (the data path's frames on the wire: dravo_txrx_timesync_test.cpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravotimesync.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emudravotimesync_test {

using namespace emu;

namespace {

constexpr uint64_t kBar0 = 0xD0000000;
constexpr uint16_t kTovik = 0x3040, kSarvo = 0x3062;
constexpr uint32_t kTxControl = 0x08C00, kTxLow = 0x08C04, kTxHigh = 0x08C08;
constexpr uint32_t kTimeLow = 0x08C0C, kTimeHigh = 0x08C10, kIncrement = 0x08C14;
constexpr uint32_t kAdjustLow = 0x08C18, kAdjustHigh = 0x08C1C;
constexpr uint32_t kRxControl = 0x05188, kRxLow = 0x051E8, kRxHigh = 0x051A4, kRxSequence = 0x051A8;
constexpr uint32_t kEnable = 0x10, kStampRequest = 1u << 19;

class DravoTimesyncModelTest : public ::testing::Test {
protected:
    void Start(uint16_t device = kTovik) {
        char line[256];
        std::snprintf(line, sizeof(line),
                      "machine name=bench\nfunction 0:6:0.0 vendor=0x7A4E device=0x%04X revision=1 "
                      "bar0=mem32:0x%llX:0x40000 model=dravo\n",
                      device, static_cast<unsigned long long>(kBar0));
        Host.reset();
        Host = std::make_unique<TestHost>(line);
        ASSERT_EQ(H().MachineError(), "");
        const int fd = H().Open("/dev/mem", KOP_HOST_O_RDWR);
        ASSERT_GT(fd, 0);
        Bar = static_cast<uint8_t*>(H().Mmap(fd, 0x40000, kBar0));
        ASSERT_NE(Bar, nullptr);
    }
    EmuHost& H() { return Host->host(); }
    EmuDravoModel& Model() {
        return static_cast<EmuDravoModel&>(*H().Component<EmuPciBus>().Find(0, 6, 0, 0)->Model);
    }
    uint32_t Read(uint32_t offset) { return H().Read32(Bar + offset); }
    void Write(uint32_t offset, uint32_t value) { H().Write32(Bar + offset, value); }
    uint64_t Time() {
        const uint32_t low = Read(kTimeLow);
        return uint64_t{Read(kTimeHigh)} << 32 | low;
    }
    void SetTime(uint64_t time) {
        Write(kTimeLow, static_cast<uint32_t>(time));
        Write(kTimeHigh, static_cast<uint32_t>(time >> 32));
    }

    std::unique_ptr<TestHost> Host;
    uint8_t* Bar = nullptr;
};

// A PTP frame of message type `type` with sequence id `sequence` (little-endian at header byte 30).
std::vector<uint8_t> PtpFrame(uint8_t type, uint16_t sequence) {
    std::vector<uint8_t> f(14 + 44 + 16, 0);
    f[12] = 0x88;
    f[13] = 0xF7;
    f[14] = type;
    f[15] = 2;
    f[14 + 30] = static_cast<uint8_t>(sequence);
    f[14 + 31] = static_cast<uint8_t>(sequence >> 8);
    return f;
}

}  // namespace

TEST_F(DravoTimesyncModelTest, Clock_StandsUntilAnIncrementAndThenRunsAtItsRate) {
    ASSERT_NO_FATAL_FAILURE(Start());
    H().AdvanceMicroseconds(10);
    EXPECT_EQ(Time(), 0u);
    SetTime(0x1'0000'0005ull);
    EXPECT_EQ(Time(), 0x1'0000'0005ull);
    Write(kIncrement, 0x01000003);
    const uint64_t from = H().NowNanoseconds();
    H().AdvanceMicroseconds(10);
    const uint64_t elapsed = H().NowNanoseconds() - from;
    EXPECT_EQ(Time(), 0x1'0000'0005ull + 3 * elapsed);
    // Reading the low half latches the high half: a later high read answers the latched one.
    SetTime(0xFFFF'FFF0ull);
    Write(kIncrement, 0x01000001);
    const uint32_t low = Read(kTimeLow);
    H().AdvanceMicroseconds(1);
    EXPECT_EQ(uint64_t{Read(kTimeHigh)} << 32 | low, 0xFFFF'FFF0ull);
    // A function reset stops the clock at 0.
    Write(0x00000, 1u << 26);
    H().AdvanceMicroseconds(1);
    EXPECT_EQ(Time(), 0u);
}

TEST_F(DravoTimesyncModelTest, Adjustment_MovesTheTimeWhereTheGenerationTakesIt) {
    const struct {
        const char* Name;
        uint16_t Device;
        uint32_t Low, High;
        bool WriteHigh;
        uint64_t Expected;
    } cases[] = {
        {"Tovik back 5", kTovik, 5, 0x80000000, true, 995},
        {"Tovik forward 2^32 + 1", kTovik, 1, 1, true, 1000 + 0x1'0000'0001ull},
        {"Tovik waits for the high word", kTovik, 5, 0, false, 1000},
        {"Sarvo back 5 from the low word", kSarvo, 0x80000005, 0, false, 995},
        {"Sarvo forward 16", kSarvo, 0x10, 0, false, 1016},
        {"Sarvo takes 30 bits", kSarvo, 0x40000010, 0, false, 1016},
        {"Sarvo ignores the high word", kSarvo, 0, 0x80000005, true, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Start(c.Device));
        SetTime(1000);
        if (c.Low != 0) Write(kAdjustLow, c.Low);
        if (c.WriteHigh) Write(kAdjustHigh, c.High);
        EXPECT_EQ(Time(), c.Expected);
    }
}

TEST_F(DravoTimesyncModelTest, Stamps_LatchedOnceUntilTheHighWordIsRead) {
    ASSERT_NO_FATAL_FAILURE(Start());
    EmuDravoModel& f = Model();
    SetTime(500);
    Write(kIncrement, 0x01000001);
    const uint64_t now = H().NowNanoseconds();
    // Nothing is stamped while the controls are off, nor without the descriptor's request.
    DravoTimesyncTransmitted(f, kStampRequest, now);
    DravoTimesyncReceived(f, PtpFrame(0, 7), now);
    Write(kTxControl, kEnable);
    Write(kRxControl, kEnable);
    DravoTimesyncTransmitted(f, 0, now);
    EXPECT_EQ(Read(kTxControl), kEnable);
    EXPECT_EQ(Read(kRxControl), kEnable);
    // Only PTP event messages (Sync, Delay_Req) are stamped on receive.
    DravoTimesyncReceived(f, PtpFrame(0x0B, 7), now + 10);
    std::vector<uint8_t> ip = PtpFrame(0, 7);
    ip[12] = 0x08;
    ip[13] = 0x00;
    DravoTimesyncReceived(f, ip, now + 10);
    EXPECT_EQ(Read(kRxControl) & 1, 0u);

    DravoTimesyncTransmitted(f, kStampRequest, now + 20);
    DravoTimesyncReceived(f, PtpFrame(1, 0x1234), now + 30);
    EXPECT_EQ(Read(kTxControl), kEnable | 1);
    EXPECT_EQ(Read(kRxControl), kEnable | 1);
    EXPECT_EQ(Read(kRxSequence), 0x1234u << 16);
    // A later frame does not replace a latched stamp; the control's latch bit takes no writes.
    DravoTimesyncTransmitted(f, kStampRequest, now + 40);
    DravoTimesyncReceived(f, PtpFrame(0, 0x5678), now + 50);
    Write(kTxControl, kEnable);
    EXPECT_EQ(Read(kTxControl), kEnable | 1);
    EXPECT_EQ(Read(kRxSequence), 0x1234u << 16);
    EXPECT_EQ(Read(kTxLow), 520u);
    EXPECT_EQ(Read(kTxHigh), 0u);
    EXPECT_EQ(Read(kTxControl), kEnable);  // released by the high read
    EXPECT_EQ(Read(kRxLow), 530u);
    EXPECT_EQ(Read(kRxControl), kEnable | 1);  // the low read keeps it
    EXPECT_EQ(Read(kRxHigh), 0u);
    EXPECT_EQ(Read(kRxControl), kEnable);
    // The stamp registers take no writes.
    Write(kTxLow, 1);
    Write(kRxLow, 1);
    EXPECT_EQ(Read(kTxLow), 520u);
    EXPECT_EQ(Read(kRxLow), 530u);
    // Released, the next frame is stamped again.
    DravoTimesyncReceived(f, PtpFrame(0, 0x5678), now + 60);
    EXPECT_EQ(Read(kRxSequence), 0x5678u << 16);
    EXPECT_EQ(Read(kRxLow), 560u);
    EXPECT_EQ(f.Timesync->TxStamps, 1u);
    EXPECT_EQ(f.Timesync->RxStamps, 2u);
}

}  // namespace emudravotimesync_test

// The 10G module's IEEE 1588 clock on an opened function: the system time, missing stamps, time
// adjustments by generation (slewed or stepped), clock-rate corrections at their bounds, and a PTP
// frame stamped on both sides in MAC loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_txrx_timesync.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravotimesync.h"
#include "kop.h"
#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopdispatch.h"
#include "kopstatus.h"
#include "koptime.h"
#include "support/dravomodule.h"
#include "support/loglines.h"
#include "support/testhost.h"

namespace dravo_txrx_timesync_test {

// SetClock writes the clock registers through the adapter handle, while Reg peeks at the model, so
// a value read back does not depend on the adapter's own read path.
constexpr uint32_t kTimeLow = 0x08C0C, kTimeHigh = 0x08C10, kIncrement = 0x08C14;
constexpr uint32_t kAdjustLow = 0x08C18, kAdjustHigh = 0x08C1C, kAuxControl = 0x08C20;
constexpr uint32_t kMacControl = 0x04240, kMacLoopback = 1u << 15;

class DravoTimesyncTest : public DravoModuleTest {
protected:
    // An ASSERT inside a helper returns only from the helper, so callers wrap Open in
    // ASSERT_NO_FATAL_FAILURE to end the test when the module did not open.
    void Open(uint16_t device = kDravoTovikDevice) {
        ASSERT_EQ(OpenModule({.Device = device, .InitFlags = KOP_INIT_TXRX | KOP_INIT_EEPROM}), KOP_SUCCESS);
    }
    uint32_t Reg(uint32_t offset) { return Model().Peek(offset); }
    // Returned by reference, so SetClock can clear the counts in place and a test sees what later
    // register writes add to them.
    emu::EmuDravoTimesyncState& Clock() { return *Model().Timesync; }
    // The model's clock set to `time` with the increment `increment` (0: standing), its counts cleared.
    void SetClock(uint64_t time, uint32_t increment = 0) {
        // The increment goes first: with 0 the clock already stands when the two halves are
        // written, so nothing can carry from the low half into the high one in between.
        KopWriteMacRegister32(Handle, kIncrement, increment);
        KopWriteMacRegister32(Handle, kTimeLow, static_cast<uint32_t>(time));
        KopWriteMacRegister32(Handle, kTimeHigh, static_cast<uint32_t>(time >> 32));
        // Cleared last, so that the register writes above cannot show up in the counts a case
        // compares.
        Clock().AdjustLowWrites = Clock().AdjustHighWrites = Clock().TimeWrites = 0;
        Clock().TxStamps = Clock().RxStamps = 0;
    }
    uint64_t ModelTime() { return emu::DravoTimesyncTimeAt(Model(), Now()); }
};

bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// A PTP Sync frame with sequence id `sequence` (little-endian at PTP header byte 30).
std::vector<uint8_t> PtpSync(uint16_t sequence) {
    // An Ethernet header of 14 bytes, a PTP Sync message of 44 and 16 zero bytes make 74, above
    // the 60 that Ethernet requires before the checksum.
    std::vector<uint8_t> f(14 + 44 + 16, 0);
    const uint8_t addresses[12] = {0x00, 0xA0, 0xC9, 0xBB, 0xDD, 0x00, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44};
    std::copy(std::begin(addresses), std::end(addresses), f.begin());
    f[12] = 0x88;
    f[13] = 0xF7;
    // Byte 15 is byte 1 of the PTP header, the version. Byte 14 stays 0, which is the message type
    // Sync.
    f[15] = 2;
    // 0x0A0B puts 0x0B in byte 44 and 0x0A in byte 45, and the loopback test expects
    // KopTimesyncGetRxSequenceId to give back 0x0A0B from that order.
    f[14 + 30] = static_cast<uint8_t>(sequence);
    f[14 + 31] = static_cast<uint8_t>(sequence >> 8);
    return f;
}

TEST_F(DravoTimesyncTest, SystemTime_LowThenHighCombined) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // The clock stands and its two halves differ, so a swapped or repeated half would change the
    // result.
    SetClock(0x12345678'9ABCDEF0ull);
    uint64_t time = 0;
    ASSERT_EQ(KopTimesyncGetSystemTime(Handle, &time), KOP_SUCCESS);
    EXPECT_EQ(time, 0x12345678'9ABCDEF0ull);
    EXPECT_EQ(_KopDravoTimesyncGetSystemTime(nullptr, &time), KOP_ADAPTER_HANDLE_INVALID);
}

TEST_F(DravoTimesyncTest, MissingStamps_GiveNoTimestampFoundAndZero) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // Seeded with 77 so that the 0 checked below must have been written by the call. The receive
    // side seeds it again, because the first call has already left 0 there.
    uint64_t stamp = 77;
    EXPECT_EQ(KopTimesyncGetTxPacketTimestamp(Handle, &stamp), KOP_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(stamp, 0u);
    stamp = 77;
    EXPECT_EQ(KopTimesyncGetRxPacketTimestamp(Handle, &stamp), KOP_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(stamp, 0u);
    EXPECT_EQ(KopTimesyncClearTxPacketTimestamp(Handle), KOP_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(KopTimesyncClearRxPacketTimestamp(Handle), KOP_NO_TIMESTAMP_FOUND);
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_DIAGNOSTIC);
    EXPECT_EQ(KopCheckValidTimeStamp(Handle), KOP_REGISTER_TEST_SOME_VALUE_FAILED);
    EXPECT_TRUE(HasLine(log.Lines(Host->host()), "Valid Bit not set for Rx: 00000000"));
}

TEST_F(DravoTimesyncTest, TimeAdjustment_SlewsOrStepsByGeneration) {
    // On Sarvo one word carries the sign in bit 31 and the magnitude below it, so -5 is
    // 0x80000005. An amount of 2^28 is stepped instead: two writes to the time registers and none
    // to the adjustment. On Tovik the sign is bit 31 of the high word, so -5 is 5 and 0x80000000,
    // and 2^33 + 3 splits into 3 and 2.
    const struct {
        const char* Name;
        uint16_t Device;
        int64_t Adjustment;
        uint32_t LowWrites, HighWrites, TimeWrites;  // register writes the adjustment made
        uint32_t Low, High;                          // the adjustment registers after it
        uint64_t Expected;                           // the time after it, from 2^30
    } cases[] = {
        {"Sarvo -5 slews once", kDravoSarvoDevice, -5, 1, 0, 0, 0x80000005, 0, (1ull << 30) - 5},
        {"Sarvo 0 writes nothing", kDravoSarvoDevice, 0, 0, 0, 0, 0, 0, 1ull << 30},
        {"Sarvo 2^27 - 1 slews", kDravoSarvoDevice, (1 << 27) - 1, 1, 0, 0, (1u << 27) - 1, 0,
         (1ull << 30) + (1 << 27) - 1},
        {"Sarvo 2^28 steps", kDravoSarvoDevice, 1 << 28, 0, 0, 2, 0, 0, (1ull << 30) + (1 << 28)},
        {"Sarvo -2^28 steps", kDravoSarvoDevice, -(1 << 28), 0, 0, 2, 0, 0, (1ull << 30) - (1 << 28)},
        {"Tovik -5 in both words", kDravoTovikDevice, -5, 1, 1, 0, 5, 0x80000000, (1ull << 30) - 5},
        {"Tovik 2^33 + 3", kDravoTovikDevice, (1ll << 33) + 3, 1, 1, 0, 3, 2, (1ull << 30) + (1ull << 33) + 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case opens its own module, since the device differs and the adjustment registers
        // must start at 0: the first case leaves 0x80000005 in the low one, where the second
        // expects 0.
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        SetClock(1ull << 30);
        KopWriteMacRegister32(Handle, kAuxControl, 0x4);
        ASSERT_EQ(KopTimesyncWriteTimeAdjustment(Handle, c.Adjustment), KOP_SUCCESS);
        EXPECT_EQ(Clock().AdjustLowWrites, c.LowWrites);
        EXPECT_EQ(Clock().AdjustHighWrites, c.HighWrites);
        EXPECT_EQ(Clock().TimeWrites, c.TimeWrites);
        EXPECT_EQ(Reg(kAdjustLow), c.Low);
        EXPECT_EQ(Reg(kAdjustHigh), c.High);
        EXPECT_EQ(Reg(kAuxControl), 0x4u);  // a step gives back the auxiliary control as it was
        // The increment is 0, so the whole difference from 2^30 is the adjustment.
        EXPECT_EQ(ModelTime(), c.Expected);
        CloseModule();
    }
}

TEST_F(DravoTimesyncTest, ClockRate_CorrectsTheIncrementWithinItsBounds) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // The correction is increment * error / base with the fraction dropped: 16 * 100 / 1000 is
    // 1.6, so 1 is added and 16 becomes 17 (0x11). The sum is held between 1 and 0xFFFFFF:
    // 0x800000 + 0x1000000 is cut to the upper bound. In the wide row 16 * 2^62 is 2^66, and
    // divided by 2^61 it takes 32 off 16, which ends at 1. A base of 0 leaves the register as it
    // was.
    const struct {
        const char* Name;
        uint32_t Increment;
        uint64_t Base;
        int64_t Error;
        uint32_t Status, Written;
    } cases[] = {
        {"faster", 16, 1000, 100, KOP_SUCCESS, 0x1000011},
        {"slower", 16, 1000, -100, KOP_SUCCESS, 0x100000F},
        {"no error", 16, 1000, 0, KOP_SUCCESS, 0x1000010},
        {"floors at 1", 16, 1000, -1000, KOP_SUCCESS, 0x1000001},
        {"floors from 0", 0, 1000, 5, KOP_SUCCESS, 0x1000001},
        {"tops at 0xFFFFFF", 0x800000, 1, 2, KOP_SUCCESS, 0x1FFFFFF},
        // The product of increment and error passes 64 bits: still a full correction.
        {"wide product", 16, 1ull << 61, -(1ll << 62), KOP_SUCCESS, 0x1000001},
        {"base 0", 16, 0, 100, 1, 0x1000010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Bit 24 lies above the 24-bit increment, and every row expects the correction to keep it.
        KopWriteMacRegister32(Handle, kIncrement, 0x1000000 | c.Increment);
        EXPECT_EQ(KopTimesyncAdjustForClockRateError(Handle, c.Base, c.Error), c.Status);
        EXPECT_EQ(Reg(kIncrement), c.Written);
    }
}

TEST_F(DravoTimesyncTest, PtpFrameInLoopback_StampedOnBothSides) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    ASSERT_EQ(KopSetTransmitUnit(Handle, 1), KOP_SUCCESS);
    ASSERT_EQ(KopSetReceiveUnit(Handle, 1), KOP_SUCCESS);
    KopWriteMacRegister32(Handle, kMacControl, Reg(kMacControl) | kMacLoopback);
    ASSERT_EQ(KopSetRxDescriptorType(Handle, 1), KOP_SUCCESS);
    ASSERT_EQ(KopSetTxDescriptorType(Handle, 1), KOP_SUCCESS);
    ASSERT_EQ(KopSetOffloadMode(Handle, 0x10000), KOP_SUCCESS);
    // The module fills offload fields only for a packet the frame builder described: a bare layer-2 frame.
    Handle->TxOffloadContext = {};
    Handle->TxOffloadContext.HeaderFlags = 0x4;
    // This must match the header PtpSync builds: two 6-byte addresses and the 2-byte EtherType.
    Handle->TxOffloadContext.L2Length = 14;
    SetClock(1000, 1);
    // Sends one frame and polls up to 200 times, 1 microsecond apart, until it comes back. The
    // result starts as KOP_RESOURCE_UNAVAILABLE to enter the loop, and still being that after the
    // last try fails the ASSERT.
    auto loop = [&](uint16_t sequence) {
        std::vector<uint8_t> frame = PtpSync(sequence);
        ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, frame.data(), static_cast<uint32_t>(frame.size()), nullptr),
                  KOP_SUCCESS);
        std::vector<uint8_t> buffer(2048);
        uint32_t result = KOP_RESOURCE_UNAVAILABLE;
        for (int i = 0; i < 200 && result == KOP_RESOURCE_UNAVAILABLE; ++i) {
            // The length goes in as the buffer's capacity and is passed by pointer, so it is set
            // anew for each try.
            uint32_t length = static_cast<uint32_t>(buffer.size()), status = 0;
            result = KopReceiveDataOnQueue(Handle, 0, buffer.data(), &length, &status);
            if (result == KOP_RESOURCE_UNAVAILABLE) KopDelayMicroseconds(1);
        }
        ASSERT_EQ(result, KOP_SUCCESS);
    };
    ASSERT_NO_FATAL_FAILURE(loop(0x0102));
    // The check reads both stamps, which releases them.
    EXPECT_EQ(KopCheckValidTimeStamp(Handle), KOP_SUCCESS);
    uint64_t tx = 0, rx = 0;
    EXPECT_EQ(KopTimesyncGetTxPacketTimestamp(Handle, &tx), KOP_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(KopTimesyncGetRxPacketTimestamp(Handle, &rx), KOP_NO_TIMESTAMP_FOUND);

    ASSERT_NO_FATAL_FAILURE(loop(0x0A0B));
    uint16_t sequence = 0;
    // The sequence id is read while the receive stamp is still held, before the stamp read below
    // releases it.
    ASSERT_EQ(KopTimesyncGetRxSequenceId(Handle, &sequence), KOP_SUCCESS);
    EXPECT_EQ(sequence, 0x0A0B);
    ASSERT_EQ(KopTimesyncGetTxPacketTimestamp(Handle, &tx), KOP_SUCCESS);
    ASSERT_EQ(KopTimesyncGetRxPacketTimestamp(Handle, &rx), KOP_SUCCESS);
    EXPECT_GE(tx, 1000u);
    EXPECT_GE(rx, tx);  // the frame's first bit arrived no earlier than it left
    EXPECT_LE(rx, ModelTime());
    // Reading the stamp has already released it, so there is nothing left to clear.
    EXPECT_EQ(KopTimesyncClearTxPacketTimestamp(Handle), KOP_NO_TIMESTAMP_FOUND);

    // This frame's stamps are left unread, so the first clear of each side finds one and a second
    // clear finds none.
    ASSERT_NO_FATAL_FAILURE(loop(0x0C0D));
    EXPECT_EQ(KopTimesyncClearTxPacketTimestamp(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopTimesyncClearRxPacketTimestamp(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopTimesyncClearRxPacketTimestamp(Handle), KOP_NO_TIMESTAMP_FOUND);
    // SetClock zeroed both counts before the first of the three frames.
    EXPECT_EQ(Clock().TxStamps, 3u);
    EXPECT_EQ(Clock().RxStamps, 3u);
}

}  // namespace dravo_txrx_timesync_test

// Traffic through the gigabit loopbacks, end to end: every group's port opened with transmit and
// receive through module 0, a loopback set through the link reset, packets loaded and sent through
// the public dispatchers and read back from the receive ring, and the statistics record counting
// them both ways. The emulated adapter carries the frames; every wait runs on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_i.h"
#include "../adapters/module0/tamb_i_loopback.h"
#include "../adapters/module0/tamb_txrx.h"
#include "support/tambadapter.h"
#include "support/testhost.h"

namespace tambtraffic_test {

namespace {

constexpr uint32_t kCtrl = 0x0;
constexpr uint32_t kStatisticsBytes = 688;
// Statistics slots: good packets received and sent, good octets received and sent, total packets
// received and sent.
constexpr uint32_t kGoodRx = 26;
constexpr uint32_t kGoodTx = 29;
constexpr uint32_t kOctetsRx = 30;
constexpr uint32_t kOctetsTx = 31;
constexpr uint32_t kTotalRx = 42;
constexpr uint32_t kTotalTx = 43;

struct TrafficCase {
    const char* Name;
    const char* Device;
    uint32_t Mode;       // asked of the link reset
    uint32_t Speed;      // forced speed and duplex
    uint32_t Recorded;   // the mode the family state records
    const char* Keys;    // added to the function line
};

// A port opened with transmit and receive only, started, both units on.
class TambTrafficTest : public TambModuleTest {
protected:
    void Open(const char* device, const std::string& keys) {
        std::string function = kTambFunction;
        function.replace(function.find("0x0A04"), 6, device);
        if (!keys.empty()) function += " " + keys;
        // Transmit and receive need the kernel support driver.
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + function + "\n");
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        ASSERT_EQ(KopInitializeAdapter(location, nullptr, &Handle, KOP_TAMB_INIT_TXRX), KOP_SUCCESS);
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    }

    void Loop(uint32_t mode, uint32_t speed, uint32_t recorded) {
        const uint32_t status = TambResetLinkForced(Handle, mode, speed);
        EXPECT_TRUE(status == KOP_SUCCESS || status == KOP_ADAPTER_HAS_NO_LINK) << std::hex << status;
        ASSERT_EQ(State()->loopback_mode, recorded);
        ASSERT_EQ(KopSetTransmitUnit(Handle, 1), KOP_SUCCESS);
        ASSERT_EQ(KopSetReceiveUnit(Handle, 1), KOP_SUCCESS);
    }

    // Packet p of `count`, `size` bytes each: broadcast, then bytes that tell the packets apart.
    static std::vector<uint8_t> Packets(uint32_t count, uint32_t size, uint32_t seed) {
        std::vector<uint8_t> bytes(count * size);
        for (uint32_t p = 0; p < count; ++p) {
            for (uint32_t i = 0; i < size; ++i) {
                bytes[p * size + i] = i < 6 ? 0xFF : static_cast<uint8_t>(seed + p * 37 + i);
            }
        }
        return bytes;
    }

    struct Received {
        std::vector<uint8_t> Bytes;
        uint32_t Info = 0;
    };
    // The next received frame; none (empty) when nothing arrives within a millisecond.
    Received Receive() {
        Received got;
        got.Bytes.resize(2048);
        for (int attempt = 0; attempt < 1000; ++attempt) {
            uint32_t length = static_cast<uint32_t>(got.Bytes.size());
            if (KopReceiveDataOnQueue(Handle, 0, got.Bytes.data(), &length, &got.Info) == KOP_SUCCESS) {
                got.Bytes.resize(length);
                return got;
            }
            KopDelayMicroseconds(1);
        }
        return {};
    }
    void ExpectFrame(const uint8_t* sent, uint32_t size, uint32_t info = 1) {
        const Received got = Receive();
        ASSERT_EQ(got.Bytes.size(), size);
        EXPECT_TRUE(std::equal(got.Bytes.begin(), got.Bytes.end(), sent));
        EXPECT_EQ(got.Info, info);
    }

    std::array<uint64_t, kStatisticsBytes / 8> Statistics() {
        std::array<uint64_t, kStatisticsBytes / 8> counters{};
        EXPECT_EQ(KopGetAdapterStatistics(Handle, counters.data(), kStatisticsBytes), KOP_SUCCESS);
        return counters;
    }
};

class TambTrafficLoopTest : public TambTrafficTest, public ::testing::WithParamInterface<TrafficCase> {};

}  // namespace

// Loaded packets, a send of the pool, single frames with and without confirmation and a tagged
// frame come back equal, and the statistics count them both ways.
TEST_P(TambTrafficLoopTest, PacketsComeBackAndAreCounted) {
    const TrafficCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Open(c.Device, c.Keys));
    ASSERT_NO_FATAL_FAILURE(Loop(c.Mode, c.Speed, c.Recorded));
    const auto before = Statistics();

    constexpr uint32_t kSize = 64;
    std::vector<uint8_t> packets = Packets(3, kSize, 1);
    uint32_t count = 5;
    ASSERT_EQ(KopLoadPackets(Handle, 0, packets.data(), static_cast<uint32_t>(packets.size()), kSize, &count),
              KOP_SUCCESS);
    ASSERT_EQ(count, 5u);
    ASSERT_EQ(KopTransmitPackets(Handle, 0, nullptr, 0, 0, &count), KOP_SUCCESS);
    ASSERT_EQ(count, 5u);
    for (uint32_t d = 0; d < 5; ++d) {
        SCOPED_TRACE(d);
        ASSERT_NO_FATAL_FAILURE(ExpectFrame(packets.data() + (d % 3) * kSize, kSize));
    }

    std::vector<uint8_t> singles = Packets(2, 300, 9);
    ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, singles.data(), 300, nullptr), KOP_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(ExpectFrame(singles.data(), 300));
    ASSERT_EQ(KopTransmitDataOnQueueAndConfirm(Handle, 0, singles.data() + 300, 300, 1000, nullptr), KOP_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(ExpectFrame(singles.data() + 300, 300));

    // Tag 100 inserted behind the addresses; without VLAN mode it arrives in the frame.
    uint32_t flags = 0x00640005;
    ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, packets.data(), kSize, &flags), KOP_SUCCESS);
    std::vector<uint8_t> tagged(packets.begin(), packets.begin() + 12);
    for (const uint8_t b : {0x81, 0x00, 0x00, 0x64}) tagged.push_back(b);
    tagged.insert(tagged.end(), packets.begin() + 12, packets.begin() + kSize);
    ASSERT_NO_FATAL_FAILURE(ExpectFrame(tagged.data(), kSize + 4));
    // In VLAN mode the tag is taken off and reported with the frame.
    Model().Poke(kCtrl, Model().Peek(kCtrl) | 0x40000000);
    ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, packets.data(), kSize, &flags), KOP_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(ExpectFrame(packets.data(), kSize, 0x00640001));
    EXPECT_TRUE(Receive().Bytes.empty());

    // 5 + 2 + 2 frames each way; octets with the 4-byte check sequence.
    const auto after = Statistics();
    const uint64_t octets = 5 * (kSize + 4) + 2 * (300 + 4) + (kSize + 8) + (kSize + 8);
    for (const uint32_t slot : {kGoodRx, kGoodTx, kTotalRx, kTotalTx}) {
        EXPECT_EQ(after[slot] - before[slot], 9u) << "slot " << slot;
    }
    for (const uint32_t slot : {kOctetsRx, kOctetsTx}) EXPECT_EQ(after[slot] - before[slot], octets) << "slot " << slot;
}

// The Rimba attempt checks PHY register 20 for exactly 0x70; the link set-up of the start leaves
// further bits there on M88 revisions up to 3 (the copper default), so the attempt runs on a later one.
constexpr const char* kRimbaLaterPhy = "phy_id=0x01410C54";

const TrafficCase kTrafficCases[] = {
    {"Tula7Mac", "0x0A04", KOP_TAMB_LOOPBACK_MAC, 0x20, 1, ""},
    {"Tula8Mac", "0x0A05", KOP_TAMB_LOOPBACK_MAC, 0x20, 1, ""},
    {"Parv11Mac", "0x0A09", KOP_TAMB_LOOPBACK_MAC, 0x20, 1, ""},
    {"Parv13Mac", "0x0A0B", KOP_TAMB_LOOPBACK_MAC, 0x20, 1, ""},
    {"Rimba3Mac", "0x0A02", KOP_TAMB_LOOPBACK_MAC, 0x20, 1, ""},
    {"Rimba6Mac", "0x0A03", KOP_TAMB_LOOPBACK_MAC, 0x20, 1, ""},
    {"Oket1Mac", "0x0A01", KOP_TAMB_LOOPBACK_MAC, 0x20, 1, ""},
    {"M88Id6Phy10", "0x0A03", KOP_TAMB_LOOPBACK_PHY, 0x2, 2, ""},
    {"M88Id6Phy100", "0x0A03", KOP_TAMB_LOOPBACK_PHY, 0x8, 2, ""},
    {"M88Id6Phy1000", "0x0A03", KOP_TAMB_LOOPBACK_PHY, 0x20, 2, ""},
    {"M88Id7Phy10", "0x0A04", KOP_TAMB_LOOPBACK_PHY, 0x2, 2, ""},
    {"M88Id7Phy100", "0x0A04", KOP_TAMB_LOOPBACK_PHY, 0x8, 2, ""},
    {"M88Id7Phy1000", "0x0A04", KOP_TAMB_LOOPBACK_PHY, 0x20, 2, ""},
    {"M88Id8Phy10", "0x0A05", KOP_TAMB_LOOPBACK_PHY, 0x2, 2, ""},
    {"M88Id8Phy100", "0x0A05", KOP_TAMB_LOOPBACK_PHY, 0x8, 2, ""},
    {"M88Id8Phy1000", "0x0A05", KOP_TAMB_LOOPBACK_PHY, 0x20, 2, ""},
    {"RuxId11Phy10", "0x0A09", KOP_TAMB_LOOPBACK_PHY, 0x2, 2, ""},
    {"RuxId11Phy100", "0x0A09", KOP_TAMB_LOOPBACK_PHY, 0x8, 2, ""},
    {"RuxId11Phy1000", "0x0A09", KOP_TAMB_LOOPBACK_PHY, 0x20, 2, ""},
    {"RuxId13Phy10", "0x0A0B", KOP_TAMB_LOOPBACK_PHY, 0x2, 2, ""},
    {"RuxId13Phy100", "0x0A0B", KOP_TAMB_LOOPBACK_PHY, 0x8, 2, ""},
    {"RuxId13Phy1000", "0x0A0B", KOP_TAMB_LOOPBACK_PHY, 0x20, 2, ""},
    {"RimbaId3Phy10", "0x0A02", KOP_TAMB_LOOPBACK_PHY, 0x2, 2, kRimbaLaterPhy},
    {"RimbaId3Phy100", "0x0A02", KOP_TAMB_LOOPBACK_PHY, 0x8, 2, kRimbaLaterPhy},
    {"RimbaId3Phy1000", "0x0A02", KOP_TAMB_LOOPBACK_PHY, 0x20, 2, kRimbaLaterPhy},
    {"Tula7Transceiver", "0x0A04", KOP_TAMB_LOOPBACK_TRANSCEIVER, 0x20, 2, ""},
    {"Tula8Transceiver", "0x0A05", KOP_TAMB_LOOPBACK_TRANSCEIVER, 0x20, 2, ""},
    {"Tula7PlugAt1000", "0x0A04", KOP_TAMB_LOOPBACK_EXTERNAL, 0x20, 4, "wire=loopback port_speeds=0x2A"},
    {"Tula7PlugAt100", "0x0A04", KOP_TAMB_LOOPBACK_EXTERNAL, 0x8, 4, "wire=loopback port_speeds=0x2A"},
};

INSTANTIATE_TEST_SUITE_P(Loopbacks, TambTrafficLoopTest, ::testing::ValuesIn(kTrafficCases),
                         [](const ::testing::TestParamInfo<TrafficCase>& info) { return std::string(info.param.Name); });

// A short statistics buffer is refused, but the read still adds the hardware counters it took.
TEST_F(TambTrafficTest, AShortStatisticsBufferIsRefusedAfterTheCountersWereUpdated) {
    ASSERT_NO_FATAL_FAILURE(Open("0x0A04", ""));
    ASSERT_NO_FATAL_FAILURE(Loop(KOP_TAMB_LOOPBACK_MAC, 0x20, 1));
    const auto before = Statistics();
    std::vector<uint8_t> frames = Packets(2, 60, 3);
    uint32_t count = 2;
    ASSERT_EQ(KopTransmitPackets(Handle, 0, frames.data(), static_cast<uint32_t>(frames.size()), 60, &count),
              KOP_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(ExpectFrame(frames.data(), 60));
    ASSERT_NO_FATAL_FAILURE(ExpectFrame(frames.data() + 60, 60));
    std::array<uint8_t, kStatisticsBytes> shortBuffer{};
    EXPECT_EQ(KopGetAdapterStatistics(Handle, shortBuffer.data(), kStatisticsBytes - 1), KOP_NOT_ENOUGH_SPACE);
    EXPECT_TRUE(std::all_of(shortBuffer.begin(), shortBuffer.end(), [](uint8_t b) { return b == 0; }));
    // The hardware counters cleared on that read; the record kept what it read.
    const auto after = Statistics();
    EXPECT_EQ(after[kGoodTx] - before[kGoodTx], 2u);
    EXPECT_EQ(after[kGoodRx] - before[kGoodRx], 2u);
    EXPECT_EQ(after[kOctetsRx] - before[kOctetsRx], 2u * 64);
}

// A frame marked with a bad check sequence on the wire comes back with error bit 0 reported.
TEST_F(TambTrafficTest, AFrameWithABadCheckSequenceReportsTheError) {
    ASSERT_NO_FATAL_FAILURE(Open("0x0A04", "wire=loopback wire_corrupt=crc:1@1 wire_corrupt_byte=20"));
    ASSERT_NO_FATAL_FAILURE(Loop(KOP_TAMB_LOOPBACK_EXTERNAL, 0x20, 4));
    std::vector<uint8_t> frames = Packets(2, 80, 5);
    ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, frames.data(), 80, nullptr), KOP_SUCCESS);
    ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, frames.data() + 80, 80, nullptr), KOP_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(ExpectFrame(frames.data(), 80));
    const Received bad = Receive();
    ASSERT_EQ(bad.Bytes.size(), 80u);
    EXPECT_EQ(bad.Info, 0x3u);
    EXPECT_EQ(bad.Bytes[20], static_cast<uint8_t>(~frames[80 + 20]));
}

}  // namespace tambtraffic_test

namespace tambtraffic_test {

namespace {

struct ErrorCase {
    const char* Shape;  // the model's rx_error shape
    uint32_t Info;      // the information word of the received frame
};

// Error bit 1, 2 and 7 of the descriptor each give their information bit; error bit 3 gives none.
const ErrorCase kErrorCases[] = {
    {"symbol", 0x5},
    {"sequence", 0x9},
    {"carrier", 0x1},
    {"data", 0x81},
};

class TambTrafficErrorTest : public TambTrafficTest, public ::testing::WithParamInterface<ErrorCase> {};

}  // namespace

TEST_P(TambTrafficErrorTest, DescriptorErrorBitsReachTheInformationWord) {
    const ErrorCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Open("0x0A04", std::string("rx_error=") + c.Shape + ":1@1"));
    ASSERT_NO_FATAL_FAILURE(Loop(KOP_TAMB_LOOPBACK_MAC, 0x20, 1));
    std::vector<uint8_t> frames = Packets(2, 80, 9);
    ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, frames.data(), 80, nullptr), KOP_SUCCESS);
    ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, frames.data() + 80, 80, nullptr), KOP_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(ExpectFrame(frames.data(), 80));
    ASSERT_NO_FATAL_FAILURE(ExpectFrame(frames.data() + 80, 80, c.Info));
}

INSTANTIATE_TEST_SUITE_P(Errors, TambTrafficErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.Shape); });

}  // namespace tambtraffic_test

// The emulated 10G function's offload side: the IPsec engine's tables behind the staging and index
// registers (stores, loads, busy bits that clear after some reads, the stuck knob, a reset), and the
// offload fields of advanced transmit descriptors on the wire (VLAN insertion of the context's tag,
// a context that points outside the frame).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "devices/dravo/dravodata.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravooffload.h"
#include "emupci.h"
#include "support/framecheck.h"
#include "support/testhost.h"

namespace emudravooffload_test {

using namespace emu;

namespace {

constexpr uint64_t kBar0 = 0xD0000000;
constexpr uint64_t kRam = 0x10000000;
constexpr uint64_t kTxRing = kRam, kRxRing = kRam + 0x1000, kTxBuffers = kRam + 0x2000, kRxBuffers = kRam + 0x12000;
constexpr uint32_t kRingCount = 8, kBufferBytes = 2048;
constexpr uint16_t kTovik = 0x3040;
constexpr uint32_t kTxIndex = 0x08900, kRxIndex = 0x08E00;
constexpr uint32_t kStore = 1u << 31, kLoad = 1u << 30;

class DravoOffloadModelTest : public ::testing::Test {
protected:
    void Start(const std::string& keys = "") {
        char line[512];
        std::snprintf(line, sizeof(line),
                      "machine name=bench\nfunction 0:6:0.0 vendor=0x7A4E device=0x%04X revision=1 "
                      "bar0=mem32:0x%llX:0x20000 model=dravo %s\n",
                      kTovik, static_cast<unsigned long long>(kBar0), keys.c_str());
        Host = std::make_unique<TestHost>(line);
        ASSERT_EQ(H().MachineError(), "");
        H().AddRam(kRam, 0x40000);
        const int fd = H().Open("/dev/mem", KOP_HOST_O_RDWR);
        ASSERT_GT(fd, 0);
        Bar = static_cast<uint8_t*>(H().Mmap(fd, 0x20000, kBar0));
        ASSERT_NE(Bar, nullptr);
    }
    EmuHost& H() { return Host->host(); }
    EmuDravoModel& Model() {
        return static_cast<EmuDravoModel&>(*H().Component<EmuPciBus>().Find(0, 6, 0, 0)->Model);
    }
    EmuDravoOffloadState& Engine() { return *Model().Offload; }
    uint32_t Read(uint32_t offset) { return H().Read32(Bar + offset); }
    void Write(uint32_t offset, uint32_t value) { H().Write32(Bar + offset, value); }
    // Reads of the index register until `bit` reads clear (at most 20).
    int ReadsUntilClear(uint32_t reg, uint32_t bit) {
        for (int reads = 1; reads <= 20; ++reads)
            if ((Read(reg) & bit) == 0) return reads;
        return -1;
    }
    // Transmit queue 0 and receive queue 0 in advanced form, MAC loopback on.
    void Program() {
        for (uint32_t i = 0; i < kRingCount; ++i) {
            const uint32_t words[4] = {static_cast<uint32_t>(kRxBuffers + uint64_t{kBufferBytes} * i), 0, 0, 0};
            ASSERT_TRUE(H().PhysWrite(kRxRing + 16 * i, words, 16));
        }
        Write(0x02100, 1u << 25 | kBufferBytes / 1024);
        Write(0x01000, static_cast<uint32_t>(kRxRing));
        Write(0x01008, kRingCount * 16);
        Write(0x01028, 1u << 25);
        Write(0x01018, kRingCount - 1);
        Write(0x03000, 1);
        Write(0x06000, static_cast<uint32_t>(kTxRing));
        Write(0x06008, kRingCount * 16);
        Write(0x06028, 1u << 25);
        Write(0x04A80, 1);
        Write(0x04240, 1u << 15);
    }
    // A context descriptor in slot 0 and a data descriptor in slot 1 carrying `frame`.
    void SendWithContext(const std::vector<uint8_t>& frame, const uint32_t (&context)[4], uint32_t command,
                         uint32_t options) {
        ASSERT_TRUE(H().PhysWrite(kTxRing, context, 16));
        ASSERT_TRUE(H().PhysWrite(kTxBuffers, frame.data(), frame.size()));
        const uint32_t data[4] = {static_cast<uint32_t>(kTxBuffers), 0,
                                  command | static_cast<uint32_t>(frame.size()), options};
        ASSERT_TRUE(H().PhysWrite(kTxRing + 16, data, 16));
        Write(0x06018, 2);
    }
    // The frame in receive slot `slot`, once the receive head has passed it (bounded polls).
    std::vector<uint8_t> Received(uint32_t slot) {
        for (int i = 0; i < 100 && Read(0x01010) <= slot; ++i) {
        }
        uint32_t words[4];
        EXPECT_TRUE(H().PhysRead(kRxRing + 16 * slot, words, 16));
        std::vector<uint8_t> frame(words[3] & 0xFFFF);
        if (frame.empty()) return frame;
        EXPECT_TRUE(H().PhysRead(kRxBuffers + uint64_t{kBufferBytes} * slot, frame.data(), frame.size()));
        return frame;
    }

    std::unique_ptr<TestHost> Host;
    uint8_t* Bar = nullptr;
};

// An Ethernet II, IPv4 and UDP frame with a valid IPv4 checksum and no UDP checksum.
std::vector<uint8_t> UdpFrame() {
    std::vector<uint8_t> f(14 + 20 + 8 + 30, 0x5A);
    const uint8_t head[] = {0x00, 0xA0, 0xC9, 0xBB, 0xDD, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x08, 0x00,
                            0x45, 0x00, 0x00, 58,   0x00, 0x01, 0x00, 0x00, 64,   17,   0x00, 0x00, 10,
                            0,    0,    1,    10,   0,    0,    2,    0x13, 0x88, 0x00, 0x35, 0x00, 38,   0x00, 0x00};
    std::copy(std::begin(head), std::end(head), f.begin());
    uint32_t sum = 0;
    for (size_t i = 14; i < 34; i += 2) sum += static_cast<uint32_t>(f[i] << 8 | f[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    f[24] = static_cast<uint8_t>(~sum >> 8);
    f[25] = static_cast<uint8_t>(~sum);
    return f;
}

}  // namespace

TEST_F(DravoOffloadModelTest, IpsecEngine_StoresAndLoadsEachTableThroughTheStagingRegisters) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // Receive address table (code 2), entry 5.
    for (uint32_t w = 0; w < 4; ++w) Write(0x08E04 + 4 * w, 0x0A000000 + w);
    Write(kRxIndex, 1 | 2 | 5u << 3 | kStore);
    EXPECT_EQ(ReadsUntilClear(kRxIndex, kStore), 2);  // set on the first read, clear on the next
    EXPECT_EQ(Engine().RxAddress[5][3], 0x0A000003u);
    EXPECT_EQ(Read(kRxIndex) & 1, 1u);  // the engine enable stays
    // SPI table (code 4), entry 1023, then loaded back over cleared staging registers.
    Write(0x08E14, 0x78563412);
    Write(0x08E18, 5);
    Write(kRxIndex, 4 | 1023u << 3 | kStore);
    ASSERT_GT(ReadsUntilClear(kRxIndex, kStore), 0);
    Write(0x08E14, 0);
    Write(0x08E18, 0);
    Write(kRxIndex, 4 | 1023u << 3 | kLoad);
    ASSERT_GT(ReadsUntilClear(kRxIndex, kLoad), 0);
    EXPECT_EQ(Read(0x08E14), 0x78563412u);
    EXPECT_EQ(Read(0x08E18), 5u);
    // Key table (code 6) and the transmit table.
    Write(0x08E1C, 0x11111111);
    Write(0x08E2C, 0x22222222);
    Write(0x08E30, 0x1D);
    Write(kRxIndex, 6 | 7u << 3 | kStore);
    Write(0x08904, 0x33333333);
    Write(0x08914, 0x44444444);
    Write(kTxIndex, 1 | 9u << 3 | kStore);
    ASSERT_GT(ReadsUntilClear(kTxIndex, kStore), 0);
    EXPECT_EQ(Engine().RxKey[7].Key[0], 0x11111111u);
    EXPECT_EQ(Engine().RxKey[7].Salt, 0x22222222u);
    EXPECT_EQ(Engine().RxKey[7].Mode, 0x1Du);
    EXPECT_EQ(Engine().TxKey[9].Salt, 0x33333333u);
    EXPECT_EQ(Engine().TxKey[9].Key[3], 0x44444444u);
    // A software reset empties the tables.
    Write(0x00000, 1u << 26);
    EXPECT_EQ(Engine().RxAddress[5][3], 0u);
    EXPECT_EQ(Engine().TxKey[9].Salt, 0u);
}

TEST_F(DravoOffloadModelTest, IpsecEngine_BusyReadsAndTheStuckKnob) {
    ASSERT_NO_FATAL_FAILURE(Start("ipsec_busy_reads=3 ipsec_index=stuck:1@1"));
    Write(kTxIndex, kStore);
    EXPECT_EQ(ReadsUntilClear(kTxIndex, kStore), 4);
    // The second store takes the fault: the bit stays, nothing is copied.
    Write(0x08904, 0x5555);
    Write(kTxIndex, 2u << 3 | kStore);
    EXPECT_EQ(ReadsUntilClear(kTxIndex, kStore), -1);
    EXPECT_EQ(Engine().TxKey[2].Salt, 0u);
    Write(kTxIndex, 2u << 3 | kStore);
    EXPECT_EQ(ReadsUntilClear(kTxIndex, kStore), 4);
    EXPECT_EQ(Engine().TxKey[2].Salt, 0x5555u);
}

TEST_F(DravoOffloadModelTest, TransmitContext_InsertsTheVlanTagAndIgnoresGeometryOutsideTheFrame) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Program());
    const std::vector<uint8_t> frame = UdpFrame();
    // VLAN 0x0123 from the context, the UDP checksum by the context's geometry (UDP: no L4 type bit).
    const uint32_t context[4] = {20 | 14u << 9 | 0x0123u << 16, 0, 0x20200400, 0};
    SendWithContext(frame, context, 0x2B300000 | 1u << 30, 1u << 9);
    const std::vector<uint8_t> got = Received(0);
    ASSERT_EQ(got.size(), frame.size() + 4);
    const framecheck::Result r = framecheck::Check(got.data(), got.size());
    EXPECT_TRUE(r.Ok()) << r.ErrorText();
    EXPECT_EQ(r.Chain(), "ETH VLAN IPV4 UDP");
    EXPECT_EQ(r.VlanTci, 0x0123);
    EXPECT_NE(r.UdpChecksum, 0);
    // A context whose headers lie past the frame's end: the frame leaves as it is.
    const uint32_t wild[4] = {0x1FF | 0x7Fu << 9, 0, 0x20200800, 0xFFFFu << 16};
    ASSERT_TRUE(H().PhysWrite(kTxRing + 32, wild, 16));
    ASSERT_TRUE(H().PhysWrite(kTxBuffers + kBufferBytes, frame.data(), frame.size()));
    const uint32_t data[4] = {static_cast<uint32_t>(kTxBuffers + kBufferBytes), 0,
                              0x2B300000 | 1u << 31 | static_cast<uint32_t>(frame.size()), 3u << 8};
    ASSERT_TRUE(H().PhysWrite(kTxRing + 48, data, 16));
    Write(0x06018, 4);
    EXPECT_EQ(Received(1), frame);
}

}  // namespace emudravooffload_test

// The emulated gigabit adapter's offload tables (emu/devices/tamb/tamboffload.h): the IPsec
// transmit and receive tables behind their index registers, the stuck busy knob, and received
// frames spread over the receive queues by RSS. Driven through the model's registers.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/emusteer.h"
#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "support/testhost.h"

namespace emutamboffload_test {

using namespace emu;

namespace {

constexpr uint64_t kRam = 0x10000000;
constexpr uint32_t kRxIndex = 0xB400, kRxSpi = 0xB404, kRxControl = 0xB408, kRxSalt = 0xB40C, kRxAddress = 0xB410,
                   kRxKey = 0xB420;
constexpr uint32_t kTxIndex = 0xB450, kTxSpi = 0xB454, kTxAddress = 0xB460;
constexpr uint32_t kValid = 1u << 30, kReadRequest = 1u << 31;
constexpr uint32_t kRing = 8;

class EmuTambOffloadTest : public ::testing::Test {
protected:
    void Start(const std::string& keys = "") {
        Host = std::make_unique<TestHost>(
            "function 0:7:0.0 vendor=0x7A4E device=0x0A21 bar0=mem32:0xC0000000:0x20000 model=tamb " + keys + "\n");
        ASSERT_EQ(H().MachineError(), "");
        H().AddRam(kRam, 0x80000);
    }
    EmuHost& H() { return Host->host(); }
    EmuTambModel& M() { return static_cast<EmuTambModel&>(*H().Component<EmuPciBus>().Find(0, 7, 0, 0)->Model); }
    uint32_t Read(uint32_t offset) { return M().ReadDword(offset); }
    void Write(uint32_t offset, uint32_t value) { M().WriteDword(offset, value); }
    uint32_t Count() { return (Read(kRxControl) >> 8) & 0x1FF; }

    // An association added through the receive registers.
    void Add(uint32_t spi, uint32_t address, uint32_t control = 0xC) {
        Write(kRxSpi, spi);
        Write(kRxSalt, spi + 1);
        for (uint32_t w = 0; w < 4; ++w) {
            Write(kRxAddress + 4 * w, w == 0 ? address : 0);
            Write(kRxKey + 4 * w, spi + 0x10 + w);
        }
        Write(kRxControl, control | kValid);
    }
    void Select(uint32_t slot) { Write(kRxIndex, slot | kReadRequest); }

    // Receive queue q's ring of kRing descriptors (all but the last armed) at its block.
    void Ring(uint32_t q) {
        const uint64_t ring = kRam + 0x10000 * uint64_t{q};
        for (uint32_t i = 0; i < kRing; ++i) {
            const uint64_t desc[2] = {ring + 0x1000 + 2048 * i, 0};
            ASSERT_TRUE(H().PhysWrite(ring + 16 * i, desc, 16));
        }
        const uint32_t block = q < 4 ? 0x2800 + 0x100 * q : 0xC000 + 0x40 * q;
        Write(block, static_cast<uint32_t>(ring));
        Write(block + 8, kRing * 16);
        Write(block + 0x10, 0);
        Write(block + 0x18, kRing - 1);
    }
    uint32_t RxHead(uint32_t q) { return Read((q < 4 ? 0x2800 + 0x100 * q : 0xC000 + 0x40 * q) + 0x10); }

    std::unique_ptr<TestHost> Host;
};

// A broadcast IPv4/TCP frame between the given addresses and ports.
std::vector<uint8_t> TcpFrame(uint32_t source, uint32_t destination, uint16_t sport, uint16_t dport) {
    std::vector<uint8_t> f(64, 0);
    for (int i = 0; i < 6; ++i) f[static_cast<size_t>(i)] = 0xFF;
    f[6] = 0x02;
    f[12] = 0x08;
    f[14] = 0x45;
    f[16] = 0;
    f[17] = 46;
    f[23] = 6;
    for (int i = 0; i < 4; ++i) {
        f[26 + static_cast<size_t>(i)] = static_cast<uint8_t>(source >> (24 - 8 * i));
        f[30 + static_cast<size_t>(i)] = static_cast<uint8_t>(destination >> (24 - 8 * i));
    }
    f[34] = static_cast<uint8_t>(sport >> 8);
    f[35] = static_cast<uint8_t>(sport);
    f[36] = static_cast<uint8_t>(dport >> 8);
    f[37] = static_cast<uint8_t>(dport);
    f[46] = 0x50;
    return f;
}

TEST_F(EmuTambOffloadTest, IpsecTransmitTableFollowsItsIndex) {
    ASSERT_NO_FATAL_FAILURE(Start());
    Write(kTxIndex, 3);
    Write(kTxSpi, 0x333);
    Write(kTxAddress + 4, 0xA3);
    Write(kTxIndex, 4);
    EXPECT_EQ(Read(kTxSpi), 0u);
    Write(kTxSpi, 0x444);
    Write(kTxIndex, 0xFFFFFF03);  // the low byte names the slot
    EXPECT_EQ(Read(kTxSpi), 0x333u);
    EXPECT_EQ(Read(kTxAddress + 4), 0xA3u);
    EXPECT_EQ(M().Offload->TxSlots[4].Spi, 0x444u);
}

// Adds append and count; a read request loads a slot (an empty one past the end); clearing the
// valid bit of a selected slot deletes it and the later slots move down; a reset empties the table.
TEST_F(EmuTambOffloadTest, IpsecReceiveTableAddsReadsAndDeletes) {
    ASSERT_NO_FATAL_FAILURE(Start());
    Add(0x100, 0x0A000001);
    Add(0x200, 0x0A000002, 0x14);
    Add(0x300, 0x0A000003);
    EXPECT_EQ(Count(), 3u);
    Write(kRxSpi, 0);
    Select(1);
    EXPECT_EQ(Read(kRxSpi), 0x200u);
    EXPECT_EQ(Read(kRxAddress), 0x0A000002u);
    EXPECT_EQ(Read(kRxSalt), 0x201u);
    EXPECT_EQ(Read(kRxKey + 12), 0x213u);
    EXPECT_EQ(Read(kRxControl) & (kValid | 0x1C), kValid | 0x14);
    EXPECT_EQ(Read(kRxIndex), 1u);  // the request bit reads clear
    Select(7);
    EXPECT_EQ(Read(kRxSpi), 0u);
    EXPECT_EQ(Read(kRxControl) & kValid, 0u);

    Select(1);
    Write(kRxControl, Read(kRxControl) & ~kValid);
    EXPECT_EQ(Count(), 2u);
    Select(1);
    EXPECT_EQ(Read(kRxSpi), 0x300u);
    // The delete ends the selection: a second write without valid deletes nothing.
    Write(kRxControl, Read(kRxControl) & ~kValid);
    EXPECT_EQ(Count(), 1u);
    Write(kRxControl, Read(kRxControl) & ~kValid);
    EXPECT_EQ(Count(), 1u);

    Write(0x0000, 1u << 26);  // CTRL reset
    EXPECT_EQ(Count(), 0u);
    EXPECT_TRUE(M().Offload->RxSlots.empty());
}

TEST_F(EmuTambOffloadTest, IpsecBusyKnobHoldsBit31) {
    ASSERT_NO_FATAL_FAILURE(Start("ipsec_busy=stuck:2"));
    EXPECT_NE(Read(kRxControl) & (1u << 31), 0u);
    EXPECT_NE(Read(kRxControl) & (1u << 31), 0u);
    EXPECT_EQ(Read(kRxControl) & (1u << 31), 0u);
    // Bit 31 and the count are not written.
    Write(kRxControl, 0x8001FF00);
    EXPECT_EQ(Read(kRxControl), 0u);
}

// With RSS on, the redirection entry at the hash picks the queue; a frame without IP, and every
// frame with RSS off, goes to queue 0.
TEST_F(EmuTambOffloadTest, RssSpreadsReceivedFramesOverQueues) {
    ASSERT_NO_FATAL_FAILURE(Start());
    for (uint32_t q : {0u, 1u, 5u}) ASSERT_NO_FATAL_FAILURE(Ring(q));
    Write(0x0100, 0x2 | 0x8000 | (1u << 26));  // receive, broadcast, strip CRC
    uint8_t key[40];
    for (uint32_t i = 0; i < 40; ++i) key[i] = static_cast<uint8_t>(0x6D + 7 * i);
    for (uint32_t w = 0; w < 10; ++w) {
        Write(0x5C80 + 4 * w, key[4 * w] | key[4 * w + 1] << 8 | key[4 * w + 2] << 16 | uint32_t{key[4 * w + 3]} << 24);
    }
    const std::vector<uint8_t> frame = TcpFrame(0xC0A80001, 0xC0A80002, 1234, 80);
    uint32_t hash = 0, type = 0;
    ASSERT_TRUE(EmuSteerRssHash(EmuSteerParse(frame), key, sizeof(key), true, &hash, &type));
    const uint32_t entry = hash & 0x7F;
    // Every entry names queue 1 but the one the hash picks, which names queue 5.
    for (uint32_t k = 0; k < 32; ++k) {
        uint32_t value = 0x01010101;
        if (k == entry / 4) value = (value & ~(0xFFu << (8 * (entry % 4)))) | 5u << (8 * (entry % 4));
        Write(0x5C00 + 4 * k, value);
    }

    TambDataReceive(M(), frame, false, false);
    EXPECT_EQ(RxHead(0), 1u);  // RSS off
    Write(0x5818, 0x330002);
    TambDataReceive(M(), frame, false, false);
    EXPECT_EQ(RxHead(5), 1u);
    std::vector<uint8_t> other = frame;
    other[12] = 0x88;  // not IP
    TambDataReceive(M(), other, false, false);
    EXPECT_EQ(RxHead(0), 2u);
    EXPECT_EQ(RxHead(1), 0u);
    EXPECT_EQ(M().Offload->FramesSteered[5], 1u);
}

}  // namespace

}  // namespace emutamboffload_test

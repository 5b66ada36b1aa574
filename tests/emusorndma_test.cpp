// The emulated switch chip's DMA engine under module 6's rings: frames arriving from the wire are
// steered by RSS, filtered by the VLAN table, checked for their checksums and counted per queue;
// transmit descriptors ask for checksums and segmentation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../adapters/module6/sorn_txrx.h"
#include "devices/emuchecksum.h"
#include "devices/emusteer.h"
#include "emuwire.h"
#include "support/sornmodule.h"

namespace emusorndma_test {

// Frames are put on the wire at the chip's port and read back through the adapter's receive calls,
// while tests set up and check the chip through its registers. The helpers take word numbers, not
// byte offsets.
class EmuSornDmaTest : public SornModuleTest {
protected:
    void SetUp() override {
        ASSERT_EQ(OpenPf("", KOP_INIT_TXRX), KOP_SUCCESS);
        // The adapter is stopped and started once after opening, so each test begins with an
        // adapter that has been through a restart.
        ASSERT_EQ(KopStopAdapter(Handle), KOP_SUCCESS);
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
    }
    // Reaches the model directly, without the adapter handle. Tests that want a register write to
    // come from the driver's side use KopWriteMacRegister32 instead.
    void SetReg(uint32_t word, uint32_t value) { Model().Poke(word * 4, value); }
    uint32_t Reg(uint32_t word) { return Model().Peek(word * 4); }
    void Inject(std::vector<uint8_t> frame) {
        Host->host().Component<emu::EmuWire>().Inject(*Model().Dma->Port, std::move(frame));
    }
    // Receives the next frame of the queue: status 0 and the descriptor and bytes filled.
    uint32_t Receive(uint32_t queue, KopSornRxDescriptor* d, std::vector<uint8_t>* bytes, uint32_t* word = nullptr) {
        // The buffer is offered at 2048 bytes and trimmed afterwards to the length received, so
        // bytes ends up empty when the call fails.
        bytes->assign(2048, 0);
        uint32_t size = 2048, status = 0;
        const uint32_t result = KopReceiveDataAndDescriptorOnQueue(Handle, queue, bytes->data(), &size, &status, d);
        bytes->resize(result == KOP_SUCCESS ? size : 0);
        if (word != nullptr) *word = status;
        return result;
    }

    // An IPv4 TCP frame (optionally tagged) with both checksums right.
    static std::vector<uint8_t> TcpFrame(uint32_t payload, int32_t tag = -1) {
        // Ethernet header: two 6-byte addresses and the type 0x0800 for IPv4.
        std::vector<uint8_t> f = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x08, 0x00};
        // The IPv4 total length leaves out the Ethernet header. A payload of 30 gives 70, stored
        // high byte first.
        const uint32_t total = 20 + 20 + payload;
        const uint8_t ip[20] = {0x45,
                                0,
                                static_cast<uint8_t>(total >> 8),
                                static_cast<uint8_t>(total),
                                0,
                                1,
                                0x40,
                                0,
                                64,
                                6,
                                0,
                                0,
                                10,
                                0,
                                0,
                                1,
                                10,
                                0,
                                0,
                                2};
        f.insert(f.end(), ip, ip + 20);
        // Data offset 5 (the 0x50 byte) means 20 header bytes without options. The checksum at
        // bytes 16 and 17 starts as zero.
        const uint8_t tcp[20] = {0x12, 0x34, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x18, 0xFF, 0xFF, 0, 0, 0, 0};
        f.insert(f.end(), tcp, tcp + 20);
        for (uint32_t i = 0; i < payload; ++i) f.push_back(static_cast<uint8_t>(i));
        // IPv4 starts at 14 and TCP at 34. This has to come before the tag, which would move both
        // by 4 bytes.
        emu::EmuInsertChecksums(f, 14, 34, true, emu::EmuL4Checksum::Tcp);
        if (tag >= 0) {
            const uint8_t t[4] = {0x81, 0x00, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)};
            // The tag goes after the two addresses, in front of the type. The checksums stay right
            // because neither covers it.
            f.insert(f.begin() + 12, t, t + 4);
        }
        return f;
    }
};

TEST_F(EmuSornDmaTest, RssPicksTheQueueOfTheRedirectionTableAndReportsTypeAndHash) {
    ASSERT_EQ(KopSetCurrentRxQueue(Handle, 3), KOP_SUCCESS);
    uint8_t key[40];
    // The step of 7 makes all 40 bytes differ, so a key loaded in the wrong order would not go
    // unnoticed.
    for (uint32_t i = 0; i < 40; ++i) key[i] = static_cast<uint8_t>(0x6D + 7 * i);
    for (uint32_t w = 0; w < 10; ++w) {
        uint32_t word = 0;
        // Copies four key bytes in memory order, so the register value depends on the host's byte
        // order.
        std::memcpy(&word, key + 4 * w, 4);
        SetReg(0x800 + w, word);
    }
    // 32 words of four one-byte entries, each naming queue 3, so the frame lands there whatever
    // its hash is.
    for (uint32_t w = 0; w < 32; ++w) SetReg(0x1000 + w, 0x03030303);
    SetReg(0x2100, 0x33);
    const std::vector<uint8_t> frame = TcpFrame(30);
    uint32_t hash = 0, type = 0;
    // Works out the expected hash from the same frame and key, to compare with what the descriptor
    // reports.
    ASSERT_TRUE(emu::EmuSteerRssHash(emu::EmuSteerParse(frame), key, 40, true, &hash, &type));
    Inject(frame);
    KopSornRxDescriptor d{};
    std::vector<uint8_t> got;
    uint32_t word = 0;
    ASSERT_EQ(Receive(3, &d, &got, &word), KOP_SUCCESS);
    EXPECT_EQ(got, frame);
    EXPECT_EQ(d.PacketInfo & 0xF, 1u);  // TCP over IPv4
    EXPECT_EQ(d.RssHash, hash);
    EXPECT_EQ(Handle->LastRssHash, hash);
    // Checked and right: IPv4 header (bits 10 and 3) and TCP (bits 13 and 4).
    EXPECT_EQ(d.Status, 0x241B);
    EXPECT_EQ(word, 0x1u | 0x400000 | 0x100000 | 1u << 23);
    // Each queue's registers are 0x40 words apart, so this is word 0x40CA.
    EXPECT_EQ(Reg(0x4000 + 3 * 0x40 + 0xA), 1u);  // queue 3's packets
    // Without hash control the frame goes to queue 0.
    SetReg(0x2100, 0);
    // The table still names queue 3, so arriving on queue 0 shows that it is no longer consulted.
    Inject(frame);
    EXPECT_EQ(Receive(0, &d, &got), KOP_SUCCESS);
    EXPECT_EQ(d.PacketInfo, 0u);
}

TEST_F(EmuSornDmaTest, VlanTableFiltersAndTheTagIsReportedNotKept) {
    // One bit per VLAN, 32 to a word: VLAN 100 is bit 4 of word 0x14003. The other bits are kept,
    // so VLAN 5 still passes.
    SetReg(0x14000 + 100 / 32, Reg(0x14000 + 100 / 32) & ~(1u << (100 & 31)));
    Inject(TcpFrame(10, 100));
    EXPECT_EQ(Model().Dma->RxFiltered, 1u);
    // 0x2005 is 1 << 13 | 5.
    Inject(TcpFrame(10, 0x2005));  // priority 1, VLAN 5
    KopSornRxDescriptor d{};
    std::vector<uint8_t> got;
    uint32_t word = 0;
    ASSERT_EQ(Receive(0, &d, &got, &word), KOP_SUCCESS);
    EXPECT_EQ(d.Vlan, 0x2005);
    // Equal to the untagged frame: the four tag bytes were taken out and the tag appears only in
    // the descriptor and the status word.
    EXPECT_EQ(got, TcpFrame(10));
    EXPECT_EQ(word, 0x1u | 0x400000 | 0x100000 | 0x20050000);
}

TEST_F(EmuSornDmaTest, ChecksumErrorsAndDropsAreReportedAndCountersFollowTheOwner) {
    std::vector<uint8_t> bad = TcpFrame(10);
    // Byte 24 is the Ethernet header's 14 plus offset 10 in the IPv4 header.
    bad[24] ^= 0xFF;  // the IPv4 header checksum
    Inject(bad);
    std::vector<uint8_t> tcp_bad = TcpFrame(10);
    // Flipping a payload bit breaks the TCP checksum alone, as the IPv4 one covers only its
    // header.
    tcp_bad.back() ^= 0x01;
    Inject(tcp_bad);
    KopSornRxDescriptor d{};
    std::vector<uint8_t> got;
    uint32_t word = 0;
    ASSERT_EQ(Receive(0, &d, &got, &word), KOP_SUCCESS);
    // Bit 10 says the IPv4 checksum was checked and bit 15 that it was wrong.
    EXPECT_EQ(d.Status & 0x8400, 0x8400);
    EXPECT_EQ(word & 0x40, 0x40u);
    ASSERT_EQ(Receive(0, &d, &got, &word), KOP_SUCCESS);
    // Bits 10 and 13 mark both checksums as checked, bit 14 marks TCP as wrong, and bit 15 must be
    // clear because the IPv4 header is intact.
    EXPECT_EQ(d.Status & 0xE400, 0x6400);
    EXPECT_EQ(word & 0x60, 0x20u);
    // Frames with bad checksums are still delivered and counted as packets.
    EXPECT_EQ(Reg(0x400A), 2u);
    // A frame with a CRC error and one on a disabled queue are drops of the queue.
    Host->host().Component<emu::EmuWire>().Inject(*Model().Dma->Port, TcpFrame(10), true);
    // Clears bit 0 of queue 0's control word, which disables the queue, and leaves the other
    // fields alone.
    SetReg(0x4006, Reg(0x4006) & ~1u);
    Inject(TcpFrame(10));
    EXPECT_EQ(Reg(0x400B), 2u);
    // A new owner starts from 0.
    KopWriteMacRegister32(Handle, 0x4006, (Reg(0x4006) & ~0x1FCu) | 9u << 2);
    // The write above replaced the seven-bit field at bits 2 to 8 with 9, and that change of owner
    // clears both counters.
    EXPECT_EQ(Reg(0x400A), 0u);
    EXPECT_EQ(Reg(0x400B), 0u);
}

TEST_F(EmuSornDmaTest, SegmentationAndChecksumInsertionAsTheDescriptorAsks) {
    KopWriteMacRegister32(Handle, 1, 0x4);
    std::vector<uint8_t> frame = TcpFrame(300);
    frame[24] = frame[25] = 0;  // no checksums: the chip fills them
    // The TCP checksum: 34 plus offset 16 in its header.
    frame[50] = frame[51] = 0;
    KopSornTxDescriptor d{};
    d.Flags = KOP_SORN_TXD_ALWAYS | KOP_SORN_TXD_CHECKSUM | KOP_SORN_TXD_SEGMENT;
    // 300 payload bytes at 100 per segment make three frames.
    d.SegmentSize = 100;
    // 14 Ethernet, 20 IPv4 and 20 TCP bytes, repeated at the front of each segment.
    d.HeaderLength = 54;
    ASSERT_EQ(
        KopTransmitDataAndDescriptorOnQueue(Handle, 0, frame.data(), static_cast<uint32_t>(frame.size()), nullptr, &d),
        KOP_SUCCESS);
    std::vector<uint8_t> got;
    KopSornRxDescriptor rx{};
    uint32_t segments = 0;
    // The segments come back on receive queue 0. The limit of 1000 tries makes a lost segment fail
    // the count below instead of hanging the test.
    for (int i = 0; i < 1000 && segments < 3; ++i) {
        if (Receive(0, &rx, &got) != KOP_SUCCESS) {
            uint32_t n = 0;
            KopGetReceiveResourceCountOnQueue(Handle, 0, &n);
            continue;
        }
        ++segments;
        EXPECT_EQ(got.size(), 54u + 100u);
        EXPECT_EQ(rx.Status & 0xE400, 0x2400);  // both checksums right
    }
    EXPECT_EQ(segments, 3u);
    // Counts the three frames sent, not the single descriptor that asked for them.
    EXPECT_EQ(Reg(0x8009), 3u);
}

}  // namespace emusorndma_test

// The emulated gigabit adapter's descriptor offloads and receive filters
// (emu/devices/tamb/tambdesc.h): context and data descriptors of the extended and advanced kinds in
// MAC loopback, checksum insertion, TCP segmentation, the marks a frame carries, the VLAN filter,
// pool classification and the advanced receive write-back. Driven through the model's registers and
// the host's physical memory; virtual time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "support/framecheck.h"
#include "support/testhost.h"

namespace emutambdesc_test {

using namespace emu;

namespace {

constexpr uint64_t kRam = 0x10000000;
// With 16 buffers of 2048 bytes each, the receive buffers end at 0xA000 and the transmit buffers
// at 0x28000. Queue 1 of the pool test, at 0x40000, stays clear of both.
constexpr uint64_t kRxRing = kRam, kTxRing = kRam + 0x1000, kRxBuffers = kRam + 0x2000, kTxBuffers = kRam + 0x20000;
constexpr uint32_t kCount = 16, kBufferBytes = 2048;
constexpr uint32_t kRctl = 0x0100, kTctl = 0x0400, kCtrl = 0x0000, kMrqc = 0x5818, kSrrctl = 0x280C;
// Receiver on, MAC loopback, broadcast, check sequence stripped.
constexpr uint32_t kRctlLoop = 0x2 | 0x40 | 0x8000 | (1u << 26);
constexpr const char* kExtendedDevice = "0x0A10";  // MAC id 31
constexpr const char* kAdvancedDevice = "0x0A22";  // MAC id 67
constexpr uint8_t kOwn[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// Offsets in an untagged frame: 14 bytes of Ethernet, then 20 of IPv4 and 20 of TCP. A VLAN tag
// moves the last three by 4.
constexpr size_t kIp = 14, kTcp = 34, kHeaders = 54;

// An IPv4 TCP frame to kOwn with `payload` bytes and both checksums left 0.
std::vector<uint8_t> TcpFrame(size_t payload, uint16_t vlan = 0) {
    std::vector<uint8_t> f(kHeaders + payload, 0);
    std::memcpy(f.data(), kOwn, 6);
    for (int i = 6; i < 12; ++i) f[static_cast<size_t>(i)] = static_cast<uint8_t>(0x60 + i);
    f[12] = 0x08;
    // The IPv4 total length leaves out the Ethernet header: a payload of 100 gives 140.
    const size_t total = 20 + 20 + payload;
    uint8_t* ip = f.data() + kIp;
    // Version 4 with a header of five words, that is 20 bytes without options. The protocol number
    // 6 further down is TCP.
    ip[0] = 0x45;
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    ip[4] = 0x12;
    ip[8] = 64;
    ip[9] = 6;
    const uint8_t addresses[8] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(ip + 12, addresses, 8);
    uint8_t* tcp = f.data() + kTcp;
    tcp[0] = 0x04;
    tcp[2] = 0x00;
    tcp[3] = 0x50;
    // The sequence number is 1, the base from which the segmentation test counts.
    tcp[7] = 0x01;
    tcp[12] = 0x50;
    tcp[13] = 0x18;  // PSH and ACK
    // The bytes repeat only after 256, so a payload that is shifted or cut in the wrong place
    // shows up in a comparison.
    for (size_t i = 0; i < payload; ++i) f[kHeaders + i] = static_cast<uint8_t>(i * 7 + 1);
    // Zero means untagged. The tag goes in last, at byte 12, because the code above writes at the
    // untagged offsets.
    if (vlan != 0) {
        const uint8_t tag[4] = {0x81, 0x00, static_cast<uint8_t>(vlan >> 8), static_cast<uint8_t>(vlan)};
        f.insert(f.begin() + 12, tag, tag + 4);
    }
    return f;
}

class EmuTambDescTest : public ::testing::Test {
protected:
    void Start(const char* device) {
        // Builds a new machine but leaves `Next` alone. A test that calls Start more than once
        // must set `Next` to 0 itself, or its descriptors would not begin where the new adapter's
        // transmit head does.
        Host = std::make_unique<TestHost>(std::string("function 0:7:0.0 vendor=0x7A4E device=") + device +
                                          " bar0=mem32:0xC0000000:0x20000 model=tamb\n");
        ASSERT_EQ(H().MachineError(), "");
        H().AddRam(kRam, 0x80000);
        for (uint32_t i = 0; i < kCount; ++i) {
            const uint64_t desc[2] = {kRxBuffers + uint64_t{kBufferBytes} * i, 0};
            ASSERT_TRUE(H().PhysWrite(kRxRing + 16 * i, desc, 16));
        }
        Write(0x2800, static_cast<uint32_t>(kRxRing));
        Write(0x2808, kCount * 16);
        Write(0x2810, 0);
        Write(0x2818, kCount - 1);
        Write(0x3800, static_cast<uint32_t>(kTxRing));
        Write(0x3808, kCount * 16);
        // Receive address 0 is set to kOwn, lowest byte first: 0x33221102 here and 0x80005544 in
        // the high register, where bit 31 marks the entry valid. The fourth byte is widened before
        // the shift so that it cannot overflow a signed int.
        Write(0x5400, static_cast<uint32_t>(kOwn[0] | kOwn[1] << 8 | kOwn[2] << 16 | uint32_t{kOwn[3]} << 24));
        Write(0x5404, kOwn[4] | kOwn[5] << 8 | 0x80000000u);
        // Enabled only after the rings and the address are in place. The transmit head and tail
        // are left at their initial 0.
        Write(kRctl, kRctlLoop);
        Write(kTctl, 0x2);
    }
    EmuHost& H() { return Host->host(); }
    EmuTambModel& M() { return static_cast<EmuTambModel&>(*H().Component<EmuPciBus>().Find(0, 7, 0, 0)->Model); }
    uint32_t Read(uint32_t offset) { return M().ReadDword(offset); }
    void Write(uint32_t offset, uint32_t value) { M().WriteDword(offset, value); }

    // Places descriptors from `Next` on: a context (when given) and one data descriptor for `frame`.
    void Send(const std::vector<uint8_t>& frame, const EmuTambTxContextRecord* context, uint32_t command,
              uint32_t options) {
        // The context has to precede the data descriptor that uses it, so it takes the earlier
        // slot.
        if (context != nullptr) Put(context, sizeof(*context));
        // Indexed by the data descriptor's slot, after the context has moved `Next`, so each frame
        // keeps a buffer of its own.
        const uint64_t buffer = kTxBuffers + uint64_t{kBufferBytes} * Next;
        ASSERT_TRUE(H().PhysWrite(buffer, frame.data(), frame.size()));
        // The length is ORed into the command dword, so callers pass `command` with those low bits
        // clear.
        const EmuTambTxDataRecord data{buffer, command | static_cast<uint32_t>(frame.size()), options};
        Put(&data, sizeof(data));
        // The tail is written once, past both descriptors, so the walk never sees a context
        // without its data.
        Write(0x3818, Next);
    }
    void Put(const void* record, size_t size) {
        // Each record must be exactly 16 bytes, as `Next` advances by a single slot.
        ASSERT_TRUE(H().PhysWrite(kTxRing + 16 * Next, record, size));
        Next = (Next + 1) % kCount;
    }
    // The frames received so far, in ring order.
    std::vector<std::vector<uint8_t>> Received() {
        std::vector<std::vector<uint8_t>> frames;
        // Counts from slot 0 up to the head, so it returns everything since Start and is only
        // right until the ring wraps. Each descriptor is taken as a whole frame, which holds while
        // frames fit into one buffer.
        for (uint32_t i = 0; i < Read(0x2810); ++i) {
            uint8_t d[16];
            EXPECT_TRUE(H().PhysRead(kRxRing + 16 * i, d, 16));
            // Bits 27:25 equal to 1 select the advanced write-back, which has the length in bytes
            // 12 and 13; otherwise it is in 8 and 9.
            const bool advanced = (Read(kSrrctl) >> 25 & 7) == 1;
            const size_t length = advanced ? (d[12] | d[13] << 8) : (d[8] | d[9] << 8);
            std::vector<uint8_t> bytes(length);
            EXPECT_TRUE(H().PhysRead(kRxBuffers + uint64_t{kBufferBytes} * i, bytes.data(), length));
            frames.push_back(bytes);
        }
        return frames;
    }

    std::unique_ptr<TestHost> Host;
    uint32_t Next = 0;
};

}  // namespace

// Checksums inserted from an extended context (MAC id 31) and an advanced one (MAC id 67).
TEST_F(EmuTambDescTest, ChecksumsAreInsertedFromTheContext) {
    struct Case {
        const char* Device;
        EmuTambTxContextRecord Context;
        uint32_t Command, Options;
    };
    // The extended context names each place itself: 24 is the checksum field 10 bytes into the IP
    // header at 14, and 50 the one 16 bytes into the TCP header at 34. The advanced context gives
    // only header lengths, 14 << 9 | 20 = 0x1C14, and the model works out the places. Options
    // 0x300 ask for both checksums.
    const Case cases[] = {
        // IP checksum 14..33 at 24; L4 from 34 with its offset at 50; TCP over IPv4.
        {kExtendedDevice, {14 | 24 << 8 | 33 << 16, 34 | 50 << 8, 0x23000000, 0}, 0x2B100000, 0x300},
        // MAC header 14, IP header 20; TCP over IPv4.
        {kAdvancedDevice, {14 << 9 | 20, 0, 0x20200C00, 0}, 0x2B300000, 0x300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Device);
        Next = 0;
        Start(c.Device);
        Send(TcpFrame(100), &c.Context, c.Command, c.Options);
        const auto got = Received();
        ASSERT_EQ(got.size(), 1u);
        // TcpFrame left both checksums 0, so a clean result means the model filled them in.
        const framecheck::Result r = framecheck::Check(got[0].data(), got[0].size());
        EXPECT_TRUE(r.Ok()) << r.ErrorText();
        EXPECT_EQ(r.Chain(), "ETH IPV4 TCP");
    }
}

TEST_F(EmuTambDescTest, SegmentationCutsThePayloadByTheMss) {
    struct Case {
        const char* Device;
        EmuTambTxContextRecord Context;
        uint32_t Command;
    };
    // Both contexts carry the segment size 100 in the top half of the last dword. Below it the
    // extended one has the whole header length, 54, and the advanced one only the TCP header's 20.
    // The commands differ from the checksum test by one added bit each, 0x04000000 and 0x80000000,
    // which asks for segmentation.
    const Case cases[] = {
        {kExtendedDevice, {14 | 24 << 8 | 33 << 16, 34 | 50 << 8, 0x27000000 | 300, 100u << 16 | 54 << 8}, 0x2F100000},
        {kAdvancedDevice, {14 << 9 | 20, 0, 0x20200C00, 100u << 16 | 20 << 8}, 0xAB300000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Device);
        Next = 0;
        Start(c.Device);
        Send(TcpFrame(300), &c.Context, c.Command, 0x300);
        const auto got = Received();
        // 300 bytes of payload at 100 per segment.
        ASSERT_EQ(got.size(), 3u);
        for (size_t i = 0; i < got.size(); ++i) {
            const framecheck::Result r = framecheck::Check(got[i].data(), got[i].size());
            EXPECT_TRUE(r.Ok()) << i << ": " << r.ErrorText();
            EXPECT_EQ(got[i].size(), kHeaders + 100) << i;
            // Each segment starts where the previous payload ended: 1, 101 and 201.
            EXPECT_EQ(r.TcpSequence, 1u + 100 * i) << i;
            // The total length is rewritten per segment, 20 + 20 + 100; copying the original
            // header would leave 340.
            EXPECT_EQ(r.Ipv4TotalLength, 140u) << i;
        }
        // Asserted first because back() on an empty list is undefined.
        ASSERT_FALSE(M().Desc->Sent.empty());
        EXPECT_EQ(M().Desc->Sent.back().Segments, 3u);
    }
}

TEST_F(EmuTambDescTest, DataDescriptorBitsAreMarkedOnTheFrame) {
    struct Case {
        const char* Name;
        const char* Device;
        uint32_t Command, Options;
        EmuTambTxMarks Marks;
    };
    // Each case adds a single bit to the plain command, 0x2B100000 for extended and 0x2B300000 for
    // advanced, or sets one option bit instead.
    const Case cases[] = {
        {"extended link security", kExtendedDevice, 0x3B100000, 0, {.LinkSecurity = true}},
        {"extended timestamp", kExtendedDevice, 0x2B100000, 0x10, {.Timestamp = true}},
        {"advanced link security", kAdvancedDevice, 0x2B340000, 0, {.LinkSecurity = true}},
        {"advanced timestamp", kAdvancedDevice, 0x2B380000, 0, {.Timestamp = true}},
        {"advanced EtherType", kAdvancedDevice, 0x2B300000, 0x80, {.EtherType = true}},
        {"advanced IPsec", kAdvancedDevice, 0x2B300000, 0x400, {.Ipsec = true, .SaIndex = 5, .IpsecMode = 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Next = 0;
        Start(c.Device);
        // An IPsec context: SA index 5 in dword 1, mode 11 in dword 2 bits 14:13.
        const EmuTambTxContextRecord context{14 << 9 | 20, 5, 0x20200000 | 3u << 13, 0};
        // The same context goes out in every case, so SA index 5 and mode 3 are present even where
        // IPsec was not requested. Comparing all marks shows that they reach the frame only with
        // option 0x400.
        Send(TcpFrame(40), &context, c.Command, c.Options);
        // One entry although two descriptors were sent: a context adds none.
        ASSERT_EQ(M().Desc->Sent.size(), 1u);
        const EmuTambTxMarks& m = M().Desc->Sent[0];
        EXPECT_EQ(m.LinkSecurity, c.Marks.LinkSecurity);
        EXPECT_EQ(m.Timestamp, c.Marks.Timestamp);
        EXPECT_EQ(m.EtherType, c.Marks.EtherType);
        EXPECT_EQ(m.Ipsec, c.Marks.Ipsec);
        EXPECT_EQ(m.SaIndex, c.Marks.SaIndex);
        EXPECT_EQ(m.IpsecMode, c.Marks.IpsecMode);
        EXPECT_EQ(Received().size(), 1u);
    }
}

TEST_F(EmuTambDescTest, VlanFilterDropsTaggedFramesOfClearIds) {
    Start(kAdvancedDevice);
    // Bit 18 turns the VLAN filter on.
    Write(kRctl, kRctlLoop | 1u << 18);
    // The table has one bit per VLAN id, 32 to a register. Id 100 is bit 4 of word 3, at 0x560C;
    // id 40 would be bit 8 of word 1, which stays clear.
    Write(0x5600 + 4 * (100 >> 5), 1u << (100 & 31));
    // No context and a command byte without the 0x20 bit: a legacy descriptor, used here on the
    // advanced device.
    Send(TcpFrame(40, 100), nullptr, 0x0B000000, 0);
    Send(TcpFrame(40, 40), nullptr, 0x0B000000, 0);
    EXPECT_EQ(Received().size(), 1u);
    EXPECT_EQ(M().Desc->VlanFiltered, 1u);
    // With the filter off the same frame passes; CTRL bit 30 strips its tag.
    Write(kRctl, kRctlLoop);
    Write(kCtrl, Read(kCtrl) | 1u << 30);
    Send(TcpFrame(40, 40), nullptr, 0x0B000000, 0);
    const auto got = Received();
    ASSERT_EQ(got.size(), 2u);
    // Equal to the untagged frame, so all four tag bytes are gone and the rest has closed up.
    // Index 1 follows the frame for id 100, which is still in slot 0.
    EXPECT_EQ(got[1], TcpFrame(40));
}

// Pool classification: a frame goes to the ring of the queue of its address's pool.
TEST_F(EmuTambDescTest, PoolClassificationSendsFramesToTheirPoolsQueue) {
    Start(kAdvancedDevice);
    // Queue 1's ring: one armed descriptor.
    constexpr uint64_t kRing1 = kRam + 0x40000, kBuffer1 = kRam + 0x41000;
    const uint64_t desc[2] = {kBuffer1, 0};
    ASSERT_TRUE(H().PhysWrite(kRing1, desc, 16));
    // Queue 1's ring registers repeat those of queue 0 at 0x100 higher.
    Write(0x2900, static_cast<uint32_t>(kRing1));
    Write(0x2908, 8 * 16);
    Write(0x2910, 0);
    Write(0x2918, 1);
    std::vector<uint8_t> other = TcpFrame(40);
    other[5] = 0x66;
    // Entry 9 sits at 0x5448, 8 bytes per entry. It holds kOwn with its last byte changed to 0x66,
    // the address of `other`.
    Write(0x5400 + 8 * 9, static_cast<uint32_t>(kOwn[0] | kOwn[1] << 8 | kOwn[2] << 16 | uint32_t{kOwn[3]} << 24));
    Write(0x5404 + 8 * 9, kOwn[4] | 0x66 << 8 | 0x80000000u | 0x80000);  // pool 1
    Write(0x5404, Read(0x5404) | 0x40000);                                // entry 0: pool 0
    Send(other, nullptr, 0x0B000000, 0);
    EXPECT_EQ(Received().size(), 1u);  // not classifying: queue 0 takes every valid entry's frame
    // From here the pool of the matching address picks the queue. `other` goes to queue 1 and the
    // frame to kOwn to queue 0, which then holds two, counting the one sent before classification.
    Write(kMrqc, 3);
    Send(other, nullptr, 0x0B000000, 0);
    Send(TcpFrame(40), nullptr, 0x0B000000, 0);
    EXPECT_EQ(Received().size(), 2u);
    EXPECT_EQ(Read(0x2910), 1u);
    std::vector<uint8_t> got(other.size());
    ASSERT_TRUE(H().PhysRead(kBuffer1, got.data(), got.size()));
    EXPECT_EQ(got, other);
    EXPECT_EQ(M().Desc->OtherPool, 1u);
}

TEST_F(EmuTambDescTest, AdvancedWriteBackCarriesPacketTypeAndHash) {
    Start(kAdvancedDevice);
    Write(kSrrctl, 2 | 1u << 25);  // 2 KB buffers, advanced one-buffer descriptors
    // The descriptors are rewritten in the advanced form, with the buffer address in the second
    // half too, where Start had put 0. The write-back replaces both halves.
    for (uint32_t i = 0; i < kCount; ++i) {
        const uint64_t desc[2] = {kRxBuffers + uint64_t{kBufferBytes} * i, kRxBuffers + uint64_t{kBufferBytes} * i};
        ASSERT_TRUE(H().PhysWrite(kRxRing + 16 * i, desc, 16));
    }
    // Sent before hashing is set up, so the two descriptors show the same frame without and with a
    // hash.
    Send(TcpFrame(40), nullptr, 0x0B000000, 0);
    Write(kMrqc, 0x330002);
    // Ten registers make up the 40-byte hash key. It has to be in place before the next frame
    // arrives. The test only asks for a non-zero hash, not for a particular value.
    for (uint32_t i = 0; i < 10; ++i) Write(0x5C80 + 4 * i, 0x6D5A6D5A);
    Send(TcpFrame(40), nullptr, 0x0B000000, 0);
    EmuTambRxAdvancedRecord r[2];
    ASSERT_TRUE(H().PhysRead(kRxRing, r, sizeof(r)));
    EXPECT_EQ(r[0].PacketInfo, 0x110u);  // IPv4, TCP; no hashing asked
    EXPECT_EQ(r[0].Hash, 0u);
    // Only the low digit differs from the first frame: it is the hash type, while 0x110 still
    // describes the packet.
    EXPECT_EQ(r[1].PacketInfo, 0x111u);  // hash type 1: TCP over IPv4
    EXPECT_NE(r[1].Hash, 0u);
    EXPECT_EQ(r[1].StatusErrors & 3, 3u);
    // 54 + 40 = 94 bytes, without the stripped check sequence.
    EXPECT_EQ(r[1].Length, kHeaders + 40);
}

}  // namespace emutambdesc_test

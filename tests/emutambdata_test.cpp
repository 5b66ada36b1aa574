// The emulated gigabit adapter's data path (emu/devices/tamb/tambdata.h): legacy descriptor rings
// in DMA memory, transmit and receive on the wire, the loopbacks, receive filtering and the traffic
// counters. Driven through the model's registers and the host's physical memory; virtual time.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "emuwire.h"
#include "support/testhost.h"

namespace emutambdata_test {

using namespace emu;

namespace {

constexpr uint64_t kRam = 0x10000000;
// Two functions can share this RAM because function 1 uses the same layout 0x40000 higher. The
// rings need 8 * 16 = 128 bytes each, and the last transmit buffer ends at 0x24000, so function 1
// reaches 0x64000 at most, inside the 0x80000 bytes that Start adds.
constexpr uint64_t kRxRing = kRam, kTxRing = kRam + 0x1000, kRxBuffers = kRam + 0x2000,
                   kTxBuffers = kRam + 0x20000;
constexpr uint32_t kCount = 8, kBufferBytes = 2048;
constexpr uint32_t kRctl = 0x0100, kTctl = 0x0400;
// The two loopback values share bits: 0xC0 contains 0x40. The transceiver setting is therefore not
// a separate flag, and the copper case with 0xC0 in the loopback test expects no frame back even
// though the MAC loopback bit is set in it.
constexpr uint32_t kRctlEnable = 0x2, kRctlStoreBad = 0x4, kRctlUnicast = 0x8, kRctlMulticast = 0x10,
                   kRctlMacLoop = 0x40, kRctlXcvrLoop = 0xC0, kRctlBroadcast = 0x8000, kRctlStripCrc = 1u << 26;
// Command bits for byte 11 of a legacy transmit descriptor: end of packet, report status and VLAN
// tag insertion.
constexpr uint8_t kEop = 0x01, kRs = 0x08, kVle = 0x40;

// Ring registers at the later layout and at the oket group's older places.
struct Places {
    // Register offsets, not values. Program and Send go through the copy in P, so the same helper
    // code drives either layout.
    uint32_t RxBase, RxLen, RxHead, RxTail, TxBase, TxLen, TxHead, TxTail;
};
constexpr Places kLater{0x2800, 0x2808, 0x2810, 0x2818, 0x3800, 0x3808, 0x3810, 0x3818};
constexpr Places kOlder{0x0110, 0x0118, 0x0120, 0x0128, 0x0420, 0x0428, 0x0430, 0x0438};

// Builds a frame to first:11:12:13:14:15 with EtherType 0x0800; the source address and payload are
// all `fill`. The size must be at least 14, since bytes 12 and 13 are written without a check.
// This destination is not read from the adapter, so tests that use it normally turn on unicast
// promiscuous mode.
std::vector<uint8_t> Frame(size_t size, uint8_t first = 0x02, uint8_t fill = 0x5A) {
    std::vector<uint8_t> f(size, fill);
    for (int i = 0; i < 6; ++i) f[static_cast<size_t>(i)] = i == 0 ? first : static_cast<uint8_t>(0x10 + i);
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

class EmuTambDataTest : public ::testing::Test {
protected:
    // Functions 0:7:0.F of a port (tula copper by default), each with its own keys.
    void Start(const std::string& first, const std::string& second = "", const std::string& device = "0x0A04",
               const Places& places = kLater) {
        // Kept for Program and Send, which must address the same layout as the adapter configured
        // here.
        P = places;
        std::string text;
        // One configuration line per function. An empty `second` gives a single function;
        // otherwise function 0 gets its BAR at 0xC0000000 and function 1 at 0xC1000000.
        for (int f = 0; f < (second.empty() ? 1 : 2); ++f)
            text += "function 0:7:0." + std::to_string(f) + " vendor=0x7A4E device=" + device + " bar0=mem32:0xC" +
                    std::to_string(f) + "000000:0x20000 model=tamb " + (f == 0 ? first : second) + "\n";
        // Replaces any earlier host, so a test that calls Start for each case begins with fresh
        // registers, counters and memory. References obtained from M() before this point are no
        // longer valid.
        Host = std::make_unique<TestHost>(text);
        ASSERT_EQ(H().MachineError(), "");
        H().AddRam(kRam, 0x80000);
    }
    EmuHost& H() { return Host->host(); }
    EmuTambModel& M(uint32_t f = 0) {
        // The downcast holds because each function line in Start says model=tamb. Function f must
        // have been configured, as the result of Find is dereferenced directly.
        return static_cast<EmuTambModel&>(*H().Component<EmuPciBus>().Find(0, 7, 0, f)->Model);
    }
    // Reads are not neutral: the statistics and interrupt cause registers clear when read, so a
    // test gets a count once and must not look at it twice.
    uint32_t Read(uint32_t offset, uint32_t f = 0) { return M(f).ReadDword(offset); }
    void Write(uint32_t offset, uint32_t value, uint32_t f = 0) { M(f).WriteDword(offset, value); }

    // Both rings of function f programmed, every receive descriptor armed but the last.
    void Program(uint32_t rctl, uint32_t f = 0) {
        const uint64_t off = 0x40000 * uint64_t{f};
        for (uint32_t i = 0; i < kCount; ++i) {
            // The second quadword is zeroed, which clears length, status and errors, so whatever
            // Rx later finds there was written back by the model.
            const uint64_t desc[2] = {kRxBuffers + off + uint64_t{kBufferBytes} * i, 0};
            ASSERT_TRUE(H().PhysWrite(kRxRing + off + 16 * i, desc, 16));
        }
        Write(P.RxBase, static_cast<uint32_t>(kRxRing + off), f);
        Write(P.RxLen, kCount * 16, f);
        Write(P.RxHead, 0, f);
        // The tail is the first descriptor the adapter may not use. With head 0 and tail 7,
        // descriptors 0 to 6 are armed; head equal to tail means none, so one slot has to stay
        // unused.
        Write(P.RxTail, kCount - 1, f);
        Write(P.TxBase, static_cast<uint32_t>(kTxRing + off), f);
        Write(P.TxLen, kCount * 16, f);
        // Receiver and transmitter are enabled last, once both rings are described. The transmit
        // head and tail are not written here; the helper counts on them still being 0 after Start.
        Write(kRctl, rctl, f);
        Write(kTctl, 0x2, f);
    }
    // Places a frame in transmit slot `index` (in `pieces` buffers) and moves the tail past it.
    void Send(uint32_t index, const std::vector<uint8_t>& frame, uint8_t command = kEop | kRs, uint16_t vlan = 0,
              uint32_t f = 0) {
        const uint64_t off = 0x40000 * uint64_t{f};
        // Each slot has its own 2048-byte buffer, so a frame must not be longer than that or it
        // runs into the next slot's data.
        const uint64_t buffer = kTxBuffers + off + uint64_t{kBufferBytes} * index;
        ASSERT_TRUE(H().PhysWrite(buffer, frame.data(), frame.size()));
        uint8_t desc[16] = {};
        // The descriptor is assembled byte by byte, low byte first: address in bytes 0 to 7,
        // length in 8 and 9, command in 11, VLAN tag in 14 and 15. A length of 1000 (0x3E8) is
        // stored as E8 03. Byte 12, the status, stays 0 until the model reports back.
        for (int i = 0; i < 8; ++i) desc[i] = static_cast<uint8_t>(buffer >> (8 * i));
        desc[8] = static_cast<uint8_t>(frame.size());
        desc[9] = static_cast<uint8_t>(frame.size() >> 8);
        desc[11] = command;
        desc[14] = static_cast<uint8_t>(vlan);
        desc[15] = static_cast<uint8_t>(vlan >> 8);
        ASSERT_TRUE(H().PhysWrite(kTxRing + off + 16 * index, desc, 16));
        // The tail write is what starts the walk, so buffer and descriptor must be in memory
        // before it. Slots have to be used in ring order, because the walk covers everything
        // between the old head and the new tail. Sending from slot 7 wraps the tail to 0.
        Write(P.TxTail, (index + 1) % kCount, f);
    }
    struct RxDesc {
        // The fields of a legacy receive descriptor that the adapter writes back.
        uint16_t Length;
        uint8_t Status, Errors;
        uint16_t Vlan;
    };
    RxDesc Rx(uint32_t index, uint32_t f = 0) {
        uint8_t d[16];
        EXPECT_TRUE(H().PhysRead(kRxRing + 0x40000 * uint64_t{f} + 16 * index, d, 16));
        // Length comes from bytes 8 and 9, status from 12, errors from 13 and the VLAN tag from 14
        // and 15, each low byte first.
        return {static_cast<uint16_t>(d[8] | d[9] << 8), d[12], d[13], static_cast<uint16_t>(d[14] | d[15] << 8)};
    }
    std::vector<uint8_t> RxBytes(uint32_t index, size_t size, uint32_t f = 0) {
        std::vector<uint8_t> got(size);
        // Reads from the start of the slot's buffer whatever the descriptor says, so the caller
        // picks the size, usually the length it has just checked.
        EXPECT_TRUE(H().PhysRead(kRxBuffers + 0x40000 * uint64_t{f} + uint64_t{kBufferBytes} * index, got.data(), size));
        return got;
    }
    uint8_t TxStatus(uint32_t index) {
        uint8_t s = 0;
        // Byte 12 of the descriptor holds the status, whose bit 0 is the done bit. This looks at
        // function 0's ring only.
        EXPECT_TRUE(H().PhysRead(kTxRing + 16 * index + 12, &s, 1));
        return s;
    }
    void Inject(const std::vector<uint8_t>& frame, bool crc = false, uint32_t f = 0) {
        // Delivers a frame to the port from the wire side, without any transmitter. With `crc` set
        // it arrives with a bad check sequence.
        H().Component<EmuWire>().Inject(*M(f).Link->Port, frame, crc);
    }
    // The station's own address (receive-address pair 0).
    std::vector<uint8_t> Mine(uint32_t f = 0) {
        // The low register holds the first four address bytes, lowest first, and the high one the
        // last two in its low 16 bits. The valid bit in bit 31 is not copied. Taking the address
        // from the registers keeps the filter test independent of the adapter's default address.
        const uint32_t low = Read(0x5400, f), high = Read(0x5404, f);
        std::vector<uint8_t> frame = Frame(60);
        for (int i = 0; i < 4; ++i) frame[static_cast<size_t>(i)] = static_cast<uint8_t>(low >> (8 * i));
        frame[4] = static_cast<uint8_t>(high);
        frame[5] = static_cast<uint8_t>(high >> 8);
        return frame;
    }

    std::unique_ptr<TestHost> Host;
    Places P = kLater;
};

// ---- transmit and receive through the loopbacks ----

TEST_F(EmuTambDataTest, MacLoopback_FrameComesBackWithDoneBitsHeadsAndCounters) {
    // Both register layouts must behave the same, so the whole exchange runs once for each;
    // mac_type=1 selects the older places.
    for (const Places& places : {kLater, kOlder}) {
        Start(places.RxBase == kOlder.RxBase ? "mac_type=1" : "", "", "0x0A04", places);
        Program(kRctlEnable | kRctlUnicast | kRctlBroadcast | kRctlStripCrc | kRctlMacLoop);
        const std::vector<uint8_t> frame = Frame(60);
        Send(0, frame);
        EXPECT_EQ(TxStatus(0) & 1, 1) << "done written back";
        EXPECT_EQ(Read(P.TxHead), 1u);
        EXPECT_EQ(Read(P.RxHead), 1u);
        const RxDesc d = Rx(0);
        EXPECT_EQ(d.Length, 60);
        EXPECT_EQ(d.Status, 0x03) << "done and end of packet";
        EXPECT_EQ(d.Errors, 0);
        EXPECT_EQ(RxBytes(0, 60), frame);
        // Each of these counters must have counted the one looped frame, on the sending or the
        // receiving side. Reading them here also clears them, which the last check of the loop
        // relies on.
        for (const uint32_t counter : {0x4074u, 0x4080u, 0x40D0u, 0x40D4u, 0x405Cu, 0x40D8u})
            EXPECT_EQ(Read(counter), 1u) << std::hex << counter;
        // 60 bytes plus the 4-byte check sequence. The count includes it although it was stripped
        // before the frame was stored.
        EXPECT_EQ(Read(0x4088), 64u) << "octets with the check sequence";
        EXPECT_EQ(Read(0x4090), 64u);
        EXPECT_EQ(Read(0x40D0), 0u) << "cleared by reading";
    }
}

TEST_F(EmuTambDataTest, Oket_LaterRingOffsetsMoveNothing) {
    Start("mac_type=1", "", "0x0A04", kOlder);
    Program(kRctlEnable | kRctlUnicast | kRctlMacLoop);
    // Program used the older places, so this tail write at the later offset must neither be stored
    // nor start a transmission.
    Write(0x3818, 1);
    EXPECT_EQ(Read(0x3818), 0u);
    EXPECT_EQ(Read(kOlder.TxHead), 0u);
    EXPECT_EQ(M().Data->FramesSent, 0u);
}

TEST_F(EmuTambDataTest, Transmit_ReportStatusOnlyWhereAskedAndFramesGatheredToEndOfPacket) {
    Start("");
    Program(kRctlEnable | kRctlUnicast | kRctlStripCrc | kRctlMacLoop);
    const std::vector<uint8_t> frame = Frame(100);
    // Cut into 40 and 60 bytes, inside the payload, so the gathered frame only matches if both
    // pieces are joined in order.
    const std::vector<uint8_t> first(frame.begin(), frame.begin() + 40), rest(frame.begin() + 40, frame.end());
    // Two buffers: the first without end of packet or report status; the tail moves once past both.
    ASSERT_TRUE(H().PhysWrite(kTxBuffers, first.data(), first.size()));
    ASSERT_TRUE(H().PhysWrite(kTxBuffers + kBufferBytes, rest.data(), rest.size()));
    // Two adjacent 16-byte descriptors, so index 16 + n is byte n of the second. Byte 27 is its
    // command byte; the first one's command stays 0.
    uint8_t desc[32] = {};
    for (int i = 0; i < 8; ++i) {
        desc[i] = static_cast<uint8_t>(kTxBuffers >> (8 * i));
        desc[16 + i] = static_cast<uint8_t>((kTxBuffers + kBufferBytes) >> (8 * i));
    }
    desc[8] = 40;
    desc[24] = 60;
    desc[27] = kEop | kRs;
    ASSERT_TRUE(H().PhysWrite(kTxRing, desc, 32));
    Write(0x3818, 2);
    EXPECT_EQ(TxStatus(0), 0) << "not asked";
    EXPECT_EQ(TxStatus(1), 1);
    EXPECT_EQ(Rx(0).Length, 100);
    EXPECT_EQ(RxBytes(0, 100), frame);
    Write(kTctl, 0);
    // The tail moves to 3 but the head must stay at 2.
    Send(2, frame);
    EXPECT_EQ(Read(0x3810), 2u) << "a disabled transmitter walks nothing";
}

TEST_F(EmuTambDataTest, Transmit_ExtendedContextCarriesNoDataAndExtendedDataSends) {
    Start("");
    Program(kRctlEnable | kRctlUnicast | kRctlStripCrc | kRctlMacLoop);
    const std::vector<uint8_t> frame = Frame(80);
    ASSERT_TRUE(H().PhysWrite(kTxBuffers, frame.data(), frame.size()));
    // Two extended descriptors of four dwords. The top byte of the third dword is the command:
    // 0x28 asks for status only, while 0x2B also has the end-of-packet bit. Bit 20 is set in the
    // data descriptor and clear in the context. The low bits of the data descriptor give its
    // length, 80.
    uint32_t desc[8] = {static_cast<uint32_t>(kTxBuffers), 0, 0x28000000u | 0x00000040u, 0,  // context
                        static_cast<uint32_t>(kTxBuffers), 0, 0x2B100000u | 80u, 0};         // data, end
    ASSERT_TRUE(H().PhysWrite(kTxRing, desc, sizeof(desc)));
    Write(0x3818, 2);
    EXPECT_EQ(Read(0x3810), 2u);
    EXPECT_EQ(TxStatus(0), 1) << "the context's status is reported";
    EXPECT_EQ(TxStatus(1), 1);
    EXPECT_EQ(Read(0x2810), 1u) << "one frame";
    EXPECT_EQ(Rx(0).Length, 80);
}

TEST_F(EmuTambDataTest, Receive_CheckSequenceKeptWithoutStripCrc) {
    Start("");
    Program(kRctlEnable | kRctlUnicast | kRctlMacLoop);
    // 60 bytes plus the 4 of the check sequence, which stays in the buffer when the strip bit is
    // clear.
    Send(0, Frame(60));
    EXPECT_EQ(Rx(0).Length, 64);
}

TEST_F(EmuTambDataTest, Receive_FrameSpansBuffersOfRctlSize) {
    struct Case {
        uint32_t SizeBits;
        uint32_t Buffer;
    };
    // The larger the size bits here, the smaller the buffer. The 1100-byte frame then needs 5, 3
    // or 2 descriptors, all within the seven that Program arms.
    for (const Case c : {Case{0x30000, 256}, Case{0x20000, 512}, Case{0x10000, 1024}}) {
        Start("");
        Program(kRctlEnable | kRctlUnicast | kRctlStripCrc | kRctlMacLoop | c.SizeBits);
        const std::vector<uint8_t> frame = Frame(1100);
        Send(0, frame);
        // Rounded up: for 256-byte buffers (1100 + 255) / 256 = 5. The first four hold 1024 bytes
        // and the last the remaining 76.
        const uint32_t used = (1100 + c.Buffer - 1) / c.Buffer;
        EXPECT_EQ(Read(0x2810), used);
        for (uint32_t i = 0; i < used; ++i) {
            const RxDesc d = Rx(i);
            const bool last = i + 1 == used;
            EXPECT_EQ(d.Length, last ? 1100 - c.Buffer * i : c.Buffer) << c.Buffer;
            // Every descriptor is marked done, but only the last carries end of packet.
            EXPECT_EQ(d.Status, last ? 0x03 : 0x01) << c.Buffer << " " << i;
            EXPECT_EQ(RxBytes(i, d.Length), std::vector<uint8_t>(frame.begin() + c.Buffer * i,
                                                                 frame.begin() + c.Buffer * i + d.Length));
        }
    }
}

TEST_F(EmuTambDataTest, Receive_NoArmedDescriptorCountsMissed) {
    Start("");
    Program(kRctlEnable | kRctlUnicast | kRctlStripCrc | kRctlMacLoop);
    Write(0x2818, 0);  // head at the tail: nothing armed
    Send(0, Frame(60));
    EXPECT_EQ(Read(0x2810), 0u);
    // This read also resets the missed count, so the second half of the test expects 1 again and
    // not 2.
    EXPECT_EQ(Read(0x4010), 1u);
    EXPECT_EQ(Read(0x4074), 0u);
    // Two armed, a frame needing three (256-byte buffers) is dropped whole.
    Write(0x2818, 2);
    // 600 bytes in 256-byte buffers take three descriptors, one more than head 0 and tail 2 allow.
    // The head must not move at all: a frame is stored completely or not.
    Write(kRctl, kRctlEnable | kRctlUnicast | kRctlStripCrc | kRctlMacLoop | 0x30000);
    Send(1, Frame(600));
    EXPECT_EQ(Read(0x2810), 0u);
    EXPECT_EQ(Read(0x4010), 1u);
}

TEST_F(EmuTambDataTest, OutsideMemory_TransmitWalkStopsAndReceivedFrameIsLost) {
    Start("");
    Program(kRctlEnable | kRctlUnicast | kRctlStripCrc | kRctlMacLoop);
    // An address beyond the RAM that Start added, so the model's access to it fails.
    const uint64_t nowhere[2] = {0x7F000000, 0};
    ASSERT_TRUE(H().PhysWrite(kRxRing, nowhere, 16));
    Send(0, Frame(60));
    // The transmit side still completes; only the receive side of the loop fails to store the
    // frame.
    EXPECT_EQ(Read(0x3810), 1u);
    EXPECT_EQ(Read(0x4074), 0u) << "not received";
    // The command sits in byte 11, which is bits 24 to 31 of the second quadword, and the length
    // 60 in its low bits.
    const uint64_t desc[2] = {0x7F000000, uint64_t{kEop | kRs} << 24 | 60};
    ASSERT_TRUE(H().PhysWrite(kTxRing + 16, desc, 16));
    Write(0x3818, 2);
    EXPECT_EQ(Read(0x3810), 1u) << "the walk stops at the buffer it cannot read";
    EXPECT_EQ(TxStatus(1), 0);
}

TEST_F(EmuTambDataTest, Receive_FilteredByRctlAndAddressPairZero) {
    struct Case {
        const char* Name;
        uint32_t Rctl;
        int Kind;  // 0 own address, 1 other unicast, 2 multicast, 3 broadcast
        bool Crc;
        bool Kept;
    };
    const Case cases[] = {
        {"own address", kRctlEnable, 0, false, true},
        {"receiver off", 0, 0, false, false},
        {"other station", kRctlEnable, 1, false, false},
        {"other station, promiscuous", kRctlEnable | kRctlUnicast, 1, false, true},
        {"multicast", kRctlEnable, 2, false, false},
        {"multicast, promiscuous", kRctlEnable | kRctlMulticast, 2, false, true},
        {"broadcast", kRctlEnable, 3, false, false},
        {"broadcast accepted", kRctlEnable | kRctlBroadcast, 3, false, true},
        {"bad CRC", kRctlEnable, 0, true, false},
        {"bad CRC stored", kRctlEnable | kRctlStoreBad, 0, true, true},
    };
    for (const Case& c : cases) {
        Start("");
        Program(c.Rctl | kRctlStripCrc);
        // Each case starts from the adapter's own address and alters it as little as possible.
        // Flipping the lowest bit of the last byte gives another unicast station, and a first byte
        // of 0x01 sets the group bit that marks multicast.
        std::vector<uint8_t> frame = Mine();
        if (c.Kind == 1) frame[5] ^= 1;
        if (c.Kind == 2) frame[0] = 0x01;
        if (c.Kind == 3) std::fill(frame.begin(), frame.begin() + 6, 0xFF);
        Inject(frame, c.Crc);
        EXPECT_EQ(Read(0x2810), c.Kept ? 1u : 0u) << c.Name;
        // A bad check sequence is counted whether or not the frame is stored.
        EXPECT_EQ(Read(0x4000), c.Crc ? 1u : 0u) << c.Name;
        if (c.Kept) {
            EXPECT_EQ(Rx(0).Errors, c.Crc ? 1 : 0) << c.Name;
        }
        // The broadcast and multicast counters count accepted frames only, so the filtered cases
        // must leave them at 0.
        EXPECT_EQ(Read(0x4078), c.Kept && c.Kind == 3 ? 1u : 0u) << c.Name;
        EXPECT_EQ(Read(0x407C), c.Kept && c.Kind == 2 ? 1u : 0u) << c.Name;
    }
    // Pair 0 without its valid bit matches nothing.
    Start("");
    Program(kRctlEnable | kRctlStripCrc);
    // The frame is built before the valid bit is cleared, so it still carries the address left in
    // pair 0 and is refused only for the missing bit.
    const std::vector<uint8_t> own = Mine();
    Write(0x5404, Read(0x5404) & 0x7FFFFFFF);
    Inject(own);
    EXPECT_EQ(Read(0x2810), 0u);
}

TEST_F(EmuTambDataTest, Vlan_InsertedOnTransmitAndStrippedInVlanMode) {
    Start("");
    Program(kRctlEnable | kRctlUnicast | kRctlStripCrc | kRctlMacLoop);
    const std::vector<uint8_t> frame = Frame(60);
    // The adapter inserts 81 00 01 23 after the two addresses, at byte 12, which turns 60 bytes
    // into 64.
    Send(0, frame, kEop | kRs | kVle, 0x0123);
    RxDesc d = Rx(0);
    EXPECT_EQ(d.Length, 64) << "tag kept without VLAN mode";
    EXPECT_EQ(d.Status & 0x08, 0);
    const std::vector<uint8_t> got = RxBytes(0, 16);
    EXPECT_EQ(got[12], 0x81);
    EXPECT_EQ(got[13], 0x00);
    EXPECT_EQ(got[14], 0x01);
    EXPECT_EQ(got[15], 0x23);
    // Bit 30 of the control register turns VLAN mode on.
    Write(0x0000, Read(0x0000) | 1u << 30);
    Send(1, frame, kEop | kRs | kVle, 0x0123);
    d = Rx(1);
    EXPECT_EQ(d.Length, 60);
    // Done (0x01), end of packet (0x02) and tag stripped (0x08). The tag has moved from the data
    // to the descriptor, so the buffer matches the original frame again.
    EXPECT_EQ(d.Status, 0x0B);
    EXPECT_EQ(d.Vlan, 0x0123);
    EXPECT_EQ(RxBytes(1, 60), frame);
}

TEST_F(EmuTambDataTest, Loopback_WhereEachModeSendsTheFrame) {
    struct Case {
        const char* Name;
        const char* Device;
        uint32_t Rctl;
        bool PhyLoop;
        bool Back;
    };
    const Case cases[] = {
        {"copper, no link", "0x0A04", 0, false, false},
        {"copper, MAC loopback", "0x0A04", kRctlMacLoop, false, true},
        {"copper, transceiver bits", "0x0A04", kRctlXcvrLoop, false, false},
        {"fibre, transceiver loopback", "0x0A44", kRctlXcvrLoop, false, true},
        {"copper, PHY loopback", "0x0A04", 0, true, true},
        {"copper, loopback plug", "0x0A04", 0, false, true},
    };
    for (const Case& c : cases) {
        // The plug is chosen by the case's name, so renaming that case would also change its
        // wiring.
        const bool plug = std::string(c.Name).find("plug") != std::string::npos;
        Start(plug ? "wire=loopback an_delay_us=0" : "", "", c.Device);
        Program(kRctlEnable | kRctlUnicast | kRctlStripCrc | c.Rctl);
        if (c.PhyLoop) {
            Write(0x0020, 0u << 16 | 1u << 21 | 0x04000000u | 0x4140);  // loopback, 1000 Mb/s full
            // Gives the PHY virtual time to bring its loopback up before the frame is sent.
            H().SleepMicroseconds(1000);
        }
        Send(0, Frame(60));
        H().SleepMicroseconds(100);
        EXPECT_EQ(Read(0x2810), c.Back ? 1u : 0u) << c.Name;
        // The sent counter agrees with the arrivals: without a link or a loopback, the frame is
        // not counted as sent either.
        EXPECT_EQ(Read(0x40D4), c.Back ? 1u : 0u) << c.Name << ": sent";
    }
}

TEST_F(EmuTambDataTest, Cable_FrameReachesTheFarEndAndASpinningHeadPollMovesTheClock) {
    // A 50 ms cable: a loop spinning on the head without a delay gets there through idle polls.
    Start("wire=0:7:0.1 cable_delay_ns=50000000 link_up_delay_us=0 an_delay_us=0",
          "link_up_delay_us=0 an_delay_us=0");
    Program(kRctlEnable | kRctlUnicast | kRctlStripCrc, 0);
    Program(kRctlEnable | kRctlUnicast | kRctlStripCrc, 1);
    H().SleepMicroseconds(1000);
    ASSERT_EQ(Read(0x0008) & 2, 2u) << "link";
    const std::vector<uint8_t> frame = Frame(1000);
    Send(0, frame);
    int polls = 0;
    // Taken after the send, so the difference below covers the polling loop alone.
    const uint64_t sent_ns = H().NowNanoseconds();
    while (Read(0x2810, 1) == 0 && polls < 1000) ++polls;
    // The limit of 1000 polls only keeps a failing test from spinning forever. Passing takes under
    // 20 polls for 50 ms, so an idle read has to move virtual time by roughly 2.5 ms or more on
    // average.
    EXPECT_EQ(Read(0x2810, 1), 1u);
    EXPECT_LT(polls, 20);
    EXPECT_GE(H().NowNanoseconds() - sent_ns, 50'000'000u);
    EXPECT_EQ(RxBytes(0, 1000, 1), frame);
    EXPECT_EQ(Read(0x2810, 0), 0u) << "nothing back to the sender";
}

TEST_F(EmuTambDataTest, Rimba_FibrePartnerFramesCarryOneExtraByte) {
    Start("media=fibre mac_type=2", "", "0x0A02");
    Program(kRctlEnable | kRctlUnicast | kRctlStripCrc);
    // Injected frames come from the partner's side, so this one arrives as 61 bytes; the loopback
    // below stays inside the adapter and keeps 60.
    Inject(Frame(60));
    EXPECT_EQ(Rx(0).Length, 61);
    Write(kRctl, kRctlEnable | kRctlUnicast | kRctlStripCrc | kRctlMacLoop);
    Send(0, Frame(60));
    EXPECT_EQ(Rx(1).Length, 60) << "a looped frame does not";
}

TEST_F(EmuTambDataTest, Counters_SetNearTheirWrapCarryIntoTheHighHalf) {
    Start("");
    Program(kRctlEnable | kRctlUnicast | kRctlStripCrc | kRctlMacLoop);
    // The octet counter spans two registers. 0xFFFFFFF0 + 64 = 0x100000030, which leaves 0x30 in
    // the low half and carries 1 into the high half.
    Write(0x4088, 0xFFFFFFF0);
    Write(0x40D0, 0xFFFFFFFF);
    Send(0, Frame(60));
    EXPECT_EQ(Read(0x4088), 0x30u);
    EXPECT_EQ(Read(0x408C), 1u);
    EXPECT_EQ(Read(0x40D0), 0u) << "a 32-bit counter wraps";
}

TEST_F(EmuTambDataTest, Counters_SizeBinsBothWays) {
    struct Case {
        size_t Bytes;  // without the check sequence
        uint32_t Bin;
    };
    // The bin follows the size with the check sequence: these frames count as 64, 65, 204, 404,
    // 1004 and 1518 bytes. 60 and 61 therefore lie on either side of the first boundary.
    for (const Case c : {Case{60, 0}, Case{61, 1}, Case{200, 2}, Case{400, 3}, Case{1000, 4}, Case{1514, 5}}) {
        Start("");
        Program(kRctlEnable | kRctlUnicast | kRctlStripCrc | kRctlMacLoop);
        Send(0, Frame(c.Bytes));
        // All six bins are read in both directions, so a frame counted twice or in a neighbouring
        // bin fails as well.
        for (uint32_t bin = 0; bin < 6; ++bin) {
            EXPECT_EQ(Read(0x405C + 4 * bin), bin == c.Bin ? 1u : 0u) << c.Bytes << " rx bin " << bin;
            EXPECT_EQ(Read(0x40D8 + 4 * bin), bin == c.Bin ? 1u : 0u) << c.Bytes << " tx bin " << bin;
        }
    }
}

TEST_F(EmuTambDataTest, Icr_LinkChangeSetsBit2) {
    Start("wire=loopback");
    EXPECT_EQ(Read(0x00C0) & 4, 0u) << "still negotiating";
    H().SleepMicroseconds(400'000);
    EXPECT_EQ(Read(0x00C0) & 4, 4u) << "link came up";
    EXPECT_EQ(Read(0x00C0) & 4, 0u) << "cleared by reading";
    // No time passes after unplugging, so the loss of link must show at the very next read.
    H().Component<EmuWire>().Unplug(*M().Link->Port);
    EXPECT_EQ(Read(0x00C0) & 4, 4u) << "link went down";
    // Down and up again between two looks.
    Start("wire=loopback link_flop=down:1 link_flop_us=100000");  // up, down, up 100 ms apart
    H().SleepMicroseconds(350'000);
    EXPECT_EQ(Read(0x00C0) & 4, 4u);
    H().SleepMicroseconds(250'000);
    // Comparing only the present link state with the last one seen would miss this; the cause must
    // reflect changes that happened between the looks.
    EXPECT_EQ(Read(0x00C0) & 4, 4u) << "up at both looks, down in between";
    // A look that finds no new change must not raise the cause again.
    Write(0x2818, 0);  // any data-path access looks
    EXPECT_EQ(Read(0x00C0) & 4, 0u) << "nothing since";
}

}  // namespace

}  // namespace emutambdata_test

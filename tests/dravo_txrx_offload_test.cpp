// The 10G module's offload modes on an opened Tovik function: each offload switched on and off with
// its register effects, the refusals (link security with IPsec, nothing changed, modes whose set-up
// the module does not carry), the 5-tuple filters from the handle's configuration, the offload fields
// of the transmit descriptors, and segmented and checksummed frames coming back through MAC loopback,
// checked by the independent frame checker, with congestion tags, FC CRCs, tunnel checksums and IPsec.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_txrx.h"
#include "../adapters/module3/dravo_txrx_offload.h"
#include "devices/dravo/dravodata.h"
#include "devices/dravo/dravomodel.h"
#include "kop.h"
#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopgeneric.h"
#include "kopstatus.h"
#include "koptime.h"
#include "support/dravomodule.h"
#include "support/framecheck.h"
#include "support/loglines.h"
#include "support/testhost.h"

namespace dravo_txrx_offload_test {

// The MAC control register also carries bits that the offload set-up writes, so the loopback bit
// is added to its value rather than written alone.
constexpr uint32_t kMacControl = 0x04240, kMacLoopback = 1u << 15;

// An Ethernet II, IPv4 (20 bytes, no checksum) and TCP (20 bytes) or UDP frame with `payload` bytes.
std::vector<uint8_t> Ipv4Frame(uint8_t protocol, size_t payload) {
    // The transport header length: 20 for TCP, 12 for the SCTP common header and 8 for the rest.
    // That covers UDP and also ESP, whose SPI and sequence number take 8 bytes.
    const size_t l4 = protocol == 6 ? 20 : protocol == 132 ? 12 : 8;
    // The buffer starts out zeroed and the checksum fields are never filled. That is why a frame
    // from here fails the checker until the adapter has completed it.
    std::vector<uint8_t> f(14 + 20 + l4 + payload);
    const uint8_t addresses[12] = {0x00, 0xA0, 0xC9, 0xBB, 0xDD, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(f.data(), addresses, sizeof(addresses));
    f[12] = 0x08;
    f[14] = 0x45;
    const size_t total = 20 + l4 + payload;
    f[16] = static_cast<uint8_t>(total >> 8);
    f[17] = static_cast<uint8_t>(total);
    // Identification 0x1200, from which the segments of a cut frame count up.
    f[18] = 0x12;
    f[22] = 64;
    f[23] = protocol;
    const uint8_t ips[8] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(&f[26], ips, sizeof(ips));
    // Source port 0x1388 and destination port 0x0050 sit at the same place in TCP, UDP and SCTP
    // headers. The ESP test overwrites these bytes.
    f[34] = 0x13;
    f[35] = 0x88;
    f[36] = 0x00;
    f[37] = 0x50;
    if (protocol == 6) {
        f[41] = 0x01;     // sequence 1
        f[46] = 0x50;     // data offset 5
        f[47] = 0x18;     // ACK, PSH
        f[49] = 0xFF;     // window
    } else if (protocol == 17) {
        // The UDP length includes its own 8-byte header.
        f[38] = static_cast<uint8_t>((8 + payload) >> 8);
        f[39] = static_cast<uint8_t>(8 + payload);
    } else {
        f[41] = 0x07;  // verification tag
    }
    // The pattern runs through all 256 byte values before it repeats.
    for (size_t i = 0; i < payload; ++i) f[14 + 20 + l4 + i] = static_cast<uint8_t>(i * 7 + 1);
    return f;
}

// Register tests need only Open and Reg. Frame tests take OpenLooped, switch the offloads on,
// describe the frame's headers with Geometry, send it on queue 0 and collect what comes back from
// the same queue.
class DravoTxrxOffloadTest : public DravoModuleTest {
protected:
    void Open(uint16_t device = kDravoTovikDevice) {
        ASSERT_EQ(OpenModule({.Device = device, .InitFlags = KOP_INIT_TXRX | KOP_INIT_EEPROM}), KOP_SUCCESS);
    }
    // Started, both units on, MAC loopback, advanced descriptors both ways.
    void OpenLooped() {
        ASSERT_NO_FATAL_FAILURE(Open());
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        ASSERT_EQ(KopSetTransmitUnit(Handle, 1), KOP_SUCCESS);
        ASSERT_EQ(KopSetReceiveUnit(Handle, 1), KOP_SUCCESS);
        // Read, add the bit and write back, so the other settings of the register stay. Without
        // loopback no sent frame would return to the receive queue.
        KopWriteMacRegister32(Handle, kMacControl, Reg(kMacControl) | kMacLoopback);
        ASSERT_EQ(KopSetRxDescriptorType(Handle, 1), KOP_SUCCESS);
        // Offload fields exist only in advanced descriptors; on a legacy queue their set-up
        // answers KOP_NOT_IMPLEMENTED.
        ASSERT_EQ(KopSetTxDescriptorType(Handle, 1), KOP_SUCCESS);
        // The same size as the receive buffer in ReceiveAll.
        Handle->MaxPacketSize = 16384;
    }
    uint32_t Reg(uint32_t offset) { return Model().Peek(offset); }
    // The frame geometry the frame builder leaves in the handle.
    void Geometry(uint16_t flags, uint16_t l4_kind, uint16_t l4_length, uint32_t mss = 0, uint16_t payload = 0) {
        KOP_TX_OFFLOAD_CONTEXT& c = Handle->TxOffloadContext;
        // Wipes the whole context so nothing remains from an earlier frame. Values such as the
        // tunnel lengths or the IPsec command must therefore be set after this call, not before.
        c = {};
        c.HeaderFlags = flags;
        c.L2Length = 14;
        c.L3Length = 20;
        c.IsIpv4 = 1;
        c.L4Length = l4_length;
        c.L4Kind = l4_kind;
        c.TcpSegmentSize = mss;
        c.PayloadLength = payload;
    }
    uint32_t Send(const std::vector<uint8_t>& frame) {
        return KopTransmitDataOnQueue(Handle, 0, const_cast<uint8_t*>(frame.data()), static_cast<uint32_t>(frame.size()),
                                      nullptr);
    }
    // Sends the frame and checks the one frame that comes back (the result holds an error when the send
    // fails or not exactly one frame returns); `back` takes that frame.
    framecheck::Result LoopOne(const std::vector<uint8_t>& frame, const framecheck::Options& options = {},
                               std::vector<uint8_t>* back = nullptr) {
        // Carries the failure text back, so that a test sees a failed send as an ordinary failed
        // check.
        framecheck::Result none;
        if (Send(frame) != KOP_SUCCESS) {
            none.Errors.push_back("send failed");
            return none;
        }
        const std::vector<std::vector<uint8_t>> got = ReceiveAll();
        if (got.size() != 1) {
            none.Errors.push_back(std::to_string(got.size()) + " frames came back");
            return none;
        }
        // On the early returns above, back stays as the caller left it, usually empty. A caller
        // must look at the result before indexing into it.
        if (back != nullptr) *back = got[0];
        return framecheck::Check(got[0].data(), got[0].size(), options);
    }
    // Every frame that came back, each polled for a bounded number of virtual microseconds.
    std::vector<std::vector<uint8_t>> ReceiveAll() {
        std::vector<std::vector<uint8_t>> frames;
        for (;;) {
            std::vector<uint8_t> buffer(16384);
            // Starts as unavailable so that the polling loop is entered.
            uint32_t result = KOP_RESOURCE_UNAVAILABLE;
            uint32_t length = 0, status = 0;
            for (int i = 0; i < 200 && result == KOP_RESOURCE_UNAVAILABLE; ++i) {
                // The length goes in as the room in the buffer and comes out as the frame's size,
                // so it is set again before every poll.
                length = static_cast<uint32_t>(buffer.size());
                result = KopReceiveDataOnQueue(Handle, 0, buffer.data(), &length, &status);
                if (result == KOP_RESOURCE_UNAVAILABLE) KopDelayMicroseconds(1);
            }
            // Ends on 200 polls without a frame, about 200 us, but also on any other receive
            // error. Both look to the caller like frames that are missing.
            if (result != KOP_SUCCESS) return frames;
            // Cuts the buffer to the received length, so size() is the frame's size.
            buffer.resize(length);
            frames.push_back(buffer);
        }
    }
};

// ---- offload modes ----

TEST_F(DravoTxrxOffloadTest, EachOffload_OnAndOffWithItsRegisterEffects) {
    // Sarvo offers the CTS and SIA header offloads besides the others.
    ASSERT_NO_FATAL_FAILURE(Open(kDravoSarvoDevice));
    // Only the bits in Mask are compared, so a row says nothing about the rest of the register.
    struct Check {
        uint32_t Offset, Mask, Value;
    };
    // On is checked after the offload is switched on from mode 0, Off after it is dropped again.
    struct Case {
        const char* Name;
        uint32_t Bit;
        std::vector<Check> On, Off;
    };
    // Equal values in On and Off are intended: dropping segmentation or the IPv4 checksum leaves
    // their MAC control bits set, and coalescing leaves 0x80 in 0x00900. The upper half of 0x08B00
    // holds the congestion tag's EtherType 0x8886, and 0x88F7 in 0x05128 is the EtherType of PTP.
    const Case cases[] = {
        {"segmentation", 0x2000, {{kMacControl, 0x401, 0x401}}, {{kMacControl, 0x401, 0x401}}},
        {"IPv4 checksum", 0x1, {{kMacControl, 0x1, 0x1}}, {{kMacControl, 0x1, 0x1}}},
        {"SCTP CRC", 0x200000, {{kMacControl, 0x1, 0x1}}, {}},
        {"coalescing",
         0x20000,
         {{0x00900, 0x80, 0x80},
          {0x0102C, 1, 1},
          {0x12000, 3, 1},
          {kMacControl, 2, 2},
          {0x02100, 0x2000000, 0x2000000},
          {0x05480, 0x110, 0x110}},
         {{0x00900, 0x80, 0x80}}},
        {"congestion tag", 0x80000, {{0x04A90, 0x800000FF, 0xFF}, {0x08B00, 0xFFFF0000, 0x88860000}},
         {{0x04A90, 0x800000FF, 0}}},
        {"time synchronisation",
         0x10000,
         {{0x08C00, 0xFFFFFFFF, 0x10}, {0x05188, 0xFFFFFFFF, 0x10}, {0x05128, 0xFFFFFFFF, 0xC00088F7},
          {0x05120, 0xFFFFFFFF, 0x100}, {0x08C14, 0xFF000000, 0x01000000}},
         {{0x08C00, 0x10, 0}, {0x05188, 0x10, 0}}},
        {"CTS L2", 0x10000000, {{0x05B84, 0xFFFFFFFF, 0x80008909}, {0x05B8C, 0xFFFFFFFF, 0x7FFFFFFF}},
         {{0x05B84, 0xFFFFFFFF, 0x7FFFFFFF}}},
        {"SIA", 0x40000000, {{0x05B04, 0xFFFFFFFF, 0x80000000}}, {{0x05B04, 0xFFFFFFFF, 0x7FFFFFFF}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(KopSetOffloadMode(Handle, c.Bit), KOP_SUCCESS);
        EXPECT_EQ(KopGetOffloadMode(Handle), c.Bit);
        for (const Check& k : c.On) EXPECT_EQ(Reg(k.Offset) & k.Mask, k.Value) << std::hex << k.Offset;
        // The result is kept rather than asserted because it depends on the offload. The mode is 0
        // afterwards in either case, so every row starts from the same state.
        const uint32_t dropped = KopSetOffloadMode(Handle, 0);
        EXPECT_EQ(KopGetOffloadMode(Handle), 0u);
        for (const Check& k : c.Off) EXPECT_EQ(Reg(k.Offset) & k.Mask, k.Value) << std::hex << k.Offset;
        // Dropping an offload without a register set-up changes nothing and says so.
        if (c.Off.empty() || c.Bit == 0x2000 || c.Bit == 0x1) {
            EXPECT_EQ(dropped, KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE);
        }
    }
}

TEST_F(DravoTxrxOffloadTest, WiresecWithIpsec_FailsTheIpsecStepAndNothingChangedIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // Link security and IPsec together. The mode stays 0 after the failure, even though registers
    // have been written by then.
    EXPECT_EQ(KopSetOffloadMode(Handle, 0x4000 | 0x8000), KOP_INITIALIZATION_FAILED);
    EXPECT_EQ(KopGetOffloadMode(Handle), 0u);
    // Link security itself was programmed before the IPsec step failed.
    EXPECT_EQ(Reg(0x08F18), 0x01000000u);
    // The mode is already 0, so there is nothing to change, and that is reported as a refusal
    // rather than a success.
    EXPECT_EQ(_KopDravoSetOffloadMode(Handle, 0), KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE);
}

TEST_F(DravoTxrxOffloadTest, RssAndSteerplan_ThroughTheirOwnSetUp) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(KopSetOffloadMode(Handle, 0x1000000), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x05818) & 0x338000, 0x338000u);
    ASSERT_EQ(KopSetOffloadMode(Handle, 0), KOP_SUCCESS);
    // The whole register must be 0 once the offload is dropped, not only the bits checked above.
    EXPECT_EQ(Reg(0x05818), 0u);
    // Steerplan filters without an entry array: enabling fails, disabling re-initialises the tables.
    KOP_STEERPLAN_FILTER_ENTRY* kept = Handle->SteerplanFilterConfiguration.Entries;
    Handle->SteerplanFilterConfiguration.Entries = nullptr;
    EXPECT_EQ(_KopDravoSetupSteerplanFilters(Handle, 1), KOP_INITIALIZATION_FAILED);
    EXPECT_EQ(_KopDravoSetupSteerplanFilters(Handle, 0), KOP_SUCCESS);
    // The handle gets its own array back, so whatever uses the handle later, closing included,
    // does not meet the null pointer.
    Handle->SteerplanFilterConfiguration.Entries = kept;
}

TEST_F(DravoTxrxOffloadTest, Wiresec_ProgramsTheHandlesSettingsTheSameEachTimeAndNeverLogsAKey) {
    ASSERT_NO_FATAL_FAILURE(Open());
    KOP_WIRESEC_CONFIGURATION& ws = Handle->WiresecConfiguration;
    // The low byte 0xEF must not reach the register: 0x00ABCD is kept and the driver's own 0x22
    // takes its place, giving 0x00ABCD22.
    ws.TransmitControl = 0x00ABCDEF;
    ws.PacketNumberStart = 0x01020304;
    ws.ReceivePortIdentifier = 0x0042;
    const uint8_t key[16] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8,
                             0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0};
    std::memcpy(ws.TransmitKey, key, sizeof(key));
    DebugLogCapture log;
    log.Start(Host->host(), KOP_DEBUG_TRANSMIT_SETUP | KOP_DEBUG_RECEIVE_SETUP | KOP_DEBUG_MAC_WRITES |
                                KOP_DEBUG_DIAGNOSTIC);
    ASSERT_EQ(KopSetOffloadMode(Handle, 0x4000), KOP_SUCCESS);
    const std::vector<std::string> lines = log.Lines(Host->host());
    // Transmit mode 2 and the transmit flag from the defaults, bits 8-31 of the setting.
    EXPECT_EQ(Reg(0x08A04), 0x00ABCD22u);
    // The starting packet number is byte-swapped: 0x01020304 reads back as 0x04030201.
    EXPECT_EQ(Reg(0x08A14), 0x04030201u);
    // The first four key bytes C1 C2 C3 C4 read as one little-endian word. The log is searched for
    // this word in lower and upper case.
    EXPECT_EQ(Reg(0x08A1C), 0xC4C3C2C1u);
    // The port identifier occupies the upper half of the register.
    EXPECT_EQ(Reg(0x08F0C) >> 16, 0x42u);
    EXPECT_EQ(Reg(0x08F04) & 0xFC, 0x88u);  // receive mode 2, second receive flag
    // Both must turn true: they show that the set-up and its register writes were logged, so a
    // missing key means it was left out and not that logging was off.
    bool begun = false, written = false;
    for (const std::string& line : lines) {
        begun |= line.find("Initializing Wiresec configuration settings:") != std::string::npos;
        written |= line.find("0x00008a04") != std::string::npos || line.find("0x08A04") != std::string::npos;
        EXPECT_EQ(line.find("c4c3c2c1"), std::string::npos) << line;
        EXPECT_EQ(line.find("C4C3C2C1"), std::string::npos) << line;
    }
    EXPECT_TRUE(begun);
    EXPECT_TRUE(written);
    ASSERT_EQ(KopSetOffloadMode(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Reg(0x08A04) & 3, 0u);
    EXPECT_EQ(Reg(0x08F04) & 0xC, 0u);
    ASSERT_EQ(KopSetOffloadMode(Handle, 0x4000), KOP_SUCCESS);
    // The same value as the first time, so dropping the offload loses none of the settings.
    EXPECT_EQ(Reg(0x08A04), 0x00ABCD22u);
    // The handle still holds the value it was given. The computed one is not written back, or a
    // second set-up would start from different settings.
    EXPECT_EQ(ws.TransmitControl, 0x00ABCDEFu);
}

TEST_F(DravoTxrxOffloadTest, TupleFilters_FromTheHandlesEntriesAcrossTheReset) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // Marks the source address registers of the first three filters, so it can be told afterwards
    // whether each was programmed, reset or left alone.
    for (uint32_t i = 0; i < 3; ++i) KopWriteMacRegister32(Handle, 0x0E000 + 4 * i, 0x11110000 + i);
    KOP_TUPLE_FILTER_ENTRY entries[3] = {};
    // Only this entry is complete. Its values differ from field to field, so each can be found
    // again in the registers checked below.
    entries[0] = {.SourceAddress = 0x0A000001, .DestinationAddress = 0x0A000002, .SourcePort = 0x1388,
                  .DestinationPort = 0x0050, .Kind = 1, .Queue = 5, .Mask = 0x1F, .Priority = 3, .Enable = 1};
    entries[1] = {.DestinationAddress = 0x0A000009, .Queue = 6};  // no source address: left as it is
    entries[2] = {.SourceAddress = 0x0A000003, .Remove = 1};
    KOP_TUPLE_FILTER_CONFIGURATION configuration{};
    configuration.Entries = entries;
    ASSERT_EQ(KopSetTupleFilterConfiguration(Handle, &configuration, 0), KOP_SUCCESS);
    // Keeps the copy below inside the handle's array, which must have room for the three entries.
    ASSERT_GE(Handle->TupleFilterEntryCount, 3u);
    std::memcpy(Handle->TupleFilterConfiguration.Entries, entries, sizeof(entries));
    ASSERT_EQ(KopSetOffloadMode(Handle, 0x40000), KOP_SUCCESS);
    // Addresses are stored in network byte order: 0x0A000001 becomes 0x0100000A.
    EXPECT_EQ(Reg(0x0E000), 0x0100000Au);
    EXPECT_EQ(Reg(0x0E200), 0x0200000Au);
    // Each port is byte-swapped: the source 0x1388 is 0x8813 in the low half and the destination
    // 0x0050 is 0x5000 in the high half.
    EXPECT_EQ(Reg(0x0E400), 0x50008813u);
    // Kind in the lowest bits, priority 3 from bit 2, the mask from bit 25 and the two top bits
    // set: 0xFE00000D in all.
    EXPECT_EQ(Reg(0x0E600), 1u | 3u << 2 | 0x1Fu << 25 | 0xC0000000u);
    // The queue has seven bits, from bit 21 on.
    EXPECT_EQ(Reg(0x0E800) >> 21 & 0x7F, 5u);
    // The adapter reset between the two set-ups returned the untouched filter to its power-on value.
    EXPECT_EQ(Reg(0x0E004), 0u);
    EXPECT_EQ(Reg(0x0E008), 0u);
    ASSERT_EQ(KopSetOffloadMode(Handle, 0), KOP_SUCCESS);
    // Dropping the offload clears the programmed filter as well.
    EXPECT_EQ(Reg(0x0E000), 0u);
    EXPECT_EQ(Reg(0x0E600), 0u);
}

// ---- transmit descriptors ----

TEST_F(DravoTxrxOffloadTest, Descriptors_OffloadFieldsByEnabledOffloadAndHeaders) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(KopSetTxDescriptorType(Handle, 1), KOP_SUCCESS);
    Handle->WiresecConfiguration.TransmitMode = 2;
    // One row is one call: the enabled mode and header flags going in, then the status, whether a
    // context descriptor is needed, and the words of both descriptors coming out.
    struct Case {
        const char* Name;
        uint32_t Mode;
        uint16_t Flags;
        uint32_t Status;
        uint8_t NeedContext;
        uint32_t Data2, Data3;
        uint32_t Context[4];
    };
    // The header lengths of Geometry packed into one word: the IP length 20 in the low bits and
    // the Ethernet length 14 from bit 9, 0x1C14 together.
    const uint32_t lengths = 20 | 14 << 9;
    // Segmentation puts the segment size 1460 and the TCP header length 20 into the last context
    // word and the payload length 1000 into the last data word. The tunnel row turns 44 and 20
    // into 0x2C140000. The FCoE row reads the flags word 128 as a length and uses 128 - 8 = 120.
    // The row without a matching header asks for TCP checksums on a UDP frame and leaves all words
    // at 0.
    const Case cases[] = {
        {"segmentation with IPv4 checksum", 0x2001, 0x11, 0, 1, 0x82000000, 0x300 | 1000u << 14,
         {lengths, 0, 0x20200C00, 1460u << 16 | 20u << 8}},
        {"TCP checksum", 0x4, 0x11, 0, 1, 0x02000000, 0x200, {lengths, 0, 0x20200C00, 0}},
        {"SCTP CRC with IPv4", 0x200001, 0x31, 0, 1, 0x02000000, 0x300, {lengths, 0, 0x20201400, 0}},
        {"no matching header", 0x4, 0x21, KOP_NOT_IMPLEMENTED, 1, 0, 0, {0, 0, 0, 0}},
        {"time stamp", 0x10000, 0x11, 0, 0, 1u << 19, 0, {0, 0, 0, 0}},
        {"link security", 0x4000, 0x11, 0, 0, 1u << 18, 0, {0, 0, 0, 0}},
        {"congestion tag", 0x80000, 0x11, 0, 1, 0, 0x80, {0, 0, 0x20200000, 0}},
        {"tunnel marks", 0x4, 0x1811, 0, 1, 0x02030000, 0x200, {lengths, 0x2C140000, 0x20200C00, 0}},
        {"FCoE", 0x800000, 128, 0, 1, 0x23300000 | 1000u, 120u << 14 | 0x80, {120 | 0x3800, 0x5400, 0x20208000, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Geometry(c.Flags, 1, 20, 1460, 1000);
        // Set for every row but used only where the flags contain the tunnel marks; the other rows
        // expect 0 in that context word or a value without them.
        Handle->TxOffloadContext.FirstIpv4Length = 20;
        Handle->TxOffloadContext.TunnelLength = 44;
        // Written straight into the handle: only the descriptor words are of interest, so the
        // register set-up of each mode is skipped.
        Handle->OffloadMode = c.Mode;
        uint32_t data[4] = {}, context[4] = {};
        // A value the function never returns, so the rows without a context descriptor prove that
        // 0 is written and not merely left.
        uint8_t need = 0xAA;
        EXPECT_EQ(_KopDravoSetupOffloadInDescriptors(Handle, 0, data, context, &need), c.Status);
        EXPECT_EQ(need, c.NeedContext);
        EXPECT_EQ(data[2], c.Data2);
        EXPECT_EQ(data[3], c.Data3);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(context[i], c.Context[i]) << i;
    }
    // No set-up ran for the modes written above, so the handle goes back to the mode the hardware
    // is really in.
    Handle->OffloadMode = 0;
}

TEST_F(DravoTxrxOffloadTest, Descriptors_IpsecTakesTheCurrentAssociationAndLegacyQueuesAreRefused) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(KopSetTxDescriptorType(Handle, 1), KOP_SUCCESS);
    ASSERT_NE(Handle->IpsecSaTable.Entries, nullptr);
    Handle->IpsecSaTable.Entries[3].Mode = 2;
    KOP_IPSEC_SA sa{};
    // Entry 3 becomes the current association. Being different from 0, its index can be told from
    // a context word that was never filled.
    ASSERT_EQ(_KopSetCurrentIpSecSa(Handle, 3, &sa), KOP_SUCCESS);
    Geometry(0x11, 1, 20);
    // Placed after Geometry, which would have cleared it.
    reinterpret_cast<uint8_t*>(&Handle->TxOffloadContext)[KOP_DRAVO_CONTEXT_IPSEC_COMMAND] = 0x12;
    Handle->OffloadMode = 0x8000;
    uint32_t data[4] = {}, context[4] = {};
    uint8_t need = 0;
    EXPECT_EQ(_KopDravoSetupOffloadInDescriptors(Handle, 0, data, context, &need), KOP_SUCCESS);
    EXPECT_EQ(data[3], 1u << 10);
    // The second context word carries the association's index.
    EXPECT_EQ(context[1], 3u);
    // The command byte 0x12 is merged into the low bits of the word that TCP over IPv4 also gets
    // without IPsec.
    EXPECT_EQ(context[2], 0x20200C00u | 0x12 | 3u << 13);
    // Without room for a context descriptor the IPsec fields have nowhere to go, and the call
    // returns 1.
    EXPECT_EQ(_KopDravoSetupOffloadInDescriptors(Handle, 0, data, nullptr, &need), 1u);
    ASSERT_EQ(KopSetTxDescriptorType(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(_KopDravoSetupOffloadInDescriptors(Handle, 0, data, context, &need), KOP_NOT_IMPLEMENTED);
    Handle->OffloadMode = 0;
}

// ---- frames on the wire ----

TEST_F(DravoTxrxOffloadTest, Segmentation_CutsATcpFrameIntoCheckedSegments) {
    ASSERT_NO_FATAL_FAILURE(OpenLooped());
    ASSERT_EQ(KopSetOffloadMode(Handle, 0x2000 | 0x1 | 0x4), KOP_SUCCESS);
    const std::vector<uint8_t> frame = Ipv4Frame(6, 1000);
    // 1000 bytes at 400 per segment give 400, 400 and 200.
    Geometry(0x11, 1, 20, 400, 1000);
    ASSERT_EQ(Send(frame), KOP_SUCCESS);
    const std::vector<std::vector<uint8_t>> got = ReceiveAll();
    ASSERT_EQ(got.size(), 3u);
    const size_t sizes[] = {400, 400, 200};
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        const framecheck::Result r = framecheck::Check(got[i].data(), got[i].size());
        EXPECT_TRUE(r.Ok()) << r.ErrorText();
        EXPECT_EQ(r.Chain(), "ETH IPV4 TCP");
        // Each segment's sequence number moves on by the bytes sent before it: 1, 401, 801.
        EXPECT_EQ(r.TcpSequence, 1 + 400 * i);
        // The 54 bytes are the Ethernet, IPv4 and TCP headers (14 + 20 + 20), repeated in front of
        // every segment.
        EXPECT_EQ(got[i].size(), 54 + sizes[i]);
        // The identification goes up by one per segment: 0x1200, 0x1201, 0x1202.
        EXPECT_EQ(r.Ipv4Identification, 0x1200 + i);
    }
}

TEST_F(DravoTxrxOffloadTest, Checksums_TcpUdpAndSctpFramesLeaveWithTheirChecksums) {
    ASSERT_NO_FATAL_FAILURE(OpenLooped());
    ASSERT_EQ(KopSetOffloadMode(Handle, 0x1 | 0x4 | 0x8 | 0x200000), KOP_SUCCESS);
    struct Case {
        uint8_t Protocol;
        uint16_t Flags, Kind, Length;
        const char* Chain;
    };
    const Case cases[] = {{6, 0x11, 1, 20, "ETH IPV4 TCP"}, {17, 0x21, 0, 8, "ETH IPV4 UDP"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Chain);
        // An odd payload length, so the checksum has to deal with a last byte that has no partner
        // in its 16-bit word.
        const std::vector<uint8_t> frame = Ipv4Frame(c.Protocol, 101);
        // The frame must fail before it is sent; only then does a pass afterwards show that the
        // adapter filled the checksums.
        EXPECT_FALSE(framecheck::Check(frame.data(), frame.size()).Ok());
        Geometry(c.Flags, c.Kind, c.Length);
        // The byte after the IPsec command is scratch for one send: an offloaded send starts it at 0.
        uint8_t& scratch = reinterpret_cast<uint8_t*>(&Handle->TxOffloadContext)[KOP_DRAVO_CONTEXT_IPSEC_COMMAND + 1];
        // Set after Geometry, which clears the context, so the 0 found after the send comes from
        // the send.
        scratch = 1;
        ASSERT_EQ(Send(frame), KOP_SUCCESS);
        EXPECT_EQ(scratch, 0);
        const std::vector<std::vector<uint8_t>> got = ReceiveAll();
        ASSERT_EQ(got.size(), 1u);
        const framecheck::Result r = framecheck::Check(got[0].data(), got[0].size());
        EXPECT_TRUE(r.Ok()) << r.ErrorText();
        EXPECT_EQ(r.Chain(), c.Chain);
    }
    // SCTP: the CRC-32C goes in with the IPv4 header checksum.
    std::vector<uint8_t> sctp = Ipv4Frame(132, 16);
    const uint8_t chunk[4] = {0, 3, 0, 16};  // a DATA chunk of 16 bytes
    // Offset 46 is 14 + 20 + 12, right behind the SCTP common header.
    std::memcpy(&sctp[46], chunk, sizeof(chunk));
    Geometry(0x31, 2, 12);
    ASSERT_EQ(Send(sctp), KOP_SUCCESS);
    const std::vector<std::vector<uint8_t>> got = ReceiveAll();
    ASSERT_EQ(got.size(), 1u);
    const framecheck::Result r = framecheck::Check(got[0].data(), got[0].size());
    EXPECT_TRUE(r.Ok()) << r.ErrorText();
    EXPECT_NE(r.SctpChecksum, 0u);
}

// The congestion tag goes in behind the addresses while its offload is on (EtherType 0x8886, the
// queue as flow), and not once it is off.
TEST_F(DravoTxrxOffloadTest, CongestionTag_InsertedWhileItsOffloadIsOn) {
    ASSERT_NO_FATAL_FAILURE(OpenLooped());
    framecheck::Options tagged;
    // The checker knows the tag type in both rounds, so a tag that was still inserted in the
    // second one would show up in the chain.
    tagged.Tags = {{0x8886, 1}};
    // The second round goes directly from the first mode to one without the tag bit, so the tag
    // must disappear while the checksum offloads stay on.
    const struct {
        uint32_t Mode;
        const char* Chain;
    } cases[] = {{0x80000 | 0x1 | 0x4, "ETH TAG IPV4 TCP"}, {0x1 | 0x4, "ETH IPV4 TCP"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Chain);
        ASSERT_EQ(KopSetOffloadMode(Handle, c.Mode), KOP_SUCCESS);
        Geometry(0x11, 1, 20);
        std::vector<uint8_t> back;
        const framecheck::Result r = LoopOne(Ipv4Frame(6, 60), tagged, &back);
        EXPECT_TRUE(r.Ok()) << r.ErrorText();
        EXPECT_EQ(r.Chain(), c.Chain);
        // Bytes are compared only when the tag was found. After a failed loop back is empty, and
        // its offsets would lie outside it.
        if (r.Layers.size() > 1 && r.Layers[1].Name == "TAG") {
            // The tag sits behind the two addresses: its type 0x8886 and then flow 0, as Send uses
            // queue 0.
            EXPECT_EQ(std::vector<uint8_t>(back.begin() + 12, back.begin() + 16),
                      (std::vector<uint8_t>{0x88, 0x86, 0x00, 0x00}));
        }
    }
}

// An FCoE frame: Ethernet, FCoE header (version 0, SOF), FC header, data and the trailer that the
// FC CRC offload fills.
TEST_F(DravoTxrxOffloadTest, Fcoe_FrameLeavesWithItsFcCrc) {
    ASSERT_NO_FATAL_FAILURE(OpenLooped());
    ASSERT_EQ(KopSetOffloadMode(Handle, 0x800000), KOP_SUCCESS);
    // Ethernet 14, FCoE header 14, FC header 24, data 64 and trailer 8, together 124 bytes.
    std::vector<uint8_t> frame(14 + 14 + 24 + 64 + 8);
    const uint8_t addresses[12] = {0x0E, 0xFC, 0x00, 0x01, 0x02, 0x03, 0x00, 0xA0, 0xC9, 0x11, 0x22, 0x33};
    std::memcpy(frame.data(), addresses, sizeof(addresses));
    frame[12] = 0x89;
    frame[13] = 0x06;
    frame[27] = 0x2E;  // SOFi3
    // Fills the FC header and the data but stops before the 8-byte trailer, whose first four bytes
    // stay 0 for the CRC.
    for (size_t i = 28; i < frame.size() - 8; ++i) frame[i] = static_cast<uint8_t>(i * 13 + 5);
    frame[frame.size() - 4] = 0x42;  // EOFt
    EXPECT_FALSE(framecheck::Check(frame.data(), frame.size()).Ok());
    Geometry(static_cast<uint16_t>(frame.size() - 14), 0, 0);  // an FCoE frame's first word is its length
    std::vector<uint8_t> back;
    const framecheck::Result r = LoopOne(frame, {}, &back);
    EXPECT_TRUE(r.Ok()) << r.ErrorText();
    EXPECT_EQ(r.Chain(), "ETH FCOE");
    // The length is unchanged: the CRC goes into the room left for it and is not appended.
    EXPECT_EQ(back.size(), frame.size());
}

// A VXLAN frame whose outer IPv4 and inner IPv4 and TCP checksums are all left to the adapter: the
// tunnel marks place the inner headers behind the outer IP (20) and tunnel (30) headers.
TEST_F(DravoTxrxOffloadTest, TunnelMarks_FillTheOuterAndInnerChecksums) {
    ASSERT_NO_FATAL_FAILURE(OpenLooped());
    ASSERT_EQ(KopSetOffloadMode(Handle, 0x1 | 0x4), KOP_SUCCESS);
    const std::vector<uint8_t> inner = Ipv4Frame(6, 50);
    // The outer headers only: Ethernet 14, IPv4 20, UDP 8 and VXLAN 8. The inner frame, with an
    // Ethernet header of its own, is appended further down.
    std::vector<uint8_t> frame(14 + 20 + 8 + 8);
    std::memcpy(frame.data(), inner.data(), 14);
    frame[14] = 0x45;
    // The outer IPv4 length leaves out the outer Ethernet header. The inner frame has 104 bytes,
    // so it is 140, and the UDP length below is 120.
    const size_t total = 20 + 8 + 8 + inner.size();
    frame[16] = static_cast<uint8_t>(total >> 8);
    frame[17] = static_cast<uint8_t>(total);
    frame[22] = 64;
    frame[23] = 17;
    const uint8_t ips[8] = {192, 168, 0, 1, 192, 168, 0, 2};
    std::memcpy(&frame[26], ips, sizeof(ips));
    frame[36] = 0x12;  // UDP destination port 4789
    frame[37] = 0xB5;
    // The UDP checksum behind this length stays 0, which over IPv4 means that none is given.
    frame[38] = static_cast<uint8_t>((total - 20) >> 8);
    frame[39] = static_cast<uint8_t>(total - 20);
    frame[42] = 0x08;  // VXLAN I flag
    frame.insert(frame.end(), inner.begin(), inner.end());
    EXPECT_FALSE(framecheck::Check(frame.data(), frame.size()).Ok());
    Geometry(0x1811, 1, 20);
    Handle->TxOffloadContext.FirstIpv4Length = 20;
    // The tunnel part is UDP 8, VXLAN 8 and the inner Ethernet header 14. Together with the outer
    // IPv4 length of 20 it leads to the inner IPv4 header.
    Handle->TxOffloadContext.TunnelLength = 30;
    const framecheck::Result r = LoopOne(frame);
    EXPECT_TRUE(r.Ok()) << r.ErrorText();
    EXPECT_EQ(r.Chain(), "ETH IPV4 UDP VXLAN ETH IPV4 TCP");
}

// An ESP packet goes out under the current SA: the model counts it against the SA of the context,
// and the frame leaves whole with its IPv4 checksum.
TEST_F(DravoTxrxOffloadTest, Ipsec_PacketLeavesUnderTheCurrentAssociation) {
    ASSERT_NO_FATAL_FAILURE(OpenLooped());
    ASSERT_EQ(KopSetOffloadMode(Handle, 0x8000 | 0x1), KOP_SUCCESS);
    ASSERT_NE(Handle->IpsecSaTable.Entries, nullptr);
    // Only this slot is filled in, directly in the handle. As its index is not 0, the check at the
    // end can tell it from a default.
    Handle->IpsecSaTable.Entries[3].Mode = 1;
    KOP_IPSEC_SA sa{};
    ASSERT_EQ(_KopSetCurrentIpSecSa(Handle, 3, &sa), KOP_SUCCESS);
    // Protocol 50 takes the 8-byte branch of the builder, which leaves exactly the room for the
    // SPI and the sequence number written over it below.
    std::vector<uint8_t> frame = Ipv4Frame(50, 40);
    const uint8_t esp[8] = {0x00, 0x00, 0x12, 0x34, 0x00, 0x00, 0x00, 0x01};  // SPI 0x1234, sequence 1
    std::memcpy(&frame[34], esp, sizeof(esp));
    // Only the IPv4 flag is given and no transport header, so no TCP or UDP checksum is asked for.
    Geometry(0x01, 0, 0);
    const framecheck::Result r = LoopOne(frame);
    EXPECT_TRUE(r.Ok()) << r.ErrorText();
    EXPECT_EQ(r.Chain(), "ETH IPV4 ESP");
    EXPECT_EQ(r.EspSpi, 0x1234u);
    // Exactly one packet was counted, and under the association chosen above.
    EXPECT_EQ(Model().Data->TxIpsecPackets, 1u);
    EXPECT_EQ(Model().Data->TxIpsecLastSa, 3u);
}

}  // namespace dravo_txrx_offload_test

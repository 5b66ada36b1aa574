// The gigabit module's transmit offloads on the emulated ports opened with transmit and receive: the
// offload switches, the data and context descriptors of the extended (MAC ids 20-62) and advanced
// (63 and above) kinds, and frames sent with offloads coming back in MAC loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../adapters/module0/tamb_i.h"
#include "../adapters/module0/tamb_txrx.h"
#include "../adapters/module0/tamb_txrx_offload.h"
#include "kopdevice.h"
#include "kopgeneric.h"
#include "support/framecheck.h"
#include "support/loglines.h"
#include "support/tambadapter.h"
#include "support/testhost.h"

namespace tambtxoffload_test {

namespace {

constexpr uint32_t kRctl = 0x100, kTctl = 0x400, kRxcsum = 0x5000, kTdt = 0x3818;
constexpr const char* kExtended = "0x0A10";  // MAC id 31
constexpr const char* kBrindo = "0x0A1F";    // MAC id 63
constexpr const char* kZaltu = "0x0A20";     // MAC id 64
constexpr const char* kPondo = "0x0A22";     // MAC id 67
constexpr size_t kHeaders = 54;

// An IPv4 TCP broadcast frame with `payload` bytes and both checksums 0.
std::vector<uint8_t> TcpFrame(size_t payload) {
    std::vector<uint8_t> f(kHeaders + payload, 0);
    std::memset(f.data(), 0xFF, 6);
    f[6] = 0x02;
    f[12] = 0x08;
    const size_t total = 40 + payload;
    const uint8_t ip[20] = {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 1, 0, 0, 64, 6,
                            0, 0, 192, 168, 0, 1, 192, 168, 0, 2};
    std::memcpy(f.data() + 14, ip, sizeof(ip));
    f[34 + 1] = 0x10;   // source port 16
    f[34 + 3] = 0x50;   // destination port 80
    f[34 + 7] = 0x01;   // sequence 1
    f[34 + 12] = 0x50;  // 20-byte header
    f[34 + 13] = 0x18;
    for (size_t i = 0; i < payload; ++i) f[kHeaders + i] = static_cast<uint8_t>(i + 3);
    return f;
}

// The packet context of an IPv4 TCP frame with 20-byte headers, MSS 100 and a 300-byte payload.
KOP_TX_OFFLOAD_CONTEXT TcpContext() {
    KOP_TX_OFFLOAD_CONTEXT c{};
    c.HeaderFlags = 0x13;
    c.L2Length = 14;
    c.L3Length = 20;
    c.IsIpv4 = 1;
    c.L4Length = 20;
    c.L4Kind = 1;
    c.TcpChecksumOffset = 50;
    c.TcpOffset = 34;
    c.TcpSegmentSize = 100;
    c.PayloadLength = 300;
    c.Word26 = 10;
    return c;
}

class TambTxOffloadTest : public TambModuleTest {
protected:
    // Opens `device` with transmit and receive, starts it, type-1 transmit descriptors (where there
    // are), MAC loopback.
    void Open(const char* device, bool extended = true) {
        std::string function = kTambFunction;
        function.replace(function.find("0x0A04"), 6, device);
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + function + "\n");
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        ASSERT_EQ(KopInitializeAdapter(location, nullptr, &Handle, KOP_TAMB_INIT_TXRX | KOP_TAMB_INIT_EEPROM),
                  KOP_SUCCESS);
        ASSERT_EQ(KopStartAdapter(Handle), KOP_SUCCESS);
        if (extended) {
            ASSERT_EQ(KopSetTxDescriptorType(Handle, 1), KOP_SUCCESS);
        }
        ASSERT_EQ(KopSetTransmitUnit(Handle, 1), KOP_SUCCESS);
        ASSERT_EQ(KopSetReceiveUnit(Handle, 1), KOP_SUCCESS);
        Model().Poke(kRctl, (Model().Peek(kRctl) & ~0xC0u) | 0x40);
    }
    void UseContext(const KOP_TX_OFFLOAD_CONTEXT& context) {
        KOP_TX_OFFLOAD_CONTEXT copy = context;
        ASSERT_EQ(KopUpdatePacketContextInfo(Handle, &copy), KOP_SUCCESS);
    }
    // The frames looped back so far.
    std::vector<std::vector<uint8_t>> Receive() {
        std::vector<std::vector<uint8_t>> frames;
        for (;;) {
            std::vector<uint8_t> got(2048);
            uint32_t length = static_cast<uint32_t>(got.size());
            uint32_t info = 0;
            if (KopReceiveDataOnQueue(Handle, 0, got.data(), &length, &info) != KOP_SUCCESS) return frames;
            got.resize(length);
            frames.push_back(got);
        }
    }
    struct Built {
        uint32_t Status;
        KopTambTxDescriptor Data;
        KopTambTxContextDescriptor Context;
        uint8_t Produced;
    };
    Built Build(uint32_t command) {
        Built b{};
        b.Data.command = command;
        b.Produced = 0xEE;
        b.Status = _KopTambSetupTransmitOffloads(Handle, 0, &b.Data, &b.Context, &b.Produced);
        return b;
    }
};

}  // namespace

TEST_F(TambTxOffloadTest, ContextDescriptorsCarryThePacketContextField) {
    struct Case {
        const char* Name;
        const char* Device;
        uint32_t Mode;
        bool Snap;
        uint32_t Command;  // the data descriptor's command before the offload step
        KopTambTxDescriptor Data;
        KopTambTxContextDescriptor Context;
    };
    const Case cases[] = {
        {"extended checksums", kExtended, 0x5, false, 0x2B100000, {0, 0x2B100000, 0x300},
         {0x0021180E, 0x3222, 0x23000000, 0}},
        {"extended segmentation", kExtended, 0x2005, false, 0x2B100000, {0, 0x2F100000, 0x300},
         {0x0021180E, 0x3222, 0x2700012C, 0x00643600}},
        {"extended segmentation, SNAP", kExtended, 0x2005, true, 0x2B100000, {0, 0x2F100000, 0x300},
         {0x0021180E, 0x3222, 0x6700012C, 0x00643600}},
        {"advanced checksums", kBrindo, 0x5, false, 0x2B300000, {0, 0x2B300000, 0x300}, {0x1C14, 0, 0x20200C00, 0}},
        {"advanced segmentation, SNAP", kPondo, 0x2005, true, 0x2B300000, {0, 0xAB300000, 0x300 | 300u << 14},
         {0x1C14, 0, 0x20200E00, 0x00641400}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        KOP_TX_OFFLOAD_CONTEXT context = TcpContext();
        context.Snap = c.Snap ? 1 : 0;
        ASSERT_NO_FATAL_FAILURE(UseContext(context));
        ASSERT_EQ(KopSetOffloadMode(Handle, c.Mode), KOP_SUCCESS);
        const Built b = Build(c.Command);
        EXPECT_EQ(b.Status, KOP_SUCCESS);
        EXPECT_EQ(b.Produced, 1);
        EXPECT_EQ(b.Data.command, c.Data.command);
        EXPECT_EQ(b.Data.status, c.Data.status);
        EXPECT_EQ(b.Context.ip_setup, c.Context.ip_setup);
        EXPECT_EQ(b.Context.l4_setup, c.Context.l4_setup);
        EXPECT_EQ(b.Context.type_command, c.Context.type_command);
        EXPECT_EQ(b.Context.mss_header, c.Context.mss_header);
        CloseModule();
    }
}

// A context is built only when the packet flags carry what the enabled offloads need.
TEST_F(TambTxOffloadTest, PacketFlagsGateTheContext) {
    ASSERT_NO_FATAL_FAILURE(Open(kPondo));
    struct Case {
        uint32_t Mode;
        uint16_t Flags;
        uint8_t Produced;
    } const cases[] = {{0x5, 0x13, 1}, {0x5, 0x03, 0}, {0x1, 0x03, 1}, {0x1, 0x10, 0}, {0x5, 0, 0}, {0x10, 0x13, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.Mode << " " << c.Flags);
        KOP_TX_OFFLOAD_CONTEXT context = TcpContext();
        context.HeaderFlags = c.Flags;
        ASSERT_NO_FATAL_FAILURE(UseContext(context));
        ASSERT_EQ(KopSetOffloadMode(Handle, c.Mode), KOP_SUCCESS);
        const Built b = Build(0x2B300000);
        EXPECT_EQ(b.Status, KOP_SUCCESS);
        EXPECT_EQ(b.Produced == 1, c.Produced == 1);
    }
}

TEST_F(TambTxOffloadTest, SecurityTimestampAndEtherTypeBits) {
    ASSERT_NO_FATAL_FAILURE(Open(kZaltu));
    ASSERT_NO_FATAL_FAILURE(UseContext(TcpContext()));
    // The open built the default SA table; two of its entries get modes.
    ASSERT_NE(Handle->IpsecSaTable.Entries, nullptr);
    ASSERT_GE(Handle->IpsecSaEntryCount, 4u);
    Handle->IpsecSaTable.Entries[2].Mode = 2;
    Handle->IpsecSaTable.Entries[3].Mode = 1;
    Handle->TxOffloadContext.Reserved28[0] = 18;  // the IPsec trailer length
    struct Case {
        const char* Name;
        uint32_t Mode;
        uint8_t Sa;
        bool Active;
        uint32_t Command, Status, ContextCommand, ContextL4;
        uint8_t Produced;
        uint32_t ContextIp = 0;  // MAC header length << 9 | IP header length
    } const cases[] = {
        {"link security", 0x4000, 0, true, 0x2B340000, 0, 0, 0, 0},
        {"link security not programmed", 0x4000, 0, false, 0x2B300000, 0, 0, 0, 0xEE},
        {"IPsec mode 2", 0x8000, 2, false, 0x2B300000, 0x400, 0x20206C12, 2, 1, 14 << 9 | 20},
        {"IPsec mode 1", 0x8000, 3, false, 0x2B300000, 0x400, 0x20202C12, 3, 1, 14 << 9 | 20},
        {"timestamp", 0x10000, 0, false, 0x2B380000, 0, 0, 0, 0},
        {"EtherType", 0x80000, 0, false, 0x2B300000, 0x80, 0x20200000, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Handle->OffloadMode = c.Mode;  // the descriptor bits alone; the engines have their own tests
        Handle->IpsecSaTable.CurrentIndex = c.Sa;
        State()->wiresec_active = c.Active ? 1 : 0;
        const Built b = Build(0x2B300000);
        EXPECT_EQ(b.Status, KOP_SUCCESS);
        EXPECT_EQ(b.Data.command, c.Command);
        EXPECT_EQ(b.Data.status, c.Status);
        EXPECT_EQ(b.Context.type_command, c.ContextCommand);
        EXPECT_EQ(b.Context.l4_setup, c.ContextL4);
        EXPECT_EQ(b.Context.ip_setup, c.ContextIp);
        EXPECT_EQ(b.Produced, c.Produced);
    }
    Handle->OffloadMode = 0;
}

// Link security switched on through the offload mode marks the chipset-LAN data descriptor with
// dword 2 bit 28 (MAC id 64 uses bit 18, in the table above); the ids without a form refuse it.
TEST_F(TambTxOffloadTest, LinkSecurityMarksTheChipsetLanDataDescriptor) {
    struct Case {
        const char* Device;
        uint32_t Status, Command;
    };
    for (const Case& c : {Case{"0x0A15", KOP_SUCCESS, 0x3B300000},  // MAC id 52
                          Case{"0x0A1E", KOP_SUCCESS, 0x3B300000},  // 62
                          Case{kBrindo, KOP_NOT_IMPLEMENTED, 0x2B300000}}) {
        SCOPED_TRACE(c.Device);
        CloseModule();
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        Handle->OffloadMode = 0x4000;  // the descriptor bit alone; the engine has its own tests
        State()->wiresec_active = 1;
        const Built b = Build(0x2B300000);
        EXPECT_EQ(b.Status, c.Status);
        EXPECT_EQ(b.Data.command, c.Command);
        EXPECT_EQ(b.Produced, 0);
        Handle->OffloadMode = 0;
    }
}

TEST_F(TambTxOffloadTest, OffloadsWithoutAFormOnTheMacIdAreNotImplemented) {
    ASSERT_NO_FATAL_FAILURE(Open(kPondo));
    for (const uint32_t mode : {0x8000u, 0x80000u}) {
        Handle->OffloadMode = mode;
        EXPECT_EQ(Build(0x2B300000).Status, KOP_NOT_IMPLEMENTED) << std::hex << mode;
    }
    Handle->OffloadMode = 0;
    // A legacy queue gets nothing.
    ASSERT_EQ(KopSetTxDescriptorType(Handle, 0), KOP_SUCCESS);
    Handle->OffloadMode = 0x10000;
    const Built b = Build(0x0B000000);
    EXPECT_EQ(b.Status, KOP_SUCCESS);
    EXPECT_EQ(b.Data.command, 0x0B000000u);
    Handle->OffloadMode = 0;
}

TEST_F(TambTxOffloadTest, ChecksumsAreRightInLoopback) {
    for (const char* device : {kExtended, kZaltu, kPondo}) {
        SCOPED_TRACE(device);
        ASSERT_NO_FATAL_FAILURE(Open(device));
        ASSERT_NO_FATAL_FAILURE(UseContext(TcpContext()));
        ASSERT_EQ(KopSetOffloadMode(Handle, 0x5), KOP_SUCCESS);
        std::vector<uint8_t> frame = TcpFrame(120);
        ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, frame.data(), static_cast<uint32_t>(frame.size()), nullptr),
                  KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(kTdt), 2u);  // the context, then the data
        const auto got = Receive();
        ASSERT_EQ(got.size(), 1u);
        const framecheck::Result r = framecheck::Check(got[0].data(), got[0].size());
        EXPECT_TRUE(r.Ok()) << r.ErrorText();
        EXPECT_EQ(r.Chain(), "ETH IPV4 TCP");
        CloseModule();
    }
}

TEST_F(TambTxOffloadTest, AThreeMssPayloadArrivesAsThreeSegments) {
    for (const char* device : {kExtended, kZaltu, kPondo}) {
        SCOPED_TRACE(device);
        ASSERT_NO_FATAL_FAILURE(Open(device));
        ASSERT_NO_FATAL_FAILURE(UseContext(TcpContext()));
        ASSERT_EQ(KopSetOffloadMode(Handle, 0x2005), KOP_SUCCESS);
        EXPECT_NE(Model().Peek(kTctl) & 0x8, 0u);
        std::vector<uint8_t> frame = TcpFrame(300);
        ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, frame.data(), static_cast<uint32_t>(frame.size()), nullptr),
                  KOP_SUCCESS);
        const auto got = Receive();
        ASSERT_EQ(got.size(), 3u);
        for (size_t i = 0; i < got.size(); ++i) {
            const framecheck::Result r = framecheck::Check(got[i].data(), got[i].size());
            EXPECT_TRUE(r.Ok()) << i << ": " << r.ErrorText();
            EXPECT_EQ(got[i].size(), kHeaders + 100);
            EXPECT_EQ(r.TcpSequence, 1 + 100 * i);
            EXPECT_EQ(0, std::memcmp(got[i].data() + kHeaders, frame.data() + kHeaders + 100 * i, 100));
        }
        // Turning segmentation off leaves TCTL bit 3 set.
        ASSERT_EQ(KopSetOffloadMode(Handle, 0x5), KOP_SUCCESS);
        EXPECT_NE(Model().Peek(kTctl) & 0x8, 0u);
        CloseModule();
    }
}

// With timestamping on, the checksum context built in the same call is not sent.
TEST_F(TambTxOffloadTest, TimestampingSendsNoChecksumContext) {
    ASSERT_NO_FATAL_FAILURE(Open(kZaltu));
    ASSERT_NO_FATAL_FAILURE(UseContext(TcpContext()));
    Handle->OffloadMode = 0x10005;
    std::vector<uint8_t> frame = TcpFrame(60);
    ASSERT_EQ(KopTransmitDataOnQueue(Handle, 0, frame.data(), static_cast<uint32_t>(frame.size()), nullptr),
              KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kTdt), 1u);
    ASSERT_FALSE(Model().Desc->Sent.empty());
    EXPECT_TRUE(Model().Desc->Sent.back().Timestamp);
    Handle->OffloadMode = 0;
}

TEST_F(TambTxOffloadTest, ReceiveChecksumBitsFollowTheMask) {
    ASSERT_NO_FATAL_FAILURE(Open(kPondo));
    Model().Poke(kRxcsum, 0);
    // 0x10 bit 8, 0x40 (of 0xC0) bit 9, 0x400000 bit 11; 0x20 is not in this port's mask.
    ASSERT_EQ(KopSetOffloadMode(Handle, 0x400050), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kRxcsum) & 0xF00, 0xB00u);
    ASSERT_EQ(KopSetOffloadMode(Handle, 0x10), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kRxcsum) & 0xF00, 0x100u);
    ASSERT_EQ(KopSetOffloadMode(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kRxcsum) & 0xF00, 0u);
}

// Bit 0x20 (not in any port's capability mask, so through the module itself) sets RXCSUM bit 10;
// 0x400000 logs its line when turned on and clears its bit silently when turned off.
TEST_F(TambTxOffloadTest, ReceiveChecksumBit10AndTheLineOfBit11) {
    ASSERT_NO_FATAL_FAILURE(Open(kPondo));
    Model().Poke(kRxcsum, 0);
    ASSERT_EQ(_KopTambSetOffloadMode(Handle, 0x20), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kRxcsum) & 0xF00, 0x400u);
    Handle->OffloadMode = 0x20;  // what the device core records
    ASSERT_EQ(_KopTambSetOffloadMode(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kRxcsum) & 0xF00, 0u);
    Handle->OffloadMode = 0;

    DebugLogCapture log;
    log.Start(Host->host(), 0x100000);
    ASSERT_EQ(KopSetOffloadMode(Handle, 0x400000), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kRxcsum) & 0xF00, 0x800u);
    ASSERT_EQ(KopSetOffloadMode(Handle, 0), KOP_SUCCESS);
    EXPECT_EQ(Model().Peek(kRxcsum) & 0xF00, 0u);
    const std::vector<std::string> lines = log.Lines(Host->host());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Checksum offload mode enabled") != std::string::npos; }),
              1);
}

// Every step runs; the first failure is answered and the device core then clears the mask.
TEST_F(TambTxOffloadTest, TheFirstFailureOfTheStepsIsAnswered) {
    ASSERT_NO_FATAL_FAILURE(Open(kZaltu));
    Model().Poke(kRxcsum, 0);
    // IPsec is refused while link security is asked for; the receive checksum step and the timesync
    // and EtherType engines after it still run, and the refusal is the answer.
    EXPECT_EQ(KopSetOffloadMode(Handle, 0x4000 | 0x8000 | 0x10000 | 0x80000 | 0x10),
              KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE);
    EXPECT_EQ(KopGetOffloadMode(Handle), 0u);
    EXPECT_NE(Model().Peek(kRxcsum) & 0x100, 0u);
    EXPECT_EQ(KopSetOffloadMode(Handle, 0x10000 | 0x80000), KOP_SUCCESS);  // the later engines alone
    CloseModule();
    ASSERT_NO_FATAL_FAILURE(Open("0x0A04", false));  // MAC id 7: no offloads
    EXPECT_EQ(KopGetOffloadCapabilities(Handle), 0u);
    EXPECT_EQ(_KopTambSetOffloadMode(Handle, 0x10), KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE);
}

TEST_F(TambTxOffloadTest, TwoClassArbiterSplitsTheBuffersAndMovesToQueueEight) {
    ASSERT_NO_FATAL_FAILURE(Open(kZaltu, false));
    uint32_t classes = 0;
    ASSERT_EQ(KopSetHwDcbArbiterConfiguration(Handle, 1, &classes), KOP_SUCCESS);
    EXPECT_EQ(classes, 2u);
    EXPECT_EQ(Model().Peek(0x3404), 0x140014u);
    EXPECT_EQ(Model().Peek(0x2404), 0x200020u);
    EXPECT_NE(Model().Peek(0x18) & 1u << 29, 0u);
    EXPECT_NE(Model().Peek(0x5818) & 1u, 0u);
    EXPECT_EQ(KopGetTxDescriptorType(Handle), 1u);
    EXPECT_EQ(KopGetRxDescriptorType(Handle), 1u);
    EXPECT_EQ(KopGetCurrentTxQueue(Handle), 8u);
    EXPECT_EQ(KopGetCurrentRxQueue(Handle), 8u);
    ASSERT_EQ(KopSetHwDcbArbiterConfiguration(Handle, 0, &classes), KOP_SUCCESS);
    EXPECT_EQ(KopGetCurrentTxQueue(Handle), 0u);
    EXPECT_EQ(KopGetCurrentRxQueue(Handle), 0u);
}

TEST_F(TambTxOffloadTest, TheOpenSetsTheCapabilityMask) {
    struct Case {
        const char* Device;
        uint32_t Mask;
    } const cases[] = {{kExtended, 0x12055}, {kZaltu, 0x809E055}, {kPondo, 0xD652055}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Device);
        ASSERT_NO_FATAL_FAILURE(Open(c.Device));
        EXPECT_EQ(KopGetOffloadCapabilities(Handle), c.Mask);
        CloseModule();
    }
}

}  // namespace tambtxoffload_test

// Test frames of the diagnostics library: every frame kind built from seeded parameter records and
// checked by the independent frame checker (tests/support/framecheck), the serialiser's length
// fields, validation and byte order, the checksums and CRCs, the offload descriptor handed to the
// adapter, IPsec, offload, segmentation and steering frames. The adapter is the test family on the
// emulator's "model=test" device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kop.h"
#include "support/framecheck.h"
#include "support/loglines.h"
#include "support/testfamily.h"
#include "support/testhost.h"
#include "vrex.h"
#include "vrexpacket.h"

namespace vrexbuild_test {

namespace {

constexpr uint32_t kModule = 6;
constexpr uint8_t kNodeMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint8_t kPeerMac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
constexpr uint16_t kTagEtherType = 0x9999;  // the CTS L2 command EtherType the family reports
constexpr uint16_t kSiaEtherType = 0x8847;  // the SIA tag's EtherType with the family's flags clear
constexpr uint16_t kDefaultVxlanPort = 1023;

const std::string kMachine =
    "function 0:3:0.0 vendor=0x7A4E device=0x0E57 subvendor=0x7A4E subdevice=0x0001 model=test "
    "bar0=mem32:0xF0000000:0x10000\n";

// Frame buffers of exactly the size the library promises to respect, so that ASan sees any byte past it.
struct Frame {
    std::unique_ptr<uint8_t[]> Bytes{new uint8_t[VREX_FRAME_BUFFER_SIZE]};
    uint8_t* get() { return Bytes.get(); }
};

class VrexBuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Opening for transmit and receive needs the kernel support driver.
        Host = std::make_unique<TestHost>("machine pyx_driver=loaded\n" + kMachine);
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        Family().PacketSlots = true;
        // CTS L2: two command words (w1 bit 19 >> 18), command EtherType 0x9999. CTS L3: one command
        // word (w2 bit 19 >> 19), trailer byte 0x33. SIA: all flags clear.
        Family().CtsSiaWords[VREX_TAG_CTS_L2] = {0x00080000, kTagEtherType, 18, 0, 0};
        Family().CtsSiaWords[VREX_TAG_CTS_L3] = {0x0A0B0C0D, 0x00080033, 19, 0, 0};
        Family().FilterCounts = {0, 4, 4};
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        uint64_t low = 0;
        uint64_t high = 0;
        std::memcpy(&low, &location, sizeof(low));
        std::memcpy(&high, reinterpret_cast<uint8_t*>(&location) + sizeof(low), sizeof(high));
        Node = VrexAddAdapterToList(&List, low, high, nullptr, 0, 0);
        ASSERT_NE(Node, nullptr);
        ASSERT_EQ(VrexInitializeAdapter(VREX_INIT_TXRX, Node), KOP_SUCCESS);
        ASSERT_NE(Node->HeaderStack, nullptr);
        std::memcpy(Node->MacAddress, kNodeMac, 6);
        Parameters = VrexAllocateTxRxParameters(0);
        ASSERT_NE(Parameters, nullptr);
    }
    void TearDown() override {
        KOP_FREE(Parameters);
        VrexFreeAdapterList(&List);
        KopExitOs();
        Host.reset();
    }

    TestFamilyConfig& Family() { return Module.Config(); }
    KOP_ADAPTER_HANDLE Handle() { return Node->Handle; }
    void Kind(uint8_t kind, uint16_t pattern = 0) {
        Parameters->PacketFormat = 0xFFFFFFFF00000000ull | uint64_t{kind} << 16 | pattern;
    }
    // A record with every protocol field set to a recognisable value.
    void SeedFields() {
        const uint8_t source_mac[6] = {0x02, 0x01, 0x01, 0x01, 0x01, 0x01};
        std::memcpy(Parameters->SourceMacAddress, source_mac, 6);
        Parameters->SnapDsap = 0xAA;  // SNAP (anything else makes the frame plain 802.2)
        Parameters->SnapSsap = 0xAA;
        Parameters->SnapOui[0] = 0x00;
        Parameters->SnapOui[1] = 0x10;
        Parameters->SnapOui[2] = 0x20;
        Parameters->Ipv4SourceAddress = 0x0A000001;
        Parameters->Ipv4DestinationAddress = 0x0A000002;
        for (uint8_t i = 0; i < 16; ++i) {
            Parameters->Ipv6SourceAddress[i] = static_cast<uint8_t>(0x20 + i);
            Parameters->Ipv6DestinationAddress[i] = static_cast<uint8_t>(0x40 + i);
        }
        Parameters->VlanTagControl = 0x2064;
        Parameters->Ipv6HopLimit = 17;
        Parameters->Ipv4TimeToLive = 33;
        Parameters->SctpVerificationTag = 0x11223344;
        Parameters->L4SourcePort = 5001;
        Parameters->L4DestinationPort = 5002;
        Parameters->TcpFlagsWord = 0x5018;  // ACK, PSH
        Parameters->Ipv4FlagsAndFragment = 0x4000;
        Parameters->EncapsulationHeaderWord = 0x2000;
        Parameters->UpperLayerHeaderWord = 0x0A0B0C0D;
    }
    framecheck::Options CheckOptions(size_t fabric_tag = 0) {
        framecheck::Options options;
        options.FabricTagBytes = fabric_tag;
        options.VxlanPorts = {kDefaultVxlanPort, Parameters->L4DestinationPort};
        options.Tags = {{kTagEtherType, 2}, {kSiaEtherType, 0}};
        options.L3TagBytes = 20;
        return options;
    }
    uint16_t Build(Frame& frame, const uint8_t* destination = nullptr) {
        return _VrexBuildTestPacket(Node, Parameters, destination, 0, nullptr, frame.get());
    }

    TestFamilyModule Module{kModule};
    std::unique_ptr<TestHost> Host;
    VREX_ADAPTER_NODE* List = nullptr;
    VREX_ADAPTER_NODE* Node = nullptr;
    VREX_TXRX_PARAMETERS* Parameters = nullptr;
};

// ---- CRCs ----

TEST(VrexCrcTest, CheckValues_OfTheTwoCrcs) {
    const auto* text = reinterpret_cast<const uint8_t*>("123456789");
    EXPECT_EQ(_VrexCalculateCrc32(text, 9), 0xCBF43926u);
    EXPECT_EQ(_VrexCalculateCrc32c(text, 9), 0x839206E3u);  // 0xE3069283 byte-reversed
    EXPECT_EQ(_VrexCalculateCrc32c(text, 0), 0u);
    for (uint32_t i = 0; i < 256; ++i) {
        const uint8_t byte = static_cast<uint8_t>(i);
        const uint32_t crc = framecheck::Crc32c(&byte, 1);
        const uint32_t reversed = (crc >> 24) | ((crc >> 8) & 0xFF00) | ((crc << 8) & 0xFF0000) | (crc << 24);
        ASSERT_EQ(_VrexCalculateCrc32c(&byte, 1), reversed) << i;
    }
}

// ---- every frame kind through the checker ----

struct KindCase {
    uint8_t Kind;
    const char* Chain;  // checker's header chain; "" when the frame is raw
    uint32_t Minimum;   // smallest frame of the kind at PacketSize 0
};

const KindCase kKinds[] = {
    {1, "8023", 14},
    {2, "ETH", 48},
    {3, "ETH", 14},
    {4, "8023 SNAP", 64},
    {5, "ETH IPV6 TCP", 74},
    {6, "ETH IPV4 TCP", 54},
    {7, "8023 SNAP IPV4 TCP", 64},
    {8, "ETH IPV4 UDP", 42},
    {9, "8023 SNAP IPV4 UDP", 64},
    {10, "ETH VLAN FCOE", 128},
    {11, "ETH VLAN FCOE", 64},
    {12, "ETH IPV4 SCTP", 0},
    {13, "ETH VLAN IPV4 GRE ETH VLAN IPV4 TCP", 104},
    {14, "ETH VLAN IPV4 GRE ETH VLAN IPV4 UDP", 92},
    {15, "ETH VLAN IPV4 GRE ETH VLAN IPV4 SCTP", 96},
    {16, "ETH VLAN IPV4 UDP VXLAN ETH VLAN IPV4 TCP", 112},
    {17, "ETH VLAN IPV4 UDP VXLAN ETH VLAN IPV4 UDP", 100},
    {18, "ETH VLAN IPV4 UDP VXLAN ETH VLAN IPV4 SCTP", 104},
    {19, "ETH TAG IPV4 TCP", 0},
    {20, "ETH IPV4 L3TAG TCP", 0},
    {21, "ETH TAG IPV4 TCP", 0},
    {22, "ETH VLAN FCOE", 128},
    {23, "ETH VLAN FCOE", 64},
    {24, "ETH IPV6 UDP", 62},
    {25, "ETH VLAN", 18},
    {26, "ETH VLAN SNAP", 64},
    {27, "ETH PTP", 48},
    {29, "8023", 64},
    {31, "ETH IPV4", 34},
    {32, "ETH IPV6", 54},
    {33, "ETH IPV4 AH TCP", 90},
    {34, "ETH IPV4 ESP", 0},
    {36, "ETH IPV4 TCP", 54},
    {37, "ETH IPV4 UDP", 42},
    {38, "ETH IPV4 SCTP", 0},
    {39, "ETH IPV4 UDP", 94},
    {40, "ETH IPV4 UDP", 74},
    {45, "ETH TAG IPV4", 0},
    {46, "ETH IPV4 L3TAG", 0},
    {47, "ETH TAG IPV4", 0},
    {48, "ETH TAG IPV4 UDP", 0},
    {49, "ETH TAG IPV4 SCTP", 0},
    {50, "ETH IPV4 L3TAG UDP", 0},
    {51, "ETH TAG IPV4 UDP", 0},
    {52, "ETH TAG IPV4 SCTP", 0},
};

// The chain without the VLAN tags a tag header may carry (their number is drawn per frame).
std::string WithoutTagVlans(const framecheck::Result& result) {
    std::string chain;
    bool after_tag = false;
    for (size_t i = 0; i < result.Layers.size(); ++i) {
        const std::string& name = result.Layers[i].Name;
        // The CTS L2 tag's VLAN tags come between the addresses and the command EtherType.
        if (name == "VLAN" && i + 1 < result.Layers.size() &&
            (result.Layers[i + 1].Name == "TAG" || result.Layers[i + 1].Name == "VLAN") && !after_tag) {
            continue;
        }
        if (name == "TAG") after_tag = true;
        chain += (chain.empty() ? "" : " ") + name;
    }
    return chain;
}

void SetupSaTable(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    auto* entries = static_cast<KOP_IPSEC_SA*>(KOP_ALLOCATE(2 * sizeof(KOP_IPSEC_SA)));
    ASSERT_NE(entries, nullptr);
    entries[0].Address[0] = 0xC0A80A01;
    entries[0].Spi = 0x12345678;
    entries[0].Mode = mode;
    entries[0].Word11 = 1000;  // TCP sequence
    entries[0].Word12 = 7;     // SA sequence counter
    handle->IpsecSaTable.Entries = entries;
    handle->IpsecSaTable.CurrentIndex = 0;
    handle->IpsecSaEntryCount = 2;
}

TEST_F(VrexBuildTest, EveryFrameKind_SeededRecords_PassTheIndependentChecker) {
    SetupSaTable(Handle(), 0);
    Frame frame;
    const uint8_t fabric[8] = {0xFA, 0xB0, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};
    Node->HeaderStack->FabricTagWords[0] = 0xFAB00001;
    Node->HeaderStack->FabricTagWords[1] = 0x12345678;
    struct Variant {
        bool Defaults;
        bool Random;
        bool Crc;
        bool Tag;
    };
    const Variant variants[] = {
        {false, false, false, false}, {true, false, false, false}, {false, true, true, false},
        {true, true, false, true},    {false, false, true, true},
    };
    for (const KindCase& c : kKinds) {
        for (const Variant& v : variants) {
            for (uint32_t round = 0; round < (v.Random ? 8u : 1u); ++round) {
                SCOPED_TRACE(testing::Message()
                             << "kind " << int(c.Kind) << " defaults " << v.Defaults << " random " << v.Random
                             << " crc " << v.Crc << " tag " << v.Tag << " round " << round);
                std::memset(Parameters, 0, sizeof(*Parameters));
                SeedFields();
                Kind(c.Kind);
                Parameters->UseDefaultHeaderFields = v.Defaults;
                Parameters->CalculatePacketDataCrc = v.Crc;
                Parameters->AddFabricTag = v.Tag;
                Parameters->GenerateRandomPacketSize = v.Random;
                Parameters->PacketSize = 300;
                Parameters->MinRandomPacketSize = 60;
                Parameters->MaxRandomPacketSize = 1514;
                Handle()->IpsecSaTable.Entries[0].Mode = c.Kind == 34 ? 1 : 0;  // the association picks AH or ESP
                const uint16_t length = Build(frame, kPeerMac);
                ASSERT_GT(length, 0);
                const size_t tag = v.Tag ? 8 : 0;
                if (v.Tag) {
                    EXPECT_EQ(std::memcmp(frame.get(), fabric, 8), 0);
                    EXPECT_EQ(Parameters->PacketSize, length);
                }
                // SCTP frames follow their chunks, template frames their padding, IPsec frames their trailer.
                static constexpr uint8_t kOwnLength[] = {10, 11, 12, 15, 18, 22, 23, 33, 34, 38, 49, 52};
                if (!v.Random &&
                    std::find(std::begin(kOwnLength), std::end(kOwnLength), c.Kind) == std::end(kOwnLength)) {
                    EXPECT_EQ(length, 300 + tag);
                }
                framecheck::Options options = CheckOptions(tag);
                // The record's ports are those of the outer UDP of the VXLAN kinds only.
                if (c.Kind < 16 || c.Kind > 18) options.VxlanPorts = {kDefaultVxlanPort};
                if (c.Kind == 34) options.L3TagBytes = 0;  // protocol 50 is ESP here
                const framecheck::Result result = framecheck::Check(frame.get(), length, options);
                if (c.Kind == 4 || c.Kind == 26) {
                    // A SNAP header alone keeps its default type 0x0800 over a payload that is no IPv4.
                    EXPECT_EQ(WithoutTagVlans(result).rfind(c.Chain, 0), 0u) << result.Chain();
                } else {
                    EXPECT_TRUE(result.Ok()) << result.ErrorText() << " chain " << result.Chain();
                    EXPECT_EQ(WithoutTagVlans(result), c.Chain);
                }
                const uint8_t* l2 = frame.get() + tag;
                const bool tag_header =
                    c.Kind == 19 || c.Kind == 21 || (c.Kind >= 45 && c.Kind <= 52 && c.Kind != 46 && c.Kind != 50);
                // The destination goes into the outermost header (bytes 6-11 of a tag header).
                EXPECT_EQ(std::memcmp(l2 + (tag_header ? 6 : 0), kPeerMac, 6), 0);
                const bool fields = !v.Defaults;
                if (c.Kind == 6 || c.Kind == 8) {
                    EXPECT_EQ(result.Ipv4Source, fields ? 0x0A000001u : 0xC0A80001u);
                    EXPECT_EQ(result.Ipv4Destination, fields ? 0x0A000002u : 0xFFFFFFFFu);
                    EXPECT_EQ(result.Ipv4Ttl, fields ? 33 : 255);
                    EXPECT_EQ(result.Ipv4FlagsFragment, fields ? 0x4000 : 0);
                    EXPECT_EQ(result.L4SourcePort, fields ? 5001 : 1021);
                    EXPECT_EQ(result.L4DestinationPort, fields ? 5002 : 1022);
                }
                if (c.Kind == 6) {
                    EXPECT_EQ(result.TcpFlagsWord, fields ? 0x5018 : 0x5000);
                }
                if (c.Kind == 5) {
                    EXPECT_EQ(result.Ipv6HopLimit, fields ? 17 : 64);
                    EXPECT_EQ(result.Ipv6Source[0], fields ? 0x20 : 0x20);
                    EXPECT_EQ(result.Ipv6Source[7], fields ? 0x27 : 0x00);
                    EXPECT_EQ(result.Ipv6Source[8], 0);  // the second half keeps the default
                    EXPECT_EQ(result.Ipv6Destination[1], fields ? 0x41 : 0xFF);
                }
                if (c.Kind == 4 || c.Kind == 7) {
                    EXPECT_EQ(result.SnapOui[1], fields ? 0x10 : 0x00);
                    EXPECT_EQ(result.SnapOui[2], fields ? 0x20 : 0x00);
                }
                if (c.Kind == 12) {
                    EXPECT_EQ(result.SctpVerificationTag == 0x11223344u, fields);
                }
                // The SCTP kinds outside a tunnel carry one DATA chunk; the tunnel kinds none.
                if (c.Kind == 12 || c.Kind == 15 || c.Kind == 18 || c.Kind == 38 || c.Kind == 49 || c.Kind == 52) {
                    const bool data = c.Kind != 15 && c.Kind != 18;
                    EXPECT_EQ(result.SctpChunkTypes, data ? std::vector<uint8_t>{0} : std::vector<uint8_t>{});
                }
                if (c.Kind == 13 && fields) {
                    EXPECT_EQ(result.VlanTci, 0x2064);
                }
                // The tunnel headers' defaults: the NVGRE key (virtual subnet 1, flow 0), the VXLAN
                // flags and VNI 1; each lies behind the outer VLAN and IPv4 (and UDP) headers.
                if (c.Kind == 13) {
                    EXPECT_EQ(std::vector<uint8_t>(l2 + 42, l2 + 46), (std::vector<uint8_t>{0, 0, 1, 0}));
                }
                if (c.Kind == 16) {
                    EXPECT_EQ(std::vector<uint8_t>(l2 + 46, l2 + 54), (std::vector<uint8_t>{8, 0, 0, 0, 0, 0, 1, 0}));
                }
                if (c.Kind == 2) {
                    uint8_t copy[VREX_FRAME_BUFFER_SIZE];
                    std::memcpy(copy, l2, length - tag);
                    std::memset(copy + 44, 0, 4);
                    const uint32_t crc = v.Crc ? framecheck::Crc32(copy, length - tag) : 0;
                    EXPECT_EQ(VrexGetBe32(l2 + 44), crc);
                    EXPECT_EQ(std::memcmp(l2 + 18, "ADAPTER DIAGNOSTIC", 18), 0);
                    EXPECT_EQ(VrexGetBe32(l2 + 36), length - tag - 14);
                }
                if (c.Kind == 1) {
                    EXPECT_EQ(VrexGetBe16(l2 + 12), length - tag - 14);
                }
            }
        }
    }
}

// The chain without any VLAN layer (the tag headers draw 0 to 2 VLAN tags per frame).
std::string WithoutVlans(const framecheck::Result& result) {
    std::string chain;
    for (const framecheck::Layer& layer : result.Layers) {
        if (layer.Name != "VLAN") chain += (chain.empty() ? "" : " ") + layer.Name;
    }
    return chain;
}

struct KindChain {
    uint8_t Kind;
    const char* Chain;  // the checker's header chain
};

// Frames of every builder the tests send, each checked field by field by the independent checker:
// the offload builder's kinds with software and hardware checksums, every SCTP chunk kind ahead of
// a DATA chunk, every IPv6 extension-header kind, ICMP, and the tag headers' IP-in-GRE form.
TEST_F(VrexBuildTest, FramesOfEveryBuilder_AgreeWithTheCheckerInEveryChecksumAndLength) {
    Frame frame;
    auto check = [&](uint32_t length, const std::string& chain, const framecheck::Options& options,
                     bool vlans_dropped = false) {
        EXPECT_GT(length, 0u);
        const framecheck::Result result = framecheck::Check(frame.get(), length, options);
        EXPECT_TRUE(result.Ok()) << result.ErrorText() << " chain " << result.Chain();
        EXPECT_EQ(vlans_dropped ? WithoutVlans(result) : WithoutTagVlans(result), chain);
        return result;
    };

    // The offload builder: mask 0 has the software compute every checksum; the second mask leaves
    // the IPv4 header, TCP and UDP checksums to the hardware (zero or partial sums).
    const KindChain offload[] = {
        {6, "ETH IPV4 TCP"},
        {7, "8023 SNAP IPV4 TCP"},
        {8, "ETH IPV4 UDP"},
        {9, "8023 SNAP IPV4 UDP"},
        {13, "ETH VLAN IPV4 GRE ETH VLAN IPV4 TCP"},
        {14, "ETH VLAN IPV4 GRE ETH VLAN IPV4 UDP"},
        {15, "ETH VLAN IPV4 GRE ETH VLAN IPV4 SCTP"},
        {16, "ETH VLAN IPV4 UDP VXLAN ETH VLAN IPV4 TCP"},
        {17, "ETH VLAN IPV4 UDP VXLAN ETH VLAN IPV4 UDP"},
        {18, "ETH VLAN IPV4 UDP VXLAN ETH VLAN IPV4 SCTP"},
        {19, "ETH TAG IPV4 TCP"},
        {20, "ETH IPV4 L3TAG TCP"},
        {21, "ETH TAG IPV4 TCP"},
        {48, "ETH TAG IPV4 UDP"},
        {50, "ETH IPV4 L3TAG UDP"},
        {51, "ETH TAG IPV4 UDP"},
    };
    for (const auto& c : offload) {
        for (uint32_t mask : {0u, 0x200Du}) {
            SCOPED_TRACE(testing::Message() << "offload kind " << int{c.Kind} << " mask " << mask);
            SeedFields();
            Kind(c.Kind);
            Parameters->PacketSize = 301;
            Handle()->OffloadMode = mask;
            const uint32_t length = _VrexBuildOffloadTestPacket(Node, Parameters, kPeerMac, 0, nullptr, frame.get());
            framecheck::Options options = CheckOptions();
            const bool vxlan = c.Kind >= 16 && c.Kind <= 18;
            if (!vxlan) options.VxlanPorts = {kDefaultVxlanPort};
            options.L3TagTrailer = true;
            // The VXLAN kinds' outer UDP header carries the pseudo-header sum only without mask bit
            // 3, and then the SCTP CRC behind it is left out.
            options.AllowPartialL4Checksum = mask != 0 || vxlan;
            options.AllowZeroSctpCrc = vxlan;
            // The tunnel kinds' outer IPv4 header checksum is the software's only with mask bit 0
            // (NVGRE, VXLAN with UDP) or with one of bits 0, 13, 17 (SCTP); else it is left 0.
            const bool outer_left = c.Kind == 14 || c.Kind == 15 || c.Kind == 17 || c.Kind == 18;
            options.AllowZeroIpv4Checksum = mask != 0 || outer_left;
            check(length, c.Chain, options);
        }
    }
    Handle()->OffloadMode = 0;

    // SCTP: a chunk of each kind with a short and a long body, then a DATA chunk behind it.
    for (uint32_t chunk_kind = 0; chunk_kind <= 17; ++chunk_kind) {
        for (uint32_t size : {70u, 200u}) {
            SCOPED_TRACE(testing::Message() << "SCTP chunk kind " << chunk_kind << " size " << size);
            std::memset(Parameters, 0, sizeof(*Parameters));
            Kind(12);
            Parameters->PacketSize = size;
            _VrexClearPacketHeaderStack(Node);
            _VrexAddPacketHeader(Node, VREX_HEADER_SCTP);
            _VrexAddSctpChunk(Node, Parameters, 3, chunk_kind, nullptr, 0);
            _VrexAddSctpChunk(Node, Parameters, 7, 0, nullptr, 0);
            _VrexAddPacketHeader(Node, VREX_HEADER_IPV4);
            _VrexAddPacketHeader(Node, VREX_HEADER_ETHERNET);
            const uint32_t length = _VrexBuildPacketFromHeaders(Node, Parameters, nullptr, 0, frame.get());
            const framecheck::Result result = check(length, "ETH IPV4 SCTP", framecheck::Options());
            EXPECT_EQ(result.SctpChunkTypes, (std::vector<uint8_t>{_VrexGetSctpChunkType(chunk_kind), 0}));
        }
    }

    // IPv6 extension headers (kind, data bytes), one or two, ahead of TCP.
    const struct {
        std::vector<std::pair<uint32_t, uint8_t>> Extensions;
        const char* Chain;
    } extensions[] = {
        {{{0, 6}}, "ETH IPV6 EXT TCP"},
        {{{0, 22}}, "ETH IPV6 EXT TCP"},
        {{{1, 14}}, "ETH IPV6 EXT TCP"},
        {{{2, 22}}, "ETH IPV6 EXT TCP"},
        {{{5, 6}}, "ETH IPV6 EXT TCP"},
        {{{3, 22}}, "ETH IPV6 AH TCP"},
        {{{2, 30}, {5, 6}}, "ETH IPV6 EXT EXT TCP"},
    };
    for (const auto& c : extensions) {
        SCOPED_TRACE(testing::Message() << "IPv6 extensions, first kind " << c.Extensions[0].first << " of "
                                        << int{c.Extensions[0].second} << " bytes");
        std::memset(Parameters, 0, sizeof(*Parameters));
        Kind(5);
        Parameters->PacketSize = 200;
        _VrexClearPacketHeaderStack(Node);
        _VrexAddPacketHeader(Node, VREX_HEADER_TCP);
        VREX_PACKET_HEADER* ipv6 = _VrexAddPacketHeader(Node, VREX_HEADER_IPV6);
        _VrexAddPacketHeader(Node, VREX_HEADER_ETHERNET);
        const uint8_t data[64] = {};
        for (const auto& [kind, bytes] : c.Extensions) {
            ASSERT_EQ(_VrexAddIpv6ExtensionHeader(ipv6, bytes, data, kind), KOP_SUCCESS);
        }
        const uint32_t length = _VrexBuildPacketFromHeaders(Node, Parameters, nullptr, 0, frame.get());
        EXPECT_EQ(length, 200u);
        check(length, c.Chain, framecheck::Options());
        // The library's own parser steps over the extensions to the same TCP header (it takes an
        // AH header for the 36 bytes of its own frames).
        if (c.Extensions[0].first != 3) {
            uint32_t l4_type = 0;
            uint64_t signature = 0;
            const uint32_t tcp = _VrexParseIpv6Frame(frame.get(), length, &l4_type, &signature);
            EXPECT_EQ(l4_type, VREX_HEADER_TCP);
            EXPECT_EQ(VrexGetBe16(frame.get() + tcp), 1021);
        }
    }

    // ICMP echo requests under IPv4 and IPv6, with an even and an odd number of data bytes.
    for (uint32_t ip : {VREX_HEADER_IPV4, VREX_HEADER_IPV6}) {
        for (uint32_t size : {100u, 101u}) {
            SCOPED_TRACE(testing::Message() << "ICMP under " << ip << " size " << size);
            std::memset(Parameters, 0, sizeof(*Parameters));
            Kind(31, 1);
            Parameters->PacketSize = size;
            _VrexClearPacketHeaderStack(Node);
            Node->HeaderStack->TcpSequence = 0x12345;
            _VrexInitIcmpHeader(Node, &Node->HeaderStack->Headers[0]);
            _VrexAddPacketHeader(Node, ip);
            _VrexAddPacketHeader(Node, VREX_HEADER_ETHERNET);
            const uint32_t length = _VrexBuildPacketFromHeaders(Node, Parameters, nullptr, 0, frame.get());
            EXPECT_EQ(length, size);
            const framecheck::Result result =
                check(length, ip == VREX_HEADER_IPV4 ? "ETH IPV4 ICMP" : "ETH IPV6 ICMP", framecheck::Options());
            EXPECT_EQ(result.IcmpType, 8);
            if (!result.Layers.empty() && result.Layers.back().Name == "ICMP") {
                EXPECT_EQ(VrexGetBe16(frame.get() + result.Layers.back().Offset + 6), 0x2345);  // the sequence
            }
        }
    }

    // The SIA tag's flag-A form: the addresses, the inner EtherType, a copy of the IPv4 header
    // carrying GRE protocol 0x8848, the two skip words, the inner EtherType, the inner packet.
    // Words: flag A (bit 16 >> 16), skip length 2 (bit 19 >> 18), flag B clear.
    Family().CtsSiaWords[VREX_TAG_SIA] = {0x00090000, 0x30000000, 18, 16, 0};
    const KindChain sia[] = {
        {21, "ETH IPV4 GRE TAG IPV4 TCP"},
        {47, "ETH IPV4 GRE TAG IPV4"},
        {51, "ETH IPV4 GRE TAG IPV4 UDP"},
        {52, "ETH IPV4 GRE TAG IPV4 SCTP"},
    };
    for (const auto& c : sia) {
        for (uint32_t round = 0; round < 4; ++round) {  // the VLAN tags are drawn per frame
            SCOPED_TRACE(testing::Message() << "SIA flag A kind " << int{c.Kind} << " round " << round);
            std::memset(Parameters, 0, sizeof(*Parameters));
            SeedFields();
            Kind(c.Kind);
            Parameters->PacketSize = 300;
            Family().SiaUpdates.clear();
            const uint16_t length = Build(frame, kPeerMac);
            framecheck::Options options;
            options.Tags = {{0x8848, 2}};
            const framecheck::Result result = check(length, c.Chain, options, true);
            EXPECT_EQ(result.Ipv4Protocol, c.Kind == 47 ? 253 : (c.Kind == 51 ? 17 : (c.Kind == 52 ? 132 : 6)));
            // The device learns the pair (inner EtherType, 0x8848) and the VLAN marker.
            ASSERT_EQ(Family().SiaUpdates.size(), 1u);
            EXPECT_EQ(Family().SiaUpdates[0].first, 0x00098848u);
            EXPECT_EQ(Family().SiaUpdates[0].second & ~0x640000u, 0x30000800u);
        }
    }
}

// The PTP header's defaults as they stand on the wire; its message length counts the payload and
// 30 bytes, as the library's timesync peers read it.
TEST_F(VrexBuildTest, PtpFrame_CarriesTheHeaderDefaults) {
    Frame frame;
    Kind(27);
    Parameters->PacketSize = 300;
    ASSERT_EQ(Build(frame), 300);
    const uint8_t* ptp = frame.get() + 14;
    EXPECT_EQ(VrexGetBe16(frame.get() + 12), 0x88F7);
    EXPECT_EQ(ptp[0], 0x01);  // Delay_Req
    EXPECT_EQ(ptp[1], 0x02);  // version 2
    EXPECT_EQ(VrexGetBe16(ptp + 2), 300 - 48 + 30);
    EXPECT_EQ(std::vector<uint8_t>(ptp + 4, ptp + 20), std::vector<uint8_t>(16, 0));
    const std::vector<uint8_t> tail = {0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,  // clock identity
                                       0x01, 0x40,                                      // port number
                                       0xCD, 0xAB,                                      // sequence id
                                       0x00, 0x00};                                     // control, interval
    EXPECT_EQ(std::vector<uint8_t>(ptp + 20, ptp + 34), tail);
}

// AH under IPv6 is 40 bytes: its length byte counts 8 and its last four bytes are 00 01 02 03.
TEST_F(VrexBuildTest, AhUnderIpv6_FortyBytesEndingInItsFill) {
    Frame frame;
    Kind(5);
    Parameters->PacketSize = 200;
    _VrexClearPacketHeaderStack(Node);
    _VrexAddPacketHeader(Node, VREX_HEADER_TCP);
    _VrexAddPacketHeader(Node, VREX_HEADER_AH);
    _VrexAddPacketHeader(Node, VREX_HEADER_IPV6);
    _VrexAddPacketHeader(Node, VREX_HEADER_ETHERNET);
    const uint32_t length = _VrexBuildPacketFromHeaders(Node, Parameters, nullptr, 0, frame.get());
    ASSERT_EQ(length, 200u);
    const framecheck::Result result = framecheck::Check(frame.get(), length);
    EXPECT_TRUE(result.Ok()) << result.ErrorText();
    EXPECT_EQ(result.Chain(), "ETH IPV6 AH TCP");
    const uint8_t* ah = frame.get() + 54;
    EXPECT_EQ(frame.get()[20], 51);  // the IPv6 next header
    EXPECT_EQ(ah[0], 6);
    EXPECT_EQ(ah[1], 8);
    EXPECT_EQ(std::vector<uint8_t>(ah + 36, ah + 40), (std::vector<uint8_t>{0, 1, 2, 3}));
    EXPECT_EQ(result.AhSequence, Node->HeaderStack->FrameCounter - 1);
}

TEST_F(VrexBuildTest, KindsWithoutHeaders_GiveLengthZeroAndTheirLine) {
    Frame frame;
    DebugLogCapture capture;
    for (uint8_t kind : {28, 30, 35, 41, 42, 43, 44, 53, 54, 56, 200}) {
        SCOPED_TRACE(int(kind));
        capture.Start(Host->host(), 0x20);
        Kind(kind);
        Parameters->PacketSize = 100;
        EXPECT_EQ(Build(frame), 0);
        const std::vector<std::string> lines = capture.Lines(Host->host());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "No headers added, packet cannot be built"), lines.end());
    }
}

TEST_F(VrexBuildTest, RandomSizesUpToTheMaximum_EveryKind_StayInsideTheBuffer) {
    SetupSaTable(Handle(), 1);
    Frame frame;
    for (uint32_t kind = 0; kind < 60; ++kind) {
        for (uint32_t maximum : {16384u, 20000u}) {
            SCOPED_TRACE(testing::Message() << kind << " " << maximum);
            std::memset(Parameters, 0, sizeof(*Parameters));
            SeedFields();
            Kind(static_cast<uint8_t>(kind));
            Parameters->GenerateRandomPacketSize = 1;
            Parameters->MinRandomPacketSize = maximum - 100;
            Parameters->MaxRandomPacketSize = maximum;
            Parameters->AddFabricTag = kind % 2;
            EXPECT_LE(Build(frame), VREX_FRAME_BUFFER_SIZE);
            Parameters->GenerateRandomPacketSize = 0;
            Parameters->PacketSize = maximum;
            EXPECT_LE(Build(frame), VREX_FRAME_BUFFER_SIZE);
        }
    }
}

// ---- kinds and patterns ----

TEST_F(VrexBuildTest, Kind1_PacketSize10_BecomesA14ByteFrameWithLengthZero) {
    Frame frame;
    Kind(1);
    Parameters->PacketSize = 10;
    EXPECT_EQ(Build(frame), 14);
    EXPECT_EQ(Parameters->PacketSize, 14u);
    EXPECT_EQ(VrexGetBe16(frame.get() + 12), 0);
    EXPECT_EQ(std::memcmp(frame.get(), VREX_BROADCAST_ADDRESS, 6), 0);
    EXPECT_EQ(std::memcmp(frame.get() + 6, kNodeMac, 6), 0);
}

// The kinds built directly write their frame and nothing behind it; kinds 0 and 55 are payload
// from the first byte on.
TEST_F(VrexBuildTest, DirectKinds_WriteTheFrameAndNothingBehindIt) {
    Frame frame;
    for (uint8_t kind : {0, 1, 2, 55}) {
        SCOPED_TRACE(int(kind));
        std::memset(frame.get(), 0xEE, VREX_FRAME_BUFFER_SIZE);
        Kind(kind);  // pattern 0: incrementing bytes
        Parameters->PacketSize = 300;
        ASSERT_EQ(Build(frame, kPeerMac), 300);
        EXPECT_EQ(std::count(frame.get() + 300, frame.get() + VREX_FRAME_BUFFER_SIZE, 0xEE),
                  static_cast<std::ptrdiff_t>(VREX_FRAME_BUFFER_SIZE - 300));
        if (kind != 0 && kind != 55) continue;
        for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(frame.get()[i], static_cast<uint8_t>(i)) << i;
    }
}

TEST_F(VrexBuildTest, Kind2OverAKeptShortStack_StillHoldsItsFixedHeader) {
    Frame frame;
    _VrexClearPacketHeaderStack(Node);
    _VrexAddPacketHeader(Node, VREX_HEADER_ETHERNET);  // a kept stack of 14 bytes
    Parameters->EnableCustomProtocolInfo = 1;
    Kind(2);
    Parameters->PacketSize = 20;
    EXPECT_EQ(Build(frame), 48);
    EXPECT_EQ(Parameters->PacketSize, 48u);
}

TEST_F(VrexBuildTest, Kind2WithoutCrc_LeavesBytes44To47Zero_AndCountsFrames) {
    Frame frame;
    Kind(2);
    Parameters->PacketSize = 100;
    const uint32_t counter = Node->HeaderStack->FrameCounter;
    ASSERT_EQ(Build(frame), 100);
    EXPECT_EQ(VrexGetBe32(frame.get() + 44), 0u);
    EXPECT_EQ(VrexGetBe32(frame.get() + 40), counter);
    EXPECT_EQ(VrexGetBe16(frame.get() + 12), 0x8887);
    ASSERT_EQ(Build(frame), 100);
    EXPECT_EQ(VrexGetBe32(frame.get() + 40), counter + 1);
}

// Each checksum or CRC the builder writes into the frame is kept in its header slot too.
TEST_F(VrexBuildTest, ComputedChecksums_AreKeptInTheirHeaderSlots) {
    struct Case {
        uint8_t Kind;
        uint32_t SlotType;
        uint32_t SlotOffset;   // of the value in the slot's header image
        uint32_t FrameOffset;  // of the field in the frame
        bool Wide;             // 32 bits
    } cases[] = {
        {6, VREX_HEADER_IPV4, 10, 24, false},
        {6, VREX_HEADER_TCP, 16, 50, false},
        {8, VREX_HEADER_UDP, 6, 40, false},
        {12, VREX_HEADER_SCTP, 8, 42, true},
    };
    Frame frame;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << int(c.Kind) << " slot type " << c.SlotType);
        Kind(c.Kind);
        Parameters->PacketSize = 200;
        ASSERT_GT(Build(frame, kPeerMac), 0);
        const VREX_PACKET_HEADER* slot = nullptr;
        for (const VREX_PACKET_HEADER& header : Node->HeaderStack->Headers) {
            if (header.Type == c.SlotType) slot = &header;
        }
        ASSERT_NE(slot, nullptr);
        const uint32_t sent =
            c.Wide ? VrexGetBe32(frame.get() + c.FrameOffset) : VrexGetBe16(frame.get() + c.FrameOffset);
        const uint32_t kept =
            c.Wide ? VrexGetLe32(slot->Header + c.SlotOffset) : VrexGetLe16(slot->Header + c.SlotOffset);
        EXPECT_NE(sent, 0u);
        EXPECT_EQ(kept, sent);
    }
}

TEST_F(VrexBuildTest, Kind13_DestinationInTheOuterVlanHeaderOnly) {
    Frame frame;
    SeedFields();
    Kind(13);
    Parameters->PacketSize = 200;
    const uint16_t length = Build(frame, kPeerMac);
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::memcmp(frame.get(), kPeerMac, 6), 0);
    // Inner VLAN header behind outer VLAN (18), IPv4 (20) and NVGRE (8).
    EXPECT_EQ(std::memcmp(frame.get() + 46, VREX_BROADCAST_ADDRESS, 6), 0);
    EXPECT_EQ(std::memcmp(frame.get() + 46 + 6, kNodeMac, 6), 0);
}

TEST_F(VrexBuildTest, FcoeTemplates_SizesPaddingAndCrc) {
    Frame frame;
    struct Case {
        uint8_t Kind;
        uint32_t PacketSize;
        uint32_t Length;
        uint32_t RecordSize;
    } cases[] = {
        {11, 10, 64, 64},  // raised to the header length, empty payload
        {11, 73, 76, 73},  // 9 payload bytes: 3 pad bytes before the trailer
        {10, 200, 200, 200},
        {23, 64, 64, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.Kind));
        Kind(c.Kind);
        Parameters->PacketSize = c.PacketSize;
        const uint16_t length = Build(frame);
        EXPECT_EQ(length, c.Length);
        EXPECT_EQ(Parameters->PacketSize, c.RecordSize);
        const framecheck::Result result = framecheck::Check(frame.get(), length);
        EXPECT_TRUE(result.Ok()) << result.ErrorText();
        EXPECT_EQ(result.Chain(), "ETH VLAN FCOE");
    }
}

TEST_F(VrexBuildTest, FlowControlFrames_Are60BytesAndBroadcastByDefault) {
    Frame frame;
    for (uint32_t kind : {0u, 1u, 2u, 7u}) {
        SCOPED_TRACE(kind);
        std::memset(frame.get(), 0x5A, 64);
        EXPECT_EQ(_VrexBuildFlowControlFrame(Node, nullptr, kind, nullptr, frame.get()), 60u);
        EXPECT_EQ(std::memcmp(frame.get(), VREX_BROADCAST_ADDRESS, 6), 0);
        EXPECT_EQ(std::memcmp(frame.get() + 6, kNodeMac, 6), 0);
    }
}

// ---- serialiser ----

TEST_F(VrexBuildTest, SwapHeaderByteOrder_Twice_RestoresTheFrame) {
    Frame frame;
    SeedFields();
    for (uint8_t kind : {5, 6, 12, 13, 17, 20, 24, 27, 39, 40}) {
        SCOPED_TRACE(int(kind));
        Kind(kind);
        Parameters->PacketSize = 256;
        const uint16_t length = Build(frame);
        ASSERT_GT(length, 0);
        const std::vector<uint8_t> before(frame.get(), frame.get() + length);
        const uint32_t count = _VrexGetPacketHeaderCount(Node->HeaderStack);
        ASSERT_EQ(_VrexSwapHeaderByteOrder(Node, count, frame.get()), KOP_SUCCESS);
        EXPECT_NE(std::vector<uint8_t>(frame.get(), frame.get() + length), before);
        ASSERT_EQ(_VrexSwapHeaderByteOrder(Node, count, frame.get()), KOP_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(frame.get(), frame.get() + length), before);
    }
    EXPECT_EQ(_VrexSwapHeaderByteOrder(Node, 0, frame.get()), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_VrexSwapHeaderByteOrder(Node, 9, frame.get()), KOP_INVALID_PARAMETER);
}

TEST_F(VrexBuildTest, ValidationFailures_GiveLengthZeroAndTheValidationErrorLine) {
    Frame frame;
    DebugLogCapture capture;
    struct Case {
        const char* Name;
        uint8_t Kind;
        void (*Prepare)(VREX_TXRX_PARAMETERS*);
        void (*Edit)(VREX_ADAPTER_NODE*);  // on a stack built by hand, or null
    } cases[] = {
        {"VLAN id 0", 13, [](VREX_TXRX_PARAMETERS* p) { p->VlanTagControl = 0x2000; }, nullptr},
        {"VLAN id 4095", 13, [](VREX_TXRX_PARAMETERS* p) { p->VlanTagControl = 0x0FFF; }, nullptr},
        {"SYN and FIN", 6, [](VREX_TXRX_PARAMETERS* p) { p->TcpFlagsWord = 0x5003; }, nullptr},
        {"IPv4 protocol not the inner header's", 6, nullptr,
         [](VREX_ADAPTER_NODE* node) {
             _VrexAddPacketHeader(node, VREX_HEADER_TCP);
             VREX_PACKET_HEADER* ipv4 = _VrexAddPacketHeader(node, VREX_HEADER_IPV4);
             ipv4->Header[8] = 17;  // UDP: a valid number, not the TCP below
             _VrexAddPacketHeader(node, VREX_HEADER_ETHERNET);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::memset(Parameters, 0, sizeof(*Parameters));
        SeedFields();
        Kind(c.Kind);
        Parameters->PacketSize = 128;
        if (c.Prepare != nullptr) c.Prepare(Parameters);
        capture.Start(Host->host(), 0x800000);
        uint32_t length = 0;
        if (c.Edit != nullptr) {
            _VrexClearPacketHeaderStack(Node);
            c.Edit(Node);
            length = _VrexBuildPacketFromHeaders(Node, Parameters, nullptr, 0, frame.get());
        } else {
            length = Build(frame);
        }
        EXPECT_EQ(length, 0u);
        const std::vector<std::string> lines = capture.Lines(Host->host());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind("Validation Error: CurrentLengthOfPacket = ", 0), 0u) << lines.back();
    }
}

TEST_F(VrexBuildTest, SerializeHeaders_EtherType8888_OnlyAsTheOnlyHeader) {
    Frame frame;
    uint32_t size = 100;
    _VrexClearPacketHeaderStack(Node);
    VrexPutLe16(_VrexAddPacketHeader(Node, VREX_HEADER_ETHERNET)->Header + 12, 0x8888);
    EXPECT_EQ(_VrexSerializeHeaders(Node, frame.get(), &size), 14u);
    _VrexClearPacketHeaderStack(Node);
    _VrexAddPacketHeader(Node, VREX_HEADER_PTP);
    VrexPutLe16(_VrexAddPacketHeader(Node, VREX_HEADER_ETHERNET)->Header + 12, 0x8888);
    EXPECT_EQ(_VrexSerializeHeaders(Node, frame.get(), &size), 0u);
}

TEST_F(VrexBuildTest, Ieee8023With10PayloadBytes_HasLengthField50) {
    Frame frame;
    Kind(29);
    Parameters->PacketSize = 24;
    ASSERT_EQ(Build(frame), 24);
    EXPECT_EQ(VrexGetBe16(frame.get() + 12), 50);
}

TEST_F(VrexBuildTest, CtsKinds_ShrinkBy21ForTheTrailer_NeverBelowTheirHeaders) {
    Frame frame;
    Kind(46);  // CTS L3 tag (20 bytes with the family's one command word), IPv4, Ethernet
    Parameters->MaxRandomPacketSize = 0;
    struct Case {
        uint32_t PacketSize;
        uint16_t Length;
    } cases[] = {{100, 79}, {60, 60}, {54, 54}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.PacketSize);
        Parameters->PacketSize = c.PacketSize;
        const uint16_t length = Build(frame);
        EXPECT_EQ(length, c.Length);
        framecheck::Options options = CheckOptions();
        const framecheck::Result result = framecheck::Check(frame.get(), length, options);
        EXPECT_TRUE(result.Ok()) << result.ErrorText();
    }
}

TEST_F(VrexBuildTest, SctpFrameLength_FollowsItsChunks) {
    Frame frame;
    Kind(12);
    for (uint32_t size : {100u, 101u, 64u, 20u}) {
        SCOPED_TRACE(size);
        Parameters->PacketSize = size;
        // DATA chunk of n = size - 62 bytes (at least 2), padded to 4.
        const uint32_t n = std::max<uint32_t>(size > 62 ? size - 62 : 0, 2);
        const uint32_t expected = 14 + 20 + 12 + 16 + ((n + 3) & ~3u);
        const uint16_t length = Build(frame);
        EXPECT_EQ(length, expected);
        const framecheck::Result result = framecheck::Check(frame.get(), length);
        EXPECT_TRUE(result.Ok()) << result.ErrorText();
        EXPECT_EQ(result.SctpChunkBytes, 16 + ((n + 3) & ~3u));
    }
}

TEST_F(VrexBuildTest, OffloadContext_HandedToTheFamily) {
    Frame frame;
    Kind(6);
    Parameters->PacketSize = 300;
    ASSERT_EQ(Build(frame), 300);
    ASSERT_FALSE(Family().PacketContexts.empty());
    const KOP_TX_OFFLOAD_CONTEXT& context = Family().PacketContexts.back();
    EXPECT_EQ(context.HeaderFlags, 0x40 | 0x01 | 0x10);
    EXPECT_EQ(context.L2Length, 14);
    EXPECT_EQ(context.L3Length, 20);
    EXPECT_EQ(context.IsIpv4, 1);
    EXPECT_EQ(context.L4Length, 20);
    EXPECT_EQ(context.L4Kind, 1);
    EXPECT_EQ(context.TcpOffset, 34);
    EXPECT_EQ(context.TcpChecksumOffset, 50);
    EXPECT_EQ(context.PayloadLength, 300 - 54);
    EXPECT_EQ(context.Word26, 10);
    EXPECT_EQ(context.FirstIpv4Length, 20);

    Kind(17);
    Parameters->PacketSize = 300;
    Parameters->UseDefaultHeaderFields = 1;  // a zero VLAN tag control would fail validation
    ASSERT_EQ(Build(frame), 300);
    const KOP_TX_OFFLOAD_CONTEXT& tunnel = Family().PacketContexts.back();
    EXPECT_EQ(tunnel.HeaderFlags & 0x1000, 0x1000);
    EXPECT_EQ(tunnel.L4Kind, 0);
    EXPECT_EQ(tunnel.TunnelLength, 8 + 8 + 18);  // VXLAN, outer UDP, the inner VLAN header
}

// ---- checksums ----

// A stack built by hand: TCP, IPv4, Ethernet, with a hook on the slots.
uint32_t BuildTcpStack(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint8_t* frame,
                       void (*edit)(VREX_PACKET_HEADER* tcp, VREX_PACKET_HEADER* ethernet)) {
    _VrexClearPacketHeaderStack(node);
    VREX_PACKET_HEADER* tcp = _VrexAddPacketHeader(node, VREX_HEADER_TCP);
    _VrexAddPacketHeader(node, VREX_HEADER_IPV4);
    VREX_PACKET_HEADER* ethernet = _VrexAddPacketHeader(node, VREX_HEADER_ETHERNET);
    edit(tcp, ethernet);
    return _VrexBuildPacketFromHeaders(node, parameters, nullptr, 0, frame);
}

TEST_F(VrexBuildTest, TcpMode2_CarriesThePseudoHeaderSumWithLengthZero) {
    Frame frame;
    Parameters->PacketSize = 120;
    const uint32_t length = BuildTcpStack(
        Node, Parameters, frame.get(),
        [](VREX_PACKET_HEADER* tcp, VREX_PACKET_HEADER*) { VrexPutLe32(tcp->TypeArea + VREX_TCP_CHECKSUM_MODE, 2); });
    ASSERT_EQ(length, 120u);
    // 192.168.0.1 -> 255.255.255.255, protocol 6, length 0.
    const uint32_t expected = framecheck::Fold(0xC0A8 + 0x0001 + 0xFFFF + 0xFFFF + 6);
    EXPECT_EQ(VrexGetBe16(frame.get() + 34 + 16), expected);
}

TEST_F(VrexBuildTest, TcpHeaderWithOptions_ItsChecksumCoversThem) {
    Frame frame;
    Parameters->PacketSize = 100;
    const uint32_t length =
        BuildTcpStack(Node, Parameters, frame.get(), [](VREX_PACKET_HEADER* tcp, VREX_PACKET_HEADER*) {
            const uint8_t options[] = {2, 4, 0x05, 0xB4, 1, 1, 1, 1};  // MSS 1460 and four NOPs
            std::memcpy(tcp->Header + 20, options, sizeof(options));
        });
    ASSERT_EQ(length, 100u);
    // The option string, its terminating zero and pad bytes to a multiple of 4: 32 header bytes.
    EXPECT_EQ(frame.get()[14 + 20 + 12] >> 4, 8);
    const framecheck::Result result = framecheck::Check(frame.get(), length);
    EXPECT_TRUE(result.Ok()) << result.ErrorText();
}

TEST_F(VrexBuildTest, EthernetWithFcsByte_AppendsAnFcsTheCheckerAccepts) {
    Frame frame;
    Parameters->PacketSize = 100;
    const uint32_t length = BuildTcpStack(
        Node, Parameters, frame.get(),
        [](VREX_PACKET_HEADER*, VREX_PACKET_HEADER* ethernet) { ethernet->TypeArea[VREX_L2_APPEND_FCS] = 1; });
    ASSERT_EQ(length, 104u);
    framecheck::Options options;
    options.HasFcs = true;
    const framecheck::Result result = framecheck::Check(frame.get(), length, options);
    EXPECT_TRUE(result.Ok()) << result.ErrorText();
    EXPECT_EQ(result.Chain(), "ETH IPV4 TCP");
}

// The checksum pass over an FC template (frame builders hand FC stacks to the template builder,
// which has its own CRCs): the FCS it appends covers the frame as it is sent.
TEST_F(VrexBuildTest, ChecksumPass_FcTemplateWithFcsByte_AppendsAnFcsOverTheFrameAsSent) {
    Frame frame;
    for (uint32_t type : {VREX_HEADER_FC_TEMPLATE_64, VREX_HEADER_FC_TEMPLATE_128_B}) {
        SCOPED_TRACE(type);
        const uint32_t size = type == VREX_HEADER_FC_TEMPLATE_64 ? 64 : 128;
        _VrexClearPacketHeaderStack(Node);
        VREX_PACKET_HEADER* fc = _VrexAddPacketHeader(Node, type);
        fc->TypeArea[VREX_FC_APPEND_FCS] = 1;
        uint32_t length = 0;
        _VrexCopyPacketTemplate(fc, frame.get(), &length);
        ASSERT_EQ(length, size - 8);  // the template without its CRC and EOF trailer
        std::memset(frame.get() + length, 0, 8);
        length = size;
        ASSERT_EQ(_VrexComputeHeaderChecksums(Node, 1, 0, frame.get(), &length), KOP_SUCCESS);
        ASSERT_EQ(length, size + 4);
        ASSERT_EQ(_VrexSwapHeaderByteOrder(Node, 1, frame.get()), KOP_SUCCESS);
        EXPECT_EQ(VrexGetLe32(frame.get() + size), framecheck::Crc32(frame.get(), size));
    }
}

// A checksum whose header cannot be found in the frame: 0xC86A0002 and position 0, and the pass
// goes on with the other headers.
TEST_F(VrexBuildTest, ChecksumPass_HeaderOutsideTheFrame_GivesNotEnoughSpace_AndTheOthersAreStillDone) {
    Frame frame;
    struct Case {
        bool Tcp;
        uint32_t Cut;
        uint32_t Status;
        bool Ipv4Checksum;  // the IPv4 header checksum was still written
    } cases[] = {
        {false, 14 + 20, KOP_SUCCESS, true},
        {false, 14 + 19, KOP_NOT_ENOUGH_SPACE, false},
        {true, 14 + 20 + 19, KOP_NOT_ENOUGH_SPACE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Tcp) + " " + std::to_string(c.Cut));
        _VrexClearPacketHeaderStack(Node);
        if (c.Tcp) _VrexAddPacketHeader(Node, VREX_HEADER_TCP);
        _VrexAddPacketHeader(Node, VREX_HEADER_IPV4);
        _VrexAddPacketHeader(Node, VREX_HEADER_ETHERNET);
        uint32_t length = 100;
        ASSERT_GE(_VrexSerializeHeaders(Node, frame.get(), &length), c.Cut);
        const std::vector<uint8_t> before(frame.get(), frame.get() + 14);
        length = c.Cut;
        EXPECT_EQ(_VrexComputeHeaderChecksums(Node, c.Tcp ? 3 : 2, 0, frame.get(), &length), c.Status);
        EXPECT_EQ(length, c.Status == KOP_SUCCESS ? c.Cut : 0u);
        EXPECT_EQ(VrexGetLe16(frame.get() + 14 + 10) != 0, c.Ipv4Checksum);
        EXPECT_EQ(std::vector<uint8_t>(frame.get(), frame.get() + 14), before);  // nothing written at 0
    }
}

// The PAD chunk that lengthens a short SCTP frame to 64 bytes: d = 64 - (position + SCTP length) - 4
// zero bytes, padded to 4, behind a 4-byte chunk header.
TEST_F(VrexBuildTest, SctpPadChunk_FillsAShortFrameTo64Bytes) {
    Frame frame;
    uint8_t* f = frame.get();
    struct Case {
        uint32_t Position;
        uint32_t SctpLength;
        uint32_t FrameLength;
        bool Enabled;
        uint32_t ChunkLength;  // 0: no chunk
        uint32_t NewFrameLength;
    } cases[] = {
        {34, 12, 46, true, 20, 66},   // d = 14, padded by 2
        {36, 12, 48, true, 16, 64},   // d = 12
        {34, 28, 62, true, 0, 64},    // no room for a chunk: zeros to 64
        {34, 12, 46, false, 0, 46},   // type-area word 0 clear
        {34, 12, 64, true, 0, 64},    // long enough
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Position) + " " + std::to_string(c.SctpLength) + " " + std::to_string(c.Enabled));
        _VrexClearPacketHeaderStack(Node);
        VREX_PACKET_HEADER* sctp = _VrexAddPacketHeader(Node, VREX_HEADER_SCTP);
        if (!c.Enabled) VrexPutLe32(sctp->TypeArea, 0);
        sctp->Length = c.SctpLength;
        std::memset(f, 0x5A, 128);
        uint32_t length = c.FrameLength;
        ASSERT_EQ(_VrexAddSctpPadChunk(sctp, c.Position, f, &length), KOP_SUCCESS);
        EXPECT_EQ(length, c.NewFrameLength);
        const uint32_t at = c.Position + c.SctpLength;
        if (c.ChunkLength == 0) {
            EXPECT_EQ(sctp->Length, c.SctpLength);
            EXPECT_EQ(sctp->TypeArea[VREX_SCTP_CHUNK_COUNT], 0);
            for (uint32_t i = c.FrameLength; i < c.NewFrameLength; ++i) EXPECT_EQ(f[i], 0) << i;
            EXPECT_EQ(f[c.NewFrameLength], 0x5A);
            continue;
        }
        EXPECT_EQ(f[at], 132);
        EXPECT_EQ(f[at + 1], 0);
        EXPECT_EQ(VrexGetBe16(f + at + 2), c.ChunkLength);
        for (uint32_t i = at + 4; i < at + c.ChunkLength; ++i) EXPECT_EQ(f[i], 0) << i;
        EXPECT_EQ(f[at + c.ChunkLength], 0x5A);
        EXPECT_EQ(sctp->Length, c.SctpLength + c.ChunkLength);
        EXPECT_EQ(VrexGetLe16(sctp->TypeArea + VREX_SCTP_TOTAL_CHUNK_LENGTH), c.ChunkLength);
        EXPECT_EQ(sctp->TypeArea[VREX_SCTP_CHUNK_COUNT], 1);
    }
}

TEST_F(VrexBuildTest, UdpChecksumComputingToZero_IsSentAsAllOnes) {
    Frame frame;
    Kind(37, 3);
    Parameters->PacketSize = 44;  // two payload bytes, the caller's data
    uint8_t data[2] = {0, 0};
    ASSERT_EQ(_VrexBuildTestPacket(Node, Parameters, nullptr, 2, data, frame.get()), 44);
    const uint16_t first = VrexGetBe16(frame.get() + 40);
    ASSERT_NE(first, 0xFFFF);
    // Payload word = the checksum of the zero payload makes the sum all ones: checksum 0.
    VrexPutBe16(data, first);
    ASSERT_EQ(_VrexBuildTestPacket(Node, Parameters, nullptr, 2, data, frame.get()), 44);
    EXPECT_EQ(VrexGetBe16(frame.get() + 40), 0xFFFF);
    const framecheck::Result result = framecheck::Check(frame.get(), 44);
    EXPECT_TRUE(result.Ok()) << result.ErrorText();
}

TEST_F(VrexBuildTest, SctpBehindUdpWithChecksumOff_CarriesNoCrc) {
    Frame frame;
    Kind(12);
    Parameters->PacketSize = 100;
    _VrexClearPacketHeaderStack(Node);
    _VrexAddPacketHeader(Node, VREX_HEADER_SCTP);
    _VrexAddSctpChunk(Node, Parameters, 7, 0, nullptr, 0);
    VREX_PACKET_HEADER* udp = _VrexAddPacketHeader(Node, VREX_HEADER_UDP);
    VrexPutLe32(udp->TypeArea + VREX_UDP_CHECKSUM, 0);
    _VrexAddPacketHeader(Node, VREX_HEADER_IPV4);
    _VrexAddPacketHeader(Node, VREX_HEADER_ETHERNET);
    Node->HeaderStack->CallerBuilt = 1;  // SCTP under UDP is not a stack the validation takes
    const uint32_t length = _VrexBuildPacketFromHeaders(Node, Parameters, nullptr, 0, frame.get());
    Node->HeaderStack->CallerBuilt = 0;
    ASSERT_GT(length, 14u + 20 + 8 + 12);
    EXPECT_EQ(VrexGetBe32(frame.get() + 14 + 20 + 8 + 8), 0u);
    // The same frame without UDP carries the CRC.
    Kind(12);
    ASSERT_GT(Build(frame), 0);
    EXPECT_NE(VrexGetBe32(frame.get() + 14 + 20 + 8), 0u);
}

TEST_F(VrexBuildTest, UdpChecksumNoPseudo_PointsAtTheChecksumField) {
    // A host-order UDP over IPv4 frame: Ethernet, IPv4 (total 30), UDP with 2 data bytes.
    uint8_t frame[44] = {};
    VrexPutLe16(frame + 12, 0x0800);
    VrexPutLe16(frame + 14, 0x4500);
    VrexPutLe16(frame + 16, 30);
    VrexPutLe16(frame + 34, 1021);
    VrexPutLe16(frame + 36, 1022);
    VrexPutLe16(frame + 38, 10);
    frame[42] = 0x12;
    frame[43] = 0x34;
    uint32_t position = 0;
    const uint16_t checksum = _VrexUdpChecksumNoPseudo(frame, sizeof(frame), &position);
    EXPECT_EQ(position, 34u + 6);
    EXPECT_EQ(checksum, static_cast<uint16_t>(~framecheck::Fold(1021 + 1022 + 10 + 0x1234)));
}

// ---- IPv6 extension headers ----

TEST_F(VrexBuildTest, Ipv6ExtensionHeader_ChainsAndStaysInsideItsArea) {
    Frame frame;
    Kind(5);
    Parameters->PacketSize = 200;
    Parameters->EnableCustomProtocolInfo = 1;
    _VrexClearPacketHeaderStack(Node);
    _VrexAddPacketHeader(Node, VREX_HEADER_TCP);
    VREX_PACKET_HEADER* ipv6 = _VrexAddPacketHeader(Node, VREX_HEADER_IPV6);
    _VrexAddPacketHeader(Node, VREX_HEADER_ETHERNET);
    // A destination-options header of 8 bytes (no data: a PadN option fills it).
    ASSERT_EQ(_VrexAddIpv6ExtensionHeader(ipv6, 0, nullptr, 1), KOP_SUCCESS);
    EXPECT_EQ(ipv6->Header[6], 60);
    const uint32_t length = _VrexBuildPacketFromHeaders(Node, Parameters, nullptr, 0, frame.get());
    ASSERT_EQ(length, 200u);
    const framecheck::Result result = framecheck::Check(frame.get(), length);
    EXPECT_TRUE(result.Ok()) << result.ErrorText();
    EXPECT_EQ(result.Chain(), "ETH IPV6 EXT TCP");
    // Extensions that would pass the 2,048-byte area are refused.
    uint32_t added = 1;
    while (_VrexAddIpv6ExtensionHeader(ipv6, 250, nullptr, 2) == KOP_SUCCESS) ++added;
    EXPECT_LE(VrexGetLe16(ipv6->TypeArea + VREX_IPV6_EXTENSION_LENGTH), VREX_IPV6_EXTENSION_AREA_SIZE);
    EXPECT_EQ(added, 1u + (2048 - 8) / 256);
}

// ---- SCTP chunks ----

TEST_F(VrexBuildTest, AddSctpChunk_SmallPacketSizeAndFullArea_NeverWrapOrOverrun) {
    _VrexClearPacketHeaderStack(Node);
    VREX_PACKET_HEADER* sctp = _VrexAddPacketHeader(Node, VREX_HEADER_SCTP);
    Parameters->PacketSize = 10;  // below the 62 bytes of headers: n is 2, not a wrapped count
    _VrexAddSctpChunk(Node, Parameters, 7, 0, nullptr, 0);
    EXPECT_EQ(VrexGetLe16(sctp->TypeArea + VREX_SCTP_TOTAL_CHUNK_LENGTH), 16 + 4);
    Parameters->PacketSize = 30000;
    for (int i = 0; i < 5; ++i) _VrexAddSctpChunk(Node, Parameters, 7, 0, nullptr, 0);
    EXPECT_LE(VrexGetLe16(sctp->TypeArea + VREX_SCTP_TOTAL_CHUNK_LENGTH), 0xFFFFu);
    EXPECT_EQ(sctp->Length, 12u + VrexGetLe16(sctp->TypeArea + VREX_SCTP_TOTAL_CHUNK_LENGTH));
    // Caller data shorter than the chunk asks for: only the data is read.
    _VrexClearPacketHeaderStack(Node);
    sctp = _VrexAddPacketHeader(Node, VREX_HEADER_SCTP);
    Parameters->PacketSize = 200;
    const uint8_t data[3] = {1, 2, 3};
    _VrexAddSctpChunk(Node, Parameters, 7, 0, data, sizeof(data));
    EXPECT_EQ(VrexGetLe16(sctp->TypeArea + VREX_SCTP_CHUNK_AREA + 2), 16 + 3 + 1);
}

TEST_F(VrexBuildTest, SctpSwap_ShutdownCompleteChunkOfLengthZero_EndsTheWalk) {
    Frame frame;
    Kind(12);
    Parameters->PacketSize = 80;
    _VrexClearPacketHeaderStack(Node);
    VREX_PACKET_HEADER* sctp = _VrexAddPacketHeader(Node, VREX_HEADER_SCTP);
    // A shutdown-complete chunk (length 0) ahead of a DATA chunk.
    const uint32_t written = _VrexWriteSctpShutdownCompleteChunk(sctp->TypeArea + VREX_SCTP_CHUNK_AREA);
    VrexPutLe16(sctp->TypeArea + VREX_SCTP_TOTAL_CHUNK_LENGTH, static_cast<uint16_t>(written));
    sctp->TypeArea[VREX_SCTP_CHUNK_COUNT] = 1;
    sctp->Length += written;
    _VrexAddSctpChunk(Node, Parameters, 7, 0, nullptr, 0);
    _VrexAddPacketHeader(Node, VREX_HEADER_IPV4);
    _VrexAddPacketHeader(Node, VREX_HEADER_ETHERNET);
    const uint32_t length = _VrexBuildPacketFromHeaders(Node, Parameters, nullptr, 0, frame.get());
    ASSERT_GT(length, 0u);
    const std::vector<uint8_t> before(frame.get(), frame.get() + length);
    _VrexSwapHeaderByteOrder(Node, 3, frame.get());
    _VrexSwapHeaderByteOrder(Node, 3, frame.get());
    EXPECT_EQ(std::vector<uint8_t>(frame.get(), frame.get() + length), before);
}

// ---- IPsec, offload and segmentation ----

TEST_F(VrexBuildTest, IpSecFrames_CarrySaSequencesOneApart) {
    Frame frame;
    SetupSaTable(Handle(), 1);
    Kind(34);
    Parameters->PacketSize = 200;
    std::memset(frame.get(), 0xEE, VREX_FRAME_BUFFER_SIZE);
    uint16_t length = Build(frame);
    ASSERT_GT(length, 0);
    EXPECT_EQ(frame.get()[length], 0xEE);  // nothing written behind the trailer
    framecheck::Result first = framecheck::Check(frame.get(), length);
    EXPECT_TRUE(first.Ok()) << first.ErrorText();
    EXPECT_EQ(first.EspSpi, 0x12345678u);
    EXPECT_EQ(first.EspSequence, 8u);
    EXPECT_EQ(first.Ipv4Destination, 0xC0A80A01u);
    EXPECT_EQ(first.Ipv4TotalLength, length - 14u);  // the software trailer is counted
    // The adapter is told the trailer's length, and an L3 length (IPv4, ESP) that counts it.
    const KOP_TX_OFFLOAD_CONTEXT& context = Family().PacketContexts.back();
    EXPECT_EQ(context.Reserved28[0], length - 200);
    EXPECT_EQ(context.L3Length, 20 + 16 + (length - 200));
    length = Build(frame);
    framecheck::Result second = framecheck::Check(frame.get(), length);
    EXPECT_EQ(second.EspSequence, first.EspSequence + 1);
    EXPECT_EQ(Handle()->IpsecSaTable.Entries[0].Word12, 9u);

    // AH frames (mode 0) the same way.
    Handle()->IpsecSaTable.Entries[0].Mode = 0;
    Kind(33);
    length = Build(frame);
    const framecheck::Result ah = framecheck::Check(frame.get(), length);
    EXPECT_TRUE(ah.Ok()) << ah.ErrorText();
    EXPECT_EQ(ah.Chain(), "ETH IPV4 AH TCP");
    EXPECT_EQ(ah.AhSequence, 10u);
    EXPECT_EQ(ah.L4SourcePort, 1025);
    EXPECT_EQ(ah.L4DestinationPort, 23);
}

TEST_F(VrexBuildTest, IpSecWithMaskBit13_NoTrailerAndOwnSource) {
    Frame frame;
    SetupSaTable(Handle(), 1);
    Handle()->OffloadMode = 0x2000;
    Kind(34);
    Parameters->PacketSize = 200;
    const uint16_t length = Build(frame);
    ASSERT_EQ(length, 200);
    framecheck::Options options;
    options.AllowZeroIpv4Checksum = true;
    const framecheck::Result result = framecheck::Check(frame.get(), length, options);
    EXPECT_TRUE(result.Ok()) << result.ErrorText();
    EXPECT_EQ(result.Ipv4Source, 0xC0440001u);
    EXPECT_EQ(result.Ipv4TotalLength, 200u - 14);
}

TEST_F(VrexBuildTest, OffloadFrameKind6_IsAddressedToTheNode) {
    Frame frame;
    SeedFields();
    Kind(6);
    Parameters->PacketSize = 200;
    for (uint32_t mask : {0u, 0x4u, 0x20000u}) {
        SCOPED_TRACE(mask);
        Handle()->OffloadMode = mask;
        const uint32_t length = _VrexBuildOffloadTestPacket(Node, Parameters, kPeerMac, 0, nullptr, frame.get());
        ASSERT_EQ(length, 200u);
        EXPECT_EQ(std::memcmp(frame.get(), kNodeMac, 6), 0);
        EXPECT_EQ(VrexFrameKindOf(Parameters->PacketFormat), 6);
        framecheck::Options options;
        options.AllowPartialL4Checksum = mask != 0;
        options.AllowZeroIpv4Checksum = mask != 0;
        const framecheck::Result result = framecheck::Check(frame.get(), length, options);
        EXPECT_TRUE(result.Ok()) << result.ErrorText();
        EXPECT_EQ(result.L4SourcePort, mask != 0 ? 1025 : 5001);
        // Bit 17 (not bit 2) moves the IPv4 header to the don't-fragment form with its own addresses.
        EXPECT_EQ(result.Ipv4Destination, mask == 0x20000 ? 0xC0440002u : 0x0A000002u);
    }
}

// Cuts a frame into the caller's segment buffer, with a segment table of `entries` entries.
uint32_t CutTcpFrame(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t length, std::vector<uint8_t>& segments,
                     uint32_t* lengths, uint32_t entries, uint32_t* count) {
    return _VrexSegmentTcpPacket(node, frame, length, segments.data(), static_cast<uint32_t>(segments.size()), lengths,
                                 entries, count);
}

TEST_F(VrexBuildTest, SegmentTcpPacket_ThreeMssPlusOne_GivesFourSegmentsTheCheckerAccepts) {
    Frame frame;
    constexpr uint32_t kMss = 100;
    Parameters->PacketSize = 54 + 3 * kMss + 1;
    const uint32_t length =
        BuildTcpStack(Node, Parameters, frame.get(), [](VREX_PACKET_HEADER* tcp, VREX_PACKET_HEADER*) {
            VrexPutLe32(tcp->TypeArea + VREX_TCP_SEGMENT_SIZE, kMss);
            VrexPutLe16(tcp->Header + 12, 0x5018);  // ACK, PSH
            VrexPutLe32(tcp->Header + 4, 5000);
        });
    ASSERT_EQ(length, 54u + 3 * kMss + 1);
    std::vector<uint8_t> segments(4 * (54 + kMss));
    uint32_t lengths[4] = {};
    uint32_t count = 0;
    ASSERT_EQ(CutTcpFrame(Node, frame.get(), length, segments, lengths, 4, &count), KOP_SUCCESS);
    ASSERT_EQ(count, 4u);
    const framecheck::Result whole = framecheck::Check(frame.get(), length);
    for (uint32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        const uint8_t* segment = segments.data() + i * (54 + kMss);
        EXPECT_EQ(lengths[i], 54 + (i < 3 ? kMss : 1));
        const framecheck::Result result = framecheck::Check(segment, lengths[i]);
        EXPECT_TRUE(result.Ok()) << result.ErrorText();
        EXPECT_EQ(result.TcpSequence, 5000 + i * kMss);
        EXPECT_EQ(result.Ipv4Identification, whole.Ipv4Identification + i);
        EXPECT_EQ(result.Ipv4TotalLength, 40 + (i < 3 ? kMss : 1));
        EXPECT_EQ((result.TcpFlagsWord & 0x08) != 0, i != 0);  // PSH cleared in the first segment only
        EXPECT_EQ(std::memcmp(segment + 54, frame.get() + 54 + i * kMss, lengths[i] - 54), 0);
    }
    // Room for three segments only, or three table entries: refused, nothing written past them.
    std::vector<uint8_t> small(3 * (54 + kMss));
    EXPECT_EQ(CutTcpFrame(Node, frame.get(), length, small, lengths, 4, &count), KOP_INVALID_PARAMETER);
    EXPECT_EQ(CutTcpFrame(Node, frame.get(), length, segments, lengths, 3, &count), KOP_INVALID_PARAMETER);
    // Without a segment size the frame stays whole: one segment, the frame as it was built.
    VrexPutLe32(Node->HeaderStack->Headers[0].TypeArea + VREX_TCP_SEGMENT_SIZE, 0);
    ASSERT_EQ(CutTcpFrame(Node, frame.get(), length, segments, lengths, 4, &count), KOP_SUCCESS);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(lengths[0], length);
    EXPECT_EQ(std::memcmp(segments.data(), frame.get(), length), 0);
}

// ---- steering ----

class VrexSteeringTest : public VrexBuildTest {
protected:
    void SetUp() override {
        VrexBuildTest::SetUp();
        Entries = static_cast<KOP_TUPLE_FILTER_ENTRY*>(KOP_ALLOCATE(4 * sizeof(KOP_TUPLE_FILTER_ENTRY)));
        ASSERT_NE(Entries, nullptr);
        for (uint16_t i = 0; i < 4; ++i) {
            Entries[i].SourceAddress = 0x0A000100u + i;
            Entries[i].DestinationAddress = 0x0A000200u + i;
            Entries[i].SourcePort = static_cast<uint16_t>(4000 + i);
            Entries[i].DestinationPort = static_cast<uint16_t>(5000 + i);
            Entries[i].Kind = static_cast<uint8_t>(i % 3);
        }
        Handle()->TupleFilterConfiguration.Entries = Entries;
        Handle()->TupleFilterEntryCount = 4;
        Handle()->TupleFilterConfiguration.EnabledKinds = 0x7;
    }
    KOP_TUPLE_FILTER_ENTRY* Entries = nullptr;
};

TEST_F(VrexSteeringTest, QueueBeyondTheFilterCount_Wraps) {
    Frame frame;
    Handle()->OffloadMode = 0x4000000;
    Handle()->TupleFilterConfiguration.Mode = 0;
    Parameters->PacketFormat = 0x0005;
    ASSERT_EQ(_VrexSelectQueueTuple(Node, Parameters, 4 + 1), KOP_SUCCESS);
    EXPECT_EQ(Handle()->TupleFilterConfiguration.LastQueue, 1);
    EXPECT_EQ(Parameters->PacketFormat, 0xFF370005u);
    const uint32_t length = _VrexBuildPacketFromHeaders(Node, Parameters, nullptr, 0, frame.get());
    const framecheck::Result result = framecheck::Check(frame.get(), length);
    EXPECT_TRUE(result.Ok()) << result.ErrorText();
    EXPECT_EQ(result.Chain(), "ETH IPV4 UDP");  // entry 1 is a UDP filter
    EXPECT_EQ(result.Ipv4Source, 0x0A000101u);
    EXPECT_EQ(result.L4DestinationPort, 5001);
    EXPECT_EQ(std::memcmp(frame.get(), kNodeMac, 6), 0);
}

TEST_F(VrexSteeringTest, Mode2WithOnlyUdpEnabled_TurnsTcpAndSctpIntoUdp) {
    Handle()->OffloadMode = 0x4000000;
    Handle()->TupleFilterConfiguration.Mode = 2;
    Handle()->TupleFilterConfiguration.EnabledKinds = 0x2;
    for (uint32_t queue : {0u, 1u, 2u}) {  // drawn kinds 0, 1 and 2
        SCOPED_TRACE(queue);
        ASSERT_EQ(_VrexSelectQueueTuple(Node, Parameters, queue), KOP_SUCCESS);
        EXPECT_EQ(Node->HeaderStack->Headers[0].Type, VREX_HEADER_UDP);
    }
}

TEST_F(VrexSteeringTest, WithoutTheMaskBit_NothingChanges) {
    Frame frame;
    Kind(6);
    Parameters->PacketSize = 100;
    ASSERT_GT(Build(frame), 0);
    const uint64_t format = Parameters->PacketFormat;
    const std::vector<uint8_t> stack(reinterpret_cast<uint8_t*>(Node->HeaderStack),
                                     reinterpret_cast<uint8_t*>(Node->HeaderStack) + 2 * sizeof(VREX_PACKET_HEADER));
    Handle()->OffloadMode = 0x2000000;  // the Steerplan bit only
    EXPECT_EQ(_VrexSelectQueueTuple(Node, Parameters, 1), KOP_SUCCESS);
    Handle()->OffloadMode = 0x4000000;  // the 5-tuple bit only
    EXPECT_EQ(_VrexSelectSteerplanTuple(Node, Parameters, 1), KOP_SUCCESS);
    EXPECT_EQ(Parameters->PacketFormat, format);
    EXPECT_EQ(std::memcmp(stack.data(), Node->HeaderStack, stack.size()), 0);
}

// ---- the ring loader ----

struct RingCalls {
    std::vector<uint32_t> Positions;
    std::vector<uint32_t> Lengths;
};
RingCalls g_ring;

TEST_F(VrexBuildTest, LoadPacketRing_LoadsCountPlusOneFrames_FirstWithAllOnes) {
    g_ring = RingCalls{};
    Handle()->Functions.GetTxResourceAllocationAmount = [](KOP_ADAPTER_HANDLE, uint32_t* count) {
        *count = 3;
        return KOP_SUCCESS;
    };
    Handle()->Functions.LoadPackets = [](KOP_ADAPTER_HANDLE, uint32_t, uint8_t*, uint32_t total, uint32_t,
                                         uint32_t* position) {
        g_ring.Positions.push_back(*position);
        g_ring.Lengths.push_back(total);
        return KOP_SUCCESS;
    };
    Handle()->MaxPacketSize = VREX_FRAME_BUFFER_SIZE;  // what the access layer lets through to the slot
    Kind(2);
    Parameters->PacketSize = 100;
    EXPECT_EQ(_VrexLoadPacketRing(Node, Parameters, nullptr), KOP_SUCCESS);
    EXPECT_EQ(g_ring.Positions, (std::vector<uint32_t>{0xFFFFFFFF, 3, 2, 1}));
    EXPECT_EQ(g_ring.Lengths, (std::vector<uint32_t>{100, 100, 100, 100}));
    EXPECT_EQ(_VrexLoadPacketRing(nullptr, Parameters, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(VrexBuildTest, BuildPacketOfType_BuildsTheKindAtTheSize) {
    Frame frame;
    const uint16_t length = _VrexBuildPacketOfType(Node, nullptr, 6, 0, 100, nullptr, 0, frame.get());
    ASSERT_EQ(length, 100);
    const framecheck::Result result = framecheck::Check(frame.get(), length);
    EXPECT_TRUE(result.Ok()) << result.ErrorText();
    EXPECT_EQ(result.Chain(), "ETH IPV4 TCP");
    EXPECT_EQ(std::memcmp(frame.get(), VREX_BROADCAST_ADDRESS, 6), 0);
    EXPECT_EQ(_VrexBuildPacketOfType(nullptr, nullptr, 6, 0, 100, nullptr, 0, frame.get()), 0);
}

// ---- small helpers ----

TEST(VrexBuildHelpersTest, ParseIpv4Address_DottedDecimal) {
    EXPECT_EQ(_VrexParseIpv4Address("192.168.0.1"), 0xC0A80001u);
    EXPECT_EQ(_VrexParseIpv4Address("10"), 0x0A000000u);
    EXPECT_EQ(_VrexParseIpv4Address("1.256.0.1"), 0u);
    EXPECT_EQ(_VrexParseIpv4Address(""), 0u);
}

}  // namespace

}  // namespace vrexbuild_test

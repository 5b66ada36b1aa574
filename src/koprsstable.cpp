// The default RSS key and the RSS test vectors. The vectors are computed here, when the program is
// built, with the Toeplitz hash over the key: the first sixteen are the well-known verification
// flows of receive-side scaling, the others spread over the four RSS types.
#include <array>

#include "koprss.h"

namespace {

// The first 40 bytes are the widely used verification key; the last 12 extend it to 52 bytes.
constexpr std::array<uint8_t, KOP_RSS_KEY_SIZE> kKopRssKey = {
    0x6D, 0x5A, 0x56, 0xDA, 0x25, 0x5B, 0x0E, 0xC2, 0x41, 0x67, 0x25, 0x3D, 0x43, 0xA3, 0x8F, 0xB0, 0xD0, 0xCA,
    0x2B, 0xCB, 0xAE, 0x7B, 0x30, 0xB4, 0x77, 0xCB, 0x2D, 0xA3, 0x80, 0x30, 0xF2, 0x0C, 0x6A, 0x42, 0xB7, 0x3B,
    0xBE, 0xAC, 0x01, 0xFA, 0x13, 0xF1, 0xA2, 0xC4, 0x5E, 0x7D, 0x8B, 0x19, 0x2C, 0x8F, 0x46, 0xA1};

// The Toeplitz hash: for every set input bit, most significant first, the 32 key bits starting at
// that bit's position are added in.
constexpr uint32_t KopRssHash(const uint8_t* input, uint32_t length) {
    uint32_t hash = 0;
    for (uint32_t bit = 0; bit < length * 8; ++bit) {
        if ((input[bit / 8] & (0x80u >> (bit % 8))) == 0) continue;
        uint64_t window = 0;
        for (uint32_t k = 0; k < 5; ++k) {
            const uint32_t index = bit / 8 + k;
            window = window << 8 | (index < KOP_RSS_KEY_SIZE ? kKopRssKey[index] : 0);
        }
        hash ^= static_cast<uint32_t>(window >> (8 - bit % 8));
    }
    return hash;
}

struct KopRssFlow {
    bool Ipv6;
    uint8_t Source[16];
    uint8_t Destination[16];
    uint16_t SourcePort;
    uint16_t DestinationPort;
};

// The verification flows: five IPv4 and three IPv6 address pairs with their TCP ports.
constexpr KopRssFlow kKopRssVerificationFlows[8] = {
    {false, {66, 9, 149, 187}, {161, 142, 100, 80}, 2794, 1766},
    {false, {199, 92, 111, 2}, {65, 69, 140, 83}, 14230, 4739},
    {false, {24, 19, 198, 95}, {12, 22, 207, 184}, 12898, 38024},
    {false, {38, 27, 205, 30}, {209, 142, 163, 6}, 48228, 2217},
    {false, {153, 39, 163, 191}, {202, 188, 127, 2}, 44251, 1303},
    {true,
     {0x3F, 0xFE, 0x25, 0x01, 0x02, 0x00, 0x1F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0x07},
     {0x3F, 0xFE, 0x25, 0x01, 0x02, 0x00, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 0x01},
     2794,
     1766},
    {true,
     {0x3F, 0xFE, 0x05, 0x01, 0x00, 0x08, 0, 0, 0x02, 0x60, 0x97, 0xFF, 0xFE, 0x40, 0xEF, 0xAB},
     {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01},
     14230,
     4739},
    {true,
     {0x3F, 0xFE, 0x19, 0x00, 0x45, 0x45, 0x00, 0x03, 0x02, 0x00, 0xF8, 0xFF, 0xFE, 0x21, 0x67, 0xCF},
     {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0xF8, 0xFF, 0xFE, 0x21, 0x67, 0xCF},
     44251,
     38024},
};

// A vector of the flow for the type: its fields and the hash over addresses (and ports for TCP).
constexpr KOP_RSS_TEST_VECTOR KopRssVector(const KopRssFlow& flow, uint32_t type) {
    KOP_RSS_TEST_VECTOR vector{};
    const uint32_t size = flow.Ipv6 ? 16 : 4;
    const uint32_t at = 16 - size;
    uint8_t input[36] = {};
    for (uint32_t i = 0; i < size; ++i) {
        vector.SourceAddress[at + i] = flow.Source[i];
        vector.DestinationAddress[at + i] = flow.Destination[i];
        input[i] = flow.Source[i];
        input[size + i] = flow.Destination[i];
    }
    uint32_t length = 2 * size;
    if (type == KOP_RSS_TYPE_TCP_IPV4 || type == KOP_RSS_TYPE_TCP_IPV6) {
        vector.SourcePort = flow.SourcePort;
        vector.DestinationPort = flow.DestinationPort;
        input[length] = static_cast<uint8_t>(flow.SourcePort >> 8);
        input[length + 1] = static_cast<uint8_t>(flow.SourcePort);
        input[length + 2] = static_cast<uint8_t>(flow.DestinationPort >> 8);
        input[length + 3] = static_cast<uint8_t>(flow.DestinationPort);
        length += 4;
    }
    vector.Hash = KopRssHash(input, length);
    vector.Type = type;
    return vector;
}

// Flow n of the generated part: addresses and ports spread by n.
constexpr KopRssFlow KopRssGeneratedFlow(uint32_t n, bool ipv6) {
    KopRssFlow flow{};
    flow.Ipv6 = ipv6;
    if (ipv6) {
        const uint8_t prefix[4] = {0x20, 0x01, 0x0D, 0xB8};
        for (uint32_t i = 0; i < 4; ++i) flow.Source[i] = flow.Destination[i] = prefix[i];
        for (uint32_t i = 4; i < 16; ++i) {
            flow.Source[i] = static_cast<uint8_t>(n * (i + 3) + 17 * i);
            flow.Destination[i] = static_cast<uint8_t>(n * (2 * i + 5) + 29 * i + 1);
        }
    } else {
        const uint8_t source[4] = {10, static_cast<uint8_t>(n), static_cast<uint8_t>(n * 7 + 3),
                                   static_cast<uint8_t>(n * 13 + 1)};
        const uint8_t destination[4] = {192, 168, static_cast<uint8_t>(n * 5 + 2), static_cast<uint8_t>(n * 11 + 9)};
        for (uint32_t i = 0; i < 4; ++i) {
            flow.Source[i] = source[i];
            flow.Destination[i] = destination[i];
        }
    }
    flow.SourcePort = static_cast<uint16_t>(1024 + n * 389);
    flow.DestinationPort = static_cast<uint16_t>(20 + n * 97);
    return flow;
}

constexpr std::array<KOP_RSS_TEST_VECTOR, KOP_RSS_TEST_VECTOR_COUNT> KopRssBuildTable() {
    std::array<KOP_RSS_TEST_VECTOR, KOP_RSS_TEST_VECTOR_COUNT> table{};
    uint32_t row = 0;
    for (const KopRssFlow& flow : kKopRssVerificationFlows) {
        table[row++] = KopRssVector(flow, flow.Ipv6 ? KOP_RSS_TYPE_TCP_IPV6 : KOP_RSS_TYPE_TCP_IPV4);
        table[row++] = KopRssVector(flow, flow.Ipv6 ? KOP_RSS_TYPE_IPV6 : KOP_RSS_TYPE_IPV4);
    }
    constexpr uint32_t kTypes[4] = {KOP_RSS_TYPE_TCP_IPV4, KOP_RSS_TYPE_IPV4, KOP_RSS_TYPE_TCP_IPV6,
                                    KOP_RSS_TYPE_IPV6};
    for (uint32_t n = 0; row < KOP_RSS_TEST_VECTOR_COUNT; ++n) {
        const uint32_t type = kTypes[n % 4];
        const bool ipv6 = type == KOP_RSS_TYPE_TCP_IPV6 || type == KOP_RSS_TYPE_IPV6;
        table[row++] = KopRssVector(KopRssGeneratedFlow(n, ipv6), type);
    }
    return table;
}

}  // namespace

constinit const std::array<uint8_t, KOP_RSS_KEY_SIZE> KopRssRandomKey = kKopRssKey;
constinit const std::array<KOP_RSS_TEST_VECTOR, KOP_RSS_TEST_VECTOR_COUNT> Global_KopRssTestTable =
    KopRssBuildTable();

// The access layer's default RSS key and the RSS test vectors computed from it: flows of known
// addresses and ports with the hash and RSS type that a receive-side-scaling adapter reports for them.
#pragma once

#include <array>
#include <cstdint>

constexpr uint32_t KOP_RSS_KEY_SIZE = 52;
constexpr uint32_t KOP_RSS_TEST_VECTOR_COUNT = 88;

// RSS types as the receive status reports them (bits 23-26); a vector's type doubles as the frame
// kind of the multi-queue frame builder (byte 40 of the vector).
constexpr uint32_t KOP_RSS_TYPE_TCP_IPV4 = 1;
constexpr uint32_t KOP_RSS_TYPE_IPV4 = 2;
constexpr uint32_t KOP_RSS_TYPE_TCP_IPV6 = 3;
constexpr uint32_t KOP_RSS_TYPE_IPV6 = 5;

// One test vector (44 bytes). Addresses in network order; an IPv4 vector holds its addresses in
// the last four bytes of each field, the rest zero. Ports, hash and type are numbers; vectors
// without TCP have ports 0.
#pragma pack(push, 1)
struct KOP_RSS_TEST_VECTOR {
    uint8_t SourceAddress[16];
    uint8_t DestinationAddress[16];
    uint16_t SourcePort;
    uint16_t DestinationPort;
    uint32_t Hash;  // the Toeplitz hash under KopRssRandomKey
    uint32_t Type;  // KOP_RSS_TYPE_*
};
#pragma pack(pop)
static_assert(sizeof(KOP_RSS_TEST_VECTOR) == 44);

extern const std::array<uint8_t, KOP_RSS_KEY_SIZE> KopRssRandomKey;
extern const std::array<KOP_RSS_TEST_VECTOR, KOP_RSS_TEST_VECTOR_COUNT> Global_KopRssTestTable;

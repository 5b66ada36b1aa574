// Checksums and CRCs of test frames: the IPv4 header checksum, the TCP and UDP checksums with their
// pseudo-headers, the SCTP CRC-32C, the Ethernet frame check sequence and the FC CRC, the pass that
// fills them header by header, and the walks that find the layer-3 and layer-4 headers of a frame.
//
// The frames are in host order while the pass runs: header words are read as little-endian 16-bit
// values, payload bytes as big-endian words, which gives the sums of the network-order words.
#include <algorithm>
#include <cstring>

#include "vrexpacket.h"

namespace {

constexpr uint32_t kCsumFcsBytes = 4;
constexpr uint32_t kCsumMinimumL2 = 14;
constexpr uint32_t kCsumIpv4Fixed = 20;
constexpr uint32_t kCsumIpv6Fixed = 40;
constexpr uint32_t kCsumTcpFixed = 20;
constexpr uint32_t kCsumUdpLength = 8;
constexpr uint32_t kCsumIcmpFixed = 8;
constexpr uint32_t kCsumSctpCommon = 12;
constexpr uint32_t kCsumIpv6ExtensionLimit = 16;  // extension headers followed before the walk gives up
constexpr uint32_t kCsumIpWalkLimit = 4;          // IP headers nested in one another

// One table entry for a CRC that takes the low bit first: the polynomial is XORed in whenever the
// bit shifted out was 1. For index 128 seven shifts leave 1, and the eighth leaves the polynomial
// itself.
constexpr uint32_t CsumReflectedEntry(uint32_t index, uint32_t polynomial) {
    uint32_t value = index;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) != 0 ? (value >> 1) ^ polynomial : value >> 1;
    return value;
}

struct CsumTable {
    uint32_t Entries[256];
};

constexpr CsumTable CsumMakeTable(uint32_t polynomial) {
    CsumTable table{};
    for (uint32_t i = 0; i < 256; ++i) table.Entries[i] = CsumReflectedEntry(i, polynomial);
    return table;
}

constexpr CsumTable kCsumCastagnoli = CsumMakeTable(0x82F63B78);

// Adds the carries back in until 16 bits are left. One round may not be enough: 0x1FFFF becomes
// 0xFFFF + 1 = 0x10000, and a second round makes that 1. The result is not complemented; callers
// do so for a finished checksum.
uint32_t CsumFold(uint64_t sum) {
    while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum);
}

// Host-order (little-endian) 16-bit words of a header image in the frame.
uint64_t CsumHostWords(const uint8_t* p, uint32_t length) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i + 1 < length; i += 2) sum += VrexGetLe16(p + i);
    return sum;
}

// Network-order words of payload bytes (an odd last byte as the high byte of a word).
uint64_t CsumNetworkWords(const uint8_t* p, uint32_t length) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i + 1 < length; i += 2) sum += VrexGetBe16(p + i);
    if ((length & 1) != 0) sum += static_cast<uint32_t>(p[length - 1]) << 8;
    return sum;
}

VREX_PACKET_HEADER_STACK* CsumStack(VREX_ADAPTER_NODE* node) { return node != nullptr ? node->HeaderStack : nullptr; }

// Length of the first stack header of one of the two types, 0 when there is none.
uint32_t CsumFirstHeaderLength(VREX_ADAPTER_NODE* node, uint32_t first_type, uint32_t second_type) {
    VREX_PACKET_HEADER_STACK* stack = CsumStack(node);
    if (stack == nullptr) return 0;
    for (uint32_t i = 0; i < VREX_HEADER_SLOT_COUNT; ++i) {
        const uint32_t type = stack->Headers[i].Type;
        if (type == first_type || type == second_type) return stack->Headers[i].Length;
    }
    return 0;
}

// Where the layer-4 walk ended.
struct CsumL4 {
    uint32_t Offset = 0;
    uint32_t Type = 0;       // 36 TCP, 37 UDP, 38 SCTP, 0 none
    uint32_t IpOffset = 0;   // the IP header that carries it
    uint32_t IpVersion = 0;  // 4 or 6
};

uint32_t CsumIpv6Extensions(const uint8_t* frame, uint32_t frame_length, uint32_t position, uint8_t* next);

// Follows IP headers from `offset` (an IPv4 or IPv6 header) to the layer-4 header, never past the
// frame. `expected` is the type a caller looks for, kept when a protocol-50 header is stepped over.
CsumL4 CsumWalk(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t frame_length, uint32_t offset, uint32_t version,
                uint32_t expected) {
    CsumL4 result;
    for (uint32_t depth = 0; depth < kCsumIpWalkLimit; ++depth) {
        uint8_t protocol = 0;
        uint32_t position = 0;
        if (version == 4) {
            if (offset + kCsumIpv4Fixed > frame_length) return result;
            // In host order the version and header length are the high byte of the first word:
            // 0x4500 gives 0x45, the mask leaves 5, and the header is 5 x 4 = 20 bytes long.
            position = offset + (VrexGetLe16(frame + offset) >> 8 & 0x0F) * 4u;
            protocol = static_cast<uint8_t>(VrexGetLe16(frame + offset + 8));
        } else {
            if (offset + kCsumIpv6Fixed > frame_length) return result;
            // The test above covers the 40 fixed bytes, which CsumIpv6Extensions reads without a
            // test of its own. Its result may point past the frame; the position test below
            // catches that.
            position = offset + CsumIpv6Extensions(frame, frame_length, offset, &protocol);
        }
        result.IpOffset = offset;
        result.IpVersion = version;
        if (position > frame_length) return CsumL4{};
        switch (protocol) {
            case 4:
                offset = position;
                version = 4;
                continue;
            case 41:
                offset = position;
                version = 6;
                continue;
            case 6:
                result.Type = VREX_HEADER_TCP;
                break;
            case 17:
                result.Type = VREX_HEADER_UDP;
                break;
            case 132:
                result.Type = VREX_HEADER_SCTP;
                break;
            case 1:
                result.Type = VREX_HEADER_ICMP;
                break;
            case 51:
                // The AH length byte counts 32-bit words less 2.
                if (position + 2 > frame_length) return CsumL4{};
                // A length byte of 4 means (4 + 2) x 4 = 24 bytes. What follows is taken to be
                // TCP.
                position += (frame[position + 1] + 2u) * 4u;
                result.Type = VREX_HEADER_TCP;
                break;
            case 50: {
                // A CTS L3 tag (protocol 50) or an ESP header of the stack lies between IP and layer 4.
                uint32_t length = CsumFirstHeaderLength(node, VREX_HEADER_CTS_L3_TAG, VREX_HEADER_CTS_L3_TAG);
                if (length == 0) length = CsumFirstHeaderLength(node, VREX_HEADER_ESP, VREX_HEADER_ESP);
                if (length == 0) return CsumL4{};
                position += length;
                result.Type = expected;
                break;
            }
            default:
                result.Type = 0;
                break;
        }
        if (position > frame_length) return CsumL4{};
        result.Offset = position;
        return result;
    }
    return CsumL4{};
}

// Returns the distance from the IPv6 header to the first header it does not step over, and that
// header's protocol in `next`. Hop-by-hop (0), routing (43), fragment (44) and destination options
// (60) are stepped over. One 8-byte hop-by-hop header before TCP gives 48 and 6.
uint32_t CsumIpv6Extensions(const uint8_t* frame, uint32_t frame_length, uint32_t position, uint8_t* next) {
    uint32_t length = kCsumIpv6Fixed;
    uint8_t header = frame[position + 6];
    for (uint32_t i = 0; i < kCsumIpv6ExtensionLimit; ++i) {
        if (header != 0 && header != 43 && header != 44 && header != 60) break;
        const uint32_t at = position + length;
        if (at + 2 > frame_length) break;
        // The first byte of an extension names the header after it, while its size depends on its
        // own type, so that type is kept before it is overwritten.
        const uint8_t kind = header;
        header = frame[at];
        length += VrexIpv6ExtensionSize(kind, frame[at + 1]);
    }
    if (next != nullptr) *next = header;
    return length;
}

CsumL4 CsumFindL4(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t frame_length, uint32_t expected) {
    const uint32_t l3 = _VrexGetL3Offset(node, frame, frame_length);
    if (l3 + 4 > frame_length) return CsumL4{};
    // Host order: IPv4's first word keeps the version in byte 1, IPv6's first dword in byte 3.
    uint32_t version = 0;
    if ((frame[l3 + 1] >> 4) == 4)
        version = 4;
    else if ((frame[l3 + 3] >> 4) == 6)
        version = 6;
    if (version == 0) return CsumL4{};
    return CsumWalk(node, frame, frame_length, l3, version, expected);
}

// The ICMP checksum: the message from its header to the frame's end, without a pseudo-header.
uint16_t CsumIcmp(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t* position, uint32_t frame_length) {
    const CsumL4 l4 = CsumFindL4(node, frame, frame_length, VREX_HEADER_ICMP);
    *position = 0;
    if (l4.Type != VREX_HEADER_ICMP || l4.Offset + kCsumIcmpFixed > frame_length) return 0;
    const uint32_t icmp = l4.Offset;
    // Type and code are single bytes; identifier and sequence are host-order words.
    uint64_t sum = VrexGetBe16(frame + icmp) + CsumHostWords(frame + icmp + 4, 4);
    sum += CsumNetworkWords(frame + icmp + kCsumIcmpFixed, frame_length - icmp - kCsumIcmpFixed);
    *position = icmp + 2;
    return static_cast<uint16_t>(~CsumFold(sum));
}

// The two addresses of the pseudo-header, as sums of their network-order words.
uint64_t CsumAddressSum(const uint8_t* frame, const CsumL4& l4) {
    if (l4.IpVersion == 4) {
        const uint32_t source = VrexGetLe32(frame + l4.IpOffset + 12);
        const uint32_t destination = VrexGetLe32(frame + l4.IpOffset + 16);
        return uint64_t{source >> 16} + (source & 0xFFFF) + (destination >> 16) + (destination & 0xFFFF);
    }
    return CsumHostWords(frame + l4.IpOffset + 8, 32);
}

// Mode 0 gives the finished checksum over pseudo-header, header and data. Other modes give the
// folded pseudo-header sum without the complement, a start value to which the rest is added later.
// Mode 2 also leaves out the segment length, which suits a frame that is still to be cut into
// segments. If the frame does not carry TCP over the given IP version, the result and the position
// are 0.
uint16_t CsumTcp(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t* position, uint32_t mode,
                 uint32_t frame_length, uint32_t version) {
    const CsumL4 l4 = CsumFindL4(node, frame, frame_length, VREX_HEADER_TCP);
    if (position != nullptr) *position = 0;
    if (l4.Type != VREX_HEADER_TCP || l4.IpVersion != version || l4.Offset + kCsumTcpFixed > frame_length) return 0;
    const uint32_t tcp = l4.Offset;
    const uint32_t header = (VrexGetLe16(frame + tcp + 12) >> 12) * 4u;
    // The segment is taken to reach the end of the frame, whatever the IP total length says, so
    // frame_length must not include a frame check sequence.
    const uint32_t length = frame_length - tcp;
    uint64_t sum = 0;
    if (mode == 0) {
        // The fixed part in host order without the checksum word; options stand as on the wire.
        sum += CsumHostWords(frame + tcp, 16) + VrexGetLe16(frame + tcp + 18);
        // The limit keeps a data offset larger than the segment from reading past the frame. The
        // subtraction cannot wrap, because the test above requires at least 20 bytes.
        const uint32_t options = header > kCsumTcpFixed ? std::min(header, length) - kCsumTcpFixed : 0;
        sum += CsumNetworkWords(frame + tcp + kCsumTcpFixed, options);
        const uint32_t data = std::max(header, kCsumTcpFixed);
        if (data < length) sum += CsumNetworkWords(frame + tcp + data, length - data);
    }
    sum += CsumAddressSum(frame, l4) + 6;
    if (mode != 2) sum += uint64_t{length >> 16} + (length & 0xFFFF);
    if (position != nullptr) *position = tcp + 16;
    const uint32_t folded = CsumFold(sum);
    return static_cast<uint16_t>(mode == 0 ? ~folded : folded);
}

// A non-zero `pseudo_only` returns the uncomplemented pseudo-header sum, as mode 1 does for TCP.
// UDP has its own length field, which bounds the data and enters a full sum twice: as a header
// word and in the pseudo-header.
uint16_t CsumUdp(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t* position, uint32_t frame_length,
                 uint8_t pseudo_only, uint32_t version) {
    const CsumL4 l4 = CsumFindL4(node, frame, frame_length, VREX_HEADER_UDP);
    if (position != nullptr) *position = 0;
    if (l4.Type != VREX_HEADER_UDP || l4.IpVersion != version || l4.Offset + kCsumUdpLength > frame_length) return 0;
    const uint32_t udp = l4.Offset;
    const uint32_t length = VrexGetLe16(frame + udp + 4);
    uint64_t sum = 0;
    if (pseudo_only == 0) {
        sum += CsumHostWords(frame + udp, 6);
        // The data the length field names, as far as the frame holds it.
        const uint32_t end = std::min(udp + std::max(length, kCsumUdpLength), frame_length);
        sum += CsumNetworkWords(frame + udp + kCsumUdpLength, end - udp - kCsumUdpLength);
    }
    sum += length + CsumAddressSum(frame, l4) + 17;
    if (position != nullptr) *position = udp + 6;
    const uint32_t folded = CsumFold(sum);
    if (pseudo_only != 0) return static_cast<uint16_t>(folded);
    const auto checksum = static_cast<uint16_t>(~folded);
    // A computed 0 means "no checksum" on the wire; it is sent as all ones.
    return checksum == 0 ? 0xFFFF : checksum;
}

}  // namespace

const uint32_t Global_CastagnoliCrc32Table[256] = {
#define VREX_CSUM_ROW(i)                                                                                \
    kCsumCastagnoli.Entries[i], kCsumCastagnoli.Entries[i + 1], kCsumCastagnoli.Entries[i + 2],         \
        kCsumCastagnoli.Entries[i + 3], kCsumCastagnoli.Entries[i + 4], kCsumCastagnoli.Entries[i + 5], \
        kCsumCastagnoli.Entries[i + 6], kCsumCastagnoli.Entries[i + 7]
    VREX_CSUM_ROW(0),   VREX_CSUM_ROW(8),   VREX_CSUM_ROW(16),  VREX_CSUM_ROW(24),  VREX_CSUM_ROW(32),
    VREX_CSUM_ROW(40),  VREX_CSUM_ROW(48),  VREX_CSUM_ROW(56),  VREX_CSUM_ROW(64),  VREX_CSUM_ROW(72),
    VREX_CSUM_ROW(80),  VREX_CSUM_ROW(88),  VREX_CSUM_ROW(96),  VREX_CSUM_ROW(104), VREX_CSUM_ROW(112),
    VREX_CSUM_ROW(120), VREX_CSUM_ROW(128), VREX_CSUM_ROW(136), VREX_CSUM_ROW(144), VREX_CSUM_ROW(152),
    VREX_CSUM_ROW(160), VREX_CSUM_ROW(168), VREX_CSUM_ROW(176), VREX_CSUM_ROW(184), VREX_CSUM_ROW(192),
    VREX_CSUM_ROW(200), VREX_CSUM_ROW(208), VREX_CSUM_ROW(216), VREX_CSUM_ROW(224), VREX_CSUM_ROW(232),
    VREX_CSUM_ROW(240), VREX_CSUM_ROW(248),
#undef VREX_CSUM_ROW
};

// CRC-32C with an all-ones start and a final complement, returned with its four bytes reversed.
// The usual check string 123456789 has the CRC 0xE3069283 and gives 0x839206E3 here. Null or empty
// input gives 0.
uint32_t _VrexCalculateCrc32c(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length == 0) return 0;
    uint32_t crc = 0xFFFFFFFF;
    for (uint32_t i = 0; i < length; ++i) crc = (crc >> 8) ^ Global_CastagnoliCrc32Table[(crc ^ data[i]) & 0xFF];
    crc = ~crc;
    return (crc >> 24) | ((crc >> 8) & 0xFF00) | ((crc << 8) & 0xFF0000) | (crc << 24);
}

// Expects the EtherType in host order. Untagged IPv4 gives 14 and a VLAN tag 18; a SNAP header,
// known by its first byte 0xAA, adds 8 to either. A null frame or one below 14 bytes gives 0, so
// callers check the offset against the frame length before they read there.
uint32_t _VrexGetL3Offset(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t frame_length) {
    if (frame == nullptr || frame_length < kCsumMinimumL2) return 0;
    uint32_t offset = 0;
    const uint16_t type = VrexGetLe16(frame + 12);
    if (type <= 1500) {
        offset = frame_length > 14 && frame[14] == 0xAA ? 22 : 14;
    } else if (type == 0x0800 || type == 0x86DD) {
        offset = 14;
    } else if (type == 0x88F7) {
        offset = 48;
    } else if (frame_length < 19) {
        offset = 18;
    } else {
        // A VLAN tag is assumed.
        const uint16_t inner = VrexGetLe16(frame + 16);
        if (inner > 1500)
            offset = inner == 0x88F7 ? 52 : (inner == 0x8906 ? 64 : 18);
        else
            offset = frame[18] == 0xAA ? 26 : 18;
    }
    // A tag header replaces the L2 header whatever its length (an SIA tag may be 16 bytes).
    const uint32_t tag = CsumFirstHeaderLength(node, VREX_HEADER_CTS_L2_TAG, VREX_HEADER_SIA_TAG);
    if (tag != 0) offset = tag;
    return offset;
}

// The sum is formed in 64 bits so that a position near 2^32 cannot wrap and pass the test. A
// return of 0 means failure, since a real header gives at least 40.
uint32_t _VrexWalkIpv6ExtensionHeaders(const uint8_t* frame, uint32_t frame_length, uint32_t position, uint8_t* next) {
    if (frame == nullptr || uint64_t{position} + kCsumIpv6Fixed > frame_length) {
        if (next != nullptr) *next = 0;
        return 0;
    }
    return CsumIpv6Extensions(frame, frame_length, position, next);
}

// Takes the layer-3 header to be IPv4 without looking at its version, so the caller must know that
// it is. Protocol 50 is reported as TCP. The offset can be non-zero with type 0, so `type` decides
// whether it is usable.
uint32_t _VrexGetL4Offset(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t frame_length, uint32_t* type) {
    if (type != nullptr) *type = 0;
    if (frame == nullptr) return 0;
    const uint32_t l3 = _VrexGetL3Offset(node, frame, frame_length);
    const CsumL4 l4 = CsumWalk(node, frame, frame_length, l3, 4, VREX_HEADER_TCP);
    if (type != nullptr) *type = l4.Type;
    return l4.Offset;
}

uint32_t _VrexGetIpv6L4Offset(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t frame_length, uint32_t* type) {
    if (type != nullptr) *type = 0;
    if (frame == nullptr) return 0;
    const uint32_t l3 = _VrexGetL3Offset(node, frame, frame_length);
    const CsumL4 l4 = CsumWalk(node, frame, frame_length, l3, 6, VREX_HEADER_TCP);
    if (type != nullptr) *type = l4.Type;
    return l4.Offset;
}

// Sums the IP header at the layer-3 offset, which in a tunnel frame is the outer one. Success
// shows in `position`, since a returned 0 may be a true checksum.
uint16_t _VrexComputeIpv4HeaderChecksum(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t frame_length,
                                        uint32_t* position) {
    if (position != nullptr) *position = 0;
    if (frame == nullptr) return 0;
    const uint32_t l3 = _VrexGetL3Offset(node, frame, frame_length);
    if (l3 + kCsumIpv4Fixed > frame_length) return 0;
    const uint32_t length = (VrexGetLe16(frame + l3) >> 8 & 0x0F) * 4u;
    if (length < kCsumIpv4Fixed || l3 + length > frame_length) return 0;
    // The fixed part in host order without the checksum word; options stand as on the wire.
    uint64_t sum = CsumHostWords(frame + l3, 10) + CsumHostWords(frame + l3 + 12, 8);
    sum += CsumNetworkWords(frame + l3 + kCsumIpv4Fixed, length - kCsumIpv4Fixed);
    if (position != nullptr) *position = l3 + 10;
    return static_cast<uint16_t>(~CsumFold(sum));
}

uint16_t _VrexTcpChecksumIpv4(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t* position, uint32_t mode,
                              uint32_t frame_length) {
    return frame != nullptr ? CsumTcp(node, frame, position, mode, frame_length, 4) : 0;
}

uint16_t _VrexTcpChecksumIpv6(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t* position, uint32_t mode,
                              uint32_t frame_length) {
    return frame != nullptr ? CsumTcp(node, frame, position, mode, frame_length, 6) : 0;
}

// Walks the frame once to learn the version of the IP header that directly carries the segment;
// CsumTcp then walks it again. TCP in IPv6 in IPv4 therefore gets the IPv6 pseudo-header.
uint16_t _VrexComputeTcpChecksum(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t* position, uint32_t mode,
                                 uint32_t frame_length) {
    if (position != nullptr) *position = 0;
    if (frame == nullptr) return 0;
    const CsumL4 l4 = CsumFindL4(node, frame, frame_length, VREX_HEADER_TCP);
    if (l4.IpVersion == 4) return _VrexTcpChecksumIpv4(node, frame, position, mode, frame_length);
    if (l4.IpVersion == 6) return _VrexTcpChecksumIpv6(node, frame, position, mode, frame_length);
    return 0;
}

uint16_t _VrexUdpChecksumIpv4(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t* position, uint32_t frame_length,
                              uint8_t pseudo_only) {
    return frame != nullptr ? CsumUdp(node, frame, position, frame_length, pseudo_only, 4) : 0;
}

uint16_t _VrexUdpChecksumIpv6(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t* position, uint32_t frame_length,
                              uint8_t pseudo_only) {
    return frame != nullptr ? CsumUdp(node, frame, position, frame_length, pseudo_only, 6) : 0;
}

uint16_t _VrexComputeUdpChecksum(VREX_ADAPTER_NODE* node, const uint8_t* frame, uint32_t* position,
                                 uint32_t frame_length, uint8_t pseudo_only) {
    if (position != nullptr) *position = 0;
    if (frame == nullptr) return 0;
    const CsumL4 l4 = CsumFindL4(node, frame, frame_length, VREX_HEADER_UDP);
    if (l4.IpVersion == 4) return _VrexUdpChecksumIpv4(node, frame, position, frame_length, pseudo_only);
    if (l4.IpVersion == 6) return _VrexUdpChecksumIpv6(node, frame, position, frame_length, pseudo_only);
    return 0;
}

// Works without an adapter node, so tag headers recorded in a stack are not taken into account.
// The IP total length sets the end of the data, which keeps frame padding out of the sum.
uint16_t _VrexUdpChecksumNoPseudo(const uint8_t* frame, uint32_t frame_length, uint32_t* position) {
    if (position != nullptr) *position = 0;
    if (frame == nullptr) return 0;
    const uint32_t l3 = _VrexGetL3Offset(nullptr, frame, frame_length);
    if (l3 + kCsumIpv4Fixed > frame_length || (frame[l3 + 1] >> 4) != 4) return 0;
    const uint32_t header = (VrexGetLe16(frame + l3) >> 8 & 0x0F) * 4u;
    const uint32_t total = VrexGetLe16(frame + l3 + 2);
    const uint32_t udp = l3 + header;
    if (header < kCsumIpv4Fixed || total < header + kCsumUdpLength || l3 + total > frame_length) return 0;
    // These eight bytes include the checksum field, so the value standing there enters the result.
    uint64_t sum = CsumHostWords(frame + udp, kCsumUdpLength);
    sum += CsumNetworkWords(frame + udp + kCsumUdpLength, total - header - kCsumUdpLength);
    // The position of the UDP checksum field, where a caller stores the result.
    if (position != nullptr) *position = udp + 6;
    return static_cast<uint16_t>(~CsumFold(sum));
}

// Unlike the other checksum functions, this one needs the frame in network order and writes to it.
// It looks at the outermost IP header and expects SCTP right after it, without IPv6 extension
// headers between. The CRC runs to frame_length, so that length must not count a frame check
// sequence.
uint32_t _VrexComputeSctpCrc32c(VREX_ADAPTER_NODE* node, uint8_t* frame, uint32_t* position, uint32_t frame_length,
                                uint8_t enable) {
    if (enable == 0 || position == nullptr || frame == nullptr) return 0;
    *position = 0;
    // The frame is in network order here; the L3 rule reads the EtherType in host order, so the
    // SCTP header is found through the L4 walk on the byte pattern of the IP header instead.
    uint32_t sctp = 0;
    uint32_t type = 0;
    const uint32_t tag = CsumFirstHeaderLength(node, VREX_HEADER_CTS_L2_TAG, VREX_HEADER_SIA_TAG);
    uint32_t l3 = tag;
    if (l3 == 0 && frame_length >= kCsumMinimumL2) {
        const uint16_t ether_type = VrexGetBe16(frame + 12);
        l3 = (ether_type == 0x8100 && frame_length >= 18) ? 18 : 14;
    }
    if (l3 + kCsumIpv4Fixed > frame_length) return 0;
    const uint8_t version = frame[l3] >> 4;
    if (version == 4) {
        const uint32_t header = (frame[l3] & 0x0F) * 4u;
        if (frame[l3 + 9] == 132) {
            sctp = l3 + header;
            type = VREX_HEADER_SCTP;
        }
    } else if (version == 6 && l3 + kCsumIpv6Fixed <= frame_length && frame[l3 + 6] == 132) {
        sctp = l3 + kCsumIpv6Fixed;
        type = VREX_HEADER_SCTP;
    }
    if (type != VREX_HEADER_SCTP || sctp + kCsumSctpCommon > frame_length) return 0;
    // SCTP defines its CRC over a packet whose checksum field is 0, so an old value has to be
    // cleared first.
    std::memset(frame + sctp + 8, 0, 4);
    *position = sctp + 8;
    return _VrexCalculateCrc32c(frame + sctp, frame_length - sctp);
}

// Brings a short SCTP frame to at least 64 bytes with a padding chunk of whole dwords. If the SCTP
// part ends at 46, room is 64 - 46 - 4 = 14 and pad is 2, so the chunk has 14 + 2 + 4 = 20 bytes
// and the frame ends at 66. Nothing is done when the slot's first type dword is 0 or the frame
// already has 64 bytes.
uint32_t _VrexAddSctpPadChunk(VREX_PACKET_HEADER* slot, uint32_t position, uint8_t* frame, uint32_t* frame_length) {
    if (slot == nullptr || frame == nullptr || frame_length == nullptr) return KOP_INVALID_PARAMETER;
    constexpr uint32_t kMinimumFrame = 64;
    if (VrexGetLe32(slot->TypeArea) == 0 || *frame_length >= kMinimumFrame) return KOP_SUCCESS;
    const uint32_t start = *frame_length;
    *frame_length = kMinimumFrame;
    // Signed, because the SCTP part may already end past byte 60. The 4 is the chunk header; with
    // nothing left after it the frame is just filled with zeros.
    const int64_t room = int64_t{kMinimumFrame} - (int64_t{position} + slot->Length) - 4;
    if (room <= 0) {
        std::memset(frame + start, 0, kMinimumFrame - start);
        return KOP_SUCCESS;
    }
    const auto d = static_cast<uint32_t>(room);
    const uint32_t pad = (4 - d % 4) % 4;
    const uint32_t at = position + slot->Length;
    const uint32_t chunk = d + pad + 4;
    if (at + chunk > VREX_FRAME_BUFFER_SIZE) return KOP_SUCCESS;
    // This 132 is the type of an SCTP PAD chunk, not the equal IP protocol number of SCTP.
    frame[at] = 132;
    frame[at + 1] = 0;
    VrexPutBe16(frame + at + 2, static_cast<uint16_t>(chunk));
    std::memset(frame + at + 4, 0, d + pad);
    // The slot must grow with the frame, because header positions are worked out from the slot
    // lengths.
    slot->Length += chunk;
    const uint16_t total = VrexGetLe16(slot->TypeArea + VREX_SCTP_TOTAL_CHUNK_LENGTH);
    VrexPutLe16(slot->TypeArea + VREX_SCTP_TOTAL_CHUNK_LENGTH, static_cast<uint16_t>(total + chunk));
    slot->TypeArea[VREX_SCTP_CHUNK_COUNT] = static_cast<uint8_t>(slot->TypeArea[VREX_SCTP_CHUNK_COUNT] + 1);
    *frame_length += pad;
    return KOP_SUCCESS;
}

// Runs from the inner slots to the outer ones, so that whatever covers inner bytes is computed
// after they are final. `position` holds the frame length on entry, and the new length or, after a
// failure, 0 on return. A failure does not stop the loop; the remaining slots are still processed.
// Checksums go both into the frame and into the slot's header image.
uint32_t _VrexComputeHeaderChecksums(VREX_ADAPTER_NODE* node, uint32_t count, uint32_t start, uint8_t* frame,
                                     uint32_t* position) {
    if (count < 1 || count > VREX_HEADER_SLOT_COUNT || node == nullptr || node->HeaderStack == nullptr ||
        frame == nullptr || position == nullptr) {
        return KOP_INVALID_PARAMETER;
    }
    VREX_PACKET_HEADER_STACK* stack = node->HeaderStack;
    const uint32_t frame_length = *position;  // the TCP checksum covers the frame as it was at the start
    uint32_t length = *position;
    uint32_t status = KOP_SUCCESS;
    uint8_t sctp_enabled = 1;
    // Appends the Ethernet frame check sequence over the bytes as they are sent; false when the
    // buffer has no room for it.
    const auto append_fcs = [&]() {
        if (length + kCsumFcsBytes > VREX_FRAME_BUFFER_SIZE) return false;
        // The CRC needs the bytes as sent, while the rest of the pass needs host order. The same
        // call made again undoes the swap, so the two must stay paired.
        _VrexSwapHeaderSlots(node, start, count, count, frame);
        const uint32_t fcs = _VrexCalculateCrc32(frame, length);
        _VrexSwapHeaderSlots(node, start, count, count, frame);
        VrexPutLe32(frame + length, fcs);
        length += kCsumFcsBytes;
        return true;
    };
    for (uint32_t i = start; i < count; ++i) {
        VREX_PACKET_HEADER& slot = stack->Headers[i];
        // An SCTP header carried by a UDP header without checksum gets no CRC either.
        if (slot.Type == VREX_HEADER_SCTP) {
            // Higher slots lie further out, so the UDP header carrying this SCTP header has not
            // been visited yet and must be looked up ahead.
            for (uint32_t j = i + 1; j < count; ++j) {
                const VREX_PACKET_HEADER& above = stack->Headers[j];
                if (above.Type == VREX_HEADER_UDP && VrexGetLe32(above.TypeArea + VREX_UDP_CHECKSUM) == 0) {
                    sctp_enabled = 0;
                }
            }
        }
        uint32_t at = 0;
        switch (slot.Type) {
            case VREX_HEADER_802_3:
            case VREX_HEADER_ETHERNET:
            case VREX_HEADER_SNAP:
            case VREX_HEADER_VLAN:
            case VREX_HEADER_VLAN_SNAP:
            case VREX_HEADER_ETHERNET_LENGTH:
                if (slot.TypeArea[VREX_L2_APPEND_FCS] != 0 && !append_fcs()) status = KOP_NOT_ENOUGH_SPACE;
                break;
            case VREX_HEADER_FC_TEMPLATE_128:
            case VREX_HEADER_FC_TEMPLATE_128_B:
            case VREX_HEADER_FC_TEMPLATE_64:
            case VREX_HEADER_FC_TEMPLATE_64_B: {
                const bool large =
                    slot.Type == VREX_HEADER_FC_TEMPLATE_128 || slot.Type == VREX_HEADER_FC_TEMPLATE_128_B;
                // The covered bytes start at 32 and the CRC follows them directly: 32 + 88 = 120
                // for the large templates, 32 + 24 = 56 for the small ones.
                const uint32_t covered = large ? 88 : 24;
                const uint32_t crc_at = large ? 120 : 56;
                if (slot.TypeArea[VREX_FC_COMPUTE_CRC] != 0 && crc_at + 4 <= length) {
                    VrexPutLe32(frame + crc_at, _VrexCalculateCrc32(frame + 32, covered));
                }
                if (slot.TypeArea[VREX_FC_APPEND_FCS] != 0 && !append_fcs()) status = KOP_NOT_ENOUGH_SPACE;
                break;
            }
            case VREX_HEADER_IPV4:
                if (VrexGetLe32(slot.TypeArea + VREX_IPV4_CHECKSUM) != 1) break;
                {
                    const uint16_t checksum = _VrexComputeIpv4HeaderChecksum(node, frame, length, &at);
                    if (at == 0) {
                        status = KOP_NOT_ENOUGH_SPACE;
                        break;
                    }
                    VrexPutLe16(frame + at, checksum);
                    VrexPutLe16(slot.Header + 10, checksum);
                }
                break;
            case VREX_HEADER_TCP: {
                const uint32_t mode = VrexGetLe32(slot.TypeArea + VREX_TCP_CHECKSUM_MODE);
                // Headers carried as data (an NFS body) are summed as they are sent.
                if (i > start) _VrexSwapHeaderSlots(node, start, i, count, frame);
                const uint16_t checksum = _VrexComputeTcpChecksum(node, frame, &at, mode, frame_length);
                if (i > start) _VrexSwapHeaderSlots(node, start, i, count, frame);
                if (at == 0) {
                    status = KOP_NOT_ENOUGH_SPACE;
                    break;
                }
                VrexPutLe16(frame + at, checksum);
                VrexPutLe16(slot.Header + 16, checksum);
                break;
            }
            case VREX_HEADER_UDP: {
                // A setting of 0 stores just the pseudo-header sum, and it also turns the SCTP CRC
                // off for the slots that follow.
                const uint8_t pseudo_only = VrexGetLe32(slot.TypeArea + VREX_UDP_CHECKSUM) == 0 ? 1 : 0;
                if (pseudo_only != 0) sctp_enabled = 0;
                if (i > start) _VrexSwapHeaderSlots(node, start, i, count, frame);
                const uint16_t checksum = _VrexComputeUdpChecksum(node, frame, &at, length, pseudo_only);
                if (i > start) _VrexSwapHeaderSlots(node, start, i, count, frame);
                if (at == 0) {
                    status = KOP_NOT_ENOUGH_SPACE;
                    break;
                }
                VrexPutLe16(frame + at, checksum);
                VrexPutLe16(slot.Header + 6, checksum);
                break;
            }
            case VREX_HEADER_ICMP: {
                if (VrexGetLe32(slot.TypeArea) != 1) break;
                const uint16_t checksum = CsumIcmp(node, frame, &at, length);
                if (at == 0) {
                    status = KOP_NOT_ENOUGH_SPACE;
                    break;
                }
                VrexPutLe16(frame + at, checksum);
                VrexPutLe16(slot.Header + 2, checksum);
                break;
            }
            case VREX_HEADER_SCTP: {
                if (sctp_enabled == 0) break;
                // The CRC function reads network order, so the headers are swapped for it. The
                // result is stored after the swap back, as a host-order dword.
                _VrexSwapHeaderSlots(node, start, count, count, frame);
                const uint32_t crc = _VrexComputeSctpCrc32c(node, frame, &at, length, sctp_enabled);
                _VrexSwapHeaderSlots(node, start, count, count, frame);
                if (at == 0) {
                    status = KOP_NOT_ENOUGH_SPACE;
                    break;
                }
                VrexPutLe32(frame + at, crc);
                VrexPutLe32(slot.Header + 8, crc);
                break;
            }
            default:
                break;
        }
    }
    *position = status == KOP_SUCCESS ? length : 0;
    return status;
}

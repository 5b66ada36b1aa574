// Receive classification shared by the device models (emusteer.h).
#include "devices/emusteer.h"

#include <cstring>

namespace emu {

// The top byte is widened to unsigned before its shift, as 0x80 or more shifted by 24 would not
// fit a signed int.
uint32_t EmuSteerBe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1] << 16 | p[2] << 8 | p[3]);
}

uint16_t EmuSteerBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Returns early with what is known so far when a header is cut short or of another type. The
// frame's storage must outlive the result.
EmuSteerFrame EmuSteerParse(const std::vector<uint8_t>& frame) {
    EmuSteerFrame parsed;
    // Skips the two 6-byte MAC addresses.
    size_t at = 12;
    for (int tags = 0; tags < 2 && at + 4 <= frame.size(); ++tags) {
        const uint16_t type = EmuSteerBe16(frame.data() + at);
        if (type != 0x8100 && type != 0x88A8) break;
        if (!parsed.Tagged) {
            parsed.Tag = EmuSteerBe16(frame.data() + at + 2);
            parsed.Priority = frame[at + 2] >> 5;
        }
        parsed.Tagged = true;
        at += 4;
    }
    if (at + 2 > frame.size()) return parsed;
    const uint16_t type = EmuSteerBe16(frame.data() + at);
    at += 2;
    size_t l4 = 0;
    if (type == 0x0800 && at + 20 <= frame.size() && (frame[at] >> 4) == 4) {
        // The low nibble counts 32-bit words: 0x45 gives 5 x 4 = 20 bytes. A header that is too
        // short or runs past the frame leaves the frame without an IP version.
        const size_t header = size_t{frame[at] & 0x0Fu} * 4;
        if (header < 20 || at + header > frame.size()) return parsed;
        parsed.Ipv4 = true;
        parsed.Protocol = frame[at + 9];
        parsed.Source = frame.data() + at + 12;
        parsed.Destination = frame.data() + at + 16;
        l4 = at + header;
    } else if (type == 0x86DD && at + 40 <= frame.size()) {
        // Extension headers are not walked: Protocol is the fixed header's next-header value, and
        // ports are found only when the transport header follows directly.
        parsed.Ipv6 = true;
        parsed.Protocol = frame[at + 6];
        parsed.Source = frame.data() + at + 8;
        parsed.Destination = frame.data() + at + 24;
        l4 = at + 40;
    } else {
        return parsed;
    }
    const bool ported = parsed.Protocol == kEmuSteerProtocolTcp || parsed.Protocol == kEmuSteerProtocolUdp ||
                        parsed.Protocol == kEmuSteerProtocolSctp;
    if (ported && l4 + 4 <= frame.size()) {
        parsed.HasPorts = true;
        parsed.Ports = frame.data() + l4;
        parsed.SourcePort = EmuSteerBe16(frame.data() + l4);
        parsed.DestinationPort = EmuSteerBe16(frame.data() + l4 + 2);
    }
    return parsed;
}

uint32_t EmuSteerToeplitz(const uint8_t* key, size_t key_bytes, const uint8_t* input, size_t length) {
    uint32_t hash = 0;
    for (size_t bit = 0; bit < length * 8; ++bit) {
        if ((input[bit / 8] & (0x80u >> (bit % 8))) == 0) continue;
        uint64_t window = 0;
        // Five key bytes hold 32 bits from any start within a byte. For bit 3 the 40-bit window
        // moves right by 5, and the cast drops the three key bits before the start.
        for (size_t k = 0; k < 5; ++k) {
            const size_t index = bit / 8 + k;
            window = window << 8 | (index < key_bytes ? key[index] : 0);
        }
        hash ^= static_cast<uint32_t>(window >> (8 - bit % 8));
    }
    return hash;
}

bool EmuSteerRssHash(const EmuSteerFrame& frame, const uint8_t* key, size_t key_bytes, bool tcp, uint32_t* hash,
                     uint32_t* type) {
    if (!frame.Ipv4 && !frame.Ipv6) return false;
    const size_t address = frame.Ipv4 ? 4 : 16;
    // Other protocols and TCP frames without readable ports fall back to the address hash and its
    // type.
    tcp = tcp && frame.Protocol == kEmuSteerProtocolTcp && frame.HasPorts;
    // Room for two 16-byte addresses and four port bytes; IPv4 with ports fills 12.
    uint8_t input[36];
    std::memcpy(input, frame.Source, address);
    std::memcpy(input + address, frame.Destination, address);
    size_t length = 2 * address;
    if (tcp) {
        std::memcpy(input + length, frame.Ports, 4);
        length += 4;
    }
    *hash = EmuSteerToeplitz(key, key_bytes, input, length);
    *type = frame.Ipv4 ? (tcp ? kEmuSteerRssTcpIpv4 : kEmuSteerRssIpv4) : (tcp ? kEmuSteerRssTcpIpv6 : kEmuSteerRssIpv6);
    return true;
}

}  // namespace emu

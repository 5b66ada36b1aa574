// Received-frame parsing: what a network-order frame is made of (L2 header, IP chain, layer 4,
// NFS bodies, payload offset) and the frame utilities of the receive side (command frames, the hex
// dump, frames kept as hexadecimal text). Frames come from the wire: every read is bounded by the
// received length, and a header that does not fit ends the walk where the frame ends.
#include <cstring>

#include "kop.h"
#include "vrexpacket.h"

namespace {

constexpr uint32_t kParseClassifyBytes = 19;  // the L2 table reads bytes 12-18
constexpr uint16_t kParseNfsPort = 2049;
constexpr uint32_t kParseMaxChainSteps = 64;   // IP-in-IP nesting the chain follows at most
constexpr uint32_t kParseDiagnosticFrame = 2;  // L2 type of the diagnostic frame (EtherType 0x8887)
constexpr uint32_t kParseVlanPtpFrame = 28;    // L2 type of PTP behind a VLAN tag

bool ParseFits(uint32_t length, uint64_t offset, uint64_t bytes) { return offset + bytes <= length; }

// The L2 table on the first bytes of a frame; bytes beyond the received length read as zero.
uint32_t ParseClassifyBounded(const uint8_t* frame, uint32_t length, uint32_t* type) {
    uint8_t head[kParseClassifyBytes] = {};
    std::memcpy(head, frame, length < kParseClassifyBytes ? length : kParseClassifyBytes);
    return _VrexClassifyL2Header(head, type);
}

bool ParseIsIpv6Extension(uint8_t value) { return value == 0 || value == 43 || value == 44 || value == 60; }

// Steps over the IPv6 header at offset and its extension headers. False when they do not fit.
bool ParseWalkIpv6(const uint8_t* frame, uint32_t length, uint32_t offset, uint32_t* end, uint8_t* next) {
    if (!ParseFits(length, offset, 40)) return false;
    uint8_t value = frame[offset + 6];
    uint64_t position = static_cast<uint64_t>(offset) + 40;
    while (ParseIsIpv6Extension(value)) {
        if (!ParseFits(length, position, 2)) return false;
        const uint64_t size = VrexIpv6ExtensionSize(value, frame[position + 1]);
        if (!ParseFits(length, position, size)) return false;
        value = frame[position];
        position += size;
    }
    *end = static_cast<uint32_t>(position);
    *next = value;
    return true;
}

// Follows the IP chain from an IPv4 (version 4) or IPv6 (6) header at offset to the layer-4
// header: its offset, and its type through l4_type (36, 37, 38, or 0 when there is none).
uint32_t ParseFollowChain(const uint8_t* frame, uint32_t length, uint32_t offset, uint32_t version, uint32_t* l4_type) {
    *l4_type = 0;
    for (uint32_t step = 0; step < kParseMaxChainSteps; ++step) {
        uint8_t protocol = 0;
        if (version == 4) {
            if (!ParseFits(length, offset, 20)) return offset;
            uint32_t header_length = (frame[offset] & 0x0F) * 4u;
            if (header_length < 20 || !ParseFits(length, offset, header_length)) return offset;
            protocol = frame[offset + 9];
            offset += header_length;
        } else {
            uint32_t end = 0;
            if (!ParseWalkIpv6(frame, length, offset, &end, &protocol)) return offset;
            offset = end;
        }
        switch (protocol) {
            case 4:
                version = 4;
                continue;
            case 41:
                version = 6;
                continue;
            case 6:
                *l4_type = VREX_HEADER_TCP;
                return offset;
            case 17:
                *l4_type = VREX_HEADER_UDP;
                return offset;
            case 132:
                *l4_type = VREX_HEADER_SCTP;
                return offset;
            case 50:  // ESP: the protected TCP header follows its 16 bytes
            case 51:  // AH: 36 bytes
            {
                uint32_t skip = protocol == 50 ? 16 : 36;
                if (!ParseFits(length, offset, skip)) return length;
                *l4_type = VREX_HEADER_TCP;
                return offset + skip;
            }
            default:  // 59, 253, 254 and anything the chain does not follow
                return offset;
        }
    }
    return offset;
}

// The L3 offset of an IP frame for the chain parsers: false when the frame carries no IP header
// of the given version there.
bool ParseL3OfVersion(const uint8_t* frame, uint32_t length, uint32_t version, uint32_t* l3_offset) {
    uint32_t type = 0;
    uint32_t offset = ParseClassifyBounded(frame, length, &type);
    if (!ParseFits(length, offset, 1) || (frame[offset] >> 4) != version) return false;
    *l3_offset = offset;
    return true;
}

uint64_t ParseAppend(uint64_t signature, uint32_t type) { return (signature << 8) | (type & 0xFF); }

}  // namespace

// ---- L2 ----

uint32_t _VrexClassifyL2Header(const uint8_t* frame, uint32_t* type) {
    uint32_t kind = 0;
    uint32_t length = 0;
    uint16_t ether_type = VrexGetBe16(frame + 12);
    uint16_t inner = VrexGetBe16(frame + 16);
    if (ether_type <= 1500) {
        bool snap = frame[14] == 0xAA && frame[15] == 0xAA && frame[16] == 0x03;
        kind = snap ? VREX_HEADER_SNAP : VREX_HEADER_802_3;
        length = snap ? 22 : 14;
    } else if (ether_type == 0x0800 || ether_type == 0x86DD) {
        kind = VREX_HEADER_ETHERNET;
        length = 14;
    } else if (ether_type == 0x8887) {
        kind = kParseDiagnosticFrame;
        length = 48;
    } else if (ether_type == 0x88F7) {
        kind = VREX_HEADER_PTP;
        length = 48;
    } else if (inner == 0x88F7) {
        kind = kParseVlanPtpFrame;
        length = 52;
    } else if (inner == 0x8906) {
        kind = VREX_HEADER_FC_TEMPLATE_128;
        length = 64;
    } else if (inner > 1500 || frame[18] != 0xAA) {
        kind = VREX_HEADER_VLAN;
        length = 18;
    } else {
        kind = VREX_HEADER_VLAN_SNAP;
        length = 26;
    }
    if (type != nullptr) *type = kind;
    return length;
}

uint32_t _VrexClassifyL2HeaderShort(const uint8_t* frame, uint32_t* type) {
    uint32_t kind = 0;
    _VrexClassifyL2Header(frame, &kind);
    if (type != nullptr) *type = kind;
    switch (kind) {
        case VREX_HEADER_VLAN:
            return VrexGetBe16(frame + 16) <= 1500 ? 0 : 4;  // VLAN over an 802.3 length adds nothing
        case VREX_HEADER_VLAN_SNAP:
            return 4;
        case VREX_HEADER_PTP:
            return 14;
        case kParseVlanPtpFrame:
            return 18;
        default:
            return 0;
    }
}

uint8_t _VrexParseL2Header(const uint8_t* frame, uint32_t length, uint32_t* l3_offset, uint32_t* next_protocol,
                           uint32_t* l4_offset, uint32_t* l3_length, uint32_t* l2_type, uint32_t* l3_type) {
    uint32_t kind = 0;
    uint32_t offset = frame != nullptr ? ParseClassifyBounded(frame, length, &kind) : 0;
    uint32_t protocol = 0;
    uint32_t header_length = 0;
    uint32_t ip_type = 0;
    bool followed = frame != nullptr && ParseFits(length, offset, 1);
    if (followed) {
        uint32_t version = frame[offset] >> 4;
        if (version == 4) {
            ip_type = VREX_HEADER_IPV4;
            header_length = (frame[offset] & 0x0F) * 4u;
            followed = header_length >= 20 && ParseFits(length, offset, header_length);
            if (followed) protocol = frame[offset + 9];
        } else if (version == 6) {
            ip_type = VREX_HEADER_IPV6;
            uint32_t end = 0;
            uint8_t next = 0;
            followed = ParseWalkIpv6(frame, length, offset, &end, &next);
            if (followed) {
                protocol = next;
                header_length = end - offset;
            }
        }
        uint16_t ether_type = VrexGetBe16(frame + 12);
        if ((kind == VREX_HEADER_SNAP && ip_type == 0) || ether_type == 0x8888 ||
            ((kind == kParseDiagnosticFrame || kind == VREX_HEADER_FC_TEMPLATE_128) && ip_type != VREX_HEADER_IPV4)) {
            followed = false;
        }
    }
    if (!followed) header_length = 0;
    if (l3_offset != nullptr) *l3_offset = offset;
    if (next_protocol != nullptr) *next_protocol = protocol;
    if (l4_offset != nullptr) *l4_offset = offset + header_length;
    if (l3_length != nullptr) *l3_length = header_length;
    if (l2_type != nullptr) *l2_type = kind;
    if (l3_type != nullptr) *l3_type = followed ? ip_type : 0;
    return followed ? 1 : 0;
}

// ---- IP chains ----

uint32_t _VrexParseIpv4Frame(const uint8_t* frame, uint32_t length, uint32_t* l4_type, uint64_t* signature) {
    uint32_t type = 0;
    uint32_t offset = 0;
    if (frame != nullptr && ParseL3OfVersion(frame, length, 4, &offset)) {
        offset = ParseFollowChain(frame, length, offset, 4, &type);
    }
    if (l4_type != nullptr) *l4_type = type;
    if (signature != nullptr) *signature = ParseAppend(*signature, type);
    return offset;
}

uint32_t _VrexParseIpv6Frame(const uint8_t* frame, uint32_t length, uint32_t* l4_type, uint64_t* signature) {
    uint32_t type = 0;
    uint32_t offset = 0;
    if (frame != nullptr && ParseL3OfVersion(frame, length, 6, &offset)) {
        offset = ParseFollowChain(frame, length, offset, 6, &type);
    }
    if (l4_type != nullptr) *l4_type = type;
    if (signature != nullptr) *signature = ParseAppend(*signature, type);
    return offset;
}

uint32_t _VrexGetIpVersion(const uint8_t* frame, uint32_t length, uint8_t host_order) {
    if (frame == nullptr) return 0;
    // The L2 rules read bytes 12-18; bytes beyond the frame read as zero.
    uint8_t head[kParseClassifyBytes] = {};
    std::memcpy(head, frame, length < kParseClassifyBytes ? length : kParseClassifyBytes);
    uint32_t offset = 0;
    if (host_order != 0) {
        // The L2 length of a host-order frame, by its host-order EtherType words.
        uint16_t ether_type = VrexGetLe16(head + 12);
        uint16_t inner = VrexGetLe16(head + 16);
        if (ether_type <= 1500) {
            offset = head[14] == 0xAA ? 22 : 14;
        } else if (ether_type == 0x0800 || ether_type == 0x86DD) {
            offset = 14;
        } else if (ether_type == 0x88F7) {
            offset = 48;
        } else if (inner > 1500) {
            offset = inner == 0x88F7 ? 52 : (inner == 0x8906 ? 64 : 18);
        } else {
            offset = head[18] == 0xAA ? 26 : 18;
        }
    } else {
        uint32_t type = 0;
        offset = _VrexClassifyL2Header(head, &type);
    }
    // The version nibble: the high half of the first byte on the wire, of the second in host order.
    const uint32_t at = offset + (host_order != 0 ? 1 : 0);
    if (!ParseFits(length, at, 1)) return 0;
    const uint32_t version = frame[at] >> 4;
    return (version == 4 || version == 6) ? version : 0;
}

// ---- layer 4 and NFS ----

uint32_t _VrexGetSctpChunksLength(const uint8_t* frame, uint32_t length, uint32_t sctp_offset) {
    uint64_t total = 12;
    uint64_t position = static_cast<uint64_t>(sctp_offset) + 12;
    bool first = true;
    while (frame != nullptr && ParseFits(length, position, 4)) {
        uint8_t type = frame[position];
        uint64_t chunk = (static_cast<uint64_t>(VrexGetBe16(frame + position + 2)) + 3) & ~static_cast<uint64_t>(3);
        // A chunk that claims less than its own header, or more than the frame holds, ends the walk.
        if (chunk < 4 || !ParseFits(length, position, chunk) || (!first && type >= 16)) break;
        total += chunk;
        position += chunk;
        first = false;
    }
    return static_cast<uint32_t>(total);
}

uint32_t _VrexDetectNfsBody(const uint8_t* frame, uint32_t length, uint32_t offset, uint32_t l4_type, uint32_t* type) {
    uint32_t kind = 0;
    uint64_t result = offset;
    uint64_t body = static_cast<uint64_t>(offset) + (l4_type == VREX_HEADER_TCP ? 4 : 0);  // record marking
    if (frame != nullptr && ParseFits(length, body, 8)) {
        uint32_t message = VrexGetBe32(frame + body + 4);
        if (message == 2) {
            // A call: the body's two variable-part lengths, least significant byte first. One that
            // lies beyond the received bytes ends the body with the frame.
            kind = VREX_HEADER_NFS_CALL;
            result = length;
            if (ParseFits(length, body, 428)) {
                uint64_t end = body + 52 + VrexGetLe32(frame + body + 20) + VrexGetLe32(frame + body + 424);
                if (end <= length) result = end;
            }
        } else if (message == 1) {
            kind = VREX_HEADER_NFS_REPLY;
            result = length;
            if (ParseFits(length, body, 14)) {
                uint64_t end = body + VrexGetLe16(frame + body + 12) + 32;
                if (end <= length) result = end;
            }
        }
    }
    if (type != nullptr) *type = kind;
    return static_cast<uint32_t>(result);
}

uint32_t _VrexParseReceivedFrame(const uint8_t* frame, uint32_t length, uint64_t* signature) {
    uint32_t l3_offset = 0;
    uint32_t protocol = 0;
    uint32_t l4_offset = 0;
    uint32_t l3_length = 0;
    uint32_t l2_type = 0;
    uint32_t l3_type = 0;
    uint64_t value = 0;
    uint32_t payload = 0;
    if (_VrexParseL2Header(frame, length, &l3_offset, &protocol, &l4_offset, &l3_length, &l2_type, &l3_type) == 0 ||
        l3_type == 0) {
        value = l2_type;
        payload = l3_offset;
    } else {
        value = (static_cast<uint64_t>(l2_type) << 8) | l3_type;
        if (protocol == 253 || protocol == 254) {
            payload = l3_offset + l3_length;
        } else {
            uint32_t l4_type = 0;
            l4_offset = l3_type == VREX_HEADER_IPV6 ? _VrexParseIpv6Frame(frame, length, &l4_type, &value)
                                                    : _VrexParseIpv4Frame(frame, length, &l4_type, &value);
            payload = l4_offset;
            bool nfs_candidate = false;
            if (l4_type == VREX_HEADER_TCP && ParseFits(length, l4_offset, 20)) {
                payload = l4_offset + (frame[l4_offset + 12] >> 4) * 4u;
                nfs_candidate = true;
            } else if (l4_type == VREX_HEADER_UDP && ParseFits(length, l4_offset, 8)) {
                payload = l4_offset + 8;
                nfs_candidate = true;
            } else if (l4_type == VREX_HEADER_SCTP) {
                payload = l4_offset + _VrexGetSctpChunksLength(frame, length, l4_offset);
            }
            nfs_candidate = nfs_candidate && (VrexGetBe16(frame + l4_offset) == kParseNfsPort ||
                                              VrexGetBe16(frame + l4_offset + 2) == kParseNfsPort);
            if (nfs_candidate) {
                uint32_t nfs_type = 0;
                payload = _VrexDetectNfsBody(frame, length, payload, l4_type, &nfs_type);
                value = ParseAppend(value, nfs_type);
            }
        }
    }
    if (signature != nullptr) *signature = value;
    return payload < length ? payload : length;
}

// ---- utilities ----

uint32_t _VrexGetCommandFromFrame(const uint8_t* frame) {
    if (frame == nullptr || std::memcmp(frame + 14, "VREX COMMAND", 12) != 0) return 0;
    return VrexGetLe32(frame + 26);
}

void _VrexDumpPacket(const uint8_t* frame, uint32_t length) {
    KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "\nPacketLength = %d\n", length);
    if (frame == nullptr) return;
    // One debug line per row of sixteen bytes: "\n" then the bytes as "%02X ".
    char row[1 + 16 * 3 + 1] = {};
    for (uint32_t start = 0; start < length; start += 16) {
        uint32_t used = 0;
        row[used++] = '\n';
        for (uint32_t i = start; i < length && i < start + 16; ++i) {
            std::snprintf(row + used, sizeof(row) - used, "%02X ", frame[i]);
            used += 3;
        }
        row[used] = '\0';
        KopDebugPrint(KOP_DEBUG_TXRX_LOOPING, "%s", row);
    }
}

uint32_t _VrexReadHexPacket(FILE* file, uint8_t* buffer, uint32_t length) {
    if (file == nullptr || buffer == nullptr || length == 0) return 0;
    uint32_t stored = 0;
    uint64_t characters = 0;
    int high = -1;
    const uint64_t limit = 10 * static_cast<uint64_t>(length);
    while (stored < length && characters < limit) {
        int c = std::fgetc(file);
        if (c == EOF) {
            // At the end go back to the start; a file with nothing to read ends the frame.
            std::rewind(file);
            c = std::fgetc(file);
            if (c == EOF) break;
        }
        ++characters;
        if (c == ';') break;
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        }
        if (digit < 0) continue;
        if (high < 0) {
            high = digit;
        } else {
            buffer[stored++] = static_cast<uint8_t>(high * 16 + digit);
            high = -1;
        }
    }
    return stored;
}

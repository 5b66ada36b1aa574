/*
 * Walks a network-order frame header by header, recomputes its checksums and CRCs, and gathers
 * layers, fields and error texts in a Result. Check deals with the FCS and the fabric tag, then
 * starts the Parser at the Ethernet header. Each parser method gets the offset of its header and
 * calls the next one: link headers lead to Type, IP headers to Protocol, and tunnels back to
 * Ethernet, Type or IP. They share the Result and End, the bound of the current frame, which VXLAN
 * and GRE narrow for their contents and then restore. A wrong value is recorded and parsing goes
 * on; a length that hides the next header ends the descent.
 */
#include "support/framecheck.h"

#include <cstdio>

namespace framecheck {

namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
// The FCS, the FC CRC and the SCTP checksum are read low byte first: bytes 78 56 34 12 give
// 0x12345678.
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
           p[0];
}

// Works from the lowest bit up, so it shifts right and needs the polynomial bit-reversed:
// 0x04C11DB7 is passed as 0xEDB88320. Empty input gives 0, the complement of the all-ones start.
uint32_t ReflectedCrc(const uint8_t* data, size_t length, uint32_t polynomial) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ polynomial : crc >> 1;
    }
    return ~crc;
}

// Keeps references to the options and the result, so both must outlive it. All offsets count from
// the frame pointer it is given, behind any fabric tag.
class Parser {
public:
    Parser(const uint8_t* frame, size_t end, const Options& options, Result& result)
        : F(frame), End(end), O(options), R(result) {}

    // Only the frame that Check starts with is outer. Frames inside VXLAN or GRE pass false, so
    // the reported addresses and EtherType stay those of the outermost header.
    void Ethernet(size_t at, bool outer) {
        if (!Need(at, 14, "ETH")) return;
        if (outer) {
            for (int i = 0; i < 6; ++i) {
                R.Destination[i] = F[at + i];
                R.Source[i] = F[at + 6 + i];
            }
            R.EtherType = Be16(F + at + 12);
        }
        const uint16_t type = Be16(F + at + 12);
        // Up to 1500 the field is an 802.3 length; anything larger is treated as an EtherType.
        if (type <= 1500) {
            Add("8023", at, 14);
            if (outer) R.Ieee8023Length = type;
            const size_t behind = End - (at + 14);
            // A frame under the 64-byte minimum is padded by the transmitter; its length field may
            // count data the short frame does not carry.
            if (type > behind && at + 14 + type > 64) Error("802.3 length field beyond the frame");
            // Surplus bytes are accepted as padding up to 60 bytes, the 64-byte minimum without
            // its FCS. For a frame starting at 0 with length 10, 46 bytes behind the header end at
            // 60 and pass; 47 end at 61 and are an error.
            if (type < behind && at + 14 + behind > 60) Error("802.3 length field short of the frame");
            // AA AA 03 announces a SNAP header. With any other LLC header the payload is taken to
            // start at the LLC bytes themselves.
            if (behind >= 3 && F[at + 14] == 0xAA && F[at + 15] == 0xAA && F[at + 16] == 0x03)
                Snap(at + 14);
            else
                R.PayloadOffset = at + 14;
            return;
        }
        Add("ETH", at, 14);
        Type(type, at + 14);
    }

    void Snap(size_t at) {
        if (!Need(at, 8, "SNAP")) return;
        Add("SNAP", at, 8);
        R.SnapDsap = F[at];
        R.SnapSsap = F[at + 1];
        R.SnapControl = F[at + 2];
        for (int i = 0; i < 3; ++i) R.SnapOui[i] = F[at + 3 + i];
        Type(Be16(F + at + 6), at + 8);
    }

    // Expects the offset just behind the type field. Configured vendor tags are tried before the
    // built-in types, so a tag wins if both use the same value; stacked tags are handled by the
    // recursion.
    void Type(uint16_t type, size_t at) {
        for (const auto& [tag_type, words] : O.Tags) {
            if (type != tag_type) continue;
            // The n words plus the inner EtherType. For n = 3 that is 8 bytes: the inner type sits
            // at +6 and the next header at +8. The recorded layer starts 2 bytes earlier to
            // include the tag's own EtherType.
            const size_t length = 2 * words + 2;
            if (!Need(at, length, "TAG")) return;
            Add("TAG", at - 2, length + 2);
            Type(Be16(F + at + 2 * words), at + length);
            return;
        }
        switch (type) {
            case 0x8100:
                Vlan(at);
                return;
            case 0x0800:
                Ipv4(at);
                return;
            case 0x86DD:
                Ipv6(at);
                return;
            case 0x8906:
                Fcoe(at);
                return;
            case 0x88F7:
                Ptp(at);
                return;
            default:
                R.PayloadOffset = at;
                return;
        }
    }

    // Starts at the TCI, behind the 0x8100, so the 4 bytes are the TCI and the inner type or
    // length.
    void Vlan(size_t at) {
        if (!Need(at, 4, "VLAN")) return;
        Add("VLAN", at, 4);
        // 0 stands for "none yet": the first non-zero TCI is kept, and tags further in do not
        // replace it.
        if (R.VlanTci == 0) R.VlanTci = Be16(F + at);
        const uint16_t vid = Be16(F + at) & 0x0FFF;
        if (vid == 0 || vid == 0xFFF) Error("VLAN id 0 or 4095");
        const uint16_t type = Be16(F + at + 2);
        if (type <= 1500) {
            const size_t behind = End - (at + 4);
            if (type > behind && at + 4 + type > 64) Error("VLAN 802.3 length beyond the frame");
            if (behind >= 3 && F[at + 4] == 0xAA && F[at + 5] == 0xAA && F[at + 6] == 0x03)
                Snap(at + 4);
            else
                R.PayloadOffset = at + 4;
            return;
        }
        Type(type, at + 4);
    }

    void Ptp(size_t at) {
        if (!Need(at, 34, "PTP")) return;
        Add("PTP", at, 34);
        if ((F[at + 1] & 0x0F) != 2) Error("PTP version not 2");
        // The message may be shorter than what is left of the frame, so padding behind it is
        // accepted.
        if (Be16(F + at + 2) > End - at) Error("PTP message length beyond the frame");
        R.PayloadOffset = at + 34;
    }

    void Fcoe(size_t at) {
        // FCoE header (version, reserved, SOF), FC header, data, FC CRC, EOF and 3 reserved bytes.
        if (!Need(at, 14 + 24 + 8, "FCOE")) return;
        Add("FCOE", at, 14);
        if ((F[at] >> 4) != 0) Error("FCoE version not 0");
        const size_t fc = at + 14;
        // The CRC is located from the end of the frame, so End must already exclude an Ethernet
        // FCS. With the header at 14 and End at 100, the FC frame starts at 28, the CRC covers
        // bytes 28 to 91 and is stored at 92.
        const size_t crc_at = End - 8;
        const uint32_t crc = Crc32(F + fc, crc_at - fc);
        if (Le32(F + crc_at) != crc) Error("FC CRC wrong");
        R.PayloadOffset = fc + 24;
    }

    void Ipv4(size_t at) {
        if (!Need(at, 20, "IPV4")) return;
        // The header length counts 4-byte words, so 5 means 20 bytes. Below 20 or beyond the
        // frame, nothing behind the header can be located and parsing stops.
        const size_t ihl = static_cast<size_t>(F[at] & 0x0F) * 4;
        if ((F[at] >> 4) != 4) Error("IPv4 version not 4");
        if (ihl < 20 || at + ihl > End) {
            Error("IPv4 IHL out of range");
            return;
        }
        Add("IPV4", at, ihl);
        const uint16_t total = Be16(F + at + 2);
        R.Ipv4TotalLength = total;
        R.Ipv4Identification = Be16(F + at + 4);
        R.Ipv4FlagsFragment = Be16(F + at + 6);
        R.Ipv4Ttl = F[at + 8];
        R.Ipv4Protocol = F[at + 9];
        R.Ipv4Source = Be32(F + at + 12);
        R.Ipv4Destination = Be32(F + at + 16);
        if (total < ihl || at + total > End) {
            Error("IPv4 total length " + std::to_string(total) + " does not fit " + std::to_string(End - at));
            return;
        }
        // Surplus bytes are an error here, even minimum-size padding, but parsing goes on with the
        // packet ending at its total length.
        if (at + total != End) Error("IPv4 total length short of the frame");
        // The sum includes the stored checksum, which is the complement of the rest, so an intact
        // header folds to 0xFFFF.
        if (Fold(OnesSum(F + at, ihl)) != 0xFFFF && !(O.AllowZeroIpv4Checksum && Be16(F + at + 10) == 0)) {
            Error("IPv4 header checksum wrong");
        }
        Pseudo pseudo;
        pseudo.Sum = OnesSum(F + at + 12, 8);
        Protocol(F[at + 9], at + ihl, at + total, pseudo);
    }

    void Ipv6(size_t at) {
        if (!Need(at, 40, "IPV6")) return;
        Add("IPV6", at, 40);
        if ((F[at] >> 4) != 6) Error("IPv6 version not 6");
        const uint16_t payload = Be16(F + at + 4);
        R.Ipv6PayloadLength = payload;
        R.Ipv6NextHeader = F[at + 6];
        R.Ipv6HopLimit = F[at + 7];
        for (int i = 0; i < 16; ++i) {
            R.Ipv6Source[i] = F[at + 8 + i];
            R.Ipv6Destination[i] = F[at + 24 + i];
        }
        const size_t end = at + 40 + payload;
        if (end > End) {
            Error("IPv6 payload length beyond the frame");
            return;
        }
        if (end != End) Error("IPv6 payload length short of the frame");
        uint8_t next = F[at + 6];
        size_t position = at + 40;
        // Walks the extension headers up to the first other protocol. The guard caps the walk at
        // 64 headers. AH is not walked here, because its length uses another unit; Protocol
        // handles it.
        for (int guard = 0; guard < 64; ++guard) {
            size_t length = 0;
            if (next == 0 || next == 43 || next == 60) {
                if (!Need(position, 2, "EXT")) return;
                // The length byte counts 8-byte units beyond the first, so 1 means 16 bytes.
                length = (static_cast<size_t>(F[position + 1]) + 1) * 8;
            } else if (next == 44) {
                if (!Need(position, 8, "EXT")) return;
                // A fragment header has a fixed size; its second byte is reserved and holds no
                // length.
                length = 8;
                if (F[position + 1] != 0) Error("IPv6 fragment header reserved byte not zero");
            } else {
                break;
            }
            if (position + length > end) {
                Error("IPv6 extension header beyond the payload");
                return;
            }
            Add("EXT", position, length);
            next = F[position];
            position += length;
        }
        Pseudo pseudo;
        pseudo.Sum = OnesSum(F + at + 8, 32);
        pseudo.Ipv6 = true;
        Protocol(next, position, end, pseudo);
    }

    // The part of the pseudo-header known at the IP layer. PseudoSum adds the protocol and the
    // length once the transport header is reached; the Ipv6 flag matters only for a UDP checksum
    // of 0.
    struct Pseudo {
        uint32_t Sum = 0;  // the two addresses
        bool Ipv6 = false;
    };

    // The end argument is where the IP packet ends, which can lie before End. Unknown protocols
    // are not errors: the payload simply starts there.
    void Protocol(uint8_t protocol, size_t at, size_t end, const Pseudo& pseudo) {
        switch (protocol) {
            case 6:
                Tcp(at, end, pseudo);
                return;
            case 17:
                Udp(at, end, pseudo);
                return;
            case 132:
                Sctp(at, end);
                return;
            case 4:
                Ipv4(at);
                return;
            case 41:
                Ipv6(at);
                return;
            case 47:
                Gre(at, end);
                return;
            case 1:
                Icmp(at, end);
                return;
            case 51:
                Ah(at, end, pseudo);
                return;
            case 50:
                // With a tag length configured, protocol 50 means the vendor tag and is not parsed
                // as ESP. The tag needs at least 17 bytes, since the inner protocol is read from
                // byte 16.
                if (O.L3TagBytes != 0) {
                    if (!Need(at, O.L3TagBytes, "L3TAG") || O.L3TagBytes < 17) return;
                    Add("L3TAG", at, O.L3TagBytes);
                    size_t inner_end = end;
                    if (O.L3TagTrailer) {
                        // Pad bytes, the pad length, the next header and a 16-byte check value.
                        if (end < at + O.L3TagBytes + 18) {
                            Error("L3 tag trailer beyond the packet");
                            return;
                        }
                        // The pad length is the first of the last 18 bytes. With end = 200 it is
                        // at 182; a value of 2 makes bytes 180 and 181 padding and ends the inner
                        // packet at 180.
                        const size_t pad = F[end - 18];
                        if (end < at + O.L3TagBytes + 18 + pad) {
                            Error("L3 tag trailer pad beyond the packet");
                            return;
                        }
                        inner_end = end - 18 - pad;
                    }
                    // The pseudo-header passes through unchanged, so the inner checksum is
                    // verified with the addresses of the IP header ahead of the tag.
                    Protocol(F[at + 16], at + O.L3TagBytes, inner_end, pseudo);
                    return;
                }
                if (!Need(at, 8, "ESP")) return;
                Add("ESP", at, 8);
                R.EspSpi = Be32(F + at);
                R.EspSequence = Be32(F + at + 4);
                // What follows the ESP header is left uninterpreted, so parsing ends here.
                R.PayloadOffset = at + 8;
                return;
            default:
                R.PayloadOffset = at;
                return;
        }
    }

    void Icmp(size_t at, size_t end) {
        if (!Need(at, 8, "ICMP")) return;
        if (at + 8 > end) {
            Error("ICMP header beyond the packet");
            return;
        }
        Add("ICMP", at, 8);
        R.IcmpType = F[at];
        R.IcmpCode = F[at + 1];
        // The ICMP checksum covers the message up to the packet's end, with no pseudo-header.
        if (Fold(OnesSum(F + at, end - at)) != 0xFFFF) Error("ICMP checksum wrong");
        R.PayloadOffset = at + 8;
    }

    void Ah(size_t at, size_t end, const Pseudo& pseudo) {
        if (!Need(at, 12, "AH")) return;
        // The length byte counts 4-byte words less 2, so 4 means 24 bytes. The integrity value
        // inside is not verified.
        const size_t length = (static_cast<size_t>(F[at + 1]) + 2) * 4;
        if (at + length > end) {
            Error("AH length beyond the packet");
            return;
        }
        Add("AH", at, length);
        R.AhSpi = Be32(F + at + 4);
        R.AhSequence = Be32(F + at + 8);
        Protocol(F[at], at + length, end, pseudo);
    }

    uint32_t PseudoSum(const Pseudo& pseudo, uint8_t protocol, size_t length) {
        uint32_t sum = pseudo.Sum + protocol;
        // The length enters as two 16-bit halves: 0x12345 adds 0x1 and 0x2345. The result is not
        // folded; OnesSum takes it as its start value and folds it.
        sum += static_cast<uint32_t>(length >> 16) + static_cast<uint32_t>(length & 0xFFFF);
        return sum;
    }

    void Tcp(size_t at, size_t end, const Pseudo& pseudo) {
        if (!Need(at, 20, "TCP")) return;
        // The upper four bits count 4-byte words: 0x80 gives 8 words, a 32-byte header with 12
        // bytes of options.
        const size_t offset = static_cast<size_t>(F[at + 12] >> 4) * 4;
        if (offset < 20 || at + offset > end) {
            Error("TCP data offset out of range");
            return;
        }
        Add("TCP", at, offset);
        R.L4SourcePort = Be16(F + at);
        R.L4DestinationPort = Be16(F + at + 2);
        R.TcpSequence = Be32(F + at + 4);
        R.TcpFlagsWord = Be16(F + at + 12);
        R.TcpChecksum = Be16(F + at + 16);
        if ((F[at + 13] & 0x03) == 0x03) Error("TCP SYN and FIN together");
        // Sums pseudo-header, header and data with the stored checksum included, so a correct
        // segment folds to 0xFFFF.
        const uint32_t sum = OnesSum(F + at, end - at, PseudoSum(pseudo, 6, end - at));
        if (Fold(sum) != 0xFFFF && !O.AllowPartialL4Checksum) Error("TCP checksum wrong");
        R.PayloadOffset = at + offset;
    }

    void Udp(size_t at, size_t end, const Pseudo& pseudo) {
        if (!Need(at, 8, "UDP")) return;
        Add("UDP", at, 8);
        R.L4SourcePort = Be16(F + at);
        R.L4DestinationPort = Be16(F + at + 2);
        R.UdpLength = Be16(F + at + 4);
        R.UdpChecksum = Be16(F + at + 6);
        // The length must match the rest of the IP packet exactly. On a mismatch the checksum is
        // still computed over the IP packet's bytes.
        if (R.UdpLength != end - at)
            Error("UDP length " + std::to_string(R.UdpLength) + " not " + std::to_string(end - at));
        // A checksum of 0 means "not computed" over IPv4 only; over IPv6 it is verified like any
        // other value.
        const bool none = R.UdpChecksum == 0 && !pseudo.Ipv6;
        if (!none) {
            const uint32_t sum = OnesSum(F + at, end - at, PseudoSum(pseudo, 17, end - at));
            if (Fold(sum) != 0xFFFF && !O.AllowPartialL4Checksum) Error("UDP checksum wrong");
        }
        R.PayloadOffset = at + 8;
        if (VxlanSeen) return;
        for (uint16_t port : O.VxlanPorts) {
            if (R.L4DestinationPort == port) {
                // Set before descending, so a UDP header inside the tunnel with the same port is
                // left as plain payload.
                VxlanSeen = true;
                Vxlan(at + 8, end);
                return;
            }
        }
    }

    void Vxlan(size_t at, size_t end) {
        if (!Need(at, 8, "VXLAN")) return;
        Add("VXLAN", at, 8);
        if (F[at] != 0x08) Error("VXLAN I flag missing");
        const size_t saved = End;
        // The inner frame must be measured against the end of this packet, not of the outer frame;
        // the old bound is put back afterwards.
        End = end;
        Ethernet(at + 8, false);
        End = saved;
    }

    void Gre(size_t at, size_t end) {
        if (!Need(at, 4, "GRE")) return;
        const uint16_t flags = Be16(F + at);
        size_t length = 4;
        // The checksum, key and sequence-number flags each add a 4-byte field: flags 0x3000 give 4
        // + 4 + 4 = 12 bytes.
        if ((flags & 0x8000) != 0) length += 4;
        if ((flags & 0x2000) != 0) length += 4;
        if ((flags & 0x1000) != 0) length += 4;
        if ((flags & 0x0007) != 0) Error("GRE version not 0");
        if (at + length > end) {
            Error("GRE header beyond the packet");
            return;
        }
        Add("GRE", at, length);
        // Transparent Ethernet bridging carries a frame; any other protocol is an EtherType.
        const size_t saved = End;
        End = end;
        if (Be16(F + at + 2) == 0x6558)
            Ethernet(at + length, false);
        else
            Type(Be16(F + at + 2), at + length);
        End = saved;
    }

    void Sctp(size_t at, size_t end) {
        if (!Need(at, 12, "SCTP")) return;
        Add("SCTP", at, 12);
        R.L4SourcePort = Be16(F + at);
        R.L4DestinationPort = Be16(F + at + 2);
        R.SctpVerificationTag = Be32(F + at + 4);
        R.SctpChecksum = Le32(F + at + 8);
        R.SctpChunkBytes = static_cast<uint32_t>(end - at - 12);
        // CRC-32C over the packet with the checksum field taken as zero (RFC 4960 appendix B).
        uint32_t crc = 0xFFFFFFFF;
        // Repeats the loop of ReflectedCrc in place, because the four checksum bytes must count as
        // zero and the frame itself is const.
        for (size_t i = at; i < end; ++i) {
            const uint8_t byte = (i >= at + 8 && i < at + 12) ? 0 : F[i];
            crc ^= byte;
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x82F63B78 : crc >> 1;
        }
        crc = ~crc;
        if (R.SctpChecksum != crc && !(O.AllowZeroSctpCrc && R.SctpChecksum == 0)) Error("SCTP CRC-32C wrong");
        size_t position = at + 12;
        while (position < end) {
            if (position + 4 > end) {
                Error("SCTP chunk header beyond the packet");
                return;
            }
            const size_t length = Be16(F + position + 2);
            // The length includes the 4-byte chunk header. A smaller value is malformed, and 0
            // would keep the loop from advancing.
            if (length < 4) {
                Error("SCTP chunk length below 4");
                return;
            }
            // Chunks are padded to 4 bytes without counting it in their length: 13 advances by 16.
            // The padding must fit into the packet too.
            const size_t padded = (length + 3) & ~size_t{3};
            if (position + padded > end) {
                Error("SCTP chunk of " + std::to_string(length) + " bytes beyond the packet");
                return;
            }
            R.SctpChunkTypes.push_back(F[position]);
            position += padded;
        }
        // The chunks have used up the whole packet, so no payload is left behind them.
        R.PayloadOffset = end;
    }

    void Add(const char* name, size_t at, size_t length) { R.Layers.push_back(Layer{name, at, length}); }
    void Error(const std::string& text) { R.Errors.push_back(text); }
    // Checks against End, the frame's bound, so methods with a variable length or a nearer packet
    // end test that separately. It records the error itself; callers just return.
    bool Need(size_t at, size_t length, const char* what) {
        if (at + length <= End) return true;
        Error(std::string(what) + " header beyond the frame");
        return false;
    }

    const uint8_t* F;
    bool VxlanSeen = false;
    // Not const: VXLAN and GRE narrow it while they parse what they carry.
    size_t End;
    const Options& O;
    Result& R;
};

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t length) { return ReflectedCrc(data, length, 0xEDB88320); }
uint32_t Crc32c(const uint8_t* data, size_t length) { return ReflectedCrc(data, length, 0x82F63B78); }

uint32_t OnesSum(const uint8_t* data, size_t length, uint32_t start) {
    // 64 bits wide, so carries from long input are kept until the fold.
    uint64_t sum = start;
    for (size_t i = 0; i + 1 < length; i += 2) sum += Be16(data + i);
    // An odd last byte is the high half of a word padded with zero: 01 02 03 sums to 0x0102 +
    // 0x0300 = 0x0402.
    if ((length & 1) != 0) sum += static_cast<uint32_t>(data[length - 1]) << 8;
    while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum);
}

// Loops because adding the carry can carry again: 0x1FFFF becomes 0x10000 and then 1.
uint16_t Fold(uint32_t sum) {
    while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// Gives a string such as "ETH VLAN IPV4 TCP" for comparing the whole header order at once.
std::string Result::Chain() const {
    std::string text;
    for (const Layer& layer : Layers) {
        if (!text.empty()) text += ' ';
        text += layer.Name;
    }
    return text;
}

std::string Result::ErrorText() const {
    std::string text;
    for (const std::string& error : Errors) text += error + "; ";
    return text;
}

Result Check(const uint8_t* frame, size_t length, const Options& options) {
    Result result;
    size_t end = length;
    if (options.HasFcs) {
        // Sizes are unsigned, so this test keeps the subtractions below from wrapping around.
        if (length < 4 + options.FabricTagBytes) {
            result.Errors.push_back("no room for the FCS");
            return result;
        }
        end = length - 4;
        // The FCS does not cover the fabric tag. With 72 bytes and an 8-byte tag, the CRC runs
        // over bytes 8 to 67 and the FCS is at 68. A wrong one is noted and the frame is still
        // parsed.
        const uint32_t fcs = Crc32(frame + options.FabricTagBytes, end - options.FabricTagBytes);
        if (Le32(frame + end) != fcs) result.Errors.push_back("FCS wrong");
    }
    // Counted from the start of the buffer, fabric tag included, unlike the layer offsets.
    result.End = end;
    if (options.FabricTagBytes > end) {
        result.Errors.push_back("no room for the fabric tag");
        return result;
    }
    // The parser reads frame[FabricTagBytes .. end); positions are reported from the fabric tag's end.
    Parser parser(frame + options.FabricTagBytes, end - options.FabricTagBytes, options, result);
    parser.Ethernet(0, true);
    return result;
}

}  // namespace framecheck

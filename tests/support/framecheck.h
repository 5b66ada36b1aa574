// An independent frame checker for the tests, written from the protocol definitions (Ethernet II,
// IEEE 802.3 with LLC/SNAP, IEEE 802.1Q, IPv4 (RFC 791), IPv6 with extension headers (RFC 8200),
// ICMP (RFC 792), TCP and UDP with their pseudo-header checksums (RFC 793, 768, 1071), SCTP with
// CRC-32C and its chunk lengths (RFC 4960), GRE with key (RFC 2890) and VXLAN (RFC 7348), the
// Ethernet FCS and the FCoE frame with its FC CRC). It shares no code with the library: it parses a frame as it stands on the wire
// and reports the header chain, the fields it read and every check that failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace framecheck {

// CRC-32 of IEEE 802.3 (reflected 0x04C11DB7, start all ones, final complement), bit by bit.
uint32_t Crc32(const uint8_t* data, size_t length);
// CRC-32C (Castagnoli, reflected 0x1EDC6F41), same conventions.
uint32_t Crc32c(const uint8_t* data, size_t length);
// RFC 1071 one's-complement sum of the bytes taken as big-endian 16-bit words (odd last byte high),
// folded to 16 bits, not complemented.
uint32_t OnesSum(const uint8_t* data, size_t length, uint32_t start = 0);
uint16_t Fold(uint32_t sum);

struct Options {
    size_t FabricTagBytes = 0;                  // bytes ahead of the Ethernet header
    bool HasFcs = false;                        // the last 4 bytes are an Ethernet FCS
    std::vector<uint16_t> VxlanPorts = {4789};  // UDP destination ports that carry VXLAN (outermost UDP only)
    bool AllowPartialL4Checksum = false;        // TCP/UDP checksums need not verify (offload partial sums)
    bool AllowZeroSctpCrc = false;              // an SCTP CRC of 0 is accepted (checksum left to hardware)
    bool AllowZeroIpv4Checksum = false;         // an IPv4 header checksum of 0 is accepted (left to hardware)
    // Vendor tags after the addresses (and any VLAN tags): {EtherType, n}: the EtherType, n 16-bit
    // words, then the inner EtherType.
    std::vector<std::pair<uint16_t, size_t>> Tags;
    // A vendor layer-3 tag carried as IPv4 protocol 50: its length; the inner protocol is its byte 16.
    size_t L3TagBytes = 0;
    // The packet behind such a tag ends in an ESP-style trailer (pad bytes, pad length, next header,
    // a 16-byte integrity check value) that the inner protocol does not cover.
    bool L3TagTrailer = false;
};

// One header met, outermost first.
struct Layer {
    std::string Name;  // "ETH", "8023", "SNAP", "VLAN", "IPV4", "IPV6", "EXT", "AH", "ESP", "TCP", "UDP",
                       // "SCTP", "ICMP", "GRE", "VXLAN", "FCOE", "PTP", "TAG", "L3TAG"
    size_t Offset = 0;
    size_t Length = 0;
};

struct Result {
    std::vector<Layer> Layers;
    std::vector<std::string> Errors;  // empty: every check passed
    // Fields read (network order decoded): addresses of the outermost L2 header, the rest of the
    // innermost header of each kind.
    uint8_t Destination[6]{};
    uint8_t Source[6]{};
    uint16_t EtherType = 0;       // of the outermost header (length for 802.3)
    uint16_t Ieee8023Length = 0;  // 802.3 length field
    uint16_t VlanTci = 0;         // outermost VLAN
    uint8_t SnapDsap = 0, SnapSsap = 0, SnapControl = 0;
    uint8_t SnapOui[3]{};
    uint32_t Ipv4Source = 0, Ipv4Destination = 0;  // innermost IPv4
    uint16_t Ipv4Identification = 0, Ipv4FlagsFragment = 0, Ipv4TotalLength = 0;
    uint8_t Ipv4Ttl = 0, Ipv4Protocol = 0;
    uint8_t Ipv6Source[16]{}, Ipv6Destination[16]{};
    uint8_t Ipv6HopLimit = 0, Ipv6NextHeader = 0;
    uint16_t Ipv6PayloadLength = 0;
    uint16_t L4SourcePort = 0, L4DestinationPort = 0;
    uint32_t TcpSequence = 0;
    uint16_t TcpFlagsWord = 0;  // data offset and flags
    uint16_t TcpChecksum = 0, UdpChecksum = 0, UdpLength = 0;
    uint32_t SctpVerificationTag = 0, SctpChecksum = 0;
    uint32_t SctpChunkBytes = 0;  // bytes of chunks behind the SCTP common header
    std::vector<uint8_t> SctpChunkTypes;  // the type of every chunk, in order
    uint8_t IcmpType = 0, IcmpCode = 0;
    uint32_t AhSpi = 0, AhSequence = 0, EspSpi = 0, EspSequence = 0;
    size_t PayloadOffset = 0;  // first byte behind the last header parsed
    size_t End = 0;            // frame end without FCS

    bool Ok() const { return Errors.empty(); }
    std::string Chain() const;  // layer names joined by " "
    std::string ErrorText() const;
};

// Parses and checks `length` bytes of a network-order frame.
Result Check(const uint8_t* frame, size_t length, const Options& options = Options());

}  // namespace framecheck

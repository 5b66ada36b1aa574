// 100G shared code: the dummy packets of advanced rules. Each template is a packet whose bytes are
// zero except its headers' fixed fields, with the list of the headers it holds (protocol type and
// byte offset, ending with HALV_PROTOCOL_LAST); the tables are built at compile time from the
// header layouts below.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "halv_switch.h"

namespace {

// A run of bytes written into a template at an offset.
struct PktPatch {
    // Byte position counted from the start of the template, so the outer MAC header sits at 0 and
    // the first ethertype of an untagged packet at 12.
    uint16_t Offset = 0;
    // How many leading entries of Bytes are in use; PktMake copies just these, so the unused tail
    // never overwrites a neighbouring header.
    uint8_t Length = 0;
    // Room for the longest patch. A longer list indexes past the end, which a constant expression
    // may not do, so for the constexpr templates it stops the build instead of corrupting a table.
    uint8_t Bytes[40] = {};
};

// Length doubles as the write index, so after the loop it equals the number of bytes in the list.
// A list of 0x86, 0xDD at offset 62 gives Offset 62 and Length 2, and the other 38 bytes stay
// zero.
constexpr PktPatch PktBytes(uint16_t offset, std::initializer_list<uint8_t> bytes) {
    PktPatch p;
    p.Offset = offset;
    for (uint8_t b : bytes) p.Bytes[p.Length++] = b;
    return p;
}
// High byte first and low byte second gives network order whatever the host is: 0x86DD becomes
// 0x86 then 0xDD, and a length of 90 becomes 0x00 then 0x5A.
constexpr uint8_t PktHi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
constexpr uint8_t PktLo(uint16_t v) { return static_cast<uint8_t>(v); }
// An ethertype (or TPID) at its offset.
constexpr PktPatch PktEtype(uint16_t offset, uint16_t type) { return PktBytes(offset, {PktHi(type), PktLo(type)}); }
// A VLAN tag: TPID 0x8100, TCI 0.
constexpr PktPatch PktVlan(uint16_t offset) { return PktBytes(offset, {0x81, 0x00, 0x00, 0x00}); }
// An IPv4 header: total length, ID, flags and fragment word, TTL, protocol; checksum and
// addresses 0.
constexpr PktPatch PktIpv4(uint16_t offset, uint16_t len, uint16_t id, uint16_t flags, uint8_t ttl, uint8_t proto) {
    // 0x45 is version 4 with a header of five 32-bit words, which is why the next header starts 20
    // bytes further on. Only the first 10 bytes are written; the other 10 keep the zeros PktMake
    // starts from.
    return PktBytes(offset, {0x45, 0x00, PktHi(len), PktLo(len), PktHi(id), PktLo(id), PktHi(flags), PktLo(flags), ttl,
                             proto});
}
// An IPv6 header: payload length, next header, hop limit; addresses 0.
constexpr PktPatch PktIpv6(uint16_t offset, uint16_t len, uint8_t next, uint8_t hop) {
    // 0x60 is version 6 with traffic class and flow label 0. The length counts what follows the
    // 40-byte header, unlike the IPv4 total length, which includes its own header.
    return PktBytes(offset, {0x60, 0x00, 0x00, 0x00, PktHi(len), PktLo(len), next, hop});
}
// Writes six bytes of the eight-byte header and leaves the checksum zero. The length includes the
// UDP header itself, so a datagram without payload carries 8.
constexpr PktPatch PktUdp(uint16_t offset, uint16_t src, uint16_t dst, uint16_t len) {
    return PktBytes(offset, {PktHi(src), PktLo(src), PktHi(dst), PktLo(dst), PktHi(len), PktLo(len)});
}
// A TCP header's bytes 12-15.
constexpr PktPatch PktTcp(uint16_t offset, std::initializer_list<uint8_t> bytes) {
    // The offset passed in is the start of the TCP header, so PktTcp(84, ...) writes at 96. The
    // first byte, 0x50, is a data offset of five words, meaning a 20-byte header without options.
    return PktBytes(static_cast<uint16_t>(offset + 12), bytes);
}
// The GTP-U header with its extension: 34 FF, the length field, seven zero bytes, 0x85, 0x02.
constexpr PktPatch PktGtp(uint16_t offset, uint16_t len) {
    // The length field does not count the first eight bytes of the GTP header, so it is the UDP
    // length minus 16: a UDP length of 68 goes with 0x0034, which is 52. The last byte written is
    // the extension length in 4-byte units, so the extension takes 8 bytes after the first 12, and
    // the inner IP header starts 20 bytes after the GTP header.
    return PktBytes(offset, {0x34, 0xFF, PktHi(len), PktLo(len), 0, 0, 0, 0, 0, 0, 0, 0x85, 0x02});
}

// Destination ports of the outer UDP header. They are only defaults: a lookup on HALV_UDP_OF can
// replace them when the packet is filled.
constexpr uint16_t kPktVxlanPort = 4789;
constexpr uint16_t kPktGtpPort = 2152;
// IP protocol numbers, used alike for the IPv4 protocol field and the IPv6 next header. They must
// agree with the header that the same template places next.
constexpr uint8_t kPktTcp = 6;
constexpr uint8_t kPktUdp = 17;
constexpr uint8_t kPktGre = 47;
constexpr uint8_t kPktL2tp = 115;

// N is the full template size and has to be given, since it cannot be deduced from the patches. A
// patch that reaches beyond N is rejected when the constexpr table is evaluated.
template <size_t N>
constexpr std::array<uint8_t, N> PktMake(std::initializer_list<PktPatch> patches) {
    // The braces zero the whole array, which is what lets the header helpers leave out checksums,
    // addresses and sequence numbers.
    std::array<uint8_t, N> pkt{};
    // Patches are applied in list order, so where two overlap the later one wins.
    for (const PktPatch& p : patches)
        for (uint8_t i = 0; i < p.Length; ++i) pkt[p.Offset + i] = p.Bytes[i];
    return pkt;
}

using PktOff = halv_dummy_pkt_offsets;

// ---- UDP tunnels (VXLAN, GENEVE, VXLAN-GPE) ----

constexpr PktPatch PktUdpTunHdr() { return PktBytes(42, {0x00, 0x00, 0x65, 0x58, 0x00, 0x00, 0x00, 0x00}); }

// The lengths nest and must change together with the size: 104 bytes less the 14-byte Ethernet
// header is the outer IPv4 length 90, less 20 is the UDP length 70, and the inner IPv4 length 40
// is the 104 - 64 bytes left. The inner MAC header starts at 50, after the 8-byte tunnel header at
// 42.
constexpr auto kPktU4T = PktMake<104>({PktEtype(12, 0x0800), PktIpv4(14, 90, 1, 0, 64, kPktUdp),
                                       PktUdp(34, 0, kPktVxlanPort, 70), PktUdpTunHdr(), PktEtype(62, 0x0800),
                                       PktIpv4(64, 40, 1, 0, 64, kPktTcp), PktTcp(84, {0x50, 0x02, 0x20, 0x00})});
constexpr auto kPktU6T = PktMake<124>({PktEtype(12, 0x0800), PktIpv4(14, 110, 1, 0, 64, kPktUdp),
                                       PktUdp(34, 0, kPktVxlanPort, 90), PktUdpTunHdr(), PktEtype(62, 0x86DD),
                                       PktIpv6(64, 8, kPktTcp, 64), PktTcp(104, {0x50, 0x02, 0x20, 0x00})});
// With UDP inside, the inner packet is 28 bytes, 20 of IPv4 and 8 of UDP, so the outer lengths
// drop by 12 against the TCP template, to 78 and 58.
constexpr auto kPktU4U = PktMake<92>({PktEtype(12, 0x0800), PktIpv4(14, 78, 1, 0, 0, kPktUdp),
                                      PktUdp(34, 0, kPktVxlanPort, 58), PktUdpTunHdr(), PktEtype(62, 0x0800),
                                      PktIpv4(64, 28, 1, 0, 0, kPktUdp), PktUdp(84, 0, 0, 8)});
constexpr auto kPktU6U = PktMake<112>({PktEtype(12, 0x0800), PktIpv4(14, 98, 1, 0, 0, kPktUdp),
                                       PktUdp(34, 0, kPktVxlanPort, 78), PktUdpTunHdr(), PktEtype(62, 0x86DD),
                                       PktIpv6(64, 8, kPktUdp, 64), PktUdp(104, 0, 0, 8)});
// Three tunnel types share offset 42 because their headers occupy the same eight bytes here, so
// one template serves all three. An entry's offset must match the one used in the template's
// patches, as nothing ties the two tables together at compile time.
constexpr PktOff kPktU4TOff[] = {{HALV_MAC_OFOS, 0}, {HALV_ETYPE_OL, 12},  {HALV_IPV4_OFOS, 14}, {HALV_UDP_OF, 34},
                              {HALV_VXLAN, 42},   {HALV_GENEVE, 42},    {HALV_VXLAN_GPE, 42}, {HALV_MAC_IL, 50},
                              {HALV_ETYPE_IL, 62}, {HALV_IPV4_IL, 64},  {HALV_TCP_IL, 84},    {HALV_PROTOCOL_LAST, 0}};
// An inner IPv6 header is 40 bytes instead of 20, so the inner transport header moves from 84 to
// 104.
constexpr PktOff kPktU6TOff[] = {{HALV_MAC_OFOS, 0}, {HALV_ETYPE_OL, 12},  {HALV_IPV4_OFOS, 14}, {HALV_UDP_OF, 34},
                              {HALV_VXLAN, 42},   {HALV_GENEVE, 42},    {HALV_VXLAN_GPE, 42}, {HALV_MAC_IL, 50},
                              {HALV_ETYPE_IL, 62}, {HALV_IPV6_IL, 64},  {HALV_TCP_IL, 104},   {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktU4UOff[] = {{HALV_MAC_OFOS, 0}, {HALV_ETYPE_OL, 12},  {HALV_IPV4_OFOS, 14}, {HALV_UDP_OF, 34},
                              {HALV_VXLAN, 42},   {HALV_GENEVE, 42},    {HALV_VXLAN_GPE, 42}, {HALV_MAC_IL, 50},
                              {HALV_ETYPE_IL, 62}, {HALV_IPV4_IL, 64},  {HALV_UDP_ILOS, 84},  {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktU6UOff[] = {{HALV_MAC_OFOS, 0}, {HALV_ETYPE_OL, 12},  {HALV_IPV4_OFOS, 14}, {HALV_UDP_OF, 34},
                              {HALV_VXLAN, 42},   {HALV_GENEVE, 42},    {HALV_VXLAN_GPE, 42}, {HALV_MAC_IL, 50},
                              {HALV_ETYPE_IL, 62}, {HALV_IPV6_IL, 64},  {HALV_UDP_ILOS, 104}, {HALV_PROTOCOL_LAST, 0}};

// ---- GRE ----

constexpr PktPatch PktGreHdr() { return PktBytes(34, {0x80, 0x00, 0x65, 0x58, 0x00, 0x00, 0x00, 0x00}); }

// There is no outer UDP header here: the 8-byte GRE header follows IPv4 at 34, which puts the
// inner MAC at 42, the inner ethertype at 54 and the inner IP header at 56, eight bytes earlier
// than in the UDP tunnels.
constexpr auto kPktG4T = PktMake<96>({PktEtype(12, 0x0800), PktIpv4(14, 62, 0, 0, 0, kPktGre), PktGreHdr(),
                                      PktEtype(54, 0x0800), PktIpv4(56, 20, 0, 0, 0, kPktTcp),
                                      PktTcp(76, {0x50, 0x02, 0x20, 0x00})});
constexpr auto kPktG6T = PktMake<116>({PktEtype(12, 0x0800), PktIpv4(14, 102, 0, 0, 0, kPktGre), PktGreHdr(),
                                       PktEtype(54, 0x86DD), PktIpv6(56, 8, kPktTcp, 64),
                                       PktTcp(96, {0x50, 0x02, 0x20, 0x00})});
constexpr auto kPktG4U = PktMake<84>({PktEtype(12, 0x0800), PktIpv4(14, 62, 0, 0, 0, kPktGre), PktGreHdr(),
                                      PktEtype(54, 0x0800), PktIpv4(56, 20, 0, 0, 0, kPktUdp), PktUdp(76, 0, 0, 8)});
constexpr auto kPktG6U = PktMake<104>({PktEtype(12, 0x0800), PktIpv4(14, 90, 0, 0, 0, kPktGre), PktGreHdr(),
                                       PktEtype(54, 0x86DD), PktIpv6(56, 8, kPktUdp, 64), PktUdp(96, 0, 0, 8)});
// The tunnel header is listed as HALV_NVGRE, and there is no HALV_UDP_OF entry, so a lookup on an
// outer UDP header is refused with this list.
constexpr PktOff kPktG4TOff[] = {{HALV_MAC_OFOS, 0}, {HALV_ETYPE_OL, 12}, {HALV_IPV4_OFOS, 14}, {HALV_NVGRE, 34},
                              {HALV_MAC_IL, 42},  {HALV_ETYPE_IL, 54}, {HALV_IPV4_IL, 56},   {HALV_TCP_IL, 76},
                              {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktG6TOff[] = {{HALV_MAC_OFOS, 0}, {HALV_ETYPE_OL, 12}, {HALV_IPV4_OFOS, 14}, {HALV_NVGRE, 34},
                              {HALV_MAC_IL, 42},  {HALV_ETYPE_IL, 54}, {HALV_IPV6_IL, 56},   {HALV_TCP_IL, 96},
                              {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktG4UOff[] = {{HALV_MAC_OFOS, 0}, {HALV_ETYPE_OL, 12}, {HALV_IPV4_OFOS, 14}, {HALV_NVGRE, 34},
                              {HALV_MAC_IL, 42},  {HALV_ETYPE_IL, 54}, {HALV_IPV4_IL, 56},   {HALV_UDP_ILOS, 76},
                              {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktG6UOff[] = {{HALV_MAC_OFOS, 0}, {HALV_ETYPE_OL, 12}, {HALV_IPV4_OFOS, 14}, {HALV_NVGRE, 34},
                              {HALV_MAC_IL, 42},  {HALV_ETYPE_IL, 54}, {HALV_IPV6_IL, 56},   {HALV_UDP_ILOS, 96},
                              {HALV_PROTOCOL_LAST, 0}};

// ---- GTP-U ----

constexpr auto kPktP44T = PktMake<104>({PktEtype(12, 0x0800), PktIpv4(14, 88, 0, 0, 0, kPktUdp),
                                        PktUdp(34, 0, kPktGtpPort, 68), PktGtp(42, 0x0034),
                                        PktIpv4(62, 40, 0, 0, 0, kPktTcp), PktTcp(82, {0x50, 0x00, 0x00, 0x00})});
// GTP carries IP directly, so no inner MAC or ethertype lies between the GTP header and the inner
// IP header at 62. The headers end at 90 and the outer IPv4 length is 90 - 14 = 76; the last two
// bytes of the 92 are zero padding outside that length.
constexpr auto kPktP44U = PktMake<92>({PktEtype(12, 0x0800), PktIpv4(14, 76, 0, 0, 0, kPktUdp),
                                       PktUdp(34, 0, kPktGtpPort, 56), PktGtp(42, 0x0028),
                                       PktIpv4(62, 28, 0, 0, 0, kPktUdp), PktUdp(82, 0, 0, 8)});
constexpr auto kPktP46T = PktMake<124>({PktEtype(12, 0x0800), PktIpv4(14, 108, 0, 0, 0, kPktUdp),
                                        PktUdp(34, 0, kPktGtpPort, 88), PktGtp(42, 0x0048), PktIpv6(62, 20, kPktTcp, 0),
                                        PktTcp(102, {0x50, 0x00, 0x00, 0x00})});
constexpr auto kPktP46U = PktMake<112>({PktEtype(12, 0x0800), PktIpv4(14, 96, 0, 0, 0, kPktUdp),
                                        PktUdp(34, 0, kPktGtpPort, 76), PktGtp(42, 0x003C), PktIpv6(62, 8, kPktUdp, 0),
                                        PktUdp(102, 0, 0, 8)});
// An outer IPv6 header pushes what follows 20 bytes further than IPv4 does: UDP to 54, GTP to 62,
// the inner header to 82. Its payload length 68 equals the UDP length, since the 40-byte header is
// not counted.
constexpr auto kPktP64T = PktMake<124>({PktEtype(12, 0x86DD), PktIpv6(14, 68, kPktUdp, 0),
                                        PktUdp(54, 0, kPktGtpPort, 68), PktGtp(62, 0x0034),
                                        PktIpv4(82, 40, 0, 0, 0, kPktTcp), PktTcp(102, {0x50, 0x00, 0x00, 0x00})});
constexpr auto kPktP64U = PktMake<112>({PktEtype(12, 0x86DD), PktIpv6(14, 56, kPktUdp, 0),
                                        PktUdp(54, 0, kPktGtpPort, 56), PktGtp(62, 0x0028),
                                        PktIpv4(82, 28, 0, 0, 0, kPktUdp), PktUdp(102, 0, 0, 8)});
constexpr auto kPktP66T = PktMake<144>({PktEtype(12, 0x86DD), PktIpv6(14, 88, kPktUdp, 0),
                                        PktUdp(54, 0, kPktGtpPort, 88), PktGtp(62, 0x0048), PktIpv6(82, 20, kPktTcp, 0),
                                        PktTcp(122, {0x50, 0x00, 0x00, 0x00})});
constexpr auto kPktP66U = PktMake<132>({PktEtype(12, 0x86DD), PktIpv6(14, 76, kPktUdp, 0),
                                        PktUdp(54, 0, kPktGtpPort, 76), PktGtp(62, 0x003C), PktIpv6(82, 8, kPktUdp, 0),
                                        PktUdp(122, 0, 0, 8)});
// The bytes at 62 are the start of an inner IPv4 header, but the matching list stops at
// HALV_GTP_NO_PAY, so lookups cannot address that header.
constexpr auto kPktP4N = PktMake<84>({PktEtype(12, 0x0800), PktIpv4(14, 68, 0, 0x4000, 64, kPktUdp),
                                      PktUdp(34, kPktGtpPort, kPktGtpPort, 0), PktGtp(42, 0x0028),
                                      PktBytes(62, {0x45, 0x00, 0x00, 0x14, 0x00, 0x00, 0x40, 0x00, 0x40, 0x00})});
// Only the first four bytes of the GTP header are set. The first is 0x30 and not 0x34, which
// leaves the extension header flag clear.
constexpr auto kPktP6N = PktMake<72>({PktEtype(12, 0x86DD), PktIpv6(14, 108, kPktUdp, 0),
                                      PktUdp(54, kPktGtpPort, kPktGtpPort, 0), PktBytes(62, {0x30, 0x00, 0x00, 0x28})});
constexpr PktOff kPktP44TOff[] = {{HALV_MAC_OFOS, 0}, {HALV_ETYPE_OL, 12}, {HALV_IPV4_OFOS, 14}, {HALV_UDP_OF, 34},
                               {HALV_GTP, 42},     {HALV_IPV4_IL, 62},  {HALV_TCP_IL, 82},    {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktP44UOff[] = {{HALV_MAC_OFOS, 0}, {HALV_ETYPE_OL, 12}, {HALV_IPV4_OFOS, 14}, {HALV_UDP_OF, 34},
                               {HALV_GTP, 42},     {HALV_IPV4_IL, 62},  {HALV_UDP_ILOS, 82},  {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktP46TOff[] = {{HALV_MAC_OFOS, 0}, {HALV_ETYPE_OL, 12}, {HALV_IPV4_OFOS, 14}, {HALV_UDP_OF, 34},
                               {HALV_GTP, 42},     {HALV_IPV6_IL, 62},  {HALV_TCP_IL, 102},   {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktP46UOff[] = {{HALV_MAC_OFOS, 0}, {HALV_ETYPE_OL, 12}, {HALV_IPV4_OFOS, 14}, {HALV_UDP_OF, 34},
                               {HALV_GTP, 42},     {HALV_IPV6_IL, 62},  {HALV_UDP_ILOS, 102}, {HALV_PROTOCOL_LAST, 0}};
// Unlike the outer IPv4 lists, the outer IPv6 ones for GTP have no HALV_ETYPE_OL entry. The filler
// can place only types that are in the list it is given.
constexpr PktOff kPktP64TOff[] = {{HALV_MAC_OFOS, 0}, {HALV_IPV6_OFOS, 14}, {HALV_UDP_OF, 54},     {HALV_GTP, 62},
                               {HALV_IPV4_IL, 82}, {HALV_TCP_IL, 102},   {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktP64UOff[] = {{HALV_MAC_OFOS, 0}, {HALV_IPV6_OFOS, 14}, {HALV_UDP_OF, 54},     {HALV_GTP, 62},
                               {HALV_IPV4_IL, 82}, {HALV_UDP_ILOS, 102}, {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktP66TOff[] = {{HALV_MAC_OFOS, 0}, {HALV_IPV6_OFOS, 14}, {HALV_UDP_OF, 54},     {HALV_GTP, 62},
                               {HALV_IPV6_IL, 82}, {HALV_TCP_IL, 122},   {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktP66UOff[] = {{HALV_MAC_OFOS, 0}, {HALV_IPV6_OFOS, 14}, {HALV_UDP_OF, 54},     {HALV_GTP, 62},
                               {HALV_IPV6_IL, 82}, {HALV_UDP_ILOS, 122}, {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktP4NOff[] = {{HALV_MAC_OFOS, 0}, {HALV_ETYPE_OL, 12},   {HALV_IPV4_OFOS, 14},    {HALV_UDP_OF, 34},
                              {HALV_GTP_NO_PAY, 42}, {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktP6NOff[] = {{HALV_MAC_OFOS, 0},    {HALV_IPV6_OFOS, 14}, {HALV_UDP_OF, 54},
                              {HALV_GTP_NO_PAY, 62}, {HALV_PROTOCOL_LAST, 0}};

// ---- no tunnel ----

constexpr PktPatch PktPppoe(uint16_t len, uint16_t proto) {
    // The offset is fixed at 18, so this header works only behind a VLAN tag at 12 and an
    // ethertype at 16. The last two bytes are the PPP protocol, 0x0021 for IPv4 or 0x0057 for
    // IPv6, and the IP header follows at 26.
    return PktBytes(18, {0x11, 0x00, 0x00, 0x00, PktHi(len), PktLo(len), PktHi(proto), PktLo(proto)});
}

// The headers end at 54, which the IPv4 length 40 reflects; the two zero bytes after them bring
// the template to 56.
constexpr auto kPktD4T = PktMake<56>(
    {PktEtype(12, 0x0800), PktIpv4(14, 40, 1, 0, 0, kPktTcp), PktTcp(34, {0x50, 0x00, 0x00, 0x00})});
constexpr auto kPktD4U = PktMake<44>({PktEtype(12, 0x0800), PktIpv4(14, 28, 1, 0, 0, kPktUdp), PktUdp(34, 0, 0, 8)});
// The tag takes four bytes at 12, so the real ethertype moves to 16 and the IP header to 18.
constexpr auto kPktD4TV = PktMake<60>({PktVlan(12), PktEtype(16, 0x0800), PktIpv4(18, 40, 1, 0, 0, kPktTcp),
                                       PktTcp(38, {0x50, 0x00, 0x00, 0x00})});
constexpr auto kPktD4UV =
    PktMake<48>({PktVlan(12), PktEtype(16, 0x0800), PktIpv4(18, 28, 1, 0, 0, kPktUdp), PktUdp(38, 0, 0, 8)});
constexpr auto kPktD4TP = PktMake<68>({PktVlan(12), PktEtype(16, 0x8864), PktPppoe(0x0016, 0x0021),
                                       PktIpv4(26, 40, 1, 0, 0, kPktTcp), PktTcp(46, {0x50, 0x00, 0x00, 0x00})});
constexpr auto kPktD4UP = PktMake<56>({PktVlan(12), PktEtype(16, 0x8864), PktPppoe(0x0016, 0x0021),
                                       PktIpv4(26, 28, 1, 0, 0, kPktUdp), PktUdp(46, 0, 0, 8)});
// The L2TPv3 header follows IPv4 directly as an IP protocol. The IPv4 length 32 leaves 12 bytes
// for it, from 34 to 46, all zero until lookups fill them.
constexpr auto kPktD4L = PktMake<48>({PktEtype(12, 0x0800), PktIpv4(14, 32, 0, 0x4000, 64, kPktL2tp)});
constexpr auto kPktD6T =
    PktMake<76>({PktEtype(12, 0x86DD), PktIpv6(14, 20, kPktTcp, 0), PktTcp(54, {0x50, 0x00, 0x00, 0x00})});
// The UDP length 16 means the header plus eight zero bytes of payload, and the IPv6 payload length
// repeats it.
constexpr auto kPktD6U = PktMake<72>({PktEtype(12, 0x86DD), PktIpv6(14, 16, kPktUdp, 0), PktUdp(54, 0, 0, 16)});
constexpr auto kPktD6TV = PktMake<80>({PktVlan(12), PktEtype(16, 0x86DD), PktIpv6(18, 20, kPktTcp, 0),
                                       PktTcp(58, {0x50, 0x00, 0x00, 0x00})});
constexpr auto kPktD6UV =
    PktMake<68>({PktVlan(12), PktEtype(16, 0x86DD), PktIpv6(18, 8, kPktUdp, 0), PktUdp(58, 0, 0, 8)});
constexpr auto kPktD6TP = PktMake<88>({PktVlan(12), PktEtype(16, 0x8864), PktPppoe(0x002A, 0x0057),
                                       PktIpv6(26, 20, kPktTcp, 0), PktTcp(66, {0x50, 0x00, 0x00, 0x00})});
constexpr auto kPktD6UP = PktMake<76>({PktVlan(12), PktEtype(16, 0x8864), PktPppoe(0x002A, 0x0057),
                                       PktIpv6(26, 8, kPktUdp, 0), PktUdp(66, 0, 0, 8)});
constexpr auto kPktD6L = PktMake<68>({PktEtype(12, 0x86DD), PktIpv6(14, 12, kPktL2tp, 64)});
// A packet without a tunnel uses the outer type for its IP header but HALV_TCP_IL or HALV_UDP_ILOS
// for its one transport header. Lookups must name the transport header that way to be found here.
constexpr PktOff kPktD4TOff[] = {{HALV_MAC_OFOS, 0}, {HALV_ETYPE_OL, 12}, {HALV_IPV4_OFOS, 14}, {HALV_TCP_IL, 34},
                              {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktD4UOff[] = {{HALV_MAC_OFOS, 0}, {HALV_ETYPE_OL, 12}, {HALV_IPV4_OFOS, 14}, {HALV_UDP_ILOS, 34},
                              {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktD4TVOff[] = {{HALV_MAC_OFOS, 0},   {HALV_VLAN_OFOS, 12}, {HALV_ETYPE_OL, 16},
                               {HALV_IPV4_OFOS, 18}, {HALV_TCP_IL, 38},    {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktD4UVOff[] = {{HALV_MAC_OFOS, 0},   {HALV_VLAN_OFOS, 12}, {HALV_ETYPE_OL, 16},
                               {HALV_IPV4_OFOS, 18}, {HALV_UDP_ILOS, 38},  {HALV_PROTOCOL_LAST, 0}};
// The tag is listed at 12, where its TPID starts, so the first word of a VLAN lookup covers the
// TPID and the second the TCI.
constexpr PktOff kPktD4TPOff[] = {{HALV_MAC_OFOS, 0}, {HALV_VLAN_OFOS, 12}, {HALV_ETYPE_OL, 16}, {HALV_PPPOE, 18},
                               {HALV_IPV4_OFOS, 26}, {HALV_TCP_IL, 46},  {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktD4UPOff[] = {{HALV_MAC_OFOS, 0}, {HALV_VLAN_OFOS, 12}, {HALV_ETYPE_OL, 16}, {HALV_PPPOE, 18},
                               {HALV_IPV4_OFOS, 26}, {HALV_UDP_ILOS, 46}, {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktD4LOff[] = {{HALV_MAC_OFOS, 0}, {HALV_ETYPE_OL, 12}, {HALV_IPV4_OFOS, 14}, {HALV_L2TPV3, 34},
                              {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktD6TOff[] = {{HALV_MAC_OFOS, 0}, {HALV_ETYPE_OL, 12}, {HALV_IPV6_OFOS, 14}, {HALV_TCP_IL, 54},
                              {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktD6UOff[] = {{HALV_MAC_OFOS, 0}, {HALV_ETYPE_OL, 12}, {HALV_IPV6_OFOS, 14}, {HALV_UDP_ILOS, 54},
                              {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktD6TVOff[] = {{HALV_MAC_OFOS, 0},   {HALV_VLAN_OFOS, 12}, {HALV_ETYPE_OL, 16},
                               {HALV_IPV6_OFOS, 18}, {HALV_TCP_IL, 58},    {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktD6UVOff[] = {{HALV_MAC_OFOS, 0},   {HALV_VLAN_OFOS, 12}, {HALV_ETYPE_OL, 16},
                               {HALV_IPV6_OFOS, 18}, {HALV_UDP_ILOS, 58},  {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktD6TPOff[] = {{HALV_MAC_OFOS, 0}, {HALV_VLAN_OFOS, 12}, {HALV_ETYPE_OL, 16}, {HALV_PPPOE, 18},
                               {HALV_IPV6_OFOS, 26}, {HALV_TCP_IL, 66},  {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktD6UPOff[] = {{HALV_MAC_OFOS, 0}, {HALV_VLAN_OFOS, 12}, {HALV_ETYPE_OL, 16}, {HALV_PPPOE, 18},
                               {HALV_IPV6_OFOS, 26}, {HALV_UDP_ILOS, 66}, {HALV_PROTOCOL_LAST, 0}};
constexpr PktOff kPktD6LOff[] = {{HALV_MAC_OFOS, 0}, {HALV_ETYPE_OL, 12}, {HALV_IPV6_OFOS, 14}, {HALV_L2TPV3, 54},
                              {HALV_PROTOCOL_LAST, 0}};

// Words of each protocol type written into a template (the first N words of the lookup).
constexpr uint8_t kPktFillWords[HALV_PROTOCOL_LAST] = {6, 6, 1, 1, 2, 10, 10, 20, 20, 4, 4,
                                                       4, 6, 4, 4, 4, 4,  8,  8,  4, 8};

// The flags of a rule's lookups that choose its template.
struct PktLkupFlags {
    // IPv4 has no flag because it is what the choice falls back to when the IPv6 flag is clear.
    // Several flags may be set at once; halv_find_dummy_packet settles which one wins.
    bool OuterIpv6 = false, InnerIpv6 = false, Vlan = false, Tcp = false, Udp = false, GtpNoPay = false,
         Pppoe = false, L2tp = false;
};

constexpr uint16_t kPktIpv6Etype = 0x86DD;
constexpr uint16_t kPktPppoeIpv6 = 0x0057;

// A stored (network-order) lookup word as the value it carries.
uint16_t PktWordValue(uint16_t raw) {
    // Reading the two bytes in memory order gives the same result on any host: stored bytes 0x86,
    // 0xDD yield 0x86DD.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&raw);
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

// Flags are only ever set, so the order of the lookups and repeated types make no difference. Most
// types count by their mere presence; the ethertype and PPPoE cases also look at the value and
// mask. With a count of 0 the array is not touched.
PktLkupFlags PktFlagsOf(const halv_adv_lkup_elem* lkups, uint16_t lkups_cnt) {
    PktLkupFlags f;
    for (uint16_t i = 0; i < lkups_cnt; ++i) {
        const halv_adv_lkup_elem& l = lkups[i];
        switch (l.type) {
            case HALV_IPV6_OFOS:
                f.OuterIpv6 = true;
                break;
            case HALV_ETYPE_OL:
                // The ethertype proves IPv6 only when all 16 bits are matched; with a partial mask
                // the rule stays on an IPv4 template. The mask needs no byte swap, as 0xFFFF reads
                // the same in either order.
                if (PktWordValue(l.h_raw[0]) == kPktIpv6Etype && l.m_raw[0] == 0xFFFF) f.OuterIpv6 = true;
                break;
            case HALV_PPPOE:
                // Word 3 is bytes 6-7 of the header, the PPP protocol that PktPppoe writes last.
                // Pppoe is set whatever that word holds, so a PPPoE rule without it gets the IPv4
                // variant.
                if (PktWordValue(l.h_raw[3]) == kPktPppoeIpv6 && l.m_raw[3] == 0xFFFF) f.OuterIpv6 = true;
                f.Pppoe = true;
                break;
            case HALV_IPV6_IL:
                f.InnerIpv6 = true;
                break;
            case HALV_ETYPE_IL:
                if (PktWordValue(l.h_raw[0]) == kPktIpv6Etype && l.m_raw[0] == 0xFFFF) f.InnerIpv6 = true;
                break;
            case HALV_VLAN_OFOS:
                f.Vlan = true;
                break;
            case HALV_TCP_IL:
                f.Tcp = true;
                break;
            case HALV_UDP_ILOS:
                f.Udp = true;
                break;
            case HALV_GTP_NO_PAY:
                f.GtpNoPay = true;
                break;
            case HALV_L2TPV3:
                f.L2tp = true;
                break;
            default:
                break;
        }
    }
    return f;
}

// The length comes from the array type, so it cannot drift from the data. The results point at
// constant tables with static lifetime: the caller neither frees nor changes them. It returns
// void, which lets the caller use it in return statements and conditional expressions.
template <size_t N, size_t M>
void PktChoose(const std::array<uint8_t, N>& pkt, const PktOff (&offsets)[M], const uint8_t** out_pkt,
               uint16_t* out_len, const halv_dummy_pkt_offsets** out_offsets) {
    *out_pkt = pkt.data();
    *out_len = static_cast<uint16_t>(N);
    *out_offsets = offsets;
}

}  // namespace

// Every path ends in one PktChoose call, so the three outputs are always set, even for an unknown
// tunnel type. They belong together and should be passed to halv_fill_adv_dummy_packet as one set,
// with the same lookups.
void halv_find_dummy_packet(const halv_adv_lkup_elem* lkups, uint16_t lkups_cnt, uint32_t tun_type,
                            const uint8_t** pkt, uint16_t* pkt_len, const halv_dummy_pkt_offsets** offsets) {
    // A null array counts as empty whatever count comes with it, leaving all flags clear.
    const PktLkupFlags f = PktFlagsOf(lkups, lkups == nullptr ? 0 : lkups_cnt);
    switch (tun_type) {
        case HALV_SW_TUN_VXLAN_GPE:
        case HALV_SW_TUN_GENEVE:
        case HALV_SW_TUN_GENEVE_VLAN:
        case HALV_SW_TUN_VXLAN:
        case HALV_SW_TUN_VXLAN_VLAN:
        case HALV_SW_TUN_UDP:
            // Here TCP is tested and UDP is the fallback, so a rule that names no inner transport
            // gets a UDP template. The outer IP version is not consulted: these templates have
            // outer IPv4.
            if (f.Tcp) return f.InnerIpv6 ? PktChoose(kPktU6T, kPktU6TOff, pkt, pkt_len, offsets)
                                          : PktChoose(kPktU4T, kPktU4TOff, pkt, pkt_len, offsets);
            return f.InnerIpv6 ? PktChoose(kPktU6U, kPktU6UOff, pkt, pkt_len, offsets)
                               : PktChoose(kPktU4U, kPktU4UOff, pkt, pkt_len, offsets);
        case HALV_SW_TUN_NVGRE:
            if (f.Tcp) return f.InnerIpv6 ? PktChoose(kPktG6T, kPktG6TOff, pkt, pkt_len, offsets)
                                          : PktChoose(kPktG4T, kPktG4TOff, pkt, pkt_len, offsets);
            return f.InnerIpv6 ? PktChoose(kPktG6U, kPktG6UOff, pkt, pkt_len, offsets)
                               : PktChoose(kPktG4U, kPktG4UOff, pkt, pkt_len, offsets);
        // The fallback is the reverse of the UDP tunnel case: without a UDP lookup the inner
        // transport is TCP. For example, an IPv6 outer ethertype with a full mask plus a
        // HALV_IPV6_IL lookup selects kPktP66T.
        case HALV_SW_TUN_GTP:
            if (f.OuterIpv6) {
                // Tested before the inner flags, so a no-payload lookup decides the template even
                // if inner headers are named too.
                if (f.GtpNoPay) return PktChoose(kPktP6N, kPktP6NOff, pkt, pkt_len, offsets);
                if (f.InnerIpv6) return f.Udp ? PktChoose(kPktP66U, kPktP66UOff, pkt, pkt_len, offsets)
                                              : PktChoose(kPktP66T, kPktP66TOff, pkt, pkt_len, offsets);
                return f.Udp ? PktChoose(kPktP64U, kPktP64UOff, pkt, pkt_len, offsets)
                             : PktChoose(kPktP64T, kPktP64TOff, pkt, pkt_len, offsets);
            }
            if (f.GtpNoPay) return PktChoose(kPktP4N, kPktP4NOff, pkt, pkt_len, offsets);
            if (f.InnerIpv6) return f.Udp ? PktChoose(kPktP46U, kPktP46UOff, pkt, pkt_len, offsets)
                                          : PktChoose(kPktP46T, kPktP46TOff, pkt, pkt_len, offsets);
            return f.Udp ? PktChoose(kPktP44U, kPktP44UOff, pkt, pkt_len, offsets)
                         : PktChoose(kPktP44T, kPktP44TOff, pkt, pkt_len, offsets);
        case HALV_SW_TUN_GTP_NO_PAY:
            return f.OuterIpv6 ? PktChoose(kPktP6N, kPktP6NOff, pkt, pkt_len, offsets)
                               : PktChoose(kPktP4N, kPktP4NOff, pkt, pkt_len, offsets);
        // The flags play no part here; this type gets one fixed template.
        case HALV_SW_TUN_AND_NON_TUN:
            return PktChoose(kPktG4U, kPktG4UOff, pkt, pkt_len, offsets);
        default:
            break;
    }
    // Reached by the tunnel types not handled above. UDP is tested first and everything else falls
    // to TCP or L2TPv3, so an empty rule ends at kPktD4T, untagged IPv4 with TCP.
    if (f.Udp && !f.OuterIpv6) {
        if (f.Vlan) return PktChoose(kPktD4UV, kPktD4UVOff, pkt, pkt_len, offsets);
        if (f.Pppoe) return PktChoose(kPktD4UP, kPktD4UPOff, pkt, pkt_len, offsets);
        return PktChoose(kPktD4U, kPktD4UOff, pkt, pkt_len, offsets);
    }
    if (f.Udp) {
        // A VLAN lookup takes precedence over a PPPoE one, and on the paths without UDP both
        // precede L2TPv3. Reordering these tests changes the template of rules that combine them.
        if (f.Vlan) return PktChoose(kPktD6UV, kPktD6UVOff, pkt, pkt_len, offsets);
        if (f.Pppoe) return PktChoose(kPktD6UP, kPktD6UPOff, pkt, pkt_len, offsets);
        return PktChoose(kPktD6U, kPktD6UOff, pkt, pkt_len, offsets);
    }
    if (f.OuterIpv6) {
        if (f.Vlan) return PktChoose(kPktD6TV, kPktD6TVOff, pkt, pkt_len, offsets);
        if (f.Pppoe) return PktChoose(kPktD6TP, kPktD6TPOff, pkt, pkt_len, offsets);
        if (f.L2tp) return PktChoose(kPktD6L, kPktD6LOff, pkt, pkt_len, offsets);
        return PktChoose(kPktD6T, kPktD6TOff, pkt, pkt_len, offsets);
    }
    if (f.Vlan) return PktChoose(kPktD4TV, kPktD4TVOff, pkt, pkt_len, offsets);
    if (f.Pppoe) return PktChoose(kPktD4TP, kPktD4TPOff, pkt, pkt_len, offsets);
    if (f.L2tp) return PktChoose(kPktD4L, kPktD4LOff, pkt, pkt_len, offsets);
    return PktChoose(kPktD4T, kPktD4TOff, pkt, pkt_len, offsets);
}

// Copies the template behind the rule header and lays the lookups over it. The caller must provide
// HALV_SW_RULE_RX_TX_HDR_SIZE + pkt_len writable bytes. On HALV_ERR_PARAM the buffer is left
// partly filled, with the template and earlier lookups in place but the length bytes unwritten, so
// it should not be used.
int32_t halv_fill_adv_dummy_packet(const halv_adv_lkup_elem* lkups, uint16_t lkups_cnt, uint8_t* s_rule,
                                   const uint8_t* pkt, uint16_t pkt_len, const halv_dummy_pkt_offsets* offsets) {
    uint8_t* hdr = s_rule + HALV_SW_RULE_RX_TX_HDR_SIZE;
    for (uint16_t i = 0; i < pkt_len; ++i) hdr[i] = pkt[i];
    for (uint16_t i = 0; i < lkups_cnt; ++i) {
        const halv_adv_lkup_elem& l = lkups[i];
        // This has to come before kPktFillWords is indexed by type, as the table has just
        // HALV_PROTOCOL_LAST entries.
        if (l.type >= HALV_PROTOCOL_LAST) return HALV_ERR_PARAM;
        const halv_dummy_pkt_offsets* at = offsets;
        while (at->type != HALV_PROTOCOL_LAST && at->type != l.type) ++at;
        // The scan relies on the closing HALV_PROTOCOL_LAST entry to stop. Ending there means the
        // template lacks this header, for instance a GRE lookup against a plain TCP packet.
        if (at->type == HALV_PROTOCOL_LAST) return HALV_ERR_PARAM;
        // The table is indexed by protocol type, so its order must follow the enum. A type added
        // without a value would get 0 and have none of its words written.
        for (uint32_t j = 0; j < kPktFillWords[l.type]; ++j) {
            // A zero mask means the rule does not care about this word, so the template's value
            // stays, such as a fixed ethertype or length.
            if (l.m_raw[j] == 0) continue;
            // A word that would reach past the template (the L2TPv3 header ends it) is not written.
            const uint32_t at_byte = at->offset + 2u * j;
            // In kPktD4L the header starts at 34 of 48 bytes: word 6 ends exactly at 48 and is
            // written, while word 7 would end at 50 and is skipped without an error.
            if (at_byte + 2u > pkt_len) continue;
            uint16_t word = 0;
            // Copying through a local avoids any demand on the alignment of the caller's buffer.
            std::memcpy(&word, hdr + at_byte, sizeof(word));
            // Masked bits come from the rule and the others from the template: 0x0800 with value
            // 0x86DD and mask 0xFF00 becomes 0x8600. The three words are all in network order, so
            // no swap is needed.
            word = static_cast<uint16_t>((word & ~l.m_raw[j]) | (l.h_raw[j] & l.m_raw[j]));
            std::memcpy(hdr + at_byte, &word, sizeof(word));
        }
    }
    // The element's header length (bytes 14-15).
    s_rule[14] = static_cast<uint8_t>(pkt_len);
    // The length is stored low byte first, regardless of the host, unlike the big-endian fields
    // inside the packet: 124 gives 0x7C, 0x00.
    s_rule[15] = static_cast<uint8_t>(pkt_len >> 8);
    return HALV_SUCCESS;
}

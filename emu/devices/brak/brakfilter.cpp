// The emulated 40G port's receive filters and the per-frame work of the queue engine's two ends:
// VLAN handling, MAC/VLAN elements, promiscuous modes, store-bad-packet, packet types, RSS hash,
// wake-up and time stamps of the frames that pass.
#include <algorithm>

#include "devices/brak/brakfilter.h"
#include "devices/brak/brakmodel.h"
#include "devices/emuchecksum.h"
#include "emuwire.h"

namespace emu {

namespace {

// Of the store-bad-packet, RSS control and two time enable registers only bit 31 is tested below.
// The three wake-up registers are per function, 4 bytes apart.
constexpr uint32_t kFilterStoreBadPacket = 0x256BE0;
constexpr uint32_t kFilterRssControl = 0x245900;
constexpr uint32_t kFilterTxTimeEnable = 0x1E4200;
constexpr uint32_t kFilterRxTimeEnable = 0x85020;
constexpr uint32_t kFilterWakeEnable = 0xB8080;
constexpr uint32_t kFilterWakeMode = 0x6B400;
constexpr uint32_t kFilterWakeStatus = 0x6B600;
constexpr uint16_t kFilterEtherVlan = 0x8100;
constexpr uint16_t kFilterEtherQinQ = 0x88A8;
constexpr uint16_t kFilterEtherPtp = 0x88F7;
constexpr uint16_t kFilterEtherIpv4 = 0x0800;
constexpr uint16_t kFilterEtherIpv6 = 0x86DD;
constexpr uint16_t kFilterAnyVlan = 0x0004;  // element flag: the address on every VLAN
constexpr uint16_t kFilterToQueue = 0x0008;  // element flag: the frames go to the element's queue
constexpr uint8_t kFilterProtoUdp = 17, kFilterProtoGre = 47, kFilterProtoSctp = 132;
constexpr uint16_t kFilterGreTransparentEthernet = 0x6558;
constexpr uint16_t kFilterVxlanPort = 4789;
constexpr uint32_t kFilterErrorIpv4 = 0x8;  // error bits from bit 19: bit 22
constexpr uint32_t kFilterErrorL4 = 0x10;   // bit 23

// Port statistics registers (+ 8 x port) and VSI ones (+ 8 x VSI number).
constexpr uint32_t kFilterRxBytes = 0x300000, kFilterRxUnicast = 0x3005A0, kFilterRxMulticast = 0x3005C0,
                   kFilterRxBroadcast = 0x3005E0, kFilterRxDropped = 0x300600, kFilterCrcErrors = 0x300080;
constexpr uint32_t kFilterTxBytes = 0x300680, kFilterTxUnicast = 0x3009C0, kFilterTxMulticast = 0x3009E0,
                   kFilterTxBroadcast = 0x300A00;
// Indexed by FilterSizeBucket, so both size tables must keep six entries in rising order of
// length.
constexpr uint32_t kFilterRxSizes[] = {0x300480, 0x3004A0, 0x3004C0, 0x3004E0, 0x300500, 0x300520};
constexpr uint32_t kFilterTxSizes[] = {0x3006A0, 0x3006C0, 0x3006E0, 0x300700, 0x300720, 0x300740};
constexpr uint32_t kFilterVsiRxBytes = 0x358000, kFilterVsiRxUnicast = 0x36C000, kFilterVsiRxMulticast = 0x36CC00,
                   kFilterVsiRxBroadcast = 0x36D800, kFilterVsiRxNoDescriptor = 0x310000;
constexpr uint32_t kFilterVsiTxBytes = 0x328000, kFilterVsiTxUnicast = 0x33C000, kFilterVsiTxMulticast = 0x33CC00,
                   kFilterVsiTxBroadcast = 0x33D800;

// The mask keeps the port number in 0-3. Port 2 has its receive byte counter at 0x300000 + 16 =
// 0x300010.
uint32_t FilterPort(EmuBrakModel& f) { return f.Peek(brakreg::kPort) & 3; }
uint32_t FilterPortReg(EmuBrakModel& f, uint32_t base) { return base + 8 * FilterPort(f); }
uint32_t FilterVsiReg(EmuBrakModel& f, uint32_t base) { return base + 8u * f.Filter.VsiNumber; }

// The last byte is the function number, which gives each function its own address. Element seeding
// and wake-up both use it, so they agree on what "our" address is.
std::array<uint8_t, 6> FilterPortAddress(EmuBrakModel& f) {
    return {0x00, 0xA0, 0xC9, 0xFF, 0x05, static_cast<uint8_t>(f.PfNumber())};
}

uint16_t FilterBe16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// Puts the port's own address into the element list once, when the first frame of sufficient
// length arrives. The flag, not an empty list, decides: an address removed later does not come
// back while Seeded stays set.
void FilterSeed(EmuBrakModel& f) {
    EmuBrakFilterState& s = f.Filter;
    if (s.Seeded) return;
    s.Seeded = true;
    s.Elements.push_back({FilterPortAddress(f), 0, 1});
}

// A frame's address kind: 0 unicast, 1 multicast, 2 broadcast.
int FilterAddressKind(const std::vector<uint8_t>& b) {
    // Broadcast is tested first because 0xFF also has the group bit set and would otherwise count
    // as multicast. The result indexes the port_kind and vsi_kind register tables.
    if (std::all_of(b.begin(), b.begin() + 6, [](uint8_t x) { return x == 0xFF; })) return 2;
    return (b[0] & 1) ? 1 : 0;
}

// The size bucket of a frame length on the wire (with its CRC).
size_t FilterSizeBucket(size_t wire_length) {
    // A 60-byte frame plus 4 bytes of CRC is 64 and lands in bucket 0. Everything from 1024 up
    // shares bucket 5.
    if (wire_length <= 64) return 0;
    if (wire_length <= 127) return 1;
    if (wire_length <= 255) return 2;
    if (wire_length <= 511) return 3;
    if (wire_length <= 1023) return 4;
    return 5;
}

// The tags are kept whole, priority bits included. Users that need the VLAN number mask with
// 0xFFF.
struct FilterTags {
    bool First = false, Second = false;
    uint16_t FirstTag = 0, SecondTag = 0;
    size_t PayloadType = 12;  // offset of the EtherType behind the tags
};

// Reads bytes 12 and 13 unchecked, so callers refuse frames below kEmuWireMinFrame first. The
// outer tag may be 0x8100 or 0x88A8, the inner one only 0x8100. An untagged frame gives
// PayloadType 12, one tag 16, two tags 20.
FilterTags FilterReadTags(const std::vector<uint8_t>& b) {
    FilterTags t;
    uint16_t type = FilterBe16(b, 12);
    // 18 bytes are the two addresses, the tag and the EtherType behind it, so PayloadType stays
    // readable whenever a tag is reported.
    if ((type == kFilterEtherVlan || type == kFilterEtherQinQ) && b.size() >= 18) {
        t.First = true;
        t.FirstTag = FilterBe16(b, 14);
        t.PayloadType = 16;
        if (FilterBe16(b, 16) == kFilterEtherVlan && b.size() >= 22) {
            t.Second = true;
            t.SecondTag = FilterBe16(b, 18);
            t.PayloadType = 20;
        }
    }
    return t;
}

// Packet type of the descriptor: 1 not IP; IPv4 23 other, 24 UDP, 26 TCP, 27 SCTP; IPv6 89 other,
// 90 UDP, 92 TCP, 93 SCTP.
uint32_t FilterPacketType(const std::vector<uint8_t>& b, size_t type_at) {
    if (b.size() < type_at + 2) return 1;
    const uint16_t type = FilterBe16(b, type_at);
    const size_t ip = type_at + 2;
    // A frame too short for the fixed IP header is reported as type 1, the same as one that is not
    // IP.
    if (type == kFilterEtherIpv4 && b.size() >= ip + 20) {
        const uint8_t proto = b[ip + 9];
        return proto == 6 ? 26 : proto == 17 ? 24 : proto == kFilterProtoSctp ? 27 : 23;
    }
    if (type == kFilterEtherIpv6 && b.size() >= ip + 40) {
        // Only the first next-header field is looked at: TCP behind an IPv6 extension header is
        // reported as 89, not 92.
        const uint8_t next = b[ip + 6];
        return next == 6 ? 92 : next == 17 ? 90 : next == kFilterProtoSctp ? 93 : 89;
    }
    return 1;
}

// The RSS hash: FNV-1a over the frame's IP addresses (a stable value per flow).
uint32_t FilterRssHash(const std::vector<uint8_t>& b, size_t type_at) {
    const uint16_t type = FilterBe16(b, type_at);
    const size_t ip = type_at + 2;
    // Covers source and destination address: 8 bytes at offset 12 for IPv4, 32 bytes at offset 8
    // for IPv6. Ports are left out, so all connections from one host to another share a value.
    // BrakFilterReceive calls this only when the packet type is not 1, which guarantees that an IP
    // header is there.
    size_t from = 0, count = 0;
    if (type == kFilterEtherIpv4) from = ip + 12, count = 8;
    if (type == kFilterEtherIpv6) from = ip + 8, count = 32;
    uint32_t h = 2166136261u;
    for (size_t i = from; i < from + count && i < b.size(); ++i) h = (h ^ b[i]) * 16777619u;
    return h;
}

// ---- checksums ----

// The IPv4 header at `ip` (bounded by the frame): its length in bytes, 0 when it is none.
size_t FilterIpv4Header(const std::vector<uint8_t>& b, size_t ip) {
    if (b.size() < ip + 20 || (b[ip] >> 4) != 4) return 0;
    // The low nibble counts 4-byte words: 0x45 gives 5 x 4 = 20. A count below 5 or a header
    // running past the frame is refused.
    const size_t length = (b[ip] & 0xF) * 4u;
    return length >= 20 && b.size() >= ip + length ? length : 0;
}

// Where the L4 part of the frame ends: the IPv4 total length, bounded by the frame.
size_t FilterIpv4End(const std::vector<uint8_t>& b, size_t ip) {
    // Leaves Ethernet padding out of the L4 part: in a 60-byte frame with IP at 14 and total
    // length 28 the end is 42. The field is not checked against the header length, so the result
    // can lie before the L4 start and callers must compare.
    return std::min(b.size(), ip + FilterBe16(b, ip + 2));
}

// Error bits of the receive checks: the IPv4 header checksum and the SCTP CRC-32C (stored as on
// the wire: the CRC's low byte first).
uint32_t FilterReceiveChecks(const std::vector<uint8_t>& b, size_t type_at) {
    if (b.size() < type_at + 2) return 0;
    const uint16_t type = FilterBe16(b, type_at);
    const size_t ip = type_at + 2;
    size_t l4 = 0, end = 0;
    uint8_t proto = 0;
    uint32_t errors = 0;
    if (type == kFilterEtherIpv4) {
        const size_t header = FilterIpv4Header(b, ip);
        // A malformed IPv4 header sets no error bit; the checks are simply skipped.
        if (header == 0) return 0;
        // The sum includes the stored checksum field, so an intact header folds to 0.
        if (EmuChecksumFold(EmuChecksumSum(b, ip, ip + header, 0)) != 0) errors |= kFilterErrorIpv4;
        proto = b[ip + 9];
        l4 = ip + header;
        end = FilterIpv4End(b, ip);
    } else if (type == kFilterEtherIpv6 && b.size() >= ip + 40) {
        proto = b[ip + 6];
        l4 = ip + 40;
        // The IPv6 payload length counts from behind the fixed 40-byte header, unlike the IPv4
        // total length, which includes the header.
        end = std::min(b.size(), l4 + FilterBe16(b, ip + 4));
    }
    // 12 bytes are the SCTP common header. As end never exceeds the frame, this also keeps the
    // four CRC bytes below within bounds. For other EtherTypes proto stays 0 and the step is
    // skipped.
    if (proto == kFilterProtoSctp && end >= l4 + 12) {
        const uint32_t crc = EmuChecksumCrc32c(b, l4, end, l4 + 8);
        // Bytes 11 22 33 44 on the wire give 0x44332211. The top byte is widened to unsigned first
        // so that the shift cannot reach a sign bit.
        const uint32_t stored = b[l4 + 8] | b[l4 + 9] << 8 | b[l4 + 10] << 16 | uint32_t{b[l4 + 11]} << 24;
        if (crc != stored) errors |= kFilterErrorL4;
    }
    return errors;
}

// The tenant and inner destination of a tunnelled frame (IPv4 NVGRE, or VXLAN to 4789 or to a port
// `udp_port` accepts); false for others.
template <class PortTest>
bool FilterTunnel(const std::vector<uint8_t>& b, size_t type_at, PortTest udp_port, uint32_t& tenant, size_t& inner) {
    // Only an IPv4 outer header is examined; a tunnel over IPv6 returns false.
    if (b.size() < type_at + 2 || FilterBe16(b, type_at) != kFilterEtherIpv4) return false;
    const size_t ip = type_at + 2;
    const size_t header = FilterIpv4Header(b, ip);
    if (header == 0) return false;
    const size_t l4 = ip + header;
    if (b[ip + 9] == kFilterProtoGre && b.size() >= l4 + 8 && FilterBe16(b, l4 + 2) == kFilterGreTransparentEthernet) {
        // The tenant is the upper 24 bits of the GRE key, and the key's last byte is ignored: 00
        // 12 34 56 gives tenant 0x1234. The inner frame starts behind the 8 bytes of GRE header
        // and key.
        tenant = (uint32_t{b[l4 + 4]} << 16 | b[l4 + 5] << 8 | b[l4 + 6]);
        inner = l4 + 8;
    } else if (b[ip + 9] == kFilterProtoUdp && b.size() >= l4 + 16) {
        const uint16_t port = FilterBe16(b, l4 + 2);
        if (port != kFilterVxlanPort && !udp_port(port)) return false;
        // 8 bytes of UDP and 8 of VXLAN precede the inner frame; the 24-bit network identifier
        // sits at byte 4 of the VXLAN header, hence l4 + 12.
        tenant = (uint32_t{b[l4 + 12]} << 16 | b[l4 + 13] << 8 | b[l4 + 14]);
        inner = l4 + 16;
    } else {
        return false;
    }
    // The inner Ethernet header must be complete. Tenant and inner are already written when this
    // fails, so callers may use them only after a true result.
    return b.size() >= inner + 14;
}

// The queue a cloud filter sends the frame to, -1 when none matches.
int32_t FilterCloudQueue(EmuBrakModel& f, const std::vector<uint8_t>& b, size_t type_at) {
    uint32_t tenant = 0;
    size_t inner = 0;
    const auto& tunnels = f.Adapter().UdpTunnels;
    auto udp_port = [&](uint16_t port) {
        return std::any_of(tunnels.begin(), tunnels.end(), [&](const auto& t) { return t.InUse && t.Port == port; });
    };
    // With no cloud filters set the frame is not parsed at all. FilterTunnel's true result
    // guarantees the inner address compared below.
    if (f.Filter.CloudFilters.empty() || !FilterTunnel(b, type_at, udp_port, tenant, inner)) return -1;
    for (const EmuBrakCloudFilter& c : f.Filter.CloudFilters) {
        if (!std::equal(c.InnerAddress.begin(), c.InnerAddress.end(), b.begin() + inner)) continue;
        // A filter with tenant 0 matches any tenant. Filters are tried in list order and the first
        // match wins, so a wildcard placed before a specific entry hides it.
        if (c.Tenant != 0 && c.Tenant != tenant) continue;
        return c.Queue;
    }
    return -1;
}

bool FilterElementMatches(const EmuBrakMacVlan& e, const std::vector<uint8_t>& b, uint16_t vlan) {
    if (!std::equal(e.Address.begin(), e.Address.end(), b.begin())) return false;
    // The element's VLAN is masked to 12 bits and the caller passes a masked number, so priority
    // bits do not matter: 0x2064 matches VLAN 100.
    return (e.Flags & kFilterAnyVlan) != 0 || (e.Vlan & 0xFFF) == vlan;
}

bool FilterMagicPacket(const std::vector<uint8_t>& b, const std::array<uint8_t, 6>& address) {
    // Six 0xFF bytes followed by sixteen copies of the address, anywhere in the frame.
    for (size_t at = 14; at + 102 <= b.size(); ++at) {
        // The window moves one byte at a time, so a longer run of 0xFF still works: with seven of
        // them the first position fails on the copies and the second matches. The 102 bytes in the
        // loop bound are 6 + 16 x 6.
        if (!std::all_of(b.begin() + at, b.begin() + at + 6, [](uint8_t x) { return x == 0xFF; })) continue;
        bool all = true;
        for (size_t k = 0; k < 16 && all; ++k)
            all = std::equal(address.begin(), address.end(), b.begin() + at + 6 + 6 * k);
        if (all) return true;
    }
    return false;
}

// Wake-up: with 0xB8080 bit 0, mode bit 0 wakes on a frame to the port's address, mode bit 1 on a
// magic packet; the status 0x6B600 gains bit 2 and the bit of what woke.
void FilterWakeUp(EmuBrakModel& f, const std::vector<uint8_t>& b) {
    const uint32_t pf = 4 * f.PfNumber();
    if (!(f.Peek(kFilterWakeEnable + pf) & 1)) return;
    const uint32_t mode = f.Peek(kFilterWakeMode + pf);
    const std::array<uint8_t, 6> me = FilterPortAddress(f);
    uint32_t woke = 0;
    if ((mode & 1) && std::equal(me.begin(), me.end(), b.begin())) woke |= 1;
    if ((mode & 2) && FilterMagicPacket(b, me)) woke |= 2;
    // WakeNever is asked only when something would wake, so other frames use up no occasion of
    // that knob. The bits are added to the old status: a magic packet sent to the port's address
    // in mode 3 sets 4 | 3 = 7, which stays until software clears it.
    if (woke && f.Filter.WakeNever.Take() < 0) f.Poke(kFilterWakeStatus + pf, f.Peek(kFilterWakeStatus + pf) | 4 | woke);
}

}  // namespace

// Changes the frame in place and must run before it goes on the wire. The tag is inserted before
// counting, so the byte and size counters include its 4 bytes.
void BrakFilterTransmit(EmuBrakModel& f, std::vector<uint8_t>& frame, bool timestamp_queue) {
    if (frame.size() < kEmuWireMinFrame) return;
    const auto& p = f.Filter.VsiProperties;
    uint16_t pvid = static_cast<uint16_t>(p[8] | p[9] << 8);
    // Only an untagged frame gets the port VLAN, and only with bit 2 of property byte 12 set and a
    // nonzero value in bytes 8-9 (low byte first).
    if ((p[12] & 0x04) && pvid != 0 && !FilterReadTags(frame).First) {
        // The knob puts the frame on the next VLAN and keeps the top four bits; the number wraps
        // within 12 bits, so 0x2FFF becomes 0x2000.
        if (f.Filter.WrongVlanTag.Take() >= 0) pvid = static_cast<uint16_t>((pvid & 0xF000) | ((pvid + 1) & 0xFFF));
        const uint8_t tag[4] = {0x81, 0x00, static_cast<uint8_t>(pvid >> 8), static_cast<uint8_t>(pvid)};
        frame.insert(frame.begin() + 12, tag, tag + 4);
    }
    const uint64_t wire = frame.size() + 4;
    const int kind = FilterAddressKind(frame);
    const uint32_t port_kind[] = {kFilterTxUnicast, kFilterTxMulticast, kFilterTxBroadcast};
    const uint32_t vsi_kind[] = {kFilterVsiTxUnicast, kFilterVsiTxMulticast, kFilterVsiTxBroadcast};
    BrakStatsAdd(f, FilterPortReg(f, kFilterTxBytes), true, wire);
    BrakStatsAdd(f, FilterPortReg(f, port_kind[kind]), true, 1);
    BrakStatsAdd(f, FilterPortReg(f, kFilterTxSizes[FilterSizeBucket(wire)]), true, 1);
    BrakStatsAdd(f, FilterVsiReg(f, kFilterVsiTxBytes), true, wire);
    BrakStatsAdd(f, FilterVsiReg(f, vsi_kind[kind]), true, 1);
    // Read again because the insertion above may have moved the EtherType from offset 12 to 16.
    const FilterTags tags = FilterReadTags(frame);
    if (timestamp_queue && (f.Peek(kFilterTxTimeEnable) & 0x80000000u) && frame.size() >= tags.PayloadType + 2 &&
        FilterBe16(frame, tags.PayloadType) == kFilterEtherPtp)
        BrakTimeSyncLatchTx(f);
}

// Runs in a fixed order: port counters and wake-up, the accept decision, then the verdict's
// contents and the VSI counters. A refused frame therefore appears in the port's counters but not
// in the VSI's.
EmuBrakRxVerdict BrakFilterReceive(EmuBrakModel& f, const EmuWireFrame& frame) {
    EmuBrakRxVerdict v;
    EmuBrakFilterState& s = f.Filter;
    const std::vector<uint8_t>& b = frame.Bytes;
    if (b.size() < kEmuWireMinFrame) return v;
    FilterSeed(f);
    const bool store_bad = (f.Peek(kFilterStoreBadPacket) & 0x80000000u) != 0;
    // A frame with a bad CRC counts only as a CRC error, not in the byte, kind or size counters,
    // and cannot wake. If bad packets are stored it still has to pass the address and VLAN rules
    // below.
    if (frame.CrcError) {
        BrakStatsAdd(f, FilterPortReg(f, kFilterCrcErrors), false, 1);
        if (!store_bad) {
            ++s.Dropped;
            return v;
        }
        v.ErrorBits = 1;
    } else {
        const uint64_t wire = b.size() + 4;
        const uint32_t port_kind[] = {kFilterRxUnicast, kFilterRxMulticast, kFilterRxBroadcast};
        BrakStatsAdd(f, FilterPortReg(f, kFilterRxBytes), true, wire);
        BrakStatsAdd(f, FilterPortReg(f, port_kind[FilterAddressKind(b)]), true, 1);
        BrakStatsAdd(f, FilterPortReg(f, kFilterRxSizes[FilterSizeBucket(wire)]), true, 1);
        // Done before filtering, so a frame that is refused afterwards can still wake the
        // function.
        FilterWakeUp(f, b);
    }

    const FilterTags tags = FilterReadTags(b);
    const uint8_t flags = s.VsiProperties[12];
    const uint32_t mode = flags & 3;
    const uint16_t pvid = static_cast<uint16_t>(s.VsiProperties[8] | s.VsiProperties[9] << 8);
    // An untagged frame belongs to the port VLAN; this number selects both the per-VLAN
    // promiscuous bits and the matching elements.
    const uint16_t vlan = tags.First ? (tags.FirstTag & 0xFFF) : (pvid & 0xFFF);
    const int kind = FilterAddressKind(b);
    // Mode 1 refuses untagged frames and mode 2 refuses tagged ones; 0 and 3 let both through.
    bool accept = (mode == 1 && !tags.First) || (mode == 2 && tags.First) ? false : true;
    uint16_t promiscuous = s.Promiscuous;
    // Per-VLAN bits are added to the VSI-wide ones and can only widen what is accepted.
    if (auto it = s.VlanPromiscuous.find(vlan); it != s.VlanPromiscuous.end()) promiscuous |= it->second;
    const auto element = std::find_if(s.Elements.begin(), s.Elements.end(),
                                      [&](const EmuBrakMacVlan& e) { return FilterElementMatches(e, b, vlan); });
    const bool by_element = element != s.Elements.end();
    // Bit 0 opens unicast, bit 1 multicast and bit 2 broadcast. An element can admit the first
    // two, but broadcast depends on its bit alone.
    if (accept) {
        if (kind == 2)
            accept = (promiscuous & 0x4) != 0;
        else if (kind == 1)
            accept = (promiscuous & 0x2) != 0 || by_element;
        else
            accept = (promiscuous & 0x1) != 0 || by_element;
    }
    // A cloud filter match overrides both the VLAN mode and the address decision, and its queue
    // wins over an element's. Frames with a bad CRC are not matched.
    const int32_t cloud = frame.CrcError ? -1 : FilterCloudQueue(f, b, tags.PayloadType);
    if (cloud >= 0) {
        accept = true;
        v.Queue = cloud;
    } else if (accept && by_element && (element->Flags & kFilterToQueue) != 0) {
        v.Queue = element->Queue;
    }
    // Leak is asked only for a frame about to be refused, so accepted frames use up no occasion.
    if (!accept && s.Leak.Take() >= 0) accept = true;
    if (!accept) {
        ++s.Dropped;
        // A frame with a bad CRC is already in the CRC error counter and is not counted as a port
        // drop too.
        if (!frame.CrcError) BrakStatsAdd(f, FilterPortReg(f, kFilterRxDropped), false, 1);
        return v;
    }

    ++s.Accepted;
    v.Accept = true;
    // A copy, because the tag may be cut from it below while the later steps still use offsets
    // into the original frame.
    v.Bytes = b;
    if (tags.First) {
        v.VlanPresent = true;
        v.VlanTag = tags.FirstTag;
        if (tags.Second) {
            v.Vlan2Present = true;
            v.Vlan2Tag = tags.SecondTag;
        }
        // Cuts the outer tag when the mode is nonzero and bits 3-4 of the flags are 0. A second
        // tag then moves up to offset 12 and stays in the data, though it is reported in the
        // verdict as well.
        if (mode != 0 && ((flags >> 3) & 3) == 0) v.Bytes.erase(v.Bytes.begin() + 12, v.Bytes.begin() + 16);
    } else if (pvid != 0) {
        // An untagged frame is reported as carrying the port VLAN, upper four bits included,
        // although its bytes hold no tag.
        v.VlanPresent = true;
        v.VlanTag = pvid;
    }
    v.PacketType = FilterPacketType(b, tags.PayloadType);
    // Skipped for a bad CRC, where ErrorBits stays 1. Otherwise a wrong IPv4 header checksum gives
    // 8, a wrong SCTP CRC 16 and both 24.
    if (!frame.CrcError) v.ErrorBits |= FilterReceiveChecks(b, tags.PayloadType);
    if ((f.Peek(kFilterRssControl) & 0x80000000u) && v.PacketType != 1) {
        v.FilterStatus = 3;
        v.FilterValue = FilterRssHash(b, tags.PayloadType);
    }
    if (!frame.CrcError) {
        // Uses the original length, so a tag cut from the delivered bytes is still counted.
        const uint64_t wire = b.size() + 4;
        const uint32_t vsi_kind[] = {kFilterVsiRxUnicast, kFilterVsiRxMulticast, kFilterVsiRxBroadcast};
        BrakStatsAdd(f, FilterVsiReg(f, kFilterVsiRxBytes), true, wire);
        BrakStatsAdd(f, FilterVsiReg(f, vsi_kind[kind]), true, 1);
    }
    if ((f.Peek(kFilterRxTimeEnable) & 0x80000000u) && b.size() >= tags.PayloadType + 2 &&
        FilterBe16(b, tags.PayloadType) == kFilterEtherPtp) {
        // Tries the four receive latches in order and stops at the first that returns true, so a
        // frame takes one at most.
        for (uint32_t n = 0; n < 4; ++n)
            if (BrakTimeSyncLatchRx(f, n)) break;
    }
    return v;
}

// Applies the parsing and checks of the receive path without the model: no counter, knob or
// register is touched. Besides 4789, only the one given UDP port is taken as VXLAN. Tenant and
// Inner mean something only when Tunnel is true.
EmuBrakFrameLook BrakFilterLook(const std::vector<uint8_t>& frame, uint16_t udp_port) {
    EmuBrakFrameLook look;
    if (frame.size() < kEmuWireMinFrame) return look;
    const FilterTags tags = FilterReadTags(frame);
    look.PacketType = FilterPacketType(frame, tags.PayloadType);
    look.ErrorBits = FilterReceiveChecks(frame, tags.PayloadType);
    look.Tunnel = FilterTunnel(frame, tags.PayloadType, [&](uint16_t port) { return port == udp_port; }, look.Tenant,
                               look.Inner);
    return look;
}

// BrakFilterReceive has already counted an accepted frame with a good CRC as received by the VSI,
// so such a drop appears in both counters.
void BrakFilterNoDescriptor(EmuBrakModel& f) { BrakStatsAdd(f, FilterVsiReg(f, kFilterVsiRxNoDescriptor), false, 1); }

namespace {

// The wake-up status of the function (and the first one's) is written one to clear; the other
// functions' hold what is written.
constexpr EmuBrakRegRow kFilterRegisters[] = {
    {.Name = "wake-up status",
     .Offset = kFilterWakeStatus,
     .Count = 8,
     .Flags = kEmuRegHookStores | brakreg::kQuietWrite,
     .Write =
         [](EmuBrakModel& f, EmuRegAt at, uint32_t value) {
             // Bits written as 1 are cleared and the others kept: status 7 with 4 written leaves
             // 3. The hook stores the result itself through Poke.
             if (at.Index == 0 || at.Index == f.PfNumber()) return f.Poke(at.Offset, f.Peek(at.Offset) & ~value);
             BrakLinkPoll(f);
             f.Poke(at.Offset, value);
         }},
};

}  // namespace

EmuBrakRegRows BrakFilterRegisterRows() { return kFilterRegisters; }

}  // namespace emu

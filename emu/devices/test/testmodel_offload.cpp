// The test device's checksum, SCTP CRC and tunnel offloads: checksum insertion on transmit, checksum
// checks reported in the receive descriptor, and the tunnel filters that steer NVGRE and VXLAN frames
// to a receive queue.
#include <cstddef>
#include <vector>

#include "devices/emuchecksum.h"
#include "devices/test/testmodel.h"
#include "emupci.h"

namespace emu {

namespace {

// Fills in checksums on transmit, verifies them on receive and steers tunnel frames to a queue.
// These paths share OffloadParse, which locates the outer IPv4 packet and, in an NVGRE or VXLAN
// frame, the inner one; layer-4 work then applies to the innermost packet. The mode, tag and port
// registers decide what is recognised and inserted; OffloadPowerOn sets them and OffloadWrite
// masks later changes. Offsets are checked while parsing, so the later steps rely on Ok, Cut and a
// nonzero checksum field offset before they touch the bytes.
constexpr uint32_t kOffloadModeIpv4 = 0x1, kOffloadModeTcp = 0x4, kOffloadModeUdp = 0x8,
                   kOffloadModeSctp = 0x200000, kOffloadModeLengthLeftOut = 0x2000 | 0x20000;
constexpr uint16_t kOffloadEtherIpv4 = 0x0800, kOffloadEtherVlan = 0x8100, kOffloadGreTransparent = 0x6558;
constexpr uint8_t kOffloadProtoTcp = 6, kOffloadProtoUdp = 17, kOffloadProtoGre = 47, kOffloadProtoSctp = 132;
constexpr uint32_t kOffloadMaxVlanTags = 2;
constexpr size_t kOffloadNvgreLength = 8;
constexpr uint32_t kOffloadUdpTunnelValid = 1u << 31;
constexpr uint32_t kOffloadModeCtsL2 = 0x10000000, kOffloadModeCtsL3 = 0x20000000, kOffloadModeSia = 0x40000000;
constexpr uint16_t kOffloadEtherSia = 0x8847;
constexpr uint8_t kOffloadProtoCtsL3 = 50;
constexpr size_t kOffloadCtsL3Fixed = 16;
constexpr size_t kOffloadTrailerFixed = 18;  // pad count, next header, 16 check-value bytes

// Does no bounds check; callers make sure that at + 1 lies inside the frame.
uint16_t OffloadBe16(const std::vector<uint8_t>& f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }

void OffloadPutBe16(std::vector<uint8_t>& f, size_t at, uint16_t value) {
    f[at] = static_cast<uint8_t>(value >> 8);
    f[at + 1] = static_cast<uint8_t>(value);
}

// An IPv4 packet found in a frame; every offset lies inside the frame.
struct OffloadIp {
    // Set last in OffloadParseIp. While it is false the other fields may be partly filled and must
    // not be used.
    bool Ok = false;
    size_t Ip = 0, HeaderEnd = 0, End = 0;  // End: the IPv4 total length's end, within the frame
    bool Cut = false;                       // the frame ends before the IPv4 total length
    uint8_t Protocol = 0;
    // The layer-4 segment: behind the IPv4 header, or between a CTS L3 tag and its trailer.
    size_t L4 = 0, L4End = 0;
    // Differs from Protocol behind a CTS L3 tag, and is 0 when the segment there could not be
    // located.
    uint8_t L4Protocol = 0;
};

// The tag headers the device looks behind, by the enabled offloads and the tag registers.
struct OffloadTags {
    bool CtsL2 = false, CtsL3 = false, Sia = false, SiaNoInner = false;
    uint16_t CtsL2Type = 0;
    // The units differ: CtsL2Words and SiaSkip count 16-bit words, CtsL3Words counts 32-bit words.
    size_t CtsL2Words = 0, CtsL3Words = 0, SiaSkip = 0;
};

OffloadTags OffloadTagsOf(const EmuTestDeviceModel& m) {
    OffloadTags tags;
    // The fault returns the defaults, with which no tag header is recognised.
    if (m.CsumTagsBlind.Take() >= 0) return tags;
    tags.CtsL2 = (m.OffloadMode & kOffloadModeCtsL2) != 0;
    tags.CtsL2Type = static_cast<uint16_t>(m.CtsL2Tag);
    // The power-on default 0x28909 splits into type 0x8909 and 2 words.
    tags.CtsL2Words = (m.CtsL2Tag >> 16) & 0x1F;
    tags.CtsL3 = (m.OffloadMode & kOffloadModeCtsL3) != 0;
    tags.CtsL3Words = m.CtsL3Tag & 0xF;
    tags.Sia = (m.OffloadMode & kOffloadModeSia) != 0;
    tags.SiaSkip = m.SiaTag & 0x1F;
    tags.SiaNoInner = (m.SiaTag & 0x100) != 0;
    return tags;
}

// The segment behind a CTS L3 tag: the tag's first word names the protocol, the trailer's pad
// count its length. Without tag words, or when the pieces do not fit, the segment is unknown.
void OffloadCtsL3Segment(const std::vector<uint8_t>& f, const OffloadTags& tags, OffloadIp& ip) {
    // Cleared first, so that each early return below leaves the segment marked unknown.
    ip.L4Protocol = 0;
    // In a cut packet End is only the end of the frame, so the trailer cannot be found by counting
    // back from it.
    if (ip.Cut || tags.CtsL3Words == 0) return;
    const size_t tag_end = ip.HeaderEnd + kOffloadCtsL3Fixed + 4 * tags.CtsL3Words;
    // Makes sure the fixed trailer part fits before its pad count is read.
    if (tag_end + kOffloadTrailerFixed > ip.End) return;
    // The pad count is the first of the 18 fixed trailer bytes. With HeaderEnd 34, one tag word,
    // End 134 and a pad count of 2, the tag ends at 34 + 16 + 4 = 54, the trailer takes 20 bytes
    // and the segment runs from 54 to 114.
    const size_t trailer = f[ip.End - kOffloadTrailerFixed] + kOffloadTrailerFixed;
    // The pad count comes from the frame and can be up to 255, so the fit is tested again with it;
    // otherwise L4End could fall before L4.
    if (tag_end + trailer > ip.End) return;
    ip.L4 = tag_end;
    ip.L4End = ip.End - trailer;
    ip.L4Protocol = f[ip.HeaderEnd + kOffloadCtsL3Fixed];
}

// An Ethernet header with up to two VLAN tags at `at`, or a tag header in its place, then IPv4.
OffloadIp OffloadParseIp(const std::vector<uint8_t>& f, size_t at, const OffloadTags& tags = OffloadTags{}) {
    OffloadIp ip;
    size_t type_at = at + 12;
    for (uint32_t vlans = 0; type_at + 2 <= f.size() && OffloadBe16(f, type_at) == kOffloadEtherVlan; ++vlans) {
        // A third VLAN tag ends the parse with Ok false.
        if (vlans == kOffloadMaxVlanTags) return ip;
        type_at += 4;
    }
    if (type_at + 2 > f.size()) return ip;
    const uint16_t type = OffloadBe16(f, type_at);
    bool inner_type = true;
    if (tags.CtsL2 && type == tags.CtsL2Type) {
        // Skips the 2 type bytes and the tag words, 6 bytes for 2 words, so that type_at points at
        // the type behind the tag.
        type_at += 2 + 2 * tags.CtsL2Words;
    } else if (tags.Sia && type == kOffloadEtherSia) {
        type_at += 2 + 2 * tags.SiaSkip;
        // Without an inner type the IPv4 header follows the skipped bytes directly, and only its
        // version nibble identifies it.
        inner_type = !tags.SiaNoInner;
    }
    if (inner_type) {
        if (type_at + 2 > f.size() || OffloadBe16(f, type_at) != kOffloadEtherIpv4) return ip;
        ip.Ip = type_at + 2;
    } else {
        ip.Ip = type_at;
    }
    if (ip.Ip + 20 > f.size() || (f[ip.Ip] >> 4) != 4) return ip;
    const size_t header = size_t{f[ip.Ip] & 0x0Fu} * 4;
    const size_t total = OffloadBe16(f, ip.Ip + 2);
    // Rejects a header shorter than 20 bytes, one that runs past the frame, and a total length
    // smaller than the header.
    if (header < 20 || ip.Ip + header > f.size() || total < header) return ip;
    ip.HeaderEnd = ip.Ip + header;
    ip.Cut = ip.Ip + total > f.size();
    // Using the total length keeps Ethernet padding out of the checksums: in a 60-byte frame with
    // IPv4 at 14 and a total of 40, End is 54 and the last 6 bytes are left out.
    ip.End = ip.Cut ? f.size() : ip.Ip + total;
    ip.Protocol = f[ip.Ip + 9];
    ip.L4 = ip.HeaderEnd;
    ip.L4End = ip.End;
    ip.L4Protocol = ip.Protocol;
    // An unknown segment behind the tag does not fail the parse, so the IPv4 header checksum is
    // still handled.
    if (tags.CtsL3 && ip.Protocol == kOffloadProtoCtsL3) OffloadCtsL3Segment(f, tags, ip);
    ip.Ok = true;
    return ip;
}

enum class OffloadTunnel { None, Nvgre, Vxlan };

struct OffloadFrame {
    OffloadIp Outer;
    OffloadTunnel Tunnel = OffloadTunnel::None;
    OffloadIp Inner;  // valid in a tunnel frame whose inner frame carries IPv4
};

bool OffloadIpv4HeaderGood(const std::vector<uint8_t>& f, const OffloadIp& ip) {
    // The sum includes the stored checksum, so an intact header folds to 0.
    return EmuChecksumFold(EmuChecksumSum(f, ip.Ip, ip.HeaderEnd)) == 0;
}

void OffloadInsertIpv4Header(std::vector<uint8_t>& f, const OffloadIp& ip, bool bad) {
    // The old value must be zero before summing, or it would enter the new checksum.
    OffloadPutBe16(f, ip.Ip + 10, 0);
    uint16_t checksum = static_cast<uint16_t>(EmuChecksumFold(EmuChecksumSum(f, ip.Ip, ip.HeaderEnd)));
    // Flipping one bit is enough to make the checksum wrong.
    if (bad) checksum ^= 1;
    OffloadPutBe16(f, ip.Ip + 10, checksum);
}

// The pseudo-header sum of a TCP or UDP segment of `length` bytes.
uint32_t OffloadPseudo(const std::vector<uint8_t>& f, const OffloadIp& ip, uint32_t length) {
    // Adds the two IPv4 addresses, the protocol and the length. The protocol is the segment's own,
    // which behind a CTS L3 tag is not the one in the IPv4 header.
    return EmuChecksumSum(f, ip.Ip + 12, ip.Ip + 20) + ip.L4Protocol + length;
}

// Offset of the L4 checksum field, 0 when the segment is too short to hold it.
size_t OffloadL4Field(const OffloadIp& ip) {
    // The field is 16 bytes into a TCP header, 6 into UDP and 8 into SCTP. Other protocols also
    // get 8, so callers must test the protocol before using the offset.
    const size_t field = ip.L4 + (ip.L4Protocol == kOffloadProtoTcp   ? 16
                                  : ip.L4Protocol == kOffloadProtoUdp ? 6
                                                                      : 8);
    // SCTP needs 12 bytes because its CRC is 4 bytes wide; the others need the field plus 2, so 18
    // for TCP and 8 for UDP.
    const size_t needed = ip.L4Protocol == kOffloadProtoSctp ? 12 : field - ip.L4 + 2;
    // 0 cannot be a real field, as the segment lies behind an IPv4 header.
    return ip.L4 + needed <= ip.L4End ? field : 0;
}

}  // namespace

void EmuTestDeviceModel::OffloadPowerOn() {
    const EmuFunctionDesc& d = Function_.Desc;
    // Limits what OffloadWrite lets into the mode. The default lacks the CTS L2, CTS L3 and SIA
    // bits, so these modes need a description that grants them.
    OffloadCapabilities = static_cast<uint32_t>(d.GetNumber("offload_caps", 0x0FFFFFFF, 0xFFFFFFFF));
    VxlanPortAtPowerOn = static_cast<uint32_t>(d.GetNumber("vxlan_port", 4789, 0xFFFF));
    CsumTxBad = EmuReadFaultKnob(d, "csum_tx_bad", {"bad"});
    CsumRxFalseError = EmuReadFaultKnob(d, "csum_rx_false_error", {"error"});
    CsumRxDead = EmuReadFaultKnob(d, "csum_rx_dead", {"dead"});
    SctpTxBad = EmuReadFaultKnob(d, "sctp_tx_bad", {"bad"});
    SctpRxBlind = EmuReadFaultKnob(d, "sctp_rx_blind", {"blind"});
    TunnelMisroute = EmuReadFaultKnob(d, "tunnel_misroute", {"misroute"});
    TunnelInnerIpv4Blind = EmuReadFaultKnob(d, "tunnel_inner_ipv4_blind", {"blind"});
    CsumTagsBlind = EmuReadFaultKnob(d, "csum_tags_blind", {"blind"});
    // The limits given for the three tag registers equal the masks that OffloadWrite applies to
    // them.
    CtsL2Tag = static_cast<uint32_t>(d.GetNumber("cts_l2_tag", 0x28909, 0x1FFFFF));
    CtsL3Tag = static_cast<uint32_t>(d.GetNumber("cts_l3_tag", 0x1, 0xFF0F));
    SiaTag = static_cast<uint32_t>(d.GetNumber("sia_tag", 0x2, 0x11F));
    OffloadMode = 0;
    VxlanPort = VxlanPortAtPowerOn;
    TunnelFilter = 0;
    UdpTunnels.fill(0);
}

bool EmuTestDeviceModel::OffloadRead(uint32_t dword, uint32_t* value) {
    switch (dword) {
        case kOffloadCaps: *value = OffloadCapabilities; return true;
        case kOffloadMode: *value = OffloadMode; return true;
        case kVxlanPort: *value = VxlanPort; return true;
        case kTunnelFilter: *value = TunnelFilter; return true;
        case kCtsL2Tag: *value = CtsL2Tag; return true;
        case kCtsL3Tag: *value = CtsL3Tag; return true;
        case kSiaTag: *value = SiaTag; return true;
        default:
            if (dword >= kUdpTunnels && dword < kUdpTunnels + 4 * kUdpTunnelCount) {
                *value = UdpTunnels[(dword - kUdpTunnels) / 4];
                return true;
            }
            return false;
    }
}

bool EmuTestDeviceModel::OffloadWrite(uint32_t dword, uint32_t value) {
    switch (dword) {
        // The capabilities are read-only: the write is claimed but changes nothing.
        case kOffloadCaps: return true;
        // Bits without a capability are dropped silently, so software sees them missing on
        // read-back. With the default capabilities, 0x10000005 is stored as 0x5.
        case kOffloadMode: OffloadMode = value & OffloadCapabilities; return true;
        case kVxlanPort: VxlanPort = value & 0xFFFF; return true;
        // Keeps the NVGRE and VXLAN enables in bits 0 and 1 and the target queue in bits 8 to 15.
        case kTunnelFilter: TunnelFilter = value & 0xFF03; return true;
        case kCtsL2Tag: CtsL2Tag = value & 0x1FFFFF; return true;
        case kCtsL3Tag: CtsL3Tag = value & 0xFF0F; return true;
        case kSiaTag: SiaTag = value & 0x11F; return true;
        default:
            if (dword >= kUdpTunnels && dword < kUdpTunnels + 4 * kUdpTunnelCount) {
                // Keeps the valid bit, the 8 bits that OffloadIsVxlanPort requires to be 0, and
                // the 16-bit port.
                UdpTunnels[(dword - kUdpTunnels) / 4] = value & (kOffloadUdpTunnelValid | 0xFFFFFF);
                return true;
            }
            return false;
    }
}

namespace {

// The frame's headers: the outer IPv4 packet and, for NVGRE and for VXLAN to one of the ports, the
// inner one.
template <typename IsVxlanPort>
OffloadFrame OffloadParse(const std::vector<uint8_t>& f, IsVxlanPort is_vxlan_port,
                          const OffloadTags& tags = OffloadTags{}) {
    OffloadFrame frame;
    frame.Outer = OffloadParseIp(f, 0, tags);
    const OffloadIp& outer = frame.Outer;
    if (!outer.Ok) return frame;
    size_t inner_at = 0;
    // Tests the outer header's own protocol, so a tunnel carried behind a CTS L3 tag is not looked
    // into.
    if (outer.Protocol == kOffloadProtoGre && outer.HeaderEnd + kOffloadNvgreLength <= f.size()) {
        // NVGRE: GRE carrying Ethernet, its 8-byte header always with the virtual subnet key.
        if (OffloadBe16(f, outer.HeaderEnd + 2) != kOffloadGreTransparent) return frame;
        inner_at = outer.HeaderEnd + kOffloadNvgreLength;
        frame.Tunnel = OffloadTunnel::Nvgre;
    } else if (outer.Protocol == kOffloadProtoUdp && outer.HeaderEnd + 16 <= f.size() &&
               is_vxlan_port(OffloadBe16(f, outer.HeaderEnd + 2))) {
        // Skips 8 bytes of UDP and 8 of VXLAN header: with the outer header ending at 34, the
        // inner Ethernet header starts at 50.
        inner_at = outer.HeaderEnd + 16;
        frame.Tunnel = OffloadTunnel::Vxlan;
    } else {
        return frame;
    }
    // Parsed without tags, so tag headers are recognised only in the outer frame. Tunnel stays set
    // even when this parse fails, so callers have to check Inner.Ok as well.
    frame.Inner = OffloadParseIp(f, inner_at);
    return frame;
}

}  // namespace

bool EmuTestDeviceModel::OffloadIsVxlanPort(uint16_t port) const {
    for (uint32_t entry : UdpTunnels) {
        // An entry of 0x800012B5 is valid, has 0 in bits 16 to 23 and matches port 4789.
        if ((entry & kOffloadUdpTunnelValid) != 0 && ((entry >> 16) & 0xFF) == 0 && (entry & 0xFFFF) == port) return true;
    }
    // The single port register applies in addition to the table, whatever the table holds.
    return port == VxlanPort;
}

void EmuTestDeviceModel::OffloadTransmit(std::vector<uint8_t>& frame, uint32_t options) {
    const uint32_t mode = OffloadMode;
    // The tag modes alone insert nothing; at least one of the four checksum modes has to be on.
    if ((options & kTxAsIs) != 0 ||
        (mode & (kOffloadModeIpv4 | kOffloadModeTcp | kOffloadModeUdp | kOffloadModeSctp)) == 0) {
        return;
    }
    const OffloadFrame parsed =
        OffloadParse(frame, [this](uint16_t port) { return OffloadIsVxlanPort(port); }, OffloadTagsOf(*this));
    if (!parsed.Outer.Ok) return;
    // Without a parsed inner IPv4 packet the tunnel frame is left untouched, its outer header
    // checksum included.
    if (parsed.Tunnel != OffloadTunnel::None && !parsed.Inner.Ok) return;
    const OffloadIp& ip = parsed.Tunnel != OffloadTunnel::None ? parsed.Inner : parsed.Outer;
    const size_t field = OffloadL4Field(ip);
    // Asked once per frame, so one fault spoils the TCP or UDP checksum and the IPv4 header
    // checksums together.
    const bool bad = CsumTxBad.Take() >= 0;
    // The checksum of a cut packet would need bytes the frame does not have, so only the IPv4
    // header step below still applies.
    if (!ip.Cut && field != 0) {
        const auto length = static_cast<uint32_t>(ip.L4End - ip.L4);
        if (ip.L4Protocol == kOffloadProtoTcp && (mode & kOffloadModeTcp) != 0) {
            // The field holds the pseudo-header sum; the length is added here when software left it out.
            const uint32_t added = (mode & kOffloadModeLengthLeftOut) != 0 ? length : 0;
            uint16_t checksum = static_cast<uint16_t>(EmuChecksumFold(EmuChecksumSum(frame, ip.L4, ip.L4End, added)));
            if (bad) checksum ^= 1;
            OffloadPutBe16(frame, field, checksum);
        } else if (ip.L4Protocol == kOffloadProtoUdp && (mode & kOffloadModeUdp) != 0) {
            // Summing the segment with its field still in place brings in the pseudo-header sum
            // software left there.
            uint16_t checksum = static_cast<uint16_t>(EmuChecksumFold(EmuChecksumSum(frame, ip.L4, ip.L4End)));
            // In UDP a checksum of 0 means none was computed, so a computed 0 goes out as 0xFFFF,
            // its equal in ones' complement.
            if (checksum == 0) checksum = 0xFFFF;
            if (bad) checksum ^= 1;
            OffloadPutBe16(frame, field, checksum);
        } else if (ip.L4Protocol == kOffloadProtoSctp && (mode & kOffloadModeSctp) != 0) {
            // Called with the same arguments as in OffloadReceiveStatus, so sender and receiver
            // compute the CRC alike.
            uint32_t crc = EmuChecksumCrc32c(frame, ip.L4, ip.L4End, field);
            if (SctpTxBad.Take() >= 0) crc = ~crc;
            // RFC 4960: the CRC goes out least significant byte first.
            for (int i = 0; i < 4; ++i) frame[field + i] = static_cast<uint8_t>(crc >> (8 * i));
        }
    }
    if ((mode & kOffloadModeIpv4) != 0) {
        // In a tunnel frame both IPv4 headers are filled in, while the layer-4 step above touched
        // only the inner segment.
        OffloadInsertIpv4Header(frame, parsed.Outer, bad);
        if (parsed.Tunnel != OffloadTunnel::None) OffloadInsertIpv4Header(frame, parsed.Inner, bad);
    }
}

uint16_t EmuTestDeviceModel::OffloadReceiveStatus(const std::vector<uint8_t>& frame) const {
    // A status of 0 tells the driver that nothing was checked, not that an error was found.
    if (CsumRxDead.Take() >= 0) return 0;
    const OffloadFrame parsed =
        OffloadParse(frame, [this](uint16_t port) { return OffloadIsVxlanPort(port); }, OffloadTagsOf(*this));
    if (!parsed.Outer.Ok) return 0;
    uint16_t status = kStatusIpv4Checked;
    if (!OffloadIpv4HeaderGood(frame, parsed.Outer)) status |= kStatusIpv4Error;
    const OffloadIp* ip = &parsed.Outer;
    if (parsed.Tunnel != OffloadTunnel::None) {
        // The outer header's result is kept when the inner frame carries no usable IPv4.
        if (!parsed.Inner.Ok) return status;
        ip = &parsed.Inner;
        // The knob is asked only once the inner header has proved bad, so good frames do not reach
        // it.
        if (!OffloadIpv4HeaderGood(frame, *ip) && TunnelInnerIpv4Blind.Take() < 0) status |= kStatusIpv4Error;
    }
    const size_t field = OffloadL4Field(*ip);
    // A cut or too short segment is reported as unchecked rather than as an error.
    if (ip->Cut || field == 0) return status;
    const auto length = static_cast<uint32_t>(ip->L4End - ip->L4);
    bool checked = true;
    bool good = true;
    if (ip->L4Protocol == kOffloadProtoTcp) {
        // With the pseudo-header added and the stored checksum included, an intact segment folds
        // to 0.
        good = EmuChecksumFold(EmuChecksumSum(frame, ip->L4, ip->L4End, OffloadPseudo(frame, *ip, length))) == 0;
    } else if (ip->L4Protocol == kOffloadProtoUdp) {
        // A UDP checksum of 0 means the sender computed none.
        checked = OffloadBe16(frame, field) != 0;
        good = !checked ||
               EmuChecksumFold(EmuChecksumSum(frame, ip->L4, ip->L4End, OffloadPseudo(frame, *ip, length))) == 0;
    } else if (ip->L4Protocol == kOffloadProtoSctp) {
        uint32_t stored = 0;
        // Reads from the last byte down because the CRC is stored least significant byte first:
        // bytes 78 56 34 12 give 0x12345678.
        for (int i = 3; i >= 0; --i) stored = stored << 8 | frame[field + i];
        good = SctpRxBlind.Take() >= 0 || EmuChecksumCrc32c(frame, ip->L4, ip->L4End, field) == stored;
    } else {
        // Also reached with protocol 0, the unknown segment behind a CTS L3 tag.
        checked = false;
    }
    if (checked) status |= kStatusL4Checked;
    // An error is reported only together with the checked bit, so the false error fault has no
    // effect on unchecked frames.
    if (checked && (CsumRxFalseError.Take() >= 0 || !good)) status |= kStatusL4Error;
    return status;
}

uint32_t EmuTestDeviceModel::OffloadReceiveQueue(const std::vector<uint8_t>& frame, uint32_t queue) {
    if ((TunnelFilter & 0x3) == 0 || TunnelMisroute.Take() >= 0) return queue;
    // Parsed without the tag registers, so a tunnel behind an outer tag header is not steered.
    const OffloadFrame parsed = OffloadParse(frame, [this](uint16_t port) { return OffloadIsVxlanPort(port); });
    const bool steer = (parsed.Tunnel == OffloadTunnel::Nvgre && (TunnelFilter & 0x1) != 0) ||
                       (parsed.Tunnel == OffloadTunnel::Vxlan && (TunnelFilter & 0x2) != 0);
    // A filter of 0x0502 sends VXLAN frames to queue 5 and leaves NVGRE frames where they were.
    const uint32_t target = (TunnelFilter >> 8) & 0xFF;
    // A target beyond the existing queues keeps the original queue, so the result never adds an
    // index out of range.
    if (!steer || target >= RxQueues.size()) return queue;
    ++TunnelFramesSteered;
    return target;
}

}  // namespace emu

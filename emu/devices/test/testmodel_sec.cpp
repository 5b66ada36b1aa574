// The test device's security offloads on transmit: integrity check values of AH and ESP frames and
// the segmentation of IPsec TCP frames; the registers and keys of the security, congestion-tag,
// FCoE and coalescing offloads (testmodel.h).
#include <algorithm>
#include <cstring>

#include "devices/emuchecksum.h"
#include "devices/test/testmodel.h"
#include "emuhost.h"
#include "emuwire.h"

namespace emu {
namespace {

constexpr uint32_t kSecModeSegment = 0x2000, kSecModeIpsec = 0x8000;
constexpr uint8_t kSecProtoTcp = 6, kSecProtoEsp = 50, kSecProtoAh = 51;
// An ESP header counts as 16 bytes here: 4 of SPI, 4 of sequence number and an 8-byte IV.
constexpr uint32_t kSecIcvBytes = 16, kSecEspHeader = 16, kSecMaxSaCount = 256, kSecMaxRscLimit = 15;

// Built from single bytes, so the field may lie at an odd offset. No bounds are checked; the
// caller has to know that the field is inside the frame.
uint16_t SecBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t SecBe32(const uint8_t* p) { return static_cast<uint32_t>(SecBe16(p)) << 16 | SecBe16(p + 2); }
uint64_t SecBe64(const uint8_t* p) { return static_cast<uint64_t>(SecBe32(p)) << 32 | SecBe32(p + 4); }
void SecPutBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void SecPutBe32(uint8_t* p, uint32_t v) {
    SecPutBe16(p, static_cast<uint16_t>(v >> 16));
    SecPutBe16(p + 2, static_cast<uint16_t>(v));
}
void SecPutBe64(uint8_t* p, uint64_t v) {
    SecPutBe32(p, static_cast<uint32_t>(v >> 32));
    SecPutBe32(p + 4, static_cast<uint32_t>(v));
}

// The layers of an IPv4 frame in network order (Ethernet, up to two VLAN tags).
struct SecLayers {
    size_t Ip = 0;
    size_t Security = 0;  // AH or ESP header, 0 when none
    size_t SecurityLength = 0;
    uint8_t SecurityProtocol = 0;
    size_t L4 = 0;
    uint8_t Protocol = 0;  // of the L4 header (TCP assumed behind ESP)
};

// Walks the headers with a bounds check ahead of the reads. False means that the frame isn't IPv4
// or that a header is cut short; out may then hold only part of the layers and must not be used.
// With no VLAN tag, a 20-byte IP header and an AH whose length byte is 7, Ip is 14, Security 34,
// SecurityLength 36 and L4 70.
bool SecParse(const std::vector<uint8_t>& f, SecLayers* out) {
    size_t at = 12;
    for (int tags = 0; tags < 2 && at + 4 <= f.size() && f[at] == 0x81 && f[at + 1] == 0x00; ++tags) at += 4;
    if (at + 2 > f.size() || f[at] != 0x08 || f[at + 1] != 0x00) return false;
    const size_t ip = at + 2;
    if (ip + 20 > f.size() || (f[ip] >> 4) != 4) return false;
    const size_t ihl = (f[ip] & 0xFu) * 4u;
    if (ihl < 20 || ip + ihl > f.size()) return false;
    *out = SecLayers{};
    out->Ip = ip;
    size_t next = ip + ihl;
    uint8_t protocol = f[ip + 9];
    if (protocol == kSecProtoAh) {
        if (next + 2 > f.size()) return false;
        // AH gives its length in 32-bit words less two, so 7 means (7 + 2) * 4 = 36 bytes.
        const size_t length = (f[next + 1] + 2u) * 4u;
        if (next + length > f.size()) return false;
        out->Security = next;
        out->SecurityLength = length;
        out->SecurityProtocol = protocol;
        protocol = f[next];
        next += length;
    } else if (protocol == kSecProtoEsp) {
        if (next + kSecEspHeader > f.size()) return false;
        out->Security = next;
        out->SecurityLength = kSecEspHeader;
        out->SecurityProtocol = protocol;
        // The next-header field of ESP sits in the trailer at the frame's end, so it isn't read
        // here.
        protocol = kSecProtoTcp;
        next += kSecEspHeader;
    }
    out->L4 = next;
    out->Protocol = protocol;
    return true;
}

// The device's integrity check value: 16 bytes derived from the protected bytes.
void SecFillIcv(uint8_t* icv, const uint8_t* data, size_t length) {
    // An FNV-1a hash over the data seeds the value, and mixing in each index then stretches it to
    // 16 bytes. Setting bit 0 keeps every byte nonzero.
    uint32_t hash = 0x811C9DC5u;
    for (size_t i = 0; i < length; ++i) hash = (hash ^ data[i]) * 0x01000193u;
    for (uint32_t i = 0; i < kSecIcvBytes; ++i) {
        hash = (hash ^ i) * 0x01000193u;
        icv[i] = static_cast<uint8_t>(hash >> 24 | 0x01);
    }
}

}  // namespace

void EmuTestDeviceModel::SecConfigure(const EmuFunctionDesc& d) {
    SaCount = static_cast<uint32_t>(d.GetNumber("ipsec_sas", 128, kSecMaxSaCount, 1));
    RscLimit = static_cast<uint32_t>(d.GetNumber("rsc_limit", kSecMaxRscLimit, kSecMaxRscLimit, 1));
    MacsecFlagDead = EmuReadFaultKnob(d, "macsec_flag_dead", {"dead"});
    IpsecFlagDead = EmuReadFaultKnob(d, "ipsec_flag_dead", {"dead"});
    IpsecCorrupt = EmuReadFaultKnob(d, "ipsec_corrupt", {"corrupt"});
    TsoBadSequence = EmuReadFaultKnob(d, "tso_bad_sequence", {"bad"});
    BcnTagPlain = EmuReadFaultKnob(d, "bcn_tag_plain", {"plain"});
    EtypeMisroute = EmuReadFaultKnob(d, "etype_misroute", {"misroute"});
    FcoeCrcSwap = EmuReadFaultKnob(d, "fcoe_crc_swap", {"swap"});
    FcoeMisroute = EmuReadFaultKnob(d, "fcoe_misroute", {"misroute"});
    SecPowerOn();
}

// Clears what software wrote and forgets open coalesced flows without closing them. SaCount,
// RscLimit and the fault knobs come from the function line and survive.
void EmuTestDeviceModel::SecPowerOn() {
    SegmentSize = 0;
    FcoeControl = 0;
    Throttle = 0;
    EtypeFilters.fill(0);
    CoalescedFlows.clear();
}

// Returns false and leaves value alone for an offset that isn't one of these registers. dword is a
// byte offset, hence the division by 4 for the filter index.
bool EmuTestDeviceModel::SecRead(uint32_t dword, uint32_t* value) {
    if (dword >= kEtypeFilters && dword < kEtypeFilters + 4 * kEtypeFilterCount) {
        *value = EtypeFilters[(dword - kEtypeFilters) / 4];
        return true;
    }
    switch (dword) {
        case kSegmentSize: *value = SegmentSize; return true;
        case kSaCount: *value = SaCount; return true;
        case kFcoeControl: *value = FcoeControl; return true;
        case kThrottle: *value = Throttle; return true;
        default: return false;
    }
}

bool EmuTestDeviceModel::SecWrite(uint32_t dword, uint32_t value) {
    if (dword >= kEtypeFilters && dword < kEtypeFilters + 4 * kEtypeFilterCount) {
        // Bit 31 and bits 0 to 21 are kept; the others read back as zero.
        EtypeFilters[(dword - kEtypeFilters) / 4] = value & 0x803FFFFFu;
        return true;
    }
    switch (dword) {
        case kSegmentSize: SegmentSize = value; return true;
        case kSaCount: return true;
        case kFcoeControl: FcoeControl = value & 0x3; return true;
        // Each nonzero write queues one closing of the flows that many microseconds ahead; writing
        // 0 queues none and doesn't cancel earlier ones.
        case kThrottle: {
            Throttle = value;
            if (value == 0) return true;
            std::weak_ptr<bool> alive = Alive_;
            // The widening to 64 bits comes before the multiplication: 5,000,000 microseconds are
            // 5,000,000,000 ns, too many for 32 bits. The weak pointer keeps the callback from
            // using a model that is gone by then.
            Host_.ScheduleAt(Host_.NowNanoseconds() + uint64_t{value} * 1000, [this, alive] {
                if (alive.lock()) SecCloseFlows();
            });
            return true;
        }
        default: return false;
    }
}

// Sends all segments but the last itself and leaves the last in frame; an IPsec frame that isn't
// cut stays in frame too. The layers are parsed once from the whole frame and their offsets are
// used on every segment.
void EmuTestDeviceModel::SecTransmit(std::vector<uint8_t>& frame, uint32_t queue) {
    FcoeTransmit(frame, queue);
    if ((OffloadMode & kSecModeIpsec) == 0) return;
    SecLayers layers;
    if (!SecParse(frame, &layers)) return;
    // Segments are cut, numbered and summed by the segmentation kit; the security header's counters
    // are counted up here and each segment gets its integrity check value below.
    std::vector<std::vector<uint8_t>> segments;
    if ((OffloadMode & kSecModeSegment) != 0 && layers.Protocol == kSecProtoTcp && SegmentSize != 0) {
        const bool bad_sequence = TsoBadSequence.Take() >= 0;
        segments = EmuSegmentTcp(frame, layers.Ip, layers.L4, SegmentSize, bad_sequence);
        const size_t n = segments.size();
        for (size_t i = 0; i < n; ++i) {
            std::vector<uint8_t>& segment = segments[i];
            // AH: sequence at +8, the 64-bit field at +12; ESP: sequence at +4, IV at +8.
            const size_t counter = layers.Security + (layers.SecurityProtocol == kSecProtoAh ? 8 : 4);
            // The first segment keeps the frame's counters and segment i gets them plus i:
            // sequence 100 cut in three goes out as 100, 101 and 102. This has to precede the
            // integrity value, which for AH covers the sequence number.
            if (layers.SecurityProtocol == kSecProtoAh || (layers.SecurityProtocol == kSecProtoEsp && n > 1)) {
                SecPutBe32(&segment[counter], SecBe32(&segment[counter]) + static_cast<uint32_t>(i));
                SecPutBe64(&segment[counter + 4], SecBe64(&segment[counter + 4]) + i);
            }
        }
        if (n != 0) {
            ++FramesSegmented;
            SegmentsSent += n;
        }
    }
    // The kit may give back nothing; the frame then goes on as its own only segment.
    if (segments.empty()) segments.push_back(frame);
    for (size_t i = 0; i < segments.size(); ++i) {
        std::vector<uint8_t>& segment = segments[i];
        // AH carries its value in the last 16 bytes of its header; software ESP ends the frame with it.
        size_t icv = 0;
        if (layers.SecurityProtocol == kSecProtoAh && layers.SecurityLength >= kSecIcvBytes + 12) {
            icv = layers.Security + layers.SecurityLength - kSecIcvBytes;
        } else if (layers.SecurityProtocol == kSecProtoEsp && (OffloadMode & kSecModeSegment) == 0 &&
                   segment.size() >= layers.L4 + kSecIcvBytes) {
            icv = segment.size() - kSecIcvBytes;
        }
        // The hash stops where the value begins, so the value's old bytes don't affect it. With a
        // 36-byte AH at 34 the value lies at 34 + 36 - 16 = 54, and bytes 14 to 53 are hashed.
        if (icv != 0) SecFillIcv(&segment[icv], &segment[layers.Ip], icv - layers.Ip);
        // Flips the byte ahead of the last 16 once the value is written, so the value isn't
        // recomputed to fit.
        if (layers.SecurityProtocol != 0 && segment.size() > kSecIcvBytes + layers.L4 && IpsecCorrupt.Take() >= 0) {
            segment[segment.size() - kSecIcvBytes - 1] ^= 0xFF;
        }
        if (i + 1 == segments.size()) break;
        // Read before the move below empties the segment.
        const auto size = static_cast<uint32_t>(segment.size());
        if (Wire_->Transmit(*Port, std::move(segment))) {
            ++Counters[kTxFrames];
            Counters[kTxBytes] += size;
        }
    }
    frame = std::move(segments.back());
}

}  // namespace emu

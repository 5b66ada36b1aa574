// The test device's congestion tags, EtherType filters, FCoE steering and FC trailer, and receive
// coalescing; the extended receive status of the security offloads (testmodel.h).
#include <algorithm>
#include <cstring>

#include "devices/emuchecksum.h"
#include "devices/test/testmodel.h"
#include "emuhost.h"
#include "emuwire.h"

namespace emu {
namespace {

// Alters FCoE and congestion-tagged frames on transmit, picks queues and extended status bits on
// receive, and merges consecutive TCP segments of a flow. SecCoalesce parks frames in
// CoalescedFlows until a gap, the segment limit or SecCloseFlows ends the flow; SecDeliverFlow
// then hands the merged frame to Receive. While it does so SecDelivering_ holds the segment count,
// which stops SecCoalesce from taking the frame again and gives SecReceiveWords its number. In the
// fault knobs, a Take() result of 0 or more means the fault applies to this use.
constexpr uint32_t kFcoeModeMacsec = 0x4000, kFcoeModeIpsec = 0x8000, kFcoeModeCoalesce = 0x20000,
                   kFcoeModeCongestion = 0x80000, kFcoeModeFcoe = 0x800000;
constexpr uint16_t kFcoeEtherType = 0x8906;
constexpr uint8_t kFcoeEof = 0x42;
constexpr uint32_t kFcoeFcHeader = 16;       // from the EtherType to the FC header
constexpr uint32_t kFcoeFcHeaderBytes = 24;  // the FC header
constexpr uint32_t kFcoeQueues = 8;
constexpr uint32_t kFcoeCrcStart = 32;  // the FC CRC covers the frame from here
constexpr uint32_t kFcoeFilterEnable = 0x80000000u;
constexpr uint8_t kFcoeTcpPush = 0x08;

// Offset of the frame's EtherType behind up to two VLAN tags; 0 when the frame is too short.
size_t FcoeEtherTypeAt(const std::vector<uint8_t>& f) {
    // Each 0x8100 tag moves the type 4 bytes on: 12 untagged, 16 behind one tag, 20 behind two. A
    // third tag is not skipped, so its own 0x8100 is then the type.
    size_t at = 12;
    for (int tags = 0; tags < 2 && at + 4 <= f.size() && f[at] == 0x81 && f[at + 1] == 0x00; ++tags) at += 4;
    // 0 can stand for failure because a real offset is at least 12.
    return at + 2 <= f.size() ? at : 0;
}

uint16_t FcoeEtherType(const std::vector<uint8_t>& f) {
    const size_t at = FcoeEtherTypeAt(f);
    // A short frame gives type 0, which FcoeEtypeFilter treats as no match.
    return at != 0 ? static_cast<uint16_t>(f[at] << 8 | f[at + 1]) : 0;
}

// The index of the first enabled EtherType filter taking the frame, -1 for none.
int FcoeEtypeFilter(const std::array<uint32_t, EmuTestDeviceModel::kEtypeFilterCount>& filters,
                    const std::vector<uint8_t>& f) {
    const uint16_t type = FcoeEtherType(f);
    if (type == 0) return -1;
    for (size_t i = 0; i < filters.size(); ++i) {
        // Bit 31 enables a filter and the low 16 bits hold its type. With duplicates the lowest
        // index wins, and that index is also what SecReceiveWords reports.
        if ((filters[i] & kFcoeFilterEnable) != 0 && (filters[i] & 0xFFFF) == type) return static_cast<int>(i);
    }
    return -1;
}

// The IPv4 and TCP offsets of an untunnelled TCP frame over IPv4; false for any other frame.
bool FcoeTcpLayers(const std::vector<uint8_t>& f, size_t* ip, size_t* tcp, size_t* payload) {
    const size_t at = FcoeEtherTypeAt(f);
    if (at == 0 || f[at] != 0x08 || f[at + 1] != 0x00) return false;
    *ip = at + 2;
    // The 20-byte check comes first so that the version and protocol bytes can be read; 6 is TCP.
    if (*ip + 20 > f.size() || (f[*ip] >> 4) != 4 || f[*ip + 9] != 6) return false;
    *tcp = *ip + (f[*ip] & 0xFu) * 4u;
    if (*tcp + 20 > f.size()) return false;
    *payload = *tcp + (f[*tcp + 12] >> 4) * 4u;
    // Rejects a TCP data offset below 20 bytes or beyond the frame. A payload offset equal to the
    // frame size passes and means a segment without data.
    return *payload >= *tcp + 20 && *payload <= f.size();
}

uint32_t FcoeBe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

}  // namespace

void EmuTestDeviceModel::FcoeTransmit(std::vector<uint8_t>& frame, uint32_t queue) {
    // Needs a complete Ethernet header, and room for 4 more bytes below the wire's limit;
    // otherwise the frame goes out untagged.
    if ((OffloadMode & kFcoeModeCongestion) != 0 && frame.size() >= 14 && frame.size() + 4 <= kEmuWireMaxFrame) {
        // The tag goes in front of the EtherType, behind one VLAN tag if there is one.
        const size_t at = frame[12] == 0x81 && frame[13] == 0x00 && frame.size() >= 18 ? 16 : 12;
        // The mark is normally the queue number with its bits inverted, so queue 3 gives 0xFC; the
        // BcnTagPlain fault sends 0x03 instead.
        const auto mark = static_cast<uint8_t>(BcnTagPlain.Take() >= 0 ? queue : queue ^ 0xFF);
        const uint8_t tag[4] = {0x88, 0x86, 0x00, mark};
        frame.insert(frame.begin() + static_cast<std::ptrdiff_t>(at), std::begin(tag), std::end(tag));
    }
    if ((OffloadMode & kFcoeModeFcoe) != 0 && FcoeEtherType(frame) == kFcoeEtherType && frame.size() > kFcoeCrcStart &&
        frame.size() + 8 <= kEmuWireMaxFrame) {
        // Computed before the trailer is appended, so the CRC does not cover the trailer itself.
        const uint32_t crc = EmuChecksumCrc32(frame, kFcoeCrcStart, frame.size());
        uint8_t trailer[8] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                              static_cast<uint8_t>(crc >> 8),  static_cast<uint8_t>(crc),
                              kFcoeEof,                        0,
                              0,                               0};
        // The fault reverses just the four CRC bytes; the end-of-frame byte and the padding stay
        // in place.
        if (FcoeCrcSwap.Take() >= 0) std::reverse(trailer, trailer + 4);
        frame.insert(frame.end(), std::begin(trailer), std::end(trailer));
    }
}

// EtherType filters take precedence over FCoE steering, and a frame that neither claims keeps the
// queue passed in.
uint32_t EmuTestDeviceModel::SecReceiveQueue(const std::vector<uint8_t>& frame, uint32_t queue) const {
    const int filter = FcoeEtypeFilter(EtypeFilters, frame);
    // Bits 16 to 21 of the filter hold the queue: 0x80038906 sends type 0x8906 to queue 3. The
    // misroute fault uses queue 0.
    if (filter >= 0) return EtypeMisroute.Take() >= 0 ? 0 : (EtypeFilters[static_cast<size_t>(filter)] >> 16) & 0x3F;
    const size_t at = FcoeEtherTypeAt(frame);
    // The whole FC header must be present before its fields are read; an untagged frame needs 12 +
    // 16 + 24 = 52 bytes.
    if ((FcoeControl & 1) != 0 && FcoeEtherType(frame) == kFcoeEtherType &&
        at + kFcoeFcHeader + kFcoeFcHeaderBytes <= frame.size()) {
        const uint8_t* fc = frame.data() + at + kFcoeFcHeader;
        const bool responder = (fc[9] & 0x80) != 0;  // F_CTL bit 23: exchange context
        const bool legacy = (FcoeControl & 2) != 0;
        // RX_ID is used only with control bit 1 set and a frame not sent by the responder; the
        // other cases use OX_ID.
        const uint8_t* id = legacy && !responder ? fc + 18 : fc + 16;  // RX_ID or OX_ID
        // The identifier is big-endian and reduced modulo the queue count: 0x0123 is 291, and 291
        // % 8 gives queue 3.
        return FcoeMisroute.Take() >= 0 ? 0 : static_cast<uint32_t>(id[0] << 8 | id[1]) % kFcoeQueues;
    }
    return queue;
}

// Bits are only ORed in, so the caller must pass words that already hold their other fields.
void EmuTestDeviceModel::SecReceiveWords(uint32_t* low_word, uint32_t* extended,
                                         const std::vector<uint8_t>& frame) const {
    if ((OffloadMode & kFcoeModeMacsec) != 0 && MacsecFlagDead.Take() < 0) *extended |= kRxMacsec;
    if ((OffloadMode & kFcoeModeIpsec) != 0 && IpsecFlagDead.Take() < 0) {
        const size_t at = FcoeEtherTypeAt(frame);
        // The IPv4 header starts at at + 2, so its protocol byte is at at + 11. 50 is ESP and 51
        // is AH.
        if (at != 0 && frame[at] == 0x08 && frame[at + 1] == 0x00 && at + 12 <= frame.size() &&
            (frame[at + 11] == 50 || frame[at + 11] == 51)) {
            *extended |= kRxIpsec;
        }
    }
    const int filter = FcoeEtypeFilter(EtypeFilters, frame);
    // Filter index 0 adds no bits, so in this field it looks the same as no match.
    if (filter >= 0) *extended |= static_cast<uint32_t>(filter) << kRxEtypeShift;
    // A frame delivered from a single segment carries no count; only a merged one does.
    if (SecDelivering_ > 1) *low_word |= (SecDelivering_ & 0xF) << kRscCountShift;
}

// True means the frame was taken over, held or already delivered as part of a flow; false leaves
// it to the caller.
bool EmuTestDeviceModel::SecCoalesce(const std::vector<uint8_t>& frame) {
    // SecDeliverFlow sends merged frames through Receive with SecDelivering_ set; without this
    // test they could be collected again.
    if (SecDelivering_ != 0 || (OffloadMode & kFcoeModeCoalesce) == 0) return false;
    size_t ip = 0, tcp = 0, payload = 0;
    if (!FcoeTcpLayers(frame, &ip, &tcp, &payload) || payload == frame.size()) return false;
    const uint32_t sequence = FcoeBe32(&frame[tcp + 4]);
    const auto length = static_cast<uint32_t>(frame.size() - payload);
    // A flow is its addresses and ports.
    auto same_flow = [&](const CoalescedFlow& flow) {
        // Compares both IPv4 addresses (8 bytes) and both ports (4 bytes) at the new frame's
        // offsets, hence the size check on the held frame first.
        return flow.Frame.size() >= tcp + 4 && std::memcmp(&flow.Frame[ip + 12], &frame[ip + 12], 8) == 0 &&
               std::memcmp(&flow.Frame[tcp], &frame[tcp], 4) == 0;
    };
    auto found = std::find_if(CoalescedFlows.begin(), CoalescedFlows.end(), same_flow);
    // Only a segment that starts exactly where the held data ends is appended; a gap or a repeat
    // takes the other branch.
    if (found != CoalescedFlows.end() && found->NextSequence == sequence) {
        CoalescedFlow& flow = *found;
        flow.Frame.insert(flow.Frame.end(), frame.begin() + static_cast<std::ptrdiff_t>(payload), frame.end());
        // The held headers now cover more data, so the IPv4 total length is rewritten. With IPv4
        // at 14 and 40 header bytes, two 100-byte payloads give 254 - 14 = 240.
        const auto total = static_cast<uint16_t>(flow.Frame.size() - ip);
        flow.Frame[ip + 2] = static_cast<uint8_t>(total >> 8);
        flow.Frame[ip + 3] = static_cast<uint8_t>(total);
        // A push flag on a later segment must survive the merge; the other flags stay those of the
        // first segment.
        flow.Frame[tcp + 13] = static_cast<uint8_t>(flow.Frame[tcp + 13] | (frame[tcp + 13] & kFcoeTcpPush));
        // Unsigned arithmetic wraps at 2^32 just as TCP sequence numbers do.
        flow.NextSequence = sequence + length;
        ++flow.Segments;
    } else {
        // The old flow is delivered before the new frame is held, which keeps the flow's data in
        // arrival order.
        if (found != CoalescedFlows.end()) {
            CoalescedFlow closed = std::move(*found);
            CoalescedFlows.erase(found);
            SecDeliverFlow(closed);
        }
        CoalescedFlows.push_back(CoalescedFlow{frame, sequence + length, 1});
        // push_back may reallocate the vector, so the iterator has to be taken again.
        found = CoalescedFlows.end() - 1;
    }
    // Also applies to a flow just opened: with a limit of 0 or 1 each accepted frame is delivered
    // at once.
    if (found->Segments >= RscLimit) {
        // Moved out and erased before delivery, so the list no longer holds the flow while Receive
        // runs.
        CoalescedFlow full = std::move(*found);
        CoalescedFlows.erase(found);
        SecDeliverFlow(full);
    }
    return true;
}

void EmuTestDeviceModel::SecCloseFlows() {
    // Delivery works on a local list, so the loop does not depend on CoalescedFlows while Receive
    // runs. The clear() is needed because a moved-from vector has no guaranteed content.
    std::vector<CoalescedFlow> flows = std::move(CoalescedFlows);
    CoalescedFlows.clear();
    for (CoalescedFlow& flow : flows) SecDeliverFlow(flow);
}

// The flow's frame goes through the receive path as one frame.
void EmuTestDeviceModel::SecDeliverFlow(CoalescedFlow& flow) {
    size_t ip = 0, tcp = 0, payload = 0;
    if (FcoeTcpLayers(flow.Frame, &ip, &tcp, &payload)) {
        // The IPv4 header checksum of the grown frame.
        const size_t ihl = (flow.Frame[ip] & 0xFu) * 4u;
        // The checksum field counts as zero in its own sum.
        flow.Frame[ip + 10] = flow.Frame[ip + 11] = 0;
        uint32_t sum = 0;
        for (size_t i = 0; i < ihl; i += 2) {
            sum += static_cast<uint32_t>(flow.Frame[ip + i] << 8 | flow.Frame[ip + i + 1]);
        }
        while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
        // The folded sum is stored complemented, high byte first; a raw sum of 0x2ABCD folds to
        // 0xABCF and is stored as 0x5430.
        flow.Frame[ip + 10] = static_cast<uint8_t>(~sum >> 8);
        flow.Frame[ip + 11] = static_cast<uint8_t>(~sum);
    }
    if (flow.Segments > 1) ++FramesCoalesced;
    // Must be set before Receive, and be at least 1, since 0 means that no delivery is running.
    SecDelivering_ = std::max<uint32_t>(flow.Segments, 1);
    // The frame's bytes are moved away here, so the flow must not be used afterwards.
    Receive(EmuWireFrame{std::move(flow.Frame), false});
    SecDelivering_ = 0;
}

}  // namespace emu

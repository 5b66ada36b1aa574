/*
 * Computes Internet checksums and CRCs over byte vectors and writes them into network frames. A
 * transmit descriptor's offload bits become header offsets and a checksum kind, which drive one
 * common insertion routine; TCP segmentation builds its frames and passes each through the same
 * routine. Sums are kept in 32 bits and folded to 16 only at the end, which lets the pseudo header
 * go in as a starting value. No state outlives a call.
 */
#include "devices/emuchecksum.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace emu {

namespace {

constexpr uint32_t kChecksumProtoTcp = 6, kChecksumProtoUdp = 17;
// TCP flags a segmented frame carries on its last segment only.
constexpr uint8_t kChecksumTcpLastFlags = 0x0A;

// A field that does not lie wholly inside the buffer reads as 0.
uint32_t ChecksumBe16(const std::vector<uint8_t>& b, size_t at) {
    return at + 2 <= b.size() ? static_cast<uint32_t>(b[at] << 8 | b[at + 1]) : 0;
}

}  // namespace

// Only full pairs are bounds-checked; an odd last byte is read directly, so `to` must not exceed
// the buffer size. Bytes 0x12, 0x34, 0x56 give 0x1234 + 0x5600 = 0x6834.
uint32_t EmuChecksumSum(const std::vector<uint8_t>& b, size_t from, size_t to, uint32_t sum) {
    for (size_t i = from; i < to; i += 2) sum += i + 1 < to ? ChecksumBe16(b, i) : uint32_t{b[i]} << 8;
    return sum;
}

// Adding the carry can carry again, hence the loop: 0x1FFFF becomes 0x10000, then 1, and the
// answer is 0xFFFE.
uint16_t EmuChecksumFold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

uint32_t EmuChecksumCrc32(const std::vector<uint8_t>& b, size_t from, size_t to) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = from; i < to && i < b.size(); ++i) {
        crc ^= b[i];
        // The subtraction gives a mask of all ones when the low bit is set and zero otherwise, so
        // the polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// The frame itself is not cleared at `zero_at`. Unlike in EmuChecksumCrc32, the buffer size does
// not bound the loop, so the caller must keep `to` within it.
uint32_t EmuChecksumCrc32c(const std::vector<uint8_t>& b, size_t from, size_t to, size_t zero_at) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = from; i < to; ++i) {
        crc ^= (i >= zero_at && i < zero_at + 4) ? 0 : b[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
    }
    return ~crc;
}

void EmuInsertTxChecksums(std::vector<uint8_t>& frame, uint64_t quadword1) {
    const uint32_t iipt = static_cast<uint32_t>(quadword1 >> 9) & 3;
    const uint32_t l4t = static_cast<uint32_t>(quadword1 >> 12) & 3;
    if (iipt == 0 && l4t == 0) return;
    // Length fields of 7 and 5 give ip = 14 and l4 = 14 + 20 = 34.
    const size_t ip = static_cast<size_t>((quadword1 >> 16) & 0x7F) * 2;
    const size_t l4 = ip + static_cast<size_t>((quadword1 >> 23) & 0x7F) * 4;
    // The cast relies on the order of EmuL4Checksum matching the field's values 0 to 3.
    EmuInsertChecksums(frame, ip, l4, iipt == 3, static_cast<EmuL4Checksum>(l4t));
}

void EmuInsertChecksums(std::vector<uint8_t>& frame, size_t ip, size_t l4, bool ipv4, EmuL4Checksum kind) {
    if (ip < 14 || l4 <= ip || frame.size() < l4) return;
    const bool v4 = (frame[ip] >> 4) == 4;
    if (ipv4 && v4 && ip + 12 <= l4) {
        // The field lies in the range summed, so it has to be zero first.
        frame[ip + 10] = frame[ip + 11] = 0;
        const uint16_t sum = EmuChecksumFold(EmuChecksumSum(frame, ip, l4, 0));
        frame[ip + 10] = static_cast<uint8_t>(sum >> 8);
        frame[ip + 11] = static_cast<uint8_t>(sum);
    }
    // Where the L4 part ends: the IP header's length field, bounded by the frame.
    const size_t end = v4 && frame.size() >= ip + 4 ? std::min(frame.size(), ip + ChecksumBe16(frame, ip + 2))
                       : frame.size() >= ip + 6     ? std::min(frame.size(), l4 + ChecksumBe16(frame, ip + 4))
                                                    : frame.size();
    if (kind == EmuL4Checksum::Sctp) {
        if (end < l4 + 12) return;
        const uint32_t crc = EmuChecksumCrc32c(frame, l4, end, l4 + 8);
        // The CRC is stored low byte first, unlike the 16-bit checksums.
        for (int k = 0; k < 4; ++k) frame[l4 + 8 + k] = static_cast<uint8_t>(crc >> (8 * k));
        return;
    }
    if (kind != EmuL4Checksum::Tcp && kind != EmuL4Checksum::Udp) return;
    const bool tcp = kind == EmuL4Checksum::Tcp;
    if (v4 && frame.size() < ip + 20) return;  // the pseudo header's addresses
    const size_t at = l4 + (tcp ? 16 : 6);
    if (end < at + 2 || end <= l4) return;
    // The pseudo header: addresses, protocol and L4 length.
    uint32_t sum =
        v4 ? EmuChecksumSum(frame, ip + 12, ip + 20, 0) : EmuChecksumSum(frame, ip + 8, std::min(end, ip + 40), 0);
    // `end` follows the IP length, so padding stays out of the sum: a 60-byte frame with ip = 14,
    // l4 = 34 and total length 40 ends at 54 and adds 20 here.
    sum += (tcp ? kChecksumProtoTcp : kChecksumProtoUdp) + static_cast<uint32_t>(end - l4);
    frame[at] = frame[at + 1] = 0;
    uint16_t value = EmuChecksumFold(EmuChecksumSum(frame, l4, end, sum));
    // A UDP checksum of zero on the wire means none was computed, so a computed zero is sent as
    // its ones'-complement equal.
    if (!tcp && value == 0) value = 0xFFFF;
    frame[at] = static_cast<uint8_t>(value >> 8);
    frame[at + 1] = static_cast<uint8_t>(value);
}

std::vector<std::vector<uint8_t>> EmuSegmentTcp(const std::vector<uint8_t>& frame, size_t ip, size_t tcp, size_t mss,
                                                bool wrong_sequence) {
    std::vector<std::vector<uint8_t>> segments;
    if (mss == 0 || ip + 20 > tcp || tcp + 20 > frame.size()) return segments;
    const size_t h = tcp + static_cast<size_t>(frame[tcp + 12] >> 4) * 4;
    if (h < tcp + 20 || h >= frame.size()) return segments;
    const size_t payload = frame.size() - h;
    // Rounds up: 3000 payload bytes at an mss of 1460 make 3 segments, the last of 3000 - 2920 =
    // 80 bytes.
    const size_t n = (payload + mss - 1) / mss;
    const uint32_t sequence = static_cast<uint32_t>(ChecksumBe16(frame, tcp + 4) << 16 | ChecksumBe16(frame, tcp + 6));
    const uint32_t identification = ChecksumBe16(frame, ip + 4);
    const uint8_t flags = frame[tcp + 13];
    for (size_t i = 0; i < n; ++i) {
        const size_t size = i + 1 < n ? mss : payload - (n - 1) * mss;
        std::vector<uint8_t> segment(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(h));
        const auto from = frame.begin() + static_cast<std::ptrdiff_t>(h + i * mss);
        segment.insert(segment.end(), from, from + static_cast<std::ptrdiff_t>(size));
        const uint32_t own_sequence =
            sequence + static_cast<uint32_t>(i * mss) + (wrong_sequence && i != 0 ? 1 : 0);
        for (int k = 0; k < 4; ++k) segment[tcp + 4 + k] = static_cast<uint8_t>(own_sequence >> (24 - 8 * k));
        uint8_t own = flags;
        if ((flags & kChecksumTcpLastFlags) != 0) {
            if (i == 0) own = static_cast<uint8_t>(own & ~kChecksumTcpLastFlags);
            if (i + 1 == n) own = static_cast<uint8_t>(own | (flags & kChecksumTcpLastFlags));
        }
        segment[tcp + 13] = own;
        // Both headers and this piece: h = 54, ip = 14 and size = 1460 give 1500.
        const size_t total = h - ip + size;
        segment[ip + 2] = static_cast<uint8_t>(total >> 8);
        segment[ip + 3] = static_cast<uint8_t>(total);
        const uint32_t id = identification + static_cast<uint32_t>(i);
        segment[ip + 4] = static_cast<uint8_t>(id >> 8);
        segment[ip + 5] = static_cast<uint8_t>(id);
        // Must follow the header edits: the sum covers the new sequence number, and the new total
        // length decides where the segment ends. The second call fills only the IPv4 header
        // checksum, over the length that header states.
        EmuInsertChecksums(segment, ip, tcp, false, EmuL4Checksum::Tcp);
        EmuInsertChecksums(segment, ip, ip + static_cast<size_t>(segment[ip] & 0xFu) * 4, true, EmuL4Checksum::None);
        segments.push_back(std::move(segment));
    }
    return segments;
}

}  // namespace emu

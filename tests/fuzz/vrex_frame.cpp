// The received-frame parsers on arbitrary bytes, as they come off the wire: the frame is copied into a
// heap block of exactly its length, so AddressSanitizer sees any read past what was received.
//
// Input: one byte of settings, then the frame.
//   settings  bits 0-1: the layer-4 type handed to the NFS check (0 none, 1 TCP, 2 UDP, 3 SCTP);
//             bit 2: the IP-version check reads the host-order rule
#include <algorithm>
#include <cstring>
#include <memory>

#include "fuzz/fuzz.h"
#include "vrexpacket.h"

int FuzzTarget_vrex_frame(const uint8_t* data, size_t size);

namespace {

constexpr size_t kMaxFrame = 16384;
// The fixed-size readers (L2 classification, the command check) read at most this many bytes,
// whatever the frame.
constexpr size_t kFixedWindow = 64;

}  // namespace

int FuzzTarget_vrex_frame(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t settings = data[0];
    const uint32_t length = static_cast<uint32_t>(std::min(size - 1, kMaxFrame));
    std::unique_ptr<uint8_t[]> frame(new uint8_t[length == 0 ? 1 : length]);
    if (length != 0) std::memcpy(frame.get(), data + 1, length);

    uint64_t signature = 0;
    const uint32_t payload = _VrexParseReceivedFrame(frame.get(), length, &signature);
    FUZZ_CHECK(payload <= length);

    uint32_t l3_offset = 0, next_protocol = 0, l4_offset = 0, l3_length = 0, l2_type = 0, l3_type = 0;
    _VrexParseL2Header(frame.get(), length, &l3_offset, &next_protocol, &l4_offset, &l3_length, &l2_type, &l3_type);
    uint32_t l4_type = 0;
    _VrexParseIpv4Frame(frame.get(), length, &l4_type, &signature);
    _VrexParseIpv6Frame(frame.get(), length, &l4_type, &signature);

    // Offsets taken from the frame itself, as a caller would after the L2 parse.
    uint32_t nfs_type = 0;
    const uint32_t nfs = _VrexDetectNfsBody(frame.get(), length, l4_offset, settings & 3, &nfs_type);
    (void)nfs;
    _VrexGetSctpChunksLength(frame.get(), length, l4_offset);

    // The fixed-size readers get a zero-padded window.
    uint8_t window[kFixedWindow] = {};
    std::memcpy(window, frame.get(), std::min<size_t>(length, kFixedWindow));
    uint32_t type = 0;
    _VrexClassifyL2Header(window, &type);
    _VrexClassifyL2HeaderShort(window, &type);
    const uint32_t version = _VrexGetIpVersion(frame.get(), length, (settings & 4) != 0 ? 1 : 0);
    FUZZ_CHECK(version == 0 || version == 4 || version == 6);
    _VrexGetCommandFromFrame(window);
    return 0;
}

TARN_FUZZ_TARGET(vrex_frame)

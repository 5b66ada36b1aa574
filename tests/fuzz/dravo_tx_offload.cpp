// The emulated 10G adapter's transmit offloads on arbitrary packets and descriptors: segmentation,
// checksums (tunnelled or not), the FC CRC, congestion-tag and VLAN insertion by a context descriptor
// whose header and tunnel lengths and MSS may point anywhere. The frame is a heap block of exactly its
// length, so AddressSanitizer sees any access past it; every frame that leaves holds at most the
// headers, one MSS of payload and two tags, and an FCoE frame (context dword 2 bit 15) that came
// without its trailer gains the 8-byte one (FC CRC and end of frame). The congestion tag is on when
// the context's dword 1 has bit 8 (its flow: the context's dword 1 low byte).
//
// Input: the context descriptor (16 bytes), the data descriptor's dwords 2 and 3 (8 bytes), the frame.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "devices/dravo/dravodata.h"
#include "fuzz/fuzz.h"

int FuzzTarget_dravo_tx_offload(const uint8_t* data, size_t size);

namespace {

constexpr size_t kTxOffloadFuzzHead = 24;
constexpr size_t kTxOffloadFuzzMaxFrame = 16384;
constexpr size_t kTxOffloadFuzzTags = 8, kTxOffloadFuzzFcTrailer = 8;
constexpr uint32_t kTxOffloadFuzzContextFcoe = 1u << 15;

}  // namespace

int FuzzTarget_dravo_tx_offload(const uint8_t* data, size_t size) {
    if (size < kTxOffloadFuzzHead) return 0;
    std::array<uint32_t, 4> context{};
    std::memcpy(context.data(), data, 16);
    uint32_t command = 0, options = 0;
    std::memcpy(&command, data + 16, 4);
    std::memcpy(&options, data + 20, 4);
    std::vector<uint8_t> frame(data + kTxOffloadFuzzHead,
                               data + kTxOffloadFuzzHead + std::min(size - kTxOffloadFuzzHead, kTxOffloadFuzzMaxFrame));
    frame.shrink_to_fit();
    const size_t length = frame.size();
    const uint32_t congestion_tag = (context[1] & 0x100) != 0 ? 0x88860000u | (context[1] & 0xFF) : 0;
    const std::vector<std::vector<uint8_t>> frames =
        emu::DravoDataTxOffload(context, std::move(frame), command, options, congestion_tag);
    FUZZ_CHECK(!frames.empty());
    const size_t trailer = (context[2] & kTxOffloadFuzzContextFcoe) != 0 ? kTxOffloadFuzzFcTrailer : 0;
    for (const std::vector<uint8_t>& each : frames) FUZZ_CHECK(each.size() <= length + kTxOffloadFuzzTags + trailer);
    return 0;
}

TARN_FUZZ_TARGET(dravo_tx_offload)

// What the emulated adapters' receive steering reads of a frame, on arbitrary bytes: the tags, the
// IP header, the addresses and the ports lie wholly inside the frame, and the RSS hash of what was
// read needs no byte past it. The frame is a heap block of exactly its length, so AddressSanitizer
// sees any read past it.
//
// Input: the frame.
#include <algorithm>
#include <array>
#include <vector>

#include "devices/emusteer.h"
#include "fuzz/fuzz.h"

int FuzzTarget_dravo_steer_frame(const uint8_t* data, size_t size);

namespace {

constexpr size_t kSteerFuzzMaxFrame = 16384;

bool Inside(const std::vector<uint8_t>& frame, const uint8_t* p, size_t length) {
    return p >= frame.data() && p + length <= frame.data() + frame.size();
}

}  // namespace

int FuzzTarget_dravo_steer_frame(const uint8_t* data, size_t size) {
    std::vector<uint8_t> frame(data, data + std::min(size, kSteerFuzzMaxFrame));
    frame.shrink_to_fit();
    const emu::EmuSteerFrame parsed = emu::EmuSteerParse(frame);
    FUZZ_CHECK(!(parsed.Ipv4 && parsed.Ipv6));
    const size_t address = parsed.Ipv4 ? 4 : 16;
    if (parsed.Ipv4 || parsed.Ipv6) {
        FUZZ_CHECK(Inside(frame, parsed.Source, address) && Inside(frame, parsed.Destination, address));
    }
    FUZZ_CHECK(!parsed.HasPorts || Inside(frame, parsed.Ports, 4));
    std::array<uint8_t, 40> key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x6D + 13 * i);
    uint32_t hash = 0, type = 0;
    const bool hashed = emu::EmuSteerRssHash(parsed, key.data(), key.size(), true, &hash, &type);
    FUZZ_CHECK(hashed == (parsed.Ipv4 || parsed.Ipv6));
    FUZZ_CHECK(!hashed || type == 1 || type == 2 || type == 3 || type == 5);
    return 0;
}

TARN_FUZZ_TARGET(dravo_steer_frame)

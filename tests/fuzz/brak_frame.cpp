// What the emulated 40G port reads from the frames it carries, on arbitrary bytes: the transmit
// side's checksum insertion under any descriptor command, the receive side's packet type,
// checksum checks and tunnel reading, and the switch's lookup of the VF VSI a frame is addressed to. The frame is a heap block of exactly its length, so
// AddressSanitizer sees any read past it.
//
// Input: 8 bytes of the data descriptor's qword 1 (little-endian), 2 bytes of a UDP tunnel port, then
// the frame.
#include <algorithm>
#include <array>
#include <vector>

#include "devices/brak/brakfilter.h"
#include "devices/brak/brakvf.h"
#include "devices/emuchecksum.h"
#include "fuzz/fuzz.h"

int FuzzTarget_brak_frame(const uint8_t* data, size_t size);

namespace {

constexpr size_t kFrameFuzzHeader = 10;
constexpr size_t kFrameFuzzMaxFrame = 16384;

}  // namespace

int FuzzTarget_brak_frame(const uint8_t* data, size_t size) {
    if (size < kFrameFuzzHeader) return 0;
    uint64_t command = 0;
    for (int i = 7; i >= 0; --i) command = command << 8 | data[i];
    const uint16_t port = static_cast<uint16_t>(data[8] | data[9] << 8);
    const size_t length = std::min(size - kFrameFuzzHeader, kFrameFuzzMaxFrame);
    std::vector<uint8_t> frame(data + kFrameFuzzHeader, data + kFrameFuzzHeader + length);
    frame.shrink_to_fit();
    emu::EmuInsertTxChecksums(frame, command);
    FUZZ_CHECK(frame.size() == length);
    const emu::EmuBrakFrameLook look = emu::BrakFilterLook(frame, port);
    FUZZ_CHECK(!look.Tunnel || look.Inner + 14 <= frame.size());
    FUZZ_CHECK(look.ErrorBits == 0 || frame.size() >= 34);
    // A VF VSI holding the frame's own destination, its VLAN word and flags taken from the command.
    emu::EmuBrakVfState vf;
    std::array<uint8_t, 16> element{};
    std::copy_n(frame.begin(), std::min<size_t>(6, frame.size()), element.begin());
    for (int i = 0; i < 4; ++i) element[6 + i] = static_cast<uint8_t>(command >> (8 * i));
    element[10] = 7;
    vf.Vsis[0x400].Elements.push_back(element);
    const std::vector<uint16_t> queues = emu::BrakVfSwitchQueues(vf, frame);
    FUZZ_CHECK(queues.empty() || (queues.size() == 1 && queues[0] == 7 && frame.size() >= 14));
    return 0;
}

TARN_FUZZ_TARGET(brak_frame)

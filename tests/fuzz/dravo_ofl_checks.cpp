// The 10G queue and offload tests' checks of what the adapter answered: the NFS and IPv4 bits of a
// receive descriptor, the SCTP verdict over a descriptor and a received frame, and the FC CRC's place
// in a received FCoE frame. Whatever the descriptor, lengths and offsets say, nothing is read past the
// received buffer (the sanitizers watch), a passing SCTP CRC check found the checksum inside the
// buffer, and a matching FC CRC lies inside the received frame and the buffer.
//
// Input: the 16-byte descriptor, a flags byte (bit 0 the transmit CRC offload, bit 1 the pass), the
// SCTP header's offset, the expected CRC, the received length and the FC CRC's offset (4 bytes each,
// little-endian), then the received buffer's bytes (at most 16 KB).
#include <cstring>
#include <vector>

#include "../../adapters/module3/dravo_d_ofl.h"
#include "fuzz/devicerun.h"

int FuzzTarget_dravo_ofl_checks(const uint8_t* data, size_t size);

namespace {

constexpr size_t kOflFuzzHeader = 16 + 1 + 4 * 4;
constexpr size_t kOflFuzzMaxInput = kOflFuzzHeader + 16384;

uint32_t OflFuzzLe32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

int FuzzTarget_dravo_ofl_checks(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size, kOflFuzzMaxInput);
    uint8_t descriptor[dravoofl::kDescriptorBytes];
    for (uint8_t& byte : descriptor) byte = input.Byte();
    const uint8_t flags = input.Byte();
    const uint32_t start = input.Dword();
    const uint32_t expected = input.Dword();
    const uint32_t received = input.Dword();
    const uint32_t at = input.Dword();
    std::vector<uint8_t> buffer;
    while (input.More()) buffer.push_back(input.Byte());
    // An exact-size copy: a read past its end is a read past the received bytes.
    const auto bytes = static_cast<uint32_t>(buffer.size());
    const uint8_t* frame = buffer.empty() ? nullptr : buffer.data();

    (void)dravoofl::NfsBit(descriptor);
    uint8_t good = 2;
    if (dravoofl::Ipv4Checked(descriptor, &good)) FUZZ_CHECK(good == 0 || good == 1);

    const bool tx_crc = (flags & 1) != 0;
    uint32_t checksum = 0;
    const dravoofl::SctpVerdict verdict =
        dravoofl::CheckSctp(OflFuzzLe32(descriptor), OflFuzzLe32(descriptor + 8), tx_crc, start, frame, bytes,
                            expected, static_cast<uint8_t>(flags >> 1 & 1), &checksum);
    if (tx_crc && verdict == dravoofl::SctpVerdict::Pass) {
        FUZZ_CHECK(uint64_t{start} + 12 <= bytes);
        FUZZ_CHECK(checksum == expected);
    }

    if (dravoofl::FcCrcMatches(frame, received, bytes, at, expected)) {
        FUZZ_CHECK(uint64_t{at} + 4 <= received && uint64_t{at} + 4 <= bytes);
    }
    return 0;
}

TARN_FUZZ_TARGET(dravo_ofl_checks)

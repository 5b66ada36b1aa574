// The emulated gigabit adapter's receive checksum verdicts on arbitrary frames: the headers are read
// only inside the frame (a heap block of exactly its length, so AddressSanitizer sees any read past
// it), the status bits are those of the checks made and an error is only reported for a check made.
//
// Input: one byte of RXCSUM bits (bit 0 IP, bit 1 TCP/UDP, bit 2 SCTP), then the frame.
#include <algorithm>
#include <vector>

#include "devices/tamb/tambofltest.h"
#include "fuzz/fuzz.h"

int FuzzTarget_tamb_rx_checksum(const uint8_t* data, size_t size);

namespace {

constexpr size_t kTambRxChecksumFuzzMaxFrame = 2048;

}  // namespace

int FuzzTarget_tamb_rx_checksum(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint32_t rxcsum = 0;
    if ((data[0] & 1) != 0) rxcsum |= 1u << 8;
    if ((data[0] & 2) != 0) rxcsum |= 1u << 9;
    if ((data[0] & 4) != 0) rxcsum |= 1u << 11;
    std::vector<uint8_t> frame(data + 1, data + 1 + std::min(size - 1, kTambRxChecksumFuzzMaxFrame));
    frame.shrink_to_fit();
    uint8_t checked = 0xFF, wrong = 0xFF;
    emu::TambOflTestVerdictsOf(frame, rxcsum, checked, wrong);
    FUZZ_CHECK((checked & ~0x60) == 0);
    FUZZ_CHECK((wrong & ~checked) == 0);
    FUZZ_CHECK(rxcsum != 0 || checked == 0);
    return 0;
}

TARN_FUZZ_TARGET(tamb_rx_checksum)

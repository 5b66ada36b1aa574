// The PTP-header finder of the timesync tests on arbitrary received bytes: the frame is copied into a
// heap block of exactly its length, so AddressSanitizer sees any read past what was received.
#include <algorithm>
#include <cstring>
#include <memory>

#include "fuzz/fuzz.h"
#include "vrexengine_i.h"

int FuzzTarget_vrex_ptp(const uint8_t* data, size_t size);

namespace {

constexpr size_t kPtpFuzzMaxFrame = 16384;
constexpr uint32_t kPtpFuzzHeaderBytes = 34;

}  // namespace

int FuzzTarget_vrex_ptp(const uint8_t* data, size_t size) {
    const uint32_t length = static_cast<uint32_t>(std::min(size, kPtpFuzzMaxFrame));
    std::unique_ptr<uint8_t[]> frame(new uint8_t[length == 0 ? 1 : length]);
    if (length != 0) std::memcpy(frame.get(), data, length);
    const uint32_t offset = _VrexFindPtpHeader(frame.get(), length);
    FUZZ_CHECK(offset == 0 || (offset <= length && length - offset >= kPtpFuzzHeaderBytes));
    return 0;
}

TARN_FUZZ_TARGET(vrex_ptp)

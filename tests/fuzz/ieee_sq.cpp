// The serial-link signal-quality decoder over measurement bytes from the input: the level keeps 14
// bits, a zero amplitude code or level gives no figure, any other pair gives a finite figure inside
// the range the 7-bit code and the 14-bit level allow, and the library's logarithm of a finite
// positive normal number stays close to the true one.
//
// Input: the amplitude byte, the level's low and high bytes, then a double (8 bytes, little-endian)
// for the logarithm.
#include <cmath>
#include <cstring>

#include "fuzz/devicerun.h"
#include "ieee.h"

int FuzzTarget_ieee_sq(const uint8_t* data, size_t size);

namespace {

constexpr size_t kIeeeSqFuzzMaxInput = 11;

}  // namespace

int FuzzTarget_ieee_sq(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size, kIeeeSqFuzzMaxInput);
    const uint8_t amplitude = input.Byte();
    const uint8_t low = input.Byte();
    const uint8_t high = input.Byte();
    uint64_t bits = input.Dword();
    bits |= static_cast<uint64_t>(input.Dword()) << 32;
    double x = 0;
    std::memcpy(&x, &bits, sizeof(x));

    const uint32_t level = IeeeSignalLevelFromBytes(low, high);
    FUZZ_CHECK(level <= 0x3FFF);
    double decibels = 12345;
    const bool measured = IeeeSignalQualityFromCodes(amplitude, level, &decibels);
    FUZZ_CHECK(measured == ((amplitude & 0x7F) != 0 && level != 0));
    if (measured) {
        const double expected = 10 * std::log10(4.0 * (amplitude & 0x7F) * (amplitude & 0x7F) / level);
        FUZZ_CHECK(std::isfinite(decibels));
        FUZZ_CHECK(std::fabs(decibels - expected) < 1e-6);
    } else {
        FUZZ_CHECK(decibels == 12345);
    }

    const double logarithm = IeeeLog10(x);
    if (!(x > 0)) FUZZ_CHECK(logarithm == -1e308);
    // Subnormal numbers carry too few bits for the reduction's products to stay exact.
    if (std::isnormal(x) && x > 0) FUZZ_CHECK(std::fabs(logarithm - std::log10(x)) < 1e-6);
    if (x > 0 && std::isfinite(x)) FUZZ_CHECK(std::isfinite(logarithm));
    return 0;
}

TARN_FUZZ_TARGET(ieee_sq)

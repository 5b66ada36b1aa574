// The serial-link signal-quality figure of the 10G family: the receiver's analog measurement block
// gives a 14-bit level and a 7-bit amplitude code, turned into a ratio in dB. The logarithm is the
// library's own: range reduction by powers of e, then the midpoint rule for the integral of 1/t.
#include <cstdint>

#include "ieee.h"

namespace {

constexpr uint32_t kSqLinkModeSfi = 16;
constexpr uint32_t kSqLinkModeXfi = 18;
constexpr const char* kSqLinkModeSfiName = "SFI 10gb Serial No Backplane AN";
constexpr const char* kSqLinkModeXfiName = "XFI 10gb Serial No Backplane AN";
constexpr uint32_t kSqLinksRegister = 0x42A4;
constexpr uint32_t kSqLinksSerial10G = 0x1000;

// The measurement sequence: (block, register, value) in order, the wait, the result bytes and the
// two registers put back afterwards.
struct SqAnalogWrite {
    uint32_t block;
    uint32_t reg;
    uint8_t value;
};
// Order matters: block 1 register 0x42 is written twice, first 0x89 and last 0xA9, which differ
// only in bit 5, so the entries can't be sorted or merged by register.
constexpr SqAnalogWrite kSqMeasureWrites[] = {
    {4, 0x80, 0xF0}, {4, 0x82, 0x18}, {1, 0x42, 0x89}, {1, 0x75, 0x10},
    {1, 0x53, 0x11}, {1, 0x74, 0x05}, {1, 0x42, 0xA9},
};
constexpr SqAnalogWrite kSqRestoreWrites[] = {{1, 0x53, 0x10}, {1, 0x42, 0x00}};
constexpr uint32_t kSqMeasureMs = 4000;
constexpr uint32_t kSqBlock = 1;
constexpr uint32_t kSqLevelLow = 0x5E;
constexpr uint32_t kSqLevelHigh = 0x5F;
constexpr uint32_t kSqAmplitude = 0x86;
constexpr uint8_t kSqAmplitudeMask = 0x7F;
constexpr uint8_t kSqLevelHighMask = 0x3F;

constexpr double kSqE = 2.718281828459045;
constexpr double kSqInverseE = 0.36787944117144233;
// Enough for every finite double: the natural logarithm of the largest is about 710 and of the
// smallest subnormal about -745, and each step moves it by 1.
constexpr uint32_t kSqReductionSteps = 800;
// Must stay even, because the integration loop takes two midpoints per pass.
constexpr uint32_t kSqIntegralSteps = 100000;
constexpr double kSqNoLogarithm = -1e308;
constexpr double kSqNoIntegral = -1e37;

void SqWrite(KOP_ADAPTER_HANDLE handle, const SqAnalogWrite& write) {
    KopWriteAnalogReg8Ex(handle, write.block, write.reg, write.value);
}

}  // namespace

// Sums 1/t at the middle of equal slices between 1 and x. For x below 1 the slice width h is
// negative, which gives the negative logarithm without a separate case. The negated comparison
// also turns away NaN.
double IeeeLogIntegral(double x) {
    if (!(x > 0)) return kSqNoIntegral;
    const double h = (x - 1) / kSqIntegralSteps;
    double m = 1 + 0.5 * h;
    double sum = 0;
    for (uint32_t i = 0; i < kSqIntegralSteps; i += 2) {
        sum += (1 / m) * h;
        m += h;
        sum += (1 / m) * h;
        m += h;
    }
    return sum;
}

// Scales x into 1/e to e, where the fixed slice count stays accurate, and counts the powers of e
// taken out in n. For 10, two divisions leave about 1.353 with n = 2, and 2 + 0.3026 gives 2.3026.
double IeeeNaturalLog(double x) {
    if (!(x > 0)) return kSqNoLogarithm;
    int32_t n = 0;
    for (uint32_t step = 0; step < kSqReductionSteps; ++step) {
        if (x < kSqInverseE) {
            x *= kSqE;
            --n;
        } else if (x > kSqE) {
            x /= kSqE;
            ++n;
        } else {
            break;
        }
    }
    return n + IeeeLogIntegral(x);
}

double IeeeLog10(double x) {
    if (!(x > 0)) return kSqNoLogarithm;
    return IeeeNaturalLog(x) / IeeeNaturalLog(10);
}

// The top two bits of the high byte are dropped: low 0x34 and high 0xD2 give 0x1234.
uint32_t IeeeSignalLevelFromBytes(uint8_t low, uint8_t high) {
    return static_cast<uint32_t>(high & kSqLevelHighMask) << 8 | low;
}

// Computes 10 log10((5d)^2 / level / 6.25). An amplitude byte of 0x50 with level 1024 gives 400^2
// / 1024 / 6.25 = 25, about 13.98 dB. A zero code or level returns false and leaves the output
// untouched, which keeps zero out of the division and the logarithm.
bool IeeeSignalQualityFromCodes(uint8_t amplitude_byte, uint32_t level, double* decibels) {
    const uint8_t d = amplitude_byte & kSqAmplitudeMask;
    if (d == 0 || level == 0 || decibels == nullptr) return false;
    const double a = d * 5.0;
    double x = a * a;
    x = x / level;
    x = x / 6.25;
    *decibels = 10 * IeeeLog10(x);
    return true;
}

// Blocks the caller for the four-second wait. Both bytes are read before the restore writes change
// registers 0x53 and 0x42 again.
void IeeeReadSerialSignalLevel(VREX_ADAPTER_NODE* node, uint32_t* level) {
    if (node == nullptr || level == nullptr) return;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    for (const SqAnalogWrite& write : kSqMeasureWrites) SqWrite(handle, write);
    KopDelayMilliseconds(kSqMeasureMs);
    uint8_t low = 0;
    uint8_t high = 0;
    KopReadAnalogReg8Ex(handle, kSqBlock, kSqLevelLow, &low);
    KopReadAnalogReg8Ex(handle, kSqBlock, kSqLevelHigh, &high);
    *level = IeeeSignalLevelFromBytes(low, high);
    for (const SqAnalogWrite& write : kSqRestoreWrites) SqWrite(handle, write);
}

uint32_t IeeeGetSerialLinkQuality(VREX_ADAPTER_NODE* node, double* decibels) {
    if (node == nullptr || decibels == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    const uint32_t mode = KopGetLinkMode(handle);
    KOP_LINK_STATE state{};
    state.Size = sizeof(state);
    KopGetLinkState(handle, &state);
    uint32_t links = 0;
    const uint32_t links_status = KopReadMacRegister32(handle, kSqLinksRegister, &links);

    bool serial = mode == KopRegisterLinkModeName(kSqLinkModeSfi, kSqLinkModeSfiName);
    if (!serial) serial = mode == KopRegisterLinkModeName(kSqLinkModeXfi, kSqLinkModeXfiName);
    // Either a matching link mode or the serial bit in the links register is enough.
    if (!serial && (links & kSqLinksSerial10G) == 0) return KOP_ADAPTER_HAS_NO_LINK;
    // Checked before the measurement, so a port without link returns at once and its analog
    // registers are not written.
    if (state.LinkEstablished == 0) return KOP_ADAPTER_HAS_NO_LINK;

    uint32_t level = 0;
    IeeeReadSerialSignalLevel(node, &level);
    uint8_t amplitude = 0;
    KopReadAnalogReg8Ex(handle, kSqBlock, kSqAmplitude, &amplitude);
    if (!IeeeSignalQualityFromCodes(amplitude, level, decibels)) return KOP_INVALID_MAC_REGISTER;
    // A completed measurement returns the status of the links register read, so the figure is
    // already stored even when this status reports an error.
    return links_status;
}

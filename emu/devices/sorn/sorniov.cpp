/*
 * Describes the virtual-function registers as one constant table of plain storage rows, without
 * hooks, which the device's register index takes in through a single accessor.
 */
#include "devices/sorn/sorniov.h"

namespace emu {

namespace {

// One more than the VFs, so the per-VSI rows cover VSI 0 to 64.
constexpr uint32_t kSornIovVsis = 65;
constexpr uint32_t kSornIovVfs = 64;

constexpr EmuSornRegRow kSornIovRows[] = {
    {.Name = "VSI_RSS", .Offset = sornreg::kVsiRss, .Count = kSornIovVsis * 16},
    {.Name = "VSI_FILTER", .Offset = sornreg::kVsiFilter, .Count = kSornIovVsis * 32},
    {.Name = "VF_CREDIT", .Offset = sornreg::kVfCredit, .Count = kSornIovVfs},
    {.Name = "VF_CREDIT_LIMIT", .Offset = sornreg::kVfCreditLimit, .Count = kSornIovVfs},
    {.Name = "VF_RATE", .Offset = sornreg::kVfRate, .Count = kSornIovVfs},
    {.Name = "VSI_CONFIG", .Offset = sornreg::kVsiConfig, .Count = kSornIovVsis},
    {.Name = "VF_RESET", .Offset = sornreg::kPfVfReset, .Count = 2},
};

}  // namespace

std::span<const EmuSornRegRow> SornIovRegisterRows() { return kSornIovRows; }

}  // namespace emu

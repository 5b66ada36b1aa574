// Adapter module 3: the statistics block. Each collection adds what the clear-on-read registers hold
// to the running counters; olvan keeps several counters at other registers and corrects two of
// them; Tovik adds two PHY counters.
#include <cstring>

#include "dravo_api.h"
#include "dravo_i.h"
#include "dravo_i_stats.h"
#include "dravo_osdep.h"
#include "kop.h"

namespace {

static_assert(sizeof(KopDravoFamilyState::statistics) == KOP_DRAVO_STATISTICS_BYTES);

// One run of counters: counter, first register, number of registers and their stride.
struct StatRun {
    uint32_t counter;
    uint32_t reg;
    uint32_t count = 1;
    uint32_t stride = 4;
};

// One 64-bit counter kept in two registers, low word first.
struct StatPair {
    uint32_t counter;
    uint32_t low;
    uint32_t high;
};

// The registers both functions read the same way.
const StatRun kSharedRuns[] = {
    {1, 0x04004}, {2, 0x04008}, {3, 0x04010}, {13, 0x04034}, {14, 0x04038}, {15, 0x04040}, {16, 0x03F60},
    {18, 0x03F68}, {20, 0x03F00, 8}, {36, 0x03F20, 8}, {52, 0x0405C, 6}, {59, 0x04078}, {61, 0x04080},
    {64, 0x03FC0, 8}, {72, 0x040A4, 6}, {78, 0x0CF90}, {82, 0x040D8, 8}, {90, 0x04120}, {91, 0x01030, 16, 64},
    {107, 0x06030, 16, 64}, {123, 0x01034, 16, 64},
};

// The common function's own registers.
const StatRun kCommonRuns[] = {
    {5, 0x03FA0, 8}, {17, 0x041A4}, {19, 0x041A8}, {28, 0x04140, 8}, {44, 0x04160, 8}, {58, 0x04074},
    {60, 0x0407C}, {139, 0x08700, 16, 8},
};
const StatPair kCommonPairs[] = {{62, 0x04088, 0x0408C}, {63, 0x04090, 0x04094}, {79, 0x040C0, 0x040C4}};

// olvan's own registers (counters 5-12, 58 and 60 are read first, apart).
const StatRun kOlvanRuns[] = {
    {17, 0x03F60}, {19, 0x0CF68}, {28, 0x0CF00, 8}, {44, 0x0CF20, 8}, {62, 0x0408C}, {63, 0x04094}, {79, 0x040C4},
    {139, 0x06034, 16, 64},
};

constexpr uint32_t kMissedCounter = 5, kMissedRegister = 0x03FA0, kMissedRegisters = 8;
constexpr uint32_t kMissedTotalCounter = 4;
constexpr uint32_t kCounter58 = 58, kRegister58 = 0x04074;
constexpr uint32_t kCounter59 = 59, kRegister59 = 0x04078;
constexpr uint32_t kCounter60 = 60, kRegister60 = 0x0407C;

// Tovik's PHY counters: device 3, registers given as (high, low, mask of the high word).
constexpr uint32_t kTovikPhyDevice = 3;
struct PhyCounter {
    uint32_t counter;
    uint32_t high;
    uint32_t low;
    uint16_t high_mask;
};
const PhyCounter kTovikPhyCounters[] = {{194, 59425, 59424, 0xFFFF}, {195, 59409, 59408, 0x1F}};

uint32_t Read(dravo_hw& hw, uint32_t reg) { return dravo_rd32(&hw, reg); }

void AddRuns(dravo_hw& hw, uint64_t* counters, std::span<const StatRun> runs) {
    for (const StatRun& run : runs)
        for (uint32_t i = 0; i < run.count; ++i) counters[run.counter + i] += Read(hw, run.reg + i * run.stride);
}

void AddTovikPhyCounters(KOP_ADAPTER_HANDLE handle, KopDravoFamilyState& state) {
    if (handle->MacType != KOP_DRAVO_FAMILY_TOVIK || state.hw.mac.fpga_device) return;
    for (const PhyCounter& c : kTovikPhyCounters) {
        uint16_t high = 0;
        uint16_t low = 0;
        KopReadPhyRegister16Ex(handle, kTovikPhyDevice, c.high, &high);
        KopReadPhyRegister16Ex(handle, kTovikPhyDevice, c.low, &low);
        state.statistics[c.counter] += (uint64_t{static_cast<uint16_t>(high & c.high_mask)} << 16) | low;
    }
}

// Checks the length, then the handle; answers the state or sets the failure.
KopDravoFamilyState* CollectionState(KOP_ADAPTER_HANDLE handle, const void* buffer, uint32_t length,
                                     uint32_t& status) {
    status = KOP_NOT_ENOUGH_SPACE;
    if (buffer == nullptr || length < KOP_DRAVO_STATISTICS_BYTES) return nullptr;
    status = KOP_ADAPTER_HANDLE_INVALID;
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return nullptr;
    // The packet counters (80, 81) and the CRC-error counter (0) belong to the queue code's slots.
    KopUpdateTxRxStatistics(handle, 1, 1);
    KopGetHwStatFailures(handle);
    return state;
}

uint32_t HandOut(KOP_ADAPTER_HANDLE handle, KopDravoFamilyState& state, void* buffer) {
    AddTovikPhyCounters(handle, state);
    std::memcpy(buffer, state.statistics, KOP_DRAVO_STATISTICS_BYTES);
    return KOP_SUCCESS;
}

}  // namespace

uint32_t _KopDravoGetAdapterStatistics(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t length) {
    uint32_t status = KOP_SUCCESS;
    KopDravoFamilyState* state = CollectionState(handle, buffer, length, status);
    if (state == nullptr) return status;
    dravo_hw& hw = state->hw;
    uint64_t* counters = state->statistics;
    AddRuns(hw, counters, kSharedRuns);
    AddRuns(hw, counters, kCommonRuns);
    for (const StatPair& pair : kCommonPairs) {
        const uint64_t low = Read(hw, pair.low);
        counters[pair.counter] += low | uint64_t{Read(hw, pair.high)} << 32;
    }
    return HandOut(handle, *state, buffer);
}

uint32_t _KopDravoOlvanGetAdapterStatistics(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t length) {
    uint32_t status = KOP_SUCCESS;
    KopDravoFamilyState* state = CollectionState(handle, buffer, length, status);
    if (state == nullptr) return status;
    dravo_hw& hw = state->hw;
    uint64_t* counters = state->statistics;
    uint64_t missed = 0;
    for (uint32_t i = 0; i < kMissedRegisters; ++i) {
        const uint32_t value = Read(hw, kMissedRegister + 4 * i);
        counters[kMissedCounter + i] += value;
        missed += value;
    }
    counters[kMissedTotalCounter] += missed;
    // The register of counter 58 also counts the missed packets, and that of counter 60 the packets of
    // counter 59: take them out unless the total would go below zero.
    const uint64_t total58 = counters[kCounter58] + Read(hw, kRegister58);
    counters[kCounter58] = total58 < missed ? total58 : total58 - missed;
    const uint32_t value59 = Read(hw, kRegister59);
    counters[kCounter59] += value59;
    const uint64_t total60 = counters[kCounter60] + Read(hw, kRegister60);
    counters[kCounter60] = total60 < value59 ? total60 : total60 - value59;
    // Counter 59's register is read above, with the corrections; counter 16 reads 0x03F60 before
    // counter 17 reads it again.
    for (const StatRun& run : kSharedRuns)
        if (run.counter != kCounter59) AddRuns(hw, counters, std::span<const StatRun>(&run, 1));
    AddRuns(hw, counters, kOlvanRuns);
    return HandOut(handle, *state, buffer);
}

uint32_t _KopDravoClearAdapterStatistics(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    dravo_clear_hw_cntrs(&state->hw);
    std::memset(state->statistics, 0, sizeof(state->statistics));
    return KOP_SUCCESS;
}

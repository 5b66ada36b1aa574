/*
 * Keeps running totals of the adapter's statistics counters for one HMC function. Setup works out
 * each counter's register offset and takes the current readings as a baseline; every later read or
 * update adds the change since the previous reading to a sum in the record. brakiw_init_pestat has
 * to run first, then brakiw_init_pestat_registers, because the reading calls refuse a record
 * without its tag or hardware pointer. Reading a total also moves the baseline, a plain
 * read-modify-write, so calls on one record must not overlap.
 */
#include "brakiw_stats.h"

#include "kop.h"

namespace {

// Counter registers of HMC function 0: PF and VF columns. Each function's 32-bit counters sit 4
// bytes apart, its 64-bit counters 8 bytes apart. 64-bit counter 15 has no register.
struct BrakiwPestatRegister {
    uint32_t pf;
    uint32_t vf;
};

constexpr BrakiwPestatRegister kBrakiwPestat32[BRAKIW_PESTAT_32_COUNT] = {
    {0x10600, 0x18600}, {0x10700, 0x18700}, {0x12E00, 0x1AE00}, {0x11200, 0x19200}, {0x11300, 0x19300},
    {0x12F00, 0x1AF00}, {0x13600, 0x1B600}, {0x13200, 0x1B200}, {0x13300, 0x1B300},
};

// A row's position is the counter's index, so the {0, 0} row has to stay for the rows after it to
// keep theirs.
constexpr BrakiwPestatRegister kBrakiwPestat64[BRAKIW_PESTAT_64_COUNT] = {
    {0x10200, 0x18200}, {0x10400, 0x18400}, {0x10800, 0x18800}, {0x10C00, 0x18C00},
    {0x11A00, 0x19A00}, {0x11C00, 0x19C00}, {0x11E00, 0x19E00}, {0x12200, 0x1A200},
    {0x10E00, 0x18E00}, {0x11000, 0x19000}, {0x11400, 0x19400}, {0x11800, 0x19800},
    {0x12400, 0x1A400}, {0x12600, 0x1A600}, {0x12800, 0x1A800}, {0, 0},
    {0x13000, 0x1B000}, {0x13400, 0x1B400}, {0x13E00, 0x1BE00}, {0x14000, 0x1C000},
    {0x13C00, 0x1BC00}, {0x14400, 0x1C400}, {0x14600, 0x1C600}, {0x14200, 0x1C200},
    {0x14800, 0x1C800}, {0x14A00, 0x1CA00},
};

// The tag comes from brakiw_init_pestat and hw from brakiw_init_pestat_registers, so this tests
// that both steps were done.
bool BrakiwPestatUsable(const brakiw_dev_pestat* stats) {
    return stats != nullptr && stats->tag == BRAKIW_TAG_DEVICE && stats->hw != nullptr;
}

// A register of the window; without a mapped window through the adapter's register access.
uint32_t BrakiwPestatRead(const brakiw_hw* hw, uint32_t offset) {
    if (hw->hw_addr != 0) {
        return KopReadRegister32(reinterpret_cast<volatile uint8_t*>(static_cast<uintptr_t>(hw->hw_addr)) + offset);
    }
    return _KopReadMacRegister32Value(hw->back, offset);
}

// The counter's value now; a counter without a register stays 0.
uint32_t BrakiwPestatValue32(const brakiw_dev_pestat* stats, uint32_t index) {
    const uint32_t offset = stats->offsets_32[index];
    if (offset == 0) return 0;
    return BrakiwPestatRead(stats->hw, offset & ~3u);
}

// Joins two 32-bit reads, the high word 4 bytes above the low one: high 2 and low 0x10 give
// 0x200000010. Offset 0 stands for a counter without a register.
uint64_t BrakiwPestatValue64(const brakiw_dev_pestat* stats, uint32_t index) {
    const uint32_t offset = stats->offsets_64[index];
    if (offset == 0) return 0;
    const uint32_t low = BrakiwPestatRead(stats->hw, offset & ~7u);
    const uint32_t high = BrakiwPestatRead(stats->hw, (offset & ~7u) + 4);
    return uint64_t{high} << 32 | low;
}

// A value below the last one read means the counter started again from zero: all of it is new.
// (100 then 40 gives 140, not 2^32 - 100 + 40: a drop is taken as a counter cleared, never as a
// wrap, so the counts between the last read and a real wrap are not added.)
void BrakiwAccumulate32(brakiw_dev_pestat* stats, uint32_t index) {
    // The register is read once and that one value serves both the sum and the new baseline; with
    // a second read, counts arriving in between would be lost from the total.
    const uint32_t value = BrakiwPestatValue32(stats, index);
    const uint32_t last = stats->last_32[index];
    stats->accum_32[index] += value < last ? value : value - last;
    stats->last_32[index] = value;
}

// Same rule as the 32-bit version. Counter 15 reads 0 against a baseline of 0, so its sum never
// moves.
void BrakiwAccumulate64(brakiw_dev_pestat* stats, uint32_t index) {
    const uint64_t value = BrakiwPestatValue64(stats, index);
    const uint64_t last = stats->last_64[index];
    stats->accum_64[index] += value < last ? value : value - last;
    stats->last_64[index] = value;
}

}  // namespace

// The entries are matched to the table's members by position, so their order matters.
const brakiw_pestat_ops iw_device_pestat_ops = {
    brakiw_init_pestat_registers, brakiw_read_pestat_32, brakiw_read_pestat_64,
    brakiw_gather_pestats,        brakiw_update_pestats,
};

// Sets the tag and the operation table and nothing else: sums already in the record are not
// cleared.
int32_t brakiw_init_pestat(brakiw_dev_pestat* stats) {
    if (stats == nullptr) return BRAKIW_ERR_BAD_PTR;
    stats->tag = BRAKIW_TAG_DEVICE;
    stats->ops = iw_device_pestat_ops;
    return BRAKIW_SUCCESS;
}

int32_t brakiw_init_pestat_registers(brakiw_dev_pestat* stats, uint8_t hmc_fn_id, brakiw_hw* hw, bool is_pf) {
    if (stats == nullptr || hw == nullptr) return BRAKIW_ERR_BAD_PTR;
    stats->hw = hw;
    for (uint32_t i = 0; i < BRAKIW_PESTAT_32_COUNT; ++i) {
        const uint32_t base = is_pf ? kBrakiwPestat32[i].pf : kBrakiwPestat32[i].vf;
        // For function 3, PF counter 0 is at 0x10600 + 12 = 0x1060C. Neighbouring rows can be just
        // 0x100 bytes apart, which leaves room for function numbers 0 to 63.
        stats->offsets_32[i] = base + 4u * hmc_fn_id;
    }
    for (uint32_t i = 0; i < BRAKIW_PESTAT_64_COUNT; ++i) {
        const uint32_t base = is_pf ? kBrakiwPestat64[i].pf : kBrakiwPestat64[i].vf;
        // Without the zero test, function 3 would give counter 15 the offset 24, and an unrelated
        // register would be read as a counter.
        stats->offsets_64[i] = base == 0 ? 0 : base + 8u * hmc_fn_id;
    }
    // Needs hw and the offsets set above. Counts from before this call stay out of the sums: a
    // register at 1000 now and 1010 at the first read adds 10.
    for (uint32_t i = 0; i < BRAKIW_PESTAT_64_COUNT; ++i) stats->last_64[i] = BrakiwPestatValue64(stats, i);
    for (uint32_t i = 0; i < BRAKIW_PESTAT_32_COUNT; ++i) stats->last_32[i] = BrakiwPestatValue32(stats, i);
    return BRAKIW_SUCCESS;
}

int32_t brakiw_read_pestat_32(brakiw_dev_pestat* stats, uint32_t index, uint32_t* value) {
    if (!BrakiwPestatUsable(stats) || value == nullptr) return BRAKIW_ERR_BAD_PTR;
    if (index >= BRAKIW_PESTAT_32_COUNT) return BRAKIW_ERR_INDEX_RANGE;
    // Folds the newest register reading into the sum first, so the caller gets the total up to
    // now, not the raw register. On the error returns above, *value is left alone.
    BrakiwAccumulate32(stats, index);
    *value = stats->accum_32[index];
    return BRAKIW_SUCCESS;
}

int32_t brakiw_read_pestat_64(brakiw_dev_pestat* stats, uint32_t index, uint64_t* value) {
    if (!BrakiwPestatUsable(stats) || value == nullptr) return BRAKIW_ERR_BAD_PTR;
    if (index >= BRAKIW_PESTAT_64_COUNT) return BRAKIW_ERR_INDEX_RANGE;
    BrakiwAccumulate64(stats, index);
    *value = stats->accum_64[index];
    return BRAKIW_SUCCESS;
}

int32_t brakiw_gather_pestats(brakiw_dev_pestat* stats, brakiw_dev_hw_stats* out) {
    if (out == nullptr) return BRAKIW_ERR_BAD_PTR;
    // The update also validates stats, and since it runs before out is cleared, a failure leaves
    // the caller's buffer as it was.
    const int32_t status = brakiw_update_pestats(stats);
    if (status != BRAKIW_SUCCESS) return status;
    *out = {};
    for (uint32_t i = 0; i < BRAKIW_PESTAT_32_COUNT; ++i) out->stat_value_32[i] = stats->accum_32[i];
    for (uint32_t i = 0; i < BRAKIW_PESTAT_64_COUNT; ++i) out->stat_value_64[i] = stats->accum_64[i];
    return BRAKIW_SUCCESS;
}

int32_t brakiw_update_pestats(brakiw_dev_pestat* stats) {
    if (!BrakiwPestatUsable(stats)) return BRAKIW_ERR_BAD_PTR;
    // Single-counter reads between two passes do no harm: they move the baseline too, so no count
    // is added twice.
    for (uint32_t i = 0; i < BRAKIW_PESTAT_64_COUNT; ++i) BrakiwAccumulate64(stats, i);
    for (uint32_t i = 0; i < BRAKIW_PESTAT_32_COUNT; ++i) BrakiwAccumulate32(stats, i);
    return BRAKIW_SUCCESS;
}

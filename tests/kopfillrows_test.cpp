// A filler's groups of rows: applied in order under the facts (a later group overwrites, a row or
// group whose condition fails stores nothing, a slot no row stores keeps its value), and the check
// that finds a group storing one slot twice.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kopadapter.h"
#include "kopfillrows.h"

namespace kopfillrows_test {

namespace {

// Two separate bits, so kA | kB (3) states both facts at once and the cases below can cover the
// four combinations.
constexpr uint64_t kA = 1, kB = 2;

// The returned number tells which function sits in a slot: the tests call the slot and compare the
// answer.
uint32_t StartOne(KOP_ADAPTER_HANDLE) { return 1; }
uint32_t StartTwo(KOP_ADAPTER_HANDLE) { return 2; }
uint32_t StopOne(KOP_ADAPTER_HANDLE) { return 1; }
uint32_t StopTwo(KOP_ADAPTER_HANDLE) { return 2; }
uint32_t EnableQueueOne(KOP_ADAPTER_HANDLE, uint32_t, uint8_t) { return 1; }

// The two StopAdapter rows have opposite conditions on kA, so one of them stores under whatever
// facts: StopOne with kA, StopTwo without it.
const KopFillRow kFirst[] = {
    KOP_FILL(StartAdapter, StartOne),
    KOP_FILL_IF(KopFillIf(kA), StopAdapter, StopOne),
    KOP_FILL_IF(KopFillUnless(kA), StopAdapter, StopTwo),
    KOP_FILL_EXTENSION(EnableQueue, EnableQueueOne),
};
// A nullptr row is a stored value like any other: it clears the slot, while a slot without a row
// is left alone.
const KopFillRow kOverride[] = {
    KOP_FILL(StartAdapter, StartTwo),
    KOP_FILL(ResetAdapter, nullptr),
};
const KopFillGroup kGroups[] = {
    {"first", {}, kFirst},
    {"override", KopFillIf(kB), kOverride},
};

// Put into the slot before the groups are applied, so a kept slot can be told from a cleared one.
uint32_t ResetStays(KOP_ADAPTER_HANDLE) { return 7; }

TEST(KopFillRowsTest, Apply_LaterGroupWinsAndConditionsChoose) {
    // For kB alone, the first group stores StartOne and, kA being absent, StopTwo; the override
    // group then replaces Start with StartTwo and clears Reset, giving 2, 2, false.
    const struct {
        uint64_t Facts;
        uint32_t Start, Stop;
        bool ResetKept;
    } cases[] = {
        {0, 1, 2, true},
        {kA, 1, 1, true},
        {kB, 2, 2, false},
        {kA | kB, 2, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Facts);
        auto adapter = std::make_unique<KOP_ADAPTER_STRUCTURE>();
        KOP_ADAPTER_EXTENSION_FUNCTIONS extension{};
        // Must be set before applying, because the EnableQueue row stores into the table behind
        // this pointer.
        adapter->Extension = &extension;
        adapter->Functions.ResetAdapter = ResetStays;
        KopApplyFillGroups(adapter.get(), kGroups, c.Facts);
        ASSERT_NE(adapter->Functions.StartAdapter, nullptr);
        ASSERT_NE(adapter->Functions.StopAdapter, nullptr);
        EXPECT_EQ(adapter->Functions.StartAdapter(nullptr), c.Start);
        EXPECT_EQ(adapter->Functions.StopAdapter(nullptr), c.Stop);
        EXPECT_EQ(adapter->Functions.ResetAdapter != nullptr, c.ResetKept);
        ASSERT_NE(extension.EnableQueue, nullptr);
        EXPECT_EQ(extension.EnableQueue(nullptr, 0, 0), 1u);
        EXPECT_EQ(adapter->Functions.ResetPhy, nullptr);
    }
}

TEST(KopFillRowsTest, Conflict_OneSlotTwiceInAGroupUnderFactsThatCanHoldTogether) {
    const KopFillRow twice[] = {KOP_FILL(StartAdapter, StartOne), KOP_FILL(StartAdapter, StartTwo)};
    const KopFillRow exclusive[] = {KOP_FILL_IF(KopFillIf(kA), StartAdapter, StartOne),
                                    KOP_FILL_IF(KopFillUnless(kA), StartAdapter, StartTwo)};
    // Different conditions are not enough to avoid a conflict: facts of kA | kB satisfy both rows.
    const KopFillRow overlapping[] = {KOP_FILL_IF(KopFillIf(kA), StartAdapter, StartOne),
                                      KOP_FILL_IF(KopFillIf(kB), StartAdapter, StartTwo)};
    const KopFillRow one[] = {KOP_FILL(StartAdapter, StartOne)};
    const KopFillRow other[] = {KOP_FILL(StartAdapter, StartTwo)};
    // EnableQueue is slot 0 of the extension table, InitAdapterFunctions slot 0 of the adapter table.
    const KopFillRow two_tables[] = {KOP_FILL_EXTENSION(EnableQueue, EnableQueueOne),
                                     KOP_FILL(InitAdapterFunctions, nullptr)};
    // The expected text is the group's name and the slot's name; an empty string means no
    // conflict.
    const struct {
        const char* Name;
        std::vector<KopFillGroup> Groups;
        std::string Conflict;
    } cases[] = {
        {"twice", {{"g", {}, twice}}, "g: StartAdapter"},
        {"exclusive", {{"g", {}, exclusive}}, ""},
        {"overlapping", {{"g", {}, overlapping}}, "g: StartAdapter"},
        {"two groups", {{"g", {}, one}, {"h", {}, other}}, ""},
        {"two tables", {{"g", {}, two_tables}}, ""},
        {"second group", {{"g", {}, one}, {"h", {}, twice}}, "h: StartAdapter"},
    };
    for (const auto& c : cases) EXPECT_EQ(KopFillGroupConflict(c.Groups), c.Conflict) << c.Name;
}

}  // namespace

}  // namespace kopfillrows_test

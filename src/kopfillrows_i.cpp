// Applying and checking a filler's groups of rows.
#include "kopfillrows.h"

#include <cstring>
#include <iterator>

#include "kopadapter.h"

namespace {

// The index is an entry's position in kopslots_i.def; its number argument is dropped, so the
// entries must stand in slot order for a lookup by slot to give the right name. The NOHANDLE form
// maps to the same macro so that such slots keep their place in the array.
constexpr const char* kFillSlotNames[] = {
#define KOP_SLOT(number, name, ...) #name,
#define KOP_SLOT_NOHANDLE KOP_SLOT
#include "kopslots_i.def"
#undef KOP_SLOT
#undef KOP_SLOT_NOHANDLE
};

constexpr const char* kFillExtensionSlotNames[] = {
#define KOP_EXT_SLOT(number, name, ...) #name,
#define KOP_EXT_SLOT_NOHANDLE KOP_EXT_SLOT
#include "kopextslots_i.def"
#undef KOP_EXT_SLOT
#undef KOP_EXT_SLOT_NOHANDLE
};

// Catches a missing or surplus entry, but not two entries that have changed places.
static_assert(std::size(kFillSlotNames) == KOP_ADAPTER_FUNCTION_COUNT);
static_assert(std::size(kFillExtensionSlotNames) == KOP_ADAPTER_EXTENSION_FUNCTION_COUNT);

// No facts can make both conditions hold: one needs what the other forbids.
bool Exclusive(const KopFillWhen& a, const KopFillWhen& b) {
    // With a.Need = 1 and b.Forbid = 1 the AND is 1, so the rows exclude each other. With a.Need =
    // 1 and b.Need = 2 both terms are 0: facts of 3 can satisfy both.
    return (a.Need & b.Forbid) != 0 || (a.Forbid & b.Need) != 0;
}

}  // namespace

// Rows are applied in order, so a later matching row overwrites an earlier one for the same slot.
// A slot without a matching row keeps its value.
void KopApplyFillGroups(KOP_ADAPTER_STRUCTURE* adapter, std::span<const KopFillGroup> groups, uint64_t facts) {
    auto* functions = reinterpret_cast<char*>(&adapter->Functions);
    auto* extension = reinterpret_cast<char*>(adapter->Extension);
    for (const KopFillGroup& group : groups) {
        if (!group.When.Holds(facts)) continue;
        for (const KopFillRow& row : group.Rows) {
            if (!row.When.Holds(facts)) continue;
            char* table = row.Table == KopFillTable::Adapter ? functions : extension;
            std::memcpy(table + row.Slot * sizeof(row.Function), &row.Function, sizeof(row.Function));
        }
    }
}

// Compares rows within one group, not across groups, and stops at the first clash. An empty string
// means no conflict.
std::string KopFillGroupConflict(std::span<const KopFillGroup> groups) {
    for (const KopFillGroup& group : groups) {
        for (size_t i = 0; i < group.Rows.size(); ++i) {
            const KopFillRow& later = group.Rows[i];
            for (size_t j = 0; j < i; ++j) {
                const KopFillRow& earlier = group.Rows[j];
                if (earlier.Table != later.Table || earlier.Slot != later.Slot) continue;
                if (Exclusive(earlier.When, later.When)) continue;
                const char* slot = later.Table == KopFillTable::Adapter ? kFillSlotNames[later.Slot]
                                                                        : kFillExtensionSlotNames[later.Slot];
                return std::string(group.Name) + ": " + slot;
            }
        }
    }
    return {};
}

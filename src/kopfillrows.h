// Function-table fillers as data. A family's filler works out which facts about the adapter hold
// (one bit each), then applies its ordered groups of rows: each row stores one implementation, or
// null, in one slot of the adapter or extension function table when its group's and its own
// condition hold. A later group overwrites what an earlier one stored in the same slot, so an
// override is a group of its own; within one group no slot is stored twice for the same facts
// (KopFillGroupConflict finds a row that would).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kopfunctions.h"

// A condition over the filler's facts: every Need bit holds and no Forbid bit does.
struct KopFillWhen {
    uint64_t Need = 0;
    uint64_t Forbid = 0;
    constexpr bool Holds(uint64_t facts) const { return (facts & Need) == Need && (facts & Forbid) == 0; }
};

constexpr KopFillWhen KopFillIf(uint64_t need, uint64_t forbid = 0) { return {need, forbid}; }
constexpr KopFillWhen KopFillUnless(uint64_t forbid) { return {0, forbid}; }

enum class KopFillTable : uint8_t { Adapter, Extension };

struct KopFillRow {
    KopFillWhen When;
    KopFillTable Table;
    uint16_t Slot;  // index in its table
    void (*Function)();
};

struct KopFillGroup {
    const char* Name;
    KopFillWhen When;
    std::span<const KopFillRow> Rows;
};

// Slot indices by slot name.
namespace kop_fill_slot {
#define KOP_SLOT(number, name, ...) inline constexpr uint16_t name = (number)-1;
#define KOP_SLOT_NOHANDLE KOP_SLOT
#include "kopslots_i.def"
#undef KOP_SLOT
#undef KOP_SLOT_NOHANDLE
}  // namespace kop_fill_slot

namespace kop_fill_extension_slot {
#define KOP_EXT_SLOT(number, name, ...) inline constexpr uint16_t name = (number);
#define KOP_EXT_SLOT_NOHANDLE KOP_EXT_SLOT
#include "kopextslots_i.def"
#undef KOP_EXT_SLOT
#undef KOP_EXT_SLOT_NOHANDLE
}  // namespace kop_fill_extension_slot

// Takes exactly the slot's own pointer type, so a function of another signature does not compile.
template <typename Slot>
inline void (*KopFillFunction(Slot function))() {
    return reinterpret_cast<void (*)()>(function);
}

// A row of the adapter table (stored when `when` holds, or always), and a row of the extension table.
#define KOP_FILL_IF(when, slot, function)                                      \
    KopFillRow {                                                               \
        when, KopFillTable::Adapter, kop_fill_slot::slot,                      \
            KopFillFunction<decltype(KOP_ADAPTER_FUNCTIONS::slot)>(            \
                function)                                                      \
    }
#define KOP_FILL(slot, function) KOP_FILL_IF(KopFillWhen{}, slot, function)
#define KOP_FILL_EXTENSION(slot, function)                                     \
    KopFillRow {                                                               \
        KopFillWhen{}, KopFillTable::Extension, kop_fill_extension_slot::slot, \
            KopFillFunction<decltype(KOP_ADAPTER_EXTENSION_FUNCTIONS::slot)>(  \
                function)                                                      \
    }

// Applies the groups in order to the adapter's tables under the facts.
void KopApplyFillGroups(KOP_ADAPTER_STRUCTURE* adapter, std::span<const KopFillGroup> groups, uint64_t facts);

// The first row that stores a slot its group already stores under facts that can both hold, as
// "group: slot"; empty when there is none.
std::string KopFillGroupConflict(std::span<const KopFillGroup> groups);

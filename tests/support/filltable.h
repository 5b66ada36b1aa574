// Slot-by-slot comparison of two filled adapter function tables (and extension tables): the
// differing slots by name, so a test shows which slot a filler now fills differently.
#pragma once

#include <cstddef>
#include <cstring>
#include <set>
#include <string>

#include "kopfunctions.h"

struct FillTableSlot {
    const char* Name;
    size_t Offset;
};

inline constexpr FillTableSlot kFillTableSlots[] = {
#define KOP_SLOT(number, name, ...) {#name, offsetof(KOP_ADAPTER_FUNCTIONS, name)},
#define KOP_SLOT_NOHANDLE KOP_SLOT
#include "kopslots_i.def"
#undef KOP_SLOT
#undef KOP_SLOT_NOHANDLE
};

inline constexpr FillTableSlot kFillTableExtensionSlots[] = {
#define KOP_EXT_SLOT(number, name, ...) {#name, offsetof(KOP_ADAPTER_EXTENSION_FUNCTIONS, name)},
#define KOP_EXT_SLOT_NOHANDLE KOP_EXT_SLOT
#include "kopextslots_i.def"
#undef KOP_EXT_SLOT
#undef KOP_EXT_SLOT_NOHANDLE
};

// The names of the slots whose pointers differ, separated by blanks; empty when the tables agree.
template <typename Table, size_t N>
std::string FillTableDifferences(const Table& got, const Table& expected, const FillTableSlot (&slots)[N]) {
    std::string names;
    for (const FillTableSlot& slot : slots) {
        if (std::memcmp(reinterpret_cast<const char*>(&got) + slot.Offset,
                        reinterpret_cast<const char*>(&expected) + slot.Offset, sizeof(void (*)())) != 0) {
            names += names.empty() ? "" : " ";
            names += slot.Name;
        }
    }
    return names;
}

// The slots of an opened adapter's table that are filled though not named ("extra: ...") and named
// though empty ("missing: ..."); empty when exactly the named slots are filled. An empty slot is what
// makes its public call answer Not Implemented.
inline std::string FilledSlotDifferences(const KOP_ADAPTER_FUNCTIONS& table, const std::set<std::string>& named) {
    std::string extra;
    std::string missing;
    for (const FillTableSlot& slot : kFillTableSlots) {
        void (*pointer)() = nullptr;
        std::memcpy(&pointer, reinterpret_cast<const char*>(&table) + slot.Offset, sizeof(pointer));
        const bool listed = named.count(slot.Name) != 0;
        if (pointer != nullptr && !listed) extra += std::string(" ") + slot.Name;
        if (pointer == nullptr && listed) missing += std::string(" ") + slot.Name;
    }
    std::string result;
    if (!extra.empty()) result += "extra:" + extra;
    if (!missing.empty()) result += std::string(result.empty() ? "" : "; ") + "missing:" + missing;
    return result;
}

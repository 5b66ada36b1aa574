// Slot-by-slot comparison of two filled adapter function tables (and extension tables): the
// differing slots by name, so a test shows which slot a filler now fills differently.
#pragma once

#include <cstddef>
#include <cstring>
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

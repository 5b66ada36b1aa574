// The adapter function table and the extension function table that every open adapter carries.
// Both are generated from the slot lists kopslots_i.def and kopextslots_i.def: one named,
// typed function pointer per slot, in table order. A family's filler stores its implementations;
// a null slot means the family does not implement the operation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kopslottypes.h"
#include "koptypes.h"

// Parameter-list helpers for the slot lists: put the first parameter in front of a slot's own
// parenthesised parameters (which may be empty).
#define KOP_PARAMS_WITH_HANDLE(...) (KOP_ADAPTER_HANDLE handle __VA_OPT__(, ) __VA_ARGS__)
#define KOP_PARAMS_WITH_VF_HANDLE(...) (KOP_VF_HANDLE vf_handle __VA_OPT__(, ) __VA_ARGS__)
#define KOP_PARAMS_AS_IS(...) (__VA_ARGS__)

// The first parameter of an extension slot by its dispatcher kind.
#define KOP_EXT_PARAMS_ext_handle KOP_PARAMS_WITH_HANDLE
#define KOP_EXT_PARAMS_custom KOP_PARAMS_WITH_HANDLE
#define KOP_EXT_PARAMS_ext_vf KOP_PARAMS_WITH_VF_HANDLE

constexpr size_t KOP_ADAPTER_FUNCTION_COUNT = 449;
constexpr size_t KOP_ADAPTER_EXTENSION_FUNCTION_COUNT = 29;

struct KOP_ADAPTER_FUNCTIONS {
#define KOP_SLOT(number, name, result, params, ...) result(*name) KOP_PARAMS_WITH_HANDLE params;
#define KOP_SLOT_NOHANDLE(number, name, result, params, ...) result(*name) KOP_PARAMS_AS_IS params;
#include "kopslots_i.def"
#undef KOP_SLOT
#undef KOP_SLOT_NOHANDLE
};

struct KOP_ADAPTER_EXTENSION_FUNCTIONS {
#define KOP_EXT_SLOT(number, name, result, params, args, kind, ...) result(*name) KOP_EXT_PARAMS_##kind params;
#define KOP_EXT_SLOT_NOHANDLE(number, name, result, params, ...) result(*name) KOP_PARAMS_AS_IS params;
#include "kopextslots_i.def"
#undef KOP_EXT_SLOT
#undef KOP_EXT_SLOT_NOHANDLE
};

// Every slot sits at its place in the table: one pointer each, numbered from 1 (adapter table)
// and from 0 (extension table).
static_assert(sizeof(KOP_ADAPTER_FUNCTIONS) == KOP_ADAPTER_FUNCTION_COUNT * sizeof(void (*)()));
static_assert(sizeof(KOP_ADAPTER_EXTENSION_FUNCTIONS) == KOP_ADAPTER_EXTENSION_FUNCTION_COUNT * sizeof(void (*)()));
#define KOP_SLOT(number, name, ...) \
    static_assert(offsetof(KOP_ADAPTER_FUNCTIONS, name) == ((number)-1) * sizeof(void (*)()));
#define KOP_SLOT_NOHANDLE KOP_SLOT
#include "kopslots_i.def"
#undef KOP_SLOT
#undef KOP_SLOT_NOHANDLE
#define KOP_EXT_SLOT(number, name, ...) \
    static_assert(offsetof(KOP_ADAPTER_EXTENSION_FUNCTIONS, name) == (number) * sizeof(void (*)()));
#define KOP_EXT_SLOT_NOHANDLE KOP_EXT_SLOT
#include "kopextslots_i.def"
#undef KOP_EXT_SLOT
#undef KOP_EXT_SLOT_NOHANDLE

// Sets all slots of the record's adapter function table to null (done when the record is built).
void _KopClearAdapterFunctions(KOP_ADAPTER_STRUCTURE* adapter);

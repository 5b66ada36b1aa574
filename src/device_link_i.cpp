// Link modes: the process-wide link-mode name table, and the dispatchers that read, list and set
// an adapter's link mode, deriving the mode from the media type when the family reports none.
#include <cstring>

#include "kopadapter.h"
#include "kopdevice.h"
#include "kopdispatch.h"
#include "kopmemory.h"
#include "kopstatus.h"

KOP_LINK_MODE_NAME Global_LinkModeStruct[KOP_LINK_MODE_TABLE_SIZE] = {};

namespace {

// Media types the derived link modes come from.
constexpr uint32_t kMediaCopper = 0;
constexpr uint32_t kMediaFiber = 1;
constexpr uint32_t kMediaSerdes = 3;

bool LinkIsValid(KOP_ADAPTER_HANDLE handle, uint32_t line) { return _KopIsAdapterHandleValid(handle, __FILE__, line); }

// Asks the family for its supported modes into a private buffer of the list's full size; the
// reported count is bounded by that size.
uint32_t FetchSupportedModes(KOP_ADAPTER_HANDLE handle, uint32_t (&modes)[KOP_MAX_SUPPORTED_LINK_MODES],
                             uint32_t* count) {
    *count = 0;
    const auto slot = handle->Functions.GetSupportedLinkMode;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    uint32_t status = slot(handle, modes, count);
    if (*count > KOP_MAX_SUPPORTED_LINK_MODES) *count = KOP_MAX_SUPPORTED_LINK_MODES;
    return status;
}

}  // namespace

uint32_t KopRegisterLinkModeName(uint32_t mode, const char* name) {
    if (name == nullptr) return mode;
    KOP_LINK_MODE_NAME* free_entry = nullptr;
    for (KOP_LINK_MODE_NAME& entry : Global_LinkModeStruct) {
        if (entry.Used == 0) {
            if (free_entry == nullptr) free_entry = &entry;
            continue;
        }
        if (entry.LinkMode == mode) return mode;
    }
    if (free_entry == nullptr) return mode;
    free_entry->Used = 1;
    free_entry->LinkMode = mode;
    std::strncpy(free_entry->Name, name, KOP_LINK_MODE_NAME_SIZE - 1);
    free_entry->Name[KOP_LINK_MODE_NAME_SIZE - 1] = '\0';
    return mode;
}

const char* KopFindLinkModeName(uint32_t mode) {
    for (const KOP_LINK_MODE_NAME& entry : Global_LinkModeStruct) {
        if (entry.Used == 0) return nullptr;
        if (entry.LinkMode == mode) return entry.Name;
    }
    return nullptr;
}

uint32_t KopGetLinkMode(KOP_ADAPTER_HANDLE handle) {
    KopRegisterLinkModeName(KOP_LINK_MODE_UNKNOWN, "Unknown");
    if (!LinkIsValid(handle, __LINE__)) return KOP_LINK_MODE_UNKNOWN;
    if (const auto slot = handle->Functions.GetLinkMode; slot != nullptr) {
        uint32_t mode = slot(handle);
        if (mode != KOP_LINK_MODE_UNKNOWN) return mode;
    }
    // Derived from the media type (a family without it answers 0xFFFF: unknown).
    switch (KopGetMediaType(handle)) {
        case kMediaCopper:
            return KopRegisterLinkModeName(KOP_LINK_MODE_COPPER, "Copper");
        case kMediaFiber:
            return KopRegisterLinkModeName(KOP_LINK_MODE_FIBER, "Fiber");
        case kMediaSerdes:
            return KopRegisterLinkModeName(KOP_LINK_MODE_SERDES, "SerDes");
        default:
            return KOP_LINK_MODE_UNKNOWN;
    }
}

uint32_t KopGetSupportedLinkMode(KOP_ADAPTER_HANDLE handle, uint32_t* modes, uint32_t* count) {
    if (count == nullptr) return KOP_NOT_ENOUGH_SPACE;
    if (!LinkIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t requested = *count;
    uint32_t list[KOP_MAX_SUPPORTED_LINK_MODES] = {};
    uint32_t status = FetchSupportedModes(handle, list, count);
    if (modes == nullptr || requested != *count) return KOP_NOT_ENOUGH_SPACE;
    std::memcpy(modes, list, *count * sizeof(uint32_t));
    return status;
}

// A mode the family does not list is refused with 1 ("A parameter was invalid") and changes
// nothing.
uint32_t KopSetLinkMode(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    if (!LinkIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (mode == KopGetLinkMode(handle)) return KOP_SUCCESS;

    uint32_t fetched[KOP_MAX_SUPPORTED_LINK_MODES] = {};
    uint32_t count = 0;
    FetchSupportedModes(handle, fetched, &count);
    auto* list =
        static_cast<uint32_t*>(KOP_ALLOCATE((count != 0 ? count : 1) * static_cast<uint32_t>(sizeof(uint32_t))));
    if (list == nullptr) return KOP_ADAPTER_HANDLE_INVALID;

    uint32_t again = 0;
    uint32_t status = FetchSupportedModes(handle, fetched, &again);
    if (again != count) {
        status = KOP_NOT_ENOUGH_SPACE;
    } else {
        std::memcpy(list, fetched, count * sizeof(uint32_t));
        if (status == KOP_SUCCESS) {
            status = KOP_INVALID_PARAMETER;
            for (uint32_t index = 0; index < count; ++index) {
                if (list[index] != mode) continue;
                const auto slot = handle->Functions.SetLinkMode;
                status = slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, mode, index);
                break;
            }
        }
    }
    KOP_FREE(list);
    return status;
}

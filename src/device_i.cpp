// The dispatchers of the adapter function table.
//
// Every dispatcher of kopslots_i.def is generated here in the plain form: check the handle
// against the handle table, then the listed arguments, load the slot from the handle's table and
// call it with the handle and the arguments unchanged. The results for a bad handle, a missing
// argument and an empty slot come from the list. Dispatchers that another area writes by hand are
// listed in kopcustom_i.def and are not generated. The dispatchers whose parameters differ from
// their slot's follow the generated ones.
#include "kopadapter.h"
#include "kopdispatch.h"
#include "kopstatus.h"

#define KOP_SLOT(number, name, result, params, args, kind, bad, empty, checks, dispatcher) \
    KOP_IF(KOP_GENERATED(kind, dispatcher))                                                \
    (result dispatcher KOP_PARAMS_WITH_HANDLE params {                                     \
        if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) {                       \
            return _KopResultAs<result>(bad);                                              \
        }                                                                                  \
        KOP_ARGUMENT_CHECK(result, args, checks)                                           \
        const auto slot = handle->Functions.name;                                          \
        if (slot == nullptr) return _KopResultAs<result>(KOP_EMPTY_RESULT(kind, empty));   \
        return slot KOP_CALL_WITH_HANDLE args;                                             \
    })
// The two slots without a handle in front have no generated dispatcher.
#define KOP_SLOT_NOHANDLE(...)
#include "kopslots_i.def"
#undef KOP_SLOT
#undef KOP_SLOT_NOHANDLE

// ---- Slot EvaluateManageabilityCrcs: two dispatchers that add the mode ----

static uint32_t EvaluateManageabilityCrcs(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                          uint8_t update) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.EvaluateManageabilityCrcs;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, image, image_words, update);
}

uint32_t KopUpdateManageabilityCrcs(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words) {
    return EvaluateManageabilityCrcs(handle, image, image_words, 1);
}

uint32_t KopVerifyManageabilityCrcs(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words) {
    return EvaluateManageabilityCrcs(handle, image, image_words, 0);
}

// ---- Dispatchers whose parameters differ from their slot's ----
// Each steps aside when its area lists it in kopcustom_i.def.

#ifndef KOP_CUSTOM_KopReadMsixMemory32
// The MSI-X table is addressed by word index; the family also gets the byte offset. The index is
// checked against the table size the family reports (the offset is computed in 64 bits so that a
// huge index cannot wrap into range).
uint32_t KopReadMsixMemory32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto size_slot = handle->Functions.GetMsixMemorySize;
    const uint32_t table_size = size_slot != nullptr ? size_slot(handle) : 0;
    if (table_size == 0) return KOP_NOT_IMPLEMENTED;
    const uint64_t byte_offset = static_cast<uint64_t>(index) * 4;
    if (value == nullptr || byte_offset >= table_size) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.ReadMsixMemory32;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, index, value, static_cast<uint32_t>(byte_offset));
}
#endif

#ifndef KOP_CUSTOM_KopWriteMsixMemory32
uint32_t KopWriteMsixMemory32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t value) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto size_slot = handle->Functions.GetMsixMemorySize;
    const uint32_t table_size = size_slot != nullptr ? size_slot(handle) : 0;
    if (table_size == 0) return KOP_NOT_IMPLEMENTED;
    const uint64_t byte_offset = static_cast<uint64_t>(index) * 4;
    if (byte_offset >= table_size) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.WriteMsixMemory32;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, index, value, static_cast<uint32_t>(byte_offset));
}
#endif

#ifndef KOP_CUSTOM_KopUpdateChecksumInImage
// Works on an image in memory: the slot gets the image as its only argument.
uint32_t KopUpdateChecksumInImage(KOP_ADAPTER_HANDLE handle, uint8_t* image) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.UpdateChecksumInImage;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(image);
}
#endif

// Flash module numbers 0 to 37 and 39 exist; 38 and every number above 39 are refused.
[[maybe_unused]] static bool IsFlashModuleNumberAccepted(uint32_t module) { return module <= 37 || module == 39; }

#ifndef KOP_CUSTOM_KopUpdateFlashModule
// Interim form until the flash area's checks of the flash information are built: the family
// gets the module, offset 0 in the module, the image and its size.
uint32_t KopUpdateFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image, uint32_t size) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr || size == 0 || !IsFlashModuleNumberAccepted(module)) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.UpdateFlashModule;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, module, 0, image, size);
}
#endif

#ifndef KOP_CUSTOM_KopUpdateFlashModuleEx
uint32_t KopUpdateFlashModuleEx(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image, uint32_t size,
                                uint32_t update_flags) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr || size == 0 || !IsFlashModuleNumberAccepted(module)) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.UpdateFlashModuleEx;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    return slot(handle, module, 0, image, size, update_flags);
}
#endif

#ifndef KOP_CUSTOM_KopCalculateMaxPacketSize
// The maximum packet size lives in the handle record, which the queue area completes; until then
// the operation is not available.
uint32_t KopCalculateMaxPacketSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    if (size == nullptr || !_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    return KOP_NOT_IMPLEMENTED;
}
#endif

#ifndef KOP_CUSTOM_KopSetLinkMode
// The slot needs the mode's index in the supported-mode list, which the link-mode area provides;
// until then the operation is not available.
uint32_t KopSetLinkMode(KOP_ADAPTER_HANDLE handle, uint32_t /*mode*/) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    return KOP_NOT_IMPLEMENTED;
}
#endif

#ifndef KOP_CUSTOM_KopDetectPhyFlash
// The detected information lives in the handle record, which the external-PHY area completes;
// until then the operation is not available.
uint32_t KopDetectPhyFlash(KOP_ADAPTER_HANDLE handle, KOP_PHY_FLASH_INFO* info) {
    if (info == nullptr || !_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_INVALID_PARAMETER;
    return KOP_NOT_IMPLEMENTED;
}
#endif

#ifndef KOP_CUSTOM_KopDetectPhyEeprom
uint32_t KopDetectPhyEeprom(KOP_ADAPTER_HANDLE handle, KOP_PHY_EEPROM_INFO* info) {
    if (info == nullptr || !_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_INVALID_PARAMETER;
    return KOP_NOT_IMPLEMENTED;
}
#endif

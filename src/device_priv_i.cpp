// The dispatchers of the extension function table: queue enabling, the virtual-function (VF)
// operations a physical function offers, the original ETrack-id offset, NVM feature-configuration
// preservation and the external PHY flash page write.
//
// Every dispatcher checks the adapter handle it reaches the table through against the handle
// table, also where callers are expected to pass an opened handle: a released handle's record is
// gone, and its table must not be read. A VF handle is tested for null, and its parent adapter
// handle is checked the same way.
#include "kopadapter.h"
#include "kopdispatch.h"
#include "kopmemory.h"
#include "kopstatus.h"

#define KOP_EXT_BODY_ext_handle(name, result, params, args, bad, empty, checks, dispatcher) \
    result dispatcher KOP_PARAMS_WITH_HANDLE params {                                       \
        if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return bad;              \
        KOP_ARGUMENT_CHECK(result, args, checks)                                            \
        const KOP_ADAPTER_EXTENSION_FUNCTIONS* table = handle->Extension;                   \
        if (table == nullptr || table->name == nullptr) return empty;                       \
        return table->name KOP_CALL_WITH_HANDLE args;                                       \
    }

#define KOP_EXT_BODY_ext_vf(name, result, params, args, bad, empty, checks, dispatcher)   \
    result dispatcher KOP_PARAMS_WITH_VF_HANDLE params {                                  \
        if (vf_handle == nullptr) return bad;                                             \
        KOP_ARGUMENT_CHECK(result, args, checks)                                          \
        if (!_KopIsAdapterHandleValid(vf_handle->Parent, __FILE__, __LINE__)) return bad; \
        const KOP_ADAPTER_EXTENSION_FUNCTIONS* table = vf_handle->Parent->Extension;      \
        if (table == nullptr || table->name == nullptr) return empty;                     \
        return table->name KOP_CALL_WITH_VF_HANDLE args;                                  \
    }

// Written by hand below.
#define KOP_EXT_BODY_custom(...)

#define KOP_EXT_SLOT(number, name, result, params, args, kind, bad, empty, checks, dispatcher) \
    KOP_EXT_BODY_##kind(name, result, params, args, bad, empty, checks, dispatcher)
#define KOP_EXT_SLOT_NOHANDLE(...)
#include "kopextslots_i.def"
#undef KOP_EXT_SLOT
#undef KOP_EXT_SLOT_NOHANDLE

// Hands out a provisional VF record that names the parent handle, which the family's
// VfInitializeAdapter replaces with its own record. The provisional record is freed again when
// the family replaced it or when the VF was not opened (the out pointer is then null); a family
// that keeps it owns it.
uint32_t KopVfInitializeAdapter(KOP_ADAPTER_HANDLE handle, uint32_t vf_number, KOP_VF_HANDLE* vf_handle,
                                uint32_t init_flags) {
    if (vf_handle == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    auto* provisional = static_cast<KOP_VF_STRUCTURE*>(KOP_ALLOCATE(sizeof(KOP_VF_STRUCTURE)));
    if (provisional == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    provisional->Parent = handle;
    *vf_handle = provisional;

    uint32_t status = KOP_ADAPTER_HANDLE_INVALID;
    if (_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) {
        const KOP_ADAPTER_EXTENSION_FUNCTIONS* table = handle->Extension;
        if (table == nullptr || table->VfInitializeAdapter == nullptr) {
            status = KOP_NOT_IMPLEMENTED;
        } else {
            status = table->VfInitializeAdapter(handle, vf_number, vf_handle, init_flags);
        }
    }

    if (*vf_handle != provisional) {
        KOP_FREE(provisional);
    } else if (status != KOP_SUCCESS) {
        KOP_FREE(provisional);
        *vf_handle = nullptr;
    }
    return status;
}

// The slot takes only the out pointer.
uint32_t KopGetOriginalETrackIdOffset(KOP_ADAPTER_HANDLE handle, uint32_t* offset) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (offset == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const KOP_ADAPTER_EXTENSION_FUNCTIONS* table = handle->Extension;
    if (table == nullptr || table->GetOriginalETrackIdOffset == nullptr) return KOP_NOT_IMPLEMENTED;
    return table->GetOriginalETrackIdOffset(offset);
}

// The family's own page write when it has one; otherwise (or when it answers Not Implemented) the
// generic Aquantia PHY flash block write (kopphyflash_i.cpp). The result is that of the one that
// ran last. Both take the image length before the page offset.
uint32_t KopWriteAquantiaPhyFlashPage(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t length, uint32_t offset) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const KOP_ADAPTER_EXTENSION_FUNCTIONS* table = handle->Extension;
    if (table != nullptr && table->WriteAquantiaPhyFlashPage != nullptr) {
        const uint32_t status = table->WriteAquantiaPhyFlashPage(handle, data, length, offset);
        if (status != KOP_NOT_IMPLEMENTED) return status;
    }
    return _KopAquantiaProgramPhyFlashBlock(handle, data, length, offset);
}

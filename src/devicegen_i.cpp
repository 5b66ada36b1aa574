// Adapter handles: the handle table and the two handle checks.
#include "kopadapter.h"
#include "kopdebug.h"

KOP_ADAPTER_HANDLE Global_KopAdapters[KOP_MAX_ADAPTERS] = {};

uint64_t _KopMakeAdapterHandleSignature(const void* address) {
    if (address == nullptr) return 0;
    return reinterpret_cast<uint64_t>(address) | KOP_HANDLE_SIGNATURE_BITS;
}

bool _KopVerifyAdapterHandleSignature(KOP_ADAPTER_HANDLE handle, const char* file, uint32_t line) {
    if (handle == nullptr) return false;
    if (handle->Signature == _KopMakeAdapterHandleSignature(handle)) return true;
    KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "%s:%d ERROR - Adapter handle is not valid\n", file ? file : "",
                  line);
    return false;
}

bool _KopIsAdapterHandleValid(KOP_ADAPTER_HANDLE handle, const char* /*file*/, uint32_t /*line*/) {
    if (handle == nullptr) return false;
    for (auto entry : Global_KopAdapters) {
        if (entry == handle) return true;
    }
    return false;
}

KOP_ADAPTER_STRUCTURE* KopGetAdapterStructure(KOP_ADAPTER_HANDLE handle) { return handle; }

uint32_t KopGetAdapterFamily(KOP_ADAPTER_HANDLE handle) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return 0xFFFFFFFF;
    // No family fills the adapter function table yet: the slot is empty.
    return 0xFFFFFFFF;
}

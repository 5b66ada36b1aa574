// Generic device functions: IPsec and offload defaults for the families' tests, the transmit
// offload context, derived MAC addresses, text helpers, and the dispatchers that check the handle
// inline and add to the plain pattern.
#include <cstring>

#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopdispatch.h"
#include "kopgeneric.h"
#include "kopmemory.h"
#include "kopregistry.h"

namespace {

constexpr uint32_t kDerivedMacByte = 2;  // the address byte the index is added to
constexpr uint32_t kDerivedMacMaxIndex = 254;
constexpr size_t kMacAddressBytes = 6;

}  // namespace

// ---- IPsec and offload defaults ----

uint32_t _KopInitializeIpSecSaTable(KOP_ADAPTER_HANDLE handle) {
    const uint32_t count = KopGetIpSecMaxSaCount(handle);
    // An adapter without security associations has no table to build.
    if (count == 0) return KOP_SUCCESS;
    auto* entries = static_cast<KOP_IPSEC_SA*>(KOP_ALLOCATE(count * static_cast<uint32_t>(sizeof(KOP_IPSEC_SA))));
    if (entries == nullptr) return KOP_SUCCESS;
    std::memset(static_cast<void*>(entries), 0, count * sizeof(KOP_IPSEC_SA));
    std::memcpy(entries[0].Key, KOP_IPSEC_TEST_KEY, sizeof(entries[0].Key));
    entries[0].Spi = KOP_IPSEC_TEST_SPI;
    entries[0].Word11 = 0xFFFFFFFF;
    entries[0].Word12 = 1;  // the low half of a 64-bit field holding 1

    KOP_IPSEC_SA_TABLE table{};
    table.Entries = entries;
    table.Word = 1;
    table.CurrentIndex = 0;
    table.Extra[0] = 1;
    table.Extra[1] = 1;
    const uint32_t status = KopSetIpSecSaTable(handle, &table);
    KOP_FREE(entries);
    return status;
}

uint8_t _KopGetCurrentIpSecSa(KOP_ADAPTER_HANDLE handle, KOP_IPSEC_SA* entry) {
    if (handle == nullptr) return 0;
    const uint8_t index = handle->IpsecSaTable.CurrentIndex;
    if (entry != nullptr && handle->IpsecSaTable.Entries != nullptr && index < handle->IpsecSaEntryCount) {
        std::memcpy(static_cast<void*>(entry), &handle->IpsecSaTable.Entries[index], sizeof(KOP_IPSEC_SA));
    }
    return index;
}

uint32_t _KopSetCurrentIpSecSa(KOP_ADAPTER_HANDLE handle, uint8_t index, KOP_IPSEC_SA* entry) {
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    // Only an entry of the table the handle holds can become current.
    if (handle->IpsecSaTable.Entries == nullptr || index >= handle->IpsecSaEntryCount) return KOP_INVALID_PARAMETER;
    handle->IpsecSaTable.CurrentIndex = index;
    if (entry != nullptr) {
        std::memcpy(static_cast<void*>(entry), &handle->IpsecSaTable.Entries[index], sizeof(KOP_IPSEC_SA));
    }
    return KOP_SUCCESS;
}

uint32_t _KopGetTxOffloadContext(KOP_ADAPTER_HANDLE handle, KOP_TX_OFFLOAD_CONTEXT* context) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (context == nullptr) return KOP_INVALID_PARAMETER;
    std::memcpy(context, &handle->TxOffloadContext, sizeof(*context));
    return KOP_SUCCESS;
}

uint32_t _KopSetDefaultOffloadParameter(KOP_ADAPTER_HANDLE handle) {
    return KopSetOffloadParameter(handle, KOP_DEFAULT_OFFLOAD_PARAMETER);
}

uint32_t _KopDeriveMacAddress(const uint8_t* address, uint32_t index, uint8_t* derived) {
    if (address == nullptr || derived == nullptr || index > kDerivedMacMaxIndex) return KOP_INVALID_PARAMETER;
    std::memmove(derived, address, kMacAddressBytes);
    derived[kDerivedMacByte] = static_cast<uint8_t>(derived[kDerivedMacByte] + index);
    return KOP_SUCCESS;
}

void _KopStringToUpper(char* text) {
    if (text == nullptr) return;
    for (; *text != '\0'; ++text) {
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
    }
}

// ---- dispatchers with more than the plain pattern ----

uint32_t KopLoadFirmware(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.LoadFirmware;
    const uint32_t status = slot != nullptr ? slot(handle, image, size) : KOP_NOT_IMPLEMENTED;
    if (status == KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Firmware loaded successfully.");
    } else {
        KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_DIAGNOSTIC_FAILURES,
                      "Firmware load failed with status code %d: %s", static_cast<int>(status),
                      KopStatusTextOrUnknown(status));
    }
    return status;
}

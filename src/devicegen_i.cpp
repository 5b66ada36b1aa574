// Adapter handles: the handle table, opening and releasing an adapter, and the handle checks.
#include <atomic>
#include <cstring>

#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopdeviceos.h"
#include "kopmemory.h"
#include "kopmodules.h"
#include "kopos.h"
#include "koppci.h"

// Keeps a fixed table of open adapters, in which a null entry is a free slot, and takes an adapter
// from a PCI location to a usable handle and back. KopInitializeAdapter settles the location and
// device data, checks that a module takes the device, then has _KopAllocateAdapter claim a slot
// and OpenAdapter bring up the OS part, the module and the interrupt context. A failed open is
// unwound step by step until the slot is free again. KopReleaseAdapter takes down a handle that
// opened fully, so it must come last for that handle. The lookup and signature functions test a
// handle against the table and against its own address.
KOP_ADAPTER_HANDLE Global_KopAdapters[KOP_MAX_ADAPTERS] = {};

namespace {

void InitializeLinkSettings(KOP_LINK_SETTINGS* settings) {
    // Clearing the whole record first leaves zero in the fields not set below.
    std::memset(settings, 0, sizeof(*settings));
    settings->Size = KOP_LINK_SETTINGS_SIZE;
    settings->AutoNegAdvertisedSpeedDuplex = KOP_LINK_SETTINGS_ANY;
    settings->ForcedSpeedDuplex = KOP_LINK_SETTINGS_ANY;
    settings->LoopbackMode = KOP_LINK_SETTINGS_ANY;
}

// Frees a handle record and its extension block and gives its table entry back.
void FreeAdapter(KOP_ADAPTER_HANDLE handle) {
    // The entry is cleared before the memory goes, so a table search no longer finds the handle
    // once its record is freed.
    for (auto& entry : Global_KopAdapters) {
        if (entry == handle) entry = nullptr;
    }
    // The configuration records kept for the handle (filter arrays, IPsec SA buffer) go with it.
    _KopFreeConfigurationRecords(handle);
    // The extension pointer lives in the record, so the extension has to be freed first.
    KOP_FREE(handle->Extension);
    KOP_FREE(handle);
}

// The open from the table entry on (steps 8 to 19); on failure nothing of it remains.
uint32_t OpenAdapter(const KOP_DEVICE_LOCATION& location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                     uint32_t init_flags) {
    KOP_ADAPTER_HANDLE handle = *handle_out;
    handle->ResetDelay = 0;
    // The record keeps the caller's flags as given. The copy masked for a virtual function goes
    // only to the OS and module steps.
    handle->InitFlags = init_flags;
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "InitFlags: 0x%08x\n", init_flags);

    // The signature is built from the record's own address, so a byte copy of the record elsewhere
    // normally fails the signature check.
    handle->Signature = _KopMakeAdapterHandleSignature(handle);
    handle->Ids.VendorId = device->VendorId;
    handle->Ids.DeviceId = device->DeviceId;
    handle->Ids.SubsystemVendorId = device->SubsystemVendorId;
    handle->Ids.SubsystemId = device->SubsystemId;
    handle->Ids.RevisionId = device->RevisionId;
    InitializeLinkSettings(&handle->LinkSettings);
    // A null slot means the adapter has no such function. KopReleaseAdapter and
    // KopGetAdapterFamily test for that, so the table must be null before the module step runs.
    _KopClearAdapterFunctions(handle);

    // A virtual function has no firmware command interface of its own.
    uint32_t flags = _KopLocationIsVirtualFunction(location) ? init_flags & ~KOP_INIT_FIRMWARE_COMMANDS : init_flags;
    if ((flags & KOP_INIT_FORCE_BASE_DRIVER) != 0) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Forced base driver mode\n");
        KopSetDriverlessMode();
    }

    handle->TransmitBuffers = nullptr;
    handle->TransmitBufferCount = 0;
    handle->TransmitBufferIndex = 0;
    handle->TransmitBufferSize = 0;
    handle->TransmitBufferExtra = nullptr;
    // From here on each failure path has to uninitialize this lock before it returns.
    KopInitializeSpinLock(&handle->TransmitBufferLock);

    uint32_t status = _KopInitializeAdapterOs(location, device, handle, flags);
    if (status != KOP_SUCCESS) {
        // The OS step itself failed, so only the lock is undone here and _KopReleaseAdapterOs is
        // not called.
        KopUninitializeSpinLock(&handle->TransmitBufferLock);
        return status;
    }

    uint8_t completion = 0;
    status = _KopOsSpecCompleteAdapterInitialization(device, &completion);
    // A mode that does not support this step is no reason to fail the open.
    if (status == KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE) status = KOP_SUCCESS;
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Driver mode: %s\n",
                  _KopOsSpecIsDriverlessMode() ? "PYX driverless" : "PYX driver");

    // From here each step runs only if the one before succeeded, so every failure ends in the
    // shared cleanup below.
    uint32_t module = 0;
    if (status == KOP_SUCCESS && !_KopFindModuleForDevice(&location, &module)) {
        status = KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
    }
    if (status == KOP_SUCCESS) status = _KopModuleInitializeAdapter(location, device, handle_out, flags, module);
    if (status == KOP_SUCCESS) {
        status = _KopOsSpecSetInterruptContext(handle);
        // The module step had already succeeded, so its release function has to run here. The
        // earlier failures skip it because the module was not up yet.
        if (status != KOP_SUCCESS && handle->Functions.ReleaseAdapter != nullptr) {
            handle->Functions.ReleaseAdapter(handle);
        }
    }
    // Undoes the OS step and the lock, the reverse of the order they were set up in. The record
    // itself is left for KopInitializeAdapter to free.
    if (status != KOP_SUCCESS) {
        _KopReleaseAdapterOs(handle);
        KopUninitializeSpinLock(&handle->TransmitBufferLock);
    }
    return status;
}

}  // namespace

// ---- open and release ----

uint32_t KopInitializeAdapter(KOP_DEVICE_LOCATION location, void* device_info, KOP_ADAPTER_HANDLE* handle_out,
                              uint32_t init_flags) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION, "Entering KopInitializeAdapter\n");
    uint32_t status = KOP_SUCCESS;
    KOP_DEVICE_LOCATION extended = location;
    KOP_DEVICE built{};
    // Points at the local record unless the caller passes a KOP_DEVICE, so this pointer must not
    // be relied on after the call returns.
    KOP_DEVICE* device = &built;
    uint32_t first_word = 0;
    // The first four bytes tell the two accepted record types apart, so a non-null device_info
    // must have at least four readable bytes.
    if (device_info != nullptr) std::memcpy(&first_word, device_info, sizeof(first_word));

    if (handle_out == nullptr) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Returning early, parameter invalid\n");
        status = KOP_INVALID_PARAMETER;
    } else if ((init_flags & KOP_INIT_TXRX) != 0 && _KopOsSpecIsDriverlessMode()) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                      "Adapter cannot be initialized in Driverless Mode and with TX/RX enabled.\n");
        status = KOP_CONNECTION_DRIVER_FAILED;
    } else {
        // A location the bus scan does not know stays as given: no module accepts it then.
        if (KopGetExtendedDeviceLocation(&location, &extended) != KOP_SUCCESS) extended = location;
        if (device_info == nullptr) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "DeviceInfo was NULL - read device from location.\n");
            KopGetDeviceInformation(extended, device);
        } else if (first_word == KOP_DEVICE_MARKER) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "KOP_DEVICE detected\n");
            // The caller's record is used in place, not copied, and stays the caller's to free.
            device = static_cast<KOP_DEVICE*>(device_info);
        } else {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "PCI_DEVICE detected\n");
            // Apart from its first word, the passed record is not read: the device data comes from
            // the location instead.
            KopGetDeviceInformation(extended, device);
        }

        // Checking before the allocation keeps an unsupported device from taking a slot. On this
        // exit, as on the driverless one above, *handle_out is left untouched.
        if (!_KopFindModuleForDevice(&extended, nullptr)) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                          "Returning Early. Device is not supported; returns KOP_WRONG_MODULE_FOR_DEVICE\n");
            status = KOP_MODULE_DOES_NOT_SUPPORT_DEVICE;
        } else if (_KopAllocateAdapter(&extended, handle_out) != KOP_SUCCESS || *handle_out == nullptr) {
            // The allocator can report success with a null handle when memory runs out, which is
            // why both are tested. Its different failures all reach the caller as
            // KOP_NO_SLOT_AVAILABLE.
            KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                          "Internal memory structures full, returning early code KOP_NO_SLOT_AVAILABLE\n");
            status = KOP_NO_SLOT_AVAILABLE;
        } else {
            status = OpenAdapter(extended, device, handle_out, init_flags);
            if (status != KOP_SUCCESS) {
                FreeAdapter(*handle_out);
                // The record is gone: the caller gets no handle to a freed record.
                *handle_out = nullptr;
            }
        }
    }
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "KopInitializeAdapter returning %x\n", status);
    return status;
}

// Claims the first free slot for a zeroed record with a zeroed extension block. The handle is
// handed out only when both exist; until then *handle_out is null, except on invalid parameters,
// where it is not written.
uint32_t _KopAllocateAdapter(const KOP_DEVICE_LOCATION* location, KOP_ADAPTER_HANDLE* handle_out) {
    if (location == nullptr || handle_out == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE* entry = nullptr;
    for (auto& candidate : Global_KopAdapters) {
        if (candidate == nullptr) {
            entry = &candidate;
            break;
        }
    }
    *handle_out = nullptr;
    if (entry == nullptr) return KOP_ADAPTER_INITIALIZATION_FAILED;

    auto* record = static_cast<KOP_ADAPTER_HANDLE>(KOP_ALLOCATE(sizeof(KOP_ADAPTER_STRUCTURE)));
    // Running out of memory here shows as a null handle, not as an error status, so a caller has
    // to test the handle too. The slot has not been taken yet.
    if (record == nullptr) return KOP_SUCCESS;
    std::memset(static_cast<void*>(record), 0, sizeof(*record));
    *entry = record;

    auto* extension =
        static_cast<KOP_ADAPTER_EXTENSION_FUNCTIONS*>(KOP_ALLOCATE(sizeof(KOP_ADAPTER_EXTENSION_FUNCTIONS)));
    if (extension == nullptr) {
        *entry = nullptr;
        // The slot was cleared just before, so the table never points at the freed record.
        KOP_FREE(record);
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    std::memset(static_cast<void*>(extension), 0, sizeof(*extension));
    record->Extension = extension;
    // The location is copied by value, so the caller's structure need not outlive the call.
    record->Location = *location;
    *handle_out = record;
    return KOP_SUCCESS;
}

// Takes the adapter down in the reverse order of the open: module, OS part, lock, record. Every
// copy of the handle dangles after success.
uint32_t KopReleaseAdapter(KOP_ADAPTER_HANDLE handle) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (handle->Functions.ReleaseAdapter != nullptr) handle->Functions.ReleaseAdapter(handle);
    KopDebugPrint(KOP_DEBUG_RELEASE, "Starting _KopReleaseAdapterOs\n");
    _KopReleaseAdapterOs(handle);
    KopUninitializeSpinLock(&handle->TransmitBufferLock);
    FreeAdapter(handle);
    return KOP_SUCCESS;
}

void _KopClearAdapterFunctions(KOP_ADAPTER_STRUCTURE* adapter) {
    if (adapter == nullptr) return;
    std::memset(static_cast<void*>(&adapter->Functions), 0, sizeof(adapter->Functions));
}

// ---- queries and checks ----

KOP_ADAPTER_STRUCTURE* KopGetAdapterStructure(KOP_ADAPTER_HANDLE handle) { return handle; }

bool KopIsDriverlessMode() { return _KopOsSpecIsDriverlessMode(); }

bool KopIsDeviceSupported(const KOP_DEVICE_LOCATION* location) {
    if (location == nullptr) return false;
    // The null second argument means that the module index is not wanted, only whether one was
    // found.
    return _KopFindModuleForDevice(location, nullptr);
}

// Combines the address with fixed bits by OR, so the same address gives the same value each time
// and the check can recompute it instead of storing it elsewhere.
uint64_t _KopMakeAdapterHandleSignature(const void* address) {
    if (address == nullptr) return 0;
    return reinterpret_cast<uint64_t>(address) | KOP_HANDLE_SIGNATURE_BITS;
}

bool _KopVerifyAdapterHandleSignature(KOP_ADAPTER_HANDLE handle, const char* file, uint32_t line) {
    if (handle == nullptr) return false;
    // This reads through the handle, so the pointer must refer to readable memory.
    // _KopFindAdapterHandle compares pointers only and has no such need.
    if (handle->Signature == _KopMakeAdapterHandleSignature(handle)) return true;
    KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "%s:%d ERROR - Adapter handle is not valid\n", file ? file : "",
                  static_cast<int>(line));
    return false;
}

std::atomic<size_t> Global_KopAdapterLastFound{0};

bool _KopFindAdapterHandle(KOP_ADAPTER_HANDLE handle) {
    // Free slots hold null, so without this test a null handle would match the first free one.
    if (handle == nullptr) return false;
    for (size_t i = 0; i < KOP_MAX_ADAPTERS; ++i) {
        if (Global_KopAdapters[i] == handle) {
            // Relaxed order is enough for the index alone; the store orders no other memory
            // access.
            Global_KopAdapterLastFound.store(i, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

uint32_t KopGetAdapterFamily(KOP_ADAPTER_HANDLE handle) {
    // An invalid handle and an adapter without this function give the same 0xFFFFFFFF, so a caller
    // cannot tell them apart.
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return 0xFFFFFFFF;
    if (handle->Functions.GetAdapterFamily == nullptr) return 0xFFFFFFFF;
    return handle->Functions.GetAdapterFamily(handle);
}

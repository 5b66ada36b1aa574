// The OS half of adapter open and release: the per-adapter OS device context, the
// base-driver connection in driverless mode, and in kernel-support-driver mode the in-use
// mark, the stopped base driver, the memory regions and the kernel-mode context.
#include <cstring>

#include "freebsd/library/freebsdlibrary_i.h"
#include "kop.h"

namespace {

// Either flag alone is enough: the attach tests init_flags against this mask for a non-zero
// result, so KOP_INIT_TXRX by itself already leads to the in-use check and the mark.
constexpr uint32_t kInUseFlags = KOP_INIT_TXRX | KOP_INIT_FIRMWARE_COMMANDS;
// Counted in 32-bit words, not bytes: 15 * 4 = 60 = 0x3C, the PCI configuration dword whose low
// byte is the interrupt line.
constexpr uint32_t kPciInterruptDword = 15;

// Nulls the pointer after the free, so a repeated call does nothing. It has to run before the
// enclosing context is freed, because KOP_FREE on the context releases only the outer record and
// would lose this block.
void FreeKernelModeContext(KOP_OS_DEVICE_CONTEXT* context) {
    if (context->KernelModeContext != nullptr) {
        _KopFreeMemoryNonPaged(context->KernelModeContext, __FILE__, __LINE__);
        context->KernelModeContext = nullptr;
    }
}

}  // namespace

// Allocates the context, hangs it on the handle and then hands over to one of the two attach
// functions, chosen by the mode and by whether an interface name was found. On success the handle
// owns the context until _KopReleaseAdapterOs.
uint32_t _KopInitializeAdapterOs(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE handle,
                                 uint32_t init_flags) {
    KopDebugPrint(KOP_DEBUG_OS | KOP_DEBUG_SDK_FUNCTION,
                  "ENTER _KopInitializeAdapterOs: DeviceLocation: %d/%d/%d, DeviceInfo: %p, KopAdapter: %p, "
                  "InitFlags: %#x\n",
                  static_cast<int>(KopLocationBus(location.Packed)),
                  static_cast<int>(KopLocationDevice(location.Packed)),
                  static_cast<int>(KopLocationFunction(location.Packed)), static_cast<void*>(device),
                  static_cast<void*>(handle), init_flags);
    if (device == nullptr || !_KopVerifyAdapterHandleSignature(handle, __FILE__, __LINE__)) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopInitializeAdapterOs: DeviceInfo = %p , KopAdapter = %p\n",
                      static_cast<void*>(device), static_cast<void*>(handle));
        return KOP_INVALID_PARAMETER;
    }

    auto* context = static_cast<KOP_OS_DEVICE_CONTEXT*>(KOP_ALLOCATE(sizeof(KOP_OS_DEVICE_CONTEXT)));
    if (context == nullptr) {
        KopDebugPrint(KOP_DEBUG_OS | KOP_DEBUG_INITIALIZATION, "ERROR: Memory allocation for DeviceContext failed.\n");
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    // The zeros carry meaning later: an empty InterfaceName makes the attach skip stopping the
    // base driver, and a null KernelModeContext makes FreeKernelModeContext do nothing.
    std::memset(context, 0, sizeof(*context));
    // Must precede the attach calls: _KopOsSpecInitializeAdapterWithPyxDriver takes the context
    // from the handle, not as an argument, and refuses a handle without one.
    handle->OsDeviceContext = context;

    bool driverless = _KopOsSpecIsDriverlessMode();
    uint32_t status = _KopOsSpecFindInterfaceName(&location, context->InterfaceName, context->DriverInstance);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_OS | KOP_DEBUG_INITIALIZATION,
                      "_KopInitializeAdapterOs: Base driver name not found, error: %s\n",
                      KopStatusTextOrUnknown(status));
        // A missing interface name ends the open in driverless mode, with the lookup's status as
        // the result. Kernel-support mode goes on, since it can work on a device that no base
        // driver holds.
        if (!driverless) {
            handle->OsOpened = 1;
            status = _KopOsSpecInitializeAdapterWithPyxDriver(location, device, handle, init_flags);
        }
    } else {
        handle->OsOpened = 1;
        status = driverless ? _KopOsSpecInitializeAdapterInDriverlessMode(location, device, handle, init_flags)
                            : _KopOsSpecInitializeAdapterWithPyxDriver(location, device, handle, init_flags);
    }

    // The failed attach has already released what it took, KernelModeContext included, so just the
    // outer record is left. The handle's pointer is cleared first so that it doesn't point at
    // freed memory.
    if (status != KOP_SUCCESS) {
        handle->OsDeviceContext = nullptr;
        KOP_FREE(context);
    }
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "EXIT _KopInitializeAdapterOs with status %#x\n", status);
    return status;
}

// Tries the base driver first and then fills the device structure. A failed connection is
// tolerated unless KOP_INIT_REQUIRE_BASE_DRIVER is given; a failed device query ends the attach in
// either case.
uint32_t _KopOsSpecInitializeAdapterInDriverlessMode(KOP_DEVICE_LOCATION location, KOP_DEVICE* device,
                                                     KOP_ADAPTER_HANDLE handle, uint32_t init_flags) {
    if (device == nullptr || !_KopVerifyAdapterHandleSignature(handle, __FILE__, __LINE__)) {
        return KOP_INVALID_PARAMETER;
    }
    uint32_t status = _KopConnectToBaseDriver(handle);
    // Kept apart from status, which the device query below overwrites; the cleanup and the attach
    // mode both still need to know whether a connection exists.
    bool connected = status == KOP_SUCCESS;
    if (!connected) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopOsSpecInitializeAdapterInDriverlessMode: Cannot connect to base driver\n");
        if ((init_flags & KOP_INIT_REQUIRE_BASE_DRIVER) != 0) return status;
    }
    status = _KopGetDeviceInformationOs(location, device);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopOsSpecInitializeAdapterInDriverlessMode: Cannot fill device structure\n");
        // The failed open leaves no socket behind.
        if (connected) _KopDisconnectFromBaseDriver(handle);
        return status;
    }
    handle->OsAttachMode = connected ? KOP_OS_ATTACH_BASE_DRIVER : KOP_OS_ATTACH_NO_BASE_DRIVER;
    return KOP_SUCCESS;
}

// Takes its resources in a fixed order: kernel block, in-use mark, stopped base driver, memory
// regions, device information. Once status holds a failure the later steps are skipped, and
// control falls through to the one cleanup block near the end.
uint32_t _KopOsSpecInitializeAdapterWithPyxDriver(KOP_DEVICE_LOCATION location, KOP_DEVICE* device,
                                                  KOP_ADAPTER_HANDLE handle, uint32_t init_flags) {
    if (device == nullptr || !_KopVerifyAdapterHandleSignature(handle, __FILE__, __LINE__)) {
        return KOP_INVALID_PARAMETER;
    }
    KOP_OS_DEVICE_CONTEXT* context = handle->OsDeviceContext;
    if (context == nullptr) return KOP_ADAPTER_HANDLE_INVALID;

    bool in_use_asked = (init_flags & kInUseFlags) != 0;
    // An early refusal, made before anything is allocated. Another user can still take the device
    // between this check and the marking below, so that step can fail too and answers the same
    // status.
    if (in_use_asked && _KopOsSpecIsDeviceInUse(location)) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopInitializeAdapterOs: Adapter is already in use\n");
        return KOP_ADAPTER_ALREADY_IN_USE;
    }

    uint64_t physical = 0;
    // Comes before the mark and the driver stop, so a failed allocation can return at once with
    // nothing to undo.
    context->KernelModeContext = static_cast<KOP_KERNEL_MODE_CONTEXT*>(
        _KopAllocateMemoryNonPaged(sizeof(KOP_KERNEL_MODE_CONTEXT), 0, &physical, __FILE__, __LINE__));
    if (context->KernelModeContext == nullptr) {
        KopDebugPrint(KOP_DEBUG_OS | KOP_DEBUG_INITIALIZATION,
                      "ERROR: Memory allocation for KernelModeContext failed.\n");
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }

    // What this attach has done so far, undone in reverse when a later step fails.
    bool marked_in_use = false;
    bool driver_stopped = false;
    bool regions_requested = false;
    uint32_t status = KOP_SUCCESS;

    if (in_use_asked) {
        bool marked = _KopOsSpecSetDeviceInUse(handle, location, 1);
        KopDebugPrint(KOP_DEBUG_OS, "Adapter Can be used: %s\n", marked ? "YES" : "NO");
        if (!marked) status = KOP_ADAPTER_ALREADY_IN_USE;
        marked_in_use = marked;
    }

    // Marking and stopping have different conditions: with KOP_INIT_TXRX alone the device is
    // marked in use, but its base driver keeps running.
    if (status == KOP_SUCCESS && (init_flags & KOP_INIT_FIRMWARE_COMMANDS) != 0) {
        if (context->InterfaceName[0] != '\0' && _KopIsBaseDriverAvailable(&location)) {
            status = _KopStopBaseDriver(handle);
            // Set only when the stop succeeded, so the cleanup doesn't start a base driver that
            // this attach did not stop.
            driver_stopped = status == KOP_SUCCESS;
        } else {
            KopDebugPrint(KOP_DEBUG_OS, "_KopInitializeAdapterOs: Base driver not found, skipping stopping\n");
        }
    }

    // Virtual functions request no regions. _KopOsSpecReleaseAdapterInPyxMode makes the same test
    // before it releases them, so the two conditions must change together.
    if (status == KOP_SUCCESS && !_KopLocationIsVirtualFunction(location)) {
        status = _KopOsSpecRequestPciMemoryRegions(context, location, device);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Failed for request resource.\n");
        } else {
            regions_requested = true;
        }
    }

    if (status == KOP_SUCCESS) {
        status = _KopGetDeviceInformationOs(location, device);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_OS, "_KopOsSpecInitializeAdapterWithPyxDriver: Cannot fill device structure\n");
        }
    }

    if (status != KOP_SUCCESS) {
        // Leave the device as the attach found it: regions released, base driver running
        // again, no longer marked in use.
        if (regions_requested) _KopOsSpecReleasePciMemoryRegions(context, location);
        // Failures while undoing are logged but not stored in status, so the caller gets the
        // reason the attach failed and not a secondary error from the cleanup.
        if (driver_stopped && _KopStartBaseDriver(handle) != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_OS,
                          "_KopOsSpecInitializeAdapterWithPyxDriver: Starting base driver after a failed attach "
                          "failed\n");
        }
        if (marked_in_use && !_KopOsSpecSetDeviceInUse(handle, location, 0)) {
            KopDebugPrint(KOP_DEBUG_OS, "_KopOsSpecInitializeAdapterWithPyxDriver: Cannot mark device as not used\n");
        }
        FreeKernelModeContext(context);
        return status;
    }

    // Written only after every step has succeeded. _KopReleaseAdapterOs reads this value to choose
    // the matching release function.
    handle->OsAttachMode = KOP_OS_ATTACH_PYX;
    // No base-driver socket belongs to this kind of attach; -1 falls under the "zero or less" test
    // that the driverless release uses for no connection.
    handle->BaseDriverSocket = -1;
    return KOP_SUCCESS;
}

// Frees the context whatever the mode-specific release answers, so a failure status does not mean
// that the call can be repeated: a second call finds no context and gets
// KOP_ADAPTER_HANDLE_INVALID.
uint32_t _KopReleaseAdapterOs(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopReleaseAdapterOs: ERROR - KopAdapter is NULL\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    KOP_OS_DEVICE_CONTEXT* context = handle->OsDeviceContext;
    if (context == nullptr) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopReleaseAdapterOs: ERROR - DeviceContext is NULL\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    // Both driverless attach modes, with and without a base driver, take the first branch; the
    // socket value then decides whether there is something to disconnect.
    uint32_t status = handle->OsAttachMode != KOP_OS_ATTACH_PYX ? _KopOsSpecReleaseAdapterInDriverlessMode(handle)
                                                                : _KopOsSpecReleaseAdapterInPyxMode(handle);
    handle->OsDeviceContext = nullptr;
    KOP_FREE(context);
    return status;
}

uint32_t _KopOsSpecReleaseAdapterInDriverlessMode(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    // Zero or less means no open connection, which is a normal state for an attach made without
    // the base driver and therefore a success.
    if (handle->BaseDriverSocket <= 0) return KOP_SUCCESS;
    uint32_t status = _KopDisconnectFromBaseDriver(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopOsSpecReleaseAdapterInDriverlessMode: Cannot disconnect from base driver\n");
    }
    return status;
}

// Unlike the attach, it doesn't stop at the first failure: each step is tried, so a region that
// can't be released does not keep the device marked or its base driver stopped.
uint32_t _KopOsSpecReleaseAdapterInPyxMode(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr || handle->OsDeviceContext == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KOP_OS_DEVICE_CONTEXT* context = handle->OsDeviceContext;

    uint32_t status = KOP_SUCCESS;
    if (!_KopLocationIsVirtualFunction(handle->Location)) {
        status = _KopOsSpecReleasePciMemoryRegions(context, handle->Location);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_OS,
                          "_KopOsSpecReleaseAdapterInPyxMode: Cannot release memory regions, Status = %#x\n", status);
        }
    }
    // InUseMark guards the call, so a device opened without the in-use flags is not unmarked here.
    // A failure is logged and leaves status as it was.
    if (context->InUseMark != 0 && !_KopOsSpecSetDeviceInUse(handle, handle->Location, 0)) {
        KopDebugPrint(KOP_DEBUG_OS, "_KopOsSpecReleaseAdapterInPyxMode: Cannot mark device as not used\n");
    }
    // Tests the flags stored in the handle, because the attach's local record of what it stopped
    // is gone by now.
    if ((handle->InitFlags & KOP_INIT_FIRMWARE_COMMANDS) != 0) {
        status = _KopStartBaseDriver(handle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_OS,
                          "_KopOsSpecReleaseAdapterInPyxMode: Starting base driver failed! Status = %#x\n", status);
        }
    }
    FreeKernelModeContext(context);
    return status;
}

// Touches neither argument, so a caller must not read the output byte after this status.
uint32_t _KopOsSpecCompleteAdapterInitialization(KOP_DEVICE* /*device*/, uint8_t* /*out*/) {
    return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
}

// Driverless mode has no kernel block to fill, so the call succeeds there without doing anything.
uint32_t _KopOsSpecSetInterruptContext(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    if (_KopOsSpecIsDriverlessMode()) return KOP_SUCCESS;
    return _KopOsSpecSetInterruptContextForDevice(handle, handle->Location, handle->OsDeviceContext);
}

uint32_t _KopOsSpecSetInterruptContextForDevice(KOP_ADAPTER_STRUCTURE* record, KOP_DEVICE_LOCATION location,
                                                KOP_OS_DEVICE_CONTEXT* context) {
    if (record == nullptr || context == nullptr || context->KernelModeContext == nullptr) {
        return KOP_INVALID_PARAMETER;
    }
    uint32_t interrupt_dword = 0;
    uint32_t status = KopReadPciConfig32(location, kPciInterruptDword, &interrupt_dword);
    if (status != KOP_SUCCESS) return status;
    // The block is built whole in process memory and then copied in one request, because the
    // destination is reached through the kernel support driver. The value initialisation also
    // keeps stray stack bytes out of the fields not set below.
    KOP_KERNEL_MODE_CONTEXT block{};
    block.InterruptSeen = 0;
    block.RegisterWindow = record->RegisterWindow;
    block.InterruptLine = interrupt_dword & 0xFF;
    block.MacType = static_cast<uint32_t>(record->MacType);
    if (KopUtoKMemcpy(context->KernelModeContext, &block, sizeof(block)) == nullptr) return KOP_NOT_IMPLEMENTED;
    return KOP_SUCCESS;
}

// Sends the driver the address of the block that _KopOsSpecSetInterruptContextForDevice fills, so
// that function has to run first. _KopOsSpecUninitializeInterrupts sends the same address with
// another request number.
uint32_t _KopOsSpecInitializeInterrupts(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr || handle->OsDeviceContext == nullptr) return KOP_INVALID_PARAMETER;
    return _KopPyxDriverDeviceContextRequest(1, handle->OsDeviceContext->KernelModeContext);
}

uint32_t _KopOsSpecUninitializeInterrupts(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr || handle->OsDeviceContext == nullptr) return KOP_INVALID_PARAMETER;
    return _KopPyxDriverDeviceContextRequest(3, handle->OsDeviceContext->KernelModeContext);
}

// Polls by copying the block out afresh on each call. False covers a missing context and a failed
// copy as well as "no interrupt yet", so a caller can't tell these apart.
bool _KopOsSpecHasInterruptOccurred(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr || handle->OsDeviceContext == nullptr ||
        handle->OsDeviceContext->KernelModeContext == nullptr) {
        return false;
    }
    KOP_KERNEL_MODE_CONTEXT block{};
    if (KopKtoUMemcpy(&block, handle->OsDeviceContext->KernelModeContext, sizeof(block)) == nullptr) return false;
    return block.InterruptSeen != 0;
}

// Checks the handle's signature before it reads a field from it. The file and line are the
// caller's, so the log names the place that passed the bad handle.
KOP_OS_DEVICE_CONTEXT* _KopOsSpecGetAdapterOsContext(KOP_ADAPTER_HANDLE handle, const char* file, uint32_t line) {
    // The name goes to a "%s" conversion, which must not get a null pointer.
    const char* where = file != nullptr ? file : "";
    if (!_KopVerifyAdapterHandleSignature(handle, where, line)) {
        KopDebugPrint(KOP_DEBUG_OS,
                      "_KopOsSpecGetAdapterOsContext: KopAdapter is not correct! Assertion failed in: %s:%d\n", where,
                      static_cast<int>(line));
        return nullptr;
    }
    if (handle->OsDeviceContext == nullptr) {
        KopDebugPrint(KOP_DEBUG_OS,
                      "_KopOsSpecGetAdapterOsContext: DeviceContext is NULL! Assertion failed in: %s:%d\n", where,
                      static_cast<int>(line));
        return nullptr;
    }
    return handle->OsDeviceContext;
}

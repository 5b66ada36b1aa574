// Adapter life cycle: start, resets, transmit and receive unit switches with the user's event
// callbacks and the reset delay, the LED blink with its generic fall-back, and the small
// accessors of the handle record.
#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopdispatch.h"
#include "kopstatus.h"
#include "koptime.h"

namespace {

// Used for the start, unit and reset traces; KopResetLink has its own mask below.
constexpr uint32_t kLifeCycleLog = KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_RESET;       // 0x10800
constexpr uint32_t kResetLinkLog = KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_LINK_RESET;  // 0x11000
constexpr uint32_t kMillisecondsPerSecond = 1000;

// Takes the caller's line so that the check is given the place of the public function, not of this
// helper.
bool LifeIsValid(KOP_ADAPTER_HANDLE handle, uint32_t line) { return _KopIsAdapterHandleValid(handle, __FILE__, line); }

// Calls the callback registered for the event, if any, after logging the given line.
void RunEventCallback(KOP_ADAPTER_HANDLE handle, uint32_t event, const char* line) {
    // The event is used as an index without a range check, so callers must pass a value below
    // KOP_EVENT_COUNT. The entry is not read again once the callback has started, so a callback
    // may replace or unregister itself.
    const KOP_EVENT_CALLBACK& entry = handle->EventCallbacks[event];
    if (entry.Callback == nullptr) return;
    KopDebugPrint(kLifeCycleLog, "%s", line);
    entry.Callback(entry.Context);
}

constexpr const char* kStartCallbackLine = "Calling user-registered start event callback.\n";
constexpr const char* kResetCallbackLine = "Calling user-registered reset event callback.\n";

// The unit switches share the start event's log line.
template <auto Slot>
uint32_t SetUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable, uint32_t event, uint32_t line) {
    if (!LifeIsValid(handle, line)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.*Slot;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    uint32_t status = slot(handle, enable);
    if (status != KOP_SUCCESS) return status;
    RunEventCallback(handle, event, kStartCallbackLine);
    return KOP_SUCCESS;
}

// The reset of KopResetAdapter and KopResetAdapterEx: the slot, the reset callback on success,
// then the reset delay whatever the slot gave.
template <typename Call>
uint32_t ResetWithDelay(KOP_ADAPTER_HANDLE handle, const char* name, uint32_t line, Call call) {
    KopDebugPrint(kLifeCycleLog, "Entering %s\n", name);
    uint32_t status = KOP_ADAPTER_HANDLE_INVALID;
    if (LifeIsValid(handle, line)) {
        status = call();
        if (status == KOP_SUCCESS) RunEventCallback(handle, KOP_EVENT_RESET, kResetCallbackLine);
        // ResetDelay is read after the callback, so a delay that the callback sets with
        // KopSetResetDelay already applies to this reset. For the same reason the callback must
        // leave the handle open.
        KopDelayMilliseconds(handle->ResetDelay);
    }
    KopDebugPrint(kLifeCycleLog, "%s completed\n", name);
    return status;
}

}  // namespace

// ---- event callbacks ----

uint32_t KopRegisterEventCallback(KOP_ADAPTER_HANDLE handle, void (*callback)(void* context), uint32_t event,
                                  void* context) {
    if (!LifeIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    // A null callback is refused because null marks an empty entry; use KopUnregisterEventCallback
    // to clear one. The range check protects the array index for RunEventCallback as well.
    if (callback == nullptr || event >= KOP_EVENT_COUNT) return KOP_INVALID_PARAMETER;
    // Each event holds one callback, so a second registration replaces the first.
    handle->EventCallbacks[event] = {callback, context};
    return KOP_SUCCESS;
}

uint32_t KopUnregisterEventCallback(KOP_ADAPTER_HANDLE handle, uint32_t event) {
    if (!LifeIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (event >= KOP_EVENT_COUNT) return KOP_INVALID_PARAMETER;
    // Clearing an entry that is already empty also succeeds.
    handle->EventCallbacks[event] = {nullptr, nullptr};
    return KOP_SUCCESS;
}

// ---- start, resets, units ----

uint32_t KopStartAdapter(KOP_ADAPTER_HANDLE handle) {
    if (!LifeIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.StartAdapter;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    uint32_t status = slot(handle);
    // A failed start is returned before the callback, so user code runs only for an adapter whose
    // start slot reported success.
    if (status != KOP_SUCCESS) return status;
    RunEventCallback(handle, KOP_EVENT_START, kStartCallbackLine);
    return KOP_SUCCESS;
}

uint32_t KopSetTransmitUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    return SetUnit<&KOP_ADAPTER_FUNCTIONS::SetTransmitUnit>(handle, enable, KOP_EVENT_TRANSMIT_UNIT, __LINE__);
}

uint32_t KopSetReceiveUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    return SetUnit<&KOP_ADAPTER_FUNCTIONS::SetReceiveUnit>(handle, enable, KOP_EVENT_RECEIVE_UNIT, __LINE__);
}

uint32_t KopResetAdapter(KOP_ADAPTER_HANDLE handle) {
    return ResetWithDelay(handle, "KopResetAdapter", __LINE__, [handle] {
        const auto slot = handle->Functions.ResetAdapter;
        return slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle);
    });
}

// Raises the same KOP_EVENT_RESET as KopResetAdapter; the callback is not told the reset type.
uint32_t KopResetAdapterEx(KOP_ADAPTER_HANDLE handle, uint32_t reset_type) {
    return ResetWithDelay(handle, "KopResetAdapterEx", __LINE__, [handle, reset_type] {
        const auto slot = handle->Functions.ResetAdapterEx;
        return slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, reset_type);
    });
}

uint32_t KopResetPhy(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kLifeCycleLog, "Entering KopResetPhy\n");
    if (!LifeIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.ResetPhy;
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    uint32_t status = slot(handle);
    // Unlike the adapter resets, a failed PHY reset returns at once, without the delay or the
    // completion trace. No event callback runs here in either case.
    if (status != KOP_SUCCESS) return status;
    KopDelayMilliseconds(handle->ResetDelay);
    KopDebugPrint(kLifeCycleLog, "KopResetPhy completed\n");
    return KOP_SUCCESS;
}

uint32_t KopResetLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings, KOP_LINK_STATE* state) {
    KopDebugPrint(kResetLinkLog, "Entering KopResetLink\n");
    if (!LifeIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.ResetLink;
    // Settings and state go to the slot unchecked, so null handling is up to the family. The
    // status is kept rather than returned, because the delay below follows a failed or
    // unimplemented reset too.
    uint32_t status = slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, settings, state);
    if (handle->ResetDelay != 0) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Delaying %u milliseconds requested by KopSetResetDelay\n",
                      handle->ResetDelay);
        KopDelayMilliseconds(handle->ResetDelay);
    }
    return status;
}

uint32_t KopSetResetDelay(KOP_ADAPTER_HANDLE handle, uint32_t milliseconds) {
    if (!LifeIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    // Stored per handle and used by the adapter, PHY and link resets; 0 asks for no extra wait.
    handle->ResetDelay = milliseconds;
    return KOP_SUCCESS;
}

// ---- LED blink ----

uint32_t KopBlinkAdapterLed(KOP_ADAPTER_HANDLE handle, uint32_t seconds, uint32_t interval_ms) {
    if (!LifeIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    if (const auto blink = handle->Functions.BlinkAdapterLed; blink != nullptr) {
        uint32_t status = blink(handle, seconds, interval_ms);
        // A family can fill the slot and still answer KOP_NOT_IMPLEMENTED to get the generic
        // blink; any other result, including an error, is final.
        if (status != KOP_NOT_IMPLEMENTED) return status;
    }
    // Generic blink: toggle the LED every interval for the given time, then switch it off.
    const auto toggle = handle->Functions.ToggleAdapterLed;
    uint32_t status = KOP_NOT_IMPLEMENTED;
    // A zero interval would never advance the elapsed time and the loop would not end. With either
    // argument zero the loop is skipped and the status stays KOP_NOT_IMPLEMENTED.
    if (seconds != 0 && interval_ms != 0) {
        // Computed in 64 bits because 4294968 seconds already exceed 32 bits in milliseconds.
        const uint64_t duration = uint64_t{seconds} * kMillisecondsPerSecond;
        uint32_t counter = 0;
        // Blocks the caller for whole intervals, so the total can run past the duration. One
        // second at 300 ms gives steps at 0, 300, 600 and 900 with LED values 0, 1, 0, 1, and ends
        // after 1200 ms.
        for (uint64_t elapsed = 0; elapsed < duration; elapsed += interval_ms, ++counter) {
            if (toggle != nullptr) toggle(handle, static_cast<uint8_t>(counter & 1));
            KopDelayMilliseconds(interval_ms);
        }
        status = KOP_SUCCESS;
    }
    // An even number of steps ends with the value 1, so the LED is set to 0 whatever the loop did
    // last.
    if (toggle != nullptr) toggle(handle, 0);
    return status;
}

// ---- control queue support ----

bool KopIsControlQSupported(KOP_ADAPTER_HANDLE handle, uint32_t type) {
    if (!LifeIsValid(handle, __LINE__)) {
        // Prints only the pointer's value; the refused handle is not dereferenced.
        KopDebugPrintFileLine(KOP_DEBUG_DIAGNOSTIC_FAILURES, __func__, __LINE__, "Adapter handle is invalid: %p\n",
                              static_cast<void*>(handle));
        return false;
    }
    const auto slot = handle->Functions.IsControlQSupported;
    // An empty slot counts as "not supported", so the caller cannot tell it from a family that
    // answers false.
    if (slot == nullptr) return false;
    return slot(handle, type);
}

// ---- accessors ----

uint64_t KopGetMacType(KOP_ADAPTER_HANDLE handle) { return LifeIsValid(handle, __LINE__) ? handle->MacType : 0; }

uint32_t KopGetInitFlags(KOP_ADAPTER_HANDLE handle, uint32_t* flags) {
    // Null is tested first, and both failures share one code, so the result does not show which
    // argument was bad.
    if (flags == nullptr || !LifeIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    *flags = handle->InitFlags;
    return KOP_SUCCESS;
}

void* KopGetFamilyState(KOP_ADAPTER_HANDLE handle) { return LifeIsValid(handle, __LINE__) ? handle->FamilyState : nullptr; }

void KopSetClientAdapter(KOP_ADAPTER_HANDLE handle, void* node) {
    // The pointer is kept as given and handed back by KopGetClientAdapter. A refused handle is
    // ignored silently.
    if (LifeIsValid(handle, __LINE__)) handle->ClientAdapter = node;
}

void* KopGetClientAdapter(KOP_ADAPTER_HANDLE handle) {
    return LifeIsValid(handle, __LINE__) ? handle->ClientAdapter : nullptr;
}

// The operating mode is checked against the handle table like every other accessor: a released
// handle still carries a matching signature in freed memory, so a signature check alone would
// read and write a freed record.
uint32_t KopGetAdapterOperatingMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode) {
    if (!LifeIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (mode == nullptr) return KOP_INVALID_PARAMETER;
    *mode = handle->OsAttachMode;
    return KOP_SUCCESS;
}

uint32_t KopSetAdapterOperatingMode(KOP_ADAPTER_HANDLE handle, uint32_t mode) {
    if (!LifeIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    // Only these three modes are stored; any other value leaves the current mode unchanged.
    if (mode != KOP_OS_ATTACH_PYX && mode != KOP_OS_ATTACH_BASE_DRIVER && mode != KOP_OS_ATTACH_NO_BASE_DRIVER) {
        return KOP_INVALID_PARAMETER;
    }
    handle->OsAttachMode = mode;
    return KOP_SUCCESS;
}

bool KopIsIntegratedDevice(KOP_ADAPTER_HANDLE handle) {
    return LifeIsValid(handle, __LINE__) && handle->IntegratedDevice != 0;
}

uint32_t KopGetResourceCalculationMethod(KOP_ADAPTER_HANDLE handle, bool transmit) {
    if (!LifeIsValid(handle, __LINE__)) return 0;
    // Entry 0 is for transmit and entry 1 for receive. The 0 returned above for a refused handle
    // is not marked as an error.
    return handle->ResourceCalculationMethod[transmit ? 0 : 1];
}

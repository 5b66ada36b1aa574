// The public dispatchers of the adapter function table and of the extension function table.
// One dispatcher per slot, named Kop + slot name: it checks the adapter handle, looks the slot up
// in the handle's table and calls it. Declarations are generated from kopslots_i.def and
// kopextslots_i.def; the few dispatchers whose parameters differ from their slot's are declared
// by hand below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>

#include "kopfunctions.h"
#include "kopslottypes.h"
#include "koptypes.h"

// ---- Generator helpers (shared by the dispatcher sources and their test) ----

#define KOP_CAT(a, b) KOP_CAT_(a, b)
#define KOP_CAT_(a, b) a##b
#define KOP_UNPAREN(...) __VA_ARGS__
#define KOP_IF(condition) KOP_CAT(KOP_IF_, condition)
#define KOP_IF_1(...) __VA_ARGS__
#define KOP_IF_0(...)
#define KOP_NOT(condition) KOP_CAT(KOP_NOT_, condition)
#define KOP_NOT_0 1
#define KOP_NOT_1 0

// A dispatcher written by hand elsewhere is listed in kopcustom_i.def as
// "#define KOP_CUSTOM_<name> KOP_CUSTOM_DISPATCHER"; KOP_IS_HANDWRITTEN(<name>) is then 1, else 0.
#define KOP_CUSTOM_DISPATCHER ~, 1
#define KOP_PROBE_SECOND(first, second, ...) second
#define KOP_PROBE(...) KOP_PROBE_SECOND(__VA_ARGS__, 0, ~)
#define KOP_IS_HANDWRITTEN(dispatcher) KOP_PROBE(KOP_CUSTOM_##dispatcher)
#include "kopcustom_i.def"

// Whether a row of kopslots_i.def gets a generated dispatcher, by its kind: every plain and custom
// one that nobody has written by hand (kopcustom_i.def).
#define KOP_GENERATED(kind, dispatcher) KOP_GENERATED_##kind(dispatcher)
#define KOP_GENERATED_UNLESS_HANDWRITTEN(dispatcher) KOP_NOT(KOP_IS_HANDWRITTEN(dispatcher))
#define KOP_GENERATED_plain_status KOP_GENERATED_UNLESS_HANDWRITTEN
#define KOP_GENERATED_plain_param KOP_GENERATED_UNLESS_HANDWRITTEN
#define KOP_GENERATED_plain_query KOP_GENERATED_UNLESS_HANDWRITTEN
#define KOP_GENERATED_plain_zero KOP_GENERATED_UNLESS_HANDWRITTEN
#define KOP_GENERATED_plain_default KOP_GENERATED_UNLESS_HANDWRITTEN
#define KOP_GENERATED_plain_queuecount KOP_GENERATED_UNLESS_HANDWRITTEN
#define KOP_GENERATED_plain_lanport KOP_GENERATED_UNLESS_HANDWRITTEN
#define KOP_GENERATED_plain_progmode KOP_GENERATED_UNLESS_HANDWRITTEN
#define KOP_GENERATED_custom KOP_GENERATED_UNLESS_HANDWRITTEN
#define KOP_GENERATED_custom_args(dispatcher) 0
#define KOP_GENERATED_crcs(dispatcher) 0
#define KOP_GENERATED_none(dispatcher) 0

// Whether a row of kopslots_i.def has a dispatcher declared from the list (all but those whose
// parameters differ from the slot's, and the slots without a dispatcher).
#define KOP_DECLARED(kind) KOP_DECLARED_##kind
#define KOP_DECLARED_plain_status 1
#define KOP_DECLARED_plain_param 1
#define KOP_DECLARED_plain_query 1
#define KOP_DECLARED_plain_zero 1
#define KOP_DECLARED_plain_default 1
#define KOP_DECLARED_plain_queuecount 1
#define KOP_DECLARED_plain_lanport 1
#define KOP_DECLARED_plain_progmode 1
#define KOP_DECLARED_custom 1
#define KOP_DECLARED_custom_args 0
#define KOP_DECLARED_crcs 0
#define KOP_DECLARED_none 0

// The empty-slot result of a generated dispatcher (inside the dispatcher, where "handle" is valid).
#define KOP_EMPTY_RESULT(kind, value) KOP_EMPTY_RESULT_##kind(value)
#define KOP_EMPTY_RESULT_plain_status(value) value
#define KOP_EMPTY_RESULT_plain_param(value) value
#define KOP_EMPTY_RESULT_plain_query(value) value
#define KOP_EMPTY_RESULT_plain_zero(value) value
#define KOP_EMPTY_RESULT_plain_default(value) value
#define KOP_EMPTY_RESULT_plain_queuecount(value) value
#define KOP_EMPTY_RESULT_plain_progmode(value) value
#define KOP_EMPTY_RESULT_custom(value) value
#define KOP_EMPTY_RESULT_plain_lanport(value) KopLocationFunction(handle->Location.Packed)

// Call lists: the first argument in front of a slot's parenthesised argument names.
#define KOP_CALL_WITH_HANDLE(...) (handle __VA_OPT__(, ) __VA_ARGS__)
#define KOP_CALL_WITH_VF_HANDLE(...) (vf_handle __VA_OPT__(, ) __VA_ARGS__)

// The argument checks of a row: KOP_ARGUMENT_CHECK(result type, (argument names),
// ((argument numbers), null result)) returns the null result from the enclosing function when one
// of the numbered arguments is null (a pointer) or 0 (an integer); no numbers, no check.
#define KOP_ARGUMENT_CHECK(result_type, args, checks) KOP_ARGUMENT_CHECK_1(result_type, args, KOP_UNPAREN checks)
#define KOP_ARGUMENT_CHECK_1(...) KOP_ARGUMENT_CHECK_2(__VA_ARGS__)
#define KOP_ARGUMENT_CHECK_2(result_type, args, numbers, null_result) \
    KOP_ARGUMENT_CHECK_3(result_type, args, null_result, KOP_UNPAREN numbers)
#define KOP_ARGUMENT_CHECK_3(...) KOP_ARGUMENT_CHECK_4(__VA_ARGS__)
#define KOP_ARGUMENT_CHECK_4(result_type, args, null_result, ...)                  \
    __VA_OPT__(if (_KopArgumentMissing<__VA_ARGS__>(std::forward_as_tuple args)) { \
        return _KopResultAs<result_type>(null_result);                             \
    })

template <typename T>
constexpr bool _KopArgumentIsZero(const T& value) {
    if constexpr (std::is_pointer_v<T>) {
        return value == nullptr;
    } else {
        return value == 0;
    }
}

// True when one of the arguments with the given numbers (counted from 1) is null or 0.
template <size_t... Numbers, typename Tuple>
constexpr bool _KopArgumentMissing(const Tuple& arguments) {
    return (_KopArgumentIsZero(std::get<Numbers - 1>(arguments)) || ...);
}

// A result value of the slot list converted to a dispatcher's result type (0 gives a null pointer).
template <typename Result, typename Value>
inline Result _KopResultAs(Value value) {
    if constexpr (std::is_pointer_v<Result>) {
        return reinterpret_cast<Result>(static_cast<uintptr_t>(value));
    } else {
        return static_cast<Result>(value);
    }
}

// ---- Adapter function table dispatchers ----

#define KOP_SLOT(number, name, result, params, args, kind, bad, empty, checks, dispatcher) \
    KOP_IF(KOP_DECLARED(kind))(result dispatcher KOP_PARAMS_WITH_HANDLE params;)
#define KOP_SLOT_NOHANDLE(...)
#include "kopslots_i.def"
#undef KOP_SLOT
#undef KOP_SLOT_NOHANDLE

// Slot EvaluateManageabilityCrcs: update (mode 1) or only verify (mode 0) the manageability CRCs.
uint32_t KopUpdateManageabilityCrcs(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words);
uint32_t KopVerifyManageabilityCrcs(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words);

// Dispatchers whose parameters differ from their slot's.
// MSI-X table word access: the slot also gets the byte offset (index x 4).
uint32_t KopReadMsixMemory32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value);
uint32_t KopWriteMsixMemory32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t value);
// Works on an image in memory: the slot gets the image only.
uint32_t KopUpdateChecksumInImage(KOP_ADAPTER_HANDLE handle, uint8_t* image);
// The slot also gets the offset in the module (0).
uint32_t KopUpdateFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image, uint32_t size);
uint32_t KopUpdateFlashModuleEx(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image, uint32_t size,
                                uint32_t update_flags);
// The slot takes only the handle; the dispatcher hands out the maximum packet size.
uint32_t KopCalculateMaxPacketSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
// The slot also gets the mode's index in the supported-mode list.
uint32_t KopSetLinkMode(KOP_ADAPTER_HANDLE handle, uint32_t mode);
// The slots take only the handle; the dispatchers copy out the detected information.
uint32_t KopDetectPhyFlash(KOP_ADAPTER_HANDLE handle, KOP_PHY_FLASH_INFO* info);
uint32_t KopDetectPhyEeprom(KOP_ADAPTER_HANDLE handle, KOP_PHY_EEPROM_INFO* info);

// ---- Extension function table dispatchers ----

#define KOP_EXT_SLOT(number, name, result, params, args, kind, bad, empty, checks, dispatcher) \
    result dispatcher KOP_EXT_PARAMS_##kind params;
#define KOP_EXT_SLOT_NOHANDLE(number, name, result, params, args, kind, bad, empty, checks, dispatcher) \
    result dispatcher KOP_PARAMS_WITH_HANDLE params;
#include "kopextslots_i.def"
#undef KOP_EXT_SLOT
#undef KOP_EXT_SLOT_NOHANDLE

// The generic external PHY flash page write that KopWriteAquantiaPhyFlashPage falls back to.
uint32_t _KopAquantiaProgramPhyFlashBlock(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                          uint32_t page_offset);

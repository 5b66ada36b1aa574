// OTP, alternate RAM and firmware-information dispatchers: they log their entry and their
// failures, check that OTP exists and is large enough before calling the family, refuse OTP writes
// that would clear a programmed bit and bound alternate-RAM addresses by the RAM size. Also the
// UDP tunnel, host-interface command, thermal data, reset-level, OTP-version and PCI-CSR
// dispatchers.
#include <cstring>

#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopdispatch.h"
#include "kopstatus.h"

namespace {

constexpr uint32_t kEntryLog = KOP_DEBUG_SDK_FUNCTION;                                            // 0x10000
constexpr uint32_t kOtpFailureLog = KOP_DEBUG_EEPROM;                                             // 0x40000
constexpr uint32_t kFirmwareFailureLog = KOP_DEBUG_DIAGNOSTIC_FAILURES | KOP_DEBUG_SDK_FUNCTION;  // 0x810000
// KopWriteOtp subtracts this from the OTP size, so an OTP of 1024 bytes accepts at most 1016.
constexpr uint32_t kOtpWriteReserve = 8;  // bytes of OTP a whole-image write leaves alone

// The line is a parameter so that callers can pass their own __LINE__ and the check reports the
// place that asked. __FILE__ can stay here because the callers are in the same file.
bool FwinfoIsValid(KOP_ADAPTER_HANDLE handle, uint32_t line) { return _KopIsAdapterHandleValid(handle, __FILE__, line); }

// The OTP pattern around an operation: the entry line, and the failure line for any failure.
template <typename Operation>
uint32_t OtpOperation(const char* entry_line, Operation operation) {
    // Printing through "%s" keeps the entry text from being read as a format string.
    KopDebugPrint(kEntryLog, "%s", entry_line);
    // Each dispatcher puts its checks inside the operation, so an early return there still comes
    // back here and gets its failure line. Nested dispatchers log too: a read that fails inside
    // KopWriteOtp32 is logged once for the read and once for the write.
    uint32_t status = operation();
    if (status != KOP_SUCCESS) KopDebugPrint(kOtpFailureLog, "%08x - %s\n", status, KopStatusTextOrUnknown(status));
    return status;
}

// True when the availability query succeeds and reports OTP.
bool OtpIsAvailable(KOP_ADAPTER_HANDLE handle) {
    // Starting at 0 makes a query that stores nothing count as no OTP.
    uint8_t available = 0;
    // A failed query and an absent OTP both become false, so callers of this helper answer
    // KOP_FEATURE_NOT_ENABLED_HW for either.
    return KopIsOtpAvailable(handle, &available) == KOP_SUCCESS && available != 0;
}

// The smallest size of the second (lock-bit) buffer of a whole-OTP transfer: the word count
// divided by the words per lock bit; no requirement when the family gives no lock geometry.
uint32_t SmallestLockBufferSize(const KOP_OTP_INFORMATION& information) {
    // This test also guards the division below against a zero divisor.
    if (information.WordsPerLockBit == 0) return 0;
    // For example, 256 words with 32 words per lock bit give 8, and a lock buffer length below 8
    // is refused by CheckOtpTransfer.
    return information.WordCount / information.WordsPerLockBit;
}

// The argument and size checks shared by KopReadOtp and KopWriteOtp.
uint32_t CheckOtpTransfer(KOP_ADAPTER_HANDLE handle, const uint8_t* buffer, const uint32_t* length,
                          const uint8_t* second, const uint32_t* second_length, uint32_t* size) {
    // The second buffer and its length must be given together or both left null; comparing the two
    // null tests catches a lone one. A bad handle is reported as an invalid parameter here, not
    // with the handle status.
    if (!FwinfoIsValid(handle, __LINE__) || buffer == nullptr || length == nullptr ||
        (second == nullptr) != (second_length == nullptr)) {
        return KOP_INVALID_PARAMETER;
    }
    // The size goes back to the caller, because the length rule differs: a read needs room for at
    // least the whole OTP, while a write may cover at most the usable part.
    uint32_t status = KopGetOtpSize(handle, size);
    if (status != KOP_SUCCESS) return status;
    // Reading *second_length is possible only because of the null test in front of it. Without a
    // second buffer the lock size is not checked at all.
    if (second_length != nullptr && *second_length < SmallestLockBufferSize(handle->OtpInformation)) {
        return KOP_NOT_ENOUGH_SPACE;
    }
    return KOP_SUCCESS;
}

// Firmware information: the slot, then a success or failure line.
template <auto Slot, typename Output>
uint32_t ReadFirmwareInformation(KOP_ADAPTER_HANDLE handle, Output* output, uint32_t line, const char* success_line,
                                 const char* failure_format) {
    // A bad handle or null output returns before any line is logged; the success and failure lines
    // cover only what follows these checks.
    if (!FwinfoIsValid(handle, line)) return KOP_ADAPTER_HANDLE_INVALID;
    if (output == nullptr) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.*Slot;
    // An empty slot is turned into a status instead of returning at once, so it gets a failure
    // line as well.
    uint32_t status = slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, output);
    if (status == KOP_SUCCESS) {
        KopDebugPrint(kEntryLog, "%s", success_line);
    } else {
        // Here the caller's text is itself the format, so it must contain one %d for the status
        // followed by one %s for its text.
        KopDebugPrint(kFirmwareFailureLog, failure_format, static_cast<int>(status), KopStatusTextOrUnknown(status));
    }
    return status;
}

// The alternate RAM's size in bytes (0 for a bad handle, an empty slot or a failed query).
uint32_t AltRamSize(KOP_ADAPTER_HANDLE handle) {
    // A size of 0 closes the whole range: callers refuse any address >= size, so when the size
    // cannot be had every address is turned down.
    if (!FwinfoIsValid(handle, __LINE__)) return 0;
    const auto slot = handle->Functions.GetAltRamSize;
    uint32_t size = 0;
    if (slot == nullptr || slot(handle, &size) != KOP_SUCCESS) return 0;
    return size;
}

}  // namespace

// ---- OTP ----

uint32_t KopDetectOtp(KOP_ADAPTER_HANDLE handle) {
    return OtpOperation("Enter KopDetectOtp function\n", [&]() -> uint32_t {
        if (!FwinfoIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
        const auto slot = handle->Functions.InitializeOtp;
        // Detection runs the family's InitializeOtp slot, so a call here is more than a query of
        // the handle's state.
        return slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle);
    });
}

uint32_t KopIsOtpAvailable(KOP_ADAPTER_HANDLE handle, uint8_t* available) {
    return OtpOperation("Enter KopIsOtpAvailable function\n", [&]() -> uint32_t {
        if (available == nullptr || !FwinfoIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
        const auto slot = handle->Functions.IsOtpAvailable;
        // With an empty slot the output is not written, which is why the callers in this file set
        // their flag to 0 beforehand.
        return slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, available);
    });
}

uint32_t KopGetOtpSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    return OtpOperation("Enter KopGetOtpSize function\n", [&]() -> uint32_t {
        if (size == nullptr || !FwinfoIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
        const auto slot = handle->Functions.GetOtpSize;
        return slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, size);
    });
}

uint32_t KopGetOtpInfoStructure(KOP_ADAPTER_HANDLE handle, KOP_OTP_INFORMATION* information) {
    return OtpOperation("Enter KopGetOtpInfoStructure function\n", [&]() -> uint32_t {
        if (information == nullptr || !FwinfoIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
        // Zero in advance, so that a query which fails without storing anything does not lead to
        // the copy below.
        uint8_t available = 0;
        uint32_t status = KopIsOtpAvailable(handle, &available);
        if (available != 0) {
            *information = handle->OtpInformation;
            return KOP_SUCCESS;
        }
        return status;
    });
}

uint32_t KopReadOtp32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    return OtpOperation("Enter KopReadOtp32 function\n", [&]() -> uint32_t {
        // Offsets are in bytes and must fall on a 4-byte word: 4 and 8 pass, 6 is refused before
        // the hardware is asked anything.
        if (offset % 4 != 0 || value == nullptr || !FwinfoIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
        if (!OtpIsAvailable(handle)) return KOP_FEATURE_NOT_ENABLED_HW;
        uint32_t size = 0;
        uint32_t status = KopGetOtpSize(handle, &size);
        if (status != KOP_SUCCESS) return status;
        // The size itself is already outside. With an OTP of 1024 bytes, 1020 is the last offset
        // accepted.
        if (offset >= size) return KOP_INVALID_PARAMETER;
        const auto slot = handle->Functions.ReadOtp32;
        return slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, offset, value);
    });
}

uint32_t KopWriteOtp32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    return OtpOperation("Enter KopWriteOtp32 function\n", [&]() -> uint32_t {
        if (offset % 4 != 0 || !FwinfoIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
        if (!OtpIsAvailable(handle)) return KOP_FEATURE_NOT_ENABLED_HW;
        uint32_t current = 0;
        // This read also applies the range check against the OTP size, so the write has none of
        // its own. If the current word cannot be read, nothing is written.
        uint32_t status = KopReadOtp32(handle, offset, &current);
        if (status != KOP_SUCCESS) return status;
        // An unchanged word needs no write, so this succeeds even for a family without a
        // WriteOtp32 slot.
        if (current == value) return KOP_SUCCESS;
        // A programmed bit cannot go back to 0.
        if ((current & ~value) != 0) return KOP_OTP_CANT_UPDATED;
        // Only values that keep all programmed bits get this far. With current 0x5, a value of 0x7
        // passes because 0x5 & ~0x7 is 0, while 0x6 is refused because 0x5 & ~0x6 is 0x1.
        const auto slot = handle->Functions.WriteOtp32;
        return slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, offset, value);
    });
}

uint32_t KopGetOtpLockBit(KOP_ADAPTER_HANDLE handle, uint32_t index, uint8_t* lock) {
    return OtpOperation("Enter KopGetOtpLockBit function\n", [&]() -> uint32_t {
        if (lock == nullptr || !FwinfoIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
        uint32_t size = 0;
        uint32_t status = KopGetOtpSize(handle, &size);
        if (status != KOP_SUCCESS) return status;
        if (index >= size) return KOP_INVALID_PARAMETER;
        const auto slot = handle->Functions.GetOtpLockBit;
        return slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, index, lock);
    });
}

uint32_t KopSetOtpLockBit(KOP_ADAPTER_HANDLE handle, uint32_t index, uint8_t value) {
    return OtpOperation("Enter KopSetOtpLockBit function\n", [&]() -> uint32_t {
        if (!FwinfoIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
        // Starting as set is the cautious choice: if the query succeeded without storing a value,
        // the bit would count as set and no lock would be written.
        uint8_t lock = 1;
        uint32_t status = KopGetOtpLockBit(handle, index, &lock);
        if (status != KOP_SUCCESS) return status;
        // Both sides are reduced to bool first, so any two nonzero values compare as equal.
        const bool is_set = lock != 0;
        const bool want_set = value != 0;
        if (is_set == want_set) return KOP_SUCCESS;
        if (is_set) return KOP_OTP_CANT_UPDATED;  // a set lock bit cannot be cleared
        const auto slot = handle->Functions.SetOtpLockBit;
        // Only the change from clear to set reaches this line, so the slot gets a plain 1 whatever
        // nonzero value the caller passed.
        return slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, index, 1);
    });
}

uint32_t KopReadOtp(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* length, uint8_t* lock_bits,
                    uint32_t* lock_bits_length) {
    return OtpOperation("Enter KopReadOtp function\n", [&]() -> uint32_t {
        uint32_t size = 0;
        uint32_t status = CheckOtpTransfer(handle, buffer, length, lock_bits, lock_bits_length, &size);
        if (status != KOP_SUCCESS) return status;
        // A partial read is not offered: the buffer must have room for the whole OTP, even if the
        // caller wants only its start.
        if (*length < size) return KOP_NOT_ENOUGH_SPACE;
        const auto slot = handle->Functions.ReadOtp;
        return slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, buffer, length, lock_bits, lock_bits_length);
    });
}

uint32_t KopWriteOtp(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* length, uint8_t* lock_bits,
                     uint32_t* lock_bits_length) {
    return OtpOperation("Enter KopWriteOtp function\n", [&]() -> uint32_t {
        uint32_t size = 0;
        uint32_t status = CheckOtpTransfer(handle, buffer, length, lock_bits, lock_bits_length, &size);
        if (status != KOP_SUCCESS) return status;
        // The comparison prevents unsigned wrap-around. A size of 8 or less gives 0 usable bytes,
        // so any nonzero length is refused, where a bare subtraction would give a huge limit.
        const uint32_t usable = size > kOtpWriteReserve ? size - kOtpWriteReserve : 0;
        if (*length > usable) return KOP_NOT_ENOUGH_SPACE;
        const auto slot = handle->Functions.WriteOtp;
        if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
        status = slot(handle, buffer, length, lock_bits, lock_bits_length);
        if (status != KOP_SUCCESS) return status;
        // The shadow copy is updated only after the OTP write succeeded. If the shadow step then
        // fails, its status is returned although the OTP has already been written.
        const auto shadow = handle->Functions.WriteOtpToShadowRam;
        // A family without a shadow slot still counts as success. *length is read again here, so a
        // value changed by the write slot is the one that is used.
        return shadow == nullptr ? KOP_SUCCESS : shadow(handle, buffer, *length);
    });
}

uint32_t KopGetOtpProtectionStatus(KOP_ADAPTER_HANDLE handle, uint8_t* protected_flag) {
    return OtpOperation("Enter KopGetOtpProtectionStatus function\n", [&]() -> uint32_t {
        if (protected_flag == nullptr || !FwinfoIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
        uint8_t available = 0;
        uint32_t status = KopIsOtpAvailable(handle, &available);
        // Unlike OtpIsAvailable, this keeps the two cases apart: a failed query returns its own
        // status, and only a successful one that finds no OTP gives KOP_FEATURE_NOT_ENABLED_HW.
        if (status != KOP_SUCCESS) return status;
        if (available == 0) return KOP_FEATURE_NOT_ENABLED_HW;
        const auto slot = handle->Functions.GetOtpProtectionStatus;
        return slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, protected_flag);
    });
}

uint32_t KopGetAvailableOtpSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    return OtpOperation("Enter KopGetAvailableOtpSize function\n", [&]() -> uint32_t {
        if (size == nullptr || !FwinfoIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
        // The availability test comes before the slot lookup, so hardware without OTP is reported
        // as such even when the family has no slot for this size.
        if (!OtpIsAvailable(handle)) return KOP_FEATURE_NOT_ENABLED_HW;
        const auto slot = handle->Functions.GetAvailableOtpSize;
        return slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, size);
    });
}

uint32_t KopGetOtpVersion(KOP_ADAPTER_HANDLE handle, char* text) {
    // This one does not go through OtpOperation: it logs neither entry nor failure, and a bad
    // handle gets the handle status instead of KOP_INVALID_PARAMETER.
    if (!FwinfoIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.GetOtpVersion;
    return slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, text);
}

// ---- thermal data ----

uint32_t KopReadThermalData(KOP_ADAPTER_HANDLE handle, uint8_t* data) {
    // Only the entry is logged; a failure is visible in the returned status alone.
    KopDebugPrint(kEntryLog, "Enter KopReadThermalData function\n");
    if (data == nullptr || !FwinfoIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.ReadThermalData;
    return slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, data);
}

// ---- firmware information ----

uint32_t KopGetFirmwareVersion(KOP_ADAPTER_HANDLE handle, char* text) {
    // The slot is chosen by the template argument and the output type is deduced from the pointer.
    // __LINE__ is expanded here, so a bad handle is reported at this dispatcher and not inside the
    // shared helper.
    return ReadFirmwareInformation<&KOP_ADAPTER_FUNCTIONS::GetFirmwareVersion>(
        handle, text, __LINE__, "Firmware version read successfully\n",
        "Firmware version read failed with status code %d: %s\n");
}

uint32_t KopGetFirmwareStatus(KOP_ADAPTER_HANDLE handle, uint32_t* status) {
    // Two statuses are in play: the parameter receives the firmware's value, while the return
    // value says whether reading it worked.
    return ReadFirmwareInformation<&KOP_ADAPTER_FUNCTIONS::GetFirmwareStatus>(
        handle, status, __LINE__, "Firmware status read successfully.\n",
        "Firmware status read failed with status code %d: %s\n");
}

uint32_t KopGetFirmwareRecoveryMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode) {
    return ReadFirmwareInformation<&KOP_ADAPTER_FUNCTIONS::GetFirmwareRecoveryMode>(
        handle, mode, __LINE__, "Firmware recovery mode read successfully.\n",
        "Firmware recovery mode read failed with status code %d: %s\n");
}

uint32_t KopGetFwLockdownSupport(KOP_ADAPTER_HANDLE handle, uint8_t* supported) {
    return ReadFirmwareInformation<&KOP_ADAPTER_FUNCTIONS::GetFwLockdownSupport>(
        handle, supported, __LINE__, "Firmware lockdown support read successfully.\n",
        "Firmware lockdown support read failed with status code %d: %s\n");
}

uint32_t KopGetFwLockdownStatus(KOP_ADAPTER_HANDLE handle, uint8_t* status) {
    return ReadFirmwareInformation<&KOP_ADAPTER_FUNCTIONS::GetFwLockdownStatus>(
        handle, status, __LINE__, "Firmware lockdown status read successfully.\n",
        "Firmware lockdown status read failed with status code %d: %s\n");
}

// ---- alternate RAM ----

uint32_t KopReadAltRam32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t* value) {
    // Logged before the checks, so refused addresses show up in the trace too.
    KopDebugPrint(KOP_DEBUG_MAC_READS, "Entering %s function, Address: %x\n", __func__, address);
    // The handle test comes first and short-circuits the rest. AltRamSize asks the family again on
    // each call, as no size is cached here. With a size of 0x1000, address 0xFFF passes the bound
    // and 0x1000 does not.
    if (!FwinfoIsValid(handle, __LINE__) || address >= AltRamSize(handle) || value == nullptr) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.ReadAltRam32;
    return slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, address, value);
}

uint32_t KopWriteAltRam32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t value) {
    KopDebugPrint(KOP_DEBUG_MAC_WRITES, "Entering %s function, Address: %x, Value: %x\n", __func__, address, value);
    // The same bound as for reads: if the size query fails, the size counts as 0 and the write is
    // refused.
    if (!FwinfoIsValid(handle, __LINE__) || address >= AltRamSize(handle)) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.WriteAltRam32;
    return slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, address, value);
}

uint32_t KopReadAltRam(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t count, uint32_t* buffer) {
    KopDebugPrint(KOP_DEBUG_MAC_READS, "Entering %s function, Address: %x, BufferSize: %x\n", __func__, address, count);
    // Handle, address and buffer faults all give the same status, so the caller cannot tell from
    // it which of them was wrong.
    if (!FwinfoIsValid(handle, __LINE__) || address >= AltRamSize(handle) || buffer == nullptr) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.ReadAltRam;
    return slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, address, count, buffer);
}

uint32_t KopWriteAltRam(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t count, uint32_t* buffer) {
    KopDebugPrint(KOP_DEBUG_MAC_WRITES, "Entering %s function, Address: %x, BufferSize: %x\n", __func__, address,
                  count);
    if (!FwinfoIsValid(handle, __LINE__) || address >= AltRamSize(handle) || buffer == nullptr) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.WriteAltRam;
    return slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, address, count, buffer);
}

// ---- UDP tunnels, host-interface command, reset level, PCI CSR ----

uint32_t KopAddUdpTunnel(KOP_ADAPTER_HANDLE handle, uint16_t port, uint8_t tunnel_type, uint8_t* index) {
    KopDebugPrint(kEntryLog, "Enter KopAddUdpTunnel function\n");
    // The tunnel and host-interface dispatchers answer a bad handle with the handle status,
    // whereas the alternate-RAM ones fold it into KOP_INVALID_PARAMETER.
    if (!FwinfoIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.AddUdpTunnel;
    return slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, port, tunnel_type, index);
}

uint32_t KopDelUdpTunnel(KOP_ADAPTER_HANDLE handle, uint8_t index) {
    KopDebugPrint(kEntryLog, "Enter KopDelUdpTunnel function\n");
    if (!FwinfoIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const auto slot = handle->Functions.DelUdpTunnel;
    return slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, index);
}

uint32_t KopSendHostInterfaceCmd(KOP_ADAPTER_HANDLE handle, uint32_t* buffer, uint32_t length) {
    KopDebugPrint(kEntryLog, "Enter KopSendHostInterfaceCmd function\n");
    if (!FwinfoIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    // The command is an array of 32-bit words, so its length must be a nonzero multiple of 4: 4
    // and 8 pass, 0 and 6 are refused. The slot receives the length unchanged.
    if (buffer == nullptr || length == 0 || length % 4 != 0) return KOP_INVALID_PARAMETER;
    const auto slot = handle->Functions.SendHostInterfaceCommand;
    return slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, buffer, length);
}

uint32_t KopGetRequiredResetLevel(KOP_ADAPTER_HANDLE handle, uint32_t* level) {
    if (level == nullptr || !FwinfoIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    if (const auto slot = handle->Functions.GetRequiredResetLevel; slot != nullptr) {
        uint32_t status = slot(handle, level);
        // Only an empty slot or "not implemented" leads to the default below. A real failure is
        // returned, and no level is filled in for it.
        if (status != KOP_NOT_IMPLEMENTED) return status;
    }
    *level = 0;
    // A family with no answer is not an error here: the caller gets level 0 with success.
    return KOP_SUCCESS;
}

bool KopIsPciCsrSupported(KOP_ADAPTER_HANDLE handle) {
    if (!FwinfoIsValid(handle, __LINE__)) return false;
    const auto slot = handle->Functions.IsPciCsrSupported;
    // An empty slot means "not supported", so callers get a plain false for it, as they do for a
    // bad handle.
    return slot != nullptr && slot(handle);
}

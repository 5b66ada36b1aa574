// Adapter module 3: the bypass controller of the two bypass adapters (one nerit, one Tovik): its
// per-event modes, its watchdog and its event log, all through the shared code's bypass operations,
// and the bypass record the open writes into the handle.
#include <vector>

#include "dravo_common_bypass.h"
#include "dravo_api.h"
#include "dravo_i.h"
#include "kop.h"

namespace {

// Status and control register fields.
constexpr uint32_t kModeTypes = 6;
constexpr uint32_t kModeIndexes = 5;
constexpr uint32_t kModeFieldShift[kModeTypes] = {0, 4, 6, 8, 10, 12};
constexpr uint32_t kModeFieldMask = 0x3;
constexpr uint32_t kModeValue[kModeIndexes] = {0, 1, 2, 3, 0};
constexpr uint32_t kModeUnsetReported = 4;  // field value 0 of mode types 1-5
constexpr uint32_t kWatchdogEnable = 0x4000;
constexpr uint32_t kWatchdogEnableShift = 14;
constexpr uint32_t kWatchdogTimeoutMask = 0x70000;
constexpr uint32_t kWatchdogTimeoutShift = 16;
constexpr uint32_t kWatchdogTimeoutCodes = 8;

constexpr uint32_t kSetDone = 0;
constexpr uint32_t kSetRefused = 1;

// The event log: 5-byte entries at base + 5 * position, positions 0-43; bits 27:26 of an entry's
// first four bytes (little-endian) = 01 mark it in use. The answer to the read of EEPROM address 1
// holds the base in bits 7:0 and the current position in bits 27:20.
constexpr uint32_t kLogHeaderSelect = 0xA0000100;
constexpr uint32_t kLogHeaderRead = 0x80000100;
constexpr uint32_t kLogLastPosition = 43;
constexpr uint32_t kLogMaxEntries = 43;
constexpr uint32_t kLogEntryBytes = 5;
constexpr uint32_t kLogMarkShift = 26;
constexpr uint32_t kLogMarkMask = 0x3;
constexpr uint32_t kLogMarkInUse = 0x1;
// The write of one byte of the controller's EEPROM: address in bits 15:8, data in bits 7:0.
constexpr uint32_t kLogByteWrite = 0xA0010000;
// In the fourth byte: the in-use mark (bits 27:26 of the word are bits 3:2 of that byte).
constexpr uint8_t kLogInUseBit = 0x04;

const char kRwFailed[] = "Error in _KopDravoClearBypassLog: dravo_bypass_rw() failed ";
const char kRdEepFailed[] = "Error in _KopDravoClearBypassLog: dravo_bypass_rd_eep() failed ";

dravo_hw* BypassHw(KOP_ADAPTER_HANDLE handle) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return nullptr;
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    return state == nullptr ? nullptr : &state->hw;
}

uint32_t SetResult(int32_t status) { return status == 0 ? kSetDone : kSetRefused; }

struct LogEntry {
    uint32_t word;
    uint32_t address;
    uint8_t fifth;
};

// The bypass pins of each generation's bypass device: data out, clock, data in.
constexpr KOP_BYPASS_PIN kNeritBypassPins[3] = {{0x20, 0x001, 0x0100}, {0x20, 0x080, 0x8000}, {0x20, 0x040, 0x4000}};
constexpr KOP_BYPASS_PIN kTovikBypassPins[3] = {{0x20, 0x008, 0x0800}, {0x20, 0x002, 0x0200}, {0x20, 0x001, 0x0100}};

}  // namespace

uint32_t _KopDravoSetBypassMode(KOP_ADAPTER_HANDLE handle, uint32_t mode_type, uint32_t mode_index) {
    dravo_hw* hw = BypassHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (mode_index >= kModeIndexes || mode_type >= kModeTypes) return kSetRefused;
    const uint32_t shift = kModeFieldShift[mode_type];
    return SetResult(dravo_bypass_set(hw, DRAVO_BYPASS_CTL0, kModeFieldMask << shift, kModeValue[mode_index] << shift));
}

uint32_t _KopDravoSetBypassWatchdogTimer(KOP_ADAPTER_HANDLE handle, uint32_t timeout_code) {
    dravo_hw* hw = BypassHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (timeout_code >= kWatchdogTimeoutCodes) return kSetRefused;
    return SetResult(
        dravo_bypass_set(hw, DRAVO_BYPASS_CTL0, kWatchdogTimeoutMask, timeout_code << kWatchdogTimeoutShift));
}

uint32_t _KopDravoEnableBypassWatchdogTimer(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    dravo_hw* hw = BypassHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    return SetResult(dravo_bypass_set(hw, DRAVO_BYPASS_CTL0, kWatchdogEnable,
                                      static_cast<uint32_t>(enable) << kWatchdogEnableShift));
}

uint32_t _KopDravoGetBypassMode(KOP_ADAPTER_HANDLE handle, uint32_t mode_type, uint32_t* mode) {
    dravo_hw* hw = BypassHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (mode == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = 0;
    if (dravo_bypass_rw(hw, DRAVO_BYPASS_CTL0, &status) != 0) return KOP_CONFIGURATION_FAILED;
    if (mode_type >= kModeTypes) return kSetRefused;
    const uint32_t field = (status >> kModeFieldShift[mode_type]) & kModeFieldMask;
    *mode = field == 0 && mode_type != 0 ? kModeUnsetReported : field;
    return KOP_SUCCESS;
}

uint32_t _KopDravoGetBypassWatchdogSettings(KOP_ADAPTER_HANDLE handle, uint8_t* enabled, uint32_t* timeout_code) {
    dravo_hw* hw = BypassHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (enabled == nullptr || timeout_code == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = 0;
    if (dravo_bypass_rw(hw, DRAVO_BYPASS_CTL0, &status) != 0) return KOP_CONFIGURATION_FAILED;
    *enabled = (status & kWatchdogEnable) != 0 ? 1 : 0;
    *timeout_code = (status & kWatchdogTimeoutMask) >> kWatchdogTimeoutShift;
    return KOP_SUCCESS;
}

uint32_t _KopDravoClearBypassLog(KOP_ADAPTER_HANDLE handle) {
    dravo_hw* hw = BypassHw(handle);
    if (hw == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    return _KopDravoClearBypassLogOn(hw);
}

// Walks the log back from the current position while entries are in use, then writes each one back
// without its in-use mark, the oldest first.
uint32_t _KopDravoClearBypassLogOn(dravo_hw* hw) {
    uint32_t header = 0;
    if (dravo_bypass_rw(hw, kLogHeaderSelect, &header) != 0 || dravo_bypass_rw(hw, kLogHeaderRead, &header) != 0) {
        KopDebugPrint(KOP_DEBUG_SHARED_CODE, kRwFailed);
        return KOP_CONFIGURATION_FAILED;
    }
    const uint32_t base = header & 0xFF;
    uint32_t position = (header >> 20) & 0xFF;

    uint32_t result = KOP_SUCCESS;
    std::vector<LogEntry> entries;
    for (uint32_t walked = 0; walked < kLogMaxEntries; ++walked) {
        const uint32_t address = base + kLogEntryBytes * position;
        uint32_t word = 0;
        uint32_t read = 0;
        for (; read < 4; ++read) {
            uint8_t byte = 0;
            if (dravo_bypass_rd_eep(hw, address + read, &byte) != 0) {
                KopDebugPrint(KOP_DEBUG_SHARED_CODE, kRdEepFailed);
                result = KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
                break;
            }
            word |= static_cast<uint32_t>(byte) << (8 * read);
        }
        uint8_t fifth = 0;
        if (dravo_bypass_rd_eep(hw, address + read, &fifth) != 0) {
            KopDebugPrint(KOP_DEBUG_SHARED_CODE, kRdEepFailed);
            return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
        }
        if (((word >> kLogMarkShift) & kLogMarkMask) != kLogMarkInUse) break;
        entries.push_back({word, address, fifth});
        position = position == 0 ? kLogLastPosition : position - 1;
    }
    if (result != KOP_SUCCESS) return result;

    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        const uint8_t fourth = static_cast<uint8_t>(entry->word >> 24) & static_cast<uint8_t>(~kLogInUseBit);
        const uint32_t command = kLogByteWrite | (((entry->address + 3) & 0xFF) << 8) | fourth;
        uint32_t ignored = 0;
        if (dravo_bypass_rw(hw, command, &ignored) != 0) {
            KopDebugPrint(KOP_DEBUG_SHARED_CODE, kRwFailed);
            return KOP_CONFIGURATION_FAILED;
        }
    }
    return KOP_SUCCESS;
}

void _KopDravoSetupBypass(KOP_ADAPTER_HANDLE handle) {
    if (!_KopDravoDeviceHasRole(handle->Ids.DeviceId, KOP_DRAVO_ROLE_BYPASS)) return;
    if (KopLocationFunction(handle->Location.Packed) != KOP_DRAVO_BYPASS_FUNCTION) return;
    const KOP_BYPASS_PIN* pins = handle->MacType == KOP_DRAVO_FAMILY_NERIT   ? kNeritBypassPins
                                 : handle->MacType == KOP_DRAVO_FAMILY_TOVIK ? kTovikBypassPins
                                                                             : nullptr;
    if (pins == nullptr) return;
    handle->Bypass.IsBypassDevice = 1;
    for (int i = 0; i < 3; ++i) handle->Bypass.Pins[i] = pins[i];
}

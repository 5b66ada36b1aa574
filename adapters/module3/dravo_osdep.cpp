// The 10G shared code's hooks into the access layer.
#include "dravo_osdep.h"

#include <cstdarg>
#include <cstdio>

#include "kop.h"
#include "kopgeneric.h"

namespace {

constexpr size_t kLogTextSize = 500;

void LogFormatted(uint32_t mask, const char* prefix, const char* format, va_list arguments) {
    if (!KopIsDebugPrintEnabled(mask)) return;
    char text[kLogTextSize] = {};
    std::vsnprintf(text, sizeof(text), format, arguments);
    if (prefix == nullptr) {
        KopDebugPrint(mask, "%s", text);
    } else {
        KopDebugPrint(mask, "%s: %s", prefix, text);
    }
}

}  // namespace

uint32_t dravo_rd32(dravo_hw* hw, uint32_t reg) { return _KopReadMacRegister32Value(hw->adapter_handle, reg); }

void dravo_wr32(dravo_hw* hw, uint32_t reg, uint32_t value) { KopWriteMacRegister32(hw->adapter_handle, reg, value); }

void dravo_flush(dravo_hw* hw) { static_cast<void>(dravo_rd32(hw, DRAVO_STATUS)); }

uint16_t dravo_read_pci_cfg_word(dravo_hw* hw, uint32_t offset) {
    return _KopReadPciConfigWord(hw->adapter_handle, offset);
}

void dravo_write_pci_cfg_word(dravo_hw* hw, uint32_t offset, uint16_t value) {
    _KopWritePciConfigWord(hw->adapter_handle, offset, value);
}

void dravo_msec_delay(uint32_t milliseconds) { KopDelayMilliseconds(milliseconds); }

void dravo_usec_delay(uint32_t microseconds) { KopDelayMicroseconds(microseconds); }

void dravo_debug_entering(const char* function) { KopDebugPrint(DRAVO_DEBUG_ENTRY, "Entering %s\n", function); }

void dravo_debug(const char* function, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogFormatted(DRAVO_DEBUG_MESSAGE, function, format, arguments);
    va_end(arguments);
}

void dravo_debug_print(uint32_t mask, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogFormatted(mask, nullptr, format, arguments);
    va_end(arguments);
}

// The switch shared code's hooks into the access layer.
#include "sorn_osdep.h"

#include <cstdarg>
#include <cstdio>

#include "kop.h"
#include "kopgeneric.h"
#include "koppci.h"

uint32_t sorn_rd32(sorn_hw* hw, uint32_t reg) {
    // A register read that fails also arrives here as 0, so callers can't tell it from a register
    // holding 0.
    return _KopReadMacRegister32Value(static_cast<KOP_ADAPTER_HANDLE>(hw->adapter), reg);
}

void sorn_wr32(sorn_hw* hw, uint32_t reg, uint32_t value) {
    KopWriteMacRegister32(static_cast<KOP_ADAPTER_HANDLE>(hw->adapter), reg, value);
}

// Words past the first 256 bytes (the PCI Express extended space) are read as their dword.
uint16_t sorn_read_pci_cfg_word(sorn_hw* hw, uint32_t offset) {
    auto* handle = static_cast<KOP_ADAPTER_HANDLE>(hw->adapter);
    // A null handle stays on this path at any offset, because the extended path reads
    // handle->Location.
    if (offset < KOP_PCI_CONFIG_SIZE || handle == nullptr) return _KopReadPciConfigWord(handle, offset);
    uint32_t dword = 0;
    // The extended read counts in dwords: offset 0x102 reads dword 64, and the last line returns
    // its upper half.
    if (KopReadExtendedPciConfig32(handle->Location, offset / 4, &dword) != KOP_SUCCESS) return 0;
    return static_cast<uint16_t>(offset % 4 == 0 ? dword : dword >> 16);
}

void sorn_usec_delay(uint32_t microseconds) { KopDelayMicroseconds(microseconds); }

void sorn_debug_entering(const char* function) { KopDebugPrint(SORN_DEBUG_ENTRY, "Entering %s\n", function); }

void sorn_debug(const char* format, ...) {
    if (!KopIsDebugPrintEnabled(SORN_DEBUG_MESSAGE)) return;
    // Longer messages are cut to 499 characters and a terminator.
    char text[500] = {};
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    // The finished text goes through "%s", so percent signs in it aren't taken as conversions.
    KopDebugPrint(SORN_DEBUG_MESSAGE, "%s", text);
}

// The switch shared code's hooks into the access layer.
#include "sorn_osdep.h"

#include <cstdarg>
#include <cstdio>

#include "kop.h"
#include "kopgeneric.h"

uint32_t sorn_rd32(sorn_hw* hw, uint32_t reg) {
    return _KopReadMacRegister32Value(static_cast<KOP_ADAPTER_HANDLE>(hw->adapter), reg);
}

void sorn_wr32(sorn_hw* hw, uint32_t reg, uint32_t value) {
    KopWriteMacRegister32(static_cast<KOP_ADAPTER_HANDLE>(hw->adapter), reg, value);
}

uint16_t sorn_read_pci_cfg_word(sorn_hw* hw, uint32_t offset) {
    return _KopReadPciConfigWord(static_cast<KOP_ADAPTER_HANDLE>(hw->adapter), offset);
}

void sorn_usec_delay(uint32_t microseconds) { KopDelayMicroseconds(microseconds); }

void sorn_debug_entering(const char* function) { KopDebugPrint(SORN_DEBUG_ENTRY, "Entering %s\n", function); }

void sorn_debug(const char* format, ...) {
    if (!KopIsDebugPrintEnabled(SORN_DEBUG_MESSAGE)) return;
    char text[500] = {};
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    KopDebugPrint(SORN_DEBUG_MESSAGE, "%s", text);
}

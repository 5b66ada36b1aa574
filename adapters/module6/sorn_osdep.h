// The switch shared code's hooks into the access layer: registers (word indices, through the
// adapter's ReadMacRegister32 and WriteMacRegister32 slots), PCI configuration words, delays and
// log lines. Every hook reaches the device through the record's adapter handle.
#pragma once

#include <cstdint>

#include "sorn_type.h"

uint32_t sorn_rd32(sorn_hw* hw, uint32_t reg);  // 0 when the read fails
void sorn_wr32(sorn_hw* hw, uint32_t reg, uint32_t value);
uint16_t sorn_read_pci_cfg_word(sorn_hw* hw, uint32_t offset);  // 0 when the read fails; 0-0xFFF
void sorn_usec_delay(uint32_t microseconds);

// Categories of the shared code's lines: the entry of a function, and every other message.
constexpr uint32_t SORN_DEBUG_ENTRY = 0x10000;
constexpr uint32_t SORN_DEBUG_MESSAGE = 0x40;

// "Entering <function>\n" under the entry category.
void sorn_debug_entering(const char* function);
// The formatted text as it is, under the message category.
void sorn_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define SORN_DEBUGFUNC() sorn_debug_entering(__func__)

// The 10G shared code's hooks into the access layer: registers, the flush, PCI configuration words,
// delays and log lines. Every hook reaches the device through the record's adapter handle.
#pragma once

#include <cstdint>

#include "dravo_type.h"

// Device status register: reading it pushes posted writes to the device.
constexpr uint32_t DRAVO_STATUS = 0x00008;

// ---- registers, configuration space and delays ----

uint32_t dravo_rd32(dravo_hw* hw, uint32_t reg);  // 0 when the read fails
void dravo_wr32(dravo_hw* hw, uint32_t reg, uint32_t value);
void dravo_flush(dravo_hw* hw);
uint16_t dravo_read_pci_cfg_word(dravo_hw* hw, uint32_t offset);  // 0 when the read fails
void dravo_write_pci_cfg_word(dravo_hw* hw, uint32_t offset, uint16_t value);
void dravo_msec_delay(uint32_t milliseconds);
void dravo_usec_delay(uint32_t microseconds);

// ---- log lines ----

// Categories of the shared code's lines: the entry of an operation, and every other message.
constexpr uint32_t DRAVO_DEBUG_ENTRY = 0x10000;
constexpr uint32_t DRAVO_DEBUG_MESSAGE = 0x40;

// "Entering <function>\n" under the entry category.
void dravo_debug_entering(const char* function);
// "<function>: " and the formatted text under the message category.
void dravo_debug(const char* function, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The formatted text as it is, under the category named.
void dravo_debug_print(uint32_t mask, const char* format, ...) __attribute__((format(printf, 2, 3)));

#define DRAVO_DEBUGFUNC() dravo_debug_entering(__func__)

// ---- memory and locks ----

void* dravo_malloc(uint32_t size);  // null when the memory cannot be had
void dravo_free(void* block);       // null is ignored
// The shared code's lock hooks: the system is single-threaded, they do nothing.
void dravo_init_lock(dravo_lock* lock);
void dravo_acquire_lock(dravo_lock* lock);
void dravo_release_lock(dravo_lock* lock);
void dravo_destroy_lock(dravo_lock* lock);

// ---- the newest generation's tools path and the module's answers it needs ----

// Takes one level of the tools-path claim (or renews the claim this program holds).
uint32_t _KopDravoAcquireToolsAci(KOP_ADAPTER_HANDLE handle);
// Gives one level back; the outermost release frees the claim word.
uint32_t _KopDravoReleaseToolsAci(KOP_ADAPTER_HANDLE handle);
// Refreshes the claim time of a claim this program holds.
uint32_t _KopDravoRenewToolsAciClaim(KOP_ADAPTER_HANDLE handle);
// The firmware's recovery mode: 1, 2 or 4 by the firmware state, else 0, or 6 when the recovery
// request bit is set. Always 0 (success).
uint32_t _KopRuvikGetFirmwareRecoveryMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode);
// The flash programming mode: 0 normal, 4 blank flash, 5 global blank flash.
uint32_t _KopRuvikGetFlashProgrammingMode(KOP_ADAPTER_HANDLE handle);
constexpr uint32_t KOP_RUVIK_FLASH_MODE_NORMAL = 0;
constexpr uint32_t KOP_RUVIK_FLASH_MODE_BLANK = 4;
constexpr uint32_t KOP_RUVIK_FLASH_MODE_GLOBAL_BLANK = 5;

// The gigabit shared code's hooks into the access layer: registers (with the oldest controller's
// offset translation), mapped windows, PCI configuration words, the I/O window and ports, delays,
// log lines, and the chipset-LAN software flag the module installs as the PHY semaphore.
#pragma once

#include <cstdint>

#include "mell_type.h"

// Device status register: reading it pushes posted writes to the device.
constexpr uint32_t MELL_STATUS = 0x00008;

// ---- registers ----

// The offset MAC type 1 keeps a register at; every other offset, and every offset on later types,
// unchanged.
uint32_t mell_translate_register_oket(uint32_t offset);
uint32_t mell_translate_register(const mell_hw* hw, uint32_t offset);

uint32_t mell_read_reg(mell_hw* hw, uint32_t offset);  // the value; a failed read gives what the access layer gives
void mell_write_reg(mell_hw* hw, uint32_t offset, uint32_t value);
void mell_write_flush(mell_hw* hw);

// ---- mapped windows (the context argument is ignored) ----

uint32_t mell_osdep_read_reg32(void* context, uint8_t* base, uint32_t offset);
void mell_osdep_write_reg32(void* context, uint8_t* base, uint32_t offset, uint32_t value);
uint16_t mell_osdep_read_reg16(void* context, uint8_t* base, uint32_t offset);
void mell_osdep_write_reg16(void* context, uint8_t* base, uint32_t offset, uint16_t value);
uint8_t mell_osdep_read_reg8(void* context, uint8_t* base, uint32_t offset);
void mell_osdep_write_reg8(void* context, uint8_t* base, uint32_t offset, uint8_t value);

// ---- PCI configuration, I/O window and ports ----

// Offsets above 256 leave the output untouched.
void mell_read_pci_config_word(mell_hw* hw, uint32_t offset, uint16_t* value);
void mell_write_pci_config_word(mell_hw* hw, uint32_t offset, const uint16_t* value);
// Write the PCI command word with memory-write-invalidate set / cleared; only when the adapter was
// opened with 0x08000000.
void mell_enable_pci_write_invalidate(mell_hw* hw);
void mell_disable_pci_write_invalidate(mell_hw* hw);
uint32_t mell_io_read32(void* adapter, uint32_t offset);
void mell_io_write32(void* adapter, uint32_t offset, uint32_t value);
uint32_t mell_read_port32(void* context, uint16_t port);
void mell_write_port32(void* context, uint16_t port, uint32_t value);

// ---- chipset-LAN software flag (EXTCNF_CTRL bit 0x20) as the PHY semaphore ----

constexpr uint32_t MELL_EXTCNF_CTRL = 0x00F00;
constexpr uint32_t MELL_EXTCNF_CTRL_SWFLAG = 0x20;
mell_result mell_acquire_swflag_mokvlan_pyx(mell_hw* hw);
void mell_release_swflag_mokvlan_pyx(mell_hw* hw);

// ---- delays and log lines ----

void mell_msec_delay(uint32_t milliseconds);
void mell_usec_delay(uint32_t microseconds);

constexpr uint32_t MELL_DEBUG_ENTRY = 0x10000;
constexpr uint32_t MELL_DEBUG_MESSAGE = 0x40;

// "Entering <function>\n" under the entry category.
void mell_debug_entering(const char* function);
// "<function>: " and the formatted text under the message category.
void mell_debug(const char* function, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The formatted text as it is, under the message category.
void mell_debug_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define MELL_DEBUGFUNC() mell_debug_entering(__func__)

// The shared code's lock hooks log that the request is ignored: the system is single-threaded.
void mell_mutex_init();
void mell_mutex_acquire();
void mell_mutex_release();

// The 40G shared code's hooks into the access layer (registers, delays, memory, device-visible
// memory, locks, log lines) and the firmware command roads: the base driver's request channel
// in driverless mode, else a ring this process programs (the PF or the shared tools register set),
// with the tools-queue ownership protocol and the adapter-level admin-queue entry points.
#pragma once

#include <cstdint>

#include "brak_type.h"
#include "kop.h"

// ---- registers and delays ----

uint32_t brak_rd32(brak_hw* hw, uint32_t reg);
void brak_wr32(brak_hw* hw, uint32_t reg, uint32_t value);
void brak_msec_delay(uint32_t milliseconds);
void brak_usec_delay(uint32_t microseconds);

// ---- memory ----

int32_t brak_allocate_dma_mem(brak_hw* hw, brak_dma_block* block, uint32_t kind, uint64_t size, uint32_t alignment);
int32_t brak_free_dma_mem(brak_hw* hw, brak_dma_block* block);
int32_t brak_allocate_virt_mem(brak_hw* hw, brak_mem_block* block, uint32_t size);
int32_t brak_free_virt_mem(brak_hw* hw, brak_mem_block* block);
void brak_memcpy(void* destination, const void* source, uint64_t length, uint32_t direction);
void brak_memset(void* buffer, uint8_t value, uint64_t length, uint32_t kind);

// ---- locks (they do nothing) ----

void brak_init_lock(brak_lock* lock);
void brak_acquire_lock(brak_lock* lock);
void brak_release_lock(brak_lock* lock);
void brak_destroy_lock(brak_lock* lock);

// ---- log lines: written under the shared-code category, whatever mask is named ----

void brak_debug_print(brak_hw* hw, uint32_t mask, const char* format, ...) __attribute__((format(printf, 3, 4)));

// ---- firmware command roads ----

// PF-select register: its low 4 bits name the PF before the tools queue is used.
constexpr uint32_t BRAK_PF_SELECT = 0x9C4F8;

// Shared-code status -> status word of the adapter-level entry points.
uint32_t _KopBrakSendStatusToKopStatus(int32_t status, uint16_t retval);

int32_t brak_route_aq_command(brak_hw* hw, brak_aq_desc* desc, void* buff, uint16_t buff_size,
                              brak_aq_send_options* options);
uint32_t _KopBrakAcquireToolsAq(KOP_ADAPTER_HANDLE handle, bool set_pf_context);
uint32_t _KopBrakReleaseToolsAq(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakBaseDriverExecuteAqCommand(KOP_ADAPTER_HANDLE handle, brak_aq_desc* desc, void* buffer,
                                            uint16_t* length, bool long_wait);
uint32_t _KopBrakBaseDriverGetDescriptor(KOP_ADAPTER_HANDLE handle, uint16_t opcode, uint32_t mode, uint8_t* request,
                                         uint32_t* size);
uint32_t _KopBrakWaitForAqEvent(KOP_ADAPTER_HANDLE handle, uint16_t opcode, uint32_t time_limit_ms, void* output,
                                uint32_t output_size);

// The base driver's update status and its waits are in brak_flash.h.

// Modes of _KopBrakBaseDriverGetDescriptor.
constexpr uint32_t BRAK_BASE_DRIVER_WRITEBACK = 1;
constexpr uint32_t BRAK_BASE_DRIVER_EVENT = 2;

// ---- adapter-level admin- and control-queue entry points ----

uint32_t _KopBrakInitializeAdminQ(KOP_ADAPTER_HANDLE handle, uint32_t entries);
uint32_t _KopBrakShutdownAdminQ(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakSendAdminQCmd(KOP_ADAPTER_HANDLE handle, void* descriptor, uint32_t descriptor_size, void* buffer,
                               uint32_t buffer_size, uint8_t postpone);
uint32_t _KopBrakClearSendAdminQ(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakReceiveAdminQCmd(KOP_ADAPTER_HANDLE handle, void* descriptor, uint32_t descriptor_size, void* buffer,
                                  uint32_t buffer_size, uint32_t* pending);
uint32_t _KopBrakInitializeControlQ(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t entries);
uint32_t _KopBrakShutdownControlQ(KOP_ADAPTER_HANDLE handle, uint32_t type);
uint32_t _KopBrakSendControlQCmd(KOP_ADAPTER_HANDLE handle, uint32_t type, void* descriptor, uint32_t descriptor_size,
                                 void* buffer, uint32_t buffer_size, uint8_t postpone);
uint32_t _KopBrakClearSendControlQ(KOP_ADAPTER_HANDLE handle, uint32_t type);
uint32_t _KopBrakReceiveControlQCmd(KOP_ADAPTER_HANDLE handle, uint32_t type, void* descriptor,
                                    uint32_t descriptor_size, void* buffer, uint32_t buffer_size, uint32_t* pending);
bool _KopBrakIsControlQSupported(KOP_ADAPTER_HANDLE handle, uint32_t type);

// ---- NVM protected blocks (brak_osdep_blocks.cpp) ----
// Shadow-RAM areas that survive when a new shadow-RAM image is written. Each call works on an image
// (words and word count) when one is given, else on the device's shadow RAM (reads with the shadow-RAM
// read functions, writes with __brak_write_nvm_word under the caller's write ownership).

// Kinds of protected blocks (callers select blocks by kind bits).
constexpr uint32_t BRAK_PROTECTED_BLOCK_WORD_LENGTH = 0x40;   // a length word, then its data
constexpr uint32_t BRAK_PROTECTED_BLOCK_BYTE_LENGTH = 0x80;   // a byte length at word 1
constexpr uint32_t BRAK_PROTECTED_BLOCK_WORD_LENGTH2 = 0x1000;  // sized as BRAK_PROTECTED_BLOCK_WORD_LENGTH

struct brak_protected_block {
    uint32_t word = 0;         // the block's word offset, or that of the pointer word that locates it
    uint32_t kind = 0;
    uint8_t indirect = 0;      // word names a pointer word
    uint16_t area_offset = 0;  // words added to the pointer's value
    uint16_t size = 0;         // words; 0 until sized
    uint32_t mask = 0;         // bits of each word the saved data replaces on a write
    uint16_t* data = nullptr;  // the caller's buffer of size words
};

int32_t brak_get_protected_blocks(brak_hw* hw, brak_protected_block* blocks, uint16_t* count, uint32_t selector,
                                  const uint16_t* image, uint32_t image_words);
int32_t brak_get_protected_blocks_from_table(brak_hw* hw, const brak_protected_block* table, uint32_t entries,
                                             brak_protected_block* blocks, uint16_t* count, uint32_t selector,
                                             const uint16_t* image, uint32_t image_words);
int32_t brak_get_protected_block_size(brak_hw* hw, brak_protected_block* block, const uint16_t* image,
                                      uint32_t image_words);
int32_t brak_read_protected_block(brak_hw* hw, brak_protected_block* block, const uint16_t* image,
                                  uint32_t image_words);
int32_t brak_write_protected_block(brak_hw* hw, brak_protected_block* block, uint16_t* image, uint32_t image_words);
int32_t brak_read_protected_blocks(brak_hw* hw, brak_protected_block* blocks, uint16_t count, const uint16_t* image,
                                   uint32_t image_words);
int32_t brak_write_protected_blocks(brak_hw* hw, brak_protected_block* blocks, uint16_t count, uint16_t* image,
                                    uint32_t image_words);

// Module 8's shared-code hooks into the access layer: registers, DMA blocks, copies into and out
// of device memory, the (empty) locks and the circular list helpers.
#pragma once

#include <cstdint>

#include "halvx_type.h"

constexpr uint32_t HALVX_NONDMA_TO_NONDMA = 0;
constexpr uint32_t HALVX_NONDMA_TO_DMA = 1;
constexpr uint32_t HALVX_DMA_TO_DMA = 2;
constexpr uint32_t HALVX_DMA_TO_NONDMA = 3;
constexpr uint32_t HALVX_NONDMA_MEM = 0;
constexpr uint32_t HALVX_DMA_MEM = 1;

uint32_t halvx_rd32(halvx_hw* hw, uint32_t reg);
void halvx_wr32(halvx_hw* hw, uint32_t reg, uint32_t value);
// A DMA block of `size` bytes, 4,096-byte aligned: its address, or null (size 0, no record or handle).
void* halvx_allocate_dma_mem(halvx_hw* hw, halvx_dma_mem* mem, uint32_t size);
void halvx_free_dma_mem(halvx_hw* hw, halvx_dma_mem* mem);
void halvx_memcpy(void* destination, const void* source, uint64_t length, uint32_t direction);
void halvx_memset(void* buffer, uint8_t value, uint64_t length, uint32_t kind);
void halvx_msec_delay(uint32_t ms);
void halvx_usec_delay(uint32_t us);
// The locks do nothing: one caller at a time.
void halvx_init_lock(void* lock);
void halvx_acquire_lock(void* lock);
void halvx_release_lock(void* lock);
void halvx_destroy_lock(void* lock);
// The debug print without the hardware record.
void halvx_debug_nohw(uint32_t mask, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A copy of `size` bytes in ordinary memory (null when it cannot be had).
void* halvx_memdup(halvx_hw* hw, const void* source, uint32_t size);
// The MAC-type check on a header image: 0x80001 or 0 into *mac_type.
void halvx_mac_type_of_header(const uint8_t* header, uint32_t* mac_type);

// Circular doubly linked lists.
struct halvx_list_entry {
    halvx_list_entry* next;
    halvx_list_entry* prev;
};
void halvx_list_init(halvx_list_entry* head);
bool halvx_list_empty(const halvx_list_entry* head);
void halvx_list_insert(halvx_list_entry* entry, halvx_list_entry* prev, halvx_list_entry* next);
void halvx_list_remove(halvx_list_entry* entry);
void halvx_list_clear_pointer(void** pointer);
bool halvx_list_is_null(const void* pointer);
void halvx_list_push(halvx_list_entry* head, halvx_list_entry* entry);
halvx_list_entry* halvx_list_pop(halvx_list_entry* head);

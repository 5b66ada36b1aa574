// The 100G shared code's hooks into the access layer (registers, memory, device-visible memory,
// delays, locks, log lines), its generic helpers (circular lists, bit counts, hex dump) and the
// one routine through which every admin command leaves the shared code.
#pragma once

#include <cstdint>

#include "halv_type.h"

// ---- CSR mailbox ----

constexpr uint32_t HALV_CSR_DESC = 0x82000;      // eight descriptor words
constexpr uint32_t HALV_CSR_ERR_DESC = 0x82020;  // eight error-descriptor words
constexpr uint32_t HALV_CSR_BUFFER = 0x81000;    // 1,024-word buffer window
constexpr uint32_t HALV_CSR_HICR = 0x82040;      // host interface control
constexpr uint32_t HALV_CSR_CONTROL = 0x82044;   // bit 0: the mailbox is enabled
constexpr uint32_t HALV_CSR_BUFFER_SIZE = 4096;
constexpr uint32_t HALV_CSR_CLAIM_WORD = 3;  // descriptor word that holds the tools-queue claim time
constexpr uint32_t HALV_HICR_BUSY = 0x2;
constexpr uint32_t HALV_HICR_ANSWER = 0x4;
constexpr uint32_t HALV_HICR_ERROR = 0x8;
constexpr uint32_t HALV_CSR_ENABLED = 0x1;

// ---- registers and delays ----

uint32_t halv_rd32(halv_hw* hw, uint32_t reg);
void halv_wr32(halv_hw* hw, uint32_t reg, uint32_t value);
void halv_msec_delay(uint32_t milliseconds);
void halv_usec_delay(uint32_t microseconds);

// ---- memory ----

void* halv_malloc(halv_hw* hw, uint64_t size);  // zeroed; null on failure
void* halv_calloc(halv_hw* hw, uint64_t count, uint64_t size);
void halv_free(halv_hw* hw, void* block);
void* halv_dma_alloc(halv_hw* hw, halv_dma_mem* mem, uint64_t size);
void halv_dma_free(halv_hw* hw, halv_dma_mem* mem);
void* halv_memdup(halv_hw* hw, const void* source, uint64_t size, uint32_t direction);
void halv_memcpy(void* destination, const void* source, uint64_t length, uint32_t direction);
void halv_memset(void* buffer, uint8_t value, uint64_t length, uint32_t direction);

// ---- locks (they do nothing) ----

void halv_init_lock(halv_lock* lock);
void halv_acquire_lock(halv_lock* lock);
void halv_release_lock(halv_lock* lock);
void halv_destroy_lock(halv_lock* lock);

// ---- log lines: written at the shared-code category, whatever category is named ----

void halv_info(halv_hw* hw, const char* format, ...) __attribute__((format(printf, 2, 3)));
void halv_warn(halv_hw* hw, const char* format, ...) __attribute__((format(printf, 2, 3)));
void halv_debug(halv_hw* hw, uint64_t mask, const char* format, ...) __attribute__((format(printf, 3, 4)));
void halv_trace_bytes(halv_hw* hw, uint64_t mask, uint32_t row_size, uint32_t group_size, const void* buffer,
                      uint32_t length);
// Whether the lines above are written at all (a trace of many lines skips its work when not).
bool halv_log_enabled();

// ---- circular lists ----

void halv_list_init_head(halv_list_entry* head);
bool halv_list_empty(const halv_list_entry* head);
void halv_list_add_tail(halv_list_entry* entry, halv_list_entry* head);
void halv_list_add_before(halv_list_entry* entry, halv_list_entry* head);
void halv_list_add_after(halv_list_entry* entry, halv_list_entry* node);
void halv_list_insert_between(halv_list_entry* entry, halv_list_entry* previous, halv_list_entry* next);
void halv_list_del(halv_list_entry* entry);
void halv_list_replace_init(halv_list_entry* old_head, halv_list_entry* new_head);

// ---- bit counts ----

uint32_t halv_hweight8(uint32_t value);
uint32_t halv_hweight32(uint32_t value);

// ---- admin-command send ----

int32_t halv_aq_send_cmd(halv_hw* hw, halv_aq_desc* desc, void* buf, uint16_t buf_size, halv_send_details* cd);
int32_t halv_csr_send_cmd(halv_hw* hw, halv_aq_desc* desc, void* buf, uint16_t buf_size);

// Little-endian loads and stores of command and buffer fields.
inline uint16_t halv_load_le16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }
inline uint32_t halv_load_le32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}
inline void halv_store_le16(uint8_t* bytes, uint16_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}
// Stores a 32-bit value little-endian at bytes.
inline void halv_store_le32(uint8_t* bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
    bytes[2] = static_cast<uint8_t>(value >> 16);
    bytes[3] = static_cast<uint8_t>(value >> 24);
}

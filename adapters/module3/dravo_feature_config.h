// SarvoEM_a's NVM feature configuration: a module of ID/value word pairs (pointer word 0x49) and the
// immediate-field module (pointer word 0x4E). The firmware writes either through host-interface
// command 0x3A; an NVM update keeps the device's feature values by copying them into the new image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kop.h"

constexpr uint32_t KOP_DRAVO_FEATURE_CONFIG_POINTER = 0x49;
constexpr uint32_t KOP_DRAVO_IMMEDIATE_FIELDS_POINTER = 0x4E;
constexpr uint8_t KOP_DRAVO_HI_CMD_NVM_CONFIG = 0x3A;
constexpr uint8_t KOP_DRAVO_NVM_CONFIG_FEATURES = 0;
constexpr uint8_t KOP_DRAVO_NVM_CONFIG_IMMEDIATE = 1;
// The command block's 12 bytes sit at the start of the 1,792-byte host-interface buffer; the data follows
// at 0x1580C and must end inside the buffer.
constexpr uint32_t KOP_DRAVO_NVM_CONFIG_BLOCK_BYTES = 12;
constexpr uint32_t KOP_DRAVO_NVM_CONFIG_MAX_DATA = 1792 - KOP_DRAVO_NVM_CONFIG_BLOCK_BYTES;

// One item as callers and the firmware see it: the ID and value words, most significant byte first.
struct KopDravoNvmConfigItem {
    uint8_t IdHigh;
    uint8_t IdLow;
    uint8_t ValueHigh;
    uint8_t ValueLow;
};
static_assert(sizeof(KopDravoNvmConfigItem) == 4);

// The command block of 0x3A: data length + 12 and the data length are big-endian.
#pragma pack(push, 1)
struct KopDravoNvmConfigBlock {
    uint8_t Command;
    uint8_t TotalHigh;
    uint8_t TotalLow;
    uint8_t Checksum;  // 0xFF: the firmware does not check it
    uint8_t Module;    // KOP_DRAVO_NVM_CONFIG_FEATURES or _IMMEDIATE
    uint8_t Reserved[3];
    uint8_t LengthHigh;
    uint8_t LengthLow;
    uint8_t Reserved2[2];
};
#pragma pack(pop)
static_assert(sizeof(KopDravoNvmConfigBlock) == KOP_DRAVO_NVM_CONFIG_BLOCK_BYTES);
static_assert(offsetof(KopDravoNvmConfigBlock, Module) == 4 && offsetof(KopDravoNvmConfigBlock, LengthHigh) == 8);

// Slots of SarvoEM_a.
uint32_t _KopDravoReadNvmFeatureConfig(KOP_ADAPTER_HANDLE handle, uint16_t field_id, void* buffer, uint32_t size,
                                       uint16_t* count);
uint32_t _KopDravoWriteNvmFeatureConfig(KOP_ADAPTER_HANDLE handle, void* data, uint32_t length, uint16_t count);
uint32_t _KopDravoWriteNvmImmediateFields(KOP_ADAPTER_HANDLE handle, void* data, uint32_t length, uint16_t count);
// Extension slot PreserveFeatureConfig: the device's feature values into the image's items of the same ID.
uint32_t _KopDravoPreserveFeatureConfig(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words);

// Sends `length` bytes of items to the firmware (module: KOP_DRAVO_NVM_CONFIG_*).
uint32_t _KopDravoWriteNvmConfiguration(KOP_ADAPTER_HANDLE handle, const void* data, uint32_t length, uint8_t module);
// The device's feature items: without a buffer, or with a count below the module's, the count and
// KOP_NOT_ENOUGH_SPACE; else the items up to an ID of 0xFFFF and their count.
uint32_t _KopDravoReadNvmConfig(KOP_ADAPTER_HANDLE handle, KopDravoNvmConfigItem* items, uint32_t* count);
// The same from an image of 16-bit words.
uint32_t _KopDravoReadNvmConfigFromBuffer(const uint16_t* image, uint32_t image_words, KopDravoNvmConfigItem* items,
                                          uint32_t* count);
// Writes `count` items back into the image's module (at most the module's item count).
uint32_t _KopDravoWriteNvmConfigToBuffer(uint16_t* image, uint32_t image_words, const KopDravoNvmConfigItem* items,
                                         uint32_t count);
// The image half of the preservation: each device item's value goes to the first image item of its ID.
uint32_t _KopDravoMergeNvmConfigIntoBuffer(uint16_t* image, uint32_t image_words,
                                           const KopDravoNvmConfigItem* device_items, uint32_t device_count);
// Sets one immediate field: in the NVM, or in the image when one is given.
uint32_t _KopDravoWriteImmediateField(KOP_ADAPTER_HANDLE handle, uint16_t id, uint16_t value, uint16_t* image,
                                      uint32_t image_words);

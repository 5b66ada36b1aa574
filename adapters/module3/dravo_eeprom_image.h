// The 10G module's EEPROM image writes for the generations before the newest (and the shadow-RAM part
// of a Tovik or Sarvo-family flash image): what the image takes over from this adapter (MAC addresses,
// the configuration words of a flash-backed EEPROM, the size code, protected blocks), the write
// itself and the manageability CRCs and checksum after it.
#pragma once

#include <cstdint>

#include "dravo_type.h"
#include "kop.h"

uint32_t _KopDravoWriteSharedEepromImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                         uint8_t write_addresses, uint8_t write_configuration, uint16_t* previous);
uint32_t _KopDravoWriteEepromImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                   uint8_t write_addresses, uint16_t* previous);
uint32_t _KopDravoWriteEepromImageToBuffer(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                           uint8_t write_addresses, uint16_t* destination,
                                           uint32_t destination_words);
uint32_t _KopDravoWriteEepromImageKeepConfig(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                             uint8_t write, uint16_t* current, uint32_t block_type_mask,
                                             void* blocks, uint16_t block_count);

// Carries the device's own MAC addresses into the image (stores past the image are skipped).
void _KopDravoKeepMacAddressesInImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words);
// Carries the configuration words of a flash-backed EEPROM into the image.
void _KopDravoKeepSharedEepromWords(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words);
// Drops the descriptors whose block the new image lacks; a block of another length in the new image
// cannot be merged.
uint32_t _KopDravoMatchProtectedBlocks(KOP_ADAPTER_HANDLE handle, dravo_protected_block* blocks, uint16_t* count,
                                       const uint16_t* image, uint32_t image_words);

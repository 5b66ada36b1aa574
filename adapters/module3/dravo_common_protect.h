// EEPROM protected blocks: the areas (addresses, configuration words, the part-number block, ...)
// that survive when an EEPROM image is replaced. Per-generation tables name them; the generic
// operations size them, save them from the EEPROM or an image and merge them back under a mask.
#pragma once

#include <cstdint>

#include "dravo_type.h"

// The first word a signed block must carry to count as present.
constexpr uint16_t DRAVO_PROTECTED_BLOCK_SIGNATURE = 0x5DA7;

int32_t dravo_get_protected_block_size_generic(dravo_hw* hw, dravo_protected_block* block, const uint16_t* image,
                                               uint32_t words);
int32_t dravo_read_protected_blocks_generic(dravo_hw* hw, dravo_protected_block* blocks, uint16_t count,
                                            const uint16_t* image, uint32_t words);
int32_t dravo_read_eeprom_protected_block_generic(dravo_hw* hw, dravo_protected_block* block, const uint16_t* image,
                                                  uint32_t words);
int32_t dravo_write_protected_blocks_generic(dravo_hw* hw, dravo_protected_block* blocks, uint16_t count,
                                             uint16_t* image, uint32_t words);
int32_t dravo_write_eeprom_protected_block_generic(dravo_hw* hw, dravo_protected_block* block, uint16_t* image,
                                                   uint32_t words);
int32_t dravo_get_protected_blocks_from_table(dravo_hw* hw, const dravo_protected_block* table, uint32_t rows,
                                              dravo_protected_block* out, uint16_t* out_count, uint32_t type_mask,
                                              const uint16_t* image, uint32_t words);
int32_t dravo_get_protected_blocks_nerit(dravo_hw* hw, dravo_protected_block* out, uint16_t* out_count,
                                         uint32_t type_mask, const uint16_t* image, uint32_t words);
int32_t dravo_get_protected_blocks_Tovik(dravo_hw* hw, dravo_protected_block* out, uint16_t* out_count,
                                         uint32_t type_mask, const uint16_t* image, uint32_t words);
int32_t dravo_get_protected_blocks_Sarvo(dravo_hw* hw, dravo_protected_block* out, uint16_t* out_count,
                                         uint32_t type_mask, const uint16_t* image, uint32_t words);

// Flash modules of the Yelk group (MAC id 70) and Frusk (MAC id 72): the programming mode, flash
// ownership, which modules exist, where each lies and how large it is in the flash and inside a
// combo image, reading a module, the region write that keeps off the running firmware, the
// whole-flash erase, and the flash operations these adapters get in their function table.
//
// Flash layout: shadow-RAM bank 0 at 0, bank 1 at 0x1000, option ROM at 0x2000, the firmware,
// free area and (Frusk) secured module where the shadow-RAM pointer words say. A pointer word with
// bit 15 set counts 4 KB units, else bytes. Every pointer read from an image is checked against the
// image's length before it is followed.
#pragma once

#include <cstdint>
#include <span>

#include "kop.h"
#include "kopfillrows.h"

// Module numbers.
constexpr uint32_t KOP_TAMB_MODULE_SHADOW_RAM = 0;
constexpr uint32_t KOP_TAMB_MODULE_OPTION_ROM = 7;
constexpr uint32_t KOP_TAMB_MODULE_FIRMWARE = 21;
constexpr uint32_t KOP_TAMB_MODULE_FREE_AREA = 30;
constexpr uint32_t KOP_TAMB_MODULE_SECURED = 37;

// Programming modes.
constexpr uint32_t KOP_TAMB_FLASH_MODE_PROTECTED = 0;
constexpr uint32_t KOP_TAMB_FLASH_MODE_FIRMWARE_VALID = 1;
constexpr uint32_t KOP_TAMB_FLASH_MODE_NO_FLASH = 2;
constexpr uint32_t KOP_TAMB_FLASH_MODE_FIRMWARE_CORRUPTED = 4;

// A shadow-RAM pointer word as a byte offset.
uint32_t _KopTambDecodeFlashPointer(uint16_t word);

uint32_t _KopYelkGetFlashProgrammingMode(KOP_ADAPTER_HANDLE handle);
uint32_t _KopYelkAcquireFlashOwnership(KOP_ADAPTER_HANDLE handle, uint8_t write);
uint32_t _KopYelkReleaseFlashOwnership(KOP_ADAPTER_HANDLE handle);

bool _KopYelkIsFlashModuleSupported(KOP_ADAPTER_HANDLE handle, uint32_t module);
bool _KopFruskIsFlashModuleSupported(KOP_ADAPTER_HANDLE handle, uint32_t module);
bool _KopYelkIsFlashModuleSigned(KOP_ADAPTER_HANDLE handle, uint32_t module);
uint32_t _KopYelkGetFlashModulePointer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* word);
uint32_t _KopFruskGetFlashModulePointer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint16_t* word);

uint32_t _KopYelkGetFlashModuleOffset(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* offset);
uint32_t _KopFruskGetFlashModuleOffset(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* offset);
uint32_t _KopYelkGetFlashModuleSize(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* size);
uint32_t _KopFruskGetFlashModuleSize(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* size);

uint32_t _KopYelkGetModuleOffsetFromBuffer(KOP_ADAPTER_HANDLE handle, uint32_t module, const uint8_t* image,
                                           uint32_t length, uint32_t* offset);
uint32_t _KopFruskGetModuleOffsetFromBuffer(KOP_ADAPTER_HANDLE handle, uint32_t module, const uint8_t* image,
                                            uint32_t length, uint32_t* offset);
uint32_t _KopYelkGetFlashModuleSizeFromBuffer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                              uint32_t length, uint32_t* size);
uint32_t _KopFruskGetFlashModuleSizeFromBuffer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                               uint32_t length, uint32_t* size);
uint32_t _KopYelkGetModuleFromComboImage(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                         uint32_t length, uint8_t** module_data, uint32_t* module_size);
uint32_t _KopFruskGetModuleFromComboImage(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                          uint32_t length, uint8_t** module_data, uint32_t* module_size);

uint32_t _KopYelkReadFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* buffer,
                                 uint32_t length);
uint32_t _KopFruskReadFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* buffer,
                                  uint32_t length);

bool _KopYelkIsWriteToProtectedRegion(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length);
bool _KopFruskIsWriteToProtectedRegion(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length);
uint32_t _KopYelkWriteFlashRegionWithProtectionCheck(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t length,
                                                     uint32_t offset, KOP_PROGRESS_CALLBACK progress);
uint32_t _KopFruskWriteFlashRegionWithProtectionCheck(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t length,
                                                      uint32_t offset, KOP_PROGRESS_CALLBACK progress);

// Whole-flash erase through FLSW (opcode 3), retried with the firmware's flash hold cleared, and
// bit-banged when FLSW cannot do it.
uint32_t _KopYelkEraseFlashImage(KOP_ADAPTER_HANDLE handle);

void _KopYelkInitFlashFunctions(KOP_ADAPTER_HANDLE handle);
void _KopFruskInitFlashFunctions(KOP_ADAPTER_HANDLE handle);

// The slot rows of the two operation sets and the facts that choose among them (MAC id, and the
// programming mode: no flash, protected flash).
std::span<const KopFillGroup> _KopTambFlashModuleFillGroups();
uint64_t _KopTambFlashModuleFacts(KOP_ADAPTER_HANDLE handle);

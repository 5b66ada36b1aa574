// Adapter module 6 (the switch chip): the NVM on the SPI flash as modules. The base configuration
// module (23) at offset 0 gives the size and place of the MAC address module (24), a third module
// with its own checksum (25) and the two banks, B (26) and A (27), one of them active; module 29
// names the active bank for verification. Combo image files carry the same layout with offsets into
// the file. The layout of the bytes is described in emu/devices/sorn/sornimage.h.
//
// sorn_nvm.cpp: the module map on the flash and in an image, checksums, module reads and writes,
// version and ETrack. sorn_nvm_update.cpp: module updates with the bank switch, whole-image and
// shared-image programming, image validation and verification against an image.
#pragma once

#include <cstdint>

#include "kop.h"

// Module numbers and the base configuration module's fields.
constexpr uint32_t KOP_SORN_MODULE_BASE = 23;
constexpr uint32_t KOP_SORN_MODULE_MAC = 24;
constexpr uint32_t KOP_SORN_MODULE_THIRD = 25;
constexpr uint32_t KOP_SORN_MODULE_BANK_B = 26;
constexpr uint32_t KOP_SORN_MODULE_BANK_A = 27;
constexpr uint32_t KOP_SORN_MODULE_ACTIVE_BANK = 29;
constexpr uint32_t KOP_SORN_BASE_MODULE_SIZE = 4096;
constexpr uint32_t KOP_SORN_MODULE_UNIT = 4096;
constexpr uint32_t KOP_SORN_ACTIVE_BANK_AT = 1;    // bytes 1-3, big-endian
constexpr uint32_t KOP_SORN_VERSION_AT = 4;        // bytes 4-7
constexpr uint32_t KOP_SORN_BANK_FLAG_AT = 11;     // bit 0: bank B active
constexpr uint8_t KOP_SORN_BANK_B_ACTIVE = 0x01;
constexpr uint32_t KOP_SORN_MODULE_MAP_END = 28;   // size bytes and pointers: bytes 12-27
constexpr uint32_t KOP_SORN_ETRACK_AT = 84;
constexpr uint32_t KOP_SORN_BASE_CHECKSUM_AT = 126;
constexpr uint32_t KOP_SORN_MAC_CHECKSUM_AT = 4094;
constexpr uint32_t KOP_SORN_THIRD_CHECKSUM_AT = 4;
constexpr uint16_t KOP_SORN_CHECKSUM_BASE = 0x4546;
// Module 24's MAC records: nine at bytes 8-79 (PEP number n at 8 + 8n) and four at bytes 92-123.
constexpr uint32_t KOP_SORN_MAC_RECORDS_AT = 8, KOP_SORN_MAC_RECORDS_END = 80;
constexpr uint32_t KOP_SORN_EXTRA_RECORDS_AT = 92, KOP_SORN_EXTRA_RECORDS_END = 124;

// Flags of the whole-image and shared-image writes.
constexpr uint32_t KOP_SORN_IMAGE_NO_ERASE = 0x1;
constexpr uint32_t KOP_SORN_IMAGE_KEEP_IMAGE_MACS = 0x2;
constexpr uint32_t KOP_SORN_IMAGE_SKIP_THIRD = 0x10;
constexpr uint32_t KOP_SORN_IMAGE_NO_VALIDATION = 0x20;

// ---- module map, checksums, module reads and writes, version and ETrack (sorn_nvm.cpp) ----

bool _KopSornIsFlashModuleSupported(KOP_ADAPTER_HANDLE handle, uint32_t module);
uint32_t _KopSornGetFlashModuleSize(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* size);
uint32_t _KopSornGetFlashModuleOffset(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* offset);
uint32_t _KopSornGetFlashModulePointer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* pointer_address);
uint32_t _KopSornGetFlashModuleSizeFromBuffer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                              uint32_t image_size, uint32_t* size);
uint32_t _KopSornGetModuleFromComboImage(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                         uint32_t image_size, uint8_t** module_data, uint32_t* module_size);
uint32_t _KopSornReadFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* buffer,
                                 uint32_t length);
uint32_t _KopSornUpdateModuleChecksum(KOP_ADAPTER_HANDLE handle, uint32_t module);
uint32_t _KopSornUpdateNvmChecksums(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornValidateNvmChecksums(KOP_ADAPTER_HANDLE handle);
// text: at least 64 characters.
uint32_t _KopSornGetEepromVersion(KOP_ADAPTER_HANDLE handle, char* text);
uint32_t _KopSornReadETrackId(KOP_ADAPTER_HANDLE handle, uint32_t* etrack_id);
uint32_t _KopSornWriteETrackId(KOP_ADAPTER_HANDLE handle, uint32_t etrack_id);
uint32_t _KopSornGetOriginalETrackIdOffset(uint32_t* offset);

// C(module) over a module's bytes: the 16-bit byte sum of its checksum area without its own
// checksum bytes, minus 0x4546. The area is 126 bytes for module 23, else the module's size on the
// flash.
uint32_t _KopSornComputeModuleChecksum(KOP_ADAPTER_HANDLE handle, uint32_t module, const uint8_t* bytes,
                                       uint32_t length, uint16_t* checksum);
// The word a module's checksum position must hold (module 23 together with the active bank; a bank
// together with module 23).
uint32_t _KopSornGetFlashModuleChecksum(KOP_ADAPTER_HANDLE handle, uint32_t module, uint16_t* checksum);
uint32_t _KopSornWriteFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, const uint8_t* data, uint32_t length);
// Whether the flash's bank flag says bank B is active.
uint32_t _KopSornReadBankFlag(KOP_ADAPTER_HANDLE handle, bool* bank_b_active);
// The handle's generic flash size (the largest module the NVM operations read into memory).
uint32_t _KopSornGenericFlashSize(KOP_ADAPTER_HANDLE handle);

// ---- updates, image programming, validation and verification (sorn_nvm_update.cpp) ----

uint32_t _KopSornUpdateFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* data,
                                   uint32_t length);
uint32_t _KopSornWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                 KOP_PROGRESS_CALLBACK progress);
uint32_t _KopSornWriteFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                   KOP_PROGRESS_CALLBACK progress);
uint32_t _KopSornWriteSharedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                         KOP_PROGRESS_CALLBACK progress);
uint32_t _KopSornValidateImageForUpdate(KOP_ADAPTER_HANDLE handle, uint32_t flags, uint8_t* image, uint32_t length);
uint32_t _KopSornVerifyNvmModule(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t module,
                                 uint32_t* mismatch_offset, KOP_PROGRESS_CALLBACK progress);
uint32_t _KopSornVerifyNvm(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t* failed_module,
                           uint32_t* mismatch_offset, KOP_PROGRESS_CALLBACK progress);

// Module 23's bytes (at least its module map) take the flash's bank flag, module pointers and
// active-bank pointer.
uint32_t _KopSornPreserveModulePointers(KOP_ADAPTER_HANDLE handle, uint8_t* bytes, uint32_t length);
// Makes a bank (26 or 27) the active one in the flash's base configuration module.
uint32_t _KopSornSwitchActiveBank(KOP_ADAPTER_HANDLE handle, uint32_t bank);
// Carries the device's MAC records into an image's module 24 and refreshes its checksum there.
uint32_t _KopSornPreserveMacAddresses(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length);

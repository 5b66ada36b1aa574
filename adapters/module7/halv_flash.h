// 100G flash and NVM-update state: the flash programming mode and the flash facts read at open,
// the SPI-controller flash path, flash ownership and the module map of the device and of image
// files, the reset level an update requires and the waits for NVM completions and resets.
#pragma once

#include <cstdint>

#include "halv_type.h"
#include "kopslottypes.h"
#include "koptypes.h"

// Flash programming modes.
constexpr uint32_t HALV_FLASH_MODE_FIRMWARE = 0;
constexpr uint32_t HALV_FLASH_MODE_DEBUG = 1;
constexpr uint32_t HALV_FLASH_MODE_BLANK = 4;
constexpr uint32_t HALV_FLASH_MODE_GLOBAL_BLANK = 5;

// Flash modules of the family.
constexpr uint32_t HALV_FLASH_MODULE_SHADOW_RAM = 0;
constexpr uint32_t HALV_FLASH_MODULE_OROM = 7;
constexpr uint32_t HALV_FLASH_MODULE_NETLIST = 13;
constexpr uint32_t HALV_FLASH_MODULE_NVM = 14;

// Shadow-RAM banks and flash sectors.
constexpr uint32_t HALV_SR_BANK_SIZE = 0x10000;
constexpr uint32_t HALV_FLASH_SECTOR_SIZE = 4096;

// Image types of a flash image file.
constexpr uint32_t HALV_IMAGE_TYPE_ZERO_HEADER = 1;
constexpr uint32_t HALV_IMAGE_TYPE_PLAIN = 2;
constexpr uint32_t HALV_IMAGE_TYPE_MARKER = 3;
constexpr uint32_t HALV_IMAGE_TYPE_GUID = 4;

// Reset levels an NVM update may require.
constexpr uint32_t HALV_RESET_LEVEL_NONE = 0;
constexpr uint32_t HALV_RESET_LEVEL_POR = 1;
constexpr uint32_t HALV_RESET_LEVEL_PERST = 2;
constexpr uint32_t HALV_RESET_LEVEL_EMPR = 4;

// Pending-update bits.
constexpr uint32_t HALV_PENDING_NVM = 0x200000;
constexpr uint32_t HALV_PENDING_NETLIST = 0x100000;
constexpr uint32_t HALV_PENDING_OROM = 0x80000;
// NVM-update flag: revert a pending update before a module is written.
constexpr uint32_t HALV_UPDATE_FLAG_ROLLBACK_CHECK = 0x40000;

// ---- NVM-update state ----

// Learns from a completed NVM-update or write-activate descriptor which reset the update needs.
uint32_t _KopHalvCheckResetLevel(KOP_ADAPTER_HANDLE handle, const halv_aq_desc* desc);
uint32_t _KopHalvGetRequiredResetLevel(KOP_ADAPTER_HANDLE handle, uint32_t* level);
uint32_t _KopHalvIsResetRestrictionSupported(KOP_ADAPTER_HANDLE handle, uint8_t* supported);
uint32_t _KopHalvIsNvmUnifiedUpdateSupported(KOP_ADAPTER_HANDLE handle, uint8_t* supported);
// ORs the pending-update bits into the caller's word.
uint32_t _KopHalvIsPendingUpdate(KOP_ADAPTER_HANDLE handle, uint32_t* pending);
// Activates new firmware by an EMP reset and waits for it.
uint32_t _KopHalvActivateNewFirmware(KOP_ADAPTER_HANDLE handle);
// Reverts a pending update before a module is written, when the flags ask for it.
uint32_t _KopHalvCheckAndPerformRollback(KOP_ADAPTER_HANDLE handle, uint32_t flags);
// Waits for the admin receive queue's event of an opcode.
uint32_t _KopHalvWaitForEventCompletion(KOP_ADAPTER_HANDLE handle, uint16_t opcode);
// Waits for the completion event of an NVM-update piece; the last piece must be confirmed.
uint32_t _KopHalvWaitForNvmUpdateCompletion(KOP_ADAPTER_HANDLE handle, uint8_t module_type, uint32_t offset,
                                            uint16_t length, bool last_piece);
// Waits for a firmware-triggered adapter reset to end.
uint32_t _KopHalvWaitForResetCompletion(KOP_ADAPTER_HANDLE handle);

// ---- flash discovery and access modes ----

// The flash programming mode (a mode value, not a status).
uint32_t _KopHalvGetFlashProgrammingMode(KOP_ADAPTER_HANDLE handle);
// Reads the flash status and access registers into the family state at open.
uint32_t _KopHalvReadDebugFlashInfo(KOP_ADAPTER_HANDLE handle);
// Flash reads through the firmware's NVM read command.
uint32_t _KopHalvReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value);
uint32_t _KopHalvReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value);
uint32_t _KopHalvReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
// Flash reads through the SPI controller.
uint32_t _KopHalvSpiReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value);
uint32_t _KopHalvSpiReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value);
uint32_t _KopHalvSpiReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
// Open-time: the flash window's physical address, then the flash size, identity and mapping.
uint32_t _KopHalvStoreFlashAddress(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvMapAndIdFlash(KOP_ADAPTER_HANDLE handle);
// The mapped flash window and, when asked, its physical address.
uint32_t _KopHalvGetFlashAddress(KOP_ADAPTER_HANDLE handle, void** address, uint64_t* physical);
// The port's LAN MAC address through the firmware's MAC commands, and through the shadow RAM.
uint32_t _KopHalvSetAdapterMacAddressAq(KOP_ADAPTER_HANDLE handle, uint32_t index, uint8_t* address);
uint32_t _KopHalvReadAdapterMacAddressAq(KOP_ADAPTER_HANDLE handle, uint8_t* address);
uint32_t _KopHalvSetAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint32_t index, uint8_t* address);
uint32_t _KopHalvReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address);
// Measures the flash size by the first unreadable 4-KiB boundary.
uint32_t _KopHalvDiscoverFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
uint32_t _KopHalvSpiGetFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);

// ---- flash ownership and module map ----

uint32_t _KopHalvAcquireFlashOwnership(KOP_ADAPTER_HANDLE handle, uint8_t write_access);
uint32_t _KopHalvReleaseFlashOwnership(KOP_ADAPTER_HANDLE handle);
bool _KopHalvIsFlashModuleSupported(KOP_ADAPTER_HANDLE handle, uint32_t module);
uint32_t _KopHalvGetFlashModulePointerOffset(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* pointer_word);
uint32_t _KopHalvGetFlashModuleSize(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* size);
uint32_t _KopHalvGetFlashModuleOffset(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* offset);
uint32_t _KopHalvGetShadowRamValidBankOffset(KOP_ADAPTER_HANDLE handle, uint32_t* offset);
uint32_t _KopHalvGetShadowRamValidBankOffsetFromImage(const uint8_t* image, uint32_t length, uint32_t* offset);
uint32_t _KopHalvGetFlashModuleSizeFromBuffer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                              uint32_t length, uint32_t* size);
uint32_t _KopHalvGetFlashModuleOffsetFromImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                               uint32_t module, uint32_t* offset);
uint32_t _KopHalvGetModuleFromComboImage(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image, uint32_t length,
                                         uint8_t** module_start, uint32_t* module_size);
// Flash reads through the firmware's NVM read command, in pieces within 4-KiB pages.
uint32_t _KopHalvReadFlashBuffer(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* buffer, uint32_t length);
uint32_t _KopHalvReadFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* buffer,
                                 uint32_t length);
uint32_t _KopHalvReadFlashImageByPages(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* size,
                                       KOP_PROGRESS_CALLBACK progress);
// The whole flash through the handle's dword reads.
uint32_t _KopHalvReadFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* size,
                                KOP_PROGRESS_CALLBACK progress);
// Compares every supported flash module with its copy in a combined image.
uint32_t _KopHalvVerifyNvm(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t* failed_module,
                           uint32_t* detail, KOP_PROGRESS_CALLBACK progress);
// The kind of a flash image file by its first 20 bytes.
uint32_t _KopHalvGetFlashImageType(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t* type);

// ---- SPI-controller flash access ----

uint32_t _KopHalvSpiWaitIdle(KOP_ADAPTER_HANDLE handle, uint32_t budget_us, uint32_t pause_us);
uint32_t _KopHalvSpiReadDwords(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* buffer, uint32_t length);
uint32_t _KopHalvSpiWriteDwords(KOP_ADAPTER_HANDLE handle, uint32_t offset, const uint32_t* data, uint32_t length);
uint32_t _KopHalvSpiEraseSector(KOP_ADAPTER_HANDLE handle, uint32_t sector);
uint32_t _KopHalvSpiReadFlashSector(KOP_ADAPTER_HANDLE handle, uint32_t sector, uint8_t* buffer, uint32_t* size);
uint32_t _KopHalvSpiWriteFlashSector(KOP_ADAPTER_HANDLE handle, uint32_t sector, const uint8_t* buffer,
                                     uint32_t length);
uint32_t _KopHalvSpiGetShadowRamValidBankOffset(KOP_ADAPTER_HANDLE handle, uint32_t* offset);
uint32_t _KopHalvSpiEraseFlashImage(KOP_ADAPTER_HANDLE handle);
// Writes a whole flash image through the SPI controller.
constexpr uint32_t HALV_SPI_WRITE_ERASED = 0x1;            // the flash is erased already
constexpr uint32_t HALV_SPI_WRITE_KEEP_IMAGE_MACS = 0x2;   // do not carry the adapter's MAC addresses over
uint32_t _KopHalvSpiWriteFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                      KOP_PROGRESS_CALLBACK progress);
uint32_t _KopHalvSpiWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                    KOP_PROGRESS_CALLBACK progress);
// The shadow RAM of the valid bank through the SPI controller (halv_flash_spi_nvm.cpp): its
// software checksum, the checksum's update in the flash, and one MAC address of the PFA rewritten.
uint32_t _KopHalvSpiCalculateChecksum(KOP_ADAPTER_HANDLE handle, uint16_t* checksum);
uint32_t _KopHalvSpiUpdateChecksum(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvSpiWriteMacAddressByIndex(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint8_t* address,
                                           uint32_t index);

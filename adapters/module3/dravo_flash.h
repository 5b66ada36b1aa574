// The 10G module's flash: identification, sizing and mapping of the serial flash at open, the flash
// queries of the function table, the bit-banged interface's hooks, Tovik's register-set erase, the
// flash ownership of Tovik and the Sarvo family, and the per-generation routines put into the flash
// slots after the flash is known.
#pragma once

#include <cstdint>

#include "kop.h"

// Flash programming modes of the Sarvo family.
constexpr uint32_t KOP_SARVO_FLASH_MODE_NORMAL = 0;    // the firmware owns the flash
constexpr uint32_t KOP_SARVO_FLASH_MODE_BIT_BANG = 1;  // firmware valid, flash through FLA's pins
constexpr uint32_t KOP_SARVO_FLASH_MODE_BLANK = 2;     // no NVM present
constexpr uint32_t KOP_SARVO_FLASH_MODE_WINDOW = 4;    // firmware not valid, flash through the window

// Flash ids the firmware gives when it does not name the chip.
constexpr uint16_t KOP_DRAVO_FLASH_ID_FIRMWARE = 0xFAFA;
constexpr uint16_t KOP_DRAVO_FLASH_ID_NONE = 0xFFFF;

// FLA bits.
constexpr uint32_t DRAVO_FLA_CLOCK = 0x1;
constexpr uint32_t DRAVO_FLA_CHIP_SELECT = 0x2;
constexpr uint32_t DRAVO_FLA_DATA_OUT = 0x4;  // to the flash
constexpr uint32_t DRAVO_FLA_DATA_IN = 0x8;   // from the flash
constexpr uint8_t DRAVO_FLA_DATA_IN_SHIFT = 3;
constexpr uint32_t DRAVO_FLA_REQUEST = 0x10;
constexpr uint32_t DRAVO_FLA_GRANT = 0x20;
constexpr uint32_t DRAVO_FLA_FIRMWARE_OWNED = 0x40;  // Sarvo family: normal programming
constexpr uint32_t DRAVO_FLA_SECTOR_SHIFT = 20;
constexpr uint32_t DRAVO_FLA_SECTOR_KEEP = 0xC00FFFFF;
constexpr uint32_t DRAVO_FLA_SECTOR_ERASE = 0x20000000;
constexpr uint32_t DRAVO_FLA_BUSY = 0x40000000;
constexpr uint32_t DRAVO_FLA_DEVICE_ERASE = 0x80000000;
constexpr uint32_t DRAVO_FLA_ERASE_DEVICE_SECTOR = 0xFFFFFFFF;  // the sector argument of a device erase
constexpr uint32_t DRAVO_FLOP = 0x1013C;

// Open and re-initialisation.
void _KopDravoSetSerialFlashInterface(KOP_ADAPTER_HANDLE handle);
void _KopDravoSerialFlashEnableBitInterface(KOP_ADAPTER_HANDLE handle);
void _KopDravoSerialFlashDisableBitInterface(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoMapAndIdFlash(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoSetFlopRegister(KOP_ADAPTER_HANDLE handle);
void _KopSarvoSetFlashFunctions(KOP_ADAPTER_HANDLE handle);
void _KopRuvikSetFlashFunctions(KOP_ADAPTER_HANDLE handle);
uint32_t _KopRuvikDiscoverFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
uint32_t _KopSarvoIdentifyFlash(KOP_ADAPTER_HANDLE handle);

// Slots.
uint32_t _KopDravoGetFlashAddress(KOP_ADAPTER_HANDLE handle, void** window, uint64_t* physical_address);
uint32_t _KopDravoGetFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
uint32_t _KopDravoGetFlashChipId(KOP_ADAPTER_HANDLE handle, uint16_t* id);
uint32_t _KopDravoGetFlashInfoStructure(KOP_ADAPTER_HANDLE handle, KOP_FLASH_INFORMATION* info);
uint32_t _KopDravoEnableFlashWrites(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoDisableFlashWrites(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoRegisterSetEraseFlashSector(KOP_ADAPTER_HANDLE handle, uint32_t sector);
uint32_t _KopDravoRegisterSetEraseFlashRegion(KOP_ADAPTER_HANDLE handle, uint32_t start, uint32_t length);
uint32_t _KopDravoRegisterSetEraseFlashImage(KOP_ADAPTER_HANDLE handle);
uint32_t _KopNeritAcquireFlashOwnership(KOP_ADAPTER_HANDLE handle, uint8_t write);
uint32_t _KopNeritReleaseFlashOwnership(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTovikAcquireFlashOwnership(KOP_ADAPTER_HANDLE handle, uint8_t write);
uint32_t _KopTovikReleaseFlashOwnership(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTovikGetFlashVerifyStartOffset(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                            uint32_t* start_offset);
uint32_t _KopIDravoGetEepromFlashSize(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSarvoGetFlashProgrammingMode(KOP_ADAPTER_HANDLE handle);

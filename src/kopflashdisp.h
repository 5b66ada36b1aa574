// Flash and register access around the adapter function table: the flash dispatchers' companions
// (serial flash size, shared image write), the external-PHY NVM records and queries, the register
// flash interface, and register and flash access through the base driver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kopslottypes.h"
#include "koptypes.h"

// What the PHY flash detection found (copied out by KopDetectPhyFlash).
struct KOP_PHY_FLASH_INFO {
    uint32_t Manufacturer;  // family's first identification word
    uint32_t Kind;          // family's second identification word
    uint32_t Size;          // bytes
    uint8_t Detected;       // 1 when detected
    uint8_t Owned;          // 1 while PHY flash ownership is held
    uint8_t Reserved[2];
};
static_assert(sizeof(KOP_PHY_FLASH_INFO) == 16);

// What the PHY EEPROM detection found (copied out by KopDetectPhyEeprom).
struct KOP_PHY_EEPROM_INFO {
    uint32_t FamilyWord;  // the handle keeps no such word: 0
    uint32_t Size;        // bytes
    uint8_t Detected;     // 1 when detected
    uint8_t Reserved[3];
    uint32_t PhyAddress;  // the PHY address the detection recorded (Cortina PHYs)
};
static_assert(sizeof(KOP_PHY_EEPROM_INFO) == 16);

// Flash module numbers the module dispatchers accept: 0 to 37 and 39.
constexpr uint32_t KOP_FLASH_MODULE_LAST = 39;
constexpr uint32_t KOP_FLASH_MODULE_REFUSED = 38;
// Module value KopVerifyNvm reports when the whole flash failed verification.
constexpr uint32_t KOP_FLASH_MODULE_WHOLE_FLASH = 40;
// The flash chip the module and shared-image dispatchers refuse and whose region erases stop at
// 128 KiB.
constexpr uint16_t KOP_FLASH_ID_LIMITED = 0x0120;
constexpr uint32_t KOP_FLASH_LIMITED_ERASE_END = 0x20000;

// ---- flash dispatchers' companions ----
uint32_t KopGetSerialFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
uint32_t KopWriteSharedFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                  KOP_PROGRESS_CALLBACK progress);

// ---- PHY and external-PHY NVM queries ----
uint32_t KopGetPhyIdUpperWord(KOP_ADAPTER_HANDLE handle, uint16_t* upper_word);
uint32_t KopGetExternalPhyNvmType(KOP_ADAPTER_HANDLE handle);
uint32_t KopGetPhyFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
uint32_t KopGetPhyEepromSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);

// ---- register flash interface ----
// Control register fields.
constexpr uint32_t KOP_FLSW_ADDRESS_MASK = 0x00FFFFFF;
constexpr uint32_t KOP_FLSW_OPCODE_MASK = 0x0F000000;
constexpr uint32_t KOP_FLSW_OPCODE_READ = 0x00000000;
constexpr uint32_t KOP_FLSW_OPCODE_WRITE = 0x01000000;
constexpr uint32_t KOP_FLSW_OPCODE_ERASE = 0x02000000;
constexpr uint32_t KOP_FLSW_ACCEPTED = 0x10000000;
constexpr uint32_t KOP_FLSW_BUSY = 0x20000000;
constexpr uint32_t KOP_FLSW_DONE = 0x40000000;
constexpr uint32_t KOP_FLSW_COMPLETE = 0x80000000;
constexpr uint32_t KOP_FLSW_MAX_TRANSFER = 4095;  // bytes per command
constexpr uint32_t KOP_FLSW_READY_POLLS = 10000000;
constexpr uint32_t KOP_FLSW_SECTOR_SIZE = 0x1000;

uint32_t _KopFlswWaitForReady(KOP_ADAPTER_HANDLE handle, uint8_t* completed);
uint32_t _KopFlswIssueOpcode(KOP_ADAPTER_HANDLE handle, uint32_t opcode, uint32_t address);
uint32_t _KopFlswSetTransferSize(KOP_ADAPTER_HANDLE handle, uint32_t bytes);
uint32_t _KopFlswWriteFlash(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t size, uint32_t value);
uint32_t _KopFlswReadFlash(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t size, uint32_t* value);
uint32_t KopFlswWriteFlash8(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t value);
uint32_t KopFlswWriteFlash16(KOP_ADAPTER_HANDLE handle, uint32_t address, uint16_t value);
uint32_t KopFlswWriteFlash32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t value);
uint32_t KopFlswReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t* value);
uint32_t KopFlswReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t address, uint16_t* value);
uint32_t KopFlswReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t* value);
uint32_t KopFlswEraseFlashRegion(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t size);
uint32_t _KopFlswFlashWriteEnable(KOP_ADAPTER_HANDLE handle);
uint32_t _KopFlswFlashWriteDisable(KOP_ADAPTER_HANDLE handle);
// Reads length bytes (a multiple of 4) as 32-bit words into words.
uint32_t _KopFlswReadFlashData(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length, uint32_t* words,
                               KOP_PROGRESS_CALLBACK progress);
// The whole flash into buffer (32-bit words, little-endian); a missing or short buffer gets the
// flash size in length and 0xC86A0002.
uint32_t _KopFlswReadFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* length,
                                KOP_PROGRESS_CALLBACK progress);
uint32_t _KopFlswWriteFlashData(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length, const uint8_t* data,
                                KOP_PROGRESS_CALLBACK progress);
uint32_t _KopFlswWriteFlashRegion(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t length, uint32_t offset,
                                  KOP_PROGRESS_CALLBACK progress);

// ---- registers and flash through the base driver ----
constexpr uint32_t KOP_BASE_DRIVER_REGISTER_TRIES = 1000;
constexpr uint32_t KOP_BASE_DRIVER_REGISTER_RETRY_MS = 10;

uint32_t _KopBaseDriverReadRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopBaseDriverWriteRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
uint32_t _KopBaseDriverReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value);
uint32_t _KopBaseDriverReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value);
uint32_t _KopBaseDriverReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopBaseDriverWriteFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value);
uint32_t _KopBaseDriverWriteFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value);
uint32_t _KopBaseDriverWriteFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
// The whole flash into buffer (32-bit words, little-endian); length in: the buffer's bytes.
uint32_t _KopBaseDriverReadFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* length,
                                      KOP_PROGRESS_CALLBACK progress);
// Reads the 32-bit words from offset while below offset + length (the array holds length / 4
// rounded up words).
uint32_t _KopDravoBaseDriverReadFlashData(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length, uint32_t* words,
                                          KOP_PROGRESS_CALLBACK progress);
// Compares the flash byte by byte with image; the first argument after the handle is ignored.
uint32_t _KopBaseDriverVerifyFlash(KOP_ADAPTER_HANDLE handle, uint32_t ignored, uint8_t* image, uint32_t length,
                                   uint32_t* first_bad_offset, KOP_PROGRESS_CALLBACK progress);

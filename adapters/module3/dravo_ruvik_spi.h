// Adapter module 3: the newest 10G generation's (Ruvik) flash reached through the flash controller's
// registers while the adapter is in blank flash mode (no firmware serves the NVM): transfers of up
// to 64 bytes inside one 64-byte block, 4 KB sector erases, whole-image erase and write, and the
// shadow RAM's software checksum kept right in the flash.
#pragma once

#include <cstdint>

#include "kop.h"

// Flash controller registers.
constexpr uint32_t KOP_RUVIK_SPI_COMMAND = 0xB7020;    // bit 31 busy; starts a transfer
constexpr uint32_t KOP_RUVIK_SPI_STATUS = 0xB7024;     // bit 31 SPI error, bit 30 data size mismatch
constexpr uint32_t KOP_RUVIK_SPI_OPERATION = 0xB70F4;  // read, write or sector erase
constexpr uint32_t KOP_RUVIK_SPI_OFFSET = 0xB70F8;
constexpr uint32_t KOP_RUVIK_SPI_LENGTH = 0xB70FC;
constexpr uint32_t KOP_RUVIK_SPI_WRITE_DATA = 0xB7100;
constexpr uint32_t KOP_RUVIK_SPI_READ_DATA = 0xB7300;

constexpr uint32_t KOP_RUVIK_SPI_BUSY = 0x80000000;
constexpr uint32_t KOP_RUVIK_SPI_ERROR = 0x80000000;
constexpr uint32_t KOP_RUVIK_SPI_SIZE_MISMATCH = 0x40000000;
constexpr uint32_t KOP_RUVIK_SPI_OP_READ = 0x11000;
constexpr uint32_t KOP_RUVIK_SPI_OP_WRITE = 0x21000;
constexpr uint32_t KOP_RUVIK_SPI_OP_ERASE = 0x41000;

// One transfer moves at most this many bytes, inside one block of this size.
constexpr uint32_t KOP_RUVIK_SPI_BLOCK = 64;
constexpr uint32_t KOP_RUVIK_SPI_SECTOR = 4096;

// Image write flags: the flash is erased already; the image's own MAC addresses are kept.
constexpr uint32_t KOP_RUVIK_SPI_WRITE_NO_ERASE = 0x1;
constexpr uint32_t KOP_RUVIK_SPI_WRITE_KEEP_IMAGE_MACS = 0x2;

// Blank flash recognition at open, which sets the family state's two flags: the adapter is in blank
// flash mode when the flash access register's bit 6 (the firmware found a valid NVM) is clear, and
// in global blank flash mode when, besides, the flash controller cannot read the flash's first
// dword. Both stay as set until the adapter is released.
constexpr uint32_t KOP_RUVIK_FLASH_ACCESS = 0xB6108;
constexpr uint32_t KOP_RUVIK_FLASH_ACCESS_NVM_VALID = 0x40;
uint32_t _KopRuvikDetectBlankFlash(KOP_ADAPTER_HANDLE handle);

// Slots of blank flash mode.
uint32_t _KopRuvikSpiReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value);
uint32_t _KopRuvikSpiReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value);
uint32_t _KopRuvikSpiReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopRuvikSpiGetFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
uint32_t _KopRuvikSpiEraseFlashImage(KOP_ADAPTER_HANDLE handle);
uint32_t _KopRuvikSpiWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                     KOP_PROGRESS_CALLBACK progress);
uint32_t _KopRuvikSpiWriteFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                       KOP_PROGRESS_CALLBACK progress);
uint32_t _KopRuvikSpiUpdateChecksum(KOP_ADAPTER_HANDLE handle);

// Up to 64 bytes (a multiple of 4, inside one 64-byte block) from or to the flash.
uint32_t _KopRuvikSpiReadFlashDwords(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* buffer, uint32_t length);
uint32_t _KopRuvikSpiWriteFlashDwords(KOP_ADAPTER_HANDLE handle, uint32_t offset, const uint8_t* data,
                                      uint32_t length);
uint32_t _KopRuvikSpiWriteFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, const uint32_t* data);
uint32_t _KopRuvikSpiEraseFlashSector(KOP_ADAPTER_HANDLE handle, uint32_t sector);
// The sector's 4,096 bytes into a buffer of at least that size (the size becomes 4,096).
uint32_t _KopRuvikSpiReadFlashSector(KOP_ADAPTER_HANDLE handle, uint32_t sector, uint8_t* buffer, uint32_t* size);
// Erases the sector and writes the first 4,096 bytes of the data into it.
uint32_t _KopRuvikSpiWriteFlashSector(KOP_ADAPTER_HANDLE handle, uint32_t sector, const uint8_t* data,
                                      uint32_t length);
// Waits until the controller is idle: 0, or 0xC86A2014 after the time-out (0: 500,000 us), polling
// every step (0: 10,000 us).
uint32_t _KopRuvikSpiWaitForIdle(KOP_ADAPTER_HANDLE handle, uint32_t timeout_us, uint32_t step_us);
uint32_t _KopRuvikSpiGetShadowRamValidBankOffset(KOP_ADAPTER_HANDLE handle, uint32_t* offset);
uint32_t _KopRuvikSpiCalculateChecksum(KOP_ADAPTER_HANDLE handle, uint16_t* checksum);

// Adapter module 3: the Sarvo family's flash through host-interface commands. In the normal
// programming mode the firmware owns the flash; reads, writes and erases are commands to it (0x30,
// 0x32, 0x35), sent in chunks under flash ownership unless the caller holds it already.
#pragma once

#include <cstdint>

#include "kop.h"

// The host-interface flash commands: a 4-byte header (command, data length high byte first, checksum
// field 0xFF), then big-endian fields; the reply replaces the block.
constexpr uint8_t KOP_DRAVO_HIF_FLASH_READ = 0x30;
constexpr uint8_t KOP_DRAVO_HIF_FLASH_WRITE = 0x32;
constexpr uint8_t KOP_DRAVO_HIF_FLASH_ERASE = 0x35;
constexpr uint32_t KOP_DRAVO_HIF_FLASH_CHUNK = 1024;       // bytes per read or write command
constexpr uint32_t KOP_DRAVO_HIF_FLASH_BUFFER = 1792;      // the host interface's block
constexpr uint32_t KOP_DRAVO_HIF_FLASH_SECTOR = 0x1000;    // erase unit
constexpr uint32_t KOP_DRAVO_HIF_FLASH_SECTORS_MAX = 3;    // sectors of one erase command
constexpr uint32_t KOP_DRAVO_HIF_FLASH_TIMEOUT = 500;      // ms
constexpr uint32_t KOP_DRAVO_HIF_FLASH_ERASE_TIMEOUT = 1000;
constexpr uint32_t KOP_DRAVO_HIF_FLASH_BACKOFF_CHUNKS = 10;  // bracketed writes between two back-offs
constexpr uint32_t KOP_DRAVO_HIF_FLASH_BACKOFF_MS = 8;
constexpr uint32_t KOP_DRAVO_HIF_FLASH_ERASE_PAUSE_MS = 10;

// Register that announces how much of the flash the firmware serves: bits 8:6 n, bit 2 all of
// 64 KB << n (else 256 KB less).
constexpr uint32_t KOP_DRAVO_FLASH_EXPOSURE = 0x11048;

#pragma pack(push, 1)
struct KopDravoHifFlashHeader {
    uint8_t Command;
    uint8_t LengthHigh;
    uint8_t LengthLow;  // the reply's status (the read's: bits 3:0)
    uint8_t Checksum;   // sent as 0xFF
};
static_assert(sizeof(KopDravoHifFlashHeader) == 4);

// 0x30 and 0x32; the write's data follows.
struct KopDravoHifFlashTransfer {
    KopDravoHifFlashHeader Header;
    uint8_t Address[4];
    uint8_t Count[2];
    uint8_t Reserved[2];
};
static_assert(sizeof(KopDravoHifFlashTransfer) == 12);

struct KopDravoHifFlashErase {
    KopDravoHifFlashHeader Header;
    uint8_t Address[4];
    uint8_t Sectors;
};
static_assert(sizeof(KopDravoHifFlashErase) == 9);
#pragma pack(pop)

// progress: a percentage; scale 1-100 is the share of the whole this read stands for.
uint32_t _KopDravoHostIfReadFlashData(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length, uint8_t* data,
                                      KOP_PROGRESS_CALLBACK progress, uint32_t scale);
uint32_t _KopDravoHostIfWriteFlashData(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length, const uint8_t* data,
                                       KOP_PROGRESS_CALLBACK progress);

uint32_t _KopDravoHostIfReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopDravoHostIfReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value);
uint32_t _KopDravoHostIfReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value);
uint32_t _KopDravoHostIfWriteFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
uint32_t _KopDravoHostIfWriteFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value);
uint32_t _KopDravoHostIfWriteFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value);

// Erases the 4 KB sectors that cover [offset, offset + length).
uint32_t _KopDravoHostIfEraseFlashRegion(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length);
// Erases through the EraseFlashRegion slot, then writes.
uint32_t _KopDravoHostIfWriteFlashRegion(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t length, uint32_t offset,
                                         KOP_PROGRESS_CALLBACK progress);
// The whole flash through the host interface alone.
uint32_t _KopDravoHostIfReadFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* length,
                                       KOP_PROGRESS_CALLBACK progress);
// The whole flash: what the firmware serves through the host interface, the rest over the serial
// flash pins. A buffer shorter than the flash gets the flash size in *length and 0xC86A0002.
uint32_t _KopSarvoReadFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* length,
                                 KOP_PROGRESS_CALLBACK progress);

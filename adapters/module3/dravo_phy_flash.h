// The external PHY flash of the 10G adapters with an Aquantia copper PHY (a page write and an image
// read through the PHY's NVR interface on MDIO device 30, under the PHY semaphore), and the PHY-flash
// ownership of the Cortina-PHY adapters, which is the adapter's own flash ownership.
#pragma once

#include <cstdint>

#include "kop.h"

// NVR registers (device 30) and command words of the page write and the image read.
constexpr uint32_t KOP_DRAVO_NVR_CONTROL = 0x100;  // bit 15 busy; bit 8 also polled on reads
constexpr uint32_t KOP_DRAVO_NVR_DATA_HIGH = 0x104;
constexpr uint32_t KOP_DRAVO_NVR_DATA_LOW = 0x105;
constexpr uint16_t KOP_DRAVO_NVR_WRITE = 0xC002;
constexpr uint16_t KOP_DRAVO_NVR_WRITE_DATAFLASH = 0xC082;
constexpr uint16_t KOP_DRAVO_NVR_WRITE_MORE = 0x0400;  // every dword of a page but its last
constexpr uint16_t KOP_DRAVO_NVR_READ = 0x800B;

// Extension slot WriteAquantiaPhyFlashPage: the 256-byte page at `offset` of the image; bytes past the
// image's end go as 0xFF.
uint32_t _KopDravoWriteAquantiaPhyFlashPage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                            uint32_t offset);
// Slot ReadPhyFlashImage: bytes 0 to length - 1 of the PHY flash, with progress in percent.
uint32_t _KopDravoReadAquantiaPhyFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t length,
                                            KOP_PROGRESS_CALLBACK progress);
// Slots AcquirePhyFlashOwnership and ReleasePhyFlashOwnership of the Cortina-PHY devices.
uint32_t _KopDravoAcquirePhyFlashOwnership(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoReleasePhyFlashOwnership(KOP_ADAPTER_HANDLE handle);

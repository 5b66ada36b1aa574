// SPI flash of an external Aquantia PHY, reached through the PHY's NVR interface (MDIO device 30):
// interface configuration and waits, ownership sequences, identification, byte, page and image
// access, chip erase, the PHY firmware version word and the wait for the end of a PHY reset.
// Families store these in their PHY-flash slots; the ownership slots use the prepare and release
// sequences.
#pragma once

#include <cstdint>

#include "kopadapter.h"
#include "kopslottypes.h"

// MDIO device of the NVR interface.
constexpr uint32_t KOP_AQUANTIA_NVR_DEVICE = 30;
// The flash kind (second id byte << 8 | third id byte) of flashes with the DataFlash command set.
constexpr uint32_t KOP_AQUANTIA_DATAFLASH_KIND = 0x2400;
// Bytes written by one page program.
constexpr uint32_t KOP_AQUANTIA_PHY_FLASH_PAGE_SIZE = 256;

uint32_t _KopAquantiaChangePhyNvrConfig(KOP_ADAPTER_HANDLE handle, uint8_t data_bytes, uint8_t dummy_bytes,
                                        uint8_t address_bytes);
uint32_t _KopAquantiaWaitForNvr(KOP_ADAPTER_HANDLE handle);
bool _KopAquantiaIsPhyNvrBusy(KOP_ADAPTER_HANDLE handle);
uint32_t _KopAquantiaGetPhyFlashControl(KOP_ADAPTER_HANDLE handle, uint16_t* flash_status);
bool _KopAquantiaIsPhyFlashBusy(KOP_ADAPTER_HANDLE handle);
uint32_t _KopAquantiaPreparePhyFlash(KOP_ADAPTER_HANDLE handle);
uint32_t _KopAquantiaAcquirePhyFlash(KOP_ADAPTER_HANDLE handle);
uint32_t _KopAquantiaReleasePhyFlash(KOP_ADAPTER_HANDLE handle);
uint32_t _KopAquantiaSetPhyFlashPageSize(KOP_ADAPTER_HANDLE handle);
uint32_t _KopAquantiaSetPhyFlashOffset(KOP_ADAPTER_HANDLE handle, uint32_t offset);
uint32_t _KopAquantiaEnablePhyFlashWrite(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopAquantiaDetectPhyFlash(KOP_ADAPTER_HANDLE handle);
uint32_t _KopAquantiaReadPhyFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value);
uint32_t _KopAquantiaWritePhyFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value);
uint32_t _KopReadPhyFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value);
uint32_t _KopReadPhyFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopWritePhyFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value);
uint32_t _KopWritePhyFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
// _KopAquantiaProgramPhyFlashBlock is declared in kopdispatch.h (KopWriteAquantiaPhyFlashPage falls
// back to it).
uint32_t _KopAquantiaWritePhyFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint8_t erase_first,
                                        KOP_PROGRESS_CALLBACK progress);
// Stores bytes 0 to length - 1 of the flash into the buffer.
uint32_t _KopAquantiaReadPhyFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t length,
                                       KOP_PROGRESS_CALLBACK progress);
uint32_t _KopAquantiaErasePhyFlash(KOP_ADAPTER_HANDLE handle);
uint32_t _KopAquantiaErasePhyFlashWithoutPreparing(KOP_ADAPTER_HANDLE handle);
uint32_t _KopAquantiaGetExternalPhyFirmwareVersion(KOP_ADAPTER_HANDLE handle, uint16_t* version);
uint32_t _KopAquantiaWaitForResetCompletion(KOP_ADAPTER_HANDLE handle);

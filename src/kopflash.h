// Flash access of the device core: the mapped flash window and parallel flash chips, serial
// (SPI) flash over bit-banged adapter registers, the serial flash chip table with its optional
// external file "fparts.txt", and the serial flash image writers. The handle's flash
// information block (KOP_FLASH_INFORMATION) is in kopadapter.h.
#pragma once

#include <cstdint>

#include "kopslottypes.h"
#include "koptypes.h"

// ---- serial flash chip table ----

// One chip of the table. Strategy: 0 page program with byte-program frames, 1 auto-address-
// increment word program (with the 0x50 status-register enable), 2 no serial writer.
struct KOP_FLASH_CHIP {
    uint16_t Id;    // first identification byte (manufacturer) high, second low
    uint32_t Size;  // bytes; 0: derived from the identification
    uint32_t SmallSectorSize;
    uint32_t LargeSectorSize;
    const char* Name;
    uint32_t Strategy;
    uint8_t ChipEraseOpcode;
    uint8_t SmallSectorEraseOpcode;
    uint8_t LargeSectorEraseOpcode;
    uint8_t ReadOpcode;
    uint8_t ProgramOpcode;
    uint16_t WriteEnableOpcodes;  // low byte 0x06, high byte 0x50 for the status-register enable
    uint8_t Unprotect;            // 1: clear the block protection after identification
};

constexpr uint32_t KOP_FLASH_CHIP_NAME_SIZE = 50;

// A chip read from "fparts.txt": the chip row with its name held inline.
struct KOP_EXTERNAL_FLASH_CHIP {
    uint16_t Id;
    uint32_t Size;
    uint32_t SmallSectorSize;
    uint32_t LargeSectorSize;
    char Name[KOP_FLASH_CHIP_NAME_SIZE];
    uint32_t Strategy;
    uint8_t ChipEraseOpcode;
    uint8_t SmallSectorEraseOpcode;
    uint8_t LargeSectorEraseOpcode;
    uint8_t ReadOpcode;
    uint8_t ProgramOpcode;
    uint16_t WriteEnableOpcodes;
    uint8_t Unprotect;
};

constexpr uint32_t KOP_FLASH_CHIP_COUNT = 67;
constexpr uint16_t KOP_FLASH_ID_GENERIC = 0xFDFD;  // the id of row 0, the generic row
constexpr uint32_t KOP_FLASH_STRATEGY_PAGE = 0;
constexpr uint32_t KOP_FLASH_STRATEGY_AAI = 1;
constexpr uint32_t KOP_FLASH_STRATEGY_NONE = 2;
constexpr const char* KOP_EXTERNAL_FLASH_FILE = "fparts.txt";

extern const KOP_FLASH_CHIP Global_FlashChipTable[KOP_FLASH_CHIP_COUNT];
extern KOP_EXTERNAL_FLASH_CHIP* Global_FlashChipTableExternal;
extern uint32_t Global_FlashChipTableExternalSize;
extern KOP_FLASH_CHIP Global_FlashChipInformation;

// Looks the id up: built-in rows first, then the external rows. Not found: the id becomes
// 0xFDFD, the row is row 0 and the answer false. A row found stays valid until the external
// table is disabled; a later look-up does not change it.
bool _KopFindFlashChip(uint16_t* id, const KOP_FLASH_CHIP** row);
uint32_t _KopApplyFlashChipInformation(KOP_ADAPTER_HANDLE handle, const KOP_FLASH_CHIP* row, uint32_t size);
void _KopSerialFlashUnprotect(KOP_ADAPTER_HANDLE handle);
uint32_t KopEnableExternalFlashTable();
void KopDisableExternalFlashTable();
uint32_t _KopParseExternalFlashTableFile(KOP_EXTERNAL_FLASH_CHIP* rows, uint32_t* count);

// ---- mapped flash window and parallel flash ----

// The maker's own parallel flash parts (block command set).
constexpr uint16_t KOP_MAKER_PARALLEL_FLASH_128K = 0x7A01;
constexpr uint16_t KOP_MAKER_PARALLEL_FLASH_256K = 0x7A02;

// How a parallel flash id is erased and written.
enum KOP_PARALLEL_FLASH_METHOD : uint32_t {
    KOP_PARALLEL_FLASH_BLOCK_COMMANDS = 0,  // erase and write with block commands
    KOP_PARALLEL_FLASH_JEDEC_BYTE = 1,      // JEDEC chip erase, JEDEC byte program
    KOP_PARALLEL_FLASH_JEDEC_PAGE = 2,      // JEDEC chip erase, JEDEC page program
    KOP_PARALLEL_FLASH_SERIAL = 3,          // JEDEC chip erase, serial flash writer (unknown ids too)
};
KOP_PARALLEL_FLASH_METHOD _KopGetParallelFlashMethod(uint16_t id);

uint32_t KopMemReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value);
uint32_t KopMemReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value);
uint32_t KopMemReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t KopMemWriteFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value);
uint32_t KopMemWriteFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value);
uint32_t KopMemWriteFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
uint32_t KopMemReadFlash8WithSemaphore(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value);
uint32_t KopMemReadFlash16WithSemaphore(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value);
uint32_t KopMemReadFlash32WithSemaphore(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t KopMemWriteFlash8WithSemaphore(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value);
uint32_t KopMemWriteFlash16WithSemaphore(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value);
uint32_t KopMemWriteFlash32WithSemaphore(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
uint32_t _KopGetFlashIdAndSize(KOP_ADAPTER_HANDLE handle, uint32_t* size, uint16_t* id);
uint32_t _KopGetParallelFlashSizeFromId(uint16_t id);
uint32_t _KopWaitForParallelFlashToggle(KOP_ADAPTER_HANDLE handle);
bool _KopIsFlashProgrammed(KOP_ADAPTER_HANDLE handle);
uint32_t KopGenericEraseFlashImage(KOP_ADAPTER_HANDLE handle);
uint32_t _KopEraseFlashImageByBlocks(KOP_ADAPTER_HANDLE handle);
uint32_t _KopEraseFlashImageJedec(KOP_ADAPTER_HANDLE handle);
uint32_t _KopWriteFlashImageBlockCommands(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                          KOP_PROGRESS_CALLBACK progress);
uint32_t _KopWriteFlashImageJedec(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                  KOP_PROGRESS_CALLBACK progress);
uint32_t _KopWriteFlashImageJedecSized(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                       KOP_PROGRESS_CALLBACK progress);

// ---- serial flash over bit-banged SPI ----

constexpr uint8_t KOP_SPI_WRITE_ENABLE = 0x06;
constexpr uint8_t KOP_SPI_WRITE_DISABLE = 0x04;
constexpr uint8_t KOP_SPI_READ_STATUS = 0x05;
constexpr uint8_t KOP_SPI_WRITE_STATUS = 0x01;
constexpr uint8_t KOP_SPI_ENABLE_WRITE_STATUS = 0x50;
constexpr uint8_t KOP_SPI_READ = 0x03;
constexpr uint8_t KOP_SPI_BYTE_PROGRAM = 0x02;
constexpr uint8_t KOP_SPI_JEDEC_ID = 0x9F;
constexpr uint8_t KOP_SPI_MANUFACTURER_ID = 0x90;
constexpr uint8_t KOP_SPI_ELECTRONIC_SIGNATURE = 0xAB;
constexpr uint8_t KOP_SPI_PRODUCT_ID = 0x15;
constexpr uint8_t KOP_SPI_STATUS_BUSY = 0x01;

void _KopSerialFlashSetChipSelect(KOP_ADAPTER_HANDLE handle, uint8_t level);
void _KopSerialFlashRaiseClock(KOP_ADAPTER_HANDLE handle);
void _KopSerialFlashLowerClock(KOP_ADAPTER_HANDLE handle);
void _KopSerialFlashSetDataOut(KOP_ADAPTER_HANDLE handle, uint8_t bit);
uint8_t _KopSerialFlashGetDataIn(KOP_ADAPTER_HANDLE handle);
void _KopSerialFlashShiftOutBit(KOP_ADAPTER_HANDLE handle, uint8_t bit);
uint8_t _KopSerialFlashShiftInBit(KOP_ADAPTER_HANDLE handle);
void _KopSerialFlashShiftOutByte(KOP_ADAPTER_HANDLE handle, uint8_t byte);
uint32_t _KopSerialFlashSendByte(KOP_ADAPTER_HANDLE handle, uint8_t byte);
void _KopSerialFlashShiftInWord(KOP_ADAPTER_HANDLE handle, uint16_t* word);
void _KopSerialFlashWriteEnable(KOP_ADAPTER_HANDLE handle);
void _KopSerialFlashWriteDisable(KOP_ADAPTER_HANDLE handle);
uint8_t _KopSerialFlashReadStatusRegister(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSerialFlashWriteStatusRegister(KOP_ADAPTER_HANDLE handle, uint8_t unprotect);
uint32_t _KopSerialFlashProgramByte(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t byte);
uint32_t _KopSerialFlashAaiProgramStart(KOP_ADAPTER_HANDLE handle, uint32_t address, uint16_t word);
uint32_t _KopSerialFlashAaiProgramNext(KOP_ADAPTER_HANDLE handle, uint16_t word);
uint32_t KopSerialReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t* value);
uint32_t KopSerialReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t address, uint16_t* value);
uint32_t KopSerialReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t* value);
uint32_t KopSerialWriteFlash8(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t value);
uint32_t KopSerialWriteFlash16(KOP_ADAPTER_HANDLE handle, uint32_t address, uint16_t value);
uint32_t KopSerialWriteFlash32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t value);
uint32_t _KopSerialReadFlashData(KOP_ADAPTER_HANDLE handle, uint32_t length, uint8_t* buffer, uint32_t address,
                                 KOP_PROGRESS_CALLBACK progress, uint8_t start_percentage);
uint32_t _KopSerialReadFlashBlock(KOP_ADAPTER_HANDLE handle, uint32_t length, uint8_t* buffer);
bool _KopSerialFlashReadJedecId(KOP_ADAPTER_HANDLE handle, uint32_t* size, uint16_t* id, const KOP_FLASH_CHIP** row);
bool _KopSerialFlashReadManufacturerId(KOP_ADAPTER_HANDLE handle, uint32_t* size, uint16_t* id,
                                       const KOP_FLASH_CHIP** row);
uint32_t _KopSerialIdentifyFlash(KOP_ADAPTER_HANDLE handle);
uint32_t _KopEraseFlashSectors(KOP_ADAPTER_HANDLE handle, uint32_t length);
uint32_t _KopEraseFlashSectorRange(KOP_ADAPTER_HANDLE handle, uint32_t length, uint8_t opcode, uint32_t sector_size);
uint32_t _KopSerialEraseFlashSectors(KOP_ADAPTER_HANDLE handle, uint32_t start, uint32_t length);
uint32_t _KopSerialEraseFlashRegion(KOP_ADAPTER_HANDLE handle, uint32_t start, uint32_t length);
uint32_t _KopSerialEraseFlashImage(KOP_ADAPTER_HANDLE handle);

// ---- serial flash image writers ----

uint32_t _KopSerialWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t offset,
                                   KOP_PROGRESS_CALLBACK progress);
uint32_t _KopSerialFlashUsingBarsWriteImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t offset,
                                            KOP_PROGRESS_CALLBACK progress);
uint32_t _KopSerialFlashUsingBarsWriteImageFallback(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                                    uint32_t offset, KOP_PROGRESS_CALLBACK progress);
uint32_t _KopAtmelSerialFlashWriteImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t offset,
                                        KOP_PROGRESS_CALLBACK progress);
uint32_t _KopSstSerialFlashWriteImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t offset,
                                      KOP_PROGRESS_CALLBACK progress);

// ---- generic flash image operations ----

// Flags of the whole-image write.
constexpr uint32_t KOP_FLASH_IMAGE_NO_ERASE = 0x1;            // the flash was erased already
constexpr uint32_t KOP_FLASH_IMAGE_NO_MAC_PRESERVATION = 0x2;  // required by the generic write
// Flags of the shared-image write.
constexpr uint32_t KOP_SHARED_IMAGE_KEEP_IMAGE_MACS = 0x2;  // passed on to the EEPROM image write
constexpr uint32_t KOP_SHARED_IMAGE_SKIP_MODULE_7 = 0x4;    // leave flash module 7 as it is
// Flags of the region write.
constexpr uint32_t KOP_FLASH_REGION_NO_ERASE = 0x1;

uint32_t KopGenericWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                   KOP_PROGRESS_CALLBACK progress);
uint32_t KopGenericWriteFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                     KOP_PROGRESS_CALLBACK progress);
uint32_t KopGenericWriteSharedFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                         KOP_PROGRESS_CALLBACK progress);
// The caller's image leaves with its manageability CRCs and checksums recomputed.
uint32_t KopGenericWriteSharedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                           KOP_PROGRESS_CALLBACK progress);
uint32_t KopGenericWriteFlashRegion(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t offset,
                                    KOP_PROGRESS_CALLBACK progress);
uint32_t KopGenericWriteFlashRegionEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t offset,
                                      uint32_t flags, KOP_PROGRESS_CALLBACK progress);
// A module that stores this has no region erase: always 0xC86A0004, the flash is not touched.
uint32_t _KopGenericEraseFlashRegion(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length);
uint32_t KopGenericVerifyNvm(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t image_length, uint32_t* failed_module,
                             uint32_t* mismatch_offset, KOP_PROGRESS_CALLBACK progress);
// length in: the buffer's bytes; a missing or short buffer gets the flash size and 0xC86A0002.
uint32_t KopMemReadFlashImageWithSemaphore(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* length,
                                           KOP_PROGRESS_CALLBACK progress);
uint32_t KopMemReadFlashData(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length, uint8_t* buffer,
                             KOP_PROGRESS_CALLBACK progress);
uint32_t KopGetFlashImageType(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t* type);
uint32_t KopIsSecurityCheckDisabled(KOP_ADAPTER_HANDLE handle, uint8_t* disabled);

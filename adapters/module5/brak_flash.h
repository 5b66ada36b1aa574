// 40G flash: discovery, mapping and ownership of the adapter's serial flash, the flash access roads
// (memory-mapped window, bit-banged pins, firmware NVM read command, EMP write registers, base
// driver), the module lookups that module reads need, and module read, erase and write over the
// admin queue and the base driver, with the base driver's update status and its waits.
#pragma once

#include <cstdint>

#include "brak_type.h"
#include "kop.h"

// Flash programming modes.
constexpr uint32_t BRAK_FLASH_MODE_NORMAL = 0;
constexpr uint32_t BRAK_FLASH_MODE_PROGRAMMING = 1;
constexpr uint32_t BRAK_FLASH_MODE_BLANK = 4;

// Flash registers.
constexpr uint32_t BRAK_GLGEN_BAR_FLASH = 0xBE484;  // bit 3 exposed; bits 4-5, 6-8 window offset and size code
constexpr uint32_t BRAK_GLNVM_FLASHID = 0xB6104;
constexpr uint32_t BRAK_GLNVM_PROGRAMMING_MODE = 0x78E8C;
constexpr uint32_t BRAK_GLNVM_EMP_COMMAND = 0xB6120;
constexpr uint32_t BRAK_GLNVM_EMP_DATA = 0xB6124;
constexpr uint32_t BRAK_GWOP_SPI_CONTROL = 0xB7020;

// The flash ID every caller is told outside blank-flash mode.
constexpr uint16_t BRAK_FLASH_ID_FIRMWARE = 0xFEFE;
constexpr uint32_t BRAK_FLASH_SECTOR_SIZE = 4096;

// Required reset levels after an NVM bank update.
constexpr uint32_t BRAK_RESET_LEVEL_NONE = 0;

// ---- discovery, mapping and ownership ----

uint32_t _KopBrakGetFlashProgrammingMode(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakGetFlashInfoStructure(KOP_ADAPTER_HANDLE handle, KOP_FLASH_INFORMATION* info);
uint32_t _KopBrakGetFlashChipId(KOP_ADAPTER_HANDLE handle, uint16_t* flash_id);
uint32_t _KopBrakGetFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
uint32_t _KopBrakBaseDriverGetFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
uint32_t _KopGwopBaseDriverGetFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
uint32_t _KopBrakAcquireFlashOwnership(KOP_ADAPTER_HANDLE handle, uint8_t write);
uint32_t _KopBrakReleaseFlashOwnership(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakBaseDriverAcquireFlashOwnership(KOP_ADAPTER_HANDLE handle, uint8_t write);
uint32_t _KopBrakBaseDriverReleaseFlashOwnership(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakGetFlashWindow(KOP_ADAPTER_HANDLE handle, void** window, uint64_t* physical_address);

// Called by the adapter opening, in this order, when the init flags ask for flash access.
void _KopBrakStoreFlashAddress(KOP_ADAPTER_HANDLE handle);
void _KopBrakInitSerialFlashInterface(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakMapAndIdFlash(KOP_ADAPTER_HANDLE handle);
// Size probes by bisection: the firmware's NVM read, and the base driver's NVM read.
uint32_t _KopBrakAqDiscoverFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
uint32_t _KopGwopBaseDriverDiscoverFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);

// ---- access roads ----

bool _KopBrakIsFlashBusy(KOP_ADAPTER_HANDLE handle, uint32_t timeout_ms, uint32_t interval_ms);
void _KopBrakUnprotectFlash(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakRequestFlashAccess(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakReleaseFlashAccess(KOP_ADAPTER_HANDLE handle);
void _KopBrakSerialFlashEnableBitInterface(KOP_ADAPTER_HANDLE handle);
void _KopBrakSerialFlashDisableBitInterface(KOP_ADAPTER_HANDLE handle);

uint32_t _KopBrakMemReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value);
uint32_t _KopBrakMemReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value);
uint32_t _KopBrakMemReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopBrakSerialReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value);
uint32_t _KopBrakSerialReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value);
uint32_t _KopBrakSerialReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopBrakAqReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value);
uint32_t _KopBrakAqReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value);
uint32_t _KopBrakAqReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopBrakBaseDriverReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value);
uint32_t _KopBrakBaseDriverReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value);
uint32_t _KopBrakBaseDriverReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopBrakReadFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* size,
                                KOP_PROGRESS_CALLBACK progress);
uint32_t _KopBrakBaseDriverReadFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* size,
                                          KOP_PROGRESS_CALLBACK progress);
uint32_t _KopBrakMemWriteFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value);
uint32_t _KopBrakMemWriteFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value);
uint32_t _KopBrakMemWriteFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
uint32_t _KopBrakEmpWriteFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value);
uint32_t _KopBrakEmpWriteFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value);
uint32_t _KopBrakEmpWriteFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
uint32_t _KopBrakEraseFlashImage(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakEraseFlashSector(KOP_ADAPTER_HANDLE handle, uint32_t sector);
uint32_t _KopBrakReadFlashSector(KOP_ADAPTER_HANDLE handle, uint32_t sector, uint8_t* buffer, uint32_t* size);
uint32_t _KopBrakWriteFlashSector(KOP_ADAPTER_HANDLE handle, uint32_t sector, uint8_t* data, uint32_t size);
uint32_t _KopBrakEraseFlashRegion(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length);
uint32_t _KopBrakWriteFlashRegion(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t length, uint32_t offset,
                                  KOP_PROGRESS_CALLBACK progress);
uint32_t _KopBrakWriteFlashRegionEx(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t length, uint32_t offset,
                                    uint32_t flags, KOP_PROGRESS_CALLBACK progress);

// ---- module lookups ----

bool _KopBrakIsFlashModuleSupported(KOP_ADAPTER_HANDLE handle, uint32_t module);
uint32_t _KopBrakGetFlashModuleSize(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* size);
uint32_t _KopBrakGetFlashModulePointerOffset(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* pointer_word);
uint32_t _KopBrakGetFlashModuleOffset(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* offset);
uint32_t _KopBrakGetFlashModuleFpa(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* fpa);
// flag: bit 12 of the NVM control word of the image (its Shadow RAM bank) or of the device.
uint32_t _KopBrakIsFlatNvm(KOP_ADAPTER_HANDLE handle, uint8_t* flag, uint8_t* image, uint32_t image_length);
// True for the supported modules that carry a signature.
bool _KopBrakIsFlashModuleSigned(KOP_ADAPTER_HANDLE handle, uint32_t module);
// Sizes of module 14 and the staging areas 30-35 from the given shadow RAM (length in bytes); other
// modules as _KopBrakGetFlashModuleSize.
uint32_t _KopBrakGetFlashModuleSizeFromBuffer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* buffer,
                                              uint32_t length, uint32_t* size);
// True when the shadow-RAM word is a module pointer (firmware version: major high 16 bits, minor low).
bool _KopBrakIsFlashModulePointer(KOP_ADAPTER_HANDLE handle, uint32_t firmware_version, uint32_t word);
// A module of an NVM image in memory, interpreted with the device's layout; the module lies wholly
// inside the image.
uint32_t _KopBrakGetModuleFromComboImage(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image, uint32_t length,
                                         uint8_t** module_data, uint32_t* module_size);

// ---- module read, erase and write ----

uint32_t _KopBrakReadFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* buffer,
                                 uint32_t length);
uint32_t _KopBrakEraseFlashModuleFpa(KOP_ADAPTER_HANDLE handle, uint32_t module);
uint32_t _KopBrakWriteFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t preservation, uint8_t* data,
                                  uint32_t* length);
uint32_t _KopBrakWaitForNvmUpdateCompletion(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t staging_pointer,
                                            uint32_t page_offset, uint32_t page_length);
// The slots' argument order: module, offset, data, length (and the preservation mode).
uint32_t _KopBrakUpdateFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* data,
                                   uint32_t length);
uint32_t _KopBrakUpdateFlashModuleEx(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* data,
                                     uint32_t length, uint32_t preservation);
uint32_t _KopBrakBaseDriverUpdateFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* data,
                                             uint32_t length);
uint32_t _KopBrakBaseDriverUpdateFlashModuleEx(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset,
                                               uint8_t* data, uint32_t length, uint32_t preservation);
uint32_t _KopBrakBaseDriverReadFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* buffer,
                                           uint32_t length);
uint32_t _KopBrakBaseDriverEraseFlashModuleFpa(KOP_ADAPTER_HANDLE handle, uint32_t module);
uint32_t _KopBrakBaseDriverWriteFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t preservation,
                                            uint32_t offset, uint8_t* data, uint32_t length);
uint32_t _KopBrakBaseDriverCloseNvmWrite(KOP_ADAPTER_HANDLE handle, uint32_t module);
uint32_t _KopBrakBaseDriverGetDriverFeatures(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* size);
uint32_t _KopBrakGetRequiredResetLevel(KOP_ADAPTER_HANDLE handle, uint32_t* level);

// The base driver's update status, and waiting for it to finish its work: polled every interval
// (microseconds) until done, within the timeout (milliseconds).
uint32_t _KopBrakBaseDriverGetUpdateStatus(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakBaseDriverWaitForStatus(KOP_ADAPTER_HANDLE handle, uint32_t timeout_ms, uint32_t interval_us);

// ---- second generation: the SPI flash controller ----

// Reads and writes of up to 64 bytes, or of any multiple of 4.
uint32_t _KopGwopReadFlash(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* buffer, uint32_t length);
uint32_t _KopGwopWriteFlash(KOP_ADAPTER_HANDLE handle, uint32_t offset, const uint8_t* data, uint32_t length);
uint32_t _KopGwopEraseFlashSector(KOP_ADAPTER_HANDLE handle, uint32_t sector);
uint32_t _KopGwopEraseFlashImage(KOP_ADAPTER_HANDLE handle);
// Erases the sector and writes its 4096 bytes.
uint32_t _KopGwopWriteFlashSector(KOP_ADAPTER_HANDLE handle, uint32_t sector, const uint8_t* data, uint32_t size);
// The size probe over the controller (always 0), and the size slot of programming mode, which
// re-probes once per open.
uint32_t _KopGwopDiscoverFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
uint32_t _KopGwopGetFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
// The whole image over the controller: erased first unless flags bit 0; the device's MAC addresses
// kept in it when the flash holds an image, unless flags bit 1.
uint32_t _KopGwopWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size,
                                 KOP_PROGRESS_CALLBACK progress);
uint32_t _KopGwopWriteFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size, uint32_t flags,
                                   KOP_PROGRESS_CALLBACK progress);

// ---- whole-image update and its validation ----

// Update validation: flags 0x01 security revision, 0x02 staging-area sizes (image only), 0x04 module
// ID, 0x08 module size, 0x10 device ID, 0x20 signing key.
uint32_t _KopBrakValidateImageForUpdate(KOP_ADAPTER_HANDLE handle, uint32_t flags, uint8_t* image, uint32_t size);
uint32_t _KopBrakValidateModuleForUpdate(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t flags, uint8_t* data,
                                         uint32_t size);
uint32_t _KopBrakGetMinimalSecurityRevision(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* value);
bool _KopBrakIsOptInSupported(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakUpdateMinimalSecurityRevision(KOP_ADAPTER_HANDLE handle, uint64_t module_mask);
// Answers 1 (and *disabled = 1) when the firmware has the security-revision check off; write
// ownership is held on return.
uint32_t _KopBrakIsSecurityCheckDisabled(KOP_ADAPTER_HANDLE handle, uint8_t* disabled);

// The whole-image update. Update types: 1 flat, 2 structured, 3 structured to flat, 4 flat to structured.
uint32_t _KopBrakWriteSharedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size, uint32_t flags,
                                         KOP_PROGRESS_CALLBACK progress);
uint32_t _KopBrakGetUpdateType(KOP_ADAPTER_HANDLE handle, uint32_t* type, uint8_t* image, uint32_t size);
uint32_t _KopBrakSwitchNvmBank(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakWriteFlatFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size, uint32_t flags,
                                     KOP_PROGRESS_CALLBACK progress);
uint32_t _KopBrakWriteStructuredFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size, uint32_t flags,
                                           KOP_PROGRESS_CALLBACK progress);
uint32_t _KopBrakTransitionToFlatNvm(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size, uint32_t flags,
                                     KOP_PROGRESS_CALLBACK progress);
uint32_t _KopBrakTransitionToStructuredNvm(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size, uint32_t flags,
                                           KOP_PROGRESS_CALLBACK progress);
bool _KopBrakIsTransitionFwLoaded(KOP_ADAPTER_HANDLE handle);
// direction: 0x20 to flat, 0x40 to structured.
uint32_t _KopBrakRearrangeFlash(KOP_ADAPTER_HANDLE handle, uint8_t direction);
uint32_t _KopBrakPreUpdateEmpImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size);
uint32_t _KopBrakDowngradePreservationRulesModule(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size);
uint32_t _KopBrakInitialUpdatePreservationRulesModule(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size);
uint32_t _KopBrakRunOemPostUpdate(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakVerifyNvm(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size, uint32_t* failed_module,
                           uint32_t* detail, KOP_PROGRESS_CALLBACK progress);
uint32_t _KopBrakIsAdaptiveNvmEnabled(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size, uint8_t* image_flag,
                                      uint8_t* flash_flag);

// ---- blank-flash programming (brak_flash_blank.cpp): no firmware runs, the flash is written directly ----

// Image write flags.
constexpr uint32_t BRAK_FLASH_IMAGE_ERASED = 0x1;         // the flash is erased already
constexpr uint32_t BRAK_FLASH_IMAGE_NO_PRESERVATION = 0x2;  // no valid-image check: no MAC preservation, no checksum

uint32_t _KopBrakWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size,
                                 KOP_PROGRESS_CALLBACK progress);
uint32_t _KopBrakWriteFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size, uint32_t flags,
                                   KOP_PROGRESS_CALLBACK progress);
uint32_t _KopBrakBlankFlashUpdateChecksum(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakBlankFlashCalculateChecksum(KOP_ADAPTER_HANDLE handle, uint16_t* checksum);
// The flash offset of the one valid shadow-RAM bank (0 or 0x10000).
uint32_t _KopBrakBlankFlashGetShadowRamOffset(KOP_ADAPTER_HANDLE handle, uint32_t* offset);
uint32_t _KopBrakBlankFlashGetSectionPointer(KOP_ADAPTER_HANDLE handle, uint32_t section, uint32_t* offset);
uint32_t _KopBrakGetSectionPointerWord(uint32_t section, uint8_t* word);
uint32_t _KopBrakBlankFlashIsSectionInShadowRam(KOP_ADAPTER_HANDLE handle, uint32_t pointer, uint32_t* value);
uint32_t _KopBrakBlankFlashWriteImmediateField(KOP_ADAPTER_HANDLE handle, uint16_t identity, uint16_t value);
// words: the MAC address as three 16-bit words (byte 0 in the low half of the first).
uint32_t _KopBrakBlankFlashWriteMacAddressByIndex(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* words,
                                                  uint32_t index);

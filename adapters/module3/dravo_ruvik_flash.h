// Adapter module 3: the newest 10G generation's (Ruvik) flash modules: which modules there are, their
// sizes, pointer words and active banks on the adapter and inside a combo image (a copy of the whole
// flash), and module reads through the firmware.
#pragma once

#include <cstdint>

#include "kop.h"

// Flash module numbers.
constexpr uint32_t KOP_RUVIK_MODULE_SHADOW_RAM = 0;
constexpr uint32_t KOP_RUVIK_MODULE_OROM = 7;
constexpr uint32_t KOP_RUVIK_MODULE_NETLIST = 13;
constexpr uint32_t KOP_RUVIK_MODULE_NVM = 14;

// A shadow-RAM bank (module 0) is 64 KB; module sizes and sector pointers count 4 KB units.
constexpr uint32_t KOP_RUVIK_SR_BANK_BYTES = 0x10000;
constexpr uint32_t KOP_RUVIK_MODULE_UNIT = 4096;

bool _KopRuvikIsFlashModuleSupported(KOP_ADAPTER_HANDLE handle, uint32_t module);
// Module 0: 0x10000; modules 7, 13, 14: the size word x 4,096 (0 and the read's status when it
// fails); any other module 1.
uint32_t _KopRuvikGetFlashModuleSize(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* size);
uint32_t _KopRuvikGetFlashModulePointerOffset(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* pointer_word);
// The flash byte at which the module's active bank starts.
uint32_t _KopRuvikGetFlashModuleOffset(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* offset);
// `length` bytes from byte `offset` of the module. An offset at or past the module's end reads
// nothing and gives 0; a length running past the end gives 1.
uint32_t _KopRuvikReadFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* buffer,
                                  uint32_t length);
// The whole flash into `buffer` in 4 KB pages through the firmware; a busy page is read again, at most
// four times more. A `size` (bytes, in/out) below the flash's size gives 0xC86A0002 with the flash's
// size in it, without a command.
uint32_t _KopRuvikReadFlashImageByPages(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* size,
                                        KOP_PROGRESS_CALLBACK progress);

// ---- combo images ----

// Every image read stays inside the image: a bank, word or module that lies past its end counts as
// missing.
uint32_t _KopRuvikGetShadowRamValidBankOffsetFromImage(KOP_ADAPTER_HANDLE handle, const uint8_t* image,
                                                       uint32_t length, uint32_t* offset);
uint32_t _KopRuvikGetFlashModuleSizeFromBuffer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                               uint32_t length, uint32_t* size);
uint32_t _KopRuvikGetFlashModuleOffsetFromImage(KOP_ADAPTER_HANDLE handle, const uint8_t* image, uint32_t length,
                                                uint32_t module, uint32_t* offset);
// The module's active bank inside the image; the module must lie wholly inside it.
uint32_t _KopRuvikGetModuleFromComboImage(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                          uint32_t length, uint8_t** module_data, uint32_t* module_size);

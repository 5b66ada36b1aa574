// Adapter module 3: the flash modules of Tovik and the Sarvo family: which modules a generation
// has, their pointer words, flash offsets and sizes on the device and in a combo image, a module
// taken from a combo image, and module reads.
#pragma once

#include <cstdint>

#include "kop.h"

bool _KopTovikIsFlashModuleSupported(KOP_ADAPTER_HANDLE handle, uint32_t module);
bool _KopSarvoIsFlashModuleSupported(KOP_ADAPTER_HANDLE handle, uint32_t module);
bool _KopBexilIsFlashModuleSupported(KOP_ADAPTER_HANDLE handle, uint32_t module);
bool _KopDravoIsFlashModuleSigned(KOP_ADAPTER_HANDLE handle, uint32_t module);

uint32_t _KopTovikGetFlashModulePointer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* pointer_word);
uint32_t _KopSarvoGetFlashModulePointer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* pointer_word);
uint32_t _KopTovikGetFlashModuleOffset(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* offset);
uint32_t _KopSarvoGetFlashModuleOffset(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* offset);
uint32_t _KopTovikGetFlashModuleSize(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* size);
uint32_t _KopSarvoGetFlashModuleSize(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* size);
uint32_t _KopTovikGetFlashModuleSizeFromBuffer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                               uint32_t image_size, uint32_t* size);
uint32_t _KopSarvoGetFlashModuleSizeFromBuffer(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                               uint32_t image_size, uint32_t* size);
uint32_t _KopTovikGetModuleFromComboImage(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                          uint32_t image_size, uint8_t** module_data, uint32_t* module_size);
uint32_t _KopSarvoGetModuleFromComboImage(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* image,
                                          uint32_t image_size, uint8_t** module_data, uint32_t* module_size);
uint32_t _KopTovikReadFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* buffer,
                                  uint32_t length);
uint32_t _KopSarvoReadFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* buffer,
                                  uint32_t length);

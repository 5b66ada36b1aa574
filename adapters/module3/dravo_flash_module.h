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

// ---- writes and updates (dravo_flash_module_write.cpp) ----

// The failure of module m in a Sarvo-family combo-image write: this base plus m.
constexpr uint32_t KOP_DRAVO_MODULE_UPDATE_FAILED_BASE = 0xC86A2F00;
// A Sarvo-family combo image without any module this device updates.
constexpr uint32_t KOP_DRAVO_NO_MODULE_TO_UPDATE = 0xC86A2F1C;

uint32_t _KopTovikUpdateFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* data,
                                    uint32_t length);
uint32_t _KopSarvoUpdateFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* data,
                                    uint32_t length);
uint32_t _KopTovikWriteFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* data, uint32_t* length);
uint32_t _KopSarvoWriteFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* data, uint32_t* length);
uint32_t _KopTovikWriteProtectedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                             uint32_t flags, KOP_PROGRESS_CALLBACK progress);
uint32_t _KopSarvoWriteProtectedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                             uint32_t flags, KOP_PROGRESS_CALLBACK progress);
// The WriteFlashImage slot of the Sarvo family in the normal programming mode: the module-by-module
// write without flags.
uint32_t _KopSarvoWriteProtectedFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                           KOP_PROGRESS_CALLBACK progress);
uint32_t _KopTovikWriteSharedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                          KOP_PROGRESS_CALLBACK progress);
uint32_t _KopSarvoWriteSharedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                          KOP_PROGRESS_CALLBACK progress);
// Outside the normal programming mode: the caller's image gets the device's MAC addresses and a new
// shadow-RAM checksum in its valid bank, then is written or verified whole.
uint32_t _KopSarvoPrepareDebugImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length);
uint32_t _KopSarvoDebugWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                       KOP_PROGRESS_CALLBACK progress);
uint32_t _KopSarvoDebugVerifyFlash(KOP_ADAPTER_HANDLE handle, uint32_t skip, uint8_t* image, uint32_t length,
                                   uint32_t* mismatch_offset, KOP_PROGRESS_CALLBACK progress);
uint32_t _KopTovikReloadPhyImage(KOP_ADAPTER_HANDLE handle);

// Changing and checking the flash of the Yelk group (MAC id 70) and Frusk (MAC id 72): the
// whole-image write through FLSW, module updates (firmware goes into the free area and the
// controller authenticates it), the protected and shared image writes, and the comparison of the
// flash with an image file. The layout and module rules are tamb_flash_modules.h.
#pragma once

#include <cstdint>

#include "kop.h"

// Image write flags.
constexpr uint32_t KOP_TAMB_IMAGE_NO_ERASE = 0x1;
constexpr uint32_t KOP_TAMB_IMAGE_OVERWRITE_MACS = 0x2;
constexpr uint32_t KOP_TAMB_IMAGE_KEEP_OPTION_ROM = 0x4;

uint32_t _KopYelkWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                 KOP_PROGRESS_CALLBACK progress);
uint32_t _KopYelkWriteFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                   KOP_PROGRESS_CALLBACK progress);

// Writes a module at a flash offset; the firmware modules (21, 37) go through the controller's
// update handshake and keep the MAC address.
uint32_t _KopYelkWriteFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t flash_offset,
                                  uint8_t* buffer, const uint32_t* size);
uint32_t _KopYelkUpdateFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* data,
                                   uint32_t size);
uint32_t _KopFruskUpdateFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* data,
                                    uint32_t size);

uint32_t _KopYelkWriteProtectedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                            uint32_t flags, KOP_PROGRESS_CALLBACK progress);
uint32_t _KopFruskWriteProtectedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                             uint32_t flags, KOP_PROGRESS_CALLBACK progress);
uint32_t _KopYelkWriteSharedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                         KOP_PROGRESS_CALLBACK progress);
uint32_t _KopFruskWriteSharedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                          KOP_PROGRESS_CALLBACK progress);

// Compares the flash with an image; the first differing flash offset lands in *failed.
uint32_t _KopVerifyFlashYelk(KOP_ADAPTER_HANDLE handle, uint32_t ignored, uint8_t* image, uint32_t length,
                             uint32_t* failed, KOP_PROGRESS_CALLBACK progress);
uint32_t _KopVerifyFlashFrusk(KOP_ADAPTER_HANDLE handle, uint32_t ignored, uint8_t* image, uint32_t length,
                              uint32_t* failed, KOP_PROGRESS_CALLBACK progress);
uint32_t _KopVerifyNvmYelk(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t* ignored,
                           uint32_t* failed, KOP_PROGRESS_CALLBACK progress);
uint32_t _KopVerifyNvmFrusk(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t* ignored,
                            uint32_t* failed, KOP_PROGRESS_CALLBACK progress);

// Copies the MAC address to destination when save is set and the address is not blank.
uint32_t _KopYelkSaveMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* destination, uint8_t save);

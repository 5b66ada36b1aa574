// The 100G module's NVM module update through the firmware: one module at a time (erase the
// inactive bank, write it in 4-KiB pages, each confirmed, optionally activate), or every module of a
// combined image followed by one activation and the reset that starts the new firmware.
#pragma once

#include <cstdint>

#include "kopslottypes.h"
#include "koptypes.h"

// Leave the option ROM or the netlist out of a combined-image update; no reset after its activation.
constexpr uint32_t HALV_UPDATE_FLAG_SKIP_OROM = 0x4;
constexpr uint32_t HALV_UPDATE_FLAG_SKIP_NETLIST = 0x800;
constexpr uint32_t HALV_UPDATE_FLAG_NO_RESET = 0x20000;
// Preservation workaround for very old firmware on the NVM bank.
constexpr uint32_t HALV_UPDATE_FLAG_OLD_FW_WORKAROUND = 0x100;
// The failure of a module update: this base with the module number in the low byte.
constexpr uint32_t HALV_MODULE_UPDATE_FAILED = 0xC86A2F00;

uint32_t _KopHalvEraseFlashModuleFpa(KOP_ADAPTER_HANDLE handle, uint32_t module);
uint32_t _KopHalvWriteFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* data, uint32_t* length,
                                  uint32_t flags);
uint32_t _KopHalvUpdateFlashModuleEx(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* data,
                                     uint32_t length, uint32_t flags);
uint32_t _KopHalvUpdateFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* data,
                                   uint32_t length);
uint32_t _KopHalvWriteSharedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                         KOP_PROGRESS_CALLBACK progress);
// The old firmware's preservation workaround: copies the preserved-fields records 0x10F, 0x28 and
// 0x39 of the device's shadow RAM into the same records of an NVM-bank module image (its shadow RAM
// starts 704 bytes in). A record missing on either side ends the copy; a record whose length differs
// or that lies beyond the image gives 0xC86A200B.
uint32_t _KopHalvApplyUpdateWorkaround(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length);
// The preservation field (command-flag bits 2:1) of the NVM update command for these flags.
uint8_t _KopHalvPreservationField(uint32_t flags);
// Whether the firmware version (major, minor, patch) takes the preservation field in the page
// commands rather than with the write-activate.
bool _KopHalvFirmwareTakesPagePreservation(uint8_t major, uint8_t minor, uint8_t patch, bool integrated);

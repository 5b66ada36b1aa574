// The newest 10G generation's (Ruvik) NVM update through its firmware in module 3: module rewrites,
// the shared (combo) image write, the reset level an update needs, the firmware-activation (EMP)
// reset and its wait; around them the pending-update query and revert, the update preparation with
// the firmware's package data and component tables, and the NVM verification against an image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kop.h"

struct dravo_aci_desc;

// Update flags this file acts on beyond those of the write-activate value (dravo_i_ruvik_nvm.h).
constexpr uint32_t KOP_RUVIK_UPDATE_SKIP_OROM = 0x4;
constexpr uint32_t KOP_RUVIK_UPDATE_NO_VALIDATION = 0x20;
constexpr uint32_t KOP_RUVIK_UPDATE_SKIP_NETLIST = 0x800;
constexpr uint32_t KOP_RUVIK_UPDATE_NO_RESET = 0x20000;
constexpr uint32_t KOP_RUVIK_UPDATE_REVERT_PENDING = 0x40000;
constexpr uint32_t KOP_RUVIK_UPDATE_UNIFIED_FLOW = 0x400000;

// Reset levels (required_reset_level).
constexpr uint32_t KOP_RUVIK_RESET_NONE = 0;
constexpr uint32_t KOP_RUVIK_RESET_POR = 1;
constexpr uint32_t KOP_RUVIK_RESET_PERST = 2;
constexpr uint32_t KOP_RUVIK_RESET_EMPR = 4;

// Bits IsPendingUpdate ORs into the caller's word.
constexpr uint32_t KOP_RUVIK_PENDING_OROM = 0x00080000;
constexpr uint32_t KOP_RUVIK_PENDING_NETLIST = 0x00100000;
constexpr uint32_t KOP_RUVIK_PENDING_NVM = 0x00200000;

// The update package record PrepareUpdate takes: the component tables of the option ROM, the netlist
// and the NVM module in that order, the two answer bytes of each table, and the package data.
#pragma pack(push, 1)
struct KopRuvikUpdateComponent {
    uint8_t* table;
    uint16_t table_length;
    uint8_t present;
    uint8_t reserved[5];
};
struct KopRuvikUpdatePackage {
    KopRuvikUpdateComponent components[3];
    uint8_t responses[3][2];  // written by the component-table command
    uint8_t reserved[2];
    uint8_t* package_data;
    uint16_t package_data_length;
    uint8_t reserved2[6];
};
#pragma pack(pop)
static_assert(sizeof(KopRuvikUpdateComponent) == 16);
static_assert(offsetof(KopRuvikUpdatePackage, responses) == 48);
static_assert(offsetof(KopRuvikUpdatePackage, package_data) == 56);
static_assert(offsetof(KopRuvikUpdatePackage, package_data_length) == 64);
constexpr uint32_t KOP_RUVIK_UPDATE_PACKAGE_MIN = 72;
static_assert(sizeof(KopRuvikUpdatePackage) == KOP_RUVIK_UPDATE_PACKAGE_MIN);

// ---- update and activation ----

uint32_t _KopRuvikWriteSharedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t flags,
                                          KOP_PROGRESS_CALLBACK progress);
uint32_t _KopRuvikUpdateFlashModuleEx(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t offset, uint8_t* data,
                                      uint32_t length, uint32_t flags);
// Writes `*length` bytes of `data` as module `module` through NVM update pages.
uint32_t _KopRuvikWriteFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module, uint8_t* data, uint32_t* length,
                                   uint32_t flags);
uint32_t _KopRuvikActivateNewFirmware(KOP_ADAPTER_HANDLE handle);
uint32_t _KopRuvikWaitForResetCompletion(KOP_ADAPTER_HANDLE handle);
uint32_t _KopRuvikGetRequiredResetLevel(KOP_ADAPTER_HANDLE handle, uint32_t* level);
// The send routine's hook after a completed last NVM update page or bank activation.
uint32_t _KopRuvikCheckResetLevel(KOP_ADAPTER_HANDLE handle, const dravo_aci_desc* desc);

// ---- preparation, pending update, verification ----

uint32_t _KopRuvikIsPendingUpdate(KOP_ADAPTER_HANDLE handle, uint32_t* pending);
uint32_t _KopRuvikCheckAndPerformRollback(KOP_ADAPTER_HANDLE handle, uint32_t flags);
uint32_t _KopRuvikPrepareUpdate(KOP_ADAPTER_HANDLE handle, void* package, uint32_t package_size, uint8_t* image,
                                uint32_t image_size, uint8_t check_image, uint32_t flags);
uint32_t _KopRuvikVerifyNvm(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint32_t* failed_module,
                            uint32_t* mismatch_offset, KOP_PROGRESS_CALLBACK progress);

// The 100G module's image validation: whether each signed module of a new image (option ROM,
// netlist, NVM bank) may replace the one in flash (same device, same signing key, signed where the
// device demands it, no lower security revision than the device accepts), and the minimum security
// revisions kept in the preserved-fields area, which this module also raises.
#pragma once

#include <cstdint>

#include "koptypes.h"

// Validation flags.
constexpr uint32_t HALV_VALIDATE_SECURITY_REVISION = 0x1;
constexpr uint32_t HALV_VALIDATE_MODULE_ID = 0x4;
constexpr uint32_t HALV_VALIDATE_MODULE_SIZE = 0x8;
constexpr uint32_t HALV_VALIDATE_DEVICE_ID = 0x10;
constexpr uint32_t HALV_VALIDATE_SIGNING_KEY = 0x20;
constexpr uint32_t HALV_VALIDATE_OROM = 0x40;

// Module selection of the minimum-revision update.
constexpr uint64_t HALV_MINSREV_SELECT_NVM = 0x4000;
constexpr uint64_t HALV_MINSREV_SELECT_OROM = 0x80;
constexpr uint64_t HALV_MINSREV_SELECT_NETLIST = 0x2000;

// The signature header of a signed module: the last bytes of the option ROM and the netlist, the
// first of the NVM bank; its fields by offset.
constexpr uint32_t HALV_CSS_HEADER_SIZE = 660;
constexpr uint32_t HALV_CSS_MODULE_SIZE = 24;
constexpr uint32_t HALV_CSS_SECURITY_REVISION = 40;
constexpr uint32_t HALV_CSS_MODULE_ID = 60;
constexpr uint32_t HALV_CSS_SIGNING_KEY = 128;
constexpr uint32_t HALV_CSS_SIGNING_KEY_SIZE = 260;
constexpr uint32_t HALV_CSS_HASH = 388;
constexpr uint32_t HALV_CSS_HASH_SIZE = 256;
constexpr uint32_t HALV_CSS_DEVICE_ID = 644;
// The module ID a signed netlist's header carries.
constexpr uint32_t HALV_CSS_NETLIST_MODULE_ID = 8;

// The preserved-fields records of the minimum security revisions.
constexpr uint16_t HALV_PFA_MINSREV_RECORD = 0x130;          // NVM and option ROM, 5 words
constexpr uint16_t HALV_PFA_NETLIST_MINSREV_RECORD = 0x146;  // netlist, 3 words

bool _KopHalvIsFlashModuleSigned(KOP_ADAPTER_HANDLE handle, uint32_t module);
// Gives the flash ownership back, refreshes the capabilities and takes the ownership for writing
// again: the answer is left with the ownership held.
uint32_t _KopHalvIsSecurityCheckDisabled(KOP_ADAPTER_HANDLE handle, uint8_t* disabled);
bool _KopHalvIsOptInSupported(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvUpdateMinimalSecurityRevision(KOP_ADAPTER_HANDLE handle, uint64_t modules);
uint32_t _KopHalvValidateImageForUpdate(KOP_ADAPTER_HANDLE handle, uint32_t flags, uint8_t* image, uint32_t length);
uint32_t _KopHalvValidateModuleForUpdate(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t flags, uint8_t* image,
                                         uint32_t length);

uint32_t _KopHalvCheckSecurityRevision(KOP_ADAPTER_HANDLE handle, uint32_t module, const uint8_t* image,
                                       uint32_t length);
// The module's minimum-revision record: its length in words when `buffer` is null, else its words.
uint32_t _KopHalvGetTlvMinSecRev(KOP_ADAPTER_HANDLE handle, uint32_t module, uint16_t* size, uint16_t* buffer);
// Whether a netlist is signed: the image's when given, else the netlist in flash.
uint32_t _KopHalvIsNetlistSigned(KOP_ADAPTER_HANDLE handle, const uint8_t* image, uint32_t length,
                                 uint8_t* is_signed);
uint32_t _KopHalvGetFactoryNetlistMinSecRev(KOP_ADAPTER_HANDLE handle, uint32_t* revision);

// Adapter module 3: the newest 10G generation's (Ruvik) checks before an update: that each signed
// module of an image fits the module on the flash (size, identity, signing key, device), whether a
// netlist is signed, the anti-rollback check of security revisions and the raise of the minimum
// revisions the preserved-fields area keeps, the end-of-manufacturing check and the opt-in query.
#pragma once

#include <cstdint>

#include "kop.h"

// The module security header: the first bytes of the NVM module (14), the last of the option ROM (7)
// and the netlist (13). Field offsets in the header.
constexpr uint32_t KOP_RUVIK_SECURITY_HEADER_BYTES = 1684;
constexpr uint32_t KOP_RUVIK_SECURITY_MODULE_SIZE = 24;   // u32
constexpr uint32_t KOP_RUVIK_SECURITY_REVISION = 40;      // u32
constexpr uint32_t KOP_RUVIK_SECURITY_MODULE_ID = 60;     // u32, 8 for a signed netlist
constexpr uint32_t KOP_RUVIK_SECURITY_KEY = 128;          // 1,156 bytes
constexpr uint32_t KOP_RUVIK_SECURITY_KEY_BYTES = 1156;
constexpr uint32_t KOP_RUVIK_SECURITY_SIGNATURE = 1284;   // 384 bytes
constexpr uint32_t KOP_RUVIK_SECURITY_SIGNATURE_BYTES = 384;
constexpr uint32_t KOP_RUVIK_SECURITY_DEVICE_ID = 1668;   // u16
constexpr uint32_t KOP_RUVIK_SIGNED_NETLIST_ID = 8;

// Validation flags.
constexpr uint32_t KOP_RUVIK_VALIDATE_SECURITY_REVISION = 0x01;
constexpr uint32_t KOP_RUVIK_VALIDATE_MODULE_ID = 0x04;
constexpr uint32_t KOP_RUVIK_VALIDATE_MODULE_SIZE = 0x08;
constexpr uint32_t KOP_RUVIK_VALIDATE_DEVICE_ID = 0x10;
constexpr uint32_t KOP_RUVIK_VALIDATE_SIGNING_KEY = 0x20;
constexpr uint32_t KOP_RUVIK_VALIDATE_OROM = 0x40;  // the whole-image validation includes the option ROM

// The adapter's assigned device ID (low 16 bits).
constexpr uint32_t KOP_RUVIK_ASSIGNED_DEVICE_ID = 0xB611C;

// The word at byte 4 of the factory-settings area once manufacturing is finished. The area keeps its
// records in the preserved-fields form, so the word is the length word of the area's first record:
// the manufacturing record, of this many words.
constexpr uint16_t KOP_RUVIK_END_OF_MANUFACTURING = 0x00A5;

uint32_t _KopRuvikValidateImageForUpdate(KOP_ADAPTER_HANDLE handle, uint32_t flags, uint8_t* image, uint32_t length);
uint32_t _KopRuvikValidateModuleForUpdate(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t flags, uint8_t* data,
                                          uint32_t length);
bool _KopRuvikIsFlashModuleSigned(KOP_ADAPTER_HANDLE handle, uint32_t module);
uint32_t _KopRuvikIsEomDone(KOP_ADAPTER_HANDLE handle, uint8_t* done);
bool _KopRuvikIsOptInSupported(KOP_ADAPTER_HANDLE handle);
// Whether a netlist module image (or, with none and length 0, the flash's module 13) is signed.
uint32_t _KopRuvikIsNetlistSigned(KOP_ADAPTER_HANDLE handle, const uint8_t* image, uint32_t length, bool* is_signed);
// Runs the capability discovery again inside the tools path.
uint32_t _KopRuvikRefreshDeviceCaps(KOP_ADAPTER_HANDLE handle);

// ---- security revisions ----

// Module mask bits: 1 << module.
constexpr uint64_t KOP_RUVIK_SREV_MASK_OROM = 1u << 7;
constexpr uint64_t KOP_RUVIK_SREV_MASK_NETLIST = 1u << 13;
constexpr uint64_t KOP_RUVIK_SREV_MASK_NVM = 1u << 14;

uint32_t _KopRuvikUpdateMinimalSecurityRevision(KOP_ADAPTER_HANDLE handle, uint64_t module_mask);
// The anti-rollback check of a module image of modules 7, 13 or 14.
uint32_t _KopRuvikCheckSecurityRevision(KOP_ADAPTER_HANDLE handle, uint32_t module, const uint8_t* image,
                                        uint32_t length);
// The module's minimum-revision record of the preserved-fields area: its length in words without a
// buffer, else its value words (the length must be the record's).
uint32_t _KopRuvikGetTlvMinSecRev(KOP_ADAPTER_HANDLE handle, uint32_t module, uint16_t* length, uint16_t* buffer);
// The netlist's minimum revision kept in the factory-settings area.
uint32_t _KopRuvikGetFactoryMinSecRev(KOP_ADAPTER_HANDLE handle, uint32_t* revision);

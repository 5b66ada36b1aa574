// Adapter module 3: the firmware services of Tovik and the Sarvo family: firmware status, version
// text and recovery mode, the raw host-interface command, the firmware's opt-in and minimum security
// revisions, module authentication after an update, and the checks a combo image passes before it
// may replace the NVM.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kop.h"

// Host-interface commands of these services.
constexpr uint8_t KOP_DRAVO_HIF_AUTHENTICATE = 0x34;
constexpr uint8_t KOP_DRAVO_HIF_APPLY_FIRMWARE = 0x38;
constexpr uint8_t KOP_DRAVO_HIF_UPDATE_BEHAVIOR = 0x39;
constexpr uint8_t KOP_DRAVO_HIF_MIN_SECURITY_REVISION = 0x3B;
constexpr uint8_t KOP_DRAVO_HIF_OPT_IN = 0x3C;

// A firmware counter that grows when the firmware has applied an update.
constexpr uint32_t KOP_DRAVO_FW_UPDATE_COUNTER = 0x15F40;

// Update behaviour that lets an image lower the security revision.
constexpr uint8_t KOP_DRAVO_UPDATE_BEHAVIOR_ALLOW_LOWER = 3;
constexpr uint8_t KOP_DRAVO_UPDATE_BEHAVIOR_UNKNOWN = 1;

// Checks of the image validation.
constexpr uint32_t KOP_DRAVO_CHECK_SECURITY_REVISION = 0x1;
constexpr uint32_t KOP_DRAVO_CHECK_FPA_SIZE = 0x2;
constexpr uint32_t KOP_DRAVO_CHECK_MODULE_ID = 0x4;
constexpr uint32_t KOP_DRAVO_CHECK_MODULE_SIZE = 0x8;
constexpr uint32_t KOP_DRAVO_CHECK_DEVICE_ID = 0x10;
constexpr uint32_t KOP_DRAVO_CHECK_KEY = 0x20;

// The signed-module header: at the start of a signed module, for the option ROM (module 7) this
// many bytes before its end.
constexpr uint32_t KOP_DRAVO_OPTION_ROM_HEADER_FROM_END = 660;
#pragma pack(push, 1)
struct KopDravoSignedModuleHeader {
    uint8_t Reserved0[24];
    uint32_t ModuleSize;
    uint8_t Reserved1[12];
    uint32_t SecurityRevision;
    uint8_t Reserved2[16];
    uint32_t ModuleId;
    uint8_t Reserved3[64];
    uint8_t Key[260];
    uint8_t Reserved4[256];
    uint16_t DeviceId;
};
static_assert(sizeof(KopDravoSignedModuleHeader) == 646);
static_assert(offsetof(KopDravoSignedModuleHeader, ModuleSize) == 24);
static_assert(offsetof(KopDravoSignedModuleHeader, SecurityRevision) == 40);
static_assert(offsetof(KopDravoSignedModuleHeader, ModuleId) == 60);
static_assert(offsetof(KopDravoSignedModuleHeader, Key) == 128);
static_assert(offsetof(KopDravoSignedModuleHeader, DeviceId) == 644);
#pragma pack(pop)

// ---- slots ----

// *status: 0 firmware valid (FWSM bit 15), 1 corrupted.
uint32_t _KopSarvoGetFirmwareStatus(KOP_ADAPTER_HANDLE handle, uint32_t* status);
// Tovik: the manageability firmware's date and revision, "DATE:%d-%d-%d REV:%d.%d" (64 bytes).
uint32_t _KopDravoGetFirmwareVersion(KOP_ADAPTER_HANDLE handle, char* text);
// The Sarvo family: "REV:%d.%d" from the word at the manageability firmware's byte 656.
uint32_t _KopSarvoGetFirmwareVersion(KOP_ADAPTER_HANDLE handle, char* text);
// *mode: 4 when the firmware runs in recovery mode (FWSM bit 5), else 0.
uint32_t _KopDravoGetFirmwareRecoveryMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode);
uint32_t _KopSarvoSendHostInterfaceCommand(KOP_ADAPTER_HANDLE handle, uint32_t* buffer, uint32_t length);
bool _KopSarvoIsOptInSupported(KOP_ADAPTER_HANDLE handle);
// Only all three modules (mask 0x200280: 7, 9 and 21) at once.
uint32_t _KopSarvoUpdateMinimalSecurityRevision(KOP_ADAPTER_HANDLE handle, uint64_t module_mask);
uint32_t _KopSarvoValidateImageForUpdate(KOP_ADAPTER_HANDLE handle, uint32_t checks, uint8_t* image, uint32_t length);

// ---- internal ----

// The firmware's authentication of a module written to the free provisioning area; a new
// manageability firmware (module 21) is then applied.
uint32_t _KopSarvoAuthenticateFlashModule(KOP_ADAPTER_HANDLE handle, uint32_t module);
uint32_t _KopSarvoGetMinimalSecurityRevision(KOP_ADAPTER_HANDLE handle, uint32_t module, uint32_t* revision);
uint8_t _KopSarvoGetModuleAuthenticationId(uint32_t module);
uint8_t _KopSarvoGetUpdateBehavior(KOP_ADAPTER_HANDLE handle);

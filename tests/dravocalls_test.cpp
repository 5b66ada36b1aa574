// The 10G family's public calls after a plain open, by device kind: each call the family gives a kind
// answers from the hardware, each call it leaves out answers Not Implemented (or the dispatcher's own
// answer for an empty slot); the road a call takes by the open's access mode and by device row; the
// overheating check and the manageability veto on PHY resets; the transmit arbitration each generation
// switches to round robin.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "../adapters/module3/dravo_i.h"
#include "../adapters/module3/dravo_i_ruvik_fw.h"
#include "devices/dravo/dravophy.h"
#include "devices/dravo/dravosarvoem.h"
#include "devices/dravo/dravostate.h"
#include "devices/emuphy.h"
#include "devices/emuphy_aq.h"
#include "kop.h"
#include "kopfillrows.h"
#include "support/dravomodule.h"

namespace dravocalls_test {

namespace {

constexpr uint32_t kPhyResetCheck = 0x10;  // the open asks for the manageability veto check
constexpr uint8_t kNoAnswer = 9;
constexpr uint32_t kBad = 0xBAD;  // a call that answered success without its answer
constexpr uint32_t kFlashBar = 0x400000;  // a BAR that holds the flash window too

// What a device kind is.
enum Kind : uint32_t {
    kOlvan = 1u << 0,
    kNerit = 1u << 1,
    kTovik = 1u << 2,
    kSarvo = 1u << 3,
    kEmX = 1u << 4,  // SarvoEM_x
    kEmA = 1u << 5,  // SarvoEM_a
    kRuvik = 1u << 6,
    kCortina = 1u << 7,   // external Cortina PHY
    kAquantia = 1u << 8,  // external Aquantia PHY
    kOneGig = 1u << 9,    // SarvoEM_a one-gigabit copper
};
constexpr uint32_t kOlder = kOlvan | kNerit;
constexpr uint32_t kSarvoFamily = kSarvo | kEmX | kEmA;
constexpr uint32_t kAll = kOlder | kTovik | kSarvoFamily | kRuvik;

struct DeviceKind {
    const char* Name;
    uint16_t Device;
    uint32_t Kind;
    const char* Keys = "";
};

const DeviceKind kKinds[] = {
    {"olvan", 0x3010, kOlvan},
    {"olvan revision 0", 0x3010, kOlvan, "revision=0"},  // its own packet paths, the same calls
    {"nerit", 0x3027, kNerit},
    {"Tovik SFP+", 0x3042, kTovik},
    {"Tovik copper", 0x3040, kTovik},
    {"Sarvo", 0x3062, kSarvo},
    {"SarvoEM_x KR", 0x3070, kEmX},
    {"SarvoEM_x Cortina over I2C", 0x3074, kEmX | kCortina},
    {"SarvoEM_x Aquantia", 0x3075, kEmX | kAquantia},
    {"SarvoEM_a KR", 0x3080, kEmA},
    {"SarvoEM_a Cortina over MDIO", 0x3083, kEmA | kCortina},
    {"SarvoEM_a Aquantia", 0x3086, kEmA | kAquantia},
    {"SarvoEM_a 1G copper", 0x3089, kEmA | kOneGig},
    {"Ruvik", 0x30A0, kRuvik},
};

// Not Implemented as it stands, any other status as success: for calls whose answer depends on
// what the port has (a module, a PHY image) rather than on the table.
uint32_t Answered(uint32_t status) { return status == KOP_NOT_IMPLEMENTED ? status : KOP_SUCCESS; }

// The first flash module the adapter supports, or kModules.
constexpr uint32_t kModules = 32;
uint32_t SupportedModule(KOP_ADAPTER_HANDLE h) {
    uint32_t module = 0;
    while (module < kModules && !KopIsFlashModuleSupported(h, module)) ++module;
    return module;
}

struct PublicCall {
    const char* Name;
    bool (*Given)(uint32_t kind);  // the family fills the call for this kind
    uint32_t (*Call)(KOP_ADAPTER_HANDLE handle);
    uint32_t Empty = KOP_NOT_IMPLEMENTED;  // what the dispatcher answers for an empty slot
};

template <uint32_t Kinds, uint32_t Not = 0>
bool For(uint32_t kind) {
    return (kind & Kinds) != 0 && (kind & Not) == 0;
}

const PublicCall kCalls[] = {
    {"GetFirmwareRecoveryMode", For<kSarvoFamily | kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint32_t mode = kNoAnswer;
         const uint32_t status = KopGetFirmwareRecoveryMode(h, &mode);
         return status == KOP_SUCCESS && mode != 0 ? kBad : status;
     }},
    // An empty programming-mode slot answers 3; the hardware answers normal programming (0).
    {"GetFlashProgrammingMode", For<kSarvoFamily | kRuvik>,
     [](KOP_ADAPTER_HANDLE h) { return KopGetFlashProgrammingMode(h); }, 3},
    {"GetFirmwareStatus", For<kTovik | kSarvoFamily | kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint32_t status = kNoAnswer;
         return KopGetFirmwareStatus(h, &status);
     }},
    {"GetNumOfSupportedVfs", For<kAll, kOlvan>,
     [](KOP_ADAPTER_HANDLE h) {
         const uint32_t count = KopGetNumOfSupportedVfs(h);
         return count == KOP_NOT_IMPLEMENTED ? count : count == 0 ? kBad : KOP_SUCCESS;
     }},
    {"TimesyncGetSystemTime", For<kAll, kOlvan>,
     [](KOP_ADAPTER_HANDLE h) {
         uint64_t time = 0;
         return KopTimesyncGetSystemTime(h, &time);
     }},
    {"GetWakeUpStatus", For<kAll, kOlvan>,
     [](KOP_ADAPTER_HANDLE h) {
         uint32_t status = 0;
         return KopGetWakeUpStatus(h, &status);
     }},
    // An empty slot answers 0 security associations.
    {"GetIpSecMaxSaCount", For<kAll, kOlvan>,
     [](KOP_ADAPTER_HANDLE h) { return KopGetIpSecMaxSaCount(h) == 0 ? 0u : KOP_SUCCESS; }, 0},
    {"VerifyEepromSizeWord", For<kOlder>, [](KOP_ADAPTER_HANDLE h) { return Answered(KopVerifyEepromSizeWord(h)); }},
    {"SetLineLoopback", For<kOlder>, [](KOP_ADAPTER_HANDLE h) { return KopSetLineLoopback(h, 0); }},
    {"GetModuleFromComboImage", For<kTovik | kSarvoFamily | kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t image[64] = {};
         uint8_t* module = nullptr;
         uint32_t size = 0;
         return Answered(KopGetModuleFromComboImage(h, 0, image, sizeof(image), &module, &size));
     }},
    {"ConfigureVxlanUdpPort", For<kSarvoFamily | kRuvik>,
     [](KOP_ADAPTER_HANDLE h) { return KopConfigureVxlanUdpPort(h, 4789); }},
    {"ReloadPhyImage", For<kTovik | kSarvo>, [](KOP_ADAPTER_HANDLE h) { return Answered(KopReloadPhyImage(h)); }},
    {"CheckOverheating", For<kTovik | kSarvo | kOneGig | kAquantia>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t hot = kNoAnswer;
         const uint32_t status = KopCheckOverheating(h, &hot);
         return status == KOP_SUCCESS && hot != 0 ? kBad : status;
     }},
    {"ReadSBVbusRegister32", For<kEmX | kEmA>,
     [](KOP_ADAPTER_HANDLE h) {
         uint32_t value = 0;
         return Answered(KopReadSBVbusRegister32(h, 0, 0, &value));
     }},
    {"ReadPhyFlash16", For<kAquantia>,
     [](KOP_ADAPTER_HANDLE h) {
         uint16_t value = 0;
         return Answered(KopReadPhyFlash16(h, 0, &value));
     }},
    {"ReadPhyEeprom8", For<kCortina>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t value = 0;
         return Answered(KopReadPhyEeprom8(h, 0, &value));
     }},
    {"GetAltRamSize", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint32_t size = 0;
         const uint32_t status = KopGetAltRamSize(h, &size);
         return status == KOP_SUCCESS && size == 0 ? kBad : status;
     }},
    {"IsEomDone", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t done = kNoAnswer;
         return KopIsEomDone(h, &done);
     }},
    {"GetFwLogConfiguration", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         KOP_FW_LOG_CONFIGURATION config{};
         return Answered(KopGetFwLogConfiguration(h, &config));
     }},
    {"GetCguInfo", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         KOP_CGU_INFO info{};
         return Answered(KopGetCguInfo(h, &info));
     }},
    {"GetPfa", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint16_t length = 0, buffer[64] = {};
         return Answered(KopGetPfa(h, nullptr, 0, &length, buffer));
     }},
    // No virtual function is enabled after a plain open: the scan lists none.
    {"ScanForEnabledVirtualDevices", For<kAll, kOlvan>,
     [](KOP_ADAPTER_HANDLE h) {
         KOP_DEVICE_LOCATION locations[4] = {};
         uint32_t count = 4;
         const uint32_t status = KopScanForEnabledVirtualDevices(h, locations, &count);
         return status == KOP_SUCCESS && count != 0 ? kBad : status;
     }},
    {"CheckValidTimeStamp", For<kAll, kOlvan>, [](KOP_ADAPTER_HANDLE h) { return Answered(KopCheckValidTimeStamp(h)); }},
    // Transmit counts by descriptor write-back, head/tail or head write-back; receive by the first two.
    {"GetSupportedResourceMethods", For<kAll>,
     [](KOP_ADAPTER_HANDLE h) {
         return KopGetSupportedResourceMethods(h, 1) == 7 && KopGetSupportedResourceMethods(h, 0) == 3 ? KOP_SUCCESS
                                                                                                       : kBad;
     }},
    // Head write-back is a transmit method only.
    {"SetResourceCalculationMethod", For<kAll>,
     [](KOP_ADAPTER_HANDLE h) {
         const uint32_t receive = KopSetResourceCalculationMethod(h, 4, 0);
         const uint32_t transmit = KopSetResourceCalculationMethod(h, 4, 1);
         KopSetResourceCalculationMethod(h, 0, 1);
         return receive == 1 && transmit == KOP_SUCCESS ? KOP_SUCCESS : kBad;
     }},
    // The clock of every generation after olvan.
    {"TimesyncWriteTimeAdjustment", For<kAll, kOlvan>,
     [](KOP_ADAPTER_HANDLE h) { return KopTimesyncWriteTimeAdjustment(h, 0); }},
    {"TimesyncGetRxSequenceId", For<kAll, kOlvan>,
     [](KOP_ADAPTER_HANDLE h) {
         uint16_t id = 0;
         return Answered(KopTimesyncGetRxSequenceId(h, &id));
     }},
    // Link modes: the older generations through AUTOC, Ruvik through its firmware; Tovik and the Sarvo
    // family have none and list none. A supported mode other than the present one is set (the mode
    // read falls back to the media type without a slot, so it cannot tell).
    {"SetLinkMode", For<kOlder | kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint32_t count = 0;
         static_cast<void>(KopGetSupportedLinkMode(h, nullptr, &count));
         if (count == 0) return KOP_NOT_IMPLEMENTED;
         uint32_t modes[KOP_MAX_SUPPORTED_LINK_MODES] = {};
         if (count > KOP_MAX_SUPPORTED_LINK_MODES || KopGetSupportedLinkMode(h, modes, &count) != KOP_SUCCESS)
             return kBad;
         const uint32_t present = KopGetLinkMode(h);
         for (uint32_t i = 0; i < count; ++i)
             if (modes[i] != present) return KopSetLinkMode(h, modes[i]);
         return kBad;
     }},
    // The register window, the NVM and the flash of every generation.
    {"ReadMacRegister32", For<kAll>,
     [](KOP_ADAPTER_HANDLE h) {
         uint32_t status = 0xFFFFFFFF;
         const uint32_t answer = KopReadMacRegister32(h, 0x00008, &status);
         return answer == KOP_SUCCESS && status == 0xFFFFFFFF ? kBad : answer;
     }},
    {"ReadEeprom16", For<kAll>,
     [](KOP_ADAPTER_HANDLE h) {
         uint16_t word = 0;
         return KopReadEeprom16(h, 0, &word);
     }},
    {"GetEepromVersion", For<kAll>,
     [](KOP_ADAPTER_HANDLE h) {
         char text[64] = {};
         return Answered(KopGetEepromVersion(h, text));
     }},
    {"ReadETrackId", For<kAll>,
     [](KOP_ADAPTER_HANDLE h) {
         uint32_t id = 0;
         return Answered(KopReadETrackId(h, &id));
     }},
    // The port's address: 00:A0:C9:bus:device:port in the LAN core block, on Ruvik in the preserved
    // fields.
    {"ReadMacAddressFromEeprom", For<kAll>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t address[6] = {};
         const uint32_t status = KopReadMacAddressFromEeprom(h, 0, address);
         const uint8_t none[6] = {};
         return status == KOP_SUCCESS && std::memcmp(address, none, sizeof(none)) == 0 ? kBad : status;
     }},
    {"ReadMacAddressByIndex", For<kAll>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t address[6] = {};
         return Answered(KopReadMacAddressByIndex(h, 0, address, 0));
     }},
    {"ReadFlash32", For<kAll>,
     [](KOP_ADAPTER_HANDLE h) {
         uint32_t value = 0;
         return KopReadFlash32(h, 0, &value);
     }},
    {"ReadFlash16", For<kAll>,
     [](KOP_ADAPTER_HANDLE h) {
         uint16_t value = 0;
         return KopReadFlash16(h, 0, &value);
     }},
    // olvan reads no flash image and owns no flash.
    {"ReadFlashImage", For<kAll, kOlvan>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t image[64] = {};
         uint32_t size = sizeof(image);
         return Answered(KopReadFlashImage(h, image, &size, nullptr));
     }},
    {"AcquireFlashOwnership", For<kAll, kOlvan>,
     [](KOP_ADAPTER_HANDLE h) {
         const uint32_t status = KopAcquireFlashOwnership(h, 0);
         if (status != KOP_SUCCESS) return status;
         return KopReleaseFlashOwnership(h);
     }},
    {"EvaluateManageabilityCrcs", For<kAll, kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint16_t image[64] = {};
         return Answered(KopVerifyManageabilityCrcs(h, image, 64));
     }},
    // PHY access: Ruvik claims the interface through its firmware.
    {"AcquirePhyInterface", For<kAll>,
     [](KOP_ADAPTER_HANDLE h) {
         const uint32_t status = KopAcquirePhyInterface(h);
         if (status != KOP_SUCCESS) return status;
         return KopReleasePhyInterface(h);
     }},
    {"ReadPhyRegister16", For<kAll>,
     [](KOP_ADAPTER_HANDLE h) {
         uint16_t value = 0;
         return Answered(KopReadPhyRegister16(h, 2, &value));
     }},
    {"AcquirePhyFlashOwnership", For<kCortina | kAquantia>,
     [](KOP_ADAPTER_HANDLE h) {
         const uint32_t status = KopAcquirePhyFlashOwnership(h);
         if (status != KOP_SUCCESS) return status;
         return KopReleasePhyFlashOwnership(h);
     }},
    {"ReadPhyFlash8", For<kAquantia>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t value = 0;
         return Answered(KopReadPhyFlash8(h, 0, &value));
     }},
    {"ReadPhyFlash32", For<kAquantia>,
     [](KOP_ADAPTER_HANDLE h) {
         uint32_t value = 0;
         return Answered(KopReadPhyFlash32(h, 0, &value));
     }},
    {"DetectPhyFlash", For<kAquantia>,
     [](KOP_ADAPTER_HANDLE h) {
         KOP_PHY_FLASH_INFO info{};
         return Answered(KopDetectPhyFlash(h, &info));
     }},
    {"DetectPhyEeprom", For<kCortina>,
     [](KOP_ADAPTER_HANDLE h) {
         KOP_PHY_EEPROM_INFO info{};
         return Answered(KopDetectPhyEeprom(h, &info));
     }},
    {"GetPhyFirmwareVersionEx", For<kCortina | kAquantia>,
     [](KOP_ADAPTER_HANDLE h) {
         KOP_PHY_FW_VERSION version{};
         return Answered(KopGetPhyFirmwareVersionEx(h, 0, &version));
     }},
    {"GetPhyFirmwareVersionExString", For<kCortina | kAquantia>,
     [](KOP_ADAPTER_HANDLE h) {
         char text[64] = {};
         return Answered(KopGetPhyFirmwareVersionExString(h, 0, text, sizeof(text)));
     }},
    {"WriteSBVbusRegister32", For<kEmX | kEmA>,
     [](KOP_ADAPTER_HANDLE h) { return Answered(KopWriteSBVbusRegister32(h, 0x4E00, 0, 0)); }},
    // SarvoEM_a keeps a feature configuration in its NVM.
    {"WriteNvmFeatureConfig", For<kEmA>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t buffer[64] = {};
         return Answered(KopWriteNvmFeatureConfig(h, buffer, sizeof(buffer), 0));
     }},
    {"WriteNvmImmediateFields", For<kEmA>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t buffer[64] = {};
         return Answered(KopWriteNvmImmediateFields(h, buffer, sizeof(buffer), 0));
     }},
    // The PF's mail and its virtual functions, on every generation after olvan.
    {"SendPhysicalFunctionMail", For<kAll, kOlvan>,
     [](KOP_ADAPTER_HANDLE h) {
         KOP_MAILBOX_MESSAGE message{};
         message.Size = 1;
         return Answered(KopSendPhysicalFunctionMail(h, &message));
     }},
    {"RcvPhysicalFunctionMail", For<kAll, kOlvan>,
     [](KOP_ADAPTER_HANDLE h) {
         KOP_MAILBOX_MESSAGE message{};
         return Answered(KopRcvPhysicalFunctionMail(h, &message));
     }},
    {"EnableVirtualDevices", For<kAll, kOlvan>,
     [](KOP_ADAPTER_HANDLE h) { return Answered(KopEnableVirtualDevices(h, 0, 0)); }},
    // Firmware: Tovik and later ask theirs for its version; the Sarvo family and Ruvik take
    // host-interface commands and keep security revisions; Ruvik alone takes raw firmware commands.
    {"GetFirmwareVersion", For<kTovik | kSarvoFamily | kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         char text[64] = {};
         return Answered(KopGetFirmwareVersion(h, text));
     }},
    {"SendHostInterfaceCmd", For<kSarvoFamily | kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint32_t buffer[4] = {0x00000001u};
         return Answered(KopSendHostInterfaceCmd(h, buffer, sizeof(buffer)));
     }},
    {"UpdateMinimalSecurityRevision", For<kSarvoFamily | kRuvik>,
     [](KOP_ADAPTER_HANDLE h) { return Answered(KopUpdateMinimalSecurityRevision(h, 1)); }},
    {"SendAdminQCmd", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t descriptor[32] = {0x01};  // get version
         return Answered(KopSendAdminQCmd(h, descriptor, sizeof(descriptor), nullptr, 0, 0));
     }},
    // Ruvik's preserved fields, debug dump, firmware log, clock generation unit, recovered clock and
    // alternate RAM.
    {"GetTlvOffset", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint16_t image[64] = {};
         uint32_t offset = 0;
         return Answered(KopGetTlvOffset(h, 0x1, image, 64, &offset));
     }},
    {"FindPfaSubmoduleOffsetInBuffer", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint16_t buffer[64] = {};
         uint16_t offset = 0;
         return Answered(KopFindPfaSubmoduleOffsetInBuffer(h, 0x1, buffer, 64, &offset));
     }},
    {"IsFwDebugDumpClusterAvailable", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t available = 0;
         return Answered(KopIsFwDebugDumpClusterAvailable(h, 0, &available));
     }},
    {"GetDebugDumpClusterId", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint32_t id = 0;
         return Answered(KopGetDebugDumpClusterId(h, 0, &id));
     }},
    {"InitializeFwDebugDump", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) { return KopInitializeFwDebugDump(h, KOP_DRAVO_DUMP_CLUSTER_TYPE); }},
    {"AcquireFwDebugDump", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         static uint8_t buffer[4096];
         uint16_t size = sizeof(buffer);
         uint8_t more = 0;
         uint16_t table = 0;
         uint32_t index = 0;
         return Answered(KopAcquireFwDebugDump(h, buffer, &size, &more, &table, &index));
     }},
    {"SetFwLogConfiguration", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         KOP_FW_LOG_CONFIGURATION config{};
         static_cast<void>(KopGetFwLogConfiguration(h, &config));
         return Answered(KopSetFwLogConfiguration(h, &config));
     }},
    {"StartFwLogAcquisition", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) { return Answered(KopStartFwLogAcquisition(h)); }},
    {"AcquireFwLogs", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         static uint8_t buffer[4096];
         uint16_t size = sizeof(buffer);
         return Answered(KopAcquireFwLogs(h, buffer, &size));
     }},
    {"StopFwLogAcquisition", For<kRuvik>, [](KOP_ADAPTER_HANDLE h) { return Answered(KopStopFwLogAcquisition(h)); }},
    {"ResetFwLog", For<kRuvik>, [](KOP_ADAPTER_HANDLE h) { return Answered(KopResetFwLog(h)); }},
    {"GetCguAbilities", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         KOP_CGU_ABILITIES abilities{};
         return Answered(KopGetCguAbilities(h, &abilities));
     }},
    {"SetCguInputConfig", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         KOP_CGU_INPUT_CONFIG config{};
         const uint32_t read = KopGetCguInputConfig(h, 0, &config);
         if (read == KOP_NOT_IMPLEMENTED) return read;
         return Answered(KopSetCguInputConfig(h, 0, &config));
     }},
    {"SetPhyRecoveredClockOutput", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t enabled = 0;
         const uint32_t read = KopGetPhyRecoveredClockOutput(h, 0, &enabled);
         if (read == KOP_NOT_IMPLEMENTED) return read;
         return Answered(KopSetPhyRecoveredClockOutput(h, 0, enabled));
     }},
    // Without an alternate RAM size the dispatchers refuse every address.
    {"WriteAltRam32", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint32_t value = 0;
         const uint32_t read = KopReadAltRam32(h, 0, &value);
         if (read != KOP_SUCCESS) return read;
         return KopWriteAltRam32(h, 0, value);
     },
     KOP_INVALID_PARAMETER},
    // Flash modules: Tovik's own, the Sarvo family's and Ruvik's; olvan and nerit have none.
    {"IsFlashModuleSupported", For<kTovik | kSarvoFamily | kRuvik>,
     [](KOP_ADAPTER_HANDLE h) { return SupportedModule(h) < kModules ? KOP_SUCCESS : 0u; }, 0},
    {"GetFlashModuleSize", For<kTovik | kSarvoFamily | kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint32_t size = 0;
         return Answered(KopGetFlashModuleSize(h, SupportedModule(h), &size));
     }},
    {"GetFlashModuleSizeFromBuffer", For<kTovik | kSarvoFamily | kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t image[64] = {};
         uint32_t size = 0;
         return Answered(KopGetFlashModuleSizeFromBuffer(h, SupportedModule(h), image, sizeof(image), &size));
     }},
    {"GetFlashModulePointer", For<kTovik | kSarvoFamily | kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t word = 0;
         return Answered(KopGetFlashModulePointer(h, SupportedModule(h), &word));
     }},
    {"GetFlashModuleOffset", For<kTovik | kSarvoFamily | kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint32_t offset = 0;
         return Answered(KopGetFlashModuleOffset(h, SupportedModule(h), &offset));
     }},
    // The dispatcher refuses a module the adapter does not support before its slot.
    {"ReadFlashModule", For<kTovik | kSarvoFamily | kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t data[16] = {};
         const uint32_t status = KopReadFlashModule(h, SupportedModule(h), 0, data, sizeof(data));
         return status == KOP_MODULE_DOES_NOT_SUPPORT_DEVICE ? status : Answered(status);
     },
     KOP_MODULE_DOES_NOT_SUPPORT_DEVICE},
    // SarvoEM_a carries its feature configuration over into an image; this one has no module for it.
    {"PreserveFeatureConfig", For<kEmA>,
     [](KOP_ADAPTER_HANDLE h) {
         uint16_t image[64] = {};
         return Answered(KopPreserveFeatureConfig(h, image, 64));
     }},
    // Writes that change the NVM or the flash come last.
    {"WriteMacAddressByIndex", For<kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t address[6] = {0x00, 0xA0, 0xC9, 0xBB, 0xDD, 0x00};
         return Answered(KopWriteMacAddressByIndex(h, 0, address, 0));
     }},
    {"SetMacAddress", For<kAll>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t address[6] = {0x00, 0xA0, 0xC9, 0xBB, 0xDD, 0x00};
         return Answered(KopSetMacAddress(h, 0, address));
     }},
    // Ruvik updates modules through its own extended call.
    {"UpdateFlashModule", For<kTovik | kSarvoFamily>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t data[16] = {};
         const uint32_t module = SupportedModule(h);
         static_cast<void>(KopReadFlashModule(h, module, 0, data, sizeof(data)));
         return Answered(KopUpdateFlashModule(h, module, data, sizeof(data)));
     }},
    {"WritePhyFlash16", For<kAquantia>,
     [](KOP_ADAPTER_HANDLE h) {
         uint16_t value = 0;
         static_cast<void>(KopReadPhyFlash16(h, 0, &value));
         return Answered(KopWritePhyFlash16(h, 0, value));
     }},
    {"WriteETrackId", For<kAll>, [](KOP_ADAPTER_HANDLE h) { return Answered(KopWriteETrackId(h, 0x80001234)); }},
    {"WriteEepromImage", For<kAll>,
     [](KOP_ADAPTER_HANDLE h) {
         uint16_t image[4] = {};
         return Answered(KopWriteEepromImage(h, image, 4, 1, nullptr));
     }},
    {"WriteSharedEepromImage", For<kAll>,
     [](KOP_ADAPTER_HANDLE h) {
         uint16_t image[4] = {};
         return Answered(KopWriteSharedEepromImage(h, image, 4, 1, 1, nullptr));
     }},
    {"WriteSharedFlashImageEx", For<kTovik | kSarvoFamily | kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint8_t image[16] = {};
         return Answered(KopWriteSharedFlashImageEx(h, image, sizeof(image), 0, nullptr));
     }},
    // Ruvik's flash routines leave region erases out.
    {"EraseFlashRegion", For<kAll, kRuvik>,
     [](KOP_ADAPTER_HANDLE h) {
         uint32_t size = 0;
         static_cast<void>(KopGetFlashSize(h, &size));
         return Answered(KopEraseFlashRegion(h, size > 0x1000 ? size - 0x1000 : 0, 0x1000));
     }},
    // Ruvik's firmware always takes the opt-in; the Sarvo family's only when it says so (a row of
    // PublicCalls_ByAccessModeAndDevice).
    {"IsOptInSupported", For<kRuvik>, [](KOP_ADAPTER_HANDLE h) { return KopIsOptInSupported(h) ? KOP_SUCCESS : 0u; },
     0},
    {"ResetAdapter", For<kAll>, [](KOP_ADAPTER_HANDLE h) { return KopResetAdapter(h); }},
    {"ResetAdapterEx", For<kRuvik>, [](KOP_ADAPTER_HANDLE h) { return Answered(KopResetAdapterEx(h, 0)); }},
};

class DravoCallsTest : public DravoModuleTest {
public:
    using DravoModuleTest::Model;
    using DravoModuleTest::ModuleOpen;
    KOP_ADAPTER_HANDLE Adapter() { return Handle; }

    // What the model saw of the roads a call took.
    struct Roads {
        uint32_t Csr, Io, BaseDriver, FlashRequests, Semaphore, Resets;
    };
    Roads Seen() {
        emu::EmuDravoModel& m = Model();
        return {m.CsrAccesses,           m.IoAccesses,
                m.BaseDriverAccesses,    m.FlashAccess.Requests,
                m.Adapter().Sync.SyncWrites, m.Resets};
    }
    // The roads one call took, as counts.
    template <typename Call>
    Roads Took(Call call) {
        const Roads before = Seen();
        EXPECT_EQ(call(), KOP_SUCCESS);
        const Roads after = Seen();
        return {after.Csr - before.Csr,
                after.Io - before.Io,
                after.BaseDriver - before.BaseDriver,
                after.FlashRequests - before.FlashRequests,
                after.Semaphore - before.Semaphore,
                after.Resets - before.Resets};
    }
    Roads RegisterRead() {
        return Took([this] {
            uint32_t value = 0;
            return KopReadMacRegister32(Handle, 0x00008, &value);
        });
    }
    Roads FlashRead() {
        return Took([this] {
            uint32_t value = 0;
            return KopReadFlash32(Handle, 0, &value);
        });
    }
};

constexpr uint32_t kNvm = KOP_INIT_EEPROM | KOP_INIT_FLASH;

// The six bypass-controller calls, reached through the opened table (they have no dispatcher).
void BypassCallsAnswerFromTheController(DravoCallsTest& t) {
    const KOP_ADAPTER_FUNCTIONS& f = t.Adapter()->Functions;
    ASSERT_NE(f.SetBypassMode, nullptr);
    ASSERT_NE(f.GetBypassMode, nullptr);
    ASSERT_NE(f.SetBypassWatchdogTimer, nullptr);
    ASSERT_NE(f.EnableBypassWatchdogTimer, nullptr);
    ASSERT_NE(f.GetBypassWatchdogSettings, nullptr);
    ASSERT_NE(f.ClearBypassLog, nullptr);
    EXPECT_EQ(f.SetBypassMode(t.Adapter(), 0, 2), 0u);
    uint32_t mode = 99;
    EXPECT_EQ(f.GetBypassMode(t.Adapter(), 0, &mode), KOP_SUCCESS);
    EXPECT_EQ(mode, 2u);
    EXPECT_EQ(f.SetBypassWatchdogTimer(t.Adapter(), 5), 0u);
    EXPECT_EQ(f.EnableBypassWatchdogTimer(t.Adapter(), 1), 0u);
    uint8_t enabled = 0;
    uint32_t timeout = 0;
    EXPECT_EQ(f.GetBypassWatchdogSettings(t.Adapter(), &enabled, &timeout), KOP_SUCCESS);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(timeout, 5u);
    EXPECT_EQ(f.ClearBypassLog(t.Adapter()), KOP_SUCCESS);
}

void NoBypassCalls(DravoCallsTest& t) {
    const KOP_ADAPTER_FUNCTIONS& f = t.Adapter()->Functions;
    EXPECT_EQ(f.SetBypassMode, nullptr);
    EXPECT_EQ(f.GetBypassMode, nullptr);
    EXPECT_EQ(f.SetBypassWatchdogTimer, nullptr);
    EXPECT_EQ(f.EnableBypassWatchdogTimer, nullptr);
    EXPECT_EQ(f.GetBypassWatchdogSettings, nullptr);
    EXPECT_EQ(f.ClearBypassLog, nullptr);
}

// The external PHY of a design: its kind, and whose registers a PHY register read reaches (the Cortina
// part's register 0 reads 0x03E5).
void CortinaPhy(DravoCallsTest& t) {
    EXPECT_EQ(KopGetExternalPhyNvmType(t.Adapter()), 1u);
    uint16_t version = 0;
    EXPECT_EQ(KopGetPhyFirmwareVersion(t.Adapter(), &version), KOP_SUCCESS);
    uint16_t id = 0;
    EXPECT_EQ(KopReadPhyRegister16(t.Adapter(), 0, &id), KOP_SUCCESS);
    EXPECT_EQ(id, 0x03E5);
}

// The Aquantia designs: the external PHY's kind and its firmware version.
void AquantiaPhy(DravoCallsTest& t) {
    EXPECT_EQ(KopGetExternalPhyNvmType(t.Adapter()), 2u);
    // The external PHY's firmware version (the port's own PHY has none on these designs).
    uint16_t version = 0;
    EXPECT_EQ(KopGetPhyFirmwareVersion(t.Adapter(), &version), KOP_SUCCESS);
}

// A PHY reset of the I2C design reloads the Cortina part from its EEPROM; the MDIO design resets the
// port's PHY as every other design does.
uint32_t CortinaReloadsOnPhyReset(DravoCallsTest& t, emu::EmuCortinaEeprom& eeprom) {
    const uint32_t before = eeprom.Reloads;
    static_cast<void>(KopResetPhy(t.Adapter()));
    return eeprom.Reloads - before;
}

// A flash sector erase, and the sector erases the flash access register was given for it.
uint32_t RegisterSectorErases(DravoCallsTest& t) {
    uint32_t size = 0;
    EXPECT_EQ(KopGetFlashSize(t.Adapter(), &size), KOP_SUCCESS);
    const uint32_t before = t.Model().FlashAccess.SectorErases;
    EXPECT_EQ(KopEraseFlashRegion(t.Adapter(), size - 0x1000, 0x1000), KOP_SUCCESS);
    return t.Model().FlashAccess.SectorErases - before;
}

}  // namespace

TEST_F(DravoCallsTest, PublicCalls_ByDeviceKind) {
    for (const DeviceKind& kind : kKinds) {
        SCOPED_TRACE(kind.Name);
        // olvan's flash window is BAR 1.
        const uint32_t bar1 = kind.Kind == kOlvan ? kFlashBar : 0x4000;
        ASSERT_EQ(OpenModule({.Device = kind.Device, .Keys = kind.Keys, .Bar0Bytes = kFlashBar, .Bar1Bytes = bar1}),
                  KOP_SUCCESS);
        for (const PublicCall& call : kCalls) {
            SCOPED_TRACE(call.Name);
            const uint32_t answer = call.Call(Handle);
            if (call.Given(kind.Kind)) {
                EXPECT_EQ(answer, KOP_SUCCESS);
            } else {
                EXPECT_EQ(answer, call.Empty);
            }
        }
        CloseModule();
    }
}

TEST_F(DravoCallsTest, OverheatingAndPhyResetVeto_ByDeviceKind) {
    const struct {
        const char* Name;
        uint16_t Device;
        const char* HotKeys;  // keys that make the adapter hot; null: the family gives no overheating check
        bool VetoHonoured;    // the manageability veto blocks PHY resets
        bool HotPhy = false;  // the external 10GBASE-T PHY latches its high-temperature alarm instead
    } cases[] = {
        {"olvan", 0x3010, nullptr, false},
        {"nerit", 0x3027, nullptr, true},
        {"Tovik copper", 0x3040, "overtemp=1 fwsm=1", true},
        {"Sarvo", 0x3062, "overtemp=1 fwsm=1", true},
        {"SarvoEM_x KR", 0x3070, nullptr, true},
        {"SarvoEM_x 10GBASE-T", 0x3075, "", true, true},
        {"SarvoEM_a 10GBASE-T", 0x3086, "", true, true},
        {"SarvoEM_a 1G copper", 0x3089, "fw_phy_overtemp=1", true},
        {"SarvoEM_a 1G copper B", 0x308A, "fw_phy_overtemp=1", true},
    };
    for (const auto& c : cases) {
        for (const bool hot : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (hot ? " hot" : " cool"));
            const std::string keys = std::string("mng_veto=1 ") + (hot && c.HotKeys != nullptr ? c.HotKeys : "");
            ASSERT_EQ(OpenModule({.Device = c.Device, .Keys = keys, .InitFlags = KOP_INIT_EEPROM | kPhyResetCheck}),
                      KOP_SUCCESS);
            EXPECT_EQ(KopCheckIfPhyResetIsBlocked(Handle), c.VetoHonoured);
            if (hot && c.HotPhy) emu::DravoMdio(Model()).AquantiaPhy->SetOverTemperature();
            uint8_t overheated = kNoAnswer;
            if (c.HotKeys == nullptr) {
                EXPECT_EQ(KopCheckOverheating(Handle, &overheated), KOP_NOT_IMPLEMENTED);
            } else {
                EXPECT_EQ(KopCheckOverheating(Handle, &overheated), KOP_SUCCESS);
                EXPECT_EQ(overheated, hot ? 1 : 0);
            }
            CloseModule();
        }
    }
}

// Round-robin transmit arbitration clears bit 0 of olvan's own arbitration register, and of the later
// generations' one; the other register is left alone.
TEST_F(DravoCallsTest, EnableRoundRobinTxQueue_ByGeneration) {
    constexpr uint32_t kOlvanRegister = 0x07F40, kLaterRegister = 0x04900;
    for (const auto& [device, own] :
         {std::pair{uint16_t{0x3010}, kOlvanRegister}, std::pair{uint16_t{0x3027}, kLaterRegister},
          std::pair{uint16_t{0x3062}, kLaterRegister}}) {
        SCOPED_TRACE(device);
        ASSERT_EQ(OpenModule({.Device = device}), KOP_SUCCESS);
        Model().Poke(kOlvanRegister, 0x1);
        Model().Poke(kLaterRegister, 0x1);
        EXPECT_EQ(KopEnableRoundRobinTxQueue(Handle), KOP_SUCCESS);
        EXPECT_EQ(Model().Peek(own), 0u);
        EXPECT_EQ(Model().Peek(own == kOlvanRegister ? kLaterRegister : kOlvanRegister), 0x1u);
        CloseModule();
    }
}

// Calls whose road depends on how the adapter was opened (register window, CSR window, I/O ports,
// base driver) or on the device row (VF ID, bypass controller, external PHY).
TEST_F(DravoCallsTest, PublicCalls_ByAccessModeAndDevice) {
    using Check = void (*)(DravoCallsTest&);
    const struct {
        const char* Name;
        ModuleOpen Open;
        Check Holds;
    } cases[] = {
        {"Tovik through the register window", {.Device = 0x3042},
         [](DravoCallsTest& t) {
             const auto registers = t.RegisterRead();
             EXPECT_EQ(registers.Csr + registers.Io + registers.BaseDriver, 0u);
             EXPECT_FALSE(KopIsPciCsrSupported(t.Adapter()));
             // The flash window, under the SW/FW semaphore.
             const auto flash = t.FlashRead();
             EXPECT_EQ(flash.FlashRequests, 0u);
             EXPECT_GT(flash.Semaphore, 0u);
             uint32_t offset = 0;
             EXPECT_EQ(KopGetFlashOffset(t.Adapter(), &offset), KOP_NOT_IMPLEMENTED);
             EXPECT_GT(t.Took([&t] { return KopResetAdapter(t.Adapter()); }).Resets, 0u);
         }},
        {"Tovik through the CSR window", {.Device = 0x3042, .InitFlags = kNvm | KOP_DRAVO_ACCESS_CSR},
         [](DravoCallsTest& t) {
             EXPECT_TRUE(KopIsPciCsrSupported(t.Adapter()));
             EXPECT_GT(t.RegisterRead().Csr, 0u);
             // Serial flash words through the flash access register.
             EXPECT_GT(t.FlashRead().FlashRequests, 0u);
         }},
        {"Tovik through I/O ports", {.Device = 0x3042, .Keys = "window_fault=ones csr_fault=silent", .IoBar = true},
         [](DravoCallsTest& t) {
             EXPECT_FALSE(KopIsPciCsrSupported(t.Adapter()));
             EXPECT_GT(t.RegisterRead().Io, 0u);
         }},
        {"Tovik through the base driver",
         {.Device = 0x3042, .Keys = "driver=dravo", .InitFlags = kNvm | KOP_INIT_FORCE_BASE_DRIVER},
         [](DravoCallsTest& t) {
             EXPECT_GT(t.RegisterRead().BaseDriver, 0u);
             uint32_t offset = 0;
             EXPECT_EQ(KopGetFlashOffset(t.Adapter(), &offset), KOP_SUCCESS);
         }},
        {"Tovik asking for base-driver access it does not need",
         {.Device = 0x3042, .Keys = "driver=dravo", .InitFlags = kNvm | KOP_INIT_BASE_DRIVER_ACCESS},
         [](DravoCallsTest& t) {
             const auto registers = t.RegisterRead();
             EXPECT_EQ(registers.Csr + registers.Io + registers.BaseDriver, 0u);
         }},
        // Sarvo's flash words go through its firmware whatever the register road.
        {"Sarvo through the CSR window keeps its flash road",
         {.Device = 0x3062, .InitFlags = kNvm | KOP_DRAVO_ACCESS_CSR},
         [](DravoCallsTest& t) {
             EXPECT_GT(t.RegisterRead().Csr, 0u);
             EXPECT_EQ(t.FlashRead().FlashRequests, 0u);
         }},
        // nerit has no CSR window: the probe answers false and the open falls back to I/O ports.
        {"nerit asking for the CSR window", {.Device = 0x3027, .IoBar = true, .InitFlags = kNvm | KOP_DRAVO_ACCESS_CSR},
         [](DravoCallsTest& t) {
             EXPECT_FALSE(KopIsPciCsrSupported(t.Adapter()));
             EXPECT_GT(t.RegisterRead().Io, 0u);
             EXPECT_GT(t.FlashRead().FlashRequests, 0u);
         }},
        {"nerit reads its flash window without the semaphore", {.Device = 0x3027},
         [](DravoCallsTest& t) {
             const auto flash = t.FlashRead();
             EXPECT_EQ(flash.FlashRequests + flash.Semaphore, 0u);
         }},
        {"Tovik VF ID opened as a PF resets nothing", {.Device = kDravoTovikVfDevice},
         [](DravoCallsTest& t) { EXPECT_EQ(t.Took([&t] { return KopResetAdapter(t.Adapter()); }).Resets, 0u); }},
        {"Tovik bypass, function 0", {.Device = 0x3003}, BypassCallsAnswerFromTheController},
        {"nerit bypass, function 0", {.Device = 0x3002}, BypassCallsAnswerFromTheController},
        {"Tovik bypass, function 1", {.Device = 0x3003, .Function = 1}, NoBypassCalls},
        {"Tovik", {.Device = 0x3042}, NoBypassCalls},
        {"SarvoEM_x Cortina over I2C", {.Device = 0x3074},
         [](DravoCallsTest& t) {
             CortinaPhy(t);
             EXPECT_EQ(CortinaReloadsOnPhyReset(t, *emu::DravoSarvoEm(t.Model())->Cortina), 1u);
         }},
        {"SarvoEM_a Cortina over MDIO", {.Device = 0x3083},
         [](DravoCallsTest& t) {
             CortinaPhy(t);
             auto& phy = dynamic_cast<emu::EmuDravoSfpExtPhy&>(*emu::DravoMdio(t.Model()).SfpExtPhy);
             EXPECT_EQ(CortinaReloadsOnPhyReset(t, *phy.Cortina), 0u);
         }},
        {"Tovik erases flash sectors through its flash access register", {.Device = 0x3042},
         [](DravoCallsTest& t) { EXPECT_EQ(RegisterSectorErases(t), 1u); }},
        {"Sarvo erases flash sectors with serial flash commands", {.Device = 0x3062},
         [](DravoCallsTest& t) { EXPECT_EQ(RegisterSectorErases(t), 0u); }},
        {"SarvoEM_x Aquantia", {.Device = 0x3075}, AquantiaPhy},
        {"SarvoEM_a Aquantia", {.Device = 0x3086}, AquantiaPhy},
        {"Tovik has no external PHY", {.Device = 0x3042},
         [](DravoCallsTest& t) { EXPECT_EQ(KopGetExternalPhyNvmType(t.Adapter()), 0u); }},
        {"Sarvo with the firmware's opt-in", {.Device = 0x3062, .Keys = "opt_in=1"},
         [](DravoCallsTest& t) { EXPECT_TRUE(KopIsOptInSupported(t.Adapter())); }},
        {"Tovik has no opt-in query", {.Device = 0x3042, .Keys = "opt_in=1"},
         [](DravoCallsTest& t) { EXPECT_FALSE(KopIsOptInSupported(t.Adapter())); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ModuleOpen open = c.Open;
        open.Bar0Bytes = kFlashBar;
        ASSERT_EQ(OpenModule(open), KOP_SUCCESS);
        c.Holds(*this);
        CloseModule();
    }
}

TEST(DravoFillGroups, NoGroupStoresASlotTwice) { EXPECT_EQ(KopFillGroupConflict(_KopDravoFillGroups()), ""); }

}  // namespace dravocalls_test

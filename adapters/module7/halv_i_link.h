// The 100G adapter module's link, media, PHY-capability and FEC operations, and its
// packet-processing package operations.
#pragma once

#include <cstdint>

#include "halv_type.h"
#include "koptypes.h"
#include "kopslottypes.h"

// ---- packages ----

uint32_t _KopHalvWriteFlexpakPackage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length);
uint32_t _KopHalvReadFlexpakPackageSelected(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length);
uint32_t _KopHalvGetFlexpakPackageInfo(KOP_ADAPTER_HANDLE handle, KOP_FLEXPAK_PACKAGE_INFO* info);
uint32_t _KopHalvGetFlexpakPackageInfoFromBuffer(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                                KOP_FLEXPAK_PACKAGE_INFO* info);
uint32_t _KopHalvTestFlexpakPackage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length);
// The identity kept in an image's metadata section, without the tools queue: the checks of the
// header and segment bounds, then the walk over the device segment's buffers and sections.
uint32_t _KopHalvReadFlexpakInfoFromImage(halv_hw* hw, uint8_t* image, uint32_t length, KOP_FLEXPAK_PACKAGE_INFO* info);

// ---- link, media, PHY capabilities and FEC ----

// Speed codes of the access layer.
constexpr uint32_t KOP_HALV_SPEED_ANY = 0x8000;
constexpr uint32_t KOP_HALV_SPEED_100M = 0x0008;
constexpr uint32_t KOP_HALV_SPEED_100G = 0x4000;
constexpr uint32_t KOP_HALV_NO_MEDIA_TYPE = 0xFFFF;

uint32_t _KopHalvGetLinkMode(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvGetMediaType(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvGetSfpType(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvGetLinkCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities);
void _KopHalvMaskMinSupportedSpeeds(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities);
bool _KopHalvIsCopperOnlyPhy(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvGetLinkStatus(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvGetLinkState(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* state);
uint32_t _KopHalvGetLinkStateFromRegister(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* state);
uint32_t _KopHalvGetLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings);
uint32_t _KopHalvResetLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings, KOP_LINK_STATE* state);
// types: the low and high PHY-type masks; caps: a 560-byte capabilities answer.
uint32_t _KopHalvConfigureLenientAndStrictPhyTypes(KOP_ADAPTER_HANDLE handle, const KOP_LINK_SETTINGS* settings,
                                                   uint64_t types[2], const uint8_t* caps);
uint32_t _KopHalvConfigureLenientPhyTypes(KOP_ADAPTER_HANDLE handle, const KOP_LINK_SETTINGS* settings,
                                          uint64_t types[2], const uint8_t* caps);
bool _KopHalvSetLoopbackMode(KOP_ADAPTER_HANDLE handle, uint32_t mode);
uint32_t _KopHalvSetMacLoopback(KOP_ADAPTER_HANDLE handle, bool on);
uint32_t _KopHalvSetLinkStatus(KOP_ADAPTER_HANDLE handle, bool up);
bool _KopHalvHasLinkChanged(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvGetFecMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode);
uint32_t _KopHalvGetFecCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities);
uint32_t _KopHalvSetFecMode(KOP_ADAPTER_HANDLE handle, uint32_t mode);
uint32_t _KopIsMode4ReportingModeSupported(KOP_ADAPTER_HANDLE handle, uint8_t* supported);
uint32_t _KopHalvIsLenientModeEnabled(KOP_ADAPTER_HANDLE handle, uint8_t* enabled);
// The PHY types (low, high) of the access layer's speed codes.
void _KopHalvSpeedsToPhyTypes(uint32_t speeds, uint64_t types[2]);
// The access layer's speed codes of PHY types.
uint32_t _KopHalvPhyTypesToSpeeds(uint64_t low, uint64_t high);

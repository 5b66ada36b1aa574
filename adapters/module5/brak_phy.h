// Adapter module 5: the external PHY's registers and identity (the addressed PHY, its MDIO address
// table, the type recorded at open, the switch that takes link management from the firmware, the
// part-number string, the ANVM check), and the firmware-routed register access, the resets by
// level, the wait for the management processor's reset and the firmware version from the NVM.
#pragma once

#include <cstdint>

#include "brak_i.h"
#include "kop.h"

// ---- PHY register access and PHY identity ----

// The cached PHY identifier after an open: not read yet.
constexpr uint32_t BRAK_PHY_ID_UNREAD = 0xDEADBEAF;

uint32_t _KopBrakReadPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value);
uint32_t _KopBrakWritePhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value);
uint32_t _KopBrakReadPhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t* value);
uint32_t _KopBrakWritePhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t value);
uint32_t _KopBrakCortinaReadPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value);
uint32_t _KopBrakCortinaWritePhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value);
uint32_t _KopBrakCortinaReadPhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t* value);
uint32_t _KopBrakCortinaWritePhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t value);
uint32_t _KopBrakGetPhyId(KOP_ADAPTER_HANDLE handle, uint32_t* phy_id);
// The PHY address at the current PHY index (the value itself, not a status).
uint32_t _KopBrakGetPhyAddress(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakSetPhyAddress(KOP_ADAPTER_HANDLE handle, uint32_t address);
uint32_t _KopBrakGetExternalPhyAddress(KOP_ADAPTER_HANDLE handle, uint32_t port, uint32_t index, uint32_t* address);
uint32_t _KopBrakFillExternalPhyInfo(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakGetExternalPhyType(KOP_ADAPTER_HANDLE handle, uint32_t* code);
uint32_t _KopBrakSetPhyDebugMode(KOP_ADAPTER_HANDLE handle, bool enable, bool external_phy);
uint32_t _KopBrakAcquirePhyInterface(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakReleasePhyInterface(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakFakeAcquirePhyFlashOwnership(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakFakeReleasePhyFlashOwnership(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakReadPartNumberString(KOP_ADAPTER_HANDLE handle, char* text, uint32_t* length);
bool _KopBrakIsAnvmSupported(KOP_ADAPTER_HANDLE handle);

// ---- firmware-routed register access, reset levels, firmware version ----

// Reset levels of _KopBrakResetAdapterByLevel.
constexpr uint32_t BRAK_RESET_LEVEL_EMP = 4;
constexpr uint32_t BRAK_RESET_LEVEL_GLOBAL = 5;
constexpr uint32_t BRAK_RESET_LEVEL_CORE = 6;
constexpr uint32_t BRAK_RESET_LEVEL_PF = 7;
constexpr uint32_t BRAK_RESET_LEVEL_VF = 8;
constexpr uint32_t BRAK_RESET_LEVEL_EMP_AQ = 9;

uint32_t _KopBrakWriteMacRegisterSafe32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
uint32_t _KopBrakReadMacRegisterSafe32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopBrakResetAdapterByLevel(KOP_ADAPTER_HANDLE handle, uint32_t level);
uint32_t _KopBrakWaitForEmpReset(KOP_ADAPTER_HANDLE handle);
// (major << 16) | minor.
uint32_t _KopBrakGetFirmwareVersionFromFlash(KOP_ADAPTER_HANDLE handle, uint32_t* version);

// ---- I2C behind the MDIO/I2C ports and sideband registers (brak_phy_i2c.cpp) ----

uint32_t _KopBrakReadI2CEeprom8(KOP_ADAPTER_HANDLE handle, uint8_t offset, uint8_t* value);
uint32_t _KopBrakWriteI2CEeprom8(KOP_ADAPTER_HANDLE handle, uint8_t offset, uint8_t value);
uint32_t _KopBrakReadI2CByte(KOP_ADAPTER_HANDLE handle, uint8_t offset, uint8_t device, uint8_t* value);
uint32_t _KopBrakWriteI2CByte(KOP_ADAPTER_HANDLE handle, uint8_t offset, uint8_t device, uint8_t value);
uint32_t _KopBrakReadI2CByteByMdioPort(KOP_ADAPTER_HANDLE handle, uint8_t reg, uint8_t device, uint32_t port,
                                       uint8_t* value);
uint32_t _KopBrakReadI2CWordByMdioPort(KOP_ADAPTER_HANDLE handle, uint8_t reg, uint8_t device, uint8_t port,
                                       uint16_t* value);
uint32_t _KopBrakWriteI2CWordByMdioPort(KOP_ADAPTER_HANDLE handle, uint8_t reg, uint8_t device, uint8_t port,
                                        uint16_t value);
uint32_t _KopBrakWriteI2CByteByMdioPort(KOP_ADAPTER_HANDLE handle, uint8_t reg, uint8_t device, uint8_t port,
                                        uint8_t value);
uint32_t _KopBrakReadI2CCombined(KOP_ADAPTER_HANDLE handle, uint16_t reg, uint16_t* value, uint8_t device);
uint32_t _KopBrakReadI2CCombinedUnlocked(KOP_ADAPTER_HANDLE handle, uint16_t reg, uint16_t* value, uint8_t device);
uint32_t _KopBrakWriteI2CCombined(KOP_ADAPTER_HANDLE handle, uint16_t reg, uint16_t value, uint8_t device);
uint32_t _KopBrakWriteI2CCombinedUnlocked(KOP_ADAPTER_HANDLE handle, uint16_t reg, uint16_t value, uint8_t device);
uint32_t _KopBrakReadSBVbusRegister32(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t destination, uint32_t* value);
uint32_t _KopBrakWriteSBVbusRegister32(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t destination, uint32_t value);

// ---- link state, link modes, link reset and FEC (brak_phy_link.cpp) ----

uint32_t _KopBrakGetLinkState(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* link_state);
// The register road of the link state (register 0x1E2420).
uint32_t _KopBrakGetLinkStateFromRegister(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* link_state);
uint32_t _KopBrakGetMediaType(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakGetLinkMode(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakGetSupportedLinkMode(KOP_ADAPTER_HANDLE handle, uint32_t* modes, uint32_t* count);
uint32_t _KopBrakSetLinkMode(KOP_ADAPTER_HANDLE handle, uint32_t mode, uint32_t index);
uint32_t _KopBrakGetLinkCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities);
uint32_t _KopBrakGetSupportedPhyLayerType(KOP_ADAPTER_HANDLE handle, uint64_t* layers);
uint32_t _KopBrakGetSfpType(KOP_ADAPTER_HANDLE handle);
bool _KopBrakHasLinkChanged(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakGetLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings);
uint32_t _KopBrakResetLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings, KOP_LINK_STATE* link_state);
uint32_t _KopBrakGetFecMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode);
uint32_t _KopBrakGetFecCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities);
uint32_t _KopBrakSetFecMode(KOP_ADAPTER_HANDLE handle, uint32_t mode);
uint32_t _KopBrakBlinkAdapterExternalPhyLed(KOP_ADAPTER_HANDLE handle, uint32_t seconds, uint32_t interval_ms);

// ---- loopback modes (brak_phy_loop.cpp) ----

// Loopback mode codes: 0 none, 1 MAC, 2 PHY, 4 external, 6 switch, 7 PCS.
bool _KopBrakSetLoopbackMode(KOP_ADAPTER_HANDLE handle, uint32_t mode);
uint32_t _KopBrakGetLoopbackMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode);
bool _KopBrakSetLoopbackModeMac(KOP_ADAPTER_HANDLE handle, bool enable);
uint32_t _KopBrakSetLoopbackOnSwitch(KOP_ADAPTER_HANDLE handle, uint32_t mode, bool enable);
bool _KopBrakSetFpgaLoopbackMode(KOP_ADAPTER_HANDLE handle, uint32_t mode);
bool _KopBrakEnablePhyLoopbackSnrl(KOP_ADAPTER_HANDLE handle);
bool _KopBrakDisablePhyLoopbackSnrl(KOP_ADAPTER_HANDLE handle);
bool _KopBrakEnableExternalLoopbackSnrl(KOP_ADAPTER_HANDLE handle);
bool _KopBrakDisableExternalLoopbackSnrl(KOP_ADAPTER_HANDLE handle);
bool _KopBrakIsPhyLoopbackSnrlEnabled(KOP_ADAPTER_HANDLE handle);
bool _KopBrakIsExternalLoopbackSnrlEnabled(KOP_ADAPTER_HANDLE handle);
bool _KopBrakDoxSetPcsLoopback(KOP_ADAPTER_HANDLE handle, bool enable, uint32_t lane);
bool _KopBrakDoxSetPmaLoopback(KOP_ADAPTER_HANDLE handle, bool enable, uint32_t lane);
uint32_t _KopBrakDoxPrepareLoopback(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakSetLineLoopback(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopBrakDoxSetLineLoopback(KOP_ADAPTER_HANDLE handle, uint8_t enable);
void _KopBrakRemoveMacSaDaFilter(KOP_ADAPTER_HANDLE handle);

// ---- the Dox PHY (brak_phy_dox.cpp) ----

uint32_t _KopBrakDoxResetPhy(KOP_ADAPTER_HANDLE handle);
// Flags: bit 0 -> 0xF404 bit 14, bit 1 -> bit 15, bit 2 -> bit 13; bit 3 alone: reset through the MAC's
// MDIO registers.
uint32_t _KopBrakDoxResetPhyEx(KOP_ADAPTER_HANDLE handle, uint32_t flags);
// Module types: 1 SBus controller microcode, 2 SerDes microcode, 3 KORB RAM program. The buffer is one
// bare module, or the whole PHY firmware flash module (length at least its flash size).
uint32_t _KopBrakDoxUploadFirmwareModule(KOP_ADAPTER_HANDLE handle, uint32_t type, uint8_t* buffer, uint32_t length,
                                         KOP_PROGRESS_CALLBACK progress);
// Locates a module in a whole flash module of `word_count` words: first word and length in words.
// 1 for another type or positions outside the image.
uint32_t _KopBrakDoxGetUcodeModuleFromBuffer(uint32_t type, const uint16_t* words, uint32_t word_count,
                                             uint32_t* start, uint32_t* length);
uint32_t _KopBrakDoxUploadKorbFirmware(KOP_ADAPTER_HANDLE handle, const uint16_t* words, uint32_t count, bool hold,
                                       KOP_PROGRESS_CALLBACK progress);
// Reads the whole KORB RAM (0x8000 words) into the buffer.
uint32_t _KopBrakDoxDownloadKorbFirmware(KOP_ADAPTER_HANDLE handle, uint16_t* buffer, uint32_t* count);
uint32_t _KopBrakDoxUploadFirmwareIndirect(KOP_ADAPTER_HANDLE handle, uint32_t type, const uint16_t* words,
                                           uint32_t count, KOP_PROGRESS_CALLBACK progress);
uint32_t _KopBrakDoxGetFirmwareVersionEx(KOP_ADAPTER_HANDLE handle, uint32_t type, KOP_PHY_FW_VERSION* version);
uint32_t _KopBrakDoxGetFirmwareVersionExString(KOP_ADAPTER_HANDLE handle, uint32_t type, char* text,
                                               uint32_t text_size);
uint32_t _KopBrakDoxGetPhyTemperature(KOP_ADAPTER_HANDLE handle, int8_t* temperature);
uint32_t _KopBrakDoxGetPhyTemperatureThreshold(KOP_ADAPTER_HANDLE handle, int8_t* threshold);
uint32_t _KopBrakDoxSetPhyTemperatureThreshold(KOP_ADAPTER_HANDLE handle, int32_t threshold);
// Byte 1: temperature, byte 2: threshold; byte 0 is left alone.
uint32_t _KopBrakDoxReadThermalData(KOP_ADAPTER_HANDLE handle, uint8_t* data);
// FEC flags: bit 0 RS-FEC on, bit 1 RS-FEC control bit 0, bit 2 NOT RS-FEC control bit 1, bit 3 BASE-R
// FEC on, bit 4 BASE-R FEC error indication. Lanes 0-4; side 0 or 1.
uint32_t _KopBrakDoxSetFecMode(KOP_ADAPTER_HANDLE handle, uint32_t lane, uint8_t side, uint32_t flags);
uint32_t _KopBrakDoxGetFecMode(KOP_ADAPTER_HANDLE handle, uint32_t lane, uint8_t side, uint32_t* flags);
uint32_t _KopBrakDoxPrepareEepromAccess(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakDoxReleaseEepromAccess(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakDoxSetEepromAccessParameters(KOP_ADAPTER_HANDLE handle, uint32_t first, uint32_t second,
                                              uint32_t third);
uint32_t _KopBrakDoxResetStatiscs(KOP_ADAPTER_HANDLE handle, uint32_t reg);
uint32_t _KopBrakDoxClearStatiscs(KOP_ADAPTER_HANDLE handle);
// Adds the counters into the handle's Dox statistics block.
uint32_t _KopBrakDoxGetTxRxStatistics(KOP_ADAPTER_HANDLE handle, bool device4, bool device3);
// Bit 2k: transmit fault (bit 11), bit 2k + 1: receive fault (bit 10) of status register k.
uint32_t _KopBrakDoxGetFaultMask(KOP_ADAPTER_HANDLE handle, uint64_t* mask);
// 39 words; words 0 and 12 are not written.
uint32_t _KopBrakDoxGetKrTrainingLogs(KOP_ADAPTER_HANDLE handle, uint32_t lane, uint16_t* log);

// ---- external-PHY NVM: flash, EEPROM, firmware upload, PHY identification NVM (brak_phy_nvm.cpp) ----

uint32_t _KopBrakAcquirePhyFlashOwnership(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakReleasePhyFlashOwnership(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakAqantiaAcquirePhyFlashOwnership(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakAqantiaReleasePhyFlashOwnership(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakWritePhyFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint8_t erase_first,
                                   KOP_PROGRESS_CALLBACK progress);
uint32_t _KopBrakReadPhyFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t length,
                                  KOP_PROGRESS_CALLBACK progress);
uint32_t _KopBrakErasePhyFlash(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakReadPhyFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value);
uint32_t _KopBrakWritePhyFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value);
uint32_t _KopBrakDetectPhyFlash(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakAquantiaResetPhy(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakSintrelGetPhyFirmwareVersionEx(KOP_ADAPTER_HANDLE handle, uint32_t module_type,
                                                KOP_PHY_FW_VERSION* version);
uint32_t _KopBrakSintrelGetPhyFirmwareVersionExString(KOP_ADAPTER_HANDLE handle, uint32_t module_type, char* text,
                                                      uint32_t text_size);
uint32_t _KopBrakCortinaDetectI2CPhyEeprom(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakCortinaWritePhyEepromImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                           uint8_t unused, KOP_PROGRESS_CALLBACK progress);
uint32_t _KopBrakCortinaReadPhyEepromImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t length,
                                          KOP_PROGRESS_CALLBACK progress);
uint32_t _KopBrakCortinaResetPhy(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakBcmUploadFirmwareModule(KOP_ADAPTER_HANDLE handle, uint32_t module_type, uint8_t* image,
                                         uint32_t length, KOP_PROGRESS_CALLBACK progress);
uint32_t _KopBrakBcmUploadFirmware(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                   KOP_PROGRESS_CALLBACK progress);
uint32_t _KopBrakBcmResetPhy(KOP_ADAPTER_HANDLE handle);
// 1 on MAC types other than 0x50003.
uint32_t _KopBrakGetPhyIdNvmConfiguration(KOP_ADAPTER_HANDLE handle);
bool _KopBrakIsPhyIdNvmSupported(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakReadPhyIdNvm8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value);
uint32_t _KopBrakWritePhyIdNvm8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value);
uint32_t _KopBrakReadPhyIdNvmImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t length,
                                   KOP_PROGRESS_CALLBACK progress);
uint32_t _KopBrakWritePhyIdNvmImage(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t length,
                                    KOP_PROGRESS_CALLBACK progress);

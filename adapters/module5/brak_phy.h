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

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

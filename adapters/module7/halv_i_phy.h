// The 100G adapter module's PHY operations: PHY registers, I2C and module-EEPROM bytes, the PHY
// interface and PHY flash ownership, the ID EEPROM of an external PHY, the external PHY's
// link-topology node, its reset and EEPROM access, and the topology-device NVM.
#pragma once

#include <cstdint>

#include "kopslottypes.h"
#include "koptypes.h"

// ---- PHY registers, I2C, PHY interface, PHY ID EEPROM ----

uint32_t _KopHalvReadPhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t* value);
uint32_t _KopHalvWritePhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t value);
uint32_t _KopHalvReadPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value);
uint32_t _KopHalvWritePhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value);
uint32_t _KopHalvReadI2CByte(KOP_ADAPTER_HANDLE handle, uint8_t reg, uint8_t device, uint8_t* value);
uint32_t _KopHalvWriteI2CByte(KOP_ADAPTER_HANDLE handle, uint8_t reg, uint8_t device, uint8_t value);
uint32_t _KopHalvReadI2CEeprom8(KOP_ADAPTER_HANDLE handle, uint8_t reg, uint8_t* value);
uint32_t _KopHalvWriteI2CEeprom8(KOP_ADAPTER_HANDLE handle, uint8_t reg, uint8_t value);
uint32_t _KopHalvAcquirePhyInterface(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvReleasePhyInterface(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvAcquirePhyFlashOwnership(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvReleasePhyFlashOwnership(KOP_ADAPTER_HANDLE handle);
bool _KopHalvIsPhyIdNvmSupported(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvReadPhyIdNvm8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value);
uint32_t _KopHalvWritePhyIdNvm8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value);
uint32_t _KopHalvReadPhyIdNvmImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t count,
                                   KOP_PROGRESS_CALLBACK progress);
uint32_t _KopHalvWritePhyIdNvmImage(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t count,
                                    KOP_PROGRESS_CALLBACK progress);
// 2 for an external PHY of type '2', 1 for '1', else 0.
uint32_t _KopHalvGetPhyType(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvIsPhyProgrammable(KOP_ADAPTER_HANDLE handle, uint8_t* programmable);
bool _KopHalvIsPhyFwUpdateSupported(KOP_ADAPTER_HANDLE handle);

// ---- external PHY, link topology, topology-device NVM ----

// Node part numbers of the external PHYs the module knows.
constexpr uint8_t KOP_HALV_PHY_PART_DOX = 0x31;
constexpr uint8_t KOP_HALV_PHY_PART_AQUANTIA = 0x32;
// Which handle a topology query stores.
constexpr uint8_t KOP_HALV_TOPO_PHY_HANDLE = 0;
constexpr uint8_t KOP_HALV_TOPO_SECOND_HANDLE = 1;

uint32_t _KopHalvGetTopologyHandle(KOP_ADAPTER_HANDLE handle, uint8_t node_type, uint8_t index, uint8_t port,
                                   uint8_t which, uint8_t* part_number);
uint32_t _KopHalvDiscoverPhyHandle(KOP_ADAPTER_HANDLE handle, uint8_t part_number, uint8_t node_type, uint8_t which);
uint32_t _KopHalvSendPhyCommand(KOP_ADAPTER_HANDLE handle, uint8_t first, uint8_t second);
uint32_t _KopHalvSendPhyCommandEx(KOP_ADAPTER_HANDLE handle, uint8_t reset, uint8_t value);
uint32_t _KopHalvGetPhyId(KOP_ADAPTER_HANDLE handle, uint32_t* phy_id);
uint32_t _KopHalvDoxResetPhy(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvDoxResetPhyEx(KOP_ADAPTER_HANDLE handle, uint32_t flags);
uint32_t _KopHalvDoxPrepareEepromAccess(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvDoxReleaseEepromAccess(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvDoxGetFirmwareVersionEx(KOP_ADAPTER_HANDLE handle, uint32_t kind, KOP_PHY_FW_VERSION* version);
uint32_t _KopHalvDoxGetFirmwareVersionExString(KOP_ADAPTER_HANDLE handle, uint32_t kind, char* text,
                                               uint32_t text_size);
uint32_t _KopHalvDiscoverPhyNvmHandle(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvProgramTopologyDeviceNvm(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvReadTopologyDeviceNvm(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t size);
uint32_t _KopHalvReadDataFromTopologyDevice(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t size,
                                            uint32_t address);
uint32_t _KopHalvGetPhyFwVersion(KOP_ADAPTER_HANDLE handle, uint8_t* version, uint8_t size);
uint32_t _KopHalvGetPhyFwVersionFromNvmBank(KOP_ADAPTER_HANDLE handle, uint8_t* version, uint8_t size, uint8_t bank,
                                            uint8_t part_number, uint32_t purpose);

// Register 0xF418 of device 31 while the part-0x31 PHY's EEPROM access is prepared.
extern uint16_t Global_HalvDoxFusesControl;

// Adapter module 3: PHY identity and registers, I2C access to modules and other I2C devices, the
// analog registers, and the PHY-interface claim of the register generations.
#pragma once

#include <cstdint>

#include "kop.h"

// Gives the address, not a status; 0 also when there is no family state.
uint32_t _KopDravoGetPhyAddress(KOP_ADAPTER_HANDLE handle);
// Accepts 0 to 31 and returns 1 for anything else.
uint32_t _KopDravoSetPhyAddress(KOP_ADAPTER_HANDLE handle, uint32_t address);
// Identifies the PHY first if no id is stored yet.
uint32_t _KopDravoGetPhyId(KOP_ADAPTER_HANDLE handle, uint32_t* phy_id);
// Works on device 1; the Ex form below takes the device, placed before the register.
uint32_t _KopDravoReadPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value);
uint32_t _KopDravoWritePhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value);
uint32_t _KopDravoReadPhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t* value);
uint32_t _KopDravoWritePhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t value);
// Answers for two PHY types only.
uint32_t _KopDravoGetPhyFwVersion(KOP_ADAPTER_HANDLE handle, uint16_t* version);
uint32_t _KopDravoReadI2CEeprom8(KOP_ADAPTER_HANDLE handle, uint8_t offset, uint8_t* value);
uint32_t _KopDravoWriteI2CEeprom8(KOP_ADAPTER_HANDLE handle, uint8_t offset, uint8_t value);
uint32_t _KopDravoReadI2CByte(KOP_ADAPTER_HANDLE handle, uint8_t offset, uint8_t device_address, uint8_t* value);
uint32_t _KopDravoWriteI2CByte(KOP_ADAPTER_HANDLE handle, uint8_t offset, uint8_t device_address, uint8_t value);
// Unlike the byte access above, the device address is the last argument.
uint32_t _KopDravoReadI2CCombined(KOP_ADAPTER_HANDLE handle, uint16_t reg, uint16_t* value, uint8_t device_address);
uint32_t _KopDravoWriteI2CCombined(KOP_ADAPTER_HANDLE handle, uint16_t reg, uint16_t value, uint8_t device_address);
// The bank may be 0 to 14 and is ignored on olvan.
uint32_t _KopDravoReadAnalogReg8Ex(KOP_ADAPTER_HANDLE handle, uint32_t bank, uint32_t reg, uint8_t* value);
uint32_t _KopDravoWriteAnalogReg8Ex(KOP_ADAPTER_HANDLE handle, uint32_t bank, uint32_t reg, uint8_t value);
// False also when the init flags do not ask for the check.
bool _KopDravoCheckIfPhyResetIsBlocked(KOP_ADAPTER_HANDLE handle);
// Each successful claim needs one release; a failed claim needs none.
uint32_t _KopDravoAcquirePhyInterfaceOwnership(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoReleasePhyInterfaceOwnership(KOP_ADAPTER_HANDLE handle);

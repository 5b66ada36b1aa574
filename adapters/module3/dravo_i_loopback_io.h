// Adapter module 3: the register, analog, PHY and sideband accesses the loopback sequences are made of
// (dravo_i_loopback.cpp), each answering a status word.
#pragma once

#include <cstdint>

#include "dravo_api.h"
#include "dravo_i.h"
#include "dravo_phy.h"
#include "kop.h"

namespace dravo_loopback {

// Debug categories of the loopback lines.
constexpr uint32_t kLog = KOP_DEBUG_DIAGNOSTIC | KOP_DEBUG_LINK_RESET;

// Registers and bits.
constexpr uint32_t kMacControl = 0x04240;  // bit 15: MAC loopback
constexpr uint32_t kMacControlLoopback = 1u << 15;
constexpr uint32_t kAutoc = 0x042A0;
constexpr uint32_t kAutoc2 = 0x042A8;
constexpr uint32_t kAutoc2SpmaShift = 16;
constexpr uint32_t kAutoc2SpmaMask = 0x3;
constexpr uint32_t kMacForceLink = 0x04330;  // bit 0: force link up
constexpr uint32_t kMacForceLinkUp = 1u << 0;

constexpr uint32_t kSpmaSfi = 2;  // 0x042A8 bits 17:16: the SFI interface

// Analog registers. olvan: 0x24 bit 4 powers the MAC loopback path (with the high nibbles of
// 0x0B-0x0D), bit 0 the transceiver loopback. nerit: register 1 selects the bank; bank 4 register
// 0x86 bit 1 is the transceiver loopback.
constexpr uint8_t kAnalogBankSelect = 0x01;
constexpr uint32_t kNeritAnalogSemaphore = 0x8;
constexpr uint8_t kOlvanAnalogControl = 0x24;
constexpr uint8_t kOlvanAnalogMacLoopback = 0x10;
constexpr uint8_t kOlvanAnalogNibbleRegs[] = {0x0B, 0x0C, 0x0D};
constexpr uint8_t kOlvanAnalogTransceiver = 0x01;
constexpr uint8_t kNeritAnalogLoopbackBank = 0x04;
constexpr uint8_t kNeritAnalogLoopback = 0x86;
constexpr uint8_t kNeritAnalogLoopbackBit = 0x02;

// PHY registers.
constexpr uint16_t kPcsLoopbackBit = 1u << 14;        // MMD 3 register 0 and clause 22 register 0
constexpr uint32_t kSarvoSystemLoopbackReg = 0xC47A;  // MMD 30: bit 11 system loopback
constexpr uint32_t kPhyExternalLoopbackReg = 0xE400;  // MMD 1: bit 15 external loopback
constexpr uint16_t kPhyExternalLoopbackBit = 0x8000;
// The gigabit PHYs: page 6 (selected in register 22) register 18 bit 3 is the external loopback.
constexpr uint32_t kPageSelect = 22;
constexpr uint32_t kPageExternal = 6;
constexpr uint32_t kPageExternalReg = 18;
constexpr uint16_t kPageExternalBit = 0x8;

// Sideband registers.
constexpr uint32_t kSbKrControl = 0x4010;  // bit 10 transceiver loopback, bit 11 the SFP port's
constexpr uint32_t kSbXLoopback = 0x4E08;
constexpr uint32_t kSbXLoopbackBit = 1u << 17;
constexpr uint32_t kSbKx4Loopback = 0x4000;  // target 1, LAN port 0's (port 1's 0x4000 higher)
constexpr uint32_t kSbKx4LoopbackBit = 1u << 5;

// Media type of the GetMediaType slot.
constexpr uint32_t kMediaCopper = 0;

// The family state of a handle that passes the handle check; null otherwise.
inline KopDravoFamilyState* Family(KOP_ADAPTER_HANDLE handle) { return _KopDravoGetValidFamilyState(handle); }

inline bool IsOlderGeneration(KOP_ADAPTER_HANDLE handle) {
    return handle->MacType == KOP_DRAVO_FAMILY_OLVAN || handle->MacType == KOP_DRAVO_FAMILY_NERIT;
}
// Tovik and the generations after it (not the virtual functions).
inline bool IsTovikOrLater(KOP_ADAPTER_HANDLE handle) {
    return handle->MacType >= KOP_DRAVO_FAMILY_TOVIK && handle->MacType <= KOP_DRAVO_FAMILY_RUVIK;
}
bool HasRole(KOP_ADAPTER_HANDLE handle, uint32_t role);
bool IsCopperPhyType(uint32_t type);  // PHY types 2, 3 and 7
bool IsGigabitPhyType(uint32_t type);  // PHY types 8 and 28

// MAC registers through the access layer.
uint32_t MacRead(KOP_ADAPTER_HANDLE handle, uint32_t reg);
// reg := (reg & keep) | set.
void MacUpdate(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t keep, uint32_t set);

// Analog registers of olvan and nerit: 1 for a bad handle or a null output.
uint32_t AnalogRead(KOP_ADAPTER_HANDLE handle, uint8_t reg, uint8_t* value);
uint32_t AnalogWrite(KOP_ADAPTER_HANDLE handle, uint8_t reg, uint8_t value);
// reg := (reg & keep) | set.
uint32_t AnalogUpdate(KOP_ADAPTER_HANDLE handle, uint8_t reg, uint8_t keep, uint8_t set);

// Clause 45 PHY registers (MMD device, register) and clause 22 registers.
uint32_t PhyRead(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t* value);
uint32_t PhyWrite(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t value);
uint32_t PhyUpdate(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t keep, uint16_t set);
uint32_t Phy22Read(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value);
uint32_t Phy22Write(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value);
uint32_t Phy22Update(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t keep, uint16_t set);

// Sideband registers; target 0 registers are numbered for LAN port 0 and moved for port 1.
uint32_t SbRead(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t target, uint32_t* value);
uint32_t SbWrite(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t target, uint32_t value);
uint32_t SbUpdate(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t target, uint32_t keep, uint32_t set);

// Runs `body` while holding nerit's analog semaphore; when it cannot be taken the body is skipped.
// The semaphore's status.
template <typename Body>
uint32_t UnderAnalogSemaphore(dravo_hw* hw, Body body) {
    const int32_t taken = dravo_acquire_swfw_semaphore(hw, kNeritAnalogSemaphore);
    if (taken != 0) return static_cast<uint32_t>(taken);
    body();
    dravo_release_swfw_semaphore(hw, kNeritAnalogSemaphore);
    return KOP_SUCCESS;
}

}  // namespace dravo_loopback

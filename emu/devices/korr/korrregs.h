// Registers of the emulated fast-Ethernet controller: dword offsets, the bit fields the model
// tests, the row type and each concern's rows (korrmodel.h describes them).
#pragma once

#include <cstdint>
#include <span>

#include "devices/emuregs.h"

namespace emu {

class EmuKorrModel;
using EmuKorrRegRow = EmuRegRow<EmuKorrModel>;

namespace korrreg {
constexpr uint32_t kWindowBytes = 32;
constexpr uint32_t kScb = 0x00;  // status, interrupt status, command, interrupt control
constexpr uint32_t kGeneralPointer = 0x04;
constexpr uint32_t kPort = 0x08;
constexpr uint32_t kFlashEeprom = 0x0C;  // byte 0 flash control, byte 2 EEPROM control
constexpr uint32_t kMdi = 0x10;
constexpr uint32_t kLinkChange = 0x18;
constexpr uint32_t kGeneral = 0x1C;  // byte 0 control, byte 1 status

constexpr EmuRegField kScbStatus{0, 8}, kInterruptStatus{8, 8}, kCommand{16, 8}, kInterruptControl{24, 8};
constexpr uint8_t kSoftwareInterrupt = 0x04;  // interrupt status bit
constexpr uint8_t kRequestInterrupt = 0x02;   // interrupt control bit
constexpr EmuRegField kEepromControl{16, 8};
constexpr uint8_t kEeClock = 0x01, kEeSelect = 0x02, kEeDataIn = 0x04, kEeDataOut = 0x08;
constexpr EmuRegField kMdiData{0, 16}, kMdiRegister{16, 5}, kMdiAddress{21, 5}, kMdiOpcode{26, 2};
constexpr uint32_t kMdiReady = 1u << 28;
constexpr uint32_t kLinkChanged = 1u << 31;
constexpr EmuRegField kGeneralStatus{8, 8};
}  // namespace korrreg

// The system control block, PORT and the general registers (korrmodel.cpp).
std::span<const EmuKorrRegRow> KorrCoreRegisterRows();
// EEPROM pins, MDI and the link-change bit (korrphy.cpp).
std::span<const EmuKorrRegRow> KorrPhyRegisterRows();

}  // namespace emu

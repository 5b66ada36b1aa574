// The gigabit family's NVM tests (tamb_d_nvm.cpp): the EEPROM or NVM image check with its helpers
// (the write test of the chipset-integrated ports, the flash-NVM configuration words, the chipset's
// flash configuration) and the Yelk parts' shadow-RAM commit test.
#pragma once

#include <cstdint>

#include "vrex.h"

// The chipset LPC bridges whose configuration dword 60 holds the SPI BAR.
inline constexpr uint16_t VREX_TAMB_LPC_BRIDGE_IDS[] = {0x0AC0, 0x0AC1, 0x0AC2};

uint32_t _VrexTambTestEeprom(VREX_ADAPTER_NODE* node);
uint32_t _VrexTambTestEepromWrite(VREX_ADAPTER_NODE* node);
uint32_t _VrexTambCheckFlashNvmConfig(VREX_ADAPTER_NODE* node);
uint32_t _VrexTambTestChipsetFlashConfig(VREX_ADAPTER_NODE* node);
// The chipset's VSCC word, or 0xFFFFFFFF when it cannot be read.
uint32_t _VrexTambReadChipsetVscc(VREX_ADAPTER_NODE* node);
uint32_t _VrexYelkTestShadowRam(VREX_ADAPTER_NODE* node);

// The 40G family's register, NVM and PHY register tests of the diagnostics test
// table: the register test in three stages (patterns over the register window,
// the same patterns through the firmware's debug register commands, the
// external PHY's register matrix), the EEPROM test and the shadow-RAM commit
// test.
#pragma once

#include <cstdint>

#include "vrex.h"
#include "vrexpeer_i.h"

// The second-generation 10GBASE-T device whose PHY takes the register matrix
// with the copper set.
constexpr uint16_t VREX_BRAK_PHY_TEST_BASE_T = 0x2044;

uint32_t _VrexBrakTestEeprom(VREX_ADAPTER_NODE* node);
// `last_register` reads 0xFFFFFFFF when every stage passed.
uint32_t _VrexBrakTestAdapterRegisters(VREX_ADAPTER_NODE* node, uint32_t* last_register, int32_t* stop);
uint32_t _VrexBrakTestAdapterRegistersViaAq(VREX_ADAPTER_NODE* node);
uint32_t _VrexBrakTestPhyRegisters(VREX_ADAPTER_NODE* node, int32_t* stop);
// Fills one PHY register test entry (address: MMD device << 16 | register) and
// returns it.
VREX_REGISTER_TEST_ENTRY* _VrexBrakBuildRegisterTestEntry(uint16_t device, uint16_t reg, uint32_t expected,
                                                          uint32_t compare_mask, uint32_t written, uint8_t write_flag,
                                                          VREX_REGISTER_TEST_ENTRY* entry);
uint32_t _VrexBrakTestShadowRam(VREX_ADAPTER_NODE* node);

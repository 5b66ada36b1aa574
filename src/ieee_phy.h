// IEEE test modes of the gigabit and fast-Ethernet copper PHYs (the runner's set-ups and stop).
#pragma once

#include <cstdint>

#include "ieee.h"

// The gigabit set-up: the PHY-specific step, then the record's PHY options.
uint32_t _IeeeTambSetupTest(VREX_ADAPTER_NODE* node, uint32_t type, VREX_IEEE_TEST_RECORD* record);
// The PHY-specific step for test types 1 to 19; *handled 1 when it completed the set-up.
uint32_t IeeeSetupGigabitPhy(VREX_ADAPTER_NODE* node, VREX_IEEE_TEST_RECORD* record, uint8_t* handled);
// The 1000BASE-T test-mode bits of register 9's high byte for the record's test type.
uint32_t IeeeSetGigabitTestMode(VREX_ADAPTER_NODE* node, VREX_IEEE_TEST_RECORD* record, uint8_t* handled);
// The module 1 set-up: 0xC86B7021 for the gigabit test types.
uint32_t IeeeSetupFastEthernet(VREX_ADAPTER_NODE* node, uint32_t type, VREX_IEEE_TEST_RECORD* record);
// The module 0 stop; the status of the PHY ID read.
uint32_t IeeeStopGigabit(VREX_ADAPTER_NODE* node);
// Register 13 := 31, 14 := address, 13 := 0x401F, 14 := value, 10 ms after each.
void IeeeWriteMmd31(KOP_ADAPTER_HANDLE handle, uint16_t address, uint16_t value);

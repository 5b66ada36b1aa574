// IEEE test modes of the 10G and 40G families: the 10G PHY and serial-link set-ups and stop, the
// external I2C PHY on the serial platforms, the platforms' sideband set-ups, and the 40G set-up, stop,
// serial link-mode programming and windowed register fields.
#pragma once

#include <cstdint>

#include "ieee.h"

// ---- 10G (ieee_10g.cpp) ----

// The 10G set-up: the 10G stop first, then the PHY test mode (types 10 to 52) or the MAC serial
// pattern (53 to 68). 0xC86B7021 for the types 1 to 9.
uint32_t _IeeeDravoSetupTest(VREX_ADAPTER_NODE* node, uint32_t type, VREX_IEEE_TEST_RECORD* record);
// The status of the PHY accesses.
uint32_t IeeeStop10G(VREX_ADAPTER_NODE* node);
// 0 with the external PHY's I2C address (0xBE or 0xB0) when one answers 0x03E5; else 0xC86A0003.
uint32_t IeeeFindInPhiPhy(VREX_ADAPTER_NODE* node, uint8_t* address);
// The external PHY's pattern set-up for the types 57, 59, 62 and 70; 0 for the others.
uint32_t _IeeeInPhiSetupTest(VREX_ADAPTER_NODE* node, uint32_t type, VREX_IEEE_TEST_RECORD* record);
// The external PHY's stop: the PHY reloads (0xDEAD to its register 13), 50 ms later the PHY debug
// mode is left. The write's status; the search's when no PHY answers (nothing written).
uint32_t IeeeStopInPhi(VREX_ADAPTER_NODE* node);
// The serial platforms' sideband set-ups; both answer 0.
uint32_t _IeeeQuarnDastroSetupTest(VREX_ADAPTER_NODE* node, uint32_t type, VREX_IEEE_TEST_RECORD* record);
uint32_t _IeeeGwopDastroxSetupTest(VREX_ADAPTER_NODE* node, uint32_t type, VREX_IEEE_TEST_RECORD* record);

// The serial pattern of type 53 to 56 or 60 on sideband port 2 (the embedded platform's pattern
// port; other types only select it): the status of the first write that fails, else 0.
uint32_t IeeeSetupPort2SidebandPattern(KOP_ADAPTER_HANDLE handle, uint32_t type);

// Registers the names of the serial link modes the set-ups compare with.
void IeeeRegisterLinkModeNames();

// ---- 40G (ieee_40g.cpp) ----

// True when the 40G module's own code serves the handle (its firmware-routed register access and PHY
// debug mode need that module's state on the handle); the 40G entries answer 0xC86A0003 otherwise.
bool IeeeServedBy40GModule(KOP_ADAPTER_HANDLE handle);

uint32_t IeeeSetup40G(VREX_ADAPTER_NODE* node, uint32_t type, VREX_IEEE_TEST_RECORD* record);
// The status of the last PHY access (0 without a PHY step).
uint32_t IeeeStop40G(VREX_ADAPTER_NODE* node);
// Programs serial link mode `mode` on lane 0 to 3: the status of the lane register's write; 0 for
// mode 0; 0xC86A0003 for a mode it does not program (nothing written).
uint32_t IeeeProgramSerialLinkMode(KOP_ADAPTER_HANDLE handle, uint32_t mode, uint32_t lane);
// Bits high..low of the window register `reg` (0xA4038 address, 0xA403C data). A field narrower
// than 32 bits is read first and the other bits kept; when the read fails (an access failure, or
// 0xC86A0004 when the window never showed the address) its status is returned and nothing is written.
uint32_t IeeeWriteRegisterField(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t high, uint32_t low, uint32_t value);
uint32_t IeeeReadRegisterField(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t high, uint32_t low, uint32_t* value);

// The 10G generic bring-up fixture: DravoAdapterTest's function with its record classified by its PCI
// identity and filled as the olvan, nerit and Tovik initialisers start (the generic PHY operations,
// then the generic MAC and EEPROM operations), the link-up wait at its default, and the model's
// counters and units at hand. The PCI Express capability sits at 0xA0 (device status 0xAA, link
// status 0xB2, device control 2 0xC8), the MSI-X control word at 0x72.
#pragma once

#include <cstdint>
#include <string>

#include "devices/dravo/dravounits.h"
#include "support/dravoadapter.h"

constexpr uint16_t kDravoHwOlvan = 0x3010;
constexpr uint16_t kDravoHwNerit = 0x3027;     // SFP+
constexpr uint16_t kDravoHwTovik = 0x3040;     // copper
constexpr uint16_t kDravoHwSarvo = 0x3062;     // SFP+
constexpr uint16_t kDravoHwSarvoEmA = 0x3082;  // SFP+
constexpr uint16_t kDravoHwRuvik = 0x30A0;

class DravoHwTest : public DravoAdapterTest {
protected:
    void OpenHw(uint16_t device = kDravoHwTovik, const std::string& keys = "");

    emu::EmuDravoUnitState& Units() { return emu::DravoUnits(Model()); }
    // Sets a word of the function's PCI configuration space as the hardware shows it.
    void SetConfigWord(uint32_t offset, uint16_t value);
};

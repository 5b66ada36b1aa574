// A fixture for the 10G shared code's bring-up and unit operations: the test family serves module 3
// and opens one emulated "model=dravo" function at 0:3:0.F (F 0 or 1, both on the machine), and the
// test's own hardware record is classified by its PCI identity and filled as the olvan, nerit and
// Tovik initialisers start: the generic PHY operations, then the generic MAC and EEPROM operations.
// The PCI Express capability sits at 0xA0 (device status 0xAA, link status 0xB2, device control 2
// 0xC8) and the MSI-X capability at 0x70 (olvan 0x60).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "../../adapters/module3/dravo_type.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravounits.h"
#include "kop.h"
#include "support/testfamily.h"
#include "support/testhost.h"

constexpr uint16_t kDravoHwOlvan = 0x3010;
constexpr uint16_t kDravoHwNerit = 0x3027;      // SFP+
constexpr uint16_t kDravoHwTovik = 0x3040;      // copper
constexpr uint16_t kDravoHwSarvo = 0x3062;      // SFP+
constexpr uint16_t kDravoHwSarvoEmA = 0x3082;   // SFP+
constexpr uint16_t kDravoHwRuvik = 0x30A0;

class DravoHwTest : public ::testing::Test {
protected:
    struct HwOpen {
        uint16_t Device = kDravoHwTovik;
        std::string Keys;       // keys added to both function lines
        uint32_t Function = 0;  // the function opened
    };

    void OpenHw(const HwOpen& open);
    void TearDown() override;

    emu::EmuDravoModel& Model();
    emu::EmuDravoUnitState& Units() { return emu::DravoUnits(Model()); }
    // Sets a word of the opened function's PCI configuration space as the hardware shows it.
    void SetConfigWord(uint32_t offset, uint16_t value);
    uint64_t Now() { return Host->host().NowNanoseconds(); }

    TestFamilyModule Family{3};
    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
    uint32_t Function = 0;
    dravo_hw hw{};
};

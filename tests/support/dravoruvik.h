// A fixture for the newest 10G generation's (Ruvik) shared code: DravoAdapterTest on a Ruvik function
// of the emulated 10G adapter, with a family state of the fixture's own hung on the handle so that the
// command routines find their record through the handle. The record sends on the direct register
// set unless the test asks for the tools set; its PCI function is the test's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "../../adapters/module3/dravo_i.h"
#include "devices/dravo/dravoruvik.h"
#include "support/dravoadapter.h"

constexpr uint16_t kDravoRuvikDeviceId = 0x30A0;

class RuvikRecordTest : public DravoAdapterTest {
protected:
    struct RuvikStart {
        std::string Keys;    // keys added to the function line
        bool Tools = false;  // the record sends on the tools set
        uint16_t Func = 0;   // the record's PCI function number
    };

    // Opens the Ruvik function and hangs the fixture's family state on the handle.
    void Start(const RuvikStart& start);
    void Start(const std::string& keys = "", bool tools = false) { Start(RuvikStart{keys, tools, 0}); }
    // Releases the adapter; a test may Start again afterwards.
    void Stop();
    void TearDown() override { Stop(); }

    dravo_hw* Rec() { return &State->hw; }
    emu::EmuDravoRuvik& Ruvik();
    emu::EmuHalvAdapter& Firmware();
    // Commands of one opcode the firmware has run, on either set.
    uint32_t Commands(uint16_t opcode);
    // The last descriptor a set handed to the firmware (the direct set unless asked).
    const emu::EmuHalvDescriptor& LastCommand(bool tools = false);
    uint32_t WallClock();
    void AdvanceSeconds(uint32_t seconds);

    std::unique_ptr<KopDravoFamilyState> State;
};

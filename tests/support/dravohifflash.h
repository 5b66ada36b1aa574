// A fixture for the Sarvo family's flash through host-interface commands: a Sarvo adapter opened
// through module 3 in the normal programming mode, where the flash map installs the host-interface
// routines in the flash slots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/dravo/dravostate.h"
#include "support/dravomodule.h"

class DravoHifFlashTest : public DravoModuleTest {
protected:
    // Opens the Sarvo adapter with these keys added.
    void OpenSarvo(const std::string& keys = "");
    emu::EmuDravoAdapter& Adapter() { return Model().Adapter(); }
    uint32_t Commands(uint8_t command) { return Adapter().Sync.Commands[command]; }
    std::vector<uint8_t> FlashBytes(uint32_t at, uint32_t count) { return Adapter().Flash.ReadRange(at, count); }

    // The progress values a callback received.
    static std::vector<uint8_t>& Progress();
    static void RecordProgress(uint8_t percent) { Progress().push_back(percent); }
};

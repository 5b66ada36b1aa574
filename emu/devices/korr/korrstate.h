// What the emulated fast-Ethernet controller keeps between runs (emustore.h): its EEPROM words
// ("eeprom") and its flash chip's bytes ("flash"). Both are written directly by the driver, so they
// are Dirty once changed and saved when the adapter goes.
#pragma once

#include <cstdint>
#include <vector>

#include "devices/emustore.h"

namespace emu {

class EmuKorrModel;

class EmuKorrKept : public EmuStoredAdapter<EmuKorrKept> {
public:
    static constexpr EmuStoreCodes kStoreCodes{0, 1, 2};
    explicit EmuKorrKept(EmuKorrModel& model) : Model_(model) {}
    ~EmuKorrKept() { SaveAtEnd(); }

    EmuStoreRecord Record();
    bool Load(EmuStoreRecord record);
    bool KeepsStore() const { return false; }

private:
    EmuKorrModel& Model_;
};

}  // namespace emu

// What the emulated first-10G controller keeps between runs (emustore.h): its Microwire EEPROM's 64
// words ("eeprom", little-endian) and its parallel flash's bytes ("flash"). The driver writes both
// directly, so a change makes them Dirty and they are saved when the adapter goes.
#pragma once

#include <cstdint>

#include "devices/emustore.h"

namespace emu {

class EmuVeskModel;

class EmuVeskKept : public EmuStoredAdapter<EmuVeskKept> {
public:
    static constexpr EmuStoreCodes kStoreCodes{0, 1, 2};
    explicit EmuVeskKept(EmuVeskModel& model) : Model_(model) {}
    ~EmuVeskKept() { SaveAtEnd(); }
    EmuVeskKept(const EmuVeskKept&) = delete;
    EmuVeskKept& operator=(const EmuVeskKept&) = delete;

    EmuStoreRecord Record();
    // Takes a record whose EEPROM and flash have the adapter's sizes; anything else leaves the
    // adapter as its line built it.
    bool Load(EmuStoreRecord record);
    bool KeepsStore() const { return false; }

    // After an access to the flash window: Dirty when the chip programmed or erased anything.
    void FlashAccessed();

private:
    EmuVeskModel& Model_;
    uint64_t FlashChanges_ = 0;
};

// Opens the adapter's store (segment, bus and device of its line) and, when it holds a record that
// fits, replaces the line's EEPROM and flash with what an earlier run kept.
void VeskOpenStore(EmuHost& host, EmuVeskModel& model, const EmuFunctionDesc& desc);

}  // namespace emu

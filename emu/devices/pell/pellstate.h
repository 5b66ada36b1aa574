// What the emulated module-4 controller keeps between runs (emustore.h): its EEPROM words
// ("eeprom", 1,024 words little-endian) and its SPI flash chip's bytes ("flash", kept page by page).
// The driver writes both directly, so a change makes them Dirty and they are saved when the
// controller goes.
#pragma once

#include <cstdint>

#include "devices/emustore.h"

namespace emu {

struct EmuPellController;

class EmuPellKept : public EmuStoredAdapter<EmuPellKept> {
public:
    static constexpr EmuStoreCodes kStoreCodes{0, 1, 2};
    explicit EmuPellKept(EmuPellController& controller) : Controller_(controller) {}
    ~EmuPellKept() { SaveAtEnd(); }
    EmuPellKept(const EmuPellKept&) = delete;
    EmuPellKept& operator=(const EmuPellKept&) = delete;

    EmuStoreRecord Record();
    // Takes a record whose EEPROM and flash have the controller's sizes; anything else leaves the
    // controller as its line built it.
    bool Load(EmuStoreRecord record);
    bool KeepsStore() const { return false; }

    // After a flash command: Dirty when the chip programmed or erased anything.
    void FlashCommandRan();

private:
    EmuPellController& Controller_;
    uint64_t FlashChanges_ = 0;
};

// Opens the controller's store (segment, bus and device of its line) and, when it holds a record
// that fits, replaces the line's EEPROM and flash with what an earlier run kept.
void PellOpenStore(EmuHost& host, EmuPellController& controller, const EmuFunctionDesc& desc);

}  // namespace emu

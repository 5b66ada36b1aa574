/*
 * Turns the controller's EEPROM words and optional flash bytes into a store record and back; Load
 * accepts just the layout that Record produces.
 */
#include "devices/korr/korrstate.h"

#include "devices/korr/korrmodel.h"

namespace emu {

namespace {
constexpr const char* kKorrEepromSection = "eeprom";
}  // namespace

EmuStoreRecord EmuKorrKept::Record() {
    EmuStoreRecord record;
    std::vector<uint8_t>& bytes = record.Sections[kKorrEepromSection];
    for (uint16_t word : Model_.EepromWords) {
        // Low byte first, so 0x1234 is kept as 0x34, 0x12.
        bytes.push_back(static_cast<uint8_t>(word));
        bytes.push_back(static_cast<uint8_t>(word >> 8));
    }
    if (Model_.Flash) record.Sections[kEmuStoreFlashSection] = Model_.Flash->Memory;
    return record;
}

// Both sections are checked before either is copied, so a refused record leaves the model
// unchanged.
bool EmuKorrKept::Load(EmuStoreRecord record) {
    auto words = record.Sections.find(kKorrEepromSection);
    if (words == record.Sections.end() || words->second.size() != Model_.EepromWords.size() * 2) {
        return RefuseRecord("does not fit this adapter (EEPROM size)");
    }
    auto flash = record.Sections.find(kEmuStoreFlashSection);
    // The flash section must be there exactly when the model has a flash chip.
    if ((flash != record.Sections.end()) != (Model_.Flash != nullptr) ||
        (Model_.Flash && flash->second.size() != Model_.Flash->Memory.size())) {
        return RefuseRecord("does not fit this adapter (flash)");
    }
    for (size_t i = 0; i < Model_.EepromWords.size(); ++i) {
        Model_.EepromWords[i] = static_cast<uint16_t>(words->second[2 * i] | words->second[2 * i + 1] << 8);
    }
    if (Model_.Flash) Model_.Flash->Memory = flash->second;
    return true;
}

}  // namespace emu

/*
 * Turns the model's EEPROM words and flash bytes into a store record and back. VeskOpenStore runs
 * once the model's EEPROM and flash exist, because Load measures a stored record against their
 * sizes. Record packs both again for saving, and FlashAccessed sets Dirty when the chip's contents
 * changed.
 */
#include "devices/vesk/veskstate.h"

#include <utility>

#include "devices/vesk/veskmodel.h"

namespace emu {

namespace {
constexpr const char* kVeskEepromSection = "eeprom";
}  // namespace

EmuStoreRecord EmuVeskKept::Record() {
    EmuStoreRecord record;
    std::vector<uint8_t>& bytes = record.Sections[kVeskEepromSection];
    bytes.reserve(Model_.Eeprom.size() * 2);
    for (uint16_t word : Model_.Eeprom) {
        bytes.push_back(static_cast<uint8_t>(word));
        bytes.push_back(static_cast<uint8_t>(word >> 8));
    }
    record.Sections[kEmuStoreFlashSection] = Model_.Flash->Memory;
    return record;
}

bool EmuVeskKept::Load(EmuStoreRecord record) {
    auto words = record.Sections.find(kVeskEepromSection);
    // Both sections are checked before the first word is written, so a refused record leaves the
    // model untouched.
    if (words == record.Sections.end() || words->second.size() != Model_.Eeprom.size() * 2)
        return RefuseRecord("does not fit this adapter (EEPROM size)");
    auto flash = record.Sections.find(kEmuStoreFlashSection);
    if (flash == record.Sections.end() || flash->second.size() != Model_.Flash->Memory.size())
        return RefuseRecord("does not fit this adapter (flash size)");
    // Low byte first, as Record wrote them: 0x34, 0x12 becomes 0x1234.
    for (size_t i = 0; i < Model_.Eeprom.size(); ++i)
        Model_.Eeprom[i] = static_cast<uint16_t>(words->second[2 * i] | words->second[2 * i + 1] << 8);
    Model_.Flash->Memory = std::move(flash->second);
    return true;
}

void EmuVeskKept::FlashAccessed() {
    const EmuParallelFlash& chip = *Model_.Flash;
    // The sum of the chip's three counters stands for its contents: plain reads leave it equal to
    // FlashChanges_, so they cause no save.
    const uint64_t changes = uint64_t{chip.Programs} + chip.SectorErases + chip.ChipErases;
    if (changes != FlashChanges_) {
        FlashChanges_ = changes;
        Dirty = true;
    }
}

void VeskOpenStore(EmuHost& host, EmuVeskModel& model, const EmuFunctionDesc& desc) {
    model.Kept = std::make_unique<EmuVeskKept>(model);
    EmuVeskKept& kept = *model.Kept;
    kept.Store = std::make_unique<EmuAdapterStore>(host, "vesk", desc.Segment, desc.Bus, desc.Device);
    EmuStoreRecord record;
    if (kept.Store->Load(&record) == EmuAdapterStore::LoadResult::Loaded) kept.Load(std::move(record));
}

}  // namespace emu

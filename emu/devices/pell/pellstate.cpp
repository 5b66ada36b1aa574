/*
 * Turns the controller's EEPROM words and flash bytes into a store record and back. PellOpenStore
 * attaches the keeper to the controller and passes a loaded record through Load. After that,
 * FlashCommandRan watches the chip's counters to decide when the contents need saving, and Record
 * copies them from the live controller.
 */
#include "devices/pell/pellstate.h"

#include <utility>

#include "devices/pell/pellmodel.h"

namespace emu {

namespace {
constexpr const char* kPellEepromSection = "eeprom";
}  // namespace

EmuStoreRecord EmuPellKept::Record() {
    EmuStoreRecord record;
    std::vector<uint8_t>& bytes = record.Sections[kPellEepromSection];
    bytes.reserve(Controller_.Eeprom.size() * 2);
    // Low byte first, whatever the host's byte order: 0x1234 becomes 0x34, 0x12, which Load joins
    // again.
    for (uint16_t word : Controller_.Eeprom) {
        bytes.push_back(static_cast<uint8_t>(word));
        bytes.push_back(static_cast<uint8_t>(word >> 8));
    }
    record.Flashes[kEmuStoreFlashSection] = Controller_.Flash->Memory;
    return record;
}

bool EmuPellKept::Load(EmuStoreRecord record) {
    // Both sizes are checked before either part is copied, so a bad flash section cannot leave a
    // new EEPROM beside the old flash.
    auto words = record.Sections.find(kPellEepromSection);
    if (words == record.Sections.end() || words->second.size() != Controller_.Eeprom.size() * 2)
        return RefuseRecord("does not fit this adapter (EEPROM size)");
    auto flash = record.Flashes.find(kEmuStoreFlashSection);
    if (flash == record.Flashes.end() || flash->second.size() != Controller_.Flash->Memory.size())
        return RefuseRecord("does not fit this adapter (flash size)");
    for (size_t i = 0; i < Controller_.Eeprom.size(); ++i)
        Controller_.Eeprom[i] = static_cast<uint16_t>(words->second[2 * i] | words->second[2 * i + 1] << 8);
    Controller_.Flash->Memory = std::move(flash->second);
    return true;
}

void EmuPellKept::FlashCommandRan() {
    const EmuSpiFlash& chip = *Controller_.Flash;
    // Only a total that differs from the last one seen sets Dirty, so a command that moves none of
    // the three counters causes no save.
    const uint64_t changes = uint64_t{chip.PagePrograms} + chip.SectorErases + chip.ChipErases;
    if (changes != FlashChanges_) {
        FlashChanges_ = changes;
        Dirty = true;
    }
}

void PellOpenStore(EmuHost& host, EmuPellController& controller, const EmuFunctionDesc& desc) {
    controller.Kept = std::make_unique<EmuPellKept>(controller);
    EmuPellKept& kept = *controller.Kept;
    kept.Store = std::make_unique<EmuAdapterStore>(host, "pell", desc.Segment, desc.Bus, desc.Device);
    kept.Store->FlashSections = {kEmuStoreFlashSection};
    EmuStoreRecord record;
    if (kept.Store->Load(&record) == EmuAdapterStore::LoadResult::Loaded) kept.Load(std::move(record));
}

}  // namespace emu

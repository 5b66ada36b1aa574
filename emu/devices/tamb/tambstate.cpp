/*
 * Works out what hardware a gigabit function stands for and builds the adapter state shared by the
 * functions of one device. The device ID leads to a table row, the row to a MAC type, the type to
 * a group, and the group to a default PHY and NVM kind; keys on the function line can override the
 * results on the way. ForFunction joins an existing adapter or makes one, whose NVM comes from a
 * kept record if that fits and otherwise from a new image. Record and Load are the two directions
 * of that kept form and must agree on its layout.
 */
#include "devices/tamb/tambstate.h"

#include <string>
#include <utility>

#include "devices/tamb/tambflash.h"
#include "devices/tamb/tambsync.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

using Group = EmuTambGroup;
using Phy = EmuTambPhyFamily;

// A group's PHY when the line names none: family, identifier, MDIO address.
struct TambPhyDefault {
    Phy Family;
    uint32_t Id;
    uint32_t Address;
};

// MAC types 1-40 by group, as the shared code groups them.
constexpr Group kGroups[40] = {
    Group::Oket,       Group::Rimba,      Group::Rimba,      Group::Tula,       Group::Tula,
    Group::Tula,       Group::Tula,       Group::Tula,       Group::Parv,       Group::Parv,
    Group::Parv,       Group::Parv,       Group::Dromi,      Group::Dromi,      Group::Dromi,
    Group::Dromi,      Group::Dromi,      Group::Tovremlan,  Group::ChipsetLan, Group::ChipsetLan,
    Group::ChipsetLan, Group::ChipsetLan, Group::ChipsetLan, Group::ChipsetLan, Group::ChipsetLan,
    Group::ChipsetLan, Group::ChipsetLan, Group::ChipsetLan, Group::ChipsetLan, Group::ChipsetLan,
    Group::Brindo,     Group::Brindo,     Group::Brindo,     Group::Brindo,     Group::Brindo,
    Group::Yelk,       Group::Yelk,       Group::Frusk,      Group::Vf,         Group::Vf,
};

// The type tests inside a group run in order, and each return relies on those above it, so they
// cannot be reordered freely.
TambPhyDefault PhyDefault(uint32_t mac_type) {
    switch (TambGroupOf(mac_type)) {
        case Group::Rimba:
            return {Phy::M88, mac_type == 2 ? 0x01410C50u : 0x01410C30u, 1};
        case Group::Parv:
            return {Phy::Rux, 0x02A80380, 1};
        case Group::Dromi:
            // Type 15 is taken out first, so the next test catches only 16 and 17, and 13 and 14
            // reach the last return.
            if (mac_type == 15) return {Phy::M88, 0x01410CC0, 1};
            if (mac_type >= 16) return {Phy::Vuz, 0x01410CB1, 1};
            return {Phy::Rux, 0x02A80380, 1};
        case Group::Tovremlan:
            return {Phy::M88, 0x01410CA0, 1};
        case Group::ChipsetLan:
            // Covers types 19 to 21; 22 has its own identifier and 23 to 30 share the last one.
            if (mac_type <= 21) return {Phy::Vuz, 0x01410CB0, 2};
            if (mac_type == 22) return {Phy::Rulo, 0x004DD040, 2};
            return {Phy::Rulo, 0x01540050, 2};
        case Group::Brindo:
            return {Phy::M88, 0x01410DD0, 1};
        case Group::Yelk:
            return {Phy::Pemq, 0x01410C00, 1};
        case Group::Frusk:
            return {Phy::Wyt, 0x67C9DC00, 0};  // MDICNFG's address at power-on (tambphy.h)
        case Group::Oket:
        case Group::Vf:
            return {Phy::None, 0, 1};
        // Types 4 to 8 land here, as does a number outside 1 to 40, which TambGroupOf turns into
        // Tula.
        default:
            return {Phy::M88, 0x01410C20, 1};
    }
}

// A key naming one of a few words; a word not in the list refuses the line.
template <class Value, size_t N>
Value Choose(const EmuFunctionDesc& desc, const char* key, const std::pair<const char*, Value> (&words)[N],
             Value fallback) {
    // A missing key is no error and quietly gives the fallback.
    if (!desc.Has(key)) return fallback;
    const std::string text = desc.Get(key);
    for (const auto& [word, value] : words)
        if (text == word) return value;
    std::string allowed;
    // Builds the list for the refusal, such as "nvm: eeprom|flash". The fallback is still returned
    // afterwards, so the caller has a usable value.
    for (const auto& [word, value] : words) allowed += (allowed.empty() ? "" : "|") + std::string(word);
    desc.Refuse(std::string(key) + ": " + allowed);
    return fallback;
}

constexpr std::pair<const char*, EmuTambMedia> kMediaWords[] = {
    {"copper", EmuTambMedia::Copper}, {"fibre", EmuTambMedia::Fibre}, {"serdes", EmuTambMedia::Serdes}};
constexpr std::pair<const char*, Phy> kPhyWords[] = {{"none", Phy::None}, {"m88", Phy::M88},   {"rux", Phy::Rux},
                                                      {"vuz", Phy::Vuz},   {"rulo", Phy::Rulo}, {"pemq", Phy::Pemq},
                                                      {"wyt", Phy::Wyt}};
constexpr std::pair<const char*, EmuTambNvmKind> kNvmWords[] = {{"eeprom", EmuTambNvmKind::Eeprom},
                                                                {"flash", EmuTambNvmKind::Flash}};

// Record writes and Load looks up the words under this name; after a change, records already kept
// would be refused.
constexpr const char* kTambNvmSection = "nvm";

}  // namespace

EmuTambGroup TambGroupOf(uint32_t mac_type) {
    // MAC types count from 1 and the table from 0, so type 40 reads entry 39. The range test keeps
    // other numbers out of the table.
    return mac_type >= 1 && mac_type <= 40 ? kGroups[mac_type - 1] : Group::Tula;
}

const KOP_DEVICE_ID_ROW* TambRowOf(uint16_t device_id) {
    // The loop goes on after a match, so a substitute that is itself listed further down is
    // replaced again.
    for (const KOP_TAMB_SUBSTITUTE& s : KOP_TAMB_SUBSTITUTES)
        if (s.DeviceId == device_id) device_id = s.Substitute;
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, device_id);
    // Rows of another module or without a MAC type count as not found; TambPersonalityOf then
    // starts from type 4 with no roles.
    return row != nullptr && row->Module == 0 && row->MellMacType != 0 ? row : nullptr;
}

EmuTambPersonality TambPersonalityOf(const EmuFunctionDesc& desc, uint16_t device_id) {
    EmuTambPersonality p;
    const KOP_DEVICE_ID_ROW* row = TambRowOf(device_id);
    const uint32_t roles = row != nullptr ? row->TambRoles : 0;
    // The key wins over the table row. Group and PHY defaults are derived from the result, so a
    // line that gives only mac_type still gets a matching PHY.
    p.MacType = static_cast<uint32_t>(desc.GetNumber("mac_type", row != nullptr ? row->MellMacType : 4, 40, 1));
    p.Group = TambGroupOf(p.MacType);
    const TambPhyDefault phy = PhyDefault(p.MacType);
    // The oket group is fibre whatever its row says, and a row with both media roles counts as
    // fibre because that test comes first.
    const bool fibre = p.Group == Group::Oket || (roles & KOP_TAMB_ROLE_MEDIA_FIBER) != 0;
    const EmuTambMedia media = fibre                                ? EmuTambMedia::Fibre
                               : roles & KOP_TAMB_ROLE_MEDIA_SERDES ? EmuTambMedia::Serdes
                                                                    : EmuTambMedia::Copper;
    p.Media = Choose(desc, "media", kMediaWords, media);
    p.Phy = Choose(desc, "phy", kPhyWords, phy.Family);
    p.PhyId = static_cast<uint32_t>(desc.GetNumber("phy_id", phy.Id, 0xFFFFFFFF));
    p.PhyAddress = static_cast<uint32_t>(desc.GetNumber("phy_addr", phy.Address, 31));
    const bool chipset = p.Group == Group::ChipsetLan;
    p.Nvm = Choose(desc, "nvm", kNvmWords, chipset ? EmuTambNvmKind::Flash : EmuTambNvmKind::Eeprom);
    const uint64_t words = desc.GetNumber("eeprom_words", 0x40, 0x8000, 0x40);
    // A power of two shares no bit with the number below it: 0x80 & 0x7F is 0, while 0x60 & 0x5F
    // is 0x40 and is refused. The size then falls back to 0x40, so NvmWords is a power of two even
    // on a refused line.
    if ((words & (words - 1)) != 0) desc.Refuse("eeprom_words: 64 to 0x8000, a power of two");
    p.NvmWords = (words & (words - 1)) == 0 ? static_cast<uint32_t>(words) : 0x40;
    return p;
}

// The save runs in the destructor's body, while the members it draws on still exist.
EmuTambAdapter::~EmuTambAdapter() { SaveAtEnd(); }

std::array<uint8_t, 6> EmuTambAdapter::MacAddress(uint32_t port) const {
    std::array<uint8_t, 6> address{};
    for (uint32_t i = 0; i < 3; ++i) {
        const uint16_t word = Word(tambnvm::kMacAddress + i);
        // Each word holds two address bytes, the lower one first: 0x1200 gives 00 then 12.
        address[2 * i] = static_cast<uint8_t>(word);
        address[2 * i + 1] = static_cast<uint8_t>(word >> 8);
    }
    // The ports share one stored address and differ in its last byte: for port 1, 0x56 becomes
    // 0x57 and 0x57 becomes 0x56. Port 0 keeps the stored address.
    address[5] = static_cast<uint8_t>(address[5] ^ port);
    return address;
}

EmuStoreRecord EmuTambAdapter::Record() {
    EmuStoreRecord record;
    std::vector<uint8_t>& bytes = record.Sections[kTambNvmSection];
    bytes.reserve(NvmWords.size() * 2);
    for (uint16_t word : NvmWords) {
        // The byte order is fixed here, low byte first, so the record does not depend on the host:
        // 0x1234 is kept as 34 12.
        bytes.push_back(static_cast<uint8_t>(word));
        bytes.push_back(static_cast<uint8_t>(word >> 8));
    }
    if (TambFlashHasChip(*this)) record.Sections[kEmuStoreFlashSection] = TambFlashBytes(*this);
    return record;
}

bool EmuTambAdapter::Load(EmuStoreRecord record) {
    auto words = record.Sections.find(kTambNvmSection);
    // Checked before any word is copied, so a record of the wrong size leaves the NVM as it was.
    if (words == record.Sections.end() || words->second.size() != NvmWords.size() * 2)
        return RefuseRecord("does not fit this adapter (NVM size)");
    for (size_t i = 0; i < NvmWords.size(); ++i)
        NvmWords[i] = static_cast<uint16_t>(words->second[2 * i] | words->second[2 * i + 1] << 8);
    // The flash section is optional; a record without one is accepted and the flash is not
    // touched.
    auto flash = record.Sections.find(kEmuStoreFlashSection);
    if (flash != record.Sections.end() && !TambFlashLoad(*this, flash->second))
        return RefuseRecord("does not fit this adapter (flash size)");
    return true;
}

std::shared_ptr<EmuTambAdapter> EmuTambAdapters::ForFunction(const EmuFunctionDesc& desc, uint16_t device_id) {
    // The sem_smbi, sem_firmware, fwsm and store_end keys below are read only from the line that
    // creates the adapter; a function that joins it gets them as they are.
    if (std::shared_ptr<EmuTambAdapter> joined = Joined(desc)) return joined;
    auto a = std::make_shared<EmuTambAdapter>(TambPersonalityOf(desc, device_id));
    // One bit per function number: function 2 gives 0x4.
    a->FunctionBitmap = 1u << (desc.Function & 7);
    a->Fwsm = static_cast<uint32_t>(desc.GetNumber("fwsm", 0, 0xFFFFFFFF));
    a->SmbiHeld = EmuReadFaultKnob(desc, "sem_smbi", {"held"});
    a->FirmwareHeld = EmuReadFaultKnob(desc, "sem_firmware", {"held"});
    // Load compares the record's size with this vector and may fill the flash chip, so both must
    // be set up before the store is read.
    a->NvmWords.assign(a->Personality.NvmWords, 0xFFFF);
    TambFlashBuildChip(*a, Host_, desc);
    // What an earlier run kept wins over the line's image.
    a->Store = std::make_unique<EmuAdapterStore>(Host_, "tamb", desc.Segment, desc.Bus, desc.Device);
    a->Store->EndFault = EmuReadFaultKnob(desc, "store_end", {"end"});
    EmuStoreRecord record;
    // Both steps must succeed: a record that was read but does not fit this adapter counts as not
    // kept, and the image is built from the line.
    const bool kept = a->Store->Load(&record) == EmuAdapterStore::LoadResult::Loaded && a->Load(std::move(record));
    if (!kept) TambBuildNvmImage(*a, desc);
    // Registered last, so another function can only join an adapter whose NVM is already filled.
    Keep(desc, a);
    return a;
}

}  // namespace emu

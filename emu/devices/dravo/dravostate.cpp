/*
 * Picks the register layout of a 10G device from its MAC type, and builds, restores, commits and
 * restarts the NVM and flash that one adapter's functions share. A function asking for its adapter
 * joins a standing one, or a new one is built from its line and then filled from a stored record
 * or a fresh image. Tovik and the Sarvo family work on a copy of one of two flash banks; a commit
 * writes that copy to the other bank and switches over. The others keep the words in a record
 * section apart from the flash.
 */
#include "devices/dravo/dravostate.h"

#include <algorithm>
#include <string>

#include "devices/dravo/dravoflash.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

using DravoGen = EmuDravoGeneration;

// Register-offset tables A-D share the offsets of the registers the model places; table E has its own.
constexpr uint32_t kEecAtoD = 0x10010, kFlashAtoD = 0x1001C, kLanAtoD = 0x10150, kSwsmAtoD = 0x10140,
                   kSyncAtoD = 0x10160, kFwsmAtoD = 0x10148;
constexpr uint32_t kEecE = 0x15FF8, kFlashE = 0x15F68, kLanE = 0x15FEC, kSwsmE = 0x15F70, kSyncE = 0x15F78,
                   kFwsmE = 0x15F74;
constexpr uint32_t kDravoMiB = 1u << 20;

// The initialisers are positional and follow the field order of EmuDravoVariant, so a field moved
// or inserted there shifts the values in these builders. The two zeros are the CSR window's bytes:
// these generations have no such window.
constexpr EmuDravoVariant DravoOlder(uint32_t mac_type, DravoGen generation, bool vf) {
    const bool olvan = generation == DravoGen::Olvan;
    return {mac_type,  generation, vf,      kEecAtoD,      kFlashAtoD, kLanAtoD, kSwsmAtoD,
            kSyncAtoD, kFwsmAtoD,  0x20000, olvan ? 2 : 1, 0,          0,        olvan ? 0u : 0x110F4u,
            kDravoMiB};
}
constexpr EmuDravoVariant DravoTovik(uint32_t mac_type, bool vf) {
    return {mac_type,  DravoGen::Tovik, vf, kEecAtoD, kFlashAtoD, kLanAtoD, kSwsmAtoD, kSyncAtoD,
            kFwsmAtoD, 0x20000,         1,  0x98,     0x9C,       0x110F4,  kDravoMiB};
}
constexpr EmuDravoVariant DravoSarvo(uint32_t mac_type, DravoGen generation, bool vf) {
    return {mac_type,  generation, vf, kEecAtoD, kFlashAtoD, kLanAtoD, kSwsmAtoD,    kSyncAtoD,
            kFwsmAtoD, 0x40000,    1,  0x98,     0x9C,       0x11048,  2 * kDravoMiB};
}
constexpr EmuDravoVariant DravoTableE(uint32_t mac_type, DravoGen generation, bool vf) {
    const bool ruvik = generation == DravoGen::Ruvik;
    return {mac_type,
            generation,
            vf,
            kEecE,
            kFlashE,
            kLanE,
            kSwsmE,
            kSyncE,
            kFwsmE,
            ruvik ? 0x100000u : 0x40000u,
            1,
            ruvik ? 0xF8u : 0x98u,
            ruvik ? 0xFCu : 0x9Cu,
            0x11048,
            2 * kDravoMiB};
}

// By MAC type 1-13.
constexpr EmuDravoVariant kVariants[] = {
    DravoOlder(1, DravoGen::Olvan, false),
    DravoOlder(2, DravoGen::Nerit, false),
    DravoOlder(3, DravoGen::Nerit, true),
    DravoTovik(4, false),
    DravoTovik(5, true),
    DravoSarvo(6, DravoGen::Sarvo, false),
    DravoSarvo(7, DravoGen::SarvoEmX, false),
    DravoTableE(8, DravoGen::SarvoEmA, false),
    DravoSarvo(9, DravoGen::Sarvo, true),
    DravoSarvo(10, DravoGen::SarvoEmX, true),
    DravoTableE(11, DravoGen::SarvoEmA, true),
    DravoTableE(12, DravoGen::Ruvik, false),
    DravoTableE(13, DravoGen::Ruvik, true),
};

}  // namespace

const EmuDravoVariant* DravoVariantOf(uint32_t mac_type) {
    if (mac_type < 1 || mac_type > std::size(kVariants)) return nullptr;
    return &kVariants[mac_type - 1];
}

const EmuDravoVariant* DravoVariantOfDevice(uint16_t device_id) {
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, device_id);
    if (row == nullptr || row->Module != 3) return nullptr;
    return DravoVariantOf(row->DravoMacType);
}

// Flash is a reference bound to Chip's memory, so Chip has to be declared, and thus initialised,
// before Flash, and must not be replaced while the adapter lives.
EmuDravoAdapter::EmuDravoAdapter(const EmuDravoVariant& variant, EmuHost& host, const EmuSpiFlashConfig& chip)
    : Variant(variant), Chip(std::make_unique<EmuSpiFlash>(host, chip)), Flash(Chip->Memory) {}

// The save has to run in this body: NvmWords, Chip and the other members are destroyed once it
// ends, before a base destructor runs.
EmuDravoAdapter::~EmuDravoAdapter() { SaveAtEnd(); }

std::array<uint8_t, 6> EmuDravoAdapter::NvmMacAddress(uint32_t port) const {
    // Word gives 0xFFFF for an index past the end. With a blank NVM the pointer reads 0xFFFF,
    // block + 1 is then 0x10000 without wrapping, and the address comes out as six 0xFF bytes.
    const uint32_t block = Word(dravonvm::kLanCorePointer[port & 1]);
    std::array<uint8_t, 6> address{};
    for (uint32_t i = 0; i < 3; ++i) {
        const uint16_t word = Word(block + 1 + i);
        address[2 * i] = static_cast<uint8_t>(word);
        address[2 * i + 1] = static_cast<uint8_t>(word >> 8);
    }
    return address;
}

namespace {

constexpr const char* kDravoNvmSection = "nvm";
constexpr const char* kDravoFlashSection = kEmuStoreFlashSection;

}  // namespace

EmuStoreRecord EmuDravoAdapter::Record() {
    EmuStoreRecord record;
    // A shadow RAM is not recorded as words, so what was written to it since the last commit is
    // not in the record; the flash below holds the committed bank.
    if (!ShadowInFlash()) {
        std::vector<uint8_t>& words = record.Sections[kDravoNvmSection];
        words.reserve(NvmWords.size() * 2);
        for (uint16_t word : NvmWords) {
            words.push_back(static_cast<uint8_t>(word));
            words.push_back(static_cast<uint8_t>(word >> 8));
        }
    }
    record.Flashes[kDravoFlashSection] = Flash;
    return record;
}

bool EmuDravoAdapter::Load(EmuStoreRecord record) {
    auto words = record.Sections.find(kDravoNvmSection);
    auto flash = record.Flashes.find(kDravoFlashSection);
    // The checks come before the first change, so a refused record leaves the words and the flash
    // as they were. A word takes two bytes: 0x800 words need a section of exactly 0x1000 bytes.
    const bool words_fit = ShadowInFlash() || (words != record.Sections.end() && words->second.size() == NvmWords.size() * 2);
    if (!words_fit || flash == record.Flashes.end() || flash->second.size() != Flash.size())
        return RefuseRecord("does not fit this adapter (NVM or flash size)");
    Flash = std::move(flash->second);
    if (ShadowInFlash()) {
        // The bank must be found in the new flash first, because LoadShadowRam reads from the bank
        // that ShadowBank names.
        FindShadowBank();
        LoadShadowRam();
        return true;
    }
    for (size_t i = 0; i < NvmWords.size(); ++i)
        NvmWords[i] = static_cast<uint16_t>(words->second[2 * i] | words->second[2 * i + 1] << 8);
    return true;
}

namespace {

// The shadow RAM's words that a bank holds.
size_t ShadowWordsInBank(const EmuDravoAdapter& a) { return std::min<size_t>(a.NvmWords.size(), a.BankBytes() / 2); }

}  // namespace

void EmuDravoAdapter::FindShadowBank() {
    // The bounds test comes first, so a flash too small for a second bank counts it as not valid.
    // An erased first byte, 0xFF, masks to 0xC0 and is not valid; 0x7F masks to 0x40 and is.
    auto valid = [&](uint32_t at) { return at < Flash.size() && (Flash[at] & kBankValidMask) == kBankValid; };
    ShadowBank = !valid(0) && valid(BankBytes()) ? 1 : 0;
}

void EmuDravoAdapter::LoadShadowRam() {
    const size_t base = size_t{ShadowBank} * BankBytes();
    const size_t words = ShadowWordsInBank(*this);
    if (base + words * 2 > Flash.size()) return;
    for (size_t i = 0; i < words; ++i)
        NvmWords[i] = static_cast<uint16_t>(Flash[base + 2 * i] | Flash[base + 2 * i + 1] << 8);
}

namespace {

// There is no bounds check here: PlaceShadowRam and CommitShadowRam first make sure that the bank
// lies within the flash, and the words written never exceed a bank.
void ProgramShadowWords(EmuDravoAdapter& a, size_t base) {
    const size_t words = ShadowWordsInBank(a);
    std::vector<uint8_t> bytes(words * 2);
    for (size_t i = 0; i < words; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(a.NvmWords[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(a.NvmWords[i] >> 8);
    }
    a.Flash.WriteRange(base, bytes);
}

}  // namespace

void EmuDravoAdapter::PlaceShadowRam(uint32_t bank) {
    const size_t base = size_t{bank & 1} * BankBytes();
    if (base + BankBytes() > Flash.size()) return;
    Flash.Fill(base, BankBytes(), EmuFlashBytes::kErased);
    ProgramShadowWords(*this, base);
    ShadowBank = bank & 1;
}

void EmuDravoAdapter::CommitShadowRam() {
    const uint32_t bytes = BankBytes();
    if (uint64_t{bytes} * 2 > Flash.size()) return;
    const uint32_t from = ShadowBank * bytes, to = bytes - from;
    // The other bank: erased, then the active bank's bytes with the shadow RAM over its first words.
    Flash.Fill(to, bytes, EmuFlashBytes::kErased);
    Flash.Move(to, from, bytes);
    // Byte 0 of the new bank now comes from the low byte of shadow word 0, so that word's bits 7:6
    // decide whether the new bank reads as valid. The old bank is not touched until this is done.
    ProgramShadowWords(*this, to);
    // The old bank's valid bits are programmed to 00, so the next power-on finds the new one.
    Flash.Write(from, static_cast<uint8_t>(Flash[from] & ~kBankValidMask));
    ShadowBank ^= 1;
    Dirty = true;
}

void EmuDravoAdapter::Restart() {
    Materialise();
    Pending = false;
    // The restart starts from what another run committed meanwhile, unless flash this run wrote
    // directly still waits to be kept: that is written as it is.
    const bool owned = Own(Store ? Store->ForeignWaitLeftMs() : 0, !Dirty) == EmuAdapterStore::LockResult::Held;
    // The bank is looked for again because the flash may now be another run's. This comes before
    // Commit, so uncommitted words are gone before anything is kept.
    if (ShadowInFlash()) {
        FindShadowBank();
        LoadShadowRam();
    }
    if (owned) {
        Commit();
    } else {
        Dirty = true;
    }
}

std::shared_ptr<EmuDravoAdapter> EmuDravoAdapters::ForFunction(const EmuFunctionDesc& desc, uint16_t device_id) {
    // A joining function's own keys for flash, NVM and firmware are not read: the line of the
    // function that came first decides for the whole adapter.
    if (std::shared_ptr<EmuDravoAdapter> joined = Joined(desc)) return joined;
    const EmuDravoVariant* variant = DravoVariantOfDevice(device_id);
    if (variant == nullptr) {
        desc.Refuse("device: not a 10G device ID of the device-ID table");
        return nullptr;
    }
    // The flash: 64 KiB << n, n 0 to 7, as the flash-exposure register's size field counts it. Ruvik's
    // flash may be 16 MiB (its firmware's image, dravoruvik_image.h); the field then shows 8 MiB.
    const uint64_t largest = (variant->Generation == DravoGen::Ruvik ? 16 : 8) * uint64_t{kDravoMiB};
    const uint64_t flash_bytes = desc.GetNumber("flash_size", variant->FlashBytes, largest, 64 * 1024);
    // A power of two shares no bit with the number below it: 0x180000 & 0x17FFFF leaves 0x100000,
    // so that size is refused.
    const bool power_of_two = (flash_bytes & (flash_bytes - 1)) == 0;
    if (!power_of_two) desc.Refuse("flash_size: 64 KiB to 8 MiB (Ruvik 16 MiB), a power of two");
    const auto chip_bytes = static_cast<uint32_t>(power_of_two ? flash_bytes : variant->FlashBytes);
    auto a = std::make_shared<EmuDravoAdapter>(*variant, Host_, DravoFlashChipConfig(desc, chip_bytes));
    a->DeviceId = device_id;
    a->FunctionBitmap = 1u << (desc.Function & 7);
    a->FlashBarBytes = static_cast<uint32_t>(desc.GetNumber("flash_bar_size", chip_bytes, 8 * uint64_t{kDravoMiB}, 64 * 1024));
    if ((a->FlashBarBytes & (a->FlashBarBytes - 1)) != 0) desc.Refuse("flash_bar_size: 64 KiB to 8 MiB, a power of two");
    a->FlashBarWhole = desc.GetFlag("flash_bar_whole", true);
    a->FlashExposed = desc.GetFlag("flash_window", true);
    a->Fwsm = static_cast<uint32_t>(desc.GetNumber("fwsm", 0, 0xFFFFFFFF));
    // The NVM's words: 64 << n, n 0 to 9.
    const uint64_t words = desc.GetNumber("eeprom_words", dravonvm::kWords, 0x8000, 64);
    const bool fits = (words & (words - 1)) == 0 && (!a->ShadowInFlash() || words * 2 <= a->BankBytes());
    if (!fits) desc.Refuse("eeprom_words: 64 to 0x8000, a power of two (Tovik: at most 0x800, the Sarvo family 0x2000)");
    // Sized before the record is loaded, since Load compares a record's word section with this
    // length.
    a->NvmWords.assign(fits ? words : dravonvm::kWords, 0xFFFF);

    // What an earlier run kept wins over the line's image.
    a->Store = std::make_unique<EmuAdapterStore>(Host_, "dravo", desc.Segment, desc.Bus, desc.Device);
    a->Store->FlashSections = {kDravoFlashSection};
    a->Store->EndFault = EmuReadFaultKnob(desc, "store_end", {"end"});
    EmuStoreRecord record;
    // Load refuses before it changes anything, so after a misfit the fresh image starts from blank
    // words and erased flash.
    const bool kept = a->Store->Load(&record) == EmuAdapterStore::LoadResult::Loaded && a->Load(std::move(record));
    if (!kept) {
        DravoBuildNvmImage(*a, desc);
        if (a->ShadowInFlash()) a->PlaceShadowRam(0);
    }
    // Kept only now, so a later function joins a finished adapter.
    Keep(desc, a);
    return a;
}

}  // namespace emu

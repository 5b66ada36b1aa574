#include "devices/brak/brakstate.h"

#include <cstdio>

#include "devices/brak/braknvm.h"
#include "kopdeviceids.h"

namespace emu {

EmuBrakDescriptor EmuBrakDescriptor::FromBytes(const uint8_t bytes[32]) {
    EmuBrakDescriptor d;
    auto word = [&](int at) { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); };
    d.Flags = word(0);
    d.Opcode = word(2);
    d.DataLength = word(4);
    d.ReturnValue = word(6);
    d.CookieHigh = word(8) | static_cast<uint32_t>(word(10)) << 16;
    d.CookieLow = word(12) | static_cast<uint32_t>(word(14)) << 16;
    for (int i = 0; i < 16; ++i) d.Params[i] = bytes[16 + i];
    return d;
}

void EmuBrakDescriptor::ToBytes(uint8_t bytes[32]) const {
    auto put = [&](int at, uint32_t value, int count) {
        for (int i = 0; i < count; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    put(0, Flags, 2);
    put(2, Opcode, 2);
    put(4, DataLength, 2);
    put(6, ReturnValue, 2);
    put(8, CookieHigh, 4);
    put(12, CookieLow, 4);
    for (int i = 0; i < 16; ++i) bytes[16 + i] = Params[i];
}

namespace {

constexpr const char* kFlashSection = kEmuStoreFlashSection;
constexpr const char* kFirmwareSection = kEmuStoreFirmwareSection;

uint16_t LinkModeInNvm(const EmuBrakAdapter& a) {
    uint32_t entry = BrakFindFeature(a, braksr::kLinkModeFeature);
    return entry == 0 ? 0 : a.Word(entry + 1);
}

}  // namespace

namespace {

EmuSpiFlashConfig ChipOf(uint32_t flash_bytes) {
    // The chips whose built-in rows have the flash's size and ask for no unprotect.
    EmuSpiFlashConfig config;
    config.Id = flash_bytes == (2u << 20) ? 0x9D14 : 0x0102;
    config.LegacyId = config.Id;
    config.Capacity = flash_bytes == (2u << 20) ? 0x15 : flash_bytes == (8u << 20) ? 0x17 : 0x16;
    config.Size = flash_bytes;
    return config;
}

}  // namespace

EmuBrakAdapter::EmuBrakAdapter(EmuHost& host, uint32_t flash_bytes)
    : FlashBytes(flash_bytes),
      Chip(std::make_unique<EmuSpiFlash>(host, ChipOf(flash_bytes), false)),
      Flash(Chip->Memory) {}

EmuBrakAdapter::~EmuBrakAdapter() { SaveAtEnd(); }

EmuStoreRecord EmuBrakAdapter::Record() {
    RestartPending = LinkModeInNvm(*this) != ActiveLinkMode;
    EmuStoreRecord record;
    record.Flashes[kFlashSection] = Flash;
    record.Sections[kFirmwareSection] = {static_cast<uint8_t>(ActiveLinkMode), static_cast<uint8_t>(ActiveLinkMode >> 8),
                                         static_cast<uint8_t>(RestartPending ? 1 : 0)};
    return record;
}

bool EmuBrakAdapter::Load(EmuStoreRecord record) {
    auto flash = record.Flashes.find(kFlashSection);
    auto firmware = record.Sections.find(kFirmwareSection);
    if (flash == record.Flashes.end() || flash->second.size() != FlashBytes ||
        firmware == record.Sections.end() || firmware->second.size() != 3) {
        return RefuseRecord("does not fit this adapter (flash size or sections)");
    }
    Flash = std::move(flash->second);
    FindShadowBank();
    ActiveLinkMode = static_cast<uint16_t>(firmware->second[0] | firmware->second[1] << 8);
    RestartPending = firmware->second[2] != 0;
    return true;
}

bool EmuBrakAdapter::KeepsStore() const {
    const bool held = NvmResource.Owner != EmuBrakResource::kFree && NvmResource.Owner != EmuBrakResource::kExternal;
    return held || TransactionOpen;
}

void EmuBrakAdapter::Restart() {
    Materialise();
    TransactionOpen = false;
    TransactionChunks.clear();
    TransactionBytes = 0;
    NvmResource = EmuBrakResource{};
    Pending = false;
    // The restart starts from what another run committed meanwhile, unless flash this run wrote
    // directly still waits to be kept: that is written as it is.
    const bool owned = Own(Store ? Store->ForeignWaitLeftMs() : 0, !Dirty) == EmuAdapterStore::LockResult::Held;
    ActiveLinkMode = LinkModeInNvm(*this);
    if (owned) {
        Commit();
    } else {
        Dirty = true;
    }
}

const EmuBrakFault* EmuBrakAdapter::TakeFault(uint16_t opcode) { return EmuTakeFault(Faults, opcode); }

namespace {

// "MAJOR.MINOR", each 0 to 0xFFFF; anything else refuses the line.
void ReadVersion(const EmuFunctionDesc& desc, const char* key, uint16_t* major, uint16_t* minor) {
    if (!desc.Has(key)) return;
    std::string text = desc.Get(key);
    size_t dot = text.find('.');
    uint64_t high = 0, low = 0;
    if (dot == std::string::npos || !ParseMachineNumber(text.substr(0, dot), 0, 0xFFFF, &high) ||
        !ParseMachineNumber(text.substr(dot + 1), 0, 0xFFFF, &low)) {
        desc.Refuse(std::string(key) + ": MAJOR.MINOR, each 0 to 65535");
        return;
    }
    *major = static_cast<uint16_t>(high);
    *minor = static_cast<uint16_t>(low);
}

// Recovery modes as the firmware-state register shows them (bits 16-23).
constexpr uint32_t kRecoveryStates[] = {0, 11, 12, 50, 51};

}  // namespace

std::shared_ptr<EmuBrakAdapter> EmuBrakAdapters::ForFunction(const EmuFunctionDesc& desc, uint16_t device_id) {
    if (std::shared_ptr<EmuBrakAdapter> joined = Joined(desc)) return joined;
    // The second generation's modules need an 8 MiB flash for a whole structured layout.
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, device_id);
    const bool second = row != nullptr && row->Module == 5 && row->MacType == 0x50003;
    const uint32_t largest = second ? 8u << 20 : 4u << 20;
    uint32_t flash_bytes = static_cast<uint32_t>(desc.GetNumber("flash_size", 4u << 20, largest, 2u << 20));
    if (flash_bytes != (2u << 20) && flash_bytes != (4u << 20) && flash_bytes != largest) {
        desc.Refuse(second ? "flash_size: 2, 4 or 8 MiB" : "flash_size: 2 MiB or 4 MiB");
        flash_bytes = 4u << 20;
    }
    auto a = std::make_shared<EmuBrakAdapter>(Host_, flash_bytes);
    a->DeviceId = device_id;
    a->FunctionBitmap = 1u << (desc.Function & 7);
    a->Blank = desc.GetFlag("blank", false);
    a->ProgrammingMode = desc.GetFlag("programming_mode", false);
    a->FlashExposed = desc.GetFlag("flash_window", true);
    a->EraseFault = EmuReadFaultKnob(desc, "erase_fault", {"hang"});
    a->BankCommit = EmuReadFaultKnob(desc, "bank_commit", {"stuck"});
    ReadVersion(desc, "fw_version", &a->FwMajor, &a->FwMinor);
    ReadVersion(desc, "api_version", &a->ApiMajor, &a->ApiMinor);
    a->FwBuild = static_cast<uint32_t>(desc.GetNumber("fw_build", a->FwBuild, 0xFFFFFFFF));
    a->RecoveryState = kRecoveryStates[desc.GetNumber("recovery", 0, 4)];
    a->ToolsQueueForeign = EmuReadFaultKnob(desc, "tools_busy", {"held"}).Take() >= 0;
    a->Npar = desc.GetFlag("npar", false);
    a->Flex10Status = static_cast<uint32_t>(desc.GetNumber("flex10_status", 0, 0xFFFFFFFF));
    if (desc.Has("nvm_owner_ms")) {
        a->NvmResource.Owner = EmuBrakResource::kExternal;
        a->NvmResource.ExpiresNs =
            Host_.NowNanoseconds() + desc.GetNumber("nvm_owner_ms", 0, 86'400'000) * 1'000'000;
    }
    EmuReadFaultKeys(desc, a->Faults);
    uint16_t link_mode = static_cast<uint16_t>(desc.GetNumber("link_mode", braksr::kLinkMode40G, 0xFFFF));
    // Shadow-RAM words the line sets ("sr_WORD=VALUE"), then a checksum that matches them unless the
    // line sets the checksum word itself.
    std::vector<std::pair<uint32_t, uint16_t>> words;
    bool checksum_given = false;
    for (const auto& [name, value] : desc.Options) {
        if (name.rfind("sr_", 0) != 0) continue;
        uint64_t word = 0, content = 0;
        if (!ParseMachineNumber(name.substr(3), 0, a->ShadowWords() - 1, &word) ||
            !ParseMachineNumber(value, 0, 0xFFFF, &content)) {
            desc.Refuse(name + ": sr_WORD=VALUE, a shadow-RAM word and a 16-bit value");
            continue;
        }
        words.emplace_back(static_cast<uint32_t>(word), static_cast<uint16_t>(content));
        checksum_given = checksum_given || word == braksr::kChecksum;
    }

    // What an earlier run kept wins over the line's image: when it fits, the image is never built.
    a->Store = std::make_unique<EmuAdapterStore>(Host_, "brak", desc.Segment, desc.Bus, desc.Device);
    a->Store->FlashSections = {kFlashSection};
    EmuStoreRecord record;
    const bool kept = a->Store->Load(&record) == EmuAdapterStore::LoadResult::Loaded && a->Load(std::move(record));
    if (!kept) {
        // The built image's feature list holds the line's link mode, so the mode in effect is known
        // without it; shadow-RAM words of the line may change where or what that entry is, and a
        // blank flash has none: then the image is built now.
        const bool build_now = a->Blank || !words.empty();
        auto build = [link_mode, words = std::move(words), checksum_given](EmuBrakAdapter& adapter) {
            adapter.Flash.Assign(adapter.FlashBytes, 0xFF);  // the chip as it leaves the factory: erased
            BrakBuildImage(adapter, link_mode);
            for (const auto& [word, content] : words) adapter.SetWord(word, content);
            if (!checksum_given && !adapter.Blank) adapter.SetWord(braksr::kChecksum, BrakShadowChecksum(adapter));
            adapter.ActiveLinkMode = LinkModeInNvm(adapter);
        };
        if (build_now) {
            build(*a);
        } else {
            a->ActiveLinkMode = link_mode;
            a->PendingBuild = std::move(build);
        }
    }
    a->Store->EndFault = EmuReadFaultKnob(desc, "store_end", {"end"});
    Keep(desc, a);
    return a;
}

}  // namespace emu

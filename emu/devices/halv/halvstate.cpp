/*
 * Makes, saves, reloads and restarts the state that the functions of one emulated adapter share,
 * and converts admin descriptors to and from 32-bit words. ForFunction returns an adapter already
 * joined, or reads a machine line into a new one and leaves it a build to run at the first
 * Materialise(). That build takes the record of an earlier run if Load accepts it, and otherwise
 * fills flash and shadow RAM from the image and the line's settings. Record and Load are two
 * halves of one byte layout and must change together.
 */
#include "devices/halv/halvstate.h"

#include <cstdio>
#include <sstream>

#include "devices/halv/halvnvm.h"
#include "kopdeviceids.h"

namespace emu {

// Word 0 carries the flags in its low half and the opcode in its high half: 0x0C001000 gives
// Opcode 0x0C00 and Flags 0x1000, the buffer flag.
EmuHalvDescriptor EmuHalvDescriptor::FromWords(const uint32_t words[8]) {
    EmuHalvDescriptor d{};
    d.Flags = static_cast<uint16_t>(words[0]);
    d.Opcode = static_cast<uint16_t>(words[0] >> 16);
    d.DataLength = static_cast<uint16_t>(words[1]);
    d.ReturnValue = static_cast<uint16_t>(words[1] >> 16);
    d.CookieHigh = words[2];
    d.CookieLow = words[3];
    // SetDword stores byte by byte, low byte first, so Params has the same layout whatever the
    // host's byte order.
    for (int i = 0; i < 4; ++i) d.SetDword(16 + 4 * i, words[4 + i]);
    return d;
}

void EmuHalvDescriptor::ToWords(uint32_t words[8]) const {
    // The cast comes before the shift because a 16-bit value would be promoted to signed int, and
    // an opcode with its top bit set would then reach the sign bit.
    words[0] = Flags | static_cast<uint32_t>(Opcode) << 16;
    words[1] = DataLength | static_cast<uint32_t>(ReturnValue) << 16;
    words[2] = CookieHigh;
    words[3] = CookieLow;
    for (int i = 0; i < 4; ++i) words[4 + i] = Dword(16 + 4 * i);
}

namespace {

// The store's sections: "flash" the image; "settings" what the firmware keeps beside it, little-endian:
//   version u8 (1), active option u8, pending option u8, pending valid u8, another tool's pending
//   NVM update u8, shadow-RAM word count u32 and the words, feature-field count u16 and per field
//   its id u16 and value u16.
constexpr const char* kHalvFlashSection = kEmuStoreFlashSection;
constexpr const char* kHalvSettingsSection = "settings";  // older than the firmware-section name
// Load refuses a record with another version. Raise it when the layout changes, or older records
// would be read with fields in the wrong places.
constexpr uint8_t kHalvSettingsVersion = 1;

// Appends the low bytes of value, lowest first, and drops the rest: 0x1234 in 2 bytes becomes 34
// 12.
void HalvStorePut(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A bounded reader over a section's bytes.
struct HalvStoreReader {
    // A reference, not a copy: the section must outlive the reader.
    const std::vector<uint8_t>& Data;
    size_t At = 0;
    bool Take(int bytes, uint32_t* value) {
        // At stays within the size, so the subtraction cannot wrap. A failed Take changes neither
        // At nor the value.
        if (Data.size() - At < static_cast<size_t>(bytes)) return false;
        *value = 0;
        for (int i = 0; i < bytes; ++i) *value |= static_cast<uint32_t>(Data[At + i]) << (8 * i);
        At += static_cast<size_t>(bytes);
        return true;
    }
};

}  // namespace

EmuHalvAdapter::~EmuHalvAdapter() {
    // The save is called here because the members that Record() reads are already destroyed when a
    // base class destructor runs.
    SaveAtEnd();
    if (!ExitReport) return;
    std::string counts;
    for (const auto& [opcode, count] : CommandCounts) {
        char item[32];
        std::snprintf(item, sizeof(item), " 0x%04X=%u", opcode, count);
        counts += item;
    }
    std::fprintf(stderr, "emulated machine: %04x:%02x:%02x: commands%s\n", Location[0], Location[1], Location[2],
                 counts.c_str());
}

EmuStoreRecord EmuHalvAdapter::Record() const {
    EmuStoreRecord record;
    record.Flashes[kHalvFlashSection] = Flash;
    std::vector<uint8_t>& settings = record.Sections[kHalvSettingsSection];
    HalvStorePut(settings, kHalvSettingsVersion, 1);
    HalvStorePut(settings, ActiveOption, 1);
    HalvStorePut(settings, PendingOption, 1);
    HalvStorePut(settings, PendingValid ? 1 : 0, 1);
    HalvStorePut(settings, ForeignUpdatePending ? 1 : 0, 1);
    // The count goes before the words so that Load can check it against the layout before reading
    // them. With the default 4096 words and no feature fields the section is 5 + 4 + 8192 + 2 =
    // 8203 bytes.
    HalvStorePut(settings, static_cast<uint32_t>(ShadowRam.size()), 4);
    for (uint16_t word : ShadowRam) HalvStorePut(settings, word, 2);
    HalvStorePut(settings, static_cast<uint32_t>(FeatureFields.size()), 2);
    for (const auto& [field, value] : FeatureFields) {
        HalvStorePut(settings, field, 2);
        HalvStorePut(settings, value, 2);
    }
    return record;
}

// Resource 1 is the NVM lock. The result is true while a function number owns it; an external
// owner is outside this run and does not count.
bool EmuHalvAdapter::KeepsStore() const {
    const EmuHalvResource& nvm = Resources[1];
    return nvm.Owner != EmuHalvResource::kFree && nvm.Owner != EmuHalvResource::kExternal;
}

// Everything is parsed into locals and assigned after the last check, so a record that does not
// fit leaves the adapter's NVM state as it was.
bool EmuHalvAdapter::Load(EmuStoreRecord record) {
    auto flash = record.Flashes.find(kHalvFlashSection);
    auto settings = record.Sections.find(kHalvSettingsSection);
    bool fits = flash != record.Flashes.end() && flash->second.size() == Layout.FlashBytes &&
                settings != record.Sections.end();
    uint32_t version = 0, active = 0, pending = 0, pending_valid = 0, foreign = 0, words = 0, fields = 0;
    std::vector<uint16_t> shadow;
    std::map<uint16_t, uint16_t> features;
    if (fits) {
        HalvStoreReader in{settings->second};
        // The order matters: the word count must equal the layout's before the loop below uses it.
        // Both option numbers must exist in the list even when no option is pending, unless the
        // list is empty.
        fits = in.Take(1, &version) && version == kHalvSettingsVersion && in.Take(1, &active) &&
               in.Take(1, &pending) && in.Take(1, &pending_valid) && in.Take(1, &foreign) && in.Take(4, &words) &&
               words == Layout.ShadowWords() && (PortOptions.empty() || (active < PortOptions.size() &&
                                                                           pending < PortOptions.size()));
        for (uint32_t i = 0; fits && i < words; ++i) {
            uint32_t word = 0;
            fits = in.Take(2, &word);
            shadow.push_back(static_cast<uint16_t>(word));
        }
        fits = fits && in.Take(2, &fields);
        for (uint32_t i = 0; fits && i < fields; ++i) {
            uint32_t field = 0, value = 0;
            fits = in.Take(2, &field) && in.Take(2, &value);
            features[static_cast<uint16_t>(field)] = static_cast<uint16_t>(value);
        }
        // Bytes left over refuse the record too, since they show that it was not written with this
        // layout.
        fits = fits && in.At == settings->second.size();
    }
    if (!fits) return RefuseRecord("does not fit this adapter (flash size or settings)");
    Flash = std::move(flash->second);
    ShadowRam = std::move(shadow);
    ActiveOption = static_cast<uint8_t>(active);
    PendingOption = static_cast<uint8_t>(pending);
    PendingValid = pending_valid != 0;
    ForeignUpdatePending = foreign != 0;
    FeatureFields = std::move(features);
    return true;
}

void EmuHalvAdapter::Restart() {
    // Shadow-RAM words that were not committed are lost here, which is why Pending can be cleared
    // below.
    HalvLoadShadowRam(*this);
    // Must come before PendingValid is cleared. The old number stays in PendingOption but no
    // longer counts.
    if (PendingValid) ActiveOption = PendingOption;
    PendingValid = false;
    ForeignUpdatePending = false;
    // Drops each lock, an external owner's included, along with its expiry and its "no work" mark.
    for (auto& resource : Resources) resource = EmuHalvResource{};
    Pending = false;
    // The active option and the cleared indications are part of Record(), so the store has to be
    // written again.
    Dirty = true;
}

const EmuHalvFault* EmuHalvAdapter::TakeFault(uint16_t opcode) { return EmuTakeFault(Faults, opcode); }

namespace {

constexpr uint64_t kMinFlash = 1u << 20, kMaxFlash = 16u << 20;

// "MAJ.MIN.PATCH", each 0-255; anything else refuses the line.
void ReadVersion(const EmuFunctionDesc& desc, const char* key, uint8_t* major, uint8_t* minor, uint8_t* patch) {
    // Without the key the caller's defaults stand. They also stand after a refusal, as the outputs
    // are assigned at the very end.
    if (!desc.Has(key)) return;
    std::stringstream text(desc.Get(key));
    std::string part;
    uint64_t values[3];
    int count = 0;
    while (std::getline(text, part, '.')) {
        if (count == 3 || !ParseMachineNumber(part, 0, 0xFF, &values[count])) {
            desc.Refuse(std::string(key) + ": MAJOR.MINOR.PATCH, each 0 to 255");
            return;
        }
        ++count;
    }
    if (count != 3) {
        desc.Refuse(std::string(key) + ": MAJOR.MINOR.PATCH, each 0 to 255");
        return;
    }
    *major = static_cast<uint8_t>(values[0]);
    *minor = static_cast<uint8_t>(values[1]);
    *patch = static_cast<uint8_t>(values[2]);
}

// The default gives three options: four lanes of code 5, two of code 6, and one of code 7 that is
// marked invalid. Each f is kHalvNoLane, so their PmdCount values are 4, 2 and 1.
std::vector<EmuHalvPortOption> ReadPortOptions(const EmuFunctionDesc& desc) {
    std::string text = desc.Get("port_options", "5555ffff/66ffffff/7fffffff!");
    std::vector<EmuHalvPortOption> options;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, '/')) {
        EmuHalvPortOption option;
        if (!item.empty() && item.back() == '!') {
            option.Invalid = true;
            item.pop_back();
        }
        // The '!' is already removed, so the length is that of the codes alone. This check also
        // keeps the loop's index inside LaneSpeeds.
        bool good = item.size() == option.LaneSpeeds.size();
        for (size_t i = 0; good && i < item.size(); ++i) {
            uint64_t code = 0;
            good = ParseMachineNumber("0x" + item.substr(i, 1), 0, 0xF, &code);
            option.LaneSpeeds[i] = static_cast<uint8_t>(code);
        }
        // The size is tested before the option is added, so a list of 16 passes and the
        // seventeenth item refuses it whole.
        if (!good || options.size() == 16) {
            desc.Refuse("port_options: at most 16 options of 8 hexadecimal lane codes, '!' marking an invalid one");
            return {};
        }
        options.push_back(option);
    }
    return options;
}

}  // namespace

std::shared_ptr<EmuHalvAdapter> EmuHalvAdapters::ForFunction(const EmuFunctionDesc& desc, uint16_t device_id,
                                                            const char* store_model, const ImageKeys& image) {
    // Functions that join later share the adapter made by the first; the keys on their lines are
    // not read below.
    if (std::shared_ptr<EmuHalvAdapter> joined = Joined(desc)) return joined;
    auto a = std::make_shared<EmuHalvAdapter>();
    a->DeviceId = device_id;
    // An id without a matching row leaves MacType and IdFlags at 0, so the multi-port key further
    // down is not read for it.
    if (const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, device_id); row && row->Module == 7) {
        a->MacType = row->HalvMacType;
        a->IdFlags = row->HalvFlags;
    }
    // One bit per function number: function 3 gives 0x08.
    a->FunctionBitmap = 1u << (desc.Function & 7);
    a->Location[0] = desc.Segment;
    a->Location[1] = desc.Bus;
    a->Location[2] = desc.Device;
    a->ExitReport = desc.GetFlag("exit_report", false);
    a->Layout.FlashBytes =
        static_cast<uint32_t>(desc.GetNumber("flash_size", a->Layout.FlashBytes, kMaxFlash, kMinFlash));
    a->Blank = desc.GetFlag("blank", false);
    a->NvmRefused = desc.GetFlag("nvm_refused", false);
    // Called before the sr_ keys are parsed, because their word range comes from the layout, which
    // the image may set. The build it returns is kept for later.
    std::function<void(EmuHalvAdapter&)> build = image ? image(desc, *a) : nullptr;
    a->SpiReadFault = EmuReadFaultKnob(desc, "spi_read_fault", {"error"});
    ReadVersion(desc, "fw_version", &a->FwMajor, &a->FwMinor, &a->FwPatch);
    ReadVersion(desc, "api_version", &a->ApiMajor, &a->ApiMinor, &a->ApiPatch);
    a->DebugFirmware = desc.GetFlag("debug_fw", false);
    a->RecoveryCode = static_cast<uint32_t>(desc.GetNumber("recovery", 0, 6));
    if (a->RecoveryCode == 3) desc.Refuse("recovery: 0, 1, 2, 4, 5 or 6");
    a->TxBalancing = desc.GetFlag("tx_balancing", false);
    if (desc.Has("link_override"))
        a->LinkOverrideOptions = static_cast<uint16_t>(desc.GetNumber("link_override", 0, 0xFFFF));
    a->ForeignUpdatePending = desc.GetFlag("foreign_update", false);
    a->Ptp.Ieee1588 = desc.GetFlag("ieee_1588", true);
    a->Ptp.Timer = static_cast<uint8_t>(desc.GetNumber("ptp_timer", 0, 1));
    a->Ptp.ClockCode = static_cast<uint8_t>(desc.GetNumber("ptp_clock", 0, 7));
    if (a->IdFlags & KOP_HALV_ID_MULTI_PORT) {
        a->LogicalPorts = static_cast<uint8_t>(desc.GetNumber("lports", 4, 20));
        // The lowest LogicalPorts bits are set: 4 ports give 0xF, and the limit of 20 gives
        // 0xFFFFF.
        a->LogicalPortMap = a->LogicalPorts == 0 ? 0 : (1u << a->LogicalPorts) - 1;
    }
    HalvSchedReadKeys(desc, *a);
    a->PortOptions = ReadPortOptions(desc);
    // S-IOV, on the family that has it: two feature-configuration fields, 1 enabled, 2 disabled; a
    // field of its own key may hold any value (fields that disagree, a value that is neither).
    if (KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, device_id) != nullptr &&
        KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, device_id)->MacType == kHalvSiovFamily) {
        // The siov flag is the default for both fields, and a field's own key overrides it: siov=1
        // with feature_0x19=2 stores 1 and 2.
        uint16_t siov = desc.GetFlag("siov", false) ? 1 : 2;
        for (uint16_t field : {kHalvSiovFieldA, kHalvSiovFieldB}) {
            char key[32];
            std::snprintf(key, sizeof(key), "feature_0x%02X", field);
            a->FeatureFields[field] = static_cast<uint16_t>(desc.GetNumber(key, siov, 0xFFFF));
        }
    } else if (desc.Has("siov") || desc.Has("feature_0x15") || desc.Has("feature_0x19")) {
        desc.Refuse("siov, feature_0x15, feature_0x19: only adapters of the S-IOV family have the fields");
    }
    a->ActiveOption = static_cast<uint8_t>(desc.GetNumber("active_option", 0, 15));
    // Needs the option list read above. With an empty list a number from 0 to 15 is accepted.
    if (a->ActiveOption >= a->PortOptions.size() && !a->PortOptions.empty())
        desc.Refuse("active_option: no such option");
    a->ActiveValid = desc.GetFlag("active_option_valid", true);
    if (desc.Has("nvm_owner_ms")) {
        a->Resources[1].Owner = EmuHalvResource::kExternal;
        // The key is in milliseconds and the expiry in nanoseconds: 1500 sets it 1,500,000,000 ns
        // from now. The limit is 24 hours.
        a->Resources[1].ExpiresNs = Host_.NowNanoseconds() + desc.GetNumber("nvm_owner_ms", 0, 86'400'000) * 1'000'000;
    }
    EmuReadFaultKeys(desc, a->Faults);

    HalvSecurityReadKeys(desc, *a);
    // Shadow-RAM words the line sets ("sr_WORD=VALUE"), then a checksum that matches them unless the
    // line sets the checksum word itself.
    std::vector<std::pair<uint32_t, uint16_t>> words;
    // The words are collected here and written by the build, as the shadow RAM is still empty.
    // With the default layout they run from 0 to 4095.
    bool checksum_given = false;
    for (const auto& [name, value] : desc.Options) {
        if (name.rfind("sr_", 0) != 0) continue;
        uint64_t word = 0, content = 0;
        if (!ParseMachineNumber(name.substr(3), 0, a->Layout.ShadowWords() - 1, &word) ||
            !ParseMachineNumber(value, 0, 0xFFFF, &content)) {
            desc.Refuse(name + ": sr_WORD=VALUE, a shadow-RAM word and a 16-bit value");
            continue;
        }
        words.emplace_back(static_cast<uint32_t>(word), static_cast<uint16_t>(content));
        checksum_given = checksum_given || word == halvsr::kChecksum;
    }

    // The image (megabytes of flash) is built when a function first reaches the adapter. What an
    // earlier run kept is read now, as the run starts, and taken in place of the image when a
    // function first reaches the adapter: it wins over the line's image and settings.
    a->Store = std::make_unique<EmuAdapterStore>(Host_, store_model, desc.Segment, desc.Bus, desc.Device);
    a->Store->FlashSections = {kHalvFlashSection};
    // Held by a shared pointer so that copies of the callable share one record instead of copying
    // its flash bytes, and so that the build can move from it although the lambda's own captures
    // are const.
    auto kept = std::make_shared<EmuStoreRecord>();
    const bool loaded = a->Store->Load(kept.get()) == EmuAdapterStore::LoadResult::Loaded;
    a->PendingBuild = [words = std::move(words), checksum_given, kept, loaded,
                       build = std::move(build)](EmuHalvAdapter& adapter) {
        // A kept state that fits replaces all the image would hold: the image is then never built.
        if (loaded && adapter.Load(std::move(*kept))) return;
        // Reached when nothing was loaded or when Load refused the record. A model's own build
        // replaces the standard image.
        if (build) {
            build(adapter);
        } else {
            HalvBuildImage(adapter);
        }
        HalvSecurityBuild(adapter);
        // Written after the image and security builds, so the line's words win over whatever those
        // put there.
        for (const auto& [word, content] : words) adapter.ShadowRam[word] = content;
        // Computed after the words are in place, or it would not match them. A blank adapter gets
        // no checksum.
        if (!checksum_given && !adapter.Blank)
            adapter.ShadowRam[halvsr::kChecksum] = HalvShadowChecksum(adapter.ShadowRam);
        // Comes last, so that the flash takes the finished words. Left uncommitted, they would be
        // lost when Restart reloads the shadow RAM.
        HalvCommitShadowRam(adapter);
    };
    a->Store->EndFault = EmuReadFaultKnob(desc, "store_end", {"end"});
    // Materialise has to run first: Restart reloads the shadow RAM from flash, which is empty
    // until the build has run.
    if (desc.GetFlag("restart", false)) {
        // The restart is written at once, on top of what the store holds now.
        a->Materialise();
        // The commit needs the store's lock. If it is not obtained, the restart still takes effect
        // in memory and leaves Dirty set.
        if (a->Own(a->Store->ForeignWaitLeftMs()) == EmuAdapterStore::LockResult::Held) {
            a->Restart();
            a->Commit();
        } else {
            a->Restart();
        }
    }
    // Done last, so that the adapter is kept for other functions with its keys read and its build
    // in place.
    Keep(desc, a);
    return a;
}

}  // namespace emu

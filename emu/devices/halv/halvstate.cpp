#include "devices/halv/halvstate.h"

#include <fstream>
#include <sstream>

#include "devices/halv/halvnvm.h"
#include "kopdeviceids.h"

namespace emu {

EmuHalvDescriptor EmuHalvDescriptor::FromWords(const uint32_t words[8]) {
    EmuHalvDescriptor d{};
    d.Flags = static_cast<uint16_t>(words[0]);
    d.Opcode = static_cast<uint16_t>(words[0] >> 16);
    d.DataLength = static_cast<uint16_t>(words[1]);
    d.ReturnValue = static_cast<uint16_t>(words[1] >> 16);
    d.CookieHigh = words[2];
    d.CookieLow = words[3];
    for (int i = 0; i < 4; ++i) d.SetDword(16 + 4 * i, words[4 + i]);
    return d;
}

void EmuHalvDescriptor::ToWords(uint32_t words[8]) const {
    words[0] = Flags | static_cast<uint32_t>(Opcode) << 16;
    words[1] = DataLength | static_cast<uint32_t>(ReturnValue) << 16;
    words[2] = CookieHigh;
    words[3] = CookieLow;
    for (int i = 0; i < 4; ++i) words[4 + i] = Dword(16 + 4 * i);
}

void EmuHalvAdapter::Save(bool flash) const {
    if (StatePath.empty()) return;
    std::error_code error;
    std::filesystem::create_directories(StatePath.parent_path(), error);
    if (flash) {
        std::ofstream out(StatePath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(Flash.data()), static_cast<std::streamsize>(Flash.size()));
    }
    // The port-option choice and the feature-configuration fields live beside the image.
    std::filesystem::path settings = StatePath;
    settings.replace_extension(".settings");
    std::ofstream text(settings, std::ios::trunc);
    text << "active_option " << unsigned{ActiveOption} << "\npending_option " << unsigned{PendingOption}
         << "\npending_valid " << (PendingValid ? 1 : 0) << '\n';
    for (const auto& [field, value] : FeatureFields) text << "field " << field << ' ' << value << '\n';
}

void EmuHalvAdapter::Load() {
    if (StatePath.empty()) return;
    if (!Blank) {
        std::ifstream in(StatePath, std::ios::binary);
        std::vector<uint8_t> saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (saved.size() == Flash.size()) {
            Flash = std::move(saved);
            HalvLoadShadowRam(*this);
        }
    }
    std::filesystem::path settings = StatePath;
    settings.replace_extension(".settings");
    std::ifstream text(settings);
    std::string name;
    unsigned first = 0, second = 0;
    while (text >> name >> first) {
        if (name == "active_option" && first < PortOptions.size()) {
            ActiveOption = static_cast<uint8_t>(first);
        } else if (name == "pending_option" && first < PortOptions.size()) {
            PendingOption = static_cast<uint8_t>(first);
        } else if (name == "pending_valid") {
            PendingValid = first != 0;
        } else if (name == "field" && text >> second && first <= 0xFFFF && second <= 0xFFFF) {
            FeatureFields[static_cast<uint16_t>(first)] = static_cast<uint16_t>(second);
        } else {
            break;
        }
    }
}

void EmuHalvAdapter::ApplyPendingSettings() {
    if (!PendingValid) return;
    ActiveOption = PendingOption;
    PendingValid = false;
    Save(false);
}

const EmuHalvFault* EmuHalvAdapter::TakeFault(uint16_t opcode) {
    auto it = Faults.find(opcode);
    if (it == Faults.end()) return nullptr;
    EmuHalvFault& fault = it->second;
    if (fault.Forever) return &fault;
    if (fault.Remaining == 0) return nullptr;
    --fault.Remaining;
    return &fault;
}

namespace {

constexpr uint64_t kMinFlash = 1u << 20, kMaxFlash = 16u << 20;

// "MAJ.MIN.PATCH", each 0-255; anything else refuses the line.
void ReadVersion(const EmuFunctionDesc& desc, const char* key, uint8_t* major, uint8_t* minor, uint8_t* patch) {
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
        bool good = item.size() == option.LaneSpeeds.size();
        for (size_t i = 0; good && i < item.size(); ++i) {
            uint64_t code = 0;
            good = ParseMachineNumber("0x" + item.substr(i, 1), 0, 0xF, &code);
            option.LaneSpeeds[i] = static_cast<uint8_t>(code);
        }
        if (!good || options.size() == 16) {
            desc.Refuse("port_options: at most 16 options of 8 hexadecimal lane codes, '!' marking an invalid one");
            return {};
        }
        options.push_back(option);
    }
    return options;
}

void ReadFaults(const EmuFunctionDesc& desc, std::map<uint16_t, EmuHalvFault>& faults) {
    for (const auto& [key, value] : desc.Options) {
        if (key.rfind("fault_", 0) != 0) continue;
        uint64_t opcode = 0;
        if (!ParseMachineNumber(key.substr(6), 0, 0xFFFF, &opcode)) {
            desc.Refuse(key + ": fault_OPCODE with a 16-bit opcode");
            continue;
        }
        EmuHalvFault fault;
        std::string shape = value.substr(0, value.find(':'));
        if (value.find(':') != std::string::npos) {
            uint64_t count = 0;
            if (!ParseMachineNumber(value.substr(value.find(':') + 1), 1, 0xFFFFFFFF, &count)) {
                desc.Refuse(key + ": the count is a number from 1 to 0xFFFFFFFF");
                continue;
            }
            fault.Forever = false;
            fault.Remaining = static_cast<uint32_t>(count);
        }
        uint64_t code = 0;
        if (shape == "noanswer") {
            fault.Kind = EmuHalvFault::Shape::NoAnswer;
        } else if (shape == "badlength") {
            fault.Kind = EmuHalvFault::Shape::BadLength;
        } else if (shape == "badcount") {
            fault.Kind = EmuHalvFault::Shape::BadCount;
        } else if (ParseMachineNumber(shape, 1, 0xFFFF, &code)) {
            fault.ReturnCode = static_cast<uint16_t>(code);
        } else {
            desc.Refuse(key + ": a return code, noanswer, badlength or badcount");
            continue;
        }
        faults[static_cast<uint16_t>(opcode)] = fault;
    }
}

}  // namespace

std::shared_ptr<EmuHalvAdapter> EmuHalvAdapters::ForFunction(const EmuFunctionDesc& desc, uint16_t device_id) {
    std::array<uint32_t, 3> key{desc.Segment, desc.Bus, desc.Device};
    auto found = Adapters_.find(key);
    if (found != Adapters_.end()) {
        found->second->FunctionBitmap |= 1u << (desc.Function & 7);
        return found->second;
    }
    auto a = std::make_shared<EmuHalvAdapter>();
    a->DeviceId = device_id;
    if (const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, device_id); row && row->Module == 7) {
        a->MacType = row->HalvMacType;
        a->IdFlags = row->HalvFlags;
    }
    a->FunctionBitmap = 1u << (desc.Function & 7);
    a->Layout.FlashBytes =
        static_cast<uint32_t>(desc.GetNumber("flash_size", a->Layout.FlashBytes, kMaxFlash, kMinFlash));
    a->Blank = desc.GetFlag("blank", false);
    a->SpiReadFails = desc.GetFlag("spi_read_fail", false);
    ReadVersion(desc, "fw_version", &a->FwMajor, &a->FwMinor, &a->FwPatch);
    ReadVersion(desc, "api_version", &a->ApiMajor, &a->ApiMinor, &a->ApiPatch);
    a->DebugFirmware = desc.GetFlag("debug_fw", false);
    a->RecoveryCode = static_cast<uint32_t>(desc.GetNumber("recovery", 0, 6));
    if (a->RecoveryCode == 3) desc.Refuse("recovery: 0, 1, 2, 4, 5 or 6");
    a->TxBalancing = desc.GetFlag("tx_balancing", false);
    a->ForeignUpdatePending = desc.GetFlag("foreign_update", false);
    if (a->IdFlags & KOP_HALV_ID_MULTI_PORT) {
        a->LogicalPorts = static_cast<uint8_t>(desc.GetNumber("lports", 4, 20));
        a->LogicalPortMap = a->LogicalPorts == 0 ? 0 : (1u << a->LogicalPorts) - 1;
    }
    a->SchedBranches = static_cast<uint8_t>(desc.GetNumber("sched_branches", 1, 9));
    a->SchedElements = static_cast<uint8_t>(desc.GetNumber("sched_elems", 9, 10));
    a->PortOptions = ReadPortOptions(desc);
    // S-IOV: two feature-configuration fields, 1 enabled, 2 disabled.
    uint16_t siov = desc.GetFlag("siov", false) ? 1 : 2;
    a->FeatureFields = {{0x15, siov}, {0x19, siov}};
    a->ActiveOption = static_cast<uint8_t>(desc.GetNumber("active_option", 0, 15));
    if (a->ActiveOption >= a->PortOptions.size() && !a->PortOptions.empty())
        desc.Refuse("active_option: no such option");
    if (desc.Has("nvm_owner_ms")) {
        a->Resources[1].Owner = EmuHalvResource::kExternal;
        a->Resources[1].ExpiresNs = Host_.NowNanoseconds() + desc.GetNumber("nvm_owner_ms", 0, 86'400'000) * 1'000'000;
    }
    ReadFaults(desc, a->Faults);

    HalvBuildImage(*a);
    // Shadow-RAM words the line sets ("sr_WORD=VALUE"), then a checksum that matches them unless the
    // line sets the checksum word itself.
    bool checksum_given = false;
    for (const auto& [name, value] : desc.Options) {
        if (name.rfind("sr_", 0) != 0) continue;
        uint64_t word = 0, content = 0;
        if (!ParseMachineNumber(name.substr(3), 0, a->ShadowRam.size() - 1, &word) ||
            !ParseMachineNumber(value, 0, 0xFFFF, &content)) {
            desc.Refuse(name + ": sr_WORD=VALUE, a shadow-RAM word and a 16-bit value");
            continue;
        }
        a->ShadowRam[word] = static_cast<uint16_t>(content);
        checksum_given = checksum_given || word == halvsr::kChecksum;
    }
    if (!checksum_given && !a->Blank) a->ShadowRam[halvsr::kChecksum] = HalvShadowChecksum(a->ShadowRam);
    HalvCommitShadowRam(*a);
    char name[64];
    std::snprintf(name, sizeof(name), "/var/db/emuhalv/%04x-%02x-%02x.flash", desc.Segment, desc.Bus, desc.Device);
    a->StatePath = Host_.HostPath(name);
    a->Load();
    Adapters_[key] = a;
    return a;
}

}  // namespace emu

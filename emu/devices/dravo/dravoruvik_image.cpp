/*
 * Builds the flash contents of a Ruvik adapter: the shadow RAM, then two banks each for the NVM,
 * option ROM and netlist modules. It works in two stages. DravoRuvikImageKeys reads the function
 * line, sets the adapter's layout and security header at once, and returns a function holding the
 * remaining choices. That function, run later, completes the shadow-RAM words in memory before
 * placing anything, because both NVM banks carry a copy of them. The layout has to be set before
 * it runs, since the NVM banks take their header length from there.
 */
#include "devices/dravo/dravoruvik_image.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "devices/halv/halvfw_security.h"
#include "devices/halv/halvnvm.h"
#include "devices/halv/halvstate.h"
#include "emuhost.h"

namespace emu {

namespace {

using namespace ruvikimage;

// Selects which shadow-RAM copies are written and whether they carry the valid mark. First or
// Second leaves the other copy erased; Neither writes both copies without the mark.
enum class RuvikValid { First, Second, Both, Neither };
constexpr int kActive = 0, kInactive = 1;

// What the keys choose; per bank values are {active, inactive}.
struct RuvikImage {
    RuvikValid Valid = RuvikValid::First;
    // One bit per module, set when the module's second bank is the active one. The same bits go
    // into the shadow RAM's control word, so the banks and the word agree.
    uint16_t SecondBanks = 0;
    uint16_t NvmVersion[2] = {0x1047, 0x1046};
    uint32_t Etrack[2] = {0x80012345, 0x80012300};
    uint16_t MapVersion = 0x1005;
    uint32_t OromVersion[2] = {0x0102A003, 0x01029F02};
    // Byte offset from the start of an option ROM bank, the same in both banks.
    uint32_t CivOffset = 0x400;
    uint16_t NetlistId = 0x011B;
    bool EomDone = true;
};

// The records as the image holds them (little-endian).
struct [[gnu::packed]] RuvikNvmHeader {
    uint16_t Reserved0[2];
    uint32_t HeaderDwords;  // L
};
static_assert(sizeof(RuvikNvmHeader) == 8);

// ComboVersion starts at byte 5, so the record matches its 74 bytes only while it is packed.
struct [[gnu::packed]] RuvikCivRecord {
    char Signature[4];
    uint8_t Checksum;
    uint32_t ComboVersion;
    uint8_t NameLength;
    char Name[64];
};
static_assert(sizeof(RuvikCivRecord) == kCivBytes);

struct [[gnu::packed]] RuvikNetlistHeader {
    uint16_t ModuleId;
    uint16_t Reserved;
    uint16_t Length;  // in words
    uint16_t NodeCount;
};
static_assert(sizeof(RuvikNetlistHeader) == 8);

struct [[gnu::packed]] RuvikNetlistIdent {
    uint32_t Reserved0;
    uint32_t Major, Minor, Type, Revision;
    uint8_t Reserved1[28];
    uint32_t Hash;
    uint8_t Reserved2[42];
    uint16_t CustomerVersion;
};
static_assert(sizeof(RuvikNetlistIdent) == 96 && offsetof(RuvikNetlistIdent, Hash) == 48);

// The length is 48 words, which is the 96 bytes of the identity record.
constexpr uint16_t kNetlistLength = 48, kNetlistNodes = 2;
// Indexed by role, the active image first; the two differ in Minor, Revision and Hash.
constexpr RuvikNetlistIdent kNetlistIdents[2] = {
    {0, 2, 0x10, 5, 7, {}, 0xC0DE0107, {}, 0x0042},
    {0, 2, 0x0F, 5, 6, {}, 0xC0DE0106, {}, 0x0042},
};
constexpr char kOromName[] = "Ruvik option ROM";

// Copies the record's memory as it lies, so Record must be packed and trivially copyable, and the
// host must be little-endian.
template <class Record>
void Place(EmuFlashBytes& flash, uint32_t at, const Record& record) {
    flash.WriteRange(at, reinterpret_cast<const uint8_t*>(&record), sizeof(Record));
}

// Writes each word low byte first whatever the host's byte order: 0x1047 becomes 47 10. The
// address at counts bytes, not words.
void PlaceWords(EmuFlashBytes& flash, uint32_t at, const std::vector<uint16_t>& words) {
    std::vector<uint8_t> bytes(2 * words.size());
    for (size_t i = 0; i < words.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(words[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    flash.WriteRange(at, bytes);
}

// Whether a module's bank (0 the first, 1 the second) holds the active or the inactive image.
int RoleOf(const RuvikImage& image, uint16_t second_bit, uint32_t bank) {
    return ((image.SecondBanks & second_bit) != 0) == (bank == 1) ? kActive : kInactive;
}

void BuildNvmBanks(EmuHalvAdapter& a, const RuvikImage& image, const std::vector<uint16_t>& sr) {
    const uint32_t header = a.Layout.NvmHeaderDwords;
    // The shadow-RAM copy follows the signature header, rounded up to 32 words. For 417 dwords
    // that is 834 + 8 = 842 words, rounded up to 864, so the copy starts at byte 1,728 of the
    // bank.
    const uint32_t copy_word = (2 * header + 8 + 31) / 32 * 32;
    for (uint32_t bank = 0; bank < 2; ++bank) {
        const int role = RoleOf(image, kNvmSecond, bank);
        const uint32_t start = kNvmBank + bank * kBankBytes;
        RuvikNvmHeader h{};
        h.HeaderDwords = header;
        Place(a.Flash, start, h);
        // Starting from the finished words keeps pointers and record areas the same in both banks;
        // only the version, the etrack and the checksum over them are set per bank.
        std::vector<uint16_t> copy = sr;
        copy[halvsr::kNvmVersion] = image.NvmVersion[role];
        copy[halvsr::kEetrackLow] = static_cast<uint16_t>(image.Etrack[role]);
        copy[halvsr::kEetrackHigh] = static_cast<uint16_t>(image.Etrack[role] >> 16);
        copy[halvsr::kChecksum] = HalvShadowChecksum(copy);
        PlaceWords(a.Flash, start + 2 * copy_word, copy);
    }
}

void BuildOromBanks(EmuHalvAdapter& a, const RuvikImage& image) {
    for (uint32_t bank = 0; bank < 2; ++bank) {
        RuvikCivRecord civ{};
        std::memcpy(civ.Signature, "$CIV", 4);
        civ.ComboVersion = image.OromVersion[RoleOf(image, kOromSecond, bank)];
        civ.NameLength = sizeof(kOromName) - 1;
        std::memcpy(civ.Name, kOromName, civ.NameLength);
        uint8_t sum = 0;
        for (size_t i = 0; i < sizeof civ; ++i) sum = static_cast<uint8_t>(sum + reinterpret_cast<const uint8_t*>(&civ)[i]);
        // Checksum was still zero while summing, so with this value the record's bytes add up to 0
        // modulo 256. A sum of 0 gives 0x100, which the cast turns into 0.
        civ.Checksum = static_cast<uint8_t>(0x100 - sum);
        Place(a.Flash, kOromBank + bank * kBankBytes + image.CivOffset, civ);
    }
}

void BuildNetlistBanks(EmuHalvAdapter& a, const RuvikImage& image) {
    for (uint32_t bank = 0; bank < 2; ++bank) {
        const uint32_t start = kNetlistBank + bank * kBankBytes;
        Place(a.Flash, start, RuvikNetlistHeader{image.NetlistId, 0, kNetlistLength, kNetlistNodes});
        // With two nodes the identity record starts at byte 20 of the bank.
        Place(a.Flash, start + 4 * kNetlistNodes + 12, kNetlistIdents[RoleOf(image, kNetlistSecond, bank)]);
    }
}

// The area's first word is its length in words, counting itself, and so also the offset of the
// next free word. It must be set before the first call, and sr must reach past the new record.
// Three data words appended to an area of length 1 fill words 1 to 5 and make the length 6.
void AppendRecord(std::vector<uint16_t>& sr, uint32_t area, uint16_t type, const std::vector<uint16_t>& data) {
    const uint32_t at = area + sr[area];
    sr[at] = type;
    sr[at + 1] = static_cast<uint16_t>(data.size());
    for (size_t i = 0; i < data.size(); ++i) sr[at + 2 + i] = data[i];
    sr[area] = static_cast<uint16_t>(sr[area] + 2 + data.size());
}

uint16_t Low(uint32_t value) { return static_cast<uint16_t>(value); }
uint16_t High(uint32_t value) { return static_cast<uint16_t>(value >> 16); }

// The preserved-fields area after the 100G builder's address table: the serial address, the minimum
// revisions and the area's checksum.
void BuildPreservedFields(EmuHalvAdapter& a, std::vector<uint16_t>& sr) {
    const EmuHalvSecurityState& s = a.Security;
    const uint32_t pfa = sr[halvsr::kPfaPointer];
    // 02:7A:4E:DD:EE:<device>, the last two bytes in the first word.
    AppendRecord(sr, pfa, kSerialMacRecord, {static_cast<uint16_t>(0xEE00 | (a.DeviceId & 0xFF)), 0x4EDD, 0x027A, 0});
    AppendRecord(sr, pfa, kMinRevisionRecord,
                 {s.BankedValid, Low(s.NvmMinimum), High(s.NvmMinimum), Low(s.OromMinimum), High(s.OromMinimum)});
    AppendRecord(sr, pfa, kNetlistRevisionRecord, {s.NetlistValid, Low(s.NetlistMinimum), High(s.NetlistMinimum)});
    // This record has to be the last: the code below takes the area's final word as the checksum,
    // and the sum covers the length word, which another record would change.
    AppendRecord(sr, pfa, kPfaChecksumRecord, {0});
    const uint32_t checksum = pfa + sr[pfa] - 1;
    uint16_t sum = 0;
    for (uint32_t i = pfa; i < pfa + sr[pfa]; ++i) {
        if (i != checksum) sum = static_cast<uint16_t>(sum + sr[i]);
    }
    // The whole area, checksum included, then adds up to kChecksumBase modulo 65,536.
    sr[checksum] = static_cast<uint16_t>(halvsr::kChecksumBase - sum);
}

// The factory-settings area in sector 1: the manufacturing record once manufacturing is finished (its
// length word, byte 4 of the area, is the end-of-manufacturing marker), then the netlist's minimum
// revision.
void BuildFactorySettings(EmuHalvAdapter& a, const RuvikImage& image, std::vector<uint16_t>& sr) {
    const EmuHalvSecurityState& s = a.Security;
    sr[kFactoryPointer] = kFactoryPointerSector1;
    sr[kFactorySize] = 1;
    // The empty area counts its own length word, so the first record starts at word 1 and its
    // length lands in word 2.
    sr[kFactoryArea] = 1;
    // The marker is the record's length, so the data is kEomMarker zero words; braces instead of
    // parentheses would make a list of two. Without this record the netlist record moves up and
    // its length, 3, stands in byte 4.
    if (image.EomDone) AppendRecord(sr, kFactoryArea, kManufacturingRecord, std::vector<uint16_t>(kEomMarker, 0));
    const uint32_t minimum = s.FactoryNetlistMinimum.value_or(0);
    // The first word tells whether a minimum was given, which sets an absent one apart from a
    // minimum of 0.
    AppendRecord(sr, kFactoryArea, kNetlistRevisionRecord,
                 {static_cast<uint16_t>(s.FactoryNetlistMinimum ? 1 : 0), Low(minimum), High(minimum)});
}

// Places the whole image, or nothing when HalvEraseImage returns false. The order matters: the
// 100G builder supplies the preserved-fields pointer that BuildPreservedFields follows, and the
// shadow-RAM checksum comes after every other word is set. The loading step comes last, once the
// flash is filled.
void BuildRuvikImage(EmuHalvAdapter& a, const RuvikImage& image) {
    if (!HalvEraseImage(a)) return;
    // The 100G words (pointers and sizes of this layout, the skipped areas, the preserved-fields area),
    // then this generation's.
    std::vector<uint16_t> sr;
    HalvBuildShadowRam(a, sr);
    sr[halvsr::kControl] =
        static_cast<uint16_t>((image.Valid == RuvikValid::Neither ? 0 : kValidMark) | image.SecondBanks);
    sr[halvsr::kNvmVersion] = image.NvmVersion[kActive];
    sr[kMapVersion] = image.MapVersion;
    sr[halvsr::kEetrackLow] = static_cast<uint16_t>(image.Etrack[kActive]);
    sr[halvsr::kEetrackHigh] = static_cast<uint16_t>(image.Etrack[kActive] >> 16);
    BuildPreservedFields(a, sr);
    BuildFactorySettings(a, image, sr);
    sr[halvsr::kChecksum] = HalvShadowChecksum(sr);

    if (image.Valid != RuvikValid::Second) PlaceWords(a.Flash, 0, sr);
    if (image.Valid != RuvikValid::First) PlaceWords(a.Flash, kShadowBank1, sr);
    BuildNvmBanks(a, image, sr);
    BuildOromBanks(a, image);
    BuildNetlistBanks(a, image);
    HalvLoadShadowRam(a);
}

}  // namespace

std::function<void(EmuHalvAdapter&)> DravoRuvikImageKeys(const EmuFunctionDesc& d, EmuHalvAdapter& a) {
    RuvikImage image;
    const uint64_t flash = d.GetNumber("flash_size", kSmallFlash, kLargeFlash, kSmallFlash);
    if (flash != kSmallFlash && flash != kLargeFlash) d.Refuse("flash_size: 0x800000 or 0x1000000");
    EmuHalvLayout& l = a.Layout;
    // Any value other than the large size selects the small one, so the layout holds one of the
    // two.
    l.FlashBytes = flash == kLargeFlash ? kLargeFlash : kSmallFlash;
    l.NvmBank = kNvmBank;
    l.OromBank = kOromBank;
    l.NetlistBank = kNetlistBank;
    l.AreaBytes = kBankBytes;
    l.PfaWord = kPfaArea;
    l.SizeCode = static_cast<uint32_t>(d.GetNumber("shadow_size_code", l.SizeCode, kLargestSizeCode, l.SizeCode));
    // This generation's signature header: 1,684 bytes, a header length of 417 dwords in the NVM bank.
    l.NvmHeaderDwords = (kSecurityHeaderBytes - 16) / 4;
    a.Security.Header = {kSecurityHeaderBytes, 128, 1156, 1284, 384, 1668};
    a.Security.AreasByImage = true;
    image.EomDone = d.GetFlag("eom", true);

    const std::string valid = d.Get("valid_bank", "0");
    // The text 0 and unknown texts leave Valid at First.
    if (valid == "1") {
        image.Valid = RuvikValid::Second;
    } else if (valid == "both") {
        image.Valid = RuvikValid::Both;
    } else if (valid == "none") {
        image.Valid = RuvikValid::Neither;
    } else if (valid != "0") {
        d.Refuse("valid_bank: 0, 1, both or none");
    }
    constexpr uint16_t kBankBits = kOromSecond | kNetlistSecond | kNvmSecond;
    image.SecondBanks = static_cast<uint16_t>(d.GetNumber("bank_bits", 0, kBankBits));
    // The range limit alone lets through values with other bits: 0x21 is below 0x38 but has bit 0
    // set. The mask below reduces it to 0x20.
    if ((image.SecondBanks & ~kBankBits) != 0) d.Refuse("bank_bits: bits 3, 4 and 5 only");
    image.SecondBanks &= kBankBits;

    const char* const versions[2] = {"nvm_version", "inactive_nvm_version"};
    const char* const etracks[2] = {"etrack", "inactive_etrack"};
    const char* const oroms[2] = {"orom_version", "inactive_orom_version"};
    // The defaults come from the image itself, so a key that is not given keeps its role's own
    // value.
    for (int role : {kActive, kInactive}) {
        image.NvmVersion[role] = static_cast<uint16_t>(d.GetNumber(versions[role], image.NvmVersion[role], 0xFFFF));
        image.Etrack[role] = static_cast<uint32_t>(d.GetNumber(etracks[role], image.Etrack[role], UINT32_MAX));
        image.OromVersion[role] = static_cast<uint32_t>(d.GetNumber(oroms[role], image.OromVersion[role], UINT32_MAX));
    }
    image.MapVersion = static_cast<uint16_t>(d.GetNumber("map_version", image.MapVersion, 0xFFFF));
    image.CivOffset = static_cast<uint32_t>(d.GetNumber("civ_offset", image.CivOffset, 0x1F000));
    image.NetlistId = static_cast<uint16_t>(d.GetNumber("netlist_id", image.NetlistId, 0xFFFF));
    // The choices are captured by value because image ends with this call, while the returned
    // function runs later on the adapter it is given.
    return [image](EmuHalvAdapter& adapter) { BuildRuvikImage(adapter, image); };
}

}  // namespace emu

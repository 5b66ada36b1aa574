/*
 * Builds the adapter's flash image and moves the shadow RAM between memory and its flash bank.
 * HalvBuildImage erases the flash, composes the shadow words, commits them to a shadow bank, then
 * fills both banks of the NVM, option-ROM and netlist modules, with the same words copied into
 * each NVM bank. Load and commit choose the shadow bank by one shared rule. Words are stored low
 * byte first.
 */
#include "devices/halv/halvnvm.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace emu {

namespace {

void Put16(EmuFlashBytes& flash, uint32_t at, uint16_t value) {
    if (at + 2 > flash.size()) return;
    flash.Write(at, static_cast<uint8_t>(value));
    flash.Write(at + 1, static_cast<uint8_t>(value >> 8));
}

void Put32(EmuFlashBytes& flash, uint32_t at, uint32_t value) {
    Put16(flash, at, static_cast<uint16_t>(value));
    Put16(flash, at + 2, static_cast<uint16_t>(value >> 16));
}

// Put16 over a run of words (a word that would cross the end of the flash is left out), a range
// of bytes at a time.
void PutWords(EmuFlashBytes& flash, uint32_t at, const std::vector<uint16_t>& words) {
    // The comparison comes first because the subtraction is unsigned and would wrap for a start
    // past the end. With 5 bytes left, fit is 2 and the odd byte stays untouched.
    const size_t fit = at >= flash.size() ? 0 : (flash.size() - at) / 2;
    const size_t total = std::min(words.size(), fit);
    if constexpr (std::endian::native == std::endian::little) {
        if (total != 0) flash.WriteRange(at, reinterpret_cast<const uint8_t*>(words.data()), 2 * total);
        return;
    }
    uint8_t bytes[2 * 1024];
    for (size_t first = 0; first < total; first += sizeof(bytes) / 2) {
        const size_t count = std::min(total - first, sizeof(bytes) / 2);
        for (size_t i = 0; i < count; ++i) {
            bytes[2 * i] = static_cast<uint8_t>(words[first + i]);
            bytes[2 * i + 1] = static_cast<uint8_t>(words[first + i] >> 8);
        }
        flash.WriteRange(at + 2 * first, bytes, 2 * count);
    }
}

uint16_t Get16(const EmuFlashBytes& flash, uint32_t at) {
    return at + 2 > flash.size() ? 0xFFFF : static_cast<uint16_t>(flash[at] | flash[at + 1] << 8);
}

// A bank pointer in 4 KB units (bit 15 set).
uint16_t BankPointer(uint32_t offset) { return static_cast<uint16_t>(0x8000 | offset / 4096); }

// Values the image carries.
constexpr uint16_t kNvmVersionWord = 0x4014;  // 4.20
constexpr uint32_t kEetrack = 0x8000ABCD;
constexpr uint32_t kNvmSecurityRevision = 3;
constexpr uint32_t kOromVersion = 0x0101B000 | 0x02;  // major 1, build 0x01B0, patch 2
constexpr uint32_t kOromSecurityRevision = 2;
constexpr uint32_t kCivOffset = 1024;  // the version record's offset in the option-ROM bank
constexpr uint32_t kCivLength = 74;
constexpr uint16_t kNetlistNodes = 2;
constexpr uint32_t kMacEntries = 21, kMacStride = 4;
constexpr uint32_t kHalvNvmOverridePorts = 8, kHalvNvmOverrideStride = 10;

}  // namespace

// The order matters: filler first, then the fixed words and records over it, and the checksum last
// because it sums what the other steps wrote. Indexing is unchecked, so the layout's shadow size
// must hold the whole preserved-fields area.
void HalvBuildShadowRam(EmuHalvAdapter& a, std::vector<uint16_t>& sr) {
    const EmuHalvLayout& l = a.Layout;
    sr.assign(l.ShadowWords(), 0);
    // Filler that the checksum must take, and skipped areas that it must not.
    for (size_t i = 0x80; i < sr.size(); ++i) sr[i] = static_cast<uint16_t>(i * 0x9E37u >> 3);
    sr[halvsr::kControl] = 0x0040;
    sr[halvsr::kNvmVersion] = kNvmVersionWord;
    sr[halvsr::kEetrackLow] = static_cast<uint16_t>(kEetrack);
    sr[halvsr::kEetrackHigh] = static_cast<uint16_t>(kEetrack >> 16);
    sr[halvsr::kSkipPointerA] = static_cast<uint16_t>(l.SkipAreaA);
    sr[halvsr::kSkipPointerB] = static_cast<uint16_t>(l.SkipAreaB);
    // An offset of 0x100000 becomes 0x8100. Offsets must be multiples of 4096, or the remainder is
    // lost, and below 128 MB to stay clear of bit 15.
    sr[halvsr::kNvmBankPointer] = BankPointer(l.NvmBank);
    sr[halvsr::kNvmBankPointer + 1] = static_cast<uint16_t>(l.AreaBytes / 4096);
    sr[halvsr::kOromBankPointer] = BankPointer(l.OromBank);
    sr[halvsr::kOromBankPointer + 1] = static_cast<uint16_t>(l.AreaBytes / 4096);
    sr[halvsr::kNetlistBankPointer] = BankPointer(l.NetlistBank);
    sr[halvsr::kNetlistBankPointer + 1] = static_cast<uint16_t>(l.AreaBytes / 4096);

    // Preserved-fields area: the MAC addresses, then transmit balancing when offered.
    uint32_t p = l.PfaWord, c = p + 1;
    sr[halvsr::kPfaPointer] = static_cast<uint16_t>(p);
    sr[c] = halvsr::kPfaMacRecord;
    sr[c + 1] = static_cast<uint16_t>(kMacEntries * kMacStride);
    for (uint32_t i = 0; i < kMacEntries; ++i) {
        uint32_t at = c + 2 + i * kMacStride;
        sr[at] = 0x7A02;  // 02:7A:4E:DD:<device>:<index>, each word little-endian
        sr[at + 1] = 0xDD4E;
        // With a device ID ending in 0x92, entry 0 gets 0x0192, so its address ends in 92:01.
        sr[at + 2] = static_cast<uint16_t>((i + 1) << 8 | (a.DeviceId & 0xFF));
        sr[at + 3] = 0;
    }
    c += 2 + kMacEntries * kMacStride;
    if (a.TxBalancing) {
        sr[c] = halvsr::kPfaTxBalancingRecord;
        sr[c + 1] = 1;
        sr[c + 2] = 0;  // bit 4: enabled
        c += 3;
    }
    if (a.LinkOverrideOptions) {
        sr[c] = halvsr::kPfaLinkOverrideRecord;
        sr[c + 1] = static_cast<uint16_t>(kHalvNvmOverridePorts * kHalvNvmOverrideStride);
        // The zeros are written out because the area may lie in the filler. The length is 8 * 10 =
        // 80 words, and only each port's first word carries the options.
        for (uint32_t i = 0; i < kHalvNvmOverridePorts * kHalvNvmOverrideStride; ++i) sr[c + 2 + i] = 0;
        for (uint32_t port = 0; port < kHalvNvmOverridePorts; ++port)
            sr[c + 2 + port * kHalvNvmOverrideStride] = *a.LinkOverrideOptions;
        c += 2 + kHalvNvmOverridePorts * kHalvNvmOverrideStride;
    }
    // The length counts its own word: 1 + 86 = 87 with the MAC record alone, 172 when both
    // optional records follow.
    sr[p] = static_cast<uint16_t>(c - p);
    sr[halvsr::kChecksum] = HalvShadowChecksum(sr);
}

namespace {

void BuildNvmBank(EmuHalvAdapter& a, uint32_t bank, const std::vector<uint16_t>& sr) {
    auto& f = a.Flash;
    uint32_t header = a.Layout.NvmHeaderDwords;
    Put16(f, bank + 0, 0x0001);
    Put16(f, bank + 4, static_cast<uint16_t>(header));
    Put16(f, bank + 6, static_cast<uint16_t>(header >> 16));
    Put32(f, bank + 40, kNvmSecurityRevision);
    // The copy follows the header plus 8 words, rounded up to 32 words. A header of 165 dwords
    // gives 338, rounded to 352 words, so the copy starts 704 bytes into the bank.
    uint32_t copy = bank + 2 * ((2 * header + 8 + 31) / 32 * 32);
    PutWords(f, copy, sr);
}

void BuildOromBank(EmuHalvAdapter& a, uint32_t bank) {
    auto& f = a.Flash;
    uint32_t civ = bank + kCivOffset;
    f.WriteRange(civ, reinterpret_cast<const uint8_t*>("$CIV"), 4);
    f.Write(civ + 4, 0);
    Put32(f, civ + 5, kOromVersion);
    for (uint32_t i = 9; i < kCivLength; ++i) f.Write(civ + i, 0);
    uint8_t sum = 0;
    for (uint32_t i = 0; i + 1 < kCivLength; ++i) sum = static_cast<uint8_t>(sum + f[civ + i]);
    // Makes the record's 74 bytes add up to 0 modulo 256: the bytes before this one sum to 0xBA,
    // so 0x46 is stored.
    f.Write(civ + kCivLength - 1, static_cast<uint8_t>(0x100 - sum));
    // The option ROM's header at the end of the bank, as long as the NVM bank's header.
    uint32_t words = a.Layout.AreaBytes / 2, header = a.Layout.NvmHeaderDwords;
    // Unlike the shadow copy's position, this one is not rounded: with 165 header dwords the
    // header starts 676 bytes before the bank's end.
    Put32(f, bank + 2 * (words - 2 * header - 8) + 40, kOromSecurityRevision);
}

void BuildNetlistBank(EmuHalvAdapter& a, uint32_t bank) {
    auto& f = a.Flash;
    Put16(f, bank + 0, halvsr::kNetlistModuleId);
    Put16(f, bank + 4, 48);  // link-topology module size in words
    Put16(f, bank + 6, kNetlistNodes);
    // With two nodes the block starts 20 bytes into the bank.
    uint32_t ident = bank + 4 * kNetlistNodes + 12;
    for (uint32_t i = 0; i < 96; ++i) f.Write(ident + i, static_cast<uint8_t>(0x10 + i));
}

}  // namespace

uint16_t HalvShadowChecksum(const std::vector<uint16_t>& words) {
    if (words.size() <= halvsr::kSkipPointerB) return halvsr::kChecksumBase;
    uint32_t a = words[halvsr::kSkipPointerA], b = words[halvsr::kSkipPointerB];
    // Every word, then the ones outside the sum taken out again, each once (the areas may overlap):
    // sums modulo 2^16 come out the same in any order.
    uint32_t sum0 = 0, sum1 = 0;
    const uint32_t size = static_cast<uint32_t>(words.size());
    uint32_t i = 0;
    for (; i + 2 <= size; i += 2) {
        sum0 += words[i];
        sum1 += words[i + 1];
    }
    if (i < size) sum0 += words[i];
    uint32_t sum = sum0 + sum1;
    // If a is 1000 and b is 1200, the first loop takes out words 1000 to 1511 and the second only
    // 1512 to 1711.
    auto skipped = [&](uint32_t at) { return at == halvsr::kChecksum || (at >= a && at < a + 512); };
    if (halvsr::kChecksum < size) sum -= words[halvsr::kChecksum];
    for (uint32_t at = a; at < std::min(a + 512, size); ++at)
        if (at != halvsr::kChecksum) sum -= words[at];
    for (uint32_t at = b; at < std::min(b + 512, size); ++at)
        if (!skipped(at)) sum -= words[at];
    return static_cast<uint16_t>(halvsr::kChecksumBase - static_cast<uint16_t>(sum));
}

bool HalvEraseImage(EmuHalvAdapter& a) {
    a.Flash.Assign(a.Layout.FlashBytes, 0xFF);
    if (a.Blank) a.ShadowRam.assign(a.Layout.ShadowWords(), 0xFFFF);
    return !a.Blank;
}

void HalvBuildImage(EmuHalvAdapter& a) {
    if (!HalvEraseImage(a)) return;
    std::vector<uint16_t> sr;
    HalvBuildShadowRam(a, sr);
    // Must be set before the commit, which writes this member. On erased flash neither control
    // byte passes the validity test, so the commit falls back to the first bank.
    a.ShadowRam = sr;
    HalvCommitShadowRam(a);  // the first shadow-RAM bank; the second stays erased, so invalid
    for (uint32_t bank : {a.Layout.NvmBank, a.Layout.NvmBank + a.Layout.AreaBytes}) BuildNvmBank(a, bank, sr);
    for (uint32_t bank : {a.Layout.OromBank, a.Layout.OromBank + a.Layout.AreaBytes}) BuildOromBank(a, bank);
    for (uint32_t bank : {a.Layout.NetlistBank, a.Layout.NetlistBank + a.Layout.AreaBytes}) BuildNetlistBank(a, bank);
}

uint32_t HalvValidShadowBank(const EmuHalvAdapter& a) {
    // A control byte of 0x40 passes; an erased 0xFF masks to 0xC0 and does not. If both banks
    // pass, the earlier one wins.
    for (uint32_t bank : a.Layout.ShadowBanks)
        if (bank < a.Flash.size() && (a.Flash[bank] & 0xC0) == 0x40) return bank;
    return a.Layout.ShadowBanks[0];
}

void HalvLoadShadowRam(EmuHalvAdapter& a) {
    a.ShadowRam.assign(a.Layout.ShadowWords(), 0xFFFF);
    if (a.Blank) return;
    uint32_t bank = HalvValidShadowBank(a);
    for (uint32_t i = 0; i < a.ShadowRam.size(); ++i) a.ShadowRam[i] = Get16(a.Flash, bank + 2 * i);
}

void HalvCommitShadowRam(EmuHalvAdapter& a) {
    if (a.Blank) return;
    // The bank is chosen by what the flash holds before the write, not by the shadow RAM. The
    // words go out as they are, with no new checksum computed.
    PutWords(a.Flash, HalvValidShadowBank(a), a.ShadowRam);
}

}  // namespace emu

#include "devices/brak/braknvm.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "devices/brak/brakimage.h"
#include "devices/brak/brakstate.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

constexpr uint16_t kMetadataPointer = 0x8020;  // 4 KiB sector 0x20
constexpr uint32_t kAreaWords = 512;

// A pointer word as the NVM holds it: with bit 15 set it counts 4 KiB sectors, else words; 0, 0x7FFF
// and 0xFFFF name nothing.
bool PointerToWord(uint16_t pointer, uint32_t* word) {
    if (pointer == 0 || pointer == 0xFFFF || (pointer & 0x7FFF) == 0x7FFF) return false;
    *word = (pointer & 0x8000) ? (pointer & 0x7FFFu) * 2048 : pointer;
    return true;
}

void PutText(EmuBrakAdapter& a, uint32_t word, const std::string& text) {
    uint32_t length = static_cast<uint32_t>((text.size() + 1) / 2);
    a.SetWord(word, static_cast<uint16_t>(length));
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t low = static_cast<uint8_t>(text[2 * i]);
        uint8_t high = 2 * i + 1 < text.size() ? static_cast<uint8_t>(text[2 * i + 1]) : 0;
        a.SetWord(word + 1 + i, static_cast<uint16_t>(low | high << 8));
    }
}

}  // namespace

uint16_t EmuBrakAdapter::Word(uint32_t index) const {
    size_t at = (index < ShadowWords() ? ShadowBase() : 0) + size_t{index} * 2;
    if (at + 1 >= Flash.size()) return 0xFFFF;
    return Flash.ReadLe16(at);
}

void EmuBrakAdapter::SetWord(uint32_t index, uint16_t value) {
    size_t at = (index < ShadowWords() ? ShadowBase() : 0) + size_t{index} * 2;
    if (at + 1 >= Flash.size()) return;
    Flash.Write(at, static_cast<uint8_t>(value));
    Flash.Write(at + 1, static_cast<uint8_t>(value >> 8));
}

uint64_t EmuBrakAdapter::ShadowRange(uint64_t offset, uint64_t length) const {
    return offset + length <= uint64_t{ShadowWords()} * 2 ? ShadowBase() + offset : offset;
}

void EmuBrakAdapter::CommitShadowBank() {
    const uint32_t bytes = ShadowWords() * 2;
    if (Blank || bytes > brakimage::kBankBytes || uint64_t{bytes} * 2 > Flash.size()) return;
    if (BankCommit.Take() >= 0) return;  // the bank stays as it is
    const uint32_t from = ShadowBase(), to = bytes - from;
    Flash.Fill(to, bytes, 0xFF);
    Flash.Move(to, from, bytes);
    Flash.Write(from, static_cast<uint8_t>(Flash[from] & ~brakimage::kControlValidMask));
    ShadowBank ^= 1;
}

void EmuBrakAdapter::FindShadowBank() {
    const uint32_t bytes = ShadowWords() * 2;
    auto valid = [&](uint32_t at) {
        return at < Flash.size() && (Flash[at] & brakimage::kControlValidMask) == brakimage::kControlValid;
    };
    ShadowBank = !valid(0) && bytes <= brakimage::kBankBytes && valid(bytes) ? 1 : 0;
}

void BrakBuildImage(EmuBrakAdapter& a, uint16_t link_mode) {
    a.ShadowBank = 0;
    if (a.Blank) {
        a.Flash.Fill(0, a.Flash.size(), 0xFF);
        return;
    }
    // The whole layout from the image builder (bank 0 valid, every module placed that fits), with the
    // words this adapter has always shown: map version 1.05, structure version 0x3010, the link mode;
    // with the preservation-rules module and its staging area.
    BrakImageOptions built;
    built.Size = static_cast<uint32_t>(a.Flash.size());
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, a.DeviceId);
    built.SecondGeneration = row != nullptr && row->MacType == 0x50003;
    built.DeviceId = a.DeviceId;
    built.MapVersion = 0x1005;
    built.StructureVersion = 0x3010;
    built.Features = {{braksr::kLinkModeFeature, link_mode}};
    built.PreservationRules = true;
    built.Checksum = false;
    // The image is built in the flash itself, erased since the chip was made: only the pages it
    // writes are ever held.
    BrakBuildNvmImage(built, a.Flash);
    // The metadata, past the shadow RAM.
    uint32_t m = (kMetadataPointer & 0x7FFFu) * 2048;
    a.SetWord(m, 0x0100);  // the module's length in words
    a.SetWord(m + 1, 0x10);
    a.SetWord(m + 2, 0x40);
    a.SetWord(m + 3, 0);
    a.SetWord(m + 4, 1);
    a.SetWord(m + 0x10, 1);  // super features
    const uint32_t entry = m + 0x11;
    a.SetWord(entry, braksr::kLinkModeFeature);
    a.SetWord(entry + 1, 0);
    a.SetWord(entry + 2, 0);
    a.SetWord(entry + 3, 2);  // options
    a.SetWord(entry + 4, 0);
    a.SetWord(entry + 5, 0x20);  // the options array, relative to the metadata
    a.SetWord(m + 0x40, 0);      // immediate-fields module length
    struct Option {
        uint16_t Value;
        uint32_t Text;
        const char* Description;
    } options[] = {{braksr::kLinkMode40G, 0x50, "1x40G (one port at 40 Gb/s)"},
                   {braksr::kLinkMode10G, 0x70, "4x10G (four ports at 10 Gb/s)"}};
    for (uint32_t j = 0; j < 2; ++j) {
        a.SetWord(m + 0x20 + 3 * j, options[j].Value);
        a.SetWord(m + 0x20 + 3 * j + 1, static_cast<uint16_t>(options[j].Text));
        a.SetWord(m + 0x20 + 3 * j + 2, 0);
        PutText(a, m + options[j].Text, options[j].Description);
    }
    a.SetWord(braksr::kChecksum, BrakShadowChecksum(a));
}

namespace {

// The sum, modulo 2^16, of `count` little-endian 16-bit words: four running sums (wrapping modulo
// 2^32 keeps the low 16 bits right), over 64 K words on every image built or checked.
uint32_t Le16At(const uint8_t* bytes) {
    if constexpr (std::endian::native == std::endian::little) {
        uint16_t word;
        std::memcpy(&word, bytes, 2);
        return word;
    }
    return bytes[0] | bytes[1] << 8;
}

uint16_t SumLe16(const uint8_t* bytes, uint32_t count) {
    uint32_t sum0 = 0, sum1 = 0, sum2 = 0, sum3 = 0;
    uint32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const uint8_t* at = bytes + 2 * i;
        sum0 += Le16At(at);
        sum1 += Le16At(at + 2);
        sum2 += Le16At(at + 4);
        sum3 += Le16At(at + 6);
    }
    for (; i < count; ++i) sum0 += Le16At(bytes + 2 * i);
    return static_cast<uint16_t>(sum0 + sum1 + sum2 + sum3);
}

}  // namespace

uint16_t BrakShadowChecksum(const EmuBrakAdapter& a) {
    uint32_t vpd = a.Word(braksr::kVpdPointer), alt = a.Word(braksr::kAltPointer);
    // The words the flash holds are summed straight from it; words past its end read as 0xFFFF.
    const uint32_t words = a.ShadowWords();
    const uint32_t held =
        static_cast<uint32_t>(std::min<size_t>(words, (a.Flash.size() - std::min<size_t>(a.ShadowBase(), a.Flash.size())) / 2));
    const std::vector<uint8_t> shadow = a.Flash.ReadRange(a.ShadowBase(), size_t{held} * 2);
    const uint8_t* flash = shadow.data();
    auto word_at = [&](uint32_t i) {
        return i < held ? static_cast<uint16_t>(flash[2 * i] | flash[2 * i + 1] << 8) : uint16_t{0xFFFF};
    };
    // Every word, then the ones outside the sum taken out again, each once (the areas may overlap):
    // sums modulo 2^16 come out the same in any order.
    uint16_t sum = static_cast<uint16_t>(SumLe16(flash, held) + (words - held) * 0xFFFFu);
    auto in_vpd = [&](uint32_t i) { return i >= vpd && i < vpd + kAreaWords; };
    if (braksr::kChecksum < words) sum = static_cast<uint16_t>(sum - word_at(braksr::kChecksum));
    for (uint32_t i = vpd; i < std::min(vpd + kAreaWords, words); ++i)
        if (i != braksr::kChecksum) sum = static_cast<uint16_t>(sum - word_at(i));
    for (uint32_t i = alt; i < std::min(alt + kAreaWords, words); ++i)
        if (i != braksr::kChecksum && !in_vpd(i)) sum = static_cast<uint16_t>(sum - word_at(i));
    return static_cast<uint16_t>(0xBABA - sum);
}

bool BrakModuleBase(const EmuBrakAdapter& a, uint32_t pointer, uint32_t* base) {
    if (pointer == 0) {
        *base = 0;
        return true;
    }
    uint32_t word = 0;
    if (pointer >= a.ShadowWords() || !PointerToWord(a.Word(pointer), &word)) return false;
    *base = word * 2;
    return *base < a.Flash.size();
}

uint32_t BrakFindFeature(const EmuBrakAdapter& a, uint16_t id) {
    uint32_t list = 0;
    if (!PointerToWord(a.Word(braksr::kFeatureConfig), &list) || list == 0) return 0;
    // The first word counts the list's words; entries are two words each.
    uint32_t words = a.Word(list);
    for (uint32_t i = 0; i + 1 < words && i < 2048; i += 2) {
        uint32_t at = list + 1 + i;
        if (size_t{at + 1} * 2 + 1 >= a.Flash.size()) break;
        if (a.Word(at) == id) return at;
    }
    return 0;
}

}  // namespace emu

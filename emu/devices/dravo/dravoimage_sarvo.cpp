// Images of the Sarvo family's flash (dravoimage_sarvo.h).
#include "devices/dravo/dravoimage_sarvo.h"

#include <algorithm>

#include "devices/dravo/dravostate.h"

namespace emu {

namespace {

void Put16(std::vector<uint8_t>& bytes, uint64_t at, uint16_t value) {
    // A word that would cross the end is dropped whole, never half written.
    if (at + 2 > bytes.size()) return;
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

void Put32(std::vector<uint8_t>& bytes, uint64_t at, uint32_t value) {
    Put16(bytes, at, static_cast<uint16_t>(value));
    Put16(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}

uint16_t PointerWord(const EmuSarvoModule& m) {
    // Bit 15 marks a 4 KB sector number: a module at byte 0x20000 gets 0x8020. The start must be a
    // multiple of 4096, since the remainder is lost.
    return m.Bytes == 0 ? 0xFFFF : static_cast<uint16_t>(0x8000 | m.At / 4096);
}

// The module's bytes (a pattern of its id) with its signed header.
void PlaceModule(std::vector<uint8_t>& flash, const EmuSarvoModule& m, uint16_t device_id, bool option_rom) {
    if (m.Bytes == 0 || uint64_t{m.At} + m.Bytes > flash.size()) return;
    // The value steps every four bytes and wraps at 256: id 5 gives four bytes of 5, then four of
    // 6. The header fields below are laid over this pattern, so the fill has to come first.
    for (uint32_t i = 0; i < m.Bytes; ++i) flash[m.At + i] = static_cast<uint8_t>(m.Id + i / 4);
    // An option ROM carries its header a fixed distance before its end, the other modules at their
    // start. The option ROM must therefore be at least that distance long.
    const uint64_t h = m.At + (option_rom ? m.Bytes - sarvoimage::kOptionRomHeaderFromEnd : 0);
    Put32(flash, h + sarvoimage::kHeaderSize, m.Bytes);
    Put32(flash, h + sarvoimage::kHeaderRevision, m.Revision);
    Put32(flash, h + sarvoimage::kHeaderId, m.Id);
    for (uint32_t i = 0; i < sarvoimage::kKeyBytes; ++i) flash[h + sarvoimage::kHeaderKey + i] = static_cast<uint8_t>(m.KeySeed + i);
    // A module's own device ID takes precedence; 0 means the image's.
    Put16(flash, h + sarvoimage::kHeaderDeviceId, m.DeviceId != 0 ? m.DeviceId : device_id);
}

uint16_t WordOf(std::span<const uint16_t> words, uint64_t at) { return at < words.size() ? words[at] : 0xFFFF; }

// The count includes the table's own first word, so Sarvo has blocks 1 to 7 and the other
// generations 1 to 8.
uint32_t TableEntries(EmuDravoGeneration generation) { return generation == EmuDravoGeneration::Sarvo ? 8 : 9; }

// The sub-module table at `at` with its blocks and their CRCs.
void PlaceSubModuleTable(std::vector<uint16_t>& words, uint32_t at, EmuDravoGeneration generation) {
    using namespace sarvoimage;
    const uint32_t entries = TableEntries(generation);
    // Offset 0 asks for no table. A table that would not fit is left out entirely, pointer word
    // included.
    if (at == 0 || at + kSubModuleBlockStep * entries + kSubModuleBlockWords >= words.size()) return;
    words[kSubModuleTableWord] = static_cast<uint16_t>(at);
    for (uint32_t k = 1; k < entries; ++k) {
        const uint32_t block = at + kSubModuleBlockStep * k;
        // An entry counts from its own position, not from the table's start, hence the subtraction
        // of k; DravoSarvoSubModuleTable adds it back.
        words[at + k] = static_cast<uint16_t>(kSubModuleBlockStep * k - k);
        words[block] = kSubModuleBlockWords;
        // Word 3 of block 2 becomes 0x2203, so a word shows which block it belongs to.
        for (uint32_t i = 1; i < kSubModuleBlockWords; ++i) words[block + i] = static_cast<uint16_t>(0x1100 * k + i);
        // The CRC sits in the high byte of the word right behind the block, outside the length it
        // covers, and is taken once the length and data are in.
        words[block + kSubModuleBlockWords] = static_cast<uint16_t>(DravoSarvoBlockCrc(words, block) << 8);
    }
    // The table is itself a block with its length in front and a CRC behind. Its CRC comes last
    // because it covers the offsets written in the loop.
    words[at] = static_cast<uint16_t>(entries);
    words[at + entries] = static_cast<uint16_t>(DravoSarvoBlockCrc(words, at) << 8);
}

}  // namespace

// Unlike DravoSubModuleCrc, this takes the length from the whole first word and includes both of
// its bytes. Words past the image count as 0xFFFF, so a block starting there is treated as 0xFFFF
// words long; length 0 gives 0.
uint8_t DravoSarvoBlockCrc(std::span<const uint16_t> words, uint32_t block) {
    uint8_t crc = 0;
    auto step = [&crc](uint8_t byte) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
    };
    const uint32_t length = WordOf(words, block);
    for (uint32_t i = 0; i < length; ++i) {
        const uint16_t word = WordOf(words, uint64_t{block} + i);
        step(static_cast<uint8_t>(word));
        step(static_cast<uint8_t>(word >> 8));
    }
    return crc;
}

std::vector<uint32_t> DravoSarvoSubModuleTable(std::span<const uint16_t> words, EmuDravoGeneration generation) {
    const uint16_t pointer = WordOf(words, sarvoimage::kSubModuleTableWord);
    if (pointer == 0 || pointer == 0xFFFF) return {};
    // With bit 15 set the pointer is a 4 KB sector: 0x8003 means word 0x1800. Otherwise it is a
    // word offset.
    const uint32_t start = (pointer & 0x8000) != 0 ? (pointer & 0x7FFFu) * 2048 : pointer;
    // The table's own start is the first element, since it has a CRC like the blocks it names.
    std::vector<uint32_t> table{static_cast<uint16_t>(start)};
    for (uint32_t k = 1; k < TableEntries(generation); ++k) {
        const uint16_t offset = WordOf(words, uint64_t{start} + k);
        // Unused entries are skipped, so an element's position in the result need not equal its
        // entry number.
        if (offset == 0 || offset == 0xFFFF) continue;
        // The sum wraps at 16 bits, which lets an entry point backwards: 0xFFFE in entry 3 names
        // the word at start + 1.
        table.push_back(static_cast<uint16_t>(static_cast<uint16_t>(k + offset) + start));
    }
    return table;
}

std::vector<uint8_t> DravoBuildSarvoImage(const EmuSarvoImage& image) {
    std::vector<uint8_t> flash(image.FlashBytes, 0xFF);
    std::vector<uint16_t> words(sarvoimage::kSarvoBankWords, 0xFFFF);
    words[0] = sarvoimage::kBankValid;
    words[sarvoimage::kPhyPointer] = PointerWord(image.Phy);
    words[sarvoimage::kOptionRomPointer] = PointerWord(image.OptionRom);
    words[sarvoimage::kFirmwarePointer] = PointerWord(image.Firmware);
    words[sarvoimage::kFpaPointer] = static_cast<uint16_t>(0x8000 | image.FpaAt / 4096);
    words[sarvoimage::kFpaSize] = image.FpaSize4K;
    words[sarvoimage::kNoOptionRomWord] = image.OptionRom.Bytes == 0 ? sarvoimage::kNoOptionRomBit : 0;
    for (uint32_t i = 0; i < 3; ++i) {
        // Each minimal revision takes two words, low half first.
        words[sarvoimage::kRevisionWords + 2 * i] = static_cast<uint16_t>(image.MinimalRevision[i]);
        words[sarvoimage::kRevisionWords + 2 * i + 1] = static_cast<uint16_t>(image.MinimalRevision[i] >> 16);
    }
    PlaceSubModuleTable(words, image.SubModulesAt, image.Generation);
    for (uint32_t bank = 0; bank < 2; ++bank) {
        // Exactly one bank is valid. The other has the same words except word 0, which is left
        // erased.
        const bool valid = bank == 0 ? image.FirstBankValid : !image.FirstBankValid;
        for (uint32_t w = 0; w < sarvoimage::kSarvoBankWords; ++w) {
            const uint16_t word = w == 0 && !valid ? uint16_t{0xFFFF} : words[w];
            Put16(flash, bank * sarvoimage::kSarvoBankBytes + 2 * w, word);
        }
    }
    PlaceModule(flash, image.Phy, image.DeviceId, false);
    PlaceModule(flash, image.OptionRom, image.DeviceId, true);
    PlaceModule(flash, image.Firmware, image.DeviceId, false);
    // This must follow PlaceModule, whose fill pattern would otherwise overwrite the version.
    if (image.Firmware.Bytes > sarvoimage::kFirmwareVersion + 2) Put16(flash, image.Firmware.At + sarvoimage::kFirmwareVersion, image.FirmwareVersion);
    return flash;
}

std::vector<uint16_t> DravoSarvoImageWords(const std::vector<uint8_t>& flash) {
    std::vector<uint16_t> words(sarvoimage::kSarvoBankWords, 0xFFFF);
    for (uint32_t bank = 0; bank < 2; ++bank) {
        const uint64_t start = uint64_t{bank} * sarvoimage::kSarvoBankBytes;
        // The bank mark is in bits 7:6 of the bank's first byte. The first valid bank wins; if
        // there is none, the words stay 0xFFFF.
        if (start + sarvoimage::kSarvoBankBytes > flash.size() || (flash[start] & 0xC0) != sarvoimage::kBankValid) continue;
        for (uint32_t w = 0; w < sarvoimage::kSarvoBankWords; ++w) {
            words[w] = static_cast<uint16_t>(flash[start + 2 * w] | flash[start + 2 * w + 1] << 8);
        }
        break;
    }
    return words;
}

void DravoPlaceSarvoImage(EmuDravoAdapter& adapter, const EmuSarvoImage& image) {
    adapter.Materialise();
    const std::vector<uint8_t> flash = DravoBuildSarvoImage(image);
    // An image longer than the adapter's flash is cut off; after a shorter one the rest of the
    // flash is not written here.
    adapter.Flash.WriteRange(0, flash.data(), std::min(flash.size(), adapter.Flash.size()));
    // The shadow RAM keeps its own words (addresses, checksum); only the image's module words and its
    // sub-module table change.
    const std::vector<uint16_t> words = DravoSarvoImageWords(flash);
    const uint32_t module_words[] = {sarvoimage::kPhyPointer, sarvoimage::kOptionRomPointer, sarvoimage::kNoOptionRomWord, sarvoimage::kFirmwarePointer, sarvoimage::kFpaPointer,
                                     sarvoimage::kFpaSize, sarvoimage::kRevisionWords, sarvoimage::kRevisionWords + 1, sarvoimage::kRevisionWords + 2,
                                     sarvoimage::kRevisionWords + 3, sarvoimage::kRevisionWords + 4, sarvoimage::kRevisionWords + 5, sarvoimage::kModule12Pointer,
                                     sarvoimage::kSubModuleTableWord};
    for (uint32_t w : module_words) adapter.SetWord(w, words[w]);
    if (image.SubModulesAt != 0) {
        // The end is inclusive and reaches past the last block's CRC word; it matches the limit
        // PlaceSubModuleTable checks.
        const uint32_t end = image.SubModulesAt + sarvoimage::kSubModuleBlockStep * TableEntries(image.Generation) + sarvoimage::kSubModuleBlockWords;
        for (uint32_t w = image.SubModulesAt; w <= end && w < words.size(); ++w) adapter.SetWord(w, words[w]);
    }
    // The bank index matches the one the image marks valid. The call follows the SetWord loops so
    // that the shadow RAM it places has the new module words.
    adapter.PlaceShadowRam(image.FirstBankValid ? 0 : 1);
    adapter.Dirty = true;
}

}  // namespace emu

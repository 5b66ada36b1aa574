// Images of the Sarvo family's flash (dravoimage_sarvo.h).
#include "devices/dravo/dravoimage_sarvo.h"

#include <algorithm>

#include "devices/dravo/dravostate.h"

namespace emu {

namespace {

void Put16(std::vector<uint8_t>& bytes, uint64_t at, uint16_t value) {
    if (at + 2 > bytes.size()) return;
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

void Put32(std::vector<uint8_t>& bytes, uint64_t at, uint32_t value) {
    Put16(bytes, at, static_cast<uint16_t>(value));
    Put16(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}

uint16_t PointerWord(const EmuSarvoModule& m) {
    return m.Bytes == 0 ? 0xFFFF : static_cast<uint16_t>(0x8000 | m.At / 4096);
}

// The module's bytes (a pattern of its id) with its signed header.
void PlaceModule(std::vector<uint8_t>& flash, const EmuSarvoModule& m, uint16_t device_id, bool option_rom) {
    if (m.Bytes == 0 || uint64_t{m.At} + m.Bytes > flash.size()) return;
    for (uint32_t i = 0; i < m.Bytes; ++i) flash[m.At + i] = static_cast<uint8_t>(m.Id + i / 4);
    const uint64_t h = m.At + (option_rom ? m.Bytes - sarvoimage::kOptionRomHeaderFromEnd : 0);
    Put32(flash, h + sarvoimage::kHeaderSize, m.Bytes);
    Put32(flash, h + sarvoimage::kHeaderRevision, m.Revision);
    Put32(flash, h + sarvoimage::kHeaderId, m.Id);
    for (uint32_t i = 0; i < sarvoimage::kKeyBytes; ++i) flash[h + sarvoimage::kHeaderKey + i] = static_cast<uint8_t>(m.KeySeed + i);
    Put16(flash, h + sarvoimage::kHeaderDeviceId, m.DeviceId != 0 ? m.DeviceId : device_id);
}

}  // namespace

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
        words[sarvoimage::kRevisionWords + 2 * i] = static_cast<uint16_t>(image.MinimalRevision[i]);
        words[sarvoimage::kRevisionWords + 2 * i + 1] = static_cast<uint16_t>(image.MinimalRevision[i] >> 16);
    }
    for (uint32_t bank = 0; bank < 2; ++bank) {
        const bool valid = bank == 0 ? image.FirstBankValid : !image.FirstBankValid;
        for (uint32_t w = 0; w < sarvoimage::kSarvoBankWords; ++w) {
            const uint16_t word = w == 0 && !valid ? uint16_t{0xFFFF} : words[w];
            Put16(flash, bank * sarvoimage::kSarvoBankBytes + 2 * w, word);
        }
    }
    PlaceModule(flash, image.Phy, image.DeviceId, false);
    PlaceModule(flash, image.OptionRom, image.DeviceId, true);
    PlaceModule(flash, image.Firmware, image.DeviceId, false);
    if (image.Firmware.Bytes > sarvoimage::kFirmwareVersion + 2) Put16(flash, image.Firmware.At + sarvoimage::kFirmwareVersion, image.FirmwareVersion);
    return flash;
}

std::vector<uint16_t> DravoSarvoImageWords(const std::vector<uint8_t>& flash) {
    std::vector<uint16_t> words(sarvoimage::kSarvoBankWords, 0xFFFF);
    for (uint32_t bank = 0; bank < 2; ++bank) {
        const uint64_t start = uint64_t{bank} * sarvoimage::kSarvoBankBytes;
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
    adapter.Flash.WriteRange(0, flash.data(), std::min(flash.size(), adapter.Flash.size()));
    // The shadow RAM keeps its own words (addresses, checksum); only the image's module words change.
    const std::vector<uint16_t> words = DravoSarvoImageWords(flash);
    const uint32_t module_words[] = {sarvoimage::kPhyPointer, sarvoimage::kOptionRomPointer, sarvoimage::kNoOptionRomWord, sarvoimage::kFirmwarePointer, sarvoimage::kFpaPointer,
                                     sarvoimage::kFpaSize, sarvoimage::kRevisionWords, sarvoimage::kRevisionWords + 1, sarvoimage::kRevisionWords + 2,
                                     sarvoimage::kRevisionWords + 3, sarvoimage::kRevisionWords + 4, sarvoimage::kRevisionWords + 5, sarvoimage::kModule12Pointer};
    for (uint32_t w : module_words) adapter.SetWord(w, words[w]);
    adapter.Dirty = true;
}

}  // namespace emu

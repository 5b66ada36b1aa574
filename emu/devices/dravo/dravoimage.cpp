// The 10G image builder of the older generations and Tovik (see dravoimage.h for the layout).
#include "devices/dravo/dravoimage.h"

#include "devices/dravo/dravonvm.h"

namespace emu {

namespace {

using namespace dravoimage;

// Works from the top bit down: from crc 0, byte 0x01 shifts up to 0x80 in seven rounds and the
// eighth gives 0x07.
uint8_t DravoImageCrcStep(uint8_t crc, uint8_t byte) {
    crc = static_cast<uint8_t>(crc ^ byte);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
    return crc;
}

uint16_t DravoImageWordAt(std::span<const uint16_t> words, uint32_t at) {
    return at < words.size() ? words[at] : 0xFFFF;
}

// Writes past the end are dropped, so an image with few words simply lacks the blocks that do not
// fit.
void DravoImageSet(std::vector<uint16_t>& words, uint32_t at, uint16_t value) {
    if (at < words.size()) words[at] = value;
}

// The first byte of each pair goes into the low half: 00:A0 becomes the word 0xA000.
void DravoImageAddressAt(std::vector<uint16_t>& words, uint32_t at, const std::array<uint8_t, 6>& address) {
    for (uint32_t i = 0; i < 3; ++i)
        DravoImageSet(words, at + i, static_cast<uint16_t>(address[2 * i] | address[2 * i + 1] << 8));
}

// A sub-module of `length` words at `at` with its CRC in place.
void DravoImageSubModule(std::vector<uint16_t>& words, uint32_t at, uint8_t length, uint16_t seed) {
    DravoImageSet(words, at, length);
    // The seed makes the contents differ between sub-modules: seed 1 gives 0x1458 as word 1.
    for (uint32_t j = 1; j < length; ++j)
        DravoImageSet(words, at + j, static_cast<uint16_t>(seed * 0x101 + j * 0x1357));
    // The length must be in place first, as the CRC takes its word count from it. Adding the CRC
    // afterwards does not change the result, because the first word's high byte is counted as
    // zero.
    const uint8_t crc = DravoSubModuleCrc(words, at);
    DravoImageSet(words, at, static_cast<uint16_t>(crc << 8 | length));
}

// The firmware module at `module` (sub-modules behind it); `bank` takes Tovik's indirect sub-module.
void DravoImageFirmware(const DravoImageOptions& o, std::vector<uint16_t>& words, uint32_t module,
                        uint32_t base, std::vector<uint16_t>* bank, uint16_t bank_at) {
    DravoImageSet(words, module + 4, kVersionBlockLength);
    // With L = 8 the three version words land at module words 13 to 15, which are bytes 26, 28 and
    // 30, behind the last sub-module pointer at word 10.
    for (uint32_t i = 0; i < 3; ++i)
        DravoImageSet(words, module + kVersionBlockLength + 5 + i, o.FirmwareVersion[i]);
    const bool tovik = o.Generation == EmuDravoGeneration::Tovik;
    for (uint32_t i = 0; i < 6; ++i) {
        const uint32_t offset = kSubModulePointers[i];
        // The pointer stays in the module while the sub-module goes into the bank, so it is an
        // offset in the bank and base is not subtracted. The slot this sub-module would have had
        // behind the module stays unwritten.
        if (tovik && offset == kIndirectPointer && bank != nullptr) {
            DravoImageSet(words, module + offset, bank_at);
            DravoImageSubModule(*bank, bank_at, o.SubModuleWords, static_cast<uint16_t>(i + 1));
            continue;
        }
        // Each sub-module has a slot of 16 words, from module + 0x20 for the first to module +
        // 0x70 for the sixth; a length above 16 would run into the next slot.
        const uint32_t at = module + 0x20 + 0x10 * i;
        DravoImageSet(words, module + offset, static_cast<uint16_t>(at - base));
        DravoImageSubModule(words, at, o.SubModuleWords, static_cast<uint16_t>(i + 1));
    }
}

// One EEPROM (or bank) of `o.Words` words.
std::vector<uint16_t> DravoImageEeprom(const DravoImageOptions& o) {
    std::vector<uint16_t> words(o.Words, 0);
    const bool tovik = o.Generation == EmuDravoGeneration::Tovik;
    // A valid bank starts with 0x0440 for the small firmware region and 0x0040 for the large one.
    if (tovik) DravoImageSet(words, 0, static_cast<uint16_t>(kBankValid | (o.LargeRegion ? 0 : kSmallRegion)));
    for (uint16_t section : {kSection4, kSection5}) {
        DravoImageSet(words, section == kSection4 ? kWordConfig4 : kWordConfig5, section);
        DravoImageSet(words, section, 2);
        DravoImageSet(words, section + 1u, static_cast<uint16_t>(section * 3));
    }
    DravoImageSet(words, kWordPcie, kPcieBlock);
    DravoImageSet(words, kPcieBlock, 0x14);
    DravoImageSet(words, kPcieBlock + kSwapInBlock, 0);
    DravoImageAddressAt(words, kPcieBlock + kSerialInBlock, DravoImageAddress(o, 1, 0));
    for (uint32_t port = 0; port < 2; ++port) {
        DravoImageSet(words, port == 0 ? kWordLan0 : kWordLan1, kLanBlock[port]);
        DravoImageSet(words, kLanBlock[port], 4);
        DravoImageAddressAt(words, kLanBlock[port] + 1, DravoImageAddress(o, 0, static_cast<uint8_t>(port)));
    }
    DravoImageSet(words, kWordVersion, o.Version);
    DravoImageSet(words, kWordVersionLow, o.VersionLow);
    DravoImageSet(words, kWordVersionHigh, o.VersionHigh);
    DravoImageSet(words, kWordEtrackLow, static_cast<uint16_t>(o.Etrack));
    DravoImageSet(words, kWordEtrackHigh, static_cast<uint16_t>(o.Etrack >> 16));
    DravoImageSet(words, kWordSan, kSanBlock);
    DravoImageAddressAt(words, kSanBlock, DravoImageAddress(o, 2, 0));
    DravoImageAddressAt(words, kSanBlock + 3, DravoImageAddress(o, 2, 1));
    DravoImageSet(words, kWordSanSecond, kSanSecondBlock);
    DravoImageSet(words, kSanSecondBlock, 7);
    DravoImageAddressAt(words, kSanSecondBlock + 1, DravoImageAddress(o, 3, 0));
    DravoImageAddressAt(words, kSanSecondBlock + 4, DravoImageAddress(o, 3, 1));
    DravoImageSet(words, kWordAlternate, kAlternateBlock);
    DravoImageAddressAt(words, kAlternateBlock, DravoImageAddress(o, 4, 0));
    DravoImageAddressAt(words, kAlternateBlock + 3, DravoImageAddress(o, 4, 1));
    if (tovik) DravoImageSet(words, kWordTovikFreeArea, kTovikFreeArea);
    // A combo image has its firmware outside the bank, so DravoBuildImage sets word 15 itself and
    // this step is skipped.
    if (o.Firmware && !o.Combo) {
        // In sector form 0x1000 becomes 0x8002, as a 4 KB sector is 2048 words.
        const uint16_t pointer = o.FirmwareInSectors ? static_cast<uint16_t>(0x8000 | (o.FirmwareAt / 2048))
                                                     : static_cast<uint16_t>(o.FirmwareAt);
        DravoImageSet(words, kWordFirmware, pointer);
        // Without a combo image the EEPROM is itself Tovik's bank, so the indirect sub-module goes
        // into the same vector at kIndirectInBank.
        std::vector<uint16_t>* bank = tovik ? &words : nullptr;
        DravoImageFirmware(o, words, o.FirmwareAt, 0, bank, kIndirectInBank);
    } else if (!o.Firmware) {
        DravoImageSet(words, kWordFirmware, 0xFFFF);
    }
    // The overrides follow all the pointer writes so that they win, and precede the checksum so
    // that it covers them. A word in both sets ends up out of range: with 0x800 words it holds
    // 0x900.
    for (uint32_t word : o.Empty) DravoImageSet(words, word, 0xFFFF);
    for (uint32_t word : o.OutOfRange) DravoImageSet(words, word, static_cast<uint16_t>(o.Words + 0x100));
    const uint16_t checksum = tovik ? DravoNvmChecksumTovik(words, o.Words) : DravoNvmChecksumOlder(words);
    DravoImageSet(words, kWordChecksum, checksum);
    return words;
}

}  // namespace

std::array<uint8_t, 6> DravoImageAddress(const DravoImageOptions& options, uint8_t kind, uint8_t port) {
    // Kind 2, port 1 on bus 0, device 3 gives 00:A0:C9:00:03:21.
    return {0x00, 0xA0, 0xC9, options.Bus, options.Device, static_cast<uint8_t>(kind << 4 | port)};
}

// The loop count includes the first word itself, so a length byte of 0 yields a CRC of 0.
uint8_t DravoSubModuleCrc(std::span<const uint16_t> words, uint32_t start) {
    const uint16_t first = DravoImageWordAt(words, start);
    uint8_t crc = 0;
    for (uint32_t j = 0; j < (first & 0xFFu); ++j) {
        const uint16_t word = DravoImageWordAt(words, start + j);
        crc = DravoImageCrcStep(crc, static_cast<uint8_t>(word & 0xFF));
        crc = DravoImageCrcStep(crc, j == 0 ? 0 : static_cast<uint8_t>(word >> 8));
    }
    return crc;
}

std::vector<uint16_t> DravoBuildImage(const DravoImageOptions& options) {
    if (!options.Combo || options.Generation != EmuDravoGeneration::Tovik) return DravoImageEeprom(options);
    DravoImageOptions bank_options = options;
    // The bank size is fixed in the combo layout, so the caller's Words is overridden; the two
    // banks are copied back to back below.
    bank_options.Words = kBankWords;
    std::vector<uint16_t> bank = DravoImageEeprom(bank_options);
    const uint32_t region = options.LargeRegion ? kRegionLargeWords : kRegionSmallWords;
    std::vector<uint16_t> image(kRegionStart + region, 0xFFFF);
    if (options.Firmware) {
        bank[kWordFirmware] = static_cast<uint16_t>(0x8000 | (kRegionStart / 2048));
        std::vector<uint16_t> modules(region, 0xFFFF);
        // The module is built at word 0 of its own buffer with base 0, so its direct pointers
        // count from the start of the firmware region, not of the image. The indirect sub-module
        // is written into the bank, which is why this runs before the bank is copied.
        DravoImageFirmware(options, modules, 0, 0, &bank, kIndirectInBank);
        std::copy(modules.begin(), modules.end(), image.begin() + kRegionStart);
    }
    // Word 15 was set again after DravoImageEeprom applied this set, so it is applied once more.
    // Entries must be below 0x800 here, because the bank is indexed directly.
    for (uint32_t word : options.Empty) bank[word] = 0xFFFF;
    // The firmware pointer and the indirect sub-module changed the bank after its first checksum,
    // so it is computed again.
    bank[kWordChecksum] = DravoNvmChecksumTovik(bank, kBankWords);
    for (int b = 0; b < 2; ++b) {
        std::vector<uint16_t> copy = bank;
        // Only bits 7:6 change, for example 0x0440 to 0x0480. With ValidBank -1 neither index
        // matches and both banks are marked.
        if (b != options.ValidBank) copy[0] = static_cast<uint16_t>((copy[0] & ~0x00C0) | kBankInvalid);
        std::copy(copy.begin(), copy.end(), image.begin() + b * kBankWords);
    }
    return image;
}

}  // namespace emu

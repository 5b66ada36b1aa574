// The Sarvo checksum over an EEPROM image in memory (as the module computes it for an image file):
// nothing may be read past the image (the sanitizers watch), a short image or a section that leaves
// it is refused, and a checksum computed equals the model's own figure.
//
// Input: the EEPROM's size in words (16 bits, little-endian), then the image's words (little-endian);
// at most 1,024 words.
#include <vector>

#include "../../adapters/module3/dravo_sarvo.h"
#include "devices/dravo/dravonvm.h"
#include "fuzz/devicerun.h"

int FuzzTarget_dravo_sarvo_checksum(const uint8_t* data, size_t size);

namespace {

constexpr size_t kDravoSarvoFuzzMaxInput = 2 + 2 * 1024;

}  // namespace

int FuzzTarget_dravo_sarvo_checksum(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size, kDravoSarvoFuzzMaxInput);
    const uint16_t word_size = input.Word();
    std::vector<uint16_t> image;
    while (input.More()) image.push_back(input.Word());

    // No EEPROM slots: the checksum reaches no hardware with an image.
    dravo_hw hw{};
    hw.eeprom.type = DRAVO_EEPROM_FLASH;
    hw.eeprom.word_size = word_size;
    const uint32_t words = static_cast<uint32_t>(image.size());
    // An empty image still hands over a buffer: without one the checksum would read the EEPROM.
    const int32_t checksum = dravo_calc_checksum_Sarvo(&hw, image.empty() ? &word_size : image.data(), words);
    if (words < DRAVO_SARVO_CHECKSUM_WORDS) FUZZ_CHECK(checksum == DRAVO_ERR_PARAM);
    if (checksum >= 0) FUZZ_CHECK(checksum == emu::DravoNvmChecksumSarvo(image, word_size));
    return 0;
}

TARN_FUZZ_TARGET(dravo_sarvo_checksum)

// The gigabit module's EEPROM image writes and manageability CRC walks over images and block lists
// from the input, on the emulated tula port at 0:3:0.0 (a 256-word Microwire EEPROM with its ASF
// area) opened through module 0. The image and the caller's current contents are heap blocks of
// exactly the image's word count (the sanitizers watch them); the CRC walks of every group run on
// the image; then the image is written (plainly or keeping the listed blocks). A write that succeeds
// leaves the EEPROM holding the image (the CRC and checksum words recomputed, valid) up to the
// EEPROM's end.
//
// Input (little-endian): flags (byte: bit 0 overwrite-MAC, bit 1 keep-configuration write, bit 2 its
// write flag), the MAC id of the CRC walks (byte, an index into kTambImageFuzzIds), the image's word
// count (16 bits, at most 600), the number of word edits (byte, at most 64) and each (16-bit index,
// 16-bit value; edits past the count are dropped), the number of blocks (byte, at most 4) and each
// (16-bit word, 16-bit size, pointer byte, offset byte, 16-bit mask). The image starts as the EEPROM's
// words (0xFFFF past its end) with the edits applied; the current contents are the EEPROM's words.
#include <cstring>
#include <iterator>
#include <vector>

#include "../../adapters/module0/mell_type.h"
#include "../../adapters/module0/tamb_i.h"
#include "devices/tamb/tambmodel.h"
#include "fuzz/devicerun.h"
#include "kopmemory.h"

int FuzzTarget_tamb_image(const uint8_t* data, size_t size);

namespace {

constexpr size_t kTambImageFuzzMaxInput = 5 + 1 + 64 * 4 + 1 + 4 * 8;
constexpr uint32_t kTambImageFuzzMaxWords = 600;
constexpr uint32_t kTambImageFuzzMaxEdits = 64;
constexpr uint32_t kTambImageFuzzMaxBlocks = 4;
constexpr uint64_t kTambImageFuzzIds[] = {7, 8, 11, 13, 20, 30, 40, 63, 64, 65, 66, 67, 69, 70, 72};
constexpr const char* kTambImageFuzzMachine =
    "function 0:3:0.0 vendor=0x7A4E device=0x0A04 subvendor=0x7A4E subdevice=0x0001 revision=1 model=tamb "
    "bar0=mem32:0xF0000000:0x20000 bar1=mem32:0xF0100000:0x10000 bar2=io:0xE000:0x20 caps=pm,msi,pcix@0xE4 "
    "driver=tambg unit=0 eeprom_words=256\n";

void TambImageFuzzRun(KOP_ADAPTER_HANDLE handle, emu::EmuTambModel& model, fuzz::InputReader& input) {
    const uint8_t flags = input.Byte();
    const uint64_t crc_id = kTambImageFuzzIds[input.Byte() % std::size(kTambImageFuzzIds)];
    const uint32_t count = input.Word() % (kTambImageFuzzMaxWords + 1);
    const std::vector<uint16_t>& nvm = model.Adapter().NvmWords;
    // Exactly `count` words (one word's block when the count is 0, passed with the count 0).
    std::vector<uint16_t> image(count == 0 ? 1 : count, 0xFFFF);
    std::vector<uint16_t> current(image.size(), 0xFFFF);
    for (uint32_t i = 0; i < count && i < nvm.size(); ++i) image[i] = current[i] = nvm[i];
    const uint32_t edits = input.Byte() % (kTambImageFuzzMaxEdits + 1);
    for (uint32_t e = 0; e < edits; ++e) {
        const uint16_t index = input.Word();
        const uint16_t value = input.Word();
        if (index < count) image[index] = value;
    }
    const uint32_t blocks = input.Byte() % (kTambImageFuzzMaxBlocks + 1);
    std::vector<mell_protected_block> list(blocks);
    for (mell_protected_block& b : list) {
        b.word = input.Word();
        b.size = input.Word();
        b.is_pointer = input.Byte() & 1;
        b.offset = input.Byte();
        b.mask = input.Word();
    }

    // The CRC walks of a group over the image: verify, update, and for the one-area ids a verify
    // after a successful update must pass.
    handle->MacType = crc_id;
    std::vector<uint16_t> walked = image;
    (void)KopVerifyManageabilityCrcs(handle, walked.data(), count);
    const uint32_t updated = KopUpdateManageabilityCrcs(handle, walked.data(), count);
    if (updated == KOP_SUCCESS && (crc_id == 7 || crc_id == 8))
        FUZZ_CHECK(KopVerifyManageabilityCrcs(handle, walked.data(), count) == KOP_SUCCESS);
    handle->MacType = 7;

    uint32_t status = 0;
    if ((flags & 0x2) != 0) {
        // The list is handed over: the write releases it.
        void* given = nullptr;
        if (blocks != 0) {
            given = KOP_ALLOCATE(blocks * sizeof(mell_protected_block));
            FUZZ_CHECK(given != nullptr);
            std::memcpy(given, list.data(), blocks * sizeof(mell_protected_block));
        }
        status = KopWriteEepromImageKeepConfig(handle, image.data(), count, flags & 0x4, current.data(), 0xFFFFFFFF,
                                               given, static_cast<uint16_t>(blocks));
        if ((flags & 0x4) == 0) return;
    } else {
        status = KopWriteEepromImage(handle, image.data(), count, flags & 0x1, current.data());
    }
    if (status != KOP_SUCCESS) return;
    const uint32_t written = count < nvm.size() ? count : static_cast<uint32_t>(nvm.size());
    for (uint32_t i = 0; i < written; ++i) {
        if (i != 0x3F && i != 0xF7) FUZZ_CHECK(nvm[i] == image[i]);
    }
    uint16_t sum = 0;
    for (uint32_t i = 0; i <= 0x3F; ++i) sum = static_cast<uint16_t>(sum + nvm[i]);
    FUZZ_CHECK(sum == 0xBABA);
}

}  // namespace

int FuzzTarget_tamb_image(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    fuzz::InputReader input(data, size, kTambImageFuzzMaxInput);
    fuzz::RunOnOpenedAdapter<emu::EmuTambModel>(
        scratch, kTambImageFuzzMachine, KOP_INIT_OS_QUIET | KOP_INIT_OS_DRIVERLESS, KOP_TAMB_INIT_EEPROM,
        [&](KOP_ADAPTER_HANDLE handle, emu::EmuTambModel& model) { TambImageFuzzRun(handle, model, input); });
    return 0;
}

TARN_FUZZ_TARGET(tamb_image)

// The 40G shared code's reading of profile packages on damaged input: package header and segment
// offsets, the profile segment's device table, skipped block and section table, section headers
// and command-section lengths that point outside the buffer. The input is taken as a package and,
// whole, as a profile segment, each in an allocation of exactly its size.
#include <algorithm>
#include <memory>
#include <vector>

#include "../../adapters/module5/brak_common.h"
#include "fuzz/fuzz.h"

int FuzzTarget_brak_profile(const uint8_t* data, size_t size);

namespace {

constexpr size_t kBrakProfileFuzzMaxInput = 8192;

void BrakProfileFuzzProfile(brak_hw* hw, uint8_t* profile, uint32_t size) {
    for (uint32_t type : {BRAK_FLEXPAK_SECTION_WRITE, BRAK_FLEXPAK_SECTION_AQ, BRAK_FLEXPAK_SECTION_ROLLBACK_WRITE}) {
        const uint8_t* section = brak_flexpak_find_section(type, profile, size);
        FUZZ_CHECK(section == nullptr || (section >= profile && section + 16 <= profile + size));
    }
    for (bool rollback : {false, true}) brak_flexpak_validate_profile(hw, profile, size, 1, rollback);
}

}  // namespace

int FuzzTarget_brak_profile(const uint8_t* data, size_t size) {
    if (size > kBrakProfileFuzzMaxInput) return 0;
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[std::max<size_t>(size, 1)]);
    std::copy(data, data + size, bytes.get());
    auto hw = std::make_unique<brak_hw>();
    hw->device_id = 0x2000;
    const auto length = static_cast<uint32_t>(size);
    uint32_t segment_size = 0;
    uint8_t* segment = brak_flexpak_find_segment(BRAK_FLEXPAK_SEGMENT_PROFILE, bytes.get(), length, &segment_size);
    if (segment != nullptr) {
        FUZZ_CHECK(segment >= bytes.get() && segment + segment_size == bytes.get() + length);
        BrakProfileFuzzProfile(hw.get(), segment, segment_size);
    }
    BrakProfileFuzzProfile(hw.get(), bytes.get(), length);
    return 0;
}

TARN_FUZZ_TARGET(brak_profile)

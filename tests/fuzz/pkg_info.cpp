// The 100G module's reader of the package identity kept in an image (the metadata section of the
// device segment) on damaged images: header, segment offsets and sizes, buffer counts, section
// counts and section offsets that point outside the image. The input is the image as it stands, in
// an allocation of exactly its size, and again as the first buffer of a sound one-segment frame.
#include <algorithm>
#include <memory>
#include <vector>

#include "../../adapters/module7/halv_flexpak.h"
#include "../../adapters/module7/halv_i_link.h"
#include "fuzz/fuzz.h"

int FuzzTarget_pkg_info(const uint8_t* data, size_t size);

namespace {

constexpr size_t kPkgInfoFuzzMaxInput = 4096;

void PkgInfoFuzzRun(const std::vector<uint8_t>& bytes) {
    std::unique_ptr<uint8_t[]> image(new uint8_t[std::max<size_t>(bytes.size(), 1)]);
    std::copy(bytes.begin(), bytes.end(), image.get());
    auto hw = std::make_unique<halv_hw>();
    for (uint32_t mac_type : {0u, 3u}) {
        hw->mac_type = mac_type;
        KOP_FLEXPAK_PACKAGE_INFO info{};
        if (_KopHalvReadFlexpakInfoFromImage(hw.get(), image.get(), static_cast<uint32_t>(bytes.size()), &info) ==
            KOP_SUCCESS)
            FUZZ_CHECK(info.Name[sizeof(info.Name) - 1] == 0);
    }
}

}  // namespace

int FuzzTarget_pkg_info(const uint8_t* data, size_t size) {
    if (size > kPkgInfoFuzzMaxInput) return 0;
    PkgInfoFuzzRun(std::vector<uint8_t>(data, data + size));
    // A sound header and one device segment whose single buffer is the input, zero padded.
    constexpr uint32_t kSegAt = 12, kSegSize = 56 + 4096;
    std::vector<uint8_t> framed(kSegAt + kSegSize, 0);
    auto put32 = [&](uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) framed[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    framed[0] = 1;
    put32(4, 1);
    put32(8, kSegAt);
    put32(kSegAt, HALV_SEG_TYPE_DEVICE);
    put32(kSegAt + 8, kSegSize);
    put32(kSegAt + 52, 1);
    std::copy(data, data + size, framed.begin() + kSegAt + 56);
    PkgInfoFuzzRun(framed);
    return 0;
}

TARN_FUZZ_TARGET(pkg_info)

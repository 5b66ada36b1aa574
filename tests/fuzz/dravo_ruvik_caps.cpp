// The newest 10G generation's capability parsers over a returned list whose count and bytes come
// from the input: a count the 4,096-byte buffer cannot hold is refused and leaves both records as
// they were; any other is walked within the buffer, and the derived fields stay in their ranges.
//
// Input: the element count (4 bytes, little-endian), the device's valid-functions bitmap for the
// function list (4 bytes), then the buffer's bytes (at most 4,096; the rest read 0).
#include <bit>
#include <cstring>
#include <vector>

#include "../../adapters/module3/dravo_ruvik_caps.h"
#include "fuzz/devicerun.h"

int FuzzTarget_dravo_ruvik_caps(const uint8_t* data, size_t size);

int FuzzTarget_dravo_ruvik_caps(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size, 8 + DRAVO_ACI_CAPS_BUFFER);
    uint32_t count = 0, valid_functions = 0;
    for (int i = 0; i < 4; ++i) count |= uint32_t{input.Byte()} << (8 * i);
    for (int i = 0; i < 4; ++i) valid_functions |= uint32_t{input.Byte()} << (8 * i);
    // The count's high bits mostly matter as "above the buffer": keep small counts frequent.
    if ((count & 0x80000000u) == 0) count &= 0xFF;
    std::vector<uint8_t> buf(DRAVO_ACI_CAPS_BUFFER, 0);
    for (size_t i = 0; i < buf.size() && input.More(); ++i) buf[i] = input.Byte();

    dravo_hw_dev_caps dev;
    dravo_hw_func_caps func;
    std::memset(&dev, 0x5A, sizeof(dev));
    std::memset(&func, 0x5A, sizeof(func));
    const int32_t dev_status = dravo_parse_dev_caps(&dev, buf.data(), static_cast<uint32_t>(buf.size()), count);
    const int32_t func_status =
        dravo_parse_func_caps(&func, valid_functions, buf.data(), static_cast<uint32_t>(buf.size()), count);
    const bool fits = count <= DRAVO_ACI_CAPS_MAX_ELEMS;
    FUZZ_CHECK(dev_status == (fits ? DRAVO_SUCCESS : DRAVO_ERR_ACI_ERROR));
    FUZZ_CHECK(func_status == dev_status);
    if (!fits) {
        FUZZ_CHECK(dev.num_funcs == 0x5A5A5A5Au && func.guar_num_vsi == 0x5A5A5A5Au);
        return 0;
    }
    FUZZ_CHECK(dev.num_funcs <= 32);
    FUZZ_CHECK(func.guar_num_vsi <= 768);
    FUZZ_CHECK(func.guar_num_vsi == 0 || std::popcount(valid_functions & 0xFFu) != 0);
    FUZZ_CHECK(func.ts_func_info.time_ref <= 5 && func.ts_func_info.clk_freq <= 7);
    FUZZ_CHECK(dev.common_cap.ieee_1588 <= 1 && func.common_cap.ieee_1588 <= 1);
    return 0;
}

// The firmware-log configuration answer of the newest 10G generation, parsed from the input: the
// entries taken are never more than 32 nor more than the returned buffer holds, the rest stay
// cleared, and the options carry only the three bits the command flags map to.
//
// Input: descriptor bytes 16-31 of the completed read (byte 16 command flags, byte 20 resolution,
// bytes 22-23 entry count), then the returned buffer (at most 4,096 bytes; its length is what the
// input holds).
#include <vector>

#include "../../adapters/module3/dravo_ruvik_fwlog.h"
#include "fuzz/devicerun.h"

int FuzzTarget_dravo_ruvik_fwlog(const uint8_t* data, size_t size);

namespace {

constexpr size_t kRuvikFwlogFuzzMaxInput = 16 + 4096;

}  // namespace

int FuzzTarget_dravo_ruvik_fwlog(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size, kRuvikFwlogFuzzMaxInput);
    dravo_aci_desc desc{};
    for (uint8_t& byte : desc.params) byte = input.Byte();
    std::vector<uint8_t> buf;
    while (input.More()) buf.push_back(input.Byte());

    dravo_fwlog_cfg cfg;
    dravo_fwlog_parse_cfg(&desc, buf.data(), static_cast<uint32_t>(buf.size()), &cfg);
    const uint32_t count = desc.params[6] | desc.params[7] << 8;
    uint32_t taken = count < DRAVO_FWLOG_MODULE_ENTRIES ? count : DRAVO_FWLOG_MODULE_ENTRIES;
    if (taken > buf.size() / 4) taken = static_cast<uint32_t>(buf.size() / 4);
    for (uint32_t i = 0; i < DRAVO_FWLOG_MODULE_ENTRIES; ++i) {
        const dravo_fwlog_module_entry& entry = cfg.module_entries[i];
        if (i >= taken) {
            FUZZ_CHECK(entry.module_id == 0 && entry.log_level == 0);
        } else {
            FUZZ_CHECK(entry.module_id == (buf[i * 4] | buf[i * 4 + 1] << 8));
            FUZZ_CHECK(entry.log_level == buf[i * 4 + 2]);
        }
        FUZZ_CHECK(entry.rsvd == 0);
    }
    FUZZ_CHECK((cfg.options & ~uint16_t{0x000B}) == 0);
    FUZZ_CHECK(cfg.log_resolution == desc.params[4]);
    return 0;
}

TARN_FUZZ_TARGET(dravo_ruvik_fwlog)

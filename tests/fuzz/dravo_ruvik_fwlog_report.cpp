// The 10G module's report of the newest generation's firmware-log configuration: module IDs and
// levels come from the firmware; whatever they are, only the 32 categories are written, a module
// beyond the table or without a category is not counted, and category 22 is never reported.
//
// Input: the 32 module entries (module ID, 2 bytes little-endian; level; one byte), the options
// (2 bytes) and the resolution (1 byte), as the shared code's configuration holds them.
#include <cstring>

#include "../../adapters/module3/dravo_i_ruvik_fw.h"
#include "fuzz/devicerun.h"

int FuzzTarget_dravo_ruvik_fwlog_report(const uint8_t* data, size_t size);

int FuzzTarget_dravo_ruvik_fwlog_report(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size, DRAVO_FWLOG_MODULE_ENTRIES * 4 + 3);
    dravo_fwlog_cfg cfg{};
    for (dravo_fwlog_module_entry& entry : cfg.module_entries) {
        entry.module_id = input.Word();
        entry.log_level = input.Byte();
        entry.rsvd = input.Byte();
    }
    cfg.options = input.Word();
    cfg.log_resolution = input.Byte();

    KOP_FW_LOG_CONFIGURATION config;
    std::memset(&config, 0x5A, sizeof(config));
    _KopDravoReportFwLogConfiguration(&cfg, &config);
    int32_t expected = 0;
    for (const dravo_fwlog_module_entry& entry : cfg.module_entries)
        if (entry.module_id < KOP_DRAVO_FWLOG_MODULES && entry.module_id != 22) ++expected;
    FUZZ_CHECK(config.ModuleCount == expected);
    for (int32_t level : config.CategoryLevels) FUZZ_CHECK(level >= 0 && level <= 255);
    FUZZ_CHECK(config.CategoryLevels[22] == 255);
    FUZZ_CHECK(config.SecondOutput == ((cfg.options & 0x2) != 0 ? 1 : 0));
    FUZZ_CHECK(config.LogResolution == cfg.log_resolution);
    // The caller's words beyond the report are left alone.
    FUZZ_CHECK(config.AcquisitionMode == 0x5A5A5A5A && config.LogOption == 0x5A5A5A5A);
    return 0;
}

TARN_FUZZ_TARGET(dravo_ruvik_fwlog_report)

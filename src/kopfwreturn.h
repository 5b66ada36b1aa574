// The texts of the firmware command interfaces' return codes (the 100G admin queue and the newest
// 10G generation's command interface number them alike), for log lines.
#pragma once

#include <cstdint>

// The text of a firmware return code; `unknown` for a code past the table.
const char* KopFirmwareReturnText(uint32_t code, const char* unknown);

// The status-code registry: turns a status word into its text.
#pragma once

#include <cstdint>

#include "kopstatus.h"

struct KOP_STATUS_CODE_ENTRY {
    uint8_t Used;
    uint32_t Code;
    const char* Text;
};

constexpr int KOP_STATUS_REGISTRY_SIZE = 1000;
extern KOP_STATUS_CODE_ENTRY Global_CodeStruct[KOP_STATUS_REGISTRY_SIZE];

const char* KopGetStatusText(uint32_t status);
uint32_t KopRegisterStatusCode(uint32_t severity, uint32_t library, uint32_t code, const char* text);

// Small helpers the flash roads of the device core share.
#pragma once

#include <cstdint>

#include "kop.h"

// Runs the family's hook before (and after) a stretch of direct flash access, when it has one.
inline void _KopFlashRunBeforeHook(KOP_ADAPTER_HANDLE handle) {
    if (handle->FlashInformation.BeforeFlash != nullptr) handle->FlashInformation.BeforeFlash(handle);
}
inline void _KopFlashRunAfterHook(KOP_ADAPTER_HANDLE handle) {
    if (handle->FlashInformation.AfterFlash != nullptr) handle->FlashInformation.AfterFlash(handle);
}

// Percentage of done out of total (0 for an empty total).
inline uint8_t _KopFlashPercent(uint64_t done, uint64_t total) {
    return static_cast<uint8_t>(total == 0 ? 0 : done * 100 / total);
}

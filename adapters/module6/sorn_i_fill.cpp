// Adapter module 6's function-table filler: the switch chip's operations as rows. The chip's link,
// queue, packet, flash and NVM operations are not part of this build: their slots stay empty, so
// the public dispatchers answer "not implemented".
#include <cstring>

#include "kopgeneric.h"
#include "sorn_i.h"

namespace {

const KopFillRow kSornLifeRows[] = {
    KOP_FILL(InitializeAdapter, _KopSornInitializeAdapter),
    KOP_FILL(ReleaseAdapter, _KopSornReleaseAdapter),
    KOP_FILL(StartAdapter, _KopSornStartAdapter),
    KOP_FILL(StopAdapter, _KopSornStopAdapter),
    KOP_FILL(ResetAdapter, _KopSornResetAdapter),
    KOP_FILL(InitAdapterFunctions, _KopSornInitAdapterFunctions),
    KOP_FILL(GetAdapterFamily, _KopSornGetAdapterFamily),
};

const KopFillRow kSornRegisterRows[] = {
    KOP_FILL(GetRegisterSetAddress, _KopSornGetRegisterSetAddress),
    KOP_FILL(ReadMacRegister32, _KopSornReadMacRegister32),
    KOP_FILL(WriteMacRegister32, _KopSornWriteMacRegister32),
    KOP_FILL(GetMsixMemorySize, _KopSornGetMsixMemorySize),
    KOP_FILL(GetAdapterMsiXInterruptMask, _KopSornGetAdapterMsiXInterruptMask),
    KOP_FILL(GetPepNumber, _KopSornGetPepNumber),
    KOP_FILL(ReadPepNumber, _KopSornReadPepNumber),
};

const KopFillRow kSornGenericRows[] = {
    KOP_FILL(ReadMsixMemory32, _KopGenericReadMsixMemory32),
    KOP_FILL(WriteMsixMemory32, _KopGenericWriteMsixMemory32),
    KOP_FILL(GetMsiXCapabilities, _KopGenericGetMsiXCapabilities),
    KOP_FILL(VerifyFlash, _KopVerifyFlash),
};

const KopFillGroup kSornFillGroups[] = {
    {"life", {}, kSornLifeRows},
    {"registers", {}, kSornRegisterRows},
    {"generic", {}, kSornGenericRows},
};

}  // namespace

std::span<const KopFillGroup> _KopSornFillGroups() { return kSornFillGroups; }

// The open may fill the table again on an open handle: each fill starts from empty tables.
uint32_t _KopSornInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t /*init_flags*/) {
    if (handle == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    _KopClearAdapterFunctions(handle);
    if (handle->Extension != nullptr) std::memset(static_cast<void*>(handle->Extension), 0, sizeof(*handle->Extension));
    KopApplyFillGroups(handle, kSornFillGroups, 0);
    return KOP_SUCCESS;
}

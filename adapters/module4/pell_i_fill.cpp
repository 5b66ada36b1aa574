// Adapter module 4's function-table filler: its 65 slots as rows, the same whether the open or the
// InitAdapterFunctions slot fills them.
#include <cstring>

#include "kopflash.h"
#include "kopgeneric.h"
#include "pell_i.h"

namespace {

// Binds this adapter module's functions to the generic function-table slots and applies them on
// request. Each row pairs one slot with one function, the rows are sorted by subject into five
// arrays, and kPellFillGroups strings those together as the single source of the table.
// _KopPellFillGroups hands that list out, while _KopPellInitAdapterFunctions clears the handle's
// tables and applies the same list, so a slot added to an array reaches both paths. The clearing
// has to come before the filling, or it would wipe the new entries.
const KopFillRow kPellLifeRows[] = {
    KOP_FILL(InitializeAdapter, _KopPellInitializeAdapter),
    KOP_FILL(ReleaseAdapter, _KopPellReleaseAdapter),
    KOP_FILL(StartAdapter, _KopPellStartAdapter),
    KOP_FILL(StopAdapter, _KopPellStopAdapter),
    KOP_FILL(ResetAdapter, _KopPellResetAdapter),
    KOP_FILL(InitAdapterFunctions, _KopPellInitAdapterFunctions),
    KOP_FILL(GetAdapterFamily, _KopPellGetAdapterFamily),
    KOP_FILL(GetRegisterSetAddress, _KopPellGetRegisterSetAddress),
    KOP_FILL(ReadMacRegister32, _KopPellReadMacRegister32),
    KOP_FILL(WriteMacRegister32, _KopPellWriteMacRegister32),
    KOP_FILL(ReadIndexedMacRegister32, _KopPellReadIndexedMacRegister32),
    KOP_FILL(WriteIndexedMacRegister32, _KopPellWriteIndexedMacRegister32),
    KOP_FILL(ReadAdapterMacAddress, _KopPellReadAdapterMacAddress),
    KOP_FILL(GetAdapterStatistics, _KopPellGetAdapterStatistics),
    KOP_FILL(ClearAdapterStatistics, _KopPellClearAdapterStatistics),
    KOP_FILL(UpdateTxRxStatistics, _KopPellUpdateTxRxStatistics),
};

// The checksum slots lead to the software-checksum functions, so the slot name and the function
// name differ here on purpose of the mapping, not of the signature.
const KopFillRow kPellEepromRows[] = {
    KOP_FILL(WriteMacAddressToEeprom, _KopPellWriteMacAddressToEeprom),
    KOP_FILL(GetEepromSize, _KopPellGetEepromSize),
    KOP_FILL(ReadEeprom16, _KopPellReadEeprom16),
    KOP_FILL(WriteEeprom16, _KopPellWriteEeprom16),
    KOP_FILL(UpdateEepromChecksum, _KopPellUpdateEepromSwChecksum),
    KOP_FILL(CalculateEepromChecksum, _KopPellCalculateEepromSwChecksum),
    KOP_FILL(WriteEepromImage, _KopPellWriteEepromImage),
    KOP_FILL(WriteEepromImageToBuffer, _KopPellWriteEepromImageToBuffer),
};

// The last two rows point at functions without the Pell prefix, and the erase slot is bound to the
// routine named for the entire image.
const KopFillRow kPellFlashRows[] = {
    KOP_FILL(GetFlashSize, _KopPellGetFlashSize),
    KOP_FILL(GetFlashChipId, _KopPellGetFlashChipId),
    KOP_FILL(GetFlashChipIdString, _KopPellGetFlashChipIdString),
    KOP_FILL(ReadFlash32, _KopPellReadFlash32),
    KOP_FILL(ReadFlash16, _KopPellReadFlash16),
    KOP_FILL(ReadFlash8, _KopPellReadFlash8),
    KOP_FILL(ReadFlashImage, _KopPellReadFlashImage),
    KOP_FILL(WriteFlashImage, _KopPellWriteFlashImage),
    KOP_FILL(EraseFlashImage, _KopPellEraseEntireFlashImage),
    KOP_FILL(VerifyFlash, _KopVerifyFlash),
    KOP_FILL(WriteStatusRegister, _KopSerialFlashWriteStatusRegister),
};

// These slots are served by pell_phy.cpp. Its own helpers call the generic Kop register functions,
// so the four register rows matter to the module itself as well as to outside callers.
const KopFillRow kPellPhyRows[] = {
    KOP_FILL(ReadPhyRegister16, _KopPellReadPhyRegister16),
    KOP_FILL(ReadPhyRegister16Ex, _KopPellReadPhyRegister16Ex),
    KOP_FILL(WritePhyRegister16, _KopPellWritePhyRegister16),
    KOP_FILL(WritePhyRegister16Ex, _KopPellWritePhyRegister16Ex),
    KOP_FILL(GetPhyId, _KopPellGetPhyId),
    KOP_FILL(GetPhyAddress, _KopPellGetPhyAddress),
    KOP_FILL(ResetLink, _KopPellResetLink),
    KOP_FILL(GetLinkState, _KopPellGetLinkState),
    KOP_FILL(GetLinkSettings, _KopPellGetLinkSettings),
    KOP_FILL(GetLinkCapabilities, _KopPellGetLinkCapabilities),
    KOP_FILL(HasLinkChanged, _KopPellHasLinkChanged),
};

// A row binds by slot name, so its position carries no queue number. The transmit resource count
// is the one slot here served by a function without the Pell prefix.
const KopFillRow kPellQueueRows[] = {
    KOP_FILL(AllocateTransmitResources, _KopPellAllocateTransmitResources),
    KOP_FILL(AllocateReceiveResources, _KopPellAllocateReceiveResources),
    KOP_FILL(FreeTransmitResources, _KopPellFreeTransmitResources),
    KOP_FILL(FreeReceiveResources, _KopPellFreeReceiveResources),
    KOP_FILL(SetTransmitUnit, _KopPellSetTransmitUnit),
    KOP_FILL(SetReceiveUnit, _KopPellSetReceiveUnit),
    KOP_FILL(GetTxQueueCount, _KopPellGetTxQueueCount),
    KOP_FILL(GetRxQueueCount, _KopPellGetRxQueueCount),
    KOP_FILL(SetCurrentTxQueue, _KopPellSetCurrentTxQueue),
    KOP_FILL(SetCurrentRxQueue, _KopPellSetCurrentRxQueue),
    KOP_FILL(GetTxResourceAllocationAmount, _KopPellGetTxResourceAllocationAmount),
    KOP_FILL(GetTransmitDescriptorCountOnQueue, _KopPellGetTransmitDescriptorCountOnQueue),
    KOP_FILL(GetReceiveResourceCountOnQueue, _KopPellGetReceiveResourceCountOnQueue),
    KOP_FILL(GetTransmitResourceCountOnQueue, _KopGetTransmitResourceCountOnQueue),
    KOP_FILL(LoadPackets, _KopPellLoadPackets),
    KOP_FILL(TransmitPackets, _KopPellTransmitPackets),
    KOP_FILL(TransmitDataOnQueue, _KopPellTransmitDataOnQueue),
    KOP_FILL(TransmitDataOnQueueAndConfirm, _KopPellTransmitDataOnQueueAndConfirm),
    KOP_FILL(ReceiveDataOnQueue, _KopPellReceiveDataOnQueue),
};

// An array that is not listed here is never applied. The five hold 16, 8, 11, 11 and 19 rows,
// which makes the 65 slots.
const KopFillGroup kPellFillGroups[] = {
    {"life", {}, kPellLifeRows}, {"eeprom", {}, kPellEepromRows}, {"flash", {}, kPellFlashRows},
    {"phy", {}, kPellPhyRows},   {"queues", {}, kPellQueueRows},
};

}  // namespace

// The span views a constant array with static storage, so it stays valid for the life of the
// program and the caller frees nothing.
std::span<const KopFillGroup> _KopPellFillGroups() { return kPellFillGroups; }

// Each fill starts from empty tables.
uint32_t _KopPellInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t /*init_flags*/) {
    if (handle == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Clearing first means that a slot without a row ends up empty instead of keeping a pointer
    // from an earlier fill.
    _KopClearAdapterFunctions(handle);
    // The extension is optional: without one only the main table is cleared, and the fill still
    // runs.
    if (handle->Extension != nullptr) std::memset(static_cast<void*>(handle->Extension), 0, sizeof(*handle->Extension));
    KopApplyFillGroups(handle, kPellFillGroups, 0);
    return KOP_SUCCESS;
}

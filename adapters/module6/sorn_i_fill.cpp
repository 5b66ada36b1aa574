// Adapter module 6's function-table filler: the switch chip's operations as rows.
#include <cstring>

#include "kopgeneric.h"
#include "sorn_flash.h"
#include "sorn_i.h"
#include "sorn_nvm.h"
#include "sorn_txrx.h"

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

const KopFillRow kSornLinkRows[] = {
    KOP_FILL(ResetPhy, _KopSornResetPhy),
    KOP_FILL(GetPhyId, _KopSornGetPhyId),
    KOP_FILL(SetInterrupts, _KopSornSetInterrupts),
    KOP_FILL(ResetLink, _KopSornResetLink),
    KOP_FILL(GetLinkState, _KopSornGetLinkState),
    KOP_FILL(GetLinkSettings, _KopSornGetLinkSettings),
    KOP_FILL(GetLinkCapabilities, _KopSornGetLinkCapabilities),
    KOP_FILL(HasLinkChanged, _KopSornHasLinkChanged),
    KOP_FILL(GetLinkMode, _KopSornGetLinkMode),
    KOP_FILL(SetLinkMode, _KopSornSetLinkMode),
    KOP_FILL(GetSupportedLinkMode, _KopSornGetSupportedLinkMode),
    KOP_FILL(SetPromiscuousMode, _KopSornSetPromiscuousMode),
    KOP_FILL(InitializeOffloadCapabilities, _KopSornInitOffloadCapabilities),
    KOP_FILL(SetOffloadMode, _KopSornSetOffloadMode),
    KOP_FILL(IsRscCapable, _KopSornIsRscCapable),
    KOP_FILL(GetRssHwSpecs, _KopSornGetRssHwSpecs),
    KOP_FILL(GetQueueFromRDTable, _KopSornGetQueueFromRDTable),
    KOP_FILL(IsVlanIdEnabled, _KopSornIsVlanIdEnabled),
    KOP_FILL(SetupVlanFiltering, _KopSornSetupVlanFiltering),
    KOP_FILL(GetAdapterStatistics, _KopSornGetAdapterStatistics),
    KOP_FILL(ClearAdapterStatistics, _KopSornClearAdapterStatistics),
    KOP_FILL(UpdateTxRxStatistics, _KopSornUpdateTxRxStatistics),
    KOP_FILL(GetHwStatFailures, _KopSornGetHwStatFailures),
    KOP_FILL(GetMediaType, _KopSornGetMediaType),
    KOP_FILL(SetStoreBadPacket, _KopSornSetStoreBadPacket),
    KOP_FILL(UpdatePacketContextInfo, _KopSornUpdatePacketContextInfo),
    KOP_FILL(ReadAdapterMacAddress, _KopSornReadAdapterMacAddress),
    KOP_FILL(SetMacAddress, _KopSornSetMacAddress),
    KOP_FILL(ReadMacAddressFromEeprom, _KopSornReadMacAddressFromEeprom),
};

const KopFillRow kSornQueueRows[] = {
    KOP_FILL(AllocateTransmitResources, _KopSornAllocateTransmitResources),
    KOP_FILL(AllocateReceiveResources, _KopSornAllocateReceiveResources),
    KOP_FILL(FreeTransmitResources, _KopSornFreeTransmitResources),
    KOP_FILL(FreeReceiveResources, _KopSornFreeReceiveResources),
    KOP_FILL(DisableRxQueue, _KopSornDisableRxQueue),
    KOP_FILL(SetTransmitUnit, _KopSornSetTransmitUnit),
    KOP_FILL(SetReceiveUnit, _KopSornSetReceiveUnit),
    KOP_FILL(GetTransmitResourceCountOnQueue, _KopSornGetTransmitResourceCountOnQueue),
    KOP_FILL(GetReceiveResourceCountOnQueue, _KopSornGetReceiveResourceCountOnQueue),
    KOP_FILL(SetRxDescriptorType, _KopSornSetRxDescriptorType),
    KOP_FILL(GetRxDescriptorType, _KopSornGetRxDescriptorType),
    KOP_FILL(SetResourceCalculationMethod, _KopSornSetResourceCalculationMethod),
    KOP_FILL(GetSupportedResourceMethods, _KopSornGetSupportedResourceMethods),
    KOP_FILL(GetRxControlStructure, _KopSornGetRxControlStructure),
    KOP_FILL(GetRxControlStructureForQueue, _KopSornGetRxControlStructureForQueue),
    KOP_FILL(GetTxControlStructure, _KopSornGetTxControlStructure),
    KOP_FILL(GetTxControlStructureForQueue, _KopSornGetTxControlStructureForQueue),
    KOP_FILL(SetCurrentTxQueue, _KopSornSetCurrentTxQueue),
    KOP_FILL(SetCurrentRxQueue, _KopSornSetCurrentRxQueue),
    KOP_FILL(GetCurrentTxQueue, _KopSornGetCurrentTxQueue),
    KOP_FILL(GetCurrentRxQueue, _KopSornGetCurrentRxQueue),
    KOP_FILL(GetTxQueueCount, _KopSornGetTxQueueCount),
    KOP_FILL(GetRxQueueCount, _KopSornGetRxQueueCount),
    KOP_FILL(IsQueueEnabled, _KopSornIsQueueEnabled),
    KOP_FILL(GetTxResourceAllocationAmount, _KopSornGetTxResourceAllocationAmount),
    KOP_FILL(GetRxResourceAllocationAmount, _KopSornGetRxResourceAllocationAmount),
    KOP_FILL(GetTransmitDescriptorCountOnQueue, _KopSornGetTransmitDescriptorCountOnQueue),
};

const KopFillRow kSornPacketRows[] = {
    KOP_FILL(TransmitDataOnQueue, _KopSornTransmitDataOnQueue),
    KOP_FILL(TransmitDataOnQueueAndConfirm, _KopSornTransmitDataOnQueueAndConfirm),
    KOP_FILL(TransmitDataAndDescOnQueueAndConfirm, _KopSornTransmitDataAndDescOnQueueAndConfirm),
    KOP_FILL(TransmitDescriptorOnQueue, _KopSornTransmitDescriptorOnQueue),
    KOP_FILL(ReceiveDataOnQueue, _KopSornReceiveDataOnQueue),
    KOP_FILL(ReceiveDataAndDescriptorOnQueue, _KopSornReceiveDataAndDescriptorOnQueue),
    KOP_FILL(TransmitDataAndDescriptorOnQueue, _KopSornTransmitDataAndDescriptorOnQueue),
    KOP_FILL(GetTxMode, _KopSornGetTxMode),
    KOP_FILL(SetTxMode, _KopSornSetTxMode),
    KOP_FILL(LoadPackets, _KopSornLoadPackets),
    KOP_FILL(TransmitPackets, _KopSornTransmitPackets),
    KOP_FILL(CalculateMaxPacketSize, _KopSornCalculateMaxPacketSize),
};

const KopFillRow kSornNvmRows[] = {
    KOP_FILL(UpdateEepromChecksum, _KopSornUpdateNvmChecksums),
    KOP_FILL(ValidateEepromChecksum, _KopSornValidateNvmChecksums),
    KOP_FILL(ReadETrackId, _KopSornReadETrackId),
    KOP_FILL(WriteETrackId, _KopSornWriteETrackId),
    KOP_FILL(IsFlashModuleSupported, _KopSornIsFlashModuleSupported),
    KOP_FILL(GetFlashModuleSize, _KopSornGetFlashModuleSize),
    KOP_FILL(GetFlashModuleSizeFromBuffer, _KopSornGetFlashModuleSizeFromBuffer),
    KOP_FILL(GetModuleFromComboImage, _KopSornGetModuleFromComboImage),
    KOP_FILL(GetFlashModulePointer, _KopSornGetFlashModulePointer),
    KOP_FILL(GetFlashModuleOffset, _KopSornGetFlashModuleOffset),
    KOP_FILL(ReadFlashModule, _KopSornReadFlashModule),
    KOP_FILL(UpdateModuleChecksum, _KopSornUpdateModuleChecksum),
    KOP_FILL(GetEepromVersion, _KopSornGetEepromVersion),
    KOP_FILL_EXTENSION(GetOriginalETrackIdOffset, _KopSornGetOriginalETrackIdOffset),
    KOP_FILL(UpdateFlashModule, _KopSornUpdateFlashModule),
    KOP_FILL(WriteFlashImage, _KopSornWriteFlashImage),
    KOP_FILL(WriteFlashImageEx, _KopSornWriteFlashImageEx),
    KOP_FILL(WriteSharedFlashImageEx, _KopSornWriteSharedFlashImageEx),
    KOP_FILL(VerifyNvm, _KopSornVerifyNvm),
    KOP_FILL(VerifyNvmModule, _KopSornVerifyNvmModule),
    KOP_FILL(ValidateImageForUpdate, _KopSornValidateImageForUpdate),
};

const KopFillRow kSornFlashRows[] = {
    KOP_FILL(GetFlashSize, _KopSornGetFlashSize),
    KOP_FILL(GetFlashChipId, _KopSornGetFlashChipId),
    KOP_FILL(GetFlashInfoStructure, _KopSornGetFlashInfoStructure),
    KOP_FILL(ReadFlash32, _KopSornReadFlash32),
    KOP_FILL(ReadFlash16, _KopSornReadFlash16),
    KOP_FILL(ReadFlash8, _KopSornReadFlash8),
    KOP_FILL(ReadFlashImage, _KopSornReadFlashImage),
    KOP_FILL(EnableFlashWrites, _KopSornFlashWriteEnable),
    KOP_FILL(DisableFlashWrites, _KopSornFlashWriteDisable),
    KOP_FILL(WriteFlash32, _KopSornWriteFlash32),
    KOP_FILL(WriteFlash16, _KopSornWriteFlash16),
    KOP_FILL(WriteFlash8, _KopSornWriteFlash8),
    KOP_FILL(EraseFlashImage, _KopSornEraseFlashImage),
    KOP_FILL(EraseFlashRegion, _KopSornEraseFlashRegion),
    KOP_FILL(WriteFlashRegion, _KopSornWriteFlashRegion),
    KOP_FILL(WriteFlashRegionEx, _KopSornWriteFlashRegionEx),
    KOP_FILL(AcquireFlashOwnership, _KopSornAcquireFlashOwnership),
    KOP_FILL(ReleaseFlashOwnership, _KopSornReleaseFlashOwnership),
    KOP_FILL(WriteStatusRegister, _KopSornWriteStatusRegister),
};

const KopFillGroup kSornFillGroups[] = {
    {"life", {}, kSornLifeRows},
    {"registers", {}, kSornRegisterRows},
    {"generic", {}, kSornGenericRows},
    {"link", {}, kSornLinkRows},
    {"queues", {}, kSornQueueRows},
    {"packets", {}, kSornPacketRows},
    {"flash", {}, kSornFlashRows},
    {"nvm", {}, kSornNvmRows},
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

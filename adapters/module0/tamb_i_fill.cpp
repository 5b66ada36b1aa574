// Adapter module 0's function-table filler: ordered groups of {slot, function} rows applied to the
// facts of the adapter. Every run starts from empty tables, so each slot ends with what the rules
// decide for the flags of this run and nothing of an earlier run stays behind.
#include <cstring>

#include "kop.h"
#include "kopdeviceids.h"
#include "kopflash.h"
#include "kopflashdisp.h"
#include "kopgeneric.h"
#include "tamb_eeprom.h"
#include "tamb_eeprom_image.h"
#include "tamb_fifo.h"
#include "tamb_flash.h"
#include "tamb_flash_ctl.h"
#include "tamb_flash_modules.h"
#include "tamb_flash_update.h"
#include "tamb_i.h"
#include "tamb_i_caps.h"
#include "tamb_i_ctl.h"
#include "tamb_i_link.h"
#include "tamb_i_phy.h"
#include "tamb_otp.h"
#include "tamb_timesync.h"
#include "tamb_txrx.h"
#include "tamb_virt.h"
#include "tamb_txrx_offload.h"

namespace tamb_fill {

// Each enumerator is one yes/no statement about the adapter that a group or row can need or
// forbid. A need holds when all its bits are set, so "either A or B" cannot be written as one
// need. That is why some conditions exist in both directions, such as kUpTo69 beside kAbove69. A
// new fact needs a free bit here, a line in TambFillFacts that sets it, and a group or row that
// tests it.
enum TambFillFact : uint64_t {
    // Both access bits stay clear when the access field holds neither value; that is the
    // memory-mapped case, and the flash groups test for it by forbidding kAnyAccess.
    kCsrAccess = 1u << 0,        // access mode 0x2
    kIoAccess = 1u << 1,         // access mode 0x4
    kIoFlash = 1u << 2,          // init flag 0x200, or MAC id 6 on a PCI-X bus
    kBaseDriverMode = 1u << 3,   // init flag 0x2000 (the OS-completion flag is never set here)
    kVfDevice = 1u << 4,         // a VF device ID opened as a physical function
    kCsrCapable = 1u << 5,       // MAC ids 54, 55, 57 to 62 and above 65
    // This bit depends on the state of the handle and not on the MAC id, so the same init flags
    // can give a different table before and after the flash has been mapped.
    kFlashWindow = 1u << 6,      // a flash window is mapped
    kUpTo69 = 1u << 7,
    kNoFlashInfo = 1u << 8,      // MAC id 71
    kNewFamily = 1u << 9,        // MAC id 63 and above
    kChipsetLan = 1u << 10,      // MAC ids 50 to 62
    kSerialErase = 1u << 11,     // MAC ids 7 and 11 to 49
    kGenericErase = 1u << 12,    // other MAC ids below 11
    kId40 = 1u << 13,
    kMsi = 1u << 14,             // MAC id 20 and above
    kMsiX = 1u << 15,            // MAC id 31 and the new family
    kUpTo65 = 1u << 16,
    // Tested together with kBaseDriverSocket, which decides between the serial and the memory
    // flash functions for such an adapter.
    kDriverlessNoMapping = 1u << 17,  // MAC id up to 69, driverless, no user-space mapping
    kBaseDriverSocket = 1u << 18,
    kMphy = 1u << 19,            // MAC id 69
    kSizeWord = 1u << 20,        // MAC ids 13 to 20
    kId31 = 1u << 21,
    kId67 = 1u << 22,
    // The exact complement of kUpTo69. A rule for MAC ids 70 and up can need this bit or forbid
    // the other one, and the groups below do both.
    kAbove69 = 1u << 23,
    kPondoLeds = 1u << 24,       // MAC id 67 and above: the four-LED pattern
    kEepromInit = 1u << 25,      // init flag 0x20000000
    kK1 = 1u << 26,              // MAC id 54 and above
    kEcc = 1u << 27,             // MAC id 55 and above
    kJumboWorkaround = 1u << 28, // MAC ids 54 to 62
    kId64 = 1u << 29,
    kAbove65 = 1u << 30,
    kId72 = 1ull << 31,
    // From bit 32 on the shifted one has to be 64 bits wide: shifting a 32-bit one by 32 or more
    // is undefined in C++.
    kTimesync = 1ull << 32,      // MAC ids 31, 52, 64 and 66 and above: the IEEE 1588 clock
    kPoolClassification = 1ull << 33,  // MAC id 52 and the new family
    kFrom52 = 1ull << 34,
};

// Used as a forbidden set: a flash group that names it applies when the registers are
// memory-mapped. As a need it could not be met, because TambFillFacts sets at most one of the two
// bits.
constexpr uint64_t kAnyAccess = kCsrAccess | kIoAccess;

// These rows are applied first, so they act as defaults that later groups replace. ResetAdapter,
// for instance, is filled here and changed again for a VF device, and WriteFlashImage is changed
// for MAC id 31. Rows with their own condition cover single slots that differ by MAC id. The two
// mPHY blocks have opposite conditions, so exactly one of them applies. A slot whose condition
// fails stays null from the clearing before the run: GetFilterCount is filled here for MAC id 64,
// and by kPortFeatureRows for ids above 65.
const KopFillRow kAlwaysRows[] = {
    KOP_FILL(InitAdapterFunctions, _KopTambInitAdapterFunctions),
    KOP_FILL(InitializeAdapter, _KopTambInitializeAdapter),
    KOP_FILL(ReleaseAdapter, _KopTambReleaseAdapter),
    KOP_FILL(StartAdapter, _KopTambStartAdapter),
    KOP_FILL(StopAdapter, _KopTambStopAdapter),
    KOP_FILL(ResetAdapter, _KopTambResetAdapter),
    KOP_FILL(ResetPhy, _KopTambResetPhy),
    KOP_FILL(ReadAdapterMacAddress, _KopTambReadAdapterMacAddress),
    KOP_FILL(ReadMsixMemory32, _KopGenericReadMsixMemory32),
    KOP_FILL(WriteMsixMemory32, _KopGenericWriteMsixMemory32),
    KOP_FILL(ReadSerialNumber, _KopGenericReadSerialNumber),
    KOP_FILL(GetMsixMemorySize, _KopTambGetMsixMemorySize),
    KOP_FILL(ForceAccessToFlashByRegisters, _KopTambForceAccessToFlashByRegisters),
    KOP_FILL(IsFpgaDevice, _KopTambIsFpgaDevice),
    KOP_FILL(GetRegisterSetAddress, _KopTambGetRegisterSetAddress),
    KOP_FILL(GetRegisterSetIoAddress, _KopTambGetRegisterSetIoAddress),
    KOP_FILL(SetIoMode, _KopTambSetIoMode),
    KOP_FILL(CalculateMaxPacketSize, _KopTambCalculateMaxPacketSize),
    KOP_FILL(GetAdapterFamily, _KopTambGetAdapterFamily),
    KOP_FILL(SetInterrupts, _KopTambSetInterrupts),
    KOP_FILL(GetLinkCapabilities, _KopTambGetLinkCapabilities),
    KOP_FILL(GetMediaType, _KopTambGetMediaType),
    KOP_FILL(ResetLink, _KopTambResetLink),
    KOP_FILL(GetLinkState, _KopTambGetLinkState),
    KOP_FILL(GetLinkSettings, _KopTambGetLinkSettings),
    KOP_FILL(GetFlowControlPauseTime, _KopTambGetFlowControlPauseTime),
    KOP_FILL(SetFlowControlPauseTime, _KopTambSetFlowControlPauseTime),
    KOP_FILL(HasLinkChanged, _KopTambHasLinkChanged),
    KOP_FILL(GetNumberOfRarEntries, _KopTambGetNumberOfRarEntries),
    KOP_FILL(SetMacAddress, _KopTambSetMacAddress),
    KOP_FILL(ReadPartNumberString, _KopTambReadPartNumberString),
    KOP_FILL(GetAdapterStatistics, _KopTambGetAdapterStatistics),
    KOP_FILL(ClearAdapterStatistics, _KopTambClearAdapterStatistics),
    KOP_FILL(GetSfpType, _KopTambGetSfpType),
    KOP_FILL(GetLinkMode, _KopTambGetLinkMode),
    KOP_FILL(GetSupportedLinkMode, _KopTambGetSupportedLinkMode),
    KOP_FILL(SetLinkMode, _KopTambSetLinkMode),
    KOP_FILL(CheckMacAdrForQueue, _KopTambCheckMacAdrForQueue),
    KOP_FILL(SetLineLoopback, _KopTambSetLineLoopback),
    KOP_FILL(GetAdapterMsiXInterruptMask, _KopTambGetAdapterMsiXInterruptMask),
    // The module offers 32-bit register access only.
    KOP_FILL(ReadMacRegister16, nullptr),
    KOP_FILL(ReadMacRegister8, nullptr),
    KOP_FILL(WriteMacRegister16, nullptr),
    KOP_FILL(WriteMacRegister8, nullptr),
    KOP_FILL(GetTransmitResourceCountOnQueue, _KopGetTransmitResourceCountOnQueue),
    // Transmit and receive queues and packets.
    KOP_FILL(AllocateTransmitResources, _KopTambAllocateTransmitResources),
    KOP_FILL(AllocateReceiveResources, _KopTambAllocateReceiveResources),
    KOP_FILL(FreeTransmitResources, _KopTambFreeTransmitResources),
    KOP_FILL(FreeReceiveResources, _KopTambFreeReceiveResources),
    KOP_FILL(FreeReceiveResourcesPerQueue, _KopTambFreeReceiveResourcesPerQueue),
    KOP_FILL(SetTransmitUnit, _KopTambSetTransmitUnit),
    KOP_FILL(SetReceiveUnit, _KopTambSetReceiveUnit),
    KOP_FILL(TransmitDataOnQueue, _KopTambTransmitDataOnQueue),
    KOP_FILL(TransmitDataOnQueueAndConfirm, _KopTambTransmitDataOnQueueAndConfirm),
    KOP_FILL(TransmitDataAndDescOnQueueAndConfirm, _KopTambTransmitDataAndDescOnQueueAndConfirm),
    KOP_FILL(LoadPackets, _KopTambLoadPackets),
    KOP_FILL(TransmitPackets, _KopTambTransmitPackets),
    KOP_FILL(ReceiveDataOnQueue, _KopTambReceiveDataOnQueue),
    KOP_FILL(GetRxDescriptorType, _KopTambGetRxDescriptorType),
    KOP_FILL(SetRxDescriptorType, _KopTambSetRxDescriptorType),
    KOP_FILL(SetTxDescriptorType, _KopTambSetTxDescriptorType),
    KOP_FILL(GetTxDescriptorType, _KopTambGetTxDescriptorType),
    KOP_FILL(GetCurrentTxHwBuffer, _KopTambGetCurrentTxHwBuffer),
    KOP_FILL(GetCurrentRxHwBuffer, _KopTambGetCurrentRxHwBuffer),
    KOP_FILL(GiveCurrentRxResourceBackToHw, _KopTambGiveCurrentRxResourceBackToHw),
    KOP_FILL(GetReceiveResourceCountOnQueue, _KopTambGetReceiveResourceCountOnQueue),
    KOP_FILL(SetResourceCalculationMethod, _KopTambSetResourceCalculationMethod),
    KOP_FILL(GetSupportedResourceMethods, _KopTambGetSupportedResourceMethods),
    KOP_FILL(UpdateTxRxStatistics, _KopTambUpdateTxRxStatistics),
    KOP_FILL(GetHwStatFailures, _KopTambGetHwStatFailures),
    KOP_FILL(GetRxControlStructure, _KopTambGetRxControlStructure),
    KOP_FILL(GetRxControlStructureForQueue, _KopTambGetRxControlStructureForQueue),
    KOP_FILL(GetTxControlStructure, _KopTambGetTxControlStructure),
    KOP_FILL(GetTxControlStructureForQueue, _KopTambGetTxControlStructureForQueue),
    KOP_FILL(TransmitDataAndDescriptorOnQueue, _KopTambTransmitDataAndDescriptorOnQueue),
    KOP_FILL(TransmitDescriptorOnQueue, _KopTambTransmitDescriptorOnQueue),
    KOP_FILL(ReceiveDataAndDescriptorOnQueue, _KopTambReceiveDataAndDescriptorOnQueue),
    KOP_FILL(SetCurrentTxQueue, _KopTambSetCurrentTxQueue),
    KOP_FILL(SetCurrentRxQueue, _KopTambSetCurrentRxQueue),
    KOP_FILL(GetCurrentTxQueue, _KopTambGetCurrentTxQueue),
    KOP_FILL(GetCurrentRxQueue, _KopTambGetCurrentRxQueue),
    KOP_FILL(GetTxQueueCount, _KopTambGetTxQueueCount),
    KOP_FILL(GetRxQueueCount, _KopTambGetRxQueueCount),
    KOP_FILL(DisableRxQueue, _KopTambDisableRxQueue),
    KOP_FILL(GetTxResourceAllocationAmount, _KopTambGetTxResourceAllocationAmount),
    KOP_FILL(GetRxResourceAllocationAmount, _KopTambGetRxResourceAllocationAmount),
    KOP_FILL(IsQueueEnabled, _KopTambIsQueueEnabled),
    KOP_FILL(GetTransmitDescriptorCountOnQueue, _KopTambGetTransmitDescriptorCountOnQueue),
    KOP_FILL(WriteFlashImage, KopGenericWriteFlashImage),
    KOP_FILL(WriteStatusRegister, _KopSerialFlashWriteStatusRegister),
    KOP_FILL(GetOtpVersion, nullptr),
    KOP_FILL_IF(KopFillUnless(kMphy), ReadMphyRegister32, nullptr),
    KOP_FILL_IF(KopFillUnless(kMphy), WriteMphyRegister32, nullptr),
    KOP_FILL_IF(KopFillUnless(kMphy), SetMphyGbeMode, nullptr),
    KOP_FILL_IF(KopFillUnless(kMphy), SetMphyWendroMode, nullptr),
    KOP_FILL_IF(KopFillUnless(kMphy), SetMphyLoopbackInWendroMode, nullptr),
    KOP_FILL_IF(KopFillIf(kMphy), ReadMphyRegister32, _KopTambReadMphyRegister32),
    KOP_FILL_IF(KopFillIf(kMphy), WriteMphyRegister32, _KopTambWriteMphyRegister32),
    KOP_FILL_IF(KopFillIf(kMphy), SetMphyGbeMode, _KopTambSetMphyGbeMode),
    KOP_FILL_IF(KopFillIf(kMphy), SetMphyWendroMode, _KopTambSetMphyWendroMode),
    KOP_FILL_IF(KopFillIf(kMphy), SetMphyLoopbackInWendroMode, _KopTambSetMphyLoopbackInWendroMode),
    KOP_FILL(GetPhyAddress, _KopTambGetPhyAddress),
    KOP_FILL(SetPhyAddress, _KopTambSetPhyAddress),
    KOP_FILL(GetPhyId, _KopTambGetPhyId),
    KOP_FILL(ReadPhyRegister16, _KopTambReadPhyRegister16),
    KOP_FILL(ReadPhyRegister16Ex, _KopTambReadPhyRegister16Ex),
    KOP_FILL(WritePhyRegister16, _KopTambWritePhyRegister16),
    KOP_FILL(WritePhyRegister16Ex, _KopTambWritePhyRegister16Ex),
    KOP_FILL(ExtractPhyPage, _KopTambExtractPhyPage),
    KOP_FILL(ReadI2CEeprom8, _KopTambReadI2CEeprom8),
    KOP_FILL(WriteI2CEeprom8, _KopTambWriteI2CEeprom8),
    KOP_FILL(ToggleAdapterLed, _KopTambToggleAdapterLed),
    KOP_FILL(BlinkAdapterLed, _KopTambBlinkAdapterLed),
    KOP_FILL_IF(KopFillIf(kPondoLeds), BlinkAdapterLeds, _KopPondoBlinkAdapterLeds),
    KOP_FILL_IF(KopFillUnless(kNoFlashInfo), GetFlashChipIdString, nullptr),
    KOP_FILL_IF(KopFillUnless(kNoFlashInfo), VerifyFlash, _KopVerifyFlash),
    KOP_FILL_IF(KopFillUnless(kNoFlashInfo), GetFlashInfoStructure, _KopTambGetFlashInfoStructure),
    KOP_FILL_IF(KopFillUnless(kNoFlashInfo), GetFlashSize, _KopTambGetFlashSize),
    KOP_FILL_IF(KopFillUnless(kNoFlashInfo), GetFlashChipId, _KopTambGetFlashChipId),
    KOP_FILL_IF(KopFillUnless(kNoFlashInfo), GetEepromFlashSize, _KopTambGetEepromFlashSize),
    KOP_FILL(EnableFlashWrites, _KopTambEnableFlashWrites),
    KOP_FILL(DisableFlashWrites, _KopTambDisableFlashWrites),
    KOP_FILL(GetFlashAddress, _KopTambGetFlashAddress),
    KOP_FILL(GetFlashVerifyStartOffset, _KopTambGetFlashVerifyStartOffset),
    KOP_FILL_IF(KopFillIf(kUpTo65), WriteEepromImageToBuffer, _KopGenericWriteEepromImageToBuffer),
    KOP_FILL_IF(KopFillIf(kMsi), GetMsiCapabilities, _KopGenericGetMsiCapabilities),
    KOP_FILL_IF(KopFillIf(kMsiX), GetMsiXCapabilities, _KopGenericGetMsiXCapabilities),
    KOP_FILL(GetEepromSize, _KopTambGetEepromSize),
    KOP_FILL(ManuallyDetectEeprom, _KopTambManuallyDetectEeprom),
    KOP_FILL(IsEepromSizeWordReadOnly, _KopTambIsEepromSizeWordReadOnly),
    KOP_FILL(ReadEeprom16, _KopTambReadEeprom16),
    KOP_FILL(ReadEepromBuffer16, _KopTambReadEepromBuffer16),
    KOP_FILL(WriteEeprom16, _KopTambWriteEeprom16),
    KOP_FILL(UpdateEepromChecksum, _KopTambUpdateEepromChecksum),
    KOP_FILL(ValidateEepromChecksum, _KopTambValidateEepromChecksum),
    KOP_FILL(CalculateEepromChecksum, _KopTambCalculateEepromChecksum),
    KOP_FILL(GetLanPort, _KopTambGetLanPort),
    KOP_FILL(WriteEepromImageKeepConfig, _KopTambWriteEepromImageKeepConfig),
    KOP_FILL(EvaluateManageabilityCrcs, _KopTambEvaluateManageabilityCrcs),
    KOP_FILL(GetAsfEepromSupport, _KopTambGetAsfEepromSupport),
    KOP_FILL(GetEepromVersion, _KopTambGetEepromVersion),
    KOP_FILL_EXTENSION(GetOriginalETrackIdOffset, _KopTambGetOriginalETrackIdOffset),
    // Capabilities and filters.
    KOP_FILL(GetUltData, _KopTambGetUltData),
    KOP_FILL(InitializeOffloadCapabilities, _KopTambInitializeOffloadCapabilities),
    KOP_FILL(IsWiresecCapable, _KopTambIsWiresecCapable),
    KOP_FILL(GetIpSecMaxSaCount, _KopTambGetIpSecMaxSaCount),
    KOP_FILL(GetUsedSaCount, _KopTambGetUsedSaCount),
    KOP_FILL(EnableEth2FilterRx, _KopTambEnableEth2FilterRx),
    KOP_FILL(UpdatePacketContextInfo, _KopTambUpdatePacketContextInfo),
    KOP_FILL_IF(KopFillIf(kId64), GetFilterCount, _KopTambGetFilterCount),
    // Offloads and receive filters.
    KOP_FILL(SetOffloadMode, _KopTambSetOffloadMode),
    KOP_FILL(SetRarEntry, _KopTambSetRarEntry),
    KOP_FILL(GetRarEntry, _KopTambGetRarEntry),
    KOP_FILL(IsVlanIdEnabled, _KopTambIsVlanIdEnabled),
    KOP_FILL(SetupVlanFiltering, _KopTambSetupVlanFiltering),
    KOP_FILL(SetStoreBadPacket, _KopTambSetStoreBadPacket),
    KOP_FILL(SetPromiscuousMode, _KopTambSetPromiscuousMode),
    KOP_FILL_IF(KopFillIf(kPoolClassification), SetHwMacAddressPacketClassification,
                _KopTambSetHwMacAddressPacketClassification),
    KOP_FILL_IF(KopFillIf(kFrom52), GetNoOfZonqPoolsSupported, _KopTambGetNoOfZonqPoolsSupported),
    KOP_FILL_IF(KopFillIf(kId64), SetHwDcbArbiterConfiguration, _KopTambSetHwDceArbiterConfiguration),
};

// RSS, filters and wake-up of MAC ids above 65.
const KopFillRow kPortFeatureRows[] = {
    KOP_FILL(GetFilterCount, _KopTambGetFilterCount),
    KOP_FILL(GetRssHwSpecs, _KopTambGetRssHwSpecs),
    KOP_FILL(GetQueueFromRDTable, _KopTambGetQueueFromRDTable),
    KOP_FILL(SetWakeUpFilters, _KopTambSetWakeUpFilters),
    KOP_FILL(ClearWakeUpStatus, _KopTambClearWakeUpStatus),
    KOP_FILL(GetWakeUpStatus, _KopTambGetWakeUpStatus),
};
// EEE and the firmware version of MAC ids 67 and above; MAC id 69 only reports the EEE status.
const KopFillRow kEeeRows[] = {
    KOP_FILL(GetFirmwareVersion, _KopPondoGetFirmwareVersion),
    KOP_FILL(SetEeeSupport, _KopTambSetEeeSupport),
    KOP_FILL_IF(KopFillIf(kMphy), SetEeeParameter, nullptr),
    KOP_FILL_IF(KopFillIf(kMphy), GetEeeParameter, nullptr),
    KOP_FILL_IF(KopFillIf(kMphy), SetEeeParametersDefaults, nullptr),
    KOP_FILL_IF(KopFillIf(kMphy), GetEeeStatus, _KopTambGetEeeStatus),
    KOP_FILL_IF(KopFillUnless(kMphy), SetEeeParameter, _KopTambSetEeeParameter),
    KOP_FILL_IF(KopFillUnless(kMphy), GetEeeParameter, _KopTambGetEeeParameter),
    KOP_FILL_IF(KopFillUnless(kMphy), SetEeeParametersDefaults, _KopTambSetEeeParametersDefaults),
    KOP_FILL_IF(KopFillUnless(kMphy), GetEeeStatus, nullptr),
};
// The thermal sensor of MAC ids 67 to 69.
const KopFillRow kThermalRows[] = {
    KOP_FILL(CheckOverheating, _KopPondoCheckOverheating),
    KOP_FILL(GetOverheatingMitigation, _KopPondoGetOverheatingMitigation),
    KOP_FILL(ReadThermalData, _KopPondoReadThermalData),
};
// The firmware of MAC ids above 69.
const KopFillRow kNewestFirmwareRows[] = {
    KOP_FILL(LoadFirmware, _KopTebbLoadFirmware),
    KOP_FILL(GetFirmwareVersion, _KopYelkGetFirmwareVersion),
    KOP_FILL(GetFirmwareStatus, _KopYelkGetFirmwareStatus),
};

// Image writes and MAC addresses: one address per port on MAC ids above 65.
const KopFillRow kImageRows[] = {
    KOP_FILL(WriteEepromImage, _KopTambWriteEepromImage),
    KOP_FILL(ReadMacAddressFromEeprom, _KopTambReadMacAddressFromEeprom),
    KOP_FILL(WriteMacAddressToEeprom, _KopTambWriteMacAddressToEeprom),
};
// Together with kImageRows this covers each MAC id once, since one group needs kUpTo65 and the
// other forbids it. The extra WriteEepromImageToBuffer row is here because the default rows fill
// that slot up to MAC id 65 and leave it null above.
const KopFillRow kPortImageRows[] = {
    KOP_FILL(WriteEepromImage, _KopVrallWriteEepromImage),
    KOP_FILL(WriteEepromImageToBuffer, _KopTambWriteEepromImageToBuffer),
    KOP_FILL(ReadMacAddressFromEeprom, _KopHespaReadMacAddressFromEeprom),
    KOP_FILL(WriteMacAddressToEeprom, _KopHespaWriteMacAddressToEeprom),
};

// The ETrack id of the new family; the integrated memory's version above MAC id 69.
const KopFillRow kETrackRows[] = {
    KOP_FILL(ReadETrackId, _KopTambReadETrackId),
    KOP_FILL(WriteETrackId, _KopTambWriteETrackId),
};
// The iNVM of MAC ids 70 to 72 as the access layer's OTP.
const KopFillRow kYelkOtpRows[] = {
    KOP_FILL(InitializeOtp, _KopYelkInitializeOtp),
    KOP_FILL(IsOtpAvailable, _KopYelkIsOtpAvailable),
    KOP_FILL(ReadOtp32, _KopYelkReadOtp32),
    KOP_FILL(WriteOtp32, _KopYelkWriteOtp32),
    KOP_FILL(GetOtpLockBit, _KopYelkGetOtpLockBit),
    KOP_FILL(SetOtpLockBit, _KopYelkSetOtpLockBit),
    KOP_FILL(GetOtpProtectionStatus, _KopYelkGetOtpProtectionStatus),
    KOP_FILL(GetOtpSize, _KopGetOtpSize),
    KOP_FILL(ReadOtp, _KopReadOtp),
    KOP_FILL(WriteOtp, _KopWriteOtp),
    KOP_FILL(GetAvailableOtpSize, _KopGetAvailableOtpSize),
};

// The default rows set GetOtpVersion to null, and this row replaces that above MAC id 69. It does
// not depend on the EEPROM init flag, whereas the OTP access functions in kYelkOtpRows do, so the
// version can be asked for when the other OTP slots are empty.
const KopFillRow kOtpVersionRows[] = {
    KOP_FILL(GetOtpVersion, _KopTambGetOtpVersion),
};

// The size word: MAC ids 13 to 20 have one; the others do nothing, but the new family updates it.
const KopFillRow kSizeWordRows[] = {
    KOP_FILL(EraseEepromImage, _KopDromiEraseEepromImage),
    KOP_FILL(CalculateEepromSizeWord, _KopTambCalculateEepromSizeWord),
    KOP_FILL(UpdateEepromSizeWord, _KopTambUpdateEepromSizeWord),
    KOP_FILL(VerifyEepromSizeWord, _KopTambVerifyEepromSizeWord),
};
// The two UpdateEepromSizeWord rows have opposite conditions, so the slot is filled exactly once.
// MAC id 12 gets the generic update, while MAC id 63 gets the same update function as ids 13 to 20
// but keeps the generic calculation and verification. EraseEepromImage has no row here, so that
// slot stays null outside ids 13 to 20.
const KopFillRow kNoSizeWordRows[] = {
    KOP_FILL(CalculateEepromSizeWord, _KopTambGenericCalculateEepromSizeWord),
    KOP_FILL_IF(KopFillUnless(kNewFamily), UpdateEepromSizeWord, _KopTambGenericUpdateEepromSizeWord),
    KOP_FILL_IF(KopFillIf(kNewFamily), UpdateEepromSizeWord, _KopTambUpdateEepromSizeWord),
    KOP_FILL(VerifyEepromSizeWord, _KopTambGenericVerifyEepromSizeWord),
};

// Registers through the mapped window (also access mode 2 on MAC ids without a CSR window).
const KopFillRow kWindowRegisterRows[] = {
    KOP_FILL(ReadMacRegister32, _KopTambReadMacRegister32),
    KOP_FILL(WriteMacRegister32, _KopTambWriteMacRegister32),
};

// This group and the window group exclude each other through kIoAccess. The functions differ in
// more than the path: the port versions fail with KOP_IO_FAILURE when the handle has no I/O base,
// and they apply neither the offset translation of MAC id 1 nor the register-hole check of the
// oldest ids.
const KopFillRow kPortIoRegisterRows[] = {
    KOP_FILL(ReadMacRegister32, _KopTambReadMacRegisterIo32),
    KOP_FILL(WriteMacRegister32, _KopTambWriteMacRegisterIo32),
};

// Registers through the PCI-configuration CSR window on the MAC ids that have one.
const KopFillRow kCsrRegisterRows[] = {
    KOP_FILL(ReadMacRegister32, _KopGenericReadMacRegister32Pci),
    KOP_FILL(WriteMacRegister32, _KopGenericWriteMacRegister32Pci),
    KOP_FILL(IsPciCsrSupported, _KopTambIsPciCsrSupported),
};

// Shared by four groups: CSR-window access, port I/O access, an adapter up to MAC id 69 without a
// flash window, and the driverless case without mapping or base-driver socket. A change to these
// rows reaches all four.
const KopFillRow kSerialFlashRows[] = {
    KOP_FILL(ReadFlash32, KopSerialReadFlash32),   KOP_FILL(ReadFlash16, KopSerialReadFlash16),
    KOP_FILL(ReadFlash8, KopSerialReadFlash8),     KOP_FILL(WriteFlash32, KopSerialWriteFlash32),
    KOP_FILL(WriteFlash16, KopSerialWriteFlash16), KOP_FILL(WriteFlash8, KopSerialWriteFlash8),
};

// Used when a flash window is mapped and neither another access mode nor I/O flash was chosen. The
// driverless group with a base-driver socket uses the same rows without testing for a window.
const KopFillRow kMemoryFlashRows[] = {
    KOP_FILL(ReadFlash32, KopMemReadFlash32),   KOP_FILL(ReadFlash16, KopMemReadFlash16),
    KOP_FILL(ReadFlash8, KopMemReadFlash8),     KOP_FILL(WriteFlash32, KopMemWriteFlash32),
    KOP_FILL(WriteFlash16, KopMemWriteFlash16), KOP_FILL(WriteFlash8, KopMemWriteFlash8),
};

// Needs the I/O flash fact and memory-mapped registers. When the registers themselves go through
// the CSR window or port I/O, the serial rows are chosen instead, even if the I/O flash flag is
// set.
const KopFillRow kIoFlashRows[] = {
    KOP_FILL(ReadFlash32, _KopTambReadFlashIo32),   KOP_FILL(ReadFlash16, _KopTambReadFlashIo16),
    KOP_FILL(ReadFlash8, _KopTambReadFlashIo8),     KOP_FILL(WriteFlash32, _KopTambWriteFlashIo32),
    KOP_FILL(WriteFlash16, _KopTambWriteFlashIo16), KOP_FILL(WriteFlash8, _KopTambWriteFlashIo8),
};

// The chipset flash functions are not part of this build: their slots are emptied so that an
// earlier choice does not stay.
const KopFillRow kNoFlashAccessRows[] = {
    KOP_FILL(ReadFlash32, nullptr),  KOP_FILL(ReadFlash16, nullptr),  KOP_FILL(ReadFlash8, nullptr),
    KOP_FILL(WriteFlash32, nullptr), KOP_FILL(WriteFlash16, nullptr), KOP_FILL(WriteFlash8, nullptr),
};

// The chipset LAN's NVM region through the shared code's flash cycles.
const KopFillRow kMokvFlashRows[] = {
    KOP_FILL(ReadFlash32, _KopMokvReadFlash32),   KOP_FILL(ReadFlash16, _KopMokvReadFlash16),
    KOP_FILL(ReadFlash8, _KopMokvReadFlash8),     KOP_FILL(WriteFlash32, _KopMokvWriteFlash32),
    KOP_FILL(WriteFlash16, _KopMokvWriteFlash16), KOP_FILL(WriteFlash8, _KopMokvWriteFlash8),
};
// Each MAC id gets exactly one kind of erase: generic for 0 to 6 and 8 to 10, serial for 7 and 11
// to 49, these rows for the chipset LAN ids 50 to 62, and the new-family rows from 63 on.
const KopFillRow kMokvEraseRows[] = {
    KOP_FILL(EraseFlashImage, _KopMokvEraseFlashImage),
    KOP_FILL(EraseFlashRegion, _KopMokvEraseFlashRegion),
};

// The region erase is the same function that the serial group installs for the older ids; the
// image erase is what differs. MAC ids 70 and 72 get both slots replaced again by the flash-module
// table once their flash is identified.
const KopFillRow kNewFamilyEraseRows[] = {
    KOP_FILL(EraseFlashImage, _KopTambRegisterSetEraseFlashImage),
    KOP_FILL(EraseFlashRegion, _KopTambSerialEraseFlashRegion),
};
// The family's wrappers of the device core's serial erases: they fail when the pins were not granted.
const KopFillRow kSerialEraseRows[] = {
    KOP_FILL(EraseFlashImage, _KopTambSerialEraseFlashImage),
    KOP_FILL(EraseFlashRegion, _KopTambSerialEraseFlashRegion),
};

// MAC id 31 lies in the serial-erase range 11 to 49, so this group has to come after that one to
// replace the image erase. The region erase from the serial group stays in force. WriteFlashImage
// replaces the generic writer of the default rows.
const KopFillRow kVarnothRows[] = {
    KOP_FILL(EraseFlashImage, _KopTambVarnothEraseFlashImage),
    KOP_FILL(WriteFlashImage, _KopTambVarnothWriteFlashImage),
};
// Among the groups of the main table, ReadFlashImage is filled for MAC id 67 here and for
// base-driver mode. The base-driver group comes later, so its reader wins when both apply.
const KopFillRow kPondoImageReadRows[] = {
    KOP_FILL(ReadFlashImage, _KopPondoReadFlashImageMemoryMappedIo),
};
// Applies from MAC id 70 on; on older ids the UpdateChecksumInImage slot stays null.
const KopFillRow kNewestChecksumRows[] = {
    KOP_FILL(UpdateChecksumInImage, _KopTambUpdateChecksumInImage),
};
// GetFlashProgrammingMode has to be in place when the main groups are done, because
// _KopTambInitAdapterFunctions asks for the mode right after them to recognise a flashless part.
// The two combo-image rows are opposites on kId72: MAC id 72 gets the Frusk parser, and the other
// ids above 69 get the Yelk one.
const KopFillRow kNewestFlashModeRows[] = {
    KOP_FILL(GetFlashProgrammingMode, _KopYelkGetFlashProgrammingMode),
    KOP_FILL_IF(KopFillUnless(kId72), GetModuleFromComboImage, _KopYelkGetModuleFromComboImage),
    KOP_FILL_IF(KopFillIf(kId72), GetModuleFromComboImage, _KopFruskGetModuleFromComboImage),
};
// Covers MAC ids 0 to 6 and 8 to 10. Id 7 is left out because it belongs to the serial-erase
// group.
const KopFillRow kGenericEraseRows[] = {
    KOP_FILL(EraseFlashImage, KopGenericEraseFlashImage),
    KOP_FILL(EraseFlashRegion, _KopGenericEraseFlashRegion),
};

// Replaces the three write slots and leaves the three read slots as the access groups set them.
// MAC id 40 with a mapped flash window therefore reads through the window and writes through the
// serial interface. The group must stay after the access groups, or they would put the window
// writes back.
const KopFillRow kId40SerialWriteRows[] = {
    KOP_FILL(WriteFlash32, KopSerialWriteFlash32),
    KOP_FILL(WriteFlash16, KopSerialWriteFlash16),
    KOP_FILL(WriteFlash8, KopSerialWriteFlash8),
};

// Moves flash and register access to the base driver together. Its group comes after the groups
// for register paths, flash access and the MAC id 67 image read, so it overrides whatever they
// chose. GetFlashOffset is filled in this mode and is null otherwise.
const KopFillRow kBaseDriverRows[] = {
    KOP_FILL(ReadFlash32, _KopBaseDriverReadFlash32),
    KOP_FILL(ReadFlash16, _KopBaseDriverReadFlash16),
    KOP_FILL(ReadFlash8, _KopBaseDriverReadFlash8),
    KOP_FILL(WriteFlash32, _KopBaseDriverWriteFlash32),
    KOP_FILL(WriteFlash16, _KopBaseDriverWriteFlash16),
    KOP_FILL(WriteFlash8, _KopBaseDriverWriteFlash8),
    KOP_FILL(ReadFlashImage, _KopBaseDriverReadFlashImage),
    KOP_FILL(ReadMacRegister32, _KopBaseDriverReadRegister32),
    KOP_FILL(WriteMacRegister32, _KopBaseDriverWriteRegister32),
    KOP_FILL(GetFlashOffset, _KopTambGetFlashOffset),
};

// The slot being filled does not mean that the check is active: the function answers false unless
// the handle's InitFlags contain 0x10, and just then reads the manageability control register.
const KopFillRow kPhyResetBlockRows[] = {
    KOP_FILL(CheckIfPhyResetIsBlocked, _KopTambCheckIfPhyResetIsBlocked),
};

// The three feature groups that follow each other here have different ranges. MAC id 54 gets K1
// and the jumbo-frame workaround but not ECC, ids 55 to 62 get all three, and ids from 63 on get
// K1 and ECC without the workaround.
const KopFillRow kK1Rows[] = {
    KOP_FILL(ConfigureK1, _KopTambConfigureK1),
};
// The function goes through the access layer's register calls, so it follows whichever register
// path this run of the filler selected.
const KopFillRow kEccRows[] = {
    KOP_FILL(ConfigureEcc, _KopGormConfigureEcc),
};
// Limited at both ends, MAC ids 54 to 62, by a fact of its own; kChipsetLan would also take in ids
// 50 to 53.
const KopFillRow kJumboWorkaroundRows[] = {
    KOP_FILL(ConfigureJumboFrames, _KopGormbConfigureJumboFrames),
};

// The packet buffer and the descriptor caches, one variant per generation.
const KopFillRow kFifoGenericRows[] = {
    KOP_FILL(GetFifoSize, _KopTambGetFifoSize),
    KOP_FILL(ReadFifo32, _KopTambReadFifo32),
    KOP_FILL(WriteFifo32, _KopTambWriteFifo32),
    KOP_FILL(GetFifoRange, _KopTambGetFifoRange),
};
// MAC id 64 alone. The generic group forbids kId64 and kAbove65, so id 65 stays with the generic
// functions although it belongs to the new family.
const KopFillRow kFifoFulvinRows[] = {
    KOP_FILL(GetFifoSize, _KopFulvinGetFifoSize),
    KOP_FILL(ReadFifo32, _KopFulvinReadFifo32),
    KOP_FILL(WriteFifo32, _KopFulvinWriteFifo32),
    KOP_FILL(GetFifoRange, _KopFulvinGetFifoRange),
};
// For MAC ids 66 to 69: the group needs kAbove65 and forbids kAbove69. ReadSelectedFifo32 appears
// here and in the Yelk rows, so the slot is null up to MAC id 65.
const KopFillRow kFifoHespaRows[] = {
    KOP_FILL(GetFifoSize, _KopHespaGetFifoSize),
    KOP_FILL(ReadFifo32, _KopHespaReadFifo32),
    KOP_FILL(WriteFifo32, _KopHespaWriteFifo32),
    KOP_FILL(GetFifoRange, _KopHespaGetFifoRange),
    KOP_FILL(ReadSelectedFifo32, _KopHespaReadSelectedFifo32),
};
// For MAC ids 70 and up. These ids also carry kAbove65, and the upper limit on the Hespa group is
// what keeps the two variants apart, so the result does not depend on their order.
const KopFillRow kFifoYelkRows[] = {
    KOP_FILL(GetFifoSize, _KopYelkGetFifoSize),
    KOP_FILL(ReadFifo32, _KopYelkReadFifo32),
    KOP_FILL(WriteFifo32, _KopYelkWriteFifo32),
    KOP_FILL(GetFifoRange, _KopYelkGetFifoRange),
    KOP_FILL(ReadSelectedFifo32, _KopYelkReadSelectedFifo32),
};
// One set of functions serves the whole new family from MAC id 63 on, unlike the FIFO slots above,
// which change three times over the same range.
const KopFillRow kDescriptorCacheRows[] = {
    KOP_FILL(GetDescriptorCacheSize, _KopTambGetDescriptorCacheSize),
    KOP_FILL(GetDescriptorCacheRange, _KopTambGetDescriptorCacheRange),
    KOP_FILL(ReadDescriptorCache32, _KopTambReadDescriptorCache32),
};
// The IEEE 1588 clock; the receive sequence ID up to MAC id 69.
const KopFillRow kTimesyncRows[] = {
    KOP_FILL(TimesyncGetSystemTime, _KopTambTimesyncGetSystemTime),
    KOP_FILL(TimesyncGetTxPacketTimestamp, _KopTambTimesyncGetTxPacketTimestamp),
    KOP_FILL(TimesyncGetRxPacketTimestamp, _KopTambTimesyncGetRxPacketTimestamp),
    KOP_FILL(TimesyncClearTxPacketTimestamp, _KopTambTimesyncClearTxPacketTimestamp),
    KOP_FILL(TimesyncClearRxPacketTimestamp, _KopTambTimesyncClearRxPacketTimestamp),
    KOP_FILL_IF(KopFillIf(kUpTo69), TimesyncGetRxSequenceId, _KopTambTimesyncGetRxSequenceId),
    KOP_FILL(TimesyncWriteTimeAdjustment, _KopTambTimesyncWriteTimeAdjustment),
    KOP_FILL(TimesyncAdjustForClockRateError, _KopTambTimesyncAdjustForClockRateError),
    KOP_FILL(TimesyncSetupSystemTimer, _KopTambTimesyncSetupSystemTimer),
    KOP_FILL(UpdateTargetTimeClock, _KopTambUpdateTargetTimeClock),
    KOP_FILL(CheckValidTimeStamp, _KopTambCheckValidTimeStamp),
};
// The rate correction and one-nanosecond unit of MAC ids above 65.
const KopFillRow kHespaTimesyncRows[] = {
    KOP_FILL(TimesyncAdjustForClockRateError, _KopHespaTimesyncAdjustForClockRateError),
    KOP_FILL(TimesyncSetupSystemTimer, _KopHespaTimesyncSetupSystemTimer),
};
// The last of three layers. MAC id 70 ends with the common clock reads and packet timestamps, the
// Hespa rate correction and timer set-up, and this time adjustment. Moving this group before the
// common one would bring back the older adjustment function.
const KopFillRow kYelkTimesyncRows[] = {
    KOP_FILL(TimesyncWriteTimeAdjustment, _KopYelkTimesyncWriteTimeAdjustment),
};

// Replaces the reset of the default rows and nothing else, so a VF device opened this way keeps
// the remaining slots that its MAC id selects.
const KopFillRow kVfRows[] = {
    KOP_FILL(ResetAdapter, _KopTambVfResetAdapter),
};

// Installed without a condition, on every MAC id, so a filled mail slot says nothing about whether
// the adapter supports virtual functions. The virtual-device slots below are the ones tied to a
// MAC id.
const KopFillRow kPfMailRows[] = {
    KOP_FILL(SendPhysicalFunctionMail, _KopTambSendPhysicalFunctionMail),
    KOP_FILL(RcvPhysicalFunctionMail, _KopTambRcvPhysicalFunctionMail),
};
// Filled for MAC id 64 alone; on other ids these four slots stay null.
const KopFillRow kVirtualDeviceRows[] = {
    KOP_FILL(GetVfDeviceCount, _KopTambGetVfDeviceCount),
    KOP_FILL(GetNumOfSupportedVfs, _KopTambGetNumOfSupportedVfs),
    KOP_FILL(EnableVirtualDevices, _KopTambEnableVirtualDevices),
    KOP_FILL(ScanForEnabledVirtualDevices, _KopTambScanForEnabledVirtualDevices),
};

// Groups are applied from top to bottom and a later row replaces an earlier one for the same slot,
// so the position of a group is part of its rule. For flash access exactly one of the six groups
// from CSR window to "newest" applies; the chipset, MAC id 40, driverless and base-driver groups
// may then override it, in that order. The EEE group must likewise precede "newest firmware": both
// fill GetFirmwareVersion, and MAC ids above 69 need the second one.
const KopFillGroup kTambFillGroups[] = {
    {"always", {}, kAlwaysRows},
    {"physical-function mail", {}, kPfMailRows},
    {"virtual devices of MAC id 64", KopFillIf(kId64), kVirtualDeviceRows},
    {"size word", KopFillIf(kSizeWord), kSizeWordRows},
    {"no size word", KopFillUnless(kSizeWord), kNoSizeWordRows},
    {"image writes", KopFillIf(kUpTo65), kImageRows},
    {"image writes, one address per port", KopFillUnless(kUpTo65), kPortImageRows},
    {"ETrack id", KopFillIf(kNewFamily), kETrackRows},
    {"integrated memory version", KopFillUnless(kUpTo69), kOtpVersionRows},
    {"integrated memory as OTP", KopFillIf(kEepromInit, kUpTo69), kYelkOtpRows},
    {"window registers", KopFillUnless(kIoAccess), kWindowRegisterRows},
    {"port I/O registers", KopFillIf(kIoAccess), kPortIoRegisterRows},
    {"CSR window registers", KopFillIf(kCsrAccess | kCsrCapable), kCsrRegisterRows},
    // Either access mode other than memory-mapped: one group each, as a need is all of its bits.
    {"flash by serial interface, CSR window", KopFillIf(kCsrAccess), kSerialFlashRows},
    {"flash by serial interface, port I/O", KopFillIf(kIoAccess), kSerialFlashRows},
    {"flash through the I/O BAR", KopFillIf(kIoFlash, kAnyAccess), kIoFlashRows},
    {"flash window", KopFillIf(kFlashWindow, kAnyAccess | kIoFlash), kMemoryFlashRows},
    {"no flash window", KopFillIf(kUpTo69, kAnyAccess | kIoFlash | kFlashWindow), kSerialFlashRows},
    {"no flash window, newest", KopFillUnless(kUpTo69 | kAnyAccess | kIoFlash | kFlashWindow), kNoFlashAccessRows},
    {"chipset flash", KopFillIf(kChipsetLan), kMokvFlashRows},
    {"erase, new family", KopFillIf(kNewFamily), kNewFamilyEraseRows},
    {"erase, chipset flash", KopFillIf(kChipsetLan), kMokvEraseRows},
    {"serial erase", KopFillIf(kSerialErase), kSerialEraseRows},
    {"generic erase", KopFillIf(kGenericErase), kGenericEraseRows},
    {"serial writes of MAC id 40", KopFillIf(kId40), kId40SerialWriteRows},
    {"MAC id 31 images", KopFillIf(kId31), kVarnothRows},
    {"MAC id 67 image read", KopFillIf(kId67), kPondoImageReadRows},
    {"newest image checksum", KopFillIf(kAbove69), kNewestChecksumRows},
    {"FIFO, generic", KopFillUnless(kId64 | kAbove65), kFifoGenericRows},
    {"FIFO, MAC id 64", KopFillIf(kId64), kFifoFulvinRows},
    {"FIFO, MAC ids 66 to 69", KopFillIf(kAbove65, kAbove69), kFifoHespaRows},
    {"FIFO, newest", KopFillIf(kAbove69), kFifoYelkRows},
    {"descriptor caches", KopFillIf(kNewFamily), kDescriptorCacheRows},
    {"RSS, filters and wake-up", KopFillIf(kAbove65), kPortFeatureRows},
    {"EEE", KopFillIf(kPondoLeds), kEeeRows},
    {"thermal sensor", KopFillIf(kPondoLeds | kUpTo69), kThermalRows},
    {"newest firmware", KopFillIf(kAbove69), kNewestFirmwareRows},
    {"newest programming mode and combo images", KopFillIf(kAbove69), kNewestFlashModeRows},
    {"driverless without mapping", KopFillIf(kDriverlessNoMapping, kBaseDriverSocket), kSerialFlashRows},
    {"driverless without mapping, base driver", KopFillIf(kDriverlessNoMapping | kBaseDriverSocket), kMemoryFlashRows},
    {"base-driver mode", KopFillIf(kBaseDriverMode), kBaseDriverRows},
    // MAC id 31 and the new family, the ids of the MSI-X fact.
    {"PHY reset block", KopFillIf(kMsiX), kPhyResetBlockRows},
    {"K1", KopFillIf(kK1), kK1Rows},
    {"packet-buffer ECC", KopFillIf(kEcc), kEccRows},
    {"jumbo-frame workaround", KopFillIf(kJumboWorkaround), kJumboWorkaroundRows},
    {"VF device", KopFillIf(kVfDevice), kVfRows},
    {"time synchronisation", KopFillIf(kTimesync), kTimesyncRows},
    {"time synchronisation, MAC ids above 65", KopFillIf(kTimesync | kAbove65), kHespaTimesyncRows},
    {"time synchronisation, MAC ids above 69", KopFillIf(kTimesync | kAbove69), kYelkTimesyncRows},
};

// Turns the MAC id, the init flags and the current state of the handle into the fact word; it
// writes nothing to the handle, which must not be null. For example, MAC id 64 opened with port
// I/O gets kIoAccess, kUpTo65, kUpTo69, kNewFamily and kId64 among others, but not kCsrCapable or
// kAbove65. The groups then select port I/O registers, serial flash access, the one-address image
// writes and the Fulvin FIFO functions.
uint64_t TambFillFacts(KOP_ADAPTER_HANDLE handle, uint32_t flags) {
    const uint64_t id = handle->MacType;
    uint64_t facts = 0;
    // The access field is cut out first and compared as a whole below, so a value that is neither
    // of the two modes counts as memory-mapped access.
    const uint32_t access = flags & KOP_TAMB_INIT_ACCESS_MASK;
    if (access == KOP_TAMB_INIT_CSR_WINDOW) facts |= kCsrAccess;
    if (access == KOP_TAMB_INIT_PORT_IO) facts |= kIoAccess;
    // The result may be null and is tested before use; without a family state, MAC id 6 is treated
    // as not being on a PCI-X bus.
    const KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    // MAC id 6 on a PCI-X bus behaves as if the caller had passed the I/O flash flag. The fact
    // loses its effect when another register access mode is chosen, since the I/O flash group
    // forbids both.
    if ((flags & KOP_TAMB_INIT_IO_FLASH) != 0 || (id == 6 && state != nullptr && state->pci_x != 0)) facts |= kIoFlash;
    if ((flags & KOP_TAMB_INIT_FORCE_BASE_DRIVER) != 0) facts |= kBaseDriverMode;
    // Decided by the PCI device ID and not by the MAC type, so it can accompany whatever other
    // facts the MAC id gives.
    if (_KopTambIsVirtualFunctionDeviceId(handle->Ids.DeviceId)) facts |= kVfDevice;
    // Ids 56 and 63 to 65 are left out. If CSR access is requested for one of them, the registers
    // stay on the mapped window while flash access still becomes serial, because the serial group
    // tests the access mode alone.
    if (id == 54 || id == 55 || (id >= 57 && id <= 62) || id > 65) facts |= kCsrCapable;
    // Read at the time of the call. _KopTambForceAccessToFlashByRegisters drops the old window and
    // maps the flash again before it runs the filler, so the fact reflects the new mapping.
    if (handle->FlashInformation.FlashWindow != nullptr) facts |= kFlashWindow;
    if (id <= 69) facts |= kUpTo69;
    // For this id the default rows skip the flash size, chip id, information and verification
    // slots, which therefore stay null.
    if (id == 71) facts |= kNoFlashInfo;
    if (id >= 63) facts |= kNewFamily;
    // Chipset LAN ids get their flash access from the shared code's flash cycles; that group
    // follows the window and serial groups, so it wins over the requested flash path.
    if (KopTambIsChipsetLan(id)) facts |= kChipsetLan;
    if (id == 7 || (id >= 11 && id <= 49)) facts |= kSerialErase;
    // Id 7 is excluded because the line above gives it the serial erase. Without the exclusion
    // both groups would apply and the generic one, being later, would win.
    if (id < 11 && id != 7) facts |= kGenericErase;
    if (id == 40) facts |= kId40;
    if (id >= 20) facts |= kMsi;
    // Also the condition for the PHY reset check, so a change made for MSI-X alone would move that
    // slot too.
    if (id == 31 || id >= 63) facts |= kMsiX;
    // The boundary between one MAC address for the adapter and one per port: ids up to 65 get
    // kImageRows, ids from 66 on get kPortImageRows.
    if (id <= 65) facts |= kUpTo65;
    if (id == 69) facts |= kMphy;
    // Id 20 is the one id that has both this fact and kMsi, as the size-word range ends where MSI
    // begins.
    if (id >= 13 && id <= 20) facts |= kSizeWord;
    if (id == 31) facts |= kId31;
    if (id == 67) facts |= kId67;
    if (id > 69) facts |= kAbove69;
    // Named for the LEDs but also the condition of the EEE group and, combined with kUpTo69, of
    // the thermal sensor. Id 68 gets all three; id 70 gets the LEDs and EEE without the sensor.
    if (id >= 67) facts |= kPondoLeds;
    // Matters from MAC id 70 on, since the one group that needs it also forbids kUpTo69. A run
    // without this flag leaves those OTP slots null, even if an earlier run had filled them.
    if ((flags & KOP_TAMB_INIT_EEPROM) != 0) facts |= kEepromInit;
    if (id == 64) facts |= kId64;
    if (id > 65) facts |= kAbove65;
    // The id is tested first, so the two mode queries are not made for ids above 69. Mapping can
    // become available during the life of an adapter: the forced register path enables it before
    // refilling the table, and this fact can change between two runs.
    if (id <= 69 && KopIsDriverlessMode() && !KopIsUserSpaceMappingAvailable()) facts |= kDriverlessNoMapping;
    // Zero is a valid socket, hence the comparison with >= 0; a negative value means there is
    // none. The fact has an effect only together with kDriverlessNoMapping.
    if (handle->BaseDriverSocket >= 0) facts |= kBaseDriverSocket;
    if (id >= 54) facts |= kK1;
    if (id >= 55) facts |= kEcc;
    // The upper end is needed here, unlike for K1 and ECC, because the new family starts at 63 and
    // must not get the workaround.
    if (id >= 54 && id <= 62) facts |= kJumboWorkaround;
    if (id == 72) facts |= kId72;
    // Ids 63 and 65 have no clock functions although their neighbour 64 does, so kNewFamily could
    // not stand in for this list.
    if (id == 31 || id == 52 || id == 64 || id >= 66) facts |= kTimesync;
    // Narrower than kFrom52: ids 53 to 62 get the pool-count query but not the packet
    // classification by MAC address.
    if (id == 52 || id >= 63) facts |= kPoolClassification;
    if (id >= 52) facts |= kFrom52;
    return facts;
}

}  // namespace tamb_fill

// The flash operations of MAC ids 70 (Yelk) and 72 (Frusk), stored once the flash is identified
// (_KopYelkInitFlashFunctions) and again by each later run of the filler. The image writes,
// module updates and verification of these parts are not built: their slots stay empty.
namespace tamb_fill_flashmod {

// A separate numbering for the flash-module table. Bit 0 means MAC id 70 here and CSR access in
// TambFillFact, so a fact word must be used with the groups it was built for.
enum TambFlashModFact : uint64_t {
    kFillModYelk = 1u << 0,       // MAC id 70
    kFillModFrusk = 1u << 1,      // MAC id 72
    // Modes 2 and 0 exclude each other, and in another mode both bits are clear; the operations of
    // the chip then stay as the common and module rows set them.
    kFillModNoFlash = 1u << 2,    // programming mode 2
    kFillModProtected = 1u << 3,  // programming mode 0
    // Comes from the role of the board and not from the MAC id or the mode, so it can be combined
    // with protected flash. The groups settle that case by forbidding this bit in the protected
    // rows.
    kFillModWholeImage = 1u << 4, // a board whose flash takes whole images only
};

// The base layer for both chips. The null rows matter because VerifyFlash may still hold the
// function from the main table; they empty the slot before the Yelk or Frusk rows fill it. An
// adapter that is neither of the two chips would keep the nulls.
const KopFillRow kFillModCommonRows[] = {
    KOP_FILL(ReadFlash32, KopFlswReadFlash32),
    KOP_FILL(ReadFlash16, KopFlswReadFlash16),
    KOP_FILL(ReadFlash8, KopFlswReadFlash8),
    KOP_FILL(WriteFlash32, KopFlswWriteFlash32),
    KOP_FILL(WriteFlash16, KopFlswWriteFlash16),
    KOP_FILL(WriteFlash8, KopFlswWriteFlash8),
    KOP_FILL(EnableFlashWrites, _KopFlswFlashWriteEnable),
    KOP_FILL(DisableFlashWrites, _KopFlswFlashWriteDisable),
    KOP_FILL(ReadFlashImage, _KopFlswReadFlashImage),
    KOP_FILL(EraseFlashImage, _KopYelkEraseFlashImage),
    KOP_FILL(EraseFlashRegion, KopFlswEraseFlashRegion),
    KOP_FILL(WriteFlashImage, _KopYelkWriteFlashImage),
    KOP_FILL(WriteFlashRegion, _KopFlswWriteFlashRegion),
    KOP_FILL(WriteSharedFlashImageEx, nullptr),
    KOP_FILL(VerifyFlash, nullptr),
    KOP_FILL(VerifyNvm, nullptr),
    KOP_FILL(VerifyNvmModule, _KopGenericVerifyNvmModule),
    KOP_FILL(UpdateFlashModule, nullptr),
    KOP_FILL(GetFlashModulePointer, _KopYelkGetFlashModulePointer),
    KOP_FILL(AcquireFlashOwnership, _KopYelkAcquireFlashOwnership),
    KOP_FILL(ReleaseFlashOwnership, _KopYelkReleaseFlashOwnership),
};
// Applied after the common rows, and so replaces their nulls for UpdateFlashModule,
// WriteSharedFlashImageEx, VerifyFlash and VerifyNvm. The erase, the image write and the flash
// ownership functions remain those of the common rows.
const KopFillRow kFillModYelkRows[] = {
    KOP_FILL(IsFlashModuleSupported, _KopYelkIsFlashModuleSupported),
    KOP_FILL(IsFlashModuleSigned, _KopYelkIsFlashModuleSigned),
    KOP_FILL(GetFlashModuleSize, _KopYelkGetFlashModuleSize),
    KOP_FILL(GetFlashModuleSizeFromBuffer, _KopYelkGetFlashModuleSizeFromBuffer),
    KOP_FILL(GetFlashModuleOffset, _KopYelkGetFlashModuleOffset),
    KOP_FILL(ReadFlashModule, _KopYelkReadFlashModule),
    KOP_FILL(UpdateFlashModule, _KopYelkUpdateFlashModule),
    KOP_FILL(WriteSharedFlashImageEx, _KopYelkWriteSharedFlashImageEx),
    KOP_FILL(VerifyFlash, _KopVerifyFlashYelk),
    KOP_FILL(VerifyNvm, _KopVerifyNvmYelk),
};
// The same slots as for Yelk except IsFlashModuleSigned, which gets no function here. Frusk shares
// the common layer, so it uses the Yelk image erase, image write, module pointer and ownership
// functions.
const KopFillRow kFillModFruskRows[] = {
    KOP_FILL(IsFlashModuleSupported, _KopFruskIsFlashModuleSupported),
    KOP_FILL(GetFlashModuleSize, _KopFruskGetFlashModuleSize),
    KOP_FILL(GetFlashModuleSizeFromBuffer, _KopFruskGetFlashModuleSizeFromBuffer),
    KOP_FILL(GetFlashModuleOffset, _KopFruskGetFlashModuleOffset),
    KOP_FILL(ReadFlashModule, _KopFruskReadFlashModule),
    KOP_FILL(UpdateFlashModule, _KopFruskUpdateFlashModule),
    KOP_FILL(WriteSharedFlashImageEx, _KopFruskWriteSharedFlashImageEx),
    KOP_FILL(VerifyFlash, _KopVerifyFlashFrusk),
    KOP_FILL(VerifyNvm, _KopVerifyNvmFrusk),
};
// Takes back what the common and chip rows have just installed, so it has to follow them. A null
// slot is how the table says that an operation does not exist on this part.
const KopFillRow kFillModNoFlashRows[] = {
    KOP_FILL(IsFlashModuleSupported, nullptr), KOP_FILL(GetFlashModuleSize, nullptr),
    KOP_FILL(ReadFlash32, nullptr),            KOP_FILL(ReadFlash16, nullptr),
    KOP_FILL(ReadFlash8, nullptr),             KOP_FILL(ReadFlashModule, nullptr),
    KOP_FILL(EnableFlashWrites, nullptr),      KOP_FILL(DisableFlashWrites, nullptr),
    KOP_FILL(WriteFlash32, nullptr),           KOP_FILL(WriteFlash16, nullptr),
    KOP_FILL(WriteFlash8, nullptr),            KOP_FILL(EraseFlashImage, nullptr),
    KOP_FILL(EraseFlashRegion, nullptr),       KOP_FILL(UpdateFlashModule, nullptr),
    KOP_FILL(WriteFlashImage, nullptr),        KOP_FILL(WriteFlashRegion, nullptr),
    KOP_FILL(WriteSharedFlashImageEx, nullptr), KOP_FILL(VerifyFlash, nullptr),
    KOP_FILL(VerifyNvm, nullptr),              KOP_FILL(VerifyNvmModule, nullptr),
};
// No modules: the whole image through slot WriteSharedFlashImageEx.
const KopFillRow kFillModWholeImageRows[] = {
    KOP_FILL(IsFlashModuleSupported, nullptr), KOP_FILL(GetFlashModuleSize, nullptr),
    KOP_FILL(ReadFlashModule, nullptr),        KOP_FILL(UpdateFlashModule, nullptr),
    KOP_FILL(VerifyFlash, nullptr),            KOP_FILL(VerifyNvm, nullptr),
    KOP_FILL(VerifyNvmModule, nullptr),        KOP_FILL(WriteSharedFlashImageEx, _KopYelkWriteFlashImageEx),
};
// In protected mode the flash cannot be erased or written as a whole, so both slots are emptied.
// Region writes stay possible through the checking functions in the next two tables.
const KopFillRow kFillModProtectedRows[] = {
    KOP_FILL(EraseFlashImage, nullptr),
    KOP_FILL(WriteFlashImage, nullptr),
};
// Replaces the plain region write of the common rows with one that checks the protection first. It
// sits in its own table because the checking function differs between the two chips and each group
// needs the chip bit as well as the protected bit.
const KopFillRow kFillModYelkProtectedRows[] = {
    KOP_FILL(WriteFlashRegion, _KopYelkWriteFlashRegionWithProtectionCheck),
};
// The Frusk counterpart. MAC id 72 in mode 0 on an ordinary board ends with null image erase and
// image write slots and this function for regions.
const KopFillRow kFillModFruskProtectedRows[] = {
    KOP_FILL(WriteFlashRegion, _KopFruskWriteFlashRegionWithProtectionCheck),
};

// Runs from general to special: common operations, the chip's modules, then the restrictions of
// the mode and the board. The first group needs and forbids nothing and so applies on each run.
// The protected groups forbid kFillModWholeImage, so a whole-image board in mode 0 keeps its image
// erase and image write and the unchecked region write.
const KopFillGroup kTambFillModGroups[] = {
    {"flash operations", KopFillIf(0, 0), kFillModCommonRows},
    {"Yelk modules", KopFillIf(kFillModYelk), kFillModYelkRows},
    {"Frusk modules", KopFillIf(kFillModFrusk), kFillModFruskRows},
    {"no flash", KopFillIf(kFillModNoFlash), kFillModNoFlashRows},
    {"whole-image board", KopFillIf(kFillModWholeImage), kFillModWholeImageRows},
    {"protected flash", KopFillIf(kFillModProtected, kFillModWholeImage), kFillModProtectedRows},
    {"protected flash, Yelk writes", KopFillIf(kFillModProtected | kFillModYelk, kFillModWholeImage),
     kFillModYelkProtectedRows},
    {"protected flash, Frusk writes", KopFillIf(kFillModProtected | kFillModFrusk, kFillModWholeImage),
     kFillModFruskProtectedRows},
};

}  // namespace tamb_fill_flashmod

// Returns a view of a table with static storage, so the caller owns nothing and the span stays
// valid. It has to be applied with the result of _KopTambFlashModuleFacts, as the bits of the main
// table mean something else.
std::span<const KopFillGroup> _KopTambFlashModuleFillGroups() { return tamb_fill_flashmod::kTambFillModGroups; }

// Builds the fact word for the flash-module groups. The handle must not be null, since it is read
// without a check. MAC id 70 in mode 0 on an ordinary board gives kFillModYelk |
// kFillModProtected, that is 1 + 8 = 9, which selects the common rows, the Yelk modules and both
// protected groups for Yelk.
uint64_t _KopTambFlashModuleFacts(KOP_ADAPTER_HANDLE handle) {
    using namespace tamb_fill_flashmod;
    uint64_t facts = 0;
    if (handle->MacType == 70) facts |= kFillModYelk;
    if (handle->MacType == 72) facts |= kFillModFrusk;
    // Calls the Yelk function directly and not through the GetFlashProgrammingMode slot, and uses
    // it for MAC id 72 as well. The mode is queried once and compared twice, so both facts come
    // from the same answer.
    const uint32_t mode = _KopYelkGetFlashProgrammingMode(handle);
    if (mode == KOP_TAMB_FLASH_MODE_NO_FLASH) facts |= kFillModNoFlash;
    if (mode == KOP_TAMB_FLASH_MODE_PROTECTED) facts |= kFillModProtected;
    // Independent of the mode above; the groups and not this function decide which of the two
    // prevails.
    if (KopTambHasRole(handle, KOP_TAMB_ROLE_WHOLE_IMAGE)) facts |= kFillModWholeImage;
    return facts;
}

// A flashless part (MAC ids 69 to 72 whose programming mode says no flash): no flash operation, and
// an OTP write goes on into the shadow RAM. The mode is read once the register slots are filled.
namespace tamb_fill_flashless {

// A third numbering, again starting at bit 0. The caller composes this word itself and does not
// derive it from TambFillFacts.
enum TambFlashlessFact : uint64_t {
    kFlashlessPart = 1u << 0,    // MAC ids 69 to 72 in programming mode 2
    // Set in addition to kFlashlessPart and not in its place, so the newer ids get the rows of
    // both groups.
    kFlashlessNewest = 1u << 1,  // and MAC id 70 or above: no EEPROM version either
};

// Empties flash slots that the main groups filled from the MAC id alone, among them the write
// enable and disable, the erases and the image write. Left in place, they would offer flash
// operations on a part without flash. The last row goes the other way and installs
// WriteOtpToShadowRam, which no other table here fills.
const KopFillRow kFlashlessRows[] = {
    KOP_FILL(IsFlashModuleSupported, nullptr), KOP_FILL(IsFlashModuleSigned, nullptr),
    KOP_FILL(GetFlashModuleSize, nullptr),     KOP_FILL(ReadFlash32, nullptr),
    KOP_FILL(ReadFlash16, nullptr),            KOP_FILL(ReadFlash8, nullptr),
    KOP_FILL(ReadFlashModule, nullptr),        KOP_FILL(EnableFlashWrites, nullptr),
    KOP_FILL(DisableFlashWrites, nullptr),     KOP_FILL(WriteFlash32, nullptr),
    KOP_FILL(WriteFlash16, nullptr),           KOP_FILL(WriteFlash8, nullptr),
    KOP_FILL(EraseFlashImage, nullptr),        KOP_FILL(EraseFlashRegion, nullptr),
    KOP_FILL(UpdateFlashModule, nullptr),      KOP_FILL(WriteFlashImage, nullptr),
    KOP_FILL(WriteFlashRegion, nullptr),       KOP_FILL(WriteSharedFlashImageEx, nullptr),
    KOP_FILL(VerifyFlash, nullptr),            KOP_FILL(WriteOtpToShadowRam, _KopYelkWriteOtpToShadowRam),
};
// Apart from the other rows because MAC id 69 keeps the GetEepromVersion function of the default
// rows even when it has no flash.
const KopFillRow kFlashlessVersionRows[] = {
    KOP_FILL(GetEepromVersion, nullptr),
};

// The second group needs its own bit alone; that it comes with the first is ensured by the caller,
// which sets both bits from MAC id 70 on.
const KopFillGroup kTambFlashlessGroups[] = {
    {"flashless part", KopFillIf(kFlashlessPart), kFlashlessRows},
    {"flashless part, no EEPROM version", KopFillIf(kFlashlessNewest), kFlashlessVersionRows},
};

}  // namespace tamb_fill_flashless

// A read-only view of the main table in the order of application. The flash-module and flashless
// groups are not part of it; _KopTambInitAdapterFunctions brings them in separately.
std::span<const KopFillGroup> _KopTambFillGroups() { return tamb_fill::kTambFillGroups; }

// Rebuilds the whole function table for the given flags and may be called again on an open
// adapter, as _KopTambSetIoMode does. The flags are not stored here or merged with earlier ones,
// so a caller has to pass the full set it wants. The order is facts, clearing, main groups,
// flashless corrections, then the flash operations of MAC ids 70 and 72. Slots are empty between
// clearing and filling, so the table must not be used by others during a run.
uint32_t _KopTambInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t init_flags) {
    using namespace tamb_fill;
    if (handle == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Collected in one go before the tables are touched, so all groups of this run are judged
    // against the same facts.
    const uint64_t facts = TambFillFacts(handle, init_flags);
    // Needed because a group that does not apply leaves its slots alone. Without the clearing, a
    // change from the CSR window to port I/O would keep IsPciCsrSupported from the earlier run.
    _KopClearAdapterFunctions(handle);
    // The extension holds slots of its own, such as GetOriginalETrackIdOffset, and is cleared
    // separately. It is optional, hence the null test, and the size is that of the structure and
    // not of the pointer.
    if (handle->Extension != nullptr) std::memset(static_cast<void*>(handle->Extension), 0, sizeof(*handle->Extension));
    // From here on the register slots work again, and the steps below rely on that.
    KopApplyFillGroups(handle, kTambFillGroups, facts);
    const uint64_t id = handle->MacType;
    // The range is tested first, so other ids are not asked for a programming mode. The question
    // goes through the access layer and therefore has to follow the main groups, which install
    // GetFlashProgrammingMode from MAC id 70 on.
    if (id >= 69 && id <= 72 && KopGetFlashProgrammingMode(handle) == KOP_TAMB_FLASH_MODE_NO_FLASH) {
        using namespace tamb_fill_flashless;
        // Uses the flashless bits and not `facts`: bit 0 of the main word would be read as
        // "flashless part". MAC id 69 passes 1 and loses the flash operations; MAC id 71 passes 3
        // and loses the EEPROM version too.
        KopApplyFillGroups(handle, kTambFlashlessGroups, id >= 70 ? kFlashlessPart | kFlashlessNewest : kFlashlessPart);
    }
    // A run after the flash identification keeps the Yelk and Frusk flash operations it installed.
    if ((handle->MacType == 70 || handle->MacType == 72) && handle->FlashInformation.FlashSize != 0)
        _KopYelkInitFlashFunctions(handle);
    // A null handle is the one failure reported. An operation the adapter lacks shows as a null
    // slot and not as an error from this function.
    return KOP_SUCCESS;
}

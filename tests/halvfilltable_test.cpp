// The 100G module's function-table filler against a reference copy of the fill as it stood when
// the filler was a list of assignments: for every combination of stored init flags, open flags,
// flash programming mode, flash window, base-driver binding, tools queue in CSR, external PHY and
// starting table, on a driverless and on a kernel-driver open, both must leave the same pointer
// in every slot and the same handle flags.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../adapters/module7/halv_bit_bang.h"
#include "../adapters/module7/halv_common.h"
#include "../adapters/module7/halv_controlq.h"
#include "../adapters/module7/halv_dcb.h"
#include "../adapters/module7/halv_eeprom.h"
#include "../adapters/module7/halv_flash.h"
#include "../adapters/module7/halv_flash_update.h"
#include "../adapters/module7/halv_flash_validate.h"
#include "../adapters/module7/halv_i_fwlog.h"
#include "../adapters/module7/halv_i_link.h"
#include "../adapters/module7/halv_i_phy.h"
#include "../adapters/module7/halv_osdep.h"
#include "../adapters/module7/halv_sched.h"
#include "../adapters/module7/halv_txrx.h"
#include "kopdeviceos.h"
#include "kopgeneric.h"
#include "kopphyeeprom.h"
#include "kopphyflash.h"
#include "support/filltable.h"
#include "support/halvopened.h"

namespace halvfilltable_test {

namespace {

// Decides whether registers go through the base driver. The force flag wins alone; the access flag
// also needs a non-empty interface name and driverless mode. With the access flag and a name
// starting with 'h', a driverless open gives true and a kernel-driver open gives false.
bool ReferenceBaseDriverRegisters(KOP_ADAPTER_HANDLE handle, uint32_t flags) {
    // The force case returns before the device context is looked at, so it holds even for a handle
    // that has no context or no interface name.
    if ((flags & KOP_INIT_FORCE_BASE_DRIVER) != 0) return true;
    // The null test must stay in front of the name test, because it is what keeps a handle without
    // a device context from being dereferenced. Only the first character counts, so a name
    // starting with a terminator is unbound.
    const bool bound = handle->OsDeviceContext != nullptr && handle->OsDeviceContext->InterfaceName[0] != '\0';
    return (flags & KOP_INIT_BASE_DRIVER_ACCESS) != 0 && bound && KopIsDriverlessMode();
}

// The fill as a list of assignments, group by group.
uint32_t ReferenceFill(KOP_ADAPTER_HANDLE handle, uint32_t init_flags) {
    // The family state is fetched before anything is stored, so a handle without one is rejected
    // with its table unchanged.
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // This is a reference into the handle, not a copy: each assignment below takes effect at once,
    // a later one replaces an earlier one, and a slot that no taken branch names keeps the pointer
    // it started with.
    KOP_ADAPTER_FUNCTIONS& f = handle->Functions;
    // Two flag sets are in play. The groups are chosen by the flags stored in the handle, while
    // the init_flags argument is used only for the base-driver decision near the end.
    const uint32_t stored = handle->InitFlags;

    // Always.
    f.InitAdapterFunctions = _KopHalvInitAdapterFunctions;
    f.InitializeAdapter = _KopHalvInitializeAdapter;
    f.ReleaseAdapter = _KopHalvReleaseAdapter;
    f.StartAdapter = _KopHalvStartAdapter;
    f.StopAdapter = _KopHalvStopAdapter;
    f.ResetAdapter = _KopHalvResetAdapter;
    f.ResetAdapterEx = _KopHalvResetAdapterEx;
    f.GetAdapterFamily = _KopHalvGetAdapterFamily;
    f.GetRegisterSetAddress = _KopHalvGetRegisterSetAddress;
    // These two register accessors are defaults. The base-driver group further down replaces them,
    // so that group has to stay after this one. The MSI-X memory accessors that follow are not
    // replaced.
    f.ReadMacRegister32 = _KopHalvReadMacRegister32;
    f.WriteMacRegister32 = _KopHalvWriteMacRegister32;
    f.ReadMsixMemory32 = _KopGenericReadMsixMemory32;
    f.WriteMsixMemory32 = _KopGenericWriteMsixMemory32;
    f.SetInterrupts = _KopHalvSetInterrupts;
    f.GetFirmwareStatus = _KopHalvGetFirmwareStatus;
    // Both LED slots deliberately compare equal to one function, so a filler that puts different
    // functions in the single and the plural slot fails the comparison.
    f.BlinkAdapterLed = _KopHalvBlinkAdapterLed;
    f.BlinkAdapterLeds = _KopHalvBlinkAdapterLed;
    f.GetFirmwareRecoveryMode = _KopHalvGetFirmwareRecoveryMode;
    f.GetFirmwareVersion = _KopHalvGetFirmwareVersion;
    f.FindPfaSubmoduleOffsetInBuffer = _KopHalvFindPfaSubmoduleOffsetInBuffer;
    f.GetTlvOffset = _KopHalvGetTlvOffset;
    f.GetTlvSize = _KopHalvGetTlvSize;
    f.GetTlvsFromPfa = _KopHalvGetTlvsFromPfa;
    f.GetPfa = _KopHalvGetPfa;
    f.FindPfaSubmoduleInBuffer = _KopHalvFindPfaSubmoduleInBuffer;
    f.WriteActivate = _KopHalvWriteActivate;
    f.SetWakeUpFilters = _KopHalvSetWakeUpFilters;
    f.ClearWakeUpStatus = _KopHalvClearWakeUpStatus;
    f.GetWakeUpStatus = _KopHalvGetWakeUpStatus;
    f.GetFwLockdownSupport = _KopHalvGetFwLockdownSupport;
    f.GetFwLockdownStatus = _KopHalvGetFwLockdownStatus;
    f.GetMsiCapabilities = _KopGenericGetMsiCapabilities;
    f.IsFpgaDevice = _KopHalvIsFpgaDevice;
    f.ReadSerialNumber = _KopHalvReadSerialNumber;
    f.GetFlashProgrammingMode = _KopHalvGetFlashProgrammingMode;
    f.GetFlashImageType = _KopHalvGetFlashImageType;
    f.ActivateNewFirmware = _KopHalvActivateNewFirmware;
    f.IsPendingUpdate = _KopHalvIsPendingUpdate;
    f.IsEomDone = _KopHalvIsEomDone;
    f.PrepareUpdate = _KopHalvPrepareUpdate;
    f.GetRequiredResetLevel = _KopHalvGetRequiredResetLevel;
    f.IsResetRestrictionSupported = _KopHalvIsResetRestrictionSupported;
    f.IsNvmUnifiedUpdateSupported = _KopHalvIsNvmUnifiedUpdateSupported;
    f.IsTxTopoSchedEnabled = _KopHalvIsTxTopoSchedEnabled;
    // Packages.
    f.WriteFlexpakPackage = _KopHalvWriteFlexpakPackage;
    f.ReadFlexpakPackageSelected = _KopHalvReadFlexpakPackageSelected;
    f.GetFlexpakPackageInfo = _KopHalvGetFlexpakPackageInfo;
    f.GetFlexpakPackageInfoFromBuffer = _KopHalvGetFlexpakPackageInfoFromBuffer;
    f.TestFlexpakPackage = _KopHalvTestFlexpakPackage;
    // Firmware debug dump and firmware log.
    f.IsFwDebugDumpClusterAvailable = _KopHalvIsFwDebugDumpClusterAvailable;
    f.InitializeFwDebugDump = _KopHalvInitializeFwDebugDump;
    f.AcquireFwDebugDump = _KopHalvAcquireFwDebugDump;
    f.GetDebugDumpClusterId = _KopHalvGetDebugDumpClusterId;
    f.SetFwLogConfiguration = _KopHalvSetFwLogConfiguration;
    f.GetFwLogConfiguration = _KopHalvGetFwLogConfiguration;
    f.StartFwLogAcquisition = _KopHalvStartFwLogAcquisition;
    f.AcquireFwLogs = _KopHalvAcquireFwLogs;
    f.StopFwLogAcquisition = _KopHalvStopFwLogAcquisition;
    f.ResetFwLog = _KopHalvResetFwLog;
    // Clock hardware: CGU, SMA, recovered clocks, GNSS.
    f.IsCguConfigSupported = _KopHalvIsCguConfigSupported;
    // The clock and GNSS slots are stored without asking whether the hardware is there, so a
    // non-null slot here says nothing about the board. Callers have the IsCguConfigSupported and
    // IsGpsPresent slots for that question.
    f.GetSmaConfiguration = _KopHalvGetSmaConfiguration;
    f.SetSmaConfiguration = _KopHalvSetSmaConfiguration;
    f.GetPhyRecoveredClockOutput = _KopHalvGetPhyRecoveredClockOutput;
    f.SetPhyRecoveredClockOutput = _KopHalvSetPhyRecoveredClockOutput;
    f.GetCguAbilities = _KopHalvGetCguAbilities;
    f.GetCguInfo = _KopHalvGetCguInfo;
    f.GetCguInputConfig = _KopHalvGetCguInputConfig;
    f.SetCguInputConfig = _KopHalvSetCguInputConfig;
    f.GetCguOutputConfig = _KopHalvGetCguOutputConfig;
    f.SetCguOutputConfig = _KopHalvSetCguOutputConfig;
    f.SetCguOutputConfigEx = _KopHalvSetCguOutputConfigEx;
    f.GetCguReferencePriority = _KopHalvGetCguReferencePriority;
    f.SetCguReferencePriority = _KopHalvSetCguReferencePriority;
    f.GetCguInputName = _KopHalvGetCguInputName;
    f.GetCguDpllStatus = _KopHalvGetCguDpllStatus;
    f.IsGpsPresent = _KopHalvIsGpsPresent;
    f.GpsGetInfo = _KopHalvGpsGetInfo;
    f.GpsReadData = _KopHalvGpsReadData;
    f.GpsGetRfBlockState = _KopHalvGpsGetRfBlockState;
    f.GpsSendConfig = _KopHalvGpsSendConfig;
    // Image validation and minimum security revisions.
    f.ValidateImageForUpdate = _KopHalvValidateImageForUpdate;
    f.ValidateModuleForUpdate = _KopHalvValidateModuleForUpdate;
    f.IsOptInSupported = _KopHalvIsOptInSupported;
    f.UpdateMinimalSecurityRevision = _KopHalvUpdateMinimalSecurityRevision;
    f.IsSecurityCheckDisabled = _KopHalvIsSecurityCheckDisabled;

    // The mode is read once, after the unconditional slots are stored, so the
    // GetFlashProgrammingMode slot is already filled here even when the starting table was all
    // null.
    const uint32_t mode = KopGetFlashProgrammingMode(handle);
    // The three facts overlap. Blank mode sets spi_mode and spi_path, debug sets spi_path and
    // firmware_path, firmware sets only firmware_path, and global blank sets none of them. Code
    // that tests spi_mode therefore treats global blank like the firmware and debug modes.
    const bool spi_mode = mode == HALV_FLASH_MODE_BLANK;
    const bool spi_path = mode == HALV_FLASH_MODE_DEBUG || mode == HALV_FLASH_MODE_BLANK;
    const bool firmware_path = mode == HALV_FLASH_MODE_FIRMWARE || mode == HALV_FLASH_MODE_DEBUG;

    // Firmware interface.
    if (stored >= KOP_INIT_FIRMWARE_COMMANDS) {
        // The surrounding test compares the stored flags as a number, so a larger flag value
        // enters without the firmware-commands bit itself. Inside, this pair is stored first and
        // then overwritten unless the mode is blank. It survives only for blank mode with the
        // EEPROM flag; blank mode without that flag leaves both slots as they were.
        if ((stored & KOP_INIT_EEPROM) != 0) {
            f.SetMacAddress = _KopHalvSetAdapterMacAddress;
            f.ReadAdapterMacAddress = _KopHalvReadAdapterMacAddress;
        }
        if (!spi_mode) {
            f.SetMacAddress = _KopHalvSetAdapterMacAddressAq;
            f.ReadAdapterMacAddress = _KopHalvReadAdapterMacAddressAq;
        }
        // The admin-queue, control-queue and NVM feature slots depend only on the enclosing
        // numeric test and not on the flash mode, so a blank flash gets them as well.
        f.InitializeAdminQ = _KopHalvInitializeAdminQ;
        f.ShutdownAdminQ = _KopHalvShutdownAdminQ;
        f.SendAdminQCmd = _KopHalvSendAdminQCmd;
        f.ClearSendAdminQ = _KopHalvClearSendAdminQ;
        f.ReceiveAdminQCmd = _KopHalvReceiveAdminQCmd;
        f.ReadNvmFeatureConfig = _KopHalvReadNvmFeatureConfig;
        f.WriteNvmImmediateFields = _KopHalvWriteNvmImmediateFields;
        f.WriteNvmFeatureConfig = _KopHalvWriteNvmFeatureConfig;
        f.ReadNvmImmediateFields = _KopHalvReadNvmImmediateFields;
        f.SaveFactorySettings = _KopHalvSaveFactorySettings;
        f.CheckFwApiSupport = _KopHalvCheckFwApiSupport;
        f.InitializeControlQ = _KopHalvInitializeControlQ;
        f.ShutdownControlQ = _KopHalvShutdownControlQ;
        f.SendControlQCmd = _KopHalvSendControlQCmd;
        f.ClearSendControlQ = _KopHalvClearSendControlQ;
        f.ReceiveControlQCmd = _KopHalvReceiveControlQCmd;
        f.IsControlQSupported = _KopHalvIsControlQSupported;
    }

    // Shadow RAM; on a blank flash (SPI mode) the MAC-address rewrite and the checksum update go
    // through the SPI controller.
    if ((stored & KOP_INIT_EEPROM) != 0) {
        // This group needs the EEPROM bit itself, unlike the numeric test of the firmware group.
        // Apart from the three slots chosen by mode at its end, its pointers are the same in all
        // four flash modes.
        f.GetEepromSize = _KopHalvGetShadowRamSize;
        f.GetEepromVersion = _KopHalvGetEepromVersion;
        f.GetEepromVersionEx = _KopHalvGetEepromVersionEx;
        f.IsShadowRamWordAPointer = _KopHalvIsShadowRamWordAPointer;
        f.ReadETrackId = _KopHalvReadETrackId;
        f.WriteETrackId = _KopHalvWriteETrackId;
        f.ReadPartNumberString = _KopHalvReadPartNumberString;
        f.WriteEeprom16 = _KopHalvWriteShadowRam16;
        f.ReadEeprom16 = _KopHalvReadShadowRam16;
        f.ReadEepromBuffer16 = _KopHalvReadShadowRamBuffer16;
        f.ValidateEepromChecksum = _KopHalvVerifyShadowRamSwChecksum;
        f.CalculateEepromChecksum = _KopHalvCalculateShadowRamSwChecksum;
        f.WriteEepromImage = _KopHalvWriteShadowRamImage;
        f.WriteSharedEepromImage = _KopHalvWriteSharedShadowRamImage;
        f.ReadMacAddressFromEeprom = _KopHalvReadMacAddressFromEeprom;
        f.ReadMacAddressByIndex = _KopHalvReadMacAddressByIndex;
        f.WriteMacAddressToEeprom = _KopHalvWriteMacAddressToEeprom;
        f.GetNetlistVersion = _KopHalvGetNetlistVersion;
        // Only blank mode takes this branch. Global blank goes to the other one and gets the
        // shadow RAM functions, although its flash is written by bit-banging.
        if (spi_mode) {
            f.WriteMacAddressByIndex = _KopHalvSpiWriteMacAddressByIndex;
            f.UpdateEepromChecksum = _KopHalvSpiUpdateChecksum;
            // The EEPROM group stores this flash slot because in blank mode the flash group does
            // not: its two assignments to the slot belong to global blank and to the firmware
            // path. So in blank mode the slot depends on the EEPROM flag, and without that flag it
            // keeps its starting value.
            f.WriteSharedFlashImageEx = _KopHalvSpiWriteFlashImageEx;
        } else {
            f.WriteMacAddressByIndex = _KopHalvWriteMacAddressByIndex;
            f.UpdateEepromChecksum = _KopHalvUpdateShadowRamSwChecksum;
        }
    }

    // Flash.
    if ((stored & KOP_INIT_FLASH) != 0) {
        f.AcquireFlashOwnership = _KopHalvAcquireFlashOwnership;
        f.ReleaseFlashOwnership = _KopHalvReleaseFlashOwnership;
        // The global-blank mode reads, verifies, erases and writes by bit-banging.
        if (mode != HALV_FLASH_MODE_GLOBAL_BLANK) {
            // Firmware, debug and blank modes share these two functions. Erase and write are not
            // set here: debug and blank get them from the SPI group below, and in firmware mode
            // EraseFlashImage and WriteFlashImage keep whatever the starting table held.
            f.ReadFlashImage = _KopHalvReadFlashImageByPages;
            f.VerifyFlash = _KopVerifyFlash;
        } else {
            // Global blank has neither spi_path nor firmware_path, so the later blocks leave these
            // five slots alone. The same mode receives no GetFlashSize, WriteFlashImageEx or
            // module slots, which stay null when the starting table is empty.
            f.ReadFlashImage = _KopHalvBitBangReadFlashImage;
            f.VerifyFlash = _KopHalvBitBangVerifyFlash;
            f.EraseFlashImage = _KopHalvBitBangEraseFlashImage;
            f.WriteFlashImage = _KopHalvBitBangWriteFlashImage;
            f.WriteSharedFlashImageEx = _KopHalvBitBangWriteSharedFlashImageEx;
        }
        f.IsFlashModuleSupported = _KopHalvIsFlashModuleSupported;
        f.IsFlashModuleSigned = _KopHalvIsFlashModuleSigned;
        f.GetFlashModuleSizeFromBuffer = _KopHalvGetFlashModuleSizeFromBuffer;
        f.GetModuleFromComboImage = _KopHalvGetModuleFromComboImage;
        // The reader is chosen by precedence: a mapped window beats the mode, then the SPI
        // controller serves debug and blank, and firmware and global blank take the last branch.
        // For example, debug mode with a window reads through KopMemReadFlash8, and without one
        // through _KopHalvSpiReadFlash8.
        if (handle->FlashInformation.FlashWindow != nullptr) {
            f.ReadFlash8 = KopMemReadFlash8;
            f.ReadFlash16 = KopMemReadFlash16;
            f.ReadFlash32 = KopMemReadFlash32;
        } else if (spi_path) {
            f.ReadFlash8 = _KopHalvSpiReadFlash8;
            f.ReadFlash16 = _KopHalvSpiReadFlash16;
            f.ReadFlash32 = _KopHalvSpiReadFlash32;
        } else {
            f.ReadFlash8 = _KopHalvReadFlash8;
            f.ReadFlash16 = _KopHalvReadFlash16;
            f.ReadFlash32 = _KopHalvReadFlash32;
        }
        // This is tested apart from the window, so with a window mapped in debug or blank mode
        // only the fixed-width reads use memory, while sizing, erasing and writing still go
        // through the SPI controller.
        if (spi_path) {
            f.GetFlashSize = _KopHalvSpiGetFlashSize;
            f.EraseFlashImage = _KopHalvSpiEraseFlashImage;
            f.WriteFlashImage = _KopHalvSpiWriteFlashImage;
            f.WriteFlashImageEx = _KopHalvSpiWriteFlashImageEx;
        }
        // Debug mode passes both this test and the one before it and ends up with both sets. They
        // do not collide, since the SPI block stores WriteFlashImageEx and this one stores
        // WriteSharedFlashImageEx, which are different slots.
        if (firmware_path) {
            f.GetFlashModuleSize = _KopHalvGetFlashModuleSize;
            f.GetFlashModulePointer = _KopHalvGetFlashModulePointerOffset;
            f.GetFlashModuleOffset = _KopHalvGetFlashModuleOffset;
            f.ReadFlashModule = _KopHalvReadFlashModule;
            f.ReadFlashBuffer = _KopHalvReadFlashBuffer;
            f.VerifyNvm = _KopHalvVerifyNvm;
            f.VerifyNvmModule = _KopGenericVerifyNvmModule;
            f.UpdateFlashModule = _KopHalvUpdateFlashModule;
            f.UpdateFlashModuleEx = _KopHalvUpdateFlashModuleEx;
            f.WriteSharedFlashImageEx = _KopHalvWriteSharedFlashImageEx;
        }
    }

    // Alternate RAM.
    if (stored != 0 && (!KopIsDriverlessMode() || state->Hw.tools_q_in_csr != 0)) {
        // Alternate RAM needs some stored flag and either a kernel driver or the tools queue in
        // CSR. With stored flags of 0 the three slots stay untouched, and so they do on a
        // driverless open where tools_q_in_csr is 0.
        f.ReadAltRam32 = _KopHalvReadAltRam32;
        f.WriteAltRam32 = _KopHalvWriteAltRam32;
        f.GetAltRamSize = _KopHalvGetAltRamSize;
    }

    // Registers through the base driver.
    if (ReferenceBaseDriverRegisters(handle, init_flags)) {
        // The flag is only ever raised here and not cleared when the condition is false, so
        // whoever compares two fills must reset it first, as Run does. The register slots are
        // replaced whatever the stored flags are.
        state->RegistersThroughBaseDriver = 1;
        f.ReadMacRegister32 = _KopBaseDriverReadRegister32;
        f.WriteMacRegister32 = _KopBaseDriverWriteRegister32;
        // These replace the readers chosen in the flash group, including the mapped-window ones,
        // so the order matters. Debug mode with a window and the force flag ends with
        // _KopHalvReadFlash8, while its erase and write slots remain the SPI ones. Without the
        // flash flag the read slots are left alone.
        if ((stored & KOP_INIT_FLASH) != 0) {
            f.ReadFlash8 = _KopHalvReadFlash8;
            f.ReadFlash16 = _KopHalvReadFlash16;
            f.ReadFlash32 = _KopHalvReadFlash32;
        }
    }

    // Transmit and receive.
    if ((stored & KOP_INIT_TXRX) != 0) {
        // The whole group hangs on the transmit/receive bit. Without it a table that started empty
        // keeps null in these slots, so a caller cannot count on them after an open that asked
        // only for EEPROM or flash.
        f.AllocateTransmitResources = _KopHalvAllocateTransmitResources;
        f.AllocateReceiveResources = _KopHalvAllocateReceiveResources;
        f.FreeTransmitResources = _KopHalvFreeTransmitResources;
        f.FreeReceiveResources = _KopHalvFreeReceiveResources;
        f.FreeReceiveResourcesPerQueue = _KopHalvFreeReceiveResourcesPerQueue;
        f.GetTxResourceAllocationAmount = _KopHalvGetTxResourceAllocationAmount;
        f.GetRxResourceAllocationAmount = _KopHalvGetRxResourceAllocationAmount;
        f.GetTxControlStructure = _KopHalvGetTxControlStructure;
        f.GetRxControlStructure = _KopHalvGetRxControlStructure;
        f.GetTxControlStructureForQueue = _KopHalvGetTxControlStructureForQueue;
        f.GetRxControlStructureForQueue = _KopHalvGetRxControlStructureForQueue;
        f.SetRxDescriptorType = _KopHalvSetRxDescriptorType;
        f.GetRxDescriptorType = _KopHalvGetRxDescriptorType;
        f.GetTxQueueCount = _KopHalvGetTxQueueCount;
        f.GetRxQueueCount = _KopHalvGetRxQueueCount;
        f.GetCurrentTxQueue = _KopHalvGetCurrentTxQueue;
        f.GetCurrentRxQueue = _KopHalvGetCurrentRxQueue;
        f.SetCurrentTxQueue = _KopHalvSetCurrentTxQueue;
        f.SetCurrentRxQueue = _KopHalvSetCurrentRxQueue;
        f.DisableRxQueue = _KopHalvDisableRxQueue;
        f.IsQueueEnabled = _KopHalvIsQueueEnabled;
        f.GetSupportedResourceMethods = _KopHalvGetSupportedResourceMethods;
        f.SetResourceCalculationMethod = _KopHalvSetResourceCalculationMethod;
        // The transmit count comes from a function outside the module's own _KopHalv set, while
        // the receive count next to it is a module function. The test compares pointers, so the
        // two must not be made uniform.
        f.GetTransmitResourceCountOnQueue = _KopGetTransmitResourceCountOnQueue;
        f.GetReceiveResourceCountOnQueue = _KopHalvGetReceiveResourceCountOnQueue;
        f.GetTransmitDescriptorCountOnQueue = _KopHalvGetTransmitDescriptorCountOnQueueWb;
        f.SetTransmitUnit = _KopHalvSetTransmitUnit;
        f.SetReceiveUnit = _KopHalvSetReceiveUnit;
        f.TransmitPackets = _KopHalvTransmitPackets;
        f.LoadPackets = _KopHalvLoadPackets;
        f.TransmitDataOnQueue = _KopHalvTransmitDataOnQueue;
        f.TransmitDescriptorOnQueue = _KopHalvTransmitDescriptorOnQueue;
        f.TransmitDataOnQueueAndConfirm = _KopHalvTransmitDataOnQueueAndConfirm;
        f.TransmitDataAndDescriptorOnQueue = _KopHalvTransmitDataAndDescriptorOnQueue;
        f.TransmitDataAndDescOnQueueAndConfirm = _KopHalvTransmitDataAndDescOnQueueAndConfirm;
        f.ReceiveDataOnQueue = _KopHalvReceiveDataOnQueue;
        f.ReceiveDataAndDescriptorOnQueue = _KopHalvReceiveDataAndDescriptorOnQueue;
        f.CalculateMaxPacketSize = _KopHalvCalculateMaxPacketSize;
        f.GetAdapterStatistics = _KopHalvGetAdapterStatistics;
        f.UpdateTxRxStatistics = _KopHalvUpdateTxRxStatistics;
        f.ClearAdapterStatistics = _KopHalvClearAdapterStatistics;
        f.SetPromiscuousMode = _KopHalvSetPromiscuousMode;
    }

    // Link slots of the transmit and receive group.
    if ((stored & KOP_INIT_TXRX) != 0) {
        // These link queries need the transmit/receive flag, whereas the link state, settings and
        // FEC slots just below are stored for every open. A table filled without the flag can thus
        // report link state but gets no GetLinkMode here.
        f.GetLinkMode = _KopHalvGetLinkMode;
        f.GetMediaType = _KopHalvGetMediaType;
        f.GetSfpType = _KopHalvGetSfpType;
        f.GetLinkCapabilities = _KopHalvGetLinkCapabilities;
        f.HasLinkChanged = _KopHalvHasLinkChanged;
    }

    // Link and FEC.
    f.ResetLink = _KopHalvResetLink;
    f.GetLinkState = _KopHalvGetLinkState;
    f.GetLinkSettings = _KopHalvGetLinkSettings;
    f.GetFecCapabilities = _KopHalvGetFecCapabilities;
    f.GetFecMode = _KopHalvGetFecMode;
    f.SetFecMode = _KopHalvSetFecMode;

    // PHY.
    f.ReadPhyRegister16 = _KopHalvReadPhyRegister16;
    f.WritePhyRegister16 = _KopHalvWritePhyRegister16;
    f.ReadPhyRegister16Ex = _KopHalvReadPhyRegister16Ex;
    f.WritePhyRegister16Ex = _KopHalvWritePhyRegister16Ex;
    f.ReadI2CByte = _KopHalvReadI2CByte;
    f.WriteI2CByte = _KopHalvWriteI2CByte;
    f.ReadI2CEeprom8 = _KopHalvReadI2CEeprom8;
    f.WriteI2CEeprom8 = _KopHalvWriteI2CEeprom8;
    f.AcquirePhyInterface = _KopHalvAcquirePhyInterface;
    f.ReleasePhyInterface = _KopHalvReleasePhyInterface;
    // This ownership pair is the default for all boards. The DOX branch below overwrites both
    // slots, so these lines must come before it; the Aquantia branch and boards with no known
    // external PHY keep them.
    f.AcquirePhyFlashOwnership = _KopHalvAcquirePhyFlashOwnership;
    f.ReleasePhyFlashOwnership = _KopHalvReleasePhyFlashOwnership;
    f.WritePhyIdNvmImage = _KopHalvWritePhyIdNvmImage;
    f.ReadPhyIdNvmImage = _KopHalvReadPhyIdNvmImage;
    f.IsPhyIdNvmSupported = _KopHalvIsPhyIdNvmSupported;
    f.GetPhyId = _KopHalvGetPhyId;
    f.GetPhyType = _KopHalvGetPhyType;
    f.IsPhyProgrammable = _KopHalvIsPhyProgrammable;
    f.IsPhyFwUpdateSupported = _KopHalvIsPhyFwUpdateSupported;
    f.WritePhyIdNvm8 = _KopHalvWritePhyIdNvm8;
    f.ReadPhyIdNvm8 = _KopHalvReadPhyIdNvm8;

    // External PHY.
    if (handle->ExternalPhyType == KOP_HALV_PHY_PART_DOX) {
        // The NVM kind lives in the handle and not in the table, and it is written only for the
        // two known parts. For another PHY type it keeps its former value, which is why Run zeroes
        // it before each fill.
        handle->ExternalPhyNvmType = 1;
        f.ResetPhy = _KopHalvDoxResetPhy;
        // The release and acquire slots are replaced as a pair, so that an access prepared by the
        // DOX function is also ended by the DOX one. Overriding just one would mix it with the
        // generic ownership function.
        f.ReleasePhyFlashOwnership = _KopHalvDoxReleaseEepromAccess;
        f.AcquirePhyFlashOwnership = _KopHalvDoxPrepareEepromAccess;
        f.ReadPhyEeprom8 = _KopDoxReadPhyEeprom8;
        f.WritePhyEeprom8 = _KopDoxWritePhyEeprom8;
        f.DetectPhyEeprom = _KopDoxDetectPhyEeprom;
        f.ErasePhyEeprom = _KopDoxErasePhyEeprom;
        f.GetPhyFirmwareVersionEx = _KopHalvDoxGetFirmwareVersionEx;
        f.GetPhyFirmwareVersionExString = _KopHalvDoxGetFirmwareVersionExString;
        f.ReadPhyEepromImage = _KopDoxReadPhyEepromImage;
        f.WritePhyEepromImage = _KopDoxWritePhyEepromImage;
    } else if (handle->ExternalPhyType == KOP_HALV_PHY_PART_AQUANTIA) {
        // Kind 2 goes with the PHY flash slots, where the DOX part had kind 1 and the PHY EEPROM
        // slots. The two branches exclude each other, so from an empty table only one of the two
        // sets is filled. The 8-bit accesses are Aquantia functions, while the 16-bit and 32-bit
        // ones are shared.
        handle->ExternalPhyNvmType = 2;
        f.WritePhyFlashImage = _KopAquantiaWritePhyFlashImage;
        f.ReadPhyFlashImage = _KopAquantiaReadPhyFlashImage;
        f.DetectPhyFlash = _KopHalvDiscoverPhyNvmHandle;
        f.ErasePhyFlash = _KopAquantiaErasePhyFlash;
        f.WritePhyFlash8 = _KopAquantiaWritePhyFlash8;
        f.WritePhyFlash16 = _KopWritePhyFlash16;
        f.WritePhyFlash32 = _KopWritePhyFlash32;
        f.ReadPhyFlash8 = _KopAquantiaReadPhyFlash8;
        f.ReadPhyFlash16 = _KopReadPhyFlash16;
        f.ReadPhyFlash32 = _KopReadPhyFlash32;
        f.GetPhyFirmwareVersion = _KopAquantiaGetExternalPhyFirmwareVersion;
    }

    // Always.
    f.ProgramTopologyDeviceNvm = _KopHalvProgramTopologyDeviceNvm;
    // This last group depends on no flag, mode or PHY, and none of its slots is stored anywhere
    // above, so its position has no effect on the result.
    f.ReadTopologyDeviceNvm = _KopHalvReadTopologyDeviceNvm;
    f.ReadDataFromTopologyDevice = _KopHalvReadDataFromTopologyDevice;
    f.GetPhyFwVersion = _KopHalvGetPhyFwVersion;
    f.GetPhyFwVersionFromNvmBank = _KopHalvGetPhyFwVersionFromNvmBank;
    f.ReadSBVbusRegister32 = _KopHalvReadSBVbusRegister32;
    f.WriteSBVbusRegister32 = _KopHalvWriteSBVbusRegister32;
    f.InitializeOffloadCapabilities = _KopHalvInitOffloadCapabilities;
    f.SetOffloadMode = _KopHalvSetOffloadMode;
    f.UpdatePacketContextInfo = _KopHalvUpdatePacketContextInfo;
    return KOP_SUCCESS;
}

// Runs the reference and the module's filler on one opened handle, one after the other, from
// identical starting values. CompareAll walks the inputs and Run performs a single fill.
class HalvFillTableTest : public HalvOpenedTest {
protected:
    // Holds what a fill leaves behind: the table plus the two fields it writes outside the table.
    // All are copies, so the first result stays intact while the second filler works on the same
    // handle.
    struct Filled {
        KOP_ADAPTER_FUNCTIONS Table;
        uint8_t RegistersThroughBaseDriver;
        uint32_t ExternalPhyNvmType;
    };

    // Sets the table and both outside fields to known values before calling the filler, so nothing
    // from the previous fill leaks into this one. The starting table must not be the handle's own
    // table, which the fill modifies. A failing status is recorded without stopping, and the
    // snapshot is still returned.
    Filled Run(uint32_t (*filler)(KOP_ADAPTER_HANDLE, uint32_t), const KOP_ADAPTER_FUNCTIONS& start, uint32_t flags) {
        KopHalvFamilyState* state = _KopHalvGetFamilyState(Handle);
        Handle->Functions = start;
        state->RegistersThroughBaseDriver = 0;
        Handle->ExternalPhyNvmType = 0;
        EXPECT_EQ(filler(Handle, flags), KOP_SUCCESS);
        return {Handle->Functions, state->RegistersThroughBaseDriver, Handle->ExternalPhyNvmType};
    }

    // Every combination of the filler's inputs; the handle is put back afterwards.
    void CompareAll() {
        // The fatal checks come before the first change to the handle. Inside the loop only
        // non-fatal ones are used, so a mismatch cannot leave this function before the values are
        // put back at the end.
        KopHalvFamilyState* state = _KopHalvGetFamilyState(Handle);
        ASSERT_NE(state, nullptr);
        ASSERT_NE(Handle->OsDeviceContext, nullptr);
        // This copy has two uses: it is one of the two starting tables and also the table restored
        // at the end.
        const KOP_ADAPTER_FUNCTIONS opened = Handle->Functions;
        const uint32_t stored_flags = Handle->InitFlags;
        const uint8_t blank = state->BlankFlash, global = state->GlobalBlankFlash;
        const uint32_t stored_mode = state->StoredFlashMode;
        const uint8_t tools_q = state->Hw.tools_q_in_csr;
        const uint8_t phy = Handle->ExternalPhyType;
        const uint32_t phy_nvm = Handle->ExternalPhyNvmType;
        const uint8_t through = state->RegistersThroughBaseDriver;
        void* const window = Handle->FlashInformation.FlashWindow;
        // Saving one character is enough, because the loop changes only the first one to switch
        // between bound and unbound; the rest of the name stays in place.
        const char interface = Handle->OsDeviceContext->InterfaceName[0];
        // Only the address is of use, as a non-null window. The reference tests the window against
        // null and does not read through it.
        static uint8_t mapped[16];
        KOP_ADAPTER_FUNCTIONS empty;
        std::memset(&empty, 0, sizeof(empty));

        // No flag, each of the four alone, EEPROM with flash, and all four together. The single
        // flags show what each group stores by itself, and the joint sets show which assignment
        // wins when groups touch the same slot.
        const uint32_t stored_cases[] = {0,
                                         KOP_INIT_FIRMWARE_COMMANDS,
                                         KOP_INIT_EEPROM,
                                         KOP_INIT_FLASH,
                                         KOP_INIT_TXRX,
                                         KOP_INIT_EEPROM | KOP_INIT_FLASH,
                                         KOP_INIT_TXRX | KOP_INIT_FLASH | KOP_INIT_EEPROM | KOP_INIT_FIRMWARE_COMMANDS};
        const uint32_t flag_cases[] = {0, KOP_INIT_FORCE_BASE_DRIVER, KOP_INIT_BASE_DRIVER_ACCESS};
        const uint32_t mode_cases[] = {HALV_FLASH_MODE_FIRMWARE, HALV_FLASH_MODE_DEBUG, HALV_FLASH_MODE_BLANK,
                                       HALV_FLASH_MODE_GLOBAL_BLANK};
        // The 0 matches neither part, so it covers the path where the generic ownership pair stays
        // and the NVM kind remains at the 0 set by Run.
        const uint8_t phy_cases[] = {0, KOP_HALV_PHY_PART_DOX, KOP_HALV_PHY_PART_AQUANTIA};
        // Each start reveals what the other hides. From the empty table a forgotten store shows up
        // as null, though a wrongly cleared slot would not. From the opened table a cleared slot
        // shows up, though a forgotten store could be masked by the same pointer already being
        // there.
        const KOP_ADAPTER_FUNCTIONS* const starts[] = {&empty, &opened};
        uint32_t compared = 0;
        uint32_t failures = 0;
        for (const uint32_t stored : stored_cases)
            for (const uint32_t flags : flag_cases)
                for (const uint32_t mode : mode_cases)
                    for (const bool mapped_window : {false, true})
                        for (const bool bound : {false, true})
                            for (const uint8_t csr : {0, 1})
                                for (const uint8_t part : phy_cases)
                                    for (const KOP_ADAPTER_FUNCTIONS* start : starts) {
                                        Handle->InitFlags = stored;
                                        // Mode is not a single field, so it is built from three.
                                        // Blank gives 1, 0 and stored firmware mode; global blank
                                        // gives 1, 1 and stored firmware mode; debug gives 0, 0
                                        // and stored debug mode.
                                        state->BlankFlash = mode == HALV_FLASH_MODE_BLANK ||
                                                                    mode == HALV_FLASH_MODE_GLOBAL_BLANK
                                                                ? 1
                                                                : 0;
                                        state->GlobalBlankFlash = mode == HALV_FLASH_MODE_GLOBAL_BLANK ? 1 : 0;
                                        state->StoredFlashMode =
                                            state->BlankFlash != 0 ? HALV_FLASH_MODE_FIRMWARE : mode;
                                        Handle->FlashInformation.FlashWindow = mapped_window ? mapped : nullptr;
                                        Handle->OsDeviceContext->InterfaceName[0] = bound ? 'h' : '\0';
                                        // This input changes the table only on a driverless open
                                        // with some stored flag. With a kernel driver the
                                        // alternate RAM slots are filled for both values.
                                        state->Hw.tools_q_in_csr = csr;
                                        Handle->ExternalPhyType = part;
                                        const Filled expected = Run(ReferenceFill, *start, flags);
                                        // Confirms that the three state fields really produce the
                                        // intended mode. Otherwise both fillers could agree on a
                                        // different mode and the combination would pass without
                                        // having been tested.
                                        EXPECT_EQ(KopGetFlashProgrammingMode(Handle), mode);
                                        // Run puts back the same starting table and clears the two
                                        // outside fields, so this fill sees exactly the inputs the
                                        // reference saw. The inputs set above are not changed
                                        // between the two.
                                        const Filled got = Run(_KopHalvInitAdapterFunctions, *start, flags);
                                        const std::string differences =
                                            FillTableDifferences(got.Table, expected.Table, kFillTableSlots);
                                        // Counted before the early continue, so matching and
                                        // differing combinations both add to the total checked at
                                        // the end.
                                        ++compared;
                                        if (differences.empty() &&
                                            got.RegistersThroughBaseDriver == expected.RegistersThroughBaseDriver &&
                                            got.ExternalPhyNvmType == expected.ExternalPhyNvmType)
                                            continue;
                                        // At most five combinations are described, since one wrong
                                        // slot can fail thousands of them. The counter keeps
                                        // rising past five, and the check after the loop reports
                                        // the full number.
                                        if (++failures <= 5)
                                            ADD_FAILURE() << "stored 0x" << std::hex << stored << " flags 0x" << flags
                                                      << " mode " << mode << " window " << mapped_window
                                                      << " bound " << bound << " csr " << int{csr} << " phy "
                                                      << int{part} << " start "
                                                      << (start == &empty ? "empty" : "opened")
                                                      << ": slots [" << differences << "], base-driver flag "
                                                      << int{got.RegistersThroughBaseDriver} << "/"
                                                      << int{expected.RegistersThroughBaseDriver} << ", PHY NVM kind "
                                                      << got.ExternalPhyNvmType << "/" << expected.ExternalPhyNvmType;
                                    }
        EXPECT_EQ(failures, 0u);
        // The product is 4032, one factor for each loop from the outermost inwards. It must follow
        // the case lists: a fifth flash mode, for example, would make it 5040. It also catches a
        // loop that was skipped or cut short.
        EXPECT_EQ(compared, 7u * 3 * 4 * 2 * 2 * 2 * 3 * 2);
        // Without this the handle would keep the last combination: global blank mode, a window
        // pointing at the dummy array, an interface name starting with 'h' and the Aquantia PHY.
        Handle->Functions = opened;
        Handle->InitFlags = stored_flags;
        state->BlankFlash = blank;
        state->GlobalBlankFlash = global;
        state->StoredFlashMode = stored_mode;
        state->Hw.tools_q_in_csr = tools_q;
        Handle->ExternalPhyType = phy;
        Handle->ExternalPhyNvmType = phy_nvm;
        state->RegistersThroughBaseDriver = through;
        Handle->FlashInformation.FlashWindow = window;
        Handle->OsDeviceContext->InterfaceName[0] = interface;
    }
};

// In this mode the access flag takes effect once a name is bound, and the tools-queue input
// decides the alternate RAM slots. The driverless state is not one of the loop's inputs, so it
// needs a test of its own for each value.
TEST_F(HalvFillTableTest, DriverlessOpen_EveryInputGivesTheReferenceTable) {
    // A fatal failure inside Open returns only from Open, so the wrapper is needed to stop the
    // test before CompareAll uses a handle that was not opened.
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(KopIsDriverlessMode());
    CompareAll();
}

// Here the access flag by itself must change nothing, even with a bound name, so only the force
// flag brings in the base-driver registers. Alternate RAM slots appear for any non-zero stored
// flags.
TEST_F(HalvFillTableTest, KernelDriverOpen_EveryInputGivesTheReferenceTable) {
    ASSERT_NO_FATAL_FAILURE(Open(KOP_INIT_EEPROM | KOP_INIT_FLASH, HalvOpenedFunction(0), true));
    // Guards the purpose of the test: if the open had ended up driverless, the comparison would
    // repeat the other test and leave the kernel-driver branches unchecked.
    ASSERT_FALSE(KopIsDriverlessMode());
    CompareAll();
}

// No group of the fill stores one slot twice under facts that can hold together.
TEST(HalvFillTableTestGroups, NoGroupStoresASlotTwice) { EXPECT_EQ(KopFillGroupConflict(_KopHalvFillGroups()), ""); }

}  // namespace

}  // namespace halvfilltable_test

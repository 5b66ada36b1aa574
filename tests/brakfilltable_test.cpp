// The 40G module's function-table filler against a reference copy of the fill as it stood when
// the filler was a list of assignments: for every combination of open flags, 40G device ID, MAC
// type, flash window, flash programming mode and base-driver connection, on a driverless and on a
// kernel-driver open, both must leave the same pointer in every slot of the adapter and the
// extension table and the same external-PHY kind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../adapters/module5/brak_adminq.h"
#include "../adapters/module5/brak_common.h"
#include "../adapters/module5/brak_eeprom.h"
#include "../adapters/module5/brak_flash.h"
#include "../adapters/module5/brak_i_ops.h"
#include "../adapters/module5/brak_lan_hmc.h"
#include "../adapters/module5/brak_nvm.h"
#include "../adapters/module5/brak_osdep.h"
#include "../adapters/module5/brak_phy.h"
#include "../adapters/module5/brak_txrx.h"
#include "../adapters/module5/brak_vf.h"
#include "kopdeviceids.h"
#include "kopgeneric.h"
#include "kopphyeeprom.h"
#include "kopphyflash.h"
#include "support/brakadapter.h"
#include "support/filltable.h"

namespace brakfilltable_test {

namespace {

// Bit of the open flags that the reference fill tests for register access through PCI
// configuration space. CompareAll also ORs it into one of its flag cases, so the test and the
// reference share this one value.
constexpr uint32_t kPciConfigAccess = 0x2;

// The blank-NVM field outranks the stored mode byte. With the pair {1, 0} from CompareAll the
// result is BRAK_FLASH_MODE_BLANK whatever the byte says; with {0, BRAK_FLASH_MODE_PROGRAMMING}
// the byte is returned unchanged.
uint32_t ReferenceProgrammingMode(const KopBrakFamilyState* state) {
    return state->Hw.nvm.blank_nvm_mode != 0 ? BRAK_FLASH_MODE_BLANK : state->FlashMode;
}

// The fill as a list of assignments, group by group.
uint32_t ReferenceFill(KOP_ADAPTER_HANDLE handle, uint32_t init_flags) {
    // The facts are gathered first, then the groups run from top to bottom and a later store into
    // the same slot wins. Moving a group can therefore change the expected table even when none of
    // its assignments change. The result stays in the handle's own tables, from which Run copies
    // it.
    KopBrakFamilyState* state = _KopBrakState(handle);
    // This return comes before the first write, so the handle keeps its earlier tables. Run
    // expects KOP_SUCCESS and reports the failure.
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KOP_ADAPTER_FUNCTIONS& f = handle->Functions;
    KOP_ADAPTER_EXTENSION_FUNCTIONS& e = *handle->Extension;
    const uint16_t device_id = handle->Ids.DeviceId;
    // Both parts matter: a zero flags word gives no admin queue of its own even on a kernel-driver
    // open, and a driverless open gives none whatever the flags are.
    const bool own_queue = init_flags != 0 && !KopIsDriverlessMode();
    // The road depends on the handle alone, while the mode on the next line also takes the open
    // flags. They are separate facts: the road picks how firmware commands, shadow RAM and flash
    // are reached, and the mode replaces just the two register accessors.
    const bool base_driver_road = _KopBrakOnBaseDriverRoad(handle);
    const bool base_driver_mode = _KopBrakIsBaseDriverMode(handle, init_flags);
    const bool pci_config = (init_flags & kPciConfigAccess) != 0;
    // The MAC type, not the device ID, decides this. CompareAll can therefore pair any listed
    // device with the second-PF variants of the flash functions.
    const bool second_pf = handle->MacType == KOP_BRAK_MAC_SECOND_PF;
    const bool flash_window = handle->FlashInformation.FlashWindow != nullptr;
    // Two views of one mode are kept because the flash groups ask two questions: whether the mode
    // differs from normal, which opens the direct writers, and whether it is blank, which removes
    // the module functions and changes some accessors.
    const uint32_t mode = ReferenceProgrammingMode(state);
    const bool blank = mode == BRAK_FLASH_MODE_BLANK;
    // The open fills the table three times as the flash mode, the flash window and the road become
    // known; each fill starts from empty tables, so only what fits the adapter now stays.
    _KopClearAdapterFunctions(handle);
    // Fills follow one another on the same handle, so an extension slot left from the previous
    // combination would otherwise show up in this one. The reference e stays valid, since the
    // memory it names is cleared in place and not replaced.
    std::memset(static_cast<void*>(&e), 0, sizeof(e));

    // Always.
    f.InitAdapterFunctions = _KopBrakInitAdapterFunctions;
    // These slots depend on no fact and are filled even for zero flags. Several are defaults that
    // later groups overwrite, such as the two MAC register accessors and the two LED slots.
    f.InitializeAdapter = _KopBrakInitializeAdapter;
    f.ReleaseAdapter = _KopBrakReleaseAdapter;
    f.StartAdapter = _KopBrakStartAdapter;
    f.StopAdapter = _KopBrakStopAdapter;
    f.ResetAdapter = _KopBrakResetAdapter;
    f.ResetAdapterEx = _KopBrakResetAdapterEx;
    f.ToggleAdapterLed = _KopBrakToggleAdapterLed;
    f.BlinkAdapterLeds = _KopBrakBlinkAdapterLeds;
    f.GetAdapterFamily = _KopBrakGetAdapterFamily;
    f.GetRegisterSetAddress = _KopBrakGetRegisterSetAddress;
    f.ReadMacRegister32 = _KopBrakReadMacRegister32;
    f.WriteMacRegister32 = _KopBrakWriteMacRegister32;
    f.GetFirmwareStatus = _KopBrakGetFirmwareStatus;
    f.GetFirmwareVersion = _KopBrakGetFirmwareVersion;
    f.GetFirmwareRecoveryMode = _KopBrakGetFirmwareRecoveryMode;
    f.GetMsixMemorySize = _KopBrakGetMsixMemorySize;
    f.GetQueueFromRDTable = _KopBrakGetQueueFromRDTable;
    f.GetLanPort = _KopBrakGetLanPort;
    f.IsFpgaDevice = _KopBrakIsFpgaDevice;
    f.ValidateImageForUpdate = _KopBrakValidateImageForUpdate;
    f.ValidateModuleForUpdate = _KopBrakValidateModuleForUpdate;
    f.IsFwDebugDumpClusterAvailable = _KopBrakIsFwDebugDumpClusterAvailable;
    f.InitializeFwDebugDump = _KopBrakInitializeFwDebugDump;
    f.AcquireFwDebugDump = _KopBrakAcquireFwDebugDump;
    // The singular and the plural slot share one function here. The external-PHY LED group further
    // down replaces both together, so they stay a pair on those devices too.
    f.BlinkAdapterLed = _KopBrakBlinkAdapterLeds;
    f.ReadMsixMemory32 = _KopGenericReadMsixMemory32;
    f.WriteMsixMemory32 = _KopGenericWriteMsixMemory32;
    f.WriteStatusRegister = _KopSerialFlashWriteStatusRegister;
    f.ReadSerialNumber = _KopGenericReadSerialNumber;
    // Registers through PCI configuration space.
    if (pci_config) {
        // Replaces the register accessors stored above. IsPciCsrSupported has no default, so it
        // stays null when the flag is clear.
        f.ReadMacRegister32 = _KopGenericReadMacRegister32Pci;
        f.WriteMacRegister32 = _KopGenericWriteMacRegister32Pci;
        f.IsPciCsrSupported = _KopBrakIsPciCsrSupported;
    }
    // Base-driver mode: registers only through the firmware.
    if (base_driver_mode) {
        // This comes after the PCI group on purpose: when both facts hold, the Null accessors win.
        // IsPciCsrSupported from the PCI group still remains in the table in that case.
        f.ReadMacRegister32 = _KopBrakReadMacRegister32Null;
        f.WriteMacRegister32 = _KopBrakWriteMacRegister32Null;
    }
    // The adapter's own admin queue.
    if (own_queue) {
        // On a driverless open, or with zero flags, the whole group is skipped. The control-queue
        // slots and the UDP tunnel slots then stay null, because no later group fills them.
        f.InitializeAdminQ = _KopBrakInitializeAdminQ;
        f.ShutdownAdminQ = _KopBrakShutdownAdminQ;
        f.SendAdminQCmd = _KopBrakSendAdminQCmd;
        f.ClearSendAdminQ = _KopBrakClearSendAdminQ;
        f.ReceiveAdminQCmd = _KopBrakReceiveAdminQCmd;
        f.AddUdpTunnel = _KopBrakAddUdpTunnel;
        f.DelUdpTunnel = _KopBrakDelUdpTunnel;
        f.ReadNvmFeatureConfig = _KopBrakReadNvmFeatureConfig;
        f.WriteNvmFeatureConfig = _KopBrakWriteNvmFeatureConfig;
        f.ReadNvmImmediateFields = _KopBrakReadNvmImmediateFields;
        f.WriteNvmImmediateFields = _KopBrakWriteNvmImmediateFields;
        f.InitializeControlQ = _KopBrakInitializeControlQ;
        f.ShutdownControlQ = _KopBrakShutdownControlQ;
        f.SendControlQCmd = _KopBrakSendControlQCmd;
        f.ClearSendControlQ = _KopBrakClearSendControlQ;
        f.ReceiveControlQCmd = _KopBrakReceiveControlQCmd;
        f.IsControlQSupported = _KopBrakIsControlQSupported;
        f.CheckFwApiSupport = _KopBrakCheckFwApiSupport;
        f.RunOemPostUpdate = _KopBrakRunOemPostUpdate;
    }
    // Firmware commands through the base driver.
    if (base_driver_road) {
        // When the adapter has its own queue as well, these four replace the direct feature-config
        // and immediate-field functions, so the base driver takes precedence for them.
        f.ReadNvmFeatureConfig = _KopBrakBaseDriverReadNvmFeatureConfig;
        f.WriteNvmFeatureConfig = _KopBrakBaseDriverWriteNvmFeatureConfig;
        f.ReadNvmImmediateFields = _KopBrakBaseDriverReadNvmImmediateFields;
        f.WriteNvmImmediateFields = _KopBrakBaseDriverWriteNvmImmediateFields;
        // Same two functions as in the own-queue group. They are repeated for the case where the
        // road exists without an own queue, for example on a driverless open; with both facts true
        // the store changes nothing.
        f.SendAdminQCmd = _KopBrakSendAdminQCmd;
        f.RunOemPostUpdate = _KopBrakRunOemPostUpdate;
    }
    // Alternate RAM, the update flow and firmware lockdown: either firmware road.
    if (own_queue || base_driver_road) {
        // With neither road these nine slots stay null. A kernel-driver open with zero flags and
        // no base-driver road is such a case, so a caller has to check the slot before using it.
        f.ReadAltRam32 = _KopBrakReadAltRam32;
        f.WriteAltRam32 = _KopBrakWriteAltRam32;
        f.ReadAltRam = _KopBrakReadAltRam;
        f.WriteAltRam = _KopBrakWriteAltRam;
        f.GetAltRamSize = _KopBrakGetAltRamSize;
        f.PrepareUpdate = _KopBrakFillPrepareUpdate;
        f.CompleteUpdate = _KopBrakCompleteUpdate;
        f.GetFwLockdownSupport = _KopBrakGetFwLockdownSupport;
        f.GetFwLockdownStatus = _KopBrakGetFwLockdownStatus;
    }
    // PHY and I2C.
    f.ReadPhyRegister16 = _KopBrakReadPhyRegister16;
    // The PHY register slots are defaults for devices without a Cortina PHY; that group replaces
    // the four read and write functions as well as GetPhyAddress and GetPhyFirmwareVersion.
    f.WritePhyRegister16 = _KopBrakWritePhyRegister16;
    f.ReadPhyRegister16Ex = _KopBrakReadPhyRegister16Ex;
    f.WritePhyRegister16Ex = _KopBrakWritePhyRegister16Ex;
    f.GetPhyId = _KopBrakGetPhyId;
    f.GetPhyAddress = _KopBrakGetPhyAddress;
    f.SetPhyAddress = _KopBrakSetPhyAddress;
    f.AcquirePhyInterface = _KopBrakAcquirePhyInterface;
    f.ReleasePhyInterface = _KopBrakReleasePhyInterface;
    f.GetPhyFirmwareVersion = _KopAquantiaGetExternalPhyFirmwareVersion;
    // The Fake pair is the lowest step of a ladder. From weakest to strongest, the final owner
    // functions come from this default, the ownership role with nonzero flags, the Aquantia role,
    // the Cortina role and the Dox role. A device with none of these roles keeps the Fake pair.
    f.AcquirePhyFlashOwnership = _KopBrakFakeAcquirePhyFlashOwnership;
    f.ReleasePhyFlashOwnership = _KopBrakFakeReleasePhyFlashOwnership;
    f.ReadI2CEeprom8 = _KopBrakReadI2CEeprom8;
    f.WriteI2CEeprom8 = _KopBrakWriteI2CEeprom8;
    f.ReadI2CByte = _KopBrakReadI2CByte;
    f.WriteI2CByte = _KopBrakWriteI2CByte;
    f.ReadI2CByteByMdioPort = _KopBrakReadI2CByteByMdioPort;
    f.ReadI2CCombined = _KopBrakReadI2CCombined;
    f.WriteI2CCombined = _KopBrakWriteI2CCombined;
    if (second_pf) {
        // The two SBVbus slots have no default, so on any other MAC type they stay null.
        f.ReadSBVbusRegister32 = _KopBrakReadSBVbusRegister32;
        f.WriteSBVbusRegister32 = _KopBrakWriteSBVbusRegister32;
    }

    // External PHYs, by device group.
    if (init_flags != 0 && _KopBrakDeviceHasRole(device_id, KOP_BRAK_ROLE_PHY_FLASH_OWNERSHIP)) {
        // The pair is cleared here and filled again under the very same condition further down, so
        // the null does not survive to the end. With zero flags neither step runs, and the Fake
        // pair stays unless a PHY role replaces it.
        f.AcquirePhyFlashOwnership = nullptr;
        f.ReleasePhyFlashOwnership = nullptr;
    }
    // The LED role is tested apart from the Aquantia PHY role, so a device can have one without
    // the other. Both LED slots have to change together, or the singular and plural calls would
    // drive different lights.
    if (_KopBrakDeviceHasRole(device_id, KOP_BRAK_ROLE_AQUANTIA_PHY_LED)) {
        f.BlinkAdapterLed = _KopBrakBlinkAdapterExternalPhyLed;
        f.BlinkAdapterLeds = _KopBrakBlinkAdapterExternalPhyLed;
    }
    if (_KopBrakDeviceHasRole(device_id, KOP_BRAK_ROLE_AQUANTIA_PHY)) {
        // Besides the pointers, the fill leaves this PHY kind in the handle. A device without the
        // Aquantia or Cortina role does not write it, which is why Run zeroes the field before
        // each fill.
        handle->ExternalPhyNvmType = KOP_BRAK_EXTERNAL_PHY_AQUANTIA;
        f.WritePhyFlash16 = _KopWritePhyFlash16;
        f.WritePhyFlash32 = _KopWritePhyFlash32;
        f.ReadPhyFlash16 = _KopReadPhyFlash16;
        f.ReadPhyFlash32 = _KopReadPhyFlash32;
        // A passing null: the second Aquantia group below stores the Aqantia owner functions under
        // the same role test.
        f.AcquirePhyFlashOwnership = nullptr;
        f.ReleasePhyFlashOwnership = nullptr;
    }
    if (_KopBrakDeviceHasRole(device_id, KOP_BRAK_ROLE_CORTINA_PHY)) {
        handle->ExternalPhyNvmType = KOP_BRAK_EXTERNAL_PHY_CORTINA;
        f.WritePhyEeprom8 = _KopCortinaWritePhyEeprom8;
        f.ReadPhyEeprom8 = _KopCortinaReadPhyEeprom8;
        f.ErasePhyEeprom = _KopCortinaErasePhyEeprom;
        // The group replaces the address, version and register functions stored earlier as
        // defaults. For this device group the PHY address comes from the I2C variant and the
        // register accessors from the Cortina ones.
        f.GetPhyAddress = _KopCortinaGetI2CPhyAddress;
        f.GetPhyFirmwareVersion = _KopCortinaGetPhyFirmwareVersion;
        f.GetPhyFirmwareVersionEx = _KopCortinaGetPhyFirmwareVersionEx;
        f.GetPhyFirmwareVersionExString = _KopCortinaGetPhyFirmwareVersionExString;
        f.ReadPhyRegister16 = _KopBrakCortinaReadPhyRegister16;
        f.WritePhyRegister16 = _KopBrakCortinaWritePhyRegister16;
        f.ReadPhyRegister16Ex = _KopBrakCortinaReadPhyRegister16Ex;
        f.WritePhyRegister16Ex = _KopBrakCortinaWritePhyRegister16Ex;
        // Cleared for the moment only; the later Cortina group stores the ownership pair again,
        // and it does so for zero flags too, unlike the group for the ownership role.
        f.AcquirePhyFlashOwnership = nullptr;
        f.ReleasePhyFlashOwnership = nullptr;
    }
    // External-PHY memories by device group (brak_phy_nvm.cpp), then the PHY identification NVM.
    if (init_flags != 0 && _KopBrakDeviceHasRole(device_id, KOP_BRAK_ROLE_PHY_FLASH_OWNERSHIP)) {
        // Of the two ownership passes this is the one that counts. The PHY groups below may still
        // overwrite it, since a device's PHY role is more specific than the general ownership
        // role.
        f.AcquirePhyFlashOwnership = _KopBrakAcquirePhyFlashOwnership;
        f.ReleasePhyFlashOwnership = _KopBrakReleasePhyFlashOwnership;
    }
    if (_KopBrakDeviceHasRole(device_id, KOP_BRAK_ROLE_AQUANTIA_PHY)) {
        f.WritePhyFlash8 = _KopBrakWritePhyFlash8;
        f.WritePhyFlashImage = _KopBrakWritePhyFlashImage;
        f.ReadPhyFlash8 = _KopBrakReadPhyFlash8;
        f.ReadPhyFlashImage = _KopBrakReadPhyFlashImage;
        f.ErasePhyFlash = _KopBrakErasePhyFlash;
        f.DetectPhyFlash = _KopBrakDetectPhyFlash;
        // Stored after the ownership-role pair, so a device with both roles ends with the Aquantia
        // functions. The flags are not asked here, and the pair is present with zero flags as
        // well.
        f.AcquirePhyFlashOwnership = _KopBrakAqantiaAcquirePhyFlashOwnership;
        f.ReleasePhyFlashOwnership = _KopBrakAqantiaReleasePhyFlashOwnership;
        f.ResetPhy = _KopBrakAquantiaResetPhy;
        // Nested in the Aquantia group: the Sintrel role has no effect on a device that lacks the
        // Aquantia role. Without it the extended version slots stay null for an Aquantia device,
        // unless the Dox group fills them later.
        if (_KopBrakDeviceHasRole(device_id, KOP_BRAK_ROLE_SINTREL_VERSION)) {
            f.GetPhyFirmwareVersionEx = _KopBrakSintrelGetPhyFirmwareVersionEx;
            f.GetPhyFirmwareVersionExString = _KopBrakSintrelGetPhyFirmwareVersionExString;
        }
    }
    if (_KopBrakDeviceHasRole(device_id, KOP_BRAK_ROLE_CORTINA_PHY)) {
        f.WritePhyEepromImage = _KopBrakCortinaWritePhyEepromImage;
        f.ReadPhyEepromImage = _KopBrakCortinaReadPhyEepromImage;
        f.DetectPhyEeprom = _KopBrakCortinaDetectI2CPhyEeprom;
        // The same real ownership pair as for the ownership role, but stored regardless of the
        // flags. It also overwrites the Aquantia pair should a device carry both roles.
        f.AcquirePhyFlashOwnership = _KopBrakAcquirePhyFlashOwnership;
        f.ReleasePhyFlashOwnership = _KopBrakReleasePhyFlashOwnership;
        f.ResetPhy = _KopBrakCortinaResetPhy;
    }
    // The PHY identification functions are stored for any device and any flags. Whether the
    // adapter has that NVM is a question for the IsPhyIdNvmSupported slot and not for a null
    // check.
    f.IsPhyIdNvmSupported = _KopBrakIsPhyIdNvmSupported;
    f.WritePhyIdNvm8 = _KopBrakWritePhyIdNvm8;
    f.ReadPhyIdNvm8 = _KopBrakReadPhyIdNvm8;
    f.WritePhyIdNvmImage = _KopBrakWritePhyIdNvmImage;
    f.ReadPhyIdNvmImage = _KopBrakReadPhyIdNvmImage;

    // Shadow RAM.
    if ((init_flags & KOP_INIT_EEPROM) != 0) {
        // The whole shadow-RAM group depends on the EEPROM flag. Without it these slots stay null,
        // including the size and version getters, even when the flash flag is set.
        f.GetEepromSize = _KopBrakGetShadowRamSize;
        f.GetEepromVersion = _KopBrakGetEepromVersion;
        f.GetEepromVersionEx = _KopBrakGetEepromVersionEx;
        f.ReadETrackId = _KopBrakReadETrackId;
        f.WriteETrackId = _KopBrakWriteETrackId;
        f.ReadPartNumberString = _KopBrakReadPartNumberString;
        f.IsShadowRamWordAPointer = _KopBrakIsShadowRamWordAPointer;
        f.ReadMacAddressFromEeprom = _KopBrakReadMacAddressFromEeprom;
        f.WriteMacAddressToEeprom = _KopBrakWriteMacAddressToEeprom;
        f.ReadMacAddressByIndex = _KopBrakReadMacAddressByIndex;
        // Blank mode changes three slots in this group: this one, the buffer writer and the
        // checksum update. The base-driver block below overwrites the last two but leaves this
        // one, so blank mode combined with the road still gives the blank-flash MAC address
        // writer.
        f.WriteMacAddressByIndex = blank ? _KopBrakBlankFlashWriteMacAddressByIndex : _KopBrakWriteMacAddressByIndex;
        f.WriteEepromImage = _KopBrakWriteShadowRamImage;
        f.WriteEepromImageToBuffer = _KopBrakWriteShadowRamImageToBuffer;
        f.WriteEepromImageKeepConfig = _KopBrakWriteShadowRamImageKeepConfig;
        f.WriteSharedEepromImage = _KopBrakWriteSharedShadowRamImage;
        f.ReadEeprom16 = _KopBrakReadShadowRam16;
        f.ReadEepromBuffer16 = _KopBrakReadShadowRamBuffer16;
        f.WriteEeprom16 = _KopBrakWriteShadowRam16;
        f.ValidateEepromChecksum = _KopBrakVerifyShadowRamSwChecksum;
        f.CalculateEepromChecksum = _KopBrakCalculateShadowRamSwChecksum;
        f.WriteEepromBuffer16 = blank ? _KopBrakSrRegWriteShadowRamBuffer16 : _KopBrakWriteShadowRamBuffer16;
        f.UpdateEepromChecksum = blank ? _KopBrakBlankFlashUpdateChecksum : _KopBrakUpdateShadowRamSwChecksum;
        if (base_driver_road) {
            // Runs last in the group so that the road wins over the direct and the blank-mode
            // functions. For example, blank mode with the road first stores the SrReg buffer
            // writer and then replaces it with the base-driver one.
            f.WriteEeprom16 = _KopBrakBaseDriverWriteEeprom16;
            f.ReadEeprom16 = _KopBrakBaseDriverReadEeprom16;
            f.ReadEepromBuffer16 = _KopBrakBaseDriverReadEepromBuffer16;
            f.WriteEepromBuffer16 = _KopBrakBaseDriverWriteShadowRamBuffer16;
            f.UpdateEepromChecksum = _KopBrakBaseDriverUpdateEepromChecksum;
            f.WriteSharedEepromImage = _KopBrakBaseDriverWriteSharedEepromImage;
            f.ValidateEepromChecksum = _KopBrakBaseDriverVerifyShadowRamSwChecksum;
            // Same function as stored above; the checksum is calculated by one routine on both
            // roads, while validation and update differ.
            f.CalculateEepromChecksum = _KopBrakCalculateShadowRamSwChecksum;
            // The flash group stores the same two verify functions. They are needed here as well
            // because an open with the EEPROM flag and no flash flag skips that group.
            f.VerifyNvm = _KopBrakVerifyNvm;
            f.VerifyNvmModule = _KopGenericVerifyNvmModule;
        }
    }
    // Flash programming mode.
    f.GetFlashProgrammingMode = _KopBrakGetFlashProgrammingMode;

    // Flash.
    if ((init_flags & KOP_INIT_FLASH) != 0) {
        // The three read variants exclude one another and cover every case: a mapped window wins
        // whatever the mode, and without one the blank mode reads serially and the other modes use
        // the Aq functions. Blank mode with a window therefore reads through Mem, not Serial.
        if (flash_window) {
            f.ReadFlash32 = _KopBrakMemReadFlash32;
            f.ReadFlash16 = _KopBrakMemReadFlash16;
            f.ReadFlash8 = _KopBrakMemReadFlash8;
        }
        if (!flash_window && blank) {
            f.ReadFlash32 = _KopBrakSerialReadFlash32;
            f.ReadFlash16 = _KopBrakSerialReadFlash16;
            f.ReadFlash8 = _KopBrakSerialReadFlash8;
        }
        if (!flash_window && !blank) {
            f.ReadFlash32 = _KopBrakAqReadFlash32;
            f.ReadFlash16 = _KopBrakAqReadFlash16;
            f.ReadFlash8 = _KopBrakAqReadFlash8;
        }
        f.ReadFlashImage = _KopBrakReadFlashImage;
        f.GetFlashSize = _KopBrakGetFlashSize;
        f.GetFlashChipId = _KopBrakGetFlashChipId;
        f.GetFlashInfoStructure = _KopBrakGetFlashInfoStructure;
        // Size, image read and ownership are defaults at this point. The base-driver block at the
        // end of the group replaces them, and a second PF outside normal mode replaces the size
        // even earlier.
        f.AcquireFlashOwnership = _KopBrakAcquireFlashOwnership;
        f.ReleaseFlashOwnership = _KopBrakReleaseFlashOwnership;
        f.IsAnvmSupported = _KopBrakIsAnvmSupported;
        f.GetRequiredResetLevel = _KopBrakGetRequiredResetLevel;
        f.EnableFlashWrites = _KopFlswFlashWriteEnable;
        f.DisableFlashWrites = _KopFlswFlashWriteDisable;
        f.VerifyFlash = _KopVerifyFlash;
        f.IsOptInSupported = _KopBrakIsOptInSupported;
        f.UpdateMinimalSecurityRevision = _KopBrakUpdateMinimalSecurityRevision;
        f.IsSecurityCheckDisabled = _KopBrakIsSecurityCheckDisabled;
        if (mode != BRAK_FLASH_MODE_NORMAL && second_pf) {
            // A second PF gets its own image functions but no region functions and no 8, 16 or
            // 32-bit flash writers; those slots stay null for it in any mode. In normal mode even
            // the image writers are missing.
            f.GetFlashSize = _KopGwopGetFlashSize;
            f.EraseFlashImage = _KopGwopEraseFlashImage;
            f.WriteFlashImage = _KopGwopWriteFlashImage;
            f.WriteFlashImageEx = _KopGwopWriteFlashImageEx;
            f.WriteSharedFlashImageEx = _KopGwopWriteFlashImageEx;
        }
        if (mode != BRAK_FLASH_MODE_NORMAL && !second_pf) {
            // The shared-image slot gets the plain image writer here. That choice lasts in blank
            // mode without the base-driver road; otherwise a later block stores the shared writer
            // over it.
            f.EraseFlashImage = _KopBrakEraseFlashImage;
            f.WriteFlashImage = _KopBrakWriteFlashImage;
            f.WriteFlashImageEx = _KopBrakWriteFlashImageEx;
            f.WriteSharedFlashImageEx = _KopBrakWriteFlashImageEx;
            f.EraseFlashRegion = _KopBrakEraseFlashRegion;
            f.WriteFlashRegion = _KopBrakWriteFlashRegion;
            f.WriteFlashRegionEx = _KopBrakWriteFlashRegionEx;
        }
        if (mode != BRAK_FLASH_MODE_NORMAL && !second_pf && flash_window && blank) {
            // Memory-mapped writing needs both a window and blank mode. Reading is less strict:
            // with a window in programming mode the reads go through Mem while the writes go
            // through Emp.
            f.WriteFlash32 = _KopBrakMemWriteFlash32;
            f.WriteFlash16 = _KopBrakMemWriteFlash16;
            f.WriteFlash8 = _KopBrakMemWriteFlash8;
        }
        if (mode != BRAK_FLASH_MODE_NORMAL && !second_pf && !(flash_window && blank)) {
            // The exact complement of the block above for a first PF outside normal mode, so one
            // of the two writer sets is stored there. Blank mode without a window lands here,
            // although its reads are serial.
            f.WriteFlash32 = _KopBrakEmpWriteFlash32;
            f.WriteFlash16 = _KopBrakEmpWriteFlash16;
            f.WriteFlash8 = _KopBrakEmpWriteFlash8;
        }
        if (!blank) {
            // Module functions exist in normal and programming mode but not on a blank flash. They
            // do not depend on the second-PF fact, so both kinds of PF get them.
            f.IsFlashModuleSupported = _KopBrakIsFlashModuleSupported;
            f.IsFlashModuleSigned = _KopBrakIsFlashModuleSigned;
            f.GetFlashModuleSize = _KopBrakGetFlashModuleSize;
            f.GetFlashModuleSizeFromBuffer = _KopBrakGetFlashModuleSizeFromBuffer;
            f.GetModuleFromComboImage = _KopBrakGetModuleFromComboImage;
            f.GetFlashModuleOffset = _KopBrakGetFlashModuleOffset;
            f.ReadFlashModule = _KopBrakReadFlashModule;
            f.UpdateFlashModule = _KopBrakUpdateFlashModule;
            f.GetFlashModulePointer = _KopBrakGetFlashModulePointerOffset;
            // Overwrites the image writer that the programming-mode blocks stored in this slot. In
            // normal mode it is the first store, so the shared writer is available there even
            // though WriteFlashImageEx is null.
            f.WriteSharedFlashImageEx = _KopBrakWriteSharedFlashImageEx;
            f.VerifyNvm = _KopBrakVerifyNvm;
            f.VerifyNvmModule = _KopGenericVerifyNvmModule;
        }
        if (base_driver_road) {
            // Comes last so that the base driver replaces whichever read variant was chosen above.
            // The direct writers are left alone: programming mode with the road keeps the Emp or
            // Gwop functions next to base-driver reads.
            f.ReadFlash32 = _KopBrakBaseDriverReadFlash32;
            f.ReadFlash16 = _KopBrakBaseDriverReadFlash16;
            f.ReadFlash8 = _KopBrakBaseDriverReadFlash8;
            f.ReadFlashImage = _KopBrakBaseDriverReadFlashImage;
            // The second-PF fact alone picks the size function here, whereas the direct path above
            // also asks for a mode other than normal.
            f.GetFlashSize = second_pf ? _KopGwopBaseDriverGetFlashSize : _KopBrakBaseDriverGetFlashSize;
            f.ReadFlashModule = _KopBrakBaseDriverReadFlashModule;
            f.UpdateFlashModule = _KopBrakBaseDriverUpdateFlashModule;
            // Already stored when the flash is not blank. On a blank flash the module block was
            // skipped, so this store is what fills the verify slots, and the shared writer below
            // replaces the plain image writer.
            f.VerifyNvm = _KopBrakVerifyNvm;
            f.VerifyNvmModule = _KopGenericVerifyNvmModule;
            f.WriteSharedFlashImageEx = _KopBrakWriteSharedFlashImageEx;
            f.AcquireFlashOwnership = _KopBrakBaseDriverAcquireFlashOwnership;
            f.ReleaseFlashOwnership = _KopBrakBaseDriverReleaseFlashOwnership;
            f.GetDriverFeatures = _KopBrakBaseDriverGetDriverFeatures;
        }
    }

    // Link, transmit and receive, statistics, offloads, time synchronisation, interrupts, wake-up, DCB.
    f.GetLinkState = _KopBrakGetLinkState;
    // From here to the extension entries no flag, mode or road is consulted. The slots are the
    // same for an open with zero flags as for a full one, apart from the loopback choice, which
    // follows the device ID.
    f.GetMediaType = _KopBrakGetMediaType;
    f.GetLinkMode = _KopBrakGetLinkMode;
    f.GetLinkCapabilities = _KopBrakGetLinkCapabilities;
    f.ResetLink = _KopBrakResetLink;
    f.SetLinkMode = _KopBrakSetLinkMode;
    f.GetSupportedLinkMode = _KopBrakGetSupportedLinkMode;
    f.GetLinkSettings = _KopBrakGetLinkSettings;
    f.HasLinkChanged = _KopBrakHasLinkChanged;
    f.GetSupportedPhysicalLayerType = _KopBrakGetSupportedPhyLayerType;
    f.GetSfpType = _KopBrakGetSfpType;
    // Written as a choice and not as a default with a later override, so the slot is stored once.
    // The other Dox functions are stored near the end of the fill.
    f.SetLineLoopback = _KopBrakDeviceHasRole(device_id, KOP_BRAK_ROLE_DOX_PHY) ? _KopBrakDoxSetLineLoopback
                                                                                : _KopBrakSetLineLoopback;
    f.ReadAdapterMacAddress = _KopBrakReadAdapterMacAddress;
    f.CalculateMaxPacketSize = _KopBrakCalculateMaxPacketSize;
    f.GetTransmitResourceCountOnQueue = _KopGetTransmitResourceCountOnQueue;
    f.GetMsiCapabilities = _KopGenericGetMsiCapabilities;
    f.GetMsiXCapabilities = _KopGenericGetMsiXCapabilities;
    // Statistics, filters, offloads, RSS, time synchronisation, FCoE, wake-up, DCB, thermal
    // (brak_txrx_stats.cpp, brak_txrx_offload.cpp).
    f.GetAdapterStatistics = _KopBrakGetAdapterStatistics;
    f.UpdateTxRxStatistics = _KopBrakUpdateTxRxStatistics;
    f.ClearAdapterStatistics = _KopBrakClearAdapterStatistics;
    f.GetHwStatFailures = _KopBrakGetHwStatFailures;
    f.SetMacAddress = _KopBrakSetMacAddress;
    f.SetPromiscuousMode = _KopBrakSetPromiscuousMode;
    f.SetStoreBadPacket = _KopBrakSetStoreBadPacket;
    f.IsVlanIdEnabled = _KopBrakIsVlanIdEnabled;
    f.SetupVlanFiltering = _KopBrakSetupVlanFiltering;
    f.UpdatePacketContextInfo = _KopBrakUpdatePacketContextInfo;
    f.SetOffloadMode = _KopBrakSetOffloadMode;
    f.InitializeOffloadCapabilities = _KopBrakInitOffloadCapabilities;
    f.IsRscCapable = _KopBrakIsRscCapable;
    f.GetFilterCount = _KopBrakGetFilterCount;
    f.EnableEth2FilterRx = _KopBrakEnableEth2FilterRx;
    f.GetRssHwSpecs = _KopBrakGetRssHwSpecs;
    f.SetupRss = _KopBrakSetupRss;
    f.TimesyncGetSystemTime = _KopBrakTimesyncGetSystemTime;
    f.TimesyncGetTxPacketTimestamp = _KopBrakTimesyncGetTxPacketTimestamp;
    f.TimesyncGetRxPacketTimestamp = _KopBrakTimesyncGetRxPacketTimestamp;
    f.TimesyncClearTxPacketTimestamp = _KopBrakTimesyncClearTxPacketTimestamp;
    f.TimesyncClearRxPacketTimestamp = _KopBrakTimesyncClearRxPacketTimestamp;
    f.TimesyncAdjustForClockRateError = _KopBrakTimesyncAdjustForClockRateError;
    f.TimesyncSetupSystemTimer = _KopBrakTimesyncSetupSystemTimer;
    f.TimesyncWriteTimeAdjustment = _KopBrakTimesyncWriteTimeAdjustment;
    f.GetAdapterMsiXInterruptMask = _KopBrakGetAdapterMsiXInterruptMask;
    f.EnableRxFcoeFiltering = _KopBrakEnableRxFcoeFiltering;
    f.SetWakeUpFilters = _KopBrakSetWakeUpFilters;
    f.ClearWakeUpStatus = _KopBrakClearWakeUpStatus;
    f.GetWakeUpStatus = _KopBrakGetWakeUpStatus;
    f.SetHwDcbArbiterConfiguration = _KopBrakSetHwDcbArbiterConfiguration;
    f.CheckOverheating = _KopBrakCheckOverheating;
    // Transmit and receive queues (brak_txrx_queue*.cpp).
    f.AllocateTransmitResources = _KopBrakAllocateTransmitResources;
    f.AllocateReceiveResources = _KopBrakAllocateReceiveResources;
    f.FreeTransmitResources = _KopBrakFreeTransmitResources;
    f.FreeReceiveResources = _KopBrakFreeReceiveResources;
    f.FreeReceiveResourcesPerQueue = _KopBrakFreeReceiveResourcesPerQueue;
    f.MoveAndSetupRxResourcesToQueue = _KopBrakMoveAndSetupRxResourcesToQueue;
    f.GetTxResourceAllocationAmount = _KopBrakGetTxResourceAllocationAmount;
    f.GetRxResourceAllocationAmount = _KopBrakGetRxResourceAllocationAmount;
    f.GetReceiveResourceCountOnQueue = _KopBrakGetReceiveResourceCountOnQueue;
    f.GetTransmitDescriptorCountOnQueue = _KopBrakGetTransmitDescriptorCountOnQueue;
    f.GetTxQueueCount = _KopBrakGetTxQueueCount;
    f.GetRxQueueCount = _KopBrakGetRxQueueCount;
    f.GetCurrentTxQueue = _KopBrakGetCurrentTxQueue;
    f.GetCurrentRxQueue = _KopBrakGetCurrentRxQueue;
    f.SetCurrentTxQueue = _KopBrakSetCurrentTxQueue;
    f.SetCurrentRxQueue = _KopBrakSetCurrentRxQueue;
    f.DisableRxQueue = _KopBrakDisableRxQueue;
    f.IsQueueEnabled = _KopBrakIsQueueEnabled;
    f.GetTxControlStructure = _KopBrakGetTxControlStructure;
    f.GetRxControlStructure = _KopBrakGetRxControlStructure;
    f.GetTxControlStructureForQueue = _KopBrakGetTxControlStructureForQueue;
    f.GetRxControlStructureForQueue = _KopBrakGetRxControlStructureForQueue;
    f.SetTransmitUnit = _KopBrakSetTransmitUnit;
    f.SetReceiveUnit = _KopBrakSetReceiveUnit;
    f.LoadPackets = _KopBrakLoadPackets;
    f.TransmitPackets = _KopBrakTransmitPackets;
    f.TransmitDataOnQueue = _KopBrakTransmitDataOnQueue;
    f.TransmitDescriptorOnQueue = _KopBrakTransmitDescriptorOnQueue;
    f.TransmitDataOnQueueAndConfirm = _KopBrakTransmitDataOnQueueAndConfirm;
    f.TransmitDataAndDescriptorOnQueue = _KopBrakTransmitDataAndDescriptorOnQueue;
    f.TransmitDataAndDescOnQueueAndConfirm = _KopBrakTransmitDataAndDescOnQueueAndConfirm;
    f.ReceiveDataOnQueue = _KopBrakReceiveDataOnQueue;
    f.ReceiveDataAndDescriptorOnQueue = _KopBrakReceiveDataAndDescriptorOnQueue;
    f.SetRxDescriptorType = _KopBrakSetRxDescriptorType;
    f.GetRxDescriptorType = _KopBrakGetRxDescriptorType;
    f.GetSupportedResourceMethods = _KopBrakGetSupportedResourceMethods;
    f.SetResourceCalculationMethod = _KopBrakSetResourceCalculationMethod;
    // The queue switches live in the extension table and not in the main one, so a difference here
    // shows up in the second half of the comparison string.
    e.EnableQueue = _KopBrakEnableQueue;
    e.DisableQueue = _KopBrakDisableQueue;
    // Virtual functions (brak_vf*.cpp); VfSendAdminQCmd and VfReceiveAdminQCmd stay empty.
    e.VfInitializeAdapter = _KopBrakVfInitializeAdapter;
    // The virtual-function entries depend on no fact either: a device ID missing from the identity
    // table gets the same set as a known one.
    e.VfReleaseAdapter = _KopBrakVfReleaseAdapter;
    e.VfInitializeAdminQ = _KopBrakVfInitializeAdminQ;
    e.VfShutdownAdminQ = _KopBrakVfShutdownAdminQ;
    e.VfClearSendAdminQ = _KopBrakVfClearSendAdminQ;
    e.VfSendMessageToPf = _KopBrakVfSendMessageToPf;
    e.VfReceiveMessageFromVf = _KopBrakVfReceiveMessageFromVf;
    e.VfSendMessageToVf = _KopBrakVfSendMessageToVf;
    e.VfReceiveMessageFromPf = _KopBrakVfReceiveMessageFromPf;
    e.VfGetCurrentTxQueue = _KopBrakVfGetCurrentTxQueue;
    e.VfGetCurrentRxQueue = _KopBrakVfGetCurrentRxQueue;
    e.VfReset = _KopBrakVfReset;
    e.VfEnableQueue = _KopBrakVfEnableQueue;
    e.VfDisableQueue = _KopBrakVfDisableQueue;
    e.VfAllocateTransmitResources = _KopBrakVfAllocateTransmitResources;
    e.VfAllocateTransmitResourcesPerQueue = _KopBrakVfAllocateTransmitResourcesPerQueue;
    e.VfAllocateReceiveResources = _KopBrakVfAllocateReceiveResources;
    e.VfAllocateReceiveResourcesPerQueue = _KopBrakVfAllocateReceiveResourcesPerQueue;
    e.VfFreeTransmitResources = _KopBrakVfFreeTransmitResources;
    e.VfFreeTransmitResourcesPerQueue = _KopBrakVfFreeTransmitResourcesPerQueue;
    e.VfFreeReceiveResources = _KopBrakVfFreeReceiveResources;
    e.VfFreeReceiveResourcesPerQueue = _KopBrakVfFreeReceiveResourcesPerQueue;
    // Extension table.
    e.GetOriginalETrackIdOffset = _KopBrakGetOriginalETrackIdOffset;
    e.PreserveFeatureConfig = _KopBrakPreserveFeatureConfig;
    // The Dox PHY devices.
    if (_KopBrakDeviceHasRole(device_id, KOP_BRAK_ROLE_DOX_PHY)) {
        // Placed after the PHY groups so that the Dox functions win the slots they share with
        // them: EEPROM access, detection, extended version, reset and flash ownership.
        f.GetFecCapabilities = _KopBrakGetFecCapabilities;
        f.GetFecMode = _KopBrakGetFecMode;
        f.SetFecMode = _KopBrakSetFecMode;
        f.ReadPhyEeprom8 = _KopDoxReadPhyEeprom8;
        f.WritePhyEeprom8 = _KopDoxWritePhyEeprom8;
        f.ReadPhyEepromImage = _KopDoxReadPhyEepromImage;
        f.WritePhyEepromImage = _KopDoxWritePhyEepromImage;
        // Top of the ownership ladder: this pair replaces whatever the default or the earlier PHY
        // roles left, and does so with zero flags too.
        f.AcquirePhyFlashOwnership = _KopBrakDoxPrepareEepromAccess;
        f.ReleasePhyFlashOwnership = _KopBrakDoxReleaseEepromAccess;
        f.ErasePhyEeprom = _KopDoxErasePhyEeprom;
        f.DetectPhyEeprom = _KopDoxDetectPhyEeprom;
        f.GetPhyFirmwareVersionEx = _KopBrakDoxGetFirmwareVersionEx;
        f.GetPhyFirmwareVersionExString = _KopBrakDoxGetFirmwareVersionExString;
        f.ResetPhy = _KopBrakDoxResetPhy;
        f.UploadFirmwareModule = _KopBrakDoxUploadFirmwareModule;
        f.ReadThermalData = _KopBrakDoxReadThermalData;
        f.GetPhyFecMode = _KopBrakDoxGetFecMode;
        f.SetPhyFecMode = _KopBrakDoxSetFecMode;
    }
    // The Bcm PHY devices (brak_phy_nvm.cpp).
    if (_KopBrakDeviceHasRole(device_id, KOP_BRAK_ROLE_BROADCOM_PHY)) {
        // The last group, so for a device that had both roles the Bcm reset and upload functions
        // would replace the Dox ones while the rest of the Dox set stayed.
        f.ResetPhy = _KopBrakBcmResetPhy;
        f.UploadFirmwareModule = _KopBrakBcmUploadFirmwareModule;
    }
    return KOP_SUCCESS;
}

// Fixture that runs both fillers on one opened module. A test opens the module first, checks which
// kind of open it got and then calls CompareAll, which changes the fillers' inputs in the handle
// and does not open the module again.
class BrakFillTableTest : public BrakModuleTest {
protected:
    // Holds copies and not pointers: both fillers write into the same handle, so the second run
    // would otherwise overwrite the first result before the comparison.
    struct Filled {
        KOP_ADAPTER_FUNCTIONS Table;
        KOP_ADAPTER_EXTENSION_FUNCTIONS Extension;
        uint32_t ExternalPhyNvmType;
    };

    // Takes the filler as a function pointer, so the reference and the real one go through the
    // same steps. The expectation is not fatal: after an error code the tables are still copied
    // and compared.
    Filled Run(uint32_t (*filler)(KOP_ADAPTER_HANDLE, uint32_t), uint32_t flags) {
        // A filler does not have to write the kind for a device without an external PHY. Starting
        // from zero keeps the previous combination's value out of the result.
        Handle->ExternalPhyNvmType = 0;
        EXPECT_EQ(filler(Handle, flags), KOP_SUCCESS);
        return {Handle->Functions, *Handle->Extension, Handle->ExternalPhyNvmType};
    }

    // Every combination of the filler's inputs; the handle is put back afterwards.
    void CompareAll() {
        KopBrakFamilyState* state = State();
        // A fatal check in a void function returns from it. Nothing has been changed yet at this
        // point, so there is nothing to put back.
        ASSERT_NE(state, nullptr);
        // The sweep overwrites both tables, so they are saved by value along with the inputs. Code
        // that uses the handle after the sweep then finds the functions the open had stored.
        const KOP_ADAPTER_FUNCTIONS opened = Handle->Functions;
        const KOP_ADAPTER_EXTENSION_FUNCTIONS opened_extension = *Handle->Extension;
        const uint16_t device_id = Handle->Ids.DeviceId;
        const KOP_MAC_TYPE mac_type = Handle->MacType;
        void* const window = Handle->FlashInformation.FlashWindow;
        const auto blank = state->Hw.nvm.blank_nvm_mode;
        const auto flash_mode = state->FlashMode;
        const int32_t socket = Handle->BaseDriverSocket;
        const uint32_t phy_nvm = Handle->ExternalPhyNvmType;
        // Serves as a non-null window address; the reference fill compares the window with null
        // and does not read through it.
        static uint8_t mapped[16];

        // Every 40G device ID of the identity table, and one the table does not know.
        std::vector<uint16_t> device_ids{0xFFFE};
        // Rows are taken as they come, without removing duplicates. A repeated ID is simply
        // compared twice, and the expected count below still fits because it uses the size of this
        // list.
        for (const KOP_DEVICE_ID_ROW& row : Global_KopDeviceIdTable)
            if (row.Module == 5) device_ids.push_back(row.DeviceId);
        // Guards against a filter that matches almost nothing and lets the sweep pass on the
        // unknown ID alone. More than 10 entries including 0xFFFE means at least ten rows from the
        // identity table.
        ASSERT_GT(device_ids.size(), 10u);
        // Zero is a case of its own because the own-queue and ownership-role groups need nonzero
        // flags. The others switch the memory groups, PCI register access and the base-driver
        // requests; a new flag the filler tests needs a case here and a new factor in the count
        // below.
        const uint32_t flag_cases[] = {0,
                                       KOP_INIT_EEPROM | KOP_INIT_FLASH,
                                       KOP_INIT_EEPROM | KOP_INIT_FLASH | kPciConfigAccess,
                                       KOP_INIT_EEPROM | KOP_INIT_FLASH | KOP_INIT_FORCE_BASE_DRIVER,
                                       KOP_INIT_BASE_DRIVER_ACCESS,
                                       KOP_INIT_TXRX | KOP_INIT_FIRMWARE_COMMANDS};
        // {blank NVM, flash-mode byte}: normal, programming, blank.
        const uint8_t mode_cases[][2] = {{0, BRAK_FLASH_MODE_NORMAL}, {0, BRAK_FLASH_MODE_PROGRAMMING}, {1, 0}};
        // Two counters: one proves that the sweep ran in full, the other counts all mismatches,
        // including those not printed.
        uint32_t compared = 0;
        uint32_t failures = 0;
        // The nesting gives 6 * 2 * 2 * 3 * 2 = 144 combinations per device ID, so eleven IDs
        // would make 1584 comparisons. Combinations no real adapter has are included, since both
        // fillers have to agree on those too.
        for (const uint32_t flags : flag_cases)
            for (const uint16_t id : device_ids)
                for (const KOP_MAC_TYPE mac : {mac_type, KOP_BRAK_MAC_SECOND_PF})
                    for (const bool mapped_window : {false, true})
                        for (const auto& mode : mode_cases)
                            for (const int32_t connection : {-1, 7}) {
                                // The inputs are written straight into the handle and its family
                                // state, and both fillers then read them from there. All five are
                                // set in each round, so no value is carried over from the round
                                // before.
                                Handle->Ids.DeviceId = id;
                                Handle->MacType = mac;
                                Handle->FlashInformation.FlashWindow = mapped_window ? mapped : nullptr;
                                state->Hw.nvm.blank_nvm_mode = mode[0];
                                state->FlashMode = mode[1];
                                // The number is stored without opening a connection, and the loop
                                // ends by restoring the saved socket, so 7 does not stay in the
                                // handle.
                                Handle->BaseDriverSocket = connection;
                                // Both runs see identical inputs, because nothing between them
                                // changes the device, MAC type, window, mode or socket. The result
                                // of the first is already copied out when the second starts to
                                // write.
                                const Filled expected = Run(ReferenceFill, flags);
                                const Filled got = Run(_KopBrakInitAdapterFunctions, flags);
                                // Two empty results joined by the separator give exactly one
                                // space, which is what the test below compares with. Changing the
                                // separator means changing that comparison as well.
                                const std::string differences =
                                    FillTableDifferences(got.Table, expected.Table, kFillTableSlots) + " " +
                                    FillTableDifferences(got.Extension, expected.Extension, kFillTableExtensionSlots);
                                // Counted before the early continue, so matching combinations are
                                // included in the total.
                                ++compared;
                                if (differences == " " && got.ExternalPhyNvmType == expected.ExternalPhyNvmType)
                                    continue;
                                // One wrong group can fail hundreds of combinations, so details
                                // are printed for the first five and the rest are just counted.
                                // The mode bytes are converted to int because a uint8_t would
                                // print as a character, and std::dec ends the hexadecimal output
                                // before the socket.
                                if (++failures <= 5)
                                    ADD_FAILURE() << "flags 0x" << std::hex << flags << " device 0x" << id
                                                  << " MAC type 0x" << mac << " window " << mapped_window << " mode "
                                                  << int{mode[0]} << "/"
                                                  << int{mode[1]} << " socket " << std::dec << connection << ": slots ["
                                                  << differences << "], PHY NVM kind " << got.ExternalPhyNvmType << "/"
                                                  << expected.ExternalPhyNvmType;
                            }
        // Non-fatal on purpose, like the count check below: a fatal one would return here and
        // leave the handle with the last combination's inputs and tables.
        EXPECT_EQ(failures, 0u);
        // The factors follow the loop lists in order: flags, devices, MAC types, window, modes,
        // connections. Adding a case to a list without changing its factor fails here.
        EXPECT_EQ(compared, 6u * device_ids.size() * 2 * 2 * 3 * 2);
        Handle->Functions = opened;
        *Handle->Extension = opened_extension;
        // The fake inputs have to go as well as the tables, above all the window, which otherwise
        // would point at the small static buffer, and the socket, which was never opened.
        Handle->Ids.DeviceId = device_id;
        Handle->MacType = mac_type;
        Handle->FlashInformation.FlashWindow = window;
        state->Hw.nvm.blank_nvm_mode = blank;
        state->FlashMode = flash_mode;
        Handle->BaseDriverSocket = socket;
        Handle->ExternalPhyNvmType = phy_nvm;
    }
};

TEST_F(BrakFillTableTest, DriverlessOpen_EveryInputGivesTheReferenceTable) {
    // Opens without rings; the fill itself does not look at them. If the open fails the test ends
    // here, before CompareAll touches the handle.
    ASSERT_EQ(OpenModule({.Rings = false}), KOP_SUCCESS);
    // Pins the kind of open, since it decides the own-queue fact. In driverless mode that fact is
    // false for every flag case, so the admin-queue slots can come from the base-driver road
    // alone.
    ASSERT_TRUE(KopIsDriverlessMode());
    CompareAll();
}

TEST_F(BrakFillTableTest, KernelDriverOpen_EveryInputGivesTheReferenceTable) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    // Here the own-queue fact follows the flags, so this sweep reaches the admin-queue group and
    // its overlap with the base-driver road, which the driverless sweep cannot.
    ASSERT_FALSE(KopIsDriverlessMode());
    CompareAll();
}

// No group of the fill stores one slot twice under facts that can hold together.
TEST(BrakFillTableTestGroups, NoGroupStoresASlotTwice) { EXPECT_EQ(KopFillGroupConflict(_KopBrakFillGroups()), ""); }

}  // namespace

}  // namespace brakfilltable_test

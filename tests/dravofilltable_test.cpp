// The 10G module's function-table filler: representative slots by family code, access mode,
// base-driver flags and device ID. Every case is filled first for the CSR window and then for its
// own flags, so an accessor of the earlier fill that survives shows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../adapters/module3/dravo_eeprom.h"
#include "../adapters/module3/dravo_eeprom_image.h"
#include "../adapters/module3/dravo_feature_config.h"
#include "../adapters/module3/dravo_flash.h"
#include "../adapters/module3/dravo_i_ruvik.h"
#include "../adapters/module3/dravo_i_ruvik_nvm.h"
#include "../adapters/module3/dravo_i_ruvik_phy.h"
#include "../adapters/module3/dravo_i_sarvo_fw.h"
#include "../adapters/module3/dravo_i_sideband.h"
#include "../adapters/module3/dravo_mng_crc.h"
#include "../adapters/module3/dravo_nvm_info.h"
#include "../adapters/module3/dravo_phy_flash.h"
#include "../adapters/module3/dravo_ruvik_flash.h"
#include "../adapters/module3/dravo_ruvik_mac.h"
#include "../adapters/module3/dravo_ruvik_pfa.h"
#include "../adapters/module3/dravo_ruvik_validate.h"
#include "../adapters/module3/dravo_sriov.h"
#include "../adapters/module3/dravo_txrx_timesync.h"
#include "kopflash.h"
#include "kopgeneric.h"
#include "kopphyeeprom.h"
#include "kopphyflash.h"
#include "support/dravomodule.h"
#include "support/filltable.h"

namespace dravofilltable_test {

// One row checks one slot after one fill. The expected function is held as a plain void (*)() so
// that slots with different signatures fit in one table; it is only compared with the slot's
// content, never called through this type. Several rows may share a Name, because the trace
// printed on a failure adds the slot to it.
struct SlotCase {
    const char* Name;
    uint16_t Device;
    // Zero asks for no special access, which the rows call the window. The other values pick the
    // CSR window, the I/O ports or one of the base-driver bits.
    uint32_t Flags;
    // Matched as text against kFillTableSlots by SlotOf, so the spelling has to be that of the
    // member itself.
    const char* Slot;
    // Null means the slot must be empty after the fill. Those rows matter as much as the filled
    // ones: on Tovik the CSR fill puts _KopDravoIsPciCsrSupported into IsPciCsrSupported, and the
    // row with flags 0 expects it gone again.
    void (*Expected)();
};

// Supplies the last two initialisers of a SlotCase, the slot's name as text and the expected
// function. Both come from the same token and decltype needs a real member of
// KOP_ADAPTER_FUNCTIONS, so a misspelt slot does not compile and the text cannot drift from the
// member. It holds a comma outside any brackets on purpose, which is why it only works inside a
// braced row.
#define SLOT(slot, function) #slot, KopFillFunction<decltype(KOP_ADAPTER_FUNCTIONS::slot)>(function)

// Tovik and Sarvo take their IDs from shared constants. kTovik is therefore the same value as the
// kDravoTovikDevice that the tests fill for again before they end.
constexpr uint16_t kOlvan = 0x3014, kNerit = 0x3027, kTovik = kDravoTovikDevice, kSarvo = kDravoSarvoDevice;
// The two Cortina devices differ in more than the PHY bus: the rows expect the
// feature-configuration slots on kCortinaMdio and kAquantia but not on kCortinaI2c. A change for
// one of them has to be checked against the other two.
constexpr uint16_t kRuvik = 0x30A1, kCortinaI2c = 0x3074, kCortinaMdio = 0x3083, kAquantia = 0x3086;
constexpr uint32_t kCsr = KOP_DRAVO_ACCESS_CSR, kIo = KOP_DRAVO_ACCESS_IO;

// Each row makes both of its fills itself, so rows can be added or moved freely. Many come in
// pairs that pin a slot on one family and its absence on another. ReadFlash32 shows how one slot
// moves with the flags on Tovik: KopMemReadFlash32WithSemaphore for 0, KopSerialReadFlash32 for
// kCsr and _KopBaseDriverReadFlash32 for the forced base driver. On nerit a request for the CSR
// window changes ReadFlash32 but leaves ReadMacRegister32 as it was and IsPciCsrSupported empty.
const SlotCase kCases[] = {
    {"Tovik window", kTovik, 0, SLOT(ReadMacRegister32, _KopDravoReadMacRegister32)},
    {"olvan has no clock", kOlvan, 0, SLOT(TimesyncGetSystemTime, nullptr)},
    {"olvan has no clock", kOlvan, 0, SLOT(CheckValidTimeStamp, nullptr)},
    {"nerit clock", kNerit, 0, SLOT(TimesyncWriteTimeAdjustment, _KopDravoTimesyncWriteTimeAdjustment)},
    {"Sarvo clock", kSarvo, 0, SLOT(TimesyncGetRxSequenceId, _KopDravoTimesyncGetRxTimestampSequenceId)},
    {"Ruvik clock", kRuvik, 0, SLOT(CheckValidTimeStamp, _KopDravoCheckValidTimeStamp)},
    {"Tovik window", kTovik, 0, SLOT(IsPciCsrSupported, nullptr)},
    {"Tovik window", kTovik, 0, SLOT(ReadFlash32, KopMemReadFlash32WithSemaphore)},
    {"Tovik window", kTovik, 0, SLOT(InitializeAdapter, _KopDravoOpenAdapter)},
    {"Tovik window", kTovik, 0, SLOT(SetMacAddress, _KopDravoSetMacAddress)},
    {"Tovik has no link mode", kTovik, 0, SLOT(GetLinkMode, nullptr)},
    {"Tovik erases through its register set", kTovik, 0, SLOT(EraseFlashRegion, _KopDravoRegisterSetEraseFlashRegion)},
    {"Tovik erases through its register set", kTovik, 0, SLOT(EraseFlashImage, _KopDravoRegisterSetEraseFlashImage)},
    {"Tovik flash ownership", kTovik, 0, SLOT(AcquireFlashOwnership, _KopTovikAcquireFlashOwnership)},
    {"Sarvo flash ownership", kSarvo, 0, SLOT(ReleaseFlashOwnership, _KopTovikReleaseFlashOwnership)},
    {"Sarvo programming mode", kSarvo, 0, SLOT(GetFlashProgrammingMode, _KopSarvoGetFlashProgrammingMode)},
    {"Tovik has no programming mode", kTovik, 0, SLOT(GetFlashProgrammingMode, nullptr)},
    {"nerit flash ownership", kNerit, 0, SLOT(AcquireFlashOwnership, _KopNeritAcquireFlashOwnership)},
    {"olvan has no flash ownership", kOlvan, 0, SLOT(AcquireFlashOwnership, nullptr)},
    {"olvan flash size", kOlvan, 0, SLOT(GetFlashSize, _KopDravoGetFlashSize)},
    {"Tovik has no extended reset", kTovik, 0, SLOT(ResetAdapterEx, nullptr)},
    {"Tovik PF reset", kTovik, 0, SLOT(ResetAdapter, _KopDravoResetAdapter)},
    {"Tovik EEPROM", kTovik, 0, SLOT(ReadEeprom16, _KopDravoReadEeprom16)},
    {"Tovik has no size word", kTovik, 0, SLOT(VerifyEepromSizeWord, nullptr)},
    {"nerit size word", kNerit, 0, SLOT(VerifyEepromSizeWord, _KopDravoVerifyEepromSizeWord)},
    {"Ruvik shadow RAM", kRuvik, 0, SLOT(ReadEeprom16, _KopRuvikReadShadowRam16)},
    {"Ruvik flash words", kRuvik, 0, SLOT(ReadFlash16, _KopRuvikReadFlash16)},
    {"Ruvik flash ownership", kRuvik, 0, SLOT(AcquireFlashOwnership, _KopRuvikAcquireFlashOwnership)},
    {"Tovik CSR window", kTovik, kCsr, SLOT(ReadMacRegister32, _KopDravoReadMacRegister32Pci)},
    {"Tovik CSR window", kTovik, kCsr, SLOT(IsPciCsrSupported, _KopDravoIsPciCsrSupported)},
    {"Tovik CSR window", kTovik, kCsr, SLOT(ReadFlash32, KopSerialReadFlash32)},
    {"Tovik I/O ports", kTovik, kIo, SLOT(ReadMacRegister32, _KopDravoReadMacRegisterIo32)},
    {"Tovik I/O ports", kTovik, kIo, SLOT(IsPciCsrSupported, nullptr)},
    {"Tovik base driver", kTovik, KOP_INIT_FORCE_BASE_DRIVER, SLOT(ReadMacRegister32, _KopBaseDriverReadRegister32)},
    {"Tovik base driver", kTovik, KOP_INIT_FORCE_BASE_DRIVER, SLOT(ReadFlash32, _KopBaseDriverReadFlash32)},
    {"Tovik base driver", kTovik, KOP_INIT_FORCE_BASE_DRIVER, SLOT(GetFlashOffset, _KopDravoGetFlashOffset)},
    {"Tovik window has no flash offset", kTovik, 0, SLOT(GetFlashOffset, nullptr)},
    {"SarvoEM_x sideband", kCortinaI2c, 0, SLOT(ReadSBVbusRegister32, _KopDravoReadSBVbusRegister32)},
    {"SarvoEM_a sideband", kCortinaMdio, 0, SLOT(WriteSBVbusRegister32, _KopDravoWriteSBVbusRegister32)},
    {"Sarvo has no sideband", kSarvo, 0, SLOT(ReadSBVbusRegister32, nullptr)},
    {"SarvoEM_a feature configuration", kCortinaMdio, 0, SLOT(ReadNvmFeatureConfig, _KopDravoReadNvmFeatureConfig)},
    {"SarvoEM_a feature configuration", kAquantia, 0, SLOT(WriteNvmFeatureConfig, _KopDravoWriteNvmFeatureConfig)},
    {"SarvoEM_a immediate fields", kCortinaMdio, 0,
     SLOT(WriteNvmImmediateFields, _KopDravoWriteNvmImmediateFields)},
    {"SarvoEM_x has no feature configuration", kCortinaI2c, 0, SLOT(WriteNvmFeatureConfig, nullptr)},
    {"Tovik 0x4000 without the base-driver flag", kTovik, KOP_INIT_BASE_DRIVER_ACCESS,
     SLOT(ReadMacRegister32, _KopDravoReadMacRegister32)},
    {"Tovik VF ID", kDravoTovikVfDevice, 0, SLOT(ResetAdapter, nullptr)},
    {"nerit SR-IOV", kNerit, 0, SLOT(EnableVirtualDevices, _KopDravoEnableVirtualDevices)},
    {"Tovik SR-IOV", kTovik, 0, SLOT(ScanForEnabledVirtualDevices, _KopDravoScanForEnabledVirtualDevices)},
    {"olvan has no SR-IOV", kOlvan, 0, SLOT(EnableVirtualDevices, nullptr)},
    {"Sarvo has no link mode", kSarvo, 0, SLOT(GetLinkMode, nullptr)},
    {"Sarvo", kSarvo, 0, SLOT(EraseFlashRegion, _KopSerialEraseFlashRegion)},
    {"Sarvo", kSarvo, 0, SLOT(WriteSharedFlashImageEx, KopGenericWriteFlashImageEx)},
    {"Sarvo CSR window keeps window flash", kSarvo, kCsr, SLOT(ReadFlash32, KopMemReadFlash32WithSemaphore)},
    {"nerit CSR window asked", kNerit, kCsr, SLOT(ReadMacRegister32, _KopDravoReadMacRegister32)},
    {"nerit CSR window asked", kNerit, kCsr, SLOT(IsPciCsrSupported, nullptr)},
    {"nerit CSR window asked", kNerit, kCsr, SLOT(ReadFlash32, KopSerialReadFlash32)},
    {"nerit", kNerit, 0, SLOT(ReadFlash32, KopMemReadFlash32)},
    {"nerit", kNerit, 0, SLOT(ReadFlashImage, KopMemReadFlashImageWithSemaphore)},
    {"olvan", kOlvan, 0, SLOT(ReadFlashImage, nullptr)},
    {"Ruvik", kRuvik, 0, SLOT(ResetAdapterEx, _KopRuvikResetAdapterEx)},
    {"Ruvik", kRuvik, 0, SLOT(GetFirmwareVersion, _KopRuvikGetFirmwareVersion)},
    {"Ruvik", kRuvik, 0, SLOT(SendAdminQCmd, _KopDravoSendAdminCommand)},
    {"Tovik has no raw firmware command", kTovik, 0, SLOT(SendAdminQCmd, nullptr)},
    {"Ruvik claims the PHY through the firmware", kRuvik, 0, SLOT(AcquirePhyInterface, _KopRuvikAcquirePhyInterface)},
    {"Ruvik claims the PHY through the firmware", kRuvik, 0, SLOT(ReleasePhyInterface, _KopRuvikReleasePhyInterface)},
    {"Cortina over I2C", kCortinaI2c, 0, SLOT(ReadPhyRegister16, _KopCortinaReadI2CPhyRegister16)},
    {"Cortina over I2C", kCortinaI2c, 0, SLOT(ResetPhy, _KopCortinaReloadPhyEeprom)},
    {"Cortina over MDIO", kCortinaMdio, 0, SLOT(ReadPhyRegister16, _KopCortinaReadMdioPhyRegister16)},
    {"Cortina over MDIO", kCortinaMdio, 0, SLOT(ResetPhy, _KopDravoResetPhy)},
    {"Aquantia", kAquantia, 0, SLOT(ReadPhyFlash16, _KopReadPhyFlash16)},
    {"Aquantia image read", kAquantia, 0, SLOT(ReadPhyFlashImage, _KopDravoReadAquantiaPhyFlashImage)},
    {"Aquantia PHY-flash ownership", kAquantia, 0, SLOT(AcquirePhyFlashOwnership, _KopAquantiaPreparePhyFlash)},
    {"Cortina PHY-flash ownership", kCortinaI2c, 0,
     SLOT(AcquirePhyFlashOwnership, _KopDravoAcquirePhyFlashOwnership)},
    {"Cortina PHY-flash ownership", kCortinaMdio, 0,
     SLOT(ReleasePhyFlashOwnership, _KopDravoReleasePhyFlashOwnership)},
    {"Tovik has no PHY flash", kTovik, 0, SLOT(ReadPhyFlashImage, nullptr)},
    {"Tovik firmware", kTovik, 0, SLOT(GetFirmwareStatus, _KopSarvoGetFirmwareStatus)},
    {"Tovik firmware", kTovik, 0, SLOT(GetFirmwareVersion, _KopDravoGetFirmwareVersion)},
    {"Tovik has no host-interface command slot", kTovik, 0, SLOT(SendHostInterfaceCommand, nullptr)},
    {"Sarvo firmware", kSarvo, 0, SLOT(GetFirmwareVersion, _KopSarvoGetFirmwareVersion)},
    {"Sarvo firmware", kSarvo, 0, SLOT(GetFirmwareRecoveryMode, _KopDravoGetFirmwareRecoveryMode)},
    {"Sarvo firmware", kSarvo, 0, SLOT(SendHostInterfaceCommand, _KopSarvoSendHostInterfaceCommand)},
    {"Sarvo firmware", kSarvo, 0, SLOT(IsOptInSupported, _KopSarvoIsOptInSupported)},
    {"Sarvo firmware", kSarvo, 0, SLOT(UpdateMinimalSecurityRevision, _KopSarvoUpdateMinimalSecurityRevision)},
    {"Ruvik firmware", kRuvik, 0, SLOT(GetFirmwareStatus, _KopSarvoGetFirmwareStatus)},
    {"Ruvik firmware", kRuvik, 0, SLOT(SendHostInterfaceCommand, _KopSarvoSendHostInterfaceCommand)},
    {"Ruvik has its own opt-in", kRuvik, 0, SLOT(IsOptInSupported, _KopRuvikIsOptInSupported)},
    {"Ruvik security revisions", kRuvik, 0,
     SLOT(UpdateMinimalSecurityRevision, _KopRuvikUpdateMinimalSecurityRevision)},
    {"Ruvik end of manufacturing", kRuvik, 0, SLOT(IsEomDone, _KopRuvikIsEomDone)},
    {"Ruvik preserved fields", kRuvik, 0, SLOT(GetPfa, _KopRuvikGetPfa)},
    {"Ruvik preserved fields", kRuvik, 0, SLOT(GetTlvOffset, _KopRuvikGetTlvOffset)},
    {"Ruvik preserved fields", kRuvik, 0,
     SLOT(FindPfaSubmoduleOffsetInBuffer, _KopRuvikFindPfaSubmoduleOffsetInBuffer)},
    {"Ruvik combo images", kRuvik, 0, SLOT(GetModuleFromComboImage, _KopRuvikGetModuleFromComboImage)},
    {"nerit has no firmware status", kNerit, 0, SLOT(GetFirmwareStatus, nullptr)},
    {"nerit image write", kNerit, 0, SLOT(WriteEepromImage, _KopDravoWriteEepromImage)},
    {"Ruvik image write", kRuvik, 0, SLOT(WriteSharedEepromImage, _KopDravoWriteSharedEepromImage)},
    {"Tovik manageability CRCs", kTovik, 0, SLOT(EvaluateManageabilityCrcs, _KopDravoEvaluateEepromManageabilityCrcs)},
    {"Ruvik has no manageability CRCs", kRuvik, 0, SLOT(EvaluateManageabilityCrcs, nullptr)},
    {"olvan addresses", kOlvan, 0, SLOT(ReadMacAddressFromEeprom, _KopDravoReadMacAddressFromEeprom)},
    {"Ruvik addresses in the preserved fields", kRuvik, 0,
     SLOT(WriteMacAddressToEeprom, _KopRuvikWriteMacAddressToEeprom)},
    {"Ruvik addresses in the preserved fields", kRuvik, 0,
     SLOT(ReadMacAddressFromEeprom, _KopRuvikReadMacAddressFromEeprom)},
    {"Ruvik addresses in the preserved fields", kRuvik, 0, SLOT(ReadMacAddressByIndex, _KopRuvikReadMacAddressByIndex)},
    {"Ruvik addresses in the preserved fields", kRuvik, 0,
     SLOT(WriteMacAddressByIndex, _KopRuvikWriteMacAddressByIndex)},
    {"Ruvik's adapter address outside blank flash", kRuvik, 0, SLOT(SetMacAddress, _KopDravoSetMacAddress)},
    {"Sarvo version", kSarvo, 0, SLOT(GetEepromVersion, _KopDravoGetEepromVersion)},
    {"Ruvik version", kRuvik, 0, SLOT(GetEepromVersion, _KopRuvikGetEepromVersion)},
    {"Ruvik ETrack id", kRuvik, 0, SLOT(ReadETrackId, _KopRuvikReadETrackId)},
    {"Ruvik ETrack id write", kRuvik, 0, SLOT(WriteETrackId, _KopDravoWriteETrackId)},
    {"Ruvik LAN port", kRuvik, 0, SLOT(GetLanPort, _KopDravoGetLanPort)},
};

#undef SLOT

// The tests turn one opened handle into different adapters instead of opening one module per
// device. FillAs rewrites the identity and the function table, SlotOf reads the result back.
// Handle must have come from a successful OpenModule before either is used, and a test that has
// called FillAs ends by filling for Tovik again.
class DravoFillTableTest : public DravoModuleTest {
protected:
    // Finds a slot by its member name and returns what the handle's table holds there. A null
    // result can mean an empty slot or an unknown name; only the second also records a failure.
    void (*SlotOf(const char* name))() {
        for (const FillTableSlot& slot : kFillTableSlots) {
            if (std::strcmp(slot.Name, name) != 0) continue;
            void (*function)() = nullptr;
            // The slots have many different function-pointer types, so the bytes at the slot's
            // offset are copied rather than read through a pointer of the wrong type. This relies
            // on function pointers of every signature having the same size.
            std::memcpy(&function, reinterpret_cast<const char*>(&Handle->Functions) + slot.Offset, sizeof(function));
            return function;
        }
        // Without this failure a name missing from the table would come back as null and satisfy
        // each check that expects an empty slot.
        ADD_FAILURE() << "no slot " << name;
        return nullptr;
    }
    // The handle as an adapter of this device ID, filled for the CSR window and then for `flags`.
    void FillAs(uint16_t device, uint32_t flags) {
        // The device ID has to be in place first, since the next call gets nothing but the handle
        // from which to tell the family.
        Handle->Ids.DeviceId = device;
        // ASSERT_TRUE needs a function that returns void, and on failure it leaves only FillAs.
        // The calling test goes on with the table of the previous device, so later mismatches in
        // the same trace may just follow from this one.
        ASSERT_TRUE(_KopDravoSetAdapterMacType(Handle));
        // Cleared so that the kind of external PHY found for the previous device cannot carry
        // over. ExternalPhyKind_ByDevice depends on it when Tovik, expected to give 0, comes right
        // after the Aquantia device.
        Handle->ExternalPhyNvmType = 0;
        // This fill leaves something behind on purpose. For Tovik it stores
        // _KopDravoReadMacRegister32Pci, which the second fill has to replace, and
        // _KopDravoIsPciCsrSupported, which it has to empty when the flags do not ask for the CSR
        // window.
        _KopDravoInitAdapterFunctions(Handle, KOP_DRAVO_ACCESS_CSR);
        _KopDravoInitAdapterFunctions(Handle, flags);
    }
};

TEST_F(DravoFillTableTest, RepresentativeSlots_ByFamilyAccessModeBaseDriverAndDevice) {
    // A fatal check, because FillAs and SlotOf both go through Handle. One open serves all the
    // rows.
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    for (const SlotCase& c : kCases) {
        // Names the row and the slot in each failure, including one raised inside FillAs or
        // SlotOf, where the line number alone would not tell which row was running.
        SCOPED_TRACE(std::string(c.Name) + ": " + c.Slot);
        FillAs(c.Device, c.Flags);
        // A non-fatal check, so one wrong slot does not hide the rows after it and the closing
        // fill for Tovik is still reached.
        EXPECT_EQ(SlotOf(c.Slot), c.Expected);
    }
    FillAs(kDravoTovikDevice, 0);  // the release runs on the adapter the model is
}

// These two slots live in Handle->Extension and not in Handle->Functions, so SlotOf cannot reach
// them and the typed pointers are compared directly.
TEST_F(DravoFillTableTest, ExtensionSlots_AquantiaPageWriteAndFeaturePreservationByDevice) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    // The order gives the empty slots something to lose. Aquantia comes first and fills both,
    // kCortinaMdio must then drop the page write while it keeps the feature preservation, and
    // kCortinaI2c must drop that as well.
    for (const uint16_t device : {kAquantia, kCortinaMdio, kCortinaI2c, kTovik}) {
        // The trace prints the ID in decimal, so 0x3086 appears as 12422.
        SCOPED_TRACE(device);
        FillAs(device, 0);
        EXPECT_EQ(Handle->Extension->WriteAquantiaPhyFlashPage,
                  device == kAquantia ? _KopDravoWriteAquantiaPhyFlashPage : nullptr);
        // Both SarvoEM_a devices preserve their feature configuration.
        const bool sarvoem_a = device == kAquantia || device == kCortinaMdio;
        EXPECT_EQ(Handle->Extension->PreserveFeatureConfig, sarvoem_a ? _KopDravoPreserveFeatureConfig : nullptr);
    }
    // The emulated adapter stays a Tovik whatever the handle claims, so the handle is turned back
    // before the fixture closes it.
    FillAs(kDravoTovikDevice, 0);
}

// Checks the PHY kind that the fill records in the handle beside the function table. Both Cortina
// devices give the same kind although they are reached over different buses.
TEST_F(DravoFillTableTest, ExternalPhyKind_ByDevice) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    // Kind 0 stands for a device with no external PHY of either sort, the same value FillAs stores
    // before it fills.
    const struct {
        uint16_t Device;
        uint32_t Kind;
    } cases[] = {{kCortinaI2c, KOP_DRAVO_EXTERNAL_PHY_CORTINA},
                 {kCortinaMdio, KOP_DRAVO_EXTERNAL_PHY_CORTINA},
                 {kAquantia, KOP_DRAVO_EXTERNAL_PHY_AQUANTIA},
                 {kTovik, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Device);
        FillAs(c.Device, 0);
        // FillAs zeroes the field first, so a value other than 0 here was set by one of its two
        // fills for this very device.
        EXPECT_EQ(Handle->ExternalPhyNvmType, c.Kind);
    }
    FillAs(kDravoTovikDevice, 0);
}

// The slots whose implementations are not built yet: they stay empty, so their calls answer Not
// Implemented.
const char* const kNotYetBuiltSlots[] = {
    "AcquireFwDebugDump", "AcquireFwLogs", "GetAltRamSize", "GetCguAbilities", "GetCguInfo",
    "GetCguInputConfig", "GetDebugDumpClusterId", "GetFirmwareRecoveryMode", "GetFlashProgrammingMode",
    "GetFwLogConfiguration", "GetLinkMode", "GetNumOfSupportedVfs", "GetPhyRecoveredClockOutput",
    "InitializeFwDebugDump", "IsFwDebugDumpClusterAvailable", "RcvPhysicalFunctionMail", "ReadAltRam32", "ResetFwLog",
    "SendPhysicalFunctionMail", "SetCguInputConfig", "SetFwLogConfiguration",
    "SetLinkMode", "SetPhyRecoveredClockOutput", "StartFwLogAcquisition", "StopFwLogAcquisition", "WriteAltRam32",
};

// Looks at the table just as OpenModule left it, without FillAs. The claim holds for Tovik only:
// GetFirmwareRecoveryMode and GetFlashProgrammingMode are in the list, yet kCases expects both of
// them filled on Sarvo. A slot that gains a Tovik implementation has to leave the list.
TEST_F(DravoFillTableTest, SlotsNotYetBuilt_StayEmptyOnTovik) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    // A name that no longer exists fails through SlotOf instead of passing as an empty slot.
    for (const char* slot : kNotYetBuiltSlots) EXPECT_EQ(SlotOf(slot), nullptr) << slot;
}

// The bypass controller's six slots: on the function of a bypass device that drives it, and nowhere
// else.
TEST_F(DravoFillTableTest, BypassSlots_OnlyOnTheControllersFunction) {
    ASSERT_EQ(OpenModule({}), KOP_SUCCESS);
    // Kept because the loop rewrites the function number inside this word, and the other bits must
    // stay those of the opened adapter.
    const uint32_t location = Handle->Location.Packed;
    // The rows vary one condition at a time: two bypass devices on function 0, then one of them on
    // function 1, then function 0 of a device without bypass. The last two must leave all six
    // slots empty.
    const struct {
        const char* Name;
        uint16_t Device;
        uint32_t Function;
        bool Filled;
    } cases[] = {{"Tovik bypass, function 0", 0x3003, 0, true},
                 {"nerit bypass, function 0", 0x3002, 0, true},
                 {"Tovik bypass, function 1", 0x3003, 1, false},
                 {"Tovik", kTovik, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The function number sits in bits 15:13, so the mask clears 0xE000 and function 1 puts in
        // 0x2000. It has to be written before FillAs, because the fill decides on the bypass slots
        // from it.
        Handle->Location.Packed = (location & ~(7u << 13)) | c.Function << 13;
        FillAs(c.Device, 0);
        // Pairs each name with its function converted as SLOT does it. The table states the filled
        // case only; c.Filled turns every expectation into null for the other rows.
        const struct {
            const char* Slot;
            void (*Function)();
        } slots[] = {
            {"SetBypassMode", KopFillFunction<decltype(KOP_ADAPTER_FUNCTIONS::SetBypassMode)>(_KopDravoSetBypassMode)},
            {"SetBypassWatchdogTimer", KopFillFunction<decltype(KOP_ADAPTER_FUNCTIONS::SetBypassWatchdogTimer)>(
                                           _KopDravoSetBypassWatchdogTimer)},
            {"EnableBypassWatchdogTimer", KopFillFunction<decltype(KOP_ADAPTER_FUNCTIONS::EnableBypassWatchdogTimer)>(
                                              _KopDravoEnableBypassWatchdogTimer)},
            {"GetBypassMode", KopFillFunction<decltype(KOP_ADAPTER_FUNCTIONS::GetBypassMode)>(_KopDravoGetBypassMode)},
            {"GetBypassWatchdogSettings", KopFillFunction<decltype(KOP_ADAPTER_FUNCTIONS::GetBypassWatchdogSettings)>(
                                              _KopDravoGetBypassWatchdogSettings)},
            {"ClearBypassLog", KopFillFunction<decltype(KOP_ADAPTER_FUNCTIONS::ClearBypassLog)>(_KopDravoClearBypassLog)},
        };
        for (const auto& slot : slots) EXPECT_EQ(SlotOf(slot.Slot), c.Filled ? slot.Function : nullptr) << slot.Slot;
    }
    // The original location goes back before the last fill, so that this fill and the close that
    // follows see the function that was opened.
    Handle->Location.Packed = location;
    FillAs(kDravoTovikDevice, 0);
}

// Works on the list of fill groups alone, so it needs no fixture, handle or device. If two groups
// stored the same slot, the one applied later would silently win. On a mismatch the text returned
// by the check is printed.
TEST(DravoFillGroups, NoGroupStoresASlotTwice) { EXPECT_EQ(KopFillGroupConflict(_KopDravoFillGroups()), ""); }

}  // namespace dravofilltable_test

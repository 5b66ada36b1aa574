// The gigabit function-table filler over access modes and init flags on the tula MAC ids: register
// slots, the null 8- and 16-bit slots, the flash slots, and no slot of an earlier run left behind.
#include <gtest/gtest.h>

#include <memory>

#include "../adapters/module0/tamb_eeprom.h"
#include "../adapters/module0/tamb_eeprom_image.h"
#include "../adapters/module0/tamb_flash.h"
#include "../adapters/module0/tamb_flash_ctl.h"
#include "../adapters/module0/tamb_flash_modules.h"
#include "../adapters/module0/tamb_i.h"
#include "../adapters/module0/tamb_i_caps.h"
#include "../adapters/module0/tamb_i_ctl.h"
#include "../adapters/module0/tamb_i_link.h"
#include "../adapters/module0/tamb_txrx.h"
#include "../adapters/module0/tamb_otp.h"
#include "../adapters/module0/tamb_virt.h"
#include "../adapters/module0/tamb_txrx_offload.h"
#include "kopflash.h"
#include "kopflashdisp.h"
#include "kopgeneric.h"
#include "kopos.h"
#include "support/testhost.h"

namespace tambfilltable_test {

namespace {

using Slot = void (*)();

// Slots have many different signatures, so both sides of a comparison are cast to one plain
// function-pointer type that can also sit in a case table. Use the result for comparison only:
// calling through it would be undefined, because the type no longer matches the function. A null
// slot stays null through the cast. A bare nullptr cannot be passed in, since reinterpret_cast
// does not accept std::nullptr_t, so the tables write nullptr without AsSlot.
template <typename F>
Slot AsSlot(F function) {
    return reinterpret_cast<Slot>(function);
}

// An adapter structure prepared by hand, so that a filler can be run for a MAC id with no device
// behind it. make_unique value-initialises the structure, so its plain fields do not start with
// leftover memory. Adapter->Extension points into this same object: moving an Opened would leave
// the moved adapter pointing at the old object's Extension, so keep it as a local.
struct Opened {
    std::unique_ptr<KOP_ADAPTER_STRUCTURE> Adapter = std::make_unique<KOP_ADAPTER_STRUCTURE>();
    KOP_ADAPTER_EXTENSION_FUNCTIONS Extension{};
    explicit Opened(uint64_t mac_id) {
        Adapter->MacType = mac_id;
        // Zero is a valid descriptor number, so the value-initialised field would look like an
        // open socket; -1 is what stands for none.
        Adapter->BaseDriverSocket = -1;
        // Must be set before the filler runs, because it stores slots here as well as in
        // Functions; ImageSlotsByMacId checks one of them.
        Adapter->Extension = &Extension;
    }
    KOP_ADAPTER_FUNCTIONS& Table() { return Adapter->Functions; }
};

// The OS layer started driverless on a fresh host, so that user-space mapping is available: without
// it the filler keeps the serial flash slots whatever the flags ask.
class OsStarted {
public:
    // Host is a member, so it is built before this body runs and the OS layer starts on the
    // emulated host. A constructor cannot return the result, so it is kept in Status, and a test
    // has to assert on it before relying on the layer.
    OsStarted() { Status = KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_DRIVERLESS); }
    // The destructor body runs before the members are destroyed, so the OS layer shuts down while
    // Host still exists.
    ~OsStarted() { KopExitOs(); }
    uint32_t Status;

private:
    TestHost Host;
};

// One run of the filler: the MAC id and init flags that go in, and the three slots that vary
// between the rows. Slots with the same expectation in every row are checked directly in the loop.
struct Case {
    const char* Name;
    uint64_t MacId;
    uint32_t Flags;
    Slot Read32;
    Slot ReadFlash8;
    Slot Erase;
};

}  // namespace

// Varies flags and MAC ids together to show which input decides which slot. The flags move the
// register and flash read slots: 0x4 and 0x2000 change ReadMacRegister32, 0x2000 and 0x200 change
// ReadFlash8. The erase slot follows the MAC id: id 7 keeps its serial erase under flags 0, 0x2
// and 0x2000, and id 8 keeps the generic one under 0, 0x4 and 0x200.
TEST(TambFillTableTest, SlotsFollowTheAccessModeAndFlags) {
    // Declared ahead of the adapters so that the OS layer outlives them, and started once for the
    // whole loop.
    OsStarted os;
    ASSERT_EQ(os.Status, KOP_SUCCESS);
    const Case cases[] = {
        {"memory, id 7", 7, 0, AsSlot(_KopTambReadMacRegister32), AsSlot(KopSerialReadFlash8), AsSlot(_KopTambSerialEraseFlashImage)},
        {"memory, id 8", 8, 0, AsSlot(_KopTambReadMacRegister32), AsSlot(KopSerialReadFlash8), AsSlot(KopGenericEraseFlashImage)},
        {"CSR requested, id 7", 7, 0x2, AsSlot(_KopTambReadMacRegister32), AsSlot(KopSerialReadFlash8), AsSlot(_KopTambSerialEraseFlashImage)},
        {"port I/O, id 8", 8, 0x4, AsSlot(_KopTambReadMacRegisterIo32), AsSlot(KopSerialReadFlash8), AsSlot(KopGenericEraseFlashImage)},
        {"base driver, id 7", 7, 0x2000, AsSlot(_KopBaseDriverReadRegister32), AsSlot(_KopBaseDriverReadFlash8),
         AsSlot(_KopTambSerialEraseFlashImage)},
        {"I/O BAR flash, id 8", 8, 0x200, AsSlot(_KopTambReadMacRegister32), AsSlot(_KopTambReadFlashIo8),
         AsSlot(KopGenericEraseFlashImage)},
        {"id 31 keeps its first 8 KB", 31, 0, AsSlot(_KopTambReadMacRegister32), AsSlot(KopSerialReadFlash8),
         AsSlot(_KopTambVarnothEraseFlashImage)},
        {"chipset LAN through its NVM code", 57, 0, AsSlot(_KopTambReadMacRegister32), AsSlot(_KopMokvReadFlash8),
         AsSlot(_KopMokvEraseFlashImage)},
        {"new family erases through FLA", 63, 0, AsSlot(_KopTambReadMacRegister32), AsSlot(KopSerialReadFlash8),
         AsSlot(_KopTambRegisterSetEraseFlashImage)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Opened opened(c.MacId);
        // A failed ASSERT returns from the whole test, so later rows do not run; the EXPECT lines
        // below let the remaining slots and rows be checked. The trace above names the row in
        // either kind of failure.
        ASSERT_EQ(_KopTambInitAdapterFunctions(opened.Adapter.get(), c.Flags), KOP_SUCCESS);
        KOP_ADAPTER_FUNCTIONS& table = opened.Table();
        EXPECT_EQ(AsSlot(table.ReadMacRegister32), c.Read32);
        // The four narrow register slots are null in the port I/O and base driver rows too, not
        // just with memory access, so code using this table has to reach registers by 32-bit
        // access.
        EXPECT_EQ(table.ReadMacRegister16, nullptr);
        EXPECT_EQ(table.ReadMacRegister8, nullptr);
        EXPECT_EQ(table.WriteMacRegister16, nullptr);
        EXPECT_EQ(table.WriteMacRegister8, nullptr);
        EXPECT_EQ(AsSlot(table.ReadFlash8), c.ReadFlash8);
        EXPECT_EQ(AsSlot(table.EraseFlashImage), c.Erase);
        // The filler stores itself in the table, so the table can be filled again through its own
        // slot.
        EXPECT_EQ(AsSlot(table.InitAdapterFunctions), AsSlot(_KopTambInitAdapterFunctions));
        EXPECT_EQ(AsSlot(table.ReleaseAdapter), AsSlot(_KopTambReleaseAdapter));
        EXPECT_EQ(AsSlot(table.StartAdapter), AsSlot(_KopTambStartAdapter));
        EXPECT_EQ(AsSlot(table.StopAdapter), AsSlot(_KopTambStopAdapter));
        EXPECT_EQ(AsSlot(table.ResetAdapter), AsSlot(_KopTambResetAdapter));
        EXPECT_EQ(AsSlot(table.ResetPhy), AsSlot(_KopTambResetPhy));
        EXPECT_EQ(AsSlot(table.ReadAdapterMacAddress), AsSlot(_KopTambReadAdapterMacAddress));
        EXPECT_EQ(table.ReadMphyRegister32, nullptr);
        // The tula ids have no CSR window: access mode 2 keeps the memory-mapped choice.
        EXPECT_EQ(table.IsPciCsrSupported, nullptr);
    }
}

// Runs the filler twice on one adapter with nothing reset in between. The base driver flag 0x2000
// fills ReadFlashImage, while 0x200 has no function for it, so the slot can only end up null if
// the second run clears the table before storing.
TEST(TambFillTableTest, ARerunWithOtherFlagsLeavesNothingOfTheFirstBehind) {
    OsStarted os;
    ASSERT_EQ(os.Status, KOP_SUCCESS);
    Opened opened(7);
    ASSERT_EQ(_KopTambInitAdapterFunctions(opened.Adapter.get(), 0x2000), KOP_SUCCESS);
    ASSERT_NE(opened.Table().ReadMacRegister32, nullptr);
    // Guards the null check further down: if the first run had left this slot empty, finding it
    // null after the second would prove nothing.
    ASSERT_NE(opened.Table().ReadFlashImage, nullptr);
    ASSERT_EQ(_KopTambInitAdapterFunctions(opened.Adapter.get(), 0x200), KOP_SUCCESS);
    EXPECT_EQ(AsSlot(opened.Table().ReadMacRegister32), AsSlot(_KopTambReadMacRegister32));
    EXPECT_EQ(opened.Table().ReadFlashImage, nullptr);
    EXPECT_EQ(AsSlot(opened.Table().ReadFlash8), AsSlot(_KopTambReadFlashIo8));
    // The erase slot depends on the MAC id, so id 7 has the same one here as in the first test,
    // although the reads now go through the I/O BAR.
    EXPECT_EQ(AsSlot(opened.Table().EraseFlashImage), AsSlot(_KopTambSerialEraseFlashImage));
}

// Starts no OS layer: the filler has to succeed without it, and the slots checked here do not
// depend on user-space mapping. The same holds for the tests that follow.
TEST(TambFillTableTest, EepromSlotsAndTheSizeWordByMacId) {
    // Calculate and Update have separate columns because they are chosen separately. Ids 8 and 30
    // take the generic pair and ids 13 and 20 the other pair, but id 63 combines the generic
    // calculation with the non-generic update.
    struct SizeWordCase {
        uint64_t MacId;
        Slot Calculate;
        Slot Update;
    };
    const SizeWordCase cases[] = {
        {8, AsSlot(_KopTambGenericCalculateEepromSizeWord), AsSlot(_KopTambGenericUpdateEepromSizeWord)},
        {13, AsSlot(_KopTambCalculateEepromSizeWord), AsSlot(_KopTambUpdateEepromSizeWord)},
        {20, AsSlot(_KopTambCalculateEepromSizeWord), AsSlot(_KopTambUpdateEepromSizeWord)},
        {30, AsSlot(_KopTambGenericCalculateEepromSizeWord), AsSlot(_KopTambGenericUpdateEepromSizeWord)},
        {63, AsSlot(_KopTambGenericCalculateEepromSizeWord), AsSlot(_KopTambUpdateEepromSizeWord)},
    };
    for (const SizeWordCase& c : cases) {
        SCOPED_TRACE(c.MacId);
        Opened opened(c.MacId);
        ASSERT_EQ(_KopTambInitAdapterFunctions(opened.Adapter.get(), 0), KOP_SUCCESS);
        KOP_ADAPTER_FUNCTIONS& table = opened.Table();
        EXPECT_EQ(AsSlot(table.CalculateEepromSizeWord), c.Calculate);
        EXPECT_EQ(AsSlot(table.UpdateEepromSizeWord), c.Update);
        EXPECT_EQ(AsSlot(table.ReadEeprom16), AsSlot(_KopTambReadEeprom16));
        EXPECT_EQ(AsSlot(table.GetEepromSize), AsSlot(_KopTambGetEepromSize));
        EXPECT_EQ(AsSlot(table.GetLanPort), AsSlot(_KopTambGetLanPort));
    }
}

// Follows the image slots from old ids to new ones. Writing the image and reading the address both
// change function between ids 63 and 66, the ETrack read is present from the id 63 row on, and the
// EEPROM erase appears in the id 13 row alone.
TEST(TambFillTableTest, ImageSlotsByMacId) {
    struct ImageCase {
        uint64_t MacId;
        Slot WriteImage;
        Slot ReadAddress;
        Slot Erase;
        Slot ReadETrack;
        // Expected at id 70 with flags 0, unlike the OTP read, lock and size slots, which come
        // with KOP_TAMB_INIT_EEPROM.
        Slot OtpVersion;
    };
    const ImageCase cases[] = {
        {7, AsSlot(_KopTambWriteEepromImage), AsSlot(_KopTambReadMacAddressFromEeprom), nullptr, nullptr, nullptr},
        {13, AsSlot(_KopTambWriteEepromImage), AsSlot(_KopTambReadMacAddressFromEeprom),
         AsSlot(_KopDromiEraseEepromImage), nullptr, nullptr},
        {63, AsSlot(_KopTambWriteEepromImage), AsSlot(_KopTambReadMacAddressFromEeprom), nullptr,
         AsSlot(_KopTambReadETrackId), nullptr},
        {66, AsSlot(_KopVrallWriteEepromImage), AsSlot(_KopHespaReadMacAddressFromEeprom), nullptr,
         AsSlot(_KopTambReadETrackId), nullptr},
        {70, AsSlot(_KopVrallWriteEepromImage), AsSlot(_KopHespaReadMacAddressFromEeprom), nullptr,
         AsSlot(_KopTambReadETrackId), AsSlot(_KopTambGetOtpVersion)},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.MacId);
        Opened opened(c.MacId);
        ASSERT_EQ(_KopTambInitAdapterFunctions(opened.Adapter.get(), 0), KOP_SUCCESS);
        KOP_ADAPTER_FUNCTIONS& table = opened.Table();
        EXPECT_EQ(AsSlot(table.WriteEepromImage), c.WriteImage);
        EXPECT_EQ(AsSlot(table.ReadMacAddressFromEeprom), c.ReadAddress);
        EXPECT_EQ(AsSlot(table.EraseEepromImage), c.Erase);
        EXPECT_EQ(AsSlot(table.ReadETrackId), c.ReadETrack);
        EXPECT_EQ(AsSlot(table.GetOtpVersion), c.OtpVersion);
        EXPECT_EQ(AsSlot(table.EvaluateManageabilityCrcs), AsSlot(_KopTambEvaluateManageabilityCrcs));
        EXPECT_EQ(AsSlot(table.GetEepromVersion), AsSlot(_KopTambGetEepromVersion));
        // This slot lives in the extension table, not in Functions, so it also shows that the
        // filler wrote through Adapter->Extension.
        EXPECT_EQ(AsSlot(opened.Extension.GetOriginalETrackIdOffset), AsSlot(_KopTambGetOriginalETrackIdOffset));
    }
}

// Neighbouring ids pin the edges: K1 and jumbo frames start between 53 and 54, and jumbo frames
// stop between 62 and 63 while K1 and ECC stay. For ECC the rows show only that it is absent at 54
// and present at 62, so they do not fix its first id.
TEST(TambFillTableTest, ChipsetFeatureSlotsByMacId) {
    struct FeatureCase {
        uint64_t MacId;
        Slot K1;
        Slot Ecc;
        Slot Jumbo;
    };
    const FeatureCase cases[] = {
        {53, nullptr, nullptr, nullptr},
        {54, AsSlot(_KopTambConfigureK1), nullptr, AsSlot(_KopGormbConfigureJumboFrames)},
        {62, AsSlot(_KopTambConfigureK1), AsSlot(_KopGormConfigureEcc), AsSlot(_KopGormbConfigureJumboFrames)},
        {63, AsSlot(_KopTambConfigureK1), AsSlot(_KopGormConfigureEcc), nullptr},
        {70, AsSlot(_KopTambConfigureK1), AsSlot(_KopGormConfigureEcc), nullptr},
    };
    for (const FeatureCase& c : cases) {
        SCOPED_TRACE(c.MacId);
        Opened opened(c.MacId);
        ASSERT_EQ(_KopTambInitAdapterFunctions(opened.Adapter.get(), 0), KOP_SUCCESS);
        EXPECT_EQ(AsSlot(opened.Table().ConfigureK1), c.K1);
        EXPECT_EQ(AsSlot(opened.Table().ConfigureEcc), c.Ecc);
        EXPECT_EQ(AsSlot(opened.Table().ConfigureJumboFrames), c.Jumbo);
    }
}

// Works on the list of fill groups itself, so it needs no adapter and no MAC id. A slot stored
// twice would keep whichever value came last, making the table depend on group order. An empty
// string means no conflict; otherwise the failure prints the returned text.
TEST(TambFillTableTest, NoGroupStoresASlotTwice) { EXPECT_EQ(KopFillGroupConflict(_KopTambFillGroups()), ""); }

// Both conditions count. Id 69 has the flag but not the id, and id 71 runs with flags 0, so
// neither gets the slots; ids 70 and 72 with the flag get all three.
TEST(TambFillTableTest, OtpSlotsOnTheYelkIdsWithTheEepromFlag) {
    const struct {
        uint64_t MacId;
        uint32_t Flags;
        bool Otp;
    } cases[] = {{70, KOP_TAMB_INIT_EEPROM, true}, {72, KOP_TAMB_INIT_EEPROM, true}, {71, 0, false},
                 {69, KOP_TAMB_INIT_EEPROM, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.MacId);
        Opened opened(c.MacId);
        ASSERT_EQ(_KopTambInitAdapterFunctions(opened.Adapter.get(), c.Flags), KOP_SUCCESS);
        KOP_ADAPTER_FUNCTIONS& table = opened.Table();
        EXPECT_EQ(AsSlot(table.ReadOtp32), c.Otp ? AsSlot(_KopYelkReadOtp32) : nullptr);
        EXPECT_EQ(AsSlot(table.SetOtpLockBit), c.Otp ? AsSlot(_KopYelkSetOtpLockBit) : nullptr);
        EXPECT_EQ(AsSlot(table.GetOtpSize), c.Otp ? AsSlot(_KopGetOtpSize) : nullptr);
    }
}

// The features do not nest: id 53 has the pool count without the packet classification that its
// neighbour 52 has, and of these ids only 64 has the arbiter. Plain booleans are enough, because a
// slot that is present holds the same function on each id.
TEST(TambFillTableTest, OffloadAndReceiveFilterSlots) {
    const struct {
        uint64_t MacId;
        bool Classification, Pools, Arbiter;
    } cases[] = {{7, false, false, false}, {51, false, false, false}, {52, true, true, false},
                 {53, false, true, false}, {63, true, true, false},  {64, true, true, true}, {72, true, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.MacId);
        Opened opened(c.MacId);
        ASSERT_EQ(_KopTambInitAdapterFunctions(opened.Adapter.get(), 0), KOP_SUCCESS);
        KOP_ADAPTER_FUNCTIONS& table = opened.Table();
        EXPECT_EQ(AsSlot(table.SetHwMacAddressPacketClassification),
                  c.Classification ? AsSlot(_KopTambSetHwMacAddressPacketClassification) : nullptr);
        EXPECT_EQ(AsSlot(table.GetNoOfZonqPoolsSupported), c.Pools ? AsSlot(_KopTambGetNoOfZonqPoolsSupported) : nullptr);
        // The slot is spelled Dcb and the function stored in it Dce; this is the pair the filler
        // is expected to join.
        EXPECT_EQ(AsSlot(table.SetHwDcbArbiterConfiguration),
                  c.Arbiter ? AsSlot(_KopTambSetHwDceArbiterConfiguration) : nullptr);
        // On every controller.
        EXPECT_EQ(AsSlot(table.SetOffloadMode), AsSlot(_KopTambSetOffloadMode));
        EXPECT_EQ(AsSlot(table.GetRarEntry), AsSlot(_KopTambGetRarEntry));
        EXPECT_EQ(AsSlot(table.SetRarEntry), AsSlot(_KopTambSetRarEntry));
        EXPECT_EQ(AsSlot(table.SetupVlanFiltering), AsSlot(_KopTambSetupVlanFiltering));
        EXPECT_EQ(AsSlot(table.IsVlanIdEnabled), AsSlot(_KopTambIsVlanIdEnabled));
        EXPECT_EQ(AsSlot(table.SetStoreBadPacket), AsSlot(_KopTambSetStoreBadPacket));
        EXPECT_EQ(AsSlot(table.SetPromiscuousMode), AsSlot(_KopTambSetPromiscuousMode));
    }
}

// Each row lists the eight optional slots in field order, with null where the controller has none.
// Related slots do not come as a set: id 67 has SetEeeParameter but no GetEeeStatus, and id 69 the
// reverse.
TEST(TambFillTableTest, FeatureSlotsWhereTheControllerHasThem) {
    const struct {
        uint64_t MacId;
        Slot FilterCount;
        Slot Rss;
        Slot WakeUp;
        Slot SetEeeParameter;
        Slot EeeStatus;
        Slot Overheating;
        Slot FirmwareVersion;
        Slot FirmwareStatus;
    } cases[] = {
        {7, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {64, AsSlot(_KopTambGetFilterCount), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {66, AsSlot(_KopTambGetFilterCount), AsSlot(_KopTambGetRssHwSpecs), AsSlot(_KopTambSetWakeUpFilters), nullptr,
         nullptr, nullptr, nullptr, nullptr},
        {67, AsSlot(_KopTambGetFilterCount), AsSlot(_KopTambGetRssHwSpecs), AsSlot(_KopTambSetWakeUpFilters),
         AsSlot(_KopTambSetEeeParameter), nullptr, AsSlot(_KopPondoCheckOverheating),
         AsSlot(_KopPondoGetFirmwareVersion), nullptr},
        {69, AsSlot(_KopTambGetFilterCount), AsSlot(_KopTambGetRssHwSpecs), AsSlot(_KopTambSetWakeUpFilters), nullptr,
         AsSlot(_KopTambGetEeeStatus), AsSlot(_KopPondoCheckOverheating), AsSlot(_KopPondoGetFirmwareVersion), nullptr},
        {72, AsSlot(_KopTambGetFilterCount), AsSlot(_KopTambGetRssHwSpecs), AsSlot(_KopTambSetWakeUpFilters),
         AsSlot(_KopTambSetEeeParameter), nullptr, nullptr, AsSlot(_KopYelkGetFirmwareVersion),
         AsSlot(_KopYelkGetFirmwareStatus)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.MacId);
        Opened opened(c.MacId);
        ASSERT_EQ(_KopTambInitAdapterFunctions(opened.Adapter.get(), 0), KOP_SUCCESS);
        KOP_ADAPTER_FUNCTIONS& table = opened.Table();
        EXPECT_EQ(AsSlot(table.GetFilterCount), c.FilterCount);
        EXPECT_EQ(AsSlot(table.GetRssHwSpecs), c.Rss);
        EXPECT_EQ(AsSlot(table.SetWakeUpFilters), c.WakeUp);
        EXPECT_EQ(AsSlot(table.SetEeeParameter), c.SetEeeParameter);
        EXPECT_EQ(AsSlot(table.GetEeeStatus), c.EeeStatus);
        EXPECT_EQ(AsSlot(table.CheckOverheating), c.Overheating);
        EXPECT_EQ(AsSlot(table.GetFirmwareVersion), c.FirmwareVersion);
        EXPECT_EQ(AsSlot(table.GetFirmwareStatus), c.FirmwareStatus);
        // Follows a plain id threshold, so it needs no column: of the rows here, 67, 69 and 72
        // have it.
        EXPECT_EQ(AsSlot(table.SetEeeSupport), c.MacId >= 67 ? AsSlot(_KopTambSetEeeSupport) : nullptr);
        // The threshold is above 69, so id 69 still expects null and only the id 72 row expects
        // the loader.
        EXPECT_EQ(AsSlot(table.LoadFirmware), c.MacId > 69 ? AsSlot(_KopTebbLoadFirmware) : nullptr);
        // On every controller.
        EXPECT_EQ(AsSlot(table.GetUltData), AsSlot(_KopTambGetUltData));
        EXPECT_EQ(AsSlot(table.EnableEth2FilterRx), AsSlot(_KopTambEnableEth2FilterRx));
        EXPECT_EQ(AsSlot(table.IsWiresecCapable), AsSlot(_KopTambIsWiresecCapable));
    }
}

// Id 72 shares its programming mode function with 70 and 71 but has its own combo image lookup, so
// the two slots must be chosen separately. Id 69 marks the lower edge, with neither.
TEST(TambFillTableTest, NewestIdsGetTheirProgrammingModeAndComboImageLookups) {
    const struct {
        uint64_t MacId;
        Slot Mode;
        Slot Combo;
    } cases[] = {{70, AsSlot(_KopYelkGetFlashProgrammingMode), AsSlot(_KopYelkGetModuleFromComboImage)},
                 {71, AsSlot(_KopYelkGetFlashProgrammingMode), AsSlot(_KopYelkGetModuleFromComboImage)},
                 {72, AsSlot(_KopYelkGetFlashProgrammingMode), AsSlot(_KopFruskGetModuleFromComboImage)},
                 {69, nullptr, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.MacId);
        Opened opened(c.MacId);
        ASSERT_EQ(_KopTambInitAdapterFunctions(opened.Adapter.get(), 0), KOP_SUCCESS);
        EXPECT_EQ(AsSlot(opened.Table().GetFlashProgrammingMode), c.Mode);
        EXPECT_EQ(AsSlot(opened.Table().GetModuleFromComboImage), c.Combo);
        // Before the flash is identified there are no module operations.
        EXPECT_EQ(AsSlot(opened.Table().ReadFlashModule), nullptr);
    }
}

// The VF operations of the PF on MAC id 64 only; the PF's mail on every MAC id.
TEST(TambFillTableTest, VirtualDeviceSlotsOnMacId64AndMailEverywhere) {
    // Ids 63 and 66 sit on either side of 64, so a filler that tested for a range instead of the
    // one id would fail here.
    for (uint64_t mac_id : {7u, 63u, 64u, 66u}) {
        SCOPED_TRACE(mac_id);
        Opened opened(mac_id);
        ASSERT_EQ(_KopTambInitAdapterFunctions(opened.Adapter.get(), 0), KOP_SUCCESS);
        KOP_ADAPTER_FUNCTIONS& table = opened.Table();
        const bool vfs = mac_id == 64;
        EXPECT_EQ(AsSlot(table.EnableVirtualDevices), vfs ? AsSlot(_KopTambEnableVirtualDevices) : nullptr);
        EXPECT_EQ(AsSlot(table.ScanForEnabledVirtualDevices), vfs ? AsSlot(_KopTambScanForEnabledVirtualDevices) : nullptr);
        EXPECT_EQ(AsSlot(table.GetVfDeviceCount), vfs ? AsSlot(_KopTambGetVfDeviceCount) : nullptr);
        EXPECT_EQ(AsSlot(table.GetNumOfSupportedVfs), vfs ? AsSlot(_KopTambGetNumOfSupportedVfs) : nullptr);
        EXPECT_EQ(AsSlot(table.SendPhysicalFunctionMail), AsSlot(_KopTambSendPhysicalFunctionMail));
        EXPECT_EQ(AsSlot(table.RcvPhysicalFunctionMail), AsSlot(_KopTambRcvPhysicalFunctionMail));
    }
}

// The VF's own table: its operations, the PF's queue and link-settings operations, MSI and VLAN
// slots empty; every earlier slot cleared.
TEST(TambFillTableTest, VirtualFunctionTable) {
    // This table has its own filler, called directly here instead of the one used in the tests
    // above.
    Opened opened(68);
    // Plants a slot that the VF filler does not provide. Without it, the null check on ReadFlash8
    // below would pass on a fresh structure even if the filler cleared nothing.
    opened.Table().ReadFlash8 = KopSerialReadFlash8;
    ASSERT_EQ(_KopTambVirtInitAdapterFunctions(opened.Adapter.get(), 0), KOP_SUCCESS);
    KOP_ADAPTER_FUNCTIONS& table = opened.Table();
    EXPECT_EQ(AsSlot(table.InitializeAdapter), AsSlot(_KopTambVirtInitializeAdapter));
    EXPECT_EQ(AsSlot(table.ReadMacRegister32), AsSlot(_KopTambVirtReadMacRegister32));
    // The slot keeps its PF name but holds the VF's sender, so a caller sends mail through the
    // same slot on either kind of function.
    EXPECT_EQ(AsSlot(table.SendPhysicalFunctionMail), AsSlot(_KopTambSendVirtualFunctionMail));
    EXPECT_EQ(AsSlot(table.GetLinkSettings), AsSlot(_KopTambGetLinkSettings));
    EXPECT_EQ(AsSlot(table.GetRegisterSetAddress), AsSlot(_KopTambGetRegisterSetAddress));
    EXPECT_EQ(AsSlot(table.ReadMsixMemory32), AsSlot(_KopGenericReadMsixMemory32));
    EXPECT_EQ(AsSlot(table.AllocateTransmitResources), AsSlot(_KopTambAllocateTransmitResources));
    EXPECT_EQ(table.GetMsiCapabilities, nullptr);
    EXPECT_EQ(table.GetMsiXCapabilities, nullptr);
    EXPECT_EQ(table.IsVlanIdEnabled, nullptr);
    EXPECT_EQ(table.SetupVlanFiltering, nullptr);
    EXPECT_EQ(table.ReadFlash8, nullptr);
    // The VF table is built from a group list of its own, which the check on _KopTambFillGroups
    // does not look at.
    EXPECT_EQ(KopFillGroupConflict(_KopTambVirtFillGroups()), "");
}

// The flash module operations have a separate group list. Their slots are still empty after the
// main filler has run, as the ReadFlashModule check above shows, so they need this conflict check
// of their own.
TEST(TambFillTableTest, NoFlashModuleGroupStoresASlotTwice) {
    EXPECT_EQ(KopFillGroupConflict(_KopTambFlashModuleFillGroups()), "");
}

}  // namespace tambfilltable_test

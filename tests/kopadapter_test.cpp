// Adapter handles: open and release through the module manager and the OS layer, the handle
// table, the handle checks, and the base-driver channel on an opened adapter. The adapter is
// served by the test family (tests/support/testfamily) on the emulator's "model=test" device.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/test/testmodel.h"
#include "emubasedriver.h"
#include "emukopdriver.h"
#include "emupci.h"
#include "kop.h"
#include "kopmodules.h"
#include "support/loglines.h"
#include "support/testfamily.h"
#include "support/testhost.h"

namespace kopadapter_test {

namespace {

// The number the test module is registered under. It comes back as the adapter's family and in the
// upper half of MacType.
constexpr uint32_t kTestModule = 6;
// Ends with a space because Start appends the test's own keys directly to it.
constexpr const char* kFunction =
    "function 0:3:0.0 vendor=0x7A4E device=0x0E57 subvendor=0x7A4E subdevice=0x1234 revision=5 model=test "
    "bar0=mem32:0xF0000000:0x10000 ";

// Bus 3 is where kFunction puts the device; another bus gives a location with nothing behind it.
KOP_DEVICE_LOCATION Packed(uint32_t bus = 3) {
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, bus, 0, 0);
    return location;
}

// Each test calls Start with the device keys it needs, and the accessors below are usable only
// between Start and Stop, because they reach through Host. Tests that loop over cases call both
// once per pass.
class AdapterTest : public ::testing::Test {
protected:
    // Driverless mode, or kernel-support-driver mode with the driver loaded.
    void Start(const std::string& keys, bool kernel_mode = false) {
        std::string machine = kernel_mode ? "machine pyx_driver=loaded\n" : "";
        Host = std::make_unique<TestHost>(machine + kFunction + keys + "\n");
        // Kernel mode skips the driver's version check; otherwise the library is told to work
        // without the support driver.
        uint32_t flags = KOP_INIT_OS_QUIET | (kernel_mode ? KOP_INIT_OS_SKIP_VERSION_CHECK : KOP_INIT_OS_DRIVERLESS);
        ASSERT_EQ(KopInitializeOsEx(flags), KOP_SUCCESS);
        // These globals outlive the emulated host, so a mark left by an earlier test would
        // otherwise carry over into this one.
        Global_BaseDriverReadTransactionInProgress = 0;
        Global_BaseDriverWriteTransactionInProgress = 0;
    }
    // Harmless when called twice: a test that stops the host itself is followed by TearDown, which
    // then finds no Host. The library is shut down first, while the host it runs on still exists.
    void Stop() {
        if (!Host) return;
        KopExitOs();
        Host.reset();
    }
    void TearDown() override { Stop(); }

    emu::EmuHost& H() { return Host->host(); }
    emu::EmuKopDriver& Kop() { return H().Component<emu::EmuKopDriver>(); }
    // Find's result is dereferenced unchecked here and in Function, so both need the function at
    // 0:3:0.0 that Start describes.
    emu::EmuBaseDriverFunction& Driver() { return *H().Component<emu::EmuBaseDrivers>().Find(0, 3, 0, 0); }
    emu::EmuPciFunction& Function() { return *H().Component<emu::EmuPciBus>().Find(0, 3, 0, 0); }
    emu::EmuTestDeviceModel& Model() { return static_cast<emu::EmuTestDeviceModel&>(*Function().Model); }
    TestFamilyConfig& Family() { return TestModule.Config(); }

    static int TakenEntries() {
        int taken = 0;
        for (auto entry : Global_KopAdapters) taken += entry != nullptr ? 1 : 0;
        return taken;
    }
    // Counts the driver's blocks that are not DMA memory, so a test can compare the number before
    // and after an open that should leave none behind.
    int NonPagedBlocks() {
        int count = 0;
        for (const auto& [address, block] : Kop().Blocks()) count += block.Dma ? 0 : 1;
        return count;
    }
    // The OS log's lines without their prefixes ("%08x:%05d: ") and banners; the debug state is reset.
    std::vector<std::string> LogLines() { return OsLogLines(H()); }

    // Belongs to the fixture and not to the host, so its configuration and counters survive a Stop
    // and a new Start within one test. Being declared before Host, it is also destroyed after it.
    TestFamilyModule TestModule{kTestModule};
    std::unique_ptr<TestHost> Host;
};

// ---- open and release ----

TEST_F(AdapterTest, Open_DriverlessWithBaseDriver_ConnectsMapsAndFillsTheRecord) {
    Start("driver=brakd");
    // Baselines are taken after Start, so that only what the open itself adds is counted: one
    // descriptor for the base-driver socket and one mapping for the register window.
    int descriptors = H().OpenDescriptorCount();
    int mappings = H().MappingCount();
    const uint32_t flags = KOP_INIT_FLASH | KOP_INIT_EEPROM | KOP_INIT_FIRMWARE_COMMANDS | 0x800;
    KOP_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(KopInitializeAdapter(Packed(), nullptr, &handle, flags), KOP_SUCCESS);

    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Global_KopAdapters[0], handle);
    EXPECT_TRUE(_KopIsAdapterHandleValid(handle, __FILE__, __LINE__));
    // The signature is derived from the record's own address: the upper 32 address bits stay as
    // they are, and the constant's bits are set in the lower 32.
    EXPECT_EQ(handle->Signature, reinterpret_cast<uint64_t>(handle) | 0xDEADBABA);
    EXPECT_EQ(handle->OsAttachMode, KOP_OS_ATTACH_BASE_DRIVER);
    EXPECT_EQ(handle->OsOpened, 1);
    EXPECT_GT(handle->BaseDriverSocket, 0);
    EXPECT_EQ(H().OpenDescriptorCount(), descriptors + 1);
    EXPECT_EQ(handle->InitFlags, flags);
    // The module receives the caller's flags unchanged here; the virtual function test below shows
    // the case where it does not.
    EXPECT_EQ(Family().LastInitFlags, flags);
    EXPECT_EQ(handle->Location.Marker, KOP_LOCATION_MARKER);
    EXPECT_EQ(handle->Location.Packed, Packed().Packed);
    EXPECT_EQ(handle->Ids.VendorId, KOP_MAKER_VENDOR_ID);
    EXPECT_EQ(handle->Ids.DeviceId, kTestFamilyDeviceId);
    EXPECT_EQ(handle->Ids.SubsystemVendorId, KOP_MAKER_VENDOR_ID);
    EXPECT_EQ(handle->Ids.SubsystemId, 0x1234);
    EXPECT_EQ(handle->Ids.RevisionId, 5);
    EXPECT_EQ(handle->LinkSettings.Size, 36u);
    EXPECT_EQ(handle->LinkSettings.AutoNegEnabled, 0);
    EXPECT_EQ(handle->LinkSettings.AutoNegAdvertisedSpeedDuplex, 0xFFFFu);
    EXPECT_EQ(handle->LinkSettings.AutoNegAdvertisedFlowControl, 0u);
    EXPECT_EQ(handle->LinkSettings.ForcedSpeedDuplex, 0xFFFFu);
    EXPECT_EQ(handle->LinkSettings.LoopbackMode, 0xFFFFu);
    EXPECT_EQ(handle->LinkSettings.FecMode, 0u);
    EXPECT_EQ(handle->ResetDelay, 0u);
    EXPECT_NE(handle->Extension, nullptr);
    // With module 6 this is 6 << 16 | 1 = 0x60001; the family is the upper half.
    EXPECT_EQ(handle->MacType, uint64_t{kTestModule} << 16 | 1);
    EXPECT_EQ(KopGetAdapterFamily(handle), kTestModule);

    // The register window reaches the device model.
    EXPECT_EQ(H().MappingCount(), mappings + 1);
    EXPECT_EQ(handle->RegisterWindowPhysical, 0xF0000000u);
    uint32_t value = 0;
    ASSERT_EQ(handle->Functions.ReadMacRegister32(handle, 0, &value), KOP_SUCCESS);
    // Register 0 of the model holds the device ID above the vendor ID, here 0x0E577A4E, so a
    // correct value proves that the read went through the mapped window.
    EXPECT_EQ(value, uint32_t{kTestFamilyDeviceId} << 16 | KOP_MAKER_VENDOR_ID);
    ASSERT_EQ(handle->Functions.WriteMacRegister32(handle, 0x40, 0xA5A5F00D), KOP_SUCCESS);
    EXPECT_EQ(Model().Registers[0x40], 0xA5A5F00Du);

    EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
}

TEST_F(AdapterTest, Release_UndoesTheOpen_SecondReleaseAnswersHandleInvalid) {
    Start("driver=brakd");
    int descriptors = H().OpenDescriptorCount();
    int mappings = H().MappingCount();
    KOP_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(KopInitializeAdapter(Packed(), nullptr, &handle, 0), KOP_SUCCESS);

    EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
    EXPECT_EQ(Family().Releases, 1);
    EXPECT_EQ(TakenEntries(), 0);
    EXPECT_EQ(H().OpenDescriptorCount(), descriptors);
    EXPECT_EQ(H().MappingCount(), mappings);
    EXPECT_FALSE(_KopIsAdapterHandleValid(handle, __FILE__, __LINE__));
    // A released handle belongs to no family, which is answered with all ones and not with a
    // module number.
    EXPECT_EQ(KopGetAdapterFamily(handle), 0xFFFFFFFFu);

    // The second release must be refused before it reaches the module, so the module's release
    // count stays at 1.
    EXPECT_EQ(KopReleaseAdapter(handle), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(Family().Releases, 1);
    EXPECT_EQ(KopReleaseAdapter(nullptr), KOP_ADAPTER_HANDLE_INVALID);
}

TEST_F(AdapterTest, Open_DriverlessNoBaseDriverAttached_FailsWithBaseDriverNotFound_LeavesNothing) {
    Start("");
    int descriptors = H().OpenDescriptorCount();
    KOP_ADAPTER_HANDLE handle = nullptr;
    EXPECT_EQ(KopInitializeAdapter(Packed(), nullptr, &handle, 0), KOP_BASE_DRIVER_NOT_FOUND);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(TakenEntries(), 0);
    // The missing base driver is noticed before the module's open is called, so there is nothing
    // for the module to undo.
    EXPECT_EQ(Family().Opens, 0);
    EXPECT_EQ(H().OpenDescriptorCount(), descriptors);
}

TEST_F(AdapterTest, Open_NullHandleOut_Returns1_LogsOnlyEnteringEarlyAndReturningLines) {
    Start("driver=brakd");
    // All debug output is switched on after Start, so the log holds just the lines of this one
    // call and can be compared as a whole.
    KopSetDebugPrintMask(0xFFFFFFFF);
    EXPECT_EQ(KopInitializeAdapter(Packed(), nullptr, nullptr, 0), KOP_INVALID_PARAMETER);
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{"Entering KopInitializeAdapter", "Returning early, parameter invalid",
                                        "KopInitializeAdapter returning 1"}));
    // The parameter is checked before any module is asked whether it knows the device.
    EXPECT_EQ(Family().Probes, 0);
}

TEST_F(AdapterTest, Open_TxRxInDriverlessMode_Returns2015BeforeAnyDeviceAccess) {
    Start("driver=brakd");
    // Taken after Start, since starting the library may itself read the bus; the refused open must
    // add nothing to either counter.
    uint32_t config_reads = Function().ConfigReads;
    uint32_t list_requests = H().Component<emu::EmuPciBus>().ListRequests;
    KOP_ADAPTER_HANDLE handle = nullptr;
    EXPECT_EQ(KopInitializeAdapter(Packed(), nullptr, &handle, KOP_INIT_TXRX), KOP_CONNECTION_DRIVER_FAILED);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(Function().ConfigReads, config_reads);
    EXPECT_EQ(H().Component<emu::EmuPciBus>().ListRequests, list_requests);
    EXPECT_EQ(Family().Probes, 0);
    EXPECT_EQ(TakenEntries(), 0);
}

TEST_F(AdapterTest, Open_DeviceNoModuleAccepts_Returns201F_TableUnchanged) {
    Start("driver=brakd");
    // The module now accepts only device 0x0001 while the emulated device is 0x0E57, so the probe
    // finds no taker.
    Family().DeviceIds = {0x0001};
    KOP_ADAPTER_HANDLE handle = nullptr;
    EXPECT_EQ(KopInitializeAdapter(Packed(), nullptr, &handle, 0), KOP_MODULE_DOES_NOT_SUPPORT_DEVICE);
    EXPECT_EQ(TakenEntries(), 0);
    EXPECT_EQ(Family().Opens, 0);
    KOP_DEVICE_LOCATION location = Packed();
    EXPECT_FALSE(KopIsDeviceSupported(&location));
}

TEST_F(AdapterTest, IsDeviceSupported_NullIsFalse_AcceptedDeviceIsTrue) {
    Start("driver=brakd");
    EXPECT_FALSE(KopIsDeviceSupported(nullptr));
    KOP_DEVICE_LOCATION location = Packed();
    EXPECT_TRUE(KopIsDeviceSupported(&location));
    // Nothing sits on bus 9, so the answer is false although the module would accept the test
    // device's ID.
    KOP_DEVICE_LOCATION nowhere = Packed(9);
    EXPECT_FALSE(KopIsDeviceSupported(&nowhere));
}

TEST_F(AdapterTest, HandleTable_129thOpenAnswersNoSlot_FreedEntryIsTakenNext) {
    Start("driver=brakd");
    std::vector<KOP_ADAPTER_HANDLE> handles(KOP_MAX_ADAPTERS);
    // All the handles refer to the same device: the table limits the number of open adapters, not
    // the number of devices.
    for (auto& handle : handles) ASSERT_EQ(KopInitializeAdapter(Packed(), nullptr, &handle, 0), KOP_SUCCESS);
    EXPECT_EQ(TakenEntries(), KOP_MAX_ADAPTERS);

    KOP_ADAPTER_HANDLE extra = nullptr;
    EXPECT_EQ(KopInitializeAdapter(Packed(), nullptr, &extra, 0), KOP_NO_SLOT_AVAILABLE);
    EXPECT_EQ(extra, nullptr);
    // The open count did not move, so a full table is noticed before the module is called.
    EXPECT_EQ(Family().Opens, KOP_MAX_ADAPTERS);

    // Entry 5 is the only free one after this release, so the next open has to land there.
    ASSERT_EQ(KopReleaseAdapter(handles[5]), KOP_SUCCESS);
    ASSERT_EQ(KopInitializeAdapter(Packed(), nullptr, &handles[5], 0), KOP_SUCCESS);
    EXPECT_EQ(Global_KopAdapters[5], handles[5]);

    for (auto handle : handles) EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
    EXPECT_EQ(TakenEntries(), 0);
}

// The check looks first at the entry where it found a handle last: handles checked in turns, a
// released handle and a null one against the entry that release emptied.
TEST_F(AdapterTest, HandleCheck_HandlesInTurns_ReleasedAndNullRefusedAtTheEmptiedEntry) {
    Start("driver=brakd");
    KOP_ADAPTER_HANDLE handles[3] = {};
    for (auto& handle : handles) ASSERT_EQ(KopInitializeAdapter(Packed(), nullptr, &handle, 0), KOP_SUCCESS);
    // No handle follows itself in this order, so the entry remembered from the previous check is
    // the wrong one each time and the table has to be searched.
    for (int index : {0, 2, 1, 2, 0, 1}) {
        EXPECT_TRUE(_KopIsAdapterHandleValid(handles[index], __FILE__, __LINE__)) << index;
    }

    // Handle 1 was also the last one checked, so the remembered entry is now empty. A plain
    // comparison would match a null handle with that null entry, which is why null needs a refusal
    // of its own.
    ASSERT_EQ(KopReleaseAdapter(handles[1]), KOP_SUCCESS);
    ASSERT_EQ(Global_KopAdapters[1], nullptr);
    EXPECT_FALSE(_KopIsAdapterHandleValid(handles[1], __FILE__, __LINE__));
    EXPECT_FALSE(_KopIsAdapterHandleValid(nullptr, __FILE__, __LINE__));
    EXPECT_TRUE(_KopIsAdapterHandleValid(handles[2], __FILE__, __LINE__));
    EXPECT_TRUE(_KopIsAdapterHandleValid(handles[0], __FILE__, __LINE__));

    EXPECT_EQ(KopReleaseAdapter(handles[0]), KOP_SUCCESS);
    EXPECT_EQ(KopReleaseAdapter(handles[2]), KOP_SUCCESS);
}

// Each row makes the open fail at a later stage, and whatever the earlier stages acquired must be
// given back. A module whose own open failed is not released (1 open, 0 releases), but when the
// interrupt context fails after a successful module open, the module is released once.
TEST_F(AdapterTest, FailedOpen_LeavesNoEntrySocketInUseMarkOrMapping) {
    const uint32_t kFirmware = KOP_INIT_FIRMWARE_COMMANDS | KOP_INIT_FLASH;
    struct Case {
        const char* Name;
        const char* Keys;
        bool KernelMode;
        uint32_t Flags;
        bool SocketFails;
        uint32_t FamilyStatus;
        bool InterruptCopyFails;
        uint32_t Status;
        int FamilyOpens;
        int FamilyReleases;
    } cases[] = {
        {"socket demanded", "driver=brakd", false, 0x800, true, 0, false, KOP_CONNECTION_DRIVER_FAILED, 0, 0},
        {"device record driverless", "driver=brakd config_read_fault=fail config_read_fault_from=0x10", false, 0x800,
         false, 0, false, KOP_PCI_CONFIG_NOT_AVAILABLE, 0, 0},
        {"device record kernel", "driver=brakd config_read_fault=fail config_read_fault_from=0x10", true, kFirmware,
         false, 0, false, KOP_PCI_CONFIG_NOT_AVAILABLE, 0, 0},
        {"family driverless", "driver=brakd", false, 0x800, false, KOP_ADAPTER_INITIALIZATION_FAILED, false,
         KOP_ADAPTER_INITIALIZATION_FAILED, 1, 0},
        {"family kernel", "driver=brakd", true, kFirmware, false, KOP_ADAPTER_INITIALIZATION_FAILED, false,
         KOP_ADAPTER_INITIALIZATION_FAILED, 1, 0},
        {"interrupt context", "driver=brakd", true, kFirmware, false, 0, true, KOP_NOT_IMPLEMENTED, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Start(c.Keys, c.KernelMode);
        // The module outlives the host of the previous row, so its counters and forced status are
        // cleared by hand.
        Family() = TestFamilyConfig{};
        Family().InitializeStatus = c.FamilyStatus;
        // Set after Start, because every row gets a new host and the failure is meant for the
        // open, not for the start of the library.
        H().SocketFails = c.SocketFails;
        if (c.InterruptCopyFails) Kop().FailingRequests.insert({KOP_PYX_KERNEL_REQUEST, KOP_PYX_KERNEL_UTOK_MEMCPY});
        int descriptors = H().OpenDescriptorCount();
        int mappings = H().MappingCount();
        int blocks = NonPagedBlocks();

        KOP_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(KopInitializeAdapter(Packed(), nullptr, &handle, c.Flags), c.Status);
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(TakenEntries(), 0);
        EXPECT_EQ(H().OpenDescriptorCount(), descriptors);
        EXPECT_EQ(H().MappingCount(), mappings);
        EXPECT_EQ(NonPagedBlocks(), blocks);
        EXPECT_TRUE(Kop().InUse.empty());
        EXPECT_TRUE(Kop().ClaimedRegions.empty());
        // The kernel rows that ask for firmware commands stop the base driver during the open, so
        // the failure path has to attach it again.
        EXPECT_TRUE(Driver().Attached);
        EXPECT_EQ(Family().Opens, c.FamilyOpens);
        EXPECT_EQ(Family().Releases, c.FamilyReleases);
        Stop();
    }
}

// The forced flag changes the mode of the whole library, not just of this adapter, and the change
// is not rolled back when the open fails.
TEST_F(AdapterTest, Open_ForcedBaseDriverFlag_SwitchesToDriverlessModeEvenWhenTheOpenFails) {
    Start("driver=brakd", true);
    ASSERT_FALSE(KopIsDriverlessMode());
    Family().InitializeStatus = KOP_ADAPTER_INITIALIZATION_FAILED;
    KOP_ADAPTER_HANDLE handle = nullptr;
    EXPECT_EQ(KopInitializeAdapter(Packed(), nullptr, &handle, KOP_INIT_FORCE_BASE_DRIVER),
              KOP_ADAPTER_INITIALIZATION_FAILED);
    EXPECT_TRUE(KopIsDriverlessMode());
}

TEST_F(AdapterTest, Open_VirtualFunction_OsLayerAndModuleSeeNoFirmwareFlag_RecordKeepsIt) {
    const uint32_t flags = KOP_INIT_FIRMWARE_COMMANDS | KOP_INIT_EEPROM;
    for (bool virtual_function : {false, true}) {
        SCOPED_TRACE(virtual_function);
        Start("driver=brakd", true);
        KOP_DEVICE_LOCATION location = Packed();
        location.Marker = KOP_LOCATION_MARKER;
        location.VirtualFunction = virtual_function ? 1 : 0;
        // A virtual function's location names its module directly; the ordinary one leaves the
        // number 0.
        location.ModuleNumber = virtual_function ? kTestModule : 0;
        KOP_ADAPTER_HANDLE handle = nullptr;
        ASSERT_EQ(KopInitializeAdapter(location, nullptr, &handle, flags), KOP_SUCCESS);

        // For the virtual function only KOP_INIT_EEPROM is left of the two flags, while the record
        // below keeps both.
        uint32_t seen = virtual_function ? flags & ~KOP_INIT_FIRMWARE_COMMANDS : flags;
        EXPECT_EQ(Family().LastInitFlags, seen);
        EXPECT_EQ(handle->InitFlags, flags);
        EXPECT_EQ(handle->Location.VirtualFunction, location.VirtualFunction);
        // The firmware flag makes the OS layer mark the device in use and stop its base driver.
        EXPECT_EQ(Kop().InUse.size(), virtual_function ? 0u : 1u);
        // Without the firmware flag the OS layer leaves the base driver running, so it stays
        // attached for the virtual function only.
        EXPECT_EQ(Driver().Attached, virtual_function);

        EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
        // Release restores both states whichever way the open went: no device marked in use and
        // the base driver attached.
        EXPECT_TRUE(Kop().InUse.empty());
        EXPECT_TRUE(Driver().Attached);
        Stop();
    }
}

// ---- handle checks ----

TEST_F(AdapterTest, VerifySignature_Overwritten_LogsCallersFileAndLine_NullIsSilent) {
    Start("driver=brakd");
    KOP_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(KopInitializeAdapter(Packed(), nullptr, &handle, 0), KOP_SUCCESS);
    EXPECT_TRUE(_KopVerifyAdapterHandleSignature(handle, "caller.cpp", 77));

    // Narrowed after the open, so that the log compared below holds only diagnostic failures.
    KopSetDebugPrintMask(KOP_DEBUG_DIAGNOSTIC_FAILURES);
    uint64_t signature = handle->Signature;
    // One flipped bit is enough to make the check fail. The good value is kept and put back before
    // the release, so that the release gets an intact handle.
    handle->Signature ^= 0x100;
    EXPECT_FALSE(_KopVerifyAdapterHandleSignature(handle, "caller.cpp", 77));
    EXPECT_FALSE(_KopVerifyAdapterHandleSignature(nullptr, "other.cpp", 5));
    // The line carries the file and line passed in by the caller. The null handle was refused too
    // but adds no line.
    EXPECT_EQ(LogLines(), std::vector<std::string>{"caller.cpp:77 ERROR - Adapter handle is not valid"});

    handle->Signature = signature;
    EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
}

// ---- the base-driver channel on an opened adapter ----

TEST_F(AdapterTest, BaseDriverNvm_OpenedAdapter_WriteAndReadReachTheDeviceNvm) {
    Start("driver=brakd");
    KOP_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(KopInitializeAdapter(Packed(), nullptr, &handle, 0), KOP_SUCCESS);

    const uint8_t data[4] = {0x11, 0x22, 0x33, 0x44};
    ASSERT_EQ(_KopOsSpecBaseDriverWrite(handle, KOP_NVM_TRANSACTION_SINGLE, 0, 0, 0x20, data, 4), KOP_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(Model().Nvm.begin() + 0x20, Model().Nvm.begin() + 0x24),
              std::vector<uint8_t>(data, data + 4));
    uint8_t back[6] = {};
    // Six bytes from 0x1F cover 0x1F to 0x24, one more on each side of the four written at 0x20.
    // The 0xFF at both ends shows that the write did not touch its neighbours.
    ASSERT_EQ(_KopOsSpecBaseDriverRead(handle, KOP_NVM_TRANSACTION_SINGLE, 0, 0x1F, back, 6), KOP_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 6), (std::vector<uint8_t>{0xFF, 0x11, 0x22, 0x33, 0x44, 0xFF}));
    // The request carries the adapter's device ID.
    EXPECT_EQ(Driver().Requests.back().Configuration >> 16, kTestFamilyDeviceId);

    EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
}

TEST_F(AdapterTest, BaseDriverNvm_DriverBusy_AnsweredAsFlashBusyAfterOneRequest) {
    Start("driver=brakd");
    KOP_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(KopInitializeAdapter(Packed(), nullptr, &handle, 0), KOP_SUCCESS);
    // Set after the open, so that only the two reads below meet the busy driver.
    Model().NvmFailError = KOP_HOST_EBUSY;
    uint8_t byte = 0;
    EXPECT_EQ(_KopOsSpecBaseDriverRead(handle, KOP_NVM_TRANSACTION_SINGLE, 0, 0, &byte, 1), KOP_FLASH_BUSY);
    uint32_t value = 0;
    EXPECT_EQ(_KopOsSpecBaseDriverRead(handle, KOP_NVM_TRANSACTION_REGISTER, 0, 0x100, &value, 4), KOP_FLASH_BUSY);
    // One request for the flash read and one for the register read: for this family, neither kind
    // is repeated at this level.
    EXPECT_EQ(Model().NvmRequests, 2u);
    EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
}

TEST_F(AdapterTest, BaseDriverRegister_100GFamilyBusy_Retried120Times500msApart_ThenReconfigurationInProgress) {
    Start("driver=halv");
    // Set before the open, so that the opened adapter reports family 7 and gets that family's
    // handling of a busy driver.
    Family().Family = 7;
    KOP_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(KopInitializeAdapter(Packed(), nullptr, &handle, 0), KOP_SUCCESS);
    ASSERT_EQ(KopGetAdapterFamily(handle), 7u);
    Model().NvmFailError = KOP_HOST_EBUSY;
    uint64_t slept = H().TotalSleptMicroseconds;

    uint32_t value = 0;
    EXPECT_EQ(_KopOsSpecBaseDriverRead(handle, KOP_NVM_TRANSACTION_REGISTER, 0, 0x100, &value, 4),
              KOP_BASE_DRIVER_RECONFIGURATION_IN_PROGRESS);
    EXPECT_EQ(Model().NvmRequests, 120u);
    // There is a pause between attempts but none after the last, so 120 requests make 119 pauses
    // of 500 ms, 59.5 s in all.
    EXPECT_EQ(H().TotalSleptMicroseconds - slept, 119u * 500'000u);

    // Once the driver answers again, the next transaction goes through at once.
    Model().NvmFailError = 0;
    EXPECT_EQ(_KopOsSpecBaseDriverWrite(handle, KOP_NVM_TRANSACTION_REGISTER, 0, 0, 0x100, &value, 4), KOP_SUCCESS);
    // 120 refused requests plus this single one, so the earlier waiting leaves nothing behind that
    // delays a later transaction.
    EXPECT_EQ(Model().NvmRequests, 121u);
    EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
}

// The family's register accessors send a refused register request again while the driver answers
// busy; the 100G driver's reconfiguration is waited out inside one request and not sent again.
TEST_F(AdapterTest, BaseDriverRegisterAccessors_RefusalsRetriedAsTheDriverAnswers) {
    struct Case {
        uint32_t Family;
        int32_t Error;
        uint32_t Status;
        uint32_t Requests;
        uint64_t SleptMicroseconds;
    };
    // Busy and try-again answers are repeated up to 1000 times, 10 ms apart, which makes 999 * 10
    // ms = 9.99 s. An invalid argument is final after one request. For family 7 the count stays at
    // 120 and is not multiplied by the accessor's own retries.
    const Case cases[] = {
        {kTestModule, KOP_HOST_EBUSY, KOP_FLASH_BUSY, 1000, 999u * 10'000u},
        {kTestModule, KOP_HOST_EAGAIN, KOP_FLASH_BUSY, 1000, 999u * 10'000u},
        {kTestModule, KOP_HOST_EINVAL, KOP_INVALID_PARAMETER, 1, 0},
        {7, KOP_HOST_EBUSY, KOP_BASE_DRIVER_RECONFIGURATION_IN_PROGRESS, 120, 119u * 500'000u},
    };
    for (const Case& c : cases) {
        for (const bool write : {false, true}) {
            SCOPED_TRACE(std::to_string(c.Family) + " " + std::to_string(c.Error) + (write ? " write" : " read"));
            // A new host for each pass, so no pass inherits the driver error set in the one
            // before.
            Start("driver=halv");
            Family().Family = c.Family;
            KOP_ADAPTER_HANDLE handle = nullptr;
            ASSERT_EQ(KopInitializeAdapter(Packed(), nullptr, &handle, 0), KOP_SUCCESS);
            Model().NvmFailError = c.Error;
            // Both baselines are read after the open, so the differences below count only the
            // accessor's own requests and pauses.
            const uint32_t requests = Model().NvmRequests;
            const uint64_t slept = H().TotalSleptMicroseconds;
            uint32_t value = 0x5A5A5A5A;
            const uint32_t status = write ? _KopBaseDriverWriteRegister32(handle, 0x100, value)
                                          : _KopBaseDriverReadRegister32(handle, 0x100, &value);
            EXPECT_EQ(status, c.Status);
            EXPECT_EQ(Model().NvmRequests - requests, c.Requests);
            EXPECT_EQ(H().TotalSleptMicroseconds - slept, c.SleptMicroseconds);

            // Once the driver answers, one request does it.
            Model().NvmFailError = 0;
            EXPECT_EQ(write ? _KopBaseDriverWriteRegister32(handle, 0x100, value)
                            : _KopBaseDriverReadRegister32(handle, 0x100, &value),
                      KOP_SUCCESS);
            // Exactly one request more than the refused run, so a working driver is asked once.
            EXPECT_EQ(Model().NvmRequests - requests, c.Requests + 1);
            EXPECT_EQ(KopReleaseAdapter(handle), KOP_SUCCESS);
            Stop();
        }
    }
}

}  // namespace

}  // namespace kopadapter_test

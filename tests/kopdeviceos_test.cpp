// The OS half of adapter open and release, in driverless mode and in kernel-support-driver
// mode, against the emulated base drivers and the emulated kernel support driver.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "emubasedriver.h"
#include "emukopdriver.h"
#include "emupci.h"
#include "kop.h"
#include "support/testhost.h"

namespace kopdeviceos_test {

namespace {

// Opens and releases the OS side of a hand-built adapter record, then checks what that left in the
// record, in the host's open descriptors and in the emulated kernel driver. Start chooses the mode
// and must come before an open, since the library and its host have to be running. A TestAdapter
// must be gone before Stop, because its destructor may still release through both. Many tests take
// a count before the call and compare it afterwards, as a failed open or a release must leave
// nothing behind. The text below ends in a space so that a test can append its own keys to the
// same line.
constexpr const char* kFunction =
    "function 0:3:0.0 vendor=0x7A00 device=0x1592 model=test bar0=mem32:0xF0000000:0x10000 irq=0x0A ";

// Gives the same address, 0:3:0.0, as the machine text. A virtual function differs only in its
// flag, so both kinds refer to the one emulated device.
KOP_DEVICE_LOCATION Location(bool virtual_function = false) {
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, 3, 0, 0);
    location.Marker = KOP_LOCATION_MARKER;
    location.VirtualFunction = virtual_function ? 1 : 0;
    return location;
}

// A handle record as the device core hands it to the OS layer.
struct TestAdapter {
    KOP_ADAPTER_STRUCTURE Record{};
    explicit TestAdapter(KOP_DEVICE_LOCATION location, uint32_t init_flags = 0) {
        // The signature is made from a pointer to this record and the global table keeps that
        // pointer too, so a TestAdapter must not be copied or moved once built.
        Record.Signature = _KopMakeAdapterHandleSignature(&Record);
        Record.Location = location;
        Record.InitFlags = init_flags;
        // -1 stands for no connection; release has to bring the field back to this value.
        Record.BaseDriverSocket = -1;
        // This value and the register window are arbitrary but distinct, so the interrupt test can
        // recognise them in the kernel-side block.
        Record.MacType = 0x00070003;
        Record.RegisterWindow = 0x12345000;
        // Entry 0 is always taken, so only one TestAdapter may exist at a time.
        Global_KopAdapters[0] = &Record;
    }
    // Releases only when a context is still attached. A test that released by itself, or whose
    // open failed, therefore gets no second release, and one that stopped at a failed ASSERT is
    // still cleaned up.
    ~TestAdapter() {
        if (Record.OsDeviceContext != nullptr) _KopReleaseAdapterOs(&Record);
        Global_KopAdapters[0] = nullptr;
    }
    KOP_ADAPTER_HANDLE Handle() { return &Record; }
    // Stores the flags in the record as well as passing them, so that the two agree whichever one
    // is read.
    uint32_t Open(uint32_t flags) {
        Record.InitFlags = flags;
        return _KopInitializeAdapterOs(Record.Location, &Device, &Record, flags);
    }
    KOP_DEVICE Device{};
};

class DeviceOsTest : public ::testing::Test {
protected:
    // Driverless mode, or kernel-support-driver mode with the driver loaded.
    void Start(const std::string& keys, bool kernel_mode = false) {
        std::string machine = kernel_mode ? "machine pyx_driver=loaded\n" : "";
        Host = std::make_unique<TestHost>(machine + kFunction + keys + "\n");
        uint32_t flags = KOP_INIT_OS_QUIET | (kernel_mode ? KOP_INIT_OS_SKIP_VERSION_CHECK : KOP_INIT_OS_DRIVERLESS);
        ASSERT_EQ(KopInitializeOsEx(flags), KOP_SUCCESS);
        // Makes sure the library really settled on the requested mode, since otherwise a test
        // could pass against the wrong path.
        ASSERT_EQ(_KopOsSpecIsDriverlessMode(), !kernel_mode);
    }
    // May be called twice: tests that loop stop after each round, and TearDown then finds no host
    // and returns. The library exits before the host it runs on is destroyed.
    void Stop() {
        if (!Host) return;
        KopExitOs();
        Host.reset();
    }
    void TearDown() override { Stop(); }
    emu::EmuHost& H() { return Host->host(); }
    emu::EmuKopDriver& Kop() { return H().Component<emu::EmuKopDriver>(); }
    // Dereferences the lookup result unchecked, so it may be used only when the machine text gives
    // the function a base driver.
    emu::EmuBaseDriverFunction& Driver() { return *H().Component<emu::EmuBaseDrivers>().Find(0, 3, 0, 0); }
    int Requests(uint64_t code) { return Kop().RequestCount(KOP_PYX_MANAGEMENT_REQUEST, code); }
    // Counts the kernel blocks not meant for DMA. An open adapter accounts for one, and zero after
    // release or a failed open shows that it was freed.
    int NonPagedBlocks() {
        int count = 0;
        for (const auto& [address, block] : Kop().Blocks()) count += block.Dma ? 0 : 1;
        return count;
    }

    std::unique_ptr<TestHost> Host;
};

// ---- driverless mode ----

TEST_F(DeviceOsTest, DriverlessOpen_NoBaseDriver_FailsWithBaseDriverNotFound_LeavesNoContext) {
    Start("");
    TestAdapter adapter(Location());
    // Taken after the library has started, so descriptors opened by the start itself do not count.
    int descriptors = H().OpenDescriptorCount();
    EXPECT_EQ(adapter.Open(0), KOP_BASE_DRIVER_NOT_FOUND);
    EXPECT_EQ(adapter.Record.OsDeviceContext, nullptr);
    EXPECT_EQ(H().OpenDescriptorCount(), descriptors);
}

TEST_F(DeviceOsTest, DriverlessOpen_WithBaseDriver_ConnectsAndBuildsTheRecord_ReleaseDisconnects) {
    Start("driver=brakd iface=lan2");
    TestAdapter adapter(Location());
    int descriptors = H().OpenDescriptorCount();
    ASSERT_EQ(adapter.Open(KOP_INIT_REQUIRE_BASE_DRIVER), KOP_SUCCESS);
    EXPECT_EQ(adapter.Record.OsAttachMode, KOP_OS_ATTACH_BASE_DRIVER);
    EXPECT_EQ(adapter.Record.OsOpened, 1);
    EXPECT_GT(adapter.Record.BaseDriverSocket, 0);
    EXPECT_EQ(adapter.Device.DeviceId, 0x1592);
    KOP_OS_DEVICE_CONTEXT* context = _KopOsSpecGetAdapterOsContext(adapter.Handle(), __FILE__, __LINE__);
    ASSERT_NE(context, nullptr);
    EXPECT_STREQ(context->InterfaceName, "lan2");
    EXPECT_STREQ(context->DriverInstance, "brakd.0");
    // The one extra descriptor is the connection to the base driver.
    EXPECT_EQ(H().OpenDescriptorCount(), descriptors + 1);

    EXPECT_EQ(_KopReleaseAdapterOs(adapter.Handle()), KOP_SUCCESS);
    EXPECT_EQ(adapter.Record.OsDeviceContext, nullptr);
    EXPECT_EQ(adapter.Record.BaseDriverSocket, -1);
    EXPECT_EQ(H().OpenDescriptorCount(), descriptors);
}

TEST_F(DeviceOsTest, DriverlessOpen_SocketCannotBeMade_FailsOnlyWhenTheFlagsDemandTheConnection) {
    struct Case {
        uint32_t Flags;
        uint32_t Status;
    } cases[] = {
        {0, KOP_SUCCESS},
        {KOP_INIT_TXRX, KOP_SUCCESS},
        {0x800, KOP_CONNECTION_DRIVER_FAILED},
        {0x8, KOP_CONNECTION_DRIVER_FAILED},
    };
    // With flags 0 or KOP_INIT_TXRX the open goes on without a base driver and records that attach
    // mode. With 0x800 or 0x8 the same socket failure ends the open and no context remains.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Flags);
        Start("driver=halv");
        // Set again in each round, because every Start builds a new host.
        H().SocketFails = true;
        {
            // The enclosing block destroys the adapter before Stop takes the library and host
            // away.
            TestAdapter adapter(Location());
            EXPECT_EQ(adapter.Open(c.Flags), c.Status);
            if (c.Status == KOP_SUCCESS) {
                EXPECT_EQ(adapter.Record.OsAttachMode, KOP_OS_ATTACH_NO_BASE_DRIVER);
                EXPECT_NE(adapter.Record.OsDeviceContext, nullptr);
                EXPECT_EQ(_KopReleaseAdapterOs(adapter.Handle()), KOP_SUCCESS);
            } else {
                EXPECT_EQ(adapter.Record.OsDeviceContext, nullptr);
            }
        }
        Stop();
    }
}

TEST_F(DeviceOsTest, DriverlessOpen_DeviceRecordFails_LeavesNoSocketOpen) {
    Start("driver=halv config_read_fault=fail");
    TestAdapter adapter(Location());
    int descriptors = H().OpenDescriptorCount();
    // Any error will do here; what matters is that the descriptor count returns to its earlier
    // value.
    EXPECT_NE(adapter.Open(0), KOP_SUCCESS);
    EXPECT_EQ(adapter.Record.OsDeviceContext, nullptr);
    EXPECT_EQ(H().OpenDescriptorCount(), descriptors);
}

TEST_F(DeviceOsTest, DriverlessMode_SetInterruptContext_SucceedsWithoutTheKernelDriver) {
    Start("driver=halv");
    TestAdapter adapter(Location());
    ASSERT_EQ(adapter.Open(0), KOP_SUCCESS);
    // Comparing totals catches a request of any kind, not just those for interrupts.
    int before = Kop().TotalRequests();
    EXPECT_EQ(_KopOsSpecSetInterruptContext(adapter.Handle()), KOP_SUCCESS);
    EXPECT_EQ(Kop().TotalRequests(), before);
    EXPECT_FALSE(_KopOsSpecHasInterruptOccurred(adapter.Handle()));
}

TEST_F(DeviceOsTest, OpenAndRelease_BadArguments) {
    Start("driver=halv");
    TestAdapter adapter(Location());
    EXPECT_EQ(_KopInitializeAdapterOs(Location(), nullptr, adapter.Handle(), 0), KOP_INVALID_PARAMETER);
    KOP_DEVICE device{};
    // A zero signature makes the record an invalid handle, although its address and other fields
    // are unchanged.
    adapter.Record.Signature = 0;
    EXPECT_EQ(_KopInitializeAdapterOs(Location(), &device, adapter.Handle(), 0), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopOsSpecGetAdapterOsContext(adapter.Handle(), __FILE__, __LINE__), nullptr);
    // The handle is valid again, so the failures that follow come from the missing context alone.
    // Releasing an adapter that was never opened is reported as an invalid handle.
    adapter.Record.Signature = _KopMakeAdapterHandleSignature(&adapter.Record);
    EXPECT_EQ(_KopOsSpecGetAdapterOsContext(adapter.Handle(), __FILE__, __LINE__), nullptr);  // no context yet
    EXPECT_EQ(_KopReleaseAdapterOs(nullptr), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(_KopReleaseAdapterOs(adapter.Handle()), KOP_ADAPTER_HANDLE_INVALID);
    // The odd starting value would show any write to the output on the refused call.
    uint8_t out = 0x5A;
    EXPECT_EQ(_KopOsSpecCompleteAdapterInitialization(&device, &out), KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE);
    EXPECT_EQ(out, 0x5A);
}

// ---- kernel-support-driver mode ----

TEST_F(DeviceOsTest, KernelOpen_VirtualFunction_SendsNoMemoryRegionRequests) {
    Start("driver=halv", true);
    TestAdapter adapter(Location(true));
    ASSERT_EQ(adapter.Open(0), KOP_SUCCESS);
    EXPECT_EQ(adapter.Record.OsAttachMode, KOP_OS_ATTACH_PYX);
    EXPECT_EQ(adapter.Record.BaseDriverSocket, -1);
    EXPECT_EQ(_KopReleaseAdapterOs(adapter.Handle()), KOP_SUCCESS);
    // Codes 3 and 4 claim and give back the memory regions; a physical function sends one of each
    // over the same open and release.
    EXPECT_EQ(Requests(3), 0);
    EXPECT_EQ(Requests(4), 0);
}

TEST_F(DeviceOsTest, KernelOpen_WithoutInUseFlags_NeitherAsksNorMarks) {
    Start("driver=halv", true);
    TestAdapter adapter(Location());
    // These two flags do not count as using the device, so the open sends neither request 1 nor
    // request 2 and leaves the base driver attached. The memory regions are still claimed once and
    // given back once.
    ASSERT_EQ(adapter.Open(KOP_INIT_FLASH | KOP_INIT_EEPROM), KOP_SUCCESS);
    EXPECT_EQ(Requests(3), 1);
    EXPECT_EQ(_KopReleaseAdapterOs(adapter.Handle()), KOP_SUCCESS);
    EXPECT_EQ(Requests(1), 0);
    EXPECT_EQ(Requests(2), 0);
    EXPECT_EQ(Requests(4), 1);
    EXPECT_TRUE(Driver().Attached);
    EXPECT_EQ(NonPagedBlocks(), 0);
}

TEST_F(DeviceOsTest, KernelOpen_FirmwareCommands_MarksInUseAndStopsTheDriver_ReleaseUndoesBoth) {
    Start("driver=halv", true);
    TestAdapter adapter(Location());
    ASSERT_EQ(adapter.Open(KOP_INIT_FIRMWARE_COMMANDS), KOP_SUCCESS);
    uint32_t packed = Location().Packed;
    // Marks and claims are both kept by packed location, so the test looks them up with the
    // address it opened.
    EXPECT_TRUE(Kop().InUse.count(packed));
    EXPECT_TRUE(Kop().ClaimedRegions.count(packed));
    EXPECT_FALSE(Driver().Attached);
    EXPECT_EQ(NonPagedBlocks(), 1);

    EXPECT_EQ(_KopReleaseAdapterOs(adapter.Handle()), KOP_SUCCESS);
    EXPECT_FALSE(Kop().InUse.count(packed));
    EXPECT_FALSE(Kop().ClaimedRegions.count(packed));
    // Release has to start the base driver again, or the device would stay without one.
    EXPECT_TRUE(Driver().Attached);
    EXPECT_EQ(NonPagedBlocks(), 0);
    EXPECT_EQ(adapter.Record.OsDeviceContext, nullptr);
}

TEST_F(DeviceOsTest, KernelOpen_FailsAfterMarkingAndStopping_LeavesTheDeviceAsItWas) {
    struct Case {
        const char* Name;
        const char* Keys;
        bool RegionsFail;
    } cases[] = {
        {"memory regions refused", "driver=halv", true},
        {"device record fails", "driver=halv config_read_fault=fail", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Start(c.Keys, true);
        // Has to follow Start, which creates the emulated driver anew with its default answers.
        if (c.RegionsFail) Kop().RegionsStatus = KOP_RESOURCE_UNAVAILABLE;
        {
            TestAdapter adapter(Location());
            // The context is null after this failure, so the TestAdapter destructor does nothing.
            // The clean state checked below is thus the work of the failed open itself.
            EXPECT_NE(adapter.Open(KOP_INIT_TXRX | KOP_INIT_FIRMWARE_COMMANDS), KOP_SUCCESS);
            EXPECT_EQ(adapter.Record.OsDeviceContext, nullptr);
        }
        EXPECT_TRUE(Kop().InUse.empty());
        EXPECT_TRUE(Kop().ClaimedRegions.empty());
        EXPECT_TRUE(Driver().Attached);
        EXPECT_EQ(NonPagedBlocks(), 0);
        Stop();
    }
}

TEST_F(DeviceOsTest, KernelOpen_InUseElsewhereOrMarkRefused_AdapterAlreadyInUse) {
    // In the first round another user already holds the mark; in the second nobody does, but the
    // driver refuses to set it. Both must give the same status.
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        Start("driver=halv", true);
        if (refuse) {
            Kop().RefuseInUseMark = true;
        } else {
            Kop().InUse.insert(Location().Packed);
        }
        {
            TestAdapter adapter(Location());
            EXPECT_EQ(adapter.Open(KOP_INIT_FIRMWARE_COMMANDS), KOP_ADAPTER_ALREADY_IN_USE);
            EXPECT_EQ(adapter.Record.OsDeviceContext, nullptr);
        }
        EXPECT_TRUE(Driver().Attached);  // not stopped
        // No region request was sent, so the open gave up before claiming memory as well as before
        // stopping the base driver.
        EXPECT_EQ(Requests(3), 0);
        EXPECT_EQ(NonPagedBlocks(), 0);
        Stop();
    }
}

TEST_F(DeviceOsTest, KernelOpen_NoBaseDriver_OpensAndReleasesWithoutStartingOne) {
    Start("", true);
    TestAdapter adapter(Location());
    ASSERT_EQ(adapter.Open(KOP_INIT_FIRMWARE_COMMANDS), KOP_SUCCESS);
    // Counted after the open, so only commands run by the release would show. Starting a driver
    // here would give the device one it did not have before.
    size_t commands = H().CommandsRun.size();
    EXPECT_EQ(_KopReleaseAdapterOs(adapter.Handle()), KOP_SUCCESS);
    EXPECT_EQ(H().CommandsRun.size(), commands);
}

TEST_F(DeviceOsTest, KernelMode_InterruptContext_ReachesTheDriverAndReportsItsInterrupt) {
    Start("driver=halv", true);
    TestAdapter adapter(Location());
    ASSERT_EQ(adapter.Open(KOP_INIT_TXRX), KOP_SUCCESS);
    // Fills the kernel-side block and has to come before interrupts are initialised, since the
    // driver works from that block.
    ASSERT_EQ(_KopOsSpecSetInterruptContext(adapter.Handle()), KOP_SUCCESS);
    KOP_KERNEL_MODE_CONTEXT block{};
    // The block is in kernel memory, so it is copied out instead of being read through its
    // pointer.
    ASSERT_NE(KopKtoUMemcpy(&block, adapter.Record.OsDeviceContext->KernelModeContext, sizeof(block)), nullptr);
    EXPECT_EQ(block.RegisterWindow, 0x12345000u);
    // Comes from irq=0x0A in the machine text, whereas the register window and MAC type come from
    // the adapter record.
    EXPECT_EQ(block.InterruptLine, 0x0Au);
    EXPECT_EQ(block.MacType, 0x00070003u);
    EXPECT_EQ(block.InterruptSeen, 0);

    EXPECT_EQ(_KopOsSpecInitializeInterrupts(adapter.Handle()), KOP_SUCCESS);
    EXPECT_FALSE(_KopOsSpecHasInterruptOccurred(adapter.Handle()));
    // The result 1 means the signal reached one registered context, which is what turns the next
    // check from false to true.
    EXPECT_EQ(Kop().SignalInterrupts(), 1);
    EXPECT_TRUE(_KopOsSpecHasInterruptOccurred(adapter.Handle()));
    EXPECT_EQ(_KopOsSpecUninitializeInterrupts(adapter.Handle()), KOP_SUCCESS);
    // A null handle is answered with false, so a caller cannot tell it from an adapter with no
    // interrupt.
    EXPECT_FALSE(_KopOsSpecHasInterruptOccurred(nullptr));
}

}  // namespace

}  // namespace kopdeviceos_test

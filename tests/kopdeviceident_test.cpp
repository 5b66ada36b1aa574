// Device identity and platform pass-throughs: module of a location, identity records, the PCI
// command register update against the emulated configuration space (whose status register has
// write-one-to-clear error bits), device DMA memory with its trace, the in-use mark and interrupt
// detection through the emulated kernel support driver.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emukopdriver.h"
#include "emupci.h"
#include "kop.h"
#include "support/loglines.h"
#include "support/testfamily.h"
#include "support/testhost.h"

namespace kopdeviceident_test {

namespace {

// The fixture hands this index to its family module, and KopGetDeviceModuleIndex must report the
// same number for a device that module accepts.
constexpr uint32_t kModule = 6;
// Function 0:3:0.0 is the device the tests open. Function 0:4:0.0 exists as well but belongs to no
// registered module, which separates "not found" from "found but not accepted".
constexpr const char* kMachine =
    "function 0:3:0.0 vendor=0x7A4E device=0x0E57 subvendor=0x7A4E subdevice=0x1234 revision=5 model=test "
    "bar0=mem32:0xF0000000:0x10000 bar2=io:0xE000:0x20 driver=brakd\n"
    "function 0:4:0.0 vendor=0x7A00 device=0x0001\n";
// Bits 15 to 11 and bit 8 of the status register, the ones that a written 1 clears.
constexpr uint16_t kStatusErrorBits = 0xF900;

// The default bus 3 addresses the device under test, bus 4 the foreign one. Only Packed is filled
// in; the rest of the record stays zero.
KOP_DEVICE_LOCATION Location(uint32_t bus = 3) {
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, bus, 0, 0);
    return location;
}

// A test calls Start first and Open only if it needs an adapter. Tests of pure record functions
// call neither, so the teardown must cope with a fixture that never started.
class DeviceIdentTest : public ::testing::Test {
protected:
    // Kernel mode needs both halves: the extra machine line that loads the emulated driver and
    // init flags without KOP_INIT_OS_DRIVERLESS. The host must exist before the library
    // initializes on it.
    void Start(bool kernel_mode) {
        std::string machine = kernel_mode ? std::string("machine pyx_driver=loaded\n") + kMachine : kMachine;
        Host = std::make_unique<TestHost>(machine);
        uint32_t flags = KOP_INIT_OS_QUIET | (kernel_mode ? KOP_INIT_OS_SKIP_VERSION_CHECK : KOP_INIT_OS_DRIVERLESS);
        ASSERT_EQ(KopInitializeOsEx(flags), KOP_SUCCESS);
        // These globals belong to the process, not to the host, so a value left by an earlier test
        // would otherwise carry over into this one.
        Global_BaseDriverReadTransactionInProgress = 0;
        Global_BaseDriverWriteTransactionInProgress = 0;
    }
    void Open(uint32_t init_flags = 0) {
        ASSERT_EQ(KopInitializeAdapter(Location(), nullptr, &Handle, init_flags), KOP_SUCCESS);
    }
    // Clearing Handle makes a second call harmless, so a test may release early and still go
    // through TearDown.
    void Release() {
        if (Handle == nullptr) return;
        EXPECT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        Handle = nullptr;
    }
    // The order matters: the adapter is released while the library is still initialized, and the
    // host goes last because the calls before it still run on it. The check of Host also lets a
    // test call TearDown itself before the framework does.
    void TearDown() override {
        if (!Host) return;
        Release();
        KopExitOs();
        _KopResetDebugState();
        Host.reset();
    }
    // Dereferences the lookup directly, so it may be used only after Start, when the machine with
    // function 0:3:0.0 exists.
    emu::EmuPciFunction& Function() { return *Host->host().Component<emu::EmuPciBus>().Find(0, 3, 0, 0); }
    emu::EmuKopDriver& Kop() { return Host->host().Component<emu::EmuKopDriver>(); }
    // Counts only the driver's blocks marked as DMA, so other allocations made while an adapter is
    // open do not disturb the expected numbers.
    int DmaBlocks() {
        int count = 0;
        for (const auto& [address, block] : Kop().Blocks()) count += block.Dma ? 1 : 0;
        return count;
    }
    // The OS log's lines without their prefixes; the debug state is reset.
    std::vector<std::string> LogLines() { return OsLogLines(Host->host()); }

    TestFamilyModule Family{kModule};
    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
};

// ---- PCI command register ----

// The emulated status register clears its error bits when 1s are written to them, as a device
// does: writing back a whole command-and-status dword clears them.
TEST_F(DeviceIdentTest, EmulatedStatusRegister_WholeDwordWriteBack_ClearsErrorBits) {
    Start(false);
    // Poke plants the ones in the register, whereas an ordinary configuration write of the same
    // ones would clear them.
    emu::EmuPciBus::Poke(Function(), 0x06, 2, kStatusErrorBits);
    uint32_t dword = 0;
    // Index 1 is the dword at byte 0x04: the command in its low half, the status in its high half.
    // The value read therefore carries 0xF900 in the upper 16 bits, and writing it back clears
    // exactly those bits.
    ASSERT_EQ(KopReadPciConfig32(Location(), 1, &dword), KOP_SUCCESS);
    ASSERT_EQ(KopWritePciConfig32(Location(), 1, dword), KOP_SUCCESS);
    EXPECT_EQ(Function().Read(0x06, 2), 0u);
}

// The new command is the old one with 0x0006 and the extra bits added: 0x0004 with extra 0x1 gives
// 0x0007. If that changes nothing, as with 0x0006, no write and no log line may follow.
TEST_F(DeviceIdentTest, UpdatePciCommandRegister_WritesOnlyTheCommandKeepsStatusErrorBits) {
    const struct {
        const char* Name;
        uint16_t Command;
        uint8_t Extra;
        uint16_t Expected;
        bool Written;
    } cases[] = {
        {"enables memory and bus master", 0x0000, 0, 0x0006, true},
        {"adds the extra bits", 0x0004, 0x1, 0x0007, true},
        {"already enabled: nothing written", 0x0006, 0, 0x0006, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Every case gets a fresh host, matched by the TearDown at the end of the loop, so log
        // lines and register values of one case cannot reach the next.
        Start(false);
        emu::EmuPciBus::Poke(Function(), 0x04, 2, c.Command);
        emu::EmuPciBus::Poke(Function(), 0x06, 2, kStatusErrorBits);
        // Taken after the pokes, so a difference later can come only from the update itself.
        uint32_t writes = Function().ConfigWrites;
        KopSetDebugPrintMask(KOP_DEBUG_BUS_SCAN | KOP_DEBUG_INITIALIZATION);
        KOP_DEVICE_LOCATION location = Location();
        EXPECT_EQ(KopUpdatePciCommandRegister(&location, c.Extra), KOP_SUCCESS);
        EXPECT_EQ(Function().Read(0x04, 2), c.Expected);
        // A dword write would have cleared these bits, as the test above shows; their survival
        // proves that the write left the status half alone.
        EXPECT_EQ(Function().Read(0x06, 2), kStatusErrorBits);
        EXPECT_EQ(Function().ConfigWrites != writes, c.Written);
        char line[64];
        std::snprintf(line, sizeof(line), "Updating PCI command register to %04X.", c.Expected);
        EXPECT_EQ(LogLines(), c.Written ? std::vector<std::string>{line} : std::vector<std::string>{});
        TearDown();
    }
}

// A command computed from a failed read would put meaningless bits into the register, so the
// update has to stop before writing.
TEST_F(DeviceIdentTest, UpdatePciCommandRegister_FailedRead_WritesNothingAndReturnsTheReadStatus) {
    Start(false);
    Function().ConfigReadFault = emu::EmuFaultAlways();
    uint32_t writes = Function().ConfigWrites;
    KOP_DEVICE_LOCATION location = Location();
    EXPECT_EQ(KopUpdatePciCommandRegister(&location, 0), KOP_PCI_CONFIG_NOT_AVAILABLE);
    EXPECT_EQ(Function().ConfigWrites, writes);
    // The read fault is still active here, so the different status shows that the null check comes
    // before the configuration access.
    EXPECT_EQ(KopUpdatePciCommandRegister(nullptr, 0), KOP_INVALID_PARAMETER);
}

// ---- module of a device and identities ----

TEST_F(DeviceIdentTest, GetDeviceModuleIndex_AcceptingModuleOrAllOnes) {
    Start(false);
    KOP_DEVICE_LOCATION ours = Location(), foreign = Location(4);
    EXPECT_EQ(KopGetDeviceModuleIndex(&ours), kModule);
    // Bus 4 holds a real function, yet the result is the same all-ones value that a null location
    // gives.
    EXPECT_EQ(KopGetDeviceModuleIndex(&foreign), 0xFFFFFFFFu);
    EXPECT_EQ(KopGetDeviceModuleIndex(nullptr), 0xFFFFFFFFu);
}

TEST_F(DeviceIdentTest, IsDeviceIdSupported_FindsTheFunctionByAllFiveIds) {
    Start(false);
    PCI_DEVICE identity{};
    // The record is laid out like the configuration header: device above vendor in dword 0
    // (0x0E577A4E), the revision in the low byte of dword 2, subsystem above subsystem vendor in
    // dword 11.
    identity.Dword[0] = 0x0E57u << 16 | 0x7A4E;
    identity.Dword[2] = 5;
    identity.Dword[11] = 0x1234u << 16 | 0x7A4E;
    EXPECT_TRUE(KopIsDeviceIdSupported(&identity));
    identity.Dword[2] = 6;  // no function with this revision
    EXPECT_FALSE(KopIsDeviceIdSupported(&identity));
    identity.Dword[0] = 0x0001u << 16 | 0x7A00;  // found, but no module accepts it
    identity.Dword[2] = 0;
    identity.Dword[11] = 0;
    EXPECT_FALSE(KopIsDeviceIdSupported(&identity));
    EXPECT_FALSE(KopIsDeviceIdSupported(nullptr));
}

TEST_F(DeviceIdentTest, IsQuirkDeviceId_OneOfTheFixedIds) {
    PCI_DEVICE identity{};
    // Taking entry 2 instead of the first shows that the search goes on through the table. The
    // second identity keeps the vendor and changes only the device, so the vendor alone is not
    // enough.
    identity.Dword[0] = uint32_t{Global_KopQuirkDeviceIds[2]} << 16 | 0x7A4E;
    EXPECT_TRUE(KopIsQuirkDeviceId(&identity));
    identity.Dword[0] = 0x0E57u << 16 | 0x7A4E;
    EXPECT_FALSE(KopIsQuirkDeviceId(&identity));
    EXPECT_FALSE(KopIsQuirkDeviceId(nullptr));
}

TEST_F(DeviceIdentTest, MergeDeviceIds_CopiesFieldsThatAreNotWildcards) {
    PCI_DEVICE header{};
    // Each dword gets its own repeated digit, 0x33333333 in dword 2 and 0xCCCCCCCC in dword 11, so
    // a field written to the wrong place or with the wrong width is visible.
    for (uint32_t i = 0; i < 16; ++i) header.Dword[i] = 0x11111111u * (i + 1);
    const PCI_DEVICE original = header;
    // All ones is the wildcard at each field's own width: 0xFFFF for the 16-bit ids, 0xFF for the
    // revision.
    KOP_DEVICE_IDS wildcards{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFF};
    ASSERT_EQ(KopMergeDeviceIds(&header, &wildcards), KOP_SUCCESS);
    EXPECT_EQ(std::memcmp(&header, &original, sizeof(header)), 0);

    KOP_DEVICE_IDS pattern{0x7A4E, 0xFFFF, 0xFFFF, 0x4321, 0x07};
    ASSERT_EQ(KopMergeDeviceIds(&header, &pattern), KOP_SUCCESS);
    EXPECT_EQ(header.Dword[0], 0x11117A4Eu);   // vendor at 0x00, device kept
    EXPECT_EQ(header.Dword[2], 0x33333307u);   // revision at 0x08
    EXPECT_EQ(header.Dword[11], 0x4321CCCCu);  // subsystem at 0x2E, subsystem vendor kept
    EXPECT_EQ(KopMergeDeviceIds(nullptr, &pattern), KOP_INVALID_PARAMETER);
}

TEST_F(DeviceIdentTest, AdapterIdsLocationAndDeviceRecordIds) {
    Start(false);
    Open();
    KOP_DEVICE_IDS ids{};
    ASSERT_EQ(KopGetAdapterDeviceIds(Handle, &ids), KOP_SUCCESS);
    EXPECT_EQ(ids.DeviceId, 0x0E57);
    EXPECT_EQ(ids.SubsystemId, 0x1234);
    EXPECT_EQ(ids.RevisionId, 5);
    KOP_DEVICE_LOCATION location{};
    ASSERT_EQ(KopGetAdapterLocation(Handle, &location), KOP_SUCCESS);
    EXPECT_EQ(location.Packed, Location().Packed);
    EXPECT_EQ(location.Marker, KOP_LOCATION_MARKER);
    EXPECT_EQ(KopGetAdapterDeviceIds(Handle, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetAdapterLocation(nullptr, &location), KOP_ADAPTER_HANDLE_INVALID);

    KOP_DEVICE device{};
    ASSERT_EQ(KopGetDeviceInformation(Location(), &device), KOP_SUCCESS);
    KOP_DEVICE_IDS from_device{};
    ASSERT_EQ(KopGetDeviceIdsFromDeviceInfo(&device, &from_device), KOP_SUCCESS);
    // Both records start zeroed and are compared bytewise, so the two routes to the ids must agree
    // in every field.
    EXPECT_EQ(std::memcmp(&from_device, &ids, sizeof(ids)), 0);
    uint16_t io_base = 0;
    // The address comes from bar2, the only I/O range of the machine; bar0 is memory and has to be
    // passed over.
    KopGetIoBaseAddress(nullptr, &device, &io_base);
    EXPECT_EQ(io_base, 0xE000);
}

// ---- kernel support driver pass-throughs ----

TEST_F(DeviceIdentTest, DeviceDmaMemory_TracesNewCallerLinesOnce_StaleHandleGetsNothing) {
    Start(true);
    Open();
    Global_LastDmaAllocationLine = 0;
    KopSetDebugPrintMask(KOP_DEBUG_MEMORY);
    uint64_t physical = 0;
    void* first = KopAllocateDeviceDmaMemory(Handle, 0x1000, 0x1000, &physical, "ring.c", 10);
    // Same caller line as before, and neither an alignment nor a physical address is asked for;
    // the allocation must still succeed.
    void* second = KopAllocateDeviceDmaMemory(Handle, 0x800, 0, nullptr, "ring.c", 10);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(physical, 0u);
    EXPECT_EQ(DmaBlocks(), 2);
    KopFreeDeviceDmaMemory(Handle, first, "ring.c", 20);
    KopFreeDeviceDmaMemory(Handle, second, "ring.c", 21);
    EXPECT_EQ(DmaBlocks(), 0);

    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Device DMA memory allocation called from file ring.c line 10");
    EXPECT_EQ(lines[1].rfind("Physical: 0x", 0), 0u);
    EXPECT_NE(lines[1].find(", bytes: 4096, Alignment: 4096"), std::string::npos);
    EXPECT_NE(lines[2].find(", bytes: 2048, Alignment: 0"), std::string::npos);
    EXPECT_EQ(lines[3].rfind("File ring.c, Line 20, Freeing virtual address ", 0), 0u);

    // Only the pointer value is kept. After the release the library must refuse it without asking
    // the driver for a block.
    KOP_ADAPTER_HANDLE stale = Handle;
    Release();
    EXPECT_EQ(KopAllocateDeviceDmaMemory(stale, 0x1000, 0, nullptr, "ring.c", 30), nullptr);
    EXPECT_EQ(DmaBlocks(), 0);
    EXPECT_EQ(KopAllocateDeviceDmaMemory(nullptr, 0x1000, 0, nullptr, "ring.c", 31), nullptr);
}

TEST_F(DeviceIdentTest, MarkAdapterNotInUse_ClearsTheDriversMark_RefusalIsAlreadyInUse) {
    Start(true);
    Open(KOP_INIT_FIRMWARE_COMMANDS);  // the open marks the device in use
    // The driver's marks are keyed by packed location, so the test can look up this device
    // directly.
    ASSERT_EQ(Kop().InUse.count(Location().Packed), 1u);
    EXPECT_EQ(KopMarkAdapterNotInUse(Handle), KOP_SUCCESS);
    EXPECT_EQ(Kop().InUse.count(Location().Packed), 0u);
    // Makes the driver turn the request down, which the library has to translate into its own
    // status.
    Kop().RefuseInUseMark = true;
    EXPECT_EQ(KopMarkAdapterNotInUse(Handle), KOP_ADAPTER_ALREADY_IN_USE);
    Kop().RefuseInUseMark = false;

    KopSetDebugPrintMask(KOP_DEBUG_APPLICATION);
    EXPECT_EQ(KopMarkAdapterNotInUse(nullptr), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(LogLines(), std::vector<std::string>{"Invalid Adapter Handle - Couldnt mark adapter"});
}

TEST_F(DeviceIdentTest, Interrupts_DriversDetectionReported) {
    Start(true);
    Open();
    ASSERT_EQ(KopInitializeInterrupts(Handle), KOP_SUCCESS);
    EXPECT_FALSE(KopHasInterruptOccurred(Handle));
    // A positive count means that the initialization really registered something to signal;
    // without it the detection below would prove nothing.
    EXPECT_GT(Kop().SignalInterrupts(), 0);
    EXPECT_TRUE(KopHasInterruptOccurred(Handle));
    EXPECT_EQ(KopUninitializeInterrupts(Handle), KOP_SUCCESS);
    EXPECT_EQ(KopInitializeInterrupts(nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopUninitializeInterrupts(nullptr), KOP_INVALID_PARAMETER);
    EXPECT_FALSE(KopHasInterruptOccurred(nullptr));
}

}  // namespace

}  // namespace kopdeviceident_test

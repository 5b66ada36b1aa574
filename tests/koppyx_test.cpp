// The kernel support driver channel against the emulated driver: module management, the
// shared reference count, the version check, and the requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "emukopdriver.h"
#include "freebsd/library/freebsdlibrary_i.h"
#include "kop.h"
#include "support/testhost.h"

namespace koppyx_test {

namespace {

// Drives the driver-channel functions against an emulated kernel driver, then compares statuses,
// out values and the counters the emulated driver keeps. The machine text describes one device
// function with the module installed but not loaded, so a test must load the module before it
// connects and sends requests. The library keeps its connection in the process-wide
// Global_OsVariables.PyxDriverDescriptor, which the tests put back to 0 around their work. Version
// and reference-count calls work without that connection, because they open /dev/kop themselves.
// Two tables, one for calls made unconnected and one for injected failures, fix the value callers
// get back.
constexpr const char* kMachine =
    "machine pyx_driver=installed\n"
    "function 0:3:0.0 vendor=0x7A00 device=0x0001 bar0=mem64:0x3F000000000:0x20000 bar2=io:0xE000:0x20 "
    "bar3=mem32:0xF1000000:0x4000\n";

// The packed numbers must name the same function as the 0:3:0.0 line of kMachine; the tests for
// regions, configuration space and device list rely on that match.
KOP_DEVICE_LOCATION Location() {
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(0, 3, 0, 0);
    location.Marker = KOP_LOCATION_MARKER;
    return location;
}

// Turns a pointer into an integer, so a table row can compare it with a number or OR it with a
// status.
uint64_t Bits(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// The device record is packed: its fields are read by value.
using Bar = std::pair<uint32_t, uint64_t>;
// The two locals are needed because the pair's constructor takes its arguments by reference, and a
// reference to a field of a packed record could be misaligned. The index is not checked against
// BarCount.
Bar BarOf(const KOP_DEVICE& device, int index) {
    uint32_t kind = device.Bars[index].Kind;
    uint64_t address = device.Bars[index].Address;
    return {kind, address};
}
uint32_t BarCountOf(const KOP_DEVICE& device) { return device.BarCount; }

// Fixture for one emulated host per test. A descriptor above 0 is an open connection; both 0, the
// starting value, and -1, left by an unload, count as not connected.
class PyxDriver : public testing::Test {
protected:
    // The descriptor and the print mask are globals that outlive a test, so both are set here. A
    // test that stops at a failed ASSERT while its mask is 0xFFFFFFFF would otherwise leave debug
    // printing on for the next one.
    PyxDriver() : host(kMachine), driver(host->Component<emu::EmuKopDriver>()) {
        Global_OsVariables.PyxDriverDescriptor = 0;
        KopSetDebugPrintMask(0);
    }
    ~PyxDriver() override {
        // The number belongs to the emulated host, so it is closed there, while that host still
        // exists. The test against 0 skips the two unconnected values, 0 and -1.
        if (Global_OsVariables.PyxDriverDescriptor > 0) host->Close(Global_OsVariables.PyxDriverDescriptor);
        Global_OsVariables.PyxDriverDescriptor = 0;
    }

    // SetLoaded switches the module on without counting as a load, so driver.Loads stays 0. A
    // failed ASSERT leaves just this helper, not the calling test, which then goes on unconnected.
    void Connect() {
        driver.SetLoaded(true);
        ASSERT_EQ(_KopConnectToPyxDriver(), KOP_SUCCESS);
    }

    // Requests the function's regions, which gives the kernel device handle.
    uint64_t KernelDevice() {
        // EXPECT is used because ASSERT cannot return from a function that has a value. The
        // context starts zeroed, and a kernel device of 0 makes a later DMA allocation give null.
        KOP_DEVICE device{};
        KOP_OS_DEVICE_CONTEXT context{};
        EXPECT_EQ(_KopOsSpecRequestPciMemoryRegions(&context, Location(), &device), KOP_SUCCESS);
        return context.KernelDevice;
    }

    // Must stay declared before driver: members are initialised in this order, and driver is a
    // reference taken out of host.
    TestHost host;
    emu::EmuKopDriver& driver;
};

// Walks the whole life of the module through the library's own calls. The unload is made while
// still connected, so it has to give up this process's reference and descriptor before the module
// can go.
TEST_F(PyxDriver, LoadConnectUnload_FullCycle_LeavesModuleUnloadedAndNodeClosed) {
    EXPECT_TRUE(KopIsPyxDriverInstalled());
    EXPECT_FALSE(KopIsPyxDriverLoaded());
    ASSERT_EQ(_KopLoadPyxDriver(), KOP_SUCCESS);
    EXPECT_TRUE(KopIsPyxDriverLoaded());
    EXPECT_TRUE(_KopIsPyxDriverVersionCorrect());

    ASSERT_EQ(_KopConnectToPyxDriver(), KOP_SUCCESS);
    EXPECT_TRUE(KopIsPyxDriverConnected());
    // The single reference is the one that connecting raised.
    EXPECT_EQ(_KopGetPyxDriverReferenceCounter(), 1);
    EXPECT_TRUE(host->IsNodeOpen("/dev/kop"));

    EXPECT_EQ(_KopUnloadPyxDriver(), KOP_SUCCESS);
    EXPECT_FALSE(driver.Loaded());
    EXPECT_FALSE(KopIsPyxDriverConnected());
    EXPECT_EQ(Global_OsVariables.PyxDriverDescriptor, -1);
    EXPECT_EQ(host->Node("/dev/kop").OpenCount, 0);
    // With the module gone there is no count to read, so the answer is -1 and not 0.
    EXPECT_EQ(_KopGetPyxDriverReferenceCounter(), -1);
    // The command is compared as a whole string, so a change to the module path or to the output
    // redirection in the library fails here.
    EXPECT_NE(std::find(host->CommandsRun.begin(), host->CommandsRun.end(),
                        "kldload /boot/kernel/jaqfreebsd.ko > /dev/null 2>&1"),
              host->CommandsRun.end());
}

// The unload lowers this process's count from 1 to 0 and closes the node, then finds the other
// process's reference and stops before trying to unload. A caller refused this way has therefore
// lost its connection and must connect again.
TEST_F(PyxDriver, Unload_AnotherProcessHoldsReference_Gives8015AfterDroppingOwnReference) {
    Connect();
    driver.OtherProcessReferences = 1;
    EXPECT_EQ(_KopUnloadPyxDriver(), KOP_DRIVER_ALREADY_IN_USE);
    EXPECT_TRUE(driver.Loaded());
    EXPECT_EQ(driver.ProcessReferences, 0);
    EXPECT_EQ(Global_OsVariables.PyxDriverDescriptor, -1);
    EXPECT_EQ(host->Node("/dev/kop").OpenCount, 0);
    EXPECT_EQ(driver.Unloads, 0);
}

// A second connect must succeed without doing anything: the descriptor stays the same and no
// second increment is sent. A second raise would leave a count that one disconnect could not bring
// back to 0.
TEST_F(PyxDriver, Connect_Twice_RaisesReferenceCountOnce) {
    Connect();
    int descriptor = Global_OsVariables.PyxDriverDescriptor;
    EXPECT_EQ(_KopConnectToPyxDriver(), KOP_SUCCESS);
    EXPECT_EQ(Global_OsVariables.PyxDriverDescriptor, descriptor);
    EXPECT_EQ(driver.ProcessReferences, 1);
    EXPECT_EQ(driver.RequestCount(KOP_PYX_MANAGEMENT_REQUEST, KOP_PYX_MGMT_INCREMENT_REFERENCE_COUNT), 1);
    EXPECT_EQ(host->Node("/dev/kop").TotalOpens, 2);  // the connection and the raise's own descriptor
}

TEST_F(PyxDriver, RequestOperations_NotConnected_GiveTheirNotConnectedValueWithoutRequest) {
    driver.SetLoaded(true);  // loaded, so a request could reach it
    uint8_t buffer[64];
    // The source is all zeros and the fill value below is 0, so a byte changed by a fill or a copy
    // would differ from 0x5A.
    std::memset(buffer, 0x5A, sizeof(buffer));
    uint8_t source[64] = {};
    KOP_DEVICE device{};
    KOP_OS_DEVICE_CONTEXT context{};
    KOP_DEVICE_LOCATION list[4];
    const uint64_t b = Bits(buffer);
    // The results of call are widened to 64 bits, so statuses, flags, port values and pointers fit
    // one table. Functions that return nothing use the comma operator to yield 0; those rows show
    // no more than that the call returns.
    struct Case {
        const char* name;
        std::function<uint64_t()> call;
        uint64_t expected;
    };
    // The value for "not connected" differs by function: 0, 1, a status, or for fills and copies
    // the destination pointer itself. Disconnect gives success, since there is nothing to undo.
    // Callers may depend on these values, so a new request function needs its own row.
    const std::vector<Case> cases = {
        {"IsDeviceInUse", [] { return _KopOsSpecIsDeviceInUse(Location()); }, 0},
        {"SetDeviceInUse", [] { return _KopOsSpecSetDeviceInUse(nullptr, Location(), 1); }, 0},
        {"RequestPciMemoryRegions", [&] { return _KopOsSpecRequestPciMemoryRegions(&context, Location(), &device); },
         1},
        {"GetPciMemoryRegions", [&] { return _KopOsSpecGetPciMemoryRegions(&context, Location(), &device); }, 1},
        {"ReleasePciMemoryRegions", [&] { return _KopOsSpecReleasePciMemoryRegions(&context, Location()); },
         KOP_CONNECTION_DRIVER_FAILED},
        {"AllocateDmaMemory",
         [] {
             // Starts at 7 so that the expected 0 proves two things at once: the pointer is null
             // and the physical address was cleared. An untouched out value would make the OR give
             // 7.
             uint64_t physical = 7;
             void* block = _KopOsSpecAllocateDmaMemory(1, 4096, 0, &physical);
             return Bits(block) | physical;
         },
         0},
        {"FreeDmaMemory", [&] { return _KopOsSpecFreeDmaMemory(1, buffer), uint64_t{0}; }, 0},
        {"DeviceContextRequest", [&] { return _KopPyxDriverDeviceContextRequest(1, buffer); }, 1},
        {"Query",
         [] {
             uint32_t answer = 0;
             return _KopPyxDriverQuery(&answer);
         },
         KOP_PYX_DRIVER_VERSION_NOT_CORRECT},
        {"ReadPort8", [] { return _KopPyxDriverReadPort8(0xE000); }, 0},
        {"ReadPort16", [] { return _KopPyxDriverReadPort16(0xE000); }, 0},
        {"ReadPort32", [] { return _KopPyxDriverReadPort32(0xE000); }, 0},
        {"WritePort8", [] { return _KopPyxDriverWritePort8(0xE000, 1); }, 0},
        {"WritePort16", [] { return _KopPyxDriverWritePort16(0xE000, 1); }, 0},
        {"WritePort32", [] { return _KopPyxDriverWritePort32(0xE000, 1); }, 0},
        {"ReadRegister8", [&] { return _KopPyxDriverReadRegister8(b); }, 0},
        {"ReadRegister16", [&] { return _KopPyxDriverReadRegister16(b); }, 0},
        {"ReadRegister32", [&] { return _KopPyxDriverReadRegister32(b); }, 0},
        {"WriteRegister8", [&] { return _KopPyxDriverWriteRegister8(b, 1); }, 0},
        {"WriteRegister16", [&] { return _KopPyxDriverWriteRegister16(b, 1); }, 0},
        {"WriteRegister32", [&] { return _KopPyxDriverWriteRegister32(b, 1); }, 0},
        {"MapMemory",
         [] {
             // Starts non-zero to show that the address is cleared on failure. Status 1 with a
             // cleared address gives 1; an untouched address would give 0x1234 | 1 = 0x1235.
             void* address = reinterpret_cast<void*>(0x1234);
             uint32_t length = 0x1000;
             uint32_t status = _KopPyxDriverMapMemory(&address, 0x1000, &length);
             return status | Bits(address);
         },
         1},
        {"UnmapMemory", [&] { return _KopPyxDriverUnmapMemory(buffer, 0x1000, 0x1000); }, 1},
        {"Query27", [] { return _KopPyxDriverQuery27(); }, 0},
        {"Request36", [] { return _KopPyxDriverRequest36(5); }, 0},
        {"GetPhysicalAddress", [&] { return _KopPyxDriverGetPhysicalAddress(buffer); }, 0},
        {"AllocateMemoryNonPaged",
         [] {
             uint64_t physical = 7;
             return Bits(_KopPyxDriverAllocateMemoryNonPaged(4096, 0, &physical)) | physical;
         },
         0},
        {"FreeMemoryNonPaged", [&] { return _KopPyxDriverFreeMemoryNonPaged(buffer), uint64_t{0}; }, 0},
        {"Request40", [] { return _KopPyxDriverRequest40(1); }, 0},
        {"Request41", [] { return _KopPyxDriverRequest41(1); }, 0},
        {"OsSpecRequest40", [] { return _KopOsSpecPyxDriverRequest40(1); }, 0},
        {"OsSpecRequest41", [] { return _KopOsSpecPyxDriverRequest41(1); }, 0},
        {"Request42", [] { return _KopPyxDriverRequest42(1, 2, 3); }, 0},
        {"WriteLog", [] { return _KopPyxDriverWriteLog("text"); }, KOP_DEBUG_PRINT_FAILED},
        {"KMemset", [&] { return Bits(_KopPyxDriverKMemset(buffer, 0, sizeof(buffer))); }, b},
        {"KtoUMemcpy", [&] { return Bits(_KopPyxDriverKtoUMemcpy(buffer, source, sizeof(buffer))); }, b},
        {"KtoKMemcpy", [&] { return Bits(_KopPyxDriverKtoKMemcpy(buffer, source, sizeof(buffer))); }, b},
        {"UtoKMemcpy", [&] { return Bits(_KopPyxDriverUtoKMemcpy(buffer, source, sizeof(buffer))); }, b},
        {"SetLogging", [] { return _KopPyxDriverSetLogging(1); }, KOP_PYX_DRIVER_NOT_CONNECTED},
        {"AllocateMemoryNonPagedEx", [] { return Bits(_KopPyxDriverAllocateMemoryNonPagedEx(4096, 0, nullptr, 1)); },
         0},
        {"FreeMemoryNonPagedEx", [&] { return _KopPyxDriverFreeMemoryNonPagedEx(buffer, 1), uint64_t{0}; }, 0},
        {"MapMemoryEx",
         [] {
             void* address = reinterpret_cast<void*>(0x1234);
             uint32_t length = 0x1000;
             return _KopPyxDriverMapMemoryEx(&address, 0x1000, &length, 1) | Bits(address);
         },
         1},
        {"UnmapMemoryEx", [&] { return _KopPyxDriverUnmapMemoryEx(buffer, 0x1000, 0x1000, 1); }, 1},
        {"Query59", [] { return _KopPyxDriverQuery59(1); }, 0},
        {"DeviceQuery", [] { return _KopPyxDriverDeviceQuery(); }, 0},
        {"GetDeviceList",
         [&] {
             uint16_t count = 4;
             return _KopPyxDriverGetDeviceList(list, &count);
         },
         KOP_IOCTL_DRIVER_FAILED},
        {"ReadConfigSpace", [&] { return _KopPyxDriverReadConfigSpace(Location(), 0, buffer); },
         KOP_IOCTL_DRIVER_FAILED},
        {"ReadConfig32",
         [] {
             // The status goes in the low 32 bits and the value in the high 32. The result equals
             // the bare status if the value was set to 0; a value left at 9 would add 9 << 32.
             uint32_t value = 9;
             uint32_t status = _KopPyxDriverReadConfig32(Location(), 0, &value);
             return status | uint64_t{value} << 32;
         },
         KOP_IOCTL_DRIVER_FAILED},
        {"WriteConfig32", [] { return _KopPyxDriverWriteConfig32(Location(), 4, 0); }, KOP_IOCTL_DRIVER_FAILED},
        {"WriteConfig32Masked", [] { return _KopPyxDriverWriteConfig32Masked(Location(), 4, 1, 0); },
         KOP_IOCTL_DRIVER_FAILED},
        {"DeviceRequest7", [] { return _KopPyxDriverDeviceRequest7(Location()); }, KOP_IOCTL_DRIVER_FAILED},
        {"EnableLogs", [] { return _KopEnablePyxDriverLogs(); }, KOP_PYX_DRIVER_NOT_CONNECTED},
        {"DisableLogs", [] { return _KopDisablePyxDriverLogs(); }, KOP_PYX_DRIVER_NOT_CONNECTED},
        {"Disconnect", [] { return _KopDisconnectFromPyxDriver(); }, KOP_SUCCESS},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the name tells which row it was.
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
    EXPECT_EQ(driver.TotalRequests(), 0);
    for (uint8_t byte : buffer) ASSERT_EQ(byte, 0x5A);  // fill and copies left the destination alone
}

TEST_F(PyxDriver, NullOutPointer_GivesOneWithoutRequest) {
    Connect();
    // Connecting has already sent requests of its own, so the count is compared with this starting
    // point and not with 0.
    int before = driver.TotalRequests();
    uint32_t length = 0x1000;
    void* address = nullptr;
    EXPECT_EQ(_KopPyxDriverQuery(nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopPyxDriverMapMemory(nullptr, 0x1000, &length), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopPyxDriverMapMemory(&address, 0x1000, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetDriverVersion(nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(driver.TotalRequests(), before);
}

// The module is loaded but not connected, which is enough for the version check. The comparison is
// by text prefix against 1.2: "1.25" passes because its first three characters match, while "1"
// fails because it is too short.
TEST_F(PyxDriver, VersionCheck_ComparesLeadingCharactersOfRequiredVersion) {
    driver.SetLoaded(true);
    struct Case {
        const char* version;
        bool correct;
    } cases[] = {{"1.2", true}, {"1.2.0.5", true}, {"1.25", true}, {"1.1", false}, {"2.0", false}, {"1", false}};
    for (const auto& c : cases) {
        driver.Version = c.version;
        EXPECT_EQ(_KopIsPyxDriverVersionCorrect(), c.correct) << c.version;
    }
    ASSERT_EQ(KopOpenDebugLogFile("pyx.log"), KOP_SUCCESS);
    // The mask is raised after the table, so the log covers this one failing check. It is lowered
    // again before the file is closed.
    KopSetDebugPrintMask(0xFFFFFFFF);
    driver.Version = "1.1";
    EXPECT_FALSE(_KopIsPyxDriverVersionCorrect());
    KopSetDebugPrintMask(0);
    KopCloseDebugLogFile();
    EXPECT_NE(host->FileContents("pyx.log").find(
                  "_KopIsPyxDriverVersionCorrect: Version not correct - Required 1.2, Found 1.1\n"),
              std::string::npos)
        << host->FileContents("pyx.log");
}

TEST_F(PyxDriver, GetDriverVersion_CopiesAtMost31Characters) {
    driver.SetLoaded(true);
    driver.Version = std::string(40, '1');
    char version[32];
    // Filled with 'x' so that the end of the string must be written by the call. Of the 40
    // characters 31 are copied, and the terminator takes the last of the 32 bytes.
    std::memset(version, 'x', sizeof(version));
    ASSERT_EQ(KopGetDriverVersion(version), KOP_SUCCESS);
    EXPECT_EQ(std::string(version), std::string(31, '1'));
}

TEST_F(PyxDriver, MemoryRegions_EntriesZeroTwoThree_FillFirstThreeBarsAndCountThree) {
    Connect();
    // Entries not set below stay zero, with kind 0. Such gaps must be skipped and the later
    // entries moved down: driver entries 0, 2 and 3 become bars 0, 1 and 2.
    std::array<emu::EmuKopResource, 6> answer{};
    answer[0] = {KOP_BAR_KIND_MEMORY, 0x3F000000000ULL};
    answer[2] = {KOP_BAR_KIND_IO, 0xE000};
    answer[3] = {KOP_BAR_KIND_MEMORY, 0xF1000000};
    driver.RegionsAnswer = answer;
    KOP_DEVICE device{};
    // A count of 6 disagrees with the three entries the driver returns, which brings out the
    // mismatch message in the log. The call still succeeds and replaces the count with 3.
    device.BarCount = 6;
    device.Bars[3] = {KOP_BAR_KIND_MEMORY, 0xDEAD0000};
    KOP_OS_DEVICE_CONTEXT context{};
    ASSERT_EQ(KopOpenDebugLogFile("regions.log"), KOP_SUCCESS);
    KopSetDebugPrintMask(0xFFFFFFFF);
    ASSERT_EQ(_KopOsSpecRequestPciMemoryRegions(&context, Location(), &device), KOP_SUCCESS);
    KopSetDebugPrintMask(0);
    KopCloseDebugLogFile();
    std::string log = host->FileContents("regions.log");
    // The address is logged as two 32-bit halves: 0x3F000000000 has 0x3F0 in the high half and 0
    // in the low half. Empty entries are logged too, as type 0, though they do not become bars.
    EXPECT_NE(log.find("The Ioresource returned 000003f0'00000000, of type 2\n"), std::string::npos) << log;
    EXPECT_NE(log.find("The Ioresource returned 00000000'00000000, of type 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("The PCi BAR resource count and the system resource count do not match\n"), std::string::npos)
        << log;
    EXPECT_EQ(BarCountOf(device), 3u);
    EXPECT_EQ(BarOf(device, 0), Bar(KOP_BAR_KIND_MEMORY, 0x3F000000000ULL));
    EXPECT_EQ(BarOf(device, 1), Bar(KOP_BAR_KIND_IO, 0xE000));
    EXPECT_EQ(BarOf(device, 2), Bar(KOP_BAR_KIND_MEMORY, 0xF1000000));
    EXPECT_EQ(context.KernelDevice, emu::EmuKopDriver::KernelDeviceOf(uint32_t{Location().Packed}));
}

// Without a RegionsAnswer the emulated driver works from the function's own BARs, so the addresses
// expected here must follow the kMachine text. Release has to remove the claim that the request
// recorded under the packed location.
TEST_F(PyxDriver, MemoryRegions_FromTheFunctionsBars_RequestAndRelease) {
    Connect();
    KOP_DEVICE device{};
    KOP_OS_DEVICE_CONTEXT context{};
    ASSERT_EQ(_KopOsSpecRequestPciMemoryRegions(&context, Location(), &device), KOP_SUCCESS);
    ASSERT_EQ(BarCountOf(device), 3u);  // the 64-bit BAR 0 leaves entry 1 empty
    EXPECT_EQ(BarOf(device, 0), Bar(KOP_BAR_KIND_MEMORY, 0x3F000000000ULL));
    EXPECT_EQ(BarOf(device, 1), Bar(KOP_BAR_KIND_IO, 0xE000));
    EXPECT_EQ(BarOf(device, 2), Bar(KOP_BAR_KIND_MEMORY, 0xF1000000));
    EXPECT_EQ(driver.ClaimedRegions.count(uint32_t{Location().Packed}), 1u);
    EXPECT_EQ(_KopOsSpecReleasePciMemoryRegions(&context, Location()), KOP_SUCCESS);
    EXPECT_TRUE(driver.ClaimedRegions.empty());
}

TEST_F(PyxDriver, MemoryRegions_Failures) {
    Connect();
    KOP_DEVICE device{};
    KOP_OS_DEVICE_CONTEXT context{};
    EXPECT_EQ(_KopOsSpecRequestPciMemoryRegions(&context, Location(), nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(_KopOsSpecRequestPciMemoryRegions(nullptr, Location(), &device), KOP_INVALID_PARAMETER);
    driver.RegionsStatus = KOP_IOCTL_DRIVER_FAILED;
    EXPECT_EQ(_KopOsSpecGetPciMemoryRegions(&context, Location(), &device), KOP_IOCTL_DRIVER_FAILED);
    EXPECT_EQ(BarCountOf(device), 0u);  // a failing driver status copies nothing
    // Cleared so that the next failure comes from the missing kernel device alone. That case is an
    // error even though the driver itself reports success, because DMA allocation needs the
    // handle.
    driver.RegionsStatus = 0;
    driver.RegionsWithoutKernelDevice = true;
    EXPECT_EQ(_KopOsSpecGetPciMemoryRegions(&context, Location(), &device), KOP_PCI_CONFIG_NOT_AVAILABLE);
    EXPECT_EQ(context.KernelDevice, 0u);
}

// One block is seen from three sides: the device writes by physical address, the process reads
// through a mapping, and a kernel-to-user copy reads by the kernel pointer. All three must reach
// the same bytes at offset 100.
TEST_F(PyxDriver, DmaMemory_DeviceWritesPhysicalAddress_ProcessSeesItThroughMapping) {
    Connect();
    // Has to come first: the regions request is what yields the handle that DMA allocation and
    // release take.
    uint64_t kernel_device = KernelDevice();
    uint64_t physical = 0;
    void* kernel = _KopOsSpecAllocateDmaMemory(kernel_device, 8192, 4096, &physical);
    ASSERT_NE(kernel, nullptr);
    // 0x100000000 is 4 GiB, so a physical address cut to 32 bits anywhere on the way would fail
    // here.
    EXPECT_GT(physical, 0x100000000ULL);
    EXPECT_EQ(physical % 4096, 0u);

    const char message[] = "written by the device";
    ASSERT_TRUE(host->PhysWrite(physical + 100, message, sizeof(message)));
    void* mapped = nullptr;
    // Passed by pointer, so the call could change it; the check below wants it to remain 8192, and
    // the unmap passes the same length back.
    uint32_t length = 8192;
    ASSERT_EQ(_KopPyxDriverMapMemory(&mapped, physical, &length), KOP_SUCCESS);
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(length, 8192u);
    EXPECT_STREQ(static_cast<const char*>(mapped) + 100, message);

    // The size includes the terminator of the message, so the copy can be compared as a string.
    char copy[sizeof(message)] = {};
    EXPECT_EQ(_KopPyxDriverKtoUMemcpy(copy, static_cast<char*>(kernel) + 100, sizeof(copy)), copy);
    EXPECT_STREQ(copy, message);

    // Unmapped before the block is freed, so that no mapping is left pointing at released memory.
    EXPECT_EQ(_KopPyxDriverUnmapMemory(mapped, physical, length), KOP_SUCCESS);
    _KopOsSpecFreeDmaMemory(kernel_device, kernel);
    EXPECT_TRUE(driver.Blocks().empty());
    EXPECT_EQ(driver.RequestCount(KOP_PYX_MANAGEMENT_REQUEST, KOP_PYX_MGMT_FREE_DMA_MEMORY), 1);
}

TEST_F(PyxDriver, DmaMemory_UnknownKernelDevice_GivesNull) {
    Connect();
    // Starts at 5 to show that a refused allocation clears the physical address as well as
    // returning null.
    uint64_t physical = 5;
    EXPECT_EQ(_KopOsSpecAllocateDmaMemory(0, 4096, 0, &physical), nullptr);
    EXPECT_EQ(physical, 0u);
    EXPECT_TRUE(driver.Blocks().empty());
}

TEST_F(PyxDriver, KernelMemoryRequests_FillAndCopyWithinDriverBlocks) {
    Connect();
    uint64_t physical = 0;
    auto* kernel = static_cast<uint8_t*>(_KopPyxDriverAllocateMemoryNonPaged(64, 0, &physical));
    ASSERT_NE(kernel, nullptr);
    // An address inside a block translates with the same offset, so kernel + 8 must give physical
    // + 8.
    EXPECT_EQ(_KopPyxDriverGetPhysicalAddress(kernel + 8), physical + 8);
    EXPECT_EQ(_KopPyxDriverKMemset(kernel, 0xAB, 16), kernel);
    uint8_t seen[16] = {};
    // Read back by physical address, not through the pointer, which shows that the fill landed in
    // the block's real memory.
    ASSERT_TRUE(host->PhysRead(physical, seen, sizeof(seen)));
    for (uint8_t byte : seen) EXPECT_EQ(byte, 0xAB);

    const uint8_t pattern[4] = {1, 2, 3, 4};
    // The pattern goes from the process to offset 32, then inside the kernel to offset 40. Reading
    // 4 bytes at physical + 40 thus checks both copies, and neither range touches the 16 filled
    // bytes.
    EXPECT_EQ(_KopPyxDriverUtoKMemcpy(kernel + 32, pattern, 4), kernel + 32);
    EXPECT_EQ(_KopPyxDriverKtoKMemcpy(kernel + 40, kernel + 32, 4), kernel + 40);
    ASSERT_TRUE(host->PhysRead(physical + 40, seen, 4));
    EXPECT_EQ(std::memcmp(seen, pattern, 4), 0);

    // The destination is on the test's stack, so the driver refuses it and the copy returns null.
    // This differs from the unconnected case, where the copy returns the destination.
    uint8_t outside[8] = {};
    EXPECT_EQ(_KopPyxDriverKtoKMemcpy(outside, kernel, 8), nullptr);  // not driver memory
    _KopPyxDriverFreeMemoryNonPaged(kernel);
    EXPECT_TRUE(driver.Blocks().empty());
}

TEST_F(PyxDriver, RegisterRequests_ReachTheDeviceWindowThroughTheMapping) {
    std::vector<std::pair<uint64_t, uint32_t>> writes;
    // Reads answer 0xA5000000 with the offset in the low bits, so the value shows which register
    // was reached. Writes are recorded with their offset in the window.
    host->AddDeviceRegion(
        0xF4000000, 0x1000, [](uint64_t offset, int) { return 0xA5000000u | static_cast<uint32_t>(offset); },
        [&](uint64_t offset, int, uint32_t value) {
            writes.push_back({offset, value});
        });
    Connect();
    void* window = nullptr;
    uint32_t length = 0x1000;
    ASSERT_EQ(_KopPyxDriverMapMemory(&window, 0xF4000000, &length), KOP_SUCCESS);
    // Register requests take the mapped virtual address, not the physical one; the offset the
    // device sees is counted from the start of the window.
    uint64_t base = Bits(window);
    EXPECT_EQ(_KopPyxDriverReadRegister32(base + 0x10), 0xA5000010u);
    // At offset 0x20 the device answers 0xA5000020, and a 16-bit read keeps the low half, 0x0020.
    EXPECT_EQ(_KopPyxDriverReadRegister16(base + 0x20), 0x0020u);
    EXPECT_TRUE(_KopPyxDriverWriteRegister32(base + 0x30, 0x12345678));
    EXPECT_TRUE(_KopPyxDriverWriteRegister8(base + 0x34, 0x9A));
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], (std::pair<uint64_t, uint32_t>{0x30, 0x12345678}));
    // The 8-bit write must arrive as 0x9A alone, with no bits from the neighbouring bytes.
    EXPECT_EQ(writes[1], (std::pair<uint64_t, uint32_t>{0x34, 0x9A}));
    EXPECT_EQ(_KopPyxDriverUnmapMemory(window, 0xF4000000, length), KOP_SUCCESS);
}

// The interrupt context has to live in memory the driver allocated, so it comes from the non-paged
// allocator and not from the stack. The driver then sets its flag directly, and the process sees
// the change through the same pointer.
TEST_F(PyxDriver, DeviceContextRequests_RecordContextAndDriverSetsInterruptFlag) {
    Connect();
    uint64_t physical = 0;
    auto* context = static_cast<KOP_KERNEL_MODE_CONTEXT*>(
        _KopPyxDriverAllocateMemoryNonPaged(sizeof(KOP_KERNEL_MODE_CONTEXT), 0, &physical));
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(_KopPyxDriverDeviceContextRequest(KOP_PYX_CONTEXT_INITIALIZE_INTERRUPTS, context), KOP_SUCCESS);
    EXPECT_EQ(int{context->InterruptSeen}, 0);
    // Returns how many contexts were signalled: 1 while this one is registered, 0 after it is
    // uninitialised.
    EXPECT_EQ(driver.SignalInterrupts(), 1);
    EXPECT_EQ(int{context->InterruptSeen}, 1);
    EXPECT_EQ(_KopPyxDriverDeviceContextRequest(KOP_PYX_CONTEXT_UNINITIALIZE_INTERRUPTS, context), KOP_SUCCESS);
    EXPECT_EQ(driver.SignalInterrupts(), 0);
    // A context outside the driver's memory is refused; the sent status stays.
    KOP_KERNEL_MODE_CONTEXT own{};
    EXPECT_EQ(_KopPyxDriverDeviceContextRequest(KOP_PYX_CONTEXT_INITIALIZE_INTERRUPTS, &own), 1u);
}

// InUseMark holds the last value asked for, not the driver's state. It is set when there is no
// connection and when the driver refuses, so whether a device is really in use must be asked with
// _KopOsSpecIsDeviceInUse.
TEST_F(PyxDriver, DeviceInUse_MarkRecordedInContextEvenWhenRefused) {
    KOP_ADAPTER_STRUCTURE adapter{};
    KOP_OS_DEVICE_CONTEXT context{};
    adapter.OsDeviceContext = &context;
    EXPECT_FALSE(_KopOsSpecSetDeviceInUse(&adapter, Location(), 1));  // not connected
    EXPECT_EQ(context.InUseMark, 1);

    Connect();
    EXPECT_FALSE(_KopOsSpecIsDeviceInUse(Location()));
    EXPECT_TRUE(_KopOsSpecSetDeviceInUse(&adapter, Location(), 1));
    EXPECT_TRUE(_KopOsSpecIsDeviceInUse(Location()));
    EXPECT_TRUE(_KopOsSpecSetDeviceInUse(&adapter, Location(), 0));
    EXPECT_EQ(context.InUseMark, 0);
    EXPECT_FALSE(_KopOsSpecIsDeviceInUse(Location()));

    // The mark was brought back to 0 just before, so the 1 found below can come from the refused
    // call alone.
    driver.RefuseInUseMark = true;
    EXPECT_FALSE(_KopOsSpecSetDeviceInUse(&adapter, Location(), 1));
    EXPECT_EQ(context.InUseMark, 1);
    EXPECT_FALSE(_KopOsSpecIsDeviceInUse(Location()));
}

TEST_F(PyxDriver, DeviceRequests_ConfigurationSpaceAndDeviceList) {
    Connect();
    // Goes in as the room in the list, 4 entries, and comes out as the number of functions found,
    // 1.
    uint16_t count = 4;
    KOP_DEVICE_LOCATION list[4] = {};
    ASSERT_EQ(_KopPyxDriverGetDeviceList(list, &count), KOP_SUCCESS);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(uint32_t{list[0].Packed}, uint32_t{Location().Packed});
    EXPECT_EQ(_KopPyxDriverDeviceQuery(), 1);

    uint32_t identity = 0;
    ASSERT_EQ(_KopPyxDriverReadConfig32(Location(), 0, &identity), KOP_SUCCESS);
    // The first dword of configuration space has the vendor in the low half and the device in the
    // high half: 0x7A00 and 0x0001 give 0x00017A00. The bytes are little-endian, so the space read
    // below starts with 0x00, 0x7A.
    EXPECT_EQ(identity, 0x00017A00u);
    uint8_t space[256] = {};
    ASSERT_EQ(_KopPyxDriverReadConfigSpace(Location(), 0, space), KOP_SUCCESS);
    EXPECT_EQ(space[0], 0x00);
    EXPECT_EQ(space[1], 0x7A);
    // Interrupt line (byte 0x3C) through the masked write: only byte 0 of the dword.
    ASSERT_EQ(_KopPyxDriverWriteConfig32Masked(Location(), 0x3C, 0x1, 0xFFFFFF42), KOP_SUCCESS);
    // Byte 0 must now be 0x42 and byte 1 still 0x01, which together read as 0x0142. The FF bytes
    // of the value sent must not show up.
    uint32_t dword15 = 0;
    ASSERT_EQ(_KopPyxDriverReadConfig32(Location(), 0x3C, &dword15), KOP_SUCCESS);
    EXPECT_EQ(dword15 & 0xFFFF, 0x0142u);  // interrupt pin INTA stays

    KOP_DEVICE_LOCATION absent = Location();
    // The machine text has no function at this location, so the request must fail here and succeed
    // for the real one.
    absent.Packed = KopMakePackedLocation(0, 9, 0, 0);
    EXPECT_EQ(_KopPyxDriverDeviceRequest7(absent), KOP_IOCTL_DRIVER_FAILED);
    EXPECT_EQ(_KopPyxDriverDeviceRequest7(Location()), KOP_SUCCESS);
}

TEST_F(PyxDriver, DriverLogs_SwitchedByRequest54AndMessagesShown) {
    Connect();
    EXPECT_EQ(_KopEnablePyxDriverLogs(), KOP_SUCCESS);
    EXPECT_TRUE(driver.Logging);
    EXPECT_EQ(_KopDisablePyxDriverLogs(), KOP_SUCCESS);
    EXPECT_FALSE(driver.Logging);
    // Makes the emulated driver fail this request while connected. The status then differs from
    // the one the unconnected table expects, so a caller can tell the two cases apart.
    driver.FailingRequests.insert({KOP_PYX_KERNEL_REQUEST, KOP_PYX_KERNEL_SET_LOGGING});
    EXPECT_EQ(_KopEnablePyxDriverLogs(), KOP_CONNECTION_DRIVER_FAILED);

    EXPECT_EQ(_KopPyxDriverWriteLog("adapter opened"), KOP_SUCCESS);
    // The whole file is compared: the driver adds its prefix and a newline, and switching the logs
    // on and off has written nothing.
    EXPECT_EQ(host->FileContents("/var/log/messages"), "jaqfreebsd: adapter opened\n");
    EXPECT_EQ(KopShowPyxDriverMessages(), KOP_SUCCESS);
    EXPECT_EQ(host->CommandsRun.back(), "tail -f /var/log/messages | grep jaq");
}

// The counts of 1 and 1 belong to the reload itself, as SetLoaded adds to neither.
TEST_F(PyxDriver, Reload_UnloadsAndLoadsAgain) {
    driver.SetLoaded(true);
    EXPECT_EQ(_KopReloadPyxDriver(), KOP_SUCCESS);
    EXPECT_EQ(driver.Unloads, 1);
    EXPECT_EQ(driver.Loads, 1);
    EXPECT_TRUE(driver.Loaded());
}

// Unloading a module that is not loaded is an error by itself, but the reload goes on to the load
// and reports its success.
TEST_F(PyxDriver, Reload_NotLoaded_LoadsAnyway) {
    EXPECT_EQ(_KopReloadPyxDriver(), KOP_SUCCESS);
    EXPECT_TRUE(driver.Loaded());
    EXPECT_EQ(driver.Loads, 1);
}

// The refused unload does not stop the reload. The load then fails because the module is still
// there, so the caller gets the load's status and not the one for a driver in use.
TEST_F(PyxDriver, Reload_HeldByAnotherProcess_LoadOverLoadedModuleFails) {
    Connect();
    driver.OtherProcessReferences = 1;
    EXPECT_EQ(_KopReloadPyxDriver(), KOP_PYX_DRIVER_CANNOT_LOADED);
    EXPECT_TRUE(driver.Loaded());
    EXPECT_EQ(driver.Unloads, 0);
}

TEST_F(PyxDriver, Reload_NotInstalled_Gives8020) {
    driver.SetInstalled(false);
    EXPECT_EQ(_KopReloadPyxDriver(), KOP_PYX_DRIVER_NOT_INSTALLED);
    EXPECT_FALSE(driver.Loaded());
}

// Each failure on a fresh host: its status, and nothing left connected or open.
TEST(PyxDriverFailures, EachFailureGivesItsStatusAndLeavesNothingOpen) {
    // The arrange step sets up the fault on the driver or the host, then call runs one library
    // function. Functions with no parameters are given directly; those with an out buffer are
    // wrapped in a lambda.
    struct Case {
        const char* name;
        std::function<void(emu::EmuKopDriver&, emu::EmuHost&)> arrange;
        std::function<uint32_t()> call;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"connect, not loaded", [](auto&, auto&) {}, _KopConnectToPyxDriver, KOP_PYX_DRIVER_NOT_LOADED},
        {"version, not loaded", [](auto&, auto&) {},
         [] {
             char version[32];
             return KopGetDriverVersion(version);
         },
         KOP_PYX_DRIVER_NOT_LOADED},
        {"raise count, not loaded", [](auto&, auto&) {}, _KopIncrementPyxDriverReferenceCounter,
         KOP_PYX_DRIVER_NOT_LOADED},
        {"load, not installed", [](auto& d, auto&) { d.SetInstalled(false); }, _KopLoadPyxDriver,
         KOP_PYX_DRIVER_NOT_INSTALLED},
        {"load fails", [](auto& d, auto&) { d.LoadFails = true; }, _KopLoadPyxDriver, KOP_PYX_DRIVER_CANNOT_LOADED},
        {"unload fails",
         [](auto& d, auto&) {
             d.SetLoaded(true);
             d.UnloadFails = true;
         },
         _KopUnloadPyxDriver, KOP_PYX_DRIVER_CANNOT_UNLOADED},
        {"unload, count unreadable",
         [](auto& d, auto&) {
             // Without a readable count the unload cannot tell whether another process holds the
             // module, so it gives up.
             d.SetLoaded(true);
             d.FailingRequests.insert({KOP_PYX_MANAGEMENT_REQUEST, KOP_PYX_MGMT_GET_REFERENCE_COUNT});
         },
         _KopUnloadPyxDriver, KOP_CONNECTION_DRIVER_FAILED},
        {"unload, not loaded", [](auto&, auto&) {}, _KopUnloadPyxDriver, KOP_CONNECTION_DRIVER_FAILED},
        {"connect, node cannot be opened",
         [](auto& d, auto& h) {
             d.SetLoaded(true);
             // A node that cannot be opened is reported differently by the two callers: connecting
             // gives access denied, while the version query further down gives the general
             // connection failure.
             h.Node("/dev/kop").FailOpen = emu::EmuFaultAlways();
         },
         _KopConnectToPyxDriver, KOP_ACCESS_DENIED},
        {"connect, count cannot be raised",
         [](auto& d, auto&) {
             // The node opens here and the raise of the count fails afterwards. The connection
             // must therefore be closed again, which the OpenCount check in the loop below
             // confirms.
             d.SetLoaded(true);
             d.FailingRequests.insert({KOP_PYX_MANAGEMENT_REQUEST, KOP_PYX_MGMT_INCREMENT_REFERENCE_COUNT});
         },
         _KopConnectToPyxDriver, KOP_CONNECTION_DRIVER_FAILED},
        {"lower count fails", [](auto& d, auto&) { d.SetLoaded(true); },  // nothing to lower
         _KopDecrementPyxDriverReferenceCounter, KOP_CONNECTION_DRIVER_FAILED},
        {"version request fails",
         [](auto& d, auto&) {
             d.SetLoaded(true);
             d.FailingRequests.insert({KOP_PYX_MANAGEMENT_REQUEST, KOP_PYX_MGMT_GET_VERSION});
         },
         [] {
             char version[32];
             return KopGetDriverVersion(version);
         },
         KOP_CONNECTION_DRIVER_FAILED},
        {"version empty",
         [](auto& d, auto&) {
             // The request itself succeeds here; the empty text alone turns the result into a
             // failure.
             d.SetLoaded(true);
             d.Version = "";
         },
         [] {
             char version[32];
             return KopGetDriverVersion(version);
         },
         KOP_CONNECTION_DRIVER_FAILED},
        {"version, node cannot be opened",
         [](auto& d, auto& h) {
             d.SetLoaded(true);
             h.Node("/dev/kop").FailOpen = emu::EmuFaultAlways();
         },
         [] {
             char version[32];
             return KopGetDriverVersion(version);
         },
         KOP_CONNECTION_DRIVER_FAILED},
    };
    for (const auto& c : cases) {
        // A new host for every row keeps faults, references and open nodes from reaching the next
        // one. The descriptor is global and not part of the host, so it is reset by hand before
        // and after the call.
        TestHost fresh(kMachine);
        auto& d = fresh->Component<emu::EmuKopDriver>();
        Global_OsVariables.PyxDriverDescriptor = 0;
        c.arrange(d, *fresh);
        EXPECT_EQ(c.call(), c.expected) << c.name;
        EXPECT_FALSE(KopIsPyxDriverConnected()) << c.name;
        EXPECT_EQ(fresh->Node("/dev/kop").OpenCount, 0) << c.name;
        Global_OsVariables.PyxDriverDescriptor = 0;
    }
}

// Goes through the failures in the order the call meets them: no module, a node that does not
// open, a request that fails. Each fault is removed before the next step, so that -1 has one cause
// at a time.
TEST_F(PyxDriver, GetReferenceCounter_FailuresGiveMinusOne) {
    EXPECT_EQ(_KopGetPyxDriverReferenceCounter(), -1);  // not loaded
    driver.SetLoaded(true);
    host->Node("/dev/kop").FailOpen = emu::EmuFaultAlways();
    EXPECT_EQ(_KopGetPyxDriverReferenceCounter(), -1);
    host->Node("/dev/kop").FailOpen = emu::EmuFaultOff();
    driver.FailingRequests.insert({KOP_PYX_MANAGEMENT_REQUEST, KOP_PYX_MGMT_GET_REFERENCE_COUNT});
    EXPECT_EQ(_KopGetPyxDriverReferenceCounter(), -1);
    driver.FailingRequests.clear();
    // Nothing is connected here, so the count of 2 is made up of the other processes' references;
    // asking for the count does not add one.
    driver.OtherProcessReferences = 2;
    EXPECT_EQ(_KopGetPyxDriverReferenceCounter(), 2);
}

}  // namespace

}  // namespace koppyx_test

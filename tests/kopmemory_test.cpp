// Mappings of physical ranges, register and port access, and device-visible memory on the
// emulated host.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emukopdriver.h"
#include "freebsd/library/freebsdlibrary_i.h"
#include "kop.h"
#include "support/testhost.h"

namespace kopmemory_test {

namespace {

// One recorded access. The defaulted comparison lets a test compare whole vectors, so the number
// of accesses, their order, width and value must all match. Read records carry 0 as the value, and
// the port test puts the port number in the offset.
struct Access {
    uint64_t Offset;
    int Width;
    uint32_t Value;
    bool operator==(const Access&) const = default;
};

// Shared fixture: an emulated host plus a zeroed global record. Since the tables start out empty,
// the first mapping or block of a test lands in entry 0, which is why the tests look there
// directly.
class Memory : public ::testing::Test {
protected:
    // The text describes the machine for the host; derived fixtures pass their own, and the empty
    // default serves the tests that need no driver.
    explicit Memory(const std::string& machine = "") : host(machine) {}

    void SetUp() override {
        // Zeroing has to come before the two opens, because the descriptors are stored in the same
        // record and would be wiped by a later memset.
        std::memset(&Global_OsVariables, 0, sizeof(Global_OsVariables));
        Global_OsVariables.IoDescriptor = host->Open("/dev/io", KOP_HOST_O_RDWR);
        Global_OsVariables.MemDescriptor = host->Open("/dev/mem", KOP_HOST_O_RDWR);
        Global_ReadMacRegisterLastError = 0;
        KopSetDebugPrintMask(0);
    }
    void TearDown() override {
        // GoogleTest runs this even when a fatal assertion has left the test body early, so a log
        // or print mask still switched on there does not leak into the next test.
        KopCloseDebugLogFile();
        KopSetDebugPrintMask(0);
        std::memset(&Global_OsVariables, 0, sizeof(Global_OsVariables));
    }

    // A device window whose reads answer 0xA5000000 | offset and whose accesses are recorded.
    void AddDevice(uint64_t base, uint64_t size) {
        // The callbacks append to the fixture's vectors and receive an offset within the window,
        // not a physical address. Two windows in one test would therefore mix their records
        // without telling them apart.
        host->AddDeviceRegion(
            base, size,
            [this](uint64_t offset, int width) {
                Reads.push_back({offset, width, 0});
                // The high byte marks an answer as coming from the device, and the low bits tell
                // which offset was asked: offset 0x44 gives 0xA5000044. Narrower reads keep the
                // low bits, so a 16-bit read at 0x22 yields 0x0022.
                return 0xA5000000u | static_cast<uint32_t>(offset);
            },
            [this](uint64_t offset, int width, uint32_t value) {
                Writes.push_back({offset, width, value});
            });
    }

    TestHost host;
    std::vector<Access> Reads, Writes;
};

// The asked address 0x200010 lies 0x10 past the 4096-byte boundary 0x200000. The mapping starts at
// that boundary and grows by the same amount, 0x20 + 0x10 = 0x30, while the caller gets the
// mapping base plus 0x10.
TEST_F(Memory, Mmap_OffsetPastPageBoundary_MapsFromBoundaryAndReturnsBasePlusOffset) {
    AddDevice(0x200000, 0x30);  // exactly boundary + 0x30: a larger or shifted mapping is refused
    void* address = nullptr;
    ASSERT_EQ(KopMmapAddress(&address, 0x200010, 0x20), KOP_SUCCESS);

    // A reference into the table rather than a copy, so the check after the unmap sees the entry
    // as it is then.
    const KOP_MEMORY_MAPPING& entry = Global_OsVariables.Mappings[0];
    EXPECT_EQ(entry.InUse, 1u);
    EXPECT_EQ(entry.PhysicalPage, 0x200000u);
    EXPECT_EQ(entry.Length, 0x30u);
    EXPECT_EQ(entry.PageSize, 4096u);
    EXPECT_EQ(entry.Address, entry.MappingBase + 0x10);
    EXPECT_EQ(reinterpret_cast<uint64_t>(address), entry.Address);

    EXPECT_EQ(KopReadRegister32(address), 0xA5000010u);  // lands on the asked physical address
    EXPECT_EQ(KopGetPhysicalMemoryAddress(address), 0x200010u);

    // Unmapping looks for the address handed to the caller. The mapping base differs from it by
    // 0x10 here, so it is refused and the mapping stays. Physical address and length are passed as
    // 0: with mapping enabled the address alone finds the entry.
    EXPECT_EQ(KopUnmapAddress(reinterpret_cast<void*>(entry.MappingBase), 0, 0), KOP_INVALID_PARAMETER);
    EXPECT_EQ(host->MappingCount(), 1);
    EXPECT_EQ(KopUnmapAddress(address, 0, 0), KOP_SUCCESS);
    EXPECT_EQ(host->MappingCount(), 0);
    EXPECT_EQ(entry.InUse, 0u);
    // A second unmap of the same address finds no entry in use and is refused.
    EXPECT_EQ(KopUnmapAddress(address, 0, 0), KOP_INVALID_PARAMETER);
}

// A null output pointer and a physical address of 0 are both turned down before the host is asked
// for a mapping.
TEST_F(Memory, Mmap_BadArgumentsGiveOneWithoutMapping) {
    void* address = nullptr;
    EXPECT_EQ(KopMmapAddress(nullptr, 0x1000, 4), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopMmapAddress(&address, 0, 4), KOP_INVALID_PARAMETER);
    EXPECT_EQ(host->MappingCount(), 0);
}

TEST_F(Memory, Mmap_RefusedBySystem_GivesMappingFailedAndNullAddress) {
    host->RefusedMappings.insert(0x3000);
    // Starts out non-null so that the null check below proves the failed call wrote to it.
    void* address = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(KopMmapAddress(&address, 0x3000, 0x10), KOP_MEMORY_MAPPING_FAILED);
    EXPECT_EQ(address, nullptr);
    // A refused mapping must not use up a table entry.
    EXPECT_EQ(Global_OsVariables.Mappings[0].InUse, 0u);
}

TEST_F(Memory, Mmap_FullTable_GivesNotMappedWithoutSystemRequest) {
    // Marks entries as used by their flag alone, with no host mappings behind them. That is why
    // the mapping count ends at 1 and not at the table size.
    for (int i = 0; i < KOP_MEMORY_TABLE_SIZE - 1; ++i) Global_OsVariables.Mappings[i].InUse = 1;
    void* last = nullptr;
    ASSERT_EQ(KopMmapAddress(&last, 0x1000, 0x10), KOP_SUCCESS);  // the 50,000th takes the last entry
    EXPECT_EQ(Global_OsVariables.Mappings[KOP_MEMORY_TABLE_SIZE - 1].InUse, 1u);
    void* extra = nullptr;
    // The count staying at 1 shows that the search for a free entry comes before the request to
    // the host; the other order would leave a mapping that no entry records.
    EXPECT_EQ(KopMmapAddress(&extra, 0x2000, 0x10), KOP_MEMORY_MAP_ADDRESS_NOT_MAPPED);
    EXPECT_EQ(host->MappingCount(), 1);
}

// The first clear of a run skips tables nothing has written; an entry taken before it must still go.
TEST_F(Memory, ClearGlobalState_FirstClearAfterAMapping_EmptiesTheTable) {
    Global_OsTablesAtStart = true;  // SetUp zeroed the record: the state at program start
    void* address = nullptr;
    ASSERT_EQ(KopMmapAddress(&address, 0x1000, 0x10), KOP_SUCCESS);
    ASSERT_EQ(Global_OsVariables.Mappings[0].InUse, 1u);
    _KopOsSpecClearGlobalState();
    EXPECT_EQ(Global_OsVariables.Mappings[0].InUse, 0u);
    EXPECT_EQ(Global_OsVariables.Mappings[0].Address, 0u);
    // The descriptors go along with the tables, so ports and mappings need them opened again after
    // a clear.
    EXPECT_EQ(Global_OsVariables.IoDescriptor, 0);
}

// Later clears empty the tables whoever wrote them.
TEST_F(Memory, ClearGlobalState_LaterClear_EmptiesEntriesWrittenDirectly) {
    Global_OsTablesAtStart = true;
    // This call uses up the first-clear case, so the next one must empty the tables even though
    // the writes below bypass the allocation functions.
    _KopOsSpecClearGlobalState();
    Global_OsVariables.DmaBlocks[7].InUse = 1;
    // The last entry of its table, with a field set while the in-use flag stays 0. A clear that
    // stopped early or skipped entries not in use would leave this value behind.
    Global_OsVariables.NonPagedBlocks[KOP_MEMORY_TABLE_SIZE - 1].KernelAddress = 0x1234;
    _KopOsSpecClearGlobalState();
    EXPECT_EQ(Global_OsVariables.DmaBlocks[7].InUse, 0u);
    EXPECT_EQ(Global_OsVariables.NonPagedBlocks[KOP_MEMORY_TABLE_SIZE - 1].KernelAddress, 0u);
}

TEST_F(Memory, PhysicalAddress_OnlyLiveMappingsAnswer) {
    void* first = nullptr;
    void* second = nullptr;
    // The second mapping takes entry 1, so once the first is freed the lookup has to pass over the
    // unused entry 0 to reach it.
    ASSERT_EQ(KopMmapAddress(&first, 0x4000, 0x10), KOP_SUCCESS);
    ASSERT_EQ(KopMmapAddress(&second, 0x5000, 0x10), KOP_SUCCESS);
    EXPECT_EQ(KopGetPhysicalMemoryAddress(first), 0x4000u);
    ASSERT_EQ(KopUnmapAddress(first, 0, 0), KOP_SUCCESS);
    // The freed entry still holds the old address; it must not answer for it.
    EXPECT_EQ(KopGetPhysicalMemoryAddress(first), 0u);
    EXPECT_EQ(KopGetPhysicalMemoryAddress(second), 0x5000u);
    EXPECT_EQ(KopGetPhysicalMemoryAddress(nullptr), 0u);
}

// The offsets differ between the calls, so a wrong width or a shifted address shows up in the
// recorded lists. One call must give exactly one device access: a 32-bit read split into two
// 16-bit ones would fail the comparison.
TEST_F(Memory, Registers_ThroughMapping_ReachDeviceAtEachWidth) {
    AddDevice(0x300000, 0x1000);
    void* window = nullptr;
    ASSERT_EQ(KopMmapAddress(&window, 0x300000, 0x1000), KOP_SUCCESS);
    // A byte pointer makes the added offsets count in bytes; volatile matches how device registers
    // are accessed.
    auto* base = static_cast<volatile uint8_t*>(window);

    EXPECT_EQ(KopReadRegister8(base + 0x11), 0x11u);
    EXPECT_EQ(KopReadRegister16(base + 0x22), 0x0022u);
    EXPECT_EQ(KopReadRegister32(base + 0x44), 0xA5000044u);
    EXPECT_EQ(Reads, (std::vector<Access>{{0x11, 1, 0}, {0x22, 2, 0}, {0x44, 4, 0}}));

    EXPECT_TRUE(KopWriteRegister8(base + 0x10, 0x5A));
    EXPECT_TRUE(KopWriteRegister16(base + 0x20, 0x1234));
    EXPECT_TRUE(KopWriteRegister32(base + 0x40, 0xDEADBEEF));
    EXPECT_EQ(Writes, (std::vector<Access>{{0x10, 1, 0x5A}, {0x20, 2, 0x1234}, {0x40, 4, 0xDEADBEEF}}));
}

// The last error is sticky: a good read does not reset it. A caller that wants to judge a single
// read has to clear it beforehand.
TEST_F(Memory, Registers_SuccessfulReadLeavesLastErrorAlone) {
    AddDevice(0x300000, 0x1000);
    void* window = nullptr;
    ASSERT_EQ(KopMmapAddress(&window, 0x300000, 0x1000), KOP_SUCCESS);
    Global_ReadMacRegisterLastError = 0x1234;
    KopReadRegister32(window);
    EXPECT_EQ(Global_ReadMacRegisterLastError, 0x1234u);
}

// A read has no separate status, so 0 may be a real register value or a failure; the last error
// tells the two apart. Writes report failure through their return value.
TEST_F(Memory, Registers_NullAddress_ReadsZeroAndRefusesWrites) {
    EXPECT_EQ(KopReadRegister8(nullptr), 0u);
    EXPECT_EQ(KopReadRegister16(nullptr), 0u);
    EXPECT_EQ(KopReadRegister32(nullptr), 0u);
    EXPECT_EQ(Global_ReadMacRegisterLastError, KOP_INVALID_PARAMETER);
    EXPECT_FALSE(KopWriteRegister8(nullptr, 1));
    EXPECT_FALSE(KopWriteRegister16(nullptr, 1));
    EXPECT_FALSE(KopWriteRegister32(nullptr, 1));
}

TEST_F(Memory, MappingDisabledWithoutDriver_RegisterAccessLogsAndFails) {
    AddDevice(0x300000, 0x1000);
    void* window = nullptr;
    // Mapped while mapping is still enabled, so the window is a valid address and the refusals
    // below come from the mode, not from a bad pointer.
    ASSERT_EQ(KopMmapAddress(&window, 0x300000, 0x1000), KOP_SUCCESS);
    ASSERT_EQ(KopOpenDebugLogFile("memory.log"), KOP_SUCCESS);
    KopSetDebugPrintMask(0xFFFFFFFF);
    KopDisableUserSpaceMapping();
    EXPECT_FALSE(KopIsUserSpaceMappingAvailable());

    EXPECT_FALSE(KopWriteRegister32(window, 7));
    EXPECT_EQ(KopReadRegister16(window), 0u);
    EXPECT_EQ(Global_ReadMacRegisterLastError, KOP_PYX_DRIVER_NOT_CONNECTED);
    // With mapping disabled the access must not fall back to the existing window, even though it
    // is still mapped; the empty lists prove the device saw nothing.
    EXPECT_TRUE(Writes.empty());
    EXPECT_TRUE(Reads.empty());

    KopCloseDebugLogFile();
    std::string log = host->FileContents("memory.log");
    EXPECT_NE(log.find("KopWriteRegister32: Mapping User Space is disabled, but PYX driver was not connected\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("KopReadRegister16: Mapping User Space is disabled, but PYX driver was not connected\n"),
              std::string::npos);

    KopEnableUserSpaceMapping();
    EXPECT_TRUE(KopIsUserSpaceMappingAvailable());
}

// With mapping disabled and no driver connected there is no route left to kernel or device memory.
// Status functions return an error and pointer functions null. The codes differ: mapping reports
// the driver as not connected, unmapping as not loaded.
TEST_F(Memory, MappingDisabledWithoutDriver_EveryPathRefuses) {
    KopDisableUserSpaceMapping();
    void* address = nullptr;
    char buffer[8] = {};
    const char source[8] = "abcdefg";
    EXPECT_EQ(KopMmapAddress(&address, 0x1000, 0x10), KOP_PYX_DRIVER_NOT_CONNECTED);
    EXPECT_EQ(KopUnmapAddress(buffer, 0x1000, 0x10), KOP_PYX_DRIVER_NOT_LOADED);
    EXPECT_EQ(KopGetPhysicalMemoryAddress(buffer), 0u);
    EXPECT_EQ(KopKMemset(buffer, 0xFF, sizeof(buffer)), nullptr);
    EXPECT_EQ(KopKtoUMemcpy(buffer, source, sizeof(buffer)), nullptr);
    EXPECT_EQ(KopKtoKMemcpy(buffer, source, sizeof(buffer)), nullptr);
    EXPECT_EQ(KopUtoKMemcpy(buffer, source, sizeof(buffer)), nullptr);
    // The first byte would be 0xFF after a memset or 'a' after a copy, so 0 shows that the refused
    // calls wrote nothing there.
    EXPECT_EQ(buffer[0], 0);
    uint64_t physical = 5;
    EXPECT_EQ(_KopAllocateMemoryNonPaged(0x100, 0, &physical, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(_KopAllocateMemoryNonPagedPci(1, 0x100, 0, &physical, __FILE__, __LINE__), nullptr);
    // The out value keeps its starting 5: a refusal for lack of a driver leaves it alone.
    EXPECT_EQ(physical, 5u);
    EXPECT_EQ(host->MappingCount(), 0);
}

// With mapping enabled, the memset and the kernel-to-user copy work on process memory directly and
// return the destination. No driver is needed for them.
TEST_F(Memory, KernelMemory_MappingEnabled_UsesProcessCopy) {
    char buffer[8] = {};
    const char source[8] = "abcdefg";
    // Fills 4 of the 8 bytes; the remaining zeros end the string that the next check reads.
    EXPECT_EQ(KopKMemset(buffer, 'x', 4), buffer);
    EXPECT_EQ(std::string(buffer), "xxxx");
    EXPECT_EQ(KopKtoUMemcpy(buffer, source, sizeof(buffer)), buffer);
    EXPECT_EQ(std::string(buffer), "abcdefg");
    // The user-to-kernel copy always needs the kernel support driver.
    EXPECT_EQ(KopUtoKMemcpy(buffer, "1234567", sizeof(buffer)), nullptr);
    EXPECT_EQ(std::string(buffer), "abcdefg");
}

// Walks through the needs of a DMA allocation one at a time: no adapter record, a record without a
// device context, then a context with a kernel device but no driver connection. Each gives null,
// and no table entry is taken.
TEST_F(Memory, DeviceDma_WithoutDriverOrDeviceContextGivesNull) {
    uint64_t physical = 0;
    EXPECT_EQ(_KopAllocateDeviceDmaMemoryOs(nullptr, 0x1000, 0x1000, &physical), nullptr);
    KOP_ADAPTER_STRUCTURE record{};
    EXPECT_EQ(_KopAllocateDeviceDmaMemoryOs(&record, 0x1000, 0x1000, &physical), nullptr);
    KOP_OS_DEVICE_CONTEXT context{};
    context.KernelDevice = 0x1234;
    record.OsDeviceContext = &context;
    EXPECT_EQ(_KopAllocateDeviceDmaMemoryOs(&record, 0x1000, 0x1000, &physical), nullptr);  // no driver
    EXPECT_EQ(Global_OsVariables.DmaBlocks[0].InUse, 0u);
}

TEST_F(Memory, Ports_ThroughDevIo_ReachPortRangeAtEachWidth) {
    std::vector<Access> reads, writes;
    emu::EmuPortRange range;
    range.Base = 0xCF8;
    range.Count = 8;
    // Port callbacks get the absolute port number, not an offset into the range as device windows
    // do, hence 0xCF8 and not 0 in the expected list.
    range.Read = [&](uint32_t port, int width) {
        reads.push_back({port, width, 0});
        return 0x87654321u;
    };
    range.Write = [&](uint32_t port, int width, uint32_t value) { writes.push_back({port, width, value}); };
    host->AddPortRange(range);
    EXPECT_TRUE(KopIsPortIoAvailable());

    // The range answers 0x87654321 whatever the port, so the results depend on width alone: the
    // low 8 bits are 0x21, the low 16 bits 0x4321.
    EXPECT_EQ(KopReadPort8(0xCF8), 0x21u);
    EXPECT_EQ(KopReadPort16(0xCFA), 0x4321u);
    EXPECT_EQ(KopReadPort32(0xCFC), 0x87654321u);
    EXPECT_EQ(reads, (std::vector<Access>{{0xCF8, 1, 0}, {0xCFA, 2, 0}, {0xCFC, 4, 0}}));
    EXPECT_TRUE(KopWritePort8(0xCF8, 0x12));
    EXPECT_TRUE(KopWritePort16(0xCFA, 0x3456));
    EXPECT_TRUE(KopWritePort32(0xCFC, 0x80000000));
    EXPECT_EQ(writes, (std::vector<Access>{{0xCF8, 1, 0x12}, {0xCFA, 2, 0x3456}, {0xCFC, 4, 0x80000000}}));

    // Mapping mode does not matter to ports.
    KopDisableUserSpaceMapping();
    EXPECT_EQ(KopReadPort32(0xCFC), 0x87654321u);
}

// A failed port read gives 0, which a device could also answer, so the return value alone does not
// show a failure. A failed write returns false.
TEST_F(Memory, Ports_FailedRequest_ReadsZeroAndWritesFalse) {
    // No device answers at this port: the request fails.
    EXPECT_EQ(KopReadPort8(0x80), 0u);
    EXPECT_EQ(KopReadPort16(0x80), 0u);
    EXPECT_EQ(KopReadPort32(0x80), 0u);
    EXPECT_FALSE(KopWritePort8(0x80, 1));
    EXPECT_FALSE(KopWritePort16(0x80, 1));
    EXPECT_FALSE(KopWritePort32(0x80, 1));
}

TEST_F(Memory, IoPortRangeIsNeverReserved) {
    EXPECT_FALSE(KopIsIoPortRangeReserved(0, 0xFFFF));
    EXPECT_FALSE(KopIsIoPortRangeReserved(0xCF8, 8));
}

TEST_F(Memory, AllocateMemory_IsZeroFilled) {
    auto* block = static_cast<uint8_t*>(KOP_ALLOCATE(64));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], 0) << i;
    KOP_FREE(block);
    // Freeing null must be accepted; the check is simply that the call returns.
    KOP_FREE(nullptr);
}

// ---- the kernel-support-driver path ----

// A machine with the kernel support driver loaded and one PCI function (bus 3), connected.
class DriverMemory : public Memory {
protected:
    DriverMemory() : Memory("machine pyx_driver=loaded\nfunction 0:3:0.0\n") {}
    void SetUp() override {
        // The base must run first, since it zeroes the global record; connecting before that would
        // have its state there wiped. If the connection fails, the fatal assertion keeps the test
        // body from running.
        Memory::SetUp();
        ASSERT_EQ(_KopConnectToPyxDriver(), KOP_SUCCESS);
        // The bus number has to match the function in the machine text, 0:3:0.0, for the driver to
        // find the device.
        Context.KernelDevice = emu::EmuKopDriver::KernelDeviceOf(3);
        Record.OsDeviceContext = &Context;
    }
    void TearDown() override {
        // Disconnects while the global record is still intact; the base zeroes it next.
        _KopDisconnectFromPyxDriver();
        Memory::TearDown();
    }
    emu::EmuKopDriver& Driver() { return host->Component<emu::EmuKopDriver>(); }
    int Kernel(uint64_t code) { return Driver().RequestCount(KOP_PYX_KERNEL_REQUEST, code); }
    int Management(uint64_t code) { return Driver().RequestCount(KOP_PYX_MANAGEMENT_REQUEST, code); }

    KOP_OS_DEVICE_CONTEXT Context{};
    KOP_ADAPTER_STRUCTURE Record{};
};

// With mapping disabled, mapping, register access and unmapping all become driver requests. The
// device still sees the same offsets and widths as through a process mapping.
TEST_F(DriverMemory, MappingDisabled_MapAndRegisterRequestsReachDevice) {
    AddDevice(0x300000, 0x1000);
    KopDisableUserSpaceMapping();
    void* window = nullptr;
    ASSERT_EQ(KopMmapAddress(&window, 0x300000, 0x1000), KOP_SUCCESS);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(Kernel(KOP_PYX_KERNEL_MAP_MEMORY), 1);
    EXPECT_EQ(Global_OsVariables.Mappings[0].InUse, 0u);  // the driver keeps its own mappings
    auto* base = static_cast<volatile uint8_t*>(window);

    EXPECT_EQ(KopReadRegister32(base + 0x44), 0xA5000044u);
    EXPECT_EQ(KopReadRegister8(base + 0x11), 0x11u);
    EXPECT_EQ(Kernel(KOP_PYX_KERNEL_READ_REGISTER32), 1);
    EXPECT_EQ(Kernel(KOP_PYX_KERNEL_READ_REGISTER8), 1);
    EXPECT_TRUE(KopWriteRegister16(base + 0x20, 0x1234));
    EXPECT_EQ(Kernel(KOP_PYX_KERNEL_WRITE_REGISTER16), 1);
    EXPECT_EQ(Reads, (std::vector<Access>{{0x44, 4, 0}, {0x11, 1, 0}}));
    EXPECT_EQ(Writes, (std::vector<Access>{{0x20, 2, 0x1234}}));
    EXPECT_EQ(Global_ReadMacRegisterLastError, 0u);

    // Physical address and length are given in full here, because no table entry exists from which
    // they could be taken.
    EXPECT_EQ(KopUnmapAddress(window, 0x300000, 0x1000), KOP_SUCCESS);
    EXPECT_EQ(Kernel(KOP_PYX_KERNEL_UNMAP_MEMORY), 1);
    EXPECT_EQ(host->MappingCount(), 0);
}

// The driver allocates the block, the process then maps its physical memory, and a table entry
// ties the two together. The free call gets just the process address and must undo all three.
TEST_F(DriverMemory, DeviceDma_MappedBlockIsSeenByDeviceAndFreedWhole) {
    uint64_t physical = 0;
    auto* block = static_cast<uint8_t*>(_KopAllocateDeviceDmaMemoryOs(&Record, 0x1000, 0x1000, &physical));
    ASSERT_NE(block, nullptr);
    EXPECT_NE(physical, 0u);
    EXPECT_EQ(physical % 0x1000, 0u);
    EXPECT_EQ(Management(KOP_PYX_MGMT_ALLOCATE_DMA_MEMORY), 1);
    const KOP_DMA_BLOCK& entry = Global_OsVariables.DmaBlocks[0];
    EXPECT_EQ(entry.InUse, 1u);
    EXPECT_EQ(entry.ProcessAddress, reinterpret_cast<uint64_t>(block));
    EXPECT_EQ(entry.PhysicalAddress, physical);
    EXPECT_EQ(entry.Length, 0x1000u);
    EXPECT_EQ(host->MappingCount(), 1);  // reached through "/dev/mem"

    // Eight characters without a terminator, so the string below is built with an explicit length.
    std::memcpy(block + 0x10, "descring", 8);
    char seen[8] = {};
    ASSERT_TRUE(host->PhysRead(physical + 0x10, seen, sizeof(seen)));
    EXPECT_EQ(std::string(seen, 8), "descring");
    EXPECT_EQ(KopGetPhysicalMemoryAddress(block), physical);

    _KopFreeDeviceDmaMemoryOs(&Record, block);
    EXPECT_EQ(Management(KOP_PYX_MGMT_FREE_DMA_MEMORY), 1);
    EXPECT_TRUE(Driver().Blocks().empty());
    EXPECT_EQ(host->MappingCount(), 0);
    EXPECT_EQ(entry.InUse, 0u);
}

// The host's allocation knob counts the access layer's blocks and the driver's non-paged and DMA
// blocks as one sequence: each kind, when its turn comes, fails as when memory ran out and leaves
// nothing behind; the allocations around it are served.
TEST_F(DriverMemory, AllocationFault_FailsTheNthAllocationWhateverItsKind) {
    enum class Kind { Block, NonPaged, Dma };
    for (Kind failing : {Kind::Block, Kind::NonPaged, Kind::Dma}) {
        SCOPED_TRACE(static_cast<int>(failing));
        // Baselines are taken anew in each round, because the host's counters carry on across the
        // loop.
        const uint64_t first = host->Allocations;
        const size_t live = host->LiveBlocks();
        // Counts from here: the block before is the first allocation, the one under test the
        // second and fails, the one after is the third and is served again.
        host->AllocationFault = emu::EmuFaultOnce(2);
        void* before = KOP_ALLOCATE(16);
        ASSERT_NE(before, nullptr);
        uint64_t physical = 1;
        void* block = nullptr;
        switch (failing) {
            case Kind::Block:
                block = KOP_ALLOCATE(16);
                break;
            case Kind::NonPaged:
                block = _KopAllocateMemoryNonPaged(0x100, 0, &physical, __FILE__, __LINE__);
                break;
            case Kind::Dma:
                block = _KopAllocateDeviceDmaMemoryOs(&Record, 0x1000, 0x1000, &physical);
                break;
        }
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(physical, 1u);  // no block: the out value is left as it was
        EXPECT_TRUE(Driver().Blocks().empty());
        EXPECT_EQ(host->MappingCount(), 0);
        EXPECT_EQ(Global_OsVariables.NonPagedBlocks[0].InUse, 0u);
        EXPECT_EQ(Global_OsVariables.DmaBlocks[0].InUse, 0u);
        void* after = KOP_ALLOCATE(16);
        EXPECT_NE(after, nullptr);
        // The failed attempt counts as well, giving 3 allocations, while just the two served
        // blocks are live.
        EXPECT_EQ(host->Allocations - first, 3u);
        EXPECT_EQ(host->LiveBlocks(), live + 2);
        KOP_FREE(before);
        KOP_FREE(after);
        EXPECT_EQ(host->LiveBlocks(), live);
    }
}

// The machine key sets the same knob: here the second allocation and every one after it fail.
TEST(MemoryMachine, AllocationsKey_FailsFromTheNthAllocationOn) {
    // One allocation passes, then the fault stays on: the first block is served and the next two
    // calls give null. The one-time fault used above would let the third call succeed.
    TestHost host("machine allocations=fail@1\n");
    ASSERT_EQ(host->MachineError(), "");
    void* first = KOP_ALLOCATE(8);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(KOP_ALLOCATE(8), nullptr);
    EXPECT_EQ(KOP_ALLOCATE(8), nullptr);
    KOP_FREE(first);
    EXPECT_EQ(host->LiveBlocks(), 0u);
}

// Without a process mapping the caller receives the kernel address itself, which is the key in the
// driver's block list. The table entry is still taken, unlike for non-paged blocks in this mode.
TEST_F(DriverMemory, DeviceDma_MappingDisabledGivesKernelAddress) {
    KopDisableUserSpaceMapping();
    uint64_t physical = 0;
    void* block = _KopAllocateDeviceDmaMemoryOs(&Record, 0x800, 0, &physical);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Driver().Blocks().count(reinterpret_cast<uint64_t>(block)), 1u);
    EXPECT_EQ(host->MappingCount(), 0);
    EXPECT_EQ(Global_OsVariables.DmaBlocks[0].InUse, 1u);

    _KopFreeDeviceDmaMemoryOs(&Record, block);
    EXPECT_TRUE(Driver().Blocks().empty());
    EXPECT_EQ(Global_OsVariables.DmaBlocks[0].InUse, 0u);
}

// The driver's allocation succeeds and the process mapping then fails, so the block has to be
// handed back or it would leak. The out value ends as 0 here, whereas a failed allocation leaves
// it untouched.
TEST_F(DriverMemory, DeviceDma_RefusedMappingFreesBlockAndLogs) {
    ASSERT_EQ(KopOpenDebugLogFile("dma.log"), KOP_SUCCESS);
    KopSetDebugPrintMask(0xFFFFFFFF);
    host->AllMappingsRefused = true;
    uint64_t physical = 7;
    EXPECT_EQ(_KopAllocateDeviceDmaMemoryOs(&Record, 0x1000, 0x1000, &physical), nullptr);
    EXPECT_EQ(physical, 0u);
    EXPECT_TRUE(Driver().Blocks().empty());
    EXPECT_EQ(Global_OsVariables.DmaBlocks[0].InUse, 0u);
    KopCloseDebugLogFile();
    // The message carries the name of the PCI allocation function even though the device DMA
    // function was called, and the block's physical address, so the expected text depends on the
    // address the emulated driver hands out first.
    EXPECT_NE(host->FileContents("dma.log").find("_KopAllocateMemoryNonPagedPci: Mapping address 0x1000000000 "
                                                 "failed! Status: Memory Mapping Failed\n"),
              std::string::npos)
        << host->FileContents("dma.log");
}

// Same life cycle as a DMA block, but through kernel requests and a table of its own.
TEST_F(DriverMemory, NonPaged_MappedBlockIsSeenByDeviceAndFreedWhole) {
    uint64_t physical = 0;
    auto* block = static_cast<uint8_t*>(_KopAllocateMemoryNonPaged(0x100, 0, &physical, __FILE__, __LINE__));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Kernel(KOP_PYX_KERNEL_ALLOCATE_NON_PAGED), 1);
    EXPECT_EQ(Global_OsVariables.NonPagedBlocks[0].InUse, 1u);
    EXPECT_EQ(Global_OsVariables.NonPagedBlocks[0].ProcessAddress, reinterpret_cast<uint64_t>(block));
    // Written through the process address and read back at physical + 3, which proves that both
    // name the same memory.
    block[3] = 0x5C;
    uint8_t seen = 0;
    ASSERT_TRUE(host->PhysRead(physical + 3, &seen, 1));
    EXPECT_EQ(seen, 0x5C);

    _KopFreeMemoryNonPaged(block, __FILE__, __LINE__);
    EXPECT_EQ(Kernel(KOP_PYX_KERNEL_FREE_NON_PAGED), 1);
    EXPECT_TRUE(Driver().Blocks().empty());
    EXPECT_EQ(host->MappingCount(), 0);
    EXPECT_EQ(Global_OsVariables.NonPagedBlocks[0].InUse, 0u);
}

// One allocate and one free request: the kernel block exists before the mapping is tried and must
// be returned when that is refused.
TEST_F(DriverMemory, NonPaged_RefusedMappingFreesTheKernelBlock) {
    host->AllMappingsRefused = true;
    uint64_t physical = 0;
    EXPECT_EQ(_KopAllocateMemoryNonPaged(0x100, 0, &physical, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(Kernel(KOP_PYX_KERNEL_ALLOCATE_NON_PAGED), 1);
    EXPECT_EQ(Kernel(KOP_PYX_KERNEL_FREE_NON_PAGED), 1);
    EXPECT_TRUE(Driver().Blocks().empty());
    EXPECT_EQ(Global_OsVariables.NonPagedBlocks[0].InUse, 0u);
}

TEST_F(DriverMemory, NonPaged_MappingDisabledUsesKernelBlockAndKernelRequests) {
    KopDisableUserSpaceMapping();
    uint64_t physical = 0;
    auto* block = static_cast<uint8_t*>(_KopAllocateMemoryNonPaged(0x100, 0, &physical, __FILE__, __LINE__));
    ASSERT_NE(block, nullptr);
    // No table entry is made in this mode, so the physical address lookup below has to ask the
    // driver, as its request count shows.
    EXPECT_EQ(Global_OsVariables.NonPagedBlocks[0].InUse, 0u);
    EXPECT_EQ(KopGetPhysicalMemoryAddress(block), physical);
    EXPECT_EQ(Kernel(KOP_PYX_KERNEL_GET_PHYSICAL_ADDRESS), 1);

    // The kernel block is filled in two halves, 4 bytes by memset and 4 by the user-to-kernel
    // copy, both through driver requests that return the destination.
    EXPECT_EQ(KopKMemset(block, 0xAB, 4), block);
    EXPECT_EQ(KopUtoKMemcpy(block + 4, "wxyz", 4), block + 4);
    EXPECT_EQ(Kernel(KOP_PYX_KERNEL_KMEMSET), 1);
    EXPECT_EQ(Kernel(KOP_PYX_KERNEL_UTOK_MEMCPY), 1);
    uint8_t seen[8] = {};
    ASSERT_TRUE(host->PhysRead(physical, seen, sizeof(seen)));
    // The last hex escape ends before 'w' because that is no hex digit; text starting with a to f
    // would be swallowed into the escape.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(seen), 8), "\xAB\xAB\xAB\xABwxyz");

    _KopFreeMemoryNonPaged(block, __FILE__, __LINE__);
    EXPECT_TRUE(Driver().Blocks().empty());
}

// The size limit is checked before the driver is contacted, so the request total must not move.
// The limit itself is allowed; one byte more is not.
TEST_F(DriverMemory, OverMaximumSizeGivesNullWithoutDriverRequest) {
    int before = Driver().TotalRequests();
    uint64_t physical = 0;
    EXPECT_EQ(_KopAllocateMemoryNonPaged(KOP_MAXIMUM_DMA_ALLOCATION + 1, 0, &physical, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(_KopAllocateDeviceDmaMemoryOs(&Record, KOP_MAXIMUM_DMA_ALLOCATION + 1, 0, &physical), nullptr);
    // Stays disabled to the end of the test, so the largest block below is allocated without a
    // process mapping.
    KopDisableUserSpaceMapping();
    EXPECT_EQ(_KopAllocateMemoryNonPaged(KOP_MAXIMUM_DMA_ALLOCATION + 1, 0, &physical, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(Driver().TotalRequests(), before);
    // The largest size is served.
    void* largest = _KopAllocateMemoryNonPaged(KOP_MAXIMUM_DMA_ALLOCATION, 0, &physical, __FILE__, __LINE__);
    EXPECT_NE(largest, nullptr);
    _KopFreeMemoryNonPaged(largest, __FILE__, __LINE__);
}

// The probe needs both a connection and a driver that accepts the mapping; each is taken away in
// turn.
TEST_F(DriverMemory, MappingByDriverNode_FollowsConnectionAndDriverAnswer) {
    EXPECT_TRUE(_KopOsSpecIsMappingByPyxDriverPossible());
    EXPECT_EQ(host->MappingCount(), 0);  // the probe unmaps again
    Driver().MmapRefused = true;
    EXPECT_FALSE(_KopOsSpecIsMappingByPyxDriverPossible());
    _KopDisconnectFromPyxDriver();
    // Accepting again, so the final false can come from the missing connection alone. The
    // fixture's teardown then disconnects a second time.
    Driver().MmapRefused = false;
    EXPECT_FALSE(_KopOsSpecIsMappingByPyxDriverPossible());
}

}  // namespace

}  // namespace kopmemory_test

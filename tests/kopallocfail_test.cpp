// Allocation failures of the access layer on each family's open and queue set-up: the emulated host
// fails the Nth allocation (its own blocks and the kernel support driver's DMA and non-paged
// blocks), for every N the road makes. Each failure answers an allocation status and leaves nothing
// allocated, mapped, claimed or open once the adapter is released, and the road then succeeds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "emukopdriver.h"
#include "kop.h"
#include "support/testhost.h"

namespace kopallocfail_test {

namespace {

// One family's adapter: its machine, where it sits and the init flags of its two roads.
struct AllocFailFamily {
    const char* Name;
    std::string Machine;
    uint32_t Bus, Function;
    uint32_t SetUpFlags;   // the open with the family's queue set-up (transmit and receive, admin queue)
    bool QueuesAfterOpen;  // the transmit and receive resources are allocated after the open
};

std::string AllocFailLine(const char* location, const char* identity, const char* bars) {
    return std::string("function ") + location + " " + identity + " " + bars + "\n";
}

const AllocFailFamily kAllocFailFamilies[] = {
    {"100G module 7",
     "machine pyx_driver=loaded\n" +
         AllocFailLine("0:3:0.0", "vendor=0x7A4E device=0x1000 subvendor=0x7A4E subdevice=0x0001 revision=1 model=halv",
                       "bar0=mem64p:0xF0000000:0x2000000 caps=pm,msi,msix,pcie"),
     3, 0, KOP_INIT_EEPROM | KOP_INIT_FLASH | KOP_INIT_TXRX, false},
    {"40G module 5",
     "machine pyx_driver=loaded\n" +
         AllocFailLine("0:3:0.0", "vendor=0x7A4E device=0x2000 subvendor=0x7A4E subdevice=0x0001 revision=1 model=brak",
                       "bar0=mem64p:0xF0000000:0x800000 bar3=mem64p:0xF1000000:0x8000 caps=pm,msi,msix,pcie"),
     3, 0, KOP_INIT_EEPROM | KOP_INIT_FLASH | KOP_INIT_TXRX, true},
    {"10G module 3",
     "machine pyx_driver=loaded\n" +
         AllocFailLine("0:3:0.0",
                       "vendor=0x7A4E device=0x3042 subvendor=0x7A4E subdevice=0x0001 revision=1 model=dravo",
                       "bar0=mem32:0xF0000000:0x40000 bar1=mem32:0xF1000000:0x4000 caps=pm,msi,msix,pcie sriov=64"),
     3, 0, KOP_INIT_EEPROM | KOP_INIT_FLASH | KOP_INIT_TXRX, true},
    {"gigabit module 0",
     "machine pyx_driver=loaded\n" +
         AllocFailLine("0:3:0.0", "vendor=0x7A4E device=0x0A04 subvendor=0x7A4E subdevice=0x0001 revision=1 model=tamb",
                       "bar0=mem32:0xF0000000:0x20000 bar1=mem32:0xF0100000:0x10000 bar2=io:0xE000:0x20 "
                       "caps=pm,msi,pcix@0xE4"),
     3, 0, KOP_INIT_EEPROM | KOP_INIT_TXRX, true},
    {"switch module 6",
     "machine pyx_driver=loaded\n" +
         AllocFailLine("0:3:0.0", "vendor=0x7A4E device=0x3600 subvendor=0x7A4E subdevice=0x0001 model=sorn",
                       "bar0=mem32:0xF0000000:0x400000 bar1=mem32:0xF1000000:0x2000 bar2=mem32:0xC0000000:0x4000000 "
                       "caps=pm,pcie@0x70,msix@0xB0"),
     3, 0, KOP_INIT_TXRX, true},
    {"fast Ethernet module 1",
     "machine pyx_driver=loaded dma_below_4g=1\n" +
         AllocFailLine("0:5:0.0",
                       "vendor=0x7A4E device=0x3100 revision=12 subvendor=0x7A4E subdevice=0x0001 model=korr",
                       "bar0=mem32:0xF4000000:0x1000 bar1=io:0xE000:0x40 bar2=mem32:0xF4100000:0x20000"),
     5, 0, KOP_INIT_EEPROM | KOP_INIT_TXRX, true},
    {"first 10G module 2",
     "machine pyx_driver=loaded\n" +
         AllocFailLine("0:5:0.0", "vendor=0x7A4E device=0x3200 model=vesk",
                       "bar0=mem32:0xF0000000:0x20000 bar1=mem32:0xF1000000:0x80000 bar2=io:0xE000:0x20"),
     5, 0, KOP_INIT_TXRX, true},
    {"module 4",
     "machine pyx_driver=loaded\n" +
         AllocFailLine("0:3:0.0", "vendor=0x7A4F device=0x3400 subvendor=0x7A4F subdevice=0x0001 model=pell",
                       "bar0=mem32:0xF0000000:0x1000") +
         AllocFailLine("0:3:0.1", "vendor=0x7A4F device=0x3400 subvendor=0x7A4F subdevice=0x0001 model=pell",
                       "bar0=mem32:0xF0010000:0x1000"),
     3, 0, KOP_INIT_TXRX | KOP_INIT_FLASH | KOP_INIT_EEPROM, true},
    {"module 8",
     "machine pyx_driver=loaded\n" +
         AllocFailLine("0:6:0.0", "vendor=0x7A4E device=0x3800 model=halvx", "bar0=mem64:0x2000000000:0x800000"),
     6, 0, KOP_INIT_FIRMWARE_COMMANDS | KOP_INIT_EEPROM, false},
    {"module 9",
     "machine pyx_driver=loaded\n" +
         AllocFailLine("0:5:0.0", "vendor=0x7A4E device=0x3900 model=tolm",
                       "bar0=mem32:0xF5000000:0x20000 bar1=mem32:0xF5100000:0x4000 bar2=mem32:0xF4000000:0x1000"),
     5, 0, KOP_INIT_FLASH | KOP_INIT_EEPROM, false},
};

void PrintTo(const AllocFailFamily& family, std::ostream* out) { *out << family.Name; }

// The failure points of a road of `count` allocations: each of the first 64 (handle, family state,
// rings, queues), then 64 spread over the rest (pools of like buffers) and the last.
std::vector<uint64_t> AllocFailPoints(uint64_t count) {
    std::vector<uint64_t> points;
    for (uint64_t nth = 1; nth <= count && nth <= 64; ++nth) points.push_back(nth);
    if (count <= 64) return points;
    const uint64_t stride = (count - 64 + 63) / 64;
    for (uint64_t nth = 64 + stride; nth < count; nth += stride) points.push_back(nth);
    points.push_back(count);
    return points;
}

// What a failed allocation may end an open with: the handle record's (no slot), a block of the open
// or the family state (resource allocation failed, adapter initialization failed), the module
// manager's look-up (no module for the device), the admin queue's set-up or first commands, and the
// family configuration that needed the block.
const std::set<uint32_t> kAllocFailOpenStatuses = {KOP_SUCCESS,
                                                   KOP_NO_SLOT_AVAILABLE,
                                                   KOP_RESOURCE_ALLOCATION_FAILED,
                                                   KOP_ADAPTER_INITIALIZATION_FAILED,
                                                   KOP_MODULE_DOES_NOT_SUPPORT_DEVICE,
                                                   KOP_ADMIN_QUEUE_INITIALIZATION_FAILED,
                                                   KOP_ADMIN_QUEUE_COMMAND_FAILED,
                                                   KOP_CONFIGURATION_FAILED};

// What an open may leave behind, read from the emulated host.
struct AllocFailLeft {
    size_t Blocks, DriverBlocks, Claimed, InUse;
    int Mappings, Descriptors;
    bool operator==(const AllocFailLeft&) const = default;
};

void PrintTo(const AllocFailLeft& left, std::ostream* out) {
    *out << left.Blocks << " blocks, " << left.DriverBlocks << " driver blocks, " << left.Claimed << " claimed, "
         << left.InUse << " in use, " << left.Mappings << " mappings, " << left.Descriptors << " descriptors";
}

class KopAllocFailTest : public ::testing::TestWithParam<AllocFailFamily> {
protected:
    void TearDown() override {
        if (!Host) return;
        KopExitOs();
        _KopResetDebugState();
        Host.reset();
    }
    AllocFailLeft Left() {
        emu::EmuHost& host = Host->host();
        const emu::EmuKopDriver& driver = host.Component<emu::EmuKopDriver>();
        return {host.LiveBlocks(),   driver.Blocks().size(), driver.ClaimedRegions.size(),
                driver.InUse.size(), host.MappingCount(),    host.OpenDescriptorCount()};
    }
    // Builds the host and opens the adapter twice: the first open and release leave what stays for
    // the process (*idle), the second counts the allocations of the road, the open's own or (with
    // `queues`) the transmit and receive set-up's after it.
    void StartAndCount(bool queues, emu::EmuHost** host, AllocFailLeft* idle, uint64_t* count) {
        Host = std::make_unique<TestHost>(GetParam().Machine);
        *host = &Host->host();
        ASSERT_EQ(Host->host().MachineError(), "");
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_SKIP_VERSION_CHECK), KOP_SUCCESS);
        const uint32_t flags = GetParam().SetUpFlags;
        ASSERT_EQ(Open(flags), KOP_SUCCESS);
        ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        *idle = Left();
        uint64_t before = Host->host().Allocations;
        ASSERT_EQ(Open(flags), KOP_SUCCESS);
        uint32_t status = KOP_SUCCESS;
        if (queues) {
            before = Host->host().Allocations;
            status = SetUpQueues();
        }
        *count = Host->host().Allocations - before;
        ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        ASSERT_EQ(status, KOP_SUCCESS);
    }
    // The family's transmit and receive resources at their default sizes.
    uint32_t SetUpQueues() {
        const uint32_t transmit = KopAllocateTransmitResources(Handle, 0xFFFFFFFF, 0);
        if (transmit != KOP_SUCCESS) return transmit;
        return KopAllocateReceiveResources(Handle, 0xFFFFFFFF, 0);
    }
    uint32_t Open(uint32_t flags) {
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, GetParam().Bus, 0, GetParam().Function);
        Handle = nullptr;
        return KopInitializeAdapter(location, nullptr, &Handle, flags);
    }

    std::unique_ptr<TestHost> Host;
    KOP_ADAPTER_HANDLE Handle = nullptr;
};

// The open road, with the queue set-up the family makes in its open: a failed open answers an
// allocation status and leaves nothing behind, and the next open succeeds. The handle record's own
// allocation is among the points (the table answers no slot).
TEST_P(KopAllocFailTest, Open_EachAllocationFailsCleanly) {
    emu::EmuHost* host = nullptr;
    AllocFailLeft idle{};
    uint64_t count = 0;
    ASSERT_NO_FATAL_FAILURE(StartAndCount(false, &host, &idle, &count));
    const uint32_t flags = GetParam().SetUpFlags;
    std::set<uint32_t> statuses;
    for (uint64_t nth : AllocFailPoints(count)) {
        SCOPED_TRACE(nth);
        host->AllocationFault = emu::EmuFaultOnce(static_cast<uint32_t>(nth));
        const uint32_t status = Open(flags);
        host->AllocationFault = emu::EmuFaultOff();
        statuses.insert(status);
        // A block the open can do without may fail unseen; then the adapter is whole.
        if (status == KOP_SUCCESS) {
            ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        }
        EXPECT_TRUE(kAllocFailOpenStatuses.count(status)) << std::hex << status;
        ASSERT_EQ(Left(), idle);
        ASSERT_EQ(Open(flags), KOP_SUCCESS);
        ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
    }
    EXPECT_TRUE(statuses.count(KOP_NO_SLOT_AVAILABLE));
    EXPECT_TRUE(statuses.count(KOP_RESOURCE_ALLOCATION_FAILED));
}

// The transmit and receive set-up on an open adapter: a failed set-up answers an allocation status
// (a pool cut short may keep what it has), the release leaves nothing behind, and the set-up runs
// again afterwards.
class KopAllocFailQueuesTest : public KopAllocFailTest {};

TEST_P(KopAllocFailQueuesTest, TxRxSetUp_EachAllocationFailsCleanly) {
    emu::EmuHost* host = nullptr;
    AllocFailLeft idle{};
    uint64_t count = 0;
    ASSERT_NO_FATAL_FAILURE(StartAndCount(true, &host, &idle, &count));
    ASSERT_GT(count, 0u);
    const uint32_t flags = GetParam().SetUpFlags;
    for (uint64_t nth : AllocFailPoints(count)) {
        SCOPED_TRACE(nth);
        ASSERT_EQ(Open(flags), KOP_SUCCESS);
        host->AllocationFault = emu::EmuFaultOnce(static_cast<uint32_t>(nth));
        const uint32_t status = SetUpQueues();
        host->AllocationFault = emu::EmuFaultOff();
        EXPECT_TRUE(status == KOP_SUCCESS || status == KOP_RESOURCE_ALLOCATION_FAILED ||
                    status == KOP_RESOURCE_ALLOCATION_SUCCEEDED_BUT_ALLOCATED)
            << std::hex << status;
        ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
        ASSERT_EQ(Left(), idle);
    }
    ASSERT_EQ(Open(flags), KOP_SUCCESS);
    EXPECT_EQ(SetUpQueues(), KOP_SUCCESS);
    ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
}

std::string AllocFailName(const ::testing::TestParamInfo<AllocFailFamily>& info) {
    std::string name;
    for (const char* c = info.param.Name; *c != '\0'; ++c) {
        if ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9')) name += *c;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Families, KopAllocFailTest, ::testing::ValuesIn(kAllocFailFamilies), AllocFailName);

std::vector<AllocFailFamily> AllocFailQueueFamilies() {
    std::vector<AllocFailFamily> families;
    for (const AllocFailFamily& family : kAllocFailFamilies) {
        if (family.QueuesAfterOpen) families.push_back(family);
    }
    return families;
}

INSTANTIATE_TEST_SUITE_P(Families, KopAllocFailQueuesTest, ::testing::ValuesIn(AllocFailQueueFamilies()),
                         AllocFailName);

}  // namespace

}  // namespace kopallocfail_test

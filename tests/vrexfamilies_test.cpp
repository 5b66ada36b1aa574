// The 100G and 40G diagnostics test tables as the diagnostics library fills them when it opens an
// adapter: the slots each filler stores, the statistics buffer, the default loopback mode, the
// supported-test lists by mode and device group, the counters read from the family statistics and
// the default link settings. The 100G adapter is the emulated "model=halv" function opened by the
// real module; the 40G lists by device group and the statistics mapping of both families run on the
// test family (tests/support/testfamily) serving the family's module, whose spare slots stand in
// for the access-layer operations not built yet.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(TARN_SANITIZED)
// The address sanitizer's runtime: the size a block was allocated with.
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* block);
#endif

#include "../adapters/module5/brak_d.h"
#include "../adapters/module5/brak_i.h"
#include "../adapters/module7/halv_d.h"
#include "../adapters/module7/halv_i.h"
#include "kop.h"
#include "support/loglines.h"
#include "support/testfamily.h"
#include "support/testhost.h"
#include "vrex.h"

namespace vrexfamilies_test {

namespace {

// The utility's flags for a 100G port, and the kernel-support-driver flags.
constexpr uint32_t kHalvToolFlags = 0x60002800;
constexpr uint32_t kKernelFlags = KOP_INIT_EEPROM | KOP_INIT_FLASH;
constexpr uint32_t kListInDriverless = 0x10000000;

constexpr uint32_t kSlotUpdateTxStats = 5;
constexpr uint32_t kSlotAllocateHwStats = 6;
constexpr uint32_t kSlotGetDefaultLinkSettings = 7;
constexpr uint32_t kSlotAdapterSpecificInit = 11;
constexpr uint32_t kSlotGetTotalBytesTransmitted = 76;
constexpr uint32_t kSlotGetTotalBytesReceived = 77;
constexpr uint32_t kSlotGetSupportedTests = 78;
constexpr uint32_t kSlotGetBasicHwStats = 106;

const std::string kHalvFunction =
    "function 0:3:0.0 vendor=0x7A4E device=0x1000 subvendor=0x7A4E subdevice=0x0001 revision=1 model=halv "
    "bar0=mem64p:0xF0000000:0x2000000 caps=pm,msi,msix,pcie driver=halv unit=0\n";

// A function the test family serves, with a device ID and subsystem vendor of the family's.
std::string TestFunction(uint16_t device_id, uint16_t subsystem_vendor = 0x7A4E) {
    char line[256];
    std::snprintf(line, sizeof(line),
                  "function 0:3:0.0 vendor=0x7A4E device=0x%04X subvendor=0x%04X subdevice=0x0001 model=test "
                  "bar0=mem32:0xF0000000:0x10000 driver=brakd unit=0\n",
                  device_id, subsystem_vendor);
    return line;
}

// The slots a node's table holds.
std::vector<uint32_t> FilledSlots(const VREX_ADAPTER_NODE& node) {
    std::array<void*, VREX_TEST_TABLE_SLOTS> slots{};
    static_assert(sizeof(slots) == sizeof(node.Functions));
    std::memcpy(slots.data(), &node.Functions, sizeof(slots));
    std::vector<uint32_t> filled;
    for (uint32_t i = 0; i < VREX_TEST_TABLE_SLOTS; ++i) {
        if (slots[i] != nullptr) filled.push_back(i);
    }
    return filled;
}

// The statistics block holds the family's size: exactly that size under the sanitizers, whose
// allocator records the size asked for; without them the C library only tells the usable size, which
// depends on the chunk the heap had free (a request is rounded up, a reused chunk may be larger), so
// the block is checked to hold at least the size.
void ExpectBlockOfSize(void* block, size_t size) {
#if defined(TARN_SANITIZED)
    EXPECT_EQ(__sanitizer_get_allocated_size(block), size);
#else
    EXPECT_GE(malloc_usable_size(block), size);
#endif
}

std::vector<uint32_t> SupportedTests(VREX_ADAPTER_NODE* node, uint32_t* status = nullptr) {
    std::vector<uint32_t> ids(67, 0);
    uint32_t count = static_cast<uint32_t>(ids.size());
    const uint32_t result = node->Functions.VrexFuncGetSupportedTests(node, &count, ids.data());
    if (status != nullptr) *status = result;
    ids.resize(count);
    return ids;
}

// What the test family's spare slots answer: the link capabilities, the flash information, the
// PHY-reset block and the statistics block (counter i holds 1000 + i).
struct StandIns {
    bool LinkCapabilities = false;
    bool Flash = false;
    bool EmptyFlash = false;  // flash information that names no flash (size 0)
    bool PhyResetBlocked = false;
    bool Statistics = false;
};
StandIns gStandIns;

uint32_t StandInLinkCapabilities(KOP_ADAPTER_HANDLE, uint32_t* capabilities) {
    *capabilities = 0x4200;
    return KOP_SUCCESS;
}
uint32_t StandInFlashInfo(KOP_ADAPTER_HANDLE, KOP_FLASH_INFORMATION* info) {
    *info = KOP_FLASH_INFORMATION{};
    info->FlashSize = 0x400000;
    return KOP_SUCCESS;
}
uint32_t StandInEmptyFlashInfo(KOP_ADAPTER_HANDLE, KOP_FLASH_INFORMATION* info) {
    *info = KOP_FLASH_INFORMATION{};
    return KOP_SUCCESS;
}
bool StandInPhyResetBlocked(KOP_ADAPTER_HANDLE) { return true; }
uint32_t StandInStatistics(KOP_ADAPTER_HANDLE, void* buffer, uint32_t size) {
    auto* counters = static_cast<uint64_t*>(buffer);
    for (uint32_t i = 0; i < size / 8; ++i) counters[i] = 1000 + i;
    return KOP_SUCCESS;
}

void FillStandIns(KOP_ADAPTER_HANDLE handle) {
    if (gStandIns.LinkCapabilities) handle->Functions.GetLinkCapabilities = StandInLinkCapabilities;
    if (gStandIns.Flash) handle->Functions.GetFlashInfoStructure = StandInFlashInfo;
    if (gStandIns.EmptyFlash) handle->Functions.GetFlashInfoStructure = StandInEmptyFlashInfo;
    if (gStandIns.PhyResetBlocked) handle->Functions.CheckIfPhyResetIsBlocked = StandInPhyResetBlocked;
    if (gStandIns.Statistics) handle->Functions.GetAdapterStatistics = StandInStatistics;
}

class VrexFamiliesTest : public ::testing::Test {
protected:
    // Builds the host, starts the library driverless or in kernel-support-driver mode and lists the
    // supported functions.
    void Start(const std::string& functions, bool kernel = false) {
        Host = std::make_unique<TestHost>((kernel ? "machine pyx_driver=loaded\n" : "") + functions);
        uint32_t flags = KOP_INIT_OS_QUIET | (kernel ? KOP_INIT_OS_SKIP_VERSION_CHECK : KOP_INIT_OS_DRIVERLESS);
        ASSERT_EQ(KopInitializeOsEx(flags), KOP_SUCCESS);
        Global_BaseDriverReadTransactionInProgress = 0;
        Global_BaseDriverWriteTransactionInProgress = 0;
        ASSERT_EQ(VrexGenerateAdapterList(VREX_LIST_SUPPORTED_ADAPTERS, 0, &List), KOP_SUCCESS);
        ASSERT_EQ(VrexGetAdapterCount(List), 1u);
        Node = VrexGetAdapterListItem(List, 0);
    }
    // Serves a module with the test family, its spare slots filled as asked.
    void ServeWithTestFamily(uint32_t module, uint16_t device_id, uint64_t mac_type, const StandIns& stand_ins) {
        Family = std::make_unique<TestFamilyModule>(module);
        Family->Config().DeviceIds = {device_id};
        Family->Config().MacType = mac_type;
        Family->Config().FillSlots = FillStandIns;
        gStandIns = stand_ins;
    }
    void TearDown() override {
        VrexFreeAdapterList(&List);
        if (Host) KopExitOs();
        Host.reset();
        Family.reset();
        gStandIns = {};
    }

    std::unique_ptr<TestFamilyModule> Family;
    std::unique_ptr<TestHost> Host;
    VREX_ADAPTER_NODE* List = nullptr;
    VREX_ADAPTER_NODE* Node = nullptr;
};

const std::vector<uint32_t> kOwnSlots = {
    kSlotUpdateTxStats,       kSlotAllocateHwStats,          kSlotGetDefaultLinkSettings,
    kSlotAdapterSpecificInit, kSlotGetTotalBytesTransmitted, kSlotGetTotalBytesReceived,
    kSlotGetSupportedTests,   kSlotGetBasicHwStats};

// The family's own slots and the library's generic tests the filler stores, in slot order.
std::vector<uint32_t> WithOwnSlots(std::vector<uint32_t> generic) {
    generic.insert(generic.end(), kOwnSlots.begin(), kOwnSlots.end());
    std::sort(generic.begin(), generic.end());
    return generic;
}
const std::vector<uint32_t> kHalvSlots =
    WithOwnSlots({1, 2, 8, 10, 16, 19, 22, 23, 25, 26, 28, 31, 33, 34, 37, 49, 50, 55, 67, 75, 79, 107});
// The 40G table; slot 33 (the responder) only without NPAR.
std::vector<uint32_t> BrakSlots(bool npar) {
    std::vector<uint32_t> generic = {1,  2,  3,  8,  25, 26, 27, 28, 29, 30, 31, 32, 35, 36, 37, 38,
                                     49, 50, 52, 53, 55, 68, 69, 70, 73, 75, 84, 85, 88, 89, 90, 91};
    if (!npar) generic.push_back(33);
    // The loopback tests (slot 18, PCS PHY loopback, only on the 25G pair and the BASE-T set).
    generic.insert(generic.end(), {0, 16, 17, 19, 20, 21, 46, 47, 79, 81});
    generic.insert(generic.end(), {23, 86});      // the interrupt tests, on every device
    generic.insert(generic.end(), {22, 34, 99});  // the register, EEPROM and shadow-RAM tests
    // The offload, filter, VLAN and virtualisation tests.
    generic.insert(generic.end(), {10, 13, 15, 51, 54, 65, 67, 104, 105});
    generic.push_back(97);  // the protocol engine's basic test
    generic.push_back(98);  // the protocol engine's iWARP loopback test
    return WithOwnSlots(generic);
}

// ---- 100G ----

TEST_F(VrexFamiliesTest, HalvOpen_StoresItsOwnSlots_808ByteBuffer_MacLoopback_BufferFreedAtRelease) {
    ASSERT_NO_FATAL_FAILURE(Start(kHalvFunction));
    ASSERT_EQ(VrexInitializeAdapter(kHalvToolFlags, Node), KOP_SUCCESS);
    EXPECT_EQ(FilledSlots(*Node), kHalvSlots);
    EXPECT_EQ(Node->Functions.VrexFuncGetSupportedTests, _VrexHalvGetSupportedTests);
    EXPECT_EQ(Node->Functions.VrexFuncAdapterSpecificInit, _VrexHalvAdapterSpecificInit);
    ASSERT_NE(Node->HwStatistics, nullptr);
    ExpectBlockOfSize(Node->HwStatistics, VREX_HALV_HW_STATS_SIZE);
    EXPECT_EQ(Node->DefaultLoopbackMode, 1u);
    // The module has no statistics read yet: the basic counters cannot be read.
    uint64_t statistics[7] = {};
    EXPECT_EQ(VrexGetBasicHwStats(Node, statistics), VREX_OPERATOR_TERMINATION);
    EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
    EXPECT_EQ(Node->HwStatistics, nullptr);
}

TEST_F(VrexFamiliesTest, HalvSupportedTests_DriverlessLeavesOutTheLoopbacks) {
    const struct {
        bool Kernel;
        uint32_t Flags;
        std::vector<uint32_t> Ids;
    } cases[] = {
        {false, kHalvToolFlags, {3, 1, 12, 11, 46, 4, 22, 20, 21}},
        {true, kKernelFlags, {3, 1, 5, 8, 12, 11, 46, 4, 22, 20, 21}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Kernel ? "kernel" : "driverless");
        ASSERT_NO_FATAL_FAILURE(Start(kHalvFunction, c.Kernel));
        ASSERT_EQ(VrexInitializeAdapter(c.Flags, Node), KOP_SUCCESS);
        uint32_t status = 1;
        EXPECT_EQ(SupportedTests(Node, &status), c.Ids);
        EXPECT_EQ(status, KOP_SUCCESS);
        TearDown();
    }
}

TEST_F(VrexFamiliesTest, SupportedTests_ArrayTooSmall_WritesWhatFitsAndAsksForTheWholeList) {
    ASSERT_NO_FATAL_FAILURE(Start(kHalvFunction));
    ASSERT_EQ(VrexInitializeAdapter(kHalvToolFlags, Node), KOP_SUCCESS);
    for (uint32_t room : {0u, 4u, 8u}) {
        SCOPED_TRACE(room);
        std::vector<uint32_t> ids(10, 0xEEEE);
        uint32_t count = room;
        EXPECT_EQ(Node->Functions.VrexFuncGetSupportedTests(Node, &count, ids.data()), KOP_NOT_ENOUGH_SPACE);
        EXPECT_EQ(count, 9u);
        std::vector<uint32_t> expected = {3, 1, 12, 11, 46, 4, 22, 20, 21, 0xEEEE};
        for (uint32_t i = room; i < expected.size(); ++i) expected[i] = 0xEEEE;
        EXPECT_EQ(ids, expected);
    }
    uint32_t exact = 9;
    std::vector<uint32_t> ids(9, 0);
    EXPECT_EQ(Node->Functions.VrexFuncGetSupportedTests(Node, &exact, ids.data()), KOP_SUCCESS);
}

// The packet and byte counters come from the family statistics record, read where they stand.
// The emulated 40G adapter opened by the real module.
const std::string kBrakFunction =
    "function 0:3:0.0 vendor=0x7A4E device=0x2000 subvendor=0x7A4E subdevice=0x0001 model=brak "
    "bar0=mem64p:0xF0000000:0x800000 bar3=mem64p:0xF1000000:0x8000 caps=pm,msi,msix,pcie driver=brakd unit=0\n";

// The sent packets, received and transmitted bytes read from their positions of the family statistics
// (counter i holds 1000 + i) of the adapter the family's open set up.
TEST_F(VrexFamiliesTest, Counters_ReadTheirPositionsOfTheFamilyStatistics) {
    const struct {
        const char* Name;
        const std::string& Function;
        uint32_t Flags;
        uint64_t Sent, Received, Transmitted;
    } cases[] = {
        // 0x30A000, 0x30C000, 0x30E000; 0x3B0000; 0x300000
        {"100G", kHalvFunction, kHalvToolFlags, 1094u + 1095u + 1096u, 1087u, 1093u},
        // 0x33C000, 0x33CC00, 0x33D800; 0x358000; 0x328000
        {"40G", kBrakFunction, kKernelFlags, 1100u + 1101u + 1102u, 1093u, 1099u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const bool brak = &c.Function == &kBrakFunction;
        ASSERT_NO_FATAL_FAILURE(Start(c.Function, brak));
        ASSERT_EQ(VrexInitializeAdapter(c.Flags, Node), KOP_SUCCESS);
        uint64_t* counters = nullptr;
        size_t count = 0;
        if (brak) {
            KopBrakFamilyState* state = _KopBrakState(Node->Handle);
            ASSERT_NE(state, nullptr);
            counters = state->Statistics;
            count = KOP_BRAK_STATISTICS_WORDS;
        } else {
            KopHalvFamilyState* state = _KopHalvGetFamilyState(Node->Handle);
            ASSERT_NE(state, nullptr);
            counters = state->Statistics.Counters;
            count = KOP_HALV_STATISTIC_COUNT;
        }
        for (size_t i = 0; i < count; ++i) counters[i] = 1000 + i;
        EXPECT_EQ(Node->Functions.VrexFuncUpdateTxStats(Node, nullptr, 0, 0), KOP_SUCCESS);
        EXPECT_EQ(Node->Statistics.PacketsSent, c.Sent);
        uint64_t bytes = 0;
        EXPECT_EQ(Node->Functions.VrexFuncGetTotalBytesReceived(Node, &bytes), KOP_SUCCESS);
        EXPECT_EQ(bytes, c.Received);
        EXPECT_EQ(Node->Functions.VrexFuncGetTotalBytesTransmitted(Node, &bytes), KOP_SUCCESS);
        EXPECT_EQ(bytes, c.Transmitted);
        TearDown();
    }
}

// The seven basic counters, named by the registers they mirror, from the block the statistics read
// copies into the node's buffer; without a buffer the read fails.
TEST_F(VrexFamiliesTest, BasicHwStats_MapTheBlocksCounters_AndFailWithoutABuffer) {
    const struct {
        uint32_t Module;
        uint16_t DeviceId;
        std::array<uint64_t, 7> Expected;
        std::vector<std::string> MissingBufferLines;
    } cases[] = {
        // 0x294C04, 0x380100, 0x380180, 0x381300 group, 0x3811C0 group, 0x3B2000 group, 0x30A000 group
        {7,
         0x1000,
         {1091, 1015, 1017, 1001 + 1002 + 1003, 1007 + 1008 + 1009, 1088 + 1089 + 1090, 1094 + 1095 + 1096},
         {"Error: Couldn't get pointer to Hw Statistics "}},
        // 0x310000, 0x300080, 0x3000C0, 0x3005A0 group, 0x3009C0 group, 0x36C000 group, 0x33C000 group
        {5,
         0x2000,
         {1097, 1014, 1016, 1001 + 1002 + 1003, 1007 + 1008 + 1009, 1094 + 1095 + 1096, 1100 + 1101 + 1102},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Module);
        ServeWithTestFamily(c.Module, c.DeviceId, (uint64_t{c.Module} << 16) | 1, {.Statistics = true});
        ASSERT_NO_FATAL_FAILURE(Start(TestFunction(c.DeviceId), true));
        ASSERT_EQ(VrexInitializeAdapter(kKernelFlags, Node), KOP_SUCCESS);
        std::array<uint64_t, 7> statistics{};
        EXPECT_EQ(VrexGetBasicHwStats(Node, statistics.data()), KOP_SUCCESS);
        EXPECT_EQ(statistics, c.Expected);
        KopFreeMemory(Node->HwStatistics, __FILE__, __LINE__);
        Node->HwStatistics = nullptr;
        DebugLogCapture log;
        log.Start(Host->host(), 0xFFFFFFFF & ~KOP_DEBUG_SDK_FUNCTION);
        EXPECT_EQ(VrexGetBasicHwStats(Node, statistics.data()), VREX_OPERATOR_TERMINATION);
        // Only the 100G table says why.
        EXPECT_EQ(log.Lines(Host->host()), c.MissingBufferLines);
        TearDown();
    }
}

TEST_F(VrexFamiliesTest, DefaultLinkSettings_AdvertiseTheCapabilities_OrTheFamilysFallback) {
    const struct {
        uint32_t Module;
        uint16_t DeviceId;
        bool Capabilities;
        uint32_t Speed;
        std::vector<std::string> Lines;  // of the link category
    } cases[] = {
        {7, 0x1000, true, 0x4200, {}},
        {7, 0x1000, false, 0, {"ERROR: Could not get default AN Link Speed."}},
        {5, 0x2000, true, 0x4200, {}},
        {5, 0x2000, false, 128, {"ERROR: Could not get default AN Link Speed, set it to 10Gb."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Module) + (c.Capabilities ? " capabilities" : " no capabilities"));
        ServeWithTestFamily(c.Module, c.DeviceId, (uint64_t{c.Module} << 16) | 1, {.LinkCapabilities = c.Capabilities});
        ASSERT_NO_FATAL_FAILURE(Start(TestFunction(c.DeviceId), true));
        ASSERT_EQ(VrexInitializeAdapter(kKernelFlags, Node), KOP_SUCCESS);
        KOP_LINK_SETTINGS settings;
        std::memset(&settings, 0xA5, sizeof(settings));
        DebugLogCapture log;
        log.Start(Host->host(), KOP_DEBUG_GET_LINK);
        EXPECT_EQ(Node->Functions.VrexFuncGetDefaultLinkSettings(Node, &settings), KOP_SUCCESS);
        EXPECT_EQ(log.Lines(Host->host()), c.Lines);
        KOP_LINK_SETTINGS expected{};
        expected.AutoNegEnabled = 1;
        expected.AutoNegAdvertisedSpeedDuplex = c.Speed;
        expected.ForcedSpeedDuplex = 0xFFFF;
        expected.FamilyFlag = 1;
        EXPECT_EQ(std::memcmp(&settings, &expected, sizeof(settings)), 0);
        TearDown();
    }
}

// ---- 40G ----

TEST_F(VrexFamiliesTest, BrakFill_StoresItsOwnSlots_848ByteBuffer_LoopbackByGeneration) {
    const struct {
        uint64_t MacType;
        uint32_t Loopback;
    } cases[] = {{0x50001, 1}, {0x50003, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.MacType);
        ServeWithTestFamily(5, 0x2000, c.MacType, {});
        ASSERT_NO_FATAL_FAILURE(Start(TestFunction(0x2000), true));
        ASSERT_EQ(VrexInitializeAdapter(kKernelFlags, Node), KOP_SUCCESS);
        EXPECT_EQ(FilledSlots(*Node), BrakSlots(false));
        EXPECT_EQ(Node->Functions.VrexFuncGetSupportedTests, _VrexBrakGetSupportedTests);
        ASSERT_NE(Node->HwStatistics, nullptr);
        ExpectBlockOfSize(Node->HwStatistics, VREX_BRAK_HW_STATS_SIZE);
        EXPECT_EQ(Node->DefaultLoopbackMode, c.Loopback);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        EXPECT_EQ(Node->HwStatistics, nullptr);
        TearDown();
    }
}

TEST_F(VrexFamiliesTest, BrakSupportedTests_ByGenerationAndDeviceGroup) {
    const uint16_t base_t = VREX_BRAK_BASE_T_SET[1];
    const struct {
        const char* Name;
        uint16_t DeviceId;
        uint64_t MacType;
        StandIns Answers;
        uint16_t SubsystemVendor;
        std::vector<uint32_t> Ids;
    } cases[] = {
        {"first generation", 0x2000, 0x50001, {}, 0x7A4E, {1,  3,  55, 49, 11, 4,  56, 5,  8,  12, 31, 19,
                                                           20, 21, 41, 46, 57, 58, 59, 60, 66, 23, 22}},
        {"with a flash", 0x2000, 0x50001, {.Flash = true}, 0x7A4E, {1,  3,  55, 49, 63, 11, 4,  56, 5,  8,  12, 31,
                                                                    19, 20, 21, 41, 46, 57, 58, 59, 60, 66, 23, 22}},
        {"flash of size 0", 0x2000, 0x50001, {.EmptyFlash = true}, 0x7A4E, {1,  3,  55, 49, 11, 4,  56, 5,
                                                                            8,  12, 31, 19, 20, 21, 41, 46,
                                                                            57, 58, 59, 60, 66, 23, 22}},
        {"OEM subsystem vendor", 0x2000, 0x50001, {}, VREX_BRAK_OEM_SUBSYSTEM_VENDOR, {1,  3,  55, 49, 11, 4,  56, 5,
                                                                                       8,  12, 31, 19, 20, 21, 41, 57,
                                                                                       58, 59, 60, 66, 23, 22}},
        {"25G pair, upper member", VREX_BRAK_25G_PAIR | 1, 0x50001, {}, 0x7A4E, {1,  3,  55, 49, 11, 4,  56, 5,  8,
                                                                                 6,  65, 47, 2,  12, 31, 19, 20, 21,
                                                                                 41, 46, 57, 58, 59, 60, 66, 23, 22}},
        {"BASE-T, second generation", base_t, 0x50003, {}, 0x7A4E, {1,  3,  55, 49, 11, 4,  56, 8,  6,  65, 12, 19,
                                                                    20, 21, 41, 57, 58, 59, 60, 66, 23, 22, 62}},
        {"copper, lower member", VREX_BRAK_COPPER_LOWER, 0x50003, {}, 0x7A4E, {1,  3,  55, 49, 11, 4,  56, 12, 19, 20,
                                                                               21, 41, 57, 58, 59, 60, 66, 23, 22, 62}},
        {"copper, upper member", VREX_BRAK_COPPER_UPPER, 0x50001, {}, 0x7A4E, {1,  3,  55, 49, 11, 4,  56, 5,
                                                                               8,  6,  12, 31, 19, 20, 21, 41,
                                                                               57, 58, 59, 60, 66, 23, 22}},
        {"second-generation SFP+", VREX_BRAK_SFP_PLUS, 0x50003, {}, 0x7A4E, {1,  3,  55, 49, 11, 4,  56, 12, 19, 20,
                                                                             21, 41, 57, 58, 59, 60, 66, 23, 22, 62}},
        {"PHY reset blocked, first generation",
         0x2000,
         0x50001,
         {.PhyResetBlocked = true},
         0x7A4E,
         {1, 3, 55, 49, 11, 4}},
        {"PHY reset blocked, second generation",
         0x2038,
         0x50003,
         {.PhyResetBlocked = true},
         0x7A4E,
         {1, 3, 55, 49, 11, 4, 62}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ServeWithTestFamily(5, c.DeviceId, c.MacType, c.Answers);
        ASSERT_NO_FATAL_FAILURE(Start(TestFunction(c.DeviceId, c.SubsystemVendor), true));
        ASSERT_EQ(VrexInitializeAdapter(kKernelFlags, Node), KOP_SUCCESS);
        uint32_t status = 1;
        EXPECT_EQ(SupportedTests(Node, &status), c.Ids);
        EXPECT_EQ(status, KOP_SUCCESS);
        TearDown();
    }
}

// The emulated 40G adapter opened by the real module: the device capabilities decide the default
// loopback mode and the list (NPAR: no link test; Flex10: the short list).
TEST_F(VrexFamiliesTest, BrakOpen_NparAndFlex10_DecideLoopbackModeAndList) {
    const std::string function =
        "function 0:3:0.0 vendor=0x7A4E device=0x2000 subvendor=0x7A4E subdevice=0x0001 model=brak "
        "bar0=mem64p:0xF0000000:0x800000 bar3=mem64p:0xF1000000:0x8000 caps=pm,msi,msix,pcie driver=brakd unit=0";
    const struct {
        const char* Keys;
        uint32_t Loopback;
        bool Link;      // 11 listed
        bool LongList;  // 56 listed
    } cases[] = {
        {"", 1, true, true},
        {"npar=1", 6, false, true},
        {"flex10_status=1", 6, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Keys);
        ASSERT_NO_FATAL_FAILURE(Start(function + " " + c.Keys + "\n", true));
        ASSERT_EQ(VrexInitializeAdapter(kKernelFlags, Node), KOP_SUCCESS);
        EXPECT_EQ(FilledSlots(*Node), BrakSlots(!c.Link));  // NPAR: no link test, no responder
        EXPECT_EQ(Node->DefaultLoopbackMode, c.Loopback);
        const std::vector<uint32_t> ids = SupportedTests(Node);
        auto listed = [&](uint32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
        EXPECT_EQ(listed(11), c.Link);
        EXPECT_EQ(listed(56), c.LongList);
        // MAC loopback needs the long list without NPAR; wake-up filters need the MAC loopback mode.
        EXPECT_EQ(listed(5), c.LongList && c.Link);
        EXPECT_EQ(listed(46), c.LongList && c.Loopback == 1);
        EXPECT_EQ(VrexReleaseAdapter(Node), KOP_SUCCESS);
        EXPECT_EQ(Node->HwStatistics, nullptr);
        TearDown();
    }
}

// Driverless, the list is empty unless the node was opened with flag 0x10000000.
TEST_F(VrexFamiliesTest, BrakSupportedTests_Driverless_EmptyWithoutTheListFlag) {
    const struct {
        uint32_t Flags;
        uint32_t Room;
        uint32_t Count;
        uint32_t Status;
    } cases[] = {
        {kKernelFlags, 0, 0, KOP_SUCCESS},
        {kKernelFlags, 67, 0, KOP_SUCCESS},
        {kKernelFlags | kListInDriverless, 67, 23, KOP_SUCCESS},
        {kKernelFlags | kListInDriverless, 5, 23, KOP_NOT_ENOUGH_SPACE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Flags) + " room " + std::to_string(c.Room));
        ServeWithTestFamily(5, 0x2000, 0x50001, {});
        ASSERT_NO_FATAL_FAILURE(Start(TestFunction(0x2000)));
        ASSERT_EQ(VrexInitializeAdapter(c.Flags, Node), KOP_SUCCESS);
        std::vector<uint32_t> ids(67, 0xEEEE);
        uint32_t count = c.Room;
        EXPECT_EQ(Node->Functions.VrexFuncGetSupportedTests(Node, &count, ids.data()), c.Status);
        EXPECT_EQ(count, c.Count);
        const uint32_t written = std::min(c.Count, c.Room);
        for (uint32_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i] == 0xEEEE, i >= written) << i;
        TearDown();
    }
}

}  // namespace

}  // namespace vrexfamilies_test

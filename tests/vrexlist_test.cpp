// Adapter lists and nodes of the diagnostics library: the list selectors, the user filter, the
// order by location, opening and releasing nodes through the access layer, the per-module
// test-table gates, and what a freed list leaves behind. Supported devices are served by the
// test family (tests/support/testfamily) on the emulator's "model=test" devices; plain
// functions are accepted by no module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/test/testmodel.h"
#include "emupci.h"
#include "kop.h"
#include "support/testfamily.h"
#include "support/testhost.h"
#include "vrex.h"

namespace vrexlist_test {

namespace {

// Opening a node of this module succeeds and leaves its test table empty, so a table that held a
// stale slot before the open and is empty after it must have been cleared by the open.
constexpr uint32_t kDefaultModule = 9;  // a family without a test table

// Builds one line of the machine description. Tests tell the functions apart by their subdevice
// number, read back from the configuration header. The text has to fit in 256 bytes: snprintf
// would cut a longer one and drop the newline that separates it from the next function.
std::string TestFunction(const char* where, uint32_t subdevice, uint32_t bar, int unit) {
    char line[256];
    std::snprintf(line, sizeof(line),
                  "function %s vendor=0x7A4E device=0x0E57 subvendor=0x7A4E subdevice=0x%04X model=test "
                  "bar0=mem32:0x%08X:0x10000 driver=brakd unit=%d\n",
                  where, subdevice, bar, unit);
    return line;
}

// Listed out of order: three functions of the test family (0:3:0 is a two-function device) and
// two plain functions, one of them a storage controller.
const std::string kMachine = TestFunction("0:3:0.1", 2, 0xF0010000, 1) + TestFunction("0:3:0.0", 1, 0xF0000000, 0) +
                             TestFunction("1:0:0.0", 3, 0xF0020000, 2) +
                             "function 0:2:5.0 vendor=0x7A00 device=0x0001\n"
                             "function 0:4:0.0 vendor=0x7A00 device=0x0002 class=0x010000\n";

// Expected orders are written as Where() prints them, segment:bus:device.function, so "1:0:0.0" is
// bus 0 of segment 1 and sorts after bus 4 of segment 0.
const std::vector<std::string> kAll = {"0:2:5.0", "0:3:0.0", "0:3:0.1", "0:4:0.0", "1:0:0.0"};
const std::vector<std::string> kSupported = {"0:3:0.0", "0:3:0.1", "1:0:0.0"};

// Builds a location that carries the marker, with its other fields zero. The marker matters:
// describing a node from such a location builds a device record, while the same packed value
// without it gives only the configuration header.
KOP_DEVICE_LOCATION Extended(uint32_t segment, uint32_t bus, uint32_t device, uint32_t function) {
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(segment, bus, device, function);
    location.Marker = KOP_LOCATION_MARKER;
    return location;
}

// Low and High split a location into its first and second 8 bytes, the form in which
// VrexAddAdapterToList and _VrexInitializeAdapterNode take it. Copying with memcpy avoids
// alignment and aliasing trouble.
uint64_t Low(const KOP_DEVICE_LOCATION& location) {
    uint64_t low = 0;
    std::memcpy(&low, &location, sizeof(low));
    return low;
}

uint64_t High(const KOP_DEVICE_LOCATION& location) {
    uint64_t high = 0;
    std::memcpy(&high, reinterpret_cast<const uint8_t*>(&location) + sizeof(high), sizeof(high));
    return high;
}

// Prints the numbers in decimal without padding. Expected strings must be written the same way,
// and the node must not be null.
std::string Where(VREX_ADAPTER_NODE* node) {
    uint32_t packed = VrexGetAdapterLocation(node)->Packed;
    return std::to_string(KopLocationSegment(packed)) + ":" + std::to_string(KopLocationBus(packed)) + ":" +
           std::to_string(KopLocationDevice(packed)) + "." + std::to_string(KopLocationFunction(packed));
}

std::vector<std::string> Locations(VREX_ADAPTER_NODE* head) {
    std::vector<std::string> out;
    // A null head counts zero nodes, so an empty list gives an empty vector and can be compared
    // like any other result.
    for (uint32_t i = 0; i < VrexGetAdapterCount(head); ++i) out.push_back(Where(VrexGetAdapterListItem(head, i)));
    return out;
}

// Looks at the raw bytes of the table instead of naming its slots, so a slot added later is
// covered too. It relies on a null function pointer being stored as zero bytes.
bool TableIsEmpty(const VREX_ADAPTER_NODE& node) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&node.Functions);
    return std::all_of(bytes, bytes + sizeof(node.Functions), [](uint8_t b) { return b == 0; });
}

// Serves as a recognisable non-null slot value. Tests compare its address or look for its absence,
// and do not call it.
uint32_t DummySlot(VREX_ADAPTER_NODE*) { return KOP_SUCCESS; }

// Owns the emulated machine, the test family and two list heads. A test that needs devices calls
// Start() first; tests that work on a local node or on the library's global lists run without it,
// and TearDown copes with both.
class VrexListTest : public ::testing::Test {
protected:
    // The host has to exist before the library is initialised on top of it. Kernel mode adds a
    // line to the machine text that reports the driver as loaded and swaps the driverless flag for
    // the one that skips the version check.
    void Start(const std::string& machine = kMachine, bool kernel_mode = false) {
        Host = std::make_unique<TestHost>((kernel_mode ? "machine pyx_driver=loaded\n" : "") + machine);
        uint32_t flags = KOP_INIT_OS_QUIET | (kernel_mode ? KOP_INIT_OS_SKIP_VERSION_CHECK : KOP_INIT_OS_DRIVERLESS);
        ASSERT_EQ(KopInitializeOsEx(flags), KOP_SUCCESS);
        // The filter and the multi-adapter list are global to the library, so they are emptied
        // here and again in TearDown to keep one test from affecting the next.
        VrexClearAdapterFilter();
        VrexClearTxRxAdapterList();
    }
    // The order matters: freeing a list releases the handles its nodes still hold, which needs the
    // library and the host alive. Only then is the library shut down, and the host goes last. A
    // head that is already null is left alone.
    void TearDown() override {
        VrexFreeAdapterList(&List);
        VrexFreeAdapterList(&Other);
        VrexClearAdapterFilter();
        VrexClearTxRxAdapterList();
        // Without a host Start() was not called, and there is no initialised library to exit.
        if (Host) KopExitOs();
        Host.reset();
    }
    // Gives the switches that steer the family and the counters of its opens and releases. It
    // dereferences Module, so it cannot be used after a test has reset that pointer.
    TestFamilyConfig& Family() { return Module->Config(); }
    // A node of `List` by its location.
    VREX_ADAPTER_NODE* Node(const std::string& where) {
        // The pointer returned belongs to the list and dies with it. After another
        // VrexGenerateAdapterList on List the node must be looked up again. A location that is not
        // in the list gives null.
        for (uint32_t i = 0; i < VrexGetAdapterCount(List); ++i) {
            if (Where(VrexGetAdapterListItem(List, i)) == where) return VrexGetAdapterListItem(List, i);
        }
        return nullptr;
    }

    // Exists from the fixture's construction until after TearDown, so the releases made while the
    // lists are freed still reach the family.
    std::unique_ptr<TestFamilyModule> Module = std::make_unique<TestFamilyModule>(kDefaultModule);
    std::unique_ptr<TestHost> Host;
    // List and Other must be null or a valid head at any time, because TearDown frees both
    // whatever the test did.
    VREX_ADAPTER_NODE* List = nullptr;
    VREX_ADAPTER_NODE* Other = nullptr;
};

// ---- building lists ----

TEST_F(VrexListTest, GenerateAdapterList_EachSelector_KeepsItsFunctionsInLocationOrder) {
    Start();
    Family().Special = true;
    struct Case {
        uint32_t Selector;
        std::vector<std::string> Expected;
        uint32_t Status;
    };
    // The network selector drops 0:4:0.0, the function described with the storage class 0x010000,
    // and keeps the plain 0:2:5.0, which has no class in its description. Selectors 0 and 4 build
    // nothing.
    const Case cases[] = {
        {VREX_LIST_ALL_FUNCTIONS, kAll, KOP_SUCCESS},
        {VREX_LIST_NETWORK_CONTROLLERS, {"0:2:5.0", "0:3:0.0", "0:3:0.1", "1:0:0.0"}, KOP_SUCCESS},
        {VREX_LIST_SUPPORTED_ADAPTERS, kSupported, KOP_SUCCESS},
        {VREX_LIST_SPECIAL_DEVICES, kSupported, KOP_SUCCESS},
        {0, {}, VREX_ADAPTER_LIST_NOT_GENERATED},
        {4, {}, VREX_ADAPTER_LIST_NOT_GENERATED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Selector);
        // Each build frees the list it is given first.
        EXPECT_EQ(VrexGenerateAdapterList(c.Selector, 0, &List), c.Status);
        EXPECT_EQ(Locations(List), c.Expected);
        // When selector 0 runs, List still holds the three nodes of the case before it. A null
        // head therefore shows that a build that fails has also let go of the old list.
        if (c.Expected.empty()) {
            EXPECT_EQ(List, nullptr);
        }
    }
    EXPECT_EQ(Family().Opens, 0);

    // A described node: its records and no handle.
    ASSERT_EQ(VrexGenerateAdapterList(VREX_LIST_SUPPORTED_ADAPTERS, 0, &List), KOP_SUCCESS);
    VREX_ADAPTER_NODE* node = Node("0:3:0.1");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(VrexGetAdapterHandle(node), nullptr);
    EXPECT_EQ(node->Device.DeviceId, kTestFamilyDeviceId);
    const uint8_t* header = VrexGetDeviceInformation(node);
    // Configuration space is little-endian, so the low byte comes first. At 0x2E the bytes 02 00
    // give 0x0002, the subdevice that kMachine assigns to 0:3:0.1.
    EXPECT_EQ(header[0] | header[1] << 8, KOP_MAKER_VENDOR_ID);
    EXPECT_EQ(header[0x2E] | header[0x2F] << 8, 0x0002);
}

TEST_F(VrexListTest, GenerateAdapterList_NoFunctions_Answers7016WithEmptyList) {
    // An empty description gives a machine with no functions at all, so even the widest selector
    // finds nothing.
    Start("");
    EXPECT_EQ(VrexGenerateAdapterList(VREX_LIST_ALL_FUNCTIONS, 0, &List), VREX_ADAPTER_LIST_NOT_GENERATED);
    EXPECT_EQ(List, nullptr);
    EXPECT_EQ(VrexGenerateAdapterList(VREX_LIST_ALL_FUNCTIONS, 0, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(VrexListTest, GenerateAdapterList_UserFilter_KeepsFunctionsMatchingARow) {
    Start();
    constexpr uint16_t kAny = VREX_FILTER_ANY;
    struct Case {
        std::vector<VREX_ADAPTER_FILTER> Rows;
        std::vector<std::string> Expected;
    };
    // A row matches when its fields all match, and a function is kept when one row does. In the
    // third case the first row takes 0:4:0.0 by vendor and device, and the second takes 1:0:0.0 by
    // subvendor and subdevice 3.
    const Case cases[] = {
        {{{kAny, kAny, kAny, kAny}}, kAll},
        {{{KOP_MAKER_VENDOR_ID, kAny, kAny, 0x0002}}, {"0:3:0.1"}},
        {{{0x7A00, 0x0002, kAny, kAny}, {kAny, kAny, KOP_MAKER_VENDOR_ID, 0x0003}}, {"0:4:0.0", "1:0:0.0"}},
        {{{0x1111, kAny, kAny, kAny}}, {}},
    };
    // Taken by value because the setter wants a pointer to rows that are not const. The library
    // keeps that pointer and not a copy of the rows, so they have to stay alive until the list is
    // built.
    for (Case c : cases) {
        // A filter has to be cleared before the next one is set: the first two cases both have one
        // row, and a second filter with the same count is refused.
        VrexClearAdapterFilter();
        ASSERT_EQ(VrexSetAdapterFilter(c.Rows.data(), static_cast<uint32_t>(c.Rows.size())), KOP_SUCCESS);
        VrexGenerateAdapterList(VREX_LIST_ALL_FUNCTIONS, 0, &List);
        EXPECT_EQ(Locations(List), c.Expected);
    }
}

TEST_F(VrexListTest, SetAdapterFilter_SameRowsOrSameCount_RefusedUntilCleared) {
    VREX_ADAPTER_FILTER first[2] = {};
    VREX_ADAPTER_FILTER second[1] = {};
    VrexClearAdapterFilter();
    EXPECT_EQ(VrexSetAdapterFilter(first, 0), KOP_INVALID_PARAMETER);  // 0 rows equals "no filter"
    EXPECT_EQ(VrexSetAdapterFilter(first, 1), KOP_SUCCESS);
    // A different array, but one row again: the equal count is enough for a refusal.
    EXPECT_EQ(VrexSetAdapterFilter(second, 1), KOP_INVALID_PARAMETER);
    // Now the count differs and the array is the same, which is refused as well. Both refusals
    // leave the first filter in force, as the check of the global pointer shows.
    EXPECT_EQ(VrexSetAdapterFilter(first, 2), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Global_UserAdapterFilter, first);
    EXPECT_EQ(VrexClearAdapterFilter(), KOP_SUCCESS);
    EXPECT_EQ(VrexSetAdapterFilter(second, 1), KOP_SUCCESS);
    EXPECT_EQ(Global_UserAdapterFilter, second);
    VrexClearAdapterFilter();
}

// ---- order ----

TEST_F(VrexListTest, CompareAdapterLocation_SegmentThenBusDeviceFunction_IgnoresBits16To23) {
    struct Case {
        uint32_t First;
        uint32_t Second;
        uint32_t Expected;
    };
    // The comparison answers 0 for equal, 1 when the first node comes earlier and 2 when it comes
    // later, not a negative or positive number. In the first case segment 0 wins over segment 1
    // although its bus, device and function are all higher.
    const Case cases[] = {
        {KopMakePackedLocation(0, 9, 31, 7), KopMakePackedLocation(1, 0, 0, 0), 1},
        {KopMakePackedLocation(0, 3, 0, 0), KopMakePackedLocation(0, 2, 31, 7), 2},
        {KopMakePackedLocation(0, 3, 4, 0), KopMakePackedLocation(0, 3, 5, 0), 1},
        {KopMakePackedLocation(0, 3, 0, 1), KopMakePackedLocation(0, 3, 0, 0), 2},
        {KopMakePackedLocation(0, 3, 0, 0) | 0x00AA0000, KopMakePackedLocation(0, 3, 0, 0) | 0x00110000, 0},
    };
    for (const Case& c : cases) {
        VREX_ADAPTER_NODE first{};
        VREX_ADAPTER_NODE second{};
        first.Location.Packed = c.First;
        second.Location.Packed = c.Second;
        EXPECT_EQ(_VrexCompareAdapterLocation(&first, &second), c.Expected) << std::hex << c.First << " " << c.Second;
    }
}

TEST_F(VrexListTest, SortAdapterList_ShuffledAdds_SortedByLocation_EqualsKeepTheirOrder) {
    Start();
    // The nodes are added without being opened, and adding keeps the order of the calls. The plain
    // function 0:2:5.0 can be added too, although no module supports it.
    for (const KOP_DEVICE_LOCATION& at :
         {Extended(0, 3, 0, 1), Extended(0, 3, 0, 0), Extended(1, 0, 0, 0), Extended(0, 2, 5, 0)}) {
        ASSERT_NE(VrexAddAdapterToList(&List, Low(at), High(at), nullptr, 0, 0), nullptr);
    }
    EXPECT_EQ(Locations(List), (std::vector<std::string>{"0:3:0.1", "0:3:0.0", "1:0:0.0", "0:2:5.0"}));
    // The sort takes the address of the head because the first node may change: here it goes from
    // 0:3:0.1 to 0:2:5.0. It returns the same address.
    EXPECT_EQ(VrexSortAdapterList(&List, _VrexCompareAdapterLocation), &List);
    EXPECT_EQ(Locations(List), (std::vector<std::string>{"0:2:5.0", "0:3:0.0", "0:3:0.1", "1:0:0.0"}));
    // The plain form keeps the configuration header it read.
    const uint8_t* header = VrexGetDeviceInformation(Node("0:3:0.1"));
    EXPECT_EQ(header[0x2E] | header[0x2F] << 8, 0x0002);

    // Locations equal but for bits 16-23 keep their list order.
    for (uint32_t packed : {0x00AA0300u, 0x00110300u, 0x00000200u}) {
        VREX_ADAPTER_NODE node{};
        node.Location.Packed = packed;
        // The node is a local of this loop, and Other is read after the loop. The order checked
        // below can hold only if the append stores a copy.
        ASSERT_NE(_VrexAppendAdapterNode(&node, &Other), nullptr);
    }
    VrexSortAdapterList(&Other, _VrexCompareAdapterLocation);
    std::vector<uint32_t> order;
    // The whole packed values are collected, since the two equal locations differ only in bits
    // 16-23. 0x00AA0300 stays ahead of 0x00110300 although it is the larger number, which shows
    // that the sort is stable.
    for (VREX_ADAPTER_NODE* node = Other; node != nullptr; node = node->Next) order.push_back(node->Location.Packed);
    EXPECT_EQ(order, (std::vector<uint32_t>{0x00000200u, 0x00AA0300u, 0x00110300u}));
}

// ---- describing a node ----

TEST_F(VrexListTest, FillAdapterNodeInfo_DescribesFromLocation_OpensNothing) {
    Start();
    // Left without the marker, so describing it builds no device record.
    KOP_DEVICE_LOCATION packed{};
    packed.Packed = KopMakePackedLocation(0, 3, 0, 1);
    // A virtual function of a module that builds no device records for them.
    KOP_DEVICE_LOCATION no_record = Extended(0, 3, 0, 1);
    no_record.VirtualFunction = 1;
    no_record.ModuleNumber = 5;
    struct Case {
        KOP_DEVICE_LOCATION Location;
        bool DeviceRecord;
        uint16_t Subdevice;
    };
    const Case cases[] = {
        {Extended(0, 3, 0, 1), true, 0x0002},  // device record built, header read from it
        {packed, false, 0x0002},               // header read from configuration space
        {no_record, false, 0},                 // no record: never read as a header, empty header
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Location.Packed);
        auto node = std::make_unique<VREX_ADAPTER_NODE>();
        // A leftover value: the fill must reset the state of a node that was used before.
        node->TestState = 3;
        EXPECT_EQ(_VrexFillAdapterNodeInfo(&c.Location, node.get()), KOP_SUCCESS);
        EXPECT_EQ(node->TestState, 0u);
        EXPECT_EQ(node->Location.Packed, c.Location.Packed);
        EXPECT_EQ(KopIsDeviceInformationValid(&node->Device), c.DeviceRecord);
        EXPECT_EQ(node->PciHeader[0x2E] | node->PciHeader[0x2F] << 8, c.Subdevice);
        EXPECT_EQ(node->Handle, nullptr);
    }
    EXPECT_EQ(Family().Opens, 0);
}

// ---- opening and releasing ----

TEST_F(VrexListTest, InitializeAndRelease_ListNode_GoThroughTheAccessLayer) {
    Start();
    ASSERT_EQ(VrexGenerateAdapterList(VREX_LIST_SUPPORTED_ADAPTERS, 0, &List), KOP_SUCCESS);
    VREX_ADAPTER_NODE* node = Node("0:3:0.1");
    node->Functions.VrexFuncTestEeprom = DummySlot;  // left from an earlier open

    ASSERT_EQ(VrexInitializeAdapter(KOP_INIT_EEPROM, node), KOP_SUCCESS);
    KOP_ADAPTER_HANDLE handle = VrexGetAdapterHandle(node);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Family().Opens, 1);
    EXPECT_EQ(Family().LastInitFlags, KOP_INIT_EEPROM);
    EXPECT_EQ(Family().LastLocation.Packed, KopMakePackedLocation(0, 3, 0, 1));
    EXPECT_EQ(VrexGetInitFlags(node), KOP_INIT_EEPROM);
    EXPECT_EQ(KopGetClientAdapter(handle), node);
    // The link works both ways: the handle stores the node as its client, and the list can be
    // searched for the handle.
    EXPECT_EQ(VrexFindAdapterByHandle(handle, List), node);
    EXPECT_TRUE(TableIsEmpty(*node));

    // The release frees the node's buffers, the register script included.
    node->HwStatistics = KOP_ALLOCATE(64);
    // Each line is pushed in front of the last. With two of them the release has to follow the
    // Next pointers, not just free the head. They come from KOP_ALLOCATE because the library frees
    // them.
    for (int i = 0; i < 2; ++i) {
        auto* line = static_cast<VREX_REGISTER_SCRIPT_LINE*>(KOP_ALLOCATE(sizeof(VREX_REGISTER_SCRIPT_LINE)));
        line->Next = node->RegisterScript;
        node->RegisterScript = line;
    }
    EXPECT_EQ(VrexReleaseAdapter(node), KOP_SUCCESS);
    EXPECT_EQ(Family().Releases, 1);
    EXPECT_EQ(VrexGetAdapterHandle(node), nullptr);
    EXPECT_EQ(node->HwStatistics, nullptr);
    EXPECT_EQ(node->RegisterScript, nullptr);
    // The old handle value is only checked here and must not be dereferenced, since its adapter
    // has been released.
    EXPECT_FALSE(_KopIsAdapterHandleValid(handle, __FILE__, __LINE__));
    EXPECT_EQ(Where(node), "0:3:0.1");  // still described, can be opened again

    EXPECT_EQ(VrexReleaseAdapter(node), KOP_INVALID_PARAMETER);  // not open
    // The refused second release stops before the family, so its counter stays at 1.
    EXPECT_EQ(Family().Releases, 1);
}

TEST_F(VrexListTest, GenerateAdapterList_OpenFlagLowByte_OpensEachListElement) {
    Start();
    // Only the low byte of the open flag decides: 0x100 has a zero low byte and just describes the
    // nodes, while 0x101 opens them.
    ASSERT_EQ(VrexGenerateAdapterList(VREX_LIST_SUPPORTED_ADAPTERS, 0x100, &List), KOP_SUCCESS);
    EXPECT_EQ(Family().Opens, 0);

    ASSERT_EQ(VrexGenerateAdapterList(VREX_LIST_SUPPORTED_ADAPTERS, 0x101, &List), KOP_SUCCESS);
    EXPECT_EQ(Family().Opens, 3);
    for (uint32_t i = 0; i < VrexGetAdapterCount(List); ++i) {
        VREX_ADAPTER_NODE* node = VrexGetAdapterListItem(List, i);
        ASSERT_NE(VrexGetAdapterHandle(node), nullptr);
        EXPECT_EQ(KopGetClientAdapter(VrexGetAdapterHandle(node)), node);
    }
    VrexFreeAdapterList(&List);
    EXPECT_EQ(List, nullptr);
    // The list built with 0x100 was freed by the second build without adding releases, as its
    // nodes held no handles. The three counted here belong to the opened list.
    EXPECT_EQ(Family().Releases, 3);
}

TEST_F(VrexListTest, InitializeAdapter_OpenNode_ReleasesTheOldHandleFirst) {
    Start();
    ASSERT_EQ(VrexGenerateAdapterList(VREX_LIST_SUPPORTED_ADAPTERS, 1, &List), KOP_SUCCESS);
    VREX_ADAPTER_NODE* node = Node("0:3:0.0");
    ASSERT_EQ(VrexInitializeAdapter(0, node), KOP_SUCCESS);
    // Three opens come from building the list with flag 1 and the fourth from initialising the
    // node again, which releases one old handle.
    EXPECT_EQ(Family().Opens, 4);
    EXPECT_EQ(Family().Releases, 1);
    EXPECT_NE(VrexGetAdapterHandle(node), nullptr);
}

TEST_F(VrexListTest, InitializeAdapter_FamilyOpenFails_AnswersItsStatus_TableUntouched) {
    Start();
    ASSERT_EQ(VrexGenerateAdapterList(VREX_LIST_SUPPORTED_ADAPTERS, 0, &List), KOP_SUCCESS);
    VREX_ADAPTER_NODE* node = Node("0:3:0.0");
    node->Functions.VrexFuncTestEeprom = DummySlot;
    Family().InitializeStatus = KOP_RESOURCE_ALLOCATION_FAILED;
    EXPECT_EQ(VrexInitializeAdapter(0, node), KOP_RESOURCE_ALLOCATION_FAILED);
    EXPECT_EQ(VrexGetAdapterHandle(node), nullptr);
    // The table is cleared only once the open has succeeded. A failed open therefore leaves old
    // slots in place, and a null handle is the sign that the node is not open.
    EXPECT_EQ(node->Functions.VrexFuncTestEeprom, DummySlot);
}

TEST_F(VrexListTest, InitializeAdapter_TxRxFlag_PreparesRandomTableAndQueueCounters) {
    Start(kMachine, true);
    ASSERT_EQ(VrexGenerateAdapterList(VREX_LIST_SUPPORTED_ADAPTERS, 0, &List), KOP_SUCCESS);
    struct Case {
        uint32_t Flags;
        bool TxRx;
    };
    // The same node is opened three times without rebuilding the list. The plain open runs first,
    // while the node has no TxRx state yet. The repeated TxRx open checks that a node already
    // prepared gets a full permutation again.
    for (Case c : {Case{KOP_INIT_EEPROM, false}, Case{KOP_INIT_TXRX, true}, Case{KOP_INIT_TXRX, true}}) {
        SCOPED_TRACE(c.Flags);
        VREX_ADAPTER_NODE* node = Node("1:0:0.0");
        ASSERT_EQ(VrexInitializeAdapter(c.Flags, node), KOP_SUCCESS);
        EXPECT_EQ(node->QueueCounters != nullptr, c.TxRx);  // one queue: the family names no count
        // Sorting works on a copy, so the table in the node is not disturbed. If the sorted bytes
        // read 0, 1, 2 and so on, each value occurs exactly once.
        std::vector<uint8_t> table(node->RandomTable, node->RandomTable + VREX_RANDOM_TABLE_SIZE);
        std::vector<uint8_t> sorted = table;
        std::sort(sorted.begin(), sorted.end());
        if (c.TxRx) {
            for (uint32_t i = 0; i < VREX_RANDOM_TABLE_SIZE; ++i) ASSERT_EQ(sorted[i], i);  // a permutation
            // An unshuffled table would also pass the permutation check, so the order itself must
            // differ from the sorted one.
            EXPECT_NE(table, sorted);
        } else {
            EXPECT_EQ(std::count(table.begin(), table.end(), 0), 256);
        }
    }
}

TEST_F(VrexListTest, InitializeAdapter_TxRxOrEepromFlag_ReadsTheStationAddressIntoTheNode) {
    Start(kMachine, true);
    Family().MacAddress = true;
    // Find takes segment, bus, device and function. The cast below holds because kMachine gives
    // 1:0:0.0 the test model.
    emu::EmuPciFunction* function = Host->host().Component<emu::EmuPciBus>().Find(1, 0, 0, 0);
    auto& model = static_cast<emu::EmuTestDeviceModel&>(*function->Model);
    // The registers hold the address with its lowest byte first: 0xA4211B00 gives 00 1B 21 A4, and
    // 0x7E5C adds 5C 7E.
    model.Registers[kTestFamilyMacLowRegister] = 0xA4211B00;
    model.Registers[kTestFamilyMacHighRegister] = 0x7E5C;
    const std::vector<uint8_t> address = {0x00, 0x1B, 0x21, 0xA4, 0x5C, 0x7E};
    struct Case {
        uint32_t Flags;
        bool Reads;
    } cases[] = {
        {KOP_INIT_EEPROM, true},
        {KOP_INIT_TXRX, true},
        {KOP_INIT_FLASH | KOP_INIT_FIRMWARE_COMMANDS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Flags);
        ASSERT_EQ(VrexGenerateAdapterList(VREX_LIST_SUPPORTED_ADAPTERS, 0, &List), KOP_SUCCESS);  // fresh nodes
        VREX_ADAPTER_NODE* node = Node("1:0:0.0");
        ASSERT_EQ(VrexInitializeAdapter(c.Flags, node), KOP_SUCCESS);
        const std::vector<uint8_t> held(VrexGetMacAddress(node), VrexGetMacAddress(node) + 6);
        // The last case expects six zero bytes. That needs the fresh list built above, because a
        // node kept from an earlier case would still hold the address read then.
        EXPECT_EQ(held, c.Reads ? address : std::vector<uint8_t>(6, 0));
    }
}

// ---- the test-table gates ----

// The table is cleared first; the fillers of modules 0-7 store their slots, module 9 has none at all.
TEST_F(VrexListTest, InitFunctionTable_FamiliesWithTablesFillThem_OthersLeaveItEmpty_Module8HasNoTable) {
    Start();
    // The fixture's own family is removed so that the one made in each pass stands alone. Family()
    // must not be called from here on.
    Module.reset();
    const KOP_DEVICE_LOCATION location = Extended(0, 3, 0, 0);
    for (uint32_t module = 0; module < KOP_MODULE_COUNT; ++module) {
        SCOPED_TRACE(module);
        TestFamilyModule family(module);
        auto node = std::make_unique<VREX_ADAPTER_NODE>();
        // A slot neither filler stores: the table was cleared before the fill.
        node->Functions.VrexFuncVerifyNvmAutoload = [](VREX_ADAPTER_NODE*, int32_t*) -> uint32_t { return 0; };
        // Module 8 is the one that answers a failure. Module 9 also ends with an empty table but
        // succeeds, so an empty table alone does not mean an error.
        EXPECT_EQ(_VrexInitFunctionTable(&location, node.get()),
                  module == 8 ? VREX_FUNCTION_TABLE_INIT_FAILURE : KOP_SUCCESS);
        if (module != 8 && module != 9) {
            EXPECT_EQ(node->Functions.VrexFuncVerifyNvmAutoload, nullptr);
            EXPECT_NE(node->Functions.VrexFuncAllocateHwStats, nullptr);
        } else {
            // The slot set above is gone for module 8 too, so the table is cleared before the
            // missing filler is noticed.
            EXPECT_TRUE(TableIsEmpty(*node));
        }
    }
    // No module supports a plain function.
    const KOP_DEVICE_LOCATION plain = Extended(0, 2, 5, 0);
    auto node = std::make_unique<VREX_ADAPTER_NODE>();
    EXPECT_EQ(_VrexInitFunctionTable(&plain, node.get()), VREX_FUNCTION_TABLE_INIT_FAILURE);
}

TEST_F(VrexListTest, InitializeAdapter_Module8Device_OpensWithEmptyTable) {
    Module = std::make_unique<TestFamilyModule>(8);
    Start();
    ASSERT_EQ(VrexGenerateAdapterList(VREX_LIST_SUPPORTED_ADAPTERS, 0, &List), KOP_SUCCESS);
    VREX_ADAPTER_NODE* node = Node("0:3:0.0");
    // Filling the table fails for this module, yet the open does not pass that status on: the node
    // gets its handle and simply has no tests. Callers then see KOP_NOT_IMPLEMENTED from the
    // wrappers, as the statistics call shows.
    EXPECT_EQ(VrexInitializeAdapter(0, node), KOP_SUCCESS);
    EXPECT_NE(VrexGetAdapterHandle(node), nullptr);
    EXPECT_TRUE(TableIsEmpty(*node));
    uint64_t statistics[7] = {};
    EXPECT_EQ(VrexGetBasicHwStats(node, statistics), KOP_NOT_IMPLEMENTED);
}

// ---- error statuses ----

TEST_F(VrexListTest, NullNode_Answers1) {
    uint64_t statistics[7] = {};
    const uint8_t mac[6] = {};
    const KOP_DEVICE_LOCATION location = Extended(0, 3, 0, 0);
    // The other arguments are usable values, so the null node is what each call refuses. The
    // lambdas hide the different signatures behind one call without arguments, and the name tells
    // which one failed.
    const std::pair<const char*, std::function<uint32_t()>> cases[] = {
        {"VrexInitializeAdapter", [] { return VrexInitializeAdapter(0, nullptr); }},
        {"VrexReleaseAdapter", [] { return VrexReleaseAdapter(nullptr); }},
        {"VrexClearStatistics", [] { return VrexClearStatistics(nullptr); }},
        {"VrexGetBasicHwStats", [&] { return VrexGetBasicHwStats(nullptr, statistics); }},
        {"VrexRegisterTxRxCallback",
         [] {
             return VrexRegisterTxRxCallback(
                 nullptr, [](void*) {}, 10, nullptr);
         }},
        {"VrexUnregisterTxRxCallback", [] { return VrexUnregisterTxRxCallback(nullptr); }},
        {"VrexAddTxRxAdapter", [&] { return VrexAddTxRxAdapter(nullptr, mac, 0); }},
        {"_VrexInitializeAdapterNode",
         [&] { return _VrexInitializeAdapterNode(Low(location), High(location), nullptr, 1, 0, nullptr); }},
        {"_VrexInitFunctionTable", [&] { return _VrexInitFunctionTable(&location, nullptr); }},
        {"_VrexFillAdapterNodeInfo", [&] { return _VrexFillAdapterNodeInfo(&location, nullptr); }},
    };
    for (const auto& [name, call] : cases) EXPECT_EQ(call(), KOP_INVALID_PARAMETER) << name;
}

uint64_t* g_statistics_seen = nullptr;
// Returns a status that the wrapper gives in neither of its own refusals, so seeing it in the
// result proves that the slot's answer is passed through. The recorded pointer proves the same for
// the buffer.
uint32_t RecordingBasicHwStats(VREX_ADAPTER_NODE*, uint64_t* statistics) {
    g_statistics_seen = statistics;
    return VREX_REGISTER_TEST_FAILED;
}

TEST_F(VrexListTest, GetBasicHwStats_EmptySlotAnswersNotImplemented_FilledSlotAnswersForItself) {
    VREX_ADAPTER_NODE node{};
    uint64_t statistics[7] = {};
    EXPECT_EQ(VrexGetBasicHwStats(&node, statistics), KOP_NOT_IMPLEMENTED);
    // The slot is still empty here, so this answer shows that the buffer is checked before the
    // slot.
    EXPECT_EQ(VrexGetBasicHwStats(&node, nullptr), KOP_INVALID_PARAMETER);
    node.Functions.VrexFuncGetBasicHwStats = RecordingBasicHwStats;
    EXPECT_EQ(VrexGetBasicHwStats(&node, statistics), VREX_REGISTER_TEST_FAILED);
    EXPECT_EQ(g_statistics_seen, statistics);
}

// ---- freed lists ----

TEST_F(VrexListTest, FreeAdapterList_NothingKeepsPointingAtItsNodes) {
    Start();
    ASSERT_EQ(VrexGenerateAdapterList(VREX_LIST_SUPPORTED_ADAPTERS, 1, &List), KOP_SUCCESS);
    const KOP_DEVICE_LOCATION plain = Extended(0, 2, 5, 0);
    VREX_ADAPTER_NODE* kept = VrexAddAdapterToList(&Other, Low(plain), High(plain), nullptr, 0, 0);
    ASSERT_NE(kept, nullptr);
    const uint8_t mac_a[6] = {1, 2, 3, 4, 5, 6};
    const uint8_t mac_b[6] = {6, 5, 4, 3, 2, 1};
    // The entries alternate: a node of List, the one of Other, a node of List again. Freeing List
    // then opens a gap on both sides of the entry that must survive.
    ASSERT_EQ(VrexAddTxRxAdapter(VrexGetAdapterListItem(List, 0), mac_a, 1), KOP_SUCCESS);
    ASSERT_EQ(VrexAddTxRxAdapter(kept, mac_b, 2), KOP_SUCCESS);
    ASSERT_EQ(VrexAddTxRxAdapter(VrexGetAdapterListItem(List, 2), mac_a, 3), KOP_SUCCESS);

    VrexFreeAdapterList(&List);
    EXPECT_EQ(List, nullptr);
    EXPECT_EQ(VrexGetAdapterCount(List), 0u);
    EXPECT_EQ(Family().Releases, 3);
    ASSERT_EQ(VrexGetTxRxAdapterCount(), 1u);
    const VREX_TXRX_ADAPTER_ENTRY* entries = VrexGetTxRxAdapterList();
    // The surviving entry moves from index 1 to index 0 with its flags and address, and the places
    // behind it are set to null. Entries past the count may be read because the array has a fixed
    // size.
    EXPECT_EQ(entries[0].Adapter, kept);
    EXPECT_EQ(entries[0].Flags, 2u);
    EXPECT_EQ(std::memcmp(entries[0].MacAddress, mac_b, 6), 0);
    EXPECT_EQ(entries[1].Adapter, nullptr);
    EXPECT_EQ(entries[2].Adapter, nullptr);

    VrexFreeAdapterList(&Other);
    // A node that was never opened is removed from the multi-adapter list as well, so the removal
    // does not depend on a handle.
    EXPECT_EQ(VrexGetTxRxAdapterCount(), 0u);
    VrexFreeAdapterList(&Other);  // a freed head is null: freeing it again does nothing
}

// ---- multi-adapter list and callbacks ----

TEST_F(VrexListTest, AddTxRxAdapter_SeventeenthRefusedWith600D_ClearEmptiesTheList) {
    VrexClearTxRxAdapterList();
    VREX_ADAPTER_NODE node{};
    const uint8_t mac[6] = {};
    // The same node goes in 16 times: duplicates are accepted and each takes a place of its own.
    // The index is stored as the flags, so the last entry must hold 15.
    for (uint32_t i = 0; i < VREX_MAX_TXRX_ADAPTERS; ++i) ASSERT_EQ(VrexAddTxRxAdapter(&node, mac, i), KOP_SUCCESS);
    EXPECT_EQ(VrexAddTxRxAdapter(&node, mac, 99), VREX_MULTI_ADAPTER_LIST_FULL);
    EXPECT_EQ(VrexGetTxRxAdapterCount(), VREX_MAX_TXRX_ADAPTERS);
    EXPECT_EQ(VrexGetTxRxAdapterList()[15].Flags, 15u);
    // The list is full at this point, so this answer shows that the arguments are checked before
    // the free space.
    EXPECT_EQ(VrexAddTxRxAdapter(&node, nullptr, 0), KOP_INVALID_PARAMETER);
    EXPECT_EQ(VrexClearTxRxAdapterList(), KOP_SUCCESS);
    EXPECT_EQ(VrexGetTxRxAdapterCount(), 0u);
    EXPECT_EQ(VrexGetTxRxAdapterList()[0].Adapter, nullptr);
}

TEST_F(VrexListTest, TxRxCallback_OnePerNode_UnregisterWithoutOneAnswers600B) {
    VREX_ADAPTER_NODE node{};
    auto first = [](void*) {};
    auto second = [](void*) {};
    int context = 0;
    EXPECT_EQ(VrexRegisterTxRxCallback(&node, first, 0, &context), KOP_INVALID_PARAMETER);
    EXPECT_EQ(VrexRegisterTxRxCallback(&node, nullptr, 10, &context), KOP_INVALID_PARAMETER);
    // The two refused registrations left nothing behind, so there is no callback to remove. This
    // is the same status that a second registration gets below.
    EXPECT_EQ(VrexUnregisterTxRxCallback(&node), VREX_CALLBACK_COULD_NOT_REGISTERED);
    EXPECT_EQ(VrexRegisterTxRxCallback(&node, first, 10, &context), KOP_SUCCESS);
    // A second callback does not replace the first: the function and the interval of 10 stay until
    // it is unregistered.
    EXPECT_EQ(VrexRegisterTxRxCallback(&node, second, 20, nullptr), VREX_CALLBACK_COULD_NOT_REGISTERED);
    EXPECT_EQ(node.Callback, static_cast<VREX_TXRX_CALLBACK>(first));
    EXPECT_EQ(node.CallbackInterval, 10u);
    EXPECT_EQ(VrexUnregisterTxRxCallback(&node), KOP_SUCCESS);
    EXPECT_EQ(node.Callback, nullptr);
    EXPECT_EQ(node.CallbackContext, nullptr);
}

// ---- virtual functions ----

uint32_t TwoVirtualFunctions(KOP_ADAPTER_HANDLE, KOP_DEVICE_LOCATION* locations, uint32_t* count) {
    if (locations == nullptr || count == nullptr) return KOP_INVALID_PARAMETER;
    // The count is the capacity on entry and the number of functions on return. With room for
    // fewer than two nothing is written to the array, and the caller learns the size it needs for
    // its next call.
    if (*count < 2) {
        *count = 2;
        return KOP_NOT_ENOUGH_SPACE;
    }
    // Reported against location order on purpose of the check below: a list that had been sorted
    // would start with 0:3:0.1. Both are functions of kMachine that the test family can open.
    locations[0] = Extended(1, 0, 0, 0);
    locations[1] = Extended(0, 3, 0, 1);
    *count = 2;
    return KOP_SUCCESS;
}

TEST_F(VrexListTest, GenerateVirtualAdapterList_OpensEveryReportedFunctionInReportedOrder) {
    Start();
    ASSERT_EQ(VrexGenerateAdapterList(VREX_LIST_SUPPORTED_ADAPTERS, 0, &List), KOP_SUCCESS);
    VREX_ADAPTER_NODE* physical = Node("0:3:0.0");
    ASSERT_EQ(VrexInitializeAdapter(0, physical), KOP_SUCCESS);
    KOP_ADAPTER_HANDLE handle = VrexGetAdapterHandle(physical);

    // The scan needs an open physical function, and with no virtual ones reported the build fails
    // and leaves the head null.
    EXPECT_EQ(VrexGenerateVirtualAdapterList(handle, &Other), VREX_ADAPTER_LIST_NOT_GENERATED);  // none enabled
    EXPECT_EQ(Other, nullptr);

    // The scan is replaced in this one handle's table, so the next build finds the two functions
    // while List stays as it was.
    handle->Functions.ScanForEnabledVirtualDevices = TwoVirtualFunctions;
    ASSERT_EQ(VrexGenerateVirtualAdapterList(handle, &Other), KOP_SUCCESS);
    EXPECT_EQ(Locations(Other), (std::vector<std::string>{"1:0:0.0", "0:3:0.1"}));
    // One open for the physical function and one for each of the two virtual ones, which this
    // build opens without being given a flag.
    EXPECT_EQ(Family().Opens, 3);
    for (uint32_t i = 0; i < 2; ++i) {
        VREX_ADAPTER_NODE* node = VrexGetAdapterListItem(Other, i);
        ASSERT_NE(VrexGetAdapterHandle(node), nullptr);
        EXPECT_EQ(KopGetClientAdapter(VrexGetAdapterHandle(node)), node);
    }
}

}  // namespace

}  // namespace vrexlist_test

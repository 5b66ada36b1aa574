// The bus scan, configuration access, device records, substitute device IDs and the
// capability walk, against the emulated PCI bus.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "devices/test/testmodel.h"
#include "emupci.h"
#include "freebsd/library/freebsdlibrary_i.h"
#include "freebsd/library/freebsdpci_i.h"
#include "kop.h"
#include "support/testhost.h"

namespace koppci_test {

namespace {

// n single-function devices, 32 to a bus from bus 1.
std::string Functions(int n) {
    // The device ID counts up with the position, so a line can be traced back to its index: i = 36
    // gives "function 0:2:4.0 ... device=0x124".
    std::string text;
    for (int i = 0; i < n; ++i) {
        char line[96];
        std::snprintf(line, sizeof(line), "function 0:%x:%x.0 vendor=0x7A00 device=0x%x\n", 1 + i / 32, i % 32,
                      0x100 + i);
        text += line;
    }
    return text;
}

// The segment comes last here because it is nearly always 0, while KopMakePackedLocation takes it
// first. Setting Marker makes the location an extended one, which KopGetExtendedDeviceLocation
// hands back without a lookup; ParentPacked and the virtual-function fields stay 0.
KOP_DEVICE_LOCATION At(uint32_t bus, uint32_t device, uint32_t function, uint32_t segment = 0) {
    KOP_DEVICE_LOCATION location{};
    location.Packed = KopMakePackedLocation(segment, bus, device, function);
    location.Marker = KOP_LOCATION_MARKER;
    return location;
}

// Each test describes its machine as text and passes it to Start, then drives the Kop functions
// and compares their results with what the emulated bus holds. The host behind host(), bus() and
// function() exists only between Start and Stop.
class Pci : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so the library is shut down before the next test starts
    // it again.
    void TearDown() override { Stop(); }

    // A fresh host on the machine, the platform started driverless, bus-scan lines logged.
    void Start(const std::string& machine) {
        // Lets a test call Start once per case in a loop: the previous machine and library state
        // are torn down first, and counters such as ListRequests start again with a new bus.
        Stop();
        host_ = std::make_unique<TestHost>(machine);
        // Both masks are cleared before initialization; the wanted one is set only after the log
        // file is open, so the bus-scan lines have a file to go to.
        KopSetDebugPrintMask(0);
        Global_SdkDebugPrintMask = 0;
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_DRIVERLESS | KOP_INIT_OS_QUIET), KOP_SUCCESS);
        // Descriptor 0 counts as not open in this library, as the node-not-open test shows, so a
        // usable one must be above 0.
        ASSERT_GT(Global_OsVariables.PciDescriptor, 0);
        ASSERT_EQ(KopOpenDebugLogFile("pci.log"), KOP_SUCCESS);
        KopSetDebugPrintMask(KOP_DEBUG_BUS_SCAN | KOP_DEBUG_INITIALIZATION);
        // Lines still held in the stdio buffer must reach the file before it is cut to zero
        // length. Flushed later, they would show up in a test's Count.
        if (Global_DebugFilePointer != nullptr) std::fflush(Global_DebugFilePointer);
        std::filesystem::resize_file(host_->Directory() / "work/pci.log", 0);
    }
    void Stop() {
        // Makes Stop harmless before the first Start and when it is called twice in a row.
        if (!host_) return;
        KopSetDebugPrintMask(0);
        KopCloseDebugLogFile();
        // The library shuts down while the emulated machine still exists; the host is destroyed
        // last.
        KopExitOs();
        host_.reset();
    }

    emu::EmuHost& host() { return host_->host(); }
    emu::EmuPciBus& bus() { return host().Component<emu::EmuPciBus>(); }
    // The location must name a function from the machine text, since the lookup result is
    // dereferenced directly. The reference belongs to the current host and must not be kept across
    // another Start.
    emu::EmuPciFunction& function(const KOP_DEVICE_LOCATION& location) { return *bus().FindPacked(location.Packed); }
    // Reads the emulated bus directly, so a test can check a library write without relying on a
    // library read. The offset is in bytes, unlike the dword index that KopReadPciConfig32 takes.
    uint32_t Raw32(const KOP_DEVICE_LOCATION& location, uint32_t offset) {
        return bus().ReadConfig(emu::EmuPciLocation::FromPacked(location.Packed), offset, 4);
    }

    // Counts the occurrences of a piece of text in the log since Start emptied it. A prefix of a
    // line is enough, which helps where the rest of the line varies.
    int Count(const std::string& text) {
        if (Global_DebugFilePointer != nullptr) std::fflush(Global_DebugFilePointer);
        std::string log = host().FileContents("pci.log");
        int count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }

    std::unique_ptr<TestHost> host_;
};

// ---- bus scan ----

TEST_F(Pci, ScanPciBus_CountThenFill_ListsEveryFunctionWithMarker) {
    // The three sizes cover an empty machine, a list that runs over onto a second bus, and a list
    // too long for one answer of 256 entries.
    for (int n : {0, 37, 300}) {
        SCOPED_TRACE(n);
        Start(Functions(n));
        // A value that no case expects, so a count the call failed to write would be noticed,
        // above all for n = 0.
        uint32_t count = 12345;
        EXPECT_EQ(KopScanPciBus(nullptr, &count), KOP_NOT_ENOUGH_SPACE);
        EXPECT_EQ(count, static_cast<uint32_t>(n));
        // An empty result is taken as a reason to scan again, which logs this line five times. A
        // scan that finds something does not repeat.
        EXPECT_EQ(Count("KopScanPciBus: Reattempting scan of PCI bus - no devices were located.\n"), n == 0 ? 5 : 0);
        if (n == 0) continue;

        std::vector<KOP_DEVICE_LOCATION> list(count);
        for (auto& entry : list) entry.ParentPacked = 0x5A5A5A5A;  // bytes 8-15 stay the caller's
        // The count query above has already made requests, so only the difference belongs to the
        // fill call.
        uint32_t requests = bus().ListRequests;
        ASSERT_EQ(KopScanPciBus(list.data(), &count), KOP_SUCCESS);
        EXPECT_EQ(count, static_cast<uint32_t>(n));
        // For n = 300 the first answer holds 256 entries and the second the remaining 44.
        EXPECT_EQ(bus().ListRequests - requests, n > 256 ? 2u : 1u);  // 256 entries an answer
        for (int i = 0; i < n; ++i) {
            // The list keeps the order of the machine text: entry 299 is bus 1 + 9 = 10, device
            // 299 - 288 = 11.
            EXPECT_EQ(list[i].Packed, KopMakePackedLocation(0, 1 + i / 32, i % 32, 0)) << i;
            EXPECT_EQ(list[i].Marker, KOP_LOCATION_MARKER);
            EXPECT_EQ(list[i].ParentPacked, 0x5A5A5A5Au);
        }
    }
}

TEST_F(Pci, ScanPciBus_ArraySmallerThanList_FillsOnlyItsCapacity) {
    Start(Functions(37));
    // Two entries more than the count passed in, so a write past the stated capacity lands in
    // entry 10 and is seen there.
    std::vector<KOP_DEVICE_LOCATION> list(12);
    uint32_t count = 10;
    // A short array is not an error: the call fills 10 of the 37 and reports success, unlike the
    // null-array query, which answers KOP_NOT_ENOUGH_SPACE.
    ASSERT_EQ(KopScanPciBus(list.data(), &count), KOP_SUCCESS);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(list[9].Marker, KOP_LOCATION_MARKER);
    EXPECT_EQ(list[10].Marker, 0u);
}

TEST_F(Pci, GetPciDeviceList_ListingFaults_AnswerTheirStatusAndLogLine) {
    using Bus = emu::EmuPciBus;
    struct Case {
        int Fault;      // pci_list_fault shape
        uint32_t From;  // first listing request of the call that fails
        uint32_t Status;
        const char* Line;
    } cases[] = {
        {Bus::kListChanged, 1, KOP_CONFIGURATION_FAILED, "PCI device list changed while scanning\r\n"},
        // On continuing:
        {Bus::kListChanged, 2, KOP_CONFIGURATION_FAILED, "PCI device list changed while scanning\r\n"},
        {Bus::kListError, 1, KOP_CONFIGURATION_FAILED, "Error fetching PCI device list from kernel.\r\n"},
        {Bus::kListFail, 1, KOP_ACCESS_DENIED, "ioctl error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("shape " + std::to_string(c.Fault) + " from request " + std::to_string(c.From));
        // 300 functions need two listing requests, which is what gives the case failing from
        // request 2 a continuation to fail in.
        Start(Functions(300));
        // The knob takes the number of requests to let through before the fault begins: From = 1
        // becomes 0, and From = 2 becomes 1, so the first 256 entries arrive and the continuation
        // fails.
        bus().ListFault = emu::EmuFaultKnob{c.Fault, c.From - 1};
        std::vector<KOP_DEVICE_LOCATION> list(300);
        uint16_t count = 300;
        EXPECT_EQ(_KopOsSpecGetPciDeviceList(list.data(), &count), c.Status);
        // Counted before the device count query below, so the single line belongs to this listing
        // call.
        EXPECT_EQ(Count(c.Line), 1);
        // This function returns a plain number with no status, so a failed listing shows up as a
        // count of 0.
        EXPECT_EQ(_KopOsSpecGetPciDeviceCount(), 0u);
    }
}

TEST_F(Pci, ListingRequest_OnePatternSelectsFunctionWithDriverNameAndUnit) {
    // The other two functions each differ from the wanted one in a single field, the function
    // number or the segment. A filter that ignored either field would return two matches.
    Start("function 0:1:0.0\nfunction 0:1:0.1 driver=tnic unit=3\nfunction 2:1:0.1\n");
    KOP_HOST_PCI_MATCH_CONF pattern{};
    pattern.pc_sel.pc_domain = 0;
    pattern.pc_sel.pc_bus = 1;
    pattern.pc_sel.pc_dev = 0;
    pattern.pc_sel.pc_func = 1;
    // A field of pc_sel takes part in the comparison only when its flag is set, so the zeros for
    // domain and device need their flags as well.
    pattern.pc_flags = KOP_HOST_PCI_GETCONF_MATCH_DOMAIN | KOP_HOST_PCI_GETCONF_MATCH_BUS |
                       KOP_HOST_PCI_GETCONF_MATCH_DEV | KOP_HOST_PCI_GETCONF_MATCH_FUNC;
    std::vector<KOP_HOST_PCI_CONF> results(KOP_HOST_PCI_LIST_ENTRIES);
    KOP_HOST_PCI_CONF_IO request{};
    // The pattern buffer length is in bytes and has to agree with num_patterns, here one
    // structure.
    request.pat_buf_len = sizeof(pattern);
    request.num_patterns = 1;
    request.patterns = &pattern;
    request.match_buf_len = KOP_HOST_PCI_LIST_BUFFER_SIZE;
    request.matches = results.data();
    ASSERT_EQ(host().Ioctl(Global_OsVariables.PciDescriptor, KOP_HOST_PCIOCGETCONF, &request), 0);
    // This status means the listing is complete and no further request is needed to continue it.
    EXPECT_EQ(request.status, KOP_HOST_PCI_GETCONF_LAST_DEVICE);
    ASSERT_EQ(request.num_matches, 1u);
    EXPECT_STREQ(results[0].pd_name, "tnic");
    EXPECT_EQ(results[0].pd_unit, 3u);
    EXPECT_EQ(results[0].pc_hdr, 0x80);  // multi-function device

    pattern.pc_sel.pc_func = 0;  // a function without a driver
    // The request carries results and the position for continuing as well as input, so it is built
    // anew. Fields not named here become zero and the listing starts from the beginning.
    request = KOP_HOST_PCI_CONF_IO{sizeof(pattern), 1, &pattern, KOP_HOST_PCI_LIST_BUFFER_SIZE, 0, results.data()};
    ASSERT_EQ(host().Ioctl(Global_OsVariables.PciDescriptor, KOP_HOST_PCIOCGETCONF, &request), 0);
    ASSERT_EQ(request.num_matches, 1u);
    EXPECT_STREQ(results[0].pd_name, "");
}

TEST_F(Pci, GetPciDeviceList_NodeNotOpen_RefusesWithoutRequest) {
    Start(Functions(3));
    // The real descriptor is put back before the test ends, because Stop shuts the library down
    // through the same global state.
    int open = Global_OsVariables.PciDescriptor;
    for (int descriptor : {-1, 0}) {
        Global_OsVariables.PciDescriptor = descriptor;
        uint16_t count = 0;
        EXPECT_EQ(_KopOsSpecGetPciDeviceList(nullptr, &count), KOP_PCI_CONFIG_NOT_AVAILABLE) << descriptor;
        uint32_t value = 0;
        EXPECT_EQ(KopReadPciConfig32(At(1, 0, 0), 0, &value), KOP_PCI_CONFIG_NOT_AVAILABLE) << descriptor;
    }
    Global_OsVariables.PciDescriptor = open;
    // The bus is new since Start, so a zero total shows that neither the refused calls nor the
    // library's initialization asked for a listing.
    EXPECT_EQ(bus().ListRequests, 0u);
    EXPECT_EQ(function(At(1, 0, 0)).ConfigReads, 0u);
    // With the node open again, the refusal comes from the null count pointer alone.
    EXPECT_EQ(_KopOsSpecGetPciDeviceList(nullptr, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(Pci, GetDeviceList_CountQuery_AnswersSuccessWithCount) {
    Start(Functions(37));
    uint32_t count = 0;
    // The same null-array query that KopScanPciBus answers with KOP_NOT_ENOUGH_SPACE succeeds
    // here; callers must not treat the two alike.
    EXPECT_EQ(KopGetDeviceList(nullptr, &count), KOP_SUCCESS);
    EXPECT_EQ(count, 37u);
    EXPECT_EQ(KopGetDeviceCount(), 37u);
    EXPECT_EQ(KopGetPciDeviceList(nullptr, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(Pci, ScanPciExBus_FindsFunctionsByConfigurationReads) {
    Start(
        "function 0:0:0.0\n"
        "function 0:0:3.0\nfunction 0:0:3.1\nfunction 0:0:3.5\n"  // multi-function device
        "function 0:4:1.0\n"
        "function 0:4:2.1\n"    // no function 0: not probed
        "function 1:5:0.0\n");  // segment 1: not scanned
    // Five of the seven functions qualify: 0:0:0.0, the three of device 0:0:3, and 0:4:1.0.
    uint32_t count = 0;
    EXPECT_EQ(KopScanPciExBus(nullptr, &count), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, 5u);

    // One entry more than the count, left with its preset value to show that the scan stops at
    // five.
    std::vector<KOP_DEVICE_LOCATION> list(6);
    for (auto& entry : list) entry.Packed = 0xAB0C0000;  // upper half kept
    ASSERT_EQ(KopScanPciExBus(list.data(), &count), KOP_SUCCESS);
    // The low byte is the bus; the next byte holds the device in its lower five bits and the
    // function in its upper three. Bus 0, device 3, function 5 is (5 << 5 | 3) << 8 = 0xA300.
    const uint32_t expected[] = {0x0000, 0x0300, 0x2300, 0xA300, 0x0104};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(list[i].Packed, 0xAB0C0000u | expected[i]) << i;
        // Unlike KopScanPciBus, this scan writes no marker, so its entries are not extended
        // locations.
        EXPECT_EQ(list[i].Marker, 0u);
    }
    EXPECT_EQ(list[5].Packed, 0xAB0C0000u);
}

TEST_F(Pci, ScanPciExBus_EmptyMachine_RetriesFiveTimes) {
    Start("");
    // A nonzero start value shows that the count is written even when nothing is found.
    uint32_t count = 7;
    EXPECT_EQ(KopScanPciExBus(nullptr, &count), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Count("KopScanPciExBus: Reattempting scan of PCI bus - no devices were located.\n"), 5);
}

// ---- configuration access ----

TEST_F(Pci, ReadPciConfig32_AbsentFunctionReadsAllOnes_FaultAndRangeRefused) {
    Start("function 0:1:0.0 vendor=0x7A00 device=0x1234\nfunction 0:1:1.0 config_read_fault=fail\n");
    uint32_t value = 0;
    EXPECT_EQ(KopReadPciConfig32(At(1, 0, 0), 0, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x12347A00u);
    // Nothing sits at bus 9, yet the read succeeds. Callers have to recognize an absent function
    // by the all-ones value, not by the status.
    EXPECT_EQ(KopReadPciConfig32(At(9, 0, 0), 0, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0xFFFFFFFFu);
    EXPECT_EQ(KopReadPciConfig32(At(1, 1, 0), 0, &value), KOP_PCI_CONFIG_NOT_AVAILABLE);

    uint32_t reads = function(At(1, 0, 0)).ConfigReads;
    // The offset is a dword index, and 64 dwords make up the 256 bytes this call can reach, so 64
    // is the first index refused.
    EXPECT_EQ(KopReadPciConfig32(At(1, 0, 0), 64, &value), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopReadPciConfig32(At(1, 0, 0), 0, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopWritePciConfig32(At(1, 0, 0), 64, 0), KOP_INVALID_PARAMETER);
    // An unchanged counter shows that the bad arguments were refused before a request reached the
    // function.
    EXPECT_EQ(function(At(1, 0, 0)).ConfigReads, reads);
}

TEST_F(Pci, WriteConfig32Masked_Mask5_WritesBytes0And2Only) {
    // MSI at 0x40: its upper address dword (0x48) is fully writable.
    const std::string machine = "function 0:1:0.0 caps=msi\n";
    // Both functions must leave the same bytes behind; they differ in how many writes the device
    // sees, which matters for registers where a write has side effects.
    struct Case {
        const char* Name;
        uint32_t (*Write)(KOP_DEVICE_LOCATION, uint32_t, uint32_t, uint32_t);
        uint32_t Requests;  // configuration writes reaching the function
    } cases[] = {
        {"read-modify-write of the dword", KopWritePciConfig32Masked, 1},
        {"one byte request per selected byte", KopWriteExtendedPciConfig32Masked, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Start(machine);
        auto& f = function(At(1, 0, 0));
        // Poke sets the register behind the library's back and does not add to ConfigWrites, which
        // is why the counts below start from zero.
        emu::EmuPciBus::Poke(f, 0x48, 4, 0x11223344);
        EXPECT_EQ(c.Write(At(1, 0, 0), 0x48 / 4, 0x5, 0xAABBCCDD), KOP_SUCCESS);
        // Mask bit n selects byte n, so 0x5 takes 0xDD for byte 0 and 0xBB for byte 2, while 0x33
        // and 0x11 stay.
        EXPECT_EQ(Raw32(At(1, 0, 0), 0x48), 0x11BB33DDu);
        EXPECT_EQ(f.ConfigWrites, c.Requests);
        // 0x30 has only bits 4 and 5 set, which lie beyond the four bytes of a dword.
        EXPECT_EQ(c.Write(At(1, 0, 0), 0x48 / 4, 0x30, 0), KOP_INVALID_PARAMETER);  // no byte selected
        EXPECT_EQ(Raw32(At(1, 0, 0), 0x48), 0x11BB33DDu);
    }
    // Still the machine of the last case, whose register holds 0x11BB33DD. Mask 0xA keeps bytes 1
    // and 3, and the unselected bytes read as zero.
    uint32_t value = 0;
    EXPECT_EQ(KopReadPciConfig32Masked(At(1, 0, 0), 0x48 / 4, 0xA, &value), KOP_SUCCESS);
    EXPECT_EQ(value, 0x11003300u);
}

TEST_F(Pci, PciConfig16_ChangesOnlyItsTwoBytes) {
    Start("function 0:1:0.0 caps=msi\n");
    auto& f = function(At(1, 0, 0));
    // The offset is in bytes here; the two values address the lower and the upper half of the same
    // dword.
    for (uint32_t offset : {0x48u, 0x4Au}) {
        SCOPED_TRACE(offset);
        emu::EmuPciBus::Poke(f, 0x48, 4, 0x11223344);
        EXPECT_EQ(KopWritePciConfig16(At(1, 0, 0), offset, 0xBEEF), KOP_SUCCESS);
        EXPECT_EQ(Raw32(At(1, 0, 0), 0x48), offset == 0x48 ? 0x1122BEEFu : 0xBEEF3344u);
        uint16_t value = 0;
        EXPECT_EQ(KopReadPciConfig16(At(1, 0, 0), offset, &value), KOP_SUCCESS);
        EXPECT_EQ(value, 0xBEEF);
    }
    // A refused read still clears the output, so the 7 must not survive.
    uint16_t value = 7;
    EXPECT_EQ(KopReadPciConfig16(At(1, 0, 0), 256, &value), KOP_INVALID_PARAMETER);
    EXPECT_EQ(value, 0);
}

TEST_F(Pci, ConfigBytes_BoundsAndNullRefused) {
    Start("function 0:1:0.0\n");
    struct Case {
        uint32_t Offset, Count;
        bool Buffer;
        uint32_t Status;
    } cases[] = {
        {4095, 1, true, KOP_SUCCESS},           {4094, 2, true, KOP_SUCCESS},
        {4095, 2, true, KOP_INVALID_PARAMETER}, {4096, 1, true, KOP_INVALID_PARAMETER},
        {0, 0, true, KOP_INVALID_PARAMETER},    {0, 4, false, KOP_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Offset) + "+" + std::to_string(c.Count));
        uint8_t buffer[4] = {};
        uint8_t* p = c.Buffer ? buffer : nullptr;
        EXPECT_EQ(KopReadPciConfigBytes(At(1, 0, 0), c.Offset, c.Count, p), c.Status);
        // An accepted case writes back the bytes it has just read, so the function's contents are
        // not disturbed for the ID check at the end.
        EXPECT_EQ(KopWritePciConfigBytes(At(1, 0, 0), c.Offset, c.Count, p), c.Status);
    }
    uint8_t ids[4] = {};
    ASSERT_EQ(KopReadPciConfigBytes(At(1, 0, 0), 0, 4, ids), KOP_SUCCESS);
    // Configuration space is little-endian, so byte 0 is the low half of the vendor ID. The value
    // is the emulator's default, since the machine text names no vendor.
    EXPECT_EQ(ids[0] | ids[1] << 8, 0x7A00);
}

TEST_F(Pci, BarSizing_AllOnesReadsSizeMask) {
    Start("function 0:1:0.0 bar0=mem64p:0x1F0000000:0x2000000 bar2=io:0xE000:0x20 bar3=mem32:0xFE000000:0x4000\n");
    // Index is a dword index, so 4 is BAR 0 at byte 0x10. Size 0x2000000 gives 0xFE000000, plus
    // 0xC for the read-only 64-bit and prefetchable bits. Index 5 is the upper half of the same
    // BAR, and I/O BARs keep bit 0 set.
    struct Case {
        uint32_t Index, Mask, Address;
    } cases[] = {
        {4, 0xFE00000C, 0xF000000C}, {5, 0xFFFFFFFF, 0x1}, {6, 0xFFFFFFE1, 0xE001}, {7, 0xFFFFC000, 0xFE000000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Index);
        uint32_t value = 0;
        ASSERT_EQ(KopWritePciConfig32(At(1, 0, 0), c.Index, 0xFFFFFFFF), KOP_SUCCESS);
        ASSERT_EQ(KopReadPciConfig32(At(1, 0, 0), c.Index, &value), KOP_SUCCESS);
        EXPECT_EQ(value, c.Mask);
        // Restores the address after sizing, as a driver has to, and shows that the probe leaves
        // no trace once the old value is written back.
        ASSERT_EQ(KopWritePciConfig32(At(1, 0, 0), c.Index, c.Address), KOP_SUCCESS);
        ASSERT_EQ(KopReadPciConfig32(At(1, 0, 0), c.Index, &value), KOP_SUCCESS);
        EXPECT_EQ(value, c.Address);
    }
}

// ---- device records ----

TEST_F(Pci, GetDeviceInformation_BuildsRecordFromConfiguration) {
    // The class value splits into base class 0x02, subclass 0x00 and programming interface 0x80;
    // the first two are checked below.
    Start(
        "function 0:3:2.1 vendor=0x7A00 device=0x1572 subvendor=0x7A01 subdevice=0x0007 revision=2 class=0x020080 "
        "irq=10\n");
    KOP_DEVICE record{};
    KOP_DEVICE_LOCATION location = At(3, 2, 1);
    ASSERT_EQ(KopGetDeviceInformation(location, &record), KOP_SUCCESS);
    EXPECT_TRUE(KopIsDeviceInformationValid(&record));
    EXPECT_EQ(record.VendorId, 0x7A00);
    EXPECT_EQ(record.DeviceId, 0x1572);
    EXPECT_EQ(record.SubsystemVendorId, 0x7A01);
    EXPECT_EQ(record.SubsystemId, 0x0007);
    EXPECT_EQ(record.RevisionId, 2);
    EXPECT_EQ(uint32_t{record.BaseClass}, 2u);
    EXPECT_EQ(record.SubClass, 0);
    EXPECT_EQ(uint32_t{record.InterruptLine}, 10u);
    EXPECT_EQ(record.FromConfigSpace, 1);
    // The location is stored whole in the record, marker included, which is what lets the calls
    // below work from the record alone.
    EXPECT_EQ(std::memcmp(&record.Location, &location, sizeof(location)), 0);

    KOP_DEVICE_LOCATION back{};
    EXPECT_EQ(KopGetDeviceLocationFromDeviceInformation(&record, &back), KOP_SUCCESS);
    EXPECT_TRUE(KopCompareDeviceLocations(&back, &location));
    PCI_DEVICE header{};
    EXPECT_EQ(KopReadDeviceConfigHeader(&record, &header), KOP_SUCCESS);
    EXPECT_EQ(header.Dword[0], 0x15727A00u);
    // Without its marker a record is no longer valid. The three calls refuse it in different ways:
    // an invalid parameter, an invalid slot, and an address of 0, which looks the same as a BAR
    // that was not found.
    record.Marker = 0;
    EXPECT_EQ(KopReadDeviceConfigHeader(&record, &header), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetDeviceLocationFromDeviceInformation(&record, &back), KOP_NOT_VALID_PCI_SLOT);
    EXPECT_EQ(KopGetBarAddress(&record, 0, KOP_BAR_KIND_MEMORY), 0u);
}

TEST_F(Pci, GetDeviceInformation_BarWalk) {
    struct Bar {
        uint32_t Kind;
        uint64_t Address;
    };
    // A 64-bit BAR takes two positions but gives one entry, so in the first case BAR 0 is followed
    // directly by BAR 2. Unimplemented BARs after the first give no entry.
    struct Case {
        const char* Bars;
        std::vector<Bar> Expected;
    } cases[] = {
        {"bar0=mem64:0x1F0000000:0x2000000 bar2=io:0xE000:0x20 bar3=mem32:0xFE000000:0x4000",
         {{KOP_BAR_KIND_MEMORY, 0x1F0000000ULL}, {KOP_BAR_KIND_IO, 0xE000}, {KOP_BAR_KIND_MEMORY, 0xFE000000}}},
        // BAR 0 unimplemented still gives an entry; a 64-bit BAR in the last position gives none.
        {"bar5=mem64:0xF0000000:0x1000", {{KOP_BAR_KIND_MEMORY, 0}}},
        {"bar1=io:0xD000:0x10 bar4=mem32p:0xF8000000:0x100000",
         {{KOP_BAR_KIND_MEMORY, 0}, {KOP_BAR_KIND_IO, 0xD000}, {KOP_BAR_KIND_MEMORY, 0xF8000000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Bars);
        Start(std::string("function 0:1:0.0 ") + c.Bars + "\n");
        KOP_DEVICE record{};
        ASSERT_EQ(KopGetDeviceInformation(At(1, 0, 0), &record), KOP_SUCCESS);
        ASSERT_EQ(size_t{record.BarCount}, c.Expected.size());
        // KopGetBarAddress counts separately within each kind. In the last case the memory BARs
        // are numbers 0 and 1 although they are entries 0 and 2, and the I/O BAR between them is
        // I/O number 0.
        uint32_t io = 0, memory = 0;
        for (size_t i = 0; i < c.Expected.size(); ++i) {
            EXPECT_EQ(uint32_t{record.Bars[i].Kind}, c.Expected[i].Kind) << i;
            EXPECT_EQ(uint64_t{record.Bars[i].Address}, c.Expected[i].Address) << i;
            uint32_t& ordinal = c.Expected[i].Kind == KOP_BAR_KIND_IO ? io : memory;
            EXPECT_EQ(KopGetBarAddress(&record, ordinal++, c.Expected[i].Kind), c.Expected[i].Address) << i;
        }
        // memory now equals the number of memory entries, so this asks for one past the last and
        // gets 0.
        EXPECT_EQ(KopGetBarAddress(&record, memory, KOP_BAR_KIND_MEMORY), 0u);
    }
}

TEST_F(Pci, GetDeviceInformation_FailedReadLeavesRecordUntouched) {
    // Reads below 0x20 succeed, so the failure comes partway through, when part of the information
    // has already been collected.
    Start("function 0:1:0.0 config_read_fault=fail config_read_fault_from=0x20\n");
    KOP_DEVICE record{};
    // The pattern shows whether a failed call wrote to the record; a partly filled one would no
    // longer have 0x77 in its marker.
    std::memset(&record, 0x77, sizeof(record));
    EXPECT_EQ(KopGetDeviceInformation(At(1, 0, 0), &record), KOP_PCI_CONFIG_NOT_AVAILABLE);
    EXPECT_EQ(uint32_t{record.Marker}, 0x77777777u);
    EXPECT_EQ(KopGetDeviceInformation(At(1, 0, 0), nullptr), KOP_INVALID_PARAMETER);
}

// A virtual function's record comes from its module: modules 0 and 3 build it from the parent, which
// this location does not name; another module has no builder.
TEST_F(Pci, GetDeviceInformation_VirtualFunction_ByItsModule) {
    Start("function 0:1:0.0\n");
    KOP_DEVICE record{};
    KOP_DEVICE_LOCATION location = At(1, 0, 0);
    // At leaves ParentPacked at 0, and this machine has no function at 0:0:0.0. Modules 0 and 3
    // therefore report a bad slot, while module 5 is refused as a parameter.
    location.VirtualFunction = 1;
    location.ModuleNumber = 0;
    EXPECT_EQ(KopGetDeviceInformation(location, &record), KOP_NOT_VALID_PCI_SLOT);
    location.ModuleNumber = 3;
    EXPECT_EQ(KopGetDeviceInformation(location, &record), KOP_NOT_VALID_PCI_SLOT);
    location.ModuleNumber = 5;
    EXPECT_EQ(KopGetDeviceInformation(location, &record), KOP_INVALID_PARAMETER);
}

// ---- substitute device IDs ----

TEST_F(Pci, ImpersonateDevice_HeaderShowsMakerVendorAndSubstitute) {
    Start("function 0:1:0.0 vendor=0x1111 device=0x2222\nfunction 0:1:1.0 vendor=0x7A4F device=0x3333\n");
    KOP_DEVICE_LOCATION location = At(1, 0, 0);
    // The last argument may be null, a configuration header or a device record; when given, it is
    // updated to show the substitute ID.
    ASSERT_EQ(KopImpersonateDevice(&location, 0x1234, nullptr), KOP_SUCCESS);
    KOP_DEVICE record{};
    ASSERT_EQ(KopGetDeviceInformation(location, &record), KOP_SUCCESS);
    PCI_DEVICE header{};
    ASSERT_EQ(KopReadDeviceConfigHeader(&record, &header), KOP_SUCCESS);
    EXPECT_EQ(header.Dword[0], 0x12340000u | KOP_MAKER_VENDOR_ID);
    EXPECT_EQ(record.VendorId, KOP_MAKER_VENDOR_ID);
    EXPECT_EQ(record.DeviceId, 0x1234);

    // A second call for the same location replaces the ID in the same entry.
    ASSERT_EQ(KopImpersonateDevice(&location, 0x5678, &header), KOP_SUCCESS);
    EXPECT_EQ(header.Dword[0], 0x56780000u | KOP_MAKER_VENDOR_ID);
    // An entry with ID 0 is unused, so entry 1 staying 0 shows that no second entry was made. This
    // is also why an ID of 0 is refused at the end of the test.
    EXPECT_EQ(Global_SubstDeviceTable[0].SubstituteDeviceId, 0x5678);
    EXPECT_EQ(Global_SubstDeviceTable[1].SubstituteDeviceId, 0);
    uint16_t id = 0;
    EXPECT_EQ(KopGetSubstituteDeviceId(&location, &id), KOP_SUCCESS);
    EXPECT_EQ(id, 0x5678);

    // A device record of a module 4 device keeps its vendor ID.
    KOP_DEVICE_LOCATION module4 = At(1, 1, 0);
    ASSERT_EQ(KopGetDeviceInformation(module4, &record), KOP_SUCCESS);
    ASSERT_EQ(KopImpersonateDevice(&module4, 0x4444, &record), KOP_SUCCESS);
    EXPECT_EQ(record.VendorId, KOP_MODULE4_VENDOR_ID);
    EXPECT_EQ(record.DeviceId, 0x4444);

    // No substitute was set for this location, so the lookup finds no entry.
    KOP_DEVICE_LOCATION other = At(1, 2, 0);
    EXPECT_EQ(KopGetSubstituteDeviceId(&other, &id), KOP_NOT_VALID_PCI_SLOT);
    EXPECT_EQ(KopImpersonateDevice(&location, 0, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(Pci, ImpersonateDevice_129thLocation_Refused) {
    // The machine is empty, so a substitute ID can be set for a location without a device there.
    // The test also relies on starting with an empty table, since every entry is needed.
    Start("");
    for (uint32_t i = 0; i < KOP_SUBSTITUTE_TABLE_SIZE; ++i) {
        KOP_DEVICE_LOCATION location = At(i, 0, 0);
        ASSERT_EQ(KopImpersonateDevice(&location, 0x100, nullptr), KOP_SUCCESS) << i;
    }
    // A location not used in the loop; one already in the table would only have its ID replaced
    // and would succeed.
    KOP_DEVICE_LOCATION extra = At(200, 1, 0);
    EXPECT_EQ(KopImpersonateDevice(&extra, 0x100, nullptr), KOP_NOT_ENOUGH_SPACE);
}

// ---- lookups over the scan ----

TEST_F(Pci, LocationLookups) {
    Start(
        "function 0:2:0.0 vendor=0x7A00 device=0x10 subvendor=0x7A00 subdevice=5 revision=1\n"
        "function 0:2:0.1 vendor=0x7A00 device=0x10 subvendor=0x7A00 subdevice=6 revision=1\n"
        "function 0:2:0.3 vendor=0x7A00 device=0x10\n"
        "function 0:3:0.0 vendor=0x7A00 device=0x20\n");
    KOP_DEVICE_LOCATION found{};
    KOP_DEVICE_LOCATION packed{};
    // Marker is still 0, so the call has to look the location up on the bus, and the result comes
    // back with the marker filled in.
    packed.Packed = KopMakePackedLocation(0, 2, 0, 1);
    ASSERT_EQ(KopGetExtendedDeviceLocation(&packed, &found), KOP_SUCCESS);
    EXPECT_EQ(found.Packed, packed.Packed);
    EXPECT_EQ(found.Marker, KOP_LOCATION_MARKER);
    packed.Packed = KopMakePackedLocation(0, 9, 0, 0);
    EXPECT_EQ(KopGetExtendedDeviceLocation(&packed, &found), KOP_NOT_VALID_PCI_SLOT);

    // An extended location comes back as it is, virtual-function bytes included.
    KOP_DEVICE_LOCATION vf = At(7, 1, 2);
    // Bus 7 does not exist on this machine, so success here shows that a marked location is not
    // checked against the scan.
    vf.ParentPacked = 0x200;
    vf.ModuleNumber = 3;
    vf.VirtualFunction = 1;
    ASSERT_EQ(KopGetExtendedDeviceLocation(&vf, &found), KOP_SUCCESS);
    EXPECT_EQ(std::memcmp(&found, &vf, sizeof(vf)), 0);

    // Segment 5 is given but the function on segment 0 is found: the segment is not compared,
    // whereas the device number is, as the next call shows.
    ASSERT_EQ(KopGetDeviceLocationFromPciExpressSlot(KopMakePackedLocation(5, 3, 0, 0), &found), KOP_SUCCESS);
    EXPECT_EQ(found.Packed, KopMakePackedLocation(0, 3, 0, 0));
    EXPECT_EQ(KopGetDeviceLocationFromPciExpressSlot(KopMakePackedLocation(0, 3, 1, 0), &found),
              KOP_NOT_VALID_PCI_SLOT);

    // Device 2:0 has functions 0, 1 and 3. The gap at 2 must not end the search, and the start
    // value 9 must be overwritten.
    uint32_t highest = 9;
    KOP_DEVICE_LOCATION device = At(2, 0, 0);
    ASSERT_EQ(KopGetHighestPciFunctionNumber(&device, &highest), KOP_SUCCESS);
    EXPECT_EQ(highest, 3u);

    // Dword 0 holds device and vendor ID, the low byte of dword 2 the revision, and dword 11 the
    // subsystem IDs. Function 0 differs only in its subsystem ID, 5 instead of 6, so the match
    // must be function 1.
    PCI_DEVICE ids{};
    ids.Dword[0] = 0x00107A00;
    ids.Dword[2] = 0x01;
    ids.Dword[11] = 0x00067A00;
    ASSERT_EQ(KopFindDeviceLocationByIds(&ids, &found), KOP_SUCCESS);
    EXPECT_EQ(found.Packed, KopMakePackedLocation(0, 2, 0, 1));
    // One differing field is enough to reject a device, even though the IDs still fit function 1.
    ids.Dword[2] = 0x02;
    EXPECT_EQ(KopFindDeviceLocationByIds(&ids, &found), KOP_NOT_VALID_PCI_SLOT);
}

// ---- capability walk ----

TEST_F(Pci, CapabilityWalk_FoundMissingAndLooping) {
    // Offsets depend on what comes earlier in the list: MSI sits at 0x40 when it is alone, but at
    // 0x48 behind the power management capability.
    struct Case {
        const char* Machine;
        uint8_t Id;
        bool Found;
        uint32_t Offset;
    } cases[] = {
        {"caps=pm,msi,pcie", 0x10, true, 0x60},
        {"caps=pm,msi,pcie", 0x05, true, 0x48},
        {"caps=pm,msi", 0x10, false, 0},
        {"caps=pm,msi cap_list_fault=loop", 0x10, false, 0},  // the list points back at its start
        {"", 0x01, false, 0},                        // no capability list
    };
    // Each case goes through the presence check, the offset query and the walk over a copied
    // buffer, which must agree with one another.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Machine) + " id " + std::to_string(c.Id));
        Start(std::string("function 0:1:0.0 ") + c.Machine + "\n");
        KOP_DEVICE_LOCATION location = At(1, 0, 0);
        uint32_t offset = 0;
        EXPECT_EQ(KopIsPciCapabilityPresent(&location, c.Id, &offset), c.Found);
        EXPECT_EQ(KopGetPciCapabilityOffset(location, c.Id, &offset),
                  c.Found ? KOP_SUCCESS : KOP_PCI_CAPABILITY_NOT_FOUND);
        if (c.Found) {
            EXPECT_EQ(offset, c.Offset);
        }
        // KopFindPciExpressCapability takes no ID, so its result depends on the machine and not on
        // the capability the case looks for.
        bool pcie = std::string(c.Machine).find("pcie") != std::string::npos;
        EXPECT_EQ(KopFindPciExpressCapability(location), pcie ? KOP_SUCCESS : KOP_PCI_CAPABILITY_NOT_FOUND);

        // The legacy 256 bytes are enough, as this list and its pointers lie within them. The walk
        // then runs on the copy and must also end on a looping list.
        uint8_t copy[256];
        ASSERT_EQ(KopReadPciConfigBytes(location, 0, 256, copy), KOP_SUCCESS);
        uint8_t* at = KopGetCapabilityPointerFromBuffer(copy, c.Id, &offset);
        EXPECT_EQ(at != nullptr, c.Found);
        if (at != nullptr) {
            // The result points into the caller's buffer, so it is valid only as long as the copy
            // is.
            EXPECT_EQ(at, copy + c.Offset);
        }
    }
}

TEST_F(Pci, IsPciXDevice_FollowsCapability7) {
    Start("function 0:1:0.0 caps=pm,pcix\nfunction 0:1:1.0 caps=pm\n");
    KOP_DEVICE_LOCATION with = At(1, 0, 0), without = At(1, 1, 0);
    EXPECT_TRUE(KopIsPciXDevice(&with));
    EXPECT_FALSE(KopIsPciXDevice(&without));
    EXPECT_FALSE(KopIsPciXDevice(nullptr));
}

// ---- the test device model behind a BAR and the base-driver hook ----

TEST_F(Pci, TestModel_RegistersThroughBarAndNvmThroughHook) {
    // The window mapped below must match bar0 in address and size, and nvm_size sets the limit
    // that the last check crosses.
    Start("function 0:1:0.0 vendor=0x7A00 device=0x55 bar0=mem32:0xFD000000:0x10000 model=test nvm_size=64\n");
    void* window = nullptr;
    ASSERT_EQ(KopMmapAddress(&window, 0xFD000000, 0x10000), KOP_SUCCESS);
    auto* registers = static_cast<uint8_t*>(window);
    EXPECT_EQ(KopReadRegister32(registers), 0x00557A00u);
    KopWriteRegister32(registers, 0);  // identity is read-only
    EXPECT_EQ(KopReadRegister32(registers), 0x00557A00u);
    EXPECT_EQ(KopReadRegister32(registers + 4), emu::EmuTestDeviceModel::kVersion);
    KopWriteRegister32(registers + 0x100, 0xCAFEF00D);
    // Changes byte 1 alone: 0xCAFEF00D becomes 0xCAFE110D, so a byte write must not touch its
    // neighbours.
    KopWriteRegister8(registers + 0x101, 0x11);
    EXPECT_EQ(KopReadRegister32(registers + 0x100), 0xCAFE110Du);
    EXPECT_EQ(KopUnmapAddress(window, 0xFD000000, 0x10000), KOP_SUCCESS);

    // The cast holds because the machine text asks for model=test; another model behind this
    // function would make it invalid.
    auto& model = static_cast<emu::EmuTestDeviceModel&>(*function(At(1, 0, 0)).Model);
    uint8_t data[4] = {1, 2, 3, 4};
    // Bytes 60 to 63 are the last four of the 64-byte NVM, so this access just fits. Starting at
    // 61 it would end at 65 and is refused.
    EXPECT_EQ(model.BaseDriverNvmAccess(emu::EmuTestDeviceModel::kNvmWrite, 0, 60, data, 4), 0);
    uint8_t back[4] = {};
    EXPECT_EQ(model.BaseDriverNvmAccess(emu::EmuTestDeviceModel::kNvmRead, 0, 60, back, 4), 0);
    EXPECT_EQ(std::memcmp(back, data, 4), 0);
    EXPECT_EQ(model.BaseDriverNvmAccess(emu::EmuTestDeviceModel::kNvmRead, 0, 61, back, 4), KOP_HOST_EINVAL);
}

}  // namespace

}  // namespace koppci_test

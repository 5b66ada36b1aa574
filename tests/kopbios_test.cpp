// Firmware table scans on the emulated host's firmware tables.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "emufwtables.h"
#include "kop.h"
#include "support/testhost.h"

namespace kopbios_test {

namespace {

using Tables = emu::EmuFirmwareTables;

// The casts narrow the table addresses to 32 bits because the entries of an RSDT are 32-bit
// physical addresses.
constexpr uint32_t kMcfg = static_cast<uint32_t>(Tables::McfgAddress);
constexpr uint32_t kAsf = static_cast<uint32_t>(Tables::AsfAddress);
constexpr uint32_t kEmpty = 0xE5000;  // zeroed memory: no signature

// Fills in the packed form only, with segment 0, and leaves the other members zero. The boot
// device test relies on the packed value alone being enough to compare bus, device and function.
KOP_DEVICE_LOCATION Location(uint32_t bus, uint32_t device, uint32_t function) {
    return KOP_DEVICE_LOCATION{KopMakePackedLocation(0, bus, device, function), 0, 0, 0, 0, 0};
}

// Each test begins with a default machine and an empty log. Most checks read the log, because the
// number of entries walked or chunks mapped shows up there and not in a return value. A test that
// needs another machine, or a fresh one per case, calls Start again.
class FirmwareTables : public ::testing::Test {
protected:
    void SetUp() override { Start(""); }
    void TearDown() override { Stop(); }

    // A fresh host on the machine, the platform started driverless and the scan lines logged.
    void Start(const std::string& machine) {
        // SetUp has already started a host when a test calls Start, so the previous one must be
        // shut down first. On the very first call there is none and Stop returns at once.
        Stop();
        host_ = std::make_unique<TestHost>(machine);
        KopSetDebugPrintMask(0);
        Global_SdkDebugPrintMask = 0;
        ASSERT_EQ(KopInitializeOsEx(KOP_INIT_OS_DRIVERLESS | KOP_INIT_OS_QUIET), KOP_SUCCESS);
        // The window base is cached in these globals, which outlive a host. Without clearing them,
        // a search would be answered from the machine of an earlier test and the tables under test
        // would not be read.
        Global_AcpiMcfgBaseAddress = 0;
        Global_AcpiMcfgBaseAddrValid = 0;
        ASSERT_EQ(KopOpenDebugLogFile("bios.log"), KOP_SUCCESS);
        // The mask is raised only after start-up and with the log file open, so the scan lines
        // that the tests count go to bios.log. ClearLog then makes the counts start from zero.
        KopSetDebugPrintMask(KOP_DEBUG_BUS_SCAN | KOP_DEBUG_INITIALIZATION);
        ClearLog();
    }
    void Stop() {
        // Lets Stop run twice in a row, as happens when TearDown follows a Stop or when Start is
        // the first call.
        if (!host_) return;
        // Shutdown runs in the reverse order of Start. The host goes last, since the open log file
        // lies in its directory and the platform runs on it.
        KopSetDebugPrintMask(0);
        KopCloseDebugLogFile();
        KopExitOs();
        host_.reset();
    }

    // References from host() and tables() are valid only until the next Start or Stop, which
    // destroys the host behind them. Fetch them again after a restart, as the loops over cases do.
    emu::EmuHost& host() { return host_->host(); }
    Tables& tables() { return host().Component<Tables>(); }

    std::string Log() {
        // Lines may still sit in the stdio buffer. Without the flush the file would lack the
        // latest ones and the counts would come out too low.
        if (Global_DebugFilePointer != nullptr) std::fflush(Global_DebugFilePointer);
        return host().FileContents("bios.log");
    }
    void ClearLog() {
        // Flushing before the truncation matters: lines left in the buffer would otherwise reach
        // the file afterwards and be counted as if they were new.
        if (Global_DebugFilePointer != nullptr) std::fflush(Global_DebugFilePointer);
        std::filesystem::resize_file(host_->Directory() / "work/bios.log", 0);
    }
    int Count(const std::string& text) {
        std::string log = Log();
        int count = 0;
        // Plain substring search, restarted one character after each hit. Texts that end in a
        // newline match only a whole line ending, so "hex 4\n" does not count "hex 40\n", while a
        // text without it counts every line that contains the prefix.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }

    std::unique_ptr<TestHost> host_;
};

// ---- ACPI: root table walk and the configuration window ----

TEST_F(FirmwareTables, RsdtOfLength52_WalkLooksAtExactlyItsFourEntries) {
    // A fifth entry naming MCFG lies just past the table's length.
    tables().SetRsdtEntries({kAsf, kEmpty, kAsf, kEmpty, kMcfg});
    // The table header takes 36 bytes and each entry 4, so 52 gives (52 - 36) / 4 = 4 entries. The
    // MCFG address is the fifth, and finding it would mean the walk had read past the table.
    tables().SetRsdtLength(52);
    uint64_t address = 0;
    EXPECT_EQ(KopGetPciExpressConfigAddress(0, &address), KOP_ACPI_BIOS_TABLE_NOT_FOUND);
    EXPECT_EQ(Count("max entries in hex 4\n"), 1);
    // Entries are numbered from 0, so four lines end with no. 3, which is the second kEmpty.
    EXPECT_EQ(Count("The physical address of Entry no. "), 4);
    EXPECT_EQ(Count("The physical address of Entry no. 3 is 0x000e5000\n"), 1);
    // Only the two kAsf entries carry a signature. Each is reported and then rejected because this
    // walk looks for MCFG; the two zeroed ones produce neither line.
    EXPECT_EQ(Count("Some signature found\n"), 2);
    EXPECT_EQ(Count("ASF signature does not match\n"), 2);
    EXPECT_EQ(Count("Mcfg ACPI table not found\n"), 1);
}

TEST_F(FirmwareTables, McfgFound_WindowAddressIsBaseOrBusDeviceFunction) {
    Start("machine ecam_base=0xC0000000\n");
    // The window is base + (bus << 20) + (device << 15) + (function << 12). For 3:0.1 that is
    // 0x300000 + 0x1000 = 0x301000 above the base; for FF:1F.7 it is 0xFF00000 + 0xF8000 + 0x7000
    // = 0xFFFF000.
    struct Case {
        uint32_t segment, bus, device, function;
        uint64_t window;
    } cases[] = {
        {0, 3, 0, 1, 0xC0301000},
        {0, 0, 0, 0, 0xC0000000},
        {0, 0xFF, 31, 7, 0xCFFFF000},
        {2, 3, 0, 1, 0xC0301000},  // the segment is not used
    };
    for (const auto& c : cases) {
        uint64_t address = 0;
        EXPECT_EQ(
            KopGetPciExpressConfigAddress(KopMakePackedLocation(c.segment, c.bus, c.device, c.function), &address),
            KOP_SUCCESS);
        EXPECT_EQ(address, c.window) << c.bus << ":" << c.device << "." << c.function;
    }
    // One line for four calls: the table is found by the first, and the others take the cached
    // base.
    EXPECT_EQ(Count("Mcfg ACPI table Base Address = C0000000\n"), 1);
    // The first and last cases differ only in segment and so log the same address.
    EXPECT_EQ(Count("PCI-E Base Address for current adapter = C0301000\n"), 2);
    EXPECT_EQ(KopGetPciExpressConfigAddress(0, nullptr), KOP_INVALID_PARAMETER);
}

TEST_F(FirmwareTables, SecondCallUsesTheCachedBaseWithoutScanningMemory) {
    uint64_t first = 0, second = 0;
    ASSERT_EQ(KopGetPciExpressConfigAddress(KopMakePackedLocation(0, 3, 0, 1), &first), KOP_SUCCESS);
    EXPECT_EQ(first, Tables::DefaultEcamBase + 0x301000);
    // Snapshot of the mapping counter. Together with the cleared log it makes the checks below
    // speak for the second call alone.
    int mappings = tables().LowMemoryMappings;
    ClearLog();
    EXPECT_EQ(KopGetPciExpressConfigAddress(KopMakePackedLocation(0, 3, 0, 1), &second), KOP_SUCCESS);
    EXPECT_EQ(second, first);
    EXPECT_EQ(tables().LowMemoryMappings, mappings);
    EXPECT_EQ(Count("Mcfg ACPI table Base Address was already found = E0000000\n"), 1);
    EXPECT_EQ(Count("Rsdp entry found"), 0);
}

TEST_F(FirmwareTables, McfgNotFound_GivesStatusAndIsSearchedAgainNextTime) {
    tables().RemoveMcfg();
    // A recognisable value, to show that a failed search leaves the caller's variable untouched.
    uint64_t address = 0x1234;
    EXPECT_EQ(KopGetPciExpressConfigAddress(0, &address), KOP_ACPI_BIOS_TABLE_NOT_FOUND);
    EXPECT_EQ(address, 0x1234u);
    // The valid flag stays 0 after a failure, so only a found base is cached. That is what lets
    // the next call search again.
    EXPECT_EQ(Global_AcpiMcfgBaseAddrValid, 0);
    EXPECT_EQ(Count("Mcfg ACPI table not found\n"), 1);

    // Listing the table's address in the RSDT again is enough for the next call to succeed,
    // without restarting the platform.
    tables().SetRsdtEntries({kMcfg});
    EXPECT_EQ(KopGetPciExpressConfigAddress(0, &address), KOP_SUCCESS);
    EXPECT_EQ(address, Tables::DefaultEcamBase);
}

// A missing root pointer has its own status. Once the pointer is found, a wrong root table, a bad
// length or a missing entry all end in KOP_ACPI_BIOS_TABLE_NOT_FOUND. Length 36 is the header
// alone, a table with zero entries.
TEST_F(FirmwareTables, CheckMcfgAndAsf_ReportRootPointerAndTablePresence) {
    struct Case {
        const char* name;
        std::function<void(Tables&)> setup;
        uint32_t mcfg, asf;
    } cases[] = {
        {"all present", [](Tables&) {}, KOP_SUCCESS, KOP_SUCCESS},
        {"no root pointer", [](Tables& t) { t.RemoveRsdp(); }, KOP_RSDP_BIOS_TABLE_NOT_FOUND,
         KOP_RSDP_BIOS_TABLE_NOT_FOUND},
        {"no MCFG", [](Tables& t) { t.RemoveMcfg(); }, KOP_ACPI_BIOS_TABLE_NOT_FOUND, KOP_SUCCESS},
        {"no ASF", [](Tables& t) { t.RemoveAsf(); }, KOP_SUCCESS, KOP_ACPI_BIOS_TABLE_NOT_FOUND},
        {"root table not an RSDT", [](Tables& t) { t.SetRsdtSignature("XSDT"); }, KOP_ACPI_BIOS_TABLE_NOT_FOUND,
         KOP_ACPI_BIOS_TABLE_NOT_FOUND},
        // Lengths below the header's own would count entries backwards.
        {"RSDT length 0", [](Tables& t) { t.SetRsdtLength(0); }, KOP_ACPI_BIOS_TABLE_NOT_FOUND,
         KOP_ACPI_BIOS_TABLE_NOT_FOUND},
        {"RSDT length 35", [](Tables& t) { t.SetRsdtLength(35); }, KOP_ACPI_BIOS_TABLE_NOT_FOUND,
         KOP_ACPI_BIOS_TABLE_NOT_FOUND},
        {"RSDT length 36", [](Tables& t) { t.SetRsdtLength(36); }, KOP_ACPI_BIOS_TABLE_NOT_FOUND,
         KOP_ACPI_BIOS_TABLE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        // Each setup alters the firmware tables, so every case needs a new machine.
        Start("");
        c.setup(tables());
        EXPECT_EQ(KopCheckMcfgTable(), c.mcfg) << c.name;
        EXPECT_EQ(KopCheckAsfTable(), c.asf) << c.name;
        // The line belongs to a walk that came up empty. It is not logged when the root pointer
        // itself is missing.
        EXPECT_EQ(Count("Mcfg table not found\n"), c.mcfg == KOP_ACPI_BIOS_TABLE_NOT_FOUND ? 1 : 0) << c.name;
        // Whatever the outcome, no mapping may stay open; the other MappingCount checks guard the
        // same rule.
        EXPECT_EQ(host().MappingCount(), 0) << c.name;
    }
}

TEST_F(FirmwareTables, DamagedRsdtLength_EndsTheWalkBeforeCountingEntries) {
    // 20 is less than the 36-byte header, so subtracting the header from it would give no
    // meaningful entry count.
    tables().SetRsdtLength(20);
    uint64_t address = 0;
    EXPECT_EQ(KopGetPciExpressConfigAddress(0, &address), KOP_ACPI_BIOS_TABLE_NOT_FOUND);
    EXPECT_EQ(_KopFindAsfTable(nullptr, KOP_BIOS_AREA_START), 0u);
    // The prefix covers the wording of both walks, "max entries in hex 4" and "max entries 0x2".
    // The RSDT line below appears twice, once for each of the two calls.
    EXPECT_EQ(Count("max entries"), 0);
    EXPECT_EQ(Count("the physical addres for RSD table is 0xe1000\n"), 2);
}

TEST_F(FirmwareTables, AsfTableFound_GivesItsAddressAndLength) {
    uint32_t length = 0;
    EXPECT_EQ(_KopFindAsfTable(&length, KOP_BIOS_AREA_START), Tables::AsfAddress);
    // This is the length of the ASF table itself; it has nothing to do with the RSDT length of 52
    // used in the first test.
    EXPECT_EQ(length, 52u);
    // The default RSDT has two entries. Entry 0 fails the signature check, which gives the single
    // mismatch line, and the second one is the ASF table.
    EXPECT_EQ(Count("max entries 0x2\n"), 1);
    EXPECT_EQ(Count("The physical address of Entry no. 0 is 000e1100\n"), 1);
    EXPECT_EQ(Count("ASF signature doesnt match.\n"), 1);
    EXPECT_EQ(_KopFindRsdp(KOP_BIOS_AREA_START), Tables::RsdpAddress);
}

// ---- SMBIOS ----

TEST_F(FirmwareTables, SmbiosTable_SizeQueryThenCopy) {
    const std::vector<uint8_t>& expected = tables().SmbiosTable();
    const auto length = static_cast<uint32_t>(expected.size());
    EXPECT_EQ(_KopFindSmbiosEntryPoint(), Tables::SmbiosEntryPointAddress);

    uint8_t entry[KOP_SMBIOS_ENTRY_POINT_SIZE] = {};
    uint32_t size = 0;
    // A null buffer with a size asks for the length. The entry point is copied out even though the
    // status is KOP_NOT_ENOUGH_SPACE, as the comparison with physical memory shows.
    EXPECT_EQ(KopGetSmbiosTable(entry, nullptr, &size), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, length);
    uint8_t stored[KOP_SMBIOS_ENTRY_POINT_SIZE] = {};
    ASSERT_TRUE(host().PhysRead(Tables::SmbiosEntryPointAddress, stored, sizeof(stored)));
    EXPECT_EQ(0, std::memcmp(entry, stored, sizeof(stored)));

    // Eight spare bytes of 0xEE reveal a copy that runs past the table.
    std::vector<uint8_t> buffer(length + 8, 0xEE);
    // One byte short is refused, and size is corrected to the length needed, so the caller can
    // retry with it.
    size = length - 1;
    EXPECT_EQ(KopGetSmbiosTable(entry, buffer.data(), &size), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, length);
    // A larger buffer is accepted and size shrinks to the bytes of the table.
    size = length + 8;
    EXPECT_EQ(KopGetSmbiosTable(entry, buffer.data(), &size), KOP_SUCCESS);
    EXPECT_EQ(size, length);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + length), expected);
    EXPECT_EQ(buffer[length], 0xEE);
    EXPECT_EQ(host().MappingCount(), 0);
}

TEST_F(FirmwareTables, SmbiosTable_ArgumentAndAbsenceStatuses) {
    uint8_t entry[KOP_SMBIOS_ENTRY_POINT_SIZE] = {};
    uint8_t buffer[256] = {};
    // With neither buffer nor size the call delivers just the entry point and succeeds. A buffer
    // without a size is refused, and so is a missing entry point.
    EXPECT_EQ(KopGetSmbiosTable(entry, nullptr, nullptr), KOP_SUCCESS);
    EXPECT_EQ(0, std::memcmp(entry, "_SM_", 4));
    EXPECT_EQ(KopGetSmbiosTable(entry, buffer, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetSmbiosTable(nullptr, nullptr, nullptr), KOP_INVALID_PARAMETER);
    tables().RemoveSmbios();
    EXPECT_EQ(_KopFindSmbiosEntryPoint(), 0u);
    // Absence is reported as KOP_NOT_IMPLEMENTED here, not with a table-not-found status as for
    // ACPI.
    EXPECT_EQ(KopGetSmbiosTable(entry, nullptr, nullptr), KOP_NOT_IMPLEMENTED);
}

// ---- interrupt routing ----

TEST_F(FirmwareTables, PirCandidatesWithInvalidSizesAreRefusedAndTheScanContinues) {
    // A routing table is a 32-byte header followed by 16-byte slots. 32 leaves no slot, 40 is not
    // a whole number of slots, and 0xFFF0 is a multiple of 16 that only the check against the
    // area's end can reject.
    tables().AddPirCandidate(32);
    tables().AddPirCandidate(40);
    tables().AddPirCandidate(0xFFF0);  // would run past the end of the BIOS area
    const std::vector<uint8_t>& expected = tables().PirTable();
    uint32_t size = 0;
    EXPECT_EQ(KopGetPciIrqRoutingTable(nullptr, &size), KOP_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, expected.size());
    // Counted after a single call, so each refused candidate shows up once.
    EXPECT_EQ(Count("IRQ table size of 32 bytes not valid.\n"), 1);
    EXPECT_EQ(Count("IRQ table size of 40 bytes not valid.\n"), 1);
    EXPECT_EQ(Count("IRQ table size of 65520 bytes not valid.\n"), 1);

    std::vector<uint8_t> buffer(128, 0);
    size = static_cast<uint32_t>(buffer.size());
    EXPECT_EQ(KopGetPciIrqRoutingTable(buffer.data(), &size), KOP_SUCCESS);
    EXPECT_EQ(size, expected.size());
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + size), expected);
    EXPECT_EQ(host().MappingCount(), 0);
}

TEST_F(FirmwareTables, PirTable_Statuses) {
    uint8_t buffer[128] = {};
    uint32_t size = sizeof(buffer);
    EXPECT_EQ(KopGetPciIrqRoutingTable(buffer, nullptr), KOP_INVALID_PARAMETER);
    // With size 128 the table would fit, so a null buffer is an error here. The same null buffer
    // with size 0 is a length query, as in the test above. The size is written back in both cases.
    EXPECT_EQ(KopGetPciIrqRoutingTable(nullptr, &size), KOP_INVALID_PARAMETER);  // size fits, no buffer
    EXPECT_EQ(size, tables().PirTable().size());

    // Refuses the mapping at the start of the BIOS area, which the scan needs before it can look
    // at a byte.
    host().RefusedMappings.insert(KOP_BIOS_AREA_START);
    EXPECT_EQ(KopGetPciIrqRoutingTable(buffer, &size), KOP_MEMORY_MAPPING_FAILED);
    host().RefusedMappings.clear();

    // With the real table gone, a candidate with an invalid size must not be returned in its
    // place.
    tables().AddPirCandidate(32);
    tables().RemovePir();
    size = sizeof(buffer);
    EXPECT_EQ(KopGetPciIrqRoutingTable(buffer, &size), KOP_NOT_IMPLEMENTED);
}

TEST_F(FirmwareTables, FindPirTable_ScansAnAreaTheCallerMapped) {
    void* area = nullptr;
    // _KopFindPirTable works on an area that is already mapped and returns a pointer into it, not
    // a physical address. The caller keeps ownership and unmaps with the same address and length.
    ASSERT_EQ(KopMmapAddress(&area, KOP_BIOS_AREA_START, KOP_BIOS_AREA_LENGTH), KOP_SUCCESS);
    EXPECT_EQ(_KopFindPirTable(area), static_cast<uint8_t*>(area) + (Tables::PirAddress - KOP_BIOS_AREA_START));
    EXPECT_EQ(KopUnmapAddress(area, KOP_BIOS_AREA_START, KOP_BIOS_AREA_LENGTH), KOP_SUCCESS);
}

// ---- iSCSI boot table ----

TEST_F(FirmwareTables, Ibft_FoundByTheMakersOemIdOnly) {
    struct Case {
        const char* oem_id;
        bool found;
    } cases[] = {
        {KOP_IBFT_OEM_ID, true},
        {"TARNXQ", true},  // five bytes are compared
        {"TARN", false},
        {"OTHER", false},
    };
    for (const auto& c : cases) {
        Start("");
        tables().SetIbftOemId(c.oem_id);
        EXPECT_EQ(_KopFindIbftTable(), c.found ? Tables::DefaultIbftAddress : 0u) << c.oem_id;
        // 393216 is 0x60000, the largest chunk size, which the default machine maps at the first
        // attempt.
        EXPECT_EQ(Count("Scanning low mem for iBFT table in 393216 byte chunks\n"), 1) << c.oem_id;
        // The signature is compared before the OEM ID, so this line appears in the rejected cases
        // too.
        EXPECT_EQ(Count("Found a match for the table's signature. Checking for CORVANT OEM ID\n"), 1) << c.oem_id;
        EXPECT_EQ(Count("Found iSCSI table at address 0x000e8000\n"), c.found ? 1 : 0) << c.oem_id;
        EXPECT_EQ(Count("OEM ID did not match (TARNIBFT)\n"), c.found ? 0 : 1) << c.oem_id;
    }
}

TEST_F(FirmwareTables, Ibft_AbsentGivesZero) {
    tables().RemoveIbft();
    EXPECT_EQ(_KopFindIbftTable(), 0u);
    EXPECT_EQ(host().MappingCount(), 0);
}

TEST_F(FirmwareTables, Ibft_ScansInChunksOfTheLargestLengthThatMaps) {
    // The chunk size is halved until a mapping works: 0x60000, 0x30000, 0x18000, 0xC000 and 0x6000
    // are refused, and 0x3000 (12288) succeeds.
    tables().SetLowMemoryChunkLimit(0x3000);
    tables().SetIbftAddress(0xF1010);  // in the 28th chunk of 0x3000 bytes
    int mappings = tables().LowMemoryMappings;
    EXPECT_EQ(_KopFindIbftTable(), 0xF1010u);
    EXPECT_EQ(Count("Scanning low mem for iBFT table in 12288 byte chunks\n"), 1);
    EXPECT_EQ(tables().RefusedLowMemoryMappings, 5);           // 0x60000 down to 0x6000
    EXPECT_EQ(tables().LowMemoryMappings - mappings, 1 + 28);  // the trial, then the chunks
    EXPECT_EQ(host().MappingCount(), 0);
}

TEST_F(FirmwareTables, Ibft_NothingMapsGivesZeroWithTheFailureLines) {
    // With every mapping refused the halving ends at 384 bytes, ten steps below 393216. The scan
    // then fails to map as well and reports no table.
    host().AllMappingsRefused = true;
    EXPECT_EQ(_KopFindIbftTable(), 0u);
    EXPECT_EQ(Count("Scanning low mem for iBFT table in 384 byte chunks\n"), 1);
    EXPECT_EQ(Count("KopMmapFailed, cannot look for iSCSI table\n"), 1);
}

TEST_F(FirmwareTables, IbftInRange_NeedsRoomForTheWholeTable) {
    const uint64_t at = Tables::DefaultIbftAddress;
    // The length must exceed KOP_IBFT_READ_SIZE; a range of exactly that size is not searched far
    // enough to find a table at its start.
    EXPECT_EQ(_KopFindIbftInRange(at, KOP_IBFT_READ_SIZE + 1), at);
    EXPECT_EQ(_KopFindIbftInRange(at, KOP_IBFT_READ_SIZE), 0u);
    EXPECT_EQ(_KopFindIbftInRange(at, 16), 0u);
    // The table begins 0x1000 into this range, which leaves exactly KOP_IBFT_READ_SIZE from there,
    // the same refused limit as above.
    EXPECT_EQ(_KopFindIbftInRange(at - 0x1000, 0x1000 + KOP_IBFT_READ_SIZE), 0u);  // table past the limit
    EXPECT_EQ(host().MappingCount(), 0);
}

TEST_F(FirmwareTables, IscsiBootDevice_MatchesEitherNicOfTheTable) {
    // The NIC words hold the bus in the high byte, the device in bits 7 to 3 and the function in
    // bits 2 to 0. 0x1A12 is bus 0x1A, and 0x12 splits into device 2, function 2.
    tables().SetIbftNics(0x0301, 0x1A12);  // 3:00.1 and 1A:02.2
    struct Case {
        KOP_DEVICE_LOCATION location;
        bool boot;
    } cases[] = {
        {Location(3, 0, 1), true},
        {Location(0x1A, 2, 2), true},
        {Location(3, 0, 0), false},
        {Location(0x1A, 3, 2), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KopIsAdapterIscsiBootDevice(c.location), c.boot) << std::hex << c.location.Packed;
    }
    // Each of the four calls tests nic 1. The first matches there and stops, so nic 2 is tested
    // three times. Its bus 0x1A is logged in decimal as 26.
    EXPECT_EQ(Count("Testing against nic 1 @ b/d/f = 3/0/1\n"), 4);
    EXPECT_EQ(Count("Testing against nic 2 @ b/d/f = 26/2/2\n"), 3);
    EXPECT_EQ(Count("iSCSI table was Found\n"), 4);

    tables().RemoveIbft();
    EXPECT_FALSE(KopIsAdapterIscsiBootDevice(Location(3, 0, 1)));
    EXPECT_EQ(Count("iSCSI table was Not Found\n"), 1);
    EXPECT_EQ(host().MappingCount(), 0);
}

TEST_F(FirmwareTables, IscsiBootDevice_NicsFromTheMachineOptions) {
    // The options are written in hexadecimal, so 1f is device 31. The last check below differs
    // from nic 1 in the function alone, which is enough to miss.
    Start("machine ibft_nic1=05:1f.3 ibft_nic2=06:00.0\n");
    EXPECT_TRUE(KopIsAdapterIscsiBootDevice(Location(5, 0x1F, 3)));
    EXPECT_TRUE(KopIsAdapterIscsiBootDevice(Location(6, 0, 0)));
    EXPECT_FALSE(KopIsAdapterIscsiBootDevice(Location(5, 0x1F, 2)));
}

}  // namespace

}  // namespace kopbios_test

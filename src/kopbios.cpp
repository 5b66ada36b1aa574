// Firmware table scans: the tables the platform firmware leaves below 1 MiB, read through
// short-lived mappings of physical memory.
#include "kopbios.h"

#include <cstring>

#include "kopdebug.h"
#include "kopmemory.h"

// Searches physical memory below 1 MiB in 16-byte steps for table signatures, then follows the
// addresses and lengths stored there to ACPI, SMBIOS, interrupt-routing and iBFT data. ACPI
// lookups go from the root pointer to the RSDT and on to the listed table, with one walker serving
// both MCFG and ASF. Small records are copied out under a mapping of their own, while the SMBIOS,
// "$PIR" and iBFT searches read through one mapping of the whole range. The configuration window
// base is the only result kept between calls.
uint64_t Global_AcpiMcfgBaseAddress = 0;
// Set here only once a nonzero base has been stored, so a failed lookup is not remembered and the
// next call scans again.
uint8_t Global_AcpiMcfgBaseAddrValid = 0;

namespace {

// Starting from KOP_BIOS_AREA_START (0xE0000), this length ends the scan exactly at 1 MiB.
constexpr uint32_t kRsdpScanLength = 0x20000;
constexpr uint32_t kScanStep = 16;
constexpr uint64_t kIbftScanStart = 0xA0000;
// From 0xA0000 this reaches 0x100000, so if it can be mapped, a single range covers the whole iBFT
// scan.
constexpr uint32_t kIbftFirstChunk = 0x60000;
// The first chunk halved nine times (0x60000 down to 0x300, 768 bytes), which is still longer than
// the 470 bytes read for a table.
constexpr uint32_t kIbftSmallestChunk = 0x300;
constexpr uint64_t kIbftScanEnd = 0x100000 - KOP_IBFT_READ_SIZE;

// Building the value from single bytes lets the callers read fields at any offset, aligned or not.
uint16_t Little16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

// Each byte is widened before its shift; otherwise a top byte of 0x80 or more would be shifted
// into the sign bit of an int.
uint32_t Little32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

uint64_t Little64(const uint8_t* bytes) {
    return static_cast<uint64_t>(Little32(bytes)) | (static_cast<uint64_t>(Little32(bytes + 4)) << 32);
}

// Maps the range, copies it out and unmaps it again. Gives the mapping's status.
uint32_t ReadPhysical(uint64_t physical, void* destination, uint32_t length) {
    void* mapped = nullptr;
    uint32_t status = KopMmapAddress(&mapped, physical, length);
    if (status != KOP_SUCCESS) return status;
    // The result is kept until after the unmap, so a failed copy releases the mapping too.
    void* copied = KopKtoUMemcpy(destination, mapped, length);
    KopUnmapAddress(mapped, physical, length);
    return copied == nullptr ? KOP_MEMORY_MAPPING_FAILED : KOP_SUCCESS;
}

// Selects the signature sought and also the kind of result: Mcfg yields the base address stored
// inside the table, Asf the physical address of the table itself.
enum class RootWalk { Mcfg, Asf };

// Walks the RSDT that the root pointer names, looking for the walk's table. Answers false
// when the pointer does not lead to a usable RSDT; otherwise true with the result (0 when the
// table is not listed).
bool WalkRootTable(RootWalk walk, uint64_t rsdp, uint32_t* asf_length, uint64_t* result) {
    *result = 0;
    KopDebugPrint(KOP_DEBUG_BUS_SCAN, "Rsdp entry found in SMBIOS table, address 0x%llx!!\n",
                  static_cast<unsigned long long>(rsdp));
    uint8_t word[4] = {};
    if (ReadPhysical(rsdp + KOP_RSDP_RSDT_ADDRESS_OFFSET, word, sizeof(word)) != KOP_SUCCESS) return false;
    uint32_t rsdt = Little32(word);
    KopDebugPrint(KOP_DEBUG_BUS_SCAN, "the physical addres for RSD table is 0x%x\n", rsdt);

    uint8_t header[KOP_ACPI_HEADER_SIZE] = {};
    // Only the fixed header is read at first, because the full length needed for the table copy is
    // stored in it.
    if (ReadPhysical(rsdt, header, sizeof(header)) != KOP_SUCCESS) return false;
    if (std::memcmp(header, "RSDT", 4) != 0) return false;
    uint32_t length = Little32(header + KOP_ACPI_LENGTH_OFFSET);
    // A damaged length shorter than the header holds no entries and would count backwards.
    if (length < KOP_ACPI_HEADER_SIZE) return false;

    // Entries are 32-bit physical addresses packed behind the header: a length of 44 gives (44 -
    // 36) / 4 = 2 entries.
    uint32_t entries = (length - KOP_ACPI_HEADER_SIZE) / 4;
    KopDebugPrint(KOP_DEBUG_BUS_SCAN, walk == RootWalk::Mcfg ? "max entries in hex %x\n" : "max entries 0x%x\n",
                  entries);
    auto* table = static_cast<uint8_t*>(KOP_ALLOCATE(length));
    // From here on the RSDT counts as found, so a failed allocation or copy answers true with
    // result 0, and the caller does not go on to another root pointer.
    if (table == nullptr) return true;
    if (ReadPhysical(rsdt, table, length) != KOP_SUCCESS) {
        KOP_FREE(table);
        return true;
    }

    for (uint32_t index = 0; index < entries; ++index) {
        uint32_t entry = Little32(table + KOP_ACPI_HEADER_SIZE + 4 * index);
        KopDebugPrint(KOP_DEBUG_BUS_SCAN,
                      walk == RootWalk::Mcfg ? "The physical address of Entry no. %d is 0x%08x\n"
                                             : "The physical address of Entry no. %d is %08x\n",
                      static_cast<int>(index), entry);
        uint8_t signature[4] = {};
        // An entry that cannot be read or starts with a zero byte is passed over, and the rest of
        // the list is still searched.
        if (ReadPhysical(entry, signature, sizeof(signature)) != KOP_SUCCESS || signature[0] == 0) continue;
        KopDebugPrint(KOP_DEBUG_BUS_SCAN, "Some signature found\n");

        if (walk == RootWalk::Mcfg) {
            if (std::memcmp(signature, "MCFG", 4) != 0) {
                KopDebugPrint(KOP_DEBUG_BUS_SCAN, "ASF signature does not match\n");
                continue;
            }
            // 52 bytes are just enough: the 64-bit base occupies offsets 44 to 51.
            uint8_t mcfg[KOP_MCFG_READ_SIZE] = {};
            if (ReadPhysical(entry, mcfg, sizeof(mcfg)) != KOP_SUCCESS) continue;
            *result = Little64(mcfg + KOP_MCFG_BASE_OFFSET);
            break;
        }
        if (std::memcmp(signature, "ASF!", 4) != 0) {
            KopDebugPrint(KOP_DEBUG_BUS_SCAN, "ASF signature doesnt match.\n");
            continue;
        }
        if (asf_length != nullptr) {
            // The length is fetched before the result is set, so a caller that asked for it never
            // gets an address without one. If the read fails, the walk moves on to the next entry.
            if (ReadPhysical(entry + KOP_ACPI_LENGTH_OFFSET, word, sizeof(word)) != KOP_SUCCESS) continue;
            *asf_length = Little32(word);
        }
        *result = entry;
        break;
    }
    KOP_FREE(table);
    return true;
}

// Root pointer from the scan, else the one the operating system offers.
uint64_t FindThroughRootTable(RootWalk walk, uint64_t scan_start, uint32_t* asf_length) {
    uint64_t result = 0;
    uint64_t rsdp = _KopFindRsdp(scan_start);
    // A true answer ends the search even when the result is 0. Only a pointer that leads to no
    // usable RSDT lets the second source be tried.
    if (rsdp != 0 && WalkRootTable(walk, rsdp, asf_length, &result)) return result;
    rsdp = _KopOsSpecGetRsdpAddress();
    if (rsdp != 0 && WalkRootTable(walk, rsdp, asf_length, &result)) return result;
    return 0;
}

// The first valid "$PIR" table of an area of KOP_BIOS_AREA_LENGTH bytes; header is a 32-byte
// work block.
uint8_t* ScanForPir(uint8_t* area, uint8_t* header) {
    for (uint32_t offset = 0; offset + KOP_PIR_HEADER_SIZE <= KOP_BIOS_AREA_LENGTH; offset += kScanStep) {
        // A failed copy ends the whole scan, whereas a bad table size below only skips that
        // candidate.
        if (KopKtoUMemcpy(header, area + offset, KOP_PIR_HEADER_SIZE) == nullptr) return nullptr;
        if (std::memcmp(header, "$PIR", 4) != 0) continue;
        // Sizes must be multiples of 16 above the 32-byte header, so the smallest accepted table
        // is 48 bytes.
        uint32_t size = Little16(header + KOP_PIR_SIZE_OFFSET);
        // A table that runs past the mapped area cannot be read whole.
        if (size <= KOP_PIR_HEADER_SIZE || size % 16 != 0 || size > KOP_BIOS_AREA_LENGTH - offset) {
            KopDebugPrint(KOP_DEBUG_BUS_SCAN, "IRQ table size of %d bytes not valid.\n", static_cast<int>(size));
            continue;
        }
        // The caller's header block still holds this table's first 32 bytes, and
        // KopGetPciIrqRoutingTable takes the size from there. The returned pointer lies inside the
        // area and is valid only while that stays mapped.
        return area + offset;
    }
    return nullptr;
}

}  // namespace

// Zero means no pointer is offered, so FindThroughRootTable relies on the memory scan alone.
uint64_t _KopOsSpecGetRsdpAddress() { return 0; }

// Maps and unmaps each candidate separately, up to 0x20000 / 16 = 8192 times, so one unreadable
// spot costs only that step. The signature is eight characters including the trailing space.
// Returns 0 when nothing matches.
uint64_t _KopFindRsdp(uint64_t scan_start) {
    for (uint64_t address = scan_start; address < scan_start + kRsdpScanLength; address += kScanStep) {
        char signature[8] = {};
        if (ReadPhysical(address, signature, sizeof(signature)) != KOP_SUCCESS) continue;
        if (std::memcmp(signature, "RSD PTR ", 8) == 0) return address;
    }
    return 0;
}

// Returns the configuration base read from inside the MCFG table, not the address of the table,
// unlike _KopFindAsfTable.
uint64_t _KopFindAcpiTable(uint64_t scan_start) { return FindThroughRootTable(RootWalk::Mcfg, scan_start, nullptr); }

// The length may be null. It is written only when a table is found, so callers must test the
// returned address before using it.
uint64_t _KopFindAsfTable(uint32_t* length, uint64_t scan_start) {
    return FindThroughRootTable(RootWalk::Asf, scan_start, length);
}

uint32_t KopGetPciExpressConfigAddress(uint32_t packed_location, uint64_t* address) {
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    if (Global_AcpiMcfgBaseAddrValid) {
        KopDebugPrint(KOP_DEBUG_BUS_SCAN, "Mcfg ACPI table Base Address was already found = %llX\n",
                      static_cast<unsigned long long>(Global_AcpiMcfgBaseAddress));
        // The flag and base are extern; a set flag with a zero base is answered as not found,
        // without a new scan.
        if (Global_AcpiMcfgBaseAddress == 0) return KOP_ACPI_BIOS_TABLE_NOT_FOUND;
    } else {
        uint64_t base = _KopFindAcpiTable(KOP_BIOS_AREA_START);
        if (base == 0) {
            KopDebugPrint(KOP_DEBUG_BUS_SCAN, "Mcfg ACPI table not found\n");
            return KOP_ACPI_BIOS_TABLE_NOT_FOUND;
        }
        KopDebugPrint(KOP_DEBUG_BUS_SCAN, "Mcfg ACPI table Base Address = %llX\n",
                      static_cast<unsigned long long>(base));
        Global_AcpiMcfgBaseAddress = base;
        Global_AcpiMcfgBaseAddrValid = 1;
    }
    // Each function has a 4 KiB window, with 8 functions to a device and 32 devices to a bus. With
    // base 0xE0000000, bus 2, device 3 and function 1, this gives 0xE0000000 | 0x200000 | 0x18000
    // | 0x1000 = 0xE0219000. The OR equals an addition only while the base has zeros in the bits
    // that the location fills.
    uint64_t window = Global_AcpiMcfgBaseAddress | (static_cast<uint64_t>(KopLocationBus(packed_location)) << 20) |
                      (static_cast<uint64_t>(KopLocationDevice(packed_location)) << 15) |
                      (static_cast<uint64_t>(KopLocationFunction(packed_location)) << 12);
    KopDebugPrint(KOP_DEBUG_BUS_SCAN, "PCI-E Base Address for current adapter = %llX\n",
                  static_cast<unsigned long long>(window));
    *address = window;
    return KOP_SUCCESS;
}

uint32_t KopCheckMcfgTable() {
    // The root pointer is looked up separately first, only so that its absence gets a status
    // different from that of a missing MCFG table.
    if (_KopFindRsdp(KOP_BIOS_AREA_START) == 0) return KOP_RSDP_BIOS_TABLE_NOT_FOUND;
    if (_KopFindAcpiTable(KOP_BIOS_AREA_START) != 0) return KOP_SUCCESS;
    KopDebugPrint(KOP_DEBUG_BUS_SCAN, "Mcfg table not found\n");
    return KOP_ACPI_BIOS_TABLE_NOT_FOUND;
}

uint32_t KopCheckAsfTable() {
    uint64_t rsdp = _KopFindRsdp(KOP_BIOS_AREA_START);
    if (rsdp == 0) return KOP_RSDP_BIOS_TABLE_NOT_FOUND;
    // Starting the second scan at the pointer just found makes it match on the first step.
    return _KopFindAsfTable(nullptr, rsdp) != 0 ? KOP_SUCCESS : KOP_ACPI_BIOS_TABLE_NOT_FOUND;
}

// Returns the physical address of the "_SM_" anchor, or 0 if the area cannot be mapped or holds
// none. It cannot return a pointer, because the mapping is released before the return.
uint64_t _KopFindSmbiosEntryPoint() {
    void* mapped = nullptr;
    if (KopMmapAddress(&mapped, KOP_BIOS_AREA_START, KOP_BIOS_AREA_LENGTH) != KOP_SUCCESS) return 0;
    auto* area = static_cast<uint8_t*>(mapped);
    uint64_t found = 0;
    for (uint32_t offset = 0; offset < KOP_BIOS_AREA_LENGTH; offset += kScanStep) {
        char anchor[4] = {};
        if (KopKtoUMemcpy(anchor, area + offset, sizeof(anchor)) == nullptr) break;
        if (std::memcmp(anchor, "_SM_", 4) == 0) {
            found = KOP_BIOS_AREA_START + offset;
            break;
        }
    }
    KopUnmapAddress(mapped, KOP_BIOS_AREA_START, KOP_BIOS_AREA_LENGTH);
    return found;
}

// The entry_point block must hold KOP_SMBIOS_ENTRY_POINT_SIZE bytes and is filled even when the
// table itself does not fit. With buffer and size both null, only the entry point is fetched.
uint32_t KopGetSmbiosTable(uint8_t* entry_point, uint8_t* buffer, uint32_t* size) {
    if (entry_point == nullptr) return KOP_INVALID_PARAMETER;
    uint64_t found = _KopFindSmbiosEntryPoint();
    if (found == 0) return KOP_NOT_IMPLEMENTED;
    uint32_t status = ReadPhysical(found, entry_point, KOP_SMBIOS_ENTRY_POINT_SIZE);
    if (status != KOP_SUCCESS) return status;
    uint32_t table_address = Little32(entry_point + KOP_SMBIOS_TABLE_ADDRESS_OFFSET);
    uint32_t table_length = Little16(entry_point + KOP_SMBIOS_TABLE_LENGTH_OFFSET);

    if (buffer == nullptr && size == nullptr) return KOP_SUCCESS;
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    // Doubles as the size query: for a 3000-byte table, a null buffer or a *size of 2048 sets
    // *size to 3000 and returns KOP_NOT_ENOUGH_SPACE.
    if (buffer == nullptr || *size < table_length) {
        *size = table_length;
        return KOP_NOT_ENOUGH_SPACE;
    }
    status = ReadPhysical(table_address, buffer, table_length);
    if (status != KOP_SUCCESS) return status;
    *size = table_length;
    return KOP_SUCCESS;
}

// The caller keeps ownership of the mapping, and the result points into it. Null means a null
// area, a failed copy or no valid table.
void* _KopFindPirTable(void* area) {
    if (area == nullptr) return nullptr;
    uint8_t header[KOP_PIR_HEADER_SIZE] = {};
    return ScanForPir(static_cast<uint8_t*>(area), header);
}

// Once a table is found, *size receives its length whatever the status, so a call with *size 0
// asks for the space needed. Without a table, *size is left as it was.
uint32_t KopGetPciIrqRoutingTable(uint8_t* buffer, uint32_t* size) {
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    auto* header = static_cast<uint8_t*>(KOP_ALLOCATE(KOP_PIR_HEADER_SIZE));
    if (header == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    void* mapped = nullptr;
    uint32_t status = KopMmapAddress(&mapped, KOP_BIOS_AREA_START, KOP_BIOS_AREA_LENGTH);
    if (status != KOP_SUCCESS) {
        KOP_FREE(header);
        return status;
    }

    uint8_t* table = ScanForPir(static_cast<uint8_t*>(mapped), header);
    if (table == nullptr) {
        status = KOP_NOT_IMPLEMENTED;
    } else {
        uint32_t table_size = Little16(header + KOP_PIR_SIZE_OFFSET);
        // Space is checked before the buffer pointer, so a null buffer is an error only when the
        // stated size would have been enough.
        if (*size < table_size) {
            status = KOP_NOT_ENOUGH_SPACE;
        } else if (buffer == nullptr) {
            status = KOP_INVALID_PARAMETER;
        } else {
            status = KopKtoUMemcpy(buffer, table, table_size) != nullptr ? KOP_SUCCESS : KOP_MEMORY_MAPPING_FAILED;
        }
        *size = table_size;
    }
    // The table pointer leads into this mapping, so the unmap has to come after the copy above.
    KopUnmapAddress(mapped, KOP_BIOS_AREA_START, KOP_BIOS_AREA_LENGTH);
    KOP_FREE(header);
    return status;
}

uint64_t _KopFindIbftInRange(uint64_t physical_start, uint32_t length) {
    // The whole table must fit in the range; a range no longer than the table holds none.
    if (length <= KOP_IBFT_READ_SIZE) return 0;
    void* mapped = nullptr;
    if (KopMmapAddress(&mapped, physical_start, length) != KOP_SUCCESS) return 0;
    auto* area = static_cast<uint8_t*>(mapped);
    uint64_t found = 0;
    for (uint32_t offset = 0; offset < length - KOP_IBFT_READ_SIZE; offset += kScanStep) {
        // The extra zero byte ends the text when the OEM table ID is printed with %s below.
        char header[KOP_IBFT_HEADER_SIZE + 1] = {};
        // Four bytes are enough to reject most positions; the full header is copied only after the
        // signature matches.
        if (KopKtoUMemcpy(header, area + offset, 4) == nullptr) break;
        if (std::memcmp(header, "iBFT", 4) != 0) continue;
        KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                      "Found a match for the table's signature. Checking for CORVANT OEM ID\n");
        if (KopKtoUMemcpy(header, area + offset, KOP_IBFT_HEADER_SIZE) == nullptr) break;
        // An iBFT with a different OEM ID does not end the search; the scan goes on at the next
        // 16-byte step.
        if (std::memcmp(header + KOP_IBFT_OEM_ID_OFFSET, KOP_IBFT_OEM_ID, KOP_IBFT_OEM_ID_LENGTH) == 0) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "OEM ID Matched. Returning address of the table.\n");
            found = physical_start + offset;
            break;
        }
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "OEM ID did not match (%s)\n", header + KOP_IBFT_OEM_TABLE_ID_OFFSET);
    }
    KopUnmapAddress(mapped, physical_start, length);
    return found;
}

// Trial mappings find the largest chunk the platform accepts, halving after each failure, and the
// range is then searched in chunks of that size. If 0x60000 fails and 0x30000 works, the chunks
// start at 0xA0000 and 0xD0000.
uint64_t _KopFindIbftTable() {
    uint32_t chunk = 0;
    for (uint32_t length = kIbftFirstChunk; length >= kIbftSmallestChunk; length /= 2) {
        void* mapped = nullptr;
        if (KopMmapAddress(&mapped, kIbftScanStart, length) == KOP_SUCCESS) {
            KopUnmapAddress(mapped, kIbftScanStart, length);
            chunk = length;
            break;
        }
    }
    if (chunk == 0) {
        // 384 is the length at which the halving loop gives up, half of the smallest chunk of 768.
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Scanning low mem for iBFT table in %d byte chunks\n", 384);
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "KopMmapFailed, cannot look for iSCSI table\n");
        return 0;
    }
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Scanning low mem for iBFT table in %d byte chunks\n",
                  static_cast<int>(chunk));
    for (uint64_t start = kIbftScanStart; start < kIbftScanEnd; start += chunk) {
        uint64_t found = _KopFindIbftInRange(start, chunk);
        if (found != 0) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Found iSCSI table at address 0x%08x\n",
                          static_cast<uint32_t>(found));
            return found;
        }
    }
    return 0;
}

// False covers every negative outcome alike: no memory, no table, an unreadable table, or no
// adapter entry at this location.
bool KopIsAdapterIscsiBootDevice(KOP_DEVICE_LOCATION location) {
    auto* table = static_cast<uint8_t*>(KOP_ALLOCATE(KOP_IBFT_READ_SIZE));
    if (table == nullptr) return false;
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Testing adapter for iSCSI boot\n");

    bool table_read = false;
    bool match = false;
    uint64_t address = _KopFindIbftTable();
    if (address != 0) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Table was found. Comparing bus/dev/funcs.\n");
        table_read = ReadPhysical(address, table, KOP_IBFT_READ_SIZE) == KOP_SUCCESS;
    }
    if (table_read) {
        uint32_t bus = KopLocationBus(location.Packed);
        uint32_t device = KopLocationDevice(location.Packed);
        uint32_t function = KopLocationFunction(location.Packed);
        const uint32_t nic_offsets[] = {KOP_IBFT_NIC1_LOCATION_OFFSET, KOP_IBFT_NIC2_LOCATION_OFFSET};
        for (int nic = 0; nic < 2 && !match; ++nic) {
            // The location word holds the bus in bits 8-15, the device in bits 3-7 and the
            // function in bits 0-2: 0x0319 is bus 3, device 3, function 1.
            uint16_t nic_location = Little16(table + nic_offsets[nic]);
            uint32_t nic_bus = nic_location >> 8;
            uint32_t nic_device = (nic_location >> 3) & 0x1F;
            uint32_t nic_function = nic_location & 0x7;
            KopDebugPrint(
                KOP_DEBUG_INITIALIZATION,
                nic == 0 ? "Testing against nic 1 @ b/d/f = %d/%d/%d\n" : "Testing against nic 2 @ b/d/f = %d/%d/%d\n",
                static_cast<int>(nic_bus), static_cast<int>(nic_device), static_cast<int>(nic_function));
            match = nic_bus == bus && nic_device == device && nic_function == function;
        }
    }
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "iSCSI table was %s\n", table_read ? "Found" : "Not Found");
    KOP_FREE(table);
    return match;
}

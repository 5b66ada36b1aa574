// PCI Express configuration space: extended access through the operating system and
// through the memory-mapped window, capability walks, and the slot services (virtual
// bridge, hot-plug, slot power, configuration store, Max Payload Size, serial number).
#include <cstring>
#include <memory>
#include <new>

#include "kopbios.h"
#include "kopdebug.h"
#include "kopmemory.h"
#include "koppci.h"
#include "koppci_i.h"
#include "koptime.h"

// An entry is in use when the first dword of its stored configuration, the vendor and device IDs,
// is nonzero. There is no separate flag.
KOP_PCIEXP_CONFIG_STORE_ENTRY Global_PciExpConfigStore[KOP_PCIEXP_CONFIG_STORE_SIZE];
// Works as a stack: _KopFindHotPlugBridge pushes each function it stores on the way up, and
// KopPowerOnSlot pops them to restore them in reverse.
KOP_DEVICE_LOCATION Global_SavedDeviceLocations[KOP_SAVED_DEVICE_LOCATIONS_SIZE];
// The number of locations saved, which is also the next free index; 0 means nothing is waiting to
// be restored.
uint32_t Global_SavedDeviceLocationMaxIndex;

namespace {

constexpr uint32_t kLog = KOP_DEBUG_BUS_SCAN;
// The standard header keeps the offset of the first capability in the byte at 0x34, the lowest
// byte of dword 13.
constexpr uint32_t kCapabilityPointerDword = 0x34 / 4;
constexpr uint32_t kHeaderTypeDword = 3;
constexpr uint32_t kMultiFunction = 0x00800000;  // header-type byte bit 7 in dword 3
// Most bridges a walk up from a device passes: one per bus number.
constexpr uint32_t kBridgeWalkLimit = 256;

// Replaces bits 13-15 only, so bus, device, segment and the other fields carry over. Function 3
// puts 0x6000 into the packed word.
KOP_DEVICE_LOCATION WithFunction(KOP_DEVICE_LOCATION location, uint32_t function) {
    location.Packed = (location.Packed & ~(7u << 13)) | (function & 7) << 13;
    return location;
}

// The virtual-function fields stay 0, so the result describes a physical function.
KOP_DEVICE_LOCATION ExtendedLocation(uint32_t packed) {
    KOP_DEVICE_LOCATION location{};
    location.Packed = packed;
    location.Marker = KOP_LOCATION_MARKER;
    return location;
}

// Unlike KopGetDeviceInformation, this replaces the vendor ID whatever it was. Without a
// substitute the dword stays as read.
void ApplySubstitute(const KOP_DEVICE_LOCATION& location, uint32_t* first_dword) {
    uint16_t substitute = 0;
    if (KopGetSubstituteDeviceId(&location, &substitute) == KOP_SUCCESS)
        *first_dword = static_cast<uint32_t>(substitute) << 16 | KOP_MAKER_VENDOR_ID;
}

// Reads a port's PCI Express capability block and its offset.
uint32_t ReadCapabilityBlock(KOP_DEVICE_LOCATION location, KOP_PCIEXP_CAPABILITY_BLOCK* block, uint32_t* offset) {
    // The offset is needed for the read below and by callers that write the block back, so it must
    // not be null here.
    uint32_t status = KopGetPciCapabilityOffset(location, KOP_PCI_CAPABILITY_PCI_EXPRESS, offset);
    if (status != KOP_SUCCESS) return status;
    uint8_t bytes[sizeof(KOP_PCIEXP_CAPABILITY_BLOCK)];
    status = KopReadPciConfigBytes(location, *offset, sizeof(bytes), bytes);
    // Copied only after a successful read, so a failure leaves the caller's block as it was.
    if (status == KOP_SUCCESS) std::memcpy(block, bytes, sizeof(bytes));
    return status;
}

// Writes the whole block, not one register. Callers pass a block read from the same port, with
// only the fields they mean to change altered.
uint32_t WriteCapabilityBlock(KOP_DEVICE_LOCATION location, uint32_t offset, const KOP_PCIEXP_CAPABILITY_BLOCK& block) {
    uint8_t bytes[sizeof(KOP_PCIEXP_CAPABILITY_BLOCK)];
    std::memcpy(bytes, &block, sizeof(bytes));
    return KopWritePciConfigBytes(location, offset, sizeof(bytes), bytes);
}

// The 4 KiB window of a function, mapped. A window address of 0 leaves *window null.
uint32_t MapWindow(const KOP_DEVICE_LOCATION& location, uint8_t** window, uint64_t* physical) {
    *window = nullptr;
    uint32_t status = KopGetPciExpressConfigAddress(location.Packed, physical);
    // The status can be KOP_SUCCESS here with nothing mapped, which is why callers test the window
    // pointer rather than the status.
    if (status != KOP_SUCCESS || *physical == 0) return status;
    void* mapped = nullptr;
    status = KopMmapAddress(&mapped, *physical, KOP_PCIEXP_CONFIG_SIZE);
    if (status == KOP_SUCCESS) *window = static_cast<uint8_t*>(mapped);
    return status;
}

// Every successful MapWindow needs this call, with the same physical address and the size used for
// mapping.
void UnmapWindow(uint8_t* window, uint64_t physical) { KopUnmapAddress(window, physical, KOP_PCIEXP_CONFIG_SIZE); }

// Reads a 64-dword configuration copy and finds its PCI Express device control dword.
// Answers the read's status; *found is false when the copy has no usable capability.
uint32_t ReadDeviceControl(const KOP_DEVICE_LOCATION& location, uint32_t* dword_index, uint32_t* value, bool* found) {
    uint32_t config[KOP_PCI_CONFIG_DWORDS] = {};
    *found = false;
    uint32_t status = _KopOsSpecReadPciConfigDwords(location, config, KOP_PCI_CONFIG_DWORDS);
    if (status != KOP_SUCCESS) return status;
    uint8_t bytes[KOP_PCI_CONFIG_SIZE];
    std::memcpy(bytes, config, sizeof(bytes));
    uint32_t offset = 0;
    // A missing capability is no error: the status says the read worked, and *found stays false.
    if (KopFindPciCapabilityInBuffer(bytes, KOP_PCI_CAPABILITY_PCI_EXPRESS, &offset) == nullptr) return KOP_SUCCESS;
    // Dividing by 4 gives the dword that contains the register, the unit in which the caller
    // writes it back.
    uint32_t index = (offset + KOP_PCIEXP_DEVICE_CONTROL_OFFSET) / 4;
    // A capability close to the end of the 256 bytes could put its control register outside the
    // copy; it then counts as not found.
    if (index >= KOP_PCI_CONFIG_DWORDS) return KOP_SUCCESS;
    *dword_index = index;
    *value = config[index];
    *found = true;
    return KOP_SUCCESS;
}

// The used store entry of a location (bus, device and function compared), or -1.
int32_t FindStoredEntry(uint32_t packed_location) {
    for (uint32_t i = 0; i < KOP_PCIEXP_CONFIG_STORE_SIZE; ++i) {
        const auto& entry = Global_PciExpConfigStore[i];
        uint32_t first = 0;
        std::memcpy(&first, entry.Config, sizeof(first));
        // The low 16 bits hold bus, device and function. The segment, in bits 24-31, plays no part
        // in the match.
        if (first != 0 && (entry.Location.Packed & 0xFFFF) == (packed_location & 0xFFFF))
            return static_cast<int32_t>(i);
    }
    return -1;
}

uint32_t StoreOneFunction(const KOP_DEVICE_LOCATION& location) {
    bool is_new = false;
    // Reuses the entry this function already has, so storing twice refreshes the copy instead of
    // using a second entry.
    int32_t index = KopFindStorageForConfigSpace(location.Packed, &is_new);
    if (index < 0) return KOP_NOT_ENOUGH_SPACE;
    auto& entry = Global_PciExpConfigStore[index];
    // Starting from zeros means that dwords after a failed read are stored as 0, not as stack
    // contents. The partial copy is still kept, and the status tells the caller.
    uint32_t config[KOP_PCIEXP_CONFIG_DWORDS] = {};
    uint32_t status = KOP_SUCCESS;
    for (uint32_t i = 0; i < KOP_PCIEXP_CONFIG_DWORDS; ++i) {
        status = _KopOsSpecReadPciConfigExtended32(location, i, &config[i]);
        if (status != KOP_SUCCESS) break;
    }
    // The stored IDs are the substitute ones, if there are any. They also give the entry a nonzero
    // first dword, which marks it as used.
    ApplySubstitute(location, &config[0]);
    std::memcpy(entry.Config, config, sizeof(entry.Config));
    entry.Location = location;
    KopDebugPrint(kLog, "Status returned from kopgetPciExdevInfo %d\n", static_cast<int>(status));
    return status;
}

}  // namespace

// The three are cleared together, because a count left behind would make KopPowerOnSlot pop zeroed
// locations that have no stored configuration.
void _KopClearPciExpConfigStore() {
    std::memset(Global_PciExpConfigStore, 0, sizeof(Global_PciExpConfigStore));
    std::memset(Global_SavedDeviceLocations, 0, sizeof(Global_SavedDeviceLocations));
    Global_SavedDeviceLocationMaxIndex = 0;
}

// ---- extended configuration access through the operating system ----

uint32_t KopReadExtendedPciConfig32(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t* value) {
    if (value == nullptr || dword_index >= KOP_PCIEXP_CONFIG_DWORDS) return KOP_INVALID_PARAMETER;
    return _KopOsSpecReadPciConfigExtended32(location, dword_index, value);
}

uint32_t KopWriteExtendedPciConfig32(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t value) {
    if (dword_index >= KOP_PCIEXP_CONFIG_DWORDS) return KOP_INVALID_PARAMETER;
    return _KopOsSpecWritePciConfigExtended32(location, dword_index, value);
}

uint32_t KopReadExtendedPciConfig32Masked(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t byte_mask,
                                          uint32_t* value) {
    if (value == nullptr || dword_index >= KOP_PCIEXP_CONFIG_DWORDS) return KOP_INVALID_PARAMETER;
    uint32_t dword = 0;
    uint32_t status = _KopOsSpecReadPciConfigExtended32(location, dword_index, &dword);
    // *value is written only on success, so a caller can keep a default in it.
    if (status == KOP_SUCCESS) *value = dword & _KopPciByteMaskBits(byte_mask);
    return status;
}

uint32_t KopWriteExtendedPciConfig32Masked(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t byte_mask,
                                           uint32_t value) {
    // A mask that selects no byte is refused rather than treated as a write that does nothing.
    if (dword_index >= KOP_PCIEXP_CONFIG_DWORDS || (byte_mask & 0xF) == 0) return KOP_INVALID_PARAMETER;
    if ((byte_mask & 0xF) == 0xF) return _KopOsSpecWritePciConfigExtended32(location, dword_index, value);
    // A partial mask is written byte by byte, so the unselected bytes are neither read nor
    // rewritten. Mask 0x6 with value 0x11223344 writes 0x33 at byte 1 and then 0x22 at byte 2.
    for (uint32_t byte = 0; byte < 4; ++byte) {
        if ((byte_mask & (1u << byte)) == 0) continue;
        auto part = static_cast<uint8_t>(value >> (8 * byte));
        uint32_t status = _KopOsSpecWritePciConfigBytes(location, dword_index * 4 + byte, 1, &part);
        // Bytes written before the failing one stay written.
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

uint32_t KopWriteExtendedPciConfig16(KOP_DEVICE_LOCATION location, uint32_t offset, uint16_t value) {
    // The last two-byte write starts two bytes before the end of the space. Odd offsets are
    // accepted, since the write goes out as bytes.
    if (offset > KOP_PCIEXP_CONFIG_SIZE - 2) return KOP_INVALID_PARAMETER;
    // Configuration space is little-endian, so the low byte goes first; building the bytes by
    // shifts keeps this independent of the host's order.
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return _KopOsSpecWritePciConfigBytes(location, offset, 2, bytes);
}

uint32_t KopWriteExtendedPciConfig8(KOP_DEVICE_LOCATION location, uint32_t offset, uint8_t value) {
    if (offset > KOP_PCIEXP_CONFIG_SIZE - 1) return KOP_INVALID_PARAMETER;
    return _KopOsSpecWritePciConfigBytes(location, offset, 1, &value);
}

uint32_t KopReadPciConfigBytes(KOP_DEVICE_LOCATION location, uint32_t offset, uint32_t count, uint8_t* buffer) {
    return _KopOsSpecReadPciConfigBytes(location, offset, count, buffer);
}

uint32_t KopWritePciConfigBytes(KOP_DEVICE_LOCATION location, uint32_t offset, uint32_t count, const uint8_t* buffer) {
    return _KopOsSpecWritePciConfigBytes(location, offset, count, buffer);
}

uint32_t KopReadExtendedPciConfigSpace(KOP_DEVICE_LOCATION location, uint32_t* buffer, uint32_t dword_count) {
    // A count of 0 is refused because buffer[0] is written below whether or not there is anything
    // to read.
    if (buffer == nullptr || dword_count == 0 || dword_count > KOP_PCIEXP_CONFIG_DWORDS) return KOP_INVALID_PARAMETER;
    // The read stops at the first failure; clearing first leaves the dwords after it as 0.
    std::memset(buffer, 0, dword_count * sizeof(uint32_t));
    uint32_t status = KOP_SUCCESS;
    for (uint32_t i = 0; i < dword_count; ++i) {
        status = _KopOsSpecReadPciConfigExtended32(location, i, &buffer[i]);
        if (status != KOP_SUCCESS) break;
    }
    // Runs after the loop so that the read cannot overwrite the substitute IDs. It also runs when
    // the read failed.
    ApplySubstitute(location, &buffer[0]);
    return status;
}

// A failed read answers false, the same as a device with a single function.
bool KopIsMultiFunctionDevice(KOP_DEVICE_LOCATION location) {
    uint32_t dword = 0;
    return KopReadExtendedPciConfig32(location, kHeaderTypeDword, &dword) == KOP_SUCCESS &&
           (dword & kMultiFunction) != 0;
}

// ---- the memory-mapped window ----

uint32_t KopGetPciExpressBaseAddress(uint32_t* base) {
    if (base == nullptr) return KOP_INVALID_PARAMETER;
    uint64_t address = 0;
    // Packed location 0 is segment 0, bus 0, device 0, function 0, whose window lies at the start
    // of the whole region.
    uint32_t status = KopGetPciExpressConfigAddress(0, &address);
    if (status != KOP_SUCCESS) return status;
    // The result has only 32 bits. A base of 0x100000000 would be cut to 0, so it is reported as
    // an error instead.
    if (address > 0xFFFFFFFFULL) return KOP_NOT_ENOUGH_SPACE;
    *base = static_cast<uint32_t>(address);
    return KOP_SUCCESS;
}

uint32_t KopReadPciExConfig32(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t* value) {
    KopDebugPrint(kLog, "KopReadPciExConfig32\n");
    if (value == nullptr || dword_index >= KOP_PCIEXP_CONFIG_DWORDS) return KOP_INVALID_PARAMETER;
    uint8_t* window = nullptr;
    uint64_t physical = 0;
    uint32_t status = MapWindow(location, &window, &physical);
    // Nothing was mapped, so there is nothing to unmap; *value is left alone.
    if (window == nullptr) return status;
    KopKtoUMemcpy(value, window + dword_index * 4, sizeof(*value));
    UnmapWindow(window, physical);
    return status;
}

uint32_t KopReadPciExConfigspace(KOP_DEVICE_LOCATION location, uint32_t offset, uint32_t count, uint8_t* buffer) {
    KopDebugPrint(kLog, " FUNC: KopReadPciExConfigspace\n");
    // The offset is tested first, so the subtraction cannot wrap, and comparing against the
    // remainder avoids overflow in offset + count. Offset 0xFF0 with count 0x20 is refused, since
    // only 0x10 bytes remain.
    if (buffer == nullptr || offset >= KOP_PCIEXP_CONFIG_SIZE || count > KOP_PCIEXP_CONFIG_SIZE - offset)
        return KOP_INVALID_PARAMETER;
    uint8_t* window = nullptr;
    uint64_t physical = 0;
    uint32_t status = MapWindow(location, &window, &physical);
    if (window == nullptr) return status;
    // When offset and count are both multiples of 4, the window is copied one dword per call.
    // Otherwise a single copy covers the whole range.
    if (offset % 4 != 0 || count % 4 != 0) {
        KopKtoUMemcpy(buffer, window + offset, count);
    } else {
        for (uint32_t i = 0; i < count; i += 4) KopKtoUMemcpy(buffer + i, window + offset + i, 4);
    }
    UnmapWindow(window, physical);
    return status;
}

uint32_t KopWritePciExConfig32(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t value) {
    if (dword_index >= KOP_PCIEXP_CONFIG_DWORDS) return KOP_INVALID_PARAMETER;
    uint8_t* window = nullptr;
    uint64_t physical = 0;
    uint32_t status = MapWindow(location, &window, &physical);
    if (window == nullptr) return status;
    // Logged before the write, so the target address is on record even if the access itself goes
    // wrong.
    KopDebugPrint(kLog,
                  "PCI-E write 0x%08x to DWORD 0x%04x, Phys: 0x%08llx - PCI-E Base: 0x%08llx, PCI-E Byte Offset: "
                  "0x%08x\n",
                  value, dword_index, static_cast<unsigned long long>(physical + dword_index * 4),
                  static_cast<unsigned long long>(physical), dword_index * 4);
    KopUtoKMemcpy(window + dword_index * 4, &value, sizeof(value));
    UnmapWindow(window, physical);
    return status;
}

uint32_t KopWritePCiExConfigSpace(KOP_DEVICE_LOCATION location, uint32_t offset, uint32_t count,
                                  const uint8_t* buffer) {
    // The same range test as in KopReadPciExConfigspace: offset first, then count against the
    // bytes that remain.
    if (buffer == nullptr || offset >= KOP_PCIEXP_CONFIG_SIZE || count > KOP_PCIEXP_CONFIG_SIZE - offset)
        return KOP_INVALID_PARAMETER;
    uint8_t* window = nullptr;
    uint64_t physical = 0;
    uint32_t status = MapWindow(location, &window, &physical);
    if (window == nullptr) return status;
    KopDebugPrint(kLog, "KopWritePCiExConfigSpace\n");
    // One copy covers the range whatever its alignment; there is no dword loop as on the read
    // side.
    KopUtoKMemcpy(window + offset, buffer, count);
    UnmapWindow(window, physical);
    return status;
}

// ---- capability walks ----

uint32_t KopGetPciCapabilityOffset(KOP_DEVICE_LOCATION location, uint8_t capability_id, uint32_t* offset) {
    // Walks the list on the device itself, one dword read at a time, where
    // KopFindPciCapabilityInBuffer works on a copy. *offset changes only when the capability is
    // found.
    uint32_t dword = 0;
    uint32_t status = KopReadExtendedPciConfig32(location, kCapabilityPointerDword, &dword);
    if (status != KOP_SUCCESS) return status;
    uint32_t pointer = dword & 0xFF;
    // A list that points back on itself ends the walk as a list without the ID does.
    for (uint32_t step = 0; pointer != 0 && pointer != 0xFF && step < KOP_PCI_CAPABILITY_WALK_LIMIT; ++step) {
        status = KopReadExtendedPciConfig32(location, pointer / 4, &dword);
        if (status != KOP_SUCCESS) return status;
        // Reads come in dwords, so the ID byte is shifted out. Pointer 0x42 reads dword 0x10 and
        // takes bits 16-23.
        if (((dword >> (8 * (pointer % 4))) & 0xFF) == capability_id) {
            if (offset != nullptr) *offset = pointer;
            return KOP_SUCCESS;
        }
        // The link to the next capability is the byte after the ID. It may fall in the following
        // dword: for pointer 0x43 it is at 0x44, dword 0x11. It is therefore read separately.
        uint32_t next = pointer + 1;
        status = KopReadExtendedPciConfig32(location, next / 4, &dword);
        if (status != KOP_SUCCESS) return status;
        pointer = (dword >> (8 * (next % 4))) & 0xFF;
    }
    return KOP_PCI_CAPABILITY_NOT_FOUND;
}

uint8_t* KopGetCapabilityPointerFromBuffer(uint8_t* config, uint8_t capability_id, uint32_t* offset) {
    return KopFindPciCapabilityInBuffer(config, capability_id, offset);
}

uint32_t KopFindExtendedCapabilityInBuffer(const uint8_t* config, uint16_t capability_id, uint32_t* offset) {
    // ID 0 is refused because unused, zeroed space would match it. The buffer must hold the full 4
    // KiB, since a link can lead up to 0xFFC.
    if (config == nullptr || capability_id == 0 || offset == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t current = KOP_PCIEXP_EXTENDED_CAPABILITY_START;
    for (;;) {
        uint32_t header = 0;
        std::memcpy(&header, config + current, sizeof(header));
        if ((header & 0xFFFF) == capability_id) break;
        // Bits 20-31 of the header hold the next offset, whose low two bits are dropped. Header
        // 0x14810001 has ID 0x0001 and leads to 0x148.
        uint32_t next = (header >> 20) & ~3u;
        // Offsets must rise. That ends the walk at a next offset of 0, the normal end of the list,
        // and also at a link that points back, so the loop cannot run forever.
        if (next <= current) return KOP_PCI_CAPABILITY_NOT_FOUND;
        current = next;
    }
    *offset = current;
    return KOP_SUCCESS;
}

// ---- slot services ----

uint32_t KopFindVirtualBridgeAssociatedWithTheSlot(const KOP_DEVICE_LOCATION* location, uint32_t* bridge) {
    KopDebugPrint(kLog, " FUNC: KopFindVirtualBridgeAssociatedWithTheSlot \n");
    if (location == nullptr || bridge == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t count = 0;
    // With a null list the scan only counts, which gives the size for the allocation below.
    KopScanPciBus(nullptr, &count);
    if (count == 0) {
        KopDebugPrint(kLog, "Unable to scan the bus\n");
        return KOP_INVALID_PCI_SLOT;
    }
    // The nothrow form returns null when memory runs out, so the failure becomes a status code
    // instead of an exception.
    std::unique_ptr<KOP_DEVICE_LOCATION[]> list(new (std::nothrow) KOP_DEVICE_LOCATION[count]());
    if (!list) {
        KopDebugPrint(kLog, "Unable to allocate memory for scanning the bus\n");
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    uint32_t status = KopScanPciBus(list.get(), &count);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLog, "Unable to scan the bus\n");
        return status;
    }
    uint32_t device_bus = KopLocationBus(location->Packed);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t ids = 0, dword3 = 0, dword6 = 0;
        // One unreadable function does not end the search; the bridge may still come later in the
        // list.
        if (KopReadExtendedPciConfig32(list[i], 0, &ids) != KOP_SUCCESS) {
            KopDebugPrint(kLog, "Error: PciEx header reading failed!\n");
            continue;
        }
        KopReadExtendedPciConfig32(list[i], 3, &dword3);
        KopReadExtendedPciConfig32(list[i], 6, &dword6);
        // The header type is bits 16-23 of dword 3, and 1 means a PCI-to-PCI bridge. The mask
        // drops the multi-function bit, so type 0x81 counts as a bridge too.
        bool is_bridge = ((dword3 >> 16) & 0x0F) == 1;
        // Dword 6 of a bridge header holds the primary bus in its low byte and the secondary bus
        // in the next. For 0x00050200 the secondary bus is 2, so this bridge leads to the devices
        // on bus 2.
        uint32_t secondary = (dword6 >> 8) & 0xFF;
        // An ID of all ones is what a read returns where no device answers.
        if ((ids & 0xFFFF) == 0xFFFF || (ids >> 16) == 0xFFFF || !is_bridge || secondary != device_bus) continue;
        // Only the low 16 bits of *bridge are replaced below. Its upper half, with the segment,
        // stays as the caller set it, so *bridge must be initialised before the call.
        uint32_t packed = list[i].Packed;
        KopDebugPrint(kLog, "The Virtual Bridge  Bus %x, Dev %x and Function %x\n", KopLocationBus(packed),
                      KopLocationDevice(packed), KopLocationFunction(packed));
        *bridge = (*bridge & ~0xFFFFu) | (packed & 0xFFFF);
        return KOP_SUCCESS;
    }
    KopDebugPrint(kLog, "Bridge was not found\n");
    return KOP_NOT_VALID_PCI_SLOT;
}

uint32_t KopGetPciExpCapRegSetOfVBridge(const KOP_DEVICE_LOCATION* location, bool skip_device_check,
                                        KOP_PCIEXP_CAPABILITY_BLOCK* block, KOP_DEVICE_LOCATION* bridge,
                                        uint32_t* capability_offset) {
    KopDebugPrint(kLog, " FUNC: KopGetPciExpCapRegSetOfVBridge \n");
    if (location == nullptr || block == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status;
    // The test asks whether the device itself has the capability. Skipping it lets a caller reach
    // the bridge above a device that does not answer.
    if (!skip_device_check) {
        status = KopGetPciCapabilityOffset(*location, KOP_PCI_CAPABILITY_PCI_EXPRESS, nullptr);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kLog, "Adapter at %d.%d.%d not PCI Express Capable\n",
                          static_cast<int>(KopLocationBus(location->Packed)),
                          static_cast<int>(KopLocationDevice(location->Packed)),
                          static_cast<int>(KopLocationFunction(location->Packed)));
            return status;
        }
    }
    // Starts from the device's own location so that the bridge found below it keeps the same
    // segment.
    uint32_t packed = location->Packed;
    status = KopFindVirtualBridgeAssociatedWithTheSlot(location, &packed);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLog, "Could not find Virtual Bridge associated with slot\n");
        return status;
    }
    KOP_DEVICE_LOCATION found = ExtendedLocation(packed);
    // Set before the block is read, so the caller learns the bridge even when that read fails.
    if (bridge != nullptr) *bridge = found;
    uint32_t offset = 0;
    status = ReadCapabilityBlock(found, block, &offset);
    if (capability_offset != nullptr) *capability_offset = offset;
    return status;
}

bool KopIsCardPresent(const KOP_DEVICE_LOCATION* location) {
    KopDebugPrint(kLog, " FUNC: KopIsCardPresent \n");
    if (location == nullptr) return false;
    // The presence bit belongs to the port above the card, so the block read is the bridge's.
    // False can also mean that the device has no PCI Express capability, or that no bridge was
    // found.
    KOP_PCIEXP_CAPABILITY_BLOCK block{};
    if (KopGetPciExpCapRegSetOfVBridge(location, false, &block, nullptr, nullptr) != KOP_SUCCESS) return false;
    return (block.SlotStatus & KOP_PCIEXP_SLOT_STATUS_PRESENCE) != 0;
}

uint32_t KopGetPhysicalSlotNumber(const KOP_DEVICE_LOCATION* location) {
    KopDebugPrint(kLog, " FUNC: KopGetPhysicalSlotNumber \n");
    if (location == nullptr) return 0xFFFFFFFF;
    KOP_PCIEXP_CAPABILITY_BLOCK block{};
    // All ones stands for failure, since 0 can be a real field value.
    if (KopGetPciExpCapRegSetOfVBridge(location, false, &block, nullptr, nullptr) != KOP_SUCCESS) return 0xFFFFFFFF;
    return block.SlotCapabilities >> KOP_PCIEXP_SLOT_CAP_SLOT_NUMBER_SHIFT;
}

// Scans for a bridge whose secondary bus is the device's bus. It demands more than
// KopFindVirtualBridgeAssociatedWithTheSlot, namely a PCI Express capability and the bridge class,
// and it hands back the scanned location whole.
uint32_t _KopFindBridgeOfDevice(KOP_DEVICE_LOCATION location, KOP_DEVICE_LOCATION* bridge) {
    if (bridge == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t count = 0;
    KopScanPciBus(nullptr, &count);
    if (count == 0) return KOP_INVALID_PCI_SLOT;
    std::unique_ptr<KOP_DEVICE_LOCATION[]> list(new (std::nothrow) KOP_DEVICE_LOCATION[count]());
    if (!list) return KOP_RESOURCE_ALLOCATION_FAILED;
    KopScanPciBus(list.get(), &count);
    uint32_t device_bus = KopLocationBus(location.Packed);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t config[KOP_PCI_CONFIG_DWORDS] = {};
        // Functions whose configuration cannot be read are passed over.
        if (_KopOsSpecReadPciConfigDwords(list[i], config, KOP_PCI_CONFIG_DWORDS) != KOP_SUCCESS) continue;
        uint8_t bytes[KOP_PCI_CONFIG_SIZE];
        std::memcpy(bytes, config, sizeof(bytes));
        // Byte 0x0B is the base class code, and 6 is the class of bridges.
        if (KopFindPciCapabilityInBuffer(bytes, KOP_PCI_CAPABILITY_PCI_EXPRESS, nullptr) == nullptr || bytes[0x0B] != 6)
            continue;
        uint32_t packed = list[i].Packed;
        KopDebugPrint(kLog, "%d.%d.%d has PCI Express Capability\n", static_cast<int>(KopLocationBus(packed)),
                      static_cast<int>(KopLocationDevice(packed)), static_cast<int>(KopLocationFunction(packed)));
        // Byte 0x19 is the secondary bus number. For a device on bus 3, the first listed bridge
        // with 3 here is the answer.
        if (bytes[0x19] == device_bus) {
            *bridge = list[i];
            return KOP_SUCCESS;
        }
    }
    return KOP_INVALID_PCI_SLOT;
}

bool KopIsHotplugCapable(const KOP_DEVICE_LOCATION* location, KOP_DEVICE_LOCATION* bridge) {
    KopDebugPrint(kLog, " FUNC: KopIsHotplugCapable \n");
    if (location == nullptr) return false;
    KOP_DEVICE_LOCATION current = *location;
    // Bus 0 has no bridge above it, so the climb ends there. The step limit stops bridges whose
    // bus numbers form a loop.
    for (uint32_t step = 0; KopLocationBus(current.Packed) != 0 && step < kBridgeWalkLimit; ++step) {
        KOP_DEVICE_LOCATION above{};
        if (_KopFindBridgeOfDevice(current, &above) != KOP_SUCCESS) return false;
        // Updated at each level, so after a false answer it may hold the last bridge visited; use
        // it only when the result is true.
        if (bridge != nullptr) *bridge = above;
        KOP_PCIEXP_CAPABILITY_BLOCK block{};
        uint32_t offset = 0;
        if (ReadCapabilityBlock(above, &block, &offset) != KOP_SUCCESS) return false;
        // The first hot-plug capable port going upward wins, even when others lie above it.
        if (block.SlotCapabilities & KOP_PCIEXP_SLOT_CAP_HOT_PLUG_CAPABLE) return true;
        current = above;
    }
    return false;
}

uint32_t _KopFindHotPlugBridge(KOP_DEVICE_LOCATION location, KOP_DEVICE_LOCATION* bridge,
                               KOP_PCIEXP_CAPABILITY_BLOCK* block, uint32_t* capability_offset, bool store) {
    if (bridge == nullptr || block == nullptr || capability_offset == nullptr) return KOP_INVALID_PARAMETER;
    KOP_DEVICE_LOCATION current = location;
    KOP_DEVICE_LOCATION above{};
    // The loop below runs as long as a bridge is found above the current function, so this status
    // both starts it and, from the last search, ends it.
    uint32_t status = _KopFindBridgeOfDevice(current, &above);
    for (uint32_t step = 0; status == KOP_SUCCESS; ++step) {
        if (step >= kBridgeWalkLimit) {
            status = KOP_INVALID_PCI_SLOT;
            break;
        }
        // Saves the function below the bridge, so the hot-plug bridge itself is never on the list.
        // With a device at 3.0.0, a plain bridge at 2.0.0 and a hot-plug bridge at 1.0.0, the list
        // gets 3.0.0 and then 2.0.0.
        if (store) {
            // The saved list holds 32 locations; a longer walk stops here.
            if (Global_SavedDeviceLocationMaxIndex >= KOP_SAVED_DEVICE_LOCATIONS_SIZE) {
                status = KOP_NOT_ENOUGH_SPACE;
                break;
            }
            // The copy is taken on the way up, while the slot still has power; afterwards the
            // configuration could no longer be read.
            _KopStoreConfigSpace(current);
            Global_SavedDeviceLocations[Global_SavedDeviceLocationMaxIndex++] = current;
        }
        uint32_t offset = 0;
        // A bridge without the capability is passed over and the climb goes on, but a failed read
        // of its block ends the search.
        if (KopGetPciCapabilityOffset(above, KOP_PCI_CAPABILITY_PCI_EXPRESS, &offset) == KOP_SUCCESS) {
            KOP_PCIEXP_CAPABILITY_BLOCK read{};
            uint8_t bytes[sizeof(read)];
            status = KopReadPciConfigBytes(above, offset, sizeof(bytes), bytes);
            if (status != KOP_SUCCESS) break;
            std::memcpy(&read, bytes, sizeof(read));
            if (read.SlotCapabilities & KOP_PCIEXP_SLOT_CAP_HOT_PLUG_CAPABLE) {
                *bridge = above;
                *block = read;
                *capability_offset = offset;
                // Returns past the reset below, so the saved list survives for KopPowerOnSlot.
                return KOP_SUCCESS;
            }
        }
        current = above;
        status = _KopFindBridgeOfDevice(current, &above);
    }
    // Every failed search that gets this far empties the saved list, including one made with store
    // false.
    Global_SavedDeviceLocationMaxIndex = 0;
    return status;
}

uint32_t KopFlashSlotLeds(const KOP_DEVICE_LOCATION* location) {
    KopDebugPrint(kLog, " FUNC: KopFlashSlotLeds \n");
    if (location == nullptr) return KOP_INVALID_PARAMETER;
    KOP_PCIEXP_CAPABILITY_BLOCK block{};
    KOP_DEVICE_LOCATION bridge{};
    uint32_t offset = 0;
    uint32_t status = KopGetPciExpCapRegSetOfVBridge(location, false, &block, &bridge, &offset);
    if (status != KOP_SUCCESS) return status;
    // Without a power indicator there is nothing to blink.
    if ((block.SlotCapabilities & KOP_PCIEXP_SLOT_CAP_POWER_INDICATOR) == 0) return KOP_NOT_IMPLEMENTED;
    // The indicator is a field of more than one bit, so it is cleared before the new state goes
    // in; a plain OR could mix two states.
    block.SlotControl = static_cast<uint16_t>((block.SlotControl & ~KOP_PCIEXP_SLOT_CTL_POWER_INDICATOR_MASK) |
                                              KOP_PCIEXP_SLOT_CTL_POWER_INDICATOR_BLINK);
    status = WriteCapabilityBlock(bridge, offset, block);
    if (status != KOP_SUCCESS) return status;
    // The caller is blocked for these 10 seconds while the indicator blinks.
    KopDelayMilliseconds(10000);
    // The indicator ends up off, whatever it showed before the call.
    block.SlotControl = static_cast<uint16_t>((block.SlotControl & ~KOP_PCIEXP_SLOT_CTL_POWER_INDICATOR_MASK) |
                                              KOP_PCIEXP_SLOT_CTL_POWER_INDICATOR_OFF);
    return WriteCapabilityBlock(bridge, offset, block);
}

// Takes the bridge's location, not the card's. It turns the port's hot-plug interrupt off, so that
// a change of slot power does not raise one.
uint32_t KopInitHotPlug(KOP_DEVICE_LOCATION bridge) {
    KopDebugPrint(kLog, " FUNC: KopInitHotPlug \n");
    KOP_PCIEXP_CAPABILITY_BLOCK block{};
    uint32_t offset = 0;
    uint32_t status = ReadCapabilityBlock(bridge, &block, &offset);
    if (status != KOP_SUCCESS) return status;
    block.SlotControl = static_cast<uint16_t>(block.SlotControl & ~KOP_PCIEXP_SLOT_CTL_HOT_PLUG_INTERRUPT);
    status = WriteCapabilityBlock(bridge, offset, block);
    if (status != KOP_SUCCESS) return status;
    // Half a second for the port to take up the new setting before the caller goes on.
    KopDelayMilliseconds(500);
    return KOP_SUCCESS;
}

uint32_t KopPowerOffSlot(KOP_DEVICE_LOCATION location, bool store_configuration) {
    KopDebugPrint(kLog, " FUNC: KopPowerOffSlot \n");
    KOP_DEVICE_LOCATION bridge{};
    KOP_PCIEXP_CAPABILITY_BLOCK block{};
    uint32_t offset = 0;
    // Saving happens inside this search, and so before the power goes off. The block it returns is
    // the port's state before KopInitHotPlug changed it.
    uint32_t status = _KopFindHotPlugBridge(location, &bridge, &block, &offset, store_configuration);
    if (status != KOP_SUCCESS) return status;
    KopDebugPrint(kLog, "we need to turn off Hotplug interrupt, since the card is Hotplug capable\n");
    status = KopInitHotPlug(bridge);
    if (status != KOP_SUCCESS) return status;
    // Keep the interrupt off in the block written below.
    block.SlotControl = static_cast<uint16_t>(block.SlotControl & ~KOP_PCIEXP_SLOT_CTL_HOT_PLUG_INTERRUPT);
    KopDebugPrint(kLog, "Found Virtual bridge\n");
    // Software can switch the slot only if the port has a power controller.
    if ((block.SlotCapabilities & KOP_PCIEXP_SLOT_CAP_POWER_CONTROLLER) == 0) {
        KopDebugPrint(kLog, "The slot does not have Power controller present, cannot switch off power\n");
        return KOP_NOT_IMPLEMENTED;
    }
    // Only the message depends on the present state; the write below is made either way.
    KopDebugPrint(
        kLog, (block.SlotControl & KOP_PCIEXP_SLOT_CTL_POWER_OFF) ? "power is already off\n" : "power is on!!!!!\n");
    // The bit works in reverse: set means power off, clear means power on.
    block.SlotControl = static_cast<uint16_t>(block.SlotControl | KOP_PCIEXP_SLOT_CTL_POWER_OFF);
    status = WriteCapabilityBlock(bridge, offset, block);
    if (status != KOP_SUCCESS) return status;
    KopDebugPrint(kLog, "Wrote 1 to turn off power\n");
    KopDelayMilliseconds(200);
    // Reading the register back shows whether the port accepted the change. If the bit did not
    // hold, the answer is KOP_NOT_IMPLEMENTED.
    status = ReadCapabilityBlock(bridge, &block, &offset);
    if (status != KOP_SUCCESS) return status;
    if (block.SlotControl & KOP_PCIEXP_SLOT_CTL_POWER_OFF) return KOP_SUCCESS;
    KopDebugPrint(kLog, "power is still on!!!!!\n");
    return KOP_NOT_IMPLEMENTED;
}

uint32_t KopPowerOnSlot(KOP_DEVICE_LOCATION location, bool restore_configuration) {
    KopDebugPrint(kLog, " FUNC: KopPowerOnSlot \n");
    KOP_DEVICE_LOCATION bridge{};
    KOP_PCIEXP_CAPABILITY_BLOCK block{};
    uint32_t offset = 0;
    // Passes store as false: the configurations were saved at power-off, and storing now would
    // replace them with what the card shows after losing power.
    uint32_t status = _KopFindHotPlugBridge(location, &bridge, &block, &offset, false);
    if (status != KOP_SUCCESS) return status;
    block.SlotControl = static_cast<uint16_t>(block.SlotControl & ~KOP_PCIEXP_SLOT_CTL_POWER_OFF);
    status = WriteCapabilityBlock(bridge, offset, block);
    if (status != KOP_SUCCESS) return status;
    // Gives the slot a second to power up before the check, and before any configuration is
    // written back.
    KopDelayMilliseconds(1000);
    KopDebugPrint(kLog, "Wrote 0 to turn on power\n");
    status = ReadCapabilityBlock(bridge, &block, &offset);
    if (status != KOP_SUCCESS) return status;
    if (block.SlotControl & KOP_PCIEXP_SLOT_CTL_POWER_OFF) {
        KopDebugPrint(kLog, "power is still off!!!!!\n");
        return KOP_NOT_IMPLEMENTED;
    }
    KopDebugPrint(kLog, "power is back and on\n");
    // The saved list stays as it is, so a later call can still restore it.
    if (!restore_configuration) return KOP_SUCCESS;
    // Works from the last entry down, the reverse of the saving order. In the example of 3.0.0
    // then 2.0.0, the bridge at 2.0.0 comes first, because the device below it can be reached only
    // once the bridge has its bus numbers back.
    while (Global_SavedDeviceLocationMaxIndex > 0) {
        uint32_t index = Global_SavedDeviceLocationMaxIndex - 1;
        status = _KopRestoreConfigSpace(Global_SavedDeviceLocations[index]);
        KopDebugPrint(kLog, "Status from restore config space %d\n", static_cast<int>(status));
        if (status != KOP_SUCCESS) return status;
        KopDelayMilliseconds(1000);
        // The count drops only after a successful restore, so an entry that failed is still on the
        // list for the next attempt.
        Global_SavedDeviceLocationMaxIndex = index;
    }
    return KOP_SUCCESS;
}

int32_t KopFindStorageForConfigSpace(uint32_t packed_location, bool* is_new) {
    KopDebugPrint(kLog, " FUNC: KopFindStorageForConfigSpace \n");
    // Looking for a match before an empty place keeps each function to a single entry.
    int32_t index = FindStoredEntry(packed_location);
    if (index >= 0) {
        KopDebugPrint(kLog, "found a match in PciExpConfigStore\n");
        if (is_new != nullptr) *is_new = false;
    } else {
        KopDebugPrint(kLog, "Now we will try to find an empty spot in PciExpConfigStore\n");
        for (uint32_t i = 0; i < KOP_PCIEXP_CONFIG_STORE_SIZE; ++i) {
            uint32_t first = 0;
            std::memcpy(&first, Global_PciExpConfigStore[i].Config, sizeof(first));
            // The entry is only found, not reserved: it stays free until its configuration gets a
            // nonzero first dword. A caller has to fill it before asking for another.
            if (first == 0) {
                index = static_cast<int32_t>(i);
                if (is_new != nullptr) *is_new = true;
                break;
            }
        }
    }
    KopDebugPrint(kLog, "Index at the end of KopfindStorageForConfigSpace %d\n", static_cast<int>(index));
    // The result is -1 when there is no match and the store is full; *is_new is then not set.
    return index;
}

uint32_t _KopStoreConfigSpace(KOP_DEVICE_LOCATION location) {
    KopDebugPrint(kLog, " FUNC: _KopStoreConfigSpace \n");
    uint32_t dword3 = 0;
    // If this read fails, the location is stored as a single function.
    if (KopReadExtendedPciConfig32(location, kHeaderTypeDword, &dword3) == KOP_SUCCESS && (dword3 & kMultiFunction)) {
        KopDebugPrint(kLog, "Multiport adapter\n");
        // This stays the answer when none of the eight functions responds.
        uint32_t status = KOP_NOT_ENOUGH_SPACE;
        for (uint32_t function = 0; function < 8; ++function) {
            KOP_DEVICE_LOCATION each = WithFunction(location, function);
            uint32_t ids = 0;
            // Function numbers may have gaps, so all eight are tried and those that return all
            // ones are skipped.
            if (KopReadExtendedPciConfig32(each, 0, &ids) != KOP_SUCCESS || ids == 0xFFFFFFFF) continue;
            KopDebugPrint(kLog, "Function %d is implemented\n", static_cast<int>(function));
            // The status handed back in the end is that of the last function stored.
            status = StoreOneFunction(each);
        }
        return status;
    }
    return StoreOneFunction(location);
}

uint32_t _KopRestoreConfigSpace(KOP_DEVICE_LOCATION location) {
    KopDebugPrint(kLog, " FUNC: _KopRestoreConfigSpace \n");
    // Only functions stored earlier can be restored; without an entry nothing is written.
    int32_t index = FindStoredEntry(location.Packed);
    if (index < 0) {
        KopDebugPrint(kLog, "The Config space is missing in the store, cannot be restored\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    const uint8_t* config = Global_PciExpConfigStore[index].Config;
    // The bytes are printed in storage order, low byte first, so vendor ID 0x1234 appears as 3412.
    KopDebugPrint(kLog, "about to write vendor id %x%x, device id %x%x\n", config[0], config[1], config[2], config[3]);
    uint32_t status = KopWritePciConfigBytes(location, 0, KOP_PCIEXP_CONFIG_SIZE, config);
    uint32_t dword3 = 0;
    // The multi-function bit is taken from the stored copy, which shows the device as it was when
    // saved.
    std::memcpy(&dword3, config + 4 * kHeaderTypeDword, sizeof(dword3));
    if ((dword3 & kMultiFunction) == 0) return status;
    KopDebugPrint(kLog, "Multiport device, need to write back config for all other functions !!\n");
    for (uint32_t function = 0; function < 8; ++function) {
        KOP_DEVICE_LOCATION each = WithFunction(location, function);
        // Functions that did not exist when the configuration was saved have no entry and are left
        // out.
        int32_t other = FindStoredEntry(each.Packed);
        if (other < 0) continue;
        // The location's own function was already written above the loop.
        if (function == KopLocationFunction(location.Packed)) {
            KopDebugPrint(kLog, "skipping the original function this time");
            continue;
        }
        status = KopWritePciConfigBytes(each, 0, KOP_PCIEXP_CONFIG_SIZE, Global_PciExpConfigStore[other].Config);
    }
    return status;
}

// Both ends of a link should use the same Max Payload Size, because a receiver treats a packet
// larger than its own setting as malformed. Only the side with the larger value is changed.
uint32_t KopAlignPciExpressMaxPayload(const KOP_DEVICE_LOCATION* location) {
    if (location == nullptr) return KOP_INVALID_PARAMETER;
    KOP_DEVICE_LOCATION bridge{};
    uint32_t status = _KopFindBridgeOfDevice(*location, &bridge);
    if (status != KOP_SUCCESS) return status;

    uint32_t device_index = 0, device_control = 0;
    bool found = false;
    status = ReadDeviceControl(*location, &device_index, &device_control, &found);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLog, "PCIe Init Error: cannot get PCI device information\n");
        return status;
    }
    // Without the capability there is no payload size to align, so this counts as success and
    // nothing is written.
    if (!found) {
        KopDebugPrint(kLog, "PCIe Init Error: cannot get PCI capability structure\n");
        return KOP_SUCCESS;
    }
    uint32_t bridge_index = 0, bridge_control = 0;
    status = ReadDeviceControl(bridge, &bridge_index, &bridge_control, &found);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLog, "PCIe Init Error: cannot get Bridge device information\n");
        return status;
    }
    if (!found) {
        KopDebugPrint(kLog, "PCIe Init Error: cannot get Bridge capability structure\n");
        return KOP_SUCCESS;
    }
    // The field is a code, not a size: 0 is 128 bytes, 1 is 256, 2 is 512, doubling each time.
    // Comparing codes therefore compares sizes.
    uint32_t device_field = (device_control & KOP_PCIEXP_MAX_PAYLOAD_MASK) >> KOP_PCIEXP_MAX_PAYLOAD_SHIFT;
    uint32_t bridge_field = (bridge_control & KOP_PCIEXP_MAX_PAYLOAD_MASK) >> KOP_PCIEXP_MAX_PAYLOAD_SHIFT;
    if (device_field == bridge_field) return KOP_SUCCESS;
    KopDebugPrint(kLog, "PCIe Init: MAX Payload misalignment found (Bridge: 0x%X, NIC: 0x%X). Align to lower value.\n",
                  bridge_field, device_field);
    if (device_field > bridge_field) {
        // With device code 2 (512 bytes) and bridge code 1 (256 bytes), the device is set to 1.
        // The other bits of the dword go back as they were read.
        uint32_t value = (device_control & ~KOP_PCIEXP_MAX_PAYLOAD_MASK) | bridge_field << KOP_PCIEXP_MAX_PAYLOAD_SHIFT;
        return KopWritePciConfig32(*location, device_index, value);
    }
    // The opposite case: the bridge has the larger size and comes down to the device's.
    uint32_t value = (bridge_control & ~KOP_PCIEXP_MAX_PAYLOAD_MASK) | device_field << KOP_PCIEXP_MAX_PAYLOAD_SHIFT;
    return KopWritePciConfig32(bridge, bridge_index, value);
}

uint32_t KopReadPciExpressSerialNumber(KOP_DEVICE_LOCATION location, uint64_t* serial_number) {
    if (serial_number == nullptr) return KOP_INVALID_PARAMETER;
    // The copy takes 4 KiB, so it is placed on the heap rather than the stack.
    auto config = std::unique_ptr<uint32_t[]>(new (std::nothrow) uint32_t[KOP_PCIEXP_CONFIG_DWORDS]());
    if (!config) return KOP_RESOURCE_ALLOCATION_FAILED;
    uint32_t status = _KopOsSpecReadPciConfigDwords(location, config.get(), KOP_PCIEXP_CONFIG_DWORDS);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLog, "PCIe Init Error: cannot get PCI device information\n");
        return status;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(config.get());
    uint32_t offset = 0;
    // The capability takes 12 bytes: a 4-byte header and the 8-byte number. At offset 0xFF8 it
    // would end at 0x1004, beyond the copy, and is reported as not found.
    if (KopFindExtendedCapabilityInBuffer(bytes, KOP_PCIEXP_CAPABILITY_SERIAL_NUMBER, &offset) != KOP_SUCCESS ||
        offset + 12 > KOP_PCIEXP_CONFIG_SIZE) {
        KopDebugPrint(kLog, "Cannot read extended PCI capability %x\n", KOP_PCIEXP_CAPABILITY_SERIAL_NUMBER);
        return KOP_PCI_CAPABILITY_NOT_FOUND;
    }
    // Skips the header. The lower dword of the number is stored first, which a little-endian host
    // can copy as one 64-bit value.
    std::memcpy(serial_number, bytes + offset + 4, sizeof(*serial_number));
    return KOP_SUCCESS;
}

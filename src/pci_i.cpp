// PCI configuration access, device records, the substitute-device table and the
// capability walk of a configuration copy.
#include <cstring>

#include "kopdebug.h"
#include "koppci.h"
#include "koppci_i.h"

// An entry is in use when its SubstituteDeviceId is nonzero. Static storage starts as zero, so the
// table is empty before anyone clears it.
KOP_SUBSTITUTE_DEVICE Global_SubstDeviceTable[KOP_SUBSTITUTE_TABLE_SIZE];

namespace {

// Bits 16-23 have no meaning in a packed location, so KopImpersonateDevice leaves them out when it
// looks for an entry to reuse.
constexpr uint32_t kPciLocationMask = 0xFF00FFFF;  // segment, function, device, bus

// The marker takes part, so the extended form of a location and the bare packed form of the same
// one count as different.
bool SameFirstEightBytes(const KOP_DEVICE_LOCATION& a, const KOP_DEVICE_LOCATION& b) {
    return a.Packed == b.Packed && a.Marker == b.Marker;
}

// The substitute of a location, or null. KopImpersonateDevice fills the table from the front and
// nothing empties a single entry, so the first empty entry ends the search.
const KOP_SUBSTITUTE_DEVICE* FindSubstitute(const KOP_DEVICE_LOCATION& location) {
    for (const auto& entry : Global_SubstDeviceTable) {
        if (entry.SubstituteDeviceId == 0) return nullptr;
        if (SameFirstEightBytes(entry.Location, location)) return &entry;
    }
    return nullptr;
}

}  // namespace

// Emptying has to cover the whole table: FindSubstitute stops at the first empty entry, so a
// single hole would hide the entries behind it.
void _KopClearSubstituteDeviceTable() { std::memset(Global_SubstDeviceTable, 0, sizeof(Global_SubstDeviceTable)); }

// ---- device records ----

uint32_t KopGetDeviceInformation(KOP_DEVICE_LOCATION location, KOP_DEVICE* device) {
    if (device == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status;
    // A virtual function's record is built by its adapter module, and only modules 3 and 0 have a
    // builder here. Another module number gives KOP_INVALID_PARAMETER.
    if (location.VirtualFunction & 1) {
        if (location.ModuleNumber == 3) {
            status = _KopModule3GetVfParentInfo(location, device);
        } else if (location.ModuleNumber == 0) {
            status = _KopModule0GetVfParentInfo(location, device);
        } else {
            status = KOP_INVALID_PARAMETER;
        }
    } else {
        status = _KopBuildDeviceInformation(location, device);
    }
    // The substitute is laid over whatever the builder produced; the status returned stays the
    // builder's own.
    if (const KOP_SUBSTITUTE_DEVICE* entry = FindSubstitute(location)) {
        device->DeviceId = entry->SubstituteDeviceId;
        // A module 4 vendor ID is kept. Every other vendor ID becomes the maker's, so that it fits
        // the substitute device ID.
        if (device->VendorId != KOP_MODULE4_VENDOR_ID) device->VendorId = KOP_MAKER_VENDOR_ID;
    }
    return status;
}

uint32_t KopReadDeviceConfigHeader(const KOP_DEVICE* device, PCI_DEVICE* header) {
    if (device == nullptr || header == nullptr || device->Marker != KOP_DEVICE_MARKER) return KOP_INVALID_PARAMETER;
    return _KopReadPciConfigHeaderOs(device, header);
}

bool KopIsDeviceInformationValid(const KOP_DEVICE* device) {
    return device != nullptr && device->Marker == KOP_DEVICE_MARKER;
}

// The ordinal counts only BARs of the wanted kind, not array positions. With kinds 2, 1, 2, a
// request for kind 2 and ordinal 1 passes Bars[0] (seen becomes 1), skips Bars[1] and returns the
// address of Bars[2]. An answer of 0 means an invalid record or no such BAR.
uint64_t KopGetBarAddress(const KOP_DEVICE* device, uint32_t ordinal, uint32_t kind) {
    if (!KopIsDeviceInformationValid(device)) return 0;
    // BarCount comes from the record, so it is capped at the six entries the array has.
    uint32_t count = device->BarCount < 6 ? device->BarCount : 6;
    uint32_t seen = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (device->Bars[i].Kind != kind) continue;
        if (seen++ == ordinal) return device->Bars[i].Address;
    }
    return 0;
}

bool KopIsExtendedDeviceLocation(const KOP_DEVICE_LOCATION* location) {
    return location != nullptr && location->Marker == KOP_LOCATION_MARKER;
}

uint32_t KopGetDeviceLocationFromDeviceInformation(const KOP_DEVICE* device, KOP_DEVICE_LOCATION* location) {
    if (device == nullptr || location == nullptr) return KOP_INVALID_PARAMETER;
    // A null pointer and a record without the marker give different codes; in both cases *location
    // is left as it was.
    if (device->Marker != KOP_DEVICE_MARKER) return KOP_NOT_VALID_PCI_SLOT;
    *location = device->Location;
    return KOP_SUCCESS;
}

bool KopCompareDeviceLocations(const KOP_DEVICE_LOCATION* first, const KOP_DEVICE_LOCATION* second) {
    return first != nullptr && second != nullptr && SameFirstEightBytes(*first, *second);
}

// ---- substitute device IDs ----

uint32_t KopImpersonateDevice(const KOP_DEVICE_LOCATION* location, uint16_t device_id, void* record) {
    // A device ID of 0 is refused because 0 is what marks an entry as empty.
    if (location == nullptr || device_id == 0) return KOP_INVALID_PARAMETER;
    KOP_SUBSTITUTE_DEVICE* slot = nullptr;
    for (auto& entry : Global_SubstDeviceTable) {
        // Entries fill from the front, so an entry already made for this location comes before the
        // first empty one. A second call for the same location therefore replaces its ID in place
        // instead of adding a duplicate.
        if (entry.SubstituteDeviceId == 0 ||
            (entry.Location.Packed & kPciLocationMask) == (location->Packed & kPciLocationMask)) {
            slot = &entry;
            break;
        }
    }
    if (slot == nullptr) return KOP_NOT_ENOUGH_SPACE;
    slot->SubstituteDeviceId = device_id;
    slot->Location = *location;

    if (record != nullptr) {
        uint32_t first = 0;
        // The record may be a KOP_DEVICE or a raw configuration header. Its first dword tells them
        // apart: a device record starts with the marker, a header with its vendor and device IDs.
        std::memcpy(&first, record, sizeof(first));
        if (first == KOP_DEVICE_MARKER) {
            auto* device = static_cast<KOP_DEVICE*>(record);
            device->DeviceId = device_id;
            if (device->VendorId != KOP_MODULE4_VENDOR_ID) device->VendorId = KOP_MAKER_VENDOR_ID;
        } else {
            auto* header = static_cast<PCI_DEVICE*>(record);
            // Dword 0 of a header holds the device ID in the upper half and the vendor ID in the
            // lower. Device ID 0x1234 gives 0x1234 in bits 16-31 and the maker's vendor ID below
            // it.
            header->Dword[0] = static_cast<uint32_t>(device_id) << 16 | KOP_MAKER_VENDOR_ID;
        }
    }
    return KOP_SUCCESS;
}

uint32_t KopGetSubstituteDeviceId(const KOP_DEVICE_LOCATION* location, uint16_t* device_id) {
    if (location == nullptr || device_id == nullptr) return KOP_INVALID_PARAMETER;
    const KOP_SUBSTITUTE_DEVICE* entry = FindSubstitute(*location);
    if (entry == nullptr) return KOP_NOT_VALID_PCI_SLOT;
    *device_id = entry->SubstituteDeviceId;
    return KOP_SUCCESS;
}

// ---- configuration access ----

uint32_t KopReadPciConfigSpace(KOP_DEVICE_LOCATION location, uint32_t* buffer, uint32_t dword_count) {
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    return _KopOsSpecReadPciConfigDwords(location, buffer, dword_count);
}

uint32_t KopReadPciConfig32(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t* value) {
    if (value == nullptr || dword_index >= KOP_PCI_CONFIG_DWORDS) return KOP_INVALID_PARAMETER;
    return _KopOsSpecReadPciConfig32(location, dword_index, value);
}

uint32_t KopWritePciConfig32(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t value) {
    if (dword_index >= KOP_PCI_CONFIG_DWORDS) return KOP_INVALID_PARAMETER;
    return _KopOsSpecWritePciConfig32(location, dword_index, value);
}

uint32_t KopReadPciConfig32Masked(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t byte_mask,
                                  uint32_t* value) {
    if (value == nullptr || dword_index >= KOP_PCI_CONFIG_DWORDS) return KOP_INVALID_PARAMETER;
    uint32_t dword = 0;
    uint32_t status = _KopOsSpecReadPciConfig32(location, dword_index, &dword);
    // *value changes only when the read succeeded.
    if (status == KOP_SUCCESS) *value = dword & _KopPciByteMaskBits(byte_mask);
    return status;
}

uint32_t KopWritePciConfig32Masked(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t byte_mask,
                                   uint32_t value) {
    if (dword_index >= KOP_PCI_CONFIG_DWORDS) return KOP_INVALID_PARAMETER;
    // The mask has one bit per byte of the dword, so only its low four bits are passed on. The
    // value is not shifted: each byte must already sit in its own position.
    return _KopOsSpecWritePciConfig32Masked(location, dword_index, static_cast<uint8_t>(byte_mask & 0xF), value);
}

uint32_t KopReadPciConfig16(KOP_DEVICE_LOCATION location, uint32_t offset, uint16_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    if (offset >= KOP_PCI_CONFIG_SIZE) {
        // An offset exactly at the end sets *value to 0 and still fails; a larger one leaves
        // *value alone.
        if (offset == KOP_PCI_CONFIG_SIZE) *value = 0;
        return KOP_INVALID_PARAMETER;
    }
    uint32_t dword = 0;
    uint32_t status = _KopOsSpecReadPciConfig32(location, offset / 4, &dword);
    // Offset 0x2E reads dword 11 and takes its upper half, as 0x2E % 4 is 2. Any offset that is
    // not a multiple of 4 takes the upper half, so callers should pass even offsets.
    if (status == KOP_SUCCESS) *value = static_cast<uint16_t>(offset % 4 == 0 ? dword : dword >> 16);
    return status;
}

uint32_t KopWritePciConfig16(KOP_DEVICE_LOCATION location, uint32_t offset, uint16_t value) {
    if (offset >= KOP_PCI_CONFIG_SIZE) return KOP_INVALID_PARAMETER;
    // Offset 0x04 writes bytes 0-1 of dword 1 (mask 0x3). Offset 0x06 writes bytes 2-3 of the same
    // dword (mask 0xC), with the value moved up 16 bits to match.
    if (offset % 4 == 0) return _KopOsSpecWritePciConfig32Masked(location, offset / 4, 0x3, value);
    return _KopOsSpecWritePciConfig32Masked(location, offset / 4, 0xC, static_cast<uint32_t>(value) << 16);
}

// ---- capability walk ----

uint8_t* KopFindPciCapabilityInBuffer(uint8_t* config, uint8_t capability_id, uint32_t* offset) {
    constexpr uint32_t kStatus = 0x06, kCapabilityList = 0x10, kCapabilityPointer = 0x34;
    if (config == nullptr || capability_id == 0 || (config[kStatus] & kCapabilityList) == 0) return nullptr;
    uint32_t pointer = config[kCapabilityPointer];
    // Stopping at 0xFF keeps the read of pointer + 1 inside the 256-byte copy, and the step limit
    // ends a list that loops.
    for (uint32_t step = 0; pointer != 0 && pointer < 0xFF && step < KOP_PCI_CAPABILITY_WALK_LIMIT; ++step) {
        if (config[pointer] == capability_id) {
            if (offset != nullptr) *offset = pointer;
            return config + pointer;
        }
        pointer = config[pointer + 1];
    }
    return nullptr;
}

bool KopIsPciCapabilityPresent(const KOP_DEVICE_LOCATION* location, uint8_t capability_id, uint32_t* offset) {
    if (location == nullptr) return false;
    KOP_DEVICE_LOCATION copy{};
    // Without the marker only the packed word is read, since the caller may own no more than those
    // four bytes. The other fields of the copy stay 0.
    std::memcpy(&copy, location, KopIsExtendedDeviceLocation(location) ? sizeof(copy) : sizeof(copy.Packed));
    uint32_t config[KOP_PCI_CONFIG_DWORDS] = {};
    if (_KopOsSpecReadPciConfigDwords(copy, config, KOP_PCI_CONFIG_DWORDS) != KOP_SUCCESS) return false;
    uint8_t bytes[KOP_PCI_CONFIG_SIZE];
    std::memcpy(bytes, config, sizeof(bytes));
    // The pointer found lies in a local buffer, so only its being non-null leaves this function;
    // callers get the position through *offset.
    return KopFindPciCapabilityInBuffer(bytes, capability_id, offset) != nullptr;
}

bool KopIsPciXDevice(const KOP_DEVICE_LOCATION* location) {
    return KopIsPciCapabilityPresent(location, KOP_PCI_CAPABILITY_PCIX, nullptr);
}

// The answer is a status, KOP_SUCCESS when the capability exists; its offset is not handed back.
uint32_t KopFindPciExpressCapability(KOP_DEVICE_LOCATION location) {
    return KopGetPciCapabilityOffset(location, KOP_PCI_CAPABILITY_PCI_EXPRESS, nullptr);
}

// The bus scan and the lookups built on it.
#include <memory>
#include <new>

#include "kopdebug.h"
#include "koppci.h"

namespace {

// Finds the PCI functions of the machine and answers lookups by location, by ids and by slot. One
// scan takes the list from the OS layer, the other probes configuration space itself. Both work in
// two calls: with a null list they store the count and return KOP_NOT_ENOUGH_SPACE, and with an
// array they fill it. The lookups make both calls through CountAndScan and search the result, and
// since no list is kept between calls, each search scans afresh.
constexpr int kScanAttempts = 5;
// Leaves out bits 16 to 23, so locations that differ only there compare equal.
constexpr uint32_t kLocationMask = 0xFF00FFFF;  // segment, function, device, bus
// Also drops the function number in bits 13 to 15, so all functions of one device compare equal.
constexpr uint32_t kSegmentBusDeviceMask = 0xFF001FFF;

void LogReattempt(const char* function) {
    KopDebugPrint(KOP_DEBUG_BUS_SCAN, "%s: Reattempting scan of PCI bus - no devices were located.\n", function);
}

// Zeroed room for count locations, or null.
std::unique_ptr<KOP_DEVICE_LOCATION[]> AllocateLocations(uint32_t count) {
    return std::unique_ptr<KOP_DEVICE_LOCATION[]>(new (std::nothrow) KOP_DEVICE_LOCATION[count]());
}

// Kept apart from the status words because the lookups translate the same outcome differently.
enum class ScanResult { Ok, Empty, NoMemory };

// Counts the functions (the count query's status into count_status) and scans them into a
// fresh zeroed array.
ScanResult CountAndScan(std::unique_ptr<KOP_DEVICE_LOCATION[]>* list, uint32_t* count, uint32_t* count_status) {
    *count = 0;
    *count_status = KopScanPciBus(nullptr, count);
    // KOP_NOT_ENOUGH_SPACE is the normal answer to a count query, and it comes back even when
    // nothing was found, so the count has to be tested too.
    if (*count_status != KOP_NOT_ENOUGH_SPACE || *count == 0) return ScanResult::Empty;
    *list = AllocateLocations(*count);
    if (!*list) return ScanResult::NoMemory;
    KopScanPciBus(list->get(), count);
    return ScanResult::Ok;
}

}  // namespace

// With an array, count is only read, as the capacity; with a null list it is overwritten by each
// attempt. The scan is repeated while it finds nothing, five attempts at most.
uint32_t KopScanPciBus(KOP_DEVICE_LOCATION* list, uint32_t* count) {
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = KOP_SUCCESS;
    for (int attempt = 0; attempt < kScanAttempts; ++attempt) {
        if (list != nullptr) {
            // The listing takes a 16-bit capacity; a larger array is filled to that many.
            auto capacity = static_cast<uint16_t>(*count > 0xFFFF ? 0xFFFF : *count);
            status = _KopOsSpecGetPciDeviceList(list, &capacity);
            // One entry is enough to stop retrying, and the listing's own status is passed on,
            // success or not.
            if (capacity > 0) return status;
        } else {
            *count = _KopOsSpecGetPciDeviceCount();
            status = KOP_NOT_ENOUGH_SPACE;
            if (*count != 0) return status;
        }
        LogReattempt("KopScanPciBus");
    }
    return status;
}

uint32_t KopGetDeviceList(KOP_DEVICE_LOCATION* list, uint32_t* count) {
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = KopScanPciBus(list, count);
    // A count query that found 3 functions arrives here as KOP_NOT_ENOUGH_SPACE with a count of 3
    // and becomes success; one that found none keeps its status.
    return status == KOP_SUCCESS || *count != 0 ? KOP_SUCCESS : status;
}

uint32_t KopGetPciDeviceList(KOP_DEVICE_LOCATION* list, uint32_t* count) { return KopGetDeviceList(list, count); }

uint32_t KopGetDeviceCount() {
    uint32_t count = 0;
    KopScanPciBus(nullptr, &count);
    return count;
}

// Covers segment 0 only, trying 256 buses of 32 devices. Results come out in ascending order of
// bus, device and function.
uint32_t KopScanPciExBus(KOP_DEVICE_LOCATION* list, uint32_t* count) {
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = KOP_SUCCESS;
    for (int attempt = 0; attempt < kScanAttempts; ++attempt) {
        uint32_t found = 0;
        auto present = [&](uint32_t bus, uint32_t device, uint32_t function) {
            KOP_DEVICE_LOCATION location{};
            location.Packed = KopMakePackedLocation(0, bus, device, function);
            uint32_t id = 0;
            // Reading an absent function typically yields all ones, so a successful read alone
            // does not prove that a device is there.
            return _KopOsSpecReadPciConfig32(location, 0, &id) == KOP_SUCCESS && id != 0 && id != 0xFFFFFFFF;
        };
        auto record = [&](uint32_t bus, uint32_t device, uint32_t function) {
            if (list != nullptr) {
                // Functions beyond the capacity are dropped uncounted, so found never exceeds the
                // array.
                if (found >= *count) return;
                // The upper 16 bits already in the caller's entry are kept, so the array must be
                // initialized before the call.
                list[found].Packed =
                    (list[found].Packed & 0xFFFF0000) | KopMakePackedLocation(0, bus, device, function);
            }
            ++found;
        };
        for (uint32_t bus = 0; bus < 256; ++bus) {
            for (uint32_t device = 0; device < 32; ++device) {
                // A PCI device must implement function 0, so without it the other seven are not
                // tried.
                if (!present(bus, device, 0)) continue;
                record(bus, device, 0);
                KOP_DEVICE_LOCATION location{};
                location.Packed = KopMakePackedLocation(0, bus, device, 0);
                uint32_t dword3 = 0;
                // Dword 3 carries the header type in bits 16 to 23, and its top bit marks a
                // multi-function device. Without that bit functions 1 to 7 are skipped, since a
                // single-function device may answer for them too and would be listed repeatedly.
                if (_KopOsSpecReadPciConfig32(location, 3, &dword3) != KOP_SUCCESS || (dword3 & 0x00800000) == 0)
                    continue;
                for (uint32_t function = 1; function < 8; ++function)
                    if (present(bus, device, function)) record(bus, device, function);
            }
        }
        if (list != nullptr) {
            status = KOP_SUCCESS;
            if (found > 0) return status;
        } else {
            *count = found;
            status = KOP_NOT_ENOUGH_SPACE;
            if (found != 0) return status;
        }
        LogReattempt("KopScanPciExBus");
    }
    return status;
}

uint32_t KopGetExtendedDeviceLocation(const KOP_DEVICE_LOCATION* location, KOP_DEVICE_LOCATION* extended) {
    if (location == nullptr || extended == nullptr) return KOP_INVALID_PARAMETER;
    if (KopIsExtendedDeviceLocation(location)) {
        *extended = *location;
        return KOP_SUCCESS;
    }
    std::unique_ptr<KOP_DEVICE_LOCATION[]> list;
    uint32_t count = 0, status = 0;
    if (CountAndScan(&list, &count, &status) != ScanResult::Ok) return KOP_NOT_VALID_PCI_SLOT;
    for (uint32_t i = 0; i < count; ++i) {
        // The match supplies the bits the caller lacks: a request of 0x00002105 (bus 5, device 1,
        // function 1) agrees with a listed 0x00012105, because both mask to 0x00002105.
        if ((list[i].Packed & kLocationMask) == (location->Packed & kLocationMask)) {
            *extended = list[i];
            return KOP_SUCCESS;
        }
    }
    return KOP_NOT_VALID_PCI_SLOT;
}

// Only the ids and the revision are compared, so among identical devices the first in list order
// is returned.
uint32_t KopFindDeviceLocationByIds(const PCI_DEVICE* config, KOP_DEVICE_LOCATION* location) {
    if (config == nullptr || location == nullptr) return KOP_INVALID_PARAMETER;
    std::unique_ptr<KOP_DEVICE_LOCATION[]> list;
    uint32_t count = 0, status = 0;
    ScanResult scan = CountAndScan(&list, &count, &status);
    if (scan == ScanResult::NoMemory) return KOP_NOT_ENOUGH_SPACE;
    if (scan == ScanResult::Empty) return KOP_NOT_VALID_PCI_SLOT;

    // The ids are unpacked from raw configuration dwords, low half first: a dword 0 of 0x12345678
    // gives vendor 0x5678 and device 0x1234.
    const uint16_t vendor = static_cast<uint16_t>(config->Dword[0]);
    const uint16_t device = static_cast<uint16_t>(config->Dword[0] >> 16);
    const uint16_t subsystem_vendor = static_cast<uint16_t>(config->Dword[11]);
    const uint16_t subsystem = static_cast<uint16_t>(config->Dword[11] >> 16);
    const uint8_t revision = static_cast<uint8_t>(config->Dword[2]);
    for (uint32_t i = 0; i < count; ++i) {
        KOP_DEVICE record{};
        if (KopGetDeviceInformation(list[i], &record) != KOP_SUCCESS) break;
        if (record.VendorId == vendor && record.DeviceId == device && record.SubsystemVendorId == subsystem_vendor &&
            record.SubsystemId == subsystem && record.RevisionId == revision) {
            *location = list[i];
            return KOP_SUCCESS;
        }
    }
    return KOP_NOT_VALID_PCI_SLOT;
}

uint32_t KopGetDeviceLocationFromPciExpressSlot(uint32_t packed_location, KOP_DEVICE_LOCATION* location) {
    if (location == nullptr) return KOP_INVALID_PARAMETER;
    std::unique_ptr<KOP_DEVICE_LOCATION[]> list;
    uint32_t count = 0, status = 0;
    ScanResult scan = CountAndScan(&list, &count, &status);
    if (scan == ScanResult::NoMemory) return KOP_NOT_VALID_PCI_SLOT;
    if (scan == ScanResult::Empty) return status;
    for (uint32_t i = 0; i < count; ++i) {
        // Compares bus, device and function only. The segment is ignored, so the first match in
        // list order wins.
        if ((list[i].Packed & 0xFFFF) == (packed_location & 0xFFFF)) {
            *location = list[i];
            return KOP_SUCCESS;
        }
    }
    return KOP_NOT_VALID_PCI_SLOT;
}

// Gives the highest number, not how many functions there are: functions 0, 2 and 5 give 5. A
// location that is not in the list also succeeds with 0, so the result does not prove that the
// device exists.
uint32_t KopGetHighestPciFunctionNumber(const KOP_DEVICE_LOCATION* location, uint32_t* function) {
    if (location == nullptr || function == nullptr) return KOP_INVALID_PARAMETER;
    std::unique_ptr<KOP_DEVICE_LOCATION[]> list;
    uint32_t count = 0, status = 0;
    ScanResult scan = CountAndScan(&list, &count, &status);
    *function = 0;
    if (scan == ScanResult::NoMemory) return KOP_NOT_ENOUGH_SPACE;
    if (scan == ScanResult::Empty) return status;
    for (uint32_t i = 0; i < count; ++i) {
        // The location may name any function of the device: 0x2105 and 0xA105 (functions 1 and 5)
        // both mask to 0x0105.
        if ((list[i].Packed & kSegmentBusDeviceMask) != (location->Packed & kSegmentBusDeviceMask)) continue;
        uint32_t number = KopLocationFunction(list[i].Packed);
        if (number > *function) *function = number;
    }
    return KOP_SUCCESS;
}

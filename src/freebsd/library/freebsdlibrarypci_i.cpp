// PCI requests on "/dev/pci": the device listing and configuration reads and writes.
#include <array>
#include <cstring>

#include "freebsd/library/freebsdlibrary_i.h"
#include "freebsd/library/freebsdpci_i.h"
#include "kopdebug.h"
#include "koppci.h"

namespace {

// "/dev/pci" counts as open when its descriptor is above 0, as start-up counts it.
bool PciNodeOpen() { return Global_OsVariables.PciDescriptor > 0; }

// Bus, device and function are narrowed to the selector's byte fields; the segment goes into
// pc_domain. The braces zero the rest, so no stack contents reach the kernel.
KOP_HOST_PCI_SEL SelectorOf(const KOP_DEVICE_LOCATION& location) {
    KOP_HOST_PCI_SEL sel{};
    sel.pc_domain = KopLocationSegment(location.Packed);
    sel.pc_bus = static_cast<uint8_t>(KopLocationBus(location.Packed));
    sel.pc_dev = static_cast<uint8_t>(KopLocationDevice(location.Packed));
    sel.pc_func = static_cast<uint8_t>(KopLocationFunction(location.Packed));
    return sel;
}

// One configuration read or write of 1 or 4 bytes.
bool ConfigRequest(uint64_t request, const KOP_DEVICE_LOCATION& location, uint32_t offset, uint32_t width,
                   uint32_t* data) {
    // Callers get the same false for a closed node and a refused request, and turn both into
    // KOP_PCI_CONFIG_NOT_AVAILABLE.
    if (!PciNodeOpen()) return false;
    KOP_HOST_PCI_IO io{};
    io.pi_sel = SelectorOf(location);
    io.pi_reg = offset;
    io.pi_width = width;
    // Only a write sends the caller's value. A read starts from 0, so its data need not be set
    // beforehand.
    io.pi_data = request == KOP_HOST_PCIOCWRITE ? *data : 0;
    if (OsHost().Ioctl(Global_OsVariables.PciDescriptor, request, &io) == -1) return false;
    // Written only after a successful read; on failure the caller's variable keeps its old value.
    if (request == KOP_HOST_PCIOCREAD) *data = io.pi_data;
    return true;
}

bool ReadDword(const KOP_DEVICE_LOCATION& location, uint32_t dword_index, uint32_t* value) {
    // Requests take byte offsets, so the index is multiplied by 4: dword 11 is read at offset
    // 0x2C. The range check is left to the callers.
    return ConfigRequest(KOP_HOST_PCIOCREAD, location, dword_index * 4, 4, value);
}

bool WriteDword(const KOP_DEVICE_LOCATION& location, uint32_t dword_index, uint32_t value) {
    return ConfigRequest(KOP_HOST_PCIOCWRITE, location, dword_index * 4, 4, &value);
}

}  // namespace

// Works in two ways. With a list, count gives its capacity on entry and the number of entries
// filled on return; 14 devices and a capacity of 10 give 10 entries and still success. Without a
// list, count is output only and receives the number of devices. It is written on success alone,
// though entries may already have been stored when a later round fails.
uint32_t _KopOsSpecGetPciDeviceList(KOP_DEVICE_LOCATION* list, uint16_t* count) {
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    if (!PciNodeOpen()) return KOP_PCI_CONFIG_NOT_AVAILABLE;

    // The kernel is told the buffer length in bytes while the array is sized in entries, so the
    // two constants must agree.
    static_assert(KOP_HOST_PCI_LIST_BUFFER_SIZE == KOP_HOST_PCI_LIST_ENTRIES * sizeof(KOP_HOST_PCI_CONF));
    std::array<KOP_HOST_PCI_CONF, KOP_HOST_PCI_LIST_ENTRIES> results;
    // Kept outside the loop on purpose: PCIOCGETCONF stores its position in the request, and
    // passing the same one again continues the listing. A fresh request in each round would start
    // over.
    KOP_HOST_PCI_CONF_IO request{};
    request.match_buf_len = KOP_HOST_PCI_LIST_BUFFER_SIZE;
    request.matches = results.data();

    uint32_t filled = 0;
    uint32_t total = 0;
    do {
        std::memset(results.data(), 0, KOP_HOST_PCI_LIST_BUFFER_SIZE);
        if (OsHost().Ioctl(Global_OsVariables.PciDescriptor, KOP_HOST_PCIOCGETCONF, &request) == -1) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "ioctl error: %s\n",
                          OsHost().ErrorText(OsHost().LastError()).c_str());
            return KOP_ACCESS_DENIED;
        }
        // Entries from before and after the change would not fit together, so the scan is given up
        // instead of returning a mixed list; the caller may start again.
        if (request.status == KOP_HOST_PCI_GETCONF_LIST_CHANGED) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "PCI device list changed while scanning\r\n");
            return KOP_CONFIGURATION_FAILED;
        }
        if (request.status == KOP_HOST_PCI_GETCONF_ERROR) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Error fetching PCI device list from kernel.\r\n");
            return KOP_CONFIGURATION_FAILED;
        }
        // Capped at the array size, so the loop below cannot index past results whatever count is
        // reported.
        uint32_t listed =
            request.num_matches < KOP_HOST_PCI_LIST_ENTRIES ? request.num_matches : KOP_HOST_PCI_LIST_ENTRIES;
        if (list != nullptr) {
            // The capacity can be read from *count here because it is not overwritten until the
            // scan is over. Once the list is full the remaining devices are passed over.
            for (uint32_t i = 0; i < listed && filled < *count; ++i) {
                const KOP_HOST_PCI_SEL& sel = results[i].pc_sel;
                list[filled].Packed = KopMakePackedLocation(sel.pc_domain, sel.pc_bus, sel.pc_dev, sel.pc_func);
                list[filled].Marker = KOP_LOCATION_MARKER;
                ++filled;
            }
        } else {
            total += listed;
            // Checked in each round, before the total is narrowed to 16 bits; otherwise 65536
            // devices would be reported as 0.
            if (total > 0xFFFF) return KOP_NOT_ENOUGH_SPACE;
        }
    } while (request.status == KOP_HOST_PCI_GETCONF_MORE_DEVS);

    *count = static_cast<uint16_t>(list != nullptr ? filled : total);
    return KOP_SUCCESS;
}

// A failed scan gives 0, which callers cannot tell from a machine without devices.
uint32_t _KopOsSpecGetPciDeviceCount() {
    uint16_t count = 0;
    return _KopOsSpecGetPciDeviceList(nullptr, &count) == KOP_SUCCESS ? count : 0;
}

uint32_t _KopOsSpecReadPciConfigDwords(KOP_DEVICE_LOCATION location, uint32_t* buffer, uint32_t count) {
    if (buffer == nullptr || count == 0) return KOP_INVALID_PARAMETER;
    uint32_t status = KOP_SUCCESS;
    // Reads upward from dword 0 and stops at the first failure, leaving the entries before it
    // filled.
    for (uint32_t i = 0; i < count; ++i) {
        if (!ReadDword(location, i, &buffer[i])) {
            status = KOP_PCI_CONFIG_NOT_AVAILABLE;
            break;
        }
    }
    uint16_t substitute = 0;
    // Dword 0 holds the device ID in its upper half and the vendor ID in the lower, so a
    // registered substitute replaces both. It is applied even after a failed read, but the status
    // still reports the failure. Single-dword and byte reads do not apply it and show what the
    // device returns.
    if (KopGetSubstituteDeviceId(&location, &substitute) == KOP_SUCCESS)
        buffer[0] = static_cast<uint32_t>(substitute) << 16 | KOP_MAKER_VENDOR_ID;
    return status;
}

uint32_t _KopOsSpecReadPciConfig32(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t* value) {
    if (value == nullptr || dword_index >= KOP_PCIEXP_CONFIG_DWORDS) return KOP_INVALID_PARAMETER;
    return ReadDword(location, dword_index, value) ? KOP_SUCCESS : KOP_PCI_CONFIG_NOT_AVAILABLE;
}

uint32_t _KopOsSpecWritePciConfig32(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t value) {
    if (dword_index >= KOP_PCIEXP_CONFIG_DWORDS) return KOP_INVALID_PARAMETER;
    return WriteDword(location, dword_index, value) ? KOP_SUCCESS : KOP_PCI_CONFIG_NOT_AVAILABLE;
}

uint32_t _KopOsSpecWritePciConfig32Masked(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint8_t byte_mask,
                                          uint32_t value) {
    // Bits 0 to 3 of byte_mask each select one byte of the dword; higher bits are ignored. The
    // dword is read, the selected bytes are replaced and the whole is written back, unselected
    // bytes with the values just read.
    if (dword_index >= KOP_PCIEXP_CONFIG_DWORDS) return KOP_INVALID_PARAMETER;
    uint32_t current = 0;
    if (!ReadDword(location, dword_index, &current)) return KOP_PCI_CONFIG_NOT_AVAILABLE;
    // Tested after the read, so a device that cannot be read reports KOP_PCI_CONFIG_NOT_AVAILABLE
    // even for an empty mask.
    if ((byte_mask & 0xF) == 0) return KOP_INVALID_PARAMETER;
    for (uint32_t byte = 0; byte < 4; ++byte) {
        if (byte_mask & (1u << byte)) {
            // With current 0x11223344, value 0xAABBCCDD and byte_mask 0x5, bytes 0 and 2 are taken
            // over and 0x11BB33DD is written.
            uint32_t mask = 0xFFu << (8 * byte);
            current = (current & ~mask) | (value & mask);
        }
    }
    return WriteDword(location, dword_index, current) ? KOP_SUCCESS : KOP_PCI_CONFIG_NOT_AVAILABLE;
}

uint32_t _KopOsSpecReadPciConfigBytes(KOP_DEVICE_LOCATION location, uint32_t offset, uint32_t count, uint8_t* buffer) {
    // Comparing count with the space left avoids the sum offset + count, which could wrap around.
    // The offset is tested first, so the subtraction cannot go below zero; at the last offset only
    // a count of 1 passes.
    if (buffer == nullptr || count == 0 || offset >= KOP_PCIEXP_CONFIG_SIZE || count > KOP_PCIEXP_CONFIG_SIZE - offset)
        return KOP_INVALID_PARAMETER;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        // One request per byte, so neither offset nor count needs alignment. If a request fails,
        // the bytes before it are already in the buffer.
        if (!ConfigRequest(KOP_HOST_PCIOCREAD, location, offset + i, 1, &value)) return KOP_PCI_CONFIG_NOT_AVAILABLE;
        buffer[i] = static_cast<uint8_t>(value);
    }
    return KOP_SUCCESS;
}

uint32_t _KopOsSpecWritePciConfigBytes(KOP_DEVICE_LOCATION location, uint32_t offset, uint32_t count,
                                       const uint8_t* buffer) {
    if (buffer == nullptr || count == 0 || offset >= KOP_PCIEXP_CONFIG_SIZE || count > KOP_PCIEXP_CONFIG_SIZE - offset)
        return KOP_INVALID_PARAMETER;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t value = buffer[i];
        // Bytes written before a failing request stay written; nothing is rolled back.
        if (!ConfigRequest(KOP_HOST_PCIOCWRITE, location, offset + i, 1, &value)) return KOP_PCI_CONFIG_NOT_AVAILABLE;
    }
    return KOP_SUCCESS;
}

uint32_t _KopOsSpecReadPciConfigExtended32(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t* value) {
    // The plain read already accepts indexes up to KOP_PCIEXP_CONFIG_DWORDS, so the extended range
    // needs no path of its own.
    return _KopOsSpecReadPciConfig32(location, dword_index, value);
}

uint32_t _KopOsSpecWritePciConfigExtended32(KOP_DEVICE_LOCATION location, uint32_t dword_index, uint32_t value) {
    return _KopOsSpecWritePciConfig32(location, dword_index, value);
}

uint32_t _KopScanPciBusOs(KOP_DEVICE_LOCATION* list, uint32_t* count) { return KopScanPciBus(list, count); }

uint32_t _KopReadPciConfigHeaderOs(const KOP_DEVICE* device, PCI_DEVICE* header) {
    if (device == nullptr || header == nullptr) return KOP_INVALID_PARAMETER;
    // Sixteen dwords are the 64-byte standard header. Going through the dword read means that a
    // substitute device ID shows up here too.
    return _KopOsSpecReadPciConfigDwords(device->Location, header->Dword, 16);
}

uint32_t _KopGetDeviceInformationOs(KOP_DEVICE_LOCATION location, KOP_DEVICE* device) {
    return _KopBuildDeviceInformation(location, device);
}

uint32_t _KopBuildDeviceInformation(KOP_DEVICE_LOCATION location, KOP_DEVICE* device) {
    if (device == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t config[16] = {};
    // Read into a local copy first, so that on failure the caller's device is left untouched.
    uint32_t status = _KopOsSpecReadPciConfigDwords(location, config, 16);
    if (status != KOP_SUCCESS) return status;
    // Picks one byte out of the dwords, lowest byte first: offset 0x0B is config[2] shifted right
    // by 24, its top byte.
    auto byte_at = [&](uint32_t offset) { return static_cast<uint8_t>(config[offset / 4] >> (8 * (offset % 4))); };

    // Also sets BarCount to 0, which the BAR loop counts up from.
    std::memset(device, 0, sizeof(*device));
    device->Marker = KOP_DEVICE_MARKER;
    device->VendorId = static_cast<uint16_t>(config[0]);
    device->DeviceId = static_cast<uint16_t>(config[0] >> 16);
    device->SubsystemVendorId = static_cast<uint16_t>(config[11]);
    device->SubsystemId = static_cast<uint16_t>(config[11] >> 16);
    device->RevisionId = byte_at(0x08);
    device->BaseClass = byte_at(0x0B);
    device->SubClass = byte_at(0x0A);
    device->FromConfigSpace = 1;
    device->InterruptLine = byte_at(0x3C);
    device->Location = location;

    // BAR 0 always, later BARs when non-zero; a 64-bit memory BAR takes the next
    // register as its high half, and one in the last position gives no entry.
    constexpr uint32_t kFirstBar = 4, kBars = 6;
    for (uint32_t i = 0; i < kBars; ++i) {
        uint32_t value = config[kFirstBar + i];
        if (i > 0 && value == 0) continue;
        KOP_BAR_ENTRY entry{};
        if (value & 1) {
            entry.Kind = KOP_BAR_KIND_IO;
            entry.Address = value & ~0xFu;
        } else {
            entry.Kind = KOP_BAR_KIND_MEMORY;
            // Bits 1 and 2 give the width of a memory BAR, and 2 means 64 bits. A value of
            // 0xF000000C followed by 0x00000001 gives address 0x1F0000000.
            if (((value >> 1) & 3) == 2) {
                if (i + 1 == kBars) break;
                entry.Address = (value & ~0xFu) | static_cast<uint64_t>(config[kFirstBar + i + 1]) << 32;
                // Steps over the high half, which would otherwise be taken for a BAR of its own in
                // the next round.
                ++i;
            } else {
                entry.Address = value & ~0xFu;
            }
        }
        // Entries are stored without gaps, so an index into Bars is not the register number: with
        // only BARs 0 and 2 in use, BAR 2 lands in Bars[1].
        device->Bars[device->BarCount++] = entry;
    }
    return KOP_SUCCESS;
}

// Device identity and platform pass-throughs: questions about a PCI device or an open adapter
// answered from the records the bus scan and the open hold, and handle-checked paths to platform
// services (device DMA memory with a trace, interrupt detection, the PCI command register, the
// device-in-use mark).
#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopdeviceids.h"
#include "kopdeviceos.h"
#include "kopmemory.h"
#include "kopmodules.h"
#include "koppci.h"
#include "koppyx.h"
#include "kopstatus.h"

// Caller line of the last traced DMA allocation, shared by all handles. KopAllocateDeviceDmaMemory
// compares it with its line argument, so repeated allocations from one place, such as a loop,
// print the caller only once in a row.
uint32_t Global_LastDmaAllocationLine = 0;

namespace {

// Stands for "no module": KopGetDeviceModuleIndex returns it for a null location and for a device
// without a module, so compare with it before using the result as an index.
constexpr uint32_t kNoModule = 0xFFFFFFFF;
// An all-ones ID or revision in a pattern means "leave this field alone", so KopMergeDeviceIds
// cannot write these values into a header.
constexpr uint16_t kAnyId = 0xFFFF;
constexpr uint8_t kAnyRevision = 0xFF;

// The PCI command register (low half of configuration dword 1) and its enables.
constexpr uint32_t kCommandStatusDword = 1;
// A byte offset, while kCommandStatusDword counts dwords: dword 1 starts at byte 4, so both reach
// the same register.
constexpr uint32_t kCommandRegisterOffset = 0x04;
// Bit 1 enables memory space and bit 2 bus mastering: 0x2 | 0x4 = 0x6.
constexpr uint16_t kCommandMemoryAndBusMaster = 0x6;
constexpr uint32_t kCommandLog = KOP_DEBUG_BUS_SCAN | KOP_DEBUG_INITIALIZATION;  // 0x400200

// The line is a parameter because __LINE__ written here would name this helper instead of the
// function that asked for the check.
bool IdentIsValid(KOP_ADAPTER_HANDLE handle, uint32_t line) { return _KopIsAdapterHandleValid(handle, __FILE__, line); }

}  // namespace

// ---- module of a device, identities ----

uint32_t KopGetDeviceModuleIndex(const KOP_DEVICE_LOCATION* location) {
    if (location == nullptr) return kNoModule;
    uint32_t module = kNoModule;
    return _KopFindModuleForDevice(location, &module) ? module : kNoModule;
}

// True needs both a location found for these IDs and a module for that location. A failed
// allocation or lookup also gives false, so false alone does not prove that no module handles the
// ID.
bool KopIsDeviceIdSupported(const PCI_DEVICE* identity) {
    if (identity == nullptr) return false;
    auto* location = static_cast<KOP_DEVICE_LOCATION*>(KOP_ALLOCATE(sizeof(KOP_DEVICE_LOCATION)));
    if (location == nullptr) return false;
    bool supported = false;
    if (KopFindDeviceLocationByIds(identity, location) == KOP_SUCCESS) {
        uint32_t module = kNoModule;
        supported = _KopFindModuleForDevice(location, &module);
    }
    // Reached whether or not the lookup succeeded, so the temporary location is released on every
    // path after the allocation.
    KOP_FREE(location);
    return supported;
}

bool KopIsQuirkDeviceId(const PCI_DEVICE* identity) {
    if (identity == nullptr) return false;
    // The device ID is the upper half of dword 0: 0xABCD1234 gives 0xABCD. The vendor half takes
    // no part in the comparison.
    const auto device_id = static_cast<uint16_t>(identity->Dword[0] >> 16);
    for (uint16_t quirk : Global_KopQuirkDeviceIds) {
        if (quirk == device_id) return true;
    }
    return false;
}

// Overlays the pattern on the header in place, skipping wildcard fields. With Dword[0] =
// 0x11112222, a wildcard vendor and device ID 0x3333, the result is 0x33332222.
uint32_t KopMergeDeviceIds(PCI_DEVICE* header, const KOP_DEVICE_IDS* pattern) {
    if (header == nullptr || pattern == nullptr) return KOP_INVALID_PARAMETER;
    // Vendor and device ID (offsets 0x00, 0x02), revision (0x08), subsystem IDs (0x2C, 0x2E).
    auto set_low16 = [](uint32_t& dword, uint16_t value) { dword = (dword & 0xFFFF0000u) | value; };
    auto set_high16 = [](uint32_t& dword, uint16_t value) { dword = (dword & 0x0000FFFFu) | uint32_t{value} << 16; };
    if (pattern->VendorId != kAnyId) set_low16(header->Dword[0], pattern->VendorId);
    if (pattern->DeviceId != kAnyId) set_high16(header->Dword[0], pattern->DeviceId);
    // The revision is only the low byte of dword 2; the mask keeps the class code in the upper
    // three bytes.
    if (pattern->RevisionId != kAnyRevision) header->Dword[2] = (header->Dword[2] & 0xFFFFFF00u) | pattern->RevisionId;
    // Byte offset 0x2C divided by 4 is dword 11, with the subsystem vendor in the low half and the
    // subsystem ID in the high half.
    if (pattern->SubsystemVendorId != kAnyId) set_low16(header->Dword[11], pattern->SubsystemVendorId);
    if (pattern->SubsystemId != kAnyId) set_high16(header->Dword[11], pattern->SubsystemId);
    return KOP_SUCCESS;
}

uint32_t KopGetAdapterDeviceIds(KOP_ADAPTER_HANDLE handle, KOP_DEVICE_IDS* ids) {
    if (!IdentIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (ids == nullptr) return KOP_INVALID_PARAMETER;
    *ids = handle->Ids;
    return KOP_SUCCESS;
}

uint32_t KopGetDeviceIdsFromDeviceInfo(const KOP_DEVICE* device, KOP_DEVICE_IDS* ids) {
    if (device == nullptr || ids == nullptr) return KOP_INVALID_PARAMETER;
    ids->VendorId = device->VendorId;
    ids->DeviceId = device->DeviceId;
    ids->SubsystemVendorId = device->SubsystemVendorId;
    ids->SubsystemId = device->SubsystemId;
    ids->RevisionId = device->RevisionId;
    return KOP_SUCCESS;
}

uint32_t KopGetAdapterLocation(KOP_ADAPTER_HANDLE handle, KOP_DEVICE_LOCATION* location) {
    if (!IdentIsValid(handle, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (location == nullptr) return KOP_INVALID_PARAMETER;
    *location = handle->Location;
    return KOP_SUCCESS;
}

// There is no status to report a null argument: the function then returns with the output
// untouched, so a caller should set it beforehand. The address is cut to 16 bits.
void KopGetIoBaseAddress(KOP_ADAPTER_HANDLE /*handle*/, const KOP_DEVICE* device, uint16_t* io_base) {
    if (device == nullptr || io_base == nullptr) return;
    *io_base = static_cast<uint16_t>(KopGetBarAddress(device, 0, KOP_BAR_KIND_IO));
}

// ---- in-use mark and interrupts ----

uint32_t KopMarkAdapterNotInUse(KOP_ADAPTER_HANDLE handle) {
    if (!IdentIsValid(handle, __LINE__)) {
        KopDebugPrintPlain("Invalid Adapter Handle - Couldnt mark adapter\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    // The platform call gives a truth value, not a status; a false result is reported as
    // KOP_ADAPTER_ALREADY_IN_USE.
    return _KopOsSpecSetDeviceInUse(handle, handle->Location, 0) ? KOP_SUCCESS : KOP_ADAPTER_ALREADY_IN_USE;
}

uint32_t KopInitializeInterrupts(KOP_ADAPTER_HANDLE handle) {
    // The two interrupt setup calls report a bad handle as KOP_INVALID_PARAMETER, not as
    // KOP_ADAPTER_HANDLE_INVALID.
    if (!IdentIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    return _KopOsSpecInitializeInterrupts(handle);
}

uint32_t KopUninitializeInterrupts(KOP_ADAPTER_HANDLE handle) {
    if (!IdentIsValid(handle, __LINE__)) return KOP_INVALID_PARAMETER;
    return _KopOsSpecUninitializeInterrupts(handle);
}

bool KopHasInterruptOccurred(KOP_ADAPTER_HANDLE handle) {
    // The && keeps a refused handle from reaching the platform; the caller sees that case as "no
    // interrupt".
    return IdentIsValid(handle, __LINE__) && _KopOsSpecHasInterruptOccurred(handle);
}

// ---- PCI command register ----

// Only the command register's two bytes are written: the status register above it has
// write-one-to-clear bits that a write of the whole dword would clear. A failed read writes
// nothing and is returned.
uint32_t KopUpdatePciCommandRegister(const KOP_DEVICE_LOCATION* location, uint8_t extra_bits) {
    if (location == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t dword = 0;
    uint32_t status = KopReadPciConfig32(*location, kCommandStatusDword, &dword);
    if (status != KOP_SUCCESS) return status;
    const auto old_command = static_cast<uint16_t>(dword);
    // Bits are only added, never cleared, and extra_bits can reach only the low byte. An old value
    // of 0x0100 with extra_bits 0x40 becomes 0x0146, written below as the bytes 46 01.
    const auto new_command = static_cast<uint16_t>(old_command | extra_bits | kCommandMemoryAndBusMaster);
    // When the wanted bits are already set, configuration space is not written at all.
    if (new_command == old_command) return KOP_SUCCESS;
    KopDebugPrint(kCommandLog, "Updating PCI command register to %04X.\n", new_command);
    // Only the command word: writing the status half back would clear its write-one-to-clear bits.
    const uint8_t bytes[2] = {static_cast<uint8_t>(new_command), static_cast<uint8_t>(new_command >> 8)};
    return KopWritePciConfigBytes(*location, kCommandRegisterOffset, sizeof(bytes), bytes);
}

// ---- device DMA memory ----

void* KopAllocateDeviceDmaMemory(KOP_ADAPTER_HANDLE handle, uint32_t bytes, uint32_t alignment,
                                 uint64_t* physical_address, const char* file, uint32_t line) {
    if (!IdentIsValid(handle, __LINE__)) return nullptr;
    if (line != Global_LastDmaAllocationLine) {
        Global_LastDmaAllocationLine = line;
        KopDebugPrint(KOP_DEBUG_MEMORY, "Device DMA memory allocation called from file %s line %d\n",
                      file != nullptr ? file : "", static_cast<int>(line));
    }
    uint64_t private_physical = 0;
    // The platform call and the trace below both need somewhere to hold the physical address, so a
    // caller that passes null gets a local one.
    uint64_t* physical = physical_address != nullptr ? physical_address : &private_physical;
    void* address = _KopAllocateDeviceDmaMemoryOs(handle, bytes, alignment, physical);
    if (address == nullptr) {
        KopDebugPrint(KOP_DEBUG_MEMORY, "Allocation failed\n");
        return nullptr;
    }
    KopDebugPrint(KOP_DEBUG_MEMORY, "Physical: 0x%08x'%08x, Virtual: 0x%p, bytes: %d, Alignment: %d\n",
                  static_cast<uint32_t>(*physical >> 32), static_cast<uint32_t>(*physical), address,
                  static_cast<int>(bytes), static_cast<int>(alignment));
    return address;
}

void KopFreeDeviceDmaMemory(KOP_ADAPTER_HANDLE handle, void* address, const char* file, uint32_t line) {
    // Freeing null does nothing, and a refused handle leaves the memory allocated because the
    // platform call needs the handle.
    if (address == nullptr || !IdentIsValid(handle, __LINE__)) return;
    KopDebugPrint(KOP_DEBUG_MEMORY, "File %s, Line %d, Freeing virtual address %p\n", file != nullptr ? file : "",
                  static_cast<int>(line), address);
    _KopFreeDeviceDmaMemoryOs(handle, address);
}

void KopSetSkipPacketBufferSetup(KOP_ADAPTER_HANDLE handle, uint8_t value) {
    if (IdentIsValid(handle, __LINE__)) handle->SkipPacketBufferSetup = value;
}

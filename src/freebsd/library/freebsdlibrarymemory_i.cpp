// Memory, mappings of physical ranges, register and port access, and device-visible memory.
// Each operation has the plain path through "/dev/mem", "/dev/io" and the process's own
// pointers, and the kernel-support-driver path taken while user-space mapping is disabled.
#include <cstdlib>
#include <cstring>

#include "freebsd/library/freebsdlibrary_i.h"
#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdeviceos.h"
#include "kopmemory.h"
#include "koppyx.h"

// Tells why a register read was refused, since the 0 that such a read returns could also be a real
// register value. A successful read through the host leaves it unchanged, so it describes the last
// refusal and not the last read.
uint32_t Global_ReadMacRegisterLastError = 0;

namespace {

// The switch between the two paths, read afresh on every operation. Memory taken under one setting
// has to be given back under the same one, because the two paths hand out different kinds of
// address.
bool MappingDisabled() { return Global_OsVariables.UserSpaceMappingDisabled != 0; }

uint64_t AddressValue(const volatile void* address) { return reinterpret_cast<uint64_t>(address); }

void* AddressPointer(uint64_t address) { return reinterpret_cast<void*>(address); }

// Logs the line of a register access refused because neither path is available.
void LogRegisterNotConnected(const char* function) {
    KopDebugPrint(KOP_DEBUG_OS, "%s: Mapping User Space is disabled, but PYX driver was not connected\n", function);
}

// Register reads share their shape: the plain path reads through the host, the driver path
// asks the kernel support driver; a refused read answers 0 and leaves its reason.
template <typename T, typename HostRead, typename DriverRead>
T ReadRegister(const char* function, volatile void* address, HostRead host_read, DriverRead driver_read) {
    // The null check belongs to the plain path alone, where the address is dereferenced in this
    // process. On the driver path the address is passed on as a number.
    if (!MappingDisabled()) {
        if (address == nullptr) {
            Global_ReadMacRegisterLastError = KOP_INVALID_PARAMETER;
            return 0;
        }
        return host_read(address);
    }
    if (KopIsPyxDriverConnected()) return driver_read(AddressValue(address));
    LogRegisterNotConnected(function);
    Global_ReadMacRegisterLastError = KOP_PYX_DRIVER_NOT_CONNECTED;
    return 0;
}

// Same choice of path as ReadRegister, but a refusal is reported by the false result and
// Global_ReadMacRegisterLastError is not touched.
template <typename T, typename HostWrite, typename DriverWrite>
bool WriteRegister(const char* function, volatile void* address, T value, HostWrite host_write,
                   DriverWrite driver_write) {
    if (!MappingDisabled()) {
        if (address == nullptr) return false;
        host_write(address, value);
        return true;
    }
    if (KopIsPyxDriverConnected()) return driver_write(AddressValue(address), value);
    LogRegisterNotConnected(function);
    return false;
}

// One port I/O request on "/dev/io": false when the request fails.
bool PortRequest(uint32_t access, uint32_t port, uint32_t width, uint32_t* value) {
    KOP_HOST_IODEV_PIO_REQ request{};
    request.access = access;
    request.port = port;
    request.width = width;
    // Sent in both directions: a write carries its data here, while a read carries the 0 set by
    // ReadPort and gets the answer back in the same field.
    request.val = *value;
    if (OsHost().Ioctl(Global_OsVariables.IoDescriptor, KOP_HOST_IODEV_PIO, &request) < 0) return false;
    *value = request.val;
    return true;
}

// A failed request answers 0, which a caller can't tell from a port that really holds 0.
uint32_t ReadPort(uint32_t port, uint32_t width) {
    uint32_t value = 0;
    return PortRequest(0, port, width, &value) ? value : 0;
}

bool WritePort(uint32_t port, uint32_t width, uint32_t value) { return PortRequest(1, port, width, &value); }

// The process's own copy out of device-visible memory, as the host makes it.
void* CopyFromDevice(void* destination, const void* source, uint64_t length) {
    KopHost* host = KopGetHost();
    // Copying still works before a host is installed. As with any memcpy, the two ranges must not
    // overlap.
    if (host == nullptr) return std::memcpy(destination, source, length);
    host->CopyFromDeviceMemory(destination, source, length);
    return destination;
}

// Answers 0 when there is no record or no OS context, so the DMA functions below check the handle
// first and don't pass that 0 on as a device.
uint64_t KernelDeviceOf(KOP_ADAPTER_HANDLE handle) {
    KOP_ADAPTER_STRUCTURE* record = handle;
    if (record == nullptr || record->OsDeviceContext == nullptr) return 0;
    return record->OsDeviceContext->KernelDevice;
}

}  // namespace

// ---- ordinary memory ----

// The host hands out the blocks (it may have none left); before a host is installed, the process's
// own allocator does.
void* KopAllocateMemory(uint32_t size, const char* /*file*/, uint32_t /*line*/) {
    // Both sources give zero-filled memory, so callers get the same contents with or without a
    // host.
    KopHost* host = KopGetHost();
    return host != nullptr ? host->AllocateMemory(size) : std::calloc(size, 1);
}

void KopFreeMemory(void* block, const char* /*file*/, uint32_t /*line*/) {
    if (block == nullptr) return;
    // The allocator is chosen again here, not remembered per block, so the same host must be in
    // place as when the block was allocated.
    KopHost* host = KopGetHost();
    if (host != nullptr) {
        host->FreeMemory(block);
    } else {
        std::free(block);
    }
}

// ---- mappings ----

uint32_t KopMmapAddress(void** address, uint64_t physical_address, uint32_t length) {
    // Physical address 0 is refused, which also catches an allocation that reported success
    // without filling in its physical address.
    if (address == nullptr || physical_address == 0) return KOP_INVALID_PARAMETER;

    long page_size = OsHost().PageSize();
    KopDebugPrint(KOP_DEBUG_KERNEL, "MMAP The page size is %d\n", static_cast<int>(page_size));

    if (MappingDisabled()) {
        if (!KopIsPyxDriverConnected()) return KOP_PYX_DRIVER_NOT_CONNECTED;
        // The driver takes the length by pointer; anything it writes stays in this copy. No table
        // entry is made on this path, so the later unmap and the physical address lookup ask the
        // driver as well.
        uint32_t mapped_length = length;
        return _KopPyxDriverMapMemory(address, physical_address, &mapped_length);
    }

    KOP_MEMORY_MAPPING* entry = nullptr;
    for (auto& candidate : Global_OsVariables.Mappings) {
        if (candidate.InUse == 0) {
            entry = &candidate;
            break;
        }
    }
    // A full table is found before the host maps anything, so no mapping is made that could not be
    // recorded and later undone.
    if (entry == nullptr) return KOP_MEMORY_MAP_ADDRESS_NOT_MAPPED;
    // Cleared before the entry is written, and even if the mapping then fails. That errs on the
    // harmless side: a later clear does more work than needed instead of skipping a table that is
    // in use.
    Global_OsTablesAtStart = false;
    // Guards the modulo below against division by zero and against a negative error answer being
    // turned into a huge page size.
    if (page_size <= 0) {
        *address = nullptr;
        return KOP_MEMORY_MAPPING_FAILED;
    }

    // Mappings begin on a page boundary, so the start is rounded down and the length grows by the
    // same amount. With 4096-byte pages, physical 0xF0001234 and length 0x100 give offset 0x234, a
    // mapping from 0xF0001000 and a mapped length of 0x334.
    uint64_t offset = physical_address % static_cast<uint64_t>(page_size);
    size_t mapped_length = static_cast<size_t>(offset) + length;
    void* base = OsHost().Mmap(Global_OsVariables.MemDescriptor, mapped_length, physical_address - offset);
    if (base == nullptr) {
        KopDebugPrint(KOP_DEBUG_KERNEL, "Mmap error: %s\n", OsHost().ErrorText(OsHost().LastError()).c_str());
        *address = nullptr;
        return KOP_MEMORY_MAPPING_FAILED;
    }

    *address = static_cast<uint8_t*>(base) + offset;
    // The entry is taken only now, after the mapping succeeded, so the failure returns above leave
    // the slot free.
    entry->InUse = 1;
    // Both addresses are kept: Address is what the caller holds and what lookups compare, while
    // MappingBase with Length is what Munmap needs.
    entry->Address = AddressValue(*address);
    entry->MappingBase = AddressValue(base);
    entry->PhysicalPage = physical_address - offset;
    entry->PageSize = static_cast<uint32_t>(page_size);
    entry->Length = static_cast<uint32_t>(mapped_length);
    return KOP_SUCCESS;
}

// On the plain path the address alone identifies the mapping and must be exactly the one
// KopMmapAddress returned; the physical address and length matter only to the driver.
uint32_t KopUnmapAddress(void* address, uint64_t physical_address, uint32_t length) {
    if (MappingDisabled()) {
        if (!KopIsPyxDriverConnected()) return KOP_PYX_DRIVER_NOT_LOADED;
        return _KopPyxDriverUnmapMemory(address, physical_address, length);
    }
    for (auto& entry : Global_OsVariables.Mappings) {
        if (entry.InUse == 0 || entry.Address != AddressValue(address)) continue;
        // If the host refuses, the entry stays in use, so the mapping is still on record and the
        // call can be repeated.
        if (OsHost().Munmap(AddressPointer(entry.MappingBase), entry.Length) != 0) return KOP_MEMORY_MAPPING_FAILED;
        entry.InUse = 0;
        return KOP_SUCCESS;
    }
    return KOP_INVALID_PARAMETER;
}

// Needs both the mode and an open memory node: enabling the mode alone does not make mapping
// possible.
bool KopIsUserSpaceMappingAvailable() { return !MappingDisabled() && Global_OsVariables.MemDescriptor > 0; }

void KopDisableUserSpaceMapping() { Global_OsVariables.UserSpaceMappingDisabled = 1; }

void KopEnableUserSpaceMapping() { Global_OsVariables.UserSpaceMappingDisabled = 0; }

uint64_t KopGetPhysicalMemoryAddress(void* address) {
    if (MappingDisabled()) {
        if (KopIsPyxDriverConnected()) return _KopPyxDriverGetPhysicalAddress(address);
        KopDebugPrint(KOP_DEBUG_OS,
                      "KopGetPhysicalMemoryAddress: Mapping userspace is disabled, but PYX driver is not connected!\n");
        return 0;
    }
    // Only live mappings answer: a freed entry keeps its old address, which may since have
    // been handed out again for another range. The answer is the physical address of the given
    // process address itself: the mapped page plus the offset within it.
    for (const auto& entry : Global_OsVariables.Mappings) {
        // Matches the start address of a mapping only. A pointer further into the range finds no
        // entry and gets 0, the same answer as an unknown address.
        if (entry.InUse != 0 && entry.Address == AddressValue(address)) {
            // For a mapping of physical 0x12345678 with 4096-byte pages, PhysicalPage is
            // 0x12345000 and the difference is 0x678, which together give back 0x12345678.
            return entry.PhysicalPage + (entry.Address - entry.MappingBase);
        }
    }
    return 0;
}

// ---- register access ----

uint8_t KopReadRegister8(volatile void* address) {
    return ReadRegister<uint8_t>(
        "KopReadRegister8", address, [](volatile void* a) { return OsHost().Read8(a); },
        [](uint64_t a) { return _KopPyxDriverReadRegister8(a); });
}

uint16_t KopReadRegister16(volatile void* address) {
    return ReadRegister<uint16_t>(
        "KopReadRegister16", address, [](volatile void* a) { return OsHost().Read16(a); },
        [](uint64_t a) { return _KopPyxDriverReadRegister16(a); });
}

uint32_t KopReadRegister32(volatile void* address) {
    return ReadRegister<uint32_t>(
        "KopReadRegister32", address, [](volatile void* a) { return OsHost().Read32(a); },
        [](uint64_t a) { return _KopPyxDriverReadRegister32(a); });
}

bool KopWriteRegister8(volatile void* address, uint8_t value) {
    return WriteRegister<uint8_t>(
        "KopWriteRegister8", address, value, [](volatile void* a, uint8_t v) { OsHost().Write8(a, v); },
        [](uint64_t a, uint8_t v) { return _KopPyxDriverWriteRegister8(a, v); });
}

bool KopWriteRegister16(volatile void* address, uint16_t value) {
    return WriteRegister<uint16_t>(
        "KopWriteRegister16", address, value, [](volatile void* a, uint16_t v) { OsHost().Write16(a, v); },
        [](uint64_t a, uint16_t v) { return _KopPyxDriverWriteRegister16(a, v); });
}

bool KopWriteRegister32(volatile void* address, uint32_t value) {
    return WriteRegister<uint32_t>(
        "KopWriteRegister32", address, value, [](volatile void* a, uint32_t v) { OsHost().Write32(a, v); },
        [](uint64_t a, uint32_t v) { return _KopPyxDriverWriteRegister32(a, v); });
}

// ---- non-paged memory ----

void* _KopAllocateMemoryNonPaged(uint32_t size, uint32_t alignment, uint64_t* physical_address, const char* /*file*/,
                                 uint32_t /*line*/) {
    // A size of exactly KOP_MAXIMUM_DMA_ALLOCATION is still accepted.
    if (size > KOP_MAXIMUM_DMA_ALLOCATION) return nullptr;

    uint64_t physical = 0;
    if (MappingDisabled()) {
        if (!KopIsPyxDriverConnected()) {
            KopDebugPrint(KOP_DEBUG_OS,
                          "_KopAllocateMemoryNonPaged: Mapping to user space is disabled, but PYX driver is not "
                          "connected\n");
            return nullptr;
        }
        // The caller gets the kernel address itself here, which this process can't dereference;
        // contents have to go through the KopK... copy functions. No entry is recorded, so the
        // free passes the address straight back to the driver.
        void* block = _KopPyxDriverAllocateMemoryNonPaged(size, alignment, &physical);
        if (block != nullptr && physical_address != nullptr) *physical_address = physical;
        return block;
    }

    KOP_NON_PAGED_BLOCK* entry = nullptr;
    for (auto& candidate : Global_OsVariables.NonPagedBlocks) {
        if (candidate.InUse == 0) {
            entry = &candidate;
            break;
        }
    }
    if (entry == nullptr) return nullptr;
    Global_OsTablesAtStart = false;

    // The memory comes from the driver on this path too, so the driver is needed even while
    // user-space mapping is enabled; what differs is the mapping made next.
    void* kernel_address = _KopPyxDriverAllocateMemoryNonPaged(size, alignment, &physical);
    if (kernel_address == nullptr) return nullptr;

    void* process_address = nullptr;
    // Takes a second slot, in the Mappings table, so either table being full fails the allocation.
    // The kernel block is then given back, and the entry found above is still free because InUse
    // has not been set.
    if (KopMmapAddress(&process_address, physical, size) != KOP_SUCCESS) {
        _KopPyxDriverFreeMemoryNonPaged(kernel_address);
        return nullptr;
    }

    entry->KernelAddress = AddressValue(kernel_address);
    entry->ProcessAddress = AddressValue(process_address);
    entry->InUse = 1;
    if (physical_address != nullptr) *physical_address = physical;
    return process_address;
}

// The address must be the one the allocation returned. On the plain path an address that matches
// no live entry is ignored without a message.
void _KopFreeMemoryNonPaged(void* address, const char* /*file*/, uint32_t /*line*/) {
    if (address == nullptr) return;
    if (MappingDisabled()) {
        if (KopIsPyxDriverConnected()) {
            _KopPyxDriverFreeMemoryNonPaged(address);
        } else {
            KopDebugPrint(KOP_DEBUG_OS,
                          "_KopFreeMemoryNonPaged: Mapping to user space is disabled, but PYX driver is not "
                          "connected\n");
        }
        return;
    }
    for (auto& entry : Global_OsVariables.NonPagedBlocks) {
        if (entry.InUse == 0 || entry.ProcessAddress != AddressValue(address)) continue;
        // The mapping goes before the kernel memory behind it, so the process keeps no view of
        // memory that the kernel may hand out again. Zeros suffice for the last two arguments
        // because the plain path of KopUnmapAddress doesn't read them.
        KopUnmapAddress(address, 0, 0);
        _KopPyxDriverFreeMemoryNonPaged(AddressPointer(entry.KernelAddress));
        std::memset(&entry, 0, sizeof(entry));
        return;
    }
}

// ---- DMA memory for a device ----

void* _KopAllocateMemoryNonPagedPci(uint64_t kernel_device, uint32_t size, uint32_t alignment,
                                    uint64_t* physical_address, const char* /*file*/, uint32_t /*line*/) {
    if (size > KOP_MAXIMUM_DMA_ALLOCATION) return nullptr;

    KOP_DMA_BLOCK* entry = nullptr;
    for (auto& candidate : Global_OsVariables.DmaBlocks) {
        if (candidate.InUse == 0) {
            entry = &candidate;
            break;
        }
    }
    if (entry == nullptr) return nullptr;
    Global_OsTablesAtStart = false;

    uint64_t physical = 0;
    void* kernel_address = _KopOsSpecAllocateDmaMemory(kernel_device, size, alignment, &physical);
    if (kernel_address == nullptr) return nullptr;

    // Filled in before the mapping is tried, but InUse stays 0 until the block is ready, so a
    // half-filled entry still counts as free.
    entry->ProcessAddress = AddressValue(kernel_address);
    entry->KernelAddress = AddressValue(kernel_address);
    entry->PhysicalAddress = physical;
    entry->Length = size;
    if (physical_address != nullptr) *physical_address = physical;

    // Without a mapping the kernel address stands in for the process address as well, so
    // _KopFreeMemoryNonPagedPci finds the block by the same comparison in both modes.
    if (MappingDisabled()) {
        entry->InUse = 1;
        return kernel_address;
    }

    void* process_address = nullptr;
    uint32_t status = KopMmapAddress(&process_address, physical, size);
    if (status != KOP_SUCCESS) {
        _KopOsSpecFreeDmaMemory(kernel_device, kernel_address);
        KopDebugPrint(KOP_DEBUG_OS, "_KopAllocateMemoryNonPagedPci: Mapping address 0x%llx failed! Status: %s\n",
                      static_cast<unsigned long long>(physical), KopStatusTextOrUnknown(status));
        // The caller's variable was already written above, so it is reset; otherwise it would name
        // memory that has just been freed.
        if (physical_address != nullptr) *physical_address = 0;
        std::memset(entry, 0, sizeof(*entry));
        return nullptr;
    }
    // Replaces the kernel address stored earlier, since from here on the caller knows the block by
    // its mapped address.
    entry->ProcessAddress = AddressValue(process_address);
    entry->InUse = 1;
    return process_address;
}

void _KopFreeMemoryNonPagedPci(uint64_t kernel_device, void* address) {
    if (address == nullptr) return;
    for (auto& entry : Global_OsVariables.DmaBlocks) {
        if (entry.InUse == 0 || entry.ProcessAddress != AddressValue(address)) continue;
        if (MappingDisabled()) {
            if (KopIsPyxDriverConnected()) _KopPyxDriverUnmapMemory(address, entry.PhysicalAddress, entry.Length);
        } else {
            KopUnmapAddress(address, entry.PhysicalAddress, entry.Length);
        }
        // KernelAddress is read from the entry, so the entry can be cleared only after this call.
        // The device must be the one the block was allocated for.
        _KopOsSpecFreeDmaMemory(kernel_device, AddressPointer(entry.KernelAddress));
        std::memset(&entry, 0, sizeof(entry));
        return;
    }
}

// Refuses a handle without an OS context, so DMA memory can be had only between the open and the
// release of the adapter. Blocks should be freed before the release, because
// _KopFreeDeviceDmaMemoryOs makes the same check and does nothing afterwards.
void* _KopAllocateDeviceDmaMemoryOs(KOP_ADAPTER_HANDLE handle, uint32_t size, uint32_t alignment,
                                    uint64_t* physical_address) {
    if (handle == nullptr || handle->OsDeviceContext == nullptr) return nullptr;
    return _KopAllocateMemoryNonPagedPci(KernelDeviceOf(handle), size, alignment, physical_address, __FILE__, __LINE__);
}

void _KopFreeDeviceDmaMemoryOs(KOP_ADAPTER_HANDLE handle, void* address) {
    if (handle == nullptr || handle->OsDeviceContext == nullptr) return;
    _KopFreeMemoryNonPagedPci(KernelDeviceOf(handle), address);
}

bool _KopOsSpecIsMappingByPyxDriverPossible() {
    if (!KopIsPyxDriverConnected()) {
        KopDebugPrint(KOP_DEBUG_OS,
                      "_KopOsSpecIsMappingByPyxDriverPossible: Pyx driver not connected - mapping with /dev/kop is "
                      "not possible!\n");
        return false;
    }
    // A trial mapping of one byte at offset 0 answers the question; it is undone at once and not
    // entered in the Mappings table.
    void* mapping = OsHost().Mmap(Global_OsVariables.PyxDriverDescriptor, 1, 0);
    if (mapping == nullptr) {
        KopDebugPrint(KOP_DEBUG_OS,
                      "_KopOsSpecIsMappingByPyxDriverPossible: Map memory failure - (old PYX driver version?)\n");
        return false;
    }
    KopDebugPrint(KOP_DEBUG_OS, "_KopOsSpecIsMappingByPyxDriverPossible: Memory mapping supported - /dev/kop\n");
    OsHost().Munmap(mapping, 1);
    return true;
}

// ---- kernel memory ----

void* KopKMemset(void* address, uint8_t fill, uint64_t length) {
    if (address == nullptr) return nullptr;
    // The plain path writes through the pointer, so the address must be mapped in this process. On
    // the driver path it has to be a kernel address.
    if (!MappingDisabled()) return std::memset(address, fill, length);
    if (KopIsPyxDriverConnected()) return _KopPyxDriverKMemset(address, fill, length);
    KopDebugPrint(KOP_DEBUG_OS, "KopKMemset: Mapping to user space is disabled, but PYX driver is not connected\n");
    return nullptr;
}

// Answers the destination on the plain path and null on a refusal, so callers test for null and
// not for a status code.
void* KopKtoUMemcpy(void* destination, const void* source, uint64_t length) {
    if (destination == nullptr || source == nullptr) return nullptr;
    if (!MappingDisabled()) return CopyFromDevice(destination, source, length);
    if (KopIsPyxDriverConnected()) return _KopPyxDriverKtoUMemcpy(destination, source, length);
    KopDebugPrint(KOP_DEBUG_OS, "KopKtoUMemcpy: Mapping to user space is disabled, but PYX driver is not connected\n");
    return nullptr;
}

void* KopKtoKMemcpy(void* destination, const void* source, uint64_t length) {
    if (destination == nullptr || source == nullptr) return nullptr;
    if (!MappingDisabled()) return CopyFromDevice(destination, source, length);
    if (KopIsPyxDriverConnected()) return _KopPyxDriverKtoKMemcpy(destination, source, length);
    KopDebugPrint(KOP_DEBUG_OS, "KopKtoKMemcpy: Mapping to user space is disabled, but PYX driver is not connected\n");
    return nullptr;
}

void* KopUtoKMemcpy(void* destination, const void* source, uint64_t length) {
    if (destination == nullptr || source == nullptr) return nullptr;
    // Has no plain path: the copy goes through the driver in both modes and fails without a
    // connection even while user-space mapping is enabled.
    if (KopIsPyxDriverConnected()) return _KopPyxDriverUtoKMemcpy(destination, source, length);
    KopDebugPrint(KOP_DEBUG_OS, "KopUtoKMemcpy: PYX driver is not connected \n");
    return nullptr;
}

// ---- ports ----

uint8_t KopReadPort8(uint32_t port) { return static_cast<uint8_t>(ReadPort(port, 1)); }
// The width passed to the request is in bytes, so 2 asks for 16 bits and the cast drops no data.
uint16_t KopReadPort16(uint32_t port) { return static_cast<uint16_t>(ReadPort(port, 2)); }
uint32_t KopReadPort32(uint32_t port) { return ReadPort(port, 4); }
bool KopWritePort8(uint32_t port, uint8_t value) { return WritePort(port, 1, value); }
bool KopWritePort16(uint32_t port, uint16_t value) { return WritePort(port, 2, value); }
bool KopWritePort32(uint32_t port, uint32_t value) { return WritePort(port, 4, value); }

// Descriptor 0 counts as not open, in line with the other descriptors of the state record.
bool KopIsPortIoAvailable() { return Global_OsVariables.IoDescriptor > 0; }

bool KopIsIoPortRangeReserved(uint32_t /*port*/, uint32_t /*length*/) { return false; }

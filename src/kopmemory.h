// Memory, mappings of physical ranges, register and port access, device-visible memory.
#pragma once

#include <cstdint>

#include "kopstatus.h"
#include "koptypes.h"

// The 32-bit flag ahead of a 64-bit field leaves four bytes of padding where 64-bit integers are
// 8-byte aligned, which makes this record 40 bytes.
struct KOP_MEMORY_MAPPING {
    uint32_t InUse;
    uint64_t Address;
    uint64_t MappingBase;
    uint64_t PhysicalPage;
    uint32_t PageSize;
    uint32_t Length;
};

struct KOP_NON_PAGED_BLOCK {
    uint32_t InUse;
    uint64_t KernelAddress;
    uint64_t ProcessAddress;
};

struct KOP_DMA_BLOCK {
    uint32_t InUse;
    uint64_t ProcessAddress;
    uint64_t KernelAddress;
    uint64_t PhysicalAddress;
    uint32_t Length;
};

// With 40-byte records, a table of this many entries takes 2,000,000 bytes, too much for an
// ordinary stack frame.
constexpr int KOP_MEMORY_TABLE_SIZE = 50000;
// 0x20000 is 131,072 bytes, or 128 KiB.
constexpr uint32_t KOP_MAXIMUM_DMA_ALLOCATION = 0x20000;

// Last platform failure of a register read (0 = none); callers clear it before a read.
extern uint32_t Global_ReadMacRegisterLastError;

// The size is 32 bits wide, so a larger value is cut off before the call. Callers test the result
// for null and clear the block themselves when they rely on zeros, as _KopModuleProbeIds does.
void* KopAllocateMemory(uint32_t size, const char* file, uint32_t line);
void KopFreeMemory(void* block, const char* file, uint32_t line);
uint32_t KopMmapAddress(void** address, uint64_t physical_address, uint32_t length);
uint32_t KopUnmapAddress(void* address, uint64_t physical_address, uint32_t length);
bool KopIsUserSpaceMappingAvailable();
void KopDisableUserSpaceMapping();
void KopEnableUserSpaceMapping();
uint8_t KopReadRegister8(volatile void* address);
uint16_t KopReadRegister16(volatile void* address);
uint32_t KopReadRegister32(volatile void* address);
// The register writes answer a bool, not a KOP status, so their result must not be compared with
// KOP_SUCCESS.
bool KopWriteRegister8(volatile void* address, uint8_t value);
bool KopWriteRegister16(volatile void* address, uint16_t value);
bool KopWriteRegister32(volatile void* address, uint32_t value);
uint64_t KopGetPhysicalMemoryAddress(void* address);
// Two addresses come back: the returned pointer and, through `physical_address`, the physical one.
// The matching free takes the returned pointer.
void* _KopAllocateMemoryNonPaged(uint32_t size, uint32_t alignment, uint64_t* physical_address, const char* file,
                                 uint32_t line);
void _KopFreeMemoryNonPaged(void* address, const char* file, uint32_t line);
void* _KopAllocateMemoryNonPagedPci(uint64_t kernel_device, uint32_t size, uint32_t alignment,
                                    uint64_t* physical_address, const char* file, uint32_t line);
void _KopFreeMemoryNonPagedPci(uint64_t kernel_device, void* address);
// DMA memory for the kernel device of the handle's OS device context; null without one.
void* _KopAllocateDeviceDmaMemoryOs(KOP_ADAPTER_HANDLE handle, uint32_t size, uint32_t alignment,
                                    uint64_t* physical_address);
void _KopFreeDeviceDmaMemoryOs(KOP_ADAPTER_HANDLE handle, void* address);
bool _KopOsSpecIsMappingByPyxDriverPossible();
// Lengths are 64-bit in this group, unlike the 32-bit sizes of the allocators. The copies take the
// destination first, as memcpy does.
void* KopKMemset(void* address, uint8_t fill, uint64_t length);
void* KopKtoUMemcpy(void* destination, const void* source, uint64_t length);
void* KopKtoKMemcpy(void* destination, const void* source, uint64_t length);
void* KopUtoKMemcpy(void* destination, const void* source, uint64_t length);
uint8_t KopReadPort8(uint32_t port);
uint16_t KopReadPort16(uint32_t port);
uint32_t KopReadPort32(uint32_t port);
bool KopWritePort8(uint32_t port, uint8_t value);
bool KopWritePort16(uint32_t port, uint16_t value);
bool KopWritePort32(uint32_t port, uint32_t value);
bool KopIsPortIoAvailable();
bool KopIsIoPortRangeReserved(uint32_t port, uint32_t length);

// These have to stay macros: __FILE__ and __LINE__ then name the place that allocates or frees,
// whereas a wrapper function would report its own line for every caller.
#define KOP_ALLOCATE(size) KopAllocateMemory((size), __FILE__, __LINE__)
#define KOP_FREE(block) KopFreeMemory((block), __FILE__, __LINE__)

// The kernel support driver channel: module management, connection, version and requests.
#pragma once

#include <cstdint>

#include "kopstatus.h"
#include "koptypes.h"

struct KOP_OS_DEVICE_CONTEXT;

// The request record passed in and out of the driver.
#pragma pack(push, 1)
struct KOP_PYX_DRIVER_REQUEST {
    uint64_t FunctionCode;
    uint32_t ParameterBytes;
    uint32_t Zero;
    uint8_t Parameters[4088];
};
#pragma pack(pop)
static_assert(sizeof(KOP_PYX_DRIVER_REQUEST) == 4104);

// Request codes on /dev/kop, one per function family (read-write, group 0x80, size 4,104).
constexpr uint64_t KOP_PYX_KERNEL_REQUEST = 0xD0088000;
constexpr uint64_t KOP_PYX_DEVICE_REQUEST = 0xD0088001;
constexpr uint64_t KOP_PYX_DEVICE_CONTEXT_REQUEST = 0xD0088002;
constexpr uint64_t KOP_PYX_MANAGEMENT_REQUEST = 0xD0088003;

// Function codes of the management family.
enum : uint64_t {
    KOP_PYX_MGMT_IS_DEVICE_IN_USE = 1,
    KOP_PYX_MGMT_SET_DEVICE_IN_USE = 2,
    KOP_PYX_MGMT_REQUEST_MEMORY_REGIONS = 3,
    KOP_PYX_MGMT_RELEASE_MEMORY_REGIONS = 4,
    KOP_PYX_MGMT_GET_REFERENCE_COUNT = 5,
    KOP_PYX_MGMT_INCREMENT_REFERENCE_COUNT = 6,
    KOP_PYX_MGMT_DECREMENT_REFERENCE_COUNT = 7,
    KOP_PYX_MGMT_GET_MEMORY_REGIONS = 8,
    KOP_PYX_MGMT_GET_VERSION = 9,
    KOP_PYX_MGMT_ALLOCATE_DMA_MEMORY = 10,
    KOP_PYX_MGMT_FREE_DMA_MEMORY = 11,
};

// Function codes of the device-context family.
enum : uint64_t {
    KOP_PYX_CONTEXT_INITIALIZE_INTERRUPTS = 1,
    KOP_PYX_CONTEXT_UNINITIALIZE_INTERRUPTS = 3,
};

// Function codes of the kernel family.
enum : uint64_t {
    KOP_PYX_KERNEL_QUERY = 0,
    KOP_PYX_KERNEL_READ_PORT8 = 1,
    KOP_PYX_KERNEL_READ_PORT16 = 2,
    KOP_PYX_KERNEL_READ_PORT32 = 3,
    KOP_PYX_KERNEL_WRITE_PORT8 = 7,
    KOP_PYX_KERNEL_WRITE_PORT16 = 8,
    KOP_PYX_KERNEL_WRITE_PORT32 = 9,
    KOP_PYX_KERNEL_READ_REGISTER8 = 13,
    KOP_PYX_KERNEL_READ_REGISTER16 = 14,
    KOP_PYX_KERNEL_READ_REGISTER32 = 15,
    KOP_PYX_KERNEL_WRITE_REGISTER8 = 19,
    KOP_PYX_KERNEL_WRITE_REGISTER16 = 20,
    KOP_PYX_KERNEL_WRITE_REGISTER32 = 21,
    KOP_PYX_KERNEL_MAP_MEMORY = 25,
    KOP_PYX_KERNEL_UNMAP_MEMORY = 26,
    KOP_PYX_KERNEL_QUERY27 = 27,
    KOP_PYX_KERNEL_REQUEST36 = 36,
    KOP_PYX_KERNEL_GET_PHYSICAL_ADDRESS = 37,
    KOP_PYX_KERNEL_ALLOCATE_NON_PAGED = 38,
    KOP_PYX_KERNEL_FREE_NON_PAGED = 39,
    KOP_PYX_KERNEL_REQUEST40 = 40,
    KOP_PYX_KERNEL_REQUEST41 = 41,
    KOP_PYX_KERNEL_REQUEST42 = 42,
    KOP_PYX_KERNEL_WRITE_LOG = 47,
    KOP_PYX_KERNEL_KMEMSET = 48,
    KOP_PYX_KERNEL_KTOU_MEMCPY = 49,
    KOP_PYX_KERNEL_KTOK_MEMCPY = 50,
    KOP_PYX_KERNEL_UTOK_MEMCPY = 51,
    KOP_PYX_KERNEL_SET_LOGGING = 54,
    KOP_PYX_KERNEL_ALLOCATE_NON_PAGED_EX = 55,
    KOP_PYX_KERNEL_FREE_NON_PAGED_EX = 56,
    KOP_PYX_KERNEL_MAP_MEMORY_EX = 57,
    KOP_PYX_KERNEL_UNMAP_MEMORY_EX = 58,
    KOP_PYX_KERNEL_QUERY59 = 59,
};

// Function codes of the device family.
enum : uint64_t {
    KOP_PYX_DEVICE_QUERY = 1,
    KOP_PYX_DEVICE_GET_LIST = 2,
    KOP_PYX_DEVICE_READ_CONFIG_SPACE = 3,
    KOP_PYX_DEVICE_READ_CONFIG32 = 4,
    KOP_PYX_DEVICE_WRITE_CONFIG32 = 5,
    KOP_PYX_DEVICE_WRITE_CONFIG32_MASKED = 6,
    KOP_PYX_DEVICE_REQUEST7 = 7,
};

// The device list request carries at most this many 16-byte entries.
constexpr uint16_t KOP_PYX_DEVICE_LIST_MAX = 255;

// One resource entry of the memory-regions requests (kind, address), 12 bytes.
#pragma pack(push, 1)
struct KOP_PYX_RESOURCE_ENTRY {
    uint32_t Kind;
    uint64_t Address;
};
#pragma pack(pop)
static_assert(sizeof(KOP_PYX_RESOURCE_ENTRY) == 12);

constexpr const char* KOP_PYX_DRIVER_NODE = "/dev/kop";
constexpr const char* KOP_PYX_DRIVER_FILE = "/boot/kernel/jaqfreebsd.ko";

// Module management and connection.
bool KopIsPyxDriverInstalled();
bool KopIsPyxDriverLoaded();
bool KopIsPyxDriverConnected();
uint32_t _KopLoadPyxDriver();
uint32_t _KopUnloadPyxDriver();
uint32_t _KopReloadPyxDriver();
uint32_t _KopConnectToPyxDriver();
uint32_t _KopDisconnectFromPyxDriver();
uint32_t _KopIncrementPyxDriverReferenceCounter();
uint32_t _KopDecrementPyxDriverReferenceCounter();
int32_t _KopGetPyxDriverReferenceCounter();
uint32_t KopGetDriverVersion(char* version /* 32 bytes */);
bool _KopIsPyxDriverVersionCorrect();
uint32_t _KopEnablePyxDriverLogs();
uint32_t _KopDisablePyxDriverLogs();
uint32_t KopShowPyxDriverMessages();

// Device management.
bool _KopOsSpecIsDeviceInUse(KOP_DEVICE_LOCATION location);
bool _KopOsSpecSetDeviceInUse(KOP_ADAPTER_HANDLE handle, KOP_DEVICE_LOCATION location, uint8_t state);
uint32_t _KopOsSpecRequestPciMemoryRegions(KOP_OS_DEVICE_CONTEXT* context, KOP_DEVICE_LOCATION location,
                                           KOP_DEVICE* device);
uint32_t _KopOsSpecGetPciMemoryRegions(KOP_OS_DEVICE_CONTEXT* context, KOP_DEVICE_LOCATION location,
                                       KOP_DEVICE* device);
uint32_t _KopOsSpecSendPciMemoryRegionsRequest(uint64_t code, KOP_OS_DEVICE_CONTEXT* context,
                                               KOP_DEVICE_LOCATION location, KOP_DEVICE* device);
uint32_t _KopOsSpecReleasePciMemoryRegions(KOP_OS_DEVICE_CONTEXT* context, KOP_DEVICE_LOCATION location);
void* _KopOsSpecAllocateDmaMemory(uint64_t kernel_device, uint32_t size, uint32_t alignment,
                                  uint64_t* physical_address);
void _KopOsSpecFreeDmaMemory(uint64_t kernel_device, void* kernel_address);

// Device-context requests (1 set up interrupt handling, 3 tear it down): the driver's status,
// 1 when not connected.
uint32_t _KopPyxDriverDeviceContextRequest(uint64_t code, void* kernel_mode_context);

// Kernel requests.
uint32_t _KopPyxDriverQuery(uint32_t* answer);
uint8_t _KopPyxDriverReadPort8(uint16_t port);
uint16_t _KopPyxDriverReadPort16(uint16_t port);
uint32_t _KopPyxDriverReadPort32(uint16_t port);
bool _KopPyxDriverWritePort8(uint16_t port, uint8_t value);
bool _KopPyxDriverWritePort16(uint16_t port, uint16_t value);
bool _KopPyxDriverWritePort32(uint16_t port, uint32_t value);
uint8_t _KopPyxDriverReadRegister8(uint64_t address);
uint16_t _KopPyxDriverReadRegister16(uint64_t address);
uint32_t _KopPyxDriverReadRegister32(uint64_t address);
bool _KopPyxDriverWriteRegister8(uint64_t address, uint8_t value);
bool _KopPyxDriverWriteRegister16(uint64_t address, uint16_t value);
bool _KopPyxDriverWriteRegister32(uint64_t address, uint32_t value);
// length: in the length asked for, out the length mapped.
uint32_t _KopPyxDriverMapMemory(void** address, uint64_t physical_address, uint32_t* length);
uint32_t _KopPyxDriverUnmapMemory(void* address, uint64_t physical_address, uint32_t length);
uint64_t _KopPyxDriverQuery27();
uint64_t _KopPyxDriverGetPhysicalAddress(void* address);
void* _KopPyxDriverAllocateMemoryNonPaged(uint32_t size, uint32_t alignment, uint64_t* physical_address);
void _KopPyxDriverFreeMemoryNonPaged(void* kernel_address);
uint32_t _KopPyxDriverWriteLog(const char* text);
// Fill and copies give the destination (unchanged when not connected), null when the driver
// refused the request.
void* _KopPyxDriverKMemset(void* address, uint8_t fill, uint64_t length);
void* _KopPyxDriverKtoUMemcpy(void* destination, const void* source, uint64_t length);
void* _KopPyxDriverKtoKMemcpy(void* destination, const void* source, uint64_t length);
void* _KopPyxDriverUtoKMemcpy(void* destination, const void* source, uint64_t length);
// 0, 0xC86A8022 when not connected, 0xC86A2015 when the driver refused the request.
uint32_t _KopPyxDriverSetLogging(uint8_t on);
bool _KopPyxDriverRequest36(uint32_t argument);
uint32_t _KopPyxDriverRequest40(uint64_t argument);
uint32_t _KopPyxDriverRequest41(uint64_t argument);
uint32_t _KopOsSpecPyxDriverRequest40(uint64_t argument);
uint32_t _KopOsSpecPyxDriverRequest41(uint64_t argument);
uint32_t _KopPyxDriverRequest42(uint64_t argument, uint32_t second, uint32_t third);
void* _KopPyxDriverAllocateMemoryNonPagedEx(uint32_t size, uint32_t alignment, uint64_t* physical_address,
                                            uint64_t extra);
void _KopPyxDriverFreeMemoryNonPagedEx(void* kernel_address, uint64_t extra);
uint32_t _KopPyxDriverMapMemoryEx(void** address, uint64_t physical_address, uint32_t* length, uint64_t extra);
uint32_t _KopPyxDriverUnmapMemoryEx(void* address, uint64_t physical_address, uint32_t length, uint64_t extra);
uint64_t _KopPyxDriverQuery59(uint64_t argument);

// Device requests. Those carrying a status give the driver's status, 0xC86A2017 when the
// request could not be sent.
uint16_t _KopPyxDriverDeviceQuery();
// count: in the room of the array (at most 255 entries are asked for), out the entries filled.
uint32_t _KopPyxDriverGetDeviceList(KOP_DEVICE_LOCATION* locations, uint16_t* count);
uint32_t _KopPyxDriverReadConfigSpace(KOP_DEVICE_LOCATION location, uint32_t offset, uint8_t* buffer /* 256 bytes */);
uint32_t _KopPyxDriverReadConfig32(KOP_DEVICE_LOCATION location, uint32_t offset, uint32_t* value);
uint32_t _KopPyxDriverWriteConfig32(KOP_DEVICE_LOCATION location, uint32_t offset, uint32_t value);
uint32_t _KopPyxDriverWriteConfig32Masked(KOP_DEVICE_LOCATION location, uint32_t offset, uint8_t byte_mask,
                                          uint32_t value);
uint32_t _KopPyxDriverDeviceRequest7(KOP_DEVICE_LOCATION location);

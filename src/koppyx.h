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
void* _KopPyxDriverKMemset(void* address, uint8_t fill, uint64_t length);
void* _KopPyxDriverKtoUMemcpy(void* destination, const void* source, uint64_t length);
void* _KopPyxDriverKtoKMemcpy(void* destination, const void* source, uint64_t length);
void* _KopPyxDriverUtoKMemcpy(void* destination, const void* source, uint64_t length);
uint32_t _KopPyxDriverSetLogging(uint8_t on);

// The OS half of adapter open and release: the per-adapter OS device context.
#pragma once

#include <cstdint>

#include "kopstatus.h"
#include "koptypes.h"

// The adapter's kernel-mode context, shared with the kernel support driver.
#pragma pack(push, 1)
struct KOP_KERNEL_MODE_CONTEXT {
    uint32_t Zero;
    uint8_t InterruptSeen;
    // Fills offsets 5 to 7 so that RegisterWindow starts at offset 8, its natural 8-byte boundary,
    // even though packing is 1 and the compiler adds no padding itself.
    uint8_t Zero2[3];
    // Held as a fixed 64-bit integer, not a pointer, so the layout is the same for 32-bit and
    // 64-bit builds.
    uint64_t RegisterWindow;
    uint32_t InterruptLine;
    uint32_t MacType;
};
#pragma pack(pop)
// 4 + 1 + 3 + 8 + 4 + 4 = 24 bytes. The driver reads the same bytes, so a changed size must break
// the build here; swapping two fields of equal size would still pass.
static_assert(sizeof(KOP_KERNEL_MODE_CONTEXT) == 24);

struct KOP_OS_DEVICE_CONTEXT {
    uint8_t InUseMark;
    // Only the pointer lives here, so copying this struct leaves both copies referring to the same
    // shared context.
    KOP_KERNEL_MODE_CONTEXT* KernelModeContext;
    uint64_t KernelDevice;
    char InterfaceName[16];
    char DriverInstance[16];
};

uint32_t _KopInitializeAdapterOs(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE handle,
                                 uint32_t init_flags);
uint32_t _KopOsSpecInitializeAdapterWithPyxDriver(KOP_DEVICE_LOCATION location, KOP_DEVICE* device,
                                                  KOP_ADAPTER_HANDLE handle, uint32_t init_flags);
uint32_t _KopOsSpecInitializeAdapterInDriverlessMode(KOP_DEVICE_LOCATION location, KOP_DEVICE* device,
                                                     KOP_ADAPTER_HANDLE handle, uint32_t init_flags);
uint32_t _KopReleaseAdapterOs(KOP_ADAPTER_HANDLE handle);
uint32_t _KopOsSpecReleaseAdapterInPyxMode(KOP_ADAPTER_HANDLE handle);
uint32_t _KopOsSpecReleaseAdapterInDriverlessMode(KOP_ADAPTER_HANDLE handle);
uint32_t _KopOsSpecCompleteAdapterInitialization(KOP_DEVICE* device, uint8_t* out);
uint32_t _KopOsSpecSetInterruptContext(KOP_ADAPTER_HANDLE handle);
uint32_t _KopOsSpecSetInterruptContextForDevice(KOP_ADAPTER_STRUCTURE* record, KOP_DEVICE_LOCATION location,
                                                KOP_OS_DEVICE_CONTEXT* context);
uint32_t _KopOsSpecInitializeInterrupts(KOP_ADAPTER_HANDLE handle);
uint32_t _KopOsSpecUninitializeInterrupts(KOP_ADAPTER_HANDLE handle);
bool _KopOsSpecHasInterruptOccurred(KOP_ADAPTER_HANDLE handle);
KOP_OS_DEVICE_CONTEXT* _KopOsSpecGetAdapterOsContext(KOP_ADAPTER_HANDLE handle, const char* file, uint32_t line);

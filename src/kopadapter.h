// The adapter handle record and the handle table.
#pragma once

#include <cstdint>

#include "kopstatus.h"
#include "koptime.h"
#include "koptypes.h"

struct KOP_OS_DEVICE_CONTEXT;

constexpr int KOP_MAX_ADAPTERS = 128;
constexpr uint64_t KOP_HANDLE_SIGNATURE_BITS = 0xDEADBABA;

// Init flags of KopInitializeAdapter.
constexpr uint32_t KOP_INIT_TXRX = 0x80000000;
constexpr uint32_t KOP_INIT_FLASH = 0x40000000;
constexpr uint32_t KOP_INIT_EEPROM = 0x20000000;
constexpr uint32_t KOP_INIT_FIRMWARE_COMMANDS = 0x10000000;
constexpr uint32_t KOP_INIT_ENABLE_BUS_MASTER = 0x08000000;
constexpr uint32_t KOP_INIT_BASE_DRIVER_ACCESS = 0x4000;
constexpr uint32_t KOP_INIT_FORCE_BASE_DRIVER = 0x2000;
constexpr uint32_t KOP_INIT_REQUIRE_BASE_DRIVER = 0x0808;

// OS attach modes.
constexpr uint32_t KOP_OS_ATTACH_PYX = 0;
constexpr uint32_t KOP_OS_ATTACH_BASE_DRIVER = 1;
constexpr uint32_t KOP_OS_ATTACH_NO_BASE_DRIVER = 3;

// The handle record. The fields the OS layer relies on; the device core owns the rest.
struct KOP_ADAPTER_STRUCTURE {
    uint64_t MacType;
    uint8_t Stopped;
    uint32_t OsAttachMode;
    uint64_t Signature;
    uint32_t InitFlags;
    uint64_t RegisterWindow;
    uint64_t RegisterWindowPhysical;
    void* FamilyState;
    KOP_DEVICE_LOCATION Location;
    KOP_DEVICE_IDS Ids;
    KOP_OS_DEVICE_CONTEXT* OsDeviceContext;
    int32_t BaseDriverSocket;
    uint8_t BaseDriverRequired;
    uint8_t OsOpened;
};

extern KOP_ADAPTER_HANDLE Global_KopAdapters[KOP_MAX_ADAPTERS];

uint64_t _KopMakeAdapterHandleSignature(const void* address);
bool _KopVerifyAdapterHandleSignature(KOP_ADAPTER_HANDLE handle, const char* file, uint32_t line);
bool _KopIsAdapterHandleValid(KOP_ADAPTER_HANDLE handle, const char* file, uint32_t line);
KOP_ADAPTER_STRUCTURE* KopGetAdapterStructure(KOP_ADAPTER_HANDLE handle);
// The adapter's family (module number); 0xFFFFFFFF for a bad handle or when the family does
// not answer.
uint32_t KopGetAdapterFamily(KOP_ADAPTER_HANDLE handle);

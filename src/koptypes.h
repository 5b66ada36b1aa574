// Records shared across the access layer: device locations, device records, identities.
#pragma once

#include <cstddef>
#include <cstdint>

// Packed location: bus bits 0-7, device 8-12, function 13-15, segment 24-31.
using KOP_PACKED_LOCATION = uint32_t;

constexpr uint32_t KOP_LOCATION_MARKER = 0xA55A5AA5;
constexpr uint32_t KOP_DEVICE_MARKER = 0xA55A5AA5;

// The 16-byte extended form of a device location. A packed location is the same record
// without the marker in its second word.
#pragma pack(push, 1)
struct KOP_DEVICE_LOCATION {
    uint32_t Packed;          // packed location
    uint32_t Marker;          // KOP_LOCATION_MARKER in the extended form
    uint32_t ParentPacked;    // a virtual function's physical function, else 0
    uint16_t ModuleNumber;    // a virtual function's adapter module, else 0
    uint8_t VirtualFunction;  // bit 0: virtual function
    uint8_t Reserved;
};
static_assert(sizeof(KOP_DEVICE_LOCATION) == 16);

inline bool _KopLocationIsVirtualFunction(const KOP_DEVICE_LOCATION& location) {
    return (location.VirtualFunction & 1) != 0;
}

struct KOP_BAR_ENTRY {
    uint32_t Kind;  // 1 I/O, 2 memory
    uint64_t Address;
};
static_assert(sizeof(KOP_BAR_ENTRY) == 12);

constexpr uint32_t KOP_BAR_KIND_IO = 1;
constexpr uint32_t KOP_BAR_KIND_MEMORY = 2;

// The device record of one PCI function.
struct KOP_DEVICE {
    uint32_t Marker;
    uint16_t VendorId;
    uint16_t DeviceId;
    uint16_t SubsystemId;
    uint16_t SubsystemVendorId;
    uint8_t RevisionId;
    uint32_t BaseClass;
    uint8_t SubClass;
    uint32_t BarCount;
    KOP_BAR_ENTRY Bars[6];
    uint8_t FromConfigSpace;
    uint32_t InterruptLine;
    uint8_t Reserved[24];
    KOP_DEVICE_LOCATION Location;
    uint8_t Reserved2;
};
static_assert(sizeof(KOP_DEVICE) == 140);
static_assert(offsetof(KOP_DEVICE, BarCount) == 18);
static_assert(offsetof(KOP_DEVICE, Bars) == 22);
static_assert(offsetof(KOP_DEVICE, FromConfigSpace) == 94);
static_assert(offsetof(KOP_DEVICE, Location) == 123);

// A PCI identity; 0xFFFF (0xFF for the revision) means "any" in a pattern.
struct KOP_DEVICE_IDS {
    uint16_t VendorId;
    uint16_t DeviceId;
    uint16_t SubsystemVendorId;
    uint16_t SubsystemId;
    uint8_t RevisionId;
};
static_assert(sizeof(KOP_DEVICE_IDS) == 9);
#pragma pack(pop)

// The standard type-0 configuration header (first 64 bytes of configuration space).
struct PCI_DEVICE {
    uint32_t Dword[16];
};
static_assert(sizeof(PCI_DEVICE) == 64);

// Module number in the high 16 bits, the family's own type in the low 16 bits.
using KOP_MAC_TYPE = uint32_t;

struct KOP_ADAPTER_STRUCTURE;
using KOP_ADAPTER_HANDLE = KOP_ADAPTER_STRUCTURE*;

// Location helpers.
constexpr uint32_t KopLocationBus(uint32_t packed) { return packed & 0xFF; }
constexpr uint32_t KopLocationDevice(uint32_t packed) { return (packed >> 8) & 0x1F; }
constexpr uint32_t KopLocationFunction(uint32_t packed) { return (packed >> 13) & 0x7; }
constexpr uint32_t KopLocationSegment(uint32_t packed) { return (packed >> 24) & 0xFF; }
constexpr uint32_t KopMakePackedLocation(uint32_t segment, uint32_t bus, uint32_t device, uint32_t function) {
    return (bus & 0xFF) | ((device & 0x1F) << 8) | ((function & 0x7) << 13) | ((segment & 0xFF) << 24);
}

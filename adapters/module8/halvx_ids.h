// Device matching of adapter module 8 (the maker's simulated device) and the part of the
// module's shared code it uses: the hardware record's identity and the MAC-type selection.
#pragma once

#include <cstdint>

// The shared code's hardware record. The module's bring-up adds its further fields (the control
// queue information and the firmware versions) when it is built.
struct halvx_hw {
    void* back;         // hook context: the adapter handle
    uint32_t mac_type;  // 1 for the module's device, else 0
    uint16_t device_id;
    uint16_t vendor_id;
    uint16_t subsystem_device_id;
    uint16_t subsystem_vendor_id;
    uint8_t revision_id;
};

constexpr uint32_t HALVX_MAC_TYPE_DEVICE = 1;
constexpr int32_t HALVX_ERR_DEVICE_NOT_SUPPORTED = -8;

// The shared code's debug hook: formats into 500 bytes and prints under category 0x40; the mask
// is not used.
void halvx_debug(halvx_hw* hw, uint32_t mask, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Sets the MAC type from the record's identity: 0, or -8 for another vendor (type unchanged).
int32_t halvx_set_mac_type(halvx_hw* hw);

// The probe and the MAC-type answer (0x80001 or 0) on a 256-byte PCI header image.
bool _KopHalvxIsDeviceSupported(const uint8_t* header);
uint32_t _KopHalvxGetMacTypeFromPci(const uint8_t* header);

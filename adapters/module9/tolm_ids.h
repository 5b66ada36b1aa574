// Device matching of adapter module 9 and the part of the module's shared code it uses.
#pragma once

#include <cstdint>

struct KOP_ADAPTER_STRUCTURE;

// The shared code's hardware record, also the module's family state (296 bytes).
struct tolm_hw {
    void* hw_addr;                   // process address of the mapped register window
    KOP_ADAPTER_STRUCTURE* adapter;  // back pointer to the adapter handle
    uint32_t mac_type;               // 1 for the module's device, else 0
    uint32_t init_field;             // set by the initialisation
    uint16_t device_id;
    uint16_t vendor_id;
    uint16_t subsystem_device_id;
    uint16_t subsystem_vendor_id;
    uint8_t revision_id;
    uint8_t init_flag;
    uint8_t owner_id;
    uint8_t reserved[261];
};
static_assert(sizeof(tolm_hw) == 296);

constexpr uint32_t TOLM_MAC_TYPE_DEVICE = 1;
constexpr int32_t TOLM_ERR_DEVICE_NOT_SUPPORTED = -8;

// The shared code's debug hook: formats into 500 bytes and prints under category 0x40, whatever
// the level.
void tolm_debug(tolm_hw* hw, uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Sets the MAC type from the record's identity: 0, or -8 for another vendor or device.
int32_t tolm_set_mac_type(tolm_hw* hw);

// The MAC-type answers (0x90001 or 0) and the probe.
uint32_t _KopTolmGetMacTypeFromPci(const uint8_t* header);
uint32_t _KopTolmGetMacTypeFromSharedCode(tolm_hw* hw);
bool _KopTolmIsDeviceSupported(const uint8_t* header);

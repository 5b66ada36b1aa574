// Device matching of adapter module 9 and the module's small shared code: the hardware record, the
// MAC-type test, the initialisation, the register semaphore with its owner bytes and reset requests.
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
constexpr int32_t TOLM_ERR_RESET_TYPE = -13;
constexpr int32_t TOLM_ERR_RESOURCE_BUSY = -14;
constexpr int32_t TOLM_ERR_SEMAPHORE = -15;

// Registers of the 4 KB window the shared code uses.
constexpr uint32_t TOLM_REG_SEMAPHORE = 0x000;  // a read with bit 0 clear holds it until 0 is written
constexpr uint32_t TOLM_REG_RESOURCES = 0x880;  // bit j: resource j (0-30) taken
constexpr uint32_t TOLM_REG_OWNERS = 0x884;     // byte j % 4 of 0x884 + 4 (j / 4): resource j's owner
constexpr uint32_t TOLM_RESOURCE_BITS = 31;

// Reset requests.
constexpr uint32_t TOLM_RESET_NONE = 0;
constexpr uint32_t TOLM_RESET_CORE = 1;
constexpr uint32_t TOLM_RESET_GLOBAL = 2;
constexpr uint32_t TOLM_RESET_EMP = 3;

// The shared code's debug hook: formats into 500 bytes and prints under category 0x40, whatever
// the level.
void tolm_debug(tolm_hw* hw, uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Sets the MAC type from the record's identity: 0, or -8 for another vendor or device.
int32_t tolm_set_mac_type(tolm_hw* hw);

// Stores the owner ID and classifies the device: 0 (init field 33, init flag 0), or -8.
int32_t tolm_init_hw(tolm_hw* hw, uint8_t owner_id);
// Takes the resources of the mask (bits 0-30) under the register semaphore and writes the owner
// ID into their owner bytes: 0; -14 while one of them is taken (after 200 attempts 5 ms apart);
// -15 when the semaphore stays held.
int32_t tolm_acquire_register_semaphore(tolm_hw* hw, uint32_t mask);
// Gives the mask's resources back and clears their owner bytes: 0, or -15.
int32_t tolm_release_register_semaphore(tolm_hw* hw, uint32_t mask);
// Logs a reset request of type 1-3 (no reset is triggered): 0; type 0: 0; others -13.
int32_t tolm_request_reset(tolm_hw* hw, uint32_t type);
// The shared code's register hooks: through the adapter handle's register slots.
uint32_t tolm_rd32(tolm_hw* hw, uint32_t reg);
void tolm_wr32(tolm_hw* hw, uint32_t reg, uint32_t value);
// The shared code's empty hooks.
int32_t tolm_init_lock(tolm_hw* hw);
int32_t tolm_acquire_lock(tolm_hw* hw);
int32_t tolm_release_lock(tolm_hw* hw);
void tolm_destroy_lock(tolm_hw* hw);

// The MAC-type answers (0x90001 or 0) and the probe.
uint32_t _KopTolmGetMacTypeFromPci(const uint8_t* header);
uint32_t _KopTolmGetMacTypeFromSharedCode(tolm_hw* hw);
bool _KopTolmIsDeviceSupported(const uint8_t* header);

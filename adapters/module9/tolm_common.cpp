// Module 9's shared code: the initialisation, the register semaphore that serialises resource use
// with the firmware and other agents, the owner bytes and the reset requests.
#include <cstdint>

#include "kop.h"
#include "kopdeviceids.h"
#include "tolm_ids.h"

namespace {

constexpr uint32_t kTolmSemaphorePolls = 2000;
constexpr uint32_t kTolmSemaphorePollUs = 5;
constexpr uint32_t kTolmSemaphoreForceUs = 50;
constexpr uint32_t kTolmAcquireAttempts = 200;
constexpr uint32_t kTolmAcquireRetryMs = 5;
constexpr uint32_t kTolmInitField = 33;
constexpr uint32_t kTolmSemaphoreHeld = 0x1;

// Waits for the register semaphore: 0 once a read finds bit 0 clear. A bit that stays set through
// every poll is written free (a holder that went away) and read once more.
int32_t TolmSemaphoreWait(tolm_hw* hw) {
    for (uint32_t i = 0; i < kTolmSemaphorePolls; ++i) {
        if ((tolm_rd32(hw, TOLM_REG_SEMAPHORE) & kTolmSemaphoreHeld) == 0) return 0;
        KopDelayMicroseconds(kTolmSemaphorePollUs);
    }
    tolm_debug(hw, 8, "Failed to acquire register semaphore\n");
    tolm_wr32(hw, TOLM_REG_SEMAPHORE, 0);
    KopDelayMicroseconds(kTolmSemaphoreForceUs);
    return (tolm_rd32(hw, TOLM_REG_SEMAPHORE) & kTolmSemaphoreHeld) != 0 ? TOLM_ERR_SEMAPHORE : 0;
}

// Writes `owner` into the owner byte of every resource of the mask.
void TolmSetOwners(tolm_hw* hw, uint32_t mask, uint8_t owner) {
    for (uint32_t j = 0; j < TOLM_RESOURCE_BITS; ++j) {
        if ((mask & (1u << j)) == 0) continue;
        const uint32_t reg = TOLM_REG_OWNERS + 4 * (j / 4);
        const uint32_t shift = 8 * (j % 4);
        const uint32_t value = tolm_rd32(hw, reg);
        tolm_wr32(hw, reg, (value & ~(0xFFu << shift)) | (uint32_t{owner} << shift));
    }
}

}  // namespace

uint32_t tolm_rd32(tolm_hw* hw, uint32_t reg) {
    uint32_t value = 0;
    if (KopReadMacRegister32(hw->adapter, reg, &value) != KOP_SUCCESS) return 0;
    return value;
}

void tolm_wr32(tolm_hw* hw, uint32_t reg, uint32_t value) { KopWriteMacRegister32(hw->adapter, reg, value); }

int32_t tolm_init_lock(tolm_hw* /*hw*/) { return 0; }
int32_t tolm_acquire_lock(tolm_hw* /*hw*/) { return 0; }
int32_t tolm_release_lock(tolm_hw* /*hw*/) { return 0; }
void tolm_destroy_lock(tolm_hw* /*hw*/) {}

int32_t tolm_init_hw(tolm_hw* hw, uint8_t owner_id) {
    tolm_debug(hw, 1, "tolm_init_hw\n");
    hw->owner_id = owner_id;
    if (hw->vendor_id != KOP_MAKER_VENDOR_ID) return TOLM_ERR_DEVICE_NOT_SUPPORTED;
    if (tolm_set_mac_type(hw) != 0) return TOLM_ERR_DEVICE_NOT_SUPPORTED;
    hw->init_flag = 0;
    hw->init_field = kTolmInitField;
    return 0;
}

int32_t tolm_acquire_register_semaphore(tolm_hw* hw, uint32_t mask) {
    int32_t status = 0;
    for (uint32_t attempt = 0; attempt < kTolmAcquireAttempts; ++attempt) {
        status = TolmSemaphoreWait(hw);
        if (status == 0) {
            const uint32_t taken = tolm_rd32(hw, TOLM_REG_RESOURCES);
            if ((taken & mask) == 0) {
                tolm_wr32(hw, TOLM_REG_RESOURCES, taken | mask);
                TolmSetOwners(hw, mask, hw->owner_id);
                tolm_wr32(hw, TOLM_REG_SEMAPHORE, 0);
                return 0;
            }
            tolm_wr32(hw, TOLM_REG_SEMAPHORE, 0);
            status = TOLM_ERR_RESOURCE_BUSY;
        }
        KopDelayMilliseconds(kTolmAcquireRetryMs);
    }
    tolm_debug(hw, 8, "Failed to acquire register semaphore\n");
    return status;
}

int32_t tolm_release_register_semaphore(tolm_hw* hw, uint32_t mask) {
    const int32_t status = TolmSemaphoreWait(hw);
    if (status != 0) return status;
    tolm_wr32(hw, TOLM_REG_RESOURCES, tolm_rd32(hw, TOLM_REG_RESOURCES) & ~mask);
    TolmSetOwners(hw, mask, 0);
    tolm_wr32(hw, TOLM_REG_SEMAPHORE, 0);
    return 0;
}

int32_t tolm_request_reset(tolm_hw* hw, uint32_t type) {
    switch (type) {
        case TOLM_RESET_NONE:
            return 0;
        case TOLM_RESET_CORE:
            tolm_debug(hw, 2, "CoreR requested\n");
            break;
        case TOLM_RESET_GLOBAL:
            tolm_debug(hw, 2, "GlobalR requested\n");
            break;
        case TOLM_RESET_EMP:
            tolm_debug(hw, 2, "EMP Reset requested\n");
            break;
        default:
            tolm_debug(hw, 2, "Unknown RESET type requested\n");
            return TOLM_ERR_RESET_TYPE;
    }
    // The device has no reset road for these requests: they are logged only. The semaphore read
    // takes the semaphore when it was free, so it is given back at once.
    if ((tolm_rd32(hw, TOLM_REG_SEMAPHORE) & kTolmSemaphoreHeld) == 0) tolm_wr32(hw, TOLM_REG_SEMAPHORE, 0);
    return 0;
}

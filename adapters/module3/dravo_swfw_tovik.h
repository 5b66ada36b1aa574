// The software/firmware semaphore from the Tovik generation on: one synchronisation register with a
// software and a firmware bit per resource, guarded by the driver-to-driver bit and the register
// semaphore; the SarvoEM_x variant also steers the shared I2C bus, the SarvoEM_a variant adds the
// firmware's PHY token.
#pragma once

#include <cstdint>

#include "dravo_type.h"

constexpr uint32_t DRAVO_SWFW_REGSMP = 0x80000000;
constexpr uint32_t DRAVO_SWFW_SW_MASK = 0x1C0F;  // every software bit an acquire may set
constexpr uint32_t DRAVO_SWFW_OTHER_SW = 0x40F;  // software bits freed from a stale holder
constexpr uint32_t DRAVO_SWFW_I2C_MASK = 0x1800;
constexpr uint32_t DRAVO_SWFW_FLASH = 0x10;  // hardware flash access, tested with the EEPROM
constexpr uint32_t DRAVO_ESDP = 0x20;
constexpr uint32_t DRAVO_ESDP_SDP1 = 0x2;
constexpr uint8_t DRAVO_HI_CMD_PHY_TOKEN = 0x0A;
constexpr uint8_t DRAVO_HI_STATUS_TOKEN_RETRY = 0x80;
constexpr uint8_t DRAVO_PHY_TOKEN_TAKE = 0;
constexpr uint8_t DRAVO_PHY_TOKEN_GIVE_BACK = 1;
constexpr uint32_t DRAVO_PHY_TOKEN_TRIES = 999;

int32_t dravo_get_swfw_sync_semaphore(dravo_hw* hw);
void dravo_release_swfw_sync_semaphore(dravo_hw* hw);

// Slots acquire_swfw_sync, release_swfw_sync and init_swfw_sync of Tovik and Sarvo.
int32_t dravo_acquire_swfw_sync_Tovik(dravo_hw* hw, uint32_t mask);
void dravo_release_swfw_sync_Tovik(dravo_hw* hw, uint32_t mask);
void dravo_init_swfw_sync_Tovik(dravo_hw* hw);

// SarvoEM_x slots.
int32_t dravo_acquire_swfw_sync_Sarvoem(dravo_hw* hw, uint32_t mask);
void dravo_release_swfw_sync_Sarvoem(dravo_hw* hw, uint32_t mask);

// SarvoEM_a slots.
int32_t dravo_acquire_swfw_sync_Sarvoa(dravo_hw* hw, uint32_t mask);
void dravo_release_swfw_sync_Sarvoa(dravo_hw* hw, uint32_t mask);

int32_t dravo_get_phy_token(dravo_hw* hw);
int32_t dravo_put_phy_token(dravo_hw* hw);

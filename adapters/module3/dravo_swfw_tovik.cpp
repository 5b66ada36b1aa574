// The software/firmware semaphore of Tovik and the Sarvo family, and the SarvoEM_a PHY token.
#include "dravo_swfw_tovik.h"

#include <cstring>

#include "dravo_common_swfw.h"
#include "dravo_osdep.h"

namespace {

// With 2000 polls of 50 us, each of the two semaphore bits gets about 100 ms, so one
// dravo_get_swfw_sync_semaphore call can block for about 200 ms before it fails.
constexpr uint32_t kRegSemaphorePolls = 2000;
constexpr uint32_t kRegSemaphorePollDelayUs = 50;
constexpr uint32_t kAttemptsUpToTovik = 200;  // 1 s at 5 ms each
constexpr uint32_t kAttemptsFromSarvo = 1000;  // 5 s
constexpr uint32_t kSwfwAttemptDelayMs = 5;
constexpr uint32_t kPhyTokenBytes = 8;

uint32_t TovikSwsmRegister(dravo_hw* hw) { return hw->reg_map[DRAVO_REG_SWSM]; }
uint32_t TovikSyncRegister(dravo_hw* hw) { return hw->reg_map[DRAVO_REG_SW_FW_SYNC]; }

// Bits of the synchronisation register that a mask takes for software.
uint32_t SwfwSoftwareBits(uint32_t mask) { return mask & DRAVO_SWFW_SW_MASK; }

// Bits of the synchronisation register whose owners (firmware, hardware flash) hold the same
// resources against this driver.
uint32_t SwfwOtherOwnerBits(uint32_t mask) {
    // The low four software bits have their firmware counterpart five places up, the two I2C bits
    // two places up: a mask of 0x1802 gives 0x40 | 0x6000 = 0x6040. Bit 0x400 has no counterpart,
    // so for it only the software side is tested.
    uint32_t bits = ((mask & 0xFu) << 5) | ((mask & DRAVO_SWFW_I2C_MASK) << 2);
    if (mask & DRAVO_SWFW_EEPROM) bits |= DRAVO_SWFW_FLASH;
    return bits;
}

bool SwfwHasI2c(uint32_t mask) { return (mask & DRAVO_SWFW_I2C_MASK) != 0; }

// Sends the PHY token request (take or give back) and leaves the reply status in `reply`.
int32_t SendPhyToken(dravo_hw* hw, uint8_t request, uint8_t* reply) {
    // The same buffer carries the request and the reply. The reply status is bits 16 to 23 of the
    // first dword: 0x00800000 gives 0x80, DRAVO_HI_STATUS_TOKEN_RETRY. `reply` is written even
    // when the command fails, so callers must look at the returned status first.
    const uint8_t block[kPhyTokenBytes] = {DRAVO_HI_CMD_PHY_TOKEN, 2, 0, 0xFF, hw->bus.lan_id, request, 0, 0};
    uint32_t words[kPhyTokenBytes / 4];
    std::memcpy(words, block, sizeof words);
    const int32_t status =
        dravo_host_interface_command(hw, words, sizeof words, DRAVO_HI_COMMAND_TIMEOUT, true);
    *reply = static_cast<uint8_t>(words[0] >> 16);
    return status;
}

}  // namespace

// Takes the two guards in a fixed order: SMBI against other drivers, then REGSMP, which protects
// read-modify-write of the synchronisation register. Returns 0 with the guards held, and then the
// caller must call dravo_release_swfw_sync_semaphore. A return of -1 means the caller holds
// nothing. With skip_sw_semaphore set, REGSMP is the only guard.
int32_t dravo_get_swfw_sync_semaphore(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (!hw->mac.skip_sw_semaphore) {
        bool granted = false;
        for (uint32_t i = 0; i < kRegSemaphorePolls && !granted; ++i) {
            // Reading SMBI sets it: a 0 read grants it.
            granted = (dravo_rd32(hw, TovikSwsmRegister(hw)) & DRAVO_SWSM_SMBI) == 0;
            if (!granted) dravo_usec_delay(kRegSemaphorePollDelayUs);
        }
        if (!granted) {
            dravo_debug(__func__, "Software semaphore SMBI between device drivers not granted.\n\n");
            return -1;
        }
    }
    for (uint32_t i = 0; i < kRegSemaphorePolls; ++i) {
        // REGSMP is set by reading as well.
        if ((dravo_rd32(hw, TovikSyncRegister(hw)) & DRAVO_SWFW_REGSMP) == 0) return 0;
        dravo_usec_delay(kRegSemaphorePollDelayUs);
    }
    dravo_debug(__func__, "REGSMP Software NVM semaphore not granted.\n\n");
    // SMBI was granted above by the read that set it, so it has to be given back here, or the next
    // caller would wait for it in vain.
    dravo_release_swfw_sync_semaphore(hw);
    return -1;
}

// Gives the guards back in the reverse order of taking them. The reads used here set the bits
// themselves, so each value is written back with its bit masked out. The flush pushes the writes
// to the device before the caller goes on or sleeps.
void dravo_release_swfw_sync_semaphore(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    dravo_wr32(hw, TovikSyncRegister(hw), dravo_rd32(hw, TovikSyncRegister(hw)) & ~DRAVO_SWFW_REGSMP);
    if (!hw->mac.skip_sw_semaphore)
        dravo_wr32(hw, TovikSwsmRegister(hw), dravo_rd32(hw, TovikSwsmRegister(hw)) & ~DRAVO_SWSM_SMBI);
    dravo_flush(hw);
}

// Claims resources by setting their software bits while the register semaphore is held. The
// semaphore covers only the check and the write, while the software bits stay set until
// dravo_release_swfw_sync_Tovik. Every return leaves the semaphore released, and only a return of
// 0 means that the resources are held.
int32_t dravo_acquire_swfw_sync_Tovik(dravo_hw* hw, uint32_t mask) {
    DRAVO_DEBUGFUNC();
    const uint32_t software = SwfwSoftwareBits(mask);
    const uint32_t others = SwfwOtherOwnerBits(mask);
    const uint32_t attempts = hw->mac.type < dravo_mac_Sarvo ? kAttemptsUpToTovik : kAttemptsFromSarvo;

    int32_t taken = dravo_get_swfw_sync_semaphore(hw);
    // At the top of each pass `taken` tells whether the register semaphore is held. The last pass
    // takes it once more, so the code after the loop starts in the same state.
    for (uint32_t i = 0; i < attempts; ++i) {
        if (taken != 0) {
            dravo_debug(__func__,
                        "Failed to get NVM access and register semaphore, returning DRAVO_ERR_SWFW_SYNC\n");
            return DRAVO_ERR_SWFW_SYNC;
        }
        const uint32_t sync = dravo_rd32(hw, TovikSyncRegister(hw));
        // Both sides must be clear, since a set firmware or flash bit blocks the claim just as
        // another driver's bit does. The test and the write happen under one hold of the
        // semaphore, so no other driver that respects it can slip in between.
        if ((sync & (software | others)) == 0) {
            dravo_wr32(hw, TovikSyncRegister(hw), sync | software);
            dravo_release_swfw_sync_semaphore(hw);
            return 0;
        }
        // The semaphore is dropped before the sleep because the current holder needs it to clear
        // its own bits; keeping it would hold up the very release this loop waits for.
        dravo_release_swfw_sync_semaphore(hw);
        dravo_msec_delay(kSwfwAttemptDelayMs);
        taken = dravo_get_swfw_sync_semaphore(hw);
    }

    // Held past every attempt, far longer than any holder keeps a resource: a stale holder.
    if (taken != 0) {
        dravo_debug(__func__,
                    "Failed to get NVM sempahore and register semaphore while forcefully ignoring FW "
                    "sempahore bit(s) and setting SW semaphore bit(s), returning DRAVO_ERR_SWFW_SYNC\n");
        return DRAVO_ERR_SWFW_SYNC;
    }
    const uint32_t sync = dravo_rd32(hw, TovikSyncRegister(hw));
    if (sync & others) {
        // Firmware or hardware did not let go: take the resource over.
        dravo_wr32(hw, TovikSyncRegister(hw), sync | software);
        dravo_release_swfw_sync_semaphore(hw);
        dravo_msec_delay(kSwfwAttemptDelayMs);
        return 0;
    }
    if (sync & software) {
        // Another driver did not let go: free every software bit, the caller may try again.
        uint32_t stale = DRAVO_SWFW_OTHER_SW;
        // The I2C bits are not part of 0x40F and are freed only when the caller asked for them. A
        // request for 0x2 therefore clears 0x40F and leaves an I2C holder's 0x1800 alone.
        if (SwfwHasI2c(mask)) stale |= DRAVO_SWFW_I2C_MASK;
        dravo_wr32(hw, TovikSyncRegister(hw), sync & ~stale);
        dravo_release_swfw_sync_semaphore(hw);
        dravo_debug(__func__, "Resource not released by other SW, returning DRAVO_ERR_SWFW_SYNC\n");
        return DRAVO_ERR_SWFW_SYNC;
    }
    // The bits were freed after the last attempt. Nothing is claimed here, so the caller gets the
    // error and has to ask again.
    dravo_release_swfw_sync_semaphore(hw);
    dravo_debug(__func__, "Returning error DRAVO_ERR_SWFW_SYNC\n");
    return DRAVO_ERR_SWFW_SYNC;
}

void dravo_release_swfw_sync_Tovik(dravo_hw* hw, uint32_t mask) {
    DRAVO_DEBUGFUNC();
    const uint32_t bits = mask & (SwfwHasI2c(mask) ? DRAVO_SWFW_SW_MASK : DRAVO_SWFW_OTHER_SW);
    (void)dravo_get_swfw_sync_semaphore(hw);
    // Only the caller's own bits are cleared; firmware bits and the software bits of other holders
    // are written back as read.
    dravo_wr32(hw, TovikSyncRegister(hw), dravo_rd32(hw, TovikSyncRegister(hw)) & ~bits);
    dravo_release_swfw_sync_semaphore(hw);
}

// Brings the software side of the register to a known free state. With a stale holder the acquire
// in the middle runs through all its attempts, so this can take 1 s, or 5 s from Sarvo on.
void dravo_init_swfw_sync_Tovik(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // Taking and giving back the register semaphore clears one left set by a driver that died.
    (void)dravo_get_swfw_sync_semaphore(hw);
    dravo_release_swfw_sync_semaphore(hw);
    // Every resource: taken over from a stale firmware holder, or freed from stale software.
    (void)dravo_acquire_swfw_sync_Tovik(hw, DRAVO_SWFW_SW_MASK);
    (void)dravo_get_swfw_sync_semaphore(hw);
    // Clears the software bits whichever way the acquire ended: on success they are this driver's
    // own, on failure they may be left over from another.
    dravo_wr32(hw, TovikSyncRegister(hw), dravo_rd32(hw, TovikSyncRegister(hw)) & ~DRAVO_SWFW_SW_MASK);
    dravo_release_swfw_sync_semaphore(hw);
}

// The bus is switched only after the semaphore is granted, since the other port may be using it
// until then.
int32_t dravo_acquire_swfw_sync_Sarvoem(dravo_hw* hw, uint32_t mask) {
    DRAVO_DEBUGFUNC();
    const int32_t status = dravo_acquire_swfw_sync_Tovik(hw, mask);
    if (status == 0 && SwfwHasI2c(mask) && hw->bus.lan_id != 0) {
        // Port 1 steers the shared I2C bus to itself.
        dravo_wr32(hw, DRAVO_ESDP, dravo_rd32(hw, DRAVO_ESDP) | DRAVO_ESDP_SDP1);
        dravo_flush(hw);
    }
    return status;
}

void dravo_release_swfw_sync_Sarvoem(dravo_hw* hw, uint32_t mask) {
    DRAVO_DEBUGFUNC();
    // The bus goes back before the semaphore bits are cleared, and the flush makes the switch
    // reach the device first. In the other order the next holder could start while the bus still
    // points to this port.
    if (SwfwHasI2c(mask) && hw->bus.lan_id != 0) {
        dravo_wr32(hw, DRAVO_ESDP, dravo_rd32(hw, DRAVO_ESDP) & ~DRAVO_ESDP_SDP1);
        dravo_flush(hw);
    }
    dravo_release_swfw_sync_Tovik(hw, mask);
}

int32_t dravo_acquire_swfw_sync_Sarvoa(dravo_hw* hw, uint32_t mask) {
    DRAVO_DEBUGFUNC();
    // The token is no bit of the synchronisation register but a firmware command, so it is split
    // off. The register bits are taken first, and each later failure gives them back, so the
    // caller gets everything in the mask or nothing.
    const uint32_t register_bits = mask & ~DRAVO_SWFW_PHY_TOKEN;
    if (register_bits != 0) {
        const int32_t status = dravo_acquire_swfw_sync_Tovik(hw, register_bits);
        if (status != 0) {
            dravo_debug(__func__, "Could not acquire SWFW semaphore, Status = %d\n", status);
            return status;
        }
    }
    if ((mask & DRAVO_SWFW_PHY_TOKEN) == 0) return 0;

    // Only the retry answer keeps the loop going, and it adds no delay of its own between tries.
    // Any other error ends it at once.
    for (uint32_t i = 0; i < DRAVO_PHY_TOKEN_TRIES; ++i) {
        const int32_t status = dravo_get_phy_token(hw);
        if (status == 0) return 0;
        if (status != DRAVO_ERR_TOKEN_RETRY) {
            dravo_debug(__func__, "Retry acquiring the PHY token failed, Status = %d\n", status);
            if (register_bits != 0) dravo_release_swfw_sync_Tovik(hw, register_bits);
            return status;
        }
        dravo_debug(__func__, "Could not acquire PHY token, Status = %d\n", status);
    }
    if (register_bits != 0) dravo_release_swfw_sync_Tovik(hw, register_bits);
    dravo_debug(__func__, "Semaphore acquisition retries failed!: PHY ID = 0x%08X\n", hw->phy.id);
    return DRAVO_ERR_TOKEN_RETRY;
}

void dravo_release_swfw_sync_Sarvoa(dravo_hw* hw, uint32_t mask) {
    DRAVO_DEBUGFUNC();
    // The token was taken last and is returned first, while the register bits are still held. A
    // failure to return it does not stop their release.
    if (mask & DRAVO_SWFW_PHY_TOKEN) (void)dravo_put_phy_token(hw);
    const uint32_t register_bits = mask & ~DRAVO_SWFW_PHY_TOKEN;
    if (register_bits != 0) dravo_release_swfw_sync_Tovik(hw, register_bits);
}

// Keeps three failures apart: the command did not go through, the firmware asks to try again, or
// it answered with an unexpected status. dravo_acquire_swfw_sync_Sarvoa repeats only the second.
int32_t dravo_get_phy_token(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    uint8_t reply = 0;
    const int32_t status = SendPhyToken(hw, DRAVO_PHY_TOKEN_TAKE, &reply);
    if (status != 0) {
        dravo_debug(__func__, "Issuing host interface command failed with Status = %d\n", status);
        return status;
    }
    if (reply == DRAVO_HI_STATUS_TOKEN_RETRY) {
        dravo_debug(__func__, "Returning  DRAVO_ERR_TOKEN_RETRY\n");
        return DRAVO_ERR_TOKEN_RETRY;
    }
    if (reply == DRAVO_HI_STATUS_SUCCESS) return 0;
    dravo_debug(__func__, "Host interface command returned 0x%08x , returning DRAVO_ERR_FW_RESP_INVALID\n",
                static_cast<uint32_t>(reply));
    return DRAVO_ERR_FW_RESP_INVALID;
}

int32_t dravo_put_phy_token(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    uint8_t reply = 0;
    const int32_t status = SendPhyToken(hw, DRAVO_PHY_TOKEN_GIVE_BACK, &reply);
    if (status != 0) return status;
    if (reply == DRAVO_HI_STATUS_SUCCESS) return 0;
    dravo_debug(__func__, "Put PHY Token host interface command failed");
    return DRAVO_ERR_FW_RESP_INVALID;
}

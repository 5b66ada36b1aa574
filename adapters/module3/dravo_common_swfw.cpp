// The older generations' software/firmware semaphore and the host interface command.
#include "dravo_common_swfw.h"

#include <cstring>

#include "dravo_api.h"
#include "dravo_osdep.h"

namespace {

// Each polling stage waits at most about 2000 x 50 us = 100 ms, and the resource loop sleeps for
// up to 200 x 5 ms = 1 s on top of its semaphore waits.
constexpr uint32_t kSmbiPolls = 2000;
constexpr uint32_t kSwesmbiTries = 2000;
constexpr uint32_t kEepromSemaphorePollDelayUs = 50;
constexpr uint32_t kSwfwTries = 200;
constexpr uint32_t kSwfwRetryDelayMs = 5;
constexpr uint32_t kFirmwareShift = 5;

// The register's offset differs between devices, so it is looked up in the per-device map.
uint32_t GenericSwsmRegister(dravo_hw* hw) { return hw->reg_map[DRAVO_REG_SWSM]; }

// Index 0 is the lowest byte, so byte 2 of 0x01020304 is 0x02; the index must stay within 0 to 3.
uint8_t HiByteOf(uint32_t word, uint32_t index) { return static_cast<uint8_t>(word >> (8 * index)); }

}  // namespace

// Takes two bits in order: SMBI settles the contest between drivers, then SWESMBI is requested.
// Success means both are held, and the caller must release them; on failure after the second stage
// both are given back here.
int32_t dravo_get_eeprom_semaphore(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (hw->mac.skip_sw_semaphore) return 0;
    const uint32_t swsm_reg = GenericSwsmRegister(hw);
    bool granted = false;
    for (uint32_t i = 0; i < kSmbiPolls; ++i) {
        // Reading SMBI sets it: a 0 read means this driver now holds it.
        if ((dravo_rd32(hw, swsm_reg) & DRAVO_SWSM_SMBI) == 0) {
            granted = true;
            break;
        }
        dravo_usec_delay(kEepromSemaphorePollDelayUs);
    }
    if (!granted) {
        dravo_debug(__func__, "Driver can't access the Eeprom - SMBI Semaphore not granted.\n");
        // A holder that died leaves SMBI set: clear it and try once more.
        dravo_release_eeprom_semaphore(hw);
        dravo_usec_delay(kEepromSemaphorePollDelayUs);
        // This read also sets SMBI, so finding it clear means the bit is now held and the second
        // stage can start.
        if (dravo_rd32(hw, swsm_reg) & DRAVO_SWSM_SMBI) {
            dravo_debug(__func__, "Software semaphore SMBI between device drivers not granted.\n\n");
            return -1;
        }
    }
    for (uint32_t i = 0; i < kSwesmbiTries; ++i) {
        // Writing the bit is only a request; it is held once it reads back as set, so each try
        // writes and then checks.
        dravo_wr32(hw, swsm_reg, dravo_rd32(hw, swsm_reg) | DRAVO_SWSM_SWESMBI);
        if (dravo_rd32(hw, swsm_reg) & DRAVO_SWSM_SWESMBI) return 0;
        dravo_usec_delay(kEepromSemaphorePollDelayUs);
    }
    dravo_debug(__func__, "SWESMBI Software EEPROM semaphore not granted.\n\n");
    dravo_release_eeprom_semaphore(hw);
    return -1;
}

void dravo_release_eeprom_semaphore(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    if (hw->mac.skip_sw_semaphore) return;
    const uint32_t swsm_reg = GenericSwsmRegister(hw);
    // One write drops both bits and keeps the rest of the register. It does not check who holds
    // them, which is what lets the acquire path clear a stale SMBI.
    dravo_wr32(hw, swsm_reg, dravo_rd32(hw, swsm_reg) & ~(DRAVO_SWSM_SMBI | DRAVO_SWSM_SWESMBI));
    dravo_flush(hw);
}

int32_t dravo_acquire_swfw_sync(dravo_hw* hw, uint32_t mask) {
    DRAVO_DEBUGFUNC();
    // A resource is free only when neither side has it: for PHY0, mask 0x2 gives 0x2 | 0x40 =
    // 0x42. Only the software bit is set on success.
    const uint32_t both = mask | (mask << kFirmwareShift);
    uint32_t gssr = 0;
    for (uint32_t i = 0; i < kSwfwTries; ++i) {
        // The register semaphore covers just the read and update of GSSR. The resource itself
        // stays owned through its GSSR bit after the semaphore is released.
        if (dravo_get_eeprom_semaphore(hw) != 0) return DRAVO_ERR_SWFW_SYNC;
        gssr = dravo_rd32(hw, DRAVO_GSSR);
        if ((gssr & both) == 0) {
            dravo_wr32(hw, DRAVO_GSSR, gssr | mask);
            dravo_release_eeprom_semaphore(hw);
            return 0;
        }
        // Let go before sleeping, since the present owner needs this semaphore to clear its own
        // bit.
        dravo_release_eeprom_semaphore(hw);
        dravo_msec_delay(kSwfwRetryDelayMs);
    }
    // Held far longer than any holder keeps it: give back what was found set, the caller may retry.
    if (gssr & both) dravo_release_swfw_sync(hw, gssr & both);
    dravo_msec_delay(kSwfwRetryDelayMs);
    return DRAVO_ERR_SWFW_SYNC;
}

// Takes the register semaphore itself, so the caller must not be holding it; the acquire loop has
// already dropped it when it comes here.
void dravo_release_swfw_sync(dravo_hw* hw, uint32_t mask) {
    DRAVO_DEBUGFUNC();
    (void)dravo_get_eeprom_semaphore(hw);
    dravo_wr32(hw, DRAVO_GSSR, dravo_rd32(hw, DRAVO_GSSR) & ~mask);
    dravo_release_eeprom_semaphore(hw);
}

// Adding the result to the summed bytes gives zero modulo 256: for 0xDD and 0x05 the sum is 0xE2
// and the checksum 0x1E. An empty or null buffer gives 0.
uint8_t dravo_calculate_checksum(const uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr || length == 0) return 0;
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + buffer[i]);
    return static_cast<uint8_t>(0u - sum);
}

// The caller must already hold the host-interface resource, because the command buffer is shared.
// The caller's block is only read here; a reply stays in the device's buffer.
int32_t dravo_hic_unlocked(dravo_hw* hw, uint32_t* buffer, uint32_t length, uint32_t timeout) {
    DRAVO_DEBUGFUNC();
    if (length == 0 || length > DRAVO_HI_MAX_BLOCK_BYTE_LENGTH) {
        dravo_debug(__func__, "Buffer length failure buffersize=%d.\n", static_cast<int>(length));
        return DRAVO_ERR_HOST_INTERFACE_COMMAND;
    }
    // The firmware-reset indication is cleared by writing 1 before every command.
    dravo_wr32(hw, DRAVO_FWSTS, dravo_rd32(hw, DRAVO_FWSTS) | DRAVO_FWSTS_FWRI);
    const uint32_t hicr = dravo_rd32(hw, DRAVO_HICR);
    if ((hicr & DRAVO_HICR_EN) == 0) {
        dravo_debug(__func__, "DRAVO_HOST_EN bit disabled.\n");
        return DRAVO_ERR_HOST_INTERFACE_COMMAND;
    }
    if (length % 4 != 0) {
        dravo_debug(__func__, "Buffer length failure, not aligned to dword");
        return DRAVO_ERR_INVALID_ARGUMENT;
    }
    // The whole block must be in place before the C bit is set, as that bit hands the command to
    // the firmware, which clears it when done.
    for (uint32_t i = 0; i < length / 4; ++i) dravo_wr32(hw, DRAVO_HI_BUFFER + 4 * i, buffer[i]);
    dravo_wr32(hw, DRAVO_HICR, hicr | DRAVO_HICR_C);

    uint32_t status = hicr | DRAVO_HICR_C;
    bool pending = timeout != 0;
    for (uint32_t i = 0; i < timeout; ++i) {
        status = dravo_rd32(hw, DRAVO_HICR);
        if ((status & DRAVO_HICR_C) == 0) {
            pending = false;
            break;
        }
        dravo_msec_delay(1);
    }
    // Tested before the result of the wait, so this command returns success even if the C bit
    // never cleared.
    if (HiByteOf(buffer[0], 0) == DRAVO_HI_CMD_NO_STATUS) return 0;
    // With a timeout of 0 the loop does not run and nothing counts as pending; this single read of
    // the valid bit decides the result.
    if (timeout == 0) status = dravo_rd32(hw, DRAVO_HICR);
    if (pending || (status & DRAVO_HICR_SV) == 0) {
        dravo_debug(__func__, "Command has failed with no status valid.\n\n");
        return DRAVO_ERR_HOST_INTERFACE_COMMAND;
    }
    return 0;
}

int32_t dravo_host_interface_command(dravo_hw* hw, uint32_t* buffer, uint32_t length, uint32_t timeout,
                                     bool return_data) {
    DRAVO_DEBUGFUNC();
    if (length == 0 || length > DRAVO_HI_MAX_BLOCK_BYTE_LENGTH) {
        dravo_debug(__func__, "Buffer length failure buffersize=%d.\n", static_cast<int>(length));
        return DRAVO_ERR_HOST_INTERFACE_COMMAND;
    }
    // On failure nothing is held, so returning directly is right; after this point every path must
    // reach the release at the end.
    int32_t status = dravo_acquire_swfw_semaphore(hw, DRAVO_SWFW_HOST_INTERFACE);
    if (status != 0) return status;

    status = dravo_hic_unlocked(hw, buffer, length, timeout);
    if (status == 0 && return_data) {
        // The reply's header overwrites the command, so a caller that wants to send the block
        // again has to rebuild it.
        buffer[0] = dravo_rd32(hw, DRAVO_HI_BUFFER);
        uint32_t read = 1;  // words of the reply already in the caller's buffer
        uint32_t data_length = HiByteOf(buffer[0], 1);
        uint32_t needed = DRAVO_HI_HEADER_BYTES;
        const uint8_t command = HiByteOf(buffer[0], 0);
        if (command == DRAVO_HI_CMD_SHADOW_RAM_DUMP || command == DRAVO_HI_CMD_SHADOW_RAM_READ) {
            for (; read < DRAVO_HI_LONG_HEADER_BYTES / 4; ++read)
                buffer[read] = dravo_rd32(hw, DRAVO_HI_BUFFER + 4 * read);
            // These replies have an 11-bit length, with its top three bits in bits 5 to 7 of byte
            // 2: byte 1 = 0x10 and byte 2 = 0x20 give 0x110, or 272 bytes.
            data_length |= ((HiByteOf(buffer[0], 2) >> 5) & 0x7u) << 8;
            needed = DRAVO_HI_LONG_HEADER_BYTES;
        }
        if (data_length != 0) {
            // The length sent is also taken as the buffer's capacity, so a caller expecting a long
            // reply must pass a length that covers header and data.
            if (length < needed + data_length) {
                dravo_debug(__func__, "Buffer not large enough for reply message.\n");
                status = DRAVO_ERR_HOST_INTERFACE_COMMAND;
            } else {
                // The reply ends with the word that holds its last byte after the header (12 bytes
                // for the shadow-RAM replies, else 4); length is a multiple of 4 and covers it.
                const uint32_t last = (needed + data_length + 3) / 4 - 1;
                // With a 4-byte header and 5 data bytes, last is (4 + 5 + 3) / 4 - 1 = 2, so words
                // 1 and 2 are read after the header.
                for (uint32_t i = read; i <= last; ++i)
                    buffer[i] = dravo_rd32(hw, DRAVO_HI_BUFFER + 4 * i);
            }
        }
    }
    dravo_release_swfw_semaphore(hw, DRAVO_SWFW_HOST_INTERFACE);
    return status;
}

int32_t dravo_get_hi_status(dravo_hw* hw, uint8_t* status) {
    DRAVO_DEBUGFUNC();
    // Reads the device's buffer directly, so it must be called before another command replaces the
    // reply. The byte is handed out on failure too, and the pointer may be null.
    const uint8_t value = HiByteOf(dravo_rd32(hw, DRAVO_HI_BUFFER), 2);
    if (status != nullptr) *status = value;
    if (value == DRAVO_HI_STATUS_SUCCESS) return 0;
    dravo_debug(__func__, "Host interface error=%x.\n", value);
    return DRAVO_ERR_HOST_INTERFACE_COMMAND;
}

int32_t dravo_set_fw_drv_ver_generic(dravo_hw* hw, uint8_t major, uint8_t minor, uint8_t build, uint8_t sub,
                                     uint16_t length, const char* text) {
    DRAVO_DEBUGFUNC();
    (void)length;
    (void)text;
    uint8_t block[DRAVO_HI_DRIVER_INFO_BYTES] = {DRAVO_HI_CMD_DRIVER_INFO,
                                                 5,
                                                 0,
                                                 0,
                                                 static_cast<uint8_t>(hw->bus.func),
                                                 sub,
                                                 build,
                                                 minor,
                                                 major,
                                                 0,
                                                 0,
                                                 0};
    // Computed while byte 3 is still zero, so that all 12 bytes, checksum included, add up to zero
    // modulo 256.
    block[3] = dravo_calculate_checksum(block, sizeof block);

    uint32_t words[DRAVO_HI_DRIVER_INFO_BYTES / 4];
    int32_t status = 0;
    for (uint32_t i = 0; i < DRAVO_HI_DRIVER_INFO_TRIES; ++i) {
        // Refilled on each try because a reply overwrites words. On a little-endian host block[0]
        // becomes the low byte, where the command code is looked for.
        std::memcpy(words, block, sizeof words);
        status = dravo_host_interface_command(hw, words, sizeof words, DRAVO_HI_COMMAND_TIMEOUT, true);
        if (status == 0) break;
    }
    if (status != 0) return status;
    // Only a failed exchange is retried; a reply that arrives with another status byte is reported
    // as an error at once.
    return HiByteOf(words[0], 2) == DRAVO_HI_STATUS_SUCCESS ? 0 : DRAVO_ERR_HOST_INTERFACE_COMMAND;
}

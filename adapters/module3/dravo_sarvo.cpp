// The Sarvo generation's operation set and its EEPROM through the host interface. Command blocks
// are built byte by byte (a block's byte n is bits 8*(n%4) of its word n/4); addresses and lengths
// in the shadow-RAM commands are big-endian, the data words little-endian.
#include "dravo_sarvo.h"

#include <algorithm>

#include "../../src/kopdeviceids.h"
#include "dravo_api.h"
#include "dravo_common.h"
#include "dravo_common_eeprom.h"
#include "dravo_common_protect.h"
#include "dravo_common_swfw.h"
#include "dravo_common_units.h"
#include "dravo_osdep.h"
#include "dravo_sarvo_mac.h"
#include "dravo_sarvoem.h"
#include "dravo_tovik.h"

namespace {

// A shadow-RAM command block of 16 bytes.
struct SarvoCommand {
    // Starts at zero because Set only ORs bits in; the bytes a command does not name go out as 0.
    uint32_t words[DRAVO_HI_SHADOW_RAM_CMD_BYTES / 4] = {};

    // The byte is ORed in, so a byte may be set just once per block. Set(13, 0xAB) lands in bits
    // 8-15 of words[3].
    void Set(uint32_t at, uint8_t value) { words[at / 4] |= uint32_t{value} << (8 * (at % 4)); }
    // Byte 2 is left at 0 here; in a reply that byte carries the firmware's status, which the word
    // write checks.
    void Header(uint8_t command, uint8_t data_length) {
        Set(0, command);
        Set(1, data_length);
        Set(3, DRAVO_HI_CMD_NO_CHECKSUM);
    }
    // Most significant byte first: 0x00012345 at byte 4 gives the bytes 00 01 23 45, so words[1]
    // becomes 0x45230100.
    void Big32(uint32_t at, uint32_t value) {
        for (uint32_t i = 0; i < 4; ++i) Set(at + i, static_cast<uint8_t>(value >> (24 - 8 * i)));
    }
    void Big16(uint32_t at, uint16_t value) {
        Set(at, static_cast<uint8_t>(value >> 8));
        Set(at + 1, static_cast<uint8_t>(value));
    }
    // Meant for use after the command was sent, when the same words hold the firmware's reply.
    uint8_t Byte(uint32_t at) const { return static_cast<uint8_t>(words[at / 4] >> (8 * (at % 4))); }
};

constexpr uint8_t kSarvoReadDataLength = 6;    // address, length, one byte of padding
// Counts bytes 4 to 13 of the block: four of address, two of length, two left at zero, two of
// data.
constexpr uint8_t kSarvoWriteDataLength = 0x0A;

// Sends one read of `words` words at `offset`; the words then wait in the host-interface buffer.
int32_t SarvoSendRead(dravo_hw* hw, uint32_t offset, uint32_t words) {
    // The caller must hold the semaphore bits for the host interface during this call and until
    // SarvoCopyReply is done, since the send takes no lock and the reply stays in the shared
    // buffer.
    SarvoCommand command;
    command.Header(DRAVO_HI_CMD_SHADOW_RAM_READ, kSarvoReadDataLength);
    // The firmware addresses bytes, the driver words: word 0x3F becomes byte 0x7E. The product is
    // formed in 32 bits, so word 0x8000 gives 0x10000 and does not wrap.
    command.Big32(4, offset * 2);
    command.Big16(8, static_cast<uint16_t>(words * 2));
    return dravo_hic_unlocked(hw, command.words, DRAVO_HI_SHADOW_RAM_CMD_BYTES, DRAVO_HI_COMMAND_TIMEOUT);
}

// Copies `words` words of a read's reply (two per register, the low half first).
void SarvoCopyReply(dravo_hw* hw, uint32_t words, uint16_t* data) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < words; ++i) {
        // A register is read at even indexes only and serves two words: words 0 and 1 come from
        // the first, 2 and 3 from the next. With an odd count the high half of the last register
        // is dropped.
        if (i % 2 == 0) value = dravo_rd32(hw, DRAVO_HI_SHADOW_RAM_READ_DATA + 4 * (i / 2));
        data[i] = static_cast<uint16_t>(i % 2 == 0 ? value : value >> 16);
    }
}

// The fixed size of the section a pointer word names (0: the section starts with its length word).
uint16_t SarvoSectionSize(uint16_t pointer_word) {
    // The sizes are in words. They must match the layout the firmware and image builders use, or
    // the checksum no longer agrees with the stored one.
    if (pointer_word == 0x6) return 0x24;
    if (pointer_word == 0x7 || pointer_word == 0x8) return 8;
    return 0;
}

// Words 0x4 and 0x5 are not followed as pointers, though their own values still count in the sum
// of the first 0x42 words.
constexpr uint16_t kSarvoPointerWords[] = {0x2, 0x3, 0x6, 0x7, 0x8, 0x9, 0xA, 0xB, 0xC, 0xD, 0xE};

}  // namespace

int32_t dravo_init_ops_Sarvo(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // Runs first so that the assignments below replace Tovik's entries. A failure does not stop
    // the setup: the slots are still filled and the status is handed back at the end.
    const int32_t status = dravo_init_ops_Tovik(hw);

    if (hw->mac.type == dravo_mac_Sarvo && dravo_device_has_role(hw, KOP_DRAVO_ROLE_FPGA))
        hw->mac.fpga_device = true;

    dravo_mac_ops& mac = hw->mac.ops;
    dravo_init_mac_features_Sarvo(hw);
    mac.get_rtrup2tc = dravo_dcb_get_rtrup2tc_generic;

    dravo_eeprom_ops& eeprom = hw->eeprom.ops;
    eeprom.init_params = dravo_init_eeprom_params_Sarvo;
    eeprom.read = dravo_read_ee_hostif_Sarvo;
    eeprom.read_buffer = dravo_read_ee_hostif_buffer_Sarvo;
    eeprom.write = dravo_write_ee_hostif_Sarvo;
    eeprom.write_buffer = dravo_write_ee_hostif_buffer_Sarvo;
    eeprom.calc_checksum = dravo_calc_eeprom_checksum_Sarvo;
    eeprom.update_checksum = dravo_update_eeprom_checksum_Sarvo;
    eeprom.validate_checksum = dravo_validate_eeprom_checksum_Sarvo;
    eeprom.get_protected_blocks = dravo_get_protected_blocks_Sarvo;

    // The embedded variants' copper devices: the 10GBASE-T designs drive their LEDs through the
    // external PHY as well; the one-gigabit copper design has none.
    switch (hw->device_id) {
    case KOP_DRAVO_DEVICE_X_10G_T:
    case KOP_DRAVO_DEVICE_A_10G_T:
        mac.led_on = dravo_led_on_t_Sarvoem;
        mac.led_off = dravo_led_off_t_Sarvoem;
        break;
    case KOP_DRAVO_DEVICE_X_1G_T:
        mac.led_on = nullptr;
        mac.led_off = nullptr;
        break;
    // Other devices keep the LED functions the slots already hold.
    default:
        break;
    }
    return status;
}

int32_t dravo_init_eeprom_params_Sarvo(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // The type doubles as the "already initialised" mark, so repeated calls read no register and
    // keep the values of the first one.
    if (hw->eeprom.type != DRAVO_EEPROM_UNINITIALIZED) return DRAVO_SUCCESS;
    const uint32_t eec = dravo_rd32(hw, DRAVO_SARVO_EEC);
    hw->eeprom.type = DRAVO_EEPROM_FLASH;
    hw->eeprom.semaphore_delay = 10;
    // The size field of the register is a power of two: a field of 3 gives eight times the base.
    // The result is in words and later serves as the upper bound for section pointers and lengths.
    hw->eeprom.word_size =
        static_cast<uint16_t>(DRAVO_EEPROM_WORD_SIZE_BASE << ((eec >> DRAVO_EEC_SIZE_SHIFT) & DRAVO_EEC_SIZE_MASK));
    dravo_debug(__func__, "Eeprom params: type = %d, size = %d\n", static_cast<int>(hw->eeprom.type),
                static_cast<int>(hw->eeprom.word_size));
    return DRAVO_SUCCESS;
}

int32_t dravo_read_ee_hostif_Sarvo(dravo_hw* hw, uint16_t offset, uint16_t* data) {
    DRAVO_DEBUGFUNC();
    // The mask covers the host interface as well as the EEPROM, because the reply is fetched in a
    // second step. Giving up the lock between the send and the copy would let another command
    // overwrite the reply.
    int32_t status = dravo_acquire_swfw_semaphore(hw, DRAVO_SARVO_READ_SWFW_MASK);
    if (status != DRAVO_SUCCESS) return status;
    status = SarvoSendRead(hw, offset, 1);
    // On a failed send *data is left untouched, so callers must look at the status before using
    // it.
    if (status == DRAVO_SUCCESS) SarvoCopyReply(hw, 1, data);
    dravo_release_swfw_semaphore(hw, DRAVO_SARVO_READ_SWFW_MASK);
    return status;
}

int32_t dravo_read_ee_hostif_buffer_Sarvo(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    DRAVO_DEBUGFUNC();
    int32_t status = dravo_acquire_swfw_semaphore(hw, DRAVO_SARVO_READ_SWFW_MASK);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "EEPROM read buffer - semaphore failed\n");
        return status;
    }
    uint32_t done = 0;
    // Splits the read by the 512-word limit of one command: 1,200 words go as 512, 512 and 176.
    // The semaphore is held across all chunks, and a request for 0 words sends nothing and
    // succeeds.
    while (done < words) {
        const uint32_t chunk = std::min<uint32_t>(words - done, DRAVO_HI_SHADOW_RAM_READ_MAX_WORDS);
        status = SarvoSendRead(hw, offset + done, chunk);
        if (status != DRAVO_SUCCESS) {
            dravo_debug(__func__, "Host interface command failed\n");
            // Leaves by break so that the release below still runs. Chunks copied before the
            // failure remain in the caller's buffer.
            break;
        }
        // Must come before the next send, whose reply goes to the same buffer.
        SarvoCopyReply(hw, chunk, data + done);
        done += chunk;
    }
    dravo_release_swfw_semaphore(hw, DRAVO_SARVO_READ_SWFW_MASK);
    return status;
}

// Changes one word of the shadow RAM only; it reaches the flash with dravo_update_flash_Sarvo. The
// caller must hold the EEPROM semaphore, while the host interface is taken by the command send, so
// it must not be held here already.
int32_t dravo_write_ee_hostif_data_Sarvo(dravo_hw* hw, uint16_t offset, uint16_t data) {
    DRAVO_DEBUGFUNC();
    SarvoCommand command;
    command.Header(DRAVO_HI_CMD_SHADOW_RAM_WRITE, kSarvoWriteDataLength);
    command.Big32(4, uint32_t{offset} * 2);
    // The length is in bytes: one word.
    command.Big16(8, 2);
    // Unlike the address and length, the data word goes low byte first.
    command.Set(12, static_cast<uint8_t>(data));
    command.Set(13, static_cast<uint8_t>(data >> 8));
    const int32_t status = dravo_host_interface_command(hw, command.words, DRAVO_HI_SHADOW_RAM_CMD_BYTES,
                                                        DRAVO_HI_COMMAND_TIMEOUT, true);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "for offset %04x failed with status %d\n", static_cast<unsigned>(offset),
                    static_cast<int>(status));
        return status;
    }
    // The command has two levels of failure: the status above tells whether the exchange worked,
    // this byte whether the firmware accepted the write.
    const uint8_t reply = command.Byte(2);
    if (reply != DRAVO_HI_STATUS_SUCCESS) {
        dravo_debug(__func__, "for offset %04x host interface return status %02x\n", static_cast<unsigned>(offset),
                    static_cast<unsigned>(reply));
        return DRAVO_ERR_HOST_INTERFACE_COMMAND;
    }
    return DRAVO_SUCCESS;
}

int32_t dravo_write_ee_hostif_Sarvo(dravo_hw* hw, uint16_t offset, uint16_t data) {
    DRAVO_DEBUGFUNC();
    // Any failure to get the semaphore is reported as DRAVO_ERR_SWFW_SYNC, while the buffer
    // version passes on the status it received.
    if (dravo_acquire_swfw_semaphore(hw, DRAVO_SARVO_WRITE_SWFW_MASK) != DRAVO_SUCCESS) {
        dravo_debug(__func__, "write ee hostif failed to get semaphore");
        return DRAVO_ERR_SWFW_SYNC;
    }
    const int32_t status = dravo_write_ee_hostif_data_Sarvo(hw, offset, data);
    dravo_release_swfw_semaphore(hw, DRAVO_SARVO_WRITE_SWFW_MASK);
    return status;
}

int32_t dravo_write_ee_hostif_buffer_Sarvo(dravo_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    DRAVO_DEBUGFUNC();
    int32_t status = dravo_acquire_swfw_semaphore(hw, DRAVO_SARVO_WRITE_SWFW_MASK);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "EEPROM write buffer - semaphore failed\n");
        return status;
    }
    // One command per word, all under one hold of the semaphore. The first failure ends the loop,
    // and the words written before it stay changed in the shadow RAM.
    for (uint32_t i = 0; i < words; ++i) {
        status = dravo_write_ee_hostif_data_Sarvo(hw, static_cast<uint16_t>(offset + i), data[i]);
        if (status != DRAVO_SUCCESS) {
            dravo_debug(__func__, "Eeprom buffered write failed\n");
            break;
        }
    }
    dravo_release_swfw_semaphore(hw, DRAVO_SARVO_WRITE_SWFW_MASK);
    return status;
}

// Adds into *checksum in place, modulo 0x10000. With a buffer the words come from the image, where
// ptr is an index; without one they are read from the EEPROM in chunks of 256. After an error
// *checksum may hold a partial sum and must be dropped.
int32_t dravo_checksum_ptr_sarvo(dravo_hw* hw, uint16_t ptr, uint16_t size, uint16_t* checksum,
                                 const uint16_t* buffer, uint32_t buffer_size) {
    uint16_t local[DRAVO_SARVO_SECTION_CHUNK_WORDS];
    const uint16_t* words = nullptr;
    uint32_t start = 0;      // index of the pointer's word in `words`
    if (buffer != nullptr) {
        if (ptr >= buffer_size) return DRAVO_ERR_PARAM;
        words = buffer;
        start = ptr;
    } else {
        // Reads a whole chunk whatever the section's size, because the length word is not known
        // yet.
        const int32_t status =
            dravo_read_ee_hostif_buffer_Sarvo(hw, ptr, DRAVO_SARVO_SECTION_CHUNK_WORDS, local);
        if (status != DRAVO_SUCCESS) {
            dravo_debug(__func__, "Failed to read EEPROM image\n");
            return status;
        }
        words = local;
    }

    uint32_t length = size;
    uint32_t skip = 0;  // the length word is not summed
    if (length == 0) {
        length = words[start];
        // A length of 0, of 0xFFFF (as erased flash reads) or one that runs past the EEPROM means
        // there is no usable section: it adds nothing and is no error.
        if (length == 0 || length == 0xFFFF || uint32_t{ptr} + length >= hw->eeprom.word_size) return DRAVO_SUCCESS;
        skip = 1;
    }
    // The length word comes on top of the length it names: a section at 0x100 with length 0x20
    // needs an image of at least 0x121 words.
    if (buffer != nullptr && uint32_t{ptr} + length + skip > buffer_size) return DRAVO_ERR_PARAM;

    uint32_t at = skip;  // words of the section passed, from the pointer
    // `i` counts summed words and `at` the distance from the pointer, so they differ by the
    // skipped length word. For length 300, `at` runs from 1 to 300.
    for (uint32_t i = 0; i < length; ++i, ++at) {
        // Refills the local chunk on each multiple of 256, here at ptr + 256 for a section of 300
        // words. The test for 0 avoids reading the first chunk twice when a fixed-size section
        // starts at 0.
        if (buffer == nullptr && at % DRAVO_SARVO_SECTION_CHUNK_WORDS == 0 && at != 0) {
            const int32_t status = dravo_read_ee_hostif_buffer_Sarvo(
                hw, static_cast<uint16_t>(ptr + at), DRAVO_SARVO_SECTION_CHUNK_WORDS, local);
            if (status != DRAVO_SUCCESS) {
                dravo_debug(__func__, "Failed to read EEPROM image\n");
                return status;
            }
        }
        // An image is indexed from its start, the local chunk only within its 256 words.
        const uint32_t index = buffer != nullptr ? start + at : at % DRAVO_SARVO_SECTION_CHUNK_WORDS;
        *checksum = static_cast<uint16_t>(*checksum + words[index]);
    }
    return DRAVO_SUCCESS;
}

// A result from 0 to 0xFFFF is the checksum and a negative one an error, so callers must test the
// sign before they narrow it to 16 bits.
int32_t dravo_calc_checksum_Sarvo(dravo_hw* hw, const uint16_t* buffer, uint32_t buffer_size) {
    DRAVO_DEBUGFUNC();
    // The EEPROM's word size must be known before the pointer checks below, which compare against
    // it.
    static_cast<void>(dravo_init_eeprom_params(hw));

    uint16_t local[DRAVO_SARVO_CHECKSUM_WORDS];
    const uint16_t* words = buffer;
    if (buffer == nullptr) {
        const int32_t status = dravo_read_ee_hostif_buffer_Sarvo(hw, 0, DRAVO_SARVO_CHECKSUM_WORDS, local);
        if (status != DRAVO_SUCCESS) {
            dravo_debug(__func__, "Failed to read EEPROM image\n");
            return status;
        }
        words = local;
    } else if (buffer_size < DRAVO_SARVO_CHECKSUM_WORDS) {
        return DRAVO_ERR_PARAM;
    }

    uint16_t checksum = 0;
    for (uint16_t i = 0; i < DRAVO_SARVO_CHECKSUM_WORDS; ++i) {
        // The stored checksum is left out, otherwise the result would depend on the value it is
        // compared with.
        if (i != DRAVO_SARVO_CHECKSUM_WORD) checksum = static_cast<uint16_t>(checksum + words[i]);
    }
    for (const uint16_t pointer_word : kSarvoPointerWords) {
        const uint16_t ptr = words[pointer_word];
        // A pointer of 0 or 0xFFFF is unset and one beyond the EEPROM cannot be followed; each is
        // skipped without an error.
        if (ptr == 0 || ptr == 0xFFFF || ptr >= hw->eeprom.word_size) continue;
        const int32_t status =
            dravo_checksum_ptr_sarvo(hw, ptr, SarvoSectionSize(pointer_word), &checksum, buffer, buffer_size);
        if (status != DRAVO_SUCCESS) return status;
    }
    // Chosen so that the sum plus the checksum word gives 0xBABA modulo 0x10000: a sum of 0x1234
    // yields 0xA886, and 0xC000 wraps to 0xFABA.
    return static_cast<uint16_t>(DRAVO_SARVO_CHECKSUM_BASE - checksum);
}

int32_t dravo_calc_eeprom_checksum_Sarvo(dravo_hw* hw) { return dravo_calc_checksum_Sarvo(hw, nullptr, 0); }

int32_t dravo_validate_eeprom_checksum_Sarvo(dravo_hw* hw, uint16_t* checksum_val) {
    DRAVO_DEBUGFUNC();
    uint16_t word = 0;
    // The value is not used: one short read shows whether the EEPROM answers before the long
    // calculation starts.
    int32_t status = dravo_read_eeprom(hw, 0, &word);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "EEPROM read failed\n");
        return status;
    }
    status = hw->eeprom.ops.calc_checksum != nullptr ? hw->eeprom.ops.calc_checksum(hw) : DRAVO_NOT_IMPLEMENTED;
    if (status < 0) return status;
    const uint16_t checksum = static_cast<uint16_t>(status);

    uint16_t stored = 0;
    status = dravo_read_ee_hostif_Sarvo(hw, DRAVO_SARVO_CHECKSUM_WORD, &stored);
    if (status != DRAVO_SUCCESS) return status;
    if (stored != checksum) {
        dravo_debug(__func__, "Invalid EEPROM checksum\n");
        status = DRAVO_ERR_EEPROM_CHECKSUM;
    }
    // Set on a mismatch too, and with the calculated value rather than the stored one. The earlier
    // error returns leave it untouched.
    if (checksum_val != nullptr) *checksum_val = checksum;
    return status;
}

int32_t dravo_update_eeprom_checksum_Sarvo(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    uint16_t word = 0;
    int32_t status = dravo_read_ee_hostif_Sarvo(hw, 0, &word);
    if (status != DRAVO_SUCCESS) {
        dravo_debug(__func__, "EEPROM read failed\n");
        return status;
    }
    status = dravo_calc_checksum_Sarvo(hw, nullptr, 0);
    if (status < 0) return status;
    // Writing this word does not change the sum, which leaves it out, so the value stays valid
    // afterwards.
    status = dravo_write_ee_hostif_Sarvo(hw, DRAVO_SARVO_CHECKSUM_WORD, static_cast<uint16_t>(status));
    if (status != DRAVO_SUCCESS) return status;
    // The commit comes last, after the checksum is in the shadow RAM, so that the flash receives
    // the changed words and their checksum together.
    return dravo_update_flash_Sarvo(hw);
}

int32_t dravo_update_flash_Sarvo(dravo_hw* hw) {
    DRAVO_DEBUGFUNC();
    // One dword, 0xFF000036: the command in byte 0, a data length of 0 in byte 1 and the
    // no-checksum mark in byte 3.
    uint32_t command[DRAVO_HI_SHADOW_RAM_COMMIT_BYTES / 4] = {
        uint32_t{DRAVO_HI_CMD_SHADOW_RAM_COMMIT} | uint32_t{DRAVO_HI_CMD_NO_CHECKSUM} << 24};
    // No status byte is examined here, unlike after a word write: the result is just that of the
    // command call.
    return dravo_host_interface_command(hw, command, DRAVO_HI_SHADOW_RAM_COMMIT_BYTES, DRAVO_HI_COMMAND_TIMEOUT,
                                        false);
}

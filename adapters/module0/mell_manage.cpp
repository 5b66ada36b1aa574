// The gigabit shared code's manageability and firmware host interface.
#include "mell_manage.h"

#include <cstring>

#include "mell_api.h"
#include "mell_mac.h"
#include "mell_osdep.h"

namespace {

// With the 1 ms delay of ManagePoll this caps one wait at about half a second of delays. A
// firmware load can go through three such waits.
constexpr int kManageCommandPolls = 500;  // 1 ms apart: a command, a firmware reset, a firmware start
constexpr int kManageEnablePolls = 10;    // 1 ms apart: a previous command still pending
constexpr int kManageFlexBusyReads = 10;  // 5 ms apart
constexpr uint32_t kManageFlexBusyDelayMs = 5;
// Of the masked bits, 15 and 3 must read set and 2 and 1 clear: 0x8008 ends the wait after a
// firmware reset, 0x800A does not.
constexpr uint32_t kManageFwsmResetMask = 0x800E;
constexpr uint32_t kManageFwsmResetDone = 0x8008;
constexpr uint32_t kManageImageDwordsPerWindow = 256;
// The type itself is still refused, since the test in mell_load_firmware is <=: 35 fails and 36
// passes.
constexpr uint32_t kManageFirstFirmwareLoader = 35;  // MAC types above load firmware

// Builds a register value from bytes with the first byte lowest, whatever the host's byte order.
// Fewer than four bytes leave the upper ones zero: 11 22 33 (hex) with count 3 gives 0x00332211. A
// count above 4 would shift past the 32 bits.
uint32_t ManageDwordOf(const uint8_t* bytes, uint32_t count) {
    uint32_t value = 0;
    for (uint32_t b = 0; b < count; ++b) value |= uint32_t{bytes[b]} << (8 * b);
    return value;
}

// Waits until the flexible window is not busy: false when it stays busy.
bool ManageFlexWaitIdle(mell_hw* hw) {
    // Each busy read is followed by a delay, so giving up takes about 50 ms; an idle window
    // returns at once with no delay.
    for (int read = 0; read < kManageFlexBusyReads; ++read) {
        if ((mell_read_reg(hw, MELL_MANC) & MELL_MANC_FLEX_BUSY) == 0) return true;
        mell_msec_delay(kManageFlexBusyDelayMs);
    }
    return false;
}

// The checks the two window functions share after their firmware checks: bounds and the window.
mell_result ManageFlexCheck(mell_hw* hw, uint32_t offset, uint32_t length) {
    // The sum is taken in 64 bits because it could wrap in 32: offset 0xFFFFFFFF with length 2
    // would come out as 1 and pass the bound. The check comes first, so bad arguments never touch
    // the hardware.
    if (length == 0 || uint64_t{offset} + length > MELL_FLEX_WINDOW_BYTES) return MELL_ERR_PARAM;
    if ((mell_read_reg(hw, MELL_MANC) & MELL_MANC_EN_FLEX) == 0) return MELL_ERR_HOST_INTERFACE_COMMAND;
    return MELL_SUCCESS;
}

// Polls a register up to 500 times, 1 ms apart, until its masked bits read `want`.
bool ManagePoll(mell_hw* hw, uint32_t offset, uint32_t mask, uint32_t want) {
    // The register is read before the first delay, so a condition already met costs no wait. All
    // masked bits must match `want`, which lets a caller wait for bits to clear (want 0) as well
    // as to set.
    for (int poll = 0; poll < kManageCommandPolls; ++poll) {
        if ((mell_read_reg(hw, offset) & mask) == want) return true;
        mell_msec_delay(1);
    }
    return false;
}

}  // namespace

// Returns the byte that brings the sum of the buffer to zero modulo 256: bytes 01 02 sum to 03 and
// give 0xFD. A checksum field inside the buffer is summed like any other byte, so callers decide
// what it holds beforehand. A null or empty buffer gives 0.
uint8_t mell_calculate_checksum(const uint8_t* buffer, uint32_t length) {
    MELL_DEBUGFUNC();
    if (buffer == nullptr || length == 0) return 0;
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + buffer[i]);
    return static_cast<uint8_t>(0 - sum);
}

// True only when the whole mode field equals 3; mell_enable_mng_pass_thru looks for 2 in the same
// field, so the two never hold for the same register value.
bool mell_check_mng_mode_generic(mell_hw* hw) {
    const uint32_t fwsm = mell_read_reg(hw, MELL_FWSM);
    MELL_DEBUGFUNC();
    return (fwsm & MELL_FWSM_MODE_MASK) == (3u << MELL_FWSM_MODE_SHIFT);
}

// Success means the interface is enabled and the command bit is clear, so the shared memory may be
// filled with a new command. It sets no register itself, and a disabled interface fails at once
// without polling.
mell_result mell_mng_enable_host_if_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (!hw->mac.arc_subsystem_valid) {
        mell_debug(__func__, "ARC subsystem not valid.\n");
        return MELL_ERR_HOST_INTERFACE_COMMAND;
    }
    if ((mell_read_reg(hw, MELL_HICR) & MELL_HICR_EN) == 0) {
        mell_debug(__func__, "MELL_HOST_EN bit disabled.\n");
        return MELL_ERR_HOST_INTERFACE_COMMAND;
    }
    for (int poll = 0; poll < kManageEnablePolls; ++poll) {
        if ((mell_read_reg(hw, MELL_HICR) & MELL_HICR_C) == 0) return MELL_SUCCESS;
        mell_msec_delay(1);
    }
    mell_debug(__func__, "Previous command timeout failed .\n");
    return MELL_ERR_HOST_INTERFACE_COMMAND;
}

// The return value and hw->mac.tx_packet_filtering always agree. Filtering ends up off when the
// mode or the host interface rules it out, or when a valid cookie lacks the parse bit; a cookie
// that fails its checks keeps it on.
bool mell_enable_tx_pkt_filtering_generic(mell_hw* hw) {
    MELL_DEBUGFUNC();
    hw->mac.tx_packet_filtering = 1;
    if (!mell_check_mng_mode(hw) || mell_mng_enable_host_if_generic(hw) != MELL_SUCCESS) {
        hw->mac.tx_packet_filtering = 0;
        return false;
    }
    uint8_t bytes[sizeof(mell_mng_cookie)];
    for (uint32_t i = 0; i < sizeof(bytes) / 4; ++i) {
        const uint32_t value = mell_read_reg(hw, MELL_HOST_IF_COOKIE + 4 * i);
        // Splitting each dword low byte first restores the byte order of the device memory on any
        // host before the bytes are copied over the structure.
        for (uint32_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>(value >> (8 * b));
    }
    std::memcpy(&hw->mng_cookie, bytes, sizeof(bytes));
    // The stored checksum is set aside and its field zeroed, because it was not part of the sum it
    // completes. The field stays zero in hw->mng_cookie afterwards.
    const uint8_t kept = hw->mng_cookie.checksum;
    hw->mng_cookie.checksum = 0;
    const uint8_t computed =
        mell_calculate_checksum(reinterpret_cast<const uint8_t*>(&hw->mng_cookie), sizeof(hw->mng_cookie));
    // A cookie the firmware has not written (or not finished) leaves the filtering on.
    if (computed != kept || hw->mng_cookie.signature != MELL_MNG_COOKIE_SIGNATURE) return true;
    if ((hw->mng_cookie.status & MELL_MNG_COOKIE_PARSE_TX) != 0) return true;
    hw->mac.tx_packet_filtering = 0;
    return false;
}

// Copies bytes to any byte offset of the host interface memory and adds them to *sum, which the
// caller must have initialised. With offset 6 and length 5, two bytes go into the top half of the
// dword at 4 and three into the dword at 8, whose last byte becomes zero.
mell_result mell_mng_host_if_write_generic(mell_hw* hw, const uint8_t* buffer, uint16_t length, uint16_t offset,
                                           uint8_t* sum) {
    MELL_DEBUGFUNC();
    if (length == 0 || uint32_t{length} + offset > MELL_HOST_IF_DATA_MAX_BYTES) return MELL_ERR_PARAM;
    uint32_t at = MELL_HOST_IF + (offset & ~3u);
    uint32_t done = 0;
    // A leading part dword keeps its bytes below the offset.
    if (const uint32_t first = offset & 3u; first != 0) {
        // Registers are written as whole dwords, so the bytes in front of the offset have to be
        // read back first. Bytes behind a very short write survive here too, because only the
        // copied positions are masked out.
        uint32_t value = mell_read_reg(hw, at);
        for (uint32_t b = first; b < 4 && done < length; ++b, ++done) {
            value = (value & ~(0xFFu << (8 * b))) | uint32_t{buffer[done]} << (8 * b);
        }
        mell_write_reg(hw, at, value);
        at += 4;
    }
    while (done < length) {
        const uint32_t count = length - done < 4 ? length - done : 4;
        mell_write_reg(hw, at, ManageDwordOf(buffer + done, count));
        done += count;
        at += 4;
    }
    for (uint32_t i = 0; i < length; ++i) *sum = static_cast<uint8_t>(*sum + buffer[i]);
    return MELL_SUCCESS;
}

// The checksum covers whatever header->checksum holds on entry, so a payload sum left there is
// included. The caller's header is changed to the final value. The command bit is not set here.
mell_result mell_mng_write_cmd_header_generic(mell_hw* hw, mell_mng_command_header* header) {
    MELL_DEBUGFUNC();
    uint8_t bytes[sizeof(*header)];
    std::memcpy(bytes, header, sizeof(bytes));
    header->checksum = mell_calculate_checksum(bytes, sizeof(bytes));
    std::memcpy(bytes, header, sizeof(bytes));
    for (uint32_t i = 0; i < sizeof(bytes) / 4; ++i) {
        mell_write_reg(hw, MELL_HOST_IF + 4 * i, ManageDwordOf(bytes + 4 * i, 4));
        mell_write_flush(hw);
    }
    return MELL_SUCCESS;
}

// The payload goes in behind the header first, which collects its byte sum in header.checksum; the
// header then turns that into a checksum over both. If the payload sums to 0x30 and the other
// header bytes to 0x12, the checksum is 0xBE and the total is 0x100, zero in a byte.
mell_result mell_mng_write_dhcp_info_generic(mell_hw* hw, const uint8_t* buffer, uint16_t length) {
    MELL_DEBUGFUNC();
    mell_mng_command_header header{};
    header.command = MELL_MNG_DHCP_TX_PAYLOAD_CMD;
    header.command_length = length;
    mell_result result = mell_mng_enable_host_if_generic(hw);
    if (result != MELL_SUCCESS) return result;
    result = mell_mng_host_if_write_generic(hw, buffer, length, sizeof(header), &header.checksum);
    if (result != MELL_SUCCESS) return result;
    mell_mng_write_cmd_header_generic(hw, &header);
    // The command bit is set last, once header and payload are in place. The function does not
    // wait for the firmware to take the command; the next mell_mng_enable_host_if_generic does.
    mell_write_reg(hw, MELL_HICR, mell_read_reg(hw, MELL_HICR) | MELL_HICR_C);
    return MELL_SUCCESS;
}

// The receive enable bit is required in every case. After it, one of three sources decides: the
// firmware mode register where there is one, an NVM word for two MAC types, and otherwise the
// management control register alone.
bool mell_enable_mng_pass_thru(mell_hw* hw) {
    MELL_DEBUGFUNC();
    if (!hw->mac.mng_firmware_present) return false;
    const uint32_t manc = mell_read_reg(hw, MELL_MANC);
    if ((manc & MELL_MANC_RCV_TCO_EN) == 0) return false;
    if (hw->mac.has_fwsm) {
        const uint32_t fwsm = mell_read_reg(hw, MELL_FWSM);
        const uint32_t factps = mell_read_reg(hw, MELL_FACTPS);
        return (fwsm & MELL_FWSM_MODE_MASK) == (2u << MELL_FWSM_MODE_SHIFT) && (factps & MELL_FACTPS_MNGCG) == 0;
    }
    if (hw->mac.type == mell_kesso || hw->mac.type == mell_corla) {
        const uint32_t factps = mell_read_reg(hw, MELL_FACTPS);
        uint16_t word = 0;
        const mell_result result = mell_read_nvm(hw, 0x000F, 1, &word);
        // Bit 14 must be set and bit 13 clear: 0x4000 qualifies, 0x6000 does not. A failed NVM
        // read counts as no pass-through.
        return result == MELL_SUCCESS && (factps & MELL_FACTPS_MNGCG) == 0 && (word & 0x6000) == 0x4000;
    }
    return (manc & (MELL_MANC_EN_FLEX | MELL_MANC_ASF_EN)) == MELL_MANC_EN_FLEX;
}

// `buffer` serves both ways: the reply overwrites the command with the same number of dwords, so
// it must be sized for the longer of the two. `length` is in bytes and must be a multiple of 4. On
// an error return the buffer still holds the command.
mell_result mell_host_interface_command(mell_hw* hw, uint32_t* buffer, uint32_t length) {
    MELL_DEBUGFUNC();
    // Nothing can be sent: the caller learns that rather than a success with no reply.
    if (!hw->mac.arc_subsystem_valid) {
        mell_debug(__func__, "Hardware doesn't support host interface command.\n");
        return MELL_ERR_NOT_SUPPORTED;
    }
    if (!hw->mac.mng_firmware_present) {
        mell_debug(__func__, "Firmware is not present.\n");
        return MELL_ERR_NOT_SUPPORTED;
    }
    if (length == 0 || length > MELL_HOST_IF_MAX_BYTES || length % 4 != 0) {
        mell_debug(__func__, "Buffer length failure.\n");
        return MELL_ERR_HOST_INTERFACE_COMMAND;
    }
    if ((mell_read_reg(hw, MELL_HICR) & MELL_HICR_EN) == 0) {
        mell_debug(__func__, "MELL_HOST_EN bit disabled.\n");
        return MELL_ERR_HOST_INTERFACE_COMMAND;
    }
    const uint32_t dwords = length / 4;
    for (uint32_t i = 0; i < dwords; ++i) mell_write_reg(hw, MELL_HOST_IF + 4 * i, buffer[i]);
    mell_write_reg(hw, MELL_HICR, mell_read_reg(hw, MELL_HICR) | MELL_HICR_C);
    // A cleared command bit only shows that the firmware is finished; the status bit must also be
    // set before the memory is read as a reply.
    if (!ManagePoll(hw, MELL_HICR, MELL_HICR_C, 0) || (mell_read_reg(hw, MELL_HICR) & MELL_HICR_SV) == 0) {
        mell_debug(__func__, "Command has failed with no status valid.\n");
        return MELL_ERR_HOST_INTERFACE_COMMAND;
    }
    for (uint32_t i = 0; i < dwords; ++i) buffer[i] = mell_read_reg(hw, MELL_HOST_IF + 4 * i);
    return MELL_SUCCESS;
}

// Runs in three stages: reset the firmware, copy the image through a movable window, then set the
// command bit and wait for it to clear. A failure after the reset is not undone, so the old
// firmware is not restored.
mell_result mell_load_firmware(mell_hw* hw, const uint32_t* image, uint32_t length) {
    MELL_DEBUGFUNC();
    if (hw->mac.type <= kManageFirstFirmwareLoader) {
        mell_debug(__func__, "Hardware doesn't support loading FW by the driver\n");
        return MELL_ERR_CONFIG;
    }
    const uint32_t hicr = mell_read_reg(hw, MELL_HICR);
    if ((hicr & MELL_HICR_EN) == 0) {
        mell_debug(__func__, "MELL_HOST_EN bit disabled.\n");
        return MELL_ERR_CONFIG;
    }
    if ((hicr & MELL_HICR_MEMORY_BASE_EN) == 0) {
        mell_debug(__func__, "MELL_HICR_MEMORY_BASE_EN bit disabled.\n");
        return MELL_ERR_CONFIG;
    }
    if (length == 0 || length > MELL_FIRMWARE_MAX_BYTES || length % 4 != 0) {
        mell_debug(__func__, "Buffer length failure.\n");
        return MELL_ERR_INVALID_ARGUMENT;
    }

    static_cast<void>(mell_read_reg(hw, MELL_FWSTS));
    // The enable bit is written on its own before the reset bit joins it. Both writes start from
    // the value read above, and the flush pushes them out before polling begins.
    mell_write_reg(hw, MELL_HICR, hicr | MELL_HICR_FW_RESET_ENABLE);
    mell_write_reg(hw, MELL_HICR, hicr | MELL_HICR_FW_RESET_ENABLE | MELL_HICR_FW_RESET);
    mell_write_flush(hw);
    if (!ManagePoll(hw, MELL_FWSTS, MELL_FWSTS_FWRI, MELL_FWSTS_FWRI) ||
        !ManagePoll(hw, MELL_FWSM, kManageFwsmResetMask, kManageFwsmResetDone)) {
        mell_debug(__func__, "FW reset failed.\n");
        return MELL_ERR_HOST_INTERFACE_COMMAND;
    }

    for (uint32_t j = 0; j < length / 4; ++j) {
        if (j % kManageImageDwordsPerWindow == 0) {
            // The window is moved before the first dword of each block of 256. Dword 0 selects
            // 0x10000 and dword 256 selects 0x10400; dword 300 then lands in slot 44 of that
            // second window.
            mell_write_reg(hw, MELL_HOST_IF_BASE, (j & 0x3FFFFF00u) * 4 + 0x10000);
        }
        mell_write_reg(hw, MELL_HOST_IF + 4 * (j & 0xFFu), image[j]);
    }
    mell_write_reg(hw, MELL_HICR, mell_read_reg(hw, MELL_HICR) | MELL_HICR_C);
    if (!ManagePoll(hw, MELL_HICR, MELL_HICR_C, 0)) {
        mell_debug(__func__, "New FW did not start within timeout period.\n");
        return MELL_ERR_HOST_INTERFACE_COMMAND;
    }
    return MELL_SUCCESS;
}

// Reads byte by byte, each taking two idle waits and two register reads. If the window stays busy
// midway, the bytes already read remain in `data`, so its contents count only on success.
mell_result mell_flex_read(mell_hw* hw, uint32_t offset, uint8_t* data, uint32_t length) {
    if (!hw->mac.mng_firmware_present) return MELL_ERR_HOST_INTERFACE_COMMAND;
    if (!hw->mac.arc_subsystem_valid) {
        mell_debug(__func__, "Flex Manageability registers and ARC subsystem not enabled.\n");
        return MELL_ERR_HOST_INTERFACE_COMMAND;
    }
    if (const mell_result result = ManageFlexCheck(hw, offset, length); result != MELL_SUCCESS) return result;
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t at = MELL_HOST_IF + offset + i;
        if (!ManageFlexWaitIdle(hw)) return MELL_ERR_HOST_INTERFACE_COMMAND;
        static_cast<void>(mell_osdep_read_reg8(nullptr, hw->register_base, at));
        // The first read starts the access; the second, once the window is idle, answers it.
        if (!ManageFlexWaitIdle(hw)) return MELL_ERR_HOST_INTERFACE_COMMAND;
        data[i] = mell_osdep_read_reg8(nullptr, hw->register_base, at);
    }
    return MELL_SUCCESS;
}

mell_result mell_flex_write(mell_hw* hw, uint32_t offset, const uint8_t* data, uint32_t length) {
    if (!hw->mac.mng_firmware_present) return MELL_ERR_MAC_INIT;
    if (const mell_result result = ManageFlexCheck(hw, offset, length); result != MELL_SUCCESS) return result;
    for (uint32_t i = 0; i < length; ++i) {
        // Waiting before each byte lets the previous one finish. Nothing waits after the last
        // byte, so success means it was issued; a later flex access waits before its own first
        // byte. A timeout leaves the earlier bytes written.
        if (!ManageFlexWaitIdle(hw)) return MELL_ERR_HOST_INTERFACE_COMMAND;
        mell_osdep_write_reg8(nullptr, hw->register_base, MELL_HOST_IF + offset + i, data[i]);
    }
    return MELL_SUCCESS;
}

// This and the functions below call the generic versions directly, without going through an
// operation pointer in `hw`, and pass their results on unchanged.
mell_result mell_mng_write_dhcp_info(mell_hw* hw, const uint8_t* buffer, uint16_t length) {
    return mell_mng_write_dhcp_info_generic(hw, buffer, length);
}

bool mell_enable_tx_pkt_filtering(mell_hw* hw) { return mell_enable_tx_pkt_filtering_generic(hw); }

mell_result mell_mng_host_if_write(mell_hw* hw, const uint8_t* buffer, uint16_t length, uint16_t offset,
                                   uint8_t* sum) {
    return mell_mng_host_if_write_generic(hw, buffer, length, offset, sum);
}

mell_result mell_mng_write_cmd_header(mell_hw* hw, mell_mng_command_header* header) {
    return mell_mng_write_cmd_header_generic(hw, header);
}

mell_result mell_mng_enable_host_if(mell_hw* hw) { return mell_mng_enable_host_if_generic(hw); }

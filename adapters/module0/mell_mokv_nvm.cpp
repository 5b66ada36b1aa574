/*
 * Serves NVM words from one of two flash banks and commits changes by switching banks. A read
 * finds the valid bank, then takes a word from the shadow if it is marked modified and from flash
 * otherwise. Writes touch only the shadow until a checksum update copies the merged image to the
 * other bank. Data cycles go through MokvNvmRunCycle, while the bank erase drives the same init
 * and go steps itself. mell_init_nvm_params_mokvlan must run first, because it sets flash_base,
 * the bank geometry and the ops slots that the rest depends on.
 */
#include "mell_mokv_nvm.h"

#include "mell_nvm.h"
#include "mell_osdep.h"

namespace {

constexpr uint32_t kMokvNvmWords = MELL_SHADOW_RAM_WORDS;
// Counts cycles within one MokvNvmRunCycle call. The retrying writers stack on top of it: one
// first try plus kMokvNvmWriteRetries is 101 calls of up to 11 cycles, so a stubborn write can
// cost 1,111 cycles.
constexpr uint32_t kMokvNvmReadAttempts = 11;
constexpr uint32_t kMokvNvmWriteRetries = 100;
// Counted over a whole bank erase, not per sector.
constexpr uint32_t kMokvNvmEraseFailures = 10;
constexpr uint32_t kMokvNvmBusyPolls = 10'000'000;
constexpr uint32_t kMokvNvmAddressMask = 0xFFFFFF;
constexpr uint16_t kMokvNvmControlCountMask = 0x0300;
constexpr uint16_t kMokvNvmControlCycleMask = 0x0006;
constexpr uint32_t kMokvNvmEec = 0x00010;
constexpr uint32_t kMokvNvmEecBankValid = 0x0300;  // both bits: bit 22 names the valid bank
constexpr uint32_t kMokvNvmEecBank = 0x00400000;
constexpr uint16_t kMokvNvmLedWord = 0x04;
constexpr uint16_t kMokvNvmLedDefault = 0x1981;

// Relies on the numeric order of the MAC types: every type from mell_gorm_kex up takes the 32-bit
// path.
bool MokvNvmIsKex(const mell_hw* hw) { return hw->mac.type >= mell_gorm_kex; }

uint16_t MokvNvmStatusRead(mell_hw* hw) { return mell_osdep_read_reg16(hw, hw->flash_base, MELL_FLASH_STATUS); }

// Types 25-30 reach status and control only as the one 32-bit register at 0x04.
void MokvNvmStatusWrite(mell_hw* hw, uint16_t value) {
    if (MokvNvmIsKex(hw)) {
        // The upper half goes out as zeros, so on these types a status write also overwrites
        // control. Control therefore has to be set up after mell_flash_cycle_init_mokvlan, not
        // before it.
        mell_osdep_write_reg32(hw, hw->flash_base, MELL_FLASH_STATUS, value);
    } else {
        mell_osdep_write_reg16(hw, hw->flash_base, MELL_FLASH_STATUS, value);
    }
}

uint16_t MokvNvmControlRead(mell_hw* hw) {
    if (MokvNvmIsKex(hw)) return static_cast<uint16_t>(mell_osdep_read_reg32(hw, hw->flash_base, MELL_FLASH_STATUS) >> 16);
    return mell_osdep_read_reg16(hw, hw->flash_base, MELL_FLASH_CONTROL);
}

void MokvNvmControlWrite(mell_hw* hw, uint16_t value) {
    if (MokvNvmIsKex(hw)) {
        // The status half is written as zeros. Its done and error flags are cleared by writing
        // ones, so they stay as they are.
        mell_osdep_write_reg32(hw, hw->flash_base, MELL_FLASH_STATUS, static_cast<uint32_t>(value) << 16);
    } else {
        mell_osdep_write_reg16(hw, hw->flash_base, MELL_FLASH_CONTROL, value);
    }
}

void MokvNvmCleanShadow(mell_hw* hw) {
    for (mell_shadow_ram& entry : hw->device_specific.mokvlan.nvm_shadow) {
        // The value is ignored while modified is false; 0xFFFF is simply what erased flash reads
        // as.
        entry.value = 0xFFFF;
        entry.modified = false;
    }
}

bool MokvNvmOutOfBounds(const mell_hw* hw, const char* function, uint16_t offset, uint16_t words) {
    const uint32_t size = hw->nvm.word_size;
    // Comparing words with size - offset avoids a sum that could pass the end, and the offset <
    // size test before it keeps the subtraction from wrapping. With a size of 2,048, offset 2047
    // allows 1 word and rejects 2. A request for zero words counts as out of bounds too.
    if (offset < size && words != 0 && words <= size - offset) return false;
    mell_debug(function, "nvm parameter(s) out of bounds\n");
    return true;
}

// One cycle of the given type, byte count and address; retried while it ends with done or error
// set, up to the attempt count. `load` writes the data register before the cycle, `take` reads it
// after a good one.
template <typename Load, typename Take>
mell_result MokvNvmRunCycle(mell_hw* hw, uint16_t cycle, uint32_t bytes, uint32_t offset, Load load, Take take) {
    mell_result ret = MELL_ERR_NVM;
    for (uint32_t attempt = 0; attempt < kMokvNvmReadAttempts; ++attempt) {
        mell_usec_delay(1);
        // A controller that cannot be prepared ends the call at once; only cycles that were
        // actually started are retried. Each attempt sets up control, address and data again.
        ret = mell_flash_cycle_init_mokvlan(hw);
        if (ret != MELL_SUCCESS) return ret;
        uint16_t control = MokvNvmControlRead(hw);
        // The count field holds bytes less one and the cycle type sits at bits 2:1. A 4-byte write
        // gives (3 << 8) | (2 << 1) = 0x0304, and a 2-byte read gives 0x0100. The other control
        // bits are kept as read.
        control = static_cast<uint16_t>((control & ~(kMokvNvmControlCountMask | kMokvNvmControlCycleMask)) |
                                        ((bytes - 1) << 8) | (cycle << 1));
        MokvNvmControlWrite(hw, control);
        mell_osdep_write_reg32(hw, hw->flash_base, MELL_FLASH_ADDRESS, (offset & kMokvNvmAddressMask) + hw->nvm.flash_base_addr);
        // Address and data must be in place before mell_flash_cycle_mokvlan sets the go bit, since
        // that starts the transfer.
        load();
        ret = mell_flash_cycle_mokvlan(hw, MELL_FLASH_CYCLE_POLLS);
        if (ret == MELL_SUCCESS) {
            take(mell_osdep_read_reg32(hw, hw->flash_base, MELL_FLASH_DATA0));
            return MELL_SUCCESS;
        }
        // Neither flag set means the polls ran out with the cycle still pending. That wait has
        // already been long, so the call gives up instead of repeating it up to ten more times.
        if ((MokvNvmStatusRead(hw) & (MELL_FLASH_STATUS_DONE | MELL_FLASH_STATUS_ERROR)) == 0) {
            mell_debug("mell_flash_cycle_mokvlan", "Timeout error - flash cycle did not complete.\n");
            return ret;
        }
    }
    return ret;
}

// The result is MELL_SUCCESS in either case, so callers look only at *bank. With no valid bank,
// reads use bank 0 and an update writes to bank 1.
mell_result MokvNvmDetectBankOrZero(mell_hw* hw, const char* function, uint32_t* bank) {
    if (mell_valid_nvm_bank_detect_mokvlan(hw, bank) != MELL_SUCCESS) {
        mell_debug(function, "Could not detect valid bank, assuming bank 0\n");
        *bank = 0;
    }
    return MELL_SUCCESS;
}

// Signature bits 15:14 of word 0x13 read 10b.
bool MokvNvmSignatureValid(uint32_t high_bits) { return (high_bits & 0x3) == 0x2; }

// The end of an update: release, then reload and settle, or the failure logged.
mell_result MokvNvmFinishUpdate(mell_hw* hw, const char* function, mell_result ret) {
    hw->nvm.ops.release(hw);
    if (ret != MELL_SUCCESS) {
        mell_debug(function, "NVM update error: %d\n", ret);
        return ret;
    }
    // Reached only after a good update, and the reload slot may be null. A failed update returns
    // above without reloading or waiting.
    if (hw->nvm.ops.reload != nullptr) hw->nvm.ops.reload(hw);
    mell_msec_delay(10);
    return MELL_SUCCESS;
}

// Where the shadow RAM's copy goes: the valid bank read from, the other bank written.
struct MokvNvmBankSwitch {
    bool copy = false;
    uint32_t old_offset = 0;
    uint32_t new_offset = 0;
};

// The start of a commit: the checksum word, then (for the software-owned flash) the lock, the
// valid bank and the erase of the other bank. `copy` set: the bank offsets are ready and the lock
// is held; clear: the result is the update's final one.
mell_result MokvNvmBeginBankSwitch(mell_hw* hw, const char* function, MokvNvmBankSwitch* bank_switch) {
    // Cleared first so that each early return leaves it clear, which tells the caller to pass the
    // result on and copy nothing.
    bank_switch->copy = false;
    mell_result ret = mell_update_nvm_checksum_generic(hw);
    if (ret != MELL_SUCCESS) return MokvNvmFinishUpdate(hw, function, ret);
    if (hw->nvm.type != mell_nvm_flash_sw) return MELL_SUCCESS;
    hw->nvm.ops.acquire(hw);
    uint32_t old_bank = 0;
    MokvNvmDetectBankOrZero(hw, function, &old_bank);
    // Flips 0 to 1 and 1 to 0. The erase below therefore hits the bank that is not in use, and the
    // valid image survives a failure here.
    const uint32_t new_bank = old_bank ^ 1;
    ret = mell_erase_flash_bank_mokvlan(hw, new_bank);
    if (ret != MELL_SUCCESS) return MokvNvmFinishUpdate(hw, function, ret);
    // Offsets are in words, as flash_bank_size is; the flash helpers or the callers double them
    // into byte addresses.
    bank_switch->old_offset = old_bank * hw->nvm.flash_bank_size;
    bank_switch->new_offset = new_bank * hw->nvm.flash_bank_size;
    bank_switch->copy = true;
    return MELL_SUCCESS;
}

}  // namespace

// ---- set-up ----

mell_result mell_init_nvm_params_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    mell_nvm_info& nvm = hw->nvm;
    nvm.type = mell_nvm_flash_sw;
    if (!MokvNvmIsKex(hw)) {
        if (hw->flash_base == nullptr) {
            mell_debug(__func__, "ERROR: Flash registers not mapped\n");
            return MELL_ERR_CONFIG;
        }
        // The region register gives the first and last 4 KB sector of an area holding both banks.
        // Each sector is 2,048 words shared by two banks, hence 1,024 words per bank. First 0 and
        // last 1 give (1 - 0 + 1) * 1024 = 2,048 words per bank.
        const uint32_t region = mell_osdep_read_reg32(hw, hw->flash_base, MELL_FLASH_REGION);
        const uint32_t first = region & 0x1FFF;
        const uint32_t last = (region >> 16) & 0x1FFF;
        nvm.flash_base_addr = first * MELL_FLASH_SECTOR_BYTES;
        nvm.flash_bank_size = (last - first + 1) * 1024;
    } else {
        // The controller lives in the register window; without a window there is none to reach.
        if (hw->register_base == nullptr) {
            mell_debug(__func__, "ERROR: Flash registers not mapped\n");
            return MELL_ERR_CONFIG;
        }
        nvm.flash_base_addr = 0;
        // Bits 5:1 hold the size less one: a register value of 0x02 gives a field of 1 and a bank
        // of (1 + 1) * 1024 = 2,048 words.
        nvm.flash_bank_size = (((mell_read_reg(hw, MELL_STRAP) >> 1) & 0x1F) + 1) * 1024;
        // On these types flash_base is derived here and not expected from the caller, so it has to
        // be set before any flash access.
        hw->flash_base = hw->register_base + MELL_FLASH_REGISTERS_KEX;
    }
    nvm.word_size = kMokvNvmWords;
    MokvNvmCleanShadow(hw);
    mell_mutex_init();
    mell_mutex_init();
    nvm.ops.acquire = mell_acquire_nvm_mokvlan;
    nvm.ops.release = mell_release_nvm_mokvlan;
    nvm.ops.read = MokvNvmIsKex(hw) ? mell_read_nvm_kex : mell_read_nvm_mokvlan;
    // One write routine serves both families because it only fills the shadow; reads and commits
    // differ since they move data over the flash controller.
    nvm.ops.write = mell_write_nvm_mokvlan;
    nvm.ops.update_checksum = MokvNvmIsKex(hw) ? mell_update_nvm_checksum_kex : mell_update_nvm_checksum_mokvlan;
    nvm.ops.validate_checksum = mell_validate_nvm_checksum_mokvlan;
    nvm.ops.valid_led_default = mell_valid_led_default_mokvlan;
    return MELL_SUCCESS;
}

mell_result mell_acquire_nvm_mokvlan(mell_hw* hw) {
    static_cast<void>(hw);
    MELL_DEBUGFUNC();
    // Held around whole operations, so that bank detection, flash cycles and shadow access of one
    // caller are not mixed with another's. The result is MELL_SUCCESS in every case, and callers
    // here ignore it.
    mell_mutex_acquire();
    return MELL_SUCCESS;
}

void mell_release_nvm_mokvlan(mell_hw* hw) {
    static_cast<void>(hw);
    MELL_DEBUGFUNC();
    mell_mutex_release();
}

// ---- the cycle protocol ----

mell_result mell_flash_cycle_init_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    uint16_t status = MokvNvmStatusRead(hw);
    if ((status & MELL_FLASH_STATUS_DESCRIPTOR_VALID) == 0) {
        mell_debug(__func__, "Flash descriptor invalid.  SW Sequencing must be used.\n");
        return MELL_ERR_NVM;
    }
    // Writing ones clears error flags left by an earlier cycle, which would otherwise be taken for
    // the result of the next one.
    MokvNvmStatusWrite(hw, status | MELL_FLASH_STATUS_ERROR | MELL_FLASH_STATUS_ACCESS_ERROR);
    if ((status & MELL_FLASH_STATUS_IN_PROGRESS) == 0) {
        // The done flag has to be cleared before a new cycle as well: mell_flash_cycle_mokvlan
        // polls for it and would return at once on a stale one.
        MokvNvmStatusWrite(hw, status | MELL_FLASH_STATUS_DONE | MELL_FLASH_STATUS_ERROR | MELL_FLASH_STATUS_ACCESS_ERROR);
        return MELL_SUCCESS;
    }
    // Another cycle is still running. Wait for it with a pause of 1 microsecond between polls, so
    // about 10 seconds at the least before giving up, then clear its done flag.
    for (uint32_t i = 0; i < kMokvNvmBusyPolls; ++i) {
        status = MokvNvmStatusRead(hw);
        if ((status & MELL_FLASH_STATUS_IN_PROGRESS) == 0) {
            MokvNvmStatusWrite(hw, status | MELL_FLASH_STATUS_DONE);
            return MELL_SUCCESS;
        }
        mell_usec_delay(1);
    }
    mell_debug(__func__, "Flash controller busy, cannot get access\n");
    return MELL_ERR_NVM;
}

mell_result mell_flash_cycle_mokvlan(mell_hw* hw, uint32_t timeout) {
    MELL_DEBUGFUNC();
    MokvNvmControlWrite(hw, MokvNvmControlRead(hw) | MELL_FLASH_CONTROL_GO);
    // The 64-bit counter keeps i <= timeout able to end even for the largest 32-bit timeout. A
    // timeout of 0 still polls once.
    for (uint64_t i = 0; i <= timeout; ++i) {
        const uint16_t status = MokvNvmStatusRead(hw);
        if ((status & MELL_FLASH_STATUS_DONE) != 0)
            return (status & MELL_FLASH_STATUS_ERROR) == 0 ? MELL_SUCCESS : MELL_ERR_NVM;
        mell_usec_delay(1);
    }
    // A timeout returns the same code as a failed cycle. Callers that need to tell them apart read
    // the status again and check for done or error.
    return MELL_ERR_NVM;
}

// ---- one cycle ----

mell_result mell_read_flash_data_mokvlan(mell_hw* hw, uint32_t offset, uint8_t size, uint16_t* data) {
    MELL_DEBUGFUNC();
    // The offset is a byte address relative to flash_base_addr and must fit in 24 bits. On any
    // failure *data is left untouched, since it is stored only after a good cycle.
    if ((size != 1 && size != 2) || offset > kMokvNvmAddressMask || data == nullptr) return MELL_ERR_NVM;
    return MokvNvmRunCycle(
        hw, MELL_FLASH_CYCLE_READ, size, offset, [] {},
        [&](uint32_t value) { *data = static_cast<uint16_t>(size == 1 ? value & 0xFF : value & 0xFFFF); });
}

mell_result mell_read_flash_data32_mokvlan(mell_hw* hw, uint32_t offset, uint32_t* data) {
    MELL_DEBUGFUNC();
    if (!MokvNvmIsKex(hw) || offset > kMokvNvmAddressMask || data == nullptr) return MELL_ERR_NVM;
    return MokvNvmRunCycle(hw, MELL_FLASH_CYCLE_READ, 4, offset, [] {}, [&](uint32_t value) { *data = value; });
}

mell_result mell_write_flash_data_mokvlan(mell_hw* hw, uint32_t offset, uint8_t size, uint16_t data) {
    MELL_DEBUGFUNC();
    // From mell_gorm_kex up, sizes 1 and 2 are refused before a cycle starts, so the byte and word
    // writers fail there and commits go through mell_write_flash_data32_mokvlan.
    const bool size_ok = MokvNvmIsKex(hw) ? size == 4 : (size == 1 || size == 2);
    if (!size_ok || offset > kMokvNvmAddressMask) return MELL_ERR_NVM;
    const uint32_t value = size == 1 ? data & 0xFFu : data;
    return MokvNvmRunCycle(
        hw, MELL_FLASH_CYCLE_WRITE, size, offset,
        [&] { mell_osdep_write_reg32(hw, hw->flash_base, MELL_FLASH_DATA0, value); }, [](uint32_t) {});
}

// The 32-bit data register cycle exists on types 25-30 only, as the 32-bit read.
mell_result mell_write_flash_data32_mokvlan(mell_hw* hw, uint32_t offset, uint32_t data) {
    MELL_DEBUGFUNC();
    if (!MokvNvmIsKex(hw) || offset > kMokvNvmAddressMask) return MELL_ERR_NVM;
    return MokvNvmRunCycle(
        hw, MELL_FLASH_CYCLE_WRITE, 4, offset,
        [&] { mell_osdep_write_reg32(hw, hw->flash_base, MELL_FLASH_DATA0, data); }, [](uint32_t) {});
}

mell_result mell_retry_write_flash_byte_mokvlan(mell_hw* hw, uint32_t offset, uint8_t byte) {
    MELL_DEBUGFUNC();
    // The offset is a byte address here, unlike in the dword version. The first try comes without
    // a delay; each of the 100 further tries waits 100 microseconds.
    if (mell_write_flash_data_mokvlan(hw, offset, 1, byte) == MELL_SUCCESS) return MELL_SUCCESS;
    for (uint32_t retry = 0; retry < kMokvNvmWriteRetries; ++retry) {
        mell_debug(__func__, "Retrying Byte %2.2X at offset %u\n", byte, offset);
        mell_usec_delay(100);
        if (mell_write_flash_data_mokvlan(hw, offset, 1, byte) == MELL_SUCCESS) return MELL_SUCCESS;
    }
    return MELL_ERR_NVM;
}

mell_result mell_retry_write_flash_dword_mokvlan(mell_hw* hw, uint32_t offset, uint32_t dword) {
    MELL_DEBUGFUNC();
    // Takes a word offset and doubles it, so word 0x12 is written at byte 0x24. Passing a byte
    // address would land at twice the intended place.
    const uint32_t byte_offset = offset * 2;
    if (mell_write_flash_data32_mokvlan(hw, byte_offset, dword) == MELL_SUCCESS) return MELL_SUCCESS;
    for (uint32_t retry = 0; retry < kMokvNvmWriteRetries; ++retry) {
        mell_debug(__func__, "Retrying Byte %8.8X at offset %u\n", dword, byte_offset);
        mell_usec_delay(100);
        if (mell_write_flash_data32_mokvlan(hw, byte_offset, dword) == MELL_SUCCESS) return MELL_SUCCESS;
    }
    return MELL_ERR_NVM;
}

// ---- bytes, words and banks ----

mell_result mell_read_flash_byte_mokvlan(mell_hw* hw, uint32_t offset, uint8_t* data) {
    MELL_DEBUGFUNC();
    if (MokvNvmIsKex(hw) || data == nullptr) return MELL_ERR_NVM;
    // A local word is needed because the cycle reader stores 16 bits, while the caller's buffer is
    // a single byte.
    uint16_t word = 0;
    const mell_result ret = mell_read_flash_data_mokvlan(hw, offset, 1, &word);
    if (ret != MELL_SUCCESS) return ret;
    *data = static_cast<uint8_t>(word);
    return MELL_SUCCESS;
}

mell_result mell_read_flash_word_mokvlan(mell_hw* hw, uint32_t offset, uint16_t* data) {
    MELL_DEBUGFUNC();
    if (data == nullptr) return MELL_ERR_NVM;
    // Word offsets become byte addresses: word 0x13 is read at byte 0x26.
    return mell_read_flash_data_mokvlan(hw, offset * 2, 2, data);
}

mell_result mell_read_flash_dword_mokvlan(mell_hw* hw, uint32_t offset, uint32_t* data) {
    MELL_DEBUGFUNC();
    if (data == nullptr) return MELL_ERR_NVM;
    return mell_read_flash_data32_mokvlan(hw, offset * 2, data);
}

mell_result mell_write_flash_byte_mokvlan(mell_hw* hw, uint32_t offset, uint8_t data) {
    MELL_DEBUGFUNC();
    return mell_write_flash_data_mokvlan(hw, offset, 1, data);
}

mell_result mell_write_flash_word_mokvlan(mell_hw* hw, uint32_t offset, uint16_t data) {
    MELL_DEBUGFUNC();
    return mell_write_flash_data_mokvlan(hw, offset * 2, 2, data);
}

mell_result mell_erase_flash_bank_mokvlan(mell_hw* hw, uint32_t bank) {
    MELL_DEBUGFUNC();
    // Two bytes per word: a 2,048-word bank is 4,096 bytes.
    const uint32_t bank_bytes = hw->nvm.flash_bank_size * 2;
    uint32_t sector_size = 0;
    uint32_t sectors = 1;
    // Status bits 4:3 name the erase sector size. Only 256-byte sectors need a loop, 16 of them
    // for a 4,096-byte bank. For the larger sizes sectors stays 1, as 4,096 bytes already hold the
    // 2,048-word image.
    switch ((MokvNvmStatusRead(hw) >> 3) & 0x3) {
        case 0:
            sector_size = 256;
            sectors = bank_bytes / 256;
            if (sectors == 0) return MELL_SUCCESS;
            break;
        case 1: sector_size = 4 * 1024; break;
        case 2: sector_size = 8 * 1024; break;
        default: sector_size = 64 * 1024; break;
    }
    const uint32_t start = bank == 0 ? 0 : bank_bytes;
    uint32_t failures = 0;
    for (uint32_t j = 0; j < sectors; ++j) {
        for (;;) {
            // The controller has to be prepared again before each erase, retries included, to
            // clear the flags of the cycle before.
            mell_result ret = mell_flash_cycle_init_mokvlan(hw);
            if (ret != MELL_SUCCESS) return ret;
            MokvNvmControlWrite(hw, static_cast<uint16_t>((MokvNvmControlRead(hw) & ~kMokvNvmControlCycleMask) |
                                                       (MELL_FLASH_CYCLE_ERASE << 1)));
            mell_osdep_write_reg32(hw, hw->flash_base, MELL_FLASH_ADDRESS,
                                   hw->nvm.flash_base_addr + start + j * sector_size);
            ret = mell_flash_cycle_mokvlan(hw, MELL_FLASH_CYCLE_POLLS);
            if (ret == MELL_SUCCESS) break;
            // As in MokvNvmRunCycle, a cycle that never finished is not retried; one that ended in
            // an error repeats the same sector.
            if ((MokvNvmStatusRead(hw) & (MELL_FLASH_STATUS_DONE | MELL_FLASH_STATUS_ERROR)) == 0) return ret;
            // The update relies on success meaning the whole bank is erased: a sector that still
            // fails once the call's failures are used up fails the erase.
            if (++failures >= kMokvNvmEraseFailures) return MELL_ERR_NVM;
        }
    }
    return MELL_SUCCESS;
}

mell_result mell_valid_nvm_bank_detect_mokvlan(mell_hw* hw, uint32_t* bank) {
    MELL_DEBUGFUNC();
    *bank = 0;
    const uint32_t type = hw->mac.type;
    if (type >= mell_gorm_kex && type <= mell_gorm_pirl) {
        uint32_t dword = 0;
        mell_result ret = mell_read_flash_dword_mokvlan(hw, MELL_NVM_BANK_SIGNATURE_WORD, &dword);
        if (ret != MELL_SUCCESS) return ret;
        // Reading from word 0x13 puts that word in the low half, so its bits 15:14 are the dword's
        // bits 15:14. Bank 0 is checked first and wins if both banks carry the signature.
        if (MokvNvmSignatureValid(dword >> 14)) return MELL_SUCCESS;
        ret = mell_read_flash_dword_mokvlan(hw, hw->nvm.flash_bank_size + MELL_NVM_BANK_SIGNATURE_WORD, &dword);
        if (ret != MELL_SUCCESS) return ret;
        if (MokvNvmSignatureValid(dword >> 14)) {
            *bank = 1;
            return MELL_SUCCESS;
        }
        mell_debug(__func__, "ERROR: No valid NVM bank present\n");
        return MELL_ERR_NVM;
    }
    if (type < mell_mokvlan || type > mell_gorm_wob) return MELL_ERR_NVM;
    // These types can report the bank in a register, which saves the flash reads. Unless both
    // valid bits are set, the signature check below decides.
    if (type <= mell_mokwlan) {
        const uint32_t eec = mell_read_reg(hw, kMokvNvmEec);
        if ((eec & kMokvNvmEecBankValid) == kMokvNvmEecBankValid) {
            *bank = (eec & kMokvNvmEecBank) != 0 ? 1 : 0;
            return MELL_SUCCESS;
        }
        mell_debug(__func__, "Unable to determine valid NVM bank via EEC - reading flash signature\n");
    }
    // Byte 0x27 is the upper half of word 0x13, so the signature sits in its top two bits. 0x80 >>
    // 6 is 2 and valid; an erased 0xFF gives 3 and a zeroed byte gives 0, both invalid.
    const uint32_t high_byte = MELL_NVM_BANK_SIGNATURE_WORD * 2 + 1;
    uint8_t byte = 0;
    mell_result ret = mell_read_flash_byte_mokvlan(hw, high_byte, &byte);
    if (ret != MELL_SUCCESS) return ret;
    if (MokvNvmSignatureValid(byte >> 6)) return MELL_SUCCESS;
    ret = mell_read_flash_byte_mokvlan(hw, hw->nvm.flash_bank_size * 2 + high_byte, &byte);
    if (ret != MELL_SUCCESS) return ret;
    if (MokvNvmSignatureValid(byte >> 6)) {
        *bank = 1;
        return MELL_SUCCESS;
    }
    mell_debug(__func__, "ERROR: No valid NVM bank present\n");
    return MELL_ERR_NVM;
}

// ---- NVM words ----

mell_result mell_read_nvm_mokvlan(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    MELL_DEBUGFUNC();
    if (MokvNvmOutOfBounds(hw, __func__, offset, words)) {
        mell_debug(__func__, "NVM read error: %d\n", MELL_ERR_NVM);
        return MELL_ERR_NVM;
    }
    // Taken before bank detection, which can run flash cycles of its own. From here on the code
    // must reach the release below, so a failed read leaves the loop by break and not by return.
    hw->nvm.ops.acquire(hw);
    uint32_t bank = 0;
    MokvNvmDetectBankOrZero(hw, __func__, &bank);
    const uint32_t bank_offset = bank * hw->nvm.flash_bank_size;
    const mell_shadow_ram* shadow = hw->device_specific.mokvlan.nvm_shadow;
    mell_result ret = MELL_SUCCESS;
    for (uint32_t i = 0; i < words; ++i) {
        // A pending write hides the flash, so callers see their own changes before they are
        // committed.
        if (shadow[offset + i].modified) {
            data[i] = shadow[offset + i].value;
            continue;
        }
        uint16_t word = 0;
        ret = mell_read_flash_word_mokvlan(hw, bank_offset + offset + i, &word);
        // Words read before the failure are already in data, so on an error the buffer may be
        // partly filled.
        if (ret != MELL_SUCCESS) break;
        data[i] = word;
    }
    hw->nvm.ops.release(hw);
    if (ret != MELL_SUCCESS) mell_debug(__func__, "NVM read error: %d\n", ret);
    return ret;
}

mell_result mell_read_nvm_kex(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    MELL_DEBUGFUNC();
    if (MokvNvmOutOfBounds(hw, __func__, offset, words)) {
        mell_debug(__func__, "NVM read error: %d\n", MELL_ERR_NVM);
        return MELL_ERR_NVM;
    }
    hw->nvm.ops.acquire(hw);
    uint32_t bank = 0;
    MokvNvmDetectBankOrZero(hw, __func__, &bank);
    const uint32_t a = bank * hw->nvm.flash_bank_size + offset;
    const mell_shadow_ram* shadow = hw->device_specific.mokvlan.nvm_shadow + offset;
    mell_result ret = MELL_SUCCESS;
    uint32_t i = 0;
    // Works in pairs and leaves i at the last word when the count is odd. Three words take one
    // dword for i = 0 and 1, then the single-word step for i = 2.
    for (; i + 1 < words; i += 2) {
        if (shadow[i].modified && shadow[i + 1].modified) {
            data[i] = shadow[i].value;
            data[i + 1] = shadow[i + 1].value;
            continue;
        }
        uint32_t dword = 0;
        ret = mell_read_flash_dword_mokvlan(hw, a + i, &dword);
        if (ret != MELL_SUCCESS) break;
        // A pair may be half modified: each half is chosen separately, the low half being the
        // lower word.
        data[i] = shadow[i].modified ? shadow[i].value : static_cast<uint16_t>(dword);
        data[i + 1] = shadow[i + 1].modified ? shadow[i + 1].value : static_cast<uint16_t>(dword >> 16);
    }
    if (ret == MELL_SUCCESS && i < words) {
        if (shadow[i].modified) {
            data[i] = shadow[i].value;
        } else {
            uint32_t dword = 0;
            // The lone last word is read from the even word at or below it, so the read cannot run
            // past the end of the image. Word 7 of bank 0 is fetched with the dword at word 6 and
            // taken from its high half.
            ret = mell_read_flash_dword_mokvlan(hw, (a + i) & ~1u, &dword);
            if (ret == MELL_SUCCESS) data[i] = static_cast<uint16_t>(((a + i) & 1) == 0 ? dword : dword >> 16);
        }
    }
    hw->nvm.ops.release(hw);
    if (ret != MELL_SUCCESS) mell_debug(__func__, "NVM read error: %d\n", ret);
    return ret;
}

mell_result mell_write_nvm_mokvlan(mell_hw* hw, uint16_t offset, uint16_t words, uint16_t* data) {
    MELL_DEBUGFUNC();
    if (MokvNvmOutOfBounds(hw, __func__, offset, words)) return MELL_ERR_NVM;
    hw->nvm.ops.acquire(hw);
    mell_shadow_ram* shadow = hw->device_specific.mokvlan.nvm_shadow;
    for (uint32_t i = 0; i < words; ++i) {
        // Nothing reaches flash here; the change lasts only in memory until the checksum update
        // commits it. The lock keeps a commit from copying a half-written range.
        shadow[offset + i].value = data[i];
        shadow[offset + i].modified = true;
    }
    hw->nvm.ops.release(hw);
    return MELL_SUCCESS;
}

// ---- checksum ----

mell_result mell_update_nvm_checksum_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    MokvNvmBankSwitch bank_switch;
    mell_result ret = MokvNvmBeginBankSwitch(hw, __func__, &bank_switch);
    if (!bank_switch.copy) return ret;
    const uint32_t old_offset = bank_switch.old_offset;
    const uint32_t new_offset = bank_switch.new_offset;

    const mell_shadow_ram* shadow = hw->device_specific.mokvlan.nvm_shadow;
    for (uint32_t i = 0; i < hw->nvm.word_size; ++i) {
        // Starts with the shadow value and is replaced by the old bank's word unless that word was
        // modified, so unchanged words carry over.
        uint16_t value = shadow[i].value;
        if (!shadow[i].modified) {
            ret = mell_read_flash_word_mokvlan(hw, old_offset + i, &value);
            if (ret != MELL_SUCCESS) break;
        }
        // The new bank stays invalid while it is written.
        if (i == MELL_NVM_BANK_SIGNATURE_WORD) value |= 0xC000;
        // Byte address of the word, low byte first. For word 0x13 of bank 1 with 2,048-word banks
        // it is (2048 + 19) * 2 = 4134, with the high byte at 4135.
        const uint32_t at = (new_offset + i) * 2;
        mell_usec_delay(100);
        ret = mell_retry_write_flash_byte_mokvlan(hw, at, static_cast<uint8_t>(value));
        if (ret != MELL_SUCCESS) break;
        mell_usec_delay(100);
        ret = mell_retry_write_flash_byte_mokvlan(hw, at + 1, static_cast<uint8_t>(value >> 8));
        if (ret != MELL_SUCCESS) break;
    }
    // The old bank still has its signature and the shadow keeps its modified flags, so reads go on
    // as before and the update can be tried again.
    if (ret != MELL_SUCCESS) {
        mell_debug(__func__, "Flash commit failed.\n");
        return MokvNvmFinishUpdate(hw, __func__, ret);
    }
    uint16_t signature = 0;
    // Clearing bit 14 turns 11b into 10b: a high byte of 0xCA becomes 0x8A. This comes only after
    // the whole image is written, and the old bank is invalidated after it, so there is no point
    // at which neither bank is valid.
    ret = mell_read_flash_word_mokvlan(hw, new_offset + MELL_NVM_BANK_SIGNATURE_WORD, &signature);
    if (ret == MELL_SUCCESS)
        ret = mell_retry_write_flash_byte_mokvlan(hw, (new_offset + MELL_NVM_BANK_SIGNATURE_WORD) * 2 + 1,
                                                  static_cast<uint8_t>((signature >> 8) & ~0x40));
    if (ret == MELL_SUCCESS)
        ret = mell_retry_write_flash_byte_mokvlan(hw, (old_offset + MELL_NVM_BANK_SIGNATURE_WORD) * 2 + 1, 0);
    // The changes are now in flash, so the shadow must stop overriding it. On any earlier failure
    // they stay pending.
    if (ret == MELL_SUCCESS) MokvNvmCleanShadow(hw);
    return MokvNvmFinishUpdate(hw, __func__, ret);
}

mell_result mell_update_nvm_checksum_kex(mell_hw* hw) {
    MELL_DEBUGFUNC();
    MokvNvmBankSwitch bank_switch;
    mell_result ret = MokvNvmBeginBankSwitch(hw, __func__, &bank_switch);
    if (!bank_switch.copy) return ret;
    const uint32_t old_offset = bank_switch.old_offset;
    const uint32_t new_offset = bank_switch.new_offset;

    const mell_shadow_ram* shadow = hw->device_specific.mokvlan.nvm_shadow;
    // Word 0x13 is the odd half of the pair at 0x12, so its bits 15:14 appear as bits 31:30 of the
    // dword.
    constexpr uint32_t kSignaturePair = MELL_NVM_BANK_SIGNATURE_WORD & ~1u;
    for (uint32_t i = 0; i + 1 < hw->nvm.word_size; i += 2) {
        uint32_t dword = 0;
        // The old dword is read even if both halves are modified; the shadow values are then laid
        // over it. With only the lower word modified to 0x1234, 0xAAAABBBB becomes 0xAAAA1234.
        ret = mell_read_flash_dword_mokvlan(hw, old_offset + i, &dword);
        if (ret != MELL_SUCCESS) break;
        if (shadow[i].modified) dword = (dword & 0xFFFF0000) | shadow[i].value;
        if (shadow[i + 1].modified) dword = (dword & 0x0000FFFF) | static_cast<uint32_t>(shadow[i + 1].value) << 16;
        // The new bank stays invalid while it is written.
        if (i == kSignaturePair) dword |= 0xC0000000;
        mell_usec_delay(100);
        ret = mell_retry_write_flash_dword_mokvlan(hw, new_offset + i, dword);
        if (ret != MELL_SUCCESS) break;
    }
    if (ret != MELL_SUCCESS) {
        mell_debug(__func__, "Flash commit failed.\n");
        return MokvNvmFinishUpdate(hw, __func__, ret);
    }
    uint32_t dword = 0;
    ret = mell_read_flash_dword_mokvlan(hw, new_offset + kSignaturePair, &dword);
    // Only bit 30 changes, from 11b to 10b, and the rest is written back as read. The new bank is
    // validated before the old one loses its signature.
    if (ret == MELL_SUCCESS) ret = mell_retry_write_flash_dword_mokvlan(hw, new_offset + kSignaturePair, dword & ~0x40000000u);
    if (ret == MELL_SUCCESS) ret = mell_read_flash_dword_mokvlan(hw, old_offset + kSignaturePair, &dword);
    // Clears the upper byte of word 0x13 in the old bank and leaves its lower byte and word 0x12
    // unchanged.
    if (ret == MELL_SUCCESS) ret = mell_retry_write_flash_dword_mokvlan(hw, old_offset + kSignaturePair, dword & 0x00FFFFFFu);
    if (ret == MELL_SUCCESS) MokvNvmCleanShadow(hw);
    return MokvNvmFinishUpdate(hw, __func__, ret);
}

// A clear checksum-valid bit: types up to 26 set it and commit; the later types go on to the
// checksum itself without the repair.
mell_result mell_validate_nvm_checksum_mokvlan(mell_hw* hw) {
    MELL_DEBUGFUNC();
    // The valid bit is bit 0 of word 0x03 from mell_gorm_wob up, and bit 6 of word 0x19 on earlier
    // types.
    const bool word3 = hw->mac.type >= mell_gorm_wob;
    const uint16_t word = word3 ? 0x03 : 0x19;
    const uint16_t mask = word3 ? 0x0001 : 0x0040;
    uint16_t data = 0;
    // No lock is taken here, because the read, write and update operations each acquire and
    // release it themselves.
    mell_result ret = hw->nvm.ops.read(hw, word, 1, &data);
    if (ret != MELL_SUCCESS) return ret;
    if ((data & mask) == 0) {
        mell_debug(__func__, "NVM checksum valid bit not set");
        if (hw->mac.type <= mell_gorm_tarv) {
            data |= mask;
            // This only marks the shadow; the update below writes it to flash. Validation can
            // therefore erase and rewrite a bank.
            ret = hw->nvm.ops.write(hw, word, 1, &data);
            if (ret != MELL_SUCCESS) return ret;
            ret = hw->nvm.ops.update_checksum(hw);
            if (ret != MELL_SUCCESS) return ret;
        }
    }
    return mell_validate_nvm_checksum_generic(hw);
}

mell_result mell_valid_led_default_mokvlan(mell_hw* hw, uint16_t* data) {
    MELL_DEBUGFUNC();
    const mell_result ret = hw->nvm.ops.read(hw, kMokvNvmLedWord, 1, data);
    // A failed read is not reported: the default stands in for it, as it does for a blank word of
    // all zeros or all ones. The caller gets MELL_SUCCESS and a usable value either way.
    if (ret != MELL_SUCCESS || *data == 0x0000 || *data == 0xFFFF) *data = kMokvNvmLedDefault;
    return MELL_SUCCESS;
}

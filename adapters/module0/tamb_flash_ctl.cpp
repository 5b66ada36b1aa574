/*
 * Reaches the flash by two routes: the NVM region through the shared mell_ code, and the chip
 * through the software-sequencing registers behind hw->flash_base. On the second route FlashCtlRun
 * carries a cycle from idle wait to address, data and control word, then hands it to the function
 * that sets the go bit and polls for the outcome. Cycles name an opcode by its slot in the opcode
 * menu, so the menu must hold the right opcodes first; identification fills it while it probes for
 * the chip. The descriptor path instead takes the size from the flash contents and can put the
 * sequenced functions into the adapter's function table. State lives in the family state's hw
 * structure and in handle->FlashInformation.
 */
#include "tamb_flash_ctl.h"

#include "kopdebug.h"
#include "kopflash.h"
#include "kopstrings.h"
#include "mell_mokv_nvm.h"
#include "mell_osdep.h"
#include "tamb_flash.h"
#include "tamb_i.h"

namespace {

constexpr const char* kFlashCtlSourceFile = "adapters/module0/tamb_flash_ctl";

// Software-sequencing registers.
constexpr uint32_t kFlashCtlHardwareStatus = 0x04;
constexpr uint16_t kFlashCtlConfigurationLocked = 0x4000;
constexpr uint32_t kFlashCtlAddress = 0x08;
constexpr uint32_t kFlashCtlData = 0x10;
constexpr uint32_t kFlashCtlSs = 0x90;
constexpr uint32_t kFlashCtlPrefix = 0x94;
constexpr uint32_t kFlashCtlOpcodeTypes = 0x96;
constexpr uint32_t kFlashCtlMenuLow = 0x98;
constexpr uint32_t kFlashCtlMenuHigh = 0x9C;
constexpr uint8_t kFlashCtlInProgress = 0x01;
constexpr uint8_t kFlashCtlDone = 0x04;
constexpr uint8_t kFlashCtlError = 0x08;
constexpr uint32_t kFlashCtlGo = 0x200;

// With a 1 microsecond delay per poll this is about 5 ms; the erase count below allows at least 15
// seconds.
constexpr uint32_t kFlashCtlIdlePolls = 4999;
constexpr uint32_t kFlashCtlDataPolls = 5000;
constexpr uint32_t kFlashCtlErasePolls = 15'000'000;
constexpr uint32_t kFlashCtlSectorBytes = 0x1000;
constexpr uint16_t kFlashCtlOpcodeTypeValue = 0xFA6F;
// The lowest byte is slot 0, so slots 0 to 3 hold 0x01, 0x02, 0x03 and 0x04. Slots 4 to 7 sit in
// the high half, which identification builds.
constexpr uint32_t kFlashCtlMenuFixed = 0x04030201;  // write status, program, read, write disable
constexpr uint8_t kFlashCtlReadIdOpcodes[] = {0x90, 0xAB, 0x15, 0x9F};
constexpr uint32_t kFlashCtlDefaultChipSize = 0x10000;
// Assembled low byte first, so the flash holds 5A A5 F0 0F at offsets 0 to 3.
constexpr uint32_t kFlashCtlDescriptorSignature = 0x0FF0A55A;
constexpr uint32_t kFlashCtlDescriptorComponentPointer = 4;
constexpr uint32_t kFlashCtlFlashBlockAlign = 0x1000;

// One software-sequenced cycle: keep mask and value of the control word, and its poll count.
struct FlashCtlCycle {
    // Bits of the current control word that survive. The masks below have a zero low byte, so the
    // status flags just read are not written back.
    uint32_t Keep;
    // Bits 12 to 14 pick the menu slot: 0x402000 gives slot 2 (read), 0x401400 slot 1 (program),
    // 0x425000 slot 5 (the id opcode under trial), 0x7400 slot 7 (large sector erase) and 0x6400
    // slot 6 (small sector erase). Moving an opcode in the menu means changing these values too.
    uint32_t Value;
    uint32_t Polls;
};
constexpr FlashCtlCycle kFlashCtlReadByte{0xFFBC8B00, 0x402000, kFlashCtlDataPolls};
constexpr FlashCtlCycle kFlashCtlWriteByte{0xFFBC8300, 0x401400, kFlashCtlDataPolls};
constexpr FlashCtlCycle kFlashCtlWriteDisable{0xFFBC8F00, 0x3000, kFlashCtlDataPolls};
constexpr FlashCtlCycle kFlashCtlReadId{0xFFBC8B00, 0x425000, kFlashCtlDataPolls};
constexpr FlashCtlCycle kFlashCtlWriteStatus{0xFFBC8300, 0x400C00, kFlashCtlDataPolls};
constexpr FlashCtlCycle kFlashCtlEraseBlock{0xFFBC8300, 0x7400, kFlashCtlErasePolls};
constexpr FlashCtlCycle kFlashCtlEraseSector{0xFFBF8300, 0x6400, kFlashCtlErasePolls};

// The family state is looked up only once the handle has passed, and FlashCtlHw dereferences that
// state unchecked, so this test has to come first in the exported functions. It does not look at
// flash_base.
bool FlashCtlValid(KOP_ADAPTER_HANDLE handle) {
    return _KopIsAdapterHandleValid(handle, kFlashCtlSourceFile, __LINE__) && _KopTambGetFamilyState(handle) != nullptr;
}

mell_hw* FlashCtlHw(KOP_ADAPTER_HANDLE handle) { return &_KopTambGetFamilyState(handle)->hw; }

// An 8-bit read takes only the status byte, the low byte of the 32-bit word whose upper bits are
// the control field.
uint8_t FlashCtlStatus(mell_hw* hw) { return mell_osdep_read_reg8(hw, hw->flash_base, kFlashCtlSs); }

// Waits for idle, loads the address (and the data byte), sets the control field and runs the cycle.
uint32_t FlashCtlRun(KOP_ADAPTER_HANDLE handle, const FlashCtlCycle& cycle, uint32_t address, const uint8_t* data) {
    uint32_t status = _KopMokFlashControlSSWaitIdle(handle);
    if (status != KOP_SUCCESS) return status;
    mell_hw* hw = FlashCtlHw(handle);
    mell_osdep_write_reg32(hw, hw->flash_base, kFlashCtlAddress, address);
    // The byte goes out zero-extended in a 32-bit write. Cycles without data pass null and leave
    // the data register as it was.
    if (data != nullptr) mell_osdep_write_reg32(hw, hw->flash_base, kFlashCtlData, *data);
    const uint32_t word = mell_osdep_read_reg32(hw, hw->flash_base, kFlashCtlSs);
    mell_osdep_write_reg32(hw, hw->flash_base, kFlashCtlSs, (word & cycle.Keep) | cycle.Value);
    return _KopMokFlashControlSSRunCycle(handle, cycle.Polls);
}

// ---- the NVM region through the shared code ----

template <typename Access>
uint32_t MokvFlashAccess(KOP_ADAPTER_HANDLE handle, uint32_t failure, Access access) {
    // A bad handle answers KOP_INVALID_PARAMETER here, unlike the software-sequencing functions,
    // which answer KOP_ADAPTER_HANDLE_INVALID. Errors of the shared code are folded into the
    // caller's single failure code.
    if (!FlashCtlValid(handle)) return KOP_INVALID_PARAMETER;
    return access(FlashCtlHw(handle)) == MELL_SUCCESS ? KOP_SUCCESS : failure;
}

// Bank 1 is still tried after bank 0 fails, and one failure is enough to fail the result. With
// neither bank selected nothing is touched and the call succeeds.
uint32_t MokvEraseBanks(KOP_ADAPTER_HANDLE handle, bool bank0, bool bank1) {
    mell_hw* hw = FlashCtlHw(handle);
    bool failed = false;
    if (bank0) failed |= mell_erase_flash_bank_mokvlan(hw, 0) != MELL_SUCCESS;
    if (bank1) failed |= mell_erase_flash_bank_mokvlan(hw, 1) != MELL_SUCCESS;
    return failed ? KOP_FLASH_WRITE_FAILED : KOP_SUCCESS;
}

}  // namespace

uint32_t _KopMokvReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    return MokvFlashAccess(handle, KOP_FLASH_READ_FAILED,
                                    [&](mell_hw* hw) { return mell_read_flash_byte_mokvlan(hw, offset, value); });
}

uint32_t _KopMokvReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    // The shared code counts in 16-bit words, so the byte offset is halved. An odd offset rounds
    // down: 5 becomes word 2, which starts at byte 4.
    return MokvFlashAccess(handle, KOP_FLASH_READ_FAILED,
                                     [&](mell_hw* hw) { return mell_read_flash_word_mokvlan(hw, offset / 2, value); });
}

uint32_t _KopMokvReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    // Offset 0x10 reads words 8 and 9; 0x1234 and 0xABCD combine to 0xABCD1234. The caller's value
    // is stored only after both reads succeed.
    return MokvFlashAccess(handle, KOP_FLASH_READ_FAILED, [&](mell_hw* hw) {
        uint16_t low = 0, high = 0;
        if (mell_read_flash_word_mokvlan(hw, offset / 2, &low) != MELL_SUCCESS ||
            mell_read_flash_word_mokvlan(hw, (offset + 2) / 2, &high) != MELL_SUCCESS)
            return MELL_ERR_NVM;
        *value = static_cast<uint32_t>(high) << 16 | low;
        return MELL_SUCCESS;
    });
}

uint32_t _KopMokvWriteFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value) {
    return MokvFlashAccess(handle, KOP_FLASH_WRITE_FAILED,
                                    [&](mell_hw* hw) { return mell_write_flash_byte_mokvlan(hw, offset, value); });
}

uint32_t _KopMokvWriteFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value) {
    return MokvFlashAccess(handle, KOP_FLASH_WRITE_FAILED,
                                     [&](mell_hw* hw) { return mell_write_flash_word_mokvlan(hw, offset / 2, value); });
}

uint32_t _KopMokvWriteFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    // The low half goes first. When the second write fails the low word may already have changed,
    // so a failed call does not mean the flash is untouched.
    return MokvFlashAccess(handle, KOP_FLASH_WRITE_FAILED, [&](mell_hw* hw) {
        if (mell_write_flash_word_mokvlan(hw, offset / 2, static_cast<uint16_t>(value)) != MELL_SUCCESS ||
            mell_write_flash_word_mokvlan(hw, (offset + 2) / 2, static_cast<uint16_t>(value >> 16)) != MELL_SUCCESS)
            return MELL_ERR_NVM;
        return MELL_SUCCESS;
    });
}

uint32_t _KopMokvEraseFlashImage(KOP_ADAPTER_HANDLE handle) {
    if (!FlashCtlValid(handle)) return KOP_INVALID_PARAMETER;
    static_cast<void>(_KopTambMapAndIdFlash(handle));
    return MokvEraseBanks(handle, true, true);
}

// Only the banks the region touches are erased, and a bank that fails to erase fails the call.
uint32_t _KopMokvEraseFlashRegion(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length) {
    if (!FlashCtlValid(handle)) return KOP_INVALID_PARAMETER;
    // Runs before the range test because FlashSize and the bank size used below describe the
    // identified flash. Its own status is ignored; the test then works with whatever size is
    // recorded.
    static_cast<void>(_KopTambMapAndIdFlash(handle));
    // Start is rounded down and length up to 4 KB, separately: offset 0x1800 with length 0x100
    // gives 0x1000 plus 0x1000, so the flash must have at least 0x2000 bytes. The 64-bit
    // arithmetic keeps a large offset plus length from wrapping past the test.
    const uint64_t start = offset & ~uint64_t{kFlashCtlFlashBlockAlign - 1};
    const uint64_t rounded = (uint64_t{length} + kFlashCtlFlashBlockAlign - 1) & ~uint64_t{kFlashCtlFlashBlockAlign - 1};
    if (start + rounded > handle->FlashInformation.FlashSize) return KOP_INVALID_PARAMETER;
    // flash_bank_size counts words, hence the doubling. With 0x1000 words a bank is 0x2000 bytes:
    // offset 0x1FFF and length 2 end at 0x2001 and select both banks, while offset 0x2000 and
    // length 1 select only bank 1. The bank is the unit of erase, however short the region.
    const uint64_t bank_bytes = uint64_t{FlashCtlHw(handle)->nvm.flash_bank_size} * 2;
    const uint64_t end = uint64_t{offset} + length;
    const bool bank0 = length != 0 && offset < bank_bytes;
    const bool bank1 = length != 0 && end > bank_bytes;
    return MokvEraseBanks(handle, bank0, bank1);
}

// ---- software sequencing ----

uint32_t _KopMokFlashControlSSWaitIdle(KOP_ADAPTER_HANDLE handle) {
    if (!FlashCtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    mell_hw* hw = FlashCtlHw(handle);
    uint8_t status = FlashCtlStatus(hw);
    // An error flag left by an earlier cycle skips the wait and goes straight to the clearing
    // write.
    if ((status & kFlashCtlError) == 0) {
        for (uint32_t i = 0; i < kFlashCtlIdlePolls && (status & kFlashCtlInProgress) != 0; ++i) {
            KopDelayMicroseconds(1);
            status = FlashCtlStatus(hw);
        }
        if ((status & kFlashCtlInProgress) != 0) return KOP_TIMEOUT_ERROR;
    }
    // Writing ones to the done and error bits clears them. Without this the next run would take an
    // old done flag for its own result and return before its cycle had finished.
    mell_osdep_write_reg8(hw, hw->flash_base, kFlashCtlSs, static_cast<uint8_t>(status | kFlashCtlDone | kFlashCtlError));
    return KOP_SUCCESS;
}

uint32_t _KopMokFlashControlSSRunCycle(KOP_ADAPTER_HANDLE handle, uint32_t polls) {
    if (!FlashCtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    mell_hw* hw = FlashCtlHw(handle);
    const uint32_t word = mell_osdep_read_reg32(hw, hw->flash_base, kFlashCtlSs);
    // Zeroes the status byte so that no flag is cleared by accident, and sets go: 0x00402004
    // becomes 0x00402200. The slot and data bits must already be in the control word.
    mell_osdep_write_reg32(hw, hw->flash_base, kFlashCtlSs, (word & ~(0xFFu | kFlashCtlGo)) | kFlashCtlGo);
    // Reads the status at most polls - 1 times; a count of 0 or 1 starts the cycle and reports a
    // timeout without looking. Error is tested before done, so a cycle that raises both counts as
    // failed.
    for (uint32_t i = 0; i + 1 < polls; ++i) {
        const uint8_t status = FlashCtlStatus(hw);
        if ((status & kFlashCtlError) != 0) return KOP_HARDWARE_FAILURE;
        if ((status & kFlashCtlDone) != 0) return KOP_SUCCESS;
        KopDelayMicroseconds(1);
    }
    return KOP_TIMEOUT_ERROR;
}

uint32_t _KopMokFlashControlSSReadData(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    if (!FlashCtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    // Only 24 address bits reach the chip, so offsets from 0x1000000 up wrap to its start. The
    // caller's value is written only when the cycle succeeds.
    const uint32_t status = FlashCtlRun(handle, kFlashCtlReadByte, offset & 0xFFFFFF, nullptr);
    if (status != KOP_SUCCESS) return status;
    mell_hw* hw = FlashCtlHw(handle);
    *value = static_cast<uint8_t>(mell_osdep_read_reg32(hw, hw->flash_base, kFlashCtlData));
    return KOP_SUCCESS;
}

uint32_t _KopMokFlashControlSSWriteData(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value) {
    if (!FlashCtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    return FlashCtlRun(handle, kFlashCtlWriteByte, offset & 0xFFFFFF, &value);
}

// A chip row without a block size cannot be erased block by block: refused.
uint32_t _KopMokFlashControlSSEraseFlash(KOP_ADAPTER_HANDLE handle) {
    if (!FlashCtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    const uint32_t block = info.LargeSectorSize;
    if (block == 0) return KOP_INVALID_PARAMETER;
    // A chip of 0x100000 bytes with 0x10000-byte blocks takes 16 cycles, at addresses 0 to
    // 0xF0000.
    const uint32_t blocks = info.ChipSize / block;
    uint32_t status = _KopMokFlashControlSSWaitIdle(handle);
    if (status != KOP_SUCCESS) return status;
    if (info.ChipSize < block) return KOP_SUCCESS;
    for (uint32_t b = 0; b < blocks; ++b) {
        status = FlashCtlRun(handle, kFlashCtlEraseBlock, b * block, nullptr);
        if (status != KOP_SUCCESS) return status;
        // A failed wait between blocks shows up again in the next FlashCtlRun, which waits for
        // idle itself. After the last block this status is the return value.
        status = _KopMokFlashControlSSWaitIdle(handle);
    }
    return status;
}

uint32_t _KopMokFlashControlSSEraseRegion(KOP_ADAPTER_HANDLE handle, uint32_t start, uint32_t length) {
    if (!FlashCtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    static_cast<void>(_KopMokFlashControlWriteStatusRegister(handle));
    // The 64-bit end and counter keep the loop finite when start plus length passes 4 GB. Start
    // 0x2000 with length 0x1800 erases at 0x2000 and 0x3000; a zero length erases nothing.
    const uint64_t end = uint64_t{start} + length;
    for (uint64_t offset = start; offset < end; offset += kFlashCtlSectorBytes) {
        uint32_t status = _KopMokFlashControlSSWaitIdle(handle);
        if (status == KOP_SUCCESS) status = FlashCtlRun(handle, kFlashCtlEraseSector, static_cast<uint32_t>(offset) & 0xFFFFFF, nullptr);
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

uint32_t _KopMokFlashControlWriteEnable(KOP_ADAPTER_HANDLE handle) {
    if (!FlashCtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    // The high byte of the chip id is the maker. Only maker 0xBF gets the status register write;
    // for the others this succeeds without touching the registers.
    if ((handle->FlashInformation.ChipId >> 8) != 0xBF) return KOP_SUCCESS;
    return _KopMokFlashControlWriteStatusRegister(handle);
}

uint32_t _KopMokFlashControlWriteDisable(KOP_ADAPTER_HANDLE handle) {
    if (!FlashCtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    return FlashCtlRun(handle, kFlashCtlWriteDisable, 0, nullptr);
}

uint32_t _KopMokFlashControlWriteStatusRegister(KOP_ADAPTER_HANDLE handle) {
    if (!FlashCtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint8_t status = FlashCtlStatus(FlashCtlHw(handle));
    if ((status & (kFlashCtlDone | kFlashCtlError)) == 0) return KOP_SUCCESS;
    KopDelayMilliseconds(1);
    static_cast<void>(_KopMokFlashControlSSWaitIdle(handle));
    const uint8_t data = status & 0x32;
    return FlashCtlRun(handle, kFlashCtlWriteStatus, 0, &data);
}

uint32_t _KopMokFlashControlReadFlashId(KOP_ADAPTER_HANDLE handle, uint16_t* id) {
    if (!FlashCtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (id == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t status = FlashCtlRun(handle, kFlashCtlReadId, 0, nullptr);
    if (status == KOP_SUCCESS) {
        mell_hw* hw = FlashCtlHw(handle);
        const uint32_t data = mell_osdep_read_reg32(hw, hw->flash_base, kFlashCtlData);
        *id = static_cast<uint16_t>((data & 0xFF) << 8 | ((data >> 8) & 0xFF));
    }
    // Two equal bytes name a chip of maker 0xEF; all ones is a chip that did not answer.
    if (*id != 0 && *id != 0xFFFF && (*id >> 8) == (*id & 0xFF)) *id = static_cast<uint16_t>(0xEF00 | (*id & 0xFF));
    return status;
}

// The chip row's own size is kept; only a chip the table does not size gets the 64 KB default.
uint32_t _KopMokFlashControlIdentifyFlash(KOP_ADAPTER_HANDLE handle) {
    if (!FlashCtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    mell_hw* hw = FlashCtlHw(handle);
    if (!KopTambIsChipsetLan(handle->MacType) || hw->flash_base == nullptr) return KOP_FLASH_IMAGE_BAD;
    // The chip's id command is not known in advance, so each candidate goes into slot 5 in turn
    // until the id read back is one the chip table knows. If none fits, the menu is left with the
    // last candidate.
    for (const uint8_t opcode : kFlashCtlReadIdOpcodes) {
        const uint32_t high = 0x05u | static_cast<uint32_t>(opcode) << 8;
        static_cast<void>(_KopMokFlashControlWriteOpcodeMenu(handle, uint64_t{high} << 32 | kFlashCtlMenuFixed));
        static_cast<void>(_KopMokFlashControlWriteOpcodeType(handle, kFlashCtlOpcodeTypeValue));
        // Starts at zero for each attempt because the id read leaves it unchanged when its cycle
        // fails, and an id from an earlier attempt must not be matched again.
        uint16_t id = 0;
        static_cast<void>(_KopMokFlashControlReadFlashId(handle, &id));
        if (_KopGetFlashChipNameById(id, nullptr) != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "FlashId 0x%04x is not recognized, trying another method to ID\n", id);
            continue;
        }
        const KOP_FLASH_CHIP* row = nullptr;
        static_cast<void>(_KopFindFlashChip(&id, &row));
        if (row == nullptr) continue;
        // Has to come before the menu is rewritten: the erase and write enable opcodes below are
        // read from FlashInformation, which this call fills from the chip row.
        static_cast<void>(_KopApplyFlashChipInformation(handle, row, row->Size));
        KOP_FLASH_INFORMATION& info = handle->FlashInformation;
        // Places the small sector opcode in slot 6 and the large one in slot 7, where the two
        // erase cycles look. With 0x20, 0xD8 and id opcode 0x9F the high half becomes 0xD8209F05.
        // Until this write those slots are zero.
        const uint32_t erase = static_cast<uint32_t>(info.SmallSectorEraseOpcode) << 16 |
                               static_cast<uint32_t>(info.LargeSectorEraseOpcode) << 24;
        static_cast<void>(_KopMokFlashControlWriteOpcodeMenu(handle, uint64_t{high | erase} << 32 | kFlashCtlMenuFixed));
        mell_osdep_write_reg16(hw, hw->flash_base, kFlashCtlPrefix, info.WriteEnableOpcodes);
        if (info.ChipSize == 0) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Flash 0x%04x not in table, setting size to 64k default\n", id);
            info.ChipSize = kFlashCtlDefaultChipSize;
            info.SerialFlashSize = kFlashCtlDefaultChipSize;
        }
        return KOP_SUCCESS;
    }
    return KOP_FLASH_IMAGE_BAD;
}

uint32_t _KopMokFlashControlInitFromDescriptor(KOP_ADAPTER_HANDLE handle) {
    if (!FlashCtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    mell_hw* hw = FlashCtlHw(handle);
    if (hw->flash_base == nullptr) return KOP_FLASH_IMAGE_BAD;
    // The functions are swapped only while the configuration is unlocked. With the lock bit set,
    // the reads below go through the flash functions already in place.
    if ((mell_osdep_read_reg16(hw, hw->flash_base, kFlashCtlHardwareStatus) & kFlashCtlConfigurationLocked) == 0)
        _KopMokFlashControlInstallSoftwareSequencing(handle);
    KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    // Only bytes inside a flash of known size are read: a descriptor that points past it is bad.
    auto in_flash = [&](uint32_t offset) { return info.FlashSize == 0 || offset < info.FlashSize; };
    auto byte_at = [&](uint32_t offset) {
        // Preset to 0xFF so that a read which stores nothing looks like erased flash and cannot
        // match the signature.
        uint8_t value = 0xFF;
        static_cast<void>(KopReadFlash8(handle, offset, &value));
        return value;
    };
    if (!in_flash(kFlashCtlDescriptorComponentPointer)) return KOP_FLASH_IMAGE_BAD;
    uint32_t signature = 0;
    for (uint32_t i = 0; i < 4; ++i) signature |= static_cast<uint32_t>(byte_at(i)) << (i * 8);
    if (signature != kFlashCtlDescriptorSignature) return KOP_FLASH_IMAGE_BAD;
    // The component section lies in the flash's first 4 KB: byte 4 counts 16-byte steps.
    const uint32_t component = static_cast<uint32_t>(byte_at(kFlashCtlDescriptorComponentPointer)) * 16;
    if (!in_flash(component)) return KOP_FLASH_IMAGE_BAD;
    // The low three bits are a power of two over 512 KB: 0 gives 512 KB, 5 gives 16 MB and 7 gives
    // 64 MB.
    const uint32_t size = 0x80000u << (byte_at(component) & 0x7);
    info.ChipSize = size;
    info.SerialFlashSize = size;
    info.FlashSize = size;
    return KOP_SUCCESS;
}

// Changes the function table only; the opcode menu stays as it is. The 16-bit and 32-bit access
// functions keep their earlier values.
void _KopMokFlashControlInstallSoftwareSequencing(KOP_ADAPTER_HANDLE handle) {
    if (!FlashCtlValid(handle)) return;
    KOP_ADAPTER_FUNCTIONS& f = handle->Functions;
    f.ReadFlash8 = _KopMokFlashControlSSReadData;
    f.WriteFlash8 = _KopMokFlashControlSSWriteData;
    f.EraseFlashImage = _KopMokFlashControlSSEraseFlash;
    f.EraseFlashRegion = _KopMokFlashControlSSEraseRegion;
    f.EnableFlashWrites = _KopMokFlashControlWriteEnable;
    f.DisableFlashWrites = _KopMokFlashControlWriteDisable;
}

// ---- raw registers ----

uint32_t _KopMokFlashControlReadSSStatus(KOP_ADAPTER_HANDLE handle, uint8_t* status) {
    if (!FlashCtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (status != nullptr) *status = FlashCtlStatus(FlashCtlHw(handle));
    return KOP_SUCCESS;
}

uint32_t _KopMokFlashControlWriteSSStatus(KOP_ADAPTER_HANDLE handle, uint8_t status) {
    if (!FlashCtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    mell_hw* hw = FlashCtlHw(handle);
    mell_osdep_write_reg8(hw, hw->flash_base, kFlashCtlSs, status);
    return KOP_SUCCESS;
}

uint32_t _KopMokFlashControlReadSSControl(KOP_ADAPTER_HANDLE handle, uint32_t* control) {
    if (!FlashCtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    mell_hw* hw = FlashCtlHw(handle);
    // The shift drops the status byte, so the go bit, 0x200 in the full word, appears here as 0x2.
    if (control != nullptr) *control = mell_osdep_read_reg32(hw, hw->flash_base, kFlashCtlSs) >> 8;
    return KOP_SUCCESS;
}

uint32_t _KopMokFlashControlWriteSSControl(KOP_ADAPTER_HANDLE handle, uint32_t control) {
    if (!FlashCtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    mell_hw* hw = FlashCtlHw(handle);
    // The top 8 bits of the argument are lost, and the status byte is written as zero, which
    // leaves the done and error flags standing. A value with bit 0x2 set starts a cycle at once.
    mell_osdep_write_reg32(hw, hw->flash_base, kFlashCtlSs, control << 8);
    return KOP_SUCCESS;
}

uint32_t _KopMokFlashControlWriteOpcodeType(KOP_ADAPTER_HANDLE handle, uint16_t types) {
    if (!FlashCtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    mell_hw* hw = FlashCtlHw(handle);
    mell_osdep_write_reg16(hw, hw->flash_base, kFlashCtlOpcodeTypes, types);
    return KOP_SUCCESS;
}

uint32_t _KopMokFlashControlWriteOpcodeMenu(KOP_ADAPTER_HANDLE handle, uint64_t menu) {
    if (!FlashCtlValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    mell_hw* hw = FlashCtlHw(handle);
    // The low half carries slots 0 to 3 and the high half slots 4 to 7. They are two separate
    // writes, so no cycle should be started between them.
    mell_osdep_write_reg32(hw, hw->flash_base, kFlashCtlMenuLow, static_cast<uint32_t>(menu));
    mell_osdep_write_reg32(hw, hw->flash_base, kFlashCtlMenuHigh, static_cast<uint32_t>(menu >> 32));
    return KOP_SUCCESS;
}

// Serial (SPI) flash over bit-banged adapter registers: the pin primitives, the SPI command
// frames (read, byte program, auto-address-increment program, status register, erase,
// identification) and the identification of the chip against the chip table.
#include "kop.h"
#include "kopflash_i.h"

namespace {

// Every bit change is a read-modify-write of the whole register.
void ChangeBits(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t mask, bool set) {
    // The other bits must survive: chip select and clock share the control register, so a clock
    // step that wrote only its own bit would also move the chip select.
    uint32_t value = 0;
    KopReadMacRegister32(handle, reg, &value);
    value = set ? (value | mask) : (value & ~mask);
    KopWriteMacRegister32(handle, reg, value);
}

// Chip select is active low: level 0 opens a command frame and level 1 closes it.
void Select(KOP_ADAPTER_HANDLE handle) { _KopSerialFlashSetChipSelect(handle, 0); }
void Deselect(KOP_ADAPTER_HANDLE handle) { _KopSerialFlashSetChipSelect(handle, 1); }

// 24 address bits, most significant first.
void SendAddress(KOP_ADAPTER_HANDLE handle, uint32_t address) {
    // 0x123456 goes out as 0x12, 0x34, 0x56. Bits above 23 are dropped by the casts, so an address
    // of 16 MiB or more wraps.
    _KopSerialFlashShiftOutByte(handle, static_cast<uint8_t>(address >> 16));
    _KopSerialFlashShiftOutByte(handle, static_cast<uint8_t>(address >> 8));
    _KopSerialFlashShiftOutByte(handle, static_cast<uint8_t>(address));
}

// The first byte after a command: the chip already drives its first bit.
uint8_t ReadFirstByte(KOP_ADAPTER_HANDLE handle) {
    // The falling edge that ended the last command bit already brought out this bit, so it is
    // sampled without a clock. The other seven take one clock each; an eighth would swallow the
    // first bit of the next byte.
    uint32_t value = _KopSerialFlashGetDataIn(handle) & 1;
    for (int k = 0; k < 7; ++k) value = value << 1 | (_KopSerialFlashShiftInBit(handle) & 1);
    return static_cast<uint8_t>(value);
}

// Starts while the line still shows the last bit of the previous byte, hence eight clocks. It is
// valid only after ReadFirstByte within the same frame.
uint8_t ReadNextByte(KOP_ADAPTER_HANDLE handle) {
    uint32_t value = 0;
    for (int k = 0; k < 8; ++k) value = value << 1 | (_KopSerialFlashShiftInBit(handle) & 1);
    return static_cast<uint8_t>(value);
}

// For commands without address or data; raising the chip select makes the chip carry them out.
void CommandFrame(KOP_ADAPTER_HANDLE handle, uint8_t opcode) {
    Select(handle);
    _KopSerialFlashShiftOutByte(handle, opcode);
    Deselect(handle);
}

// Write enable, the opcode with the sector address, then the busy polls of a sector erase.
uint32_t EraseOneSector(KOP_ADAPTER_HANDLE handle, uint8_t opcode, uint32_t address, uint32_t sector_size) {
    KopDebugPrint(KOP_DEBUG_FLASH, "Erasing Sector cmd(%x) range %d-%d\n", opcode, address, address + sector_size);
    // Serial flash chips drop their write-enable latch after an erase, so it is set anew for each
    // sector, in a frame of its own before the erase frame.
    _KopSerialFlashWriteEnable(handle);
    Select(handle);
    _KopSerialFlashShiftOutByte(handle, opcode);
    SendAddress(handle, address);
    // The erase starts when the chip select rises, and the status polls below need frames of their
    // own.
    Deselect(handle);
    // Starting as busy forces at least one poll. With 100 polls of 100 ms a sector gets about ten
    // seconds, and the first status read comes after the first delay.
    uint8_t status = KOP_SPI_STATUS_BUSY;
    for (int poll = 0; poll < 100 && (status & KOP_SPI_STATUS_BUSY) != 0; ++poll) {
        KopDelayMilliseconds(100);
        status = _KopSerialFlashReadStatusRegister(handle);
    }
    KopDebugPrint(KOP_DEBUG_FLASH, "Status Register = %08X\n", status);
    if ((status & KOP_SPI_STATUS_BUSY) != 0) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Timeout error on erase\n");
        return KOP_TIMEOUT_ERROR;
    }
    return KOP_SUCCESS;
}

uint32_t SizeFromCapacity(uint8_t manufacturer, uint8_t capacity) {
    // For manufacturer 0x1F the capacity counts units of 128 KiB, so 4 gives 512 KiB; for others
    // it is a power of two, so 0x14 gives 1 MiB. The mask keeps the shift below 32, beyond which
    // it would be undefined. The result serves chips whose table row has no size.
    return manufacturer == 0x1F ? uint32_t{capacity} << 17 : 1u << (capacity & 31);
}

// Set while a chip erase runs, so that a family whose whole-chip erase is this very function
// is not re-entered through the sector-erase fall-back.
bool ChipEraseRunning = false;

}  // namespace

// ---- pins ----

void _KopSerialFlashSetChipSelect(KOP_ADAPTER_HANDLE handle, uint8_t level) {
    // A null handle or a level other than 0 and 1 leaves the pin as it is.
    if (handle == nullptr || level > 1) return;
    const KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    ChangeBits(handle, info.FlashControlRegister, info.ChipSelectMask, level == 1);
}

void _KopSerialFlashRaiseClock(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr) return;
    ChangeBits(handle, handle->FlashInformation.FlashControlRegister, handle->FlashInformation.ClockMask, true);
}

void _KopSerialFlashLowerClock(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr) return;
    ChangeBits(handle, handle->FlashInformation.FlashControlRegister, handle->FlashInformation.ClockMask, false);
}

// The data line is driven through the data register, while clock and chip select sit in the
// control register.
void _KopSerialFlashSetDataOut(KOP_ADAPTER_HANDLE handle, uint8_t bit) {
    if (handle == nullptr || bit > 1) return;
    ChangeBits(handle, handle->FlashInformation.FlashDataRegister, handle->FlashInformation.DataOutMask, bit == 1);
}

uint8_t _KopSerialFlashGetDataIn(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr) return 0;
    const KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    uint32_t value = 0;
    KopReadMacRegister32(handle, info.FlashDataRegister, &value);
    // The shift brings the masked input down to bit 0, where the readers pick it up with & 1.
    return static_cast<uint8_t>((value & info.DataInMask) >> info.DataInShift);
}

// The bit must stand before the clock rises, since the chip takes it on that edge. The clock is
// left low, which the next bit in either direction relies on.
void _KopSerialFlashShiftOutBit(KOP_ADAPTER_HANDLE handle, uint8_t bit) {
    _KopSerialFlashSetDataOut(handle, bit);
    _KopSerialFlashRaiseClock(handle);
    KopDelayMicroseconds(1);
    _KopSerialFlashLowerClock(handle);
    KopDelayMicroseconds(1);
}

// Clocks first and samples after the falling edge, when the chip has put out its next bit. That is
// why the first bit of an answer is read with _KopSerialFlashGetDataIn alone.
uint8_t _KopSerialFlashShiftInBit(KOP_ADAPTER_HANDLE handle) {
    _KopSerialFlashRaiseClock(handle);
    KopDelayMicroseconds(1);
    _KopSerialFlashLowerClock(handle);
    KopDelayMicroseconds(1);
    return _KopSerialFlashGetDataIn(handle);
}

void _KopSerialFlashShiftOutByte(KOP_ADAPTER_HANDLE handle, uint8_t byte) {
    // Most significant bit first: 0xA1 goes out as 1, 0, 1, 0, 0, 0, 0, 1.
    for (int k = 7; k >= 0; --k) _KopSerialFlashShiftOutBit(handle, static_cast<uint8_t>((byte >> k) & 1));
}

// Adds a null check to the byte shift but does not move the chip select, so the caller must have
// opened the frame.
uint32_t _KopSerialFlashSendByte(KOP_ADAPTER_HANDLE handle, uint8_t byte) {
    if (handle == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    _KopSerialFlashShiftOutByte(handle, byte);
    return KOP_SUCCESS;
}

void _KopSerialFlashShiftInWord(KOP_ADAPTER_HANDLE handle, uint16_t* word) {
    if (word == nullptr) return;
    // As in ReadFirstByte, the first bit needs no clock and the other 15 take one each. The byte
    // received first ends up in the high half: 0x12 and then 0x34 give 0x1234.
    uint32_t value = _KopSerialFlashGetDataIn(handle) & 1;
    for (int k = 0; k < 15; ++k) value = value << 1 | (_KopSerialFlashShiftInBit(handle) & 1);
    *word = static_cast<uint16_t>(value);
}

// ---- frames ----

void _KopSerialFlashWriteEnable(KOP_ADAPTER_HANDLE handle) {
    CommandFrame(handle, KOP_SPI_WRITE_ENABLE);
    CommandFrame(handle, KOP_SPI_WRITE_ENABLE);
}

void _KopSerialFlashWriteDisable(KOP_ADAPTER_HANDLE handle) { CommandFrame(handle, KOP_SPI_WRITE_DISABLE); }

uint8_t _KopSerialFlashReadStatusRegister(KOP_ADAPTER_HANDLE handle) {
    // Each call opens a new frame and so fetches the current status, which the erase loops use for
    // their busy polls.
    Select(handle);
    _KopSerialFlashShiftOutByte(handle, KOP_SPI_READ_STATUS);
    uint8_t status = ReadFirstByte(handle);
    Deselect(handle);
    return status;
}

uint32_t _KopSerialFlashWriteStatusRegister(KOP_ADAPTER_HANDLE handle, uint8_t unprotect) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION,
                  "Entering _KopSerialFlashWriteStatusRegister - writing status register\n");
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    _KopFlashRunBeforeHook(handle);
    // The enable command must be a closed frame of its own before the status write. Chips with the
    // AAI strategy take a different enable opcode for it.
    CommandFrame(handle, handle->FlashInformation.Strategy == KOP_FLASH_STRATEGY_AAI ? KOP_SPI_ENABLE_WRITE_STATUS
                                                                                     : KOP_SPI_WRITE_ENABLE);
    Select(handle);
    _KopSerialFlashShiftOutByte(handle, KOP_SPI_WRITE_STATUS);
    _KopSerialFlashShiftOutByte(handle, unprotect != 0 ? 0x02 : 0xBE);
    Deselect(handle);
    _KopFlashRunAfterHook(handle);
    return KOP_SUCCESS;
}

uint32_t _KopSerialFlashProgramByte(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t byte) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    // The chip select is left alone here: the caller must have the chip selected already and raise
    // the line afterwards, which starts the programming.
    _KopSerialFlashShiftOutByte(handle, KOP_SPI_BYTE_PROGRAM);
    SendAddress(handle, address);
    _KopSerialFlashShiftOutByte(handle, byte);
    return KOP_SUCCESS;
}

uint32_t _KopSerialFlashAaiProgramStart(KOP_ADAPTER_HANDLE handle, uint32_t address, uint16_t word) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    // Opens an auto-increment run. The address is sent once, and later words follow through
    // _KopSerialFlashAaiProgramNext. The low byte goes first: 0x1234 puts 0x34 at address and 0x12
    // at address + 1.
    Select(handle);
    _KopSerialFlashShiftOutByte(handle, handle->FlashInformation.ProgramOpcode);
    SendAddress(handle, address);
    _KopSerialFlashShiftOutByte(handle, static_cast<uint8_t>(word));
    _KopSerialFlashShiftOutByte(handle, static_cast<uint8_t>(word >> 8));
    Deselect(handle);
    // A fixed wait takes the place of a busy poll; the next word must not arrive while the chip
    // still programs this one.
    KopDelayMicroseconds(21);
    return KOP_SUCCESS;
}

uint32_t _KopSerialFlashAaiProgramNext(KOP_ADAPTER_HANDLE handle, uint16_t word) {
    if (handle == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Valid only after _KopSerialFlashAaiProgramStart in the same run: no address is sent, because
    // the chip advances its own.
    Select(handle);
    _KopSerialFlashShiftOutByte(handle, handle->FlashInformation.ProgramOpcode);
    _KopSerialFlashShiftOutByte(handle, static_cast<uint8_t>(word));
    _KopSerialFlashShiftOutByte(handle, static_cast<uint8_t>(word >> 8));
    Deselect(handle);
    KopDelayMicroseconds(21);
    return KOP_SUCCESS;
}

// ---- byte, word and dword access ----

uint32_t KopSerialReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t* value) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    *value = 0;
    // The hook runs after the parameter checks, so an early return never leaves it without its
    // counterpart.
    _KopFlashRunBeforeHook(handle);
    Select(handle);
    _KopSerialFlashShiftOutByte(handle, KOP_SPI_READ);
    SendAddress(handle, address);
    *value = ReadFirstByte(handle);
    Deselect(handle);
    _KopFlashRunAfterHook(handle);
    return KOP_SUCCESS;
}

uint32_t KopSerialReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t address, uint16_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t bytes[2] = {};
    uint32_t status = KOP_SUCCESS;
    // Each byte is a complete read frame with its own address. The lower address supplies the low
    // byte: 0x34 followed by 0x12 gives 0x1234.
    for (uint32_t k = 0; k < 2; ++k) status = KopSerialReadFlash8(handle, address + k, &bytes[k]);
    *value = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    return status;
}

uint32_t KopSerialReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t bytes[4] = {};
    uint32_t status = KOP_SUCCESS;
    // Four separate frames again, lowest byte first; _KopSerialReadFlashData is the cheaper way
    // for longer runs, as it sends the address once.
    for (uint32_t k = 0; k < 4; ++k) status = KopSerialReadFlash8(handle, address + k, &bytes[k]);
    *value = bytes[0] | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
    return status;
}

uint32_t KopSerialWriteFlash8(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t value) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    Select(handle);
    _KopSerialFlashShiftOutByte(handle, KOP_SPI_BYTE_PROGRAM);
    SendAddress(handle, address);
    _KopSerialFlashShiftOutByte(handle, value);
    // Raising the chip select right after the data byte is what makes the chip start programming.
    Deselect(handle);
    return KOP_SUCCESS;
}

uint32_t KopSerialWriteFlash16(KOP_ADAPTER_HANDLE handle, uint32_t address, uint16_t value) {
    // The low byte goes to the lower address, which matches KopSerialReadFlash16. If it fails, the
    // high byte is not sent.
    uint32_t status = KopSerialWriteFlash8(handle, address, static_cast<uint8_t>(value));
    if (status != KOP_SUCCESS) return status;
    return KopSerialWriteFlash8(handle, address + 1, static_cast<uint8_t>(value >> 8));
}

uint32_t KopSerialWriteFlash32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t value) {
    uint32_t status = KOP_SUCCESS;
    // Stops at the first failure, with the lower bytes already sent. 0x44332211 puts 0x11 at
    // address and 0x44 at address + 3.
    for (uint32_t k = 0; k < 4 && status == KOP_SUCCESS; ++k) {
        status = KopSerialWriteFlash8(handle, address + k, static_cast<uint8_t>(value >> (8 * k)));
    }
    return status;
}

// ---- block reads ----

uint32_t _KopSerialReadFlashData(KOP_ADAPTER_HANDLE handle, uint32_t length, uint8_t* buffer, uint32_t address,
                                 KOP_PROGRESS_CALLBACK progress, uint8_t start_percentage) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    _KopFlashRunBeforeHook(handle);
    // The whole block is read in one frame: the chip advances its address after each byte, so the
    // chip select must stay low until the last one.
    Select(handle);
    _KopSerialFlashShiftOutByte(handle, KOP_SPI_READ);
    SendAddress(handle, address);
    // With length 0 the command and address still go out, but the buffer stays untouched.
    if (length != 0) buffer[0] = ReadFirstByte(handle);
    for (uint32_t k = 1; k < length; ++k) {
        buffer[k] = ReadNextByte(handle);
        // Called at index 50, 100 and so on while the chip is still selected. A callback must not
        // start another flash access on this handle, as that would break the running frame.
        if (progress != nullptr && k % 50 == 0) {
            // Maps the read onto the range from start_percentage to 100: start 20, length 200 and
            // k 100 give 20 + 100 * 80 / 200 = 60. No closing call follows the loop, so the last
            // value may lie below 100.
            int64_t start = start_percentage;
            progress(static_cast<uint8_t>(start + int64_t{k} * (100 - start) / length));
        }
    }
    Deselect(handle);
    _KopFlashRunAfterHook(handle);
    return KOP_SUCCESS;
}

uint32_t _KopSerialReadFlashBlock(KOP_ADAPTER_HANDLE handle, uint32_t length, uint8_t* buffer) {
    // Reads from flash address 0 without progress reports.
    return _KopSerialReadFlashData(handle, length, buffer, 0, nullptr, 0);
}

// ---- identification ----

bool _KopSerialFlashReadJedecId(KOP_ADAPTER_HANDLE handle, uint32_t* size, uint16_t* id, const KOP_FLASH_CHIP** row) {
    if (handle == nullptr || size == nullptr || id == nullptr || row == nullptr) return false;
    _KopFlashRunBeforeHook(handle);
    Select(handle);
    _KopSerialFlashShiftOutByte(handle, KOP_SPI_JEDEC_ID);
    // The answer has three bytes. The first two form the id for the table lookup; the capacity
    // only refines the id or supplies a size.
    uint8_t manufacturer = ReadFirstByte(handle);
    uint8_t type = ReadNextByte(handle);
    uint8_t capacity = ReadNextByte(handle);
    Deselect(handle);
    *id = static_cast<uint16_t>(manufacturer << 8 | type);
    _KopFlashRunAfterHook(handle);

    bool found = _KopFindFlashChip(id, row);
    // Chips with this id are told apart by their capacity, which picks a substitute id for a
    // second lookup: capacity 0x14 turns 0x2020 into 0x20FE. A capacity outside the cases keeps
    // the id.
    if (found && *id == 0x2020) {
        if (capacity == 0x10) {
            *id = 0x20FC;
        } else if (capacity == 0x11) {
            *id = 0x20FD;
        } else if (capacity >= 0x12 && capacity <= 0x17) {
            *id = 0x20FE;
        }
        found = _KopFindFlashChip(id, row);
    } else if (found && *id == 0x2080) {
        // The same refinement for 0x2080, where a single capacity has a substitute id.
        if (capacity == 0x15) *id = 0x20FB;
        found = _KopFindFlashChip(id, row);
    }
    *size = (*row)->Size != 0 ? (*row)->Size : SizeFromCapacity(manufacturer, capacity);
    return found;
}

bool _KopSerialFlashReadManufacturerId(KOP_ADAPTER_HANDLE handle, uint32_t* size, uint16_t* id,
                                       const KOP_FLASH_CHIP** row) {
    if (handle == nullptr || size == nullptr || id == nullptr || row == nullptr) return false;
    _KopFlashRunBeforeHook(handle);
    // The answer of one older identification command, looked up without touching the outputs.
    auto matches = [](uint16_t word, const KOP_FLASH_CHIP** found) {
        // The lookup takes the id by pointer, so it gets a copy and the word stays as the chip
        // sent it.
        uint16_t candidate = word;
        return _KopFindFlashChip(&candidate, found);
    };
    // Tried in this order; the first answer found in the chip table wins, and only then are the
    // outputs written.
    const uint8_t addressed[] = {KOP_SPI_MANUFACTURER_ID, KOP_SPI_ELECTRONIC_SIGNATURE};
    for (uint8_t opcode : addressed) {
        uint16_t word = 0;
        Select(handle);
        _KopSerialFlashShiftOutByte(handle, opcode);
        // Both commands expect 24 address bits before the chip answers.
        SendAddress(handle, 0);
        _KopSerialFlashShiftInWord(handle, &word);
        Deselect(handle);
        const KOP_FLASH_CHIP* found = nullptr;
        if (matches(word, &found)) {
            *id = word;
            *size = found->Size;
            *row = found;
            _KopFlashRunAfterHook(handle);
            return true;
        }
    }
    // The last attempt uses a command whose answer follows the opcode directly, without an
    // address.
    uint16_t word = 0;
    Select(handle);
    _KopSerialFlashShiftOutByte(handle, KOP_SPI_PRODUCT_ID);
    _KopSerialFlashShiftInWord(handle, &word);
    Deselect(handle);
    _KopFlashRunAfterHook(handle);
    const KOP_FLASH_CHIP* found = nullptr;
    bool matched = matches(word, &found);
    if (matched) {
        *id = word;
        *size = found->Size;
        *row = found;
    }
    _KopFlashRunAfterHook(handle);
    return matched;
}

uint32_t _KopSerialIdentifyFlash(KOP_ADAPTER_HANDLE handle) {
    uint32_t size = 0;
    // Kept apart from older_id, so that the failure path can still record the JEDEC answer after
    // the second attempt.
    uint16_t jedec_id = 0;
    const KOP_FLASH_CHIP* row = nullptr;
    // The older commands are tried only when the JEDEC answer is not in the table. Either success
    // hands the row and size to the handle.
    if (_KopSerialFlashReadJedecId(handle, &size, &jedec_id, &row)) {
        _KopApplyFlashChipInformation(handle, row, size);
        return KOP_SUCCESS;
    }
    uint16_t older_id = 0;
    if (_KopSerialFlashReadManufacturerId(handle, &size, &older_id, &row)) {
        _KopApplyFlashChipInformation(handle, row, size);
        return KOP_SUCCESS;
    }
    // Both readers answer false for a null handle, so null does reach this point.
    if (handle != nullptr) {
        handle->FlashInformation.FlashId = jedec_id;
        handle->FlashInformation.ChipId = jedec_id;
    }
    return KOP_FLASH_DOES_NOT_EXIST;
}

// ---- erase ----

uint32_t _KopEraseFlashSectors(KOP_ADAPTER_HANDLE handle, uint32_t length) {
    if (handle == nullptr) return KOP_INVALID_PARAMETER;
    const KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    // An unidentified chip has no known sector layout, so the request becomes a whole-chip erase
    // whatever the length.
    if (info.Identified == 0) return KopEraseFlashImage(handle);
    uint8_t opcode = info.SmallSectorEraseOpcode;
    uint32_t sector_size = info.SmallSectorSize;
    // Large sectors are used when there is no small opcode, or when a large one exists and the
    // length exceeds one small sector. With both opcodes and small sectors of 4096 bytes, length
    // 4096 stays small and 4097 goes large.
    if (info.SmallSectorEraseOpcode == 0 || (info.LargeSectorEraseOpcode != 0 && length > info.SmallSectorSize)) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Running large sector erase\n");
        opcode = info.LargeSectorEraseOpcode;
        sector_size = info.LargeSectorSize;
    } else {
        KopDebugPrint(KOP_DEBUG_FLASH, "Running small sector erase\n");
    }
    _KopFlashRunBeforeHook(handle);
    // Always erases from address 0; the hooks run once around the whole range, not per sector.
    uint32_t status = _KopEraseFlashSectorRange(handle, length, opcode, sector_size);
    _KopFlashRunAfterHook(handle);
    return status;
}

uint32_t _KopEraseFlashSectorRange(KOP_ADAPTER_HANDLE handle, uint32_t length, uint8_t opcode, uint32_t sector_size) {
    // A zero length erases nothing; a zero sector size could never cover the length.
    if (length == 0 || sector_size == 0) return KOP_TIMEOUT_ERROR;
    // The last sector is erased whole: length 0x1800 with sectors of 0x1000 erases 0 and 0x1000.
    // The 64-bit counter cannot wrap below a length near 4 GiB and so keeps the loop finite.
    for (uint64_t address = 0; address < length; address += sector_size) {
        uint32_t status = EraseOneSector(handle, opcode, static_cast<uint32_t>(address), sector_size);
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

uint32_t _KopSerialEraseFlashSectors(KOP_ADAPTER_HANDLE handle, uint32_t start, uint32_t length) {
    // An invalid handle is answered with KOP_TIMEOUT_ERROR here, the same code that the refused
    // ranges below return.
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_TIMEOUT_ERROR;
    const KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    bool small = info.SmallSectorSize != 0;
    // Unlike _KopEraseFlashSectors, the choice ignores the length: small sectors are used whenever
    // their size is known.
    uint32_t sector_size = small ? info.SmallSectorSize : info.LargeSectorSize;
    uint8_t opcode = small ? info.SmallSectorEraseOpcode : info.LargeSectorEraseOpcode;
    // The end must lie above the start as a 32-bit address: a region that reaches 4 GiB would
    // wrap its later sectors to the start of the flash. A known chip size bounds it as well, since
    // the chip wraps addresses past its end the same way.
    const uint64_t end = uint64_t{start} + length;
    if (length == 0 || end > UINT32_MAX || sector_size == 0) return KOP_TIMEOUT_ERROR;
    if (info.SerialFlashSize != 0 && end > info.SerialFlashSize) return KOP_TIMEOUT_ERROR;
    _KopFlashRunBeforeHook(handle);
    uint32_t status = KOP_SUCCESS;
    // Steps from start as given, without rounding, so start should be a sector boundary for the
    // steps to cover the region. Start 0x2000, length 0x1800 and sectors of 0x1000 erase 0x2000
    // and 0x3000.
    for (uint64_t address = start; address < end && status == KOP_SUCCESS; address += sector_size) {
        status = EraseOneSector(handle, opcode, static_cast<uint32_t>(address), sector_size);
    }
    // The loop ends on a failure instead of returning, so the closing hook runs in that case too.
    _KopFlashRunAfterHook(handle);
    return status;
}

uint32_t _KopSerialEraseFlashRegion(KOP_ADAPTER_HANDLE handle, uint32_t start, uint32_t length) {
    return _KopSerialEraseFlashSectors(handle, start, length);
}

uint32_t _KopSerialEraseFlashImage(KOP_ADAPTER_HANDLE handle) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    // Without a chip-erase opcode the sector erase runs, which falls back to the family's
    // whole-chip erase for an unidentified chip: when that is this function, stop here.
    if (ChipEraseRunning && info.ChipEraseOpcode == 0 && info.Identified == 0) return KOP_FLASH_ID_UNKNOWN;
    uint32_t size = 0;
    KopGetFlashSize(handle, &size);
    _KopFlashRunBeforeHook(handle);
    _KopSerialFlashWriteEnable(handle);
    Select(handle);
    uint32_t status = KOP_SUCCESS;
    if (info.ChipEraseOpcode != 0) {
        _KopSerialFlashShiftOutByte(handle, info.ChipEraseOpcode);
    } else {
        // Raised only around the sector erase. It must drop again before the function returns, or
        // a later erase of an unidentified chip without a chip-erase opcode would be refused at
        // the top.
        ChipEraseRunning = true;
        status = _KopEraseFlashSectors(handle, info.SerialFlashSize);
        ChipEraseRunning = false;
    }
    // With a chip-erase opcode, this rising edge is what starts the erase.
    Deselect(handle);
    bool busy = true;
    // 600 polls of 100 ms give the chip about a minute.
    for (int poll = 0; poll < 600 && busy; ++poll) {
        KopDelayMilliseconds(100);
        busy = (_KopSerialFlashReadStatusRegister(handle) & KOP_SPI_STATUS_BUSY) != 0;
    }
    _KopFlashRunAfterHook(handle);
    // A sector-erase failure takes precedence over the busy result, but is returned only after the
    // closing hook has run.
    if (status != KOP_SUCCESS) return status;
    return busy ? KOP_TIMEOUT_ERROR : KOP_SUCCESS;
}

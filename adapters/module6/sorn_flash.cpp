// Adapter module 6: the flash operations over the SPI engine (sorn_flash_spi.cpp): the flash
// description's slots, byte and stream reads, single writes, erases and the two programming methods.
#include <algorithm>
#include <cstring>

#include "kopflash.h"
#include "kopstrings.h"
#include "koptime.h"
#include "sorn_flash.h"
#include "sorn_i.h"

namespace {

// The usual debug mask of this module; the message of SornFlashKnown takes the mask below instead,
// which has one bit more.
constexpr uint32_t kSornFlashLog = KOP_DEBUG_FLASH;
constexpr uint32_t kSornFlashMissingLog = KOP_DEBUG_FLASH | 0x800000;
// Passed as the kept mask of _KopSornSpiControl: whatever is not named here is cleared, so the
// command and length fields of the previous step cannot be ORed into the next one.
constexpr uint32_t kSornFlashKeepEnable = 0x400;      // bit 10
// Keeps bits 0-9 as well as the enable bit; the write paths use this mask throughout, the stream
// read from its second transfer on.
constexpr uint32_t kSornFlashKeepWithEnable = 0x7FF;  // bits 0-10
// Single reads and writes of 1, 2 and 4 bytes: header, data, end of frame.
constexpr uint32_t kSornFlashSingleWord[3] = {0x26800, 0x46800, 0x6800};
// The two stream words leave out the end-of-frame bit (0x4000) that the single-access words
// contain, so chip select stays held between transfers until _KopSornSpiEndFrame is called.
constexpr uint32_t kSornFlashStreamHeader = 0x800;
constexpr uint32_t kSornFlashStreamData = 0x2000;
constexpr uint32_t kSornFlashProgress = 100;  // bytes between progress reports

// Returns raw ticks, not milliseconds; the value has a meaning only as the argument of
// SornFlashElapsedMs.
uint64_t SornFlashStart() { return KopGetTimeStamp(); }

// Gives whole milliseconds, rounded down, and 0 when the tick rate is reported as 0, which would
// otherwise be a division by zero.
uint64_t SornFlashElapsedMs(uint64_t start) {
    const uint64_t per_ms = KopGetTimeStampsPerMillisecond();
    return per_ms == 0 ? 0 : (KopGetTimeStamp() - start) / per_ms;
}

// The description names an identified chip of a known size.
bool SornFlashKnown(KOP_ADAPTER_HANDLE handle, const char* name) {
    // The family state is tested here once for the whole operation: SornFlashWritable and the
    // programming methods dereference it without a test, so this check has to come before them.
    if (_KopSornGetFamilyState(handle) != nullptr && handle->FlashInformation.Identified != 0 &&
        handle->FlashInformation.FlashSize != 0) {
        return true;
    }
    KopDebugPrint(kSornFlashMissingLog, "%s: Error: FlashInfo structure is NULL\n", name);
    return false;
}

// The maker is the high byte of the 16-bit flash ID: an ID of 0x1F65 shifted right by 8 gives 0x1F
// and counts as DataFlash. The answer selects the erase and programming method and whether write
// enable is repeated between sectors.
bool SornFlashDataFlash(KOP_ADAPTER_HANDLE handle) {
    return (handle->FlashInformation.FlashId >> 8) == KOP_SORN_DATAFLASH_MAKER;
}

// Erases and programming address the chip linearly: a part with 528-byte pages is refused.
bool SornFlashWritable(KOP_ADAPTER_HANDLE handle, const char* name) {
    if (_KopSornGetFamilyState(handle)->FlashPageSize != 528) return true;
    KopDebugPrint(kSornFlashLog, "%s: Pages of 528 bytes: erase and programming refused.\n", name);
    return false;
}

// Reverses the bytes of a value of 1, 2 or 4 bytes (width 0, 1, 2) and drops the bits above it:
// 0x1234 becomes 0x3412 at width 1, and 0x12345678 becomes 0x78563412 at width 2. The operation is
// its own inverse, so reads and writes share it.
uint32_t SornFlashSwap(uint32_t value, uint32_t width) {
    if (width == 0) return value & 0xFF;
    if (width == 1) return ((value & 0xFF) << 8) | ((value >> 8) & 0xFF);
    return (value & 0xFF) << 24 | (value & 0xFF00) << 8 | (value >> 8 & 0xFF00) | value >> 24;
}

// A stream transfer of n bytes: the first carries the header.
uint32_t SornFlashTransfer(KOP_ADAPTER_HANDLE handle, bool first, uint32_t kept_first, uint32_t n) {
    // The length field holds n modulo 4: three bytes give 0x60000, while four give 0, which the
    // engine takes as four.
    const uint32_t word = kSornFlashStreamData | _KopSornSpiDataLength(n);
    // Only a frame's first transfer sends the header register; a later one that set the header bit
    // would put an opcode and address in the middle of the data. The caller chooses which control
    // bits the first transfer keeps.
    return first ? _KopSornSpiControl(handle, kept_first, kSornFlashStreamHeader | word)
                 : _KopSornSpiControl(handle, kSornFlashKeepWithEnable, word);
}

// Up to four bytes for the transmit register, the first byte most significant; bytes outside
// [begin, end) of the image are 0xFF.
uint32_t SornFlashPack(const uint8_t* data, uint64_t at, uint32_t n, uint64_t begin, uint64_t end) {
    // Bytes enter from the right, so fewer than four end up in the low bits, matching the data
    // length sent with them. With begin 2, end 4, at 0, n 4 and image bytes AA BB, the word is
    // 0xFFFFAABB.
    uint32_t word = 0;
    for (uint32_t k = 0; k < n; ++k) {
        const uint64_t position = at + k;
        // Positions count in the same units as begin and end, while data points at the byte for
        // begin, hence the subtraction; the range test comes first so that nothing outside the
        // image is read.
        const uint8_t byte = position >= begin && position < end ? data[position - begin] : 0xFF;
        word = word << 8 | byte;
    }
    return word;
}

}  // namespace

// ---- the flash description ----

uint32_t _KopSornGetFlashChipId(KOP_ADAPTER_HANDLE handle, uint16_t* flash_id) {
    if (_KopSornGetFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (flash_id == nullptr) return KOP_INVALID_PARAMETER;
    // Identification runs on demand, and its status is not passed on: the output is filled either
    // way, and the caller gets the status of the name lookup for the ID.
    _KopSornGetFlashInformation(handle);
    *flash_id = handle->FlashInformation.FlashId;
    return _KopGetFlashChipNameById(handle->FlashInformation.FlashId, nullptr);
}

uint32_t _KopSornGetFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    if (_KopSornGetFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    _KopSornGetFlashInformation(handle);
    *size = handle->FlashInformation.FlashSize;
    return _KopGetFlashChipNameById(handle->FlashInformation.FlashId, nullptr);
}

uint32_t _KopSornGetFlashInfoStructure(KOP_ADAPTER_HANDLE handle, KOP_FLASH_INFORMATION* info) {
    if (_KopSornGetFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (info == nullptr) return KOP_INVALID_PARAMETER;
    _KopSornGetFlashInformation(handle);
    // A byte copy of the whole description into the caller's storage, so the caller must provide a
    // full KOP_FLASH_INFORMATION.
    std::memcpy(static_cast<void*>(info), &handle->FlashInformation, sizeof(*info));
    return _KopGetFlashChipNameById(handle->FlashInformation.FlashId, nullptr);
}

// ---- reads ----

uint32_t _KopSornReadFlash(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t* value, uint32_t width) {
    static constexpr const char* kName = "_KopSornReadFlash";
    if (width > 2 || value == nullptr) return KOP_INVALID_PARAMETER;
    if (!SornFlashKnown(handle, kName)) return KOP_FLASH_READ_FAILED;
    const KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    // The header carries 24 address bits: a byte past the flash would be another byte.
    if (uint64_t{address} + (1u << width) > info.FlashSize) return KOP_INVALID_PARAMETER;
    // Set by _KopSornTakeFlash when this call took the ownership itself. _KopSornGiveFlash needs
    // it so that a caller who already held the flash still holds it afterwards.
    bool taken = false;
    uint32_t status = _KopSornTakeFlash(handle, false, &taken);
    // Returning directly is right only here: the engine has not been touched and there is nothing
    // to give back. Every later failure has to run through the closing steps below.
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSornFlashLog, "%s: Error: Failed to obtain flash ownership.\n", kName);
        return status;
    }
    uint32_t received = 0;
    status = _KopSornSpiEnable(handle);
    if (status == KOP_SUCCESS) {
        // The header must be loaded before the control word that sends it. Opcode 0x03 and chip
        // address 0x012345 make 0x03012345; the address goes through the conversion because reads
        // are also allowed on parts with 528-byte pages.
        KopWriteMacRegister32(handle, KOP_SORN_SPI_HEADER,
                              uint32_t{info.ReadOpcode} << 24 | (_KopSornFlashChipAddress(handle, address) & 0xFFFFFF));
        // One control word runs the whole frame. Its common part 0x6800 is header, data phase and
        // end of frame; 0x20000 or 0x40000 on top gives a length of one or two bytes, and nothing
        // on top means four.
        status = _KopSornSpiControl(handle, kSornFlashKeepEnable, kSornFlashSingleWord[width]);
    }
    if (status == KOP_SUCCESS) status = KopReadMacRegister32(handle, KOP_SORN_SPI_RECEIVE, &received);
    // The closing steps run after a failure too, so that a frame left open is ended and the engine
    // and ownership are released. Their results are not stored, which keeps the first error as the
    // one returned.
    _KopSornSpiEndFrame(handle);
    _KopSornSpiDisable(handle);
    _KopSornGiveFlash(handle, taken);
    // The engine puts the first flash byte in the most significant used place: flash bytes 12 34
    // 56 78 arrive as 0x12345678 and are returned as 0x78563412. On failure the caller's value
    // stays untouched.
    if (status == KOP_SUCCESS) *value = SornFlashSwap(received, width);
    return status;
}

uint32_t _KopSornReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    // Read into a 32-bit local because the shared method writes a full dword, which would run past
    // the caller's single byte.
    uint32_t read = 0;
    const uint32_t status = _KopSornReadFlash(handle, address, &read, 0);
    if (status == KOP_SUCCESS) *value = static_cast<uint8_t>(read);
    return status;
}

uint32_t _KopSornReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t address, uint16_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    // As for the byte read, the local takes the full dword and the caller's two bytes change only
    // on success.
    uint32_t read = 0;
    const uint32_t status = _KopSornReadFlash(handle, address, &read, 1);
    if (status == KOP_SUCCESS) *value = static_cast<uint16_t>(read);
    return status;
}

uint32_t _KopSornReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t* value) {
    return _KopSornReadFlash(handle, address, value, 2);
}

// With 528-byte pages only the start is converted: the part's continuous read walks its pages in
// order, which is the flash's linear order.
uint32_t _KopSornReadFlashData(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* buffer, uint32_t* size,
                               KOP_PROGRESS_CALLBACK progress) {
    static constexpr const char* kName = "_KopSornReadFlashData";
    KopDebugPrint(kSornFlashLog, "Entering %s\n", kName);
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    if (!SornFlashKnown(handle, kName)) return KOP_FLASH_READ_FAILED;
    const KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    // A missing buffer or a range past the end of the flash reports the size of the whole flash,
    // not the bytes left after offset. The sum is taken in 64 bits so that a large offset cannot
    // wrap and pass.
    if (buffer == nullptr || uint64_t{offset} + *size > info.FlashSize) {
        *size = info.FlashSize;
        return KOP_NOT_ENOUGH_SPACE;
    }
    KopDebugPrint(kSornFlashLog, "Using SORN way, Spi Speed: 0x%03x\n", 0);
    const uint64_t start = SornFlashStart();
    bool taken = false;
    uint32_t status = _KopSornTakeFlash(handle, false, &taken);
    if (status != KOP_SUCCESS) return status;
    status = _KopSornSpiEnable(handle);
    // This only loads the register; the header goes out with the first transfer. The chip then
    // supplies consecutive bytes for as long as the frame stays open, so the address is not
    // written again.
    KopWriteMacRegister32(handle, KOP_SORN_SPI_HEADER,
                          uint32_t{info.ReadOpcode} << 24 | (_KopSornFlashChipAddress(handle, offset) & 0xFFFFFF));
    // A size of 0 skips the loop and returns the status of the enable step. A failure ends the
    // loop, leaving in the buffer the bytes received so far.
    for (uint32_t done = 0; status == KOP_SUCCESS && done < *size;) {
        // Transfers are four bytes except possibly the last: a read of 10 bytes runs as 4, 4 and
        // 2.
        const uint32_t n = std::min<uint32_t>(4, *size - done);
        status = SornFlashTransfer(handle, done == 0, kSornFlashKeepEnable, n);
        if (status != KOP_SUCCESS) break;
        uint32_t received = 0;
        status = KopReadMacRegister32(handle, KOP_SORN_SPI_RECEIVE, &received);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSornFlashLog, "ERROR 0x%X: Read flash failed.\n", status);
            break;
        }
        // Unpacks from the most significant used byte down. With n 3 and 0x00AABBCC received, the
        // shifts are 16, 8 and 0 and the buffer gets AA BB CC.
        for (uint32_t k = 0; k < n; ++k) buffer[done + k] = static_cast<uint8_t>(received >> (8 * (n - 1 - k)));
        done += n;
        // The count moves in fours, so it meets each multiple of 100 up to the size. The
        // percentage is of the whole flash, not of this request: a full read of 1 MiB last reports
        // at 1,048,500 bytes, as 99.
        if (progress != nullptr && done % kSornFlashProgress == 0)
            progress(static_cast<uint8_t>(uint64_t{done} * 100 / info.FlashSize));
    }
    // No stream word ends the frame, so this call is what releases chip select, after a complete
    // read as well as after a broken one.
    _KopSornSpiEndFrame(handle);
    _KopSornSpiDisable(handle);
    _KopSornGiveFlash(handle, taken);
    KopDebugPrint(kSornFlashLog, "%s: ReadFlash TimeElapsed: %llu ms.\n", kName,
                  static_cast<unsigned long long>(SornFlashElapsedMs(start)));
    return status;
}

uint32_t _KopSornReadFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* size,
                                KOP_PROGRESS_CALLBACK progress) {
    if (size == nullptr) return KOP_INVALID_PARAMETER;
    if (!SornFlashKnown(handle, "_KopSornReadFlashImage")) return KOP_FLASH_READ_FAILED;
    const uint32_t flash_size = handle->FlashInformation.FlashSize;
    // Calling with a null buffer is the way to ask for the size needed. A larger buffer is
    // accepted, and the size is then lowered to the bytes actually read.
    if (buffer == nullptr || *size < flash_size) {
        *size = flash_size;
        return KOP_NOT_ENOUGH_SPACE;
    }
    *size = flash_size;
    return _KopSornReadFlashData(handle, 0, buffer, size, progress);
}

// ---- single writes ----

uint32_t _KopSornWriteFlash(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t value, uint32_t width) {
    static constexpr const char* kName = "_KopSornWriteFlash";
    if (width > 2) return KOP_INVALID_PARAMETER;
    if (!SornFlashKnown(handle, kName)) return KOP_FLASH_WRITE_FAILED;
    // Must follow SornFlashKnown, which guarantees the family state this check dereferences.
    if (!SornFlashWritable(handle, kName)) return KOP_FLASH_CHIP_NOT_SUPPORTED_FUNCTION;
    const KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    if (uint64_t{address} + (1u << width) > info.FlashSize) return KOP_INVALID_PARAMETER;
    bool taken = false;
    // Asks for write ownership; the reads pass false and are content with either kind.
    uint32_t status = _KopSornTakeFlash(handle, true, &taken);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSornFlashLog, "%s: Error: Failed to obtain flash ownership.\n", kName);
        return status;
    }
    status = _KopSornSpiEnable(handle);
    // A serial flash ignores a program command unless write enable was sent before it as a frame
    // of its own. Nothing is erased here, so the target bytes are expected to be erased already.
    if (status == KOP_SUCCESS) status = _KopSornFlashWriteEnable(handle);
    if (status == KOP_SUCCESS) {
        // The address goes in unconverted, since parts with 528-byte pages were refused above.
        KopWriteMacRegister32(handle, KOP_SORN_SPI_HEADER, uint32_t{info.ProgramOpcode} << 24 | (address & 0xFFFFFF));
        // Swapped so that the low byte of the value lands at the lowest address, the order
        // _KopSornReadFlash undoes: writing 0x78563412 and reading it back gives the same number.
        KopWriteMacRegister32(handle, KOP_SORN_SPI_TRANSMIT, SornFlashSwap(value, width));
        status = _KopSornSpiControl(handle, kSornFlashKeepWithEnable, kSornFlashSingleWord[width]);
    }
    if (status == KOP_SUCCESS) {
        // The frame has already ended with the control word, and the chip now programs on its own.
        // The engine and the ownership may be released only once it is ready.
        if (_KopSornIsFlashBusy(handle)) {
            KopDebugPrint(kSornFlashLog, "%s: Flash programming FAILED!\n", kName);
            status = KOP_TIMEOUT_ERROR;
        } else {
            KopDebugPrint(kSornFlashLog, "%s: Flash Write DONE.\n", kName);
        }
    }
    // Also reached after errors, so the chip is not left write-enabled; the status of these steps
    // is not kept, so an earlier error survives.
    _KopSornFlashWriteDisable(handle);
    _KopSornSpiDisable(handle);
    _KopSornGiveFlash(handle, taken);
    return status;
}

uint32_t _KopSornWriteFlash8(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t value) {
    return _KopSornWriteFlash(handle, address, value, 0);
}

uint32_t _KopSornWriteFlash16(KOP_ADAPTER_HANDLE handle, uint32_t address, uint16_t value) {
    return _KopSornWriteFlash(handle, address, value, 1);
}

uint32_t _KopSornWriteFlash32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t value) {
    return _KopSornWriteFlash(handle, address, value, 2);
}

// ---- erases ----

uint32_t _KopSornEraseFlash(KOP_ADAPTER_HANDLE handle) {
    // Tests neither the description nor the page size: _KopSornEraseFlashImage does both before
    // calling, and any other caller has to do the same.
    static constexpr const char* kName = "_KopSornEraseFlash";
    bool taken = false;
    uint32_t status = _KopSornTakeFlash(handle, true, &taken);
    if (status != KOP_SUCCESS) return status;
    status = _KopSornSpiEnable(handle);
    if (status == KOP_SUCCESS) status = _KopSornFlashWriteEnable(handle);
    if (status == KOP_SUCCESS) status = _KopSornSpiCommand(handle, handle->FlashInformation.ChipEraseOpcode);
    // The command returns long before the erase is over, so the outcome is known only after
    // polling. Giving up on the wait is reported as a failed write here, whereas the sector erase
    // reports a timeout.
    if (status == KOP_SUCCESS && _KopSornIsFlashBusy(handle)) {
        KopDebugPrint(kSornFlashLog, "%s: ERASE FAILED!\n", kName);
        status = KOP_FLASH_WRITE_FAILED;
    }
    _KopSornFlashWriteDisable(handle);
    _KopSornSpiDisable(handle);
    _KopSornGiveFlash(handle, taken);
    return status;
}

uint32_t _KopSornEraseFlashAtmel(KOP_ADAPTER_HANDLE handle) {
    static constexpr const char* kName = "_KopSornEraseFlashAtmel";
    // Relies on the caller having checked the family state, as _KopSornEraseFlashImage does.
    const uint32_t page = _KopSornGetFamilyState(handle)->FlashPageSize;
    // A block is eight pages: 1 MiB with 512-byte pages gives 1,048,576 / 4096 = 256 blocks. The
    // loop steps by the 0x1000 sector constant, which equals eight pages only at 512 bytes, so the
    // refusal of 528-byte pages must come first. A page size of 0 yields no blocks instead of a
    // division by zero.
    const uint32_t blocks = page == 0 ? 0 : handle->FlashInformation.FlashSize / (8 * page);
    KopDebugPrint(kSornFlashLog, "PageSize: %d, Number of blocks: %d\n", static_cast<int>(page), static_cast<int>(blocks));
    bool taken = false;
    uint32_t status = _KopSornTakeFlash(handle, true, &taken);
    if (status != KOP_SUCCESS) return status;
    status = _KopSornSpiEnable(handle);
    if (status == KOP_SUCCESS) status = _KopSornFlashWriteEnable(handle);
    // Stops at the first block that fails; the blocks before it remain erased.
    for (uint32_t b = 0; status == KOP_SUCCESS && b < blocks; ++b) {
        status = _KopSornSpiAddressCommand(handle, handle->FlashInformation.SmallSectorEraseOpcode,
                                           b * KOP_SORN_FLASH_SECTOR);
        if (status == KOP_SUCCESS && _KopSornIsFlashBusy(handle)) {
            KopDebugPrint(kSornFlashLog, "%s: ERASE FAILED (block %d)!\n", kName, static_cast<int>(b));
            status = KOP_FLASH_WRITE_FAILED;
        }
    }
    _KopSornFlashWriteDisable(handle);
    _KopSornSpiDisable(handle);
    _KopSornGiveFlash(handle, taken);
    return status;
}

uint32_t _KopSornEraseFlashImage(KOP_ADAPTER_HANDLE handle) {
    static constexpr const char* kName = "_KopSornEraseFlashImage";
    KopDebugPrint(kSornFlashLog, "Entering %s\n", kName);
    if (!SornFlashKnown(handle, kName)) return KOP_FLASH_WRITE_FAILED;
    if (!SornFlashWritable(handle, kName)) return KOP_FLASH_CHIP_NOT_SUPPORTED_FUNCTION;
    const uint64_t start = SornFlashStart();
    // The maker decides: DataFlash parts are erased block by block, the others with one chip-erase
    // command.
    const uint32_t status = SornFlashDataFlash(handle) ? _KopSornEraseFlashAtmel(handle) : _KopSornEraseFlash(handle);
    KopDebugPrint(kSornFlashLog, "%s: Flash Erase finished with status 0x%08x. TimeElapsed: %llu ms.\n", kName, status,
                  static_cast<unsigned long long>(SornFlashElapsedMs(start)));
    return status;
}

// The region's sectors run from its start rounded down to its end rounded up, so a region that does
// not start on a sector boundary has its last sector erased as well.
uint32_t _KopSornEraseFlashRegion(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t size) {
    static constexpr const char* kName = "_KopSornEraseFlashRegion";
    if (!SornFlashKnown(handle, kName)) return KOP_FLASH_WRITE_FAILED;
    const KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    // Offset 0x1800 with size 0x1000 gives begin 0x1000 and end 0x3000, so sectors 1 and 2 are
    // erased. Data in those sectors outside the region is lost too; a caller who needs it must
    // save it first.
    const uint64_t begin = offset & ~uint64_t{KOP_SORN_FLASH_SECTOR - 1};
    // Computed in 64 bits: offset 0xFFFFF000 plus size 0x2000 would wrap to a small end in 32 bits
    // and slip past the limit test below.
    const uint64_t end = (uint64_t{offset} + size + KOP_SORN_FLASH_SECTOR - 1) & ~uint64_t{KOP_SORN_FLASH_SECTOR - 1};
    KopDebugPrint(kSornFlashLog, "%s: Calculated Start: 0x%08x, End 0x%08x\n", kName, static_cast<uint32_t>(begin),
                  static_cast<uint32_t>(end));
    // It is the rounded end that is compared, so the last sector has to lie wholly inside the
    // flash.
    if (end > info.FlashSize) {
        KopDebugPrint(kSornFlashLog, "Region offset: %08x + Region Size: %08x exceeded FlashSize: %08x\n", offset, size,
                      info.FlashSize);
        return KOP_INVALID_PARAMETER;
    }
    if (!SornFlashWritable(handle, kName)) return KOP_FLASH_CHIP_NOT_SUPPORTED_FUNCTION;
    const uint64_t started = SornFlashStart();
    bool taken = false;
    uint32_t status = _KopSornTakeFlash(handle, true, &taken);
    if (status != KOP_SUCCESS) return status;
    status = _KopSornSpiEnable(handle);
    if (status == KOP_SUCCESS) status = _KopSornFlashWriteEnable(handle);
    for (uint64_t sector = begin; status == KOP_SUCCESS && sector < end; sector += KOP_SORN_FLASH_SECTOR) {
        // Serial flashes other than DataFlash clear their write enable when an erase completes, so
        // each sector after the first needs a new one; the first is covered by the enable before
        // the loop.
        if (sector != begin && !SornFlashDataFlash(handle)) status = _KopSornFlashWriteEnable(handle);
        const auto number = static_cast<int>(sector / KOP_SORN_FLASH_SECTOR);
        KopDebugPrint(kSornFlashLog, "%s: Erasing Sector %d...\n", kName, number);
        if (status == KOP_SUCCESS)
            status = _KopSornSpiAddressCommand(handle, info.SmallSectorEraseOpcode, static_cast<uint32_t>(sector));
        // The next sector's command must not go out while the chip is still erasing, so each
        // sector is waited for. On failure the sectors already done stay erased.
        if (status == KOP_SUCCESS && _KopSornIsFlashBusy(handle)) {
            KopDebugPrint(kSornFlashLog, "%s: Sector Erase FAILED! (sector %d)\n", kName, number);
            status = KOP_TIMEOUT_ERROR;
        }
    }
    _KopSornFlashWriteDisable(handle);
    _KopSornSpiDisable(handle);
    _KopSornGiveFlash(handle, taken);
    if (status == KOP_SUCCESS)
        KopDebugPrint(kSornFlashLog, "%s: Flash Sector Erase DONE. TimeElapsed: %llu ms.\n", kName,
                      static_cast<unsigned long long>(SornFlashElapsedMs(started)));
    return status;
}

// ---- programming ----

namespace {

// The image fits the flash (the sum taken without 32-bit wrap).
bool SornFlashFits(KOP_ADAPTER_HANDLE handle, const uint8_t* data, uint32_t size, uint32_t offset) {
    // Refusing size 0 also protects the page arithmetic in _KopSornWriteFlashAtmel, where the last
    // page comes from end - 1.
    if (data != nullptr && size != 0 && uint64_t{offset} + size <= handle->FlashInformation.FlashSize) return true;
    KopDebugPrint(kSornFlashLog, "Flash image doesn't fit flash device\n");
    return false;
}

}  // namespace

// Page by page in the chip's own pages: each page the image touches is sent whole, the bytes around
// the image as 0xFF (the erase before made them so), so that an image that does not start on a page
// boundary still lands where it belongs.
uint32_t _KopSornWriteFlashAtmel(KOP_ADAPTER_HANDLE handle, const uint8_t* data, uint32_t size, uint32_t offset,
                                 KOP_PROGRESS_CALLBACK /*progress*/) {
    static constexpr const char* kName = "_KopSornWriteFlashAtmel";
    KopDebugPrint(kSornFlashLog, "Entering %s\n", kName);
    const KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    const uint32_t page = _KopSornGetFamilyState(handle)->FlashPageSize;
    KopDebugPrint(kSornFlashLog, "Using FlashSize: %d KB, PageSize: %d\n", static_cast<int>(info.FlashSize / 1024),
                  static_cast<int>(page));
    // The page size is tested here because it is a divisor below.
    if (!SornFlashFits(handle, data, size, offset) || page == 0) return KOP_FLASH_IMAGE_BAD;
    if (!SornFlashWritable(handle, kName)) return KOP_FLASH_CHIP_NOT_SUPPORTED_FUNCTION;
    const uint64_t begin = offset, end = uint64_t{offset} + size;
    // The end is exclusive, hence the minus one. Offset 768 and size 1024 with 512-byte pages give
    // begin 768, end 1792 and pages 1 to 3; an image ending exactly on a page boundary does not
    // touch the next page.
    const uint64_t first_page = begin / page, last_page = (end - 1) / page;
    KopDebugPrint(kSornFlashLog,
                  "Programming FLASH using page-by-page programming (Offset=%d, ImageSize=%d, Pages: %d, "
                  "ImageSize/PageSize: %d. Speed: 0x%02x)\n",
                  static_cast<int>(offset), static_cast<int>(size), static_cast<int>(last_page - first_page + 1),
                  static_cast<int>(size / page), 0);
    bool taken = false;
    uint32_t status = _KopSornTakeFlash(handle, true, &taken);
    if (status != KOP_SUCCESS) return status;
    status = _KopSornSpiEnable(handle);
    if (status == KOP_SUCCESS) status = _KopSornFlashWriteEnable(handle);
    for (uint64_t p = first_page; status == KOP_SUCCESS && p <= last_page; ++p) {
        const uint64_t base = p * page;
        KopDebugPrint(kSornFlashLog, "==== Page %4d start (Address=0x%08x)\n", static_cast<int>(p - first_page),
                      static_cast<uint32_t>(base));
        // The header names the start of the page, not of the image, because the whole page is
        // sent. The address is linear, which holds for 512-byte pages.
        KopWriteMacRegister32(handle, KOP_SORN_SPI_HEADER,
                              uint32_t{info.ProgramOpcode} << 24 | (static_cast<uint32_t>(base) & 0xFFFFFF));
        // Only reports a partly covered page; the filling itself happens in SornFlashPack. In the
        // example above, page 1 holds 256 image bytes out of 512.
        if (base < begin || base + page > end) {
            KopDebugPrint(kSornFlashLog, "Filling rest of the page: %d of %d (compoundNum=%d, TxData=0x%08x)\n",
                          static_cast<int>(std::min(base + page, end) - std::max(base, begin)), static_cast<int>(page),
                          0, 0xFFFFFFFFu);
        }
        for (uint32_t i = 0; status == KOP_SUCCESS && i < page; i += 4) {
            const uint32_t n = std::min<uint32_t>(4, page - i);
            // Passing the image's bounds in flash positions lets one call serve full and partial
            // pages: for a page at 512 and an image at 768, the first 256 bytes go out as 0xFF and
            // data[0] follows.
            KopWriteMacRegister32(handle, KOP_SORN_SPI_TRANSMIT, SornFlashPack(data, base + i, n, begin, end));
            // The first transfer of each page carries the header, so every page is a frame of its
            // own.
            status = SornFlashTransfer(handle, i == 0, kSornFlashKeepWithEnable, n);
        }
        KopDebugPrint(kSornFlashLog, "++++ Page %4d DONE  (Index  =0x%08x), releasing chip select\n",
                      static_cast<int>(p - first_page), static_cast<uint32_t>(base + page));
        // Releasing chip select is what makes the chip start programming the page, so it has to
        // come before the poll, and the poll before the next page's header.
        if (status == KOP_SUCCESS) status = _KopSornSpiEndFrame(handle);
        if (status == KOP_SUCCESS && _KopSornIsFlashBusy(handle)) {
            KopDebugPrint(kSornFlashLog, "%s: Flash programming FAILED!\n", kName);
            status = KOP_FLASH_BUSY;
        }
    }
    // Needed when the loop stops on an error in the middle of a page, with the frame still open.
    _KopSornSpiEndFrame(handle);
    _KopSornFlashWriteDisable(handle);
    _KopSornSpiDisable(handle);
    _KopSornGiveFlash(handle, taken);
    return status;
}

uint32_t _KopSornWriteWholeFlash(KOP_ADAPTER_HANDLE handle, const uint8_t* data, uint32_t size, uint32_t offset,
                                 KOP_PROGRESS_CALLBACK progress) {
    static constexpr const char* kName = "_KopSornWriteWholeFlash";
    KopDebugPrint(kSornFlashLog, "Entering %s\n", kName);
    const KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    // The page size, read from the family state the caller has checked, sets where frames must be
    // split.
    const uint32_t page = _KopSornGetFamilyState(handle)->FlashPageSize;
    KopDebugPrint(kSornFlashLog, "FlashSize: %d KB, PageSize: %d\n", static_cast<int>(info.FlashSize / 1024),
                  static_cast<int>(page));
    if (!SornFlashFits(handle, data, size, offset) || page == 0) return KOP_FLASH_IMAGE_BAD;
    KopDebugPrint(kSornFlashLog, "%s: Programming FLASH using SORN way\n", kName);
    bool taken = false;
    uint32_t status = _KopSornTakeFlash(handle, true, &taken);
    if (status != KOP_SUCCESS) return status;
    // Kept apart from status because a chip that stays busy leaves status at success; it is turned
    // into an error after the loop.
    bool busy = false;
    status = _KopSornSpiEnable(handle);
    if (status == KOP_SUCCESS) status = _KopSornFlashWriteEnable(handle);
    for (uint32_t p = 0; status == KOP_SUCCESS && p < size;) {
        const uint64_t address = uint64_t{offset} + p;
        // True where a frame starts: at the first byte, wherever it lies, and at each page start
        // after that. With offset 0x1F0 and 256-byte pages, the first frame carries 16 bytes and
        // the next starts at 0x200.
        const bool boundary = p == 0 || address % page == 0;
        // Closes the page just filled before the next begins. A serial flash sent more than a
        // page's worth wraps to the start of the same page and would overwrite it instead of
        // moving on.
        if (p != 0 && boundary) {
            status = _KopSornSpiEndFrame(handle);
            busy = status == KOP_SUCCESS && _KopSornIsFlashBusy(handle);
            if (status != KOP_SUCCESS || busy) break;
            // The chip drops its write enable after each programmed page, so the next page needs
            // its own.
            status = _KopSornFlashWriteEnable(handle);
            if (status != KOP_SUCCESS) break;
        }
        if (boundary)
            KopWriteMacRegister32(handle, KOP_SORN_SPI_HEADER,
                                  uint32_t{info.ProgramOpcode} << 24 | (static_cast<uint32_t>(address) & 0xFFFFFF));
        // The smallest of four bytes, what is left of the image and what is left of the page. At
        // 0x1FE with 256-byte pages that is 2, so no transfer crosses a page and the boundary test
        // meets every page start exactly.
        const auto n = static_cast<uint32_t>(std::min<uint64_t>({4, size - p, page - address % page}));
        // The range 0 to n covers every byte asked for, so there is no 0xFF filling here: only
        // image bytes are sent.
        KopWriteMacRegister32(handle, KOP_SORN_SPI_TRANSMIT, SornFlashPack(data + p, 0, n, 0, n));
        status = SornFlashTransfer(handle, boundary, kSornFlashKeepWithEnable, n);
        // Goes through the byte positions one by one because short transfers can make p step over
        // a multiple of 100. The percentage is of the image: 250 bytes report 0, 40 and 80.
        for (uint32_t q = p; progress != nullptr && q < p + n; ++q)
            if (q % kSornFlashProgress == 0) progress(static_cast<uint8_t>(uint64_t{q} * 100 / size));
        p += n;
    }
    // The loop closes a page only when it starts another, so the last one, full or not, is ended
    // and waited for here.
    if (status == KOP_SUCCESS && !busy) {
        KopWriteMacRegister32(handle, KOP_SORN_SPI_TRANSMIT, 0);
        status = _KopSornSpiEndFrame(handle);
        busy = status == KOP_SUCCESS && _KopSornIsFlashBusy(handle);
    }
    // Serves both waits, the one between pages and the final one.
    if (busy) {
        KopDebugPrint(kSornFlashLog, "%s: Flash programming FAILED!\n", kName);
        status = KOP_FLASH_BUSY;
    }
    _KopSornSpiEndFrame(handle);
    _KopSornFlashWriteDisable(handle);
    _KopSornSpiDisable(handle);
    _KopSornGiveFlash(handle, taken);
    return status;
}

uint32_t _KopSornWriteFlashRegionEx(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t size, uint32_t offset,
                                    uint32_t flags, KOP_PROGRESS_CALLBACK progress) {
    static constexpr const char* kName = "_KopSornWriteFlashRegionEx";
    KopDebugPrint(kSornFlashLog, "Entering %s\n", kName);
    if (!SornFlashKnown(handle, kName)) {
        KopDebugPrint(kSornFlashLog, "%s: Flash size cannot be defined\n", kName);
        return KOP_FLASH_WRITE_FAILED;
    }
    const uint32_t flash_size = handle->FlashInformation.FlashSize;
    if ((flags & KOP_FLASH_REGION_NO_ERASE) == 0) {
        KopDebugPrint(kSornFlashLog, "Erasing flash...\n");
        // A chip erase is used only when the region is exactly the whole flash. Any other region
        // is erased by whole sectors, and bytes sharing a sector with it are not written back.
        const uint32_t status = offset != 0 || size != flash_size ? KopEraseFlashRegion(handle, offset, size)
                                                                  : KopEraseFlashImage(handle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSornFlashLog, "Flash could not be erased\n");
            return status;
        }
    }
    // Started after the erase, so the time logged is that of programming alone.
    const uint64_t start = SornFlashStart();
    // The same choice by maker as in the erase: page frames filled up with 0xFF for DataFlash, a
    // stream split at page boundaries for the rest. Both methods check that the image fits.
    const uint32_t status = SornFlashDataFlash(handle) ? _KopSornWriteFlashAtmel(handle, data, size, offset, progress)
                                                       : _KopSornWriteWholeFlash(handle, data, size, offset, progress);
    KopDebugPrint(kSornFlashLog, "%s: Flash Programming DONE. TimeElapsed: %llu ms.\n", kName,
                  static_cast<unsigned long long>(SornFlashElapsedMs(start)));
    return status;
}

uint32_t _KopSornWriteFlashRegion(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t size, uint32_t offset,
                                  KOP_PROGRESS_CALLBACK progress) {
    // Flags of 0 mean the region is erased before it is programmed.
    const uint32_t status = _KopSornWriteFlashRegionEx(handle, data, size, offset, 0, progress);
    if (status != KOP_SUCCESS) KopDebugPrint(kSornFlashLog, "%s: Flash size cannot be defined\n", "_KopSornWriteFlashRegion");
    return status;
}

// The 100G module's bit-banged SPI flash on a globally blank flash. Every bit costs three RDA
// window accesses (clock low, clock high, read back), so this path stays free of work that is not
// a register access.
#include "halv_bit_bang.h"

#include <algorithm>
#include <cstring>

#include "halv_flash.h"
#include "kop.h"

namespace {

constexpr uint32_t kBitBangLog = KOP_DEBUG_FLASH;

// RDA window registers.
constexpr uint32_t kBitBangRdaControl = 0xB6820;  // bit 31: busy; the start word goes here
constexpr uint32_t kBitBangRdaResult = 0xB6824;   // bit 31 error, bit 30 bad length
constexpr uint32_t kBitBangRdaDescriptor0 = 0xB68F4;
constexpr uint32_t kBitBangRdaDescriptor1 = 0xB68F8;
constexpr uint32_t kBitBangRdaDescriptor2 = 0xB68FC;
// A write splits the 64-bit value over this pair, and a read collects it from the pair at 0xB6B00
// and 0xB6B04.
constexpr uint32_t kBitBangRdaWriteLow = 0xB6900;
constexpr uint32_t kBitBangRdaWriteHigh = 0xB6904;
constexpr uint32_t kBitBangRdaErrorCode = 0xB6AFC;  // bits 27-29
constexpr uint32_t kBitBangRdaReadLow = 0xB6B00;
constexpr uint32_t kBitBangRdaReadHigh = 0xB6B04;

// The same bit serves both ways: the start words below carry it to launch an access, and the poll
// waits until it reads back as zero.
constexpr uint32_t kBitBangRdaBusy = 0x80000000;
constexpr uint32_t kBitBangRdaResultError = 0x80000000;
constexpr uint32_t kBitBangRdaResultBadLength = 0x40000000;
constexpr uint32_t kBitBangDescriptorRead = 0xC0000002;
// Differs from the read descriptor only in bit 17; the other two descriptor words are the same for
// both directions.
constexpr uint32_t kBitBangDescriptorWrite = 0xC0020002;
constexpr uint32_t kBitBangDescriptorSecond = 0x001C000F;
constexpr uint32_t kBitBangDescriptorThird = 0x00000300;
constexpr uint32_t kBitBangStartWrite = 0x80000004;
constexpr uint32_t kBitBangStartRead = 0x80000103;
// With the 1 us delay after each busy read, the poll gives up after at least one second.
constexpr uint32_t kBitBangSemaphoreReads = 1000000;

// Bit-bang register values.
constexpr uint64_t kBitBangOpen = 0x01;
// Sets bit 1, which the open value and both clock values leave clear, so that bit stays clear from
// the first to the last bit of a frame and is set only when the frame ends.
constexpr uint64_t kBitBangClose = 0x03;
constexpr uint64_t kBitBangClockLow = 0x01;
// Only bit 3 differs from the clock-low value, so a clock edge changes neither the frame state nor
// the data bit, which is added to both.
constexpr uint64_t kBitBangClockHigh = 0x09;
constexpr uint64_t kBitBangDataOut = 0x20;
constexpr uint64_t kBitBangDataIn = 0x80;

// SPI NOR commands and sizes.
constexpr uint8_t kBitBangCmdRead = 0x03;
constexpr uint8_t kBitBangCmdWriteEnable = 0x06;
constexpr uint8_t kBitBangCmdPageProgram = 0x02;
constexpr uint8_t kBitBangCmdSubsectorErase = 0x20;
constexpr uint8_t kBitBangCmdBulkErase = 0x60;
constexpr uint8_t kBitBangCmdReadStatus = 0x05;
constexpr uint8_t kBitBangStatusWriteInProgress = 0x01;
constexpr uint32_t kBitBangSubsector = 4096;
constexpr uint32_t kBitBangPage = 256;
// First offset that no longer fits the three address bytes of a command; offsets must be below it.
constexpr uint32_t kBitBangAddressLimit = 0x1000000;
// Image operations move this many bytes per step. It divides the 256-byte page evenly, so pieces
// that start at multiples of 32 never cross a page boundary.
constexpr uint32_t kBitBangPiece = 32;
constexpr uint32_t kBitBangWipStepUs = 18;
// In microseconds, 228 seconds of pure delay. At 18 us a step that is about 12.7 million status
// polls, and the time of the transfers themselves comes on top.
constexpr uint32_t kBitBangWipLimit = 228000000;
// A run of a blank-flash program absorbs 0xFF bytes while it holds at most this many bytes.
constexpr uint32_t kBitBangRunAbsorb = 5;

// The command byte and the three offset bytes, most significant first.
void BitBangCommandWithOffset(uint8_t command, uint32_t offset, uint8_t bytes[4]) {
    // The top byte of the offset is dropped without notice: 0x012345 with command 0x03 gives 03 01
    // 23 45, but 0x1012345 would give the same bytes. Callers must keep the offset below
    // kBitBangAddressLimit.
    bytes[0] = command;
    bytes[1] = static_cast<uint8_t>(offset >> 16);
    bytes[2] = static_cast<uint8_t>(offset >> 8);
    bytes[3] = static_cast<uint8_t>(offset);
}

// Runs one framed transfer for a command and adds a log line that names the command on failure;
// the transfer's status is passed on unchanged.
uint32_t BitBangTransfer(KOP_ADAPTER_HANDLE handle, const uint8_t* out, uint32_t out_count, uint8_t* in,
                         uint32_t in_count, const char* failure) {
    const uint32_t status = _KopHalvBitBang(handle, out, out_count, in, in_count);
    if (status != KOP_SUCCESS) KopDebugPrint(kBitBangLog, "%s\n", failure);
    return status;
}

void BitBangProgress(KOP_PROGRESS_CALLBACK progress, uint32_t done, uint32_t total) {
    // The product is formed in 64 bits because 100 * done would overflow 32 bits once done passes
    // 42949672. The zero check protects the division.
    if (progress != nullptr && total != 0) progress(static_cast<uint8_t>(uint64_t{100} * done / total));
}

// Mode check and flash size of the image operations.
uint32_t BitBangImageStart(KOP_ADAPTER_HANDLE handle, uint32_t* flash_size, const char* size_failure) {
    // The mode is checked before anything else, so an image operation in another programming mode
    // returns without a single bit-bang access.
    if (KopGetFlashProgrammingMode(handle) != HALV_FLASH_MODE_GLOBAL_BLANK) {
        KopDebugPrint(kBitBangLog, "ERROR: Not in global blank flash mode.\n");
        return KOP_FEATURE_NOT_ENABLED_HW;
    }
    // The caller supplies the failure text because the operations word it differently; flash_size
    // is meant to be used only after success.
    const uint32_t status = KopGetFlashSize(handle, flash_size);
    if (status != KOP_SUCCESS) KopDebugPrint(kBitBangLog, "%s\n", size_failure);
    return status;
}

}  // namespace

// ---- the RDA window ----

uint32_t _KopHalvPollRdaSemaphore(KOP_ADAPTER_HANDLE handle) {
    // Used both before an access, to find the window free, and after its start, to wait for
    // completion. A window that never clears its busy bit ends in KOP_TIMEOUT_ERROR instead of a
    // hang.
    for (uint32_t i = 0; i < kBitBangSemaphoreReads; ++i) {
        uint32_t control = 0;
        KopReadMacRegister32(handle, kBitBangRdaControl, &control);
        if ((control & kBitBangRdaBusy) == 0) return KOP_SUCCESS;
        KopDelayMicroseconds(1);
    }
    KopDebugPrint(kBitBangLog, "RDA is busy or stuck\n");
    return KOP_TIMEOUT_ERROR;
}

uint32_t _KopHalvAccessRda(KOP_ADAPTER_HANDLE handle, uint64_t* value, uint32_t direction) {
    if (value == nullptr) {
        KopDebugPrint(kBitBangLog, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    // Only the low byte of direction counts, so 0x100 is still a read.
    const bool write = (direction & 0xFF) != 0;
    // The descriptors and data registers are shared by all accesses, so they must not be rewritten
    // while an earlier access is still running.
    uint32_t status = _KopHalvPollRdaSemaphore(handle);
    if (status != KOP_SUCCESS) return status;
    // Descriptors and, for a write, both data halves go in first; the control register comes last
    // because its start word launches the access with whatever the window then holds.
    KopWriteMacRegister32(handle, kBitBangRdaDescriptor0, write ? kBitBangDescriptorWrite : kBitBangDescriptorRead);
    KopWriteMacRegister32(handle, kBitBangRdaDescriptor1, kBitBangDescriptorSecond);
    KopWriteMacRegister32(handle, kBitBangRdaDescriptor2, kBitBangDescriptorThird);
    if (write) {
        KopWriteMacRegister32(handle, kBitBangRdaWriteLow, static_cast<uint32_t>(*value));
        KopWriteMacRegister32(handle, kBitBangRdaWriteHigh, static_cast<uint32_t>(*value >> 32));
        KopWriteMacRegister32(handle, kBitBangRdaControl, kBitBangStartWrite);
    } else {
        KopWriteMacRegister32(handle, kBitBangRdaControl, kBitBangStartRead);
    }
    // The result, error code and read data belong to this access only once the busy bit has
    // cleared.
    status = _KopHalvPollRdaSemaphore(handle);
    if (status != KOP_SUCCESS) return status;
    uint32_t result = 0;
    uint32_t code_word = 0;
    KopReadMacRegister32(handle, kBitBangRdaResult, &result);
    KopReadMacRegister32(handle, kBitBangRdaErrorCode, &code_word);
    // Three bits moved down to 0-7: a code word of 0x18000000 gives 3. Any non-zero code fails the
    // access, even when the error bit of the result is clear.
    const uint32_t code = (code_word >> 27) & 0x7;
    bool failed = false;
    if ((result & kBitBangRdaResultError) != 0 || code != 0) {
        KopDebugPrint(kBitBangLog, "RDA access failed (error code: %d)\n", code);
        failed = true;
    }
    // Tested separately from the error above so that both causes reach the log before the one
    // common status is returned.
    if ((result & kBitBangRdaResultBadLength) != 0) {
        KopDebugPrint(kBitBangLog, "RDA access failed. Bad length\n");
        failed = true;
    }
    if (failed) return KOP_RDA_TRANSACTION_HAS_FAILED;
    // The caller's value is replaced only here, after all checks, so a failed read leaves it as it
    // was.
    if (!write) {
        uint32_t low = 0;
        uint32_t high = 0;
        KopReadMacRegister32(handle, kBitBangRdaReadLow, &low);
        KopReadMacRegister32(handle, kBitBangRdaReadHigh, &high);
        *value = uint64_t{high} << 32 | low;
    }
    return KOP_SUCCESS;
}

uint32_t _KopHalvReadBitBangRegister(KOP_ADAPTER_HANDLE handle, uint64_t* value) {
    if (value == nullptr) {
        KopDebugPrint(kBitBangLog, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    return _KopHalvAccessRda(handle, value, 0);
}

uint32_t _KopHalvWriteBitBangRegister(KOP_ADAPTER_HANDLE handle, uint64_t value) {
    // The parameter is a local copy, so its address is never null and the caller's value cannot
    // change.
    return _KopHalvAccessRda(handle, &value, 1);
}

// ---- bytes and transfers ----

uint32_t _KopHalvShiftByte(KOP_ADAPTER_HANDLE handle, uint8_t* byte, uint32_t direction) {
    // Shifts eight bits, most significant first, each as clock low, clock high and a read of the
    // input line. The first failed access ends the byte at once, possibly with the clock left low,
    // and the caller has to close the frame.
    if (byte == nullptr) {
        KopDebugPrint(kBitBangLog, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    const bool out = direction != 0;
    uint8_t incoming = 0;
    for (int bit = 7; bit >= 0; --bit) {
        // While a byte is shifted in, the output line is held at one. Shifting out 0x05 writes
        // 0x01 then 0x09 for each zero bit and 0x21 then 0x29 for each one bit.
        const bool data = out ? ((*byte >> bit) & 1) != 0 : true;
        const uint64_t data_bit = data ? kBitBangDataOut : 0;
        // The data bit is set up together with the low clock and kept through the rising edge,
        // which is where an SPI NOR chip samples its input.
        uint32_t status = _KopHalvWriteBitBangRegister(handle, kBitBangClockLow | data_bit);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBitBangLog, "ERROR while lowering the clock\n");
            return status;
        }
        status = _KopHalvWriteBitBangRegister(handle, kBitBangClockHigh | data_bit);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBitBangLog, "ERROR while raising the clock\n");
            return status;
        }
        // The input is read in both directions, but what arrives during an outgoing byte is
        // discarded at the end.
        uint64_t value = 0;
        status = _KopHalvReadBitBangRegister(handle, &value);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBitBangLog, "ERROR: Could not read SI IN\n");
            return status;
        }
        if ((value & kBitBangDataIn) != 0) incoming = static_cast<uint8_t>(incoming | 1u << bit);
    }
    // Stored only after all eight bits, so a failure midway leaves the caller's byte untouched.
    if (!out) *byte = incoming;
    return KOP_SUCCESS;
}

uint32_t _KopHalvBitBang(KOP_ADAPTER_HANDLE handle, const uint8_t* out, uint32_t out_count, uint8_t* in,
                         uint32_t in_count) {
    // A transfer needs at least one outgoing byte, the command. The in part may be empty, and only
    // then may its pointer be null.
    if (out == nullptr || out_count == 0 || (in == nullptr && in_count > 0)) {
        KopDebugPrint(kBitBangLog, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    // Everything between open and close is one frame to the chip: command, address and data must
    // share it, because closing the frame ends the command.
    _KopHalvWriteBitBangRegister(handle, kBitBangOpen);
    uint32_t out_status = KOP_SUCCESS;
    for (uint32_t i = 0; i < out_count; ++i) {
        // The shift function takes a non-const pointer as it also stores incoming bytes; the copy
        // keeps the caller's buffer const.
        uint8_t byte = out[i];
        out_status = _KopHalvShiftByte(handle, &byte, 1);
        if (out_status != KOP_SUCCESS) {
            KopDebugPrint(kBitBangLog, "ERROR: Could not push a byte to the flash chip\n");
            break;
        }
    }
    // The in phase runs even after a failed out phase, so the frame is always closed the same way.
    uint32_t in_status = KOP_SUCCESS;
    for (uint32_t i = 0; i < in_count; ++i) {
        in_status = _KopHalvShiftByte(handle, &in[i], 0);
        if (in_status != KOP_SUCCESS) {
            KopDebugPrint(kBitBangLog, "ERROR: Could not fetch a byte from the flash chip\n");
            break;
        }
    }
    _KopHalvWriteBitBangRegister(handle, kBitBangClose);
    // A failure of the in phase hides one of the out phase; with no in phase the out status is
    // returned. After any failure, the contents of the in buffer must not be used.
    return in_status != KOP_SUCCESS ? in_status : out_status;
}

// ---- SPI NOR commands ----

uint32_t _KopHalvBitBangSendCommandRead(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* buffer, uint32_t count) {
    if (buffer == nullptr) {
        KopDebugPrint(kBitBangLog, "ERROR: Invalid parameter\n");
        KopDebugPrint(kBitBangLog, "ERROR: Could not send command: Read\n");
        return KOP_INVALID_PARAMETER;
    }
    // The chip streams data from the given offset for as long as it is clocked, so one four-byte
    // command serves any count.
    uint8_t bytes[4];
    BitBangCommandWithOffset(kBitBangCmdRead, offset, bytes);
    return BitBangTransfer(handle, bytes, sizeof(bytes), buffer, count, "ERROR: Could not send command: Read");
}

uint32_t _KopHalvBitBangSendCommandWriteEnable(KOP_ADAPTER_HANDLE handle) {
    // SPI NOR chips drop the write-enable latch after each program or erase, so this command has
    // to precede every one of them in a frame of its own.
    const uint8_t command = kBitBangCmdWriteEnable;
    return BitBangTransfer(handle, &command, 1, nullptr, 0, "ERROR: Could not send command: Write Enable");
}

uint32_t _KopHalvBitBangSendCommandPageProgram(KOP_ADAPTER_HANDLE handle, uint32_t offset, const uint8_t* data,
                                               uint32_t length) {
    // Does not check the page boundary. An SPI NOR chip wraps within its 256-byte page when data
    // runs past the end, so the caller must keep the range inside one page.
    if (data == nullptr || length == 0) {
        KopDebugPrint(kBitBangLog, "ERROR: Invalid parameters\n");
        KopDebugPrint(kBitBangLog, "ERROR: Could not send command: Page program\n");
        return KOP_INVALID_PARAMETER;
    }
    // Command, offset and data must leave in a single frame and the transfer takes one outgoing
    // array, hence the joined copy with four bytes of header.
    auto* bytes = static_cast<uint8_t*>(KOP_ALLOCATE(length + 4));
    if (bytes == nullptr) {
        KopDebugPrint(kBitBangLog, "ERROR: Memory allocation failed\n");
        KopDebugPrint(kBitBangLog, "ERROR: Could not send command: Page program\n");
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    BitBangCommandWithOffset(kBitBangCmdPageProgram, offset, bytes);
    std::memcpy(bytes + 4, data, length);
    const uint32_t status =
        BitBangTransfer(handle, bytes, length + 4, nullptr, 0, "ERROR: Could not send command: Page program");
    KOP_FREE(bytes);
    return status;
}

uint32_t _KopHalvBitBangSendCommandSubsectorErase(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    uint8_t bytes[4];
    BitBangCommandWithOffset(kBitBangCmdSubsectorErase, offset, bytes);
    return BitBangTransfer(handle, bytes, sizeof(bytes), nullptr, 0, "ERROR: Could not send command: Subsector erase");
}

uint32_t _KopHalvBitBangSendCommandBulkErase(KOP_ADAPTER_HANDLE handle) {
    // Erases the whole chip and carries no address.
    const uint8_t command = kBitBangCmdBulkErase;
    return BitBangTransfer(handle, &command, 1, nullptr, 0, "ERROR: Could not send command: Bulk Erase");
}

uint32_t _KopHalvBitBangSendCommandReadStatusRegister(KOP_ADAPTER_HANDLE handle, uint8_t* status) {
    if (status == nullptr) {
        KopDebugPrint(kBitBangLog, "ERROR: Invalid parameter\n");
        KopDebugPrint(kBitBangLog, "ERROR: Could not send command: Status Register\n");
        return KOP_INVALID_PARAMETER;
    }
    const uint8_t command = kBitBangCmdReadStatus;
    // One byte out and one byte in within the same frame; the answer lands directly in the
    // caller's status byte.
    return BitBangTransfer(handle, &command, 1, status, 1, "ERROR: Could not send command: Status Register");
}

// ---- erase, program, read ----

uint32_t _KopHalvBitBangWaitWriteInProgress(KOP_ADAPTER_HANDLE handle) {
    // Polls until the chip reports its program or erase finished. Only the delays are counted, so
    // the real wait can exceed the limit. A chip that is already idle returns after one poll
    // without any delay.
    for (uint32_t elapsed = 0; elapsed < kBitBangWipLimit; elapsed += kBitBangWipStepUs) {
        uint8_t status_register = 0;
        const uint32_t status = _KopHalvBitBangSendCommandReadStatusRegister(handle, &status_register);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBitBangLog, "ERROR: Could not send command: Status Register\n");
            return status;
        }
        if ((status_register & kBitBangStatusWriteInProgress) == 0) return KOP_SUCCESS;
        KopDelayMicroseconds(kBitBangWipStepUs);
    }
    KopDebugPrint(kBitBangLog, "ERROR: Timeout\n");
    return KOP_TIMEOUT_ERROR;
}

uint32_t _KopHalvBitBangErase(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t size) {
    if (offset >= kBitBangAddressLimit) {
        KopDebugPrint(kBitBangLog, "ERROR: Invalid parameter (24-bit address expected)\n");
        return KOP_INVALID_PARAMETER;
    }
    // The chip erases whole 4 KB subsectors, so an unaligned offset would also wipe bytes that lie
    // before it.
    if (offset % kBitBangSubsector != 0) {
        KopDebugPrint(kBitBangLog, "ERROR: Invalid parameter (address must be aligned to 4KB)\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t flash_size = 0;
    uint32_t status = KopGetFlashSize(handle, &flash_size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBitBangLog, "ERROR: Failed to getting Flash Size\n");
        return status;
    }
    // Any size up to 4096 erases the full subsector at offset, even a size of 1. Above that only
    // the exact flash size is accepted, and the bulk command then covers the whole chip whatever
    // the offset.
    const bool bulk = size > kBitBangSubsector;
    if (bulk && size != flash_size) {
        KopDebugPrint(kBitBangLog, "ERROR: Only size lesser than a page or equals to Flash size is supported\n");
        return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
    }
    // The order is fixed: write enable, erase, then wait. Returning before the wait ends would let
    // the next command reach a chip that is still busy.
    status = _KopHalvBitBangSendCommandWriteEnable(handle);
    if (status != KOP_SUCCESS) return status;
    status = bulk ? _KopHalvBitBangSendCommandBulkErase(handle) : _KopHalvBitBangSendCommandSubsectorErase(handle, offset);
    if (status != KOP_SUCCESS) return status;
    return _KopHalvBitBangWaitWriteInProgress(handle);
}

uint32_t _KopHalvBitBangProgramBuffer(KOP_ADAPTER_HANDLE handle, uint32_t offset, const uint8_t* data, uint32_t length) {
    if (data == nullptr) {
        KopDebugPrint(kBitBangLog, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    // Enable, program and wait as for an erase. Offset and page limits are not checked here; the
    // blank-program function checks them before it calls this.
    uint32_t status = _KopHalvBitBangSendCommandWriteEnable(handle);
    if (status != KOP_SUCCESS) return status;
    status = _KopHalvBitBangSendCommandPageProgram(handle, offset, data, length);
    if (status != KOP_SUCCESS) return status;
    return _KopHalvBitBangWaitWriteInProgress(handle);
}

uint32_t _KopHalvBitBangProgramBlank(KOP_ADAPTER_HANDLE handle, uint32_t offset, const uint8_t* data, uint32_t length) {
    // Programs a range of at most one page, sending only the parts that hold data. Skipped bytes
    // keep whatever the flash contains, so the range must have been erased before.
    if (data == nullptr || length == 0 || length > kBitBangPage) {
        KopDebugPrint(kBitBangLog, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    if (offset >= kBitBangAddressLimit) {
        KopDebugPrint(kBitBangLog, "ERROR: Invalid parameter (24-bit address expected)\n");
        return KOP_INVALID_PARAMETER;
    }
    // First and last byte must share all bits above the low eight. Offset 0xF0 with length 0x20
    // ends at 0x10F, and the XOR of 0x1FF is refused; offset 0x100 with length 256 gives 0xFF and
    // passes. A zero length was refused above, so the subtraction cannot wrap.
    if ((offset ^ (offset + length - 1)) > 0xFF) {
        KopDebugPrint(kBitBangLog, "ERROR: Invalid parameter (range crosses page bundaries)\n");
        return KOP_INVALID_PARAMETER;
    }
    // Runs of bytes to program: a blank byte (0xFF) is skipped outside a run and joins a short run,
    // so that short gaps cost no extra command.
    uint32_t run_start = 0;
    uint32_t run_length = 0;
    // Goes one step past the data, so that a run still open at the end is programmed by the same
    // code; data[i] is not read in that step.
    for (uint32_t i = 0; i <= length; ++i) {
        const bool end = i == length;
        if (!end && run_length == 0) {
            if (data[i] != 0xFF) {
                run_start = i;
                run_length = 1;
            }
            continue;
        }
        // Counts the run including absorbed blanks: 12 FF FF 34 goes out as one run of four. A
        // lone 12 followed by ten FF bytes grows to six and ends at the next FF. Sending FF is
        // harmless, as programming can only clear bits.
        if (!end && (data[i] != 0xFF || run_length <= kBitBangRunAbsorb)) {
            ++run_length;
            continue;
        }
        // Only a blank byte or the end of the data closes a run, so no byte with data is lost
        // here. A range of nothing but FF sends no command and succeeds.
        if (run_length != 0) {
            const uint32_t status = _KopHalvBitBangProgramBuffer(handle, offset + run_start, data + run_start, run_length);
            if (status != KOP_SUCCESS) return status;
            run_length = 0;
        }
    }
    return KOP_SUCCESS;
}

uint32_t _KopHalvBitBangRead(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* buffer, uint32_t count) {
    if (buffer == nullptr) {
        KopDebugPrint(kBitBangLog, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    // Checks only the first offset against the 24-bit limit; the count is passed on as given.
    if (offset >= kBitBangAddressLimit) {
        KopDebugPrint(kBitBangLog, "ERROR: Invalid parameter (24-bit address expected)\n");
        return KOP_INVALID_PARAMETER;
    }
    const uint32_t status = _KopHalvBitBangSendCommandRead(handle, offset, buffer, count);
    if (status != KOP_SUCCESS) KopDebugPrint(kBitBangLog, "ERROR: Could not send command: Read\n");
    return status;
}

// ---- image operations ----

uint32_t _KopHalvBitBangEraseFlashImage(KOP_ADAPTER_HANDLE handle) {
    uint32_t flash_size = 0;
    uint32_t status = BitBangImageStart(handle, &flash_size, "ERROR: Get flash size failed.");
    if (status != KOP_SUCCESS) return status;
    // With the full flash size the erase function picks the bulk command, unless the flash is no
    // larger than one subsector.
    status = _KopHalvBitBangErase(handle, 0, flash_size);
    KopDebugPrint(kBitBangLog, "%s\n", status == KOP_SUCCESS ? "Flash erase done." : "ERROR: Could not erase the flash");
    return status;
}

uint32_t _KopHalvBitBangWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                        KOP_PROGRESS_CALLBACK progress) {
    if (image == nullptr) {
        KopDebugPrint(kBitBangLog, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t flash_size = 0;
    uint32_t status = BitBangImageStart(handle, &flash_size, "ERROR: Failed to getting Flash Size");
    if (status != KOP_SUCCESS) return status;
    // The whole flash is erased before the first piece because the programming below skips blank
    // bytes and relies on them already reading as 0xFF.
    status = KopEraseFlashImage(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBitBangLog, "ERROR: Could not erase the flash\n");
        return status;
    }
    if (progress != nullptr) progress(0);
    // Image bytes beyond the flash size are ignored. A shorter image leaves the rest of the flash
    // erased.
    const uint32_t total = std::min(length, flash_size);
    for (uint32_t offset = 0; offset < total; offset += kBitBangPiece) {
        // Each piece starts at a multiple of 32 and the last one may be shorter: a total of 100
        // gives pieces of 32, 32, 32 and 4. A failure stops here with the flash partly written.
        status = _KopHalvBitBangProgramBlank(handle, offset, image + offset, std::min(kBitBangPiece, total - offset));
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBitBangLog, "ERROR while programming the page at offset: 0x%X\n", offset);
            return status;
        }
        BitBangProgress(progress, offset, total);
    }
    return KOP_SUCCESS;
}

uint32_t _KopHalvBitBangReadFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* size,
                                       KOP_PROGRESS_CALLBACK progress) {
    if (buffer == nullptr || size == nullptr) {
        KopDebugPrint(kBitBangLog, "ERROR: Invalid parameters\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t flash_size = 0;
    uint32_t status = BitBangImageStart(handle, &flash_size, "ERROR: Failed to getting Flash Size");
    if (status != KOP_SUCCESS) return status;
    // On entry size is the capacity of the buffer. If it is too small, the required size is handed
    // back and nothing is read, so the caller can allocate and call again.
    if (*size < flash_size) {
        *size = flash_size;
        KopDebugPrint(kBitBangLog, "ERROR: The buffer is smaller than the flash size\n");
        return KOP_NOT_ENOUGH_SPACE;
    }
    for (uint32_t offset = 0; offset < flash_size; offset += kBitBangPiece) {
        // Each piece is a complete read command with its own offset, so a failure costs only the
        // pieces from that offset on; earlier ones are already in the buffer.
        status = _KopHalvBitBangRead(handle, offset, buffer + offset, std::min(kBitBangPiece, flash_size - offset));
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBitBangLog, "ERROR while reading the page at offset: 0x%X\n", offset);
            return status;
        }
        BitBangProgress(progress, offset, flash_size);
    }
    return KOP_SUCCESS;
}

uint32_t _KopHalvBitBangVerifyFlash(KOP_ADAPTER_HANDLE handle, uint32_t /*skip*/, uint8_t* image, uint32_t length,
                                    uint32_t* mismatch_offset, KOP_PROGRESS_CALLBACK progress) {
    if (image == nullptr || mismatch_offset == nullptr) {
        KopDebugPrint(kBitBangLog, "ERROR: Invalid parameters\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t flash_size = 0;
    const uint32_t status = BitBangImageStart(handle, &flash_size, "ERROR: Failed to getting Flash Size");
    if (status != KOP_SUCCESS) return status;
    // The image must cover the whole flash; bytes beyond it are not compared. This returns the
    // same status as a mismatch but leaves mismatch_offset unwritten.
    if (length < flash_size) {
        KopDebugPrint(kBitBangLog, "ERROR: The buffer is smaller than the flash size\n");
        return KOP_FLASH_IMAGE_BAD;
    }
    uint8_t piece[kBitBangPiece];
    for (uint32_t offset = 0; offset < flash_size; offset += kBitBangPiece) {
        const uint32_t count = std::min(kBitBangPiece, flash_size - offset);
        // Every read failure is reported as KOP_FLASH_READ_FAILED; the underlying status is not
        // passed on.
        if (_KopHalvBitBangRead(handle, offset, piece, count) != KOP_SUCCESS) {
            KopDebugPrint(kBitBangLog, "ERROR while reading the page at offset: 0x%X\n", offset);
            return KOP_FLASH_READ_FAILED;
        }
        for (uint32_t i = 0; i < count; ++i) {
            // Stops at the first difference and reports its offset from the start of the flash,
            // which is also its index in the image.
            if (piece[i] != image[offset + i]) {
                *mismatch_offset = offset + i;
                return KOP_FLASH_IMAGE_BAD;
            }
        }
        BitBangProgress(progress, offset, flash_size);
    }
    return KOP_SUCCESS;
}

uint32_t _KopHalvBitBangWriteSharedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                                uint32_t /*flags*/, KOP_PROGRESS_CALLBACK progress) {
    if (image == nullptr) {
        KopDebugPrint(kBitBangLog, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    // Flags are ignored: the request becomes an ordinary write of the full image through the
    // general entry point.
    return KopWriteFlashImage(handle, image, length, progress);
}

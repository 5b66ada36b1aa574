// Adapter module 3: Ruvik's flash in global blank flash mode, bit-banged through the RDA window.
// Every bit costs three window accesses (clock low, clock high, read back), so the image write skips
// blank bytes between runs and nothing here does more register work than a bit needs.
#include "dravo_ruvik_bitbang.h"

#include <algorithm>
#include <cstring>

#include "dravo_osdep.h"
#include "kop.h"

namespace {

// Talks to a serial flash chip by toggling its lines through one 64-bit register, which is itself
// reached indirectly through a window of MAC registers. Control runs down in layers: an image
// operation cuts its range into 32-byte chunks, a chunk becomes one or more chip commands, a
// command is one select-to-deselect transaction, and a transaction is shifted out bit by bit.
// Nothing is remembered between calls; the chip and the window hold all the state, so order
// matters. A program or erase needs a write enable just before it and a wait for the chip's busy
// bit after it.
constexpr uint32_t kBbLog = KOP_DEBUG_FLASH;

// RDA window registers.
constexpr uint32_t kRdaControl = 0xB6820;  // bit 31 busy; the start word goes here
constexpr uint32_t kRdaStatus = 0xB6824;   // bit 31 error, bit 30 bad length
constexpr uint32_t kRdaDescriptor0 = 0xB68F4, kRdaDescriptor1 = 0xB68F8, kRdaDescriptor2 = 0xB68FC;
constexpr uint32_t kRdaWriteLow = 0xB6900, kRdaWriteHigh = 0xB6904;
constexpr uint32_t kRdaErrorCode = 0xB6AFC;  // bits 29:27
constexpr uint32_t kRdaReadLow = 0xB6B00, kRdaReadHigh = 0xB6B04;
constexpr uint32_t kRdaBusy = 0x80000000;
constexpr uint32_t kRdaStatusError = 0x80000000, kRdaStatusBadLength = 0x40000000;
constexpr uint32_t kRdaErrorCodeShift = 27, kRdaErrorCodeMask = 0x7;
// A write uses the read descriptor with one more bit set: 0xC0000002 | 0x20000 gives 0xC0020002.
constexpr uint32_t kRdaDescriptorRead = 0xC0000002, kRdaDescriptorWriteBit = 0x20000;
constexpr uint32_t kRdaDescriptorSecond = 0x001C000F, kRdaDescriptorThird = 0x300;
// Both start words carry bit 31, the same bit the poll tests as busy, so writing one marks the
// window busy until the access ends.
constexpr uint32_t kRdaStartWrite = 0x80000004, kRdaStartRead = 0x80000103;
// With 1 us between reads this allows about one second of delay, plus the time of the reads
// themselves.
constexpr uint32_t kRdaPolls = 1000000;

// Bit-bang register values: bit 0 always set, bit 1 deselects, bit 3 the clock, bit 5 data to the
// chip, bit 7 (read) data from the chip.
constexpr uint64_t kBbSelect = 0x01, kBbDeselect = 0x03;
// Both values keep bit 1 clear, so the chip stays selected while the clock toggles. Data is ORed
// in on top: a 1 bit goes out as 0x21 then 0x29, a 0 bit as 0x01 then 0x09.
constexpr uint64_t kBbClockLow = 0x01, kBbClockHigh = 0x09;
constexpr uint32_t kBbDataOutShift = 5;
constexpr uint64_t kBbDataIn = 0x80;

// The chip's commands and geometry.
constexpr uint8_t kCmdRead = 0x03, kCmdReadStatus = 0x05, kCmdWriteEnable = 0x06, kCmdPageProgram = 0x02,
                  kCmdSubsectorErase = 0x20, kCmdBulkErase = 0x60;
constexpr uint8_t kStatusWriteInProgress = 0x01;
// The first offset that no longer fits the three address bytes of a command (16 MB).
constexpr uint32_t kAddressLimit = 0x1000000;
// The chunk size divides the page size, so chunks starting at multiples of 32 never cross a page:
// the one at 224 ends at byte 255. A chunk size that does not divide 256 would make the image
// write fail its page check.
constexpr uint32_t kBitbangPageBytes = 256, kSubsectorBytes = 4096, kChunkBytes = 32;
constexpr uint32_t kCommandBytes = 4;  // opcode and a 24-bit address
// The limit is counted in delays alone, 228,000,000 / 18 or about 12.7 million status reads; the
// time the reads take comes on top.
constexpr uint32_t kWipStepUs = 18, kWipLimitUs = 228000000;
// A run of bytes to program takes blank bytes while it holds at most this many bytes.
constexpr uint32_t kRunAbsorb = 5;
// An erased byte reads 0xFF and programming can only clear bits, so a byte of this value needs no
// programming after an erase.
constexpr uint8_t kBlank = 0xFF;

// Offset bits above 23 are dropped without notice: 0x012345 becomes 01 23 45, but 0x1000010 would
// become 00 00 10. Callers therefore have to keep the offset below kAddressLimit.
void CommandWithAddress(uint8_t opcode, uint32_t offset, uint8_t bytes[kCommandBytes]) {
    bytes[0] = opcode;
    bytes[1] = static_cast<uint8_t>(offset >> 16);
    bytes[2] = static_cast<uint8_t>(offset >> 8);
    bytes[3] = static_cast<uint8_t>(offset);
}

// Adds the name of the failed command to the log, after the lower layers have logged their own
// step, and hands their status on unchanged.
uint32_t Transaction(KOP_ADAPTER_HANDLE handle, const uint8_t* out, uint32_t out_count, uint8_t* in, uint32_t in_count,
                     const char* failure) {
    const uint32_t status = _KopRuvikBitBang(handle, out, out_count, in, in_count);
    if (status != KOP_SUCCESS) KopDebugPrint(kBbLog, "%s\n", failure);
    return status;
}

void Progress(KOP_PROGRESS_CALLBACK progress, uint32_t done, uint32_t total) {
    // The product is widened to 64 bits because 100 * done would wrap 32 bits once done passes
    // 42,949,672. A zero total is skipped, as it would divide by zero.
    if (progress != nullptr && total != 0) progress(static_cast<uint8_t>(uint64_t{100} * done / total));
}

// The image operations' start: global blank flash mode and the flash size.
uint32_t ImageStart(KOP_ADAPTER_HANDLE handle, uint32_t* flash_size, const char* size_failure) {
    // The mode is checked before the size is asked for, so in another mode *flash_size is left as
    // the caller set it.
    if (KopGetFlashProgrammingMode(handle) != KOP_RUVIK_FLASH_MODE_GLOBAL_BLANK) {
        KopDebugPrint(kBbLog, "ERROR: Not in global blank flash mode.\n");
        return KOP_FEATURE_NOT_ENABLED_HW;
    }
    const uint32_t status = KopGetFlashSize(handle, flash_size);
    if (status != KOP_SUCCESS) KopDebugPrint(kBbLog, "%s\n", size_failure);
    return status;
}

}  // namespace

// ---- the RDA window ----

uint32_t _KopRuvikPollRdaSemaphore(KOP_ADAPTER_HANDLE handle) {
    // The read comes before the delay, so an idle window costs one register read and no waiting.
    for (uint32_t i = 0; i < kRdaPolls; ++i) {
        uint32_t control = 0;
        KopReadMacRegister32(handle, kRdaControl, &control);
        if ((control & kRdaBusy) == 0) return KOP_SUCCESS;
        KopDelayMicroseconds(1);
    }
    KopDebugPrint(kBbLog, "RDA is busy or stuck\n");
    return KOP_TIMEOUT_ERROR;
}

uint32_t _KopRuvikAccessRda(KOP_ADAPTER_HANDLE handle, uint64_t* value, uint32_t write) {
    // For a write *value is the input and stays unchanged; for a read it is stored only after the
    // access has succeeded, so a failed read leaves the caller's value alone.
    if (value == nullptr) {
        KopDebugPrint(kBbLog, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    // The descriptor and data registers are shared by successive accesses, so an earlier one has
    // to finish before they are overwritten.
    uint32_t status = _KopRuvikPollRdaSemaphore(handle);
    if (status != KOP_SUCCESS) return status;
    KopWriteMacRegister32(handle, kRdaDescriptor0, kRdaDescriptorRead | (write != 0 ? kRdaDescriptorWriteBit : 0));
    KopWriteMacRegister32(handle, kRdaDescriptor1, kRdaDescriptorSecond);
    KopWriteMacRegister32(handle, kRdaDescriptor2, kRdaDescriptorThird);
    if (write != 0) {
        KopWriteMacRegister32(handle, kRdaWriteLow, static_cast<uint32_t>(*value));
        KopWriteMacRegister32(handle, kRdaWriteHigh, static_cast<uint32_t>(*value >> 32));
    }
    // The start word goes last: the descriptor, and for a write both data halves, must already be
    // in place when the access begins.
    KopWriteMacRegister32(handle, kRdaControl, write != 0 ? kRdaStartWrite : kRdaStartRead);
    // The same poll now waits for completion; status and read data belong to this access only once
    // the busy bit has dropped.
    status = _KopRuvikPollRdaSemaphore(handle);
    if (status != KOP_SUCCESS) return status;
    uint32_t result = 0;
    uint32_t code_word = 0;
    KopReadMacRegister32(handle, kRdaStatus, &result);
    KopReadMacRegister32(handle, kRdaErrorCode, &code_word);
    // The code sits in bits 29:27, so a word of 0x18000000 gives 3. Any code but 0 fails the
    // access, even when the status word shows no error bit.
    const uint32_t code = (code_word >> kRdaErrorCodeShift) & kRdaErrorCodeMask;
    // Collected in a flag rather than returned at once, so that an access with both an error and a
    // bad length logs both.
    bool failed = false;
    if ((result & kRdaStatusError) != 0 || code != 0) {
        KopDebugPrint(kBbLog, "RDA access failed (error code: %d)\n", static_cast<int>(code));
        failed = true;
    }
    if ((result & kRdaStatusBadLength) != 0) {
        KopDebugPrint(kBbLog, "RDA access failed. Bad length\n");
        failed = true;
    }
    if (failed) return KOP_RDA_TRANSACTION_HAS_FAILED;
    if (write == 0) {
        uint32_t low = 0;
        uint32_t high = 0;
        KopReadMacRegister32(handle, kRdaReadLow, &low);
        KopReadMacRegister32(handle, kRdaReadHigh, &high);
        *value = uint64_t{high} << 32 | low;
    }
    return KOP_SUCCESS;
}

uint32_t _KopRuvikReadBitBangRegister(KOP_ADAPTER_HANDLE handle, uint64_t* value) {
    return _KopRuvikAccessRda(handle, value, 0);
}

uint32_t _KopRuvikWriteBitBangRegister(KOP_ADAPTER_HANDLE handle, uint64_t value) {
    // The value was passed by copy, so its local address serves as the in/out pointer the access
    // expects.
    return _KopRuvikAccessRda(handle, &value, 1);
}

// ---- bytes and transactions ----

uint32_t _KopRuvikShiftByte(KOP_ADAPTER_HANDLE handle, uint8_t* byte, uint32_t send) {
    if (byte == nullptr) {
        KopDebugPrint(kBbLog, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    uint8_t received = 0;
    // The counter is signed because the loop ends when it drops below zero; an unsigned one would
    // wrap and never stop.
    for (int bit = 7; bit >= 0; --bit) {
        // While receiving, the data line to the chip is held at 1. While sending 0xA5, bit 7 gives
        // 1, so the writes are 0x21 and 0x29; bit 6 gives 0, so they are 0x01 and 0x09.
        const uint64_t data = send != 0 ? (*byte >> bit) & 1u : 1u;
        const uint64_t data_bit = data << kBbDataOutShift;
        uint32_t status = _KopRuvikWriteBitBangRegister(handle, data_bit | kBbClockLow);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBbLog, "ERROR while lowering the clock\n");
            return status;
        }
        // Only the clock bit differs from the write before, so the data line is already steady
        // when the clock rises, which is the edge on which serial flash chips take it in.
        status = _KopRuvikWriteBitBangRegister(handle, data_bit | kBbClockHigh);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBbLog, "ERROR while raising the clock\n");
            return status;
        }
        uint64_t value = 0;
        // Sampled while the clock is still high, before the next pass lowers it and the chip moves
        // on to its next bit. The read is done when sending too, where its result is dropped.
        status = _KopRuvikReadBitBangRegister(handle, &value);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBbLog, "ERROR: Could not read SI IN\n");
            return status;
        }
        if ((value & kBbDataIn) != 0) received = static_cast<uint8_t>(received | 1u << bit);
    }
    // Stored only after all eight bits, so a failure halfway through leaves the caller's byte as
    // it was.
    if (send == 0) *byte = received;
    return KOP_SUCCESS;
}

uint32_t _KopRuvikBitBang(KOP_ADAPTER_HANDLE handle, const uint8_t* out, uint32_t out_count, uint8_t* in,
                          uint32_t in_count) {
    // At least an opcode has to be sent. A null `in` is accepted only with a zero count, which is
    // how commands without an answer call this.
    if (out == nullptr || out_count == 0 || (in == nullptr && in_count != 0)) {
        KopDebugPrint(kBbLog, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    // The select value also leaves the clock low, so the first bit begins from a low clock.
    _KopRuvikWriteBitBangRegister(handle, kBbSelect);
    uint32_t status = KOP_SUCCESS;
    for (uint32_t i = 0; i < out_count && status == KOP_SUCCESS; ++i) {
        // The shift takes a pointer it may write through, so it gets a copy and the caller's const
        // data stays untouched.
        uint8_t byte = out[i];
        status = _KopRuvikShiftByte(handle, &byte, 1);
        if (status != KOP_SUCCESS) KopDebugPrint(kBbLog, "ERROR: Could not push a byte to the flash chip\n");
    }
    // The loop condition also tests the status, so nothing is received after a failed send, and a
    // failed byte ends the receiving.
    for (uint32_t i = 0; i < in_count && status == KOP_SUCCESS; ++i) {
        status = _KopRuvikShiftByte(handle, &in[i], 0);
        if (status != KOP_SUCCESS) KopDebugPrint(kBbLog, "ERROR: Could not fetch a byte from the flash chip\n");
    }
    // The chip is deselected on every path, so a failed transaction leaves no half command behind.
    _KopRuvikWriteBitBangRegister(handle, kBbDeselect);
    return status;
}

// ---- the chip's commands ----

uint32_t _KopRuvikBitBangSendCommandRead(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* buffer, uint32_t count) {
    if (buffer == nullptr) {
        KopDebugPrint(kBbLog, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    uint8_t bytes[kCommandBytes];
    CommandWithAddress(kCmdRead, offset, bytes);
    // Each byte costs 24 window accesses, so a 32-byte chunk with its 4 command bytes takes 36 *
    // 24 = 864, plus one each for select and deselect. Larger chunks would spread the command
    // bytes over more data.
    return Transaction(handle, bytes, kCommandBytes, buffer, count, "ERROR: Could not send command: Read");
}

uint32_t _KopRuvikBitBangSendCommandReadStatusRegister(KOP_ADAPTER_HANDLE handle, uint8_t* status) {
    if (status == nullptr) {
        KopDebugPrint(kBbLog, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    const uint8_t opcode = kCmdReadStatus;
    return Transaction(handle, &opcode, 1, status, 1, "ERROR: Could not send command: Status Register");
}

uint32_t _KopRuvikBitBangSendCommandWriteEnable(KOP_ADAPTER_HANDLE handle) {
    const uint8_t opcode = kCmdWriteEnable;
    return Transaction(handle, &opcode, 1, nullptr, 0, "ERROR: Could not send command: Write Enable");
}

uint32_t _KopRuvikBitBangSendCommandPageProgram(KOP_ADAPTER_HANDLE handle, uint32_t offset, const uint8_t* data,
                                                uint32_t length) {
    if (data == nullptr || length == 0) {
        KopDebugPrint(kBbLog, "ERROR: Invalid parameters\n");
        return KOP_INVALID_PARAMETER;
    }
    // Opcode, address and data must leave within one select, and a transaction takes a single
    // output buffer, so they are joined here. The buffer is freed below whether or not the
    // transaction worked.
    auto* bytes = static_cast<uint8_t*>(KOP_ALLOCATE(length + kCommandBytes));
    if (bytes == nullptr) {
        KopDebugPrint(kBbLog, "ERROR: Memory allocation failed\n");
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    CommandWithAddress(kCmdPageProgram, offset, bytes);
    std::memcpy(bytes + kCommandBytes, data, length);
    const uint32_t status =
        Transaction(handle, bytes, length + kCommandBytes, nullptr, 0, "ERROR: Could not send command: Page program");
    KOP_FREE(bytes);
    return status;
}

uint32_t _KopRuvikBitBangSendCommandSubsectorErase(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    uint8_t bytes[kCommandBytes];
    CommandWithAddress(kCmdSubsectorErase, offset, bytes);
    return Transaction(handle, bytes, kCommandBytes, nullptr, 0, "ERROR: Could not send command: Subsector erase");
}

uint32_t _KopRuvikBitBangSendCommandBulkErase(KOP_ADAPTER_HANDLE handle) {
    const uint8_t opcode = kCmdBulkErase;
    return Transaction(handle, &opcode, 1, nullptr, 0, "ERROR: Could not send command: Bulk Erase");
}

// ---- reads, programs and erases ----

uint32_t _KopRuvikBitBangRead(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* buffer, uint32_t count) {
    if (buffer == nullptr) {
        KopDebugPrint(kBbLog, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    // 0xFFFFFF is the last start accepted; 0x1000000 would go out as address 0 and return the
    // wrong bytes.
    if (offset >= kAddressLimit) {
        KopDebugPrint(kBbLog, "ERROR: Invalid parameter (24-bit address expected)\n");
        return KOP_INVALID_PARAMETER;
    }
    return _KopRuvikBitBangSendCommandRead(handle, offset, buffer, count);
}

uint32_t _KopRuvikBitBangWaitWriteInProgress(KOP_ADAPTER_HANDLE handle) {
    // Each pass is a complete status transaction, and the delay follows only when the chip is
    // still busy. A failed transaction ends the wait with its own status instead of being retried.
    for (uint32_t waited = 0; waited < kWipLimitUs; waited += kWipStepUs) {
        uint8_t chip_status = 0;
        const uint32_t status = _KopRuvikBitBangSendCommandReadStatusRegister(handle, &chip_status);
        if (status != KOP_SUCCESS) return status;
        if ((chip_status & kStatusWriteInProgress) == 0) return KOP_SUCCESS;
        KopDelayMicroseconds(kWipStepUs);
    }
    KopDebugPrint(kBbLog, "ERROR: Timeout\n");
    return KOP_TIMEOUT_ERROR;
}

uint32_t _KopRuvikBitBangProgramBuffer(KOP_ADAPTER_HANDLE handle, uint32_t offset, const uint8_t* data,
                                       uint32_t length) {
    if (data == nullptr) return KOP_INVALID_PARAMETER;
    // Serial flash chips drop their write-enable state after each program or erase, so it is sent
    // again for every run, not once per image.
    uint32_t status = _KopRuvikBitBangSendCommandWriteEnable(handle);
    if (status != KOP_SUCCESS) return status;
    status = _KopRuvikBitBangSendCommandPageProgram(handle, offset, data, length);
    if (status != KOP_SUCCESS) return status;
    // A busy chip ignores further programs, so returning before it is idle would lose the next
    // run.
    return _KopRuvikBitBangWaitWriteInProgress(handle);
}

uint32_t _KopRuvikBitBangProgramBlank(KOP_ADAPTER_HANDLE handle, uint32_t offset, const uint8_t* data,
                                      uint32_t length) {
    // The zero length has to be refused before the page check below, where offset + length - 1
    // would wrap at offset 0.
    if (data == nullptr || length == 0 || length > kBitbangPageBytes) {
        KopDebugPrint(kBbLog, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    if (offset >= kAddressLimit) {
        KopDebugPrint(kBbLog, "ERROR: Invalid parameter (24-bit address expected)\n");
        return KOP_INVALID_PARAMETER;
    }
    // A page program that runs past the page end wraps to the start of the same page. Offset 250
    // with 10 bytes ends at 259, in page 1, and is refused; offset 240 with 16 bytes ends at 255
    // and passes.
    if ((offset / kBitbangPageBytes) != ((offset + length - 1) / kBitbangPageBytes)) {
        KopDebugPrint(kBbLog, "ERROR: Invalid parameter (range crosses page bundaries)\n");
        return KOP_INVALID_PARAMETER;
    }
    // A run starts at a non-blank byte and takes blank bytes too while it is short, so that a short
    // gap costs no second command; a blank byte met by a longer run ends it.
    uint32_t i = 0;
    while (i < length) {
        if (data[i] == kBlank) {
            ++i;
            continue;
        }
        // For 12 FF FF 34 FF FF FF 56 the first run takes six bytes and stops at the third FF of
        // the second gap, where it already holds more than five. That FF is skipped and 56 becomes
        // a run of its own, so two commands are sent: 6 bytes at +0 and 1 byte at +7.
        const uint32_t start = i;
        uint32_t run = 1;
        for (i = start + 1; i < length; ++i) {
            // The break leaves i on the blank byte, where the outer loop carries on. Blank bytes
            // taken into a run do no harm, since programming 0xFF clears no bit.
            if (data[i] == kBlank && run > kRunAbsorb) break;
            ++run;
        }
        // Runs are finished one by one, so after a failure the earlier runs of the range stay
        // programmed.
        const uint32_t status = _KopRuvikBitBangProgramBuffer(handle, offset + start, data + start, run);
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

uint32_t _KopRuvikBitBangErase(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t size) {
    if (offset >= kAddressLimit) {
        KopDebugPrint(kBbLog, "ERROR: Invalid parameter (24-bit address expected)\n");
        return KOP_INVALID_PARAMETER;
    }
    if (offset % kSubsectorBytes != 0) {
        KopDebugPrint(kBbLog, "ERROR: Invalid parameter (address must be aligned to 4KB)\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t flash_size = 0;
    uint32_t status = KopGetFlashSize(handle, &flash_size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBbLog, "ERROR: Failed to getting Flash Size\n");
        return status;
    }
    // Any size up to 4,096 erases the one subsector at the offset. A larger size must match the
    // flash size exactly, so 8,192 on a 16 MB flash is refused, and the bulk command then ignores
    // the offset.
    const bool bulk = size > kSubsectorBytes;
    if (bulk && size != flash_size) {
        KopDebugPrint(kBbLog, "ERROR: Only size lesser than a page or equals to Flash size is supported\n");
        return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
    }
    // Sent only after every check has passed, so a refused request does not leave the chip enabled
    // for writing.
    status = _KopRuvikBitBangSendCommandWriteEnable(handle);
    if (status != KOP_SUCCESS) return status;
    status = bulk ? _KopRuvikBitBangSendCommandBulkErase(handle)
                  : _KopRuvikBitBangSendCommandSubsectorErase(handle, offset);
    if (status != KOP_SUCCESS) return status;
    return _KopRuvikBitBangWaitWriteInProgress(handle);
}

// ---- the image operations ----

uint32_t _KopRuvikBitBangEraseFlashImage(KOP_ADAPTER_HANDLE handle) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t flash_size = 0;
    uint32_t status = ImageStart(handle, &flash_size, "ERROR: Get flash size failed.");
    if (status != KOP_SUCCESS) return status;
    // Passing the full flash size is what selects the single bulk command instead of subsector
    // erases.
    status = _KopRuvikBitBangErase(handle, 0, flash_size);
    KopDebugPrint(kBbLog, "%s\n", status == KOP_SUCCESS ? "Flash erase done." : "ERROR: Could not erase the flash");
    return status;
}

uint32_t _KopRuvikBitBangWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                         KOP_PROGRESS_CALLBACK progress) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr || length == 0) {
        KopDebugPrint(kBbLog, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t flash_size = 0;
    uint32_t status = ImageStart(handle, &flash_size, "ERROR: Failed to getting Flash Size");
    if (status != KOP_SUCCESS) return status;
    // Only the flash size is reachable on this road; a longer image would lose its tail while the
    // write reported success, so it is refused before the flash is erased.
    if (length > flash_size) {
        KopDebugPrint(kBbLog, "ERROR: The image is larger than the flash size\n");
        return KOP_FLASH_DEVICE_TOO_SMALL_IMAGE;
    }
    // The erase must come first: programming only clears bits, and blank image bytes are skipped
    // on the understanding that the flash already holds 0xFF there. Flash beyond the end of a
    // shorter image also stays blank.
    status = KopEraseFlashImage(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBbLog, "ERROR: Could not erase the flash\n");
        return status;
    }
    if (progress != nullptr) progress(0);
    for (uint32_t offset = 0; offset < length; offset += kChunkBytes) {
        // The last chunk is cut to what is left: a 70-byte image is written as 32, 32 and 6 bytes.
        status = _KopRuvikBitBangProgramBlank(handle, offset, image + offset, std::min(kChunkBytes, length - offset));
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBbLog, "ERROR while programming the page at offset: 0x%X\n", offset);
            return status;
        }
        Progress(progress, offset, length);
    }
    return KOP_SUCCESS;
}

// The flags have no effect here. A zero length is not refused at this level but passed on with the
// rest to the ordinary image write.
uint32_t _KopRuvikBitBangWriteSharedFlashImageEx(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                                 uint32_t /*flags*/, KOP_PROGRESS_CALLBACK progress) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr) {
        KopDebugPrint(kBbLog, "ERROR: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    return KopWriteFlashImage(handle, image, length, progress);
}

uint32_t _KopRuvikBitBangReadFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* size,
                                        KOP_PROGRESS_CALLBACK progress) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (buffer == nullptr || size == nullptr) {
        KopDebugPrint(kBbLog, "ERROR: Invalid parameters\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t flash_size = 0;
    uint32_t status = ImageStart(handle, &flash_size, "ERROR: Failed to getting Flash Size");
    if (status != KOP_SUCCESS) return status;
    // A buffer that is too small gets the needed size back in *size, so the caller can allocate
    // and call again. A larger one is accepted, and only its first flash_size bytes are filled.
    if (*size < flash_size) {
        *size = flash_size;
        KopDebugPrint(kBbLog, "ERROR: The buffer is smaller than the flash size\n");
        return KOP_NOT_ENOUGH_SPACE;
    }
    for (uint32_t offset = 0; offset < flash_size; offset += kChunkBytes) {
        status = _KopRuvikBitBangRead(handle, offset, buffer + offset, std::min(kChunkBytes, flash_size - offset));
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBbLog, "ERROR while reading the page at offset: 0x%X\n", offset);
            return status;
        }
        Progress(progress, offset, flash_size);
    }
    return KOP_SUCCESS;
}

// The skip argument is ignored. The image must cover the whole flash; bytes beyond the flash size
// are not compared.
uint32_t _KopRuvikBitBangVerifyFlash(KOP_ADAPTER_HANDLE handle, uint32_t /*skip*/, uint8_t* image, uint32_t length,
                                     uint32_t* mismatch_offset, KOP_PROGRESS_CALLBACK progress) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr || length == 0 || mismatch_offset == nullptr) {
        KopDebugPrint(kBbLog, "ERROR: Invalid parameters\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t flash_size = 0;
    const uint32_t status = ImageStart(handle, &flash_size, "ERROR: Failed to getting Flash Size");
    if (status != KOP_SUCCESS) return status;
    if (length < flash_size) {
        KopDebugPrint(kBbLog, "ERROR: The buffer is smaller than the flash size\n");
        // The same code is returned for a content mismatch, but *mismatch_offset is written only
        // in that case.
        return KOP_FLASH_IMAGE_BAD;
    }
    for (uint32_t offset = 0; offset < flash_size; offset += kChunkBytes) {
        const uint32_t count = std::min(kChunkBytes, flash_size - offset);
        uint8_t chunk[kChunkBytes] = {};
        if (_KopRuvikBitBangRead(handle, offset, chunk, count) != KOP_SUCCESS) {
            KopDebugPrint(kBbLog, "ERROR while reading the page at offset: 0x%X\n", offset);
            // A failed read is reported under one fixed code, so that it can be told from a
            // mismatch; the status from below reaches only the log.
            return KOP_FLASH_READ_FAILED;
        }
        // Only the bytes read are compared: a shorter last chunk stops at the flash's (and the
        // image's) end.
        for (uint32_t i = 0; i < count; ++i) {
            // The first difference ends the comparison: byte 5 of the chunk at 64 is reported as
            // offset 69.
            if (chunk[i] != image[offset + i]) {
                *mismatch_offset = offset + i;
                return KOP_FLASH_IMAGE_BAD;
            }
        }
        Progress(progress, offset, flash_size);
    }
    return KOP_SUCCESS;
}

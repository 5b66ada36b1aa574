// Adapter module 4: the 1 MB SPI flash behind the flash controller's command register (0x28: SPI
// opcode << 24 | byte address; bit 0 busy, bits 1-2 = 01 ready for a write sequence) and data
// register (0x2C): the flash information installed at open, word and image reads, sector and chip
// erase and image programming.
#include <algorithm>
#include <cstring>

#include "pell_i.h"

namespace {

// Drives the flash by writing an opcode and address to one register and moving data through
// another. _KopPellIssueFlashCommand is the single place that writes the command register, and it
// returns only once the controller is idle again. Reads then take the dword from the data
// register. Writes and erases need more: a write enable first, then read-status rounds until the
// chip itself has finished. An image write erases whole sectors from address 0 before it programs
// dword by dword. Opcodes and sizes for erase and program come from the handle's FlashInformation,
// so that record must be filled first.
constexpr uint8_t kPellOpWriteStatus = 0x01, kPellOpProgram = 0x02, kPellOpReadStatus = 0x05,
                  kPellOpWriteEnable = 0x06, kPellOpRead = 0x0B, kPellOpSectorErase = 0xD8, kPellOpChipErase = 0xC7;
constexpr uint32_t kPellFlashPolls = 10000000;   // 1 us apart
constexpr uint16_t kPellFlashChipId = 0x2020;
// The 1 MB part divides into 16 of these sectors, addresses 0x00000 to 0xF0000.
constexpr uint32_t kPellSectorBytes = 0x10000;
constexpr const char* kPellFlashChipName = "Numonyx M25P080";
constexpr uint32_t kPellChunks = 100;
constexpr uint32_t kPellOpcodeRefused = 0xFFFFFFE8;  // -24: an opcode the controller does not take

// Tests the controller's own busy bit, not the chip's. An erase can still be running in the chip
// when this answers true, hence the separate PellWaitFlashIdle.
bool PellFlashIdle(KOP_ADAPTER_HANDLE handle) { return (_KopPellReadMac(handle, KOP_PELL_FLASH_COMMAND) & 1) == 0; }

uint32_t PellWaitCommandIdle(KOP_ADAPTER_HANDLE handle) {
    // Ten million polls with 1 us between them make at least ten seconds of delay before the
    // timeout is reported.
    for (uint32_t i = 0; i < kPellFlashPolls; ++i) {
        if (PellFlashIdle(handle)) return KOP_SUCCESS;
        KopDelayMicroseconds(1);
    }
    KopDebugPrint(KOP_DEBUG_FLASH, "Flash command register busy timeout. Fatal flash controller error\n");
    return KOP_TIMEOUT_ERROR;
}

// Read-status rounds until write-in-progress clears. A flash that stays busy is a timeout: the
// write or erase it was doing did not finish, so the caller stops.
uint32_t PellWaitFlashIdle(KOP_ADAPTER_HANDLE handle) {
    for (uint32_t i = 0; i < kPellFlashPolls; ++i) {
        // The status byte has to be requested anew in each round: the command fetches it into the
        // data register, where bit 0 is the chip's write-in-progress flag.
        const uint32_t status = _KopPellIssueFlashCommand(handle, kPellOpReadStatus, 0);
        if (status != KOP_SUCCESS) return status;
        if ((_KopPellReadMac(handle, KOP_PELL_FLASH_DATA) & 1) == 0) return KOP_SUCCESS;
        KopDelayMicroseconds(1);
    }
    KopDebugPrint(KOP_DEBUG_FLASH, "Flash command is in progress. Fatal flash controller error\n");
    return KOP_TIMEOUT_ERROR;
}

// The chip drops its write-enable latch after each program, erase or status write, so callers
// issue this immediately before every such command rather than once per image.
uint32_t PellWriteEnable(KOP_ADAPTER_HANDLE handle) {
    const uint32_t status = _KopPellIssueFlashCommand(handle, kPellOpWriteEnable, 0);
    if (status != KOP_SUCCESS) KopDebugPrint(KOP_DEBUG_FLASH, "Failed to enable flash for write\n");
    return status;
}

bool PellControllerReady(KOP_ADAPTER_HANDLE handle) {
    for (uint32_t i = 0; i < kPellFlashPolls; ++i) {
        // Mask 6 keeps bits 1 and 2, and the result must be 2: bit 1 set and bit 2 clear. A
        // register value of 0x02 passes, 0x06 does not.
        if ((_KopPellReadMac(handle, KOP_PELL_FLASH_COMMAND) & 6) == 2) return true;
        KopDelayMicroseconds(1);
    }
    return false;
}

uint32_t PellPrepareFlashForWrite(KOP_ADAPTER_HANDLE handle) {
    // The usual way out. When the controller is not ready, this call uses up its full poll count
    // before the status-register sequence below is tried.
    if (PellControllerReady(handle)) return KOP_SUCCESS;
    uint32_t status = PellWriteEnable(handle);
    if (status != KOP_SUCCESS) return status;
    status = _KopPellIssueFlashCommand(handle, kPellOpWriteStatus, 0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Failed to write flash status register\n");
        return status;
    }
    // The outcome is dropped on purpose of flow: this only gives the controller time before the
    // data goes in, and the read-status wait below decides whether to go on.
    static_cast<void>(PellControllerReady(handle));
    // Zero is the new value for the chip's status register; it follows the write-status opcode,
    // unlike programming, where the data register is loaded before the opcode.
    _KopPellWriteMac(handle, KOP_PELL_FLASH_DATA, 0);
    status = PellWaitFlashIdle(handle);
    if (status != KOP_SUCCESS) return status;
    status = PellWriteEnable(handle);
    if (status != KOP_SUCCESS) return status;
    return _KopPellIssueFlashCommand(handle, kPellOpWriteStatus, 0);
}

uint32_t PellProgramFlashDwords(KOP_ADAPTER_HANDLE handle, const uint8_t* data, uint32_t offset, uint32_t count) {
    uint32_t status = PellPrepareFlashForWrite(handle);
    if (status != KOP_SUCCESS) return status;
    // Taken from the flash record. A zero opcode there is turned down by
    // _KopPellIssueFlashCommand, so nothing is programmed.
    const uint8_t program = handle->FlashInformation.ProgramOpcode;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t dword = 0;
        // memcpy lets the image start at any alignment and keeps its bytes in host order.
        std::memcpy(&dword, data + 4 * i, 4);
        // The dword must be in the data register before the program opcode is issued, because the
        // opcode starts the transfer.
        _KopPellWriteMac(handle, KOP_PELL_FLASH_DATA, dword);
        status = PellWriteEnable(handle);
        if (status != KOP_SUCCESS) return status;
        // The start is rounded down to a dword boundary and stepped by 4: offset 0x100 with i = 3
        // programs address 0x10C.
        status = _KopPellIssueFlashCommand(handle, program, (offset & 0xFFFFFC) + 4 * i);
        if (status != KOP_SUCCESS) return status;
        status = PellWaitFlashIdle(handle);
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

uint32_t PellEraseFlashSectors(KOP_ADAPTER_HANDLE handle, uint32_t length, uint8_t opcode, uint32_t sector) {
    KopDebugPrint(KOP_DEBUG_FLASH, "Entering _KopPellEraseFlashSectors...\n");
    // Rounds up, so a length of 0x10001 with 64 KB sectors erases two of them, including the bytes
    // past the image. A sector size or length of zero gives no sectors and ends as a timeout
    // error.
    const uint32_t sectors = sector == 0 ? 0 : (length + sector - 1) / sector;
    if (sectors == 0) return KOP_TIMEOUT_ERROR;
    for (uint32_t k = 0; k < sectors; ++k) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Erasing Sector cmd(%x) range %d-%d\n", opcode, k * sector, (k + 1) * sector);
        uint32_t status = PellWriteEnable(handle);
        if (status != KOP_SUCCESS) return status;
        // Sectors are counted from address 0; there is no start offset, so an image write begins
        // at the bottom of the flash.
        status = _KopPellIssueFlashCommand(handle, opcode, k * sector);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Failed to erase Sector range %d-%d\n", k * sector, (k + 1) * sector);
            return status;
        }
        // The next write enable must wait for this: the chip ignores new write commands while an
        // erase is in progress.
        status = PellWaitFlashIdle(handle);
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

// Chunks of a length: 100 of length / 400 dwords (the last taking the rest) from 400 bytes on,
// else one dword each.
struct PellChunking {
    // Zero for a length under 4, which skips the caller's loop and leaves the bytes to its tail
    // handling.
    uint32_t Chunks;
    uint32_t DwordsPerChunk;
    // Whole dwords only; a remainder of 1-3 bytes is not counted.
    uint32_t TotalDwords;
};

PellChunking PellChunksOf(uint32_t length) {
    // Length 1000 gives 100 chunks of 2 dwords and 250 dwords in total.
    if (length >= 4 * kPellChunks) return {kPellChunks, length / (4 * kPellChunks), length / 4};
    return {length / 4, 1, length / 4};
}

uint32_t PellChunkDwords(const PellChunking& c, uint32_t chunk) {
    // For that length of 1000, chunks 0 to 98 take 2 dwords each and the last takes 250 - 198 =
    // 52, so no dword is lost to the division.
    return chunk + 1 == c.Chunks ? c.TotalDwords - chunk * c.DwordsPerChunk : c.DwordsPerChunk;
}

}  // namespace

void _KopPellInitializeFlashInfo(KOP_ADAPTER_HANDLE handle) {
    // Leaves the record untouched on another MAC type; open sets MacType before it calls here.
    if (handle->MacType != KOP_PELL_MAC_TYPE) return;
    KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    info.FlashId = kPellFlashChipId;
    info.ChipId = kPellFlashChipId;
    info.FlashSize = KOP_PELL_FLASH_SIZE;
    info.SerialFlashSize = KOP_PELL_FLASH_SIZE;
    info.ChipSize = KOP_PELL_FLASH_SIZE;
    // No small sector is offered, so image writes erase with the large-sector opcode and size.
    info.SmallSectorSize = 0;
    info.LargeSectorSize = kPellSectorBytes;
    info.ChipName = kPellFlashChipName;
    info.ChipEraseOpcode = kPellOpChipErase;
    info.LargeSectorEraseOpcode = kPellOpSectorErase;
    info.ReadOpcode = kPellOpRead;
    info.ProgramOpcode = kPellOpProgram;
    info.WriteEnableOpcodes = kPellOpWriteEnable;
    info.Strategy = 0;
    // Lets _KopPellWriteFlashImage pass its identification check without looking at the sector
    // fields.
    info.Identified = 1;  // writable
}

uint32_t _KopPellIssueFlashCommand(KOP_ADAPTER_HANDLE handle, uint32_t opcode, uint32_t address) {
    // The first wait keeps a new command from overwriting one in progress. It also comes before
    // the opcode check, so a busy controller reports a timeout even for an opcode that would be
    // refused.
    if (PellWaitCommandIdle(handle) != KOP_SUCCESS) return KOP_TIMEOUT_ERROR;
    switch (opcode) {
        case kPellOpWriteStatus:
        case kPellOpProgram:
        case kPellOpReadStatus:
        case kPellOpWriteEnable:
        case kPellOpRead:
        case kPellOpSectorErase:
        case kPellOpChipErase:
            break;
        default:
            return kPellOpcodeRefused;
    }
    // The mask keeps a large address from spilling into the opcode byte: opcode 0x0B at 0x100 is
    // written as 0x0B000100.
    _KopPellWriteMac(handle, KOP_PELL_FLASH_COMMAND, opcode << 24 | (address & 0xFFFFFF));
    // Callers may use the data register as soon as this succeeds.
    return PellWaitCommandIdle(handle);
}

uint32_t _KopPellGetFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    *size = handle->FlashInformation.FlashSize;
    return KOP_SUCCESS;
}

uint32_t _KopPellGetFlashChipId(KOP_ADAPTER_HANDLE handle, uint16_t* id) {
    *id = handle->FlashInformation.ChipId;
    return KOP_SUCCESS;
}

uint32_t _KopPellGetFlashChipIdString(KOP_ADAPTER_HANDLE handle, char* text, uint32_t* length) {
    const char* name = handle->FlashInformation.ChipName;
    if (name == nullptr || length == nullptr) return KOP_INVALID_PARAMETER;
    // The terminator is not counted. The installed name has 15 characters, so a 15-byte buffer is
    // accepted but gets no terminator, while 16 bytes or more get one.
    const auto needed = static_cast<uint32_t>(std::strlen(name));
    // Passing a null text is the way to ask for the size: length receives it along with the
    // not-enough-space status.
    if (text == nullptr || *length < needed) {
        *length = needed;
        return KOP_NOT_ENOUGH_SPACE;
    }
    std::memcpy(text, name, needed);
    if (*length > needed) text[needed] = '\0';
    return KOP_SUCCESS;
}

uint32_t _KopPellReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    const uint32_t status = _KopPellIssueFlashCommand(handle, kPellOpRead, offset);
    if (status != KOP_SUCCESS) return status;
    // The issue call has already waited for the controller, so the data register holds this read's
    // dword.
    return KopReadMacRegister32(handle, KOP_PELL_FLASH_DATA, value);
}

uint32_t _KopPellReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value) {
    uint32_t data = 0;
    uint32_t status = _KopPellIssueFlashCommand(handle, kPellOpRead, offset);
    if (status == KOP_SUCCESS) status = KopReadMacRegister32(handle, KOP_PELL_FLASH_DATA, &data);
    else data = 0;
    *value = static_cast<uint16_t>((offset & 1) != 0 ? data >> 16 : data);
    return status;
}

uint32_t _KopPellReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    uint32_t data = 0;
    uint32_t status = _KopPellIssueFlashCommand(handle, kPellOpRead, offset);
    if (status == KOP_SUCCESS) status = KopReadMacRegister32(handle, KOP_PELL_FLASH_DATA, &data);
    else data = 0;
    // Picks the half by bit 1 and then the byte by bit 0. With 0xAABBCCDD read, low address bits 2
    // select 0xAABB and then 0xBB.
    const uint32_t half = (offset & 2) != 0 ? data >> 16 : data & 0xFFFF;
    *value = static_cast<uint8_t>((offset & 1) != 0 ? half >> 8 : half);
    return status;
}

uint32_t _KopPellReadFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* length,
                                KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(KOP_DEBUG_FLASH, "Entering _KopPellReadFlashImage ...\n");
    if (KopGetAdapterStructure(handle) == nullptr || length == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t size = 0;
    static_cast<void>(KopGetFlashSize(handle, &size));
    // A null or short buffer is answered with the size needed, so a caller can ask first and
    // allocate after.
    if (buffer == nullptr || *length < size) {
        *length = size;
        return KOP_NOT_ENOUGH_SPACE;
    }
    if (*length < 4) return KOP_ADAPTER_HANDLE_INVALID;
    const PellChunking c = PellChunksOf(*length);
    uint32_t dword = 0;
    for (uint32_t chunk = 0; chunk < c.Chunks; ++chunk) {
        const uint32_t count = PellChunkDwords(c, chunk);
        for (uint32_t i = 0; i < count; ++i, ++dword) {
            // One command per dword; the address is the running index times 4, kept within 24
            // bits.
            uint32_t status = _KopPellIssueFlashCommand(handle, kPellOpRead, (4 * dword) & 0xFFFFFC);
            uint32_t value = 0;
            if (status == KOP_SUCCESS) status = KopReadMacRegister32(handle, KOP_PELL_FLASH_DATA, &value);
            if (status != KOP_SUCCESS) return status;
            std::memcpy(buffer + 4 * dword, &value, 4);
        }
        // Reports end at 99 whatever the length: 100 chunks count from 0 to 99, while an 8-byte
        // read with its 2 chunks reports 98 and 99.
        if (progress != nullptr) progress(static_cast<uint8_t>(kPellChunks - (c.Chunks - chunk)));
    }
    return KOP_SUCCESS;
}

uint32_t _KopPellWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                 KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(KOP_DEBUG_FLASH, "Entering _KopPellWriteFlashImage...\n");
    if (KopGetAdapterStructure(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t size = 0;
    static_cast<void>(KopGetFlashSize(handle, &size));
    // Checked before the erase, so an image that is too long leaves the flash contents alone.
    if (image == nullptr || size < length) return KOP_FLASH_IMAGE_BAD;
    const KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    // A record not marked Identified is still accepted if it has a large-sector erase opcode and
    // the image is longer than its small sector.
    if (info.Identified == 0 && (info.LargeSectorEraseOpcode == 0 || info.SmallSectorSize >= length))
        return KOP_FLASH_ID_UNKNOWN;
    // Programming can only turn 1 bits into 0, so the range has to be erased first. From here on a
    // failure leaves the flash without a complete image.
    uint32_t status = PellEraseFlashSectors(handle, length, info.LargeSectorEraseOpcode, info.LargeSectorSize);
    if (status != KOP_SUCCESS) return status;
    const PellChunking c = PellChunksOf(length);
    uint32_t dword = 0;
    for (uint32_t chunk = 0; chunk < c.Chunks; ++chunk) {
        const uint32_t count = PellChunkDwords(c, chunk);
        status = PellProgramFlashDwords(handle, image + 4 * dword, 4 * dword, count);
        if (status != KOP_SUCCESS) return status;
        // Advanced only after the chunk succeeded; it also marks where the tail begins after the
        // loop.
        dword += count;
        if (progress != nullptr) progress(static_cast<uint8_t>(kPellChunks - c.Chunks + chunk));
    }
    // The last 1-3 bytes go in one more dword padded with 0xFF, which leaves the rest erased.
    const uint32_t tail = length % 4;
    if (tail == 0) return KOP_SUCCESS;
    uint8_t padded[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(padded, image + 4 * dword, tail);
    // A length of 10 programs dwords 0 and 1 in the loop, then bytes 8 and 9 with two 0xFF bytes
    // at address 8.
    return PellProgramFlashDwords(handle, padded, 4 * dword, 1);
}

uint32_t _KopPellEraseEntireFlashImage(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_FLASH, "Entering _KopPellEraseEntireFlashImage ...\n");
    uint32_t status = PellWriteEnable(handle);
    if (status != KOP_SUCCESS) return status;
    status = _KopPellIssueFlashCommand(handle, handle->FlashInformation.ChipEraseOpcode, 0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Failed to erase entire flash\n");
        return status;
    }
    // The command returns when the controller is idle, long before the chip is blank; this wait
    // covers the erase itself.
    return PellWaitFlashIdle(handle);
}

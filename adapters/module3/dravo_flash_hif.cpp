// Adapter module 3: the Sarvo family's flash through host-interface commands (dravo_flash_hif.h).
#include "dravo_flash_hif.h"

#include <cstring>

#include "dravo_common_swfw.h"
#include "dravo_i.h"
#include "kop.h"
#include "kopflash.h"

namespace {

constexpr uint32_t kHifEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kHifFlash = KOP_DEBUG_FLASH;
// Region write failures are reported under both the flash and the diagnostic-failure classes; the
// chunk and erase routines use the flash class alone.
constexpr uint32_t kHifRegion = KOP_DEBUG_FLASH | KOP_DEBUG_DIAGNOSTIC_FAILURES;
constexpr uint8_t kHifChecksumField = 0xFF;
constexpr uint8_t kHifStatusSuccess = 1;
constexpr uint8_t kHifReadStatusMask = 0x0F;  // the read's reply keeps length bits in 7:5
// Counts the request bytes after the header. A read announces just these 8, because its data comes
// back in the reply, while a write adds its payload, so a 4-byte write announces 12.
constexpr uint32_t kHifTransferRequestBytes = 8;  // address, count, reserved
constexpr uint32_t kHifEraseRequestBytes = 5;     // address, sectors
constexpr uint32_t kExposureUnit = 64 * 1024;
// The exposure register holds a 3-bit size code in bits 8:6 and the whole-size flag in bit 2. The
// code shifts the 64 KB unit left, which gives windows from 64 KB (code 0) to 8 MB (code 7).
constexpr uint32_t kExposureShift = 6, kExposureMask = 0x7, kExposureWhole = 0x4;
constexpr int64_t kExposureReserved = 256 * 1024;

// One host-interface block, as words for the shared code and as bytes for the records.
struct HifBlock {
    uint32_t* Words = nullptr;
    uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(Words); }
    bool Allocate() {
        Words = static_cast<uint32_t*>(KopAllocateMemory(KOP_DRAVO_HIF_FLASH_BUFFER, __FILE__, __LINE__));
        return Words != nullptr;
    }
    // Frees the block on every return path of the routines below, so their early returns need no
    // cleanup. Pass the block by reference: a copy would free the same memory a second time.
    ~HifBlock() { KopFreeMemory(Words, __FILE__, __LINE__); }
};

// Addresses go out most significant byte first, so 0x00012000 becomes 00 01 20 00. This order is
// for the records only; the 16- and 32-bit data accessors below use little-endian.
void PutBig32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// Only the low 16 bits survive, so a chunk count must stay below 65536.
void PutBig16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

// The length is split high byte first, so 264 (0x0108) is stored as 01 08. It covers what follows
// the header, not the header itself.
KopDravoHifFlashHeader HifHeader(uint8_t command, uint32_t data_length) {
    return {command, static_cast<uint8_t>(data_length >> 8), static_cast<uint8_t>(data_length), kHifChecksumField};
}

// The transfer record of a read or write chunk, placed at the start of the block.
void PlaceTransfer(HifBlock& block, uint8_t command, uint32_t data_length, uint32_t address, uint32_t count) {
    KopDravoHifFlashTransfer request;
    // The 0xFF fill gives the reserved bytes a defined value, as the lines below set only the
    // header, address and count.
    std::memset(&request, 0xFF, sizeof request);
    request.Header = HifHeader(command, data_length);
    PutBig32(request.Address, address);
    PutBig16(request.Count, count);
    std::memcpy(block.Bytes(), &request, sizeof request);
}

// The reply overwrites the request in the same block, and its status sits where the request held
// the low length byte. It means something only after SendBlock has returned true.
uint8_t ReplyStatus(HifBlock& block) {
    KopDravoHifFlashHeader reply;
    std::memcpy(&reply, block.Bytes(), sizeof reply);
    return reply.LengthLow;
}

// Blocks go out in whole dwords; a request that ends inside one is padded with the block's 0xFF fill.
uint32_t SendLength(uint32_t bytes) { return (bytes + 3) & ~3u; }

// True says only that the command exchange completed. Whether the firmware carried out the request
// is in the reply, so callers must also check ReplyStatus.
bool SendBlock(KOP_ADAPTER_HANDLE handle, HifBlock& block, uint32_t bytes, uint32_t timeout) {
    dravo_hw* hw = &_KopDravoGetFamilyState(handle)->hw;
    return dravo_host_interface_command(hw, block.Words, SendLength(bytes), timeout, true) == 0;
}

// These two flags tell the chunk loops whether the caller already holds the flash. If so, the
// loops neither acquire nor release it, and the caller's ownership lasts across the whole
// transfer.
bool ReadOwnershipHeld(KOP_ADAPTER_HANDLE handle) { return handle->FlashInformation.ReadOwnershipHeld != 0; }
bool WriteOwnershipHeld(KOP_ADAPTER_HANDLE handle) { return handle->FlashInformation.WriteOwnershipHeld != 0; }

// The sum is taken in 64 bits so that it cannot wrap: offset 0xFFFFFFFC with length 8 gives
// 0x100000004 and is refused, where 32 bits would give 4 and pass. A range ending exactly at the
// flash size is accepted.
bool EndsWithin(uint32_t offset, uint32_t length, uint32_t size) { return uint64_t{offset} + length <= size; }

bool IsValid(KOP_ADAPTER_HANDLE handle) { return _KopDravoGetValidFamilyState(handle) != nullptr; }

// The first bytes of a 4-byte read (the narrower reads fetch four bytes as well).
template <typename T>
uint32_t ReadLowBytes(KOP_ADAPTER_HANDLE handle, uint32_t offset, T* value) {
    // All four bytes must lie inside the flash, even for a one-byte result. With a 1 MB flash, an
    // 8-bit read at 0xFFFFD would need bytes up to 0x100001 and returns KOP_INVALID_PARAMETER.
    uint32_t word = 0;
    const uint32_t status = _KopDravoHostIfReadFlash32(handle, offset, &word);
    if (status != KOP_SUCCESS) return status;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    *value = static_cast<T>(word);
    return KOP_SUCCESS;
}

}  // namespace

// Reads in chunks, each a separate command with its own reply. scale is the percentage that this
// read represents in the caller's whole job: 100 when it stands alone, less when another read
// follows, as in _KopSarvoReadFlashImage.
uint32_t _KopDravoHostIfReadFlashData(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length, uint8_t* data,
                                      KOP_PROGRESS_CALLBACK progress, uint32_t scale) {
    KopDebugPrint(kHifEntry, "Entering _KopDravoHostIfReadFlashData\n");
    if (!IsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t size = 0;
    uint32_t status = KopGetFlashSize(handle, &size);
    if (status != KOP_SUCCESS) return status;
    // The length must be a multiple of four, but the offset need not be. A length of zero passes
    // and returns success without touching the flash, and the progress division by length is then
    // never reached.
    if (data == nullptr || length % 4 != 0 || scale < 1 || scale > 100 || !EndsWithin(offset, length, size)) {
        return KOP_INVALID_PARAMETER;
    }
    HifBlock block;
    if (!block.Allocate()) return KOP_NOT_ENOUGH_SPACE;

    for (uint32_t done = 0; done < length;) {
        const uint32_t chunk = length - done < KOP_DRAVO_HIF_FLASH_CHUNK ? length - done : KOP_DRAVO_HIF_FLASH_CHUNK;
        std::memset(block.Bytes(), 0xFF, KOP_DRAVO_HIF_FLASH_BUFFER);
        PlaceTransfer(block, KOP_DRAVO_HIF_FLASH_READ, kHifTransferRequestBytes, offset + done, chunk);
        // Checked anew for each chunk. Without ownership held by the caller, the flash is taken
        // and given back around every chunk, so others can get in between two chunks of one read.
        const bool take = !ReadOwnershipHeld(handle);
        if (take) {
            status = KopAcquireFlashOwnership(handle, 0);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kHifFlash, "Failed to obtain flash ownership!\n");
                return status;
            }
        }
        // The reply carries the data after the transfer record: room for it goes out with the request.
        const bool sent = SendBlock(handle, block, sizeof(KopDravoHifFlashTransfer) + chunk, KOP_DRAVO_HIF_FLASH_TIMEOUT);
        // Released before the result is judged, so a failed chunk does not leave the flash owned.
        // The reply is already in host memory and needs no ownership to be parsed.
        if (take) KopReleaseFlashOwnership(handle);
        // The reply is looked at only if the exchange completed. Masking drops the length bits: a
        // status byte of 0x21 becomes 1 and counts as success.
        if (!sent || (ReplyStatus(block) & kHifReadStatusMask) != kHifStatusSuccess) {
            KopDebugPrint(kHifFlash, "Failed to read offset 0x%X, breaking!\n", offset);
            return KOP_FLASH_READ_FAILED;
        }
        std::memcpy(data + done, block.Bytes() + sizeof(KopDravoHifFlashTransfer), chunk);
        // The product needs 64 bits: at scale 100 a 32-bit one would overflow once about 42.9
        // million bytes are done.
        if (progress != nullptr) progress(static_cast<uint8_t>(uint64_t{done} * scale / length));
        done += chunk;
    }
    return KOP_SUCCESS;
}

// Programs the range without erasing it; _KopDravoHostIfWriteFlashRegion does the erase first.
// Unlike the read, it accepts any length, down to a single byte. When a chunk fails, the chunks
// before it stay written.
uint32_t _KopDravoHostIfWriteFlashData(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length, const uint8_t* data,
                                       KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(kHifEntry, "Entering _KopDravoHostIfWriteFlashData\n");
    if (!IsValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t size = 0;
    uint32_t status = KopGetFlashSize(handle, &size);
    if (status != KOP_SUCCESS) return status;
    if (data == nullptr || !EndsWithin(offset, length, size)) return KOP_INVALID_PARAMETER;
    HifBlock block;
    if (!block.Allocate()) return KOP_NOT_ENOUGH_SPACE;

    // Counts only chunks for which this routine took ownership itself. A caller that holds the
    // flash throughout gets no pauses, since waiting would not free it for the firmware.
    uint32_t give_backs = 0;
    for (uint32_t done = 0; done < length;) {
        const uint32_t chunk = length - done < KOP_DRAVO_HIF_FLASH_CHUNK ? length - done : KOP_DRAVO_HIF_FLASH_CHUNK;
        const uint32_t address = offset + done;
        std::memset(block.Bytes(), 0xFF, KOP_DRAVO_HIF_FLASH_BUFFER);
        PlaceTransfer(block, KOP_DRAVO_HIF_FLASH_WRITE, chunk + kHifTransferRequestBytes, address, chunk);
        // Must come after the fill and the record. Payload bytes short of a whole dword are
        // followed by 0xFF, and the record's count still gives the real length, so a one-byte
        // write sends count 1.
        std::memcpy(block.Bytes() + sizeof(KopDravoHifFlashTransfer), data + done, chunk);
        const bool take = !WriteOwnershipHeld(handle);
        if (take) {
            status = KopAcquireFlashOwnership(handle, 1);
            if (status != KOP_SUCCESS) return status;
        }
        const bool sent = SendBlock(handle, block, sizeof(KopDravoHifFlashTransfer) + chunk, KOP_DRAVO_HIF_FLASH_TIMEOUT);
        if (take) {
            KopReleaseFlashOwnership(handle);
            // The firmware gets the flash for a moment after every ten bracketed chunks.
            if (++give_backs == KOP_DRAVO_HIF_FLASH_BACKOFF_CHUNKS) {
                KopDelayMilliseconds(KOP_DRAVO_HIF_FLASH_BACKOFF_MS);
                give_backs = 0;
            }
        }
        // A write reply carries no length bits in its status, so the whole byte is compared,
        // without the mask used for reads.
        if (!sent || ReplyStatus(block) != kHifStatusSuccess) {
            KopDebugPrint(kHifFlash, "Failed to write sector 0x%X, breaking!\n", address);
            return KOP_FLASH_WRITE_FAILED;
        }
        if (progress != nullptr) progress(static_cast<uint8_t>(uint64_t{length - done} * 100 / length));
        done += chunk;
    }
    return KOP_SUCCESS;
}

// ---- single accesses ----

uint32_t _KopDravoHostIfReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    // Assembled from bytes in little-endian order whatever the host's own order: flash bytes 78 56
    // 34 12 give 0x12345678. A null value pointer is reported only after the flash has been read.
    uint8_t bytes[4];
    const uint32_t status = _KopDravoHostIfReadFlashData(handle, offset, sizeof bytes, bytes, nullptr, 100);
    if (status != KOP_SUCCESS) return status;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    *value = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
    return KOP_SUCCESS;
}

// Takes the low half of the 32-bit word, which is the two bytes at offset: bytes 78 56 34 12 give
// 0x5678.
uint32_t _KopDravoHostIfReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value) {
    return ReadLowBytes(handle, offset, value);
}

uint32_t _KopDravoHostIfReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    return ReadLowBytes(handle, offset, value);
}

// Splits the value in the order _KopDravoHostIfReadFlash32 joins it, so a value written here reads
// back unchanged from erased flash.
uint32_t _KopDravoHostIfWriteFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return _KopDravoHostIfWriteFlashData(handle, offset, sizeof bytes, bytes, nullptr);
}

uint32_t _KopDravoHostIfWriteFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return _KopDravoHostIfWriteFlashData(handle, offset, sizeof bytes, bytes, nullptr);
}

uint32_t _KopDravoHostIfWriteFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value) {
    return _KopDravoHostIfWriteFlashData(handle, offset, 1, &value, nullptr);
}

// ---- regions ----

uint32_t _KopDravoHostIfEraseFlashRegion(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length) {
    KopDebugPrint(kHifEntry, "Entering _KopDravoHostIfEraseFlashRegion\n");
    if (!IsValid(handle)) {
        KopDebugPrint(kHifFlash, "Invalid handle\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    uint32_t size = 0;
    uint32_t status = KopGetFlashSize(handle, &size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kHifFlash, "Flash size cannot be defined - returned %08x\n", status);
        return status;
    }
    // Held in 64 bits so that rounding up near the 4 GB limit cannot wrap past the size check. A
    // length of 1 counts as one whole sector, and a length of 0 as none, which leaves the loop
    // below unentered.
    const uint64_t sector = KOP_DRAVO_HIF_FLASH_SECTOR;
    uint64_t start = offset / sector * sector;
    const uint64_t end = start + (uint64_t{length} + sector - 1) / sector * sector;
    // The check uses the rounded end, so the last sector must lie wholly inside the flash.
    if (end > size) {
        KopDebugPrint(kHifFlash, "Region offset: %08x + Region Size: %08x exceeded FlashSize: %08x\n", offset, length,
                      size);
        return KOP_INVALID_PARAMETER;
    }
    HifBlock block;
    if (!block.Allocate()) return KOP_NOT_ENOUGH_SPACE;
    while (start < end) {
        // A full batch is used only while more than a full batch remains; the rest goes one sector
        // per command. A region two sectors longer than the maximum takes three commands: the
        // maximum, 1 and 1.
        const uint32_t sectors = start + KOP_DRAVO_HIF_FLASH_SECTORS_MAX * sector < end ? KOP_DRAVO_HIF_FLASH_SECTORS_MAX : 1;
        KopDravoHifFlashErase request;
        std::memset(block.Bytes(), 0xFF, KOP_DRAVO_HIF_FLASH_BUFFER);
        request.Header = HifHeader(KOP_DRAVO_HIF_FLASH_ERASE, kHifEraseRequestBytes);
        PutBig32(request.Address, static_cast<uint32_t>(start));
        request.Sectors = static_cast<uint8_t>(sectors);
        std::memcpy(block.Bytes(), &request, sizeof request);
        // Write ownership is taken for one command at a time and returned before the pause at the
        // end of the loop, so the flash is free during that pause.
        status = KopAcquireFlashOwnership(handle, 1);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kHifFlash, "Issue with taking ownership of the Flash - returned %08X\n", status);
            return status;
        }
        const bool sent = SendBlock(handle, block, sizeof request, KOP_DRAVO_HIF_FLASH_ERASE_TIMEOUT);
        status = KopReleaseFlashOwnership(handle);
        // A failed release is returned ahead of the erase result, so this error does not tell
        // whether the sectors were erased.
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kHifFlash, "Failed to release flash ownership - returned %08X\n", status);
            return status;
        }
        if (!sent || ReplyStatus(block) != kHifStatusSuccess) {
            KopDebugPrint(kHifFlash, "Failed to erase region 0x%X, breaking!\n", static_cast<uint32_t>(start));
            return KOP_FLASH_WRITE_FAILED;
        }
        start += sectors * sector;
        // The pause separates two erase commands; none follows the last one.
        if (start < end) KopDelayMilliseconds(KOP_DRAVO_HIF_FLASH_ERASE_PAUSE_MS);
    }
    return KOP_SUCCESS;
}

// Checks the range, erases, then writes, stopping at the first failure. Nothing is restored: a
// failed write leaves the region erased or partly programmed.
uint32_t _KopDravoHostIfWriteFlashRegion(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t length, uint32_t offset,
                                         KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(kHifEntry, "Entering _KopDravoHostIfWriteFlashRegion\n");
    uint32_t size = 0;
    uint32_t status = KopGetFlashSize(handle, &size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kHifRegion, "Flash size cannot be defined\n");
        return status;
    }
    // Zero length is refused here, although the write routine itself would accept it. All three
    // cases return KOP_FLASH_IMAGE_BAD, not KOP_INVALID_PARAMETER.
    if (data == nullptr || length == 0 || !EndsWithin(offset, length, size)) {
        KopDebugPrint(kHifRegion, "Flash image doesn't fit flash device\n");
        return KOP_FLASH_IMAGE_BAD;
    }
    // Goes through the general erase entry, not straight to the host-interface erase above. It
    // must precede the write, because programming cannot turn cleared flash bits back into ones.
    status = KopEraseFlashRegion(handle, offset, length);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kHifRegion, "Flash region cannot be erased\n");
        return status;
    }
    status = _KopDravoHostIfWriteFlashData(handle, offset, length, data, progress);
    if (status != KOP_SUCCESS) KopDebugPrint(kHifRegion, "Flash region cannot be written\n");
    return status;
}

// ---- whole flash ----

uint32_t _KopDravoHostIfReadFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* length,
                                       KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(kHifFlash, "Entering _KopDravoHostIfReadFlashImage\n");
    if (length == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t size = 0;
    KopGetFlashSize(handle, &size);
    // Doubles as a size query: a null buffer or too small a length gets the flash size back in
    // length, with KOP_NOT_ENOUGH_SPACE.
    if (buffer == nullptr || *length < size) {
        *length = size;
        return KOP_NOT_ENOUGH_SPACE;
    }
    return _KopDravoHostIfReadFlashData(handle, 0, *length, buffer, progress, 100);
}

// Reads the front of the flash through the host interface, as far as the exposure register allows,
// and the rest through the serial interface. A null buffer is an error here; to ask for the size,
// pass a real buffer with a length that is too small.
uint32_t _KopSarvoReadFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* length,
                                 KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(kHifFlash, "Entering _KopSarvoReadFlashImage\n");
    if (buffer == nullptr || length == nullptr || !IsValid(handle)) {
        KopDebugPrint(kHifFlash, "Error: Invalid parameter\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t size = 0;
    uint32_t status = KopGetFlashSize(handle, &size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kHifFlash, "Error: Getting Flash size failed\n");
        return status;
    }
    if (*length < size) {
        *length = size;
        return KOP_NOT_ENOUGH_SPACE;
    }
    uint32_t exposure = 0;
    KopReadMacRegister32(handle, KOP_DRAVO_FLASH_EXPOSURE, &exposure);
    // Register value 0xC0 has size code 3, a 512 KB window, and without the whole-size bit 256 KB
    // of it is served. With 0xC4 that bit is set and all 512 KB is.
    const int64_t window = int64_t{kExposureUnit} << ((exposure >> kExposureShift) & kExposureMask);
    // A window of less than 256 KB without the whole-size bit serves nothing (not a wrapped size).
    int64_t served = (exposure & kExposureWhole) != 0 ? window : window - kExposureReserved;
    // The signed type matters here: code 1 without the whole-size bit gives 128 KB less 256 KB, a
    // negative value that becomes 0 and sends the whole read to the serial interface.
    if (served < 0) served = 0;
    const uint32_t host_part = served < size ? static_cast<uint32_t>(served) : size;
    KopDebugPrint(kHifFlash, "Setting data size to read via Host IF to 0x%x\n", host_part);
    // The host part's share of the progress range: 256 KB of a 1 MB flash gives 25. A size of zero
    // is handled apart to avoid dividing by it.
    const uint32_t scale = size == 0 ? 100 : static_cast<uint32_t>(uint64_t{host_part} * 100 / size);
    if (host_part != 0) {
        // A small share can round down to 0, as 256 KB of 64 MB does, and the read rejects a scale
        // below 1, so 1 is passed instead.
        status = _KopDravoHostIfReadFlashData(handle, 0, host_part, buffer, progress, scale == 0 ? 1 : scale);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kHifFlash, "Error: Reading via Host Interface failed\n");
            return status;
        }
    }
    // Continues where the host part ended, with the same host_part as flash offset and buffer
    // offset, so the two pieces join without gap or overlap. If the host part was empty, this
    // reads everything from offset 0.
    if (host_part < size) {
        KopDebugPrint(kHifFlash, "Setting data size to read via serial Flash IF to 0x%x\n", size - host_part);
        return _KopSerialReadFlashData(handle, size - host_part, buffer + host_part, host_part, progress,
                                       static_cast<uint8_t>(scale));
    }
    KopDebugPrint(kHifFlash, "All Flash is read\n");
    return KOP_SUCCESS;
}

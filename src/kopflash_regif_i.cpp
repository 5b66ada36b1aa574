// Flash access through the register flash interface: a control register that takes an opcode and
// a flash address and reports progress, a data register through which 32-bit words pass and a
// count register with the size of the transfer. The registers are reached through the MAC
// register dispatchers at the offsets the module set in the handle's flash information.
#include <cstring>

#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdispatch.h"
#include "kopflashdisp.h"
#include "kopstatus.h"
#include "koptime.h"

namespace {

constexpr uint32_t kRegIfFlashErrors = 0x880000;
// Holds four 4 KiB sectors. It has to stay a multiple of the sector size: KopFlswEraseFlashRegion
// steps by this value, and another one would start later chunks inside a sector.
constexpr uint32_t kEraseChunk = 0x4000;    // bytes erased under one ownership
// 1023 words are 4092 bytes. The byte count of a burst passes through _KopFlswSetTransferSize,
// which refuses more than KOP_FLSW_MAX_TRANSFER, so neither burst constant may grow past that
// limit.
constexpr uint32_t kReadBurstWords = 1023;  // words per read command
// 64 words are 256 bytes; ownership is taken and given back once per such burst.
constexpr uint32_t kWriteBurstWords = 64;   // words per write command
constexpr uint32_t kEraseChunkPauseMs = 10;

bool RegIfIsHandleValid(KOP_ADAPTER_HANDLE handle) { return _KopIsAdapterHandleValid(handle, __FILE__, __LINE__); }

// These three read the offsets from the handle without checking it, so a caller needs a valid
// handle before it touches a register.
uint32_t ControlRegister(KOP_ADAPTER_HANDLE handle) { return handle->FlashInformation.RegisterInterfaceControl; }
uint32_t DataRegister(KOP_ADAPTER_HANDLE handle) { return handle->FlashInformation.RegisterInterfaceData; }
uint32_t CountRegister(KOP_ADAPTER_HANDLE handle) { return handle->FlashInformation.RegisterInterfaceCount; }

// Flash ownership for one write step. A family without ownership answers 0xC86A0003: no ownership
// is needed then, and none is given back.
class WriteOwnership {
public:
    // A failed acquire leaves its code in Status_. The caller has to look at Status(), since
    // construction itself reports nothing.
    explicit WriteOwnership(KOP_ADAPTER_HANDLE handle) : Handle_(handle) {
        Status_ = KopAcquireFlashOwnership(handle, 1);
        // Held_ must be taken from the raw answer. After the next line a family without ownership
        // shows KOP_SUCCESS too, and would be sent a release for something it never acquired.
        Held_ = Status_ == KOP_SUCCESS;
        if (Status_ == KOP_NOT_IMPLEMENTED) Status_ = KOP_SUCCESS;
    }
    // Covers the early returns of the write and erase steps. The release status is lost here, so
    // code that needs it calls Release() first.
    ~WriteOwnership() { Release(); }
    // A copy would carry Held_ along and release the same ownership twice.
    WriteOwnership(const WriteOwnership&) = delete;
    WriteOwnership& operator=(const WriteOwnership&) = delete;
    uint32_t Status() const { return Status_; }
    // Held_ is cleared before the release call, so a second call, or the destructor after an
    // explicit call, does nothing, even if the first release failed.
    uint32_t Release() {
        if (!Held_) return KOP_SUCCESS;
        Held_ = false;
        return KopReleaseFlashOwnership(Handle_);
    }

private:
    KOP_ADAPTER_HANDLE Handle_;
    uint32_t Status_;
    bool Held_;
};

// The flash size, and whether [address, address + size) lies inside it.
uint32_t CheckSingleAccess(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t size) {
    if (!RegIfIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t flash_size = 0;
    const uint32_t status = KopGetFlashSize(handle, &flash_size);
    if (status != KOP_SUCCESS) return status;
    // The sum is made in 64 bits: address 0xFFFFFFFF with size 4 gives 0x100000003 and is refused,
    // where a 32-bit sum would wrap to 3 and pass. An access that ends exactly at the flash size
    // is accepted.
    if (uint64_t{address} + size > flash_size) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Error: Trying to write beyond Flash Size");
        return KOP_INVALID_PARAMETER;
    }
    // A single access moves one data register word, which holds four bytes at most.
    if (size > 4) return KOP_INVALID_PARAMETER;
    return KOP_SUCCESS;
}

}  // namespace

// Polls the control register up to KOP_FLSW_READY_POLLS times, a microsecond apart. A register
// error ends the wait at once with its own status, and running out of polls gives
// KOP_TIMEOUT_ERROR; the callers here that test the result report both as a timeout.
uint32_t _KopFlswWaitForReady(KOP_ADAPTER_HANDLE handle, uint8_t* completed) {
    for (uint32_t poll = 0; poll < KOP_FLSW_READY_POLLS; ++poll) {
        uint32_t control = 0;
        const uint32_t status = KopReadMacRegister32(handle, ControlRegister(handle), &control);
        if (status != KOP_SUCCESS) return status;
        // Refreshed on each poll, so after a timeout it shows the last state seen. If the very
        // first register read fails, the caller's old value stays.
        if (completed != nullptr) {
            *completed = (control & KOP_FLSW_COMPLETE) != 0 && (control & KOP_FLSW_BUSY) == 0 ? 1 : 0;
        }
        // Done counts only while busy is clear. Both bits set, or neither, keeps the loop polling.
        if ((control & (KOP_FLSW_DONE | KOP_FLSW_BUSY)) == KOP_FLSW_DONE) return KOP_SUCCESS;
        KopDelayMicroseconds(1);
    }
    return KOP_TIMEOUT_ERROR;
}

uint32_t _KopFlswIssueOpcode(KOP_ADAPTER_HANDLE handle, uint32_t opcode, uint32_t address) {
    // Opcode and address are merged with OR into one register, so bits outside either mask could
    // change the other field.
    if (address > KOP_FLSW_ADDRESS_MASK || (opcode & ~KOP_FLSW_OPCODE_MASK) != 0) return KOP_INVALID_PARAMETER;
    uint32_t status = KopWriteMacRegister32(handle, ControlRegister(handle), opcode | address);
    if (status != KOP_SUCCESS) return status;
    uint32_t control = 0;
    // The interface answers in the register just written. A missing accept bit becomes
    // KOP_INVALID_PARAMETER, while a failed register access keeps its own status.
    status = KopReadMacRegister32(handle, ControlRegister(handle), &control);
    if (status != KOP_SUCCESS) return status;
    if ((control & KOP_FLSW_ACCEPTED) != 0) return KOP_SUCCESS;
    KopDebugPrint(KOP_DEBUG_FLASH, "Hardware rejected opcode=%x, addr=%x\n", opcode, address);
    return KOP_INVALID_PARAMETER;
}

// The count is in bytes although the data passes in words. The transfers here set it before they
// issue the opcode that uses it.
uint32_t _KopFlswSetTransferSize(KOP_ADAPTER_HANDLE handle, uint32_t bytes) {
    if (bytes > KOP_FLSW_MAX_TRANSFER) return KOP_INVALID_PARAMETER;
    return KopWriteMacRegister32(handle, CountRegister(handle), bytes);
}

// ---- single accesses ----

uint32_t _KopFlswWriteFlash(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t size, uint32_t value) {
    // The steps after this check keep a fixed order: idle interface, ownership, byte count, opcode
    // with address, data word, idle again.
    uint32_t status = CheckSingleAccess(handle, address, size);
    if (status != KOP_SUCCESS) return status;
    if (_KopFlswWaitForReady(handle, nullptr) != KOP_SUCCESS) return KOP_TIMEOUT_ERROR;

    // Lives until the function returns, so the destructor gives the ownership back after the final
    // wait and on the failures below alike.
    WriteOwnership ownership(handle);
    if (ownership.Status() != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Failed to acquire flash ownership - %08X", ownership.Status());
        return ownership.Status();
    }
    status = _KopFlswSetTransferSize(handle, size);
    if (status != KOP_SUCCESS) return status;
    if (_KopFlswIssueOpcode(handle, KOP_FLSW_OPCODE_WRITE, address) != KOP_SUCCESS) return KOP_INVALID_PARAMETER;
    _KopFlswWaitForReady(handle, nullptr);
    // The full 32-bit register is written whatever the size; the count register says how many
    // bytes are meant, for instance 1 for KopFlswWriteFlash8.
    status = KopWriteMacRegister32(handle, DataRegister(handle), value);
    if (status != KOP_SUCCESS) return status;
    return _KopFlswWaitForReady(handle, nullptr) == KOP_SUCCESS ? KOP_SUCCESS : KOP_TIMEOUT_ERROR;
}

// Follows the sequence of _KopFlswWriteFlash with the read opcode, but takes no ownership. The
// last step fills 32 bits of *value, so the narrower readers pass a local word.
uint32_t _KopFlswReadFlash(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t size, uint32_t* value) {
    uint32_t status = CheckSingleAccess(handle, address, size);
    if (status != KOP_SUCCESS) return status;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    if (_KopFlswWaitForReady(handle, nullptr) != KOP_SUCCESS) return KOP_TIMEOUT_ERROR;
    status = _KopFlswSetTransferSize(handle, size);
    if (status != KOP_SUCCESS) return status;
    if (_KopFlswIssueOpcode(handle, KOP_FLSW_OPCODE_READ, address) != KOP_SUCCESS) return KOP_INVALID_PARAMETER;
    _KopFlswWaitForReady(handle, nullptr);
    return KopReadMacRegister32(handle, DataRegister(handle), value);
}

uint32_t KopFlswWriteFlash8(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t value) {
    return _KopFlswWriteFlash(handle, address, 1, value);
}

uint32_t KopFlswWriteFlash16(KOP_ADAPTER_HANDLE handle, uint32_t address, uint16_t value) {
    return _KopFlswWriteFlash(handle, address, 2, value);
}

uint32_t KopFlswWriteFlash32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t value) {
    return _KopFlswWriteFlash(handle, address, 4, value);
}

// The register read needs room for 32 bits, hence the local word. The caller's byte changes only
// on success and gets the low 8 bits: 0x44332211 gives 0x11.
uint32_t KopFlswReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t data = 0;
    const uint32_t status = _KopFlswReadFlash(handle, address, 1, &data);
    if (status == KOP_SUCCESS) *value = static_cast<uint8_t>(data);
    return status;
}

// Works like the 8-bit read but keeps the low 16 bits: 0x44332211 gives 0x2211.
uint32_t KopFlswReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t address, uint16_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t data = 0;
    const uint32_t status = _KopFlswReadFlash(handle, address, 2, &data);
    if (status == KOP_SUCCESS) *value = static_cast<uint16_t>(data);
    return status;
}

// No null check here, as _KopFlswReadFlash refuses a null value pointer itself.
uint32_t KopFlswReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t address, uint32_t* value) {
    return _KopFlswReadFlash(handle, address, 4, value);
}

// The write routines here go without an enable step, so this function and its counterpart succeed
// without touching a register or looking at the handle.
uint32_t _KopFlswFlashWriteEnable(KOP_ADAPTER_HANDLE /*handle*/) { return KOP_SUCCESS; }

uint32_t _KopFlswFlashWriteDisable(KOP_ADAPTER_HANDLE /*handle*/) { return KOP_SUCCESS; }

// ---- region erase ----

// Erases the 4 KiB sectors that hold [offset, offset + size), 16 KiB under one ownership.
uint32_t KopFlswEraseFlashRegion(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t size) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering KopFlswEraseFlashRegion\n");
    uint32_t flash_size = 0;
    uint32_t status = KopGetFlashSize(handle, &flash_size);
    if (status != KOP_SUCCESS) return status;
    // The end covers the last requested byte's sector (computed in 64 bits); nothing for size 0.
    constexpr uint64_t kSectorMask = ~uint64_t{KOP_FLSW_SECTOR_SIZE - 1};
    // Rounding down widens the erase to bytes in front of offset: 0x1800 starts at 0x1000, and the
    // contents from there on are lost too.
    const uint64_t start = offset & kSectorMask;
    // Offset 0x1800 with size 0x1000 gives 0x37FF before the mask and 0x3000 after it, so sectors
    // 0x1000 and 0x2000 are erased. Size 0 needs its own case: for the same offset the formula
    // would give 0x2000 and erase one sector.
    const uint64_t end = size == 0 ? start : (uint64_t{offset} + size + KOP_FLSW_SECTOR_SIZE - 1) & kSectorMask;
    if (end > flash_size) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Region offset: %08x + Region Size: %08x exceeded FlashSize: %08x\n", offset,
                      size, flash_size);
        return KOP_INVALID_PARAMETER;
    }
    if (_KopFlswWaitForReady(handle, nullptr) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Flash not ready!\n");
        return KOP_TIMEOUT_ERROR;
    }

    // Chunks count from start, not from 16 KiB boundaries: start 0x1000 and end 0x6000 make a
    // chunk of four sectors at 0x1000 and one of a single sector at 0x5000.
    for (uint64_t chunk = start; chunk < end; chunk += kEraseChunk) {
        // The ownership of the previous pass has gone out of scope by now, so the pause runs
        // without it.
        if (chunk != start) KopDelayMilliseconds(kEraseChunkPauseMs);
        WriteOwnership ownership(handle);
        if (ownership.Status() != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Failed to acquire flash ownership - %08x\n", ownership.Status());
        }
        for (uint64_t sector = chunk; sector < chunk + kEraseChunk && sector < end; sector += KOP_FLSW_SECTOR_SIZE) {
            // The cast loses nothing, since end was checked against the 32-bit flash size.
            const uint32_t address = static_cast<uint32_t>(sector);
            if (sector > KOP_FLSW_ADDRESS_MASK ||
                _KopFlswIssueOpcode(handle, KOP_FLSW_OPCODE_ERASE, address) != KOP_SUCCESS) {
                KopDebugPrint(KOP_DEBUG_FLASH, "Cannot erase sector %08x\n", address);
                return KOP_INVALID_PARAMETER;
            }
            // The next erase command has to wait for this one to finish. On a failure the sectors
            // done so far stay erased.
            if (_KopFlswWaitForReady(handle, nullptr) != KOP_SUCCESS) {
                KopDebugPrint(KOP_DEBUG_FLASH, "Sector erase timed out for sector %08x\n", address);
                return KOP_TIMEOUT_ERROR;
            }
        }
    }
    return KOP_SUCCESS;
}

// ---- block transfers ----

uint32_t _KopFlswReadFlashData(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length, uint32_t* words,
                               KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering _KopFlswReadFlashData\n");
    uint32_t flash_size = 0;
    uint32_t status = KopGetFlashSize(handle, &flash_size);
    if (status != KOP_SUCCESS) return status;
    // Only whole words are accepted, because the loop below has no tail handling. Length 0 passes
    // and ends in success without a progress call.
    if (words == nullptr || length % 4 != 0 || uint64_t{offset} + length > flash_size) return KOP_INVALID_PARAMETER;
    if (_KopFlswWaitForReady(handle, nullptr) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Flash not ready!\n");
        return KOP_TIMEOUT_ERROR;
    }

    const uint32_t total = length / 4;
    auto* bytes = reinterpret_cast<uint8_t*>(words);
    uint32_t done = 0;
    while (done < total) {
        // 2000 words, for example, go as bursts of 1023 and 977.
        const uint32_t burst = total - done < kReadBurstWords ? total - done : kReadBurstWords;
        status = _KopFlswSetTransferSize(handle, burst * 4);
        if (status != KOP_SUCCESS) return status;
        if (_KopFlswIssueOpcode(handle, KOP_FLSW_OPCODE_READ, offset) != KOP_SUCCESS) return KOP_INVALID_PARAMETER;
        for (uint32_t k = 0; k < burst; ++k) {
            // The wait is repeated for each word, as the data register serves one word at a time.
            if (_KopFlswWaitForReady(handle, nullptr) != KOP_SUCCESS) return KOP_TIMEOUT_ERROR;
            uint32_t value = 0;
            status = KopReadMacRegister32(handle, DataRegister(handle), &value);
            if (status != KOP_SUCCESS) return status;
            // The copy works for an unaligned target, which _KopFlswReadFlashImage may pass when
            // it casts its byte buffer. The word is stored in the byte order of the host.
            std::memcpy(bytes + 4 * uint64_t{done}, &value, 4);
            ++done;
            offset += 4;
        }
        // The product needs 64 bits: from 42949673 words on, a 32-bit multiplication by 100 would
        // overflow. The last burst makes done equal to total and reports 100.
        if (progress != nullptr) progress(static_cast<uint8_t>(uint64_t{done} * 100 / total));
    }
    return KOP_SUCCESS;
}

uint32_t _KopFlswReadFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* length,
                                KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(KOP_DEBUG_FLASH, "Entering _KopFlswReadFlashImage\n");
    if (length == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t flash_size = 0;
    const uint32_t status = KopGetFlashSize(handle, &flash_size);
    if (status != KOP_SUCCESS) return status;
    // A null buffer or a short length gets the needed size back in *length, so a caller can ask
    // for the size first and then call again.
    if (buffer == nullptr || *length < flash_size) {
        *length = flash_size;
        return KOP_NOT_ENOUGH_SPACE;
    }
    return _KopFlswReadFlashData(handle, 0, *length, reinterpret_cast<uint32_t*>(buffer), progress);
}

uint32_t _KopFlswWriteFlashData(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t length, const uint8_t* data,
                                KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering _KopFlswWriteFlashData\n");
    uint32_t flash_size = 0;
    uint32_t status = KopGetFlashSize(handle, &flash_size);
    if (status != KOP_SUCCESS) return status;
    // A null data pointer is accepted only when there is nothing to write.
    if ((data == nullptr && length != 0) || uint64_t{offset} + length > flash_size) return KOP_INVALID_PARAMETER;
    if (_KopFlswWaitForReady(handle, nullptr) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Flash not ready!\n");
        return KOP_TIMEOUT_ERROR;
    }

    // Whole words go in bursts, the rest byte by byte: length 10 makes two words here and leaves
    // bytes 8 and 9 to the tail loop.
    const uint32_t total = length / 4;
    uint32_t done = 0;
    while (done < total) {
        const uint32_t burst = total - done < kWriteBurstWords ? total - done : kWriteBurstWords;
        status = _KopFlswSetTransferSize(handle, burst * 4);
        if (status != KOP_SUCCESS) return status;
        if (_KopFlswIssueOpcode(handle, KOP_FLSW_OPCODE_WRITE, offset) != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Failed Write Fls command %08x at %08x - returns %08x\n",
                          KOP_FLSW_OPCODE_WRITE, offset, KOP_INVALID_PARAMETER);
            return KOP_INVALID_PARAMETER;
        }
        if (_KopFlswWaitForReady(handle, nullptr) != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Failed FLS operation - returns %08x\n", KOP_TIMEOUT_ERROR);
            return KOP_TIMEOUT_ERROR;
        }
        // Scoped to one burst, so the early returns in the word loop give the ownership back
        // through the destructor.
        WriteOwnership ownership(handle);
        if (ownership.Status() != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Failed to acquire flash ownership - %08x\n", ownership.Status());
            return ownership.Status();
        }
        for (uint32_t k = 0; k < burst; ++k) {
            // Little-endian from the bytes.
            const uint8_t* at = data + 4 * uint64_t{done};
            // The bytes 0x11, 0x22, 0x33, 0x44 become 0x44332211 on any host, and data needs no
            // alignment.
            const uint32_t word = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                                  static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
            status = KopWriteMacRegister32(handle, DataRegister(handle), word);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(KOP_DEBUG_FLASH, "Failed to write FLSWDATA register %08x returns %08x\n",
                              DataRegister(handle), status);
                return status;
            }
            if (_KopFlswWaitForReady(handle, nullptr) != KOP_SUCCESS) {
                KopDebugPrint(KOP_DEBUG_FLASH, "Timeout in write MAC register %08x returns %08x\n",
                              DataRegister(handle), KOP_TIMEOUT_ERROR);
                return KOP_TIMEOUT_ERROR;
            }
            ++done;
            offset += 4;
        }
        // Released by hand because a failed release must end the write; the destructor then finds
        // nothing held.
        status = ownership.Release();
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Could not release flash ownership - %08x\n", status);
            return status;
        }
        if (progress != nullptr) progress(static_cast<uint8_t>(uint64_t{done} * 100 / total));
    }

    // The bytes after the last whole word, one by one.
    const uint32_t tail = length % 4;
    // No burst ownership is held any more, and offset already stands behind the whole words. Each
    // byte goes through the general byte write as an access of its own.
    for (uint32_t k = 0; k < tail; ++k) {
        status = KopWriteFlash8(handle, offset, data[4 * uint64_t{total} + k]);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Failed to write Flash at %08x returns %08x\n", offset, status);
            return status;
        }
        ++offset;
    }
    // The percentages above count whole words only, so with a tail 100 may be reported twice; for
    // a length below 4 this is the only call.
    if (tail != 0 && progress != nullptr) progress(100);
    return KOP_SUCCESS;
}

uint32_t _KopFlswWriteFlashRegion(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t length, uint32_t offset,
                                  KOP_PROGRESS_CALLBACK progress) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering _KopFlswWriteFlashRegion\n");
    uint32_t flash_size = 0;
    uint32_t status = KopGetFlashSize(handle, &flash_size);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kRegIfFlashErrors, "Flash size cannot be defined\n");
        return status;
    }
    // Tested before the erase, so that a refused request leaves the old flash contents in place.
    if (data == nullptr || length == 0 || uint64_t{offset} + length > flash_size) {
        KopDebugPrint(kRegIfFlashErrors, "Flash image doesn't fit flash device\n");
        return KOP_FLASH_IMAGE_BAD;
    }
    // Programming flash can only clear bits, so the region must be erased before new data goes in.
    status = KopEraseFlashRegion(handle, offset, length);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kRegIfFlashErrors, "Flash region cannot be erased\n");
        return status;
    }
    // A failure from here on leaves the region erased and perhaps partly written; nothing restores
    // the old contents.
    status = _KopFlswWriteFlashData(handle, offset, length, data, progress);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kRegIfFlashErrors, "Flash region cannot be written\n");
        return status;
    }
    return KOP_SUCCESS;
}

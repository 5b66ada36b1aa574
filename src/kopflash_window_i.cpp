// Flash through the mapped flash window: byte, word and dword accessors (plain and with flash
// ownership taken around them), and the parallel flash chips programmed with command cycles
// written into the window: identification, erase and whole-image writes.
#include <algorithm>

#include "kop.h"
#include "kopflash_i.h"

namespace {

// Id joins the two bytes a chip answers in identification mode, byte 0 as the high half and byte 1
// as the low half: reading 0x1F and then 0xDC gives 0x1FDC. Size is in bytes.
struct ParallelFlashRow {
    uint16_t Id;
    uint32_t Size;
    KOP_PARALLEL_FLASH_METHOD Method;
};

// The search takes the first row with a matching Id, so ids must stay unique while their order is
// free. A new row needs a nonzero Size, because 0 is how the size lookup says that an id is not
// listed.
constexpr ParallelFlashRow kParallelFlashRows[] = {
    {0x012A, 0x40000, KOP_PARALLEL_FLASH_BLOCK_COMMANDS},
    {0x1F03, 0x10000, KOP_PARALLEL_FLASH_JEDEC_BYTE},
    {0x1F05, 0x20000, KOP_PARALLEL_FLASH_JEDEC_BYTE},
    {0x1F07, 0x40000, KOP_PARALLEL_FLASH_JEDEC_BYTE},
    {0x1F13, 0x80000, KOP_PARALLEL_FLASH_JEDEC_BYTE},
    {0x1F17, 0x20000, KOP_PARALLEL_FLASH_JEDEC_BYTE},
    {0x1F35, 0x20000, KOP_PARALLEL_FLASH_JEDEC_PAGE},
    {0x1F3D, 0x10000, KOP_PARALLEL_FLASH_JEDEC_BYTE},
    {0x1FBA, 0x40000, KOP_PARALLEL_FLASH_JEDEC_PAGE},
    {0x1FDC, 0x8000, KOP_PARALLEL_FLASH_JEDEC_PAGE},
    {0x2002, 0x10000, KOP_PARALLEL_FLASH_BLOCK_COMMANDS},
    {0x2027, 0x10000, KOP_PARALLEL_FLASH_JEDEC_BYTE},
    {0x31B4, 0x20000, KOP_PARALLEL_FLASH_BLOCK_COMMANDS},
    {0x31B8, 0x10000, KOP_PARALLEL_FLASH_BLOCK_COMMANDS},
    {0x31B9, 0x8000, KOP_PARALLEL_FLASH_BLOCK_COMMANDS},
    {0x31BD, 0x40000, KOP_PARALLEL_FLASH_BLOCK_COMMANDS},
    {KOP_MAKER_PARALLEL_FLASH_128K, 0x20000, KOP_PARALLEL_FLASH_BLOCK_COMMANDS},
    {KOP_MAKER_PARALLEL_FLASH_256K, 0x40000, KOP_PARALLEL_FLASH_BLOCK_COMMANDS},
    {0xBF3D, 0x10000, KOP_PARALLEL_FLASH_JEDEC_PAGE},
    {0xBFB4, 0x10000, KOP_PARALLEL_FLASH_JEDEC_BYTE},
    {0xBFD4, 0x10000, KOP_PARALLEL_FLASH_JEDEC_BYTE},
    {0xBFD5, 0x20000, KOP_PARALLEL_FLASH_JEDEC_BYTE},
    {0xBFD6, 0x40000, KOP_PARALLEL_FLASH_JEDEC_BYTE},
    {0xBFD7, 0x80000, KOP_PARALLEL_FLASH_JEDEC_BYTE},
    {0xEF70, 0xFA0000, KOP_PARALLEL_FLASH_SERIAL},  // 16,384,000 bytes, as the part is listed
};

// Returns a pointer into the static table, valid for the life of the program, or nullptr for an id
// that is not listed. The two public lookups below turn nullptr into their defaults.
const ParallelFlashRow* FindParallelFlash(uint16_t id) {
    for (const ParallelFlashRow& row : kParallelFlashRows) {
        if (row.Id == id) return &row;
    }
    return nullptr;
}

// JEDEC command-cycle addresses and values.
constexpr uint32_t kUnlockAddress1 = 0x5555;
constexpr uint32_t kUnlockAddress2 = 0x2AAA;

// Sends a command as three window writes: 0xAA and 0x55 at the two unlock addresses, then the
// command itself. The chip takes the command only after this exact sequence. Flash writes are not
// enabled here; the identification and the erase do that before their first call.
void JedecUnlock(KOP_ADAPTER_HANDLE handle, uint8_t command) {
    KopWriteFlash8(handle, kUnlockAddress1, 0xAA);
    KopWriteFlash8(handle, kUnlockAddress2, 0x55);
    KopWriteFlash8(handle, kUnlockAddress1, command);
}

// The status of the read is dropped. Since value starts at 0, a read that stores nothing counts as
// 0x00 and so cannot pass for an erased byte, which is 0xFF.
uint8_t ReadByte(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    uint8_t value = 0;
    KopReadFlash8(handle, offset, &value);
    return value;
}

// One toggle read: two reads of byte 0 whose bit 6 agrees mean the chip is ready.
bool ToggleSettled(KOP_ADAPTER_HANDLE handle) {
    // The two reads must follow each other directly: while the chip is working, bit 6 flips from
    // one read to the next.
    uint8_t first = ReadByte(handle, 0);
    uint8_t second = ReadByte(handle, 0);
    // Only bit 6 counts. Reads of 0x40 and 0x00 differ by 0x40, so the chip is still busy; two
    // reads of 0x40 differ by 0, so it is done.
    return ((first ^ second) & 0x40) == 0;
}

// Up to `reads` toggle reads, 10 microseconds apart; true when the toggle bit settled.
bool ToggleWait(KOP_ADAPTER_HANDLE handle, uint32_t reads) {
    // With the 1000 reads the callers pass, a chip that stays busy costs 1000 times 10
    // microseconds, about 10 milliseconds, plus the time of the reads.
    for (uint32_t k = 0; k < reads; ++k) {
        if (ToggleSettled(handle)) return true;
        KopDelayMicroseconds(10);
    }
    return false;
}

// The flash size the device core knows for the handle (KopGetFlashSize falls back to the handle).
uint32_t FlashSizeOf(KOP_ADAPTER_HANDLE handle) {
    // Seeded from the handle first, so the figure survives when KopGetFlashSize stores nothing;
    // its status is not looked at.
    uint32_t size = handle->FlashInformation.FlashSize;
    KopGetFlashSize(handle, &size);
    return size;
}

// The checks of the plain accessors. Answers 0 and the window address, or the status.
uint32_t CheckWindowAccess(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t width, bool read,
                           volatile uint8_t** address) {
    // This test comes first because the lines below it use the handle.
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    // Starting at 0 makes the range test below refuse the access when no size is stored.
    uint32_t size = 0;
    KopGetFlashSize(handle, &size);
    if (address == nullptr) return KOP_INVALID_PARAMETER;  // a read's missing output
    auto* window = static_cast<volatile uint8_t*>(handle->FlashInformation.FlashWindow);
    // The sum is formed in 64 bits, so an offset near the top of the 32-bit range cannot wrap to a
    // small one. With a size of 0x20000, a dword at 0x1FFFC ends exactly at the size and passes,
    // while one at 0x1FFFD ends at 0x20001 and is refused.
    if (window == nullptr || uint64_t{offset} + width > size) return KOP_INVALID_PARAMETER;
    // Applies to reads alone. A dword must start on a multiple of 4, but a word is refused only
    // where it would cross into the next dword: offsets 0, 1 and 2 pass and offset 3 does not.
    if (read && ((width == 4 && (offset & 3) != 0) || (width == 2 && (offset & 3) == 3))) {
        return KOP_FLASH_INDEX_BAD_OUT_RANGE;
    }
    *address = window + offset;
    return KOP_SUCCESS;
}

template <typename T>
uint32_t MemRead(KOP_ADAPTER_HANDLE handle, uint32_t offset, T* value) {
    volatile uint8_t* address = nullptr;
    // A missing output is passed on as a null address, so it is reported after the handle check: a
    // call with both an invalid handle and a null value gets KOP_ADAPTER_HANDLE_INVALID.
    uint32_t status = CheckWindowAccess(handle, offset, sizeof(T), true, value != nullptr ? &address : nullptr);
    if (status != KOP_SUCCESS) return status;
    // The width of T picks the register access at compile time, so each instance makes one bus
    // access of exactly its own width instead of assembling bytes.
    if constexpr (sizeof(T) == 1) {
        *value = KopReadRegister8(address);
    } else if constexpr (sizeof(T) == 2) {
        *value = KopReadRegister16(address);
    } else {
        *value = KopReadRegister32(address);
    }
    return KOP_SUCCESS;
}

template <typename T>
uint32_t MemWrite(KOP_ADAPTER_HANDLE handle, uint32_t offset, T value) {
    volatile uint8_t* address = nullptr;
    uint32_t status = CheckWindowAccess(handle, offset, sizeof(T), false, &address);
    if (status != KOP_SUCCESS) return status;
    // Every accepted write waits first, so a loop over these accessors spends at least 2
    // microseconds per call.
    KopDelayMicroseconds(2);
    if constexpr (sizeof(T) == 1) {
        KopWriteRegister8(address, value);
    } else if constexpr (sizeof(T) == 2) {
        KopWriteRegister16(address, value);
    } else {
        KopWriteRegister32(address, value);
    }
    return KOP_SUCCESS;
}

// Runs an access with flash ownership of its kind, taken here unless the caller holds it.
template <typename Access>
uint32_t WithOwnership(KOP_ADAPTER_HANDLE handle, bool write, Access access) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    const KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    // Read and write ownership are separate flags. A caller that holds only write ownership still
    // gets read ownership acquired here for a read.
    bool held = write ? info.WriteOwnershipHeld == 1 : info.ReadOwnershipHeld == 1;
    if (!held) {
        uint32_t status = KopAcquireFlashOwnership(handle, write ? 1 : 0);
        if (status != KOP_SUCCESS) return status;
    }
    uint32_t status = access();
    // Released only when it was taken above; otherwise a caller in the middle of a longer sequence
    // would lose its ownership. The status returned is that of the access.
    if (!held) KopReleaseFlashOwnership(handle);
    return status;
}

}  // namespace

// An id that is not listed gets the same answer as a listed serial part, so the method alone
// cannot tell the two apart; a size of 0 can.
KOP_PARALLEL_FLASH_METHOD _KopGetParallelFlashMethod(uint16_t id) {
    const ParallelFlashRow* row = FindParallelFlash(id);
    return row != nullptr ? row->Method : KOP_PARALLEL_FLASH_SERIAL;
}

uint32_t _KopGetParallelFlashSizeFromId(uint16_t id) {
    const ParallelFlashRow* row = FindParallelFlash(id);
    return row != nullptr ? row->Size : 0;
}

// ---- mapped-window accessors ----

uint32_t KopMemReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    // The pointer type selects the instance of MemRead, and with it the access width and alignment
    // rule; the write accessors below get theirs from the type of value.
    return MemRead(handle, offset, value);
}
uint32_t KopMemReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value) {
    return MemRead(handle, offset, value);
}
uint32_t KopMemReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    return MemRead(handle, offset, value);
}
uint32_t KopMemWriteFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value) {
    return MemWrite(handle, offset, value);
}
uint32_t KopMemWriteFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value) {
    return MemWrite(handle, offset, value);
}
uint32_t KopMemWriteFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    return MemWrite(handle, offset, value);
}

// The lambda runs before WithOwnership returns, so capturing the parameters by reference is sound.
// The plain accessor makes its own checks inside it, which means that a bad offset is reported
// after ownership was obtained. The other five variants work the same way.
uint32_t KopMemReadFlash8WithSemaphore(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    return WithOwnership(handle, false, [&] { return KopMemReadFlash8(handle, offset, value); });
}
uint32_t KopMemReadFlash16WithSemaphore(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value) {
    return WithOwnership(handle, false, [&] { return KopMemReadFlash16(handle, offset, value); });
}
uint32_t KopMemReadFlash32WithSemaphore(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    return WithOwnership(handle, false, [&] { return KopMemReadFlash32(handle, offset, value); });
}
uint32_t KopMemWriteFlash8WithSemaphore(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value) {
    return WithOwnership(handle, true, [&] { return KopMemWriteFlash8(handle, offset, value); });
}
uint32_t KopMemWriteFlash16WithSemaphore(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value) {
    return WithOwnership(handle, true, [&] { return KopMemWriteFlash16(handle, offset, value); });
}
uint32_t KopMemWriteFlash32WithSemaphore(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    return WithOwnership(handle, true, [&] { return KopMemWriteFlash32(handle, offset, value); });
}

// ---- parallel flash ----

uint32_t _KopGetFlashIdAndSize(KOP_ADAPTER_HANDLE handle, uint32_t* size, uint16_t* id) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION,
                  "Entering _KopGetFlashIdAndSize - Issuing Parallel Flash ID Command\n");
    if (size == nullptr || id == nullptr) return KOP_INVALID_PARAMETER;
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;

    // Command cycles are ordinary writes into the window, so writes have to be enabled before the
    // first unlock.
    KopEnableFlashWrites(handle);
    // Command 0x90 puts the chip into identification mode, in which bytes 0 and 1 answer with the
    // id instead of stored data.
    JedecUnlock(handle, 0x90);
    KopDelayMicroseconds(10);
    uint8_t high = ReadByte(handle, 0);
    uint8_t low = ReadByte(handle, 1);
    // Command 0xF0 leaves identification mode. Without it, later reads of the window would still
    // get id bytes.
    JedecUnlock(handle, 0xF0);
    KopDelayMicroseconds(10);
    KopDisableFlashWrites(handle);

    *id = static_cast<uint16_t>(high << 8 | low);
    *size = _KopGetParallelFlashSizeFromId(*id);
    // An unlisted id is still a success: the caller gets the raw id with a size of 0 and has to
    // test the size.
    if (*size == 0) KopDebugPrint(KOP_DEBUG_FLASH, "Flash ID 0x%04x not recognized\n", *id);
    return KOP_SUCCESS;
}

uint32_t _KopWaitForParallelFlashToggle(KOP_ADAPTER_HANDLE handle) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    return ToggleWait(handle, 1000) ? KOP_SUCCESS : KOP_FLASH_WRITE_FAILED;
}

// Stops at the first byte that is not 0xFF. An invalid handle answers true, so false comes only
// from a scan that found nothing; a recorded size of 0 gives false without any read.
bool _KopIsFlashProgrammed(KOP_ADAPTER_HANDLE handle) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return true;
    uint32_t size = handle->FlashInformation.FlashSize;
    for (uint32_t i = 0; i < size; ++i) {
        if (ReadByte(handle, i) != 0xFF) return true;
    }
    return false;
}

uint32_t KopGenericEraseFlashImage(KOP_ADAPTER_HANDLE handle) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    FlashSizeOf(handle);
    // A chip that is already blank gets no erase cycle.
    if (!_KopIsFlashProgrammed(handle)) return KOP_SUCCESS;
    // Only the block-command method has its own erase; every other method value takes the JEDEC
    // chip erase.
    if (_KopGetParallelFlashMethod(handle->FlashInformation.FlashId) == KOP_PARALLEL_FLASH_BLOCK_COMMANDS) {
        return _KopEraseFlashImageByBlocks(handle);
    }
    return _KopEraseFlashImageJedec(handle);
}

uint32_t _KopEraseFlashImageByBlocks(KOP_ADAPTER_HANDLE handle) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t size = FlashSizeOf(handle);
    KopEnableFlashWrites(handle);
    // Each attempt erases the whole chip again and then verifies from byte 0. If byte 5 reads
    // 0x7F, the scan stops there and the next attempt starts.
    for (int attempt = 0; attempt < 10; ++attempt) {
        // The command is written twice: the first write sets the erase up and the second starts
        // it.
        KopWriteFlash8(handle, 0, 0x20);
        KopWriteFlash8(handle, 0, 0x20);
        KopDelayMilliseconds(20);
        bool erased = true;
        for (uint32_t i = 0; i < size && erased; ++i) {
            // The verify command has to be repeated for each byte, since the address of this write
            // selects the byte that is checked.
            KopWriteFlash8(handle, i, 0xA0);  // erase verify of this byte
            KopDelayMicroseconds(10);
            erased = ReadByte(handle, i) == 0xFF;
        }
        if (erased) {
            KopDisableFlashWrites(handle);
            return KOP_SUCCESS;
        }
    }
    KopDisableFlashWrites(handle);
    return KOP_IO_FAILURE;
}

uint32_t _KopEraseFlashImageJedec(KOP_ADAPTER_HANDLE handle) {
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t size = FlashSizeOf(handle);
    KopEnableFlashWrites(handle);
    // A chip erase takes two full unlock sequences, 0x80 to set it up and 0x10 to start it, six
    // writes in all.
    JedecUnlock(handle, 0x80);
    JedecUnlock(handle, 0x10);
    bool settled = false;
    // One round waits 50 microseconds and then up to about 10 milliseconds, so 100,000 rounds on a
    // chip that does not settle add up to roughly 1,005 seconds.
    for (uint32_t round = 0; round < 100000 && !settled; ++round) {
        KopDelayMicroseconds(50);
        settled = ToggleWait(handle, 1000);
    }
    KopDisableFlashWrites(handle);
    if (settled) return KOP_SUCCESS;

    KopDebugPrint(KOP_DEBUG_FLASH, "Flash polling didnt work. Checking flash manually\n");
    // Reached only when the toggle bit did not settle. The contents then decide: a chip that reads
    // 0xFF throughout counts as erased.
    for (uint32_t i = 0; i < size; ++i) {
        uint8_t value = ReadByte(handle, i);
        if (value != 0xFF) {
            KopDebugPrint(KOP_DEBUG_FLASH, "Byte %u did not erase. Contains: %02x\n", i, value);
            return KOP_FLASH_WRITE_FAILED;
        }
    }
    return KOP_SUCCESS;
}

uint32_t _KopWriteFlashImageBlockCommands(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                          KOP_PROGRESS_CALLBACK progress) {
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    // Every byte is programmed, 0xFF included, and is verified before the next one starts. A
    // length of 0 succeeds without a progress call.
    for (uint32_t i = 0; i < length; ++i) {
        if (i % 1024 == 0 && progress != nullptr) progress(_KopFlashPercent(i, length));
        bool written = false;
        for (int attempt = 0; attempt < 25 && !written; ++attempt) {
            // Command 0x40 announces a program cycle; the write after it supplies both the address
            // and the data.
            KopWriteFlash8(handle, 0, 0x40);
            KopWriteFlash8(handle, i, image[i]);
            KopDelayMicroseconds(20);
            KopWriteFlash8(handle, 0, 0xC0);  // program verify
            KopDelayMicroseconds(10);
            // A mismatch repeats the whole cycle, programming included, up to 25 times.
            written = ReadByte(handle, i) == image[i];
        }
        if (!written) return KOP_FLASH_WRITE_FAILED;
    }
    return KOP_SUCCESS;
}

uint32_t _KopWriteFlashImageJedec(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                  KOP_PROGRESS_CALLBACK progress) {
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    for (uint32_t i = 0; i < length; ++i) {
        if (i % 1024 == 0 && progress != nullptr) progress(_KopFlashPercent(i, length));
        // Skipped bytes are not read back either, so the flash must have been erased beforehand.
        if (image[i] == 0xFF) continue;  // the erased value needs no programming
        // The unlock covers a single byte, so it is repeated for every byte that is programmed.
        JedecUnlock(handle, 0xA0);
        KopWriteFlash8(handle, i, image[i]);
        KopDelayMicroseconds(50);
        // Running out of rounds is not an error in itself; the comparison below decides.
        for (uint32_t round = 0; round < 200; ++round) {
            if (ToggleWait(handle, 1000)) break;
            KopDelayMicroseconds(50);
        }
        bool written = false;
        // These attempts only read again, 50 microseconds apart; the byte is not programmed a
        // second time.
        for (int attempt = 0; attempt < 25 && !written; ++attempt) {
            if (attempt != 0) KopDelayMicroseconds(50);
            written = ReadByte(handle, i) == image[i];
        }
        if (!written) {
            ReadByte(handle, 0);
            return KOP_FLASH_WRITE_FAILED;
        }
    }
    if (progress != nullptr) progress(100);
    ReadByte(handle, 0);  // back to read mode
    return KOP_SUCCESS;
}

uint32_t _KopWriteFlashImageJedecSized(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                       KOP_PROGRESS_CALLBACK progress) {
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    uint16_t id = handle->FlashInformation.FlashId;
    // The page sizes are 256 bytes for 0x1FBA, 64 for 0x1FDC and 128 for every other id.
    uint32_t page = id == 0x1FBA ? 256 : id == 0x1FDC ? 64 : 128;
    // The 64-bit counter keeps start + page from wrapping when length is close to the 32-bit
    // limit.
    for (uint64_t start = 0; start < length; start += page) {
        auto p = static_cast<uint32_t>(start);
        uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(start + page, length));
        // The mask covers bits 6 to 9, so with each of the three page sizes this holds once per
        // 1024 bytes: at 0, 1024, 2048 and so on.
        if ((p & 0x3C0) == 0 && progress != nullptr) progress(_KopFlashPercent(p, length));
        JedecUnlock(handle, 0xA0);
        KopDelayMicroseconds(10);
        // One unlock serves the whole page, so its bytes are sent back to back with no delay or
        // read between them. Bytes of 0xFF are sent too.
        for (uint32_t j = p; j < end; ++j) KopWriteFlash8(handle, j, image[j]);
        KopDelayMicroseconds(50);
        for (uint32_t round = 0; round < 100; ++round) {
            if (ToggleWait(handle, 1000)) break;  // verification follows also when it never settles
        }
        bool verified = false;
        // Compares the page up to 10 times without rewriting it. Each pass starts again at the
        // page's first byte, and j reaches end only when every byte matched.
        for (int comparison = 0; comparison < 10 && !verified; ++comparison) {
            uint32_t j = p;
            while (j < end && ReadByte(handle, j) == image[j]) ++j;
            verified = j == end;
        }
        if (!verified) return KOP_FLASH_WRITE_FAILED;
    }
    return KOP_SUCCESS;
}

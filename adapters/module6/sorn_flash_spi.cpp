// Adapter module 6: the SPI engine's control words, flash ownership, the busy wait, identification
// and the status-register write.
#include <cstring>

#include "kopflash.h"
#include "kopstrings.h"
#include "koptime.h"
#include "sorn_flash.h"
#include "sorn_i.h"

namespace {

// Drives the serial flash through one SPI control register and a header register. A command loads
// the header with an opcode, then writes a masked control word, and _KopSornSetSpiControlRegister
// waits for the engine to finish. Identification shows the order the rest relies on: take
// ownership, enable the engine, run commands, disable it, give ownership back. What it learns goes
// into the handle's FlashInformation and the family state's FlashPageSize, and later steps choose
// opcodes and convert addresses from those.
constexpr uint32_t kSornSpiLog = KOP_DEBUG_FLASH;
// 100 reads with 10 microseconds between them bound one engine command to about a millisecond of
// waiting.
constexpr uint32_t kSornSpiPolls = 100;
constexpr uint32_t kSornSpiPollMicroseconds = 10;
// 10 reads with 800 ms after each one that finds the flash owned: an acquire gives up after about
// 8 seconds.
constexpr uint32_t kSornOwnerReads = 10;
constexpr uint32_t kSornOwnerWaitMs = 800;
constexpr uint32_t kSornOwnerSettleMs = 100;
// 100000 waits of 10 ms cap the busy wait at about 1000 seconds.
constexpr uint32_t kSornBusyWaits = 100000;
constexpr uint32_t kSornBusyWaitMs = 10;
// Bits of the control register each kind of word keeps.
constexpr uint32_t kSornKeepLow = 0x3FF;        // bits 0-9
constexpr uint32_t kSornKeepWithEnable = 0x7FF;  // bits 0-10
// Keeps the enable bit alone, so the word that uses it starts with bits 0-9 cleared.
constexpr uint32_t kSornKeepEnable = 0x400;      // bit 10
// Control words (command, header length, data length).
constexpr uint32_t kSornWordCommand = 0xC800;
constexpr uint32_t kSornWordAddress = 0x4800;
constexpr uint32_t kSornWordJedec = 0xE800;
constexpr uint32_t kSornWordDataFlashStatus = 0x2E800;
// Neither poll word carries bit 0x4000, which the other control words here do. The busy wait
// therefore sends kSornWordEndFrame itself once it has stopped polling.
constexpr uint32_t kSornWordPollFirst = 0x8800 | 0x22000;
constexpr uint32_t kSornWordPollNext = 0x22000;
constexpr uint32_t kSornWordStatusWrite = 0x14800;
constexpr uint32_t kSornWordEndFrame = 0x4000;
// Opcodes.
constexpr uint8_t kSornOpWriteEnable = 0x06;
constexpr uint8_t kSornOpWriteDisable = 0x04;
constexpr uint8_t kSornOpJedec = 0x9F;
constexpr uint8_t kSornOpDataFlashStatus = 0xD7;
constexpr uint8_t kSornOpStatus = 0x05;
constexpr uint8_t kSornOpStatusEnable = 0x50;
// Complete header words: the top byte is the opcode 0x01, the standard write-status command, and
// the next byte is the value to write, 0x02 here and 0xBE for protection.
constexpr uint32_t kSornStatusUnprotect = 0x01020000;
constexpr uint32_t kSornStatusProtect = 0x01BE0000;
constexpr uint32_t kSornFlashKindStatusEnable = 1;

// The maker is the high byte of FlashId, so 0xEF40 gives 0xEF. It means something once
// identification has filled FlashId.
uint8_t SornSpiMaker(KOP_ADAPTER_HANDLE handle) { return static_cast<uint8_t>(handle->FlashInformation.FlashId >> 8); }

}  // namespace

// Writes the control word, then polls until the busy bit clears. A register read that fails counts
// as still busy, so a timeout covers both a stuck engine and an unreadable register.
uint32_t _KopSornSetSpiControlRegister(KOP_ADAPTER_HANDLE handle, uint32_t control) {
    KopWriteMacRegister32(handle, KOP_SORN_SPI_CONTROL, control);
    KopDelayMicroseconds(2);
    uint32_t value = 0;
    uint32_t status = KOP_TIMEOUT_ERROR;
    for (uint32_t i = 0; i < kSornSpiPolls; ++i) {
        if (KopReadMacRegister32(handle, KOP_SORN_SPI_CONTROL, &value) == KOP_SUCCESS &&
            (value & KOP_SORN_SPI_BUSY) == 0) {
            status = KOP_SUCCESS;
            break;
        }
        // No pause after the last read, because no further read would follow it.
        if (i + 1 < kSornSpiPolls) KopDelayMicroseconds(kSornSpiPollMicroseconds);
    }
    if (status != KOP_SUCCESS) KopDebugPrint(kSornSpiLog, "%s: Busy bit still set!\n", "_KopSornSetSpiControlRegister");
    // The command bits are taken out of the register on the timeout path too, so that the next
    // read-modify-write starts from a register without them.
    KopWriteMacRegister32(handle, KOP_SORN_SPI_CONTROL, value & ~KOP_SORN_SPI_COMMAND);
    return status;
}

// Builds a control word from the register's present content: `kept` selects the bits that survive
// and `value` is added. With 0x405 in the register, kept 0x7FF and value 0xC800, the word written
// is 0xCC05. When the read fails nothing is written, since the bits to keep are unknown.
uint32_t _KopSornSpiControl(KOP_ADAPTER_HANDLE handle, uint32_t kept, uint32_t value) {
    uint32_t control = 0;
    const uint32_t status = KopReadMacRegister32(handle, KOP_SORN_SPI_CONTROL, &control);
    if (status != KOP_SUCCESS) return status;
    return _KopSornSetSpiControlRegister(handle, (control & kept) | value);
}

// Must come before the commands: their words carry the enable bit over through the mask but do not
// set it themselves.
uint32_t _KopSornSpiEnable(KOP_ADAPTER_HANDLE handle) {
    return _KopSornSpiControl(handle, kSornKeepLow, KOP_SORN_SPI_ENABLE);
}

// The mask keeps the whole register except the enable bit.
uint32_t _KopSornSpiDisable(KOP_ADAPTER_HANDLE handle) { return _KopSornSpiControl(handle, ~KOP_SORN_SPI_ENABLE, 0); }

// Closes the frame that the poll words of _KopSornIsFlashBusy leave open.
uint32_t _KopSornSpiEndFrame(KOP_ADAPTER_HANDLE handle) {
    return _KopSornSpiControl(handle, kSornKeepWithEnable, kSornWordEndFrame);
}

// Sends an opcode without address or data. The header has to be in place before the control word
// starts the engine; opcode 0x06 becomes header 0x06000000. The result tells how the engine fared,
// not whether the chip accepted the command.
uint32_t _KopSornSpiCommand(KOP_ADAPTER_HANDLE handle, uint8_t opcode) {
    KopWriteMacRegister32(handle, KOP_SORN_SPI_HEADER, uint32_t{opcode} << 24);
    return _KopSornSpiControl(handle, kSornKeepWithEnable, kSornWordCommand);
}

// The address is cut to 24 bits so that it cannot spill into the opcode byte: opcode 0x03 with
// address 0x012345 gives 0x03012345. It is sent as passed, so a part with 528-byte pages needs
// _KopSornFlashChipAddress applied first.
uint32_t _KopSornSpiAddressCommand(KOP_ADAPTER_HANDLE handle, uint8_t opcode, uint32_t address) {
    KopWriteMacRegister32(handle, KOP_SORN_SPI_HEADER, uint32_t{opcode} << 24 | (address & 0xFFFFFF));
    return _KopSornSpiControl(handle, kSornKeepWithEnable, kSornWordAddress);
}

// Takes ownership unless the handle already holds enough of it. `taken` reports whether this call
// did the acquiring, and it must reach _KopSornGiveFlash unchanged: a nested user then leaves the
// outer holder's ownership alone.
uint32_t _KopSornTakeFlash(KOP_ADAPTER_HANDLE handle, bool write, bool* taken) {
    *taken = false;
    const KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    // A caller that holds ownership for writing may read under it as well.
    const bool held = write ? info.WriteOwnershipHeld != 0 : info.ReadOwnershipHeld != 0 || info.WriteOwnershipHeld != 0;
    // Read ownership does not satisfy a request for writing; that case goes on to the acquire
    // below.
    if (held) return KOP_SUCCESS;
    const uint32_t status = KopAcquireFlashOwnership(handle, write ? 1 : 0);
    if (status != KOP_SUCCESS) return status;
    *taken = true;
    return KOP_SUCCESS;
}

void _KopSornGiveFlash(KOP_ADAPTER_HANDLE handle, bool taken) {
    if (taken) KopReleaseFlashOwnership(handle);
}

// Turns a linear address into the one the chip expects. It changes nothing until identification
// has recorded 528-byte pages.
uint32_t _KopSornFlashChipAddress(KOP_ADAPTER_HANDLE handle, uint32_t address) {
    const KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr || state->FlashPageSize != 528) return address;
    // The page number moves to bit 10 and the offset stays below it. Address 1000 is page 1,
    // offset 472, and becomes 1024 + 472 = 1496. Chip offsets 528 to 1023 of a page are not
    // produced.
    return address / 528 * 1024 + address % 528;
}

// ---- ownership ----

uint32_t _KopSornAcquireFlashOwnership(KOP_ADAPTER_HANDLE handle, uint8_t /*write*/) {
    KopDebugPrint(kSornSpiLog, "Entering %s\n", "_KopSornAcquireFlashOwnership");
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    bool free = false;
    for (uint32_t i = 0; i < kSornOwnerReads && !free; ++i) {
        uint32_t owner = 0;
        const uint32_t status = KopReadMacRegister32(handle, KOP_SORN_FLASH_OWNER, &owner);
        if (status != KOP_SUCCESS) return status;
        // Bit 0 set means that the flash has an owner.
        free = (owner & 1) == 0;
        if (!free) KopDelayMilliseconds(kSornOwnerWaitMs);
    }
    if (!free) return KOP_TIMEOUT_ERROR;
    // Claims the flash. The two words read next must be saved before they are overwritten with
    // ones, because the release writes them back from the family state.
    KopWriteMacRegister32(handle, KOP_SORN_FLASH_OWNER, 1);
    KopReadMacRegister32(handle, KOP_SORN_FLASH_SAVED0, &state->SavedFlashOwner[0]);
    KopReadMacRegister32(handle, KOP_SORN_FLASH_SAVED1, &state->SavedFlashOwner[1]);
    KopWriteMacRegister32(handle, KOP_SORN_FLASH_SAVED0, 0xFFFFFFFF);
    KopWriteMacRegister32(handle, KOP_SORN_FLASH_SAVED1, 0xFFFFFFFF);
    KopDelayMilliseconds(kSornOwnerSettleMs);
    return KOP_SUCCESS;
}

// Undoes the acquire in reverse: the saved words go back while the flash is still owned, and the
// owner bit is dropped last. It needs an earlier successful acquire, which is where
// SavedFlashOwner gets its content.
uint32_t _KopSornReleaseFlashOwnership(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kSornSpiLog, "Entering %s\n", "_KopSornReleaseFlashOwnership");
    const KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopWriteMacRegister32(handle, KOP_SORN_FLASH_SAVED0, state->SavedFlashOwner[0]);
    KopWriteMacRegister32(handle, KOP_SORN_FLASH_SAVED1, state->SavedFlashOwner[1]);
    uint32_t owner = 0;
    KopReadMacRegister32(handle, KOP_SORN_FLASH_OWNER, &owner);
    // Clears bit 0 and leaves the register's other bits as read.
    KopWriteMacRegister32(handle, KOP_SORN_FLASH_OWNER, owner & ~1u);
    return KOP_SUCCESS;
}

// ---- write enable, busy wait ----

uint32_t _KopSornFlashWriteEnable(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kSornSpiLog, "Entering %s\n", "_KopSornFlashWriteEnable");
    // Serial flash ignores erase, program and status writes unless this latch is set, and the chip
    // clears it after such an operation, so it is needed before each one.
    _KopSornSpiCommand(handle, kSornOpWriteEnable);
    return KOP_SUCCESS;
}

uint32_t _KopSornFlashWriteDisable(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kSornSpiLog, "Entering %s\n", "_KopSornFlashWriteDisable");
    _KopSornSpiCommand(handle, kSornOpWriteDisable);
    return KOP_SUCCESS;
}

// A poll the engine cannot run ends the wait as busy: the chip's state is then unknown.
bool _KopSornIsFlashBusy(KOP_ADAPTER_HANDLE handle) {
    const bool data_flash = SornSpiMaker(handle) == KOP_SORN_DATAFLASH_MAKER;
    // The two kinds of chip report in opposite senses. On a DataFlash part bit 7 set means ready,
    // so 0x80 is idle; on the others bit 0 set means a write is in progress, so 0x01 is busy.
    const auto busy_in = [data_flash](uint32_t status) {
        return data_flash ? (status & 0x80) == 0 : (status & 0x01) != 0;
    };
    // The header is loaded once. The later polls in the loop write a control word and read the
    // receive register again without sending the opcode anew.
    KopWriteMacRegister32(handle, KOP_SORN_SPI_HEADER,
                          uint32_t{data_flash ? kSornOpDataFlashStatus : kSornOpStatus} << 24);
    uint32_t status = 0;
    bool busy = true;
    uint32_t waits = 0;
    if (_KopSornSpiControl(handle, kSornKeepWithEnable, kSornWordPollFirst) == KOP_SUCCESS &&
        KopReadMacRegister32(handle, KOP_SORN_SPI_RECEIVE, &status) == KOP_SUCCESS) {
        busy = busy_in(status);
        // The first answer is judged before any sleep, so an idle chip costs a single poll.
        while (busy && waits < kSornBusyWaits) {
            KopDelayMilliseconds(kSornBusyWaitMs);
            ++waits;
            if (_KopSornSpiControl(handle, kSornKeepWithEnable, kSornWordPollNext) != KOP_SUCCESS ||
                KopReadMacRegister32(handle, KOP_SORN_SPI_RECEIVE, &status) != KOP_SUCCESS) {
                // `busy` is still true from the previous answer here, which gives the caller the
                // busy result.
                break;
            }
            busy = busy_in(status);
        }
    }
    // Runs after failed polls too, so the frame is not left open for the next command.
    _KopSornSpiEndFrame(handle);
    if (busy) {
        KopDebugPrint(kSornSpiLog, "%s: Flash 0x%04x is still busy! (StatusReg=0x%02x, Timeout=%d)\n",
                      "_KopSornIsFlashBusy", handle->FlashInformation.FlashId, status & 0xFF, static_cast<int>(waits));
    }
    return busy;
}

// ---- identification ----

namespace {

// The size the JEDEC answer gives, or 0 when it names no flash the engine's window can hold.
uint32_t SornSizeFromJedec(uint32_t jedec) {
    // 64 bits wide, because a large density code shifts the size past 32 bits before the window
    // check can reject it.
    uint64_t size = 0;
    if ((jedec >> 24) == KOP_SORN_DATAFLASH_MAKER) {
        const uint32_t density = (jedec >> 16) & 0x1F;
        // Code 2 is the smallest accepted, 128 KB; a lower one would make the shift count below
        // wrap. A second byte of 0x26 has code 6, giving 0x20000 << 4, which is 2 MB.
        if (density < 2) return 0;
        size = uint64_t{0x20000} << (density - 2);
    } else {
        // For other makers the third byte is the size as a power of two: 0x18 is 24, so 16 MB. The
        // mask keeps the shift below 32.
        size = uint64_t{1} << ((jedec >> 8) & 0x1F);
    }
    return size > KOP_SORN_FLASH_WINDOW ? 0 : static_cast<uint32_t>(size);
}

// Steps 4 to 8 of the identification, with ownership taken and the engine enabled.
uint32_t SornIdentify(KOP_ADAPTER_HANDLE handle, KopSornFamilyState* state) {
    static constexpr const char* kName = "_KopSornGetFlashInformation";
    KOP_FLASH_INFORMATION& info = handle->FlashInformation;
    KopWriteMacRegister32(handle, KOP_SORN_SPI_HEADER, uint32_t{kSornOpJedec} << 24);
    // Unlike the other commands, this one drops control bits 0-9 and keeps the enable bit alone.
    uint32_t status = _KopSornSpiControl(handle, kSornKeepEnable, kSornWordJedec);
    if (status != KOP_SUCCESS) return status;
    uint32_t jedec = 0;
    status = KopReadMacRegister32(handle, KOP_SORN_SPI_RECEIVE, &jedec);
    if (status != KOP_SUCCESS) return status;
    KopDebugPrint(kSornSpiLog, "Detected Jedec ID is 0x%08x\n", jedec);
    const uint32_t size = SornSizeFromJedec(jedec);
    if (jedec == 0 || jedec == 0xFFFFFFFF || size == 0) {
        KopDebugPrint(kSornSpiLog, "%s: FAILED to read Flash Jedec ID.\n", kName);
        // An unreadable chip is not an error. FlashId stays as it was, so a later call tries the
        // read again; callers must look at FlashId to learn whether a chip was found.
        return KOP_SUCCESS;
    }
    // The upper half holds the maker and the first device byte: 0xEF401800 gives 0xEF40. It is set
    // before the table lookup, so a chip the table lacks still has its id and size recorded.
    info.FlashId = static_cast<uint16_t>(jedec >> 16);
    info.FlashSize = size;
    info.SerialFlashSize = size;
    state->GenericFlashSize = KOP_SORN_GENERIC_FLASH_SIZE;
    uint16_t id = info.FlashId;
    const KOP_FLASH_CHIP* row = nullptr;
    if (!_KopFindFlashChip(&id, &row)) {
        KopDebugPrint(kSornSpiLog, "%s: FAILED to get flash chip information.\n", kName);
        return KOP_SUCCESS;
    }
    _KopApplyFlashChipInformation(handle, row, size);
    // Set again after the table's data is applied, so that the size from the JEDEC answer stands.
    info.FlashSize = size;
    // A chip the table names without a page size programs in the common 256-byte pages.
    state->FlashPageSize = 256;
    const uint8_t maker = SornSpiMaker(handle);
    if (maker == KOP_SORN_DATAFLASH_MAKER) {
        KopWriteMacRegister32(handle, KOP_SORN_SPI_HEADER, uint32_t{kSornOpDataFlashStatus} << 24);
        status = _KopSornSpiControl(handle, kSornKeepWithEnable, kSornWordDataFlashStatus);
        uint32_t flash_status = 0;
        if (status == KOP_SUCCESS) status = KopReadMacRegister32(handle, KOP_SORN_SPI_RECEIVE, &flash_status);
        if (status != KOP_SUCCESS) return status;
        KopDebugPrint(kSornSpiLog, "Flash Status Register=0x%08x\n", flash_status);
        // Bit 0 of the DataFlash status tells the page layout. With 512-byte pages addresses pass
        // through unchanged; with 528 _KopSornFlashChipAddress converts them.
        if ((flash_status & 0x1) != 0) {
            state->FlashPageSize = 512;
        } else {
            // Changing the page size is a one-time setting of the part that needs a power cycle: it
            // is not the identification's to make. Reads convert their addresses; erases and
            // programming are refused on such a part.
            state->FlashPageSize = 528;
            KopDebugPrint(kSornSpiLog, "%s: Detected unsupported page size\n", kName);
            KopDebugPrint(kSornSpiLog, "%s: Pages of 528 bytes: the flash is read-only for this program.\n", kName);
        }
        if ((flash_status & 0x2) != 0) KopDebugPrint(kSornSpiLog, "Sector protection is enabled on this FLASH!\n");
    }
    if (maker == 0xEF || maker == 0x20) {
        KopDebugPrint(kSornSpiLog, "%s: Setting SmallSectorSize to 256.\n", kName);
        state->FlashPageSize = 256;
    }
    KopDebugPrint(kSornSpiLog | KOP_DEBUG_INITIALIZATION, "Flash ID: %04X, Size: 0x%08X (%d KB), Page size: %d.\n",
                  info.FlashId, info.FlashSize, static_cast<int>(info.FlashSize / 1024),
                  static_cast<int>(state->FlashPageSize));
    return KOP_SUCCESS;
}

}  // namespace

// Identifies the chip once per handle. The work between enable and disable is in SornIdentify;
// success can also mean that no known chip answered.
uint32_t _KopSornGetFlashInformation(KOP_ADAPTER_HANDLE handle) {
    static constexpr const char* kName = "_KopSornGetFlashInformation";
    KopDebugPrint(kSornSpiLog, "Entering %s\n", kName);
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint16_t known = handle->FlashInformation.FlashId;
    // 0 and 0xFFFF both stand for a chip not identified yet; another id ends the call without
    // touching the flash.
    if (known != 0 && known != 0xFFFF) {
        KopDebugPrint(kSornSpiLog, "Flash ID 0x%04X\n", known);
        return KOP_SUCCESS;
    }
    if (state->GlobalWindowEnabled == 0) {
        KopDebugPrint(kSornSpiLog, "%s: PEP does not have access to BAR4!\n", kName);
        return KOP_RESOURCE_UNAVAILABLE;
    }
    bool taken = false;
    uint32_t status = _KopSornTakeFlash(handle, false, &taken);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSornSpiLog, "%s: Error: Failed to obtain flash ownership.\n", kName);
        return status;
    }
    status = _KopSornSpiEnable(handle);
    if (status == KOP_SUCCESS) status = SornIdentify(handle, state);
    // Disable and give-back run whether or not the steps above succeeded, and `status` keeps the
    // result of those steps.
    _KopSornSpiDisable(handle);
    _KopSornGiveFlash(handle, taken);
    return status;
}

// ---- status register ----

uint32_t _KopSornWriteStatusRegister(KOP_ADAPTER_HANDLE handle, uint8_t unprotect) {
    KopDebugPrint(kSornSpiLog | KOP_DEBUG_INITIALIZATION, "Entering %s - writing status register \n",
                  "_KopSornWriteStatusRegister");
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_SUCCESS;
    // The chip takes a status write only after an enabling opcode, and Strategy selects which one.
    // This method neither takes ownership nor enables the engine, so the caller must have done
    // both.
    uint32_t status = handle->FlashInformation.Strategy == kSornFlashKindStatusEnable
                          ? _KopSornSpiCommand(handle, kSornOpStatusEnable)
                          : _KopSornSpiCommand(handle, kSornOpWriteEnable);
    if (status == KOP_SUCCESS) {
        KopDelayMicroseconds(5);
        KopWriteMacRegister32(handle, KOP_SORN_SPI_HEADER, unprotect != 0 ? kSornStatusUnprotect : kSornStatusProtect);
        // Success means that the engine sent the word. The chip may still be storing the value,
        // and this method does not wait for it.
        status = _KopSornSpiControl(handle, kSornKeepWithEnable, kSornWordStatusWrite);
    }
    if (status != KOP_SUCCESS)
        KopDebugPrint(kSornSpiLog, "Error: Setting Flash Status Register failed! Error code: 0x%08x\n", status);
    return status;
}

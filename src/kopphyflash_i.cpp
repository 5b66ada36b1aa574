// SPI flash of an external Aquantia PHY through the PHY's NVR interface: software writes an SPI
// opcode, an address and up to four data bytes into registers of MDIO device 30 and the PHY runs
// the SPI transaction. The PHY firmware uses the same flash, so every flash operation runs under
// PHY NVM ownership.
#include <initializer_list>

#include "kopdebug.h"
#include "kopdispatch.h"
#include "kopflashdisp.h"
#include "kopphyflash.h"
#include "kopstatus.h"
#include "koptime.h"

namespace {

// The debug mask passed to KopDebugPrint for the error messages here, and for the line that
// reports a finished reset.
constexpr uint32_t kErrors = 0x180;
constexpr uint32_t kResetDevice = 1;  // PMA device: its control register shows the end of a reset

// NVR registers (device 30).
constexpr uint32_t kStandardControl = 0x0000;
constexpr uint32_t kFirmwareVersion = 0x0020;
constexpr uint32_t kNvrControl = 0x0100;
constexpr uint32_t kNvrAddressHigh = 0x0102;
constexpr uint32_t kNvrAddressLow = 0x0103;
constexpr uint32_t kNvrDataHigh = 0x0104;
constexpr uint32_t kNvrDataLow = 0x0105;
constexpr uint32_t kGlobalControl2 = 0xC001;
constexpr uint32_t kNvrGlobalReset = 0xC006;
constexpr uint32_t kNvrConfiguration = 0xC450;
constexpr uint32_t kNvrProvisioning2 = 0xC451;
constexpr uint32_t kNvrProvisioning3 = 0xC452;

// NVR control bits.
constexpr uint16_t kNvrRunning = 0x8000;
// Tested alone by _KopAquantiaWaitForNvr and _KopAquantiaIsPhyNvrBusy. Status reads, programs and
// the chip erase wait for kNvrRunning alone, while data and id reads wait until both bits are
// clear before they take the data registers.
constexpr uint16_t kNvrBusy = 0x0100;

// Command words.
constexpr uint16_t kCmdReadId = 0x809F;
// The low byte of a command word is the SPI opcode, here 05 for read status. Bit 0x4000 is set in
// the words that change the flash or its write state and clear in those that read from it, so a
// new command has to follow the same split.
constexpr uint16_t kCmdReadStatus = 0x8005;
constexpr uint16_t kCmdReadStatusDataFlash = 0x80D7;
constexpr uint16_t kCmdWriteEnable = 0xC006;
constexpr uint16_t kCmdWriteDisable = 0xC004;
constexpr uint16_t kCmdRead = 0x800B;
// A More word differs from its Last word only in bit 0x0400 (0xC402 against 0xC002). A page goes
// out as a run of More commands closed by one Last command; a single byte needs just the Last
// command. The DataFlash pair carries opcode 82 in place of 02.
constexpr uint16_t kCmdProgramMore = 0xC402;
constexpr uint16_t kCmdProgramLast = 0xC002;
constexpr uint16_t kCmdProgramMoreDataFlash = 0xC482;
constexpr uint16_t kCmdProgramLastDataFlash = 0xC082;
constexpr uint16_t kCmdChipErase = 0xC0C7;
constexpr uint16_t kCmdPageSize = 0xC03D;

// Bound of the waits for the end of a command that have no bound of their own: as the page
// program's, 3,000 reads 10 microseconds apart.
constexpr uint32_t kCommandPolls = 3000;
constexpr uint64_t kCommandPollMicroseconds = 10;

void Enter(const char* name) { KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", name); }
// The message is passed as an argument to "%s", so a percent sign in it is printed and not taken
// as a format.
void Error(const char* message) { KopDebugPrint(kErrors, "%s", message); }

// Read and Write fix the device to 30. The poll at the end of _KopAquantiaWaitForResetCompletion
// needs another device and therefore calls KopReadPhyRegister16Ex directly.
uint32_t Read(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value) {
    return KopReadPhyRegister16Ex(handle, KOP_AQUANTIA_NVR_DEVICE, reg, value);
}
uint32_t Write(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value) {
    return KopWritePhyRegister16Ex(handle, KOP_AQUANTIA_NVR_DEVICE, reg, value);
}
// A read followed by a write of the value read; the message goes with the read or the write that fails.
template <typename Change>
uint32_t Modify(KOP_ADAPTER_HANDLE handle, uint32_t reg, Change change, const char* read_message,
                const char* write_message) {
    uint16_t value = 0;
    uint32_t status = Read(handle, reg, &value);
    // A failed read ends here, so a value built from the initial 0 is not written over the bits
    // that `change` is meant to keep.
    if (status != KOP_SUCCESS) {
        Error(read_message);
        return status;
    }
    status = Write(handle, reg, change(value));
    if (status != KOP_SUCCESS) Error(write_message);
    return status;
}

// The answer depends on the kind stored by _KopAquantiaDetectPhyFlash. Until a detection has
// stored it, the commands and status bits chosen are those for the kind the adapter structure
// happens to hold.
bool IsDataFlash(KOP_ADAPTER_HANDLE handle) {
    return handle->ExternalPhyNvm.PhyFlashKind == KOP_AQUANTIA_DATAFLASH_KIND;
}

// Reads the NVR control register until the bits of `mask` are clear: success, the failed read's
// status or a timeout.
uint32_t WaitForCommand(KOP_ADAPTER_HANDLE handle, uint16_t mask, uint32_t polls, uint64_t microseconds) {
    // The register is read before the first delay, so a command that has already ended costs no
    // wait. With 3,000 polls of 10 microseconds the delays add up to 30 ms, plus the time of the
    // register reads. Unlike _KopAquantiaWaitForNvr, a failed read is not retried.
    for (uint32_t i = 0; i < polls; ++i) {
        uint16_t control = 0;
        const uint32_t status = Read(handle, kNvrControl, &control);
        if (status != KOP_SUCCESS) return status;
        if ((control & mask) == 0) return KOP_SUCCESS;
        KopDelayMicroseconds(microseconds);
    }
    return KOP_TIMEOUT_ERROR;
}

// PhyFlashOwnership for a single operation: taken unless the caller holds it, given back by whoever took it.
struct PhyFlashOwnership {
    KOP_ADAPTER_HANDLE Handle;
    // Records that this object made the acquisition. There is no destructor, so each path that
    // leaves after a successful Take has to call GiveBack itself.
    bool Taken = false;
    uint32_t Take() {
        // Lets operations nest: when an outer caller already holds the flash, Take succeeds
        // without acquiring, Taken stays false, and GiveBack leaves the release to that caller.
        // This spares the long delays of the acquire and release sequences for each inner access.
        if (Handle->ExternalPhyNvm.PhyNvmOwned == 1) return KOP_SUCCESS;
        const uint32_t status = KopAcquirePhyFlashOwnership(Handle);
        Taken = status == KOP_SUCCESS;
        return status;
    }
    void GiveBack() {
        if (Taken) KopReleasePhyFlashOwnership(Handle);
        // Makes a second GiveBack do nothing.
        Taken = false;
    }
};

// Turns the id bytes into a size in bytes; 0 means that the part is not known, and detection then
// reports no flash.
uint32_t FlashSizeFor(uint32_t manufacturer, uint8_t type, uint8_t capacity) {
    if (manufacturer == 0x1F) {
        // For this manufacturer the size is in the low five bits of the type byte, and the
        // capacity byte is ignored. Type 0x24 gives code 4, so 0x40000 << 1 = 0x80000, or 512 KiB.
        // Codes outside 3 to 6 give 0.
        const uint8_t code = type & 0x1F;
        return code >= 3 && code <= 6 ? 0x40000u << (code - 3) : 0;
    }
    const bool winbond_like = manufacturer == 0x20 || manufacturer == 0xEF;
    const bool macronix_like = manufacturer == 0xC2;
    if (!winbond_like && !macronix_like) return 0;
    if (capacity == 0xFF) return 0x200000;
    // Each step of the capacity code doubles the size: 0x13 is 512 KiB, 0x18 is 0x80000 << 5 = 16
    // MiB, and 0x19 is 32 MiB. The codes above that depend on the manufacturer, which is why the
    // next ranges are separate.
    if (capacity >= 0x13 && capacity <= 0x19) return 0x80000u << (capacity - 0x13);
    if (winbond_like && capacity >= 0x20 && capacity <= 0x22) return 0x4000000u << (capacity - 0x20);
    // The same three sizes as in the line above, 64, 128 and 256 MiB, under the codes that
    // directly follow 0x19. The range 0x39 to 0x3B below starts lower, at 32 MiB. The largest
    // result, 0x10000000, still fits in 32 bits.
    if (macronix_like && capacity >= 0x1A && capacity <= 0x1C) return 0x4000000u << (capacity - 0x1A);
    if (macronix_like && capacity >= 0x39 && capacity <= 0x3B) return 0x2000000u << (capacity - 0x39);
    return 0;
}

}  // namespace

// ---- the NVR interface ----

uint32_t _KopAquantiaChangePhyNvrConfig(KOP_ADAPTER_HANDLE handle, uint8_t data_bytes, uint8_t dummy_bytes,
                                        uint8_t address_bytes) {
    Enter(__func__);
    // Bit 0x0100 of this register is set before the field widths are written.
    // _KopAquantiaAcquirePhyFlash also sets it, with 0x01FF, but this function does not rely on
    // that.
    uint32_t status = Modify(
        handle, kNvrProvisioning2, [](uint16_t v) { return static_cast<uint16_t>(v | 0x0100); },
        "Can't read PHY NVR configuration register 1.\n", "Can't write PHY NVR configuration register 1.\n");
    if (status != KOP_SUCCESS) return status;
    // Sets the shape of the next SPI transactions: data bytes in bits 8 to 10, dummy bytes in bits
    // 4 to 6, address bytes in bits 0 and 1. Four data bytes, one dummy and three address bytes
    // give 0x0400 | 0x0010 | 0x0003 = 0x0413. Larger arguments are cut to their field without an
    // error.
    const uint16_t fields =
        static_cast<uint16_t>((data_bytes & 7) << 8 | ((dummy_bytes << 4) & 0x70) | (address_bytes & 3));
    // The mask 0xF88C clears just the three fields, so the other bits of the register keep their
    // values. The setting stays in force until the next call, so helpers that call this function
    // change it for their callers too.
    return Modify(
        handle, kNvrConfiguration, [fields](uint16_t v) { return static_cast<uint16_t>((v & 0xF88C) | fields); },
        "Can't read PHY NVR configuration register 1.\n", "Can't write PHY NVR configuration register 1.\n");
}

uint32_t _KopAquantiaWaitForNvr(KOP_ADAPTER_HANDLE handle) {
    Enter(__func__);
    for (int i = 0; i < 300; ++i) {
        uint16_t control = 0;
        // A failed read counts as busy and is tried again, so a passing MDIO error does not end
        // the wait. If the reads keep failing, the caller gets the timeout and not the status of
        // the read.
        if (Read(handle, kNvrControl, &control) != KOP_SUCCESS) {
            Error("Can't read PHY global control 2 register.\n");
        } else if ((control & kNvrBusy) == 0) {
            return KOP_SUCCESS;
        }
        // There is no delay after the last try, so the wait is bounded by 299 delays of 10 ms,
        // about 3 seconds, plus the reads.
        if (i < 299) KopDelayMilliseconds(10);
    }
    Error("Timeout, PHY NVR is busy.\n");
    return KOP_TIMEOUT_ERROR;
}

bool _KopAquantiaIsPhyNvrBusy(KOP_ADAPTER_HANDLE handle) {
    Enter(__func__);
    uint16_t control = 0;
    if (Read(handle, kNvrControl, &control) != KOP_SUCCESS) {
        Error("Can't read PHY global control 2 register.\n");
        // An unknown state is reported as busy, so a caller does not start a command on the
        // strength of a failed read.
        return true;
    }
    return (control & kNvrBusy) != 0;
}

// Reads the status register of the flash chip itself, not that of the NVR interface. It leaves the
// interface set to one data byte and no address, so a caller that goes on to read, program or
// erase has to call _KopAquantiaChangePhyNvrConfig again.
uint32_t _KopAquantiaGetPhyFlashControl(KOP_ADAPTER_HANDLE handle, uint16_t* flash_status) {
    Enter(__func__);
    if (flash_status == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = _KopAquantiaChangePhyNvrConfig(handle, 1, 0, 0);
    if (status != KOP_SUCCESS) {
        Error("Can't change NVR configuration.\n");
        return status;
    }
    // DataFlash parts use another opcode for their status, and its bits have other meanings too.
    // Callers must check the kind before they interpret the result, as _KopAquantiaIsPhyFlashBusy
    // does.
    status = Write(handle, kNvrControl, IsDataFlash(handle) ? kCmdReadStatusDataFlash : kCmdReadStatus);
    if (status != KOP_SUCCESS) {
        Error("Can't write command to external PHY.\n");
        return status;
    }
    status = WaitForCommand(handle, kNvrRunning, kCommandPolls, kCommandPollMicroseconds);
    if (status != KOP_SUCCESS) {
        Error("Can't read data from PHY.\n");
        return status;
    }
    // The whole 16-bit data register is stored although one byte was requested; the callers here
    // test bits of the low byte only.
    status = Read(handle, kNvrDataLow, flash_status);
    if (status != KOP_SUCCESS) Error("Can't read flash status register from external PHY.\n");
    return status;
}

bool _KopAquantiaIsPhyFlashBusy(KOP_ADAPTER_HANDLE handle) {
    Enter(__func__);
    uint16_t flash_status = 0;
    if (_KopAquantiaGetPhyFlashControl(handle, &flash_status) != KOP_SUCCESS) {
        Error("Can't read PHY flash control register.\n");
        // A failed status read also means busy, so the polling loops of the page program and the
        // chip erase try again until their own bound is reached.
        return true;
    }
    // The two kinds have opposite senses: bit 0x80 set means ready on a DataFlash, while bit 0x01
    // set means busy on the others. A status of 0x00 is therefore busy for the first and idle for
    // the second.
    if (IsDataFlash(handle)) return (flash_status & 0x80) == 0;
    return (flash_status & 0x01) != 0;
}

// ---- ownership sequences ----

uint32_t _KopAquantiaAcquirePhyFlash(KOP_ADAPTER_HANDLE handle) {
    Enter(__func__);
    uint32_t status = Write(handle, kNvrProvisioning3, 3);
    if (status != KOP_SUCCESS) {
        Error("Can't write PHY provisioning 3 register.\n");
        return status;
    }
    status = Modify(
        handle, kNvrControl, [](uint16_t v) { return static_cast<uint16_t>(v | 0x2000); },
        "Can't read PHY NVR control register.\n", "Can't write PHY NVR control register.\n");
    if (status != KOP_SUCCESS) return status;
    status = Modify(
        handle, kGlobalControl2, [](uint16_t v) { return static_cast<uint16_t>(v | 0x41); },
        "Can't write PHY global control 2 register.\n", "Can't write PHY global control 2 register.\n");
    if (status != KOP_SUCCESS) return status;

    uint16_t reset_control = 0;
    status = Read(handle, kNvrGlobalReset, &reset_control);
    if (status != KOP_SUCCESS) {
        Error("Can't read PHY NVR global reset control register.\n");
        return status;
    }
    // Bit 0x4000 is set only if the whole register reads 0; any other content is left alone. The
    // bit must be in place before bit 15 of the standard control register is set, and it is
    // cleared again after the 100 ms delay.
    if (reset_control == 0) {
        status = Write(handle, kNvrGlobalReset, 0x4000);
        if (status != KOP_SUCCESS) {
            Error("Can't write PHY NVR global reset control register.\n");
            return status;
        }
    }

    status = Modify(
        handle, kStandardControl, [](uint16_t v) { return static_cast<uint16_t>(v | 0x8000); },
        "Can't read PHY standard control register.\n", "Can't write PHY NVR standard control register.\n");
    if (status != KOP_SUCCESS) return status;
    // Bit 15 may already have cleared itself by the time of this read. It is written back as 0
    // only if it still reads as 1.
    uint16_t control = 0;
    status = Read(handle, kStandardControl, &control);
    if (status != KOP_SUCCESS) {
        Error("Can't read PHY NVR standard control register.\n");
        return status;
    }
    if ((control & 0x8000) != 0) {
        status = Write(handle, kStandardControl, static_cast<uint16_t>(control & 0x7FFF));
        if (status != KOP_SUCCESS) {
            Error("Can't write PHY NVR standard control register.\n");
            return status;
        }
    }

    KopDelayMilliseconds(100);
    // The register is read again after the delay, since its content may differ from the value seen
    // before, and only bit 0x4000 is removed from it.
    status = Read(handle, kNvrGlobalReset, &reset_control);
    if (status != KOP_SUCCESS) {
        Error("Can't read PHY NVR global reset control register.\n");
        return status;
    }
    if ((reset_control & 0x4000) != 0) {
        status = Write(handle, kNvrGlobalReset, static_cast<uint16_t>(reset_control & ~0x4000));
        if (status != KOP_SUCCESS) {
            Error("Can't write PHY NVR global reset control register.\n");
            return status;
        }
    }
    // Written last and as a whole value, so earlier content of this register is lost. It includes
    // the 0x0100 bit that _KopAquantiaChangePhyNvrConfig sets.
    status = Write(handle, kNvrProvisioning2, 0x01FF);
    if (status != KOP_SUCCESS) {
        Error("Can't write PHY NVR provisioning 2 register.\n");
        return status;
    }
    return KOP_SUCCESS;
}

// Hands the flash back by stepping global control 2 through several values built from a single
// read. An early return leaves the sequence half done, so the status matters to the caller.
uint32_t _KopAquantiaReleasePhyFlash(KOP_ADAPTER_HANDLE handle) {
    Enter(__func__);
    uint16_t value = 0;
    uint32_t status = Read(handle, kGlobalControl2, &value);
    if (status != KOP_SUCCESS) {
        Error("Can't write PHY global control 2 register.\n");
        return status;
    }
    // The base value is the register with bit 15 clear and bits 0x40 and 0x01 set. If the register
    // reads 0x0000, the writes are 0x0041, 0x8041, then 0x0040 after 250 ms, and 0x0000 at the
    // end. The other bits keep the values read at the start.
    const uint16_t base = static_cast<uint16_t>((value & 0x7FBE) | 0x41);
    // Bit 15 is first written as 0 and then as 1, so it makes a rising edge even if it was already
    // set on entry.
    for (const uint16_t step : {base, static_cast<uint16_t>(base | 0x8000)}) {
        status = Write(handle, kGlobalControl2, step);
        if (status != KOP_SUCCESS) {
            Error("Can't write PHY global control 2 register.\n");
            return status;
        }
    }
    KopDelayMilliseconds(250);
    status = Write(handle, kGlobalControl2, static_cast<uint16_t>(base & 0x7FFE));
    if (status != KOP_SUCCESS) {
        Error("Can't write PHY global control 2 register.\n");
        return status;
    }
    status = Modify(
        handle, kNvrControl, [](uint16_t v) { return v; }, "Can't read PHY NVR control register.\n",
        "Can't write PHY NVR control register.\n");
    if (status != KOP_SUCCESS) return status;
    // Takes back the 3 that _KopAquantiaAcquirePhyFlash wrote. Bit 0x40 of global control 2 stays
    // set through this write and the 200 ms after it, and is cleared last.
    status = Write(handle, kNvrProvisioning3, 0);
    if (status != KOP_SUCCESS) {
        Error("Can't write PHY NVR provisioning 3 register.\n");
        return status;
    }
    KopDelayMilliseconds(200);
    status = Write(handle, kGlobalControl2, static_cast<uint16_t>(base & 0x7FFE & 0xFFBF));
    if (status != KOP_SUCCESS) {
        Error("Can't write PHY global control 2 register.\n");
        return status;
    }
    return KOP_SUCCESS;
}

// Sends a DataFlash part the command that selects 256-byte pages. _KopAquantiaPreparePhyFlash
// calls it when the status shows another page size.
uint32_t _KopAquantiaSetPhyFlashPageSize(KOP_ADAPTER_HANDLE handle) {
    Enter(__func__);
    uint32_t status = _KopAquantiaChangePhyNvrConfig(handle, 3, 0, 0);
    if (status != KOP_SUCCESS) {
        Error("Can't change NVR configuration.\n");
        return status;
    }
    // The low byte of the low word is the first data byte, so the flash receives 3D 2A 80 A6. The
    // command takes no address, hence the three data bytes and zero address bytes in the
    // configuration.
    status = Write(handle, kNvrDataLow, 0x802A);
    if (status == KOP_SUCCESS) status = Write(handle, kNvrDataHigh, 0x00A6);
    if (status != KOP_SUCCESS) {
        Error("Can't write data low word.\n");
        return status;
    }
    status = Write(handle, kNvrControl, kCmdPageSize);
    if (status != KOP_SUCCESS) Error("Can't write command.\n");
    return status;
}

// The order matters: the interface has to be idle before it is taken over, and the flash status
// can be read only after that.
uint32_t _KopAquantiaPreparePhyFlash(KOP_ADAPTER_HANDLE handle) {
    Enter(__func__);
    uint32_t status = _KopAquantiaWaitForNvr(handle);
    if (status != KOP_SUCCESS) {
        Error("Waiting for NVR interface timeout.\n");
        return status;
    }
    status = _KopAquantiaAcquirePhyFlash(handle);
    if (status != KOP_SUCCESS) {
        Error("Can't acquire PHY flash.\n");
        return status;
    }
    if (!IsDataFlash(handle)) return KOP_SUCCESS;
    uint16_t flash_status = 0;
    status = _KopAquantiaGetPhyFlashControl(handle, &flash_status);
    if (status != KOP_SUCCESS) return status;
    // Bit 0x01 of the DataFlash status tells that the pages are 256 bytes, the size that the page
    // program and the offsets of the image writer assume.
    if ((flash_status & 0x01) != 0) return KOP_SUCCESS;
    Error("PHY flash page size is not supported.\n");
    status = _KopAquantiaSetPhyFlashPageSize(handle);
    if (status != KOP_SUCCESS) return status;
    Error("PHY flash page size is changed.\n");
    Error("PowerOn reset is required.\n");
    // An error even though the page size command was accepted: the new size takes effect only
    // after a power cycle, and until then pages written in steps of 256 bytes would land in the
    // wrong places.
    return KOP_FLASH_WRITE_FAILED;
}

// ---- addressing and write enable ----

uint32_t _KopAquantiaSetPhyFlashOffset(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    Enter(__func__);
    // The address is split over two registers, so offset 0x012345 is written as 0x0001 and 0x2345.
    // No range check is made here; _KopAquantiaWritePhyFlash8 checks its offset beforehand.
    uint32_t status = Write(handle, kNvrAddressHigh, static_cast<uint16_t>(offset >> 16));
    if (status != KOP_SUCCESS) {
        Error("Can't set required offset - high word.\n");
        return status;
    }
    status = Write(handle, kNvrAddressLow, static_cast<uint16_t>(offset & 0xFFFF));
    if (status != KOP_SUCCESS) Error("Can't set required offset - low word.\n");
    return status;
}

// Sets or clears the write-enable latch of the flash and reads the status back to confirm it. The
// status read leaves the interface set to one data byte and no address, so the callers configure
// it again before they program or erase.
uint32_t _KopAquantiaEnablePhyFlashWrite(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    Enter(__func__);
    uint32_t status = _KopAquantiaChangePhyNvrConfig(handle, 0, 0, 0);
    if (status != KOP_SUCCESS) return status;
    status = Write(handle, kNvrControl, enable != 0 ? kCmdWriteEnable : kCmdWriteDisable);
    if (status != KOP_SUCCESS) {
        Error("Can't write command.\n");
        return status;
    }
    uint16_t flash_status = 0;
    status = _KopAquantiaGetPhyFlashControl(handle, &flash_status);
    if (status != KOP_SUCCESS) {
        Error("Can't read PHY flash control word.\n");
        return status;
    }
    // Bit 0x02 of the status is the latch. Both sides are reduced to bool, so any nonzero `enable`
    // compares correctly. A flash that ignored the command is found here and not later through
    // missing data.
    if (((flash_status & 0x02) != 0) != (enable != 0)) {
        Error("Can't change flash write state.\n");
        return KOP_CONFIGURATION_FAILED;
    }
    return KOP_SUCCESS;
}

// ---- detection ----

uint32_t _KopAquantiaDetectPhyFlash(KOP_ADAPTER_HANDLE handle) {
    Enter(__func__);
    uint32_t phy_id = 0;
    KopGetPhyId(handle, &phy_id);
    PhyFlashOwnership ownership{handle};
    uint32_t status = ownership.Take();
    if (status != KOP_SUCCESS) {
        Error("Waiting for NVR interface timeout.");
        return status;
    }
    // The read-id command has no address phase. Four data bytes are requested, and the first three
    // of them are used.
    status = _KopAquantiaChangePhyNvrConfig(handle, 4, 0, 0);
    if (status == KOP_SUCCESS) {
        status = Write(handle, kNvrControl, kCmdReadId);
        if (status != KOP_SUCCESS) Error("Can't write PHY NVR control register.\n");
    }
    if (status == KOP_SUCCESS) {
        // Waits up to 500 polls of 1 ms, longer than for other commands. Running out of time is
        // taken as no flash answering, so the timeout becomes KOP_FLASH_DOES_NOT_EXIST; other
        // failures keep their status.
        status = WaitForCommand(handle, kNvrRunning | kNvrBusy, 500, 1000);
        if (status == KOP_TIMEOUT_ERROR) {
            Error("NVR command timed out.\n");
            status = KOP_FLASH_DOES_NOT_EXIST;
        }
        if (status != KOP_SUCCESS) Error("Can't execute NVR command.\n");
    }
    uint16_t low = 0;
    uint16_t high = 0;
    if (status == KOP_SUCCESS) {
        status = Read(handle, kNvrDataLow, &low);
        if (status == KOP_SUCCESS) status = Read(handle, kNvrDataHigh, &high);
        if (status != KOP_SUCCESS) Error("Can't read PHY NVR data low register.\n");
    }
    if (status != KOP_SUCCESS) {
        ownership.GiveBack();
        return status;
    }

    KOP_EXTERNAL_PHY_NVM& nvm = handle->ExternalPhyNvm;
    // The first id byte is in the low half of the low word. For the id bytes EF 40 18 the
    // registers hold 0x40EF and, in the low byte, 0x18: manufacturer 0xEF, kind 0x4018, capacity
    // 0x18, which FlashSizeFor turns into 16 MiB.
    nvm.PhyFlashManufacturer = low & 0xFF;
    nvm.PhyFlashKind = (low & 0xFF00u) | (high & 0xFFu);
    // Cleared first, so an unknown part does not keep the size of an earlier detection. The
    // manufacturer and the kind are stored even if the size cannot be found.
    nvm.PhyFlashSize = 0;
    const uint32_t size =
        FlashSizeFor(nvm.PhyFlashManufacturer, static_cast<uint8_t>(low >> 8), static_cast<uint8_t>(high & 0xFF));
    ownership.GiveBack();
    if (size == 0) {
        Error("PHY flash is not available.\n");
        return KOP_FLASH_DOES_NOT_EXIST;
    }
    // Size and detected flag are set together, after the id has been recognized, so the flag is
    // not raised here for a part without a size.
    nvm.PhyFlashSize = size;
    nvm.PhyFlashDetected = 1;
    return KOP_SUCCESS;
}

// ---- single bytes ----

uint32_t _KopAquantiaReadPhyFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    Enter(__func__);
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    PhyFlashOwnership ownership{handle};
    uint32_t status = ownership.Take();
    if (status != KOP_SUCCESS) {
        Error("Waiting for NVR interface timeout.\n");
        return status;
    }
    // The read opcode 0B needs one dummy byte between the three address bytes and the data.
    // Without it the byte returned would be shifted from the one wanted.
    status = _KopAquantiaChangePhyNvrConfig(handle, 1, 1, 3);
    if (status == KOP_SUCCESS) {
        status = _KopAquantiaSetPhyFlashOffset(handle, offset);
        if (status != KOP_SUCCESS) Error("Can't set required offset for read.\n");
    }
    if (status == KOP_SUCCESS) {
        status = Write(handle, kNvrControl, kCmdRead);
        if (status != KOP_SUCCESS) Error("Command write to NVR failed.\n");
    }
    if (status == KOP_SUCCESS)
        status = WaitForCommand(handle, kNvrRunning | kNvrBusy, kCommandPolls, kCommandPollMicroseconds);
    uint16_t data = 0;
    if (status == KOP_SUCCESS) {
        status = Read(handle, kNvrDataLow, &data);
        if (status != KOP_SUCCESS) Error("Can't read data from NVR interface.\n");
    }
    // The caller's value is written only on success and is otherwise left as it was.
    if (status == KOP_SUCCESS) *value = static_cast<uint8_t>(data & 0xFF);
    ownership.GiveBack();
    return status;
}

static uint32_t ProgramByte(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value);

// Everything after taking ownership; the caller disables writes and gives ownership back.
static uint32_t WriteByteOwned(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value) {
    // A DataFlash part is programmed with this configuration directly; for the others it is set
    // once more after the write enable.
    uint32_t status = _KopAquantiaChangePhyNvrConfig(handle, 1, 0, 3);
    if (status != KOP_SUCCESS) {
        Error("Can't change NVR configuration.\n");
        return status;
    }
    uint32_t size = 0;
    status = KopGetPhyFlashSize(handle, &size);
    if (status != KOP_SUCCESS) {
        Error("Can't get flash size.\n");
        return status;
    }
    // Offsets start at 0, so for a flash of 0x80000 bytes 0x7FFFF is the last one accepted. The
    // check comes before the write enable, so a bad offset leaves the flash untouched.
    if (offset >= size) {
        Error("Specified offset is not in range of flash.\n");
        return KOP_INVALID_PARAMETER;
    }
    // DataFlash parts have no write-enable latch (their page and erase paths skip it too).
    if (IsDataFlash(handle)) return ProgramByte(handle, offset, value);
    status = _KopAquantiaEnablePhyFlashWrite(handle, 1);
    if (status != KOP_SUCCESS) {
        Error("Can't enable write in PHY flash.\n");
        return status;
    }
    // The write enable left the interface configured for its own transactions: the program needs
    // one data byte and three address bytes again.
    status = _KopAquantiaChangePhyNvrConfig(handle, 1, 0, 3);
    if (status != KOP_SUCCESS) {
        Error("Can't change NVR configuration.\n");
        return status;
    }
    return ProgramByte(handle, offset, value);
}

// Programs one byte at the offset with the interface configured for one data byte, three address bytes.
static uint32_t ProgramByte(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value) {
    uint32_t status = _KopAquantiaSetPhyFlashOffset(handle, offset);
    if (status != KOP_SUCCESS) {
        Error("Can't set required offset for write.\n");
        return status;
    }
    // One data byte is configured, so it goes into the low half of the low data register and the
    // high register is not needed.
    status = Write(handle, kNvrDataLow, value);
    if (status != KOP_SUCCESS) {
        Error("Can't set data to write - low word.\n");
        return status;
    }
    // The Last command is enough because the transaction has a single data group.
    status = Write(handle, kNvrControl, IsDataFlash(handle) ? kCmdProgramLastDataFlash : kCmdProgramLast);
    if (status != KOP_SUCCESS) {
        Error("Command write to NVR failed.\n");
        return status;
    }
    status = WaitForCommand(handle, kNvrRunning, kCommandPolls, kCommandPollMicroseconds);
    if (status != KOP_SUCCESS) Error("Can't read PHY NVR control register.\n");
    return status;
}

uint32_t _KopAquantiaWritePhyFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value) {
    Enter(__func__);
    PhyFlashOwnership ownership{handle};
    uint32_t status = ownership.Take();
    if (status != KOP_SUCCESS) {
        Error("ERROR: Failed to acquire PHY NVM ownership\n");
        if (!IsDataFlash(handle)) _KopAquantiaEnablePhyFlashWrite(handle, 0);
        return status;
    }
    status = WriteByteOwned(handle, offset, value);
    if (!IsDataFlash(handle)) _KopAquantiaEnablePhyFlashWrite(handle, 0);
    ownership.GiveBack();
    return status;
}

// ---- wider accesses: the high part at the lower offset ----

uint32_t _KopReadPhyFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value) {
    Enter(__func__);
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t high = 0;
    uint8_t low = 0;
    uint32_t status = KopReadPhyFlash8(handle, offset, &high);
    if (status != KOP_SUCCESS) {
        Error("Can't read data from PHY flash - high byte.\n");
        return status;
    }
    status = KopReadPhyFlash8(handle, offset + 1, &low);
    if (status != KOP_SUCCESS) {
        Error("Can't read data from PHY flash - low byte.\n");
        return status;
    }
    *value = static_cast<uint16_t>(high << 8 | low);
    return KOP_SUCCESS;
}

uint32_t _KopReadPhyFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    Enter(__func__);
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t high = 0;
    uint16_t low = 0;
    // The word at the lower offset is the high one, and each word has its high byte first, so
    // bytes 12 34 56 78 give 0x12345678.
    uint32_t status = KopReadPhyFlash16(handle, offset, &high);
    if (status != KOP_SUCCESS) {
        Error("Can't read data from PHY flash - high word.\n");
        return status;
    }
    status = KopReadPhyFlash16(handle, offset + 2, &low);
    if (status != KOP_SUCCESS) {
        Error("Can't read data from PHY flash - low word.\n");
        return status;
    }
    *value = static_cast<uint32_t>(high) << 16 | low;
    return KOP_SUCCESS;
}

// The two bytes are written separately. If the second write fails, the first byte is already in
// the flash and is not restored.
uint32_t _KopWritePhyFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value) {
    Enter(__func__);
    uint32_t status = KopWritePhyFlash8(handle, offset, static_cast<uint8_t>(value >> 8));
    if (status != KOP_SUCCESS) {
        Error("Can't write data to PHY flash - high byte.\n");
        return status;
    }
    status = KopWritePhyFlash8(handle, offset + 1, static_cast<uint8_t>(value & 0xFF));
    if (status != KOP_SUCCESS) Error("Can't write data to PHY flash - low byte.\n");
    return status;
}

// Built on the 16-bit write, so a failure can leave the first one to three bytes written. The
// order matches _KopReadPhyFlash32, which reads the same value back.
uint32_t _KopWritePhyFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    Enter(__func__);
    uint32_t status = KopWritePhyFlash16(handle, offset, static_cast<uint16_t>(value >> 16));
    if (status != KOP_SUCCESS) {
        Error("Can't write data to PHY flash - high word.\n");
        return status;
    }
    status = KopWritePhyFlash16(handle, offset + 2, static_cast<uint16_t>(value & 0xFFFF));
    if (status != KOP_SUCCESS) Error("Can't write data to PHY flash - low word.\n");
    return status;
}

// ---- pages and images ----

uint32_t _KopAquantiaProgramPhyFlashBlock(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                          uint32_t page_offset) {
    Enter(__func__);
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    const bool data_flash = IsDataFlash(handle);
    uint32_t status = KOP_SUCCESS;
    for (uint32_t e = 0; e < KOP_AQUANTIA_PHY_FLASH_PAGE_SIZE && status == KOP_SUCCESS; e += 4) {
        uint8_t bytes[4];
        for (uint32_t b = 0; b < 4; ++b) {
            // The sum is made in 64 bits, so it cannot wrap back to the start of the image.
            // Positions at or beyond the length are filled with 0xFF, the erased value: for a
            // length of 258 and page offset 256, two bytes come from the image and 254 are
            // padding.
            const uint64_t at = static_cast<uint64_t>(page_offset) + e + b;
            bytes[b] = at < length ? image[at] : 0xFF;
        }
        // Only the group at e = 252 uses the Last command, which ends the page transaction. The 63
        // groups before it use More, so the transaction stays open between them.
        const bool last = e == KOP_AQUANTIA_PHY_FLASH_PAGE_SIZE - 4;
        const uint16_t command = data_flash ? (last ? kCmdProgramLastDataFlash : kCmdProgramMoreDataFlash)
                                            : (last ? kCmdProgramLast : kCmdProgramMore);
        // The first byte of a group goes into the low half of the low word, so bytes 11 22 33 44
        // are written as 0x2211 and 0x4433. The data registers must be filled before the command
        // starts the transfer.
        status = Write(handle, kNvrDataLow, static_cast<uint16_t>(bytes[1] << 8 | bytes[0]));
        if (status == KOP_SUCCESS)
            status = Write(handle, kNvrDataHigh, static_cast<uint16_t>(bytes[3] << 8 | bytes[2]));
        if (status == KOP_SUCCESS) status = Write(handle, kNvrControl, command);
        if (status != KOP_SUCCESS) {
            Error("Can't write command to NVR.");
            break;
        }
        status = WaitForCommand(handle, kNvrRunning, kCommandPolls, kCommandPollMicroseconds);
        if (status != KOP_SUCCESS) Error("NVR command error.");
    }
    // The flash goes on programming after the transfer has ended, so its own status is polled, at
    // most 60 times with 100 microseconds between. This also runs after a failed transfer, whose
    // status is returned once the flash is idle. The status reads change the interface
    // configuration, so the next page has to set it again.
    for (int i = 0; i < 60; ++i) {
        if (!_KopAquantiaIsPhyFlashBusy(handle)) return status;
        KopDelayMicroseconds(100);
    }
    return KOP_TIMEOUT_ERROR;
}

uint32_t _KopAquantiaWritePhyFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint8_t erase_first,
                                        KOP_PROGRESS_CALLBACK progress) {
    Enter(__func__);
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    // Ownership is held from the erase to the last page, so the PHY firmware does not get the
    // flash back in between, and the calls made inside do not acquire it again.
    PhyFlashOwnership ownership{handle};
    uint32_t status = ownership.Take();
    if (status != KOP_SUCCESS) {
        Error("Waiting for NVR interface timeout.\n");
        return status;
    }
    const bool data_flash = IsDataFlash(handle);
    if (erase_first != 0) {
        // A failed erase leaves its status in place, which keeps the page loop from starting.
        // Without `erase_first`, the pages are programmed over whatever the flash holds.
        status = _KopAquantiaErasePhyFlashWithoutPreparing(handle);
        if (status != KOP_SUCCESS) Error("Can't erase PHY flash.\n");
    }
    // Rounds up to whole pages: 257 bytes make 2 pages. The sum is made in 64 bits because a
    // length close to 4 GiB would wrap. A length of 0 gives no pages, so the division by the
    // length in the loop is not reached.
    const uint32_t pages = static_cast<uint32_t>((static_cast<uint64_t>(length) + 255) / 256);
    for (uint32_t k = 0; k < pages && status == KOP_SUCCESS; ++k) {
        if (!data_flash) {
            // Needed for each page, since the flash clears its write-enable latch when a page
            // program ends.
            status = _KopAquantiaEnablePhyFlashWrite(handle, 1);
            if (status != KOP_SUCCESS) {
                Error("Can't enable write in PHY flash.\n");
                break;
            }
        }
        const uint32_t offset = k * KOP_AQUANTIA_PHY_FLASH_PAGE_SIZE;
        // Must follow the write enable and the status polling of the previous page, as both leave
        // the interface set to one data byte without an address.
        status = _KopAquantiaChangePhyNvrConfig(handle, 4, 0, 3);
        if (status == KOP_SUCCESS) status = _KopAquantiaSetPhyFlashOffset(handle, offset);
        if (status == KOP_SUCCESS) status = KopWriteAquantiaPhyFlashPage(handle, image, length, offset);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kErrors, "Can't set write PHY flash page 0x%X.\n", k);
            break;
        }
        // Reports the start of the page just written, so the first call gives 0 and the value
        // stays below 100 in the loop. For a length of 1024, the page at 512 gives 50. The product
        // is made in 64 bits because offset * 100 would overflow 32 bits for images above about 42
        // MB.
        if (progress != nullptr) progress(static_cast<uint8_t>(static_cast<uint64_t>(offset) * 100 / length));
    }
    if (status == KOP_SUCCESS && progress != nullptr) {
        progress(100);
        progress(100);
    }
    // Done after a failure as well, so that the flash is not left writable. Its status is ignored
    // in order to return the result of the write itself.
    if (!data_flash) _KopAquantiaEnablePhyFlashWrite(handle, 0);
    ownership.GiveBack();
    return status;
}

uint32_t _KopAquantiaReadPhyFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t length,
                                       KOP_PROGRESS_CALLBACK progress) {
    Enter(__func__);
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    PhyFlashOwnership ownership{handle};
    uint32_t status = ownership.Take();
    if (status != KOP_SUCCESS) {
        Error("Waiting for NVR interface timeout.\n");
        return status;
    }
    // Four data bytes, one dummy byte and three address bytes, for the same read opcode as in
    // _KopAquantiaReadPhyFlash8. Nothing in the loop changes the configuration, so it is set just
    // once.
    status = _KopAquantiaChangePhyNvrConfig(handle, 4, 1, 3);
    if (status == KOP_SUCCESS) {
        // The offset is written only here. The loop relies on the interface moving the address on
        // by four bytes with each read command, so nothing else may set the offset while the loop
        // runs.
        status = _KopAquantiaSetPhyFlashOffset(handle, 0);
        if (status != KOP_SUCCESS) Error("Can't set required offset for write.\n");
    }
    // The counter has 64 bits: for a length close to 4 GiB, a 32-bit one would wrap from
    // 0xFFFFFFFC to 0 and the loop would not end.
    for (uint64_t i = 0; i < length && status == KOP_SUCCESS; i += 4) {
        status = Write(handle, kNvrControl, kCmdRead);
        if (status != KOP_SUCCESS) {
            Error("Can't write command to NVR.");
            break;
        }
        status = WaitForCommand(handle, kNvrRunning | kNvrBusy, kCommandPolls, kCommandPollMicroseconds);
        if (status != KOP_SUCCESS) {
            Error("PHY flash read error.");
            break;
        }
        // The byte order is that of the page program: low word first and its low byte first, so
        // registers 0x2211 and 0x4433 become 11 22 33 44 in the buffer.
        uint16_t low = 0;
        uint16_t high = 0;
        status = Read(handle, kNvrDataLow, &low);
        if (status == KOP_SUCCESS) status = Read(handle, kNvrDataHigh, &high);
        if (status != KOP_SUCCESS) {
            Error("Can't read data from PHY flash.");
            break;
        }
        // Only the bytes below the length: the buffer need not be rounded up to whole groups.
        const uint8_t group[4] = {static_cast<uint8_t>(low), static_cast<uint8_t>(low >> 8), static_cast<uint8_t>(high),
                                  static_cast<uint8_t>(high >> 8)};
        // With a length of 6, the second group still reads four bytes from the flash, but only two
        // of them are stored.
        for (uint64_t b = 0; b < 4 && i + b < length; ++b) buffer[i + b] = group[b];
        // Called once for every 64 groups, to keep the callbacks few. The length cannot be 0
        // inside the loop.
        if (progress != nullptr && i % 256 == 0) progress(static_cast<uint8_t>(i * 100 / length));
    }
    if (status == KOP_SUCCESS && progress != nullptr) progress(100);
    ownership.GiveBack();
    return status;
}

// ---- chip erase ----

uint32_t _KopAquantiaErasePhyFlashWithoutPreparing(KOP_ADAPTER_HANDLE handle) {
    Enter(__func__);
    uint32_t status = KOP_SUCCESS;
    if (IsDataFlash(handle)) {
        status = _KopAquantiaChangePhyNvrConfig(handle, 3, 0, 0);
        if (status != KOP_SUCCESS) return status;
        // A DataFlash erase consists of the opcode and three fixed bytes, sent low byte first: C7
        // 94 80 9A. They travel as data bytes, so no address is configured.
        status = Write(handle, kNvrDataLow, 0x8094);
        if (status == KOP_SUCCESS) status = Write(handle, kNvrDataHigh, 0x009A);
        if (status != KOP_SUCCESS) {
            Error("Can't write data low word.\n");
            return status;
        }
    } else {
        status = _KopAquantiaEnablePhyFlashWrite(handle, 1);
        // The configuration has to come after the write enable, whose status read leaves one data
        // byte set. The erase opcode is sent alone, with neither address nor data.
        if (status == KOP_SUCCESS) status = _KopAquantiaChangePhyNvrConfig(handle, 0, 0, 0);
        if (status != KOP_SUCCESS) return status;
    }
    status = Write(handle, kNvrControl, kCmdChipErase);
    if (status != KOP_SUCCESS) {
        Error("Can't write command.\n");
        return status;
    }
    // This covers only the sending of the command. The erase itself runs on inside the flash and
    // is waited for in the loop below.
    status = WaitForCommand(handle, kNvrRunning, kCommandPolls, kCommandPollMicroseconds);
    if (status != KOP_SUCCESS) return status;
    bool ready = false;
    // Up to 150 tries with 100 ms between them, so about 15 seconds plus the status reads. A chip
    // that needs longer is reported as a timeout although its erase may still be running.
    for (int i = 0; i < 150 && !ready; ++i) {
        ready = !_KopAquantiaIsPhyFlashBusy(handle);
        if (!ready) KopDelayMilliseconds(100);
    }
    if (!ready) return KOP_TIMEOUT_ERROR;
    uint16_t flash_status = 0;
    status = _KopAquantiaGetPhyFlashControl(handle, &flash_status);
    if (status != KOP_SUCCESS) {
        Error("Can't read PHY flash control register.\n");
        return status;
    }
    // An idle flash does not prove that the erase worked, so the status is read once more and bit
    // 0x20 is tested for an erase failure.
    if ((flash_status & 0x20) != 0) {
        Error("Erase error.\n");
        return KOP_FLASH_COULD_NOT_ERASED;
    }
    return KOP_SUCCESS;
}

uint32_t _KopAquantiaErasePhyFlash(KOP_ADAPTER_HANDLE handle) {
    Enter(__func__);
    PhyFlashOwnership ownership{handle};
    uint32_t status = ownership.Take();
    if (status != KOP_SUCCESS) {
        // Nothing is erased without ownership: the PHY firmware may be using the flash.
        Error("Waiting for NVR interface timeout.");
    } else {
        // Runs with ownership held, which the function called requires, since it does not take it
        // itself.
        status = _KopAquantiaErasePhyFlashWithoutPreparing(handle);
    }
    _KopAquantiaEnablePhyFlashWrite(handle, 0);
    ownership.GiveBack();
    return status;
}

// ---- firmware version and PHY reset ----

uint32_t _KopAquantiaGetExternalPhyFirmwareVersion(KOP_ADAPTER_HANDLE handle, uint16_t* version) {
    Enter(__func__);
    if (version == nullptr) return KOP_INVALID_PARAMETER;
    // A plain register read: it sends no SPI command and so needs no flash ownership.
    const uint32_t status = Read(handle, kFirmwareVersion, version);
    if (status != KOP_SUCCESS) Error("Can't read PHY global control 2 register.\n");
    return status;
}

// Starts a reset and then waits for its end, so calling it is not a passive check. The register
// writes go to device 30, while the end of the reset is read from device 1.
uint32_t _KopAquantiaWaitForResetCompletion(KOP_ADAPTER_HANDLE handle) {
    Enter(__func__);
    const char* read_message = "Can't read control register.\n";
    const char* write_message = "Can't write control register.\n";
    // Replaces the low two bits with 1 and keeps the others. They are set back to 0 after bit 15
    // of global control 2 has been raised and 250 ms have passed.
    uint32_t status = Modify(
        handle, kNvrProvisioning3, [](uint16_t v) { return static_cast<uint16_t>((v & ~3) | 1); }, read_message,
        write_message);
    if (status == KOP_SUCCESS) {
        status = Modify(
            handle, kGlobalControl2, [](uint16_t v) { return static_cast<uint16_t>(v | 0x8000); }, read_message,
            write_message);
    }
    if (status != KOP_SUCCESS) return status;
    KopDelayMilliseconds(250);
    status = Modify(
        handle, kNvrProvisioning3, [](uint16_t v) { return static_cast<uint16_t>(v & ~3); }, read_message,
        write_message);
    if (status == KOP_SUCCESS) {
        status = Modify(
            handle, kStandardControl, [](uint16_t v) { return static_cast<uint16_t>(v | 0x8000); }, read_message,
            write_message);
    }
    if (status != KOP_SUCCESS) return status;
    for (int i = 0; i < 15; ++i) {
        uint16_t control = 0;
        status = KopReadPhyRegister16Ex(handle, kResetDevice, kStandardControl, &control);
        if (status != KOP_SUCCESS) {
            Error(read_message);
            return status;
        }
        // Bit 15 stays set while the reset is in progress. It is checked at most 15 times with 100
        // ms between, so the wait gives up after about 1.5 seconds; a failed read ends it at once.
        if ((control & 0x8000) == 0) {
            // Gives the PHY another half second after the bit has cleared, before the caller uses
            // it again.
            KopDelayMilliseconds(500);
            // The time is counted from the first poll and includes the half second above: if the
            // bit is clear at i = 3, the message says 800 ms. The 250 ms delay before the polling
            // is not included.
            KopDebugPrint(kErrors, "GlobalControlRegister check: PHY reset is done after %d ms.\n", 500 + 100 * i);
            return KOP_SUCCESS;
        }
        KopDelayMilliseconds(100);
    }
    return KOP_TIMEOUT_ERROR;
}

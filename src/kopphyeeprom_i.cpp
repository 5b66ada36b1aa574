// External PHY EEPROMs of Cortina and Dox PHYs, the Dox SBus and the firmware versions of Cortina
// and Sintrel PHYs.
//
// A Cortina PHY reads and writes its EEPROM byte by byte on command through its own registers,
// reached over MDIO or I2C. A Dox PHY has a 128 KiB EEPROM behind an I2C/MDIO bridge in device 30
// and an SBus to its internal blocks through registers of device 31.
#include <cstdio>

#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdispatch.h"
#include "kopflashdisp.h"
#include "kopphyeeprom.h"
#include "kopstatus.h"
#include "koptime.h"

namespace {

// Successful operations are logged under this mask too, not just failures.
constexpr uint32_t kFailures = KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES;  // 0x180
constexpr uint32_t kDetection = KOP_DEBUG_INITIALIZATION;                   // 0x200

// Cortina registers (device 0).
constexpr uint32_t kCortinaIdRegister = 0x0000;
constexpr uint16_t kCortinaId = 0x03E5;
constexpr uint32_t kCortinaReloadTrigger = 0x000D;
constexpr uint16_t kCortinaReloadMagic = 0xDEAD;
constexpr uint32_t kCortinaEepromWriteMode = 0x0011;
constexpr uint32_t kCortinaImageDone = 0x0014;
constexpr uint16_t kCortinaImageDoneMagic = 0xD232;
constexpr uint32_t kCortinaFirmwareVersion = 0x0024;
constexpr uint32_t kCortinaReloadStatus = 0x5001;
constexpr uint32_t kCortinaEepromCommand = 0x5005;
constexpr uint32_t kCortinaEepromStatus = 0x5006;
constexpr uint32_t kCortinaEepromAddress = 0x5007;
constexpr uint32_t kCortinaEepromReadData = 0x5008;
constexpr uint32_t kCortinaEepromWriteData = 0x5009;
constexpr uint16_t kCortinaCommandRead = 1;
constexpr uint16_t kCortinaCommandWrite = 2;
// With 1 ms after each poll, one EEPROM byte may take about half a second before the wait gives
// up.
constexpr int kCortinaEepromPolls = 501;
constexpr int kCortinaReloadPolls = 10;
// Serves both as the size that detection records and as the largest image length, so the last byte
// an image can reach is at 0xFFFE.
constexpr uint32_t kCortinaEepromSize = 0xFFFF;
// Tried before the sweep over the other I2C addresses.
constexpr uint8_t kCortinaFirstI2CAddress = 0xBE;

// Dox EEPROM bridge (device 30) and SBus (device 31).
constexpr uint32_t kDoxBridgeDevice = 30;
constexpr uint32_t kDoxControl = 0xF848;
constexpr uint32_t kDoxAddress = 0xF849;
constexpr uint32_t kDoxStatus = 0xF84A;
constexpr uint32_t kDoxData = 0xF84B;
constexpr uint16_t kDoxControlRead = 0x0100;
// The address register holds 16 bits, so bit 16 of an EEPROM address travels in this control bit.
constexpr uint16_t kDoxControlAddress16 = 0x0800;
// Compared with bits 8-10 of the status register, after shifting them down.
constexpr uint32_t kDoxCodeRunning = 2;
// Counts the first read as well, so there are at most 199 pauses of 200 microseconds, about 40 ms.
constexpr int kDoxWaitReads = 200;
constexpr uint32_t kDoxSbusDevice = 31;
constexpr uint32_t kDoxEepromStatus = 0xF428;
constexpr uint16_t kDoxEepromPresent = 0x0002;
constexpr uint32_t kDoxSbusCommand = 0xF441;
constexpr uint32_t kDoxSbusAddress = 0xF442;
constexpr uint32_t kDoxSbusExecute = 0xF443;
constexpr uint32_t kDoxSbusWriteLow = 0xF444;
constexpr uint32_t kDoxSbusWriteHigh = 0xF445;
constexpr uint32_t kDoxSbusReadLow = 0xF448;
constexpr uint32_t kDoxSbusReadHigh = 0xF449;
constexpr uint16_t kDoxSbusCommandWrite = 0x21;
constexpr uint16_t kDoxSbusCommandRead = 0x22;
constexpr int kDoxSbusPolls = 20;
constexpr uint32_t kDoxEepromSize = 0x20000;
constexpr uint32_t kDoxLastAddress = kDoxEepromSize - 1;
constexpr uint32_t kDoxProgressStep = 200;

// Sintrel version registers (device 30).
constexpr uint32_t kSintrelDevice = 30;

void Progress(KOP_PROGRESS_CALLBACK progress, uint32_t done, uint32_t total) {
    // The product is formed in 64 bits so that it cannot wrap. The total must not be 0, which
    // holds because the loops call this only for an index below the total. For example, 256 of
    // 1024 gives 25.
    if (progress != nullptr) progress(static_cast<uint8_t>(static_cast<uint64_t>(done) * 100 / total));
}

// PHY NVM ownership held by one operation: taken only when nobody holds it yet, and given back only
// when this operation took it, so a caller's own ownership survives.
class PhyEepromOwnership {
public:
    // There is no destructor that releases, so each return path after a successful Take has to
    // call GiveBack itself.
    explicit PhyEepromOwnership(KOP_ADAPTER_HANDLE handle) : Handle_(handle) {}
    uint32_t Take() {
        // Ownership that is already held counts as success but leaves Taken_ false, which turns
        // the later GiveBack into a no-op.
        if (Handle_->ExternalPhyNvm.PhyNvmOwned != 0) return KOP_SUCCESS;
        const uint32_t status = KopAcquirePhyFlashOwnership(Handle_);
        // Also resets the flag when taking fails, so a GiveBack after a failed retake does not
        // release what is not owned.
        Taken_ = status == KOP_SUCCESS;
        return status;
    }
    void GiveBack() {
        if (!Taken_) return;
        KopReleasePhyFlashOwnership(Handle_);
        // Makes a second GiveBack harmless.
        Taken_ = false;
    }
    bool Taken() const { return Taken_; }

private:
    KOP_ADAPTER_HANDLE Handle_;
    bool Taken_ = false;
};

// Lets others at the PHY NVM for a moment during a long Cortina image operation.
uint32_t CortinaYield(PhyEepromOwnership& ownership) {
    // Ownership that belongs to the caller is not interrupted; the loop then simply runs on
    // without a pause.
    if (!ownership.Taken()) return KOP_SUCCESS;
    ownership.GiveBack();
    KopDelayMilliseconds(5);
    // A failure here means that ownership is gone, so the calling loop must stop touching the
    // EEPROM.
    return ownership.Take();
}

// Waits for the Cortina EEPROM command to finish: status bit 0, polled 1 ms apart.
uint32_t CortinaWaitEeprom(KOP_ADAPTER_HANDLE handle, uint32_t timeout_status) {
    // A register access that fails ends the wait with its own status. Only running out of polls
    // gives timeout_status, which lets the reader and the writer answer different codes.
    for (int poll = 0; poll < kCortinaEepromPolls; ++poll) {
        uint16_t status_word = 0;
        const uint32_t status = KopReadPhyRegister16(handle, kCortinaEepromStatus, &status_word);
        if (status != KOP_SUCCESS) return status;
        if ((status_word & 1) != 0) return KOP_SUCCESS;
        KopDelayMilliseconds(1);
    }
    return timeout_status;
}

// Not found: names the earlier detection's address if there was one.
uint32_t CortinaNotFound(KOP_ADAPTER_HANDLE handle) {
    // The message may name an address, but the answer is a failure in both branches. The stored
    // address and flag of the earlier detection stay in place.
    if (handle->ExternalPhyNvm.PhyEepromDetected == 1) {
        KopDebugPrint(kDetection, "Detected Cortina PHY at address 0x%04X\n", handle->ExternalPhyNvm.CortinaPhyAddress);
    } else {
        KopDebugPrint(kDetection, "Unable to detect Cortina PHY!\n");
    }
    return KOP_HARDWARE_FAILURE;
}

uint32_t CortinaFound(KOP_ADAPTER_HANDLE handle, uint32_t address) {
    // Holds an MDIO address (0-31) or an 8-bit I2C address, depending on which detection ran. The
    // register accessors use its low byte.
    handle->ExternalPhyNvm.CortinaPhyAddress = address;
    handle->ExternalPhyNvm.PhyEepromSize = kCortinaEepromSize;
    handle->ExternalPhyNvm.PhyEepromDetected = 1;
    KopDebugPrint(kDetection, "Detected Cortina PHY at address 0x%04X\n", address);
    return KOP_SUCCESS;
}

// Detection (direct slot call, empty slot 1) and the version register.
uint32_t CortinaReadVersion(KOP_ADAPTER_HANDLE handle, uint16_t* version) {
    // Detection runs before each version read because the register access needs a current
    // CortinaPhyAddress.
    const auto detect = handle->Functions.DetectPhyEeprom;
    uint32_t status = detect == nullptr ? KOP_INVALID_PARAMETER : detect(handle);
    if (status == KOP_SUCCESS) status = KopReadPhyRegister16(handle, kCortinaFirmwareVersion, version);
    // Covers a failed detection as well as a failed register read.
    if (status != KOP_SUCCESS) KopDebugPrint(kFailures, "ERROR: Can't read PHY global control 2 register.\n");
    return status;
}

// The flag separates a component whose value is 0 from one that the PHY does not have. Value
// strips it again before printing.
uint32_t Present(uint32_t value) { return value | KOP_PHY_FW_VERSION_PRESENT; }
uint32_t Value(uint32_t component) { return component & ~KOP_PHY_FW_VERSION_PRESENT; }

uint32_t DoxRead(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t* value) {
    return KopReadPhyRegister16Ex(handle, device, reg, value);
}
uint32_t DoxWrite(KOP_ADAPTER_HANDLE handle, uint32_t device, uint32_t reg, uint16_t value) {
    return KopWritePhyRegister16Ex(handle, device, reg, value);
}

// Logs `message` when `status` is a failure; answers `status`.
uint32_t Checked(uint32_t status, const char* message) {
    // Passing the message through "%s" keeps a percent sign in it from being read as a format.
    if (status != KOP_SUCCESS) KopDebugPrint(kFailures, "%s", message);
    return status;
}

// Reads a Dox EEPROM byte, taking ownership for it unless it is held already.
uint32_t DoxReadOwned(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t* value, const char* own_message) {
    PhyEepromOwnership ownership(handle);
    const uint32_t status = Checked(ownership.Take(), own_message);
    if (status != KOP_SUCCESS) return status;
    // The result is held back until ownership has been returned, so a failed read releases it too.
    const uint32_t result = _KopDoxReadPhyEepromByte(handle, address, value);
    ownership.GiveBack();
    return result;
}

}  // namespace

// ---- Cortina PHY registers ----

uint32_t _KopCortinaReadMdioPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value) {
    // The handle has one current PHY address, which other code may have pointed elsewhere, so it
    // is selected again before each access. Nothing here puts the earlier address back.
    const uint32_t status = KopSetPhyAddress(handle, handle->ExternalPhyNvm.CortinaPhyAddress & 0xFF);
    if (status != KOP_SUCCESS) return status;
    return KopReadPhyRegister16Ex(handle, 0, reg, value);
}

uint32_t _KopCortinaWriteMdioPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value) {
    // Selected before the write for the same reason as before a read; without it the value could
    // land in another PHY.
    const uint32_t status = KopSetPhyAddress(handle, handle->ExternalPhyNvm.CortinaPhyAddress & 0xFF);
    if (status != KOP_SUCCESS) return status;
    return KopWritePhyRegister16Ex(handle, 0, reg, value);
}

uint32_t _KopCortinaReadI2CPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value) {
    // The device address goes along with the transfer, so this road leaves the handle's current
    // PHY address alone.
    return KopReadI2CCombined(handle, static_cast<uint16_t>(reg), value,
                              static_cast<uint8_t>(handle->ExternalPhyNvm.CortinaPhyAddress));
}

uint32_t _KopCortinaWriteI2CPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value) {
    return KopWriteI2CCombined(handle, static_cast<uint16_t>(reg), value,
                               static_cast<uint8_t>(handle->ExternalPhyNvm.CortinaPhyAddress));
}

uint32_t _KopCortinaReadI2CPhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t, uint32_t reg, uint16_t* value) {
    // The page argument is dropped: Cortina registers are reached by register number alone on this
    // road.
    return _KopCortinaReadI2CPhyRegister16(handle, reg, value);
}

uint32_t _KopCortinaWriteI2CPhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t, uint32_t reg, uint16_t value) {
    return _KopCortinaWriteI2CPhyRegister16(handle, reg, value);
}

// ---- Cortina PHY EEPROM ----

uint32_t _KopCortinaReadPhyEeprom8Unlocked(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    // The address must be in place before the command, and the data register is read only once the
    // wait reports completion. Each step is skipped after a failure. Only 16 address bits are
    // used, so 0x12345 would reach 0x2345.
    uint32_t status = KopWritePhyRegister16(handle, kCortinaEepromAddress, static_cast<uint16_t>(address));
    if (status == KOP_SUCCESS) status = KopWritePhyRegister16(handle, kCortinaEepromCommand, kCortinaCommandRead);
    if (status == KOP_SUCCESS) status = CortinaWaitEeprom(handle, KOP_FAILED_READ_EEPROM_EEPROM_IMAGE);
    uint16_t data = 0;
    if (status == KOP_SUCCESS) status = KopReadPhyRegister16(handle, kCortinaEepromReadData, &data);
    // The caller's byte changes only after the whole sequence succeeded; the upper half of the
    // data register is dropped.
    if (status == KOP_SUCCESS) *value = static_cast<uint8_t>(data);
    return status;
}

uint32_t _KopCortinaWritePhyEeprom8Unlocked(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t value) {
    uint32_t status = KopWritePhyRegister16(handle, kCortinaEepromAddress, static_cast<uint16_t>(address));
    // Address and data are both loaded before the write command, which acts on whatever these
    // registers hold.
    if (status == KOP_SUCCESS) status = KopWritePhyRegister16(handle, kCortinaEepromWriteData, value);
    if (status == KOP_SUCCESS) status = KopWritePhyRegister16(handle, kCortinaEepromCommand, kCortinaCommandWrite);
    // Returning before completion would let the next byte overwrite the address and data of a
    // write still in progress.
    if (status == KOP_SUCCESS) status = CortinaWaitEeprom(handle, KOP_EEPROM_WRITE_FAILURE);
    return status;
}

uint32_t _KopCortinaReadPhyEeprom8(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t* value) {
    PhyEepromOwnership ownership(handle);
    const uint32_t status = ownership.Take();
    if (status != KOP_SUCCESS) return status;
    // A null value pointer is refused inside this call, after ownership was taken, and ownership
    // is still given back.
    const uint32_t result = _KopCortinaReadPhyEeprom8Unlocked(handle, address, value);
    ownership.GiveBack();
    return result;
}

uint32_t _KopCortinaWritePhyEeprom8(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t value) {
    PhyEepromOwnership ownership(handle);
    const uint32_t status = ownership.Take();
    if (status != KOP_SUCCESS) return status;
    // Kept in a variable so that a failed write passes through GiveBack as well.
    const uint32_t result = _KopCortinaWritePhyEeprom8Unlocked(handle, address, value);
    ownership.GiveBack();
    return result;
}

uint32_t _KopCortinaReloadPhyEeprom(KOP_ADAPTER_HANDLE handle) {
    KopDelayMilliseconds(100);
    uint32_t status = KopWritePhyRegister16(handle, kCortinaReloadTrigger, kCortinaReloadMagic);
    int reads = 0;
    // Makes at most 10 polls, 100 ms apart. A failed status read leaves the loop early with its
    // status kept for the code below.
    while (status == KOP_SUCCESS && reads < kCortinaReloadPolls) {
        KopDelayMilliseconds(100);
        uint16_t reload = 0;
        status = KopReadPhyRegister16(handle, kCortinaReloadStatus, &reload);
        if (status != KOP_SUCCESS) break;
        ++reads;
        // The error bits are tested before the done bit, so a status of 0x3 counts as a failure.
        if ((reload & 0x6) != 0) {
            KopDebugPrint(kFailures, "Reload PHY failed.\n");
            return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
        }
        if ((reload & 1) != 0) {
            KopDebugPrint(kFailures, "Reload PHY successful after %dms.\n", 100 * (reads - 1));
            return KOP_SUCCESS;
        }
    }
    // Reached with success when the polls ran out, or with a timeout from a register access; both
    // are answered as a timeout. Other statuses pass through unchanged below.
    if (status == KOP_SUCCESS || status == KOP_TIMEOUT_ERROR) {
        KopDebugPrint(kFailures, "Reload PHY timeout after %dms.\n", 100 * reads);
        return KOP_TIMEOUT_ERROR;
    }
    KopDebugPrint(kFailures, "Reload PHY failed.\n");
    return status;
}

// Clears byte 0 and leaves the rest of the EEPROM as it is. By the rule of the image writer, a 0
// there is enough to keep the PHY from loading the image.
uint32_t _KopCortinaErasePhyEeprom(KOP_ADAPTER_HANDLE handle) { return _KopCortinaWritePhyEeprom8(handle, 0, 0); }

// The byte counter is 16 bits wide: larger counts are refused rather than wrapped.
uint32_t _KopCortinaReadPhyEepromImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t count,
                                       KOP_PROGRESS_CALLBACK progress) {
    if (buffer == nullptr || count > kCortinaEepromSize) return KOP_INVALID_PARAMETER;
    PhyEepromOwnership ownership(handle);
    uint32_t status = ownership.Take();
    if (status != KOP_SUCCESS) return status;
    for (uint32_t i = 0; i < count; ++i) {
        // Each byte lands directly in the caller's buffer, so after a failure the bytes before
        // index i are valid and the rest are untouched.
        status = _KopCortinaReadPhyEeprom8Unlocked(handle, i, &buffer[i]);
        if (status != KOP_SUCCESS) break;
        // Fires at index 0 too. A count of 1024 reports 0, 25, 50 and 75; this function does not
        // report 100.
        if (i % 256 == 0) Progress(progress, i, count);
        if (i % 512 == 0) {
            // The pause sits between two complete byte reads, so no command is in progress while
            // others may use the PHY.
            status = CortinaYield(ownership);
            if (status != KOP_SUCCESS) break;
        }
    }
    // Does nothing after a failed yield, since the ownership was not regained.
    ownership.GiveBack();
    return status;
}

// Byte 0 is written last, so an interrupted write leaves it at 0 and the PHY does not load a
// partial image. The closing steps run after an interrupted write too; its failure is answered.
uint32_t _KopCortinaWritePhyEepromImage(KOP_ADAPTER_HANDLE handle, uint8_t* bytes, uint32_t length, uint8_t,
                                        KOP_PROGRESS_CALLBACK progress) {
    // An empty image is refused because bytes[0] is needed for the final write. Longer images
    // would run past the 16-bit address.
    if (bytes == nullptr || length == 0 || length > kCortinaEepromSize) return KOP_INVALID_PARAMETER;
    PhyEepromOwnership ownership(handle);
    uint32_t status = ownership.Take();
    if (status != KOP_SUCCESS) return status;
    // Write mode must be on before the first EEPROM byte is written and is switched off again in
    // the closing steps.
    status = KopWritePhyRegister16(handle, kCortinaEepromWriteMode, 1);
    if (status != KOP_SUCCESS) {
        ownership.GiveBack();
        return status;
    }
    _KopCortinaWritePhyEeprom8Unlocked(handle, 0, 0);
    uint32_t write_status = KOP_SUCCESS;
    // Starts at 1 because byte 0 already holds its temporary 0.
    for (uint32_t i = 1; i < length; ++i) {
        write_status = _KopCortinaWritePhyEeprom8Unlocked(handle, i, bytes[i]);
        if (write_status != KOP_SUCCESS) break;
        if (i % 256 == 0) Progress(progress, i, length);
        if (i % 512 == 0) {
            // Others may run during this pause; byte 0 is still 0 then, so they meet an image
            // marked as incomplete.
            write_status = CortinaYield(ownership);
            if (write_status != KOP_SUCCESS) break;
        }
    }
    // The real first byte is what makes the image loadable, so it is written only when all the
    // others went in.
    if (write_status == KOP_SUCCESS) {
        status = _KopCortinaWritePhyEeprom8Unlocked(handle, 0, bytes[0]);
        if (status != KOP_SUCCESS) {
            ownership.GiveBack();
            return status;
        }
    }
    // Reports 100 whether or not the loop reached its end, so a caller has to judge by the
    // returned status.
    Progress(progress, 100, 100);
    status = KopWritePhyRegister16(handle, kCortinaEepromWriteMode, 0);
    if (status != KOP_SUCCESS) {
        ownership.GiveBack();
        return status;
    }
    // Written after write mode is off and before the reload is triggered; keep this order.
    status = KopWritePhyRegister16(handle, kCortinaImageDone, kCortinaImageDoneMagic);
    // Given back before the reload, so that its long sleeps do not keep others from the PHY NVM.
    ownership.GiveBack();
    if (status != KOP_SUCCESS) return status;
    status = _KopCortinaReloadPhyEeprom(handle);
    // An interrupted write outranks the reload's own result; otherwise a good reload would hide
    // it.
    return write_status != KOP_SUCCESS ? write_status : status;
}

uint32_t _KopCortinaDetectMdioPhyEeprom(KOP_ADAPTER_HANDLE handle) {
    uint32_t phy_id = 0;
    KopGetPhyId(handle, &phy_id);
    uint16_t id = 0;
    // The address already selected is tried first, which avoids the sweep and leaves the selection
    // unchanged when it matches.
    if (KopReadPhyRegister16Ex(handle, 0, kCortinaIdRegister, &id) == KOP_SUCCESS && id == kCortinaId) {
        return CortinaFound(handle, KopGetPhyAddress(handle));
    }
    // MDIO port addresses have 5 bits, hence 32 candidates. An address that cannot be selected is
    // skipped rather than ending the search.
    for (uint32_t address = 0; address < 32; ++address) {
        if (KopSetPhyAddress(handle, address) != KOP_SUCCESS) continue;
        id = 0;
        if (KopReadPhyRegister16Ex(handle, 0, kCortinaIdRegister, &id) == KOP_SUCCESS && id == kCortinaId) {
            // The matching address stays selected in the handle, as well as being recorded.
            return CortinaFound(handle, address);
        }
    }
    return CortinaNotFound(handle);
}

uint32_t _KopCortinaDetectI2CPhyEeprom(KOP_ADAPTER_HANDLE handle) {
    uint32_t phy_id = 0;
    KopGetPhyId(handle, &phy_id);
    uint16_t id = 0;
    if (KopReadI2CCombined(handle, kCortinaIdRegister, &id, kCortinaFirstI2CAddress) == KOP_SUCCESS &&
        id == kCortinaId) {
        return CortinaFound(handle, kCortinaFirstI2CAddress);
    }
    // Bit 0 of an 8-bit I2C address is the read/write bit, so only even values name devices: 0 to
    // 0xFE gives 128 candidates. For example, 0xBE is 7-bit address 0x5F.
    for (uint32_t address = 0; address <= 0xFE; address += 2) {
        id = 0;
        if (KopReadI2CCombined(handle, kCortinaIdRegister, &id, static_cast<uint8_t>(address)) == KOP_SUCCESS &&
            id == kCortinaId) {
            return CortinaFound(handle, address);
        }
    }
    return CortinaNotFound(handle);
}

uint32_t _KopCortinaGetI2CPhyAddress(KOP_ADAPTER_HANDLE handle) {
    KOP_PHY_EEPROM_INFO info{};
    KopDetectPhyEeprom(handle, &info);
    // The detection status is not looked at. The Cortina detections do not clear this field when
    // they fail, so the answer can be the address of an earlier success.
    return handle->ExternalPhyNvm.CortinaPhyAddress;
}

// ---- firmware versions ----

uint32_t _KopCortinaGetPhyFirmwareVersion(KOP_ADAPTER_HANDLE handle, uint16_t* version) {
    if (version == nullptr) return KOP_INVALID_PARAMETER;
    return CortinaReadVersion(handle, version);
}

uint32_t _KopCortinaGetPhyFirmwareVersionEx(KOP_ADAPTER_HANDLE handle, uint32_t selector, KOP_PHY_FW_VERSION* version) {
    if (selector != 0 || version == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t v = 0;
    const uint32_t status = CortinaReadVersion(handle, &v);
    if (status != KOP_SUCCESS) return status;
    // Splits the word into two 4-bit fields and one 8-bit field: 0x1234 becomes 1, 2 and 0x34,
    // printed as "1.2.34".
    version->Component[0] = Present(v >> 12);
    version->Component[1] = Present((v >> 8) & 0xF);
    version->Component[2] = Present(v & 0xFF);
    // Zero without the present flag marks the components that this PHY does not supply.
    version->Component[3] = 0;
    version->Component[4] = 0;
    return KOP_SUCCESS;
}

uint32_t _KopCortinaGetPhyFirmwareVersionExString(KOP_ADAPTER_HANDLE handle, uint32_t selector, char* text,
                                                  uint32_t text_size) {
    KOP_PHY_FW_VERSION version{};
    // A null or empty text buffer is tested first, so no PHY access is made when there is nowhere
    // to print.
    if (text != nullptr && text_size != 0 &&
        _KopCortinaGetPhyFirmwareVersionEx(handle, selector, &version) == KOP_SUCCESS) {
        // The output is cut to text_size and still terminated. Components print in hexadecimal, so
        // 0x10 appears as "10".
        std::snprintf(text, text_size, "%X.%X.%X", Value(version.Component[0]), Value(version.Component[1]),
                      Value(version.Component[2]));
    }
    return KOP_SUCCESS;
}

uint32_t _KopSintrelGetPhyFirmwareVersionEx(KOP_ADAPTER_HANDLE handle, uint32_t selector, KOP_PHY_FW_VERSION* version) {
    if (selector != 0 || version == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t a = 0;
    uint16_t b = 0;
    uint16_t c = 0;
    // All three registers are read before the version is touched, so a failure leaves the caller's
    // structure unchanged. No detection runs first, unlike on the Cortina road.
    uint32_t status = KopReadPhyRegister16Ex(handle, kSintrelDevice, 0x0020, &a);
    if (status == KOP_SUCCESS) status = KopReadPhyRegister16Ex(handle, kSintrelDevice, 0xC885, &b);
    if (status == KOP_SUCCESS) status = KopReadPhyRegister16Ex(handle, kSintrelDevice, 0xC88F, &c);
    if (status != KOP_SUCCESS) return status;
    // With a = 0x0203, b = 0x0045 and c = 0x0006 the components are 2, 3, 4, 5 and 6, printed as
    // "2.3.4.5.6".
    version->Component[0] = Present(a >> 8);
    version->Component[1] = Present(a & 0xFF);
    version->Component[2] = Present((b >> 4) & 0xF);
    version->Component[3] = Present(b & 0xF);
    version->Component[4] = Present(c & 0xFF);
    return KOP_SUCCESS;
}

uint32_t _KopSintrelGetPhyFirmwareVersionExString(KOP_ADAPTER_HANDLE handle, uint32_t selector, char* text,
                                                  uint32_t text_size) {
    KOP_PHY_FW_VERSION version{};
    if (text != nullptr && text_size != 0 &&
        _KopSintrelGetPhyFirmwareVersionEx(handle, selector, &version) == KOP_SUCCESS) {
        std::snprintf(text, text_size, "%X.%X.%X.%X.%X", Value(version.Component[0]), Value(version.Component[1]),
                      Value(version.Component[2]), Value(version.Component[3]), Value(version.Component[4]));
    }
    return KOP_SUCCESS;
}

// ---- Dox PHY EEPROM ----

// A first status read that fails answers its own status: there is no completion code to judge.
uint32_t _KopDoxWaitForEepromOperationCompletion(KOP_ADAPTER_HANDLE handle, uint8_t* data) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering: %s\n", "_KopDoxWaitForEepromOperationCompletion");
    // Gives the operation time to start and perhaps finish before the first look at the status.
    KopDelayMicroseconds(100);
    uint16_t value = 0;
    const uint32_t status = DoxRead(handle, kDoxBridgeDevice, kDoxStatus, &value);
    if (status != KOP_SUCCESS) return status;
    // Starts at 1 because one read is already done. It goes on only while the code says running,
    // so another code ends it at once.
    for (int reads = 1; ((value >> 8) & 0x7) == kDoxCodeRunning && reads < kDoxWaitReads; ++reads) {
        KopDelayMicroseconds(200);
        uint16_t next = 0;
        // A failed read ends the wait with the last good value, whose code still says running, so
        // the answer is a timeout and not the read's own status.
        if (DoxRead(handle, kDoxBridgeDevice, kDoxStatus, &next) != KOP_SUCCESS) break;
        value = next;
    }
    const uint32_t code = (value >> 8) & 0x7;
    if (code != kDoxCodeRunning) KopDebugPrint(kFailures, "Operation completed with status code %d.\n", code);
    // The low byte of the status register carries the data. It is stored whatever the code says,
    // so callers must check the answer first. For example, 0x015A means code 1 with data 0x5A.
    if (data != nullptr) *data = static_cast<uint8_t>(value);
    // Codes 0 and 1 count as success. Still running (2) and the codes 3-7 are both answered as a
    // timeout.
    return code <= 1 ? KOP_SUCCESS : KOP_TIMEOUT_ERROR;
}

uint32_t _KopDoxReadPhyEepromByte(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t* value) {
    uint32_t status = Checked(DoxWrite(handle, kDoxBridgeDevice, kDoxAddress, static_cast<uint16_t>(address)),
                              "Can't write address to I2C/MDIO interface.\n");
    if (status != KOP_SUCCESS) return status;
    uint16_t control = 0;
    status = DoxRead(handle, kDoxBridgeDevice, kDoxControl, &control);
    if (status != KOP_SUCCESS) return status;
    // Keeps the other control bits, sets the read bit and replaces address bit 16. For address
    // 0x1ABCD the address register gets 0xABCD, and a control value of 0 becomes 0x0900.
    control = static_cast<uint16_t>((control & ~kDoxControlAddress16) | kDoxControlRead |
                                    ((address & 0x10000) != 0 ? kDoxControlAddress16 : 0));
    status = DoxWrite(handle, kDoxBridgeDevice, kDoxControl, control);
    if (status != KOP_SUCCESS) return status;
    // The byte read comes back through the status register, so the wait also delivers the value.
    status = _KopDoxWaitForEepromOperationCompletion(handle, value);
    if (status == KOP_SUCCESS) {
        KopDebugPrint(kFailures, "Successful read reom address 0x%04X.\n", address);
    } else {
        KopDebugPrint(kFailures, "Read fgailed at address 0x%04X.\n", address);
    }
    return status;
}

uint32_t _KopDoxReadPhyEeprom8(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t* value) {
    // The byte function would cut a larger address to 17 bits and read some other byte, so the
    // range is checked here.
    if (address > kDoxLastAddress || value == nullptr) return KOP_INVALID_PARAMETER;
    return DoxReadOwned(handle, address, value, "Can't prepare EEPROM access.\n");
}

uint32_t _KopDoxWritePhyEepromByte(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t value) {
    uint32_t status = Checked(DoxWrite(handle, kDoxBridgeDevice, kDoxAddress, static_cast<uint16_t>(address)),
                              "Can't write address to I2C/MDIO interface.\n");
    if (status != KOP_SUCCESS) return status;
    uint16_t data = 0;
    status = DoxRead(handle, kDoxBridgeDevice, kDoxData, &data);
    if (status == KOP_SUCCESS) {
        // Only the low byte is replaced; the upper half of the data register is written back as it
        // was read.
        status = DoxWrite(handle, kDoxBridgeDevice, kDoxData, static_cast<uint16_t>((data & 0xFF00) | value));
    }
    if (Checked(status, "Can't write data to I2C/MDIO interface.\n") != KOP_SUCCESS) return status;
    uint16_t control = 0;
    status = DoxRead(handle, kDoxBridgeDevice, kDoxControl, &control);
    if (status == KOP_SUCCESS) {
        // The mask 0xF6FF clears bits 8 and 11: the read bit, which makes this a write, and
        // address bit 16, which is then set again for addresses above 0xFFFF. Address and data
        // must be loaded before this goes out.
        control = static_cast<uint16_t>((control & 0xF6FF) | (address > 0xFFFF ? kDoxControlAddress16 : 0));
        status = DoxWrite(handle, kDoxBridgeDevice, kDoxControl, control);
    }
    if (Checked(status, "Can't execute I2C/MDIO command.\n") != KOP_SUCCESS) return status;
    uint8_t written = 0;
    status = _KopDoxWaitForEepromOperationCompletion(handle, &written);
    // A mismatch is only logged; the answer depends on the completion code alone.
    if (written != value) {
        KopDebugPrint(kFailures,
                      "Write should be successful at address 0x%04X but values wanted (0x%X) and written (0x%X) "
                      "differs.\n",
                      address, value, written);
    }
    if (status == KOP_SUCCESS) {
        KopDebugPrint(kFailures, "Successful write to address 0x%04X.\n", address);
    } else {
        KopDebugPrint(kFailures, "Write fgailed at address 0x%04X.\n", address);
    }
    return status;
}

uint32_t _KopDoxWritePhyEeprom8(KOP_ADAPTER_HANDLE handle, uint32_t address, uint8_t value) {
    // Stops an address past 128 KiB from wrapping round onto a valid byte.
    if (address > kDoxLastAddress) return KOP_INVALID_PARAMETER;
    PhyEepromOwnership ownership(handle);
    const uint32_t status = Checked(ownership.Take(), "Can't disable link manageability.\n");
    if (status != KOP_SUCCESS) return status;
    const uint32_t result = _KopDoxWritePhyEepromByte(handle, address, value);
    ownership.GiveBack();
    return result;
}

uint32_t _KopDoxWritePhyEepromImage(KOP_ADAPTER_HANDLE handle, uint8_t* bytes, uint32_t length, uint8_t,
                                    KOP_PROGRESS_CALLBACK progress) {
    // A length of 0 is accepted and writes nothing; shorter images leave the rest of the EEPROM
    // unchanged.
    if (bytes == nullptr || length > kDoxEepromSize) return KOP_INVALID_PARAMETER;
    PhyEepromOwnership ownership(handle);
    uint32_t status = Checked(ownership.Take(), "Can't disable link manageability.\n");
    if (status != KOP_SUCCESS) return status;
    // Ownership is kept for the whole loop, without the pauses of the Cortina image functions. The
    // bytes go in ascending order, so a failure leaves the new image up to index i.
    for (uint32_t i = 0; i < length; ++i) {
        status = Checked(_KopDoxWritePhyEepromByte(handle, i, bytes[i]), "Can't write byte to DOXs EEPROM.\n");
        if (status != KOP_SUCCESS) break;
        if (i % kDoxProgressStep == 0) Progress(progress, i, length);
    }
    ownership.GiveBack();
    return status;
}

// The buffer holds the whole EEPROM; only the EEPROM's own bytes are read into it.
uint32_t _KopDoxReadPhyEepromImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t count,
                                   KOP_PROGRESS_CALLBACK progress) {
    if (buffer == nullptr || count < kDoxEepromSize) return KOP_INVALID_PARAMETER;
    PhyEepromOwnership ownership(handle);
    uint32_t status = Checked(ownership.Take(), "Can't disable link manageability.\n");
    if (status != KOP_SUCCESS) return status;
    // Lets an operation that is still running finish before the first address is written. A
    // failure skips the loop but still reaches GiveBack.
    status = Checked(_KopDoxWaitForEepromOperationCompletion(handle, nullptr),
                     "Timeout in waiting for DOXs I2C interface.\n");
    for (uint32_t i = 0; status == KOP_SUCCESS && i < kDoxEepromSize; ++i) {
        status = Checked(_KopDoxReadPhyEepromByte(handle, i, &buffer[i]), "Can't read byte from DOXs EEPROM.\n");
        // Indexes 0, 200, 400 and so on report progress; the total is the EEPROM's size, not the
        // caller's count.
        if (status == KOP_SUCCESS && i % kDoxProgressStep == 0) Progress(progress, i, kDoxEepromSize);
    }
    ownership.GiveBack();
    return status;
}

uint32_t _KopDoxDetectPhyEeprom(KOP_ADAPTER_HANDLE handle) {
    uint16_t eeprom_status = 0;
    uint32_t status =
        Checked(DoxRead(handle, kDoxSbusDevice, kDoxEepromStatus, &eeprom_status), "Can't read EEPROM status.\n");
    if (status != KOP_SUCCESS) return status;
    // A set present bit is enough. Otherwise a trial read of byte 0 decides: only its status
    // counts, not the value.
    if ((eeprom_status & kDoxEepromPresent) == 0) {
        uint8_t first = 0;
        status = DoxReadOwned(handle, 0, &first, "Can't prepare EEPROM access.\n");
        if (status != KOP_SUCCESS) return status;
    }
    KopDebugPrint(kFailures, "DOX EEPROM detected..\n");
    // Recorded only after one of the two tests passed, so a failed detection leaves the earlier
    // fields as they were.
    handle->ExternalPhyNvm.PhyEepromSize = kDoxEepromSize;
    handle->ExternalPhyNvm.PhyEepromDetected = 1;
    return KOP_SUCCESS;
}

uint32_t _KopDoxErasePhyEeprom(KOP_ADAPTER_HANDLE handle) {
    PhyEepromOwnership ownership(handle);
    uint32_t status = Checked(ownership.Take(), "Can't disable link manageability.\n");
    if (status != KOP_SUCCESS) return status;
    // Writes 0 to all 131,072 bytes, where the Cortina erase clears just one. Each write waits at
    // least 100 microseconds, so a full erase takes more than 13 seconds.
    for (uint32_t address = 0; address <= kDoxLastAddress; ++address) {
        status = Checked(_KopDoxWritePhyEepromByte(handle, address, 0), "Can't erase byte in DOXs EEPROM.\n");
        if (status != KOP_SUCCESS) break;
    }
    ownership.GiveBack();
    return status;
}

// ---- Dox SBus ----

namespace {

// Polls the execute register until its busy bits clear.
uint32_t DoxSbusWaitIdle(KOP_ADAPTER_HANDLE handle) {
    // At most 20 reads with 19 pauses between them, about 2 ms of waiting. A failed register read
    // is answered at once with its own status.
    for (int poll = 0; poll < kDoxSbusPolls; ++poll) {
        if (poll != 0) KopDelayMicroseconds(100);
        uint16_t value = 0;
        const uint32_t status = DoxRead(handle, kDoxSbusDevice, kDoxSbusExecute, &value);
        if (status != KOP_SUCCESS) return status;
        // Both low bits have to be clear; one of them alone still counts as busy.
        if ((value & 0x3) == 0) return KOP_SUCCESS;
    }
    return KOP_TIMEOUT_ERROR;
}

// Only loads the command and address registers. Nothing runs until _KopDoxExecuteSbusCommand
// writes the execute register.
uint32_t DoxSbusTransfer(KOP_ADAPTER_HANDLE handle, uint16_t command, uint8_t receiver, uint8_t reg) {
    uint32_t status = Checked(DoxWrite(handle, kDoxSbusDevice, kDoxSbusCommand, command), "Can't set SBus command.\n");
    if (status != KOP_SUCCESS) return status;
    // The receiver takes the high byte and the register the low byte: receiver 0xFD, register 7
    // gives 0xFD07.
    return Checked(DoxWrite(handle, kDoxSbusDevice, kDoxSbusAddress, static_cast<uint16_t>(receiver << 8 | reg)),
                   "Can't set SBus address.\n");
}

}  // namespace

uint32_t _KopDoxExecuteSbusCommand(KOP_ADAPTER_HANDLE handle) {
    // Waits for an earlier command first, so that the start bit is not written while the bus is
    // busy.
    uint32_t status = DoxSbusWaitIdle(handle);
    if (status != KOP_SUCCESS) return status;
    status = DoxWrite(handle, kDoxSbusDevice, kDoxSbusExecute, 1);
    if (status != KOP_SUCCESS) return status;
    // The second wait covers the command just started; without it a reader could fetch the data
    // registers too early.
    status = DoxSbusWaitIdle(handle);
    if (status != KOP_SUCCESS) return status;
    KopDebugPrint(kFailures, "Command executed correctly.\n");
    return KOP_SUCCESS;
}

uint32_t _KopDoxWriteSbusDataWord(KOP_ADAPTER_HANDLE handle, uint32_t data) {
    // Both halves must be in place before the command runs. For example, 0x12345678 is written as
    // 0x1234 and then 0x5678.
    uint32_t status = Checked(DoxWrite(handle, kDoxSbusDevice, kDoxSbusWriteHigh, static_cast<uint16_t>(data >> 16)),
                              "Can't write high data word.\n");
    if (status != KOP_SUCCESS) return status;
    status = Checked(DoxWrite(handle, kDoxSbusDevice, kDoxSbusWriteLow, static_cast<uint16_t>(data & 0xFFFF)),
                     "Can't write low data word.\n");
    if (status != KOP_SUCCESS) return status;
    return Checked(_KopDoxExecuteSbusCommand(handle), "Can't execute SBus command.\n");
}

uint32_t _KopDoxReadSbusDataWord(KOP_ADAPTER_HANDLE handle, uint32_t* data) {
    if (data == nullptr) return KOP_INVALID_PARAMETER;
    // Runs the command that the caller has already set up; the data registers hold its result only
    // afterwards.
    uint32_t status = Checked(_KopDoxExecuteSbusCommand(handle), "Can't execute SBus command.\n");
    if (status != KOP_SUCCESS) return status;
    uint16_t high = 0;
    uint16_t low = 0;
    // The halves go into locals first, so the caller's word stays unchanged unless both reads
    // succeed.
    status = Checked(DoxRead(handle, kDoxSbusDevice, kDoxSbusReadHigh, &high), "Can't read high data word.\n");
    if (status != KOP_SUCCESS) return status;
    status = Checked(DoxRead(handle, kDoxSbusDevice, kDoxSbusReadLow, &low), "Can't read low data word.\n");
    if (status != KOP_SUCCESS) return status;
    *data = static_cast<uint32_t>(high) << 16 | low;
    return KOP_SUCCESS;
}

uint32_t _KopDoxSbusWrite(KOP_ADAPTER_HANDLE handle, uint8_t receiver, uint8_t reg, uint32_t data) {
    // Command and address come first because writing the data word also executes the command.
    const uint32_t status = DoxSbusTransfer(handle, kDoxSbusCommandWrite, receiver, reg);
    if (status != KOP_SUCCESS) return status;
    return Checked(_KopDoxWriteSbusDataWord(handle, data), "Can't write data through SBus.\n");
}

uint32_t _KopDoxSbusRead(KOP_ADAPTER_HANDLE handle, uint8_t receiver, uint8_t reg, uint32_t* data) {
    // Refused before the command and address registers are changed.
    if (data == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t status = DoxSbusTransfer(handle, kDoxSbusCommandRead, receiver, reg);
    if (status != KOP_SUCCESS) return status;
    return Checked(_KopDoxReadSbusDataWord(handle, data), "Can't read data via SBus.\n");
}

uint32_t _KopDoxSbusReadByInterrupt(KOP_ADAPTER_HANDLE handle, uint8_t receiver, KOP_DOX_SBUS_INTERRUPT interrupt,
                                    uint32_t check, uint16_t data, uint16_t* result) {
    if (result == nullptr) return KOP_INVALID_PARAMETER;
    uint8_t reg = 0;
    uint8_t result_reg = 0;
    uint32_t placed = 0;
    uint32_t busy_bit = 0;
    uint32_t result_shift = 0;
    if (interrupt.Kind == 1) {
        // Kind 1 sends its data in the upper half of register 2, and its result comes back in the
        // upper half of register 8, with bit 15 as the busy bit.
        reg = 2;
        placed = static_cast<uint32_t>(data) << 16;
        result_reg = 8;
        busy_bit = 1u << 15;
        result_shift = 16;
    } else if (interrupt.Kind == 2) {
        // Kind 2 is the mirror image: data and result use the lower halves of registers 3 and 4,
        // and the busy bit is bit 16, just above the result.
        reg = 3;
        placed = data;
        result_reg = 4;
        busy_bit = 1u << 16;
        result_shift = 0;
    } else {
        return KOP_INVALID_PARAMETER;
    }
    // For kind 1, code 5 and data 0x1234 go out as 0x12340005; for kind 2 the data would take the
    // low half instead.
    uint32_t status =
        Checked(_KopDoxSbusWrite(handle, receiver, reg, interrupt.Code | placed), "Can't set selected interrupt.\n");
    if (status != KOP_SUCCESS) return status;
    // Kind 1 needs a further write to receiver 0xFD before its result is polled; kind 2 starts
    // with the write above alone.
    if (interrupt.Kind == 1) {
        status = Checked(_KopDoxSbusWrite(handle, 0xFD, 7, 1), "Can't select interrupt for SBus module.\n");
        if (status != KOP_SUCCESS) return status;
    }
    uint32_t value = 0;
    bool ready = false;
    // Each poll is a complete SBus read with waits of its own, so the total can be much longer
    // than the 19 pauses of 100 microseconds.
    for (int poll = 0; poll < kDoxSbusPolls && !ready; ++poll) {
        if (poll != 0) KopDelayMicroseconds(100);
        status =
            Checked(_KopDoxSbusRead(handle, receiver, result_reg, &value), "Can't read data via SBus interface.\n");
        if (status != KOP_SUCCESS) return status;
        // Value and busy bit come from the same read, so a result taken once the bit is clear
        // belongs to that state.
        ready = (value & busy_bit) == 0;
    }
    if (!ready) return KOP_TIMEOUT_ERROR;
    *result = static_cast<uint16_t>(value >> result_shift);
    // With check 0x00010003 the mask is 3 and the expected value 1, so a result of 5 passes. A
    // check of 0 accepts any result. On a mismatch the caller still gets the result along with
    // KOP_IO_FAILURE.
    return (*result & (check & 0xFFFF)) == (check >> 16) ? KOP_SUCCESS : KOP_IO_FAILURE;
}

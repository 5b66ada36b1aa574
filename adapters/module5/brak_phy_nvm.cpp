// Adapter module 5: the external PHY's own memories. Ownership of the PHY's memory (NVM write
// ownership plus firmware link management off), the Aquantia-family serial flash (image, bytes,
// erase, detection across the port's PHYs, PHY reset), the Sintrel firmware version, the Cortina
// PHY's I2C EEPROM (detection by port, image write and read, reload), the Bcm PHY's firmware upload
// into RAM with its checksum flag and reset, and the second generation's PHY identification NVM at
// I2C address 0xA8. The protocols to the flash controller and the Cortina EEPROM are the access
// layer's; this file picks the PHY or port and holds the locks around them.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "brak_i.h"
#include "brak_i_ops.h"
#include "brak_phy.h"
#include "kop.h"
#include "kopphyeeprom.h"
#include "kopphyflash.h"

namespace {

constexpr uint32_t kPnvmLogEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kPnvmLogFailure = KOP_DEBUG_PHY_READS | KOP_DEBUG_PHY_WRITES;  // 0x180
constexpr uint32_t kPnvmLogCortina = KOP_DEBUG_INITIALIZATION;                  // 0x200
constexpr uint32_t kPnvmLogIdNvm = KOP_DEBUG_EEPROM;                             // 0x40000

// Each MDIO port has its own 32-bit register, 4 bytes apart, so port 3 is read at 0x881CC.
constexpr uint32_t kPnvmMdioAddressBase = 0x881C0;  // bit 0: I2C interface; bits 1-4: PHYs in use
// Also one register per port: port 1 is at 0x881B0 and port 3 at 0x881B8.
constexpr uint32_t kPnvmI2cParamsBase = 0x881AC;
constexpr uint32_t kPnvmI2cBitBang = 1u << 8;

// Cortina PHY registers.
constexpr uint32_t kPnvmCortinaWriteMode = 17;
// Receives the magic value below once the image write has ended, just before the EEPROM is
// reloaded.
constexpr uint32_t kPnvmCortinaImageDone = 20;
constexpr uint16_t kPnvmCortinaImageDoneMagic = 0xD232;
// With 100 ms between tries, a Cortina PHY that does not answer is given about 10 seconds before
// the timeout.
constexpr uint32_t kPnvmCortinaTries = 100;
constexpr uint32_t kPnvmCortinaTryMs = 100;
// The Cortina EEPROM's offsets are 16 bits wide.
constexpr uint32_t kPnvmCortinaMaxImage = 0xFFFF;

// Bcm PHY registers.
constexpr uint32_t kPnvmBcmDataLow = 0xA81B;
constexpr uint32_t kPnvmBcmDataHigh = 0xA81C;
// The top two bits carry the result of the upload: they must read 01, so 0x4000 passes while
// 0x0000, 0x8000 and 0xC000 fail.
constexpr uint32_t kPnvmBcmChecksum = 0x400D;
constexpr uint32_t kPnvmBcmRestart = 0x4191;
// Compared with the whole 16-bit register, so one extra bit set counts as not running yet.
constexpr uint16_t kPnvmBcmRunning = 0x2040;
constexpr uint32_t kPnvmBcmPolls = 2000;

// PHY identification NVM.
constexpr uint8_t kPnvmIdNvmAddress = 0xA8;
// An 8-bit register offset reaches exactly these 256 bytes.
constexpr uint32_t kPnvmIdNvmSize = 256;
// Pause after each write of an image. A full 256-byte image is 128 words, so the pauses alone take
// 1.28 seconds.
constexpr uint32_t kPnvmIdNvmWriteMs = 10;

// One 16-bit register write. Value is narrowed to 16 bits when it is sent, which is why the macro
// below splits 32-bit addresses and data into halves.
struct PnvmBcmRow {
    uint32_t Device;
    uint32_t Register;
    uint32_t Value;
};

// W(a) = d through the indirect window of device 1: address low, address high, data low, data
// high, command 9 (a 32-bit write).
#define PNVM_BCM_WRITE(a, d)                                                                        \
    {1, 0xA819, (a) & 0xFFFFu}, {1, 0xA81A, (a) >> 16}, {1, 0xA81B, (d) & 0xFFFFu},                \
        {1, 0xA81C, (d) >> 16}, {1, 0xA817, 9}

// Sent from top to bottom before the first image word. The last rows set the window's address to 0
// and issue command 0x38, and from then on the upload loop writes the two data registers only,
// without address or command. Reordering the end of this table would therefore change where the
// image goes.
const PnvmBcmRow kPnvmBcmPriorUpload[] = {
    {30, 0x418C, 0},
    {30, 0x4188, 0x48F0},
    {30, 0x4186, 0x8000},
    {30, 0x4181, 0x017C},
    {30, 0x4181, 0x0040},
    PNVM_BCM_WRITE(0xC3000000u, 0x00000010u),
    PNVM_BCM_WRITE(0xFFFF0000u, 0xE59F1018u),
    PNVM_BCM_WRITE(0xFFFF0004u, 0xEE091F11u),
    PNVM_BCM_WRITE(0xFFFF0008u, 0xE3A00000u),
    PNVM_BCM_WRITE(0xFFFF000Cu, 0xE3A01806u),
    PNVM_BCM_WRITE(0xFFFF0010u, 0xE8A00002u),
    PNVM_BCM_WRITE(0xFFFF0014u, 0xE1500001u),
    PNVM_BCM_WRITE(0xFFFF0018u, 0x3AFFFFFCu),
    PNVM_BCM_WRITE(0xFFFF001Cu, 0xEAFFFFFEu),
    PNVM_BCM_WRITE(0xFFFF0020u, 0x00040021u),
    {30, 0x4181, 0},
    {1, 0xA81A, 0},
    {1, 0xA819, 0},
    {1, 0xA817, 0x38},
};
// Five single rows, ten window writes of five rows each and four closing rows make 59. The check
// catches a row lost or added by accident.
static_assert(sizeof(kPnvmBcmPriorUpload) / sizeof(kPnvmBcmPriorUpload[0]) == 59);

// Sent after the last image word. It first replaces command 0x38 in the window, then puts 0 at the
// address the earlier table had set to 0x10. The last row sets bit 15, the standard reset bit, in
// control register 0 of device 1, so it has to stay last: the upload then polls that same register
// for the running value.
const PnvmBcmRow kPnvmBcmPostUpload[] = {
    {1, 0xA817, 0},
    PNVM_BCM_WRITE(0xC3000000u, 0u),
    {30, 0x8004, 0x5555},
    {1, 0xA003, 0},
    {1, 0x0000, 0x8000},
};
// Four single rows plus one window write of five rows.
static_assert(sizeof(kPnvmBcmPostUpload) / sizeof(kPnvmBcmPostUpload[0]) == 9);

#undef PNVM_BCM_WRITE

void PnvmEnter(const char* name) { KopDebugPrint(kPnvmLogEntry, "Entering: %s\n", name); }
// The message goes through "%s", so a percent sign in it is printed and not taken as a format.
void PnvmFail(const char* message) { KopDebugPrint(kPnvmLogFailure, "%s", message); }

// Callers may pass a null callback, so the code that moves data can report without testing first.
void PnvmProgress(KOP_PROGRESS_CALLBACK progress, uint32_t percent) {
    if (progress != nullptr) progress(static_cast<uint8_t>(percent & 0xFF));
}

uint32_t PnvmReadMac(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    *value = 0;
    // The value was zeroed first, so a read that fails without storing anything still leaves the
    // caller a defined number.
    return KopReadMacRegister32(handle, offset, value);
}

// ---- Aquantia-family flash ----

enum class PnvmFlashOp { WriteImage, ReadImage, Erase, Read8, Write8 };

// Arguments for all five operations in one bundle. Each operation reads only its own fields:
// Write8 takes Offset and Value, Read8 takes Offset and Out, and Erase takes none, so the defaults
// are enough for the rest.
struct PnvmFlashArgs {
    uint8_t* Bytes = nullptr;
    uint32_t Length = 0;
    uint8_t EraseFirst = 0;
    KOP_PROGRESS_CALLBACK Progress = nullptr;
    uint32_t Offset = 0;
    uint8_t Value = 0;
    uint8_t* Out = nullptr;
};

// Runs an access-layer flash routine at the flash PHY's address, with the caller's PHY address
// selected again afterwards; the image write runs inside the firmware's NVM update flow.
uint32_t PnvmFlashAccess(KOP_ADAPTER_HANDLE handle, PnvmFlashOp op, const PnvmFlashArgs& a, const char* name) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Saved before anything is changed, because the flash may sit behind another PHY than the one
    // the caller is working with.
    const uint32_t previous = KopGetPhyAddress(handle);
    // Single-byte operations are left out of the entry log, so a loop over bytes does not add a
    // line for each one.
    if (op == PnvmFlashOp::WriteImage || op == PnvmFlashOp::ReadImage || op == PnvmFlashOp::Erase) {
        KopDebugPrint(kPnvmLogEntry, "Entering: %s.\n", name);
    }
    if (op == PnvmFlashOp::WriteImage) {
        const uint32_t status = _KopBrakPrepareUpdate(handle);
        // Leaving here needs no cleanup: the PHY address has not been switched yet.
        if (status != KOP_SUCCESS) return status;
    }
    // Within this file only _KopBrakDetectPhyFlash sets PhyNvmAddress, so detection has to come
    // before any flash access for the right PHY to be picked.
    KopSetPhyAddress(handle, state->PhyNvmAddress);
    uint32_t status = KOP_SUCCESS;
    switch (op) {
        case PnvmFlashOp::WriteImage:
            status = _KopAquantiaWritePhyFlashImage(handle, a.Bytes, a.Length, a.EraseFirst, a.Progress);
            break;
        case PnvmFlashOp::ReadImage:
            status = _KopAquantiaReadPhyFlashImage(handle, a.Bytes, a.Length, a.Progress);
            break;
        case PnvmFlashOp::Erase:
            status = _KopAquantiaErasePhyFlash(handle);
            break;
        case PnvmFlashOp::Read8:
            status = _KopAquantiaReadPhyFlash8(handle, a.Offset, a.Out);
            break;
        case PnvmFlashOp::Write8:
            status = _KopAquantiaWritePhyFlash8(handle, a.Offset, a.Value);
            break;
    }
    if (status != KOP_SUCCESS && (op == PnvmFlashOp::WriteImage || op == PnvmFlashOp::Write8)) {
        PnvmFail("Can't write PHY flash image.\n");
    }
    // Runs whether the operation worked or not, so the caller never finds the flash PHY still
    // selected.
    KopSetPhyAddress(handle, previous);
    if (op == PnvmFlashOp::WriteImage) {
        // The update flow was opened successfully above, so it is closed even when the image write
        // failed. An error from closing is returned only if the write itself succeeded; otherwise
        // the earlier write error is the one the caller sees.
        const uint32_t end = _KopBrakCompleteUpdate(handle);
        if (end != KOP_SUCCESS) KopDebugPrint(KOP_DEBUG_FLASH, "Failed to end update step.\n");
        if (status == KOP_SUCCESS) status = end;
    }
    return status;
}

// One pass of PHY resets over the PHYs of the mask: the first failure, or 0.
uint32_t PnvmResetPass(KOP_ADAPTER_HANDLE handle, const KopBrakFamilyState& state, uint32_t mask) {
    // The last PHY visited stays selected when the pass ends, so the caller has to save and
    // restore the address. An empty mask touches no PHY and counts as success.
    uint32_t result = KOP_SUCCESS;
    for (uint32_t i = 0; i < 4; ++i) {
        // Bit i stands for PhyAddress[i]: a mask of 0x5 resets PHYs 0 and 2 and skips 1 and 3.
        if ((mask & (1u << i)) == 0) continue;
        KopSetPhyAddress(handle, state.PhyAddress[i]);
        const uint32_t status = _KopAquantiaWaitForResetCompletion(handle);
        // A failure does not stop the pass. The remaining PHYs still get their reset, and only the
        // first error is kept.
        if (result == KOP_SUCCESS) result = status;
    }
    return result;
}

// ---- Bcm ----

uint32_t PnvmBcmWriteRows(KOP_ADAPTER_HANDLE handle, const PnvmBcmRow* rows, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint32_t status =
            _KopBrakWritePhyRegister16Ex(handle, rows[i].Device, rows[i].Register, static_cast<uint16_t>(rows[i].Value));
        // Order matters in these tables, so the first failed write ends the sequence. Rows already
        // sent are not undone.
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

// Polls register 0 of a device until it reads "running", 1 ms apart.
uint32_t PnvmBcmWaitRunning(KOP_ADAPTER_HANDLE handle, uint32_t device, bool through_dispatcher) {
    // A failed read ends the wait at once with its own error; only a good read of another value
    // uses up a poll. The 2000 polls give at least 2 seconds before the timeout.
    for (uint32_t poll = 0; poll < kPnvmBcmPolls; ++poll) {
        uint16_t value = 0;
        const uint32_t status = through_dispatcher ? KopReadPhyRegister16Ex(handle, device, 0, &value)
                                                   : _KopBrakReadPhyRegister16Ex(handle, device, 0, &value);
        if (status != KOP_SUCCESS) return status;
        if (value == kPnvmBcmRunning) return KOP_SUCCESS;
        KopDelayMilliseconds(1);
    }
    return KOP_TIMEOUT_ERROR;
}

// ---- PHY identification NVM ----

uint32_t PnvmIdNvmReadWord(KOP_ADAPTER_HANDLE handle, const KopBrakFamilyState& state, uint8_t reg, uint16_t* word) {
    // Device address and port come from the state, so _KopBrakGetPhyIdNvmConfiguration must have
    // filled them in before this is called.
    return _KopBrakReadI2CWordByMdioPort(handle, reg, state.PhyIdNvmDeviceAddress, state.PhyIdNvmPort, word);
}

void PnvmIdNvmReadFailed() {
    KopDebugPrint(kPnvmLogIdNvm, "ERROR: Unable to read data.\n");
    KopDebugPrint(kPnvmLogIdNvm, "ERROR: Phy Id NVM byte read failed.\n");
}

// Moves the whole PHY identification NVM image word by word. An odd length moves its last byte
// alone (the read stores only the low byte, the write keeps the neighbour), so nothing past the
// caller's buffer is touched.
uint32_t PnvmIdNvmImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t length, KOP_PROGRESS_CALLBACK progress,
                        bool write) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // A null buffer is accepted together with length 0; the loop then does nothing and the result
    // is that of the lock and register steps.
    if (buffer == nullptr && length != 0) return KOP_INVALID_PARAMETER;
    uint32_t status = KopAcquirePhyFlashOwnership(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_PHY_READS, "ERROR: Failed to acquire PHY NVM ownership\n");
        return status;
    }
    const uint32_t params = kPnvmI2cParamsBase + 4u * state->PhyIdNvmPort;
    uint32_t value = 0;
    status = PnvmReadMac(handle, params, &value);
    // Only the bit-bang bit is cleared; the other bits go back as they were read. If either
    // register access fails, the loop condition skips the transfer and the code still reaches the
    // release at the end.
    if (status == KOP_SUCCESS) status = KopWriteMacRegister32(handle, params, value & ~kPnvmI2cBitBang);
    // Aims at about ten progress reports. For 256 bytes the step is 25, but i is even, so reports
    // come at 0, 50, 100, 150, 200 and 250, as 0, 19, 39, 58, 78 and 97 percent. Under 20 bytes
    // the step is 1, which avoids a division by zero in the test below and reports after each
    // word.
    const uint32_t step = length >= 20 ? length / 10 : 1;
    for (uint32_t i = 0; status == KOP_SUCCESS && i < length; i += 2) {
        const auto reg = static_cast<uint8_t>(i & 0xFF);
        // True only on the last pass of an odd length: 5 bytes go as words at 0 and 2 and a single
        // byte at 4.
        const bool single = i + 1 == length;
        if (write) {
            if (single) {
                status = _KopBrakWriteI2CByteByMdioPort(handle, reg, state->PhyIdNvmDeviceAddress,
                                                        state->PhyIdNvmPort, buffer[i]);
            } else {
                // The byte at the lower offset becomes the low half: bytes 0x34, 0x12 are sent as
                // 0x1234. The read branch splits words the same way, so an image that is written
                // and read back keeps its byte order.
                const auto word = static_cast<uint16_t>(buffer[i + 1] << 8 | buffer[i]);
                status = _KopBrakWriteI2CWordByMdioPort(handle, reg, state->PhyIdNvmDeviceAddress,
                                                        state->PhyIdNvmPort, word);
            }
            // The pause follows each successful write, the last one included, so the device has
            // had its time before ownership is given up.
            if (status == KOP_SUCCESS) KopDelayMilliseconds(kPnvmIdNvmWriteMs);
        } else {
            uint16_t word = 0;
            status = PnvmIdNvmReadWord(handle, *state, reg, &word);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kPnvmLogIdNvm, "ERROR: Phy Id NVM byte read failed.\n");
                // Leaves the loop and not the function, so that ownership is still released below.
                break;
            }
            buffer[i] = static_cast<uint8_t>(word);
            if (!single) buffer[i + 1] = static_cast<uint8_t>(word >> 8);
        }
        if (status == KOP_SUCCESS && progress != nullptr && i % step == 0) {
            // The product is formed in 64 bits so that it can't overflow. As i stays below length,
            // the result is always under 100, and a caller that wants a final 100 has to report it
            // itself.
            PnvmProgress(progress, static_cast<uint32_t>(uint64_t{100} * i / length));
        }
    }
    // Every path after a successful acquire comes through here. The release result is not
    // returned, so the status describes the transfer alone.
    KopReleasePhyFlashOwnership(handle);
    return status;
}

}  // namespace

// ---- PHY flash ownership ----

uint32_t _KopBrakAcquirePhyFlashOwnership(KOP_ADAPTER_HANDLE handle) {
    PnvmEnter(__func__);
    if (_KopBrakState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // NVM ownership is taken first and link management is switched off second; the release
    // function goes the opposite way.
    uint32_t status = KopAcquireFlashOwnership(handle, 1);
    if (status != KOP_SUCCESS) {
        PnvmFail("ERROR: Failed to get NVM ownership (to arbitrate PHY flash access).\n");
        return status;
    }
    status = KopAcquirePhyInterface(handle);
    if (status != KOP_SUCCESS) {
        // Gives back the first lock when the second step fails, so a failed acquire leaves nothing
        // held.
        KopReleaseFlashOwnership(handle);
        PnvmFail("ERROR: Failed to turn off FW link management.\n");
        return status;
    }
    // Set only once both parts are held.
    handle->ExternalPhyNvm.PhyNvmOwned = 1;
    return KOP_SUCCESS;
}

// Undoes the acquire in reverse order: firmware link management comes back on while NVM ownership
// is still held, and PhyNvmOwned is cleared only after both steps have succeeded.
uint32_t _KopBrakReleasePhyFlashOwnership(KOP_ADAPTER_HANDLE handle) {
    PnvmEnter("_KopBrakReleasePhyFlashOwnership");
    if (_KopBrakState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status = KopReleasePhyInterface(handle);
    if (status != KOP_SUCCESS) {
        PnvmFail("ERROR: Failed to turn on FW link management.\n");
        return status;
    }
    status = KopReleaseFlashOwnership(handle);
    if (status != KOP_SUCCESS) {
        PnvmFail("ERROR: Failed to release NVM ownership (to arbitrate PHY flash access).\n");
        return status;
    }
    handle->ExternalPhyNvm.PhyNvmOwned = 0;
    return KOP_SUCCESS;
}

uint32_t _KopBrakAqantiaAcquirePhyFlashOwnership(KOP_ADAPTER_HANDLE handle) {
    PnvmEnter(__func__);
    uint32_t status = _KopBrakAcquirePhyFlashOwnership(handle);
    if (status != KOP_SUCCESS) return status;
    // Runs after the ownership step, so the flash is prepared with NVM ownership held and firmware
    // link management already off.
    status = _KopAquantiaPreparePhyFlash(handle);
    if (status != KOP_SUCCESS) PnvmFail("Can't prepare PHY flash.\n");
    return status;
}

// The flash is released first, while ownership is still held. A failure there is only logged,
// because ownership has to be given back in any case; the status returned is that of the ownership
// release.
uint32_t _KopBrakAqantiaReleasePhyFlashOwnership(KOP_ADAPTER_HANDLE handle) {
    PnvmEnter(__func__);
    if (_KopAquantiaReleasePhyFlash(handle) != KOP_SUCCESS) PnvmFail("Releasing PHY flash failed.\n");
    return _KopBrakReleasePhyFlashOwnership(handle);
}

// ---- Aquantia-family flash ----

uint32_t _KopBrakWritePhyFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length, uint8_t erase_first,
                                   KOP_PROGRESS_CALLBACK progress) {
    PnvmFlashArgs a;
    a.Bytes = image;
    a.Length = length;
    a.EraseFirst = erase_first;
    a.Progress = progress;
    // Passing __func__ makes the shared routine log this function's name and not its own.
    return PnvmFlashAccess(handle, PnvmFlashOp::WriteImage, a, __func__);
}

uint32_t _KopBrakReadPhyFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t length,
                                  KOP_PROGRESS_CALLBACK progress) {
    PnvmFlashArgs a;
    a.Bytes = buffer;
    a.Length = length;
    a.Progress = progress;
    return PnvmFlashAccess(handle, PnvmFlashOp::ReadImage, a, __func__);
}

uint32_t _KopBrakErasePhyFlash(KOP_ADAPTER_HANDLE handle) {
    return PnvmFlashAccess(handle, PnvmFlashOp::Erase, PnvmFlashArgs{}, __func__);
}

uint32_t _KopBrakReadPhyFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    PnvmFlashArgs a;
    a.Offset = offset;
    a.Out = value;
    return PnvmFlashAccess(handle, PnvmFlashOp::Read8, a, __func__);
}

// Unlike the image write, a single byte is written without opening and closing the firmware's
// update flow.
uint32_t _KopBrakWritePhyFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value) {
    PnvmFlashArgs a;
    a.Offset = offset;
    a.Value = value;
    return PnvmFlashAccess(handle, PnvmFlashOp::Write8, a, __func__);
}

// Tries the PHY the caller has selected first, and searches the port's four PHYs only if that one
// gives no flash. A hit stores the PHY's address in PhyNvmAddress, which the flash read, write and
// erase functions select later.
uint32_t _KopBrakDetectPhyFlash(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t previous = KopGetPhyAddress(handle);
    uint32_t status = _KopAquantiaDetectPhyFlash(handle);
    if (status == KOP_SUCCESS) state->PhyNvmAddress = previous;
    // Only "no flash here" or success lets the code go on; any other error means the probe itself
    // failed, and the search is not started.
    if (status != KOP_SUCCESS && status != KOP_FLASH_DOES_NOT_EXIST) return status;
    if (status == KOP_FLASH_DOES_NOT_EXIST) PnvmFail("Can't detect PHY flash on current PHY port.\n");
    // The detected flag decides, not the status: a probe may succeed without the flag being 1, and
    // then the other PHYs are searched too.
    if (handle->ExternalPhyNvm.PhyFlashDetected == 1) return status;

    PnvmFail("Searching for flash on other PHY port.\n");
    static const uint32_t kUp[4] = {0, 1, 2, 3};
    static const uint32_t kDown[4] = {3, 2, 1, 0};
    // Starts at the caller's end of the port: index 0 or 1 searches 0, 1, 2, 3, and index 2 or 3
    // searches 3, 2, 1, 0.
    const uint32_t* order = state->CurrentPhyIndex <= 1 ? kUp : kDown;
    for (uint32_t n = 0; n < 4; ++n) {
        const uint32_t i = order[n];
        KopSetPhyAddress(handle, state->PhyAddress[i]);
        status = _KopAquantiaDetectPhyFlash(handle);
        if (status != KOP_SUCCESS && status != KOP_FLASH_DOES_NOT_EXIST) {
            KopDebugPrint(kPnvmLogFailure, "Error occurs during searching for PHY flash on port %d.\n",
                          static_cast<int>(i));
            // Breaks out instead of returning, so the caller's PHY address is restored below.
            break;
        }
        if (status == KOP_FLASH_DOES_NOT_EXIST) {
            KopDebugPrint(kPnvmLogFailure, "Can't detect PHY flash on PHY port %d.\n", static_cast<int>(i));
        }
        if (handle->ExternalPhyNvm.PhyFlashDetected == 1) {
            KopDebugPrint(kPnvmLogFailure, "PHY flash found on port %d.\n", static_cast<int>(i));
            state->PhyNvmAddress = state->PhyAddress[i];
            break;
        }
    }
    // Needed after a hit as well, since the loop has moved the selection. The status returned is
    // that of the last probe, so a search without a hit normally ends with
    // KOP_FLASH_DOES_NOT_EXIST.
    KopSetPhyAddress(handle, previous);
    return status;
}

// Resets the PHYs that the port's MDIO address register marks as in use, with firmware link
// management off so that it does not work on the PHYs at the same time.
uint32_t _KopBrakAquantiaResetPhy(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t previous = KopGetPhyAddress(handle);
    uint32_t status = KopAcquirePhyInterface(handle);
    if (status != KOP_SUCCESS) return status;
    uint32_t reg = 0;
    // The port number is cut to two bits, which keeps the address within the four registers: port
    // 2 reads 0x881C8.
    status = PnvmReadMac(handle, kPnvmMdioAddressBase + 4u * (state->Hw.dev_caps.mdio_port_num & 3), &reg);
    if (status == KOP_SUCCESS) {
        // Drops the I2C flag in bit 0 and keeps the four PHY bits: a register value of 0x0B gives
        // mask 0x5, PHYs 0 and 2.
        const uint32_t mask = (reg >> 1) & 0xF;
        status = PnvmResetPass(handle, *state, mask);
        // A failure is retried once, over the whole mask and not just the PHY that failed. The
        // result of the second pass replaces the first, so a reset that works the second time
        // counts as success.
        if (status != KOP_SUCCESS) status = PnvmResetPass(handle, *state, mask);
    }
    KopSetPhyAddress(handle, previous);
    KopReleasePhyInterface(handle);
    // The half second is waited on failure too, after the interface has been given back.
    KopDelayMilliseconds(500);
    return status;
}

// ---- Sintrel firmware version ----

uint32_t _KopBrakSintrelGetPhyFirmwareVersionEx(KOP_ADAPTER_HANDLE handle, uint32_t module_type,
                                                KOP_PHY_FW_VERSION* version) {
    PnvmEnter(__func__);
    if (module_type != 0) return KOP_INVALID_PARAMETER;
    if (version == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t a = 0, b = 0, c = 0;
    uint32_t status = _KopBrakReadPhyRegisterSafe16Ex(handle, 30, 0x0020, &a);
    // Each read depends on the one before, and the caller's structure is filled only after all
    // three have worked, so a failure never leaves a mixed version.
    if (status == KOP_SUCCESS) status = _KopBrakReadPhyRegisterSafe16Ex(handle, 30, 0xC885, &b);
    if (status == KOP_SUCCESS) status = _KopBrakReadPhyRegisterSafe16Ex(handle, 30, 0xC88F, &c);
    if (status != KOP_SUCCESS) return status;
    // With a = 0x0203, b = 0x0045 and c = 0x0107 the components are 2, 3, 4, 5 and 7. The marker
    // bit is set in each of them so that a component of 0 can be told from one that was not filled
    // in.
    version->Component[0] = static_cast<uint32_t>(a >> 8) | KOP_PHY_FW_VERSION_PRESENT;
    version->Component[1] = static_cast<uint32_t>(a & 0xFF) | KOP_PHY_FW_VERSION_PRESENT;
    version->Component[2] = static_cast<uint32_t>((b >> 4) & 0xF) | KOP_PHY_FW_VERSION_PRESENT;
    version->Component[3] = static_cast<uint32_t>(b & 0xF) | KOP_PHY_FW_VERSION_PRESENT;
    version->Component[4] = static_cast<uint32_t>(c & 0xFF) | KOP_PHY_FW_VERSION_PRESENT;
    return KOP_SUCCESS;
}

uint32_t _KopBrakSintrelGetPhyFirmwareVersionExString(KOP_ADAPTER_HANDLE handle, uint32_t module_type, char* text,
                                                      uint32_t text_size) {
    // The text changes only if there is room for it and the version could be read; otherwise it
    // stays as the caller set it. The status is KOP_SUCCESS either way.
    KOP_PHY_FW_VERSION v{};
    if (text != nullptr && text_size != 0 &&
        _KopBrakSintrelGetPhyFirmwareVersionEx(handle, module_type, &v) == KOP_SUCCESS) {
        // Strips the marker bit, which would otherwise show up in the printed number. Components
        // are printed in hexadecimal, and snprintf cuts the text to the given size and ends it
        // with a zero.
        const uint32_t mask = ~KOP_PHY_FW_VERSION_PRESENT;
        std::snprintf(text, text_size, "%X.%X.%X.%X.%X", v.Component[0] & mask, v.Component[1] & mask,
                      v.Component[2] & mask, v.Component[3] & mask, v.Component[4] & mask);
    }
    return KOP_SUCCESS;
}

// ---- Cortina EEPROM ----

uint32_t _KopBrakCortinaDetectI2CPhyEeprom(KOP_ADAPTER_HANDLE handle) {
    PnvmEnter(__func__);
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status = KOP_SUCCESS;
    // An earlier hit is reused: the port found then is still in I2cBitBangPort, so the bus is not
    // probed again.
    if (handle->ExternalPhyNvm.PhyEepromDetected != 0) {
        KopDebugPrint(kPnvmLogCortina,
                      "Cortina PHY already detected at port 0x%X. Skipping detection - using previous values.\n",
                      state->I2cBitBangPort);
    } else {
        status = KopAcquirePhyInterface(handle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kPnvmLogCortina, "Can't acquire PHY interface during Cortina PHY discovery\n");
        } else {
            KopDelayMilliseconds(100);
            static const uint8_t kUp[4] = {0, 1, 2, 3};
            static const uint8_t kDown[4] = {3, 2, 1, 0};
            // Begins at the end nearer to this adapter's own port: ports 0 and 1 search upwards,
            // the others downwards from 3.
            const uint8_t* order = state->Hw.port <= 1 ? kUp : kDown;
            bool tried = false;
            bool found = false;
            for (uint32_t n = 0; n < 4 && !found; ++n) {
                uint32_t reg = 0;
                // Ports that can't be read or are not in I2C mode are passed over. Neither case
                // counts as a try or changes the status.
                if (PnvmReadMac(handle, kPnvmMdioAddressBase + 4u * order[n], &reg) != KOP_SUCCESS ||
                    (reg & 1) == 0) {
                    continue;
                }
                tried = true;
                // The detection call takes no port argument, so the port is put into the state
                // before the call. After a hit the loop stops and the value stays for later
                // accesses.
                state->I2cBitBangPort = order[n];
                status = _KopCortinaDetectI2CPhyEeprom(handle);
                if (status == KOP_SUCCESS) {
                    KopDebugPrint(kPnvmLogCortina, "Detected Cortina PHY at port 0x%X\n", order[n]);
                    found = true;
                }
            }
            if (!tried) {
                // A device without any I2C port has no such EEPROM to find, and that is a success.
                // If ports were tried in vain, the status keeps the error of the last one.
                status = KOP_SUCCESS;
            } else if (!found) {
                KopDebugPrint(kPnvmLogCortina, "Can't detected Cortina PHY at port 0x%X\n", order[3]);
            }
        }
    }
    KopReleasePhyInterface(handle);
    KopDebugPrint(kPnvmLogEntry, "Leaving: %s with status 0x%X\n", __func__, status);
    return status;
}

uint32_t _KopBrakCortinaWritePhyEepromImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                           uint8_t /*unused*/, KOP_PROGRESS_CALLBACK progress) {
    PnvmEnter(__func__);
    if (_KopBrakState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Byte 0 comes from the image last, and offsets are 16 bits: an empty image or one past the
    // EEPROM's offsets is refused before anything is written.
    if (image == nullptr || length == 0 || length > kPnvmCortinaMaxImage) return KOP_INVALID_PARAMETER;
    uint32_t status = KopAcquirePhyFlashOwnership(handle);
    if (status != KOP_SUCCESS) {
        KopReleasePhyFlashOwnership(handle);
        return status;
    }
    status = KOP_TIMEOUT_ERROR;
    for (uint32_t t = 0; t < kPnvmCortinaTries; ++t) {
        // The write also serves as the test for readiness: it is repeated until the PHY accepts
        // it, and the image is started only then.
        if (KopWritePhyRegister16(handle, kPnvmCortinaWriteMode, 1) == KOP_SUCCESS) {
            status = KOP_SUCCESS;
            break;
        }
        KopDelayMilliseconds(kPnvmCortinaTryMs);
    }
    if (status != KOP_SUCCESS) {
        KopReleasePhyFlashOwnership(handle);
        return status;
    }
    // Byte 0 is cleared now and gets its real value after all the others. A write that breaks off
    // midway is thus left with 0 in the first byte and not with the start of a complete image.
    _KopCortinaWritePhyEeprom8Unlocked(handle, 0, 0);
    uint32_t byte_status = KOP_SUCCESS;
    // Starts at 1 because byte 0 is handled apart. For a one-byte image the loop does nothing and
    // only the write after it counts.
    for (uint32_t offset = 1; offset < length; ++offset) {
        byte_status = _KopCortinaWritePhyEeprom8Unlocked(handle, offset, image[offset]);
        if (byte_status != KOP_SUCCESS) break;
        // Reports every 256 bytes: in a 1024-byte image offset 256 gives 25. The length limit
        // keeps the product below 6.6 million, far inside 32 bits.
        if ((offset & 0xFF) == 0) PnvmProgress(progress, offset * 100 / length);
    }
    if (byte_status == KOP_SUCCESS) {
        status = _KopCortinaWritePhyEeprom8Unlocked(handle, 0, image[0]);
        if (status != KOP_SUCCESS) {
            KopReleasePhyFlashOwnership(handle);
            return status;
        }
    }
    PnvmProgress(progress, 100);
    // Write mode off, the done marker and the reload all run whatever the step before them
    // returned; the first error among the three is kept.
    uint32_t close = KopWritePhyRegister16(handle, kPnvmCortinaWriteMode, 0);
    const uint32_t done = KopWritePhyRegister16(handle, kPnvmCortinaImageDone, kPnvmCortinaImageDoneMagic);
    if (close == KOP_SUCCESS) close = done;
    const uint32_t reload = _KopCortinaReloadPhyEeprom(handle);
    if (close == KOP_SUCCESS) close = reload;
    KopReleasePhyFlashOwnership(handle);
    // A failed byte write explains more than a closing error, so it wins.
    return byte_status != KOP_SUCCESS ? byte_status : close;
}

uint32_t _KopBrakCortinaReadPhyEepromImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t length,
                                          KOP_PROGRESS_CALLBACK progress) {
    PnvmEnter(__func__);
    if (_KopBrakState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The first probe stores byte 0 into the buffer: an empty buffer is refused.
    if (buffer == nullptr || length == 0 || length > kPnvmCortinaMaxImage) return KOP_INVALID_PARAMETER;
    uint32_t status = KopAcquirePhyFlashOwnership(handle);
    if (status != KOP_SUCCESS) {
        KopReleasePhyFlashOwnership(handle);
        return status;
    }
    status = KOP_TIMEOUT_ERROR;
    for (uint32_t t = 0; t < kPnvmCortinaTries; ++t) {
        // Reads byte 0 until the EEPROM answers. The loop below starts at offset 0 again, so this
        // value is only a probe and is read anew.
        if (_KopCortinaReadPhyEeprom8Unlocked(handle, 0, &buffer[0]) == KOP_SUCCESS) {
            status = KOP_SUCCESS;
            break;
        }
        KopDelayMilliseconds(kPnvmCortinaTryMs);
    }
    // A timeout above skips the loop through its condition, and a failed byte ends it; both still
    // reach the release. Bytes read before a failure stay in the buffer.
    for (uint32_t offset = 0; status == KOP_SUCCESS && offset < length; ++offset) {
        status = _KopCortinaReadPhyEeprom8Unlocked(handle, offset, &buffer[offset]);
        if (status == KOP_SUCCESS && (offset & 0xFF) == 0) PnvmProgress(progress, offset * 100 / length);
    }
    KopReleasePhyFlashOwnership(handle);
    return status;
}

uint32_t _KopBrakCortinaResetPhy(KOP_ADAPTER_HANDLE handle) {
    PnvmEnter(__func__);
    if (_KopBrakState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status = KopAcquirePhyInterface(handle);
    if (status != KOP_SUCCESS) {
        PnvmFail("Can't disable link management.\n");
    } else {
        // The PHY is reset by making it load its EEPROM again, the same step that ends an image
        // write.
        status = _KopCortinaReloadPhyEeprom(handle);
        const uint32_t release = KopReleasePhyInterface(handle);
        // The interface is given back even if the reload failed, and an error from that shows only
        // when the reload itself went well.
        if (status == KOP_SUCCESS) status = release;
    }
    if (status != KOP_SUCCESS) PnvmFail("Can't Reset PHY.\n");
    return status;
}

// ---- Bcm firmware ----

uint32_t _KopBrakBcmUploadFirmware(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                   KOP_PROGRESS_CALLBACK progress) {
    // Takes no lock itself: the caller must hold the PHY interface, as
    // _KopBrakBcmUploadFirmwareModule does.
    PnvmEnter(__func__);
    if (_KopBrakState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr || length == 0) return KOP_INVALID_PARAMETER;
    // Words of four bytes are sent, and this check also keeps image[k + 3] inside the buffer on
    // the last pass.
    if (length % 4 != 0) return KOP_FLASH_IMAGE_BAD;
    uint32_t status =
        PnvmBcmWriteRows(handle, kPnvmBcmPriorUpload, sizeof(kPnvmBcmPriorUpload) / sizeof(kPnvmBcmPriorUpload[0]));
    for (uint32_t k = 0; status == KOP_SUCCESS && k < length; k += 4) {
        // The lowest offset is the lowest byte: 0x78, 0x56, 0x34, 0x12 make 0x12345678. Each byte
        // is widened to 32 bits before the shift, so the top byte is not shifted into the sign bit
        // of an int.
        const uint32_t word = uint32_t{image[k]} | uint32_t{image[k + 1]} << 8 | uint32_t{image[k + 2]} << 16 |
                              uint32_t{image[k + 3]} << 24;
        // High half first, then low half: for 0x12345678, 0x1234 goes to 0xA81C and then 0x5678 to
        // 0xA81B. Keep this order, which is the reverse of the one in the row macro.
        status = _KopBrakWritePhyRegister16Ex(handle, 1, kPnvmBcmDataHigh, static_cast<uint16_t>(word >> 16));
        if (status == KOP_SUCCESS) {
            status = _KopBrakWritePhyRegister16Ex(handle, 1, kPnvmBcmDataLow, static_cast<uint16_t>(word));
        }
        // One report for every 64 words; k = 256 of 1024 bytes gives 25.
        if (status == KOP_SUCCESS && k % 256 == 0) {
            PnvmProgress(progress, static_cast<uint32_t>(uint64_t{100} * k / length));
        }
    }
    // The closing rows, with their reset, are sent only after a complete image, so a broken upload
    // is not started.
    if (status == KOP_SUCCESS) {
        status = PnvmBcmWriteRows(handle, kPnvmBcmPostUpload,
                                  sizeof(kPnvmBcmPostUpload) / sizeof(kPnvmBcmPostUpload[0]));
    }
    if (status != KOP_SUCCESS) {
        PnvmFail("Could not upload PHY firmaware image.\n");
        return status;
    }
    // The reset in the closing rows makes register 0 leave its running value, and its return shows
    // that the processor has come up. The checksum flag is read only after that.
    status = PnvmBcmWaitRunning(handle, 1, false);
    if (status != KOP_SUCCESS) {
        PnvmFail("PHY processor not running after firmware upload\n");
        return status;
    }
    uint16_t checksum = 0;
    // A flag that can't be read is reported as a checksum error too, since the image then can't be
    // confirmed.
    if (_KopBrakReadPhyRegister16Ex(handle, 30, kPnvmBcmChecksum, &checksum) != KOP_SUCCESS ||
        (checksum >> 14) != 1) {
        PnvmFail("PHY firmware uploaded with CRC error\n");
        return KOP_FAILED_CALCULATE_FIRMWARE_CRC_CHECKSUM;
    }
    return KOP_SUCCESS;
}

uint32_t _KopBrakBcmUploadFirmwareModule(KOP_ADAPTER_HANDLE handle, uint32_t module_type, uint8_t* image,
                                         uint32_t length, KOP_PROGRESS_CALLBACK progress) {
    PnvmEnter(__func__);
    if (_KopBrakState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status = KopAcquirePhyInterface(handle);
    if (status != KOP_SUCCESS) {
        PnvmFail("Can't disable link management.\n");
        return status;
    }
    // Module type 0 is the only one accepted. Another type is refused here, with the interface
    // already held, so it takes the same path through the release below.
    status = module_type == 0 ? _KopBrakBcmUploadFirmware(handle, image, length, progress) : KOP_INVALID_PARAMETER;
    if (status != KOP_SUCCESS) PnvmFail("Can't upload PHY FW module.\n");
    KopReleasePhyInterface(handle);
    return status;
}

uint32_t _KopBrakBcmResetPhy(KOP_ADAPTER_HANDLE handle) {
    PnvmEnter(__func__);
    if (_KopBrakState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status = KopAcquirePhyInterface(handle);
    if (status != KOP_SUCCESS) {
        PnvmFail("Can't disable link management.\n");
        PnvmFail("Can't Reset PHY.\n");
        return status;
    }
    // The restart register is written first and given 1 ms; then bit 15 of control register 0
    // resets devices 1 and 3, which are the PMA/PMD and the PCS in the IEEE 802.3 numbering.
    status = KopWritePhyRegister16Ex(handle, 30, kPnvmBcmRestart, 1);
    if (status == KOP_SUCCESS) {
        KopDelayMilliseconds(1);
        status = KopWritePhyRegister16Ex(handle, 1, 0, 0x8000);
    }
    if (status == KOP_SUCCESS) status = KopWritePhyRegister16Ex(handle, 3, 0, 0x8000);
    // Both resets are started before either is waited for. Each wait has its own 2000 polls, so
    // the two together can take over 4 seconds.
    if (status == KOP_SUCCESS) status = PnvmBcmWaitRunning(handle, 1, true);
    if (status == KOP_SUCCESS) status = PnvmBcmWaitRunning(handle, 3, true);
    // Reached from every step after the acquire, because the steps are chained by status and do
    // not return early.
    KopReleasePhyInterface(handle);
    if (status != KOP_SUCCESS) PnvmFail("Can't Reset PHY.\n");
    return status;
}

// ---- PHY identification NVM ----

uint32_t _KopBrakGetPhyIdNvmConfiguration(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Cleared before anything else, so each early return leaves the NVM marked as not supported.
    state->PhyIdNvmSupported = 0;
    PnvmEnter(__func__);
    if (handle->MacType != KOP_BRAK_MAC_SECOND_PF) {
        KopDebugPrint(kPnvmLogIdNvm, "INFO: Skip getting PHY ID NVMR configuration for this device.\n");
        return KOP_INVALID_PARAMETER;
    }
    // The probe takes address and port from the state, so they must be stored before the first
    // read.
    state->PhyIdNvmDeviceAddress = kPnvmIdNvmAddress;
    state->PhyIdNvmPort = 1;
    state->PhyIdNvmSize = kPnvmIdNvmSize;
    state->PhyIdNvmSupported = 1;
    uint16_t word = 0;
    // Reading the word at offset 0 is the whole detection: any answer on port 1 counts, and its
    // content is not checked. Port 3 is tried only after port 1 has failed.
    if (PnvmIdNvmReadWord(handle, *state, 0, &word) == KOP_SUCCESS) {
        KopDebugPrint(kPnvmLogIdNvm, "INFO: PHY ID NVM detected on port 1.\n");
        return KOP_SUCCESS;
    }
    PnvmIdNvmReadFailed();
    state->PhyIdNvmPort = 3;
    if (PnvmIdNvmReadWord(handle, *state, 0, &word) == KOP_SUCCESS) {
        KopDebugPrint(kPnvmLogIdNvm, "INFO: PHY ID NVM detected on port 3.\n");
        return KOP_SUCCESS;
    }
    PnvmIdNvmReadFailed();
    // Finding nothing is not an error: the function still returns KOP_SUCCESS, so callers have to
    // look at PhyIdNvmSupported and not at the status.
    state->PhyIdNvmSupported = 0;
    KopDebugPrint(kPnvmLogIdNvm, "INFO: PHY ID NVM not detected.\n");
    return KOP_SUCCESS;
}

bool _KopBrakIsPhyIdNvmSupported(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return false;
    // Probes the device on each call and does not use an earlier result. A failure is only logged,
    // because the flag has then already been cleared and gives the answer.
    if (_KopBrakGetPhyIdNvmConfiguration(handle) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "ERROR: Unable to get OCP Phy Id Configuration\n");
    }
    return (state->PhyIdNvmSupported & 0xFF) != 0;
}

uint32_t _KopBrakReadPhyIdNvm8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t word = 0;
    // The device is read as a word starting at the wanted offset, and the byte asked for is its
    // low half. The value is stored only on success.
    const uint32_t status = PnvmIdNvmReadWord(handle, *state, static_cast<uint8_t>(offset), &word);
    if (status != KOP_SUCCESS) {
        PnvmIdNvmReadFailed();
        return status;
    }
    *value = static_cast<uint8_t>(word);
    return KOP_SUCCESS;
}

uint32_t _KopBrakWritePhyIdNvm8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Unlike the image write, this adds no 10 ms pause, so a caller that writes several bytes in a
    // row has to allow for the device's write time.
    const uint32_t status = _KopBrakWriteI2CByteByMdioPort(handle, static_cast<uint8_t>(offset),
                                                           state->PhyIdNvmDeviceAddress, state->PhyIdNvmPort, value);
    if (status != KOP_SUCCESS) KopDebugPrint(kPnvmLogIdNvm, "ERROR: Phy Id NVM byte write failed.\n");
    return status;
}

uint32_t _KopBrakReadPhyIdNvmImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t length,
                                   KOP_PROGRESS_CALLBACK progress) {
    return PnvmIdNvmImage(handle, buffer, length, progress, false);
}

uint32_t _KopBrakWritePhyIdNvmImage(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t length,
                                    KOP_PROGRESS_CALLBACK progress) {
    // The flag alone sets the direction: with true, the shared routine only reads from the data,
    // and it takes and releases ownership itself.
    return PnvmIdNvmImage(handle, data, length, progress, true);
}

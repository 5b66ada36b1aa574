// Adapter module 3: the Aquantia PHY's flash through its NVR interface. The shared code's clause 45
// accessors reach the PHY's registers; the PHY semaphore (the port's PHY bits and, on SarvoEM_a, the
// firmware's PHY token) keeps the firmware off the MDIO bus while a command runs.
#include "dravo_phy_flash.h"

#include "dravo_api.h"
#include "dravo_common_swfw.h"
#include "dravo_i.h"
#include "dravo_phy.h"
#include "kop.h"
#include "kopphyflash.h"

namespace {

constexpr uint32_t kMessages = 0x180;            // the PHY flash's error messages
constexpr uint16_t kNvrBusy = 0x8000;            // the command runs
constexpr uint16_t kNvrReadBusy = 0x0100;        // a read's data is not there yet
constexpr uint32_t kCommandPolls = 3000;         // 10 µs apart
constexpr uint32_t kCommandPollMicroseconds = 10;
constexpr uint32_t kFlashBusyChecks = 60;        // 100 µs apart
constexpr uint32_t kFlashBusyMicroseconds = 100;
constexpr uint32_t kSemaphorePauseBytes = 1024;  // the read lets the firmware in this often
constexpr uint32_t kSemaphorePauseMs = 50;
constexpr uint32_t kProgressBytes = 256;

void Enter(const char* name) { KopDebugPrint(KOP_DEBUG_FLASH, "Entering: %s\n", name); }
void Message(const char* text) { KopDebugPrint(kMessages, "%s", text); }

uint32_t PhySemaphoreMask(const dravo_hw& hw) { return hw.phy.phy_semaphore_mask | DRAVO_SWFW_PHY_TOKEN; }

bool TakePhySemaphore(dravo_hw& hw) {
    if (dravo_acquire_swfw_semaphore(&hw, PhySemaphoreMask(hw)) == DRAVO_SUCCESS) return true;
    Message("Can't acquire PHY semaphore.\n");
    return false;
}

void GivePhySemaphoreBack(dravo_hw& hw) { dravo_release_swfw_semaphore(&hw, PhySemaphoreMask(hw)); }

bool NvrWrite(dravo_hw& hw, uint32_t reg, uint16_t value) {
    return dravo_write_phy_reg_mdi(&hw, reg, KOP_AQUANTIA_NVR_DEVICE, value) == DRAVO_SUCCESS;
}
bool NvrRead(dravo_hw& hw, uint32_t reg, uint16_t* value) {
    return dravo_read_phy_reg_mdi(&hw, reg, KOP_AQUANTIA_NVR_DEVICE, value) == DRAVO_SUCCESS;
}

// Polls the NVR control register until the bits of `mask` are clear: success, a failed read
// (KOP_INVALID_PHY_REGISTER) or a timeout.
uint32_t WaitForNvr(dravo_hw& hw, uint16_t mask) {
    for (uint32_t i = 0; i < kCommandPolls; ++i) {
        uint16_t control = 0;
        if (!NvrRead(hw, KOP_DRAVO_NVR_CONTROL, &control)) return KOP_INVALID_PHY_REGISTER;
        if ((control & mask) == 0) return KOP_SUCCESS;
        KopDelayMicroseconds(kCommandPollMicroseconds);
    }
    return KOP_TIMEOUT_ERROR;
}

// The byte at `at` of the image, 0xFF past its end.
uint16_t ImageByte(const uint8_t* image, uint32_t length, uint64_t at) { return at < length ? image[at] : 0xFF; }

// The data words of the dword at `at`: a word whose first byte lies past the image is 0xFFFF.
uint16_t DataWord(const uint8_t* image, uint32_t length, uint64_t at) {
    if (at >= length) return 0xFFFF;
    return static_cast<uint16_t>(ImageByte(image, length, at) | ImageByte(image, length, at + 1) << 8);
}

// Programs the page's 64 dwords; the last goes without the "more" bit, which ends the program.
uint32_t ProgramPage(dravo_hw& hw, bool data_flash, const uint8_t* image, uint32_t length, uint32_t offset) {
    const uint16_t write = data_flash ? KOP_DRAVO_NVR_WRITE_DATAFLASH : KOP_DRAVO_NVR_WRITE;
    for (uint32_t e = 0; e < KOP_AQUANTIA_PHY_FLASH_PAGE_SIZE; e += 4) {
        const uint64_t at = uint64_t{offset} + e;
        const bool last = e == KOP_AQUANTIA_PHY_FLASH_PAGE_SIZE - 4;
        if (!NvrWrite(hw, KOP_DRAVO_NVR_DATA_LOW, DataWord(image, length, at))) {
            Message("Can't DataLow command to NVR.");
            return KOP_INVALID_PHY_REGISTER;
        }
        if (!NvrWrite(hw, KOP_DRAVO_NVR_DATA_HIGH, DataWord(image, length, at + 2))) {
            Message("Can't DataHi command to NVR.");
            return KOP_INVALID_PHY_REGISTER;
        }
        if (!NvrWrite(hw, KOP_DRAVO_NVR_CONTROL, last ? write : static_cast<uint16_t>(write | KOP_DRAVO_NVR_WRITE_MORE))) {
            Message("Can't write command to NVR.");
            return KOP_INVALID_PHY_REGISTER;
        }
        const uint32_t status = WaitForNvr(hw, kNvrBusy);
        if (status != KOP_SUCCESS) {
            Message("NVR command error.");
            return status;
        }
    }
    return KOP_SUCCESS;
}

// Reads `length` bytes from the flash offset set before; the semaphore is held on entry and, when
// `held` says so, on return.
uint32_t ReadImage(dravo_hw& hw, uint8_t* buffer, uint32_t length, KOP_PROGRESS_CALLBACK progress, bool& held) {
    for (uint64_t i = 0; i < length; i += 4) {
        if (!NvrWrite(hw, KOP_DRAVO_NVR_CONTROL, KOP_DRAVO_NVR_READ)) {
            Message("Can't write command to NVR.");
            return KOP_INVALID_PHY_REGISTER;
        }
        const uint32_t status = WaitForNvr(hw, kNvrBusy | kNvrReadBusy);
        if (status != KOP_SUCCESS) {
            Message("PHY flash read error.");
            return status;
        }
        uint16_t low = 0;
        uint16_t high = 0;
        if (!NvrRead(hw, KOP_DRAVO_NVR_DATA_LOW, &low) || !NvrRead(hw, KOP_DRAVO_NVR_DATA_HIGH, &high)) {
            Message("Can't read data from PHY flash.");
            return KOP_INVALID_PHY_REGISTER;
        }
        // Only the bytes below the length: a length that is no multiple of 4 ends inside the last dword.
        const uint8_t bytes[4] = {static_cast<uint8_t>(low), static_cast<uint8_t>(low >> 8), static_cast<uint8_t>(high),
                                  static_cast<uint8_t>(high >> 8)};
        for (uint64_t b = 0; b < 4 && i + b < length; ++b) buffer[i + b] = bytes[b];
        if (i % kSemaphorePauseBytes == 0) {
            // Let the firmware reach its PHY for a moment.
            GivePhySemaphoreBack(hw);
            held = false;
            KopDelayMilliseconds(kSemaphorePauseMs);
            if (!TakePhySemaphore(hw)) return KOP_RESOURCE_BUSY;
            held = true;
        }
        if (i % kProgressBytes == 0 && progress != nullptr) progress(static_cast<uint8_t>(i * 100 / length));
    }
    return KOP_SUCCESS;
}

}  // namespace

uint32_t _KopDravoWriteAquantiaPhyFlashPage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                            uint32_t offset) {
    Enter(__func__);
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    dravo_hw& hw = state->hw;
    uint32_t status = KOP_RESOURCE_BUSY;
    if (TakePhySemaphore(hw)) {
        const bool data_flash = handle->ExternalPhyNvm.PhyFlashKind == KOP_AQUANTIA_DATAFLASH_KIND;
        status = ProgramPage(hw, data_flash, image, length, offset);
        GivePhySemaphoreBack(hw);
    }
    // The flash programs the page after the interface has taken it.
    for (uint32_t i = 0; i < kFlashBusyChecks; ++i) {
        if (!_KopAquantiaIsPhyFlashBusy(handle)) return status;
        KopDelayMicroseconds(kFlashBusyMicroseconds);
    }
    return KOP_TIMEOUT_ERROR;
}

uint32_t _KopDravoReadAquantiaPhyFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t length,
                                            KOP_PROGRESS_CALLBACK progress) {
    Enter(__func__);
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = KopAcquirePhyFlashOwnership(handle);
    if (status != KOP_SUCCESS) {
        Message("Waiting for NVR interface timeout.\n");
        return status;
    }
    dravo_hw& hw = state->hw;
    status = _KopAquantiaChangePhyNvrConfig(handle, 4, 1, 3);
    if (status == KOP_SUCCESS) {
        status = _KopAquantiaSetPhyFlashOffset(handle, 0);
        if (status != KOP_SUCCESS) Message("Can't set required offset for write.\n");
    }
    if (status == KOP_SUCCESS) {
        bool held = TakePhySemaphore(hw);
        status = held ? ReadImage(hw, buffer, length, progress, held) : KOP_RESOURCE_BUSY;
        if (held) GivePhySemaphoreBack(hw);
        if (status == KOP_SUCCESS && progress != nullptr) progress(100);
    }
    KopReleasePhyFlashOwnership(handle);
    return status;
}

uint32_t _KopDravoAcquirePhyFlashOwnership(KOP_ADAPTER_HANDLE handle) {
    const uint32_t status = KopAcquireFlashOwnership(handle, 1);
    if (status != KOP_SUCCESS) Message("ERROR: Failed to get NVM ownership (to arbitrate PHY flash access).\n");
    return status;
}

uint32_t _KopDravoReleasePhyFlashOwnership(KOP_ADAPTER_HANDLE handle) {
    const uint32_t status = KopReleaseFlashOwnership(handle);
    if (status != KOP_SUCCESS) Message("ERROR: Failed to release NVM ownership (to arbitrate PHY flash access).\n");
    return status;
}

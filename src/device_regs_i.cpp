// The register and PHY dispatchers that add to the plain dispatcher: the debug trace of every MAC,
// PHY, mPHY and sideband register access, and the external-PHY NVM dispatchers with detection on
// first use, range checks against the detected size and ownership bookkeeping.
#include <cstring>

#include "kopadapter.h"
#include "kopdebug.h"
#include "kopdispatch.h"
#include "kopflashdisp.h"
#include "kopstatus.h"

namespace {

constexpr uint32_t kNvmWarnings = 0x80180;  // external-PHY NVM warnings
constexpr uint32_t kFailureLines = 0x810000;
constexpr uint32_t kPhyFwVersionSize = 8;

bool RegsIsHandleValid(KOP_ADAPTER_HANDLE handle) { return _KopIsAdapterHandleValid(handle, __FILE__, __LINE__); }

// The slot's status, an empty slot counting as 0xC86A0003.
template <typename Slot, typename... A>
uint32_t CallOrNotImplemented(Slot slot, KOP_ADAPTER_HANDLE handle, A... arguments) {
    return slot == nullptr ? KOP_NOT_IMPLEMENTED : slot(handle, arguments...);
}

// ---- external-PHY NVM: what each kind of NVM uses ----

struct PhyFlash {
    static constexpr const char* kRangeMessage = "Specified offset is not in range of FLASH.\n";
    static uint8_t Detected(KOP_ADAPTER_HANDLE h) { return h->ExternalPhyNvm.PhyFlashDetected; }
    static uint32_t Size(KOP_ADAPTER_HANDLE h) { return h->ExternalPhyNvm.PhyFlashSize; }
    static auto DetectSlot(KOP_ADAPTER_HANDLE h) { return h->Functions.DetectPhyFlash; }
    static auto ReadSlot(KOP_ADAPTER_HANDLE h) { return h->Functions.ReadPhyFlash8; }
    static auto WriteSlot(KOP_ADAPTER_HANDLE h) { return h->Functions.WritePhyFlash8; }
    static auto ReadImageSlot(KOP_ADAPTER_HANDLE h) { return h->Functions.ReadPhyFlashImage; }
    static auto WriteImageSlot(KOP_ADAPTER_HANDLE h) { return h->Functions.WritePhyFlashImage; }
};

struct PhyEeprom {
    static constexpr const char* kRangeMessage = "Specified offset is not in range of EEPROM.\n";
    static uint8_t Detected(KOP_ADAPTER_HANDLE h) { return h->ExternalPhyNvm.PhyEepromDetected; }
    static uint32_t Size(KOP_ADAPTER_HANDLE h) { return h->ExternalPhyNvm.PhyEepromSize; }
    static auto DetectSlot(KOP_ADAPTER_HANDLE h) { return h->Functions.DetectPhyEeprom; }
    static auto ReadSlot(KOP_ADAPTER_HANDLE h) { return h->Functions.ReadPhyEeprom8; }
    static auto WriteSlot(KOP_ADAPTER_HANDLE h) { return h->Functions.WritePhyEeprom8; }
    static auto ReadImageSlot(KOP_ADAPTER_HANDLE h) { return h->Functions.ReadPhyEepromImage; }
    static auto WriteImageSlot(KOP_ADAPTER_HANDLE h) { return h->Functions.WritePhyEepromImage; }
};

// Runs the family's detection unless it already detected the NVM (flag exactly 1).
template <typename Nvm>
uint32_t Detect(KOP_ADAPTER_HANDLE handle) {
    if (Nvm::Detected(handle) == 1) return KOP_SUCCESS;
    return CallOrNotImplemented(Nvm::DetectSlot(handle), handle);
}

// A byte offset must lie inside the detected NVM: offsets 0 to size - 1.
template <typename Nvm>
bool IsOffsetInRange(KOP_ADAPTER_HANDLE handle, uint32_t offset) {
    if (offset < Nvm::Size(handle)) return true;
    KopDebugPrint(kNvmWarnings, "%s", Nvm::kRangeMessage);
    return false;
}

template <typename Nvm>
uint32_t ReadNvm8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    if (value == nullptr || !RegsIsHandleValid(handle)) return KOP_INVALID_PARAMETER;
    const uint32_t status = Detect<Nvm>(handle);
    if (status != KOP_SUCCESS) return status;
    if (!IsOffsetInRange<Nvm>(handle, offset)) return KOP_INVALID_PARAMETER;
    return CallOrNotImplemented(Nvm::ReadSlot(handle), handle, offset, value);
}

// A failed detection is reported as such; after a successful one the offset must lie inside the
// NVM before the family is asked to write.
template <typename Nvm>
uint32_t WriteNvm8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value) {
    if (!RegsIsHandleValid(handle)) return KOP_INVALID_PARAMETER;
    const uint32_t status = Detect<Nvm>(handle);
    if (status != KOP_SUCCESS) return status;
    if (!IsOffsetInRange<Nvm>(handle, offset)) return KOP_INVALID_PARAMETER;
    return CallOrNotImplemented(Nvm::WriteSlot(handle), handle, offset, value);
}

template <typename Nvm>
uint32_t WriteNvmImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size, uint8_t flag,
                       KOP_PROGRESS_CALLBACK progress) {
    if (image == nullptr || !RegsIsHandleValid(handle)) return KOP_INVALID_PARAMETER;
    const uint32_t status = Detect<Nvm>(handle);
    if (status != KOP_SUCCESS) return status;
    if (size > Nvm::Size(handle)) {
        KopDebugPrint(kNvmWarnings, "Flash size is too small to fit image.\n");
        return KOP_INVALID_PARAMETER;
    }
    return CallOrNotImplemented(Nvm::WriteImageSlot(handle), handle, image, size, flag, progress);
}

template <typename Nvm>
uint32_t ReadNvmImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t size, KOP_PROGRESS_CALLBACK progress) {
    if (buffer == nullptr || !RegsIsHandleValid(handle)) return KOP_INVALID_PARAMETER;
    const uint32_t status = Detect<Nvm>(handle);
    if (status != KOP_SUCCESS) return status;
    if (size < Nvm::Size(handle)) {
        KopDebugPrint(kNvmWarnings, "Buffer is too small to fit image.\n");
        return KOP_INVALID_PARAMETER;
    }
    return CallOrNotImplemented(Nvm::ReadImageSlot(handle), handle, buffer, size, progress);
}

}  // namespace

// ---- MAC registers ----
// With the trace off the family's accessor is the whole call (a tail call: registers are read one
// dword per request); with it on, the access is traced once it succeeded.

namespace {

template <typename T>
[[gnu::noinline]] uint32_t TracedMacRead(uint32_t (*slot)(KOP_ADAPTER_HANDLE, uint32_t, T*), KOP_ADAPTER_HANDLE handle,
                                         uint32_t offset, T* value, const char* format) {
    const uint32_t status = slot(handle, offset, value);
    if (status == KOP_SUCCESS) KopDebugPrint(KOP_DEBUG_MAC_READS, format, offset, static_cast<uint32_t>(*value));
    return status;
}

template <typename T>
[[gnu::noinline]] uint32_t TracedMacWrite(uint32_t (*slot)(KOP_ADAPTER_HANDLE, uint32_t, T), KOP_ADAPTER_HANDLE handle,
                                          uint32_t offset, T value, const char* format) {
    const uint32_t status = slot(handle, offset, value);
    if (status == KOP_SUCCESS) KopDebugPrint(KOP_DEBUG_MAC_WRITES, format, offset, static_cast<uint32_t>(value));
    return status;
}

template <typename T>
uint32_t ReadMac(uint32_t (*slot)(KOP_ADAPTER_HANDLE, uint32_t, T*), KOP_ADAPTER_HANDLE handle, uint32_t offset,
                 T* value, const char* format) {
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    if (!KopIsDebugPrintEnabled(KOP_DEBUG_MAC_READS)) [[likely]] {
        return slot(handle, offset, value);
    }
    return TracedMacRead(slot, handle, offset, value, format);
}

template <typename T>
uint32_t WriteMac(uint32_t (*slot)(KOP_ADAPTER_HANDLE, uint32_t, T), KOP_ADAPTER_HANDLE handle, uint32_t offset,
                  T value, const char* format) {
    if (slot == nullptr) return KOP_NOT_IMPLEMENTED;
    if (!KopIsDebugPrintEnabled(KOP_DEBUG_MAC_WRITES)) [[likely]] {
        return slot(handle, offset, value);
    }
    return TracedMacWrite(slot, handle, offset, value, format);
}

}  // namespace

uint32_t KopReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    if (value == nullptr || !RegsIsHandleValid(handle)) return KOP_INVALID_PARAMETER;
    return ReadMac(handle->Functions.ReadMacRegister32, handle, offset, value,
                   "Read  MAC Register offset 0x%08x = 0x%08x\n");
}

uint32_t KopReadMacRegister16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value) {
    if (value == nullptr || !RegsIsHandleValid(handle)) return KOP_INVALID_PARAMETER;
    return ReadMac(handle->Functions.ReadMacRegister16, handle, offset, value,
                   "Read MAC Register (16-bit) offset 0x%08x = 0x%04x\n");
}

uint32_t KopReadMacRegister8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    if (value == nullptr || !RegsIsHandleValid(handle)) return KOP_INVALID_PARAMETER;
    return ReadMac(handle->Functions.ReadMacRegister8, handle, offset, value,
                   "Read MAC Register (8-bit) offset 0x%08x = 0x%02x\n");
}

uint32_t KopWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    if (!RegsIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    return WriteMac(handle->Functions.WriteMacRegister32, handle, offset, value,
                    "Write MAC Register offset 0x%08x = 0x%08x\n");
}

uint32_t KopWriteMacRegister16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value) {
    if (!RegsIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    return WriteMac(handle->Functions.WriteMacRegister16, handle, offset, value,
                    "Write MAC Register (16-bit) offset 0x%08x = 0x%04x\n");
}

uint32_t KopWriteMacRegister8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value) {
    if (!RegsIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    return WriteMac(handle->Functions.WriteMacRegister8, handle, offset, value,
                    "Write MAC Register (8-bit) offset 0x%08x = 0x%02x\n");
}

// ---- PHY, mPHY and sideband registers ----

uint32_t KopReadPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value) {
    if (!RegsIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t status = CallOrNotImplemented(handle->Functions.ReadPhyRegister16, handle, reg, value);
    if (status == KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_PHY_READS, "Read PHY Register offset 0x%08x = 0x%04x\n", reg, *value);
    } else {
        KopDebugPrint(KOP_DEBUG_PHY_READS, "FAILED to read PHY Register offset 0x%08x\n", reg);
    }
    return status;
}

uint32_t KopReadPhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t page, uint32_t reg, uint16_t* value) {
    if (!RegsIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t status = CallOrNotImplemented(handle->Functions.ReadPhyRegister16Ex, handle, page, reg, value);
    if (status == KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_PHY_READS, "Read PHY Register page 0x%04x, offset 0x%08x = 0x%04x\n", page, reg,
                      *value);
    } else {
        KopDebugPrint(KOP_DEBUG_PHY_READS, "FAILED to read PHY Register page 0x%04x, offset 0x%08x\n", page, reg);
    }
    return status;
}

uint32_t KopWritePhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value) {
    if (!RegsIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t status = CallOrNotImplemented(handle->Functions.WritePhyRegister16, handle, reg, value);
    if (status == KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_PHY_WRITES, "Write PHY Register offset 0x%08x = 0x%04x\n", reg, value);
    } else {
        KopDebugPrint(KOP_DEBUG_PHY_WRITES, "FAILED to Write PHY Register offset 0x%08x\n", reg);
    }
    return status;
}

uint32_t KopWritePhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t page, uint32_t reg, uint16_t value) {
    if (!RegsIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t status = CallOrNotImplemented(handle->Functions.WritePhyRegister16Ex, handle, page, reg, value);
    if (status == KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_PHY_WRITES, "Write PHY Register page 0x%04x, offset 0x%08x = 0x%04x\n", page, reg,
                      value);
    } else {
        KopDebugPrint(KOP_DEBUG_PHY_WRITES, "FAILED to Write PHY Register page 0x%04x, offset 0x%08x\n", page, reg);
    }
    return status;
}

uint32_t KopReadMphyRegister32(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t* value) {
    if (!RegsIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t status = CallOrNotImplemented(handle->Functions.ReadMphyRegister32, handle, reg, value);
    if (status == KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_PHY_READS, "Read mPHY Register offset 0x%08x = 0x%04x\n", reg, *value);
    } else {
        KopDebugPrint(KOP_DEBUG_PHY_READS, "FAILED to read mPHY Register offset 0x%08x\n", reg);
    }
    return status;
}

uint32_t KopWriteMphyRegister32(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value, uint8_t function_override) {
    if (!RegsIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t status =
        CallOrNotImplemented(handle->Functions.WriteMphyRegister32, handle, reg, value, function_override);
    if (status == KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_PHY_WRITES, "Write mPHY Register offset 0x%08x = 0x%04x\n", reg, value);
    } else {
        KopDebugPrint(KOP_DEBUG_PHY_WRITES, "FAILED to Write mPHY Register offset 0x%08x\n", reg);
    }
    return status;
}

uint32_t KopReadSBVbusRegister32(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t destination, uint32_t* value) {
    if (!RegsIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t status =
        CallOrNotImplemented(handle->Functions.ReadSBVbusRegister32, handle, reg, destination, value);
    if (status == KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_PHY_READS, "Read SB VBUS Register offset 0x%08x = 0x%08x\n", reg, *value);
    } else {
        KopDebugPrint(KOP_DEBUG_PHY_READS, "FAILED to read SB VBUS Register offset 0x%08x\n", reg);
    }
    return status;
}

uint32_t KopWriteSBVbusRegister32(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t destination, uint32_t value) {
    if (!RegsIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t status =
        CallOrNotImplemented(handle->Functions.WriteSBVbusRegister32, handle, reg, destination, value);
    if (status == KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_PHY_WRITES, "Written SB VBUS Register offset 0x%08x = 0x%08x\n", reg, value);
    } else {
        KopDebugPrint(KOP_DEBUG_PHY_WRITES, "FAILED to write SB VBUS Register offset 0x%08x\n", reg);
    }
    return status;
}

// ---- PHY identity and mPHY modes ----

uint32_t KopGetPhyIdUpperWord(KOP_ADAPTER_HANDLE handle, uint16_t* upper_word) {
    if (upper_word == nullptr || !RegsIsHandleValid(handle)) return KOP_INVALID_PARAMETER;
    uint32_t phy_id = 0;
    if (const auto slot = handle->Functions.GetPhyId; slot != nullptr) slot(handle, &phy_id);
    *upper_word = static_cast<uint16_t>(phy_id >> 16);
    return KOP_SUCCESS;
}

// The three mode switches share one entry line.
using MphyModeSlot = uint32_t (*)(KOP_ADAPTER_HANDLE);
static uint32_t SetMphyMode(KOP_ADAPTER_HANDLE handle, MphyModeSlot KOP_ADAPTER_FUNCTIONS::*member) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Enter KopSetMphyGbeMode function\n");
    if (!RegsIsHandleValid(handle)) return KOP_INVALID_PARAMETER;
    return CallOrNotImplemented(handle->Functions.*member, handle);
}

uint32_t KopSetMphyGbeMode(KOP_ADAPTER_HANDLE handle) {
    return SetMphyMode(handle, &KOP_ADAPTER_FUNCTIONS::SetMphyGbeMode);
}

uint32_t KopSetMphyWendroMode(KOP_ADAPTER_HANDLE handle) {
    return SetMphyMode(handle, &KOP_ADAPTER_FUNCTIONS::SetMphyWendroMode);
}

uint32_t KopSetMphyLoopbackInWendroMode(KOP_ADAPTER_HANDLE handle) {
    return SetMphyMode(handle, &KOP_ADAPTER_FUNCTIONS::SetMphyLoopbackInWendroMode);
}

// ---- external-PHY NVM: kind, detection and sizes ----

uint32_t KopGetExternalPhyNvmType(KOP_ADAPTER_HANDLE handle) {
    if (!RegsIsHandleValid(handle)) return 0;
    return handle->ExternalPhyNvmType;
}

uint32_t KopDetectPhyFlash(KOP_ADAPTER_HANDLE handle, KOP_PHY_FLASH_INFO* info) {
    if (info == nullptr || !RegsIsHandleValid(handle)) return KOP_INVALID_PARAMETER;
    const uint32_t status = Detect<PhyFlash>(handle);
    const KOP_EXTERNAL_PHY_NVM& nvm = handle->ExternalPhyNvm;
    std::memset(info, 0, sizeof(*info));
    info->Manufacturer = nvm.PhyFlashManufacturer;
    info->Kind = nvm.PhyFlashKind;
    info->Size = nvm.PhyFlashSize;
    info->Detected = nvm.PhyFlashDetected;
    info->Owned = nvm.PhyNvmOwned;
    return status;
}

uint32_t KopDetectPhyEeprom(KOP_ADAPTER_HANDLE handle, KOP_PHY_EEPROM_INFO* info) {
    if (info == nullptr || !RegsIsHandleValid(handle)) return KOP_INVALID_PARAMETER;
    const uint32_t status = Detect<PhyEeprom>(handle);
    const KOP_EXTERNAL_PHY_NVM& nvm = handle->ExternalPhyNvm;
    std::memset(info, 0, sizeof(*info));
    info->Size = nvm.PhyEepromSize;
    info->Detected = nvm.PhyEepromDetected;
    info->PhyAddress = nvm.CortinaPhyAddress;
    return status;
}

uint32_t KopGetPhyFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    if (size == nullptr || !RegsIsHandleValid(handle)) return KOP_INVALID_PARAMETER;
    const uint32_t status = Detect<PhyFlash>(handle);
    *size = PhyFlash::Size(handle);
    return status;
}

uint32_t KopGetPhyEepromSize(KOP_ADAPTER_HANDLE handle, uint32_t* size) {
    if (size == nullptr || !RegsIsHandleValid(handle)) return KOP_INVALID_PARAMETER;
    const uint32_t status = Detect<PhyEeprom>(handle);
    *size = PhyEeprom::Size(handle);
    return status;
}

// ---- external-PHY NVM: bytes and images ----

uint32_t KopReadPhyFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    return ReadNvm8<PhyFlash>(handle, offset, value);
}

uint32_t KopReadPhyEeprom8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    return ReadNvm8<PhyEeprom>(handle, offset, value);
}

uint32_t KopWritePhyFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value) {
    return WriteNvm8<PhyFlash>(handle, offset, value);
}

uint32_t KopWritePhyEeprom8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value) {
    return WriteNvm8<PhyEeprom>(handle, offset, value);
}

uint32_t KopWritePhyFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size, uint8_t erase_first,
                               KOP_PROGRESS_CALLBACK progress) {
    return WriteNvmImage<PhyFlash>(handle, image, size, erase_first, progress);
}

uint32_t KopWritePhyEepromImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t size, uint8_t flag,
                                KOP_PROGRESS_CALLBACK progress) {
    return WriteNvmImage<PhyEeprom>(handle, image, size, flag, progress);
}

uint32_t KopReadPhyFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t size,
                              KOP_PROGRESS_CALLBACK progress) {
    return ReadNvmImage<PhyFlash>(handle, buffer, size, progress);
}

uint32_t KopReadPhyEepromImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t size,
                               KOP_PROGRESS_CALLBACK progress) {
    return ReadNvmImage<PhyEeprom>(handle, buffer, size, progress);
}

// ---- PHY flash ownership and the PHY interface ----

uint32_t KopAcquirePhyFlashOwnership(KOP_ADAPTER_HANDLE handle) {
    if (!RegsIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (handle->ExternalPhyNvm.PhyNvmOwned != 0) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Warning! Trying to reacquire PHY FLASH ownership!\n");
        return KOP_SUCCESS;
    }
    const uint32_t status = CallOrNotImplemented(handle->Functions.AcquirePhyFlashOwnership, handle);
    if (status == KOP_SUCCESS) handle->ExternalPhyNvm.PhyNvmOwned = 1;
    return status;
}

uint32_t KopReleasePhyFlashOwnership(KOP_ADAPTER_HANDLE handle) {
    if (!RegsIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (handle->ExternalPhyNvm.PhyNvmOwned == 0) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Warning! Trying to release FLASH ownership that was not acquired!\n");
        return KOP_SUCCESS;
    }
    const uint32_t status = CallOrNotImplemented(handle->Functions.ReleasePhyFlashOwnership, handle);
    if (status == KOP_SUCCESS) handle->ExternalPhyNvm.PhyNvmOwned = 0;
    return status;
}

uint32_t KopAcquirePhyInterface(KOP_ADAPTER_HANDLE handle) {
    if (!RegsIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (handle->PhyInterfaceHeld != 0) return KOP_SUCCESS;
    const uint32_t status = CallOrNotImplemented(handle->Functions.AcquirePhyInterface, handle);
    if (status == KOP_SUCCESS) handle->PhyInterfaceHeld = 1;
    return status;
}

uint32_t KopReleasePhyInterface(KOP_ADAPTER_HANDLE handle) {
    if (!RegsIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (handle->PhyInterfaceHeld == 0) return KOP_SUCCESS;
    const uint32_t status = CallOrNotImplemented(handle->Functions.ReleasePhyInterface, handle);
    if (status == KOP_SUCCESS) handle->PhyInterfaceHeld = 0;
    return status;
}

// ---- PHY identity NVM ----

bool KopIsPhyIdNvmSupported(KOP_ADAPTER_HANDLE handle) {
    if (!RegsIsHandleValid(handle)) {
        KopDebugPrint(KOP_DEBUG_FLASH, "Invalid adapter handle passed to KopIsPhyIdNvmSupported function.\n");
        return false;
    }
    uint32_t mode = 0;
    const uint32_t status = CallOrNotImplemented(handle->Functions.GetFirmwareRecoveryMode, handle, &mode);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kFailureLines, "Firmware recovery mode read failed with status code %d: %s\n",
                      static_cast<int>(status), KopStatusTextOrUnknown(status));
        KopDebugPrint(KOP_DEBUG_FLASH, "Can't get reocovery mode type.\n");
        return false;
    }
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Firmware recovery mode read successfully.\n");
    if (mode != 0) return false;
    const auto slot = handle->Functions.IsPhyIdNvmSupported;
    return slot != nullptr && slot(handle);
}

// The PHY identity NVM is reachable only when the family supports it and the firmware is not in
// recovery mode.
static uint32_t CheckPhyIdNvm(KOP_ADAPTER_HANDLE handle) {
    if (!RegsIsHandleValid(handle)) return KOP_ADAPTER_HANDLE_INVALID;
    if (!KopIsPhyIdNvmSupported(handle)) return KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE;
    return KOP_SUCCESS;
}

uint32_t KopWritePhyIdNvm8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value) {
    const uint32_t status = CheckPhyIdNvm(handle);
    if (status != KOP_SUCCESS) return status;
    return CallOrNotImplemented(handle->Functions.WritePhyIdNvm8, handle, offset, value);
}

uint32_t KopReadPhyIdNvm8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value) {
    const uint32_t status = CheckPhyIdNvm(handle);
    if (status != KOP_SUCCESS) return status;
    return CallOrNotImplemented(handle->Functions.ReadPhyIdNvm8, handle, offset, value);
}

uint32_t KopWritePhyIdNvmImage(KOP_ADAPTER_HANDLE handle, uint8_t* data, uint32_t length,
                               KOP_PROGRESS_CALLBACK progress) {
    const uint32_t status = CheckPhyIdNvm(handle);
    if (status != KOP_SUCCESS) return status;
    return CallOrNotImplemented(handle->Functions.WritePhyIdNvmImage, handle, data, length, progress);
}

uint32_t KopReadPhyIdNvmImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t length,
                              KOP_PROGRESS_CALLBACK progress) {
    const uint32_t status = CheckPhyIdNvm(handle);
    if (status != KOP_SUCCESS) return status;
    return CallOrNotImplemented(handle->Functions.ReadPhyIdNvmImage, handle, buffer, length, progress);
}

// ---- PHY firmware version ----

uint32_t KopGetPhyFwVersion(KOP_ADAPTER_HANDLE handle, uint8_t* version, uint8_t size) {
    if (version == nullptr || size != kPhyFwVersionSize || !RegsIsHandleValid(handle)) return KOP_INVALID_PARAMETER;
    return CallOrNotImplemented(handle->Functions.GetPhyFwVersion, handle, version, size);
}

uint32_t KopGetPhyFwVersionFromNvmBank(KOP_ADAPTER_HANDLE handle, uint8_t* version, uint8_t size, uint8_t bank,
                                       uint8_t part_number, uint32_t purpose) {
    if (version == nullptr || size != kPhyFwVersionSize || !RegsIsHandleValid(handle)) return KOP_INVALID_PARAMETER;
    return CallOrNotImplemented(handle->Functions.GetPhyFwVersionFromNvmBank, handle, version, size, bank, part_number,
                                purpose);
}

// 100G shadow RAM on a blank flash, through the SPI controller: the software checksum of the valid
// bank, its update in the flash, and the rewrite of one MAC address of the preserved-fields area.
#include <cstring>

#include "halv_eeprom.h"
#include "halv_flash.h"
#include "halv_i.h"
#include "halv_nvm.h"
#include "kop.h"

namespace {

constexpr uint32_t kSpiNvmLog = KOP_DEBUG_FLASH;
// The two 512-word areas the checksum leaves out, by their pointer words.
constexpr uint32_t kSpiNvmSkippedAreaBytes = 1024;
constexpr uint32_t kSpiNvmMacBytes = 6;
// The MAC-address kind whose last two bytes lie at the located end offset.
constexpr uint32_t kSpiNvmSplitKind = HALV_MAC_KIND_PORT;
constexpr uint32_t kSpiNvmSplitByte = 4;

// A 16-bit word of the flash, read with the aligned 4-byte SPI read that holds it.
uint32_t SpiNvmReadWord(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* word) {
    uint32_t dword = 0;
    const uint32_t status = _KopHalvSpiReadDwords(handle, offset & ~3u, &dword, 4);
    if (status == KOP_SUCCESS) *word = static_cast<uint16_t>(dword >> ((offset & 2) * 8));
    return status;
}

// The offset of the flash's valid shadow-RAM bank.
uint32_t SpiNvmValidBank(KOP_ADAPTER_HANDLE handle, uint32_t* bank) {
    const uint32_t status = _KopHalvSpiGetShadowRamValidBankOffset(handle, bank);
    if (status != KOP_SUCCESS) KopDebugPrint(kSpiNvmLog, "ERROR: Failed to get ShadowRam pointer\n");
    return status;
}

// One 4-KiB sector held in memory while bytes of it change; written back as a whole.
struct SpiNvmSector {
    KOP_ADAPTER_HANDLE Handle;
    uint8_t* Bytes = nullptr;
    uint32_t Number = 0;
    bool Loaded = false;

    ~SpiNvmSector() { KopFreeMemory(Bytes, __FILE__, __LINE__); }
    uint32_t Load(uint32_t sector, const char* failure) {
        if (Bytes == nullptr) {
            Bytes = static_cast<uint8_t*>(KopAllocateMemory(HALV_FLASH_SECTOR_SIZE, __FILE__, __LINE__));
            if (Bytes == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
        }
        uint32_t size = HALV_FLASH_SECTOR_SIZE;
        const uint32_t status = _KopHalvSpiReadFlashSector(Handle, sector, Bytes, &size);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSpiNvmLog, "%s", failure);
            return status;
        }
        Number = sector;
        Loaded = true;
        return KOP_SUCCESS;
    }
    uint32_t Store(const char* failure) const {
        const uint32_t status = _KopHalvSpiWriteFlashSector(Handle, Number, Bytes, HALV_FLASH_SECTOR_SIZE);
        if (status != KOP_SUCCESS) KopDebugPrint(kSpiNvmLog, "%s", failure);
        return status;
    }
};

}  // namespace

uint32_t _KopHalvSpiCalculateChecksum(KOP_ADAPTER_HANDLE handle, uint16_t* checksum) {
    KopHalvFamilyState* state = _KopHalvGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (checksum == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t words = 0;
    uint32_t status = KopGetEepromSize(handle, &words);
    if (status != KOP_SUCCESS) return status;
    uint32_t size = 2 * words;
    // A blank flash is opened without the firmware's NVM information: the shadow RAM's size is then
    // the one the flash information read at open gives (the same register).
    if (size == 0) size = state->ShadowRamSizeBytes;
    uint32_t bank = 0;
    status = _KopHalvSpiGetShadowRamValidBankOffset(handle, &bank);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSpiNvmLog, "Failed to get Shadow RAM pointer\n");
        return status;
    }
    uint16_t vpd = 0;
    status = SpiNvmReadWord(handle, bank + 2 * HALV_SR_VPD_PTR, &vpd);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSpiNvmLog, "Failed to get VPD pointer\n");
        return status;
    }
    uint16_t alt = 0;
    status = SpiNvmReadWord(handle, bank + 2 * HALV_SR_PCIE_ALT_AUTO_LOAD_PTR, &alt);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSpiNvmLog, "Failed to get PCIe ALT Auto-Load pointer\n");
        return status;
    }
    if (2u * vpd + kSpiNvmSkippedAreaBytes >= size || 2u * alt + kSpiNvmSkippedAreaBytes >= size) {
        KopDebugPrint(kSpiNvmLog, "Pointers in Shadow RAM are corrupted\n");
        return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
    }
    uint16_t sum = 0;
    for (uint32_t at = bank; at < bank + size;) {
        if (at == bank + 2 * HALV_SR_SW_CHECKSUM_WORD) {
            at += 2;
            continue;
        }
        if (at == bank + 2u * vpd || at == bank + 2u * alt) {
            at += kSpiNvmSkippedAreaBytes;
            continue;
        }
        uint16_t word = 0;
        status = SpiNvmReadWord(handle, at, &word);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kSpiNvmLog, "Failed to read flash at offset: %x\n", at);
            return status;
        }
        sum = static_cast<uint16_t>(sum + word);
        at += 2;
    }
    *checksum = static_cast<uint16_t>(HALV_SR_SW_CHECKSUM_BASE - sum);
    return KOP_SUCCESS;
}

uint32_t _KopHalvSpiUpdateChecksum(KOP_ADAPTER_HANDLE handle) {
    if (_KopHalvGetFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t bank = 0;
    uint32_t status = SpiNvmValidBank(handle, &bank);
    if (status != KOP_SUCCESS) return status;
    uint16_t checksum = 0;
    status = _KopHalvSpiCalculateChecksum(handle, &checksum);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSpiNvmLog, "ERROR: Failed calculate checksum\n");
        return status;
    }
    const uint32_t at = bank + 2 * HALV_SR_SW_CHECKSUM_WORD;
    SpiNvmSector sector{handle};
    status = sector.Load(at / HALV_FLASH_SECTOR_SIZE, "ERROR: Failed to read flash sector\n");
    if (status != KOP_SUCCESS) return status;
    sector.Bytes[at % HALV_FLASH_SECTOR_SIZE] = static_cast<uint8_t>(checksum);
    sector.Bytes[at % HALV_FLASH_SECTOR_SIZE + 1] = static_cast<uint8_t>(checksum >> 8);
    return sector.Store("ERROR: Failed to write new checksum\n");
}

uint32_t _KopHalvSpiWriteMacAddressByIndex(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint8_t* address, uint32_t index) {
    if (_KopHalvGetFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (address == nullptr || kind == HALV_MAC_KIND_OLD_LAN || kind == HALV_MAC_KIND_OLD_SAN) {
        return KOP_INVALID_PARAMETER;
    }
    uint32_t offset = 0;
    uint32_t end_offset = 0;
    uint32_t status = _KopHalvGetMacAddressOffset(handle, kind, index, &offset, &end_offset, nullptr, 0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kSpiNvmLog, "ERROR: Failed to get MAC address offset\n");
        return status;
    }
    // The located offsets are shadow-RAM words: their bytes lie in the flash's valid bank.
    uint32_t bank = 0;
    status = SpiNvmValidBank(handle, &bank);
    if (status != KOP_SUCCESS) return status;
    // The device keeps the PCIe serial address with its bytes in reverse order, as the firmware path
    // writes it and the read gives it back.
    uint8_t bytes[kSpiNvmMacBytes];
    for (uint32_t i = 0; i < kSpiNvmMacBytes; ++i) {
        bytes[i] = kind == HALV_MAC_KIND_PCIE_SERIAL ? address[kSpiNvmMacBytes - 1 - i] : address[i];
    }
    auto flash_offset = [&](uint32_t i) {
        if (kind == kSpiNvmSplitKind && i >= kSpiNvmSplitByte) return bank + 2 * end_offset + (i - kSpiNvmSplitByte);
        return bank + 2 * offset + i;
    };
    SpiNvmSector sector{handle};
    for (uint32_t i = 0; i < kSpiNvmMacBytes; ++i) {
        const uint32_t at = flash_offset(i);
        if (!sector.Loaded || sector.Number != at / HALV_FLASH_SECTOR_SIZE) {
            status = sector.Load(at / HALV_FLASH_SECTOR_SIZE, "ERROR: Failed to read Flash sector\n");
            if (status != KOP_SUCCESS) return status;
        }
        sector.Bytes[at % HALV_FLASH_SECTOR_SIZE] = bytes[i];
        if (i + 1 == kSpiNvmMacBytes || flash_offset(i + 1) / HALV_FLASH_SECTOR_SIZE != sector.Number) {
            status = sector.Store("ERROR: Failed to replace Flash sector\n");
            if (status != KOP_SUCCESS) return status;
        }
    }
    return KOP_SUCCESS;
}

// State of an emulated 10G adapter: what the functions of one segment, bus and device share (the
// generation's variant, the NVM words and the flash, the firmware's semaphore registers, the
// persistent store).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "devices/dravo/dravosync.h"
#include "devices/emuadapters.h"
#include "devices/emufault.h"
#include "devices/emuflash.h"
#include "devices/emuflashbytes.h"
#include "devices/emustore.h"
#include "emuhost.h"

namespace emu {

struct EmuFunctionDesc;
class EmuDravoModel;
struct EmuDravoEeprom;

enum class EmuDravoGeneration { Olvan, Nerit, Tovik, Sarvo, SarvoEmX, SarvoEmA, Ruvik };

// What a generation (and PF or VF) changes in the model, chosen by the device ID's MAC type (1-13).
struct EmuDravoVariant {
    uint32_t MacType;
    EmuDravoGeneration Generation;
    bool Vf;
    // Register-offset table entries: EEC, flash access, the LAN-function register, SWSM, SW_FW_SYNC,
    // FWSM.
    uint32_t Eec, FlashAccess, LanFunction, Swsm, SwFwSync, Fwsm;
    uint32_t WindowBytes;  // the register window in BAR 0
    int MsixMemoryBar;     // the memory BAR of the MSI-X table, counting memory BARs from 0
    // Configuration bytes of the CSR window's address and data registers (0: no window).
    uint32_t CsrAddress, CsrData;
    // The register that shows the flash in BAR 0 (0: none; olvan has its flash in BAR 1).
    uint32_t FlashBar;
    uint32_t FlashBytes;  // default flash size

    bool SarvoFamily() const {
        return Generation == EmuDravoGeneration::Sarvo || Generation == EmuDravoGeneration::SarvoEmX ||
               Generation == EmuDravoGeneration::SarvoEmA;
    }
};

// The variant of a MAC type 1-13; null for anything else.
const EmuDravoVariant* DravoVariantOf(uint32_t mac_type);
// The variant of a device ID by its row of the device-ID table; null when it is no 10G device.
const EmuDravoVariant* DravoVariantOfDevice(uint16_t device_id);

// NVM word numbers the core reads (older generations' EEPROM layout; the shadow RAM of Tovik and the
// Sarvo family keeps the same words).
namespace dravonvm {
constexpr uint32_t kPcieGeneralPointer = 0x06;
constexpr uint32_t kLanCorePointer[2] = {0x09, 0x0A};  // a block's words 1-3: the port's MAC address
constexpr uint32_t kChecksum = 0x3F;
constexpr uint32_t kWords = 0x800;  // the default image's size in words
}  // namespace dravonvm

// What the adapter's functions share.
struct EmuDravoAdapter : EmuStoredAdapter<EmuDravoAdapter> {
    // The flash chip the line describes (dravoflash.h), erased.
    EmuDravoAdapter(const EmuDravoVariant& variant, EmuHost& host, const EmuSpiFlashConfig& chip);
    ~EmuDravoAdapter();
    EmuDravoAdapter(const EmuDravoAdapter&) = delete;
    EmuDravoAdapter& operator=(const EmuDravoAdapter&) = delete;

    const EmuDravoVariant& Variant;
    uint16_t DeviceId = 0;
    uint32_t FunctionBitmap = 0;
    std::vector<EmuDravoModel*> Members;

    // The NVM: the EEPROM words (older generations) or the shadow RAM (Tovik on), and the flash behind
    // BAR 0 (BAR 1 on olvan): the serial flash chip's memory (dravoflash.h). The default image
    // (DravoBuildNvmImage, dravonvm.cpp) holds the pointer words and each port's MAC address.
    std::vector<uint16_t> NvmWords;
    std::unique_ptr<EmuSpiFlash> Chip;
    EmuFlashBytes& Flash;
    std::shared_ptr<EmuDravoEeprom> Eeprom;  // olvan and nerit: the SPI EEPROM on EEC's pins (dravonvm.cpp)
    bool FlashExposed = true;  // the flash-exposure register shows the flash in BAR 0
    // What the flash-exposure register's size fields announce (flash_bar_size, flash_bar_whole); the
    // chip's own size by default.
    uint32_t FlashBarBytes = 0;
    bool FlashBarWhole = true;
    // Tovik and the Sarvo family keep the NVM in the flash: two banks at its start (kTovikBankBytes or
    // kSarvoBankBytes each), a bank valid when bits 7:6 of its first byte read 01. The shadow RAM
    // (NvmWords, at most one bank) is loaded from the active bank at power-on and at a restart: bank 1
    // when only bank 1 is valid, else bank 0 (EEC bit 25 shows bank 1). A commit writes the shadow RAM
    // into the other bank (the rest of that bank taken from the active one), clears the old bank's
    // valid bits and makes the new one active. Words written but not committed are lost at a restart
    // and at the end of the run. The older generations' EEPROM is apart from the flash.
    static constexpr uint32_t kTovikBankBytes = 4 * 1024, kSarvoBankBytes = 16 * 1024;
    static constexpr uint8_t kBankValidMask = 0xC0, kBankValid = 0x40;
    bool ShadowInFlash() const {
        return Variant.Generation == EmuDravoGeneration::Tovik || Variant.SarvoFamily();
    }
    uint32_t BankBytes() const { return Variant.Generation == EmuDravoGeneration::Tovik ? kTovikBankBytes : kSarvoBankBytes; }
    uint32_t ShadowBank = 0;
    void FindShadowBank();
    void LoadShadowRam();
    // Writes the shadow RAM into the bank as its first words, the rest of the bank erased (a fresh image).
    void PlaceShadowRam(uint32_t bank);
    void CommitShadowRam();
    // The adapter restarts (its power comes back): uncommitted shadow-RAM words are lost, the shadow RAM
    // is loaded again, and flash written directly is kept in the store.
    void Restart();
    uint16_t Word(uint32_t index) const { return index < NvmWords.size() ? NvmWords[index] : 0xFFFF; }
    void SetWord(uint32_t index, uint16_t value) {
        if (index < NvmWords.size()) NvmWords[index] = value;
    }
    // The MAC address the NVM holds for LAN port 0 or 1 (byte 0 in the low half of the first word).
    std::array<uint8_t, 6> NvmMacAddress(uint32_t port) const;

    // The firmware's semaphore registers as they stand (the behaviour is the semaphore concern's,
    // dravosync.cpp); FWSM starts from the line's fwsm key.
    uint32_t Swsm = 0, SwFwSync = 0, Fwsm = 0;
    EmuDravoSyncState Sync;  // the knobs, the PHY token and the counts of the semaphores and host interface

    // The persistent store (EmuStoredAdapter): sections "nvm" (the older generations' EEPROM words,
    // little-endian) and "flash" (the flash image, which holds Tovik's and the Sarvo family's NVM). A
    // change of the NVM commits (Commit) when the road that makes it completes (an EEPROM word, a
    // shadow-RAM commit); flash written directly is kept at the next commit, a restart or the end of
    // the run. The file is written only when its bytes change.
    static constexpr EmuStoreCodes kStoreCodes{0, 1, 2};
    EmuStoreRecord Record();
    bool Load(EmuStoreRecord record);
    bool KeepsStore() const { return false; }
};

// The NVM words a fresh adapter holds (dravonvm.cpp): the pointer words, the LAN core blocks with the
// ports' MAC addresses 00:A0:C9:BB:DD:0P (bus, device, port), and the device information words.
void DravoBuildNvmImage(EmuDravoAdapter& adapter, const EmuFunctionDesc& desc);

// The device information words of the default image (dravodevinfo.cpp) and the words they sit at.
namespace dravodevinfo {
constexpr uint32_t kPba0 = 0x15, kPba1 = 0x16, kOptionRomPointer = 0x17, kNvmVersion = 0x18, kSecondVersion = 0x19;
constexpr uint32_t kOemPointer = 0x1B, kWwnPointer = 0x27, kSanPointer = 0x28, kThirdVersion = 0x29;
constexpr uint32_t kOlvanVersion = 0x2A, kEtrackLow = 0x2D, kEtrackHigh = 0x2E, kFcoeCaps = 0x33;
constexpr uint16_t kWwnn = 0x1000, kWwpn = 0x2000;
}  // namespace dravodevinfo
void DravoBuildDeviceInfoWords(EmuDravoAdapter& adapter, const EmuFunctionDesc& desc);

// The adapters of a host, by segment, bus and device.
class EmuDravoAdapters : public EmuAdapterSet<EmuDravoAdapter> {
public:
    using EmuAdapterSet::EmuAdapterSet;
    // The adapter of a function's machine line, made from the first function that asks; null (the
    // line refused) when the device ID is no 10G device.
    std::shared_ptr<EmuDravoAdapter> ForFunction(const EmuFunctionDesc& desc, uint16_t device_id);
};

}  // namespace emu

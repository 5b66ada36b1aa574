// State of an emulated gigabit adapter: its personality (MAC type, group, media, PHY, NVM) and what
// the functions of one segment, bus and device share (the NVM words, the semaphore register, the
// persistent store).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "devices/emuadapters.h"
#include "devices/emufault.h"
#include "devices/emuflash.h"
#include "devices/emustore.h"
#include "emuhost.h"

namespace emu {

struct EmuFunctionDesc;
class EmuTambModel;
struct EmuTambSync;
struct EmuTambFifoShared;
}  // namespace emu

struct KOP_DEVICE_ID_ROW;

namespace emu {

enum class EmuTambGroup { Oket, Rimba, Tula, Parv, Dromi, Tovremlan, ChipsetLan, Brindo, Yelk, Frusk, Vf };
enum class EmuTambMedia { Copper, Fibre, Serdes };
enum class EmuTambPhyFamily { None, M88, Rux, Vuz, Rulo, Pemq, Wyt };
enum class EmuTambNvmKind { Eeprom, Flash };

// What the model is: from the MAC type (1-40, as the shared code numbers them) and the line's keys.
struct EmuTambPersonality {
    uint32_t MacType = 4;
    EmuTambGroup Group = EmuTambGroup::Tula;
    EmuTambMedia Media = EmuTambMedia::Copper;
    EmuTambPhyFamily Phy = EmuTambPhyFamily::M88;
    uint32_t PhyId = 0x01410C20;
    uint32_t PhyAddress = 1;
    EmuTambNvmKind Nvm = EmuTambNvmKind::Eeprom;
    uint32_t NvmWords = 0x40;
};

// The group of a MAC type 1-40 (types outside answer the tula group).
EmuTambGroup TambGroupOf(uint32_t mac_type);
// The module-0 row of the device-ID table for a device ID (a replaced ID's substitute's row), or null.
const KOP_DEVICE_ID_ROW* TambRowOf(uint16_t device_id);
// The personality of a function: the MAC type and media from the device ID's row (an ID without one:
// MAC type 4, copper), the group's defaults for the rest, each changed by its key (mac_type=, media=,
// ...); a bad value refuses the line.
EmuTambPersonality TambPersonalityOf(const EmuFunctionDesc& desc, uint16_t device_id);

namespace tambnvm {
constexpr uint32_t kMacAddress = 0x00;  // words 0-2: the first port's MAC address, byte 0 low
constexpr uint32_t kLedDefault = 0x04;
constexpr uint32_t kVersionFormat = 0x03;  // bit 11: the version format of words 8-9
constexpr uint32_t kVersion = 0x05;
constexpr uint32_t kSizeWord = 0x12;
constexpr uint32_t kAlternatePointer = 0x37;  // names the alternate-address block
constexpr uint32_t kAlternateBlock = 0x30;    // 3 words a port
constexpr uint32_t kAlternatePorts = 2;
constexpr uint32_t kChecksum = 0x3F;    // words 0x00-0x3F add up to kChecksumSum
constexpr uint16_t kChecksumSum = 0xBABA;
// The ASF area: 367 bytes from word 0x40, its CRC-8 in the high byte of word 0xF7.
constexpr uint32_t kAsfMinimumWords = 256;
constexpr uint32_t kAsfFirst = 0x40;
constexpr uint32_t kAsfCrc = 0xF7;
constexpr uint32_t kAsfBytes = 367;
// The manageability checksum: word 0xF8 byte-swapped names a 92-word area, summed with words
// 0x100-0x190; the checksum follows the area.
constexpr uint32_t kMngMinimumWords = 512;
constexpr uint32_t kMngPointer = 0xF8;
constexpr uint32_t kMngSumFirst = 0x100;
constexpr uint32_t kMngSumLast = 0x190;
constexpr uint16_t kMngArea = 0x1A0;
constexpr uint32_t kMngAreaWords = 92;
}  // namespace tambnvm

// What the adapter's functions share.
struct EmuTambAdapter : EmuStoredAdapter<EmuTambAdapter> {
    explicit EmuTambAdapter(const EmuTambPersonality& personality) : Personality(personality) {}
    ~EmuTambAdapter();
    EmuTambAdapter(const EmuTambAdapter&) = delete;
    EmuTambAdapter& operator=(const EmuTambAdapter&) = delete;

    const EmuTambPersonality Personality;
    uint32_t FunctionBitmap = 0;

    // The NVM words (an EEPROM image: the MAC address, the LED word, the checksum word).
    std::vector<uint16_t> NvmWords;
    uint16_t Word(uint32_t index) const { return index < NvmWords.size() ? NvmWords[index] : 0xFFFF; }
    // The MAC address of a LAN port: the NVM's address, the last byte's low bits flipped by the port
    // (port 1 flips bit 0).
    std::array<uint8_t, 6> MacAddress(uint32_t port) const;

    // The semaphore register 0x5B50 of every port: bit 0 (taken by the read that finds it clear) and
    // bit 1 (set by a write unless the firmware holds it); FWSM 0x5B54 as the line gives it.
    uint32_t Swsm = 0;
    uint32_t Fwsm = 0;
    EmuFaultKnob SmbiHeld;      // sem_smbi: held (bit 0 reads set: another agent has it)
    EmuFaultKnob FirmwareHeld;  // sem_firmware: held (a write of bit 1 does not stick)
    uint32_t DromiSwsm2 = 0;    // dromi family: software semaphore 2 (tambdromi.h)
    std::unique_ptr<EmuTambSync> Sync;  // SW_FW_SYNC 0x5B5C (tambsync.h)
    std::shared_ptr<EmuTambFifoShared> FifoShared;  // the packet buffer's lines and caches (tambfifo.h)

    // The flash chip, when the line gives one (tambflash.h).
    std::unique_ptr<EmuSpiFlash> SpiFlash;
    std::unique_ptr<EmuParallelFlash> ParallelFlash;

    // The persistent store (EmuStoredAdapter): section "nvm", the NVM words little-endian; section
    // "flash", the flash chip's bytes.
    static constexpr EmuStoreCodes kStoreCodes{0, 1, 2};
    EmuStoreRecord Record();
    bool Load(EmuStoreRecord record);
    bool KeepsStore() const { return false; }
};

// The NVM words a fresh adapter holds (tambnvm.cpp; the image tambnvm.h describes).
void TambBuildNvmImage(EmuTambAdapter& adapter, const EmuFunctionDesc& desc);

// The adapters of a host, by segment, bus and device.
class EmuTambAdapters : public EmuAdapterSet<EmuTambAdapter> {
public:
    using EmuAdapterSet::EmuAdapterSet;
    // The adapter of a function's line, made from the first function that asks.
    std::shared_ptr<EmuTambAdapter> ForFunction(const EmuFunctionDesc& desc, uint16_t device_id);
};

}  // namespace emu

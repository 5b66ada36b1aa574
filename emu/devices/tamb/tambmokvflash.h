// The chipset-LAN model's platform flash (MAC types 19-30): the chipset's flash controller and the
// SPI chip behind it, which holds the flash descriptor and the LAN's NVM region of two banks.
//
// Where the controller answers:
//   MAC types 19-24: the flash BAR (the second memory BAR), offsets 0x00-0x9F
//   MAC types 25-30: BAR 0 at 0xE000-0xE09F (inside the register window)
//
// Controller registers (offsets from its base):
//   0x00 flash region (read-only): bits 12:0 first 4 KB sector of the NVM region, bits 28:16 the last
//   0x04 hardware status (16 bits): bit 0 cycle done, bit 1 cycle error, bit 2 access error (the
//     three cleared by writing 1), bits 4:3 erase block size (0 256 bytes, 1 4 KB, 2 8 KB, 3 64 KB),
//     bit 5 cycle in progress, bit 14 flash descriptor valid; read-only but for bits 2:0
//   0x06 hardware control (16 bits): bit 0 go (starts the cycle, reads clear), bits 2:1 cycle (00
//     read, 10 write, 11 erase of the block holding the address), bits 9:8 byte count less 1. Types
//     25-30 reach 0x04 and 0x06 as one 32-bit register: a 32-bit write writes both halves
//   0x08 cycle address (bits 23:0). Types 19-24 give a chip address; types 25-30 an address inside
//     the NVM region (the controller adds the region's start)
//   0x10-0x4F data: the cycle's bytes, the first in bits 7:0 of 0x10
//   0x90 software-sequencing status (byte): bit 0 cycle in progress, bit 2 done, bit 3 error (2 and 3
//     cleared by writing 1); bits 31:8 of the dword the control: bit 9 go, bit 10 atomic (the prefix
//     opcode in a frame of its own first), bit 11 which prefix (0 low byte of 0x94, 1 high byte),
//     bits 14:12 the opcode menu entry, bits 21:16 data bytes less 1, bit 22 data phase
//   0x94 prefix opcodes; 0x96 opcode types, two bits per menu entry (bit 1 the address goes out,
//     bit 0 the data phase goes to the chip); 0x98 and 0x9C the eight menu opcodes
// A software-sequenced cycle sends its frame to the chip at once and reads in progress until the
// chip is no longer busy, then done. A hardware-sequenced cycle is done at once.
//
// The chip (emuflash.h EmuSpiFlash): its bytes hold the descriptor (signature 0x0FF0A55A at 0,
// component section at byte 4 x 16 = 0x30, whose byte's bits 2:0 give the size as 0x80000 << n) and
// the NVM region from sector 1: two banks, bank 0 holding the default image (valid: word 0x13 bits
// 15:14 = 10b, the checksum-valid bits of words 0x03 and 0x19 set, words 0x00-0x3F adding up to
// 0xBABA) and bank 1 erased.
//
// Keys (per function):
//   mokv_bank=0|1|none        which bank holds the image and is valid (default 0)
//   mokv_bank_kwords=N        words of a bank in 1,024s, 1-16 (default 2): the region register
//                             (types 19-24) and strap register 0x0C bits 5:1 (types 25-30)
//   mokv_region=VALUE         the region register instead
//   mokv_erase_block=256|4k|8k|64k  the erase block size (default 4k)
//   mokv_descriptor=0|1       hardware status bit 14 (default 1)
//   mokv_flash_size=BYTES     the chip, 0x80000 to 0x1000000, a power of two (default 0x400000)
//   mokv_chip_id=ID           the chip's JEDEC id (0x9F, first byte high; default 0xEF40)
//   mokv_chip_legacy_id=ID    the id answered to 0x90, 0xAB and 0x15 (default 0xEF13)
//   mokv_id_opcodes=MASK      the read-id opcodes the chip answers: 1 0x90, 2 0xAB, 4 0x15, 8 0x9F
//                             (default 0xF)
//
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h):
//   key           occasion counted                      shapes: effect
//   mokv_cycle    hardware-sequenced cycles (go)        error: done and error set, nothing done;
//                                                       never: neither bit ever shows
//   mokv_ss_cycle software-sequenced cycles (go)        error: error set, nothing sent; never:
//                                                       in progress stays set
//   mokv_erase    hardware-sequenced erase cycles       error: done and error set, nothing erased
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "devices/emuflash.h"
#include "devices/emufault.h"

namespace emu {

class EmuTambModel;

constexpr uint32_t kTambMokvFlashBase25 = 0xE000;  // the controller in BAR 0 on types 25-30
constexpr uint32_t kTambMokvFlashBytes = 0xA0;
constexpr uint32_t kTambMokvStrap = 0x000C;
constexpr uint32_t kTambMokvSignature = 0x0FF0A55A;

// One software-sequenced frame as the chip saw it.
struct EmuTambMokvSsFrame {
    uint8_t Opcode;
    uint32_t Address;  // 0 when the frame carried none
};

struct EmuTambMokvFlashState {
    std::unique_ptr<EmuSpiFlash> Chip;
    bool Kex = false;  // types 25-30
    uint32_t Region = 0;
    uint16_t Status = 0;  // bits 0-2 and the read-only bits; in progress comes from the cycle
    uint16_t Control = 0;
    uint32_t Address = 0;
    uint8_t Data[0x40] = {};
    uint8_t SsStatus = 0;
    uint32_t SsControl = 0;  // bits 31:8 of the dword at 0x90
    uint16_t Prefix = 0, OpcodeTypes = 0;
    uint8_t Menu[8] = {};
    bool SsBusy = false;   // a software cycle waits for the chip
    bool SsNever = false;  // mokv_ss_cycle=never took it
    EmuFaultKnob CycleFault, SsCycleFault;
    EmuFaultKnob EraseFault;  // mokv_erase

    // What happened.
    uint32_t HwCycles = 0;
    std::vector<uint32_t> HwErases;  // chip address of every block erased by a hardware cycle
    std::vector<EmuTambMokvSsFrame> SsFrames;

    uint32_t RegionStart() const { return (Region & 0x1FFF) * 0x1000; }
    // Words of one bank as the region gives them.
    uint32_t BankWords() const { return (((Region >> 16) & 0x1FFF) - (Region & 0x1FFF) + 1) * 1024; }
    // An NVM word of a bank, and a raw store of one (tests, damage).
    uint16_t Word(uint32_t bank, uint32_t index) const;
    void SetWord(uint32_t bank, uint32_t index, uint16_t value);
};

// Builds the state of a chipset-LAN function (others keep none); before the power-on values are kept.
void TambMokvFlashConfigure(EmuTambModel& f);
// True when a BAR 0 offset falls in the controller of types 25-30.
bool TambMokvFlashInWindow(const EmuTambModel& f, uint64_t offset);
// The controller's registers, offsets from its base.
uint32_t TambMokvFlashRead(EmuTambModel& f, uint32_t offset, int width);
void TambMokvFlashWrite(EmuTambModel& f, uint32_t offset, int width, uint32_t value);

}  // namespace emu

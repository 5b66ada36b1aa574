// The switch chip's SPI engine in its global window and the serial flash behind it (the kit's
// EmuSpiFlash, fed a byte at a time). The chip's PF line makes them; every function the chip grants
// the global window reaches them. Global-window dwords (word index, byte offset = index x 4):
//   0x800  flash ownership: bit 0 set while an agent owns the flash; the host sets it by writing 1
//          and clears it by writing 0; it reads set while another agent holds it (flash_owner_ms)
//   0x442, 0x443  plain registers (the family saves them, sets them while it owns the flash, and
//          restores them)
//   0xC26  transmit data: the bytes of a data phase, the first to send in the most significant used byte
//   0xC27  receive data: the bytes received in the last data phase, the first in the most
//          significant used byte
//   0xC28  header: the opcode in bits 31-24 and the bytes after it in bits 23-0, sent first byte first
//   0xC29  control: bits 0-9 stored, bit 10 enable, bits 11-14 the command, bits 15-16 the header
//          length (0: four bytes), bits 17-18 the data length (0: four bytes), bit 21 busy
//          (read-only). A write with a command bit while enabled runs it at once: bit 11 sends the
//          header (selecting the chip first), bit 13 runs the data phase (selecting the chip when
//          it is not), bit 14 then ends the frame (deselects). After a command, bit 21 reads set
//          for spi_busy_reads reads of the register.
// The flash keeps its contents in the chip's store (emustore.h, model "sorn", the PF's segment, bus
// and device, section "flash"): an earlier run's contents win over the line's; a store that does not
// fit is reported and not used. The run takes the store's lock when the host takes flash ownership;
// flash changed by programs and erases is kept when the host gives ownership back (one write per
// owned operation), else at the end of the run.
//
// Keys of the PF line (emuflash.h for the chip's other keys: flash_capacity, flash_small, flash_large,
// flash_program, flash_program_us, flash_sector_erase_ms, flash_chip_erase_ms, flash_protected,
// flash_legacy*, flash_no_jedec):
//   flash=spi:ID | flash=dataflash:ID  the part (default spi:0xEF40); dataflash: the command set of
//                             manufacturer 0x1F's page-oriented parts (flash_pages=512|528)
//   flash_size=BYTES          default 0x100000; a DataFlash part's default is its identification's
//                             size (0x20000 << (density - 2), density the id's low five bits)
//   flash_owner_ms=MS         another agent holds the flash ownership for MS ms of virtual time
//                             from the machine's start
//   spi_busy_reads=N          control reads that show busy after each command (default 1, at most 100)
//
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h), beside the chip's (emuflash.h: flash_busy_fault,
// flash_id_fault, flash_program_fault, flash_erase_fault):
//   key                 occasion counted                      shapes: effect
//   spi_stuck           control writes                        busy: nothing runs and bit 21 reads set
//                                                             until the next control write
#pragma once

#include <cstdint>
#include <memory>

#include "devices/emuflash.h"
#include "devices/emustore.h"
#include "emuhost.h"

namespace emu {

struct EmuFunctionDesc;
class EmuSornModel;

namespace sornspi {
// Byte offsets in the global window.
constexpr uint32_t kOwner = 0x800 * 4;
constexpr uint32_t kTransmit = 0xC26 * 4;
constexpr uint32_t kReceive = 0xC27 * 4;
constexpr uint32_t kHeader = 0xC28 * 4;
constexpr uint32_t kControl = 0xC29 * 4;
// Control bits.
constexpr uint32_t kEnable = 1u << 10;
constexpr uint32_t kSendHeader = 1u << 11;
constexpr uint32_t kData = 1u << 13;
constexpr uint32_t kEndFrame = 1u << 14;
constexpr uint32_t kCommand = 0xFu << 11;
constexpr uint32_t kBusy = 1u << 21;
}  // namespace sornspi

struct EmuSornSpi : EmuStoredAdapter<EmuSornSpi> {
    static constexpr EmuStoreCodes kStoreCodes{0, 1, 5};

    EmuSornSpi(EmuHost& host, const EmuSpiFlashConfig& config);
    ~EmuSornSpi();
    EmuSornSpi(const EmuSornSpi&) = delete;
    EmuSornSpi& operator=(const EmuSornSpi&) = delete;

    // The store's side (emustore.h).
    EmuStoreRecord Record();
    bool Load(EmuStoreRecord record);
    bool KeepsStore() const { return Owned; }

    // A global-window dword of the engine (byte offset): false when the offset is not the engine's.
    bool Read(uint32_t offset, uint32_t* value);
    bool Write(uint32_t offset, uint32_t value);
    // Whether the offset is the engine's, and its stored value (no busy countdown, no ownership by others).
    static bool Holds(uint32_t offset);
    uint32_t Stored(uint32_t offset) const;

    EmuHost& Host;
    std::unique_ptr<EmuSpiFlash> Flash;  // its Memory is built on first use (Materialise)
    bool Owned = false;                  // the host holds the ownership bit
    uint64_t ForeignUntilNs = 0;         // another agent holds it until then
    uint32_t Control = 0, Transmit = 0, Receive = 0, Header = 0;
    uint32_t BusyReads = 1;  // control reads that show busy after a command
    uint32_t BusyLeft = 0;
    bool Stuck = false;
    EmuFaultKnob StuckFault;

    // What happened.
    uint32_t Commands = 0;       // control writes that ran a command
    uint32_t OwnerTakes = 0;     // ownership taken by the host
    uint32_t HeaderBytes = 0, DataBytes = 0;

private:
    void Run(uint32_t control);
    uint64_t WrittenMark() const;  // moves with every program and erase of the chip
};

// Makes the chip's engine and flash from a PF line (once per chip).
void EmuSornSpiConfigure(EmuSornModel& model, const EmuFunctionDesc& desc);

}  // namespace emu

// The gigabit model's flash: the adapter's chip (emuflash.h), kept in the adapter record and in its
// store, and the roads the functions reach it by.
//
// Keys (adapter-wide; the first function of the adapter decides them):
//   flash=spi:ID|parallel:ID   the chip and its 16-bit id (first id byte high); without the key the
//                              adapter has no flash chip and the flash BAR reads all ones
//   flash_size=BYTES           chip size, 0x1000 to 0x1000000 (default 0x20000)
// Per function:
//   flash_grant_us=N           virtual microseconds from FLA's request bit to its grant bit, at most
//                              1000000 (default 10)
//   flash_config=VALUE         the flash configuration register 0x5BFC reads VALUE (writes are lost);
//                              without the key it holds what was written. When any of bits 8, 9, 10
//                              and 13 is set, BAR 0 from 0x20000 for 0x10000 << bits 10:8 bytes reads
//                              the chip's bytes from offset 0 (the flash window of the parts that have
//                              no flash BAR; its writes are lost)
//
// Roads:
//   the flash BAR (the second memory BAR): the chip's bytes from offset 0. Reads: a parallel chip
//     answers as its bus does (identify mode, toggle bit); an SPI chip is read by the controller.
//     Writes reach the chip only while EECD bits 5:4 read 10b (flash writes enabled); others are lost
//     (WindowWritesLost). A parallel chip takes them as bus cycles (unlock, program, erase); an SPI
//     chip is programmed by the controller.
//   the I/O BAR: an address written to the address port at 0x80000 or above selects flash byte
//     (address - 0x80000); the data port's byte lanes +4 to +7 carry the bytes of the aligned dword
//     that holds it (lane n: byte (address & ~3) + n), read or written as through the flash BAR.
//   FLA 0x1C (MAC types other than 4): bit 0 clock, bit 1 chip select (active low), bit 2 data to the
//     chip, bit 3 (read) data from the chip; bit 4 requests the pins, bit 5 (read-only) grants them
//     flash_grant_us after the request was set. Without the grant the chip sees itself deselected
//     and bit 3 reads set.
//   CTRL and CTRL_EXT (MAC type 4, the tula copper port with its SPI flash on software pins): while
//     CTRL_EXT bit 4 is set, CTRL_EXT bit 6 is the clock, bit 7 the chip select (active low), CTRL
//     bit 19 the data to the chip and CTRL bit 18 (read) the data from it; with bit 4 clear the chip
//     is deselected.
//
// The chip's bytes are kept in the adapter's store (section "flash"); a store without the section
// leaves the chip erased.
//
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h):
//   key          occasion counted                              shapes: effect
//   flash_grant  FLA writes that set the request bit           never: the grant bit never shows
// The chip's own knobs (flash_busy_fault, flash_id_fault with flash_wrong_id=ID) as emuflash.h says.
#pragma once

#include <cstdint>
#include <memory>

#include "devices/emuflash.h"
#include "devices/emufault.h"
#include "devices/tamb/tambregs.h"

namespace emu {

struct EmuFunctionDesc;
struct EmuTambAdapter;
class EmuHost;
class EmuTambModel;

// A function's side of the flash.
struct EmuTambFlashState {
    uint64_t GrantDelayNs = 10000;
    uint64_t RequestAtNs = 0;
    bool Requested = false;
    bool GrantNever = false;  // flash_grant took this request
    bool HasConfig = false;   // flash_config= given
    uint32_t Config = 0;      // what 0x5BFC reads then
    EmuFaultKnob GrantFault;

    // What happened.
    uint32_t Requests = 0;
    uint32_t WindowWritesLost = 0;  // flash writes not enabled in EECD
};

// The adapter's chip from the line's keys (none without flash=); before the store is read.
void TambFlashBuildChip(EmuTambAdapter& adapter, EmuHost& host, const EmuFunctionDesc& desc);
void TambFlashConfigure(EmuTambModel& f);

// The chip's bytes for the store, and back (false when they do not fit the chip).
bool TambFlashHasChip(const EmuTambAdapter& adapter);
uint32_t TambFlashChipSize(const EmuTambAdapter& adapter);
std::vector<uint8_t> TambFlashBytes(const EmuTambAdapter& adapter);
bool TambFlashLoad(EmuTambAdapter& adapter, const std::vector<uint8_t>& bytes);

// True when a BAR 0 offset falls in the flash window that flash_config= opens.
bool TambFlashInRegisterWindow(const EmuTambModel& f, uint64_t offset, int width);
// The flash BAR and the I/O BAR's flash addresses.
uint32_t TambFlashWindowRead(EmuTambModel& f, uint32_t offset, int width);
void TambFlashWindowWrite(EmuTambModel& f, uint32_t offset, int width, uint32_t value);
// True when the I/O address selects the flash.
bool TambFlashIoSelected(uint32_t io_address);
uint32_t TambFlashIoRead(EmuTambModel& f, uint32_t io_address, uint64_t port_offset, int width);
void TambFlashIoWrite(EmuTambModel& f, uint32_t io_address, uint64_t port_offset, int width, uint32_t value);

// The software pins of MAC type 4: after a write of CTRL or CTRL_EXT, and CTRL as read.
void TambFlashControlPinsWritten(EmuTambModel& f);
uint32_t TambFlashControlRead(EmuTambModel& f, uint32_t value);

// FLA.
EmuTambRegRows TambFlashRegisterRows();

}  // namespace emu

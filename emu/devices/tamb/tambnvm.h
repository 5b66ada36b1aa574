// The gigabit model's NVM concern: the serial EEPROM on EECD's pins, the word registers EERD and
// EEWR, the NVM reload of CTRL_EXT and the adapter's default NVM image.
//
// EECD 0x0010: bit 6 requests the EEPROM (bit 7 shows the grant, given at once; never with
//   eeprom_grant=never); while granted bits 0 (clock), 1 (chip select) and 2 (data in) drive the
//   chip and bit 3 reads its data out (0 without the grant). Size bits by group: tula bit 9 set for
//   a part with 8 address bits; parv bit 13 set for an SPI part and bit 10 for a large one (8
//   Microwire or 16 SPI address bits); tovremlan bit 10 for 16 SPI address bits and bits 14:11 the
//   size (words = 64 << code). On every group but tula bit 9 shows the automatic read done
//   (tambmodel.h).
// The part (per function; the adapter's NVM words are its cells, shared by the functions):
//   eeprom=microwire|spi   default microwire on the oket, rimba, tula and parv groups, spi elsewhere
//   Microwire (emumicrowire.h): eeprom_words (tambmodel.h) 64 gives 6 address bits, 128 or 256 give
//     8; a write lasts 5 ms of virtual time
//   SPI (emuflash.h, the EEPROM variant): eeprom_address_bits=8|16 (default 8 up to 256 words, else
//     16; 8 only up to 256 words, the ninth bit riding in opcode bit 3), eeprom_page=8|32 bytes
//     (default 8 with 8 address bits, else 32); a write lasts 5 ms; addresses wrap at the part's size
//   eeprom_write_us=N      how long a write lasts, in virtual microseconds (default 5000, at most 1000000)
//   eeprom_strap=8|16      parv, SPI: the address width EECD bit 10 shows (default the part's; a
//     board whose strap does not match its part)
// EERD 0x0014 and EEWR 0x102C (every group but oket, rimba and tula; on brindo 0x102C is the I2C
//   parameters register, tambbrindo.h): a write of (word << 2) | 1
//   (EEWR with the data in bits 31:16) is done at once: bit 1 reads set, EERD with the word in bits
//   31:16, EEWR with the word written. The word number wraps at the NVM's size.
// CTRL_EXT 0x0018: bit 13 reloads receive-address entry 0 from NVM words 0-2 (function 1 with bit 0
//   of the last byte flipped, functions 2 and 3 with bit 1 and both); the bit reads clear.
//
// The default image (words the line leaves alone read 0xFFFF): words 0-2 the MAC address
// 00:A0:C9:<bus>:<device>:00, word 4 the LED word (nvm_led=VALUE, default 0x8911), word 6 the
// serdes amplitude (serdes_amplitude=0-15, default none: 0xFFFF), word 7 the PHY class
// (phy_class=VALUE, default 0xFFFF), words 8-9 the PBA (pba=0xNNNNNNNN a number, default
// 0x01234001; pba=TEXT, up to 32 characters, a block at word eeprom_words/2 with 0xFAFA in word 8),
// word 0x0F bits 13:12 the flow control (nvm_fc=none|tx|full, 0, 0x2000, 0x3000; default full),
// word 3 0x0000 (bit 11 clear: words 8-9 are the version printed as eight hex digits), word 5 the
// image version 0x1234, word 0x37 0x0030 naming the alternate-address block (words 0x30-0x35:
// 02:A0:C9:<bus>:<device>:<port> for ports 0 and 1; a PBA text of 31 or 32 characters in a 64-word
// NVM lies over its first word), word 0x3F the checksum (words 0x00-0x3F add up to 0xBABA). An SPI
// part's word 0x12 is its size word: on the oket, rimba, tula and parv groups bits 12:10 the size
// (64 and 128 words 0, each doubling one more) and bit 9 set for 16 address bits; on the others
// 0x4010 with bits 13:10 the size (64 words 0). An NVM of 256 words or more holds the ASF area,
// words 0x41-0xF7 patterned (0x40 left 0xFFFF), with the CRC-8 (polynomial 0x07) of its 367 bytes
// from word 0x40 (the last byte word 0xF7's low byte) in word 0xF7's high byte, and word 0xF8 0;
// one of 512 words or more also the manageability area: word 0xF8 0xA001 (0x01A0 byte-swapped)
// names 92 patterned words at 0x1A0, summed byte-swapped with words 0x100-0x190 (patterned) so that
// with the byte-swapped word 0x1FC they add up to 0. A PBA text block may lie over these areas: the
// CRC and the sums are taken last.
//
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h):
//   key                 occasion counted                      shapes: effect
//   eeprom_grant        EEPROM requests (EECD bit 6 set)      never: the grant never shows
//   eeprom_write        writes the part starts (a Microwire   never: the write never completes (the
//                       word, an SPI page) and EEWR commands  part stays busy, nothing written)
//   eeprom_status       SPI status reads                      busy: the status answers busy
//   eerd_fault          EERD commands                         never: done never shows
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "devices/emufault.h"
#include "devices/emuflash.h"
#include "devices/emumicrowire.h"
#include "devices/tamb/tambregs.h"

namespace emu {

class EmuTambModel;
struct EmuTambAdapter;
struct EmuFunctionDesc;

enum class EmuTambEeprom { Microwire, Spi };

struct EmuTambNvmState {
    EmuTambEeprom Kind = EmuTambEeprom::Microwire;
    // The chip, whose cells are the adapter's NVM words (an SPI part's byte 2n the low half of word n).
    std::unique_ptr<EmuMicrowireCells> MicrowireCells;
    std::unique_ptr<EmuSpiEepromCells> SpiCells;
    std::unique_ptr<EmuMicrowireEeprom> Microwire;
    std::unique_ptr<EmuSpiFlash> Spi;
    bool WordRegisters = false;  // EERD and EEWR answer
    bool PinsFree = false;          // the pins reach the part without a request (oket and rimba groups)
    uint32_t StrapAddressBits = 0;  // eeprom_strap (0: EECD shows the part's width)
    // Knobs (the header's table).
    EmuFaultKnob GrantFault, EerdFault, EewrFault;
    bool GrantDenied = false;  // the request under way took GrantFault
    bool EerdBusy = false;     // an EERD command never completes
    bool EewrBusy = false;
    // What happened.
    uint32_t Grants = 0, GrantsRefused = 0, EerdCommands = 0, EewrCommands = 0, Reloads = 0;
};

// Reads the keys and gives the function its part.
void TambNvmConfigure(EmuTambModel& f);
// Loads receive-address entry 0 from the NVM's address (power-on, reset, CTRL_EXT bit 13).
void TambNvmLoadReceiveAddress(EmuTambModel& f);
// The power-on of the part.
void TambNvmPowerReset(EmuTambModel& f);
// Stores NVM words as the part's write does: durable at once.
void TambNvmStoreWords(EmuTambAdapter& adapter, const std::map<uint32_t, uint16_t>& words);
// Words an EEPROM's pins wrote: as the flash's pins, kept by the next commit or when the adapter
// goes, not each with a store write of its own.
void TambNvmStorePinWords(EmuTambAdapter& adapter, const std::map<uint32_t, uint16_t>& words);
// The NVM checksum word that makes words 0x00-0x3F add up to 0xBABA.
uint16_t TambNvmChecksum(const EmuTambAdapter& adapter);

}  // namespace emu

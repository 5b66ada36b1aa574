// The gigabit model's manageability side, per function: the firmware host interface (its RAM and
// HICR), the manageability cookie, the management control register with the flexible byte window,
// and a small firmware that answers host-interface commands.
//
// Host-interface RAM 0x8800-0x8EFF (448 dwords, also reached byte by byte through BAR 0: the
//   flexible window is this RAM as memory at the window's 0x8800). The cookie sits at 0x8EF0-0x8EFF
//   from power-on: signature "ZUVK" ('Z' the lowest byte), status byte (bit 0: the firmware parses
//   sent packets), VLAN ID, checksum byte making the 16 bytes sum to zero.
// HICR 0x8F00: bit 0 (host interface enabled) and bit 9 (memory base enabled) are the firmware's
//   (hicr=); the host writes bit 1 (command pending) and bits 6-7 (firmware reset request, kept as
//   written; what they do: the firmware load below). A write setting bit 1 while bit 0 is set starts a
//   command: bit 2 (status valid) clears, and mng_delay_us of virtual time later the firmware clears
//   bit 1, sets bit 2 and answers in the RAM:
//   - command byte 0x40 (DHCP information, an 8-byte header {command, checksum, two reserved words,
//     data length} and the data behind it): kept as written; the firmware takes the data when the
//     header and data bytes sum to zero (DhcpInfo, DhcpAccepted)
//   - any other command (its first dword {command, length, status, checksum}): status byte 2 becomes
//     1 when bytes 0-3 summed to zero, else 2, and byte 3 is made again so that they sum to zero;
//     the rest of the command stays as written (an echo)
//   Only the firmware clears bit 1; a reset (CTRL bit 26) drops a command under way.
// Firmware load (the Yelk and Frusk parts, MAC types 36-38), when a HICR write changes bits 7:6: to
//   bit 6 alone it clears 0x1500 bit 18; to both it resets the firmware into its loader at once:
//   0x1500 bit 18 (reset done) sets and FWSM reads 0x8008 in its bits 15 and 3:1 (loader ready),
//   the other FWSM bits kept. While the loader waits, each dword written to the RAM lands in the new
//   image at (0x8F40 - 0x10000) + its RAM offset (the window base as the host set it; below 0x10000
//   or past the 64 KB image nothing lands). Setting HICR bit 1 then starts the image (a command as
//   above, without an answer in the RAM): mng_delay_us later bit 1 clears, FWSM reads its value from
//   before the reset again and the image counts as loaded (FirmwareImage, FirmwareLoads).
// MANC 0x5820 (manc=, the power-on value): bit 0 flexible window enabled, bit 17 management receive
//   enabled, bit 18 PHY reset blocked, bit 30 window busy (the hardware's: reads clear unless
//   flex_busy takes the read).
// Plain registers the manageability code reads (they hold what was written or poked): 0x8F40 the
//   host-interface memory window base, 0x5B30 (bit 29 management clock gated), 0x1500 (bit 18
//   firmware reset done: the firmware load above). FWSM 0x5B54: tambmodel.h (fwsm=).
//
// Keys of a function line:
//   mng_cookie=none|parse|noparse|damaged  the cookie at power-on (default none: the RAM reads 0);
//                         parse sets status bit 0, noparse leaves it clear, damaged is noparse with a
//                         wrong checksum byte
//   mng_vlan=N            the cookie's VLAN ID, 0-4095 (default 0)
//   hicr=VALUE            HICR's firmware bits at power-on (bits 0 and 9; default 0)
//   manc=VALUE            MANC at power-on (default 0; bit 30 is never stored)
//   mng_delay_us=N        the firmware's answer time, at most 1000000 (default 2000)
// Fault knobs (tambmodel.h's grammar):
//   host_if_fault         host-interface commands started      stuck: bit 1 never clears;
//                                                              invalid: bit 1 clears, bit 2 stays clear
//   flex_busy             reads of MANC                        busy: bit 30 reads set
//   fw_reset              firmware resets asked (HICR bits     never: 0x1500 bit 18 stays clear;
//                         7:6 changed to both set)             noloader: bit 18 sets, FWSM stays as
//                                                              it was (the loader never shows)
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "devices/emufault.h"
#include "devices/tamb/tambregs.h"

namespace emu {

struct EmuFunctionDesc;
class EmuRegFile;

namespace tambreg {
constexpr uint32_t kHostIfRam = 0x8800, kHostIfRamEnd = 0x8F00;
constexpr uint32_t kHostIfCookie = 0x8EF0;
constexpr uint32_t kHicr = 0x8F00;
constexpr uint32_t kHostIfBase = 0x8F40;
constexpr uint32_t kFirmwareStatus = 0x1500;
constexpr uint32_t kFactps = 0x5B30;
constexpr uint32_t kManc = 0x5820;
constexpr EmuRegField kHicrEnable{0, 1}, kHicrCommand{1, 1}, kHicrStatusValid{2, 1}, kHicrFirmwareReset{6, 2},
    kHicrMemoryBase{9, 1};
constexpr EmuRegField kMancFlexBusy{30, 1};
}  // namespace tambreg

// The firmware's records, as the model reads and writes them in host-interface RAM.
#pragma pack(push, 1)
struct EmuTambMngCookie {
    uint32_t Signature;
    uint8_t Status;
    uint8_t Reserved0;
    uint16_t VlanId;
    uint32_t Reserved1;
    uint16_t Reserved2;
    uint8_t Reserved3;
    uint8_t Checksum;
};
struct EmuTambHostIfHeader {  // DHCP information
    uint8_t Command;
    uint8_t Checksum;
    uint16_t Reserved1;
    uint16_t Reserved2;
    uint16_t Length;
};
struct EmuTambHostCommand {  // the first dword of any other command
    uint8_t Command;
    uint8_t Length;
    uint8_t Status;
    uint8_t Checksum;
};
#pragma pack(pop)
static_assert(sizeof(EmuTambMngCookie) == 16 && offsetof(EmuTambMngCookie, Status) == 4 &&
              offsetof(EmuTambMngCookie, VlanId) == 6 && offsetof(EmuTambMngCookie, Checksum) == 15);
static_assert(sizeof(EmuTambHostIfHeader) == 8 && offsetof(EmuTambHostIfHeader, Checksum) == 1 &&
              offsetof(EmuTambHostIfHeader, Length) == 6);
static_assert(sizeof(EmuTambHostCommand) == 4 && offsetof(EmuTambHostCommand, Checksum) == 3);

constexpr uint32_t kTambMngSignature = 0x4B56555A;  // "ZUVK"
constexpr uint8_t kTambMngDhcpCommand = 0x40;
constexpr uint8_t kTambMngStatusDone = 1, kTambMngStatusBadChecksum = 2;

struct EmuTambMngState {
    uint64_t DelayNs = 2'000'000;
    bool Pending = false;  // a command is under way
    uint64_t DueNs = 0;
    int Fault = -1;  // the host_if_fault shape the command under way took
    // Knobs (the header's table).
    EmuFaultKnob HostIfFault;  // stuck, invalid
    EmuFaultKnob FlexBusy;     // busy
    EmuFaultKnob FwReset;      // never, noloader
    // The firmware loader: open after a reset, until the new image starts.
    bool Loader = false;
    bool Starting = false;     // the command under way starts the new image
    uint32_t FwsmBefore = 0;   // FWSM before the reset, back once the image runs
    std::vector<uint8_t> Loading;
    // What happened.
    uint32_t Commands = 0;             // commands started
    uint32_t DhcpAccepted = 0;         // DHCP information taken (header and data summed to zero)
    std::vector<uint8_t> DhcpInfo;     // the data of the last DHCP information taken
    uint32_t FirmwareLoads = 0;        // images started
    std::vector<uint8_t> FirmwareImage;  // the last image started
};

// Reads the manageability keys and puts the cookie, HICR and MANC into the power-on registers.
void TambMngConfigure(EmuTambMngState& state, EmuRegFile& regs, const EmuFunctionDesc& desc);

// The rows of host-interface RAM, HICR and MANC.
EmuTambRegRows TambMngRegisterRows();

}  // namespace emu

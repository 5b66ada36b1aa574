// The emulated 40G adapter's side of the shared code's self-tests and of the loadable profiles.
// Stuck register bits (keys reg_stuck_0xREG and reg_stuck_bits_0xREG, brakmodel.h) make chosen bits
// of any plain register read a fixed level whatever was written, through the window and through the
// firmware's register-read command; phy_stuck_0xDRRRR and phy_stuck_bits_0xDRRRR do the same for the
// external PHY's registers as the firmware's PHY-register reads see them. Tests may set
// EmuBrakDiagState directly.
//
// Loopback set-up of the self-tests (command 0x0618, brakfw_diag.cpp): loopback type 3 (byte 16)
// with byte 17 = 0 loops the port as the MAC loopback does, with 1 as a PHY loopback (both return
// frames to the sender); byte 17 above 1 is refused with return code 14. Other types are the PHY
// area's (brakfw_phy.cpp).
//
// Profiles (commands 0x0270 and 0x0271, adapter-wide):
// - 0x0270 (buffer to the firmware; descriptor bytes 20-23 the track ID) carries one section: a
//   16-byte header (bytes 4-7 type, 12-15 data size) and its data. A register-write section (type
//   0x0800, or 0x1800 for a roll-back) holds 8-byte records {register, value}, applied in order to
//   the function's registers. A profile-information section (type 0x0010, 48 bytes of data: track
//   ID, version, byte 8 = 1 add, name at data byte 16) adds the profile to the loaded list or, with
//   byte 8 = 0, removes its track ID from it. Other types are taken as they are. The answer:
//   bytes 16-19 the data offset reached (the data size when all applied), bytes 20-23 the records
//   applied. A header or data larger than the buffer, a data size that is not a whole number of
//   records, or a record naming a register at or above 0x400000 fails with return code 14 (the
//   records before it stay applied).
// - 0x0271 (buffer from the firmware): bytes 0-3 the count of loaded profiles, then per profile
//   the 48 data bytes of its information section; too small a buffer: return code 9 with the data
//   length needed.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "devices/emufault.h"

namespace emu {

class EmuBrakModel;
struct EmuPciFunction;

// Stuck bits of one function's registers.
struct EmuBrakDiagState {
    enum Level { kLow, kHigh };  // the shapes of reg_stuck_0xREG, in this order
    struct Stuck {
        uint32_t Bits = 0xFFFFFFFF;
        EmuFaultKnob Knob;  // each read of the register is an occasion
    };
    std::map<uint32_t, Stuck> Registers;  // by register
    // Stuck bits of the external PHY's registers as the firmware's PHY-register reads see them, by
    // device << 16 | register (keys phy_stuck_0xDRRRR and phy_stuck_bits_0xDRRRR).
    std::map<uint32_t, Stuck> PhyRegisters;
};

// What the firmware knows of profiles.
struct EmuBrakProfileState {
    struct Section {
        uint32_t TrackId = 0;
        uint32_t Type = 0;
        std::vector<uint8_t> Data;
    };
    std::vector<Section> Written;                 // every 0x0270 section taken, in order
    std::vector<std::array<uint8_t, 48>> Loaded;  // the loaded list 0x0271 answers
};

// Reads the stuck-bit keys of a function line.
void BrakDiagAttach(EmuBrakModel& function, EmuPciFunction& pci);
// A plain register's value as read, with its stuck bits.
uint32_t BrakDiagRead(EmuBrakModel& function, uint32_t offset, uint32_t value);
// An external PHY register's value (device << 16 | register) as the firmware reads it, with its stuck bits.
uint16_t BrakDiagPhyRead(EmuBrakModel& function, uint32_t key, uint16_t value);

}  // namespace emu

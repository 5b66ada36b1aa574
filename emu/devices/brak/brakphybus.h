// The emulated 40G function's PHY-side buses: the I2C command registers and bit-banged I2C lines of
// the four MDIO/I2C ports with the devices behind them, the sideband (VBUS) window of the second
// generation, and the MAC and line loopback registers.
//
// I2C command register 0x881E0 + 4 x p: a write starts a transfer at once (bit 27 read, bits 24-26
// the device address shifted right by one, bits 16-23 the byte offset, bits 0-15 two bytes: offset
// in bits 0-7, offset + 1 in bits 8-15); it completes with bit 29 set, and with bit 31 too when no
// device answers at that address. Devices: the module EEPROM at 0xA0 on every port (field 0), and
// on the second generation the PHY identification NVM at 0xA8 (field 4) on ports 1 and 3.
// I2C parameters 0x881AC + 4 x p, bits 8-14: bit 8 hands the lines to software, bits 9/13 drive the
// clock (13 set: released), bits 10/11 the data line (11 set: released), bits 12 and 14 read the
// data and clock levels. A combined-protocol slave (16-bit registers with a checksum byte) sits on
// the bus of CombinedPort at CombinedAddress. 0xB612C counts its reads (the flush after each write).
// Sideband window (second generation): 0xBE708 command (address 0-15, port 16, destination 28-30,
// error 18-19, busy 31), 0xBE70C data; a command write reads the addressed register into the data
// register, a data write stores into the register the last command addressed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "devices/emufault.h"
#include "devices/emui2c.h"
#include "devices/emuphy_tdr.h"

namespace emu {

class EmuBrakModel;
class EmuPhyDevice;

// The bit-banged lines (emui2cbus.h) and the combined-protocol slave (emui2c.h) are the kit's: the
// base of the bus state.
struct EmuBrakPhyBusState : EmuI2cBus {
    EmuBrakPhyBusState();

    // The pluggable module's EEPROM (device 0xA0): byte 0 is the module identifier (0x03 SFP). The
    // upper page the firmware serves at device address 0 for the QSFP-family modules.
    std::array<std::array<uint8_t, 256>, 4> ModuleEeprom{};
    std::array<uint8_t, 256> ModuleUpperPage{};
    // The PHY identification NVM (device 0xA8, second generation, ports 1 and 3).
    std::array<uint8_t, 256> PhyIdNvm{};
    // Ports on which the PHY identification NVM does not answer (as if absent there).
    std::array<bool, 4> PhyIdNvmSilent{};

    // The combined-protocol slave's registers start empty; on the Cortina device they are the serial
    // PHY's (BrakSerialPhyAttach, brakphydev.h).

    // Faults of the command register: it never reports ready.
    bool CommandNeverReady = false;

    // Sideband registers by destination << 16 | address; faults: busy for good, error bits.
    std::map<uint32_t, uint32_t> Sideband;
    bool SidebandStuckBusy = false;
    bool SidebandError = false;
    uint32_t SidebandLastTarget = 0;

    // The PHY model at the port's PHY address (brakphydev.h), once plugged.
    std::shared_ptr<EmuPhyDevice> PortPhy;
    // Knobs of the line the port's PHY takes when it is plugged: the 10GBASE-T PHY's cable test
    // (cable_a .. cable_d, emuphy_tdr.h) and the Dox PHY's alarm bit (temp_alarm, emuphy_dox.h).
    EmuPhyCableTest Cable;
    EmuFaultKnob DoxAlarm;
    // The switch (commands 0x0211, 0x0212, 0x0230, 0x0232, 0x0243, 0x0251): the VSI properties by
    // SEID, the VEBs made, the MAC/VLAN elements removed (address and VLAN), the last loopback type of
    // 0x0618.
    std::map<uint16_t, std::vector<uint8_t>> VsiProperties;
    std::map<uint16_t, uint16_t> Vebs;  // VEB SEID -> downlink SEID
    uint16_t NextVebSeid = 0x200;
    std::vector<std::vector<uint8_t>> RemovedMacVlans;
    uint8_t LoopbackType = 0;
    // The loopback byte of the link information (0x0607 byte 23): what 0x0618 put on, in the
    // firmware's codes (1 MAC, 4 external, 5 and 6 the PHY's loops; 0 none).
    uint8_t FirmwareLoopback = 0;

    // What happened.
    uint32_t CommandWrites = 0;   // I2C command register transfers started
    uint32_t FlushReads = 0;      // reads of 0xB612C
};

// The function's MAC loopback (0x1E2000 bit 15 or 0x1E3050 bit 0 of its port) and line loopback
// (0x1E24E0 bit 1 and 0x1E3550 bit 0) as the registers stand.
bool BrakMacLoopbackOn(EmuBrakModel& function);
bool BrakLineLoopbackOn(EmuBrakModel& function);

}  // namespace emu

// The combined-protocol slave for any family's model: 16-bit registers reached by transfers that
// carry a checksum byte, on bit-banged lines of the kit's I2C bus (emui2cbus.h). A model maps its own
// line registers onto the bus and calls EmuI2cDrive with the levels the master drives.
//
// Combined protocol (8-bit device address CombinedAddress on the lines of CombinedPort): a write
// transfer of five bytes (register high with the read flag clear in bit 0 of the first byte,
// register low, value high, value low, checksum) stores the value and answers 0xFF after the
// repeated start (0x00 on a bad checksum); three bytes with the read flag set (register high and
// low, checksum) answer the register's two bytes and their checksum (0xBADA with checksum 0xBD on
// a bad checksum).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "devices/emui2cbus.h"

namespace emu {

// A device behind the combined-protocol slave's registers: told of every register write, from the
// bit-banged lines and from a firmware's commands alike, after the value is stored.
class EmuCombinedDevice {
public:
    virtual ~EmuCombinedDevice() = default;
    virtual void Written(std::map<uint16_t, uint16_t>& registers, uint16_t reg, uint16_t value) = 0;
    // The value a register read answers (by default what the register holds; unset ones read 0).
    virtual uint16_t Read(std::map<uint16_t, uint16_t>& registers, uint16_t reg);
};

// The combined-protocol slave on the lines (emui2cbus.h): it keeps the bytes of the write phase and
// answers from them after the repeated start.
class EmuI2cCombinedSlave : public EmuI2cSlave {
public:
    bool Begin(bool read) override;
    bool Receive(uint8_t byte) override;
    uint8_t Send() override;

    struct EmuI2cBus* Bus = nullptr;  // the bus whose registers and knobs it serves (set as addressed)

private:
    std::vector<uint8_t> Received_;  // bytes after the address of the current write phase
    std::vector<uint8_t> Outgoing_;  // bytes the slave sends in the read phase
    size_t OutIndex_ = 0;
};

// The bit-banged lines of four ports (each a bus of its own, with the faults and the tally of all
// four) and the combined-protocol slave on one of them.
struct EmuI2cBus : EmuI2cFaults, EmuI2cTally {
    // The combined-protocol slave: its lines, 8-bit address and 16-bit registers (unset ones read 0).
    uint8_t CombinedPort = 0;
    uint8_t CombinedAddress = 0x80;
    std::map<uint16_t, uint16_t> CombinedRegisters;
    // The device behind those registers (null: a plain register file).
    std::shared_ptr<EmuCombinedDevice> CombinedDevice;
    // The slave's next N answers report a bad checksum (the faults of the lines: EmuI2cFaults).
    uint32_t BadChecksumAnswers = 0;

    // What happened (starts, idle clocks and write addresses: EmuI2cTally).
    uint32_t CombinedReads = 0;    // combined-protocol transfers answered
    uint32_t CombinedWrites = 0;
    std::array<EmuI2cLines, 4> Lines{};
    EmuI2cCombinedSlave CombinedSlave;
};

// The master drives a port's lines (true: released or driven high); the slave follows the edges.
// The levels the lines then show are in bus.Lines[port].Scl and .Sda.
void EmuI2cDrive(EmuI2cBus& bus, size_t port, bool master_scl, bool master_sda);
// A read of a port's lines (a stretched clock counts the sample).
void EmuI2cSample(EmuI2cBus& bus, size_t port);

// Stores a register of the combined-protocol slave and tells the device behind it.
void EmuCombinedWrite(EmuI2cBus& bus, uint16_t reg, uint16_t value);
// A register of the combined-protocol slave as a read answers it (through the device behind it).
uint16_t EmuCombinedRead(EmuI2cBus& bus, uint16_t reg);
// The 8-bit checksum of the combined protocol: one's-complement sum, inverted.
uint8_t EmuCombinedChecksum(const uint8_t* bytes, size_t count);

}  // namespace emu

// The slave side of bit-banged I2C lines for any family's model, with a combined-protocol slave on
// them: 16-bit registers reached by transfers that carry a checksum byte. A model maps its own line
// registers onto the bus and calls EmuI2cDrive with the levels the master drives.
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

// One port's bit-banged lines: the levels seen last and the slave's state.
struct EmuI2cLines {
    bool Scl = true, Sda = true;
    enum class Phase { Idle, Receive, SendAck, Send, ReceiveAck, Ignore } State = Phase::Idle;
    int Bits = 0;
    uint8_t Shift = 0;
    bool SlaveSda = true;  // false while the slave pulls the data line low
    bool FirstByte = true;
    bool Reading = false;      // the transfer addressed the slave for reading
    bool MasterAcked = false;  // the master's acknowledge of the byte just sent
    std::vector<uint8_t> Received;  // bytes after the address of the current write phase
    std::vector<uint8_t> Outgoing;  // bytes the slave sends in the read phase
    size_t OutIndex = 0;
};

// The bit-banged lines of four ports and the combined-protocol slave on one of them.
struct EmuI2cBus {
    // The combined-protocol slave: its lines, 8-bit address and 16-bit registers (unset ones read 0).
    uint8_t CombinedPort = 0;
    uint8_t CombinedAddress = 0x80;
    std::map<uint16_t, uint16_t> CombinedRegisters;
    // The device behind those registers (null: a plain register file).
    std::shared_ptr<EmuCombinedDevice> CombinedDevice;
    // Faults of the lines: the clock held low, no acknowledge from the slave, the data line stuck
    // low; the slave's next N answers report a bad checksum.
    bool StuckClock = false;
    bool NoAcknowledge = false;
    bool StuckData = false;
    uint32_t BadChecksumAnswers = 0;

    // What happened.
    uint32_t StartConditions = 0;  // starts and repeated starts on the lines
    uint32_t CombinedReads = 0;    // combined-protocol transfers answered
    uint32_t CombinedWrites = 0;
    uint32_t IdleClocks = 0;       // clock pulses seen while no transfer addressed the slave
    // The 8-bit addresses of the transfers started for writing, in order (a combined transfer's
    // first half; retries show as repeats).
    std::vector<uint8_t> WriteAddresses;
    std::array<EmuI2cLines, 4> Lines{};
};

// The master drives a port's lines (true: released or driven high); the slave follows the edges.
// The levels the lines then show are in bus.Lines[port].Scl and .Sda.
void EmuI2cDrive(EmuI2cBus& bus, size_t port, bool master_scl, bool master_sda);

// Stores a register of the combined-protocol slave and tells the device behind it.
void EmuCombinedWrite(EmuI2cBus& bus, uint16_t reg, uint16_t value);
// A register of the combined-protocol slave as a read answers it (through the device behind it).
uint16_t EmuCombinedRead(EmuI2cBus& bus, uint16_t reg);
// The 8-bit checksum of the combined protocol: one's-complement sum, inverted.
uint8_t EmuCombinedChecksum(const uint8_t* bytes, size_t count);

}  // namespace emu

/*
 * Serves checksummed 16-bit register transfers as one slave on one of four bit-banged line pairs.
 * The line code calls the slave as bytes pass: a write address clears the collected bytes, data
 * bytes are appended, and the read address after a repeated start evaluates them and prepares the
 * answer. A register write therefore takes effect at that repeated start, not when its last byte
 * arrives. Direct register access goes through the same store and device, without the lines.
 */
#include "devices/emui2c.h"

namespace emu {

namespace {

constexpr size_t kI2cCombinedMaxReceived = 16;

// What the slave sends after the repeated start, from the bytes it took in the write phase.
std::vector<uint8_t> I2cCombinedAnswer(EmuI2cBus& bus, const std::vector<uint8_t>& in) {
    // Bit 0 is the read flag and the other seven bits are the high part of the register: 0x03,
    // 0x10 name register 0x0110, with checksum 0xEC.
    if (in.size() >= 3 && (in[0] & 1) != 0) {
        ++bus.CombinedReads;
        uint16_t reg = static_cast<uint16_t>((in[0] >> 1) << 8 | in[1]);
        bool bad = in[2] != EmuCombinedChecksum(in.data(), 2);
        if (bus.BadChecksumAnswers != 0) {
            --bus.BadChecksumAnswers;
            bad = true;
        }
        if (bad) return {0xBA, 0xDA, 0xBD};
        uint16_t value = EmuCombinedRead(bus, reg);
        uint8_t data[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
        return {data[0], data[1], EmuCombinedChecksum(data, 2)};
    }
    if (in.size() >= 5 && (in[0] & 1) == 0) {
        ++bus.CombinedWrites;
        bool bad = in[4] != EmuCombinedChecksum(in.data(), 4);
        // This comes before the store, so a forced bad answer leaves the register unchanged. The
        // count drops even if the checksum was already wrong.
        if (bus.BadChecksumAnswers != 0) {
            --bus.BadChecksumAnswers;
            bad = true;
        }
        if (bad) return {0x00};
        EmuCombinedWrite(bus, static_cast<uint16_t>((in[0] >> 1) << 8 | in[1]),
                          static_cast<uint16_t>(in[2] << 8 | in[3]));
        return {0xFF};
    }
    return {0xFF};
}

// Who answers on one port's lines: the combined-protocol slave on its port and address.
struct I2cPortSlaves final : EmuI2cSlaves {
    I2cPortSlaves(EmuI2cBus& bus, size_t port) : Bus(bus), Port(port) {}
    EmuI2cSlave* At(uint8_t address) override {
        if (Port != Bus.CombinedPort || address != Bus.CombinedAddress) return nullptr;
        // Begin builds its answer from this pointer, so it must be set before the slave is handed
        // out.
        Bus.CombinedSlave.Bus = &Bus;
        return &Bus.CombinedSlave;
    }
    EmuI2cBus& Bus;
    size_t Port;
};

}  // namespace

void EmuI2cDrive(EmuI2cBus& bus, size_t port, bool master_scl, bool master_sda) {
    I2cPortSlaves slaves(bus, port);
    EmuI2cLinesDrive(bus.Lines[port], bus, bus, slaves, master_scl, master_sda);
}

void EmuI2cSample(EmuI2cBus& bus, size_t port) {
    I2cPortSlaves slaves(bus, port);
    EmuI2cLinesSample(bus.Lines[port], bus, bus, slaves);
}

bool EmuI2cCombinedSlave::Begin(bool read) {
    if (read) {
        Outgoing_ = I2cCombinedAnswer(*Bus, Received_);
        OutIndex_ = 0;
    } else {
        Received_.clear();
    }
    return true;
}

bool EmuI2cCombinedSlave::Receive(uint8_t byte) {
    if (Received_.size() < kI2cCombinedMaxReceived) Received_.push_back(byte);
    return true;
}

uint8_t EmuI2cCombinedSlave::Send() {
    const size_t at = OutIndex_++;
    // Once the prepared answer is used up, further reads give 0xFF, as a released data line would.
    return at < Outgoing_.size() ? Outgoing_[at] : 0xFF;
}

void EmuCombinedWrite(EmuI2cBus& bus, uint16_t reg, uint16_t value) {
    bus.CombinedRegisters[reg] = value;
    if (bus.CombinedDevice) bus.CombinedDevice->Written(bus.CombinedRegisters, reg, value);
}

uint16_t EmuCombinedDevice::Read(std::map<uint16_t, uint16_t>& registers, uint16_t reg) {
    auto found = registers.find(reg);
    return found == registers.end() ? 0 : found->second;
}

uint16_t EmuCombinedRead(EmuI2cBus& bus, uint16_t reg) {
    if (bus.CombinedDevice) return bus.CombinedDevice->Read(bus.CombinedRegisters, reg);
    auto found = bus.CombinedRegisters.find(reg);
    return found == bus.CombinedRegisters.end() ? 0 : found->second;
}

uint8_t EmuCombinedChecksum(const uint8_t* bytes, size_t count) {
    uint32_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum += bytes[i];
        // Folding the carry back in keeps the sum within 8 bits: 0xFF + 0x02 = 0x101 becomes 0x02,
        // and the inverted result is 0xFD.
        sum = (sum & 0xFF) + (sum >> 8);
    }
    return static_cast<uint8_t>(~sum);
}

}  // namespace emu

#include "devices/emui2c.h"

namespace emu {

namespace {

constexpr size_t kI2cMaxReceived = 16;

// What the slave sends after the repeated start, from the bytes it took in the write phase.
std::vector<uint8_t> I2cCombinedAnswer(EmuI2cBus& bus, const std::vector<uint8_t>& in) {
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

void I2cStart(EmuI2cBus& bus, EmuI2cLines& l) {
    ++bus.StartConditions;
    l.State = EmuI2cLines::Phase::Receive;
    l.Bits = 0;
    l.Shift = 0;
    l.FirstByte = true;
    l.SlaveSda = true;
}

void I2cRising(EmuI2cBus& bus, EmuI2cLines& l, bool sda) {
    using Phase = EmuI2cLines::Phase;
    switch (l.State) {
        case Phase::Receive:
            l.Shift = static_cast<uint8_t>(l.Shift << 1 | (sda ? 1 : 0));
            ++l.Bits;
            break;
        case Phase::ReceiveAck:
            l.MasterAcked = !sda;
            break;
        case Phase::Idle:
        case Phase::Ignore:
            ++bus.IdleClocks;
            break;
        default:
            break;
    }
}

void I2cLoadByte(EmuI2cLines& l) {
    l.Shift = l.OutIndex < l.Outgoing.size() ? l.Outgoing[l.OutIndex] : 0xFF;
    ++l.OutIndex;
    l.Bits = 0;
    l.SlaveSda = (l.Shift & 0x80) != 0;
    l.State = EmuI2cLines::Phase::Send;
}

void I2cFalling(EmuI2cBus& bus, size_t port, EmuI2cLines& l) {
    using Phase = EmuI2cLines::Phase;
    switch (l.State) {
        case Phase::Receive: {
            if (l.Bits < 8) break;
            bool ack = !bus.NoAcknowledge;
            if (l.FirstByte) {
                l.FirstByte = false;
                if ((l.Shift & 1) == 0) bus.WriteAddresses.push_back(l.Shift);
                ack = ack && port == bus.CombinedPort && (l.Shift & 0xFE) == bus.CombinedAddress;
                if (ack && (l.Shift & 1) != 0) {
                    l.Reading = true;
                    l.Outgoing = I2cCombinedAnswer(bus, l.Received);
                    l.OutIndex = 0;
                } else if (ack) {
                    l.Reading = false;
                    l.Received.clear();
                }
            } else if (l.Received.size() < kI2cMaxReceived) {
                l.Received.push_back(l.Shift);
            }
            l.State = ack ? Phase::SendAck : Phase::Ignore;
            l.SlaveSda = !ack;
            break;
        }
        case Phase::SendAck:
            l.SlaveSda = true;
            if (l.Reading) {
                I2cLoadByte(l);
            } else {
                l.State = Phase::Receive;
                l.Bits = 0;
                l.Shift = 0;
            }
            break;
        case Phase::Send:
            if (++l.Bits == 8) {
                l.SlaveSda = true;
                l.State = Phase::ReceiveAck;
            } else {
                l.SlaveSda = ((l.Shift >> (7 - l.Bits)) & 1) != 0;
            }
            break;
        case Phase::ReceiveAck:
            if (l.MasterAcked) {
                I2cLoadByte(l);
            } else {
                l.State = Phase::Ignore;
                l.SlaveSda = true;
            }
            break;
        default:
            break;
    }
}

}  // namespace

void EmuI2cDrive(EmuI2cBus& bus, size_t port, bool master_scl, bool master_sda) {
    EmuI2cLines& l = bus.Lines[port];
    bool scl = master_scl && !bus.StuckClock;
    bool sda = master_sda && l.SlaveSda && !bus.StuckData;
    if (l.Scl && scl) {
        if (l.Sda && !sda) I2cStart(bus, l);
        if (!l.Sda && sda) {
            l.State = EmuI2cLines::Phase::Idle;
            l.SlaveSda = true;
        }
    } else if (!l.Scl && scl) {
        I2cRising(bus, l, sda);
    } else if (l.Scl && !scl) {
        I2cFalling(bus, port, l);
    }
    // The slave may have changed its part of the data line while the clock is low.
    l.Scl = scl;
    l.Sda = master_sda && l.SlaveSda && !bus.StuckData;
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
        sum = (sum & 0xFF) + (sum >> 8);
    }
    return static_cast<uint8_t>(~sum);
}

}  // namespace emu

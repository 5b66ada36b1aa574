/*
 * Turns the levels a master puts on two wires into byte-level calls on slave devices, and their
 * answers back into data-line levels. Each drive or sample settles the clock first, then compares
 * the new levels with the last ones to find a start, a stop or a clock edge. Rising edges take
 * bits in; falling edges move the phase on and change what the slave drives, so its data is stable
 * while the clock is high. The selected slave stays in the line state from its acknowledged
 * address until a start, a stop or a refused byte. The rest supplies a byte-addressed EEPROM and
 * fills such EEPROMs with module contents.
 */
#include "devices/emui2cbus.h"

namespace emu {

namespace {

using I2cPhase = EmuI2cLines::Phase;

constexpr size_t kI2cMaxReceived = 16;

// Also runs for a repeated start. The clock rise before one has already shifted a stray bit in, so
// the bit count must be cleared here. Received is kept, and is emptied only by the next
// acknowledged write address.
void I2cStart(EmuI2cTally& tally, EmuI2cLines& l) {
    ++tally.StartConditions;
    l.State = I2cPhase::Receive;
    l.Bits = 0;
    l.Shift = 0;
    l.FirstByte = true;
    l.SlaveSda = true;
    l.Slave = nullptr;
}

void I2cRising(EmuI2cTally& tally, EmuI2cLines& l, bool sda) {
    switch (l.State) {
        case I2cPhase::Receive:
            l.Shift = static_cast<uint8_t>(l.Shift << 1 | (sda ? 1 : 0));
            ++l.Bits;
            break;
        case I2cPhase::ReceiveAck:
            l.MasterAcked = !sda;
            break;
        case I2cPhase::Idle:
        case I2cPhase::Ignore:
            ++tally.IdleClocks;
            break;
        default:
            break;
    }
}

// Fetches a byte only when the master is going to clock it out: after the address acknowledge or
// after the master acknowledged the previous byte. Send may advance a device's pointer, so an
// earlier fetch would skip data.
void I2cLoadByte(EmuI2cLines& l) {
    l.Shift = l.Slave->Send();
    l.Bits = 0;
    l.SlaveSda = (l.Shift & 0x80) != 0;
    l.State = I2cPhase::Send;
}

void I2cIgnore(EmuI2cLines& l) {
    l.State = I2cPhase::Ignore;
    l.SlaveSda = true;
    l.Slave = nullptr;
}

// The eighth bit of a byte from the master is in: address or data, and the acknowledge to give.
void I2cByteIn(EmuI2cLines& l, EmuI2cFaults& faults, EmuI2cTally& tally, EmuI2cSlaves& slaves) {
    bool ack = !faults.NoAcknowledge;
    // Take runs even when NoAcknowledge already refuses the byte, so the knob's count of bytes
    // stays right.
    if (faults.NoAckByte.Take() >= 0) ack = false;
    if (l.FirstByte) {
        l.FirstByte = false;
        const bool read = (l.Shift & 1) != 0;
        // Recorded before the lookup, so attempts that nobody acknowledges are listed too.
        if (!read) tally.WriteAddresses.push_back(l.Shift);
        EmuI2cSlave* slave = slaves.At(static_cast<uint8_t>(l.Shift & 0xFE));
        // The short circuit keeps a refused address from the slave; likewise, a data byte refused
        // by a fault never reaches Receive and changes nothing in the device.
        ack = ack && slave != nullptr && slave->Begin(read);
        if (ack) {
            l.Slave = slave;
            l.Reading = read;
            if (!read) l.Received.clear();
        }
    } else {
        ack = ack && l.Slave != nullptr && l.Slave->Receive(l.Shift);
        if (ack && l.Received.size() < kI2cMaxReceived) l.Received.push_back(l.Shift);
    }
    if (!ack) return I2cIgnore(l);
    l.State = I2cPhase::SendAck;
    // Pulled low after the eighth clock falls, so the master finds the acknowledge on the ninth
    // rise; the next fall releases it.
    l.SlaveSda = false;
}

void I2cFalling(EmuI2cLines& l, EmuI2cFaults& faults, EmuI2cTally& tally, EmuI2cSlaves& slaves) {
    switch (l.State) {
        case I2cPhase::Receive:
            if (l.Bits == 8) I2cByteIn(l, faults, tally, slaves);
            break;
        case I2cPhase::SendAck:
            l.SlaveSda = true;
            if (l.Reading) {
                I2cLoadByte(l);
            } else {
                l.State = I2cPhase::Receive;
                l.Bits = 0;
                l.Shift = 0;
            }
            break;
        case I2cPhase::Send:
            // Bits counts the bits already clocked out. After the eighth, the slave must let go of
            // the data line so that the master can acknowledge.
            if (++l.Bits == 8) {
                l.SlaveSda = true;
                l.State = I2cPhase::ReceiveAck;
            } else {
                // Most significant bit first: for 0xA0 the load shows bit 7 (1), then Bits = 1
                // shows bit 6 (0) and Bits = 2 shows bit 5 (1).
                l.SlaveSda = ((l.Shift >> (7 - l.Bits)) & 1) != 0;
            }
            break;
        case I2cPhase::ReceiveAck:
            if (l.MasterAcked) {
                I2cLoadByte(l);
            } else {
                I2cIgnore(l);
            }
            break;
        default:
            break;
    }
}

// The lines take the levels: the clock as it shows (stretching and faults applied).
void I2cApply(EmuI2cLines& l, EmuI2cFaults& faults, EmuI2cTally& tally, EmuI2cSlaves& slaves, bool scl) {
    const bool sda = l.MasterSda && l.SlaveSda && !faults.StuckData;
    // Data changes count as start or stop only if the clock was high before and stays high. If
    // both lines change in one call, only the clock edge is acted on.
    if (l.Scl && scl) {
        if (l.Sda && !sda) I2cStart(tally, l);
        if (!l.Sda && sda) {
            l.State = I2cPhase::Idle;
            l.SlaveSda = true;
            l.Slave = nullptr;
        }
    } else if (!l.Scl && scl) {
        I2cRising(tally, l, sda);
    } else if (l.Scl && !scl) {
        I2cFalling(l, faults, tally, slaves);
    }
    // The slave may have changed its part of the data line while the clock is low.
    l.Scl = scl;
    l.Sda = l.MasterSda && l.SlaveSda && !faults.StuckData;
}

}  // namespace

void EmuI2cLinesDrive(EmuI2cLines& l, EmuI2cFaults& faults, EmuI2cTally& tally, EmuI2cSlaves& slaves,
                      bool master_scl, bool master_sda) {
    l.MasterScl = master_scl;
    l.MasterSda = master_sda;
    bool scl = master_scl && !faults.StuckClock;
    // Stretching begins only on a new rise with a slave selected, so address bits are not
    // stretched. StretchLeft == 0 keeps a repeated drive during the hold from restarting it.
    // Lowering the clock drops the hold, and the slave then never sees that rise.
    if (!master_scl) {
        l.StretchLeft = 0;
    } else if (scl && !l.Scl && l.StretchLeft == 0 && l.Slave != nullptr && faults.StretchSamples > 0 &&
               l.State != I2cPhase::Idle) {
        l.StretchLeft = faults.StretchSamples;
        ++tally.Stretches;
    }
    if (l.StretchLeft > 0) scl = false;
    I2cApply(l, faults, tally, slaves, scl);
}

void EmuI2cLinesSample(EmuI2cLines& l, EmuI2cFaults& faults, EmuI2cTally& tally, EmuI2cSlaves& slaves) {
    // With StretchSamples = 2 the first sample leaves 1 and returns; the second reaches 0 and
    // raises the clock, so that same read already shows it high.
    if (l.StretchLeft == 0 || --l.StretchLeft > 0) return;
    I2cApply(l, faults, tally, slaves, l.MasterScl && !faults.StuckClock);
}

EmuI2cSlave* EmuI2cLineBus::At(uint8_t address) {
    auto found = Slaves.find(address);
    return found == Slaves.end() ? nullptr : found->second.get();
}

bool EmuI2cEeprom::Begin(bool read) {
    // A read keeps the pointer: writing 0x60 and then reading after a repeated start answers from
    // Bytes[0x60] on.
    PointerNext_ = !read;
    return true;
}

bool EmuI2cEeprom::Receive(uint8_t byte) {
    if (PointerNext_) {
        PointerNext_ = false;
        Pointer = byte;
        return true;
    }
    ++BytesWritten;
    if (Writable) Bytes[Pointer] = byte;
    // Advances even when the byte was dropped, and wraps from 255 to 0 because the pointer is 8
    // bits wide.
    ++Pointer;
    return true;
}

uint8_t EmuI2cEeprom::Send() {
    ++BytesRead;
    return Bytes[Pointer++];
}

namespace {

struct I2cModuleKind {
    const char* Name;
    bool Qsfp;
    std::initializer_list<std::pair<uint8_t, uint8_t>> Bytes;  // offset, value in the 0xA0 page
};

const I2cModuleKind kI2cModuleKinds[] = {
    {"sfp_sr", false, {{3, 0x10}}},
    {"sfp_lr", false, {{3, 0x20}}},
    {"sfp_er", false, {{3, 0x80}}},
    {"sfp_sr_sx", false, {{3, 0x10}, {6, 0x01}}},
    {"sfp_lr_lx", false, {{3, 0x20}, {6, 0x02}}},
    {"sfp_1g_t", false, {{6, 0x08}}},
    {"sfp_1g_sx", false, {{6, 0x01}}},
    {"sfp_1g_lx", false, {{6, 0x02}}},
    {"sfp_da_passive", false, {{8, 0x04}}},
    {"sfp_da_active", false, {{8, 0x08}, {60, 0x04}}},
    {"sfp_other", false, {}},
    {"qsfp_cr4", true, {{131, 0x08}}},
    {"qsfp_sr", true, {{131, 0x10}}},
    {"qsfp_lr", true, {{131, 0x20}}},
    {"qsfp_active", true, {{131, 0x01}}},
    {"qsfp_active_old", true, {{130, 0x23}, {146, 3}, {147, 0x0A}}},
    {"qsfp_active_old_dfb", true, {{130, 0x23}, {146, 3}, {147, 0x1A}}},
};

constexpr uint8_t kI2cSfpIdentifier = 0x03, kI2cQsfpIdentifier = 0x0D;
constexpr uint8_t kI2cSfpOuiByte = 37, kI2cQsfpOuiByte = 165;
constexpr uint8_t kI2cSfpDiagnosticsType = 92;  // 0x68: diagnostics implemented, internally calibrated

}  // namespace

bool EmuI2cModuleOfKind(const std::string& kind, uint32_t oui, EmuI2cModule& module) {
    // Cleared first, so an unknown kind leaves an empty module behind as well as answering false.
    module = EmuI2cModule{};
    if (kind == "none") return true;
    for (const I2cModuleKind& k : kI2cModuleKinds) {
        if (kind != k.Name) continue;
        module.Present = true;
        module.Qsfp = k.Qsfp;
        auto& id = module.Identification;
        id[0] = k.Qsfp ? kI2cQsfpIdentifier : kI2cSfpIdentifier;
        for (const auto& [offset, value] : k.Bytes) id[offset] = value;
        const uint8_t at = k.Qsfp ? kI2cQsfpOuiByte : kI2cSfpOuiByte;
        // High byte first: 0x123456 is stored as 0x12, 0x34, 0x56.
        id[at] = static_cast<uint8_t>(oui >> 16);
        id[at + 1] = static_cast<uint8_t>(oui >> 8);
        id[at + 2] = static_cast<uint8_t>(oui);
        if (!k.Qsfp) {
            id[kI2cSfpDiagnosticsType] = 0x68;
            // The temperature's high byte is whole degrees (0x1E = 30); 0x8124 is 33060 units of
            // 100 uV, or 3.306 V.
            const uint8_t diagnostics[] = {0x1E, 0x00, 0x81, 0x24};  // 30 C, 3.3 V (100 uV units)
            for (size_t i = 0; i < sizeof(diagnostics); ++i) module.Diagnostics[96 + i] = diagnostics[i];
        }
        return true;
    }
    return false;
}

// The contents are copied, so later changes to the module do not reach the bus. The returned
// EEPROM is shared with the bus, and changes to it show in the next reads.
std::shared_ptr<EmuI2cEeprom> EmuI2cPlugModule(EmuI2cLineBus& bus, const EmuI2cModule& module) {
    if (!module.Present) return nullptr;
    auto identification = std::make_shared<EmuI2cEeprom>();
    identification->Bytes = module.Identification;
    bus.Plug(0xA0, identification);
    if (!module.Qsfp) {
        auto diagnostics = std::make_shared<EmuI2cEeprom>();
        diagnostics->Bytes = module.Diagnostics;
        bus.Plug(0xA2, diagnostics);
    }
    return identification;
}

}  // namespace emu

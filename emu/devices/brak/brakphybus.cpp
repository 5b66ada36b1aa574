#include "devices/brak/brakphybus.h"

#include "devices/brak/braklink.h"
#include "devices/brak/brakmodel.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

constexpr uint32_t kPhyBusI2cParams = 0x881AC;
constexpr uint32_t kPhyBusI2cCommand = 0x881E0;
constexpr uint32_t kPhyBusFlush = 0xB612C;
constexpr uint32_t kPhyBusSbCommand = 0xBE708;
constexpr uint32_t kPhyBusSbData = 0xBE70C;

constexpr uint32_t kPhyBusBitBang = 1u << 8, kPhyBusClockOut = 1u << 9, kPhyBusDataOut = 1u << 10,
                   kPhyBusDataRelease = 1u << 11, kPhyBusDataIn = 1u << 12, kPhyBusClockRelease = 1u << 13,
                   kPhyBusClockIn = 1u << 14;
constexpr uint32_t kPhyBusReady = 1u << 29, kPhyBusError = 1u << 31, kPhyBusRead = 1u << 27;
constexpr size_t kPhyBusMaxReceived = 16;

// The port of a register in a block of four (0x...+ 4 x p), or -1.
int PhyBusPortOf(uint32_t offset, uint32_t base) {
    if (offset < base || offset >= base + 16) return -1;
    return static_cast<int>((offset - base) / 4);
}

bool PhyBusSecondGeneration(EmuBrakModel& function) {
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, function.Adapter().DeviceId);
    return row != nullptr && row->Module == 5 && row->MacType == 0x50003;
}

// The bytes behind a command-register device field on a port, or null when nobody answers there.
uint8_t* PhyBusCommandDevice(EmuBrakModel& function, int port, uint32_t field) {
    EmuBrakPhyBusState& bus = function.PhyBus;
    if (field == 0) return bus.ModuleEeprom[static_cast<size_t>(port)].data();
    if (field == 4 && (port == 1 || port == 3) && PhyBusSecondGeneration(function) &&
        !bus.PhyIdNvmSilent[static_cast<size_t>(port)]) {
        return bus.PhyIdNvm.data();
    }
    return nullptr;
}

void PhyBusCommandWritten(EmuBrakModel& function, int port, uint32_t offset, uint32_t value) {
    EmuBrakPhyBusState& bus = function.PhyBus;
    ++bus.CommandWrites;
    if (bus.CommandNeverReady) {
        function.Poke(offset, value & ~(kPhyBusReady | kPhyBusError));
        return;
    }
    uint8_t* bytes = PhyBusCommandDevice(function, port, (value >> 24) & 7);
    uint32_t reg = (value >> 16) & 0xFF;
    uint32_t result = value & ~(kPhyBusReady | kPhyBusError);
    if (bytes == nullptr) {
        result |= kPhyBusError;
    } else if (value & kPhyBusRead) {
        result = (result & ~0xFFFFu) | bytes[reg] | uint32_t{bytes[(reg + 1) & 0xFF]} << 8;
    } else {
        bytes[reg] = static_cast<uint8_t>(value);
        bytes[(reg + 1) & 0xFF] = static_cast<uint8_t>(value >> 8);
    }
    function.Poke(offset, result | kPhyBusReady);
}

// ---- the combined-protocol slave on the bit-banged bus ----

// What the slave sends after the repeated start, from the bytes it took in the write phase.
std::vector<uint8_t> PhyBusCombinedAnswer(EmuBrakPhyBusState& bus, const std::vector<uint8_t>& in) {
    if (in.size() >= 3 && (in[0] & 1) != 0) {
        ++bus.CombinedReads;
        uint16_t reg = static_cast<uint16_t>((in[0] >> 1) << 8 | in[1]);
        bool bad = in[2] != BrakCombinedChecksum(in.data(), 2);
        if (bus.BadChecksumAnswers != 0) {
            --bus.BadChecksumAnswers;
            bad = true;
        }
        if (bad) return {0xBA, 0xDA, 0xBD};
        uint16_t value = BrakCombinedRead(bus, reg);
        uint8_t data[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
        return {data[0], data[1], BrakCombinedChecksum(data, 2)};
    }
    if (in.size() >= 5 && (in[0] & 1) == 0) {
        ++bus.CombinedWrites;
        bool bad = in[4] != BrakCombinedChecksum(in.data(), 4);
        if (bus.BadChecksumAnswers != 0) {
            --bus.BadChecksumAnswers;
            bad = true;
        }
        if (bad) return {0x00};
        BrakCombinedWrite(bus, static_cast<uint16_t>((in[0] >> 1) << 8 | in[1]),
                          static_cast<uint16_t>(in[2] << 8 | in[3]));
        return {0xFF};
    }
    return {0xFF};
}

void PhyBusStart(EmuBrakPhyBusState& bus, EmuBrakI2cLines& l) {
    ++bus.StartConditions;
    l.State = EmuBrakI2cLines::Phase::Receive;
    l.Bits = 0;
    l.Shift = 0;
    l.FirstByte = true;
    l.SlaveSda = true;
}

void PhyBusRising(EmuBrakPhyBusState& bus, EmuBrakI2cLines& l, bool sda) {
    using Phase = EmuBrakI2cLines::Phase;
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

void PhyBusLoadByte(EmuBrakI2cLines& l) {
    l.Shift = l.OutIndex < l.Outgoing.size() ? l.Outgoing[l.OutIndex] : 0xFF;
    ++l.OutIndex;
    l.Bits = 0;
    l.SlaveSda = (l.Shift & 0x80) != 0;
    l.State = EmuBrakI2cLines::Phase::Send;
}

void PhyBusFalling(EmuBrakPhyBusState& bus, int port, EmuBrakI2cLines& l) {
    using Phase = EmuBrakI2cLines::Phase;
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
                    l.Outgoing = PhyBusCombinedAnswer(bus, l.Received);
                    l.OutIndex = 0;
                } else if (ack) {
                    l.Reading = false;
                    l.Received.clear();
                }
            } else if (l.Received.size() < kPhyBusMaxReceived) {
                l.Received.push_back(l.Shift);
            }
            l.State = ack ? Phase::SendAck : Phase::Ignore;
            l.SlaveSda = !ack;
            break;
        }
        case Phase::SendAck:
            l.SlaveSda = true;
            if (l.Reading) {
                PhyBusLoadByte(l);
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
                PhyBusLoadByte(l);
            } else {
                l.State = Phase::Ignore;
                l.SlaveSda = true;
            }
            break;
        default:
            break;
    }
}

// The line levels of a port's I2C parameters value, with the slave's part in the data line.
void PhyBusLevels(const EmuBrakPhyBusState& bus, const EmuBrakI2cLines& l, uint32_t control, bool& scl, bool& sda) {
    bool enabled = (control & kPhyBusBitBang) != 0;
    bool master_scl = !enabled || (control & (kPhyBusClockRelease | kPhyBusClockOut)) != 0;
    bool master_sda = !enabled || (control & (kPhyBusDataRelease | kPhyBusDataOut)) != 0;
    scl = master_scl && !bus.StuckClock;
    sda = master_sda && l.SlaveSda && !bus.StuckData;
}

void PhyBusParamsWritten(EmuBrakModel& function, int port, uint32_t offset, uint32_t value) {
    EmuBrakPhyBusState& bus = function.PhyBus;
    EmuBrakI2cLines& l = bus.Lines[static_cast<size_t>(port)];
    function.Poke(offset, value & ~(kPhyBusDataIn | kPhyBusClockIn));
    bool scl = true, sda = true;
    PhyBusLevels(bus, l, value, scl, sda);
    if (l.Scl && scl) {
        if (l.Sda && !sda) PhyBusStart(bus, l);
        if (!l.Sda && sda) {
            l.State = EmuBrakI2cLines::Phase::Idle;
            l.SlaveSda = true;
        }
    } else if (!l.Scl && scl) {
        PhyBusRising(bus, l, sda);
    } else if (l.Scl && !scl) {
        PhyBusFalling(bus, port, l);
    }
    // The slave may have changed its part of the data line while the clock is low.
    PhyBusLevels(bus, l, value, scl, sda);
    l.Scl = scl;
    l.Sda = sda;
}

uint32_t PhyBusParamsRead(EmuBrakModel& function, int port, uint32_t offset) {
    const EmuBrakI2cLines& l = function.PhyBus.Lines[static_cast<size_t>(port)];
    return (function.Peek(offset) & ~(kPhyBusDataIn | kPhyBusClockIn)) | (l.Sda ? kPhyBusDataIn : 0) |
           (l.Scl ? kPhyBusClockIn : 0);
}

// ---- sideband ----

void PhyBusSidebandCommand(EmuBrakModel& function, uint32_t value) {
    EmuBrakPhyBusState& bus = function.PhyBus;
    bus.SidebandLastTarget = ((value >> 28) & 7) << 16 | (value & 0xFFFF);
    uint32_t stored = value & 0x7003FFFF;
    if (bus.SidebandStuckBusy) stored |= 0x80000000u;
    if (bus.SidebandError) stored |= 0xC0000;
    function.Poke(kPhyBusSbCommand, stored);
    auto found = bus.Sideband.find(bus.SidebandLastTarget);
    function.Poke(kPhyBusSbData, found == bus.Sideband.end() ? 0 : found->second);
}

// The MAC loopback registers of the function's port (direct, or the port's copy as the firmware
// reaches it).
bool PhyBusIsMacLoopback(EmuBrakModel& function, uint32_t offset) {
    const uint32_t p = 4 * (function.Peek(brakreg::kPort) & 3);
    return offset == 0x1E2000 || offset == 0x1E3050 || offset == 0x1E2000 + p || offset == 0x1E3050 + p;
}

}  // namespace

EmuBrakPhyBusState::EmuBrakPhyBusState() {
    for (auto& eeprom : ModuleEeprom) eeprom[0] = 0x03;
    CombinedRegisters[0] = 0x03E5;
}

void BrakCombinedWrite(EmuBrakPhyBusState& bus, uint16_t reg, uint16_t value) {
    bus.CombinedRegisters[reg] = value;
    if (bus.CombinedDevice) bus.CombinedDevice->Written(bus.CombinedRegisters, reg, value);
}

uint16_t EmuBrakCombinedDevice::Read(std::map<uint16_t, uint16_t>& registers, uint16_t reg) {
    auto found = registers.find(reg);
    return found == registers.end() ? 0 : found->second;
}

uint16_t BrakCombinedRead(EmuBrakPhyBusState& bus, uint16_t reg) {
    if (bus.CombinedDevice) return bus.CombinedDevice->Read(bus.CombinedRegisters, reg);
    auto found = bus.CombinedRegisters.find(reg);
    return found == bus.CombinedRegisters.end() ? 0 : found->second;
}

uint8_t BrakCombinedChecksum(const uint8_t* bytes, size_t count) {
    uint32_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum += bytes[i];
        sum = (sum & 0xFF) + (sum >> 8);
    }
    return static_cast<uint8_t>(~sum);
}

bool BrakMacLoopbackOn(EmuBrakModel& function) {
    uint32_t p = 4 * (function.Peek(brakreg::kPort) & 3);
    return ((function.Peek(0x1E2000) | function.Peek(0x1E2000 + p)) & 0x8000) != 0 ||
           ((function.Peek(0x1E3050) | function.Peek(0x1E3050 + p)) & 1) != 0;
}

bool BrakLineLoopbackOn(EmuBrakModel& function) {
    return (function.Peek(0x1E24E0) & 2) != 0 && (function.Peek(0x1E3550) & 1) != 0;
}

bool BrakPhyBusRegisterRead(EmuBrakModel& function, uint32_t offset, uint32_t& value) {
    if (int port = PhyBusPortOf(offset, kPhyBusI2cParams); port >= 0) {
        value = PhyBusParamsRead(function, port, offset);
        return true;
    }
    if (offset == kPhyBusFlush) {
        ++function.PhyBus.FlushReads;
        value = 0;
        return true;
    }
    return false;
}

bool BrakPhyBusRegisterWrite(EmuBrakModel& function, uint32_t offset, uint32_t value) {
    if (int port = PhyBusPortOf(offset, kPhyBusI2cCommand); port >= 0) {
        PhyBusCommandWritten(function, port, offset, value);
        return true;
    }
    if (int port = PhyBusPortOf(offset, kPhyBusI2cParams); port >= 0) {
        PhyBusParamsWritten(function, port, offset, value);
        return true;
    }
    if (PhyBusIsMacLoopback(function, offset)) {
        function.Poke(offset, value);
        BrakLinkSetLoopback(function, EmuBrakLoopSource::MacRegisters, BrakMacLoopbackOn(function) ? 1 : 0);
        return true;
    }
    if ((offset == kPhyBusSbCommand || offset == kPhyBusSbData) && PhyBusSecondGeneration(function)) {
        if (offset == kPhyBusSbCommand) {
            PhyBusSidebandCommand(function, value);
        } else {
            function.PhyBus.Sideband[function.PhyBus.SidebandLastTarget] = value;
            function.Poke(kPhyBusSbData, value);
        }
        return true;
    }
    return false;
}

}  // namespace emu

// The 10G model's receiver measurement block on nerit (dravosq.h).
#include "devices/dravo/dravosq.h"

#include <unordered_map>

#include "devices/dravo/dravomodel.h"
#include "emuhost.h"
#include "emupci.h"

namespace emu {

namespace {

// Models a receiver measurement whose result becomes readable after a stretch of virtual time.
// Analog writes are recorded by bank and register; a start write that finds the set-up in place
// stamps a ready time, and reads of the level registers compare the clock with it, so no timer
// runs. The state sits in a host component keyed by function and is created by whichever hook
// needs it first.
struct EmuDravoSqs : EmuComponent {
    explicit EmuDravoSqs(EmuHost&) {}
    std::unordered_map<const EmuDravoModel*, EmuDravoSq> States;
};

constexpr uint8_t kSqBankSelect = 0x01;
constexpr uint8_t kSqBank = 1;
constexpr uint8_t kSqStart = 0x42, kSqStartValue = 0xA9;
constexpr uint8_t kSqLevelLow = 0x5E, kSqLevelHigh = 0x5F, kSqAmplitude = 0x86;

// The set-up a measurement needs in place when it is started: (bank, register, value).
constexpr EmuDravoSqWrite kSqArmed[] = {
    {4, 0x80, 0xF0}, {4, 0x82, 0x18}, {1, 0x75, 0x10}, {1, 0x53, 0x11}, {1, 0x74, 0x05},
};

uint16_t SqKey(uint8_t bank, uint8_t reg) { return static_cast<uint16_t>(bank << 8 | reg); }

// A register never written through its bank has no entry and counts as not armed. Just the last
// value of each register matters, so the set-up may be written in any order.
bool SqArmed(const EmuDravoSq& sq) {
    for (const EmuDravoSqWrite& want : kSqArmed) {
        auto it = sq.Banked.find(SqKey(want.Bank, want.Reg));
        if (it == sq.Banked.end() || it->second != want.Value) return false;
    }
    return true;
}

}  // namespace

EmuDravoSq& DravoSq(EmuDravoModel& function) {
    auto& states = function.Host().Component<EmuDravoSqs>().States;
    auto [it, made] = states.try_emplace(&function);
    if (made) {
        EmuDravoSq& sq = it->second;
        const EmuFunctionDesc& d = function.Pci().Desc;
        sq.Level = static_cast<uint16_t>(d.GetNumber("sq_level", 400, 0xFFFF));
        sq.Amplitude = static_cast<uint8_t>(d.GetNumber("sq_amplitude", 10, 0xFF));
        sq.SettleNs = d.GetNumber("sq_settle_ms", 1000, 60000) * 1000000;
    }
    return it->second;
}

void DravoSqAnalogWritten(EmuDravoModel& function, uint8_t bank, uint8_t reg, uint8_t value) {
    if (reg == kSqBankSelect) return;
    EmuDravoSq& sq = DravoSq(function);
    sq.Writes.push_back({bank, reg, value});
    sq.Banked[SqKey(bank, reg)] = value;
    // A start without the full set-up leaves an earlier result readable. A repeated start moves
    // ReadyAt forward, so the level reads 0 again until the new wait ends.
    if (bank == kSqBank && reg == kSqStart && value == kSqStartValue && SqArmed(sq)) {
        sq.Measured = true;
        sq.ReadyAt = function.Host().NowNanoseconds() + sq.SettleNs;
        ++sq.Measurements;
    }
}

bool DravoSqAnalogRead(EmuDravoModel& function, uint8_t bank, uint8_t reg, uint8_t* value) {
    if (bank != kSqBank || (reg != kSqLevelLow && reg != kSqLevelHigh && reg != kSqAmplitude)) return false;
    const EmuDravoSq& sq = DravoSq(function);
    if (reg == kSqAmplitude) {
        *value = sq.Amplitude;
        return true;
    }
    const bool ready = sq.Measured && function.Host().NowNanoseconds() >= sq.ReadyAt;
    // The default level 400 is 0x190: once ready, register 0x5E reads 0x90 and 0x5F reads 0x01.
    const uint16_t level = ready ? sq.Level : 0;
    *value = static_cast<uint8_t>(reg == kSqLevelLow ? level : level >> 8);
    return true;
}

}  // namespace emu

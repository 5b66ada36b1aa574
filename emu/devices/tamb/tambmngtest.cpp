/*
 * Adds the behaviour that self-tests look for on top of the register model: a self-test result, a
 * flapping firmware reset state, a millisecond clock, a three-threshold thermal sensor and PHY
 * power-down. All of it hangs on EmuTambMngTestState, which TambMngTestConfigure creates; until
 * then the exported hooks do nothing or pass values through. Threshold writes program the sensor,
 * whose state is worked out only when the state register is read.
 */
#include "devices/tamb/tambmngtest.h"

#include <string>

#include "devices/tamb/tambmodel.h"
#include "emuhost.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint32_t kTambMngTestSku = 1u << 11;
constexpr uint32_t kTambMngTestResult = 0x5B6C;
constexpr uint32_t kTambMngTestClock = 0x8F14;
constexpr uint8_t kTambMngTestSelfTest = 0x42;
constexpr uint32_t kTambMngTestResetShift = 16, kTambMngTestResetMask = 0x70000;

// Position i here matches position i in the state bits below and in the Thresholds and Programmed
// arrays, so the order must stay the same in all of them.
constexpr uint32_t kTambMngTestThreshold[3] = {0x8104, 0x8108, 0x810C};
constexpr uint32_t kTambMngTestStateBit[3] = {1u << 30, 1u << 1, 1u << 0};
constexpr uint32_t kTambMngTestStateBits = kTambMngTestStateBit[0] | kTambMngTestStateBit[1] | kTambMngTestStateBit[2];
constexpr uint32_t kTambMngTestState = 0x8110, kTambMngTestOverride = 0x811C, kTambMngTestOverrideOn = 1u << 31;
constexpr uint32_t kTambMngTestTemperature = 0x8100;
constexpr uint32_t kTambMngTestPhyPowerDown = 1u << 24;

int TambMngTestIndex(uint32_t offset) {
    for (int i = 0; i < 3; ++i) {
        if (kTambMngTestThreshold[i] == offset) return i;
    }
    return -1;
}

// The sensor's state after looking at the temperature now.
uint32_t TambMngTestThermalState(EmuTambModel& f) {
    EmuTambMngTestState& s = *f.MngTest;
    const uint32_t override = f.Peek(kTambMngTestOverride);
    int32_t t = static_cast<int32_t>(f.Brindo ? f.Brindo->Temperature : f.Peek(kTambMngTestTemperature) & 0x1FF);
    if ((override & kTambMngTestOverrideOn) != 0) {
        // The override is nine-bit two's complement: low byte 0xF6 with bit 8 set is 246 - 256, or
        // -10 degrees.
        t = static_cast<int32_t>(override & 0xFF);
        if ((override & 0x100) != 0) t -= 256;
    }
    // Taken once for each evaluation, so one use of the knob shifts all three thresholds alike.
    const int32_t early = s.ThermalTrip.Take() >= 0 ? 1 : 0;
    for (int i = 0; i < 3; ++i) {
        if (!s.Programmed[i]) continue;
        const auto threshold = static_cast<int32_t>(s.Thresholds[i] & 0xFF);
        const auto hysteresis = static_cast<int32_t>((s.Thresholds[i] >> 16) & 0xFF);
        // Between the two limits the bit keeps its last value, which is why ThermalState outlives
        // the read. With threshold 100 and hysteresis 10 it sets at 101, clears at 89 and holds
        // from 90 to 100; the early knob makes it set at 100.
        if (t > threshold - early) {
            s.ThermalState |= kTambMngTestStateBit[i];
        } else if (t < threshold - hysteresis) {
            s.ThermalState &= ~kTambMngTestStateBit[i];
        }
    }
    return s.ThermalState;
}

const EmuTambRegRow kTambMngTestRows[] = {
    {.Name = "thermal middle threshold",
     .Offset = 0x8108,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuTambModel& f, EmuRegAt at, uint32_t stored) { return TambMngTestThresholdRead(f, at.Offset, stored); },
     .Write = [](EmuTambModel& f, EmuRegAt at, uint32_t value) {
         f.Poke(at.Offset, value);
         TambMngTestThresholdWritten(f, at.Offset, value);
     }},
    {.Name = "thermal state",
     .Offset = kTambMngTestState,
     .Read = [](EmuTambModel& f, EmuRegAt, uint32_t stored) {
         const EmuTambMngTestState* s = f.MngTest.get();
         // Until a threshold is programmed the register stays plain storage, and the thermal_trip
         // knob is not used up by reads.
         const bool sensor = s != nullptr && f.Brindo && (s->Programmed[0] || s->Programmed[1] || s->Programmed[2]);
         return sensor ? (stored & ~kTambMngTestStateBits) | TambMngTestThermalState(f) : stored;
     }},
    {.Name = "firmware clock",
     .Offset = kTambMngTestClock,
     .Flags = kEmuRegReadOnly,
     .Read =
         [](EmuTambModel& f, EmuRegAt, uint32_t) -> uint32_t {
             if (!f.MngTest || f.MngTest->ClockStopped) return 0;
             // Counts from the last reset, as EmuTambModel::Reset restamps that time, and drops
             // fractions: 2.9 ms reads as 2.
             return static_cast<uint32_t>((f.Host().NowNanoseconds() - f.ResetAtNs()) / 1'000'000);
         }},
};

}  // namespace

void TambMngTestConfigure(EmuTambModel& f) {
    const EmuFunctionDesc& d = f.Pci().Desc;
    auto s = std::make_unique<EmuTambMngTestState>();
    const std::string bist = d.Get("omv_bist", "0x119");
    // The word has to be recognised before the key is read as a number.
    if (bist == "none") {
        s->BistNever = true;
    } else {
        s->Bist = static_cast<uint16_t>(d.GetNumber("omv_bist", 0x119, 0xFFFF));
        if (s->Bist == 0) d.Refuse("omv_bist: 1-0xFFFF or none");
    }
    const std::string clock = d.Get("fw_clock", "running");
    if (clock != "running" && clock != "stopped") d.Refuse("fw_clock: running|stopped");
    s->ClockStopped = clock == "stopped";
    s->ModeFlap = EmuReadFaultKnob(d, "fw_mode_flap", {"flap"});
    s->ThermalTrip = EmuReadFaultKnob(d, "thermal_trip", {"early"});
    s->PowerDownIgnored = EmuReadFaultKnob(d, "phy_powerdown", {"ignored"});
    // Has to be poked before the constructor keeps the registers as power-on values; otherwise the
    // first reset would drop the bit.
    if (d.GetFlag("omv_sku", false)) f.Regs().Poke(tambreg::kInterconnect, kTambMngTestSku);
    f.MngTest = std::move(s);
}

void TambMngTestCommand(EmuTambModel& f, uint8_t command) {
    if (!f.MngTest || command != kTambMngTestSelfTest) return;
    EmuTambMngTestState& s = *f.MngTest;
    // Counted before the test for "none", so SelfTests also shows commands that produced no
    // result.
    ++s.SelfTests;
    if (s.BistNever) return;
    f.Poke(kTambMngTestResult, (f.Peek(kTambMngTestResult) & 0xFFFF0000u) | s.Bist);
}

uint32_t TambMngTestFwsm(EmuTambModel& f, uint32_t fwsm) {
    if (!f.MngTest || f.MngTest->ModeFlap.Take() < 0) return fwsm;
    // Flaps grows with each read the knob takes, so consecutive reads keep differing. A state of 6
    // reads 7, then 0: the mask drops the carry out of bits 18:16.
    const uint32_t reset = ((fwsm >> kTambMngTestResetShift) + ++f.MngTest->Flaps) << kTambMngTestResetShift;
    return (fwsm & ~kTambMngTestResetMask) | (reset & kTambMngTestResetMask);
}

uint32_t TambMngTestThresholdRead(EmuTambModel& f, uint32_t offset, uint32_t value) {
    const int i = TambMngTestIndex(offset);
    if (!f.MngTest || i < 0 || !f.MngTest->Programmed[i]) return value;
    return f.MngTest->Thresholds[i];
}

void TambMngTestThresholdWritten(EmuTambModel& f, uint32_t offset, uint32_t value) {
    const int i = TambMngTestIndex(offset);
    // Without the brindo state nothing is captured, so reads keep returning the caller's value.
    if (!f.MngTest || !f.Brindo || i < 0) return;
    f.MngTest->Thresholds[i] = value;
    f.MngTest->Programmed[i] = true;
}

bool TambMngTestPhyPoweredDown(EmuTambModel& f) {
    if (!f.MngTest || f.Personality().Phy != EmuTambPhyFamily::Vuz) return false;
    if ((f.Peek(tambreg::kCtrl) & kTambMngTestPhyPowerDown) == 0) return false;
    // The knob comes last so that only frames meeting a powered-down PHY use it up.
    return f.MngTest->PowerDownIgnored.Take() < 0;
}

EmuTambRegRows TambMngTestRegisterRows() { return kTambMngTestRows; }

}  // namespace emu

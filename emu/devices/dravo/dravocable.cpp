/*
 * Answers two cable tests of a PHY through its device 30 registers. A write that starts the
 * register-0 test takes one occasion from each knob and stores the codes and lengths at once;
 * reads of the control register then add or remove the busy bit. The pair-code test goes through
 * PairCodes. A return of false leaves the access to the caller, as for the result registers.
 */
#include "devices/dravo/dravocable.h"

namespace emu {

namespace {

constexpr uint32_t kDravoCableDevice = 30;
constexpr uint32_t kDravoCableBusyReads = 3;
constexpr uint16_t kDravoCableCode[] = {0x3, 0x2, 0x1};  // short, open, failed

uint32_t DravoCableKey(uint32_t reg) { return kDravoCableDevice << 16 | reg; }

}  // namespace

bool EmuDravoCableTest::Read(std::map<uint32_t, uint16_t>& registers, uint32_t reg, uint16_t& value) {
    if (reg == EmuPhyCableTest::kControl) {
        uint16_t& control = registers[DravoCableKey(reg)];
        if (PairCodes.ControlRead()) {
            control = static_cast<uint16_t>(control & ~EmuPhyCableTest::kBusy);
            PairCodes.WriteResults(registers);
        }
        value = control;
        return true;
    }
    if (reg != kControl) return false;
    uint16_t control = registers[DravoCableKey(reg)];
    if (StuckRun_ || (BusyReads_ != 0 && --BusyReads_ != 0)) {
        value = static_cast<uint16_t>(control | kBusy);
    } else {
        value = static_cast<uint16_t>(control & ~kBusy);
    }
    return true;
}

bool EmuDravoCableTest::Write(std::map<uint32_t, uint16_t>& registers, uint32_t reg, uint16_t value) {
    if (reg == EmuPhyCableTest::kControl) {
        registers[DravoCableKey(reg)] = value;
        PairCodes.ControlWritten(value);
        return true;
    }
    if (reg != kControl || (value & kStart) == 0) return false;
    ++Started;
    // The start bit is not kept, so it reads back clear at once.
    registers[DravoCableKey(reg)] = static_cast<uint16_t>(value & ~kStart);
    StuckRun_ = PairCodes.Stuck.Take() >= 0;
    BusyReads_ = kDravoCableBusyReads;
    uint16_t codes = 0;
    for (uint32_t pair = 0; pair < 4; ++pair) {
        const int shape = PairCodes.Pairs[pair].Take();
        const uint16_t code = shape < 0 ? 0 : kDravoCableCode[shape];
        // Four bits per pair: a short on pair A and an open pair C give 0x3 | 0x2 << 8 = 0x0203.
        codes = static_cast<uint16_t>(codes | code << (4 * pair));
        // 42 metres are stored as 420; the largest setting, 255, gives 2550.
        registers[DravoCableKey(kLengths + pair)] =
            static_cast<uint16_t>(code == 0 ? 0 : PairCodes.Metres[pair] * 10u);
    }
    registers[DravoCableKey(kCodes)] = codes;
    return true;
}

void EmuReadDravoCableKnobs(const EmuOptions& desc, EmuDravoCableTest& test) {
    EmuReadCableTestKnobs(desc, test.PairCodes);
    test.PairCodes.Stuck = EmuReadFaultKnob(desc, "tdr_stuck", {"stuck"});
}

}  // namespace emu

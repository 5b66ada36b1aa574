/*
 * Models the cable test as a countdown: a control write takes every pair's knob into a code and
 * arms the counter, control reads run it down, and the read that ends it tells the caller to store
 * the results.
 */
#include "devices/emuphy_tdr.h"

#include <string>

namespace emu {

namespace {

constexpr uint32_t kTdrBusyReads = 3;
constexpr uint16_t kTdrPairCode[] = {4, 7, 2};  // by PairShape

uint32_t TdrKey(uint32_t reg) { return EmuPhyCableTest::kDevice << 16 | reg; }

}  // namespace

bool EmuPhyCableTest::ControlWritten(uint16_t value) {
    if ((value & kBusy) == 0 || Stuck.Take() >= 0) return false;
    ++Started;
    BusyReads_ = kTdrBusyReads;
    for (size_t pair = 0; pair < Pairs.size(); ++pair) {
        // All four knobs are taken at each start, so their occasions count tests; a negative
        // answer means no fault, code 0.
        const int shape = Pairs[pair].Take();
        Codes_[pair] = shape < 0 ? 0 : kTdrPairCode[shape];
    }
    return true;
}

bool EmuPhyCableTest::ControlRead() { return BusyReads_ != 0 && --BusyReads_ == 0; }

void EmuPhyCableTest::WriteResults(std::map<uint32_t, uint16_t>& registers) {
    uint16_t codes = 0;
    for (uint32_t pair = 0; pair < 4; ++pair) {
        codes = static_cast<uint16_t>(codes | Codes_[pair] << (4 * pair));
        const uint16_t metres = Codes_[pair] == 0 ? 0 : Metres[pair];
        // Pair A short at 12 m gives codes 0x0004 and 0x0C00 in 0xC807.
        registers[TdrKey(kResults + 1 + 2 * (3 - pair))] = static_cast<uint16_t>(metres << 8);
    }
    registers[TdrKey(kResults)] = codes;
}

void EmuReadCableTestKnobs(const EmuOptions& desc, EmuPhyCableTest& test) {
    static const char* const kPairs[] = {"cable_a", "cable_b", "cable_c", "cable_d"};
    for (size_t pair = 0; pair < 4; ++pair) {
        // The names must stay in PairShape order, since the index picks the code.
        test.Pairs[pair] = EmuReadFaultKnob(desc, kPairs[pair], {"short", "open", "failed"});
        test.Metres[pair] = static_cast<uint8_t>(
            EmuReadCompanion(desc, std::string(kPairs[pair]) + "_m", test.Pairs[pair], 0, 255));
    }
}

}  // namespace emu

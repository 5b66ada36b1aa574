// The fault-knob grammar every emulated device's fault knobs share: KEY=SHAPE[:N][@SKIP].
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "devices/emufault.h"
#include "emuhost.h"

namespace emufault_test {

using namespace emu;

namespace {

TEST(EmuFaultKnobs, ShapeCountAndSkipChooseTheOccasionsTaken) {
    struct Case {
        const char* value;   // nullptr: the line has no such knob
        std::string taken;   // per occasion, 1..6: '-' passes, else the shape's index
        bool refused;
    };
    const Case cases[] = {
        {nullptr, "------", false},
        {"lost", "000000", false},
        {"crc", "111111", false},
        {"lost:2", "00----", false},
        {"lost@2", "--0000", false},
        {"crc:1@3", "---1--", false},
        {"lost:0", "------", true},    // a count of none
        {"lost@x", "------", true},
        {"gone", "------", true},      // no such shape
        {"lost:1:2", "------", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        EmuFunctionDesc desc;
        if (c.value) desc.Options["wire_drop"] = c.value;
        EmuFaultKnob knob = EmuReadFaultKnob(desc, "wire_drop", {"lost", "crc"});
        std::string taken;
        for (int i = 0; i < 6; ++i) {
            int shape = knob.Take();
            taken += shape < 0 ? '-' : static_cast<char>('0' + shape);
        }
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(!desc.Error.empty(), c.refused) << desc.Error;
    }
}


// Numbered knobs (e.g. reg_stuck_0x104000): one knob per number, keys without a number left alone.
TEST(EmuFaultKnobs, NumberedKeysGiveOneKnobPerNumber) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> keys;
        std::string numbers;  // the numbers read, comma-separated
        bool refused;
    };
    const Case cases[] = {
        {{}, "", false},
        {{{"dead_3", "low"}, {"dead_0x10", "high:1"}}, "3,16", false},
        {{{"dead_bits_3", "0x8"}, {"dead", "low"}}, "", false},  // the caller's keys
        {{{"dead_32", "low"}}, "", true},                         // above the maximum
        {{{"dead_3x", "low"}}, "", true},
        {{{"dead_3", "gone"}, {"dead_4", "low"}}, "4", true},
    };
    for (const Case& c : cases) {
        EmuFunctionDesc desc;
        for (const auto& [key, value] : c.keys) desc.Options[key] = value;
        SCOPED_TRACE(c.numbers);
        EmuNumberedFaultKnobs knobs;
        EmuReadNumberedFaultKnobs(desc, "dead_", 31, {"low", "high"}, knobs);
        std::string numbers;
        for (const auto& [number, knob] : knobs) numbers += (numbers.empty() ? "" : ",") + std::to_string(number);
        EXPECT_EQ(numbers, c.numbers);
        EXPECT_EQ(!desc.Error.empty(), c.refused) << desc.Error;
    }
    EmuFunctionDesc desc;
    desc.Options["dead_16"] = "high:1@1";
    EmuNumberedFaultKnobs knobs;
    EmuReadNumberedFaultKnobs(desc, "dead_", 31, {"low", "high"}, knobs);
    std::string taken;
    for (int i = 0; i < 3; ++i) taken += std::to_string(EmuTakeNumbered(knobs, 16)) + " ";
    EXPECT_EQ(taken, "-1 1 -1 ");
    EXPECT_EQ(EmuTakeNumbered(knobs, 3), -1);
}

// A companion key (e.g. msi_data_xor beside msi_data) counts only beside its fault knob.
TEST(EmuFaultKnobs, CompanionNeedsItsKnob) {
    struct Case {
        const char* knob;       // nullptr: no fault knob
        const char* companion;  // nullptr: no companion
        uint64_t value;
        bool refused;
    };
    const Case cases[] = {
        {"xor", "0x5", 5, false},
        {"xor", nullptr, 7, false},  // the fallback
        {nullptr, "0x5", 7, true},
        {"xor", "0x10000", 7, true},
    };
    for (const Case& c : cases) {
        EmuFunctionDesc desc;
        if (c.knob) desc.Options["msi_data"] = c.knob;
        if (c.companion) desc.Options["msi_data_xor"] = c.companion;
        const EmuFaultKnob knob = EmuReadFaultKnob(desc, "msi_data", {"xor"});
        EXPECT_EQ(EmuReadCompanion(desc, "msi_data_xor", knob, 7, 0xFFFF), c.value);
        EXPECT_EQ(!desc.Error.empty(), c.refused) << desc.Error;
    }
}

}  // namespace

}  // namespace emufault_test

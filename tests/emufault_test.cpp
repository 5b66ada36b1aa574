// The fault-knob grammar every emulated device's fault knobs share: KEY=SHAPE[:N][@SKIP].
#include <gtest/gtest.h>

#include <string>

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

}  // namespace

}  // namespace emufault_test

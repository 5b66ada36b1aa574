// The 40G model's indirect lane register window (brakieee.h).
#include "devices/brak/brakieee.h"

#include "devices/brak/brakmodel.h"

namespace emu {

namespace {

constexpr uint32_t kIeeeWindowAddress = 0xA4038;
constexpr uint32_t kIeeeWindowData = 0xA403C;

const EmuBrakRegRow kBrakIeeeRegisters[] = {
    {.Name = "lane window address",
     .Offset = kIeeeWindowAddress,
     .Read = [](EmuBrakModel& f, EmuRegAt, uint32_t stored) { return f.Ieee.StaleAddress != 0 ? f.Ieee.StaleAddress : stored; }},
    {.Name = "lane window data",
     .Offset = kIeeeWindowData,
     .Flags = kEmuRegHookStores,
     .Read =
         [](EmuBrakModel& f, EmuRegAt, uint32_t) {
             // Looked up with find, so reading an unwritten register gives 0 without creating an
             // entry.
             const auto it = f.Ieee.Window.find(f.Peek(kIeeeWindowAddress));
             return it != f.Ieee.Window.end() ? it->second : 0u;
         },
     .Write =
         [](EmuBrakModel& f, EmuRegAt, uint32_t value) {
             // The address must be set before the data. It does not advance by itself: two writes
             // in a row hit the same register, the second value stays, and both are counted.
             f.Ieee.Window[f.Peek(kIeeeWindowAddress)] = value;
             ++f.Ieee.WindowWrites;
         }},
};

}  // namespace

EmuBrakRegRows BrakIeeeRegisterRows() { return kBrakIeeeRegisters; }

}  // namespace emu

// The 10G model's flow-control registers: what the link partner and the 1G PCS report is read-only
// for the driver (a test sets it with Poke); the controls the driver programs are storage.
//   0x0420C PCS link status (read-only): bit 16 auto-negotiation done, bit 18 timed out
//   0x0421C PCS link partner ability (read-only): 0x80 symmetric, 0x100 asymmetric pause
//   0x042B0 backplane link partner ability: bit 10 symmetric, bit 11 asymmetric pause (its row is the
//     link's, dravolink.h)
//   0x04324 second link status (read-only): bit 6 the partner takes part in auto-negotiation
//   0x04208 PCS link control, 0x04218 PCS advertisement, 0x04294 MAC flow control: storage
// The copper PHY's advertisement (7.0x10) and partner ability (7.0x13) are PHY registers (dravophy.h);
// the water marks, pause timers, refresh threshold and flow-control configuration hold what was
// written as registers without a row do.
#include "devices/dravo/dravomodel.h"

namespace emu {

namespace {

constexpr EmuDravoRegRow kFcRows[] = {
    {.Name = "PCS link control", .Offset = 0x04208},
    {.Name = "PCS link status", .Offset = 0x0420C, .Writable = 0},
    {.Name = "PCS advertisement", .Offset = 0x04218},
    {.Name = "PCS link partner ability", .Offset = 0x0421C, .Writable = 0},
    {.Name = "MAC flow control", .Offset = 0x04294},
    {.Name = "second link status", .Offset = 0x04324, .Writable = 0},
};

}  // namespace

EmuDravoRegRows DravoFcRegisterRows() { return kFcRows; }

}  // namespace emu

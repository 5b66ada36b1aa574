// The gigabit model's management firmware as its self-tests see it: the OMV self-test, the firmware
// mode bits and the firmware clock.
//
// Host-interface command 0x42 (self-test; tambmng.h's host interface answers it as any command):
//   when the answer is given, the firmware writes its result into the low 16 bits of 0x5B6C (plain
//   storage otherwise), keeping the high 16.
// 0x0034 bit 11 (the part is an OMV part): omv_sku=1 sets it at power-on (0x0034: tambphy.h).
// FWSM 0x5B54 (tambmodel.h's fwsm=): bits 18:16 are the firmware's reset state; fw_mode_flap makes
//   them read one higher on every read it takes, as firmware caught in a reset loop would.
// 0x8F14 the firmware clock: read-only, counts virtual milliseconds since power-on (fw_clock=stopped:
//   stands at 0).
//
// Keys of a function line:
//   omv_sku=0|1          0x0034 bit 11 at power-on (default 0)
//   omv_bist=VALUE|none  the self-test result, 1-0xFFFF (default 0x119, a pass); none: the firmware
//                        never writes one
//   fw_clock=running|stopped
// Fault knobs (tambmodel.h's grammar):
//   fw_mode_flap         reads of FWSM       flap: bits 18:16 read one more than at the read before
#pragma once

#include <cstdint>

#include "devices/emufault.h"
#include "devices/tamb/tambregs.h"

namespace emu {

class EmuTambModel;

struct EmuTambMngTestState {
    uint16_t Bist = 0x119;
    bool BistNever = false;
    bool ClockStopped = false;
    EmuFaultKnob ModeFlap;
    uint32_t Flaps = 0;
    uint32_t SelfTests = 0;  // commands 0x42 answered
};

void TambMngTestConfigure(EmuTambModel& f);
// The firmware answered a host-interface command.
void TambMngTestCommand(EmuTambModel& f, uint8_t command);
// FWSM as read, after the mode knob.
uint32_t TambMngTestFwsm(EmuTambModel& f, uint32_t fwsm);
EmuTambRegRows TambMngTestRegisterRows();

}  // namespace emu

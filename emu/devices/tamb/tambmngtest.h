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
// The thermal sensor (brindo group): thresholds 0x8104, 0x8108, 0x810C (bits 7:0 the temperature,
//   bits 23:16 the hysteresis; before a write 0x8104 and 0x810C read tambbrindo.h's thermal=),
//   override 0x811C (bit 31 on: bits 8:0 the simulated temperature, bit 8 its sign; storage), state
//   0x8110 (storage until a threshold is written; then its bits 30, 1 and 0 are the sensor's):
//   bit 30 for 0x8104, bit 1 for 0x8108, bit 0 for 0x810C, each set once the
//   temperature (the override's while on, else 0x8100's) is above its threshold, cleared once it is
//   below the threshold less the hysteresis; unwritten thresholds never assert.
// PHY power-down (PHY type 8, the vuz PHY): while CTRL bit 24 is set the PHY reads 0 through MDIC
//   and takes no writes; a reset clears the bit and with it the power-down.
// Energy-detect sleep (the vuz PHY): page 0 register 17 bit 4 reads set while energy-detect
//   power-down is on (register 16 bits 9:8 not 0) and no energy arrives: nothing is at the port's far
//   end (a cable's other port, or a loopback plug; tamblink.h); else as the PHY answers.
//
// Keys of a function line:
//   omv_sku=0|1          0x0034 bit 11 at power-on (default 0)
//   omv_bist=VALUE|none  the self-test result, 1-0xFFFF (default 0x119, a pass); none: the firmware
//                        never writes one
//   fw_clock=running|stopped
// Fault knobs (tambmodel.h's grammar):
//   fw_mode_flap         reads of FWSM       flap: bits 18:16 read one more than at the read before
//   thermal_trip         reads of 0x8110     early: each threshold asserts one degree early
//   phy_powerdown        MDIC frames while   ignored: the PHY answers as if powered
//                        CTRL bit 24 is set
//   phy_edpd             reads of register   awake: the PHY never sleeps (bit 4 reads clear)
//                        17 asleep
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
    // The thermal sensor.
    uint32_t Thresholds[3] = {};
    bool Programmed[3] = {};
    uint32_t ThermalState = 0;
    EmuFaultKnob ThermalTrip;
    EmuFaultKnob PowerDownIgnored;
    EmuFaultKnob EdpdAwake;
};

void TambMngTestConfigure(EmuTambModel& f);
// The firmware answered a host-interface command.
void TambMngTestCommand(EmuTambModel& f, uint8_t command);
// FWSM as read, after the mode knob.
uint32_t TambMngTestFwsm(EmuTambModel& f, uint32_t fwsm);
// A threshold register (0x8104, 0x810C) as read, `value` the brindo side's; a write of one.
uint32_t TambMngTestThresholdRead(EmuTambModel& f, uint32_t offset, uint32_t value);
void TambMngTestThresholdWritten(EmuTambModel& f, uint32_t offset, uint32_t value);
// Whether an MDIC frame now meets a powered-down PHY.
bool TambMngTestPhyPoweredDown(EmuTambModel& f);
// A PHY register as read through MDIC, `value` the PHY's own answer.
uint16_t TambMngTestPhyRead(EmuTambModel& f, uint32_t reg, uint16_t value);
EmuTambRegRows TambMngTestRegisterRows();

}  // namespace emu

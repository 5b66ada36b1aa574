// The emulated 100G adapter's PTP timers: the MAC's two hardware clocks, the PTP semaphore of each
// PF, the low-latency timestamp read of the MAC type 2 adapter, and the PHY timers behind the
// sideband (halvsideband.h) that follow the MAC's timer commands.
//
// Time does not run by itself: a clock holds what the commands made of it, so that a test sees
// exact values. Commands are prepared in shadow registers and run when 3 is written to the
// command-sync register 0x88814:
//   MAC (command register 0x88810: code in bits 7-0, timer in bit 8): 0x01 init time (the clock
//   becomes shadow time low << 32 | shadow time 0, its high word shadow time high), 0x02 init
//   increment value (from shadow adjust low/high into the increment registers), 0x04 and 0x0C adjust
//   (the clock moves by the signed shadow adjust high << 32), 0x80 read time (shadow time 0, low and
//   high take the clock's low word, high word and high register).
//   Per-port timers (ports 0-19, each in its sideband register block): the low 3 bits of the Tx and
//   Rx timer command registers (0x448, 0x468): 1 init time (the timer becomes the time pair 0x44C or
//   0x46C), 2 init increment value, 3 and 5 adjust (the timer moves by that pair), 7 read (the timer
//   goes to the capture pair 0x4B4 or 0x4D8).
//   Single PHY time-sync block (destination 2, 0x03000000 + r): command byte 0x344: 1 init time, 4 and
//   12 adjust, as the MAC does with the block's shadow registers 0x368/0x36C/0x37C + 0x20 t.
// Semaphore 0x88880 + 4 pf: a read answers bit 0 as it was and takes it; writing 0 frees it.
// Low-latency read (MAC type 2): writing bit 31 to 0x22FC00 with index i in bits 29-24 answers at
// once: bit 31 clear, bits 23-16 the timestamp's bits 39-32, 0x22FC80 its low 32 bits, from the
// block's timestamp memory of logical port 0 (0x03090000 + 8 i and + 4).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace emu {

class EmuHalvModel;

struct EmuHalvPtpState {
    struct Clock {
        uint64_t Time = 0;  // shadow time low << 32 | shadow time 0 form
        uint32_t High = 0;
        uint64_t Increment = 0;
    };
    std::array<Clock, 2> Clocks{};
    struct PortTimers {
        uint64_t Tx = 0, Rx = 0;
    };
    std::map<uint8_t, PortTimers> Ports;  // per-port timers by port 0-19
    std::array<uint64_t, 2> BlockTime{};   // the single PHY block's timers

    // Capability 0x0046 of both lists (machine keys ieee_1588=0, ptp_timer=0|1, ptp_clock=0-7): the
    // adapter's time sync, the timer its functions use (owned by PF 0), and that timer's clock
    // frequency code. The device element: bits 2:0 and 6:4 the owners of timers 0 and 1 (PF 0),
    // bits 3 and 7 owned, bit 24 time sync, bits 25 and 26 the timers enabled, bit 28 the
    // low-latency timestamp read (MAC type 2), logical ID the map of owned timers. A function's
    // element: bit 0 time sync, bit 1 the source timer owned (PF 0), bit 2 the timer enabled, bit 4
    // and bit 24 the timer index, bits 18:16 the clock frequency code.
    bool Ieee1588 = true;
    uint8_t Timer = 0;
    uint8_t ClockCode = 0;

    // Knobs.
    bool SemaphoreHeldElsewhere = false;  // every semaphore read finds it taken
    bool LowLatencyStuck = false;         // a low-latency request never completes

    // What happened.
    uint32_t Executions = 0;       // command-sync writes of 3
    std::vector<uint32_t> MacCommands;  // the MAC command register at each execution
    uint32_t SemaphoreTakes = 0;
    uint32_t SemaphoreFrees = 0;
};

// The PTP registers' rows: HalvPtpRegisterRows (halvregs.h).

}  // namespace emu

// What the 10G model shows the diagnostics' register and memory tests: the bits the register tests'
// registers keep (a model-wide step around the register kit, so the concerns' own rows stay as they
// are), stuck register bits, the FIFO windows' ECC registers, SarvoEM_x's auto-load marks, and the
// knobs that make those tests fail.
//
//   Register-test write masks (bits outside them read clear; every generation unless named):
//     0x00200 (olvan) 0xCFCFCFEF; 0x05008 (olvan) 0x00034FFF; 0x11010 olvan 0xF800000F, nerit and
//     Tovik 0xF80000FF; the transmit ring bases 0x06000 + 0x40n (n < 128) and the receive ring bases
//     0x01000 + 0x40n and 0x0D000 + 0x40n (n < 64) 0xFFFFFF80; olvan's packet-buffer sizes 0x03C00
//     and 0x0CC00 (8 each) 0x000FFC00 (the later generations keep byte counts there)
//   ECC registers 0x03F70 (the FIFO's first region) and 0x0CF70 (its second): while bit 0 is set, the
//     region's FIFO data registers read 0
//   SarvoEM_x after the NVM auto-load: FWSM bit 15 set and FWRESETCNT (0x15F40) 1 at power-on
//
// Keys and knobs (emufault.h grammar):
//   reg_stuck_0xOFFSET=low|high[:N][@SKIP], reg_stuck_bits_0xOFFSET=BITS (default all): reads of the
//     register answer those bits clear or set
//   fifo_fault=flip[:N][@SKIP]   reads of a FIFO data register answer bit 0 flipped
//   ecc_fault=off[:N][@SKIP]     reads of a FIFO data register ignore the ECC registers
//   shadow_bank=stuck            EEC bit 25 (the active shadow-RAM bank) reads clear whatever the bank
//   autoload_fault=fwsm|count    SarvoEM_x: FWSM bit 15 or FWRESETCNT's count is missing after auto-load
#pragma once

#include <cstdint>
#include <map>

#include "devices/dravo/dravoregs.h"
#include "devices/emufault.h"
#include "emuhost.h"

namespace emu {

namespace dravoreg {
constexpr uint32_t kEccFirst = 0x03F70, kEccSecond = 0x0CF70;
constexpr uint32_t kFwResetCount = 0x15F40;
constexpr uint32_t kFwsmAutoloaded = 1u << 15;
constexpr uint32_t kEecActiveBank = 1u << 25;
}  // namespace dravoreg

struct EmuDravoRegTestState {
    struct Stuck {
        EmuFaultKnob Knob;
        uint32_t Bits = 0xFFFFFFFF;
    };
    std::map<uint32_t, Stuck> StuckRegisters;
    EmuFaultKnob FifoFault, EccFault, ShadowBankStuck;
};

// Reads the knobs and sets the auto-load marks; called before the power-on values are kept.
void DravoRegTestConfigure(EmuDravoModel& function, const EmuFunctionDesc& desc);
// The value a write leaves in a register the register tests check.
uint32_t DravoRegTestWrite(EmuDravoModel& function, uint32_t offset, uint32_t value);
// The value a read answers, after the register kit's.
uint32_t DravoRegTestRead(EmuDravoModel& function, uint32_t offset, uint32_t value);

}  // namespace emu

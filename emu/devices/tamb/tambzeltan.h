// The Zeltan MAC-PHY interconnect of the gigabit model: 32 registers of 16 bits behind the
// interconnect control and status register 0x0034 (tambphy.h: a write with bit 21 reads the register
// of bits 20:16 into bits 15:0, without it the register takes bits 15:0). Registers nobody wrote
// read 0; every register keeps what was written, and these mean something:
//   1    control: bit 0 jumbo frames
//   3    diagnostics: bit 12 near-end loopback (the MAC's frames come straight back, tambdata.h)
//   4    time-outs; 9 in-band parameters; 16 half-duplex control (bits 8-11)
//   7    K1 configuration: bit 1 K1 enable; each write that turns it on is counted (K1Entries)
//   0x1F MAC-to-PHY operating mode: bits 3:2 the mode, bit 13 in-band MDIO
// Key of a function line: zelt_mode=N (0-3): the mode in register 0x1F at power-on (without the key
// the register reads 0).
#pragma once

#include <cstdint>

namespace emu {

struct EmuFunctionDesc;
struct EmuTambPhyState;

constexpr uint8_t kTambZeltanK1Config = 7;
constexpr uint16_t kTambZeltanK1Enable = 0x2;
constexpr uint8_t kTambZeltanMode = 0x1F;

// Reads the interconnect's keys.
void TambZeltanConfigure(EmuTambPhyState& state, const EmuFunctionDesc& desc);
// A write of an interconnect register.
void TambZeltanWrite(EmuTambPhyState& state, uint8_t reg, uint16_t value);
// Whether K1 is enabled.
bool TambZeltanK1(const EmuTambPhyState& state);
// Whether the interconnect loops the MAC's frames back (register 3 bit 12).
bool TambZeltanNearEndLoopback(const EmuTambPhyState& state);

}  // namespace emu

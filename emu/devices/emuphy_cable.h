// The built-in cable tests of the paged gigabit PHYs (emuphy_paged.h), as EmuPhyCableTest
// (emuphy_tdr.h) is the 10GBASE-T PHYs' test. A PHY carries one when a model hangs it on the PHY
// (EmuPagedPhy::CableTest); the PHY hands it every access first. A test that was started reads busy
// for three reads of its control register and then shows its results (a stuck test stays busy).
// The results answer their registers until the next test starts; the other registers stay the PHY's.
//
// M88 kind (the M88, pemq and vorp PHYs; pages by register 22):
//   classic  page 0 register 28, bit 15 starts and reads set while busy; then page j register 28 is
//            pair j's word: bits 14:13 the code (0 good, 1 short, 2 open, 3 failed, busy or
//            mismatched), bits 7:0 the distance field.
//   paged    page 7 register 21, bit 15 starts, bit 11 reads set while busy; page 7 register 20 the
//            codes (pair A bits 3:0; 1 good, 2 open, 3 short, 4 mismatched, 0 failed, 0xF busy);
//            page 7 register 16 + pair the distance field.
//   B0       page 5 register 16 (PHY register 0xB0), bit 15 starts and reads set while busy; then
//            page 5 registers 16-19 are the pairs' words as in the classic test.
// Ristel kind (the vuz PHY; the page of registers 16-30):
//   page 5 register 23, bit 15 starts and reads set while busy; then bit 14 set when the data is
//   valid (no pair failed or busy); page 5 registers 16-19 the pairs: 0 good, else the distance
//   field with bit 15 set for an open (a short or a mismatch without it).
// Rulo kind (the rulo PHYs of both vendors, at MDIO address 2, page 0):
//   standby  register 18 bit 2 set: register 26 reads bit 15 set (standby entered) until cleared.
//   pair     register 22 = pair << 8 | 1 tests one pair: bit 0 reads set while busy; register 28
//            then bits 9:8 (00 good, 01 short or mismatched, 10 open, 11 failed or busy), 7:0 the
//            distance field.
//   run B    register 30 bit 15 starts and reads set while busy; then bit 14 set when the run is
//            valid (no pair busy); the next four reads of register 31 (otherwise the page select)
//            answer the pairs: bits 1:0 the pair, 9:2 the distance field, 15:14 00 good, 01
//            mismatched, 10 open or short, 11 failed.
//   run A    the EMI registers of the gorm PHYs (emuphy_gorm.h): 0xBA1B with bit 15 written
//            starts, bit 11 reads set while busy; 0xBA1C the codes (pair A bits 3:0; 1 good, 2
//            open, 3 short, 4 mismatched, 0 failed, 9 busy); 0xBA1D + pair the distance field.
//
// Knobs (EmuReadPagedCableKnobs), KEY=SHAPE[:N][@SKIP]:
//   cable_a .. cable_d   short, open, failed, busy, mismatch   each measurement of the pair (every
//                        test started, or on the rulo pair test each test of that pair) is an
//                        occasion; cable_X_m=N (0-255) the distance field the PHY reports
//   tdr_stuck            stuck                                 each test started: it never ends
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "devices/emufault.h"

namespace emu {

struct EmuOptions;
class EmuPagedPhy;

class EmuPagedCableTest {
public:
    enum class Kind { M88, Ristel, Rulo };
    enum Shape { kShort, kOpen, kFailed, kBusy, kMismatch };
    static constexpr int kGood = -1;

    explicit EmuPagedCableTest(Kind kind) : PhyKind(kind) {}

    // An access of `reg` at MDIO `address` (0 for a PHY at one address) on the PHY's current page.
    // Read: true when the test answers it (in `value`). Write: true when the test took the write.
    bool Read(EmuPagedPhy& phy, uint32_t address, uint32_t reg, uint16_t& value);
    bool Write(EmuPagedPhy& phy, uint32_t address, uint32_t reg, uint16_t value);

    const Kind PhyKind;
    EmuFaultKnob Stuck;
    std::array<EmuFaultKnob, 4> Pairs;
    std::array<uint8_t, 4> Metres{};
    // What happened.
    uint32_t Started = 0;

private:
    enum class Run { None, M88, M88Paged, B0, Ristel, RuloPair, RuloB, RuloA };
    void Start(Run run, int32_t only_pair = -1);
    bool Busy();
    uint16_t M88Word(uint32_t pair) const;
    bool AnyPair(int shape) const;
    bool ReadM88(EmuPagedPhy& phy, uint32_t reg, uint16_t& value);
    bool ReadRistel(EmuPagedPhy& phy, uint32_t reg, uint16_t& value);
    bool ReadRulo(EmuPagedPhy& phy, uint32_t address, uint32_t reg, uint16_t& value);
    bool WriteRulo(EmuPagedPhy& phy, uint32_t address, uint32_t reg, uint16_t value);

    Run Run_ = Run::None;
    bool StuckRun_ = false;
    uint32_t BusyReads_ = 0;
    std::array<int, 4> Shapes_{kGood, kGood, kGood, kGood};
    uint32_t PairUnderTest_ = 0;    // the rulo pair test
    uint16_t PairControl_ = 0;      // register 22 as written
    uint32_t ResultReads_ = 4;      // run B: reads of register 31 answered so far
    bool Standby_ = false;
};

// Reads cable_a .. cable_d, their distance fields and tdr_stuck from the line.
void EmuReadPagedCableKnobs(const EmuOptions& desc, EmuPagedCableTest& test);

}  // namespace emu

// The chipset-LAN PHYs of the rulo family from the fourth generation on (rulo, merro, merro_b to
// merro_d), for the kit's MDIO bus: a rulo PHY (emuphy_paged.h: pages 768-800 at address 1, the
// wake-up window, registers 0-15 on no page) with
//   EMI registers: at address 2, register 16 takes a 16-bit EMI address and the next access of
//     register 17 reaches that EMI register (`Emi`, by address; nobody wrote it: 0); otherwise
//     register 17 is the PHY's own (below). The debug registers of the rulo scheme are the EMI
//     registers with small addresses (identifiers 0x004DDxxx keep their debug window at 29/30).
//   Statistics: page 778 registers 16-30 are counters; a read answers and clears one.
//   Link, with a line (AttachLine, by the model that owns the port): registers 0, 1, 4, 5, 9, 10 and
//   page 0's 17 as every two-address PHY on a line (emuphy_paged.h), and
//     26 merro status: bit 6 link, bit 12 resolved, bit 9 1000 Mb/s, bit 8 100 Mb/s, bit 10 full
//        duplex, all while up
//   Without a line those registers are storage.
#pragma once

#include <cstdint>
#include <map>

#include "devices/emuphy_paged.h"

namespace emu {

class EmuGormPhy : public EmuRuloPhy {
public:
    using EmuRuloPhy::EmuRuloPhy;
    uint16_t ReadAt(uint32_t address, uint32_t reg) override;
    void WriteAt(uint32_t address, uint32_t reg, uint16_t value) override;

    static constexpr uint32_t kStatisticsPage = 778;
    uint16_t EmiAddress = 0;
    bool EmiArmed = false;  // register 16 was written: the next access of 17 is EMI data
    std::map<uint16_t, uint16_t> Emi;
    // What happened.
    uint32_t EmiWrites = 0;
};

}  // namespace emu

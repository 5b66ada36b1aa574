/*
 * Gives MAC types 2 and 3 their side effects on CTRL, CTRL_EXT and the VLAN filter table.
 * TambRimbaConfigure has to run before the CTRL hooks, which dereference the state it creates; the
 * group and type tests decide what is active in it. CTRL writes feed the management pins and CTRL
 * reads take the PHY's level back from them, while CTRL_EXT writes move the PHY reset line.
 */
#include "devices/tamb/tambrimba.h"

#include "devices/tamb/tambmodel.h"
#include "devices/tamb/tambolder.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr EmuRegField kRimbaCtrlMdio{20, 1}, kRimbaCtrlMdc{21, 1}, kRimbaCtrlMdioOut{24, 1}, kRimbaCtrlMdcOut{25, 1};
constexpr EmuRegField kRimbaCtrlExtPin4{4, 1}, kRimbaCtrlExtPin4Out{8, 1};
constexpr uint32_t kRimbaVfta = 0x5600, kRimbaVftaEntries = 128;

bool RimbaGroup(const EmuTambModel& f) { return f.Personality().Group == EmuTambGroup::Rimba; }

// Type 3 lets an odd entry's write fall on the even entry below as well.
void RimbaVftaWritten(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    if (TambLaterOffsetUnused(f.Personality(), at.Offset)) return;  // the older layout's table is at 0x0600
    f.Regs().Poke(at.Offset, value);
    // A write to 0x560C (index 3) is stored there and again at 0x5608. Entry 0 is even, so the
    // copy cannot land below the table.
    if (f.Personality().MacType == 3 && (at.Index & 1) != 0) f.Regs().Poke(at.Offset - 4, value);
}

const EmuTambRegRow kRimbaRegisters[] = {
    {.Name = "VLAN filter table",
     .Offset = kRimbaVfta,
     .Count = kRimbaVftaEntries,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuTambModel& f, EmuRegAt at, uint32_t stored) {
         return TambLaterOffsetUnused(f.Personality(), at.Offset) ? 0 : stored;
     },
     .Write = RimbaVftaWritten},
};

}  // namespace

void TambRimbaConfigure(EmuTambModel& f) {
    f.Rimba = std::make_unique<EmuTambRimbaState>();
    EmuTambRimbaState& s = *f.Rimba;
    const EmuFunctionDesc& d = f.Pci().Desc;
    const uint32_t type = f.Personality().MacType;
    const bool group = RimbaGroup(f);
    s.ResetIoOnly = d.GetNumber("reset_io_only", group && type == 3 ? 1 : 0, 1) != 0;
    // The pins bind to the PHY's bus, so f.Phy must exist by now. Where Pins stays null, the CTRL
    // hooks pass values through unchanged.
    if (group && type == 2) s.Pins = std::make_unique<EmuMdioBits>(f.Phy->Bus, 0);
}

void TambRimbaReset(EmuTambModel& f) {
    if (!f.Rimba) return;
    EmuTambRimbaState& s = *f.Rimba;
    if (s.Pins) s.Pins->Reset();
    // The pins turn to inputs: the PHY's reset line is let go.
    if (s.PhyHeldByPin && f.Link && f.Link->Phy != nullptr) f.Link->Phy->HoldInReset(false);
    // Left set, this would make the next CTRL_EXT write that holds the line look like no change,
    // and it would be skipped.
    s.PhyHeldByPin = false;
}

uint32_t TambRimbaControlRead(EmuTambModel& f, uint32_t value) {
    const EmuTambRimbaState& s = *f.Rimba;
    if (!s.Pins || kRimbaCtrlMdioOut.Get(value)) return value;
    return kRimbaCtrlMdio.With(value, s.Pins->Mdio() ? 1 : 0);
}

void TambRimbaControlWritten(EmuTambModel& f) {
    EmuTambRimbaState& s = *f.Rimba;
    if (!s.Pins) return;
    const uint32_t ctrl = f.Peek(tambreg::kCtrl);
    // MDC written 1 with its direction bit clear reaches the bus as 0.
    const bool mdc = kRimbaCtrlMdcOut.Get(ctrl) != 0 && kRimbaCtrlMdc.Get(ctrl) != 0;
    s.Pins->Pins(mdc, kRimbaCtrlMdio.Get(ctrl) != 0, kRimbaCtrlMdioOut.Get(ctrl) != 0);
}

bool TambRimbaTakesReset(EmuTambModel& f, bool through_io) {
    EmuTambRimbaState& s = *f.Rimba;
    if (!s.ResetIoOnly || through_io) return true;
    ++s.WindowResetsLost;
    return false;
}

void TambRimbaCtrlExtWritten(EmuTambModel& f, uint32_t value) {
    if (!RimbaGroup(f) || !f.Link || f.Link->Phy == nullptr) return;
    // 0x100 (output, data 0) holds the PHY; 0x110 and 0x000 both let it go.
    const bool held = kRimbaCtrlExtPin4Out.Get(value) != 0 && kRimbaCtrlExtPin4.Get(value) == 0;
    EmuTambRimbaState& s = *f.Rimba;
    if (held == s.PhyHeldByPin) return;
    s.PhyHeldByPin = held;
    if (held) ++s.PhyResetsOnPin;
    f.Link->Phy->HoldInReset(held);
}

bool TambRimbaSignalInverted(const EmuTambModel& f) { return RimbaGroup(f); }

bool TambRimbaHasMdic(const EmuTambModel& f) { return !(RimbaGroup(f) && f.Personality().MacType == 2); }

EmuTambRegRows TambRimbaRegisterRows() { return kRimbaRegisters; }

}  // namespace emu

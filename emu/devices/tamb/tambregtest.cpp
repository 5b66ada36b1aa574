// The gigabit model's registers as the register tests see them: implemented bits, power-on values
// of the later parts, and stuck MAC and PHY register bits.
#include "devices/tamb/tambregtest.h"

#include <string>

#include "devices/tamb/tambmodel.h"
#include "devices/tamb/tambolder.h"
#include "emupci.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

// The module's MAC id of a MAC type (1-40), 0 when no gigabit row has it.
uint64_t RegTestMacId(uint32_t mac_type) {
    for (const KOP_DEVICE_ID_ROW& row : Global_KopDeviceIdTable) {
        if (row.Module == 0 && row.MellMacType == mac_type) return row.MacType;
    }
    return 0;
}

// A register run and the bits its registers keep.
struct RegTestBits {
    uint32_t Offset;
    uint32_t Bits;
    uint32_t Count = 1;
};

// The later layout's registers whose bits are not all implemented.
constexpr RegTestBits kLaterBits[] = {
    {0x00038, 0x0000FFFF}, {0x02820, 0x0000FFFF}, {0x02800, 0xFFFFFFF0}, {0x02808, 0x000FFF80},
    {0x02810, 0x0000FFFF}, {0x02818, 0x0000FFFF}, {0x02168, 0x0000FFF8}, {0x02160, 0x8000FFF8},
    {0x00170, 0x0000FFFF}, {0x00178, 0xC000FFFF}, {0x00410, 0x3FFFFFFF}, {0x03800, 0xFFFFFFF0},
    {0x03808, 0x000FFF80}, {0x03810, 0x0000FFFF}, {0x03818, 0x0000FFFF}, {0x03820, 0x0000FFFF},
};

// The oket group's, by the later layout's offset (TambRegisterPlace finds where it keeps them).
constexpr RegTestBits kOketBits[] = {
    {0x00038, 0x0000FFFF}, {0x02800, 0xFFFFF000}, {0x02900, 0xFFFFF000}, {0x02808, 0x000FFF80},
    {0x02908, 0x000FFF80}, {0x02810, 0x0000FFFF}, {0x02910, 0x0000FFFF}, {0x02818, 0x0000FFFF},
    {0x02918, 0x0000FFFF}, {0x02168, 0x0000FFF8}, {0x02160, 0x8000FFF8}, {0x00170, 0x0000FFFF},
    {0x00178, 0xC000FFFF}, {0x00408, 0xFFFFFFC0}, {0x00410, 0x3FFFFFFF}, {0x03800, 0xFFFFF000},
    {0x03808, 0x000FFF80}, {0x03810, 0x0000FFFF}, {0x03818, 0x0000FFFF}, {0x03820, 0x0000FFFF},
};

// Registers whose power-on values the later parts set here.
constexpr uint32_t kRegTestEerd = 0x0014, kRegTestFcal = 0x0028, kRegTestFcah = 0x002C, kRegTestFct = 0x0030,
                   kRegTestVet = 0x0038, kRegTestRctl = 0x0100, kRegTestTctl = 0x0400, kRegTest4200 = 0x4200,
                   kRegTestManageability = 0x5B00;

}  // namespace

void TambRegTestConfigure(EmuTambModel& f) {
    f.RegTest = std::make_unique<EmuTambRegTestState>();
    EmuTambRegTestState& s = *f.RegTest;
    const EmuFunctionDesc& d = f.Pci().Desc;
    EmuReadNumberedFaultKnobs(d, "reg_stuck_", tambreg::kWindowBytes - 4, {"low", "high"}, s.Stuck);
    for (const auto& [offset, knob] : s.Stuck) {
        s.StuckBits[offset] = static_cast<uint32_t>(
            EmuReadCompanion(d, "reg_stuck_bits_" + EmuMachineHex(offset), knob, 1, 0xFFFFFFFF));
    }
    EmuReadNumberedFaultKnobs(d, "phy_stuck_", 31, {"low", "high"}, s.PhyStuck);
    for (const auto& [reg, knob] : s.PhyStuck) {
        s.PhyStuckBits[reg] = static_cast<uint32_t>(
            EmuReadCompanion(d, "phy_stuck_bits_" + std::to_string(reg), knob, 1, 0xFFFF));
    }

    const uint64_t id = RegTestMacId(f.Personality().MacType);
    if (id == 0 || id >= 63 || id == 53 || id == 54) return;
    if (id < 3) {
        for (const RegTestBits& r : kOketBits) s.HoldingBits[TambRegisterPlace(f.Personality(), r.Offset)] = r.Bits;
        return;
    }
    for (const RegTestBits& r : kLaterBits) {
        // The chipset-LAN parts' test leaves these two out; they hold what was written.
        if (id >= 50 && (r.Offset == 0x00038 || r.Offset == 0x00178)) continue;
        s.HoldingBits[r.Offset] = r.Bits;
    }
}

void TambRegTestPowerOn(EmuTambModel& f) {
    const uint64_t id = RegTestMacId(f.Personality().MacType);
    if (id < 63 || id == 65 || id == 68) return;  // virtual functions keep their own
    EmuRegFile& r = f.Regs();
    // CTRL: 1000 Mb/s; the Frusk part also full duplex, link up and its own bits.
    r.Poke(tambreg::kCtrl, id == 72 ? 0x08140641 : 0x00000200);
    // EECD: flash writes disabled; on MAC ids 67 and 69 the flash is detected too.
    if (id < 70) r.Poke(tambreg::kEecd, r.Peek(tambreg::kEecd) | (id == 67 || id == 69 ? 0x00080010 : 0x00000010));
    // The flow-control address and type, and the VLAN EtherTypes.
    r.Poke(kRegTestFcal, 0x00C28001);
    r.Poke(kRegTestFcah, 0x00000100);
    r.Poke(kRegTestFct, 0x00008808);
    r.Poke(kRegTestVet, 0x81008100);
    if (id >= 70) {
        r.Poke(kRegTestEerd, r.Peek(kRegTestEerd) | 0x3);  // start and done
        r.Poke(kRegTestManageability, 0x00041804);
        r.Poke(kRegTest4200, 0x00000008);
    }
    if (id == 72) {
        r.Poke(kRegTestRctl, 0x00400000);
        r.Poke(kRegTestTctl, 0xA40400F8);
    }
}

uint32_t TambRegTestRead(EmuTambModel& f, uint32_t offset, uint32_t value) {
    EmuTambRegTestState& s = *f.RegTest;
    if (auto it = s.HoldingBits.find(offset); it != s.HoldingBits.end()) value &= it->second;
    const int stuck = EmuTakeNumbered(s.Stuck, offset);
    if (stuck == 0) value &= ~s.StuckBits[offset];
    if (stuck == 1) value |= s.StuckBits[offset];
    return value;
}

uint16_t TambRegTestPhyRead(EmuTambModel& f, uint32_t reg, uint16_t value) {
    EmuTambRegTestState& s = *f.RegTest;
    const int stuck = EmuTakeNumbered(s.PhyStuck, reg);
    if (stuck == 0) value = static_cast<uint16_t>(value & ~s.PhyStuckBits[reg]);
    if (stuck == 1) value = static_cast<uint16_t>(value | s.PhyStuckBits[reg]);
    return value;
}

}  // namespace emu

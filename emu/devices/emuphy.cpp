/*
 * Models PHYs as register maps in which a register never written or preset reads 0, with a few
 * registers computed or acting on access. The Sintrel model derives its loopback status from the
 * control registers at read time, and the clause 22 model files registers by page. The Cortina
 * controller works on a register map passed in by its caller, while its MDIO front end forwards
 * accesses to the bus. Answers merely reports a configured failure; the read and write methods do
 * not consult it.
 */
#include "devices/emuphy.h"

namespace emu {

namespace {

constexpr uint16_t kPhyDevLooped = 0x3310;

// Device 7, register 1 becomes 0x70001, the form that the failure sets use too.
uint32_t PhyDevKey(uint32_t device, uint32_t reg) { return (device & 0x1F) << 16 | (reg & 0xFFFF); }

}  // namespace

uint16_t EmuSintrelPhy::Get(uint32_t device, uint32_t reg) const {
    auto found = Registers.find(PhyDevKey(device, reg));
    return found == Registers.end() ? 0 : found->second;
}

uint16_t EmuSintrelPhy::Read45(uint32_t device, uint32_t reg) {
    const bool external = (Get(1, 0xE400) & 0x8000) != 0;
    const bool phy = (Get(4, 0xC444) & 0x0800) != 0;
    // Either loopback shows here, but only the external one sets the bits in 7.0x0001. NeverLoops
    // hides the status while the control registers still read back as written.
    if (device == 4 && reg == 0xE812) return (external || phy) && !NeverLoops ? kPhyDevLooped : 0;
    if (device == 7 && reg == 0x0001) return static_cast<uint16_t>(Get(7, 1) | (external && !NeverLoops ? 0x24 : 0));
    return Get(device, reg);
}

void EmuSintrelPhy::Write45(uint32_t device, uint32_t reg, uint16_t value) {
    Registers[PhyDevKey(device, reg)] = value;
}

uint32_t EmuSintrelPhy::LoopbackMode() const {
    if (NeverLoops) return 0;
    // External loopback is tested first, so it wins when both are on.
    if (Get(1, 0xE400) & 0x8000) return 4;
    if (Get(4, 0xC444) & 0x0800) return 2;
    return 0;
}

bool EmuSintrelPhy::Answers(uint32_t device, uint32_t reg, bool write) const {
    return (write ? FailWrites : FailReads).count(PhyDevKey(device, reg)) == 0;
}

uint16_t EmuClause22Phy::Read22(uint32_t reg) {
    // The page register is checked before the map because it is reachable from every page.
    if ((reg & 0x1F) == 22) return Page;
    auto found = Registers.find(uint32_t{Page} << 5 | (reg & 0x1F));
    return found == Registers.end() ? 0 : found->second;
}

void EmuClause22Phy::Write22(uint32_t reg, uint16_t value) {
    if ((reg & 0x1F) == 22) {
        Page = value;
        return;
    }
    Registers[uint32_t{Page} << 5 | (reg & 0x1F)] = value;
}

uint32_t EmuClause22Phy::LoopbackMode() const {
    // The key is fixed at page 6, register 18 (210), so the result does not depend on the selected
    // page.
    auto found = Registers.find(6u << 5 | 18);
    return found != Registers.end() && (found->second & 0x8) != 0 ? 4 : 0;
}

void EmuCortinaEeprom::Written(std::map<uint16_t, uint16_t>& registers, uint16_t reg, uint16_t value) {
    auto get = [&registers](uint16_t r) {
        auto found = registers.find(r);
        return found == registers.end() ? uint16_t{0} : found->second;
    };
    if (reg == 0x5005) {
        // The command uses the address and data registers as they stand, so the host must write
        // those first.
        const uint16_t address = get(0x5007);
        // Cleared before the command is looked at, so a failing address or an unknown command
        // leaves the status at 0.
        registers[0x5006] = 0;
        // The address is widened to a signed 32-bit value so that the default of -1 matches no
        // address, not even 0xFFFF.
        if (value == 1 && static_cast<int32_t>(address) != FailReadAt) {
            registers[0x5008] = Eeprom[address];
            registers[0x5006] = 1;
        } else if (value == 2 && static_cast<int32_t>(address) != FailWriteAt) {
            Eeprom[address] = static_cast<uint8_t>(get(0x5009));
            ++ByteWrites;
            WriteLog.emplace_back(address, Eeprom[address]);
            registers[0x5006] = 1;
        }
    } else if (reg == 0x000D && value == 0xDEAD) {
        ++Reloads;
        ReloadReads = 0;
        ByteZeroAtReload = Eeprom[0];
        registers[0x5001] = static_cast<uint16_t>(ReloadFailBits | (ReloadDoneAt == 1 ? 1 : 0));
    } else if (reg == 17) {
        WriteModes.push_back(value);
    } else if (reg == 20 && value == 0xD232) {
        ++ImageDoneMarks;
    }
}

uint16_t EmuCortinaEeprom::Read(std::map<uint16_t, uint16_t>& registers, uint16_t reg) {
    if (reg == 0x5001 && Reloads != 0) {
        ++ReloadReads;
        // With ReloadDoneAt 3, the first two reads after a reload show bit 0 clear and the third
        // sets it. The result is stored before the base class reads the same map.
        const bool done = ReloadDoneAt != 0 && ReloadReads >= ReloadDoneAt;
        registers[0x5001] = static_cast<uint16_t>(ReloadFailBits | (done ? 1 : 0));
    }
    return EmuCombinedDevice::Read(registers, reg);
}

uint16_t EmuCortinaMdioPhy::Read45(uint32_t, uint32_t reg) {
    return EmuCombinedRead(Bus_, static_cast<uint16_t>(reg));
}

void EmuCortinaMdioPhy::Write45(uint32_t, uint32_t reg, uint16_t value) {
    EmuCombinedWrite(Bus_, static_cast<uint16_t>(reg), value);
}

// The device number is ignored, so a listed register fails on every device.
bool EmuCortinaMdioPhy::Answers(uint32_t, uint32_t reg, bool write) const {
    return (write ? FailWrites : FailReads).count(static_cast<uint16_t>(reg)) == 0;
}

}  // namespace emu

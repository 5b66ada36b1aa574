/*
 * Carries out MDIO frames against the PHY at a port and address, creating a plain register file on
 * first use where nothing is plugged in. Clause 22 frames name their register directly, while
 * clause 45 reads and writes use the register address that an earlier address frame latched.
 */
#include "devices/emumdio.h"

namespace emu {

// The key packs both numbers, so device 1 register 2 is 0x10002. An unset register reads 0 without
// being added to the map.
uint16_t EmuRegisterPhy::Read45(uint32_t device, uint32_t reg) {
    auto it = Registers.find((device & 0x1F) << 16 | (reg & 0xFFFF));
    return it == Registers.end() ? 0 : it->second;
}

void EmuRegisterPhy::Write45(uint32_t device, uint32_t reg, uint16_t value) {
    Registers[(device & 0x1F) << 16 | (reg & 0xFFFF)] = value;
}

EmuMdioBus::EmuMdioBus() = default;

// The bus keeps ownership; plugging another PHY in the same place can end the life of the returned
// one.
EmuPhyDevice* EmuMdioBus::Phy(uint32_t mdio_port, uint32_t address) {
    if (mdio_port >= Ports.size() || address >= 32) return nullptr;
    auto& slot = Ports[mdio_port].Phys[address];
    if (!slot) slot = std::make_shared<EmuRegisterPhy>();
    return slot.get();
}

void EmuMdioBus::Plug(uint32_t mdio_port, uint32_t address, std::shared_ptr<EmuPhyDevice> phy) {
    if (mdio_port >= Ports.size() || address >= 32) return;
    Ports[mdio_port].Phys[address] = std::move(phy);
}

EmuMdioBus::Outcome EmuMdioBus::Run(uint32_t mdio_port, const EmuMdioFrame& frame, uint16_t* value) {
    EmuPhyDevice* phy = Phy(mdio_port, frame.Address);
    if (phy == nullptr) return Outcome::None;
    if (frame.Clause22) {
        if (frame.Operation == 2) {
            *value = phy->Read22(frame.Field);
            return Outcome::Read;
        }
        if (frame.Operation == 1) {
            phy->Write22(frame.Field, frame.Data);
            return Outcome::Wrote;
        }
        return Outcome::None;
    }
    // The latch belongs to the PHY address, not to the device, so it holds across frames that name
    // different devices. Phy has already checked both indexes.
    uint16_t& latched = Ports[mdio_port].Address45[frame.Address];
    switch (frame.Operation) {
        case 0:
            latched = frame.Data;
            return Outcome::None;
        case 1:
            phy->Write45(frame.Field, latched, frame.Data);
            return Outcome::Wrote;
        case 2:  // read with post-increment
            *value = phy->Read45(frame.Field, latched);
            ++latched;
            return Outcome::Read;
        // Operation 3 leaves the latch alone, so repeated reads return the same register;
        // operation 2 moves on, wrapping from 0xFFFF to 0.
        default:
            *value = phy->Read45(frame.Field, latched);
            return Outcome::Read;
    }
}

}  // namespace emu

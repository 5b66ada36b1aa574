#include "devices/brak/brakmdio.h"

#include "devices/brak/braklink.h"
#include "devices/brak/brakmodel.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint32_t kMdioCommandBase = 0x8818C;
constexpr uint32_t kMdioDataBase = 0x8819C;
constexpr uint32_t kMdioAddressBase = 0x881C0;
constexpr uint32_t kMdioPorts = 4;
constexpr uint32_t kMdioBusy = 0x40000000u;
// The MDIO port the firmware's capabilities give every function.
constexpr uint32_t kMdioFunctionPort = 0;

// The MDIO port of a register of the block's three sets of four; false outside them.
bool MdioPortOf(uint32_t offset, uint32_t base, uint32_t* port) {
    if (offset < base || offset >= base + 4 * kMdioPorts) return false;
    *port = (offset - base) / 4;
    return true;
}

void MdioRefreshAll(EmuBrakModel& function) {
    for (EmuBrakModel* member : function.Adapter().Members) BrakLinkRefreshLoopback(*member);
}

// Runs the command latched on an MDIO port against the PHY it addresses.
void MdioComplete(EmuBrakModel& function, EmuBrakMdioPort& port) {
    port.Pending = false;
    const uint32_t command = port.Command;
    port.Command &= ~kMdioBusy;
    const uint32_t address = (command >> 21) & 0x1F;
    const uint32_t field = (command >> 16) & 0x1F;
    const uint32_t operation = (command >> 26) & 0x3;
    const bool clause22 = ((command >> 28) & 0x3) == 1;
    EmuBrakMdioBus& bus = function.Adapter().Mdio;
    EmuBrakPhyDevice* phy = bus.Phy(static_cast<uint32_t>(&port - bus.Ports.data()), address);
    if (phy == nullptr) return;
    const auto data = static_cast<uint16_t>(port.Data);
    if (clause22) {
        if (operation == 2) {
            port.Data = (port.Data & 0xFFFF) | uint32_t{phy->Read22(field)} << 16;
        } else if (operation == 1) {
            phy->Write22(field, data);
            MdioRefreshAll(function);
        }
        return;
    }
    uint16_t& latched = port.Address45[address];
    switch (operation) {
        case 0:
            latched = static_cast<uint16_t>(command);
            break;
        case 1:
            phy->Write45(field, latched, data);
            MdioRefreshAll(function);
            break;
        case 2:  // read with post-increment
            port.Data = (port.Data & 0xFFFF) | uint32_t{phy->Read45(field, latched)} << 16;
            ++latched;
            break;
        default:
            port.Data = (port.Data & 0xFFFF) | uint32_t{phy->Read45(field, latched)} << 16;
            break;
    }
}

// Completes a command whose busy time is over.
void MdioSettle(EmuBrakModel& function, EmuBrakMdioPort& port) {
    if (port.Pending && !port.Stuck && function.Host().NowNanoseconds() >= port.BusyUntilNs)
        MdioComplete(function, port);
}

}  // namespace

uint16_t EmuBrakRegisterPhy::Read45(uint32_t device, uint32_t reg) {
    auto it = Registers.find((device & 0x1F) << 16 | (reg & 0xFFFF));
    return it == Registers.end() ? 0 : it->second;
}

void EmuBrakRegisterPhy::Write45(uint32_t device, uint32_t reg, uint16_t value) {
    Registers[(device & 0x1F) << 16 | (reg & 0xFFFF)] = value;
}

EmuBrakMdioBus::EmuBrakMdioBus() = default;

EmuBrakPhyDevice* EmuBrakMdioBus::Phy(uint32_t mdio_port, uint32_t address) {
    if (mdio_port >= Ports.size() || address >= 32) return nullptr;
    auto& slot = Ports[mdio_port].Phys[address];
    if (!slot) slot = std::make_shared<EmuBrakRegisterPhy>();
    return slot.get();
}

void EmuBrakMdioBus::Plug(uint32_t mdio_port, uint32_t address, std::shared_ptr<EmuBrakPhyDevice> phy) {
    if (mdio_port >= Ports.size() || address >= 32) return;
    Ports[mdio_port].Phys[address] = std::move(phy);
}

bool BrakMdioRead(EmuBrakModel& function, uint32_t offset, uint32_t& value) {
    EmuBrakMdioBus& bus = function.Adapter().Mdio;
    uint32_t p = 0;
    if (MdioPortOf(offset, kMdioCommandBase, &p)) {
        MdioSettle(function, bus.Ports[p]);
        value = bus.Ports[p].Command;
        return true;
    }
    if (MdioPortOf(offset, kMdioDataBase, &p)) {
        MdioSettle(function, bus.Ports[p]);
        value = bus.Ports[p].Data;
        return true;
    }
    return false;
}

bool BrakMdioWrite(EmuBrakModel& function, uint32_t offset, uint32_t value) {
    EmuBrakMdioBus& bus = function.Adapter().Mdio;
    uint32_t p = 0;
    if (MdioPortOf(offset, kMdioDataBase, &p)) {
        bus.Ports[p].Data = value;
        return true;
    }
    if (!MdioPortOf(offset, kMdioCommandBase, &p)) return false;
    EmuBrakMdioPort& port = bus.Ports[p];
    MdioSettle(function, port);
    // A command written while another runs is lost, as on the bus itself.
    if (port.Pending || (value & kMdioBusy) == 0) {
        if (!port.Pending) port.Command = value;
        return true;
    }
    port.Command = value;
    port.Pending = true;
    port.Stuck = bus.Fault.Take() >= 0;
    ++port.Commands;
    port.BusyUntilNs = function.Host().NowNanoseconds() + bus.BusyNs;
    return true;
}

uint32_t BrakMdioPortAddress(EmuBrakModel& function) {
    const uint32_t port = function.Peek(brakreg::kPort) & 3;
    return (function.Peek(kMdioAddressBase + 4 * kMdioFunctionPort) >> (5 * port + 5)) & 0x1F;
}

uint16_t BrakMdioRead45(EmuBrakModel& function, uint32_t mdio_port, uint32_t address, uint32_t device, uint32_t reg) {
    EmuBrakPhyDevice* phy = function.Adapter().Mdio.Phy(mdio_port, address);
    return phy == nullptr ? 0xFFFF : phy->Read45(device, reg);
}

void BrakMdioWrite45(EmuBrakModel& function, uint32_t mdio_port, uint32_t address, uint32_t device, uint32_t reg,
                     uint16_t value) {
    EmuBrakPhyDevice* phy = function.Adapter().Mdio.Phy(mdio_port, address);
    if (phy == nullptr) return;
    phy->Write45(device, reg, value);
    MdioRefreshAll(function);
}

}  // namespace emu

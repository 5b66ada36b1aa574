/*
 * Emulates the adapter's MDIO command and data registers, which its functions share. Writing a
 * command with the busy bit latches it with an end time but schedules no event. The next read of
 * that port's registers, or command write to it, after that time runs the command on the PHY. The
 * clause 45 helpers at the end skip the registers and call the PHY directly. After a PHY write on
 * either path, the functions of the adapter ask their PHYs for the loopback mode again.
 */
#include "devices/brak/brakmdio.h"

#include "devices/brak/braklink.h"
#include "devices/brak/brakmodel.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint32_t kMdioCommandBase = kBrakMdioCommandBase;
constexpr uint32_t kMdioDataBase = kBrakMdioDataBase;
constexpr uint32_t kMdioAddressBase = 0x881C0;
constexpr uint32_t kMdioPorts = kBrakMdioPorts;
constexpr uint32_t kMdioBusy = 0x40000000u;
// The MDIO port the firmware's capabilities give every function.
constexpr uint32_t kMdioFunctionPort = 0;

// The MDIO port of a register of the block's three sets of four; false outside them.
bool MdioPortOf(uint32_t offset, uint32_t base, uint32_t* port) {
    if (offset < base || offset >= base + 4 * kMdioPorts) return false;
    *port = (offset - base) / 4;
    return true;
}

// The bus is shared, so one function's write may change the PHY behind another function's port;
// refreshing just the writer would leave the other's loopback stale.
void MdioRefreshAll(EmuBrakModel& function) {
    for (EmuBrakModel* member : function.AdapterState().Members) BrakLinkRefreshLoopback(*member);
}

// Runs the command latched on an MDIO port against the PHY it addresses.
void MdioComplete(EmuBrakModel& function, EmuMdioPort& port) {
    port.Pending = false;
    // The copy keeps the whole command for decoding while the register loses its busy bit. For
    // example, 0x58610000 is clause 22, operation 2, address 3, field 1.
    const uint32_t command = port.Command;
    port.Command &= ~kMdioBusy;
    EmuMdioFrame frame;
    frame.Clause22 = ((command >> 28) & 0x3) == 1;
    frame.Operation = (command >> 26) & 0x3;
    frame.Address = (command >> 21) & 0x1F;
    frame.Field = (command >> 16) & 0x1F;
    // A clause 45 address cycle carries the register address in the command word itself.
    frame.Data = static_cast<uint16_t>(!frame.Clause22 && frame.Operation == 0 ? command : port.Data);
    EmuMdioBus& bus = function.AdapterState().Mdio;
    uint16_t value = 0;
    // The port number comes from the element's position, so port must be a reference into
    // bus.Ports and not a copy.
    switch (bus.Run(static_cast<uint32_t>(&port - bus.Ports.data()), frame, &value)) {
        case EmuMdioBus::Outcome::Read:
            // Read data goes in the upper half; the lower half keeps the data last written.
            port.Data = (port.Data & 0xFFFF) | uint32_t{value} << 16;
            break;
        case EmuMdioBus::Outcome::Wrote:
            MdioRefreshAll(function);
            break;
        case EmuMdioBus::Outcome::None:
            break;
    }
}

// Completes a command whose busy time is over.
void MdioSettle(EmuBrakModel& function, EmuMdioPort& port) {
    // A stuck command is not completed here, so its busy bit stays set and later commands on that
    // port are dropped.
    if (port.Pending && !port.Stuck && function.Host().NowNanoseconds() >= port.BusyUntilNs)
        MdioComplete(function, port);
}

}  // namespace

bool BrakMdioRead(EmuBrakModel& function, uint32_t offset, uint32_t& value) {
    EmuMdioBus& bus = function.AdapterState().Mdio;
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
    EmuMdioBus& bus = function.AdapterState().Mdio;
    uint32_t p = 0;
    if (MdioPortOf(offset, kMdioDataBase, &p)) {
        bus.Ports[p].Data = value;
        return true;
    }
    if (!MdioPortOf(offset, kMdioCommandBase, &p)) return false;
    EmuMdioPort& port = bus.Ports[p];
    // Settling first lets a command whose time has passed finish, so that it does not block the
    // new one.
    MdioSettle(function, port);
    // A command written while another runs is lost, as on the bus itself.
    if (port.Pending || (value & kMdioBusy) == 0) {
        // Without the busy bit the word is just stored and nothing runs.
        if (!port.Pending) port.Command = value;
        return true;
    }
    port.Command = value;
    port.Pending = true;
    port.Stuck = bus.Fault.Take() >= 0;
    ++port.Commands;
    // With a busy time of 0, the command completes at the next access that settles the port.
    port.BusyUntilNs = function.Host().NowNanoseconds() + bus.BusyNs;
    return true;
}

uint32_t BrakMdioPortAddress(EmuBrakModel& function) {
    const uint32_t port = function.Peek(brakreg::kPort) & 3;
    // Each port has a five-bit address field, starting at bit 5 for port 0. Port 1 shifts by 10,
    // so a register value of 0x800 gives address 2.
    return (function.Peek(kMdioAddressBase + 4 * kMdioFunctionPort) >> (5 * port + 5)) & 0x1F;
}

uint16_t BrakMdioRead45(EmuBrakModel& function, uint32_t mdio_port, uint32_t address, uint32_t device, uint32_t reg) {
    EmuPhyDevice* phy = function.AdapterState().Mdio.Phy(mdio_port, address);
    // A missing PHY reads as all ones, so callers cannot tell it from a register that really holds
    // 0xFFFF.
    return phy == nullptr ? 0xFFFF : phy->Read45(device, reg);
}

void BrakMdioWrite45(EmuBrakModel& function, uint32_t mdio_port, uint32_t address, uint32_t device, uint32_t reg,
                     uint16_t value) {
    EmuPhyDevice* phy = function.AdapterState().Mdio.Phy(mdio_port, address);
    if (phy == nullptr) return;
    phy->Write45(device, reg, value);
    MdioRefreshAll(function);
}

}  // namespace emu

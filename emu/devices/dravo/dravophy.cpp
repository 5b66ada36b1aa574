// The 10G model's MDIO bus, the PHY behind it and the sideband register pair (dravophy.h): their
// register rows and behaviour.
#include "devices/dravo/dravophy.h"

#include <array>
#include <initializer_list>
#include <map>
#include <memory>
#include <utility>

#include "devices/dravo/dravocable.h"
#include "devices/dravo/dravodata.h"
#include "devices/dravo/dravolink.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravonlphy.h"
#include "devices/dravo/dravoolvan.h"
#include "devices/dravo/dravoregs.h"
#include "devices/dravo/dravosarvoem.h"
#include "devices/emuphy_aq.h"
#include "emupci.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

constexpr uint32_t kMsca = 0x425C;
constexpr uint32_t kMsrwd = 0x4260;
constexpr uint32_t kSbControl = 0x11144;
constexpr uint32_t kSbData = 0x11148;

// Each field is given as its lowest bit and its width, so kMscaPhy{21, 5} covers bits 25:21.
constexpr EmuRegField kMscaBusy{30, 1}, kMscaStart22{28, 1}, kMscaOperation{26, 2}, kMscaPhy{21, 5},
    kMscaField{16, 5}, kMscaAddress{0, 16};
constexpr EmuRegField kMsrwdRead{16, 16};
// The control word has two layouts sharing the same bits. As written, bits 31:28 are the target
// and 27:0 the register; as read back, bit 31 is busy and bits 27:18 carry the error. The target
// and register must therefore be taken from the written value before the status fields are laid
// over it.
constexpr EmuRegField kSbBusy{31, 1}, kSbError{18, 2}, kSbErrorCode{20, 8}, kSbTarget{28, 4}, kSbRegister{0, 28};
constexpr uint32_t kSbFaultErrorCode = 0x2A;

constexpr uint32_t kDefaultPhyId = 0x01540200;
constexpr uint32_t kPhyXsReset = 0x8000;
constexpr uint16_t kPmaLowPower = 0x0800;  // 1.0 bit 11
constexpr uint32_t kAnRestart = 0x0200;
constexpr uint32_t kResetAlarms = 0x0003;

// Packs a clause 45 address into one map key: Key(7, 0x20) is 0x70020. Every lookup in a PHY's
// Registers map has to use this form.
constexpr uint32_t Key(uint32_t device, uint32_t reg) { return (device & 0x1F) << 16 | (reg & 0xFFFF); }
constexpr uint32_t kPhyXsControl = Key(4, 0), kResetAlarm = Key(1, 0xCC02), kAnControl = Key(7, 0);

// A register's bit and the link speed bit it stands for.
struct PhySpeedBit {
    uint32_t Register;
    uint16_t Bit;
    uint32_t Speed;
};
// Speed abilities (1.4).
constexpr PhySpeedBit kPhyAbilities[] = {
    {Key(1, 4), 0x0001, 0x80}, {Key(1, 4), 0x0010, 0x20}, {Key(1, 4), 0x0020, 0x08}};
// The auto-negotiation advertisement; the tn PHY advertises 1 Gb/s in 7.0x17 instead of 7.0xC400.
constexpr PhySpeedBit kPhyAdvertised[] = {
    {Key(7, 0x20), 0x1000, 0x80}, {Key(7, 0xC400), 0x0800, 0x800}, {Key(7, 0xC400), 0x0400, 0x400},
    {Key(7, 0x10), 0x0100, 0x08}};
// The 1 Gb/s rows stand apart from kPhyAdvertised because the register depends on the PHY; the
// caller adds the one that fits.
constexpr PhySpeedBit kPhyAdvertised1G{Key(7, 0xC400), 0x8000, 0x20}, kTnAdvertised1G{Key(7, 0x17), 0x4000, 0x20};
// The tn PHY's vendor status: link up, 1 Gb/s.
constexpr uint32_t kTnStatus = Key(30, 1);
constexpr uint16_t kTnStatusUp = 0x0008, kTnStatus1G = 0x0010;
// The auto-negotiation status: link up and negotiation complete.
constexpr uint32_t kAnStatus = Key(7, 1);
constexpr uint16_t kAnStatusUp = 0x0024;

// The MDIO blocks of a host's functions and the sideband buses of its adapters.
struct EmuDravoPhys : EmuComponent {
    explicit EmuDravoPhys(EmuHost&) {}
    std::map<std::array<uint32_t, 4>, std::unique_ptr<EmuDravoMdio>> Mdio;
    // The key has no function number, so the functions of one adapter share a single sideband bus,
    // while each has its own MDIO block.
    std::map<std::array<uint32_t, 3>, std::unique_ptr<EmuDravoSideband>> Sideband;
};

// The copper devices (the copper media or copper flow-control groups) carry a copper PHY.
bool CopperByDefault(uint16_t device_id) {
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, device_id);
    return row != nullptr && row->Module == 3 && (row->DravoRoles & (KOP_DRAVO_ROLE_MEDIA_COPPER | KOP_DRAVO_ROLE_COPPER_FC_AUTONEG)) != 0;
}

// Builds the function's MDIO block from its configuration line. DravoMdio calls it once per
// function and keeps the result, so the keys are read a single time.
std::unique_ptr<EmuDravoMdio> MakeMdio(EmuDravoModel& function) {
    const EmuFunctionDesc& d = function.Pci().Desc;
    auto mdio = std::make_unique<EmuDravoMdio>();
    mdio->Bus.BusyNs = d.GetNumber("mdio_busy_us", 0, 1'000'000) * 1000;
    mdio->Bus.Fault = EmuReadFaultKnob(d, "mdio_fault", {"stuck"});
    mdio->AdvertFault = EmuReadFaultKnob(d, "phy_advert_fault", {"ignored"});
    const bool copper = CopperByDefault(function.Adapter().DeviceId);
    const bool olvan = function.Variant().Generation == EmuDravoGeneration::Olvan;
    const bool sfp_ext = DravoSarvoEmExternalPhyDefault(function.Adapter().DeviceId);
    const bool c22 = DravoSarvoEmOneGigPhyDefault(function.Adapter().DeviceId);
    const bool aq = DravoSarvoEmAquantiaPhyDefault(function.Adapter().DeviceId);
    // The device's design gives only the default, tested in the order c22, aq, copper, sfp_ext,
    // none; a phy= key on the line overrides it.
    const std::string kind = d.Get(
        "phy", c22 ? "c22" : aq ? "aq" : copper ? (olvan ? "tn" : "copper") : sfp_ext ? "sfp_ext" : "none");
    if (kind != "copper" && kind != "tn" && kind != "nl" && kind != "sfp_ext" && kind != "c22" && kind != "aq" &&
        kind != "none")
        d.Refuse("phy must be copper, tn, nl, sfp_ext, c22, aq or none");
    mdio->PhyAddress = static_cast<uint32_t>(d.GetNumber("phy_addr", kind == "sfp_ext" ? 31 : 0, 31));
    // All 32 addresses are filled first and the real PHY is plugged in afterwards at its own
    // address. In the reverse order the filler would take the PHY's place.
    for (uint32_t address = 0; address < 32; ++address) mdio->Bus.Plug(0, address, std::make_shared<EmuDravoNoPhy>());
    if (kind == "copper") {
        mdio->Phy = std::make_shared<EmuDravoCopperPhy>(
            static_cast<uint32_t>(d.GetNumber("phy_id", kDefaultPhyId, 0xFFFFFFFF)));
        mdio->Phy->ResetFault = EmuReadFaultKnob(d, "phy_reset_fault", {"stuck"});
        mdio->Phy->CableTest = std::make_shared<EmuDravoCableTest>();
        EmuReadDravoCableKnobs(d, *mdio->Phy->CableTest);
        mdio->Bus.Plug(0, mdio->PhyAddress, mdio->Phy);
    } else if (kind == "tn") {
        mdio->Phy = DravoMakeTnPhy(d);
        mdio->Phy->ResetFault = EmuReadFaultKnob(d, "phy_reset_fault", {"stuck"});
        mdio->Phy->CableTest = std::make_shared<EmuDravoCableTest>();
        EmuReadDravoCableKnobs(d, *mdio->Phy->CableTest);
        mdio->Bus.Plug(0, mdio->PhyAddress, mdio->Phy);
    } else if (kind == "nl") {
        mdio->NlPhy = MakeDravoNlPhy(function);
        mdio->Bus.Plug(0, mdio->PhyAddress, mdio->NlPhy);
    } else if (kind == "c22") {
        mdio->OneGigPhy = DravoMakeOneGigPhy(d);
        mdio->Bus.Plug(0, mdio->PhyAddress, mdio->OneGigPhy);
    } else if (kind == "sfp_ext") {
        mdio->SfpExtPhy = DravoMakeSfpExtPhy(d);
        mdio->Bus.Plug(0, mdio->PhyAddress, mdio->SfpExtPhy);
    } else if (kind == "aq") {
        const bool sarvoem_a = function.Variant().Generation == EmuDravoGeneration::SarvoEmA;
        mdio->AquantiaPhy = DravoMakeAquantiaPhy(d, sarvoem_a ? 0x01540250 : 0x01540240);
        mdio->Bus.Plug(0, mdio->PhyAddress, mdio->AquantiaPhy);
    }
    // The copper PHYs' PMA low-power bit (1.0 bit 11) set at power-on: the PHY sleeps until it is cleared.
    if (mdio->Phy && d.GetFlag("phy_low_power", false)) mdio->Phy->Registers[Key(1, 0)] = kPmaLowPower;
    return mdio;
}

// The PHY's loopback bits loop the port: the PCS loopback 3.0 bit 14 and the system loopback
// 30.0xC47A bit 11 inside the PHY, the external loopback 1.0xE400 bit 15 through what is plugged in;
// the clause 22 PHY's register 0 bit 14 inside, its page 6 register 18 bit 3 through the plug.
void PhyLoopSources(EmuDravoModel& function, const EmuDravoMdio& mdio) {
    // The copper and Aquantia-family PHYs keep their registers in maps with the same keys, so one
    // pointer serves both. It is null for the other kinds, and the lambda below must not be called
    // then, as it follows the pointer unchecked.
    const std::map<uint32_t, uint16_t>* registers = mdio.Phy           ? &mdio.Phy->Registers
                                                    : mdio.AquantiaPhy ? &mdio.AquantiaPhy->Registers
                                                                       : nullptr;
    auto reg = [&](uint32_t device, uint32_t r) -> uint32_t {
        auto it = registers->find(Key(device, r));
        return it == registers->end() ? 0 : it->second;
    };
    bool phy = false, external = false;
    if (registers != nullptr) {
        // A PHY in low power loops nothing.
        const bool awake = (reg(1, 0) & kPmaLowPower) == 0;
        phy = awake && ((reg(3, 0) & 0x4000) != 0 || (reg(30, 0xC47A) & 0x0800) != 0);
        external = awake && (reg(1, 0xE400) & 0x8000) != 0;
    } else if (mdio.OneGigPhy) {
        phy = (mdio.OneGigPhy->Read22(0) & 0x4000) != 0;
        external = mdio.OneGigPhy->LoopbackMode() == 4;
    } else {
        // The nl and sfp_ext PHYs, and a port without a PHY, leave the loop sources as they are.
        return;
    }
    // Both sources are worked out afresh from the registers and set even when nothing loops, so
    // clearing a loopback bit, or putting the PHY into low power, ends the loop at that same
    // write.
    DravoDataSetLoopSource(function, EmuDravoLoopSource::Phy, phy ? 2 : 0);
    DravoDataSetLoopSource(function, EmuDravoLoopSource::External, external ? 4 : 0);
}

// A write of a transceiver loopback register of the sideband sets the writing function's loop source.
void SidebandLoopSource(EmuDravoModel& function, const EmuDravoSideband& sb) {
    // Function 1 has its own copy of the loopback registers 0x4000 higher: its first one is 0x8010
    // instead of 0x4010.
    const uint32_t port = function.Pci().Desc.Function == 1 ? 0x4000 : 0;
    const struct {
        uint64_t Key;
        uint32_t Bit;
    } bits[] = {{0x4010u + port, 1u << 10}, {0x4E08u + port, 1u << 17}, {uint64_t{1} << 32 | (0x4000u + port), 1u << 5}};
    // Two questions are answered in one pass: whether this transaction addressed one of the three
    // registers, and whether any of the three has its loop bit set. Clearing one bit while another
    // is still set thus keeps the port looped.
    bool written = false, loops = false;
    for (const auto& b : bits) {
        written = written || b.Key == sb.Key;
        auto it = sb.Registers.find(b.Key);
        loops = loops || (it != sb.Registers.end() && (it->second & b.Bit) != 0);
    }
    if (written) DravoDataSetLoopSource(function, EmuDravoLoopSource::Transceiver, loops ? 3 : 0);
}

// Collects the speed bits of the rows whose register bit is set; a register missing from the map
// counts as 0. The copper PHY's 1.4 value 0x0031 gives 0x80 | 0x20 | 0x08 = 0xA8.
uint32_t PhySpeeds(const std::map<uint32_t, uint16_t>& registers, std::initializer_list<PhySpeedBit> bits) {
    uint32_t speeds = 0;
    for (const PhySpeedBit& bit : bits) {
        auto it = registers.find(bit.Register);
        if (it != registers.end() && (it->second & bit.Bit)) speeds |= bit.Speed;
    }
    return speeds;
}

// On the wire: an auto-negotiation restart takes what the PHY advertises now and restarts the link.
// The Aquantia-family PHY keeps the restart bit as written: it is taken here and reads clear.
void PhyAutonegRestarted(EmuDravoModel& function, EmuDravoMdio& mdio) {
    if (mdio.AquantiaPhy) {
        uint16_t& control = mdio.AquantiaPhy->Registers[kAnControl];
        if ((control & kAnRestart) == 0) return;
        // This PHY has no restart counter, so the bit itself marks a new restart. Were it left
        // set, the next MDIO write to any register would restart the link again.
        control = static_cast<uint16_t>(control & ~kAnRestart);
        mdio.Restarted = true;
        mdio.Advertised = PhySpeeds(mdio.AquantiaPhy->Registers, {kPhyAdvertised[0], kPhyAdvertised[1],
                                                                  kPhyAdvertised[2], kPhyAdvertised[3],
                                                                  kPhyAdvertised1G});
        DravoLinkRestartWire(function);
        return;
    }
    // The copper PHY's Write45 strips the restart bit and counts it instead. Comparing the count
    // with the last one handled tells a restart from the other register writes, which also come
    // through here.
    if (!mdio.Phy || mdio.Phy->AutonegRestarts == mdio.RestartsSeen) return;
    // Marked as handled before the fault is looked at, so a restart hit by the fault is not taken
    // up again at the next write.
    mdio.RestartsSeen = mdio.Phy->AutonegRestarts;
    // Restarted and Advertised keep their old values here. If no earlier restart succeeded,
    // DravoPhyWireSpeeds goes on offering the abilities of 1.4.
    if (mdio.AdvertFault.Take() >= 0) {  // the link restarts on what the PHY offered before
        DravoLinkRestartWire(function);
        return;
    }
    const bool tn = dynamic_cast<EmuDravoTnPhy*>(mdio.Phy.get()) != nullptr;
    const EmuDravoCopperPhy& phy = *mdio.Phy;
    mdio.Restarted = true;
    // Stored before the link restarts, since DravoPhyWireSpeeds answers from these fields. With
    // 7.0x20 = 0x1000 and 7.0xC400 = 0x8000 the copper PHY advertises 0x80 | 0x20 = 0xA0.
    mdio.Advertised = PhySpeeds(phy.Registers, {kPhyAdvertised[0], kPhyAdvertised[1], kPhyAdvertised[2],
                                                kPhyAdvertised[3], tn ? kTnAdvertised1G : kPhyAdvertised1G});
    DravoLinkRestartWire(function);
}

// On the wire the tn PHY's vendor status reports the port's link.
void TnStatusFollowsWire(EmuDravoModel& function, EmuDravoMdio& mdio) {
    // The cast also gives null when the port has no copper PHY at all. Off the wire the register
    // keeps the value it was given.
    if (dynamic_cast<EmuDravoTnPhy*>(mdio.Phy.get()) == nullptr || !DravoLinkOnWire(function)) return;
    const uint32_t speed = DravoLinkWireSpeed(function);
    uint16_t& status = mdio.Phy->Registers[kTnStatus];
    // Only the two status bits are replaced. A 1 Gb/s link sets 0x0018, a link at another speed
    // 0x0008, and no link leaves both clear.
    status = static_cast<uint16_t>(status & ~(kTnStatusUp | kTnStatus1G));
    if (speed != 0) status |= kTnStatusUp;
    if (speed == kDravoLink1G) status |= kTnStatus1G;
}

// On the wire the 10GBASE-T PHYs' auto-negotiation status (7.1: bit 2 link, bit 5 negotiation
// complete) reports the port's link.
void AnStatusFollowsWire(EmuDravoModel& function, EmuDravoMdio& mdio) {
    std::map<uint32_t, uint16_t>* registers = mdio.Phy           ? &mdio.Phy->Registers
                                              : mdio.AquantiaPhy ? &mdio.AquantiaPhy->Registers
                                                                 : nullptr;
    if (registers == nullptr || !DravoLinkOnWire(function)) return;
    const bool up = DravoLinkWireSpeed(function) != 0;
    uint16_t& status = (*registers)[kAnStatus];
    status = static_cast<uint16_t>((status & ~kAnStatusUp) | (up ? kAnStatusUp : 0));
}

// Completes the running MDIO command once its busy time is over.
void MdioSettle(EmuDravoModel& function, EmuDravoMdio& mdio) {
    // Nothing runs in the background: a command takes effect when MSCA or MSRWD is read, or MSCA
    // is written, after its time is over. A stuck command stays pending with its busy bit set, so
    // later commands are lost.
    EmuMdioPort& port = mdio.Bus.Ports[0];
    if (!port.Pending || port.Stuck || function.Host().NowNanoseconds() < port.BusyUntilNs) return;
    port.Pending = false;
    const uint32_t command = port.Command;
    port.Command = kMscaBusy.With(command, 0);
    EmuMdioFrame frame;
    frame.Clause22 = kMscaStart22.Get(command) != 0;
    frame.Operation = kMscaOperation.Get(command);
    frame.Address = kMscaPhy.Get(command);
    frame.Field = kMscaField.Get(command);
    // A clause 45 address cycle carries the register address in the command word itself.
    frame.Data = static_cast<uint16_t>(!frame.Clause22 && frame.Operation == 0 ? kMscaAddress.Get(command)
                                                                                 : port.Data & 0xFFFF);
    uint16_t value = 0;
    // The status registers are brought up to date before the frame runs, so that a read of 30.1 or
    // 7.1 returns the link as it is now and not as it was at the previous command.
    TnStatusFollowsWire(function, mdio);
    AnStatusFollowsWire(function, mdio);
    const EmuMdioBus::Outcome outcome = mdio.Bus.Run(0, frame, &value);
    // The answer goes into the upper half and the write data below stays: reading 0x0154 with
    // 0x1234 in the lower half gives 0x01541234.
    if (outcome == EmuMdioBus::Outcome::Read) port.Data = kMsrwdRead.With(port.Data, value);
    // Only a register write can change a loopback bit or restart auto-negotiation, so address
    // cycles and reads end here.
    if (outcome != EmuMdioBus::Outcome::Wrote) return;
    PhyLoopSources(function, mdio);
    PhyAutonegRestarted(function, mdio);
}

void MdioCommandWritten(EmuDravoModel& function, uint32_t value) {
    EmuDravoMdio& mdio = DravoMdio(function);
    EmuMdioPort& port = mdio.Bus.Ports[0];
    // A command whose time has passed but that nobody polled is finished first; otherwise it would
    // still count as running and the new one would be dropped.
    MdioSettle(function, mdio);
    if (port.Pending) return;  // lost, as on the bus itself
    port.Command = value;
    // Without the busy bit the value is merely kept and no command starts.
    if (!kMscaBusy.Get(value)) return;
    port.Pending = true;
    // The fault is drawn once per started command, so lost commands and plain stores do not use it
    // up.
    port.Stuck = mdio.Bus.Fault.Take() >= 0;
    ++port.Commands;
    port.BusyUntilNs = function.Host().NowNanoseconds() + mdio.Bus.BusyNs;
}

uint32_t MdioCommandRead(EmuDravoModel& function) {
    EmuDravoMdio& mdio = DravoMdio(function);
    ++mdio.CommandReads;
    // Settling comes before the register is returned, so the read that completes a command already
    // shows busy clear.
    MdioSettle(function, mdio);
    return mdio.Bus.Ports[0].Command;
}

uint32_t MdioDataRead(EmuDravoModel& function) {
    EmuDravoMdio& mdio = DravoMdio(function);
    ++mdio.DataReads;
    // A data read completes the command too, so its result is there even if MSCA was not polled,
    // provided the busy time has passed.
    MdioSettle(function, mdio);
    return mdio.Bus.Ports[0].Data;
}

// Starts a transaction, replacing one that is still running, unlike MSCA, where the later command
// is lost. The knob answers with the position of the fault in its list: 0 is stuck, 1 is error,
// and a negative value means none.
void SideBandControlWritten(EmuDravoModel& function, uint32_t value) {
    EmuDravoSideband& sb = DravoSideband(function);
    ++sb.Transactions;
    const int fault = sb.Fault.Take();
    // A written value of 0x10004000 addresses target 1, register 0x4000, and gives the key
    // 0x100004000.
    sb.Key = uint64_t{kSbTarget.Get(value)} << 32 | kSbRegister.Get(value);
    sb.Control = kSbBusy.With(value, 1);
    sb.Running = true;
    sb.Stuck = fault == 0;
    sb.BusyLeft = sb.BusyReads;
    // The error shows at once, while the busy bit still runs its course. For a written 0x00004010
    // the control register becomes 0x82A44010: busy, error 1 and code 0x2A over the address bits.
    if (fault == 1) sb.Control = kSbErrorCode.With(kSbError.With(sb.Control, 1), kSbFaultErrorCode);
    auto it = sb.Registers.find(sb.Key);
    // The value is fetched at the start, so the data register holds it even while busy still reads
    // set.
    sb.Data = it == sb.Registers.end() ? 0 : it->second;
}

uint32_t SideBandControlRead(EmuDravoModel& function) {
    EmuDravoSideband& sb = DravoSideband(function);
    if (sb.Running && !sb.Stuck) {
        // With BusyReads = 2 the first two reads show busy and the third shows it clear; with 0
        // the first read is already clear.
        if (sb.BusyLeft > 0) {
            --sb.BusyLeft;
        } else {
            // Ending the transaction also closes it for writing: a data write after this point no
            // longer reaches the addressed register.
            sb.Running = false;
            sb.Control = kSbBusy.With(sb.Control, 0);
        }
    }
    return sb.Control;
}

void SideBandDataWritten(EmuDravoModel& function, uint32_t value) {
    EmuDravoSideband& sb = DravoSideband(function);
    sb.Data = value;
    // To write a register, the data must follow the control write before a control read reports
    // the transaction done. Otherwise, or after an error, the value stays in the data register
    // alone.
    if (!sb.Running || kSbError.Get(sb.Control)) return;
    // What is kept is the value DravoSarvoEmSidebandStore returns, which need not be the one
    // written. It must be in the map before the loop source is worked out, as that reads the map.
    sb.Registers[sb.Key] = DravoSarvoEmSidebandStore(sb, sb.Key, value);
    SidebandLoopSource(function, sb);
}

uint32_t SideBandDataRead(EmuDravoModel& function) {
    EmuDravoSideband& sb = DravoSideband(function);
    ++sb.DataReads;
    return sb.Data;
}

// The read hooks ignore the value passed to them and answer from the MDIO block or the sideband
// bus, where the state lives. Writing MSRWD starts nothing: the running or next write command
// takes its data from there when it completes.
const EmuDravoRegRow kPhyRows[] = {
    {.Name = "MSCA",
     .Offset = kMsca,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuDravoModel& f, EmuRegAt, uint32_t) { return MdioCommandRead(f); },
     .Write = [](EmuDravoModel& f, EmuRegAt, uint32_t value) { MdioCommandWritten(f, value); }},
    {.Name = "MSRWD",
     .Offset = kMsrwd,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuDravoModel& f, EmuRegAt, uint32_t) { return MdioDataRead(f); },
     .Write = [](EmuDravoModel& f, EmuRegAt, uint32_t value) { DravoMdio(f).Bus.Ports[0].Data = value; }},
    {.Name = "SB_CTRL",
     .Offset = kSbControl,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuDravoModel& f, EmuRegAt, uint32_t) { return SideBandControlRead(f); },
     .Write = [](EmuDravoModel& f, EmuRegAt, uint32_t value) { SideBandControlWritten(f, value); }},
    {.Name = "SB_DATA",
     .Offset = kSbData,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuDravoModel& f, EmuRegAt, uint32_t) { return SideBandDataRead(f); },
     .Write = [](EmuDravoModel& f, EmuRegAt, uint32_t value) { SideBandDataWritten(f, value); }},
};

}  // namespace

// The identifier is split over two registers: 0x01540200 gives 0x0154 in 1.2 and 0x0200 in 1.3.
// Registers not listed are absent from the map and read 0.
EmuDravoCopperPhy::EmuDravoCopperPhy(uint32_t id)
    : Registers{{Key(1, 2), static_cast<uint16_t>(id >> 16)},
                {Key(1, 3), static_cast<uint16_t>(id)},
                {Key(1, 4), 0x0031},
                {Key(1, 0xB), 0x00A4},
                {Key(7, 0x3C), 0x0002},
                {Key(30, 0x20), 0x0203},
                {Key(30, 0xC820), 0x3A00},
                {Key(30, 0xC421), 0x5A00},
                {Key(30, 0xC423), 0x6900}} {}

uint16_t EmuDravoCopperPhy::Read45(uint32_t device, uint32_t reg) {
    const uint32_t key = Key(device, reg);
    uint16_t answer = 0;
    // The cable tests get the first look at device 30; when they decline a register, it is read
    // from the map like the others.
    if (device == EmuPhyCableTest::kDevice && CableTest && CableTest->Read(Registers, reg, answer)) return answer;
    auto it = Registers.find(key);
    uint16_t value = it == Registers.end() ? 0 : it->second;
    if (key != kPhyXsControl && key != kResetAlarm) return value;
    // Taken before the countdown moves, so ResetReads = 2 gives two pending answers and the third
    // read is the first to show the reset done. Reads of 4.0 and 1.0xCC02 draw on the same count.
    const bool pending = ResetPending();
    if (ResetReadsLeft_ > 0) --ResetReadsLeft_;
    if (key == kPhyXsControl) return static_cast<uint16_t>(pending ? value | kPhyXsReset : value & ~kPhyXsReset);
    // The alarms stay clear until a first reset has completed. After that they read set each time,
    // since reading does not clear them, until another reset is under way.
    return static_cast<uint16_t>(pending || Resets == 0 ? value & ~kResetAlarms : value | kResetAlarms);
}

void EmuDravoCopperPhy::Write45(uint32_t device, uint32_t reg, uint16_t value) {
    const uint32_t key = Key(device, reg);
    if (device == EmuPhyCableTest::kDevice && CableTest && CableTest->Write(Registers, reg, value)) return;
    if (key == kPhyXsControl && (value & kPhyXsReset)) {
        ++Resets;
        // Decided anew for each reset, so a reset without the fault frees a PHY that an earlier
        // one left stuck.
        ResetStuck_ = ResetFault.Take() >= 0;
        ResetReadsLeft_ = ResetReads;
        // The bit is not stored because Read45 makes it up from the countdown. A reset leaves the
        // other registers as they were.
        value &= ~kPhyXsReset;
    } else if (key == kAnControl && (value & kAnRestart)) {
        // PhyAutonegRestarted compares this count with the one it last saw; the PHY itself does
        // nothing more about the restart.
        ++AutonegRestarts;
        value &= ~kAnRestart;
    }
    Registers[key] = value;
}

EmuDravoMdio& DravoMdio(EmuDravoModel& function) {
    const EmuFunctionDesc& d = function.Pci().Desc;
    auto& slot = function.Host().Component<EmuDravoPhys>().Mdio[{d.Segment, d.Bus, d.Device, d.Function}];
    // The block is held through a pointer in the map, so the returned reference stays valid when
    // other functions add theirs.
    if (!slot) slot = MakeMdio(function);
    return *slot;
}

EmuDravoSideband& DravoSideband(EmuDravoModel& function) {
    const EmuFunctionDesc& d = function.Pci().Desc;
    auto& slot = function.Host().Component<EmuDravoPhys>().Sideband[{d.Segment, d.Bus, d.Device}];
    if (!slot) {
        slot = std::make_unique<EmuDravoSideband>();
        // The keys come from the line of whichever function asks first and then hold for the whole
        // adapter.
        slot->BusyReads = static_cast<uint32_t>(d.GetNumber("sb_busy_reads", 0, 1000));
        // The order of the names matters: SideBandControlWritten tests for 0 as stuck and 1 as
        // error.
        slot->Fault = EmuReadFaultKnob(d, "sb_fault", {"stuck", "error"});
    }
    return *slot;
}

EmuDravoRegRows DravoPhyRegisterRows() { return kPhyRows; }

uint32_t DravoPhyWireSpeeds(EmuDravoModel& function) {
    const EmuDravoMdio& mdio = DravoMdio(function);
    // An Aquantia-family PHY that has not been restarted falls through to the next line, as Phy is
    // null for it, and so does not limit the port.
    if (mdio.AquantiaPhy && mdio.Restarted) return mdio.Advertised;
    if (!mdio.Phy) return kDravoLinkAnySpeed;
    const uint32_t abilities = PhySpeeds(mdio.Phy->Registers, {kPhyAbilities[0], kPhyAbilities[1], kPhyAbilities[2]});
    // After a restart the advertisement alone counts, even if it is empty: the result is then 0,
    // and the abilities of 1.4 are not used instead.
    return mdio.Restarted ? mdio.Advertised : abilities;
}

}  // namespace emu

/*
 * Joins a function's port to the emulated wire and translates between the wire's speed bits and
 * the codes that firmware commands and registers use. BrakLinkAttach must run first, since the
 * reporting and configuration calls use the port without a null check; the poll, the loopback
 * setter and the register hooks cope without one. A new configuration sets the port's fields and
 * then resets the link, and BrakLinkPoll later turns the wire's change into an event. Register
 * reads work out their values from the current link state, and loopback requests from several
 * sources are merged into one port mode.
 */
#include "devices/brak/braklink.h"

#include <algorithm>

#include "devices/brak/brakmdio.h"
#include "devices/brak/brakmodel.h"
#include "devices/brak/braknvm.h"
#include "devices/brak/brakphydev.h"
#include "devices/brak/brakphybus.h"
#include "emupci.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

constexpr uint32_t kLinkStatusRegister = 0x1E2420;
constexpr uint32_t kLinkLpiStatus = 0x1E4320;
constexpr uint32_t kLinkLpiTransmitCount = 0x1E43C0;
constexpr uint32_t kLinkLpiReceiveCount = 0x1E43A0;
constexpr uint32_t kLinkTransmitPause = 0x1E4640;
constexpr uint32_t kLinkReceivePause = 0x1E2400;
constexpr uint32_t kLinkPauseBit = 0x8;
constexpr size_t kLinkReceivedKept = 256;
constexpr uint64_t kLinkLpiTickNs = 1'000'000;

// Wire speed bits the port's PHY types are known for.
constexpr uint32_t kLink40G = 0x200, kLink10G = 0x80, kLink1G = 0x20, kLink100M = 0x08;

// The PHY type a port of a media kind reports at a speed (40, 10, 1 Gb/s, 100 Mb/s).
struct LinkMediaRow {
    uint32_t Media;
    uint8_t Types[4];
};
constexpr LinkMediaRow kLinkMediaTypes[] = {
    {1, {25, 20, 27, 27}},  // fiber: SR4, SR, 1000BASE-SX
    {2, {18, 18, 19, 17}},  // copper
    {3, {4, 3, 1, 1}},      // backplane: KR4, KR, KX
    {5, {24, 22, 22, 22}},  // direct attach: CR4, CR1
};

// An unknown media value falls back to the first row, fiber, so callers get a usable row in every
// case.
const LinkMediaRow& LinkMediaOf(uint32_t media) {
    for (const auto& row : kLinkMediaTypes)
        if (row.Media == media) return row;
    return kLinkMediaTypes[0];
}

// Any speed without a column of its own, such as 0x100 or 0, gets the 10 Gb/s type.
uint8_t LinkTypeAt(uint32_t media, uint32_t speed) {
    const LinkMediaRow& row = LinkMediaOf(media);
    switch (speed) {
        case kLink40G: return row.Types[0];
        case kLink1G: return row.Types[2];
        case kLink100M: return row.Types[3];
        default: return row.Types[1];
    }
}

// Firmware speed bits and the wire's speed bits (the same order as the access layer's speed codes).
constexpr uint32_t kLinkSpeedPairs[][2] = {
    {0x01, 0x400}, {0x02, 0x08}, {0x04, 0x20}, {0x08, 0x80}, {0x10, 0x200}, {0x20, 0x100}, {0x40, 0x1000}, {0x80, 0x800},
};

// Firmware 0x18 (0x08 and 0x10) becomes 0x80 | 0x200 = 0x280. The two scales do not run in step,
// so the bits go through the table and cannot be shifted.
uint32_t LinkWireSpeeds(uint32_t firmware) {
    uint32_t bits = 0;
    for (const auto& pair : kLinkSpeedPairs)
        if (firmware & pair[0]) bits |= pair[1];
    return bits;
}

// The inverse of LinkWireSpeeds: wire 0xA0 gives 0x04 | 0x08 = 0x0C. Wire bits missing from the
// table are dropped, and the table's firmware bits all fit in one byte.
uint8_t LinkFirmwareSpeeds(uint32_t wire) {
    uint32_t bits = 0;
    for (const auto& pair : kLinkSpeedPairs)
        if (wire & pair[1]) bits |= pair[0];
    return static_cast<uint8_t>(bits);
}

// The presence of an Spi object is what tells the generations apart here.
bool LinkSecondGeneration(EmuBrakModel& function) { return function.Spi() != nullptr; }

// The 0x1E2420 speed code of a wire speed (first and second generation differ).
uint32_t LinkRegisterSpeedCode(EmuBrakModel& function, uint32_t speed) {
    // The same speed has different codes: 0x80 is 4 here and 2 on the first generation. Speeds a
    // generation has no code for read as 7, as 0x200 does here.
    if (LinkSecondGeneration(function)) {
        switch (speed) {
            case 0x08: return 0;
            case 0x20: return 1;
            case 0x400: return 2;
            case 0x800: return 3;
            case 0x80: return 4;
            default: return 7;
        }
    }
    switch (speed) {
        case 0x08: return 0;
        case 0x20: return 1;
        case 0x80: return 2;
        case 0x200: return 3;
        case 0x100: return 4;
        default: return 7;
    }
}

uint32_t LinkPort(EmuBrakModel& function) { return function.Peek(brakreg::kPort) & 3; }

// A pause register of the port: the function's own, or the port's copy the firmware reaches.
bool LinkPauseBit(EmuBrakModel& function, uint32_t base) {
    // The copy for port n lies at base + 4 x n, so port 2 looks at base and base + 8. On port 0
    // both reads hit the same register.
    return ((function.Peek(base) | function.Peek(base + 4 * LinkPort(function))) & kLinkPauseBit) != 0;
}

bool LinkLpiActive(EmuBrakModel& function) {
    const EmuBrakLinkState& link = function.Link;
    // The port is tested first because Wire is set together with it and is null before the attach.
    // Low-power idle then needs a link that is up, a non-zero EEE capability and bit 16 of the EEE
    // control.
    return link.Port != nullptr && link.Wire->LinkUp(*link.Port) && link.Config.EeeCapability != 0 &&
           (link.Config.EeeControl & 0x10000) != 0;
}

uint32_t LinkLpiCount(EmuBrakModel& function, int which) {
    EmuBrakLinkState& link = function.Link;
    uint64_t ticks = 0;
    // Whole milliseconds since LpiSinceNs are added to the stored count: 5 stored and 2.7 ms
    // elapsed read as 7. Nothing is written back, so reading does not disturb the count.
    if (LinkLpiActive(function)) ticks = (function.Host().NowNanoseconds() - link.LpiSinceNs) / kLinkLpiTickNs;
    return link.LpiCounted[which] + static_cast<uint32_t>(ticks);
}

// Folds the running LPI time into the counters before the EEE setting changes.
void LinkLpiFold(EmuBrakModel& function) {
    EmuBrakLinkState& link = function.Link;
    // Both counters are folded before LpiSinceNs moves; moving it earlier would lose the elapsed
    // ticks. The part of a millisecond left over is dropped.
    for (int i = 0; i < 2; ++i) link.LpiCounted[i] = LinkLpiCount(function, i);
    link.LpiSinceNs = function.Host().NowNanoseconds();
}

void LinkApplyLoopback(EmuBrakModel& function) {
    EmuBrakLinkState& link = function.Link;
    if (link.Port == nullptr) return;
    uint32_t mode = 0;
    // The array is in EmuBrakLoopSource order, so the first non-zero entry has priority. Modes {0,
    // 2, 0, 1, 0} give 2, and once MacRegisters goes back to 0 the PHY's 1 takes over.
    for (uint32_t source : link.Loopbacks) {
        if (source != 0) {
            mode = source;
            break;
        }
    }
    link.Port->LoopbackMode = mode;
}

// The line loopback: both MAC line-loopback bits (0x1E24E0 bit 1, 0x1E3550 bit 0), or the PHY's own.
bool LinkLineLoopback(EmuBrakModel& function) {
    if (BrakLineLoopbackOn(function)) return true;
    const EmuPhyDevice* phy = function.PhyBus.PortPhy.get();
    return phy != nullptr && phy->LineLoopback();
}

}  // namespace

// ---- the port ----

void BrakLinkAttach(EmuBrakModel& function, EmuPciFunction& pci) {
    EmuBrakLinkState& link = function.Link;
    const EmuFunctionDesc& d = pci.Desc;
    link.Alive = std::make_shared<bool>(true);
    link.Wire = &function.Host().Component<EmuWire>();
    link.Port = &link.Wire->AttachPort(pci, &function);
    // The callback holds a raw pointer to the model, so it also carries a weak reference to Alive
    // and checks that before using the pointer. A strong reference would keep Alive from ever
    // expiring.
    std::weak_ptr<bool> alive = link.Alive;
    EmuBrakModel* self = &function;
    link.Port->Receive = [self, alive](const EmuWireFrame& frame) {
        if (!alive.lock()) return;
        // A frame sent back this way reaches neither the engine nor the Received list.
        if (LinkLineLoopback(*self)) {
            // Line loopback: the far end's frame goes straight back to it.
            self->Link.Wire->Transmit(*self->Link.Port, frame.Bytes);
            return;
        }
        BrakEngineFrameArrived(*self, frame);
        auto& kept = self->Link.Received;
        kept.push_back(frame);
        while (kept.size() > kLinkReceivedKept) kept.pop_front();
    };
    const std::string media = d.Get("media", "fiber");
    if (media == "fiber") {
        link.Media = 1;
    } else if (media == "copper") {
        link.Media = 2;
    } else if (media == "backplane") {
        link.Media = 3;
    } else if (media == "da") {
        link.Media = 5;
    } else {
        d.Refuse("media: fiber, copper, da or backplane");
    }
    // -1 stands for no override, because 0 is itself an accepted type number.
    link.PhyTypeOverride = d.Has("phy_type") ? static_cast<int32_t>(d.GetNumber("phy_type", 0, 63)) : -1;
    // An explicit port_speeds is left as it is. The defaults are set after the port was attached,
    // so the link has to be reset to take them up.
    if (!d.Has("port_speeds")) {
        bool port40 = function.AdapterState().ActiveLinkMode == braksr::kLinkMode40G;
        link.Port->Supported = port40 ? (kLink40G | kLink10G) : (kLink10G | kLink1G);
        link.Wire->ResetLink(*link.Port);
    }
    // The bus belongs to the adapter and is shared by its functions, so a function without these
    // keys must leave the settings of another alone. The busy time is given in microseconds and
    // kept in nanoseconds.
    EmuMdioBus& bus = function.AdapterState().Mdio;
    if (d.Has("mdio_busy_us")) bus.BusyNs = d.GetNumber("mdio_busy_us", 0, 1'000'000) * 1000;
    if (d.Has("mdio_fault")) bus.Fault = EmuReadFaultKnob(d, "mdio_fault", {"stuck"});
    link.LpiSinceNs = function.Host().NowNanoseconds();
    BrakDoxAttach(function);
    BrakSerialPhyAttach(function);
}

void BrakLinkSetLoopback(EmuBrakModel& function, EmuBrakLoopSource source, uint32_t mode) {
    // The request is stored per source, so one source switching off with 0 does not cancel another
    // that still loops the port.
    function.Link.Loopbacks[static_cast<size_t>(source)] = mode;
    LinkApplyLoopback(function);
}

void BrakLinkRefreshLoopback(EmuBrakModel& function) {
    EmuPhyDevice* phy = function.AdapterState().Mdio.Phy(0, BrakMdioPortAddress(function));
    // A PHY that is missing at the address counts as mode 0, which clears what an earlier PHY had
    // asked for.
    BrakLinkSetLoopback(function, EmuBrakLoopSource::Phy, phy == nullptr ? 0 : phy->LoopbackMode());
}

// ---- what the firmware reports ----

uint8_t BrakLinkPhyType(EmuBrakModel& function) {
    const EmuBrakLinkState& link = function.Link;
    // The override wins over everything. After it come the speed of a running link, then the best
    // speed on offer, then the best supported one if the offer yields 0, so a port that is down
    // still reports a type.
    if (link.PhyTypeOverride >= 0) return static_cast<uint8_t>(link.PhyTypeOverride);
    uint32_t speed = link.Wire->LinkUp(*link.Port) ? link.Port->Link.Speed : EmuWireBestSpeed(EmuWire::Offer(*link.Port));
    if (speed == 0) speed = EmuWireBestSpeed(link.Port->Supported);
    return LinkTypeAt(link.Media, speed);
}

uint64_t BrakLinkPhyTypes(EmuBrakModel& function) {
    const EmuBrakLinkState& link = function.Link;
    uint64_t types = 0;
    // Each supported speed sets the bit numbered by its type. Fiber with 0x280 sets bits 25 and
    // 20, which is 0x02100000; speeds that share a type share the bit.
    for (uint32_t speed : {kLink40G, kLink10G, kLink1G, kLink100M})
        if (link.Port->Supported & speed) types |= uint64_t{1} << LinkTypeAt(link.Media, speed);
    return types;
}

uint8_t BrakLinkFirmwareSpeeds(EmuBrakModel& function) { return LinkFirmwareSpeeds(function.Link.Port->Supported); }

void BrakLinkFillInfo(EmuBrakModel& function, EmuBrakDescriptor& d) {
    EmuBrakLinkState& link = function.Link;
    EmuWirePort& port = *link.Port;
    const bool up = link.Wire->LinkUp(port);
    const bool present = port.Plug != EmuWirePlug::None;
    d.SetByte(16, link.EventsEnabled ? 1 : 0);
    d.SetByte(17, 0);
    d.SetByte(18, BrakLinkPhyType(function));
    d.SetByte(19, up ? LinkFirmwareSpeeds(port.Link.Speed) : 0);
    // Link and plug are separate bits: 0x41 with the link up and something plugged in, 0x40 with a
    // plug but no link.
    d.SetByte(20, static_cast<uint8_t>((up ? 0x01 : 0) | (present ? 0x40 : 0)));
    uint8_t an = 0;
    // The negotiation and pause bits stay 0 while the link is down. Pause is reported if either
    // the configuration or the MAC register asks for it, and before the first configuration the
    // abilities count as 0.
    if (up) {
        if (!port.Forced) an |= 0x01;
        uint8_t abilities = link.Config.Set ? link.Config.Abilities : 0;
        if ((abilities & 0x01) || LinkPauseBit(function, kLinkTransmitPause)) an |= 0x20;
        if ((abilities & 0x02) || LinkPauseBit(function, kLinkReceivePause)) an |= 0x40;
    }
    d.SetByte(21, an);
    d.SetByte(22, 0);
    // The loopback the firmware itself put on (0x0618), in the firmware's own codes.
    d.SetByte(23, function.PhyBus.FirmwareLoopback);
    d.SetWord(24, static_cast<uint16_t>(link.MaxFrame));
    // Bits 2-6 come from the stored MAC configuration, and bits 0-1 from bits 2-3 of the FEC
    // setting while the link is up. MacConfig 0x07 with Fec 0x04 gives 0x04 | 0x01 = 0x05.
    uint8_t config = static_cast<uint8_t>(link.MacConfig & 0x7C);
    if (up) config |= static_cast<uint8_t>((link.Config.Fec >> 2) & 0x3);
    d.SetByte(26, config);
    const uint64_t types = BrakLinkPhyTypes(function);
    // The type mask is stored low byte first, so 0x02100000 puts 0x10 in byte 29 and 0x02 in byte
    // 30.
    d.SetByte(27, static_cast<uint8_t>(types));
    d.SetByte(28, static_cast<uint8_t>(types >> 8));
    d.SetByte(29, static_cast<uint8_t>(types >> 16));
    d.SetByte(30, static_cast<uint8_t>(types >> 24));
    d.SetByte(31, static_cast<uint8_t>(types >> 32));
}

bool BrakLinkAutonegFromSpeeds(EmuBrakModel& function) {
    return !LinkSecondGeneration(function) && function.Adapter().FwMajor > 5;
}

bool BrakLinkNegotiates(EmuBrakModel& function) { return function.Link.Port != nullptr && !function.Link.Port->Forced; }

void BrakLinkConfigure(EmuBrakModel& function, const EmuBrakPhyConfig& config) {
    EmuBrakLinkState& link = function.Link;
    // This must come before the new configuration is stored, because whether the elapsed time
    // counts as low-power idle depends on the old EEE setting.
    LinkLpiFold(function);
    link.Config = config;
    // Set after the copy, which would otherwise overwrite it with the caller's flag.
    link.Config.Set = true;
    EmuWirePort& port = *link.Port;
    const uint32_t speeds = LinkWireSpeeds(config.Speeds);
    // Clearing the lowest set bit shows whether one speed is left: firmware 0x08 becomes 0x80, and
    // 0x80 & 0x7F is 0, so it is forced. Firmware 0x18 becomes 0x280, and 0x280 & 0x27F is 0x200,
    // so it is negotiated. An empty speed byte is negotiated too.
    if (BrakLinkAutonegFromSpeeds(function)) {
        // Bit 0x10 of the configuration is reserved here (drivers clear it): one speed forces it,
        // several are negotiated.
        port.Forced = speeds != 0 && (speeds & (speeds - 1)) == 0;
    } else {
        port.Forced = (config.Abilities & 0x10) == 0;
    }
    // A forced port advertises a single speed, falling back to the wire's native one when the
    // configuration names none. A negotiating port passes on the whole set, even an empty one.
    port.Advertised = port.Forced ? EmuWireBestSpeed(speeds) : speeds;
    if (port.Forced && port.Advertised == 0) port.Advertised = kEmuWireNativeSpeed;
    // The high byte of LowPower holds the extended PHY types, so a configuration naming just one
    // of those still counts as having a type.
    const bool has_type = config.PhyTypes != 0 || (config.LowPower >> 8) != 0;
    port.Enabled = (config.Abilities & 0x08) != 0 && has_type;
    // The reset comes last so that the link is brought up with all the fields set above.
    link.Wire->ResetLink(port);
}

void BrakLinkRestart(EmuBrakModel& function, bool enable) {
    EmuBrakLinkState& link = function.Link;
    ++link.AutonegRestarts;
    link.Port->Enabled = enable;
    link.Wire->ResetLink(*link.Port);
}

void BrakLinkPoll(EmuBrakModel& function) {
    EmuBrakLinkState& link = function.Link;
    if (link.Port == nullptr || !link.EventsEnabled) return;
    EmuWire::LinkStatus status = link.Wire->ReadLinkStatus(*link.Port);
    if (!status.Changed) return;
    EmuBrakDescriptor event;
    event.Opcode = 0x0607;
    BrakLinkFillInfo(function, event);
    // LinkEvents counts the events that PostEvent accepted.
    if (function.PostEvent(0, event, {})) ++link.LinkEvents;
}

// ---- registers ----

namespace {

// A register of the link's own port: the first of a block of four, or the function's port's.
bool LinkOwnPort(EmuBrakModel& f, EmuRegAt at) { return at.Index == 0 || at.Index == LinkPort(f); }

// The stored value is ignored because the adapter's shared bus holds these registers, so every
// function sees the same contents.
uint32_t LinkMdioRead(EmuBrakModel& f, EmuRegAt at, uint32_t) {
    uint32_t value = 0;
    BrakMdioRead(f, at.Offset, value);
    return value;
}

void LinkMdioWrite(EmuBrakModel& f, EmuRegAt at, uint32_t value) { BrakMdioWrite(f, at.Offset, value); }

// The link and LPI status registers and the LPI counters are read-only and show the port (on a
// function without a port: what they hold). The MDIO bus's command and data registers are the
// adapter's (brakmdio.cpp).
constexpr EmuBrakRegRow kLinkRegisters[] = {
    {.Name = "MDIO command",
     .Offset = kBrakMdioCommandBase,
     .Count = kBrakMdioPorts,
     .Flags = kEmuRegHookStores,
     .Read = LinkMdioRead,
     .Write = LinkMdioWrite},
    {.Name = "MDIO data",
     .Offset = kBrakMdioDataBase,
     .Count = kBrakMdioPorts,
     .Flags = kEmuRegHookStores,
     .Read = LinkMdioRead,
     .Write = LinkMdioWrite},
    {.Name = "link status",
     .Offset = kLinkStatusRegister,
     .Count = 4,
     .Flags = kEmuRegHookStores,
     .Read =
         [](EmuBrakModel& f, EmuRegAt at, uint32_t stored) {
             EmuBrakLinkState& link = f.Link;
             if (link.Port == nullptr || !LinkOwnPort(f, at)) return BrakDiagRead(f, at.Offset, stored);
             // Bits 27-30 are rebuilt on each read; the other bits keep what is stored.
             uint32_t value = stored & ~0x78000000u;
             if (link.Wire->LinkUp(*link.Port)) {
                 // 40 Gb/s on the first generation has code 3, giving 0x40000000 | 0x18000000 =
                 // 0x58000000 in these bits.
                 value |= 0x40000000u | LinkRegisterSpeedCode(f, link.Port->Link.Speed) << 27;
             } else if (EmuDoxPhy* dox = BrakDoxPhy(f); dox != nullptr && dox->LoopbackMode() != 0) {
                 // A Dox PHY looping inside (PCS or PMA) has its link with the MAC whatever the wire does.
                 value |= 0x40000000u | LinkRegisterSpeedCode(f, EmuWireBestSpeed(EmuWire::Offer(*link.Port))) << 27;
             }
             return value;
         },
     .Write =
         [](EmuBrakModel& f, EmuRegAt at, uint32_t value) {
             // Writes to the own port's registers are dropped, since their link bits come from the
             // wire.
             if (!LinkOwnPort(f, at)) f.Poke(at.Offset, value);
         }},
    {.Name = "LPI status",
     .Offset = kLinkLpiStatus,
     .Flags = kEmuRegReadOnly,
     .Read =
         [](EmuBrakModel& f, EmuRegAt at, uint32_t stored) {
             if (f.Link.Port == nullptr) return BrakDiagRead(f, at.Offset, stored);
             return (stored & ~0xC0000000u) | (LinkLpiActive(f) ? 0xC0000000u : 0u);
         }},
    {.Name = "LPI receive count",
     .Offset = kLinkLpiReceiveCount,
     .Flags = kEmuRegReadOnly,
     .Read =
         [](EmuBrakModel& f, EmuRegAt at, uint32_t stored) {
             // Index 1 of LpiCounted is the receive counter and index 0 the transmit counter.
             return f.Link.Port == nullptr ? BrakDiagRead(f, at.Offset, stored) : LinkLpiCount(f, 1);
         }},
    {.Name = "LPI transmit count",
     .Offset = kLinkLpiTransmitCount,
     .Flags = kEmuRegReadOnly,
     .Read =
         [](EmuBrakModel& f, EmuRegAt at, uint32_t stored) {
             return f.Link.Port == nullptr ? BrakDiagRead(f, at.Offset, stored) : LinkLpiCount(f, 0);
         }},
};

}  // namespace

EmuBrakRegRows BrakLinkRegisterRows() { return kLinkRegisters; }

}  // namespace emu

// The 10G model's MAC link: its register rows and the link partner (dravolink.h).
#include "devices/dravo/dravolink.h"

#include "devices/dravo/dravodata.h"
#include "devices/dravo/dravoi2c.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravophy.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/dravo/dravosarvoem.h"
#include "devices/dravo/dravounits.h"
#include "emupci.h"
#include "emuwire.h"

namespace emu {

namespace {

constexpr uint32_t kLinksSpeed10G = 3, kLinksSpeed1G = 2, kLinksSpeed100M = 1, kLinksSpeed10M = 0;
constexpr EmuRegField kLinksAlternateSpeed{27, 1};  // with field 3: 2.5 Gb/s, with field 1: 5 Gb/s
constexpr uint8_t kModuleDiagnostics = 0xA2;
constexpr uint32_t kRateSelect0 = 110, kRateSelect1 = 118;
constexpr uint8_t kSoftRateBit = 0x8;

// The rate the module is set to (0: none).
uint32_t SelectedRate(EmuDravoModel& f, const EmuDravoLinkState& s) {
    if (s.SoftRateSelect) {
        auto* page = dynamic_cast<EmuI2cEeprom*>(DravoI2c(f).Bus.At(kModuleDiagnostics));
        if (page == nullptr) return 0;
        const bool rs0 = page->Bytes[kRateSelect0] & kSoftRateBit, rs1 = page->Bytes[kRateSelect1] & kSoftRateBit;
        if (rs0 != rs1) return 0;
        return rs0 ? kDravoLink10G : kDravoLink1G;
    }
    const uint32_t esdp = f.Peek(dravoreg::kEsdp);
    if (!dravoreg::kEsdpRateDirection.Get(esdp)) return 0;
    return dravoreg::kEsdpRateData.Get(esdp) ? kDravoLink10G : kDravoLink1G;
}

// AUTOC's auto-negotiated backplane link modes (olvan has no mode 7).
bool AutonegMode(uint32_t autoc, bool olvan) {
    const uint32_t mode = dravoreg::kAutocLinkMode.Get(autoc);
    return mode == 4 || mode == 6 || (mode == 7 && !olvan);
}

// The speeds the backplane partner takes with this AUTOC: 10 Gb/s with KX4 or KR, 1 Gb/s with KX.
uint32_t BackplaneSpeeds(const EmuDravoLinkState& s, uint32_t autoc, bool olvan) {
    if (!AutonegMode(autoc, olvan)) return 0;
    switch (s.BackplaneMode) {
    case EmuDravoBackplane::None:
        return 0;
    case EmuDravoBackplane::NoKr:
        if (dravoreg::kAutocKr.Get(autoc)) return 0;
        break;
    case EmuDravoBackplane::Up:
        break;
    }
    uint32_t speeds = 0;
    if (dravoreg::kAutocKx4.Get(autoc) || dravoreg::kAutocKr.Get(autoc)) speeds |= kDravoLink10G;
    if (dravoreg::kAutocKx.Get(autoc)) speeds |= kDravoLink1G;
    return speeds;
}

// The speed the backplane partner links at with this AUTOC (0: down): the best it takes.
uint32_t BackplaneSpeed(const EmuDravoLinkState& s, uint32_t autoc, bool olvan = false) {
    return EmuWireBestSpeed(BackplaneSpeeds(s, autoc, olvan));
}

uint32_t WithLink(uint32_t links, uint32_t speed) {
    links = dravoreg::kLinksUp.With(links, speed != 0 ? 1 : 0);
    if (speed != 0) links = dravoreg::kLinksSpeed.With(links, speed == kDravoLink10G ? kLinksSpeed10G : kLinksSpeed1G);
    return links;
}

// olvan's LINKS with a backplane partner: bit 31 auto-negotiation complete, bit 30 link up, bit 29
// 10 Gb/s (clear: 1 Gb/s), following AUTOC's KX/KX4 modes (4 and 6).
uint32_t OlvanLinksRead(EmuDravoModel& f, uint32_t stored) {
    EmuDravoLinkState& s = DravoLink(f);
    if (!s.Backplane) return stored;
    const uint32_t speed = BackplaneSpeed(s, f.Peek(dravoreg::kAutoc), true);
    uint32_t links = dravoreg::kLinksUp.With(stored, speed != 0 ? 1 : 0);
    links = dravoreg::kOlvanLinks10G.With(links, speed == kDravoLink10G ? 1 : 0);
    return dravoreg::kLinksAnComplete.With(links, speed != 0 ? 1 : 0);
}

// LINKS' speed field (and its alternate bit) for the wire's speed bits.
struct LinksSpeedRow {
    uint32_t Speed;
    uint32_t Field;
    bool Alternate;
};
constexpr LinksSpeedRow kLinksSpeeds[] = {
    {0x01, kLinksSpeed10M, false},  {0x02, kLinksSpeed10M, false},  {0x04, kLinksSpeed100M, false},
    {0x08, kLinksSpeed100M, false}, {0x10, kLinksSpeed1G, false},   {kDravoLink1G, kLinksSpeed1G, false},
    {0x400, kLinksSpeed10G, true},  {0x800, kLinksSpeed100M, true},
};

// The speed the function's port runs at on the wire (a wire speed bit; 0: down). Internal loopback
// keeps the link up whatever is plugged in, as the wire returns the frames then.
uint32_t WireSpeed(EmuDravoModel& f) {
    if (!f.Data || f.Data->Wire == nullptr || f.Data->Port == nullptr) return 0;
    EmuWire& wire = *f.Data->Wire;
    EmuWirePort& port = *f.Data->Port;
    if (wire.LinkUp(port)) return port.Link.Speed;
    if (!EmuWire::InternalLoopback(port.LoopbackMode)) return 0;
    const uint32_t offer = EmuWireBestSpeed(EmuWire::Offer(port));
    return offer != 0 ? offer : EmuWireBestSpeed(port.Supported);
}

// Whether the port is on the wire as the machine has it: its line has wire=, or it is cabled to a port
// whose line names it.
bool OnWire(EmuDravoModel& f, const EmuDravoLinkState& s) {
    if (s.WireLine) return true;
    if (!f.Data || f.Data->Port == nullptr || f.Data->Port->Plug != EmuWirePlug::Cable) return false;
    // The machine's lines (the bus may still be under construction here).
    const EmuPciLocation peer = EmuPciLocation::FromPacked(f.Data->Port->PeerLocation);
    for (const EmuFunctionDesc& far : f.Host().Machine().Functions)
        if (EmuPciLocation{far.Segment, far.Bus, far.Device, far.Function} == peer) return far.Has("wire");
    return false;
}

// Whether LINKS follows the port: once it is on the wire as the machine has it or has been cabled or
// plugged at all; a port never plugged keeps the line's links value.
bool FollowsWire(EmuDravoModel& f, EmuDravoLinkState& s) {
    if (!s.FollowsWire && f.Data && f.Data->Port != nullptr)
        s.FollowsWire = OnWire(f, s) || f.Data->Port->Plug != EmuWirePlug::None;
    return s.FollowsWire;
}

// The speeds the function's side lets its port offer on the wire (see the header).
uint32_t WireAllowed(EmuDravoModel& f, const EmuDravoLinkState& s) {
    const EmuDravoGeneration generation = f.Variant().Generation;
    const bool olvan = generation == EmuDravoGeneration::Olvan;
    uint32_t allowed = kDravoLinkAnySpeed;
    if (s.Fiber && generation == EmuDravoGeneration::Nerit) {
        const bool laser_on = !dravoreg::kEsdpLaserDisable.Get(f.Peek(dravoreg::kEsdp));
        allowed &= laser_on ? SelectedRate(f, s) & s.FiberSpeeds : 0;
    }
    if (s.Backplane && (olvan || generation == EmuDravoGeneration::Nerit))
        allowed &= BackplaneSpeeds(s, f.Peek(dravoreg::kAutoc), olvan);
    allowed &= DravoPhyWireSpeeds(f);
    allowed &= DravoFwPhyWireSpeeds(f);
    if (f.Ruvik) allowed &= DravoRuvikWireSpeeds(*f.Ruvik);
    return allowed;
}

// Gives a port on the wire as the machine has it what its side allows; a change, or a restart,
// renegotiates the link.
// A port allowed no speed at all is forced to none.
void OfferWire(EmuDravoModel& f, EmuDravoLinkState& s, bool restart) {
    if (!f.Data || f.Data->Wire == nullptr || f.Data->Port == nullptr || !OnWire(f, s)) return;
    const uint32_t allowed = WireAllowed(f, s);
    if (allowed == s.WireOffer && !restart) return;
    s.WireOffer = allowed;
    EmuWirePort& port = *f.Data->Port;
    port.Forced = allowed == 0;
    port.Advertised = allowed == kDravoLinkAnySpeed ? 0 : allowed & kEmuWireSpeedBits;
    if (restart) ++s.WireRestarts;
    f.Data->Wire->ResetLink(port);
}

// LINKS after the port on the wire: bit 30 and the speed field (olvan: bit 29 for 10 Gb/s), bit 31
// while up in an auto-negotiated link mode.
uint32_t WireLinks(EmuDravoModel& f, uint32_t stored) {
    const uint32_t speed = WireSpeed(f);
    const bool olvan = f.Variant().Generation == EmuDravoGeneration::Olvan;
    uint32_t links = dravoreg::kLinksUp.With(stored, speed != 0 ? 1 : 0);
    links = dravoreg::kLinksAnComplete.With(links, speed != 0 && AutonegMode(f.Peek(dravoreg::kAutoc), olvan) ? 1 : 0);
    if (olvan) return dravoreg::kOlvanLinks10G.With(links, speed == kDravoLink10G ? 1 : 0);
    if (speed == 0) return links;
    uint32_t field = kLinksSpeed10G;  // 10 Gb/s and anything faster
    bool alternate = false;
    for (const LinksSpeedRow& row : kLinksSpeeds) {
        if (row.Speed != speed) continue;
        field = row.Field;
        alternate = row.Alternate;
    }
    links = dravoreg::kLinksSpeed.With(links, field);
    return kLinksAlternateSpeed.With(links, alternate ? 1 : 0);
}

// LINKS: the port on the wire as the machine has it, within what the partner line allows; else a nerit
// or olvan function's partner when it has one; else the port on the wire once it was plugged in; else
// the line's value.
uint32_t LinksRead(EmuDravoModel& f, EmuRegAt, uint32_t stored) {
    EmuDravoLinkState& s = DravoLink(f);
    const EmuDravoGeneration generation = f.Variant().Generation;
    const bool partner = s.Backplane || (s.Fiber && generation == EmuDravoGeneration::Nerit);
    if (FollowsWire(f, s) && (!partner || OnWire(f, s))) {
        OfferWire(f, s, false);
        return WireLinks(f, stored);
    }
    if (generation == EmuDravoGeneration::Olvan) return OlvanLinksRead(f, stored);
    if (generation != EmuDravoGeneration::Nerit) return stored;
    if (s.Fiber) {
        const uint32_t rate = SelectedRate(f, s);
        const bool laser_on = !dravoreg::kEsdpLaserDisable.Get(f.Peek(dravoreg::kEsdp));
        return WithLink(stored, laser_on && (rate & s.FiberSpeeds) ? rate : 0);
    }
    if (s.Backplane) {
        const uint32_t speed = BackplaneSpeed(s, f.Peek(dravoreg::kAutoc));
        return dravoreg::kLinksAnComplete.With(WithLink(stored, speed), speed != 0 ? 1 : 0);
    }
    return stored;
}

void AutocWritten(EmuDravoModel& f, EmuRegAt, uint32_t stored) {
    EmuDravoLinkState& s = DravoLink(f);
    ++s.AutocWrites;
    if (!dravoreg::kAutocRestart.Get(stored)) return;
    if (s.PipelineNever.Take() >= 0) return;
    ++s.PipelineRestarts;
    const uint32_t ability = f.Peek(dravoreg::kPartnerAbility);
    f.Poke(dravoreg::kPartnerAbility, dravoreg::kPartnerAnState.With(ability, 1));
    OfferWire(f, s, true);
}

constexpr EmuDravoRegRow kLinkRows[] = {
    {.Name = "AUTOC", .Offset = dravoreg::kAutoc, .Write = AutocWritten},
    {.Name = "AUTOC2", .Offset = dravoreg::kAutoc2},
    {.Name = "LINKS", .Offset = dravoreg::kLinks, .Writable = 0, .Read = LinksRead},
    {.Name = "backplane link partner ability", .Offset = dravoreg::kPartnerAbility, .Writable = 0},
};

}  // namespace

EmuDravoRegRows DravoLinkRegisterRows() { return kLinkRows; }

EmuDravoLinkState& EmuDravoLinks::Of(EmuDravoModel& function) {
    auto [it, made] = States_.try_emplace(&function);
    if (made) {
        const EmuFunctionDesc& d = function.Pci().Desc;
        EmuDravoLinkState& s = it->second;
        s.PipelineNever = EmuReadFaultKnob(d, "pipeline_restart", {"never"});
        s.WireLine = d.Has("wire");
        if (d.Has("fiber_link")) {
            const std::string speeds = d.Get("fiber_link");
            s.Fiber = true;
            if (speeds == "10g") s.FiberSpeeds = kDravoLink10G;
            else if (speeds == "1g") s.FiberSpeeds = kDravoLink1G;
            else if (speeds == "both") s.FiberSpeeds = kDravoLink10G | kDravoLink1G;
            else if (speeds != "none") d.Refuse("fiber_link names no speeds");
        }
        const std::string select = d.Get("rate_select", "hard");
        if (select == "soft") s.SoftRateSelect = true;
        else if (select != "hard") d.Refuse("rate_select is hard or soft");
        if (d.Has("backplane_link")) {
            const std::string mode = d.Get("backplane_link");
            s.Backplane = true;
            if (mode == "up") s.BackplaneMode = EmuDravoBackplane::Up;
            else if (mode == "nokr") s.BackplaneMode = EmuDravoBackplane::NoKr;
            else if (mode != "none") d.Refuse("backplane_link is none, up or nokr");
        }
        s.LastEsdp = function.Peek(dravoreg::kEsdp);
    }
    return it->second;
}

EmuDravoLinkState& DravoLink(EmuDravoModel& function) { return function.Host().Component<EmuDravoLinks>().Of(function); }

bool DravoLinkFollowsWire(EmuDravoModel& function) { return FollowsWire(function, DravoLink(function)); }

bool DravoLinkOnWire(EmuDravoModel& function) { return OnWire(function, DravoLink(function)); }

uint32_t DravoLinkWireSpeed(EmuDravoModel& function) {
    OfferWire(function, DravoLink(function), false);
    return WireSpeed(function);
}

void DravoLinkOfferWire(EmuDravoModel& function) { OfferWire(function, DravoLink(function), false); }

void DravoLinkRestartWire(EmuDravoModel& function) { OfferWire(function, DravoLink(function), true); }

void DravoLinkPinsWritten(EmuDravoModel& function, uint32_t esdp) {
    EmuDravoLinkState& s = DravoLink(function);
    if (dravoreg::kEsdpLaserDisable.Get(esdp) && !dravoreg::kEsdpLaserDisable.Get(s.LastEsdp)) ++s.LaserOffs;
    if (dravoreg::kEsdpRateDirection.Get(esdp)) {
        const uint32_t rate = dravoreg::kEsdpRateData.Get(esdp) ? kDravoLink10G : kDravoLink1G;
        const bool changed = !dravoreg::kEsdpRateDirection.Get(s.LastEsdp) ||
                             dravoreg::kEsdpRateData.Get(s.LastEsdp) != dravoreg::kEsdpRateData.Get(esdp);
        if (changed) s.RateSelects.push_back(rate);
    }
    s.LastEsdp = esdp;
    OfferWire(function, s, false);
}

}  // namespace emu

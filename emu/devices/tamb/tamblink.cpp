#include "devices/tamb/tamblink.h"

#include <algorithm>
#include <string>

#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "emuwire.h"

namespace emu {

namespace {

constexpr uint32_t kLinkTxcw = 0x0178, kLinkRxcw = 0x0180;
constexpr uint64_t kLinkMaxAnDelayUs = 60'000'000;
constexpr uint64_t kLinkDefaultAnDelayUs = 300'000;
constexpr uint32_t kLinkCopperSpeeds = 0x3F, kLinkFibreSpeed = 0x20;
constexpr uint32_t kLinkPhyLoopbackMode = 2;  // the access layer's code of a PHY loopback

constexpr EmuRegField kLinkCtrlFullDuplex{0, 1}, kLinkCtrlLinkReset{3, 1}, kLinkCtrlSetLinkUp{6, 1},
    kLinkCtrlSpeed{8, 2}, kLinkCtrlForceSpeed{11, 1}, kLinkCtrlForceDuplex{12, 1}, kLinkCtrlSignal{19, 1},
    kLinkCtrlPhyReset{31, 1};
constexpr EmuRegField kLinkStatusFullDuplex{0, 1}, kLinkStatusUp{1, 1}, kLinkStatusSpeed{6, 2};
constexpr EmuRegField kLinkTxcwPause{7, 1}, kLinkTxcwAsym{8, 1}, kLinkTxcwAutoneg{31, 1};
constexpr EmuRegField kLinkRxcwWord{0, 16}, kLinkRxcwInvalid{27, 1}, kLinkRxcwConfig{29, 1}, kLinkRxcwSync{30, 1};
constexpr uint32_t kLinkWordFull = 0x0020, kLinkWordPause = 0x0080, kLinkWordAsym = 0x0100, kLinkWordAck = 0x4000;

// STATUS speed code of a wire speed bit: 0 10 Mb/s (or none), 1 100, 2 1000 Mb/s and above.
uint32_t LinkSpeedCode(uint32_t speed) {
    const uint32_t mbps = EmuWireSpeedMbps(speed);
    return mbps >= 1000 ? 2 : mbps == 100 ? 1 : 0;
}

// Puts settings on the port; a change (or a restart) renegotiates.
void LinkApply(EmuTambLinkState& s, bool enabled, bool forced, uint32_t speeds, uint32_t pause, bool restart) {
    EmuWirePort& p = *s.Port;
    if (p.PauseFixed) pause = p.Pause;
    const uint64_t delay = s.BaseDelayNs + (forced ? 0 : s.AnDelayNs);
    const bool changed = p.Enabled != enabled || p.Forced != forced || p.Advertised != speeds || p.Pause != pause ||
                         p.LinkUpDelayNs != delay;
    p.Enabled = enabled;
    p.Forced = forced;
    p.Advertised = speeds;
    p.Pause = pause;
    p.LinkUpDelayNs = delay;
    if (changed || restart) {
        ++s.Negotiations;
        s.Wire->ResetLink(p);
    }
}

// ---- fibre and SerDes ----

// The far end, when it sends a signal.
EmuWirePort* LinkSignalFrom(EmuTambLinkState& s) {
    EmuWirePort* partner = s.Wire->Partner(*s.Port);
    return partner != nullptr && partner->Enabled ? partner : nullptr;
}

// /C/ ordered sets arrive: the far end autonegotiates and partner_cfg lets them through.
bool LinkConfigArrives(EmuTambLinkState& s) {
    const EmuWirePort* partner = LinkSignalFrom(s);
    return partner != nullptr && !partner->Forced && s.Config != EmuTambLinkState::PartnerConfig::None;
}

// The port from CTRL and TXCW: enabled unless the link is held in reset, negotiating with TXCW bit 31.
void LinkFibreSync(EmuTambModel& f) {
    EmuTambLinkState& s = *f.Link;
    const uint32_t ctrl = f.Peek(tambreg::kCtrl), txcw = f.Peek(kLinkTxcw);
    uint32_t pause = 0;
    if (kLinkTxcwPause.Get(txcw)) pause |= kEmuWirePause;
    if (kLinkTxcwAsym.Get(txcw)) pause |= kEmuWireAsymPause;
    LinkApply(s, kLinkCtrlLinkReset.Get(ctrl) == 0, kLinkTxcwAutoneg.Get(txcw) == 0, kLinkFibreSpeed, pause, false);
}

bool LinkFibreUp(EmuTambModel& f) {
    EmuTambLinkState& s = *f.Link;
    if (!s.Wire->LinkUp(*s.Port)) return false;
    if (kLinkTxcwAutoneg.Get(f.Peek(kLinkTxcw)))
        return LinkConfigArrives(s) && s.Config != EmuTambLinkState::PartnerConfig::Invalid;
    return kLinkCtrlSetLinkUp.Get(f.Peek(tambreg::kCtrl)) != 0;
}

uint32_t LinkRxcwRead(EmuTambModel& f, EmuRegAt, uint32_t) {
    EmuTambLinkState& s = *f.Link;
    if (!s.Fibre) return 0;
    const EmuWirePort* partner = LinkSignalFrom(s);
    uint32_t value = kLinkRxcwSync.With(0, partner != nullptr ? 1 : 0);
    if (!LinkConfigArrives(s)) return value;
    value = kLinkRxcwConfig.With(value, 1);
    if (s.Config == EmuTambLinkState::PartnerConfig::Invalid) value = kLinkRxcwInvalid.With(value, 1);
    uint32_t word = kLinkWordFull;
    if (partner->Pause & kEmuWirePause) word |= kLinkWordPause;
    if (partner->Pause & kEmuWireAsymPause) word |= kLinkWordAsym;
    if (LinkFibreUp(f)) word |= kLinkWordAck;
    return kLinkRxcwWord.With(value, word);
}

const EmuTambRegRow kLinkRegisters[] = {
    {.Name = "TXCW",
     .Offset = kLinkTxcw,
     .Write =
         [](EmuTambModel& f, EmuRegAt, uint32_t) {
             if (f.Link->Fibre) LinkFibreSync(f);
         }},
    {.Name = "RXCW", .Offset = kLinkRxcw, .Flags = kEmuRegReadOnly, .Read = LinkRxcwRead},
};

}  // namespace

// ---- the copper PHY's line ----

EmuPhyLineState EmuTambLinkState::LineState(bool take_latch) {
    EmuPhyLineState state;
    const bool was_up = Port->ReportedUp;
    const EmuWire::LinkStatus status = Wire->ReadLinkStatus(*Port);
    if (was_up && status.Changed) Lost = true;
    state.Up = status.Up;
    state.Speed = status.Speed;
    state.Lost = Lost;
    if (take_latch) Lost = false;
    if (const EmuWirePort* partner = Wire->Partner(*Port); partner != nullptr) {
        state.PartnerNegotiates = partner->Enabled && !partner->Forced;
        state.PartnerSpeeds = EmuWire::Offer(*partner);
        state.PartnerPause = partner->Pause;
    }
    return state;
}

void EmuTambLinkState::Offer(const EmuPhyOffer& offer, bool restart) {
    // A PHY advertising no speed never gets a link.
    const bool enabled = offer.Enabled && (!offer.Autoneg || offer.Speeds != 0);
    if (offer.Loopback) {
        Port->LoopbackMode = kLinkPhyLoopbackMode;
    } else if (Port->LoopbackMode == kLinkPhyLoopbackMode) {
        Port->LoopbackMode = 0;
    }
    LinkApply(*this, enabled, !offer.Autoneg, offer.Speeds, offer.Pause, restart);
}

// ---- attaching ----

void TambLinkAttach(EmuTambModel& f) {
    f.Link = std::make_unique<EmuTambLinkState>();
    EmuTambLinkState& s = *f.Link;
    const EmuFunctionDesc& d = f.Pci().Desc;
    s.Model = &f;
    s.Wire = &f.Host().Component<EmuWire>();
    s.Port = &s.Wire->AttachPort(f.Pci(), &f);
    s.BaseDelayNs = s.Port->LinkUpDelayNs;
    s.AnDelayNs = d.GetNumber("an_delay_us", kLinkDefaultAnDelayUs, kLinkMaxAnDelayUs) * 1000;
    const std::string config = d.Get("partner_cfg", "auto");
    if (config == "none") {
        s.Config = EmuTambLinkState::PartnerConfig::None;
    } else if (config == "invalid") {
        s.Config = EmuTambLinkState::PartnerConfig::Invalid;
    } else if (config != "auto") {
        d.Refuse("partner_cfg: auto, none or invalid");
    }
    s.Fibre = f.Personality().Media != EmuTambMedia::Copper;
    if (!d.Has("port_speeds")) s.Port->Supported = s.Fibre ? kLinkFibreSpeed : kLinkCopperSpeeds;
    if (s.Fibre) {
        LinkFibreSync(f);
        return;
    }
    if (f.Personality().Phy == EmuTambPhyFamily::M88 && f.Phy->Phy != nullptr) {
        s.Phy = static_cast<EmuM88Phy*>(f.Phy->Phy.get());
        s.Phy->AttachLine(&s);
        return;
    }
    s.Wire->ResetLink(*s.Port);
}

// ---- MAC registers ----

uint32_t TambLinkControlRead(EmuTambModel& f, uint32_t stored) {
    EmuTambLinkState& s = *f.Link;
    if (!s.Fibre) return stored;
    return kLinkCtrlSignal.With(stored, LinkSignalFrom(s) != nullptr ? 1 : 0);
}

void TambLinkControlWritten(EmuTambModel& f, uint32_t before) {
    EmuTambLinkState& s = *f.Link;
    const uint32_t now = f.Peek(tambreg::kCtrl);
    if (s.Fibre) return LinkFibreSync(f);
    if (s.Phy != nullptr && kLinkCtrlPhyReset.Get(now) != kLinkCtrlPhyReset.Get(before))
        s.Phy->HoldInReset(kLinkCtrlPhyReset.Get(now) != 0);
}

uint32_t TambLinkStatusRead(EmuTambModel& f, uint32_t status) {
    EmuTambLinkState& s = *f.Link;
    const uint32_t ctrl = f.Peek(tambreg::kCtrl);
    bool up = false;
    uint32_t speed = 0;
    if (s.Fibre) {
        up = LinkFibreUp(f);
        speed = up ? kLinkFibreSpeed : 0;
    } else if (s.Phy != nullptr) {
        const EmuPhyLineState link = s.Phy->LinkState(false);
        up = link.Up;
        speed = link.Up ? link.Speed : 0;
    } else {
        const EmuWire::LinkStatus link = s.Wire->ReadLinkStatus(*s.Port);
        up = link.Up;
        speed = link.Speed;
    }
    // Without link nothing is resolved; the MAC's force bits still give their speed and duplex.
    uint32_t code = LinkSpeedCode(speed);
    bool full = (speed & 0x2A) != 0;
    if (!s.Fibre && kLinkCtrlForceSpeed.Get(ctrl)) code = std::min<uint32_t>(kLinkCtrlSpeed.Get(ctrl), 2);
    if (!s.Fibre && kLinkCtrlForceDuplex.Get(ctrl)) full = kLinkCtrlFullDuplex.Get(ctrl) != 0;
    status = kLinkStatusUp.With(status, up ? 1 : 0);
    status = kLinkStatusFullDuplex.With(status, full ? 1 : 0);
    return kLinkStatusSpeed.With(status, code);
}

EmuTambRegRows TambLinkRegisterRows() { return kLinkRegisters; }

}  // namespace emu

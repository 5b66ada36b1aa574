/*
 * Turns MAC register writes and PHY offers into settings of the function's wire port, and turns
 * the state of the wire back into what CTRL, STATUS and RXCW read. TambLinkAttach has to run
 * first, since it creates the shared state in f.Link and picks the road. Fibre ports are driven
 * from CTRL and TXCW by TambLinkFibreSync, while a copper PHY on the line calls
 * EmuTambLinkState::Offer. Both roads end in TambLinkApply, which restarts the link when a setting
 * changed or a restart was asked for. Link bits are worked out anew at each register read.
 */
#include "devices/tamb/tamblink.h"

#include <algorithm>
#include <string>

#include "devices/tamb/tambmodel.h"
#include "emupci.h"
#include "emuwire.h"

namespace emu {

namespace {

constexpr uint32_t kTambLinkTxcw = 0x0178, kTambLinkRxcw = 0x0180;
constexpr uint64_t kTambLinkMaxAnDelayUs = 60'000'000;
constexpr uint64_t kTambLinkDefaultAnDelayUs = 300'000;
constexpr uint32_t kTambLinkCopperSpeeds = 0x3F, kTambLinkFibreSpeed = 0x20;
// The Frusk part (MAC type 38) also runs at 2,500 Mb/s, shown in STATUS bit 22.
constexpr uint32_t kTambLinkFruskType = 38, kTambLink2500 = 0x400;
constexpr EmuRegField kTambLinkStatus2500{22, 1};
constexpr uint32_t kTambLinkPhyLoopbackMode = 2;  // the access layer's code of a PHY loopback

// A field is given as its lowest bit and its width, so {8, 2} is bits 9:8.
constexpr EmuRegField kTambLinkCtrlFullDuplex{0, 1}, kTambLinkCtrlLinkReset{3, 1}, kTambLinkCtrlSetLinkUp{6, 1},
    kTambLinkCtrlSpeed{8, 2}, kTambLinkCtrlForceSpeed{11, 1}, kTambLinkCtrlForceDuplex{12, 1},
    kTambLinkCtrlSignal{19, 1}, kTambLinkCtrlPhyReset{31, 1};
constexpr EmuRegField kTambLinkStatusFullDuplex{0, 1}, kTambLinkStatusUp{1, 1}, kTambLinkStatusSpeed{6, 2};
constexpr EmuRegField kTambLinkTxcwPause{7, 1}, kTambLinkTxcwAsym{8, 1}, kTambLinkTxcwAutoneg{31, 1};
constexpr EmuRegField kTambLinkRxcwWord{0, 16}, kTambLinkRxcwInvalid{27, 1}, kTambLinkRxcwConfig{29, 1},
    kTambLinkRxcwSync{30, 1};
constexpr uint32_t kTambLinkWordFull = 0x0020, kTambLinkWordPause = 0x0080, kTambLinkWordAsym = 0x0100,
                   kTambLinkWordAck = 0x4000;

// STATUS speed code of a wire speed bit: 0 10 Mb/s (or none), 1 100, 2 1000 Mb/s and above.
uint32_t TambLinkSpeedCode(uint32_t speed) {
    // 2,500 Mb/s gives code 2 as well, so the speed field cannot tell it from gigabit; STATUS bit
    // 22 does that.
    const uint32_t mbps = EmuWireSpeedMbps(speed);
    return mbps >= 1000 ? 2 : mbps == 100 ? 1 : 0;
}

// Puts settings on the port; a change (or a restart) renegotiates.
void TambLinkApply(EmuTambLinkState& s, bool enabled, bool forced, uint32_t speeds, uint32_t pause, bool restart) {
    EmuWirePort& p = *s.Port;
    // A fixed pause setting beats what the PHY or TXCW asks for. Replacing the request before the
    // comparison keeps it from counting as a change.
    if (p.PauseFixed) pause = p.Pause;
    // Forced settings skip the negotiation time. With the default an_delay_us, a negotiating port
    // waits 300,000,000 ns on top of its base delay.
    const uint64_t delay = s.BaseDelayNs + (forced ? 0 : s.AnDelayNs);
    // Compared before the port is overwritten, so a driver that writes the same CTRL or TXCW
    // settings again keeps its link.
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
EmuWirePort* TambLinkSignalFrom(EmuTambLinkState& s) {
    EmuWirePort* partner = s.Wire->Partner(*s.Port);
    return partner != nullptr && partner->Enabled ? partner : nullptr;
}

// /C/ ordered sets arrive: the far end autonegotiates and partner_cfg lets them through.
bool TambLinkConfigArrives(EmuTambLinkState& s) {
    const EmuWirePort* partner = TambLinkSignalFrom(s);
    return partner != nullptr && !partner->Forced && s.Config != EmuTambLinkState::PartnerConfig::None;
}

// The port from CTRL and TXCW: enabled unless the link is held in reset, negotiating with TXCW bit 31.
void TambLinkFibreSync(EmuTambModel& f) {
    EmuTambLinkState& s = *f.Link;
    const uint32_t ctrl = f.Peek(tambreg::kCtrl), txcw = f.Peek(kTambLinkTxcw);
    uint32_t pause = 0;
    if (kTambLinkTxcwPause.Get(txcw)) pause |= kEmuWirePause;
    if (kTambLinkTxcwAsym.Get(txcw)) pause |= kEmuWireAsymPause;
    // No restart is asked for: releasing the link reset changes Enabled from false to true, and
    // that alone makes TambLinkApply renegotiate.
    TambLinkApply(s, kTambLinkCtrlLinkReset.Get(ctrl) == 0, kTambLinkTxcwAutoneg.Get(txcw) == 0, kTambLinkFibreSpeed,
                  pause, false);
}

bool TambLinkFibreUp(EmuTambModel& f) {
    EmuTambLinkState& s = *f.Link;
    if (!s.Wire->LinkUp(*s.Port)) return false;
    // With autonegotiation the wire's link is not enough. A forced partner sends no /C/, so the
    // port reads down even while the wire is up.
    if (kTambLinkTxcwAutoneg.Get(f.Peek(kTambLinkTxcw)))
        return TambLinkConfigArrives(s) && s.Config != EmuTambLinkState::PartnerConfig::Invalid;
    return kTambLinkCtrlSetLinkUp.Get(f.Peek(tambreg::kCtrl)) != 0;
}

uint32_t TambLinkRxcwRead(EmuTambModel& f, EmuRegAt, uint32_t) {
    EmuTambLinkState& s = *f.Link;
    // A scripted value comes before the media check, so it is returned on copper ports too.
    if (uint32_t scripted = 0; TambDromiRxcwScripted(f, &scripted)) return scripted;
    if (!s.Fibre) return 0;
    const EmuWirePort* partner = TambLinkSignalFrom(s);
    uint32_t value = kTambLinkRxcwSync.With(0, partner != nullptr ? 1 : 0);
    // Past this return partner is not null, because TambLinkConfigArrives needs one; the pause
    // reads below rely on that.
    if (!TambLinkConfigArrives(s)) return value;
    value = kTambLinkRxcwConfig.With(value, 1);
    if (s.Config == EmuTambLinkState::PartnerConfig::Invalid) value = kTambLinkRxcwInvalid.With(value, 1);
    uint32_t word = kTambLinkWordFull;
    if (partner->Pause & kEmuWirePause) word |= kTambLinkWordPause;
    if (partner->Pause & kEmuWireAsymPause) word |= kTambLinkWordAsym;
    // A valid partner offering both pause bits, with the link up, makes the word 0x41A0 and the
    // whole register 0x600041A0. Before link up the acknowledge bit is missing and it reads
    // 0x600001A0.
    if (TambLinkFibreUp(f)) word |= kTambLinkWordAck;
    return kTambLinkRxcwWord.With(value, word);
}

const EmuTambRegRow kTambLinkRegisters[] = {
    {.Name = "TXCW",
     .Offset = kTambLinkTxcw,
     .Write =
         [](EmuTambModel& f, EmuRegAt, uint32_t) {
             if (f.Link->Fibre) TambLinkFibreSync(f);
         }},
    {.Name = "RXCW", .Offset = kTambLinkRxcw, .Flags = kEmuRegReadOnly, .Read = TambLinkRxcwRead},
};

}  // namespace

// ---- the copper PHY's line ----

EmuPhyLineState EmuTambLinkState::LineState(bool take_latch) {
    EmuPhyLineState state;
    // The last reported state has to be taken before the wire is read again, as it is what the new
    // status is judged against.
    const bool was_up = Port->ReportedUp;
    const EmuWire::LinkStatus status = Wire->ReadLinkStatus(*Port);
    // Judged by the change and not by the link being down now, so a drop that has already
    // recovered between two reads is still noticed.
    if (was_up && status.Changed) Lost = true;
    state.Up = status.Up;
    state.Speed = status.Speed;
    state.Lost = Lost;
    // Cleared after it was copied to the result. A caller that passes false leaves the loss for a
    // later reader.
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
        Port->LoopbackMode = kTambLinkPhyLoopbackMode;
    } else if (Port->LoopbackMode == kTambLinkPhyLoopbackMode) {
        Port->LoopbackMode = 0;
    }
    TambLinkApply(*this, enabled, !offer.Autoneg, offer.Speeds, offer.Pause, restart);
}

// ---- attaching ----

void TambLinkAttach(EmuTambModel& f) {
    f.Link = std::make_unique<EmuTambLinkState>();
    EmuTambLinkState& s = *f.Link;
    const EmuFunctionDesc& d = f.Pci().Desc;
    s.Model = &f;
    s.Wire = &f.Host().Component<EmuWire>();
    s.Port = &s.Wire->AttachPort(f.Pci(), &f);
    // Saved because TambLinkApply overwrites the port's delay with the sum. Adding to the port's
    // own value each time would make the delay grow with every negotiation.
    s.BaseDelayNs = s.Port->LinkUpDelayNs;
    s.AnDelayNs = d.GetNumber("an_delay_us", kTambLinkDefaultAnDelayUs, kTambLinkMaxAnDelayUs) * 1000;
    const std::string config = d.Get("partner_cfg", "auto");
    if (config == "none") {
        s.Config = EmuTambLinkState::PartnerConfig::None;
    } else if (config == "invalid") {
        s.Config = EmuTambLinkState::PartnerConfig::Invalid;
    } else if (config != "auto") {
        d.Refuse("partner_cfg: auto, none or invalid");
    }
    s.Fibre = f.Personality().Media != EmuTambMedia::Copper;
    if (!d.Has("port_speeds")) s.Port->Supported = s.Fibre ? kTambLinkFibreSpeed : kTambLinkCopperSpeeds;
    // For a copper port this gives 0x3F | 0x400 = 0x43F. A port_speeds key keeps its mask as
    // given.
    if (!d.Has("port_speeds") && f.Personality().MacType == kTambLinkFruskType) s.Port->Supported |= kTambLink2500;
    if (s.Fibre) {
        TambLinkFibreSync(f);
        return;
    }
    if (f.Personality().Phy == EmuTambPhyFamily::M88 && f.Phy->Phy != nullptr) {
        // The cast is unchecked and relies on the family test above. From here on the PHY sets the
        // port through Offer, so the link reset at the end of this function is skipped.
        s.Phy = static_cast<EmuM88Phy*>(f.Phy->Phy.get());
        s.Phy->AttachLine(&s);
        return;
    }
    // These two PHYs get the line but are not entered in s.Phy or s.Chipset, so STATUS takes their
    // link from the loopback mode or straight from the wire.
    if (auto* wyt = dynamic_cast<EmuWytPhy*>(f.Phy->Phy.get()); wyt != nullptr) wyt->Line = &s;
    if (auto* rux = dynamic_cast<EmuRuxPhy*>(f.Phy->Phy.get()); rux != nullptr && (f.Parv || TambGroupOf(f.Personality().MacType) == EmuTambGroup::ChipsetLan))
        rux->Line = &s;
    if (auto* two = dynamic_cast<EmuTwoAddressPhy*>(f.Phy->Phy.get()); two != nullptr) {
        s.Chipset = two;
        two->AttachLine(&s);
        return;
    }
    s.Wire->ResetLink(*s.Port);
}

// ---- MAC registers ----

uint32_t TambLinkControlRead(EmuTambModel& f, uint32_t stored) {
    EmuTambLinkState& s = *f.Link;
    if (!s.Fibre) return stored;
    // The comparison works as an exclusive or: a signal on an inverted part reads 0, and no signal
    // there reads 1.
    return kTambLinkCtrlSignal.With(stored, (TambLinkSignalFrom(s) != nullptr) != TambRimbaSignalInverted(f) ? 1 : 0);
}

void TambLinkControlWritten(EmuTambModel& f, uint32_t before) {
    EmuTambLinkState& s = *f.Link;
    const uint32_t now = f.Peek(tambreg::kCtrl);
    if (s.Fibre) return TambLinkFibreSync(f);
    // The PHY is told about edges of bit 31 alone, so other CTRL writes, or repeated ones during
    // the hold, do not reset it again.
    if (kTambLinkCtrlPhyReset.Get(now) == kTambLinkCtrlPhyReset.Get(before)) return;
    const bool held = kTambLinkCtrlPhyReset.Get(now) != 0;
    if (s.Phy != nullptr) s.Phy->HoldInReset(held);
    if (s.Chipset != nullptr) s.Chipset->HoldInReset(held);
}

uint32_t TambLinkStatusRead(EmuTambModel& f, uint32_t status) {
    EmuTambLinkState& s = *f.Link;
    const uint32_t ctrl = f.Peek(tambreg::kCtrl);
    bool up = false;
    uint32_t speed = 0;
    if (s.Fibre) {
        up = TambLinkFibreUp(f);
        speed = up ? kTambLinkFibreSpeed : 0;
    } else if (s.Phy != nullptr || s.Chipset != nullptr) {
        // Passing false leaves the link-lost latch alone, so polling STATUS does not hide a loss
        // from the PHY's register 1.
        const EmuPhyLineState link = s.Phy != nullptr ? s.Phy->LinkState(false) : s.Chipset->LinkState(false);
        up = link.Up;
        speed = link.Up ? link.Speed : 0;
    } else if (s.Port->LoopbackMode == kTambLinkPhyLoopbackMode) {
        // A PHY looping inside (the rux and its kin) shows the MAC a link at its forced speed.
        up = true;
        speed = s.Port->Advertised;
    } else {
        const EmuWire::LinkStatus link = s.Wire->ReadLinkStatus(*s.Port);
        up = link.Up;
        speed = link.Speed;
    }
    // Without link nothing is resolved; the MAC's force bits still give their speed and duplex.
    uint32_t code = TambLinkSpeedCode(speed);
    // The mask picks the full duplex speed bits, 0x20 being gigabit full duplex. Speed 0, without
    // link, gives half duplex unless CTRL forces it.
    bool full = (speed & (0x2A | kTambLink2500)) != 0;
    // The two-bit field can hold 3, which is lowered to 2, the highest code TambLinkSpeedCode
    // gives.
    if (!s.Fibre && kTambLinkCtrlForceSpeed.Get(ctrl)) code = std::min<uint32_t>(kTambLinkCtrlSpeed.Get(ctrl), 2);
    if (!s.Fibre && kTambLinkCtrlForceDuplex.Get(ctrl)) full = kTambLinkCtrlFullDuplex.Get(ctrl) != 0;
    status = kTambLinkStatusUp.With(status, up ? 1 : 0);
    status = kTambLinkStatusFullDuplex.With(status, full ? 1 : 0);
    status = kTambLinkStatus2500.With(status, (speed & kTambLink2500) != 0 ? 1 : 0);
    return kTambLinkStatusSpeed.With(status, code);
}

EmuTambRegRows TambLinkRegisterRows() { return kTambLinkRegisters; }

}  // namespace emu

/*
 * Models the cables between emulated ports: who is plugged to whom, when a link is up and when
 * each frame arrives. Attaching, cabling and resetting end in Relink, which works out a link
 * schedule for both ends; the link state at any time is then read off that schedule. Transmit
 * computes a frame's arrival from the speed, the transmitter's backlog and the cable delay, and
 * queues it in InFlight_, ordered by arrival. DeliverDue hands over what is due, called from a
 * scheduled event or from code that spends time here. Ports are found by packed location, so a
 * frame whose port is gone is dropped on arrival.
 */
#include "emuwire.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "emupci.h"

namespace emu {

namespace {

struct WireSpeedRow {
    uint32_t Bit;
    uint32_t Mbps;
};

// Several bits can share one rate, and a higher bit need not be a faster one: 0x400 is 2500 Mbps
// while 0x80 is 10000. Code that ranks speeds must therefore compare the rates. Bit 0x40 has no
// row.
constexpr WireSpeedRow kWireSpeeds[] = {
    {0x1, 10},      {0x2, 10},      {0x4, 100},    {0x8, 100},    {0x10, 1000},    {0x20, 1000},    {0x80, 10000},
    {0x100, 20000}, {0x200, 40000}, {0x400, 2500}, {0x800, 5000}, {0x1000, 25000}, {0x2000, 50000}, {0x4000, 100000},
};

constexpr uint64_t kWireMaxCableDelayNs = 1'000'000'000ULL;
constexpr uint64_t kWireMaxLinkUpDelayUs = 600'000'000ULL;
constexpr uint64_t kWireMaxFlopUs = 60'000'000ULL;
// Where a stranger frame is addressed (a locally administered unicast address).
constexpr uint8_t kWireStranger[6] = {0x02, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};

// "SEG:BUS:DEV.FN", hexadecimal fields as a function line writes them.
bool WireParseLocation(const std::string& text, uint32_t* packed) {
    // Each failed search passes npos on to the next, so the test of dot covers a missing colon as
    // well. In "0:3:0.1" the separators are at 1, 3 and 5, which gives the fields 0, 3, 0 and 1.
    size_t first = text.find(':');
    size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    size_t dot = second == std::string::npos ? second : text.find('.', second + 1);
    if (dot == std::string::npos) return false;
    auto field = [](const std::string& part, uint32_t maximum, uint32_t* value) {
        // Eight hexadecimal digits at most, so the sum cannot overflow 64 bits before it is
        // compared with the maximum.
        if (part.empty() || part.size() > 8) return false;
        uint64_t result = 0;
        for (char c : part) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
            // Setting bit 0x20 turns capitals into small letters, so "1F" and "1f" both give 31.
            result = result * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        if (result > maximum) return false;
        *value = static_cast<uint32_t>(result);
        return true;
    };
    EmuPciLocation where;
    if (!field(text.substr(0, first), 255, &where.Segment) ||
        !field(text.substr(first + 1, second - first - 1), 255, &where.Bus) ||
        !field(text.substr(second + 1, dot - second - 1), 31, &where.Device) ||
        !field(text.substr(dot + 1), 7, &where.Function))
        return false;
    *packed = where.Packed();
    return true;
}

}  // namespace

// Takes exactly one speed bit. A mask of several bits, or 0, matches no row and gives 0.
uint32_t EmuWireSpeedMbps(uint32_t speed_bit) {
    for (const auto& row : kWireSpeeds)
        if (row.Bit == speed_bit) return row.Mbps;
    return 0;
}

// Picks the fastest rate in the mask, and the higher bit where rates are equal: 0x880 gives 0x80,
// since 10000 beats 5000, and 0x30 gives 0x20. Returns 0 when the mask holds no known speed.
uint32_t EmuWireBestSpeed(uint32_t mask) {
    uint32_t best = 0;
    for (const auto& row : kWireSpeeds) {
        if ((mask & row.Bit) == 0) continue;
        uint32_t rate = EmuWireSpeedMbps(best);
        if (row.Mbps > rate || (row.Mbps == rate && row.Bit > best)) best = row.Bit;
    }
    return best;
}

uint64_t EmuWireFrameNs(uint32_t bytes, uint32_t speed_bit) {
    uint64_t mbps = EmuWireSpeedMbps(speed_bit);
    if (mbps == 0) return 0;
    // Bits times 1000 divided by Mbps gives nanoseconds, rounded up so that a frame never takes
    // less than its real time. 64 bytes at 10000 Mbps are 51.2 ns and count as 52.
    return (uint64_t{bytes} * 8 * 1000 + mbps - 1) / mbps;
}

// ---- link schedule ----

bool EmuWireLinkSchedule::UpAt(uint64_t now) const {
    // Must come before the division: only a possible schedule is sure to have a FlopNs of at least
    // 1, which Compute sees to.
    if (!Possible || now < UpAtNs) return false;
    uint64_t phase = (now - UpAtNs) / FlopNs;
    // Even phases are up and odd ones down, until the flops are used up and the link stays up.
    // With UpAtNs 100, FlopNs 10 and one flop, it is up from 100, down from 110 and up for good
    // from 120.
    return phase >= 2ULL * Flops || phase % 2 == 0;
}

// Covers the instants after `from` up to and including `to`, so windows that follow one another
// neither miss a change nor count it twice.
bool EmuWireLinkSchedule::ChangesBetween(uint64_t from, uint64_t to) const {
    return from < to && NextChangeAfter(from) <= to;
}

// The result is strictly later than now, or UINT64_MAX when nothing more will change. In the
// one-flop schedule 100/110/120, asking at 105 gives 110, at 110 gives 120 and at 120 gives
// UINT64_MAX.
uint64_t EmuWireLinkSchedule::NextChangeAfter(uint64_t now) const {
    if (!Possible) return UINT64_MAX;
    if (now < UpAtNs) return UpAtNs;
    uint64_t phase = (now - UpAtNs) / FlopNs;
    if (phase >= 2ULL * Flops) return UINT64_MAX;
    return UpAtNs + (phase + 1) * FlopNs;
}

// ---- ports ----

EmuWire::EmuWire(EmuHost& host) : Host_(host) {}

EmuWire::~EmuWire() = default;

EmuWirePort* EmuWire::FindPort(uint32_t packed_location) {
    auto it = Ports_.find(packed_location);
    return it == Ports_.end() ? nullptr : it->second.get();
}

// A cable counts only when both ends name each other, so one whose far port is not attached yet
// gives null. A loopback plug makes the port its own partner.
EmuWirePort* EmuWire::Partner(EmuWirePort& port) {
    if (port.Plug == EmuWirePlug::Loopback) return &port;
    if (port.Plug != EmuWirePlug::Cable) return nullptr;
    EmuWirePort* peer = FindPort(port.PeerLocation);
    if (peer == nullptr || peer->Plug != EmuWirePlug::Cable || peer->PeerLocation != port.Location) return nullptr;
    return peer;
}

// Attaching again at the same location destroys the earlier EmuWirePort, so pointers and
// references to it must not be used afterwards.
EmuWirePort& EmuWire::AttachPort(EmuPciFunction& function, const void* owner) {
    uint32_t location = function.Location.Packed();
    auto& slot = Ports_[location];
    EmuWirePort* old_partner = nullptr;
    if (slot) {
        // Asked for before the slot is replaced, because the old far end must be linked anew even
        // if the new port is not cabled to it.
        old_partner = Partner(*slot);
        // With a loopback plug the partner is the very object about to be destroyed.
        if (old_partner == slot.get()) old_partner = nullptr;
    }
    slot = std::make_unique<EmuWirePort>();
    EmuWirePort& port = *slot;
    port.Location = location;
    port.Owner = owner;
    // Needs Location set and the port already in Ports_: the cabling checks compare both with the
    // other ports.
    ReadKeys(port, function);
    port.LastResetNs = Host_.NowNanoseconds();
    port.CheckedAtNs = Host_.NowNanoseconds();
    std::vector<EmuWirePort*> touched{&port};
    if (old_partner != nullptr) touched.push_back(old_partner);
    Relink(touched);
    return port;
}

void EmuWire::ReadKeys(EmuWirePort& port, EmuPciFunction& function) {
    const EmuFunctionDesc& d = function.Desc;
    uint64_t speeds = d.GetNumber("port_speeds", 0xA0, 0x7FFF, 1);
    // The limit 0x7FFF lets 0x40 through, so it is caught here. After the refusal the bit is
    // dropped and reading goes on.
    if ((speeds & ~uint64_t{kEmuWireSpeedBits}) != 0) {
        d.Refuse("port_speeds: 0x40 names no speed");
        speeds &= kEmuWireSpeedBits;
    }
    port.Supported = static_cast<uint32_t>(speeds);
    port.LinkUpDelayNs = d.GetNumber("link_up_delay_us", 0, kWireMaxLinkUpDelayUs) * 1000;
    // Each negotiation counts its link-ups afresh: a link-up passed stays up, so a skip leaves none
    // to take, and the taken ones are the flops.
    const EmuFaultKnob flop = EmuReadFaultKnob(d, "link_flop", {"down"});
    port.LinkFlops = !flop.Set() || flop.Skip != 0 ? 0 : flop.Forever ? UINT32_MAX : flop.Remaining;
    port.LinkFlopNs = d.GetNumber("link_flop_us", 1000, kWireMaxFlopUs, 1) * 1000;
    port.Drop = EmuReadFaultKnob(d, "wire_drop", {"lost"});
    port.Corrupt = EmuReadFaultKnob(d, "wire_corrupt", {"byte", "crc"});
    port.CorruptByte = static_cast<uint32_t>(d.GetNumber("wire_corrupt_byte", 0, kEmuWireMaxFrame - 1));
    port.Stranger = EmuReadFaultKnob(d, "wire_stranger", {"ahead"});
    // Remembers that the key was given at all, which an explicit pause=none would not show in
    // Pause.
    port.PauseFixed = d.Has("pause");
    const std::string pause = d.Get("pause", "none");
    if (pause == "symmetric") {
        port.Pause = kEmuWirePause;
    } else if (pause == "asymmetric") {
        port.Pause = kEmuWireAsymPause;
    } else if (pause == "both") {
        port.Pause = kEmuWirePause | kEmuWireAsymPause;
    } else if (pause != "none") {
        d.Refuse("pause: none, symmetric, asymmetric or both");
    }
    port.HasDelayKey = d.Has("cable_delay_ns");
    port.CableDelayNs = d.GetNumber("cable_delay_ns", 0, kWireMaxCableDelayNs);

    std::string plug = d.Get("wire", "none");
    if (plug == "none") {
        // A port another line names is cabled to it.
        for (auto& [where, other] : Ports_) {
            // Only ports attached so far are seen. If the naming line comes later, its own pass
            // through the end of this method plugs this port in.
            if (other.get() == &port || other->Plug != EmuWirePlug::Cable || other->PeerLocation != port.Location)
                continue;
            port.Plug = EmuWirePlug::Cable;
            port.PeerLocation = where;
            break;
        }
    } else if (plug == "loopback") {
        // Catches the conflict when the cabling line came first; the check of the peer's plug
        // further down catches the other order.
        for (auto& [where, other] : Ports_) {
            if (other.get() != &port && other->Plug == EmuWirePlug::Cable && other->PeerLocation == port.Location) {
                d.Refuse("wire=loopback: another line cables this port");
                return;
            }
        }
        port.Plug = EmuWirePlug::Loopback;
    } else {
        uint32_t peer = 0;
        if (!WireParseLocation(plug, &peer)) {
            d.Refuse("wire: none, loopback or SEG:BUS:DEV.FN");
            return;
        }
        if (peer == port.Location) {
            d.Refuse("wire: a cable to the port itself (use wire=loopback)");
            return;
        }
        // A port can have one cable only. Refused are a third port cabled to the named peer, a
        // peer cabled elsewhere, and a third port that names this one. A peer that already names
        // this port passes, so both lines may describe the same cable.
        for (auto& [where, other] : Ports_) {
            if (other.get() == &port || other->Plug != EmuWirePlug::Cable) continue;
            bool names_peer = other->PeerLocation == peer;
            bool peer_elsewhere = where == peer && other->PeerLocation != port.Location;
            bool names_this = other->PeerLocation == port.Location && where != peer;
            if (names_peer || peer_elsewhere || names_this) {
                d.Refuse("wire=" + plug + ": that port is cabled to another one");
                return;
            }
        }
        port.Plug = EmuWirePlug::Cable;
        port.PeerLocation = peer;
    }
    if (port.Plug == EmuWirePlug::Cable) {
        EmuWirePort* peer = FindPort(port.PeerLocation);
        // The far end is not attached yet. This port keeps its half of the cable, and the peer's
        // own ReadKeys completes it.
        if (peer == nullptr) return;
        if (peer->Plug == EmuWirePlug::Loopback) {
            d.Refuse("wire: the far end has a loopback plug");
            port.Plug = EmuWirePlug::None;
            return;
        }
        // Sets the far end too, as its line may have said nothing about a cable.
        peer->Plug = EmuWirePlug::Cable;
        peer->PeerLocation = port.Location;
        if (port.HasDelayKey && peer->HasDelayKey && port.CableDelayNs != peer->CableDelayNs)
            d.Refuse("cable_delay_ns: the two ends of the cable differ");
        // The end that has the key decides for both: without a key here and with 500 at the peer,
        // both get 500.
        uint64_t delay = port.HasDelayKey ? port.CableDelayNs : peer->CableDelayNs;
        port.CableDelayNs = peer->CableDelayNs = delay;
        // Both ends now count as having the key, so the agreed delay holds against an end that is
        // attached again without one.
        port.HasDelayKey = peer->HasDelayKey = port.HasDelayKey || peer->HasDelayKey;
    }
}

// ---- cabling ----

void EmuWire::Connect(EmuWirePort& a, EmuWirePort& b, uint64_t delay_ns) {
    std::vector<EmuWirePort*> touched{&a, &b};
    for (EmuWirePort* end : {&a, &b}) {
        // Asked while the old plugs still stand, since Partner reads them. If the two are already
        // joined, each finds the other here; the plugs are set again below, and Relink removes the
        // duplicates.
        EmuWirePort* old = Partner(*end);
        if (old != nullptr && old != end) {
            old->Plug = EmuWirePlug::None;
            touched.push_back(old);
        }
    }
    for (EmuWirePort* p : touched) Observe(*p);
    a.Plug = b.Plug = EmuWirePlug::Cable;
    a.PeerLocation = b.Location;
    b.PeerLocation = a.Location;
    a.CableDelayNs = b.CableDelayNs = delay_ns;
    // Joining a port to itself becomes a loopback plug, the one case in which Partner may return
    // the port itself.
    if (&a == &b) a.Plug = EmuWirePlug::Loopback;
    Relink(touched);
}

void EmuWire::PlugLoopback(EmuWirePort& port) {
    std::vector<EmuWirePort*> touched{&port};
    // The old far end must be found before this port's plug changes. It is unplugged as well and
    // linked anew, so that its link goes down too.
    if (EmuWirePort* old = Partner(port); old != nullptr && old != &port) {
        Observe(*old);
        old->Plug = EmuWirePlug::None;
        touched.push_back(old);
    }
    Observe(port);
    port.Plug = EmuWirePlug::Loopback;
    Relink(touched);
}

void EmuWire::Unplug(EmuWirePort& port) {
    std::vector<EmuWirePort*> touched{&port};
    // Both ends are unplugged, so no port is left naming this one; a later attach without a wire
    // key would otherwise take up that cable again.
    if (EmuWirePort* old = Partner(port); old != nullptr && old != &port) {
        Observe(*old);
        old->Plug = EmuWirePlug::None;
        touched.push_back(old);
    }
    Observe(port);
    port.Plug = EmuWirePlug::None;
    Relink(touched);
}

// ---- link ----

bool EmuWire::InternalLoopback(uint32_t loopback_mode) {
    // In these modes Transmit returns the frame to the sending port and needs neither a partner
    // nor a link.
    return loopback_mode == 1 || loopback_mode == 2 || loopback_mode == 3 || loopback_mode == 5 || loopback_mode == 6 ||
           loopback_mode == 7;
}

uint32_t EmuWire::Offer(const EmuWirePort& port) {
    uint32_t supported = port.Supported & kEmuWireSpeedBits;
    uint32_t wanted = port.Advertised & 0xFFFF;
    // A forced port offers one speed at most, and 0 when it supports none of those wanted, which
    // leaves it without a link.
    if (port.Forced) {
        if (wanted & kEmuWireNativeSpeed) return EmuWireBestSpeed(supported);
        return EmuWireBestSpeed(wanted & supported);
    }
    // Both 0 and 0xFFFF stand for no restriction.
    if (wanted == 0 || wanted == 0xFFFF) return supported;
    uint32_t offer = wanted & supported;
    // The native flag adds the fastest supported speed to those named one by one.
    if (wanted & kEmuWireNativeSpeed) offer |= EmuWireBestSpeed(supported);
    return offer;
}

// Treats both ends alike, so each computes the same schedule for the shared link. A schedule
// returned early keeps Possible unset and is never up.
EmuWireLinkSchedule EmuWire::Compute(EmuWirePort& port) {
    EmuWireLinkSchedule schedule;
    EmuWirePort* partner = Partner(port);
    if (partner == nullptr || !port.Enabled || !partner->Enabled) return schedule;
    // The fastest speed that both offer: 0xA0 against 0x20 leaves 0x20, so the link runs at 1000
    // Mbps.
    schedule.Speed = EmuWireBestSpeed(Offer(port) & Offer(*partner));
    if (schedule.Speed == 0) return schedule;
    schedule.Possible = true;
    // The end that is ready last decides: resets at 0 and 500 with delays of 1000 and 200 give
    // 1000.
    schedule.UpAtNs = std::max(port.LastResetNs + port.LinkUpDelayNs, partner->LastResetNs + partner->LinkUpDelayNs);
    schedule.Flops = std::max(port.LinkFlops, partner->LinkFlops);
    // At least 1, because the schedule divides by it.
    schedule.FlopNs = std::max<uint64_t>({port.LinkFlopNs, partner->LinkFlopNs, 1});
    return schedule;
}

// Notes whether the link changed since the last check, even if it went down and came back in
// between. LinkChanged stays set until ReadLinkStatus reports it.
void EmuWire::Observe(EmuWirePort& port) {
    uint64_t now = Host_.NowNanoseconds();
    if (port.Link.ChangesBetween(port.CheckedAtNs, now)) port.LinkChanged = true;
    port.CheckedAtNs = now;
    port.CheckedUp = port.Link.UpAt(now);
}

void EmuWire::Relink(std::vector<EmuWirePort*> ports) {
    // The loop runs over the given ports only, as the partners are added to the same vector.
    size_t given = ports.size();
    for (size_t i = 0; i < given; ++i)
        if (EmuWirePort* partner = Partner(*ports[i])) ports.push_back(partner);
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    uint64_t now = Host_.NowNanoseconds();
    // Records what happened under the old schedules before the loop below replaces them.
    for (EmuWirePort* p : ports) Observe(*p);
    // The link renegotiates: one that was up went down, even when it is up again at once.
    for (EmuWirePort* p : ports) {
        p->Link = Compute(*p);
        bool up = p->Link.UpAt(now);
        // Only a link that was down and stays down leaves LinkChanged as it was.
        if (up != p->CheckedUp || p->CheckedUp) p->LinkChanged = true;
        p->CheckedUp = up;
    }
}

// Starts the link-up delay again. The partner gets a new schedule as well, since its link waits
// for the later of the two ends.
void EmuWire::ResetLink(EmuWirePort& port) {
    port.LastResetNs = Host_.NowNanoseconds();
    Relink({&port});
}

// Only looks: unlike ReadLinkStatus it neither records nor clears a change.
bool EmuWire::LinkUp(EmuWirePort& port) { return port.Link.UpAt(Host_.NowNanoseconds()); }

EmuWire::LinkStatus EmuWire::ReadLinkStatus(EmuWirePort& port) {
    Observe(port);
    LinkStatus status;
    status.Up = port.CheckedUp;
    status.Speed = status.Up ? port.Link.Speed : 0;
    // True for a change noted since the last read, and also when state or speed differ from what
    // was last reported. A short drop between two reads thus shows although both find the link up.
    status.Changed = port.LinkChanged || status.Up != port.ReportedUp || status.Speed != port.ReportedSpeed;
    port.LinkChanged = false;
    port.ReportedUp = status.Up;
    port.ReportedSpeed = status.Speed;
    return status;
}

// ---- frames ----

bool EmuWire::Transmit(EmuWirePort& port, std::vector<uint8_t> frame) {
    // A false result here or below means nothing was sent: no transmit time is used and no counter
    // moves.
    if (frame.size() < kEmuWireMinFrame || frame.size() > kEmuWireMaxFrame) return false;
    uint64_t now = Host_.NowNanoseconds();
    uint32_t destination = port.Location;
    uint64_t delay = 0;
    uint32_t speed = 0;
    if (InternalLoopback(port.LoopbackMode)) {
        // The link may be down in this mode, so the speed falls back to the best offered one and
        // then to the best supported one.
        speed = LinkUp(port) ? port.Link.Speed : EmuWireBestSpeed(Offer(port));
        if (speed == 0) speed = EmuWireBestSpeed(port.Supported);
    } else {
        EmuWirePort* partner = Partner(port);
        if (partner == nullptr || !LinkUp(port)) return false;
        destination = partner->Location;
        // A loopback plug has no cable, so no delay applies.
        delay = partner == &port ? 0 : port.CableDelayNs;
        speed = port.Link.Speed;
    }
    // Frames queue behind the one being sent. Two 64-byte frames handed over at 1000 at 10000 Mbps
    // take 1000 to 1052 and 1052 to 1104.
    uint64_t start = std::max(now, port.TxBusyUntilNs);
    uint64_t end = start + EmuWireFrameNs(static_cast<uint32_t>(frame.size()), speed);
    port.TxBusyUntilNs = end;
    ++port.FramesSent;
    // The tap keeps the frame as the sender gave it, before any fault is applied, with the time of
    // its first bit.
    port.Tap.push_back(EmuWireTapEntry{start, frame});
    while (port.Tap.size() > port.TapLimit) port.Tap.pop_front();

    // Every knob counts every frame, whatever another knob does to it.
    const bool stranger = port.Stranger.Take() >= 0, dropped = port.Drop.Take() >= 0;
    const int corrupt = port.Corrupt.Take();
    if (stranger) {
        // The extra copy is queued for the same instant as the real frame but first, so it arrives
        // ahead. It is delivered even when the real frame is dropped.
        EmuWireFrame copy{frame, false};
        std::copy(std::begin(kWireStranger), std::end(kWireStranger), copy.Bytes.begin());
        Enqueue(end + delay, destination, std::move(copy));
    }
    // The sender still sees success, and the transmitter stays busy for the frame's length.
    if (dropped) return true;
    EmuWireFrame sent{std::move(frame), false};
    if (corrupt >= 0) {
        // A position beyond the end of a short frame leaves the bytes unchanged.
        if (port.CorruptByte < sent.Bytes.size()) sent.Bytes[port.CorruptByte] ^= 0xFF;
        sent.CrcError = corrupt == 1;
    }
    // Arrival is when the last bit reaches the far end: the end of sending plus the cable delay.
    Enqueue(end + delay, destination, std::move(sent));
    return true;
}

// Puts a frame straight into the port, without regard to plug, link, tap or faults. Frames already
// due go in ahead of it; one of a wrong size is ignored.
void EmuWire::Inject(EmuWirePort& port, std::vector<uint8_t> frame, bool crc_error) {
    if (frame.size() < kEmuWireMinFrame || frame.size() > kEmuWireMaxFrame) return;
    DeliverDue();
    Enqueue(Host_.NowNanoseconds(), port.Location, EmuWireFrame{std::move(frame), crc_error});
    DeliverDue();
}

void EmuWire::Enqueue(uint64_t arrival_ns, uint32_t destination, EmuWireFrame frame) {
    // The running number keeps frames with equal arrival times in sending order and makes each key
    // unique.
    InFlight_.emplace(std::make_pair(arrival_ns, Order_++), InFlight{destination, std::move(frame)});
    ScheduleDelivery();
}

void EmuWire::ScheduleDelivery() {
    if (InFlight_.empty()) return;
    uint64_t first = InFlight_.begin()->first.first;
    if (first <= Host_.NowNanoseconds()) return;  // delivered by the access in progress
    // An earlier or equal event is already set, and its DeliverDue schedules the next one.
    if (!DeliveryEvents_.empty() && *DeliveryEvents_.begin() <= first) return;
    DeliveryEvents_.insert(first);
    Host_.ScheduleAt(first, [this, first] {
        // Removed first, so that the ScheduleDelivery at the end of DeliverDue does not take this
        // spent event for a pending one.
        DeliveryEvents_.erase(first);
        DeliverDue();
    });
}

void EmuWire::DeliverDue() {
    uint64_t now = Host_.NowNanoseconds();
    while (!InFlight_.empty() && InFlight_.begin()->first.first <= now) {
        // Taken out of the queue before the handler runs, so a handler that sends or delivers
        // frames itself can neither upset the loop nor get this frame twice.
        auto node = InFlight_.extract(InFlight_.begin());
        EmuWirePort* port = FindPort(node.mapped().Destination);
        if (port == nullptr) continue;
        ++port->FramesArrived;
        if (port->Receive) {
            port->Receive(node.mapped().Frame);
        } else {
            // A port without a handler counts the frame as arrived and as lost.
            ++port->FramesLost;
        }
    }
    ScheduleDelivery();
}

// ---- time ----

void EmuWire::Charge(uint64_t nanoseconds) {
    DeliverDue();
    if (nanoseconds == 0) return;
    // Adds up the time spent through the wire itself, which IdlePoll needs to tell its own jumps
    // from time spent elsewhere.
    OwnAdvanceNs_ += nanoseconds;
    Host_.AdvanceNanoseconds(nanoseconds);
    DeliverDue();
}

// Moves the clock to the end of the last queued frame. With an idle transmitter the charge is 0,
// which still delivers what is due.
void EmuWire::WaitTransmitter(EmuWirePort& port) {
    uint64_t now = Host_.NowNanoseconds();
    Charge(port.TxBusyUntilNs > now ? port.TxBusyUntilNs - now : 0);
}

uint64_t EmuWire::NextEventNs(EmuWirePort& port) {
    uint64_t now = Host_.NowNanoseconds();
    uint64_t next = port.Link.NextChangeAfter(now);
    for (const auto& [when, flight] : InFlight_) {
        // The queue is ordered by arrival, so nothing from here on can come before the link change
        // already found.
        if (when.first >= next) break;
        if (flight.Destination == port.Location && when.first > now) {
            next = when.first;
            break;
        }
    }
    return next;
}

void EmuWire::IdlePoll(EmuWirePort& port) {
    uint64_t now = Host_.NowNanoseconds();
    // The caller is spinning if the clock moved since the last poll only by what the wire charged.
    // Marked at 1000 and polled again at 1000 with nothing charged, 0 equals 0 and it spins; had
    // the caller slept 50 ns, 50 would not equal 0.
    bool spinning = port.IdleMarked && now - port.IdleMarkNs == OwnAdvanceNs_ - port.IdleMarkOwnNs;
    if (spinning) {
        uint64_t next = NextEventNs(port);
        // Jumps to the next event, but by no more than IdleStepNs: with an arrival at 1052 and the
        // clock at 1000 the jump is 52 if the step allows it.
        uint64_t jump = next == UINT64_MAX || next - now > IdleStepNs ? IdleStepNs : next - now;
        Charge(jump);
    }
    port.IdleMarked = true;
    // Marked after the charge, so that the next poll measures from the new time.
    port.IdleMarkNs = Host_.NowNanoseconds();
    port.IdleMarkOwnNs = OwnAdvanceNs_;
}

}  // namespace emu

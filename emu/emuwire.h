// The emulated wire: one port per network function, the cables between ports, the link each pair
// negotiates, and the frames in flight on the virtual clock. A device model owns the MAC of its
// port: it gives the port a receive callback and its link settings, and hands it the frames it
// sends; the wire carries them to the far end (or back to the same port in loopback).
//
// Machine keys of a function line (read when the function's model attaches its port):
//   wire=none|loopback|SEG:BUS:DEV.FN   what is plugged in: nothing (default), a loopback plug, or a
//                             cable to that function's port. One end naming the other is enough;
//                             both ends may name each other; a port cabled twice refuses the line.
//   cable_delay_ns=N          one-way delay of the cable, 0 to 1e9 (default 0); may be given on
//                             either end, both ends giving different values refuses the line
//   port_speeds=MASK          speed-and-duplex bits the port supports (default 0xA0: 1 Gb/s and
//                             10 Gb/s); any of 0x1-0x4000 except 0x40, which names no speed:
//                             0x1/0x2 10 Mb/s, 0x4/0x8 100 Mb/s, 0x10/0x20 1 Gb/s, 0x80 10 Gb/s,
//                             0x100 20 Gb/s, 0x200 40 Gb/s, 0x400 2.5 Gb/s, 0x800 5 Gb/s,
//                             0x1000 25 Gb/s, 0x2000 50 Gb/s, 0x4000 100 Gb/s
//   link_up_delay_us=N        time from a link reset to link up, 0 to 600e6 (default 0)
//   pause=none|symmetric|asymmetric|both  the pause advertisement of the port, fixed: the port's
//                             model then leaves it alone (without the key the model decides, e.g.
//                             from its PHY's advertisement; default none). A test gives the far
//                             end of a cable its pause this way; with a loopback plug the port sees
//                             its own.
// Fault knobs, KEY=SHAPE[:N][@SKIP] (devices/emufault.h):
//   link_flop=down            counting the link-ups of each negotiation (a link reset or a change of
//                             what is plugged in starts a new count): a link-up the fault takes goes
//                             down again, each phase lasting link_flop_us (1 to 60e6, default
//                             1000); a link-up passed stays up. A pair uses the larger number of
//                             flops of its two ends. E.g. link_flop=down:2 comes up, goes down and
//                             up twice more, then stays up.
// and, each counting the frames the port sends (since the port was made; a frame counts for every
// knob, dropped or not):
//   wire_drop=lost            the frame is lost
//   wire_corrupt=byte|crc     byte wire_corrupt_byte=K (0-based, default 0) of the frame is
//                             inverted; with "crc" the frame also arrives marked with a CRC error
//   wire_stranger=ahead       a copy of the frame addressed to another station arrives just ahead
//                             of it
//   e.g. wire_drop=lost:1@1 loses the second frame only.
//
// Link: a port is up when it has a partner (the cable's far end, or itself with a loopback plug),
// both are enabled and they share a speed. A port offers its forced speed (the best bit of its
// forced set; 0x8000 means the best speed it supports), or else its advertised bits within what it
// supports (0 or 0xFFFF: all of them; 0x8000 adds its best speed); the link runs at the best bit
// both offer. It comes up at the later of the two ends' (last link reset + link-up delay). Changing
// a port's settings resets its link. Each port also carries the pause advertisement (symmetric and
// asymmetric pause, as a gigabit autonegotiation exchanges them); the wire carries it to the far
// end unchanged and leaves resolving it to the models.
//
// Frames: a frame costs its length in bits at the link speed (no preamble or gap); the port's
// transmitter sends one frame after another, and a frame arrives one cable delay after its last
// bit. Loopback modes 1, 2, 3, 5, 6 and 7 return every frame to the sending port (no cable delay,
// at the link speed or else the best speed the port offers) whatever is plugged in; modes 0, 4 and
// 8 and above use what is plugged in, and send nothing without link. Frames are delivered in order
// as the clock passes their arrival (host events), and on every access a model makes.
//
// Time: models charge their register accesses to the wire (Charge). A poll that finds nothing new
// (IdlePoll) moves the clock on to the port's next due event (an arrival, a link change), at most
// IdleStepNs, when it follows another idle poll on the port with nothing in between: no sleep (all
// the time that passed was the wire's own charge) and no software activity on the port (a write,
// a poll that found news: Activity). A caller that sleeps between polls, or works through what
// arrived, only pays the access. A loop spinning to a deadline thus ends after about
// (deadline / IdleStepNs) polls, while paced loops keep their own timing.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "devices/emufault.h"
#include "emuhost.h"

namespace emu {

struct EmuPciFunction;

// The largest frame the wire carries (bytes, without FCS).
constexpr uint32_t kEmuWireMaxFrame = 16384;
// The smallest: destination, source and type.
constexpr uint32_t kEmuWireMinFrame = 14;
// Speed-and-duplex bits that name a speed (every bit of 0x1-0x4000 but 0x40).
constexpr uint32_t kEmuWireSpeedBits = 0x7FBF;
// In a forced or advertised set: the best speed the port supports.
constexpr uint32_t kEmuWireNativeSpeed = 0x8000;
// Pause advertisement bits of a port.
constexpr uint32_t kEmuWirePause = 0x1, kEmuWireAsymPause = 0x2;

// The rate of a speed bit in Mb/s; 0 for anything that is not one speed bit.
uint32_t EmuWireSpeedMbps(uint32_t speed_bit);
// The fastest speed bit of a mask (full duplex before half at the same rate); 0 when none.
uint32_t EmuWireBestSpeed(uint32_t mask);
// Nanoseconds one frame of `bytes` takes at a speed bit (rounded up; 0 for no speed).
uint64_t EmuWireFrameNs(uint32_t bytes, uint32_t speed_bit);

// A frame as it reaches a port's receive side.
struct EmuWireFrame {
    std::vector<uint8_t> Bytes;
    bool CrcError = false;  // the frame's check sequence is wrong
};

// A frame a port sent, with the virtual time its first bit went out.
struct EmuWireTapEntry {
    uint64_t SendNs = 0;
    std::vector<uint8_t> Bytes;
};

// When a pair's link is up: from UpAtNs on, going down and up again Flops times, each phase FlopNs.
struct EmuWireLinkSchedule {
    bool Possible = false;  // partner present, both enabled, a common speed
    uint32_t Speed = 0;
    uint64_t UpAtNs = 0;
    uint32_t Flops = 0;
    uint64_t FlopNs = 1;

    bool UpAt(uint64_t now) const;
    // Whether the link changes in (from, to].
    bool ChangesBetween(uint64_t from, uint64_t to) const;
    // The first change after `now`; UINT64_MAX when none.
    uint64_t NextChangeAfter(uint64_t now) const;
};

enum class EmuWirePlug { None, Loopback, Cable };

struct EmuWirePort {
    uint32_t Location = 0;  // packed PCI location of the function

    // ---- MAC side, set by the model ----
    std::function<void(const EmuWireFrame&)> Receive;  // null: arriving frames are lost
    const void* Owner = nullptr;                       // the model that set Receive
    bool Enabled = true;
    uint32_t Supported = 0xA0;  // port_speeds
    uint32_t Advertised = 0;    // 0: everything supported
    bool Forced = false;        // Advertised then holds the forced speed
    uint32_t LoopbackMode = 0;  // the access layer's loopback mode
    uint32_t Pause = 0;         // kEmuWirePause | kEmuWireAsymPause the port advertises
    bool PauseFixed = false;    // pause= gave it: the model leaves Pause alone

    // ---- what is plugged in (Connect/PlugLoopback/Unplug change it) ----
    EmuWirePlug Plug = EmuWirePlug::None;
    uint32_t PeerLocation = 0;  // with a cable
    uint64_t CableDelayNs = 0;

    // ---- link knobs ----
    uint64_t LinkUpDelayNs = 0;
    uint32_t LinkFlops = 0;  // link_flop: the link-ups of a negotiation that go down again
    uint64_t LinkFlopNs = 1'000'000;

    // ---- fault knobs, counting the frames this port sends ----
    EmuFaultKnob Drop;     // wire_drop
    EmuFaultKnob Corrupt;  // wire_corrupt: shape 0 the byte, 1 the byte and the CRC
    uint32_t CorruptByte = 0;
    EmuFaultKnob Stranger;  // wire_stranger

    // ---- what happened ----
    uint64_t FramesSent = 0;          // frames the port put on the wire
    std::deque<EmuWireTapEntry> Tap;  // the last TapLimit of them
    size_t TapLimit = 1024;
    uint64_t FramesArrived = 0;  // frames that reached the receive side
    uint64_t FramesLost = 0;     // arrived while no model listened

    // ---- wire state ----
    EmuWireLinkSchedule Link;
    uint64_t LastResetNs = 0;
    uint64_t TxBusyUntilNs = 0;
    uint64_t CheckedAtNs = 0;  // link last observed
    bool CheckedUp = false;
    bool LinkChanged = false;  // latched until the status is read
    bool ReportedUp = false;
    uint32_t ReportedSpeed = 0;
    bool IdleMarked = false;  // an idle poll happened; the clock and the wire's own share then
    uint64_t IdleMarkNs = 0, IdleMarkOwnNs = 0;
    bool HasDelayKey = false;
};

class EmuWire : public EmuComponent {
public:
    explicit EmuWire(EmuHost& host);
    ~EmuWire() override;

    // ---- ports ----
    // The port of a function, made (or made again) from its machine line; key errors refuse the line.
    EmuWirePort& AttachPort(EmuPciFunction& function, const void* owner);
    EmuWirePort* FindPort(uint32_t packed_location);
    // The far end: the cabled port, the port itself with a loopback plug, or null.
    EmuWirePort* Partner(EmuWirePort& port);

    // ---- cabling at run time ----
    void Connect(EmuWirePort& a, EmuWirePort& b, uint64_t delay_ns = 0);
    void PlugLoopback(EmuWirePort& port);
    void Unplug(EmuWirePort& port);

    // ---- link ----
    // A link reset of the port (also after its settings changed): down now, up after the delays.
    void ResetLink(EmuWirePort& port);
    struct LinkStatus {
        bool Up = false;
        bool Changed = false;  // since the previous ReadLinkStatus
        uint32_t Speed = 0;    // speed bit in use, 0 when down
    };
    LinkStatus ReadLinkStatus(EmuWirePort& port);
    bool LinkUp(EmuWirePort& port);
    // What the port offers to its partner.
    static uint32_t Offer(const EmuWirePort& port);
    static bool InternalLoopback(uint32_t loopback_mode);

    // ---- frames ----
    // Sends a frame from the port: false when it cannot go out (no link outside internal loopback).
    bool Transmit(EmuWirePort& port, std::vector<uint8_t> frame);
    // Puts a frame on the port's receive side now, as from the far end (after the frames due); a
    // frame below kEmuWireMinFrame or above kEmuWireMaxFrame bytes is not carried.
    void Inject(EmuWirePort& port, std::vector<uint8_t> frame, bool crc_error = false);
    // Delivers every frame whose arrival time has come.
    void DeliverDue();

    // ---- time ----
    uint64_t AccessNs = 100;           // a model's register access
    uint64_t IdleStepNs = 10'000'000;  // the longest jump of an idle poll
    // Advances the clock by the wire's own costs (deliveries, alarms and events run).
    void Charge(uint64_t nanoseconds);
    // Advances the clock until the port's transmitter is idle.
    void WaitTransmitter(EmuWirePort& port);
    // A poll on the port that found nothing new (see the header comment).
    void IdlePoll(EmuWirePort& port);
    // Software did something on the port (a write, a poll that found news): its next idle poll
    // does not move the clock.
    void Activity(EmuWirePort& port) { port.IdleMarked = false; }
    // The port's next due event (arrival or link change) after now; UINT64_MAX when none.
    uint64_t NextEventNs(EmuWirePort& port);
    uint64_t OwnAdvanceNs() const { return OwnAdvanceNs_; }

private:
    struct InFlight {
        uint32_t Destination;
        EmuWireFrame Frame;
    };
    void ReadKeys(EmuWirePort& port, EmuPciFunction& function);
    void Observe(EmuWirePort& port);
    // Recomputes the link of the ports given (and their partners) and latches changes.
    void Relink(std::vector<EmuWirePort*> ports);
    EmuWireLinkSchedule Compute(EmuWirePort& port);
    void Enqueue(uint64_t arrival_ns, uint32_t destination, EmuWireFrame frame);
    void ScheduleDelivery();

    EmuHost& Host_;
    std::map<uint32_t, std::unique_ptr<EmuWirePort>> Ports_;
    std::map<std::pair<uint64_t, uint64_t>, InFlight> InFlight_;  // (arrival, order)
    uint64_t Order_ = 0;
    std::set<uint64_t> DeliveryEvents_;  // times of host events still to come
    uint64_t OwnAdvanceNs_ = 0;
};

}  // namespace emu

// The gigabit model's link: each function's port on the emulated wire (emuwire.h), driven by the
// copper PHY or, on fibre and SerDes ports, by the MAC's configuration words; and what the MAC's
// registers show of it.
//
// Keys of a function line (besides the wire's own: wire=, cable_delay_ns=, port_speeds=,
// link_up_delay_us=, pause=, link_flop=, ...):
//   port_speeds=MASK      without it a copper port supports 10/100/1000 Mb/s (0x3F; the Frusk part,
//                         MAC type 38, also 2,500 Mb/s: 0x43F), a fibre or SerDes port 1000 Mb/s
//                         full duplex (0x20)
//   an_delay_us=N         how long an autonegotiation takes, added to link_up_delay_us, 0 to 60e6
//                         (default 300000: 300 ms of virtual time)
//   partner_cfg=auto|none|invalid  fibre and SerDes: what arrives from the far end while it
//                         autonegotiates: /C/ ordered sets (auto, the default), nothing (a partner
//                         that never negotiates), or /C/ with invalid code words
//   pause=                the far end's pause advertisement is its port's (the wire's key pause=
//                         fixes a port's; without it a copper port advertises its PHY register 4
//                         bits 10/11, a fibre port its TXCW bits 7/8)
//
// Copper ports with an M88 PHY (phy=m88): the PHY is on the line (emuphy_paged.h, "The M88 on a
// line"): its registers 0, 4 and 9 decide what the port offers, a reset or restart renegotiates
// (link up after link_up_delay_us, plus an_delay_us with autonegotiation), registers 1, 5, 10 and 17
// show the result, the partner's speeds and pause. A PHY in loopback drops the line, shows link up at
// its forced speed and sets the port's loopback mode 2. The chipset-LAN PHYs (vuz, rulo and its
// successors) are on the line the same way (registers 0, 1, 4, 5, 9, 10, page 0's 17, and CTRL bit
// 31's hold). Other PHY families stay storage; their port offers everything it supports and STATUS
// shows the wire's link, except while a rux on a parv or chipset-LAN port, or the Frusk part's wyt
// (tambphy.h), loops inside (its register 0 bit 14): STATUS then shows link up at the PHY's forced
// speed and duplex. Fibre and SerDes ports keep their
// M88 as storage (its register 0 bit 14 loops the port's frames back, tambdata.h). A port's far end decides with it: a cable's other function (any model; a tamb
// copper port negotiates with its own PHY), or the port itself with wire=loopback (it then sees its
// own advertisement and pause). A far end that supports no common speed (the wire's default
// port_speeds is 0xA0: 1 and 10 Gb/s) gives no link, e.g. against a forced 10 or 100 Mb/s PHY.
// A MAC reset (CTRL bit 26) or a PCI function reset leaves the PHY as it is; CTRL bit 31 resets it.
//
// MAC registers:
//   0x0000 CTRL: bit 31 holds the copper PHY in reset while set (its registers back to power-on
//     values, the line down); the release renegotiates. Fibre and SerDes: bit 19 reads set while a
//     signal arrives (a far end is plugged in and enabled; the rimba group shows it inverted,
//     tambrimba.h); bit 3 (link reset) holds the link down,
//     its release restarts it; bit 6 (set link up) brings the forced link up.
//   0x0008 STATUS: bit 1 link up, bit 0 full duplex, bits 7:6 speed (00 10, 01 100, 10 1000 Mb/s and
//     above), bit 22 2,500 Mb/s.
//     Copper: the PHY's link, speed and duplex (CTRL bit 6 does not gate it); CTRL bit 11 (force
//     speed) takes the speed from CTRL bits 9:8, bit 12 (force duplex) the duplex from CTRL bit 0. Fibre and SerDes: 1000 Mb/s full
//     duplex while up: with TXCW bit 31 the partner must send valid /C/, without it CTRL bit 6 must
//     be set.
//   0x0178 TXCW: the driver's configuration word; bit 31 autonegotiation (a change of bits 31, 8, 7
//     renegotiates: an_delay_us with bit 31, else link_up_delay_us), bits 7/8 the pause advertised.
//   0x0180 RXCW (read-only): bit 30 synchronised (a signal arrives), bit 29 /C/ received (the far
//     end autonegotiates, partner_cfg not none), bit 27 invalid code words (partner_cfg=invalid),
//     bits 15:0 the far end's configuration word (5 full duplex, 7 pause, 8 asymmetric pause, 14
//     acknowledge while up) with /C/.
#pragma once

#include <cstdint>

#include "devices/emuphy_paged.h"
#include "devices/tamb/tambregs.h"

namespace emu {

class EmuWire;
struct EmuWirePort;

struct EmuTambLinkState : EmuPhyLine {
    EmuTambModel* Model = nullptr;
    EmuWire* Wire = nullptr;
    EmuWirePort* Port = nullptr;
    EmuM88Phy* Phy = nullptr;  // the copper PHY on the line; null: none
    EmuTwoAddressPhy* Chipset = nullptr;  // or the chipset-LAN PHY on the line
    bool Fibre = false;        // fibre or SerDes: the configuration words drive the port
    uint64_t BaseDelayNs = 0;  // link_up_delay_us
    uint64_t AnDelayNs = 0;    // an_delay_us
    enum class PartnerConfig { Auto, None, Invalid } Config = PartnerConfig::Auto;  // partner_cfg
    bool Lost = false;  // the link went down since the PHY's register 1 was last read
    // What happened.
    uint32_t Negotiations = 0;  // link resets the model made

    EmuPhyLineState LineState(bool take_latch) override;
    void Offer(const EmuPhyOffer& offer, bool restart) override;
};

// Attaches the function's port to the wire and puts its PHY on the line.
void TambLinkAttach(EmuTambModel& f);
// CTRL as read (fibre: the signal bit) and after a write (the PHY reset, fibre link settings).
uint32_t TambLinkControlRead(EmuTambModel& f, uint32_t stored);
void TambLinkControlWritten(EmuTambModel& f, uint32_t before);
// STATUS with the link bits.
uint32_t TambLinkStatusRead(EmuTambModel& f, uint32_t status);
// The rows of TXCW and RXCW.
EmuTambRegRows TambLinkRegisterRows();

}  // namespace emu

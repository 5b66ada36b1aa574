// The 10G model's MAC link: the link-mode registers, the MAC link pipeline, the link status and the
// link partner behind the port (a multispeed fiber module or a backplane).
//
// Registers (rows in dravolink.cpp):
//   0x042A0 AUTOC: storage; bits 15:13 link mode, bit 16 KR, bit 30 KX, bit 31 KX4. A write with bit
//     12 (restart auto-negotiation) restarts the pipeline: bits 19:16 of 0x042B0 turn non-zero
//     (unless pipeline_restart takes the write)
//   0x042A8 AUTOC2: storage
//   0x042B0 backplane link partner ability (read-only): bits 19:16 the auto-negotiation state, bits
//     10 and 11 the partner's symmetric and asymmetric pause (a test sets them with Poke)
//   0x042A4 LINKS (read-only): the line's links value; on a nerit function with a partner key, bits
//     31 (auto-negotiation complete), 30 (link up) and 29:28 (speed: 3 10 Gb/s, 2 1 Gb/s) follow the
//     partner:
//       fiber_link: up while the laser is on (ESDP bit 3 clear) and the module's rate select names a
//         speed the partner takes. Hard rate select (the default): ESDP bit 13 (direction) set, bit 5
//         high 10 Gb/s, low 1 Gb/s; direction clear: no rate. Soft (rate_select=soft): the module's
//         diagnostics bytes 110 and 118 (0xA2) bit 3 both set 10 Gb/s, both clear 1 Gb/s
//       backplane_link: up when AUTOC's link mode is 4, 6 or 7 and it offers a mode the partner
//         takes: 10 Gb/s with KX4 (bit 31) or KR (bit 16), else 1 Gb/s with KX (bit 30); bit 31 reads
//         set while up
//   0x00020 ESDP (the row in dravounits.cpp): writes are followed here: each laser disable is counted and
//     each change of the hard rate selection recorded
//
//   On the wire as the machine has it (a line with wire=, or a port another line's wire= names) and,
//     without a partner key, once the port has been plugged in at run time (emuwire.h), LINKS follows
//     the port: bit 30 while its link is up (or it loops internally, MAC
//     loopback and the like), bits 29:28 the speed (3 10 Gb/s and faster, 2 1 Gb/s, 1 100 Mb/s, 0 10
//     Mb/s; bit 27 with 3 for 2.5 Gb/s, with 1 for 5 Gb/s); on olvan bit 29 set at 10 Gb/s; bit 31
//     (auto-negotiation complete) while up in AUTOC's link mode 4, 6 or 7 (olvan 4 or 6). The link
//     follows the wire's keys port_speeds= and link_up_delay_us= and the far end. A line without wire=
//     whose port is never plugged keeps the links value.
//   On the wire as the machine has it, the port offers the far end only the speeds its side allows:
//       fiber_link (nerit): the module's selected rate among the line's speeds, nothing while the
//         laser is off (hard or soft rate select as above)
//       backplane_link: the modes AUTOC offers in link mode 4, 6 or 7 (olvan 4 or 6): 10 Gb/s with
//         KX4 or KR (none of them with nokr while KR is offered), 1 Gb/s with KX; none for none
//       the copper PHY (dravophy.h): its speed abilities, and after an auto-negotiation restart the
//         speeds it advertised then
//       Ruvik (dravoruvik.h): the speeds of the PHY types in force that the media takes
//       the firmware-managed PHY (dravosarvoem.h): the speeds its last link set-up asked for
//     the link comes up at the best speed both ends offer. A change of what the port offers (a rate
//     select, the laser, AUTOC, a PHY restart) renegotiates the link: down now, up link_up_delay_us
//     later; so does an AUTOC write with bit 12 (restart) that restarts the pipeline.
//
//   olvan with backplane_link: LINKS bits 31 and 30 set while the partner links in AUTOC's link mode
//     4 or 6, bit 29 set at 10 Gb/s (KX4, bit 31) and clear at 1 Gb/s (KX, bit 30)
//
// Keys of a function line (nerit; backplane_link also olvan):
//   fiber_link=none|10g|1g|both   a multispeed fiber partner that links at those speeds
//   rate_select=hard|soft         how the module's rate is selected (default hard)
//   backplane_link=none|up|nokr   a backplane partner: never links; links; links only while AUTOC
//                                 offers no KR
// Fault knobs (the model header's table):
//   pipeline_restart=never        occasions: AUTOC writes with bit 12; the pipeline never restarts
//                                 (0x042B0 bits 19:16 stay as they were)
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "devices/dravo/dravoregs.h"
#include "devices/emufault.h"
#include "emuhost.h"

namespace emu {

namespace dravoreg {
constexpr uint32_t kAutoc = 0x042A0, kAutoc2 = 0x042A8, kPartnerAbility = 0x042B0;
constexpr EmuRegField kAutocLinkMode{13, 3}, kAutocRestart{12, 1};
constexpr EmuRegField kAutocKr{16, 1}, kAutocKx{30, 1}, kAutocKx4{31, 1};
constexpr EmuRegField kPartnerAnState{16, 4};
constexpr EmuRegField kLinksAnComplete{31, 1};
constexpr EmuRegField kOlvanLinks10G{29, 1};  // olvan's LINKS: 10 Gb/s, else 1 Gb/s
constexpr EmuRegField kEsdpLaserDisable{3, 1}, kEsdpRateData{5, 1}, kEsdpRateDirection{13, 1};
}  // namespace dravoreg

// Link speeds of the partner and of the model's records.
constexpr uint32_t kDravoLink1G = 0x20, kDravoLink10G = 0x80;
// What the port may offer on the wire when nothing on its side limits it.
constexpr uint32_t kDravoLinkAnySpeed = 0xFFFFFFFF;

enum class EmuDravoBackplane { None, Up, NoKr };

// What one function's link keeps.
struct EmuDravoLinkState {
    EmuFaultKnob PipelineNever;
    bool Fiber = false;          // a fiber_link partner
    uint32_t FiberSpeeds = 0;    // kDravoLink1G | kDravoLink10G
    bool SoftRateSelect = false;
    bool Backplane = false;      // a backplane_link partner
    EmuDravoBackplane BackplaneMode = EmuDravoBackplane::None;
    uint32_t LastEsdp = 0;
    bool FollowsWire = false;  // LINKS follows the port on the wire
    bool WireLine = false;     // the line has wire=
    uint32_t WireOffer = kDravoLinkAnySpeed;  // what the port was last given to offer
    // What happened.
    uint32_t AutocWrites = 0;
    uint32_t PipelineRestarts = 0;
    uint32_t WireRestarts = 0;  // link restarts on the wire (AUTOC, the PHY)
    uint32_t LaserOffs = 0;
    std::vector<uint32_t> RateSelects;  // each hard rate selection written, in order
};

class EmuDravoModel;

// The link of every 10G function of a host, made (and its keys read) on a function's first use.
class EmuDravoLinks : public EmuComponent {
public:
    explicit EmuDravoLinks(EmuHost&) {}
    EmuDravoLinkState& Of(EmuDravoModel& function);

private:
    std::unordered_map<const EmuDravoModel*, EmuDravoLinkState> States_;
};

EmuDravoLinkState& DravoLink(EmuDravoModel& function);

// Whether the function's link follows its port on the wire (see LINKS above), and the speed bit the
// port's link runs at there (0: down), after the port was given what its side allows.
bool DravoLinkFollowsWire(EmuDravoModel& function);
uint32_t DravoLinkWireSpeed(EmuDravoModel& function);
// Whether the port is on the wire as the machine has it (see LINKS above).
bool DravoLinkOnWire(EmuDravoModel& function);
// Gives a port on the wire as the machine has it what its side allows now (the link renegotiates when
// that changed).
void DravoLinkOfferWire(EmuDravoModel& function);
// Restarts the link of such a port (an auto-negotiation restart): down now, up after the delay.
void DravoLinkRestartWire(EmuDravoModel& function);

// ESDP was written (the ESDP row's hook): laser and rate-select pins.
void DravoLinkPinsWritten(EmuDravoModel& function, uint32_t esdp);

}  // namespace emu

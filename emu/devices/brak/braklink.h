// The emulated 40G port: its link, MAC registers and place on the emulated wire (emuwire.h).
//
// Each function attaches one port to the wire (the wire's keys: wire=, cable_delay_ns=, port_speeds=,
// link_up_delay_us=, ...). Its own keys (media, phy_type) are in the model's table (brakmodel.h).
// Without port_speeds the port supports 40 Gb/s and 10 Gb/s when the adapter runs link mode
// "1x40G" (0x6403), else 10 Gb/s and 1 Gb/s.
//
// Link: the port's speeds follow the PHY configuration of command 0x0601 (its speed byte; 0 or an
// autonegotiation request: everything the port supports) and every 0x0601 resets the link; link
// management off (0x0622 bit 4) leaves the port enabled. The link information (0x0607), the abilities
// (0x0600) and register 0x1E2420 (bit 30 up, bits 27-29 speed) show the wire's link; when the link
// changes and the function asked for link events (0x0607 with byte 16 bit 0), an event 0x0607 carrying
// the new link information goes on the PF receive ring.
//
// Loopback: every source that can loop the port (firmware 0x0618, the MAC and line loopback registers,
// the PHY behind the port's MDIO address, the switch) sets its own mode with BrakLinkSetLoopback; the
// port loops with the first non-zero mode in source order (the wire returns frames to the sender for
// modes 1, 2, 3, 5, 6, 7; mode 4 uses what is plugged in, e.g. a loopback plug). The line loopback (both
// 0x1E24E0 bit 1 and 0x1E3550 bit 0, or the port PHY's own, e.g. the Dox PHY's 3.0xF010) sends every
// frame arriving from the far end straight back to it. On the Dox devices (brakphy_dox.h) register
// 0x1E2420 shows the link up while the PHY loops inside (PCS or PMA), wire or not.
//
// MAC registers: pause 0x1E4640 (bit 3 transmit pause), 0x1E2400 (bit 3 receive pause), 0x1C0980, the
// LPI status 0x1E4320 (bits 30/31: transmit/receive low-power idle, set while the link is up with EEE
// requested) and the LPI counters 0x1E43C0/0x1E43A0 (counting up while in LPI, one per millisecond
// of virtual time); all + 4 x port on the port's own registers.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>

#include "emuwire.h"

namespace emu {

class EmuBrakModel;
struct EmuPciFunction;
struct EmuBrakDescriptor;

// The sources of a port's loopback, in priority order.
enum class EmuBrakLoopSource : int { Firmware = 0, MacRegisters, LineRegisters, Phy, Switch, Count };

// The PHY configuration of command 0x0601 (bytes 16-31).
struct EmuBrakPhyConfig {
    uint32_t PhyTypes = 0;
    uint8_t Speeds = 0;
    uint8_t Abilities = 0;
    uint16_t EeeCapability = 0;
    uint32_t EeeControl = 0;
    uint16_t LowPower = 0;  // bytes 28-29 (byte 29 also the extended PHY types)
    uint8_t Fec = 0;
    bool Set = false;  // a 0x0601 was received
};

struct EmuBrakLinkState {
    EmuWire* Wire = nullptr;
    EmuWirePort* Port = nullptr;
    std::shared_ptr<bool> Alive;    // the wire's receive callback holds it weakly
    uint32_t Media = 1;  // firmware media type: 1 fiber, 2 copper, 3 backplane, 5 direct attach
    int32_t PhyTypeOverride = -1;   // phy_type=N: the PHY type reported whatever the speed
    EmuBrakPhyConfig Config;
    std::array<uint32_t, static_cast<int>(EmuBrakLoopSource::Count)> Loopbacks{};
    bool EventsEnabled = false;     // 0x0607 asked for link events
    bool ReportedUp = false;        // the link as the last event or query showed it
    uint32_t ReportedSpeed = 0;
    uint32_t MaxFrame = 9728;       // 0x0603
    uint8_t MacConfig = 0;          // 0x0603 byte 18
    uint16_t PhyIntMask = 0;        // 0x0613
    uint64_t LocalAdvertisement = 0;    // 0x0614 (48 bits)
    uint64_t PartnerAdvertisement = 0;  // 0x0616
    uint32_t AutonegRestarts = 0;   // 0x0605
    uint64_t LpiSinceNs = 0;        // the counters count from here while in LPI
    uint32_t LpiCounted[2] = {};    // counter values at LpiSinceNs
    // Frames that reached the port's receive side (the last 256), for tests until a data path exists.
    std::deque<EmuWireFrame> Received;
    uint32_t LinkEvents = 0;        // 0x0607 events posted
};

// Attaches the function's port to the wire and reads the port's and the MDIO block's keys (from the
// model's constructor).
void BrakLinkAttach(EmuBrakModel& function, EmuPciFunction& pci);
// Sets one source's loopback mode (access-layer code; 0 none) and applies the result to the port.
void BrakLinkSetLoopback(EmuBrakModel& function, EmuBrakLoopSource source, uint32_t mode);
// Asks the port's PHY (MDIO port 0, the address of the function's port in 0x881C0) for its loopback
// again; the MDIO block calls it after every write.
void BrakLinkRefreshLoopback(EmuBrakModel& function);
// What the firmware reports and changes (brakfw_link.cpp): the PHY type now, the PHY types and
// firmware speed bits the port supports, the link information of 0x0607 (bytes 16-31), a new PHY
// configuration (resets the link), an autonegotiation restart.
uint8_t BrakLinkPhyType(EmuBrakModel& function);
uint64_t BrakLinkPhyTypes(EmuBrakModel& function);
uint8_t BrakLinkFirmwareSpeeds(EmuBrakModel& function);
void BrakLinkFillInfo(EmuBrakModel& function, EmuBrakDescriptor& descriptor);
void BrakLinkConfigure(EmuBrakModel& function, const EmuBrakPhyConfig& config);
// A first-generation adapter with firmware 6 or later decides autonegotiation by the configuration's
// speed byte (several speeds are negotiated, one is forced) and reports it in bit 0x10 of its current
// abilities; older firmware and the second generation follow the configuration's bit 0x10.
bool BrakLinkAutonegFromSpeeds(EmuBrakModel& function);
// True while the port negotiates its speed (not forced).
bool BrakLinkNegotiates(EmuBrakModel& function);
void BrakLinkRestart(EmuBrakModel& function, bool enable);
// Posts a 0x0607 event when the link changed since it was last reported (the model calls it on its
// register accesses; it is cheap).
void BrakLinkPoll(EmuBrakModel& function);

}  // namespace emu

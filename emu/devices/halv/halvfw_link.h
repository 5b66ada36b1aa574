// The emulated 100G firmware's PHY and link state of each port (EmuHalvAdapter::Link, by PF):
// the capabilities it reports per report mode, the configuration in force, the link and media,
// and link-status events.
//
// Behaviour (halvfw_link.cpp):
// - 0x0600 answers 560 bytes from the capabilities of the report mode (descriptor bytes 18-19 with
//   bit 0 masked: 0 no media, 2 media, 4 active, 8 default); an unknown mode answers 14.
// - 0x0601 keeps the 24-byte configuration (Configs); with caps bit 5 it is applied at once: the
//   active capabilities take its PHY types, caps, FEC options and compliance byte, and the link is
//   worked out again.
// - 0x0605 (byte 18 bit 1 restart, bit 2 enable link) works the link out again.
// - 0x0607 answers the link status (32 bytes; 51 on MAC type 3 or as the port's StatusBytes say,
//   with ReportedSpeed in place of the PHY type's speed when set); bytes 18-19 bit 0 turns
//   link-status events on or off and is read back in the same bit.
// - The link is up when the port has media, a partner, link enabled, and the configured PHY types
//   share a bit with the media capabilities' types; the link's PHY type is then the highest shared
//   bit (high mask first) and its speed that type's speed. Each change posts a 0x0607 event with
//   the link status while events are on. Register 0x1E47A0 reads the link: bit 30 link up, bits
//   26-29 the bit number of the link speed code.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace emu {

class EmuHalvModel;
class EmuHalvFirmwareFunction;
struct EmuFunctionDesc;

struct EmuHalvPhyCaps {
    uint64_t PhyTypeLow = 0;
    uint64_t PhyTypeHigh = 0;
    uint8_t Caps = 0;
    uint8_t LowPowerCtrlAn = 0;
    uint16_t EeeCap = 0;
    uint16_t EeerValue = 0;
    uint8_t LinkFecOptions = 0;
    uint8_t ModuleComplianceEnforcement = 0;
    uint8_t ExtendedComplianceCode = 0;
    std::array<uint8_t, 3> ModuleType{};
    std::array<uint8_t, 4> PhyId{};         // bytes 22-25
    std::array<uint8_t, 8> PhyFwVersion{};  // bytes 26-33
};

struct EmuHalvPortLink {
    // Capabilities by report mode 0, 2, 4 (active: what the configuration put in force) and 8.
    std::map<uint8_t, EmuHalvPhyCaps> Caps;
    bool MediaAvailable = true;
    bool Partner = true;       // the far end offers a link
    bool LinkEnabled = true;   // 0x0605 byte 18 bit 2
    bool LinkUp = false;
    uint64_t LinkPhyLow = 0;   // the link's PHY type (one bit), or the media types without link
    uint64_t LinkPhyHigh = 0;
    uint16_t LinkSpeed = 0;    // link speed code (0x0400 100G, 0x0080 25G, ...)
    uint8_t AnInfo = 0;        // pause bits 5 and 6
    uint8_t TopoStatus = 0;
    uint8_t ExtInfo = 0;
    uint8_t FecInfo = 0;
    uint16_t MaxFrame = 9728;
    uint32_t StatusBytes = 0;     // the link status's length; 0: by MAC type
    uint16_t ReportedSpeed = 0;   // the speed code reported while up; 0: the link's PHY type's
    bool EventsOn = false;
    std::vector<std::array<uint8_t, 24>> Configs;  // every 0x0601, in order
    std::vector<uint8_t> CapsModes;  // the report mode of every 0x0600, in order
    uint32_t Restarts = 0;
    uint32_t EventsPosted = 0;
};

struct EmuHalvLinkState {
    std::map<uint32_t, EmuHalvPortLink> Ports;  // by PF number
    EmuHalvPortLink& Port(uint32_t pf);
};

// The default port: 100G and 25G capable, a 100GBASE-CR4 module plugged in, a partner, no pause;
// link down until a configuration, a restart or HalvLinkRefresh brings it up.
EmuHalvPortLink HalvDefaultPortLink();
constexpr uint64_t kHalvDefaultPhyTypes = (uint64_t{1} << 20) | (uint64_t{1} << 51);  // 25GBASE-CR, 100GBASE-CR4
constexpr uint32_t kHalvLinkStatusRegister = 0x1E47A0;
uint32_t HalvLinkStatusRegister(EmuHalvModel& function);

// The PHY types the function's port offers in every report mode, from the function's keys
// (phy_types=, phy_types_high=; halvmodel.h).
void HalvLinkPowerOn(EmuHalvPortLink& port, const EmuFunctionDesc& desc);
// Works the function's link out again (after a test changed media, partner or capabilities), with
// its event and register update.
void HalvLinkRefresh(EmuHalvFirmwareFunction& function);
// Works a port's link out without an event (a port as it starts); true when the link changed.
bool HalvLinkSettle(EmuHalvPortLink& port);

}  // namespace emu

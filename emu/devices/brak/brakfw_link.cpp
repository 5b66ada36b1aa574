// The emulated 40G firmware's link commands: PHY abilities and configuration, MAC configuration,
// autonegotiation restart, link information and its events, the PHY interrupt mask, the
// advertisement registers, link management (0x0622) and the PHY activities of low-power idle.
#include <span>

#include "devices/brak/brakcommand.h"
#include "devices/brak/braklink.h"
#include "devices/brak/brakmodel.h"

namespace emu {

namespace {

constexpr uint32_t kLinkAbilitiesBytes = 536;
// Abilities the PHY reports by default: both pause directions, link enabled, autonegotiation.
constexpr uint8_t kLinkDefaultAbilities = 0x1B;
constexpr uint8_t kLinkDefaultFec = 0x03;
// PHY activity commands of low-power idle: counters, durations, duration reset.
constexpr uint32_t kLinkLpiCounters = 0x801B;
constexpr uint32_t kLinkLpiDurations = 0x1801B;
constexpr uint32_t kLinkLpiDurationReset = 0x801A;
constexpr uint32_t kLinkActivityDone = 4;

// EEE capability by media: the copper and backplane PHYs have it.
uint16_t LinkFwEeeCapability(uint32_t media) { return media == 2 || media == 3 ? 0x0006 : 0; }

void LinkFwGetPhyAbilities(EmuBrakCommand& c) {
    if (c.Capacity < kLinkAbilitiesBytes) return c.Fail(kBrakRcInvalid);
    EmuBrakModel& f = c.Function;
    const EmuBrakLinkState& link = f.Link;
    const bool current = (c.Descriptor.Byte(16) & 0x02) != 0 && link.Config.Set;
    std::vector<uint8_t> out(kLinkAbilitiesBytes, 0);
    const uint64_t types = BrakLinkPhyTypes(f);
    if (current) {
        const EmuBrakPhyConfig& k = link.Config;
        BrakPut32(out, 0, k.PhyTypes);
        out[4] = k.Speeds;
        out[5] = k.Abilities;
        BrakPut16(out, 6, k.EeeCapability);
        BrakPut32(out, 8, k.EeeControl);
        BrakPut16(out, 12, k.LowPower);
        out[14] = k.Fec;
    } else {
        BrakPut32(out, 0, static_cast<uint32_t>(types));
        out[4] = BrakLinkFirmwareSpeeds(f);
        out[5] = kLinkDefaultAbilities;
        BrakPut16(out, 6, LinkFwEeeCapability(link.Media));
        out[13] = static_cast<uint8_t>(types >> 32);
        out[14] = kLinkDefaultFec;
    }
    c.Descriptor.DataLength = static_cast<uint16_t>(kLinkAbilitiesBytes);
    c.Return(std::move(out));
}

void LinkFwSetPhyConfig(EmuBrakCommand& c) {
    const EmuBrakDescriptor& d = c.Descriptor;
    EmuBrakPhyConfig config;
    config.PhyTypes = d.Dword(16);
    config.Speeds = d.Byte(20);
    config.Abilities = d.Byte(21);
    config.EeeCapability = d.Word(22);
    config.EeeControl = d.Dword(24);
    config.LowPower = d.Word(28);
    config.Fec = d.Byte(30) & 0x1F;
    BrakLinkConfigure(c.Function, config);
}

void LinkFwSetMacConfig(EmuBrakCommand& c) {
    const uint16_t frame = c.Descriptor.Word(16);
    if (frame == 0) return c.Fail(kBrakRcInvalid);
    c.Function.Link.MaxFrame = frame;
    c.Function.Link.MacConfig = c.Descriptor.Byte(18);
}

void LinkFwRestartAutoneg(EmuBrakCommand& c) { BrakLinkRestart(c.Function, (c.Descriptor.Byte(16) & 0x04) != 0); }

void LinkFwGetLinkInfo(EmuBrakCommand& c) {
    EmuBrakLinkState& link = c.Function.Link;
    const uint16_t flags = c.Descriptor.Word(16);
    if (flags & 0x02) {
        const bool enable = (flags & 0x01) != 0;
        // Events report changes from now on: what the wire latched before is taken first.
        if (enable && !link.EventsEnabled) link.Wire->ReadLinkStatus(*link.Port);
        link.EventsEnabled = enable;
    }
    BrakLinkFillInfo(c.Function, c.Descriptor);
}

void LinkFwSetPhyIntMask(EmuBrakCommand& c) { c.Function.Link.PhyIntMask = c.Descriptor.Word(24); }

uint64_t LinkFwAdvertisement(const EmuBrakDescriptor& d) {
    return d.Dword(16) | static_cast<uint64_t>(d.Word(20)) << 32;
}

void LinkFwPutAdvertisement(EmuBrakDescriptor& d, uint64_t value) {
    d.SetDword(16, static_cast<uint32_t>(value));
    d.SetWord(20, static_cast<uint16_t>(value >> 32));
}

// The local advertisement: a non-zero value is stored; the answer is the value in effect.
void LinkFwLocalAdvertisement(EmuBrakCommand& c) {
    EmuBrakLinkState& link = c.Function.Link;
    const uint64_t value = LinkFwAdvertisement(c.Descriptor);
    if (value != 0) link.LocalAdvertisement = value;
    LinkFwPutAdvertisement(c.Descriptor, link.LocalAdvertisement);
}

// The partner's advertisement: the local one of the function at the cable's far end while the link
// is up; 0 otherwise.
void LinkFwPartnerAdvertisement(EmuBrakCommand& c) {
    EmuBrakLinkState& link = c.Function.Link;
    uint64_t value = 0;
    EmuWirePort* partner = link.Wire->Partner(*link.Port);
    if (partner != nullptr && link.Wire->LinkUp(*link.Port)) {
        if (partner == link.Port) {
            value = link.LocalAdvertisement;
        } else {
            for (EmuBrakModel* member : c.Adapter.Members)
                if (member->Link.Port == partner) value = member->Link.LocalAdvertisement;
        }
    }
    link.PartnerAdvertisement = value;
    LinkFwPutAdvertisement(c.Descriptor, value);
}

void LinkFwSetPhyDebug(EmuBrakCommand& c) { c.Function.PhyDebug = c.Descriptor.Byte(16); }

// PHY activities: the low-power-idle counters (first: transmit, second: receive, from 0x1E43C0 and
// 0x1E43A0), their durations in milliseconds and the reset of the durations.
void LinkFwRunPhyActivity(EmuBrakCommand& c) {
    EmuBrakDescriptor& d = c.Descriptor;
    EmuBrakModel& f = c.Function;
    const uint32_t command = d.Dword(20);
    if (command != kLinkLpiCounters && command != kLinkLpiDurations && command != kLinkLpiDurationReset)
        return c.Fail(kBrakRcInvalid);
    uint32_t first = 0, second = 0;
    if (command != kLinkLpiDurationReset) {
        first = f.ReadDword(0x1E43C0);
        second = f.ReadDword(0x1E43A0);
    }
    d.SetDword(20, kLinkActivityDone);
    d.SetDword(24, first);
    d.SetDword(28, second);
}

constexpr EmuBrakHandler kLinkHandlers[] = {
    {0x0600, LinkFwGetPhyAbilities, false}, {0x0601, LinkFwSetPhyConfig, false},        {0x0603, LinkFwSetMacConfig, false},
    {0x0605, LinkFwRestartAutoneg, false},  {0x0607, LinkFwGetLinkInfo, false},         {0x0613, LinkFwSetPhyIntMask, false},
    {0x0614, LinkFwLocalAdvertisement, false}, {0x0616, LinkFwPartnerAdvertisement, false}, {0x0622, LinkFwSetPhyDebug, false},
    {0x0626, LinkFwRunPhyActivity, false},
};

}  // namespace

std::span<const EmuBrakHandler> BrakLinkHandlers() { return kLinkHandlers; }

}  // namespace emu

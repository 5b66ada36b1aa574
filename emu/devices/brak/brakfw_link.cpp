// The emulated 40G firmware's link commands: PHY abilities and configuration, MAC configuration,
// autonegotiation restart, link information and its events, the PHY interrupt mask, the
// advertisement registers, link management (0x0622) and the PHY activities of low-power idle.
#include <span>

#include "devices/brak/brakcommand.h"
#include "devices/brak/braklink.h"
#include "devices/brak/brakmodel.h"
#include "devices/brak/brakrecords.h"

namespace emu {

namespace {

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
    if (c.Capacity < kBrakPhyAbilitiesBytes) return c.Fail(kBrakRcInvalid);
    EmuBrakModel& f = c.Function;
    const EmuBrakLinkState& link = f.Link;
    const auto params = BrakParamsAs<EmuBrakPhyAbilitiesParams>(c.Descriptor);
    const bool current = (params.Flags & kBrakAbilitiesReportCurrent) != 0 && link.Config.Set;
    EmuBrakPhyAbilities head{};
    const uint64_t types = BrakLinkPhyTypes(f);
    if (current) {
        const EmuBrakPhyConfig& k = link.Config;
        head.PhyTypes = k.PhyTypes;
        head.Speeds = k.Speeds;
        head.Abilities = k.Abilities;
        if (BrakLinkAutonegFromSpeeds(f)) {
            head.Abilities = static_cast<uint8_t>((k.Abilities & ~0x10) | (BrakLinkNegotiates(f) ? 0x10 : 0));
        }
        head.EeeCapability = k.EeeCapability;
        head.EeeControl = k.EeeControl;
        head.LowPower = k.LowPower;
        head.Fec = k.Fec;
    } else {
        head.PhyTypes = static_cast<uint32_t>(types);
        head.Speeds = BrakLinkFirmwareSpeeds(f);
        head.Abilities = kLinkDefaultAbilities;
        head.EeeCapability = LinkFwEeeCapability(link.Media);
        head.LowPower = static_cast<uint16_t>((types >> 32 & 0xFF) << 8);
        head.Fec = kLinkDefaultFec;
    }
    std::vector<uint8_t> out = BrakBytesOf(head);
    out.resize(kBrakPhyAbilitiesBytes, 0);
    c.Descriptor.DataLength = static_cast<uint16_t>(kBrakPhyAbilitiesBytes);
    c.Return(std::move(out));
}

void LinkFwSetPhyConfig(EmuBrakCommand& c) {
    const auto p = BrakParamsAs<EmuBrakPhyConfigParams>(c.Descriptor);
    EmuBrakPhyConfig config;
    config.PhyTypes = p.PhyTypes;
    config.Speeds = p.Speeds;
    config.Abilities = p.Abilities;
    config.EeeCapability = p.EeeCapability;
    config.EeeControl = p.EeeControl;
    config.LowPower = p.LowPower;
    config.Fec = p.Fec & kBrakFecMask;
    BrakLinkConfigure(c.Function, config);
}

void LinkFwSetMacConfig(EmuBrakCommand& c) {
    const auto p = BrakParamsAs<EmuBrakMacConfigParams>(c.Descriptor);
    if (p.MaxFrame == 0) return c.Fail(kBrakRcInvalid);
    c.Function.Link.MaxFrame = p.MaxFrame;
    c.Function.Link.MacConfig = p.Config;
}

void LinkFwRestartAutoneg(EmuBrakCommand& c) {
    const auto p = BrakParamsAs<EmuBrakRestartAnParams>(c.Descriptor);
    BrakLinkRestart(c.Function, (p.Command & kBrakRestartLinkEnable) != 0);
}

void LinkFwGetLinkInfo(EmuBrakCommand& c) {
    EmuBrakLinkState& link = c.Function.Link;
    const uint16_t flags = BrakParamsAs<EmuBrakLinkInfoParams>(c.Descriptor).Command;
    if (flags & kBrakLinkEventsChange) {
        const bool enable = (flags & kBrakLinkEventsEnable) != 0;
        // Events report changes from now on: what the wire latched before is taken first.
        if (enable && !link.EventsEnabled) link.Wire->ReadLinkStatus(*link.Port);
        link.EventsEnabled = enable;
    }
    BrakLinkFillInfo(c.Function, c.Descriptor);
}

void LinkFwSetPhyIntMask(EmuBrakCommand& c) {
    c.Function.Link.PhyIntMask = BrakParamsAs<EmuBrakPhyIntMaskParams>(c.Descriptor).Mask;
}

uint64_t LinkFwAdvertisement(const EmuBrakDescriptor& d) { return BrakParamsAs<EmuBrakAdvertisementParams>(d).Value(); }

void LinkFwPutAdvertisement(EmuBrakDescriptor& d, uint64_t value) {
    auto p = BrakParamsAs<EmuBrakAdvertisementParams>(d);
    p.SetValue(value);
    BrakSetParams(d, p);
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

void LinkFwSetPhyDebug(EmuBrakCommand& c) { c.Function.PhyDebug = BrakParamsAs<EmuBrakPhyDebugParams>(c.Descriptor).Command; }

// PHY activities: the low-power-idle counters (first: transmit, second: receive, from 0x1E43C0 and
// 0x1E43A0), their durations in milliseconds and the reset of the durations.
void LinkFwRunPhyActivity(EmuBrakCommand& c) {
    EmuBrakModel& f = c.Function;
    auto p = BrakParamsAs<EmuBrakPhyActivityParams>(c.Descriptor);
    const uint32_t command = p.Activity;
    if (command != kLinkLpiCounters && command != kLinkLpiDurations && command != kLinkLpiDurationReset)
        return c.Fail(kBrakRcInvalid);
    uint32_t first = 0, second = 0;
    if (command != kLinkLpiDurationReset) {
        first = f.ReadDword(0x1E43C0);
        second = f.ReadDword(0x1E43A0);
    }
    p.Activity = kLinkActivityDone;
    p.First = first;
    p.Second = second;
    BrakSetParams(c.Descriptor, p);
}

constexpr EmuBrakHandler kLinkHandlers[] = {
    {kBrakOpGetPhyAbilities, LinkFwGetPhyAbilities, false},
    {kBrakOpSetPhyConfig, LinkFwSetPhyConfig, false},
    {kBrakOpSetMacConfig, LinkFwSetMacConfig, false},
    {kBrakOpRestartAutoneg, LinkFwRestartAutoneg, false},
    {kBrakOpGetLinkInfo, LinkFwGetLinkInfo, false},
    {kBrakOpSetPhyIntMask, LinkFwSetPhyIntMask, false},
    {kBrakOpLocalAdvertisement, LinkFwLocalAdvertisement, false},
    {kBrakOpPartnerAdvertisement, LinkFwPartnerAdvertisement, false},
    {kBrakOpSetPhyDebug, LinkFwSetPhyDebug, false},
    {kBrakOpRunPhyActivity, LinkFwRunPhyActivity, false},
};

}  // namespace

std::span<const EmuBrakHandler> BrakLinkHandlers() { return kLinkHandlers; }

}  // namespace emu

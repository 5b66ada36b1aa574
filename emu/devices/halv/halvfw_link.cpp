// The emulated 100G firmware's PHY and link commands (0x0600, 0x0601, 0x0605, 0x0607), the link of
// each port and its events. Behaviour in halvfw_link.h.
#include <algorithm>
#include <span>

#include "devices/halv/halvcommand.h"

namespace emu {

namespace {

constexpr uint32_t kLinkFwCapsBytes = 560;
constexpr uint32_t kLinkFwStatusBytes = 32;
constexpr uint32_t kLinkFwStatusBytesMt3 = 51;
constexpr uint32_t kLinkFwConfigBytes = 24;
constexpr uint8_t kLinkFwAutoUpdate = 0x20;
constexpr uint8_t kLinkFwInfoUp = 0x01;
constexpr uint8_t kLinkFwInfoMedia = 0x40;
constexpr uint16_t kLinkFwGetLinkStatus = 0x0607;

// Stores the low bytes of v little-endian: 0x1234 in two bytes becomes 0x34, 0x12. Neither this
// nor LinkFwGet checks bounds, so the caller must size the buffer first.
void LinkFwPut(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t LinkFwGet(const std::vector<uint8_t>& b, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
    return v;
}

// The speed code of a PHY type bit (high mask bits 0-4 are 100G).
uint16_t LinkFwSpeedOfLow(int bit) {
    // Each test gives the last bit of a speed group, so the order must stay ascending: bit 20
    // passes 18, stops at 29 and gives 0x0080.
    if (bit <= 1) return 0x0002;
    if (bit <= 6) return 0x0004;
    if (bit <= 9) return 0x0008;
    if (bit <= 11) return 0x0010;
    if (bit <= 18) return 0x0020;
    if (bit <= 29) return 0x0080;
    if (bit <= 35) return 0x0100;
    if (bit <= 50) return 0x0200;
    return 0x0400;
}

// Zero is handled apart because __builtin_clzll is undefined for it; -1 then means no bit set.
// 0x0400 gives 10.
int LinkFwHighestBit(uint64_t v) { return v == 0 ? -1 : 63 - __builtin_clzll(v); }

// The one layout for both the 0x0607 answer and the link events. Fields are written up to byte 31,
// so size must be at least 32; bytes beyond stay zero.
std::vector<uint8_t> LinkFwStatus(const EmuHalvPortLink& p, uint32_t size) {
    std::vector<uint8_t> b(size, 0);
    b[0] = p.TopoStatus;
    b[2] = static_cast<uint8_t>((p.LinkUp ? kLinkFwInfoUp : 0) | (p.MediaAvailable ? kLinkFwInfoMedia : 0));
    b[3] = p.AnInfo;
    b[4] = p.ExtInfo;
    LinkFwPut(b, 6, p.MaxFrame, 2);
    b[8] = p.FecInfo & 0x7;
    // A link that is down reports speed 0. When it is up, a nonzero ReportedSpeed takes the place
    // of the speed HalvLinkSettle worked out.
    LinkFwPut(b, 10, !p.LinkUp ? 0 : p.ReportedSpeed != 0 ? p.ReportedSpeed : p.LinkSpeed, 2);
    LinkFwPut(b, 16, p.LinkPhyLow, 8);
    LinkFwPut(b, 24, p.LinkPhyHigh, 8);
    return b;
}

// A nonzero StatusBytes on the port overrides the size that follows from the MAC type.
uint32_t LinkFwStatusSize(EmuHalvFirmwareFunction& function, const EmuHalvPortLink& p) {
    if (p.StatusBytes != 0) return p.StatusBytes;
    return function.Adapter().MacType == 3 ? kLinkFwStatusBytesMt3 : kLinkFwStatusBytes;
}

}  // namespace

// Works the link out from media, partner, enable and the active types.
bool HalvLinkSettle(EmuHalvPortLink& p) {
    const bool was_up = p.LinkUp;
    const uint64_t was_low = p.LinkPhyLow, was_high = p.LinkPhyHigh;
    const EmuHalvPhyCaps& active = p.Caps[4];
    const EmuHalvPhyCaps& media = p.Caps[2];
    // A type counts only when it is both active (mode 4) and offered by the media (mode 2).
    // Setting a configuration the media lacks therefore takes the link down.
    const uint64_t low = active.PhyTypeLow & media.PhyTypeLow, high = active.PhyTypeHigh & media.PhyTypeHigh;
    p.LinkUp = p.MediaAvailable && p.Partner && p.LinkEnabled && (low != 0 || high != 0);
    if (p.LinkUp) {
        // Any 100G type in the high mask beats the low mask; within a mask the highest bit wins.
        // Common low bits 10 and 20 with no high bit give a link on bit 20, speed 0x0080.
        const int hb = LinkFwHighestBit(high & 0x1F);
        if (hb >= 0) {
            p.LinkPhyLow = 0;
            p.LinkPhyHigh = uint64_t{1} << hb;
            p.LinkSpeed = 0x0400;
        } else {
            const int lb = LinkFwHighestBit(low);
            p.LinkPhyLow = uint64_t{1} << lb;
            p.LinkPhyHigh = 0;
            p.LinkSpeed = LinkFwSpeedOfLow(lb);
        }
    } else {
        // The PHY type fields keep their last values while the link is down, so going down counts
        // as a change through LinkUp alone.
        p.LinkSpeed = 0;
    }
    // The speed needs no comparison of its own, as it follows from the PHY type.
    return was_up != p.LinkUp || was_low != p.LinkPhyLow || was_high != p.LinkPhyHigh;
}

namespace {

// Works the link out again and posts an event on a change.
void LinkFwUpdate(EmuHalvFirmwareFunction& function, EmuHalvPortLink& p) {
    // The link is settled first even with events off, so the port state stays current and only the
    // event is left out.
    if (!HalvLinkSettle(p) || !p.EventsOn) return;
    EmuHalvDescriptor event{};
    event.Opcode = kLinkFwGetLinkStatus;
    event.SetByte(16, static_cast<uint8_t>(function.PfNumber()));
    const std::vector<uint8_t> data = LinkFwStatus(p, LinkFwStatusSize(function, p));
    for (int queue = 0; queue < 2; ++queue) p.EventsPosted += function.PostEvent(queue, event, data) ? 1 : 0;
}

// Ports are keyed by PF number, and the first access creates one with the default capabilities.
EmuHalvPortLink& LinkFwPort(EmuHalvCommand& c) { return c.Adapter.Link.Port(c.Function.PfNumber()); }

void LinkFwGetCaps(EmuHalvCommand& c) {
    // Bit 0 is not part of the mode, so 5 reads mode 4. The mode is logged before the checks,
    // which means refused requests show in CapsModes too.
    const uint8_t mode = static_cast<uint8_t>(c.Descriptor.Word(18) & 0xFE);
    EmuHalvPortLink& p = LinkFwPort(c);
    p.CapsModes.push_back(mode);
    if (mode != 0 && mode != 2 && mode != 4 && mode != 8) return c.Fail(kHalvRcInvalid);
    if (c.Capacity < kLinkFwCapsBytes) return c.Fail(kHalvRcNoMemory);
    const EmuHalvPhyCaps& caps = p.Caps[mode];
    // The whole 560-byte answer starts as zeros, so whatever is not filled in below reads as zero.
    std::vector<uint8_t> b(kLinkFwCapsBytes, 0);
    LinkFwPut(b, 0, caps.PhyTypeLow, 8);
    LinkFwPut(b, 8, caps.PhyTypeHigh, 8);
    b[16] = caps.Caps;
    b[17] = caps.LowPowerCtrlAn;
    LinkFwPut(b, 18, caps.EeeCap, 2);
    LinkFwPut(b, 20, caps.EeerValue, 2);
    b[34] = caps.LinkFecOptions;
    b[35] = caps.ModuleComplianceEnforcement;
    b[36] = caps.ExtendedComplianceCode;
    std::copy(caps.PhyId.begin(), caps.PhyId.end(), b.begin() + 22);
    std::copy(caps.PhyFwVersion.begin(), caps.PhyFwVersion.end(), b.begin() + 26);
    std::copy(caps.ModuleType.begin(), caps.ModuleType.end(), b.begin() + 37);
    c.Return(std::move(b));
}

void LinkFwSetConfig(EmuHalvCommand& c) {
    if (c.Input.size() < kLinkFwConfigBytes) return c.Fail(kHalvRcInvalid);
    EmuHalvPortLink& p = LinkFwPort(c);
    std::array<uint8_t, kLinkFwConfigBytes> config{};
    std::copy_n(c.Input.begin(), kLinkFwConfigBytes, config.begin());
    p.Configs.push_back(config);
    // Without the 0x20 flag the configuration is just recorded: the active capabilities stay, and
    // a later restart does not apply it either.
    if ((config[16] & kLinkFwAutoUpdate) == 0) return;
    EmuHalvPhyCaps& active = p.Caps[4];
    active.PhyTypeLow = LinkFwGet(c.Input, 0, 8);
    active.PhyTypeHigh = LinkFwGet(c.Input, 8, 8);
    // The flag is a request, not a capability, so it is stripped before the byte is stored; 0x23
    // leaves 0x03.
    active.Caps = static_cast<uint8_t>(config[16] & ~kLinkFwAutoUpdate);
    active.LowPowerCtrlAn = config[17];
    active.EeeCap = static_cast<uint16_t>(LinkFwGet(c.Input, 18, 2));
    active.EeerValue = static_cast<uint16_t>(LinkFwGet(c.Input, 20, 2));
    // From here the configuration's layout parts from the one LinkFwGetCaps answers: these two
    // bytes are at 22 and 23 here but at 34 and 35 there.
    active.LinkFecOptions = config[22];
    active.ModuleComplianceEnforcement = config[23];
    LinkFwUpdate(c.Function, p);
}

// Bit 0x4 carries the wanted link state, so a restart without it takes the link down. A restart
// that settles on the same link counts in Restarts but posts no event.
void LinkFwRestart(EmuHalvCommand& c) {
    EmuHalvPortLink& p = LinkFwPort(c);
    const uint8_t flags = c.Descriptor.Byte(18);
    ++p.Restarts;
    p.LinkEnabled = (flags & 0x4) != 0;
    LinkFwUpdate(c.Function, p);
}

void LinkFwGetLinkStatus(EmuHalvCommand& c) {
    EmuHalvPortLink& p = LinkFwPort(c);
    const uint32_t size = LinkFwStatusSize(c.Function, p);
    if (c.Capacity < size) return c.Fail(kHalvRcNoMemory);
    // Every successful query also switches events on or off by bit 0, so a plain status read with
    // the bit clear ends them. A buffer that is too small returns before this and leaves the
    // setting alone.
    p.EventsOn = (c.Descriptor.Word(18) & 1) != 0;
    c.Descriptor.SetWord(18, p.EventsOn ? 1 : 0);
    c.Return(LinkFwStatus(p, size));
}

constexpr EmuHalvHandler kHalvLinkHandlers[] = {
    {0x0600, LinkFwGetCaps, false},
    {0x0601, LinkFwSetConfig, false},
    {0x0605, LinkFwRestart, false},
    {0x0607, LinkFwGetLinkStatus, false},
};

}  // namespace

EmuHalvPortLink HalvDefaultPortLink() {
    EmuHalvPortLink p;
    EmuHalvPhyCaps caps;
    caps.PhyTypeLow = kHalvDefaultPhyTypes;
    caps.Caps = 0x03;
    caps.LinkFecOptions = 0x07;
    caps.ModuleComplianceEnforcement = 0x01;
    caps.ModuleType = {0x11, 0x01, 0x00};
    // LinkFwGetCaps and HalvLinkSettle index these modes, so each needs an entry. Active and media
    // start with the same PHY types, which lets a link settle without any configuration.
    for (uint8_t mode : {0, 2, 4, 8}) p.Caps[mode] = caps;
    p.Caps[4].LinkFecOptions = 0x02;
    return p;
}

void HalvLinkPowerOn(EmuHalvPortLink& port, const EmuFunctionDesc& desc) {
    // With neither key given the port keeps its defaults. With only the high mask given, the low
    // one falls back to the default types rather than to none.
    if (!desc.Has("phy_types") && !desc.Has("phy_types_high")) return;
    const uint64_t low = desc.GetNumber("phy_types", kHalvDefaultPhyTypes);
    const uint64_t high = desc.GetNumber("phy_types_high", 0, 0x1F);
    if (low == 0 && high == 0) desc.Refuse("phy_types: at least one PHY type");
    // Every mode gets the same types, so the active and media masks still overlap.
    for (auto& [mode, caps] : port.Caps) {
        caps.PhyTypeLow = low;
        caps.PhyTypeHigh = high;
    }
}

EmuHalvPortLink& EmuHalvLinkState::Port(uint32_t pf) {
    auto found = Ports.find(pf);
    if (found == Ports.end()) found = Ports.emplace(pf, HalvDefaultPortLink()).first;
    return found->second;
}

uint32_t HalvLinkStatusRegister(EmuHalvModel& function) {
    const EmuHalvPortLink& p = function.Adapter().Link.Port(function.PfNumber());
    if (!p.LinkUp) return 0;
    const int index = LinkFwHighestBit(p.LinkSpeed);
    // Bit 30 says the link is up and bits 29:26 hold the bit index of the speed code: 0x0400 has
    // index 10, which gives 0x68000000. ReportedSpeed plays no part here.
    return 1u << 30 | static_cast<uint32_t>(index & 0xF) << 26;
}

namespace {

// The value is worked out at each read, so it follows the port state without a stored copy.
constexpr HalvRegRow kLinkRows[] = {
    {.Name = "link status",
     .Offset = kHalvLinkStatusRegister,
     .Read = [](EmuHalvModel& function, EmuRegAt, uint32_t) { return HalvLinkStatusRegister(function); }},
};

}  // namespace

std::span<const HalvRegRow> HalvLinkRegisterRows() { return kLinkRows; }

// For callers that change the media, partner or other link inputs directly: LinkUp, the speed and
// the events follow only once the link is settled again.
void HalvLinkRefresh(EmuHalvFirmwareFunction& function) {
    LinkFwUpdate(function, function.Adapter().Link.Port(function.PfNumber()));
}

std::span<const EmuHalvHandler> HalvLinkHandlers() { return kHalvLinkHandlers; }

}  // namespace emu

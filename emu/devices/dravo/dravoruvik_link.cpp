// What the newest 10G generation's firmware answers beyond the 100G firmware for PHY, link and
// topology commands, and the port a Ruvik function starts with. The 100G firmware's rows answer
// PHY capabilities (0x0600, report modes 0, 2, 4 and 8), the configuration (0x0601), the restart
// (0x0605), the link status (0x0607, here 51 bytes) with its events, topology nodes (0x06E0, with
// fault_0x06E0=12 answering busy) and the topology devices; this file adds:
//   0x0607  while the function's link follows the wire (dravolink.h), the port there stands for the
//           partner: up while the wire's link is up (or the port loops internally), with the wire's
//           speed as the link speed; the port offers the speeds of the PHY types in force that the
//           media takes. A change posts the 0x0607 event as the 100G firmware does, whose row then
//           answers
//   0x0613  the event mask: byte 16 the port, bytes 24-25 the mask (EmuDravoRuvikLink)
//   0x0619  MAC loopback: byte 19 bit 0 (the firmware loop source of dravodata.h: the port loops)
//   0x0622  a PHY command: bytes 16, 18 and 19 recorded in order
//   0x06EE  the module EEPROM at I2C addresses 0x50 and 0x51 (bytes 18-19 bits 0-6, bit 15 a write,
//           bytes 20-21 the offset, byte 23 the page): bytes of EmuHalvAdapter::ModuleEeprom,
//           0 where none was set; other addresses and ranges past byte 255 answer 14, no media 2
#include <cstdint>
#include <string>

#include "devices/dravo/dravodata.h"
#include "devices/dravo/dravolink.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/halv/halvcommand.h"
#include "devices/halv/halvfw_link.h"
#include "emuhost.h"

namespace emu {

namespace {

constexpr uint16_t kRuvikLinkStatusBytes = 51;
constexpr uint16_t kRuvikGetLinkStatus = 0x0607;
constexpr uint8_t kRuvikSffIdentifier = 0x50, kRuvikSffDiagnostics = 0x51;
constexpr uint32_t kRuvikSffBytes = 256;
constexpr uint16_t kRuvikSffWrite = 0x8000;
constexpr uint8_t kRuvikSffAddressMask = 0x7F;
// 10GBASE-T, 5GBASE-T, 2500BASE-T, 1000BASE-T and 100BASE-TX.
constexpr uint64_t kRuvikCopperTypes = 0x1485;
constexpr uint8_t kRuvikReportModes[] = {0, 2, 4, 8};

// The link speed of the low PHY type bits from First on (up to the next row), as a wire speed bit
// (emuwire.h) and as 0x0607's link speed code; the high PHY type bits are all 100 Gb/s.
struct RuvikTypeSpeed {
    int First;
    uint32_t Wire;
    uint16_t Code;
};
constexpr RuvikTypeSpeed kRuvikTypeSpeeds[] = {
    {0, 0x8, 0x0002},      {2, 0x20, 0x0004},     {7, 0x400, 0x0008},   {10, 0x800, 0x0010},
    {12, 0x80, 0x0020},    {19, 0x1000, 0x0080},  {30, 0x200, 0x0100},  {36, 0x2000, 0x0200},
    {51, 0x4000, 0x0400},
};
constexpr uint32_t kRuvikWire100G = 0x4000;
// Speeds the types above do not name: 10 Mb/s, the half-duplex bits and 20 Gb/s.
constexpr RuvikTypeSpeed kRuvikOtherSpeeds[] = {{0, 0x2, 0x0001}, {0, 0x1, 0x0001}, {0, 0x4, 0x0002},
                                                {0, 0x10, 0x0004}, {0, 0x100, 0x0040}};

uint32_t WireSpeedsOfTypes(uint64_t low, uint64_t high) {
    uint32_t speeds = (high & 0x1F) != 0 ? kRuvikWire100G : 0;
    for (int bit = 0; bit < 64; ++bit) {
        if (!(low >> bit & 1)) continue;
        uint32_t wire = 0;
        for (const RuvikTypeSpeed& row : kRuvikTypeSpeeds)
            if (bit >= row.First) wire = row.Wire;
        speeds |= wire;
    }
    return speeds;
}

// 0x0607's link speed code of a wire speed bit (0: none).
uint16_t CodeOfWireSpeed(uint32_t speed) {
    for (const RuvikTypeSpeed& row : kRuvikTypeSpeeds)
        if (row.Wire == speed) return row.Code;
    for (const RuvikTypeSpeed& row : kRuvikOtherSpeeds)
        if (row.Wire == speed) return row.Code;
    return 0;
}

EmuDravoRuvik* RuvikOf(EmuHalvCommand& c) { return dynamic_cast<EmuDravoRuvik*>(&c.Function); }

// The low PHY type word's place in the link status.
constexpr size_t kLinkStatusPhyLow = 16;

void LinkStatus(EmuHalvCommand& c) {
    EmuDravoRuvik* ruvik = RuvikOf(c);
    if (ruvik != nullptr) DravoRuvikFollowWire(*ruvik);
    HalvHandlers().Find(kRuvikGetLinkStatus)->Run(c);
    if (ruvik == nullptr || ruvik->Link.ReportedPhyTypes == 0) return;
    std::vector<uint8_t>& data = c.Answer.Data;
    for (size_t i = 0; i < 8 && kLinkStatusPhyLow + i < data.size(); ++i) {
        data[kLinkStatusPhyLow + i] = static_cast<uint8_t>(ruvik->Link.ReportedPhyTypes >> (8 * i));
    }
}

void EventMask(EmuHalvCommand& c) {
    EmuDravoRuvik* ruvik = RuvikOf(c);
    if (ruvik == nullptr) return c.Fail(kHalvRcBadOpcode);
    ruvik->Link.EventPort = c.Descriptor.Byte(16);
    ruvik->Link.EventMask = c.Descriptor.Word(24);
}

void MacLoopback(EmuHalvCommand& c) {
    EmuDravoRuvik* ruvik = RuvikOf(c);
    if (ruvik == nullptr) return c.Fail(kHalvRcBadOpcode);
    ruvik->Link.MacLoopback = (c.Descriptor.Byte(19) & 1) != 0;
    DravoDataSetLoopSource(ruvik->Model(), EmuDravoLoopSource::Firmware, ruvik->Link.MacLoopback ? 1 : 0);
}

void PhyCommand(EmuHalvCommand& c) {
    EmuDravoRuvik* ruvik = RuvikOf(c);
    if (ruvik == nullptr) return c.Fail(kHalvRcBadOpcode);
    ruvik->Link.PhyCommands.push_back({c.Descriptor.Byte(16), c.Descriptor.Byte(18), c.Descriptor.Byte(19)});
}

uint32_t SffKey(uint8_t address, uint8_t page, uint32_t offset) {
    return uint32_t{address} << 17 | uint32_t{page} << 8 | offset;
}

void SffEeprom(EmuHalvCommand& c) {
    const uint16_t field = c.Descriptor.Word(18);
    const auto address = static_cast<uint8_t>(field & kRuvikSffAddressMask);
    const bool write = (field & kRuvikSffWrite) != 0;
    const uint32_t offset = c.Descriptor.Word(20);
    const uint8_t page = c.Descriptor.Byte(23);
    const size_t length = write ? c.Input.size() : c.Capacity;
    if (address != kRuvikSffIdentifier && address != kRuvikSffDiagnostics) return c.Fail(kHalvRcInvalid);
    if (length == 0 || offset + length > kRuvikSffBytes) return c.Fail(kHalvRcInvalid);
    if (!c.Adapter.Link.Port(c.Function.PfNumber()).MediaAvailable) return c.Fail(kHalvRcNoEntry);
    auto& eeprom = c.Adapter.ModuleEeprom;
    if (write) {
        for (size_t i = 0; i < length; ++i) eeprom[SffKey(address, page, static_cast<uint32_t>(offset + i))] = c.Input[i];
        return;
    }
    std::vector<uint8_t> data(length, 0);
    for (size_t i = 0; i < length; ++i) {
        auto found = eeprom.find(SffKey(address, page, static_cast<uint32_t>(offset + i)));
        if (found != eeprom.end()) data[i] = found->second;
    }
    c.Return(std::move(data));
}

constexpr EmuHalvHandler kRuvikLinkHandlers[] = {
    {kRuvikGetLinkStatus, LinkStatus, false},
    {0x0613, EventMask, false},
    {0x0619, MacLoopback, false},
    {0x0622, PhyCommand, false},
    {0x06EE, SffEeprom, false},
};

// LOW[/HIGH] of a phy_types key.
bool ReadTypes(const EmuFunctionDesc& desc, const std::string& key, uint64_t* low, uint64_t* high) {
    const std::string value = desc.Get(key);
    const size_t slash = value.find('/');
    bool ok = ParseMachineNumber(value.substr(0, slash), 0, UINT64_MAX, low);
    if (ok && slash != std::string::npos) ok = ParseMachineNumber(value.substr(slash + 1), 0, UINT64_MAX, high);
    if (!ok) desc.Refuse(key + ": LOW[/HIGH], 64-bit numbers");
    return ok;
}

// A key for every report mode and its per-mode form (key_MODE) applied to the port's capabilities.
template <typename Apply>
void ForModes(const EmuFunctionDesc& desc, EmuHalvPortLink& port, const std::string& key, Apply apply) {
    if (desc.Has(key))
        for (uint8_t mode : kRuvikReportModes) apply(port.Caps[mode], key);
    for (uint8_t mode : kRuvikReportModes) {
        const std::string own = key + "_" + std::to_string(mode);
        if (desc.Has(own)) apply(port.Caps[mode], own);
    }
}

// TYPE:INDEX:PART:HANDLE nodes separated by "/".
void ReadTopologyNodes(const EmuFunctionDesc& desc, EmuHalvAdapter& adapter) {
    const std::string value = desc.Get("topo_node");
    size_t at = 0;
    while (at <= value.size()) {
        const size_t end = std::min(value.find('/', at), value.size());
        const std::string node = value.substr(at, end - at);
        uint64_t fields[4] = {};
        size_t from = 0;
        bool ok = true;
        for (int n = 0; n < 4 && ok; ++n) {
            const size_t colon = n < 3 ? node.find(':', from) : node.size();
            ok = colon != std::string::npos &&
                 ParseMachineNumber(node.substr(from, colon - from), 0, n == 3 ? 0xFFFF : 0xFF, &fields[n]);
            from = colon + 1;
        }
        if (!ok) return desc.Refuse("topo_node: TYPE:INDEX:PART:HANDLE[/...]");
        EmuHalvAdapter::TopologyNode entry{static_cast<uint8_t>(fields[0]), static_cast<uint8_t>(fields[1]),
                                           static_cast<uint8_t>(fields[2]), static_cast<uint16_t>(fields[3])};
        bool listed = false;
        for (auto& known : adapter.TopologyNodes)
            if (known.Type == entry.Type && known.Index == entry.Index) {
                known = entry;
                listed = true;
            }
        if (!listed) adapter.TopologyNodes.push_back(entry);
        at = end + 1;
    }
}

// OFFSET:BYTE pairs separated by "/" of an sff_ADDRESS key, on page 0.
void ReadSffBytes(const EmuFunctionDesc& desc, EmuHalvAdapter& adapter, uint8_t address) {
    const std::string key = address == kRuvikSffIdentifier ? "sff_0x50" : "sff_0x51";
    if (!desc.Has(key)) return;
    const std::string value = desc.Get(key);
    size_t at = 0;
    while (at <= value.size()) {
        const size_t end = std::min(value.find('/', at), value.size());
        const std::string pair = value.substr(at, end - at);
        const size_t colon = pair.find(':');
        uint64_t offset = 0, byte = 0;
        if (colon == std::string::npos || !ParseMachineNumber(pair.substr(0, colon), 0, kRuvikSffBytes - 1, &offset) ||
            !ParseMachineNumber(pair.substr(colon + 1), 0, 0xFF, &byte)) {
            return desc.Refuse(key + ": OFFSET:BYTE[/...], offsets below 256");
        }
        adapter.ModuleEeprom[SffKey(address, 0, static_cast<uint32_t>(offset))] = static_cast<uint8_t>(byte);
        at = end + 1;
    }
}

}  // namespace

std::span<const EmuHalvHandler> DravoRuvikLinkHandlers() { return kRuvikLinkHandlers; }

void DravoRuvikFollowWire(EmuDravoRuvik& function) {
    EmuDravoModel& model = function.Model();
    if (!DravoLinkFollowsWire(model)) return;
    EmuHalvPortLink& port = function.Adapter().Link.Port(function.PfNumber());
    const uint32_t speed = DravoLinkWireSpeed(model);
    const bool partner = speed != 0;
    const uint16_t was = port.ReportedSpeed != 0 ? port.ReportedSpeed : port.LinkSpeed;
    bool changed = port.Partner != partner;
    if (partner) {
        const uint16_t reported = CodeOfWireSpeed(speed);
        if (!changed && port.LinkUp && was != reported) {
            // The link came back at another speed: it was down in between.
            port.Partner = false;
            HalvLinkRefresh(function);
            changed = true;
        }
        port.ReportedSpeed = reported;
    }
    port.Partner = partner;
    if (changed) HalvLinkRefresh(function);
}

uint32_t DravoRuvikWireSpeeds(EmuDravoRuvik& function) {
    EmuHalvPortLink& port = function.Adapter().Link.Port(function.PfNumber());
    const EmuHalvPhyCaps& active = port.Caps[4];
    const EmuHalvPhyCaps& media = port.Caps[2];
    return WireSpeedsOfTypes(active.PhyTypeLow & media.PhyTypeLow, active.PhyTypeHigh & media.PhyTypeHigh);
}

void DravoRuvikLinkReadKeys(const EmuFunctionDesc& desc, uint32_t pf, EmuHalvAdapter& adapter) {
    EmuHalvPortLink port;
    EmuHalvPhyCaps caps;
    caps.PhyTypeLow = kRuvikCopperTypes;
    caps.Caps = 0x03;
    caps.LinkFecOptions = 0x00;
    caps.ModuleComplianceEnforcement = 0x01;
    for (uint8_t mode : kRuvikReportModes) port.Caps[mode] = caps;
    port.StatusBytes = kRuvikLinkStatusBytes;
    port.MaxFrame = 9728;
    ForModes(desc, port, "phy_types", [&desc](EmuHalvPhyCaps& c, const std::string& key) {
        uint64_t low = 0, high = 0;
        if (ReadTypes(desc, key, &low, &high)) c.PhyTypeLow = low, c.PhyTypeHigh = high;
    });
    ForModes(desc, port, "phy_caps", [&desc](EmuHalvPhyCaps& c, const std::string& key) {
        c.Caps = static_cast<uint8_t>(desc.GetNumber(key, c.Caps, 0xFF));
    });
    const auto compliance = static_cast<uint8_t>(desc.GetNumber("phy_compliance", caps.ModuleComplianceEnforcement, 0xFF));
    const auto module1 = static_cast<uint8_t>(desc.GetNumber("module_type", 0, 0xFF));
    const auto phy_id = static_cast<uint32_t>(desc.GetNumber("fw_phy_id", 0, 0xFFFFFFFF));
    const auto phy_fw = static_cast<uint16_t>(desc.GetNumber("phy_fw_version", 0, 0xFFFF));
    for (uint8_t mode : kRuvikReportModes) {
        EmuHalvPhyCaps& c = port.Caps[mode];
        c.ModuleComplianceEnforcement = compliance;
        c.ModuleType[1] = module1;
        for (int i = 0; i < 4; ++i) c.PhyId[i] = static_cast<uint8_t>(phy_id >> (8 * i));
        c.PhyFwVersion[0] = static_cast<uint8_t>(phy_fw);
        c.PhyFwVersion[1] = static_cast<uint8_t>(phy_fw >> 8);
    }
    port.MediaAvailable = desc.GetFlag("media", true);
    port.Partner = desc.GetFlag("partner", true);
    port.ReportedSpeed = static_cast<uint16_t>(desc.GetNumber("reported_speed", 0, 0xFFFF));
    port.AnInfo = static_cast<uint8_t>(desc.GetNumber("an_info", 0, 0xFF));
    port.ExtInfo = static_cast<uint8_t>(desc.GetNumber("ext_info", 0, 0xFF));
    HalvLinkSettle(port);
    adapter.Link.Ports[pf] = port;
    if (desc.Has("topo_node")) ReadTopologyNodes(desc, adapter);
    ReadSffBytes(desc, adapter, kRuvikSffIdentifier);
    ReadSffBytes(desc, adapter, kRuvikSffDiagnostics);
}

}  // namespace emu

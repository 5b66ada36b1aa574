// The newest generation's firmware commands beyond the 100G firmware: alternate RAM, 0x0904/0x0906,
// 0x0C67, 0xFF20, the debug dump whose cluster 5 ends in an all-ones table, and the log
// configuration with module IDs of the test's choosing. Behaviour in dravoruvik.h.
#include "devices/dravo/dravoruvik.h"
#include "emuhost.h"
#include "devices/halv/halvcommand.h"
#include "devices/halv/halvfw_log.h"

namespace emu {

namespace {

constexpr uint32_t kRuvikNoAddress = 0xFFFFFFFF;
constexpr uint16_t kRuvikDumpOpcode = 0xFF08;
constexpr uint8_t kRuvikDumpCluster = 5;
constexpr uint16_t kRuvikFwLogGetOpcode = 0xFF32;
constexpr size_t kRuvikFwLogEntryBytes = 4;

EmuDravoRuvikFwState& FwOf(EmuHalvCommand& c) {
    // Only a Ruvik function's own rows reach here.
    return static_cast<EmuDravoRuvik&>(c.Function).Fw;
}

bool AltRamAddress(uint32_t address, bool optional) {
    return address < EmuDravoRuvikFwState::kAltRamDwords || (optional && address == kRuvikNoAddress);
}

void RuvikAltRamWrite(EmuHalvCommand& c) {
    auto& ram = FwOf(c).AltRam;
    const uint32_t a0 = c.Descriptor.Dword(16), a1 = c.Descriptor.Dword(24);
    if (!AltRamAddress(a0, false) || !AltRamAddress(a1, true)) return c.Fail(kHalvRcInvalid);
    ram[a0] = c.Descriptor.Dword(20);
    if (a1 != kRuvikNoAddress) ram[a1] = c.Descriptor.Dword(28);
}

void RuvikAltRamRead(EmuHalvCommand& c) {
    const auto& ram = FwOf(c).AltRam;
    const uint32_t a0 = c.Descriptor.Dword(16), a1 = c.Descriptor.Dword(24);
    if (!AltRamAddress(a0, false) || !AltRamAddress(a1, true)) return c.Fail(kHalvRcInvalid);
    c.Descriptor.SetDword(20, ram[a0]);
    c.Descriptor.SetDword(28, a1 == kRuvikNoAddress ? 0 : ram[a1]);
}

void RuvikCmd0904(EmuHalvCommand& c) {
    const uint8_t value = c.Descriptor.Byte(16);
    c.Descriptor.SetByte(16, static_cast<uint8_t>((value & ~0x02) | (FwOf(c).Flag0904 ? 0x02 : 0)));
}

void RuvikCmd0906(EmuHalvCommand& c) { ++FwOf(c).Commands0906; }

void RuvikAccept(EmuHalvCommand&) {}

// The 100G dump over this generation's clusters: cluster 5, two tables, ending at table 0xFFFF.
void RuvikDebugDump(EmuHalvCommand& c) {
    auto& clusters = c.Adapter.Dump.Clusters;
    if (clusters.empty()) {
        EmuHalvDumpCluster cluster;
        cluster.Tables = {{0, 2}, {1, 1}};
        cluster.EndTable = 0xFFFF;
        clusters[kRuvikDumpCluster] = cluster;
    }
    HalvHandlers().Find(kRuvikDumpOpcode)->Run(c);
}

// The 100G log configuration; the module IDs the state names replace those of the first entries.
void RuvikFwLogGet(EmuHalvCommand& c) {
    HalvHandlers().Find(kRuvikFwLogGetOpcode)->Run(c);
    const auto& ids = FwOf(c).FwLogModuleIds;
    auto& data = c.Answer.Data;
    for (size_t i = 0; i < ids.size() && (i + 1) * kRuvikFwLogEntryBytes <= data.size(); ++i) {
        data[i * kRuvikFwLogEntryBytes] = static_cast<uint8_t>(ids[i]);
        data[i * kRuvikFwLogEntryBytes + 1] = static_cast<uint8_t>(ids[i] >> 8);
    }
}

constexpr EmuHalvHandler kRuvikFwLogHandlers[] = {
    {0x0900, RuvikAltRamWrite, false}, {0x0902, RuvikAltRamRead, false}, {0x0904, RuvikCmd0904, false},
    {0x0906, RuvikCmd0906, false},     {0x0C67, RuvikAccept, false},     {0xFF20, RuvikAccept, false},
    {kRuvikDumpOpcode, RuvikDebugDump, false}, {kRuvikFwLogGetOpcode, RuvikFwLogGet, false},
};

}  // namespace

void DravoRuvikAltRamReadKeys(const EmuFunctionDesc& desc, EmuDravoRuvikFwState& fw, uint16_t device_id) {
    const bool valid = desc.GetFlag("altram_mac_valid", true);
    for (uint32_t pf = 0; pf < EmuDravoRuvikFwState::kAltRamPorts; ++pf) {
        // 02:7A:4E:DD:<device>:<PF + 1>, as the preserved-fields area's table holds it at index PF.
        fw.AltRam[EmuDravoRuvikFwState::kAltRamPortStride * pf] = 0xDD4E7A02;
        fw.AltRam[EmuDravoRuvikFwState::kAltRamPortStride * pf + 1] =
            (valid ? EmuDravoRuvikFwState::kAltRamMacValid : 0) | (pf + 1) << 8 | (device_id & 0xFFu);
    }
}

std::span<const EmuHalvHandler> DravoRuvikFwLogHandlers() { return kRuvikFwLogHandlers; }

}  // namespace emu

// What the newest 10G generation's firmware answers beyond the 100G firmware for versions and
// capabilities: the driver version (0x0002) and capability elements a function line adds.
#include <cstring>
#include <string>

#include "devices/dravo/dravoruvik.h"
#include "devices/halv/halvcommand.h"
#include "devices/halv/halvrecords.h"

namespace emu {

namespace {

constexpr uint16_t kRuvikOpDriverVersion = 0x0002;
constexpr uint32_t kDriverTextMax = 32;
constexpr uint16_t kRuvikOpRequestResource = 0x0008;
constexpr uint16_t kRuvikRcRefused = 1;

// 0x0008: the resource_refuse knob refuses with return code 1 and no time left to wait; otherwise
// the 100G firmware answers.
void RequestResource(EmuHalvCommand& c) {
    auto* ruvik = dynamic_cast<EmuDravoRuvik*>(&c.Function);
    if (ruvik != nullptr && ruvik->ResourceRefuse.Take() >= 0) {
        c.Descriptor.SetDword(20, 0);
        return c.Fail(kRuvikRcRefused);
    }
    HalvHandlers().Find(kRuvikOpRequestResource)->Run(c);
}

// The post-update reset restriction.
constexpr uint16_t kRuvikCapResetRestrict = 0x0077;

// An element both capability lists end with. Every function of the adapter reads the line of the
// first: an element is listed once.
void AddCapability(EmuHalvAdapter& adapter, uint16_t id, uint32_t number, uint32_t logical = 0, uint32_t physical = 0) {
    EmuHalvCapability element{};
    element.Id = id;
    element.Number = number;
    element.LogicalId = logical;
    element.PhysicalId = physical;
    for (auto& extra : adapter.ExtraCapabilities)
        if (extra.Id == element.Id) {
            extra = element;
            return;
        }
    adapter.ExtraCapabilities.push_back(element);
}

// 0x0002: bytes 16-19 the version, the buffer its text (1 to 32 bytes).
void DriverVersion(EmuHalvCommand& c) {
    auto* ruvik = dynamic_cast<EmuDravoRuvik*>(&c.Function);
    if (ruvik == nullptr) return c.Fail(kHalvRcBadOpcode);
    if (c.Input.empty() || c.Input.size() > kDriverTextMax) return c.Fail(kHalvRcInvalid);
    ruvik->DriverVersion.assign({c.Descriptor.Byte(16), c.Descriptor.Byte(17), c.Descriptor.Byte(18), c.Descriptor.Byte(19)});
    ruvik->DriverVersion.insert(ruvik->DriverVersion.end(), c.Input.begin(), c.Input.end());
}

constexpr EmuHalvHandler kRuvikCapsHandlers[] = {
    {kRuvikOpDriverVersion, DriverVersion, true},
    {kRuvikOpRequestResource, RequestResource, true},
};

}  // namespace

std::span<const EmuHalvHandler> DravoRuvikCapsHandlers() { return kRuvikCapsHandlers; }

void DravoRuvikCapsReadKeys(const EmuFunctionDesc& desc, EmuDravoRuvik& function, EmuHalvAdapter& adapter) {
    function.ResourceRefuse = EmuReadFaultKnob(desc, "resource_refuse", {"refused"});
    if (!desc.GetFlag("empr_allowed", true)) adapter.Update.EmpAllowed = false;
    // The 100G firmware's lists carry 0x0077 with number 1; a second element with 0 ends the restriction.
    if (!desc.GetFlag("reset_restrict", true)) AddCapability(adapter, kRuvikCapResetRestrict, 0);
    for (const auto& [name, value] : desc.Options) {
        if (name.rfind("fwcap_", 0) != 0) continue;
        uint64_t id = 0, fields[3] = {};
        bool ok = ParseMachineNumber(name.substr(6), 0, 0xFFFF, &id);
        size_t at = 0;
        for (int n = 0; ok && n < 3 && at <= value.size(); ++n) {
            const size_t end = std::min(value.find('/', at), value.size());
            ok = ParseMachineNumber(value.substr(at, end - at), 0, 0xFFFFFFFF, &fields[n]);
            at = end + 1;
        }
        if (!ok || at <= value.size()) {
            desc.Refuse(name + ": fwcap_ID=NUMBER[/LOGICAL[/PHYSICAL]], 32-bit numbers");
            continue;
        }
        AddCapability(adapter, static_cast<uint16_t>(id), static_cast<uint32_t>(fields[0]),
                      static_cast<uint32_t>(fields[1]), static_cast<uint32_t>(fields[2]));
    }
}

}  // namespace emu

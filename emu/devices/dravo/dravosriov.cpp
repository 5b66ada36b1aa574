// The 10G model's virtual functions on the bus and the indirect VF configuration access (dravosriov.h).
#include "devices/dravo/dravosriov.h"

#include <algorithm>
#include <string>

#include "devices/dravo/dravomodel.h"
#include "devices/emusriov.h"
#include "emupci.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

// Keeps the virtual functions on the emulated bus in step with the VF enable bit of the physical
// function's SR-IOV capability, and gives that function a register window into their configuration
// space. A configuration write that changes the bit adds or removes the bus functions. The list
// VfLocations ties the parts together: enabling fills it, disabling empties it, and the window
// looks its target up there.
uint32_t SriovField(const EmuPciFunction& f, uint32_t field, int width) {
    return f.Read(f.SriovCapability + field, width);
}

// The VF device ID of a PF's generation: the device-ID table's first VF row of the generation's VF
// MAC type (olvan has none: 0).
uint16_t SriovTableVfDevice(uint32_t pf_mac_type) {
    constexpr std::pair<uint32_t, uint32_t> kVfOf[] = {{2, 3}, {4, 5}, {6, 9}, {7, 10}, {8, 11}, {12, 13}};
    const auto* pair = std::find_if(std::begin(kVfOf), std::end(kVfOf),
                                    [&](const auto& p) { return p.first == pf_mac_type; });
    // 0 also results when the table has no row for the paired type; SriovAddVfs then adds nothing.
    if (pair == std::end(kVfOf)) return 0;
    for (const KOP_DEVICE_ID_ROW& row : Global_KopDeviceIdTable)
        if (row.Module == 3 && row.DravoMacType == pair->second) return row.DeviceId;
    return 0;
}

void SriovRemoveVfs(EmuDravoModel& pf) {
    EmuPciBus& bus = pf.Host().Component<EmuPciBus>();
    for (uint32_t packed : pf.VfLocations) bus.RemoveFunction(EmuPciLocation::FromPacked(packed));
    // An empty list is what DravoSriovConfigWritten takes as "VFs off", so it must not outlive the
    // removed functions.
    pf.VfLocations.clear();
}

void SriovAddVfs(EmuDravoModel& pf) {
    EmuPciFunction& f = pf.Pci();
    // A device ID in the capability wins; the table is asked when that field reads 0.
    const uint32_t device = SriovField(f, kSriovVfDevice, 2) != 0 ? SriovField(f, kSriovVfDevice, 2)
                                                                  : SriovTableVfDevice(pf.Variant().MacType);
    if (device == 0 || pf.Variant().Vf) return;
    // The smallest limit wins: NumVFs 8 with TotalVFs 4 gives at most 4 VFs.
    const uint32_t count = std::min({SriovField(f, kSriovNumVfs, 2), SriovField(f, kSriovTotalVfs, 2), dravoreg::kMaxVfs});
    EmuPciBus& bus = pf.Host().Component<EmuPciBus>();
    const uint32_t own = f.Location.Packed();
    for (uint32_t i = 0; i < count; ++i) {
        const EmuPciLocation where = EmuPciLocation::FromPacked(DravoVfLocation(pf, i));
        // A location a function of the machine already holds (the PF's own among them) gets no VF.
        if (where.Packed() == own || bus.Find(where) != nullptr) continue;
        bus.AddFunction(EmuVfFunctionDesc(f, where, i, device, "dravo_vf"));
        pf.VfLocations.push_back(where.Packed());
    }
}

// The VF configuration dword that 0x11088 names; null when the access is off or the VF is not there.
EmuPciFunction* IndirectTarget(EmuDravoModel& pf, uint32_t* offset) {
    // Bit 31 turns the access on, bits 23:16 index VfLocations and bits 11:2 pick the dword:
    // 0x80020010 reaches entry 2 at offset 0x10.
    const uint32_t address = pf.Peek(dravoreg::kVfConfigAddress);
    if ((address & 0x80000000u) == 0) return nullptr;
    const uint32_t vf = (address >> 16) & 0xFF;
    if (vf >= pf.VfLocations.size()) return nullptr;
    *offset = address & 0xFFC;
    return pf.Host().Component<EmuPciBus>().FindPacked(pf.VfLocations[vf]);
}

uint32_t IndirectDataRead(EmuDravoModel& pf, EmuRegAt, uint32_t) {
    uint32_t offset = 0;
    EmuPciFunction* vf = IndirectTarget(pf, &offset);
    // With no target the read gives all ones, as a PCI configuration read of an absent function
    // does; a write without a target is dropped.
    if (vf == nullptr) return 0xFFFFFFFFu;
    return pf.Host().Component<EmuPciBus>().ReadConfig(vf->Location, offset, 4);
}

void IndirectDataWritten(EmuDravoModel& pf, EmuRegAt, uint32_t value) {
    uint32_t offset = 0;
    if (EmuPciFunction* vf = IndirectTarget(pf, &offset))
        pf.Host().Component<EmuPciBus>().WriteConfig(vf->Location, offset, 4, value);
}

constexpr EmuDravoRegRow kDravoSriovRows[] = {
    {.Name = "indirect VF configuration address", .Offset = dravoreg::kVfConfigAddress},
    {.Name = "indirect VF configuration data",
     .Offset = dravoreg::kVfConfigData,
     .Flags = kEmuRegHookStores,
     .Read = IndirectDataRead,
     .Write = IndirectDataWritten},
};

}  // namespace

EmuDravoRegRows DravoSriovRegisterRows() { return kDravoSriovRows; }

uint32_t DravoVfLocation(EmuDravoModel& pf, uint32_t index) { return EmuSriovVfLocation(pf.Pci(), index); }

void DravoSriovConfigWritten(EmuDravoModel& pf, uint32_t offset, int width) {
    const EmuPciFunction& f = pf.Pci();
    if (f.SriovCapability == 0) return;
    const uint32_t control = f.SriovCapability + kSriovControl;
    // Only a write that covers the control field's low byte goes on: four bytes from control - 2
    // do, two bytes from there end just before it.
    if (offset > control || offset + static_cast<uint32_t>(width) <= control) return;
    // The bit is read back from the capability, so this hook has to run after the write has been
    // stored.
    const bool enable = (SriovField(f, kSriovControl, 1) & kSriovVfEnable) != 0;
    // No change of state, no work: a new NumVFs written while VFs exist leaves the present set
    // alone until VF enable is cleared and set again.
    if (enable == !pf.VfLocations.empty()) return;
    SriovRemoveVfs(pf);
    if (enable) SriovAddVfs(pf);
}

// Goes from a VF's packed location through the parent location its model holds to the physical
// function's model. The result is null when the location is empty, holds something other than a
// VF, or the parent is not on the bus.
EmuDravoModel* DravoVfParent(EmuHost& host, uint32_t vf_packed) {
    EmuPciBus& bus = host.Component<EmuPciBus>();
    EmuPciFunction* vf = bus.FindPacked(vf_packed);
    auto* role = vf != nullptr ? dynamic_cast<EmuDravoVfFunction*>(vf->Model.get()) : nullptr;
    if (role == nullptr) return nullptr;
    EmuPciFunction* pf = bus.FindPacked(role->Parent);
    return pf != nullptr ? dynamic_cast<EmuDravoModel*>(pf->Model.get()) : nullptr;
}

}  // namespace emu

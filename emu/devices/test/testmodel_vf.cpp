// The test device's virtual functions: enabling adds test-model functions to the bus, frames a
// virtual function sends to a sibling's station address are switched to it, and the physical
// function writes each virtual function's mailbox (testmodel.h).
#include <string>

#include "devices/test/testmodel.h"
#include "emuhost.h"
#include "emupci.h"
#include "emuwire.h"

namespace emu {

namespace {

// Looked up anew at each use, as the bus may have removed the function by then; null when there is
// none at that location or when another kind of model drives it.
EmuTestDeviceModel* EmuVfModelAt(EmuHost& host, uint32_t packed) {
    EmuPciFunction* function = host.Component<EmuPciBus>().FindPacked(packed);
    if (function == nullptr || !function->Model) return nullptr;
    return dynamic_cast<EmuTestDeviceModel*>(function->Model.get());
}

}  // namespace

// Virtual functions take consecutive routing IDs, starting kVfRoutingOffset past the physical
// function's own. VfRead reports the same layout, with a step of 1.
uint32_t EmuTestDeviceModel::VfLocation(uint32_t index) const {
    const EmuPciLocation& pf = Function_.Location;
    return EmuPciLocation::FromRoutingId(pf.Segment, pf.RoutingId() + kVfRoutingOffset + index).Packed();
}

bool EmuTestDeviceModel::VfRead(uint32_t dword, uint32_t* value) {
    if (dword == kVfSupported) {
        *value = VfSupported;
    } else if (dword == kVfControl) {
        *value = VfControl;
    } else if (dword == kVfLayout) {
        *value = kVfRoutingOffset << 16 | 1;
    } else if (dword >= kVfMailboxOut && dword < kVfMailboxOut + 4 * kMaxVfs) {
        *value = 0;
    } else if (dword == kVfMailbox) {
        *value = VfMailboxValue;
    } else {
        return false;
    }
    return true;
}

bool EmuTestDeviceModel::VfWrite(uint32_t dword, uint32_t value) {
    if (dword == kVfControl) {
        // The low byte is the wanted count, which VfEnable cuts to VfSupported.
        VfEnable(value & 0xFF, (value & kVfEnable) != 0);
    } else if (dword >= kVfMailboxOut && dword < kVfMailboxOut + 4 * kMaxVfs) {
        const uint32_t index = (dword - kVfMailboxOut) / 4;
        // Each of these mailbox writes asks the fault knob, even one for a function that isn't
        // enabled; such a write is dropped.
        if (VfMailboxDead.Take() < 0 && index < VfLocations.size()) {
            if (EmuTestDeviceModel* vf = EmuVfModelAt(Host_, VfLocations[index])) vf->VfMailboxValue = value;
        }
    } else if (dword != kVfSupported && dword != kVfLayout && dword != kVfMailbox) {
        return false;
    }
    return true;
}

// Removes the present virtual functions first, so writing the control register again rebuilds
// them. VfControl reads 0 until all were added and stays 0 when enabling is turned down, which
// tells software that none exist.
void EmuTestDeviceModel::VfEnable(uint32_t count, bool enable) {
    EmuPciBus& bus = Host_.Component<EmuPciBus>();
    for (uint32_t packed : VfLocations) bus.RemoveFunction(EmuPciLocation::FromPacked(packed));
    VfLocations.clear();
    VfControl = 0;
    // VfParent is 0xFFFFFFFF on a physical function; a virtual one can't have virtual functions of
    // its own.
    if (!enable || VfParent != 0xFFFFFFFF) return;
    if (count > VfSupported) count = VfSupported;
    const EmuBar* window = nullptr;
    for (const auto& bar : Function_.Bars) {
        if (bar.Index == 0 && bar.Kind != EmuBarKind::Io) window = &bar;
    }
    if (window == nullptr) return;
    const uint64_t base = window->Address;
    const uint64_t size = window->Size;
    // Windows are at least 1 MiB apart and follow the physical function's: base 0xF0000000 and
    // size 0x20000 put function 0 at 0xF0100000 and function 1 at 0xF0200000.
    const uint64_t step = size > 0x100000 ? size : 0x100000;
    const char* kind = window->Kind == EmuBarKind::Mem64 ? "mem64" : "mem32";
    const uint32_t identity = Identity_;
    const uint32_t own = Function_.Location.Packed();
    for (uint32_t i = 0; i < count; ++i) {
        const EmuPciLocation where = EmuPciLocation::FromPacked(VfLocation(i));
        EmuFunctionDesc desc;
        desc.Segment = where.Segment;
        desc.Bus = where.Bus;
        desc.Device = where.Device;
        desc.Function = where.Function;
        desc.Where = "virtual function " + std::to_string(i);
        desc.Options["vendor"] = EmuMachineHex(identity & 0xFFFF);
        desc.Options["device"] = EmuMachineHex(identity >> 16);
        desc.Options["model"] = "test";
        desc.Options["bar0"] = std::string(kind) + ":" + EmuMachineHex(base + (i + 1) * step) + ":" + EmuMachineHex(size);
        desc.Options["wire"] = "loopback";
        desc.Options["ring_depth"] = std::to_string(kVfRingDepth);
        desc.Options["vf_parent"] = EmuMachineHex(own);
        bus.AddFunction(desc);
        VfLocations.push_back(where.Packed());
    }
    VfControl = count | kVfEnable;
}

// True means that a sibling owns the destination address and the frame is dealt with, even when
// VfSwitchDead drops it. False, as for a physical function, means that the frame went nowhere yet.
bool EmuTestDeviceModel::VfSwitch(const std::vector<uint8_t>& frame) {
    if (VfParent == 0xFFFFFFFF || frame.size() < 6) return false;
    EmuTestDeviceModel* parent = EmuVfModelAt(Host_, VfParent);
    if (parent == nullptr) return false;
    const uint32_t low = static_cast<uint32_t>(frame[0] | frame[1] << 8 | frame[2] << 16) |
                         static_cast<uint32_t>(frame[3]) << 24;
    const uint32_t high = static_cast<uint32_t>(frame[4] | frame[5] << 8);
    const uint32_t own = Function_.Location.Packed();
    for (uint32_t packed : parent->VfLocations) {
        // A frame sent to the function's own address isn't switched back to it.
        if (packed == own) continue;
        EmuTestDeviceModel* sibling = EmuVfModelAt(Host_, packed);
        if (sibling == nullptr || sibling->MacLow != low || sibling->MacHigh != high) continue;
        if (parent->VfSwitchDead.Take() < 0) {
            EmuWireFrame switched;
            switched.Bytes = frame;
            ++parent->VfFramesSwitched;
            // Handed straight to the sibling's Receive, not over the wire.
            sibling->Receive(switched);
        }
        return true;
    }
    return false;
}

}  // namespace emu

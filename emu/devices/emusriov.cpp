// The machine line of an added virtual function (emusriov.h).
#include "devices/emusriov.h"

namespace emu {

// The IDs and the revision are read from the PF's config space during the call, so that must be
// filled in first; the VF's device ID and model come from the caller.
EmuFunctionDesc EmuVfFunctionDesc(const EmuPciFunction& pf, const EmuPciLocation& where, uint32_t index,
                                  uint32_t device, const std::string& model) {
    EmuFunctionDesc desc;
    desc.Segment = where.Segment;
    desc.Bus = where.Bus;
    desc.Device = where.Device;
    desc.Function = where.Function;
    desc.Where = "virtual function " + std::to_string(index);
    desc.Options["vendor"] = EmuMachineHex(pf.Read(0x00, 2));
    desc.Options["device"] = EmuMachineHex(device);
    desc.Options["subvendor"] = EmuMachineHex(pf.Read(0x2C, 2));
    desc.Options["subdevice"] = EmuMachineHex(pf.Read(0x2E, 2));
    desc.Options["revision"] = EmuMachineHex(pf.Read(0x08, 1));
    desc.Options["model"] = model;
    desc.Options["vf_parent"] = EmuMachineHex(pf.Location.Packed());
    return desc;
}

uint32_t EmuSriovVfLocation(const EmuPciFunction& pf, uint32_t index) {
    const uint32_t packed = pf.Location.Packed();
    const uint32_t offset = pf.Read(pf.SriovCapability + kSriovFirstOffset, 2);
    const uint32_t stride = pf.Read(pf.SriovCapability + kSriovStride, 2);
    // With offset 0x80, stride 2 and index 3 this is 0x10 + 6 = 0x16; a PF packed as 0x2000 then
    // gives 0x9600, its bit 13 becoming bit 15. The mask keeps a large sum out of bit 15.
    const uint32_t bits = ((offset >> 3) + stride * index) & 0x7F;
    return (packed & ~0xFF00u) | bits << 8 | ((packed >> 13) & 1) << 15;
}

}  // namespace emu

// The emulated 40G firmware's PHY commands: the external PHY's registers (0x0628, 0x0629).
#include <span>

#include "devices/brak/brakcommand.h"
#include "devices/brak/brakmodel.h"

namespace emu {

namespace {


// Byte 16 PHY select (1: external), byte 17 device, bytes 20-23 register, bytes 24-27 value.
uint32_t PhyKey(const EmuBrakDescriptor& d) { return uint32_t{d.Byte(17)} << 16 | (d.Dword(20) & 0xFFFF); }

void SetPhyRegister(EmuBrakCommand& c) {
    if (c.Descriptor.Byte(16) != 1) return c.Fail(kBrakRcInvalid);
    c.Function.PhyRegisters[PhyKey(c.Descriptor)] = static_cast<uint16_t>(c.Descriptor.Dword(24));
}

void GetPhyRegister(EmuBrakCommand& c) {
    if (c.Descriptor.Byte(16) != 1) return c.Fail(kBrakRcInvalid);
    std::vector<uint16_t>& pending = c.Function.PhyReadSequence[PhyKey(c.Descriptor)];
    if (!pending.empty()) {
        c.Descriptor.SetDword(24, pending.front());
        pending.erase(pending.begin());
        return;
    }
    auto found = c.Function.PhyRegisters.find(PhyKey(c.Descriptor));
    c.Descriptor.SetDword(24, found == c.Function.PhyRegisters.end() ? 0 : found->second);
}

constexpr EmuBrakHandler kPhyHandlers[] = {
    {0x0628, SetPhyRegister, false},
    {0x0629, GetPhyRegister, false},
};

}  // namespace

std::span<const EmuBrakHandler> BrakPhyHandlers() { return kPhyHandlers; }

}  // namespace emu

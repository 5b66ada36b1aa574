// The emulated 40G firmware's answer to the self-tests' loopback set-up: command 0x0618 with
// loopback type 3 (brakdiag.h); every other type goes to the PHY area's handler.
#include "devices/brak/brakcommand.h"
#include "devices/brak/brakrecords.h"
#include "devices/brak/braklink.h"

namespace emu {

namespace {

constexpr uint8_t kFwDiagLoopType = 3;

void FwDiagLoopback(EmuBrakCommand& c) {
    const auto p = BrakParamsAs<EmuBrakLoopbackParams>(c.Descriptor);
    if (p.Type != kFwDiagLoopType) {
        for (const EmuBrakHandler& row : BrakPhyHandlers()) {
            if (row.Opcode == c.Descriptor.Opcode) row.Run(c);
        }
        return;
    }
    const uint8_t kind = p.Kind;
    if (kind > 1) return c.Fail(kBrakRcInvalid);
    const uint8_t mode = kind == 0 ? 1 : 2;  // MAC or PHY loopback
    BrakLinkSetLoopback(c.Function, EmuBrakLoopSource::Firmware, mode);
    c.Function.PhyBus.LoopbackType = kFwDiagLoopType;
    c.Function.PhyBus.FirmwareLoopback = mode;
}

constexpr EmuBrakHandler kBrakDiagHandlers[] = {
    {kBrakOpSetLoopback, FwDiagLoopback, false, true},  // other loopback types go to the PHY area's row
};

}  // namespace

std::span<const EmuBrakHandler> BrakDiagHandlers() { return kBrakDiagHandlers; }

}  // namespace emu

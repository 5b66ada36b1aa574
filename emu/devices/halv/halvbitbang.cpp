// The 100G adapter's RDA window and bit-bang register. Behaviour in emubitbang.h.
#include "devices/halv/halvbitbang.h"

#include "devices/halv/halvmodel.h"

namespace emu {

// The state is built by whichever function of the adapter gets here first, with that function's
// host. The lambda holds the adapter by reference and returns its Flash without a copy, so the
// adapter must outlive it.
EmuBitBang& HalvBitBang(EmuHalvModel& function) {
    EmuHalvAdapter& a = function.Adapter();
    if (!a.BitBang) a.BitBang = std::make_shared<EmuBitBang>(function.Host(), [&a]() -> const EmuFlashBytes& {
        return a.Flash;
    });
    return *a.BitBang;
}

EmuSpiFlash& HalvBitBangChip(EmuHalvModel& function) { return HalvBitBang(function).Chip(); }

// Reaches the state shared through the adapter, so the setting also holds for its other functions.
void HalvBitBangSetWindowStuck(EmuHalvModel& function, bool stuck) { HalvBitBang(function).SetWindowStuck(stuck); }

namespace {

// One row spans the whole window, four bytes per register, with kEnd exclusive.
constexpr HalvRegRow kBitBangRows[] = {
    {.Name = "RDA window",
     .Offset = EmuBitBang::kFirst,
     .Count = (EmuBitBang::kEnd - EmuBitBang::kFirst) / 4,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuHalvModel& function, EmuRegAt at, uint32_t) { return HalvBitBang(function).Read(at.Offset); },
     .Write =
         [](EmuHalvModel& function, EmuRegAt at, uint32_t value) { HalvBitBang(function).Write(at.Offset, value); }},
};

}  // namespace

std::span<const HalvRegRow> HalvBitBangRegisterRows() { return kBitBangRows; }

}  // namespace emu

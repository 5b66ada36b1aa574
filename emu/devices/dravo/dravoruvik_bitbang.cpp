// Ruvik's RDA window and bit-bang register (the kit's, emubitbang.h) in front of the adapter's flash
// chip: one per adapter, kept with the firmware's state.
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoregs.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/emubitbang.h"
#include "emuhost.h"

namespace emu {

void DravoRuvikBitBangReadKeys(const EmuFunctionDesc& desc, EmuDravoRuvik& function, EmuHalvAdapter& adapter) {
    if (!adapter.BitBang) {
        EmuHalvAdapter* a = &adapter;
        adapter.BitBang = std::make_shared<EmuBitBang>(function.Host(), [a]() -> const EmuFlashBytes& {
            a->Materialise();
            return a->Flash;
        });
    }
    adapter.BitBang->ReadKeys(desc);
    function.BitBang = adapter.BitBang;
}

namespace {

// On other generations the window's registers hold what is written, as registers without a row.
const EmuDravoRegRow kRuvikBitBangRows[] = {
    {.Name = "RDA window",
     .Offset = EmuBitBang::kFirst,
     .Count = (EmuBitBang::kEnd - EmuBitBang::kFirst) / 4,
     .Flags = kEmuRegHookStores,
     .Read =
         [](EmuDravoModel& f, EmuRegAt at, uint32_t stored) {
             return f.Ruvik ? f.Ruvik->BitBang->Read(at.Offset) : stored;
         },
     .Write =
         [](EmuDravoModel& f, EmuRegAt at, uint32_t value) {
             if (f.Ruvik) return f.Ruvik->BitBang->Write(at.Offset, value);
             f.Regs().Poke(at.Offset, value);
         }},
};

}  // namespace

EmuDravoRegRows DravoRuvikBitBangRegisterRows() { return kRuvikBitBangRows; }

}  // namespace emu

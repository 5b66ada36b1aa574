#include "devices/brak/brakspi.h"

#include "devices/brak/brakstate.h"

namespace emu {

std::unique_ptr<EmuSpiController> BrakSpiMake(EmuHost& host, EmuBrakAdapter& adapter, const EmuFunctionDesc& desc) {
    EmuSpiControllerLayout layout;
    layout.Command = 0xB70F4;
    layout.Address = 0xB70F8;
    layout.Length = 0xB70FC;
    layout.WriteFifo = 0xB7100;
    layout.ReadFifo = 0xB7300;
    layout.Start = 0xB7020;
    layout.Status = 0xB7024;
    layout.Read = 0x11000;
    layout.Write = 0x21000;
    layout.Erase = 0x41000;
    EmuSpiControllerFlash flash;
    flash.Bytes = &adapter.Flash;
    flash.Open = [&adapter] { return adapter.Blank || adapter.ProgrammingMode; };
    flash.Program = [&adapter](uint32_t at, uint8_t byte) { adapter.Chip->HardwareProgram(at, byte); };
    flash.Changed = [&adapter] { adapter.Dirty = true; };
    return std::make_unique<EmuSpiController>(host, layout, std::move(flash), desc);
}

}  // namespace emu

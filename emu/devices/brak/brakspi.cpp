#include "devices/brak/brakspi.h"

#include "devices/brak/brakmodel.h"
#include "devices/brak/brakstate.h"

namespace emu {

namespace {

constexpr uint32_t kSpiCommand = 0xB70F4, kSpiAddress = 0xB70F8, kSpiLength = 0xB70FC, kSpiWriteFifo = 0xB7100,
                   kSpiReadFifo = 0xB7300, kSpiStart = 0xB7020, kSpiStatus = 0xB7024;

// The controller's registers; on a PF without one they hold what is written, as plain registers.
uint32_t SpiRead(EmuBrakModel& f, EmuRegAt at, uint32_t stored) {
    if (EmuSpiController* spi = f.Spi()) return spi->Read(at.Offset);
    BrakLinkPoll(f);
    return BrakDiagRead(f, at.Offset, stored);
}

void SpiWrite(EmuBrakModel& f, EmuRegAt at, uint32_t value) {
    if (EmuSpiController* spi = f.Spi()) return spi->Write(at.Offset, value);
    BrakLinkPoll(f);
    f.Poke(at.Offset, value);
}

constexpr uint32_t kSpiFlags = kEmuRegHookStores | brakreg::kQuietRead | brakreg::kQuietWrite;
constexpr EmuBrakRegRow kSpiRegisters[] = {
    {.Name = "SPI start", .Offset = kSpiStart, .Flags = kSpiFlags, .Read = SpiRead, .Write = SpiWrite},
    {.Name = "SPI status", .Offset = kSpiStatus, .Flags = kSpiFlags, .Read = SpiRead, .Write = SpiWrite},
    {.Name = "SPI command", .Offset = kSpiCommand, .Flags = kSpiFlags, .Read = SpiRead, .Write = SpiWrite},
    {.Name = "SPI address", .Offset = kSpiAddress, .Flags = kSpiFlags, .Read = SpiRead, .Write = SpiWrite},
    {.Name = "SPI length", .Offset = kSpiLength, .Flags = kSpiFlags, .Read = SpiRead, .Write = SpiWrite},
    {.Name = "SPI write FIFO", .Offset = kSpiWriteFifo, .Flags = kSpiFlags, .Read = SpiRead, .Write = SpiWrite},
    {.Name = "SPI read FIFO", .Offset = kSpiReadFifo, .Flags = kSpiFlags, .Read = SpiRead, .Write = SpiWrite},
};

}  // namespace

EmuBrakRegRows BrakSpiRegisterRows() { return kSpiRegisters; }

std::unique_ptr<EmuSpiController> BrakSpiMake(EmuHost& host, EmuBrakAdapter& adapter, const EmuFunctionDesc& desc) {
    EmuSpiControllerLayout layout;
    layout.Command = kSpiCommand;
    layout.Address = kSpiAddress;
    layout.Length = kSpiLength;
    layout.WriteFifo = kSpiWriteFifo;
    layout.ReadFifo = kSpiReadFifo;
    layout.Start = kSpiStart;
    layout.Status = kSpiStatus;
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

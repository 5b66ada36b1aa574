/*
 * Routes the seven SPI register offsets to a function's flash controller or, when Spi() gives
 * null, to plain register storage. The rows share one read and one write hook, which make that
 * choice on each access. BrakSpiMake builds the controller over the adapter's shared flash, with
 * callbacks that tie its writes to the adapter's mode, chip and store state.
 */
#include "devices/brak/brakspi.h"

#include "devices/brak/brakmodel.h"
#include "devices/brak/brakstate.h"

namespace emu {

namespace {

constexpr uint32_t kSpiCommand = spictl::kCommand, kSpiAddress = spictl::kAddress, kSpiLength = spictl::kLength,
                   kSpiWriteFifo = spictl::kWriteFifo, kSpiReadFifo = spictl::kReadFifo, kSpiStart = spictl::kStart,
                   kSpiStatus = spictl::kStatus;

// The controller's registers; on a PF without one they hold what is written, as plain registers.
uint32_t SpiRead(EmuBrakModel& f, EmuRegAt at, uint32_t stored) {
    if (EmuSpiController* spi = f.Spi()) return spi->Read(at.Offset);
    // The rows' quiet flags skip the usual look at the link, so the plain-register path does it
    // here.
    BrakLinkPoll(f);
    return BrakDiagRead(f, at.Offset, stored);
}

void SpiWrite(EmuBrakModel& f, EmuRegAt at, uint32_t value) {
    if (EmuSpiController* spi = f.Spi()) return spi->Write(at.Offset, value);
    BrakLinkPoll(f);
    // With kEmuRegHookStores the hook itself must store the value, or a later read would miss it.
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
    const EmuSpiControllerLayout layout = EmuAdapterSpiLayout(0);
    EmuSpiControllerFlash flash;
    // Points at the container, not its bytes, so a later build or load that refills Flash stays
    // visible; the adapter must outlive the controller.
    flash.Bytes = &adapter.Flash;
    // Evaluated at each call, so a change of programming mode applies without a new controller.
    flash.Open = [&adapter] { return adapter.Blank || adapter.ProgrammingMode; };
    flash.Program = [&adapter](uint32_t at, uint8_t byte) { adapter.Chip->HardwareProgram(at, byte); };
    flash.Changing = [&adapter] { adapter.ClaimForWrite(); };  // under the store's lock, on what another run kept
    flash.Changed = [&adapter] { adapter.Dirty = true; };
    return std::make_unique<EmuSpiController>(host, layout, std::move(flash), desc);
}

}  // namespace emu

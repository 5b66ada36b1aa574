// A register-driven SPI flash controller in front of an adapter's serial-flash chip, for any family's
// model: a command block (command, address, length), a write FIFO, a read FIFO, a start/busy
// register and a status register at the offsets the model's layout gives.
//
// Registers (32 bits):
//   Command   the layout's read, write or sector-erase code; others fail (status bit 31)
//   Address   flash byte address
//   Length    length in bytes (1-252 for reads and writes; an erase takes the whole 4 KiB sector
//             holding the address)
//   WriteFifo each write queues one dword (bytes in flash order, low byte first)
//   ReadFifo  each read takes the next dword of the last read (0xFFFFFFFF when empty)
//   Start     writing bit 31 starts the command; a read's dword count is in bits 8-13; bit 31 reads
//             1 while the command runs
//   Status    status of the last command: bit 31 error, bit 30 data size mismatch
// A read or write whose FIFO dwords (write) or start-word count (read) differ from the length's
// dword count ends with a mismatch; a transfer or sector outside the flash ends with an error, and
// so does, on a layout with a block size, a read or write longer than a block or crossing from one
// block into the next;
// writes and erases while the flash is not open to software (the firmware owns it) end with an
// error. Writes program the chip (bits only go from 1 to 0). Reads and writes finish at once, an
// erase after 20 ms of virtual time.
//
// Machine keys (on the adapter's function line):
//   spi_fault=SHAPE[:N][@SKIP]  the next N started commands (default: every one) after the first
//                               SKIP (default 0) end as SHAPE: "busy" (the controller stays busy
//                               and the command does nothing), "error" (status bit 31) or
//                               "mismatch" (status bit 30); nothing is changed in the flash
//   spi_busy_ms=MS              the controller reads busy for the first MS ms of the run
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "devices/emuflashbytes.h"

namespace emu {

class EmuHost;
struct EmuFunctionDesc;

// Where a model puts the controller's registers and which command codes it takes.
struct EmuSpiControllerLayout {
    uint32_t Command = 0, Address = 0, Length = 0, WriteFifo = 0, ReadFifo = 0, Start = 0, Status = 0;
    uint32_t Read = 0, Write = 0, Erase = 0;
    uint32_t Block = 0;  // bytes; a read or write must stay inside one block (0: no such rule)
};

// The registers and command codes the 40G, 100G and newest 10G adapters share for their flash
// controller.
namespace spictl {
constexpr uint32_t kCommand = 0xB70F4, kAddress = 0xB70F8, kLength = 0xB70FC, kWriteFifo = 0xB7100,
                   kReadFifo = 0xB7300, kStart = 0xB7020, kStatus = 0xB7024;
}  // namespace spictl

// That shared layout, with `block` the block rule (0: none).
EmuSpiControllerLayout EmuAdapterSpiLayout(uint32_t block);

// The flash the controller works on.
struct EmuSpiControllerFlash {
    EmuFlashBytes* Bytes = nullptr;
    std::function<bool()> Open;                         // software may write and erase now
    std::function<void(uint32_t, uint8_t)> Program;    // programs one byte on the chip
    std::function<void()> Changing;                     // optional: the flash content is about to change
    std::function<void()> Changed;                      // the flash content changed
    std::function<bool()> ReadFails;                    // optional: this read ends with an error
};

class EmuSpiController {
public:
    enum class FaultShape { None, Busy, Error, Mismatch };
    static constexpr uint32_t kBusy = 0x80000000;
    static constexpr uint32_t kError = 0x80000000, kMismatch = 0x40000000;

    EmuSpiController(EmuHost& host, const EmuSpiControllerLayout& layout, EmuSpiControllerFlash flash,
                     const EmuFunctionDesc& desc);

    // Whether the register is the controller's; reads and writes of its registers.
    bool Owns(uint32_t offset) const;
    uint32_t Read(uint32_t offset);
    void Write(uint32_t offset, uint32_t value);
    void PowerReset();

    // Fault knobs.
    FaultShape Fault = FaultShape::None;
    uint32_t FaultSkip = 0;       // started commands still run normally before the fault starts
    uint32_t FaultRemaining = 0;  // commands still affected unless FaultForever
    bool FaultForever = true;
    uint64_t BusyUntilNs = 0;  // reads busy until then (UINT64_MAX: until a power reset)
    uint64_t EraseNs = 20'000'000;

    // What happened.
    uint32_t Reads = 0, Writes = 0, Erases = 0;  // commands started
    uint32_t Failed = 0;                         // ended with error or mismatch
    std::vector<uint32_t> Starts;                // every value written to the start register

private:
    void Start(uint32_t value);
    FaultShape TakeFault();
    uint32_t Finish(uint32_t start);  // runs the command, answers the status

    EmuHost& Host_;
    EmuSpiControllerLayout Layout_;
    EmuSpiControllerFlash Flash_;
    uint32_t Command_ = 0, Address_ = 0, Length_ = 0, Status_ = 0;
    std::vector<uint32_t> WriteFifo_;
    std::deque<uint32_t> ReadFifo_;
};

}  // namespace emu

// The second 40G generation's SPI flash controller, in front of the adapter's serial-flash chip:
// a command block (command, address, length), a write FIFO, a read FIFO, a start/busy register
// and a status register. Only second-generation PFs (MAC type 0x50003 in the device-ID table)
// carry it.
//
// Registers (32 bits):
//   0xB70F4 command: 0x11000 read, 0x21000 write, 0x41000 sector erase; others fail (status bit 31)
//   0xB70F8 flash byte address
//   0xB70FC length in bytes (1-252 for reads and writes; an erase takes the whole 4 KiB sector
//           holding the address)
//   0xB7100 write FIFO: each write queues one dword (bytes in flash order, low byte first)
//   0xB7300 read FIFO: each read takes the next dword of the last read (0xFFFFFFFF when empty)
//   0xB7020 start/busy: writing bit 31 starts the command; a read's dword count is in bits 8-13;
//           bit 31 reads 1 while the command runs
//   0xB7024 status of the last command: bit 31 error, bit 30 data size mismatch
// A read or write whose FIFO dwords (write) or start-word count (read) differ from the length's
// dword count ends with a mismatch; a transfer or sector outside the flash ends with an error;
// writes and erases in normal mode (the firmware owns the flash) end with an error. Writes program
// the chip (bits only go from 1 to 0). Reads and writes finish at once, an erase after 20 ms of
// virtual time.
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
#include <string>
#include <vector>

namespace emu {

class EmuHost;
struct EmuFunctionDesc;
struct EmuBrakAdapter;

namespace brakspireg {
constexpr uint32_t kCommand = 0xB70F4;
constexpr uint32_t kAddress = 0xB70F8;
constexpr uint32_t kLength = 0xB70FC;
constexpr uint32_t kWriteFifo = 0xB7100;
constexpr uint32_t kReadFifo = 0xB7300;
constexpr uint32_t kStart = 0xB7020;
constexpr uint32_t kStatus = 0xB7024;
constexpr uint32_t kRead = 0x11000, kWrite = 0x21000, kErase = 0x41000;
constexpr uint32_t kBusy = 0x80000000;
constexpr uint32_t kError = 0x80000000, kMismatch = 0x40000000;
}  // namespace brakspireg

class EmuBrakSpi {
public:
    enum class FaultShape { None, Busy, Error, Mismatch };

    EmuBrakSpi(EmuHost& host, EmuBrakAdapter& adapter, const EmuFunctionDesc& desc);

    // Whether the register is the controller's; reads and writes of its registers.
    static bool Owns(uint32_t offset);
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
    EmuBrakAdapter& Adapter_;
    uint32_t Command_ = 0, Address_ = 0, Length_ = 0, Status_ = 0;
    std::vector<uint32_t> WriteFifo_;
    std::deque<uint32_t> ReadFifo_;
};

}  // namespace emu

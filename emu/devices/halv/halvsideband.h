// The sideband register space of the emulated 100G adapter: the registers of the devices behind the
// MAC (PHY timers, port and quad blocks), reached by the firmware's sideband request 0x0C00.
//
// Request (the command's buffer, 12 bytes to read, 16 to write): byte 0 destination device, byte 2
// operation (0 read, 1 write), bytes 6-7 address bits 15-0, bytes 8-11 address bits 31-16, bytes
// 12-15 the data of a write. A read answers the 12 bytes with the data in bytes 4-7.
//
// Each destination has a register file of its own (a register never written reads 0). A hook over
// an address range of one destination takes the reads and writes of that range instead (the PTP
// model hangs the PHY timers there); a hook answers false to leave the access to the register file.
// Knobs fail the requests of a destination, or the Nth request from now, with a return code.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <vector>

namespace emu {

struct EmuHalvHandler;

class EmuHalvSideband {
public:
    // Hooks: read fills value, write takes it; false leaves the access to the register file.
    using ReadHook = std::function<bool(uint8_t destination, uint32_t address, uint32_t& value)>;
    using WriteHook = std::function<bool(uint8_t destination, uint32_t address, uint32_t value)>;

    // One request as the firmware received it.
    struct Request {
        uint8_t Destination = 0;
        uint8_t Opcode = 0;  // 0 read, 1 write
        uint32_t Address = 0;
        uint32_t Data = 0;  // written, or read back
    };

    // The access of one request (hooks first, then the register file).
    uint32_t Read(uint8_t destination, uint32_t address);
    void Write(uint8_t destination, uint32_t address, uint32_t value);

    // The register file alone, without hooks or records (tests, models).
    uint32_t Peek(uint8_t destination, uint32_t address) const;
    void Poke(uint8_t destination, uint32_t address, uint32_t value) { Files_[Key(destination, address)] = value; }

    // Adds a hook over [first, last] of a destination; later hooks are asked first.
    void AddHook(uint8_t destination, uint32_t first, uint32_t last, ReadHook read, WriteHook write);
    void ClearHooks() { Hooks_.clear(); }

    // Knobs: requests to these destinations fail with FailCode; so does the request FailAfter
    // requests from now (1: the next one), once, when FailAfter is not 0.
    std::set<uint8_t> FailingDestinations;
    uint32_t FailAfter = 0;
    uint16_t FailCode = 14;  // invalid argument

    // What happened: every request in the order received (failed ones included), and the count.
    std::vector<Request> Requests;
    bool Record = true;
    uint32_t RequestCount = 0;

    // Runs one request message; returns the firmware return code (0 success) and, for a read,
    // the 12-byte answer in answer.
    uint16_t Run(const uint8_t* message, size_t length, std::vector<uint8_t>& answer);

private:
    struct Hook {
        uint8_t Destination;
        uint32_t First, Last;
        ReadHook OnRead;
        WriteHook OnWrite;
    };
    static uint64_t Key(uint8_t destination, uint32_t address) { return uint64_t{destination} << 32 | address; }
    std::map<uint64_t, uint32_t> Files_;
    std::vector<Hook> Hooks_;
};

// The firmware's sideband command (0x0C00), for the handler tables of halvfirmware.cpp.
std::span<const EmuHalvHandler> HalvSidebandHandlers();

}  // namespace emu

// The 10G model's on-chip memories behind indirect windows: the packet buffer memory (FIFO), the
// descriptor cache and the internal memories, and the ULT fuses. A test fills a memory through the
// function's record (DravoMem) and reads what the driver wrote there.
//
// Registers (rows in dravomem.cpp):
//   0x03600 / 0x0C600 FIFO control of the first / second region: a write with bit 30 loads the line
//     (bits 29:0) into the eight data registers at control + 0x10; a write with bit 31 stores the
//     data registers into the line. The control register keeps the line without the command bits
//   0x02F08 / 0x07F08 (olvan) descriptor cache control: a write with bit 23 loads the entry line
//     (the value AND 0xFF7FF800) into the four data registers at 0x02F10 / 0x07F10 and reads clear
//     bit 23 at once
//   0x02F30 internal-memory address (storage); 0x02F34 reads the internal memory at that address
//   0x082CC transmit descriptor cache line (reads with bit 31, ready); 0x082B0 + 4i (4) the line's
//     dwords
//   0x16004 / 0x16008 (olvan) and 0x1603C / 0x16040 (later generations): ULT fuses, read-only
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <tuple>
#include <unordered_map>

#include "devices/dravo/dravoregs.h"
#include "emuhost.h"

namespace emu {

namespace dravoreg {
constexpr uint32_t kFifoFirstControl = 0x03600, kFifoSecondControl = 0x0C600;
constexpr uint32_t kFifoData = 0x10;  // data registers: control + 0x10 + 4k
constexpr uint32_t kFifoDataRegisters = 8;
constexpr EmuRegField kFifoLine{0, 30}, kFifoLoad{30, 1}, kFifoStore{31, 1};
constexpr uint32_t kCacheFirstControl = 0x02F08, kCacheSecondControl = 0x07F08;
constexpr uint32_t kCacheData = 0x08;  // data registers: control + 0x08 + 4k
constexpr uint32_t kCacheDataRegisters = 4;
constexpr uint32_t kCacheLineMask = 0xFF7FF800;
constexpr EmuRegField kCacheBusy{23, 1};
constexpr uint32_t kInternalAddress = 0x02F30, kInternalData = 0x02F34;
constexpr uint32_t kTxCacheLine = 0x082CC, kTxCacheData = 0x082B0;
constexpr EmuRegField kTxCacheReady{31, 1};
constexpr uint32_t kUltOlvanLow = 0x16004, kUltOlvanHigh = 0x16008;
constexpr uint32_t kUltLow = 0x1603C, kUltHigh = 0x16040;
}  // namespace dravoreg

// What one function's memories hold; dwords not in a map read 0.
struct EmuDravoMemState {
    // (control register << 32 | line) -> the line's eight dwords. One lookup per line command: the
    // memory tests touch every dword of the FIFO several times.
    std::unordered_map<uint64_t, std::array<uint32_t, dravoreg::kFifoDataRegisters>> Fifo;
    // (control register, line, data register 0-3) -> dword (olvan's descriptor cache)
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint32_t> Cache;
    std::map<uint32_t, uint32_t> Internal;  // value written to 0x02F30 -> dword
    std::map<uint32_t, uint32_t> TxCache;   // line * 4 + dword -> dword
    // What happened.
    uint32_t CacheCommands = 0;  // olvan descriptor cache loads
};

class EmuDravoMems : public EmuComponent {
public:
    explicit EmuDravoMems(EmuHost&) {}
    EmuDravoMemState& Of(EmuDravoModel& function) { return States_[&function]; }

private:
    std::unordered_map<const EmuDravoModel*, EmuDravoMemState> States_;
};

EmuDravoMemState& DravoMem(EmuDravoModel& function);

}  // namespace emu

// The emulated 10G function's IPsec engine: the receive IP-address table (128 entries of four
// address words), the receive SPI table (1,024 entries: SPI and IP index), the receive key table
// (1,024 entries: four key words, salt, mode) and the transmit table (1,024 entries: four key words,
// salt), reached through staging registers and one index register per direction.
//
// Receive index register 0x08E00: bit 0 engine enable, bits 2:1 the table (1 IP address, 2 SPI,
// 3 key), bits 12:3 the entry; writing bit 31 stores the staging registers into the entry, writing
// bit 30 loads the entry into them. Transmit index register 0x08900: bit 0 engine enable, bits 12:3
// the entry, bit 31 stores. The staging registers: receive address 0x08E04-0x08E10, SPI 0x08E14,
// IP index 0x08E18 (bits 6:0), key 0x08E1C-0x08E28, salt 0x08E2C, mode 0x08E30 (bits 4:0);
// transmit salt 0x08904, key 0x08908-0x08914. The store or load happens at the write; bit 31 or 30
// then reads set for ipsec_busy_reads reads (default 1) and clear after. A reset clears the tables.
//
// The other offload registers hold what is written (receive side coalescing 0x00900, 0x0102C,
// 0x12000, 0x02100, 0x02F00, 0x05480; link security 0x08A04-0x08A28, 0x08F04-0x08F2C, 0x08800,
// 0x08808, 0x08D00; congestion tags 0x04A90, 0x08B00).
//
// Keys: ipsec_busy_reads=N (0-1000). Fault knob ipsec_index=stuck (occasions: stores and loads
// started): the busy bit never clears and nothing is copied.
#pragma once

#include <array>
#include <cstdint>

#include "devices/dravo/dravoregs.h"
#include "devices/emufault.h"

namespace emu {

class EmuDravoModel;
struct EmuFunctionDesc;

struct EmuDravoIpsecSa {
    std::array<uint32_t, 4> Key{};
    uint32_t Salt = 0;
    uint32_t Mode = 0;  // receive only
};

struct EmuDravoOffloadState {
    std::array<std::array<uint32_t, 4>, 128> RxAddress{};
    std::array<uint32_t, 1024> RxSpi{};
    std::array<uint32_t, 1024> RxIpIndex{};
    std::array<EmuDravoIpsecSa, 1024> RxKey{};
    std::array<EmuDravoIpsecSa, 1024> TxKey{};
    uint32_t BusyReads = 1;
    uint32_t RxBusy = 0, TxBusy = 0;  // reads left before the busy bit clears
    bool RxStuck = false, TxStuck = false;
    EmuFaultKnob IndexStuck;  // ipsec_index
    // What happened.
    uint32_t Stores = 0, Loads = 0;
};

void DravoOffloadConfigure(EmuDravoModel& function, const EmuFunctionDesc& desc);
// A function reset: the tables are cleared.
void DravoOffloadReset(EmuDravoModel& function);
EmuDravoRegRows DravoOffloadRegisterRows();

}  // namespace emu

// The gigabit model's packet buffer ("FIFO") and descriptor caches as software reaches them. The
// data path (tambdata.h) moves frames straight between host memory and the wire, so the buffer here
// is a plain store of what software writes through its windows; it survives resets.
//
// Generations (by the shared code's MAC type):
//   generic (1-31): the buffer is mapped as registers, byte b at 0x10000 + b, its size the packet
//     buffer's (64 KB; fesk 40 KB, tambparv.h); bytes past the size read all ones and lose writes.
//     MAC type 31 maps one 4 KB page at 0x10000-0x10FFF, the page in bits 19:0 of 0x3400; it stores
//     whole 16-byte lines: dwords 0-2 of a line are held until dword 3 of the same line is written,
//     which stores the four together (a lone write of dwords 0-2 is lost).
//   Fulvin (32), Hespa (33-35), Yelk (36-38): the line window. 0x3100 is the access control: bits
//     17:0 the byte offset of a 16-byte line (bits 3:0 ignored), bits 29:19 the region select; a
//     write with bit 30 loads the line into the data registers 0x3110, 0x3114, 0x3118, 0x311C (one
//     per dword); a write with bit 31 stores the data registers into the line. The store is the
//     adapter's (the ports of a Hespa part share one buffer). A line past its region's size reads all
//     ones and is not stored. Region sizes:
//       Fulvin: select 0 receive, bits 6:0 + 22:16 of 0x2404 (KB); select 1 transmit, bits 5:0 +
//         21:16 of 0x3404; select 2 the third region, bits 4:0 + 20:16 of 0x3004; power-on 64 KB
//         receive (0x2404 = 0x40), 40 KB transmit (0x3404 = 0x28), no third region.
//       Hespa: select 0 the receive side of all ports with the region shared with manageability,
//         select 1 the transmit side of all ports, each the window's whole reach (256 KB); other
//         selects are empty. Each port's 0x2404 (receive) and 0x3404 (transmit) hold a size code
//         (0-10; power-on 0, 36 KB and 20 KB).
//       Yelk: one range, select 0 only: bits 5:0 and 11:6 of 0x2404 and bits 5:0, 11:6, 17:12,
//         23:18 and 29:24 of 0x3404, in KB, together; power-on 36 KB receive and 2 KB to the host
//         (0x2404 = 0xA4), 20 KB transmit and 2 KB to manageability (0x3404 = 0x02000014).
//   Virtual functions: none.
// Descriptor caches (MAC types 31-38): receive cache 0x6000 + 4d and transmit cache 0x7000 + 4d
//   (d 0-1023) show page p of the cache, p in bits 1:0 of 0x25FC (receive) or 0x35FC (transmit);
//   each cache holds 4 pages of 1024 dwords (adapter-wide), reads and writes through the window. On
//   the other types these offsets are plain registers.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "devices/tamb/tambregs.h"

namespace emu {

class EmuTambModel;

// What the functions of one adapter share.
struct EmuTambFifoShared {
    static constexpr uint32_t kCacheDwords = 4 * 1024;
    std::map<uint32_t, std::array<uint32_t, 4>> Lines;  // by region select << 18 | line offset
    std::vector<uint32_t> RxCache = std::vector<uint32_t>(kCacheDwords);
    std::vector<uint32_t> TxCache = std::vector<uint32_t>(kCacheDwords);
};

struct EmuTambFifoState {
    std::vector<uint32_t> Window;  // generic: the buffer's dwords
    uint32_t HeldLine = UINT32_MAX;  // MAC type 31: the line whose dwords 0-2 are held
    std::array<uint32_t, 3> Held{};
    std::shared_ptr<EmuTambFifoShared> Shared;
    // What happened.
    uint32_t LineLoads = 0, LineStores = 0, Refused = 0;
};

// Sets up the state and the region sizes' power-on values (before they are kept as power-on).
void TambFifoConfigure(EmuTambModel& f);
// Whether a dword of the register window is the generic generations' mapped buffer; its read and
// write (answered ahead of the register rows: the buffer is memory, not registers).
bool TambFifoInWindow(const EmuTambModel& f, uint32_t offset);
uint32_t TambFifoWindowRead(EmuTambModel& f, uint32_t offset);
void TambFifoWindowWrite(EmuTambModel& f, uint32_t offset, uint32_t value);
// A dword of the line window's store (0 for a line never stored); tests read what reached it.
uint32_t TambFifoPeekLine(const EmuTambModel& f, uint32_t control, uint32_t dword);
// The line window's control register and the descriptor caches' windows.
EmuTambRegRows TambFifoRegisterRows();

}  // namespace emu

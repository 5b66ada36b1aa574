// The emulated 40G function's LAN host memory cache as the hardware sees it: the object sizes and
// maxima it reports, the segment descriptors software programs (0xC0200 data high, 0xC0100 data low,
// then 0xC0000 = index | 0x80000000: low bits 0x801 a paged segment whose page holds 512 page
// descriptors, 0x803 a direct 2 MiB segment, 0x800/0x802 cleared), the page-descriptor
// invalidations of 0xC0300, and the object bases (512-byte units) and counts at 0xC6200/0xC6300
// + 4 x PF + 512 x k (k = 0 transmit, 1 receive contexts). A queue's context is found through those
// tables in DMA memory, as the hardware would.
//
// Registers answered: 0xC2004 (transmit object size exponent, 7), 0xC2008 (queue maximum, default
// 1536), 0xC200C (receive object size exponent, 5), 0xC2010 and 0xC2018 (FCoE exponents, 6),
// 0xC2014 and 0xC20D0 (FCoE maxima, default 2048). They ignore writes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace emu {

class EmuBrakModel;

struct EmuBrakSegment {
    bool Valid = false;
    bool Paged = false;
    uint64_t Page = 0;  // physical address of the direct page or of the page-descriptor page
};

struct EmuBrakHmcState {
    // Knobs.
    uint32_t QueueMax = 1536;
    uint32_t FcoeMax = 2048;
    // What software programmed.
    std::map<uint32_t, EmuBrakSegment> Segments;  // by segment index
    std::vector<uint32_t> PdInvalidations;        // values written to 0xC0300
    uint32_t SegmentWrites = 0;                   // commands written to 0xC0000
};

// Object kinds of the context lookup.
constexpr uint32_t kBrakHmcTxContext = 1;
constexpr uint32_t kBrakHmcRxContext = 2;

// The physical address of a queue's context (kind kBrakHmcTxContext or kBrakHmcRxContext); false
// when the queue is beyond the object count or its page is not backed.
bool BrakHmcContextAddress(EmuBrakModel& function, uint32_t kind, uint32_t queue, uint64_t& physical);
// Reads a context (128 bytes transmit, 32 receive); false as above or when the memory is not there.
bool BrakHmcReadContext(EmuBrakModel& function, uint32_t kind, uint32_t queue, std::vector<uint8_t>& bytes);
// Bits lsb .. lsb + width - 1 of a little-endian bit string (width at most 64).
uint64_t BrakHmcBits(const std::vector<uint8_t>& bytes, uint32_t lsb, uint32_t width);

}  // namespace emu

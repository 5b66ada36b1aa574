// The emulated 100G firmware's RSS keys and lookup tables (halvfw_rss.cpp).
//
// 0x0B02/0x0B04 set and get the 52-byte hash key of a VSI; 0x0B03/0x0B05 set and get a lookup
// table. Descriptor bytes 16-17 name the VSI: its hardware number in bits 9:0 with bit 15 set, a VSI
// the switch knows (EmuHalvSwitchState::Vsis), else return code 2. Lookup-table bytes 18-19: the
// kind in bits 1:0 (0 the VSI's table, 1 the function's PF table, 2 a global table whose ID is
// bits 7:4; 3 answers 14) and, when setting a PF or global table, its size in bits 3:2 (0: 128
// bytes, 1: 512, 2: 2,048 for a PF table only; others answer 14). A VSI table is 64 bytes and
// carries no size bits. A set whose buffer is not the size the command names answers 14. A get
// answers the table or key last set (zeros before that), cut to the buffer.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace emu {

struct EmuHalvRssState {
    static constexpr uint32_t kKeyBytes = 52;
    static constexpr uint32_t kVsiTableBytes = 64;
    std::map<uint16_t, std::array<uint8_t, kKeyBytes>> Keys;  // by hardware VSI number
    // Tables by kind << 16 | owner (hardware VSI number, PF number or global table ID).
    std::map<uint32_t, std::vector<uint8_t>> Tables;
    static uint32_t TableId(uint8_t kind, uint16_t owner) { return uint32_t{kind} << 16 | owner; }
};

struct EmuHalvHandler;
std::span<const EmuHalvHandler> HalvRssHandlers();

}  // namespace emu

// The 10G model's receive-address, multicast and VLAN tables. The registers hold what is written; the
// rows name them and keep each table to its size, and DravoFilterAccepts reads them as the receive
// path would:
//   0x05400 + 8i / 0x05404 + 8i (entries 0-15), 0x0A200 + 8i / 0x0A204 + 8i (entries 16-127): the
//     receive-address entries, bytes 0-3 low, bytes 4-5 in the high word's bits 15:0, bit 31 valid
//   0x0A600 + 8i, 0x0A604 + 8i: the pools of entry i (0-31, 32-63)
//   0x05080 FCTRL: bit 8 multicast promiscuous, bit 9 unicast promiscuous, bit 10 accept broadcast
//   0x05090 multicast control: bits 1:0 which 12 address bits index the table, bit 2 table enabled
//   0x05200: the multicast table, 128 words (4,096 bits)
//   0x051B0 virtualisation control; 0x0A000 the VLAN filter table (128 words); 0x0F100 the 64 VLAN
//     pool filter slots and 0x0F200 their pool words (two per slot); 0x0F400 the unicast table (128
//     words); 0x08200 the anti-spoofing words (8)
#include "devices/dravo/dravofilters.h"

#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoregs.h"

namespace emu {

namespace {

constexpr uint32_t kDravoFilterControl = 0x05080;
constexpr uint32_t kDravoMulticastControl = 0x05090;
constexpr uint32_t kDravoMulticastTable = 0x05200;
constexpr uint32_t kDravoRarEntries = 128;
constexpr EmuRegField kDravoMulticastPromiscuous{8, 1}, kDravoUnicastPromiscuous{9, 1}, kDravoAcceptBroadcast{10, 1};
constexpr EmuRegField kDravoMulticastType{0, 2}, kDravoMulticastEnable{2, 1};
constexpr EmuRegField kDravoRarAddressHigh{0, 16};

uint32_t DravoRarLow(uint32_t i) { return i < 16 ? dravoreg::kRarLow + 8 * i : 0x0A200 + 8 * i; }
uint32_t DravoRarHigh(uint32_t i) { return DravoRarLow(i) + 4; }

constexpr EmuDravoRegRow kDravoFilterRows[] = {
    {.Name = "receive address low (0-15)", .Offset = dravoreg::kRarLow, .Count = 16, .Stride = 8},
    {.Name = "receive address high (0-15)", .Offset = dravoreg::kRarHigh, .Count = 16, .Stride = 8},
    {.Name = "receive address low (16-127)", .Offset = 0x0A280, .Count = 112, .Stride = 8},
    {.Name = "receive address high (16-127)", .Offset = 0x0A284, .Count = 112, .Stride = 8},
    {.Name = "receive address pools", .Offset = 0x0A600, .Count = 2 * kDravoRarEntries},
    {.Name = "FCTRL", .Offset = kDravoFilterControl},
    {.Name = "multicast control", .Offset = kDravoMulticastControl, .Writable = 0x7},
    {.Name = "multicast table", .Offset = kDravoMulticastTable, .Count = 128},
    {.Name = "virtualisation control", .Offset = 0x051B0},
    {.Name = "VLAN filter table", .Offset = 0x0A000, .Count = 128},
    {.Name = "VLAN pool filter", .Offset = 0x0F100, .Count = 64},
    {.Name = "VLAN pool filter pools", .Offset = 0x0F200, .Count = 128},
    {.Name = "unicast table", .Offset = 0x0F400, .Count = 128},
    {.Name = "anti-spoofing", .Offset = 0x08200, .Count = 8},
};

bool DravoInReceiveAddresses(const EmuDravoModel& f, const std::array<uint8_t, 6>& d) {
    const uint32_t low = uint32_t{d[0]} | uint32_t{d[1]} << 8 | uint32_t{d[2]} << 16 | uint32_t{d[3]} << 24;
    const uint32_t high = uint32_t{d[4]} | uint32_t{d[5]} << 8;
    for (uint32_t i = 0; i < kDravoRarEntries; ++i) {
        const uint32_t h = f.Peek(DravoRarHigh(i));
        if (dravoreg::kRarValid.Get(h) && kDravoRarAddressHigh.Get(h) == high && f.Peek(DravoRarLow(i)) == low) return true;
    }
    return false;
}

// The multicast table's bit for an address: 12 bits of the address's last two bytes (read as one
// little-endian word), taken from bit 4, 3, 2 or 0 by the table type.
bool DravoInMulticastTable(const EmuDravoModel& f, const std::array<uint8_t, 6>& d) {
    const uint32_t control = f.Peek(kDravoMulticastControl);
    if (!kDravoMulticastEnable.Get(control)) return false;
    static constexpr uint32_t kLowestBit[] = {4, 3, 2, 0};
    const uint32_t word = uint32_t{d[4]} | uint32_t{d[5]} << 8;
    const uint32_t bit = (word >> kLowestBit[kDravoMulticastType.Get(control)]) & 0xFFF;
    return (f.Peek(kDravoMulticastTable + 4 * (bit / 32)) >> (bit % 32)) & 1;
}

}  // namespace

EmuDravoRegRows DravoFilterRegisterRows() { return kDravoFilterRows; }

bool DravoFilterAccepts(const EmuDravoModel& f, const std::array<uint8_t, 6>& destination) {
    const uint32_t control = f.Peek(kDravoFilterControl);
    const bool broadcast = destination == std::array<uint8_t, 6>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (broadcast) return kDravoAcceptBroadcast.Get(control) != 0;
    if (DravoInReceiveAddresses(f, destination)) return true;
    if ((destination[0] & 1) == 0) return kDravoUnicastPromiscuous.Get(control) != 0;
    return kDravoMulticastPromiscuous.Get(control) != 0 || DravoInMulticastTable(f, destination);
}

}  // namespace emu

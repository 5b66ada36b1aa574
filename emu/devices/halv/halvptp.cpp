// The emulated 100G adapter's PTP timers (behaviour in halvptp.h).
#include "devices/halv/halvptp.h"

#include "devices/halv/halvmodel.h"

namespace emu {

namespace {

// The semaphore end is one past the last register: (0x888A0 - 0x88880) / 4 gives 8 of them.
constexpr uint32_t kPtpCommand = 0x88810, kPtpSync = 0x88814, kPtpSemaphore = 0x88880, kPtpSemaphoreEnd = 0x888A0;
constexpr uint32_t kPtpLlRequest = 0x22FC00, kPtpLlResult = 0x22FC80;
constexpr uint32_t kPtpPorts = 20;
constexpr uint8_t kPtpBlockDest = 2;
constexpr uint32_t kPtpBlockBase = 0x03000000;

// In these helpers t is 0 or 1, and the two timers' registers alternate: timer 1's copy of 0x888E0
// is 0x888E4.
uint32_t PtpShTime0(uint32_t t) { return 0x888E0 + 4 * t; }
uint32_t PtpShTimeL(uint32_t t) { return 0x888E8 + 4 * t; }
uint32_t PtpShTimeH(uint32_t t) { return 0x888F0 + 4 * t; }
uint32_t PtpShAdjL(uint32_t t) { return 0x88908 + 4 * t; }
uint32_t PtpShAdjH(uint32_t t) { return 0x88910 + 4 * t; }
uint32_t PtpIncL(uint32_t t) { return 0x88918 + 4 * t; }
uint32_t PtpIncH(uint32_t t) { return 0x88920 + 4 * t; }

// Where port p's register block starts on the sideband.
void PtpPortBlock(uint32_t port, uint8_t& dest, uint32_t& base) {
    dest = static_cast<uint8_t>(port < 8 ? 2 : port < 16 ? 3 : 4);
    const uint32_t slot = port & 7u;
    // Slots 0 to 3 climb from 0x80000, while slots 4 to 7 descend from 0x106000 to 0x100000. Port
    // 13 has slot 5, so it sits at 0x10E000 - 0xA000 = 0x104000 on destination 3.
    base = (port & 4u) == 0 ? 0x80000 + slot * 0x2000 : 0x10E000 - slot * 0x2000;
}

uint64_t PtpPair(const EmuHalvSideband& sb, uint8_t dest, uint32_t address) {
    return uint64_t{sb.Peek(dest, address + 4)} << 32 | sb.Peek(dest, address);
}

void PtpSetPair(EmuHalvSideband& sb, uint8_t dest, uint32_t address, uint64_t value) {
    sb.Poke(dest, address, static_cast<uint32_t>(value));
    sb.Poke(dest, address + 4, static_cast<uint32_t>(value >> 32));
}

// One direction of a port: its command register, time pair and capture pair.
void PtpPortTimer(EmuHalvSideband& sb, uint8_t dest, uint32_t base, uint32_t command, uint32_t time,
                  uint32_t capture, uint64_t& timer) {
    // The sum is unsigned and wraps, so a negative adjustment works as two's complement: a pair of
    // all ones moves the timer back by 1.
    switch (sb.Peek(dest, base + command) & 7u) {
        case 1:
            timer = PtpPair(sb, dest, base + time);
            break;
        case 3:
        case 5:
            timer += PtpPair(sb, dest, base + time);
            break;
        case 7:
            PtpSetPair(sb, dest, base + capture, timer);
            break;
        default:  // 2 (increment value) and none: the timer keeps its time
            break;
    }
}

// Carries out the commands waiting in the registers, in three steps: the MAC clock picked by
// command bit 8, then both directions of the ports, then the block time of the same clock. The
// port and block command registers are not cleared here, so a later sync runs them again unless
// they are rewritten.
void PtpExecute(EmuHalvModel& f) {
    EmuHalvAdapter& a = f.Adapter();
    EmuHalvPtpState& p = a.Ptp;
    EmuHalvSideband& sb = a.Sideband;
    const uint32_t command = f.Peek(kPtpCommand);
    const uint32_t t = (command >> 8) & 1;
    ++p.Executions;
    p.MacCommands.push_back(command);
    EmuHalvPtpState::Clock& clock = p.Clocks[t];
    switch (command & 0xFF) {
        case 0x01:
            clock.Time = uint64_t{f.Peek(PtpShTimeL(t))} << 32 | f.Peek(PtpShTime0(t));
            clock.High = f.Peek(PtpShTimeH(t));
            break;
        case 0x02:
            // The increment is 40 bits wide: only the low byte of the high register counts.
            clock.Increment = uint64_t{f.Peek(PtpShAdjH(t)) & 0xFF} << 32 | f.Peek(PtpShAdjL(t));
            f.Poke(PtpIncL(t), static_cast<uint32_t>(clock.Increment));
            f.Poke(PtpIncH(t), static_cast<uint32_t>(clock.Increment >> 32));
            break;
        case 0x04:
        case 0x0C:
            // The adjustment is signed and applies to the upper 32 bits of Time. 0xFFFFFFFF is -1
            // and takes off 2^32, lowering what PtpShTimeL reads back by one.
            clock.Time += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(f.Peek(PtpShAdjH(t)))) << 32);
            break;
        case 0x80:
            f.Poke(PtpShTime0(t), static_cast<uint32_t>(clock.Time));
            f.Poke(PtpShTimeL(t), static_cast<uint32_t>(clock.Time >> 32));
            f.Poke(PtpShTimeH(t), clock.High);
            break;
        default:
            break;
    }
    for (uint32_t port = 0; port < kPtpPorts; ++port) {
        uint8_t dest = 0;
        uint32_t base = 0;
        PtpPortBlock(port, dest, base);
        // A port with no command in either direction is passed over, leaving its timers untouched.
        if (sb.Peek(dest, base + 0x448) == 0 && sb.Peek(dest, base + 0x468) == 0) continue;
        EmuHalvPtpState::PortTimers& timers = p.Ports[static_cast<uint8_t>(port)];
        PtpPortTimer(sb, dest, base, 0x448, 0x44C, 0x4B4, timers.Tx);
        PtpPortTimer(sb, dest, base, 0x468, 0x46C, 0x4D8, timers.Rx);
    }
    const uint32_t block = sb.Peek(kPtpBlockDest, kPtpBlockBase + 0x344) & 0xFF;
    uint64_t& block_time = p.BlockTime[t];
    // Timer 1's registers lie 0x20 above timer 0's, so its time pair is at 0x388 and its
    // adjustment at 0x39C.
    const uint32_t shift = 0x20 * t;
    if (block == 1) {
        block_time = uint64_t{sb.Peek(kPtpBlockDest, kPtpBlockBase + 0x36C + shift)} << 32 |
                     sb.Peek(kPtpBlockDest, kPtpBlockBase + 0x368 + shift);
    } else if (block == 4 || block == 12) {
        block_time += static_cast<uint64_t>(
            static_cast<int64_t>(static_cast<int32_t>(sb.Peek(kPtpBlockDest, kPtpBlockBase + 0x37C + shift))) << 32);
    }
}

// A semaphore read answers bit 0 as it was and takes it.
uint32_t PtpSemaphoreRead(EmuHalvModel& f, EmuRegAt at, uint32_t stored) {
    EmuHalvPtpState& p = f.Adapter().Ptp;
    // While held elsewhere, reads answer 1 and neither count nor store anything. Otherwise the
    // first read of a free semaphore answers 0 and counts a take, and the next answers 1.
    if (p.SemaphoreHeldElsewhere) return 1;
    const uint32_t value = stored & 1;
    if (value == 0) ++p.SemaphoreTakes;
    f.Poke(at.Offset, 1);
    return value;
}

void PtpSemaphoreWritten(EmuHalvModel& f, EmuRegAt, uint32_t value) {
    if ((value & 1) == 0) ++f.Adapter().Ptp.SemaphoreFrees;
}

void PtpSyncWritten(EmuHalvModel& f, EmuRegAt, uint32_t value) {
    if (value == 3) PtpExecute(f);
}

void PtpLowLatencyWritten(EmuHalvModel& f, EmuRegAt, uint32_t value) {
    if (f.Adapter().MacType != 2 || (value & 0x80000000u) == 0) return;
    EmuHalvPtpState& p = f.Adapter().Ptp;
    if (p.LowLatencyStuck) return;
    // A request of 0x85000000 has index 5 and reads the pair at 0x03090028. If the high byte is
    // 0x12, the request register becomes 0x00120000, with bit 31 clear, and the low word goes to
    // the result register.
    const uint32_t index = (value >> 24) & 0x3F;
    const EmuHalvSideband& sb = f.Adapter().Sideband;
    const uint32_t low = sb.Peek(kPtpBlockDest, 0x03090000 + 8 * index);
    const uint32_t high = sb.Peek(kPtpBlockDest, 0x03090000 + 8 * index + 4) & 0xFF;
    f.Poke(kPtpLlRequest, high << 16);
    f.Poke(kPtpLlResult, low);
}

// The low-latency request shares its offset with the sideband ring's send base (MAC types 4 and 5),
// which is plain storage there.
constexpr HalvRegRow kPtpRows[] = {
    {.Name = "PTP command sync", .Offset = kPtpSync, .Write = PtpSyncWritten},
    {.Name = "PTP semaphore",
     .Offset = kPtpSemaphore,
     .Count = (kPtpSemaphoreEnd - kPtpSemaphore) / 4,
     .Read = PtpSemaphoreRead,
     .Write = PtpSemaphoreWritten},
    {.Name = "PTP low-latency request", .Offset = kPtpLlRequest, .Write = PtpLowLatencyWritten},
};

}  // namespace

// The span refers to a static table, so it stays valid for the whole run and the caller owns
// nothing.
std::span<const HalvRegRow> HalvPtpRegisterRows() { return kPtpRows; }

}  // namespace emu

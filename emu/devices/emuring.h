// Pieces the emulated adapter models share: register widths and the admin rings in DMA memory
// (their registers, the latency of a tail write, the walk of a send ring and the writes to guest
// buffers). Each model keeps its own register offsets, commands and descriptors; its registers'
// behaviour is in rows of the register kit (emuregs.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace emu {

class EmuHost;

// The bits of a register access of 1, 2 or 4 bytes.
inline uint32_t EmuWidthMask(int width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (width * 8)) - 1; }

// The dword a register access of 1, 2 or 4 bytes falls in.
inline uint32_t EmuDwordOf(uint64_t offset) { return static_cast<uint32_t>(offset & ~uint64_t{3}); }

// The bits a read of `width` bytes at `offset` takes from its dword's value.
inline uint32_t EmuNarrowRead(uint32_t dword_value, uint64_t offset, int width) {
    return (dword_value >> ((offset & 3) * 8)) & EmuWidthMask(width);
}

// The dword's new value after a write of `width` bytes at `offset`: the other bytes keep `current`.
inline uint32_t EmuNarrowWrite(uint32_t current, uint64_t offset, int width, uint32_t value) {
    if (width >= 4) return value;
    unsigned shift = static_cast<unsigned>(offset & 3) * 8;
    uint32_t mask = EmuWidthMask(width) << shift;
    return (current & ~mask) | ((value << shift) & mask);
}

// A ring's registers.
struct EmuRingRegisters {
    uint32_t Head, Tail, Length, BaseHigh, BaseLow;
};

// The same registers `shift` bytes further on (another queue, or its receive ring).
inline EmuRingRegisters EmuShiftRing(const EmuRingRegisters& first, uint32_t shift) {
    return {first.Head + shift, first.Tail + shift, first.Length + shift, first.BaseHigh + shift,
            first.BaseLow + shift};
}

// A send ring's state in the model.
struct EmuRingState {
    bool Hung = false;       // a command that is never answered holds the ring
    bool Scheduled = false;  // a completion is due on the virtual clock
};

// A tail write: runs `run` at once when latency_ns is 0, else latency_ns later on the virtual clock,
// once for the tail writes in between; nothing runs when `alive` has expired by then (the model is
// gone).
void EmuRingTailWritten(EmuHost& host, uint64_t latency_ns, EmuRingState& ring, std::weak_ptr<bool> alive,
                        std::function<void()> run);

// Walks a send ring of `count` 32-byte slots at `base` from `head` to `tail`: each slot's address
// goes to `command` and the new head to `set_head` after it; stops at a command that returns false.
// A tail or head outside the ring is ignored.
void EmuWalkSendRing(uint32_t count, uint32_t head, uint32_t tail, uint64_t base,
                     const std::function<bool(uint64_t)>& command, const std::function<void(uint32_t)>& set_head);

// A ring's base address from its two registers.
inline uint64_t EmuRingBase(uint32_t high, uint32_t low) { return static_cast<uint64_t>(high) << 32 | low; }

// Writes up to `capacity` bytes of `data` to guest memory at `address` (a command's or an event's
// buffer); the number written, 0 when the memory is not there.
uint32_t EmuWriteGuestBuffer(EmuHost& host, uint64_t address, uint32_t capacity, const std::vector<uint8_t>& data);

}  // namespace emu

// The RDA register window and the bit-bang register behind it, for any family's model: the window
// drives the pins of the adapter's SPI flash chip (an EmuSpiFlash holding a copy of the adapter's
// flash image, made on the first access that needs it).
//
// An access is set up in the descriptor words 0xB68F4 (0xC0000002 read, 0xC0020002 write),
// 0xB68F8 (0x001C000F) and 0xB68FC (0x300), with a write's value in 0xB6900/0xB6904, and started by
// writing 0x80000004 (write) or 0x80000103 (read) to 0xB6820. It completes at once, or BusyNs of
// virtual time later (until then bit 31 of 0xB6820 reads set, the result registers keep what the
// access before left, and a further start word is lost): bit 31 of 0xB6820 clears, 0xB6824 holds
// the result (bit 31 error, bit 30 bad length), bits 27-29 of 0xB6AFC the error code, and a read
// leaves the bit-bang register in 0xB6B00 (0xB6B04: 0). A descriptor other than these, or a start
// word of neither kind, answers the error bit and touches nothing. The window's other registers
// hold what is written.
//
// Bit-bang register, low byte: bit 1 set deselects the chip (0x03 closes a frame, 0x01 opens
// one), bit 3 is the clock, bit 5 the data going to the chip; a read answers the chip's output
// in bit 7 (and bit 0 set).
//
// Knobs: BusyNs (each access takes this long), WindowStuck (bit 31 of 0xB6820 never clears; set
// through SetWindowStuck), ResultBits (answered in 0xB6824 by every access), ErrorCode (bits 27-29
// of 0xB6AFC), Fault, and the chip's own (EmuSpiFlash::BusyFault).
//
// Machine keys (ReadKeys, on the function line of a model that carries the window):
//   rda_error_code=N             the error code the "code" shape answers (1-7, default 1)
// Fault knobs, KEY=SHAPE[:N][@SKIP] (emufault.h):
//   key                 occasion counted          shapes: effect
//   rda_fault           accesses started          busy: the access never completes (the window reads
//                                                 busy for good); error: result bit 31; badlength:
//                                                 result bit 30; code: 0xB6AFC bits 27-29 hold
//                                                 rda_error_code. The pins do not move.
//   bitbang_busy_fault  programs and erases the   stuck: the write in progress never ends (the chip
//                       chip starts               keeps its contents from then on)
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "devices/emufault.h"
#include "devices/emuflash.h"

namespace emu {

class EmuHost;
struct EmuOptions;

class EmuBitBang {
public:
    // The window's registers.
    static constexpr uint32_t kControl = 0xB6820;
    static constexpr uint32_t kResult = 0xB6824;
    static constexpr uint32_t kDescriptor0 = 0xB68F4, kDescriptor1 = 0xB68F8, kDescriptor2 = 0xB68FC;
    static constexpr uint32_t kWriteLow = 0xB6900, kWriteHigh = 0xB6904;
    static constexpr uint32_t kErrorCode = 0xB6AFC;
    static constexpr uint32_t kReadLow = 0xB6B00, kReadHigh = 0xB6B04;
    static constexpr uint32_t kFirst = kControl, kEnd = kReadHigh + 4;
    static constexpr uint32_t kBusy = 0x80000000;
    static constexpr uint32_t kStartWrite = 0x80000004, kStartRead = 0x80000103;
    static constexpr uint32_t kResultError = 0x80000000, kResultBadLength = 0x40000000;
    enum FaultShape { kFaultBusy, kFaultError, kFaultBadLength, kFaultCode };

    // `image` gives the adapter's flash image when the chip is first needed.
    EmuBitBang(EmuHost& host, std::function<const EmuFlashBytes&()> image);

    // The knobs of a function line (keys above).
    void ReadKeys(const EmuOptions& desc);

    // Whether the register is the window's; reads and writes of its registers.
    static bool Owns(uint32_t offset) { return offset >= kFirst && offset < kEnd; }
    uint32_t Read(uint32_t offset);
    void Write(uint32_t offset, uint32_t value);

    void SetWindowStuck(bool stuck);
    EmuSpiFlash& Chip();

    // Knobs.
    uint64_t BusyNs = 0;
    bool WindowStuck = false;
    uint32_t ResultBits = 0;
    uint32_t ErrorCode = 0;
    EmuFaultKnob Fault;         // rda_fault
    uint32_t FaultCode = 1;     // rda_error_code
    EmuFaultKnob ChipBusyFault; // bitbang_busy_fault, handed to the chip when it is made

    // What happened: the bytes the chip received in each frame (chip select low to high), the
    // accesses made, and those refused for a malformed descriptor.
    std::vector<std::vector<uint8_t>> Frames;
    uint64_t Accesses = 0;
    uint32_t Refused = 0;
    // The access under way while the window is busy: its start word and when it completes.
    bool Pending = false;
    uint32_t PendingStart = 0;
    uint64_t DueNs = 0;

private:
    static constexpr size_t kWords = (kEnd - kFirst) / 4;
    uint32_t& Reg(uint32_t offset) { return Regs_[(offset - kFirst) / 4]; }
    void Complete(uint32_t start);
    void Pins(uint8_t value);

    EmuHost& Host_;
    std::function<const EmuFlashBytes&()> Image_;
    std::unique_ptr<EmuSpiFlash> Chip_;
    std::array<uint32_t, kWords> Regs_{};
    // Pin state between accesses.
    bool Selected_ = false;
    bool Clock_ = false;
    uint8_t Shift_ = 0;
    int Bits_ = 0;
};

}  // namespace emu

/*
 * Emulates the controller behind a handful of registers. Write latches the command, address,
 * length and queued dwords, and a start-register write with bit 31 set runs the whole command
 * inside that call. Start either applies a configured fault or lets Finish move bytes between the
 * FIFOs and the flash, then leaves the outcome in the status register for a later Read. Nothing is
 * scheduled: BusyUntilNs is compared with the host's clock, so the busy bit drops by itself once
 * that time has passed. Software must load the registers and the write FIFO before the start.
 */
#include "devices/emuspictl.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "devices/emufault.h"
#include "emuhost.h"

namespace emu {

namespace {

constexpr uint32_t kSpiMaxDwords = 63;  // a transfer's dword count fits bits 8-13 of the start word
constexpr uint32_t kSpiSector = 4096;

uint32_t SpiDwords(uint32_t length) { return (length + 3) / 4; }

}  // namespace

EmuSpiControllerLayout EmuAdapterSpiLayout(uint32_t block) {
    EmuSpiControllerLayout layout;
    layout.Command = spictl::kCommand;
    layout.Address = spictl::kAddress;
    layout.Length = spictl::kLength;
    layout.WriteFifo = spictl::kWriteFifo;
    layout.ReadFifo = spictl::kReadFifo;
    layout.Start = spictl::kStart;
    layout.Status = spictl::kStatus;
    layout.Read = 0x11000;
    layout.Write = 0x21000;
    layout.Erase = 0x41000;
    layout.Block = block;
    return layout;
}

EmuSpiController::EmuSpiController(EmuHost& host, const EmuSpiControllerLayout& layout, EmuSpiControllerFlash flash,
                                   const EmuFunctionDesc& desc)
    : Host_(host), Layout_(layout), Flash_(std::move(flash)) {
    const EmuFaultKnob fault = EmuReadFaultKnob(desc, "spi_fault", {"busy", "error", "mismatch"});
    if (fault.Set()) {
        // The list of shape names and the enum must keep the same order: the +1 steps over None,
        // so shape 0 becomes Busy.
        Fault = static_cast<FaultShape>(fault.Shape + 1);
        FaultSkip = fault.Skip;
        FaultRemaining = fault.Remaining;
        FaultForever = fault.Forever;
    }
    // With 0 ms the end is the present moment, and since the busy test is a strict less-than the
    // controller is free at once.
    BusyUntilNs = host.NowNanoseconds() + desc.GetNumber("spi_busy_ms", 0, 86'400'000) * 1'000'000;
}

bool EmuSpiController::Owns(uint32_t offset) const {
    const EmuSpiControllerLayout& l = Layout_;
    return offset == l.Command || offset == l.Address || offset == l.Length || offset == l.WriteFifo ||
           offset == l.ReadFifo || offset == l.Start || offset == l.Status;
}

uint32_t EmuSpiController::Read(uint32_t offset) {
    const EmuSpiControllerLayout& l = Layout_;
    if (offset == l.Command) return Command_;
    if (offset == l.Address) return Address_;
    if (offset == l.Length) return Length_;
    if (offset == l.Start) return Host_.NowNanoseconds() < BusyUntilNs ? kBusy : 0;
    if (offset == l.Status) return Status_;
    if (offset == l.ReadFifo) {
        if (ReadFifo_.empty()) return 0xFFFFFFFF;
        uint32_t value = ReadFifo_.front();
        ReadFifo_.pop_front();
        return value;
    }
    return 0;
}

void EmuSpiController::Write(uint32_t offset, uint32_t value) {
    const EmuSpiControllerLayout& l = Layout_;
    if (offset == l.Command) {
        Command_ = value;
    } else if (offset == l.Address) {
        Address_ = value;
    } else if (offset == l.Length) {
        Length_ = value;
    } else if (offset == l.WriteFifo) {
        // One past the largest transfer is kept so that an overlong write shows as a mismatch.
        if (WriteFifo_.size() <= kSpiMaxDwords) WriteFifo_.push_back(value);
    } else if (offset == l.Start) {
        // A value without bit 31 is dropped here, before Starts could record it.
        if (value & kBusy) Start(value);
    }
}

void EmuSpiController::PowerReset() {
    Command_ = Address_ = Length_ = Status_ = 0;
    WriteFifo_.clear();
    ReadFifo_.clear();
    // Frees only the endless busy of a fault. A timed busy, the fault counters and the statistics
    // outlive the reset.
    if (BusyUntilNs == UINT64_MAX) BusyUntilNs = 0;
}

// Must be asked once per accepted command, as each call may use up a skip or a count. With a skip
// of 1 and 2 remaining, the first command runs normally, the second and third are hit, and the
// fourth is normal again.
EmuSpiController::FaultShape EmuSpiController::TakeFault() {
    if (Fault == FaultShape::None) return FaultShape::None;
    if (FaultSkip > 0) {
        --FaultSkip;
        return FaultShape::None;
    }
    if (!FaultForever) {
        if (FaultRemaining == 0) return FaultShape::None;
        --FaultRemaining;
    }
    return Fault;
}

void EmuSpiController::Start(uint32_t value) {
    Starts.push_back(value);
    // The start is already recorded, but the FIFOs, the status and the fault counts stay as they
    // were, so dwords queued for a write survive a start that came too early.
    if (Host_.NowNanoseconds() < BusyUntilNs) return;  // a busy controller takes no command
    ReadFifo_.clear();
    if (Command_ == Layout_.Read) ++Reads;
    if (Command_ == Layout_.Write) ++Writes;
    if (Command_ == Layout_.Erase) ++Erases;
    switch (TakeFault()) {
        case FaultShape::Busy:
            BusyUntilNs = UINT64_MAX;
            Status_ = 0;
            break;
        case FaultShape::Error:
            Status_ = kError;
            break;
        case FaultShape::Mismatch:
            Status_ = kMismatch;
            break;
        case FaultShape::None:
            Status_ = Finish(value);
            break;
    }
    if (Status_ != 0) ++Failed;
    // Queued dwords are used up whatever the outcome: a retried write has to queue them again.
    WriteFifo_.clear();
}

// All checks come before the first change to the flash, so a refused command leaves it as it was.
// The order of the checks decides which status a command with several errors gets.
uint32_t EmuSpiController::Finish(uint32_t start) {
    EmuFlashBytes& flash = *Flash_.Bytes;
    const uint64_t size = flash.size();
    const bool direct = Flash_.Open();
    if (Command_ == Layout_.Erase) {
        // Rounds down to the sector: address 0x1234 erases 0x1000 to 0x1FFF. The 64-bit sum below
        // cannot wrap for a sector at the top of the address range.
        const uint64_t sector = Address_ / kSpiSector * kSpiSector;
        if (!direct || sector + kSpiSector > size) return kError;
        if (Flash_.Changing) Flash_.Changing();
        flash.Fill(sector, kSpiSector, 0xFF);
        Flash_.Changed();
        // The bytes are erased by now; only the busy bit lasts for EraseNs, which makes the next
        // start wait.
        BusyUntilNs = Host_.NowNanoseconds() + EraseNs;
        return 0;
    }
    if (Command_ != Layout_.Read && Command_ != Layout_.Write) return kError;
    const uint32_t dwords = SpiDwords(Length_);
    if (Length_ == 0 || dwords > kSpiMaxDwords) return kMismatch;
    if (uint64_t{Address_} + Length_ > size) return kError;
    const uint32_t block = Layout_.Block;
    // First and last byte must agree in the bits above a power-of-two block. With a block of 256,
    // address 0xF0 and length 0x20, the last byte is 0x10F, the XOR 0x1FF, and the quotient 1:
    // refused.
    if (block != 0 && (Length_ > block || (Address_ ^ (Address_ + Length_ - 1)) / block != 0)) return kError;
    if (Command_ == Layout_.Read) {
        if (Flash_.ReadFails && Flash_.ReadFails()) return kError;
        if (((start >> 8) & 0x3F) != dwords) return kMismatch;
        for (uint32_t i = 0; i < dwords; ++i) {
            uint32_t value = 0;
            for (uint32_t k = 0; k < 4; ++k) {
                const uint64_t at = uint64_t{Address_} + 4 * i + k;
                // A length of 5 delivers two dwords, whose last three bytes are the flash bytes
                // that follow; 0xFF stands in only past the chip's end.
                value |= uint32_t{at < size ? flash[at] : uint8_t{0xFF}} << (8 * k);
            }
            ReadFifo_.push_back(value);
        }
        return 0;
    }
    if (WriteFifo_.size() != dwords) return kMismatch;
    if (!direct) return kError;
    if (Flash_.Changing) Flash_.Changing();
    // Stops at the byte length, so a length of 5 takes just the low byte of the second dword.
    for (uint32_t i = 0; i < Length_; ++i)
        Flash_.Program(Address_ + i, static_cast<uint8_t>(WriteFifo_[i / 4] >> (8 * (i % 4))));
    Flash_.Changed();
    return 0;
}

}  // namespace emu

#include "devices/brak/brakspi.h"

#include <algorithm>
#include <cstdint>

#include "devices/brak/brakstate.h"
#include "devices/emufault.h"
#include "emuhost.h"

namespace emu {

namespace {

constexpr uint32_t kBrakSpiMaxDwords = 63;  // a transfer's dword count fits bits 8-13 of the start word
constexpr uint32_t kBrakSpiSector = 4096;

uint32_t BrakSpiDwords(uint32_t length) { return (length + 3) / 4; }

}  // namespace

EmuBrakSpi::EmuBrakSpi(EmuHost& host, EmuBrakAdapter& adapter, const EmuFunctionDesc& desc)
    : Host_(host), Adapter_(adapter) {
    const EmuFaultKnob fault = EmuReadFaultKnob(desc, "spi_fault", {"busy", "error", "mismatch"});
    if (fault.Set()) {
        Fault = static_cast<FaultShape>(fault.Shape + 1);
        FaultSkip = fault.Skip;
        FaultRemaining = fault.Remaining;
        FaultForever = fault.Forever;
    }
    BusyUntilNs = host.NowNanoseconds() + desc.GetNumber("spi_busy_ms", 0, 86'400'000) * 1'000'000;
}

bool EmuBrakSpi::Owns(uint32_t offset) {
    using namespace brakspireg;
    return offset == kCommand || offset == kAddress || offset == kLength || offset == kWriteFifo ||
           offset == kReadFifo || offset == kStart || offset == kStatus;
}

uint32_t EmuBrakSpi::Read(uint32_t offset) {
    using namespace brakspireg;
    switch (offset) {
        case kCommand:
            return Command_;
        case kAddress:
            return Address_;
        case kLength:
            return Length_;
        case kStart:
            return Host_.NowNanoseconds() < BusyUntilNs ? kBusy : 0;
        case kStatus:
            return Status_;
        case kReadFifo: {
            if (ReadFifo_.empty()) return 0xFFFFFFFF;
            uint32_t value = ReadFifo_.front();
            ReadFifo_.pop_front();
            return value;
        }
        default:
            return 0;
    }
}

void EmuBrakSpi::Write(uint32_t offset, uint32_t value) {
    using namespace brakspireg;
    switch (offset) {
        case kCommand:
            Command_ = value;
            break;
        case kAddress:
            Address_ = value;
            break;
        case kLength:
            Length_ = value;
            break;
        case kWriteFifo:
            // One past the largest transfer is kept so that an overlong write shows as a mismatch.
            if (WriteFifo_.size() <= kBrakSpiMaxDwords) WriteFifo_.push_back(value);
            break;
        case kStart:
            if (value & kBusy) Start(value);
            break;
        default:
            break;
    }
}

void EmuBrakSpi::PowerReset() {
    Command_ = Address_ = Length_ = Status_ = 0;
    WriteFifo_.clear();
    ReadFifo_.clear();
    if (BusyUntilNs == UINT64_MAX) BusyUntilNs = 0;
}

EmuBrakSpi::FaultShape EmuBrakSpi::TakeFault() {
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

void EmuBrakSpi::Start(uint32_t value) {
    using namespace brakspireg;
    Starts.push_back(value);
    if (Host_.NowNanoseconds() < BusyUntilNs) return;  // a busy controller takes no command
    ReadFifo_.clear();
    if (Command_ == kRead) ++Reads;
    if (Command_ == kWrite) ++Writes;
    if (Command_ == kErase) ++Erases;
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
    WriteFifo_.clear();
}

uint32_t EmuBrakSpi::Finish(uint32_t start) {
    using namespace brakspireg;
    EmuBrakAdapter& a = Adapter_;
    const uint64_t size = a.Flash.size();
    const bool direct = a.Blank || a.ProgrammingMode;
    if (Command_ == kErase) {
        const uint64_t sector = Address_ / kBrakSpiSector * kBrakSpiSector;
        if (!direct || sector + kBrakSpiSector > size) return kError;
        std::fill_n(a.Flash.begin() + static_cast<std::ptrdiff_t>(sector), kBrakSpiSector, uint8_t{0xFF});
        a.Dirty = true;
        BusyUntilNs = Host_.NowNanoseconds() + EraseNs;
        return 0;
    }
    if (Command_ != kRead && Command_ != kWrite) return kError;
    const uint32_t dwords = BrakSpiDwords(Length_);
    if (Length_ == 0 || dwords > kBrakSpiMaxDwords) return kMismatch;
    if (uint64_t{Address_} + Length_ > size) return kError;
    if (Command_ == kRead) {
        if (((start >> 8) & 0x3F) != dwords) return kMismatch;
        for (uint32_t i = 0; i < dwords; ++i) {
            uint32_t value = 0;
            for (uint32_t k = 0; k < 4; ++k) {
                const uint64_t at = uint64_t{Address_} + 4 * i + k;
                value |= uint32_t{at < size ? a.Flash[at] : uint8_t{0xFF}} << (8 * k);
            }
            ReadFifo_.push_back(value);
        }
        return 0;
    }
    if (WriteFifo_.size() != dwords) return kMismatch;
    if (!direct) return kError;
    for (uint32_t i = 0; i < Length_; ++i)
        a.Chip->HardwareProgram(Address_ + i, static_cast<uint8_t>(WriteFifo_[i / 4] >> (8 * (i % 4))));
    a.Dirty = true;
    return 0;
}

}  // namespace emu

// The RDA window and the bit-bang register in front of an adapter's SPI flash chip. Behaviour in
// emubitbang.h.
#include "devices/emubitbang.h"

#include <utility>

#include "emuhost.h"

namespace emu {

namespace {

constexpr uint32_t kDescriptorRead = 0xC0000002, kDescriptorWrite = 0xC0020002;
constexpr uint32_t kDescriptorSecond = 0x001C000F, kDescriptorThird = 0x300;
constexpr uint32_t kErrorCodeShift = 27, kErrorCodeMask = 0x7;
constexpr uint8_t kPinDeselect = 0x02, kPinClock = 0x08, kPinData = 0x20, kPinOne = 0x01, kPinFromChip = 0x80;

// Chip timings kept short: every status poll of the host costs some hundred register accesses.
EmuSpiFlashConfig BitBangChipConfig(size_t size) {
    EmuSpiFlashConfig config;
    config.Id = 0x20BA;
    config.Capacity = 0x16;
    config.Size = static_cast<uint32_t>(size);
    config.ProgramMicroseconds = 36;
    config.SectorEraseMicroseconds = 900;
    config.ChipEraseMicroseconds = 9000;
    return config;
}

}  // namespace

EmuBitBang::EmuBitBang(EmuHost& host, std::function<const EmuFlashBytes&()> image)
    : Host_(host), Image_(std::move(image)) {}

// A line without a key keeps what another line of the adapter set.
void EmuBitBang::ReadKeys(const EmuOptions& desc) {
    const EmuFaultKnob fault = EmuReadFaultKnob(desc, "rda_fault", {"busy", "error", "badlength", "code"});
    const uint64_t code = EmuReadCompanion(desc, "rda_error_code", fault, 1, kErrorCodeMask);
    if (fault.Set()) {
        Fault = fault;
        FaultCode = static_cast<uint32_t>(code);
    }
    const EmuFaultKnob busy = EmuReadFaultKnob(desc, "bitbang_busy_fault", {"stuck"});
    if (busy.Set()) {
        ChipBusyFault = busy;
        if (Chip_) Chip_->BusyFault = busy;
    }
}

EmuSpiFlash& EmuBitBang::Chip() {
    if (!Chip_) {
        const EmuFlashBytes& image = Image_();
        Chip_ = std::make_unique<EmuSpiFlash>(Host_, BitBangChipConfig(image.size()), false);
        Chip_->Memory = image;
        Chip_->BusyFault = ChipBusyFault;
    }
    return *Chip_;
}

void EmuBitBang::SetWindowStuck(bool stuck) {
    WindowStuck = stuck;
    Reg(kControl) = stuck ? Reg(kControl) | kBusy : Reg(kControl) & ~kBusy;
}

void EmuBitBang::Pins(uint8_t value) {
    const bool selected = (value & kPinDeselect) == 0;
    const bool clock = (value & kPinClock) != 0;
    const bool data = (value & kPinData) != 0;
    if (selected && !Selected_) {
        Frames.emplace_back();
        Shift_ = 0;
        Bits_ = 0;
    }
    if (selected && clock && !Clock_) {
        Shift_ = static_cast<uint8_t>(Shift_ << 1 | (data ? 1 : 0));
        if (++Bits_ == 8) {
            Frames.back().push_back(Shift_);
            Bits_ = 0;
        }
    }
    Selected_ = selected;
    Clock_ = clock;
    Chip().SetPins(selected, clock, data);
}

// Carries out the access that the start word `start` began.
void EmuBitBang::Complete(uint32_t start) {
    ++Accesses;
    const int fault = Fault.Take();
    if (fault == kFaultBusy) {
        WindowStuck = true;
        Reg(kControl) = start | kBusy;
        return;
    }
    const bool write = start == kStartWrite;
    const bool well_formed = (write || start == kStartRead) &&
                             Reg(kDescriptor0) == (write ? kDescriptorWrite : kDescriptorRead) &&
                             Reg(kDescriptor1) == kDescriptorSecond && Reg(kDescriptor2) == kDescriptorThird;
    uint32_t result = ResultBits;
    uint32_t code = ErrorCode;
    if (fault == kFaultError) result |= kResultError;
    if (fault == kFaultBadLength) result |= kResultBadLength;
    if (fault == kFaultCode) code = FaultCode;
    if (!well_formed) {
        ++Refused;
        result |= kResultError;
    } else if (fault >= 0) {
        // A failed access moves no pin.
    } else if (write) {
        Pins(static_cast<uint8_t>(Reg(kWriteLow)));
    } else {
        const uint32_t pins = (Selected_ ? 0u : kPinDeselect) | (Clock_ ? kPinClock : 0u) | kPinOne;
        Reg(kReadLow) = pins | (Chip().DataOut() ? kPinFromChip : 0u);
        Reg(kReadHigh) = 0;
    }
    Reg(kResult) = result;
    Reg(kErrorCode) = (code & kErrorCodeMask) << kErrorCodeShift;
    Reg(kControl) = WindowStuck ? start : start & ~kBusy;
}

// Any read of the window finishes an access whose time has come, then answers what it left.
uint32_t EmuBitBang::Read(uint32_t offset) {
    if (Pending && Host_.NowNanoseconds() >= DueNs) {
        Pending = false;
        Complete(PendingStart);
    }
    return Reg(offset);
}

void EmuBitBang::Write(uint32_t offset, uint32_t value) {
    if (offset != kControl) {
        Reg(offset) = value;
        return;
    }
    if (Pending) return;  // the window is busy: a start word now is lost
    Reg(kControl) = value;
    if ((value & kBusy) == 0) return;
    if (BusyNs == 0) return Complete(value);
    Pending = true;
    PendingStart = value;
    DueNs = Host_.NowNanoseconds() + BusyNs;
}

}  // namespace emu

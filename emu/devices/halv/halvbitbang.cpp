// The RDA window and bit-bang register of the emulated 100G adapter. Behaviour in halvbitbang.h.
#include "devices/halv/halvbitbang.h"

#include <algorithm>

#include "devices/halv/halvmodel.h"

namespace emu {

namespace {

constexpr uint32_t kBitBangRdaControl = 0xB6820;
constexpr uint32_t kBitBangRdaResult = 0xB6824;
constexpr uint32_t kBitBangRdaDescriptor0 = 0xB68F4;
constexpr uint32_t kBitBangRdaDescriptor1 = 0xB68F8;
constexpr uint32_t kBitBangRdaDescriptor2 = 0xB68FC;
constexpr uint32_t kBitBangRdaWriteLow = 0xB6900;
constexpr uint32_t kBitBangRdaErrorCode = 0xB6AFC;
constexpr uint32_t kBitBangRdaReadLow = 0xB6B00;
constexpr uint32_t kBitBangRdaReadHigh = 0xB6B04;
constexpr uint32_t kBitBangBusy = 0x80000000;
constexpr uint32_t kBitBangStartWrite = 0x80000004;
constexpr uint32_t kBitBangStartRead = 0x80000103;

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

void BitBangPins(EmuHalvBitBang& b, uint8_t value) {
    const bool selected = (value & 0x02) == 0;
    const bool clock = (value & 0x08) != 0;
    const bool data = (value & 0x20) != 0;
    if (selected && !b.Selected) {
        b.Frames.emplace_back();
        b.Shift = 0;
        b.Bits = 0;
    }
    if (selected && clock && !b.Clock) {
        b.Shift = static_cast<uint8_t>(b.Shift << 1 | (data ? 1 : 0));
        if (++b.Bits == 8) {
            b.Frames.back().push_back(b.Shift);
            b.Bits = 0;
        }
    }
    b.Selected = selected;
    b.Clock = clock;
    b.Chip->SetPins(selected, clock, data);
}

}  // namespace

EmuHalvBitBang& HalvBitBang(EmuHalvModel& function) {
    EmuHalvAdapter& a = function.Adapter();
    if (!a.BitBang) a.BitBang = std::make_shared<EmuHalvBitBang>();
    if (!a.BitBang->Chip) {
        a.BitBang->Chip = std::make_unique<EmuSpiFlash>(function.Host(), BitBangChipConfig(a.Flash.size()));
        a.BitBang->Chip->Memory = a.Flash;
    }
    return *a.BitBang;
}

EmuSpiFlash& HalvBitBangChip(EmuHalvModel& function) { return *HalvBitBang(function).Chip; }

void HalvBitBangSetWindowStuck(EmuHalvModel& function, bool stuck) {
    HalvBitBang(function).WindowStuck = stuck;
    const uint32_t control = function.Peek(kBitBangRdaControl);
    function.Poke(kBitBangRdaControl, stuck ? control | kBitBangBusy : control & ~kBitBangBusy);
}

namespace {

// Carries out the access that the start word `value` began.
void BitBangComplete(EmuHalvModel& function, EmuHalvBitBang& b, uint32_t value) {
    ++b.Accesses;
    const bool write = value == kBitBangStartWrite;
    const bool well_formed =
        (write || value == kBitBangStartRead) &&
        function.Peek(kBitBangRdaDescriptor0) == (write ? 0xC0020002u : 0xC0000002u) &&
        function.Peek(kBitBangRdaDescriptor1) == 0x001C000Fu && function.Peek(kBitBangRdaDescriptor2) == 0x300u;
    uint32_t result = b.ResultBits;
    if (!well_formed) {
        ++b.Refused;
        result |= 0x80000000u;
    } else if (write) {
        BitBangPins(b, static_cast<uint8_t>(function.Peek(kBitBangRdaWriteLow)));
    } else {
        const uint32_t pins = static_cast<uint32_t>((b.Selected ? 0 : 0x02) | (b.Clock ? 0x08 : 0) | 0x01);
        function.Poke(kBitBangRdaReadLow, pins | (b.Chip->DataOut() ? 0x80u : 0u));
        function.Poke(kBitBangRdaReadHigh, 0);
    }
    function.Poke(kBitBangRdaResult, result);
    function.Poke(kBitBangRdaErrorCode, (b.ErrorCode & 0x7) << 27);
    function.Poke(kBitBangRdaControl, b.WindowStuck ? value : value & ~kBitBangBusy);
}

}  // namespace

namespace {

void BitBangControlWritten(EmuHalvModel& function, EmuRegAt, uint32_t value) {
    if ((value & kBitBangBusy) == 0) return;
    EmuHalvBitBang& b = HalvBitBang(function);
    if (b.Pending) return;  // the window is busy: a start word now is lost
    if (b.BusyNs == 0) return BitBangComplete(function, b, value);
    b.Pending = true;
    b.PendingStart = value;
    b.DueNs = function.Host().NowNanoseconds() + b.BusyNs;
}

// Any read of the window finishes an access whose time has come, then answers what it left.
uint32_t BitBangWindowRead(EmuHalvModel& function, EmuRegAt at, uint32_t stored) {
    EmuHalvAdapter& a = function.Adapter();
    if (!a.BitBang || !a.BitBang->Pending || function.Host().NowNanoseconds() < a.BitBang->DueNs) return stored;
    a.BitBang->Pending = false;
    BitBangComplete(function, *a.BitBang, a.BitBang->PendingStart);
    return function.Peek(at.Offset);
}

constexpr HalvRegRow kBitBangRows[] = {
    {.Name = "RDA control", .Offset = kBitBangRdaControl, .Read = BitBangWindowRead, .Write = BitBangControlWritten},
    {.Name = "RDA window",
     .Offset = kBitBangRdaControl + 4,
     .Count = (kBitBangRdaReadHigh - kBitBangRdaControl) / 4,
     .Read = BitBangWindowRead},
};

}  // namespace

std::span<const HalvRegRow> HalvBitBangRegisterRows() { return kBitBangRows; }

}  // namespace emu

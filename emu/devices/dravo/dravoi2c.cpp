/*
 * Puts an I2C cage behind one bit-banged register of each function. The register hooks turn
 * written bits into clock and data levels on the function's bus, and sampled levels back into the
 * in bits. Slaves plugged on that bus, among them the combined-protocol one defined here, keep
 * their state between bytes. A cage is built from the function's keys on first use and stays in a
 * host component, so both hooks and outside callers of DravoI2c share one bus.
 */
#include "devices/dravo/dravoi2c.h"

#include <array>
#include <map>

#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravosarvoem.h"
#include "devices/emui2c.h"
#include "emuhost.h"
#include "emupci.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

// The bits of a line register layout.
struct CageLayout {
    uint32_t Offset;
    // A mask of 0 means the layout lacks that bit; for Enable it means the lines are driven all
    // the time.
    uint32_t ClockIn, ClockOut, DataIn, DataOut, DataRelease, Enable, ClockRelease;
};

constexpr CageLayout kCageOlder{0x00028, 0x1, 0x2, 0x4, 0x8, 0, 0, 0};
constexpr CageLayout kCageSarvo{0x15F5C, 0x4000, 0x200, 0x1000, 0x400, 0x800, 0x100, 0x2000};

// The layout of the function's generation; null where the generation has no bit-banged lines.
const CageLayout* CageLayoutOf(EmuDravoModel& function) {
    const EmuDravoVariant& v = function.Variant();
    if (v.SarvoFamily()) return &kCageSarvo;
    if (v.Generation == EmuDravoGeneration::Ruvik) return nullptr;
    return &kCageOlder;
}

// The cages of a host's functions.
struct EmuDravoCages : EmuComponent {
    explicit EmuDravoCages(EmuHost&) {}
    // Keyed by segment, bus, device and function number, so two functions of one device have
    // separate cages.
    std::map<std::array<uint32_t, 4>, std::unique_ptr<EmuDravoI2c>> Cages;
};

std::unique_ptr<EmuDravoI2c> CageMake(EmuDravoModel& function) {
    const EmuFunctionDesc& d = function.Pci().Desc;
    auto cage = std::make_unique<EmuDravoI2c>();
    const uint32_t oui = static_cast<uint32_t>(d.GetNumber("module_oui", KOP_DRAVO_MAKER_OUI >> 8, 0xFFFFFF));
    if (!EmuI2cModuleOfKind(d.Get("module", "none"), oui, cage->Module)) d.Refuse("module names no module kind");
    cage->Identification = EmuI2cPlugModule(cage->Bus, cage->Module);
    // Bit 0 of an 8-bit I2C address is the read/write flag, so an odd value is refused; 0 plugs no
    // slave.
    const uint32_t combined = static_cast<uint32_t>(d.GetNumber("i2c_combined", 0, 0xFE));
    if (combined & 1) d.Refuse("i2c_combined is not an even 8-bit address");
    if (combined != 0) {
        cage->Combined = std::make_shared<EmuDravoCombinedSlave>();
        cage->Bus.Plug(static_cast<uint8_t>(combined), cage->Combined);
    }
    DravoSarvoEmPlug(function, *cage);
    cage->Bus.StretchSamples = static_cast<uint32_t>(d.GetNumber("i2c_stretch", 0, 400));
    cage->Bus.NoAckByte = EmuReadFaultKnob(d, "i2c_noack", {"noack"});
    EmuFaultKnob stuck = EmuReadFaultKnob(d, "i2c_stuck", {"clock", "data"});
    // The knob is taken once, while the cage is made. The result follows the order of the names: 0
    // is the clock, 1 the data line, and another value leaves both free.
    const int shape = stuck.Take();
    cage->Bus.StuckClock = shape == 0;
    cage->Bus.StuckData = shape == 1;
    cage->Bus.Drive(true, true);
    return cage;
}

uint32_t CageLinesRead(EmuDravoModel& function, uint32_t offset) {
    const CageLayout* layout = CageLayoutOf(function);
    // Both offsets are hooked on every generation, so the one that is not this function's line
    // register must act as plain storage.
    if (layout == nullptr || layout->Offset != offset) return function.Peek(offset);
    EmuI2cLineBus& bus = DravoI2c(function).Bus;
    // Sampling comes before the levels are looked at, because a stretched clock is let go by
    // samples; reading Lines first would return a stale level.
    bus.Sample();
    uint32_t value = function.Peek(offset) & ~(layout->ClockIn | layout->DataIn);
    if (bus.Lines.Scl) value |= layout->ClockIn;
    if (bus.Lines.Sda) value |= layout->DataIn;
    return value;
}

void CageLinesWritten(EmuDravoModel& function, uint32_t offset, uint32_t value) {
    const CageLayout* layout = CageLayoutOf(function);
    if (layout == nullptr || layout->Offset != offset) return function.Poke(offset, value);
    function.Poke(offset, value & ~(layout->ClockIn | layout->DataIn));
    // On the Sarvo layout 0x100 pulls both lines low, 0x300 releases the clock and holds data low,
    // and 0 releases both because the enable bit is clear. On the older layout 0 pulls both low.
    const bool driving = layout->Enable == 0 || (value & layout->Enable) != 0;
    DravoI2c(function).Bus.Drive(!driving || (value & (layout->ClockOut | layout->ClockRelease)) != 0,
                                 !driving || (value & (layout->DataOut | layout->DataRelease)) != 0);
}

constexpr EmuDravoRegRow CageRow(const char* name, uint32_t offset) {
    return {.Name = name,
            .Offset = offset,
            .Flags = kEmuRegHookStores,
            .Read = [](EmuDravoModel& f, EmuRegAt at, uint32_t) { return CageLinesRead(f, at.Offset); },
            .Write = [](EmuDravoModel& f, EmuRegAt at, uint32_t value) { CageLinesWritten(f, at.Offset, value); }};
}

const EmuDravoRegRow kCageRows[] = {
    CageRow("I2CCTL", kCageOlder.Offset),
    CageRow("I2CCTL (Sarvo family)", kCageSarvo.Offset),
};

// The limit must stay above 5: a sixth byte has to move the size past 5, or Receive would handle
// the same frame again on each further byte.
constexpr size_t kCombinedFrameMax = 8;

// Needs at least two bytes in the frame. Bytes 0x03, 0x10 give register 0x0110, the read flag in
// bit 0 being shifted out.
uint16_t CombinedRegister(const std::vector<uint8_t>& frame) {
    return static_cast<uint16_t>((frame[0] >> 1) << 8 | frame[1]);
}

}  // namespace

bool EmuDravoCombinedSlave::Begin(bool read) {
    if (!read) {
        Frame_.clear();
        return true;
    }
    // The frame of the preceding write phase is still in Frame_ and selects the register; the
    // whole answer is worked out here, before Send hands out its first byte. The frame is kept, so
    // a second read phase answers the same register again and counts again.
    Sent_ = 0;
    uint16_t value = 0xFFFF;
    if (Frame_.size() >= 3 && (Frame_[0] & 1) != 0) {
        if (Frame_[2] == EmuCombinedChecksum(Frame_.data(), 2)) {
            ++Reads;
            const uint16_t reg = CombinedRegister(Frame_);
            if (Device) {
                value = Device->Read(Registers, reg);
            } else {
                auto found = Registers.find(reg);
                value = found == Registers.end() ? 0 : found->second;
            }
        } else {
            ++BadChecksums;
        }
    }
    const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    const uint8_t checksum = EmuCombinedChecksum(bytes, 2);
    Answer_ = {bytes[0], bytes[1], static_cast<uint8_t>(WrongAnswerChecksum ? ~checksum : checksum)};
    return true;
}

bool EmuDravoCombinedSlave::Receive(uint8_t byte) {
    if (Frame_.size() < kCombinedFrameMax) Frame_.push_back(byte);
    // Exactly five bytes with bit 0 clear make a write. Frames with bit 0 set are only collected
    // here and checked when the read phase begins.
    if (Frame_.size() != 5 || (Frame_[0] & 1) != 0) return true;
    if (Frame_[4] != EmuCombinedChecksum(Frame_.data(), 4)) {
        ++BadChecksums;
        return true;
    }
    ++Writes;
    const uint16_t reg = CombinedRegister(Frame_);
    const auto value = static_cast<uint16_t>(Frame_[2] << 8 | Frame_[3]);
    // The map is updated before the device is told, so Written already finds the new value in
    // Registers.
    Registers[reg] = value;
    if (Device) Device->Written(Registers, reg, value);
    return true;
}

uint8_t EmuDravoCombinedSlave::Send() { return Sent_ < Answer_.size() ? Answer_[Sent_++] : 0xFF; }

EmuDravoI2c& DravoI2c(EmuDravoModel& function) {
    const EmuFunctionDesc& d = function.Pci().Desc;
    auto& slot = function.Host().Component<EmuDravoCages>().Cages[{d.Segment, d.Bus, d.Device, d.Function}];
    if (!slot) slot = CageMake(function);
    return *slot;
}

EmuDravoRegRows DravoI2cRegisterRows() { return kCageRows; }

}  // namespace emu

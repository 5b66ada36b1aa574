// The bypass controller behind ESDP of the 10G bypass adapters (dravobypass.h).
#include "devices/dravo/dravobypass.h"

#include <memory>

#include "devices/dravo/dravomodel.h"
#include "emupci.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

constexpr uint32_t kDirectionShift = 8;
constexpr uint32_t kFrameBits = 32;
// Bit 2 is left out, so a write cannot store the current flag; AnswerOf adds it to each status
// answer that is not stale.
constexpr uint32_t kStatusWritable = 0x00077FF3;
constexpr uint32_t kStatusCurrent = 0x4;
constexpr uint32_t kRegisterWritable = 0x1FFFFFFF;
constexpr uint32_t kWriteEnable = 0x20000000;
constexpr uint32_t kEepromWriteByte = 0x00010000;
constexpr uint32_t kLogHeaderAddress = 1;

constexpr EmuDravoBypassPins kNeritPins{0x01, 0x80, 0x40};
constexpr EmuDravoBypassPins kTovikPins{0x01, 0x04, 0x02};

bool Driven(uint32_t esdp, uint32_t pin) { return (esdp & (pin << kDirectionShift)) != 0; }

// The answer to the frame once its register and write-enable bits are in.
uint32_t AnswerOf(EmuDravoBypass& c) {
    // Runs with three bits shifted in: 1, 0, 1 gives Command 5, so register 2 with write enable.
    const uint32_t reg = c.Command >> 1;
    const bool write = (c.Command & 1) != 0;
    switch (reg) {
    case 0: {
        // The order of the test matters: a write frame must not use up an occasion of the stale
        // knob.
        const bool stale = !write && c.StatusStale.Take() >= 0;
        return stale ? c.Status : c.Status | kStatusCurrent;
    }
    case 2:
        if (c.Selected == kLogHeaderAddress)
            return static_cast<uint32_t>(c.LogPosition) << 20 | c.Eeprom[kLogHeaderAddress];
        return c.Eeprom[c.Selected];
    default:
        return c.Registers[reg];
    }
}

// Carries out a whole frame at its stop. The answer was formed at the third bit, so a writing
// frame answers with what was there before its own write.
void Execute(EmuDravoBypass& c) {
    ++c.Frames;
    const uint32_t command = c.Command;
    if ((command & kWriteEnable) == 0) return;
    const uint32_t reg = command >> 30;
    if (reg == 0) {
        c.Status = command & kStatusWritable;
        ++c.StatusWrites;
    } else if (reg == 2) {
        const auto address = static_cast<uint8_t>(command >> 8);
        if ((command & kEepromWriteByte) != 0) {
            c.Eeprom[address] = static_cast<uint8_t>(command);
            c.EepromWrites.emplace_back(address, static_cast<uint8_t>(command));
        } else {
            // The selection outlasts the frame: later reads of register 2 answer this byte until
            // another address is selected; byte writes leave it alone.
            c.Selected = address;
        }
    } else {
        c.Registers[reg] = command & kRegisterWritable;
    }
}

}  // namespace

EmuDravoBypass* EmuDravoBypasses::Of(EmuDravoModel& function) {
    // The entry is made even when no controller follows. Its null pointer records that answer, so
    // the device lookup runs once per function.
    auto [it, made] = Controllers_.try_emplace(&function);
    if (made) {
        const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, function.Adapter().DeviceId);
        const bool bypass = row != nullptr && row->Module == 3 && (row->DravoRoles & KOP_DRAVO_ROLE_BYPASS) != 0;
        const auto generation = function.Variant().Generation;
        if (bypass && function.Pci().Location.Function == 0 &&
            (generation == EmuDravoGeneration::Nerit || generation == EmuDravoGeneration::Tovik)) {
            auto c = std::make_unique<EmuDravoBypass>();
            c->Pins = generation == EmuDravoGeneration::Nerit ? kNeritPins : kTovikPins;
            c->StatusStale = EmuReadFaultKnob(function.Pci().Desc, "bypass_status", {"stale"});
            it->second = std::move(c);
        }
    }
    return it->second.get();
}

EmuDravoBypass* DravoBypass(EmuDravoModel& function) {
    return function.Host().Component<EmuDravoBypasses>().Of(function);
}

void DravoBypassPinsWritten(EmuDravoModel& function, uint32_t esdp) {
    EmuDravoBypass* c = DravoBypass(function);
    if (c == nullptr) return;
    ++c->PinWrites;
    const bool clock = !Driven(esdp, c->Pins.Clock) || (esdp & c->Pins.Clock) != 0;
    const bool data = !Driven(esdp, c->Pins.DataOut) || (esdp & c->Pins.DataOut) != 0;
    // Start and stop need the clock high both before and after the write. When a rising clock and
    // a data change come in one write, the edge is taken and the new level is the bit.
    if (clock && c->Clock && c->Data != data) {
        if (!data) {  // start
            c->InFrame = true;
            c->Bits = 0;
            c->Command = 0;
            c->Answer = 0;
        } else if (c->InFrame) {  // stop
            // Bits goes on counting past 32, hence the comparison by at least.
            if (c->Bits >= kFrameBits) Execute(*c);
            c->InFrame = false;
        }
    } else if (c->InFrame && clock && !c->Clock) {  // rising edge: a bit in; the frame keeps its first 32
        if (c->Bits < kFrameBits) c->Command = c->Command << 1 | (data ? 1u : 0u);
        ++c->Bits;
        if (c->Bits == 3) c->Answer = AnswerOf(*c);
    } else if (c->InFrame && !clock && c->Clock && c->Bits >= 1 && c->Bits <= kFrameBits) {  // falling: a bit out
        // After the first bit this shows answer bit 31, after the third bit 29. The answer is
        // still 0 during the first two, which is why its top bits read 0.
        c->DataInHigh = ((c->Answer >> (kFrameBits - c->Bits)) & 1) != 0;
    }
    // Stored last, since the edge tests above compare the new levels with the previous ones.
    c->Clock = clock;
    c->Data = data;
}

uint32_t DravoBypassPinsRead(EmuDravoModel& function, uint32_t esdp) {
    EmuDravoBypass* c = DravoBypass(function);
    if (c == nullptr || Driven(esdp, c->Pins.DataIn)) return esdp;
    return c->DataInHigh ? esdp | c->Pins.DataIn : esdp & ~c->Pins.DataIn;
}

}  // namespace emu

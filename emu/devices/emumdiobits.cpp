/*
 * Decodes clause 22 frames from pin levels with a state machine that advances on rising MDC edges.
 * Pins stores the host's levels and calls Rise, which samples a bit, collects it in Shift_, runs a
 * completed command on the bus and ends the frame through Finish or Drop. The frame's shape is
 * built in Shape_ and copied to Last when the frame is carried out, so a dropped frame leaves Last
 * as it was. The phases share Bits_ and Shift_, so a change of phase has to set them up for the
 * next one.
 */
#include "devices/emumdiobits.h"

namespace emu {

namespace {

constexpr uint32_t kMdioBitsPreamble = 32;
constexpr uint32_t kMdioBitsCommandBits = 14;
constexpr uint32_t kMdioBitsWriteRestBits = 18;  // turnaround and data
constexpr uint32_t kMdioBitsDataBits = 16;
constexpr uint32_t kMdioBitsStart22 = 0x1;
constexpr uint32_t kMdioBitsOpRead = 0x2, kMdioBitsOpWrite = 0x1;
constexpr uint32_t kMdioBitsWriteTurnaround = 0x2;

}  // namespace

// The host's levels are stored before Rise runs because Rise samples them. Mdc_ starts low, so a
// first call with MDC high counts as a rising edge.
void EmuMdioBits::Pins(bool mdc, bool mdio, bool host_drives_mdio) {
    HostMdio_ = mdio;
    HostDrives_ = host_drives_mdio;
    const bool rising = mdc && !Mdc_;
    Mdc_ = mdc;
    if (rising) Rise();
}

bool EmuMdioBits::Mdio() const {
    if (SlaveDrives_) return SlaveBit_;
    return HostDrives_ ? HostMdio_ : true;
}

// The counters and Last survive a reset. Mdc_ goes low here, so if MDC is still high at the next
// Pins call, that call counts as an edge.
void EmuMdioBits::Reset() {
    Phase_ = Phase::Preamble;
    Mdc_ = false;
    HostDrives_ = false;
    HostMdio_ = true;
    SlaveDrives_ = false;
    Ones_ = Bits_ = Shift_ = 0;
}

void EmuMdioBits::Drop() {
    ++DroppedFrames;
    Phase_ = Phase::Preamble;
    SlaveDrives_ = false;
    Ones_ = Bits_ = Shift_ = 0;
}

void EmuMdioBits::Finish(const EmuMdioFrame& frame, bool read) {
    ++Frames;
    Shape_.Read = read;
    Shape_.Address = frame.Address;
    Shape_.Register = frame.Field;
    Last = Shape_;
}

void EmuMdioBits::Rise() {
    ++RisingEdges;
    // Between frames the slave waits for the host to drive the line again; the clocks before that
    // close the last frame.
    if (Phase_ == Phase::Closing) {
        // An edge with the host driving falls through to the preamble case below, so its bit is
        // already the first of the new preamble.
        if (!HostDrives_) {
            SlaveDrives_ = false;
            ++Last.Closing;
            return;
        }
        Phase_ = Phase::Preamble;
        Ones_ = 0;
    }
    const bool bit = HostDrives_ ? HostMdio_ : true;
    switch (Phase_) {
        case Phase::Preamble:
            // An undriven clock neither adds to Ones_ nor clears it, so a preamble may be
            // interrupted.
            if (!HostDrives_) return;
            if (bit) {
                ++Ones_;
                return;
            }
            // The first 0 ends the preamble: after 31 ones it drops the frame, after 40 it is
            // accepted and Shape_.Preamble is 40.
            if (Ones_ < kMdioBitsPreamble) return Drop();
            Shape_ = EmuMdioBitsShape{};
            Shape_.Preamble = Ones_;
            Phase_ = Phase::Command;
            Bits_ = 1;  // the start code's first bit, 0
            Shift_ = 0;
            return;
        case Phase::Command: {
            Shift_ = Shift_ << 1 | (bit ? 1 : 0);
            if (++Bits_ < kMdioBitsCommandBits) return;
            Shape_.Command = Bits_;
            // Example: a read of PHY 1, register 2 arrives as 01 10 00001 00010, which is 0x1822;
            // the shifts give start 1, operation 2, address 1 and register 2.
            const uint32_t start = Shift_ >> 12 & 0x3, op = Shift_ >> 10 & 0x3;
            if (start != kMdioBitsStart22 || (op != kMdioBitsOpRead && op != kMdioBitsOpWrite)) return Drop();
            Shape_.Address = Shift_ >> 5 & 0x1F;
            Shape_.Register = Shift_ & 0x1F;
            Bits_ = Shift_ = 0;
            if (op == kMdioBitsOpWrite) {
                Phase_ = Phase::WriteRest;
                return;
            }
            EmuMdioFrame frame;
            frame.Clause22 = true;
            frame.Operation = kMdioBitsOpRead;
            frame.Address = Shape_.Address;
            frame.Field = Shape_.Register;
            // If Run stores nothing here, the host reads all ones, just as from a released line.
            uint16_t value = 0xFFFF;
            Bus_.Run(Port_, frame, &value);
            Readout_ = value;
            Shape_.Value = value;
            Phase_ = Phase::ReadTurnaround;
            return;
        }
        case Phase::ReadTurnaround:
            ++Shape_.Turnaround;
            SlaveDrives_ = true;
            SlaveBit_ = false;
            Phase_ = Phase::ReadData;
            return;
        case Phase::ReadData: {
            // Bits_ was cleared at the end of the command, so 0 selects bit 15 and 15 selects bit
            // 0. The line stays driven after the last bit so that the host can still read it.
            SlaveBit_ = (Readout_ >> (kMdioBitsDataBits - 1 - Bits_) & 1) != 0;
            ++Shape_.Data;
            if (++Bits_ < kMdioBitsDataBits) return;
            EmuMdioFrame frame;
            frame.Address = Shape_.Address;
            frame.Field = Shape_.Register;
            Finish(frame, true);
            Phase_ = Phase::Closing;
            return;
        }
        case Phase::WriteRest: {
            Shift_ = Shift_ << 1 | (bit ? 1 : 0);
            if (++Bits_ < kMdioBitsWriteRestBits) return;
            // The 18 bits hold the turnaround in bits 17 and 16 above the data: writing 0x1234
            // gives 0x21234, and the cast below keeps 0x1234.
            if ((Shift_ >> kMdioBitsDataBits & 0x3) != kMdioBitsWriteTurnaround) return Drop();
            EmuMdioFrame frame;
            frame.Clause22 = true;
            frame.Operation = kMdioBitsOpWrite;
            frame.Address = Shape_.Address;
            frame.Field = Shape_.Register;
            frame.Data = static_cast<uint16_t>(Shift_);
            Bus_.Run(Port_, frame, nullptr);
            Shape_.Turnaround = 2;
            Shape_.Data = kMdioBitsDataBits;
            Shape_.Value = frame.Data;
            Finish(frame, false);
            // A write skips the closing phase, since the slave never drove the line, so
            // Last.Closing stays 0 for it.
            Phase_ = Phase::Preamble;
            Ones_ = Bits_ = Shift_ = 0;
            return;
        }
        case Phase::Closing:
            return;
    }
}

}  // namespace emu

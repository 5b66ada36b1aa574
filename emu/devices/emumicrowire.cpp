/*
 * Runs a serial EEPROM's command protocol from pin levels. SetPins turns level changes into
 * select, deselect and clock events; RisingEdge collects bits phase by phase, and CommandComplete
 * picks what follows the address. A write is only marked in Pending_ once its data is in, and the
 * deselect in SetPins carries it out. Programming time is modelled by BusyUntil_ against the
 * host's virtual clock, which Busy compares on demand, so no timer is needed.
 */
#include "devices/emumicrowire.h"

#include <limits>

#include "emuhost.h"

namespace emu {

namespace {

constexpr uint64_t kMicrowireStuck = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kMicrowireOpcodeBits = 2;
constexpr uint32_t kMicrowireDataBits = 16;
constexpr uint32_t kMicrowireRead = 0b10, kMicrowireWrite = 0b01, kMicrowireSpecial = 0b00;
constexpr uint32_t kMicrowireEnable = 0b11, kMicrowireDisable = 0b00;  // top address bits of 00

}  // namespace

EmuMicrowireEeprom::EmuMicrowireEeprom(EmuHost& host, const EmuMicrowireConfig& config, EmuMicrowireCells& cells)
    : Host_(host), Config_(config), Cells_(cells) {}

bool EmuMicrowireEeprom::Busy() const { return Host_.NowNanoseconds() < BusyUntil_; }

bool EmuMicrowireEeprom::DataOut() const {
    if (!Selected_) return true;
    if (Phase_ == Phase::Output) return Out_;
    return !Busy();
}

// BusyUntil_ is left alone, so a write in progress, or a stuck one, still shows busy after the
// reset.
void EmuMicrowireEeprom::PowerReset() {
    WriteEnabled_ = false;
    Selected_ = false;
    Phase_ = Phase::Idle;
    Pending_ = false;
}

// Select is handled before the clock, so one call may raise both and have its bit sampled. Clock_
// follows the pin even while deselected; a clock already high at select is therefore no edge.
void EmuMicrowireEeprom::SetPins(bool selected, bool clock, bool data_in) {
    if (selected && !Selected_) {
        Selected_ = true;
        Phase_ = Phase::Idle;
        Bits_ = 0;
        Pending_ = false;
    } else if (!selected && Selected_) {
        Selected_ = false;
        if (Pending_) {
            Pending_ = false;
            // The fault knob is asked last, so a write ignored for being busy or disabled does not
            // call Take.
            if (Busy()) {
                ++IgnoredWrites;
            } else if (!WriteEnabled_) {
                ++IgnoredWrites;
            } else if (WriteFault.Take() >= 0) {
                BusyUntil_ = kMicrowireStuck;
            } else {
                // The cell changes at once and only the ready status is delayed: 5000 microseconds
                // become 5,000,000 ns. The modulo keeps the word in range when the address bits
                // can name more words than exist.
                Cells_.Write(Address_ % Config_.Words, static_cast<uint16_t>(Data_));
                WrittenWords.push_back(Address_ % Config_.Words);
                ++Writes;
                BusyUntil_ = Host_.NowNanoseconds() + Config_.WriteMicroseconds * 1000;
            }
        }
        // Deselecting in mid-command discards it; a write with fewer than 16 data bits never set
        // Pending_ and so has no effect.
        Phase_ = Phase::Idle;
    }
    if (Selected_ && clock && !Clock_) RisingEdge(data_in);
    Clock_ = clock;
}

void EmuMicrowireEeprom::RisingEdge(bool data_in) {
    const uint32_t bit = data_in ? 1 : 0;
    switch (Phase_) {
        case Phase::Idle:
            if (bit != 0) {
                Phase_ = Phase::Opcode;
                Bits_ = 0;
                Opcode_ = 0;
            }
            return;
        case Phase::Opcode:
            Opcode_ = Opcode_ << 1 | bit;
            if (++Bits_ == kMicrowireOpcodeBits) {
                Phase_ = Phase::Address;
                Bits_ = 0;
                Address_ = 0;
            }
            return;
        case Phase::Address:
            Address_ = Address_ << 1 | bit;
            if (++Bits_ == Config_.AddressBits) CommandComplete();
            return;
        case Phase::Data:
            Data_ = Data_ << 1 | bit;
            if (++Bits_ == kMicrowireDataBits) {
                Phase_ = Phase::Done;
                Pending_ = true;
            }
            return;
        case Phase::Output: {
            // Bits_ keeps counting across words. With 64 words and Address_ 63, bit count 16
            // selects word 0 and its bit 15. Reads goes up once per word started, not per command.
            const uint32_t word = (Address_ + Bits_ / kMicrowireDataBits) % Config_.Words;
            if (Bits_ % kMicrowireDataBits == 0) ++Reads;
            const uint16_t value = Cells_.Read(word);
            Out_ = ((value >> (kMicrowireDataBits - 1 - Bits_ % kMicrowireDataBits)) & 1) != 0;
            ++Bits_;
            return;
        }
        case Phase::Done:
            return;
    }
}

// The address bits are in: a read starts sending, a write waits for its data, the rest act now.
void EmuMicrowireEeprom::CommandComplete() {
    Bits_ = 0;
    // Done is the default, so after an ignored command further clocks do nothing until the chip is
    // selected again.
    Phase_ = Phase::Done;
    const bool busy = Busy();
    if (Opcode_ == kMicrowireRead && !busy) {
        Phase_ = Phase::Output;
        Out_ = false;  // the dummy bit ahead of the data
    } else if (Opcode_ == kMicrowireWrite) {
        // A write is taken even while busy, because the check comes at the deselect; an earlier
        // write may have ended by then.
        Phase_ = Phase::Data;
        Data_ = 0;
    } else if (Opcode_ == kMicrowireSpecial && !busy) {
        // With 6 address bits, 110000 shifted right by 4 gives 11, which enables writes; 01 and 10
        // count as ignored.
        const uint32_t top = Address_ >> (Config_.AddressBits - 2);
        if (top == kMicrowireEnable) {
            WriteEnabled_ = true;
        } else if (top == kMicrowireDisable) {
            WriteEnabled_ = false;
        } else {
            ++IgnoredCommands;
        }
    } else {
        ++IgnoredCommands;
    }
}

}  // namespace emu

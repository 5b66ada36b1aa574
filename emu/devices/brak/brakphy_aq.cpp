/*
 * Answers clause 45 register accesses from a map and runs SPI flash opcodes when the control
 * register in device 30 is written with bit 15 set. Write45 passes such a write to Run, which
 * checks the configuration register and then moves bytes between Flash and the two data registers.
 * Software therefore has to set configuration, address and outgoing data before the control write.
 * Busy states are counted in status reads, not in time, so a polling loop sees them end after a
 * fixed number of polls.
 */
#include "devices/brak/brakphy_aq.h"

#include <algorithm>

namespace emu {

namespace {

constexpr uint32_t kAqNvrDevice = 30;
constexpr uint32_t kAqNvrControl = 0x0100;
constexpr uint32_t kAqNvrAddressHigh = 0x0102, kAqNvrAddressLow = 0x0103;
constexpr uint32_t kAqNvrDataHigh = 0x0104, kAqNvrDataLow = 0x0105;
constexpr uint32_t kAqNvrConfig = 0xC450, kAqProvisioning3 = 0xC452;
constexpr uint32_t kAqGlobalControl2 = 0xC001;
// A reset that never ends keeps 1.0 bit 15 for longer than any wait for it.
constexpr int kAqResetForever = 1 << 20;

}  // namespace

// A mismatch adds to ProtocolErrors, so this is more than a test: callers run it once per opcode
// and place it where short-circuiting keeps it from running needlessly. A configuration of 0x0413
// passes for (4, 1, 3): four data bytes, one dummy byte, three address bytes.
bool EmuBrakAquantiaPhy::Configured(uint16_t data, uint16_t dummy, uint16_t address) {
    const uint16_t c = Reg(kAqNvrDevice, kAqNvrConfig);
    if (((c >> 8) & 7) == data && ((c >> 4) & 7) == dummy && (c & 3) == address) return true;
    ++ProtocolErrors;
    return false;
}

// Uses up the pending address, so a transfer calls it once, after its configuration has been
// accepted; a rejected opcode leaves the address pending. High 0x0001 and low 0x0200 give 0x10200,
// and a second four-byte read without a new address starts at 0x10204.
uint32_t EmuBrakAquantiaPhy::Address() {
    if (AddressFresh_) {
        Pointer_ = uint32_t{Reg(kAqNvrDevice, kAqNvrAddressHigh)} << 16 | Reg(kAqNvrDevice, kAqNvrAddressLow);
    }
    AddressFresh_ = false;
    return Pointer_;
}

void EmuBrakAquantiaPhy::SetData(const uint8_t b[4]) {
    Reg(kAqNvrDevice, kAqNvrDataLow) = static_cast<uint16_t>(b[1] << 8 | b[0]);
    Reg(kAqNvrDevice, kAqNvrDataHigh) = static_cast<uint16_t>(b[3] << 8 | b[2]);
}

uint16_t EmuBrakAquantiaPhy::Read45(uint32_t device, uint32_t reg) {
    if (device == 1 && reg == 0) {
        uint16_t value = static_cast<uint16_t>(Reg(1, 0) & 0x7FFF);
        // Each read of 1.0 uses up one busy count, so after a normal reset the first read shows
        // bit 15 and the second shows it clear.
        if (ResetBusyReads_ > 0) {
            --ResetBusyReads_;
            value |= 0x8000;
        }
        return value;
    }
    // Looks the register up without Reg, which would insert a zero entry into Registers for each
    // address merely read.
    auto found = Registers.find((device & 0x1F) << 16 | (reg & 0xFFFF));
    return found == Registers.end() ? 0 : found->second;
}

void EmuBrakAquantiaPhy::Write45(uint32_t device, uint32_t reg, uint16_t value) {
    // Writing the same address again also counts as new, which lets software go back to it after
    // the pointer has moved on.
    if (device == kAqNvrDevice && (reg == kAqNvrAddressHigh || reg == kAqNvrAddressLow)) AddressFresh_ = true;
    if (device == kAqNvrDevice && reg == kAqNvrControl && (value & 0x8000) != 0) {
        // The start bit is dropped before the opcode runs, so a poll of the control register finds
        // the command finished at once.
        Reg(device, reg) = value & 0x7FFF;
        Run(value);
        return;
    }
    // Without the value 1 in provisioning 3, the write falls through to the plain store below and
    // bit 15 stays readable.
    if (device == kAqNvrDevice && reg == kAqGlobalControl2 && (value & 0x8000) != 0 &&
        (Reg(kAqNvrDevice, kAqProvisioning3) & 3) == 1) {
        ++Resets;
        if (FailResets > 0) {
            --FailResets;
            ResetBusyReads_ = kAqResetForever;
        } else {
            ResetBusyReads_ = 1;
        }
        Reg(device, reg) = value & 0x7FFF;
        return;
    }
    Reg(device, reg) = value;
}

void EmuBrakAquantiaPhy::Run(uint16_t command) {
    ++Transactions;
    if (Reg(kAqNvrDevice, kAqProvisioning3) != 3) ++UnownedTransactions;
    const uint16_t data_bytes = (Reg(kAqNvrDevice, kAqNvrConfig) >> 8) & 7;
    const bool last = (command & 0x0400) == 0;
    switch (command & 0xFF) {
        case 0x9F:
            if (Configured(4, 0, 0)) {
                const uint8_t b[4] = {HasFlash ? Id[0] : uint8_t{0xFF}, HasFlash ? Id[1] : uint8_t{0xFF},
                                      HasFlash ? Id[2] : uint8_t{0xFF}, 0};
                SetData(b);
            }
            break;
        case 0x05:
        case 0xD7:
            if (Configured(1, 0, 0)) {
                const bool busy = BusyStatusReads_ > 0;
                if (busy) --BusyStatusReads_;
                // The two flash kinds report readiness with opposite polarity. After a program,
                // the first status is 0x01 and the next 0x00 on an ordinary flash; a DataFlash
                // gives 0x00 and then 0x80, or 0x81 once its page size was changed.
                Reg(kAqNvrDevice, kAqNvrDataLow) =
                    DataFlash() ? static_cast<uint16_t>((busy ? 0 : 0x80) | (Page256_ ? 1 : 0))
                                : static_cast<uint16_t>((busy ? 1 : 0) | (WriteEnabled_ ? 2 : 0));
            }
            break;
        case 0x06:
        case 0x04:
            if (Configured(0, 0, 0)) WriteEnabled_ = (command & 0xFF) == 0x06;
            break;
        case 0x0B:
            if ((data_bytes == 1 || data_bytes == 4) && Configured(data_bytes, 1, 3)) {
                uint8_t b[4] = {0, 0, 0, 0};
                const uint32_t at = Address();
                // Bytes beyond the end of the flash read as erased ones, keeping the access within
                // the vector.
                for (uint32_t i = 0; i < data_bytes; ++i) b[i] = at + i < Flash.size() ? Flash[at + i] : 0xFF;
                Pointer_ = at + data_bytes;
                SetData(b);
            }
            break;
        case 0x02:
        case 0x82:
            if ((data_bytes == 1 || data_bytes == 4) && Configured(data_bytes, 0, 3) && (WriteEnabled_ || DataFlash())) {
                const uint32_t at = Address();
                const uint16_t low = Reg(kAqNvrDevice, kAqNvrDataLow), high = Reg(kAqNvrDevice, kAqNvrDataHigh);
                const uint8_t b[4] = {static_cast<uint8_t>(low), static_cast<uint8_t>(low >> 8),
                                      static_cast<uint8_t>(high), static_cast<uint8_t>(high >> 8)};
                for (uint32_t i = 0; i < data_bytes; ++i) {
                    // Programming can only turn ones into zeros: 0xF0 written over 0x3C leaves
                    // 0x30. Software has to erase first to get arbitrary data back.
                    if (at + i < Flash.size()) Flash[at + i] &= b[i];
                }
                Pointer_ = at + data_bytes;
                // Write enable has to outlast the pieces of a longer program; clearing it earlier
                // would make the next piece fail the check above.
                if (last) {
                    WriteEnabled_ = false;
                    BusyStatusReads_ = 1;
                }
            } else {
                ++ProtocolErrors;
            }
            break;
        case 0xC7:
            // The DataFlash erase takes its confirmation bytes from the data registers, low byte
            // first: 0x94, 0x80, 0x9A. An ordinary flash takes no data but needs a preceding write
            // enable.
            if (DataFlash() ? Configured(3, 0, 0) && Reg(kAqNvrDevice, kAqNvrDataLow) == 0x8094 &&
                                  Reg(kAqNvrDevice, kAqNvrDataHigh) == 0x009A
                            : Configured(0, 0, 0) && WriteEnabled_) {
                std::fill(Flash.begin(), Flash.end(), 0xFF);
                WriteEnabled_ = false;
                BusyStatusReads_ = 2;
            } else {
                ++ProtocolErrors;
            }
            break;
        case 0x3D:
            if (Configured(3, 0, 0) && Reg(kAqNvrDevice, kAqNvrDataLow) == 0x802A &&
                Reg(kAqNvrDevice, kAqNvrDataHigh) == 0x00A6) {
                Page256_ = true;
            }
            break;
        default:
            ++ProtocolErrors;
    }
}

}  // namespace emu

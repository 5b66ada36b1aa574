/*
 * Emulates a clause 45 PHY as a sparse register map with a serial flash behind it. Write45 stores
 * most values and gives a few registers side effects: an NVR control write with bit 15 set calls
 * Run, which carries out the flash command before the write returns and leaves any answer in the
 * data registers. The caller must therefore have set the configuration, address and data registers
 * first. Reset and busy periods are counters that reads use up, so polling is what moves them on.
 */
#include "devices/emuphy_aq.h"

#include <algorithm>
#include <utility>

namespace emu {

namespace {

constexpr uint32_t kAqNvrDevice = 30;
constexpr uint32_t kAqNvrControl = 0x0100;
constexpr uint32_t kAqNvrAddressHigh = 0x0102, kAqNvrAddressLow = 0x0103;
constexpr uint32_t kAqNvrDataHigh = 0x0104, kAqNvrDataLow = 0x0105;
constexpr uint32_t kAqNvrConfig = 0xC450, kAqProvisioning3 = 0xC452;
constexpr uint32_t kAqGlobalControl2 = 0xC001;
constexpr uint16_t kAqNvrRunning = 0x8000, kAqNvrBusy = 0x0100;
constexpr uint16_t kAqEraseError = 0x20;
// A reset that never ends keeps 1.0 bit 15 for longer than any wait for it.
constexpr uint32_t kAqResetForever = 1u << 20;

// Masks both parts, so 30.0xC450 becomes 0x1EC450. Reg() in the header builds its key by the same
// formula, and the two must stay equal or lookups would miss stored values.
uint32_t AqKey(uint32_t device, uint32_t reg) { return (device & 0x1F) << 16 | (reg & 0xFFFF); }

// The 10GBASE-T alarms: latched registers that read clear, and the interrupt flags that follow them.
constexpr uint32_t kAqGlobalAlarm = 0x1ECC00, kAqVendorAlarm = 0x7CC01, kAqStartAlarm = 0x1CC02;
constexpr uint32_t kAqLatched[] = {kAqGlobalAlarm, kAqVendorAlarm, kAqStartAlarm};
constexpr uint32_t kAqGlobalFlags = 0x1EFC00, kAqVendorFlags = 0x1EFC01, kAqAnFlags = 0x7FC00;
constexpr uint16_t kAqGlobalFlagPending = 0x0001, kAqVendorFlagGlobal = 0x0004, kAqVendorFlagAn = 0x1000;
constexpr uint16_t kAqAnFlagVendor = 0x0200;
constexpr uint32_t kAqXsControl = 0x40000;
constexpr uint16_t kAqXsReset = 0x8000, kAqStarted = 0x0003;

// Registers that keep only some of the bits written (device << 16 | register, writable bits).
constexpr std::pair<uint32_t, uint16_t> kAqWritableBits[] = {{0x10009, 0x001F}, {0x4D401, 0x2FFF}};

}  // namespace

// Compares the three byte counts in the configuration register with what the opcode needs; 0x0413
// stands for 4 data, 1 dummy and 3 address bytes. A mismatch is counted here.
bool EmuAquantiaPhy::Configured(uint16_t data, uint16_t dummy, uint16_t address) {
    const uint16_t c = Reg(kAqNvrDevice, kAqNvrConfig);
    if (((c >> 8) & 7) == data && ((c >> 4) & 7) == dummy && (c & 3) == address) return true;
    ++ProtocolErrors;
    return false;
}

// Reloads the pointer from the address registers only after one of them was written; otherwise it
// returns where the last transfer ended. High 0x0001 and low 0x2000 give 0x12000. Callers must
// store the advanced pointer themselves.
uint32_t EmuAquantiaPhy::Address() {
    if (AddressFresh_) {
        Pointer_ = uint32_t{Reg(kAqNvrDevice, kAqNvrAddressHigh)} << 16 | Reg(kAqNvrDevice, kAqNvrAddressLow);
    }
    AddressFresh_ = false;
    return Pointer_;
}

// Each call uses up one busy answer, if there is one. The busy bit has opposite polarity in the
// two families: an idle DataFlash with 256-byte pages gives 0x81, while another flash that is busy
// with its latch set gives 0x03.
uint16_t EmuAquantiaPhy::StatusByte() {
    const bool busy = BusyStatusReads > 0;
    if (busy) --BusyStatusReads;
    const uint16_t error = EraseError ? kAqEraseError : 0;
    if (DataFlash()) return static_cast<uint16_t>((busy ? 0 : 0x80) | error | (Page256 ? 1 : 0));
    return static_cast<uint16_t>((busy ? 1 : 0) | (WriteEnabled ? 2 : 0) | error);
}

uint16_t EmuAquantiaPhy::Peek(uint32_t device, uint32_t reg) const {
    auto found = Registers.find(AqKey(device, reg));
    return found == Registers.end() ? 0 : found->second;
}

// The alarms and their flags; false for any other register.
bool EmuAquantiaPhy::ReadAlarm(uint32_t device, uint32_t reg, uint16_t* value) {
    const uint32_t key = AqKey(device, reg);
    for (const uint32_t latched : kAqLatched) {
        if (key != latched) continue;
        *value = Peek(device, reg);
        // Erasing the entry is the clear on read, since an absent register reads 0.
        Registers.erase(key);
        return true;
    }
    // Flags are worked out from the latches on each read, through Peek so that nothing is cleared.
    // With 0x4000 latched in 30.0xCC00, 30.0xFC01 shows bit 2 until that alarm is read.
    const bool global = Peek(30, 0xCC00) != 0, vendor = Peek(7, 0xCC01) != 0;
    switch (key) {
    case kAqGlobalFlags:
        *value = global || vendor || Peek(1, 0xCC02) != 0 ? kAqGlobalFlagPending : 0;
        return true;
    case kAqVendorFlags:
        *value = static_cast<uint16_t>((global ? kAqVendorFlagGlobal : 0) | (vendor ? kAqVendorFlagAn : 0));
        return true;
    case kAqAnFlags:
        *value = vendor ? kAqAnFlagVendor : 0;
        return true;
    default:
        return false;
    }
}

bool EmuAquantiaPhy::Answers(uint32_t device, uint32_t reg, bool write) const {
    return (write ? FailWrites : FailReads).count(AqKey(device, reg)) == 0;
}

// Byte 0 goes into the low half of the low word: EF 40 13 00 becomes low 0x40EF and high 0x0013.
void EmuAquantiaPhy::SetData(const uint8_t b[4]) {
    Reg(kAqNvrDevice, kAqNvrDataLow) = static_cast<uint16_t>(b[1] << 8 | b[0]);
    Reg(kAqNvrDevice, kAqNvrDataHigh) = static_cast<uint16_t>(b[3] << 8 | b[2]);
}

uint16_t EmuAquantiaPhy::Read45(uint32_t device, uint32_t reg) {
    if (device == 1 && reg == 0) {
        uint16_t value = static_cast<uint16_t>(Reg(1, 0) & 0x7FFF);
        if (ResetBusyReadsLeft_ > 0) {
            --ResetBusyReadsLeft_;
            value |= 0x8000;
        }
        return value;
    }
    if (uint16_t alarm = 0; ReadAlarm(device, reg, &alarm)) return alarm;
    // When the test reports its end, the results are stored before the lookup below, so this same
    // read already returns the cleared busy bit.
    if (device == EmuPhyCableTest::kDevice && reg == EmuPhyCableTest::kControl && CableTest.ControlRead()) {
        Reg(device, reg) &= static_cast<uint16_t>(~EmuPhyCableTest::kBusy);
        CableTest.WriteResults(Registers);
    }
    auto found = Registers.find(AqKey(device, reg));
    uint16_t value = found == Registers.end() ? 0 : found->second;
    if (device == kAqNvrDevice && reg == kAqNvrControl) {
        // A negative count is never decremented and so lasts forever; the bits go into the
        // returned value only, not the register.
        if (CommandStuckReads != 0) {
            value |= kAqNvrRunning;
            if (CommandStuckReads > 0) --CommandStuckReads;
        }
        if (NvrBusyReads != 0) {
            value |= kAqNvrBusy;
            if (NvrBusyReads > 0) --NvrBusyReads;
        }
    }
    return value;
}

void EmuAquantiaPhy::Write45(uint32_t device, uint32_t reg, uint16_t value) {
    if (AqKey(device, reg) == kAqXsControl && (value & kAqXsReset) != 0) {
        ++XsResets;
        Reg(1, 0xCC02) |= kAqStarted;
        value = static_cast<uint16_t>(value & ~kAqXsReset);
    }
    if (device == kAqNvrDevice && reg == kAqProvisioning3 && value == 3) ++Acquisitions;
    if (device == kAqNvrDevice && (reg == kAqNvrAddressHigh || reg == kAqNvrAddressLow)) AddressFresh_ = true;
    if (device == kAqNvrDevice && reg == kAqNvrControl && (value & 0x8000) != 0) {
        // Stored without bit 15, so a later read shows the command finished unless
        // CommandStuckReads says otherwise.
        Reg(device, reg) = value & 0x7FFF;
        Run(value);
        return;
    }
    if (device == kAqNvrDevice && reg == kAqGlobalControl2 && (value & 0x8000) != 0 &&
        (Reg(kAqNvrDevice, kAqProvisioning3) & 3) == 1) {
        ++Resets;
        if (FailResets > 0) {
            --FailResets;
            ResetBusyReadsLeft_ = kAqResetForever;
        } else {
            ResetBusyReadsLeft_ = ResetBusyReads;
        }
    }
    // Bits outside the mask keep their old value: 0xFFFF written to 4.0xD401 holding 0 stores
    // 0x2FFF.
    for (const auto& [key, writable] : kAqWritableBits) {
        if (key == AqKey(device, reg)) value = static_cast<uint16_t>((Reg(device, reg) & ~writable) | (value & writable));
    }
    Reg(device, reg) = value;
    if (device == EmuPhyCableTest::kDevice && reg == EmuPhyCableTest::kControl) CableTest.ControlWritten(value);
}

void EmuAquantiaPhy::Run(uint16_t command) {
    ++Transactions;
    // Logged before any check, so rejected commands appear too, and before a read command
    // overwrites the data registers.
    Commands.push_back(command);
    CommandData.push_back(uint32_t{Reg(kAqNvrDevice, kAqNvrDataHigh)} << 16 | Reg(kAqNvrDevice, kAqNvrDataLow));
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
            if (Configured(1, 0, 0)) Reg(kAqNvrDevice, kAqNvrDataLow) = StatusByte();
            break;
        case 0x06:
        case 0x04:
            if (Configured(0, 0, 0)) WriteEnabled = (command & 0xFF) == 0x06;
            break;
        case 0x0B:
            // data_bytes is passed back in as its own expected value, so Configured tests only the
            // dummy and address counts here.
            if ((data_bytes == 1 || data_bytes == 4) && Configured(data_bytes, 1, 3)) {
                uint8_t b[4] = {0, 0, 0, 0};
                const uint32_t at = Address();
                for (uint32_t i = 0; i < data_bytes; ++i) b[i] = at + i < Flash.size() ? Flash[at + i] : 0xFF;
                Pointer_ = at + data_bytes;
                SetData(b);
            }
            break;
        case 0x02:
        case 0x82:
            if ((data_bytes == 1 || data_bytes == 4) && Configured(data_bytes, 0, 3) && (WriteEnabled || DataFlash())) {
                const uint32_t at = Address();
                const uint16_t low = Reg(kAqNvrDevice, kAqNvrDataLow), high = Reg(kAqNvrDevice, kAqNvrDataHigh);
                const uint8_t b[4] = {static_cast<uint8_t>(low), static_cast<uint8_t>(low >> 8),
                                      static_cast<uint8_t>(high), static_cast<uint8_t>(high >> 8)};
                for (uint32_t i = 0; i < data_bytes; ++i) {
                    // ANDing can only clear bits: 0x3C programmed over 0xF0 leaves 0x30. Bytes
                    // past the end are dropped, yet the pointer still moves.
                    if (at + i < Flash.size()) Flash[at + i] &= b[i];
                }
                Pointer_ = at + data_bytes;
                // Chunks with bit 10 set keep the latch for the next one; only the final chunk
                // drops it and makes the status busy.
                if (last) {
                    WriteEnabled = false;
                    BusyStatusReads = 1;
                }
            } else {
                ++ProtocolErrors;
            }
            break;
        case 0xC7:
            // A DataFlash takes the bytes 94 80 9A after the opcode in place of the write-enable
            // latch.
            if (DataFlash() ? Configured(3, 0, 0) && Reg(kAqNvrDevice, kAqNvrDataLow) == 0x8094 &&
                                  Reg(kAqNvrDevice, kAqNvrDataHigh) == 0x009A
                            : Configured(0, 0, 0) && WriteEnabled) {
                std::fill(Flash.begin(), Flash.end(), 0xFF);
                WriteEnabled = false;
                BusyStatusReads = EraseBusyReads;
            } else {
                ++ProtocolErrors;
            }
            break;
        case 0x3D:
            if (Configured(3, 0, 0) && Reg(kAqNvrDevice, kAqNvrDataLow) == 0x802A &&
                Reg(kAqNvrDevice, kAqNvrDataHigh) == 0x00A6) {
                Page256 = true;
            }
            break;
        default:
            ++ProtocolErrors;
    }
}

}  // namespace emu

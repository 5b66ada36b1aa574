/*
 * Models the PHY as a sparse map of 16-bit registers in which a few addresses have side effects.
 * Write45 stores the value first and then runs whatever that register triggers, so the command
 * helpers fetch their operands from the map with Get. Address and data registers therefore have to
 * be written before the command or execute register. Results land back in the map or in members
 * that Read45 serves. Commands finish at once; the busy counters they load only delay the answer
 * and are run down by status reads, not by time.
 */
#include "devices/emuphy_dox.h"

namespace emu {

namespace {

constexpr uint32_t kDoxEmuKorbWords = 0x8000;
constexpr uint32_t kDoxEmuEepromBytes = 0x20000;
constexpr uint8_t kDoxEmuController = 0xFD;
constexpr uint8_t kDoxEmuAllSerdes = 0xFF;
constexpr uint16_t kDoxEmuPcs[] = {0x0000, 0x1000, 0x2000, 0x2200, 0x2400, 0x2600, 0x3000, 0x3200, 0x3400, 0x3600};
constexpr uint16_t kDoxEmuPma[] = {0x0000, 0x2000, 0x4000, 0x6000};

// Five device bits sit above sixteen register bits, so device 30 register 0xF84A becomes 0x1EF84A.
// Entries in FailReads and FailWrites need this same layout, because Answers looks them up with
// this key.
uint32_t DoxEmuKey(uint32_t device, uint32_t reg) { return (device & 0x1F) << 16 | (reg & 0xFFFF); }

}  // namespace

EmuDoxPhy::EmuDoxPhy() : Korb(kDoxEmuKorbWords, 0), Eeprom(kDoxEmuEepromBytes, 0xFF) {
    // The assignment replaces the whole map, so it has to stay ahead of the Set calls, whose
    // entries it would otherwise drop.
    Registers = {{0x10002, 0x002B}, {0x10003, 0x2B41}};
    Set(31, 0xF707, 0x7364);
    Set(31, 0xF428, 0x0002);
    // Indexing inserts a default receiver, so both shared entries exist before the first SBus
    // command, with an empty image and Running true.
    Sbus[kDoxEmuController];
    Sbus[kDoxEmuAllSerdes];
}

// Sets the latch but never clears it: cooling down leaves the alarm pending until 31.0xF705 is
// read.
void EmuDoxPhy::CheckAlarm() {
    // At power-on the high byte is 0x73 = 115, and 115 - 75 = 40. The result is a signed int, so a
    // high byte below 75 gives a negative threshold that still compares correctly.
    const int threshold = (Get(31, 0xF707) >> 8) - 75;
    if (Temperature >= threshold) AlarmLatched = true;
}

uint16_t EmuDoxPhy::Get(uint32_t device, uint32_t reg) const {
    // Uses find instead of indexing, so reading a register that was not written answers 0 without
    // adding it to the map.
    auto found = Registers.find(DoxEmuKey(device, reg));
    return found == Registers.end() ? 0 : found->second;
}

uint16_t EmuDoxPhy::Read45(uint32_t device, uint32_t reg) {
    if (device == 31) {
        switch (reg) {
            case 0x0000:
                return FirmwareVersion;
            case 0xF705: {
                // The latch is copied before it is cleared, so this read still reports it. The
                // fault value is applied afterwards and changes only the answer; the latch is gone
                // even when the fault hides it.
                bool alarm = AlarmLatched;
                AlarmLatched = false;
                const int fault = AlarmFault.Take();
                if (fault >= 0) alarm = fault == 1;
                return static_cast<uint16_t>((Get(31, 0xF705) & ~0x40) | (alarm ? 0x40 : 0));
            }
            case 0xF840:
                // Answers the live address, which auto-increment may have moved past the value
                // last written here.
                return static_cast<uint16_t>(KorbAddress);
            case 0xF842:
                return KorbReadData;
            case 0xF843:
                // With KorbBusyReads at 2, the first two reads after a command answer 0x2 and the
                // third answers 0.
                if (KorbBusyLeft_ > 0) {
                    --KorbBusyLeft_;
                    return 0x2;
                }
                return 0;
            case 0xF847:
                ++KorbDoneReads;
                return 0;
            case 0xF443:
                if (SbusBusyLeft != 0) {
                    // A negative count is not decremented, so the window stays busy until another
                    // execute reloads the counter.
                    if (SbusBusyLeft > 0) --SbusBusyLeft;
                    return 1;
                }
                return 0;
            default:
                break;
        }
    }
    if (device == 30 && reg == 0xF84A) {
        ++EepromStatusReads;
        if (EepromBusyLeft != 0) {
            if (EepromBusyLeft > 0) --EepromBusyLeft;
            // Only the answer has its code bits replaced. The stored status already holds the
            // final result and shows once the count reaches 0.
            return static_cast<uint16_t>((Get(30, 0xF84A) & 0xF8FF) | 0x0200);
        }
    }
    return Get(device, reg);
}

void EmuDoxPhy::Write45(uint32_t device, uint32_t reg, uint16_t value) {
    // Taken before Set overwrites the register, because the measurement below needs the old bit 5
    // to detect a rising edge.
    const uint16_t before = Get(device, reg);
    Set(device, reg, value);
    if (device == 31) {
        switch (reg) {
            case 0xF404:
                ResetWrites.push_back(value);
                return;
            case 0xF705:
                // A measurement on the rising edge of bit 5 with the sensor powered and configured.
                if ((value & 0x20) != 0 && (before & 0x20) == 0 && (Get(31, 0xF006) & 0x8000) != 0 &&
                    (Get(31, 0xF706) & 0xC000) == 0x8000) {
                    // At 25 degrees this gives 100 = 0x64. The mask keeps the reading inside the
                    // low byte, so the threshold in the high byte survives the merge below.
                    const uint16_t reading = static_cast<uint16_t>((Temperature + 75) & 0xFF);
                    Set(31, 0xF707, static_cast<uint16_t>((Get(31, 0xF707) & 0xFF00) | reading));
                    ++Measurements;
                    // Set does not run the write side effects of 0xF707, so the alarm check has to
                    // be called here.
                    CheckAlarm();
                }
                return;
            case 0xF707:
                CheckAlarm();
                return;
            case 0xF840:
                // Keeps the index inside the RAM: 0x8005 selects word 5.
                KorbAddress = value % kDoxEmuKorbWords;
                return;
            case 0xF843:
                KorbCommand(value);
                return;
            case 0xF443:
                if ((value & 1) != 0) {
                    SbusExecute();
                    SbusBusyLeft = SbusBusyReads;
                }
                Set(31, 0xF443, 0);
                return;
            default:
                return;
        }
    }
    if (device == 30 && reg == 0xF848) {
        EepromCommand(value);
        return;
    }
    if (device == 3 && (value & 0x40) != 0 && (reg == 0x8100 || reg == 0x9010 || (reg & 0x0FFF) == 0x0010 ||
                                                (reg & 0x0FFF) == 0x0210 || (reg & 0x0FFF) == 0x0410 ||
                                                (reg & 0x0FFF) == 0x0610)) {
        if (StatsResetStuck) return;
        // The mask in the condition ignores the top four register bits, so 0x2210 matches like
        // 0x0210. A reset at 0x9010 clears 0x9021 to 0x9029. When StatsResetStuck is set, the
        // value stored at the top of Write45 stays, with bit 6 still reading 1.
        for (uint32_t r = reg + 17; r <= reg + 25; ++r) Set(3, r, 0);
        Set(3, reg, static_cast<uint16_t>(value & ~0x4040));
    }
}

void EmuDoxPhy::KorbCommand(uint16_t command) {
    const uint16_t control = Get(31, 0xF844);
    if (command == 2) {
        Korb[KorbAddress] = Get(31, 0xF841);
        if (Get(31, 0xF404) == 0x6000) {
            ++KorbWritesHeld;
        } else {
            ++KorbWritesRunning;
        }
        // The increment follows the access, so the word goes to the address the driver set. After
        // 0x7FFF the address wraps to 0.
        if ((control & 0x2) != 0) KorbAddress = (KorbAddress + 1) % kDoxEmuKorbWords;
    } else if (command == 1) {
        KorbReadData = Korb[KorbAddress];
        if ((control & 0x1) != 0) KorbAddress = (KorbAddress + 1) % kDoxEmuKorbWords;
    } else {
        // An unknown command leaves the busy counter as it was.
        return;
    }
    KorbBusyLeft_ = KorbBusyReads;
}

void EmuDoxPhy::SbusExecute() {
    const uint16_t command = Get(31, 0xF441);
    const uint16_t address = Get(31, 0xF442);
    // Address 0xFD14 splits into receiver 0xFD and register 0x14.
    const auto receiver = static_cast<uint8_t>(address >> 8);
    const auto reg = static_cast<uint8_t>(address);
    if (command == 0x21) {
        SbusWrite(receiver, reg, static_cast<uint32_t>(Get(31, 0xF445)) << 16 | Get(31, 0xF444));
    } else if (command == 0x22) {
        // A receiver or register that was not written reads 0, and the lookup does not create it.
        uint32_t value = 0;
        auto found = Sbus.find(receiver);
        if (found != Sbus.end()) {
            auto r = found->second.Registers.find(reg);
            if (r != found->second.Registers.end()) value = r->second;
        }
        Set(31, 0xF448, static_cast<uint16_t>(value));
        Set(31, 0xF449, static_cast<uint16_t>(value >> 16));
    }
}

void EmuDoxPhy::SbusWrite(uint8_t receiver, uint8_t reg, uint32_t data) {
    // The reference stays valid while SbusInterrupt indexes the same map, since std::map insertion
    // does not move existing elements.
    SbusReceiver& r = Sbus[receiver];
    r.Registers[reg] = data;
    if (receiver == kDoxEmuController) {
        switch (reg) {
            case 1:
                // Only the step from closed to open starts a new image. Writing the bit again
                // while IMEM is open keeps the words received so far.
                if ((data & 0x200) != 0 && !r.ImemOpen) {
                    r.Image.clear();
                    r.Ecc = false;
                    ++r.Uploads;
                }
                r.ImemOpen = (data & 0x200) != 0;
                r.Running = (data & 0x100) != 0;
                return;
            case 0x14:
                if (r.ImemOpen) r.Image.push_back(data);
                return;
            case 0x16:
                // Both bits 18 and 19 have to be set; one alone leaves Ecc false.
                r.Ecc = (data & 0xC0000) == 0xC0000;
                return;
            case 2:
                // The answer fills the upper half: code 0 with version 0x1018 stores 0x10180000,
                // which a later read command fetches from register 8.
                r.Registers[8] = static_cast<uint32_t>(SbusInterrupt(receiver, true, data & 0xFFFF, data >> 16)) << 16 |
                                 (InterruptBusy ? 0x8000u : 0u);
                return;
            default:
                return;
        }
    }
    if (receiver == kDoxEmuAllSerdes) {
        switch (reg) {
            case 0:
                if ((data & 0x40000000) != 0 && !r.ImemOpen) {
                    r.Image.clear();
                    r.Ecc = false;
                    ++r.Uploads;
                }
                r.ImemOpen = (data & 0x40000000) != 0;
                return;
            case 7:
                // Exactly 2 starts the processor; other values stop it.
                r.Running = data == 2;
                return;
            case 0x0A:
                if (r.ImemOpen) r.Image.push_back(data);
                return;
            case 0x0B:
                r.Ecc = (data & 0xC0000) == 0xC0000;
                return;
            default:
                return;
        }
    }
    // Reached by receivers other than the two shared ones. Data 0x003F0000 carries code 0x3F and
    // item 0, and the answer 0x2047 goes into register 4.
    if (reg == 3) {
        r.Registers[4] = SbusInterrupt(receiver, false, static_cast<uint16_t>(data >> 16), data & 0xFFFF) |
                         (InterruptBusy ? 0x10000u : 0u);
    }
}

uint16_t EmuDoxPhy::SbusInterrupt(uint8_t receiver, bool controller, uint16_t code, uint16_t data) {
    if (controller) {
        const SbusReceiver& c = Sbus[kDoxEmuController];
        switch (code) {
            case 0: return SbusVersion;
            case 1: return SbusBuild;
            case 2: return !BadChecksum && !c.Image.empty() && c.Ecc && c.Running && !c.ImemOpen ? 1 : 2;
            default: return 0;
        }
    }
    // Each lane answers from the image sent to receiver 0xFF, so words written to a single lane do
    // not affect its checksum answer.
    const SbusReceiver& s = Sbus[kDoxEmuAllSerdes];
    (void)receiver;
    switch (code) {
        case 0x00: return SerdesVersion;
        case 0x3F: return SerdesBuild;
        case 0x3C: return !BadChecksum && !s.Image.empty() && s.Ecc && s.Running && !s.ImemOpen ? 0x3C00 : 0x3C01;
        case 0x3D: {
            // Checked first, so an item listed here fails even when KrLog also holds an answer for
            // it.
            if (KrLogFails.count(data) != 0) return 0;
            auto found = KrLog.find(data);
            // The default for item 0x0203 is 2 << 12 | 3 << 8 | 0x3D = 0x233D.
            return found != KrLog.end() ? found->second : KrDefault(data);
        }
        default: return 0;
    }
}

void EmuDoxPhy::EepromCommand(uint16_t control) {
    // Bit 11 supplies address bit 16: 0x1234 with the bit set becomes 0x11234.
    const uint32_t address = Get(30, 0xF849) | ((control & 0x0800) != 0 ? 0x10000u : 0u);
    ++EepromOperations;
    EepromBusyLeft = EepromBusyReads;
    // A refused operation has already been counted and loaded the busy reads, so the refusal shows
    // only after them. The default fail address of -1 matches nothing, as addresses end at
    // 0x1FFFF.
    if ((Get(31, 0xF418) & 1) == 0 || static_cast<int32_t>(address) == EepromFailAddress) {
        Set(30, 0xF84A, 0x0300);
        return;
    }
    uint8_t byte = 0;
    if ((control & 0x0100) != 0) {
        byte = Eeprom[address % kDoxEmuEepromBytes];
    } else {
        byte = static_cast<uint8_t>(Get(30, 0xF84B));
        Eeprom[address % kDoxEmuEepromBytes] = byte;
    }
    // The byte travels with the done code, so reading back 0x5A leaves 0x015A in the status
    // register.
    Set(30, 0xF84A, static_cast<uint16_t>(0x0100 | byte));
}

uint32_t EmuDoxPhy::LoopbackMode() const {
    bool pcs = true;
    for (uint16_t reg : kDoxEmuPcs) pcs = pcs && (Get(3, reg) & 0x4000) != 0;
    // PCS is tested first and wins when both sets are complete. One register without its bit
    // breaks a set, and with neither complete the result is 0.
    if (pcs) return 7;
    bool pma = true;
    for (uint16_t reg : kDoxEmuPma) pma = pma && (Get(1, reg) & 0x0001) != 0;
    return pma ? 2 : 0;
}

bool EmuDoxPhy::Answers(uint32_t device, uint32_t reg, bool write) const {
    return (write ? FailWrites : FailReads).count(DoxEmuKey(device, reg)) == 0;
}

bool EmuDoxPhy::LineLoopback() const { return (Get(3, 0xF010) & 0xF000) == 0xF000; }

}  // namespace emu

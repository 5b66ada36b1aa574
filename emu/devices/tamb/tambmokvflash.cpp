/*
 * Emulates the chipset's flash controller as a set of byte-wide registers in front of a simulated
 * SPI chip. TambMokvFlashConfigure builds the state and fills the chip with a descriptor and an
 * NVM image; the read and write entry points use that state without a null test, so they must be
 * called only for functions that have it. A write first stores its bytes and then starts any cycle
 * it asked for. Hardware cycles work on the chip's contents directly and finish at once, while
 * software cycles clock each bit through the chip's pins. Their completion is noticed only when
 * the status byte is read.
 */
#include "devices/tamb/tambmokvflash.h"

#include <algorithm>

#include "devices/emuring.h"
#include "devices/tamb/tambmodel.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint32_t kMokvFlashStatus = 0x04, kMokvFlashControl = 0x06, kMokvFlashAddress = 0x08, kMokvFlashData = 0x10;
constexpr uint32_t kMokvFlashSs = 0x90, kMokvFlashPrefix = 0x94, kMokvFlashTypes = 0x96, kMokvFlashMenu = 0x98;
constexpr uint16_t kMokvFlashDone = 0x1, kMokvFlashError = 0x2, kMokvFlashClearable = 0x7;
constexpr uint16_t kMokvFlashDescriptorValid = 0x4000;
constexpr uint8_t kMokvFlashSsInProgress = 0x1, kMokvFlashSsDone = 0x4, kMokvFlashSsError = 0x8;
// These masks keep the positions of the dword at 0x90, as SsControl does, so bit 9 belongs to the
// byte at 0x91.
constexpr uint32_t kMokvFlashSsGo = 1u << 9, kMokvFlashSsAtomic = 1u << 10, kMokvFlashSsSecondPrefix = 1u << 11;
constexpr uint32_t kMokvFlashSsDataPhase = 1u << 22;
// Indexed by status bits 4:3, so the order must match the block names in TambMokvFlashConfigure.
constexpr uint32_t kMokvFlashBlockSizes[4] = {256, 0x1000, 0x2000, 0x10000};
constexpr uint32_t kMokvFlashImageWords = 0x40;

// ---- the chip's pins, mode 0 ----

void MokvFlashSpiSelect(EmuSpiFlash& chip) { chip.SetPins(true, false, true); }
void MokvFlashSpiDeselect(EmuSpiFlash& chip) { chip.SetPins(false, false, true); }

// Sends the highest bit first. The data line is set while the clock is low and held through the
// rising edge, where a mode 0 chip samples it; 0x9F goes out as 1, 0, 0, 1, 1, 1, 1, 1.
void MokvFlashSpiOut(EmuSpiFlash& chip, uint8_t byte) {
    for (int bit = 7; bit >= 0; --bit) {
        const bool value = ((byte >> bit) & 1) != 0;
        chip.SetPins(true, false, value);
        chip.SetPins(true, true, value);
    }
}

// Lowers the clock before sampling, because a mode 0 chip changes its output on the falling edge,
// then raises it to finish the bit. The first bit received ends up as bit 7.
uint8_t MokvFlashSpiIn(EmuSpiFlash& chip) {
    uint8_t byte = 0;
    for (int bit = 0; bit < 8; ++bit) {
        chip.SetPins(true, false, true);
        byte = static_cast<uint8_t>(byte << 1 | (chip.DataOut() ? 1 : 0));
        chip.SetPins(true, true, true);
    }
    return byte;
}

// The default image: the station address, the checksum-valid bits, the bank signature and the
// checksum; the rest erased.
std::vector<uint16_t> MokvFlashDefaultImage() {
    std::vector<uint16_t> words(kMokvFlashImageWords, 0xFFFF);
    words[0] = 0x4E7A;
    words[1] = 0x0100;
    words[2] = 0x0302;
    words[3] = 0x0001;
    words[4] = 0x0A1B;
    words[0x13] = 0x8000;
    words[0x19] = 0x0040;
    // The checksum must come last, as it covers every word before it. Here the 63 words add up to
    // 0xDCA0 in 16 bits, so the last word becomes 0xBABA - 0xDCA0 = 0xDE1A.
    uint16_t sum = 0;
    for (uint32_t i = 0; i + 1 < kMokvFlashImageWords; ++i) sum = static_cast<uint16_t>(sum + words[i]);
    words[kMokvFlashImageWords - 1] = static_cast<uint16_t>(0xBABA - sum);
    return words;
}

uint32_t MokvFlashChipAddress(const EmuTambMokvFlashState& s) {
    // With the region starting at sector 1, address 0x26 becomes chip address 0x1026 on types
    // 25-30 and stays 0x26 on the others.
    return (s.Address & 0xFFFFFF) + (s.Kex ? s.RegionStart() : 0);
}

// A hardware-sequenced cycle: done at once.
void MokvFlashHardwareCycle(EmuTambMokvFlashState& s) {
    ++s.HwCycles;
    // The result is the position of the shape in the list given to EmuReadFaultKnob: 0 error, 1
    // never, negative for no fault.
    const int fault = s.CycleFault.Take();
    if (fault == 1) return;  // never: neither bit shows
    if (fault == 0) {
        s.Status |= kMokvFlashDone | kMokvFlashError;
        return;
    }
    EmuSpiFlash& chip = *s.Chip;
    const uint32_t address = MokvFlashChipAddress(s);
    const uint32_t size = chip.Config().Size;
    const uint32_t bytes = ((s.Control >> 8) & 0x3) + 1;
    const uint32_t cycle = (s.Control >> 1) & 0x3;
    // Refuses a cycle that would run past the chip's end, before any byte moves. On a
    // 0x400000-byte chip, 4 bytes at 0x3FFFFD would end at 0x400001, so access error is set as
    // well. An erase is tested by its address alone, since its block is worked out from that.
    if (address + (cycle == 3 ? 1 : bytes) > size) {
        s.Status |= kMokvFlashDone | kMokvFlashError | 0x4;
        return;
    }
    if (cycle == 0) {
        for (uint32_t i = 0; i < bytes; ++i) s.Data[i] = chip.HardwareRead(address + i);
    } else if (cycle == 2) {
        for (uint32_t i = 0; i < bytes; ++i) chip.HardwareProgram(address + i, s.Data[i]);
    } else if (cycle == 3) {
        // Reached only by erases that passed the cycle knob and the range test, so others do not
        // count as occasions here.
        if (s.EraseFault.Take() == 0) {
            s.Status |= kMokvFlashDone | kMokvFlashError;
            return;
        }
        const uint32_t block = kMokvFlashBlockSizes[(s.Status >> 3) & 0x3];
        // Block sizes are powers of two, so the mask rounds down to the block's start: with 4 KB
        // blocks, 0x1234 erases from 0x1000.
        const uint32_t first = address & ~(block - 1);
        for (uint32_t i = 0; i < block && first + i < size; ++i) chip.Memory.Write(first + i, 0xFF);
        s.HwErases.push_back(first);
    } else {
        // Cycle code 1 is not one the controller knows; it ends at once with done and error.
        s.Status |= kMokvFlashDone | kMokvFlashError;
        return;
    }
    s.Status |= kMokvFlashDone;
}

// A software-sequenced cycle: the frame goes to the chip now; done shows once the chip is idle.
void MokvFlashSoftwareCycle(EmuTambMokvFlashState& s) {
    const int fault = s.SsCycleFault.Take();
    if (fault == 0) {
        s.SsStatus |= kMokvFlashSsError;
        return;
    }
    if (fault == 1) {
        // Left set from here on, and the status read tests it before all else.
        s.SsNever = true;
        return;
    }
    EmuSpiFlash& chip = *s.Chip;
    // The prefix needs a frame of its own because an SPI chip acts on a command such as write
    // enable when it is deselected. Without the deselect, the opcode that follows would be taken
    // as part of the prefix's frame.
    if ((s.SsControl & kMokvFlashSsAtomic) != 0) {
        const uint8_t prefix = static_cast<uint8_t>((s.SsControl & kMokvFlashSsSecondPrefix) != 0 ? s.Prefix >> 8 : s.Prefix);
        MokvFlashSpiSelect(chip);
        MokvFlashSpiOut(chip, prefix);
        MokvFlashSpiDeselect(chip);
    }
    const uint32_t entry = (s.SsControl >> 12) & 0x7;
    // Two bits per menu entry: entry 2 uses bits 5:4 of the types register.
    const uint32_t type = (s.OpcodeTypes >> (entry * 2)) & 0x3;
    const uint8_t opcode = s.Menu[entry];
    const uint32_t address = s.Address & 0xFFFFFF;
    MokvFlashSpiSelect(chip);
    MokvFlashSpiOut(chip, opcode);
    // The address goes out as three bytes, highest first: 0x012345 is sent as 01, 23, 45.
    if ((type & 0x2) != 0) {
        MokvFlashSpiOut(chip, static_cast<uint8_t>(address >> 16));
        MokvFlashSpiOut(chip, static_cast<uint8_t>(address >> 8));
        MokvFlashSpiOut(chip, static_cast<uint8_t>(address));
    }
    if ((s.SsControl & kMokvFlashSsDataPhase) != 0) {
        // The six-bit count gives 1 to 64 bytes, which is exactly what Data can hold.
        const uint32_t bytes = ((s.SsControl >> 16) & 0x3F) + 1;
        for (uint32_t i = 0; i < bytes; ++i) {
            if ((type & 0x1) != 0) {
                MokvFlashSpiOut(chip, s.Data[i]);
            } else {
                s.Data[i] = MokvFlashSpiIn(chip);
            }
        }
    }
    // Deselecting ends the frame, and a chip begins a program or erase only then, so the busy
    // state is looked at afterwards.
    MokvFlashSpiDeselect(chip);
    s.SsFrames.push_back({opcode, (type & 0x2) != 0 ? address : 0});
    s.SsBusy = true;
}

// In progress is never stored; it is added to the returned value while the chip is busy. The first
// read that finds the chip idle turns SsBusy into a stored done bit, which then stays until the
// driver writes 1 to it.
uint8_t MokvFlashSsStatusRead(EmuTambMokvFlashState& s) {
    if (s.SsNever) return static_cast<uint8_t>(s.SsStatus | kMokvFlashSsInProgress);
    if (s.SsBusy) {
        if (s.Chip->Busy()) return static_cast<uint8_t>(s.SsStatus | kMokvFlashSsInProgress);
        s.SsBusy = false;
        s.SsStatus |= kMokvFlashSsDone;
    }
    return s.SsStatus;
}

// Returns one byte of the register space, so that accesses of any width or alignment can be put
// together from it. The go bits of both controls are masked out, and offsets that hold no register
// read 0.
uint8_t MokvFlashReadByte(EmuTambMokvFlashState& s, uint32_t at) {
    if (at < 4) return static_cast<uint8_t>(s.Region >> (at * 8));
    if (at < 6) return static_cast<uint8_t>(s.Status >> ((at - 4) * 8));
    if (at < 8) return static_cast<uint8_t>((s.Control & ~1u) >> ((at - 6) * 8));
    if (at >= kMokvFlashAddress && at < kMokvFlashAddress + 4) return static_cast<uint8_t>(s.Address >> ((at - kMokvFlashAddress) * 8));
    if (at >= kMokvFlashData && at < kMokvFlashData + sizeof(s.Data)) return s.Data[at - kMokvFlashData];
    if (at == kMokvFlashSs) return MokvFlashSsStatusRead(s);
    if (at > kMokvFlashSs && at < kMokvFlashSs + 4) return static_cast<uint8_t>((s.SsControl & ~kMokvFlashSsGo) >> ((at - kMokvFlashSs) * 8));
    if (at >= kMokvFlashPrefix && at < kMokvFlashPrefix + 2) return static_cast<uint8_t>(s.Prefix >> ((at - kMokvFlashPrefix) * 8));
    if (at >= kMokvFlashTypes && at < kMokvFlashTypes + 2) return static_cast<uint8_t>(s.OpcodeTypes >> ((at - kMokvFlashTypes) * 8));
    if (at >= kMokvFlashMenu && at < kMokvFlashMenu + 8) return s.Menu[at - kMokvFlashMenu];
    return 0;
}

// Replaces one byte and keeps the rest: 0x1234 with index 1 and byte 0xAB becomes 0xAB34.
void MokvFlashSetByte(uint16_t& value, uint32_t index, uint8_t byte) {
    value = static_cast<uint16_t>((value & ~(0xFFu << (index * 8))) | static_cast<uint32_t>(byte) << (index * 8));
}
void MokvFlashSetByte(uint32_t& value, uint32_t index, uint8_t byte) {
    value = (value & ~(0xFFu << (index * 8))) | static_cast<uint32_t>(byte) << (index * 8);
}

}  // namespace

uint16_t EmuTambMokvFlashState::Word(uint32_t bank, uint32_t index) const {
    // The banks lie back to back from the region's start, and words are stored low byte first.
    // With the default region of sectors 1 to 2, a bank has 2,048 words, so bank 1 starts at
    // 0x1000 + 2048 * 2 = 0x2000.
    const uint32_t at = RegionStart() + (bank * BankWords() + index) * 2;
    return static_cast<uint16_t>(Chip->Memory.Read(at) | Chip->Memory.Read(at + 1) << 8);
}

void EmuTambMokvFlashState::SetWord(uint32_t bank, uint32_t index, uint16_t value) {
    // Writes the memory directly, so unlike programming a flash chip it can turn 0 bits back into
    // 1 without an erase.
    const uint32_t at = RegionStart() + (bank * BankWords() + index) * 2;
    Chip->Memory.Write(at, static_cast<uint8_t>(value));
    Chip->Memory.Write(at + 1, static_cast<uint8_t>(value >> 8));
}

void TambMokvFlashConfigure(EmuTambModel& f) {
    if (f.Personality().Group != EmuTambGroup::ChipsetLan) return;
    const EmuFunctionDesc& d = f.Pci().Desc;
    auto state = std::make_unique<EmuTambMokvFlashState>();
    EmuTambMokvFlashState& s = *state;
    s.Kex = f.Personality().MacType >= 25;
    const auto kwords = static_cast<uint32_t>(d.GetNumber("mokv_bank_kwords", 2, 16, 1));
    // Sector 0 is left to the descriptor, so the region starts at sector 1 and ends at sector
    // kwords. Each 4 KB sector holds 2,048 words shared by two banks, so kwords sectors give each
    // bank kwords * 1024 words.
    s.Region = static_cast<uint32_t>(d.GetNumber("mokv_region", kwords << 16 | 1, 0x1FFF1FFF));
    // The strap holds the size less 1 from bit 1 up: 2 is stored as 0x2 and 16 as 0x1E.
    if (s.Kex) f.Regs().Poke(kTambMokvStrap, (kwords - 1) << 1);
    const std::string block = d.Get("mokv_erase_block", "4k");
    const char* const blocks[] = {"256", "4k", "8k", "64k"};
    const auto found = std::find_if(std::begin(blocks), std::end(blocks), [&](const char* b) { return block == b; });
    if (found == std::end(blocks)) d.Refuse("mokv_erase_block: 256|4k|8k|64k");
    // The position in the list is the hardware's size code. The default 4k gives code 1, so with a
    // valid descriptor the status starts as 0x4008.
    const auto block_code = static_cast<uint16_t>(found == std::end(blocks) ? 1 : found - std::begin(blocks));
    s.Status = static_cast<uint16_t>(block_code << 3 | (d.GetFlag("mokv_descriptor", true) ? kMokvFlashDescriptorValid : 0));

    EmuSpiFlashConfig config;
    config.Size = static_cast<uint32_t>(d.GetNumber("mokv_flash_size", 0x400000, 0x1000000, 0x80000));
    // The descriptor can only express sizes of 0x80000 shifted left, so others are refused.
    if ((config.Size & (config.Size - 1)) != 0) d.Refuse("mokv_flash_size: a power of two");
    config.Id = static_cast<uint16_t>(d.GetNumber("mokv_chip_id", 0xEF40, 0xFFFF));
    config.LegacyId = static_cast<uint16_t>(d.GetNumber("mokv_chip_legacy_id", 0xEF13, 0xFFFF));
    const auto opcodes = d.GetNumber("mokv_id_opcodes", 0xF, 0xF);
    config.Answers90 = (opcodes & 1) != 0;
    config.AnswersAb = (opcodes & 2) != 0;
    config.Answers15 = (opcodes & 4) != 0;
    config.AnswersJedec = (opcodes & 8) != 0;
    config.StatusWriteMicroseconds = 1000;  // within the 5,000 polls of a data cycle
    config.SectorEraseMicroseconds = 1000;
    s.Chip = std::make_unique<EmuSpiFlash>(f.Host(), config);
    s.CycleFault = EmuReadFaultKnob(d, "mokv_cycle", {"error", "never"});
    s.SsCycleFault = EmuReadFaultKnob(d, "mokv_ss_cycle", {"error", "never"});
    s.EraseFault = EmuReadFaultKnob(d, "mokv_erase", {"error"});

    // The descriptor: signature, component section at 0x30, one component of the chip's size.
    EmuFlashBytes& memory = s.Chip->Memory;
    // Stored low byte first: 5A, A5, F0, 0F.
    for (uint32_t i = 0; i < 4; ++i) memory.Write(i, static_cast<uint8_t>(kTambMokvSignature >> (i * 8)));
    // Counts in units of 16 bytes: 3 * 16 = 0x30, where the size code goes below.
    memory.Write(4, 0x03);
    memory.Write(5, 0x00);
    // Finds the smallest code whose size reaches the chip's: 0x400000 is 0x80000 << 3, so the code
    // is 3.
    uint8_t code = 0;
    while (code < 7 && (0x80000u << code) < config.Size) ++code;
    memory.Write(0x30, code);
    const std::string bank = d.Get("mokv_bank", "0");
    if (bank != "0" && bank != "1" && bank != "none") d.Refuse("mokv_bank: 0|1|none");
    const std::vector<uint16_t> image = MokvFlashDefaultImage();
    for (uint32_t i = 0; i < image.size(); ++i) {
        uint16_t value = image[i];
        // The image still goes into bank 0, but bits 15:14 of this word now read 11b, not the 10b
        // that marks a bank valid.
        if (bank == "none" && i == 0x13) value = 0xFFFF;
        s.SetWord(bank == "1" ? 1 : 0, i, value);
    }
    f.MokvFlash = std::move(state);
}

// False for types 19-24, whose controller is not in BAR 0, and for functions without flash state.
// Only the first byte's offset is tested; an access running past the end is dealt with byte by
// byte in the read and write.
bool TambMokvFlashInWindow(const EmuTambModel& f, uint64_t offset) {
    return f.MokvFlash != nullptr && f.MokvFlash->Kex && offset >= kTambMokvFlashBase25 &&
           offset < kTambMokvFlashBase25 + kTambMokvFlashBytes;
}

uint32_t TambMokvFlashRead(EmuTambModel& f, uint32_t offset, int width) {
    EmuTambMokvFlashState& s = *f.MokvFlash;
    uint32_t value = 0;
    // Puts the value together low byte first, so a 32-bit read at 0x04 has status in the low half
    // and control in the high half. Bytes past the controller's end read 0xFF. Reading 0x90 can
    // also latch done.
    for (int i = 0; i < width; ++i) {
        const uint32_t at = offset + static_cast<uint32_t>(i);
        value |= static_cast<uint32_t>(at < kTambMokvFlashBytes ? MokvFlashReadByte(s, at) : 0xFF) << (i * 8);
    }
    return value;
}

void TambMokvFlashWrite(EmuTambModel& f, uint32_t offset, int width, uint32_t value) {
    EmuTambMokvFlashState& s = *f.MokvFlash;
    // Cycles start only after the whole value is stored. A 32-bit write at 0x90 has go in its
    // second byte but the data count and data phase in its third, so starting inside the loop
    // would run with the old count.
    bool hardware_go = false, software_go = false;
    for (int i = 0; i < width; ++i) {
        const uint32_t at = offset + static_cast<uint32_t>(i);
        const auto byte = static_cast<uint8_t>(value >> (i * 8));
        if (at == kMokvFlashStatus) {
            // Writing 1 clears a bit and the rest cannot be written: writing 0x01 turns 0x4009
            // into 0x4008.
            s.Status = static_cast<uint16_t>(s.Status & ~(byte & kMokvFlashClearable));
        } else if (at == kMokvFlashControl || at == kMokvFlashControl + 1) {
            MokvFlashSetByte(s.Control, at - kMokvFlashControl, byte);
            // Only the low control byte holds the go bit; a write to 0x07 alone changes the byte
            // count and starts nothing.
            hardware_go |= at == kMokvFlashControl && (byte & 1) != 0;
        } else if (at >= kMokvFlashAddress && at < kMokvFlashAddress + 4) {
            MokvFlashSetByte(s.Address, at - kMokvFlashAddress, byte);
        } else if (at >= kMokvFlashData && at < kMokvFlashData + sizeof(s.Data)) {
            s.Data[at - kMokvFlashData] = byte;
        } else if (at == kMokvFlashSs) {
            s.SsStatus = static_cast<uint8_t>(s.SsStatus & ~(byte & (kMokvFlashSsDone | kMokvFlashSsError)));
        } else if (at > kMokvFlashSs && at < kMokvFlashSs + 4) {
            MokvFlashSetByte(s.SsControl, at - kMokvFlashSs, byte);
            // Go is bit 9 of the dword, so it is bit 1 of the byte at 0x91.
            software_go |= at == kMokvFlashSs + 1 && (byte & (kMokvFlashSsGo >> 8)) != 0;
        } else if (at >= kMokvFlashPrefix && at < kMokvFlashPrefix + 2) {
            MokvFlashSetByte(s.Prefix, at - kMokvFlashPrefix, byte);
        } else if (at >= kMokvFlashTypes && at < kMokvFlashTypes + 2) {
            MokvFlashSetByte(s.OpcodeTypes, at - kMokvFlashTypes, byte);
        } else if (at >= kMokvFlashMenu && at < kMokvFlashMenu + 8) {
            s.Menu[at - kMokvFlashMenu] = byte;
        }
    }
    if (hardware_go) MokvFlashHardwareCycle(s);
    if (software_go) MokvFlashSoftwareCycle(s);
}

}  // namespace emu

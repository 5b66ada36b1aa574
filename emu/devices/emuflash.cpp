/*
 * Emulates the flash memory behind a device: a serial chip driven by pin levels or whole bytes, a
 * parallel chip driven by command writes, and the register and window front end that reaches
 * whichever one is fitted. A serial frame collects bytes while the chip is selected. Reads start
 * answering as soon as their header is complete, while writes and erases run when the chip is
 * deselected. Contents change at once, and the time an operation takes is modelled by a busy
 * deadline on the host's nanosecond clock. Fault knobs are consulted along the way to make status,
 * identification, programming or erasing misbehave.
 */
#include "devices/emuflash.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "emuhost.h"
#include "devices/emuregflash.h"
#include "devices/emuring.h"

namespace emu {

namespace {

// Used as a busy deadline that the clock does not reach, so Busy() stays true. HardwareProgram
// also compares against it to recognise a stuck chip.
constexpr uint64_t kStuck = std::numeric_limits<uint64_t>::max();

// Most significant byte first: 01 02 03 gives 0x010203. There is no bounds check, so callers must
// first know that the frame holds three bytes from first on.
uint32_t Address24(const std::vector<uint8_t>& frame, size_t first) {
    return uint32_t{frame[first]} << 16 | uint32_t{frame[first + 1]} << 8 | frame[first + 2];
}

// The largest chip, sector and latency a machine line may give.
constexpr uint64_t kMaxFlashSize = 16ULL << 20;
// The cap also keeps the conversion to nanoseconds in StartBusy far from overflowing 64 bits:
// 3.6e9 * 1000 is 3.6e12.
constexpr uint64_t kMaxMicroseconds = 3'600'000'000ULL;  // one hour
constexpr uint64_t kMaxMilliseconds = kMaxMicroseconds / 1000;

// "OP:SIZE" of an erase key.
void ParseErase(const EmuFunctionDesc& desc, const char* key, uint8_t* opcode, uint32_t* size) {
    std::string text = desc.Get(key);
    if (text.empty()) return;
    // The colon is optional. Without it the whole text is the opcode and the caller's size stays
    // as it was.
    size_t colon = text.find(':');
    uint64_t op = 0, bytes = 0;
    // Both halves are checked before either output is written, so a refused key leaves the
    // defaults intact.
    if (!ParseMachineNumber(text.substr(0, colon), 0, 0xFF, &op) ||
        (colon != std::string::npos && !ParseMachineNumber(text.substr(colon + 1), 0, kMaxFlashSize, &bytes))) {
        desc.Refuse(std::string(key) + "=" + text + ": OPCODE:SIZE, an opcode to 0xFF and a size to 0x1000000");
        return;
    }
    *opcode = static_cast<uint8_t>(op);
    if (colon != std::string::npos) *size = static_cast<uint32_t>(bytes);
}

// Default for the third identification byte. It is normally the base-2 logarithm of the size
// rounded down, so 0x100000 gives 20. The limit of 31 keeps the shift below the width of the type,
// and size 0 gives 0.
uint8_t CapacityFromSize(uint16_t id, uint32_t size) {
    // Ids with this high byte count units of 128 KiB instead: 0x80000 >> 17 is 4.
    if ((id >> 8) == 0x1F) return static_cast<uint8_t>(size >> 17);
    uint8_t log = 0;
    while (log < 31 && (1u << (log + 1)) <= size) ++log;
    return log;
}

}  // namespace

// ---- SPI serial flash ----

EmuSpiFlash::EmuSpiFlash(EmuHost& host, const EmuSpiFlashConfig& config, bool erased)
    : Memory(erased ? MemoryBytes(config) : 0), Host_(host), Config_(config) {
    // A protected part starts with its protect bits set, so WriteAllowed and HardwareProgram
    // refuse until a status write clears them. The DataFlash path tests the configuration flag
    // instead.
    if (config.Protected) StatusBits_ = kProtectBits;
    if (config.DataFlash) PageBuffer_.assign(PageBytes(), 0xFF);
}

// For 528-byte pages the configured size counts 512 bytes per page, so the array is larger than
// Size: 0x80000 is 1024 pages, which take 540672 bytes.
uint32_t EmuSpiFlash::MemoryBytes(const EmuSpiFlashConfig& config) {
    if (!config.DataFlash || config.BinaryPages) return config.Size;
    return config.Size / 512 * 528;
}

uint32_t EmuSpiFlash::PageBytes() const {
    if (!Config_.DataFlash) return 256;
    return Config_.BinaryPages ? 512 : 528;
}

// With 528-byte pages the low 10 address bits are the offset within a page, so the page number
// starts at bit 10. Page numbers past the end wrap, and the zero check avoids a division by zero.
uint32_t EmuSpiFlash::DataFlashPage(uint32_t address) const {
    const uint32_t pages = DataFlashPages();
    if (pages == 0) return 0;
    return (Config_.BinaryPages ? address / 512 : address >> 10) % pages;
}

// Turns a command address into a position in the packed array. With 528-byte pages, 0x0C05 is page
// 3, offset 5, hence 3 * 528 + 5 = 1589. Offsets 528 to 1023 have no cell and wrap within the
// page.
uint32_t EmuSpiFlash::DataFlashIndex(uint32_t address) const {
    const uint32_t bytes = PageBytes();
    const uint32_t offset = (Config_.BinaryPages ? address % 512 : address & 0x3FF) % bytes;
    return DataFlashPage(address) * bytes + offset;
}

// Returns true when the caller must leave the array unchanged. Shape 0 leaves the chip busy for
// good, while a higher shape takes the usual time and then looks finished. Callers ask after
// counting the command, so failed writes are in the totals too.
bool EmuSpiFlash::WriteFails(EmuFaultKnob& knob, uint64_t microseconds) {
    const int shape = knob.Take();
    if (shape < 0) return false;
    ++FailedWrites;
    if (shape == 0) {
        BusyUntil_ = kStuck;
    } else {
        StartBusy(microseconds);
    }
    return true;
}

// Selection for callers that move whole bytes through Exchange. Repeating the current level does
// nothing, so a frame in progress is neither restarted nor ended twice.
void EmuSpiFlash::Select(bool selected) {
    if (selected && !Selected_) {
        Selected_ = true;
        Clock_ = false;
        Begin();
    } else if (!selected && Selected_) {
        End();
        Selected_ = false;
    }
}

// Eight clocks at once: the chip's output byte (as the falling edges would present it) and the byte in.
uint8_t EmuSpiFlash::Exchange(uint8_t in) {
    if (!Selected_) return 0xFF;
    // The output is taken before the incoming byte is processed, because an answer starts on the
    // clocks after the byte that triggers it. Exchanging 9F therefore returns 0xFF, and the next
    // exchange returns the first id byte.
    uint8_t out = 0xFF;
    if (Output_) {
        out = OutputByte(OutputBit_ / 8);
        OutputBit_ += 8;
    }
    // Drops bits left by SetPins so that End sees a whole number of bytes.
    Bits_ = 0;
    ByteIn(in);
    return out;
}

bool EmuSpiFlash::Busy() const { return Host_.NowNanoseconds() < BusyUntil_; }

// The stored bits hold only what a status write set. The latch and busy bits are worked out on
// each call, so polling follows the clock.
uint8_t EmuSpiFlash::Status() const {
    return static_cast<uint8_t>(StatusBits_ | (WriteEnableLatch_ ? kWriteEnableLatch : 0) | (Busy() ? kBusy : 0));
}

// A busy fault replaces the deadline with kStuck. Commands call this after changing the array, so
// the data is already in place when the chip hangs.
void EmuSpiFlash::StartBusy(uint64_t microseconds) {
    BusyUntil_ = BusyFault.Take() >= 0 ? kStuck : Host_.NowNanoseconds() + microseconds * 1000;
}

bool EmuSpiFlash::WriteAllowed() const { return WriteEnableLatch_ && (StatusBits_ & kProtectBits) == 0; }

// Reads the array directly, without looking at the busy time or the current frame. An empty array
// reads as 0xFF.
uint8_t EmuSpiFlash::HardwareRead(uint32_t address) const { return Memory.empty() ? 0xFF : Memory[Wrap(address)]; }

// Programs one byte for the device's window without a write enable, a busy period or a command
// count. Protect bits and a stuck chip block it, but an ordinary busy period does not.
void EmuSpiFlash::HardwareProgram(uint32_t address, uint8_t value) {
    if (Memory.empty() || (StatusBits_ & kProtectBits) != 0 || BusyUntil_ == kStuck) return;
    Memory.Program(Wrap(address), value);
}

// Drives the chip one level change at a time. Input is sampled on the rising clock edge and output
// changes on the falling edge, most significant bit first. Selection is handled before the clock,
// so an edge arriving together with selection belongs to the new frame.
void EmuSpiFlash::SetPins(bool selected, bool clock, bool data_in) {
    if (selected && !Selected_) {
        Selected_ = true;
        Begin();
    } else if (!selected && Selected_) {
        End();
        Selected_ = false;
    }
    if (Selected_ && clock != Clock_) {
        if (clock) {
            Shift_ = static_cast<uint8_t>(Shift_ << 1 | (data_in ? 1 : 0));
            if (++Bits_ == 8) {
                Bits_ = 0;
                // This may switch output on during the eighth rising edge, so the falling edge
                // that follows already presents bit 7 of the answer.
                ByteIn(Shift_);
            }
        } else if (Output_) {
            uint32_t bit = OutputBit_++;
            DataOut_ = ((OutputByte(bit / 8) >> (7 - bit % 8)) & 1) != 0;
        }
    }
    // Recorded even while deselected, so the first edge of the next frame is judged against the
    // real previous level.
    Clock_ = clock;
}

// Tells beforehand whether moving to the given select level could end a frame that changes the
// chip. Opcodes not listed count as possible writes, so a new read-like opcode costs only a
// needless true until it is added.
bool EmuSpiFlash::EndMayWrite(bool selected) const {
    if (selected || !Selected_ || Frame_.empty() || Bits_ != 0) return false;
    const uint8_t opcode = Config_.Eeprom ? EepromOpcode() : Frame_[0];
    switch (opcode) {
        case 0x03:  // reads, status, write enable and disable, identification
        case 0x0B:
        case 0x05:
        case 0x06:
        case 0x04:
        case 0x9F:
        case 0x90:
        case 0xAB:
        case 0x15:
        case 0xD7:
        case 0xE8:
        case 0xD2:
            return false;
        default:
            return true;
    }
}

// Resets what belongs to one frame. The write enable latch, word-program mode and busy deadline
// carry over, since a write takes several frames. The output line idles high.
void EmuSpiFlash::Begin() {
    Shift_ = 0;
    Bits_ = 0;
    Frame_.clear();
    Output_ = false;
    OutputBit_ = 0;
    DataOut_ = true;
}

// A byte of a frame arrived: decide whether the chip starts driving its output.
void EmuSpiFlash::ByteIn(uint8_t value) {
    // Stored even while the chip is answering, so the frame length that End sees includes bytes
    // clocked in during a read.
    Frame_.push_back(value);
    if (Output_) return;
    uint8_t opcode = Frame_[0];
    const uint8_t status_opcode = Config_.DataFlash ? 0xD7 : 0x05;
    // A busy chip answers only its status command, which is what lets software poll for
    // completion.
    if (Busy() && IgnoreWhileBusy && opcode != status_opcode) return;
    size_t n = Frame_.size();
    bool start = false;
    if (Config_.DataFlash) {
        // n counts the opcode too, so a read starts at 4: one opcode byte and three address bytes,
        // with no dummy byte.
        start = (opcode == 0xD7 && n == 1) || (opcode == 0x9F && n == 1 && Config_.AnswersJedec) ||
                (opcode == 0x03 && n == 4);
        // Taken once per status frame, so every status byte of that frame reports the same forced
        // busy state.
        if (start && opcode == 0xD7) StatusBusy_ = StatusFault.Take() >= 0;
    } else if (Config_.Eeprom) {
        const uint8_t base = EepromOpcode();
        start = (base == 0x05 && n == 1) || (base == 0x03 && n == 1 + Config_.AddressBytes);
        // Folding the opcode lets the shared status check below work for EEPROMs, and 0 keeps the
        // identification check from matching.
        opcode = base == 0x05 ? 0x05 : 0;  // an EEPROM answers no identification
    } else {
        switch (opcode) {
            case 0x05:
                start = n == 1;
                break;
            case 0x9F:
                start = n == 1 && Config_.AnswersJedec;
                break;
            case 0x03:
                // Word-program mode blocks reads and identification, but status stays available
                // for polling between words.
                start = n == 4 && !Aai_;
                break;
            case 0x90:
                start = n == 4 && Config_.Answers90 && !Aai_;
                break;
            case 0xAB:
                start = n == 4 && Config_.AnswersAb && !Aai_;
                break;
            case 0x15:
                start = n == 1 && Config_.Answers15 && !Aai_;
                break;
            default:
                break;
        }
    }
    if (start && opcode == 0x05) StatusBusy_ = StatusFault.Take() >= 0;
    const bool identification = opcode == 0x9F || opcode == 0x90 || opcode == 0xAB || opcode == 0x15;
    // Decided once per frame, so the bytes of one identification answer agree with each other.
    if (start && identification) IdWrong_ = IdFault.Take() >= 0;
    if (start) {
        Output_ = true;
        OutputStart_ = static_cast<uint32_t>(n);
        OutputBit_ = 0;
    }
}

// Computes byte index of the current answer, counted from where output began. Values are produced
// on demand, so a long status frame can show the busy bit clearing. Call it only after ByteIn has
// switched output on, when the opcode and address bytes are present.
uint8_t EmuSpiFlash::OutputByte(uint32_t index) const {
    uint8_t opcode = Frame_[0];
    if (Config_.Eeprom) {
        if (EepromOpcode() == 0x05) return static_cast<uint8_t>(Status() | (StatusBusy_ ? kBusy : 0));
        return EepromRead(EepromAddress() + index);
    }
    if (Config_.DataFlash) {
        if (opcode == 0xD7) {
            // This status reports ready as a set bit 7, the opposite sense of the busy bit in the
            // 0x05 status.
            const bool ready = !Busy() && !StatusBusy_;
            return static_cast<uint8_t>((ready ? 0x80 : 0) | (Config_.Protected ? 0x02 : 0) |
                                        (Config_.BinaryPages ? 0x01 : 0));
        }
        if (opcode == 0x03) {
            const uint32_t bytes = static_cast<uint32_t>(Memory.size());
            // Sequential reads run across page ends and wrap at the end of the array. The 64-bit
            // index keeps the sum from overflowing before the modulo.
            return bytes == 0 ? 0xFF : Memory[(DataFlashIndex(Address24(Frame_, 1)) + uint64_t{index}) % bytes];
        }
    }
    uint16_t legacy = IdWrong_ ? WrongId : Config_.LegacyId;
    switch (opcode) {
        case 0x05:
            return static_cast<uint8_t>(Status() | (StatusBusy_ ? kBusy : 0));
        case 0x9F: {
            uint16_t id = IdWrong_ ? WrongId : Config_.Id;
            // A wrong-id fault changes the first two bytes but not the capacity byte.
            const uint8_t bytes[3] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), Config_.Capacity};
            return index < 3 ? bytes[index] : 0xFF;
        }
        case 0x03:
            return HardwareRead(Address24(Frame_, 1) + index);
        case 0x90:
        case 0xAB:
        case 0x15:
            // The pair repeats for as long as clocks continue: id 0x1234 answers 12 34 12 34. The
            // address bytes sent with 90 or AB do not affect the order.
            return static_cast<uint8_t>(index % 2 == 0 ? legacy >> 8 : legacy);
        default:
            return 0xFF;
    }
}

// The address may lie anywhere in the sector, as it is rounded down: 0x12345 with size 0x1000
// erases 0x12000 to 0x12FFF. Size 0 must return early because of the division, and the end is
// clamped for a sector larger than the chip.
void EmuSpiFlash::Erase(uint32_t address, uint32_t size) {
    if (size == 0) return;
    uint32_t start = Wrap(address) / size * size;
    uint32_t end = std::min<uint32_t>(start + size, Config_.Size);
    Memory.Fill(start, end - start, 0xFF);
}

// The frame ended (chip deselected): commands that act on deselect run now.
void EmuSpiFlash::End() {
    DataOut_ = true;
    Output_ = false;
    if (Frame_.empty()) return;
    uint8_t opcode = Frame_[0];
    // Logged before any check, so the list also holds the opcodes of ignored frames.
    Commands.push_back(opcode);
    size_t n = Frame_.size();
    if (Bits_ != 0) {
        ++IgnoredCommands;  // not a whole number of bytes
        return;
    }
    // Tested ahead of the EEPROM and DataFlash branches, so EepromEnd and DataFlashEnd need no
    // busy check of their own.
    if (Busy() && IgnoreWhileBusy && opcode != (Config_.DataFlash ? 0xD7 : 0x05)) {
        ++IgnoredCommands;
        return;
    }
    if (Config_.Eeprom) {
        EepromEnd();
        return;
    }
    if (Config_.DataFlash) {
        DataFlashEnd();
        return;
    }
    // In word-program mode only status, write disable and the next word are accepted. That also
    // keeps the protect bits from changing while words are being written.
    if (Aai_ && opcode != 0x05 && opcode != 0x04 && opcode != Config_.AaiOpcode) {
        ++IgnoredCommands;
        return;
    }
    // A refused write also uses up the write enable, so the software must send 06 again before its
    // next attempt.
    auto refuse = [this] {
        ++IgnoredCommands;
        WriteEnableLatch_ = false;
    };
    // Lengths are matched exactly: 06 followed by another byte does not set the latch.
    if (opcode == 0x06 && n == 1) {
        WriteEnableLatch_ = true;
        ++WriteEnables;
    } else if (opcode == 0x04 && n == 1) {
        WriteEnableLatch_ = false;
        StatusWriteEnabled_ = false;
        // Write disable is the command that leaves word-program mode.
        Aai_ = false;
    } else if (opcode == 0x50 && n == 1) {
        // This enable counts for a status write only; WriteAllowed does not look at it.
        StatusWriteEnabled_ = true;
    } else if (opcode == 0x01 && n >= 2) {
        if (!WriteEnableLatch_ && !StatusWriteEnabled_) return refuse();
        // Bits outside this mask are discarded, so software cannot store the busy or latch bits.
        // Bytes after the first are ignored.
        StatusBits_ = Frame_[1] & (kProtectBits | kStatusLock);
        WriteEnableLatch_ = false;
        StatusWriteEnabled_ = false;
        ++StatusWrites;
        StartBusy(Config_.StatusWriteMicroseconds);
    } else if (opcode == Config_.ProgramOpcode && n >= 5) {
        if (!WriteAllowed()) return refuse();
        // Cleared before the fault check, so a write that fails consumes its enable just like one
        // that succeeds.
        WriteEnableLatch_ = false;
        ++PagePrograms;
        if (WriteFails(ProgramFault, Config_.ProgramMicroseconds)) return;
        uint32_t base = Wrap(Address24(Frame_, 1));
        uint32_t count = static_cast<uint32_t>(n - 4);
        if ((base & 0xFF) + count > 256) ++PageWraps;
        std::map<uint32_t, uint8_t> page;  // later bytes for the same place replace earlier ones
        // Addresses wrap inside the 256-byte page: four bytes sent to 0x1FE land at 0x1FE, 0x1FF,
        // 0x100 and 0x101. Going through the map programs each address once, even when more than
        // 256 bytes were sent.
        for (uint32_t k = 0; k < count; ++k) page[(base & ~0xFFu) | ((base + k) & 0xFF)] = Frame_[4 + k];
        for (const auto& [address, byte] : page) Memory.Program(Wrap(address), byte);
        StartBusy(Config_.ProgramMicroseconds);
    } else if (opcode == Config_.AaiOpcode && !Aai_ && n == 6) {
        // The first frame carries the opcode, a three-byte address and two data bytes. Unlike a
        // page program it keeps the write enable latch, which stays set until write disable.
        if (!WriteAllowed()) return refuse();
        Aai_ = true;
        // Words start on an even address, so an odd one is rounded down.
        AaiAddress_ = Wrap(Address24(Frame_, 1)) & ~1u;
        Memory.Program(Wrap(AaiAddress_), Frame_[4]);
        Memory.Program(Wrap(AaiAddress_ + 1), Frame_[5]);
        AaiAddress_ += 2;
        ++AaiWords;
        StartBusy(Config_.AaiWordMicroseconds);
    } else if (opcode == Config_.AaiOpcode && Aai_ && n == 3) {
        // Later frames carry only the opcode and two data bytes. The address comes from the
        // previous word, and permission was settled when the mode was entered.
        Memory.Program(Wrap(AaiAddress_), Frame_[1]);
        Memory.Program(Wrap(AaiAddress_ + 1), Frame_[2]);
        AaiAddress_ += 2;
        ++AaiWords;
        StartBusy(Config_.AaiWordMicroseconds);
    } else if (n == 4 && opcode != 0 && (opcode == Config_.SmallEraseOpcode || opcode == Config_.LargeEraseOpcode)) {
        // The nonzero test above keeps a frame starting with 0 from matching an erase opcode
        // configured as 0. If both erase opcodes are equal, the small sector is used.
        if (!WriteAllowed()) return refuse();
        bool small = opcode == Config_.SmallEraseOpcode;
        WriteEnableLatch_ = false;
        ++SectorErases;
        if (WriteFails(EraseFault, Config_.SectorEraseMicroseconds)) return;
        Erase(Address24(Frame_, 1), small ? Config_.SmallSectorSize : Config_.LargeSectorSize);
        StartBusy(Config_.SectorEraseMicroseconds);
    } else if (n == 1 && (opcode == 0xC7 || opcode == 0x60 || opcode == Config_.ExtraChipEraseOpcode)) {
        if (!WriteAllowed()) return refuse();
        WriteEnableLatch_ = false;
        ++ChipErases;
        if (WriteFails(EraseFault, Config_.ChipEraseMicroseconds)) return;
        Memory.Fill(0, Memory.size(), 0xFF);
        StartBusy(Config_.ChipEraseMicroseconds);
    }
}

// A DataFlash frame ended: the page-size command, a block erase or a page program through the buffer.
void EmuSpiFlash::DataFlashEnd() {
    static constexpr uint8_t kPageSizeCommand[4] = {0x3D, 0x2A, 0x80, 0xA6};
    const uint8_t opcode = Frame_[0];
    const size_t n = Frame_.size();
    // The length must be tested first: std::equal reads as many command bytes as the frame holds,
    // and the array has four.
    if (n == 4 && std::equal(Frame_.begin(), Frame_.end(), kPageSizeCommand)) {
        ++PageSizeCommands;  // takes effect at the next power-up
        return;
    }
    const bool erase = n == 4 && opcode == Config_.SmallEraseOpcode;
    // Four bytes are enough: a program without data writes the buffer as it stands.
    const bool program = n >= 4 && opcode == Config_.ProgramOpcode;
    if (!erase && !program) return;  // reads, identification, and commands this part has no use for
    // No write enable is needed on this path, so the configuration flag is the only protection
    // checked.
    if (Config_.Protected) {
        ++IgnoredCommands;
        return;
    }
    const uint32_t bytes = PageBytes();
    const uint32_t address = Address24(Frame_, 1);
    if (erase) {
        ++SectorErases;
        if (WriteFails(EraseFault, Config_.SectorEraseMicroseconds)) return;
        // An erase covers the aligned group of eight pages around the address: page 13 erases
        // pages 8 to 15. The count shrinks if the array ends inside the group.
        const uint32_t first = DataFlashPage(address) / 8 * 8;
        const uint32_t pages = std::min<uint32_t>(8, DataFlashPages() - first);
        Memory.Fill(size_t{first} * bytes, size_t{pages} * bytes, 0xFF);
        StartBusy(Config_.SectorEraseMicroseconds);
        return;
    }
    ++PagePrograms;
    const uint32_t start = DataFlashIndex(address) % bytes;
    const auto count = static_cast<uint32_t>(n - 4);
    if (start + count > bytes) ++PageWraps;
    // The buffer keeps its contents between frames, so bytes not sent here come from earlier
    // programs. With 528-byte pages, four bytes from offset 526 fill 526, 527, 0 and 1. Loading
    // happens before the fault check, so a failed program still changes the buffer.
    for (uint32_t k = 0; k < count; ++k) PageBuffer_[(start + k) % bytes] = Frame_[4 + k];
    if (WriteFails(ProgramFault, Config_.ProgramMicroseconds)) return;
    Memory.WriteRange(size_t{DataFlashPage(address)} * bytes, PageBuffer_);  // erase and program in one
    StartBusy(Config_.ProgramMicroseconds);
}

// Parts with one address byte carry a ninth address bit in bit 3 of the opcode. Masking it makes
// 0x0B count as the read command 0x03.
uint8_t EmuSpiFlash::EepromOpcode() const {
    return Config_.AddressBytes == 1 ? static_cast<uint8_t>(Frame_[0] & ~0x08) : Frame_[0];
}

// The opcode's bit 3 becomes address bit 8: frame 0B 20 addresses 0x120. Call it only once the
// address bytes have arrived.
uint32_t EmuSpiFlash::EepromAddress() const {
    if (Config_.AddressBytes == 1) return uint32_t{Frame_[0] & 0x08u} << 5 | Frame_[1];
    return uint32_t{Frame_[1]} << 8 | Frame_[2];
}

// Attached cells take the place of the chip's own array. Wrapping here makes a sequential read
// continue from address 0 after the last byte.
uint8_t EmuSpiFlash::EepromRead(uint32_t address) const {
    if (Cells != nullptr) return Cells->Read(Wrap(address));
    return Memory.empty() ? 0xFF : Memory[Wrap(address)];
}

// An EEPROM frame ended: the write enable, or the page buffer written into the cells.
void EmuSpiFlash::EepromEnd() {
    const uint8_t opcode = EepromOpcode();
    const size_t n = Frame_.size();
    const size_t header = 1 + Config_.AddressBytes;
    if (opcode == 0x06 && n == 1) {
        WriteEnableLatch_ = true;
        ++WriteEnables;
    } else if (opcode == 0x04 && n == 1) {
        WriteEnableLatch_ = false;
    } else if (opcode == 0x02 && n > header) {
        // EEPROM writes depend on the latch alone; the protect bits are not consulted.
        if (!WriteEnableLatch_) {
            ++IgnoredCommands;
            return;
        }
        const uint32_t page = Config_.PageBytes;
        const uint32_t base = Wrap(EepromAddress());
        const auto count = static_cast<uint32_t>(n - header);
        if ((base & (page - 1)) + count > page) ++PageWraps;
        std::map<uint32_t, uint8_t> bytes;  // later bytes for the same place replace earlier ones
        // The masks need a page size that is a power of two. With 32-byte pages, four bytes at
        // 0x3E go to 0x3E, 0x3F, 0x20 and 0x21.
        for (uint32_t k = 0; k < count; ++k) bytes[(base & ~(page - 1)) | ((base + k) & (page - 1))] = Frame_[header + k];
        if (Cells != nullptr) {
            // The cells get the whole write in one call, so an implementation that stores words
            // can merge both halves before storing.
            Cells->Write(bytes);
        } else {
            for (const auto& [address, byte] : bytes) Memory.Write(address, byte);
        }
        WriteEnableLatch_ = false;
        ++PagePrograms;
        // Records the count as sent, which can exceed the page size when bytes wrapped.
        EepromWrites.push_back({base, count});
        StartBusy(Config_.ProgramMicroseconds);
    } else if (opcode != 0x05 && opcode != 0x03) {
        ++IgnoredCommands;
    }
}

// The even address is the low byte: word 0x1234 reads as 0x34, then 0x12.
uint8_t EmuSpiEepromWordCells::Read(uint32_t address) {
    const uint16_t word = Word(address / 2);
    return static_cast<uint8_t>(address % 2 == 0 ? word : word >> 8);
}

void EmuSpiEepromWordCells::Write(const std::map<uint32_t, uint8_t>& bytes) {
    std::map<uint32_t, uint16_t> words;
    for (const auto& [address, byte] : bytes) {
        // The current word is the starting value, so a half that was not written keeps its
        // contents: 0xAB at address 5 turns word 2 from 0x1234 into 0xAB34. A second byte for the
        // same word merges into the entry already there.
        auto [it, fresh] = words.try_emplace(address / 2, Word(address / 2));
        it->second = address % 2 == 0 ? static_cast<uint16_t>((it->second & 0xFF00) | byte)
                                      : static_cast<uint16_t>((it->second & 0x00FF) | byte << 8);
    }
    StoreWords(words);
}

// ---- parallel flash ----

EmuParallelFlash::EmuParallelFlash(EmuHost& host, const EmuParallelFlashConfig& config)
    : Memory(config.Size, 0xFF), Host_(host), Config_(config) {}

bool EmuParallelFlash::Busy() const { return Host_.NowNanoseconds() < BusyUntil_; }

void EmuParallelFlash::StartBusy(uint64_t microseconds) {
    BusyUntil_ = BusyFault.Take() >= 0 ? kStuck : Host_.NowNanoseconds() + microseconds * 1000;
}

// Ends a page load and starts the busy time. Programming can only clear bits, so 0x3C onto 0xF0
// leaves 0x30. Offsets beyond the array are dropped, and the whole page counts as one program.
void EmuParallelFlash::CommitPage() {
    for (const auto& [offset, value] : Page_) {
        if (offset < Memory.size()) Memory[offset] &= value;
    }
    Page_.clear();
    ++Programs;
    State_ = State::Read;
    StartBusy(Config_.ProgramMicroseconds);
}

uint8_t EmuParallelFlash::Read(uint32_t offset) {
    // Committing before the busy check makes this same read show the chip at work.
    if (State_ == State::PageLoad) CommitPage();  // loading ends with the first read
    if (Busy()) {
        Toggle_ = !Toggle_;  // DQ6 toggles on every read while the chip works
        return Toggle_ ? 0x40 : 0x00;
    }
    uint8_t data = offset < Memory.size() ? Memory[offset] : 0xFF;
    switch (State_) {
        case State::Autoselect:
        case State::BlockIdentify:
            // Offset 0 gives the high byte of the id and offset 1 the low byte.
            if (offset == 0 || offset == 1) {
                ++IdReads;
                return static_cast<uint8_t>(offset == 0 ? AnsweredId() >> 8 : AnsweredId());
            }
            return 0;
        case State::BlockEraseVerify:
        case State::BlockProgramVerify:
            // Verify reads ignore the offset being read and return the byte at the latched
            // address.
            return Latched_ < Memory.size() ? Memory[Latched_] : 0xFF;
        default:
            // Reads in the middle of a command sequence return array data and leave the sequence
            // where it was.
            return data;
    }
}

void EmuParallelFlash::Write(uint32_t offset, uint8_t value) {
    ++ByteWrites;
    // Writes to a busy chip are dropped before they reach the command decoder, so they cannot
    // advance a sequence.
    if (Busy()) {
        ++IgnoredWrites;
        return;
    }
    if (Config_.BlockCommands) {
        WriteBlock(offset, value);
    } else {
        WriteJedec(offset, value);
    }
}

void EmuParallelFlash::WriteJedec(uint32_t offset, uint8_t value) {
    // Higher address bits are ignored, so 0x1D555 also counts as 0x5555. Data and sector addresses
    // below use the full offset.
    uint32_t a = offset & 0x7FFF;  // the command cycles decode the low address lines
    switch (State_) {
        case State::Read:
        case State::Autoselect:
            if (value == 0xF0) {
                State_ = State::Read;
            } else if (a == 0x5555 && value == 0xAA) {
                // Remembers the mode so that a broken unlock sequence returns to it; an
                // identification session survives a stray write.
                Resume_ = State_;
                State_ = State::Unlock1;
            }
            return;
        case State::Unlock1:
            State_ = a == 0x2AAA && value == 0x55 ? State::Unlock2 : Resume_;
            return;
        case State::Unlock2:
            if (a != 0x5555) {
                State_ = Resume_;
            } else if (value == 0x90) {
                State_ = State::Autoselect;
                // Chosen on entry, so both id bytes of one session come from the same id.
                IdWrong_ = IdFault.Take() >= 0;
            } else if (value == 0xF0) {
                State_ = State::Read;
            } else if (value == 0xA0) {
                State_ = State::ProgramArmed;
            } else if (value == 0x80) {
                State_ = State::EraseArmed;
            } else {
                State_ = Resume_;
            }
            return;
        case State::ProgramArmed:
            // Page size 0 selects byte programming, where each unlock sequence programs one byte
            // at once.
            if (Config_.PageSize == 0) {
                if (offset < Memory.size()) Memory[offset] &= value;
                ++Programs;
                State_ = State::Read;
                StartBusy(Config_.ProgramMicroseconds);
            } else {
                Page_.clear();
                // The first byte fixes the page. The load state looks at the first map entry, so
                // the map must not be empty when that state is entered.
                Page_[offset] = value;
                State_ = State::PageLoad;
            }
            return;
        case State::PageLoad:
            if (offset / Config_.PageSize == Page_.begin()->first / Config_.PageSize) {
                Page_[offset] = value;
            } else {
                CommitPage();  // a write outside the page ends the load; it is lost
                ++IgnoredWrites;
            }
            return;
        case State::EraseArmed:
            State_ = a == 0x5555 && value == 0xAA ? State::EraseUnlock1 : State::Read;
            return;
        case State::EraseUnlock1:
            State_ = a == 0x2AAA && value == 0x55 ? State::EraseUnlock2 : State::Read;
            return;
        case State::EraseUnlock2:
            // Set first, so an unrecognised final cycle abandons the erase and must be unlocked
            // again from the start.
            State_ = State::Read;
            if (a == 0x5555 && value == 0x10) {
                std::fill(Memory.begin(), Memory.end(), 0xFF);
                ++ChipErases;
                StartBusy(Config_.ChipEraseMicroseconds);
            } else if (value == 0x30 && Config_.SectorSize != 0 && offset < Memory.size()) {
                // A sector erase takes its sector from the full offset, rounded down, and the end
                // is clamped if the array stops inside the sector.
                uint32_t start = offset / Config_.SectorSize * Config_.SectorSize;
                uint32_t end = std::min<uint32_t>(start + Config_.SectorSize, static_cast<uint32_t>(Memory.size()));
                std::fill(Memory.begin() + start, Memory.begin() + end, 0xFF);
                ++SectorErases;
                StartBusy(Config_.SectorEraseMicroseconds);
            }
            return;
        default:
            State_ = State::Read;
            return;
    }
}

// Erase and program take two writes. A pending setup is handled first because the second write is
// a confirmation or a data byte, even when its value equals a command.
void EmuParallelFlash::WriteBlock(uint32_t offset, uint8_t value) {
    if (State_ == State::BlockEraseSetup) {
        State_ = State::Read;
        // An erase must be confirmed by the same value; any other value cancels it.
        if (value == 0x20) {
            std::fill(Memory.begin(), Memory.end(), 0xFF);
            ++ChipErases;
            StartBusy(Config_.ChipEraseMicroseconds);
        }
        return;
    }
    if (State_ == State::BlockProgramSetup) {
        if (offset < Memory.size()) Memory[offset] &= value;
        // Program verify sends no address of its own, so it reads back the byte remembered here.
        // Erase verify latches the offset of its own command.
        Latched_ = offset;
        ++Programs;
        State_ = State::Read;
        StartBusy(Config_.ProgramMicroseconds);
        return;
    }
    switch (value) {
        case 0x20:
            State_ = State::BlockEraseSetup;
            break;
        case 0xA0:
            Latched_ = offset;
            State_ = State::BlockEraseVerify;
            break;
        case 0x40:
            State_ = State::BlockProgramSetup;
            break;
        case 0xC0:
            State_ = State::BlockProgramVerify;
            break;
        case 0x90:
            State_ = State::BlockIdentify;
            IdWrong_ = IdFault.Take() >= 0;
            break;
        case 0xF0:
        case 0xFF:
            State_ = State::Read;
            break;
        default:
            break;  // not a command of this set
    }
}

// ---- the flash hardware of a device ----

EmuSpiFlashConfig EmuReadSpiFlashConfig(const EmuFunctionDesc& desc, uint16_t id, uint32_t size, bool data_flash) {
    EmuSpiFlashConfig c;
    c.Id = id;
    c.Size = size;
    c.DataFlash = data_flash;
    // These defaults must come before the keys below, which use the fields as their fallback
    // values.
    if (data_flash) {
        c.SmallEraseOpcode = 0x50;
        // DataFlashEnd erases a group of eight pages whatever this size is.
        c.SmallSectorSize = 0x1000;
        c.ProgramOpcode = 0x82;
        const uint64_t pages = desc.GetNumber("flash_pages", 512, 528);
        if (pages != 512 && pages != 528) desc.Refuse("flash_pages: 512 or 528");
        c.BinaryPages = pages != 528;
        c.ProgramMicroseconds = 3000;
        c.SectorEraseMicroseconds = 5000;
    }
    c.Capacity = static_cast<uint8_t>(desc.GetNumber("flash_capacity", CapacityFromSize(id, size), 0xFF));
    c.LegacyId = static_cast<uint16_t>(desc.GetNumber("flash_legacy_id", id, 0xFFFF));
    c.AnswersJedec = !desc.GetFlag("flash_no_jedec", false);
    // Each opcode is looked for as lowercase text, so leaving one out of the list switches off
    // that answer.
    std::string legacy = desc.Get("flash_legacy", "90+ab+15");
    c.Answers90 = legacy.find("90") != std::string::npos;
    c.AnswersAb = legacy.find("ab") != std::string::npos;
    c.Answers15 = legacy.find("15") != std::string::npos;
    ParseErase(desc, "flash_small", &c.SmallEraseOpcode, &c.SmallSectorSize);
    ParseErase(desc, "flash_large", &c.LargeEraseOpcode, &c.LargeSectorSize);
    c.ExtraChipEraseOpcode = static_cast<uint8_t>(desc.GetNumber("flash_chip_erase", 0xC7, 0xFF));
    c.AaiOpcode = static_cast<uint8_t>(desc.GetNumber("flash_aai", 0xAD, 0xFF));
    c.ProgramOpcode = static_cast<uint8_t>(desc.GetNumber("flash_program", c.ProgramOpcode, 0xFF));
    c.ProgramMicroseconds = desc.GetNumber("flash_program_us", c.ProgramMicroseconds, kMaxMicroseconds);
    c.AaiWordMicroseconds = desc.GetNumber("flash_aai_us", c.AaiWordMicroseconds, kMaxMicroseconds);
    c.StatusWriteMicroseconds = desc.GetNumber("flash_status_write_us", c.StatusWriteMicroseconds, kMaxMicroseconds);
    c.SectorEraseMicroseconds =
        desc.GetNumber("flash_sector_erase_ms", c.SectorEraseMicroseconds / 1000, kMaxMilliseconds) * 1000;
    c.ChipEraseMicroseconds =
        desc.GetNumber("flash_chip_erase_ms", c.ChipEraseMicroseconds / 1000, kMaxMilliseconds) * 1000;
    c.Protected = desc.GetFlag("flash_protected", false);
    return c;
}

void EmuReadSpiFlashFaults(const EmuFunctionDesc& desc, EmuSpiFlash& chip) {
    chip.BusyFault = EmuReadFaultKnob(desc, "flash_busy_fault", {"stuck"});
    chip.IdFault = EmuReadFaultKnob(desc, "flash_id_fault", {"wrong"});
    // Needs the id fault read just above, which is passed in, so keep this order.
    chip.WrongId = static_cast<uint16_t>(EmuReadCompanion(desc, "flash_wrong_id", chip.IdFault, 0, 0xFFFF));
    chip.ProgramFault = EmuReadFaultKnob(desc, "flash_program_fault", {"stuck", "lost"});
    chip.EraseFault = EmuReadFaultKnob(desc, "flash_erase_fault", {"stuck", "lost"});
}

std::unique_ptr<EmuDeviceFlash> EmuDeviceFlash::FromDescription(EmuHost& host, const EmuFunctionDesc& desc,
                                                                uint64_t window_bar_size) {
    std::string kind = desc.Get("flash");
    size_t colon = kind.find(':');
    // A value without a colon, or with another kind before it, yields no flash without a
    // complaint. Only a malformed id is refused.
    if (colon == std::string::npos) return nullptr;
    uint64_t id_value = 0;
    if (!ParseMachineNumber(kind.substr(colon + 1), 0, 0xFFFF, &id_value)) {
        desc.Refuse("flash=" + kind + ": the chip id is a number from 0 to 0xFFFF");
        return nullptr;
    }
    auto id = static_cast<uint16_t>(id_value);
    kind.resize(colon);
    if (kind != "spi" && kind != "parallel") return nullptr;

    std::unique_ptr<EmuDeviceFlash> flash(new EmuDeviceFlash());
    auto size = static_cast<uint32_t>(desc.GetNumber("flash_size", 0x20000, kMaxFlashSize));
    if (kind == "spi") {
        flash->Spi = std::make_unique<EmuSpiFlash>(host, EmuReadSpiFlashConfig(desc, id, size, false));
        EmuReadSpiFlashFaults(desc, *flash->Spi);
        // Rounded down to a multiple of four because the register map is looked up by dword
        // offset.
        flash->ControlRegister = desc.GetNumber("spi_ctrl", kSpiControl, 0xFFFFFFFF) & ~uint64_t{3};
        flash->DataRegister = desc.GetNumber("spi_data", kSpiData, 0xFFFFFFFF) & ~uint64_t{3};
        // Pins are given as bit numbers; the limit of 31 keeps the shift inside 32 bits.
        flash->ClockMask = 1u << desc.GetNumber("spi_sck", 0, 31);
        flash->ChipSelectMask = 1u << desc.GetNumber("spi_cs", 1, 31);
        flash->DataToChipMask = 1u << desc.GetNumber("spi_si", 2, 31);
        flash->DataFromChipMask = 1u << desc.GetNumber("spi_so", 3, 31);
    } else {
        EmuParallelFlashConfig c;
        c.Id = id;
        c.Size = size;
        c.BlockCommands = desc.Get("flash_cmdset", "jedec") == "block";
        if (c.BlockCommands) {
            c.ProgramMicroseconds = 10;  // below the 20-microsecond wait of the block-command writer
            c.ChipEraseMicroseconds = 10000;
        }
        c.PageSize = static_cast<uint32_t>(desc.GetNumber("flash_page", 0, kMaxFlashSize));
        c.SectorSize = static_cast<uint32_t>(desc.GetNumber("flash_sector", c.SectorSize, kMaxFlashSize));
        c.ProgramMicroseconds = desc.GetNumber("flash_program_us", c.ProgramMicroseconds, kMaxMicroseconds);
        c.SectorEraseMicroseconds =
            desc.GetNumber("flash_sector_erase_ms", c.SectorEraseMicroseconds / 1000, kMaxMilliseconds) * 1000;
        c.ChipEraseMicroseconds =
            desc.GetNumber("flash_chip_erase_ms", c.ChipEraseMicroseconds / 1000, kMaxMilliseconds) * 1000;
        flash->Parallel = std::make_unique<EmuParallelFlash>(host, c);
        flash->Parallel->BusyFault = EmuReadFaultKnob(desc, "flash_busy_fault", {"stuck"});
        flash->Parallel->IdFault = EmuReadFaultKnob(desc, "flash_id_fault", {"wrong"});
        flash->Parallel->WrongId =
            static_cast<uint16_t>(EmuReadCompanion(desc, "flash_wrong_id", flash->Parallel->IdFault, 0, 0xFFFF));
    }
    uint64_t window = std::min<uint64_t>(size, window_bar_size);
    // A window larger than the chip or the BAR is reduced rather than refused. A window of 0 turns
    // off the window branches in ReadRegister and WriteRegister.
    flash->WindowSize = static_cast<uint32_t>(std::min<uint64_t>(desc.GetNumber("flash_window", window), window));
    flash->WindowWriteFault = EmuReadFaultKnob(desc, "flash_window_fault", {"lost"});
    return flash;
}

// An access register that was never stored counts as no request.
bool EmuDeviceFlash::SoftwarePins(const std::map<uint64_t, uint32_t>& registers) const {
    auto it = registers.find(kAccess);
    return it != registers.end() && (it->second & kSoftwareRequest) != 0;
}

void EmuDeviceFlash::UpdatePins(const std::map<uint64_t, uint32_t>& registers) {
    if (!Spi) return;
    if (!SoftwarePins(registers)) {
        // Giving up the pins deselects the chip, which ends an open frame and may run its command.
        Spi->SetPins(false, false, false);
        return;
    }
    auto value = [&registers](uint64_t dword) {
        auto it = registers.find(dword);
        return it == registers.end() ? 0u : it->second;
    };
    uint32_t control = value(ControlRegister);
    uint32_t data = value(DataRegister);
    // Chip select is active low. Registers not yet written count as 0, so requesting the pins
    // before writing the control register selects the chip.
    Spi->SetPins((control & ChipSelectMask) == 0, (control & ClockMask) != 0, (data & DataToChipMask) != 0);
}

uint8_t EmuDeviceFlash::WindowRead8(uint32_t offset, const std::map<uint64_t, uint32_t>& registers) {
    ++WindowReads;
    if (Parallel) return Parallel->Read(offset);
    if (SoftwarePins(registers)) return 0xFF;  // the pins are with the bit-bang registers
    return Spi->HardwareRead(offset);
}

void EmuDeviceFlash::WindowWrite8(uint32_t offset, uint8_t value, const std::map<uint64_t, uint32_t>& registers) {
    ++WindowWrites;
    // Writing without holding the semaphore is only counted; the write still goes on.
    if (Semaphore != nullptr && Semaphore->Read() != EmuFlashSemaphore::kWrite) ++WindowWritesUnowned;
    auto access = registers.find(kAccess);
    if (access == registers.end() || (access->second & kWindowWriteEnable) == 0) {
        ++WindowWritesDisabled;
        return;
    }
    // Tested after the enable check, so disabled writes do not use up the fault.
    if (WindowWriteFault.Take() >= 0) return;
    if (Parallel) {
        Parallel->Write(offset, value);
    } else if (!SoftwarePins(registers)) {
        Spi->HardwareProgram(offset, value);
    }
}

bool EmuDeviceFlash::ReadRegister(int bar, uint64_t offset, int width, const std::map<uint64_t, uint32_t>& registers,
                                  uint32_t* value) {
    if (bar == kWindowBar && WindowSize != 0) {
        uint32_t result = 0;
        for (int k = 0; k < width; ++k) {
            // Wide accesses are split into bytes, lowest address first. Each one is a separate
            // chip read, so a four-byte read of a busy parallel chip toggles its status bit four
            // times. Bytes past the window read as 0xFF.
            uint64_t at = offset + static_cast<uint64_t>(k);
            uint8_t byte = at < WindowSize ? WindowRead8(static_cast<uint32_t>(at), registers) : 0xFF;
            result |= uint32_t{byte} << (8 * k);
        }
        *value = result;
        return true;
    }
    if (bar != 0) return false;
    uint64_t dword = offset & ~uint64_t{3};
    uint32_t full = 0;
    auto stored = registers.find(dword);
    uint32_t kept = stored == registers.end() ? 0 : stored->second;
    if (Spi && dword == DataRegister) {
        full = kept & ~DataFromChipMask;
        // The chip's output is put in when the register is read, so software sees the current pin
        // level and not a stored one.
        if (SoftwarePins(registers) && Spi->DataOut()) full |= DataFromChipMask;
    } else if (dword == kAccess) {
        // The grant bit follows the request bit, so a request is granted by the very next read.
        full = kept | ((kept & kSoftwareRequest) != 0 ? kSoftwareGrant : 0);
    } else {
        // The control register ends up here too: its writes are handled in WriteRegister, but its
        // reads are left to the caller.
        return false;
    }
    *value = (full >> ((offset & 3) * 8)) & EmuWidthMask(width);
    return true;
}

bool EmuDeviceFlash::WriteRegister(int bar, uint64_t offset, int width, uint32_t value,
                                   std::map<uint64_t, uint32_t>& registers) {
    if (bar == kWindowBar && WindowSize != 0) {
        for (int k = 0; k < width; ++k) {
            uint64_t at = offset + static_cast<uint64_t>(k);
            if (at < WindowSize)
                WindowWrite8(static_cast<uint32_t>(at), static_cast<uint8_t>(value >> (8 * k)), registers);
        }
        return true;
    }
    if (bar != 0) return false;
    uint64_t dword = offset & ~uint64_t{3};
    unsigned shift = static_cast<unsigned>(offset & 3) * 8;
    // Merges a narrow write into the dword: 0xAB written as one byte at offset 1 gives shift 8,
    // mask 0xFF00 and value 0xAB00, so the other bytes keep their values.
    uint32_t mask = EmuWidthMask(width) << shift;
    uint32_t written = value << shift;
    bool pins = Spi && (dword == ControlRegister || dword == DataRegister);
    if (!pins && dword != kAccess) return false;
    uint32_t& reg = registers[dword];
    reg = (reg & ~mask) | (written & mask);
    // The grant and chip-output bits are cleared before storing because ReadRegister supplies
    // them.
    if (dword == kAccess) reg &= ~kSoftwareGrant;
    if (Spi && dword == DataRegister) reg &= ~DataFromChipMask;
    // Must follow the store, since the pins are derived from the map. Writes to the access
    // register matter here too, because they take or release the pins.
    UpdatePins(registers);
    return true;
}

// Only the pins return to idle. Contents, status bits and the busy deadline are kept, an open
// frame ends as on any deselect, and a parallel chip is not touched.
void EmuDeviceFlash::PowerReset() {
    if (Spi) Spi->SetPins(false, false, false);
}

}  // namespace emu

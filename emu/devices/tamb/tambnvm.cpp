/*
 * Models the serial EEPROM of a gigabit adapter and the registers that reach it. Software can
 * clock the part bit by bit through EECD, or move whole words with EERD and EEWR; both ways work
 * on the adapter's NvmWords, which are the part's cells. TambBuildNvmImage fills those words,
 * TambNvmConfigure puts a Microwire or SPI part over them, and the register hooks keep their state
 * in EmuTambNvmState. Words written through the pins are marked dirty for a later commit, while
 * EEWR commits at once. In the image each checksum is computed after the words it covers.
 */
#include "devices/tamb/tambnvm.h"

#include <bit>
#include <string>

#include "devices/tamb/tambmodel.h"
#include "devices/tamb/tambolder.h"
#include "emupci.h"

namespace emu {

namespace {

using Group = EmuTambGroup;

constexpr uint32_t kTambEecdClock = 0x1, kTambEecdSelect = 0x2, kTambEecdDataIn = 0x4, kTambEecdDataOut = 0x8;
constexpr uint32_t kTambEecdRequest = 0x40, kTambEecdGrant = 0x80;
constexpr uint32_t kTambEecdTulaLarge = 0x200;  // tula: 8 address bits (bit 9, automatic read done elsewhere)
constexpr uint32_t kTambEecdLarge = 0x400;      // parv: large part; tovremlan: 16 SPI address bits
constexpr uint32_t kTambEecdSpi = 0x2000;       // parv: an SPI part
constexpr uint32_t kTambEecdSizeShift = 11;     // tovremlan: bits 14:11, words = 64 << code
constexpr uint32_t kTambEecdSizeMask = 0xFu << kTambEecdSizeShift;
constexpr uint32_t kTambEerd = 0x0014, kTambEewr = 0x102C;
constexpr uint32_t kTambNvmStart = 0x1, kTambNvmDone = 0x2, kTambNvmWordMask = 0x3FFF, kTambNvmDataShift = 16;
constexpr uint32_t kTambCtrlExtReload = 0x2000;
constexpr uint64_t kTambEepromWriteUs = 5000;
constexpr uint32_t kTambPbaTextMax = 32;

// The bits a read of EECD computes on a group; software's writes of them are not kept.
uint32_t TambEecdComputed(Group group) {
    // These bits are stripped when EECD is stored and again before TambReadEecd builds its answer.
    // A size or status bit which that function sets has to be in this set, or a 1 written by
    // software would show through.
    uint32_t bits = kTambEecdDataOut | kTambEecdGrant | tambreg::kEecdAutoReadDone.Mask();
    if (group == Group::Parv) bits |= kTambEecdLarge | kTambEecdSpi;
    if (group == Group::Tovremlan || group == Group::Brindo) bits |= kTambEecdLarge | kTambEecdSizeMask;
    return bits;
}

// Microwire writes arrive one word at a time and take the pin route, so a run of words does not
// commit once per word. The adapter is held by reference and must outlive the part.
struct TambMicrowireCells final : EmuMicrowireCells {
    explicit TambMicrowireCells(EmuTambAdapter& adapter) : Adapter(adapter) {}
    uint16_t Read(uint32_t word) override { return Adapter.Word(word); }
    void Write(uint32_t word, uint16_t value) override { TambNvmStorePinWords(Adapter, {{word, value}}); }
    EmuTambAdapter& Adapter;
};

// Holds the model and not just the adapter, because TambDromiPinWords needs it to work out which
// words are stored.
struct TambSpiCells final : EmuSpiEepromWordCells {
    explicit TambSpiCells(EmuTambModel& model) : Model(model) {}
    uint16_t Word(uint32_t index) override { return Model.Adapter().Word(index); }
    void StoreWords(const std::map<uint32_t, uint16_t>& words) override {
        TambNvmStorePinWords(Model.Adapter(), TambDromiPinWords(Model, words));
    }
    EmuTambModel& Model;
};

// With PinsFree the pins work without a request, yet a refused request still cuts them off until
// the next request is granted or a power reset clears GrantDenied.
bool TambNvmGranted(const EmuTambNvmState& n, uint32_t eecd) {
    return (n.PinsFree || (eecd & kTambEecdRequest) != 0) && !n.GrantDenied;
}

// TambNvmConfigure creates at most one of the two parts; with neither, the line reads 0.
bool TambNvmDataOut(const EmuTambNvmState& n) {
    return n.Microwire ? n.Microwire->DataOut() : n.Spi && n.Spi->DataOut();
}

// Starts from the stored control bits and adds what is computed now: automatic read, part size,
// grant and data out. Outside the tula group a read has a side effect, as it takes one occasion of
// AutoReadFault. The group hooks run last, from TambYelkEecdRead outwards to TambNvmTestEecdRead,
// so an outer one can override the bits of an inner one.
uint32_t TambReadEecd(EmuTambModel& f, EmuRegAt, uint32_t stored) {
    const EmuTambNvmState& n = *f.Nvm;
    const EmuTambPersonality& p = f.Personality();
    const uint32_t words = static_cast<uint32_t>(f.Adapter().NvmWords.size());
    uint32_t value = stored & ~TambEecdComputed(p.Group);
    if (p.Group == Group::Tula) {
        if (n.Microwire && n.Microwire->Config().AddressBits == 8) value |= kTambEecdTulaLarge;
    } else {
        const bool taken = f.AutoReadFault.Take() >= 0;
        // With a reset at 1000 ns and AutoReadNs 500, done shows from 1500 ns on, unless the fault
        // takes this read.
        const bool done = !taken && f.Host().NowNanoseconds() >= f.ResetAtNs() + f.AutoReadNs;
        value = tambreg::kEecdAutoReadDone.With(value, done ? 1 : 0);
    }
    if (p.Group == Group::Parv) {
        // A strap replaces the part's own width in what EECD shows; the part goes on using its
        // configured address bytes.
        const bool wide = n.StrapAddressBits != 0 ? n.StrapAddressBits == 16 : n.Spi && n.Spi->Config().AddressBytes == 2;
        if (n.Spi) value |= kTambEecdSpi | (wide ? kTambEecdLarge : 0);
        if (n.Microwire && n.Microwire->Config().AddressBits == 8) value |= kTambEecdLarge;
    }
    if ((p.Group == Group::Tovremlan || p.Group == Group::Brindo) && n.Spi) {
        if (n.Spi->Config().AddressBytes == 2) value |= kTambEecdLarge;
        // The code is the power of two above 64 words: 256 words give 256 / 64 = 4, code 2, which
        // lands in the register as 0x1000. Fewer than 64 words give 0, since countr_zero of 0
        // would return the full bit width.
        const uint32_t code = words < 64 ? 0 : static_cast<uint32_t>(std::countr_zero(words / 64));
        value |= (code << kTambEecdSizeShift) & kTambEecdSizeMask;
    }
    if (TambNvmGranted(n, stored)) value |= kTambEecdGrant | (TambNvmDataOut(n) ? kTambEecdDataOut : 0);
    return TambNvmTestEecdRead(f, TambDromiEecdRead(f, TambYelkEecdRead(f, value)));
}

// A request (bit 6 set where it was clear) is granted or refused; while granted the pins reach the
// part (Microwire selects with the chip-select bit high, SPI with it low).
void TambWriteEecd(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    EmuTambNvmState& n = *f.Nvm;
    // The old value has to be read before the Poke below, because a new request is recognised by
    // comparing the two.
    const uint32_t before = f.Peek(at.Offset);
    value = TambBrindoEecdWrite(f, before, value);
    f.Regs().Poke(at.Offset, value & ~TambEecdComputed(f.Personality().Group));
    TambDromiEecdWritten(f, value);
    // One fault occasion is taken for each rise of the request bit, so clocking many bits with the
    // request held counts as one request. The answer stays in GrantDenied for all the pin writes
    // that follow.
    if ((value & kTambEecdRequest) != 0 && (before & kTambEecdRequest) == 0) {
        n.GrantDenied = n.GrantFault.Take() >= 0;
        ++(n.GrantDenied ? n.GrantsRefused : n.Grants);
    }
    TambYelkEecdWritten(f, value);
    // Evaluated after the request was decided, so the write that raises the request can already
    // drive the pins. Without a grant the clock and data lines are held low and the part is
    // deselected.
    const bool granted = TambNvmGranted(n, value);
    const bool select = (value & kTambEecdSelect) != 0;
    const bool clock = granted && (value & kTambEecdClock) != 0;
    const bool data = granted && (value & kTambEecdDataIn) != 0;
    if (n.Microwire) n.Microwire->SetPins(granted && select, clock, data);
    if (n.Spi) n.Spi->SetPins(granted && !select, clock, data);
}

// Takes the word number from bits 15:2 and wraps it at the NVM's size: with 256 words, command
// 0x405 gives 0x101 and so word 1. An empty NVM gives 0 and avoids a division by zero.
uint32_t TambNvmWordOf(EmuTambModel& f, uint32_t command) {
    const auto words = static_cast<uint32_t>(f.Adapter().NvmWords.size());
    const uint32_t word = (command >> 2) & kTambNvmWordMask;
    return words == 0 ? 0 : word % words;
}

void TambWriteEerd(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    EmuTambNvmState& n = *f.Nvm;
    // Without the start bit, or on a group without word registers, the value is just stored and no
    // command is counted.
    if (!n.WordRegisters || (value & kTambNvmStart) == 0) {
        f.Regs().Poke(at.Offset, value);
        return;
    }
    ++n.EerdCommands;
    n.EerdBusy = n.EerdFault.Take() >= 0;
    const uint32_t word = TambNvmWordOf(f, value);
    const uint32_t data = n.EerdBusy ? 0 : uint32_t{TambDromiEerdWord(f, word, f.Adapter().Word(word))} << kTambNvmDataShift;
    // The start bit is dropped, the word number stays in place and done is added. Writing 0x0D
    // reads word 3; if that holds 0x1234, the register becomes 0x1234000E. A faulted command
    // leaves both data and done at 0.
    f.Regs().Poke(at.Offset, data | (value & 0xFFFC & ~kTambNvmDone) | (n.EerdBusy ? 0 : kTambNvmDone));
}

void TambWriteEewr(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    // The I2C use of this offset goes first, so a write it takes never counts as an EEWR command.
    if (TambBrindoI2cWrite(f, value)) return;
    EmuTambNvmState& n = *f.Nvm;
    if (!n.WordRegisters || (value & kTambNvmStart) == 0) {
        f.Regs().Poke(at.Offset, value);
        return;
    }
    ++n.EewrCommands;
    n.EewrBusy = n.EewrFault.Take() >= 0;
    const auto eewr_word = static_cast<uint16_t>(value >> kTambNvmDataShift);
    // A faulted command stops here before TambDromiEewrTaken is asked, so nothing is written
    // anywhere. When that function answers true it has dealt with the word, and the adapter's
    // words are not changed from here.
    if (!n.EewrBusy && !TambDromiEewrTaken(f, TambNvmWordOf(f, value), eewr_word))
        TambNvmStoreWords(f.Adapter(), {{TambNvmWordOf(f, value), static_cast<uint16_t>(value >> kTambNvmDataShift)}});
    // Unlike EERD the start bit and the data stay in the register: 0x5678000D stores 0x5678 in
    // word 3 and reads back as 0x5678000F.
    f.Regs().Poke(at.Offset, (value & ~kTambNvmDone) | (n.EewrBusy ? 0 : kTambNvmDone));
}

void TambWriteCtrlExt(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    // The reload bit is never stored, which is why it reads clear, while the hooks below still get
    // the value as written.
    f.Regs().Poke(at.Offset, value & ~kTambCtrlExtReload);
    TambRimbaCtrlExtWritten(f, value);
    TambFlashControlPinsWritten(f);
    if ((value & kTambCtrlExtReload) == 0) return;
    ++f.Nvm->Reloads;
    TambNvmLoadReceiveAddress(f);
}

// The write hooks poke the register themselves, as the stored value often differs from the written
// one. EEWR reads go to the I2C registers first and fall back to the stored value.
constexpr EmuTambRegRow kTambNvmRows[] = {
    {.Name = "EECD", .Offset = tambreg::kEecd, .Flags = kEmuRegHookStores, .Read = TambReadEecd, .Write = TambWriteEecd},
    {.Name = "EERD", .Offset = kTambEerd, .Flags = kEmuRegHookStores, .Write = TambWriteEerd},
    {.Name = "EEWR",
     .Offset = kTambEewr,
     .Flags = kEmuRegHookStores,
     .Read =
         [](EmuTambModel& f, EmuRegAt, uint32_t stored) {
             uint32_t i2c = 0;
             return TambBrindoI2cRead(f, &i2c) ? i2c : stored;
         },
     .Write = TambWriteEewr},
    {.Name = "CTRL_EXT", .Offset = tambreg::kCtrlExt, .Flags = kEmuRegHookStores, .Write = TambWriteCtrlExt},
};

bool TambMicrowireByDefault(Group group) {
    return group == Group::Oket || group == Group::Rimba || group == Group::Tula || group == Group::Parv;
}

// Words 8-9 and the block of a pba= line: a number (0x...), or a text kept in a block.
void TambNvmPba(std::vector<uint16_t>& w, const EmuFunctionDesc& desc) {
    const std::string text = desc.Get("pba", "0x01234001");
    uint64_t number = 0;
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) {
        if (!ParseMachineNumber(text, 0, 0xFFFFFFFF, &number)) desc.Refuse("pba: 0xNNNNNNNN or a text");
        // The number is split high half first: 0x01234001 gives 0x0123 in word 8 and 0x4001 in
        // word 9.
        w[8] = static_cast<uint16_t>(number >> 16);
        w[9] = static_cast<uint16_t>(number);
        return;
    }
    if (text.empty() || text.size() > kTambPbaTextMax) {
        desc.Refuse("pba: a text of 1 to 32 characters");
        return;
    }
    // The block starts in the middle of the NVM, word 0x20 of 64. Its length counts the length
    // word itself: "ABC" gives 1 + 2 = 3.
    const auto pointer = static_cast<uint32_t>(w.size() / 2);
    const auto length = static_cast<uint32_t>(1 + (text.size() + 1) / 2);
    w[8] = 0xFAFA;
    w[9] = static_cast<uint16_t>(pointer);
    w[pointer] = static_cast<uint16_t>(length);
    for (size_t i = 0; i < text.size(); i += 2) {
        const auto high = static_cast<uint8_t>(text[i]);
        // Characters go high byte first and an odd text is padded with a zero byte, so "ABC" is
        // stored as 0x4142, 0x4300.
        const auto low = static_cast<uint8_t>(i + 1 < text.size() ? text[i + 1] : '\0');
        w[pointer + 1 + i / 2] = static_cast<uint16_t>(high << 8 | low);
    }
}

// One byte of a CRC-8 taken from the top bit down with polynomial 0x07. From crc 0, byte 0x01 is
// shifted up to 0x80 and the last step gives 0x07.
uint8_t TambNvmCrcStep(uint8_t crc, uint8_t byte) {
    crc = static_cast<uint8_t>(crc ^ byte);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
    return crc;
}

uint16_t TambNvmSwap(uint16_t word) { return static_cast<uint16_t>(word << 8 | word >> 8); }

// A pattern whose two bytes differ, so that a CRC or sum taken in the wrong byte order is seen.
void TambNvmPattern(std::vector<uint16_t>& w, uint32_t first, uint32_t count, uint8_t seed) {
    // The high byte is the complement of the low one, so the two can never be equal: word 0x41
    // with seed 0x41 becomes 0x7D82. The range is cut at the end of the image.
    for (uint32_t i = first; i < first + count && i < w.size(); ++i) {
        const auto low = static_cast<uint8_t>(i + seed);
        w[i] = static_cast<uint16_t>(low | static_cast<uint8_t>(~low) << 8);
    }
}

// The ASF area's CRC-8 over its 367 bytes (the last one the CRC word's low byte) into the CRC
// word's high byte.
void TambNvmAsfCrc(std::vector<uint16_t>& w) {
    uint8_t crc = 0;
    for (uint32_t byte = 0; byte < tambnvm::kAsfBytes; ++byte) {
        const uint16_t word = w[tambnvm::kAsfFirst + byte / 2];
        // Each word gives its low byte first. The byte count is odd, so the loop ends on the CRC
        // word's low byte and never reads the high byte, where the result goes.
        crc = TambNvmCrcStep(crc, static_cast<uint8_t>((byte & 1) != 0 ? word >> 8 : word));
    }
    w[tambnvm::kAsfCrc] = static_cast<uint16_t>(crc << 8 | (w[tambnvm::kAsfCrc] & 0xFF));
}

// The manageability checksum: words 0x100-0x190 and the 92 words of the area, each byte-swapped,
// with the byte-swapped checksum after the area add up to 0.
void TambNvmManageabilityChecksum(std::vector<uint16_t>& w) {
    uint16_t sum = 0;
    for (uint32_t i = tambnvm::kMngSumFirst; i <= tambnvm::kMngSumLast; ++i)
        sum = static_cast<uint16_t>(sum + TambNvmSwap(w[i]));
    for (uint32_t i = 0; i < tambnvm::kMngAreaWords; ++i)
        sum = static_cast<uint16_t>(sum + TambNvmSwap(w[tambnvm::kMngArea + i]));
    // The sum is kept in swapped order, so its negative is swapped back for storage: a sum of
    // 0x1234 needs 0xEDCC and is stored as 0xCCED.
    w[tambnvm::kMngArea + tambnvm::kMngAreaWords] = TambNvmSwap(static_cast<uint16_t>(0 - sum));
}

// The size word of an SPI part: on the oldest groups bits 12:10 the size (64 and 128 words 0, then
// one more each doubling) and bit 9 16-bit addressing; on the others bits 15:14 01 and bit 4 mark
// the field, bits 13:10 the size (64 words 0).
uint16_t TambNvmSizeWord(Group group, uint32_t words, bool wide) {
    // Counting trailing zeros gives the logarithm only for a power of two. For 4096 words it is
    // 12: an oldest group with 16-bit addressing gets 5 << 10 | 0x200 = 0x1600, the others 0x4010
    // | 6 << 10 = 0x5810.
    const int log2 = std::countr_zero(words);
    const bool oldest = group == Group::Oket || group == Group::Rimba || group == Group::Tula || group == Group::Parv;
    if (oldest) {
        const int field = log2 <= 7 ? 0 : log2 - 7;
        return static_cast<uint16_t>(field << 10 | (wide ? 0x200 : 0));
    }
    return static_cast<uint16_t>(0x4010 | (log2 - 6) << 10);
}

uint16_t TambNvmFlowControl(const EmuFunctionDesc& desc) {
    const std::string fc = desc.Get("nvm_fc", "full");
    if (fc == "none") return 0;
    if (fc == "tx") return 0x2000;
    if (fc != "full") desc.Refuse("nvm_fc: none|tx|full");
    return 0x3000;
}

}  // namespace

EmuTambRegRows TambNvmRegisterRows() { return kTambNvmRows; }

namespace {

// Claims the adapter and puts the words in; false when nothing changed or another run keeps it.
bool TambNvmPutWords(EmuTambAdapter& adapter, const std::map<uint32_t, uint16_t>& words) {
    bool changes = false;
    // Words that already hold their data cause neither a claim nor a commit.
    for (const auto& [word, data] : words) changes = changes || adapter.Word(word) != data;
    if (!changes) return false;
    // The claim comes before the first change, so a refused claim leaves the words in memory as
    // they were.
    if (adapter.ClaimForChange() != EmuTambAdapter::kStoreCodes.Ok) return false;  // another run keeps it
    for (const auto& [word, data] : words)
        if (word < adapter.NvmWords.size()) adapter.NvmWords[word] = data;
    return true;
}

}  // namespace

void TambNvmStoreWords(EmuTambAdapter& adapter, const std::map<uint32_t, uint16_t>& words) {
    if (!TambNvmPutWords(adapter, words)) return;
    adapter.Pending = true;
    adapter.Commit();
}

void TambNvmStorePinWords(EmuTambAdapter& adapter, const std::map<uint32_t, uint16_t>& words) {
    // The part never refuses its pins: a change goes under the store's lock whatever the claim answers.
    bool changes = false;
    for (const auto& [word, data] : words) changes = changes || adapter.Word(word) != data;
    if (!changes) return;
    // The result is not looked at, unlike in TambNvmPutWords, so the words below change in either
    // case.
    adapter.ClaimForWrite();
    for (const auto& [word, data] : words)
        if (word < adapter.NvmWords.size()) adapter.NvmWords[word] = data;
    adapter.Dirty = true;
    adapter.Disown();
}

// Adds the words before the checksum word and returns what is missing, modulo 0x10000: a sum of
// 0xC000 gives 0xFABA. It must be called again after a change to one of those words.
uint16_t TambNvmChecksum(const EmuTambAdapter& adapter) {
    uint16_t sum = 0;
    for (uint32_t i = 0; i < tambnvm::kChecksum; ++i) sum = static_cast<uint16_t>(sum + adapter.Word(i));
    return static_cast<uint16_t>(tambnvm::kChecksumSum - sum);
}

// Rebuilds the whole image from the configuration line, dropping what the words held before. The
// order of the steps matters: later blocks may lie over earlier ones, and the sums have to see the
// final words.
void TambBuildNvmImage(EmuTambAdapter& adapter, const EmuFunctionDesc& desc) {
    std::vector<uint16_t>& w = adapter.NvmWords;
    w.assign(adapter.Personality.NvmWords, 0xFFFF);
    const uint8_t mac[6] = {0x00, 0xA0, 0xC9, static_cast<uint8_t>(desc.Bus), static_cast<uint8_t>(desc.Device), 0};
    // Addresses are stored low byte first: bus 3, device 4 gives 0xA000, 0x03C9, 0x0004.
    for (uint32_t i = 0; i < 3; ++i) w[tambnvm::kMacAddress + i] = static_cast<uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8);
    w[tambnvm::kLedDefault] = static_cast<uint16_t>(desc.GetNumber("nvm_led", 0x8911, 0xFFFF));
    if (desc.Has("serdes_amplitude")) w[6] = static_cast<uint16_t>(desc.GetNumber("serdes_amplitude", 0, 15));
    w[7] = static_cast<uint16_t>(desc.GetNumber("phy_class", 0xFFFF, 0xFFFF));
    w[tambnvm::kVersionFormat] = 0x0000;
    w[tambnvm::kVersion] = 0x1234;
    const EmuTambPersonality& p = adapter.Personality;
    const auto words = static_cast<uint32_t>(w.size());
    // The alternate address of each of two ports: 02:A0:C9:<bus>:<device>:<port>.
    w[tambnvm::kAlternatePointer] = tambnvm::kAlternateBlock;
    for (uint32_t port = 0; port < tambnvm::kAlternatePorts; ++port) {
        const uint8_t alt[6] = {0x02, 0xA0, 0xC9, static_cast<uint8_t>(desc.Bus), static_cast<uint8_t>(desc.Device),
                                static_cast<uint8_t>(port)};
        for (uint32_t i = 0; i < 3; ++i)
            w[tambnvm::kAlternateBlock + 3 * port + i] = static_cast<uint16_t>(alt[2 * i] | alt[2 * i + 1] << 8);
    }
    if (words >= tambnvm::kAsfMinimumWords) {
        // The area's first word stays erased: a 16-bit trial write on a part of 8 address bits puts
        // back what it reads there, in the page of word 0x3F.
        TambNvmPattern(w, tambnvm::kAsfFirst + 1, tambnvm::kAsfCrc - tambnvm::kAsfFirst, 0x41);
        // Zero stands unless the NVM is also large enough for the manageability area, whose
        // pointer then replaces it below.
        w[tambnvm::kMngPointer] = 0;
    }
    if (words >= tambnvm::kMngMinimumWords) {
        TambNvmPattern(w, tambnvm::kMngSumFirst, tambnvm::kMngSumLast - tambnvm::kMngSumFirst + 1, 0x10);
        TambNvmPattern(w, tambnvm::kMngArea, tambnvm::kMngAreaWords, 0x90);
        w[tambnvm::kMngPointer] = TambNvmSwap(tambnvm::kMngArea);
    }
    TambNvmPba(w, desc);
    w[0x0F] = TambNvmFlowControl(desc);
    // The CRC and the sums last, over what the words above left.
    if (words >= tambnvm::kAsfMinimumWords) TambNvmAsfCrc(w);
    if (words >= tambnvm::kMngMinimumWords) TambNvmManageabilityChecksum(w);
    // The kind and address width are worked out with the same keys and defaults as in
    // TambNvmConfigure; if they differed, the size word would describe another part than the one
    // created.
    const std::string kind = desc.Get("eeprom", TambMicrowireByDefault(p.Group) ? "microwire" : "spi");
    if (p.Nvm == EmuTambNvmKind::Eeprom && kind == "spi") {
        const bool wide = desc.GetNumber("eeprom_address_bits", words <= 256 ? 8 : 16, 16, 8) == 16;
        w[tambnvm::kSizeWord] = TambNvmSizeWord(p.Group, words, wide);
    }
    // Has to stay last, because the words set above, the size word included, count in this sum.
    w[tambnvm::kChecksum] = TambNvmChecksum(adapter);
}

// Needs the adapter's words in place, since their number decides address width and part size. The
// knobs and the two group flags are set before the return for other NVM kinds, so EERD and EEWR
// work there too.
void TambNvmConfigure(EmuTambModel& f) {
    EmuTambNvmState& n = *f.Nvm;
    const EmuFunctionDesc& d = f.Pci().Desc;
    const EmuTambPersonality& p = f.Personality();
    EmuTambAdapter& adapter = f.Adapter();
    const auto words = static_cast<uint32_t>(adapter.NvmWords.size());
    n.GrantFault = EmuReadFaultKnob(d, "eeprom_grant", {"never"});
    n.EerdFault = EmuReadFaultKnob(d, "eerd_fault", {"never"});
    // One key covers both ways to write: the knob is given to EEWR and to whichever part is
    // created.
    const EmuFaultKnob write_fault = EmuReadFaultKnob(d, "eeprom_write", {"never"});
    n.EewrFault = write_fault;
    n.WordRegisters = p.Group != Group::Oket && p.Group != Group::Rimba && p.Group != Group::Tula;
    n.PinsFree = p.Group == Group::Oket || p.Group == Group::Rimba;
    if (p.Nvm != EmuTambNvmKind::Eeprom) return;
    const std::string kind = d.Get("eeprom", TambMicrowireByDefault(p.Group) ? "microwire" : "spi");
    if (kind != "microwire" && kind != "spi") d.Refuse("eeprom: microwire|spi");
    if (d.Has("eeprom_strap") && (kind != "spi" || p.Group != Group::Parv)) d.Refuse("eeprom_strap: parv SPI parts only");
    if (kind == "microwire") {
        if (words > 256) d.Refuse("eeprom_words: 64 to 256 for a Microwire part");
        n.Kind = EmuTambEeprom::Microwire;
        EmuMicrowireConfig c;
        c.Words = words;
        c.AddressBits = words <= 64 ? 6 : 8;
        c.WriteMicroseconds = d.GetNumber("eeprom_write_us", kTambEepromWriteUs, 1'000'000);
        // The cells come first because the part refers to them. EmuTambNvmState declares them
        // ahead of the parts, so they are also destroyed after them.
        n.MicrowireCells = std::make_unique<TambMicrowireCells>(adapter);
        n.Microwire = std::make_unique<EmuMicrowireEeprom>(f.Host(), c, *n.MicrowireCells);
        n.Microwire->WriteFault = write_fault;
        return;
    }
    n.Kind = EmuTambEeprom::Spi;
    const uint64_t bits = d.GetNumber("eeprom_address_bits", words <= 256 ? 8 : 16, 16, 8);
    // The number's range alone would let values between 8 and 16 through, so the width is checked
    // here as well.
    if ((bits != 8 && bits != 16) || (bits == 8 && words > 256))
        d.Refuse("eeprom_address_bits: 8 (an NVM of at most 256 words) or 16");
    const uint32_t address_bytes = bits == 8 && words <= 256 ? 1 : 2;
    const uint64_t page = d.GetNumber("eeprom_page", address_bytes == 1 ? 8 : 32, 32, 8);
    if (page != 8 && page != 32) d.Refuse("eeprom_page: 8|32");
    EmuSpiFlashConfig c;
    c.Eeprom = true;
    // The part is sized in bytes, two for each NVM word.
    c.Size = words * 2;
    c.AddressBytes = address_bytes;
    c.PageBytes = page == 8 ? 8 : 32;
    c.ProgramMicroseconds = d.GetNumber("eeprom_write_us", kTambEepromWriteUs, 1'000'000);
    n.SpiCells = std::make_unique<TambSpiCells>(f);
    n.Spi = std::make_unique<EmuSpiFlash>(f.Host(), c, false);
    n.Spi->Cells = n.SpiCells.get();
    n.Spi->BusyFault = write_fault;
    n.Spi->StatusFault = EmuReadFaultKnob(d, "eeprom_status", {"busy"});
    // The strap is kept apart from the part's configuration and is read only by TambReadEecd, so a
    // mismatch shows in the register without changing how the part decodes addresses.
    if (d.Has("eeprom_strap")) {
        n.StrapAddressBits = static_cast<uint32_t>(d.GetNumber("eeprom_strap", 0, 16, 8));
        if (n.StrapAddressBits != 8 && n.StrapAddressBits != 16) d.Refuse("eeprom_strap: 8|16");
    }
}

void TambNvmLoadReceiveAddress(EmuTambModel& f) {
    const std::array<uint8_t, 6> mac = f.Adapter().MacAddress(f.LanPort());
    // The fourth byte is widened before the shift, as 0x80 or more would otherwise reach the sign
    // bit of an int. Address 00:A0:C9:03:04:00 gives 0x03C9A000 here and 0x0004 plus the valid bit
    // in the high register.
    f.Regs().Poke(TambRegisterPlace(f.Personality(), tambreg::kRarLow), static_cast<uint32_t>(mac[0] | mac[1] << 8 | mac[2] << 16) | uint32_t{mac[3]} << 24);
    f.Regs().Poke(tambreg::kRarHigh, tambreg::kRarValid.With(static_cast<uint32_t>(mac[4] | mac[5] << 8), 1));
}

// Clears a refused grant and stuck commands and deselects an SPI part. The NVM words, the fault
// knobs and the counters keep their values.
void TambNvmPowerReset(EmuTambModel& f) {
    EmuTambNvmState& n = *f.Nvm;
    if (n.Microwire) n.Microwire->PowerReset();
    if (n.Spi) n.Spi->SetPins(false, false, false);
    n.GrantDenied = false;
    n.EerdBusy = n.EewrBusy = false;
}

}  // namespace emu

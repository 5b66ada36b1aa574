// The 10G model's EEPROM or shadow RAM: the default image, the word registers EERD and EEWR, EEC with
// Tovik's commit of the shadow RAM, and the model's own checksums.
//
// EERD and EEWR take a command (word << 2 | start, EEWR with the data in bits 31:16); the word number
// is the 14 bits 15:2 and wraps at the NVM's size, as an EEPROM's address lines do. Done (bit 1) shows
// at the first read, after three reads with eerd_fault/eewr_fault=slow, never with =never (an EEWR
// that is never done writes nothing). An EERD that is done carries the word in bits 31:16 (0 with
// eerd_word_N=zero on a read of word N that the knob takes).
// An EEWR changes the NVM word; on the older generations the word is durable at once (the store is
// written when its bytes change); on Tovik it changes the shadow RAM, which a commit makes durable.
//
// EEC reads its size code (bits 14:11) from the NVM's size. On Tovik and the Sarvo family bit 25 shows
// the flash's active bank (dravostate.h; writes do not change it). On Tovik setting bit 23 commits the
// shadow RAM into the other bank, which becomes the active one: bit 26 (done) clears and comes back
// 10 ms later on the virtual clock (never with flash_update=never, which commits nothing).
//
// On the olvan and nerit PFs EEC also carries the pins of an SPI EEPROM whose cells are the NVM words:
// setting the request bit (6) gives the grant (bit 7; never with eec_grant=never), and while granted
// bits 0 (clock), 1 (chip select, high deselects) and 2 (data in) drive the chip and bit 3 reads its
// data out. Bit 10 shows 16-bit addressing (eeprom_address_bits=16, the default; 8 only for an NVM of
// at most 256 words). The chip (EmuSpiFlash's EEPROM variant): a page of eeprom_page_words words
// (default 32), a write in progress for 5 ms; eeprom_status=busy makes status reads answer busy.
#include "devices/dravo/dravonvm.h"

#include <bit>
#include <limits>
#include <map>

#include "devices/dravo/dravoimage.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravonerit.h"
#include "devices/dravo/dravoolvan.h"
#include "devices/dravo/dravoregs.h"
#include "devices/dravo/dravosarvoem.h"
#include "devices/dravo/dravostate.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint32_t kNvmStart = 0x1, kNvmDone = 0x2;
constexpr uint32_t kNvmWordShift = 2, kNvmWordMask = 0x3FFF, kNvmDataShift = 16;
constexpr int32_t kNvmSlowReads = 3;
constexpr int32_t kNvmNever = -1;

EmuDravoNvm& NvmOf(EmuDravoModel& f) {
    EmuDravoNvm& nvm = f.Nvm;
    if (!nvm.KnobsRead) {
        const EmuFunctionDesc& d = f.Pci().Desc;
        nvm.EerdFault = EmuReadFaultKnob(d, "eerd_fault", {"slow", "never"});
        nvm.EewrFault = EmuReadFaultKnob(d, "eewr_fault", {"slow", "never"});
        nvm.CommitFault = EmuReadFaultKnob(d, "flash_update", {"never"});
        EmuReadNumberedFaultKnobs(d, "eerd_word_", kNvmWordMask, {"zero"}, nvm.WordFaults);
        nvm.GrantFault = EmuReadFaultKnob(d, "eec_grant", {"never"});
        nvm.KnobsRead = true;
    }
    return nvm;
}

bool NvmTovik(EmuDravoModel& f) { return f.Variant().Generation == EmuDravoGeneration::Tovik; }

// The word a command names, wrapped at the NVM's size (a power of two).
uint32_t NvmWordOf(EmuDravoModel& f, uint32_t command) {
    const uint32_t words = static_cast<uint32_t>(f.Adapter().NvmWords.size());
    const uint32_t word = (command >> kNvmWordShift) & kNvmWordMask;
    return words == 0 ? 0 : word % words;
}

// Whether software holds the EEPROM bit of SW_FW_SYNC (the register or the adapter's copy, wherever the
// semaphore concern keeps it).
void NvmCountGuard(EmuDravoModel& f, EmuDravoNvm& nvm) {
    constexpr uint32_t kNvmEepromBit = 0x1;
    const uint32_t sync = f.Peek(f.Variant().SwFwSync) | f.Adapter().SwFwSync;
    if ((sync & kNvmEepromBit) == 0) ++nvm.Unguarded;
}

int32_t NvmReadsBeforeDone(EmuFaultKnob& knob) {
    switch (knob.Take()) {
        case 0:
            return kNvmSlowReads;
        case 1:
            return kNvmNever;
        default:
            return 0;
    }
}

uint32_t NvmSizeCode(EmuDravoModel& f) {
    const uint32_t words = static_cast<uint32_t>(f.Adapter().NvmWords.size());
    return words < 64 ? 0 : static_cast<uint32_t>(std::countr_zero(words / 64)) & 0xF;
}

// The EEPROM on EEC's pins, on the functions that have it.
EmuSpiFlash* NvmPins(EmuDravoModel& f, EmuRegAt at) {
    if (at.Offset != f.Variant().Eec || !f.Adapter().Eeprom) return nullptr;
    return &f.Adapter().Eeprom->Chip;
}

bool NvmGranted(EmuDravoModel& f, uint32_t eec) { return (eec & dravonvm::kEecRequest) != 0 && !NvmOf(f).GrantDenied; }

constexpr uint32_t kNvmPinStatus = dravonvm::kEecGrant | dravonvm::kEecDataOut | dravonvm::kEecAddress16;

uint32_t ReadEec(EmuDravoModel& f, EmuRegAt at, uint32_t stored) {
    if (at.Offset != f.Variant().Eec) return stored;
    uint32_t value = (stored & ~(0xFu << dravonvm::kEecSizeShift)) | NvmSizeCode(f) << dravonvm::kEecSizeShift;
    if (const EmuSpiFlash* chip = NvmPins(f, at)) {
        value &= ~kNvmPinStatus;
        if (chip->Config().AddressBytes == 2) value |= dravonvm::kEecAddress16;
        if (NvmGranted(f, stored)) value |= dravonvm::kEecGrant | (chip->DataOut() ? dravonvm::kEecDataOut : 0);
    }
    if (NvmTovik(f) && f.Host().NowNanoseconds() >= NvmOf(f).CommitDoneNs) value |= dravonvm::kEecUpdateDone;
    if (f.Adapter().ShadowInFlash()) {
        value &= ~dravonvm::kEecSecondBank;
        if (f.Adapter().ShadowBank != 0) value |= dravonvm::kEecSecondBank;
    }
    return value;
}

// A request (bit 6 set where it was clear) is granted or refused; while granted the pins reach the chip.
void WriteEecPins(EmuDravoModel& f, EmuRegAt at, uint32_t value, EmuSpiFlash& chip) {
    EmuDravoNvm& nvm = NvmOf(f);
    const uint32_t before = f.Peek(at.Offset);
    f.Regs().Poke(at.Offset, value & ~(kNvmPinStatus | dravonvm::kEecUpdateDone));
    if ((value & dravonvm::kEecRequest) != 0 && (before & dravonvm::kEecRequest) == 0) {
        nvm.GrantDenied = nvm.GrantFault.Take() >= 0;
        ++(nvm.GrantDenied ? nvm.GrantsRefused : nvm.Grants);
    }
    const bool granted = NvmGranted(f, value);
    chip.SetPins(granted && (value & dravonvm::kEecChipSelect) == 0, granted && (value & dravonvm::kEecClock) != 0,
                 granted && (value & dravonvm::kEecDataIn) != 0);
}

void WriteEec(EmuDravoModel& f, EmuRegAt at, uint32_t value) {
    if (EmuSpiFlash* chip = NvmPins(f, at)) {
        WriteEecPins(f, at, value, *chip);
        return;
    }
    // The bank bit shows the adapter's active bank; software does not set it.
    if (at.Offset == f.Variant().Eec && f.Adapter().ShadowInFlash()) value &= ~dravonvm::kEecSecondBank;
    if (at.Offset != f.Variant().Eec || !NvmTovik(f) || (value & dravonvm::kEecFlashUpdate) == 0) {
        f.Regs().Poke(at.Offset, value & ~dravonvm::kEecUpdateDone);
        return;
    }
    f.Regs().Poke(at.Offset, value & ~(dravonvm::kEecFlashUpdate | dravonvm::kEecUpdateDone));
    EmuDravoNvm& nvm = NvmOf(f);
    if (nvm.CommitFault.Take() >= 0) {
        nvm.CommitDoneNs = std::numeric_limits<uint64_t>::max();
        return;
    }
    ++nvm.Commits[f.Adapter().ShadowBank ^ 1];
    DravoCommitShadowRam(f.Adapter());
    nvm.CommitDoneNs = f.Host().NowNanoseconds() + dravonvm::kCommitNs;
}

void WriteEerd(EmuDravoModel& f, EmuRegAt at, uint32_t value) {
    f.Regs().Poke(at.Offset, value & ~kNvmDone);
    if ((value & kNvmStart) == 0) return;
    EmuDravoNvm& nvm = NvmOf(f);
    ++nvm.EerdCommands;
    NvmCountGuard(f, nvm);
    nvm.EerdWord = NvmWordOf(f, value);
    nvm.EerdData = f.Adapter().Word(nvm.EerdWord);
    if (EmuTakeNumbered(nvm.WordFaults, nvm.EerdWord) >= 0) nvm.EerdData = 0;
    nvm.EerdReadsLeft = NvmReadsBeforeDone(nvm.EerdFault);
    nvm.EerdBusy = true;
}

// Whether a command under way shows done at this read (counting the reads it still waits for).
bool NvmDoneNow(int32_t& reads_left) {
    if (reads_left == kNvmNever) return false;
    if (reads_left > 0) {
        --reads_left;
        return false;
    }
    return true;
}

uint32_t ReadEerd(EmuDravoModel& f, EmuRegAt, uint32_t stored) {
    EmuDravoNvm& nvm = NvmOf(f);
    if (!nvm.EerdBusy || !NvmDoneNow(nvm.EerdReadsLeft)) return stored & ~kNvmDone;
    return (uint32_t{nvm.EerdData} << kNvmDataShift) | (stored & 0xFFFC) | kNvmDone;
}

void NvmStoreWord(EmuDravoModel& f, uint32_t word, uint16_t data) { DravoNvmStoreWords(f.Adapter(), {{word, data}}); }

void WriteEewr(EmuDravoModel& f, EmuRegAt at, uint32_t value) {
    f.Regs().Poke(at.Offset, value & ~kNvmDone);
    if ((value & kNvmStart) == 0) return;
    EmuDravoNvm& nvm = NvmOf(f);
    ++nvm.EewrCommands;
    NvmCountGuard(f, nvm);
    nvm.EewrWord = NvmWordOf(f, value);
    nvm.EewrReadsLeft = NvmReadsBeforeDone(nvm.EewrFault);
    nvm.EewrBusy = true;
    if (nvm.EewrReadsLeft != kNvmNever) NvmStoreWord(f, nvm.EewrWord, static_cast<uint16_t>(value >> kNvmDataShift));
}

uint32_t ReadEewr(EmuDravoModel& f, EmuRegAt, uint32_t stored) {
    EmuDravoNvm& nvm = NvmOf(f);
    if (!nvm.EewrBusy) return stored | kNvmDone;  // nothing under way: ready for a command
    return NvmDoneNow(nvm.EewrReadsLeft) ? stored | kNvmDone : stored & ~kNvmDone;
}

constexpr EmuDravoRegRow kNvmRows[] = {
    {.Name = "EEC", .Offset = 0x10010, .Flags = kEmuRegHookStores, .Read = ReadEec, .Write = WriteEec},
    {.Name = "EEC (table E)", .Offset = 0x15FF8, .Flags = kEmuRegHookStores, .Read = ReadEec, .Write = WriteEec},
    {.Name = "EERD", .Offset = dravonvm::kEerd, .Flags = kEmuRegHookStores, .Read = ReadEerd, .Write = WriteEerd},
    {.Name = "EEWR", .Offset = dravonvm::kEewr, .Flags = kEmuRegHookStores, .Read = ReadEewr, .Write = WriteEewr},
};

uint16_t ImageWord(std::span<const uint16_t> image, uint32_t word) {
    return word < image.size() ? image[word] : 0xFFFF;
}

// Adds a section that starts with its length word; the length word itself is not summed.
uint16_t SectionSum(std::span<const uint16_t> image, uint32_t pointer, uint32_t length) {
    uint16_t sum = 0;
    for (uint32_t i = 1; i <= length; ++i) sum = static_cast<uint16_t>(sum + ImageWord(image, pointer + i));
    return sum;
}

}  // namespace

EmuDravoRegRows DravoNvmRegisterRows() { return kNvmRows; }

// Stores the words that change; an EEPROM word is durable once written, the shadow RAM of Tovik and
// the Sarvo family waits for its commit.
void DravoNvmStoreWords(EmuDravoAdapter& adapter, const std::map<uint32_t, uint16_t>& words) {
    bool changes = false;
    for (const auto& [word, data] : words) changes = changes || adapter.Word(word) != data;
    if (!changes) return;
    if (adapter.ClaimForChange() != EmuDravoAdapter::kStoreCodes.Ok) return;  // another run keeps it
    for (const auto& [word, data] : words) adapter.SetWord(word, data);
    adapter.Pending = true;
    if (!adapter.ShadowInFlash()) adapter.Commit();
}

uint16_t DravoCommitShadowRam(EmuDravoAdapter& adapter) {
    adapter.Materialise();
    adapter.CommitShadowRam();
    return adapter.Commit();
}

EmuDravoEeprom::EmuDravoEeprom(EmuHost& host, EmuDravoAdapter& adapter, const EmuSpiFlashConfig& config)
    : Adapter(adapter), Chip(host, config, false) {
    Chip.Cells = this;
}

uint8_t EmuDravoEeprom::Read(uint32_t address) {
    const uint16_t word = Adapter.Word(address / 2);
    return static_cast<uint8_t>(address % 2 == 0 ? word : word >> 8);
}

void EmuDravoEeprom::Write(const std::map<uint32_t, uint8_t>& bytes) {
    std::map<uint32_t, uint16_t> words;
    for (const auto& [address, byte] : bytes) {
        auto [it, fresh] = words.try_emplace(address / 2, Adapter.Word(address / 2));
        it->second = address % 2 == 0 ? static_cast<uint16_t>((it->second & 0xFF00) | byte)
                                      : static_cast<uint16_t>((it->second & 0x00FF) | byte << 8);
    }
    DravoNvmStoreWords(Adapter, words);
}

void DravoNvmConfigure(EmuDravoModel& f) {
    NvmOf(f);
    EmuDravoAdapter& adapter = f.Adapter();
    const EmuDravoVariant& v = f.Variant();
    const bool pins = !v.Vf && (v.Generation == EmuDravoGeneration::Olvan || v.Generation == EmuDravoGeneration::Nerit);
    if (!pins || adapter.Eeprom) return;
    const EmuFunctionDesc& d = f.Pci().Desc;
    const auto words = static_cast<uint32_t>(adapter.NvmWords.size());
    const uint64_t bits = d.GetNumber("eeprom_address_bits", 16, 16, 8);
    if ((bits != 8 && bits != 16) || (bits == 8 && words > 256))
        d.Refuse("eeprom_address_bits: 8 (an NVM of at most 256 words) or 16");
    const uint64_t page = d.GetNumber("eeprom_page_words", 32, 128, 1);
    if ((page & (page - 1)) != 0) d.Refuse("eeprom_page_words: 1 to 128, a power of two");
    EmuSpiFlashConfig c;
    c.Eeprom = true;
    c.Size = words * 2;
    c.AddressBytes = bits == 8 && words <= 256 ? 1 : 2;
    c.PageBytes = (page & (page - 1)) != 0 ? 64 : static_cast<uint32_t>(page * 2);
    c.ProgramMicroseconds = dravonvm::kEepromWriteUs;
    adapter.Eeprom = std::make_shared<EmuDravoEeprom>(f.Host(), adapter, c);
    adapter.Eeprom->Chip.StatusFault = EmuReadFaultKnob(d, "eeprom_status", {"busy"});
}

uint16_t DravoNvmChecksumOlder(std::span<const uint16_t> image) {
    uint16_t sum = 0;
    for (uint32_t i = 0; i < 0x3F; ++i) sum = static_cast<uint16_t>(sum + ImageWord(image, i));
    for (uint32_t i = 0x3; i <= 0xE; ++i) {
        const uint32_t pointer = ImageWord(image, i);
        if (pointer == 0 || pointer == 0xFFFF) continue;
        const uint32_t length = ImageWord(image, pointer);
        if (length == 0 || length == 0xFFFF) continue;
        sum = static_cast<uint16_t>(sum + SectionSum(image, pointer, length));
    }
    return static_cast<uint16_t>(0xBABA - sum);
}

uint16_t DravoNvmChecksumTovik(std::span<const uint16_t> image, uint32_t word_size) {
    uint16_t sum = 0;
    for (uint32_t i = 0; i < 0x3F; ++i) sum = static_cast<uint16_t>(sum + ImageWord(image, i));
    for (uint32_t i : {0x3u, 0x6u, 0x7u, 0x8u, 0x9u, 0xAu, 0xBu, 0xCu, 0xDu, 0xEu}) {
        const uint32_t pointer = ImageWord(image, i);
        if (pointer == 0 || pointer == 0xFFFF || pointer >= word_size) continue;
        const uint32_t length = ImageWord(image, pointer);
        if (length == 0 || length == 0xFFFF || pointer + length >= word_size) continue;
        sum = static_cast<uint16_t>(sum + SectionSum(image, pointer, length));
    }
    return static_cast<uint16_t>(0xBABA - sum);
}

uint16_t DravoNvmChecksumSarvo(std::span<const uint16_t> image, uint32_t word_size) {
    uint16_t sum = 0;
    for (uint32_t i = 0; i <= 0x41; ++i)
        if (i != 0x3F) sum = static_cast<uint16_t>(sum + ImageWord(image, i));
    for (uint32_t i : {0x2u, 0x3u, 0x6u, 0x7u, 0x8u, 0x9u, 0xAu, 0xBu, 0xCu, 0xDu, 0xEu}) {
        const uint32_t pointer = ImageWord(image, i);
        if (pointer == 0 || pointer == 0xFFFF || pointer >= word_size) continue;
        const uint32_t fixed = i == 0x6 ? 0x24 : (i == 0x7 || i == 0x8) ? 8 : 0;
        if (fixed != 0) {
            for (uint32_t j = 0; j < fixed; ++j) sum = static_cast<uint16_t>(sum + ImageWord(image, pointer + j));
            continue;
        }
        const uint32_t length = ImageWord(image, pointer);
        if (length == 0 || length == 0xFFFF || pointer + length >= word_size) continue;
        sum = static_cast<uint16_t>(sum + SectionSum(image, pointer, length));
    }
    return static_cast<uint16_t>(0xBABA - sum);
}

// The image's words: the first 64 (the control words and pointers) are 0 but for the pointers below,
// the rest erased (0xFFFF). The PCIe general block at 0x60 (its word 5 the port-swap word, 0), the
// LAN core blocks of ports 0 and 1 at 0x80 and 0x90 (words 1-3 the MAC address), the device
// information words (dravodevinfo.cpp). The checksum word is left 0.
void DravoBuildNvmImage(EmuDravoAdapter& adapter, const EmuFunctionDesc& desc) {
    const uint32_t bus = desc.Bus, device = desc.Device;
    constexpr uint32_t kPcieGeneral = 0x60, kLanCore[2] = {0x80, 0x90};
    for (uint32_t i = 0; i < 0x40; ++i) adapter.SetWord(i, 0);
    adapter.SetWord(dravonvm::kPcieGeneralPointer, kPcieGeneral);
    adapter.SetWord(kPcieGeneral + 5, 0);
    for (uint32_t port = 0; port < 2; ++port) {
        const uint32_t block = kLanCore[port];
        adapter.SetWord(dravonvm::kLanCorePointer[port], static_cast<uint16_t>(block));
        adapter.SetWord(block, 0);
        const uint8_t address[6] = {0x00, 0xA0, 0xC9, static_cast<uint8_t>(bus), static_cast<uint8_t>(device),
                                    static_cast<uint8_t>(port)};
        for (uint32_t i = 0; i < 3; ++i)
            adapter.SetWord(block + 1 + i, static_cast<uint16_t>(address[2 * i] | address[2 * i + 1] << 8));
    }
    DravoBuildDeviceInfoWords(adapter, desc);
    DravoBuildNeritWords(adapter, desc);
    DravoBuildOlvanNvmWords(adapter, desc);
    DravoSarvoEmBuildNvmWords(adapter);
    if (adapter.ShadowInFlash()) adapter.SetWord(0, EmuDravoAdapter::kBankValid);  // a valid bank
    const EmuDravoGeneration generation = adapter.Variant.Generation;
    if (desc.GetFlag("nvm_image", false) && generation <= EmuDravoGeneration::Tovik) {
        adapter.NvmWords = DravoBuildImage({.Generation = generation,
                                            .Words = static_cast<uint32_t>(adapter.NvmWords.size()),
                                            .Bus = static_cast<uint8_t>(bus),
                                            .Device = static_cast<uint8_t>(device)});
    }
}

}  // namespace emu

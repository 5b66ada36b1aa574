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
// EEC reads its size code (bits 14:11) from the NVM's size. On Tovik setting bit 23 commits the shadow
// RAM into the bank bit 25 names: bit 26 (done) clears and comes back 10 ms later on the virtual clock
// (never with flash_update=never).
#include "devices/dravo/dravonvm.h"

#include <bit>
#include <limits>

#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoregs.h"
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

uint32_t ReadEec(EmuDravoModel& f, EmuRegAt at, uint32_t stored) {
    if (at.Offset != f.Variant().Eec) return stored;
    uint32_t value = (stored & ~(0xFu << dravonvm::kEecSizeShift)) | NvmSizeCode(f) << dravonvm::kEecSizeShift;
    if (NvmTovik(f) && f.Host().NowNanoseconds() >= NvmOf(f).CommitDoneNs) value |= dravonvm::kEecUpdateDone;
    return value;
}

void WriteEec(EmuDravoModel& f, EmuRegAt at, uint32_t value) {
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
    ++nvm.Commits[(value & dravonvm::kEecSecondBank) != 0 ? 1 : 0];
    f.Adapter().Commit();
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

void NvmStoreWord(EmuDravoModel& f, uint32_t word, uint16_t data) {
    EmuDravoAdapter& adapter = f.Adapter();
    if (adapter.Word(word) == data) return;
    if (adapter.ClaimForChange() != EmuDravoAdapter::kStoreCodes.Ok) return;  // another run keeps it
    adapter.SetWord(word, data);
    adapter.Pending = true;
    if (!NvmTovik(f)) adapter.Commit();  // an EEPROM word is durable once written
}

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
}

}  // namespace emu

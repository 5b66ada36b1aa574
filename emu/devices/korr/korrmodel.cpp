/*
 * Builds the emulated fast-Ethernet function from its configuration line and serves bus accesses
 * to its registers and flash. The constructor sets up identity, PHY, EEPROM, knobs, register
 * defaults and BARs, then loads the saved store record, if there is one. A register access is
 * looked up by dword in one index of core and PHY rows, whose hooks do the work. WriteRegister
 * sets WrittenBytes for the length of the access, so that hooks can tell which bytes were meant.
 * EEPROM and flash changes claim Kept first and disown it afterwards.
 */
#include "devices/korr/korrmodel.h"

#include <algorithm>

#include "devices/emuring.h"
#include "emupci.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

constexpr uint64_t kKorrDefaultMac = 0x7A4E10000000ULL;

// The SCB dword: byte 0 computed from the units, byte 1 write-one-to-clear, byte 2 the command
// (run at the write), byte 3 the interrupt control (bit 1 requests the software interrupt).
uint32_t KorrReadScb(EmuKorrModel& m, EmuRegAt, uint32_t stored) {
    // Worked out at each read from the unit states, so no code has to keep the stored status byte
    // current. Suspended with a ready receive unit reads 0x50.
    uint32_t status = 0;
    if (m.CuState == EmuKorrModel::Cu::Suspended) status |= 0x40;
    if (m.CuState == EmuKorrModel::Cu::Active) status |= 0x80;
    if (m.RuState == EmuKorrModel::Ru::NoResources) status |= 0x08;
    if (m.RuState == EmuKorrModel::Ru::Ready) status |= 0x10;
    return korrreg::kScbStatus.With(stored, status);
}

void KorrWriteScb(EmuKorrModel& m, EmuRegAt, uint32_t value) {
    // The four bytes act in a fixed order: acknowledge, interrupt control, then command. A dword
    // that both acknowledges and requests the software interrupt therefore leaves it latched.
    uint32_t stored = m.Peek(korrreg::kScb);
    // The value is a merged dword that also carries stored bytes the access did not write. Without
    // this test, a byte write to the command would acknowledge whatever interrupt is latched.
    if ((m.WrittenBytes & 0x2) != 0) {
        // Write-one-to-clear: with 0x04 latched, writing 0x04 leaves 0, and writing 0 leaves 0x04.
        const uint32_t cleared = korrreg::kInterruptStatus.Get(stored) & ~korrreg::kInterruptStatus.Get(value);
        stored = korrreg::kInterruptStatus.With(stored, cleared);
    }
    if ((m.WrittenBytes & 0x8) != 0) {
        const uint32_t control = korrreg::kInterruptControl.Get(value);
        // The knob is asked after the request bit is seen, so that its occasions count requests
        // and not other writes to this byte.
        if ((control & korrreg::kRequestInterrupt) != 0 && m.SwiFault.Take() < 0) {
            stored = korrreg::kInterruptStatus.With(
                stored, korrreg::kInterruptStatus.Get(stored) | korrreg::kSoftwareInterrupt);
        }
        // The request bit is stripped before storing, as it is an action and not a state; the mask
        // bit stays.
        stored = korrreg::kInterruptControl.With(stored, control & ~korrreg::kRequestInterrupt);
    }
    // Stored before the command runs, because the accept fault below reads the dword again to add
    // the command byte to it.
    m.Poke(korrreg::kScb, stored);
    if ((m.WrittenBytes & 0x4) != 0) {
        const auto command = static_cast<uint8_t>(korrreg::kCommand.Get(value));
        ++m.ScbCommands;
        // With the fault the command byte stays visible and ScbCommand is not called, so neither
        // unit moves.
        if (m.ScbAcceptFault.Take() >= 0) {
            m.Poke(korrreg::kScb, korrreg::kCommand.With(m.Peek(korrreg::kScb), command));
            return;
        }
        m.ScbCommand(command);
    }
}

void KorrWritePort(EmuKorrModel& m, EmuRegAt, uint32_t value) { m.PortWritten(value); }

// Rows flagged kEmuRegHookStores have write hooks that Poke the dword themselves. In GENERAL only
// the low byte is writable, which keeps the status byte set by the constructor.
const EmuKorrRegRow kKorrCoreRows[] = {
    {.Name = "SCB", .Offset = korrreg::kScb, .Flags = kEmuRegHookStores, .Read = KorrReadScb, .Write = KorrWriteScb},
    {.Name = "GENERAL_POINTER", .Offset = korrreg::kGeneralPointer},
    {.Name = "PORT", .Offset = korrreg::kPort, .Flags = kEmuRegHookStores, .Write = KorrWritePort},
    {.Name = "GENERAL", .Offset = korrreg::kGeneral, .Writable = 0x000000FF},
};

EmuKorrPhy::Kind KorrPhyKind(const std::string& name, bool integrated, const EmuFunctionDesc& d) {
    // With no phy key the device's generation decides: integrated parts get A1, the others
    // Standard.
    if (name.empty()) return integrated ? EmuKorrPhy::Kind::A1 : EmuKorrPhy::Kind::Standard;
    if (name == "standard") return EmuKorrPhy::Kind::Standard;
    if (name == "a1") return EmuKorrPhy::Kind::A1;
    if (name == "a2") return EmuKorrPhy::Kind::A2;
    if (name == "b0") return EmuKorrPhy::Kind::B0;
    if (name == "b1") return EmuKorrPhy::Kind::B1;
    if (name == "b2") return EmuKorrPhy::Kind::B2;
    d.Refuse("phy: standard, a1, a2, b0, b1 or b2");
    return EmuKorrPhy::Kind::Standard;
}

// Gives the Microwire chip access to EepromWords. Writes need Model.Kept, which the constructor
// creates after the chip, so no word may be written before construction ends.
struct KorrEepromCells : EmuMicrowireCells {
    explicit KorrEepromCells(EmuKorrModel& model) : Model(model) {}
    uint16_t Read(uint32_t word) override {
        return word < Model.EepromWords.size() ? Model.EepromWords[word] : 0xFFFF;
    }
    void Write(uint32_t word, uint16_t value) override {
        // A word out of range, or one that already has the value, is dropped here, so it neither
        // claims the store nor makes it dirty.
        if (word >= Model.EepromWords.size() || Model.EepromWords[word] == value) return;
        // A change goes under the store's lock, on what another run kept.
        Model.Kept->ClaimForWrite();
        Model.EepromWords[word] = value;
        Model.Kept->Dirty = true;
        Model.Kept->Disown();
    }
    EmuKorrModel& Model;
};

}  // namespace

std::span<const EmuKorrRegRow> KorrCoreRegisterRows() { return kKorrCoreRows; }

const EmuRegIndex<EmuKorrModel>& EmuKorrModel::RegisterIndex() {
    // Built at first use and shared by the models; the rows come from two source files, and this
    // avoids relying on the order of their static initialization.
    static const EmuRegIndex<EmuKorrModel> index{KorrCoreRegisterRows(), KorrPhyRegisterRows()};
    return index;
}

// The order matters: the checksum needs the finished EEPROM words, KeepAsPowerOn the finished
// registers, and the store record the EEPROM and flash it is loaded into.
EmuKorrModel::EmuKorrModel(EmuHost& host, EmuPciFunction& function) : Host_(host), Pci_(function) {
    const EmuFunctionDesc& d = function.Desc;
    // Configuration space is little-endian: bytes 0x34, 0x12 at offset 2 give 0x1234.
    const auto device_id = static_cast<uint16_t>(function.PowerOn[2] | function.PowerOn[3] << 8);
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, device_id);
    if (row == nullptr || row->Module != 1) d.Refuse("device: not a fast-Ethernet device ID of the device-ID table");
    const bool integrated = row != nullptr && row->Generation != 0;
    const auto subsystem_vendor = static_cast<uint16_t>(function.PowerOn[0x2C] | function.PowerOn[0x2D] << 8);
    const auto subsystem = static_cast<uint16_t>(function.PowerOn[0x2E] | function.PowerOn[0x2F] << 8);
    // Both subsystem IDs must match for the fibre board; otherwise the PHY stays at address 1.
    if (subsystem_vendor == KOP_KORR_FIBER_SUBSYSTEM_VENDOR && subsystem == KOP_KORR_FIBER_SUBSYSTEM_ID) PhyAddress = 0;

    Phy = std::make_shared<EmuKorrPhy>(KorrPhyKind(d.Get("phy"), integrated, d));
    Phy->Cable = d.GetFlag("link", true);
    Phy->Plug = d.GetFlag("plug", false);
    const std::string cable = d.Get("cable", "good");
    if (cable == "open")
        Phy->CableFinding = EmuKorrPhy::CableShape::Open;
    else if (cable == "short")
        Phy->CableFinding = EmuKorrPhy::CableShape::Short;
    else if (cable != "good")
        d.Refuse("cable: good, open or short");
    Phy->CableCode = static_cast<uint32_t>(d.GetNumber("cable_code", 0, 511));

    const uint64_t words = d.GetNumber("eeprom_words", 64, 256);
    if (words != 64 && words != 256) d.Refuse("eeprom_words: 64 or 256");
    EepromWords.assign(words == 256 ? 256 : 64, 0);
    // Gives functions on different bus positions different addresses: bus 2, device 3, function 1
    // adds 0x200 + 0x18 + 1, which makes 0x7A4E10000219.
    const uint64_t fallback = kKorrDefaultMac + (uint64_t{d.Bus} << 8) + (d.Device << 3) + d.Function;
    const uint64_t mac = d.GetNumber("mac", fallback, 0xFFFFFFFFFFFFULL);
    for (int i = 0; i < 6; ++i) Mac[i] = static_cast<uint8_t>(mac >> (8 * (5 - i)));
    // Mac[0] holds the top byte of the number, and each EEPROM word takes its first byte in the
    // low half: 0x7A, 0x4E become word 0 = 0x4E7A.
    for (int i = 0; i < 3; ++i) EepromWords[i] = static_cast<uint16_t>(Mac[2 * i] | Mac[2 * i + 1] << 8);
    EepromWords[3] = static_cast<uint16_t>(d.GetNumber("eeprom_word3", 0, 0xFFFF));
    EepromWords[10] = d.GetFlag("modem", false) ? 1 : 0;
    uint16_t sum = 0;
    for (size_t i = 0; i + 1 < EepromWords.size(); ++i) sum = static_cast<uint16_t>(sum + EepromWords[i]);
    // The last word makes the 16-bit sum of the whole EEPROM 0xBABA: if the others add up to
    // 0x1234, it is 0xA886. Default words must be set before this loop.
    EepromWords.back() = static_cast<uint16_t>(0xBABA - sum);
    EepromCells = std::make_unique<KorrEepromCells>(*this);
    EmuMicrowireConfig config;
    config.Words = static_cast<uint32_t>(EepromWords.size());
    // Address bits follow from the size: 2^8 = 256 words, 2^6 = 64.
    config.AddressBits = EepromWords.size() == 256 ? 8 : 6;
    Eeprom = std::make_unique<EmuMicrowireEeprom>(host, config, *EepromCells);
    Eeprom->WriteFault = EmuReadFaultKnob(d, "eeprom_ready", {"never"});
    EepromDummyFault = EmuReadFaultKnob(d, "eeprom_dummy", {"never"});
    ScbAcceptFault = EmuReadFaultKnob(d, "scb_accept", {"never"});
    SwiFault = EmuReadFaultKnob(d, "swi", {"never"});
    // The order of the shape names must match the enums in the class, since the knob's Take()
    // result is compared with them; a negative result means no fault.
    SelfTestFault = EmuReadFaultKnob(d, "selftest", {"bad_signature", "bad_result"});
    IpsecFault = EmuReadFaultKnob(d, "ipsec", {"same"});
    LoopFault = EmuReadFaultKnob(d, "loop_frame", {"lost", "corrupt"});

    EmuRegApplyResets(RegisterIndex(), Regs_);
    Regs_.Poke(korrreg::kGeneral,
               korrreg::kGeneralStatus.With(0, static_cast<uint32_t>(d.GetNumber("general_status", 0, 0xFF))));
    // Interrupts start masked. This and the status byte above must be set before KeepAsPowerOn, so
    // that PowerReset brings them back.
    Regs_.Poke(korrreg::kScb, korrreg::kInterruptControl.With(0, 1));
    Regs_.KeepAsPowerOn();

    std::vector<int> memory;
    for (const EmuBar& bar : function.Bars) {
        if (bar.Kind == EmuBarKind::Io) {
            if (IoBar_ < 0) IoBar_ = bar.Index;
        } else {
            memory.push_back(bar.Index);
        }
    }
    // Roles go by BAR index, not by the order in the list: the lowest memory BAR is the register
    // block and the next one the flash.
    std::sort(memory.begin(), memory.end());
    if (!memory.empty()) RegisterBar_ = memory[0];
    if (memory.size() > 1 && d.GetFlag("flash", true)) {
        FlashBar_ = memory[1];
        Flash = std::make_unique<EmuParallelFlash>(host, EmuParallelFlashConfig{});
    }
    Kept = std::make_unique<EmuKorrKept>(*this);
    Kept->Store = std::make_unique<EmuAdapterStore>(host, "korr", d.Segment, d.Bus, d.Device);
    EmuStoreRecord record;
    if (Kept->Store->Load(&record) == EmuAdapterStore::LoadResult::Loaded) Kept->Load(std::move(record));
    // The expansion ROM base register takes its address and enable bit.
    function.Writable[0x30] = 0x01;
    // Together the four bytes form the write mask 0xFFFFF801, so bits 1 to 10 cannot be changed
    // and the ROM window is sized in steps of 2 KB.
    function.Writable[0x31] = 0xF8;
    function.Writable[0x32] = 0xFF;
    function.Writable[0x33] = 0xFF;
}

void RegisterKorrDeviceModel(EmuPciBus& bus) {
    bus.RegisterModelFactory("korr", [](EmuHost& host, EmuPciFunction& function) -> std::unique_ptr<EmuDeviceModel> {
        return std::make_unique<EmuKorrModel>(host, function);
    });
}

// SelectiveReset leaves the dump address, counters and configuration, so they are cleared here.
// EepromWords and the flash bytes are not touched, since they stand for non-volatile memory.
void EmuKorrModel::PowerReset() {
    Regs_.PowerOn();
    SelectiveReset();
    DumpAddress = 0;
    std::fill(std::begin(Counters), std::end(Counters), 0);
    std::fill(std::begin(Config), std::end(Config), 0);
    EepromPins = 0;
    Eeprom->PowerReset();
}

uint32_t EmuKorrModel::ReadRegister(int bar, uint64_t offset, int width) {
    // Must come first: a BAR the function lacks is held as -1, and a negative bar would match it
    // below.
    if (bar < 0) return EmuWidthMask(width);
    if (bar == FlashBar_) {
        uint32_t value = 0;
        for (int i = 0; i < width; ++i) {
            const uint64_t at = offset + static_cast<uint64_t>(i);
            // Built a byte at a time, low byte first, so a read that runs over the end of the chip
            // gets real bytes and then 0xFF.
            const uint8_t b = at < Flash->Memory.size() ? Flash->Read(static_cast<uint32_t>(at)) : 0xFF;
            value |= static_cast<uint32_t>(b) << (8 * i);
        }
        return value;
    }
    if (bar != RegisterBar_ && bar != IoBar_) return EmuWidthMask(width);
    // A dword at 28 ends at 32 and is served; one at 30 would end at 34 and reads all ones.
    if (offset + static_cast<uint64_t>(width) > korrreg::kWindowBytes) return EmuWidthMask(width);
    static const EmuRegIndex<EmuKorrModel>& index = RegisterIndex();
    const uint32_t dword = EmuDwordOf(offset);
    uint32_t element = 0;
    const EmuKorrRegRow* row = Found_.Find(index, dword, element);
    return EmuNarrowRead(EmuRegReadRow(*this, row, element, Regs_, dword), offset, width);
}

void EmuKorrModel::WriteRegister(int bar, uint64_t offset, int width, uint32_t value) {
    if (bar < 0) return;
    if (bar == FlashBar_) {
        for (int i = 0; i < width; ++i) {
            const uint64_t at = offset + static_cast<uint64_t>(i);
            const auto byte = static_cast<uint8_t>(value >> (8 * i));
            // A command cycle that may program or erase goes under the store's lock, on what another
            // run kept; the read-array resets leave the store alone.
            if (at < Flash->Memory.size() && byte != 0xF0 && byte != 0xFF) Kept->ClaimForWrite();
            if (at < Flash->Memory.size()) Flash->Write(static_cast<uint32_t>(at), byte);
        }
        // The sum of the chip's operation counts shows whether this write completed a program or
        // erase; unlock and command cycles alone leave the store unchanged.
        if (Flash->Programs + Flash->ChipErases + Flash->SectorErases != FlashChanges_) {
            FlashChanges_ = Flash->Programs + Flash->ChipErases + Flash->SectorErases;
            Kept->ClaimForWrite();  // a program of 0xFF cycles: it changed no byte
            Kept->Dirty = true;
        }
        // Runs even when no count moved, because a command cycle above may have claimed the store
        // without changing the chip.
        Kept->Disown();
        return;
    }
    if (bar != RegisterBar_ && bar != IoBar_) return;
    if (offset + static_cast<uint64_t>(width) > korrreg::kWindowBytes) return;
    static const EmuRegIndex<EmuKorrModel>& index = RegisterIndex();
    const uint32_t dword = EmuDwordOf(offset);
    // One bit per byte of the dword: two bytes at offset 2 give 0x3 << 2 = 0xC, the SCB's command
    // and interrupt control.
    WrittenBytes = ((1u << width) - 1) << (offset & 3);
    uint32_t element = 0;
    const EmuKorrRegRow* row = Found_.Find(index, dword, element);
    // The bytes not written come from the stored dword through Peek, so a narrow write does not
    // run the read hook or use up one of its fault occasions.
    EmuRegWriteRow(*this, row, element, Regs_, dword, EmuNarrowWrite(Regs_.Peek(dword), offset, width, value));
    WrittenBytes = 0;
}

}  // namespace emu

/*
 * Emulates a 10G network controller: registers behind one memory BAR, parallel flash behind a
 * second and an address and data pair behind the I/O BAR. Register accesses end in ReadDword and
 * WriteDword, which run the register table; its hooks drive the EEPROM pins, the MDIO commands and
 * the transmit ring. Frames go from guest memory to the wire in TransmitRing and from the wire to
 * guest memory in Receive. The constructor fills the EEPROM image, lets kept contents replace it,
 * and only then loads the address registers and attaches to the wire.
 */
#include "devices/vesk/veskmodel.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "devices/emuring.h"
#include "emupci.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

using namespace veskreg;

constexpr uint64_t kVeskDefaultMac = 0x7A4E52000000ULL;
constexpr uint32_t kVeskEeWords = 64;
// All 64 words of a valid image add up to this modulo 0x10000.
constexpr uint16_t kVeskEeSum = 0xBABA;
constexpr uint16_t kVeskEeSignature = 0x4000;
constexpr uint32_t kVeskDescBytes = 16;
constexpr uint32_t kVeskBufferBytes = 0x4000;
constexpr uint32_t kVeskTxLengthMask = 0xFFFFF;
constexpr uint32_t kVeskTxEop = 1u << 24;
constexpr uint8_t kVeskDescDone = 0x1, kVeskDescEop = 0x2;
constexpr uint32_t kVeskPciDword39 = 0xE4;
constexpr uint32_t kVeskPhyDevice = 1;
constexpr uint32_t kVeskXpakVendor = 0x803A;
constexpr uint32_t kVeskFifoPattern = 0x5A5A0000;
constexpr uint32_t kLinkStatusChange = 0x4;

uint32_t VeskReadStatus(EmuVeskModel& m, EmuRegAt, uint32_t stored) {
    ++m.StatusReads;
    return kLinkUp.With(stored, m.LinkUp() ? 1 : 0);
}

uint32_t VeskReadEectl(EmuVeskModel& m, EmuRegAt, uint32_t stored) {
    return kEeDataOut.With(stored, m.Microwire->DataOut() ? 1 : 0);
}

void VeskWriteEectl(EmuVeskModel& m, EmuRegAt at, uint32_t value) {
    if ((value & kFlashWriteEnable) != 0) m.FlashWritesEnabled = true;
    // Disable wins when both bits are written, and a write with neither leaves the flash gate as
    // it was.
    if ((value & kFlashWriteDisable) != 0) m.FlashWritesEnabled = false;
    const uint32_t pins = kEePins.Get(value);
    m.Poke(at.Offset, pins);
    m.Microwire->SetPins((pins & 0x2) != 0, (pins & 0x1) != 0, (pins & 0x4) != 0);
}

void VeskWriteCtrl0(EmuVeskModel& m, EmuRegAt at, uint32_t value) {
    if ((value & kGlobalReset) == kGlobalReset) {
        ++m.GlobalResets;
        // Resets before the value is stored below, so that the rest of this write survives the
        // reset. The reset bits are dropped and read back as 0.
        m.PowerReset();
        value &= ~kGlobalReset;
    }
    if (kLinkRestart.Get(value) != 0) ++m.LinkRestarts;
    m.Poke(at.Offset, kLinkRestart.With(value, 0));
}

void VeskWriteCtrl1(EmuVeskModel& m, EmuRegAt at, uint32_t value) {
    if (kEeReload.Get(value) != 0) m.ReloadEeprom();
    m.Poke(at.Offset, kEeReload.With(value, 0));
}

// A change of the port's link latches cause bit 2 (link status change) before ICR answers.
uint32_t VeskReadIcr(EmuVeskModel& m, EmuRegAt, uint32_t stored) {
    if (m.Port != nullptr && m.Wire->ReadLinkStatus(*m.Port).Changed) stored |= kLinkStatusChange;
    return stored;
}

void VeskWriteIcs(EmuVeskModel& m, EmuRegAt, uint32_t value) {
    // Only causes being written ask their knob: 0x5 with ics_lost_2 firing latches 0x1.
    uint32_t latched = value;
    for (uint32_t bit = 0; bit < 32; ++bit)
        if ((value >> bit & 1) != 0 && EmuTakeNumbered(m.IcsLost, bit) >= 0) latched &= ~(1u << bit);
    m.Poke(kIcr, m.Peek(kIcr) | latched);
}

// IMS sets and IMC clears bits of one mask kept in IMS, so software can change single bits without
// reading first.
void VeskWriteIms(EmuVeskModel& m, EmuRegAt, uint32_t value) { m.Poke(kIms, m.Peek(kIms) | value); }
void VeskWriteImc(EmuVeskModel& m, EmuRegAt, uint32_t value) { m.Poke(kIms, m.Peek(kIms) & ~value); }

uint32_t VeskReadXpcss(EmuVeskModel& m, EmuRegAt, uint32_t stored) {
    // The knob is asked only with the link up, so reads without link use up no occasion.
    const bool aligned = m.LinkUp() && m.XpcssFault.Take() < 0;
    return kLanesAligned.With(stored, aligned ? 1 : 0);
}

void VeskWriteMdio(EmuVeskModel& m, EmuRegAt at, uint32_t value) {
    // Stored first: MdioCommand ends by storing the command with busy clear, and under the fault
    // the busy bit stored here is what stays.
    m.Poke(at.Offset, value);
    if (kMdioBusy.Get(value) != 0) m.MdioCommand(value);
}

// Runs for TDT and TCTL alike, so descriptors queued while the transmitter was off go out once it
// is enabled.
void VeskWriteTdt(EmuVeskModel& m, EmuRegAt, uint32_t) { m.TransmitRing(); }

void VeskWriteMacLoopback(EmuVeskModel& m, EmuRegAt, uint32_t) {
    // MacLoopback reads the register back, so the value has to be stored before this hook runs,
    // unlike in the rows flagged kEmuRegHookStores, whose hooks store it themselves.
    if (m.Port != nullptr) m.Port->LoopbackMode = m.MacLoopback() ? 1 : 0;
}

uint32_t VeskReadFifo(EmuVeskModel& m, EmuRegAt at, uint32_t) {
    const bool second = at.Offset >= kFifoWindow1;
    const uint32_t page = m.Peek(second ? kFifoPage1 : kFifoPage0) & ~0xFFFu;
    // The answer follows from the page register and the address alone. Window 1 with page 0x3000
    // and offset 0x10 gives 0x43010, and XOR with the pattern makes that 0x5A5E3010.
    const uint32_t offset = (second ? 0x40000u : 0u) + page + (at.Offset & (kFifoWindowBytes - 1));
    return offset ^ kVeskFifoPattern;
}

// The writable masks shape the rings: a ring address is a multiple of 16 and a ring length a
// multiple of 128 bytes, which is 8 descriptors. A length of 0x1085 is kept as 0x1080.
constexpr EmuVeskRegRow kVeskRows[] = {
    {.Name = "CTRL0", .Offset = kCtrl0, .Flags = kEmuRegHookStores, .Write = VeskWriteCtrl0},
    {.Name = "CTRL1", .Offset = kCtrl1, .Flags = kEmuRegHookStores, .Write = VeskWriteCtrl1},
    {.Name = "STATUS", .Offset = kStatus, .Flags = kEmuRegReadOnly, .Read = VeskReadStatus},
    {.Name = "EECTL", .Offset = kEectl, .Flags = kEmuRegHookStores, .Read = VeskReadEectl, .Write = VeskWriteEectl},
    {.Name = "ICR", .Offset = kIcr, .Flags = kEmuRegClearOnRead, .Read = VeskReadIcr},
    {.Name = "ICS", .Offset = kIcs, .Flags = kEmuRegHookStores, .Write = VeskWriteIcs},
    {.Name = "IMS", .Offset = kIms, .Flags = kEmuRegHookStores, .Write = VeskWriteIms},
    {.Name = "IMC", .Offset = kImc, .Flags = kEmuRegHookStores, .Write = VeskWriteImc},
    {.Name = "FCRTL", .Offset = 0x108, .Writable = 0x8000FFF8},
    {.Name = "FCRTH", .Offset = 0x110, .Writable = 0x0000FFF8},
    {.Name = "RDBAL", .Offset = kRdbal, .Writable = 0xFFFFFFF0},
    {.Name = "RDLEN", .Offset = kRdlen, .Writable = 0x000FFF80},
    {.Name = "RDH", .Offset = kRdh, .Writable = 0xFFFF},
    {.Name = "RDT", .Offset = kRdt, .Writable = 0xFFFF},
    {.Name = "REG_138", .Offset = 0x138, .Writable = 0xFFFF},
    {.Name = "TCTL", .Offset = kTctl, .Write = VeskWriteTdt},
    {.Name = "TDBAL", .Offset = kTdbal, .Writable = 0xFFFFFFF0},
    {.Name = "TDLEN", .Offset = kTdlen, .Writable = 0x000FFF80},
    {.Name = "TDH", .Offset = kTdh, .Writable = 0xFFFF},
    {.Name = "TDT", .Offset = kTdt, .Writable = 0xFFFF, .Write = VeskWriteTdt},
    {.Name = "REG_628", .Offset = 0x628, .Writable = 0xFFFF},
    {.Name = "PAP", .Offset = 0x640, .Writable = 0xFFFF},
    {.Name = "XPCSS", .Offset = kXpcss, .Flags = kEmuRegReadOnly, .Read = VeskReadXpcss},
    {.Name = "MDIO_CMD", .Offset = kMdioCmd, .Flags = kEmuRegHookStores, .Write = VeskWriteMdio},
    {.Name = "STATS", .Offset = kStatsFirst, .Count = (kStatsEnd - kStatsFirst) / 4, .Flags = kEmuRegClearOnRead},
    {.Name = "MACLB", .Offset = kMacLoopback, .Write = VeskWriteMacLoopback},
    {.Name = "FIFO0", .Offset = kFifoWindow0, .Count = kFifoWindowBytes / 4, .Flags = kEmuRegReadOnly, .Read = VeskReadFifo},
    {.Name = "FIFO1", .Offset = kFifoWindow1, .Count = kFifoWindowBytes / 4, .Flags = kEmuRegReadOnly, .Read = VeskReadFifo},
};

}  // namespace

struct EmuVeskModel::Cells final : EmuMicrowireCells {
    explicit Cells(EmuVeskModel& model) : Model(model) {}
    uint16_t Read(uint32_t word) override { return Model.Eeprom[word % kVeskEeWords]; }
    void Write(uint32_t word, uint16_t value) override {
        // The reference is taken before ClaimForWrite and used after it, so the claim must not
        // reallocate Eeprom.
        uint16_t& cell = Model.Eeprom[word % kVeskEeWords];
        // A change goes under the store's lock, on what another run kept (the words stay in place).
        if (cell != value) Model.Kept->ClaimForWrite();
        // Compared again because the claim may have brought in other contents, perhaps already
        // equal to value.
        if (cell != value) Model.Kept->Dirty = true;
        cell = value;
        Model.Kept->Disown();
    }
    EmuVeskModel& Model;
};

const EmuRegIndex<EmuVeskModel>& EmuVeskModel::RegisterIndex() {
    static const EmuRegIndex<EmuVeskModel> index{std::span<const EmuVeskRegRow>(kVeskRows)};
    return index;
}

EmuVeskModel::EmuVeskModel(EmuHost& host, EmuPciFunction& function) : Host_(host), Pci_(function) {
    const EmuFunctionDesc& d = function.Desc;
    const auto device_id = static_cast<uint16_t>(function.PowerOn[2] | function.PowerOn[3] << 8);
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, device_id);
    if (row == nullptr || row->Module != 2) d.Refuse("device: not a first-10G device ID of the device-ID table");

    // The EEPROM image: MAC, signature, device ID, flash size code, checksum.
    const uint64_t fallback = kVeskDefaultMac + (uint64_t{d.Bus} << 8) + (d.Device << 3) + d.Function;
    // The default differs by location: bus 3, device 2, function 1 adds 0x300, 0x10 and 1 to the
    // base, giving 0x7A4E52000311.
    const uint64_t mac = d.GetNumber("mac", fallback, 0xFFFFFFFFFFFFULL);
    const auto byte = [mac](int i) { return static_cast<uint16_t>(mac >> (8 * (5 - i)) & 0xFF); };
    Eeprom.assign(kVeskEeWords, 0);
    // byte(0) is the address's first byte and goes in the low half of word 0, so 0x7A4E52000311
    // becomes 0x4E7A, 0x0052 and 0x1103.
    for (int i = 0; i < 3; ++i) Eeprom[static_cast<size_t>(i)] = static_cast<uint16_t>(byte(2 * i) | byte(2 * i + 1) << 8);
    Eeprom[10] = kVeskEeSignature;
    Eeprom[13] = device_id;
    Eeprom[15] = static_cast<uint16_t>(d.GetNumber("flash_code", 3, 3) << 9);
    uint16_t sum = 0;
    for (uint32_t i = 0; i < kVeskEeWords - 1; ++i) sum = static_cast<uint16_t>(sum + Eeprom[i]);
    Eeprom[63] = static_cast<uint16_t>(kVeskEeSum - sum);
    const std::string damage = d.Get("eeprom_damage", "");
    if (damage == "checksum") {
        Eeprom[63] = static_cast<uint16_t>(Eeprom[63] + 1);
    } else if (damage == "signature") {
        Eeprom[10] = 0x8000;
        // The bad signature is 0x4000 larger, so this word is lowered by as much: the checksum
        // still holds and only the signature is wrong.
        Eeprom[63] = static_cast<uint16_t>(Eeprom[63] - 0x4000);
    } else if (!damage.empty()) {
        d.Refuse("eeprom_damage: checksum|signature");
    }
    EmuMicrowireConfig mw;
    mw.WriteMicroseconds = d.GetNumber("eeprom_write_us", 5000, 1'000'000);
    Cells_ = std::make_unique<Cells>(*this);
    Microwire = std::make_unique<EmuMicrowireEeprom>(host, mw, *Cells_);
    Microwire->WriteFault = EmuReadFaultKnob(d, "eeprom_write", {"stuck"});

    const std::string vendor = d.Get("xpak_vendor", "CORVA");
    if (vendor.size() != 5) d.Refuse("xpak_vendor: five characters");
    for (uint32_t i = 0; i < 5 && i < vendor.size(); ++i)
        PhyRegisters[kVeskPhyDevice << 16 | (kVeskXpakVendor + i)] = static_cast<uint8_t>(vendor[i]);

    EmuParallelFlashConfig fc;
    fc.Id = static_cast<uint16_t>(d.GetNumber("flash_id", 0x1F13, 0xFFFF));
    fc.Size = 0x80000;
    Flash = std::make_unique<EmuParallelFlash>(host, fc);
    // What an earlier run kept wins over the line's image.
    VeskOpenStore(host, *this, d);

    EmuReadNumberedFaultKnobs(d, "reg_stuck_", kWindowBytes - 4, {"low", "high"}, StuckKnobs);
    for (const auto& [offset, knob] : StuckKnobs)
        StuckBits[offset] = static_cast<uint32_t>(
            EmuReadCompanion(d, "reg_stuck_bits_" + EmuMachineHex(offset), knob, 1, 0xFFFFFFFF));
    EmuReadNumberedFaultKnobs(d, "ics_lost_", 31, {"lost"}, IcsLost);
    XpcssFault = EmuReadFaultKnob(d, "xpcss_fault", {"unaligned"});
    MdioFault = EmuReadFaultKnob(d, "mdio_fault", {"busy"});

    EmuRegApplyResets(RegisterIndex(), Regs_);
    Regs_.Poke(kStatus, kBus.With(0, static_cast<uint32_t>(d.GetNumber("bus_status", 0, 0x1F))));
    // The snapshot is taken after the bus status is poked, so PowerReset brings that back too.
    Regs_.KeepAsPowerOn();
    // Comes after VeskOpenStore, so that the address registers carry the kept words instead of the
    // line's.
    ReloadEeprom();
    // Configuration dword 0x39 is the controller's own and software may change it.
    for (uint32_t b = 0; b < 4; ++b) function.Writable[kVeskPciDword39 + b] = 0xFF;

    RegisterBar_ = MemoryBar(0);
    FlashBar_ = MemoryBar(1);
    for (const EmuBar& bar : Pci_.Bars)
        if (bar.Kind == EmuBarKind::Io) IoBar_ = bar.Index;
    Wire = &host.Component<EmuWire>();
    Port = &Wire->AttachPort(function, this);
    // Guards the callback against running once the destructor has reset Alive_.
    std::weak_ptr<bool> alive = Alive_;
    Port->Receive = [this, alive](const EmuWireFrame& frame) {
        if (!alive.expired()) Receive(frame);
    };
}

EmuVeskModel::~EmuVeskModel() {
    Alive_.reset();
    // The port is left alone when another owner has taken it over.
    if (Port != nullptr && Port->Owner == this) Port->Receive = nullptr;
}

void RegisterVeskDeviceModel(EmuPciBus& bus) {
    bus.RegisterModelFactory("vesk", [](EmuHost& host, EmuPciFunction& function) -> std::unique_ptr<EmuDeviceModel> {
        return std::make_unique<EmuVeskModel>(host, function);
    });
}

// Counts memory BARs in index order and skips I/O: with memory BARs 0 and 2, ordinal 1 gives 2. -1
// means that there is none.
int EmuVeskModel::MemoryBar(int ordinal) const {
    std::vector<int> memory;
    for (const EmuBar& bar : Pci_.Bars)
        if (bar.Kind != EmuBarKind::Io) memory.push_back(bar.Index);
    std::sort(memory.begin(), memory.end());
    return ordinal < static_cast<int>(memory.size()) ? memory[static_cast<size_t>(ordinal)] : -1;
}

// Also reached from a CTRL0 write. Drops a half-gathered frame; the EEPROM, the PHY registers and
// the model's event counts stay.
void EmuVeskModel::PowerReset() {
    Regs_.PowerOn();
    FlashWritesEnabled = false;
    Pending_.clear();
    if (Port != nullptr) Port->LoopbackMode = 0;
}

bool EmuVeskModel::MacLoopback() const {
    return kCtrlMacLoopback.Get(Regs_.Peek(kCtrl0)) != 0 && kMacLoopbackOn.Get(Regs_.Peek(kMacLoopback)) != 0;
}

// Loopback counts as link whatever the wire says, and does so even without a port.
bool EmuVeskModel::LinkUp() { return MacLoopback() || (Port != nullptr && Wire->LinkUp(*Port)); }

void EmuVeskModel::ReloadEeprom() {
    ++EepromReloads;
    // Words 0x4E7A, 0x0052 and 0x1103 give 0x00524E7A and 0x80001103; bit 31 is set whatever the
    // words hold.
    Regs_.Poke(kRal0, Eeprom[0] | static_cast<uint32_t>(Eeprom[1]) << 16);
    Regs_.Poke(kRal0 + 4, Eeprom[2] | 0x80000000u);
}

void EmuVeskModel::MdioCommand(uint32_t command) {
    if (MdioFault.Take() >= 0) return;  // busy for good
    const uint32_t key = kMdioDevice.Get(command) << 16 | kMdioRegister.Get(command);
    if (kMdioRead.Get(command) != 0) {
        const auto it = PhyRegisters.find(key);
        // A read answers in the upper half of the data register, while a write takes its value
        // from the lower half. Registers absent from the map read 0.
        Regs_.Poke(kMdioData, static_cast<uint32_t>(it == PhyRegisters.end() ? 0 : it->second) << 16);
    } else if (kMdioWrite.Get(command) != 0) {
        PhyRegisters[key] = static_cast<uint16_t>(Regs_.Peek(kMdioData));
    }
    // Clearing busy tells software that polls the register that the command is done.
    Regs_.Poke(kMdioCmd, kMdioBusy.With(command, 0));
}

void EmuVeskModel::AddCounter(uint32_t offset, uint64_t amount) {
    Regs_.Poke(offset, static_cast<uint32_t>(Regs_.Peek(offset) + amount));
}

// Consumes descriptors from head up to, but not including, tail, so equal values mean an empty
// ring. With TDLEN 0x80 there are 8: head 6 and tail 1 handle 6, 7 and 0.
void EmuVeskModel::TransmitRing() {
    if (kUnitEnable.Get(Regs_.Peek(kTctl)) == 0) return;
    const uint64_t ring = Regs_.Peek(kTdbal) | uint64_t{Regs_.Peek(kTdbah)} << 32;
    const uint32_t count = Regs_.Peek(kTdlen) / kVeskDescBytes;
    if (count == 0) return;
    const uint32_t tail = Regs_.Peek(kTdt) % count;
    uint32_t head = Regs_.Peek(kTdh) % count;
    while (head != tail) {
        const uint64_t at = ring + uint64_t{kVeskDescBytes} * head;
        uint8_t desc[kVeskDescBytes];
        // The head stays on a descriptor that can't be read, and the next TDT or TCTL write tries
        // it again.
        if (!Host_.PhysRead(at, desc, sizeof(desc))) break;
        uint64_t buffer = 0;
        uint32_t control = 0;
        std::memcpy(&buffer, desc, sizeof(buffer));
        std::memcpy(&control, desc + 8, sizeof(control));
        const uint32_t length = std::min(control & kVeskTxLengthMask, kVeskBufferBytes);
        std::vector<uint8_t> part(length);
        // A frame may span descriptors and even calls, so its pieces wait in Pending_ until a
        // descriptor has the end bit.
        if (length != 0 && Host_.PhysRead(buffer, part.data(), length))
            Pending_.insert(Pending_.end(), part.begin(), part.end());
        if ((control & kVeskTxEop) != 0) {
            std::vector<uint8_t> frame;
            frame.swap(Pending_);
            // Frames outside the wire's size limits are dropped, yet their descriptors complete
            // below.
            if (frame.size() >= kEmuWireMinFrame && frame.size() <= kEmuWireMaxFrame) {
                ++FramesSent;
                AddCounter(kTxPackets, 1);
                AddCounter(kTxBytes, frame.size());
                // Loopback also hangs on CTRL0, whose hook doesn't touch the port, so it is worked
                // out for each frame.
                Port->LoopbackMode = MacLoopback() ? 1 : 0;
                Wire->Transmit(*Port, std::move(frame));
            }
        }
        desc[12] |= kVeskDescDone;
        // Only the status byte is written back; the descriptor's other bytes in memory stay as
        // software left them.
        Host_.PhysWrite(at + 12, &desc[12], 1);
        head = (head + 1) % count;
    }
    Regs_.Poke(kTdh, head);
}

void EmuVeskModel::Receive(const EmuWireFrame& frame) {
    const uint32_t count = Regs_.Peek(kRdlen) / kVeskDescBytes;
    if (kUnitEnable.Get(Regs_.Peek(kRctl)) == 0 || count == 0 || frame.CrcError) {
        ++FramesDropped;
        return;
    }
    const uint32_t head = Regs_.Peek(kRdh) % count;
    // Descriptors from head up to tail are free for frames, so head meeting tail means that no
    // buffer is left.
    if (head == Regs_.Peek(kRdt) % count) {
        ++FramesDropped;
        return;
    }
    const uint64_t ring = Regs_.Peek(kRdbal) | uint64_t{Regs_.Peek(kRdbah)} << 32;
    const uint64_t at = ring + uint64_t{kVeskDescBytes} * head;
    uint8_t desc[kVeskDescBytes];
    if (!Host_.PhysRead(at, desc, sizeof(desc))) return;
    uint64_t buffer = 0;
    std::memcpy(&buffer, desc, sizeof(buffer));
    // A frame longer than 16 KB is cut, as it goes into a single descriptor; hence done and end
    // are set together.
    const auto length = static_cast<uint32_t>(std::min<size_t>(frame.Bytes.size(), kVeskBufferBytes));
    Host_.PhysWrite(buffer, frame.Bytes.data(), length);
    desc[8] = static_cast<uint8_t>(length);
    desc[9] = static_cast<uint8_t>(length >> 8);
    desc[12] = kVeskDescDone | kVeskDescEop;
    // Follows the copy into the buffer, so done appears only once the data is there. The buffer
    // address in bytes 0 to 7 isn't rewritten.
    Host_.PhysWrite(at + 8, desc + 8, 8);
    Regs_.Poke(kRdh, (head + 1) % count);
    ++FramesReceived;
    AddCounter(kRxPackets, 1);
    AddCounter(kRxBytes, length);
}

uint32_t EmuVeskModel::ReadDword(uint32_t offset) {
    if (Wire != nullptr) Wire->Charge(Wire->AccessNs);
    return EmuRegRead(*this, RegisterIndex(), Regs_, offset);
}

void EmuVeskModel::WriteDword(uint32_t offset, uint32_t value) {
    if (Wire != nullptr) Wire->Charge(Wire->AccessNs);
    EmuRegWrite(*this, RegisterIndex(), Regs_, offset, value);
    // A stuck bit holds whatever was written (one step over every register).
    const int stuck = EmuTakeNumbered(StuckKnobs, offset);
    // Applied after the register's own hook: 0 is low and clears the bits, another shape is high
    // and sets them.
    if (stuck >= 0) {
        const uint32_t bits = StuckBits[offset];
        Regs_.Poke(offset, stuck == 0 ? Regs_.Peek(offset) & ~bits : Regs_.Peek(offset) | bits);
    }
}

uint32_t EmuVeskModel::ReadRegister(int bar, uint64_t offset, int width) {
    // MemoryBar gives -1 for a missing BAR, so a negative bar has to be turned away before the
    // comparisons.
    if (bar < 0) return EmuWidthMask(width);
    if (bar == RegisterBar_) {
        if (offset + static_cast<uint64_t>(width) > kWindowBytes) return EmuWidthMask(width);
        return EmuNarrowRead(ReadDword(EmuDwordOf(offset)), offset, width);
    }
    if (bar == FlashBar_) {
        uint32_t value = 0;
        for (int i = 0; i < width; ++i) {
            const uint64_t at = offset + static_cast<uint64_t>(i);
            const uint8_t b = at < Flash->Config().Size ? Flash->Read(static_cast<uint32_t>(at)) : 0xFF;
            value |= static_cast<uint32_t>(b) << (8 * i);
        }
        Kept->FlashAccessed();
        return value;
    }
    if (bar == IoBar_) {
        // Offset 0 is the address latch and offset 4 the data port of the register it names, with
        // the low two address bits ignored.
        if (offset == 0) return IoAddress;
        if (offset == 4 && IoAddress + 4 <= kWindowBytes) return ReadDword(IoAddress & ~3u);
        return EmuWidthMask(width);
    }
    return EmuWidthMask(width);
}

void EmuVeskModel::WriteRegister(int bar, uint64_t offset, int width, uint32_t value) {
    if (bar < 0) return;
    if (bar == RegisterBar_) {
        if (offset + static_cast<uint64_t>(width) > kWindowBytes) return;
        const uint32_t dword = EmuDwordOf(offset);
        // Peek supplies the untouched bytes because a hooked read would clear ICR or the
        // statistics.
        WriteDword(dword, EmuNarrowWrite(Peek(dword), offset, width, value));
        return;
    }
    if (bar == FlashBar_) {
        // An EECTL write opens or closes this gate, and a reset closes it.
        if (!FlashWritesEnabled) return;
        for (int i = 0; i < width; ++i) {
            const uint64_t at = offset + static_cast<uint64_t>(i);
            if (at < Flash->Config().Size) Flash->Write(static_cast<uint32_t>(at), static_cast<uint8_t>(value >> (8 * i)));
        }
        Kept->FlashAccessed();
        return;
    }
    if (bar == IoBar_) {
        if (offset == 0) IoAddress = value;
        if (offset == 4 && IoAddress + 4 <= kWindowBytes) WriteDword(IoAddress & ~3u, value);
    }
}

}  // namespace emu

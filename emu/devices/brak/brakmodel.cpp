#include "devices/brak/brakmodel.h"

#include <algorithm>
#include <cstring>

#include "devices/brak/brakfirmware.h"
#include "devices/brak/braknvm.h"
#include "emupci.h"
#include "kopdeviceids.h"

namespace emu {

namespace {

constexpr uint64_t kPfResetNs = 100'000;
constexpr uint64_t kCoreResetNs = 50'000'000;
constexpr uint64_t kEmpReloadNs = 100'000'000;  // beyond the EMP reset delay of 0xB8180
constexpr uint64_t kWritingNs = 1'000'000;  // the base driver reports "writing" this long after a write
constexpr uint64_t kSectorEraseNs = 25'000'000;  // a 4 KiB sector erase through 0xB6108
constexpr uint64_t kEmpByteNs = 30'000;          // one EMP byte write through 0xB6120

// BAR flash size code: window = 0x10000 << code.
uint32_t BarSizeCode(uint32_t bytes) { return bytes == (2u << 20) ? 5 : bytes == (8u << 20) ? 7 : 6; }

}  // namespace

EmuBrakModel::EmuBrakModel(EmuHost& host, EmuPciFunction& function)
    : Host_(host), Pci_(function), Pf_(function.Location.Function & 7), Alive_(std::make_shared<bool>(true)) {
    uint16_t device_id = static_cast<uint16_t>(function.PowerOn[2] | function.PowerOn[3] << 8);
    Adapter_ = host.Component<EmuBrakAdapters>().ForFunction(function.Desc, device_id);
    const EmuFunctionDesc& d = function.Desc;
    const EmuBrakAdapter& a = *Adapter_;
    CriticalError = EmuReadFaultKnob(d, "critical_error", {"error"});
    RingLatencyNs = d.GetNumber("ring_latency_us", 0, 60'000'000) * 1000;
    uint32_t queue_base = Pf_ * 64;
    const std::pair<uint32_t, uint32_t> power_on[] = {
        {brakreg::kPort, Pf_ & 3},
        {brakreg::kPfNumber, Pf_},
        {brakreg::kPfSelect, 0},
        {brakreg::kNvmStatus, a.SizeCode << 5 | (a.Blank ? 0u : 1u | 1u << 25)},
        {brakreg::kFlashId, a.FlashBytes == (2u << 20) ? 0x149Du : 0x0201u},
        {brakreg::kFlashAccess, a.Blank ? 0u : 0x40u},
        {brakreg::kSrControl, 0x80000000u},
        {brakreg::kEmpCommand, 0x80000000u},
        {brakreg::kProgrammingMode, a.ProgrammingMode ? 1u : 0u},
        {brakreg::kBarFlash, (a.FlashExposed ? 0x8u : 0u) | BarSizeCode(a.FlashBytes) << 6},
        {brakreg::kFirmwareState, a.RecoveryState << 16},
        {brakreg::kResetDelay, 8},
        {brakreg::kLoadDone, 0x18},
        {brakreg::kQueueAlloc, static_cast<uint32_t>(d.GetNumber(
                                   "queue_alloc", 0x80000000u | (queue_base + 63) << 16 | queue_base, 0xFFFFFFFF))},
        {brakreg::kFrameSize, 9732u << 16},
        {brakreg::kPortConfig, 0},
        {brakreg::kPortConfig + 4, 0},
        {brakreg::kPortConfig + 8, 1},
        {brakreg::kPortConfig + 12, 1},
        {brakreg::kBackpressureControl, Pf_ & 3},
    };
    for (const auto& [offset, value] : power_on) Regs_.Poke(offset, value);
    for (uint32_t i = 1; i < 16; ++i) Regs_.Poke(brakreg::kPort + 4 * i, i & 3);
    if (a.ToolsQueueForeign) {
        // Another program's ring: enabled, 32 entries, at an address of its own.
        Regs_.Poke(brakreg::kSendLength + brakreg::kToolsOffset, brakreg::kLengthEnable | 32);
        Regs_.Poke(brakreg::kSendBaseLow + brakreg::kToolsOffset, 0x0BAD0000);
        Regs_.Poke(brakreg::kSendBaseHigh + brakreg::kToolsOffset, 0);
    }
    BrakOpsAttach(*this, function);
    BrakPeAttach(*this, function);
    Regs_.KeepAsPowerOn();
    if (const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, device_id);
        row != nullptr && row->Module == 5 && row->MacType == 0x50003)
        Spi_ = BrakSpiMake(host, *Adapter_, d);
    Adapter_->Members.push_back(this);
    EmuReadCableTestKnobs(d, PhyBus.Cable);
    PhyBus.DoxAlarm = EmuReadFaultKnob(d, "temp_alarm", {"low", "high"});
    BrakLinkAttach(*this, function);
    BrakEngineAttach(*this, function);
    BrakDiagAttach(*this, function);
    BrakIrqAttach(*this, function);
}

EmuBrakModel::~EmuBrakModel() {
    *Alive_ = false;
    auto& members = Adapter_->Members;
    members.erase(std::remove(members.begin(), members.end(), this), members.end());
}

void RegisterBrakDeviceModel(EmuPciBus& bus) {
    bus.RegisterModelFactory("brak", [](EmuHost& host, EmuPciFunction& function) -> std::unique_ptr<EmuDeviceModel> {
        return std::make_unique<EmuBrakModel>(host, function);
    });
}

void EmuBrakModel::Reset() {
    // A tools queue held by another program stays that program's.
    uint32_t tools[3] = {Peek(brakreg::kSendLength + brakreg::kToolsOffset),
                         Peek(brakreg::kSendBaseLow + brakreg::kToolsOffset),
                         Peek(brakreg::kSendBaseHigh + brakreg::kToolsOffset)};
    Regs_.PowerOn();
    if (Adapter_->ToolsQueueForeign) {
        Regs_.Poke(brakreg::kSendLength + brakreg::kToolsOffset, tools[0]);
        Regs_.Poke(brakreg::kSendBaseLow + brakreg::kToolsOffset, tools[1]);
        Regs_.Poke(brakreg::kSendBaseHigh + brakreg::kToolsOffset, tools[2]);
    }
    for (auto& ring : Rings_) ring = EmuRingState{};
    BrakEngineReset(*this);
    BrakPeReset(*this);
}

void EmuBrakModel::PowerReset() {
    Reset();
    Msix_.clear();
    WriteBack_.clear();
    BaseDriverEvents_.clear();
    if (Spi_) Spi_->PowerReset();
    Adapter_->Restart();
}

uint32_t EmuBrakModel::ReadRegister(int bar, uint64_t offset, int width) {
    // The shadow-RAM control and data (neighbours), polled once per word the driver reads, hold
    // what was stored (their rows are quiet): checked first.
    static_assert(brakreg::kSrData == (brakreg::kSrControl | 4));
    if ((offset & ~uint64_t{4}) == brakreg::kSrControl && bar == 0 && width == 4 && Diag.Registers.empty())
        [[likely]] {
        return Regs_.Peek(static_cast<uint32_t>(offset));
    }
    // A whole register below the flash window: what nearly every access is.
    if (bar == 0 && width == 4 && offset < brakreg::kFlashWindow && (offset & 3) == 0) [[likely]]
        return ReadDword(static_cast<uint32_t>(offset));
    // The rest out of line, so that the common road needs no frame.
    auto other = [ this, bar, offset, width ]() __attribute__((noinline))->uint32_t {
        if (bar == 3) {
            uint32_t value = 0;
            for (int i = 0; i < width; ++i)
                value |= static_cast<uint32_t>(offset + i >= brakreg::kMsixBytes ? 0xFF
                                               : Msix_.empty()                   ? 0
                                                                                 : Msix_[offset + i])
                         << (8 * i);
            return value;
        }
        if (bar != 0) return EmuWidthMask(width);
        if (offset >= brakreg::kFlashWindow) {
            // The flash, exposed at BAR 0 + 4 MiB while 0xBE484 bit 3 is set; past its end all ones.
            uint64_t at = offset - brakreg::kFlashWindow;
            const auto& flash = Adapter().Flash;
            bool exposed = brakreg::kBarFlashExposed.Get(Peek(brakreg::kBarFlash)) != 0;
            uint32_t value = 0;
            for (int i = 0; i < width; ++i)
                value |= static_cast<uint32_t>(exposed && at + i < flash.size() ? flash[at + i] : 0xFF) << (8 * i);
            return value;
        }
        return EmuNarrowRead(ReadDword(EmuDwordOf(offset)), offset, width);
    };
    return other();
}

void EmuBrakModel::WriteRegister(int bar, uint64_t offset, int width, uint32_t value) {
    // The shadow-RAM control, written once per word the driver reads, once the image is built:
    // straight to its hook.
    if (offset == brakreg::kSrControl && width == 4 && bar == 0 && !Adapter_->PendingBuild) [[likely]]
        return SrControlWritten(brakreg::kSrControl, value);
    // The rest out of line, so that the common road needs no frame.
    auto other = [ this, bar, offset, width, value ]() __attribute__((noinline)) {
        // A register below the flash window: what nearly every access is.
        if (bar == 0 && offset < brakreg::kFlashWindow) [[likely]] {
            uint32_t dword = EmuDwordOf(offset);
            if (Adapter_->PendingBuild && ReachesFlash(dword)) Adapter_->Materialise();
            WriteDword(dword,
                       width == 4 && dword == offset ? value : EmuNarrowWrite(Peek(dword), offset, width, value));
            return;
        }
        if (bar == 3) {
            // The table is zero until its first write; most functions are never written.
            if (Msix_.empty() && offset < brakreg::kMsixBytes) Msix_.assign(brakreg::kMsixBytes, 0);
            for (int i = 0; i < width && offset + i < Msix_.size(); ++i)
                Msix_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
            return;
        }
        if (bar != 0) return;
        // Programming through the window: outside normal mode, while the window is exposed.
        EmuBrakAdapter& a = Adapter();
        if (!(a.Blank || a.ProgrammingMode) || !brakreg::kBarFlashExposed.Get(Peek(brakreg::kBarFlash))) return;
        if (Host_.NowNanoseconds() < a.SectorEraseUntilNs) return;  // a sector erase still runs
        a.ClaimForWrite();  // under the store's lock, on what another run kept
        for (int i = 0; i < width; ++i) {
            uint64_t at = offset - brakreg::kFlashWindow + static_cast<uint64_t>(i);
            if (at < a.Flash.size())
                a.Chip->HardwareProgram(static_cast<uint32_t>(at), static_cast<uint8_t>(value >> (8 * i)));
        }
        a.Dirty = true;
    };
    other();
}

bool EmuBrakModel::ReadMsixTable(uint64_t offset, uint32_t* value) {
    // The capability places the table at BAR 0 + 0x8000; the model keeps it in BAR 3 from offset 0,
    // where the driver maps and writes it: the same entry either way.
    const uint64_t at = offset % brakreg::kMsixBytes;
    *value = ReadRegister(3, at, 4);
    return true;
}

bool EmuBrakModel::ReachesFlash(uint32_t offset) const {
    return offset == brakreg::kSrControl || offset == brakreg::kFlashAccess || offset == brakreg::kEmpCommand ||
           (Spi_ && Spi_->Owns(offset));
}

// The model's own registers: the fixed ones with the bits software may change (their power-on
// values come from the adapter's state, in the constructor), the shadow-RAM, flash-access and EMP
// registers, the reset triggers, the timer and the admin rings. The shadow-RAM registers and the
// timer are read without a look at the link: the driver polls them once per word it reads.
const EmuBrakRegRow EmuBrakModel::kModelRegisters[] = {
    {.Name = "port", .Offset = brakreg::kPort, .Writable = 0},
    {.Name = "pf number", .Offset = brakreg::kPfNumber, .Writable = 0},
    {.Name = "pf select", .Offset = brakreg::kPfSelect, .Writable = 0},
    {.Name = "nvm status", .Offset = brakreg::kNvmStatus, .Writable = 0},
    {.Name = "flash id", .Offset = brakreg::kFlashId, .Writable = 0},
    {.Name = "programming mode", .Offset = brakreg::kProgrammingMode, .Writable = 0x2},
    {.Name = "bar flash", .Offset = brakreg::kBarFlash, .Writable = 0x1F0},
    {.Name = "firmware state", .Offset = brakreg::kFirmwareState, .Writable = 0},
    {.Name = "reset status", .Offset = brakreg::kResetStatus, .Writable = 0},
    {.Name = "reset delay", .Offset = brakreg::kResetDelay, .Writable = 0x3F},
    {.Name = "load done", .Offset = brakreg::kLoadDone, .Writable = 0},
    {.Name = "queue allocation", .Offset = brakreg::kQueueAlloc, .Writable = 0},
    {.Name = "frame size", .Offset = brakreg::kFrameSize, .Writable = 0},
    {.Name = "timer",
     .Offset = brakreg::kTimer,
     .Writable = 0,
     .Flags = brakreg::kQuietRead,
     .Read = [](EmuBrakModel& f, EmuRegAt, uint32_t) { return static_cast<uint32_t>(f.Host_.NowNanoseconds() / 1000); }},
    {.Name = "shadow-RAM control",
     .Offset = brakreg::kSrControl,
     .Flags = kEmuRegHookStores | brakreg::kQuietRead | brakreg::kQuietWrite,
     .Write = [](EmuBrakModel& f, EmuRegAt at, uint32_t value) { f.SrControlWritten(at.Offset, value); }},
    {.Name = "shadow-RAM data", .Offset = brakreg::kSrData, .Flags = brakreg::kQuietRead},
    {.Name = "flash access",
     .Offset = brakreg::kFlashAccess,
     .Flags = kEmuRegHookStores,
     .Read =
         [](EmuBrakModel& f, EmuRegAt at, uint32_t stored) {
             const EmuBrakAdapter& a = *f.Adapter_;
             const EmuSpiFlash& chip = *a.Chip;
             const bool busy = chip.Busy() || a.EraseHung || f.Host_.NowNanoseconds() < a.SectorEraseUntilNs;
             const uint32_t value = BrakDiagRead(f, at.Offset, stored);
             return brakreg::kFlashBusy.With(brakreg::kFlashDataIn.With(value, chip.DataOut() ? 1 : 0), busy ? 1 : 0);
         },
     .Write = [](EmuBrakModel& f, EmuRegAt, uint32_t value) { f.FlashAccessWritten(value); }},
    {.Name = "EMP command",
     .Offset = brakreg::kEmpCommand,
     .Flags = kEmuRegHookStores,
     .Read =
         [](EmuBrakModel& f, EmuRegAt at, uint32_t stored) {
             // Ready (and the last byte done), or busy: while a byte is written or a sector erased.
             const bool busy = f.EmpBusy();
             const uint32_t value = brakreg::kEmpReady.With(BrakDiagRead(f, at.Offset, stored), busy ? 0 : 1);
             return brakreg::kEmpBusy.With(value, busy ? 1 : 0);
         },
     .Write = [](EmuBrakModel& f, EmuRegAt, uint32_t value) { f.EmpCommandWritten(value); }},
    {.Name = "reset trigger",
     .Offset = brakreg::kResetTrigger,
     .Writable = 0x7,
     .Write =
         [](EmuBrakModel& f, EmuRegAt at, uint32_t stored) {
             const uint32_t kind = brakreg::kResetKind.Get(stored);
             if (kind == 0) return;
             // The reset starts once the write (or the command carrying it) has been answered.
             f.Regs_.Poke(at.Offset, 0);
             std::weak_ptr<bool> alive = f.Alive_;
             EmuBrakModel* self = &f;
             f.Host_.ScheduleAt(f.Host_.NowNanoseconds() + 1000, [self, alive, kind] {
                 if (!alive.expired()) self->StartAdapterReset(kind);
             });
         }},
    {.Name = "pf reset",
     .Offset = brakreg::kPfReset,
     .Writable = 0x1,
     .Write =
         [](EmuBrakModel& f, EmuRegAt at, uint32_t stored) {
             if (!(stored & 1)) return;
             ++f.PfResets;
             f.Reset();
             f.Regs_.Pulse(f.Host_, at.Offset, 1, kPfResetNs);
         }},
    // The PF and tools rings (the tools set 0x40 above): the send length reports a critical error
    // when the knob says so, a tail write runs the ring, reprogramming a head starts it afresh.
    {.Name = "send length",
     .Offset = brakreg::kSendLength,
     .Count = 2,
     .Stride = brakreg::kToolsOffset,
     .Read =
         [](EmuBrakModel& f, EmuRegAt at, uint32_t stored) {
             const uint32_t value = BrakDiagRead(f, at.Offset, stored);
             return f.CriticalError.Take() >= 0 ? value | brakreg::kLengthCritical : value;
         }},
    {.Name = "send head",
     .Offset = brakreg::kSendHead,
     .Count = 2,
     .Stride = brakreg::kToolsOffset,
     .Write = [](EmuBrakModel& f, EmuRegAt at, uint32_t) { f.Rings_[at.Index].Hung = false; }},
    {.Name = "send tail",
     .Offset = brakreg::kSendTail,
     .Count = 2,
     .Stride = brakreg::kToolsOffset,
     .Write = [](EmuBrakModel& f, EmuRegAt at, uint32_t) { f.SendTailWritten(static_cast<int>(at.Index)); }},
};

EmuBrakRegRows EmuBrakModel::ModelRegisterRows() { return kModelRegisters; }

const EmuRegIndex<EmuBrakModel>& EmuBrakModel::RegisterIndex() {
    static const EmuRegIndex<EmuBrakModel> index{ModelRegisterRows(),      BrakSpiRegisterRows(),
                                                 BrakFilterRegisterRows(), BrakTimeSyncRegisterRows(), BrakHmcRegisterRows(),
                                                 BrakEngineRegisterRows(), BrakVfRegisterRows(),
                                                 BrakLinkRegisterRows(),   BrakPhyBusRegisterRows(),
                                                 BrakIrqRegisterRows(),    BrakPeRegisterRows(),
                                                 BrakIeeeRegisterRows()};
    return index;
}

uint32_t EmuBrakModel::ReadDword(uint32_t offset) {
    // The shadow-RAM registers, polled once per word the driver reads, ahead of the index: their rows
    // are quiet and hold what was stored, so this is what the rows answer.
    const bool stuck = !Diag.Registers.empty();  // self-test stuck bits are rare: most reads skip them
    if (offset == brakreg::kSrControl || offset == brakreg::kSrData) {
        const uint32_t stored = Regs_.Peek(offset);
        return stuck ? BrakDiagRead(*this, offset, stored) : stored;
    }
    static const EmuRegIndex<EmuBrakModel>& index = RegisterIndex();
    uint32_t element = 0;
    const EmuBrakRegRow* row = Found_.Find(index, offset, element);
    // Model-wide: every register read but those of the quiet rows first notices a change of link.
    if (row == nullptr || !(row->Flags & brakreg::kQuietRead)) BrakLinkPoll(*this);
    const uint32_t value = EmuRegReadRow(*this, row, element, Regs_, offset);
    // Model-wide: the stuck bits of the self-tests apply to every register that reads what it
    // holds (a row's read hook that answers from the stored value applies them itself).
    if (stuck && (row == nullptr || row->Read == nullptr)) return BrakDiagRead(*this, offset, value);
    return value;
}

void EmuBrakModel::WriteDword(uint32_t offset, uint32_t value) {
    // The shadow-RAM control, written once per word the driver reads, ahead of the index: its row
    // is quiet and leaves the write to its hook.
    if (offset == brakreg::kSrControl) return SrControlWritten(offset, value);
    static const EmuRegIndex<EmuBrakModel>& index = RegisterIndex();
    uint32_t element = 0;
    const EmuBrakRegRow* row = Found_.Find(index, offset, element);
    // Model-wide: every register write but those of the quiet rows first notices a change of link.
    if (row == nullptr || !(row->Flags & brakreg::kQuietWrite)) BrakLinkPoll(*this);
    EmuRegWriteRow(*this, row, element, Regs_, offset, value);
}

bool EmuBrakModel::EmpBusy() const {
    const uint64_t now = Host_.NowNanoseconds();
    return now < Adapter_->EmpWriteUntilNs || now < Adapter_->SectorEraseUntilNs;
}

// Shadow-RAM control: bit 30 starts, bit 29 writes, bits 28:14 the word; done at once. Writes only
// outside normal mode.
void EmuBrakModel::SrControlWritten(uint32_t offset, uint32_t value) {
    EmuBrakAdapter& a = *Adapter_;
    const uint32_t word = brakreg::kSrWord.Get(value);
    if (brakreg::kSrStart.Get(value) && word < a.ShadowWords()) {
        if (brakreg::kSrWrite.Get(value)) {
            if (a.Blank || a.ProgrammingMode) {
                a.ClaimForWrite();  // under the store's lock, on what another run kept
                a.SetWord(word, static_cast<uint16_t>(Peek(brakreg::kSrData)));
                a.Dirty = true;
            }
        } else {
            Regs_.Poke(brakreg::kSrData, static_cast<uint32_t>(a.Word(word)) << 16);
        }
    }
    Regs_.Poke(offset, 0x80000000u | (value & 0x1FFFC000u));
}

// The EMP's one-byte flash write (outside normal mode): opcode 0x05, the offset in bits 0-23, the
// byte in 0xB6124; busy for kEmpByteNs. A command while busy is lost.
void EmuBrakModel::EmpCommandWritten(uint32_t value) {
    EmuBrakAdapter& a = *Adapter_;
    const uint32_t at = brakreg::kEmpOffset.Get(value);
    if (brakreg::kEmpOpcode.Get(value) == 0x05 && (a.Blank || a.ProgrammingMode) && !EmpBusy() && at < a.Flash.size()) {
        a.ClaimForWrite();  // under the store's lock, on what another run kept
        a.Chip->HardwareProgram(at, static_cast<uint8_t>(Peek(brakreg::kEmpData)));
        a.EmpWriteUntilNs = Host_.NowNanoseconds() + kEmpByteNs;
        a.Dirty = true;
    }
    Regs_.Poke(brakreg::kEmpCommand, 0x80000000u);
}

void EmuBrakModel::StartAdapterReset(uint32_t kind) {
    bool emp = (kind & 4) != 0;
    uint64_t duration =
        emp ? brakreg::kResetDelayUnits.Get(Peek(brakreg::kResetDelay)) * 100'000'000ull + kEmpReloadNs : kCoreResetNs;
    if (emp) Adapter_->Restart();
    for (EmuBrakModel* member : Adapter_->Members) {
        ++member->AdapterResets;
        member->Reset();
        BrakOpsAfterReset(*member, kind);
        member->Regs_.Pulse(Host_, brakreg::kResetStatus, 1, duration);
        member->Regs_.Poke(brakreg::kLoadDone, 0);
        std::weak_ptr<bool> alive = member->Alive_;
        Host_.ScheduleAt(Host_.NowNanoseconds() + duration, [member, alive] {
            if (!alive.expired())
                member->Regs_.Poke(brakreg::kLoadDone, member->Regs_.PowerOnValue(brakreg::kLoadDone));
        });
    }
}

// The flash access register: bit 4 asks for the bit-banged interface, granted (bit 5) outside
// normal mode; while granted, bits 0-2 drive the chip's clock, chip select (low: selected) and data
// line. Bit 31 erases the whole flash at once, bit 29 the 4 KiB sector in bits 18-28 (its bytes at once,
// bit 30 busy for kSectorEraseNs); not while the chip's status register protects it. A whole erase
// still to fail (erase_fault) hangs instead.
void EmuBrakModel::FlashAccessWritten(uint32_t value) {
    EmuBrakAdapter& a = *Adapter_;
    const bool direct = a.Blank || a.ProgrammingMode;  // the flash is not the firmware's alone
    EmuSpiFlash& chip = *a.Chip;
    bool granted = (value & 0x10) && direct;
    uint32_t stored = (Peek(brakreg::kFlashAccess) & ~0x3Fu) | (value & 0x1F) | (granted ? 0x20u : 0u);
    Regs_.Poke(brakreg::kFlashAccess, stored);
    if (granted) a.SetKeptPins(chip, (value & 0x2) == 0, (value & 0x1) != 0, (value & 0x4) != 0);
    if (!direct) return;
    // A new erase request ends a hung one; a whole erase still to fail hangs in its place.
    if (value & 0xA0000000u) a.EraseHung = false;
    if ((value & 0x80000000u) && a.EraseFault.Take() >= 0) {
        a.EraseHung = true;
        return;
    }
    // A chip whose status register protects its blocks keeps its contents.
    if (chip.Status() & EmuSpiFlash::kProtectBits) return;
    if (value & 0x80000000u) {
        a.ClaimForWrite();  // under the store's lock, on what another run kept
        a.Flash.Fill(0, a.Flash.size(), 0xFF);
        a.Dirty = true;
    } else if (value & 0x20000000u) {
        uint64_t sector = uint64_t{(value >> 18) & 0x7FF} * 4096;
        if (sector < a.Flash.size()) {
            a.ClaimForWrite();
            a.Flash.Fill(sector, 4096, 0xFF);
            a.SectorEraseUntilNs = Host_.NowNanoseconds() + kSectorEraseNs;
            a.Dirty = true;
        }
    }
}

// ---- the base driver's requests ----

int32_t EmuBrakModel::BaseDriverNvmAccess(uint32_t command, uint32_t configuration, uint32_t offset, uint8_t* data,
                                          uint32_t size) {
    constexpr uint32_t kRead = 11, kWrite = 12;
    uint32_t code = configuration & 0xF00, module = configuration & 0xFF;
    if ((command != kRead && command != kWrite) || (data == nullptr && size != 0 && code != 0x400))
        return KOP_HOST_EINVAL;
    if (command == kWrite) WritingUntilNs_ = Host_.NowNanoseconds() + kWritingNs;
    if (command == kRead) {
        switch (code) {
            case 0xF00:
                if (module == 15) {
                    if (size < 1) return KOP_HOST_EINVAL;
                    data[0] = Host_.NowNanoseconds() < WritingUntilNs_ ? 2 : 0;
                    return 0;
                }
                if (module == 14) {
                    if (size < 16) return KOP_HOST_EINVAL;
                    std::memset(data, 0, 16);
                    data[0] = 1;
                    return 0;
                }
                // The last command's write-back: descriptor and data.
                if (WriteBack_.empty()) return KOP_HOST_ENOENT;
                if (size < 32) return KOP_HOST_EINVAL;
                std::memcpy(data, WriteBack_.data(), std::min<size_t>(size, WriteBack_.size()));
                return 0;
            case 0xE00: {
                auto event = BaseDriverEvents_.find(static_cast<uint16_t>(offset));
                if (event == BaseDriverEvents_.end()) return KOP_HOST_ENOENT;
                if (size < 32) return KOP_HOST_EINVAL;
                std::memcpy(data, event->second.data(), std::min<size_t>(size, event->second.size()));
                return 0;
            }
            case 0x000:
            case 0x100:
            case 0x200:
            case 0x300:
                return NvmRead(module, offset, data, size);
            default:
                return KOP_HOST_EINVAL;
        }
    }
    if (code == 0xF00) return BaseDriverCommand(data, size);
    return NvmWrite(code, module, offset, data, size);
}

int32_t EmuBrakModel::BaseDriverCommand(uint8_t* data, uint32_t size) {
    if (size < 32) return KOP_HOST_EINVAL;
    ++BaseDriverCommands;
    EmuBrakDescriptor d = EmuBrakDescriptor::FromBytes(data);
    uint32_t length = std::min<uint32_t>(d.DataLength, size - 32);
    if (length > kBrakMaxBuffer) return KOP_HOST_EINVAL;
    std::vector<uint8_t> input;
    if (d.Flags & kBrakFlagRead) input.assign(data + 32, data + 32 + length);
    EmuBrakAnswer answer = BrakRunCommand(*this, d, input, length, EmuBrakRoad::BaseDriver);
    if (!answer.Answered) {
        WriteBack_.clear();
        return KOP_HOST_EIO;
    }
    d.Flags |= kBrakFlagDone | kBrakFlagComplete;
    if (d.ReturnValue != kBrakRcOk) d.Flags |= kBrakFlagError;
    // The write-back carries the data the command returns, at most the buffer's length; a command
    // without data comes back as the bare descriptor.
    size_t returned = answer.ReturnsData ? std::min<size_t>(answer.Data.size(), length) : 0;
    if (!answer.ReturnsData) d.DataLength = 0;
    WriteBack_.assign(32 + returned, 0);
    d.ToBytes(WriteBack_.data());
    std::copy_n(answer.Data.begin(), returned, WriteBack_.begin() + 32);
    for (const auto& event : answer.Events) {
        std::vector<uint8_t>& kept = BaseDriverEvents_[event.Descriptor.Opcode];
        EmuBrakDescriptor e = event.Descriptor;
        e.Flags = kBrakFlagDone | kBrakFlagComplete | (e.ReturnValue != kBrakRcOk ? kBrakFlagError : 0);
        e.DataLength = 0;
        kept.assign(32, 0);
        e.ToBytes(kept.data());
    }
    return 0;
}

int32_t EmuBrakModel::NvmRead(uint32_t module, uint32_t offset, uint8_t* data, uint32_t size) {
    const EmuBrakAdapter& a = Adapter();
    uint32_t base = 0;
    if (!BrakModuleBase(a, module, &base) || uint64_t{base} + offset + size > a.Flash.size()) return KOP_HOST_EINVAL;
    const uint64_t start = module == 0 ? a.ShadowRange(offset, size) : uint64_t{base} + offset;
    if (size != 0) a.Flash.ReadRange(start, data, size);
    return 0;
}

int32_t EmuBrakModel::NvmWrite(uint32_t code, uint32_t module, uint32_t offset, const uint8_t* data, uint32_t size) {
    EmuBrakAdapter& a = Adapter();
    uint32_t base = 0;
    if (!BrakModuleBase(a, module, &base)) return KOP_HOST_EINVAL;
    uint64_t start = module == 0 ? a.ShadowRange(offset, size) : uint64_t{base} + offset;
    // Shadow-RAM writes: busy answers first, then a range that holds a read-only word is refused whole.
    if (module == 0 && (code == 0x300 || code == 0x100 || code == 0x000 || code == 0x200) && size != 0) {
        if (a.Nvm.BusyWrites != 0) {
            --a.Nvm.BusyWrites;
            return KOP_HOST_EBUSY;
        }
        auto read_only = a.Nvm.ReadOnlyWords.lower_bound(offset / 2);
        if (read_only != a.Nvm.ReadOnlyWords.end() && *read_only < (uint64_t{offset} + size + 1) / 2) {
            ++a.Nvm.RefusedWrites;
            return KOP_HOST_EPERM;
        }
        if (size == 4096) ++a.Nvm.PageWrites;
        if (size == 2) ++a.Nvm.WordWrites;
    }
    auto commit = [&a] {
        for (const auto& [at, bytes] : a.TransactionChunks) a.Flash.WriteRange(at, bytes);
        a.TransactionChunks.clear();
        a.TransactionBytes = 0;
        a.TransactionOpen = false;
    };
    // Every write road changes the NVM: the run owns the adapter from here to the commit.
    if (uint16_t claim = a.ClaimForChange()) return claim == kBrakRcBusy ? KOP_HOST_EBUSY : KOP_HOST_EIO;
    switch (code) {
        case 0x300:  // a single write
            if (start + size > a.Flash.size()) return KOP_HOST_EINVAL;
            if (size != 0) a.Flash.WriteRange(start, data, size);
            return a.Commit() == kBrakRcOk ? 0 : KOP_HOST_EIO;
        case 0x100:  // opens a transaction; an earlier one left open is dropped
            a.TransactionChunks.clear();
            a.TransactionBytes = 0;
            a.TransactionOpen = true;
            [[fallthrough]];
        case 0x000:
        case 0x200:
            if (!a.TransactionOpen) return KOP_HOST_EINVAL;
            if (start + size > a.Flash.size()) return KOP_HOST_EINVAL;
            // A transaction holds at most twice the flash before it is closed.
            if (a.TransactionBytes + size > 2 * a.Flash.size()) return KOP_HOST_ENOMEM;
            a.TransactionChunks.emplace_back(static_cast<uint32_t>(start), std::vector<uint8_t>(data, data + size));
            a.TransactionBytes += size;
            if (code == 0x200) {
                commit();
                if (a.Commit() != kBrakRcOk) return KOP_HOST_EIO;
                if (module == 0x0B) BrakEmpImageWritten(*this);  // a new EMP image restarts the firmware
            }
            return 0;
        case 0xA00:  // the firmware computes the checksum and closes the transaction
            commit();
            if (!a.Blank) a.SetWord(braksr::kChecksum, BrakShadowChecksum(a));
            a.CommitShadowBank();
            return a.Commit() == kBrakRcOk ? 0 : KOP_HOST_EIO;
        case 0x400: {  // erase: the size counts 4 KiB units
            uint64_t bytes = uint64_t{size} * 4096;
            if (start + bytes > a.Flash.size()) return KOP_HOST_EINVAL;
            a.Flash.Fill(start, bytes, 0xFF);
            return a.Commit() == kBrakRcOk ? 0 : KOP_HOST_EIO;
        }
        default:
            return KOP_HOST_EINVAL;
    }
}

}  // namespace emu

/*
 * Ties the device's feature modules into one PCI function: it builds their state, merges their
 * register rows into one index, and routes BAR accesses to registers, flash or MSI-X. An access
 * passes ReadRegister or WriteRegister, which pick the target by BAR and offset, then ReadDword or
 * WriteDword, which find the row and run its hook. Construction pokes the configured values into
 * the register file and keeps them as the power-on state, which Reset restores. The semaphore and
 * FWSM live in the adapter object instead, outside the register file.
 */
#include "devices/tamb/tambmodel.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "devices/emuring.h"
#include "devices/emuregtransaction.h"
#include "devices/tamb/tambcaps.h"
#include "devices/tamb/tambolder.h"
#include "devices/tamb/tambtovrem.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint8_t kTambCapPcix = 0x07;
constexpr uint32_t kTambPcixCommand = 2, kTambPcixStatus = 4;  // from the capability's start
// Both fields are two bits wide: bits 3:2 of the command word, and bits 22:21 of the status dword,
// which fall in its third byte.
constexpr EmuRegField kTambPcixMaxRead{2, 2}, kTambPcixDesignedMaxRead{21, 2};

// The offset of a standard capability in the configuration space, or 0.
uint32_t TambFindCapability(const EmuPciFunction& f, uint8_t id) {
    // Walks the capability list from the pointer at 0x34, masking the two low bits of each link.
    // Offsets below 0x40 belong to the standard header and end the walk. The 48 hops equal the
    // dwords between 0x40 and 0xFF, so a list that loops still ends.
    uint32_t at = f.Read(0x34, 1) & 0xFC;
    for (int hops = 0; at >= 0x40 && hops < 48; ++hops) {
        if (f.Read(at, 1) == id) return at;
        at = f.Read(at + 1, 1) & 0xFC;
    }
    return 0;
}

// The STATUS bus bits the line gives (bits 11-15).
uint32_t TambBusBits(const EmuFunctionDesc& d) {
    using namespace tambreg;
    const std::string bus = d.Get("bus", "pci");
    if (bus != "pci" && bus != "pcix") d.Refuse("bus: pci|pcix");
    const bool pcix = bus == "pcix";
    // The meaning and the range of the speed depend on the bus: 0-3 for PCI-X, 0-1 for PCI, where
    // 1 sets the 66 MHz bit.
    const auto speed = static_cast<uint32_t>(d.GetNumber("bus_speed", 0, pcix ? 3 : 1));
    const uint64_t width = d.GetNumber("bus_width", 32, 64, 32);
    // The range alone would let values such as 48 through.
    if (width != 32 && width != 64) d.Refuse("bus_width: 32|64");
    uint32_t bits = kStatusBus64.With(0, width == 64 ? 1 : 0);
    if (pcix) return kStatusPcixSpeed.With(kStatusPcix.With(bits, 1), speed);
    return kStatusPci66.With(bits, speed);
}

}  // namespace

// The order matters in three stages: module states first, then register resets and the configured
// pokes, then KeepAsPowerOn and the first Reset. A module that pokes registers belongs between
// EmuRegApplyResets and KeepAsPowerOn, or its values are overwritten or lost at the next reset.
EmuTambModel::EmuTambModel(EmuHost& host, EmuPciFunction& function)
    : Host_(host), Pci_(function), LanPort_(function.Location.Function & 3) {
    const EmuFunctionDesc& d = function.Desc;
    // The device ID is at offset 2 of the configuration space, low byte first: bytes 0x0E, 0x10
    // give 0x100E.
    const uint16_t device_id = static_cast<uint16_t>(function.PowerOn[2] | function.PowerOn[3] << 8);
    Adapter_ = host.Component<EmuTambAdapters>().ForFunction(d, device_id);
    WindowFault = EmuReadFaultKnob(d, "window_fault", {"ones"});
    IoFault = EmuReadFaultKnob(d, "io_fault", {"ones"});
    PrimaryFault = EmuReadFaultKnob(d, "primary_disable", {"stuck"});
    AutoReadFault = EmuReadFaultKnob(d, "auto_read", {"never"});
    AutoReadNs = d.GetNumber("auto_read_us", 0, 1'000'000) * 1000;
    Phy = std::make_unique<EmuTambPhyState>();
    TambPhyConfigure(*Phy, Personality(), d);
    TambTovremConfigure(*this);
    TambParvConfigure(*this);
    Nvm = std::make_unique<EmuTambNvmState>();
    TambNvmConfigure(*this);
    TambOlderConfigure(*this);
    TambRimbaConfigure(*this);
    TambFlashConfigure(*this);
    TambMokvFlashConfigure(*this);
    TambDromiConfigure(*this);
    TambSyncConfigure(*this);
    TambBrindoConfigure(*this);
    TambFifoConfigure(*this);
    TambClockConfigure(*this);
    TambOffloadConfigure(*this);
    TambVfMbxConfigure(*this);
    TambRegTestConfigure(*this);
    TambIrqTestConfigure(*this);
    TambOflTestConfigure(*this);
    TambCbTestConfigure(*this);
    TambQavConfigure(*this);

    static const EmuRegIndex<EmuTambModel>& index = RegisterIndex();
    // Row defaults go in first so that the values of the function line, poked below, win over
    // them.
    EmuRegApplyResets(index, Regs_);
    TambYelkConfigure(*this);
    TambNvmTestConfigure(*this);
    // Created here rather than with the other states above, because its configuration writes the
    // cookie, HICR and MANC straight into the registers.
    Mng = std::make_unique<EmuTambMngState>();
    TambMngConfigure(*Mng, Regs_, d);
    TambMngTestConfigure(*this);
    Regs_.Poke(tambreg::kStatus, tambreg::kStatusLanId.With(TambBusBits(d), LanPort_));
    Regs_.Poke(tambreg::kMphyControl, TambMphyPowerOn(d));
    Regs_.Poke(kTambLedControl, TambLedPowerOn(d));
    TambParvPowerOn(*this);
    TambDromiPowerOn(*this);
    TambBrindoPowerOn(*this);
    TambMokvConfigure(*this);
    TambRegTestPowerOn(*this);
    // Merged with OR so that bits the modules have already set in this register survive the line's
    // value.
    Regs_.Poke(tambreg::kCtrlExt,
               Regs_.Peek(tambreg::kCtrlExt) | static_cast<uint32_t>(d.GetNumber("ctrl_ext", 0, 0xFFFFFFFF)));
    // Takes the snapshot that Regs_.PowerOn() brings back. The device's power-on register values
    // must be in place by now.
    Regs_.KeepAsPowerOn();

    // Picks the I/O BAR with the lowest index; without one IoBar_ stays negative.
    for (const EmuBar& bar : Pci_.Bars)
        if (bar.Kind == EmuBarKind::Io && (IoBar_ < 0 || bar.Index < IoBar_)) IoBar_ = bar.Index;
    FlashBar_ = MemoryBar(1);
    // PCI-X: the maximum memory read byte count is the driver's to lower; the designed maximum is
    // the line's.
    if (const uint32_t pcix = TambFindCapability(Pci_, kTambCapPcix); pcix != 0) {
        const auto designed = static_cast<uint32_t>(d.GetNumber("pcix_max_read", 0, 3));
        // Pokes the status dword with only the designed maximum set.
        EmuPciBus::Poke(Pci_, pcix + kTambPcixStatus, 4, kTambPcixDesignedMaxRead.With(0, designed));
        // The poke changed the live configuration space; copying the byte that holds bits 22:21
        // into the power-on image keeps the two in step.
        Pci_.PowerOn[pcix + kTambPcixStatus + 2] = Pci_.Config[pcix + kTambPcixStatus + 2];
        // The mask is 0x0C, so in this byte the driver can change only the maximum read size.
        Pci_.Writable[pcix + kTambPcixCommand] = static_cast<uint8_t>(kTambPcixMaxRead.Mask());
    }
    // Brings the registers to their power-on state before the link and data sides attach and see
    // them.
    Reset();
    TambLinkAttach(*this);
    TambDataAttach(*this);
    TambSuntaAttach(*this);
}

EmuTambModel::~EmuTambModel() = default;

// Makes "tamb" the model name that yields this device, and registers the virtual-function model on
// the same bus.
void RegisterTambDeviceModel(EmuPciBus& bus) {
    bus.RegisterModelFactory("tamb", [](EmuHost& host, EmuPciFunction& function) -> std::unique_ptr<EmuDeviceModel> {
        return std::make_unique<EmuTambModel>(host, function);
    });
    RegisterTambVfDeviceModel(bus);
}

// Gives the BAR index of the memory BAR at this position, counting from 0 in index order, or -1
// when there are too few. With memory BARs 0 and 3 and I/O BAR 2, ordinal 1 gives 3. Sorting
// removes any dependence on the order of Pci_.Bars.
int EmuTambModel::MemoryBar(int ordinal) const {
    std::vector<int> memory;
    for (const EmuBar& bar : Pci_.Bars)
        if (bar.Kind != EmuBarKind::Io) memory.push_back(bar.Index);
    std::sort(memory.begin(), memory.end());
    return ordinal < static_cast<int>(memory.size()) ? memory[static_cast<size_t>(ordinal)] : -1;
}

// Registers are restored first, since anything the later steps put into them would otherwise be
// overwritten. A host-interface command under way needs no step here: restoring HICR clears its
// command bit, and TambMngSettle then drops it.
void EmuTambModel::Reset() {
    Regs_.PowerOn();
    TambRimbaReset(*this);
    TambOffloadReset(*this);
    TambOflTestReset(*this);
    TambNvmLoadReceiveAddress(*this);
    TambClockReset(*this);
    // The firmware clock of the self-tests counts from this moment.
    ResetAtNs_ = Host_.NowNanoseconds();
    PrimaryStuck_ = false;
}

void EmuTambModel::PowerReset() {
    // Only a power reset clears the I/O address register; a reset through CTRL leaves it as the
    // host set it.
    IoAddress_ = 0;
    TambNvmPowerReset(*this);
    TambMokvPowerReset(*this);
    Reset();
}

// A write of CTRL (or of its duplicate): the core's bits, then the link's.
void EmuTambModel::CtrlWritten(uint32_t value) {
    // Has to be read first: ControlWritten replaces CTRL or resets the whole device, and the
    // modules called after it compare against the old value. They run after a reset or a refused
    // reset too.
    const uint32_t before = Peek(tambreg::kCtrl);
    ControlWritten(value);
    TambMokvControlWritten(*this, before, value);
    TambLinkControlWritten(*this, before);
    TambRimbaControlWritten(*this);
    TambFlashControlPinsWritten(*this);
}

// CTRL: a reset is done at once (the bit reads clear); a primary disable clears the primary enable
// status unless primary_disable takes the request.
void EmuTambModel::ControlWritten(uint32_t value) {
    if (tambreg::kCtrlReset.Get(value)) {
        // When either module turns the reset down, the write ends here and none of its bits reach
        // CTRL.
        if (!TambRimbaTakesReset(*this, WritingThroughIo_)) return;
        if (!TambParvResetTaken(*this, WritingThroughIo_)) return;
        ++Resets;
        // The written value is not stored on this path. CTRL returns to its power-on value, so
        // other bits set in the same write are lost.
        Reset();
        return;
    }
    const bool was = tambreg::kCtrlPrimaryDisable.Get(Regs_.Peek(tambreg::kCtrl)) != 0;
    Regs_.Poke(tambreg::kCtrl, value);
    const bool now = tambreg::kCtrlPrimaryDisable.Get(value) != 0;
    // The knob is asked only when the disable bit goes from 0 to 1. Rewriting CTRL with the bit
    // still set keeps the earlier outcome, and clearing the bit ends a stuck request.
    if (now && !was) PrimaryStuck_ = PrimaryFault.Take() >= 0;
    if (!now) PrimaryStuck_ = false;
}

uint32_t EmuTambModel::StatusRead(uint32_t stored) const {
    // A stuck request leaves the enable status set although the disable bit is on, which a driver
    // sees as a disable that never completes.
    const bool enabled = !tambreg::kCtrlPrimaryDisable.Get(Regs_.Peek(tambreg::kCtrl)) || PrimaryStuck_;
    return tambreg::kStatusPrimaryEnabled.With(stored, enabled ? 1 : 0);
}

// The semaphore register: the read that finds bit 0 clear takes it.
uint32_t EmuTambModel::SemaphoreRead() {
    EmuTambAdapter& a = *Adapter_;
    // The knob shows the semaphore as taken without changing the stored value, so the real state
    // is intact for the next read.
    if (a.SmbiHeld.Take() >= 0) return tambreg::kSwsmSmbi.With(a.Swsm, 1);
    // The caller gets the value from before the bit is set: the first reader sees 0 and owns the
    // semaphore, and later readers see 1 until a write clears it.
    const uint32_t value = a.Swsm;
    a.Swsm = tambreg::kSwsmSmbi.With(a.Swsm, 1);
    return value;
}

void EmuTambModel::SemaphoreWritten(uint32_t value) {
    EmuTambAdapter& a = *Adapter_;
    // Only a new request for the bit can meet the knob. The request is then dropped from the
    // value, so the driver reads the bit back as 0 and knows it did not get it.
    if (tambreg::kSwsmSwesmbi.Get(value) && !tambreg::kSwsmSwesmbi.Get(a.Swsm) && a.FirmwareHeld.Take() >= 0)
        value = tambreg::kSwsmSwesmbi.With(value, 0);
    a.Swsm = value;
}

// In rows flagged kEmuRegHookStores the write hook has to store the value itself; a hook that
// forgets to poke loses the write.
const EmuTambRegRow EmuTambModel::kModelRegisters[] = {
    {.Name = "CTRL",
     .Offset = tambreg::kCtrl,
     .Flags = kEmuRegHookStores,
     .Read =
         [](EmuTambModel& f, EmuRegAt, uint32_t stored) {
             // Filters run from the inside out: the link's view of the stored value first, then
             // flash, then TambRimbaControlRead has the last word.
             return TambRimbaControlRead(f, TambFlashControlRead(f, TambLinkControlRead(f, stored)));
         },
     .Write = [](EmuTambModel& f, EmuRegAt, uint32_t value) { f.CtrlWritten(value); }},
    {.Name = "CTRL duplicate",
     .Offset = tambreg::kCtrlDuplicate,
     .Flags = kEmuRegHookStores,
     .Read =
         [](EmuTambModel& f, EmuRegAt, uint32_t stored) {
             return f.HasCtrlDuplicate() ? TambLinkControlRead(f, f.Regs_.Peek(tambreg::kCtrl)) : stored;
         },
     .Write =
         [](EmuTambModel& f, EmuRegAt, uint32_t value) {
             // On parts with the duplicate, both offsets drive the one CTRL register; on the
             // others this offset is storage of its own.
             if (f.HasCtrlDuplicate()) {
                 f.CtrlWritten(value);
             } else {
                 f.Regs_.Poke(tambreg::kCtrlDuplicate, value);
             }
         }},
    {.Name = "STATUS",
     .Offset = tambreg::kStatus,
     .Flags = kEmuRegHookStores,
     .Read =
         [](EmuTambModel& f, EmuRegAt, uint32_t stored) {
             return TambMokvStatusRead(f, TambLinkStatusRead(f, f.StatusRead(stored)));
         },
     .Write = [](EmuTambModel& f, EmuRegAt, uint32_t value) { TambMokvStatusWritten(f, value); }},
    {.Name = "ICR",
     .Offset = tambreg::kIcr,
     .Flags = kEmuRegClearOnRead,
     .Read = [](EmuTambModel& f, EmuRegAt, uint32_t stored) { return TambDataIcrRead(f, stored); }},
    {.Name = "IMS",
     .Offset = tambreg::kIms,
     .Flags = kEmuRegHookStores,
     .Write = [](EmuTambModel& f, EmuRegAt at, uint32_t value) { f.Regs_.At(at.Offset) |= value; }},
    {.Name = "IMC",
     .Offset = tambreg::kImc,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuTambModel&, EmuRegAt, uint32_t) { return 0u; },
     .Write = [](EmuTambModel& f, EmuRegAt, uint32_t value) { f.Regs_.At(tambreg::kIms) &= ~value; }},
    {.Name = "PBA",
     .Offset = tambreg::kPba,
     .Reset = tambreg::kPbaPowerOn,
     .Flags = kEmuRegHookStores,
     .Write =
         [](EmuTambModel& f, EmuRegAt, uint32_t value) {
             // Software sets the receive share; the transmit share is what is left, unless the
             // write names one too.
             const uint32_t rx = tambreg::kPbaRx.Get(value);
             uint32_t tx = tambreg::kPbaTx.Get(value);
             const uint32_t total = TambParvPacketBufferKb(f);
             // With a 64 KB buffer, a write naming 48 KB for receive and nothing for transmit
             // leaves 16 KB. A receive share at or above the total gives 0 instead of wrapping
             // below zero.
             if (tx == 0) tx = rx < total ? total - rx : 0;
             f.Regs_.Poke(tambreg::kPba, tambreg::kPbaTx.With(tambreg::kPbaRx.With(0, rx), tx));
         }},
    {.Name = "statistics",
     .Offset = tambreg::kStatsFirst,
     .Count = (tambreg::kStatsLast - tambreg::kStatsFirst) / 4 + 1,
     .Flags = kEmuRegClearOnRead},
    {.Name = "semaphore",
     .Offset = tambreg::kSwsm,
     .Flags = kEmuRegHookStores,
     .Read = [](EmuTambModel& f, EmuRegAt, uint32_t) { return f.SemaphoreRead(); },
     .Write = [](EmuTambModel& f, EmuRegAt, uint32_t value) { f.SemaphoreWritten(value); }},
    {.Name = "FWSM",
     .Offset = tambreg::kFwsm,
     .Flags = kEmuRegReadOnly,
     .Read = [](EmuTambModel& f, EmuRegAt, uint32_t) { return TambMngTestFwsm(f, f.Adapter().Fwsm); }},
};

// Built on the first call and shared by every instance, so the rows cannot depend on one device's
// settings; hooks decide per device through the model they are handed.
const EmuRegIndex<EmuTambModel>& EmuTambModel::RegisterIndex() {
    static const EmuRegIndex<EmuTambModel> index{EmuTambRegRows(kModelRegisters), TambPhyRegisterRows(),
                                                  TambMngRegisterRows(), TambLinkRegisterRows(),
                                                  TambNvmRegisterRows(), TambRimbaRegisterRows(),
                                                  TambOlderRegisterRows(), TambParvRegisterRows(),
                                                  TambFlashRegisterRows(), TambDataRegisterRows(),
                                                  TambSyncRegisterRows(), TambBrindoRegisterRows(),
                                                  TambYelkRegisterRows(), TambCapsRegisterRows(),
                                                  TambMokvRegisterRows(), TambDromiRegisterRows(),
                                                  TambFifoRegisterRows(), TambClockRegisterRows(), TambOffloadRegisterRows(), TambSriovRegisterRows(),
                                                  TambIrqTestRegisterRows(), TambNvmTestRegisterRows(),
                                                  TambMngTestRegisterRows(), TambOflTestRegisterRows(),
                                                  TambQavRegisterRows()};
    return index;
}

uint32_t EmuTambModel::ReadDword(uint32_t offset) {
    // Comes before the row lookup because offsets inside this window would otherwise be treated as
    // registers.
    if (TambFifoInWindow(*this, offset)) return TambFifoWindowRead(*this, offset);  // memory, not registers
    static const EmuRegIndex<EmuTambModel>& index = RegisterIndex();
    uint32_t element = 0;
    const EmuTambRegRow* row = Found_.Find(index, offset, element);
    // Implemented bits and stuck bits: one step over every register read.
    return TambRegTestRead(*this, offset, EmuRegReadRow(*this, row, element, Regs_, offset));
}

void EmuTambModel::WriteDword(uint32_t offset, uint32_t value) {
    if (TambFifoInWindow(*this, offset)) return TambFifoWindowWrite(*this, offset, value);  // memory, not registers
    static const EmuRegIndex<EmuTambModel>& index = RegisterIndex();
    uint32_t element = 0;
    const EmuTambRegRow* row = Found_.Find(index, offset, element);
    EmuRegWriteRow(*this, row, element, Regs_, offset, value);
}

// Reads that nothing answers return ones across the access width, as an unclaimed read on the bus
// does.
uint32_t EmuTambModel::ReadRegister(int bar, uint64_t offset, int width) {
    if (bar == 0) {
        // The flash window of flash_config= starts where the register window ends.
        if (TambFlashInRegisterWindow(*this, offset, width))
            return TambFlashWindowRead(*this, static_cast<uint32_t>(offset - tambreg::kWindowBytes), width);
        // Must follow the flash window test, since that window begins where the registers end and
        // would be cut off here.
        if (offset + static_cast<uint64_t>(width) > tambreg::kWindowBytes) return EmuWidthMask(width);
        // Asked after the range check, so accesses outside the window do not use up the knob.
        if (WindowFault.Take() >= 0) return EmuWidthMask(width);
        if (TambMokvFlashInWindow(*this, offset)) return TambMokvFlashRead(*this, static_cast<uint32_t>(offset - kTambMokvFlashBase25), width);
        // The whole dword is read even for one byte, so side effects cover all of it: a byte read
        // of ICR goes through the full clear-on-read.
        return EmuNarrowRead(ReadDword(EmuDwordOf(offset)), offset, width);
    }
    if (bar == IoBar_) {
        ++IoAccesses;
        // The I/O BAR is an address and data pair: offset 0 holds the register offset, and offset
        // 4 reaches the register it names.
        if (offset == 0) return EmuNarrowRead(IoAddress_, 0, width);
        if (TambFlashIoSelected(IoAddress_)) return TambFlashIoRead(*this, IoAddress_, offset, width);
        // The data port takes only full dwords, and only while the address lies inside the
        // register window.
        if (offset != 4 || width != 4 || IoAddress_ >= tambreg::kWindowBytes) return EmuWidthMask(width);
        if (IoFault.Take() >= 0) return EmuWidthMask(width);
        return ReadDword(EmuDwordOf(IoAddress_));
    }
    // Tested before the flash BAR, so MSI-X wins should both name the same BAR.
    if (bar == IrqTest->MsixBar) return TambIrqTestMsixRead(*this, offset, width);
    if (bar == FlashBar_ && MokvFlash) return TambMokvFlashRead(*this, static_cast<uint32_t>(offset), width);
    if (bar == FlashBar_) return TambFlashWindowRead(*this, static_cast<uint32_t>(offset), width);
    return EmuWidthMask(width);
}

void EmuTambModel::WriteRegister(int bar, uint64_t offset, int width, uint32_t value) {
    if (bar == 0) {
        if (offset + static_cast<uint64_t>(width) > tambreg::kWindowBytes) return;
        if (TambMokvFlashInWindow(*this, offset)) return TambMokvFlashWrite(*this, static_cast<uint32_t>(offset - kTambMokvFlashBase25), width, value);
        const uint32_t dword = EmuDwordOf(offset);
        // Bytes outside the access are filled in from Peek rather than ReadDword, so a narrow
        // write does not set off read effects such as clearing ICR or taking the semaphore. The
        // write hook then sees a full dword.
        WriteDword(dword, EmuNarrowWrite(Peek(dword), offset, width, value));
        return;
    }
    if (bar == IoBar_) {
        ++IoAccesses;
        // Narrower writes do not change the address register.
        if (offset == 0 && width == 4) {
            IoAddress_ = value;
        } else if (TambFlashIoSelected(IoAddress_)) {
            TambFlashIoWrite(*this, IoAddress_, offset, width, value);
        } else if (offset == 4 && width == 4 && IoAddress_ < tambreg::kWindowBytes) {
            // Tells ControlWritten that a reset request came through I/O space, which the modules
            // may treat differently from a memory write. It has to fall again right after the
            // write, or later memory writes would count as I/O.
            WritingThroughIo_ = true;
            WriteDword(EmuDwordOf(IoAddress_), value);
            WritingThroughIo_ = false;
        }
        return;
    }
    if (bar == IrqTest->MsixBar) return TambIrqTestMsixWrite(*this, offset, width, value);
    if (bar == FlashBar_ && MokvFlash) return TambMokvFlashWrite(*this, static_cast<uint32_t>(offset), width, value);
    if (bar == FlashBar_) TambFlashWindowWrite(*this, static_cast<uint32_t>(offset), width, value);
}

int32_t EmuTambModel::BaseDriverNvmAccess(uint32_t command, uint32_t configuration, uint32_t offset, uint8_t* data,
                                          uint32_t size) {
    // The transaction works through this model's own registers and is given the size of the
    // register window as its limit.
    return EmuRegisterTransaction(*this, command, configuration, offset, data, size, tambreg::kWindowBytes);
}

}  // namespace emu

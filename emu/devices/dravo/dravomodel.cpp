/*
 * Emulates one PCI function of a 10G network device, from its construction out of the
 * configuration line to each register access. Accesses arrive through BAR 0, an I/O address/data
 * pair or a window in configuration space, and all three end in ReadDword and WriteDword, which
 * find the register's row in one shared index and run its hooks. The constructor fills the
 * registers, keeps them as the power-on state and then calls Reset, which returns to that state,
 * so the order of its steps matters. Functions of one device share an adapter that lists them as
 * members. Faults set on the line are taken at the access they disturb.
 */
#include "devices/dravo/dravomodel.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "devices/dravo/dravodata.h"
#include "devices/emuregtransaction.h"
#include "devices/dravo/dravoflash.h"
#include "devices/dravo/dravoi2c.h"
#include "devices/dravo/dravoirqtest.h"
#include "devices/dravo/dravoregtest.h"
#include "devices/dravo/dravolink.h"
#include "devices/dravo/dravonerit.h"
#include "devices/dravo/dravooffload.h"
#include "devices/dravo/dravoolvan.h"
#include "devices/dravo/dravophy.h"
#include "devices/dravo/dravoruvik.h"
#include "devices/dravo/dravosarvoem.h"
#include "devices/dravo/dravosriov.h"
#include "devices/dravo/dravosync.h"
#include "devices/dravo/dravotimesync.h"
#include "devices/dravo/dravounits.h"
#include "devices/dravo/dravovf.h"
#include "devices/emuring.h"
#include "emupci.h"

namespace emu {

namespace {

// The flash-exposure register's value: the size exponent n (64 KiB << n), the whole size usable and,
// on 0x11048, the exposed bit; 0 when the flash is not shown in BAR 0.
uint32_t DravoFlashBarValue(const EmuDravoAdapter& a) {
    // A FlashBar offset of 0 marks a variant without this register.
    if (!a.FlashExposed || a.Variant.FlashBar == 0) return 0;
    // Finds the smallest exponent that covers the flash, capped at 7 (8 MiB): 512 KiB gives 3, and
    // 3 MiB gives 6, the 4 MiB step.
    uint32_t n = 0;
    while ((uint64_t{64 * 1024} << n) < a.FlashBarBytes && n < 7) ++n;
    const uint32_t whole = a.FlashBarWhole ? 1 : 0;
    // The older register has no exposed bit, so there a nonzero value is all that tells the flash
    // is shown.
    if (a.Variant.FlashBar == dravoreg::kFlashBarOlder)
        return dravoreg::kOlderFlashWhole.With(dravoreg::kOlderFlashSize.With(0, n), whole);
    return dravoreg::kNewerFlashExposed.With(
        dravoreg::kNewerFlashWhole.With(dravoreg::kNewerFlashSize.With(0, n), whole), 1);
}

// Functions of a line whose device ID is no 10G device (the machine is refused) get an adapter of
// their own so that nothing dangles while the machine is taken down.
std::shared_ptr<EmuDravoAdapter> DravoStray(EmuHost& host) {
    const EmuDravoVariant& variant = *DravoVariantOf(4);
    EmuSpiFlashConfig chip;
    chip.Size = variant.FlashBytes;
    auto a = std::make_shared<EmuDravoAdapter>(variant, host, chip);
    // All words are 0xFFFF, the content of erased flash, so code that reads the NVM finds a
    // full-sized array.
    a->NvmWords.assign(dravonvm::kWords, 0xFFFF);
    return a;
}

}  // namespace

EmuDravoModel::EmuDravoModel(EmuHost& host, EmuPciFunction& function)
    : Host_(host), Pci_(function), Function_(function.Location.Function & 7), Alive_(std::make_shared<bool>(true)) {
    // Configuration space is little-endian: the bytes 0x34, 0x12 at offsets 2 and 3 give the
    // device ID 0x1234.
    const uint16_t device_id = static_cast<uint16_t>(function.PowerOn[2] | function.PowerOn[3] << 8);
    Adapter_ = host.Component<EmuDravoAdapters>().ForFunction(function.Desc, device_id);
    if (!Adapter_) Adapter_ = DravoStray(host);
    const EmuFunctionDesc& d = function.Desc;
    const EmuDravoVariant& v = Variant();
    WindowFault = EmuReadFaultKnob(d, "window_fault", {"ones"});
    CsrFault = EmuReadFaultKnob(d, "csr_fault", {"silent"});
    // The order of the shapes matters: ControlWritten tests for index 1, "pending".
    PrimaryFault = EmuReadFaultKnob(d, "primary_disable", {"stuck", "pending"});
    ResetFault = EmuReadFaultKnob(d, "reset_fault", {"stuck"});
    // The line gives microseconds and the model keeps nanoseconds, so 250 becomes 250,000. Zero
    // means that the primary stays stuck until a reset.
    PrimaryStuckNs = EmuReadCompanion(d, "primary_stuck_us", PrimaryFault, 0, 60'000'000) * 1000;
    ProbeWritable = d.GetFlag("probe_writable", true);
    const bool swap = d.GetFlag("lan_swap", false);
    // The swap exchanges ports within a pair: functions 0, 1, 2, 3 get ports 1, 0, 3, 2.
    LanPort_ = (Function_ & 3) ^ (swap ? 1u : 0u);

    const std::pair<uint32_t, uint32_t> power_on[] = {
        {dravoreg::kStatus, dravoreg::kStatusLanId.With(0, LanPort_)},
        {v.LanFunction, dravoreg::kLanFunctionSwap.With(0, swap ? 1 : 0)},
        {v.Eec, dravoreg::kEecPresent.With(0, d.GetFlag("eeprom_present", true) ? 1 : 0)},
        {v.Fwsm, Adapter_->Fwsm},
        {dravoreg::kLinks, static_cast<uint32_t>(d.GetNumber("links", 0x70000000, 0xFFFFFFFF))},
        {dravoreg::kMngControl, dravoreg::kMngVeto.With(0, d.GetFlag("mng_veto", false) ? 1 : 0)},
    };
    // These values must be in place before KeepAsPowerOn below, or a reset would lose them.
    for (const auto& [offset, value] : power_on) Regs_.Poke(offset, value);
    if (v.FlashBar != 0) Regs_.Poke(v.FlashBar, DravoFlashBarValue(*Adapter_));
    DravoOlvanConfigure(*this, d);
    FlashBar_ = v.Generation == EmuDravoGeneration::Olvan ? MemoryBar(1) : 0;
    DravoFlashConfigure(*this);
    // Other generations and VFs leave the pointer empty, which is why Reset tests it.
    if (v.Generation == EmuDravoGeneration::Ruvik && !v.Vf) Ruvik = std::make_unique<EmuDravoRuvik>(*this, d);
    // Made for VFs as well, although only other functions attach to the data path, because Reset
    // calls DravoDataReset for both kinds.
    Data = std::make_unique<EmuDravoDataState>();
    if (!v.Vf) DravoDataAttach(*this, function);
    DravoOffloadConfigure(*this, d);
    Timesync = std::make_unique<EmuDravoTimesyncState>();
    Timesync->StampMissing = EmuReadFaultKnob(d, "ts_stamp", {"missing"});
    DravoSarvoEmConfigure(*this);
    DravoRegTestConfigure(*this, d);
    DravoIrqTestConfigure(*this, d);
    // Takes the registers as they stand for the state Reset returns to. A power-on value poked
    // after this line would not survive a reset.
    Regs_.KeepAsPowerOn();
    // The CSR window's registers are the function's to write.
    if (v.CsrAddress != 0)
        for (uint32_t i = 0; i < 4; ++i) Pci_.Writable[v.CsrAddress + i] = Pci_.Writable[v.CsrData + i] = 0xFF;
    // Stays -1 when the function has no such memory BAR, and then no access matches it.
    MsixBar_ = MemoryBar(v.MsixMemoryBar);
    IoBar_ = IoBar();
    DravoVfConfigure(*this, d);
    Reset();
    DravoSyncConfigure(*this, d);
    // The PHY and unit concerns read their keys now, so a line with a bad value is refused as the
    // machine is built rather than at the first access.
    DravoMdio(*this);
    DravoSideband(*this);
    DravoUnits(*this);
    DravoLink(*this);
    DravoNvmConfigure(*this);
    DravoI2c(*this);
    DravoNerit(*this);
    // Done last because the destructor does not run when a constructor throws; an earlier entry
    // would leave a dangling pointer in the list.
    Adapter_->Members.push_back(this);
}

EmuDravoModel::~EmuDravoModel() {
    *Alive_ = false;
    // The adapter can outlive this function through the others that share it, so the raw pointer
    // has to go.
    auto& members = Adapter_->Members;
    std::erase(members, this);
}

void RegisterDravoDeviceModel(EmuPciBus& bus) {
    bus.RegisterModelFactory("dravo", [](EmuHost& host, EmuPciFunction& function) -> std::unique_ptr<EmuDeviceModel> {
        return std::make_unique<EmuDravoModel>(host, function);
    });
    bus.RegisterModelFactory("dravo_vf", [](EmuHost&, EmuPciFunction& function) -> std::unique_ptr<EmuDeviceModel> {
        // A line without vf_parent passes 0xFFFFFFFF on as the parent.
        return std::make_unique<EmuDravoVfFunction>(
            static_cast<uint32_t>(function.Desc.GetNumber("vf_parent", 0xFFFFFFFF, 0xFFFFFFFF)));
    });
}

// Also runs inside the constructor, so what it touches without a test, such as Data and Timesync,
// must be created before that call. MSI-X table bytes and the I/O address are left alone; only
// PowerReset clears those.
void EmuDravoModel::Reset() {
    Regs_.PowerOn();
    const std::array<uint8_t, 6> mac = Adapter_->NvmMacAddress(LanPort_);
    // The address 02:11:22:33:44:55 becomes 0x33221102 here and 0x5544 plus the valid bit in the
    // high register. It is poked after PowerOn, which would overwrite it. The fourth byte is
    // widened first so that the shift cannot reach the sign bit of an int.
    Regs_.Poke(dravoreg::kRarLow, static_cast<uint32_t>(mac[0] | mac[1] << 8 | mac[2] << 16) | uint32_t{mac[3]} << 24);
    Regs_.Poke(dravoreg::kRarHigh, dravoreg::kRarValid.With(static_cast<uint32_t>(mac[4] | mac[5] << 8), 1));
    // Ends a stuck primary disable, and makes an event still scheduled for the old deadline do
    // nothing.
    PrimaryStuckUntilNs_ = 0;
    SetTransactionsPending(false);
    if (Ruvik) Ruvik->Reset();
    DravoDataReset(*this);
    DravoOffloadReset(*this);
    DravoTimesyncReset(*this);
    DravoVfPfReset(*this);
    if (IrqTest) IrqTest->Pending = 0;
}

void EmuDravoModel::PowerReset() {
    Msix_.clear();
    IoAddress_ = 0;
    // The adapter restarts before Reset, because Reset reads the MAC address from it.
    Adapter_->Restart();
    Reset();
}

// The status stays enabled while the disable bit is clear, or until the deadline set by a
// primary_disable fault has passed.
bool EmuDravoModel::PrimaryEnabled() const {
    return !dravoreg::kCtrlPrimaryDisable.Get(Regs_.Peek(dravoreg::kCtrl)) ||
           Host_.NowNanoseconds() < PrimaryStuckUntilNs_;
}

void EmuDravoModel::SetTransactionsPending(bool on) {
    // Without a PCIe capability there is no device status register to change.
    if (Pci_.PcieCapability == 0) return;
    const uint32_t at = Pci_.PcieCapability + dravoreg::kPcieDeviceStatus;
    // Rewrites the 16-bit status with only the pending bit changed. Poke is used because the bit
    // is read-only to software.
    EmuPciBus::Poke(Pci_, at, 2, dravoreg::kTransactionsPending.With(Pci_.Read(at, 2), on ? 1 : 0));
}

// CTRL: a software or link reset is done at once (the bits read clear); a primary disable clears the
// primary enable status unless primary_disable takes the request.
void EmuDravoModel::ControlWritten(uint32_t value) {
    if (dravoreg::kCtrlReset.Get(value) || dravoreg::kCtrlLinkReset.Get(value)) {
        // The fault is consulted only for writes that ask for a reset, so ordinary CTRL writes do
        // not use it up.
        if (ResetFault.Take() >= 0) {
            Regs_.Poke(dravoreg::kCtrl, value);  // the reset bits stay set; nothing is reset
            return;
        }
        ++Resets;
        // Resets counts both kinds, LinkResets only requests without the software reset bit; a
        // write with both bits counts as a software reset alone.
        if (!dravoreg::kCtrlReset.Get(value)) ++LinkResets;
        // The written value is not stored at all: CTRL returns to its power-on value, and other
        // bits of the same write are lost.
        Reset();
        return;
    }
    Regs_.Poke(dravoreg::kCtrl, value);
    if (!dravoreg::kCtrlPrimaryDisable.Get(value)) return;
    const int shape = PrimaryFault.Take();
    // With no fault to take, the status drops at once, since no deadline lies ahead.
    if (shape < 0) return;
    const uint64_t now = Host_.NowNanoseconds();
    // With 250,000 ns set and a clock of 1,000,000, the status stays enabled until 1,250,000. The
    // maximum value serves as "no end".
    PrimaryStuckUntilNs_ = PrimaryStuckNs == 0 ? std::numeric_limits<uint64_t>::max() : now + PrimaryStuckNs;
    // Only the "pending" shape goes on to show pending transactions; "stuck" just holds the enable
    // status.
    if (shape != 1) return;
    SetTransactionsPending(true);
    if (PrimaryStuckNs == 0) return;
    std::weak_ptr<bool> alive = Alive_;
    const uint64_t until = PrimaryStuckUntilNs_;
    // The event can fire after the model is gone or after a reset or newer disable moved the
    // deadline. The weak pointer detects the first and the comparison with until the second, so an
    // old event cannot clear the bit for a newer request.
    Host_.ScheduleAt(until, [this, alive, until] {
        if (!alive.expired() && PrimaryStuckUntilNs_ == until) SetTransactionsPending(false);
    });
}

// The core's registers; the power-on values come from the line (the constructor). Registers at
// offsets the generation's register-offset table moves (the LAN-function register) have a row at
// each offset.
const EmuDravoRegRow EmuDravoModel::kModelRegisters[] = {
    {.Name = "CTRL",
     .Offset = dravoreg::kCtrl,
     .Flags = kEmuRegHookStores,
     .Write = [](EmuDravoModel& f, EmuRegAt, uint32_t value) { f.ControlWritten(value); }},
    {.Name = "STATUS",
     .Offset = dravoreg::kStatus,
     .Writable = 0,
     .Read = [](EmuDravoModel& f, EmuRegAt,
                uint32_t stored) { return dravoreg::kStatusPrimaryEnabled.With(stored, f.PrimaryEnabled() ? 1 : 0); }},
    {.Name = "LAN function", .Offset = 0x10150, .Writable = 0},
    {.Name = "LAN function (table E)", .Offset = 0x15FEC, .Writable = 0},
    {.Name = "manageability control", .Offset = dravoreg::kMngControl, .Writable = 0},
    {.Name = "semaphore probe",
     .Offset = dravoreg::kSemaphoreProbe,
     .Flags = kEmuRegHookStores,
     .Write =
         [](EmuDravoModel& f, EmuRegAt at, uint32_t value) {
             // With probe_writable off the write is dropped and the register keeps its value.
             if (f.ProbeWritable) f.Regs_.Poke(at.Offset, value);
         }},
    {.Name = "flash in BAR 0 (nerit, Tovik)", .Offset = dravoreg::kFlashBarOlder, .Writable = 0},
    {.Name = "flash in BAR 0 (Sarvo family, Ruvik)", .Offset = dravoreg::kFlashBarNewer, .Writable = 0},
};

EmuDravoRegRows EmuDravoModel::ModelRegisterRows() { return kModelRegisters; }

// Built once, on first use, and shared by all models. That works because the rows hold no
// function's state: hooks receive the model as an argument. A register group takes effect only
// when its rows are listed here.
const EmuRegIndex<EmuDravoModel>& EmuDravoModel::RegisterIndex() {
    static const EmuRegIndex<EmuDravoModel> index{
        ModelRegisterRows(),       DravoNvmRegisterRows(),  DravoSyncRegisterRows(), DravoPhyRegisterRows(),
        DravoFilterRegisterRows(), DravoUnitRegisterRows(), DravoLedRegisterRows(),
        DravoFcRegisterRows(),     DravoI2cRegisterRows(),  DravoNeritRegisterRows(),
        DravoLinkRegisterRows(),   DravoOlvanRegisterRows(), DravoRuvikRegisterRows(),
        DravoStatsRegisterRows(),  DravoMemRegisterRows(),   DravoDataRegisterRows(),
        DravoFlashRegisterRows(),  DravoSarvoMacRegisterRows(), DravoRuvikBitBangRegisterRows(),
        DravoOffloadRegisterRows(), DravoSteerRegisterRows(), DravoTimesyncRegisterRows(),
        DravoMbxRegisterRows(),    DravoSriovRegisterRows(), DravoVfRegisterRows(),
        DravoIrqTestRegisterRows()};
    return index;
}

uint32_t EmuDravoModel::ReadDword(uint32_t offset) {
    static const EmuRegIndex<EmuDravoModel>& index = RegisterIndex();
    uint32_t element = 0;
    // Find also sets element, the position within a row of several registers: offset 0x04B94 is
    // element 37 of the mailbox control row.
    const EmuDravoRegRow* row = Found_.Find(index, offset, element);
    // The register tests' view (stuck bits, ECC) is one model-wide step after the kit.
    return DravoRegTestRead(*this, offset, EmuRegReadRow(*this, row, element, Regs_, offset));
}

void EmuDravoModel::WriteDword(uint32_t offset, uint32_t value) {
    static const EmuRegIndex<EmuDravoModel>& index = RegisterIndex();
    uint32_t element = 0;
    const EmuDravoRegRow* row = Found_.Find(index, offset, element);
    // The bits the register tests' registers keep: one model-wide step before the kit.
    EmuRegWriteRow(*this, row, element, Regs_, offset, DravoRegTestWrite(*this, offset, value));
}

// Picks the lowest-numbered I/O BAR whatever the order of the list, or -1 when there is none.
int EmuDravoModel::IoBar() const {
    int found = -1;
    for (const EmuBar& bar : Pci_.Bars)
        if (bar.Kind == EmuBarKind::Io && (found < 0 || bar.Index < found)) found = bar.Index;
    return found;
}

// Counts memory BARs by rank, not by index: with memory BARs 0 and 4 and an I/O BAR 2, ordinal 1
// gives 4.
int EmuDravoModel::MemoryBar(int ordinal) const {
    std::vector<int> memory;
    for (const EmuBar& bar : Pci_.Bars)
        if (bar.Kind != EmuBarKind::Io) memory.push_back(bar.Index);
    std::sort(memory.begin(), memory.end());
    return ordinal < static_cast<int>(memory.size()) ? memory[static_cast<size_t>(ordinal)] : -1;
}

uint32_t EmuDravoModel::ReadRegister(int bar, uint64_t offset, int width) {
    const EmuDravoVariant& v = Variant();
    // The flash window is asked first because it can lie inside BAR 0, where the register path
    // would otherwise answer.
    if (uint32_t flash = 0; DravoFlashWindowRead(*this, bar, offset, width, &flash)) return flash;
    if (bar == 0) {
        // An access that runs past the window's end reads all ones. It is tested before the fault,
        // so such reads do not use up a window_fault occasion.
        if (offset + static_cast<uint64_t>(width) > v.WindowBytes) return EmuWidthMask(width);
        if (WindowFault.Take() >= 0) return EmuWidthMask(width);
        // The whole dword is read and then cut to width, so a one-byte read still runs the
        // register's read hook.
        return EmuNarrowRead(ReadDword(EmuDwordOf(offset)), offset, width);
    }
    if (bar == MsixBar_) {
        uint32_t value = 0;
        for (int i = 0; i < width; ++i) {
            const uint64_t at = offset + static_cast<uint64_t>(i);
            // The table is allocated on the first write; until then its bytes read 0, and bytes
            // beyond its end read 0xFF.
            const uint8_t byte = at >= dravoreg::kMsixBytes ? 0xFF : Msix_.empty() ? 0 : Msix_[at];
            value |= static_cast<uint32_t>(byte) << (8 * i);
        }
        return value;
    }
    if (bar == IoBar_) {
        ++IoAccesses;
        if (offset == 0) return EmuNarrowRead(IoAddress_, 0, width);
        // The data port answers only full dword reads, and only while the latched address is
        // inside the window.
        if (offset != 4 || width != 4 || IoAddress_ >= v.WindowBytes) return EmuWidthMask(width);
        return ReadDword(EmuDwordOf(IoAddress_));
    }
    return EmuWidthMask(width);
}

void EmuDravoModel::WriteRegister(int bar, uint64_t offset, int width, uint32_t value) {
    const EmuDravoVariant& v = Variant();
    if (DravoFlashWindowWrite(*this, bar, offset, width, value)) return;
    if (bar == 0) {
        if (offset + static_cast<uint64_t>(width) > v.WindowBytes) return;
        const uint32_t dword = EmuDwordOf(offset);
        // A narrow write is merged into the stored value. Peek supplies that value instead of
        // ReadDword, so writing does not trigger the effects of a read.
        WriteDword(dword, EmuNarrowWrite(Peek(dword), offset, width, value));
        return;
    }
    if (bar == MsixBar_) {
        if (Msix_.empty() && offset < dravoreg::kMsixBytes) Msix_.assign(dravoreg::kMsixBytes, 0);
        // The size test cuts off a write that crosses the table's end, and skips the loop while
        // the table is unallocated.
        for (int i = 0; i < width && offset + i < Msix_.size(); ++i)
            Msix_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
        // Called after the bytes are stored, so the interrupt test code sees the new table
        // contents.
        DravoIrqTestMsixWritten(*this, offset);
        return;
    }
    if (bar == IoBar_) {
        ++IoAccesses;
        if (offset == 0 && width == 4) {
            // Any address is latched here; the range is checked when the data port is used.
            IoAddress_ = value;
        } else if (offset == 4 && width == 4 && IoAddress_ < v.WindowBytes) {
            WriteDword(EmuDwordOf(IoAddress_), value);
        }
    }
}

// The CSR window: the address register with the enable bit shows the register in the data register;
// a data write while it is set writes the register. One access (csr_fault's occasion) starts with
// the address write; its data write shares its fate.
void EmuDravoModel::ConfigWritten(uint32_t offset, int width, uint32_t /*value*/) {
    // Comes before the filters below, since SR-IOV has to see configuration writes outside the CSR
    // window too.
    DravoSriovConfigWritten(*this, offset, width);
    const EmuDravoVariant& v = Variant();
    if (v.CsrAddress == 0) return;
    const uint32_t dword = offset & ~3u;
    if (dword != v.CsrAddress && dword != v.CsrData) return;
    // Read back from configuration space rather than taken from the argument, because a narrow
    // write carries only part of the address.
    const uint32_t address = Pci_.Read(v.CsrAddress, 4);
    if (!(address & dravoreg::kCsrEnable)) return;
    const uint32_t target = address & ~dravoreg::kCsrEnable;
    if (dword == v.CsrAddress) {
        ++CsrAccesses;
        // Remembered for the data write that follows, so one fault covers the whole access and is
        // not taken twice.
        CsrSilent_ = CsrFault.Take() >= 0;
        const uint32_t data = CsrSilent_ || target >= v.WindowBytes ? 0 : ReadDword(EmuDwordOf(target));
        // The data register is a snapshot made at the address write. If the target changes later,
        // the driver must write the address again to see it.
        EmuPciBus::Poke(Pci_, v.CsrData, 4, data);
    } else if (CsrSilent_) {
        // The silent access loses the write, and the data register reads 0 instead of the value
        // just written.
        EmuPciBus::Poke(Pci_, v.CsrData, 4, 0);
    } else if (target < v.WindowBytes) {
        WriteDword(EmuDwordOf(target), Pci_.Read(v.CsrData, 4));
    }
}

// ---- base-driver register transactions ----

int32_t EmuDravoModel::BaseDriverNvmAccess(uint32_t command, uint32_t configuration, uint32_t offset, uint8_t* data,
                                           uint32_t size) {
    // Passes the variant's window size along as the limit for the register offsets a transaction
    // may reach.
    return EmuRegisterTransaction(*this, command, configuration, offset, data, size, Variant().WindowBytes);
}

}  // namespace emu

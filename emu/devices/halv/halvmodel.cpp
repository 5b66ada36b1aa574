/*
 * Models one PCI function of the adapter. BAR 0 accesses are turned into dwords and go to the
 * mailbox buffer array or, through a register row, to the register file; reads high in the BAR
 * come from the flash, and some register writes start resets. The constructor fills in the
 * power-on values and keeps a copy, which later resets restore. Flash and firmware state belong to
 * the shared adapter, whose member list lets an EMP reset reach every function. Delayed steps run
 * as host events that first check that their model still exists.
 */
#include "devices/halv/halvmodel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "devices/halv/halvbitbang.h"
#include "devices/halv/halvfirmware.h"
#include "devices/halv/halvnvm.h"
#include "emupci.h"

namespace emu {

namespace {


constexpr uint64_t kHalvPfResetNs = 100'000;  // the PF reset bit reads set this long
constexpr uint64_t kGlobalResetNs = 50'000'000;
constexpr uint64_t kEmpResetNs = 2'000'000'000;  // the firmware reloads

constexpr uint32_t kSpiFlags = kEmuRegHookStores;
uint32_t SpiRead(EmuHalvModel& m, EmuRegAt at, uint32_t) { return m.Spi().Read(at.Offset); }
void SpiWrite(EmuHalvModel& m, EmuRegAt at, uint32_t value) { m.Spi().Write(at.Offset, value); }

// The controller on the adapter's flash: software may always write it; spi_read_fault fails reads.
std::unique_ptr<EmuSpiController> HalvSpiMake(EmuHost& host, EmuHalvAdapter& a, const EmuFunctionDesc& desc) {
    const EmuSpiControllerLayout layout = EmuAdapterSpiLayout(64);
    EmuSpiControllerFlash flash;
    // The controller works on the adapter's own bytes and the hooks below hold a reference to the
    // adapter, so the adapter must outlive it. The model ensures this by declaring Adapter_ before
    // Spi_, since members are destroyed in reverse order.
    flash.Bytes = &a.Flash;
    flash.Open = [] { return true; };
    flash.Program = [&a](uint32_t at, uint8_t byte) { a.Flash.Program(at, byte); };
    flash.Changing = [&a] { a.ClaimForWrite(); };  // under the store's lock, on what another run kept
    flash.Changed = [&a] { a.Dirty = true; };
    // A negative result from Take means this read passes; zero or above names a fault shape.
    flash.ReadFails = [&a] { return a.SpiReadFault.Take() >= 0; };
    auto spi = std::make_unique<EmuSpiController>(host, layout, std::move(flash), desc);
    spi->EraseNs = 0;
    return spi;
}

}  // namespace

// The order matters: the adapter comes first because the SPI controller and many power-on values
// are taken from it, then every register is poked, then the values are kept, and only then does
// the model join the member list and attach its data path.
EmuHalvModel::EmuHalvModel(EmuHost& host, EmuPciFunction& function)
    : Host_(host), Pf_(function.Location.Function & 7), Index_(RegisterIndex()), Alive_(std::make_shared<bool>(true)) {
    // The device ID is stored low byte first: bytes 0x34 and 0x12 give 0x1234.
    uint16_t device_id = static_cast<uint16_t>(function.PowerOn[2] | function.PowerOn[3] << 8);
    Adapter_ = host.Component<EmuHalvAdapters>().ForFunction(function.Desc, device_id);
    const EmuFunctionDesc& d = function.Desc;
    // Taken from the pointer directly, because Adapter() would call Materialise and build the
    // image here.
    EmuHalvAdapter& a = *Adapter_;
    uint32_t mailbox_word0 = static_cast<uint32_t>(d.GetNumber("mailbox_owner", 0xFFFFFFFF, 0xFFFFFFFF));
    uint64_t claim_age = d.GetNumber("mailbox_claim_age", 0, 0xFFFFFFFF);
    CriticalError = EmuReadFaultKnob(d, "critical_error", {"error"});
    Spi_ = HalvSpiMake(host, a, d);
    // Microseconds become nanoseconds; the largest value, 60,000,000, gives 60,000,000,000, which
    // needs the 64-bit field.
    RingLatencyNs = d.GetNumber("ring_latency_us", 0, 60'000'000) * 1000;

    // Values from the function line and the adapter. The PSM clock goes in four bits up, so a
    // clock of 2 is stored as 0x20.
    const std::pair<uint32_t, uint32_t> power_on[] = {
        {halvreg::kPfNumber, Pf_},
        {halvreg::kIntegratedRevision, static_cast<uint32_t>(d.GetNumber("integrated_revision", 1, 0xFF))},
        {halvreg::kPlatform, static_cast<uint32_t>(d.GetNumber("platform", 1, 0xFF))},
        {halvreg::kFlashExposed, 0x8},
        {halvreg::kDebugFirmware, a.DebugFirmware ? 1u : 0u},
        {halvreg::kAssignedDeviceId, a.DeviceId},
        {halvreg::kLoadDone, 0x7FF},
        {halvreg::kCsrControl, halvreg::kCsrEnabled.With(0, d.GetFlag("csr", true) ? 1u : 0u)},
        {halvreg::kMailbox, mailbox_word0},
        {kHalvPsmClockRegister, uint32_t{a.Sched.PsmClock} << 4},
    };
    for (const auto& [offset, value] : power_on) File_.Poke(offset, value);
    for (const auto& [offset, value] : HalvFirmwareStatusRegisters(a)) File_.Poke(offset, value);
    // The claim time is the clock's seconds less the age, cut to 32 bits: at 1,000 with an age of
    // 30 it holds 970. Without an owner key the word is left as it was.
    if (d.Has("mailbox_owner")) {
        File_.Poke(halvreg::kMailboxClaim, static_cast<uint32_t>(static_cast<uint64_t>(host.WallClock()) - claim_age));
    }
    HalvDataPowerOn(*this, d, File_);
    HalvDiagPowerOn(*this, a, function, File_);
    HalvLinkPowerOn(a.Link.Port(Pf_), d);
    // Has to follow every poke above: resets restore this copy and PowerOnValue answers from it,
    // so a value poked later would be lost at the first reset.
    File_.KeepAsPowerOn();
    RestorePowerOn();
    Adapter_->Members.push_back(this);
    HalvDataAttach(*this, function);
}

// The data path is detached first, the report is made while the registers still hold the final
// state, and the model then leaves the member list, which holds plain pointers that an EMP reset
// would otherwise follow.
EmuHalvModel::~EmuHalvModel() {
    *Alive_ = false;
    HalvDataDetach(*this);
    EmuHalvAdapter& a = *Adapter_;
    if (a.ExitReport) {
        // What this run left behind on the function: a claim of the tools queue, its ring left
        // enabled, a command still in flight, a firmware resource lock.
        char where[32];
        std::snprintf(where, sizeof(where), "%04x:%02x:%02x.%u", a.Location[0], a.Location[1], a.Location[2], Pf_);
        // Compared with the power-on value and not with the free value, so an owner set up by the
        // function line and left in place is not reported.
        if (Peek(halvreg::kMailbox) != File_.PowerOnValue(halvreg::kMailbox))
            std::fprintf(stderr, "emulated machine: %s: the tools queue is still claimed (0x%08X)\n", where,
                         Peek(halvreg::kMailbox));
        if ((Peek(halvreg::kAdminSendLength + halvreg::kToolsOffset) & 0x80000000u) != 0)
            std::fprintf(stderr, "emulated machine: %s: the tools ring is still enabled\n", where);
        if (MailboxHung_ || Rings_[0].Hung || Rings_[1].Hung || Rings_[2].Hung)
            std::fprintf(stderr, "emulated machine: %s: a command is still in flight\n", where);
        for (size_t id = 0; id < a.Resources.size(); ++id) {
            const EmuHalvResource& r = a.Resources[id];
            // The owner alone is not enough: a lock whose time has run out, or runs out at exactly
            // this moment, no longer counts as held.
            if (r.Owner == static_cast<int>(Pf_) && r.ExpiresNs > Host_.NowNanoseconds())
                std::fprintf(stderr, "emulated machine: %s: resource %zu is still held\n", where, id);
        }
    }
    auto& members = Adapter_->Members;
    members.erase(std::remove(members.begin(), members.end(), this), members.end());
}

void RegisterHalvDeviceModel(EmuPciBus& bus) {
    bus.RegisterModelFactory("halv", [](EmuHost& host, EmuPciFunction& function) -> std::unique_ptr<EmuDeviceModel> {
        return std::make_unique<EmuHalvModel>(host, function);
    });
}

void EmuHalvModel::Reset() {
    // The mailbox's claim words are other programs' and survive; the rest returns to power-on.
    uint32_t word0 = Peek(halvreg::kMailbox), claim = Peek(halvreg::kMailboxClaim);
    RestorePowerOn();
    File_.Poke(halvreg::kMailbox, word0);
    File_.Poke(halvreg::kMailboxClaim, claim);
    // Drops the Hung marks with the rest of the ring state, so a command that was never answered
    // stops counting as in flight.
    for (auto& ring : Rings_) ring = EmuRingState{};
    HalvDataReset(*this);
    MailboxHung_ = false;
    Spi_->PowerReset();
}

void EmuHalvModel::PowerReset() {
    Reset();
    Data.MacLoopback = false;
    // Reset has put the mailbox's claim words back, but they do not survive a power loss; this
    // second restore returns them to their power-on values.
    RestorePowerOn();
    Adapter().Restart();
}

void EmuHalvModel::StartEmpReset() {
    std::weak_ptr<bool> alive = Alive_;
    // The delay of 1,000 ns lets the command's answer go out before the reset clears the rings it
    // travels on.
    Host_.ScheduleAt(Host_.NowNanoseconds() + 1000, [this, alive] {
        if (alive.expired()) return;
        for (EmuHalvModel* member : Adapter_->Members) {
            ++member->EmpResets;
            // Comes before the pulse and the poke below, because it restores the whole register
            // file and would wipe out both.
            member->Reset();
            member->File_.Pulse(Host_, halvreg::kGlobalResetStatus, halvreg::kGlobalResetBusy.Mask(), kEmpResetNs);
            // The mailbox reads disabled until the firmware is back.
            member->File_.Poke(halvreg::kCsrControl, 0);
            // Each member needs its own check: one function's model can be destroyed during the 2
            // s while the others remain.
            std::weak_ptr<bool> member_alive = member->Alive_;
            Host_.ScheduleAt(Host_.NowNanoseconds() + kEmpResetNs, [member, member_alive] {
                if (member_alive.expired()) return;
                // Restores the kept value instead of setting the enable bit, so a function started
                // with csr=0 stays disabled.
                member->File_.Poke(halvreg::kCsrControl, member->File_.PowerOnValue(halvreg::kCsrControl));
            });
        }
    });
}

// The buffer window lies outside the register file, so it has to be cleared separately.
void EmuHalvModel::RestorePowerOn() {
    File_.PowerOn();
    Window_.fill(0);
}

const EmuRegIndex<EmuHalvModel>& EmuHalvModel::RegisterIndex() {
    // Lives until the process ends, so every model can keep a plain reference to it in Index_. A
    // row is found only if its list is named here.
    static const EmuRegIndex<EmuHalvModel> index{CoreRegisterRows(),     QueueRegisterRows(),
                                                 HalvPtpRegisterRows(),  HalvBitBangRegisterRows(),
                                                 HalvDataRegisterRows(), HalvLinkRegisterRows(),
                                                 HalvDiagRegisterRows()};
    return index;
}

std::span<const HalvRegRow> EmuHalvModel::CoreRegisterRows() {
    // Registers with a fixed meaning (read-only; their power-on values come from the adapter's state,
    // in the constructor), the resets and the SPI controller. Software changes only writable bits.
    static constexpr HalvRegRow kRows[] = {
        {.Name = "PF number", .Offset = halvreg::kPfNumber, .Flags = kEmuRegReadOnly},
        {.Name = "integrated revision", .Offset = halvreg::kIntegratedRevision, .Flags = kEmuRegReadOnly},
        {.Name = "platform", .Offset = halvreg::kPlatform, .Flags = kEmuRegReadOnly},
        {.Name = "flash exposed", .Offset = halvreg::kFlashExposed, .Flags = kEmuRegReadOnly},
        {.Name = "debug firmware", .Offset = halvreg::kDebugFirmware, .Flags = kEmuRegReadOnly},
        {.Name = "firmware state", .Offset = halvreg::kFirmwareState, .Flags = kEmuRegReadOnly},
        {.Name = "reset cause", .Offset = halvreg::kResetCause, .Flags = kEmuRegReadOnly},
        {.Name = "flash status", .Offset = halvreg::kFlashStatus, .Flags = kEmuRegReadOnly},
        {.Name = "flash access", .Offset = halvreg::kFlashAccess, .Flags = kEmuRegReadOnly},
        {.Name = "assigned device ID", .Offset = halvreg::kAssignedDeviceId, .Flags = kEmuRegReadOnly},
        {.Name = "global reset delay", .Offset = halvreg::kGlobalResetDelay, .Flags = kEmuRegReadOnly},
        {.Name = "global reset status", .Offset = halvreg::kGlobalResetStatus, .Flags = kEmuRegReadOnly},
        {.Name = "load done", .Offset = halvreg::kLoadDone, .Flags = kEmuRegReadOnly},
        {.Name = "CSR control", .Offset = halvreg::kCsrControl, .Flags = kEmuRegReadOnly},
        {.Name = "PF reset",
         .Offset = halvreg::kPfReset,
         .Writable = halvreg::kPfResetStart.Mask(),
         .Write = [](EmuHalvModel& m, EmuRegAt, uint32_t value) {
             // Writing 0 to the start bit does nothing; in particular it does not cut short a
             // reset already shown as running.
             if (halvreg::kPfResetStart.Get(value) != 0) m.StartPfReset();
         }},
        {.Name = "reset trigger",
         .Offset = halvreg::kResetTrigger,
         .Writable = halvreg::kResetKinds.Mask(),
         .Write = [](EmuHalvModel& m, EmuRegAt, uint32_t value) {
             // One write starts one reset even when several kind bits are set; the handler picks
             // out the core kind itself.
             if (halvreg::kResetKinds.Get(value) != 0) m.StartResetTrigger(value);
         }},
        // The flash controller keeps its own registers.
        {.Name = "SPI control", .Offset = halvreg::kSpiControl, .Flags = kSpiFlags, .Read = SpiRead, .Write = SpiWrite},
        {.Name = "SPI result", .Offset = halvreg::kSpiResult, .Flags = kSpiFlags, .Read = SpiRead, .Write = SpiWrite},
        {.Name = "SPI operation",
         .Offset = halvreg::kSpiOperation,
         .Flags = kSpiFlags,
         .Read = SpiRead,
         .Write = SpiWrite},
        {.Name = "SPI offset", .Offset = halvreg::kSpiOffset, .Flags = kSpiFlags, .Read = SpiRead, .Write = SpiWrite},
        {.Name = "SPI length", .Offset = halvreg::kSpiLength, .Flags = kSpiFlags, .Read = SpiRead, .Write = SpiWrite},
        {.Name = "SPI write data",
         .Offset = halvreg::kSpiWriteData,
         .Flags = kSpiFlags,
         .Read = SpiRead,
         .Write = SpiWrite},
        {.Name = "SPI read data",
         .Offset = halvreg::kSpiReadData,
         .Flags = kSpiFlags,
         .Read = SpiRead,
         .Write = SpiWrite},
    };
    return kRows;
}

void EmuHalvModel::StartPfReset() {
    ++PfResets;
    Reset();
    // Set after Reset, which would otherwise put the register back to its power-on value and hide
    // the running reset from the driver's polling.
    File_.Pulse(Host_, halvreg::kPfReset, halvreg::kPfResetStart.Mask(), kHalvPfResetNs);
}

void EmuHalvModel::StartResetTrigger(uint32_t kinds) {
    ++ResetTriggers;
    Reset();
    // Only the core kind reaches the package's shared state; the other kinds reset just this
    // function.
    if (halvreg::kResetCore.Get(kinds) != 0) HalvPackageCoreReset(Adapter());  // the firmware's core restarts
    File_.Pulse(Host_, halvreg::kGlobalResetStatus, halvreg::kGlobalResetBusy.Mask(), kGlobalResetNs);
    if (LoadDoneLowNs == 0) return;
    File_.Poke(halvreg::kLoadDone, LoadDoneInReset);
    // No event is scheduled, so the register stays low until a later Reset restores it. Adding
    // this value, the largest 64-bit number, to the current time would wrap round to a moment
    // already past.
    if (LoadDoneLowNs == kLoadDoneNeverBack) return;
    // The trigger's number identifies its event. With 10 ms low, a trigger at 0 ms and another at
    // 5 ms, the event at 10 ms sees a newer count and does nothing, and the one at 15 ms raises
    // the register.
    const uint64_t trigger = ResetTriggers;
    std::weak_ptr<bool> alive = Alive_;
    Host_.ScheduleAt(Host_.NowNanoseconds() + LoadDoneLowNs, [this, alive, trigger] {
        // A later reset keeps its own time.
        if (!alive.expired() && ResetTriggers == trigger)
            File_.Poke(halvreg::kLoadDone, File_.PowerOnValue(halvreg::kLoadDone));
    });
}

uint32_t EmuHalvModel::ReadRegister(int bar, uint64_t offset, int width) {
    if (bar != 0) return EmuWidthMask(width);
    if (offset >= halvreg::kFlashWindow) {
        // The flash, exposed at BAR 0 + 16 MiB.
        uint64_t at = offset - halvreg::kFlashWindow;
        // Bytes are put together low byte first, so 11 22 33 44 reads as 0x44332211. The end is
        // checked for each byte: a 4-byte read starting two bytes before the end gets two flash
        // bytes and 0xFFFF in the upper half.
        const auto& flash = Adapter().Flash;
        uint32_t value = 0;
        for (int i = 0; i < width; ++i)
            value |= static_cast<uint32_t>(at + i < flash.size() ? flash[at + i] : 0xFF) << (8 * i);
        return value;
    }
    // Even a one-byte read goes through the row for its whole dword, including any read hook, and
    // is cut to width afterwards.
    return EmuNarrowRead(ReadDword(EmuDwordOf(offset)), offset, width);
}

void EmuHalvModel::WriteRegister(int bar, uint64_t offset, int width, uint32_t value) {
    // Writes to the flash window are dropped; the flash is programmed through the SPI controller.
    if (bar != 0 || offset >= halvreg::kFlashWindow) return;
    uint32_t dword = EmuDwordOf(offset);
    // A narrow write is merged with the dword's current value. Peek supplies that value because a
    // real read could run a row's hook and change state.
    WriteDword(dword, EmuNarrowWrite(Peek(dword), offset, width, value));
}

// Expects a dword-aligned offset. One unsigned comparison covers both ends of the window: an
// offset below its start wraps to a huge number and fails, while start + 8 gives index 2.
uint32_t EmuHalvModel::ReadDword(uint32_t offset) {
    // The buffer window is plain memory ahead of the rows: a mailbox answer is read a dword at a time.
    if (offset - halvreg::kWindow < halvreg::kWindowBytes) return Window_[(offset - halvreg::kWindow) / 4];
    // The row first: it sets the element, which the call below takes by value.
    uint32_t element = 0;
    const auto* row = Found_.Find(Index_, offset, element);
    return EmuRegReadRow(*this, row, element, File_, offset);
}

void EmuHalvModel::WriteDword(uint32_t offset, uint32_t value) {
    // The buffer window is plain memory: a mailbox command's data is written a dword at a time.
    if (offset - halvreg::kWindow < halvreg::kWindowBytes) {
        // Returns before Materialise and the row lookup, so filling the command buffer neither
        // builds the adapter's image nor runs a hook.
        Window_[(offset - halvreg::kWindow) / 4] = value;
        return;
    }
    // Model-wide, ahead of the rows: any other register write reaches the adapter, so its image is
    // built by the first one at the latest.
    Adapter_->Materialise();
    uint32_t element = 0;
    const auto* row = Found_.Find(Index_, offset, element);
    EmuRegWriteRow(*this, row, element, File_, offset, value);
}


// ---- base-driver register transactions ----

int32_t EmuHalvModel::BaseDriverNvmAccess(uint32_t command, uint32_t configuration, uint32_t offset, uint8_t* data,
                                          uint32_t size) {
    // Accepts only an aligned 4-byte transfer with a buffer. Just the low 12 bits of the
    // configuration are compared, so 0x5100 passes as 0x100 and 0x5101 is refused.
    constexpr uint32_t kRead = 11, kWrite = 12, kRegisterTransaction = 0x100;
    if ((configuration & 0xFFF) != kRegisterTransaction || size != 4 || data == nullptr || (offset & 3) != 0)
        return KOP_HOST_EINVAL;
    if (command == kRead) {
        // A whole register dword below the flash window: no narrowing to do.
        uint32_t value = offset < halvreg::kFlashWindow ? ReadDword(offset) : ReadRegister(0, offset, 4);
        // Copied as bytes because the caller's buffer need not be aligned for a 32-bit access.
        std::memcpy(data, &value, 4);
        return 0;
    }
    if (command == kWrite) {
        uint32_t value = 0;
        std::memcpy(&value, data, 4);
        if (offset < halvreg::kFlashWindow) {
            // A full dword needs no merge, so this skips the Peek that WriteRegister would do.
            WriteDword(offset, value);
        } else {
            WriteRegister(0, offset, 4, value);
        }
        return 0;
    }
    // Any command other than read and write is refused without touching a register.
    return KOP_HOST_EINVAL;
}

}  // namespace emu

#include "devices/halv/halvmodel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "devices/halv/halvbitbang.h"
#include "devices/halv/halvfirmware.h"
#include "devices/halv/halvnvm.h"
#include "emupci.h"

namespace emu {

namespace {

// A register with a fixed meaning and the bits software may change (its power-on value comes from
// the adapter's state, in the constructor; its side effects are in WriteDword). Registers not in the
// table hold what was written (mailbox, window, ring registers).
constexpr EmuRegisterRow kHalvFixedRegisters[] = {
    {halvreg::kPfNumber, 0},
    {halvreg::kIntegratedRevision, 0},
    {halvreg::kPlatform, 0},
    {halvreg::kFlashExposed, 0},
    {halvreg::kDebugFirmware, 0},
    {halvreg::kFirmwareState, 0},
    {halvreg::kResetCause, 0},
    {halvreg::kFlashStatus, 0},
    {halvreg::kFlashAccess, 0},
    {halvreg::kAssignedDeviceId, 0},
    {halvreg::kGlobalResetDelay, 0},
    {halvreg::kGlobalResetStatus, 0},
    {halvreg::kLoadDone, 0},
    {halvreg::kCsrControl, 0},
    {halvreg::kHicr, 0xE},
    {halvreg::kPfReset, 0x1},
    {halvreg::kResetTrigger, 0x7},
    {halvreg::kSpiControl, 0xFFFFFFFF},
    {halvreg::kSpiResult, 0},
};

// Recovery codes as the firmware-state byte and reset-cause bits show them.
uint32_t FirmwareStateByte(uint32_t code) { return code == 1 ? 0x0B : code == 2 ? 0x0C : code == 4 ? 0x33 : 0; }
uint32_t ResetCauseBits(uint32_t code) { return code == 5 ? 0x4 : code == 6 ? 0x2 : 0; }

constexpr uint64_t kHalvPfResetNs = 100'000;  // the PF reset bit reads set this long
constexpr uint64_t kGlobalResetNs = 50'000'000;
constexpr uint64_t kEmpResetNs = 2'000'000'000;  // the firmware reloads

bool IsLengthRegister(uint32_t offset) {
    for (uint32_t queue = 0; queue < 2; ++queue)
        for (uint32_t ring = 0; ring < 2; ++ring)
            if (offset == halvreg::kAdminSendLength + queue * halvreg::kToolsOffset + ring * halvreg::kReceiveOffset)
                return true;
    return false;
}

}  // namespace

EmuHalvModel::EmuHalvModel(EmuHost& host, EmuPciFunction& function)
    : Host_(host), Pf_(function.Location.Function & 7), Alive_(std::make_shared<bool>(true)) {
    uint16_t device_id = static_cast<uint16_t>(function.PowerOn[2] | function.PowerOn[3] << 8);
    Adapter_ = host.Component<EmuHalvAdapters>().ForFunction(function.Desc, device_id);
    const EmuFunctionDesc& d = function.Desc;
    EmuHalvAdapter& a = *Adapter_;
    uint32_t mailbox_word0 = static_cast<uint32_t>(d.GetNumber("mailbox_owner", 0xFFFFFFFF, 0xFFFFFFFF));
    uint64_t claim_age = d.GetNumber("mailbox_claim_age", 0, 0xFFFFFFFF);
    CriticalError = EmuReadFaultKnob(d, "critical_error", {"error"});
    RingLatencyNs = d.GetNumber("ring_latency_us", 0, 60'000'000) * 1000;

    PowerOn_ = {
        {halvreg::kPfNumber, Pf_},
        {halvreg::kIntegratedRevision, static_cast<uint32_t>(d.GetNumber("integrated_revision", 1, 0xFF))},
        {halvreg::kPlatform, static_cast<uint32_t>(d.GetNumber("platform", 1, 0xFF))},
        {halvreg::kFlashExposed, 0x8},
        {halvreg::kDebugFirmware, a.DebugFirmware ? 1u : 0u},
        {halvreg::kFirmwareState, FirmwareStateByte(a.RecoveryCode) << 16},
        {halvreg::kResetCause, ResetCauseBits(a.RecoveryCode)},
        {halvreg::kFlashStatus, (a.Blank ? 0u : 1u) | a.Layout.SizeCode << 5 | 1u << 8 | 1u << 25},
        {halvreg::kFlashAccess, a.Blank ? 0u : 0x40u},
        {halvreg::kAssignedDeviceId, a.DeviceId},
        {halvreg::kLoadDone, 0x7FF},
        {halvreg::kCsrControl, d.GetFlag("csr", true) ? 1u : 0u},
        {halvreg::kMailbox, mailbox_word0},
        {kHalvPsmClockRegister, uint32_t{a.Sched.PsmClock} << 4},
    };
    if (d.Has("mailbox_owner")) {
        PowerOn_[halvreg::kMailboxClaim] = static_cast<uint32_t>(static_cast<uint64_t>(host.WallClock()) - claim_age);
    }
    HalvDataPowerOn(*this, d, PowerOn_);
    RestorePowerOn();
    Adapter_->Members.push_back(this);
    HalvDataAttach(*this, function);
}

EmuHalvModel::~EmuHalvModel() {
    *Alive_ = false;
    HalvDataDetach(*this);
    EmuHalvAdapter& a = *Adapter_;
    if (a.ExitReport) {
        // What this run left behind on the function: a claim of the tools queue, a command still in
        // flight, a firmware resource lock.
        char where[32];
        std::snprintf(where, sizeof(where), "%04x:%02x:%02x.%u", a.Location[0], a.Location[1], a.Location[2], Pf_);
        if (Peek(halvreg::kMailbox) != PowerOn_[halvreg::kMailbox])
            std::fprintf(stderr, "emulated machine: %s: the tools queue is still claimed (0x%08X)\n", where,
                         Peek(halvreg::kMailbox));
        if (MailboxHung_ || Rings_[0].Hung || Rings_[1].Hung || Rings_[2].Hung)
            std::fprintf(stderr, "emulated machine: %s: a command is still in flight\n", where);
        for (size_t id = 0; id < a.Resources.size(); ++id) {
            const EmuHalvResource& r = a.Resources[id];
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
    Registers_[halvreg::kMailbox] = word0;
    Registers_[halvreg::kMailboxClaim] = claim;
    for (auto& ring : Rings_) ring = EmuRingState{};
    HalvDataReset(*this);
    MailboxHung_ = false;
    SpiData_.clear();
    SpiPosition_ = 0;
}

void EmuHalvModel::PowerReset() {
    Reset();
    Data.MacLoopback = false;
    RestorePowerOn();
    Adapter().Restart();
}

void EmuHalvModel::StartEmpReset() {
    std::weak_ptr<bool> alive = Alive_;
    Host_.ScheduleAt(Host_.NowNanoseconds() + 1000, [this, alive] {
        if (alive.expired()) return;
        for (EmuHalvModel* member : Adapter_->Members) {
            ++member->EmpResets;
            member->Reset();
            member->Registers_[halvreg::kGlobalResetStatus] = 1;
            member->Registers_[halvreg::kCsrControl] = 0;
            std::weak_ptr<bool> member_alive = member->Alive_;
            Host_.ScheduleAt(Host_.NowNanoseconds() + kEmpResetNs, [member, member_alive] {
                if (member_alive.expired()) return;
                member->Registers_[halvreg::kGlobalResetStatus] = 0;
                member->Registers_[halvreg::kCsrControl] = member->PowerOn_[halvreg::kCsrControl];
            });
        }
    });
}

void EmuHalvModel::RestorePowerOn() {
    Registers_ = PowerOn_;
    Window_.fill(0);
    for (uint32_t at = halvreg::kWindow; at < halvreg::kWindow + halvreg::kWindowBytes; at += 4) {
        auto it = Registers_.find(at);
        if (it == Registers_.end()) continue;
        Reg(at) = it->second;
        Registers_.erase(it);
    }
}

uint32_t EmuHalvModel::Peek(uint32_t offset) const {
    offset &= ~3u;
    if (offset - halvreg::kWindow < halvreg::kWindowBytes) return Window_[(offset - halvreg::kWindow) / 4];
    auto it = Registers_.find(offset);
    return it == Registers_.end() ? 0 : it->second;
}

uint32_t EmuHalvModel::ReadRegister(int bar, uint64_t offset, int width) {
    if (bar != 0) return EmuWidthMask(width);
    if (offset >= halvreg::kFlashWindow) {
        // The flash, exposed at BAR 0 + 16 MiB.
        uint64_t at = offset - halvreg::kFlashWindow;
        const auto& flash = Adapter().Flash;
        uint32_t value = 0;
        for (int i = 0; i < width; ++i)
            value |= static_cast<uint32_t>(at + i < flash.size() ? flash[at + i] : 0xFF) << (8 * i);
        return value;
    }
    return EmuNarrowRead(ReadDword(EmuDwordOf(offset)), offset, width);
}

void EmuHalvModel::WriteRegister(int bar, uint64_t offset, int width, uint32_t value) {
    if (bar != 0 || offset >= halvreg::kFlashWindow) return;
    uint32_t dword = EmuDwordOf(offset);
    WriteDword(dword, EmuNarrowWrite(Peek(dword), offset, width, value));
}

uint32_t EmuHalvModel::ReadDword(uint32_t offset) {
    // The buffer window has no side effects: the common case of a mailbox answer read a dword at a time.
    if (offset - halvreg::kWindow < halvreg::kWindowBytes) return Window_[(offset - halvreg::kWindow) / 4];
    if (offset == halvreg::kSpiReadData) return SpiReadData();
    if (offset == kHalvLinkStatusRegister) return HalvLinkStatusRegister(*this);
    if (uint32_t ptp = 0; HalvPtpReadRegister(*this, offset, ptp)) return ptp;
    HalvBitBangRegisterRead(*this, offset);
    uint32_t value = Peek(offset);
    if (IsLengthRegister(offset) && CriticalError.Take() >= 0) value |= halvreg::kLengthCritical;
    return value;
}

void EmuHalvModel::WriteDword(uint32_t offset, uint32_t value) {
    // The buffer window is plain storage: a mailbox command's data is written a dword at a time.
    if (offset - halvreg::kWindow < halvreg::kWindowBytes) {
        Window_[(offset - halvreg::kWindow) / 4] = value;
        return;
    }
    if (const EmuRegisterRow* row = EmuFindRegisterRow(kHalvFixedRegisters, offset))
        value = (Peek(offset) & ~row->WriteMask) | (value & row->WriteMask);
    if (offset == halvreg::kSpiWriteData) {
        for (int i = 0; i < 4; ++i) SpiWrite_.push_back(static_cast<uint8_t>(value >> (8 * i)));
        return;
    }
    Reg(offset) = value;
    HalvPtpRegisterWritten(*this, offset, value);
    switch (offset) {
        case halvreg::kHicr:
            if ((value & halvreg::kHicrBusy) && !MailboxHung_) MailboxStart();
            break;
        case halvreg::kPfReset:
            if (value & 1) {
                ++PfResets;
                Reset();
                Registers_[halvreg::kPfReset] = 1;
                std::weak_ptr<bool> alive = Alive_;
                Host_.ScheduleAt(Host_.NowNanoseconds() + kHalvPfResetNs, [this, alive] {
                    if (!alive.expired()) Registers_[halvreg::kPfReset] = 0;
                });
            }
            break;
        case halvreg::kResetTrigger:
            if (value & 7) {
                ++ResetTriggers;
                Reset();
                if (value & 1) HalvPackageCoreReset(Adapter());  // CoreR: the firmware's core restarts
                Registers_[halvreg::kGlobalResetStatus] = 1;
                std::weak_ptr<bool> alive = Alive_;
                Host_.ScheduleAt(Host_.NowNanoseconds() + kGlobalResetNs, [this, alive] {
                    if (!alive.expired()) Registers_[halvreg::kGlobalResetStatus] = 0;
                });
                if (LoadDoneLowNs != 0) {
                    Registers_[halvreg::kLoadDone] = LoadDoneInReset;
                    const uint64_t trigger = ResetTriggers;
                    if (LoadDoneLowNs != kLoadDoneNeverBack) {
                        Host_.ScheduleAt(Host_.NowNanoseconds() + LoadDoneLowNs, [this, alive, trigger] {
                            // A later reset keeps its own time.
                            if (!alive.expired() && ResetTriggers == trigger)
                                Registers_[halvreg::kLoadDone] = PowerOn_[halvreg::kLoadDone];
                        });
                    }
                }
            }
            break;
        case halvreg::kSpiControl:
            if (value & 0x80000000u) SpiStart(value);
            break;
        default:
            HalvDataRegisterWritten(*this, offset, value);
            HalvBitBangRegisterWritten(*this, offset, value);
            SidebandRingRegisterWritten(offset);
            for (int queue = 0; queue < 2; ++queue) {
                uint32_t set = static_cast<uint32_t>(queue) * halvreg::kToolsOffset;
                if (offset == halvreg::kAdminSendTail + set) SendTailWritten(queue);
                // Reprogramming a ring's head starts it afresh.
                if (offset == halvreg::kAdminSendHead + set) Rings_[queue].Hung = false;
            }
            break;
    }
}

// ---- SPI controller over the same flash ----

void EmuHalvModel::SpiStart(uint32_t /*value*/) {
    EmuHalvAdapter& a = *Adapter_;
    uint32_t operation = Peek(halvreg::kSpiOperation), offset = Peek(halvreg::kSpiOffset),
             length = Peek(halvreg::kSpiLength);
    uint32_t result = 0;
    bool in_range = uint64_t{offset} + length <= a.Flash.size();
    if (operation == 0x11000) {
        SpiData_.clear();
        SpiPosition_ = 0;
        if (a.SpiReadFault.Take() >= 0 || !in_range || length > 64) {
            result = 0x80000000u;
        } else {
            SpiData_ = a.Flash.ReadRange(offset, length);
        }
    } else if (operation == 0x21000) {
        if (!in_range || SpiWrite_.size() < length) {
            result = 0x80000000u | (SpiWrite_.size() != length ? 0x40000000u : 0);
        } else {
            for (uint32_t i = 0; i < length; ++i) a.Flash.Program(offset + i, SpiWrite_[i]);
            a.Dirty = true;
        }
    } else if (operation == 0x41000) {
        uint32_t sector = offset & ~0xFFFu;
        if (sector >= a.Flash.size()) {
            result = 0x80000000u;
        } else {
            a.Flash.Fill(sector, std::min<size_t>(4096, a.Flash.size() - sector), 0xFF);
            a.Dirty = true;
        }
    } else {
        result = 0x80000000u;
    }
    SpiWrite_.clear();
    Registers_[halvreg::kSpiResult] = result;
    Registers_[halvreg::kSpiControl] &= ~0x80000000u;  // idle again at once
}

uint32_t EmuHalvModel::SpiReadData() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        uint8_t byte = SpiPosition_ < SpiData_.size() ? SpiData_[SpiPosition_] : 0xFF;
        ++SpiPosition_;
        value |= static_cast<uint32_t>(byte) << (8 * i);
    }
    return value;
}

// ---- base-driver register transactions ----

int32_t EmuHalvModel::BaseDriverNvmAccess(uint32_t command, uint32_t configuration, uint32_t offset, uint8_t* data,
                                          uint32_t size) {
    constexpr uint32_t kRead = 11, kWrite = 12, kRegisterTransaction = 0x100;
    if ((configuration & 0xFFF) != kRegisterTransaction || size != 4 || data == nullptr || (offset & 3) != 0)
        return KOP_HOST_EINVAL;
    if (command == kRead) {
        // A whole register dword below the flash window: no narrowing to do.
        uint32_t value = offset < halvreg::kFlashWindow ? ReadDword(offset) : ReadRegister(0, offset, 4);
        std::memcpy(data, &value, 4);
        return 0;
    }
    if (command == kWrite) {
        uint32_t value = 0;
        std::memcpy(&value, data, 4);
        if (offset < halvreg::kFlashWindow) {
            WriteDword(offset, value);
        } else {
            WriteRegister(0, offset, 4, value);
        }
        return 0;
    }
    return KOP_HOST_EINVAL;
}

}  // namespace emu

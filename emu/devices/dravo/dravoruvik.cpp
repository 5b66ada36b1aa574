/*
 * Runs Ruvik's two firmware command sets, direct and tools, from register accesses. A control
 * write with the start bit takes the command from the mailbox registers, runs it at once and
 * stores the result; later control reads decide when that result shows. The sets share the adapter
 * behind Firmware_ but have separate state, enable bits and fault knobs, and raised events queue
 * for the direct set alone. An embedded-processor reset reaches all Ruvik functions of the adapter
 * and takes their sets down and up by scheduled callbacks. The register rows lead here and pass
 * flash accesses to an SPI controller over the adapter's flash.
 */
#include "devices/dravo/dravoruvik.h"

#include <algorithm>

#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravoruvik_image.h"
#include "devices/halv/halvcommand.h"
#include "devices/halv/halvregs.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint16_t kRuvikOpGetEvent = 0x0014;
constexpr uint32_t kRuvikMaxPolls = 1'000'000;
constexpr uint64_t kEmpResetAnswerNs = 1000;  // the sets go down this long after the 0x0709 answer
constexpr uint64_t kEmpResetDefaultMs = 2000, kEmpResetMaxMs = 3'600'000;

// Indexed by SetId, as are Fault, Busy and Sets_, so direct must stay first; the key names in the
// constructor follow the same order.
constexpr EmuHalvMailbox kRuvikBoxes[2] = {
    {ruvikreg::kDirectDescriptor, ruvikreg::kDirectEvent, ruvikreg::kDirectWindow},
    {ruvikreg::kToolsDescriptor, ruvikreg::kToolsEvent, ruvikreg::kToolsWindow, ruvikreg::kClaimTime},
};
// Where 0x0014 delivers an event: the event area, as a descriptor word set of its own.
constexpr EmuHalvMailbox kRuvikEventBox{ruvikreg::kDirectEvent, ruvikreg::kDirectEvent, ruvikreg::kDirectWindow};

// The function's register file as a mailbox's registers.
class RuvikMailboxRegisters final : public EmuHalvMailboxRegisters {
public:
    explicit RuvikMailboxRegisters(EmuDravoModel& model) : Model_(model) {}
    uint32_t Peek(uint32_t offset) const override { return Model_.Peek(offset); }
    void Poke(uint32_t offset, uint32_t value) override { Model_.Poke(offset, value); }

private:
    EmuDravoModel& Model_;
};

// The values are positions in the name list the constructor gives EmuReadFaultKnob, and Take()
// returns such a position, so the two orders must match.
enum RuvikFaultShape { kRuvikStuck, kRuvikStalled, kRuvikNoResult, kRuvikBadOpcode };

constexpr uint32_t kSpiCommand = spictl::kCommand, kSpiAddress = spictl::kAddress, kSpiLength = spictl::kLength,
                   kSpiWriteFifo = spictl::kWriteFifo, kSpiReadFifo = spictl::kReadFifo, kSpiStart = spictl::kStart,
                   kSpiStatus = spictl::kStatus;
constexpr uint32_t kSpiBlock = 64;

// NVM commands, which a blank NVM does not serve.
constexpr uint16_t kRuvikNvmOpcodes = 0x0700, kRuvikOpcodeGroup = 0xFF00;

}  // namespace

EmuDravoRuvik::EmuDravoRuvik(EmuDravoModel& model, const EmuFunctionDesc& desc) : Model_(model) {
    const uint16_t device_id = model.Adapter().DeviceId;
    Firmware_ = model.Host().Component<EmuHalvAdapters>().ForFunction(desc, device_id, "ruvik", DravoRuvikImageKeys);
    CompletionPolls = static_cast<uint32_t>(desc.GetNumber("aci_polls", 0, kRuvikMaxPolls));
    const char* const fault_keys[2] = {"direct_fault", "tools_fault"};
    const char* const busy_keys[2] = {"direct_busy", "tools_busy"};
    for (int set = 0; set < 2; ++set) {
        Fault[set] = EmuReadFaultKnob(desc, fault_keys[set], {"stuck", "stalled", "noresult", "badopcode"});
        Busy[set] = EmuReadFaultKnob(desc, busy_keys[set], {"busy"});
    }
    ClaimRewrite = EmuReadFaultKnob(desc, "claim_rewrite", {"rewritten"});
    ToolsOff = EmuReadFaultKnob(desc, "tools_off", {"off"});
    EmpResetHang = EmuReadFaultKnob(desc, "empr_hang", {"never"});
    EmpResetNs = desc.GetNumber("empr_ms", kEmpResetDefaultMs, kEmpResetMaxMs) * 1'000'000;
    NvmResetLevel = static_cast<uint8_t>(desc.GetNumber("nvm_reset_level", 1, 3));
    NvmBlankKey_ = desc.GetFlag("nvm_blank", false);
    Spi_ = DravoRuvikSpiMake(*this, *Firmware_, desc);
    DravoRuvikCapsReadKeys(desc, *this, *Firmware_);
    DravoRuvikLinkReadKeys(desc, PfNumber(), *Firmware_);
    Link.ReportedPhyTypes = desc.GetNumber("link_phy_types", 0);
    DravoRuvikAltRamReadKeys(desc, Fw, device_id);
    DravoRuvikBitBangReadKeys(desc, *this, *Firmware_);

    EmuRegFile& regs = model.Regs();
    for (const auto& [offset, value] : HalvFirmwareStatusRegisters(*Firmware_)) regs.Poke(offset, value);
    regs.Poke(halvreg::kAssignedDeviceId, Firmware_->DeviceId);
    if (NvmBlankKey_) regs.Poke(halvreg::kFlashAccess, 0);  // the firmware found no valid NVM
    if (desc.Has("fw_state")) {
        const uint32_t state = static_cast<uint32_t>(desc.GetNumber("fw_state", 0, 0xFF));
        regs.Poke(halvreg::kFirmwareState, halvreg::kRecoveryState.With(regs.Peek(halvreg::kFirmwareState), state));
    }
    regs.Poke(ruvikreg::kToolsEnable, ruvikreg::kEnabled.With(0, desc.GetFlag("csr", true) ? 1 : 0));
    regs.Poke(ruvikreg::kHicr, ruvikreg::kEnabled.With(0, desc.GetFlag("aci", true) ? 1 : 0));
    regs.Poke(ruvikreg::kClaimWord, static_cast<uint32_t>(desc.GetNumber("mailbox_owner", 0xFFFFFFFF, 0xFFFFFFFF)));
    if (desc.Has("mailbox_claim_time") && desc.Has("mailbox_claim_age"))
        desc.Refuse("mailbox_claim_time, mailbox_claim_age: one or the other");
    const uint64_t claim_age = desc.GetNumber("mailbox_claim_age", 0, 0xFFFFFFFF);
    if (desc.Has("mailbox_claim_time")) {
        regs.Poke(ruvikreg::kClaimTime, static_cast<uint32_t>(desc.GetNumber("mailbox_claim_time", 0, 0xFFFFFFFF)));
    } else if (desc.Has("mailbox_owner")) {
        // The age counts back from the host's wall clock: at 1,000,000 an age of 30 stores
        // 999,970. The difference is taken in 64 bits and then cut to the register's 32.
        regs.Poke(ruvikreg::kClaimTime, static_cast<uint32_t>(static_cast<uint64_t>(model.Host().WallClock()) - claim_age));
    }
}

// The constructor uses Firmware_ directly, before this step. Code that needs the materialised
// adapter or its flash controller must come through Adapter() or Spi().
EmuHalvAdapter& EmuDravoRuvik::Adapter() {
    Firmware_->Materialise();
    return *Firmware_;
}

EmuSpiController& EmuDravoRuvik::Spi() {
    Firmware_->Materialise();
    return *Spi_;
}

// Commands the newest generation's firmware answers beyond, or otherwise than, the 100G firmware.
const EmuHandlerIndex<EmuHalvHandler>& DravoRuvikHandlers() {
    static const EmuHandlerIndex<EmuHalvHandler> index{DravoRuvikCapsHandlers(), DravoRuvikNvmHandlers(),
                                                       DravoRuvikFwLogHandlers(), DravoRuvikLinkHandlers()};
    return index;
}

const EmuHandlerIndex<EmuHalvHandler>* EmuDravoRuvik::OwnHandlers() const { return &DravoRuvikHandlers(); }

uint32_t EmuDravoRuvik::PfNumber() const { return Model_.Pci().Location.Function & 7; }

EmuHost& EmuDravoRuvik::Host() { return Model_.Host(); }

// The embedded-processor reset: every function of the adapter loses what its sets had under way, and,
// a moment after the answer, both sets read disabled until the firmware is back (EmpResetNs later, or
// never with the empr_hang knob).
void EmuDravoRuvik::StartEmpReset() {
    // Taken once before the loop, so one firing of the knob holds down all the functions instead
    // of being spent on the first.
    const bool hang = EmpResetHang.Take() >= 0;
    const uint64_t down = Host().NowNanoseconds() + kEmpResetAnswerNs;
    for (EmuDravoModel* member : Model_.Adapter().Members) {
        if (!member->Ruvik) continue;
        EmuDravoRuvik& ruvik = *member->Ruvik;
        ruvik.Reset();
        ++ruvik.EmpResets;
        // The callbacks may run after the function is gone. They hold a plain reference to it, so
        // each checks this token before touching it.
        std::weak_ptr<bool> alive = ruvik.Alive_;
        Host().ScheduleAt(down, [&ruvik, alive] {
            if (!alive.expired()) ruvik.SetInterfaceEnabled(false);
        });
        if (hang) continue;
        // Counted from the moment the sets go down, with the delay of the function that started
        // the reset: by default 2,000,001,000 ns from now for all of them.
        Host().ScheduleAt(down + EmpResetNs, [&ruvik, alive] {
            if (!alive.expired()) ruvik.SetInterfaceEnabled(true);
        });
    }
}

// Going down, it records the enable bit of both sets before clearing them. Coming up, it sets a
// bit only where that record has it, so a set configured off with csr or aci stays off. The record
// is made on the way down, so a disable has to come before an enable.
void EmuDravoRuvik::SetInterfaceEnabled(bool enabled) {
    EmuRegFile& regs = Model_.Regs();
    if (!enabled) {
        EnabledAtReset_[kTools] = ruvikreg::kEnabled.Get(regs.Peek(ruvikreg::kToolsEnable)) != 0;
        EnabledAtReset_[kDirect] = ruvikreg::kEnabled.Get(regs.Peek(ruvikreg::kHicr)) != 0;
    }
    regs.Poke(ruvikreg::kToolsEnable,
              ruvikreg::kEnabled.With(regs.Peek(ruvikreg::kToolsEnable), enabled && EnabledAtReset_[kTools] ? 1 : 0));
    regs.Poke(ruvikreg::kHicr, ruvikreg::kEnabled.With(regs.Peek(ruvikreg::kHicr), enabled && EnabledAtReset_[kDirect] ? 1 : 0));
}

// Drops hung and polling states along with undelivered events, which lets a hung set start
// commands again. Registers, counters and ToolsTrail stay. Assigning in place keeps the SetState
// reference in Start good if the command it runs causes a reset.
void EmuDravoRuvik::Reset() {
    Sets_[kDirect] = Sets_[kTools] = SetState{};
    Events_.clear();
}

// Returns false and drops the new event for the tools set, or once kMaxEvents are waiting; events
// already queued keep their place.
bool EmuDravoRuvik::PostEvent(int queue, const EmuHalvDescriptor& event, const std::vector<uint8_t>& data) {
    if (queue != kDirect || Events_.size() >= kMaxEvents) return false;
    Events_.push_back({event, data});
    return true;
}

// Reading changes state, as it uses up completion polls and knob counts. A hung set is tested
// first and answers its held bits until a reset. Otherwise the register may already hold the
// result, which the poll count hides: with aci_polls=2, two reads after a command show the start
// bit and the third shows the result.
uint32_t EmuDravoRuvik::ReadControl(SetId set, uint32_t stored) {
    SetState& s = Sets_[set];
    uint32_t value = stored;
    if (set == kDirect) {
        DravoRuvikFollowWire(*this);  // a change on the wire shows as a pending link event
        value = ruvikreg::kEventPending.With(value, Events_.empty() ? 0 : 1);
    }
    if (s.Hung) return (value & ~ruvikreg::kResultBits) | s.HeldBits;
    if (s.PollsLeft > 0) {
        --s.PollsLeft;
        return (value & ~ruvikreg::kResultBits) | ruvikreg::kStart.Mask();
    }
    if (!ruvikreg::kStart.Get(value) && Busy[set].Take() >= 0) value |= ruvikreg::kStart.Mask();
    return value;
}

void EmuDravoRuvik::WriteControl(SetId set, uint32_t value) {
    EmuRegFile& regs = Model_.Regs();
    const uint32_t at = set == kDirect ? ruvikreg::kHicr : ruvikreg::kToolsControl;
    const uint32_t stored = regs.Peek(at);
    // The writer can change the result bits alone; the rest, such as the enable bit in HICR, keeps
    // its stored value.
    regs.Poke(at, (stored & ~ruvikreg::kResultBits) | (value & ruvikreg::kResultBits));
    if (!ruvikreg::kStart.Get(value) || Sets_[set].Hung) return;
    const uint32_t enable = set == kDirect ? stored : regs.Peek(ruvikreg::kToolsEnable);
    if (!ruvikreg::kEnabled.Get(enable)) return;  // the firmware does not serve the set: bit 1 stays
    Start(set);
}

// When the claim_rewrite knob fires, the register keeps one more than was written, so writing 100
// leaves 101 and a writer that reads its time back finds a different one.
void EmuDravoRuvik::ClaimTimeWritten(uint32_t value) {
    Model_.Regs().Poke(ruvikreg::kClaimTime, ClaimRewrite.Take() >= 0 ? value + 1 : value);
}

void EmuDravoRuvik::ClaimWordWritten(uint32_t value) {
    Model_.Regs().Poke(ruvikreg::kClaimWord, value);
    if (value == 0xFFFFFFFF && ToolsTrail.size() < kMaxTrail) ToolsTrail.push_back({.ClaimFreed = true});
}

// Hands over the oldest event by making its descriptor the command's answer; the delivered flag
// tells Start to write it to the event area. With an empty queue the command's descriptor is left
// as it was.
EmuHalvAnswer EmuDravoRuvik::DeliverEvent(EmuHalvMailboxCommand& command, bool& delivered) {
    EmuHalvAnswer answer;
    delivered = !Events_.empty();
    if (!delivered) return answer;  // the command answers itself: nothing delivered
    Event event = std::move(Events_.front());
    Events_.pop_front();
    const uint16_t flags = command.Descriptor.Flags;
    command.Descriptor = event.Descriptor;
    command.Descriptor.Flags = flags;
    // A 48-byte event for a command with room for 32 is cut to 32, and DataLength reports 32. The
    // event has already left the queue, so the rest cannot be fetched later.
    event.Data.resize(std::min<size_t>(event.Data.size(), command.Capacity));
    command.Descriptor.DataLength = static_cast<uint16_t>(event.Data.size());
    answer.ReturnsData = !event.Data.empty();
    answer.Data = std::move(event.Data);
    return answer;
}

void EmuDravoRuvik::Start(SetId set) {
    SetState& s = Sets_[set];
    RuvikMailboxRegisters registers(Model_);
    EmuHalvMailboxCommand command = HalvMailboxTake(registers, kRuvikBoxes[set]);
    ++Commands[set];
    LastCommand[set] = command.Descriptor;
    if (set == kTools && ToolsTrail.size() < kMaxTrail) ToolsTrail.push_back({.Command = command.Descriptor});
    const int fault = Fault[set].Take();
    if (fault == kRuvikStuck || fault == kRuvikStalled) {
        s.Hung = true;
        // Both shapes leave the command unrun and the start bit held; stalled holds the answered
        // bit as well.
        s.HeldBits = ruvikreg::kStart.Mask() | (fault == kRuvikStalled ? ruvikreg::kAnswered.Mask() : 0);
        return;
    }
    bool event = false;
    EmuHalvAnswer answer;
    if (set == kDirect && command.Descriptor.Opcode == kRuvikOpGetEvent) {
        answer = DeliverEvent(command, event);
    } else if ((command.Descriptor.Opcode & kRuvikOpcodeGroup) == kRuvikNvmOpcodes && NvmBlank()) {
        // The group is the opcode's high byte: 0x0709 & 0xFF00 is 0x0700, so on a blank NVM that
        // command gets this return value without reaching HalvRunCommand.
        command.Descriptor.ReturnValue = kHalvRcWrongMode;
    } else {
        answer = HalvRunCommand(*this, command.Descriptor, command.Input, command.Capacity);
    }
    if (!answer.Answered) {
        // A command that gives no answer leaves the set as the stuck fault does, busy until Reset.
        s.Hung = true;
        s.HeldBits = ruvikreg::kStart.Mask();
        return;
    }
    // Changed after the command ran, so its effects are real and just the opcode in the answer is
    // off by one: 0x0709 comes back as 0x070A.
    if (fault == kRuvikBadOpcode) command.Descriptor.Opcode = static_cast<uint16_t>(command.Descriptor.Opcode + 1);
    const bool in_words = HalvMailboxAnswer(registers, event ? kRuvikEventBox : kRuvikBoxes[set], command.Descriptor, answer);
    // An answer that did not go into the set's own words, and a delivered event, are flagged as
    // lying in the event area.
    uint32_t result = in_words && !event ? ruvikreg::kAnswered.Mask() : ruvikreg::kInEventArea.Mask();
    if (fault == kRuvikNoResult) result = 0;
    // Events the command raised queue behind it (the tools set takes none).
    for (const auto& raised : answer.Events) PostEvent(set, raised.Descriptor, raised.Data);
    const uint32_t at = set == kDirect ? ruvikreg::kHicr : ruvikreg::kToolsControl;
    // Replacing all the result bits also clears the start bit, which marks the command as
    // finished; the noresult fault therefore ends with neither result bit set.
    Model_.Regs().Poke(at, (Model_.Peek(at) & ~ruvikreg::kResultBits) | result);
    s.PollsLeft = CompletionPolls;
}

// ---- registers ----

namespace {

// On other generations the rows store what is written, as a register without a row.
template <EmuDravoRuvik::SetId Set>
uint32_t RuvikControlRead(EmuDravoModel& f, EmuRegAt, uint32_t stored) {
    return f.Ruvik ? f.Ruvik->ReadControl(Set, stored) : stored;
}
template <EmuDravoRuvik::SetId Set>
void RuvikControlWrite(EmuDravoModel& f, EmuRegAt at, uint32_t value) {
    if (f.Ruvik) return f.Ruvik->WriteControl(Set, value);
    f.Regs().Poke(at.Offset, value);
}

// The flash controller's registers; on other generations they hold what is written.
uint32_t RuvikSpiRead(EmuDravoModel& f, EmuRegAt at, uint32_t stored) {
    return f.Ruvik ? f.Ruvik->Spi().Read(at.Offset) : stored;
}
void RuvikSpiWrite(EmuDravoModel& f, EmuRegAt at, uint32_t value) {
    if (f.Ruvik) return f.Ruvik->Spi().Write(at.Offset, value);
    f.Regs().Poke(at.Offset, value);
}

// With this flag the write hook does the storing, so the hooks' branches for other generations
// Poke the value themselves.
constexpr uint32_t kSpiFlags = kEmuRegHookStores;
const EmuDravoRegRow kRuvikRows[] = {
    {.Name = "SPI start", .Offset = kSpiStart, .Flags = kSpiFlags, .Read = RuvikSpiRead, .Write = RuvikSpiWrite},
    {.Name = "SPI status", .Offset = kSpiStatus, .Flags = kSpiFlags, .Read = RuvikSpiRead, .Write = RuvikSpiWrite},
    {.Name = "SPI command", .Offset = kSpiCommand, .Flags = kSpiFlags, .Read = RuvikSpiRead, .Write = RuvikSpiWrite},
    {.Name = "SPI address", .Offset = kSpiAddress, .Flags = kSpiFlags, .Read = RuvikSpiRead, .Write = RuvikSpiWrite},
    {.Name = "SPI length", .Offset = kSpiLength, .Flags = kSpiFlags, .Read = RuvikSpiRead, .Write = RuvikSpiWrite},
    {.Name = "SPI write FIFO",
     .Offset = kSpiWriteFifo,
     .Flags = kSpiFlags,
     .Read = RuvikSpiRead,
     .Write = RuvikSpiWrite},
    {.Name = "SPI read FIFO", .Offset = kSpiReadFifo, .Flags = kSpiFlags, .Read = RuvikSpiRead, .Write = RuvikSpiWrite},
    {.Name = "tools claim word",
     .Offset = ruvikreg::kClaimWord,
     .Flags = kEmuRegHookStores,
     .Write =
         [](EmuDravoModel& f, EmuRegAt at, uint32_t value) {
             if (f.Ruvik) return f.Ruvik->ClaimWordWritten(value);
             f.Regs().Poke(at.Offset, value);
         }},
    {.Name = "tools claim time",
     .Offset = ruvikreg::kClaimTime,
     .Flags = kEmuRegHookStores,
     .Write =
         [](EmuDravoModel& f, EmuRegAt at, uint32_t value) {
             if (f.Ruvik) return f.Ruvik->ClaimTimeWritten(value);
             f.Regs().Poke(at.Offset, value);
         }},
    {.Name = "tools control",
     .Offset = ruvikreg::kToolsControl,
     .Flags = kEmuRegHookStores,
     .Read = RuvikControlRead<EmuDravoRuvik::kTools>,
     .Write = RuvikControlWrite<EmuDravoRuvik::kTools>},
    {.Name = "tools enable",
     .Offset = ruvikreg::kToolsEnable,
     .Flags = kEmuRegHookStores,
     .Read =
         [](EmuDravoModel& f, EmuRegAt, uint32_t stored) {
             // The knob changes the answer alone: WriteControl looks at the stored bit, so tools
             // commands still run while this reads disabled.
             return f.Ruvik && f.Ruvik->ToolsOff.Take() >= 0 ? stored & ~ruvikreg::kEnabled.Mask() : stored;
         },
     .Write =
         [](EmuDravoModel& f, EmuRegAt at, uint32_t value) {
             // On Ruvik the write is dropped, so here the bit moves through the constructor and
             // SetInterfaceEnabled alone.
             if (!f.Ruvik) f.Regs().Poke(at.Offset, value);
         }},
    {.Name = "HICR",
     .Offset = ruvikreg::kHicr,
     .Flags = kEmuRegHookStores,
     .Read = RuvikControlRead<EmuDravoRuvik::kDirect>,
     .Write = RuvikControlWrite<EmuDravoRuvik::kDirect>},
};

}  // namespace

EmuDravoRegRows DravoRuvikRegisterRows() { return kRuvikRows; }

// The callbacks hold references to the function and the adapter, so both must outlive the
// controller.
std::unique_ptr<EmuSpiController> DravoRuvikSpiMake(EmuDravoRuvik& function, EmuHalvAdapter& adapter,
                                                    const EmuFunctionDesc& desc) {
    const EmuSpiControllerLayout layout = EmuAdapterSpiLayout(kSpiBlock);
    EmuSpiControllerFlash flash;
    flash.Bytes = &adapter.Flash;
    flash.Open = [&function] { return function.NvmBlank(); };
    flash.Program = [&adapter](uint32_t at, uint8_t byte) { adapter.Flash.Program(at, byte); };
    flash.Changing = [&adapter] { adapter.ClaimForWrite(); };  // under the store's lock, on what another run kept
    flash.Changed = [&adapter] { adapter.Dirty = true; };
    return std::make_unique<EmuSpiController>(function.Host(), layout, std::move(flash), desc);
}

}  // namespace emu

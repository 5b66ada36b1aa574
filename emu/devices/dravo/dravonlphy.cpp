// The nl PHY of the 10G model (dravonlphy.h).
#include "devices/dravo/dravonlphy.h"

#include "devices/dravo/dravoi2c.h"
#include "devices/dravo/dravomodel.h"
#include "emuhost.h"
#include "emupci.h"

namespace emu {

namespace {

// Answers MDIO clause 45 accesses from a register map, with special handling for the reset, link
// and bridge registers. MakeDravoNlPhy sets up identity, link, faults and cage. A write to the
// control or command register starts a reset or a bridge read, and later status reads move it
// towards its end. Reads therefore change state, and their number and order matter.
constexpr uint32_t kNlPhyId = 0x03429050;
constexpr uint16_t kNlPhyXsReset = 0x8000;
constexpr uint16_t kNlBridgeBusy = 3, kNlBridgeDone = 1, kNlBridgeFailed = 2;

// Packs both numbers into one map key: device 1, register 0xC30A gives 0x1C30A.
constexpr uint32_t NlKey(uint32_t device, uint32_t reg) { return (device & 0x1F) << 16 | (reg & 0xFFFF); }
constexpr uint32_t kNlXsControl = NlKey(4, 0), kNlLinkStatus = NlKey(1, 0xC79F), kNlLinkFault = NlKey(1, 0xC00C),
                   kNlBridgeCommand = NlKey(1, 0xC30A), kNlBridgeStatus = NlKey(1, 0xC30C),
                   kNlBridgeData = NlKey(1, 0xC30B);

}  // namespace

// Without a clock the delay is taken as over.
bool EmuDravoNlPhy::LinkNow() const { return LinkUp && (!Now || Now() >= LinkAfterNs); }

uint16_t EmuDravoNlPhy::Read45(uint32_t device, uint32_t reg) {
    const uint32_t key = NlKey(device, reg);
    if (key == kNlXsControl) {
        // Taken before the count drops, so ResetReads = 2 shows bit 15 on two reads and clears it
        // on the third.
        const bool pending = ResetStuck_ || ResetReadsLeft_ > 0;
        if (ResetReadsLeft_ > 0) --ResetReadsLeft_;
        const uint16_t value = Registers[key];
        return static_cast<uint16_t>(pending ? value | kNlPhyXsReset : value & ~kNlPhyXsReset);
    }
    if (key == kNlLinkStatus) {
        ++LinkStatusReads;
        const bool link = LinkNow();
        // A fall is noticed only when a read sees it; one that recovers between two reads leaves
        // no trace.
        if (LastLink_ && !link) LatchedLow_ = true;
        LastLink_ = link;
        const bool shown = link && !LatchedLow_;
        LatchedLow_ = false;
        return shown ? 1 : 0;
    }
    if (key == kNlLinkFault) return LinkFault ? 1 : 0;
    if (key == kNlBridgeStatus) {
        // A finished, failed or idle state is returned as it stands, and a stuck one stays at 3.
        if (BridgeState_ != kNlBridgeBusy || BridgeStuck_) return BridgeState_;
        if (BridgeBusyLeft_ > 0) {
            --BridgeBusyLeft_;
            return kNlBridgeBusy;
        }
        BridgeState_ = kNlBridgeDone;
        return BridgeState_;
    }
    if (key == kNlBridgeData) return static_cast<uint16_t>(BridgeData_ << 8);
    auto it = Registers.find(key);
    return it == Registers.end() ? 0 : it->second;
}

// Command 0xA110 reads offset 0x10 at address 0xA0. The byte is fetched at once; the busy reads
// only delay when the status says so.
void EmuDravoNlPhy::BridgeStart(uint16_t command) {
    ++BridgeCommands;
    const uint8_t address = static_cast<uint8_t>(command >> 8) & 0xFE;
    const bool read = (command >> 8 & 1) != 0;
    const uint8_t offset = static_cast<uint8_t>(command);
    // Taken for every command, even one that would fail anyway. The result is the index in the
    // knob's list: 0 stuck, 1 error.
    const int fault = BridgeFault.Take();
    BridgeStuck_ = fault == 0;
    BridgeBusyLeft_ = BridgeBusyReads;
    BridgeState_ = kNlBridgeBusy;
    EmuI2cSlave* slave = Cage == nullptr ? nullptr : Cage->At(address);
    // The bridge sets the module's byte pointer and reads one byte back; a command without the read
    // bit reads nothing.
    if (fault == 1 || !read || slave == nullptr || !slave->Begin(false) || !slave->Receive(offset) ||
        !slave->Begin(true)) {
        // A stuck command stays in progress even if the access failed. BridgeData_ keeps the
        // previous byte on failure.
        if (!BridgeStuck_) BridgeState_ = kNlBridgeFailed;
        return;
    }
    BridgeData_ = slave->Send();
}

void EmuDravoNlPhy::Write45(uint32_t device, uint32_t reg, uint16_t value) {
    const uint32_t key = NlKey(device, reg);
    if (key == kNlXsControl && (value & kNlPhyXsReset)) {
        ++Resets;
        ResetStuck_ = ResetFault.Take() >= 0;
        ResetReadsLeft_ = ResetReads;
        // Bit 15 is not stored, since Read45 supplies it from the pending reset: 0x8040 is kept as
        // 0x0040.
        value &= ~kNlPhyXsReset;
    } else if (key == kNlBridgeCommand) {
        BridgeStart(value);
    }
    Registers[key] = value;
}

std::shared_ptr<EmuDravoNlPhy> MakeDravoNlPhy(EmuDravoModel& function) {
    const EmuFunctionDesc& d = function.Pci().Desc;
    auto phy = std::make_shared<EmuDravoNlPhy>();
    phy->Registers[NlKey(1, 2)] = static_cast<uint16_t>(kNlPhyId >> 16);
    phy->Registers[NlKey(1, 3)] = static_cast<uint16_t>(kNlPhyId);
    phy->ResetFault = EmuReadFaultKnob(d, "phy_reset_fault", {"stuck"});
    const std::string link = d.Get("nl_link", "up");
    if (link != "up" && link != "down" && link != "fault") d.Refuse("nl_link must be up, down or fault");
    phy->LinkUp = link != "down";
    phy->LinkFault = link == "fault";
    EmuHost& host = function.Host();
    // Holds the host by reference, so the host must outlive any use of this clock.
    phy->Now = [&host] { return host.NowNanoseconds(); };
    // Milliseconds to nanoseconds, counted from the making of the PHY.
    phy->LinkAfterNs = host.NowNanoseconds() + d.GetNumber("nl_link_after_ms", 0, 600'000) * 1'000'000;
    phy->BridgeBusyReads = static_cast<uint32_t>(d.GetNumber("nl_i2c_busy_reads", 1, 1000));
    phy->BridgeFault = EmuReadFaultKnob(d, "nl_i2c_fault", {"stuck", "error"});
    phy->Cage = &DravoI2c(function).Bus;
    return phy;
}

}  // namespace emu

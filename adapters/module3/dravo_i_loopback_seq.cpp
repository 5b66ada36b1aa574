// Adapter module 3: the loopback sequences of each depth (MAC, PHY, transceiver or analog core,
// external) per generation and port kind, entering and leaving.
#include <array>
#include <cstdint>

#include "dravo_api.h"
#include "dravo_i.h"
#include "dravo_i_loopback.h"
#include "dravo_i_loopback_io.h"
#include "dravo_nerit_link.h"
#include "dravo_ruvik_phy.h"
#include "kop.h"

namespace dravo_loopback {

namespace {

// Clears bits 15:12 and bit 0 and keeps the rest, so a new mode can be ORed in without leftovers
// of the one before it.
constexpr uint32_t kAutocLoopbackKeep = ~0xF001u;
constexpr uint32_t kAutocMacLoopback = 0x1001;  // restart, force link up
constexpr uint32_t kAutocTenGig = 0x2000;
constexpr uint32_t kAutocLinkModeKeep = ~0xF000u;
constexpr uint32_t kAutocRestart = 0x1000;
// Bits 15:13 alone: the restart bit 12 is left out because the clearing sequences OR it in
// themselves, whatever the saved value held.
constexpr uint32_t kAutocSavedModeMask = 0xE000;
// Already holds the restart bit 0x1000, so the write that selects the mode also starts it.
constexpr uint32_t kAutocTransceiverMode = 0x7000;
constexpr uint32_t kForcedOneGig = 0x20;

constexpr uint8_t kOlvanAnalogSerdes = 0x07;
constexpr uint8_t kOlvanAnalogSerdesLoopback = 0x10;

constexpr uint8_t kNeritAnalogPowerControl = 0x00;
constexpr uint8_t kNeritAnalogPowerLoopback = 0x01;

constexpr uint16_t kSarvoSystemLoopbackSet = 0x803;
// The exact complement of 0x803: clearing takes away bits 11, 1 and 0, the same three that
// entering sets, and no others. Change the two constants together.
constexpr uint16_t kSarvoSystemLoopbackKeep = 0xF7FC;
constexpr uint32_t kSarvoLinkHoldReg = 0xC485;  // MMD 3
constexpr uint16_t kSarvoLinkHoldValue = 0x14;
// With 100 us between polls the wait for the link is bounded at about 20 ms, plus the time the
// link queries take.
constexpr uint32_t kSarvoLinkPolls = 200;
constexpr uint32_t kSarvoLinkPollUs = 100;
constexpr uint32_t kPhyStateReg = 51216;  // MMD 7: bits 13:9 the PHY state
constexpr uint16_t kPhyStateShift = 9;
constexpr uint16_t kPhyStateMask = 0x1F;
constexpr uint16_t kPhyStateAutoneg = 2;
constexpr uint16_t kPhyStateExternalLoopback = 4;
constexpr uint32_t kExternalClearSettleMs = 2000;
constexpr uint32_t kTnPhyLoopbackSettleMs = 4000;

// Sideband registers of the embedded variants (target 0 unless named).
constexpr uint32_t kSbKrLoopback = 0x400;
constexpr uint32_t kSbSfpLoopback = 0x800;
constexpr uint32_t kSbLinkControl = 0x5054;
// Drops the top four bits, which the two gigabit values below replace as a whole. Both carry the
// start bit 31 and differ in bits 30:29, which are 01 for loopback and 10 for normal operation.
constexpr uint32_t kSbLinkControlKeep = 0x0FFFFFFF;
constexpr uint32_t kSbLinkControlGigLoopback = 0xA0000000;
constexpr uint32_t kSbLinkControlGigNormal = 0xC0000000;
constexpr uint32_t kSbLinkControlStart = 0x80000000;
constexpr uint32_t kSbLinkControlRemote = 0x40;
// Wider than the bit that is set: entering sets bit 6, while clearing takes away bits 6 and 5
// together.
constexpr uint32_t kSbLinkControlRemoteMask = 0x60;
constexpr uint32_t kSbSerdes = 0x5900;
constexpr uint32_t kSbSerdesDefault = 0x254;
constexpr uint32_t kSbSerdesStart = 0x80000000;
constexpr uint32_t kSbPcsControl = 0x4100;
constexpr uint32_t kSbPcsLoopback = 0x600;
constexpr uint32_t kSbPcsRestart = 0x400;
constexpr uint32_t kSbSpeedControl = 0x420C;
// Clears bit 29 and bits 10:8. Loopback then puts 100 in bits 10:8 and leaves bit 29 at zero;
// normal operation sets bit 29 and leaves 10:8 at zero. Without the mask, switching would leave
// both settings present.
constexpr uint32_t kSbSpeedKeep = 0xDFFFF8FF;
constexpr uint32_t kSbSpeedLoopback = 0x400;
constexpr uint32_t kSbSpeedNormal = 0x20000000;
constexpr uint32_t kSbSpeedRestart = 0x80000000;
constexpr uint32_t kSbRxTrain = 0x4B00;
constexpr uint32_t kSbRxTrainBit = 0x4;
constexpr uint32_t kSbTxControl = 0x4C18;
constexpr uint32_t kSbTxControlBit = 0x40;
constexpr uint32_t kSbSfpDfe = 0x4228;
constexpr uint32_t kSbSfpDfeBit = 0x8;
constexpr uint32_t kSbSfpEq = 0x4294;
constexpr uint32_t kSbSfpEqBit = 0x80;
constexpr uint32_t kSbSfpPower = 0x4224;
constexpr uint32_t kSbSfpPowerBit = 0x400000;
constexpr uint32_t kSbKx4Lane = 0x4C;  // target 2
// Same scheme as the speed control: bit 29 and bits 11:8 are cleared, then loopback writes 1011
// into 11:8 and normal operation sets bit 29.
constexpr uint32_t kSbKx4LaneKeep = 0xDFFFF0FF;
constexpr uint32_t kSbKx4LaneLoopback = 0xB00;
constexpr uint32_t kSbKx4LaneNormal = 0x20000000;
// The wait for the link-control start bit to clear: 1,000 reads 10 us apart.
constexpr uint32_t kSbStartPolls = 1000;
// The last read is not followed by a delay, so a timeout comes after 999 delays, about 10 ms.
constexpr uint32_t kSbStartPollUs = 10;

// Compared with the complete layer mask, not tested as a bit: a port that reports 0x50, both
// layers at once, matches neither value.
constexpr uint64_t kLayerSfpSr = 0x40;
constexpr uint64_t kLayerSfpLr = 0x10;

// One analog write. Rows are order dependent, because a register number means something else in
// another bank: 0x0B appears once after bank 0x07 is selected and again after bank 0x0D.
struct AnalogWriteRow {
    uint8_t reg;
    uint8_t value;
};
// Analog settings of nerit's SFP port for an external loopback, and its defaults; register 0x01
// selects the bank of the writes after it.
constexpr std::array<AnalogWriteRow, 34> kNeritExternalAnalog{{
    {0x01, 0x04}, {0x79, 0x00}, {0x82, 0xFC}, {0x01, 0x07}, {0x03, 0x40}, {0x07, 0x00}, {0x0B, 0x20},
    {0x0F, 0x20}, {0x13, 0x20}, {0x17, 0x20}, {0x1B, 0x00}, {0x1F, 0x20}, {0x23, 0x20}, {0x27, 0x00},
    {0x2B, 0x20}, {0x2F, 0x20}, {0x33, 0x20}, {0x37, 0x20}, {0x3B, 0x20}, {0x01, 0x0D}, {0x02, 0x08},
    {0x05, 0x08}, {0x08, 0x08}, {0x0B, 0x08}, {0x0E, 0x08}, {0x11, 0x08}, {0x14, 0x08}, {0x17, 0x08},
    {0x1A, 0x08}, {0x1D, 0x08}, {0x20, 0x10}, {0x23, 0x18}, {0x26, 0x18}, {0x29, 0x18},
}};
// Lists the same registers in the same order as the external table, so writing it overwrites each
// value that table set. In banks 0x07 and 0x0D the defaults are the external values with bit 7
// added, for example 0x20 becomes 0xA0; the two bank 0x04 values differ freely. A row added to one
// table needs its partner here.
constexpr std::array<AnalogWriteRow, 34> kNeritDefaultAnalog{{
    {0x01, 0x04}, {0x79, 0x34}, {0x82, 0x18}, {0x01, 0x07}, {0x03, 0xC0}, {0x07, 0x80}, {0x0B, 0xA0},
    {0x0F, 0xA0}, {0x13, 0xA0}, {0x17, 0xA0}, {0x1B, 0x80}, {0x1F, 0xA0}, {0x23, 0xA0}, {0x27, 0x80},
    {0x2B, 0xA0}, {0x2F, 0xA0}, {0x33, 0xA0}, {0x37, 0xA0}, {0x3B, 0xA0}, {0x01, 0x0D}, {0x02, 0x88},
    {0x05, 0x88}, {0x08, 0x88}, {0x0B, 0x88}, {0x0E, 0x88}, {0x11, 0x88}, {0x14, 0x88}, {0x17, 0x88},
    {0x1A, 0x88}, {0x1D, 0x88}, {0x20, 0x90}, {0x23, 0x98}, {0x26, 0x98}, {0x29, 0x98},
}};

// Writes the rows strictly in table order and does not look at their statuses. Both users call it
// while holding the analog semaphore, which keeps the bank selection and the writes after it
// together. It ends with bank 0x0D selected, so later code has to select its own bank.
void WriteAnalogList(KOP_ADAPTER_HANDLE handle, const std::array<AnalogWriteRow, 34>& list) {
    for (const AnalogWriteRow& row : list) AnalogWrite(handle, row.reg, row.value);
}

// A read-modify-write that keeps all other bits; with bits 0x1 the register becomes (reg &
// 0xFFFFFFFF) | 0x1.
void SetMacBits(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t bits) { MacUpdate(handle, reg, ~0u, bits); }
void ClearMacBits(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t bits) { MacUpdate(handle, reg, ~bits, 0); }

// Does no null check on the family state, unlike Family(), so the sequences must be entered with a
// handle that has one.
dravo_hw* Hw(KOP_ADAPTER_HANDLE handle) { return &_KopDravoGetFamilyState(handle)->hw; }
// Stores the mode in the family state, the software's own note of what is in force. It touches no
// hardware, so it belongs after the accesses that establish the mode.
void Record(KOP_ADAPTER_HANDLE handle, uint32_t mode) { _KopDravoGetFamilyState(handle)->loopback_mode = mode; }

// The role separates the port kinds of one family, so both tests are needed before a KR, SGMII or
// SFP sequence is chosen.
bool IsSarvoEmA(KOP_ADAPTER_HANDLE handle, uint32_t role) {
    return handle->MacType == KOP_DRAVO_FAMILY_SARVOEM_A && HasRole(handle, role);
}

// A sequence of checked sideband steps: the first failure ends it and is its status.
class SbSequence {
public:
    explicit SbSequence(KOP_ADAPTER_HANDLE handle) : handle_(handle) {}
    // Skips the access once an earlier step has failed and returns the object either way. A chain
    // therefore runs to its end syntactically, but the hardware sees nothing after the first
    // failure. Note that target comes last here and second in SbUpdate.
    SbSequence& Update(uint32_t reg, uint32_t keep, uint32_t set, uint32_t target = 0) {
        if (status_ == KOP_SUCCESS) status_ = SbUpdate(handle_, reg, target, keep, set);
        return *this;
    }
    SbSequence& Set(uint32_t reg, uint32_t bits) { return Update(reg, ~0u, bits); }
    SbSequence& Clear(uint32_t reg, uint32_t bits) { return Update(reg, ~bits, 0); }
    // Replaces the whole register, where Update, Set and Clear keep the other bits.
    SbSequence& Write(uint32_t reg, uint32_t value) {
        if (status_ == KOP_SUCCESS) status_ = SbWrite(handle_, reg, 0, value);
        return *this;
    }
    // The value is thrown away; what counts is that the access happens and that a failed one stops
    // the steps after it.
    SbSequence& Read(uint32_t reg) {
        uint32_t value = 0;
        if (status_ == KOP_SUCCESS) status_ = SbRead(handle_, reg, 0, &value);
        return *this;
    }
    // Waits for the link-control start bit to clear; a failed read ends the wait with its status.
    SbSequence& WaitStartCleared() {
        // The status test in the loop condition makes the wait a no-op after an earlier failure,
        // so a broken chain does not spend the timeout.
        for (uint32_t poll = 0; status_ == KOP_SUCCESS; ++poll) {
            uint32_t value = 0;
            status_ = SbRead(handle_, kSbLinkControl, 0, &value);
            if (status_ != KOP_SUCCESS || (value & kSbLinkControlStart) == 0) return *this;
            // Counts reads, not delays: at poll 999 the 1,000th read has just been done, and the
            // wait ends without another delay.
            if (poll + 1 >= kSbStartPolls) {
                KopDebugPrint(kLog, "Sideband link control did not complete\n");
                // Kept as the chain's status, so the steps after the wait are skipped and the
                // caller receives the timeout.
                status_ = KOP_TIMEOUT_ERROR;
                return *this;
            }
            KopDelayMicroseconds(kSbStartPollUs);
        }
        return *this;
    }
    uint32_t Status() const { return status_; }

private:
    KOP_ADAPTER_HANDLE handle_;
    uint32_t status_ = KOP_SUCCESS;
};

// Enters the SFP port's loopback in two rounds of the link-control start bit: the first after the
// speed and remote bits are set, the second after the PCS loopback bits. Each round waits for the
// bit to clear before going on, so the next start is not requested while the last is pending. The
// receiver, equalizer and power bits come after both rounds. A failure part way leaves the earlier
// steps in place.
uint32_t ApplySarvoEmASfpTransceiver(KOP_ADAPTER_HANDLE handle) {
    return SbSequence(handle)
        .Update(kSbSpeedControl, kSbSpeedKeep, kSbSpeedLoopback)
        .Set(kSbLinkControl, kSbLinkControlRemote)
        .Set(kSbLinkControl, kSbLinkControlStart)
        .WaitStartCleared()
        .Set(kSbSerdes, kSbSerdesStart)
        .Set(kSbPcsControl, kSbPcsLoopback)
        .Set(kSbLinkControl, kSbLinkControlStart)
        .WaitStartCleared()
        .Set(kSbSerdes, kSbSerdesStart)
        .Set(kSbSfpDfe, kSbSfpDfeBit)
        .Update(kSbSpeedControl, kSbSpeedKeep, kSbSpeedLoopback)
        .Set(kSbKrControl, kSbSfpLoopback)
        .Set(kSbRxTrain, kSbRxTrainBit)
        .Set(kSbSfpEq, kSbSfpEqBit)
        .Set(kSbSfpPower, kSbSfpPowerBit)
        .Status();
}

// Page 6 register 18 of the gigabit PHYs: the external loopback bit. The status of the last write.
uint32_t UpdateGigabitExternal(KOP_ADAPTER_HANDLE handle, bool on) {
    // Remembers the selected page, because register 22 decides what the other register numbers
    // refer to and later accesses expect the page they left. It starts at 0, so a read that stores
    // nothing leads back to page 0.
    uint16_t page = 0;
    Phy22Read(handle, kPageSelect, &page);
    Phy22Write(handle, kPageSelect, kPageExternal);
    // Turning on keeps all bits and sets 0x8; turning off keeps 0xFFF7 and sets nothing.
    Phy22Update(handle, kPageExternalReg, on ? 0xFFFF : static_cast<uint16_t>(~kPageExternalBit),
                on ? kPageExternalBit : 0);
    // Must come last: until the page is put back, ordinary clause 22 accesses would land on page
    // 6.
    return Phy22Write(handle, kPageSelect, page);
}

// Extracts the five state bits: a register value of 0x0800 gives 4, the external loopback state,
// and 0x0400 gives 2, autonegotiation. The read's status goes to the caller, who must check it
// before relying on the state.
uint16_t PhyState(KOP_ADAPTER_HANDLE handle, uint32_t* status) {
    uint16_t value = 0;
    *status = PhyRead(handle, 7, kPhyStateReg, &value);
    return static_cast<uint16_t>((value >> kPhyStateShift) & kPhyStateMask);
}

// Tovik and Sarvo copper: the PHY's external loopback bit; a failing access ends it with its status.
uint32_t ApplyCopperExternal(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kLog, "Setting external loopback for copper\n");
    uint32_t status = PhyUpdate(handle, 1, kPhyExternalLoopbackReg, 0xFFFF, kPhyExternalLoopbackBit);
    if (status != KOP_SUCCESS) return status;
    KopDebugPrint(kLog, "Applied external loopback mode.\n");
    // Reads the state back to report whether the PHY got there. A different state changes the log
    // line alone; the mode is still recorded and the answer is success.
    const uint16_t state = PhyState(handle, &status);
    if (status != KOP_SUCCESS) return status;
    KopDebugPrint(kLog, "External loopback mode %s established.\n",
                  state == kPhyStateExternalLoopback ? "" : "NOT");
    Record(handle, KOP_DRAVO_LOOPBACK_EXTERNAL);
    return KOP_SUCCESS;
}

// Sarvo holds the link after an external loopback is up.
void HoldSarvoLink(KOP_ADAPTER_HANDLE handle) {
    // Polls until the link is up or the polls run out. The state is zeroed for each poll, so a
    // query that fills in nothing counts as link down.
    for (uint32_t poll = 0; poll < kSarvoLinkPolls; ++poll) {
        KOP_LINK_STATE state{};
        KopGetLinkState(handle, &state);
        if (state.LinkEstablished != 0) break;
        KopDelayMicroseconds(kSarvoLinkPollUs);
    }
    // Written whether or not the link came up in time. ClearExternal writes 0 to the same register
    // to let go again.
    PhyWrite(handle, 3, kSarvoLinkHoldReg, kSarvoLinkHoldValue);
}

}  // namespace

// ---- MAC ----

uint32_t ApplyMac(KOP_ADAPTER_HANDLE handle) {
    // Changes the link mode or forces the link first and sets the MAC loopback bit after that. The
    // register accesses' statuses are not collected, so the answer is success on all paths.
    KopDebugPrint(KOP_DEBUG_LINK_RESET, "Entering MAC loopback\n");
    if (IsOlderGeneration(handle)) {
        // A forced speed of 0x20 gives the value 0x1001, and any other setting gives 0x3001 with
        // the 10G bit.
        const uint32_t speed = handle->LinkSettings.ForcedSpeedDuplex == kForcedOneGig ? 0 : kAutocTenGig;
        MacUpdate(handle, kAutoc, kAutocLoopbackKeep, kAutocMacLoopback | speed);
        // On nerit each rewrite of the link-mode register in these sequences is followed by a
        // pipeline reset; keep the pair together when moving code.
        if (handle->MacType == KOP_DRAVO_FAMILY_NERIT) dravo_reset_pipeline_nerit(Hw(handle));
    } else if (IsTovikOrLater(handle)) {
        // Forcing the link up spares the MAC from waiting for a link that a looped-back port may
        // not have.
        SetMacBits(handle, kMacForceLink, kMacForceLinkUp);
    }
    SetMacBits(handle, kMacControl, kMacControlLoopback);
    // Olvan also needs its analog side powered for this path: bit 4 of 0x24 and the high nibbles
    // of the three registers, whose low nibbles stay as they were.
    if (handle->MacType == KOP_DRAVO_FAMILY_OLVAN) {
        AnalogUpdate(handle, kOlvanAnalogControl, 0xFF, kOlvanAnalogMacLoopback);
        for (const uint8_t reg : kOlvanAnalogNibbleRegs) AnalogUpdate(handle, reg, 0xFF, 0xF0);
    }
    KopDebugPrint(kLog, "Applied MAC loopback mode.\n");
    Record(handle, KOP_DRAVO_LOOPBACK_MAC);
    return KOP_SUCCESS;
}

uint32_t ClearMac(KOP_ADAPTER_HANDLE handle) {
    // Leaves loopback before the link mode is given back, the reverse of the order on entry.
    ClearMacBits(handle, kMacControl, kMacControlLoopback);
    if (IsOlderGeneration(handle)) {
        // Restores the link mode from the saved copy, not from the register, which loopback has
        // overwritten. A saved 0x6A01 gives 0x6000, and with the restart bit 0x7000 is written;
        // the keep mask also drops the forced-link bit 0.
        const uint32_t saved = Hw(handle)->mac.saved_autoc & kAutocSavedModeMask;
        MacUpdate(handle, kAutoc, kAutocLoopbackKeep, saved | kAutocRestart);
        if (handle->MacType == KOP_DRAVO_FAMILY_NERIT) dravo_reset_pipeline_nerit(Hw(handle));
    } else if (IsTovikOrLater(handle)) {
        ClearMacBits(handle, kMacForceLink, kMacForceLinkUp);
    }
    KopDebugPrint(kLog, "Cleared MAC loopback mode.\n");
    Record(handle, KOP_DRAVO_LOOPBACK_NONE);
    return KOP_SUCCESS;
}

// ---- PHY ----

uint32_t ApplyPhy(KOP_ADAPTER_HANDLE handle) {
    // Refuses PHY types that are neither copper nor gigabit before touching hardware. After that
    // the MAC family is tested first, so Sarvo and Ruvik take their own way whichever accepted PHY
    // they have.
    const uint32_t type = Hw(handle)->phy.type;
    if (!IsCopperPhyType(type) && !IsGigabitPhyType(type)) return KOP_NOT_IMPLEMENTED;
    uint32_t status = KOP_SUCCESS;
    if (handle->MacType == KOP_DRAVO_FAMILY_SARVO) {
        KopDebugPrint(kLog, "Setting up PHY System Interface - System Loopback\n");
        PhyUpdate(handle, 30, kSarvoSystemLoopbackReg, 0xFFFF, kSarvoSystemLoopbackSet);
        SetMacBits(handle, kMacForceLink, kMacForceLinkUp);
    } else if (handle->MacType == KOP_DRAVO_FAMILY_RUVIK) {
        // Here the loopback is requested through an admin command instead of register writes, and
        // any nonzero answer is folded into one status.
        if (dravo_aci_set_mac_loopback(Hw(handle), true) != 0) status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else if (IsGigabitPhyType(type)) {
        KopDebugPrint(KOP_DEBUG_LINK_RESET, "Setting M88E1500 PHY into loopback at 1000 Mbps\n");
        status = Phy22Update(handle, 0, 0xFFFF, kPcsLoopbackBit);
        if (handle->MacType == KOP_DRAVO_FAMILY_SARVOEM_A) {
            // The embedded variant must switch its own side of the link too; the value carries the
            // start bit, so this one update also starts the change.
            status = SbUpdate(handle, kSbLinkControl, 0, kSbLinkControlKeep, kSbLinkControlGigLoopback);
        }
    } else {
        KopDebugPrint(kLog, "Setting up PHY 10G PCS DSQ System Loopback\n");
        PhyUpdate(handle, 3, 0, 0xFFFF, kPcsLoopbackBit);
        // Olvan and nerit are left out: in these sequences the force-link register is used from
        // Tovik onwards.
        if (IsTovikOrLater(handle)) SetMacBits(handle, kMacForceLink, kMacForceLinkUp);
    }
    // Blocks the caller for four seconds with this PHY type, also when a step before it failed.
    if (type == dravo_phy_tn) KopDelayMilliseconds(kTnPhyLoopbackSettleMs);
    // Recorded on success alone, since the newest generation has its PHY loopback read back from
    // this record and not from the hardware.
    if (status == KOP_SUCCESS) {
        KopDebugPrint(kLog, "Applied PHY loopback mode.\n");
        Record(handle, KOP_DRAVO_LOOPBACK_PHY);
    }
    return status;
}

uint32_t ClearPhy(KOP_ADAPTER_HANDLE handle) {
    const uint32_t type = Hw(handle)->phy.type;
    if (!IsCopperPhyType(type) && !IsGigabitPhyType(type)) return KOP_NOT_IMPLEMENTED;
    if (handle->MacType == KOP_DRAVO_FAMILY_SARVO) {
        // Stops forcing the link before the PHY leaves loopback, so the MAC does not go on
        // reporting a forced link once real traffic can return.
        ClearMacBits(handle, kMacForceLink, kMacForceLinkUp);
        PhyUpdate(handle, 30, kSarvoSystemLoopbackReg, kSarvoSystemLoopbackKeep, 0);
    } else if (handle->MacType == KOP_DRAVO_FAMILY_RUVIK) {
        // Returns before the mode is recorded, so after a refused command the family state still
        // says PHY loopback.
        if (dravo_aci_set_mac_loopback(Hw(handle), false) != 0) return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } else if (IsGigabitPhyType(type)) {
        Phy22Update(handle, 0, static_cast<uint16_t>(~kPcsLoopbackBit), 0);
        if (handle->MacType == KOP_DRAVO_FAMILY_SARVOEM_A) {
            // Puts 1100 in the top four bits where loopback had 1010; the start bit is included
            // again.
            SbUpdate(handle, kSbLinkControl, 0, kSbLinkControlKeep, kSbLinkControlGigNormal);
        }
    } else {
        KopDebugPrint(kLog, "Undo PHY 10G PCS DSQ System Loopback\n");
        if (IsTovikOrLater(handle)) ClearMacBits(handle, kMacForceLink, kMacForceLinkUp);
        PhyUpdate(handle, 3, 0, static_cast<uint16_t>(~kPcsLoopbackBit), 0);
    }
    KopDebugPrint(kLog, "Cleared PHY loopback mode.\n");
    Record(handle, KOP_DRAVO_LOOPBACK_NONE);
    return KOP_SUCCESS;
}

// ---- transceiver ----

uint32_t ApplyTransceiver(KOP_ADAPTER_HANDLE handle) {
    // Picks the sequence by family, then by role or PHY type. The KX4 test comes last and looks at
    // the PHY type alone, so it serves families the earlier tests let through. When nothing
    // matches, no register has been touched.
    const KOP_MAC_TYPE code = handle->MacType;
    dravo_hw* hw = Hw(handle);
    if (code == KOP_DRAVO_FAMILY_OLVAN) {
        KopDebugPrint(kLog, "Setting up Kuvara loopback\n");
        AnalogUpdate(handle, kOlvanAnalogControl, 0xFF, kOlvanAnalogTransceiver);
        AnalogUpdate(handle, kOlvanAnalogSerdes, 0xFF, kOlvanAnalogSerdesLoopback);
        Record(handle, KOP_DRAVO_LOOPBACK_TRANSCEIVER);
        return KOP_SUCCESS;
    }
    if (IsSarvoEmA(handle, KOP_DRAVO_ROLE_LOOPBACK_KR)) {
        // The serdes register is read and then overwritten as a whole with 1, not merged; if the
        // read fails, neither that write nor the PCS step is done.
        return SbSequence(handle)
            .Set(kSbLinkControl, kSbLinkControlRemote)
            .Set(kSbKrControl, kSbKrLoopback)
            .Read(kSbSerdes)
            .Write(kSbSerdes, 1)
            .Set(kSbPcsControl, kSbPcsLoopback)
            .Status();
    }
    if (IsSarvoEmA(handle, KOP_DRAVO_ROLE_LOOPBACK_SGMII)) {
        // Bit 0 is merged into the serdes register here, so the other bits survive and clearing
        // needs no default value.
        return SbSequence(handle).Set(kSbKrControl, kSbKrLoopback).Set(kSbSerdes, 0x1).Status();
    }
    if (IsSarvoEmA(handle, KOP_DRAVO_ROLE_LOOPBACK_SFP)) return ApplySarvoEmASfpTransceiver(handle);
    if (code == KOP_DRAVO_FAMILY_NERIT) {
        KopDebugPrint(kLog, "Setting up Tvardo loopback\n");
        MacUpdate(handle, kAutoc, kAutocLinkModeKeep, kAutocTransceiverMode);
        dravo_reset_pipeline_nerit(hw);
        // Selecting the bank and using it must not be split by another user of the analog
        // registers: register 0x86 is the loopback register in bank 4. If the semaphore is not
        // granted, these writes are skipped and its status is returned.
        const uint32_t status = UnderAnalogSemaphore(hw, [&] {
            AnalogWrite(handle, kAnalogBankSelect, kNeritAnalogLoopbackBank);
            AnalogUpdate(handle, kNeritAnalogLoopback, 0xFF, kNeritAnalogLoopbackBit);
            AnalogUpdate(handle, kNeritAnalogPowerControl, 0xFF, kNeritAnalogPowerLoopback);
        });
        KopDebugPrint(kLog, "Applied transceiver loopback mode.\n");
        Record(handle, KOP_DRAVO_LOOPBACK_TRANSCEIVER);
        return status;
    }
    if (code == KOP_DRAVO_FAMILY_SARVOEM_X && hw->phy.type == dravo_phy_kr) {
        // Sets the speed field first and the restart bit of the same register last, after the
        // other loopback bits are in place. The step statuses are not checked.
        SbUpdate(handle, kSbSpeedControl, 0, kSbSpeedKeep, kSbSpeedLoopback);
        SbUpdate(handle, kSbRxTrain, 0, ~0u, kSbRxTrainBit);
        SbUpdate(handle, kSbXLoopback, 0, ~0u, kSbXLoopbackBit);
        SbUpdate(handle, kSbPcsControl, 0, ~0u, kSbPcsLoopback);
        SbUpdate(handle, kSbKrControl, 0, ~0u, kSbSfpLoopback);
        SbUpdate(handle, kSbTxControl, 0, ~0u, kSbTxControlBit);
        SbUpdate(handle, kSbSpeedControl, 0, ~0u, kSbSpeedRestart);
        Record(handle, KOP_DRAVO_LOOPBACK_TRANSCEIVER);
        return KOP_SUCCESS;
    }
    if (hw->phy.type == dravo_phy_kx4) {
        // The lane field becomes 1011 and bit 29 goes to zero before the loopback bit is set; the
        // two registers are reached through different targets.
        SbUpdate(handle, kSbKx4Lane, 2, kSbKx4LaneKeep, kSbKx4LaneLoopback);
        SbUpdate(handle, kSbKx4Loopback, 1, ~0u, kSbKx4LoopbackBit);
        Record(handle, KOP_DRAVO_LOOPBACK_TRANSCEIVER);
        return KOP_SUCCESS;
    }
    return KOP_NOT_IMPLEMENTED;
}

uint32_t ClearTransceiver(KOP_ADAPTER_HANDLE handle) {
    const KOP_MAC_TYPE code = handle->MacType;
    dravo_hw* hw = Hw(handle);
    if (code == KOP_DRAVO_FAMILY_OLVAN) {
        KopDebugPrint(kLog, "Clearing Kuvara loopback\n");
        AnalogUpdate(handle, kOlvanAnalogControl, static_cast<uint8_t>(~kOlvanAnalogTransceiver), 0);
        AnalogUpdate(handle, kOlvanAnalogSerdes, static_cast<uint8_t>(~kOlvanAnalogSerdesLoopback), 0);
        Record(handle, KOP_DRAVO_LOOPBACK_NONE);
        return KOP_SUCCESS;
    }
    if (IsSarvoEmA(handle, KOP_DRAVO_ROLE_LOOPBACK_KR)) {
        // Writes the default 0x254 back because entering overwrote the whole serdes register and
        // saved nothing.
        return SbSequence(handle)
            .Clear(kSbKrControl, kSbKrLoopback)
            .Write(kSbSerdes, kSbSerdesDefault)
            .Set(kSbPcsControl, kSbPcsRestart)
            .Clear(kSbLinkControl, kSbLinkControlRemoteMask)
            .Status();
    }
    if (IsSarvoEmA(handle, KOP_DRAVO_ROLE_LOOPBACK_SGMII)) {
        return SbSequence(handle).Clear(kSbKrControl, kSbKrLoopback).Clear(kSbSerdes, 0x1).Status();
    }
    if (IsSarvoEmA(handle, KOP_DRAVO_ROLE_LOOPBACK_SFP)) {
        // Undoes the loopback bits without the start rounds that entering uses, so there is no
        // wait and no timeout here.
        return SbSequence(handle)
            .Clear(kSbSfpDfe, kSbSfpDfeBit)
            .Update(kSbSpeedControl, kSbSpeedKeep, kSbSpeedNormal)
            .Clear(kSbKrControl, kSbSfpLoopback)
            .Clear(kSbRxTrain, kSbRxTrainBit)
            .Clear(kSbSfpEq, kSbSfpEqBit)
            .Clear(kSbSfpPower, kSbSfpPowerBit)
            .Status();
    }
    if (code == KOP_DRAVO_FAMILY_NERIT) {
        KopDebugPrint(kLog, "Clearing Tvardo loopback\n");
        // Undoes the analog bits before the link mode is restored, the reverse of entering. The
        // bank is selected again because other code may have changed it since.
        const uint32_t status = UnderAnalogSemaphore(hw, [&] {
            AnalogWrite(handle, kAnalogBankSelect, kNeritAnalogLoopbackBank);
            AnalogUpdate(handle, kNeritAnalogLoopback, static_cast<uint8_t>(~kNeritAnalogLoopbackBit), 0);
            AnalogUpdate(handle, kNeritAnalogPowerControl, static_cast<uint8_t>(~kNeritAnalogPowerLoopback), 0);
        });
        // Takes bits 15:13 from the saved value and adds the restart bit. Unlike the MAC sequence,
        // this mask keeps bit 0 as it is.
        MacUpdate(handle, kAutoc, kAutocLinkModeKeep, (hw->mac.saved_autoc & kAutocSavedModeMask) | kAutocRestart);
        dravo_reset_pipeline_nerit(hw);
        KopDebugPrint(kLog, "Cleared transceiver loopback mode.\n");
        Record(handle, KOP_DRAVO_LOOPBACK_NONE);
        return status;
    }
    if (code == KOP_DRAVO_FAMILY_SARVOEM_X && hw->phy.type == dravo_phy_kr) {
        // Mirrors the entry sequence, again with the restart bit last, so the restart takes place
        // with the loopback bits already cleared.
        SbUpdate(handle, kSbSpeedControl, 0, kSbSpeedKeep, kSbSpeedNormal);
        SbUpdate(handle, kSbRxTrain, 0, ~kSbRxTrainBit, 0);
        SbUpdate(handle, kSbXLoopback, 0, ~kSbXLoopbackBit, 0);
        SbUpdate(handle, kSbPcsControl, 0, ~kSbPcsLoopback, 0);
        SbUpdate(handle, kSbKrControl, 0, ~kSbSfpLoopback, 0);
        SbUpdate(handle, kSbTxControl, 0, ~kSbTxControlBit, 0);
        SbUpdate(handle, kSbSpeedControl, 0, ~0u, kSbSpeedRestart);
        return KOP_SUCCESS;
    }
    if (hw->phy.type == dravo_phy_kx4) {
        SbUpdate(handle, kSbKx4Lane, 2, kSbKx4LaneKeep, kSbKx4LaneNormal);
        SbUpdate(handle, kSbKx4Loopback, 1, ~kSbKx4LoopbackBit, 0);
        return KOP_SUCCESS;
    }
    return KOP_NOT_IMPLEMENTED;
}

// ---- external ----

uint32_t ApplyExternal(KOP_ADAPTER_HANDLE handle) {
    const KOP_MAC_TYPE code = handle->MacType;
    dravo_hw* hw = Hw(handle);
    const uint32_t type = hw->phy.type;
    // No case fits: nothing was set up.
    uint32_t status = KOP_NOT_IMPLEMENTED;
    // Tells "no case matched" from "a case matched and failed", since status is nonzero for both.
    // The closing step for the external PHY treats the first as success and passes the second on.
    bool fitted = true;
    if (code == KOP_DRAVO_FAMILY_RUVIK) {
        fitted = false;  // the newest generation only has the closing step
    } else if (KopGetMediaType(handle) != kMediaCopper) {
        KopDebugPrint(kLog, "Setting external loopback for fiber\n");
        status = KOP_SUCCESS;
        uint64_t layers = 0;
        // The tests run from cheap to costly and stop at the first that fails. A register value of
        // 0x00020000 shifted by 16 and masked gives 2, the SFI interface; the layer query is made
        // after that, and a failed query just skips the tuning.
        if (code == KOP_DRAVO_FAMILY_NERIT && HasRole(handle, KOP_DRAVO_ROLE_NERIT_LOOPBACK_SFP) &&
            ((MacRead(handle, kAutoc2) >> kAutoc2SpmaShift) & kAutoc2SpmaMask) == kSpmaSfi &&
            KopGetSupportedPhysicalLayerType(handle, &layers) == KOP_SUCCESS &&
            (layers == kLayerSfpSr || layers == kLayerSfpLr)) {
            KopDebugPrint(kLog, "Applying analog settings for external loopback\n");
            // From here the result is the semaphore's status, so a semaphore that was not granted
            // is reported although the fiber case matched.
            status = UnderAnalogSemaphore(hw, [&] { WriteAnalogList(handle, kNeritExternalAnalog); });
            dravo_reset_pipeline_nerit(hw);
        }
        KopDebugPrint(kLog, "Applied external loopback mode.\n");
        Record(handle, KOP_DRAVO_LOOPBACK_EXTERNAL);
    } else if (IsGigabitPhyType(type)) {
        status = UpdateGigabitExternal(handle, true);
        Record(handle, KOP_DRAVO_LOOPBACK_EXTERNAL);
    } else if (code == KOP_DRAVO_FAMILY_NERIT && HasRole(handle, KOP_DRAVO_ROLE_NERIT_LOOPBACK_XAUI)) {
        KopDebugPrint(kLog, "Setting external loopback for XAUI\n");
        KopDebugPrint(kLog, "Applied external loopback mode.\n");
        Record(handle, KOP_DRAVO_LOOPBACK_EXTERNAL);
        status = KOP_SUCCESS;
    } else if (code == KOP_DRAVO_FAMILY_TOVIK || code == KOP_DRAVO_FAMILY_SARVO) {
        status = ApplyCopperExternal(handle);
    } else if (code == KOP_DRAVO_FAMILY_SARVOEM_X) {
        KopDebugPrint(kLog, "Setting external loopback for Backplane\n");
        KopDebugPrint(kLog, "Applied external loopback mode.\n");
        Record(handle, KOP_DRAVO_LOOPBACK_EXTERNAL);
        status = KOP_SUCCESS;
    } else {
        fitted = false;
    }
    // Runs for fiber as well as copper, and also after a copper access failed, because it depends
    // on a case having matched and not on its status.
    if (code == KOP_DRAVO_FAMILY_SARVO && fitted) HoldSarvoLink(handle);
    if (type != dravo_phy_ext_t) return status;
    // The external PHY: the loopback bit is set again when an earlier step failed.
    const uint32_t earlier = fitted ? status : KOP_SUCCESS;
    uint16_t value = 0;
    PhyRead(handle, 1, kPhyExternalLoopbackReg, &value);
    if (earlier == KOP_SUCCESS) return KOP_SUCCESS;
    // Tries the loopback bit once more on the value just read, but still returns the earlier
    // failure, whatever this write does.
    PhyWrite(handle, 1, kPhyExternalLoopbackReg, value | kPhyExternalLoopbackBit);
    return earlier;
}

uint32_t ClearExternal(KOP_ADAPTER_HANDLE handle) {
    const KOP_MAC_TYPE code = handle->MacType;
    dravo_hw* hw = Hw(handle);
    const uint32_t type = hw->phy.type;
    // Lets go of the link hold before the loopback bit is taken away.
    if (code == KOP_DRAVO_FAMILY_SARVO) PhyWrite(handle, 3, kSarvoLinkHoldReg, 0);
    if (code == KOP_DRAVO_FAMILY_SARVO || code == KOP_DRAVO_FAMILY_TOVIK) {
        PhyUpdate(handle, 1, kPhyExternalLoopbackReg, static_cast<uint16_t>(~kPhyExternalLoopbackBit), 0);
        KopDebugPrint(kLog, "Cleared external loopback mode.\n");
        // Gives the PHY two seconds to leave loopback before its state is read; the caller is
        // blocked meanwhile.
        KopDelayMilliseconds(kExternalClearSettleMs);
        uint32_t status = KOP_SUCCESS;
        // Used for the log line alone: neither a failed read nor another state keeps the mode from
        // being recorded as none.
        const uint16_t state = PhyState(handle, &status);
        KopDebugPrint(kLog, "PHY state %s moved to autonegotiation.\n", state == kPhyStateAutoneg ? "" : "NOT");
        Record(handle, KOP_DRAVO_LOOPBACK_NONE);
        return KOP_SUCCESS;
    }
    if (IsGigabitPhyType(type)) {
        const uint32_t status = UpdateGigabitExternal(handle, false);
        Record(handle, KOP_DRAVO_LOOPBACK_NONE);
        return status;
    }
    if (code == KOP_DRAVO_FAMILY_NERIT) {
        // Writes the defaults without asking whether entering applied the tuning, so media and
        // role need not be known here. If the semaphore is not granted, both the table and the
        // pipeline reset are skipped.
        const uint32_t status = UnderAnalogSemaphore(hw, [&] {
            KopDebugPrint(kLog, "Applying default analog settings\n");
            WriteAnalogList(handle, kNeritDefaultAnalog);
            dravo_reset_pipeline_nerit(hw);
        });
        KopDebugPrint(kLog, "Cleared external loopback mode.\n");
        Record(handle, KOP_DRAVO_LOOPBACK_NONE);
        return status;
    }
    if (type == dravo_phy_ext_t) {
        // Catches the external PHY on the families not handled above; the update's status is the
        // answer.
        return PhyUpdate(handle, 1, kPhyExternalLoopbackReg, static_cast<uint16_t>(~kPhyExternalLoopbackBit), 0);
    }
    return KOP_NOT_IMPLEMENTED;
}

}  // namespace dravo_loopback

// These global functions hand the handle and the status straight through. None checks the handle,
// so a caller has to validate it first.
uint32_t _KopDravoApplyMacLoopback(KOP_ADAPTER_HANDLE handle) { return dravo_loopback::ApplyMac(handle); }
uint32_t _KopDravoClearMacLoopback(KOP_ADAPTER_HANDLE handle) { return dravo_loopback::ClearMac(handle); }
uint32_t _KopDravoApplyPhyLoopback(KOP_ADAPTER_HANDLE handle) { return dravo_loopback::ApplyPhy(handle); }
uint32_t _KopDravoClearPhyLoopback(KOP_ADAPTER_HANDLE handle) { return dravo_loopback::ClearPhy(handle); }
uint32_t _KopDravoApplyTransceiverLoopback(KOP_ADAPTER_HANDLE handle) { return dravo_loopback::ApplyTransceiver(handle); }
uint32_t _KopDravoClearTransceiverLoopback(KOP_ADAPTER_HANDLE handle) { return dravo_loopback::ClearTransceiver(handle); }
uint32_t _KopDravoApplyExternalLoopback(KOP_ADAPTER_HANDLE handle) { return dravo_loopback::ApplyExternal(handle); }
uint32_t _KopDravoClearExternalLoopback(KOP_ADAPTER_HANDLE handle) { return dravo_loopback::ClearExternal(handle); }

/*
 * Models a PCI network device for tests, with descriptor rings, interrupts, wake-up, filters,
 * diagnostics and an NVM. Register accesses pass through a chain of handlers, each of which claims
 * its own offsets; whatever nobody claims in BAR 0 is plain storage in Registers. Writes to a
 * transmit queue or to the control register run the rings at once and put frames on the wire,
 * while the wire calls Receive, which filters a frame and writes it into host memory. Faults come
 * from knobs read at construction, where a Take result of 0 or more means this occasion fails.
 * Tests of a knob come last in most conditions, since asking one uses up an occasion.
 */
#include "devices/test/testmodel.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "devices/emuring.h"
#include "devices/emuflash.h"
#include "devices/emumsi.h"
#include "emupci.h"
#include "emutimesync.h"
#include "emuwire.h"

namespace emu {

namespace {

uint64_t TestPathLe64(const uint8_t* p) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
    return value;
}

// The top byte is widened to unsigned before its shift, because as an int a value of 0x80 or more
// would be shifted into the sign bit.
uint32_t TestPathLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t TestPathLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void TestPathPut(uint8_t* p, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// "XX:XX:XX:XX:XX:XX".
bool TestPathParseMac(const std::string& text, uint8_t (&mac)[6]) {
    // Six pairs and five colons make 17 characters, so the fixed positions read below lie inside
    // the text.
    if (text.size() != 17) return false;
    for (int i = 0; i < 6; ++i) {
        const char* p = text.c_str() + 3 * i;
        if (!std::isxdigit(static_cast<unsigned char>(p[0])) || !std::isxdigit(static_cast<unsigned char>(p[1])) ||
            (i < 5 && p[2] != ':'))
            return false;
        // Relies on the isxdigit test above. Setting bit 0x20 folds upper case into lower, so 'A'
        // and 'a' both give 10. When a later pair fails, the bytes before it have already been
        // written to mac.
        auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
        mac[i] = static_cast<uint8_t>(digit(p[0]) << 4 | digit(p[1]));
    }
    return true;
}

// Queue registers are stored without a range test, so the ring is judged here before each use. A
// non-zero length protects the modulo that moves the head, and head and tail must both lie inside
// the ring.
bool TestPathRingUsable(const EmuTestDeviceModel::Queue& q, uint32_t depth) {
    return (q.Control & 1) != 0 && q.Length != 0 && q.Length <= depth && q.Tail < q.Length && q.Head < q.Length;
}

uint64_t TestPathRingBase(const EmuTestDeviceModel::Queue& q) { return EmuRingBase(q.BaseHigh, q.BaseLow); }

}  // namespace

EmuTestDeviceModel::EmuTestDeviceModel(EmuHost& host, EmuPciFunction& function)
    : Identity_(function.PowerOn[0] | function.PowerOn[1] << 8 | function.PowerOn[2] << 16 |
                static_cast<uint32_t>(function.PowerOn[3]) << 24),
      Host_(host),
      Function_(function) {
    const EmuFunctionDesc& d = function.Desc;
    Nvm.assign(static_cast<size_t>(d.GetNumber("nvm_size", 4096, kMaxNvmSize)),
               static_cast<uint8_t>(d.GetNumber("nvm_fill", 0xFF, 0xFF)));
    FlashHardware = EmuFlashHardware::FromDescription(d);
    uint64_t window_bar_size = 0;
    // Looks up the size of the BAR that the flash window uses. It stays 0 when the function has no
    // such memory BAR.
    for (const auto& bar : function.Bars) {
        if (bar.Index == EmuDeviceFlash::kWindowBar && bar.Kind != EmuBarKind::Io) window_bar_size = bar.Size;
    }
    Flash = EmuDeviceFlash::FromDescription(host, d, window_bar_size);
    // Flash gets a plain pointer to the semaphore that FlashHardware holds, so both sides contend
    // for the same one and FlashHardware must not go away first.
    if (Flash && FlashHardware) Flash->Semaphore = FlashHardware->Semaphore.get();

    TxQueueCount_ = static_cast<uint32_t>(d.GetNumber("tx_queues", 1, kMaxQueues, 1));
    RxQueueCount_ = static_cast<uint32_t>(d.GetNumber("rx_queues", 1, kMaxQueues, 1));
    RingDepth = static_cast<uint32_t>(d.GetNumber("ring_depth", 256, kMaxRingDepth, 2));
    // The two ring knobs are kept as read, and the working copies are taken from these on a reset,
    // which starts their occasions again.
    TxHangAsRead_ = EmuReadFaultKnob(d, "tx_hang", {"hang"});
    RxFillAsRead_ = EmuReadFaultKnob(d, "rx_fill", {"full"});
    RxChain = EmuReadFaultKnob(d, "rx_chain", {"split"});
    const EmuPciLocation& where = function.Location;
    // The default address is locally administered and built from the PCI location: bus 3, device
    // 1, function 0 of segment 0 gives 02:00:00:03:01:00.
    uint8_t mac[6] = {0x02,
                      0x00,
                      static_cast<uint8_t>(where.Segment),
                      static_cast<uint8_t>(where.Bus),
                      static_cast<uint8_t>(where.Device),
                      static_cast<uint8_t>(where.Function)};
    if (d.Has("mac") && !TestPathParseMac(d.Get("mac"), mac)) d.Refuse("mac: XX:XX:XX:XX:XX:XX");
    // The first four bytes go into the low register with the first one lowest, so
    // 02:00:00:03:01:00 becomes low 0x03000002 and high 0x0001.
    PowerOnMacLow_ = TestPathLe32(mac);
    PowerOnMacHigh_ = TestPathLe16(mac + 4);

    // The key counts bytes but the FIFO holds 32-bit words, so a remainder of one to three bytes
    // is dropped.
    Fifo.assign(static_cast<size_t>(d.GetNumber("fifo_size", 4096, kMaxFifoSize)) / 4, 0);
    EmuReadNumberedFaultKnobs(d, "fifo_stuck_", 31, {"high"}, FifoStuck);
    EmuReadNumberedFaultKnobs(d, "fifo_flaky_", kMaxFifoSize / 4 - 1, {"inverted"}, FifoFlaky);
    PhyFail = EmuReadFaultKnob(d, "phy_fail", {"error"});
    EmuReadNumberedFaultKnobs(d, "irq_dead_", 31, {"dead"}, IrqDead);
    MsiData = EmuReadFaultKnob(d, "msi_data", {"xor"});
    MsiDataXor = static_cast<uint32_t>(EmuReadCompanion(d, "msi_data_xor", MsiData, 0, 0xFFFF));
    MsiStuck = EmuReadFaultKnob(d, "msi_stuck", {"stuck"});
    MsiXStuck = EmuReadFaultKnob(d, "msix_stuck", {"stuck"});
    FilterLeak = EmuReadFaultKnob(d, "filter_leak", {"leak"});
    WakeDead = EmuReadFaultKnob(d, "wake_dead", {"dead"});
    VlanEnabledAtPowerOn = static_cast<uint32_t>(d.GetNumber("vlan_enabled", 128, kVlanIds));
    VlanLeak = EmuReadFaultKnob(d, "vlan_leak", {"leak"});
    VlanDrop = EmuReadFaultKnob(d, "vlan_drop", {"drop"});
    CableTest.Stuck = EmuReadFaultKnob(d, "tdr_stuck", {"stuck"});
    FlashMode = static_cast<uint32_t>(d.GetNumber("flash_mode", 0, 0xFFFFFFFF));
    // One bit per VLAN id: the default of 128 fills the first four words, ids 0 to 127.
    for (uint32_t id = 0; id < VlanEnabledAtPowerOn; ++id) VlanTable[id / 32] |= 1u << (id % 32);
    WakeStatusFault = EmuReadFaultKnob(d, "wake_status", {"extra"});
    WakeExtra = static_cast<uint32_t>(EmuReadCompanion(d, "wake_extra", WakeStatusFault, 0, 0xFFFFFFFF));
    Timesync = std::make_unique<EmuTimesync>(host, d);

    Wire_ = &host.Component<EmuWire>();
    Port = &Wire_->AttachPort(function, this);
    // The callback can be called after the model is gone. It captures a weak pointer to the
    // model's token and does nothing once the token has been released.
    std::weak_ptr<bool> alive = Alive_;
    Port->Receive = [this, alive](const EmuWireFrame& frame) {
        if (alive.lock()) Receive(frame);
    };
    // The power-on steps come after the port and the time-sync block exist, since DataPathPowerOn
    // already sets the port's link options and resets its link.
    DataPathPowerOn();
    LinkPowerOn();
    OffloadPowerOn();
    SteerConfigure();
    SecConfigure(d);
}

EmuTestDeviceModel::~EmuTestDeviceModel() = default;

void EmuTestDeviceModel::PowerReset() {
    // Clears the stored registers and returns each block to its power-on state. The NVM bytes are
    // not touched in this body, and the VLAN table is rebuilt from the count kept at construction.
    Registers.clear();
    InterruptCause = InterruptMask = 0;
    WakeFilters = WakeStatus = 0;
    VlanTable.fill(0);
    for (uint32_t id = 0; id < VlanEnabledAtPowerOn; ++id) VlanTable[id / 32] |= 1u << (id % 32);
    if (Flash) Flash->PowerReset();
    if (FlashHardware) FlashHardware->PowerReset();
    DataPathPowerOn();
    LinkPowerOn();
    OffloadPowerOn();
    SteerConfigure();
    SecPowerOn();
}

uint32_t EmuTestDeviceModel::ReadRegister(int bar, uint64_t offset, int width) {
    uint32_t flash_value = 0;
    // The flash goes first because its window may lie in another BAR, which the next test would
    // turn away.
    if (Flash && Flash->ReadRegister(bar, offset, width, Registers, &flash_value)) return flash_value;
    // Another BAR reads as all ones in the width asked for, as a PCI read that nobody answers
    // does.
    if (bar != 0) return EmuWidthMask(width);
    uint64_t dword = offset & ~uint64_t{3};
    uint32_t value = 0;
    if (FlashHardware && FlashHardware->ReadRegister(offset, width, &value)) return value;
    if (dword == kIdentityRegister) {
        value = Identity_;
    } else if (dword == kVersionRegister) {
        value = kVersion;
    } else if (DataPathRead(static_cast<uint32_t>(dword), &value)) {
    } else if (DiagRead(static_cast<uint32_t>(dword), &value)) {
    } else if (InterruptRead(static_cast<uint32_t>(dword), &value)) {
    } else if (Timesync->Read(static_cast<uint32_t>(dword), &value)) {
    } else if (OffloadRead(static_cast<uint32_t>(dword), &value)) {
    } else if (SecRead(static_cast<uint32_t>(dword), &value)) {
    } else if (LinkRead(static_cast<uint32_t>(dword), &value) || VfRead(static_cast<uint32_t>(dword), &value)) {
    } else if (SteerRead(static_cast<uint32_t>(dword), &value)) {
    } else {
        // A find is used so that reading an untouched offset does not add an entry.
        auto it = Registers.find(dword);
        value = it == Registers.end() ? 0 : it->second;
    }
    // The handlers work on whole dwords and the wanted bytes are cut out here: a byte read at
    // offset 1 of 0x11223344 gives 0x33. A narrow read therefore still has the side effects of the
    // whole register.
    return (value >> ((offset & 3) * 8)) & EmuWidthMask(width);
}

void EmuTestDeviceModel::WriteRegister(int bar, uint64_t offset, int width, uint32_t value) {
    if (Flash && Flash->WriteRegister(bar, offset, width, value, Registers)) return;
    uint64_t dword = offset & ~uint64_t{3};
    // Drops writes to other BARs and to the two read-only identity registers before a handler can
    // see them.
    if (bar != 0 || dword == kIdentityRegister || dword == kVersionRegister) return;
    if (FlashHardware && FlashHardware->WriteRegister(offset, width, value)) return;
    if (dword >= kDataPathStart && dword < kDataPathEnd) {
        Wire_->Charge(Wire_->AccessNs);
        Wire_->Activity(*Port);
        auto at = static_cast<uint32_t>(dword);
        // A narrow write is merged with the value from DataPathValue, not DataPathRead, because a
        // read could poll the wire and change the state being written.
        DataPathWrite(at, EmuNarrowWrite(DataPathValue(at), offset, width, value));
        return;
    }
    // From here on a handler is offered aligned 32-bit writes only. A narrower one skips them and
    // ends in Registers.
    if (width == 4 && (offset & 3) == 0 && DiagWrite(static_cast<uint32_t>(dword), value)) return;
    if (width == 4 && (offset & 3) == 0 && InterruptWrite(static_cast<uint32_t>(dword), value)) return;
    if (width == 4 && (offset & 3) == 0 && Timesync->Write(static_cast<uint32_t>(dword), value)) return;
    if (width == 4 && (offset & 3) == 0 && OffloadWrite(static_cast<uint32_t>(dword), value)) return;
    if (width == 4 && (offset & 3) == 0 && SecWrite(static_cast<uint32_t>(dword), value)) return;
    if (width == 4 && (offset & 3) == 0 && (LinkWrite(static_cast<uint32_t>(dword), value) || VfWrite(static_cast<uint32_t>(dword), value))) return;
    if (width == 4 && (offset & 3) == 0 && SteerWrite(static_cast<uint32_t>(dword), value)) return;
    if (const uint32_t msix = CapabilityOffset(0x11); msix != 0) {
        const uint32_t table = Function_.Read(msix + 4, 4);
        // The capability stores the number of table entries less one, hence the + 1.
        const uint32_t entries = ((Function_.Read(msix, 4) >> 16) & 0x7FF) + 1;
        // The low three bits of the table word name the BAR, so 0 means BAR 0 and the word is then
        // the plain offset. Entries are 16 bytes: the log index for the third dword of entry 2 is
        // 2 * 4 + 2 = 10. The write still goes on to Registers, where Signal looks the entry up.
        if ((table & 7) == 0 && dword >= table && dword < table + 16ULL * entries) {
            MsixTableWrites.push_back(static_cast<uint32_t>((dword - table) / 4));
        }
    }
    unsigned shift = static_cast<unsigned>(offset & 3) * 8;
    // A byte write at offset 2 shifts by 16 and replaces bits 23:16, leaving the other bytes as
    // they were.
    uint32_t mask = EmuWidthMask(width) << shift;
    uint32_t& reg = Registers[dword];
    reg = (reg & ~mask) | ((value << shift) & mask);
}

// ---- diagnostics registers ----

bool EmuTestDeviceModel::DiagRead(uint32_t dword, uint32_t* value) {
    switch (dword) {
        case kFifoAddress: *value = FifoAddress; return true;
        case kFifoData: {
            // The address counts words, not bytes, and one past the end reads 0.
            if (FifoAddress >= Fifo.size()) {
                *value = 0;
                return true;
            }
            uint32_t word = Fifo[FifoAddress];
            // The stuck bits are added to the value read, so the stored word stays intact and
            // reads correctly on an occasion without the fault.
            for (auto& [bit, knob] : FifoStuck)
                if (knob.Take() >= 0) word |= 1u << bit;
            // A word can read inverted only on its first read after a write, as the pending mark
            // is erased here. A second read of the same word gives the stored value.
            if (FifoFlakyPending.erase(FifoAddress) != 0 && EmuTakeNumbered(FifoFlaky, FifoAddress) >= 0) word = ~word;
            *value = word;
            return true;
        }
        case kFifoSize: *value = static_cast<uint32_t>(Fifo.size() * 4); return true;
        case kEccControl: *value = EccControl; return true;
        case kPhyAddress: *value = PhyAddress; return true;
        case kPhyData: {
            // The outcome of this access stays in PhyError until the next PHY data access, so
            // software can fetch it from the status register afterwards.
            PhyError = PhyFail.Take() >= 0;
            // Must come before the lookup, so that the read which finishes the cable test already
            // shows the busy bit clear. A failed PHY access does not count as a read of the test.
            if (PhyAddress == kTdrControl && !PhyError && CableTest.ControlRead()) {
                PhyRegisters[kTdrControl] &= static_cast<uint16_t>(~EmuPhyCableTest::kBusy);
            }
            auto it = PhyRegisters.find(PhyAddress);
            *value = PhyError ? 0xFFFF : it == PhyRegisters.end() ? 0 : it->second;
            return true;
        }
        case kPhyStatus: *value = PhyError ? 1 : 0; return true;
        case kEepromAddress: *value = EepromAddress; return true;
        case kEepromData: {
            // The address counts 16-bit words and is widened before doubling so that it cannot
            // wrap. A word not wholly inside the NVM reads 0xFFFF.
            const uint64_t at = uint64_t{EepromAddress} * 2;
            *value = at + 1 < Nvm.size() ? static_cast<uint32_t>(Nvm[at] | Nvm[at + 1] << 8) : 0xFFFF;
            return true;
        }
        case kEepromWords: *value = static_cast<uint32_t>(Nvm.size() / 2); return true;
        default: return false;
    }
}

bool EmuTestDeviceModel::DiagWrite(uint32_t dword, uint32_t value) {
    switch (dword) {
        case kFifoAddress: FifoAddress = value; return true;
        case kFifoData:
            if (FifoAddress < Fifo.size()) {
                Fifo[FifoAddress] = value;
                // Marks the word for its next read; words without a knob are left out of the set.
                if (FifoFlaky.count(FifoAddress) != 0) FifoFlakyPending.insert(FifoAddress);
            }
            return true;
        // Read-only registers still return true, which claims the write and keeps it out of the
        // plain storage.
        case kFifoSize: return true;
        case kEccControl: EccControl = value; return true;
        case kPhyAddress: PhyAddress = value; return true;
        case kPhyData:
            PhyError = PhyFail.Take() >= 0;
            // A failed access leaves the PHY register as it was and does not start a cable test.
            if (!PhyError) PhyRegisters[PhyAddress] = static_cast<uint16_t>(value);
            if (!PhyError && PhyAddress == kTdrControl) CableTest.ControlWritten(static_cast<uint16_t>(value));
            return true;
        case kPhyStatus: return true;
        case kEepromAddress: EepromAddress = value; return true;
        case kEepromData: {
            const uint64_t at = uint64_t{EepromAddress} * 2;
            // Both bytes must fit, so a write past the end is ignored and still counts as handled.
            if (at + 1 < Nvm.size()) {
                Nvm[at] = static_cast<uint8_t>(value);
                Nvm[at + 1] = static_cast<uint8_t>(value >> 8);
            }
            return true;
        }
        case kEepromWords: return true;
        default: return false;
    }
}

// ---- data path ----

void EmuTestDeviceModel::DataPathPowerOn() {
    TxQueues.assign(TxQueueCount_, Queue{});
    RxQueues.assign(RxQueueCount_, Queue{});
    Control = 0;
    MacLow = PowerOnMacLow_;
    MacHigh = PowerOnMacHigh_;
    Filters.fill(0);
    Counters.fill(0);
    TransmitsTaken = 0;
    ReceivesTaken = 0;
    // Working copies are taken from the knobs as read, so their occasions count from power-on
    // again.
    TxHang = TxHangAsRead_;
    RxFill = RxFillAsRead_;
    // The reset bit makes the link restart even when the settings equal those already in force.
    ApplyLinkControl(kLinkEnable | kLinkReset);
}

// Softer than a power reset: the station address, filters, counters and link settings stay. The
// receive knob starts again, but the transmit knob goes on counting, so one asked for a later
// transmit is not re-armed by the reset.
void EmuTestDeviceModel::DeviceReset() {
    Control = 0;
    InterruptCause = InterruptMask = 0;
    TxQueues.assign(TxQueueCount_, Queue{});
    RxQueues.assign(RxQueueCount_, Queue{});
    ReceivesTaken = 0;
    RxFill = RxFillAsRead_;
}

void EmuTestDeviceModel::ApplyLinkControl(uint32_t value) {
    // The reset bit is a command and is not stored. It reads back as 0, and a merged narrow write
    // elsewhere in the register does not repeat it.
    uint32_t settings = value & ~kLinkReset;
    bool changed = settings != LinkControl;
    LinkControl = settings;
    Port->Advertised = settings & 0xFFFF;
    Port->Forced = (settings & kLinkForce) != 0;
    Port->LoopbackMode = (settings >> kLinkLoopbackShift) & 0xF;
    Port->Enabled = (settings & kLinkEnable) != 0;
    // The port's fields are set first so that a link reset starts from the new ones. Writing the
    // same settings again without the reset bit leaves the link alone.
    if (changed || (value & kLinkReset) != 0) Wire_->ResetLink(*Port);
}

// The current value of a data-path register, without side effects (0 for offsets with no register).
uint32_t EmuTestDeviceModel::DataPathValue(uint32_t dword) {
    // One range test covers both queue blocks, which relies on the receive block following the
    // transmit block with nothing else between them.
    if (dword >= kTxQueues && dword < kRxQueues + kMaxQueues * kQueueStride) {
        bool transmit = dword < kRxQueues;
        uint32_t index = (dword - (transmit ? kTxQueues : kRxQueues)) / kQueueStride;
        auto& queues = transmit ? TxQueues : RxQueues;
        // The address space has room for kMaxQueues of each kind, and a queue the device was not
        // given reads 0.
        if (index >= queues.size()) return 0;
        const Queue& q = queues[index];
        switch ((dword - (transmit ? kTxQueues : kRxQueues)) % kQueueStride) {
            case kQueueBaseLow:
                return q.BaseLow;
            case kQueueBaseHigh:
                return q.BaseHigh;
            case kQueueLength:
                return q.Length;
            case kQueueHead:
                return q.Head;
            case kQueueTail:
                return q.Tail;
            case kQueueControl:
                return q.Control;
            default:
                return 0;
        }
    }
    if (dword >= kFilters && dword < kFilters + 8 * kFilterCount) return Filters[(dword - kFilters) / 4];
    if (dword >= kCounters && dword < kCounters + 4 * kCounterCount) return Counters[(dword - kCounters) / 4];
    switch (dword) {
        case kCtrl:
            return Control;
        case kLinkCtrl:
            return LinkControl;
        case kPortSpeeds:
            return Port->Supported;
        case kMacLow:
            return MacLow;
        case kMacHigh:
            return MacHigh;
        case kQueueCounts:
            // Four transmit queues, two receive queues and a depth of 256 read as 0x01000204.
            return TxQueueCount_ | RxQueueCount_ << 8 | RingDepth << 16;
        default:
            return 0;
    }
}

bool EmuTestDeviceModel::DataPathRead(uint32_t dword, uint32_t* value) {
    if (dword < kDataPathStart || dword >= kDataPathEnd) return false;
    Wire_->Charge(Wire_->AccessNs);
    if (dword == kLinkStatus) {
        EmuWire::LinkStatus status = Wire_->ReadLinkStatus(*Port);
        // An unchanged status means that software is waiting, so the poll may let events happen
        // and the status is read again to report them in this same access.
        if (!status.Changed) {
            Wire_->IdlePoll(*Port);
            status = Wire_->ReadLinkStatus(*Port);
        } else {
            Wire_->Activity(*Port);
        }
        *value = (status.Up ? 1u : 0u) | (status.Changed ? 2u : 0u) | status.Speed << 16;
        return true;
    }
    bool transmit = dword >= kTxQueues && dword < kRxQueues;
    bool receive = dword >= kRxQueues && dword < kRxQueues + kMaxQueues * kQueueStride;
    // The head's offset is found from the transmit base for both kinds, so the distance between
    // the two blocks has to be a multiple of the stride.
    if ((transmit || receive) && (dword - kTxQueues) % kQueueStride == kQueueHead) {
        auto& queues = transmit ? TxQueues : RxQueues;
        uint32_t index = (dword - (transmit ? kTxQueues : kRxQueues)) / kQueueStride;
        if (index < queues.size()) {
            // Unchanged since the last read: software waits for a frame, or for the device to take
            // the transmit descriptors it was given.
            const Queue& q = queues[index];
            // A receive head that stands still is a wait for a frame. A transmit head counts as a
            // wait only while descriptors are outstanding, since an empty ring has nothing to wait
            // for.
            if (q.Head == q.HeadAtLastRead && (receive || q.Head != q.Tail)) {
                // The queue reference is not used after this call, because a reset during the poll
                // assigns the queues anew.
                Wire_->IdlePoll(*Port);
            } else {
                Wire_->Activity(*Port);
            }
            // The poll may have delivered frames or reset the device through its events.
            if (index < queues.size()) queues[index].HeadAtLastRead = queues[index].Head;
        }
    }
    *value = DataPathValue(dword);
    return true;
}

void EmuTestDeviceModel::DataPathWrite(uint32_t dword, uint32_t value) {
    if (dword >= kTxQueues && dword < kRxQueues + kMaxQueues * kQueueStride) {
        bool transmit = dword < kRxQueues;
        uint32_t index = (dword - (transmit ? kTxQueues : kRxQueues)) / kQueueStride;
        auto& queues = transmit ? TxQueues : RxQueues;
        if (index >= queues.size()) return;
        Queue& q = queues[index];
        switch ((dword - (transmit ? kTxQueues : kRxQueues)) % kQueueStride) {
            case kQueueBaseLow:
                q.BaseLow = value;
                break;
            case kQueueBaseHigh:
                q.BaseHigh = value;
                break;
            case kQueueLength:
                q.Length = value;
                break;
            case kQueueTail:
                q.Tail = value;
                break;
            case kQueueControl:
                q.Control = value & 1;
                // Disabling the queue ends a hang. The head keeps its place, so enabling it again
                // resumes at the descriptor it hung on.
                if (q.Control == 0) q.Hung = false;
                break;
            default:
                // The head and unknown offsets are ignored and do not start the transmitter.
                return;
        }
        if (transmit) {
            // Each accepted write tries the queue, so tail, base and enable may come in varying
            // order: until the ring is usable, TransmitQueue returns without work.
            TransmitQueue(index);
            Wire_->WaitTransmitter(*Port);
        }
        return;
    }
    if (dword >= kFilters && dword < kFilters + 8 * kFilterCount) {
        uint32_t index = (dword - kFilters) / 4;
        // Even indexes hold the first four address bytes. Odd ones keep the last two in bits 15:0
        // and the valid bit 31; the rest is dropped.
        Filters[index] = index % 2 == 0 ? value : value & 0x8000FFFF;
        return;
    }
    if (dword >= kCounters && dword < kCounters + 4 * kCounterCount) {
        Counters[(dword - kCounters) / 4] = 0;
        return;
    }
    switch (dword) {
        case kCtrl:
            // The reset bit wins, and the other bits of the same write are thrown away.
            if (value & kCtrlReset) {
                DeviceReset();
                return;
            }
            Control = value & (kCtrlTx | kCtrlRx | kCtrlPromiscuous | kCtrlStoreBad | kCtrlStripVlan |
                               kCtrlUnicastPromiscuous | kCtrlMulticastPromiscuous | kCtrlVlanFilter);
            // Descriptors queued while the transmitter was off are sent now if this write turned
            // it on.
            TransmitAll();
            break;
        case kLinkCtrl:
            ApplyLinkControl(value);
            break;
        case kMacLow:
            MacLow = value;
            break;
        case kMacHigh:
            MacHigh = value & 0xFFFF;
            break;
        default:
            break;
    }
}

void EmuTestDeviceModel::TransmitAll() {
    for (uint32_t q = 0; q < TxQueues.size(); ++q) TransmitQueue(q);
    Wire_->WaitTransmitter(*Port);
}

void EmuTestDeviceModel::TransmitQueue(uint32_t index) {
    if ((Control & kCtrlTx) == 0 || index >= TxQueues.size()) return;
    Queue& q = TxQueues[index];
    if (!TestPathRingUsable(q, RingDepth) || q.Hung) return;
    uint64_t base = TestPathRingBase(q);
    // Equal head and tail mean an empty ring, so at most one descriptor less than the length can
    // be outstanding.
    while (q.Head != q.Tail) {
        uint64_t at = base + uint64_t{q.Head} * kDescriptorSize;
        uint8_t descriptor[kDescriptorSize];
        // An unreadable descriptor stops the queue without moving the head, so the next start
        // tries the same one again.
        if (!Host_.PhysRead(at, descriptor, sizeof(descriptor))) break;
        ++TransmitsTaken;
        // The descriptor holds the buffer address in bytes 0-7, the length in 8-9, the status in
        // 10-11 and the options in 12-15.
        uint64_t buffer = TestPathLe64(descriptor);
        uint32_t length = TestPathLe16(descriptor + 8);
        uint32_t options = TestPathLe32(descriptor + 12);
        std::vector<uint8_t> frame;
        // A zero or too large length, or a buffer that cannot be read, leaves the frame empty. It
        // is then counted as dropped, and its descriptor is completed like any other.
        if (length != 0 && length <= kEmuWireMaxFrame) {
            frame.resize(length);
            if (!Host_.PhysRead(buffer, frame.data(), length)) frame.clear();
        }
        if (!frame.empty() && (options & kTxInsertVlan) != 0) {
            if (frame.size() >= 12 && frame.size() + 4 <= kEmuWireMaxFrame) {
                // The tag goes behind the two addresses with its value high byte first: options
                // 0x0064 in bits 31:16 put 81 00 00 64 at offset 12.
                uint8_t tag[4] = {0x81, 0x00, static_cast<uint8_t>(options >> 24), static_cast<uint8_t>(options >> 16)};
                frame.insert(frame.begin() + 12, std::begin(tag), std::end(tag));
            } else {
                frame.clear();
            }
        }
        if (!frame.empty()) OffloadTransmit(frame, options);
        if (!frame.empty()) SecTransmit(frame, index);
        // The size and the stamp decision are taken before the frame is moved away in the send
        // below.
        auto size = static_cast<uint32_t>(frame.size());
        // The first bit leaves when the transmitter is free, which may be later than now if
        // earlier frames are still going out.
        uint64_t first_bit = std::max(Host_.NowNanoseconds(), Port->TxBusyUntilNs);
        bool stamp = Timesync->Stamps(frame);
        // A frame that VfSwitch takes does not reach the wire, but it counts as sent all the same.
        bool sent = !frame.empty() && (VfSwitch(frame) || Wire_->Transmit(*Port, std::move(frame)));
        if (sent && stamp) Timesync->LatchTransmit(first_bit);
        if (sent) {
            ++Counters[kTxFrames];
            Counters[kTxBytes] += size;
        } else {
            ++Counters[kTxDropped];
        }
        if (TxHang.Take() >= 0) {
            // The frame has already gone out, but neither the status nor the head shows it. The
            // queue stops here until software disables it, and the same descriptor is taken again
            // afterwards.
            q.Hung = true;
            return;
        }
        if (options & kTxReportStatus) {
            uint8_t status[2];
            // Done is added to the status bits already in the descriptor, and only those two bytes
            // are written back, before the head moves on.
            TestPathPut(status, TestPathLe16(descriptor + 10) | kStatusDone, 2);
            Host_.PhysWrite(at + 10, status, sizeof(status));
        }
        q.Head = (q.Head + 1) % q.Length;
    }
}

bool EmuTestDeviceModel::Accepts(const std::vector<uint8_t>& frame) const {
    if (frame.size() < 6) return false;
    if (Control & kCtrlPromiscuous) return true;
    const bool multicast = (frame[0] & 1) != 0;
    if ((Control & kCtrlUnicastPromiscuous) && !multicast) return true;
    if ((Control & kCtrlMulticastPromiscuous) && multicast) return true;
    // The address is packed the same way as MacLow and MacHigh, so whole words can be compared.
    uint32_t low = TestPathLe32(frame.data());
    uint32_t high = TestPathLe16(frame.data() + 4);
    if (low == 0xFFFFFFFFu && high == 0xFFFF) return true;
    if (low == MacLow && high == MacHigh) return true;
    if (SteerAccepts(frame)) return true;
    // filter_leak: the last address byte takes no part in the compare.
    const uint32_t high_mask = FilterLeak.Take() >= 0 ? 0x00FF : 0xFFFF;
    // Filter i takes words 2i and 2i + 1, and bit 31 of the second says that it is in use. With
    // the leak the mask drops bits 15:8 of the high word, which hold the sixth address byte.
    for (uint32_t i = 0; i < kFilterCount; ++i) {
        if ((Filters[2 * i + 1] & 0x80000000u) && Filters[2 * i] == low &&
            (Filters[2 * i + 1] & high_mask) == (high & high_mask))
            return true;
    }
    return false;
}

void EmuTestDeviceModel::Receive(const EmuWireFrame& frame) {
    if (LineLoopbackReturn(frame)) return;
    // Runs before the receiver is tested, so wake-up frames are noticed while reception is off.
    WakeCheck(frame.Bytes);
    if ((Control & kCtrlRx) == 0) {
        ++FramesWhileOff;
        return;
    }
    // The frame has arrived in full by now, so its time on the wire is subtracted to stamp its
    // first bit. This comes before the filters, so filtered frames are offered too.
    Timesync->Received(frame.Bytes, Host_.NowNanoseconds() -
                                        EmuWireFrameNs(static_cast<uint32_t>(frame.Bytes.size()), Port->Link.Speed));
    if (!Accepts(frame.Bytes) || !VlanAccepts(frame.Bytes)) {
        ++Counters[kRxFiltered];
        return;
    }
    if (frame.CrcError) {
        // A bad frame is counted here even when the control bit lets it be stored.
        ++Counters[kRxCrcErrors];
        if ((Control & kCtrlStoreBad) == 0) return;
    }
    if (SecCoalesce(frame.Bytes)) return;
    uint32_t rss_hash = 0, extended = 0;
    // The innermost call chooses first and each outer one may replace the choice: steering, then
    // offload, then Sec. The result is tested against the queue count before it is used.
    const uint32_t chosen = SecReceiveQueue(
        frame.Bytes, OffloadReceiveQueue(frame.Bytes, SteerReceiveQueue(frame.Bytes, &rss_hash, &extended)));
    SecReceiveWords(&rss_hash, &extended, frame.Bytes);
    if (chosen >= RxQueues.size()) {
        ++Counters[kRxNoBuffer];
        return;
    }
    Queue& q = RxQueues[chosen];
    uint8_t descriptor[kDescriptorSize];
    uint64_t at = TestPathRingBase(q) + uint64_t{q.Head} * kDescriptorSize;
    // Equal head and tail mean that software has handed over no descriptor. The fill knob is asked
    // last, so its occasions are frames that could have been stored.
    if (!TestPathRingUsable(q, RingDepth) || q.Head == q.Tail || !Host_.PhysRead(at, descriptor, sizeof(descriptor)) ||
        RxFill.Take() >= 0) {
        ++Counters[kRxNoBuffer];
        return;
    }
    std::vector<uint8_t> bytes = frame.Bytes;
    uint32_t flags = 0;
    if ((Control & kCtrlStripVlan) && bytes.size() >= 18 && bytes[12] == 0x81 && bytes[13] == 0x00) {
        // The stripped tag's value moves to bits 31:16 of the flags, and the four tag bytes then
        // leave the data, so later lengths and offsets count without them.
        flags = kRxVlanStripped | static_cast<uint32_t>(bytes[14] << 8 | bytes[15]) << 16;
        bytes.erase(bytes.begin() + 12, bytes.begin() + 16);
    }
    // rx_chain: a frame longer than the buffer goes on in the descriptors that follow, while
    // software has handed them over; the last piece it gets ends the frame.
    const bool chain = TestPathLe16(descriptor + 8) < bytes.size() && RxChain.Take() >= 0;
    const uint16_t offload_status = OffloadReceiveStatus(bytes);
    for (size_t offset = 0;;) {
        const uint64_t buffer = TestPathLe64(descriptor);
        // A 1,500-byte frame with 1,024-byte buffers stores 1,024 and then 476 when chained.
        // Without chaining it stops after the first piece and is marked truncated.
        const size_t stored = std::min<size_t>(bytes.size() - offset, TestPathLe16(descriptor + 8));
        // A failed write ends the frame without completing this descriptor or moving the head past
        // it. Pieces already completed stay with software.
        if (stored != 0 && !Host_.PhysWrite(buffer, bytes.data() + offset, stored)) {
            ++Counters[kRxNoBuffer];
            return;
        }
        offset += stored;
        const uint32_t next = (q.Head + 1) % q.Length;
        const uint64_t next_at = TestPathRingBase(q) + uint64_t{next} * kDescriptorSize;
        // The descriptor read comes last because it overwrites the current one, whose address and
        // length have been used by now. A zero-length buffer ends the frame, so the chain does not
        // walk on without storing data.
        const bool more = chain && stored != 0 && offset < bytes.size() && next != q.Tail &&
                          Host_.PhysRead(next_at, descriptor, sizeof(descriptor));
        uint16_t status = kStatusDone | (frame.CrcError ? kStatusCrcError : 0) |
                          (more ? kStatusMore : (offset < bytes.size() ? kStatusTruncated : 0));
        status |= offload_status;
        uint8_t back[16];
        // The write-back replaces all 16 bytes, buffer address included, so software has to fill
        // in the address again before it reuses the descriptor.
        TestPathPut(back, rss_hash, 4);
        TestPathPut(back + 4, extended, 4);
        TestPathPut(back + 8, stored, 2);
        TestPathPut(back + 10, status, 2);
        TestPathPut(back + 12, flags, 4);
        // The data is in memory before the done status, and the head moves only after both.
        Host_.PhysWrite(at, back, sizeof(back));
        q.Head = next;
        ++ReceivesTaken;
        if (!more) break;
        at = next_at;
    }
    ++Counters[kRxFrames];
    // Counts the length as received, before tag removal or truncation.
    Counters[kRxBytes] += static_cast<uint32_t>(frame.Bytes.size());
}

// ---- interrupts and wake-up ----

bool EmuTestDeviceModel::InterruptRead(uint32_t dword, uint32_t* value) {
    switch (dword) {
        case kIntCause:
            *value = InterruptCause;
            // Reading acknowledges the causes. Until then a cause that is set again is not fresh
            // and sends no new message.
            InterruptCause = 0;
            return true;
        case kIntCauseSet: *value = 0; return true;
        case kIntMaskSet: *value = InterruptMask; return true;
        case kIntMaskClear: *value = 0; return true;
        case kWakeFilters: *value = WakeFilters; return true;
        case kWakeStatus: *value = WakeStatus; return true;
        case kFlashMode: *value = FlashMode; return true;
        default:
            if (dword >= kVlanTable && dword < kVlanTable + 4 * VlanTable.size()) {
                *value = VlanTable[(dword - kVlanTable) / 4];
                return true;
            }
            return false;
    }
}

bool EmuTestDeviceModel::InterruptWrite(uint32_t dword, uint32_t value) {
    switch (dword) {
        case kIntCause: return true;
        case kIntCauseSet: {
            // A dead cause is taken out before it is stored, so it shows neither in the cause
            // register nor as a message.
            for (auto& [bit, knob] : IrqDead)
                if ((value & 1u << bit) != 0 && knob.Take() >= 0) value &= ~(1u << bit);
            // With cause 0x1 already pending, setting 0x3 makes only 0x2 fresh. The mask decides
            // what is signalled, not what is stored.
            const uint32_t fresh = value & ~InterruptCause;
            InterruptCause |= value;
            Signal(fresh & InterruptMask);
            return true;
        }
        // Unmasking does not signal causes that are already pending; software has to read the
        // cause register to find them.
        case kIntMaskSet: InterruptMask |= value; return true;
        case kIntMaskClear: InterruptMask &= ~value; return true;
        case kWakeFilters: WakeFilters = value; return true;
        // A one clears its bit and a zero keeps it.
        case kWakeStatus: WakeStatus &= ~value; return true;
        case kFlashMode: return true;
        default:
            if (dword >= kVlanTable && dword < kVlanTable + 4 * VlanTable.size()) {
                VlanTable[(dword - kVlanTable) / 4] = value;
                return true;
            }
            return false;
    }
}

uint32_t EmuTestDeviceModel::CapabilityOffset(uint8_t id) const { return EmuCapabilityOffset(Function_, id); }

void EmuTestDeviceModel::Signal(uint32_t causes) {
    if (causes == 0) return;
    // Bit 16 of the capability's first dword is the MSI enable. When it is set, MSI-X is not
    // tried.
    if (const uint32_t msi = CapabilityOffset(kEmuCapMsi); msi != 0 && (Function_.Read(msi, 4) & (1u << 16)) != 0) {
        // One vector: every signalling cause writes the same message.
        const uint32_t data_xor = MsiData.Take() >= 0 ? MsiDataXor : 0;
        // Each round clears the lowest set bit, so causes 0x5 send the same message twice.
        for (uint32_t bits = causes; bits != 0; bits &= bits - 1) {
            if (EmuSendMsi(Host_, Function_, data_xor)) ++MessagesSent;
        }
        return;
    }
    // The table lives in BAR 0 only.
    auto read = [this](uint32_t bar, uint64_t offset, uint32_t* value) {
        if (bar != 0) return false;
        // Finds the table entries that WriteRegister stored as plain registers, and a missing
        // dword reads as 0.
        auto it = Registers.find(offset);
        *value = it == Registers.end() ? 0u : it->second;
        return true;
    };
    for (uint32_t i = 0; i < 32; ++i) {
        // The cause's bit number is also its vector number.
        if ((causes & (1u << i)) != 0 && EmuSendMsiX(Host_, Function_, i, read)) ++MessagesSent;
    }
}

void EmuTestDeviceModel::ConfigWritten(uint32_t offset, int width, uint32_t /*value*/) {
    // msi_stuck / msix_stuck: the enable bit keeps its power-on value whatever is written.
    auto stick = [&](EmuFaultKnob& knob, uint32_t capability, uint32_t byte, uint8_t bit) {
        if (capability == 0) return;
        const uint32_t at = capability + byte;
        // Asks the knob only when the write covers the byte with the enable bit: a capability at
        // 0x50 has the MSI one in byte 0x52. Config must hold the new value by now, as the old bit
        // is put back over it and the other bits stay as written.
        if (at < offset || at >= offset + static_cast<uint32_t>(width) || knob.Take() < 0) return;
        Function_.Config[at] = static_cast<uint8_t>((Function_.Config[at] & ~bit) | (Function_.PowerOn[at] & bit));
    };
    stick(MsiStuck, CapabilityOffset(0x05), 2, 0x01);
    stick(MsiXStuck, CapabilityOffset(0x11), 3, 0x80);
}

bool EmuTestDeviceModel::VlanAccepts(const std::vector<uint8_t>& frame) const {
    // With the filter off the leak knob is not asked, so its occasions are frames that the filter
    // would judge.
    if ((Control & kCtrlVlanFilter) == 0 || VlanLeak.Take() >= 0) return true;
    // Untagged frames and those too short for a tag pass the filter.
    if (frame.size() < 16 || frame[12] != 0x81 || frame[13] != 0x00) return true;
    const uint32_t id = (frame[14] << 8 | frame[15]) & 0xFFF;
    // Id 100 is bit 4 of word 3, as 3 * 32 + 4 = 100.
    if ((VlanTable[id / 32] & (1u << (id % 32))) == 0) return false;
    return VlanDrop.Take() < 0;
}

void EmuTestDeviceModel::WakeCheck(const std::vector<uint8_t>& frame) {
    if (WakeFilters == 0 || frame.size() < 14 || WakeDead.Take() >= 0) return;
    uint8_t station[6];
    // Built from the current address registers, so an address that software changed is the one
    // that wakes the device.
    TestPathPut(station, MacLow, 4);
    TestPathPut(station + 4, MacHigh, 2);
    uint32_t matched = 0;
    static const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The address classes exclude each other: a broadcast frame does not also count as multicast,
    // although its group bit is set.
    if (std::memcmp(frame.data(), kBroadcast, 6) == 0) {
        matched |= kWakeBroadcast;
    } else if ((frame[0] & 1) != 0) {
        matched |= kWakeMulticast;
    } else if (std::memcmp(frame.data(), station, 6) == 0) {
        matched |= kWakeExact;
    }
    // Magic frame: six 0xFF bytes followed by the station address 16 times, anywhere after the
    // destination.
    constexpr size_t kMagicLength = 6 + 16 * 6;
    // The pattern is 102 bytes, so a frame under 108 bytes cannot hold it. Each offset is tried,
    // so extra 0xFF bytes before the pattern do not hide it.
    for (size_t at = 6; at + kMagicLength <= frame.size(); ++at) {
        if (std::memcmp(frame.data() + at, kBroadcast, 6) != 0) continue;
        bool all = true;
        for (size_t k = 0; k < 16 && all; ++k) all = std::memcmp(frame.data() + at + 6 + 6 * k, station, 6) == 0;
        if (all) {
            matched |= kWakeMagic;
            break;
        }
    }
    matched &= WakeFilters;
    // The status collects bits until software clears them. The extra bits are added only when an
    // enabled filter matched.
    if (matched != 0) WakeStatus |= matched | (WakeStatusFault.Take() >= 0 ? WakeExtra : 0);
}

int32_t EmuTestDeviceModel::BaseDriverNvmAccess(uint32_t command, uint32_t configuration, uint32_t offset,
                                                uint8_t* data, uint32_t size) {
    // Each request is counted, including those refused below.
    ++NvmRequests;
    if (NvmFailError != 0) return NvmFailError;
    if (command != kNvmRead && command != kNvmWrite) return KOP_HOST_EINVAL;
    // Requests that FlashHardware claims are carried out through the registers of BAR 0, so they
    // meet the same behaviour as a driver's own accesses. They skip the checks below.
    if (FlashHardware && FlashHardware->RoutesBaseDriverRequest(configuration)) {
        return FlashHardware->BaseDriverAccess(
            command == kNvmWrite, offset, data, size, Nvm, [this](uint32_t at) { return ReadRegister(0, at, 4); },
            [this](uint32_t at, uint32_t value) { WriteRegister(0, at, 4, value); });
    }
    if (size != 0 && data == nullptr) return KOP_HOST_EFAULT;
    // The sum is made in 64 bits so that a large offset cannot wrap into range. An empty request
    // is also refused when its offset is past the end.
    if (uint64_t{offset} + size > Nvm.size()) return KOP_HOST_EINVAL;
    // Returns before memcpy, since a null data pointer is allowed when the size is 0.
    if (size == 0) return 0;
    if (command == kNvmRead) {
        std::memcpy(data, Nvm.data() + offset, size);
    } else {
        std::memcpy(Nvm.data() + offset, data, size);
    }
    return 0;
}

void RegisterTestDeviceModel(EmuPciBus& bus) {
    bus.RegisterModelFactory("test", [](EmuHost& host, EmuPciFunction& function) -> std::unique_ptr<EmuDeviceModel> {
        return std::make_unique<EmuTestDeviceModel>(host, function);
    });
}

}  // namespace emu

#include "emudevice.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "devices/brak/brakmodel.h"
#include "devices/halv/halvmodel.h"
#include "devices/emuring.h"
#include "emuflash.h"
#include "emupci.h"
#include "emutimesync.h"
#include "emuwire.h"

namespace emu {

uint32_t EmuDeviceModel::ReadRegister(int /*bar*/, uint64_t /*offset*/, int width) {
    return width >= 4 ? 0xFFFFFFFFu : (1u << (width * 8)) - 1;
}

void EmuDeviceModel::WriteRegister(int /*bar*/, uint64_t /*offset*/, int /*width*/, uint32_t /*value*/) {}

int32_t EmuDeviceModel::BaseDriverNvmAccess(uint32_t /*command*/, uint32_t /*configuration*/, uint32_t /*offset*/,
                                            uint8_t* /*data*/, uint32_t /*size*/) {
    return KOP_HOST_ENOTTY;
}

namespace {

uint64_t TestPathLe64(const uint8_t* p) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
    return value;
}

uint32_t TestPathLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t TestPathLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void TestPathPut(uint8_t* p, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// "XX:XX:XX:XX:XX:XX".
bool TestPathParseMac(const std::string& text, uint8_t (&mac)[6]) {
    if (text.size() != 17) return false;
    for (int i = 0; i < 6; ++i) {
        const char* p = text.c_str() + 3 * i;
        if (!std::isxdigit(static_cast<unsigned char>(p[0])) || !std::isxdigit(static_cast<unsigned char>(p[1])) ||
            (i < 5 && p[2] != ':'))
            return false;
        auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
        mac[i] = static_cast<uint8_t>(digit(p[0]) << 4 | digit(p[1]));
    }
    return true;
}

bool TestPathRingUsable(const EmuTestDeviceModel::Queue& q, uint32_t depth) {
    return (q.Control & 1) != 0 && q.Length != 0 && q.Length <= depth && q.Tail < q.Length && q.Head < q.Length;
}

uint64_t TestPathRingBase(const EmuTestDeviceModel::Queue& q) { return EmuRingBase(q.BaseHigh, q.BaseLow); }

}  // namespace

EmuTestDeviceModel::EmuTestDeviceModel(EmuHost& host, EmuPciFunction& function)
    : Identity_(function.PowerOn[0] | function.PowerOn[1] << 8 | function.PowerOn[2] << 16 |
                static_cast<uint32_t>(function.PowerOn[3]) << 24),
      Host_(host) {
    const EmuFunctionDesc& d = function.Desc;
    Nvm.assign(static_cast<size_t>(d.GetNumber("nvm_size", 4096, kMaxNvmSize)),
               static_cast<uint8_t>(d.GetNumber("nvm_fill", 0xFF, 0xFF)));
    FlashHardware = EmuFlashHardware::FromDescription(d);
    uint64_t window_bar_size = 0;
    for (const auto& bar : function.Bars) {
        if (bar.Index == EmuDeviceFlash::kWindowBar && bar.Kind != EmuBarKind::Io) window_bar_size = bar.Size;
    }
    Flash = EmuDeviceFlash::FromDescription(host, d, window_bar_size);
    if (Flash && FlashHardware) Flash->Semaphore = FlashHardware->Semaphore.get();

    TxQueueCount_ = static_cast<uint32_t>(d.GetNumber("tx_queues", 1, kMaxQueues, 1));
    RxQueueCount_ = static_cast<uint32_t>(d.GetNumber("rx_queues", 1, kMaxQueues, 1));
    RingDepth = static_cast<uint32_t>(d.GetNumber("ring_depth", 256, kMaxRingDepth, 2));
    TxHangAt = d.GetNumber("tx_hang", 0);
    RxFillAfter = d.GetNumber("rx_fill_after", 0);
    const EmuPciLocation& where = function.Location;
    uint8_t mac[6] = {0x02,
                      0x00,
                      static_cast<uint8_t>(where.Segment),
                      static_cast<uint8_t>(where.Bus),
                      static_cast<uint8_t>(where.Device),
                      static_cast<uint8_t>(where.Function)};
    if (d.Has("mac") && !TestPathParseMac(d.Get("mac"), mac)) d.Refuse("mac: XX:XX:XX:XX:XX:XX");
    PowerOnMacLow_ = TestPathLe32(mac);
    PowerOnMacHigh_ = TestPathLe16(mac + 4);

    Fifo.assign(static_cast<size_t>(d.GetNumber("fifo_size", 4096, kMaxFifoSize)) / 4, 0);
    if (d.Has("fifo_stuck_bit")) FifoStuckBit = static_cast<int32_t>(d.GetNumber("fifo_stuck_bit", 0, 31));
    if (d.Has("fifo_flaky_word")) FifoFlakyWord = static_cast<int64_t>(d.GetNumber("fifo_flaky_word", 0, kMaxFifoSize));
    PhyFail = d.GetFlag("phy_fail", false);
    Timesync = std::make_unique<EmuTimesync>(host, d);

    Wire_ = &host.Component<EmuWire>();
    Port = &Wire_->AttachPort(function, this);
    std::weak_ptr<bool> alive = Alive_;
    Port->Receive = [this, alive](const EmuWireFrame& frame) {
        if (alive.lock()) Receive(frame);
    };
    DataPathPowerOn();
}

EmuTestDeviceModel::~EmuTestDeviceModel() = default;

void EmuTestDeviceModel::PowerReset() {
    Registers.clear();
    if (Flash) Flash->PowerReset();
    if (FlashHardware) FlashHardware->PowerReset();
    DataPathPowerOn();
}

uint32_t EmuTestDeviceModel::ReadRegister(int bar, uint64_t offset, int width) {
    uint32_t flash_value = 0;
    if (Flash && Flash->ReadRegister(bar, offset, width, Registers, &flash_value)) return flash_value;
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
    } else if (Timesync->Read(static_cast<uint32_t>(dword), &value)) {
    } else {
        auto it = Registers.find(dword);
        value = it == Registers.end() ? 0 : it->second;
    }
    return (value >> ((offset & 3) * 8)) & EmuWidthMask(width);
}

void EmuTestDeviceModel::WriteRegister(int bar, uint64_t offset, int width, uint32_t value) {
    if (Flash && Flash->WriteRegister(bar, offset, width, value, Registers)) return;
    uint64_t dword = offset & ~uint64_t{3};
    if (bar != 0 || dword == kIdentityRegister || dword == kVersionRegister) return;
    if (FlashHardware && FlashHardware->WriteRegister(offset, width, value)) return;
    if (dword >= kDataPathStart && dword < kDataPathEnd) {
        Wire_->Charge(Wire_->AccessNs);
        Wire_->Activity(*Port);
        auto at = static_cast<uint32_t>(dword);
        DataPathWrite(at, EmuNarrowWrite(DataPathValue(at), offset, width, value));
        return;
    }
    if (width == 4 && (offset & 3) == 0 && DiagWrite(static_cast<uint32_t>(dword), value)) return;
    if (width == 4 && (offset & 3) == 0 && Timesync->Write(static_cast<uint32_t>(dword), value)) return;
    unsigned shift = static_cast<unsigned>(offset & 3) * 8;
    uint32_t mask = EmuWidthMask(width) << shift;
    uint32_t& reg = Registers[dword];
    reg = (reg & ~mask) | ((value << shift) & mask);
}

// ---- diagnostics registers ----

bool EmuTestDeviceModel::DiagRead(uint32_t dword, uint32_t* value) {
    switch (dword) {
        case kFifoAddress: *value = FifoAddress; return true;
        case kFifoData: {
            if (FifoAddress >= Fifo.size()) {
                *value = 0;
                return true;
            }
            uint32_t word = Fifo[FifoAddress];
            if (FifoStuckBit >= 0) word |= 1u << FifoStuckBit;
            if (static_cast<int64_t>(FifoAddress) == FifoFlakyWord && FifoFlakyPending) {
                word = ~word;
                FifoFlakyPending = false;
            }
            *value = word;
            return true;
        }
        case kFifoSize: *value = static_cast<uint32_t>(Fifo.size() * 4); return true;
        case kEccControl: *value = EccControl; return true;
        case kPhyAddress: *value = PhyAddress; return true;
        case kPhyData: {
            PhyError = PhyFail;
            auto it = PhyRegisters.find(PhyAddress);
            *value = PhyFail ? 0xFFFF : it == PhyRegisters.end() ? 0 : it->second;
            return true;
        }
        case kPhyStatus: *value = PhyError ? 1 : 0; return true;
        case kEepromAddress: *value = EepromAddress; return true;
        case kEepromData: {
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
                if (static_cast<int64_t>(FifoAddress) == FifoFlakyWord) FifoFlakyPending = true;
            }
            return true;
        case kFifoSize: return true;
        case kEccControl: EccControl = value; return true;
        case kPhyAddress: PhyAddress = value; return true;
        case kPhyData:
            PhyError = PhyFail;
            if (!PhyFail) PhyRegisters[PhyAddress] = static_cast<uint16_t>(value);
            return true;
        case kPhyStatus: return true;
        case kEepromAddress: EepromAddress = value; return true;
        case kEepromData: {
            const uint64_t at = uint64_t{EepromAddress} * 2;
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
    ApplyLinkControl(kLinkEnable | kLinkReset);
}

void EmuTestDeviceModel::DeviceReset() {
    Control = 0;
    TxQueues.assign(TxQueueCount_, Queue{});
    RxQueues.assign(RxQueueCount_, Queue{});
    ReceivesTaken = 0;
}

void EmuTestDeviceModel::ApplyLinkControl(uint32_t value) {
    uint32_t settings = value & ~kLinkReset;
    bool changed = settings != LinkControl;
    LinkControl = settings;
    Port->Advertised = settings & 0xFFFF;
    Port->Forced = (settings & kLinkForce) != 0;
    Port->LoopbackMode = (settings >> kLinkLoopbackShift) & 0xF;
    Port->Enabled = (settings & kLinkEnable) != 0;
    if (changed || (value & kLinkReset) != 0) Wire_->ResetLink(*Port);
}

// The current value of a data-path register, without side effects (0 for offsets with no register).
uint32_t EmuTestDeviceModel::DataPathValue(uint32_t dword) {
    if (dword >= kTxQueues && dword < kRxQueues + kMaxQueues * kQueueStride) {
        bool transmit = dword < kRxQueues;
        uint32_t index = (dword - (transmit ? kTxQueues : kRxQueues)) / kQueueStride;
        auto& queues = transmit ? TxQueues : RxQueues;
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
    if ((transmit || receive) && (dword - kTxQueues) % kQueueStride == kQueueHead) {
        auto& queues = transmit ? TxQueues : RxQueues;
        uint32_t index = (dword - (transmit ? kTxQueues : kRxQueues)) / kQueueStride;
        if (index < queues.size()) {
            // Unchanged since the last read: software waits for a frame, or for the device to take
            // the transmit descriptors it was given.
            const Queue& q = queues[index];
            if (q.Head == q.HeadAtLastRead && (receive || q.Head != q.Tail)) {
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
                if (q.Control == 0) q.Hung = false;
                break;
            default:
                return;
        }
        if (transmit) {
            TransmitQueue(index);
            Wire_->WaitTransmitter(*Port);
        }
        return;
    }
    if (dword >= kFilters && dword < kFilters + 8 * kFilterCount) {
        uint32_t index = (dword - kFilters) / 4;
        Filters[index] = index % 2 == 0 ? value : value & 0x8000FFFF;
        return;
    }
    if (dword >= kCounters && dword < kCounters + 4 * kCounterCount) {
        Counters[(dword - kCounters) / 4] = 0;
        return;
    }
    switch (dword) {
        case kCtrl:
            if (value & kCtrlReset) {
                DeviceReset();
                return;
            }
            Control = value & (kCtrlTx | kCtrlRx | kCtrlPromiscuous | kCtrlStoreBad | kCtrlStripVlan);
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
    while (q.Head != q.Tail) {
        uint64_t at = base + uint64_t{q.Head} * kDescriptorSize;
        uint8_t descriptor[kDescriptorSize];
        if (!Host_.PhysRead(at, descriptor, sizeof(descriptor))) break;
        ++TransmitsTaken;
        uint64_t buffer = TestPathLe64(descriptor);
        uint32_t length = TestPathLe16(descriptor + 8);
        uint32_t options = TestPathLe32(descriptor + 12);
        std::vector<uint8_t> frame;
        if (length != 0 && length <= kEmuWireMaxFrame) {
            frame.resize(length);
            if (!Host_.PhysRead(buffer, frame.data(), length)) frame.clear();
        }
        if (!frame.empty() && (options & kTxInsertVlan) != 0) {
            if (frame.size() >= 12 && frame.size() + 4 <= kEmuWireMaxFrame) {
                uint8_t tag[4] = {0x81, 0x00, static_cast<uint8_t>(options >> 24), static_cast<uint8_t>(options >> 16)};
                frame.insert(frame.begin() + 12, std::begin(tag), std::end(tag));
            } else {
                frame.clear();
            }
        }
        auto size = static_cast<uint32_t>(frame.size());
        uint64_t first_bit = std::max(Host_.NowNanoseconds(), Port->TxBusyUntilNs);
        bool stamp = Timesync->Stamps(frame);
        bool sent = !frame.empty() && Wire_->Transmit(*Port, std::move(frame));
        if (sent && stamp) Timesync->LatchTransmit(first_bit);
        if (sent) {
            ++Counters[kTxFrames];
            Counters[kTxBytes] += size;
        } else {
            ++Counters[kTxDropped];
        }
        if (TxHangAt != 0 && TransmitsTaken == TxHangAt) {
            q.Hung = true;
            return;
        }
        if (options & kTxReportStatus) {
            uint8_t status[2];
            TestPathPut(status, TestPathLe16(descriptor + 10) | kStatusDone, 2);
            Host_.PhysWrite(at + 10, status, sizeof(status));
        }
        q.Head = (q.Head + 1) % q.Length;
    }
}

bool EmuTestDeviceModel::Accepts(const std::vector<uint8_t>& frame) const {
    if (frame.size() < 6) return false;
    if (Control & kCtrlPromiscuous) return true;
    uint32_t low = TestPathLe32(frame.data());
    uint32_t high = TestPathLe16(frame.data() + 4);
    if (low == 0xFFFFFFFFu && high == 0xFFFF) return true;
    if (low == MacLow && high == MacHigh) return true;
    for (uint32_t i = 0; i < kFilterCount; ++i) {
        if ((Filters[2 * i + 1] & 0x80000000u) && Filters[2 * i] == low && (Filters[2 * i + 1] & 0xFFFF) == high)
            return true;
    }
    return false;
}

void EmuTestDeviceModel::Receive(const EmuWireFrame& frame) {
    if ((Control & kCtrlRx) == 0) {
        ++FramesWhileOff;
        return;
    }
    Timesync->Received(frame.Bytes, Host_.NowNanoseconds() -
                                        EmuWireFrameNs(static_cast<uint32_t>(frame.Bytes.size()), Port->Link.Speed));
    if (!Accepts(frame.Bytes)) {
        ++Counters[kRxFiltered];
        return;
    }
    if (frame.CrcError) {
        ++Counters[kRxCrcErrors];
        if ((Control & kCtrlStoreBad) == 0) return;
    }
    Queue& q = RxQueues[0];
    bool filled = RxFillAfter != 0 && ReceivesTaken >= RxFillAfter;
    uint8_t descriptor[kDescriptorSize];
    uint64_t at = TestPathRingBase(q) + uint64_t{q.Head} * kDescriptorSize;
    if (filled || !TestPathRingUsable(q, RingDepth) || q.Head == q.Tail ||
        !Host_.PhysRead(at, descriptor, sizeof(descriptor))) {
        ++Counters[kRxNoBuffer];
        return;
    }
    std::vector<uint8_t> bytes = frame.Bytes;
    uint32_t flags = 0;
    if ((Control & kCtrlStripVlan) && bytes.size() >= 18 && bytes[12] == 0x81 && bytes[13] == 0x00) {
        flags = kRxVlanStripped | static_cast<uint32_t>(bytes[14] << 8 | bytes[15]) << 16;
        bytes.erase(bytes.begin() + 12, bytes.begin() + 16);
    }
    uint64_t buffer = TestPathLe64(descriptor);
    size_t stored = std::min<size_t>(bytes.size(), TestPathLe16(descriptor + 8));
    if (stored != 0 && !Host_.PhysWrite(buffer, bytes.data(), stored)) {
        ++Counters[kRxNoBuffer];
        return;
    }
    uint16_t status =
        kStatusDone | (frame.CrcError ? kStatusCrcError : 0) | (stored < bytes.size() ? kStatusTruncated : 0);
    uint8_t back[8];
    TestPathPut(back, stored, 2);
    TestPathPut(back + 2, status, 2);
    TestPathPut(back + 4, flags, 4);
    Host_.PhysWrite(at + 8, back, sizeof(back));
    q.Head = (q.Head + 1) % q.Length;
    ++ReceivesTaken;
    ++Counters[kRxFrames];
    Counters[kRxBytes] += static_cast<uint32_t>(frame.Bytes.size());
}

int32_t EmuTestDeviceModel::BaseDriverNvmAccess(uint32_t command, uint32_t configuration, uint32_t offset,
                                                uint8_t* data, uint32_t size) {
    ++NvmRequests;
    if (NvmFailError != 0) return NvmFailError;
    if (command != kNvmRead && command != kNvmWrite) return KOP_HOST_EINVAL;
    if (FlashHardware && FlashHardware->RoutesBaseDriverRequest(configuration)) {
        return FlashHardware->BaseDriverAccess(
            command == kNvmWrite, offset, data, size, Nvm, [this](uint32_t at) { return ReadRegister(0, at, 4); },
            [this](uint32_t at, uint32_t value) { WriteRegister(0, at, 4, value); });
    }
    if (size != 0 && data == nullptr) return KOP_HOST_EFAULT;
    if (uint64_t{offset} + size > Nvm.size()) return KOP_HOST_EINVAL;
    if (size == 0) return 0;
    if (command == kNvmRead) {
        std::memcpy(data, Nvm.data() + offset, size);
    } else {
        std::memcpy(Nvm.data() + offset, data, size);
    }
    return 0;
}

std::unique_ptr<EmuDeviceModel> MakeBuiltinDeviceModel(const std::string& name, EmuHost& host,
                                                       EmuPciFunction& function) {
    if (name == "test") return std::make_unique<EmuTestDeviceModel>(host, function);
    if (name == "halv") return MakeHalvDeviceModel(host, function);
    if (name == "brak") return MakeBrakDeviceModel(host, function);
    return nullptr;
}

}  // namespace emu

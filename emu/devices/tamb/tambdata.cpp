#include "devices/tamb/tambdata.h"

#include <algorithm>
#include <cstring>

#include "devices/emuchecksum.h"
#include "devices/emuring.h"
#include "devices/tamb/tambdesc.h"
#include "devices/tamb/tambmodel.h"
#include "devices/tamb/tambolder.h"
#include "devices/tamb/tambqav.h"
#include "devices/tamb/tambsriov.h"
#include "devices/tamb/tambzeltan.h"
#include "emupci.h"
#include "emuwire.h"

namespace emu {

namespace {

constexpr uint32_t kTambDataRctl = 0x0100, kTambDataTctl = 0x0400;
constexpr uint32_t kTambDataRxBase = 0x2800, kTambDataTxBase = 0x3800;
constexpr uint32_t kTambDataBaseHigh = 4, kTambDataLength = 8, kTambDataHead = 0x10, kTambDataTail = 0x18;
constexpr uint32_t kTambDataDescBytes = 16;
constexpr uint32_t kTambDataFcsBytes = 4;

constexpr EmuRegField kTambDataRctlEnable{1, 1}, kTambDataRctlStoreBad{2, 1}, kTambDataRctlUnicastPromisc{3, 1},
    kTambDataRctlMulticastPromisc{4, 1}, kTambDataRctlLoopback{6, 2}, kTambDataRctlBroadcast{15, 1},
    kTambDataRctlSize{16, 2}, kTambDataRctlSizeExtension{25, 1}, kTambDataRctlStripCrc{26, 1};
constexpr uint32_t kTambDataMacLoopback = 1, kTambDataTransceiverLoopback = 3;
constexpr EmuRegField kTambDataTctlEnable{1, 1};
constexpr EmuRegField kTambDataCtrlVlanMode{30, 1};
constexpr uint32_t kTambDataIcrLinkChange = 0x4;

// Transmit descriptor command and status bits.
constexpr uint8_t kTambDataCmdEop = 0x01, kTambDataCmdReportStatus = 0x08, kTambDataCmdExtended = 0x20,
                  kTambDataCmdVlan = 0x40;
constexpr uint8_t kTambDataExtendedData = 1;  // byte 10 bits 7:4 of an extended descriptor
constexpr uint8_t kTambDataAdvancedData = 3;  // the same bits of an advanced data descriptor
// The advanced generations: head write-back (TDWBAL bit 0 enables) and the descriptor type of
// SRRCTL bits 27:25 (1: advanced one-buffer receive descriptors).
constexpr uint32_t kTambDataTdwbal = 0x3838, kTambDataTdwbah = 0x383C, kTambDataSrrctl = 0x280C;
constexpr EmuRegField kTambDataSrrctlType{25, 3}, kTambDataSrrctlKilobytes{0, 7};
// The pool offload registers (0x5AD0 + 4 × pool; the port's own frames pool 0's): bit 28 strips the
// check sequence.
constexpr uint32_t kTambDataVmolr = 0x5AD0;
// The port's transmit queues: 0-3 at 0x3800 + 0x100 x q, 4-15 at 0xE000 + 0x40 x q (TXDCTL at 0x28
// in each block).
constexpr uint32_t kTambDataTxQueues = 16, kTambDataTxQueueStride = 0x100, kTambDataTxQueueControl = 0x28;
// The earlier multi-queue parts enable queues 1-3 by bit 10 of their transmit arbitration register
// (0x3840 + 0x100 x q).
constexpr uint32_t kTambDataTxArbitration = 0x40, kTambDataArbitrationEnable = 1u << 10;
constexpr uint32_t kTambDataTxUpperBase = 0xE000, kTambDataTxUpperStride = 0x40, kTambDataTxLowerQueues = 4;
// An M88 PHY's control register (0) and its loopback bit.
constexpr uint32_t kTambDataPhyControl = 0;
constexpr uint16_t kTambDataPhyLoopback = 1u << 14;
// A VF's queue 0 controls in its window: bit 25 enables the queue.
constexpr uint32_t kTambDataVfRxControl = 0x2828, kTambDataVfTxControl = 0x3828, kTambDataQueueEnable = 1u << 25;
constexpr EmuRegField kTambDataVmolrStripCrc{28, 1};
// The SerDes control register at 0x24 holding 0x410 loops the SerDes back on itself.
constexpr uint32_t kTambDataSerdesControl = 0x24, kTambDataSerdesLoopback = 0x410;
// Receive status and error bits.
constexpr uint8_t kTambDataStatusDone = 0x01, kTambDataStatusEop = 0x02, kTambDataStatusVlan = 0x08;
constexpr uint8_t kTambDataErrorCrc = 0x01;

constexpr uint16_t kTambDataVlanType = 0x8100;

// Counters.
constexpr uint32_t kTambDataCrcErrors = 0x4000, kTambDataMissed = 0x4010, kTambDataRxBins = 0x405C,
                   kTambDataGoodRx = 0x4074, kTambDataBroadcastRx = 0x4078, kTambDataMulticastRx = 0x407C,
                   kTambDataGoodTx = 0x4080, kTambDataGoodOctetsRx = 0x4088, kTambDataGoodOctetsTx = 0x4090,
                   kTambDataTotalOctetsRx = 0x40C0, kTambDataTotalOctetsTx = 0x40C8, kTambDataTotalRx = 0x40D0,
                   kTambDataTotalTx = 0x40D4, kTambDataTxBins = 0x40D8, kTambDataMulticastTx = 0x40F0,
                   kTambDataBroadcastTx = 0x40F4;

uint32_t TambDataPlace(EmuTambModel& f, uint32_t later) { return TambRegisterPlace(f.Personality(), later); }

EmuWire& TambDataWire(EmuTambModel& f) { return *f.Link->Wire; }
EmuWirePort& TambDataPort(EmuTambModel& f) { return *f.Link->Port; }

// Latches a link change into ICR.
void TambDataCheckLink(EmuTambModel& f) {
    EmuWirePort& port = TambDataPort(f);
    const uint64_t now = f.Host().NowNanoseconds();
    const bool up = TambDataWire(f).LinkUp(port);
    // A flop between two looks counts too.
    const bool changed = up != f.Data->LinkUp || port.Link.ChangesBetween(f.Data->LinkSeenNs, now);
    f.Data->LinkUp = up;
    f.Data->LinkSeenNs = now;
    if (!changed) return;
    f.Regs().At(tambreg::kIcr) |= kTambDataIcrLinkChange;
}

void TambDataCharge(EmuTambModel& f) {
    TambDataWire(f).Charge(TambDataWire(f).AccessNs);
    TambDataCheckLink(f);
}

void TambDataAdd32(EmuTambModel& f, uint32_t offset, uint32_t n = 1) { f.Regs().At(offset) += n; }

void TambDataAdd64(EmuTambModel& f, uint32_t low, uint64_t n) {
    const uint64_t value = (uint64_t{f.Peek(low + 4)} << 32 | f.Peek(low)) + n;
    f.Poke(low, static_cast<uint32_t>(value));
    f.Poke(low + 4, static_cast<uint32_t>(value >> 32));
}

// The size bin of a frame of `bytes` (check sequence included).
uint32_t TambDataBin(uint32_t bytes) {
    if (bytes <= 64) return 0;
    if (bytes <= 127) return 1;
    if (bytes <= 255) return 2;
    if (bytes <= 511) return 3;
    if (bytes <= 1023) return 4;
    return 5;
}

bool TambDataBroadcast(const std::vector<uint8_t>& frame) {
    return std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xFF; });
}

// Counts a good frame (without its check sequence) one way.
void TambDataCount(EmuTambModel& f, const std::vector<uint8_t>& frame, bool transmit) {
    const auto bytes = static_cast<uint32_t>(frame.size()) + kTambDataFcsBytes;
    TambDataAdd32(f, transmit ? kTambDataGoodTx : kTambDataGoodRx);
    TambDataAdd32(f, transmit ? kTambDataTotalTx : kTambDataTotalRx);
    TambDataAdd64(f, transmit ? kTambDataGoodOctetsTx : kTambDataGoodOctetsRx, bytes);
    TambDataAdd64(f, transmit ? kTambDataTotalOctetsTx : kTambDataTotalOctetsRx, bytes);
    TambDataAdd32(f, (transmit ? kTambDataTxBins : kTambDataRxBins) + 4 * TambDataBin(bytes));
    if (TambDataBroadcast(frame)) {
        TambDataAdd32(f, transmit ? kTambDataBroadcastTx : kTambDataBroadcastRx);
    } else if (frame[0] & 1) {
        TambDataAdd32(f, transmit ? kTambDataMulticastTx : kTambDataMulticastRx);
    }
}

// The registers of one ring: the port's own, at the places of its layout, or a VF's window (the
// same offsets as the later layout).
struct TambDataRegs {
    EmuTambModel* Port;
    EmuTambVfModel* Vf;
    uint32_t Peek(uint32_t later) const { return Vf != nullptr ? Vf->Peek(later) : Port->Peek(TambDataPlace(*Port, later)); }
    void Poke(uint32_t later, uint32_t value) const {
        if (Vf != nullptr) {
            Vf->Poke(later, value);
        } else {
            Port->Poke(TambDataPlace(*Port, later), value);
        }
    }
};

struct TambDataRing {
    uint64_t Base = 0;
    uint32_t Count = 0;
    uint32_t Head = 0, Tail = 0;
    bool Usable = false;  // descriptors, head and tail inside
};

TambDataRing TambDataReadRing(const TambDataRegs& regs, uint32_t first) {
    TambDataRing r;
    r.Base = EmuRingBase(regs.Peek(first + kTambDataBaseHigh), regs.Peek(first));
    r.Count = regs.Peek(first + kTambDataLength) / kTambDataDescBytes;
    r.Head = regs.Peek(first + kTambDataHead);
    r.Tail = regs.Peek(first + kTambDataTail);
    r.Usable = r.Count != 0 && r.Head < r.Count && r.Tail < r.Count;
    return r;
}

bool TambDataAdvancedGroup(EmuTambModel& f) {
    const EmuTambGroup g = f.Personality().Group;
    return g == EmuTambGroup::Brindo || g == EmuTambGroup::Yelk || g == EmuTambGroup::Frusk || g == EmuTambGroup::Vf;
}

// Writes the transmit head to the head write-back area when the ring's TDWBAL enables it.
void TambDataHeadWriteBack(const TambDataRegs& regs, uint32_t block, uint32_t head) {
    if (!TambDataAdvancedGroup(*regs.Port)) return;
    const uint32_t low = regs.Peek(block + kTambDataTdwbal - kTambDataTxBase);
    if ((low & 1) == 0) return;
    const uint64_t at = uint64_t{regs.Peek(block + kTambDataTdwbah - kTambDataTxBase)} << 32 | (low & ~3u);
    const uint8_t bytes[4] = {static_cast<uint8_t>(head), static_cast<uint8_t>(head >> 8),
                              static_cast<uint8_t>(head >> 16), static_cast<uint8_t>(head >> 24)};
    regs.Port->Host().PhysWrite(at, bytes, sizeof(bytes));
}

uint32_t TambDataTxBlock(uint32_t queue) {
    return queue < kTambDataTxLowerQueues ? kTambDataTxBase + kTambDataTxQueueStride * queue
                                          : kTambDataTxUpperBase + kTambDataTxUpperStride * queue;
}

// A fibre or SerDes port whose M88 PHY is in loopback: the PHY is the port's transceiver and
// returns the MAC's frames.
bool TambDataFibrePhyLoops(EmuTambModel& f) {
    return f.Link->Fibre && f.Personality().Phy == EmuTambPhyFamily::M88 && f.Phy != nullptr &&
           f.Phy->Phy != nullptr && (f.Phy->Phy->Get(0, kTambDataPhyControl) & kTambDataPhyLoopback) != 0;
}

// Sends one frame where RCTL's loopback and the wire take it; false when it is lost (no link).
bool TambDataSend(EmuTambModel& f, std::vector<uint8_t> frame) {
    if (TambCbTestDrops(f, frame, true)) return false;  // the circuit breaker keeps it in
    TambClockTransmitted(f, frame);
    const uint32_t loop = kTambDataRctlLoopback.Get(f.Peek(kTambDataRctl));
    const bool internal =
        loop == kTambDataMacLoopback || (loop == kTambDataTransceiverLoopback && f.Link->Fibre) ||
        (TambDataAdvancedGroup(f) && f.Peek(kTambDataSerdesControl) == kTambDataSerdesLoopback) ||
        (f.Phy != nullptr && TambZeltanNearEndLoopback(*f.Phy)) || TambDataFibrePhyLoops(f);
    if (internal) {
        ++f.Data->FramesSent;
        TambOflTestFrameSent(f);
        TambDataCount(f, frame, true);
        TambDataReceive(f, std::move(frame), false, false);
        return true;
    }
    const std::vector<uint8_t> copy = frame;
    if (!TambDataWire(f).Transmit(TambDataPort(f), std::move(frame))) return false;
    ++f.Data->FramesSent;
    TambOflTestFrameSent(f);
    TambDataCount(f, copy, true);
    return true;
}

// Walks the transmit ring whose registers start at `block` from its head to its tail with the ring
// owner's descriptor state; `send` takes each frame that leaves.
template <typename Send>
void TambDataWalk(const TambDataRegs& regs, EmuTambDescState& d, Send&& send, uint32_t block = kTambDataTxBase) {
    TambDataRing r = TambDataReadRing(regs, block);
    if (!r.Usable) return;
    EmuTambModel& f = *regs.Port;
    EmuHost& host = f.Host();
    std::vector<uint8_t> frame;
    uint32_t head = r.Head;
    while (head != r.Tail) {
        const uint64_t at = r.Base + uint64_t{kTambDataDescBytes} * head;
        uint8_t desc[kTambDataDescBytes];
        if (!host.PhysRead(at, desc, sizeof(desc))) break;
        uint64_t address = 0;
        std::memcpy(&address, desc, 8);
        const uint32_t length = static_cast<uint32_t>(desc[8] | desc[9] << 8);
        const uint8_t command = desc[11];
        // An extended descriptor of type 1 carries data like a legacy one; the other types (the
        // context) carry none.
        const uint8_t kind = desc[10] >> 4;
        const bool data = (command & kTambDataCmdExtended) == 0 || kind == kTambDataExtendedData ||
                          (kind == kTambDataAdvancedData && TambDataAdvancedGroup(f));
        if (data) {
            TambDescData(d, desc);
        } else {
            TambDescContext(d, desc);
        }
        if (data && length != 0) {
            const uint32_t room = kEmuWireMaxFrame - std::min<uint32_t>(kEmuWireMaxFrame, frame.size());
            const uint32_t take = std::min(length, room);
            const size_t old = frame.size();
            frame.resize(old + take);
            if (take != 0 && !host.PhysRead(address, frame.data() + old, take)) {
                frame.resize(old);
                break;
            }
        }
        if (command & kTambDataCmdReportStatus) {
            desc[12] |= kTambDataStatusDone;
            host.PhysWrite(at + 12, &desc[12], 1);
        }
        head = head + 1 == r.Count ? 0 : head + 1;
        if ((command & kTambDataCmdEop) && data) {
            if (command & kTambDataCmdVlan && frame.size() >= 12) {
                const uint8_t tag[4] = {kTambDataVlanType >> 8, kTambDataVlanType & 0xFF, desc[15], desc[14]};
                frame.insert(frame.begin() + 12, tag, tag + 4);
            }
            if (frame.size() >= kEmuWireMinFrame) {
                for (auto& out : TambDescFinish(d, std::move(frame))) send(std::move(out));
            }
            frame.clear();
        }
    }
    regs.Poke(block + kTambDataHead, head);
    TambDataHeadWriteBack(regs, block, head);
}

// Walks the port's own transmit rings: queue 0, then on the multi-queue parts each further queue
// whose TXDCTL enables it, in queue order.
void TambDataTransmit(EmuTambModel& f) {
    if (kTambDataTctlEnable.Get(f.Peek(kTambDataTctl)) == 0) return;
    const bool advanced = TambDataAdvancedGroup(f);
    const uint32_t queues = advanced ? kTambDataTxQueues : kTambDataTxLowerQueues;
    for (uint32_t queue = 0; queue < queues; ++queue) {
        const uint32_t block = TambDataTxBlock(queue);
        const bool enabled = advanced ? (f.Peek(block + kTambDataTxQueueControl) & kTambDataQueueEnable) != 0
                                      : (f.Peek(block + kTambDataTxArbitration) & kTambDataArbitrationEnable) != 0;
        if (queue != 0 && !enabled) continue;
        TambDataWalk(
            {&f, nullptr}, *f.Desc, [&f](std::vector<uint8_t> frame) { TambDataSend(f, std::move(frame)); }, block);
    }
}

// The VF's own data-path state, made on first use.
EmuTambVfDataState& TambDataVfState(EmuTambVfModel& vf) {
    if (!vf.Data) {
        vf.Data = std::make_unique<EmuTambVfDataState>();
        vf.Data->Desc = std::make_unique<EmuTambDescState>();
    }
    return *vf.Data;
}

bool TambDataVfQueueOn(EmuTambVfModel& vf, uint32_t control) { return (vf.Peek(control) & kTambDataQueueEnable) != 0; }

// Walks a VF's transmit queue 0 when the parent lets the VF send: TCTL bit 1, the VF's bit in 0x0C90
// and the queue's enable.
void TambDataVfTransmit(EmuTambModel& pf, EmuTambVfModel& vf) {
    if (kTambDataTctlEnable.Get(pf.Peek(kTambDataTctl)) == 0 || (pf.Peek(tambsriov::kPfVfTxEnable) >> vf.Index & 1) == 0 ||
        !TambDataVfQueueOn(vf, kTambDataVfTxControl)) {
        return;
    }
    TambDataWalk({&pf, &vf}, *TambDataVfState(vf).Desc, [&pf, &vf](std::vector<uint8_t> frame) {
        const auto bytes = static_cast<uint32_t>(frame.size()) + kTambDataFcsBytes;
        if (!TambDataSend(pf, std::move(frame))) return;
        vf.Regs().At(tambsriov::kVfTxPackets) += 1;
        vf.Regs().At(tambsriov::kVfTxOctets) += bytes;
    });
}

// The VF that takes the frames of `pool`: there, with its bit in the parent's 0x0C8C.
EmuTambVfModel* TambDataVfOfPool(EmuTambModel& f, int pool) {
    if (pool < 0 || ((f.Peek(tambsriov::kPfVfRxEnable) >> pool) & 1) == 0) return nullptr;
    return TambVfOf(f, static_cast<uint32_t>(pool));
}

// Whether receive filtering keeps a frame to this station.
bool TambDataAccepted(EmuTambModel& f, const std::vector<uint8_t>& frame, uint32_t rctl) {
    if (TambDataBroadcast(frame)) return kTambDataRctlBroadcast.Get(rctl) != 0;
    if (frame[0] & 1) return kTambDataRctlMulticastPromisc.Get(rctl) != 0;
    if (kTambDataRctlUnicastPromisc.Get(rctl)) return true;
    return TambDescUnicastMatch(f, frame);
}

uint32_t TambDataBufferBytes(uint32_t rctl) {
    static constexpr uint32_t kPlain[] = {2048, 1024, 512, 256};
    static constexpr uint32_t kExtended[] = {0, 16384, 8192, 4096};
    const uint32_t code = kTambDataRctlSize.Get(rctl);
    return kTambDataRctlSizeExtension.Get(rctl) ? kExtended[code] : kPlain[code];
}

uint32_t TambDataHeadRead(const TambDataRegs& regs, uint32_t later, uint32_t& last) {
    EmuTambModel& f = *regs.Port;
    TambDataCharge(f);
    uint32_t value = regs.Peek(later);
    if (value == last) {
        // The idle poll may deliver frames that move the head.
        TambDataWire(f).IdlePoll(TambDataPort(f));
        value = regs.Peek(later);
    } else {
        TambDataWire(f).Activity(TambDataPort(f));
    }
    last = value;
    return value;
}

void TambDataTailWritten(EmuTambModel& f, EmuRegAt at, uint32_t value, bool transmit) {
    f.Poke(at.Offset, value);
    TambDataCharge(f);
    TambDataWire(f).Activity(TambDataPort(f));
    if (transmit && TambQavTailWritten(f, 0)) return;  // QAV mode schedules the queues
    if (transmit) TambDataTransmit(f);
}

// Whether a row at the later offset (older false) or at the older place serves this function.
bool TambDataRowServes(EmuTambModel& f, uint32_t later, bool older) {
    return TambLaterOffsetUnused(f.Personality(), later) == older;
}

// One ring register, at its later offset (nothing there on the oket group) or its older one
// (plain storage on the later types).
template <uint32_t Later, bool Older>
uint32_t TambDataRingRead(EmuTambModel& f, EmuRegAt, uint32_t stored) {
    const bool here = TambDataRowServes(f, Later, Older);
    if (!here) return Older ? stored : 0;
    if (Later == kTambDataRxBase + kTambDataHead) return TambDataHeadRead({&f, nullptr}, Later, f.Data->LastRxHead);
    if (Later == kTambDataTxBase + kTambDataHead && TambQavOwnsTransmit(f)) return TambQavHeadRead(f, 0);
    if (Later == kTambDataTxBase + kTambDataHead) return TambDataHeadRead({&f, nullptr}, Later, f.Data->LastTxHead);
    if (Later == kTambDataTxBase + kTambDataTail && TambOflTestTailHung(f)) return 0xFFFFFFFFu;
    TambDataCharge(f);
    return stored;
}

template <uint32_t Later, bool Older>
void TambDataRingWrite(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    const bool here = TambDataRowServes(f, Later, Older);
    if (!here) {
        if (Older) f.Poke(at.Offset, value);
        return;
    }
    if (Later == kTambDataRxBase + kTambDataTail || Later == kTambDataTxBase + kTambDataTail) {
        TambDataTailWritten(f, at, value, Later == kTambDataTxBase + kTambDataTail);
        return;
    }
    f.Poke(at.Offset, value);
    TambDataCharge(f);
    TambDataWire(f).Activity(TambDataPort(f));
}

template <uint32_t Later, uint32_t OlderOffset>
constexpr EmuTambRegRow TambDataRow(const char* name, bool older) {
    if (older)
        return {.Name = name,
                .Offset = OlderOffset,
                .Flags = kEmuRegHookStores,
                .Read = TambDataRingRead<Later, true>,
                .Write = TambDataRingWrite<Later, true>};
    return {.Name = name,
            .Offset = Later,
            .Flags = kEmuRegHookStores,
            .Read = TambDataRingRead<Later, false>,
            .Write = TambDataRingWrite<Later, false>};
}

// A tail written on transmit queues 4-15: the port walks its enabled rings (the advanced groups;
// plain storage on the others).
void TambDataUpperTailWritten(EmuTambModel& f, EmuRegAt at, uint32_t value) {
    f.Poke(at.Offset, value);
    if (TambDataAdvancedGroup(f)) TambDataQueueTailWritten(f);
}

const EmuTambRegRow kTambDataRows[] = {
    TambDataRow<0x2810, 0x0120>("receive head", false),  TambDataRow<0x2810, 0x0120>("receive head", true),
    TambDataRow<0x2818, 0x0128>("receive tail", false),  TambDataRow<0x2818, 0x0128>("receive tail", true),
    TambDataRow<0x3810, 0x0430>("transmit head", false), TambDataRow<0x3810, 0x0430>("transmit head", true),
    TambDataRow<0x3818, 0x0438>("transmit tail", false), TambDataRow<0x3818, 0x0438>("transmit tail", true),
    {.Name = "transmit tail of queues 4-15",
     .Offset = kTambDataTxUpperBase + kTambDataTxUpperStride * kTambDataTxLowerQueues + kTambDataTail,
     .Count = kTambDataTxQueues - kTambDataTxLowerQueues,
     .Stride = kTambDataTxUpperStride,
     .Flags = kEmuRegHookStores,
     .Write = TambDataUpperTailWritten},
};

}  // namespace

void TambDataAttach(EmuTambModel& f) {
    f.Data = std::make_unique<EmuTambDataState>();
    TambDescAttach(f);
    f.Data->RxError = EmuReadFaultKnob(f.Pci().Desc, "rx_error", {"symbol", "sequence", "carrier", "data"});
    f.Data->LinkUp = TambDataWire(f).LinkUp(TambDataPort(f));
    f.Data->LinkSeenNs = f.Host().NowNanoseconds();
    std::weak_ptr<bool> alive = f.Data->Alive;
    EmuTambModel* self = &f;
    TambDataPort(f).Receive = [self, alive](const EmuWireFrame& frame) {
        if (alive.expired()) return;
        TambDataReceive(*self, frame.Bytes, frame.CrcError, true);
    };
}

void TambDataReceive(EmuTambModel& f, std::vector<uint8_t> frame, bool crc_error, bool from_wire) {
    EmuTambDataState& d = *f.Data;
    const uint32_t rctl = f.Peek(kTambDataRctl);
    if (kTambDataRctlEnable.Get(rctl) == 0 || frame.size() < kEmuWireMinFrame) {
        ++d.FramesDropped;
        return;
    }
    if (crc_error) {
        TambDataAdd32(f, kTambDataCrcErrors);
        if (kTambDataRctlStoreBad.Get(rctl) == 0) {
            ++d.FramesDropped;
            return;
        }
    }
    if (!TambDataAccepted(f, frame, rctl) || !TambDescFiltersPass(f, frame)) {
        ++d.FramesDropped;
        return;
    }
    if (TambCbTestDrops(f, frame, false)) {  // counted, but kept from the host
        if (!crc_error) TambDataCount(f, frame, false);
        ++d.FramesDropped;
        return;
    }
    TambClockReceived(f, frame);
    const std::vector<uint8_t> counted = frame;
    uint8_t status = 0;
    uint8_t verdicts = 0;  // the checksum error bits (tambofltest.h)
    TambOflTestRxChecksums(f, frame, status, verdicts);
    uint16_t tag = 0;
    if (kTambDataCtrlVlanMode.Get(f.Peek(tambreg::kCtrl)) && frame.size() >= 16 &&
        (frame[12] << 8 | frame[13]) == kTambDataVlanType) {
        status |= kTambDataStatusVlan;
        tag = static_cast<uint16_t>(frame[14] << 8 | frame[15]);
        frame.erase(frame.begin() + 12, frame.begin() + 16);
    }
    // A frame of a pool whose VF receives goes to the VF's queue 0, which must be on.
    EmuTambVfModel* vf = TambDataVfOfPool(f, TambDescPool(f, frame));
    if (vf != nullptr && !TambDataVfQueueOn(*vf, kTambDataVfRxControl)) {
        ++d.FramesDropped;
        return;
    }
    const TambDataRegs regs{&f, vf};
    const bool advanced_group = TambDataAdvancedGroup(f);
    const uint32_t vmolr = f.Peek(kTambDataVmolr + 4 * (vf != nullptr ? vf->Index : 0));  // the pool's
    const bool strip = kTambDataRctlStripCrc.Get(rctl) != 0 || (advanced_group && kTambDataVmolrStripCrc.Get(vmolr) != 0);
    if (!strip) {
        const uint32_t crc = EmuChecksumCrc32(frame, 0, frame.size());
        for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    }
    if (from_wire && f.Link->Fibre && f.Personality().Group == EmuTambGroup::Rimba) frame.push_back(0);

    uint32_t block = kTambDataRxBase;
    if (vf == nullptr) {
        if (!TambOflTestTupleRxBlock(f, frame, block)) block = TambOffloadRxBlock(f, frame);
        block = TambDescRxBlock(f, frame, block);
    }
    TambDataRing r = TambDataReadRing(regs, block);
    // The advanced groups size the buffers in SRRCTL when it names a size.
    const uint32_t srrctl = regs.Peek(kTambDataSrrctl);
    const uint32_t buffer = advanced_group && kTambDataSrrctlKilobytes.Get(srrctl) != 0
                                ? kTambDataSrrctlKilobytes.Get(srrctl) * 1024
                                : TambDataBufferBytes(rctl);
    const uint32_t armed = r.Usable ? (r.Tail + r.Count - r.Head) % r.Count : 0;
    const auto needed = static_cast<uint32_t>(buffer == 0 ? UINT32_MAX : (frame.size() + buffer - 1) / buffer);
    if (needed > armed) {
        TambDataAdd32(f, kTambDataMissed);
        ++d.FramesDropped;
        return;
    }
    static constexpr uint8_t kRxErrorBits[] = {0x02, 0x04, 0x08, 0x80};  // by the knob's shape
    const int error_shape = d.RxError.Take();
    const uint8_t errors = static_cast<uint8_t>(verdicts | (crc_error ? kTambDataErrorCrc : 0) |
                                                (error_shape >= 0 ? kRxErrorBits[error_shape] : 0));
    EmuHost& host = f.Host();
    const bool advanced = advanced_group && kTambDataSrrctlType.Get(srrctl) == 1;
    uint32_t head = r.Head;
    bool whole = true;  // every piece reached memory
    for (size_t from = 0; from < frame.size() && whole; from += buffer) {
        const uint64_t at = r.Base + uint64_t{kTambDataDescBytes} * head;
        uint8_t desc[kTambDataDescBytes];
        uint64_t address = 0;
        const auto length = static_cast<uint32_t>(std::min<size_t>(buffer, frame.size() - from));
        whole = host.PhysRead(at, desc, sizeof(desc));
        if (whole) std::memcpy(&address, desc, 8);
        whole = whole && host.PhysWrite(address, frame.data() + from, length);
        if (!whole) break;
        const bool last = from + length == frame.size();
        const uint8_t piece_status = static_cast<uint8_t>(kTambDataStatusDone | (last ? kTambDataStatusEop | status : 0));
        const uint8_t piece_errors = last ? errors : static_cast<uint8_t>(crc_error ? kTambDataErrorCrc : 0);
        if (advanced) {
            // Write-back format: packet information and hash (tambdesc.h), status in dword 2 with the
            // error byte in its bits 31:24, the length at byte 12.
            TambDescRxInfo(f, counted, desc);
            const uint32_t status_errors = piece_status | uint32_t{piece_errors} << 24;
            for (int i = 0; i < 4; ++i) desc[8 + i] = static_cast<uint8_t>(status_errors >> (8 * i));
            desc[12] = static_cast<uint8_t>(length);
            desc[13] = static_cast<uint8_t>(length >> 8);
            desc[14] = last ? static_cast<uint8_t>(tag) : 0;
            desc[15] = last ? static_cast<uint8_t>(tag >> 8) : 0;
            host.PhysWrite(at, desc, sizeof(desc));
        } else {
            desc[8] = static_cast<uint8_t>(length);
            desc[9] = static_cast<uint8_t>(length >> 8);
            desc[12] = piece_status;
            desc[13] = piece_errors;
            desc[14] = last ? static_cast<uint8_t>(tag) : 0;
            desc[15] = last ? static_cast<uint8_t>(tag >> 8) : 0;
            host.PhysWrite(at + 8, desc + 8, 8);
        }
        head = head + 1 == r.Count ? 0 : head + 1;
    }
    regs.Poke(block + kTambDataHead, head);
    if (!whole) {
        // A ring or buffer outside memory: the pieces written stay, the frame is lost.
        ++d.FramesDropped;
        return;
    }
    ++d.FramesReceived;
    if (crc_error) return;
    TambDataCount(f, counted, false);
    if (vf != nullptr) {
        vf->Regs().At(tambsriov::kVfRxPackets) += 1;
        vf->Regs().At(tambsriov::kVfRxOctets) += static_cast<uint32_t>(counted.size()) + kTambDataFcsBytes;
    }
}

void TambDataQueueTailWritten(EmuTambModel& f) {
    TambDataCharge(f);
    TambDataWire(f).Activity(TambDataPort(f));
    TambDataTransmit(f);
}

void TambDataVfTailWritten(EmuTambVfModel& vf, uint32_t offset, uint32_t value) {
    vf.Poke(offset, value);
    EmuTambModel* pf = vf.Parent();
    if (pf == nullptr || !pf->Data) return;
    TambDataCharge(*pf);
    TambDataWire(*pf).Activity(TambDataPort(*pf));
    if (offset == kTambDataTxBase + kTambDataTail) TambDataVfTransmit(*pf, vf);
}

uint32_t TambDataVfHeadRead(EmuTambVfModel& vf, uint32_t offset) {
    EmuTambModel* pf = vf.Parent();
    if (pf == nullptr || !pf->Data) return vf.Peek(offset);
    EmuTambVfDataState& s = TambDataVfState(vf);
    return TambDataHeadRead({pf, &vf}, offset, offset == kTambDataTxBase + kTambDataHead ? s.LastTxHead : s.LastRxHead);
}

uint32_t TambDataIcrRead(EmuTambModel& f, uint32_t stored) {
    if (!f.Data) return stored;
    TambDataCheckLink(f);
    return stored | f.Peek(tambreg::kIcr);
}

EmuTambRegRows TambDataRegisterRows() { return kTambDataRows; }

}  // namespace emu

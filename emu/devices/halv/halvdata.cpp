// The emulated 100G function's data path (halvdata.h): queue allocation, receive and transmit
// queues, completion queues, MAC loopback, statistics and the port on the wire.
#include "devices/halv/halvdata.h"

#include <algorithm>
#include <cstring>

#include "devices/emuchecksum.h"
#include "devices/halv/halvmodel.h"
#include "emupci.h"
#include "emuwire.h"

namespace emu {

namespace {

// Base addresses below are for index 0. Unless a step is given where a register is used, register
// n of a bank sits 4n bytes further on, n being the queue, function or completion queue number.
constexpr uint32_t kDataQallocIndex = 0x455280;
constexpr uint32_t kDataTxQalloc = 0x1D2580;
constexpr uint32_t kDataRxQalloc = 0x1D2500;
constexpr uint32_t kDataPortOfPf = 0x1D2400;
constexpr uint32_t kDataValid = 0x80000000;
constexpr uint32_t kDataRxControl = 0x120000;
constexpr uint32_t kDataRxTail = 0x290000;
constexpr uint32_t kDataRxContext = 0x280000;
constexpr uint32_t kDataTxHead = 0xE0000;
constexpr uint32_t kDataDoorbell = 0x2C0000;
constexpr uint32_t kDataMaxQueues = 2048;
constexpr uint32_t kDataCqGeneration = 0xF2000;
constexpr uint32_t kDataCqCache = 0xF3800;
constexpr uint32_t kDataCqCacheEntries = 16;
constexpr uint64_t kDataCompletionDelayNs = 1000;

// Bits [lsb, lsb + width) of a little-endian image.
uint64_t DataBits(const uint8_t* image, uint32_t lsb, uint32_t width) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < width; ++i) {
        const uint32_t bit = lsb + i;
        value |= static_cast<uint64_t>(image[bit / 8] >> (bit % 8) & 1) << i;
    }
    return value;
}

// Copies bytes instead of casting the pointer, so the descriptor buffer needs no 8-byte alignment.
uint64_t DataLoad(const uint8_t* p) {
    uint64_t v = 0;
    std::memcpy(&v, p, 8);
    return v;
}

// A counter is split into its low 32 bits at reg and bits 39-32 at reg + 4. The sum wraps at 40
// bits: low 0xFFFFFFFF and high 0xFF plus 1 gives zero in both.
void DataAdd40(EmuHalvModel& m, uint32_t reg, uint64_t amount) {
    uint64_t value = m.Peek(reg) | static_cast<uint64_t>(m.Peek(reg + 4) & 0xFF) << 32;
    value = (value + amount) & ((uint64_t{1} << 40) - 1);
    m.Poke(reg, static_cast<uint32_t>(value));
    m.Poke(reg + 4, static_cast<uint32_t>(value >> 32));
}

// The frame's kind: 0 unicast, 1 multicast, 2 broadcast.
uint32_t DataKind(const std::vector<uint8_t>& frame) {
    // A frame too short for a destination address counts as unicast, which also keeps the reads
    // below inside the vector.
    if (frame.size() < 6) return 0;
    // Broadcast goes first because its first byte also has the multicast bit set.
    if (std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xFF; })) return 2;
    return (frame[0] & 1) != 0 ? 1 : 0;
}

// Adds the frame to both the port's and the VSI's counters. The kind picks the bank, 0x40 apart
// per port and 0x2000 apart per VSI: a multicast frame sent on port 2 lands at 0x381300 + 0x40 +
// 0x10 = 0x381350.
void DataCount(EmuHalvModel& m, const std::vector<uint8_t>& frame, bool sent) {
    const uint32_t port = m.Peek(kDataPortOfPf + 4 * m.PfNumber()) & 7;
    const uint32_t vsi = m.PfNumber();
    const uint32_t kind = DataKind(frame);
    if (sent) {
        DataAdd40(m, 0x380000 + 8 * port, frame.size());
        DataAdd40(m, 0x381300 + 0x40 * kind + 8 * port, 1);
        DataAdd40(m, 0x3B0000 + 8 * vsi, frame.size());
        DataAdd40(m, 0x3B2000 + 0x2000 * kind + 8 * vsi, 1);
    } else {
        DataAdd40(m, 0x380B40 + 8 * port, frame.size());
        DataAdd40(m, 0x3811C0 + 0x40 * kind + 8 * port, 1);
        DataAdd40(m, 0x300000 + 8 * vsi, frame.size());
        DataAdd40(m, 0x30A000 + 0x2000 * kind + 8 * vsi, 1);
    }
}

void DataSend(EmuHalvModel& m, std::vector<uint8_t> frame) {
    EmuHalvDataState& d = m.Data;
    ++d.FramesSent;
    DataCount(m, frame, true);
    if (d.MacLoopback) {
        // Loopback runs the receive path at once, inside the doorbell walk, so the frame is
        // counted as sent and then, if queue 0 takes it, as received.
        HalvDataReceive(m, frame);
        return;
    }
    if (d.Wire != nullptr && d.Port != nullptr) d.Wire->Transmit(*d.Port, std::move(frame));
}

// Receive status bit (write-back quadword 1 bit 22): the IPv4 header checksum is wrong.
constexpr uint64_t kDataIpv4Error = 1u << 3;

// An untagged or tagged IPv4 frame whose header does not sum to 0xFFFF.
bool DataIpv4HeaderBad(const std::vector<uint8_t>& frame) {
    size_t at = 12;
    // Steps over every tag in a row: with one tag the type is read at byte 16 and the IP header
    // starts at byte 18.
    while (at + 4 <= frame.size() && ((frame[at] == 0x81 && frame[at + 1] == 0x00) ||
                                      (frame[at] == 0x88 && frame[at + 1] == 0xA8)))
        at += 4;
    if (at + 2 > frame.size() || frame[at] != 0x08 || frame[at + 1] != 0x00) return false;
    const size_t ip = at + 2;
    if (ip + 20 > frame.size() || frame[ip] >> 4 != 4) return false;
    const size_t length = size_t{frame[ip] & 0x0Fu} * 4;
    // The length is a multiple of 4 from 20 to 60, so the word loop below never reads half a word
    // or past the frame.
    if (length < 20 || ip + length > frame.size()) return false;
    // The stored checksum is part of the sum, which is why a correct header folds to exactly
    // 0xFFFF.
    uint32_t sum = 0;
    for (size_t k = 0; k < length; k += 2) sum += static_cast<uint32_t>(frame[ip + k] << 8 | frame[ip + k + 1]);
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum != 0xFFFF;
}

// The VLAN tags at the frame's type field (0x8100 or 0x88A8), at most two.
std::vector<uint16_t> DataTags(const std::vector<uint8_t>& frame) {
    std::vector<uint16_t> tags;
    size_t at = 12;
    while (tags.size() < 2 && at + 4 <= frame.size()) {
        const uint16_t type = static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]);
        if (type != 0x8100 && type != 0x88A8) break;
        // Keeps the whole 16-bit tag word, priority bits included, not just the VLAN ID.
        tags.push_back(static_cast<uint16_t>(frame[at + 2] << 8 | frame[at + 3]));
        at += 4;
    }
    return tags;
}

// Data descriptor command bits that ask for checksums (IP kind, bits 9-10; L4 kind, bits 12-13).
constexpr uint64_t kDataTxChecksumCommands = 0x3600;

// One doorbell: the walk from the head to the tail written.
void DataWalk(EmuHalvModel& m, uint32_t queue) {
    // Runs to the end within the doorbell write. Only the completion entry is left for later, and
    // a queue the firmware has not added is ignored.
    EmuHalvDataState& d = m.Data;
    auto found = d.TxQueues.find(static_cast<uint16_t>(queue));
    if (found == d.TxQueues.end()) return;
    const uint8_t* ctx = found->second.Context.data();
    // The context holds the ring base in 128-byte units: a field of 0x20 means address 0x1000.
    const uint64_t ring = DataBits(ctx, 0, 57) << 7;
    const uint32_t count = static_cast<uint32_t>(DataBits(ctx, 135, 13));
    const bool cq = DataBits(ctx, 101, 1) != 0;
    const uint32_t cq_number = static_cast<uint32_t>(DataBits(ctx, 105, 9));
    if (count == 0) return;
    // Head and tail are both brought below the ring length. The head wraps at count, so a tail
    // outside the ring would never be met and the loop would not end.
    const uint32_t tail = m.Peek(kDataDoorbell + 4 * queue) % count;
    uint32_t head = m.Peek(kDataTxHead + 4 * queue) % count;
    EmuHost& host = m.Host();
    uint32_t last = head;
    bool any = false;
    // Decided once per walk, and only when there are descriptors, so an empty doorbell uses up no
    // occasion of the knob. A withheld walk still sends its frames but writes back neither
    // descriptors nor a completion entry.
    const bool withheld = head != tail && d.TxWritebackWithheld.Take() >= 0;
    while (head != tail) {
        uint8_t desc[16];
        // An unreadable descriptor ends the walk with the head still on it, so the next doorbell
        // starts there again.
        if (!host.PhysRead(ring + 16 * uint64_t{head}, desc, sizeof(desc))) break;
        uint64_t qw1 = DataLoad(desc + 8);
        const uint64_t type = qw1 & 0xF;
        if (type == 0) {
            const uint64_t address = DataLoad(desc);
            const uint32_t size = static_cast<uint32_t>(qw1 >> 34 & 0x3FFF);
            std::vector<uint8_t> frame(size);
            // An empty or unreadable buffer sends nothing, yet its descriptor is still completed
            // and passed.
            if (size != 0 && host.PhysRead(address, frame.data(), size)) {
                const bool asks_checksums = (qw1 & kDataTxChecksumCommands) != 0;
                // The knob is asked only for descriptors that want checksums, because the left
                // side of the test settles the others first.
                if (!asks_checksums || d.TxChecksumSkipped.Take() < 0) EmuInsertTxChecksums(frame, qw1);
                DataSend(m, std::move(frame));
            }
            if (!withheld) {
                // Only the low four bits change, turning type 0 into 0xF, and only quadword 1 is
                // written, so the buffer address in host memory stays as it was.
                qw1 = (qw1 & ~uint64_t{0xF}) | 0xF;
                host.PhysWrite(ring + 16 * uint64_t{head} + 8, &qw1, 8);
            }
        }
        // Remembers the last descriptor consumed, which the completion entry names; the head has
        // already moved one past it.
        last = head;
        any = true;
        head = head + 1 == count ? 0 : head + 1;
    }
    m.Poke(kDataTxHead + 4 * queue, head);
    if (!cq || !any || withheld || cq_number >= 512) return;
    // The completion entry follows the walk a little later, as the device's write would.
    std::weak_ptr<bool> alive = d.Alive;
    EmuHalvModel* self = &m;
    host.ScheduleAt(host.NowNanoseconds() + kDataCompletionDelayNs, [self, alive, queue, cq_number, last] {
        // The model may be destroyed before the event fires, so this check must come before self
        // is touched.
        if (alive.expired()) return;
        // Read when the event fires, not when it is scheduled, so two walks waiting together still
        // flip the bit twice, 0 to 1 to 0.
        const uint32_t generation = (self->Peek(kDataCqGeneration + 4 * cq_number) & 1) ^ 1;
        self->Poke(kDataCqGeneration + 4 * cq_number, generation);
        uint32_t& next = self->Data.CqNextEntry[cq_number];
        // Queue 3, generation 1 and last descriptor 5 give 0x3 | 0x8000 | 0x50000 | 0x20000000 =
        // 0x20058003.
        const uint32_t entry = (queue & 0x3FFF) | generation << 15 | (last & 0x1FFF) << 16 | 1u << 29;
        // Cache entries are 0x800 apart: entry 2 of completion queue 1 is at 0xF3800 + 0x1000 + 4
        // = 0xF4804.
        self->Poke(kDataCqCache + 0x800 * next + 4 * cq_number, entry);
        next = (next + 1) % kDataCqCacheEntries;
    });
}

}  // namespace

void HalvDataPowerOn(EmuHalvModel& model, const EmuFunctionDesc& desc, EmuRegFile& power_on) {
    EmuHalvDataState& d = model.Data;
    // The knobs are read before the no_queues return, so they are set up for a function without
    // queues too.
    d.RxEnableNever = EmuReadFaultKnob(desc, "rxq_enable", {"never"});
    d.TxWritebackWithheld = EmuReadFaultKnob(desc, "tx_writeback", {"withheld"});
    d.TxChecksumSkipped = EmuReadFaultKnob(desc, "tx_checksum", {"skipped"});
    d.RxStatusSet = EmuReadFaultKnob(desc, "rx_status", {"set"});
    d.RxStatusBits = static_cast<uint8_t>(EmuReadCompanion(desc, "rx_status_bits", d.RxStatusSet, 0, 0x3F));
    d.RxStatusValidClear = EmuReadFaultKnob(desc, "rx_status_valid", {"clear"});
    const uint32_t pf = model.PfNumber();
    power_on.Poke(kDataPortOfPf + 4 * pf, pf & 7);
    if (desc.GetFlag("no_queues", false)) return;
    const uint32_t queues = static_cast<uint32_t>(std::max<uint64_t>(1, desc.GetNumber("queues", 1, 256)));
    // Each PF's range follows the one before it. PF 2 with queues=4 gets queues 8 to 11, and all
    // three registers read 0x800B0008.
    const uint32_t first = pf * queues;
    const uint32_t last = first + queues - 1;
    power_on.Poke(kDataQallocIndex, kDataValid | last << 16 | first);
    power_on.Poke(kDataTxQalloc, kDataValid | last << 16 | first);
    power_on.Poke(kDataRxQalloc, kDataValid | last << 16 | first);
}

void HalvDataAttach(EmuHalvModel& model, EmuPciFunction& function) {
    EmuHalvDataState& d = model.Data;
    d.Wire = &model.Host().Component<EmuWire>();
    d.Port = &d.Wire->AttachPort(function, &model);
    d.Port->Supported = 0x4000 | 0x1000 | 0x80;
    std::weak_ptr<bool> alive = d.Alive;
    EmuHalvModel* self = &model;
    d.Port->Receive = [self, alive](const EmuWireFrame& frame) {
        // The callback holds only a weak reference, so a frame arriving after HalvDataDetach stops
        // here before the model is used. Frames with a CRC error vanish without counting in
        // RxDropped.
        if (alive.expired() || frame.CrcError) return;
        HalvDataReceive(*self, frame.Bytes);
    };
}

void HalvDataDetach(EmuHalvModel& model) {
    // The wire may already be gone: the port's callback only checks that the model still lives.
    model.Data.Alive.reset();
}

void HalvDataReset(EmuHalvModel& model) {
    // The port's MAC loopback is a setting of the port's firmware and outlives a function reset.
    model.Data.RxHead.clear();
}

namespace {

// A receive queue's enable request (bit 0) shows in its status bit 2; disabling it starts the
// queue afresh.
void DataRxControlWritten(EmuHalvModel& model, EmuRegAt at, uint32_t value) {
    EmuHalvDataState& d = model.Data;
    // The status bit is cleared from the value written, so the host cannot set it itself; it rises
    // only through an enable request that the knob lets pass.
    uint32_t status = halvreg::kRxQueueEnabled.With(value, 0);
    if (halvreg::kRxQueueEnable.Get(value) != 0 && d.RxEnableNever.Take() < 0) status = halvreg::kRxQueueEnabled.With(status, 1);
    // The next enable then fills from descriptor 0, in step with a host that sets its ring up
    // again.
    if (halvreg::kRxQueueEnable.Get(value) == 0) d.RxHead[at.Index] = 0;
    model.Poke(at.Offset, status);
}

void DataDoorbellWritten(EmuHalvModel& model, EmuRegAt at, uint32_t) { DataWalk(model, at.Index); }

// The table has static storage, so the span handed out by HalvDataRegisterRows stays valid.
constexpr HalvRegRow kDataRows[] = {
    {.Name = "receive queue control", .Offset = kDataRxControl, .Count = kDataMaxQueues, .Write = DataRxControlWritten},
    {.Name = "transmit doorbell", .Offset = kDataDoorbell, .Count = kDataMaxQueues, .Write = DataDoorbellWritten},
};

}  // namespace

std::span<const HalvRegRow> HalvDataRegisterRows() { return kDataRows; }

void HalvDataReceive(EmuHalvModel& model, const std::vector<uint8_t>& frame) {
    EmuHalvDataState& d = model.Data;
    constexpr uint32_t queue = 0;
    // Every frame goes to queue 0. Each early return from here to the descriptor read counts one
    // drop and leaves the ring and the head untouched.
    if (halvreg::kRxQueueEnabled.Get(model.Peek(kDataRxControl + 4 * queue)) == 0) {
        ++d.RxDropped;
        return;
    }
    uint8_t ctx[32];
    for (uint32_t n = 0; n < 8; ++n) {
        // The 32-byte context is spread over eight registers 0x2000 apart and is read anew for
        // each frame, so a change by the host applies from the next one.
        const uint32_t word = model.Peek(kDataRxContext + 0x2000 * n + 4 * queue);
        std::memcpy(ctx + 4 * n, &word, 4);
    }
    const uint64_t ring = DataBits(ctx, 32, 57) << 7;
    const uint32_t count = static_cast<uint32_t>(DataBits(ctx, 89, 13));
    // The size field counts 128-byte units: 16 means 2048 bytes.
    const uint32_t buffer_bytes = static_cast<uint32_t>(DataBits(ctx, 102, 7)) * 128;
    const bool large = DataBits(ctx, 116, 1) != 0;
    if (count == 0) {
        ++d.RxDropped;
        return;
    }
    uint32_t& head = d.RxHead[queue];
    const uint32_t tail = model.Peek(kDataRxTail + 4 * queue) % count;
    // Head equal to tail means the host has left no free descriptor.
    if (head % count == tail) {
        ++d.RxDropped;
        return;
    }
    const uint32_t size = large ? 32 : 16;
    const uint64_t at = ring + uint64_t{size} * head;
    EmuHost& host = model.Host();
    uint8_t desc[32] = {};
    if (!host.PhysRead(at, desc, size)) {
        ++d.RxDropped;
        return;
    }
    const uint64_t buffer = DataLoad(desc);
    // A longer frame is cut to one buffer: 3000 bytes into 2048 report length 2048, while the
    // statistics still count 3000.
    const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(frame.size()), buffer_bytes);
    host.PhysWrite(buffer, frame.data(), length);
    uint8_t wb[32] = {};
    uint64_t qw0 = 0;
    // Both receive knobs are asked only here, after all the drop checks, so a dropped frame uses
    // up no occasion.
    const uint64_t written_back = d.RxStatusValidClear.Take() >= 0 ? 0x1 : 0x3;  // bit 1: the status bits are valid
    uint64_t status = d.RxStatusSet.Take() >= 0 ? d.RxStatusBits & 0x3F : 0;
    if (DataIpv4HeaderBad(frame)) status |= kDataIpv4Error;
    // A plain 60-byte frame gives 0x3 | 60 << 38 = 0xF0000000003. The IPv4 error, status bit 3,
    // lands in bit 22.
    uint64_t qw1 = written_back | status << 19 | static_cast<uint64_t>(length) << 38;
    const std::vector<uint16_t> tags = DataTags(frame);
    if (!tags.empty()) {
        // The tag is reported in addition to the data: the frame was copied to the buffer with its
        // tags in place.
        qw0 |= static_cast<uint64_t>(tags[0]) << 16;
        qw1 |= 0x4;
    }
    std::memcpy(wb, &qw0, 8);
    std::memcpy(wb + 8, &qw1, 8);
    // A 16-byte descriptor has no room for a second tag, so there it appears only in the frame
    // data.
    if (large && tags.size() > 1) {
        wb[16] = 1;
        wb[22] = static_cast<uint8_t>(tags[1]);
        wb[23] = static_cast<uint8_t>(tags[1] >> 8);
    }
    // Overwrites the descriptor the host posted, and comes after the buffer write so that a host
    // seeing the done bit finds the data there.
    host.PhysWrite(at, wb, size);
    head = head + 1 == count ? 0 : head + 1;
    ++d.FramesReceived;
    DataCount(model, frame, false);
}

}  // namespace emu

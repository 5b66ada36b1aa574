// The emulated switch chip's DMA engine (sorndma.h): rings, push descriptors, the port, RSS, VLAN
// filtering and the queue counters.
#include "devices/sorn/sorndma.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "devices/emuchecksum.h"
#include "devices/emusteer.h"
#include "devices/sorn/sornmodel.h"
#include "emupci.h"
#include "emuwire.h"

namespace emu {

namespace {

// Offsets here are in bytes, hence the factor 4 on each word index. A queue register is its
// block's base plus 0x100 per queue plus the register's own offset: the transmit tail of queue 3
// is 0x20000 + 0x300 + 0x14 = 0x20314.
constexpr uint32_t kDmaStride = 0x40 * 4;
constexpr uint32_t kDmaTx = 0x8000 * 4, kDmaRx = 0x4000 * 4;
constexpr uint32_t kDmaBaseHigh = 1 * 4, kDmaLength = 2 * 4, kDmaHead = 4 * 4, kDmaTail = 5 * 4, kDmaControl = 6 * 4;
constexpr uint32_t kDmaTxOwner = 7 * 4, kDmaTxPackets = 9 * 4, kDmaTxBytes = 0xA * 4;
constexpr uint32_t kDmaRxBufferSize = 9 * 4, kDmaRxPackets = 0xA * 4, kDmaRxDrops = 0xB * 4, kDmaRxBytes = 0xC * 4;
constexpr uint32_t kDmaTxEnable = 1u << 14, kDmaTxPush = 1u << 28, kDmaRxEnable = 0x1;
constexpr uint32_t kDmaTxOwnerMask = 0x7F, kDmaRxOwnerMask = 0x7F << 2;
constexpr uint32_t kDmaPush = 0x40000 * 4, kDmaPushWords = kEmuSornDmaQueues * 0x400;
constexpr uint32_t kDmaTxBytesPer = 16, kDmaRxBytesPer = 32;
constexpr uint32_t kDmaLoopbackReg = 1 * 4, kDmaLoopbackBit = 0x4;
constexpr uint32_t kDmaUnits = 0x20C3 * 4, kDmaRxUnit = 0x10;
constexpr uint32_t kDmaVlanTable = 0x14000 * 4;
constexpr uint32_t kDmaHashControl = 0x2100 * 4, kDmaHashKey = 0x800 * 4, kDmaReta = 0x1000 * 4;
constexpr uint32_t kDmaKeyBytes = 40;
constexpr uint32_t kDmaStopReads = 2;  // the read at which a disabled queue shows disabled
constexpr uint32_t kDmaNever = UINT32_MAX;
constexpr uint8_t kDmaTxChecksum = 0x04, kDmaTxSegment = 0x08, kDmaTxDone = 0x80;
constexpr uint16_t kDmaRxIpSummary = 1u << 3, kDmaRxL4Summary = 1u << 4;
constexpr uint16_t kDmaRxDone = 0x1, kDmaRxValid = 0x2, kDmaRxIpChecked = 1u << 10, kDmaRxL4Checked = 1u << 13,
                   kDmaRxL4Error = 1u << 14, kDmaRxIpError = 1u << 15;
constexpr uint32_t kDmaDefaultBuffer = 2048;

// Null on a function that SornDmaAttach has not set up. The register hooks test for that and fall
// back to plain storage; Send dereferences the result untested, so it must be reached through a
// hook that has already checked.
EmuSornDmaState* DmaOf(EmuSornModel& f) { return f.Dma.get(); }

uint32_t TxReg(uint32_t queue, uint32_t offset) { return kDmaTx + kDmaStride * queue + offset; }
uint32_t RxReg(uint32_t queue, uint32_t offset) { return kDmaRx + kDmaStride * queue + offset; }

void Charge(EmuSornDmaState& d) {
    if (d.Wire != nullptr) d.Wire->Charge(d.Wire->AccessNs);
}

void Activity(EmuSornDmaState& d) {
    if (d.Wire != nullptr && d.Port != nullptr) d.Wire->Activity(*d.Port);
}

void Add(EmuSornModel& f, uint32_t reg, uint32_t amount) { f.Poke(reg, f.Peek(reg) + amount); }

// The counter is split over two registers, high half in the next word, and is added as one 64-bit
// value so that a carry is kept: low 0xFFFFFFF0 plus 0x40 leaves low 0x30 and raises high by 1.
void Add64(EmuSornModel& f, uint32_t low, uint64_t amount) {
    const uint64_t value = (uint64_t{f.Peek(low + 4)} << 32 | f.Peek(low)) + amount;
    f.Poke(low, static_cast<uint32_t>(value));
    f.Poke(low + 4, static_cast<uint32_t>(value >> 32));
}

uint64_t RingBase(EmuSornModel& f, uint32_t low) { return f.Peek(low) | uint64_t{f.Peek(low + kDmaBaseHigh)} << 32; }

// The first VLAN tag's control word; -1 when the frame has none.
int32_t FirstTag(const std::vector<uint8_t>& frame) {
    // 18 bytes are the two addresses (12), the tag (4) and the EtherType behind it (2). The result
    // keeps the priority bits above the 12-bit VLAN ID and lies in 0 to 0xFFFF, so a tag of 0
    // stays distinct from -1.
    if (frame.size() < 18 || frame[12] != 0x81 || frame[13] != 0x00) return -1;
    return frame[14] << 8 | frame[15];
}

void InsertTag(std::vector<uint8_t>& frame, uint16_t tag) {
    if (frame.size() < 12) return;
    const uint8_t inserted[4] = {0x81, 0x00, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)};
    frame.insert(frame.begin() + 12, inserted, inserted + 4);
}

// Offsets of the IPv4 header and its layer-4 header; false for another frame.
bool Ipv4Offsets(const std::vector<uint8_t>& frame, size_t* ip, size_t* l4, uint8_t* protocol) {
    size_t at = FirstTag(frame) >= 0 ? 16 : 12;
    if (frame.size() < at + 2 + 20 || frame[at] != 0x08 || frame[at + 1] != 0x00) return false;
    at += 2;
    if ((frame[at] >> 4) != 4) return false;
    // The low nibble counts 4-byte words: 0x45 gives a 20-byte header, 0x46 gives 24. The outputs
    // are set once the whole header is known to lie inside the frame, so callers may index it
    // without further tests.
    const size_t header = size_t{frame[at] & 0xFu} * 4;
    if (header < 20 || frame.size() < at + header) return false;
    *ip = at;
    *l4 = at + header;
    *protocol = frame[at + 9];
    return true;
}

// The frames one descriptor leaves as, by its flags, segment size and header length.
std::vector<std::vector<uint8_t>> TxOffload(std::vector<uint8_t> frame, uint8_t flags, uint16_t segment,
                                            uint8_t header_length) {
    std::vector<std::vector<uint8_t>> frames;
    size_t ip = 0, l4 = 0;
    uint8_t protocol = 0;
    const bool ipv4 = Ipv4Offsets(frame, &ip, &l4, &protocol);
    // The descriptor's header length counts from the start of the frame and must reach past l4: an
    // untagged frame with a 20-byte IPv4 header has l4 = 34, so 54 passes and 34 does not. It
    // serves as a test here; the cut itself goes by ip, l4 and the segment size.
    if ((flags & kDmaTxSegment) && ipv4 && protocol == kEmuSteerProtocolTcp && header_length > l4 && segment != 0)
        frames = EmuSegmentTcp(frame, ip, l4, segment);
    // Also reached when segmentation was asked for but the frame did not qualify or no segments
    // came back. The frame then leaves whole, so the caller gets at least one frame, and other
    // than IPv4 passes unchanged.
    if (frames.empty()) {
        if ((flags & kDmaTxChecksum) && ipv4) {
            const auto kind = protocol == kEmuSteerProtocolTcp   ? EmuL4Checksum::Tcp
                              : protocol == kEmuSteerProtocolUdp ? EmuL4Checksum::Udp
                                                                 : EmuL4Checksum::None;
            EmuInsertChecksums(frame, ip, l4, true, kind);
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

void Send(EmuSornModel& f, uint32_t queue, std::vector<uint8_t> frame) {
    EmuSornDmaState& d = *DmaOf(f);
    // The counters move before the wire is looked at, so they advance even with no port attached.
    // The size must be read before the frame is moved into Transmit.
    ++d.FramesSent;
    Add(f, TxReg(queue, kDmaTxPackets), 1);
    Add64(f, TxReg(queue, kDmaTxBytes), frame.size());
    if (d.Wire == nullptr || d.Port == nullptr) return;
    // Taken from the register for each frame, so a change of the loopback bit applies from the
    // next frame on without a hook on that register.
    d.Port->LoopbackMode = (f.Peek(kDmaLoopbackReg) & kDmaLoopbackBit) != 0 ? 6 : 0;
    d.Wire->Transmit(*d.Port, std::move(frame));
}

// Sends what one transmit descriptor describes.
void SendDescriptor(EmuSornModel& f, uint32_t queue, const uint8_t (&desc)[16]) {
    uint64_t buffer = 0;
    for (int i = 7; i >= 0; --i) buffer = buffer << 8 | desc[i];
    const uint32_t length = desc[8] | desc[9] << 8;
    const auto vlan = static_cast<uint16_t>(desc[10] | desc[11] << 8);
    const auto segment = static_cast<uint16_t>(desc[12] | desc[13] << 8);
    // Giving up here or on an unreadable buffer is silent: Walk still marks the descriptor done
    // and goes on, so a bad descriptor costs its frame but does not stall the ring.
    if (length == 0 || length > kEmuWireMaxFrame) return;
    std::vector<uint8_t> frame(length);
    if (!f.Host().PhysRead(buffer, frame.data(), length)) return;
    for (std::vector<uint8_t>& each : TxOffload(std::move(frame), desc[15], segment, desc[14])) {
        // The tag goes in after the offload, so every segment carries it and the header offsets
        // used there are not shifted. It adds 4 bytes, hence the second size check: a frame of
        // exactly the largest size is not sent once tagged.
        if (vlan != 0) InsertTag(each, vlan);
        if (each.size() <= kEmuWireMaxFrame) Send(f, queue, std::move(each));
    }
}

void Walk(EmuSornModel& f, uint32_t queue) {
    const uint32_t control = f.Peek(TxReg(queue, kDmaControl));
    if (!(control & kDmaTxEnable) || (control & kDmaTxPush)) return;
    const uint32_t count = f.Peek(TxReg(queue, kDmaLength)) / kDmaTxBytesPer;
    const uint32_t tail = f.Peek(TxReg(queue, kDmaTail));
    uint32_t head = f.Peek(TxReg(queue, kDmaHead));
    // The loop below ends when head equals tail and head stays under count, so a tail at or past
    // count would never be met.
    if (count == 0 || head >= count || tail >= count) return;
    const uint64_t ring = RingBase(f, TxReg(queue, 0));
    // With 8 descriptors, head 6 and tail 1, slots 6, 7 and 0 are sent and the head ends at 1. The
    // head register is stored once, after the loop.
    while (head != tail) {
        const uint64_t at = ring + uint64_t{kDmaTxBytesPer} * head;
        uint8_t desc[16];
        // An unreadable descriptor ends the walk with the head still on it, and the next tail
        // write tries it again.
        if (!f.Host().PhysRead(at, desc, sizeof(desc))) break;
        SendDescriptor(f, queue, desc);
        desc[15] |= kDmaTxDone;
        // Just the flags byte goes back, after the send; the other 15 bytes in host memory stay as
        // software wrote them.
        f.Host().PhysWrite(at + 15, &desc[15], 1);
        head = head + 1 == count ? 0 : head + 1;
    }
    f.Poke(TxReg(queue, kDmaHead), head);
}

// The queue a frame lands on and its RSS type and hash.
uint32_t Steer(EmuSornModel& f, const std::vector<uint8_t>& frame, uint32_t* type, uint32_t* hash) {
    *type = 0;
    *hash = 0;
    const uint32_t control = f.Peek(kDmaHashControl);
    if (control == 0) return 0;
    const EmuSteerFrame parsed = EmuSteerParse(frame);
    const bool ip_on = parsed.Ipv4 ? (control & 0x1) != 0 : (control & 0x10) != 0;
    const bool tcp_on = parsed.Ipv4 ? (control & 0x2) != 0 : (control & 0x20) != 0;
    if (!(parsed.Ipv4 || parsed.Ipv6)) return 0;
    const bool tcp = tcp_on && parsed.Protocol == kEmuSteerProtocolTcp && parsed.HasPorts;
    // With just the TCP type enabled, a frame that is not TCP or has no ports gets no hash and
    // goes to queue 0 with type 0.
    if (!ip_on && !tcp) return 0;
    uint8_t key[kDmaKeyBytes];
    for (uint32_t i = 0; i < kDmaKeyBytes; ++i)
        key[i] = static_cast<uint8_t>(f.Peek(kDmaHashKey + (i & ~3u)) >> (8 * (i & 3)));
    if (!EmuSteerRssHash(parsed, key, sizeof(key), tcp, hash, type)) return 0;
    // The low 7 bits pick one of 128 one-byte entries, four to a word: hash 0x1234ABCD gives entry
    // 77, which is bits 15-8 of the word at byte offset 76 of the table.
    const uint32_t entry = *hash & 0x7F;
    return (f.Peek(kDmaReta + (entry & ~3u)) >> (8 * (entry & 3))) & 0xFF;
}

// Receive status bits of the IPv4 header and TCP/UDP checksums the chip checks.
uint16_t ChecksumStatus(const std::vector<uint8_t>& frame) {
    size_t ip = 0, l4 = 0;
    uint8_t protocol = 0;
    if (!Ipv4Offsets(frame, &ip, &l4, &protocol)) return 0;
    uint16_t status = kDmaRxIpChecked | kDmaRxIpSummary;
    // The sum runs over the header with its checksum field included, so an intact header folds to
    // 0.
    if (EmuChecksumFold(EmuChecksumSum(frame, ip, l4)) != 0) status |= kDmaRxIpError;
    const size_t total = size_t{frame[ip + 2]} << 8 | frame[ip + 3];
    // The datagram's own length sets the end, not the frame's, so padding is left out: a total
    // length of 40 in a 60-byte untagged frame ends at byte 54. If that length is inconsistent,
    // the layer-4 bits stay clear, meaning not checked rather than wrong.
    if ((protocol != kEmuSteerProtocolTcp && protocol != kEmuSteerProtocolUdp) || total < l4 - ip ||
        ip + total > frame.size())
        return status;
    const size_t end = ip + total;
    // In UDP over IPv4 a checksum field of 0 means the sender computed none, so such a datagram is
    // reported as not checked.
    if (protocol == kEmuSteerProtocolUdp && (end < l4 + 8 || (frame[l4 + 6] == 0 && frame[l4 + 7] == 0))) return status;
    // The pseudo-header comes first: source and destination address (header bytes 12-19), the
    // protocol and the layer-4 length. The segment is then summed on top with its stored checksum,
    // so a correct one folds to 0.
    uint32_t sum = EmuChecksumSum(frame, ip + 12, ip + 20);
    sum += protocol;
    sum += static_cast<uint32_t>(end - l4);
    sum = EmuChecksumSum(frame, l4, end, sum);
    status |= kDmaRxL4Checked | kDmaRxL4Summary;
    if (EmuChecksumFold(sum) != 0) status |= kDmaRxL4Error;
    return status;
}

// ---- rows ----

uint32_t HeadRead(EmuSornModel& f, EmuRegAt at, uint32_t stored, bool transmit) {
    EmuSornDmaState* d = DmaOf(f);
    if (d == nullptr) return stored;
    Charge(*d);
    auto last = d->HeadAtRead.find(at.Offset);
    // The first read of a head has nothing to compare with and so is not an idle poll. On receive
    // an unchanged head is enough, while on transmit head equal to tail means that nothing is
    // being waited for.
    const bool unchanged = last != d->HeadAtRead.end() && last->second == stored;
    const bool outstanding = !transmit || stored != f.Peek(at.Offset - kDmaHead + kDmaTail);
    if (unchanged && outstanding && d->Wire != nullptr && d->Port != nullptr) {
        d->Wire->IdlePoll(*d->Port);
    } else {
        Activity(*d);
    }
    // Peeked again instead of returning `stored`, because a frame delivered during the wire call
    // above moves the head. The value software gets is also the one the next read is compared
    // with.
    const uint32_t now = f.Peek(at.Offset);
    d->HeadAtRead[at.Offset] = now;
    return now;
}

uint32_t TxHeadRead(EmuSornModel& f, EmuRegAt at, uint32_t stored) { return HeadRead(f, at, stored, true); }
uint32_t RxHeadRead(EmuSornModel& f, EmuRegAt at, uint32_t stored) { return HeadRead(f, at, stored, false); }

void TxTailWritten(EmuSornModel& f, EmuRegAt at, uint32_t) {
    EmuSornDmaState* d = DmaOf(f);
    if (d == nullptr) return;
    Charge(*d);
    Activity(*d);
    // Walk takes the new tail from the register, so the value must be stored before this hook
    // runs; the TXQ_TAIL row therefore lacks the flag kEmuRegHookStores.
    ++d->TailWrites;
    Walk(f, at.Index);
}

// There is no ring to walk here: SornDmaReceive compares head with tail when a frame arrives, so a
// new tail takes effect by itself.
void RxTailWritten(EmuSornModel& f, EmuRegAt, uint32_t) {
    EmuSornDmaState* d = DmaOf(f);
    if (d == nullptr) return;
    Charge(*d);
    Activity(*d);
}

// A control register: a cleared enable bit still reads set until the stop's reads have passed;
// owner changes restart the receive counters.
void ControlWritten(EmuSornModel& f, EmuRegAt at, uint32_t value, bool transmit) {
    EmuSornDmaState* d = DmaOf(f);
    // The old value must be taken before the store, since both the stop and the owner test compare
    // it with the new one. The cleared enable bit is stored at once, so Walk and SornDmaReceive
    // stop using the queue immediately; the delay exists just in ControlRead.
    const uint32_t old = f.Peek(at.Offset);
    f.Poke(at.Offset, value);
    if (d == nullptr) return;
    const uint32_t enable = transmit ? kDmaTxEnable : kDmaRxEnable;
    uint32_t& left = d->StopReads[(transmit ? 0 : kEmuSornDmaQueues) + at.Index];
    if (value & enable) {
        // Only a change from set to clear starts a stop and counts as an occasion of the knob;
        // writing a disabled queue again neither restarts the countdown nor takes from the knob.
        left = 0;
    } else if ((old & enable) != 0 && left == 0) {
        left = d->StopNever.Take() >= 0 ? kDmaNever : kDmaStopReads;
    }
    if (!transmit && ((old ^ value) & kDmaRxOwnerMask) != 0) {
        const uint32_t q = at.Index;
        f.Poke(RxReg(q, kDmaRxPackets), 0);
        f.Poke(RxReg(q, kDmaRxDrops), 0);
        f.Poke(RxReg(q, kDmaRxBytes), 0);
        f.Poke(RxReg(q, kDmaRxBytes + 4), 0);
    }
}

uint32_t ControlRead(EmuSornModel& f, EmuRegAt at, uint32_t stored, bool transmit) {
    EmuSornDmaState* d = DmaOf(f);
    if (d == nullptr) return stored;
    uint32_t& left = d->StopReads[(transmit ? 0 : kEmuSornDmaQueues) + at.Index];
    if (left == 0) return stored;
    // A count of 2 drops to 1 at the first read, which still shows the enable bit, and to 0 at the
    // second, which shows the stored value. kDmaNever is tested first so that it is not counted
    // down.
    if (left != kDmaNever && --left == 0) return stored;
    return stored | (transmit ? kDmaTxEnable : kDmaRxEnable);
}

void TxControlWritten(EmuSornModel& f, EmuRegAt at, uint32_t value) { ControlWritten(f, at, value, true); }
void RxControlWritten(EmuSornModel& f, EmuRegAt at, uint32_t value) { ControlWritten(f, at, value, false); }
uint32_t TxControlRead(EmuSornModel& f, EmuRegAt at, uint32_t stored) { return ControlRead(f, at, stored, true); }
uint32_t RxControlRead(EmuSornModel& f, EmuRegAt at, uint32_t stored) { return ControlRead(f, at, stored, false); }

void TxOwnerWritten(EmuSornModel& f, EmuRegAt at, uint32_t value) {
    const uint32_t old = f.Peek(at.Offset);
    f.Poke(at.Offset, value);
    // The value is stored even without an engine. Rewriting the same owner, or changing bits
    // outside the owner field, keeps the counts.
    if (DmaOf(f) == nullptr || ((old ^ value) & kDmaTxOwnerMask) == 0) return;
    f.Poke(TxReg(at.Index, kDmaTxPackets), 0);
    f.Poke(TxReg(at.Index, kDmaTxBytes), 0);
    f.Poke(TxReg(at.Index, kDmaTxBytes + 4), 0);
}

void PushWritten(EmuSornModel& f, EmuRegAt at, uint32_t) {
    EmuSornDmaState* d = DmaOf(f);
    if (d == nullptr) return;
    Charge(*d);
    Activity(*d);
    // The first three words are just stored (and charged); the fourth triggers the send, so
    // software has to write it last. Word index 0x80B, for example, is queue 2, descriptor 2, word
    // 3.
    if ((at.Index & 3) != 3) return;
    const uint32_t queue = at.Index / 0x400;
    const uint32_t index = (at.Index % 0x400) / 4;
    const uint32_t control = f.Peek(TxReg(queue, kDmaControl));
    if (!(control & kDmaTxEnable) || !(control & kDmaTxPush)) return;
    uint8_t desc[16];
    const uint32_t first = at.Offset - 12;
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t word = f.Peek(first + 4 * k);
        for (uint32_t b = 0; b < 4; ++b) desc[4 * k + b] = static_cast<uint8_t>(word >> (8 * b));
    }
    ++d->Pushed;
    SendDescriptor(f, queue, desc);
    desc[15] |= kDmaTxDone;
    const uint32_t count = f.Peek(TxReg(queue, kDmaLength)) / kDmaTxBytesPer;
    if (count == 0 || index >= count) return;
    // All 16 bytes are written, unlike in Walk, because a pushed descriptor was not read from the
    // host's ring. The head follows from the descriptor's index, not from the old head: index 255
    // in a ring of 256 gives 0.
    f.Host().PhysWrite(RingBase(f, TxReg(queue, 0)) + uint64_t{kDmaTxBytesPer} * index, desc, sizeof(desc));
    f.Poke(TxReg(queue, kDmaHead), index + 1 == count ? 0 : index + 1);
}

// Hooks of rows with kEmuRegHookStores must poke the value themselves, or the write is lost. The
// ring address, length and counter registers need no hook here: the engine peeks and pokes them
// directly.
constexpr EmuSornRegRow kDmaRows[] = {
    {.Name = "RXQ_HEAD",
     .Offset = kDmaRx + kDmaHead,
     .Count = kEmuSornDmaQueues,
     .Stride = kDmaStride,
     .Read = RxHeadRead},
    {.Name = "RXQ_TAIL",
     .Offset = kDmaRx + kDmaTail,
     .Count = kEmuSornDmaQueues,
     .Stride = kDmaStride,
     .Write = RxTailWritten},
    {.Name = "RXQ_CTRL",
     .Offset = kDmaRx + kDmaControl,
     .Count = kEmuSornDmaQueues,
     .Stride = kDmaStride,
     .Flags = kEmuRegHookStores,
     .Read = RxControlRead,
     .Write = RxControlWritten},
    {.Name = "TXQ_HEAD",
     .Offset = kDmaTx + kDmaHead,
     .Count = kEmuSornDmaQueues,
     .Stride = kDmaStride,
     .Read = TxHeadRead},
    {.Name = "TXQ_TAIL",
     .Offset = kDmaTx + kDmaTail,
     .Count = kEmuSornDmaQueues,
     .Stride = kDmaStride,
     .Write = TxTailWritten},
    {.Name = "TXQ_CTRL",
     .Offset = kDmaTx + kDmaControl,
     .Count = kEmuSornDmaQueues,
     .Stride = kDmaStride,
     .Flags = kEmuRegHookStores,
     .Read = TxControlRead,
     .Write = TxControlWritten},
    {.Name = "TXQ_OWNER",
     .Offset = kDmaTx + kDmaTxOwner,
     .Count = kEmuSornDmaQueues,
     .Stride = kDmaStride,
     .Flags = kEmuRegHookStores,
     .Write = TxOwnerWritten},
    {.Name = "TX_PUSH", .Offset = kDmaPush, .Count = kDmaPushWords, .Write = PushWritten},
};

}  // namespace

std::span<const EmuSornRegRow> SornDmaRegisterRows() { return kDmaRows; }

void SornDmaAttach(EmuSornModel& model, EmuPciFunction& pci) {
    model.Dma = std::make_unique<EmuSornDmaState>();
    EmuSornDmaState& d = *model.Dma;
    d.StopNever = EmuReadFaultKnob(pci.Desc, "queue_stop", {"never"});
    d.Wire = &model.Host().Component<EmuWire>();
    d.Port = &d.Wire->AttachPort(pci, &model);
    // The port's callback holds a bare pointer to the model. Alive goes away with the DMA state,
    // so a late frame is ignored instead of reaching a destroyed model; capturing the shared
    // pointer itself would keep it from ever expiring.
    std::weak_ptr<bool> alive = d.Alive;
    EmuSornModel* self = &model;
    d.Port->Receive = [self, alive](const EmuWireFrame& frame) {
        if (alive.expired()) return;
        SornDmaReceive(*self, frame);
    };
}

void SornDmaReceive(EmuSornModel& f, const EmuWireFrame& wire_frame) {
    EmuSornDmaState* d = DmaOf(f);
    if (d == nullptr) return;
    std::vector<uint8_t> frame = wire_frame.Bytes;
    const int32_t tag = FirstTag(frame);
    if (tag >= 0) {
        const uint32_t vid = static_cast<uint32_t>(tag) & 0xFFF;
        // One bit per VLAN ID: ID 100 is bit 4 of word 3. A filtered frame has no queue yet, so it
        // shows in RxFiltered and not in a queue's drop counter.
        if (((f.Peek(kDmaVlanTable + 4 * (vid / 32)) >> (vid & 31)) & 1) == 0) {
            ++d->RxFiltered;
            return;
        }
        // Removed before steering, checksums and the room check, so these and the reported length
        // see the frame without its tag. A second tag behind it stays in the frame.
        frame.erase(frame.begin() + 12, frame.begin() + 16);
    }
    uint32_t type = 0, hash = 0;
    const uint32_t queue = Steer(f, frame, &type, &hash) % kEmuSornDmaQueues;
    const uint32_t count = f.Peek(RxReg(queue, kDmaLength)) / kDmaRxBytesPer;
    const uint32_t head = f.Peek(RxReg(queue, kDmaHead));
    const uint32_t tail = f.Peek(RxReg(queue, kDmaTail));
    // The code counts 256-byte units: 8 gives 2048 bytes, 0xFF gives 65280.
    const uint32_t size_code = f.Peek(RxReg(queue, kDmaRxBufferSize)) & 0xFF;
    const uint32_t room = size_code == 0 ? kDmaDefaultBuffer : size_code << 8;
    const bool usable = (f.Peek(kDmaUnits) & kDmaRxUnit) != 0 &&
                        (f.Peek(RxReg(queue, kDmaControl)) & kDmaRxEnable) != 0 && count != 0 && head < count &&
                        tail < count && head != tail && frame.size() <= room && !wire_frame.CrcError;
    const uint64_t at = RingBase(f, RxReg(queue, 0)) + uint64_t{kDmaRxBytesPer} * head;
    uint8_t desc[16];
    uint64_t buffer = 0;
    if (usable && f.Host().PhysRead(at, desc, 8)) {
        for (int i = 7; i >= 0; --i) buffer = buffer << 8 | desc[i];
    }
    // A failed descriptor read leaves buffer at 0, so it ends here like an empty address. A drop
    // does not move the head, and the next frame tries the same descriptor.
    if (!usable || buffer == 0 || !f.Host().PhysWrite(buffer, frame.data(), frame.size())) {
        ++d->RxDropped;
        Add(f, RxReg(queue, kDmaRxDrops), 1);
        return;
    }
    const uint16_t status = static_cast<uint16_t>(kDmaRxDone | kDmaRxValid | ChecksumStatus(frame));
    const auto length = static_cast<uint16_t>(frame.size());
    const auto vlan = static_cast<uint16_t>(tag >= 0 ? tag : 0);
    const uint8_t wb[16] = {static_cast<uint8_t>(type),
                            0,
                            0,
                            0,
                            static_cast<uint8_t>(hash),
                            static_cast<uint8_t>(hash >> 8),
                            static_cast<uint8_t>(hash >> 16),
                            static_cast<uint8_t>(hash >> 24),
                            static_cast<uint8_t>(status),
                            static_cast<uint8_t>(status >> 8),
                            0,
                            0,
                            static_cast<uint8_t>(length),
                            static_cast<uint8_t>(length >> 8),
                            static_cast<uint8_t>(vlan),
                            static_cast<uint8_t>(vlan >> 8)};
    // The packet data is already in its buffer when the done bit appears. This overwrites the
    // buffer address in bytes 0-7, so software must write it again before the slot is reused.
    f.Host().PhysWrite(at, wb, sizeof(wb));
    f.Poke(RxReg(queue, kDmaHead), head + 1 == count ? 0 : head + 1);
    ++d->FramesReceived;
    Add(f, RxReg(queue, kDmaRxPackets), 1);
    Add64(f, RxReg(queue, kDmaRxBytes), frame.size());
}

}  // namespace emu

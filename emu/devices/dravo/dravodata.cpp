// The emulated 10G function's data path (dravodata.h): the port on the wire, its loop sources, the
// transmit and receive rings and the traffic counters.
#include "devices/dravo/dravodata.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "devices/dravo/dravolink.h"
#include "devices/dravo/dravomodel.h"
#include "devices/dravo/dravotimesync.h"
#include "devices/dravo/dravovf.h"
#include "devices/emuchecksum.h"
#include "emupci.h"
#include "emuwire.h"

namespace emu {

namespace {

constexpr uint32_t kDataQueues = 128;
// Transmit queues the data path walks: the descriptor cache's second window (0x07F08-0x07F1C, dravomem.h)
// sits on the head and tail registers of the queues above.
constexpr uint32_t kDataTxQueues = 124;
constexpr uint32_t kDataLowQueues = 64;
constexpr uint32_t kDataStride = 0x40;
constexpr uint32_t kDataTxBase = 0x06000;
constexpr uint32_t kDataRxBase = 0x01000;
constexpr uint32_t kDataRxHighBase = 0x0D000;
constexpr uint32_t kDataBaseHigh = 0x04, kDataLength = 0x08, kDataHead = 0x10, kDataTail = 0x18;
constexpr uint32_t kDataControl = 0x28, kDataWritebackLow = 0x38, kDataWritebackHigh = 0x3C;
constexpr uint32_t kDataDescriptorBytes = 16;
constexpr uint32_t kDataRxControl = 0x03000;
constexpr uint32_t kDataFilterControl = 0x05080;
constexpr uint32_t kDataStoreBad = 1u << 1;
constexpr uint32_t kDataSplitControl0 = 0x02100;  // queues 0-15; the others at 0x14 in their register set
constexpr uint32_t kDataSplitControl = 0x14;
constexpr uint32_t kDataDefaultBufferBytes = 2048;

// Transmit descriptor dword 2.
constexpr uint32_t kTxExtended = 1u << 29, kTxReportStatus = 1u << 27, kTxEndOfPacket = 1u << 24;
constexpr uint32_t kTxInsertVlan = 1u << 30;
constexpr uint32_t kTxTypeData = 3, kTxTypeContext = 2;
// Advanced data descriptors: dword 2 bit 31 segmentation, bit 30 VLAN insertion; dword 3 bit 8 IPv4
// checksum, bit 9 layer-4 checksum. Context descriptors: dword 0 bits 8:0 IP header length, bits
// 15:9 MAC header length, bits 31:16 VLAN tag; dword 2 bit 11 TCP, bit 12 SCTP (else UDP); dword 3
// bits 31:16 MSS.
constexpr uint32_t kTxSegment = 1u << 31, kTxIpChecksum = 1u << 8, kTxL4Checksum = 1u << 9;
constexpr uint32_t kTxContextTcp = 1u << 11, kTxContextSctp = 1u << 12;
// Dword 2 bit 16 outer IPv4 checksum, bits 17 and 26 tunnelled packet (context dword 1: outer IP
// header length bits 23:16, tunnel header length bits 31:24); dword 3 bit 7 congestion tag, bit 10
// IPsec (context dword 1 bits 7:0 the SA). Context dword 2 bit 15: FCoE frame.
constexpr uint32_t kTxOuterIpChecksum = 1u << 16, kTxTunnel = 1u << 17 | 1u << 26;
constexpr uint32_t kTxCongestionTag = 1u << 7, kTxIpsec = 1u << 10;
constexpr uint32_t kTxContextFcoe = 1u << 15;
// Congestion tags: EtherType in 0x08B00 bits 31:16, insertion on with any of 0x04A90 bits 7:0.
constexpr uint32_t kCongestionEtherType = 0x08B00, kCongestionControl = 0x04A90;
// Write-back status bits.
constexpr uint32_t kDone = 1u << 0, kEndOfPacket = 1u << 1, kVlanPacket = 1u << 3;
constexpr uint32_t kLegacyCrcError = 1u << 8, kAdvancedCrcError = 1u << 24;

// Counters.
constexpr uint32_t kCrcErrors = 0x04000;
constexpr uint32_t kGoodReceived = 0x04074, kGoodTransmitted = 0x04080;
constexpr uint32_t kGoodOctetsReceived = 0x04088, kGoodOctetsTransmitted = 0x04090;
constexpr uint32_t kTotalReceived = 0x040D0, kTotalTransmitted = 0x040D4;
constexpr uint32_t kQueueReceived = 0x01030, kQueueTransmitted = 0x06030;
constexpr uint32_t kQueueCounters = 16;

EmuDravoDataState& Data(EmuDravoModel& f) { return *f.Data; }

uint32_t TxRegister(uint32_t queue, uint32_t offset) { return kDataTxBase + kDataStride * queue + offset; }

uint32_t RxRegister(uint32_t queue, uint32_t offset) {
    // The queues from 64 up sit in a second window and count from 0 again there: the tail of queue
    // 70 is 0xD000 + 0x40 * 6 + 0x18 = 0xD198.
    if (queue < kDataLowQueues) return kDataRxBase + kDataStride * queue + offset;
    return kDataRxHighBase + kDataStride * (queue - kDataLowQueues) + offset;
}

void Add(EmuDravoModel& f, uint32_t reg, uint32_t amount) { f.Poke(reg, f.Peek(reg) + amount); }

void Charge(EmuDravoModel& f) {
    EmuDravoDataState& d = Data(f);
    if (d.Wire != nullptr) d.Wire->Charge(d.Wire->AccessNs);
}

void Activity(EmuDravoModel& f) {
    EmuDravoDataState& d = Data(f);
    if (d.Wire != nullptr && d.Port != nullptr) d.Wire->Activity(*d.Port);
}

void IdlePoll(EmuDravoModel& f) {
    EmuDravoDataState& d = Data(f);
    if (d.Wire != nullptr && d.Port != nullptr) d.Wire->IdlePoll(*d.Port);
}

// Several sources can ask for loopback at once. The first non-zero one in array order sets the
// port's mode, so turning one off brings back the next that is still on.
void ApplyLoopback(EmuDravoModel& f) {
    EmuDravoDataState& d = Data(f);
    if (d.Port == nullptr) return;
    uint32_t mode = 0;
    for (uint32_t source : d.Loopbacks) {
        if (source != 0) {
            mode = source;
            break;
        }
    }
    d.Port->LoopbackMode = mode;
}

// A descriptor as the device sees it: the complemented form of revision-0 olvan turned back.
bool ReadDescriptor(EmuDravoModel& f, uint64_t at, uint32_t (&words)[4]) {
    if (!f.Host().PhysRead(at, words, sizeof(words))) return false;
    if (Data(f).Complemented)
        for (uint32_t& word : words) word = ~word;
    return true;
}

// Works on a copy, so the caller's words stay in plain form. Complementing twice gives the value
// back, which lets ReadDescriptor and this method use the same step.
void WriteDescriptor(EmuDravoModel& f, uint64_t at, const uint32_t (&words)[4]) {
    uint32_t stored[4];
    for (int i = 0; i < 4; ++i) stored[i] = Data(f).Complemented ? ~words[i] : words[i];
    f.Host().PhysWrite(at, stored, sizeof(stored));
}

uint64_t RingBase(EmuDravoModel& f, uint32_t low_register) {
    return f.Peek(low_register) | uint64_t{f.Peek(low_register + kDataBaseHigh)} << 32;
}

// The first VLAN tag of a frame (type 0x8100 at byte 12); -1 when untagged.
int32_t VlanTag(const std::vector<uint8_t>& frame) {
    // Returns the whole 16-bit field, priority bits included: bytes 81 00 20 05 give 0x2005. The
    // -1 keeps an untagged frame apart from one with tag 0.
    if (frame.size() < 16 || frame[12] != 0x81 || frame[13] != 0x00) return -1;
    return frame[14] << 8 | frame[15];
}

void InsertVlan(std::vector<uint8_t>& frame, uint16_t tag) {
    if (frame.size() < 12) return;
    const uint8_t inserted[4] = {0x81, 0x00, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)};
    frame.insert(frame.begin() + 12, inserted, inserted + 4);
}

// The congestion tag (EtherType, then the 16-bit flow) behind the addresses and a VLAN tag.
void InsertCongestionTag(std::vector<uint8_t>& frame, uint32_t tag) {
    // With a VLAN tag already in the frame the congestion tag goes behind it. Without one it goes
    // in at 12, and a VLAN tag inserted later pushes it to 16, so the order on the wire is the
    // same.
    const size_t at = VlanTag(frame) >= 0 ? 16 : 12;
    if (frame.size() < at) return;
    const uint8_t inserted[4] = {static_cast<uint8_t>(tag >> 24), static_cast<uint8_t>(tag >> 16),
                                 static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)};
    frame.insert(frame.begin() + static_cast<std::ptrdiff_t>(at), inserted, inserted + 4);
}

// The congestion tag the function inserts (EtherType << 16 | flow), 0 while insertion is off.
uint32_t CongestionTag(EmuDravoModel& f, uint32_t queue) {
    // With 0x1234 as the EtherType, queue 5 gets 0x12340005. A type of 0 counts as off, so a
    // result of 0 can stand for no tag.
    const uint32_t type = f.Peek(kCongestionEtherType) & 0xFFFF0000u;
    if (type == 0 || (f.Peek(kCongestionControl) & 0xFF) == 0) return 0;
    return type | (queue & 0xFFFF);
}

// Counts an IPsec packet against the transmit SA its context names.
void CountIpsec(EmuDravoModel& f, const std::array<uint32_t, 4>& context, uint32_t options) {
    if (!(options & kTxIpsec)) return;
    EmuDravoDataState& d = Data(f);
    ++d.TxIpsecPackets;
    d.TxIpsecLastSa = context[1] & 0xFF;
}

// `command`: dword 2 of an advanced packet's first data descriptor (its time-stamp request), else 0.
void Send(EmuDravoModel& f, uint32_t queue, std::vector<uint8_t> frame, uint32_t command = 0) {
    if (DravoOflTestTxLost(f, queue)) return;
    EmuDravoDataState& d = Data(f);
    ++d.FramesSent;
    // The counters need the frame's size and contents, so they come before the move into Transmit;
    // they step even when no wire is attached.
    DravoVfCountFrame(f, queue, true, frame);
    Add(f, kGoodTransmitted, 1);
    Add(f, kTotalTransmitted, 1);
    Add(f, kGoodOctetsTransmitted, static_cast<uint32_t>(frame.size()));
    if (queue < kQueueCounters) Add(f, kQueueTransmitted + kDataStride * queue, 1);
    if (d.Wire == nullptr || d.Port == nullptr) return;
    // The frame's first bit leaves now or, when the port is still busy, at the end of that: at
    // time 1000 with the port busy until 1500 it is 1500.
    const uint64_t first_bit = std::max(f.Host().NowNanoseconds(), d.Port->TxBusyUntilNs);
    if (d.Wire->Transmit(*d.Port, std::move(frame))) DravoTimesyncTransmitted(f, command, first_bit);
}

bool TxRunning(EmuDravoModel& f, uint32_t queue) {
    if (!dravoreg::kQueueEnable.Get(f.Peek(TxRegister(queue, kDataControl)))) return false;
    if (f.Variant().Generation == EmuDravoGeneration::Olvan) return true;
    return dravoreg::kTxDmaEnable.Get(f.Peek(dravoreg::kTxDmaControl)) != 0;
}

// The walk of one transmit ring from its head to its tail.
void Walk(EmuDravoModel& f, uint32_t queue) {
    EmuDravoDataState& d = Data(f);
    if (!TxRunning(f, queue)) return;
    const uint64_t ring = RingBase(f, TxRegister(queue, 0));
    const uint32_t count = f.Peek(TxRegister(queue, kDataLength)) / kDataDescriptorBytes;
    if (count == 0) return;
    const uint32_t tail = f.Peek(TxRegister(queue, kDataTail));
    uint32_t head = f.Peek(TxRegister(queue, kDataHead));
    // The device takes no index outside the ring.
    if (tail >= count || head >= count) return;
    // One occasion covers the whole walk and is taken only when there is something to walk. The
    // frames still go out and the head register still moves, but neither the done bits nor the
    // head write-back reach memory.
    const bool withheld = head != tail && d.WritebackNever.Take() >= 0;
    std::vector<uint8_t> frame;
    bool oversized = false;
    uint32_t command = 0, options = 0;  // of the packet's first data descriptor
    while (head != tail) {
        const uint64_t at = ring + uint64_t{kDataDescriptorBytes} * head;
        uint32_t words[4];
        if (!ReadDescriptor(f, at, words)) break;
        const bool extended = (words[2] & kTxExtended) != 0;
        const uint32_t type = words[2] >> 20 & 0xF;
        // The context stays with its queue after the walk, so later packets use it until another
        // context descriptor or a reset replaces it.
        if (extended && type == kTxTypeContext && queue < d.TxContexts.size()) {
            std::copy(std::begin(words), std::end(words), d.TxContexts[queue].begin());
        }
        if (!extended || type == kTxTypeData) {
            // Nothing gathered yet means this is the packet's first data descriptor. The oversized
            // test is needed because a first buffer that is too large leaves the frame empty.
            if (frame.empty() && !oversized) {
                command = words[2];
                options = words[3];
            }
            const uint32_t length = words[2] & 0xFFFF;
            const uint64_t buffer = words[0] | uint64_t{words[1]} << 32;
            // Checked before the frame grows. The rest of an oversized packet is still walked and
            // its descriptors answered, but the packet is dropped at its end.
            if (frame.size() + length > kEmuWireMaxFrame) {
                oversized = true;
            } else if (length != 0) {
                const size_t old = frame.size();
                frame.resize(old + length);
                if (!f.Host().PhysRead(buffer, frame.data() + old, length)) frame.resize(old);
            }
            if (words[2] & kTxEndOfPacket) {
                if (!extended && (words[2] & kTxInsertVlan)) InsertVlan(frame, static_cast<uint16_t>(words[3] >> 16));
                if (!oversized && extended) {
                    CountIpsec(f, d.TxContexts[queue], options);
                    for (std::vector<uint8_t>& each : DravoDataTxOffload(d.TxContexts[queue], std::move(frame), command,
                                                                         options, CongestionTag(f, queue), &f))
                        if (each.size() <= kEmuWireMaxFrame) Send(f, queue, std::move(each), command);
                } else if (!oversized && frame.size() <= kEmuWireMaxFrame) {
                    Send(f, queue, std::move(frame));
                }
                // Also needed after a move, which leaves the vector's contents unspecified; the
                // next packet must start empty.
                frame.clear();
                oversized = false;
            }
            if ((words[2] & kTxReportStatus) && !withheld) {
                words[3] |= kDone;
                WriteDescriptor(f, at, words);
            }
        }
        head = head + 1 == count ? 0 : head + 1;
    }
    f.Poke(TxRegister(queue, kDataHead), head);
    const uint32_t writeback = f.Peek(TxRegister(queue, kDataWritebackLow));
    // Bit 0 of the low register turns the head write-back on and is not part of the address:
    // 0x1001 writes the head to 0x1000.
    if (withheld || !(writeback & 1)) return;
    const uint64_t address = (writeback & ~3u) | uint64_t{f.Peek(TxRegister(queue, kDataWritebackHigh))} << 32;
    f.Host().PhysWrite(address, &head, sizeof(head));
}

// A receive queue's descriptor form and buffer size, from its split-receive control.
uint32_t RxSplitRegister(uint32_t queue) {
    if (queue < 16) return kDataSplitControl0 + 4 * queue;
    return RxRegister(queue, kDataSplitControl);
}

bool RxAdvanced(EmuDravoModel& f, uint32_t queue) { return (f.Peek(RxSplitRegister(queue)) >> 25 & 7) != 0; }

uint32_t RxBufferBytes(EmuDravoModel& f, uint32_t queue) {
    // The field counts kilobytes: 4 gives 4096 bytes, and 0 gives the default of 2048.
    const uint32_t kilobytes = f.Peek(RxSplitRegister(queue)) & 0x1F;
    return kilobytes == 0 ? kDataDefaultBufferBytes : kilobytes * 1024;
}

// ---- register rows ----

void TxTailWritten(EmuDravoModel& f, EmuRegAt at, uint32_t) {
    Charge(f);
    Activity(f);
    Walk(f, at.Index);
}

// Tells waiting from working. A head that still holds what the last read returned is reported to
// the wire as an idle poll; anything else is activity. A transmit ring whose head has met its tail
// has nothing to wait for, so polling it counts as activity too.
uint32_t HeadRead(EmuDravoModel& f, EmuRegAt at, bool transmit) {
    Charge(f);
    EmuDravoDataState& d = Data(f);
    const uint32_t head = f.Peek(at.Offset);
    auto last = d.HeadAtRead.find(at.Offset);
    const bool unchanged = last != d.HeadAtRead.end() && last->second == head;
    const bool outstanding = !transmit || head != f.Peek(at.Offset - kDataHead + kDataTail);
    if (unchanged && outstanding) {
        IdlePoll(f);
    } else {
        Activity(f);
    }
    // Read again because a frame delivered during the wire call moves the receive head. The new
    // value is both returned and remembered for the next comparison.
    const uint32_t now = f.Peek(at.Offset);
    d.HeadAtRead[at.Offset] = now;
    return now;
}

uint32_t TxHeadRead(EmuDravoModel& f, EmuRegAt at, uint32_t) { return HeadRead(f, at, true); }
uint32_t RxHeadRead(EmuDravoModel& f, EmuRegAt at, uint32_t) { return HeadRead(f, at, false); }

void RxTailWritten(EmuDravoModel& f, EmuRegAt, uint32_t) {
    Charge(f);
    Activity(f);
}

void TxDmaWritten(EmuDravoModel& f, EmuRegAt, uint32_t value) {
    Charge(f);
    Activity(f);
    if (!dravoreg::kTxDmaEnable.Get(value)) return;
    // Tails written while DMA was off started no walk on the generations that need it, so the
    // rings are caught up here; Walk itself passes over queues that are not enabled or have
    // nothing waiting.
    for (uint32_t queue = 0; queue < kDataTxQueues; ++queue) Walk(f, queue);
}

void MacCoreWritten(EmuDravoModel& f, EmuRegAt, uint32_t value) {
    Charge(f);
    Activity(f);
    // The knob is asked only when the write sets loopback. Its effect is put back into the
    // register too, so software reads the bit as clear.
    if (dravoreg::kMacLoopback.Get(value) && Data(f).LoopbackUnreached.Take() >= 0) {
        value = dravoreg::kMacLoopback.With(value, 0);
        f.Poke(dravoreg::kMacCoreControl, value);
    }
    DravoDataSetLoopSource(f, EmuDravoLoopSource::Mac, dravoreg::kMacLoopback.Get(value) ? 1 : 0);
}

// The base, length and control registers of the rings need no row here: Walk and DravoDataReceive
// look at their stored values when they run.
constexpr EmuDravoRegRow kDataRows[] = {
    {.Name = "transmit head",
     .Offset = kDataTxBase + kDataHead,
     .Count = kDataTxQueues,
     .Stride = kDataStride,
     .Read = TxHeadRead},
    {.Name = "transmit tail",
     .Offset = kDataTxBase + kDataTail,
     .Count = kDataTxQueues,
     .Stride = kDataStride,
     .Write = TxTailWritten},
    {.Name = "receive head",
     .Offset = kDataRxBase + kDataHead,
     .Count = kDataLowQueues,
     .Stride = kDataStride,
     .Read = RxHeadRead},
    {.Name = "receive tail",
     .Offset = kDataRxBase + kDataTail,
     .Count = kDataLowQueues,
     .Stride = kDataStride,
     .Write = RxTailWritten},
    {.Name = "receive head (queues 64-127)",
     .Offset = kDataRxHighBase + kDataHead,
     .Count = kDataQueues - kDataLowQueues,
     .Stride = kDataStride,
     .Read = RxHeadRead},
    {.Name = "receive tail (queues 64-127)",
     .Offset = kDataRxHighBase + kDataTail,
     .Count = kDataQueues - kDataLowQueues,
     .Stride = kDataStride,
     .Write = RxTailWritten},
    {.Name = "transmit DMA control", .Offset = dravoreg::kTxDmaControl, .Write = TxDmaWritten},
    {.Name = "MAC core control", .Offset = dravoreg::kMacCoreControl, .Write = MacCoreWritten},
};

}  // namespace

EmuDravoRegRows DravoDataRegisterRows() { return kDataRows; }

// Turns one gathered packet into the frames to send, at least one. Header work comes first and
// tags last, because the context's offsets count from the frame as it was gathered; a tag put in
// earlier would shift the headers by 4 bytes.
std::vector<std::vector<uint8_t>> DravoDataTxOffload(const std::array<uint32_t, 4>& context, std::vector<uint8_t> frame,
                                                     uint32_t command, uint32_t options, uint32_t congestion_tag,
                                                     EmuDravoModel* function) {
    // A context dword 0 of 0x00051C14 gives a MAC header of 14, an IP header of 20 and VLAN tag 5,
    // so layer 4 starts at 34 without a tunnel.
    const size_t mac = context[0] >> 9 & 0x7F;
    size_t ip = mac;
    // A tunnelled packet: the outer IPv4 header may get its checksum, the geometry of the context
    // then places the inner headers behind the outer IP and tunnel headers.
    const bool tunnel = (command & kTxTunnel) != 0;
    if (tunnel) {
        const size_t outer = context[1] >> 16 & 0xFF;
        if (command & kTxOuterIpChecksum) EmuInsertChecksums(frame, mac, mac + outer, true, EmuL4Checksum::None);
        // With a MAC header of 14, an outer header of 20 and a tunnel header of 16 the inner IP
        // header starts at 50.
        ip += outer + (context[1] >> 24);
    }
    const size_t l4 = ip + (context[0] & 0x1FF);
    // Without the layer-4 option the context's protocol bits have no say. With it, TCP is tested
    // first and UDP is what remains when neither bit is set.
    const auto kind = !(options & kTxL4Checksum)     ? EmuL4Checksum::None
                      : (context[2] & kTxContextTcp)  ? EmuL4Checksum::Tcp
                      : (context[2] & kTxContextSctp) ? EmuL4Checksum::Sctp
                                                      : EmuL4Checksum::Udp;
    const bool fcoe = (context[2] & kTxContextFcoe) != 0;
    std::vector<std::vector<uint8_t>> frames;
    // The maximum segment size is the upper half of context dword 3. If no segments come back, the
    // packet goes on whole through the branch below; segments do not pass that checksum step.
    if ((command & kTxSegment) && !tunnel) frames = EmuSegmentTcp(frame, ip, l4, context[3] >> 16);
    if (frames.empty()) {
        if (fcoe) {
            DravoOflTestInsertFcCrc(function, frame, mac);
        } else if (options & (kTxIpChecksum | kTxL4Checksum)) {
            EmuInsertChecksums(frame, ip, l4, (options & kTxIpChecksum) != 0, kind);
        }
        frames.push_back(std::move(frame));
    }
    for (std::vector<uint8_t>& each : frames) {
        if ((options & kTxCongestionTag) && congestion_tag != 0 && !fcoe) InsertCongestionTag(each, congestion_tag);
        if (command & kTxInsertVlan) InsertVlan(each, static_cast<uint16_t>(context[0] >> 16));
    }
    return frames;
}

void DravoDataAttach(EmuDravoModel& function, EmuPciFunction& pci) {
    EmuDravoDataState& d = Data(function);
    const EmuFunctionDesc& desc = pci.Desc;
    d.WritebackNever = EmuReadFaultKnob(desc, "tx_writeback", {"never"});
    d.RingFull = EmuReadFaultKnob(desc, "rx_ring", {"full"});
    d.FramesLost = EmuReadFaultKnob(desc, "frames_lost", {"lost", "crc"});
    d.FramesLostEvery = static_cast<uint32_t>(EmuReadCompanion(desc, "frames_lost_every", d.FramesLost, 1, 1000000));
    // DravoDataReceive divides by this value, so it must not be 0.
    if (d.FramesLostEvery == 0) d.FramesLostEvery = 1;
    d.LoopbackUnreached = EmuReadFaultKnob(desc, "loopback_unreached", {"stuck"});
    d.LengthLong = EmuReadFaultKnob(desc, "rx_length", {"long"});
    DravoSteerAttach(function, desc);
    d.Complemented = function.Variant().Generation == EmuDravoGeneration::Olvan && pci.PowerOn[8] == 0;
    d.Wire = &function.Host().Component<EmuWire>();
    d.Port = &d.Wire->AttachPort(pci, &function);
    // Should the wire keep the callback longer than the function lives, the weak pointer is tested
    // before the function is touched, and a late frame is ignored.
    std::weak_ptr<bool> alive = d.Alive;
    EmuDravoModel* self = &function;
    d.Port->Receive = [self, alive](const EmuWireFrame& frame) {
        if (alive.expired()) return;
        DravoDataReceive(*self, frame);
    };
}

void DravoDataReset(EmuDravoModel& function) {
    if (!function.Data) return;
    // Forgetting the heads makes the first poll after a reset count as activity. Loopback from
    // sources other than the MAC stays as it was set.
    Data(function).HeadAtRead.clear();
    Data(function).TxContexts = {};
    DravoDataSetLoopSource(function, EmuDravoLoopSource::Mac, 0);
    DravoLinkOfferWire(function);
}

void DravoDataSetLoopSource(EmuDravoModel& function, EmuDravoLoopSource source, uint32_t mode) {
    if (!function.Data) return;
    Data(function).Loopbacks[static_cast<size_t>(source)] = mode;
    ApplyLoopback(function);
}

// Takes one frame from the wire. It passes the loss knob, the CRC test and steering before a
// descriptor is looked for; each early way out is counted, and the queue's head moves only after
// both buffer and descriptor have been handled.
void DravoDataReceive(EmuDravoModel& f, const EmuWireFrame& frame) {
    EmuDravoDataState& d = Data(f);
    // Arrivals are counted while the knob is set. With 3 as the interval, frames 3, 6 and 9 are
    // candidates and ask the knob for an occasion; the others pass.
    if (d.FramesLost.Set() && ++d.FramesArrived % d.FramesLostEvery == 0) {
        const int lost = d.FramesLost.Take();
        if (lost >= 0) {
            // "crc": the MAC counts the frame's CRC error as it discards it.
            if (lost == 1) Add(f, kCrcErrors, 1);
            ++d.RxLost;
            return;
        }
    }
    if (frame.CrcError) {
        Add(f, kCrcErrors, 1);
        if (!(f.Peek(kDataFilterControl) & kDataStoreBad)) {
            ++d.RxBadDropped;
            return;
        }
    }
    const EmuDravoSteerResult steered = DravoSteerReceive(f, frame.Bytes);
    if (steered.Drop) {
        ++d.RxSteeredDropped;
        return;
    }
    const uint32_t queue = steered.Queue % kDataQueues;
    const uint32_t count = f.Peek(RxRegister(queue, kDataLength)) / kDataDescriptorBytes;
    const uint32_t head = f.Peek(RxRegister(queue, kDataHead));
    const uint32_t tail = f.Peek(RxRegister(queue, kDataTail));
    // Equal head and tail mean that software has given no free descriptor. The full-ring knob is
    // asked last, so an occasion is spent only on a frame that passed the other tests.
    if (!dravoreg::kRxEnable.Get(f.Peek(kDataRxControl)) ||
        !dravoreg::kQueueEnable.Get(f.Peek(RxRegister(queue, kDataControl))) || count == 0 || head >= count ||
        tail >= count || head == tail || d.RingFull.Take() >= 0) {
        ++d.RxNoDescriptor;
        return;
    }
    const uint64_t at = RingBase(f, RxRegister(queue, 0)) + uint64_t{kDataDescriptorBytes} * head;
    uint32_t words[4];
    if (!ReadDescriptor(f, at, words)) {
        ++d.RxNoDescriptor;
        return;
    }
    const uint64_t buffer = words[0] | uint64_t{words[1]} << 32;
    // A frame uses one descriptor. What does not fit its buffer is cut off: 3000 bytes into a
    // 2048-byte buffer are stored as 2048.
    const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(frame.Bytes.size()), RxBufferBytes(f, queue));
    if (!f.Host().PhysWrite(buffer, frame.Bytes.data(), length)) {
        ++d.RxNoDescriptor;
        return;
    }
    const int32_t tag = VlanTag(frame.Bytes);
    const uint32_t vlan = tag >= 0 ? static_cast<uint32_t>(tag) << 16 : 0;
    const uint32_t reported = d.LengthLong.Take() >= 0 ? 0xFFFF : length;
    const uint32_t status = kDone | kEndOfPacket | (tag >= 0 ? kVlanPacket : 0);
    // The advanced form overwrites all four words, so software must put the buffer address in
    // again before it reuses the descriptor; the legacy form leaves words 0 and 1.
    if (RxAdvanced(f, queue)) {
        words[0] = steered.HashType;
        words[1] = steered.HashType != 0 ? steered.Hash : 0;
        words[2] = status | (frame.CrcError ? kAdvancedCrcError : 0);
        words[3] = reported | vlan;
    } else {
        words[2] = reported;
        words[3] = status | (frame.CrcError ? kLegacyCrcError : 0) | vlan;
    }
    DravoOflTestWriteBack(f, frame.Bytes, RxAdvanced(f, queue), words);
    // The data is in the buffer by now, and the head moves after this write. Software that sees
    // either the done bit or the new head finds the frame complete.
    WriteDescriptor(f, at, words);
    f.Poke(RxRegister(queue, kDataHead), head + 1 == count ? 0 : head + 1);
    // The arrival stamp is for the frame's first bit, so the time the whole frame takes at the
    // link speed is subtracted from now.
    if (!frame.CrcError && d.Port != nullptr)
        DravoTimesyncReceived(f, frame.Bytes, f.Host().NowNanoseconds() -
                                                  EmuWireFrameNs(static_cast<uint32_t>(frame.Bytes.size()),
                                                                 d.Port->Link.Speed));
    ++d.FramesReceived;
    Add(f, kTotalReceived, 1);
    if (queue < kQueueCounters) Add(f, kQueueReceived + kDataStride * queue, 1);
    // A stored bad frame counts as received in total and on its queue but not in the good
    // counters. Those take the frame's full size, even when the buffer cut it.
    if (frame.CrcError) return;
    DravoVfCountFrame(f, queue, false, frame.Bytes);
    Add(f, kGoodReceived, 1);
    Add(f, kGoodOctetsReceived, static_cast<uint32_t>(frame.Bytes.size()));
}

}  // namespace emu

// The emulated 10G function's traffic-class steering, receive classification bits and FCoE CRC
// insertion (dravoofltest.h).
#include "devices/dravo/dravoofltest.h"

#include <algorithm>

#include "devices/dravo/dravodata.h"
#include "devices/dravo/dravomodel.h"
#include "devices/emuchecksum.h"
#include "devices/emusteer.h"

namespace emu {
namespace {

// Picks receive queues by VLAN priority, adds classification and checksum bits to receive
// write-backs, drops transmit frames by class and puts the FC CRC into FCoE frames. Each entry
// point reads the control registers it needs at the time of the call, so a register change affects
// the next frame. Knobs and counters sit in the OflTest part of the function's Data. Without Data,
// steering, loss and write-back do nothing, while CRC insertion still completes the frame. A knob
// is taken only once a frame qualifies for it, which keeps its occasions countable.
constexpr uint32_t kOflOlvanDcbControl = 0x050A0, kOflOlvanDcbOn = 1u << 31;
constexpr uint32_t kOflOlvanRxDmaControl = 0x02F00, kOflOlvanPoolClassify = 1u << 5;
constexpr uint32_t kOflOlvanQueuesPerClass = 8;
constexpr uint32_t kOflRarUpper = 0x0A200, kOflRarEntries = 128, kOflRarLowEntries = 16;
constexpr uint32_t kOflMultipleQueueControl = 0x05818, kOflDcbOn = 1u << 1, kOflPoolModes = 1u << 3;
constexpr uint32_t kOflPriorityMap = 0x0C800, kOflQueuesPerClass = 16;
constexpr uint32_t kOflClasses = 8;
constexpr uint32_t kOflNfsControl = 0x05008;
constexpr uint16_t kOflNfsPort = 2049;
constexpr uint32_t kOflNfs = 1u << 11, kOflSctp = 1u << 10, kOflL4Checked = 1u << 5, kOflL4Error = 1u << 30;
constexpr uint32_t kOflIpv4Checked = 1u << 6, kOflIpv4Error = 1u << 15;
constexpr int kOflCsumWrong = 0, kOflCsumUnchecked = 1;  // the shapes of csum_bit
constexpr uint16_t kOflFcoeType = 0x8906;
constexpr size_t kOflFcoeHeader = 14, kOflTrailer = 8;
constexpr uint8_t kOflEofTerminate = 0x42;

EmuDravoOflTestState* OflState(EmuDravoModel& f) { return f.Data ? &f.Data->OflTest : nullptr; }

uint16_t OflBe16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// The offset of the EtherType behind the addresses and any VLAN tags.
size_t OflTypeOffset(const std::vector<uint8_t>& b) {
    // The two addresses take 12 bytes and each tag 4, so the type is at 12 untagged, 16 with one
    // tag and 20 with two. The result can lie past the end of a short frame, so callers check it
    // before reading.
    size_t at = 12;
    while (at + 2 <= b.size() && (OflBe16(b, at) == 0x8100 || OflBe16(b, at) == 0x88A8)) at += 4;
    return at;
}

// The IPv4 header of a frame: its offset and length, false when the frame carries none whole.
bool OflIpv4Header(const std::vector<uint8_t>& b, size_t* ip, size_t* length) {
    const size_t type = OflTypeOffset(b);
    // Room for the minimum 20-byte header is checked first, which makes the version and length
    // byte readable below.
    if (type + 2 + 20 > b.size() || OflBe16(b, type) != 0x0800) return false;
    *ip = type + 2;
    *length = static_cast<size_t>(b[*ip] & 0x0F) * 4;
    // A first byte of 0x46 means version 4 and 24 header bytes, so the options must fit in the
    // frame as well.
    return (b[*ip] >> 4) == 4 && *length >= 20 && *ip + *length <= b.size();
}

// Olvan's pool of a destination while pools classify by address: 0 when none holds it.
uint32_t OflOlvanPool(EmuDravoModel& f, const std::vector<uint8_t>& b) {
    if ((f.Peek(kOflOlvanRxDmaControl) & kOflOlvanPoolClassify) == 0) return 0;
    // The first address byte goes lowest: 02:11:22:33:44:55 gives low 0x33221102 and high 0x5544.
    // Callers have already checked for at least 14 bytes.
    const uint32_t low = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    const uint32_t high = uint32_t{b[4]} | uint32_t{b[5]} << 8;
    for (uint32_t i = 0; i < kOflRarEntries; ++i) {
        // The upper range is indexed by the full entry number, so entry 16 is at 0x0A280, not
        // 0x0A200.
        const uint32_t at = i < kOflRarLowEntries ? dravoreg::kRarLow + 8 * i : kOflRarUpper + 8 * i;
        const uint32_t entry_high = f.Peek(at + 4);
        // Only the low 16 bits of the high word are address; the pool and valid bits above them
        // must stay out of the comparison. The first valid match decides.
        if ((entry_high >> 31) == 0 || f.Peek(at) != low || (entry_high & 0xFFFF) != high) continue;
        return entry_high >> 18 & 0xF;
    }
    return 0;
}

}  // namespace

void DravoOflTestAttach(EmuDravoModel& function, const EmuFunctionDesc& desc) {
    EmuDravoOflTestState* s = OflState(function);
    if (s == nullptr) return;
    s->DcbQueue = EmuReadFaultKnob(desc, "dcb_queue", {"wrong"});
    s->NfsBit = EmuReadFaultKnob(desc, "nfs_bit", {"wrong"});
    s->FcCrc = EmuReadFaultKnob(desc, "fc_crc", {"wrong"});
    // The order of the names must match kOflCsumWrong (0) and kOflCsumUnchecked (1), which the
    // write-back compares with the result of Take.
    s->CsumBit = EmuReadFaultKnob(desc, "csum_bit", {"wrong", "unchecked"});
    EmuReadNumberedFaultKnobs(desc, "dcb_tx_", kOflClasses - 1, {"lost"}, s->TxClassLost);
}

namespace {

// Whether the traffic classes steer on a later generation (bit 1 outside the pool modes).
bool OflClassesOn(EmuDravoModel& f) {
    const uint32_t control = f.Peek(kOflMultipleQueueControl);
    return (control & kOflDcbOn) != 0 && (control & kOflPoolModes) == 0;
}

// The class of a transmit queue in the eight-class layout.
uint32_t OflTxClass(uint32_t queue) {
    if (queue < 32) return 0;
    if (queue < 64) return 1;
    // Classes 2 and 3 have 16 queues each and classes 4 to 7 have 8: queue 85 is class 3, queue
    // 110 is class 5.
    if (queue < 96) return 2 + (queue - 64) / 16;
    return 4 + (queue - 96) / 8;
}

}  // namespace

bool DravoOflTestTxLost(EmuDravoModel& f, uint32_t queue) {
    EmuDravoOflTestState* s = OflState(f);
    if (s == nullptr || s->TxClassLost.empty() || f.Variant().Generation == EmuDravoGeneration::Olvan) return false;
    // The steering test comes first, so frames sent while classes are off use up no knob occasion.
    if (!OflClassesOn(f) || EmuTakeNumbered(s->TxClassLost, OflTxClass(queue)) < 0) return false;
    ++s->TxClassLostFrames;
    return true;
}

bool DravoOflTestSteer(EmuDravoModel& f, const std::vector<uint8_t>& bytes, const EmuSteerFrame& frame,
                       uint32_t* queue) {
    EmuDravoOflTestState* s = OflState(f);
    if (s == nullptr || bytes.size() < 14) return false;
    // The priority is the tag's top three bits. Priority 3 gives queue 24 plus the pool on olvan;
    // on later generations a map of 0xA00 gives class 5, hence queue 80.
    const uint32_t priority = frame.Tagged ? static_cast<uint32_t>(frame.Tag >> 13) : 0;
    if (f.Variant().Generation == EmuDravoGeneration::Olvan) {
        if ((f.Peek(kOflOlvanDcbControl) & kOflOlvanDcbOn) == 0) return false;
        *queue = kOflOlvanQueuesPerClass * priority + OflOlvanPool(f, bytes);
    } else {
        // Bit 1 selects traffic classes only outside the pool modes (8, 0xA, 0xB), which share it.
        if (!OflClassesOn(f)) return false;
        *queue = kOflQueuesPerClass * (f.Peek(kOflPriorityMap) >> (3 * priority) & 7);
    }
    if (s->DcbQueue.Take() >= 0) ++*queue;
    ++s->ClassSteered;
    return true;
}

// Bits are only ORed into words, so the base fields have to be filled in before this call or they
// would overwrite the marks.
void DravoOflTestWriteBack(EmuDravoModel& f, const std::vector<uint8_t>& bytes, bool advanced, uint32_t* words) {
    EmuDravoOflTestState* s = OflState(f);
    if (s == nullptr || bytes.size() < 14) return;
    const EmuSteerFrame frame = EmuSteerParse(bytes);
    size_t ip = 0, header = 0;
    const bool ipv4 = OflIpv4Header(bytes, &ip, &header);
    if (!advanced) {
        if (!ipv4) return;
        ++s->Ipv4Checked;
        const int fault = s->CsumBit.Take();
        if (fault == kOflCsumUnchecked) return;
        words[3] |= kOflIpv4Checked;
        // A correct header summed with its own checksum folds to zero. The outer comparison
        // inverts the verdict under the wrong shape: a good header gets the error bit and a bad
        // one loses it.
        if ((EmuChecksumFold(EmuChecksumSum(bytes, ip, ip + header)) != 0) != (fault == kOflCsumWrong)) {
            words[3] |= kOflIpv4Error;
        }
        return;
    }
    if ((f.Peek(kOflNfsControl) >> 8 & 3) == 2) {
        const bool nfs = (frame.Ipv4 || frame.Ipv6) && frame.HasPorts &&
                         (frame.Protocol == kEmuSteerProtocolUdp || frame.Protocol == kEmuSteerProtocolTcp) &&
                         (frame.SourcePort == kOflNfsPort || frame.DestinationPort == kOflNfsPort);
        if (nfs) ++s->NfsMarked;
        // The knob is taken for every frame here, NFS or not, so it can also mark a frame that
        // isn't NFS.
        if (nfs != (s->NfsBit.Take() >= 0)) words[0] |= kOflNfs;
    }
    if (ipv4 && frame.Protocol == kEmuSteerProtocolSctp && frame.HasPorts) {
        ++s->SctpChecked;
        words[0] |= kOflSctp;
        const int fault = s->CsumBit.Take();
        if (fault == kOflCsumUnchecked) return;
        words[2] |= kOflL4Checked;
        const size_t l4 = ip + header;
        // The IP total length ends the CRC range before any Ethernet padding: a 60-byte untagged
        // frame with total length 40 ends at 54.
        const size_t end = std::min(bytes.size(), ip + OflBe16(bytes, ip + 2));
        // A header cut short by the IP length or the frame counts as a wrong CRC.
        uint32_t stored = 0;
        if (end >= l4 + 12) {
            for (size_t k = 0; k < 4; ++k) stored |= static_cast<uint32_t>(bytes[l4 + 8 + k]) << (8 * k);
        }
        // The length test comes first, so no CRC is computed over a range too short to hold the
        // 12-byte SCTP header.
        const bool wrong = end < l4 + 12 || EmuChecksumCrc32c(bytes, l4, end, l4 + 8) != stored;
        if (wrong != (fault == kOflCsumWrong)) words[2] |= kOflL4Error;
    }
}

void DravoOflTestInsertFcCrc(EmuDravoModel* function, std::vector<uint8_t>& frame, size_t fc) {
    const size_t type = OflTypeOffset(frame);
    // An FCoE type found in the frame overrides the caller's offset: the FC header starts at 28
    // untagged and at 32 with one tag.
    if (type + 2 <= frame.size() && OflBe16(frame, type) == kOflFcoeType) fc = type + 2 + kOflFcoeHeader;
    const uint8_t eof = frame.size() >= 4 ? frame[frame.size() - 4] : 0;
    const bool trailer = eof == 0x41 || eof == 0x42 || eof == 0x49 || eof == 0x50;
    // Too short a frame is left unchanged; otherwise the CRC range would end before it starts.
    if (trailer && frame.size() < fc + kOflTrailer) return;
    if (!trailer && frame.size() < fc) return;
    // The CRC range stops here, before any existing trailer. A 100-byte frame without one grows to
    // 108, with the CRC at 100-103, the EOF at 104 and zeros after it.
    const size_t crc_at = trailer ? frame.size() - kOflTrailer : frame.size();
    const uint32_t crc = EmuChecksumCrc32(frame, fc, crc_at);
    if (!trailer) {
        frame.resize(frame.size() + kOflTrailer, 0);
        frame[crc_at + 4] = kOflEofTerminate;
    }
    for (size_t k = 0; k < 4; ++k) frame[crc_at + k] = static_cast<uint8_t>(crc >> (8 * k));
    EmuDravoOflTestState* s = function != nullptr ? OflState(*function) : nullptr;
    if (s == nullptr) return;
    ++s->FcCrcInserted;
    // The bit is flipped after the correct CRC is written, so the frame differs from a good one in
    // that bit alone.
    if (s->FcCrc.Take() >= 0) frame[crc_at] ^= 0x01;
}

}  // namespace emu

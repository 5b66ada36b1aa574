// The emulated 10G function's receive steering and interrupt registers (dravosteer.h).
#include "devices/dravo/dravosteer.h"

#include <algorithm>

#include "devices/dravo/dravodata.h"
#include "devices/dravo/dravomodel.h"
#include "devices/emusteer.h"
#include "emuhost.h"

namespace emu {

namespace {

constexpr uint32_t kTupleFilters = 128;
constexpr uint32_t kTupleSource = 0x0E000, kTupleDestination = 0x0E200, kTuplePorts = 0x0E400;
constexpr uint32_t kTupleControl = 0x0E600, kTupleQueue = 0x0E800;
// A set bit in the ignore field leaves one part uncompared: bit 0 the source address, 1 the
// destination address, 2 the source port, 3 the destination port, 4 the protocol.
constexpr EmuRegField kTupleProtocol{0, 2}, kTuplePriority{2, 3}, kTupleIgnore{25, 5}, kTupleEnable{31, 1};
constexpr EmuRegField kTupleQueueField{21, 7};
constexpr uint32_t kTupleAnyProtocol = 3;

constexpr uint32_t kStplControl = 0x0EE00, kStplCommand = 0x0EE2C, kStplHash = 0x0EE28;
constexpr uint32_t kStplSource = 0x0EE18, kStplDestination = 0x0EE1C, kStplPorts = 0x0EE20, kStplVlan = 0x0EE24;
constexpr uint32_t kStplFieldMask = 0x0EE70, kStplDestinationMask = 0x0EE3C, kStplSourceMask = 0x0EE40;
constexpr uint32_t kStplTcpMask = 0x0EE44, kStplUdpMask = 0x0EE48, kStplSctpMask = 0x0EE78;
constexpr uint32_t kStplRefused = 0x0EE4C, kStplAdded = 0x0EE50, kStplRemoved = 0x0EE54;
constexpr uint32_t kStplMatched = 0x0EE58, kStplMissed = 0x0EE5C;
constexpr uint32_t kStplBucketKey = 0x0EE68, kStplSignatureKey = 0x0EE6C;
constexpr EmuRegField kStplSize{0, 2}, kStplInitDone{3, 1}, kStplPerfect{4, 1}, kStplFlexOffset{16, 5};
constexpr EmuRegField kStplOp{0, 2}, kStplValid{2, 1}, kStplFlow{5, 3}, kStplClear{8, 1}, kStplDrop{9, 1};
constexpr EmuRegField kStplQueue{16, 7}, kStplSoftIndex{16, 16};
constexpr uint32_t kStplAdd = 1, kStplRemove = 2, kStplQuery = 3;
constexpr uint32_t kStplCommandReads = 2;
// Field mask bits: set bits are not compared.
constexpr uint32_t kStplIgnoreVlanId = 1u << 0, kStplIgnorePriority = 1u << 1, kStplIgnoreL4 = 1u << 3;
constexpr uint32_t kStplIgnoreFlex = 1u << 4, kStplCloud = 1u << 6;
constexpr uint8_t kStplL4Udp = 1, kStplL4Tcp = 2, kStplL4Sctp = 3, kStplIpv6 = 4;

constexpr uint32_t kRssControl = 0x05818, kRssKey = 0x05C80, kRssKeyBytes = 40;
constexpr uint32_t kRssTableLow = 0x05C00, kRssTableHigh = 0x0EE00, kRssLowDwords = 32;
constexpr uint32_t kChecksumControl = 0x05000;
constexpr EmuRegField kRssHashReport{13, 1}, kRssTcpIpv4{16, 1}, kRssIpv4{17, 1}, kRssIpv6{20, 1},
    kRssTcpIpv6{21, 1};

constexpr uint32_t kVlanControl = 0x05088, kVlanTable = 0x0A000;
constexpr EmuRegField kVlanFilterOn{30, 1};
constexpr uint32_t kVirtualisation = 0x051B0, kRarUpper = 0x0A200, kRarEntries = 128;
constexpr uint32_t kPoolLow = 0x0A600, kPoolHigh = 0x0A604, kVlanSlots = 0x0F100, kVlanSlotPools = 0x0F200;
constexpr uint32_t kVlanSlotCount = 64;
constexpr EmuRegField kSlotValid{31, 1}, kSlotId{0, 12}, kRarHigh{0, 16}, kRarValid{31, 1};

constexpr uint32_t kIrqCause = 0x00800, kIrqMaskSet = 0x00880, kIrqMaskClear = 0x00888;

constexpr uint32_t kWakeUpStatus = 0x05810;

// Null for a function without Data, so callers have to test the result before use.
EmuDravoSteerState* Steer(EmuDravoModel& f) { return f.Data ? &f.Data->Steer : nullptr; }

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Mirrors the low 16 bits, so bit 0 goes to bit 15: 0x0001 becomes 0x8000 and 0x00FF becomes
// 0xFF00. The port masks need it because their registers hold each half in mirrored bit order.
uint16_t Reverse16(uint32_t value) {
    uint16_t reversed = 0;
    for (int bit = 0; bit < 16; ++bit) {
        if ((value >> bit & 1) != 0) reversed = static_cast<uint16_t>(reversed | 1u << (15 - bit));
    }
    return reversed;
}

void Bump(EmuDravoModel& f, uint32_t reg) { f.Poke(reg, f.Peek(reg) + 1); }

// ---- 5-tuple filters ----

uint32_t TupleProtocol(const EmuSteerFrame& frame) {
    if (frame.Protocol == kEmuSteerProtocolTcp) return 0;
    if (frame.Protocol == kEmuSteerProtocolUdp) return 1;
    if (frame.Protocol == kEmuSteerProtocolSctp) return 2;
    // The value 3 is also the filter's code for any protocol, so a frame of another protocol meets
    // no filter that compares for TCP, UDP or SCTP.
    return kTupleAnyProtocol;
}

bool TupleSteer(EmuDravoModel& f, const EmuSteerFrame& frame, uint32_t* queue) {
    if (!frame.Ipv4) return false;
    int best = -1;
    uint32_t best_priority = 0;
    for (uint32_t i = 0; i < kTupleFilters; ++i) {
        const uint32_t control = f.Peek(kTupleControl + 4 * i);
        if (!kTupleEnable.Get(control)) continue;
        const uint32_t ignore = kTupleIgnore.Get(control);
        const uint32_t ports = f.Peek(kTuplePorts + 4 * i);
        if ((ignore & 0x1) == 0 && f.Peek(kTupleSource + 4 * i) != Le32(frame.Source)) continue;
        if ((ignore & 0x2) == 0 && f.Peek(kTupleDestination + 4 * i) != Le32(frame.Destination)) continue;
        // A frame without ports can meet only a filter that ignores both of them. The test has to
        // precede the two below, which read through frame.Ports.
        if ((ignore & 0xC) != 0xC && !frame.HasPorts) continue;
        if ((ignore & 0x4) == 0 && (ports & 0xFFFF) != Le16(frame.Ports)) continue;
        if ((ignore & 0x8) == 0 && ports >> 16 != Le16(frame.Ports + 2)) continue;
        const uint32_t protocol = kTupleProtocol.Get(control);
        if ((ignore & 0x10) == 0 && protocol != kTupleAnyProtocol && protocol != TupleProtocol(frame)) continue;
        const uint32_t priority = kTuplePriority.Get(control);
        // The strict comparison lets the lowest-numbered filter win among equal priorities:
        // filters 3 and 9 both at priority 5 give filter 3.
        if (best < 0 || priority > best_priority) {
            best = static_cast<int>(i);
            best_priority = priority;
        }
    }
    if (best < 0) return false;
    *queue = kTupleQueueField.Get(f.Peek(kTupleQueue + 4 * static_cast<uint32_t>(best)));
    return true;
}

// ---- Steerplan ----

uint8_t StplFlowType(const EmuSteerFrame& frame) {
    // TCP over IPv6 gives 4 | 2 = 6, and a frame without ports keeps only the IP version. The code
    // has to stay the same as in the flow bits 7:5 of a filter's command, against which both
    // matching modes compare it.
    uint8_t flow = frame.Ipv6 ? kStplIpv6 : 0;
    if (!frame.HasPorts) return flow;
    if (frame.Protocol == kEmuSteerProtocolUdp) return flow | kStplL4Udp;
    if (frame.Protocol == kEmuSteerProtocolTcp) return flow | kStplL4Tcp;
    return flow | kStplL4Sctp;
}

// The flexible bytes: the 16 bits at the control's offset (in words) from the frame's start.
uint16_t StplFlex(EmuDravoModel& f, const std::vector<uint8_t>& frame) {
    // An offset of 6 reads bytes 12 and 13, the EtherType of an untagged frame. A pair not wholly
    // inside the frame gives 0.
    const size_t at = size_t{kStplFlexOffset.Get(f.Peek(kStplControl))} * 2;
    return at + 2 <= frame.size() ? EmuSteerBe16(frame.data() + at) : 0;
}

// The signature hash of a flow: the flow word and the XOR of the flow's other words, each taken
// byte-swapped, stepped over the two keys' bits; signature in bits 30:16, bucket in bits 14:0.
uint32_t StplSignature(uint32_t bucket_key, uint32_t signature_key, uint32_t flow_word, uint32_t others) {
    // A bit set in both keys feeds common, which goes into the bucket and the signature alike; a
    // bit set in one key feeds that part only.
    const uint32_t common_key = bucket_key & signature_key;
    const uint32_t input = __builtin_bswap32(flow_word);
    const uint32_t folded = __builtin_bswap32(others);
    uint32_t low = folded << 16 | folded >> 16;
    const uint32_t high = folded ^ input ^ input >> 16;
    uint32_t bucket = 0, signature = 0, common = 0;
    for (uint32_t n = 0; n < 16; ++n) {
        // The flow word enters low only after key bit 0 has been used, so that key bit works on
        // the other words alone. Moving this out of the loop would change the hashes of keys with
        // bit 0 set.
        if (n == 1) low ^= input ^ input << 16;
        for (uint32_t half = 0; half < 2; ++half) {
            const uint32_t bit = 1u << (n + 16 * half);
            const uint32_t word = half == 0 ? low : high;
            // Each step lines bit n of the word up with the lowest bit of its result: bit 0 for
            // bucket and common, bit 16 for signature. The neighbouring bits come along, and the
            // masks at the end cut off what lies outside.
            if ((common_key & bit) != 0) {
                common ^= word >> n;
            } else if ((bucket_key & bit) != 0) {
                bucket ^= word >> n;
            } else if ((signature_key & bit) != 0) {
                signature ^= word << (16 - n);
            }
        }
    }
    return ((signature ^ common << 16) & 0x7FFF0000) | ((bucket ^ common) & 0x7FFF);
}

bool StplPerfectMatches(EmuDravoModel& f, const EmuDravoStplFilter& filter, const EmuSteerFrame& frame,
                        uint16_t flex) {
    const uint32_t field_mask = f.Peek(kStplFieldMask);
    if ((field_mask & kStplCloud) != 0) return false;
    const uint8_t flow = StplFlowType(frame);
    const uint32_t filter_flow = kStplFlow.Get(filter.Command);
    if ((filter_flow & kStplIpv6) != (flow & kStplIpv6)) return false;
    if ((field_mask & kStplIgnoreL4) == 0 && (filter_flow & 3) != (flow & 3)) return false;
    if (frame.Ipv4) {
        if (((Le32(frame.Source) ^ filter.Source) & ~f.Peek(kStplSourceMask)) != 0) return false;
        if (((Le32(frame.Destination) ^ filter.Destination) & ~f.Peek(kStplDestinationMask)) != 0) return false;
    }
    if ((flow & 3) != 0) {
        const uint32_t mask_reg = (flow & 3) == kStplL4Tcp ? kStplTcpMask
                                  : (flow & 3) == kStplL4Udp ? kStplUdpMask
                                                               : kStplSctpMask;
        const uint32_t compared = ~f.Peek(mask_reg);
        // Inverted above, since a set mask bit means not compared, then mirrored to line up with
        // the port numbers. A mask register of 0x0000FFFF gives source_mask 0 and destination_mask
        // 0xFFFF, so only the destination port counts.
        const uint32_t source_mask = Reverse16(compared & 0xFFFF), destination_mask = Reverse16(compared >> 16);
        if (((frame.SourcePort ^ filter.Ports) & source_mask) != 0) return false;
        if (((frame.DestinationPort ^ filter.Ports >> 16) & destination_mask) != 0) return false;
    }
    // An untagged frame is compared as tag 0, so it fails a filter for VLAN 5 unless the VLAN
    // identifier is ignored. Tag bit 12 is in neither mask and is not compared.
    const uint32_t tag = frame.Tagged ? frame.Tag : 0;
    if ((field_mask & kStplIgnoreVlanId) == 0 && ((tag ^ filter.Vlan) & 0x0FFF) != 0) return false;
    if ((field_mask & kStplIgnorePriority) == 0 && ((tag ^ filter.Vlan) & 0xE000) != 0) return false;
    if ((field_mask & kStplIgnoreFlex) == 0 && flex != filter.Vlan >> 16) return false;
    return true;
}

uint32_t StplFrameSignature(EmuDravoModel& f, const EmuSteerFrame& frame, uint16_t flex) {
    uint32_t others = 0;
    // An IPv4 address takes one word and an IPv6 address four. The XOR makes the address part the
    // same in both directions of a flow, while the ports, taken as one word, still depend on the
    // direction.
    const size_t words = frame.Ipv4 ? 1 : 4;
    for (size_t w = 0; w < words; ++w) others ^= Le32(frame.Destination + 4 * w) ^ Le32(frame.Source + 4 * w);
    if (frame.HasPorts) others ^= Le32(frame.Ports);
    if ((f.Peek(kStplFieldMask) & kStplIgnoreFlex) == 0) {
        others ^= static_cast<uint32_t>(flex >> 8 | (flex & 0xFF) << 8);
    }
    const uint32_t flow_word = uint32_t{StplFlowType(frame)} << 8;
    return StplSignature(f.Peek(kStplBucketKey), f.Peek(kStplSignatureKey), flow_word, others);
}

// The filter a frame meets; null when none.
const EmuDravoStplFilter* StplSteer(EmuDravoModel& f, EmuDravoSteerState& s, const std::vector<uint8_t>& bytes,
                                    const EmuSteerFrame& frame) {
    const uint32_t control = f.Peek(kStplControl);
    // With Steerplan not sized or not initialised, or with no filter loaded, a frame is neither
    // matched nor counted as missed.
    if (kStplSize.Get(control) == 0 || !kStplInitDone.Get(control) || s.Steerplan.empty()) return nullptr;
    if (!frame.Ipv4 && !frame.Ipv6) return nullptr;
    const uint16_t flex = StplFlex(f, bytes);
    const EmuDravoStplFilter* hit = nullptr;
    if (kStplPerfect.Get(control)) {
        // The first match in list order wins, which is the order in which the filters were added;
        // a replaced filter keeps its place.
        for (const EmuDravoStplFilter& filter : s.Steerplan) {
            if (StplPerfectMatches(f, filter, frame, flex)) {
                hit = &filter;
                break;
            }
        }
    } else {
        const uint32_t signature = StplFrameSignature(f, frame, flex);
        const uint8_t flow = StplFlowType(frame);
        for (const EmuDravoStplFilter& filter : s.Steerplan) {
            if (filter.Hash == signature && kStplFlow.Get(filter.Command) == flow) {
                hit = &filter;
                break;
            }
        }
    }
    Bump(f, hit != nullptr ? kStplMatched : kStplMissed);
    return hit;
}

// Perfect filters are named by their software index, signature filters by their hash.
bool StplSameFilter(EmuDravoModel& f, uint32_t a, uint32_t b) {
    // In perfect mode 0x00050012 and 0x00050034 name one filter, index 5 in bits 31:16; in
    // signature mode all 32 bits must agree.
    if (kStplPerfect.Get(f.Peek(kStplControl))) return kStplSoftIndex.Get(a) == kStplSoftIndex.Get(b);
    return a == b;
}

void StplCommandWritten(EmuDravoModel& f, EmuRegAt at, uint32_t value) {
    EmuDravoSteerState* s = Steer(f);
    if (s == nullptr) return;
    // Clearing comes before the search and the operation, so a write with both the clear bit and
    // an add leaves just the new filter. With operation 0 the value is stored as it is.
    if (kStplClear.Get(value)) s->Steerplan.clear();
    const uint32_t op = kStplOp.Get(value);
    if (op == 0) {
        f.Poke(at.Offset, value);
        return;
    }
    const uint32_t hash = f.Peek(kStplHash);
    auto found = std::find_if(s->Steerplan.begin(), s->Steerplan.end(),
                              [&](const EmuDravoStplFilter& filter) { return StplSameFilter(f, filter.Hash, hash); });
    bool valid = false;
    if (op == kStplAdd) {
        const EmuDravoStplFilter filter{.Hash = hash,
                                        .Command = value,
                                        .Source = f.Peek(kStplSource),
                                        .Destination = f.Peek(kStplDestination),
                                        .Ports = f.Peek(kStplPorts),
                                        .Vlan = f.Peek(kStplVlan)};
        // Adding a filter that is already there replaces it in place, so an update works even when
        // the list is full.
        if (found != s->Steerplan.end()) {
            *found = filter;
        } else if (s->Steerplan.size() < EmuDravoSteerState::kMaxSteerplanFilters) {
            s->Steerplan.push_back(filter);
        } else {
            Bump(f, kStplRefused);
        }
        Bump(f, kStplAdded);
    } else if (op == kStplRemove) {
        if (found != s->Steerplan.end()) {
            s->Steerplan.erase(found);
            Bump(f, kStplRemoved);
        }
    } else {
        // A query changes no filter; it answers through the valid bit, which is 0 after an add or
        // a remove.
        valid = found != s->Steerplan.end();
    }
    // A non-negative Take keeps the operation bits set: StplCommandRead then returns the stored
    // value unchanged until another command is written.
    s->CommandStuck = s->StplCommand.Take() >= 0;
    s->CommandReads = kStplCommandReads;
    f.Poke(at.Offset, kStplValid.With(value, valid ? 1 : 0));
}

// Plays a command that takes a moment to finish. The first read after it takes CommandReads from 2
// to 1 and still shows the operation; the second takes it to 0, clears the operation bits in the
// register and returns them cleared. The valid bit is kept.
uint32_t StplCommandRead(EmuDravoModel& f, EmuRegAt at, uint32_t stored) {
    EmuDravoSteerState* s = Steer(f);
    if (s == nullptr || kStplOp.Get(stored) == 0 || s->CommandStuck) return stored;
    if (s->CommandReads > 0) --s->CommandReads;
    if (s->CommandReads == 0) {
        stored = kStplOp.With(stored, 0);
        f.Poke(at.Offset, stored);
    }
    return stored;
}

// The init-done bit does not depend on the value written: it reads back as 1 at once, unless the
// stpl_init knob fires for this write. StplSteer matches nothing while the bit is 0.
void StplControlWritten(EmuDravoModel& f, EmuRegAt at, uint32_t value) {
    EmuDravoSteerState* s = Steer(f);
    const bool never = s != nullptr && s->StplInit.Take() >= 0;
    f.Poke(at.Offset, kStplInitDone.With(value, never ? 0 : 1));
}

// ---- VLAN filter and pools ----

// With the VLAN filter on, a tagged frame passes only when its identifier's bit is in the table.
bool VlanPasses(EmuDravoModel& f, const EmuSteerFrame& frame) {
    if (!frame.Tagged || !kVlanFilterOn.Get(f.Peek(kVlanControl))) return true;
    const uint32_t id = frame.Tag & 0x0FFF;
    // One bit per VLAN identifier: 100 is bit 4 of dword 3, at 0x0A00C.
    return (f.Peek(kVlanTable + 4 * (id / 32)) >> (id % 32) & 1) != 0;
}

// Queues per pool by the multiple-queue mode; 0 when pools do not steer.
uint32_t QueuesPerPool(EmuDravoModel& f) {
    if ((f.Peek(kVirtualisation) & 1) == 0 || f.Variant().Generation == EmuDravoGeneration::Olvan) return 0;
    switch (f.Peek(kRssControl) & 0xF) {
        case 0x8:
        case 0x9:  // pools only, with RSS switched on over them
        case 0xB: return 2;
        case 0xA: return 4;
        default: return 0;
    }
}

// __builtin_ctzll is undefined for 0, hence the test. A bitmap of 0x28 gives pool 3.
int LowestPool(uint64_t bitmap) { return bitmap == 0 ? -1 : __builtin_ctzll(bitmap); }

// The pool of a frame: the lowest pool of the valid receive-address entry holding its destination,
// else of the VLAN pool slot holding its VLAN identifier; -1 when neither names one.
int FramePool(EmuDravoModel& f, const std::vector<uint8_t>& bytes, const EmuSteerFrame& frame) {
    const uint32_t low = Le32(bytes.data()), high = Le16(bytes.data() + 4);
    for (uint32_t i = 0; i < kRarEntries; ++i) {
        // The upper block is indexed by the full entry number: entry 16 is at 0x0A200 + 0x80 =
        // 0x0A280.
        const uint32_t at = i < 16 ? dravoreg::kRarLow + 8 * i : kRarUpper + 8 * i;
        const uint32_t entry_high = f.Peek(at + 4);
        if (!kRarValid.Get(entry_high) || f.Peek(at) != low || kRarHigh.Get(entry_high) != high) continue;
        const int pool = LowestPool(uint64_t{f.Peek(kPoolHigh + 8 * i)} << 32 | f.Peek(kPoolLow + 8 * i));
        // An entry without a pool does not end the search; a later entry or a VLAN slot may still
        // name one.
        if (pool >= 0) return pool;
    }
    if (!frame.Tagged) return -1;
    for (uint32_t s = 0; s < kVlanSlotCount; ++s) {
        const uint32_t slot = f.Peek(kVlanSlots + 4 * s);
        if (!kSlotValid.Get(slot) || kSlotId.Get(slot) != (frame.Tag & 0x0FFFu)) continue;
        // The first valid slot with the identifier decides, even when its bitmap is empty and the
        // result is -1.
        return LowestPool(uint64_t{f.Peek(kVlanSlotPools + 8 * s + 4)} << 32 | f.Peek(kVlanSlotPools + 8 * s));
    }
    return -1;
}

// ---- RSS ----

bool RssOn(uint32_t control) { return (control & 1) != 0 || (control & 0xF) == 0xA; }

// A dword holds four entries, each the low 4 bits of a byte, so the result is 0 to 15. The upper
// table is indexed by the full dword number: entry 130 is byte 2 of dword 32, read at 0x0EE00 +
// 0x80 and shifted right by 16.
uint32_t RssEntry(EmuDravoModel& f, uint32_t entry) {
    const uint32_t dword = entry / 4;
    const uint32_t reg = dword < kRssLowDwords ? kRssTableLow + 4 * dword : kRssTableHigh + 4 * dword;
    return f.Peek(reg) >> (8 * (entry % 4)) & 0xF;
}

uint32_t RssQueue(EmuDravoModel& f, uint32_t hash) {
    // The comparison rests on the order of the enum, where Sarvo and the generations after it have
    // the larger table. Hash 0x345 reads entry 0x145 of 512 or entry 0x45 of 128.
    const uint32_t entries = f.Variant().Generation >= EmuDravoGeneration::Sarvo ? 512 : 128;
    return RssEntry(f, hash & (entries - 1));
}

bool RssHash(EmuDravoModel& f, const EmuSteerFrame& frame, uint32_t* hash, uint32_t* type) {
    const uint32_t control = f.Peek(kRssControl);
    if (!RssOn(control)) return false;
    const bool tcp = frame.Ipv4 ? kRssTcpIpv4.Get(control) != 0 : kRssTcpIpv6.Get(control) != 0;
    const bool plain = frame.Ipv4 ? kRssIpv4.Get(control) != 0 : kRssIpv6.Get(control) != 0;
    const bool tcp_frame = frame.Protocol == kEmuSteerProtocolTcp && frame.HasPorts;
    // With only the TCP bit on, other frames of that IP version get no hash and so no RSS queue. A
    // frame that is not IPv4 is judged by the IPv6 bits.
    if (!plain && !(tcp && tcp_frame)) return false;
    uint8_t key[kRssKeyBytes];
    for (uint32_t i = 0; i < kRssKeyBytes / 4; ++i) {
        const uint32_t word = f.Peek(kRssKey + 4 * i);
        for (uint32_t b = 0; b < 4; ++b) key[4 * i + b] = static_cast<uint8_t>(word >> (8 * b));
    }
    return EmuSteerRssHash(frame, key, sizeof(key), tcp, hash, type);
}

// ---- interrupts ----

void IrqMaskSetWritten(EmuDravoModel& f, EmuRegAt at, uint32_t value) { f.Poke(at.Offset, f.Peek(at.Offset) | value); }

// The mask itself is held in the set register, and bits written here are taken out of it: a mask
// of 0x5 with 0x1 written leaves 0x4.
void IrqMaskClearWritten(EmuDravoModel& f, EmuRegAt, uint32_t value) {
    f.Poke(kIrqMaskSet, f.Peek(kIrqMaskSet) & ~value);
}

// ---- receive filters ----

void ExtendedControlWritten(EmuDravoModel& f, EmuRegAt, uint32_t) {
    if (EmuDravoSteerState* s = Steer(f)) ++s->ExtendedControlWrites;
}

// With kEmuRegHookStores the hook writes the register itself, which lets it store something other
// than the value written. The statistics row spans five dwords, 0x0EE4C to 0x0EE5C: refused,
// added, removed, matched and missed.
constexpr EmuDravoRegRow kSteerRows[] = {
    {.Name = "extended control", .Offset = dravoreg::kCtrlExt, .Write = ExtendedControlWritten},
    {.Name = "wake-up status", .Offset = kWakeUpStatus, .W1c = 0xFFFFFFFF},
    {.Name = "interrupt cause", .Offset = kIrqCause, .Flags = kEmuRegClearOnRead},
    {.Name = "interrupt mask set", .Offset = kIrqMaskSet, .Flags = kEmuRegHookStores, .Write = IrqMaskSetWritten},
    {.Name = "interrupt mask clear", .Offset = kIrqMaskClear, .Write = IrqMaskClearWritten},
    {.Name = "Steerplan control", .Offset = kStplControl, .Flags = kEmuRegHookStores, .Write = StplControlWritten},
    {.Name = "Steerplan command",
     .Offset = kStplCommand,
     .Flags = kEmuRegHookStores,
     .Read = StplCommandRead,
     .Write = StplCommandWritten},
    {.Name = "Steerplan statistics", .Offset = kStplRefused, .Count = 5, .Flags = kEmuRegClearOnRead},
};

}  // namespace

EmuDravoRegRows DravoSteerRegisterRows() { return kSteerRows; }

void DravoSteerAttach(EmuDravoModel& function, const EmuFunctionDesc& desc) {
    EmuDravoSteerState* s = Steer(function);
    if (s == nullptr) return;
    s->StplInit = EmuReadFaultKnob(desc, "stpl_init", {"never"});
    s->StplCommand = EmuReadFaultKnob(desc, "stpl_command", {"stuck"});
    s->PoolQueue = EmuReadFaultKnob(desc, "pool_queue", {"wrong"});
    DravoOflTestAttach(function, desc);
}

// Tries the ways of picking a queue in a fixed order and stops at the first that decides: 5-tuple
// filter, Steerplan, DravoOflTestSteer, pools, then RSS. The VLAN filter comes before them, so a
// frame it drops moves no steering counter. When none decides, the result keeps its initial queue.
EmuDravoSteerResult DravoSteerReceive(EmuDravoModel& f, const std::vector<uint8_t>& bytes) {
    EmuDravoSteerResult result;
    EmuDravoSteerState* s = Steer(f);
    if (s == nullptr || bytes.size() < 14) return result;
    const EmuSteerFrame frame = EmuSteerParse(bytes);
    if (!VlanPasses(f, frame)) {
        result.Drop = true;
        return result;
    }
    // Hashed before any filter is tried, so the hash is counted, and reported when switched on,
    // even for a frame that a filter sends elsewhere or drops.
    uint32_t hash = 0, type = 0;
    const bool hashed = RssHash(f, frame, &hash, &type);
    if (hashed) {
        ++s->RssHashed;
        if (kRssHashReport.Get(f.Peek(kChecksumControl))) {
            result.Hash = hash;
            result.HashType = type;
        }
    }
    if (TupleSteer(f, frame, &result.Queue)) {
        ++s->TupleSteered;
        return result;
    }
    if (const EmuDravoStplFilter* filter = StplSteer(f, *s, bytes, frame)) {
        if (kStplDrop.Get(filter->Command)) {
            ++s->SteerplanDropped;
            result.Drop = true;
        } else {
            ++s->SteerplanSteered;
            result.Queue = kStplQueue.Get(filter->Command);
        }
        return result;
    }
    if (DravoOflTestSteer(f, bytes, frame, &result.Queue)) return result;
    if (const uint32_t per_pool = QueuesPerPool(f); per_pool != 0) {
        const int pool = FramePool(f, bytes, frame);
        if (pool >= 0) {
            const bool spread = hashed && (f.Peek(kRssControl) & 0xF) != 0x8;
            // Pool 3 with 2 queues per pool owns queues 6 and 7; a table entry of 5 adds 5 % 2 = 1
            // and gives queue 7. Without a hash the frame goes to the pool's first queue. Only the
            // first 128 entries are used here, whatever the generation.
            result.Queue = static_cast<uint32_t>(pool) * per_pool + (spread ? RssEntry(f, hash & 0x7F) % per_pool : 0);
            if (s->PoolQueue.Take() >= 0) ++result.Queue;
            return result;
        }
    }
    if (hashed) result.Queue = RssQueue(f, hash);
    return result;
}

}  // namespace emu

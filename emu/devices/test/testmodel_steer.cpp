// The test device's receive steering (testmodel.h): receive-address entries and pools, traffic
// classes by VLAN priority, RSS with its key and redirection table, 5-tuple and Steerplan filters.
#include <algorithm>

#include "devices/emusteer.h"
#include "devices/test/testmodel.h"
#include "emuhost.h"
#include "emupci.h"

namespace emu {

namespace {

constexpr uint32_t kSteerValid = 1u << 31;
constexpr uint32_t kSteerPoolShift = 16, kSteerPoolMask = 0x3F;
constexpr uint32_t kSteerRssTypeShift = 23;
// Also stands for no pool: pool numbers have six bits, so 0xFF is never one.
constexpr uint32_t kSteerNoKind = 0xFF;

// The kind of a 5-tuple or Steerplan filter for an IPv4 frame (kSteerNoKind for others).
uint32_t SteerKind(const EmuSteerFrame& frame) {
    if (!frame.Ipv4 || !frame.HasPorts) return kSteerNoKind;
    // These numbers index KindQueues and are compared with the low two bits of a filter's Control,
    // so a filter of kind 3 matches no frame.
    if (frame.Protocol == kEmuSteerProtocolTcp) return 0;
    if (frame.Protocol == kEmuSteerProtocolUdp) return 1;
    return 2;
}

// A filter's match: the kind, and every field its ignore bits (16-19) leave in.
bool SteerFilterMatches(const EmuTestDeviceModel::SteerFilter& filter, const EmuSteerFrame& frame, uint32_t kind,
                        uint32_t ignore) {
    if ((filter.Control & kSteerValid) == 0 || (filter.Control & 0x3) != kind) return false;
    if ((ignore & 0x1) == 0 && filter.Source != EmuSteerBe32(frame.Source)) return false;
    if ((ignore & 0x2) == 0 && filter.Destination != EmuSteerBe32(frame.Destination)) return false;
    // Ports holds the source in its low half and the destination in its high half: from 80 to 443
    // is 0x01BB0050.
    if ((ignore & 0x4) == 0 && (filter.Ports & 0xFFFF) != frame.SourcePort) return false;
    if ((ignore & 0x8) == 0 && (filter.Ports >> 16) != frame.DestinationPort) return false;
    return true;
}

// Both filter tables use 16 bytes a filter, so reads and writes share this decoding: base + 0x24
// is filter 2, field 1, its Destination. The range covers kMaxSteerFilters, so slots beyond the
// configured count keep what is written though no frame is matched against them.
bool SteerFilterRegister(std::array<EmuTestDeviceModel::SteerFilter, EmuTestDeviceModel::kMaxSteerFilters>& filters,
                         uint32_t base, uint32_t dword, uint32_t** field) {
    if (dword < base || dword >= base + 16 * EmuTestDeviceModel::kMaxSteerFilters) return false;
    EmuTestDeviceModel::SteerFilter& filter = filters[(dword - base) / 16];
    uint32_t* fields[4] = {&filter.Source, &filter.Destination, &filter.Ports, &filter.Control};
    *field = fields[(dword - base) % 16 / 4];
    return true;
}

}  // namespace

void EmuTestDeviceModel::SteerConfigure() {
    const EmuFunctionDesc& d = Function_.Desc;
    SteerControl = PoolQueues = DcbConfig = 0;
    RssKey.fill(0);
    RssTable.fill(0);
    RarEntries.fill(0);
    TupleFilters.fill(SteerFilter{});
    SteerplanFilters.fill(SteerFilter{});
    KindQueues.fill(0);
    // At least 1, since SteerRead divides the queue count by it.
    Pools = static_cast<uint32_t>(d.GetNumber("pools", 1, kMaxQueues, 1));
    RssTableSize = static_cast<uint32_t>(d.GetNumber("rss_table", 128, kMaxRssTable, 16));
    // SteerReceiveQueue masks the hash with the size minus 1, which reaches every entry only for a
    // power of two: with 96 the mask 0x5F would skip entries 32 to 63.
    if ((RssTableSize & (RssTableSize - 1)) != 0) {
        d.Refuse("rss_table: a power of two");
        RssTableSize = 128;
    }
    RarEntryCount = static_cast<uint32_t>(d.GetNumber("rar_entries", 16, kMaxRarEntries, 1));
    TupleFilterCount = static_cast<uint32_t>(d.GetNumber("tuple_filters", 8, kMaxSteerFilters));
    SteerplanFilterCount = static_cast<uint32_t>(d.GetNumber("steerplan_filters", 8, kMaxSteerFilters));
    EmuReadNumberedFaultKnobs(d, "pool_dead_", kMaxQueues - 1, {"misroute"}, PoolDead);
    EmuReadNumberedFaultKnobs(d, "tc_dead_", 7, {"misroute"}, TcDead);
    EmuReadNumberedFaultKnobs(d, "tuple_dead_", kMaxSteerFilters - 1, {"dead"}, TupleDead);
    EmuReadNumberedFaultKnobs(d, "steerplan_dead_", kMaxSteerFilters - 1, {"dead"}, SteerplanDead);
    RssRetaStuck = EmuReadFaultKnob(d, "rss_reta_stuck", {"stuck"});
    RssWrongHash = EmuReadFaultKnob(d, "rss_wrong_hash", {"wrong"});
    RssWrongType = EmuReadFaultKnob(d, "rss_wrong_type", {"wrong"});
    TcAbsent = EmuReadFaultKnob(d, "tc_absent", {"absent"});
}

bool EmuTestDeviceModel::SteerRead(uint32_t dword, uint32_t* value) {
    uint32_t* field = nullptr;
    if (SteerFilterRegister(TupleFilters, kTupleFilters, dword, &field) ||
        SteerFilterRegister(SteerplanFilters, kSteerplanFilters, dword, &field)) {
        *value = *field;
        return true;
    }
    if (dword >= kRssKey && dword < kRssKey + kRssKeyBytes) {
        // Relies on offsets that are multiples of 4, so that at + 3 stays inside the key. The top
        // byte is widened before its shift, as its bit 7 would otherwise move into the sign bit of
        // an int.
        const uint32_t at = dword - kRssKey;
        *value = static_cast<uint32_t>(RssKey[at] | RssKey[at + 1] << 8 | RssKey[at + 2] << 16) |
                 static_cast<uint32_t>(RssKey[at + 3]) << 24;
        return true;
    }
    if (dword >= kRssTable && dword < kRssTable + kMaxRssTable) {
        const uint32_t at = dword - kRssTable;
        *value = static_cast<uint32_t>(RssTable[at] | RssTable[at + 1] << 8 | RssTable[at + 2] << 16) |
                 static_cast<uint32_t>(RssTable[at + 3]) << 24;
        return true;
    }
    if (dword >= kRarEntries && dword < kRarEntries + 8 * kMaxRarEntries) {
        // Even dwords hold the low four address bytes, odd ones the high two with the pool and
        // valid bits. Entry 0 reads 0 and ignores writes; the station address is compared through
        // MacLow and MacHigh instead.
        const uint32_t index = (dword - kRarEntries) / 4;
        *value = index >= 2 && index / 2 < RarEntryCount ? RarEntries[index] : 0;
        return true;
    }
    if (dword >= kKindQueues && dword < kKindQueues + 4 * KindQueues.size()) {
        *value = KindQueues[(dword - kKindQueues) / 4];
        return true;
    }
    switch (dword) {
        case kSteerControl: *value = SteerControl; return true;
        case kPoolQueues: *value = PoolQueues; return true;
        // Queues per pool sit from bit 8 up: 64 queues in 16 pools read as 0x410. More pools than
        // queues would give 0, so 1 is the floor.
        case kPoolCaps: *value = Pools | std::max<uint32_t>(1, RxQueueCount_ / Pools) << 8; return true;
        case kDcbConfig: *value = DcbConfig; return true;
        case kSteerCaps: *value = RssTableSize | RarEntryCount << 16; return true;
        case kFilterCounts: *value = TupleFilterCount | SteerplanFilterCount << 8; return true;
        default: return false;
    }
}

bool EmuTestDeviceModel::SteerWrite(uint32_t dword, uint32_t value) {
    uint32_t* field = nullptr;
    if (SteerFilterRegister(TupleFilters, kTupleFilters, dword, &field) ||
        SteerFilterRegister(SteerplanFilters, kSteerplanFilters, dword, &field)) {
        *field = value;
        return true;
    }
    if (dword >= kRssKey && dword < kRssKey + kRssKeyBytes) {
        for (uint32_t b = 0; b < 4; ++b) RssKey[dword - kRssKey + b] = static_cast<uint8_t>(value >> (8 * b));
        return true;
    }
    if (dword >= kRssTable && dword < kRssTable + kMaxRssTable) {
        // rss_reta_stuck: the entries of odd index keep what they held.
        const bool stuck = RssRetaStuck.Take() >= 0;
        for (uint32_t b = 0; b < 4; ++b) {
            if (!stuck || b % 2 == 0) RssTable[dword - kRssTable + b] = static_cast<uint8_t>(value >> (8 * b));
        }
        return true;
    }
    if (dword >= kRarEntries && dword < kRarEntries + 8 * kMaxRarEntries) {
        const uint32_t index = (dword - kRarEntries) / 4;
        if (index >= 2 && index / 2 < RarEntryCount) {
            // Keeps the valid bit, the six pool bits and the last two address bytes.
            const uint32_t upper = kSteerValid | kSteerPoolMask << kSteerPoolShift | 0xFFFF;
            RarEntries[index] = index % 2 == 0 ? value : value & upper;
        }
        return true;
    }
    if (dword >= kKindQueues && dword < kKindQueues + 4 * KindQueues.size()) {
        KindQueues[(dword - kKindQueues) / 4] = value & (kSteerValid | 0xFF);
        return true;
    }
    switch (dword) {
        case kSteerControl: SteerControl = value & 0x1F; return true;
        case kPoolQueues: PoolQueues = value & 0xFF; return true;
        // Bits 0 to 3 give the number of classes and bits 8 to 15 the queues of each; with the
        // fault the register is left at 0.
        case kDcbConfig: DcbConfig = TcAbsent.Take() >= 0 ? 0 : value & 0xFF0F; return true;
        case kPoolCaps:
        case kSteerCaps:
        case kFilterCounts: return true;
        default: return false;
    }
}

// Compares the destination address with the valid entries. Bytes pack lowest first, so 02 00 00 00
// 00 05 gives low 0x00000002 and high 0x0500. Starting at entry 1 leaves the station address out,
// so false doesn't rule out a frame sent to it.
bool EmuTestDeviceModel::SteerAccepts(const std::vector<uint8_t>& frame) const {
    if (frame.size() < 6) return false;
    const uint32_t low = static_cast<uint32_t>(frame[0] | frame[1] << 8 | frame[2] << 16) |
                         static_cast<uint32_t>(frame[3]) << 24;
    const uint32_t high = static_cast<uint32_t>(frame[4] | frame[5] << 8);
    for (uint32_t k = 1; k < RarEntryCount; ++k) {
        if ((RarEntries[2 * k + 1] & kSteerValid) != 0 && RarEntries[2 * k] == low &&
            (RarEntries[2 * k + 1] & 0xFFFF) == high) {
            return true;
        }
    }
    return false;
}

// The first stage that decides gives the queue: Steerplan filters, 5-tuple filters, the queue of
// the frame's kind, VLAN classes, pools, RSS, and at last queue 0. A stage whose control bit is
// off or that finds nothing passes the frame on. hash and extended stay 0 unless the frame reaches
// RSS.
uint32_t EmuTestDeviceModel::SteerReceiveQueue(const std::vector<uint8_t>& frame, uint32_t* hash,
                                               uint32_t* extended) const {
    *hash = 0;
    *extended = 0;
    if (frame.size() < 14) return 0;
    const EmuSteerFrame parsed = EmuSteerParse(frame);
    const uint32_t kind = SteerKind(parsed);

    if ((SteerControl & kSteerSteerplan) != 0 && kind != kSteerNoKind) {
        for (uint32_t s = 0; s < SteerplanFilterCount; ++s) {
            // The knob is asked before the match, so a frame that merely passes this slot can use
            // up an occasion.
            if (EmuTakeNumbered(SteerplanDead, s) >= 0) continue;
            const SteerFilter& filter = SteerplanFilters[s];
            if (SteerFilterMatches(filter, parsed, kind, 0)) return filter.Control >> 8 & 0xFF;
        }
    }
    if ((SteerControl & kSteerTuple) != 0 && kind != kSteerNoKind) {
        for (uint32_t f = 0; f < TupleFilterCount; ++f) {
            if (EmuTakeNumbered(TupleDead, f) >= 0) continue;
            const SteerFilter& filter = TupleFilters[f];
            // Control 0x800C0500 is a valid TCP filter with both ports ignored (bits 16-19 are
            // 0xC) that sends to queue 5. The lowest matching slot wins.
            if (SteerFilterMatches(filter, parsed, kind, filter.Control >> 16 & 0xF)) return filter.Control >> 8 & 0xFF;
        }
        // Reached when no filter matched, and only under the 5-tuple control bit.
        if ((KindQueues[kind] & kSteerValid) != 0) return KindQueues[kind] & 0xFF;
    }
    if ((SteerControl & kSteerClasses) != 0 && parsed.Tagged) {
        const uint32_t classes = std::max<uint32_t>(1, DcbConfig & 0xF);
        // Priorities beyond the last class share it: with DcbConfig 0x0804, priority 6 falls into
        // class 3 and goes to queue 3 * 8 = 24. The floor of 1 above keeps classes - 1 from
        // wrapping.
        const uint32_t traffic_class = std::min(parsed.Priority, classes - 1);
        if (EmuTakeNumbered(TcDead, traffic_class) >= 0) return 0;
        return traffic_class * (DcbConfig >> 8 & 0xFF);
    }
    if ((SteerControl & kSteerPools) != 0) {
        uint32_t pool = kSteerNoKind;
        const uint32_t low = static_cast<uint32_t>(frame[0] | frame[1] << 8 | frame[2] << 16) |
                             static_cast<uint32_t>(frame[3]) << 24;
        const uint32_t high = static_cast<uint32_t>(frame[4] | frame[5] << 8);
        // The station address belongs to pool 0 and, checked first, wins over an entry with the
        // same address.
        if (low == MacLow && high == MacHigh) pool = 0;
        for (uint32_t k = 1; k < RarEntryCount && pool == kSteerNoKind; ++k) {
            const uint32_t entry = RarEntries[2 * k + 1];
            if ((entry & kSteerValid) != 0 && RarEntries[2 * k] == low && (entry & 0xFFFF) == high) {
                pool = entry >> kSteerPoolShift & kSteerPoolMask;
            }
        }
        if (pool != kSteerNoKind) {
            if (EmuTakeNumbered(PoolDead, pool) >= 0) return 0;
            // The pool's first queue: pool 3 with 4 queues each gives 12. RSS doesn't spread
            // frames inside a pool, as the method returns here.
            return pool * std::max<uint32_t>(1, PoolQueues);
        }
    }
    if ((SteerControl & kSteerRss) != 0 && (parsed.Ipv4 || parsed.Ipv6)) {
        // A copy, so the wrong-hash fault spoils this frame's hash and leaves the key that
        // software reads back.
        std::array<uint8_t, kRssKeyBytes> key = RssKey;
        if (RssWrongHash.Take() >= 0) key[0] ^= 0x80;
        uint32_t type = 0;
        EmuSteerRssHash(parsed, key.data(), key.size(), true, hash, &type);
        if (RssWrongType.Take() >= 0) ++type;
        *extended = type << kSteerRssTypeShift;
        // The low bits of the hash pick the entry: 0x1234ABCD & 0x7F is entry 77 of a table of
        // 128.
        return RssTable[*hash & (RssTableSize - 1)];
    }
    return 0;
}

}  // namespace emu

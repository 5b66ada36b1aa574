/*
 * Turns transmit descriptors into outgoing frames and decides whether received frames go on and to
 * which ring. On transmit, the state passed in holds the latest context and the frame's first data
 * descriptor; TambDescFinish reads both to segment the gathered frame or fill in its checksums,
 * then clears the per-frame part. The receive helpers read the registers through Peek for each
 * frame, and some also count in f.Desc without testing it, so TambDescAttach has to run first. The
 * address match does not check a frame's length, so callers pass at least six bytes.
 */
#include "devices/tamb/tambdesc.h"

#include <cstring>

#include "devices/emuchecksum.h"
#include "devices/emusteer.h"
#include "devices/tamb/tambmodel.h"
#include "devices/tamb/tambolder.h"

namespace emu {

namespace {

constexpr uint32_t kTambDescRctl = 0x0100, kTambDescMrqc = 0x5818, kTambDescVlanTable = 0x5600,
                   kTambDescRssKey = 0x5C80, kTambDescRssKeyBytes = 40;
constexpr uint32_t kTambDescRxBlock = 0x2800, kTambDescRxBlockLater = 0xC000;
constexpr uint32_t kTambDescRarLow = 0x5400, kTambDescRarLowLater = 0x54E0, kTambDescRarEntries = 32;
constexpr EmuRegField kTambDescRctlVlanFilter{18, 1};
constexpr EmuRegField kTambDescType{20, 4}, kTambDescExtendedBit{29, 1};
constexpr uint32_t kTambDescExtendedData = 1, kTambDescAdvancedData = 3;
constexpr size_t kTambDescSentKept = 64;
constexpr uint16_t kTambDescVlanType = 0x8100;
// MAC types (the shared code's numbering) of the pool layouts: a pool number in bits 19:18 on the
// first secure chipset LAN and the first brindo controller; one bit per pool from the second brindo on.
constexpr uint32_t kTambDescChipsetPools = 21, kTambDescBrindoPools = 31, kTambDescPoolBitsFrom = 32;

uint32_t TambDescBit(uint32_t value, int bit) { return (value >> bit) & 1; }

// Receive-address entry n's low register (the oket group keeps the first ones at its older place).
uint32_t TambDescRarPlace(EmuTambModel& f, uint32_t n) {
    // The table is split: entry 16 does not follow entry 15 but starts again at 0x54E0, so entry
    // 17 is at 0x54E8. Only the first half depends on the personality.
    return n < 16 ? TambRegisterPlace(f.Personality(), kTambDescRarLow) + 8 * n : kTambDescRarLowLater + 8 * (n - 16);
}

uint32_t TambDescPeekHigh(EmuTambModel& f, uint32_t n) { return f.Peek(TambDescRarPlace(f, n) + 4); }

bool TambDescPoolNumbered(EmuTambModel& f) {
    const uint32_t type = f.Personality().MacType;
    return type == kTambDescChipsetPools || type == kTambDescBrindoPools;
}

// MAC type 21 compares two bits, so a register value of 6 also turns classification on there (6 &
// 3 = 2); other types compare three bits.
bool TambDescClassifying(EmuTambModel& f) {
    const uint32_t mrqc = f.Peek(kTambDescMrqc);
    return f.Personality().MacType == kTambDescChipsetPools ? (mrqc & 3) == 2 : (mrqc & 7) == 3;
}

// The pool entry n's high register names: a number in bits 19:18, or the lowest of the pool bits
// 25:18 (0 without any).
uint32_t TambDescPoolOf(EmuTambModel& f, uint32_t high) {
    // With 0x80080000 in the high register the number is 2.
    if (TambDescPoolNumbered(f)) return (high >> 18) & 3;
    // Pool 0 makes TambDescRxBlock keep the ring it was given.
    if (f.Personality().MacType < kTambDescPoolBitsFrom) return 0;
    for (uint32_t pool = 0; pool < 8; ++pool) {
        if (high & (1u << (18 + pool))) return pool;
    }
    return 0;
}

// The entries whose address is the frame's destination (bit n set for entry n).
uint32_t TambDescMatches(EmuTambModel& f, const std::vector<uint8_t>& frame) {
    // One bit per entry fills this mask exactly; a longer table would need a wider type here and
    // in TambDescPool.
    uint32_t matches = 0;
    for (uint32_t n = 0; n < kTambDescRarEntries; ++n) {
        const uint32_t low = f.Peek(TambDescRarPlace(f, n));
        const uint32_t high = TambDescPeekHigh(f, n);
        if (!tambreg::kRarValid.Get(high)) continue;
        // The registers hold the address lowest byte first: 02:11:22:33:44:55 is low 0x33221102
        // and 0x5544 in the high one's lower half.
        const uint8_t mine[6] = {static_cast<uint8_t>(low), static_cast<uint8_t>(low >> 8),
                                 static_cast<uint8_t>(low >> 16), static_cast<uint8_t>(low >> 24),
                                 static_cast<uint8_t>(high), static_cast<uint8_t>(high >> 8)};
        if (std::memcmp(frame.data(), mine, 6) == 0) matches |= 1u << n;
    }
    return matches;
}

void TambDescChecksums(std::vector<uint8_t>& frame, size_t ip, size_t l4, bool insert_ip, bool insert_l4,
                       EmuL4Checksum kind) {
    if (insert_ip) EmuInsertChecksums(frame, ip, l4, true, EmuL4Checksum::None);
    if (insert_l4) EmuInsertChecksums(frame, ip, l4, false, kind);
}

}  // namespace

void TambDescAttach(EmuTambModel& f) {
    f.Desc = std::make_unique<EmuTambDescState>();
    f.Desc->TxCsum = EmuReadFaultKnob(f.Pci().Desc, "tx_csum", {"skip"});
}

// TambDescFinish leaves the context in place, so one context serves each following frame until
// another replaces it.
void TambDescContext(EmuTambDescState& d, const uint8_t* desc) { std::memcpy(&d.Context, desc, 16); }

void TambDescData(EmuTambDescState& d, const uint8_t* desc) {
    // Later data descriptors of the same frame are ignored here; their options have no effect.
    if (d.InFrame) return;
    std::memcpy(&d.First, desc, 16);
    d.InFrame = true;
}

std::vector<std::vector<uint8_t>> TambDescFinish(EmuTambDescState& d, std::vector<uint8_t> frame) {
    // Copied before the reset below, because the rest of the function still needs it; the context
    // is only referenced.
    const EmuTambTxDataRecord first = d.First;
    const EmuTambTxContextRecord& c = d.Context;
    d.InFrame = false;
    d.First = {};
    const uint32_t command = first.LengthCommand, options = first.StatusOptions;
    const uint32_t type = kTambDescType.Get(command);
    // A legacy descriptor has bit 29 clear, so both flags stay false and its frame leaves
    // unchanged whatever its type bits hold. 0x20100000 is extended data, 0x20300000 advanced
    // data.
    const bool extended = kTambDescExtendedBit.Get(command) != 0 && type == kTambDescExtendedData;
    const bool advanced = kTambDescExtendedBit.Get(command) != 0 && type == kTambDescAdvancedData;
    EmuTambTxMarks marks;
    std::vector<std::vector<uint8_t>> out;
    bool segment = false;
    size_t ip = 0, l4 = 0, mss = 0;
    bool ipv4 = false;
    EmuL4Checksum kind = EmuL4Checksum::None;
    if (extended) {
        marks.LinkSecurity = TambDescBit(command, 28) != 0;
        marks.Timestamp = TambDescBit(options, 4) != 0;
        // The extended context gives both starts as offsets from the beginning of the frame.
        ip = c.IpFields & 0xFF;
        l4 = c.L4Fields & 0xFF;
        ipv4 = TambDescBit(c.LengthCommand, 25) != 0;
        kind = TambDescBit(c.LengthCommand, 24) ? EmuL4Checksum::Tcp : EmuL4Checksum::Udp;
        segment = TambDescBit(command, 26) != 0;
    } else if (advanced) {
        marks.LinkSecurity = TambDescBit(command, 18) != 0;
        marks.Timestamp = TambDescBit(command, 19) != 0;
        marks.EtherType = TambDescBit(options, 7) != 0;
        marks.Ipsec = TambDescBit(options, 10) != 0;
        if (marks.Ipsec) {
            marks.SaIndex = static_cast<uint8_t>(c.L4Fields);
            marks.IpsecMode = static_cast<uint8_t>((c.LengthCommand >> 13) & 3);
        }
        // The advanced context gives lengths, so the L4 start is a sum: 0x1C14 is a 14-byte MAC
        // header and a 20-byte IP header, giving ip 14 and l4 34.
        ip = (c.IpFields >> 9) & 0x7F;
        l4 = ip + (c.IpFields & 0x1FF);
        ipv4 = TambDescBit(c.LengthCommand, 10) != 0;
        kind = TambDescBit(c.LengthCommand, 11)   ? EmuL4Checksum::Tcp
               : TambDescBit(c.LengthCommand, 12) ? EmuL4Checksum::Sctp
                                                  : EmuL4Checksum::Udp;
        segment = TambDescBit(command, 31) != 0;
    }
    mss = c.HeaderMss >> 16;
    // The clock (tambclock.h) stamps a frame whose marks ask for a timestamp here.
    if (segment && kind == EmuL4Checksum::Tcp) out = EmuSegmentTcp(frame, ip, l4, mss);
    // Reached without segmentation, for a kind other than TCP, or when the segmenter returns
    // nothing; the frame then leaves whole, so the result is never empty.
    if (out.empty()) {
        // The IP bit counts only when the context says IPv4, as IPv6 has no header checksum.
        const bool ip_checksum = ipv4 && TambDescBit(options, 8) != 0, l4_checksum = TambDescBit(options, 9) != 0;
        const bool asked = (extended || advanced) && (ip_checksum || l4_checksum);
        // The order of the test matters: the knob is asked only for frames that want a checksum,
        // so others do not use up its occasions. A negative answer means no fault.
        if (asked && d.TxCsum.Take() < 0) TambDescChecksums(frame, ip, l4, ip_checksum, l4_checksum, kind);
        out.push_back(std::move(frame));
    }
    marks.Segments = static_cast<uint32_t>(out.size());
    // The oldest entry goes first, so the list stays in sending order.
    if (d.Sent.size() == kTambDescSentKept) d.Sent.erase(d.Sent.begin());
    d.Sent.push_back(marks);
    return out;
}

bool TambDescUnicastMatch(EmuTambModel& f, const std::vector<uint8_t>& frame) {
    return TambDescMatches(f, frame) != 0;
}

bool TambDescFiltersPass(EmuTambModel& f, const std::vector<uint8_t>& frame) {
    EmuTambDescState& d = *f.Desc;
    // Sixteen bytes are needed to read the type and the tag; shorter or untagged frames pass.
    if (kTambDescRctlVlanFilter.Get(f.Peek(kTambDescRctl)) && frame.size() >= 16 &&
        (frame[12] << 8 | frame[13]) == kTambDescVlanType) {
        // The mask drops the priority bits. ID 100 is looked up in the register at 0x560C (100 >>
        // 5 = 3), bit 4.
        const uint32_t id = (frame[14] << 8 | frame[15]) & 0xFFF;
        if (TambDescBit(f.Peek(kTambDescVlanTable + 4 * (id >> 5)), static_cast<int>(id & 31)) == 0) {
            ++d.VlanFiltered;
            return false;
        }
    }
    return true;
}

int TambDescPool(EmuTambModel& f, const std::vector<uint8_t>& frame) {
    // The lowest bit of the first byte marks multicast and broadcast, which are not classified.
    if (!TambDescClassifying(f) || (frame[0] & 1) != 0) return -1;
    const uint32_t matches = TambDescMatches(f, frame);
    if (matches == 0) return -1;  // taken by a promiscuous mode: where it would go anyway
    // Several entries may match; a mask of 0x28 picks entry 3. The zero check above guarantees
    // that the search ends.
    uint32_t n = 0;
    while ((matches & (1u << n)) == 0) ++n;
    return static_cast<int>(TambDescPoolOf(f, TambDescPeekHigh(f, n)));
}

uint32_t TambDescRxBlock(EmuTambModel& f, const std::vector<uint8_t>& frame, uint32_t block) {
    const int pool = TambDescPool(f, frame);
    // Both -1 and pool 0 keep the caller's ring, which need not be queue 0's.
    if (pool <= 0) return block;
    const auto queue = static_cast<uint32_t>(pool);
    ++f.Desc->OtherPool;
    // Pool 2 gives 0x2A00 and pool 5 gives 0xC140.
    return queue < 4 ? kTambDescRxBlock + 0x100 * queue : kTambDescRxBlockLater + 0x40 * queue;
}

void TambDescRxInfo(EmuTambModel& f, const std::vector<uint8_t>& frame, uint8_t* desc) {
    EmuTambRxAdvancedRecord r{};
    const EmuSteerFrame s = EmuSteerParse(frame);
    uint32_t info = 0;
    if (s.Ipv4) info |= 1u << 4;
    if (s.Ipv6) info |= 1u << 6;
    if (s.Protocol == kEmuSteerProtocolTcp) info |= 1u << 8;
    if (s.Protocol == kEmuSteerProtocolUdp) info |= 1u << 9;
    if (s.Protocol == kEmuSteerProtocolSctp) info |= 1u << 10;
    const uint32_t mrqc = f.Peek(kTambDescMrqc);
    if ((mrqc >> 16) != 0) {
        uint8_t key[kTambDescRssKeyBytes];
        for (uint32_t i = 0; i < kTambDescRssKeyBytes / 4; ++i) {
            const uint32_t word = f.Peek(kTambDescRssKey + 4 * i);
            // Key bytes come out of each register lowest byte first, independent of the host's
            // byte order.
            for (uint32_t k = 0; k < 4; ++k) key[4 * i + k] = static_cast<uint8_t>(word >> (8 * k));
        }
        const bool tcp = s.Ipv4 ? TambDescBit(mrqc, 16) != 0 : TambDescBit(mrqc, 20) != 0;
        uint32_t hash = 0, type = 0;
        // If no hash is made, the type bits and the hash dword both stay zero.
        if (EmuSteerRssHash(s, key, sizeof(key), tcp, &hash, &type)) {
            info |= type & 0xF;
            r.Hash = hash;
        }
    }
    r.PacketInfo = info;
    // Only the first 8 bytes are written; status, length and VLAN tag in the second half are left
    // to the caller.
    std::memcpy(desc, &r, 8);
}

}  // namespace emu

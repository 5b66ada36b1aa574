// The gigabit model's receive checksum verdicts and DMA coalescing (tambofltest.h).
#include "devices/tamb/tambofltest.h"

#include <algorithm>

#include "devices/emuchecksum.h"
#include "devices/emusteer.h"
#include "devices/tamb/tambmodel.h"

namespace emu {

namespace {

constexpr uint32_t kTambOflTestRxcsum = 0x5000;
constexpr uint32_t kTambOflTestIpOffload = 1u << 8, kTambOflTestL4Offload = 1u << 9, kTambOflTestSctpOffload = 1u << 11;
// Status and error bits share their positions, and the flip shape in TambOflTestRxChecksums
// depends on that.
constexpr uint8_t kTambOflTestIpChecked = 1u << 6, kTambOflTestL4Checked = 1u << 5;
constexpr uint8_t kTambOflTestIpError = 1u << 6, kTambOflTestL4Error = 1u << 5;
constexpr uint32_t kTambOflTestDmacControl = 0x2508, kTambOflTestDmacOn = 1u << 31;
constexpr uint32_t kTambOflTestDmacCount = 0x3F1C;
// These are positions in the shape list TambOflTestConfigure passes for rx_csum, so the two must
// keep the same order.
constexpr int kTambOflTestSkip = 0, kTambOflTestFlip = 1;  // rx_csum shapes
constexpr uint8_t kTambOflTestTcp = 6, kTambOflTestUdp = 17, kTambOflTestSctp = 132;
// 5-tuple filters.
constexpr uint32_t kTambOflTestTupleControl = 0x59E0, kTambOflTestTuplePort = 0x5A80, kTambOflTestTupleFlags = 0x5AA0;
constexpr uint32_t kTambOflTestTupleFilters = 8;
constexpr uint32_t kTambOflTestTupleArmed = 0x1FFF;          // flags bits 12:0
constexpr uint32_t kTambOflTestTupleAnyProtocol = 1u << 28;  // control
constexpr uint32_t kTambOflTestTupleAnyPort = 1u << 17;      // port
constexpr uint32_t kTambOflTestRxBlock = 0x2800, kTambOflTestRxBlockLater = 0xC000;

uint16_t TambOflTestBe16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

bool TambOflTestDmacOn(EmuTambModel& f) { return (f.Peek(kTambOflTestDmacControl) & kTambOflTestDmacOn) != 0; }

// Whether the checksum field of `size` bytes at `at` reads the same once the port computes it.
bool TambOflTestFieldGood(const std::vector<uint8_t>& frame, size_t ip, size_t l4, bool ipv4, EmuL4Checksum kind,
                          size_t at, size_t size) {
    // The checksum is recomputed in a copy and only the field's own bytes are compared, so the
    // received frame stays untouched. The IP check passes ipv4 true and no L4 kind, the L4 check
    // the reverse.
    std::vector<uint8_t> computed = frame;
    EmuInsertChecksums(computed, ip, l4, ipv4, kind);
    return std::equal(frame.begin() + static_cast<std::ptrdiff_t>(at),
                      frame.begin() + static_cast<std::ptrdiff_t>(at + size),
                      computed.begin() + static_cast<std::ptrdiff_t>(at));
}

// The checks RXCSUM asks for on an IPv4 frame whose header is at `ip`, its segment at `l4`: the
// status bits of the checks made and the error bits of those that failed.
void TambOflTestVerdicts(const std::vector<uint8_t>& frame, uint32_t rxcsum, size_t ip, size_t l4, uint8_t& checked,
                         uint8_t& wrong) {
    if ((rxcsum & kTambOflTestIpOffload) != 0) {
        checked |= kTambOflTestIpChecked;
        if (!TambOflTestFieldGood(frame, ip, l4, true, EmuL4Checksum::None, ip + 10, 2)) wrong |= kTambOflTestIpError;
    }
    // The caller has made sure that 20 header bytes are present, so the protocol and total length
    // can be read without a bounds test here.
    const uint8_t protocol = frame[ip + 9];
    // A total length larger than the frame is cut to the frame's end. One that is too small fails
    // the size tests below, so no L4 verdict is given.
    const size_t end = std::min(frame.size(), ip + TambOflTestBe16(frame, ip + 2));
    EmuL4Checksum kind = EmuL4Checksum::None;
    size_t field = 0, size = 2;
    // The size tests ask only that the segment reaches past its checksum field: 18 bytes for TCP,
    // whose field is at 16 and 17.
    if ((rxcsum & kTambOflTestL4Offload) != 0 && protocol == kTambOflTestTcp && end >= l4 + 18) {
        kind = EmuL4Checksum::Tcp;
        field = l4 + 16;
    } else if ((rxcsum & kTambOflTestL4Offload) != 0 && protocol == kTambOflTestUdp && end >= l4 + 8) {
        // Returning before the L4 bit is set leaves any IP verdict made above in place.
        if (TambOflTestBe16(frame, l4 + 6) == 0) return;  // the sender computed none
        kind = EmuL4Checksum::Udp;
        field = l4 + 6;
    } else if ((rxcsum & kTambOflTestSctpOffload) != 0 && protocol == kTambOflTestSctp && end >= l4 + 12) {
        kind = EmuL4Checksum::Sctp;
        field = l4 + 8;
        // SCTP carries a 32-bit CRC, so four bytes are compared and not two.
        size = 4;
    } else {
        return;
    }
    checked |= kTambOflTestL4Checked;
    // The segment ends at the IPv4 total length; padding behind it is not part of it.
    const std::vector<uint8_t> segment(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(end));
    if (!TambOflTestFieldGood(segment, ip, l4, false, kind, field, size)) wrong |= kTambOflTestL4Error;
}

const EmuTambRegRow kTambOflTestRows[] = {
    // IP and TCP/UDP checksum offloads are on after a reset (the driver counts on it).
    {.Name = "RXCSUM", .Offset = kTambOflTestRxcsum, .Reset = kTambOflTestIpOffload | kTambOflTestL4Offload},
    {.Name = "DMA coalescing count",
     .Offset = kTambOflTestDmacCount,
     .Flags = kEmuRegReadOnly,
     .Read = [](EmuTambModel& f, EmuRegAt, uint32_t) { return f.OflTest ? f.OflTest->CoalescedFrames : 0u; }},
};

}  // namespace

void TambOflTestConfigure(EmuTambModel& f) {
    f.OflTest = std::make_unique<EmuTambOflTestState>();
    // The order of the shape names sets the numbers that Take is compared with: skip is 0 and flip
    // is 1.
    f.OflTest->RxCsum = EmuReadFaultKnob(f.Pci().Desc, "rx_csum", {"skip", "flip"});
    f.OflTest->DmacHang = EmuReadFaultKnob(f.Pci().Desc, "dmac_hang", {"hang"});
    f.OflTest->TupleQueue = EmuReadFaultKnob(f.Pci().Desc, "tuple_queue", {"wrong"});
}

void TambOflTestReset(EmuTambModel& f) {
    // Only the register's count is cleared; the knobs and the TupleSteered counts carry on across
    // a reset.
    if (f.OflTest) f.OflTest->CoalescedFrames = 0;
}

void TambOflTestVerdictsOf(const std::vector<uint8_t>& frame, uint32_t rxcsum, uint8_t& checked, uint8_t& wrong) {
    checked = wrong = 0;
    if ((rxcsum & (kTambOflTestIpOffload | kTambOflTestL4Offload | kTambOflTestSctpOffload)) == 0) return;
    // Offset 12 is the EtherType behind the two MAC addresses. Each tag moves it by 4, so the IPv4
    // header starts at 14 untagged and at 22 behind two tags. A third tag is not skipped and fails
    // the IPv4 test.
    size_t ip = 12;
    for (int tags = 0; tags < 2 && frame.size() >= ip + 2; ++tags) {
        const uint16_t type = TambOflTestBe16(frame, ip);
        if (type != 0x8100 && type != 0x88A8) break;
        ip += 4;
    }
    if (frame.size() < ip + 2 || TambOflTestBe16(frame, ip) != 0x0800) return;
    ip += 2;
    if (frame.size() < ip + 20 || (frame[ip] >> 4) != 4) return;
    // The header length counts 32-bit words: 5 gives 20 bytes, so an untagged frame has its
    // segment at 34. Values below 5 are turned away next.
    const size_t l4 = ip + static_cast<size_t>(frame[ip] & 0xF) * 4;
    if (l4 < ip + 20 || l4 > frame.size()) return;
    TambOflTestVerdicts(frame, rxcsum, ip, l4, checked, wrong);
}

void TambOflTestRxChecksums(EmuTambModel& f, const std::vector<uint8_t>& frame, uint8_t& status, uint8_t& errors) {
    uint8_t checked = 0, wrong = 0;
    TambOflTestVerdictsOf(frame, f.Peek(kTambOflTestRxcsum), checked, wrong);
    // Leaving before Take keeps frames without a verdict from counting as occasions of the knob.
    if (checked == 0) return;
    const int fault = f.OflTest ? f.OflTest->RxCsum.Take() : -1;
    if (fault == kTambOflTestSkip) return;
    // A check's error bit sits where its status bit does.
    if (fault == kTambOflTestFlip) wrong = static_cast<uint8_t>(~wrong & checked);
    status |= checked;
    errors |= wrong;
}

bool TambOflTestTupleRxBlock(EmuTambModel& f, const std::vector<uint8_t>& frame, uint32_t& block) {
    if (!f.OflTest) return false;
    uint32_t armed = 0;  // bit i: filter i
    for (uint32_t i = 0; i < kTambOflTestTupleFilters; ++i) {
        // Armed filters are gathered first, so that a receive with none armed neither parses the
        // frame nor reads the other filter registers.
        if ((f.Peek(kTambOflTestTupleFlags + 4 * i) & kTambOflTestTupleArmed) != 0) armed |= 1u << i;
    }
    if (armed == 0) return false;
    const EmuSteerFrame s = EmuSteerParse(frame);
    if (!s.Ipv4 && !s.Ipv6) return false;
    int best = -1;
    uint32_t best_priority = 0, best_port = 0;
    for (uint32_t i = 0; i < kTambOflTestTupleFilters; ++i) {
        if ((armed >> i & 1) == 0) continue;
        const uint32_t control = f.Peek(kTambOflTestTupleControl + 4 * i);
        const uint32_t port = f.Peek(kTambOflTestTuplePort + 4 * i);
        if ((control & kTambOflTestTupleAnyProtocol) == 0 && (control & 0xFF) != s.Protocol) continue;
        if ((port & kTambOflTestTupleAnyPort) == 0 &&
            (!s.HasPorts || (port & 0xFFFF) != static_cast<uint32_t>(s.Ports[2] | s.Ports[3] << 8))) {
            continue;
        }
        const uint32_t priority = (control >> 16) & 0xFF;
        // The strict comparison lets the lower-numbered filter win when priorities are equal.
        if (best < 0 || priority > best_priority) {
            best = static_cast<int>(i);
            best_priority = priority;
            best_port = port;
        }
    }
    if (best < 0) return false;
    uint32_t queue = best_port >> 29;
    // Take is reached only once a filter has matched, so the knob counts steered frames; when it
    // fires, queue 3 becomes 2 and queue 2 becomes 3. The count below is kept for the queue
    // actually used.
    if (f.OflTest->TupleQueue.Take() >= 0) queue ^= 1;
    ++f.OflTest->TupleSteered[queue];
    block = queue < 4 ? kTambOflTestRxBlock + 0x100 * queue : kTambOflTestRxBlockLater + 0x40 * queue;
    return true;
}

void TambOflTestFrameSent(EmuTambModel& f) {
    if (f.OflTest && TambOflTestDmacOn(f)) ++f.OflTest->CoalescedFrames;
}

bool TambOflTestTailHung(EmuTambModel& f) {
    // The order of the tests matters: Take comes last, so tail reads with coalescing off are not
    // counted as occasions.
    return f.OflTest && TambOflTestDmacOn(f) && f.OflTest->DmacHang.Take() >= 0;
}

EmuTambRegRows TambOflTestRegisterRows() { return kTambOflTestRows; }

}  // namespace emu

// Cable-quality tests of the rulo PHYs: the first vendor's (PHY types 10 to 13, runs A and B) and the
// second vendor's (type 9, one pair at a time), and the decoders of what they report.
#include <cstring>

#include "kop.h"
#include "tamb_cable.h"
#include "tamb_i.h"

namespace {

// Runs the cable test inside a rulo PHY and turns its answer into the common cable quality record.
// Each exported slot passes through RuloCableGetQuality to RuloCableRuns, which repeats a run
// until one is valid. A run resets the adapter, starts the test, polls a busy bit and passes the
// raw words to the small decoders, collecting pair results in a VrexTambRuloResult.
// _VrexTambDecodeRulo then folds that result into the record and the cable status. All of it
// blocks the calling thread, with waits that add up to many seconds, and resets the adapter before
// and after each run.
constexpr uint32_t kRuloCableEntry = 0x10000;
constexpr uint32_t kRuloCableProgress = 0x100000;
constexpr uint32_t kRuloCableFailure = 0x900000;

// Runs tried before the test gives up. The first valid run ends the series, whether or not it
// found a fault.
constexpr uint32_t kRuloCableRuns = 3;
constexpr uint32_t kRuloCableLsiPauseMs = 1500;
constexpr uint32_t kRuloCableTimeoutMs = 10000;
constexpr uint32_t kRuloCablePollMs = 10;
constexpr uint32_t kRuloCableStandbyPolls = 10000;

// These numbers are the record's own pair status values. The decoders' results go into the record
// without any mapping, so renumbering them would change what callers read.
constexpr uint32_t kRuloPairGood = 0, kRuloPairShort = 1, kRuloPairOpen = 2, kRuloPairFailed = 3, kRuloPairMismatch = 4;

// PHY registers.
constexpr uint32_t kRuloEmiAddress = 16, kRuloEmiData = 17;
constexpr uint32_t kRuloModeControl = 18;
constexpr uint16_t kRuloStandbyRequest = 0x0004;
constexpr uint32_t kRuloControl23 = 23;
constexpr uint32_t kRuloStandbyStatus = 26;
constexpr uint16_t kRuloStandby = 0x8000;
constexpr uint32_t kRuloBControl = 30, kRuloBResults = 31;
// Start and result share the top two bits of register 30. 0xC000 is written to start; afterwards
// bit 15 reads as busy and bit 14 as valid. So 0x4000 means done and valid, and 0x0000 means done
// but invalid.
constexpr uint16_t kRuloBStart = 0xC000, kRuloBBusy = 0x8000, kRuloBValid = 0x4000;
constexpr uint16_t kRuloEmiControl = 0xBA1B, kRuloEmiCodes = 0xBA1C, kRuloEmiDistance = 0xBA1D;
constexpr uint16_t kRuloAStart = 0x8400, kRuloABusy = 0x0800;
constexpr uint32_t kRuloAthControl = 22, kRuloAthStatus = 28;
constexpr uint32_t kRuloAthAttempts = 3;
// Spent after each invalid result of the second vendor's PHY, on top of the wait for the busy bit.
constexpr uint32_t kRuloAthInvalidPauseMs = 10000;
// The one PHY type that gets run A. Any other type of the first vendor, or an adapter without
// family state, gets run B.
constexpr uint32_t kRuloRunAPhyType = 12;

// The outcome of the register read is not passed on. The value starts at 0, so a read that stores
// nothing answers 0.
uint16_t RuloCableRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint16_t value = 0;
    KopReadPhyRegister16(handle, reg, &value);
    return value;
}

// Clears before it sets, so a bit named in both masks ends up set. Bits in neither mask keep the
// value just read.
void RuloCableModify(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t clear, uint16_t set) {
    const uint16_t value = RuloCableRead(handle, reg);
    KopWritePhyRegister16(handle, reg, static_cast<uint16_t>((value & ~clear) | set));
}

// The PHY's EMI registers: the address goes to register 16 before every access of register 17.
uint16_t RuloCableEmiRead(KOP_ADAPTER_HANDLE handle, uint16_t address) {
    KopWritePhyRegister16(handle, kRuloEmiAddress, address);
    return RuloCableRead(handle, kRuloEmiData);
}

// Address and data are two separate writes. Another access to register 16 between them would send
// the value to the wrong EMI register.
void RuloCableEmiWrite(KOP_ADAPTER_HANDLE handle, uint16_t address, uint16_t value) {
    KopWritePhyRegister16(handle, kRuloEmiAddress, address);
    KopWritePhyRegister16(handle, kRuloEmiData, value);
}

// Polls while `busy` answers true, for up to 10 s by the clock; true when it cleared.
template <class Busy>
bool RuloCableWait(Busy busy) {
    // Time stamps per millisecond turn the elapsed stamps into milliseconds; a rate of 0 is
    // replaced by 1 below, so that the division stays defined.
    const uint64_t per_ms = KopGetTimeStampsPerMillisecond();
    const uint64_t start = KopGetTimeStamp();
    for (;;) {
        // The busy test comes before the clock test, so a PHY that is already done costs no delay,
        // and one that finishes during the last pause still counts as done.
        if (!busy()) return true;
        if ((KopGetTimeStamp() - start) / (per_ms == 0 ? 1 : per_ms) >= kRuloCableTimeoutMs) return false;
        KopDelayMilliseconds(kRuloCablePollMs);
    }
}

// Asks the PHY into standby (register 18 bit 2) and waits for it; true when it came.
bool RuloCableStandby(KOP_ADAPTER_HANDLE handle) {
    RuloCableModify(handle, kRuloModeControl, 0, kRuloStandbyRequest);
    // One poll per millisecond, so a PHY that never reports standby holds the caller for at least
    // about 10 seconds.
    for (uint32_t attempt = 1; attempt <= kRuloCableStandbyPolls; ++attempt) {
        if ((RuloCableRead(handle, kRuloStandbyStatus) & kRuloStandby) != 0) {
            KopDebugPrint(kRuloCableProgress, "Standby entered on attempt %d\n", attempt);
            return true;
        }
        KopDelayMilliseconds(1);
    }
    return false;
}

// Run A of the first vendor (PHY type 12): the test through the EMI registers.
void RuloCableRunA(KOP_ADAPTER_HANDLE handle, VrexTambRuloResult* r) {
    KopResetAdapter(handle);
    RuloCableModify(handle, kRuloControl23, 0x2000, 0);
    // Unlike run B, this run starts no test without standby. Valid then stays false from the
    // caller's clearing, and RuloCableRuns tries again.
    if (!RuloCableStandby(handle)) {
        KopDebugPrint(kRuloCableFailure, "PHY can not enter standby mode.\n");
    } else {
        // Read first and merged, so that the start bits 0x8400 are added without disturbing the
        // other control bits.
        const uint16_t control = RuloCableEmiRead(handle, kRuloEmiControl);
        RuloCableEmiWrite(handle, kRuloEmiControl, static_cast<uint16_t>(control | kRuloAStart));
        if (!RuloCableWait([&] { return (RuloCableEmiRead(handle, kRuloEmiControl) & kRuloABusy) != 0; })) {
            KopDebugPrint(kRuloCableFailure, "The TDR test did not complete\n");
        } else {
            // Both flags start out true and the pair loop can only clear them, so one bad pair
            // decides for the whole run.
            r->Valid = true;
            r->Good = true;
            const uint16_t codes = RuloCableEmiRead(handle, kRuloEmiCodes);
            for (uint32_t pair = 0; pair < 4; ++pair) {
                // Each pair has its own distance register, at consecutive EMI addresses: pair 0 at
                // 0xBA1D up to pair 3 at 0xBA20.
                const uint32_t distance = RuloCableEmiRead(handle, static_cast<uint16_t>(kRuloEmiDistance + pair));
                // Four bits per pair, pair 0 lowest. With codes 0x1121, pair 1 yields (0x1121 >>
                // 4) & 0xF = 2, an open, and the other three yield 1, well terminated.
                const uint32_t code = (codes >> (4 * pair)) & 0xF;
                uint32_t status = kRuloPairFailed;
                // An unknown code spoils the run, but the loop goes on so that the remaining pairs
                // are still logged.
                if (!_VrexTambRuloLsiCode(code, &status)) r->Valid = false;
                r->Status[pair] = status;
                r->Distance[pair] = distance;
                if (status == kRuloPairOpen || status == kRuloPairShort) r->Good = false;
                switch (code) {
                    case 1: KopDebugPrint(kRuloCableProgress, "Analysis pair (%d) is well terminated\n", pair); break;
                    case 2:
                        KopDebugPrint(kRuloCableProgress, "Analysis pair (%d) is open at %d meters\n", pair, distance);
                        break;
                    case 3:
                    case 4:
                        KopDebugPrint(kRuloCableProgress, "Analysis pair (%d) is short at %d meters\n", pair, distance);
                        break;
                    case 9: KopDebugPrint(kRuloCableProgress, "Analysis pair (%d) is busy\n", pair); break;
                    default: KopDebugPrint(kRuloCableFailure, "Analysis pair (%d) is invalid\n", pair); break;
                }
            }
        }
    }
    // Reached from the failed branches as well, so that the PHY is not left in standby or in the
    // middle of a test.
    KopResetAdapter(handle);
}

// Run B of the first vendor (PHY types 10, 11 and 13).
void RuloCableRunB(KOP_ADAPTER_HANDLE handle, VrexTambRuloResult* r) {
    KopResetAdapter(handle);
    RuloCableModify(handle, kRuloControl23, 0x6000, 0);
    RuloCableStandby(handle);  // the test runs whether or not standby came
    RuloCableModify(handle, kRuloBControl, 0, kRuloBStart);
    // Filled by the polling lambda. The validity check below therefore judges the same register
    // value that showed the busy bit clear, without a second read.
    uint16_t control = 0;
    const bool done = RuloCableWait([&] {
        control = RuloCableRead(handle, kRuloBControl);
        return (control & kRuloBBusy) != 0;
    });
    if (!done) {
        KopDebugPrint(kRuloCableFailure, "The TDR test did not complete\n");
    } else if ((control & kRuloBValid) == 0) {
        KopDebugPrint(kRuloCableFailure, "The TDR test results were invalid, delaying 1 seconds for link to stabilize "
                                         "at the link partner\n");
        // Lets the link partner settle before the adapter is reset and the next run begins.
        KopDelayMilliseconds(1000);
    } else {
        r->Valid = true;
        r->Good = true;
        // The same register is read four times, and each word names the pair it belongs to.
        // Results are therefore filed by the word's pair, not by the pass number; the two-bit
        // field keeps the index within 0 to 3.
        for (uint32_t pass = 1; pass <= 4; ++pass) {
            const uint16_t word = RuloCableRead(handle, kRuloBResults);
            uint32_t pair = 0, distance = 0, status = kRuloPairGood;
            const bool valid = _VrexTambRuloLsiWord(word, &pair, &distance, &status);
            KopDebugPrint(kRuloCableProgress, "Analysis pass %d of 4, looking at pair %d\n", pass, pair);
            if (!valid) {
                KopDebugPrint(kRuloCableFailure, "Analysis says test was invalid\n");
                r->Valid = false;
                // Nothing is stored for this word, yet the remaining words are still read and
                // logged. The cleared Valid makes the whole run count as failed.
                continue;
            }
            r->Status[pair] = status;
            r->Distance[pair] = distance;
            if (status == kRuloPairMismatch) {
                KopDebugPrint(kRuloCableProgress, "Analysis pair is mismatched at %d meters\n", distance);
                r->Good = false;
            } else if (status == kRuloPairOpen) {
                KopDebugPrint(kRuloCableProgress, "Analysis pair is open/short at %d meters\n", distance);
                r->Good = false;
            } else {
                KopDebugPrint(kRuloCableProgress, "Analysis pair is good\n");
            }
        }
    }
    KopResetAdapter(handle);
}

// The second vendor's run: each pair on its own, up to three attempts.
void RuloCableRunAth(KOP_ADAPTER_HANDLE handle, VrexTambRuloResult* r) {
    KopResetAdapter(handle);
    // Goes false when one pair uses up its attempts. That also ends the pair loop, since a run
    // with a missing pair cannot be valid.
    bool all = true;
    bool faults = false;
    for (uint32_t pair = 0; pair < 4 && all; ++pair) {
        bool analysed = false;
        for (uint32_t attempt = 1; attempt <= kRuloAthAttempts && !analysed; ++attempt) {
            // The pair number goes into bits 9:8, and bit 0 starts the test and reads back as
            // busy. Pair 2 gives 2 * 256 + 1 = 513, or 0x0201.
            const auto control = static_cast<uint16_t>(pair * 256 + 1);
            KopDebugPrint(kRuloCableProgress, "Control register %d\n", control);
            KopWritePhyRegister16(handle, kRuloAthControl, control);
            if (!RuloCableWait([&] { return (RuloCableRead(handle, kRuloAthControl) & 1) != 0; })) {
                KopDebugPrint(kRuloCableFailure, "The TDR test did not complete, will try again\n");
                // A timeout has already used up 10 seconds, so the next attempt follows without a
                // further pause.
                continue;
            }
            const uint16_t word = RuloCableRead(handle, kRuloAthStatus);
            KopDebugPrint(kRuloCableProgress, "Status register %d\n", word);
            uint32_t distance = 0, status = kRuloPairGood;
            if (!_VrexTambRuloAthWord(word, &distance, &status)) {
                KopDebugPrint(kRuloCableFailure, "The TDR test results were invalid, delaying 10 seconds for link to "
                                                 "stabilize at the link partner\n");
                KopDelayMilliseconds(kRuloAthInvalidPauseMs);
                continue;
            }
            KopDebugPrint(kRuloCableProgress, "Analysis pass %d of 3, looking at pair %d\n", attempt, pair + 1);
            if (status == kRuloPairOpen) {
                KopDebugPrint(kRuloCableProgress, "Analysis pair is open at %d meters\n", distance);
            } else if (status == kRuloPairShort) {
                KopDebugPrint(kRuloCableProgress, "Analysis pair is short at %d meters\n", distance);
            } else {
                KopDebugPrint(kRuloCableProgress, "Analysis pair is good\n");
            }
            KopDebugPrint(kRuloCableProgress, "Test completed for pair %d\n", pair);
            r->Status[pair] = status;
            r->Distance[pair] = distance;
            faults = faults || status != kRuloPairGood;
            // Ends the attempts for this pair. A fault that was found counts as analysed too; only
            // timeouts and invalid words are retried.
            analysed = true;
        }
        if (!analysed) {
            KopDebugPrint(kRuloCableFailure, "The TDR test didnot succeed for pair %d\n", pair);
            all = false;
        }
    }
    // A run that was cut short is neither valid nor good, even if the pairs measured before it
    // showed no fault.
    r->Valid = all;
    r->Good = all && !faults;
    KopResetAdapter(handle);
}

// Up to three runs; the status of the test (0xC86B6010 when none was valid) and the last run's result.
uint32_t RuloCableRuns(KOP_ADAPTER_HANDLE handle, bool ath, VrexTambRuloResult* r) {
    // The PHY type is only dependable once the PHY parameters have been ensured, so that call has
    // to come before the type is compared.
    KopTambFamilyState* state = _KopTambGetFamilyState(handle);
    if (state != nullptr) _KopTambEnsurePhyParams(state);
    const bool run_a = state != nullptr && state->hw.phy.type == kRuloRunAPhyType;
    for (uint32_t run = 0; run < kRuloCableRuns; ++run) {
        // Pause between runs for the first vendor only. The second vendor's run has already waited
        // out a timeout or a 10 second pause on each failed attempt.
        if (run != 0 && !ath) KopDelayMilliseconds(kRuloCableLsiPauseMs);
        // Runs fill in only what they reach, so each starts from a cleared result. Otherwise pairs
        // from an earlier invalid run could mix with the new ones.
        std::memset(r, 0, sizeof(*r));
        if (ath) {
            RuloCableRunAth(handle, r);
        } else if (run_a) {
            RuloCableRunA(handle, r);
        } else {
            RuloCableRunB(handle, r);
        }
        // Success means that the test gave an answer, not that the cable is good. For the second
        // vendor, three failed runs of at least three failed attempts each take about 90 seconds
        // or more.
        if (r->Valid) return KOP_SUCCESS;
    }
    return VREX_CABLE_DIAGNOSTIC_FALURE;
}

// Common body of both slots. `quality` must have room for a whole VREX_TAMB_CABLE_QUALITY, since
// its size cannot be checked through the untyped pointer.
uint32_t RuloCableGetQuality(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality, bool ath) {
    if (node == nullptr || node->Handle == nullptr || cable_status == nullptr || quality == nullptr) {
        return KOP_INVALID_PARAMETER;
    }
    VrexTambRuloResult r{};
    const uint32_t status = RuloCableRuns(node->Handle, ath, &r);
    // A failed test is logged but does not return early. The record and the cable status are
    // filled in regardless, so callers must look at the returned status before using them.
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kRuloCableFailure, ath ? "_VrexRuloAthPerformTdrCheck did not get a valid cable status\n"
                                             : "_VrexRuloLsiPerformTdrCheck did not get a valid cable status\n");
    }
    VREX_TAMB_CABLE_QUALITY q{};
    _VrexTambDecodeRulo(r, ath, cable_status, &q);
    std::memcpy(quality, &q, sizeof(q));
    return status;
}

}  // namespace

// ---- decoders ----

bool _VrexTambRuloLsiWord(uint16_t word, uint32_t* pair, uint32_t* distance, uint32_t* status) {
    *pair = word & 3u;
    *distance = (word >> 2) & 0xFFu;
    // Bits 15:14 hold the verdict, 9:2 the metres and 1:0 the pair. For 0x8052 the verdict is 2,
    // an open, on pair 2 at (0x8052 >> 2) & 0xFF = 20 metres.
    switch (word >> 14) {
        case 1: *status = kRuloPairMismatch; return true;
        case 2: *status = kRuloPairOpen; return true;
        case 3: *status = kRuloPairFailed; return false;
        default: *status = kRuloPairGood; return true;
    }
}

// Codes 3 and 4 both count as a short. A code outside the listed ones, 0 included, answers false,
// which makes RuloCableRunA drop the run.
bool _VrexTambRuloLsiCode(uint32_t code, uint32_t* status) {
    switch (code) {
        case 1: *status = kRuloPairGood; return true;
        case 2: *status = kRuloPairOpen; return true;
        case 3:
        case 4: *status = kRuloPairShort; return true;
        case 9: *status = kRuloPairFailed; return true;  // busy
        default: *status = kRuloPairFailed; return false;
    }
}

bool _VrexTambRuloAthWord(uint16_t word, uint32_t* distance, uint32_t* status) {
    *distance = word & 0xFFu;
    // Bits 9:8 hold the verdict above the distance byte. For 0x020F the kind is 2, an open, at 15
    // metres; kind 3 makes the caller pause and try the pair again.
    const uint32_t kind = (word >> 8) & 3u;
    if (kind == 3) {
        *status = kRuloPairFailed;
        return false;
    }
    *status = kind == 2 ? kRuloPairOpen : kind == 1 ? kRuloPairShort : kRuloPairGood;
    return true;
}

void _VrexTambDecodeRulo(const VrexTambRuloResult& run, bool ath, uint32_t* cable_status, VREX_TAMB_CABLE_QUALITY* q) {
    *cable_status = VREX_TAMB_CABLE_GOOD;
    std::memset(q, 0, sizeof(*q));
    // A good run leaves the record all zero, its shortest distance included. The 300 metre start
    // value below applies only to runs that were not good.
    if (run.Good) return;
    q->ShortestDistance = VREX_TAMB_CABLE_NO_FAULT_METRES;
    // The milder finding: a mismatch on the first vendor's PHYs, a short on the second's. A short on
    // the first vendor's run A is a fault like an open.
    const uint32_t milder = ath ? kRuloPairShort : kRuloPairMismatch;
    uint32_t mild = 0;
    for (uint32_t pair = 0; pair < 4; ++pair) {
        const uint32_t status = run.Status[pair];
        q->Pairs[pair].Status = status;
        q->Pairs[pair].Distance = run.Distance[pair];
        const bool severe = status == kRuloPairOpen || (!ath && status == kRuloPairShort);
        // Pairs that are good or whose test failed keep their own status and distance in the
        // record, but do not count as faulty and do not touch the cable status.
        if (!severe && status != milder) continue;
        q->OverallStatus = status;
        q->ShortestDistance = run.Distance[pair];
        ++q->FaultyPairs;
        if (severe) {
            *cable_status = VREX_TAMB_CABLE_FAULT;
        } else {
            ++mild;
        }
    }
    // Settled after the loop, so the order of the pairs does not matter. Two mismatches and no
    // severe fault give 7 - 2 = 5; one open among them leaves 0. The lowest mild answer is 3, with
    // all four pairs.
    if (*cable_status == VREX_TAMB_CABLE_GOOD && mild != 0) *cable_status = 7 - mild;
}

uint32_t _VrexRuloLsiGetCableQuality(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality) {
    KopDebugPrint(kRuloCableEntry, "... In _VrexRuloLsiGetCableQuality\n");
    // `false` selects the first vendor; whether run A or run B is used is decided later from the
    // PHY type.
    return RuloCableGetQuality(node, cable_status, quality, false);
}

uint32_t _VrexRuloAthGetCableQuality(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality) {
    KopDebugPrint(kRuloCableEntry, "... In _VrexRuloAthGetCableQuality\n");
    return RuloCableGetQuality(node, cable_status, quality, true);
}

// Cable-quality tests of the M88 family, the Ristel PHY and the 88EC022-type PHY, the decoders of
// their pair words, and the TDR tests of the gigabit family.
#include "tamb_cable.h"

#include <cstdio>
#include <cstring>

#include "kop.h"
#include "tamb_i.h"
#include "vrexops.h"

namespace {

// Tests the four wire pairs of a network cable through the PHY and reports the result as a quality
// record or as text. A run starts the PHY's measurement, waits for it, reads one 16-bit word per
// pair and answers Good, Bad or NotCompleted. The quality functions choose a run by PHY and MAC
// id, and hand the words of a bad cable to a decoder, which fills in the pairs and keeps the
// nearest fault. Decoders rely on a record cleared beforehand with the no-fault distance. Each run
// ends with a PHY reset, so testing disturbs even a working link.
constexpr uint32_t kTambCableEntry = 0x10000;
constexpr uint32_t kTambCableProgress = 0x100000;
constexpr uint32_t kTambCableFailure = 0x900000;
constexpr uint32_t kTambCableResult = 1;

constexpr uint32_t kTambCableFailed = VREX_CABLE_DIAGNOSTIC_FALURE;
// These equal bits 14:13 of an M88-type word after the shift: 0x2000 gives 1, 0x4000 gives 2 and
// 0x6000 gives 3. Zero means no fault on the pair.
constexpr uint32_t kTambCablePairShort = 1, kTambCablePairOpen = 2, kTambCablePairFailed = 3;
constexpr uint16_t kTambCableBadBits = 0x6000;  // bits 14:13 of an M88-type pair word
constexpr uint32_t kTambCableVerdictShift = 13;
constexpr uint64_t kTambCablePagedMacId = 69;
constexpr uint64_t kTambCableB0MacId = 40;

// PHY registers of the runs.
constexpr uint32_t kTambCableControl = 0;
constexpr uint16_t kTambCableReset = 0x8000;
constexpr uint32_t kTambCablePage = 22;
// Used as a pair: the number of the debug register goes to register 29, then its values go to
// register 30.
constexpr uint32_t kTambCableDebugAddress = 29, kTambCableDebugData = 30;
constexpr uint16_t kTambCableDebugReg = 30;
constexpr uint16_t kTambCableDebugSteps[] = {0xCC00, 0xC800, 0xC400, 0xC000};
constexpr uint16_t kTambCableDebugLast = 0xC100;
constexpr uint32_t kTambCableVct = 28;
// Writing this bit starts a run and reading it back set means the run is still going; the paged
// run has separate start and busy bits instead.
constexpr uint16_t kTambCableBusy = 0x8000;
// With the settle time this allows 3000 + 70 * 100 ms = 10 s; the long limits allow 4000 + 130 *
// 100 ms = 17 s.
constexpr uint32_t kTambCableVctPolls = 70;
constexpr uint32_t kTambCableLongPolls = 130;
constexpr uint32_t kTambCablePollMs = 100;
constexpr uint32_t kTambCableVctSettleMs = 3000;
constexpr uint32_t kTambCableLongSettleMs = 4000;
// Page 7 of the later M88 PHYs.
constexpr uint32_t kTambCablePagedPage = 7, kTambCablePagedControl = 21, kTambCablePagedCodes = 20;
// First of four consecutive registers, 16 to 19, one for each pair.
constexpr uint32_t kTambCablePagedDistance = 16;
constexpr uint16_t kTambCablePagedStart = 0x8400, kTambCablePagedBusy = 0x0800;
constexpr uint32_t kTambCablePhyResetDone = 0xE14;  // MAC register; bit 0 cleared during the run
// PHY register 0xB0 of the 88EC022-type PHY and the Ristel registers on page 5.
constexpr uint32_t kTambCableB0 = 0xB0;
constexpr uint32_t kTambCableRistelPage = 5, kTambCableRistelControl = 23, kTambCableRistelMode = 28;
constexpr uint32_t kTambCableRistelPairs = 16;
constexpr uint16_t kTambCableRistelModeBit = 0x80, kTambCableRistelValid = 0x4000;
// Leaves out bit 15, which only tells open from short: a word of 0x8000 alone counts as good.
constexpr uint16_t kTambCableRistelFaultBits = 0x7FFF;

// Keeps only the low byte of the MAC type, the part that the id comparisons here are made against.
uint64_t TambCableMacId(KOP_ADAPTER_HANDLE handle) { return KopGetMacType(handle) & 0xFF; }

uint16_t TambCableRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint16_t value = 0;
    KopReadPhyRegister16(handle, reg, &value);
    return value;
}

uint16_t TambCableReadPage(KOP_ADAPTER_HANDLE handle, uint32_t page, uint32_t reg) {
    uint16_t value = 0;
    KopReadPhyRegister16Ex(handle, page, reg, &value);
    return value;
}

void TambCablePhyReset(KOP_ADAPTER_HANDLE handle) {
    // Reads the control register first so that its other settings are written back along with the
    // reset bit.
    KopWritePhyRegister16(handle, kTambCableControl,
                          static_cast<uint16_t>(TambCableRead(handle, kTambCableControl) | kTambCableReset));
}

void TambCableLogWords(const uint16_t (&words)[4]) {
    for (uint16_t word : words) KopDebugPrint(kTambCableProgress, "TDR test results - %08X\n", word);
}

bool TambCableWordsBad(const uint16_t (&words)[4], uint16_t bits) {
    // One marked pair is enough to make the whole cable bad.
    for (uint16_t word : words) {
        if ((word & bits) != 0) return true;
    }
    return false;
}

// Good or bad from the pair words, logging the bad-cable line.
VrexTambCableRun TambCableVerdict(const uint16_t (&words)[4], uint16_t bits) {
    if (!TambCableWordsBad(words, bits)) return VrexTambCableRun::Good;
    KopDebugPrint(kTambCableFailure, "TDR results indicate bad CAT-5 cable\n");
    return VrexTambCableRun::Bad;
}

// Waits `settle_ms`, then polls while `busy` answers true, `polls` times 100 ms apart; true when
// the busy bit cleared. Logs the time taken.
template <class Busy>
bool TambCableWait(uint32_t settle_ms, uint32_t polls, Busy busy) {
    const uint64_t start = KopGetTimeStamp();
    KopDelayMilliseconds(settle_ms);
    uint32_t poll = 0;
    // The state is read once right after the settle time, so `busy` is called at most polls + 1
    // times. A run that finishes during the settle time costs no further delay and leaves `poll`
    // at 0.
    bool done = !busy();
    while (!done && poll < polls) {
        KopDelayMilliseconds(kTambCablePollMs);
        ++poll;
        done = !busy();
    }
    // Only the runs with the 3000 ms settle time are logged, since the message has that figure
    // written into it.
    if (settle_ms == kTambCableVctSettleMs) {
        KopDebugPrint(kTambCableProgress, "TDR time was: 3000 + (%u * 100) milliseconds.\n", poll);
        KopDebugPrint(kTambCableProgress, "TDR delta timestamps: 0x%08lX\n",
                      static_cast<unsigned long>(KopGetTimeStamp() - start));
    }
    return done;
}

// The record as a test starts it, or as a good cable leaves it.
void TambCableClear(VREX_TAMB_CABLE_QUALITY* q, uint32_t shortest) {
    std::memset(q, 0, sizeof(*q));
    // Decoding needs a start value above any real distance, because a fault is recorded as nearest
    // only when it is closer than this. A good cable gets 0 instead.
    q->ShortestDistance = shortest;
}

// A run that did not complete: the record says the test failed, the cable status that it found
// nothing good.
uint32_t TambCableNotCompleted(uint32_t* cable_status, VREX_TAMB_CABLE_QUALITY* q) {
    TambCableClear(q, VREX_TAMB_CABLE_NO_FAULT_METRES);
    // Set after the clear, which would otherwise wipe it. The pair entries stay zero, so this
    // status is what tells the record from that of a good cable.
    q->OverallStatus = kTambCablePairFailed;
    *cable_status = VREX_TAMB_CABLE_FAULT;
    return kTambCableFailed;
}

void TambCableChannelGood(uint32_t* cable_status, VREX_TAMB_CABLE_QUALITY* q) {
    KopDebugPrint(kTambCableResult, "Final Result: Channel Good\n");
    *cable_status = VREX_TAMB_CABLE_GOOD;
    TambCableClear(q, 0);
}

// Appends to a TDR test's text, within its size.
void TambCableAppend(char* text, const char* line) {
    if (text != nullptr) KopStringConcatenate(text, VREX_TAMB_TDR_TEXT_SIZE, line, std::strlen(line));
}

// The 88EC022-type PHY's run through PHY register 0xB0 (MAC id 40).
VrexTambCableRun TambCableRunB0(KOP_ADAPTER_HANDLE handle, uint16_t (&words)[4]) {
    KopDebugPrint(kTambCableProgress, "Reset the adapter..\n");
    // The adapter is reset before the PHY, and the PHY then gets a second to come back before the
    // test is started.
    KopResetAdapter(handle);
    TambCablePhyReset(handle);
    KopDelayMilliseconds(1000);
    KopWritePhyRegister16(handle, kTambCableB0, kTambCableBusy);
    KopDelayMilliseconds(10);
    const bool done = TambCableWait(kTambCableLongSettleMs, kTambCableLongPolls,
                                    [&] { return (TambCableRead(handle, kTambCableB0) & kTambCableBusy) != 0; });
    VrexTambCableRun run = VrexTambCableRun::NotCompleted;
    if (!done) {
        KopDebugPrint(kTambCableFailure, "TDR function did not complete in 20 sec.\n");
    } else {
        // Registers 0xB0 to 0xB3 hold pairs 0 to 3. The first is also the start and busy register,
        // so it is a result only once the wait has succeeded.
        for (uint32_t pair = 0; pair < 4; ++pair) words[pair] = TambCableRead(handle, kTambCableB0 + pair);
        TambCableLogWords(words);
        run = TambCableVerdict(words, kTambCableBadBits);
    }
    // Done on the timeout path too, so that the PHY does not stay in its test state.
    TambCablePhyReset(handle);
    return run;
}

// The Ristel run (also the 88EC022-type PHY's on MAC ids other than 40).
VrexTambCableRun TambCableRunRistel(KOP_ADAPTER_HANDLE handle, uint16_t (&words)[4]) {
    KopDebugPrint(kTambCableProgress, "Reset the adapter..\n");
    KopResetAdapter(handle);
    TambCablePhyReset(handle);
    KopDelayMilliseconds(1000);
    const uint16_t mode = TambCableReadPage(handle, kTambCableRistelPage, kTambCableRistelMode);
    // The mode bit is set before the start bit is written, keeping the other mode bits as they
    // were read.
    KopWritePhyRegister16Ex(handle, kTambCableRistelPage, kTambCableRistelMode,
                            static_cast<uint16_t>(mode | kTambCableRistelModeBit));
    KopWritePhyRegister16Ex(handle, kTambCableRistelPage, kTambCableRistelControl, kTambCableBusy);
    uint16_t control = 0;
    const bool done = TambCableWait(kTambCableLongSettleMs, kTambCableLongPolls, [&] {
        // Stored outside the lambda because the value of the last poll is needed afterwards: the
        // same read that shows the busy bit clear also carries the valid bit.
        control = TambCableReadPage(handle, kTambCableRistelPage, kTambCableRistelControl);
        return (control & kTambCableBusy) != 0;
    });
    VrexTambCableRun run = VrexTambCableRun::NotCompleted;
    // Finishing is not enough. A run whose data the PHY does not mark as valid is answered as
    // NotCompleted, and its pair registers are not read.
    if (done && (control & kTambCableRistelValid) != 0) {
        KopDebugPrint(kTambCableProgress, "PHY says TDR data is valid.\n");
        for (uint32_t pair = 0; pair < 4; ++pair) {
            words[pair] = TambCableReadPage(handle, kTambCableRistelPage, kTambCableRistelPairs + pair);
        }
        TambCableLogWords(words);
        run = TambCableVerdict(words, kTambCableRistelFaultBits);
    } else {
        if (done) KopDebugPrint(kTambCableFailure, "PHY says TDR data is not valid.\n");
        KopDebugPrint(kTambCableFailure, "TDR function did not complete in 20 sec.\n");
    }
    TambCablePhyReset(handle);
    return run;
}

// Shared by the quality functions, which write nothing through their pointers when this answers
// false.
bool TambCableArguments(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality) {
    return node != nullptr && node->Handle != nullptr && cable_status != nullptr && quality != nullptr;
}

}  // namespace

// ---- decoders ----

uint32_t _VrexTambM88Metres(uint16_t word) {
    // The low byte is scaled and an offset taken off: 0x64 (100) gives 80.18 - 28.751 = 51.429,
    // cut to 51 m. Small readings go negative, as 0x14 (20) does, and are answered as 0 because
    // converting a negative double to unsigned is undefined.
    const double metres = (word & 0xFF) * 0.8018 - 28.751;
    return metres <= 0 ? 0 : static_cast<uint32_t>(metres);
}

uint32_t _VrexTambRistelMetres(uint16_t word) {
    // Same scale as the M88 form with a smaller offset: 0x64 gives 80.18 - 8.751 = 71.429, so 71
    // m.
    const double metres = (word & 0xFF) * 0.8018 - 8.751;
    return metres <= 0 ? 0 : static_cast<uint32_t>(metres);
}

void _VrexTambNearestFault(VREX_TAMB_CABLE_QUALITY* q, uint32_t* cable_status, uint32_t status, uint32_t distance) {
    // Counted before the distance test, so a farther fault still adds to the number of faulty
    // pairs.
    ++q->FaultyPairs;
    // Of two faults at the same distance the one found first is kept, and its status with it.
    if (distance >= q->ShortestDistance) return;
    q->ShortestDistance = distance;
    q->OverallStatus = status;
    *cable_status = VREX_TAMB_CABLE_FAULT;
}

// Fills the record from words whose bits 14:13 hold the verdict. For example, 0x2032 is a short;
// its low byte 50 is taken as 50 m when `metres_as_byte` is set, otherwise converted to 11 m. If
// 0x4028 follows, an open at 3 m by conversion, the open becomes the overall status and
// FaultyPairs is 2. Finding shorts or opens still returns KOP_SUCCESS.
uint32_t _VrexTambDecodeM88Pairs(const uint16_t (&words)[4], bool metres_as_byte, uint32_t* cable_status,
                                 VREX_TAMB_CABLE_QUALITY* q) {
    for (uint32_t pair = 0; pair < 4; ++pair) {
        const uint32_t status = (words[pair] & kTambCableBadBits) >> kTambCableVerdictShift;
        const uint32_t distance = metres_as_byte ? words[pair] & 0xFFu : _VrexTambM88Metres(words[pair]);
        q->Pairs[pair].Status = status;
        q->Pairs[pair].Distance = distance;
        if (status == kTambCablePairShort || status == kTambCablePairOpen) {
            _VrexTambNearestFault(q, cable_status, status, distance);
        } else if (status == kTambCablePairFailed && q->FaultyPairs == 0) {
            q->OverallStatus = kTambCablePairFailed;
            q->ShortestDistance = distance;
            q->FaultyPairs = 1;
            *cable_status = VREX_TAMB_CABLE_FAULT;
            return kTambCableFailed;
        }
    }
    return KOP_SUCCESS;
}

void _VrexTambDecodeRistelPairs(const uint16_t (&words)[4], uint32_t* cable_status, VREX_TAMB_CABLE_QUALITY* q) {
    for (uint32_t pair = 0; pair < 4; ++pair) {
        const uint16_t word = words[pair];
        uint32_t status = 0;
        // A nonzero low nibble marks a fault and bit 15 selects its kind: 0x8064 is an open and
        // 0x0064 a short, both at 71 m.
        if ((word & 0xF) != 0) status = (word & 0x8000) != 0 ? kTambCablePairOpen : kTambCablePairShort;
        q->Pairs[pair].Status = status;
        q->Pairs[pair].Distance = _VrexTambRistelMetres(word);
        if (status != 0) _VrexTambNearestFault(q, cable_status, status, q->Pairs[pair].Distance);
    }
}

// ---- M88 PHY runs ----

VrexTambCableRun _VrexTambM88RunVct(KOP_ADAPTER_HANDLE handle, uint16_t (&words)[4]) {
    // Cleared first so that a run that does not complete leaves zeros rather than the caller's old
    // words.
    std::memset(words, 0, sizeof(words));
    KopWritePhyRegister16(handle, kTambCableDebugAddress, kTambCableDebugReg);
    for (uint16_t step : kTambCableDebugSteps) {
        KopDelayMilliseconds(10);
        KopWritePhyRegister16(handle, kTambCableDebugData, step);
    }
    KopDelayMilliseconds(10);
    KopWritePhyRegister16(handle, kTambCableDebugData, kTambCableDebugLast);
    KopDelayMilliseconds(10);
    // The start bit goes to register 28 of page 0, so that page has to be selected before it is
    // written.
    KopWritePhyRegister16(handle, kTambCablePage, 0);
    KopDelayMilliseconds(10);
    KopWritePhyRegister16(handle, kTambCableVct, kTambCableBusy);
    const bool done = TambCableWait(kTambCableVctSettleMs, kTambCableVctPolls,
                                    [&] { return (TambCableRead(handle, kTambCableVct) & kTambCableBusy) != 0; });
    VrexTambCableRun run = VrexTambCableRun::NotCompleted;
    if (!done) {
        KopDebugPrint(kTambCableFailure, "TDR function did not complete in 10 sec.\n");
    } else {
        for (uint32_t pair = 0; pair < 4; ++pair) {
            // Register 28 holds a different pair on each of pages 0 to 3, so the page is switched
            // and given 20 ms before each read.
            KopWritePhyRegister16(handle, kTambCablePage, static_cast<uint16_t>(pair));
            KopDelayMilliseconds(20);
            words[pair] = TambCableRead(handle, kTambCableVct);
        }
        // Page 0 is put back so that later plain register accesses do not land on page 3.
        KopWritePhyRegister16(handle, kTambCablePage, 0);
        TambCableLogWords(words);
        run = TambCableVerdict(words, kTambCableBadBits);
    }
    TambCablePhyReset(handle);
    return run;
}

VrexTambCableRun _VrexTambM88RunPagedVct(KOP_ADAPTER_HANDLE handle, uint16_t (&words)[4]) {
    std::memset(words, 0, sizeof(words));
    uint32_t saved = 0;
    KopReadMacRegister32(handle, kTambCablePhyResetDone, &saved);
    // Only bit 0 is cleared; the full saved value is written back at the end, after the closing
    // PHY reset.
    KopWriteMacRegister32(handle, kTambCablePhyResetDone, saved & ~1u);
    const uint16_t control = TambCableReadPage(handle, kTambCablePagedPage, kTambCablePagedControl);
    KopWritePhyRegister16Ex(handle, kTambCablePagedPage, kTambCablePagedControl,
                            static_cast<uint16_t>(control | kTambCablePagedStart));
    KopDelayMilliseconds(10);
    const bool done = TambCableWait(kTambCableVctSettleMs, kTambCableVctPolls, [&] {
        // Polls a different bit from the two that start the run, so the start bits reading back as
        // set do not count as busy.
        return (TambCableReadPage(handle, kTambCablePagedPage, kTambCablePagedControl) & kTambCablePagedBusy) != 0;
    });
    VrexTambCableRun run = VrexTambCableRun::NotCompleted;
    if (!done) {
        KopDebugPrint(kTambCableFailure, "TDR function did not complete in 10 sec.\n");
    } else {
        const uint16_t codes = TambCableReadPage(handle, kTambCablePagedPage, kTambCablePagedCodes);
        for (uint32_t pair = 0; pair < 4; ++pair) {
            uint16_t word = TambCableReadPage(handle, kTambCablePagedPage, kTambCablePagedDistance + pair);
            // Each pair has four bits of the code register, pair 0 lowest. With 0x1231, pairs 0 to
            // 3 get codes 1, 3, 2 and 1: good, short, open, good.
            const uint32_t code = (codes >> (4 * pair)) & 0xF;
            if (code == 3 || code == 4) {
                // Translates the code into bits 14:13, so that the verdict and decoder made for
                // the older M88 words work on these as well. Code 1 adds nothing and leaves the
                // pair good.
                word |= 0x2000;
            } else if (code == 2) {
                word |= 0x4000;
            } else if (code != 1) {
                // Sets both bits, which the decoder reads as status 3, a failed test on this pair.
                word |= kTambCableBadBits;
                KopDebugPrint(kTambCableFailure, "Pair #%d is invalid, busy or wrong TDR codewas returned: 0x%04X\n",
                              pair, code);
            }
            words[pair] = word;
        }
        TambCableLogWords(words);
        run = TambCableVerdict(words, kTambCableBadBits);
    }
    TambCablePhyReset(handle);
    // Comes after the PHY reset, so the bit stays clear through the reset, and is reached whether
    // or not the run completed.
    KopWriteMacRegister32(handle, kTambCablePhyResetDone, saved);
    return run;
}

// ---- GetCableQuality slots ----

uint32_t _VrexTambM88GetCableQuality(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality) {
    if (!TambCableArguments(node, cable_status, quality)) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    VREX_TAMB_CABLE_QUALITY q{};
    TambCableClear(&q, VREX_TAMB_CABLE_NO_FAULT_METRES);
    KopDebugPrint(kTambCableEntry, "... In _VrexM88GetCableQuality\n");
    // The choice also settles how distances are read: words of the paged run carry metres in the
    // low byte, those of the older run a raw value to convert.
    const bool paged = TambCableMacId(handle) >= kTambCablePagedMacId;
    uint16_t words[4] = {};
    const VrexTambCableRun run = paged ? _VrexTambM88RunPagedVct(handle, words) : _VrexTambM88RunVct(handle, words);
    uint32_t status = KOP_SUCCESS;
    if (run == VrexTambCableRun::Good) {
        TambCableChannelGood(cable_status, &q);
    } else if (run == VrexTambCableRun::NotCompleted) {
        // No pair was measured: say so rather than answer a clean record.
        status = TambCableNotCompleted(cable_status, &q);
    } else {
        status = _VrexTambDecodeM88Pairs(words, paged, cable_status, &q);
    }
    // The result is built locally and copied whole, failed runs included. The caller's buffer must
    // have room for a full VREX_TAMB_CABLE_QUALITY.
    std::memcpy(quality, &q, sizeof(q));
    return status;
}

uint32_t _VrexRistelGetCableQuality(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality) {
    if (!TambCableArguments(node, cable_status, quality)) return KOP_INVALID_PARAMETER;
    VREX_TAMB_CABLE_QUALITY q{};
    TambCableClear(&q, VREX_TAMB_CABLE_NO_FAULT_METRES);
    uint16_t words[4] = {};
    const VrexTambCableRun run = TambCableRunRistel(node->Handle, words);
    uint32_t status = KOP_SUCCESS;
    if (run == VrexTambCableRun::NotCompleted) {
        status = TambCableNotCompleted(cable_status, &q);
    } else if (run == VrexTambCableRun::Good) {
        TambCableChannelGood(cable_status, &q);
    } else {
        // This decoder has no failed-pair status, so the function still returns KOP_SUCCESS when
        // faults are found; the caller learns of them from the cable status and the record.
        _VrexTambDecodeRistelPairs(words, cable_status, &q);
    }
    std::memcpy(quality, &q, sizeof(q));
    return status;
}

uint32_t _VrexTamb88EC022GetCableQuality(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality) {
    if (!TambCableArguments(node, cable_status, quality)) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    VREX_TAMB_CABLE_QUALITY q{};
    TambCableClear(&q, VREX_TAMB_CABLE_NO_FAULT_METRES);
    uint16_t words[4] = {};
    // MAC id 40 reaches the measurement through register 0xB0, other ids through the Ristel
    // registers. Both results go to the M88 decoder with raw distances.
    const VrexTambCableRun run = TambCableMacId(handle) == kTambCableB0MacId ? TambCableRunB0(handle, words)
                                                                             : TambCableRunRistel(handle, words);
    uint32_t status = KOP_SUCCESS;
    if (run == VrexTambCableRun::NotCompleted) {
        status = TambCableNotCompleted(cable_status, &q);
    } else if (run == VrexTambCableRun::Good) {
        TambCableChannelGood(cable_status, &q);
    } else {
        status = _VrexTambDecodeM88Pairs(words, false, cable_status, &q);
    }
    std::memcpy(quality, &q, sizeof(q));
    return status;
}

// ---- TDR tests ----

uint32_t _VrexTambTdrTest(VREX_ADAPTER_NODE* node, char* text, int32_t*) {
    KopDebugPrint(kTambCableEntry, "Entering _VrexTambTdrTest to start TDR\n");
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    if (text != nullptr) text[0] = '\0';
    VREX_TAMB_CABLE_QUALITY q{};
    // Up to three tries with a second between them, and the first good one ends the test. Record
    // and cable status are reset for each try, so the text below describes the last try alone.
    for (uint32_t attempt = 0; attempt < 3; ++attempt) {
        if (attempt != 0) KopDelayMilliseconds(1000);
        uint32_t cable_status = 0;
        q = {};
        // Both conditions are needed, because a quality function can return KOP_SUCCESS for a
        // cable on which it found faults.
        if (VrexGetCableQuality(node, &cable_status, &q) == KOP_SUCCESS && cable_status != 0) return KOP_SUCCESS;
    }
    // Without a buffer there is nobody to tell the verdict to, but the failure is still returned.
    if (text == nullptr) return kTambCableFailed;
    const char* verdict = " Cable UNDETERMINED\n";
    if (q.OverallStatus == kTambCablePairShort) verdict = " Cable is SHORT\n";
    if (q.OverallStatus == kTambCablePairOpen) verdict = " Cable is OPEN\n";
    if (q.OverallStatus == kTambCablePairFailed) verdict = " Cable TEST ERROR\n";
    TambCableAppend(text, verdict);
    return kTambCableFailed;
}

// Runs the M88 measurement once and judges the cable by which pairs are bad, not by their number
// alone. Faults limited to pairs 0 and 1 are listed in the text, yet the test goes on to succeed.
// The text buffer, when given, must hold VREX_TAMB_TDR_TEXT_SIZE characters.
uint32_t _VrexTulaTdrTest(VREX_ADAPTER_NODE* node, char* text, int32_t* stop) {
    if (node == nullptr || node->Handle == nullptr) return KOP_INVALID_PARAMETER;
    if (text != nullptr) text[0] = '\0';
    uint16_t words[4] = {};
    const VrexTambCableRun run = _VrexTambM88RunVct(node->Handle, words);
    if (run == VrexTambCableRun::NotCompleted) {
        // Nothing was measured: the connection is not known good.
        TambCableAppend(text, " Cable TEST ERROR\n");
        return kTambCableFailed;
    }
    if (run == VrexTambCableRun::Bad) {
        KopDebugPrint(kTambCableFailure, "TDR test - Some bad pairs found.\n");
        // Indexed by bits 14:13 of the word; the empty entry is never printed because good pairs
        // are skipped.
        static const char* const kNames[] = {"", "Short", "Open", "Internal TDR Test Error"};
        bool usable = false;
        bool decisive = false;
        bool listed = false;
        for (uint32_t pair = 0; pair < 4; ++pair) {
            const uint32_t code = (words[pair] & kTambCableBadBits) >> kTambCableVerdictShift;
            if (code == 0) {
                usable = true;
                continue;
            }
            // The heading is written once, before the first bad pair.
            if (!listed) TambCableAppend(text, "TDR Test located problems on pair(s):\n");
            listed = true;
            char line[VREX_TAMB_TDR_TEXT_SIZE];
            std::snprintf(line, sizeof(line), "   Pair %u - %s [0x%04X]\n", pair, kNames[code], words[pair]);
            TambCableAppend(text, line);
            // A fault on pair 2 or 3 fails the test even if other pairs are good. With words
            // 0x2032, 0, 0, 0 the text gets "Pair 0 - Short [0x2032]" and the test passes; the
            // same word in third place gives VREX_CABLE_NOT_FOUND.
            if (pair >= 2) decisive = true;
        }
        if (!usable || decisive) {
            const char* failed = "Connection test failed to locate valid CAT-5 cable.\n";
            TambCableAppend(text, failed);
            KopDebugPrint(kTambCableFailure, "%s", failed);
            return VREX_CABLE_NOT_FOUND;
        }
    }
    // The flag is looked at only here, after the measurement, so setting it does not shorten a
    // run. A timeout or a cable already found bad is reported ahead of the cancellation.
    if (stop != nullptr && *stop == 1) {
        TambCableAppend(text, "Connection test cancelled by user.\n");
        KopDebugPrint(kTambCableProgress, "TDR test cancelled by user.\n");
        return VREX_OPERATOR_TERMINATION;
    }
    return KOP_SUCCESS;
}

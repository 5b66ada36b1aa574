// Cable-quality tests of the 10G family and the decoders of what the PHY reports.
#include "dravo_d_cable.h"

#include <cstring>

#include "dravo_api.h"
#include "dravo_i.h"
#include "ieee.h"
#include "kop.h"
#include "vrexfeature_i.h"
#include "vrexops.h"

namespace {

// Turns a PHY's cable measurement into a status word and a quality record, or a decibel figure
// into a grade. Both copper entry points clear the record, seed ShortestDistance with a no-fault
// ceiling, measure, and return early when the cable is good. Otherwise a decoder walks pairs A to
// D, DravoCableFault lowers the ceiling to the nearest fault, and the PHY is reset. The ceiling
// has to be seeded before decoding: with ShortestDistance at 0 no fault would ever count as
// nearest. The serial-link path uses none of this and only grades.
constexpr uint32_t kDravoCableEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kDravoCableProgress = 0x100000;

constexpr uint32_t kDravoCablePairShort = 1, kDravoCablePairOpen = 2, kDravoCablePairFailed = 3;
constexpr uint32_t kDravoCableSerialStatus = 5;

// The device-30 test: register 0 starts it and shows it running, 17 the codes, 18-21 the lengths.
constexpr uint32_t kDravoCableDevice = 30;
constexpr uint32_t kDravoCableControl = 0;
constexpr uint16_t kDravoCableStart = 0x1000;
constexpr uint16_t kDravoCableBusy = 0x0010;
constexpr uint32_t kDravoCableCodes = 17;
constexpr uint32_t kDravoCableLengths = 18;
// Bit 1 of each pair's 4-bit group, the same bit _VrexDravoDecodeCableCodes tests, so a run counts
// as good exactly when no pair would decode as faulty.
constexpr uint16_t kDravoCableBadBits = 0x2222;
constexpr uint32_t kDravoCableRuns = 5;
// 130 polls of 100 ms bound one run at about 13 s, so five unfinished runs take a little over a
// minute.
constexpr uint32_t kDravoCablePolls = 130;
constexpr uint32_t kDravoCablePollMs = 100;
// Starting value of ShortestDistance, in metres. A fault at this distance or beyond is still
// counted but does not set the overall status.
constexpr uint32_t kDravoCableNoFaultMetres = 300;
// The pair-code test.
constexpr uint32_t kDravoCablePairCodes = 0xC800;
constexpr uint32_t kDravoCableAqNoFaultMetres = 100;
constexpr uint64_t kDravoCableQuiesceMac = KOP_DRAVO_FAMILY_TOVIK;
constexpr uint32_t kDravoCableMacControl = 0;
constexpr uint32_t kDravoCableMacQuiesce = 0x8;
constexpr uint32_t kDravoCableQuiesceReads = 11;
// Physical-layer groups of the serial-link grade.
constexpr uint64_t kDravoCableSerialFirst = 0x2808;
constexpr uint64_t kDravoCableSerialSecond = 0x70;

uint16_t DravoCableRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint16_t value = 0;
    KopReadPhyRegister16Ex(handle, kDravoCableDevice, reg, &value);
    return value;
}

// A fault of `status` at `distance`: counted and the cable reported faulty; the nearest fault gives
// the record its shortest distance and overall status.
void DravoCableFault(VREX_DRAVO_CABLE_QUALITY* q, uint32_t* cable_status, uint32_t status, uint32_t distance) {
    // Counting comes before the distance check, so farther faults are included. Faults at 40, 12
    // and 30 m give FaultyPairs 3 and ShortestDistance 12, with the overall status of the 12 m
    // fault.
    ++q->FaultyPairs;
    *cable_status = VREX_DRAVO_CABLE_FAULT;
    if (distance >= q->ShortestDistance) return;
    q->ShortestDistance = distance;
    q->OverallStatus = status;
}

void DravoCableGood(VREX_DRAVO_CABLE_QUALITY* q, uint32_t* cable_status) {
    KopDebugPrint(kDravoCableProgress, "Final Result: Channel Good\n");
    *cable_status = VREX_DRAVO_CABLE_GOOD;
    // Clears the seeded ceiling too, so a good cable reports a shortest distance of 0 and not 300
    // or 100.
    std::memset(q, 0, sizeof(*q));
}

void DravoCableResetPhy(VREX_ADAPTER_NODE* node) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return;
    // The release function identifies a handle of this family; for another family's handle the
    // state must not be fetched, and the reset is silently skipped.
    if (handle->Functions.ReleaseAdapter != _KopDravoReleaseAdapter) return;
    if (KopDravoFamilyState* state = _KopDravoGetFamilyState(handle)) dravo_reset_phy(&state->hw);
}

// Stops the MAC's traffic and resets the adapter (Tovik, around the pair-code test).
void DravoCableQuiesce(KOP_ADAPTER_HANDLE handle) {
    uint32_t control = 0;
    KopReadMacRegister32(handle, kDravoCableMacControl, &control);
    // The control word is read first so that the other control bits survive the write.
    KopWriteMacRegister32(handle, kDravoCableMacControl, control | kDravoCableMacQuiesce);
    KopDelayMilliseconds(1);
    // The hardware clears the bit once it has stopped. The wait is bounded at 11 reads about 1 us
    // apart, and the reset follows even if the bit stays set.
    for (uint32_t read = 0; read < kDravoCableQuiesceReads; ++read) {
        KopReadMacRegister32(handle, kDravoCableMacControl, &control);
        if ((control & kDravoCableMacQuiesce) == 0) break;
        KopDelayMicroseconds(1);
    }
    KopDelayMilliseconds(50);
    KopResetAdapter(handle);
}

// One run of the device-30 test: false when the PHY did not finish it.
bool DravoCableRun(KOP_ADAPTER_HANDLE handle, uint16_t (&lengths)[4], bool* good) {
    static const char* const kLines[4] = {"TDR Pair A cable length - %04X\n", "TDR Pair B cable length - %04X\n",
                                          "TDR Pair C cable length - %04X\n", "TDR Pair D cable length - %04X\n"};
    KopWritePhyRegister16Ex(handle, kDravoCableDevice, kDravoCableControl, kDravoCableStart);
    // A poll counts a clear busy bit as finished, so the first one must not come before the PHY
    // has had time to raise it.
    KopDelayMilliseconds(10);
    bool done = false;
    for (uint32_t poll = 0; poll < kDravoCablePolls && !done; ++poll) {
        done = (DravoCableRead(handle, kDravoCableControl) & kDravoCableBusy) == 0;
        if (!done) KopDelayMilliseconds(kDravoCablePollMs);
    }
    // On a timeout neither the lengths nor *good is written, so the caller keeps its earlier
    // values.
    if (!done) return false;
    for (uint32_t pair = 0; pair < 4; ++pair) {
        lengths[pair] = DravoCableRead(handle, kDravoCableLengths + pair);
        KopDebugPrint(kDravoCableProgress, kLines[pair], lengths[pair]);
    }
    *good = (DravoCableRead(handle, kDravoCableCodes) & kDravoCableBadBits) == 0;
    return true;
}

}  // namespace

void _VrexDravoDecodeCableCodes(const uint16_t (&lengths)[4], uint16_t codes, uint32_t* cable_status,
                                VREX_DRAVO_CABLE_QUALITY* q) {
    for (uint32_t pair = 0; pair < 4; ++pair) {
        // Bit 1 marks a fault and bit 0 tells short from open. With codes 0x0320, pair B reads 2
        // (open), pair C reads 3 (short), and A and D read 0; a value of 1 also counts as no
        // fault.
        const uint32_t bits = (codes >> (4 * pair)) & 0x3;
        const uint32_t status = (bits & 0x2) == 0 ? 0 : (bits & 0x1) != 0 ? kDravoCablePairShort : kDravoCablePairOpen;
        q->Pairs[pair].Status = status;
        // Tenths of a metre become whole metres, rounded down: 125 gives 12. The distance is
        // recorded for pairs without a fault as well.
        q->Pairs[pair].Distance = lengths[pair] / 10u;
        if (status != 0) DravoCableFault(q, cable_status, status, q->Pairs[pair].Distance);
    }
}

// Code 4 is a short, 7 an open, 1 to 3 a failed pair test, and 0, 5 and 6 no fault. Codes 0x0704
// with distances 30, 0, 12 and 0 give a short on A and an open on C: two faulty pairs, shortest
// distance 12, overall status open, and success.
uint32_t _VrexDravoDecodePairCodes(const uint32_t (&distances)[4], uint16_t codes, uint32_t* cable_status,
                                   VREX_DRAVO_CABLE_QUALITY* q) {
    for (uint32_t pair = 0; pair < 4; ++pair) {
        const uint32_t code = (codes >> (4 * pair)) & 0x7;
        q->Pairs[pair].Distance = distances[pair];
        if (code == 4 || code == 7) {
            q->Pairs[pair].Status = code == 4 ? kDravoCablePairShort : kDravoCablePairOpen;
            DravoCableFault(q, cable_status, q->Pairs[pair].Status, distances[pair]);
        } else if (code >= 1 && code <= 3) {
            q->Pairs[pair].Status = kDravoCablePairFailed;
            // Once a real fault is known, a failed pair keeps its own status 3 but changes neither
            // the count nor the overall result.
            if (q->FaultyPairs != 0) continue;
            // A pair that failed its test before any fault: the measurement is not usable.
            q->OverallStatus = kDravoCablePairFailed;
            // Set directly and not through DravoCableFault, because this result must stand even
            // when the distance is not below the ceiling. The pairs after this one are not
            // decoded.
            q->ShortestDistance = distances[pair];
            *cable_status = VREX_DRAVO_CABLE_FAULT;
            ++q->FaultyPairs;
            return VREX_CABLE_DIAGNOSTIC_FALURE;
        } else {
            q->Pairs[pair].Status = 0;
            // Drops the distance stored at the top of the loop; only pairs with a fault or a
            // failed test keep theirs.
            q->Pairs[pair].Distance = 0;
        }
    }
    // Without a fault the seeded ceiling is still in the record and has to be replaced by 0.
    if (q->FaultyPairs == 0) {
        q->OverallStatus = 0;
        q->ShortestDistance = 0;
        *cable_status = VREX_DRAVO_CABLE_GOOD;
    }
    return KOP_SUCCESS;
}

bool _VrexDravoGradeSerialLink(double decibels, uint64_t layers, uint32_t* grade) {
    double base = 0;
    if ((layers & kDravoCableSerialFirst) != 0) {
        base = 14;
    } else if ((layers & kDravoCableSerialSecond) != 0) {
        base = 16;
    } else {
        return false;
    }
    // Grade 1 above the base, then above base + 1, + 2, + 3.5 and + 5.
    static const double kSteps[] = {0, 1, 2, 3.5, 5};
    // The steps ascend, so the number of them exceeded is the grade. With base 14, 17.2 dB passes
    // 14, 15 and 16 but not 17.5, giving grade 3; exactly 14 dB gives 0.
    uint32_t result = 0;
    for (double step : kSteps) {
        if (decibels > base + step) ++result;
    }
    *grade = result;
    return true;
}

uint32_t _VrexDravoGetCableQuality(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality) {
    KopDebugPrint(kDravoCableEntry, "Entering function _VrexDravoGetCableQuality ...");
    if (node == nullptr || cable_status == nullptr || quality == nullptr) return KOP_INVALID_PARAMETER;
    auto* q = static_cast<VREX_DRAVO_CABLE_QUALITY*>(quality);
    KOP_ADAPTER_HANDLE handle = node->Handle;
    std::memset(q, 0, sizeof(*q));
    q->ShortestDistance = kDravoCableNoFaultMetres;
    KopResetAdapter(handle);
    KopDelayMilliseconds(500);
    uint16_t lengths[4] = {};
    bool finished = false, good = false;
    // Repeats until a run is good, at most five times. Only the last run decides whether the test
    // finished, and its lengths are the ones decoded.
    for (uint32_t run = 0; run < kDravoCableRuns && !good; ++run) finished = DravoCableRun(handle, lengths, &good);
    if (!finished) return VREX_CABLE_DIAGNOSTIC_FALURE;
    if (good) {
        DravoCableGood(q, cable_status);
        return KOP_SUCCESS;
    }
    KopDebugPrint(kDravoCableProgress, "TDR results indicate bad cable\n");
    // DravoCableRun hands back only a good flag, so the codes are read again here, before the PHY
    // reset that follows.
    _VrexDravoDecodeCableCodes(lengths, DravoCableRead(handle, kDravoCableCodes), cable_status, q);
    DravoCableResetPhy(node);
    return KOP_SUCCESS;
}

uint32_t _VrexDravoGetCableQualityAq(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality) {
    KopDebugPrint(kDravoCableEntry, "Entering function _VrexDravoGetCableQualityAq ...");
    if (node == nullptr || cable_status == nullptr || quality == nullptr) return KOP_INVALID_PARAMETER;
    auto* q = static_cast<VREX_DRAVO_CABLE_QUALITY*>(quality);
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // Decided once, so that the quiesce before the measurement and the one after decoding go
    // together.
    const bool quiesce = KopGetMacType(handle) == kDravoCableQuiesceMac;
    if (quiesce) DravoCableQuiesce(handle);
    std::memset(q, 0, sizeof(*q));
    q->ShortestDistance = kDravoCableAqNoFaultMetres;
    uint32_t distances[4] = {};
    uint8_t good = 0;
    if (!_VrexGetPhyTdrPairDistances(node, distances, &good)) return VREX_CABLE_DIAGNOSTIC_FALURE;
    if (good != 0) {
        DravoCableGood(q, cable_status);
        return KOP_SUCCESS;
    }
    // The status is held until the PHY reset and the second quiesce are done, so a failed pair
    // test gets the same cleanup as a decoded fault.
    const uint32_t status = _VrexDravoDecodePairCodes(distances, DravoCableRead(handle, kDravoCablePairCodes),
                                                      cable_status, q);
    DravoCableResetPhy(node);
    if (quiesce) DravoCableQuiesce(handle);
    return status;
}

uint32_t _VrexDravoGetCableQualitySerialLink(VREX_ADAPTER_NODE* node, uint32_t* grade, void* quality) {
    KopDebugPrint(kDravoCableEntry, "Entering function _VrexDravoGetCableQualitySerialLink ...");
    if (node == nullptr || grade == nullptr) return KOP_INVALID_PARAMETER;
    double decibels = 0;
    const uint32_t status = IeeeGetSerialLinkQuality(node, &decibels);
    if (status != KOP_SUCCESS) return status;
    // Only this field is written; the rest of the record keeps what the caller had in it.
    if (quality != nullptr) static_cast<VREX_DRAVO_CABLE_QUALITY*>(quality)->OverallStatus = kDravoCableSerialStatus;
    uint64_t layers = 0;
    KopGetSupportedPhysicalLayerType(node->Handle, &layers);
    // Layers without a graded kind still end in success with *grade untouched, so a caller has to
    // preset it to notice that case.
    _VrexDravoGradeSerialLink(decibels, layers, grade);
    return KOP_SUCCESS;
}

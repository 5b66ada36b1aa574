// The flash programming mode check, the PHY cable test and the thread count of a threaded test.
#include "vrexfeature_i.h"

namespace {

constexpr uint32_t kVrexMiscProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kVrexMiscFailure = 0x900000;
constexpr uint32_t kVrexMiscTdrDevice = 30;
constexpr uint32_t kVrexMiscTdrControl = 0xC470;
constexpr uint16_t kVrexMiscTdrStart = 0x0010;
constexpr uint32_t kVrexMiscTdrStatus = 0xC800;
// Covers the low three bits of each hex digit: a status of 0x0800 passes, while 0x0200 counts as a
// bad cable.
constexpr uint16_t kVrexMiscTdrBadPairs = 0x7777;
constexpr uint32_t kVrexMiscTdrPolls = 200;

}  // namespace

uint32_t _VrexGenericTestFlashSecurity(VREX_ADAPTER_NODE* node) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KopDebugPrint(kVrexMiscProgress, "VrexGenericTestFlashSecurity: Running FLASH security Test");
    const uint32_t mode = KopGetFlashProgrammingMode(node->Handle);
    // Mode 0 is the pass. Mode 3 is reported as not supported rather than as a failure, and every
    // other mode fails.
    if (mode == 0) return KOP_SUCCESS;
    return mode == 3 ? VREX_TEST_FEATURE_NOT_SUPPORTED : VREX_FLASH_SECURITY_TEST_FAILED;
}

// Starts the cable measurement in the PHY, waits for it to finish and collects four distances and
// a verdict. The return value only says whether the measurement completed, so a bad cable still
// gives true with `*cable_good` at 0. `distances` must have room for four entries. The adapter is
// reset first, so its running state is lost.
bool _VrexGetPhyTdrPairDistances(VREX_ADAPTER_NODE* node, uint32_t* distances, uint8_t* cable_good) {
    if (node == nullptr || distances == nullptr || cable_good == nullptr) return false;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    *cable_good = 0;
    // Results are cleared before the hardware is touched, so a timeout leaves zeros and not stale
    // values.
    for (uint32_t pair = 0; pair < 4; ++pair) distances[pair] = 0;
    KopResetAdapter(handle);
    KopDelayMilliseconds(50);
    KopWritePhyRegister16Ex(handle, kVrexMiscTdrDevice, kVrexMiscTdrControl, kVrexMiscTdrStart);
    KopDelayMilliseconds(10);
    bool done = false;
    for (uint32_t poll = 0; poll < kVrexMiscTdrPolls && !done; ++poll) {
        uint16_t control = 0;
        KopReadPhyRegister16Ex(handle, kVrexMiscTdrDevice, kVrexMiscTdrControl, &control);
        // The start bit doubles as the busy flag: the measurement is over once it reads back
        // clear. 200 polls at 100 ms give the 20 seconds named in the message.
        done = (control & kVrexMiscTdrStart) == 0;
        if (!done) KopDelayMilliseconds(100);
    }
    if (!done) {
        KopDebugPrint(kVrexMiscFailure, "TDR function did not complete in 20 sec.");
        return false;
    }
    static const char* const kLines[4] = {"Distance for Pair A worst Reflection - %d meters",
                                          "Distance for Pair B worst Reflection - %d meters",
                                          "Distance for Pair C worst Reflection - %d meters",
                                          "Distance for Pair D worst Reflection - %d meters"};
    for (uint32_t pair = 0; pair < 4; ++pair) {
        uint16_t value = 0;
        // The pairs use every second register: 0xC801, 0xC803, 0xC805 and 0xC807. The distance is
        // the high byte, so 0x0C80 for pair A means 12 meters and goes to `distances[3]`.
        KopReadPhyRegister16Ex(handle, kVrexMiscTdrDevice, kVrexMiscTdrStatus + 1 + 2 * pair, &value);
        // Pair D comes first in the output, pair A last.
        distances[3 - pair] = value >> 8;
        KopDebugPrint(kVrexMiscProgress, kLines[pair], static_cast<int>(value >> 8));
    }
    uint16_t status = 0;
    KopReadPhyRegister16Ex(handle, kVrexMiscTdrDevice, kVrexMiscTdrStatus, &status);
    if ((status & kVrexMiscTdrBadPairs) != 0) {
        KopDebugPrint(kVrexMiscProgress, "TDR results indicate bad cable");
    } else {
        *cable_good = 1;
    }
    return true;
}

// Gives 1 unless threading is enabled with more than one thread. Otherwise the request is capped
// by receive queues, transmit queues and processors: 8 threads with 4, 16 and 6 of these become 4.
uint32_t _VrexGetTxRxThreadCount(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters) {
    if (node == nullptr || parameters == nullptr || !parameters->EnableThreadedTxrx || parameters->Threads <= 1) {
        return 1;
    }
    uint32_t count = parameters->Threads;
    const uint32_t limits[3] = {KopGetRxQueueCount(node->Handle), KopGetTxQueueCount(node->Handle),
                                KopGetProcessorCount()};
    for (uint32_t limit : limits) count = limit < count ? limit : count;
    return count;
}

// The engine's remaining generic tests: block memory and pattern tests over MAC registers, the
// FIFO pattern test, the EEPROM checksum test and the time-to-link test, and two small wrappers
// of test-table slots.
#include "vrex.h"
#include "vrexengine_i.h"
#include "vrexpeer_i.h"

namespace {

constexpr uint32_t kDiagTestLog = KOP_DEBUG_DIAGNOSTIC;
// Failure lines carry both category bits, while progress lines carry the diagnostic bit alone.
constexpr uint32_t kDiagTestFailLog = KOP_DEBUG_DIAGNOSTIC | KOP_DEBUG_DIAGNOSTIC_FAILURES;
// Fifty passes over five patterns means that each pattern comes up ten times in a full block
// pattern run.
constexpr uint32_t kDiagTestPasses = 50;
constexpr uint32_t kDiagTestPatternCount = 5;
constexpr uint32_t kDiagTestRandomEntry = 2;
// No measured time is meant by this value. Cast to int32_t for the closing log line of the link
// test, it prints as -1.
constexpr uint32_t kDiagTestFailedLink = 0xFFFFFFFF;

// The five patterns in order; entry 2 is drawn anew each time it comes up.
uint32_t DiagTestPattern(uint32_t pass) {
    static const uint32_t kFixed[kDiagTestPatternCount] = {0x5A5A5A5A, 0xA5A5A5A5, 0, 0x00000000, 0xFFFFFFFF};
    // The pass number wraps around the table: pass 7 gives entry 2, the random one, and pass 9
    // gives entry 4, all ones. The zero stored at index 2 is never returned, because that entry is
    // drawn below.
    uint32_t entry = pass % kDiagTestPatternCount;
    if (entry != kDiagTestRandomEntry) return kFixed[entry];
    auto half = [] {
        float scaled = static_cast<float>(KopGetRandom()) * 65535.0f;
        // The mask keeps each half within 16 bits, so the shifted upper half and the lower half
        // cannot overlap when they are joined. Halves of 0x1234 and 0xABCD give 0x1234ABCD.
        return static_cast<uint32_t>(static_cast<double>(scaled) / 2147483646.0) & 0xFFFF;
    };
    uint32_t upper = half();
    uint32_t lower = half();
    return upper << 16 | lower;
}

// Accepts 0x37 and the range 0x39 to 0x3E; 0x38 between them is left out on purpose of the two
// conditions, so do not merge them into one range.
bool DiagTestEccMacType(uint64_t mac_type) { return mac_type == 0x37 || (mac_type >= 0x39 && mac_type <= 0x3E); }

}  // namespace

// Writes value to count registers, reading each one back before moving on, and returns the number
// of mismatches. A null node or a count of zero returns 0, the same as a clean run. The old
// register contents are not saved, so the caller must expect them to be overwritten.
uint32_t _VrexBlockMemoryTest(VREX_ADAPTER_NODE* node, uint32_t offset, uint32_t value, uint32_t compare_mask,
                              uint32_t count, uint32_t stride, int32_t* stop) {
    if (count == 0 || node == nullptr) return 0;
    uint32_t mismatches = 0;
    // A null stop means the run cannot be interrupted. When *stop becomes 1 the loop ends before
    // the next register, and the mismatches found so far are returned.
    for (uint32_t i = 0; i < count && (stop == nullptr || *stop != 1); ++i) {
        // stride is in bytes of register address: offset 0x100 with a stride of 4 reaches 0x108 at
        // index 2.
        uint32_t address = offset + i * stride;
        KopWriteMacRegister32(node->Handle, address, value);
        uint32_t read = 0;
        KopReadMacRegister32(node->Handle, address, &read);
        // The mask is applied to the expected value and not to the value read, so bits outside
        // compare_mask have to read back as zero. Writing 0x5A5A5A5A with a mask of 0xFFFF expects
        // 0x00005A5A.
        if (read != (value & compare_mask)) {
            KopDebugPrint(kDiagTestFailLog, "_VrexBlockMemoryTest:\n");
            KopDebugPrint(kDiagTestFailLog, "Error occurred at address: %X\n", offset);
            KopDebugPrint(kDiagTestFailLog, "Index:  %d\n", i);
            KopDebugPrint(kDiagTestFailLog, "StartValue:  %X\n", value);
            KopDebugPrint(kDiagTestFailLog, "PatternMask: %X\n", compare_mask);
            KopDebugPrint(kDiagTestFailLog, "ReadValue:   %X\n", read);
            KopDebugPrint(kDiagTestFailLog, "(StartValue & PatternMask): %X\n", value & compare_mask);
            ++mismatches;
        }
    }
    return mismatches;
}

// Runs _VrexBlockMemoryTest with a new pattern on each pass over adjacent 32-bit registers, hence
// the stride of 4. value_mask limits the bits that are written, compare_mask those expected back.
// The first pass with mismatches ends the test and its count is returned; a run ended by stop
// without mismatches returns 0.
uint32_t _VrexBlockPatternTest(VREX_ADAPTER_NODE* node, uint32_t offset, uint32_t compare_mask, uint32_t value_mask,
                               uint32_t count, int32_t* stop) {
    KopSeedRandom();
    for (uint32_t pass = 0; pass < kDiagTestPasses && (stop == nullptr || *stop != 1); ++pass) {
        uint32_t pattern = DiagTestPattern(pass);
        KopDebugPrint(kDiagTestLog, "Running pattern test with pattern 0x%08x\n", pattern);
        uint32_t errors = _VrexBlockMemoryTest(node, offset, pattern & value_mask, compare_mask, count, 4, stop);
        if (errors != 0) {
            KopDebugPrint(kDiagTestFailLog, "Error count at %d, quitting test\n", errors);
            return errors;
        }
    }
    return 0;
}

// Writes and reads back each FIFO word with each of the five patterns in turn. Adapter types
// picked out by DiagTestEccMacType need the ECC call to succeed first, otherwise its status is
// returned and no word is touched. stop is looked at between patterns only, so a pattern once
// begun runs through all words or to its first failure.
uint32_t _VrexFifoPatternTest(VREX_ADAPTER_NODE* node, uint32_t words, int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    if (DiagTestEccMacType(KopGetMacType(node->Handle))) {
        uint32_t status = KopConfigureEcc(node->Handle, 0);
        if (status != KOP_SUCCESS) return status;
    }
    KopSeedRandom();
    uint32_t result = KOP_SUCCESS;
    for (uint32_t pass = 0; pass < kDiagTestPatternCount && (stop == nullptr || *stop != 1); ++pass) {
        uint32_t pattern = DiagTestPattern(pass);
        KopDebugPrint(kDiagTestLog, "Running pattern test with pattern 0x%08x\n", pattern);
        for (uint32_t i = 0; i < words; ++i) {
            KopWriteFifo32(node->Handle, i, pattern);
            uint32_t read = 0;
            KopReadFifo32(node->Handle, i, &read);
            if (read == pattern) continue;
            KopDebugPrint(kDiagTestFailLog,
                          "_VrexFifoPatternTest: DWORD %d ReadValue 0x%08x but expected 0x%08x. Rereading..\n", i,
                          read, pattern);
            // A mismatch gets one second read without a new write, so a single bad read is logged
            // but does not fail the test.
            KopReadFifo32(node->Handle, i, &read);
            if (read == pattern) continue;
            KopDebugPrint(kDiagTestFailLog,
                          "_VrexFifoPatternTest: DWORD %d ReadValue 0x%08x but expected 0x%08x. Failing..\n", i,
                          read, pattern);
            result = VREX_FIFO_TEST_FAILED;
            // Leaves the word loop only. The remaining patterns still run, and result keeps the
            // failure because nothing sets it back to success.
            break;
        }
    }
    return result;
}

uint32_t _VrexGenericTestFifo(VREX_ADAPTER_NODE* node, int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t size = KopGetFifoSize(node->Handle);
    KopDebugPrint(kDiagTestLog, "Entering generic FIFO test.\n");
    KopStopAdapter(node->Handle);
    // The size is divided by four because the pattern test counts 32-bit words: a size of 65536
    // gives 16384 words. The adapter was stopped before this and is not started again here, which
    // is left to the caller.
    return _VrexFifoPatternTest(node, size / 4, stop);
}

// Compares the checksum word stored at checksum_word with one computed afresh, and looks at the
// size word only when they agree. A checksum mismatch is therefore reported ahead of an
// unconfigured size. The adapter stays stopped on return.
uint32_t _VrexGenericTestEepromChecksum(VREX_ADAPTER_NODE* node, uint32_t checksum_word) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KopStopAdapter(node->Handle);
    uint16_t stored = 0;
    KopReadEeprom16(node->Handle, checksum_word, &stored);
    uint16_t computed = 0;
    KopCalculateEepromChecksum(node->Handle, &computed);
    if (stored != computed) return VREX_EEPROM_TEST_FAILED;
    uint32_t status = KopVerifyEepromSizeWord(node->Handle);
    // An adapter that does not implement the size check still passes; any other failure status
    // means the EEPROM counts as unconfigured.
    if (status != KOP_SUCCESS && status != KOP_NOT_IMPLEMENTED) return VREX_EEPROM_UNCONFIGURED;
    return KOP_SUCCESS;
}

// Resets the adapter and the link, then measures the milliseconds until a link comes up that also
// stays up. It makes up to five tries; a poll without link ends the test at once, while a link
// that drops starts another try. The failure value is returned in all other cases, including a
// null node.
uint32_t _VrexGenericTestTimeToLink(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, int32_t* stop,
                                    uint32_t time_limit_ms) {
    auto* own = static_cast<KOP_LINK_SETTINGS*>(KOP_ALLOCATE(sizeof(KOP_LINK_SETTINGS)));
    KopDebugPrint(kDiagTestLog, "\nBeginning Time To Link Test\n");
    uint32_t result = kDiagTestFailedLink;
    int32_t local_stop = 0;
    // A private flag that stays zero stands in for a missing one, so the poll below gets a valid
    // pointer either way.
    if (stop == nullptr) stop = &local_stop;
    if (node != nullptr && own != nullptr) {
        KopDebugPrint(kDiagTestLog, "Resetting Adapter\n");
        KopResetAdapter(node->Handle);
        KOP_LINK_SETTINGS* settings = link_settings;
        // Settings from the caller take precedence. Otherwise the adapter's current ones are read
        // into the local structure, whose Size is filled in before the query.
        if (settings == nullptr) {
            own->Size = sizeof(KOP_LINK_SETTINGS);
            KopGetLinkSettings(node->Handle, own);
            settings = own;
        }
        // Taken once, ahead of the tries, so when a link flops the time spent on earlier tries
        // counts towards the final result.
        uint64_t start = KopGetTimeStamp();
        KopDebugPrint(kDiagTestLog, "Resetting Link on Adapter\n");
        KopResetLink(node->Handle, settings, nullptr);
        for (uint32_t loop = 1; loop <= 5; ++loop) {
            KopDebugPrint(kDiagTestLog, "Starting main TTL Loop %d of 5 max\n", loop);
            KopDebugPrint(kDiagTestLog, "Polling for valid link");
            bool linked = _VrexPollForValidLink(node, stop, time_limit_ms);
            // Stamped straight after the poll, which keeps the seconds spent on the flop checks
            // below out of the measured time.
            uint64_t at_link = KopGetTimeStamp();
            if (!linked) {
                KopDebugPrint(kDiagTestFailLog, "No link obtained, failing test\n");
                break;
            }
            // The answer is dropped here; only the answers in the loop below decide whether the
            // link flopped.
            KopHasLinkChanged(node->Handle);
            bool flopped = false;
            for (uint32_t check = 1; check <= 5 && !flopped; ++check) {
                KopDebugPrint(kDiagTestLog, "Starting Link Flop Check loop %d of 5.\n", check);
                flopped = KopHasLinkChanged(node->Handle);
                // No wait follows the fifth check, so a steady link is watched over four gaps of
                // 600 ms, 2400 ms in all.
                if (!flopped && check < 5) KopDelayMilliseconds(600);
            }
            if (flopped) {
                KopDebugPrint(kDiagTestLog, "Link Flopped, restarting link check\n");
                continue;
            }
            KopDelayMilliseconds(600);
            KopDebugPrint(kDiagTestLog, "Link didn't flop, exiting with pass\n");
            uint64_t per_ms = KopGetTimeStampsPerMillisecond();
            // With 1000 stamps per millisecond, a difference of 2500000 gives 2500 ms. A rate of
            // zero would divide by zero, so it yields the failure value instead.
            result = per_ms != 0 ? static_cast<uint32_t>((at_link - start) / per_ms) : kDiagTestFailedLink;
            break;
        }
    }
    KOP_FREE(own);
    KopDebugPrint(kDiagTestLog, "Time To Link Test ending returning %d milliseconds\n", static_cast<int32_t>(result));
    return result;
}

// Hands the call to the node's table slot. An empty slot is reported as KOP_NOT_IMPLEMENTED, so
// callers can tell an adapter without this test from a failed one. The slot takes a 16-bit length,
// so data_length must not exceed 65535.
uint32_t VrexLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                      uint32_t data_length, uint8_t* data, int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    if (node->Functions.VrexFuncLoopback == nullptr) return KOP_NOT_IMPLEMENTED;
    return node->Functions.VrexFuncLoopback(node, parameters, link_settings, static_cast<uint16_t>(data_length), data,
                                            stop);
}

// Same pattern as VrexLoopback: a null node is refused, an empty slot gives KOP_NOT_IMPLEMENTED,
// and otherwise the slot's own status is returned unchanged.
uint32_t VrexSetupExternalLoopback(VREX_ADAPTER_NODE* node, uint32_t setup, VREX_TXRX_PARAMETERS* parameters,
                                   VREX_TXRX_ADAPTER_ENTRY* list) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    if (node->Functions.VrexFuncSetupExternalLoopback == nullptr) return KOP_NOT_IMPLEMENTED;
    return node->Functions.VrexFuncSetupExternalLoopback(node, setup, parameters, list);
}

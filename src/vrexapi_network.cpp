// The network tests against a responder: at the current settings, repeated while no responder
// answers, and once at every speed the adapter can link at.
#include "vrexengine_i.h"
#include "vrexops.h"
#include "vrexpeer_i.h"

namespace {

constexpr uint32_t kVrexNetRuns = 3;
constexpr uint32_t kVrexNetDefaultFrames = 20000;
// Counts repeats after the first transmission, so a single VrexNetworkTest call makes at most 1 +
// 5 = 6 transmissions.
constexpr uint32_t kVrexNetRepeats = 5;
constexpr uint32_t kVrexNetLastRepeatWaitMs = 3000;
constexpr uint64_t kVrexNetFormat = 0xFF020001;
constexpr uint32_t kVrexNetFrames = 5000;
constexpr uint32_t kVrexNetCapabilityNone = 0xFFFF;
// Clears the bits 0x8000, 0x40 and 0x10. None of them has a row in kVrexNetSpeeds.
constexpr uint32_t kVrexNetCapabilityKept = 0xFFFF7FAF;
constexpr uint32_t kVrexNetFamily100G = 7;
constexpr uint8_t kVrexNetDongleNo10G = 0x11;
constexpr uint32_t kVrexNet10G = 0x80;

// Frames is used only when the caller passes a count of 0. Line is used directly as a print
// format, so it needs exactly one %d.
struct VrexNetSpeed {
    uint32_t Bit;
    uint32_t Frames;
    const char* Line;
};

// The table order is the order in which speeds are tested, and a failing speed ends the run, so
// later rows may never be reached.
constexpr VrexNetSpeed kVrexNetSpeeds[] = {
    {0x1, 2000, "Network test linking at 10 mbit half sending %d packets\n"},
    {0x2, 2000, "Network test linking at 10 mbit full sending %d packets\n"},
    {0x4, 5000, "Network test linking at 100 mbit half sending %d packets\n"},
    {0x8, 5000, "Network test linking at 100 mbit full sending %d packets\n"},
    {0x20, 15000, "Network test linking at 1gb full sending %d packets\n"},
    {0x400, 15000, "Network test linking at 2.5 gb full sending %d packets\n"},
    {0x800, 15000, "Network test linking at 2.5 gb full sending %d packets\n"},
    {0x80, 15000, "Network test linking at 10 gb full sending %d packets\n"},
    {0x100, 30000, "Network test linking at 20 gb full sending %d packets\n"},
    {0x200, 60000, "Network test linking at 40 gb full sending %d packets\n"},
    {0x1000, 30000, "Network test linking at 25 gb full sending %d packets\n"},
    {0x2000, 60000, "Network test linking at 50 gb full sending %d packets\n"},
    {0x4000, 120000, "Network test linking at 100 gb full sending %d packets\n"},
};

const char* VrexNetText(uint32_t status) {
    const char* text = KopGetStatusText(status);
    // The result goes to a %s, for which a null pointer is not allowed, so a status without text
    // becomes an empty string.
    return text != nullptr ? text : "";
}

}  // namespace

// Starts the adapter, looks for a responder, then transmits to it in lock step. A failed search
// skips the transmission and its status is returned, but the adapter is stopped either way.
uint32_t VrexNetworkTest(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, uint32_t frames, uint8_t retry,
                         int32_t* stop) {
    if (node == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t count = frames != 0 ? frames : kVrexNetDefaultFrames;
    _VrexStartAdapterForTest(node, nullptr, link_settings, 1);
    // The state is 3 during the search and moves to 4 only once a responder has been found.
    node->TestState = 3;
    uint8_t responder[6] = {};
    uint32_t status = _VrexFindResponder(node, responder, link_settings, stop);
    if (status == KOP_SUCCESS) {
        node->TestState = 4;
        status = _VrexTransmitToResponderLockStep(node, count, nullptr, 0, nullptr, kVrexNetFormat, responder, stop);
        // Only a missing reply is worth repeating, and only if the caller allows it. Success or a
        // different error ends the loop at once.
        for (uint32_t repeat = 0; status == VREX_EXPECTED_PACKET_NOT_RECEIVED && retry != 0; ++repeat) {
            // The repeats run with values 0 to 4. At 5 the loop ends and the last missing-packet
            // status is returned.
            if (repeat == kVrexNetRepeats) break;
            // Each repeat restarts the adapter but keeps the responder address already found, so
            // there is no second search.
            _VrexStartAdapterForTest(node, nullptr, link_settings, 1);
            // Applies when repeat is 4: the last try waits three seconds after the restart before
            // it transmits.
            if (repeat == kVrexNetRepeats - 1) KopDelayMilliseconds(kVrexNetLastRepeatWaitMs);
            status =
                _VrexTransmitToResponderLockStep(node, count, nullptr, 0, nullptr, kVrexNetFormat, responder, stop);
        }
    }
    KopStopAdapter(node->Handle);
    return status;
}

uint32_t VrexRunNetworkTest(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    uint32_t status = VREX_RESPONDER_NOT_FOUND;
    for (uint32_t attempt = 0; attempt < kVrexNetRuns; ++attempt) {
        status = VrexNetworkTest(node, link_settings, kVrexNetFrames, 1, stop);
        // Only a missing responder leads to another attempt. A null node or stop flag comes back
        // as KOP_INVALID_PARAMETER on the first attempt, so the reset below never sees a null
        // node.
        if (status != VREX_RESPONDER_NOT_FOUND) return status;
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Iteration %d result = %x\n", static_cast<int>(attempt), status);
        KopResetAdapter(node->Handle);
    }
    return VREX_RESPONDER_NOT_FOUND;
}

uint32_t VrexMultiSpeedNetworkTest(VREX_ADAPTER_NODE* node, uint32_t frames, uint8_t retry, int32_t* stop) {
    if (node == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    KOP_LINK_SETTINGS remembered{};
    remembered.Size = sizeof(remembered);
    // Taken before a speed is changed, because both ways out of the speed loop reset the link to
    // these settings.
    KopGetLinkSettings(node->Handle, &remembered);
    uint32_t capabilities = 0;
    KopGetLinkCapabilities(node->Handle, &capabilities);
    // The value 0xFFFF is treated as no capabilities at all. It has to be compared before the mask
    // below alters it.
    if (capabilities == kVrexNetCapabilityNone) capabilities = 0;
    capabilities &= kVrexNetCapabilityKept;
    KOP_LINK_SETTINGS test{};
    uint32_t status = VrexGetDefaultLinkSettings(node, &test);
    // No link setting has been changed at this point, so there is nothing to restore on this exit
    // or on the one after the dongle read.
    if (status != KOP_SUCCESS) return status;

    if (KopGetAdapterFamily(node->Handle) == kVrexNetFamily100G) {
        uint8_t dongle = 0;
        status = KopReadI2CEeprom8(node->Handle, 0, &dongle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Could not get dongle type.\n");
            return status;
        }
        // The dongle type takes one speed away from the adapter's own list: capabilities of 0x4080
        // become 0x4000, and the 10 Gb row is skipped.
        if (dongle == kVrexNetDongleNo10G) capabilities &= ~kVrexNet10G;
    }

    // If no row matches the capabilities, the loop does nothing and the KOP_SUCCESS from the
    // default settings is returned.
    for (const VrexNetSpeed& speed : kVrexNetSpeeds) {
        if ((capabilities & speed.Bit) == 0) continue;
        capabilities &= ~speed.Bit;
        // Just one speed is advertised, so the link can be compared with exactly this bit after
        // the test.
        test.AutoNegAdvertisedSpeedDuplex = speed.Bit;
        if (speed.Bit == 0x400 || speed.Bit == 0x800) test.ForcedSpeedDuplex = speed.Bit;
        const uint32_t count = frames != 0 ? frames : speed.Frames;
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, speed.Line, static_cast<int>(count));
        status = VrexNetworkTest(node, &test, count, retry, stop);
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Network test result 0x%x (%s), checking link speed\n", status,
                      VrexNetText(status));
        KOP_LINK_STATE state{};
        state.Size = sizeof(state);
        KopGetLinkState(node->Handle, &state);
        // The speed check outranks the test result: if the link is at 0x20 while 0x80 was tested,
        // the function returns VREX_LINK_TEST_FAILED even when the frames got through.
        if (state.LinkSpeedDuplex != speed.Bit) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Adapter linked at 0x%x but expected 0x%x\n",
                          state.LinkSpeedDuplex, speed.Bit);
            KopResetLink(node->Handle, &remembered, nullptr);
            return VREX_LINK_TEST_FAILED;
        }
        // Leaves through the common exit below, where the remembered settings are restored and the
        // failure is printed.
        if (status != KOP_SUCCESS) break;
    }
    KopResetLink(node->Handle, &remembered, nullptr);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC_FAILURES, "Multispeed Test failed 0x%x (%s)\n", status, VrexNetText(status));
    }
    return status;
}

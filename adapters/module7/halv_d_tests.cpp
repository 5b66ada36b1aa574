// The 100G family's own diagnostic tests: the NVM checksum through the firmware, five registers,
// the loopback core and its variants, the MSI interrupt, the responder and time-to-link tests with
// the port's link events masked, and the receive check of the IPv4 header checksum.
#include "halv_d_tests.h"

#include <cstdio>

#include "halv_common.h"
#include "halv_i.h"
#include "halv_nvm.h"
#include "kop.h"
#include "kopdeviceids.h"
#include "vrexengine_i.h"
#include "vrexfeature_i.h"
#include "vrexops.h"
#include "vrexpeer_i.h"

namespace {

constexpr uint32_t kLogEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kLogProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kLogFailure = 0x900000;
constexpr uint32_t kLogAccess = 0x800000;
constexpr uint32_t kLogResult = 1;
constexpr uint32_t kLogRegisterPass = 0x200000;
constexpr uint32_t kLogRegisterFail = 0xB00000;

// Value for LoopbackMode in the link settings; the tests below write 0 there to leave loopback
// again.
constexpr uint32_t kMacLoopback = 1;
constexpr uint32_t kTestStateExternal = 2;

// ---- handle check ----

bool HandleValid(VREX_ADAPTER_NODE* node, const char* function, uint32_t line, bool short_text) {
    // The order matters: node is checked before its Handle is read, and the signature check runs
    // only on a handle that is not null.
    if (node != nullptr && node->Handle != nullptr && _KopVerifyAdapterHandleSignature(node->Handle, __FILE__, line))
        return true;
    if (short_text) {
        KopDebugPrintFileLine(kLogFailure, function, line, "Adapter handle is not valid.\n");
    } else {
        // This branch is also reached with a null node, so the handle is looked up only when there
        // is a node to read it from.
        KopDebugPrintFileLine(kLogFailure, function, line, "Adapter handle is not valid: %p, %p\n",
                              static_cast<void*>(node), node != nullptr ? static_cast<void*>(node->Handle) : nullptr);
    }
    return false;
}

// ---- register test ----

constexpr const char* kPrivateName = "<PRIVATE-NAME>";

// One register to check. A read-only entry passes when the value under Mask equals Expected, so
// Expected must not have bits outside Mask or the entry can never pass. A writable entry is judged
// by Write under Mask, and its Expected value is only printed.
struct RegisterEntry {
    uint32_t Offset;
    bool ReadOnly;
    uint32_t Mask;
    uint32_t Expected;
    uint32_t Write;
};

constexpr uint32_t kGenStateOffset = 0x88000;
// Tested from top to bottom. A new entry with ReadOnly false is really written on the adapter, so
// its Write value must be one the register can hold for a moment.
constexpr RegisterEntry kRegisters[] = {
    {0xB8100, true, 0x1, 0x1, 0},                    // PRTGEN_STATUS
    {0x9DA00, true, 0x1, 0x1, 0},                    // PFPCI_STATUS1
    {0x9DEC8, true, 0xFFFF, KOP_MAKER_VENDOR_ID, 0},  // GLPCI_VENDORID
    {0x1E30E0, true, 0x1, 0x1, 0},                   // PRTMAC_HSEC_CTL_RX_ENABLE
    {kGenStateOffset, false, 0xF, 0x0, 0xF},         // PFGEN_STATE
};

// The result goes straight into %s arguments, so a status without a text becomes an empty string
// instead of a null pointer.
const char* StatusText(uint32_t status) {
    const char* text = KopGetStatusText(status);
    return text != nullptr ? text : "";
}

// The writable entry: written, read back and restored. False when the test must end at once.
bool TestWritableRegister(KOP_ADAPTER_HANDLE handle, const RegisterEntry& entry, uint32_t entry_value, bool* passed) {
    // The whole 32-bit register is replaced by Write, not just the bits under Mask; entry_value,
    // read by the caller beforehand, is what undoes this.
    uint32_t status = _KopHalvWriteMacRegister32(handle, entry.Offset, entry.Write);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogRegisterFail, "Cannot write register '%s' (0x%08X): %s\n", kPrivateName, entry.Offset,
                      StatusText(status));
        return false;
    }
    uint32_t written = 0;
    status = _KopHalvReadMacRegister32(handle, entry.Offset, &written);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogRegisterFail, "Cannot read register '%s' (0x%08X) after write: %s\n", kPrivateName,
                      entry.Offset, StatusText(status));
        // The write did go through, so the entry value is put back even though the test ends here.
        // The result of this write is not looked at, since the test is already reported as failed.
        _KopHalvWriteMacRegister32(handle, entry.Offset, entry_value);
        return false;
    }
    // The register is restored before the comparison, so a mismatch does not leave the test value
    // behind. The comparison then looks at masked bits only: with Mask and Write both 0xF, a
    // read-back of 0x1F passes because 0x1F & 0xF is 0xF.
    status = _KopHalvWriteMacRegister32(handle, entry.Offset, entry_value);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kLogRegisterFail, "Cannot restore value 0x%08X of register '%s' (0x%08X): %s\n", entry_value,
                      kPrivateName, entry.Offset, StatusText(status));
        return false;
    }
    *passed = (written & entry.Mask) == (entry.Write & entry.Mask);
    KopDebugPrint(*passed ? kLogRegisterPass : kLogRegisterFail,
                  "Result of test of register '%s' (0x%08X): %s - READ ON ENTRY: 0x%08X / EXPECTED: 0x%08X / WRITE: "
                  "0x%08X / WRITTEN: 0x%08X\n",
                  kPrivateName, entry.Offset, *passed ? "OK" : "FAILED", entry_value, entry.Expected, entry.Write,
                  written);
    // True means that the test could be carried out, not that it passed: a mismatch comes back as
    // true with *passed false, and the caller goes on to its next entry.
    return true;
}

// ---- external loopback ----

// The speeds the test runs, in order, with their counts in the caller's record.
struct ExternalSpeed {
    // Stored as the only advertised speed while this entry runs.
    uint32_t Bit;
    // A pointer to member, so one loop can read each speed's count from the caller's record by
    // table index.
    uint32_t VREX_SPEED_PACKET_COUNTS::*Count;
};
// The 10G entry must stay first: the external loopback test drops 10G for one module type by
// clearing counts[0]. The other entries are reached by loop index only.
constexpr ExternalSpeed kExternalSpeeds[] = {
    {0x80, &VREX_SPEED_PACKET_COUNTS::Speed10G},   {0x100, &VREX_SPEED_PACKET_COUNTS::Speed0x100},
    {0x1000, &VREX_SPEED_PACKET_COUNTS::Speed25G}, {0x200, &VREX_SPEED_PACKET_COUNTS::Speed40G},
    {0x2000, &VREX_SPEED_PACKET_COUNTS::Speed50G}, {0x4000, &VREX_SPEED_PACKET_COUNTS::Speed100G},
};
constexpr uint32_t kExternalSpeedCount = sizeof(kExternalSpeeds) / sizeof(kExternalSpeeds[0]);
constexpr uint8_t kModuleIdentifierSkips10G = 17;

// The message buffer arrives as an address in a 64-bit integer, and 0 means that the caller wants
// no text. The buffer must hold VREX_HALV_MESSAGE_SIZE bytes; a longer text is cut there and still
// terminated.
void SetMessage(uint64_t message, const char* text) {
    if (message == 0) return;
    auto* out = reinterpret_cast<char*>(static_cast<uintptr_t>(message));
    std::snprintf(out, VREX_HALV_MESSAGE_SIZE, "%s", text);
}

// ---- MSI test ----

constexpr uint32_t kCauseRegister = 0x16CA00;  // PFINT_ICR0
constexpr uint32_t kDynControl0 = 0x160000;    // PFINT_DYN_CTL0
constexpr uint32_t kCauseFired = 1u << 0;
constexpr uint32_t kCauseSoftware = 1u << 31;
// Leaves out bits 0, 1 and 31. A cause of 0x80000001 therefore has no bit in this mask, while
// 0x80000005 does, through bit 2.
constexpr uint32_t kCauseOthers = 0x7FFFFFFC;  // bits 2-30
constexpr uint32_t kCauseIgnored = 0x3;
constexpr uint32_t kMsiMessageData = 0xBEEF;
// With the one-second delay after each poll without link, the wait lasts about 30 seconds at most,
// plus the time of the calls.
constexpr uint32_t kLinkPolls = 30;
constexpr uint16_t kNoMedia = 0xFFFF;

// ---- event mask ----

constexpr uint16_t kLinkEventsMasked = 0xFFFD;

// Sends the mask for the port numbered by the handle's PF id. The node must not be null, which
// both callers check first. A handle without an opened family state gives
// KOP_ADAPTER_HANDLE_INVALID, and any firmware error becomes KOP_ADMIN_QUEUE_COMMAND_FAILED.
// Callers pass 0xFFFD, which is every bit but bit 1, before their run and 0 after it.
uint32_t SetEventMask(VREX_ADAPTER_NODE* node, uint16_t mask) {
    KopHalvFamilyState* state = _KopHalvGetOpenedFamilyState(node->Handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const auto port = static_cast<uint8_t>(_KopHalvGetPfId(node->Handle));
    return halv_aq_set_event_mask(&state->Hw, port, mask, nullptr) == HALV_SUCCESS ? KOP_SUCCESS
                                                                                  : KOP_ADMIN_QUEUE_COMMAND_FAILED;
}

// ---- IPv4 check ----

constexpr uint32_t kRxStatusValid = 1u << 1;  // the descriptor's checksum indications are meaningful

}  // namespace

// Takes the tools queue first and flash ownership second, validates the checksum, then releases
// both in the opposite order. Each exit after the queue is taken has to release it.
uint32_t _VrexHalvTestEeprom(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kLogEntry, "Entering %s\n", __func__);
    if (!HandleValid(node, __func__, __LINE__, false)) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopHalvFamilyState* state = _KopHalvGetOpenedFamilyState(handle);
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    if (_KopHalvAcquireToolsAq(handle) != KOP_SUCCESS) {
        KopDebugPrintFileLine(kLogFailure, __func__, __LINE__, "Cannot aquire Tools Q.\n");
        return VREX_EEPROM_TEST_FAILED;
    }
    bool taken = false;
    // Ownership that is already held is used as it is and not released at the end, so the holder
    // still has it after the test. Only ownership taken here sets taken.
    if (state->FlashOwnershipHeld != 1) {
        if (KopAcquireFlashOwnership(handle, 0) != KOP_SUCCESS) {
            KopDebugPrintFileLine(kLogFailure, __func__, __LINE__, "ERROR: Failed to acquire flash ownership\n");
            _KopHalvReleaseToolsAq(handle);
            // A different status from a bad checksum: the flash could not be reached, so nothing
            // was validated.
            return KOP_STATUS_NOT_SET;
        }
        taken = true;
    }
    uint32_t status = KOP_SUCCESS;
    const int32_t result = halv_nvm_validate_checksum(&state->Hw);
    if (result != HALV_SUCCESS) {
        KopDebugPrintFileLine(kLogFailure, __func__, __LINE__, "Checksum validation failed. Error: %s.\n",
                              _KopHalvStatusToString(result));
        // Recorded rather than returned, so that the releases below still run.
        status = VREX_EEPROM_TEST_FAILED;
    }
    if (taken) {
        KopDebugPrintFileLine(kLogProgress, __func__, __LINE__, "Releasing FLASH ownership\n");
        KopReleaseFlashOwnership(handle);
    }
    _KopHalvReleaseToolsAq(handle);
    return status;
}

// Runs through the table and reports the offset of the register tested last, which need not be the
// one that failed: if the first entry mismatches and the rest can be tested, the caller gets
// 0x88000, the last entry. The stop flag is not used, so a run cannot be cut short through it.
uint32_t _VrexHalvTestAdapterRegisters(VREX_ADAPTER_NODE* node, uint32_t* last_register, int32_t* /*stop*/) {
    KopDebugPrint(kLogEntry, "Entering %s\n", __func__);
    if (!HandleValid(node, __func__, __LINE__, false)) return KOP_INVALID_PARAMETER;
    if (last_register == nullptr) {
        KopDebugPrintFileLine(kLogFailure, __func__, __LINE__, "LastRegisterTested cannot be NULL!\n");
        return KOP_INVALID_PARAMETER;
    }
    KOP_ADAPTER_HANDLE handle = node->Handle;
    bool all_passed = true;
    for (const RegisterEntry& entry : kRegisters) {
        *last_register = entry.Offset;
        uint32_t value = 0;
        const uint32_t status = _KopHalvReadMacRegister32(handle, entry.Offset, &value);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kLogRegisterFail, "Cannot read register '%s' (0x%08X): %s\n", kPrivateName, entry.Offset,
                          StatusText(status));
            all_passed = false;
            // An unreadable register fails the test as a whole, but the remaining entries are
            // still tested and logged.
            continue;
        }
        bool passed = false;
        if (entry.ReadOnly) {
            // Only the bits under Mask count. For the vendor id entry, whose Mask is 0xFFFF, the
            // upper half of the register may hold anything.
            passed = (value & entry.Mask) == entry.Expected;
            KopDebugPrint(passed ? kLogRegisterPass : kLogRegisterFail,
                          "Result of test of register '%s' (0x%08X): %s - READ: 0x%08X - EXPECTED: 0x%08X\n",
                          kPrivateName, entry.Offset, passed ? "OK" : "FAILED", value, entry.Expected);
        } else if (!TestWritableRegister(handle, entry, value, &passed)) {
            // A write, read-back or restore that failed ends the test here, with the offset of
            // this entry left in *last_register.
            return VREX_REGISTER_TEST_FAILED;
        }
        all_passed = all_passed && passed;
    }
    // Only a full pass goes beyond this line and replaces the offset with 0xFFFFFFFF, which
    // matches no table entry.
    if (!all_passed) return VREX_REGISTER_TEST_FAILED;
    *last_register = 0xFFFFFFFF;
    return KOP_SUCCESS;
}

// The common path of the loopback tests in this family: callers put the mode and speed into the
// settings, and this passes them to the library's core.
uint32_t _VrexHalvLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                           uint16_t packet_type, uint8_t* data, int32_t* stop) {
    KopDebugPrint(kLogEntry, "Entering %s\n", __func__);
    // link_settings and data are passed on unchecked, and the external loopback test does hand
    // over null data. stop has to be a real pointer, even for a caller that never sets it.
    if (node == nullptr || parameters == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    // Broadcast frames (own address in switch loopback); a retry goes on from the frames received.
    return _VrexRunLoopbackCore(node, parameters, link_settings, packet_type, data, stop,
                                {true, false, kLogProgress, kLogFailure});
}

// Starts the adapter, runs the loopback core in the mode asked for, then resets the link with
// loopback off and stops the adapter. The return value is that of the loopback run.
uint32_t _VrexHalvTestLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                               KOP_LINK_SETTINGS* link_settings, uint16_t packet_type, uint8_t* data, int32_t* stop,
                               uint32_t loopback_mode) {
    KopDebugPrint(kLogEntry, "Entering %s\n", __func__);
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopClearAdapterStatistics(handle);
    if (KopStartAdapter(handle) != KOP_SUCCESS) {
        KopDebugPrint(kLogFailure, "Start adapter failed.");
        return VREX_LOOPBACK_FAILED;
    }
    KOP_LINK_SETTINGS current{};
    // A caller's record is used directly, not copied, so its LoopbackMode is overwritten and is 0
    // on return whatever it held before.
    KOP_LINK_SETTINGS* settings = link_settings;
    if (settings == nullptr) {
        // Size is filled in before the query, as for each link settings record that this code
        // creates.
        current.Size = sizeof(current);
        KopGetLinkSettings(handle, &current);
        settings = &current;
    }
    settings->LoopbackMode = loopback_mode;
    const uint32_t status = _VrexHalvLoopback(node, parameters, settings, packet_type, data, stop);
    // Must come before the reset below, which applies this same record; otherwise the port would
    // be put back into loopback.
    settings->LoopbackMode = 0;
    // Failures from here on are only logged, so a cleanup problem does not hide the result of the
    // loopback run.
    if (KopResetLink(handle, settings, nullptr) != KOP_SUCCESS) KopDebugPrint(kLogFailure, "Reset link after test failed.");
    if (KopStopAdapter(handle) != KOP_SUCCESS) KopDebugPrint(kLogFailure, "Stop adapter after test failed.");
    return status;
}

// Switches the port to MAC loopback with a link reset, runs the core and resets the link again
// with the settings read on entry. Unlike the test above, it neither starts nor stops the adapter
// itself.
uint32_t _VrexHalvTestMacLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  KOP_LINK_SETTINGS* link_settings, uint16_t packet_type, uint8_t* data,
                                  int32_t* stop) {
    KopDebugPrint(kLogEntry, "Entering %s\n", __func__);
    if (!HandleValid(node, __func__, __LINE__, false)) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopDebugPrintFileLine(kLogProgress, __func__, __LINE__, "Performing MAC Loopback test\n");
    KOP_LINK_SETTINGS saved{};
    saved.Size = sizeof(saved);
    uint32_t status = KopGetLinkSettings(handle, &saved);
    if (status != KOP_SUCCESS)
        KopDebugPrintFileLine(kLogFailure, __func__, __LINE__, "Failed to get Link Settings: %s\n", StatusText(status));
    // A second copy, so that setting the loopback mode for a caller without settings does not
    // alter saved, which is needed for the way back.
    KOP_LINK_SETTINGS own = saved;
    KOP_LINK_SETTINGS* settings = link_settings != nullptr ? link_settings : &own;
    settings->LoopbackMode = kMacLoopback;
    status = KopResetLink(handle, settings, nullptr);
    if (status != KOP_SUCCESS) {
        KopDebugPrintFileLine(kLogFailure, __func__, __LINE__, "Failed to enable MAC Loopback: %s\n",
                              StatusText(status));
        // settings may be the caller's record, so it is taken out of loopback on this path too.
        // The link then gets the settings read on entry, since the failed reset may have changed
        // part of its state.
        settings->LoopbackMode = 0;
        KopResetLink(handle, &saved, nullptr);
        return VREX_MAC_LOOPBACK_TEST_FAILED;
    }
    const uint32_t result = _VrexHalvLoopback(node, parameters, settings, packet_type, data, stop);
    if (result != KOP_SUCCESS)
        KopDebugPrintFileLine(kLogFailure, __func__, __LINE__, "Loopback test failes: %s\n", StatusText(result));
    // Both records are cleared: settings because the caller may go on using it, saved because the
    // next reset applies it and must end loopback even if the port was in that mode on entry.
    settings->LoopbackMode = 0;
    saved.LoopbackMode = 0;
    status = KopResetLink(handle, &saved, nullptr);
    // No link is accepted here: once loopback is off, a port with nothing connected has no partner
    // to bring the link up, and that says nothing about the test.
    if (status != KOP_SUCCESS && status != KOP_ADAPTER_HAS_NO_LINK)
        KopDebugPrintFileLine(kLogFailure, __func__, __LINE__, "Failed to disable MAC Loopback: %s\n",
                              StatusText(status));
    return result;
}

// Runs the loopback core once per speed that has a packet count, advertising that speed alone, and
// stops at the first failure. With 100 packets for 25G and 50 for 100G, it runs 100 packets with
// 0x1000 advertised, then 50 with 0x4000, and skips the other speeds.
uint32_t _VrexHalvTestExternalLoopback(VREX_ADAPTER_NODE* node, void* parameters, uint64_t message, int32_t* stop) {
    KopDebugPrint(kLogEntry, "Entering %s\n", __func__);
    if (!HandleValid(node, __func__, __LINE__, true)) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopDebugPrintFileLine(kLogProgress, __func__, __LINE__, "Performing External Loopback test\n");
    if (parameters == nullptr) {
        KopDebugPrintFileLine(kLogFailure, __func__, __LINE__, "Loopback parameters are not passed to function.\n");
        return KOP_INVALID_PARAMETER;
    }
    // The untyped pointer must lead to a VREX_SPEED_PACKET_COUNTS record; nothing here can verify
    // that. The counts are copied out, so dropping 10G below does not change the caller's record.
    const auto& record = *static_cast<const VREX_SPEED_PACKET_COUNTS*>(parameters);
    uint32_t counts[kExternalSpeedCount] = {};
    bool any = false;
    for (uint32_t k = 0; k < kExternalSpeedCount; ++k) {
        counts[k] = record.*kExternalSpeeds[k].Count;
        any = any || counts[k] != 0;
    }
    if (!any) {
        KopDebugPrintFileLine(kLogFailure, __func__, __LINE__,
                              "Incorrect number of packets set for all supported speeds");
        return KOP_INVALID_PARAMETER;
    }
    KOP_DEVICE_IDS ids{};
    if (KopGetAdapterDeviceIds(handle, &ids) != KOP_SUCCESS) {
        KopDebugPrintFileLine(kLogFailure, __func__, __LINE__, "Could not read vendor information.\n");
        return KOP_INVALID_PARAMETER;
    }
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(ids.VendorId, ids.DeviceId);
    // A device without a table row counts as one that has a module, so its module is read below.
    // The null check has to stay in front of the uses of row.
    const bool no_module = row != nullptr && row->Module == 7 && (row->HalvFlags & KOP_HALV_ID_NO_MODULE) != 0;
    if (!no_module) {
        uint8_t identifier = 0;
        if (KopReadI2CEeprom8(handle, 0, &identifier) != KOP_SUCCESS) {
            KopDebugPrintFileLine(kLogFailure, __func__, __LINE__, "Could not read dongle type.\n");
            return KOP_INVALID_PARAMETER;
        }
        // Byte 0 of the module's EEPROM decides; index 0 is the 10G entry of the speed table.
        if (identifier == kModuleIdentifierSkips10G) counts[0] = 0;
    }
    // Emptied once the arguments and the module have been checked, so a successful run leaves an
    // empty text. The error returns above leave the buffer untouched.
    if (message != 0) reinterpret_cast<char*>(static_cast<uintptr_t>(message))[0] = '\0';

    // A local record, so the packet count set for each speed does not carry over into other tests.
    VREX_TXRX_PARAMETERS run = _VrexBuiltInLoopbackRecord();
    run.IgnoreLinkStatus = 0;
    KOP_LINK_SETTINGS settings{};
    settings.Size = sizeof(settings);
    const uint32_t got = KopGetLinkSettings(handle, &settings);
    if (got != KOP_SUCCESS)
        KopDebugPrintFileLine(kLogFailure, __func__, __LINE__, "Failed to get Link Settings: %s\n", StatusText(got));
    settings.AutoNegEnabled = 1;
    settings.FamilyFlag = 1;  // wait for auto-negotiation
    settings.LoopbackMode = 0;
    // Taken before the loop narrows the advertised speeds, so the reset at the end does not apply
    // the last tested speed.
    const KOP_LINK_SETTINGS entry = settings;
    uint32_t result = KOP_SUCCESS;
    // The second condition ends the loop after a failure, so the message buffer holds the text of
    // that one failure.
    for (uint32_t k = 0; k < kExternalSpeedCount && result == KOP_SUCCESS; ++k) {
        if (counts[k] == 0) continue;
        settings.AutoNegAdvertisedSpeedDuplex = kExternalSpeeds[k].Bit;
        run.PacketsToSend = counts[k];
        node->TestState = kTestStateExternal;
        const uint32_t status = _VrexHalvLoopback(node, &run, &settings, 0, nullptr, stop);
        if (status != KOP_SUCCESS) {
            KopDebugPrintFileLine(kLogFailure, __func__, __LINE__, "External Loopback test failes: %s\n",
                                  StatusText(status));
            SetMessage(message, StatusText(status));
            result = VREX_TRANSCEIVER_LOOPBACK_TEST_FAILED;
        }
    }
    // Each step advertised a single speed: the port gets back the settings it had.
    if (got == KOP_SUCCESS) {
        // KopResetLink takes a pointer to a record it may modify, so it gets a copy of the
        // constant one.
        KOP_LINK_SETTINGS restore = entry;
        KopResetLink(handle, &restore, nullptr);
    }
    return result;
}

// Resets the adapter, waits for the link to settle, points the MSI capability at a message page,
// triggers an interrupt and judges the result by the control and cause registers. Settling first
// matters because a link change during the test can add a cause of its own and fail it.
uint32_t _VrexHalvTestAdapterInterrupt(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(kLogEntry, "Entering %s\n", __func__);
    if (node == nullptr) {
        KopDebugPrint(kLogFailure, "ERROR: Invalid parameter.\n");
        return VREX_INTERRUPT_TEST_FAILED;
    }
    KOP_ADAPTER_HANDLE handle = node->Handle;
    uint32_t cause = 0;
    // Reading this register is expected to clear it, as the last check of this test demands, so
    // the read drops old causes and its value is not used.
    KopReadMacRegister32(handle, kCauseRegister, &cause);
    KopDebugPrint(kLogProgress, "Resetting Adapter to put into known state.\n");
    KopResetAdapter(handle);

    KOP_LINK_STATE link{};
    link.Size = sizeof(link);
    if (KopGetLinkState(handle, &link) != KOP_SUCCESS) {
        KopDebugPrint(kLogFailure, "ERROR: Failed to get link state in Interrupt test.\n");
        KopStopAdapter(handle);
        return VREX_INTERRUPT_TEST_FAILED;
    }
    // Without media the link cannot come up, so the wait is skipped.
    if (link.MediaType != kNoMedia) {
        bool up = false;
        // Stops as soon as the link is up: a link found on the third poll costs two one-second
        // delays. Running out of polls is only logged, and the test goes on.
        for (uint32_t poll = 1; poll <= kLinkPolls && !up; ++poll) {
            KopDebugPrint(kLogProgress, "Retry #%d out of %d\n", static_cast<int>(poll), static_cast<int>(kLinkPolls));
            if (KopGetLinkState(handle, &link) != KOP_SUCCESS) {
                KopDebugPrint(kLogFailure,
                              "ERROR: Failed to get link state after adapter reset in Interrupt test.\n");
                KopStopAdapter(handle);
                return VREX_INTERRUPT_TEST_FAILED;
            }
            up = link.LinkEstablished != 0;
            if (!up) KopDelayMilliseconds(1000);
        }
        KopDebugPrint(kLogProgress, up ? "Link established after link reset in Interrupt test.\n"
                                       : "Link was not established after adapter reset in Interrupt test. The test "
                                         "may fail if the link goes up during test.\n");
    }
    // Read once more to drop the causes that the reset and the link coming up have left behind.
    KopReadMacRegister32(handle, kCauseRegister, &cause);
    VrexAllocateMsiXVectors(node);
    uint32_t status = KOP_SUCCESS;
    // The outcome of the allocation is judged by these two fields. There is no early return,
    // because the vectors must still be freed and the adapter stopped below.
    if (node->MsiMessagePage == nullptr || node->MsiCapabilityOffset == 0) {
        KopDebugPrint(kLogFailure, "MSI test is unsupported.\n");
        status = VREX_INTERRUPT_TEST_FAILED;
    } else {
        uint32_t saved_msi = 0;
        _VrexSetPciExpressInterruptMode(node, true, true, &saved_msi, nullptr);
        // Configuration space is addressed here in 32-bit words, while the capability offset is in
        // bytes. The added 1 steps over the capability's header word. For an offset of 0x50 this
        // is 0x50 / 4 + 1 = 21, so words 21, 22 and 23 receive the low address, the high address
        // and the message data.
        const uint32_t first = node->MsiCapabilityOffset / 4 + 1;
        const uint32_t values[3] = {static_cast<uint32_t>(node->MsiMessagePhysical),
                                    static_cast<uint32_t>(node->MsiMessagePhysical >> 32), kMsiMessageData};
        uint32_t saved[3] = {};
        for (uint32_t k = 0; k < 3; ++k) {
            // Each word is saved before it is overwritten, so that the loop after the checks can
            // put it back.
            KopReadPciConfig32(node->Location, first + k, &saved[k]);
            KopWritePciConfig32(node->Location, first + k, values[k]);
        }
        const char* failure = nullptr;
        // The two writes differ in bit 2 (1, then 5), and each gets 10 ms to take effect before
        // the registers are read.
        KopWriteMacRegister32(handle, kDynControl0, 1);
        KopDelayMilliseconds(10);
        KopWriteMacRegister32(handle, kDynControl0, 5);
        KopDelayMilliseconds(10);
        uint32_t control = 0;
        KopReadMacRegister32(handle, kDynControl0, &control);
        cause = 0;
        KopReadMacRegister32(handle, kCauseRegister, &cause);
        uint32_t after = 0;
        // The first check that fails decides the message. To pass, the control register must read
        // 0, and the cause must have bits 0 and 31 set and bits 2-30 clear; bit 1 is ignored. So
        // 0x80000001 and 0x80000003 get through, 0x80000000 counts as no interrupt fired, and
        // 0x00000001 as an unknown cause.
        if (control != 0) {
            failure = "MSI Interrupt Test: Failed. PFINT_DYN_CTL0 register should be cleared by HW.\n";
        } else if ((cause & kCauseFired) == 0) {
            failure = "MSI Interrupt Test: Failed. No interrupt was fired.\n";
        } else if ((cause & ~kCauseIgnored & kCauseOthers) != 0) {
            KopDebugPrint(kLogFailure,
                          "MSI Interrupt Test: Failed. There is interrupt which should not be fired, interrupt "
                          "flags: 0x%X.\n",
                          cause);
            // Set here directly, because this message carries the cause value and cannot go
            // through the plain failure text.
            status = VREX_INTERRUPT_TEST_FAILED;
        } else if ((cause & kCauseSoftware) == 0) {
            // The comma expression reads the cause register a second time, and only once the
            // earlier checks have passed. Anything left above bits 0 and 1 means that the first
            // read did not clear it.
            failure = "MSI Interrupt Test: Failed. Unknown interrupt cause.\n";
        } else if (KopReadMacRegister32(handle, kCauseRegister, &after), (after & ~kCauseIgnored) != 0) {
            failure = "MSI Interrupt Test: Failed. PFINT_ICR0 register should be cleared after read.\n";
        }
        if (failure != nullptr) {
            KopDebugPrint(kLogFailure, "%s", failure);
            status = VREX_INTERRUPT_TEST_FAILED;
        }
        // Runs for passed and failed checks alike: the interrupt mode goes back first, using the
        // value saved above, then the three message words.
        _VrexSetPciExpressInterruptMode(node, true, false, &saved_msi, nullptr);
        for (uint32_t k = 0; k < 3; ++k) KopWritePciConfig32(node->Location, first + k, saved[k]);
    }
    _VrexFreeMsiXVectors(node);
    KopStopAdapter(handle);
    return status;
}

// Starts the adapter, sets the event mask for the time of the responder loop and clears it
// afterwards. The return value is that of the loop.
uint32_t _VrexHalvTestResponder(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    KopDebugPrint(kLogEntry, "Entering %s\n", __func__);
    if (node == nullptr) {
        KopDebugPrint(kLogFailure, "Invalid node.\n");
        return KOP_INVALID_PARAMETER;
    }
    _VrexStartAdapterForTest(node, parameters, link_settings, 1);
    if (SetEventMask(node, kLinkEventsMasked) != KOP_SUCCESS) {
        KopDebugPrint(kLogFailure, "Could not set event mask.\n");
        return KOP_INVALID_PARAMETER;
    }
    const uint32_t status = _VrexRunResponderLoop(node, parameters, link_settings, stop);
    // Cleared whatever the loop returned, or the mask would stay in force for later tests. A
    // failure here is logged and does not change the result.
    if (SetEventMask(node, 0) != KOP_SUCCESS) KopDebugPrint(kLogFailure, "Could not clean set masks. \n");
    return status;
}

// The measured time comes back through milliseconds. Once the mask is set the return value is
// KOP_SUCCESS whatever was measured, so a caller has to judge the link by the time, not by the
// status.
uint32_t _VrexHalvTestTimeToLink(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings, uint32_t time_limit_ms,
                                 uint32_t* milliseconds) {
    KopDebugPrint(kLogEntry, "Entering %s\n", __func__);
    if (node == nullptr || milliseconds == nullptr) return KOP_INVALID_PARAMETER;
    if (SetEventMask(node, kLinkEventsMasked) != KOP_SUCCESS) {
        KopDebugPrint(kLogFailure, "Could not set event mask.\n");
        return KOP_INVALID_PARAMETER;
    }
    // The generic test wants a stop flag, but this function has none to pass on, so it gets a
    // local one that stays 0 on this side.
    int32_t stop = 0;
    *milliseconds = _VrexGenericTestTimeToLink(node, link_settings, &stop, time_limit_ms);
    if (SetEventMask(node, 0) != KOP_SUCCESS) KopDebugPrint(kLogFailure, "Could not set event mask. - CLEANUP \n");
    return KOP_SUCCESS;
}

// Leaves the receiving and checking to the library and supplies this family's status bit, 1 << 1.
// A descriptor status of 0x1 lacks that bit, so its checksum indications do not count, while 0x3
// has it.
uint32_t _VrexHalvReceiveAndCheckIpv4Checksum(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                              int32_t* /*unused*/, uint8_t* checksum_good) {
    KopDebugPrint(kLogEntry, "Entering %s\n", __func__);
    if (node == nullptr || parameters == nullptr || checksum_good == nullptr) return KOP_INVALID_PARAMETER;
    // The checksum indications count only with the status-valid bit (bit 0, descriptor done, is always set).
    return _VrexReceiveAndCheckIpv4(node, parameters, checksum_good, kRxStatusValid, kLogFailure,
                                    "Cannot allocate memory for Rx buffer \n");
}

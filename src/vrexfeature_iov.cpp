// Virtual functions: traffic on two of them, the physical function's mailbox to the first, and a
// frame switched from the first to the second.
#include <cstring>

#include "vrexengine_i.h"
#include "vrexfeature_i.h"
#include "vrexops.h"

namespace {

// Tests two virtual functions of one adapter. The physical function is put into loopback and must
// have link before the virtual functions are enabled and given adapter nodes of their own. Traffic
// then runs on each, followed by the mailbox to the first and a frame sent from the first to the
// second, each step depending on the status before it. Once enabling has been tried, all paths run
// through the same release and disable steps.
constexpr uint32_t kVrexIovProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kVrexIovCount = 2;
constexpr uint32_t kVrexIovFrameSize = 1008;
constexpr uint8_t kVrexIovFrameKind = 2;
constexpr uint16_t kVrexIovPattern = 1;
// With the 1 ms pause after each unsuccessful try, the receiver is polled for at least about half
// a second.
constexpr uint32_t kVrexIovTries = 500;
constexpr uint32_t kVrexIovConfirmMs = 500;

const char* VrexIovText(uint32_t status) {
    const char* text = KopGetStatusText(status);
    return text != nullptr ? text : "";
}

// Passes the status through unchanged, so a return statement can log and return in one step.
uint32_t VrexIovReturn(uint32_t status) {
    KopDebugPrint(kVrexIovProgress, "_VrexGenericTestIov: returning code 0x%08x - %s", status, VrexIovText(status));
    return status;
}

// Accepts null, so the clean-up can call it for a virtual function that was not found. The index
// is used only in the message.
void VrexIovRelease(VREX_ADAPTER_NODE* vf, uint32_t index) {
    if (vf == nullptr) return;
    KopDebugPrint(kVrexIovProgress, " _VrexGenericTestIov: Releasing virtual adapter %d", static_cast<int>(index));
    VrexReleaseAdapter(vf);
}

}  // namespace

// Forwards to the node's own mailbox test. The stop flag is mandatory here, so a run of
// _VrexGenericTestIov without one ends at this step with KOP_INVALID_PARAMETER.
uint32_t VrexTestIovMailbox(VREX_ADAPTER_NODE* node, VREX_ADAPTER_NODE* vf_node, int32_t* stop, void* third,
                            void* fourth, void* fifth) {
    if (node == nullptr || vf_node == nullptr || stop == nullptr) return KOP_INVALID_PARAMETER;
    if (node->Functions.VrexFuncTestIovMailbox == nullptr) return KOP_NOT_IMPLEMENTED;
    return node->Functions.VrexFuncTestIovMailbox(node, vf_node, stop, third, fourth, fifth);
}

// Sends one frame from the first virtual function to the second and compares what arrives. The
// first only transmits and the second only receives, so just one unit is turned on for each. Both
// adapters are stopped on return once the buffers were allocated.
uint32_t _VrexTestIovTwoVfTxRx(VREX_ADAPTER_NODE* first, VREX_ADAPTER_NODE* second) {
    if (first == nullptr || second == nullptr) return KOP_INVALID_PARAMETER;
    auto* frame = static_cast<uint8_t*>(KOP_ALLOCATE(kVrexIovFrameSize));
    auto* receive = static_cast<uint8_t*>(KOP_ALLOCATE(kVrexIovFrameSize));
    if (frame == nullptr || receive == nullptr) {
        // Either allocation may have succeeded alone, so each buffer is checked and freed
        // separately.
        if (frame != nullptr) KOP_FREE(frame);
        if (receive != nullptr) KOP_FREE(receive);
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    KopDebugPrint(kVrexIovProgress, "\nEntering _VrexTestIovTwoVfTxRx to test switch packet buffer\n");
    KopResetAdapter(first->Handle);
    KopResetAdapter(second->Handle);
    // The second function's address is the destination, which is what lets the frame be switched
    // to it. The returned length is used both for the transmit and for the comparison.
    const uint32_t length = VrexBuildPacket(first, second->MacAddress, kVrexIovFrameKind, kVrexIovPattern,
                                            kVrexIovFrameSize, nullptr, 0, frame);
    KopSetTransmitUnit(first->Handle, 1);
    KopSetReceiveUnit(second->Handle, 1);
    KopDebugPrint(kVrexIovProgress, " _VrexTestIovTwoVfTxRx: Transmitting packet from VF1 to VF2");
    uint32_t status = KopTransmitDataAndConfirm(first->Handle, frame, length, kVrexIovConfirmMs, nullptr);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kVrexIovProgress, " _VrexTestIovTwoVfTxRx:Transmit failed code 0x%08x - %s", status,
                      VrexIovText(status));
    } else {
        bool rejected = false;
        // Only a matching frame leaves the loop early. A different frame is passed over and
        // polling goes on, since other traffic may arrive before the expected frame.
        for (uint32_t attempt = 0; attempt < kVrexIovTries; ++attempt) {
            // The receive takes the buffer's own size: the frame was built to fit it.
            uint32_t size = kVrexIovFrameSize;
            uint32_t flags = 0;
            // Wiped before each try so bytes of an earlier frame cannot take part in the
            // comparison.
            std::memset(receive, 0, kVrexIovFrameSize);
            status = KopReceiveData(second->Handle, receive, &size, &flags);
            // Describes the latest try only: after a mismatch on try 3 and no frame afterwards,
            // the status of the last receive is returned, not a validation failure.
            rejected = false;
            if (status == KOP_SUCCESS && size != 0) {
                KopDebugPrint(kVrexIovProgress, " _VrexTestIovTwoVfTxRx:Packet received");
                // Compares no more bytes than both frames have: with 1008 sent and 1000 reported,
                // 1000 are compared.
                const uint32_t compared = size < length ? size : length;
                if (std::memcmp(receive, frame, compared) == 0) {
                    KopDebugPrint(kVrexIovProgress, " _VrexTestIovTwoVfTxRx:Packet validated correctly.");
                    break;
                }
                KopDebugPrint(kVrexIovProgress,
                              " _VrexTestIovTwoVfTxRx:Packet failed validation. Will see if another packet exists.");
                rejected = true;
            }
            KopDelayMilliseconds(1);
        }
        // A frame that failed validation on the last try is no pass.
        if (rejected) status = VREX_PACKET_FAILED_VALIDATION;
    }
    KopStopAdapter(first->Handle);
    KopStopAdapter(second->Handle);
    KOP_FREE(frame);
    KOP_FREE(receive);
    return status;
}

uint32_t _VrexGenericTestIov(VREX_ADAPTER_NODE* node, int32_t* stop) {
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    KopDebugPrint(kVrexIovProgress, "Entering _VrexGenericTestIov and enabling virtual functions");
    // The switching step needs a sender and a receiver, so an adapter with a single virtual
    // function counts as not supported.
    if (KopGetNumOfSupportedVfs(handle) < kVrexIovCount) {
        KopDebugPrint(kVrexIovProgress, " _VrexGenericTestIov: Error no supported VF's.");
        return VrexIovReturn(VREX_TEST_FEATURE_NOT_SUPPORTED);
    }
    KopDebugPrint(kVrexIovProgress, " _VrexGenericTestIov: Enabling %d VFs for testing.",
                  static_cast<int>(kVrexIovCount));
    KopResetAdapter(handle);
    uint32_t status = _VrexSetPreferredLoopbackMode(node, nullptr);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kVrexIovProgress, " _VrexGenericTestIov: Could not setup loopback mode code 0x%08x - %s", status,
                      VrexIovText(status));
        return VrexIovReturn(status);
    }
    if (!VrexWaitForValidLink(node, stop, 0)) {
        // The link wait answers only true or false, so the status to report is chosen here.
        // Returns up to this point happen before virtual functions are enabled and need no
        // disabling.
        status = KOP_ADAPTER_HAS_NO_LINK;
        KopDebugPrint(kVrexIovProgress, " _VrexGenericTestIov: Could establish link error code 0x%08x - %s", status,
                      VrexIovText(status));
        return VrexIovReturn(status);
    }
    // The last argument switches them on (1) or off (0). From here on there is no early return,
    // because the nodes must be released and the functions disabled again.
    status = KopEnableVirtualDevices(handle, kVrexIovCount, 1);
    VREX_ADAPTER_NODE* list = nullptr;
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kVrexIovProgress, " _VrexGenericTestIov: Could not enable VFs error code 0x%08x - %s", status,
                      VrexIovText(status));
    } else {
        list = _VrexInitializeVirtualAdapters(node, kVrexIovCount);
        if (list == nullptr) KopDebugPrint(kVrexIovProgress, " _VrexGenericTestIov: VF adapter list not found.");
    }
    VREX_ADAPTER_NODE* first = VrexGetAdapterListItem(list, 0);
    VREX_ADAPTER_NODE* second = VrexGetAdapterListItem(list, 1);
    if (status == KOP_SUCCESS) {
        if (first != nullptr) {
            status = VrexTestIovTransmitAndReceive(first, stop);
            if (status != KOP_SUCCESS) VrexIovRelease(first, 0);
        } else {
            KopDebugPrint(kVrexIovProgress, " _VrexGenericTestIov: VF[%X] not found.", 0u);
        }
    }
    // Also entered when the first function was not found, as that leaves the status at success.
    // The mailbox step then refuses the null node with KOP_INVALID_PARAMETER.
    if (status == KOP_SUCCESS) {
        if (second == nullptr) {
            KopDebugPrint(kVrexIovProgress, " _VrexGenericTestIov: VF[%X] not found.", 1u);
            status = VREX_TEST_FEATURE_NOT_SUPPORTED;
        } else {
            status = VrexTestIovTransmitAndReceive(second, stop);
            if (status == KOP_SUCCESS) status = VrexTestIovMailbox(node, first, stop, nullptr, nullptr, nullptr);
            // Comes last because it resets both virtual adapters and leaves them stopped.
            if (status == KOP_SUCCESS) status = _VrexTestIovTwoVfTxRx(first, second);
        }
    }
    VrexIovRelease(first, 0);
    VrexIovRelease(second, 1);
    // The list is freed after its two adapters were released, since both nodes were taken from it.
    if (list != nullptr) VrexFreeAdapterList(&list);
    KopDebugPrint(kVrexIovProgress, " _VrexGenericTestIov: Disabling virtual functions in config space");
    // Runs even if enabling failed, and after the virtual adapters are gone. Its own status is not
    // looked at, so the test's result stays as it is.
    KopEnableVirtualDevices(handle, kVrexIovCount, 0);
    return VrexIovReturn(status);
}

// Adapter module 3: mail between a physical function and its virtual functions through the shared
// code's PF mailbox, the number of virtual functions the device supports, and the do-nothing reset
// of virtual-function device IDs opened here.
#include "dravo_i_pfmail.h"

#include "dravo_i.h"
#include "dravo_mbx.h"
#include "dravo_osdep.h"
#include "kop.h"

namespace {

// A VF's message waits up to 1,000 checks 5 ms apart (about 5 s).
constexpr uint32_t kPfMailChecks = 1000;
constexpr uint32_t kPfMailCheckMs = 5;

// The SR-IOV capability's initial and total VFs (TotalVFs in bits 31:16), as a dword index of the
// extended configuration space.
constexpr uint32_t kSriovTotalVfsDword = 0x5B;

}  // namespace

uint32_t _KopDravoSendPhysicalFunctionMail(KOP_ADAPTER_HANDLE handle, KOP_MAILBOX_MESSAGE* message) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr || message == nullptr) return KOP_TIMEOUT_ERROR;
    // The write refuses a size past the mailbox before it reads a word.
    if (dravo_write_mbx(&state->hw, message->Words, message->Size, message->VfIndex) != DRAVO_SUCCESS) {
        return KOP_TIMEOUT_ERROR;
    }
    return KOP_SUCCESS;
}

uint32_t _KopDravoRcvPhysicalFunctionMail(KOP_ADAPTER_HANDLE handle, KOP_MAILBOX_MESSAGE* message) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr || message == nullptr) return KOP_TIMEOUT_ERROR;
    const uint16_t vf = message->VfIndex;
    // Past the last mailbox the cause register would be some other register, which a read may clear.
    if (vf >= DRAVO_MAX_VF_MAILBOXES) return KOP_TIMEOUT_ERROR;
    const uint32_t message_bit = 1u << (vf % 16);
    for (uint32_t check = 0; check < kPfMailChecks; ++check) {
        if ((dravo_rd32(&state->hw, DRAVO_MBVFICR(vf)) & message_bit) != 0) {
            // The read clips a size past the mailbox to the mailbox.
            const int32_t status = dravo_read_mbx(&state->hw, message->Words, message->Size, vf);
            return status == DRAVO_SUCCESS ? KOP_SUCCESS : KOP_TIMEOUT_ERROR;
        }
        KopDelayMilliseconds(kPfMailCheckMs);
    }
    return KOP_TIMEOUT_ERROR;
}

uint32_t _KopDravoGetNumOfSupportedVfs(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr || handle->MacType == KOP_DRAVO_FAMILY_OLVAN) return 0;
    uint32_t value = 0;
    if (KopReadExtendedPciConfig32(handle->Location, kSriovTotalVfsDword, &value) != KOP_SUCCESS) return 0;
    return value >> 16;
}

uint32_t _KopDravoVfResetAdapter(KOP_ADAPTER_HANDLE) { return KOP_SUCCESS; }

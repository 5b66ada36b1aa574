// Adapter module 5: the adapter's MAC address, read from the firmware at every open, and the
// maximum packet size taken from the largest frame the MAC accepts.
#include "brak_txrx.h"

#include "brak_common.h"
#include "brak_osdep.h"
#include "kop.h"

namespace {

constexpr uint32_t kTxRxFrameOverhead = 4;  // the frame check sequence

}  // namespace

uint32_t _KopBrakReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = _KopBrakAcquireToolsAq(handle, true);
    if (status != KOP_SUCCESS) return status;
    if (brak_get_mac_addr(&state->Hw, address) != BRAK_SUCCESS) status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    _KopBrakReleaseToolsAq(handle);
    return status;
}

uint32_t _KopBrakCalculateMaxPacketSize(KOP_ADAPTER_HANDLE handle) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, BRAK_MAX_FRAME_REGISTER, &value);
    // A register below the overhead wraps to the bound, as the unsigned arithmetic does.
    uint32_t size = (value >> 16) - kTxRxFrameOverhead;
    if (size > BRAK_MAX_PACKET_SIZE) size = BRAK_MAX_PACKET_SIZE;
    handle->MaxPacketSize = size;
    return size;
}

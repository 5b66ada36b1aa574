// Adapter module 3: starting and stopping a 10G physical function, its resets (which bring the
// hardware and the module's bookkeeping back to the state right after the open and start it again)
// and the PHY reset.
#include "dravo_api.h"
#include "dravo_i.h"
#include "dravo_i_loopback.h"
#include "dravo_ruvik_update.h"
#include "dravo_txrx.h"
#include "kop.h"
#include "kopgeneric.h"

namespace {

constexpr uint32_t kResetDeviceControl = 0x00000;
// Set to request the link reset; the reset code polls until the bit reads 0 again.
constexpr uint32_t kResetLinkReset = 1u << 3;
constexpr uint32_t kResetLinkResetPolls = 10;
constexpr uint32_t kResetLinkResetSettleMs = 50;
constexpr uint32_t kResetFpgaResetWaitMs = 1000;
constexpr uint32_t kResetExternalPhyType = 7;    // a PHY the module sets to 10 and 1 Gb/s after the reset
constexpr uint32_t kResetExternalPhySpeeds = 0xA0;
constexpr uint32_t kResetOffloadModeAfterReset = 0x50;
constexpr uint32_t kResetDoubleVlanCapabilities = 0x70000000;
constexpr uint32_t kResetTypeActivateFirmware = 9;

// The shared status that the PHY reset reports as not implemented rather than as a failed reset.
constexpr int32_t kResetSharedEmptySlot = 0x7FFFFFFF;

// Steps of a reset after the hardware reset: the bookkeeping back to the state of the open, the
// start, the default link settings and no loopback; the start's status.
uint32_t ResetBookkeepingAndStart(KOP_ADAPTER_HANDLE handle, KopDravoFamilyState* state, bool newest_sizes,
                                  bool driver_loaded_always) {
    KopGetTxQueueCount(handle);
    _KopDravoResetTransmitBufferIndexes(handle);
    handle->OffloadMode = kResetOffloadModeAfterReset;
    KopSetCurrentTxQueue(handle, 0);
    KopSetCurrentRxQueue(handle, 0);
    // Ordinary resets mark the driver as loaded only when the adapter was opened for TX/RX; the
    // firmware activation path does so regardless.
    if (driver_loaded_always || (handle->InitFlags & KOP_INIT_TXRX) != 0) _KopDravoSetDriverLoaded(handle, true);

    const KOP_MAC_TYPE code = handle->MacType;
    // The queues, FIFO modes and buffer sizes must be back in place before the start further down,
    // which programs the FIFO modes from this state.
    state->current_tx_queue = 0;
    state->current_rx_queue = 0;
    state->tx_fifo_mode = 0;
    state->rx_fifo_mode = 0;
    // Without newest_sizes the family decides: OLVAN alone gets its own transmit size, while every
    // family below TOVIK gets the older receive size. With it, both take the current sizes.
    state->tx_packet_buffer_size = !newest_sizes && code == KOP_DRAVO_FAMILY_OLVAN ? KOP_DRAVO_TX_PACKET_BUFFER_OLVAN : KOP_DRAVO_TX_PACKET_BUFFER;
    state->rx_packet_buffer_size = !newest_sizes && code < KOP_DRAVO_FAMILY_TOVIK ? KOP_DRAVO_RX_PACKET_BUFFER_OLDER : KOP_DRAVO_RX_PACKET_BUFFER;
    handle->TxRxStarted = 0;

    // The start's status is kept while the link settings are still restored, so a failed start
    // does not leave the old link settings behind.
    const uint32_t status = KopStartAdapter(handle);
    _KopDravoSetDefaultLinkSettings(handle, &handle->LinkSettings);
    // The defaults ask for no loopback: this leaves any loopback mode in force.
    _KopDravoSetLoopbackMode(handle, &handle->LinkSettings);
    if ((handle->OffloadCapabilities & kResetDoubleVlanCapabilities) != 0) KopEnableDoubleVlanTag(handle, 0);
    return status;
}

}  // namespace

uint32_t _KopDravoStartAdapter(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    dravo_hw* hw = &state->hw;
    // An adapter that is already running is left alone, which makes a repeated start harmless to
    // its rings.
    if (!hw->adapter_stopped) return KOP_SUCCESS;
    const int32_t started = dravo_start_hw(hw);
    const bool txrx = (handle->InitFlags & KOP_INIT_TXRX) != 0;
    if (txrx) {
        // Transmit resources, receive resources and then the rings: the ring set-up programs the
        // descriptor locations, so the resources must exist first.
        uint32_t status = _KopDravoAllocateTransmitResources(handle, 0, 0);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_RESET, "KopDravoStartAdapter failed to allocate TX resources\n");
            return status;
        }
        status = _KopDravoAllocateReceiveResources(handle, 0, 0);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_RESET, "KopDravoStartAdapter failed to allocate RX resources\n");
            return status;
        }
        KopDebugPrint(KOP_DEBUG_RESET, "Setting up tx/rx resources and programming HW descriptor ring locations\n");
        status = _KopDravoSetupTxRxRings(handle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_RESET, "KopDravoStartAdapter setup TX and RX resources failed\n");
            return status;
        }
    }
    if (started != 0 || !txrx) {
        KopDebugPrint(KOP_DEBUG_RESET, "Skipping TX/RX register setup.\n");
        return KOP_SUCCESS;
    }
    // Applies the FIFO modes held in the family state, which a reset has set back to 0 before
    // coming here.
    _KopDravoSetTxFifoMode(handle, state->tx_fifo_mode);
    _KopDravoSetRxFifoMode(handle, state->rx_fifo_mode);
    KopDebugPrint(KOP_DEBUG_RESET, "Setup tx and rx defaults\n");
    const uint32_t tx_defaults = KopDravoSetupTxDefaults(handle);
    if (tx_defaults != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_RESET, "KopDravoSetupTxDefaults failed\n");
        return tx_defaults;
    }
    const uint32_t rx_defaults = KopDravoSetupRxDefaults(handle);
    if (rx_defaults != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_RESET, "KopDravoSetupRxDefaults failed\n");
        return rx_defaults;
    }
    return KOP_SUCCESS;
}

uint32_t _KopDravoStopAdapter(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    dravo_stop_adapter(&state->hw);
    return KOP_SUCCESS;
}

uint32_t _KopDravoResetAdapter(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    dravo_hw* hw = &state->hw;
    // Families below TOVIK get a link reset and a fresh PHY identification before the full
    // hardware reset.
    if (handle->MacType < KOP_DRAVO_FAMILY_TOVIK) {
        uint32_t control = 0;
        KopReadMacRegister32(handle, kResetDeviceControl, &control);
        KopWriteMacRegister32(handle, kResetDeviceControl, control | kResetLinkReset);
        KopDelayMilliseconds(1);
        // Polls up to ten times, 1 microsecond apart, after the first millisecond. Running out of
        // polls is not treated as an error; the settling wait follows either way.
        for (uint32_t i = 0; i < kResetLinkResetPolls; ++i) {
            KopDelayMicroseconds(1);
            KopReadMacRegister32(handle, kResetDeviceControl, &control);
            if ((control & kResetLinkReset) == 0) break;
        }
        KopDelayMilliseconds(kResetLinkResetSettleMs);
        if (hw->phy.ops.init != nullptr) hw->phy.ops.init(hw);
        dravo_identify_phy(hw);
    }

    // Raised only around the reset and lowered again afterwards, so the over-temperature setting
    // does not carry over into later operations.
    hw->phy.reset_if_overtemp = true;
    // A full reset is forced only if nothing blocks a PHY reset, so this must be settled before
    // the hardware reset reads the flag.
    hw->force_full_reset = !KopCheckIfPhyResetIsBlocked(handle);
    // Copied before the reset, so the speed set-up below depends on the type known beforehand.
    const uint32_t phy_type = hw->phy.type;
    dravo_reset_hw(hw);
    if (phy_type == kResetExternalPhyType) dravo_setup_phy_link_speed(hw, kResetExternalPhySpeeds, false);
    hw->phy.reset_if_overtemp = false;
    if (hw->mac.fpga_device) KopDelayMilliseconds(kResetFpgaResetWaitMs);
    return ResetBookkeepingAndStart(handle, state, false, false);
}

// Only type 9 activates firmware; every other type runs the ordinary reset, and its status is not
// passed on.
uint32_t _KopRuvikResetAdapterEx(KOP_ADAPTER_HANDLE handle, uint32_t reset_type) {
    if (reset_type != kResetTypeActivateFirmware) {
        _KopDravoResetAdapter(handle);
        return KOP_SUCCESS;
    }
    const bool txrx = (handle->InitFlags & KOP_INIT_TXRX) != 0;
    // Traffic is stopped before the firmware is replaced. If the activation fails, the method
    // returns without starting the adapter again.
    if (txrx) KopStopAdapter(handle);
    const uint32_t status = _KopRuvikActivateNewFirmware(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_RESET, "EMP Reset was not successfull - new FW was not activated.\n");
        return status;
    }
    // Without TX/RX nothing was stopped above, so there is nothing to start again.
    if (!txrx) return KOP_SUCCESS;
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    return ResetBookkeepingAndStart(handle, state, true, true);
}

uint32_t _KopDravoResetPhy(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    dravo_hw* hw = &state->hw;
    KopDebugPrint(KOP_DEBUG_RESET, "Calling into shared code to reset the PHY\n");
    uint32_t index = 0;
    // The index filled in here is handed to the pop below; the two calls must stay paired around
    // the shared reset so the debug mask returns to its former value.
    KopPushDebugPrintMaskIfSet(KOP_DEBUG_RESET, KOP_DEBUG_SHARED_CODE, &index, true);
    hw->phy.reset_if_overtemp = true;
    const int32_t result = dravo_reset_phy(hw);
    hw->phy.reset_if_overtemp = false;
    KopPopDebugPrintMaskIfSet(KOP_DEBUG_RESET, index);
    if (result == 0) return KOP_SUCCESS;
    return result == kResetSharedEmptySlot ? KOP_NOT_IMPLEMENTED : KOP_ADAPTER_RESET_FAILED;
}

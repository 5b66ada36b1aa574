// Adapter module 3: a 10G virtual function: its open through the parent physical function, release,
// function table, translated register access, start, stop, resets and the reset handshake with the
// PF's driver, link and identity from the parent, statistics widened from 32-bit counters, and mail.
#include "dravo_virt.h"

#include <cstring>

#include "dravo_api.h"
#include "dravo_i_link.h"
#include "dravo_mbx.h"
#include "dravo_txrx_rss.h"
#include "dravo_vf.h"
#include "kopdebug.h"
#include "kopdevice.h"
#include "kopdeviceos.h"
#include "kopgeneric.h"
#include "kopmemory.h"
#include "koppci.h"
#include "kopstatus.h"
#include "koptime.h"

namespace {

// Handed with __LINE__ to the allocation and free calls here, so each one carries its place in the
// source.
constexpr const char* kVirtFile = "adapters/module3/dravo_virt";

constexpr uint32_t kVirtInitLog = KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION;
constexpr uint32_t kVirtReleaseLog = KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_RELEASE;
constexpr uint32_t kVirtHardwareLog = KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_RESET;
constexpr uint32_t kVirtMailLog = KOP_DEBUG_DIAGNOSTIC;

// _KopDravoVirtStartAdapter brings the hardware up only if at least one of these bits is set in
// the handle's InitFlags; with none set, it leaves out the VF reset and the receive queue control.
constexpr uint32_t kVirtHardwareFlags = 0x7F000000;  // init flags bits 24-30
constexpr uint32_t kVirtDefault = 0xFFFFFFFF;
constexpr uint32_t kVirtOffloadCapabilities = 0x2055;
constexpr uint32_t kVirtMediaType = 5;

// VF registers (offsets as the VF sees them; the accessors translate them).
constexpr uint32_t kVirtVfControl = 0x00000;
constexpr uint32_t kVirtVfControlReset = 1u << 26;
constexpr uint32_t kVirtVfStatus = 0x00008;
constexpr uint32_t kVirtVfLinks = 0x00010;
// The up bit is tested in two registers: the VF's own link register for the link state, and the
// parent's for link change detection.
constexpr uint32_t kVirtVfLinksUp = 1u << 30, kVirtVfLinksTen = 1u << 29;
constexpr uint32_t kVirtVfRxPackets = 0x0101C, kVirtVfRxBytes = 0x01020, kVirtVfRxMulticast = 0x01034;
constexpr uint32_t kVirtVfTxPackets = 0x0201C, kVirtVfTxBytes = 0x02020;
// Parent registers.
constexpr uint32_t kVirtPfLinks = 0x042A4;
// Two 32-bit registers per direction. Start writes all ones to both, so the bits of all pools are
// set, not just this VF's.
constexpr uint32_t kVirtPfPoolRxEnable[] = {0x051E0, 0x051E4};
constexpr uint32_t kVirtPfPoolTxEnable[] = {0x08110, 0x08114};

// The reset handshake.
constexpr uint32_t kVirtResetIndications = DRAVO_VFMAILBOX_RSTI | DRAVO_VFMAILBOX_RSTD;
constexpr uint32_t kVirtResetPolls = 200;
// 200 polls of 5 us bound the wait for the reset indication to about 1 ms.
constexpr uint32_t kVirtResetPollUs = 5;
// Word 0 is the answer, the MAC address starts at word 1, and word 3 holds the multicast filter
// type.
constexpr uint32_t kVirtResetReplyWords = 4;
// Works out to 0x80000001. The reply is compared for equality, so any further flag bit in word 0
// makes the handshake fail.
constexpr uint32_t kVirtResetAnswer = DRAVO_VF_RESET | DRAVO_VT_MSGTYPE_ACK;

// Mail.
constexpr uint32_t kVirtSendAckPolls = 1000, kVirtSendAckPollMs = 5;
// The receive loop gives up on its 5001st failed check, before sleeping again, so it sleeps 5000
// times 1 ms, about 5 s.
constexpr uint32_t kVirtReceivePolls = 5001, kVirtReceivePollMs = 1;

// The wrap counters of the handle, by counter.
enum VirtWrap : uint32_t { kWrapTxPackets = 0, kWrapRxPackets = 1, kWrapRxBytes = 2, kWrapTxBytes = 3 };

// Drops the status of the read: a read that stores nothing yields 0, which callers can't tell from
// a register that holds 0.
uint32_t VirtRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, reg, &value);
    return value;
}

// Takes an offset in the parent's own register space and bypasses dravo_translate_vf_reg. Use it
// for parent registers only; VF offsets go through the VF handle.
void VirtWriteParent(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value) {
    KopWriteMacRegister32(handle->ParentHandle, reg, value);
}

// A 32-bit counter that only grows, widened to 64 bits with the handle's wrap count.
uint64_t VirtWiden(uint32_t& wrap, uint64_t stored, uint32_t value) {
    // A reading below the low 32 bits of the last total means the counter wrapped. With 0xFFFFFFF0
    // stored and 0x10 read, wrap goes from 0 to 1 and the result is 0x100000010. An equal reading
    // counts as no traffic. Only one wrap can be noticed per call, so the counter has to be read
    // at least once per 2^32 counts, and a wrap slot has to stay paired with its own stored total.
    if (value < static_cast<uint32_t>(stored)) ++wrap;
    return (uint64_t{wrap} << 32) | value;
}

// Everything the open made, given back: the queues and their rings, the family state, the parent.
void VirtFreeAll(KOP_ADAPTER_HANDLE handle) {
    // Copes with an open that stopped halfway: the state, the transmit queue array and the parent
    // are each tested before use. Both handle pointers are cleared on the way, so a second call
    // finds nothing left to give back.
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if (state != nullptr) {
        KopDebugPrint(KOP_DEBUG_RELEASE, "Freeing tx/rx resources\n");
        if (state->tx_queues != nullptr) {
            // Rings go before the queue arrays, because the records in those arrays are what lead
            // to the rings.
            for (uint32_t queue = 0; queue < state->tx_queue_count; ++queue)
                _KopDravoFreeTransmitResourcesPerQueue(handle, &state->tx_queues[queue].tx);
        }
        _KopFreeTransmitBuffers(handle);
        _KopDravoFreeReceiveResources(handle);
        KopFreeMemory(state->tx_queues, kVirtFile, __LINE__);
        KopFreeMemory(state->rx_queues, kVirtFile, __LINE__);
        KopDebugPrint(KOP_DEBUG_RELEASE, "Unmapping registerset and flash\n");
        // Cleared before the memory is freed, so that no lookup through the handle can return a
        // freed state.
        handle->FamilyState = nullptr;
        KopFreeMemory(state, kVirtFile, __LINE__);
    }
    if (handle->ParentHandle != nullptr) {
        // The parent goes last, since the VF has no register window of its own and works through
        // the parent's.
        KopReleaseAdapter(handle->ParentHandle);
        handle->ParentHandle = nullptr;
    }
}

// Lets each failure exit of the open undo everything and pass on its status in one statement. It
// is usable only once the state is attached to the handle.
uint32_t VirtOpenFail(KOP_ADAPTER_HANDLE handle, uint32_t status) {
    VirtFreeAll(handle);
    return status;
}

// The queue records of the VF's queue counts.
uint32_t VirtQueueBookkeeping(KopDravoFamilyState* state) {
    // Both counts come from hw, so dravo_init_shared_code must have run on it first.
    state->tx_queue_count = dravo_get_num_of_tx_queues(&state->hw);
    state->rx_queue_count = dravo_get_num_of_rx_queues(&state->hw);
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Queue Counts: Tx = %d, Rx = %d\n", state->tx_queue_count,
                  state->rx_queue_count);
    // Multiplied in 64 bits, so a large count can't wrap the byte size.
    const uint64_t tx_bytes = uint64_t{state->tx_queue_count} * KOP_DRAVO_QUEUE_RECORD_SIZE;
    const uint64_t rx_bytes = uint64_t{state->rx_queue_count} * KOP_DRAVO_QUEUE_RECORD_SIZE;
    state->tx_queues = static_cast<KopDravoQueue*>(KopAllocateMemory(tx_bytes, kVirtFile, __LINE__));
    state->rx_queues = static_cast<KopDravoQueue*>(KopAllocateMemory(rx_bytes, kVirtFile, __LINE__));
    // A null array is an error only if bytes were asked for; a direction with zero queues may have
    // none. When just one allocation fails, the other stays in the state and VirtFreeAll frees it.
    if ((tx_bytes != 0 && state->tx_queues == nullptr) || (rx_bytes != 0 && state->rx_queues == nullptr))
        return KOP_RESOURCE_ALLOCATION_FAILED;
    // Zeroed records let a later free tell queues that never got a ring from those that did.
    if (state->tx_queues != nullptr) std::memset(static_cast<void*>(state->tx_queues), 0, tx_bytes);
    if (state->rx_queues != nullptr) std::memset(static_cast<void*>(state->rx_queues), 0, rx_bytes);
    return KOP_SUCCESS;
}

}  // namespace

// VfIndex is stored with a bias, and this gives back the zero-based VF number that register
// translation needs. The first VF has VfIndex equal to KOP_DRAVO_VF_INDEX_BIAS and yields 0.
uint32_t _KopDravoVirtIndex(KOP_ADAPTER_HANDLE handle) { return handle->VfIndex - KOP_DRAVO_VF_INDEX_BIAS; }

// ---- open and release ----

uint32_t _KopDravoVirtInitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device,
                                        KOP_ADAPTER_HANDLE* handle_out, uint32_t /*init_flags*/) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION, "Entering _KopDravoInitializeAdapter\n");
    if (device == nullptr || handle_out == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = KopGetAdapterStructure(*handle_out);
    if (handle == nullptr) return KOP_ADAPTER_HANDLE_INVALID;

    // A location below the first VF's routing bits names no VF of the parent.
    const uint32_t routing = (location.Packed >> 9) & 0x3F;
    // Nothing has been allocated up to here, so these early checks return directly and leave the
    // handle's state alone.
    if (routing < KOP_DRAVO_VF_LOCATION_FIRST) return KOP_NOT_VALID_PCI_SLOT;

    auto* state =
        static_cast<KopDravoFamilyState*>(KopAllocateMemory(sizeof(KopDravoFamilyState), kVirtFile, __LINE__));
    if (state == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    std::memset(static_cast<void*>(state), 0, sizeof(*state));
    // Attached right after zeroing, because VirtFreeAll finds the state through the handle; every
    // later failure exit depends on that.
    handle->FamilyState = state;

    KopGetDeviceLocationFromPciExpressSlot(location.ParentPacked, &handle->ParentLocation);
    // Set to null before the parent is opened, so that cleanup releases a parent only if the open
    // stored one.
    handle->ParentHandle = nullptr;
    KopInitializeAdapter(handle->ParentLocation, nullptr, &handle->ParentHandle, 0);
    // Turns the routing bits into the biased index. Routing KOP_DRAVO_VF_LOCATION_FIRST + 2 gives
    // the bias plus 2, which _KopDravoVirtIndex reads back as VF 2.
    handle->VfIndex = routing - KOP_DRAVO_VF_LOCATION_FIRST + KOP_DRAVO_VF_INDEX_BIAS;
    handle->IsVirtualFunction = 1;

    if (!_KopDravoSetAdapterMacType(handle)) return VirtOpenFail(handle, KOP_ADAPTER_INITIALIZATION_FAILED);
    uint64_t physical = 0;
    // The VF has no mapping of its own: the parent's register window becomes hw's reg_base below,
    // and without it the open can't go on.
    void* window = KopGetRegisterSetAddress(handle->ParentHandle, &physical);
    if (window == nullptr) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Register set address for parent is NULL. Cannot continue init\n");
        return VirtOpenFail(handle, KOP_ADAPTER_INITIALIZATION_FAILED);
    }

    // The VF's rings and buffers are reached by the parent's hardware: its device memory is the
    // parent's device's (the VF's own location requests no device resources).
    if (handle->OsDeviceContext != nullptr && handle->ParentHandle->OsDeviceContext != nullptr &&
        handle->OsDeviceContext->KernelDevice == 0)
        handle->OsDeviceContext->KernelDevice = handle->ParentHandle->OsDeviceContext->KernelDevice;

    // The table holds the translating register accessors, which use ParentHandle and VfIndex, so
    // both must be set before it goes in. The flags argument has no effect.
    _KopDravoVirtInitAdapterFunctions(handle, handle->InitFlags);

    std::memset(state->statistics, 0, sizeof(state->statistics));
    dravo_hw* hw = &state->hw;
    *hw = dravo_hw{};
    // Filled in only after the whole structure was reset in the line before; a field set earlier
    // would be lost.
    hw->reg_base = static_cast<uint8_t*>(window);
    hw->adapter_handle = handle;
    hw->adapter_stopped = true;
    hw->vendor_id = handle->Ids.VendorId;
    hw->device_id = handle->Ids.DeviceId;
    hw->subsystem_vendor_id = handle->Ids.SubsystemVendorId;
    hw->subsystem_device_id = handle->Ids.SubsystemId;
    hw->revision_id = handle->Ids.RevisionId;
    // Comes after the identity fields, window and handle are in hw, and before
    // VirtQueueBookkeeping asks the same hw for its queue counts.
    dravo_init_shared_code(hw);
    // The VF's mailbox set-up, as the PF's open sets up its own: without it no message goes.
    if (hw->mbx.ops[0].init_params != nullptr) hw->mbx.ops[0].init_params(hw);
    // Marks the new handle as stopped; with 0 here the first start would take the adapter for
    // running and return at once.
    handle->Stopped = 1;

    handle->FlashInformation = KOP_FLASH_INFORMATION{};
    handle->EepromInformation = KOP_EEPROM_INFORMATION{};

    const uint32_t queues = VirtQueueBookkeeping(state);
    // The last step that can fail. By now the parent is open and the state attached, so the
    // failure path has to give back both.
    if (queues != KOP_SUCCESS) return VirtOpenFail(handle, queues);
    handle->RxCopyLimit = _KopDravoBufferSize();
    return KOP_SUCCESS;
}

uint32_t _KopDravoVirtReleaseAdapter(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_RELEASE, "_KopDravoVirtReleaseAdapter: Begin ");
    // Releasing a null handle counts as success, so cleanup code needs no test of its own.
    if (handle == nullptr) return KOP_SUCCESS;
    // The VF is stopped through its parent, so the parent goes last.
    if ((handle->InitFlags & KOP_INIT_TXRX) != 0 && _KopDravoGetFamilyState(handle) != nullptr &&
        handle->ParentHandle != nullptr) {
        KopDebugPrint(kVirtReleaseLog, "Stopping the adapter\n");
        // Done while the parent is still open, as the VF's register writes go through it. Handles
        // opened without KOP_INIT_TXRX skip the stop and its delays.
        KopStopAdapter(handle);
        KopDelayMilliseconds(10);
        handle->HardwareInitialized = 0;
    }
    // Runs whether or not the stop was done, so a handle without a family state or parent still
    // gets back whatever it holds.
    VirtFreeAll(handle);
    return KOP_SUCCESS;
}

uint32_t _KopDravoVirtGetAdapterFamily(KOP_ADAPTER_HANDLE /*handle*/) { return 3; }

// ---- registers ----

uint32_t _KopDravoVirtReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value) {
    // The zero-based VF number picks this VF's copy of the register in the parent's space. The
    // status is the parent's, and ParentHandle must not be null.
    return KopReadMacRegister32(handle->ParentHandle, dravo_translate_vf_reg(offset, _KopDravoVirtIndex(handle)), value);
}

uint32_t _KopDravoVirtWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value) {
    return KopWriteMacRegister32(handle->ParentHandle, dravo_translate_vf_reg(offset, _KopDravoVirtIndex(handle)), value);
}

// ---- start, stop, resets ----

uint32_t _KopDravoVirtStartAdapter(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "_KopDravoVirtStartAdapter: Begin ");
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Stopped is the only record of whether the adapter runs. Starting a running adapter succeeds
    // without touching rings or registers; a restart has to go through stop or reset.
    if (handle->Stopped == 0) {
        KopDebugPrint(KOP_DEBUG_RESET, "Adapter is already started, exiting _KopDravoVirtStartAdapter\n");
        return KOP_SUCCESS;
    }
    // Quiets the units and interrupts even though the handle is already marked stopped, so a start
    // includes the 500 ms wait of _KopDravoVirtStopAdapter.
    KopStopAdapter(handle);
    const bool bring_up = (handle->InitFlags & kVirtHardwareFlags) != 0;
    if (bring_up) {
        // A failed bring-up returns with Stopped still 1, so the next start goes through the whole
        // sequence again.
        const uint32_t status = _KopDravoVirtInitHardware(handle);
        if (status != KOP_SUCCESS) return status;
    }
    // Follows the hardware bring-up, so that the VF reset done there doesn't come after the pools
    // are enabled.
    for (const uint32_t reg : kVirtPfPoolRxEnable) VirtWriteParent(handle, reg, 0xFFFFFFFF);
    for (const uint32_t reg : kVirtPfPoolTxEnable) VirtWriteParent(handle, reg, 0xFFFFFFFF);

    if ((handle->InitFlags & KOP_INIT_TXRX) != 0) {
        // Resources come first, then the descriptor types, then the ring set-up that relies on
        // both. Handles without KOP_INIT_TXRX skip all of this and are still marked started.
        uint32_t status = KopAllocateTransmitResources(handle, kVirtDefault, 0);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "_KopDravoVirtStartAdapter failed to allocate TX resources\n");
            return status;
        }
        status = KopAllocateReceiveResources(handle, kVirtDefault, 0);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "_KopDravoVirtStartAdapter failed to allocate RX resources\n");
            return status;
        }
        // Puts every queue of both directions on descriptor type 1 before _KopDravoSetupTxRxRings
        // sets up the rings.
        for (uint32_t queue = 0; queue < state->tx_queue_count; ++queue) state->tx_queues[queue].tx.DescriptorType = 1;
        for (uint32_t queue = 0; queue < state->rx_queue_count; ++queue) state->rx_queues[queue].rx.DescriptorType = 1;
        status = _KopDravoSetupTxRxRings(handle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "_KopDravoVirtStartAdapter setup TX and RX resources\n");
            return status;
        }
        // Receive queue control is written only if this start also brought the hardware up;
        // otherwise the registers keep what they hold.
        if (bring_up) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                          "Setting up tx/rx defaults by writing to several tx and rx registers\n");
            _KopDravoVirtSetupRxQueueControl(handle, 0);
        }
    }
    // Reached only when every step worked. An earlier error return leaves the handle marked
    // stopped, but keeps the resources allocated until then.
    handle->Stopped = 0;
    return KOP_SUCCESS;
}

uint32_t _KopDravoVirtStopAdapter(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "_KopDravoVirtStopAdapter: Begin ");
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(KOP_DEBUG_RESET, "Stopping the transmit unit, receive unit, and masking off interrupts\n");
    // Traffic is turned off in both directions before interrupts are masked.
    KopSetTransmitUnit(handle, 0);
    KopSetReceiveUnit(handle, 0);
    KopSetInterrupts(handle, 0);
    // Set before the wait, and needed by a later start, which returns early while this is 0.
    handle->Stopped = 1;
    // Half a second for work in progress to end. Every start and reset pays it too, as both go
    // through the stop.
    KopDelayMilliseconds(500);
    return KOP_SUCCESS;
}

uint32_t _KopDravoVirtResetAdapter(KOP_ADAPTER_HANDLE handle) {
    if (_KopDravoGetValidFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The stop sets Stopped to 1, without which the start below would return early. Since the
    // start stops the adapter once more, a reset takes at least two waits of 500 ms, about 1 s.
    KopStopAdapter(handle);
    // Without this, _KopDravoVirtInitHardware would skip the VF reset and the handshake with the
    // PF.
    handle->HardwareInitialized = 0;
    return KopStartAdapter(handle);
}

uint32_t _KopDravoVirtInitHardware(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kVirtHardwareLog, "Entering _KopDravoVirtInitHardware\n");
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Makes bring-up run once until _KopDravoVirtResetAdapter or the release clears the flag; a
    // plain stop and start keeps the hardware set-up.
    if (handle->HardwareInitialized != 0) {
        KopDebugPrint(KOP_DEBUG_RESET, "Initialization skipped because NIC is already initialized.\n");
        return KOP_SUCCESS;
    }
    dravo_hw* hw = &state->hw;
    KopDebugPrint(KOP_DEBUG_RESET, "Reading MAC Address from shared code\n");
    uint64_t pool = 0;
    uint8_t valid = 0;
    // The VF's address sits in the parent's receive address table at its zero-based number plus 1:
    // VF 0 uses entry 1, VF 3 entry 4. The pool and valid outputs are needed only for the call. A
    // successful handshake below replaces this address with the one in the PF's reply.
    KopGetRarEntry(handle->ParentHandle, handle->VfIndex - KOP_DRAVO_VF_INDEX_BIAS + 1, hw->mac.addr, &pool, &valid);
    std::memcpy(hw->mac.perm_addr, hw->mac.addr, sizeof(hw->mac.perm_addr));
    const uint32_t reset = _KopDravoVirtResetFunction(handle);
    // The shared code initialization below needs a VF the PF has answered. Leaving here keeps
    // HardwareInitialized at 0, so the next start tries the handshake again.
    if (reset != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_RESET, "The VF reset handshake failed: 0x%08X\n", reset);
        return reset;
    }
    KopDelayMilliseconds(5);
    // The reset has put the queues back to their start, so the driver's own transmit positions
    // have to follow before anything is queued.
    _KopDravoResetTransmitBufferIndexes(handle);
    uint32_t index = 0;
    // Turns on shared code messages just for dravo_init_hw, if reset messages are on. The index
    // ties the pop below to this push, so the two must stay paired.
    KopPushDebugPrintMaskIfSet(KOP_DEBUG_RESET, KOP_DEBUG_SHARED_CODE, &index, true);
    dravo_init_hw(hw);
    KopPopDebugPrintMaskIfSet(KOP_DEBUG_RESET, index);
    // Set last, after the handshake has succeeded, since it makes later calls skip all of the
    // above.
    handle->HardwareInitialized = 1;
    return KOP_SUCCESS;
}

uint32_t _KopDravoVirtResetFunction(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    dravo_hw* hw = &state->hw;
    dravo_stop_adapter(hw);
    // Read, then written back with bit 26 added, so the other control bits keep their values.
    KopWriteMacRegister32(handle, kVirtVfControl, VirtRead(handle, kVirtVfControl) | kVirtVfControlReset);
    // The value is of no interest: the read pushes the posted write out to the device, so the
    // delay that follows starts after the reset was really requested.
    VirtRead(handle, kVirtVfStatus);
    KopDelayMicroseconds(1);

    // The PF clears its reset indications once it has reset the VF's resources; each one seen is
    // counted and consumed.
    dravo_mbx_state& mbx = hw->mbx;
    // Returns whether a reset indication was pending, and uses it up. Mailbox bits that a read
    // clears are gathered in vf_indications first, so one picked up by an earlier read still
    // counts here. Each true result raises resets by one and removes both reset bits, while other
    // gathered bits stay for their own readers.
    auto indicated = [&]() {
        const uint32_t value = VirtRead(handle, DRAVO_VFMAILBOX);
        mbx.vf_indications |= value & DRAVO_VFMAILBOX_R2C_BITS;
        if (((mbx.vf_indications | value) & kVirtResetIndications) == 0) return false;
        ++mbx.resets;
        mbx.vf_indications &= ~kVirtResetIndications;
        return true;
    };
    // With no indication on the first look there is nothing to wait for and the handshake starts
    // at once. Otherwise the loop polls until one look finds none: if the third poll is the first
    // clear one, it ends after about 15 us.
    if (indicated()) {
        uint32_t polls = 0;
        bool cleared = false;
        while (polls < kVirtResetPolls && !cleared) {
            KopDelayMicroseconds(kVirtResetPollUs);
            ++polls;
            cleared = !indicated();
        }
        // The budget spent, whether the indication cleared on the last poll or never: no handshake.
        if (polls == kVirtResetPolls) return KOP_ADAPTER_HANDLE_INVALID;
    }

    // Sets the mailbox's poll count before the first message of the handshake.
    mbx.poll_count = DRAVO_VF_MBX_INIT_TIMEOUT;
    // One word goes out, but the same array takes the four-word reply. If no reply is stored, word
    // 0 still reads 0x01 without the ACK bit, so the test below also catches a failed write or
    // poll.
    uint32_t msg[kVirtResetReplyWords] = {DRAVO_VF_RESET, 0, 0, 0};
    dravo_write_mbx(hw, msg, 1, 0);
    KopDelayMilliseconds(10);
    dravo_poll_mbx(hw, msg, kVirtResetReplyWords, 0);
    // The single verdict on the exchange: 0x80000001 passes, while a refusal such as 0x40000001 or
    // the unanswered request 0x00000001 fails. The addresses in hw change only after it passes.
    if (msg[0] != kVirtResetAnswer) return KOP_INVALID_MAC_REGISTER;
    // The address starts at byte 4 of the reply, so its six bytes fill word 1 and the first half
    // of word 2. They are copied as bytes, in the order in which they lie in memory.
    std::memcpy(hw->mac.addr, reinterpret_cast<const uint8_t*>(msg) + 4, sizeof(hw->mac.addr));
    std::memcpy(hw->mac.perm_addr, hw->mac.addr, sizeof(hw->mac.perm_addr));
    // Tells the VF which address bits the PF uses for multicast hashes, so that both sides compute
    // the same ones.
    hw->mac.mta_filter_type = static_cast<int32_t>(msg[3]);
    return KOP_SUCCESS;
}

// ---- link and identity ----

uint32_t _KopDravoVirtResetLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* /*settings*/, KOP_LINK_STATE* state) {
    // The physical link belongs to the parent, so nothing is reset and the requested settings are
    // ignored. The caller just gets the parent's current state, and may pass null if it doesn't
    // want it.
    if (state != nullptr) KopGetLinkState(handle->ParentHandle, state);
    return KOP_SUCCESS;
}

uint32_t _KopDravoVirtGetLinkState(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* state) {
    if (state == nullptr) return KOP_INVALID_PARAMETER;
    const uint32_t links = VirtRead(handle, kVirtVfLinks);
    const bool up = (links & kVirtVfLinksUp) != 0;
    state->LinkEstablished = up ? 1 : 0;
    // Filled in from bit 29 alone, even with the link down, so callers should look at
    // LinkEstablished before using the speed.
    state->LinkSpeedDuplex = (links & kVirtVfLinksTen) != 0 ? 0x80 : 0x20;
    state->MediaPresent = up ? 1 : 0;
    state->MediaType = kVirtMediaType;
    return KOP_SUCCESS;
}

uint32_t _KopDravoVirtGetLinkCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities) {
    return KopGetLinkCapabilities(handle->ParentHandle, capabilities);
}

uint32_t _KopDravoVirtGetMediaType(KOP_ADAPTER_HANDLE handle) { return KopGetMediaType(handle->ParentHandle); }

bool _KopDravoVirtHasLinkChanged(KOP_ADAPTER_HANDLE handle) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return false;
    uint32_t links = 0;
    // Reads the parent's link register directly, with no VF translation.
    KopReadMacRegister32(handle->ParentHandle, kVirtPfLinks, &links);
    // The link-up bit is the state; each VF handle compares with its own previous call.
    const bool up = (links & kVirtVfLinksUp) != 0;
    // The state starts out zeroed, so the first call after an open reports a change if the link is
    // up and none if it is down. Each call stores what it saw, so a change is reported once, and
    // two pollers on one handle would take changes from each other.
    const bool changed = up != state->vf_link_state;
    state->vf_link_state = up;
    return changed;
}

uint32_t _KopDravoVirtReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address) {
    if (address == nullptr) return KOP_INVALID_PARAMETER;
    uint64_t pool = 0;
    uint8_t valid = 0;
    // Reads the same table entry as _KopDravoVirtInitHardware, the zero-based VF number plus 1,
    // and not the copy in hw. So it works before the hardware has been brought up. The buffer must
    // have room for a full MAC address.
    KopGetRarEntry(handle->ParentHandle, handle->VfIndex - KOP_DRAVO_VF_INDEX_BIAS + 1, address, &pool, &valid);
    return KOP_SUCCESS;
}

uint32_t _KopDravoVirtInitializeOffloadCapabilities(KOP_ADAPTER_HANDLE handle) {
    handle->OffloadCapabilities = kVirtOffloadCapabilities;
    return KOP_SUCCESS;
}

// ---- statistics ----

uint32_t _KopDravoVirtUpdateTxRxStatistics(KOP_ADAPTER_HANDLE handle, uint8_t transmit, uint8_t receive) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint64_t* stats = state->statistics;
    if (transmit != 0) {
        // The running total is both the result and the memory of the last reading that VirtWiden
        // compares with. Only the directions asked for are read, so the other total stays as it
        // was.
        stats[KOP_DRAVO_VF_STAT_TX_RUNNING] = VirtWiden(handle->VfCounterWrap[kWrapTxPackets],
                                                        stats[KOP_DRAVO_VF_STAT_TX_RUNNING], VirtRead(handle, kVirtVfTxPackets));
    }
    if (receive != 0) {
        stats[KOP_DRAVO_VF_STAT_RX_RUNNING] = VirtWiden(handle->VfCounterWrap[kWrapRxPackets],
                                                        stats[KOP_DRAVO_VF_STAT_RX_RUNNING], VirtRead(handle, kVirtVfRxPackets));
    }
    return KOP_SUCCESS;
}

uint32_t _KopDravoVirtGetAdapterStatistics(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t size) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint64_t* stats = state->statistics;
    // On these devices no counter register is read here: the packet and byte totals are the ones
    // that _KopDravoVirtCountPacket adds up, and the running totals just follow the packet totals.
    if (state->hw.mac.fpga_device) {
        stats[KOP_DRAVO_VF_STAT_RX_RUNNING] = stats[KOP_DRAVO_VF_STAT_RX_PACKETS];
        stats[KOP_DRAVO_VF_STAT_TX_RUNNING] = stats[KOP_DRAVO_VF_STAT_TX_PACKETS];
    } else {
        // Refreshes the running totals first, since the packet totals are copied from them.
        _KopDravoVirtUpdateTxRxStatistics(handle, 1, 1);
        stats[KOP_DRAVO_VF_STAT_RX_PACKETS] = stats[KOP_DRAVO_VF_STAT_RX_RUNNING];
        stats[KOP_DRAVO_VF_STAT_TX_PACKETS] = stats[KOP_DRAVO_VF_STAT_TX_RUNNING];
        // The byte totals have no running twin; each is compared with its own previous value and
        // has a wrap slot of its own.
        stats[KOP_DRAVO_VF_STAT_RX_BYTES] =
            VirtWiden(handle->VfCounterWrap[kWrapRxBytes], stats[KOP_DRAVO_VF_STAT_RX_BYTES], VirtRead(handle, kVirtVfRxBytes));
        stats[KOP_DRAVO_VF_STAT_TX_BYTES] =
            VirtWiden(handle->VfCounterWrap[kWrapTxBytes], stats[KOP_DRAVO_VF_STAT_TX_BYTES], VirtRead(handle, kVirtVfTxBytes));
        // Taken as read and not widened, so this entry starts over from 0 after 2^32 packets.
        stats[KOP_DRAVO_VF_STAT_RX_MULTICAST] = VirtRead(handle, kVirtVfRxMulticast);
    }
    // Checked only after the update, so a call without a buffer still refreshes the stored totals
    // and notices wraps, although it returns an error.
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    // All or nothing: a buffer smaller than the whole array gets no part of it.
    if (size < sizeof(state->statistics)) return KOP_NOT_ENOUGH_SPACE;
    std::memcpy(buffer, stats, sizeof(state->statistics));
    return KOP_SUCCESS;
}

void _KopDravoVirtCountPacket(KOP_ADAPTER_HANDLE handle, bool transmit, uint32_t bytes) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    // Can be called for any handle in the packet path: one without a family state, or one that
    // isn't a virtual function, is left uncounted.
    if (state == nullptr || handle->IsVirtualFunction == 0) return;
    state->statistics[transmit ? KOP_DRAVO_VF_STAT_TX_BYTES : KOP_DRAVO_VF_STAT_RX_BYTES] += bytes;
    ++state->statistics[transmit ? KOP_DRAVO_VF_STAT_TX_PACKETS : KOP_DRAVO_VF_STAT_RX_PACKETS];
}

// ---- mail ----

uint32_t _KopDravoSendVirtualFunctionMail(KOP_ADAPTER_HANDLE handle, KOP_MAILBOX_MESSAGE* message) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (message == nullptr) return KOP_INVALID_PARAMETER;
    dravo_hw* hw = &state->hw;
    KopDebugPrint(kVirtMailLog, "VF Sending Msg: Size = %d\t Data = %8.8x\n", message->Size, message->Words[0]);
    const int32_t written = dravo_write_mbx(hw, message->Words, message->Size, 0);
    KopDebugPrint(kVirtMailLog, "Waiting for ACK\n");
    // A write that fails skips the wait and ends in the same timeout status, so callers can't tell
    // a message that never left from one that was not acknowledged.
    if (written == DRAVO_SUCCESS) {
        for (uint32_t poll = 0; poll < kVirtSendAckPolls; ++poll) {
            // Checked before each sleep, so a prompt ACK costs no delay; 1000 polls of 5 ms give
            // the PF about 5 s. The ACK shows only that the message was taken: a reply has to be
            // fetched with _KopDravoRcvVirtualFunctionMail.
            if (dravo_check_for_ack(hw, 0) == DRAVO_SUCCESS) {
                KopDebugPrint(kVirtMailLog, "Status = %8.8x\n", KOP_SUCCESS);
                return KOP_SUCCESS;
            }
            KopDelayMilliseconds(kVirtSendAckPollMs);
        }
    }
    KopDebugPrint(kVirtMailLog, "Status = %8.8x\n", KOP_TIMEOUT_ERROR);
    return KOP_TIMEOUT_ERROR;
}

uint32_t _KopDravoRcvVirtualFunctionMail(KOP_ADAPTER_HANDLE handle, KOP_MAILBOX_MESSAGE* message) {
    KopDravoFamilyState* state = _KopDravoGetValidFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (message == nullptr) return KOP_INVALID_PARAMETER;
    dravo_hw* hw = &state->hw;
    KopDebugPrint(kVirtMailLog, "VF Receiving Message\n");
    uint32_t poll = 0;
    // A message already waiting is read without delay. On a timeout the caller's message is left
    // as it was.
    while (dravo_check_for_msg(hw, 0) != DRAVO_SUCCESS) {
        if (++poll == kVirtReceivePolls) return KOP_TIMEOUT_ERROR;
        KopDelayMilliseconds(kVirtReceivePollMs);
    }
    // The read takes at most the mailbox's words, whatever size the message names.
    dravo_read_mbx(hw, message->Words, message->Size, 0);
    return KOP_SUCCESS;
}

// ---- function table ----

namespace {

// Puts the VF's own functions beside the family functions that work unchanged on a VF's queues.
// The mail slots named for the physical function hold the VF's send and receive, so the same
// generic calls reach the PF from here. The null rows at the end name operations for which the VF
// supplies no function.
const KopFillRow kVirtRows[] = {
    KOP_FILL(InitializeAdapter, _KopDravoVirtInitializeAdapter),
    KOP_FILL(ReleaseAdapter, _KopDravoVirtReleaseAdapter),
    KOP_FILL(StartAdapter, _KopDravoVirtStartAdapter),
    KOP_FILL(StopAdapter, _KopDravoVirtStopAdapter),
    KOP_FILL(ResetAdapter, _KopDravoVirtResetAdapter),
    KOP_FILL(InitAdapterFunctions, _KopDravoVirtInitAdapterFunctions),
    KOP_FILL(GetAdapterFamily, _KopDravoVirtGetAdapterFamily),
    KOP_FILL(ReadMacRegister32, _KopDravoVirtReadMacRegister32),
    KOP_FILL(WriteMacRegister32, _KopDravoVirtWriteMacRegister32),
    KOP_FILL(GetRegisterSetAddress, _KopDravoGetRegisterSetAddress),
    KOP_FILL(CalculateMaxPacketSize, _KopDravoCalculateMaxPacketSize),
    KOP_FILL(GetLinkSettings, _KopDravoGetLinkSettings),
    KOP_FILL(ResetLink, _KopDravoVirtResetLink),
    KOP_FILL(GetLinkState, _KopDravoVirtGetLinkState),
    KOP_FILL(GetLinkCapabilities, _KopDravoVirtGetLinkCapabilities),
    KOP_FILL(HasLinkChanged, _KopDravoVirtHasLinkChanged),
    KOP_FILL(GetMediaType, _KopDravoVirtGetMediaType),
    KOP_FILL(ReadAdapterMacAddress, _KopDravoVirtReadAdapterMacAddress),
    KOP_FILL(GetAdapterStatistics, _KopDravoVirtGetAdapterStatistics),
    KOP_FILL(UpdateTxRxStatistics, _KopDravoVirtUpdateTxRxStatistics),
    KOP_FILL(SetTransmitUnit, _KopDravoVirtSetTransmitUnit),
    KOP_FILL(SetReceiveUnit, _KopDravoVirtSetReceiveUnit),
    KOP_FILL(SetInterrupts, _KopDravoVirtSetInterrupts),
    KOP_FILL(SetCurrentTxQueue, _KopDravoVirtSetCurrentTxQueue),
    KOP_FILL(SetCurrentRxQueue, _KopDravoVirtSetCurrentRxQueue),
    KOP_FILL(IsQueueEnabled, _KopDravoVirtIsQueueEnabled),
    KOP_FILL(SetTxDescriptorType, _KopDravoVirtSetTxDescriptorType),
    KOP_FILL(SetRxDescriptorType, _KopDravoVirtSetRxDescriptorType),
    KOP_FILL(InitializeOffloadCapabilities, _KopDravoVirtInitializeOffloadCapabilities),
    KOP_FILL(SendPhysicalFunctionMail, _KopDravoSendVirtualFunctionMail),
    KOP_FILL(RcvPhysicalFunctionMail, _KopDravoRcvVirtualFunctionMail),
    KOP_FILL(GetTransmitResourceCountOnQueue, _KopGetTransmitResourceCountOnQueue),
    KOP_FILL(AllocateTransmitResources, _KopDravoAllocateTransmitResources),
    KOP_FILL(AllocateReceiveResources, _KopDravoAllocateReceiveResources),
    KOP_FILL(FreeTransmitResources, _KopDravoFreeTransmitResources),
    KOP_FILL(FreeReceiveResources, _KopDravoFreeReceiveResources),
    KOP_FILL(LoadPackets, _KopDravoLoadPackets),
    KOP_FILL(TransmitPackets, _KopDravoTransmitPackets),
    KOP_FILL(GetTxDescriptorType, _KopDravoGetTxDescriptorType),
    KOP_FILL(GetRxDescriptorType, _KopDravoGetRxDescriptorType),
    KOP_FILL(GetTransmitDescriptorCountOnQueue, _KopDravoGetTransmitDescriptorCountOnQueue),
    KOP_FILL(GetReceiveResourceCountOnQueue, _KopDravoGetReceiveResourceCountOnQueue),
    KOP_FILL(GetTxResourceAllocationAmount, _KopDravoGetTxResourceAllocationAmount),
    KOP_FILL(GetRxResourceAllocationAmount, _KopDravoGetRxResourceAllocationAmount),
    KOP_FILL(GetTxQueueCount, _KopDravoGetTxQueueCount),
    KOP_FILL(GetRxQueueCount, _KopDravoGetRxQueueCount),
    KOP_FILL(GetTxControlStructure, _KopDravoGetTxControlStructure),
    KOP_FILL(GetTxControlStructureForQueue, _KopDravoGetTxControlStructureForQueue),
    KOP_FILL(GetRxControlStructure, _KopDravoGetRxControlStructure),
    KOP_FILL(GetRxControlStructureForQueue, _KopDravoGetRxControlStructureForQueue),
    KOP_FILL(TransmitDataAndDescriptorOnQueue, _KopDravoTransmitDataAndDescriptorOnQueue),
    KOP_FILL(TransmitDescriptorOnQueue, _KopDravoTransmitDescriptorOnQueue),
    KOP_FILL(ReceiveDataAndDescriptorOnQueue, _KopDravoReceiveDataAndDescriptorOnQueue),
    KOP_FILL(TransmitDataOnQueue, _KopDravoTransmitDataOnQueue),
    KOP_FILL(TransmitDataOnQueueAndConfirm, _KopDravoTransmitDataOnQueueAndConfirm),
    KOP_FILL(TransmitDataAndDescOnQueueAndConfirm, _KopDravoTransmitDataAndDescOnQueueAndConfirm),
    KOP_FILL(ReceiveDataOnQueue, _KopDravoReceiveDataOnQueue),
    KOP_FILL(GetCurrentTxQueue, _KopDravoGetCurrentTxQueue),
    KOP_FILL(GetCurrentRxQueue, _KopDravoGetCurrentRxQueue),
    KOP_FILL(SetResourceCalculationMethod, _KopDravoSetResourceCalculationMethod),
    KOP_FILL(GetSupportedResourceMethods, _KopDravoGetSupportedResourceMethods),
    KOP_FILL(ClearAdapterStatistics, nullptr),
    KOP_FILL(GetHwStatFailures, nullptr),
    KOP_FILL(GetFifoSize, nullptr),
    KOP_FILL(SetOffloadMode, nullptr),
};

const KopFillGroup kVirtGroups[] = {{"virtual function", {}, kVirtRows}};

}  // namespace

// The span refers to a constant table with static lifetime, so callers may keep it, and it shows
// the same rows that _KopDravoVirtInitAdapterFunctions applies.
std::span<const KopFillGroup> _KopDravoVirtFillGroups() { return kVirtGroups; }

uint32_t _KopDravoVirtInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t /*init_flags*/) {
    if (handle == nullptr) return KOP_SUCCESS;
    // The old table is cleared before the rows go in, so no entry from an earlier fill stays
    // behind in a slot that the VF rows don't name. Clearing afterwards would wipe the new
    // entries.
    _KopClearAdapterFunctions(handle);
    // The extension exists only on some handles, hence the test; its old contents go for the same
    // reason as the table's.
    if (handle->Extension != nullptr) std::memset(static_cast<void*>(handle->Extension), 0, sizeof(*handle->Extension));
    KopApplyFillGroups(handle, kVirtGroups, 0);
    return KOP_SUCCESS;
}

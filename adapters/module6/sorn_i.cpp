// Adapter module 6: the switch chip's matching, open, release, start, stop and reset.
#include "sorn_i.h"

#include <cstddef>
#include <cstring>

#include "kopgeneric.h"
#include "kopmemory.h"
#include "koppci.h"
#include "sorn_api.h"
#include "sorn_flash.h"
#include "sorn_txrx.h"

namespace {

// Carries one adapter of this family from matching to release. The open hangs a zeroed family
// state on the handle, checks the MAC type, maps the BAR windows, optionally identifies the flash
// and prepares the shared code's hardware record; queue records are added when Tx/Rx was
// requested. Start and stop are linked by the handle's Stopped flag, and they drive the hardware
// for Tx/Rx opens alone. Reset chains stop, link reset, hardware reset and start. A failed open is
// undone by SornOpenFail, a successful one by the release.
constexpr const char* kSornFile = "adapters/module6/sorn_i";
constexpr uint32_t kSornDebugOpen = KOP_DEBUG_INITIALIZATION;
constexpr uint32_t kSornDebugEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kSornEepromKind = 3;
constexpr uint32_t kSornOffloadCapableBit = 0x2000;
constexpr uint32_t kSornDmaControl = 0x20C7;     // bit 7 set at start
constexpr uint32_t kSornVlanTable = 0x14000;     // 128 words
constexpr uint32_t kSornVlanTableWords = 128;
constexpr uint32_t kSornGlobalWord3 = 0x80000003;

// A packed location holds the bus in bits 0-7, the device in bits 8-12 and the function in bits
// 13-15: 0x2305 is 5:3.1.
uint32_t SornBus(const KOP_DEVICE_LOCATION& l) { return l.Packed & 0xFF; }
uint32_t SornDevice(const KOP_DEVICE_LOCATION& l) { return (l.Packed >> 8) & 0x1F; }
uint32_t SornFunction(const KOP_DEVICE_LOCATION& l) { return (l.Packed >> 13) & 0x7; }

// Fills a zeroed record's identity from a PCI header image and classifies it.
int32_t SornClassifyHeader(const uint8_t* header, sorn_hw* hw) {
    // PCI configuration space is little-endian, so the low byte comes first whatever the host's
    // order: bytes 34 12 give 0x1234. The image must reach at least offset 0x2F, the last byte
    // read here.
    const auto word = [header](size_t at) { return static_cast<uint16_t>(header[at] | header[at + 1] << 8); };
    hw->vendor_id = word(0);
    hw->device_id = word(2);
    hw->revision_id = header[8];
    hw->subsystem_vendor_id = word(0x2C);
    hw->subsystem_device_id = word(0x2E);
    return sorn_set_mac_type(hw);
}

// Translates the shared code's type into the program's. Types other than the two functions give 0,
// which callers treat as no match.
KOP_MAC_TYPE SornCodeOf(uint32_t mac_type) {
    if (mac_type == SORN_MAC_PF) return KOP_SORN_MAC_PF;
    if (mac_type == SORN_MAC_VF) return KOP_SORN_MAC_VF;
    return 0;
}

// Maps `size` bytes of a BAR once; the window stays 0 when the address is 0 or the mapping fails.
void SornMapWindow(uint64_t physical, uint32_t size, uint64_t* window) {
    // An existing mapping is kept, so calling this again does not lose track of the first one.
    if (physical == 0 || *window != 0) return;
    void* mapped = nullptr;
    if (KopMmapAddress(&mapped, physical, size) == KOP_SUCCESS && mapped != nullptr)
        *window = reinterpret_cast<uint64_t>(mapped);
}

// Takes the same physical address and size that were used for mapping. The window is zeroed
// afterwards, which makes a second call do nothing.
void SornUnmapWindow(uint64_t* window, uint64_t physical, uint32_t size) {
    if (*window == 0) return;
    KopUnmapAddress(reinterpret_cast<void*>(*window), physical, size);
    *window = 0;
}

// The pointers are cleared after freeing, so a later cleanup through the same state does not free
// the blocks twice.
void SornFreeQueueRecords(KopSornFamilyState* state) {
    KopFreeMemory(state->TxQueues, kSornFile, __LINE__);
    KopFreeMemory(state->RxQueues, kSornFile, __LINE__);
    state->TxQueues = nullptr;
    state->RxQueues = nullptr;
}

// A failed open gives back what it made: the device core frees the handle without the family's
// release, so the queue records, the family state and the windows go here.
uint32_t SornOpenFail(KOP_ADAPTER_HANDLE handle, uint32_t status) {
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    // The records go before the state, because the state holds the pointers to them.
    if (state != nullptr) SornFreeQueueRecords(state);
    KopFreeMemory(state, kSornFile, __LINE__);
    handle->FamilyState = nullptr;
    SornUnmapWindow(&handle->RegisterWindow, handle->RegisterWindowPhysical, KOP_SORN_REGISTER_WINDOW_SIZE);
    SornUnmapWindow(&handle->MsixTable, handle->MsixTablePhysical, KOP_SORN_MSIX_WINDOW_SIZE);
    SornUnmapWindow(&handle->GlobalWindow, handle->GlobalWindowPhysical, KOP_SORN_GLOBAL_WINDOW_SIZE);
    // Hands the caller's status back unchanged, so the open can undo its work and return in one
    // statement.
    return status;
}

// The family's link-settings defaults (the reset's step as well).
void SornDefaultLinkSettings(KOP_ADAPTER_HANDLE handle) {
    KOP_LINK_SETTINGS& link = handle->LinkSettings;
    link.Size = sizeof(KOP_LINK_SETTINGS);
    link.AutoNegAdvertisedFlowControl = 0;
    link.LoopbackMode = 0;
    uint32_t caps = 0;
    // Unreadable capabilities count as none; the defaults are still filled in.
    if (KopGetLinkCapabilities(handle, &caps) != KOP_SUCCESS) caps = 0;
    // AutoNegEnabled is left as the handle has it and decides which field receives the
    // capabilities. The field of the mode not in use is set to 0xFFFF.
    if (link.AutoNegEnabled == 0) {
        link.ForcedSpeedDuplex = caps;
        link.AutoNegAdvertisedSpeedDuplex = 0xFFFF;
    } else {
        link.AutoNegAdvertisedSpeedDuplex = caps;
        link.ForcedSpeedDuplex = 0xFFFF;
    }
}

// The transmit and receive queue bookkeeping of a Tx/Rx open.
uint32_t SornOpenQueues(KOP_ADAPTER_HANDLE handle, KopSornFamilyState* state) {
    SornDefaultLinkSettings(handle);
    state->TxQueueCount = KOP_SORN_QUEUES;
    state->RxQueueCount = KOP_SORN_QUEUES;
    KopDebugPrint(kSornDebugOpen, "Queue Counts: Tx = %d, Rx = %d\n", KOP_SORN_QUEUES, KOP_SORN_QUEUES);
    const uint32_t tx_bytes = KOP_SORN_QUEUES * sizeof(KopSornTxQueue);
    const uint32_t rx_bytes = KOP_SORN_QUEUES * sizeof(KopSornRxQueue);
    state->TxQueues = static_cast<KopSornTxQueue*>(KopAllocateMemory(tx_bytes, kSornFile, __LINE__));
    state->RxQueues = static_cast<KopSornRxQueue*>(KopAllocateMemory(rx_bytes, kSornFile, __LINE__));
    // Both allocations are tried before the check. If one failed, the other stays in the state and
    // is freed by SornOpenFail, through which the caller leaves.
    if (state->TxQueues == nullptr || state->RxQueues == nullptr) {
        KopDebugPrint(kSornDebugOpen, "Error: allocating memory for Tx/Rx control structures\n");
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    std::memset(static_cast<void*>(state->TxQueues), 0, tx_bytes);
    std::memset(static_cast<void*>(state->RxQueues), 0, rx_bytes);
    return KOP_SUCCESS;
}

}  // namespace

// ---- identity ----

bool _KopSornIsDeviceSupported(const uint8_t* header) {
    if (header == nullptr) return false;
    // A scratch record on the stack: matching works from the header image alone and touches no
    // adapter handle.
    sorn_hw hw{};
    if (SornClassifyHeader(header, &hw) != SORN_SUCCESS) return false;
    return hw.mac_type == SORN_MAC_PF || hw.mac_type == SORN_MAC_VF;
}

// Same classification as _KopSornIsDeviceSupported, but it returns the code; 0 covers a null
// header, a failed classification and an unknown type.
KOP_MAC_TYPE _KopSornGetMacTypeFromPci(const uint8_t* header) {
    if (header == nullptr) return 0;
    sorn_hw hw{};
    if (SornClassifyHeader(header, &hw) != SORN_SUCCESS) return 0;
    return SornCodeOf(hw.mac_type);
}

// Expects a record whose id fields are already filled. The type is reset to unknown first, and the
// vendor check keeps other makers' devices from being classified by device id.
KOP_MAC_TYPE _KopSornGetMacTypeFromSharedCode(sorn_hw* hw) {
    KopDebugPrint(kSornDebugEntry, "Entering %s\n", "_KopSornGetMacTypeFromSharedCode");
    hw->mac_type = SORN_MAC_UNKNOWN;
    if (hw->vendor_id != KOP_MAKER_VENDOR_ID) return 0;
    // The status is dropped because the answer is read from mac_type on the next line.
    static_cast<void>(sorn_set_mac_type(hw));
    return SornCodeOf(hw->mac_type);
}

// Classifies from the ids stored in the handle, using a temporary record separate from the family
// state's Hw. MacType is written even when nothing matches, and is then 0.
bool _KopSornSetMacTypeFromSharedCode(KOP_ADAPTER_HANDLE handle) {
    auto* hw = static_cast<sorn_hw*>(KopAllocateMemory(sizeof(sorn_hw), kSornFile, __LINE__));
    if (hw == nullptr) {
        KopDebugPrint(KOP_DEBUG_MEMORY, "sorn_hw mem allocation failed!");
        return false;
    }
    std::memset(static_cast<void*>(hw), 0, sizeof(*hw));
    hw->device_id = handle->Ids.DeviceId;
    hw->revision_id = handle->Ids.RevisionId;
    hw->vendor_id = handle->Ids.VendorId;
    hw->subsystem_device_id = handle->Ids.SubsystemId;
    hw->subsystem_vendor_id = handle->Ids.SubsystemVendorId;
    const KOP_MAC_TYPE code = _KopSornGetMacTypeFromSharedCode(hw);
    handle->MacType = code;
    KopFreeMemory(hw, kSornFile, __LINE__);
    return code == KOP_SORN_MAC_PF || code == KOP_SORN_MAC_VF;
}

// ---- open ----

void _KopSornIsBar4Enabled(KOP_ADAPTER_HANDLE handle, KOP_DEVICE* device) {
    KopDebugPrint(kSornDebugEntry, "Entering %s\n", "_KopSornIsBar4Enabled");
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    uint32_t control = 0;
    // A register that cannot be read counts as no access, so the adapter opens without the global
    // window.
    if (KopReadMacRegister32(handle, 0, &control) != KOP_SUCCESS) control = 0;
    if ((control & 0x4) != 0) {
        KopDebugPrint(kSornDebugEntry | kSornDebugOpen, "BAR4 access ENABLED, this PEP has access to all WLT registers.\n");
        // Index 2 counts the device's memory windows; the messages call this one BAR4.
        handle->GlobalWindowPhysical = KopGetBarAddress(device, 2, KOP_BAR_KIND_MEMORY);
        SornMapWindow(handle->GlobalWindowPhysical, KOP_SORN_GLOBAL_WINDOW_SIZE, &handle->GlobalWindow);
        // The flag needs the access bit and a successful mapping. Flash identification and the
        // global register step of the open both depend on it.
        if (handle->GlobalWindow != 0) state->GlobalWindowEnabled = 1;
    } else {
        KopDebugPrint(kSornDebugEntry | kSornDebugOpen, "BAR4 is NOT enabled for this PEP.\n");
    }
    KopDebugPrint(KOP_DEBUG_MAC_READS, "BAR4: Physical = 0x%016llx, Virtual = 0x%p\n",
                  static_cast<unsigned long long>(handle->GlobalWindowPhysical),
                  reinterpret_cast<void*>(handle->GlobalWindow));
}

// Fills an adapter structure that already exists: *handle_out is read, not created. Checks made
// before the family state exists return directly; later failures go through SornOpenFail, which
// undoes the mappings and allocations made so far.
uint32_t _KopSornInitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                   uint32_t init_flags) {
    KopDebugPrint(kSornDebugEntry | kSornDebugOpen, "_KopSornInitializeAdapter %d:%d.%d flags=0x%08x\n",
                  SornBus(location), SornDevice(location), SornFunction(location), init_flags);
    if (device == nullptr || handle_out == nullptr) {
        KopDebugPrint(kSornDebugOpen, "Error: Invalid parameters.\n");
        return KOP_INVALID_PARAMETER;
    }
    KopDebugPrint(kSornDebugOpen, "  DeviceInfo      = 0x%p\n", static_cast<void*>(device));
    KopDebugPrint(kSornDebugOpen, "  Handle          = 0x%p\n", static_cast<void*>(handle_out));
    KopDebugPrint(kSornDebugOpen, "  InitFlags       = 0x%08X\n", init_flags);
    KOP_ADAPTER_HANDLE handle = KopGetAdapterStructure(*handle_out);
    if (handle == nullptr) {
        KopDebugPrint(kSornDebugOpen, "Invalid adapter handle\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    if ((init_flags & KOP_SORN_IO_MODES) != 0) {
        KopDebugPrint(kSornDebugOpen, "Invalid init options - SORN does not support IO mode\n");
        return KOP_INVALID_PARAMETER;
    }
    auto* state =
        static_cast<KopSornFamilyState*>(KopAllocateMemory(sizeof(KopSornFamilyState), kSornFile, __LINE__));
    if (state == nullptr) {
        KopDebugPrint(kSornDebugOpen, "Failed to allocate memory for AdapterInterface\n");
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    // Zeroes matter here: the queue pointers must be null for a cleanup before SornOpenQueues, and
    // GlobalWindowEnabled must be off until _KopSornIsBar4Enabled sets it.
    std::memset(static_cast<void*>(state), 0, sizeof(*state));
    handle->FamilyState = state;
    if (!_KopSornSetMacTypeFromSharedCode(handle)) {
        KopDebugPrint(kSornDebugOpen, "Device appears to be a non-supported SORN device\n");
        return SornOpenFail(handle, KOP_ADAPTER_INITIALIZATION_FAILED);
    }
    if ((init_flags & KOP_INIT_ENABLE_BUS_MASTER) != 0) {
        KopDebugPrint(kSornDebugOpen, "Setting up command register through PCI\n");
        KopUpdatePciCommandRegister(&handle->Location, 0x1);
    }
    handle->RegisterWindowPhysical = KopGetBarAddress(device, 0, KOP_BAR_KIND_MEMORY);
    SornMapWindow(handle->RegisterWindowPhysical, KOP_SORN_REGISTER_WINDOW_SIZE, &handle->RegisterWindow);
    KopDebugPrint(kSornDebugOpen, "Hardware physical address: 0x%08x'%08x\n",
                  static_cast<uint32_t>(handle->RegisterWindowPhysical >> 32),
                  static_cast<uint32_t>(handle->RegisterWindowPhysical));
    handle->MsixTablePhysical = KopGetBarAddress(device, 1, KOP_BAR_KIND_MEMORY);
    SornMapWindow(handle->MsixTablePhysical, KOP_SORN_MSIX_WINDOW_SIZE, &handle->MsixTable);
    // The register window is the one mapping the open cannot do without. A missing MSI-X window is
    // not checked here.
    if (handle->RegisterWindow == 0) {
        KopDebugPrint(kSornDebugOpen, "Device could not get mapped memory address\n");
        return SornOpenFail(handle, KOP_ADAPTER_INITIALIZATION_FAILED);
    }
    _KopSornInitAdapterFunctions(handle, init_flags);
    // Reads a MAC register, so it has to follow the mapping of the register window.
    _KopSornIsBar4Enabled(handle, device);

    handle->EepromInformation = KOP_EEPROM_INFORMATION{};
    handle->EepromInformation.Kind = kSornEepromKind;
    // Emptied before identification: a FlashId left over from before would make
    // _KopSornGetFlashInformation return early without reading the chip.
    handle->FlashInformation = KOP_FLASH_INFORMATION{};
    if ((init_flags & KOP_INIT_FLASH) != 0 && state->GlobalWindowEnabled != 0) {
        // A flash that cannot be identified leaves the description empty; the open goes on.
        KopDebugPrint(KOP_DEBUG_FLASH | kSornDebugOpen, "Determining FLASH information\n");
        _KopSornGetFlashInformation(handle);
    }

    sorn_hw* hw = &state->Hw;
    // Clears the record from mac_ops to its end and leaves the fields before that untouched. The
    // assignments below must come after it, or those lying in the cleared range would be lost.
    std::memset(reinterpret_cast<uint8_t*>(hw) + offsetof(sorn_hw, mac_ops), 0,
                sizeof(sorn_hw) - offsetof(sorn_hw, mac_ops));
    hw->reg_base = reinterpret_cast<uint8_t*>(handle->RegisterWindow);
    hw->adapter = handle;
    hw->device_id = handle->Ids.DeviceId;
    hw->vendor_id = handle->Ids.VendorId;
    hw->subsystem_device_id = handle->Ids.SubsystemId;
    hw->subsystem_vendor_id = handle->Ids.SubsystemVendorId;
    hw->revision_id = handle->Ids.RevisionId;
    // The shared code starts from the ids and register base set just above, so this call cannot
    // move ahead of them.
    const int32_t shared = sorn_init_shared_code(hw);
    if (shared != SORN_SUCCESS) {
        KopDebugPrint(kSornDebugOpen, "Failed to init Shared Code. Status: 0x%08x\n", static_cast<uint32_t>(shared));
        return SornOpenFail(handle, KOP_ADAPTER_INITIALIZATION_FAILED);
    }
    // Set after the shared code's initialization, so this count stands whatever that call left in
    // the field.
    hw->queue_count = KOP_SORN_QUEUES;
    if (sorn_get_bus_info(hw) != SORN_SUCCESS) {
        KopDebugPrint(kSornDebugOpen, "Failed to get bus information\n");
        return SornOpenFail(handle, KOP_ADAPTER_INITIALIZATION_FAILED);
    }
    uint8_t pep = KOP_SORN_PEP_UNKNOWN;
    if (KopReadPepNumber(handle, &pep) != KOP_SUCCESS) {
        KopDebugPrint(kSornDebugOpen, "Unable to read PEP number\n");
        // A failed read does not end the open. The value is put back to unknown in case the read
        // changed it.
        pep = KOP_SORN_PEP_UNKNOWN;
    }
    state->PepNumber = pep;
    // An open without Tx/Rx ends here with no queue records; stop, start and release test the same
    // flag in InitFlags.
    if ((init_flags & KOP_INIT_TXRX) == 0) return KOP_SUCCESS;

    const uint32_t queues = SornOpenQueues(handle, state);
    if (queues != KOP_SUCCESS) return SornOpenFail(handle, queues);
    const uint32_t dma = KopGetMaximumDmaAllocationSize();
    // The smaller of the system's DMA limit and the family's largest buffer.
    handle->MaxDmaBlockSize = dma < KOP_SORN_MAX_BUFFER ? dma : KOP_SORN_MAX_BUFFER;
    handle->OffloadCapabilities = KOP_SORN_OFFLOAD_CAPABILITIES;
    if (KopIsOffloadCapable(handle, kSornOffloadCapableBit)) _KopSetDefaultOffloadParameter(handle);
    static_cast<void>(KopSetTxMode(handle, 0));
    if (state->GlobalWindowEnabled != 0) {
        uint32_t value = 0;
        // Done when bit 3 is still clear, so a later open that finds it set leaves the register
        // alone. Bit 2 is cleared in a first write and bit 3 set in a second: 0x4 becomes 0x0,
        // then 0x8. The other bits keep the values read.
        if (KopReadMacRegister32(handle, kSornGlobalWord3, &value) == KOP_SUCCESS && (value & 0x8) == 0) {
            KopWriteMacRegister32(handle, kSornGlobalWord3, value & ~0x4u);
            KopWriteMacRegister32(handle, kSornGlobalWord3, (value & ~0x4u) | 0x8);
        }
    }
    return KOP_SUCCESS;
}

// ---- release, stop, start, reset ----

uint32_t _KopSornReleaseAdapter(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kSornDebugEntry, "_KopSornReleaseAdapter %d:%d.%d flags=0x%08x\n", SornBus(handle->Location),
                  SornDevice(handle->Location), SornFunction(handle->Location), handle->InitFlags);
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if ((handle->InitFlags & KOP_INIT_TXRX) != 0 && state != nullptr) {
        // The hardware is stopped before its buffers are freed, so that it does not go on using
        // memory that has been given back. A failed stop is logged and the release continues.
        const int32_t stopped = sorn_stop_hw(&state->Hw);
        if (stopped != SORN_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_RESET, "%s: ERROR: Failed to stop HW: %d\n", "_KopSornReleaseAdapter", stopped);
        } else {
            handle->Stopped = 1;
        }
        KopDebugPrint(KOP_DEBUG_RELEASE, "Freeing tx/rx resources\n");
        static_cast<void>(_KopSornFreeTransmitResources(handle));
        static_cast<void>(_KopSornFreeReceiveResources(handle));
        // The records go last, after the transmit and receive resources they keep track of.
        SornFreeQueueRecords(state);
    }
    if (handle->RegisterWindow != 0) KopDebugPrint(KOP_DEBUG_RELEASE, "Unmapping register set\n");
    // The windows are unmapped after the stop above, which still needs the registers.
    SornUnmapWindow(&handle->RegisterWindow, handle->RegisterWindowPhysical, KOP_SORN_REGISTER_WINDOW_SIZE);
    if (handle->MsixTable != 0) KopDebugPrint(KOP_DEBUG_RELEASE, "Unmapping Msi-x BAR\n");
    SornUnmapWindow(&handle->MsixTable, handle->MsixTablePhysical, KOP_SORN_MSIX_WINDOW_SIZE);
    if (handle->GlobalWindow != 0) KopDebugPrint(KOP_DEBUG_RELEASE, "Unmapping global register set (BAR4)\n");
    SornUnmapWindow(&handle->GlobalWindow, handle->GlobalWindowPhysical, KOP_SORN_GLOBAL_WINDOW_SIZE);
    KopDebugPrint(KOP_DEBUG_RELEASE, "Freeing Adapter Interface\n");
    // The handle lets go of the state before it is freed, so no stale pointer stays behind in it.
    handle->FamilyState = nullptr;
    KopFreeMemory(state, kSornFile, __LINE__);
    return KOP_SUCCESS;
}

// Without Tx/Rx there is nothing to stop: it reports success and leaves the Stopped flag as it is.
uint32_t _KopSornStopAdapter(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kSornDebugEntry, "Entering %s\n", "_KopSornStopAdapter");
    if ((handle->InitFlags & KOP_INIT_TXRX) == 0) return KOP_SUCCESS;
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    // A missing family state takes the same error path as a failed hardware stop.
    const int32_t status = state == nullptr ? SORN_NOT_IMPLEMENTED : sorn_stop_hw(&state->Hw);
    if (status != SORN_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_RESET, "%s: ERROR: Failed to stop HW: %d\n", "_KopSornStopAdapter", status);
        return KOP_ADAPTER_STOP_FAILED;
    }
    // Set after success alone; _KopSornStartAdapter uses it to decide whether there is work to do.
    handle->Stopped = 1;
    return KOP_SUCCESS;
}

// Brings the hardware up in a fixed order: shared code start, DMA control, VLAN table, transmit
// and receive resources, then the ring setup that uses them. An adapter that is not stopped skips
// to the transmit mode check at the end.
uint32_t _KopSornStartAdapter(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kSornDebugEntry, "Entering %s\n", "_KopSornStartAdapter");
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (_KopIsAdapterHandleValid(handle, __FILE__, __LINE__) && handle->Stopped != 0) {
        if ((handle->InitFlags & KOP_INIT_TXRX) != 0) {
            const int32_t started = sorn_start_hw(&state->Hw);
            if (started != SORN_SUCCESS) {
                KopDebugPrint(kSornDebugOpen, "ERROR: Failed to start HW: %d\n", started);
                return KOP_ADAPTER_INITIALIZATION_FAILED;
            }
            uint32_t dma = 0;
            KopReadMacRegister32(handle, kSornDmaControl, &dma);
            // Read-modify-write, so that only bit 7 changes in the control word.
            KopWriteMacRegister32(handle, kSornDmaControl, dma | 0x80);
            KopDebugPrint(kSornDebugOpen, "Setting VLAN_TABLE registers\n");
            // 128 words of 32 bits give one bit for each of the 4096 VLAN ids, and all are set.
            // The table is addressed in words, so the index steps by 1.
            for (uint32_t i = 0; i < kSornVlanTableWords; ++i)
                KopWriteMacRegister32(handle, kSornVlanTable + i, 0xFFFFFFFF);
            uint32_t status = _KopSornAllocateTransmitResources(handle, 0xFFFFFFFF, 0);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(KOP_DEBUG_RESET, "%s: ERROR: failed to allocate TX resources\n", "_KopSornStartAdapter");
                // This and the other error returns leave Stopped set, so the next start runs the
                // whole sequence again.
                return status;
            }
            status = _KopSornAllocateReceiveResources(handle, 0xFFFFFFFF, 0);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(KOP_DEBUG_RESET, "%s: ERROR: failed to allocate RX resources\n", "_KopSornStartAdapter");
                return status;
            }
            KopDebugPrint(KOP_DEBUG_RESET,
                          "Setting up tx/rx resources and programming HW descriptor ring locations\n");
            // Needs both allocations above, because it programs the descriptor ring locations into
            // the hardware.
            status = _KopSornSetupTxRxResources(handle);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(KOP_DEBUG_RESET, "%s: ERROR: failed to setup TX and RX resources\n",
                              "_KopSornStartAdapter");
                return status;
            }
        } else {
            KopDebugPrint(KOP_DEBUG_RESET, "KopSornStartAdapter: Skipping TX/RX register setup.\n");
        }
        // Cleared once the steps before it have succeeded, and also for an open without Tx/Rx,
        // where no register was touched.
        handle->Stopped = 0;
    }
    const uint32_t mode = KopGetTxMode(handle);
    // Queue 0 stands for all queues in this comparison. When its mode differs from the handle's,
    // the handle's mode is applied to every queue; this check also runs when the adapter was
    // already started.
    if (mode != _KopSornGetQueueTxMode(handle, 0)) return _KopSornSetTxModeInAllQueues(handle, mode);
    return KOP_SUCCESS;
}

// Stops the adapter, resets buffers, link and hardware, and starts it again. A failing step ends
// the reset at once, so the adapter is then left stopped.
uint32_t _KopSornResetAdapter(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(kSornDebugEntry | KOP_DEBUG_RESET, "Entering %s\n", "_KopSornResetAdapter");
    KopSornFamilyState* state = _KopSornGetFamilyState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status = KopStopAdapter(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_RESET, "%s: ERROR: Failed to stop adapter: %d\n", "_KopSornResetAdapter", status);
        return status;
    }
    // Comes after the stop, when the hardware no longer works on the transmit buffers.
    _KopResetTransmitBuffers(handle);
    // Rebuilds the defaults in the handle first, because the link reset below is given those same
    // settings.
    SornDefaultLinkSettings(handle);
    status = KopResetLink(handle, &handle->LinkSettings, nullptr);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_RESET, "%s: ERROR: Failed to reset link: %d\n", "_KopSornResetAdapter", status);
        return status;
    }
    const int32_t reset = sorn_reset_hw(&state->Hw);
    if (reset != SORN_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_RESET, "%s: ERROR: Failed to reset HW: %d\n", "_KopSornResetAdapter", reset);
        return KOP_ADAPTER_RESET_FAILED;
    }
    // Cleared before the start, since the hardware reset has ended any earlier transmit and
    // receive activity.
    handle->TxRxStarted = 0;
    // The status of the start becomes the result of the reset.
    return KopStartAdapter(handle);
}

// A constant, the same for every handle, so the argument is not used.
uint32_t _KopSornGetAdapterFamily(KOP_ADAPTER_HANDLE /*handle*/) { return 6; }

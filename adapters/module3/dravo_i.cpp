// Adapter module 3 (the 10G family): opening a 10G physical function (family state, register
// window and MSI-X table, the choice between the window, the CSR window in configuration space and
// I/O ports, the shared code, the flash address, queue bookkeeping and offloads), releasing it, and
// the function-table filler.
#include "dravo_i.h"

#include <cstring>

#include "dravo_api.h"
#include "dravo_eeprom.h"
#include "dravo_flash.h"
#include "dravo_flash_module.h"
#include "dravo_eeprom_image.h"
#include "dravo_feature_config.h"
#include "dravo_i_link.h"
#include "dravo_i_media.h"
#include "dravo_i_mem.h"
#include "dravo_i_pfmail.h"
#include "dravo_i_phy.h"
#include "dravo_i_ruvik.h"
#include "dravo_i_ruvik_fw.h"
#include "dravo_i_ruvik_nvm.h"
#include "dravo_i_ruvik_phy.h"
#include "dravo_i_sarvo_fw.h"
#include "dravo_i_sideband.h"
#include "dravo_i_stats.h"
#include "dravo_mbx.h"
#include "dravo_mng_crc.h"
#include "dravo_nvm_info.h"
#include "dravo_osdep.h"
#include "dravo_phy_flash.h"
#include "dravo_ruvik_aci.h"
#include "dravo_ruvik_caps.h"
#include "dravo_ruvik_flash.h"
#include "dravo_ruvik_fwlog.h"
#include "dravo_ruvik_mac.h"
#include "dravo_ruvik_nvm.h"
#include "dravo_ruvik_pfa.h"
#include "dravo_ruvik_spi.h"
#include "dravo_ruvik_phy.h"
#include "dravo_ruvik_update.h"
#include "dravo_ruvik_validate.h"
#include "dravo_sriov.h"
#include "dravo_txrx.h"
#include "dravo_txrx_caps.h"
#include "dravo_txrx_filter.h"
#include "dravo_txrx_ipsec.h"
#include "dravo_txrx_offload.h"
#include "dravo_txrx_olvan_rev0.h"
#include "dravo_txrx_rss.h"
#include "dravo_txrx_timesync.h"
#include "kop.h"
#include "kopdeviceids.h"
#include "kopfillrows.h"
#include "kopflash.h"
#include "kopgeneric.h"
#include "kopos.h"
#include "kopphyeeprom.h"
#include "kopphyflash.h"

namespace {

constexpr const char* kDravoFile = "adapters/module3/dravo_i";

// A VF device ID opened here keeps just the low eight init flags: 0x4002 becomes 0x02, so the CSR
// access mode survives while the base-driver bits 0x2000 and 0x4000 are gone before the open looks
// at them.
constexpr uint32_t kOpenVfFlagsMask = 0xFF;
// Used both as a test and as a value: one of the two bits is enough to count as an NVM request,
// and from Tovik on the open then sets the pair.
constexpr uint32_t kOpenNvmAccess = KOP_INIT_EEPROM | KOP_INIT_FLASH;

constexpr uint32_t kOpenDeviceStatus = 0x00008;
constexpr uint32_t kOpenExtendedControl = 0x00018;
// Bit 28, that is 0x10000000. It is set for opens with KOP_INIT_TXRX and taken back by the
// release, in a read-modify-write that keeps the other bits as they were read.
constexpr uint32_t kOpenDriverLoaded = 1u << 28;
// On PCI a read that no device answers comes back as all ones, so this value in the status
// register is taken as a window that leads nowhere and not as a status.
constexpr uint32_t kOpenRegisterNotThere = 0xFFFFFFFF;
// Tovik's open writes the complement of this register's value and looks whether it sticks; the
// outcome decides on the software semaphore.
constexpr uint32_t kOpenSemaphoreProbe = 0x05010;

// Register window sizes by generation.
constexpr uint32_t kOpenWindowOlder = 0x20000;  // olvan, nerit, Tovik
// From nerit on these sizes do double duty: they are the length to map and unmap, and also the
// offset from the window's physical base at which _KopDravoStoreFlashAddress places the flash.
// Changing one moves both. In bytes the three are 128 KiB, 256 KiB and 1 MiB.
constexpr uint32_t kOpenWindowSarvo = 0x40000;
constexpr uint32_t kOpenWindowRuvik = 0x100000;

// Where the flash shows through the register BAR.
constexpr uint32_t kOpenFlashStatusOlder = 0x110F4;
// Applied after the register is shifted right by 8. A value of 0x2000 gives 0x20, which meets the
// mask, so the flash is taken as present; 0x1800 gives 0x18, which misses it.
constexpr uint32_t kOpenFlashStatusOlderBits = 0x27;  // byte 1: bits 8, 9, 10 and 13
constexpr uint32_t kOpenFlashStatusSarvo = 0x11048;
// Bits 2, 6, 7 and 8. The valid bit 0x8 that Ruvik tests in the same register is bit 3 and lies
// outside this mask, so one can be set without the other.
constexpr uint32_t kOpenFlashStatusSarvoBits = 0x1C4;
constexpr uint32_t kOpenFlashStatusRuvikValid = 0x8;

constexpr uint32_t kOpenIoPortSpan = 8;  // address and data ports
constexpr uint32_t kOpenMaxDmaBlock = 0x4000;

// Descriptor-cache sizes.
constexpr uint32_t kOpenDescriptorCachePerQueueOlvan = 1024;
// Fixed totals, unlike olvan's sizes, which grow with the queue count: 0x14000 is 81920 and 0x870
// is 2160, whatever number of queues the shared code reports.
constexpr uint32_t kOpenTxDescriptorCache = 0x14000;
constexpr uint32_t kOpenRxDescriptorCache = 0x870;

// Offload capability masks and the bits the offload set-up looks at.
constexpr uint32_t kOpenOffloadsOlvan = 0x10205D;
// Of the five bits the offload set-up tests, olvan's mask 0x10205D holds just 0x2000. The other
// three masks hold all five and differ from each other only in bits 28 to 30: the top hex digit is
// 5 for Sarvo, 7 for nerit revision 2 and 0 for the rest.
constexpr uint32_t kOpenOffloadsSarvo = 0x5FFFE05D;
constexpr uint32_t kOpenOffloadsNeritRev2 = 0x7FFFE05D;
constexpr uint32_t kOpenOffloadsOther = 0xFFFE05D;
constexpr uint8_t kOpenNeritRevisionWithSecurity = 2;
constexpr uint32_t kOpenOffloadDefaultParameter = 0x2000;
constexpr uint32_t kOpenOffloadWiresec = 0x4000;
constexpr uint32_t kOpenOffloadIpsec = 0x8000;
constexpr uint32_t kOpenOffloadTimesync = 0x10000;
constexpr uint32_t kOpenOffloadTupleFilter = 0x4000000;

// The default 5-tuple filter entry: ports 20 and 21.
constexpr uint16_t kOpenTupleFirstPort = 20;
constexpr uint16_t kOpenTupleSecondPort = 21;
constexpr uint32_t kOpenFilterKindTuple = 1;

// The link-security key both directions start with until one is configured: the setting
// PYX_WIRESEC_DEFAULT_KEY (32 hex digits) when it is set and well formed, else this one.
constexpr char kOpenWiresecKeySetting[] = "PYX_WIRESEC_DEFAULT_KEY";
constexpr uint8_t kOpenWiresecDefaultKey[16] = {0x3C, 0x51, 0x9A, 0x07, 0xE2, 0x6D, 0x18, 0xB4,
                                            0x75, 0xC9, 0x2E, 0x83, 0x4F, 0xD6, 0x0B, 0x61};

// Leaves a complete key in the caller's array on each path: the built-in one is copied first, and
// the setting replaces it only after 32 digits and the end of the text have been checked. The
// digits collect in a separate array, so a bad character in the middle cannot leave half of one
// key and half of the other.
void OpenWiresecDefaultKey(uint8_t (&key)[16]) {
    std::memcpy(key, kOpenWiresecDefaultKey, sizeof key);
    const char* text = _KopOsSpecGetSetting(kOpenWiresecKeySetting);
    if (text == nullptr) return;
    uint8_t parsed[16] = {};
    // Gives 0 to 15 for a hex digit of either case and -1 for anything else, so the sign of the
    // result is the error test.
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < 2 * sizeof parsed; ++i) {
        // The terminator counts as a bad digit, so the loop stops on it and does not read past the
        // end of a short text.
        const int value = text[i] == '\0' ? -1 : nibble(text[i]);
        if (value < 0) {
            KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "%s is not 32 hex digits: the built-in key is used\n",
                          kOpenWiresecKeySetting);
            return;
        }
        // The first digit of a pair ends up in the high half. For the pair A7 the byte goes from 0
        // to 0x0A and then to 0x0A << 4 | 7 = 0xA7. The shift binds before the or, and the bytes
        // start at zero, so the first digit needs no special case.
        parsed[i / 2] = static_cast<uint8_t>(parsed[i / 2] << 4 | value);
    }
    // Reached only when 32 digits were found, so index 32 still lies within the text: it holds the
    // terminator or one character too many. A longer setting is refused as a whole and not cut
    // down to 32 digits.
    if (text[2 * sizeof parsed] != '\0') {
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "%s is not 32 hex digits: the built-in key is used\n",
                      kOpenWiresecKeySetting);
        return;
    }
    std::memcpy(key, parsed, sizeof key);
}

// The command-interface API version this module supports.
constexpr uint8_t kOpenApiMajor = 1;
// _KopDravoCheckFwApiSupport accepts the minors 3 to 7 under major 1, two on either side of this
// 5. The limits are written there as plain numbers and this constant is merely printed, so
// supporting another version means changing both places.
constexpr uint8_t kOpenApiMinor = 5;
constexpr uint32_t kOpenFirmwareVersionBuffer = 64;

// Both tests compare positions in KOP_MAC_TYPE. They hold only while the enumeration keeps olvan
// and nerit before Tovik, and the Sarvo variants together between SARVO and SARVOEM_A. A new type
// placed inside either range joins that group.
bool OpenIsOlder(KOP_MAC_TYPE code) { return code < KOP_DRAVO_FAMILY_TOVIK; }
bool OpenIsSarvoFamily(KOP_MAC_TYPE code) { return code >= KOP_DRAVO_FAMILY_SARVO && code <= KOP_DRAVO_FAMILY_SARVOEM_A; }

// A type that is neither Ruvik nor of the Sarvo family gets the 128 KiB window, including one this
// function does not know. The type must be settled before the window is mapped and stay the same
// until it is unmapped, because OpenFreeResources works the size out again and does not remember
// it.
uint32_t OpenWindowSize(KOP_MAC_TYPE code) {
    if (code == KOP_DRAVO_FAMILY_RUVIK) return kOpenWindowRuvik;
    if (OpenIsSarvoFamily(code)) return kOpenWindowSarvo;
    return kOpenWindowOlder;
}

// Takes the field by address so that it can zero it: zero means not mapped, and a second call does
// nothing. The physical address and the size must be the ones the mapping was made with.
void OpenUnmap(uint64_t* window, uint64_t physical, uint32_t size) {
    if (*window == 0) return;
    KopUnmapAddress(reinterpret_cast<void*>(*window), physical, size);
    *window = 0;
}

// Everything the open made, given back; every step skips what is absent. The same steps end the
// release and every failing open, as the device core frees the handle of a failed open without
// calling the family's release.
void OpenFreeResources(KOP_ADAPTER_HANDLE handle) {
    // Held in a local because the handle's FamilyState is cleared before the memory itself goes.
    // The field stays set until the queues are given back, as some of the helpers called here are
    // passed nothing but the handle to find the state by.
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    KopDebugPrint(KOP_DEBUG_RELEASE, "Freeing tx/rx resources\n");
    // Noted before the records are freed, since the pointer says nothing reliable afterwards. It
    // serves the debug line alone.
    const bool had_sa_table = handle->IpsecSaTable.Entries != nullptr;
    _KopFreeConfigurationRecords(handle);
    if (had_sa_table) KopDebugPrint(KOP_DEBUG_RELEASE, "Freed IpSec Sa Info structures.\n");
    if (state != nullptr) {
        // The rings, buffers and transmit pool first, then the record arrays that point at them.
        if (state->tx_queues != nullptr) {
            // A count is no proof that records exist: when the allocation in OpenQueueBookkeeping
            // fails, tx_queue_count is already set while tx_queues is null. That is why the test
            // around this loop looks at the pointer.
            for (uint32_t queue = 0; queue < state->tx_queue_count; ++queue)
                _KopDravoFreeTransmitResourcesPerQueue(handle, &state->tx_queues[queue].tx);
        }
        _KopFreeTransmitBuffers(handle);
        _KopDravoFreeReceiveResources(handle);
        KopFreeMemory(state->tx_queues, kDravoFile, __LINE__);
        KopFreeMemory(state->rx_queues, kDravoFile, __LINE__);
        state->tx_queues = nullptr;
        state->rx_queues = nullptr;
    }

    KopDebugPrint(KOP_DEBUG_RELEASE, "Unmapping register set\n");
    // The device mappings go after the queues, so a queue helper that still touches a register
    // finds the window in place. An open that fails while finding the MAC type has not mapped the
    // window yet, and OpenUnmap then returns before the size matters.
    OpenUnmap(&handle->RegisterWindow, handle->RegisterWindowPhysical, OpenWindowSize(handle->MacType));
    OpenUnmap(&handle->MsixTable, handle->MsixTablePhysical, KOP_DRAVO_MSIX_WINDOW_SIZE);
    KopDebugPrint(KOP_DEBUG_RELEASE, "Unmapping flash BAR\n");
    KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    if (flash.FlashWindow != nullptr) {
        // FlashSize must still be the length that was mapped. Changing it while FlashWindow is set
        // would make this call unmap the wrong range.
        KopUnmapAddress(flash.FlashWindow, flash.FlashWindowPhysical, flash.FlashSize);
        flash.FlashWindow = nullptr;
    }

    KopDebugPrint(KOP_DEBUG_RELEASE, "Freeing Adapter Interface\n");
    // The handle lets go of the state before the memory is freed, so a lookup through the handle
    // finds null and not a freed block. A release called after a failed open sees no state for the
    // same reason and skips the stop and the reset.
    handle->FamilyState = nullptr;
    KopFreeMemory(state, kDravoFile, __LINE__);
    KOP_CONFIG_REGISTER_WINDOW& csr = handle->ConfigRegisterWindow;
    // A non-zero AddressIndex marks a CSR window whose lock has been set up. Putting a default
    // record in its place clears that mark, so the lock is not torn down twice.
    if (csr.AddressIndex != 0) {
        KopUninitializeSpinLock(&csr.Lock);
        csr = KOP_CONFIG_REGISTER_WINDOW{};
    }
}

// Lets a failing step of the open be written as one return: it undoes whatever has been made so
// far and hands the given status on unchanged. It belongs after the point where the family state
// hangs on the handle; before that the open returns directly, having made nothing.
uint32_t OpenFail(KOP_ADAPTER_HANDLE handle, uint32_t status) {
    OpenFreeResources(handle);
    return status;
}

// Wipes the shared code's record and fills it again from the handle, so whatever is to last in hw
// must be set after this call. The open chooses use_tools_aci, and OpenRuvikFirmware installs its
// callback, later on. reg_base is null when no register window is mapped and the registers are
// reached some other way.
void OpenPrepareHardwareRecord(KOP_ADAPTER_HANDLE handle, KopDravoFamilyState* state) {
    state->hw = dravo_hw{};
    dravo_hw* hw = &state->hw;
    hw->reg_base = reinterpret_cast<uint8_t*>(handle->RegisterWindow);
    hw->adapter_handle = handle;
    // The open itself does not start the device, so the record begins in the stopped state.
    hw->adapter_stopped = true;
    hw->vendor_id = handle->Ids.VendorId;
    hw->device_id = handle->Ids.DeviceId;
    hw->subsystem_vendor_id = handle->Ids.SubsystemVendorId;
    hw->subsystem_device_id = handle->Ids.SubsystemId;
    hw->revision_id = handle->Ids.RevisionId;
    hw->fc.disable_fc_autoneg = true;
    hw->phy.gearslip_mode = 2;
    hw->force_full_reset = true;
}

// Picks by generation, with the narrow cases before the wide one. Types from KOP_DRAVO_FAMILY_VF
// up, and types below nerit other than olvan, get 0 and so no offloads. Nerit at revision 2 has a
// mask of its own; nerit at another revision falls through to the common one, as does Tovik.
uint32_t OpenOffloadCapabilities(KOP_ADAPTER_HANDLE handle) {
    const KOP_MAC_TYPE code = handle->MacType;
    if (code == KOP_DRAVO_FAMILY_OLVAN) return kOpenOffloadsOlvan;
    if (code < KOP_DRAVO_FAMILY_NERIT || code >= KOP_DRAVO_FAMILY_VF) return 0;
    if (code == KOP_DRAVO_FAMILY_SARVO) return kOpenOffloadsSarvo;
    if (code == KOP_DRAVO_FAMILY_NERIT && handle->Ids.RevisionId == kOpenNeritRevisionWithSecurity) return kOpenOffloadsNeritRev2;
    return kOpenOffloadsOther;
}

// The queue records and the packet-buffer and descriptor-cache sizes of the generation.
uint32_t OpenQueueBookkeeping(KOP_ADAPTER_HANDLE handle, KopDravoFamilyState* state) {
    // The counts come from the shared code, whose set-up in the open has to come first. On a
    // failed allocation nothing is freed here: an array that did succeed stays in the state, and
    // the caller's OpenFail gives it back.
    dravo_hw* hw = &state->hw;
    state->tx_queue_count = dravo_get_num_of_tx_queues(hw);
    state->rx_queue_count = dravo_get_num_of_rx_queues(hw);
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Queue Counts: Tx = %d, Rx = %d\n", state->tx_queue_count,
                  state->rx_queue_count);
    // The count is widened to 64 bits before the multiplication so that the product cannot wrap at
    // 32 bits. The arrays are indexed as KopDravoQueue, so KOP_DRAVO_QUEUE_RECORD_SIZE must not be
    // smaller than that type.
    state->tx_queues = static_cast<KopDravoQueue*>(KopAllocateMemory(
        uint64_t{state->tx_queue_count} * KOP_DRAVO_QUEUE_RECORD_SIZE, kDravoFile, __LINE__));
    state->rx_queues = static_cast<KopDravoQueue*>(KopAllocateMemory(
        uint64_t{state->rx_queue_count} * KOP_DRAVO_QUEUE_RECORD_SIZE, kDravoFile, __LINE__));
    // A null pointer for zero records is no failure: a device that reports no queues in one
    // direction still opens.
    if ((state->tx_queue_count != 0 && state->tx_queues == nullptr) ||
        (state->rx_queue_count != 0 && state->rx_queues == nullptr)) {
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    state->current_tx_queue = 0;
    state->current_rx_queue = 0;
    const KOP_MAC_TYPE code = handle->MacType;
    // The transmit size sets olvan apart, while the receive size sets olvan and nerit apart. Nerit
    // therefore pairs the common transmit size with the older receive size.
    state->tx_packet_buffer_size = code == KOP_DRAVO_FAMILY_OLVAN ? KOP_DRAVO_TX_PACKET_BUFFER_OLVAN : KOP_DRAVO_TX_PACKET_BUFFER;
    state->rx_packet_buffer_size = OpenIsOlder(code) ? KOP_DRAVO_RX_PACKET_BUFFER_OLDER : KOP_DRAVO_RX_PACKET_BUFFER;
    if (code == KOP_DRAVO_FAMILY_OLVAN) {
        // Olvan's cache is counted per queue: 32 transmit queues would give 32 * 1024 = 32768.
        state->tx_descriptor_cache_size = state->tx_queue_count * kOpenDescriptorCachePerQueueOlvan;
        state->rx_descriptor_cache_size = state->rx_queue_count * kOpenDescriptorCachePerQueueOlvan;
    } else {
        state->tx_descriptor_cache_size = kOpenTxDescriptorCache;
        state->rx_descriptor_cache_size = kOpenRxDescriptorCache;
    }
    return KOP_SUCCESS;
}

// The register window can be reached by neither the window nor the CSR window: I/O ports, when the
// platform gives them and the device has an I/O BAR nobody else holds.
bool OpenIoPortsUsable(KOP_ADAPTER_HANDLE handle) {
    // Tested from left to right: a zero IoBase means there is no I/O BAR to use, and the
    // reservation query is then not made. The range asked about is the eight ports that start at
    // IoBase.
    return KopIsPortIoAvailable() && handle->IoBase != 0 &&
           !KopIsIoPortRangeReserved(handle->IoBase, kOpenIoPortSpan);
}

// The newest generation's firmware at open: the command path, the API version, log support, and
// the capabilities unless the firmware is in recovery.
uint32_t OpenRuvikFirmware(KOP_ADAPTER_HANDLE handle, KopDravoFamilyState* state, uint32_t flags) {
    // The order inside matters: the callback is installed before the first command, and the API
    // version is checked before log support and capabilities are asked for. On failure this
    // returns without cleaning up; the open then calls OpenRuvikGiveBack and OpenFail, in that
    // order.
    dravo_hw* hw = &state->hw;
    // The send routine reports each completed last NVM update page and bank activation back here.
    hw->ruvik.check_reset_level = _KopRuvikCheckResetLevel;
    // With the tools path in use the direct command set is not brought up here, and
    // OpenRuvikGiveBack tests the same flag before shutting it down. The flag has to keep its
    // value in between for the two to match.
    if (!hw->use_tools_aci) dravo_init_aci(hw);
    const uint32_t api = _KopDravoCheckFwApiSupport(handle);
    if (api != KOP_SUCCESS) {
        // The exact status goes to the debug output; the caller of the open gets the general
        // initialization failure.
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Cannot check FW API version: %d\n", static_cast<int32_t>(api));
        return KOP_ADAPTER_INITIALIZATION_FAILED;
    }
    dravo_fwlog_set_support_ena(hw);
    if (!_KopRuvikIsFirmwareInRecoveryMode(handle)) {
        if (dravo_discover_caps(hw) != DRAVO_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Failed to discover device/function capabilities\n");
            return KOP_ADAPTER_INITIALIZATION_FAILED;
        }
    } else if ((flags & KOP_INIT_TXRX) != 0) {
        // In recovery the capabilities are not discovered, so an open that wants traffic ends here
        // with a status of its own. Without KOP_INIT_TXRX the open goes on, with the capabilities
        // left unknown.
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Device is in recovery mode.\n");
        return KOP_ADAPTER_RECOVERY_MODE;
    }
    // Two cases rule the flash BAR out: the base driver is forced, or base-driver access was asked
    // for, the handle requires it and the process runs driverless. With base-driver access asked
    // for but BaseDriverRequired at zero, the BAR stays allowed.
    state->flash_bar_allowed = (flags & KOP_INIT_FORCE_BASE_DRIVER) == 0 &&
                               !((flags & KOP_INIT_BASE_DRIVER_ACCESS) != 0 && handle->BaseDriverRequired != 0 &&
                                 KopIsDriverlessMode());
    return KOP_SUCCESS;
}

// A release, and an open that fails once the firmware's command path is up, leave nothing held there
// for other programs: the NVM resource, every level of the tools-path claim, and the direct set.
void OpenRuvikGiveBack(KOP_ADAPTER_HANDLE handle, KopDravoFamilyState* state) {
    // The NVM resource and the claims are dropped while commands can still be sent, and the direct
    // command set is closed last. This has to run before OpenFreeResources, which frees the state
    // that holds these flags and the hardware record.
    dravo_hw* hw = &state->hw;
    if (state->flash_ownership_taken) {
        dravo_release_nvm(hw);
        // Clearing the flag keeps a second pass from releasing a resource that another program may
        // have taken since.
        state->flash_ownership_taken = false;
    }
    while (state->tools_aci_nesting > 0) {
        // Claims nest, so one release may not be enough, and the loop relies on the count falling
        // with each success. The break on failure keeps it from spinning on a count that no longer
        // falls.
        if (_KopDravoReleaseToolsAci(handle) != KOP_SUCCESS) break;
    }
    if (!hw->use_tools_aci) dravo_shutdown_aci(hw);
}

}  // namespace

// Gives code outside the unnamed namespace the same length that the mapping uses, so both follow
// one rule when a generation is added.
uint32_t _KopDravoRegisterWindowSize(KOP_ADAPTER_HANDLE handle) { return OpenWindowSize(handle->MacType); }

// Looks the ID up under the maker's vendor ID and takes a row of another module as no role. roles
// is a set of bits and one shared bit is enough, so asking for two roles at once tells whether the
// device has either of them. An unknown ID has no role.
bool _KopDravoDeviceHasRole(uint16_t device_id, uint32_t roles) {
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, device_id);
    return row != nullptr && row->Module == 3 && (row->DravoRoles & roles) != 0;
}

// ---- open ----

void _KopDravoSetDriverLoaded(KOP_ADAPTER_HANDLE handle, bool loaded) {
    // Read and written back so that the register's other bits keep their values. Both accesses use
    // the current register path, so the function table must be filled first, and on release this
    // has to run before the window is unmapped.
    uint32_t value = 0;
    KopReadMacRegister32(handle, kOpenExtendedControl, &value);
    value = loaded ? (value | kOpenDriverLoaded) : (value & ~kOpenDriverLoaded);
    KopWriteMacRegister32(handle, kOpenExtendedControl, value);
}

// Reads through the window itself and not through the function table, because the open calls it
// while mapping, before it has filled the table. RegisterWindow must be non-zero. Just the value
// of all ones fails; another status, zero included, passes.
uint32_t _KopDravoTestRegisterAccess(KOP_ADAPTER_HANDLE handle) {
    const uint32_t value = KopReadRegister32(reinterpret_cast<uint8_t*>(handle->RegisterWindow) + kOpenDeviceStatus);
    if (value != kOpenRegisterNotThere) return KOP_SUCCESS;
    KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                  "_KopDravoTestRegisterAccess: Cannot access to registers - the read register value is 0x%X\n",
                  value);
    return KOP_CANNOT_ACCESS_REGISTERS;
}

// After a fresh mapping attempt the two outputs are either both set or both zero. A window that is
// already mapped is kept, and just the physical address is written again. The access test reads
// handle->RegisterWindow and not *window, so window has to point at that field. No status is
// returned: the open looks at RegisterWindow to decide whether another way to the registers is
// needed.
void _KopDravoMapRegisters(KOP_ADAPTER_HANDLE handle, KOP_DEVICE* device, uint64_t* window, uint64_t* physical) {
    const uint64_t address = KopGetBarAddress(device, 0, KOP_BAR_KIND_MEMORY);
    *physical = address;
    if (address != 0 && *window == 0) {
        void* mapped = nullptr;
        if (KopMmapAddress(&mapped, address, OpenWindowSize(handle->MacType)) == KOP_SUCCESS && mapped != nullptr) {
            *window = reinterpret_cast<uint64_t>(mapped);
            // A window whose device status reads all ones does not reach the device: it is given back
            // so that nothing stays mapped behind cleared addresses.
            if (_KopDravoTestRegisterAccess(handle) != KOP_SUCCESS) {
                OpenUnmap(window, address, OpenWindowSize(handle->MacType));
                *physical = 0;
            }
        } else {
            *physical = 0;
        }
    }
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Hardware physical address: 0x%08x'%08x\n",
                  static_cast<uint32_t>(*physical >> 32), static_cast<uint32_t>(*physical));
}

// Olvan has a BAR of its own for the flash; the later generations show it straight behind the
// register window when a status register says so. For a Sarvo with its window at 0xF0000000 and a
// status of 0x40, the result is 0xF0000000 + 0x40000 = 0xF0040000. The address is stored even when
// it is zero, and zero is what turns the status into KOP_FLASH_DOES_NOT_EXIST. The register reads
// need a filled function table.
uint32_t _KopDravoStoreFlashAddress(KOP_ADAPTER_HANDLE handle, KOP_DEVICE* device) {
    const KOP_MAC_TYPE code = handle->MacType;
    const uint64_t window = handle->RegisterWindowPhysical;
    uint64_t address = 0;
    uint32_t value = 0;
    if (code == KOP_DRAVO_FAMILY_OLVAN) {
        address = KopGetBarAddress(device, 1, KOP_BAR_KIND_MEMORY);
    } else if (code == KOP_DRAVO_FAMILY_NERIT || code == KOP_DRAVO_FAMILY_TOVIK) {
        // The read must succeed before value counts. A failed read leaves the address at zero, the
        // same outcome as a device that shows no flash.
        if (KopReadMacRegister32(handle, kOpenFlashStatusOlder, &value) == KOP_SUCCESS &&
            ((value >> 8) & kOpenFlashStatusOlderBits) != 0) {
            address = window + kOpenWindowOlder;
        }
    } else if (OpenIsSarvoFamily(code)) {
        if (KopReadMacRegister32(handle, kOpenFlashStatusSarvo, &value) == KOP_SUCCESS &&
            (value & kOpenFlashStatusSarvoBits) != 0) {
            address = window + kOpenWindowSarvo;
        }
    } else if (code == KOP_DRAVO_FAMILY_RUVIK && KopReadMacRegister32(handle, kOpenFlashStatusSarvo, &value) == KOP_SUCCESS) {
        // The debug output keeps two reasons for a missing address apart: the valid bit is clear,
        // or it is set while no space bit is. Traced through: 0x40 stops at the first test, 0x08
        // at the second, and 0x48 passes both and gives window + 0x100000.
        if ((value & kOpenFlashStatusRuvikValid) == 0) {
            KopDebugPrint(KOP_DEBUG_FLASH | KOP_DEBUG_INITIALIZATION,
                          "Flash Physical Address: 00000000'00000000 - we are in Protected Flash mode and Flash is "
                          "not exposed via BAR0/1.\n");
        } else if ((value & kOpenFlashStatusSarvoBits) == 0) {
            KopDebugPrint(KOP_DEBUG_FLASH | KOP_DEBUG_INITIALIZATION,
                          "Flash Physical Address: 00000000'00000000 - invalid information about Flash space in "
                          "BAR0/1.\n");
        } else {
            address = window + kOpenWindowRuvik;
        }
    }
    handle->FlashInformation.FlashWindowPhysical = address;
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Flash Physical Address: %08X'%08X\n",
                  static_cast<uint32_t>(address >> 32), static_cast<uint32_t>(address));
    return address != 0 ? KOP_SUCCESS : KOP_FLASH_DOES_NOT_EXIST;
}

// The speeds that the shared code reports go into one of two fields: the advertised set when the
// link negotiates, the forced setting when it does not, with the other field saying ANY. Without a
// family state the locals keep their starting values, which gives negotiation off and a forced
// setting of 0.
void _KopDravoSetDefaultLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings) {
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    uint32_t speeds = 0;
    bool autoneg = false;
    if (state != nullptr) dravo_get_link_capabilities(&state->hw, &speeds, &autoneg);
    settings->Size = KOP_LINK_SETTINGS_SIZE;
    settings->AutoNegEnabled = autoneg ? 1 : 0;
    settings->AutoNegAdvertisedSpeedDuplex = autoneg ? speeds : KOP_LINK_SETTINGS_ANY;
    settings->ForcedSpeedDuplex = autoneg ? KOP_LINK_SETTINGS_ANY : speeds;
    settings->AutoNegAdvertisedFlowControl = 0;
    settings->LoopbackMode = 0;
}

// Returns silently when the device has no such filters or memory is short, so the open does not
// fail over it. The array has as many rows as the device has filters; it is zeroed as a whole and
// the first row alone is filled in.
void _KopDravoSetDefaultTupleFilter(KOP_ADAPTER_HANDLE handle) {
    const uint32_t count = KopGetFilterCount(handle, kOpenFilterKindTuple);
    if (count == 0) return;
    auto* entries = static_cast<KOP_TUPLE_FILTER_ENTRY*>(
        KopAllocateMemory(uint64_t{count} * sizeof(KOP_TUPLE_FILTER_ENTRY), kDravoFile, __LINE__));
    if (entries == nullptr) return;
    std::memset(static_cast<void*>(entries), 0, count * sizeof(KOP_TUPLE_FILTER_ENTRY));
    KOP_TUPLE_FILTER_ENTRY& first = entries[0];
    first.SourceAddress = kOpenTupleFirstPort;
    first.DestinationAddress = kOpenTupleSecondPort;
    first.SourcePort = kOpenTupleFirstPort;
    first.DestinationPort = kOpenTupleSecondPort;
    first.Kind = 0;
    first.Queue = 1;
    first.Mask = 0;
    first.Priority = 1;
    first.Enable = 1;
    first.Remove = 1;
    KOP_TUPLE_FILTER_CONFIGURATION configuration{};
    configuration.Entries = entries;
    KopSetTupleFilterConfiguration(handle, &configuration, 1);
    KopFreeMemory(entries, kDravoFile, __LINE__);
}

// Called for opens with KOP_INIT_TXRX, after OffloadCapabilities has been stored. Each offload is
// tested and prepared on its own, so a device that lacks one still gets the others. The
// link-security defaults are written straight into the handle, while the tuple filter and timesync
// defaults go through their set-configuration calls.
void _KopDravoSetupOffloads(KOP_ADAPTER_HANDLE handle) {
    if (KopIsOffloadCapable(handle, kOpenOffloadDefaultParameter)) _KopSetDefaultOffloadParameter(handle);
    if (KopIsOffloadCapable(handle, kOpenOffloadWiresec)) {
        KOP_WIRESEC_CONFIGURATION& wiresec = handle->WiresecConfiguration;
        // Clears the whole record first, so fields not named below are zero and a second set-up
        // does not inherit keys or addresses from an earlier one.
        wiresec = KOP_WIRESEC_CONFIGURATION{};
        wiresec.TransmitMode = 2;
        wiresec.ReceiveMode = 2;
        wiresec.TransmitFlag = 1;
        wiresec.ReceiveFlag1 = 0;
        wiresec.ReceiveFlag2 = 1;
        wiresec.TransmitControl = 0xFFFFFF;
        wiresec.TransmitAssociation = 1;
        wiresec.PacketNumberStart = 1;
        wiresec.ReceiveAssociation = 0;
        wiresec.ReceiveAssociationValid = 1;
        wiresec.ReceivePortIdentifier = 0;
        wiresec.Configured = 0;
        uint8_t key[16];
        OpenWiresecDefaultKey(key);
        // The copies below take the length of key, 16 bytes. Should a key field change its size,
        // the build stops here, before a copy could run over the field or leave its tail unset.
        static_assert(sizeof(wiresec.TransmitKey) == sizeof key && sizeof(wiresec.ReceiveKey) == sizeof key);
        std::memcpy(wiresec.TransmitKey, key, sizeof key);
        std::memcpy(wiresec.ReceiveKey, key, sizeof key);
        // Starts as zeros so that the address copied below has a defined value even if the read
        // stores nothing.
        uint8_t mac[6] = {};
        KopReadAdapterMacAddress(handle, mac);
        KopDebugPrint(KOP_DEBUG_DIAGNOSTIC, "Permanent mac %x %x %x %x %x %x\n", mac[0], mac[1], mac[2], mac[3],
                      mac[4], mac[5]);
        std::memcpy(wiresec.SecureChannelAddress, mac, sizeof(mac));
    }
    if (KopIsOffloadCapable(handle, kOpenOffloadIpsec)) _KopInitializeIpSecSaTable(handle);
    if (KopIsOffloadCapable(handle, kOpenOffloadTupleFilter)) _KopDravoSetDefaultTupleFilter(handle);
    if (KopIsOffloadCapable(handle, kOpenOffloadTimesync)) {
        KOP_TIMESYNC_CONFIGURATION timesync{};
        // The third word alone depends on the generation: 2 from Sarvo up to the types before
        // KOP_DRAVO_FAMILY_VF, otherwise 0. A Tovik gets 0, 1, 0 and a Sarvo gets 0, 1, 2.
        const bool later = handle->MacType >= KOP_DRAVO_FAMILY_SARVO && handle->MacType < KOP_DRAVO_FAMILY_VF;
        const uint32_t words[3] = {0, 1, later ? 2u : 0u};
        // Twelve bytes go into the raw Data area, so Data must have room for at least three 32-bit
        // words.
        std::memcpy(timesync.Data, words, sizeof(words));
        KopSetTimesyncConfiguration(handle, &timesync);
    }
}

// The null test comes first, so the validity check is not handed a null handle. A valid handle can
// still lack a state, before the open makes one or after the release frees it, so callers have to
// test the result in either case.
KopDravoFamilyState* _KopDravoGetValidFamilyState(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr || !_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return nullptr;
    return _KopDravoGetFamilyState(handle);
}

// Turns the firmware's API version into a status. Major 2 and up has a status of its own; under
// major 1, minors from 8 up count as newer, minors 0 to 2 as older, and 3 to 7 pass. So 1.5 gives
// KOP_SUCCESS and 1.8 gives KOP_FW_MINOR_API_VERSION_NEWER. The family state must exist, since the
// version is read from its hardware record.
uint32_t _KopDravoCheckFwApiSupport(KOP_ADAPTER_HANDLE handle) {
    auto* buffer = static_cast<char*>(KopAllocateMemory(kOpenFirmwareVersionBuffer, kDravoFile, __LINE__));
    if (buffer == nullptr) {
        KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Could not allocate memory for the buffer.");
        return KOP_RESOURCE_UNAVAILABLE;
    }
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    // The text in buffer is not looked at here. What counts is the status: the version fields in
    // the hardware record are read only after a success.
    uint32_t status = _KopRuvikGetFirmwareVersion(handle, buffer);
    if (status != KOP_SUCCESS) {
        KopDebugPrintPlain("Could not get FW version.");
    } else {
        const dravo_hw& hw = _KopDravoGetFamilyState(handle)->hw;
        const uint8_t major = hw.api_version.major;
        const uint8_t minor = hw.api_version.minor;
        KopDebugPrintPlain("Detected ACI API version: %d.%d, SW supported version: %d.%d.\n", major, minor, kOpenApiMajor,
                           kOpenApiMinor);
        if (major >= 2) {
            KopDebugPrintPlain(
                "The application for the device stopped because the NVM image is newer than the expected.\nYou "
                "must install the most recent version of the network software.\n");
            status = KOP_FW_MAJOR_API_VERSION_NEWER;
        } else if (major == 1 && minor >= 8) {
            KopDebugPrintPlain(
                "The application for the device detected a newer version of the NVM image than expected.\nPlease "
                "install the most recent version of the network software.\n");
            status = KOP_FW_MINOR_API_VERSION_NEWER;
        } else if (major == 1 && minor <= 2) {
            KopDebugPrintPlain(
                "The application for the device detected an older version of the NVM image than expected.\nPlease "
                "update the NVM image.\n");
            status = KOP_FW_MINOR_API_VERSION_OLDER;
        }
    }
    KopFreeMemory(buffer, kDravoFile, __LINE__);
    return status;
}

// The stages feed each other: the MAC type gives the window size, the mapping and the flags decide
// the access mode, the mode fills the function table, and the table serves the register accesses
// that later stages make. Once the family state hangs on the handle, failures leave through
// OpenFail. A missing window is no failure in itself, as the CSR window, I/O ports or the base
// driver can take its place.
uint32_t _KopDravoInitializeAdapter(KOP_DEVICE_LOCATION /*location*/, uint32_t /*reserved*/, KOP_DEVICE* device,
                                    KOP_ADAPTER_HANDLE* handle_out, uint32_t init_flags) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION | KOP_DEBUG_INITIALIZATION, "Entering _KopDravoInitializeAdapter\n");
    if (device == nullptr || handle_out == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = KopGetAdapterStructure(*handle_out);
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return KOP_ADAPTER_HANDLE_INVALID;

    uint32_t flags = init_flags;
    // Masked before the other tests, so that the access mode, base-driver and NVM decisions below
    // see the reduced flags.
    if (_KopDravoIsVirtualFunctionDevice(handle->Ids.DeviceId)) flags &= kOpenVfFlagsMask;
    // The CSR window and I/O ports are alternatives, so a request that carries both is refused
    // before anything is allocated.
    if ((flags & KOP_DRAVO_ACCESS_MODE) == KOP_DRAVO_ACCESS_MODE) return KOP_INVALID_PARAMETER;

    auto* state =
        static_cast<KopDravoFamilyState*>(KopAllocateMemory(sizeof(KopDravoFamilyState), kDravoFile, __LINE__));
    if (state == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    // Zeroed so that null arrays, zero counts and clear flags hold from the start:
    // OpenFreeResources may run on this state long before the queue records exist.
    std::memset(static_cast<void*>(state), 0, sizeof(*state));
    handle->FamilyState = state;
    if (!_KopDravoSetAdapterMacType(handle)) return OpenFail(handle, KOP_ADAPTER_INITIALIZATION_FAILED);
    const KOP_MAC_TYPE code = handle->MacType;

    if ((flags & KOP_INIT_ENABLE_BUS_MASTER) != 0) KopUpdatePciCommandRegister(&handle->Location, 1);
    _KopDravoMapRegisters(handle, device, &handle->RegisterWindow, &handle->RegisterWindowPhysical);

    // MSI-X table: memory BAR 2 first on olvan, then BAR 1.
    uint64_t msix = code == KOP_DRAVO_FAMILY_OLVAN ? KopGetBarAddress(device, 2, KOP_BAR_KIND_MEMORY) : 0;
    // On olvan, BAR 1 is where _KopDravoStoreFlashAddress looks for the flash, so that generation
    // asks for BAR 2 first. On the others msix is still 0 here, and BAR 1 is the sole candidate.
    if (msix == 0) msix = KopGetBarAddress(device, 1, KOP_BAR_KIND_MEMORY);
    handle->MsixTablePhysical = msix;
    if (msix != 0 && handle->MsixTable == 0) {
        void* mapped = nullptr;
        // A failed mapping does not end the open: MsixTable stays 0, and OpenUnmap skips it later.
        if (KopMmapAddress(&mapped, msix, KOP_DRAVO_MSIX_WINDOW_SIZE) == KOP_SUCCESS) {
            handle->MsixTable = reinterpret_cast<uint64_t>(mapped);
        }
    }

    // Needed before the access mode is settled, because OpenIoPortsUsable tests IoBase.
    KopGetIoBaseAddress(handle, device, &handle->IoBase);
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Hardware Port I/O address: 0x%04x\n", handle->IoBase);

    // Base-driver mode comes before the other ways in: its accessors then serve the registers, so
    // neither a missing window nor a requested access mode leads into the fallback below.
    // DravoFillFacts repeats this test. The two must agree, or the table would be filled for a
    // different path than the one chosen here.
    const bool base_driver = (flags & KOP_INIT_FORCE_BASE_DRIVER) != 0 ||
                             ((flags & KOP_INIT_BASE_DRIVER_ACCESS) != 0 && handle->BaseDriverRequired != 0);
    if (!base_driver && ((flags & KOP_DRAVO_ACCESS_MODE) != 0 || handle->RegisterWindow == 0)) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                      "Device could not get mapped memory address or access CSR via PCI I/O or Port I/O was "
                      "forced\n");
        // The CSR window is tried first even when I/O ports were asked for, and I/O follows only
        // if the device has no CSR access. A request with mode 0x4 thus becomes 0x2 and returns to
        // 0x4 when KopIsPciCsrSupported says no.
        flags = (flags & ~KOP_DRAVO_ACCESS_MODE) | KOP_DRAVO_ACCESS_CSR;
        // Filled for the trial mode because the IsPciCsrSupported slot is in the CSR rows; it has
        // to be in place before the question on the next line. The CSR group leaves olvan and
        // nerit out.
        _KopDravoInitAdapterFunctions(handle, flags);
        if (!KopIsPciCsrSupported(handle)) {
            flags = (flags & ~KOP_DRAVO_ACCESS_MODE) | KOP_DRAVO_ACCESS_IO;
            _KopDravoInitAdapterFunctions(handle, flags);
            // The last way in. When neither the CSR window nor the ports will do, the open gives
            // up, even if a register window was mapped and a different mode had been asked for.
            if (!OpenIoPortsUsable(handle)) return OpenFail(handle, KOP_ADAPTER_INITIALIZATION_FAILED);
        }
    }
    // Stored before the fill, since DravoFillFacts looks at handle->InitFlags as well as at the
    // flags it is given. The fill that follows uses the settled flags; for an open through the
    // plain window it is the first one.
    handle->InitFlags = flags;
    _KopDravoInitAdapterFunctions(handle, flags);

    std::memset(state->statistics, 0, sizeof(state->statistics));
    // From Tovik on, a request for either EEPROM or flash is widened to both, so KOP_INIT_EEPROM
    // alone also leads to mapping and identifying the flash further down. InitFlags is stored
    // again so that the handle records what the open really did.
    if ((flags & kOpenNvmAccess) != 0 && code >= KOP_DRAVO_FAMILY_TOVIK) {
        flags |= kOpenNvmAccess;
        handle->InitFlags = flags;
    }

    OpenPrepareHardwareRecord(handle, state);
    dravo_hw* hw = &state->hw;
    if (code == KOP_DRAVO_FAMILY_RUVIK) {
        // A blank NVM, or a flash the controller cannot even read, is reached directly: the flags
        // decide the flash slots, so the table is filled again once they are known.
        _KopRuvikDetectBlankFlash(handle);
        if (state->blank_flash_mode) _KopDravoInitAdapterFunctions(handle, flags);
    }
    // NVM access on Ruvik takes the tools command path unless firmware commands were asked for
    // outright. The choice must come after OpenPrepareHardwareRecord, which wipes the flag, and
    // before OpenRuvikFirmware, which brings up the direct command set only when the flag is
    // clear.
    if (code == KOP_DRAVO_FAMILY_RUVIK && (flags & kOpenNvmAccess) != 0 && (flags & KOP_INIT_FIRMWARE_COMMANDS) == 0) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Switch to Tools ACI for EEPROM/NVM access\n");
        hw->use_tools_aci = true;
    }
    dravo_init_shared_code(hw);
    if (hw->phy.ops.init != nullptr) hw->phy.ops.init(hw);
    dravo_init_mbx_params_pf(hw);

    if (code == KOP_DRAVO_FAMILY_RUVIK) {
        const uint32_t firmware = OpenRuvikFirmware(handle, state, flags);
        if (firmware != KOP_SUCCESS) {
            // What the firmware holds is given back first, because that needs the hardware record,
            // and OpenFail frees the state it lives in.
            OpenRuvikGiveBack(handle, state);
            return OpenFail(handle, firmware);
        }
    }

    // Set after the shared code and the PHY initializer have run, so these two values stand
    // whatever those put there. Moved further up, they could be overwritten.
    hw->eeprom.semaphore_delay = 0;
    hw->allow_unsupported_sfp = true;

    if ((flags & KOP_INIT_FLASH) != 0 && code == KOP_DRAVO_FAMILY_TOVIK) {
        uint32_t value = 0;
        // Finds out whether this register keeps what is written to it. Say it reads 0x1: the
        // complement 0xFFFFFFFE is written, and if the next read is not 0x1 the write took effect,
        // so the software semaphore is marked to be skipped and 0x1 is put back. If it still reads
        // 0x1, nothing has changed and there is nothing to restore.
        KopReadMacRegister32(handle, kOpenSemaphoreProbe, &value);
        KopWriteMacRegister32(handle, kOpenSemaphoreProbe, ~value);
        // Starts equal to value, so a read that stores nothing counts as no change and
        // skip_sw_semaphore is left alone.
        uint32_t read_back = value;
        KopReadMacRegister32(handle, kOpenSemaphoreProbe, &read_back);
        if (read_back != value) {
            hw->mac.skip_sw_semaphore = true;
            KopWriteMacRegister32(handle, kOpenSemaphoreProbe, value);
        }
    }
    _KopDravoSetDefaultLinkSettings(handle, &handle->LinkSettings);
    KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    // Cleared before _KopDravoStoreFlashAddress, which then fills in the physical address; the
    // other way round the address would be wiped. The address is looked up with or without
    // KOP_INIT_FLASH, while mapping and identifying the chip wait for that flag. A device without
    // a flash address still opens, as the status is not used here.
    flash.FlashId = 0;
    flash.FlashSize = 0;
    flash.SerialFlashSize = 0;
    flash.FlashWindowPhysical = 0;
    flash.FlashWindow = nullptr;
    _KopDravoStoreFlashAddress(handle, device);
    if ((flags & KOP_INIT_FLASH) != 0) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Mapping the flash\n");
        _KopDravoSetSerialFlashInterface(handle);
        _KopDravoMapAndIdFlash(handle);
    }

    const uint32_t queues = OpenQueueBookkeeping(handle, state);
    if (queues != KOP_SUCCESS) return OpenFail(handle, queues);
    const uint32_t dma = KopGetMaximumDmaAllocationSize();
    // Takes the smaller of the platform's limit and 16 KiB: a limit of 0x1000 stays 0x1000, and
    // one of 0x100000 becomes 0x4000.
    handle->MaxDmaBlockSize = dma < kOpenMaxDmaBlock ? dma : kOpenMaxDmaBlock;

    // Must be stored before _KopDravoSetupOffloads, which asks about the capabilities one by one.
    // Opens without traffic get the mask too.
    handle->OffloadCapabilities = OpenOffloadCapabilities(handle);
    if ((flags & KOP_INIT_TXRX) != 0) {
        // Announced for traffic opens alone. _KopDravoReleaseAdapter takes the bit back under the
        // same KOP_INIT_TXRX test on InitFlags, so that flag has to survive in the handle until
        // then.
        _KopDravoSetDriverLoaded(handle, true);
        dravo_set_phy_power(hw, true);
        // Tested from left to right, so the command goes out on Ruvik only. A failure is logged
        // and the open carries on.
        if (code == KOP_DRAVO_FAMILY_RUVIK && dravo_aci_set_event_mask(hw, 0, 0) != DRAVO_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Cannot clear Link Status Event mask.\n");
        }
        _KopDravoSetupOffloads(handle);
    }

    _KopDravoSetupBypass(handle);
    if (code == KOP_DRAVO_FAMILY_SARVOEM_X || code == KOP_DRAVO_FAMILY_SARVOEM_A) handle->IntegratedDevice = 1;
    dravo_get_bus_info(hw);
    KOP_PHY_EEPROM_INFO phy_eeprom{};
    KopDetectPhyEeprom(handle, &phy_eeprom);
    return KOP_SUCCESS;
}

// Fits the open to the InitializeAdapter slot, whose signature has no reserved argument.
// kAlwaysRows puts this wrapper into the table, not _KopDravoInitializeAdapter itself.
uint32_t _KopDravoOpenAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                              uint32_t init_flags) {
    return _KopDravoInitializeAdapter(location, 0, device, handle_out, init_flags);
}

// ---- release ----

uint32_t _KopDravoReleaseAdapter(KOP_ADAPTER_HANDLE handle) {
    // Releasing a null handle counts as done, so a caller can clean up without knowing whether an
    // open ever took place.
    if (handle == nullptr) return KOP_SUCCESS;
    KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    // Stopping and resetting undo what a traffic open sets going, so other opens go straight to
    // the freeing. The null test covers a handle whose open failed: its state is already gone, and
    // with it the record that dravo_stop_adapter needs.
    if ((handle->InitFlags & KOP_INIT_TXRX) != 0 && state != nullptr) {
        KopDebugPrint(KOP_DEBUG_RELEASE, "Stopping adapter\n");
        if (_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) dravo_stop_adapter(&state->hw);
        KopDelayMilliseconds(10);
        KopDebugPrint(KOP_DEBUG_RELEASE, "Resetting adapter\n");
        // The ResetAdapter slot depends on the device: for a VF device ID without a Cortina PHY
        // the fill puts in a reset that does nothing.
        KopResetAdapter(handle);
        // The reset ends in a start that programs rings again: take them out of the device before
        // they are freed below.
        _KopDravoQuiesceQueues(handle);
        // Has to come before OpenFreeResources, which takes the register path away.
        _KopDravoSetDriverLoaded(handle, false);
    }
    // The claims go back while the state still exists. The same two steps, in the same order,
    // follow a firmware failure during the open.
    if (state != nullptr && handle->MacType == KOP_DRAVO_FAMILY_RUVIK) OpenRuvikGiveBack(handle, state);
    OpenFreeResources(handle);
    return KOP_SUCCESS;
}

// ---- function table ----

namespace dravo_fill {

// Facts the fill works out about the adapter.
enum DravoFillFact : uint64_t {
    // These are single bits that the fill rows test in combination. Some are read off the handle
    // and others are derived from them, such as kOlder from kOlvan and kNerit, so DravoFillFacts
    // has to set the sources first. Bit 25 is the highest in use; a new fact needs a bit of its
    // own.
    kOlvan = 1u << 0,
    kNerit = 1u << 1,
    kTovik = 1u << 2,
    kSarvoFamily = 1u << 3,     // Sarvo, SarvoEM_x, SarvoEM_a
    kRuvik = 1u << 4,
    kCsrAccess = 1u << 5,       // access mode 0x2
    kIoAccess = 1u << 6,        // access mode 0x4
    kBaseDriverMode = 1u << 7,  // 0x2000, or 0x4000 with the handle's base-driver flag
    kSerialFlash = 1u << 8,     // serial flash words: an access mode on nerit or Tovik, or driverless
                                // without user-space mapping nor base-driver channel on olvan to Tovik
    kVfDevice = 1u << 9,        // a VF device ID opened as a PF
    kCortinaMdio = 1u << 10,    // device groups of the identity table
    kCortinaI2c = 1u << 11,
    kAquantia = 1u << 12,
    kCortina = 1u << 13,        // either Cortina device
    kOlder = 1u << 14,          // olvan or nerit
    kSarvoOrLater = 1u << 15,   // the Sarvo family or Ruvik
    kBypassController = 1u << 16,  // the function of a bypass device that drives its controller
    kRuvikSpiFlash = 1u << 17,     // Ruvik in blank flash mode (programming mode 4)
    kRuvikBitBangFlash = 1u << 18,  // Ruvik in global blank flash mode (programming mode 5)
    kAltRam = 1u << 19,  // Ruvik opened with init flags, in driverless mode only on the tools path
    kOverheatRegisters = 1u << 20,  // Tovik and Sarvo: overheating through their registers, the PHY image reload
    kOlvanRev0 = 1u << 21,          // olvan of PCI revision 0: complemented descriptors
    kFlashSemaphore = 1u << 22,     // Tovik and the Sarvo family own the flash through the SW/FW semaphore
    kSarvoEmbedded = 1u << 23,      // SarvoEM_x or SarvoEM_a
    kSarvoEmA = 1u << 24,
    kOneGigCopper = 1u << 25,  // the SarvoEM_a one-gigabit copper pair: overheating through its PHY
};

// Always: life cycle, register window, MSI-X, LEDs, small queries.
const KopFillRow kAlwaysRows[] = {
    KOP_FILL(InitAdapterFunctions, _KopDravoInitAdapterFunctions),
    KOP_FILL(InitializeAdapter, _KopDravoOpenAdapter),
    KOP_FILL(StartAdapter, _KopDravoStartAdapter),
    KOP_FILL(ReleaseAdapter, _KopDravoReleaseAdapter),
    KOP_FILL(ResetAdapter, _KopDravoResetAdapter),
    KOP_FILL(StopAdapter, _KopDravoStopAdapter),
    KOP_FILL(ResetPhy, _KopDravoResetPhy),
    KOP_FILL(SetIoMode, _KopDravoSetIoMode),
    KOP_FILL(ToggleAdapterLed, _KopDravoToggleAdapterLed),
    KOP_FILL(BlinkAdapterLed, _KopDravoBlinkAdapterLed),
    KOP_FILL(GetAdapterFamily, _KopDravoGetAdapterFamily),
    KOP_FILL(GetRegisterSetAddress, _KopDravoGetRegisterSetAddress),
    KOP_FILL(ReadMacRegister32, _KopDravoReadMacRegister32),
    KOP_FILL(WriteMacRegister32, _KopDravoWriteMacRegister32),
    KOP_FILL(GetMsixMemorySize, _KopDravoGetMsixMemorySize),
    KOP_FILL(ReadSerialNumber, _KopGenericReadSerialNumber),
    KOP_FILL(ReadMsixMemory32, _KopGenericReadMsixMemory32),
    KOP_FILL(WriteMsixMemory32, _KopGenericWriteMsixMemory32),
    KOP_FILL(ForceAccessToFlashByRegisters, _KopDravoForceAccessToFlashByRegisters),
    KOP_FILL(IsFpgaDevice, _KopDravoIsFpgaDevice),
    KOP_FILL_IF(KopFillIf(kRuvik), ResetAdapterEx, _KopRuvikResetAdapterEx),
    KOP_FILL_IF(KopFillIf(kRuvik), AcquirePhyInterface, _KopRuvikAcquirePhyInterface),
    KOP_FILL_IF(KopFillIf(kRuvik), ReleasePhyInterface, _KopRuvikReleasePhyInterface),
};

// The CSR window in configuration space (Tovik and later).
const KopFillRow kCsrRows[] = {
    KOP_FILL(ReadMacRegister32, _KopDravoReadMacRegister32Pci),
    KOP_FILL(WriteMacRegister32, _KopDravoWriteMacRegister32Pci),
    KOP_FILL(IsPciCsrSupported, _KopDravoIsPciCsrSupported),
};

// I/O ports.
const KopFillRow kIoRows[] = {
    KOP_FILL(ReadMacRegister32, _KopDravoReadMacRegisterIo32),
    KOP_FILL(WriteMacRegister32, _KopDravoWriteMacRegisterIo32),
};

// The newest generation's firmware services: recovery mode, debug dump, firmware log, clock
// generation unit and recovered clock.
const KopFillRow kRuvikFirmwareRows[] = {
    KOP_FILL(GetFirmwareRecoveryMode, _KopRuvikGetFirmwareRecoveryMode),
    KOP_FILL(IsOptInSupported, _KopRuvikIsOptInSupported),
    KOP_FILL(UpdateMinimalSecurityRevision, _KopRuvikUpdateMinimalSecurityRevision),
    KOP_FILL(IsEomDone, _KopRuvikIsEomDone),
    KOP_FILL(IsFwDebugDumpClusterAvailable, _KopRuvikIsFwDebugDumpClusterAvailable),
    KOP_FILL(InitializeFwDebugDump, _KopRuvikInitializeFwDebugDump),
    KOP_FILL(AcquireFwDebugDump, _KopRuvikAcquireFwDebugDump),
    KOP_FILL(GetDebugDumpClusterId, _KopRuvikGetDebugDumpClusterId),
    KOP_FILL(GetFwLogConfiguration, _KopDravoGetFwLogConfiguration),
    KOP_FILL(SetFwLogConfiguration, _KopDravoSetFwLogConfiguration),
    KOP_FILL(StartFwLogAcquisition, _KopDravoStartFwLogAcquisition),
    KOP_FILL(AcquireFwLogs, _KopDravoAcquireFwLogs),
    KOP_FILL(ResetFwLog, _KopDravoResetFwLog),
    KOP_FILL(StopFwLogAcquisition, _KopDravoStopFwLogAcquisition),
    KOP_FILL(GetPhyRecoveredClockOutput, _KopRuvikGetPhyRecoveredClockOutput),
    KOP_FILL(SetPhyRecoveredClockOutput, _KopRuvikSetPhyRecoveredClockOutput),
    KOP_FILL(GetCguAbilities, _KopRuvikGetCguAbilities),
    KOP_FILL(GetCguInfo, _KopRuvikGetCguInfo),
    KOP_FILL(GetCguInputConfig, _KopRuvikGetCguInputConfig),
    KOP_FILL(SetCguInputConfig, _KopRuvikSetCguInputConfig),
};

// The newest generation's alternate RAM.
const KopFillRow kRuvikAltRamRows[] = {
    KOP_FILL(ReadAltRam32, _KopRuvikReadAltRam32),
    KOP_FILL(WriteAltRam32, _KopRuvikWriteAltRam32),
    KOP_FILL(GetAltRamSize, _KopRuvikGetAltRamSize),
};

// Register-set queries, queues, link and EEPROM, flash chip, flash words, flash images,
// statistics and addresses.
const KopFillRow kCommonRows[] = {
    KOP_FILL(GetRegisterSetIoAddress, _KopDravoGetRegisterSetIoAddress),
    KOP_FILL(GetTransmitResourceCountOnQueue, _KopGetTransmitResourceCountOnQueue),
    KOP_FILL(LoadPackets, _KopDravoLoadPackets),
    KOP_FILL(TransmitPackets, _KopDravoTransmitPackets),
    KOP_FILL(AllocateTxBlastResources, _KopDravoAllocateTxBlastResources),
    KOP_FILL(LoadBlastPacket, _KopDravoLoadBlastPacket),
    KOP_FILL(BlastTransmitPackets, _KopDravoBlastTransmitPackets),
    KOP_FILL(TransmitDataOnQueue, _KopDravoTransmitDataOnQueue),
    KOP_FILL(TransmitDescriptorOnQueue, _KopDravoTransmitDescriptorOnQueue),
    KOP_FILL(TransmitDataAndDescriptorOnQueue, _KopDravoTransmitDataAndDescriptorOnQueue),
    KOP_FILL(TransmitDataOnQueueAndConfirm, _KopDravoTransmitDataOnQueueAndConfirm),
    KOP_FILL(TransmitDataAndDescOnQueueAndConfirm, _KopDravoTransmitDataAndDescOnQueueAndConfirm),
    KOP_FILL(SetOffloadMode, _KopDravoSetOffloadMode),
    KOP_FILL(GetFilterCount, _KopDravoGetFilterCount),
    KOP_FILL_IF(KopFillUnless(kOlvan), GetIpSecMaxSaCount, _KopDravoGetIpSecMaxSaCount),
    KOP_FILL_IF(KopFillUnless(kOlvan), CheckValidTimeStamp, _KopDravoCheckValidTimeStamp),
    KOP_FILL_IF(KopFillUnless(kOlvan), TimesyncGetTxPacketTimestamp, _KopDravoTimesyncGetTxPacketTimestamp),
    KOP_FILL_IF(KopFillUnless(kOlvan), TimesyncGetSystemTime, _KopDravoTimesyncGetSystemTime),
    KOP_FILL_IF(KopFillUnless(kOlvan), TimesyncGetRxPacketTimestamp, _KopDravoTimesyncGetRxPacketTimestamp),
    KOP_FILL_IF(KopFillUnless(kOlvan), TimesyncClearRxPacketTimestamp, _KopDravoTimesyncClearRxPacketTimestamp),
    KOP_FILL_IF(KopFillUnless(kOlvan), TimesyncClearTxPacketTimestamp, _KopDravoTimesyncClearTxPacketTimestamp),
    KOP_FILL_IF(KopFillUnless(kOlvan), TimesyncGetRxSequenceId, _KopDravoTimesyncGetRxTimestampSequenceId),
    KOP_FILL_IF(KopFillUnless(kOlvan), TimesyncWriteTimeAdjustment, _KopDravoTimesyncWriteTimeAdjustment),
    KOP_FILL_IF(KopFillUnless(kOlvan), TimesyncAdjustForClockRateError, _KopDravoTimesyncAdjustForClockRateError),
    KOP_FILL(ReceiveDataOnQueue, _KopDravoReceiveDataOnQueue),
    KOP_FILL(ReceiveDataAndDescriptorOnQueue, _KopDravoReceiveDataAndDescriptorOnQueue),
    KOP_FILL(GetTransmitDescriptorCountOnQueue, _KopDravoGetTransmitDescriptorCountOnQueue),
    KOP_FILL(GetReceiveResourceCountOnQueue, _KopDravoGetReceiveResourceCountOnQueue),
    KOP_FILL(AllocateTransmitResources, _KopDravoAllocateTransmitResources),
    KOP_FILL(AllocateReceiveResources, _KopDravoAllocateReceiveResources),
    KOP_FILL(FreeTransmitResources, _KopDravoFreeTransmitResources),
    KOP_FILL(FreeReceiveResources, _KopDravoFreeReceiveResources),
    KOP_FILL(FreeReceiveResourcesPerQueue, _KopDravoFreeReceiveResourcesPerQueue),
    KOP_FILL(MoveAndSetupRxResourcesToQueue, _KopDravoMoveAndSetupRxResourcesToQueue),
    KOP_FILL(DisableRxQueue, _KopDravoDisableRxQueue),
    KOP_FILL(SetReceiveUnit, _KopDravoSetReceiveUnit),
    KOP_FILL(SetTransmitUnit, _KopDravoSetTransmitUnit),
    KOP_FILL(GetCurrentRxQueue, _KopDravoGetCurrentRxQueue),
    KOP_FILL(GetCurrentTxQueue, _KopDravoGetCurrentTxQueue),
    KOP_FILL(SetTxDescriptorType, _KopDravoSetTxDescriptorType),
    KOP_FILL(SetRxDescriptorType, _KopDravoSetRxDescriptorType),
    KOP_FILL(GetTxDescriptorType, _KopDravoGetTxDescriptorType),
    KOP_FILL(GetRxDescriptorType, _KopDravoGetRxDescriptorType),
    KOP_FILL(GetRxResourceAllocationAmount, _KopDravoGetRxResourceAllocationAmount),
    KOP_FILL(GetTxResourceAllocationAmount, _KopDravoGetTxResourceAllocationAmount),
    KOP_FILL(GetRxControlStructure, _KopDravoGetRxControlStructure),
    KOP_FILL(GetTxControlStructure, _KopDravoGetTxControlStructure),
    KOP_FILL(GetRxControlStructureForQueue, _KopDravoGetRxControlStructureForQueue),
    KOP_FILL(GetTxControlStructureForQueue, _KopDravoGetTxControlStructureForQueue),
    KOP_FILL(GetRxQueueCount, _KopDravoGetRxQueueCount),
    KOP_FILL(GetTxQueueCount, _KopDravoGetTxQueueCount),
    KOP_FILL(SetCurrentRxQueue, _KopDravoSetCurrentRxQueue),
    KOP_FILL(SetCurrentTxQueue, _KopDravoSetCurrentTxQueue),
    KOP_FILL(SetInterrupts, _KopDravoSetInterrupts),
    KOP_FILL(CalculateMaxPacketSize, _KopDravoCalculateMaxPacketSize),
    KOP_FILL_IF(KopFillIf(kOlvan), EnableRoundRobinTxQueue, _KopDravoOlvanEnableRoundRobinTxQueue),
    KOP_FILL_IF(KopFillUnless(kOlvan), EnableRoundRobinTxQueue, _KopDravoNeritEnableRoundRobinTxQueue),
    KOP_FILL(IsQueueEnabled, _KopDravoIsQueueEnabled),
    KOP_FILL(SetResourceCalculationMethod, _KopDravoSetResourceCalculationMethod),
    KOP_FILL(GetSupportedResourceMethods, _KopDravoGetSupportedResourceMethods),
    KOP_FILL(UpdateTxRxStatistics, _KopDravoUpdateTxRxStatistics),
    KOP_FILL(GetHwStatFailures, _KopDravoGetHwStatFailures),
    KOP_FILL(ReadAdapterMacAddress, _KopDravoReadAdapterMacAddress),
    KOP_FILL(GetEepromSize, _KopDravoGetEepromSize),
    KOP_FILL(ReadEeprom16, _KopDravoReadEeprom16),
    KOP_FILL(ReadEepromBuffer16, _KopDravoReadEepromBuffer16),
    KOP_FILL(WriteEeprom16, _KopDravoWriteEeprom16),
    KOP_FILL(WriteEepromBuffer16, _KopDravoWriteEepromBuffer16),
    KOP_FILL(CalculateEepromChecksum, _KopDravoCalculateEepromChecksum),
    KOP_FILL(ValidateEepromChecksum, _KopDravoValidateEepromChecksum),
    KOP_FILL(UpdateEepromChecksum, _KopDravoUpdateEepromChecksum),
    KOP_FILL(VerifyNvm, KopGenericVerifyNvm),
    KOP_FILL(VerifyNvmModule, _KopGenericVerifyNvmModule),
    KOP_FILL(ManuallyDetectEeprom, _KopDravoManuallyDetectEeprom),
    KOP_FILL(WriteEepromImage, _KopDravoWriteEepromImage),
    KOP_FILL(WriteSharedEepromImage, _KopDravoWriteSharedEepromImage),
    KOP_FILL(WriteEepromImageKeepConfig, _KopDravoWriteEepromImageKeepConfig),
    KOP_FILL(WriteEepromImageToBuffer, _KopDravoWriteEepromImageToBuffer),
    KOP_FILL_IF(KopFillUnless(kRuvik), ReadMacAddressByIndex, _KopIDravoReadMacAddressByIndex),
    KOP_FILL_IF(KopFillUnless(kRuvik), ReadMacAddressFromEeprom, _KopDravoReadMacAddressFromEeprom),
    KOP_FILL_IF(KopFillUnless(kRuvik), WriteMacAddressToEeprom, _KopDravoWriteMacAddressToEeprom),
    KOP_FILL(GetEepromVersion, _KopDravoGetEepromVersion),
    KOP_FILL(ReadETrackId, _KopDravoReadETrackId),
    KOP_FILL(WriteETrackId, _KopDravoWriteETrackId),
    KOP_FILL(GetLanPort, _KopDravoGetLanPort),
    KOP_FILL_IF(KopFillUnless(kRuvik), EvaluateManageabilityCrcs, _KopDravoEvaluateEepromManageabilityCrcs),
    KOP_FILL(GetAsfEepromSupport, _KopDravoGetAsfEepromSupport),
    KOP_FILL_EXTENSION(GetOriginalETrackIdOffset, _KopDravoGetOriginalETrackIdOffset),
    KOP_FILL(CalculateEepromSizeWord, _KopDravoCalculateEepromSizeWord),
    KOP_FILL_IF(KopFillIf(kOlder), UpdateEepromSizeWord, _KopDravoUpdateEepromSizeWord),
    KOP_FILL_IF(KopFillIf(kOlder), VerifyEepromSizeWord, _KopDravoVerifyEepromSizeWord),
    KOP_FILL(GetEepromFlashSize, _KopIDravoGetEepromFlashSize),
    KOP_FILL(GetFlashAddress, _KopDravoGetFlashAddress),
    KOP_FILL(GetFlashSize, _KopDravoGetFlashSize),
    KOP_FILL(GetFlashChipId, _KopDravoGetFlashChipId),
    KOP_FILL(GetFlashChipIdString, nullptr),
    KOP_FILL(DisableFlashWrites, _KopDravoDisableFlashWrites),
    KOP_FILL(EnableFlashWrites, _KopDravoEnableFlashWrites),
    KOP_FILL(WriteStatusRegister, _KopSerialFlashWriteStatusRegister),
    KOP_FILL_IF(KopFillIf(kOlder), ReadFlash32, KopMemReadFlash32),
    KOP_FILL_IF(KopFillIf(kOlder), ReadFlash16, KopMemReadFlash16),
    KOP_FILL_IF(KopFillIf(kOlder), ReadFlash8, KopMemReadFlash8),
    KOP_FILL_IF(KopFillIf(kOlder), WriteFlash32, KopMemWriteFlash32),
    KOP_FILL_IF(KopFillIf(kOlder), WriteFlash16, KopMemWriteFlash16),
    KOP_FILL_IF(KopFillIf(kOlder), WriteFlash8, KopMemWriteFlash8),
    KOP_FILL_IF(KopFillUnless(kOlder), ReadFlash32, KopMemReadFlash32WithSemaphore),
    KOP_FILL_IF(KopFillUnless(kOlder), ReadFlash16, KopMemReadFlash16WithSemaphore),
    KOP_FILL_IF(KopFillUnless(kOlder), ReadFlash8, KopMemReadFlash8WithSemaphore),
    KOP_FILL_IF(KopFillUnless(kOlder), WriteFlash32, KopMemWriteFlash32WithSemaphore),
    KOP_FILL_IF(KopFillUnless(kOlder), WriteFlash16, KopMemWriteFlash16WithSemaphore),
    KOP_FILL_IF(KopFillUnless(kOlder), WriteFlash8, KopMemWriteFlash8WithSemaphore),
    KOP_FILL_IF(KopFillUnless(kOlder), ReadFlashImage, KopMemReadFlashImageWithSemaphore),
};

// Receive filters, pools and receive addresses; offload capabilities, DCB arbiters, EtherType and
// FCoE filters, wake-up filters and header offloads.
const KopFillRow kFilterRows[] = {
    KOP_FILL(SetupVlanFiltering, _KopDravoSetupVlanFiltering),
    KOP_FILL(IsVlanIdEnabled, _KopDravoIsVlanIdEnabled),
    KOP_FILL(SetHwMacAddressPacketClassification, _KopDravoSetHwMacAddressPacketClassification),
    KOP_FILL(GetNoOfZonqPoolsSupported, _KopDravoGetNoOfZonqPoolsSupported),
    KOP_FILL(SetRarEntry, _KopDravoSetRarEntry),
    KOP_FILL(GetRarEntry, _KopDravoGetRarEntry),
    KOP_FILL(SetStoreBadPacket, _KopDravoSetStoreBadPacket),
    KOP_FILL(SetPromiscuousMode, _KopDravoSetPromiscuousMode),
    KOP_FILL(CheckMacAdrForQueue, _KopDravoCheckMacAdrForQueue),
    KOP_FILL(InitializeOffloadCapabilities, _KopDravoInitializeOffloadCapabilities),
    KOP_FILL(IsRscCapable, _KopDravoIsRscCapable),
    KOP_FILL_IF(KopFillIf(kOlvan), SetHwDcbArbiterConfiguration, _KopDravoOlvanSetHwDcbArbiterConfiguration),
    KOP_FILL_IF(KopFillUnless(kOlvan), SetHwDcbArbiterConfiguration, _KopDravoNeritSetHwDcbArbiterConfiguration),
    KOP_FILL(GetAdapterMsiXInterruptMask, _KopDravoGetAdapterMsiXInterruptMask),
    KOP_FILL(EnableEth2FilterRx, _KopDravoEnableEth2FilterRx),
    KOP_FILL_IF(KopFillIf(kOlder), SetLineLoopback, _KopDravoSetLineLoopback),
    KOP_FILL(UpdatePacketContextInfo, _KopDravoUpdatePacketContextInfo),
    KOP_FILL_IF(KopFillUnless(kOlvan), GetUsedSaCount, _KopDravoGetUsedSaCount),
    KOP_FILL_IF(KopFillUnless(kOlvan), SetLegacyRxFcoeFiltering, _KopDravoSetLegacyRxFcoeFiltering),
    KOP_FILL_IF(KopFillUnless(kOlvan), EnableRxFcoeFiltering, _KopDravoEnableRxFcoeFiltering),
    KOP_FILL_IF(KopFillUnless(kOlvan), SetWakeUpFilters, _KopDravoSetWakeUpFilters),
    KOP_FILL_IF(KopFillUnless(kOlvan), ClearWakeUpStatus, _KopDravoClearWakeUpStatus),
    KOP_FILL_IF(KopFillUnless(kOlvan), GetWakeUpStatus, _KopDravoGetWakeUpStatus),
    KOP_FILL_IF(KopFillUnless(kOlvan), GetCtsSiaHeaderInfo, _KopDravoGetCtsSiaHeaderInfo),
    KOP_FILL_IF(KopFillUnless(kOlvan), EnableDoubleVlanTag, _KopDravoEnableDoubleVlanTag),
    KOP_FILL_IF(KopFillUnless(kOlvan), UpdateSiaHeaderInfo, _KopDravoUpdateSiaHeaderInfo),
    KOP_FILL_IF(KopFillIf(kSarvoOrLater), ConfigureVxlanUdpPort, _KopSarvoConfigureVxlanUdpPort),
};

// Link, PHY, I2C and analog access, link modes. The newest generation asks its firmware for link
// state, link changes and link modes and claims the PHY interface with a firmware command.
const KopFillRow kLinkPhyRows[] = {
    KOP_FILL(ResetLink, _KopDravoResetLink),
    KOP_FILL_IF(KopFillUnless(kRuvik), GetLinkState, _KopDravoGetLinkState),
    KOP_FILL_IF(KopFillIf(kRuvik), GetLinkState, _KopRuvikGetLinkState),
    KOP_FILL(GetLinkSettings, _KopDravoGetLinkSettings),
    KOP_FILL(GetLinkCapabilities, _KopDravoGetLinkCapabilities),
    KOP_FILL_IF(KopFillUnless(kRuvik), HasLinkChanged, _KopDravoHasLinkChanged),
    KOP_FILL_IF(KopFillIf(kRuvik), HasLinkChanged, _KopRuvikHasLinkChanged),
    KOP_FILL(GetFlowControlPauseTime, _KopDravoGetFlowControlPauseTime),
    KOP_FILL(SetFlowControlPauseTime, _KopDravoSetFlowControlPauseTime),
    KOP_FILL(GetPhyAddress, _KopDravoGetPhyAddress),
    KOP_FILL(SetPhyAddress, _KopDravoSetPhyAddress),
    KOP_FILL(GetPhyId, _KopDravoGetPhyId),
    KOP_FILL(ReadPhyRegister16, _KopDravoReadPhyRegister16),
    KOP_FILL(WritePhyRegister16, _KopDravoWritePhyRegister16),
    KOP_FILL(ReadPhyRegister16Ex, _KopDravoReadPhyRegister16Ex),
    KOP_FILL(WritePhyRegister16Ex, _KopDravoWritePhyRegister16Ex),
    KOP_FILL(GetPhyFirmwareVersion, _KopDravoGetPhyFwVersion),
    KOP_FILL(ReadI2CEeprom8, _KopDravoReadI2CEeprom8),
    KOP_FILL(WriteI2CEeprom8, _KopDravoWriteI2CEeprom8),
    KOP_FILL(ReadI2CByte, _KopDravoReadI2CByte),
    KOP_FILL(WriteI2CByte, _KopDravoWriteI2CByte),
    KOP_FILL(ReadI2CCombined, _KopDravoReadI2CCombined),
    KOP_FILL(WriteI2CCombined, _KopDravoWriteI2CCombined),
    KOP_FILL(ReadAnalogReg8Ex, _KopDravoReadAnalogReg8Ex),
    KOP_FILL(WriteAnalogReg8Ex, _KopDravoWriteAnalogReg8Ex),
    KOP_FILL_IF(KopFillUnless(kOlvan), CheckIfPhyResetIsBlocked, _KopDravoCheckIfPhyResetIsBlocked),
    KOP_FILL_IF(KopFillUnless(kRuvik), AcquirePhyInterface, _KopDravoAcquirePhyInterfaceOwnership),
    KOP_FILL_IF(KopFillUnless(kRuvik), ReleasePhyInterface, _KopDravoReleasePhyInterfaceOwnership),
    KOP_FILL_IF(KopFillIf(kOlder), GetLinkMode, _KopDravoGetLinkMode),
    KOP_FILL_IF(KopFillIf(kOlder), SetLinkMode, _KopDravoSetLinkMode),
    KOP_FILL_IF(KopFillIf(kRuvik, kOlder), GetLinkMode, _KopRuvikGetLinkMode),
    KOP_FILL_IF(KopFillIf(kRuvik, kOlder), SetLinkMode, _KopRuvikSetLinkMode),
    KOP_FILL(GetSupportedLinkMode, _KopDravoGetSupportedLinkMode),
};

// The newest generation's shadow RAM, flash ownership and flash words through its firmware. In blank
// flash mode the flash is reached through the flash controller's registers.
const KopFillRow kRuvikShadowRamRows[] = {
    KOP_FILL(GetFlashProgrammingMode, _KopRuvikGetFlashProgrammingMode),
    KOP_FILL(AcquireFlashOwnership, _KopRuvikAcquireFlashOwnership),
    KOP_FILL(ReleaseFlashOwnership, _KopRuvikReleaseFlashOwnership),
    KOP_FILL(ReadEeprom16, _KopRuvikReadShadowRam16),
    KOP_FILL(ReadEepromBuffer16, _KopRuvikReadShadowRamBuffer16),
    KOP_FILL(GetTlvOffset, _KopRuvikGetTlvOffset),
    KOP_FILL(GetTlvSize, _KopRuvikGetTlvSize),
    KOP_FILL(GetTlvsFromPfa, _KopRuvikGetTlvsFromPfa),
    KOP_FILL(GetPfa, _KopRuvikGetPfa),
    KOP_FILL(FindPfaSubmoduleInBuffer, _KopRuvikFindPfaSubmoduleInBuffer),
    KOP_FILL(FindPfaSubmoduleOffsetInBuffer, _KopRuvikFindPfaSubmoduleOffsetInBuffer),
    KOP_FILL_IF(KopFillUnless(kRuvikSpiFlash), UpdateEepromChecksum, _KopRuvikUpdateShadowRamSwChecksum),
    KOP_FILL_IF(KopFillIf(kRuvikSpiFlash), UpdateEepromChecksum, _KopRuvikSpiUpdateChecksum),
    KOP_FILL(VerifyNvm, _KopRuvikVerifyNvm),
    KOP_FILL(PrepareUpdate, _KopRuvikPrepareUpdate),
    KOP_FILL(GetRequiredResetLevel, _KopRuvikGetRequiredResetLevel),
    KOP_FILL(IsPendingUpdate, _KopRuvikIsPendingUpdate),
    KOP_FILL(ReadETrackId, _KopRuvikReadETrackId),
    KOP_FILL(GetEepromVersion, _KopRuvikGetEepromVersion),
    KOP_FILL(WriteActivate, _KopRuvikWriteActivate),
    KOP_FILL_IF(KopFillUnless(kRuvikSpiFlash | kRuvikBitBangFlash), SaveFactorySettings,
                _KopRuvikSaveFactorySettings),
    KOP_FILL_IF(KopFillUnless(kRuvikSpiFlash), ReadFlash32, _KopRuvikReadFlash32),
    KOP_FILL_IF(KopFillUnless(kRuvikSpiFlash), ReadFlash16, _KopRuvikReadFlash16),
    KOP_FILL_IF(KopFillUnless(kRuvikSpiFlash), ReadFlash8, _KopRuvikReadFlash8),
    KOP_FILL_IF(KopFillIf(kRuvikSpiFlash), ReadFlash32, _KopRuvikSpiReadFlash32),
    KOP_FILL_IF(KopFillIf(kRuvikSpiFlash), ReadFlash16, _KopRuvikSpiReadFlash16),
    KOP_FILL_IF(KopFillIf(kRuvikSpiFlash), ReadFlash8, _KopRuvikSpiReadFlash8),
};

// Serial flash words.
const KopFillRow kSerialFlashRows[] = {
    KOP_FILL(ReadFlash32, KopSerialReadFlash32),   KOP_FILL(ReadFlash16, KopSerialReadFlash16),
    KOP_FILL(ReadFlash8, KopSerialReadFlash8),     KOP_FILL(WriteFlash32, KopSerialWriteFlash32),
    KOP_FILL(WriteFlash16, KopSerialWriteFlash16), KOP_FILL(WriteFlash8, KopSerialWriteFlash8),
};

// Flash images, then the generations' own flash and firmware slots.
const KopFillRow kFlashImageRows[] = {
    KOP_FILL(EraseFlashImage, _KopSerialEraseFlashImage),
    KOP_FILL(EraseFlashRegion, _KopSerialEraseFlashRegion),
    KOP_FILL(WriteFlashImage, KopGenericWriteFlashImage),
    KOP_FILL(WriteFlashImageEx, KopGenericWriteFlashImageEx),
    KOP_FILL(WriteFlashRegion, KopGenericWriteFlashRegion),
    KOP_FILL(Reserved209, nullptr),
    KOP_FILL(GetFlashInfoStructure, _KopDravoGetFlashInfoStructure),
    KOP_FILL(VerifyFlash, _KopVerifyFlash),
};
// The first argument of a condition names facts that let a row in, the second names facts that
// keep it out. For GetModuleFromComboImage this leaves one row for Tovik, one for the Sarvo family
// and one for Ruvik. The group follows the flash images, so Tovik's register-set erase functions
// replace the serial ones put in just before.
const KopFillRow kGenerationFlashRows[] = {
    KOP_FILL_IF(KopFillIf(kSarvoOrLater, kTovik), WriteSharedFlashImageEx, KopGenericWriteFlashImageEx),
    KOP_FILL_IF(KopFillIf(kTovik), WriteSharedFlashImageEx, _KopTovikWriteSharedFlashImageEx),
    KOP_FILL_IF(KopFillIf(kTovik), EraseFlashRegion, _KopDravoRegisterSetEraseFlashRegion),
    KOP_FILL_IF(KopFillIf(kTovik), EraseFlashImage, _KopDravoRegisterSetEraseFlashImage),
    KOP_FILL_IF(KopFillIf(kTovik), GetFlashVerifyStartOffset, _KopTovikGetFlashVerifyStartOffset),
    KOP_FILL_IF(KopFillIf(kTovik), GetModuleFromComboImage, _KopTovikGetModuleFromComboImage),
    KOP_FILL_IF(KopFillIf(kSarvoFamily, kTovik), GetModuleFromComboImage, _KopSarvoGetModuleFromComboImage),
    KOP_FILL_IF(KopFillIf(kRuvik, kSarvoFamily | kTovik), GetModuleFromComboImage, _KopRuvikGetModuleFromComboImage),
    KOP_FILL_IF(KopFillIf(kTovik), IsFlashModuleSigned, _KopDravoIsFlashModuleSigned),
    KOP_FILL_IF(KopFillIf(kTovik), IsFlashModuleSupported, _KopTovikIsFlashModuleSupported),
    KOP_FILL_IF(KopFillIf(kTovik), GetFlashModuleSize, _KopTovikGetFlashModuleSize),
    KOP_FILL_IF(KopFillIf(kTovik), GetFlashModuleSizeFromBuffer, _KopTovikGetFlashModuleSizeFromBuffer),
    KOP_FILL_IF(KopFillIf(kTovik), GetFlashModulePointer, _KopTovikGetFlashModulePointer),
    KOP_FILL_IF(KopFillIf(kTovik), GetFlashModuleOffset, _KopTovikGetFlashModuleOffset),
    KOP_FILL_IF(KopFillIf(kTovik), ReadFlashModule, _KopTovikReadFlashModule),
    KOP_FILL_IF(KopFillIf(kTovik), UpdateFlashModule, _KopTovikUpdateFlashModule),
    KOP_FILL_IF(KopFillIf(kFlashSemaphore), AcquireFlashOwnership, _KopTovikAcquireFlashOwnership),
    KOP_FILL_IF(KopFillIf(kFlashSemaphore), ReleaseFlashOwnership, _KopTovikReleaseFlashOwnership),
    KOP_FILL_IF(KopFillIf(kSarvoFamily), GetFlashProgrammingMode, _KopSarvoGetFlashProgrammingMode),
    KOP_FILL_IF(KopFillIf(kRuvik), GetFirmwareVersion, _KopRuvikGetFirmwareVersion),
    KOP_FILL_IF(KopFillIf(kRuvik), SendAdminQCmd, _KopDravoSendAdminCommand),
    KOP_FILL_IF(KopFillUnless(kOlder), GetFirmwareStatus, _KopSarvoGetFirmwareStatus),
    KOP_FILL_IF(KopFillIf(kTovik, kRuvik), GetFirmwareVersion, _KopDravoGetFirmwareVersion),
    KOP_FILL_IF(KopFillIf(kSarvoFamily, kRuvik | kTovik), GetFirmwareVersion, _KopSarvoGetFirmwareVersion),
    KOP_FILL_IF(KopFillIf(kSarvoOrLater), SendHostInterfaceCommand, _KopSarvoSendHostInterfaceCommand),
    KOP_FILL_IF(KopFillIf(kSarvoFamily), IsOptInSupported, _KopSarvoIsOptInSupported),
    KOP_FILL_IF(KopFillIf(kSarvoFamily), UpdateMinimalSecurityRevision, _KopSarvoUpdateMinimalSecurityRevision),
    KOP_FILL_IF(KopFillIf(kSarvoFamily), GetFirmwareRecoveryMode, _KopDravoGetFirmwareRecoveryMode),
};

// Statistics, interrupts and addresses; every generation but olvan reads flash images with the
// semaphore.
const KopFillRow kAddressRows[] = {
    KOP_FILL(SetMacAddress, _KopDravoSetMacAddress),
    KOP_FILL(GetMsiXCapabilities, _KopGenericGetMsiXCapabilities),
    KOP_FILL(GetMsiCapabilities, _KopGenericGetMsiCapabilities),
    KOP_FILL(GetNumberOfRarEntries, _KopDravoGetNumberOfRarEntries),
    KOP_FILL(ReadPartNumber, _KopDravoReadPartNumber),
    KOP_FILL(ReadPartNumberString, _KopDravoReadPartNumberString),
    KOP_FILL(IsShadowRamWordAPointer, _KopDravoIsEepromWordPointer),
    KOP_FILL_IF(KopFillUnless(kOlvan), ReadFlashImage, KopMemReadFlashImageWithSemaphore),
    KOP_FILL_IF(KopFillIf(kNerit), AcquireFlashOwnership, _KopNeritAcquireFlashOwnership),
    KOP_FILL_IF(KopFillIf(kNerit), ReleaseFlashOwnership, _KopNeritReleaseFlashOwnership),
};

// The newest generation's MAC addresses, kept in the preserved-fields area; in blank flash mode the
// adapter's own address slots read and write the port's address there, and writes go through the
// direct SPI registers.
const KopFillRow kRuvikAddressRows[] = {
    KOP_FILL(ReadMacAddressByIndex, _KopRuvikReadMacAddressByIndex),
    KOP_FILL(ReadMacAddressFromEeprom, _KopRuvikReadMacAddressFromEeprom),
    KOP_FILL(WriteMacAddressToEeprom, _KopRuvikWriteMacAddressToEeprom),
    KOP_FILL_IF(KopFillUnless(kRuvikSpiFlash), WriteMacAddressByIndex, _KopRuvikWriteMacAddressByIndex),
    KOP_FILL_IF(KopFillIf(kRuvikSpiFlash), WriteMacAddressByIndex, _KopRuvikSpiWriteMacAddressByIndex),
    KOP_FILL_IF(KopFillIf(kRuvikSpiFlash), ReadAdapterMacAddress, _KopRuvikReadAdapterMacAddress),
    KOP_FILL_IF(KopFillIf(kRuvikSpiFlash), SetMacAddress, _KopRuvikSetAdapterMacAddress),
};

// Statistics, media and module type, packet buffers, descriptor cache, ULT and thermal data, PF mail.
const KopFillRow kStatsMediaMemoryRows[] = {
    KOP_FILL_IF(KopFillIf(kOlvan), GetAdapterStatistics, _KopDravoOlvanGetAdapterStatistics),
    KOP_FILL_IF(KopFillUnless(kOlvan), GetAdapterStatistics, _KopDravoGetAdapterStatistics),
    KOP_FILL(ClearAdapterStatistics, _KopDravoClearAdapterStatistics),
    KOP_FILL(GetMediaType, _KopDravoGetMediaType),
    KOP_FILL(GetSfpType, _KopDravoGetSfpType),
    KOP_FILL(GetSupportedPhysicalLayerType, _KopDravoGetSupportedPhysicalLayerType),
    KOP_FILL_IF(KopFillIf(kOverheatRegisters), CheckOverheating, _KopDravoCheckOverheating),
    KOP_FILL_IF(KopFillIf(kOverheatRegisters), ReloadPhyImage, _KopTovikReloadPhyImage),
    KOP_FILL(GetFifoSize, _KopDravoGetFifoSize),
    KOP_FILL(GetFifoRange, _KopDravoGetFifoRange),
    KOP_FILL_IF(KopFillIf(kOlvan), ReadFifo32, _KopDravoOlvanReadFifo32),
    KOP_FILL_IF(KopFillIf(kOlvan), WriteFifo32, _KopDravoOlvanWriteFifo32),
    KOP_FILL_IF(KopFillUnless(kOlvan), ReadFifo32, _KopDravoNeritReadFifo32),
    KOP_FILL_IF(KopFillUnless(kOlvan), WriteFifo32, _KopDravoNeritWriteFifo32),
    KOP_FILL(GetDescriptorCacheSize, _KopDravoGetDescriptorCacheSize),
    KOP_FILL(GetDescriptorCacheRange, _KopDravoGetDescriptorCacheRange),
    KOP_FILL_IF(KopFillIf(kOlvan), ReadDescriptorCache32, _KopOlvanReadDescriptorCache32),
    KOP_FILL_IF(KopFillUnless(kOlvan), ReadDescriptorCache32, _KopNeritReadDescriptorCache32),
    KOP_FILL_IF(KopFillIf(kOlvan), GetUltData, _KopDravoGetUltData),
    KOP_FILL_IF(KopFillUnless(kOlvan), GetUltData, _KopDravoNeritGetUltData),
    KOP_FILL_IF(KopFillUnless(kOlvan), ReadThermalData, _KopDravoReadThermalData),
    KOP_FILL_IF(KopFillUnless(kOlvan), EnableVirtualDevices, _KopDravoEnableVirtualDevices),
    KOP_FILL_IF(KopFillUnless(kOlvan), ScanForEnabledVirtualDevices, _KopDravoScanForEnabledVirtualDevices),
    KOP_FILL_IF(KopFillUnless(kOlvan), RcvPhysicalFunctionMail, _KopDravoRcvPhysicalFunctionMail),
    KOP_FILL_IF(KopFillUnless(kOlvan), SendPhysicalFunctionMail, _KopDravoSendPhysicalFunctionMail),
    KOP_FILL_IF(KopFillUnless(kOlvan), GetNumOfSupportedVfs, _KopDravoGetNumOfSupportedVfs),
    KOP_FILL(StartInterruptThrottleTimer, _KopDravoStartInterruptThrottleTimer),
    KOP_FILL(GetRssHwSpecs, _KopDravoGetRssHwSpecs),
    KOP_FILL(SetupRss, _KopDravoSetupRss),
    KOP_FILL(GetQueueFromRDTable, _KopDravoGetQueueFromRDTable),
};

// The first olvan revision's packet paths over complemented descriptors.
const KopFillRow kOlvanRev0Rows[] = {
    KOP_FILL(TransmitDataOnQueueAndConfirm, _KopDravoOlvanRev0TransmitDataOnQueueAndConfirm),
    KOP_FILL(LoadPackets, _KopDravoOlvanRev0LoadPackets),
    KOP_FILL(TransmitPackets, _KopDravoOlvanRev0TransmitPackets),
    KOP_FILL(GetReceiveResourceCountOnQueue, _KopDravoOlvanRev0GetReceiveResourceCountOnQueue),
    KOP_FILL(GetTransmitResourceCountOnQueue, _KopGetTransmitResourceCountOnQueue),
    KOP_FILL(TransmitDataAndDescriptorOnQueue, _KopDravoOlvanRev0TransmitDataAndDescriptorOnQueue),
    KOP_FILL(ReceiveDataAndDescriptorOnQueue, _KopDravoOlvanRev0ReceiveDataAndDescriptorOnQueue),
    KOP_FILL(SetHwMacAddressPacketClassification, _KopDravoOlvanRev0SetHwMacAddressPacketClassification),
    KOP_FILL(GetAdapterStatistics, _KopDravoGetAdapterStatistics),
    KOP_FILL(GetTransmitDescriptorCountOnQueue, _KopDravoOlvanRev0GetTransmitDescriptorCountOnQueue),
};

// Base-driver mode: registers and flash through the base driver.
const KopFillRow kBaseDriverRows[] = {
    KOP_FILL(ReadFlash32, _KopBaseDriverReadFlash32),
    KOP_FILL(ReadFlash16, _KopBaseDriverReadFlash16),
    KOP_FILL(ReadFlash8, _KopBaseDriverReadFlash8),
    KOP_FILL(WriteFlash32, _KopBaseDriverWriteFlash32),
    KOP_FILL(WriteFlash16, _KopBaseDriverWriteFlash16),
    KOP_FILL(WriteFlash8, _KopBaseDriverWriteFlash8),
    KOP_FILL(ReadFlashImage, _KopBaseDriverReadFlashImage),
    KOP_FILL(ReadMacRegister32, _KopBaseDriverReadRegister32),
    KOP_FILL(WriteMacRegister32, _KopBaseDriverWriteRegister32),
    KOP_FILL(VerifyFlash, _KopBaseDriverVerifyFlash),
    KOP_FILL(GetFlashOffset, _KopDravoGetFlashOffset),
};

// The sideband registers of the embedded Sarvo variants.
const KopFillRow kSidebandRows[] = {
    KOP_FILL(ReadSBVbusRegister32, _KopDravoReadSBVbusRegister32),
    KOP_FILL(WriteSBVbusRegister32, _KopDravoWriteSBVbusRegister32),
};

// SarvoEM_a's feature configuration in the NVM.
const KopFillRow kFeatureConfigRows[] = {
    KOP_FILL(ReadNvmFeatureConfig, _KopDravoReadNvmFeatureConfig),
    KOP_FILL(WriteNvmFeatureConfig, _KopDravoWriteNvmFeatureConfig),
    KOP_FILL(WriteNvmImmediateFields, _KopDravoWriteNvmImmediateFields),
    KOP_FILL_EXTENSION(PreserveFeatureConfig, _KopDravoPreserveFeatureConfig),
};

// The external PHYs of the embedded Sarvo variants.
const KopFillRow kCortinaRows[] = {
    KOP_FILL(WritePhyEeprom8, _KopCortinaWritePhyEeprom8),
    KOP_FILL(WritePhyEepromImage, _KopCortinaWritePhyEepromImage),
    KOP_FILL(ReadPhyEeprom8, _KopCortinaReadPhyEeprom8),
    KOP_FILL(ReadPhyEepromImage, _KopCortinaReadPhyEepromImage),
    KOP_FILL(ErasePhyEeprom, _KopCortinaErasePhyEeprom),
    KOP_FILL(GetPhyFirmwareVersion, _KopCortinaGetPhyFirmwareVersion),
    KOP_FILL(GetPhyFirmwareVersionEx, _KopCortinaGetPhyFirmwareVersionEx),
    KOP_FILL(GetPhyFirmwareVersionExString, _KopCortinaGetPhyFirmwareVersionExString),
    KOP_FILL(AcquirePhyFlashOwnership, _KopDravoAcquirePhyFlashOwnership),
    KOP_FILL(ReleasePhyFlashOwnership, _KopDravoReleasePhyFlashOwnership),
    KOP_FILL_IF(KopFillIf(kCortinaMdio, kCortinaI2c), ReadPhyRegister16, _KopCortinaReadMdioPhyRegister16),
    KOP_FILL_IF(KopFillIf(kCortinaMdio, kCortinaI2c), WritePhyRegister16, _KopCortinaWriteMdioPhyRegister16),
    KOP_FILL_IF(KopFillIf(kCortinaMdio, kCortinaI2c), DetectPhyEeprom, _KopCortinaDetectMdioPhyEeprom),
    KOP_FILL_IF(KopFillIf(kCortinaI2c), ReadPhyRegister16, _KopCortinaReadI2CPhyRegister16),
    KOP_FILL_IF(KopFillIf(kCortinaI2c), WritePhyRegister16, _KopCortinaWriteI2CPhyRegister16),
    KOP_FILL_IF(KopFillIf(kCortinaI2c), ReadPhyRegister16Ex, _KopCortinaReadI2CPhyRegister16Ex),
    KOP_FILL_IF(KopFillIf(kCortinaI2c), WritePhyRegister16Ex, _KopCortinaWriteI2CPhyRegister16Ex),
    KOP_FILL_IF(KopFillIf(kCortinaI2c), GetPhyAddress, _KopCortinaGetI2CPhyAddress),
    KOP_FILL_IF(KopFillIf(kCortinaI2c), DetectPhyEeprom, _KopCortinaDetectI2CPhyEeprom),
    KOP_FILL_IF(KopFillIf(kCortinaI2c), ResetPhy, _KopCortinaReloadPhyEeprom),
};
// Stands after the link and Cortina groups, so its GetPhyFirmwareVersion and PHY flash ownership
// functions replace theirs. It brings its own CheckOverheating too, because kOverheatRegisters
// covers Tovik and plain Sarvo and leaves the embedded variants out.
const KopFillRow kAquantiaRows[] = {
    KOP_FILL(WritePhyFlash8, _KopAquantiaWritePhyFlash8),
    KOP_FILL(WritePhyFlash16, _KopWritePhyFlash16),
    KOP_FILL(WritePhyFlash32, _KopWritePhyFlash32),
    KOP_FILL(WritePhyFlashImage, _KopAquantiaWritePhyFlashImage),
    KOP_FILL_EXTENSION(WriteAquantiaPhyFlashPage, _KopDravoWriteAquantiaPhyFlashPage),
    KOP_FILL(ReadPhyFlash8, _KopAquantiaReadPhyFlash8),
    KOP_FILL(ReadPhyFlash16, _KopReadPhyFlash16),
    KOP_FILL(ReadPhyFlash32, _KopReadPhyFlash32),
    KOP_FILL(ReadPhyFlashImage, _KopDravoReadAquantiaPhyFlashImage),
    KOP_FILL(DetectPhyFlash, _KopAquantiaDetectPhyFlash),
    KOP_FILL(ErasePhyFlash, _KopAquantiaErasePhyFlash),
    KOP_FILL(ReleasePhyFlashOwnership, _KopAquantiaReleasePhyFlash),
    KOP_FILL(AcquirePhyFlashOwnership, _KopAquantiaPreparePhyFlash),
    KOP_FILL(GetPhyFirmwareVersion, _KopAquantiaGetExternalPhyFirmwareVersion),
    KOP_FILL(GetPhyFirmwareVersionEx, _KopSintrelGetPhyFirmwareVersionEx),
    KOP_FILL(GetPhyFirmwareVersionExString, _KopSintrelGetPhyFirmwareVersionExString),
    KOP_FILL(CheckOverheating, _KopSarvoEmTCheckOverheating),
};

// The SarvoEM_a one-gigabit copper pair asks its firmware-driven PHY whether it is too hot.
const KopFillRow kOneGigCopperRows[] = {
    KOP_FILL(CheckOverheating, _KopDravoCheckOverheating),
};

// The bypass controller of a bypass device.
const KopFillRow kBypassRows[] = {
    KOP_FILL(SetBypassMode, _KopDravoSetBypassMode),
    KOP_FILL(SetBypassWatchdogTimer, _KopDravoSetBypassWatchdogTimer),
    KOP_FILL(EnableBypassWatchdogTimer, _KopDravoEnableBypassWatchdogTimer),
    KOP_FILL(GetBypassMode, _KopDravoGetBypassMode),
    KOP_FILL(GetBypassWatchdogSettings, _KopDravoGetBypassWatchdogSettings),
    KOP_FILL(ClearBypassLog, _KopDravoClearBypassLog),
};

// A VF device ID opened as a PF does nothing on a reset.
const KopFillRow kVfResetRows[] = {
    KOP_FILL(ResetAdapter, _KopDravoVfResetAdapter),
};

// The groups in fill order.
const KopFillGroup kDravoFillGroups[] = {
    {"always", {}, kAlwaysRows},
    {"CSR window", KopFillIf(kCsrAccess, kOlder), kCsrRows},
    {"I/O ports", KopFillIf(kIoAccess), kIoRows},
    {"common", {}, kCommonRows},
    {"receive filters and offload set-ups", {}, kFilterRows},
    {"link and PHY", {}, kLinkPhyRows},
    {"newest generation's shadow RAM", KopFillIf(kRuvik), kRuvikShadowRamRows},
    {"serial flash words", KopFillIf(kSerialFlash), kSerialFlashRows},
    {"flash images", {}, kFlashImageRows},
    {"generation flash and firmware", {}, kGenerationFlashRows},
    {"addresses and statistics", {}, kAddressRows},
    {"newest generation's addresses", KopFillIf(kRuvik), kRuvikAddressRows},
    {"statistics, media and memories", {}, kStatsMediaMemoryRows},
    {"olvan revision 0", KopFillIf(kOlvanRev0), kOlvanRev0Rows},
    {"base-driver mode", KopFillIf(kBaseDriverMode), kBaseDriverRows},
    {"one-gigabit copper", KopFillIf(kOneGigCopper), kOneGigCopperRows},
    {"Cortina PHY", KopFillIf(kCortina), kCortinaRows},
    {"Aquantia PHY", KopFillIf(kAquantia), kAquantiaRows},
    {"VF reset", KopFillIf(kVfDevice, kCortina), kVfResetRows},
    {"bypass controller", KopFillIf(kBypassController), kBypassRows},
    {"newest generation's firmware services", KopFillIf(kRuvik), kRuvikFirmwareRows},
    {"newest generation's alternate RAM", KopFillIf(kAltRam), kRuvikAltRamRows},
    {"embedded Sarvo sideband", KopFillIf(kSarvoEmbedded), kSidebandRows},
    {"SarvoEM_a feature configuration", KopFillIf(kSarvoEmA), kFeatureConfigRows},
};

// Condenses the MAC type, the device roles, the init flags and the platform's abilities into one
// word, so the rows can stay plain data with bit tests. The MAC type must be settled first. The
// access mode is taken from init_flags and not from handle->InitFlags, which lets the open fill
// the table for a trial mode before it stores that mode.
uint64_t DravoFillFacts(KOP_ADAPTER_HANDLE handle, uint32_t init_flags) {
    const KOP_MAC_TYPE code = handle->MacType;
    const uint16_t device_id = handle->Ids.DeviceId;
    uint64_t facts = 0;
    if (code == KOP_DRAVO_FAMILY_OLVAN) facts |= kOlvan;
    if (_KopDravoIsOlvanRev0(handle)) facts |= kOlvanRev0;
    if (code == KOP_DRAVO_FAMILY_NERIT) facts |= kNerit;
    if (code == KOP_DRAVO_FAMILY_TOVIK) facts |= kTovik;
    if (OpenIsSarvoFamily(code)) facts |= kSarvoFamily;
    if (code == KOP_DRAVO_FAMILY_SARVOEM_X || code == KOP_DRAVO_FAMILY_SARVOEM_A) facts |= kSarvoEmbedded;
    if (code == KOP_DRAVO_FAMILY_SARVOEM_A) facts |= kSarvoEmA;
    if (code == KOP_DRAVO_FAMILY_RUVIK) {
        facts |= kRuvik;
        // The two modes differ in reach. kRuvikSpiFlash sends flash reads, the checksum update and
        // the address slots to other functions, while kRuvikBitBangFlash does no more in these
        // tables than keep the SaveFactorySettings row out, which kRuvikSpiFlash does as well.
        const uint32_t mode = _KopRuvikGetFlashProgrammingMode(handle);
        if (mode == KOP_RUVIK_FLASH_MODE_BLANK) facts |= kRuvikSpiFlash;
        if (mode == KOP_RUVIK_FLASH_MODE_GLOBAL_BLANK) facts |= kRuvikBitBangFlash;
    }
    // Derived from facts set above, so this line must stay below them. The same goes for
    // kSarvoOrLater and kFlashSemaphore.
    if ((facts & (kOlvan | kNerit)) != 0) facts |= kOlder;
    // The test names KOP_DRAVO_FAMILY_SARVO itself and not the family fact, so SarvoEM_x and
    // SarvoEM_a stay out. Their CheckOverheating comes from the Aquantia or the one-gigabit copper
    // rows, if the device has such a role.
    if (code == KOP_DRAVO_FAMILY_TOVIK || code == KOP_DRAVO_FAMILY_SARVO) facts |= kOverheatRegisters;
    if ((facts & (kSarvoFamily | kRuvik)) != 0) facts |= kSarvoOrLater;
    if ((facts & (kTovik | kSarvoFamily)) != 0) facts |= kFlashSemaphore;
    // Masked and then compared for equality, so flags without an access mode set neither fact, and
    // the plain window accessors from kAlwaysRows remain.
    const uint32_t access = init_flags & KOP_DRAVO_ACCESS_MODE;
    if (access == KOP_DRAVO_ACCESS_CSR) facts |= kCsrAccess;
    if (access == KOP_DRAVO_ACCESS_IO) facts |= kIoAccess;
    if ((init_flags & KOP_INIT_FORCE_BASE_DRIVER) != 0 ||
        ((init_flags & KOP_INIT_BASE_DRIVER_ACCESS) != 0 && handle->BaseDriverRequired != 0)) {
        facts |= kBaseDriverMode;
    }
    const bool nerit_or_tovik = code == KOP_DRAVO_FAMILY_NERIT || code == KOP_DRAVO_FAMILY_TOVIK;
    const bool up_to_tovik = code <= KOP_DRAVO_FAMILY_TOVIK;
    // There are two ways to qualify. A nerit opened with an access mode does so at once. An olvan
    // opened without one does so only if the process is driverless, user-space mapping is not
    // available and BaseDriverSocket is below 0, which stands for no channel to the base driver.
    // Types after Tovik meet neither part.
    if ((access != 0 && nerit_or_tovik) ||
        (up_to_tovik && KopIsDriverlessMode() && !KopIsUserSpaceMappingAvailable() && handle->BaseDriverSocket < 0)) {
        facts |= kSerialFlash;
    }
    if (_KopDravoIsVirtualFunctionDevice(device_id)) facts |= kVfDevice;
    // The Cortina PHY is reached over I2C on SarvoEM_x and over MDIO on SarvoEM_a.
    if (_KopDravoDeviceHasRole(device_id, KOP_DRAVO_ROLE_CORTINA_PHY)) {
        // The role says whether there is a Cortina PHY at all, and the MAC type merely how it is
        // reached: a type other than SarvoEM_x goes to MDIO. One of the two bits is set, not both.
        facts |= code == KOP_DRAVO_FAMILY_SARVOEM_X ? kCortinaI2c : kCortinaMdio;
    }
    if (_KopDravoDeviceHasRole(device_id, KOP_DRAVO_ROLE_AQUANTIA_PHY)) facts |= kAquantia;
    if (_KopDravoDeviceHasRole(device_id, KOP_DRAVO_ROLE_ONE_GIG_COPPER)) facts |= kOneGigCopper;
    // Placed after both access facts because it is derived from them. Besides bringing in the
    // Cortina rows, it keeps the VF reset group out, so a Cortina device retains a working
    // ResetAdapter.
    if ((facts & (kCortinaMdio | kCortinaI2c)) != 0) facts |= kCortina;
    // The role belongs to the device ID, which the functions of one card can share, so the PCI
    // function number has to match as well. The other functions get no bypass slots.
    if (_KopDravoDeviceHasRole(device_id, KOP_DRAVO_ROLE_BYPASS) &&
        KopLocationFunction(handle->Location.Packed) == KOP_DRAVO_BYPASS_FUNCTION) {
        facts |= kBypassController;
    }
    // The alternate RAM needs an open with init flags; without a driver only the tools path reaches it.
    const KopDravoFamilyState* state = _KopDravoGetFamilyState(handle);
    if ((facts & kRuvik) != 0 && handle->InitFlags != 0 &&
        (!KopIsDriverlessMode() || (state != nullptr && state->hw.use_tools_aci))) {
        facts |= kAltRam;
    }
    return facts;
}

}  // namespace dravo_fill

// The array has static storage, so the span stays valid for the whole run and can be walked
// without a handle.
std::span<const KopFillGroup> _KopDravoFillGroups() { return dravo_fill::kDravoFillGroups; }

uint32_t _KopDravoInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t init_flags) {
    using namespace dravo_fill;
    // With no table to fill this reports success, so callers need not treat the case apart. The
    // extension table is required too, since it is wiped and filled along with the main one.
    if (handle == nullptr || handle->Extension == nullptr) return KOP_SUCCESS;
    const uint64_t facts = DravoFillFacts(handle, init_flags);
    // The open fills the table up to three times while it settles the access mode, and the forced
    // flash access fills it again; each fill starts from empty tables, so no accessor of an earlier
    // mode survives the last fill.
    _KopClearAdapterFunctions(handle);
    // Wiped in a step of its own, as the extension is a separate table that the KOP_FILL_EXTENSION
    // rows fill. Without this, a slot such as PreserveFeatureConfig could outlast the fill that
    // put it there.
    std::memset(static_cast<void*>(handle->Extension), 0, sizeof(*handle->Extension));
    // The same condition as on the CSR group, so the message appears just when those accessors go
    // in. On olvan and nerit the mode may be tried, but the group stays out.
    if ((facts & kCsrAccess) != 0 && (facts & kOlder) == 0) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Access to the CSR via PCI I/O Configuration Space - enabled\n");
    }
    // Aquantia is written second and would win for a device with both roles. That agrees with the
    // group order, where the Aquantia rows follow the Cortina ones. A device with neither keeps
    // the value it had.
    if ((facts & kCortina) != 0) handle->ExternalPhyNvmType = KOP_DRAVO_EXTERNAL_PHY_CORTINA;
    if ((facts & kAquantia) != 0) handle->ExternalPhyNvmType = KOP_DRAVO_EXTERNAL_PHY_AQUANTIA;
    // Groups and rows apply in table order, and a later match overwrites an earlier one. On olvan
    // revision 0, LoadPackets first gets the common function and then the one for complemented
    // descriptors. Moving a group can therefore change which function a slot ends up with.
    KopApplyFillGroups(handle, kDravoFillGroups, facts);
    return KOP_SUCCESS;
}

// Adapter module 5 (the 40G family): recognising a 40G function, opening it (family state,
// register window or configuration-space access, the firmware road, the flash, capabilities, the
// switch configuration and the transmit and receive bookkeeping), starting, stopping, resetting and
// releasing it, and its LEDs.
#include "brak_i.h"

#include <cstring>

#include "brak_adminq.h"
#include "brak_common.h"
#include "brak_eeprom.h"
#include "brak_flash.h"
#include "brak_i_ops.h"
#include "brak_lan_hmc.h"
#include "brak_nvm.h"
#include "brak_osdep.h"
#include "brak_phy.h"
#include "brak_txrx.h"
#include "brak_vf.h"
#include "kop.h"
#include "kopdeviceids.h"
#include "kopfillrows.h"

// Works on one family-state record per adapter, hung on the handle by _KopBrakInitializeAdapter
// and given back by _KopBrakReleaseAdapter or by the open's own failure path. The open settles how
// registers are reached, then the shared code, the flash and the firmware, and fills the adapter's
// function table again as these facts become known, so that later calls through the Kop entry
// points land on routines that fit. The fill turns the facts into a bit set and walks groups of
// slots in order, a later group replacing what an earlier one stored. Start and stop move the
// hardware between running and stopped, with adapter_stopped in the hardware record as the shared
// marker. A reset stops the adapter, resets it, renews the admin queue and starts it again, while
// the LED routines edit GPIO control registers directly.
const uint64_t KopBrakMacTypeTable[4] = {KOP_BRAK_MAC_FIRST_PF, KOP_BRAK_MAC_VF, KOP_BRAK_MAC_SECOND_PF,
                                         KOP_BRAK_MAC_VF};

namespace {

// Tag given to KopAllocateMemory and KopFreeMemory together with the line number. The handle
// checks use __FILE__ instead.
constexpr const char* kBrakOpenFile = "adapters/module5/brak_i";

// Init-flag bits that the open interprets itself. A caller that sets 0x4 is turned away with
// KOP_INVALID_PARAMETER before any memory is allocated.
constexpr uint32_t kBrakOpenInitRefused = 0x4;
// A caller can force this bit, but the open also sets it itself when the register window cannot be
// mapped. Code that runs later should therefore look at the handle's InitFlags and not at the
// flags the caller first passed.
constexpr uint32_t kBrakOpenPciConfigAccess = 0x2;
constexpr uint32_t kBrakOpenSkipApiCheck = 0x20;
constexpr uint32_t kBrakOpenLoopbackDiagnostics = 0x01000000;
// The two bits travel together: the open sets both as soon as one is asked for. That is what lets
// _KopBrakInitAdminQAndDiscover recognise a pure NVM open by comparing the whole flag word with
// this value.
constexpr uint32_t kBrakOpenNvmAccess = KOP_INIT_EEPROM | KOP_INIT_FLASH;
// Cuts the init flags of devices with the matching role down to their low byte. For example
// 0x01000002 becomes 0x2, so the loopback diagnostics bit is lost while the configuration-space
// bit stays.
constexpr uint32_t kBrakOpenVfFlagsMask = 0xFF;

// Size of the first attempt only. When the firmware reports that it needs another size,
// _KopBrakDiscoverCapabilities allocates that size and asks once more.
constexpr uint32_t kBrakOpenCapabilityBuffer = 1536;
// With a 16-byte header and 16-byte elements this answer holds (512 - 16) / 16 = 31 elements.
// _KopBrakGetSwitchConfiguration turns down an answer that claims more.
constexpr uint16_t kBrakOpenSwitchBuffer = 512;
constexpr uint32_t kBrakOpenSwitchHeader = 16;
constexpr uint32_t kBrakOpenSwitchElement = 16;
// Values of an element's first byte in the switch-configuration answer. Elements with other values
// stay in the stored copy but are passed over when the SEIDs are picked out.
constexpr uint8_t kBrakOpenElementMac = 1;
constexpr uint8_t kBrakOpenElementPf = 2;
constexpr uint8_t kBrakOpenElementVeb = 17;
constexpr uint8_t kBrakOpenElementVsi = 19;

// Layout of the queue allocation register as used here: bit 31 says that the range is valid, bits
// 0 to 10 hold the first queue and bits 16 to 26 the last one.
constexpr uint32_t kBrakOpenQueueAllocValid = 0x80000000;
constexpr uint32_t kBrakOpenQueueFieldMask = 0x7FF;
// The mask contains both 0x2000 and 0x10000, the two bits that the queue setup asks about right
// after storing it. Removing one of them here can therefore change which defaults get set up.
constexpr uint32_t kBrakOpenOffloadCapabilities = 0x9E120DD;
constexpr uint32_t kBrakOpenOffloadDefaultParameter = 0x2000;
constexpr uint32_t kBrakOpenOffloadTimesync = 0x10000;
constexpr uint64_t kBrakOpenTimesyncNominal = 1600;
constexpr uint32_t kBrakOpenLinkSpeed40G = 0x200;
constexpr uint32_t kBrakOpenPfCtrlRegister = 0xBE480;
constexpr uint32_t kBrakOpenPfCtrlClear = 0x2000;
constexpr uint32_t kBrakOpenBaseDriverNvmTimeoutMs = 18000;
constexpr uint16_t kBrakOpenBaseDriverSrWords = 0x8000;
constexpr uint32_t kBrakOpenBaseDriverPhyEepromSize = 0xFFFF;
constexpr uint32_t kBrakOpenFlashValid = 0x40;
constexpr uint32_t kBrakOpenSrSizeBase = 512;
constexpr uint32_t kBrakOpenRegisterProbeSteps = 10;
constexpr uint32_t kBrakOpenRegisterNotThere = 0xFFFFFFFF;
// Adapter start: the MAC's largest frame, the receive queues' interrupt linkage and the link events.
constexpr uint16_t kBrakStartMaxFrame = 0x2600;
// Fixed part of a receive queue's interrupt control value. The number of the next queue is or-ed
// into bits 16 to 26, which are zero here.
constexpr uint32_t kBrakStartQueueLink = 0x40001800;
// The same value with bits 16 to 26 all ones: 0x40001800 | 0x07FF0000. All ones in the next-queue
// field end the list, and or-ing a queue number into it changes nothing.
constexpr uint32_t kBrakStartLastQueueLink = 0x47FF1800;
constexpr uint32_t kBrakStartLinkList = 0x1B;
constexpr uint16_t kBrakStartLinkEventMask = 0x80;
constexpr const char* kBrakStartName = "_KopBrakStartAdapter";

constexpr uint32_t kBrakLedFirstPin = 22;
constexpr uint32_t kBrakLedPinCount = 8;
constexpr uint32_t kBrakLedModeShift = 12;
// Five bits starting at bit 12, so the shift, this mask and the largest mode of 31 have to change
// together.
constexpr uint32_t kBrakLedModeMask = 0x1F000;
constexpr uint32_t kBrakLedBlinkBit = 0x800;
constexpr uint32_t kBrakLedMaxMode = 31;
// Covers bits 9 to 7 and bit 3. Compared with 0x80, it accepts a pin whose bit 7 is set while bits
// 8, 9 and 3 are clear.
constexpr uint32_t kBrakLedPinMarkMask = 0x388;
constexpr uint32_t kBrakLedPinMark = 0x80;
constexpr uint32_t kBrakLedPortMask = 0x3;
constexpr uint32_t kBrakLedPinDisabled = 0x8;
constexpr uint32_t kBrakLedRoleBits = 0x380;  // bits 9:7
constexpr uint32_t kBrakLedRoleInverted = 0x80;

// The adapter's family state once its open got that far (null before or for another family).
KopBrakFamilyState* BrakOpenState(KOP_ADAPTER_HANDLE handle) {
    // An invalid handle and a handle without family state both give null, and the callers answer
    // KOP_ADAPTER_HANDLE_INVALID for either. The validity check runs first so that a bad handle is
    // not looked into for its state.
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) return nullptr;
    return _KopBrakState(handle);
}

// Puts the value together byte by byte, so the pointer needs no alignment and the host's byte
// order does not matter. The bytes 0x34, 0x12 give 0x1234. Two readable bytes are required.
uint16_t BrakOpenLe16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

// The shared code's MAC type of an identity through a temporary hardware record; 0 when the
// record cannot be allocated or the identity is not the maker's.
uint32_t BrakOpenSharedMacType(uint16_t vendor, uint16_t device, uint16_t subvendor, uint16_t subdevice,
                               uint8_t revision) {
    // The record lives just for this call and carries nothing but the five identity values, so the
    // type can be worked out before an adapter is open. There is no register address in it, so the
    // lookup must depend on the ids alone.
    auto* hw = static_cast<brak_hw*>(KopAllocateMemory(sizeof(brak_hw), kBrakOpenFile, __LINE__));
    if (hw == nullptr) return BRAK_MAC_UNKNOWN;
    hw->vendor_id = vendor;
    hw->device_id = device;
    hw->subsystem_vendor_id = subvendor;
    hw->subsystem_device_id = subdevice;
    hw->revision_id = revision;
    // The type is copied out before the record is freed. A refusal by the shared code is turned
    // into BRAK_MAC_UNKNOWN instead of passing on whatever the record holds.
    const uint32_t mac_type = brak_set_mac_type(hw) == BRAK_SUCCESS ? hw->mac_type : BRAK_MAC_UNKNOWN;
    KopFreeMemory(hw, kBrakOpenFile, __LINE__);
    return mac_type;
}

// Translates the shared code's type into the code kept in the handle. The range check also guards
// the table index, and 0 stands for "not one of ours" in all callers.
KOP_MAC_TYPE BrakOpenCodeOf(uint32_t mac_type) {
    if (mac_type < BRAK_MAC_FIRST_PF || mac_type > BRAK_MAC_SECOND_VF) return 0;
    // The shared types count from 1 and the table from 0. The table must keep the shared order:
    // first PF, its VF, second PF, its VF. Both VF generations share one code, so the generation
    // of a VF cannot be read back from the result.
    return KopBrakMacTypeTable[mac_type - 1];
}

// Takes the raw PCI configuration header: vendor at 0x00, device at 0x02, revision at 0x08,
// subsystem vendor at 0x2C and subsystem id at 0x2E. The caller must supply at least 0x30 bytes;
// null gives 0.
KOP_MAC_TYPE BrakOpenCodeOfHeader(const uint8_t* header) {
    if (header == nullptr) return 0;
    return BrakOpenCodeOf(BrakOpenSharedMacType(BrakOpenLe16(header), BrakOpenLe16(header + 2),
                                                BrakOpenLe16(header + 0x2C), BrakOpenLe16(header + 0x2E), header[8]));
}

// Flash programming mode as the open sees it: 4 for a blank NVM, else the flash-mode byte.
uint32_t BrakOpenProgrammingMode(const KopBrakFamilyState* state) {
    return state->Hw.nvm.blank_nvm_mode != 0 ? BRAK_FLASH_MODE_BLANK : state->FlashMode;
}

// A query that fails counts as "not in recovery". The open and the discovery then carry on and
// meet the real condition in a later step, rather than refusing an adapter whose state could not
// be read.
bool BrakOpenInRecovery(KOP_ADAPTER_HANDLE handle) {
    uint32_t mode = 0;
    return _KopBrakGetFirmwareRecoveryMode(handle, &mode) == KOP_SUCCESS && mode != 0;
}

// A base of 0 means "not mapped". Clearing the caller's variable after the unmap makes a second
// call do nothing, so the release can run after a partly finished open.
void BrakOpenUnmap(uint64_t* virtual_base, uint64_t physical, uint64_t size) {
    if (*virtual_base == 0) return;
    KopUnmapAddress(reinterpret_cast<void*>(*virtual_base), physical, static_cast<uint32_t>(size));
    *virtual_base = 0;
}

// Gives back everything the open hung off the handle or mapped for it: the queue control arrays,
// the switch-configuration copy, the admin queue, the windows, the RDMA blocks and the family
// state.
void BrakOpenFreeState(KOP_ADAPTER_HANDLE handle, KopBrakFamilyState* state) {
    // Runs both for a normal release and for an open that broke off early, so these pointers can
    // still be null when they are passed on. Nothing here may assume that a later stage of the
    // open was reached.
    KopFreeMemory(state->TxControl, kBrakOpenFile, __LINE__);
    KopFreeMemory(state->RxControl, kBrakOpenFile, __LINE__);
    state->TxControl = nullptr;
    state->RxControl = nullptr;
    KopFreeMemory(state->SwitchConfig, kBrakOpenFile, __LINE__);
    state->SwitchConfig = nullptr;
    // The queue goes down while the register window is still mapped and the family state still
    // hangs on the handle. Both are gone a few lines further on, so this step cannot be moved
    // below them.
    if (state->QueueRunning != 0) {
        KopDebugPrint(KOP_DEBUG_RELEASE, "Shutting down AQ\n");
        KopShutdownAdminQ(handle);
    }

    if (handle->RegisterWindow != 0) KopDebugPrint(KOP_DEBUG_RELEASE, "Unmapping register set\n");
    BrakOpenUnmap(&handle->RegisterWindow, handle->RegisterWindowPhysical, KOP_BRAK_REGISTER_WINDOW_SIZE);
    if (handle->MsixTable != 0) KopDebugPrint(KOP_DEBUG_RELEASE, "Unmapping Msi-x BAR\n");
    // The physical address of this window is kept in the family state and not in the handle, which
    // is one more reason why the state is freed last.
    BrakOpenUnmap(&handle->MsixTable, state->MsixWindowPhysical, KOP_BRAK_MSIX_WINDOW_SIZE);
    // The unmap uses the size recorded next to the window, so FlashSize has to match the mapping
    // at all times. The open keeps to this when it maps the flash again with a size reported by
    // the firmware.
    KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
    if (flash.FlashWindow != nullptr) {
        KopDebugPrint(KOP_DEBUG_RELEASE, "Unmapping flash BAR\n");
        KopUnmapAddress(flash.FlashWindow, flash.FlashWindowPhysical, flash.FlashSize);
        flash.FlashWindow = nullptr;
    }

    KopDebugPrint(KOP_DEBUG_RELEASE, "Freeing PE SC structure\n");
    // The hardware part hangs off the RDMA block, so it has to go first. The block itself is
    // missing when its own allocation was what ended the open, hence the test.
    if (state->Rdma != nullptr) KopFreeMemory(state->Rdma->Hw, kBrakOpenFile, __LINE__);
    KopFreeMemory(state->Rdma, kBrakOpenFile, __LINE__);
    KopDebugPrint(KOP_DEBUG_RELEASE, "Freeing Adapter Interface\n");
    // The handle lets go of the state before the memory is returned, so a later
    // _KopBrakState(handle) cannot hand out a freed record.
    handle->FamilyState = nullptr;
    KopFreeMemory(state, kBrakOpenFile, __LINE__);
}

// Lets each failing step of the open clean up and return in one statement. After this call the
// state, and the hardware record inside it, no longer exist; nothing but the status may be used.
uint32_t BrakOpenFail(KOP_ADAPTER_HANDLE handle, KopBrakFamilyState* state, uint32_t status) {
    BrakOpenFreeState(handle, state);
    return status;
}

// Fills the part of the hardware record that the shared code expects before brak_init_shared_code:
// register address, identity, PCI position and the admin queue sizes. It runs once the choice
// between register window and configuration space has been made.
void BrakOpenPrepareHardwareRecord(KOP_ADAPTER_HANDLE handle, KopBrakFamilyState* state) {
    brak_hw* hw = &state->Hw;
    // Stays null when no window is mapped. Register access then has to go through the handle
    // stored in back, whose function slots know the configuration-space road.
    hw->hw_addr = reinterpret_cast<uint8_t*>(handle->RegisterWindow);
    hw->back = handle;
    // A fresh adapter counts as stopped. _KopBrakStartAdapter returns at once when this is 0, so
    // without the line the first start would do nothing.
    hw->adapter_stopped = 1;
    hw->vendor_id = handle->Ids.VendorId;
    hw->device_id = handle->Ids.DeviceId;
    hw->subsystem_vendor_id = handle->Ids.SubsystemVendorId;
    hw->subsystem_device_id = handle->Ids.SubsystemId;
    hw->revision_id = handle->Ids.RevisionId;
    // The function number is needed again in base-driver mode, where the PF number is taken from
    // it because the registers cannot be read directly.
    hw->bus_func = static_cast<uint16_t>(KopLocationFunction(handle->Location.Packed));
    hw->bus_device = static_cast<uint16_t>(KopLocationDevice(handle->Location.Packed));
    hw->get_link_info = 1;
    hw->debug_mask = ~0u;
    // Depth and buffer size for both directions. The receive depth is read back from here when the
    // queue is initialised by the open and again after a reset, so the queue returns with the same
    // size.
    hw->aq.num_arq_entries = KOP_BRAK_AQ_ENTRIES;
    hw->aq.num_asq_entries = KOP_BRAK_AQ_ENTRIES;
    hw->aq.arq_buf_size = KOP_BRAK_AQ_BUFFER_SIZE;
    hw->aq.asq_buf_size = KOP_BRAK_AQ_BUFFER_SIZE;
    state->QueueRunning = 0;
}

// The port LED's GPIO pin: the first of pins 22-29 that the device may use as an LED pin and
// whose control value names this port; false when there is none.
bool BrakLedFindPin(brak_hw* hw, uint32_t* pin_out, uint32_t* value_out) {
    // Devices with this role skip the capability test below. For the others, led[] comes from the
    // function capabilities, so no pin is found until those have been discovered.
    const bool every_pin = _KopBrakDeviceHasRole(hw->device_id, KOP_BRAK_ROLE_ALL_LED_PINS);
    for (uint32_t pin = kBrakLedFirstPin; pin < kBrakLedFirstPin + kBrakLedPinCount; ++pin) {
        if (!every_pin && hw->func_caps.led[pin] == 0) continue;
        const uint32_t value = brak_rd32(hw, BRAK_GLGEN_GPIO_CTL + 4 * pin);
        // A zero register has to be refused explicitly: its port bits read as 0, so it would
        // otherwise pass as a pin of port 0. Bit 3 marks a pin that is not to be used.
        if (value == 0 || (value & kBrakLedPinDisabled) != 0 || (value & kBrakLedPortMask) != hw->port) continue;
        *pin_out = pin;
        *value_out = value;
        return true;
    }
    // The two outputs are left untouched in this case, so callers must test the result before
    // using them.
    return false;
}

// A GPIO pin that drives this port's LED (the module's LED operations).
bool BrakLedDrivesPort(KOP_ADAPTER_HANDLE handle, const brak_hw* hw, uint32_t pin, uint32_t value) {
    // Stricter than BrakLedFindPin: the capability is required on all devices and the mark bits
    // must match exactly. On port 1 the value 0x81 is accepted, since 0x81 & 0x388 is 0x80 and
    // 0x81 & 3 is 1. The value 0x181 is refused because bit 8 is set as well.
    return hw->func_caps.led[pin] != 0 && (value & kBrakLedPinMarkMask) == kBrakLedPinMark &&
           (value & kBrakLedPortMask) == _KopBrakGetLanPort(handle);
}

}  // namespace

// ---- identity ----

bool _KopBrakDeviceHasRole(uint16_t device_id, uint16_t roles) {
    // The roles argument is a mask, and one matching bit is enough, so several roles can be asked
    // for in one call. An id that is not in the table, or that belongs to another module, has no
    // role at all.
    const KOP_DEVICE_ID_ROW* row = KopFindDeviceIdRow(KOP_MAKER_VENDOR_ID, device_id);
    return row != nullptr && row->Module == 5 && (row->BrakRoles & roles) != 0;
}

KOP_MAC_TYPE _KopBrakGetMacTypeFromPci(const uint8_t* header) { return BrakOpenCodeOfHeader(header); }

// Support is decided by the same lookup that yields the type. A temporary record that cannot be
// allocated therefore also reads as "not supported".
bool _KopBrakIsDeviceSupported(const uint8_t* header) { return BrakOpenCodeOfHeader(header) != 0; }

// Works from the ids already stored in the handle and does not read the device. On failure MacType
// is left at 0, not at its earlier value.
bool _KopBrakSetMacTypeFromHandle(KOP_ADAPTER_HANDLE handle) {
    const KOP_DEVICE_IDS& ids = handle->Ids;
    handle->MacType = BrakOpenCodeOf(
        BrakOpenSharedMacType(ids.VendorId, ids.DeviceId, ids.SubsystemVendorId, ids.SubsystemId, ids.RevisionId));
    return handle->MacType != 0;
}

// The same number that the identity table uses for this module, as tested in
// _KopBrakDeviceHasRole.
uint32_t _KopBrakGetAdapterFamily(KOP_ADAPTER_HANDLE /*handle*/) { return 5; }

// Without family state the answer is false, because the flag lives in the hardware record.
bool _KopBrakIsFpgaDevice(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    return state != nullptr && state->Hw.is_fpga != 0;
}

// Driverless mode alone is not enough; the connection to the base driver must be open as well.
// Descriptor 0 is a valid socket, so the test is for a negative value.
bool _KopBrakOnBaseDriverRoad(KOP_ADAPTER_HANDLE handle) {
    return KopIsDriverlessMode() && handle->BaseDriverSocket >= 0;
}

// The secure-boot flag is never set on this system, so init flag 0x4000 alone never selects
// base-driver mode.
bool _KopBrakIsBaseDriverMode(KOP_ADAPTER_HANDLE /*handle*/, uint32_t init_flags) {
    return (init_flags & KOP_INIT_FORCE_BASE_DRIVER) != 0;
}

// ---- open ----

void _KopBrakGetMemoryAddress(KOP_DEVICE* device, uint64_t* virtual_base, uint64_t* physical_base) {
    // BAR 0 holds the registers. The physical address is handed back even when mapping fails, and
    // it is 0 when the device reports no such BAR.
    const uint64_t physical = KopGetBarAddress(device, 0, KOP_BAR_KIND_MEMORY);
    *physical_base = physical;
    // A base that is already set is kept, so a second call does not map the window again. No
    // status is returned: a virtual base that is still 0 afterwards is how the open notices that
    // it must use configuration space.
    if (physical != 0 && *virtual_base == 0) {
        void* mapped = nullptr;
        if (KopMmapAddress(&mapped, physical, static_cast<uint32_t>(KOP_BRAK_REGISTER_WINDOW_SIZE)) == KOP_SUCCESS) {
            *virtual_base = reinterpret_cast<uint64_t>(mapped);
        }
    }
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "%s: PhysicalAddress=0x%llX (0x%llX), VirtualAddress=0x%p\n", __func__,
                  static_cast<unsigned long long>(physical),
                  static_cast<unsigned long long>(KOP_BRAK_REGISTER_WINDOW_SIZE),
                  reinterpret_cast<void*>(*virtual_base));
}

// Opens the adapter in a fixed order in which each step relies on the ones before: state,
// identity, register road, shared code, flash, firmware, queue bookkeeping. Once the state is
// allocated, each failure leaves through BrakOpenFail, so a failed open leaves no family state on
// the handle. On success the adapter is open but still stopped.
uint32_t _KopBrakInitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                   uint32_t init_flags) {
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Entering %s: PF%d\n", __func__,
                  static_cast<int>(KopLocationFunction(location.Packed)));
    KOP_ADAPTER_HANDLE handle = handle_out == nullptr ? nullptr : KopGetAdapterStructure(*handle_out);
    if (!_KopIsAdapterHandleValid(handle, __FILE__, __LINE__)) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Invalid adapter handle\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    uint32_t flags = init_flags;
    // The cut comes before the test for the refused bit. That bit lies within the low byte, so it
    // still refuses the open on these devices.
    if (_KopBrakDeviceHasRole(handle->Ids.DeviceId, KOP_BRAK_ROLE_VF_LOW_INIT_FLAGS)) flags &= kBrakOpenVfFlagsMask;
    if ((flags & kBrakOpenInitRefused) != 0) return KOP_INVALID_PARAMETER;

    // The record has to arrive zeroed. If the next allocation fails, BrakOpenFreeState already
    // reads the control pointers, the switch copy and QueueRunning, none of which has been set by
    // then.
    auto* state =
        static_cast<KopBrakFamilyState*>(KopAllocateMemory(sizeof(KopBrakFamilyState), kBrakOpenFile, __LINE__));
    if (state == nullptr) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Failed to allocate adapter interface\n");
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    // The state is attached before anything else is set up, because the helpers called below find
    // it through the handle and not through an argument.
    handle->FamilyState = state;
    brak_hw* hw = &state->Hw;
    // Register reads go through the hardware record's handle from the first one on.
    hw->back = handle;
    state->Rdma = static_cast<KopBrakRdmaBlock*>(KopAllocateMemory(sizeof(KopBrakRdmaBlock), kBrakOpenFile, __LINE__));
    if (state->Rdma == nullptr) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Failed to allocate RDMA SC interface\n");
        return BrakOpenFail(handle, state, KOP_RESOURCE_ALLOCATION_FAILED);
    }
    state->Rdma->Hw =
        static_cast<KopBrakRdmaHwBlock*>(KopAllocateMemory(sizeof(KopBrakRdmaHwBlock), kBrakOpenFile, __LINE__));
    if (state->Rdma->Hw == nullptr) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Failed to allocate RDMA SC (HW part) interface\n");
        return BrakOpenFail(handle, state, KOP_RESOURCE_ALLOCATION_FAILED);
    }
    state->Rdma->Hw->back = handle;
    // Points into the RDMA block just allocated. It owns nothing and must not be freed separately.
    state->RdmaDevice = &state->Rdma->Dev;

    if ((flags & KOP_INIT_ENABLE_BUS_MASTER) != 0) KopUpdatePciCommandRegister(&handle->Location, 0);
    // Asking for EEPROM or flash brings in both. An open with just the EEPROM flag thus also goes
    // through the flash mapping below and gets both sets of function slots.
    if ((flags & kBrakOpenNvmAccess) != 0) flags |= kBrakOpenNvmAccess;
    // The handle keeps the adjusted flags, not the caller's. Start, stop, reset and release all
    // decide by this copy, so a later change to the local flags has to be stored again, as the
    // fallback below does.
    handle->InitFlags = flags;

    // The type must be known before the first table fill, which picks some slots by it.
    if (!_KopBrakSetMacTypeFromHandle(handle)) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Mac not supported\n");
        return BrakOpenFail(handle, state, KOP_ADAPTER_INITIALIZATION_FAILED);
    }
    if (handle->MacType == KOP_BRAK_MAC_SECOND_PF) handle->IntegratedDevice = 1;

    if ((flags & kBrakOpenPciConfigAccess) != 0) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Access to the CSR via PCI Configuration Space I/O is forced\n");
    } else {
        _KopBrakGetMemoryAddress(device, &handle->RegisterWindow, &handle->RegisterWindowPhysical);
        // Base-driver mode is left out of the fallback: there registers are reached through
        // firmware commands, so a missing window is no reason to turn to configuration space.
        if (handle->RegisterWindow == 0 && !_KopBrakIsBaseDriverMode(handle, flags)) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                          "Device could not get mapped memory address, we switch to PCI "
                          "Configuration Space I/O mode\n");
            flags |= kBrakOpenPciConfigAccess;
            handle->InitFlags = flags;
        }
    }
    // First fill. It is needed this early because the configuration-space check below and the
    // register reads of the shared code go through slots that this call stores.
    _KopBrakInitAdapterFunctions(handle, flags);

    if (handle->RegisterWindow != 0) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Hardware physical address: 0x%08x'%08x\n",
                      static_cast<uint32_t>(handle->RegisterWindowPhysical >> 32),
                      static_cast<uint32_t>(handle->RegisterWindowPhysical));
        // The MSI-X window is optional. When the BAR is missing or cannot be mapped, MsixTable
        // stays 0 and the open goes on.
        const uint64_t msix = KopGetBarAddress(device, 1, KOP_BAR_KIND_MEMORY);
        void* mapped = nullptr;
        if (msix != 0 &&
            KopMmapAddress(&mapped, msix, static_cast<uint32_t>(KOP_BRAK_MSIX_WINDOW_SIZE)) == KOP_SUCCESS) {
            handle->MsixTable = reinterpret_cast<uint64_t>(mapped);
            state->MsixWindowPhysical = msix;
        }
    } else if ((flags & kBrakOpenPciConfigAccess) != 0 && !KopIsPciCsrSupported(handle)) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "PCI CSR access not supported\n");
        // With no window and no configuration-space access there is no direct road to the
        // registers. That ends a normal open, but a driverless one may continue because its
        // commands travel through the base driver.
        if (!KopIsDriverlessMode()) return BrakOpenFail(handle, state, KOP_ADAPTER_INITIALIZATION_FAILED);
    }

    // Has to follow the mapping, since it copies the register window's address into the hardware
    // record.
    BrakOpenPrepareHardwareRecord(handle, state);
    // An open for NVM work that did not ask for firmware commands uses the tools queue. Setting
    // tools_mode also makes the later discovery stop after the capabilities, without reading the
    // switch configuration.
    if ((flags & kBrakOpenNvmAccess) != 0 && (flags & KOP_INIT_FIRMWARE_COMMANDS) == 0) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Switch to Tools AQ for EEPROM/NVM access\n");
        hw->tools_mode = 1;
    }
    // Just this one error ends the open. Other failures of the shared code are passed over here,
    // and the steps below decide whether the adapter can be used.
    if (brak_init_shared_code(hw) == BRAK_ERR_DEVICE_NOT_SUPPORTED) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Device not supported by SharedCode.\n");
        return BrakOpenFail(handle, state, KOP_ADAPTER_INITIALIZATION_FAILED);
    }
    // Bit 0 of the register is the flash-mode byte. Together with the blank flag of the shared
    // code it gives the programming mode that selects the flash and shadow RAM routines.
    state->FlashMode = static_cast<uint8_t>(brak_rd32(hw, BRAK_GLNVM_PROGRAMMING) & 0x1);

    // Registers cannot be read directly in this mode, so what the steps above gathered is replaced
    // by fixed values. _KopBrakInitializeBaseDriverMode later asks the firmware for the real blank
    // state, shadow RAM size and port.
    if (_KopBrakIsBaseDriverMode(handle, flags)) {
        hw->nvm.timeout = kBrakOpenBaseDriverNvmTimeoutMs;
        hw->nvm.sr_size = kBrakOpenBaseDriverSrWords;
        hw->nvm.blank_nvm_mode = 0;
        state->FlashMode = 0;
        if (_KopBrakDeviceHasRole(hw->device_id, KOP_BRAK_ROLE_BASE_DRIVER_PHY_EEPROM)) {
            handle->ExternalPhyNvm.PhyEepromDetected = 1;
            handle->ExternalPhyNvm.PhyEepromSize = kBrakOpenBaseDriverPhyEepromSize;
        }
    }

    // Second fill, now that the blank flag and the flash mode are known. The flash setup that
    // follows can then call through slots that suit this mode.
    _KopBrakInitAdapterFunctions(handle, flags);
    if ((flags & KOP_INIT_FLASH) != 0) {
        _KopBrakStoreFlashAddress(handle);
        _KopBrakInitSerialFlashInterface(handle);
        const uint32_t status = _KopBrakMapAndIdFlash(handle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "ERROR: Flash init/mapping failed.\n");
            return BrakOpenFail(handle, state, status);
        }
        // Third fill: whether the flash window exists is known by now, and it decides between
        // reads through the window and reads by firmware command.
        _KopBrakInitAdapterFunctions(handle, flags);
    }

    // Traffic cannot be offered while the firmware is in recovery, so such an open ends with a
    // status of its own. An open without the transmit and receive flag passes, which leaves the
    // adapter reachable for other work.
    if ((flags & KOP_INIT_TXRX) != 0 && BrakOpenInRecovery(handle)) {
        return BrakOpenFail(handle, state, KOP_ADAPTER_RECOVERY_MODE);
    }

    // A driverless open has no admin queue of its own and sets up no queue bookkeeping. The
    // transmit and receive control arrays are therefore made on the other branch alone.
    if (KopIsDriverlessMode()) {
        const uint32_t status = _KopBrakInitializeBaseDriverMode(handle);
        if (status != KOP_SUCCESS) return BrakOpenFail(handle, state, status);
    } else {
        // This is a comparison of size, not a bit test. A flag above KOP_INIT_FIRMWARE_COMMANDS
        // brings the admin queue up too, even when that bit itself is clear.
        if (flags >= KOP_INIT_FIRMWARE_COMMANDS) {
            const uint32_t status = _KopBrakInitAdminQAndDiscover(handle);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(KOP_DEBUG_INITIALIZATION, "ERROR: Failed to initialized AQ or get capabilities.\n");
                return BrakOpenFail(handle, state, status);
            }
        }
        // The second-generation PF asks the firmware for the flash size and maps the flash again
        // with it. This has to wait until the queue is up. If the query fails, the window and size
        // found earlier remain.
        if ((flags & KOP_INIT_FLASH) != 0 && handle->MacType == KOP_BRAK_MAC_SECOND_PF &&
            BrakOpenProgrammingMode(state) != BRAK_FLASH_MODE_BLANK) {
            uint32_t size = 0;
            if (_KopBrakAqDiscoverFlashSize(handle, &size) == KOP_SUCCESS) {
                KOP_FLASH_INFORMATION& flash = handle->FlashInformation;
                KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Flash size updated to: 0x%X.\n", size);
                // The old window is unmapped with the old size, so this must happen before
                // FlashSize is overwritten.
                if (flash.FlashWindow != nullptr) {
                    KopUnmapAddress(flash.FlashWindow, flash.FlashWindowPhysical, flash.FlashSize);
                    flash.FlashWindow = nullptr;
                }
                flash.FlashSize = size;
                if (flash.FlashWindowPhysical != 0 &&
                    KopMmapAddress(&flash.FlashWindow, flash.FlashWindowPhysical, size) == KOP_SUCCESS) {
                    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "%s: Flash was re-mapped.\n", __func__);
                } else {
                    flash.FlashWindow = nullptr;
                }
            }
        }
        // Runs after the discovery because it prefers the queue counts from the function
        // capabilities.
        const uint32_t status = _KopBrakInitializeQueueStructures(handle);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "ERROR: Failed to initialized Tx/Rx structures.\n");
            return BrakOpenFail(handle, state, status);
        }
    }

    // Missing PHY information is logged and does not fail the open.
    if (_KopBrakFillExternalPhyInfo(handle) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Warning: Unable to retrieve external PHY information.\n");
    }
    return KOP_SUCCESS;
}

// Brings up the admin queue and gathers what the rest of the open needs from the firmware: device
// capabilities, function capabilities and the switch elements. Success does not always mean that a
// queue is running, so code that needs one has to look at QueueRunning.
uint32_t _KopBrakInitAdminQAndDiscover(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    const uint32_t flags = handle->InitFlags;
    // Must be set before the queue is initialised, as the shared code can check the firmware's
    // interface version while bringing it up.
    if ((flags & kBrakOpenSkipApiCheck) != 0) hw->skip_api_check = 1;

    uint32_t status = KopInitializeAdminQ(handle, hw->aq.num_arq_entries);
    if (status == KOP_SUCCESS) _KopBrakCheckFwApiSupport(handle);
    // The tools queue belongs to another program: the adapter opens without a queue.
    if (status == KOP_TOOLS_ADMIN_QUEUE_INITIALIZATION_FAILED) return KOP_SUCCESS;
    if (status != KOP_SUCCESS) {
        // Two cases may go on without a queue: a blank flash, which has no firmware image to
        // answer, and an open for exactly EEPROM and flash access while the flash-mode byte is
        // set. In other cases the queue's failure is the open's failure.
        if (BrakOpenProgrammingMode(state) == BRAK_FLASH_MODE_BLANK) return KOP_SUCCESS;
        if (flags == kBrakOpenNvmAccess && state->FlashMode != 0) return KOP_SUCCESS;
        return status;
    }

    // The device list comes first and fills dev_caps, which the partitioning test below reads. The
    // function list fills func_caps, the source of the queue counts and the LED pins.
    if (_KopBrakDiscoverCapabilities(handle, true) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Device Capability discovery failed\n");
        return KOP_ADAPTER_INITIALIZATION_FAILED;
    }
    if (_KopBrakDiscoverCapabilities(handle, false) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "PF Capability discovery failed\n");
        return KOP_ADAPTER_INITIALIZATION_FAILED;
    }
    // The capabilities are all that can be had without a running regular queue or in recovery
    // mode. Ending here with success leaves the switch SEIDs unset.
    if (state->QueueRunning == 0 || hw->tools_mode != 0 || BrakOpenInRecovery(handle)) return KOP_SUCCESS;

    const bool partitioning = _KopBrakDeviceHasRole(hw->device_id, KOP_BRAK_ROLE_PARTITIONING);
    // A reference and not a copy, so it shows the new values once the capabilities have been read
    // again below.
    const brak_hw_capabilities& caps = hw->dev_caps;
    // Mode 1 with status bit 0 set means that a change to the alternate RAM is still pending. It
    // is closed first, and the device capabilities are read again to confirm that the bit has
    // gone; if it is still set, the open fails.
    if (partitioning && (caps.flex10_enable != 0 || caps.flex10_capable != 0) && caps.flex10_mode == 1 &&
        (caps.flex10_status & 0x1) != 0) {
        status = _KopBrakCloseAltRamConfiguration(handle);
        if (status != KOP_SUCCESS) return status;
        if (_KopBrakDiscoverCapabilities(handle, true) != KOP_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                          "Device Capability discovery failed after closing Alt RAM config\n");
            return KOP_ADAPTER_INITIALIZATION_FAILED;
        }
        if ((hw->dev_caps.flex10_status & 0x1) != 0) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Closing AltRAM configuration failed.\n");
            return KOP_ADAPTER_INITIALIZATION_FAILED;
        }
    }

    status = _KopBrakGetSwitchConfiguration(handle);
    // One more chance on devices with partitioning: close the alternate RAM configuration and ask
    // again. If closing fails, the first error stands and the discovery ends below.
    if (status != KOP_SUCCESS && partitioning && _KopBrakCloseAltRamConfiguration(handle) == KOP_SUCCESS) {
        status = _KopBrakGetSwitchConfiguration(handle);
    }
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Switch configuration discovery failed\n");
        return KOP_ADAPTER_INITIALIZATION_FAILED;
    }
    return KOP_SUCCESS;
}

// Tells the firmware that writing to the alternate RAM is finished. The callers have to read
// capabilities or switch data again afterwards, since what they hold may describe the earlier
// configuration.
uint32_t _KopBrakCloseAltRamConfiguration(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Entering %s.\n", __func__);
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    bool reset_needed = false;
    if (brak_aq_alternate_write_done(&state->Hw, 0, &reset_needed) != BRAK_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Can't finish AltRAM configuration.\n");
        return KOP_ADAPTER_INITIALIZATION_FAILED;
    }
    // The firmware decides whether the change needs a reset. The global reset goes through the
    // regular reset road, which stops the adapter and, if the queue had been brought up, takes it
    // down and up again.
    if (reset_needed) KopResetAdapterEx(handle, KOP_BRAK_RESET_GLOBAL);
    return KOP_SUCCESS;
}

// Reads one of the two capability lists into the hardware record: the device's into dev_caps or
// this function's into func_caps. The shared code parses the raw answer, so the buffer here is
// just working space.
uint32_t _KopBrakDiscoverCapabilities(KOP_ADAPTER_HANDLE handle, bool device) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    // Cleared before the query, so a failed read leaves zeros and not the values of an earlier
    // one. Zeros read as "no queues, no LED pins" elsewhere.
    std::memset(device ? &hw->dev_caps : &hw->func_caps, 0, sizeof(brak_hw_capabilities));
    const uint16_t list_type = device ? brak_aqc_opc_list_dev_capabilities : brak_aqc_opc_list_func_capabilities;

    // From here on there is a single way out, at the bottom, so that the tools queue is released
    // whatever the command returns. An early return added in between would keep it held.
    uint32_t status = _KopBrakAcquireToolsAq(handle, true);
    if (status != KOP_SUCCESS) return status;
    uint32_t size = kBrakOpenCapabilityBuffer;
    void* buffer = KopAllocateMemory(size, kBrakOpenFile, __LINE__);
    uint16_t needed = 0;
    // Preset so that a failed allocation, which skips the command, is reported as a lack of memory
    // by the mapping below.
    int32_t shared = BRAK_ERR_NO_MEMORY;
    if (buffer != nullptr) {
        shared = brak_aq_list_capabilities(hw, buffer, size, &needed, list_type, nullptr);
        // The firmware reported the size it needs; a report of nothing leaves nothing to retry with.
        if (shared != BRAK_SUCCESS && needed != 0) {
            // One retry with the size the firmware asked for. If 1536 bytes are too few and it
            // reports 2048, the buffer is replaced by one of 2048 bytes, and the result of the
            // second call is final.
            KopFreeMemory(buffer, kBrakOpenFile, __LINE__);
            size = needed;
            buffer = KopAllocateMemory(size, kBrakOpenFile, __LINE__);
            shared = buffer == nullptr ? BRAK_ERR_NO_MEMORY
                                       : brak_aq_list_capabilities(hw, buffer, size, &needed, list_type, nullptr);
        }
    }
    // Narrows the shared code's errors to three statuses. The critical queue error stays separate
    // so that callers can tell it from a command that was merely refused.
    if (shared == BRAK_ERR_NO_MEMORY) {
        status = KOP_RESOURCE_ALLOCATION_FAILED;
    } else if (shared == BRAK_ERR_ADMIN_QUEUE_CRITICAL_ERROR) {
        status = KOP_ADMIN_QUEUE_CRITICAL_ERROR;
    } else if (shared != BRAK_SUCCESS) {
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    _KopBrakReleaseToolsAq(handle);
    KopFreeMemory(buffer, kBrakOpenFile, __LINE__);
    return status;
}

// Asks the firmware for the switch elements, keeps the raw answer in the state and picks the SEIDs
// out of it. An element holds its type in byte 0, its own SEID in bytes 2 and 3 and its uplink's
// SEID in bytes 4 and 5.
uint32_t _KopBrakGetSwitchConfiguration(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    uint8_t buffer[kBrakOpenSwitchBuffer] = {};
    // Cleared up front so that a repeated discovery does not keep a VEB that is no longer listed.
    state->VebPresent = 0;
    uint16_t next_seid = 0;
    int32_t shared = brak_aq_get_switch_config(hw, buffer, sizeof(buffer), &next_seid, nullptr);
    if (shared != BRAK_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "%s: get switch config failed %d aq_err=%x\n", __func__, shared,
                      hw->aq.asq_last_status);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    const uint16_t count = BrakOpenLe16(buffer);
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "%s: header: %d reported %d total\n", __func__, count,
                  BrakOpenLe16(buffer + 2));
    // The element count comes from the firmware: more elements than the answer can hold is a
    // damaged answer, not a reason to read past it.
    const uint32_t length = kBrakOpenSwitchHeader + kBrakOpenSwitchElement * uint32_t{count};
    if (length > sizeof(buffer)) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "%s: %d elements do not fit the %d-byte answer\n", __func__, count,
                      static_cast<int>(sizeof(buffer)));
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    // An earlier attempt may have stored its copy and then failed on the VSI query. The retry in
    // _KopBrakInitAdminQAndDiscover comes through here again, so the old copy is dropped first.
    KopFreeMemory(state->SwitchConfig, kBrakOpenFile, __LINE__);
    state->SwitchConfig = static_cast<uint8_t*>(KopAllocateMemory(length, kBrakOpenFile, __LINE__));
    if (state->SwitchConfig == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    std::memcpy(state->SwitchConfig, buffer, length);

    uint32_t status = KOP_SUCCESS;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* element = buffer + kBrakOpenSwitchHeader + kBrakOpenSwitchElement * i;
        const uint16_t seid = BrakOpenLe16(element + 2);
        const uint16_t uplink = BrakOpenLe16(element + 4);
        switch (element[0]) {
            case kBrakOpenElementMac:
                state->MacSeid = seid;
                break;
            case kBrakOpenElementPf:
                state->PfSeid = seid;
                // The PF's uplink serves as the main VSI's SEID until a VSI element is met. Of the
                // two kinds, the one later in the list sets the final value.
                state->MainVsiSeid = uplink;
                KopDebugPrint(KOP_DEBUG_INITIALIZATION, "pf_seid=%d main_vsi_seid=%d\n", seid, uplink);
                break;
            case kBrakOpenElementVeb:
                state->VebSeid = seid;
                // Takes the PF's SEID as recorded so far in this walk, so it depends on the PF
                // element being listed ahead of the VEB.
                state->VebUplinkSeid = static_cast<uint16_t>(state->PfSeid);
                state->VebPresent = 1;
                break;
            case kBrakOpenElementVsi:
                state->MainVsiSeid = seid;
                // The SEID goes in before the query because it tells the firmware which VSI is
                // meant. The rest of MainVsi is then filled from the answer and is used again when
                // the start sets up loopback.
                state->MainVsi.seid = seid;
                shared = brak_aq_get_vsi_params(hw, &state->MainVsi, nullptr);
                if (shared != BRAK_SUCCESS) {
                    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "%s: get switch config failed %d aq_err=%x\n", __func__,
                                  shared, hw->aq.asq_last_status);
                    // The failure is remembered, but the walk goes on, so the SEIDs of the
                    // remaining elements are still recorded. A later success does not clear it.
                    status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
                }
                state->MainVsi.uplink_seid = uplink;
                break;
            default:
                break;
        }
    }
    return status;
}

// Prepares the bookkeeping for traffic: queue counts, control arrays, filters, offloads, link
// defaults and the interrupt base. The rings themselves are not made here but in
// _KopBrakStartAdapter.
uint32_t _KopBrakInitializeQueueStructures(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    _KopBrakCalculateMaxPacketSize(handle);
    const uint32_t allocation = brak_rd32(hw, BRAK_PFLAN_QALLOC);
    if ((allocation & kBrakOpenQueueAllocValid) == 0) {
        // Without a valid queue range the adapter still opens, but the transmit and receive flag
        // is taken out of the handle. Start, stop, reset and release test that flag and then leave
        // the queues alone.
        handle->InitFlags &= ~KOP_INIT_TXRX;
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "ERROR: Queues were not allocated for this PF, disable Tx/Rx init\n");
        return KOP_SUCCESS;
    }
    if ((handle->InitFlags & KOP_INIT_TXRX) == 0) return KOP_SUCCESS;

    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Read BRAK_PFLAN_QALLOC 0x%x\n", allocation);
    // For example 0x807F0040 has the valid bit set, first queue 0x40 = 64 and last queue 0x7F =
    // 127, which gives 127 - 64 + 1 = 64 queues.
    const uint32_t first = allocation & kBrakOpenQueueFieldMask;
    const uint32_t last = (allocation >> 16) & kBrakOpenQueueFieldMask;
    state->PfQueueBase = first;
    // The firmware's function capabilities take precedence; the register range is the fallback
    // when they report no transmit queues. In the fallback both directions get the same count.
    if (hw->func_caps.num_tx_qp != 0) {
        state->TxQueueCount = hw->func_caps.num_tx_qp;
        state->RxQueueCount = hw->func_caps.num_rx_qp;
    } else {
        // A last queue below the first is a damaged register: no queues rather than a wrapped count.
        const uint32_t count = last >= first ? last - first + 1 : 0;
        state->TxQueueCount = count;
        state->RxQueueCount = count;
    }
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Queue Counts: Tx = %d, Rx = %d\n", state->TxQueueCount,
                  state->RxQueueCount);

    // The product is formed in 64 bits so that a large count cannot wrap it. If one of the two
    // arrays is missing, the caller's failure path frees the other one with the family state.
    state->TxControl = static_cast<KopBrakQueueControl*>(
        KopAllocateMemory(uint64_t{state->TxQueueCount} * KOP_BRAK_QUEUE_CONTROL_SIZE, kBrakOpenFile, __LINE__));
    state->RxControl = static_cast<KopBrakQueueControl*>(
        KopAllocateMemory(uint64_t{state->RxQueueCount} * KOP_BRAK_QUEUE_CONTROL_SIZE, kBrakOpenFile, __LINE__));
    if (state->TxControl == nullptr || state->RxControl == nullptr) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "ERROR: allocating memory for Tx/Rx control structures\n");
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }

    // Starts from an all-zero record so that just the two filters named below are on. A failure is
    // logged and the open continues.
    state->FilterControl = brak_filter_control_settings{};
    state->FilterControl.enable_ethtype = 1;
    state->FilterControl.enable_macvlan = 1;
    state->FilterControl.hash_lut_size = 0;
    if (brak_set_filter_control(hw, &state->FilterControl) != BRAK_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "ERROR: setting up filter control\n");
    }

    // Stored before the two checks that follow, so that they are answered from this adapter's
    // capabilities.
    handle->OffloadCapabilities = kBrakOpenOffloadCapabilities;
    if (KopIsOffloadCapable(handle, kBrakOpenOffloadDefaultParameter)) _KopSetDefaultOffloadParameter(handle);
    if (KopIsOffloadCapable(handle, kBrakOpenOffloadTimesync)) {
        // The nominal value (64 bits) and its power-of-1000 exponent (32 bits) lead the record.
        KOP_TIMESYNC_CONFIGURATION timesync{};
        const uint64_t nominal = kBrakOpenTimesyncNominal;
        const uint32_t exponent = 1;
        std::memcpy(timesync.Data, &nominal, sizeof(nominal));
        std::memcpy(timesync.Data + sizeof(nominal), &exponent, sizeof(exponent));
        KopSetTimesyncConfiguration(handle, &timesync);
    }
    _KopBrakSetDefaultLinkSettings(handle, &handle->LinkSettings);
    uint32_t capabilities = 0;
    // Port40G is raised here and not lowered; a failed query leaves it as it was.
    if (KopGetLinkCapabilities(handle, &capabilities) == KOP_SUCCESS && (capabilities & kBrakOpenLinkSpeed40G) != 0) {
        state->Port40G = 1;
    }

    brak_wr32(hw, kBrakOpenPfCtrlRegister, brak_rd32(hw, kBrakOpenPfCtrlRegister) & ~kBrakOpenPfCtrlClear);
    // The base sits in bits 2 to 12 of the register and the port number is taken off. A register
    // value of 0x204 gives 0x81 = 129, and on port 1 the result is 128. The start uses it as the
    // vector number and as the index into the interrupt registers.
    const uint32_t interrupt_base = (brak_rd32(hw, BRAK_GLPCI_CNF2) >> 2) & kBrakOpenQueueFieldMask;
    state->InterruptQueueBase = interrupt_base - hw->port;
    // Just the second-generation PF opened for loopback diagnostics turns the LLDP agent off. The
    // conditions are tested in order, so no command is sent on other adapters, and a refusal is
    // merely logged.
    if (handle->MacType == KOP_BRAK_MAC_SECOND_PF && (handle->InitFlags & kBrakOpenLoopbackDiagnostics) != 0 &&
        brak_aq_lldp_stop(hw, true, false, nullptr) != BRAK_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "ERROR: disable LLDP agent failed\n");
    }
    return KOP_SUCCESS;
}

// The driverless open's counterpart to bringing up an admin queue: it reads the firmware version
// and both capability lists over the base driver. It runs for each driverless open, while the
// inner block is for adapters whose init flags force base-driver mode.
uint32_t _KopBrakInitializeBaseDriverMode(KOP_ADAPTER_HANDLE handle) {
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    brak_aq_state& aq = hw->aq;
    if (brak_aq_get_fw_ver(hw, &aq.fw_maj_ver, &aq.fw_min_ver, &aq.fw_build, &aq.api_maj_ver, &aq.api_min_ver,
                           nullptr) != BRAK_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Failed to fetch firmware version in base driver mode\n");
        return KOP_ADAPTER_INITIALIZATION_FAILED;
    }
    // Comes after the version query, which has just placed the firmware and interface versions in
    // hw->aq, where the shared code looks for them.
    brak_aq_set_capability_flags(hw);

    if (_KopBrakIsBaseDriverMode(handle, handle->InitFlags)) {
        // In this mode registers are read with a firmware debug command, since the direct register
        // slots hold null routines. The values replace the fixed ones that the open stored
        // earlier.
        uint64_t value = 0;
        if (brak_aq_debug_read_register(hw, BRAK_GLNVM_FLA, &value, nullptr) != BRAK_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                          "Failed to read flash satus in base driver mode with secure boot\n");
            return KOP_ADAPTER_INITIALIZATION_FAILED;
        }
        // Bit 6 of the flash register says that the flash contents are valid. When it is clear the
        // adapter counts as blank, which changes the answer of BrakOpenProgrammingMode.
        hw->nvm.blank_nvm_mode = (value & kBrakOpenFlashValid) == 0 ? 1 : 0;
        if (brak_aq_debug_read_register(hw, BRAK_GLNVM_GENS, &value, nullptr) != BRAK_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                          "Failed to read shadow RAM size in base driver mode with secure boot\n");
            return KOP_ADAPTER_INITIALIZATION_FAILED;
        }
        // The three bits from bit 5 upwards are a power of two over 512. A register value of 0xC0
        // holds 6 there, which gives 512 << 6 = 32768, the same as the fixed value the open starts
        // from.
        hw->nvm.sr_size = static_cast<uint16_t>(kBrakOpenSrSizeBase << ((value >> 5) & 0x7));
        hw->nvm.timeout = kBrakOpenBaseDriverNvmTimeoutMs;
        state->FlashMode = 0;
        // The PF number comes from the PCI function, limited to four bits. It then selects this
        // function's own port register: PF 3 reads the one at offset 12 from the first.
        hw->pf_id = static_cast<uint8_t>(hw->bus_func & 0xF);
        if (brak_aq_debug_read_register(hw, BRAK_PFGEN_PORTNUM + 4 * uint32_t{hw->pf_id}, &value, nullptr) !=
            BRAK_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                          "Failed to read port number in base driver mode with secure boot\n");
            return KOP_ADAPTER_INITIALIZATION_FAILED;
        }
        // The low two bits are the port, so it lies between 0 and 3. The LED pin search compares
        // against it.
        hw->port = static_cast<uint8_t>(value & 0x3);
    }

    if (_KopBrakDiscoverCapabilities(handle, true) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Device Capability discovery in base driver mode failed\n");
        return KOP_ADAPTER_INITIALIZATION_FAILED;
    }
    if (_KopBrakDiscoverCapabilities(handle, false) != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "PF Capability discovery in base driver mode failed\n");
        return KOP_ADAPTER_INITIALIZATION_FAILED;
    }
    return KOP_SUCCESS;
}

// Checks that the mapped registers answer by reading the reset status register until it is
// something other than all ones, which is what a read returns when the device does not respond. It
// reads the window directly and so does not depend on the function slots.
uint32_t _KopBrakTestRegisterAccess(KOP_ADAPTER_HANDLE handle) {
    if (handle == nullptr || handle->RegisterWindow == 0) return KOP_CANNOT_ACCESS_REGISTERS;
    auto* window = reinterpret_cast<uint8_t*>(handle->RegisterWindow);
    uint32_t value = kBrakOpenRegisterNotThere;
    for (uint32_t n = 0; n <= kBrakOpenRegisterProbeSteps; ++n) {
        // The first read comes without a wait. The pauses then grow as 10, 40, 90 and so on up to
        // 1000 ms, so a dead device costs 11 reads and 3850 ms before the call gives up.
        if (n != 0) KopDelayMilliseconds(10 * n * n);
        value = KopReadRegister32(window + BRAK_GLGEN_RSTAT);
        if (value != kBrakOpenRegisterNotThere) return KOP_SUCCESS;
    }
    KopDebugPrint(KOP_DEBUG_INITIALIZATION, "Cannot access to registers - the read register value is 0x%X\n", value);
    return KOP_CANNOT_ACCESS_REGISTERS;
}

// ---- function table ----
//
// Slots whose operations are not part of this build stay empty, so the device core answers "Not
// Implemented" for them; where a later group's implementation is one of those, its slot is emptied
// rather than left to an earlier group's implementation that does not fit the device.

uint32_t _KopBrakFillPrepareUpdate(KOP_ADAPTER_HANDLE handle, void* /*package*/, uint32_t /*package_size*/,
                                   uint8_t* /*image*/, uint32_t /*image_size*/, uint8_t /*check_image*/,
                                   uint32_t /*update_flags*/) {
    // Fits the update routine, which needs just the handle, to the wider signature of the slot.
    // The package, image and flag arguments are dropped.
    return _KopBrakPrepareUpdate(handle);
}

namespace brak_fill {

// Facts the fill works out about the adapter.
enum BrakFillFact : uint64_t {
    kOpened = 1u << 0,             // init flags non-zero
    kOwnQueue = 1u << 1,           // init flags non-zero and not driverless
    kBaseDriverRoad = 1u << 2,     // driverless with the base-driver connection open
    // A group's condition asks for all of its bits at once, so "one road or the other" cannot be
    // written with two bits. This joint bit is set alongside either road.
    kFirmwareRoad = 1u << 3,       // either of the two above
    kBaseDriverMode = 1u << 4,     // registers only through the firmware
    kPciConfig = 1u << 5,          // registers through PCI configuration space
    kSecondPf = 1u << 6,           // second-generation PF
    kFlashWindow = 1u << 7,        // the flash window is mapped
    kBlank = 1u << 8,              // flash programming mode 4
    kNotNormal = 1u << 9,          // flash programming mode other than normal
    // Needed for the "else" side of the word writes. An exclusion on the two separate bits would
    // rule out adapters with just one of them, whereas those must get the EMP routines.
    kWindowBlank = 1u << 10,       // both kFlashWindow and kBlank
    kEeprom = 1u << 11,            // init flag KOP_INIT_EEPROM
    kFlash = 1u << 12,             // init flag KOP_INIT_FLASH
    kPhyFlashOwnership = 1u << 13, // device groups by the identity table's roles
    kAquantiaPhyLed = 1u << 14,
    kAquantiaPhy = 1u << 15,
    kCortinaPhy = 1u << 16,
    kSintrelVersion = 1u << 17,
    kDoxPhy = 1u << 18,
    kBroadcomPhy = 1u << 19,
};

// Always.
const KopFillRow kAlwaysRows[] = {
    KOP_FILL(InitAdapterFunctions, _KopBrakInitAdapterFunctions),
    KOP_FILL(InitializeAdapter, _KopBrakInitializeAdapter),
    KOP_FILL(ReleaseAdapter, _KopBrakReleaseAdapter),
    KOP_FILL(StartAdapter, _KopBrakStartAdapter),
    KOP_FILL(StopAdapter, _KopBrakStopAdapter),
    KOP_FILL(ResetAdapter, _KopBrakResetAdapter),
    KOP_FILL(ResetAdapterEx, _KopBrakResetAdapterEx),
    KOP_FILL(ToggleAdapterLed, _KopBrakToggleAdapterLed),
    KOP_FILL(BlinkAdapterLeds, _KopBrakBlinkAdapterLeds),
    KOP_FILL(GetAdapterFamily, _KopBrakGetAdapterFamily),
    KOP_FILL(GetRegisterSetAddress, _KopBrakGetRegisterSetAddress),
    KOP_FILL(ReadMacRegister32, _KopBrakReadMacRegister32),
    KOP_FILL(WriteMacRegister32, _KopBrakWriteMacRegister32),
    KOP_FILL(GetFirmwareStatus, _KopBrakGetFirmwareStatus),
    KOP_FILL(GetFirmwareVersion, _KopBrakGetFirmwareVersion),
    KOP_FILL(GetFirmwareRecoveryMode, _KopBrakGetFirmwareRecoveryMode),
    KOP_FILL(GetMsixMemorySize, _KopBrakGetMsixMemorySize),
    KOP_FILL(GetQueueFromRDTable, _KopBrakGetQueueFromRDTable),
    KOP_FILL(GetLanPort, _KopBrakGetLanPort),
    KOP_FILL(IsFpgaDevice, _KopBrakIsFpgaDevice),
    KOP_FILL(ValidateImageForUpdate, _KopBrakValidateImageForUpdate),
    KOP_FILL(ValidateModuleForUpdate, _KopBrakValidateModuleForUpdate),
    KOP_FILL(IsFwDebugDumpClusterAvailable, _KopBrakIsFwDebugDumpClusterAvailable),
    KOP_FILL(InitializeFwDebugDump, _KopBrakInitializeFwDebugDump),
    KOP_FILL(AcquireFwDebugDump, _KopBrakAcquireFwDebugDump),
    KOP_FILL(BlinkAdapterLed, _KopBrakBlinkAdapterLeds),
    KOP_FILL(ReadMsixMemory32, _KopGenericReadMsixMemory32),
    KOP_FILL(WriteMsixMemory32, _KopGenericWriteMsixMemory32),
    KOP_FILL(WriteStatusRegister, _KopSerialFlashWriteStatusRegister),
    KOP_FILL(ReadSerialNumber, _KopGenericReadSerialNumber),
};

// Registers through PCI configuration space.
const KopFillRow kPciConfigRows[] = {
    KOP_FILL(ReadMacRegister32, _KopGenericReadMacRegister32Pci),
    KOP_FILL(WriteMacRegister32, _KopGenericWriteMacRegister32Pci),
    KOP_FILL(IsPciCsrSupported, _KopBrakIsPciCsrSupported),
};

// Base-driver mode: registers only through the firmware.
const KopFillRow kBaseDriverModeRows[] = {
    KOP_FILL(ReadMacRegister32, _KopBrakReadMacRegister32Null),
    KOP_FILL(WriteMacRegister32, _KopBrakWriteMacRegister32Null),
};

// The adapter's own admin queue.
const KopFillRow kOwnQueueRows[] = {
    KOP_FILL(InitializeAdminQ, _KopBrakInitializeAdminQ),
    KOP_FILL(ShutdownAdminQ, _KopBrakShutdownAdminQ),
    KOP_FILL(SendAdminQCmd, _KopBrakSendAdminQCmd),
    KOP_FILL(ClearSendAdminQ, _KopBrakClearSendAdminQ),
    KOP_FILL(ReceiveAdminQCmd, _KopBrakReceiveAdminQCmd),
    KOP_FILL(AddUdpTunnel, _KopBrakAddUdpTunnel),
    KOP_FILL(DelUdpTunnel, _KopBrakDelUdpTunnel),
    KOP_FILL(ReadNvmFeatureConfig, _KopBrakReadNvmFeatureConfig),
    KOP_FILL(WriteNvmFeatureConfig, _KopBrakWriteNvmFeatureConfig),
    KOP_FILL(ReadNvmImmediateFields, _KopBrakReadNvmImmediateFields),
    KOP_FILL(WriteNvmImmediateFields, _KopBrakWriteNvmImmediateFields),
    KOP_FILL(InitializeControlQ, _KopBrakInitializeControlQ),
    KOP_FILL(ShutdownControlQ, _KopBrakShutdownControlQ),
    KOP_FILL(SendControlQCmd, _KopBrakSendControlQCmd),
    KOP_FILL(ClearSendControlQ, _KopBrakClearSendControlQ),
    KOP_FILL(ReceiveControlQCmd, _KopBrakReceiveControlQCmd),
    KOP_FILL(IsControlQSupported, _KopBrakIsControlQSupported),
    KOP_FILL(CheckFwApiSupport, _KopBrakCheckFwApiSupport),
    KOP_FILL(RunOemPostUpdate, _KopBrakRunOemPostUpdate),
};

// Firmware commands through the base driver.
const KopFillRow kBaseDriverRoadRows[] = {
    KOP_FILL(ReadNvmFeatureConfig, _KopBrakBaseDriverReadNvmFeatureConfig),
    KOP_FILL(WriteNvmFeatureConfig, _KopBrakBaseDriverWriteNvmFeatureConfig),
    KOP_FILL(ReadNvmImmediateFields, _KopBrakBaseDriverReadNvmImmediateFields),
    KOP_FILL(WriteNvmImmediateFields, _KopBrakBaseDriverWriteNvmImmediateFields),
    KOP_FILL(SendAdminQCmd, _KopBrakSendAdminQCmd),
    KOP_FILL(RunOemPostUpdate, _KopBrakRunOemPostUpdate),
};

// Alternate RAM, the update flow and firmware lockdown: either firmware road.
const KopFillRow kFirmwareRoadRows[] = {
    KOP_FILL(ReadAltRam32, _KopBrakReadAltRam32),
    KOP_FILL(WriteAltRam32, _KopBrakWriteAltRam32),
    KOP_FILL(ReadAltRam, _KopBrakReadAltRam),
    KOP_FILL(WriteAltRam, _KopBrakWriteAltRam),
    KOP_FILL(GetAltRamSize, _KopBrakGetAltRamSize),
    KOP_FILL(PrepareUpdate, _KopBrakFillPrepareUpdate),
    KOP_FILL(CompleteUpdate, _KopBrakCompleteUpdate),
    KOP_FILL(GetFwLockdownSupport, _KopBrakGetFwLockdownSupport),
    KOP_FILL(GetFwLockdownStatus, _KopBrakGetFwLockdownStatus),
};

// PHY and I2C; the side-band registers on the second-generation PF.
const KopFillRow kPhyAndI2cRows[] = {
    KOP_FILL(ReadPhyRegister16, _KopBrakReadPhyRegister16),
    KOP_FILL(WritePhyRegister16, _KopBrakWritePhyRegister16),
    KOP_FILL(ReadPhyRegister16Ex, _KopBrakReadPhyRegister16Ex),
    KOP_FILL(WritePhyRegister16Ex, _KopBrakWritePhyRegister16Ex),
    KOP_FILL(GetPhyId, _KopBrakGetPhyId),
    KOP_FILL(GetPhyAddress, _KopBrakGetPhyAddress),
    KOP_FILL(SetPhyAddress, _KopBrakSetPhyAddress),
    KOP_FILL(AcquirePhyInterface, _KopBrakAcquirePhyInterface),
    KOP_FILL(ReleasePhyInterface, _KopBrakReleasePhyInterface),
    KOP_FILL(GetPhyFirmwareVersion, _KopAquantiaGetExternalPhyFirmwareVersion),
    KOP_FILL(AcquirePhyFlashOwnership, _KopBrakFakeAcquirePhyFlashOwnership),
    KOP_FILL(ReleasePhyFlashOwnership, _KopBrakFakeReleasePhyFlashOwnership),
    KOP_FILL(ReadI2CEeprom8, _KopBrakReadI2CEeprom8),
    KOP_FILL(WriteI2CEeprom8, _KopBrakWriteI2CEeprom8),
    KOP_FILL(ReadI2CByte, _KopBrakReadI2CByte),
    KOP_FILL(WriteI2CByte, _KopBrakWriteI2CByte),
    KOP_FILL(ReadI2CByteByMdioPort, _KopBrakReadI2CByteByMdioPort),
    KOP_FILL(ReadI2CCombined, _KopBrakReadI2CCombined),
    KOP_FILL(WriteI2CCombined, _KopBrakWriteI2CCombined),
    KOP_FILL_IF(KopFillIf(kSecondPf), ReadSBVbusRegister32, _KopBrakReadSBVbusRegister32),
    KOP_FILL_IF(KopFillIf(kSecondPf), WriteSBVbusRegister32, _KopBrakWriteSBVbusRegister32),
};

// External PHYs, by device group: the module's PHY flash ownership is stored later.
const KopFillRow kPhyOwnershipClearedRows[] = {
    KOP_FILL(AcquirePhyFlashOwnership, nullptr),
    KOP_FILL(ReleasePhyFlashOwnership, nullptr),
};

// The Aquantia PHYs that drive the link LED.
const KopFillRow kAquantiaLedRows[] = {
    KOP_FILL(BlinkAdapterLed, _KopBrakBlinkAdapterExternalPhyLed),
    KOP_FILL(BlinkAdapterLeds, _KopBrakBlinkAdapterExternalPhyLed),
};

// The Aquantia PHYs.
const KopFillRow kAquantiaPhyRows[] = {
    KOP_FILL(WritePhyFlash16, _KopWritePhyFlash16),
    KOP_FILL(WritePhyFlash32, _KopWritePhyFlash32),
    KOP_FILL(ReadPhyFlash16, _KopReadPhyFlash16),
    KOP_FILL(ReadPhyFlash32, _KopReadPhyFlash32),
    KOP_FILL(AcquirePhyFlashOwnership, nullptr),
    KOP_FILL(ReleasePhyFlashOwnership, nullptr),
};

// The Cortina PHY.
const KopFillRow kCortinaPhyRows[] = {
    KOP_FILL(WritePhyEeprom8, _KopCortinaWritePhyEeprom8),
    KOP_FILL(ReadPhyEeprom8, _KopCortinaReadPhyEeprom8),
    KOP_FILL(ErasePhyEeprom, _KopCortinaErasePhyEeprom),
    KOP_FILL(GetPhyAddress, _KopCortinaGetI2CPhyAddress),
    KOP_FILL(GetPhyFirmwareVersion, _KopCortinaGetPhyFirmwareVersion),
    KOP_FILL(GetPhyFirmwareVersionEx, _KopCortinaGetPhyFirmwareVersionEx),
    KOP_FILL(GetPhyFirmwareVersionExString, _KopCortinaGetPhyFirmwareVersionExString),
    KOP_FILL(ReadPhyRegister16, _KopBrakCortinaReadPhyRegister16),
    KOP_FILL(WritePhyRegister16, _KopBrakCortinaWritePhyRegister16),
    KOP_FILL(ReadPhyRegister16Ex, _KopBrakCortinaReadPhyRegister16Ex),
    KOP_FILL(WritePhyRegister16Ex, _KopBrakCortinaWritePhyRegister16Ex),
    KOP_FILL(AcquirePhyFlashOwnership, nullptr),
    KOP_FILL(ReleasePhyFlashOwnership, nullptr),
};

// External-PHY memories by device group, then the PHY identification NVM.
const KopFillRow kPhyOwnershipRows[] = {
    KOP_FILL(AcquirePhyFlashOwnership, _KopBrakAcquirePhyFlashOwnership),
    KOP_FILL(ReleasePhyFlashOwnership, _KopBrakReleasePhyFlashOwnership),
};

// The Aquantia PHYs' flash.
const KopFillRow kAquantiaPhyMemoryRows[] = {
    KOP_FILL(WritePhyFlash8, _KopBrakWritePhyFlash8),
    KOP_FILL(WritePhyFlashImage, _KopBrakWritePhyFlashImage),
    KOP_FILL(ReadPhyFlash8, _KopBrakReadPhyFlash8),
    KOP_FILL(ReadPhyFlashImage, _KopBrakReadPhyFlashImage),
    KOP_FILL(ErasePhyFlash, _KopBrakErasePhyFlash),
    KOP_FILL(DetectPhyFlash, _KopBrakDetectPhyFlash),
    KOP_FILL(AcquirePhyFlashOwnership, _KopBrakAqantiaAcquirePhyFlashOwnership),
    KOP_FILL(ReleasePhyFlashOwnership, _KopBrakAqantiaReleasePhyFlashOwnership),
    KOP_FILL(ResetPhy, _KopBrakAquantiaResetPhy),
    KOP_FILL_IF(KopFillIf(kSintrelVersion), GetPhyFirmwareVersionEx, _KopBrakSintrelGetPhyFirmwareVersionEx),
    KOP_FILL_IF(KopFillIf(kSintrelVersion), GetPhyFirmwareVersionExString,
                _KopBrakSintrelGetPhyFirmwareVersionExString),
};

// The Cortina PHY's EEPROM.
const KopFillRow kCortinaPhyMemoryRows[] = {
    KOP_FILL(WritePhyEepromImage, _KopBrakCortinaWritePhyEepromImage),
    KOP_FILL(ReadPhyEepromImage, _KopBrakCortinaReadPhyEepromImage),
    KOP_FILL(DetectPhyEeprom, _KopBrakCortinaDetectI2CPhyEeprom),
    KOP_FILL(AcquirePhyFlashOwnership, _KopBrakAcquirePhyFlashOwnership),
    KOP_FILL(ReleasePhyFlashOwnership, _KopBrakReleasePhyFlashOwnership),
    KOP_FILL(ResetPhy, _KopBrakCortinaResetPhy),
};

// The PHY identification NVM.
const KopFillRow kPhyIdNvmRows[] = {
    KOP_FILL(IsPhyIdNvmSupported, _KopBrakIsPhyIdNvmSupported),
    KOP_FILL(WritePhyIdNvm8, _KopBrakWritePhyIdNvm8),
    KOP_FILL(ReadPhyIdNvm8, _KopBrakReadPhyIdNvm8),
    KOP_FILL(WritePhyIdNvmImage, _KopBrakWritePhyIdNvmImage),
    KOP_FILL(ReadPhyIdNvmImage, _KopBrakReadPhyIdNvmImage),
};

// Shadow RAM; a blank flash writes words and checksums through the shadow-RAM registers.
const KopFillRow kShadowRamRows[] = {
    KOP_FILL(GetEepromSize, _KopBrakGetShadowRamSize),
    KOP_FILL(GetEepromVersion, _KopBrakGetEepromVersion),
    KOP_FILL(GetEepromVersionEx, _KopBrakGetEepromVersionEx),
    KOP_FILL(ReadETrackId, _KopBrakReadETrackId),
    KOP_FILL(WriteETrackId, _KopBrakWriteETrackId),
    KOP_FILL(ReadPartNumberString, _KopBrakReadPartNumberString),
    KOP_FILL(IsShadowRamWordAPointer, _KopBrakIsShadowRamWordAPointer),
    KOP_FILL(ReadMacAddressFromEeprom, _KopBrakReadMacAddressFromEeprom),
    KOP_FILL(WriteMacAddressToEeprom, _KopBrakWriteMacAddressToEeprom),
    KOP_FILL(ReadMacAddressByIndex, _KopBrakReadMacAddressByIndex),
    KOP_FILL_IF(KopFillIf(kBlank), WriteMacAddressByIndex, _KopBrakBlankFlashWriteMacAddressByIndex),
    KOP_FILL_IF(KopFillUnless(kBlank), WriteMacAddressByIndex, _KopBrakWriteMacAddressByIndex),
    KOP_FILL(WriteEepromImage, _KopBrakWriteShadowRamImage),
    KOP_FILL(WriteEepromImageToBuffer, _KopBrakWriteShadowRamImageToBuffer),
    KOP_FILL(WriteEepromImageKeepConfig, _KopBrakWriteShadowRamImageKeepConfig),
    KOP_FILL(WriteSharedEepromImage, _KopBrakWriteSharedShadowRamImage),
    KOP_FILL(ReadEeprom16, _KopBrakReadShadowRam16),
    KOP_FILL(ReadEepromBuffer16, _KopBrakReadShadowRamBuffer16),
    KOP_FILL(WriteEeprom16, _KopBrakWriteShadowRam16),
    KOP_FILL(ValidateEepromChecksum, _KopBrakVerifyShadowRamSwChecksum),
    KOP_FILL(CalculateEepromChecksum, _KopBrakCalculateShadowRamSwChecksum),
    KOP_FILL_IF(KopFillIf(kBlank), WriteEepromBuffer16, _KopBrakSrRegWriteShadowRamBuffer16),
    KOP_FILL_IF(KopFillUnless(kBlank), WriteEepromBuffer16, _KopBrakWriteShadowRamBuffer16),
    KOP_FILL_IF(KopFillIf(kBlank), UpdateEepromChecksum, _KopBrakBlankFlashUpdateChecksum),
    KOP_FILL_IF(KopFillUnless(kBlank), UpdateEepromChecksum, _KopBrakUpdateShadowRamSwChecksum),
};

// Shadow RAM through the base driver.
const KopFillRow kShadowRamBaseDriverRows[] = {
    KOP_FILL(WriteEeprom16, _KopBrakBaseDriverWriteEeprom16),
    KOP_FILL(ReadEeprom16, _KopBrakBaseDriverReadEeprom16),
    KOP_FILL(ReadEepromBuffer16, _KopBrakBaseDriverReadEepromBuffer16),
    KOP_FILL(WriteEepromBuffer16, _KopBrakBaseDriverWriteShadowRamBuffer16),
    KOP_FILL(UpdateEepromChecksum, _KopBrakBaseDriverUpdateEepromChecksum),
    KOP_FILL(WriteSharedEepromImage, _KopBrakBaseDriverWriteSharedEepromImage),
    KOP_FILL(ValidateEepromChecksum, _KopBrakBaseDriverVerifyShadowRamSwChecksum),
    KOP_FILL(CalculateEepromChecksum, _KopBrakCalculateShadowRamSwChecksum),
    KOP_FILL(VerifyNvm, _KopBrakVerifyNvm),
    KOP_FILL(VerifyNvmModule, _KopGenericVerifyNvmModule),
};

// Flash programming mode.
const KopFillRow kProgrammingModeRows[] = {
    KOP_FILL(GetFlashProgrammingMode, _KopBrakGetFlashProgrammingMode),
};

// Flash: byte reads through the window, the serial interface on a blank flash, else the firmware.
const KopFillRow kFlashRows[] = {
    KOP_FILL_IF(KopFillIf(kFlashWindow), ReadFlash32, _KopBrakMemReadFlash32),
    KOP_FILL_IF(KopFillIf(kFlashWindow), ReadFlash16, _KopBrakMemReadFlash16),
    KOP_FILL_IF(KopFillIf(kFlashWindow), ReadFlash8, _KopBrakMemReadFlash8),
    KOP_FILL_IF(KopFillIf(kBlank, kFlashWindow), ReadFlash32, _KopBrakSerialReadFlash32),
    KOP_FILL_IF(KopFillIf(kBlank, kFlashWindow), ReadFlash16, _KopBrakSerialReadFlash16),
    KOP_FILL_IF(KopFillIf(kBlank, kFlashWindow), ReadFlash8, _KopBrakSerialReadFlash8),
    KOP_FILL_IF(KopFillUnless(kFlashWindow | kBlank), ReadFlash32, _KopBrakAqReadFlash32),
    KOP_FILL_IF(KopFillUnless(kFlashWindow | kBlank), ReadFlash16, _KopBrakAqReadFlash16),
    KOP_FILL_IF(KopFillUnless(kFlashWindow | kBlank), ReadFlash8, _KopBrakAqReadFlash8),
    KOP_FILL(ReadFlashImage, _KopBrakReadFlashImage),
    KOP_FILL(GetFlashSize, _KopBrakGetFlashSize),
    KOP_FILL(GetFlashChipId, _KopBrakGetFlashChipId),
    KOP_FILL(GetFlashInfoStructure, _KopBrakGetFlashInfoStructure),
    KOP_FILL(AcquireFlashOwnership, _KopBrakAcquireFlashOwnership),
    KOP_FILL(ReleaseFlashOwnership, _KopBrakReleaseFlashOwnership),
    KOP_FILL(IsAnvmSupported, _KopBrakIsAnvmSupported),
    KOP_FILL(GetRequiredResetLevel, _KopBrakGetRequiredResetLevel),
    KOP_FILL(EnableFlashWrites, _KopFlswFlashWriteEnable),
    KOP_FILL(DisableFlashWrites, _KopFlswFlashWriteDisable),
    KOP_FILL(VerifyFlash, _KopVerifyFlash),
    KOP_FILL(IsOptInSupported, _KopBrakIsOptInSupported),
    KOP_FILL(UpdateMinimalSecurityRevision, _KopBrakUpdateMinimalSecurityRevision),
    KOP_FILL(IsSecurityCheckDisabled, _KopBrakIsSecurityCheckDisabled),
};

// Flash writes of the second-generation PF outside normal mode.
const KopFillRow kFlashWritesSecondPfRows[] = {
    KOP_FILL(GetFlashSize, _KopGwopGetFlashSize),
    KOP_FILL(EraseFlashImage, _KopGwopEraseFlashImage),
    KOP_FILL(WriteFlashImage, _KopGwopWriteFlashImage),
    KOP_FILL(WriteFlashImageEx, _KopGwopWriteFlashImageEx),
    KOP_FILL(WriteSharedFlashImageEx, _KopGwopWriteFlashImageEx),
};

// Flash writes outside normal mode; the word writes through the window on a blank flash, else EMP.
const KopFillRow kFlashWritesRows[] = {
    KOP_FILL(EraseFlashImage, _KopBrakEraseFlashImage),
    KOP_FILL(WriteFlashImage, _KopBrakWriteFlashImage),
    KOP_FILL(WriteFlashImageEx, _KopBrakWriteFlashImageEx),
    KOP_FILL(WriteSharedFlashImageEx, _KopBrakWriteFlashImageEx),
    KOP_FILL(EraseFlashRegion, _KopBrakEraseFlashRegion),
    KOP_FILL(WriteFlashRegion, _KopBrakWriteFlashRegion),
    KOP_FILL(WriteFlashRegionEx, _KopBrakWriteFlashRegionEx),
    KOP_FILL_IF(KopFillIf(kWindowBlank), WriteFlash32, _KopBrakMemWriteFlash32),
    KOP_FILL_IF(KopFillIf(kWindowBlank), WriteFlash16, _KopBrakMemWriteFlash16),
    KOP_FILL_IF(KopFillIf(kWindowBlank), WriteFlash8, _KopBrakMemWriteFlash8),
    KOP_FILL_IF(KopFillUnless(kWindowBlank), WriteFlash32, _KopBrakEmpWriteFlash32),
    KOP_FILL_IF(KopFillUnless(kWindowBlank), WriteFlash16, _KopBrakEmpWriteFlash16),
    KOP_FILL_IF(KopFillUnless(kWindowBlank), WriteFlash8, _KopBrakEmpWriteFlash8),
};

// Flash modules, except on a blank flash.
const KopFillRow kFlashModulesRows[] = {
    KOP_FILL(IsFlashModuleSupported, _KopBrakIsFlashModuleSupported),
    KOP_FILL(IsFlashModuleSigned, _KopBrakIsFlashModuleSigned),
    KOP_FILL(GetFlashModuleSize, _KopBrakGetFlashModuleSize),
    KOP_FILL(GetFlashModuleSizeFromBuffer, _KopBrakGetFlashModuleSizeFromBuffer),
    KOP_FILL(GetModuleFromComboImage, _KopBrakGetModuleFromComboImage),
    KOP_FILL(GetFlashModuleOffset, _KopBrakGetFlashModuleOffset),
    KOP_FILL(ReadFlashModule, _KopBrakReadFlashModule),
    KOP_FILL(UpdateFlashModule, _KopBrakUpdateFlashModule),
    KOP_FILL(GetFlashModulePointer, _KopBrakGetFlashModulePointerOffset),
    KOP_FILL(WriteSharedFlashImageEx, _KopBrakWriteSharedFlashImageEx),
    KOP_FILL(VerifyNvm, _KopBrakVerifyNvm),
    KOP_FILL(VerifyNvmModule, _KopGenericVerifyNvmModule),
};

// Flash through the base driver.
const KopFillRow kFlashBaseDriverRows[] = {
    KOP_FILL(ReadFlash32, _KopBrakBaseDriverReadFlash32),
    KOP_FILL(ReadFlash16, _KopBrakBaseDriverReadFlash16),
    KOP_FILL(ReadFlash8, _KopBrakBaseDriverReadFlash8),
    KOP_FILL(ReadFlashImage, _KopBrakBaseDriverReadFlashImage),
    KOP_FILL_IF(KopFillIf(kSecondPf), GetFlashSize, _KopGwopBaseDriverGetFlashSize),
    KOP_FILL_IF(KopFillUnless(kSecondPf), GetFlashSize, _KopBrakBaseDriverGetFlashSize),
    KOP_FILL(ReadFlashModule, _KopBrakBaseDriverReadFlashModule),
    KOP_FILL(UpdateFlashModule, _KopBrakBaseDriverUpdateFlashModule),
    KOP_FILL(VerifyNvm, _KopBrakVerifyNvm),
    KOP_FILL(VerifyNvmModule, _KopGenericVerifyNvmModule),
    KOP_FILL(WriteSharedFlashImageEx, _KopBrakWriteSharedFlashImageEx),
    KOP_FILL(AcquireFlashOwnership, _KopBrakBaseDriverAcquireFlashOwnership),
    KOP_FILL(ReleaseFlashOwnership, _KopBrakBaseDriverReleaseFlashOwnership),
    KOP_FILL(GetDriverFeatures, _KopBrakBaseDriverGetDriverFeatures),
};

// Link, transmit and receive, statistics, offloads, time synchronisation, interrupts, wake-up, DCB,
// virtual functions (VfSendAdminQCmd and VfReceiveAdminQCmd stay empty) and the extension table.
const KopFillRow kLinkAndQueuesRows[] = {
    KOP_FILL(GetLinkState, _KopBrakGetLinkState),
    KOP_FILL(GetMediaType, _KopBrakGetMediaType),
    KOP_FILL(GetLinkMode, _KopBrakGetLinkMode),
    KOP_FILL(GetLinkCapabilities, _KopBrakGetLinkCapabilities),
    KOP_FILL(ResetLink, _KopBrakResetLink),
    KOP_FILL(SetLinkMode, _KopBrakSetLinkMode),
    KOP_FILL(GetSupportedLinkMode, _KopBrakGetSupportedLinkMode),
    KOP_FILL(GetLinkSettings, _KopBrakGetLinkSettings),
    KOP_FILL(HasLinkChanged, _KopBrakHasLinkChanged),
    KOP_FILL(GetSupportedPhysicalLayerType, _KopBrakGetSupportedPhyLayerType),
    KOP_FILL(GetSfpType, _KopBrakGetSfpType),
    KOP_FILL_IF(KopFillIf(kDoxPhy), SetLineLoopback, _KopBrakDoxSetLineLoopback),
    KOP_FILL_IF(KopFillUnless(kDoxPhy), SetLineLoopback, _KopBrakSetLineLoopback),
    KOP_FILL(ReadAdapterMacAddress, _KopBrakReadAdapterMacAddress),
    KOP_FILL(CalculateMaxPacketSize, _KopBrakCalculateMaxPacketSize),
    KOP_FILL(GetTransmitResourceCountOnQueue, _KopGetTransmitResourceCountOnQueue),
    KOP_FILL(GetMsiCapabilities, _KopGenericGetMsiCapabilities),
    KOP_FILL(GetMsiXCapabilities, _KopGenericGetMsiXCapabilities),
    KOP_FILL(GetAdapterStatistics, _KopBrakGetAdapterStatistics),
    KOP_FILL(UpdateTxRxStatistics, _KopBrakUpdateTxRxStatistics),
    KOP_FILL(ClearAdapterStatistics, _KopBrakClearAdapterStatistics),
    KOP_FILL(GetHwStatFailures, _KopBrakGetHwStatFailures),
    KOP_FILL(SetMacAddress, _KopBrakSetMacAddress),
    KOP_FILL(SetPromiscuousMode, _KopBrakSetPromiscuousMode),
    KOP_FILL(SetStoreBadPacket, _KopBrakSetStoreBadPacket),
    KOP_FILL(IsVlanIdEnabled, _KopBrakIsVlanIdEnabled),
    KOP_FILL(SetupVlanFiltering, _KopBrakSetupVlanFiltering),
    KOP_FILL(UpdatePacketContextInfo, _KopBrakUpdatePacketContextInfo),
    KOP_FILL(SetOffloadMode, _KopBrakSetOffloadMode),
    KOP_FILL(InitializeOffloadCapabilities, _KopBrakInitOffloadCapabilities),
    KOP_FILL(IsRscCapable, _KopBrakIsRscCapable),
    KOP_FILL(GetFilterCount, _KopBrakGetFilterCount),
    KOP_FILL(EnableEth2FilterRx, _KopBrakEnableEth2FilterRx),
    KOP_FILL(GetRssHwSpecs, _KopBrakGetRssHwSpecs),
    KOP_FILL(SetupRss, _KopBrakSetupRss),
    KOP_FILL(TimesyncGetSystemTime, _KopBrakTimesyncGetSystemTime),
    KOP_FILL(TimesyncGetTxPacketTimestamp, _KopBrakTimesyncGetTxPacketTimestamp),
    KOP_FILL(TimesyncGetRxPacketTimestamp, _KopBrakTimesyncGetRxPacketTimestamp),
    KOP_FILL(TimesyncClearTxPacketTimestamp, _KopBrakTimesyncClearTxPacketTimestamp),
    KOP_FILL(TimesyncClearRxPacketTimestamp, _KopBrakTimesyncClearRxPacketTimestamp),
    KOP_FILL(TimesyncAdjustForClockRateError, _KopBrakTimesyncAdjustForClockRateError),
    KOP_FILL(TimesyncSetupSystemTimer, _KopBrakTimesyncSetupSystemTimer),
    KOP_FILL(TimesyncWriteTimeAdjustment, _KopBrakTimesyncWriteTimeAdjustment),
    KOP_FILL(GetAdapterMsiXInterruptMask, _KopBrakGetAdapterMsiXInterruptMask),
    KOP_FILL(EnableRxFcoeFiltering, _KopBrakEnableRxFcoeFiltering),
    KOP_FILL(SetWakeUpFilters, _KopBrakSetWakeUpFilters),
    KOP_FILL(ClearWakeUpStatus, _KopBrakClearWakeUpStatus),
    KOP_FILL(GetWakeUpStatus, _KopBrakGetWakeUpStatus),
    KOP_FILL(SetHwDcbArbiterConfiguration, _KopBrakSetHwDcbArbiterConfiguration),
    KOP_FILL(CheckOverheating, _KopBrakCheckOverheating),
    KOP_FILL(AllocateTransmitResources, _KopBrakAllocateTransmitResources),
    KOP_FILL(AllocateReceiveResources, _KopBrakAllocateReceiveResources),
    KOP_FILL(FreeTransmitResources, _KopBrakFreeTransmitResources),
    KOP_FILL(FreeReceiveResources, _KopBrakFreeReceiveResources),
    KOP_FILL(FreeReceiveResourcesPerQueue, _KopBrakFreeReceiveResourcesPerQueue),
    KOP_FILL(MoveAndSetupRxResourcesToQueue, _KopBrakMoveAndSetupRxResourcesToQueue),
    KOP_FILL(GetTxResourceAllocationAmount, _KopBrakGetTxResourceAllocationAmount),
    KOP_FILL(GetRxResourceAllocationAmount, _KopBrakGetRxResourceAllocationAmount),
    KOP_FILL(GetReceiveResourceCountOnQueue, _KopBrakGetReceiveResourceCountOnQueue),
    KOP_FILL(GetTransmitDescriptorCountOnQueue, _KopBrakGetTransmitDescriptorCountOnQueue),
    KOP_FILL(GetTxQueueCount, _KopBrakGetTxQueueCount),
    KOP_FILL(GetRxQueueCount, _KopBrakGetRxQueueCount),
    KOP_FILL(GetCurrentTxQueue, _KopBrakGetCurrentTxQueue),
    KOP_FILL(GetCurrentRxQueue, _KopBrakGetCurrentRxQueue),
    KOP_FILL(SetCurrentTxQueue, _KopBrakSetCurrentTxQueue),
    KOP_FILL(SetCurrentRxQueue, _KopBrakSetCurrentRxQueue),
    KOP_FILL(DisableRxQueue, _KopBrakDisableRxQueue),
    KOP_FILL(IsQueueEnabled, _KopBrakIsQueueEnabled),
    KOP_FILL(GetTxControlStructure, _KopBrakGetTxControlStructure),
    KOP_FILL(GetRxControlStructure, _KopBrakGetRxControlStructure),
    KOP_FILL(GetTxControlStructureForQueue, _KopBrakGetTxControlStructureForQueue),
    KOP_FILL(GetRxControlStructureForQueue, _KopBrakGetRxControlStructureForQueue),
    KOP_FILL(SetTransmitUnit, _KopBrakSetTransmitUnit),
    KOP_FILL(SetReceiveUnit, _KopBrakSetReceiveUnit),
    KOP_FILL(LoadPackets, _KopBrakLoadPackets),
    KOP_FILL(TransmitPackets, _KopBrakTransmitPackets),
    KOP_FILL(TransmitDataOnQueue, _KopBrakTransmitDataOnQueue),
    KOP_FILL(TransmitDescriptorOnQueue, _KopBrakTransmitDescriptorOnQueue),
    KOP_FILL(TransmitDataOnQueueAndConfirm, _KopBrakTransmitDataOnQueueAndConfirm),
    KOP_FILL(TransmitDataAndDescriptorOnQueue, _KopBrakTransmitDataAndDescriptorOnQueue),
    KOP_FILL(TransmitDataAndDescOnQueueAndConfirm, _KopBrakTransmitDataAndDescOnQueueAndConfirm),
    KOP_FILL(ReceiveDataOnQueue, _KopBrakReceiveDataOnQueue),
    KOP_FILL(ReceiveDataAndDescriptorOnQueue, _KopBrakReceiveDataAndDescriptorOnQueue),
    KOP_FILL(SetRxDescriptorType, _KopBrakSetRxDescriptorType),
    KOP_FILL(GetRxDescriptorType, _KopBrakGetRxDescriptorType),
    KOP_FILL(GetSupportedResourceMethods, _KopBrakGetSupportedResourceMethods),
    KOP_FILL(SetResourceCalculationMethod, _KopBrakSetResourceCalculationMethod),
    KOP_FILL_EXTENSION(EnableQueue, _KopBrakEnableQueue),
    KOP_FILL_EXTENSION(DisableQueue, _KopBrakDisableQueue),
    KOP_FILL_EXTENSION(VfInitializeAdapter, _KopBrakVfInitializeAdapter),
    KOP_FILL_EXTENSION(VfReleaseAdapter, _KopBrakVfReleaseAdapter),
    KOP_FILL_EXTENSION(VfInitializeAdminQ, _KopBrakVfInitializeAdminQ),
    KOP_FILL_EXTENSION(VfShutdownAdminQ, _KopBrakVfShutdownAdminQ),
    KOP_FILL_EXTENSION(VfClearSendAdminQ, _KopBrakVfClearSendAdminQ),
    KOP_FILL_EXTENSION(VfSendMessageToPf, _KopBrakVfSendMessageToPf),
    KOP_FILL_EXTENSION(VfReceiveMessageFromVf, _KopBrakVfReceiveMessageFromVf),
    KOP_FILL_EXTENSION(VfSendMessageToVf, _KopBrakVfSendMessageToVf),
    KOP_FILL_EXTENSION(VfReceiveMessageFromPf, _KopBrakVfReceiveMessageFromPf),
    KOP_FILL_EXTENSION(VfGetCurrentTxQueue, _KopBrakVfGetCurrentTxQueue),
    KOP_FILL_EXTENSION(VfGetCurrentRxQueue, _KopBrakVfGetCurrentRxQueue),
    KOP_FILL_EXTENSION(VfReset, _KopBrakVfReset),
    KOP_FILL_EXTENSION(VfEnableQueue, _KopBrakVfEnableQueue),
    KOP_FILL_EXTENSION(VfDisableQueue, _KopBrakVfDisableQueue),
    KOP_FILL_EXTENSION(VfAllocateTransmitResources, _KopBrakVfAllocateTransmitResources),
    KOP_FILL_EXTENSION(VfAllocateTransmitResourcesPerQueue, _KopBrakVfAllocateTransmitResourcesPerQueue),
    KOP_FILL_EXTENSION(VfAllocateReceiveResources, _KopBrakVfAllocateReceiveResources),
    KOP_FILL_EXTENSION(VfAllocateReceiveResourcesPerQueue, _KopBrakVfAllocateReceiveResourcesPerQueue),
    KOP_FILL_EXTENSION(VfFreeTransmitResources, _KopBrakVfFreeTransmitResources),
    KOP_FILL_EXTENSION(VfFreeTransmitResourcesPerQueue, _KopBrakVfFreeTransmitResourcesPerQueue),
    KOP_FILL_EXTENSION(VfFreeReceiveResources, _KopBrakVfFreeReceiveResources),
    KOP_FILL_EXTENSION(VfFreeReceiveResourcesPerQueue, _KopBrakVfFreeReceiveResourcesPerQueue),
    KOP_FILL_EXTENSION(GetOriginalETrackIdOffset, _KopBrakGetOriginalETrackIdOffset),
    KOP_FILL_EXTENSION(PreserveFeatureConfig, _KopBrakPreserveFeatureConfig),
};

// The Dox PHY devices.
const KopFillRow kDoxPhyRows[] = {
    KOP_FILL(GetFecCapabilities, _KopBrakGetFecCapabilities),
    KOP_FILL(GetFecMode, _KopBrakGetFecMode),
    KOP_FILL(SetFecMode, _KopBrakSetFecMode),
    KOP_FILL(ReadPhyEeprom8, _KopDoxReadPhyEeprom8),
    KOP_FILL(WritePhyEeprom8, _KopDoxWritePhyEeprom8),
    KOP_FILL(ReadPhyEepromImage, _KopDoxReadPhyEepromImage),
    KOP_FILL(WritePhyEepromImage, _KopDoxWritePhyEepromImage),
    KOP_FILL(AcquirePhyFlashOwnership, _KopBrakDoxPrepareEepromAccess),
    KOP_FILL(ReleasePhyFlashOwnership, _KopBrakDoxReleaseEepromAccess),
    KOP_FILL(ErasePhyEeprom, _KopDoxErasePhyEeprom),
    KOP_FILL(DetectPhyEeprom, _KopDoxDetectPhyEeprom),
    KOP_FILL(GetPhyFirmwareVersionEx, _KopBrakDoxGetFirmwareVersionEx),
    KOP_FILL(GetPhyFirmwareVersionExString, _KopBrakDoxGetFirmwareVersionExString),
    KOP_FILL(ResetPhy, _KopBrakDoxResetPhy),
    KOP_FILL(UploadFirmwareModule, _KopBrakDoxUploadFirmwareModule),
    KOP_FILL(ReadThermalData, _KopBrakDoxReadThermalData),
    KOP_FILL(GetPhyFecMode, _KopBrakDoxGetFecMode),
    KOP_FILL(SetPhyFecMode, _KopBrakDoxSetFecMode),
};

// The Broadcom PHY devices.
const KopFillRow kBroadcomPhyRows[] = {
    KOP_FILL(ResetPhy, _KopBrakBcmResetPhy),
    KOP_FILL(UploadFirmwareModule, _KopBrakBcmUploadFirmwareModule),
};

// The groups in fill order.
const KopFillGroup kBrakFillGroups[] = {
    {"always", {}, kAlwaysRows},
    {"PCI configuration registers", KopFillIf(kPciConfig), kPciConfigRows},
    {"base-driver mode", KopFillIf(kBaseDriverMode), kBaseDriverModeRows},
    {"own admin queue", KopFillIf(kOwnQueue), kOwnQueueRows},
    {"base-driver road", KopFillIf(kBaseDriverRoad), kBaseDriverRoadRows},
    {"either firmware road", KopFillIf(kFirmwareRoad), kFirmwareRoadRows},
    {"PHY and I2C", {}, kPhyAndI2cRows},
    {"PHY flash ownership cleared", KopFillIf(kOpened | kPhyFlashOwnership), kPhyOwnershipClearedRows},
    {"Aquantia PHY LED", KopFillIf(kAquantiaPhyLed), kAquantiaLedRows},
    {"Aquantia PHY", KopFillIf(kAquantiaPhy), kAquantiaPhyRows},
    {"Cortina PHY", KopFillIf(kCortinaPhy), kCortinaPhyRows},
    {"PHY flash ownership", KopFillIf(kOpened | kPhyFlashOwnership), kPhyOwnershipRows},
    {"Aquantia PHY flash", KopFillIf(kAquantiaPhy), kAquantiaPhyMemoryRows},
    {"Cortina PHY EEPROM", KopFillIf(kCortinaPhy), kCortinaPhyMemoryRows},
    {"PHY identification NVM", {}, kPhyIdNvmRows},
    {"shadow RAM", KopFillIf(kEeprom), kShadowRamRows},
    {"shadow RAM through the base driver", KopFillIf(kEeprom | kBaseDriverRoad), kShadowRamBaseDriverRows},
    {"flash programming mode", {}, kProgrammingModeRows},
    {"flash", KopFillIf(kFlash), kFlashRows},
    {"flash writes, second-generation PF", KopFillIf(kFlash | kNotNormal | kSecondPf), kFlashWritesSecondPfRows},
    {"flash writes", KopFillIf(kFlash | kNotNormal, kSecondPf), kFlashWritesRows},
    {"flash modules", KopFillIf(kFlash, kBlank), kFlashModulesRows},
    {"flash through the base driver", KopFillIf(kFlash | kBaseDriverRoad), kFlashBaseDriverRows},
    {"link, queues and the extension table", {}, kLinkAndQueuesRows},
    {"Dox PHY", KopFillIf(kDoxPhy), kDoxPhyRows},
    {"Broadcom PHY", KopFillIf(kBroadcomPhy), kBroadcomPhyRows},
};

// Takes a snapshot of the adapter as it is at this moment. The same init flags can therefore give
// other facts later in the open, once the blank flag, the flash mode or the flash window has
// changed.
uint64_t BrakFillFacts(KOP_ADAPTER_HANDLE handle, const KopBrakFamilyState* state, uint32_t init_flags) {
    const uint16_t device_id = handle->Ids.DeviceId;
    const uint32_t mode = BrakOpenProgrammingMode(state);
    const bool window = handle->FlashInformation.FlashWindow != nullptr;
    const bool blank = mode == BRAK_FLASH_MODE_BLANK;
    uint64_t facts = 0;
    if (init_flags != 0) facts |= kOpened;
    // Needs a non-driverless process, while the base-driver road below needs a driverless one. An
    // adapter thus has at most one of the two roads, and kFirmwareRoad is set with whichever it
    // is.
    if (init_flags != 0 && !KopIsDriverlessMode()) facts |= kOwnQueue | kFirmwareRoad;
    if (_KopBrakOnBaseDriverRoad(handle)) facts |= kBaseDriverRoad | kFirmwareRoad;
    if (_KopBrakIsBaseDriverMode(handle, init_flags)) facts |= kBaseDriverMode;
    if ((init_flags & kBrakOpenPciConfigAccess) != 0) facts |= kPciConfig;
    if (handle->MacType == KOP_BRAK_MAC_SECOND_PF) facts |= kSecondPf;
    if (window) facts |= kFlashWindow;
    if (blank) facts |= kBlank;
    if (mode != BRAK_FLASH_MODE_NORMAL) facts |= kNotNormal;
    // Kept in step with the two bits above it: both must be set for the word writes through the
    // window to be chosen.
    if (window && blank) facts |= kWindowBlank;
    if ((init_flags & KOP_INIT_EEPROM) != 0) facts |= kEeprom;
    if ((init_flags & KOP_INIT_FLASH) != 0) facts |= kFlash;
    const struct {
        uint16_t Role;
        uint64_t Fact;
    } roles[] = {
        {KOP_BRAK_ROLE_PHY_FLASH_OWNERSHIP, kPhyFlashOwnership},
        {KOP_BRAK_ROLE_AQUANTIA_PHY_LED, kAquantiaPhyLed},
        {KOP_BRAK_ROLE_AQUANTIA_PHY, kAquantiaPhy},
        {KOP_BRAK_ROLE_CORTINA_PHY, kCortinaPhy},
        {KOP_BRAK_ROLE_SINTREL_VERSION, kSintrelVersion},
        {KOP_BRAK_ROLE_DOX_PHY, kDoxPhy},
        {KOP_BRAK_ROLE_BROADCOM_PHY, kBroadcomPhy},
    };
    // A device can hold several roles and then collects several facts. Its slots are settled by
    // the order of the groups, where the later one wins.
    for (const auto& role : roles)
        if (_KopBrakDeviceHasRole(device_id, role.Role)) facts |= role.Fact;
    return facts;
}

}  // namespace brak_fill

// Refers to the static table, so the span stays valid for the life of the program and the caller
// owns nothing.
std::span<const KopFillGroup> _KopBrakFillGroups() { return brak_fill::kBrakFillGroups; }

// Fills the adapter's function table and its extension table from scratch for the given init
// flags. Without family state it returns before touching either table.
uint32_t _KopBrakInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t init_flags) {
    using namespace brak_fill;
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Gathered before the tables are emptied, so the slots are chosen from the adapter's state and
    // not from a half-filled table.
    const uint64_t facts = BrakFillFacts(handle, state, init_flags);
    // The open fills the table three times as the flash mode, the flash window and the road become
    // known; each fill starts from empty tables, so only what fits the adapter now stays.
    _KopClearAdapterFunctions(handle);
    std::memset(static_cast<void*>(handle->Extension), 0, sizeof(*handle->Extension));
    // The type of external PHY memory follows from the device's role. A device with neither role
    // keeps the value it had, since nothing is reset here.
    if ((facts & kAquantiaPhy) != 0) handle->ExternalPhyNvmType = KOP_BRAK_EXTERNAL_PHY_AQUANTIA;
    if ((facts & kCortinaPhy) != 0) handle->ExternalPhyNvmType = KOP_BRAK_EXTERNAL_PHY_CORTINA;
    // Walks the groups in table order, so moving a group can change which routine ends up in a
    // slot that several groups store.
    KopApplyFillGroups(handle, kBrakFillGroups, facts);
    return KOP_SUCCESS;
}

// ---- start, stop, resets, release ----

// Steps of the adapter start after the host memory cache: VSI loopback, rings, MAC configuration,
// promiscuous mode, interrupt linkage and link events. Sets *started when the start completes.
static uint32_t BrakStartQueuesAndLink(KOP_ADAPTER_HANDLE handle, KopBrakFamilyState* state, bool* started) {
    // The return value and *started say different things. Some failed steps are logged and return
    // KOP_SUCCESS with *started still false, so the caller must use the flag, not the status, to
    // decide whether the adapter runs.
    brak_hw* hw = &state->Hw;
    int32_t shared = BRAK_SUCCESS;
    uint32_t status = KOP_SUCCESS;
    if ((handle->InitFlags & kBrakOpenLoopbackDiagnostics) != 0) {
        // The VSI's present parameters are fetched first and then just four entries are changed,
        // so the rest goes back to the firmware as it was.
        shared = brak_aq_get_vsi_params(hw, &state->MainVsi, nullptr);
        if (shared == BRAK_SUCCESS) {
            state->MainVsi.info[0] = 3;
            state->MainVsi.info[1] = 0;
            state->MainVsi.info[3] |= 0x40;
            state->MainVsi.info[6] |= 0x01;
            shared = brak_aq_update_vsi_params(hw, &state->MainVsi, nullptr);
        }
        if (shared != BRAK_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                          "%s: Error - failed to setup VSI loopback (SC %d)\n", kBrakStartName,
                          shared);
            return KOP_SUCCESS;
        }
        // Needs the main VSI's SEID, which the switch discovery of the open recorded.
        shared = brak_aq_set_port_parameters(hw, state->MainVsi.seid, true, true, false, nullptr);
        if (shared != BRAK_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "%s: Error - failed to setup default port behavior (SC %d)\n",
                          kBrakStartName, shared);
            return KOP_SUCCESS;
        }
    }
    KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                  "%s: Setting up tx/rx resources and programming HW descriptor ring locations\n", kBrakStartName);
    // Programs the rings whose memory _KopBrakStartAdapter has allocated. It has to come after the
    // host memory cache is configured, because the queue contexts are kept there.
    status = _KopBrakSetupAllQueues(handle);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "%s: Setup TX and RX resources failed 0x%X\n", kBrakStartName, status);
        return status;
    }
    // The frame limit is 0x2600 = 9728 bytes.
    shared = brak_aq_set_mac_config(hw, kBrakStartMaxFrame, true, 0, false, nullptr);
    if (shared != BRAK_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                      "%s: Error - failed to set mac config (SC %d)\n", kBrakStartName, shared);
        return KOP_SUCCESS;
    }
    uint32_t promiscuous = KOP_SUCCESS;
    if ((handle->InitFlags & kBrakOpenLoopbackDiagnostics) != 0) {
        promiscuous = KopSetPromiscuousMode(handle, 7);
        // A refusal ends the start just when the adapter's admin queue is running. Without one the
        // start goes on, and the status is remembered for the link-event step below.
        if (promiscuous != KOP_SUCCESS && state->QueueRunning != 0) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION, "%s: Error - setup promiscuous mode failed 0x%X\n", kBrakStartName,
                          promiscuous);
            return promiscuous;
        }
    }
    const uint32_t base = state->InterruptQueueBase;
    for (uint32_t i = 0; i < state->RxQueueCount; ++i) {
        // Builds the chain of receive queues for one interrupt vector. With two queues and base
        // 128, queue 0 gets 0x40011880, which names queue 1 as the next, and queue 1 gets
        // 0x47FF1880, which ends the list.
        const uint32_t link = i + 1 == state->RxQueueCount ? kBrakStartLastQueueLink : kBrakStartQueueLink;
        brak_wr32(hw, BRAK_QINT_RQCTL + 4 * i, base | ((i + 1) << 16) | link);
    }
    // The vector's own registers are written once the queue entries above are complete, so the
    // list it refers to is already in place.
    brak_wr32(hw, BRAK_PFINT_QUEUE_LINK + 4 * base, kBrakStartLinkList);
    brak_wr32(hw, BRAK_PFINT_QUEUE_CONTROL + 4 * base, 0);
    // FPGA devices are not asked for link events, so this step cannot fail their start.
    if (hw->is_fpga == 0) {
        shared = brak_aq_set_phy_int_mask(hw, kBrakStartLinkEventMask, nullptr);
        if (shared != BRAK_SUCCESS) {
            KopDebugPrint(KOP_DEBUG_INITIALIZATION,
                          "%s: Error - could not enable Link Events (SC %d)\n", kBrakStartName,
                          shared);
            return promiscuous;
        }
    }
    if (handle->MacType != KOP_BRAK_MAC_SECOND_PF) _KopBrakRemoveMacSaDaFilter(handle);
    *started = true;
    return KOP_SUCCESS;
}

// Brings the adapter from stopped to running: ring memory, host memory cache, rings, MAC and
// interrupts, in that order. If a step fails, adapter_stopped stays set and the memory allocated
// so far is kept until _KopBrakReleaseAdapter or the resource routines free it.
uint32_t _KopBrakStartAdapter(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakFamilyState* state = BrakOpenState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    // Starting a running adapter is a successful no-op, which avoids allocating the rings a second
    // time.
    if (hw->adapter_stopped == 0) return KOP_SUCCESS;
    if ((handle->InitFlags & KOP_INIT_TXRX) == 0) {
        // An adapter opened without transmit and receive has nothing to set up, so the marker
        // alone changes.
        hw->adapter_stopped = 0;
        return KOP_SUCCESS;
    }
    brak_clear_pxe_mode(hw);
    uint32_t status = _KopBrakAllocateTransmitResources(handle, 0, 0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "%s: Error - failed to allocate TX resources 0x%X\n", __func__, status);
        return status;
    }
    status = _KopBrakAllocateReceiveResources(handle, 0, 0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "%s: Error - failed to allocate RX resources 0x%X\n", __func__, status);
        return status;
    }
    // The cache is sized for the queue counts found by the open; the two zeros leave out the other
    // kinds of objects. It has to be initialised before it can be configured, and both must be
    // done before the queues are programmed.
    int32_t shared = brak_init_lan_hmc(hw, state->TxQueueCount, state->RxQueueCount, 0, 0);
    if (shared != BRAK_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "%s: Error - failed to initialize LAN HMC 0x%X (SC %d)\n", __func__,
                      KOP_ADMIN_QUEUE_COMMAND_FAILED, shared);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    shared = brak_configure_lan_hmc(hw, BRAK_HMC_MODEL_DIRECT_PREFERRED);
    if (shared != BRAK_SUCCESS) {
        KopDebugPrint(KOP_DEBUG_INITIALIZATION, "%s: Error - failed to configure LAN HMC 0x%X (SC %d)\n", __func__,
                      KOP_ADMIN_QUEUE_COMMAND_FAILED, shared);
        return KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    // The firmware commands of the remaining steps go out on the tools queue when it is in use.
    const bool tools = _KopBrakAcquireToolsAq(handle, true) == KOP_SUCCESS;
    bool started = false;
    // Acquiring the tools queue may fail without stopping the start, so the release below depends
    // on whether it was obtained.
    status = BrakStartQueuesAndLink(handle, state, &started);
    if (tools) _KopBrakReleaseToolsAq(handle);
    // The marker changes just when all steps were completed. Otherwise a later start runs through
    // the whole sequence again rather than returning early.
    if (started) hw->adapter_stopped = 0;
    return status;
}

// Stops traffic and takes down the host memory cache, but keeps the ring memory, which the release
// frees. It does not test whether the adapter is running, so it also cleans up after a start that
// broke off halfway.
uint32_t _KopBrakStopAdapter(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakFamilyState* state = BrakOpenState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    uint32_t status = KOP_SUCCESS;
    if ((handle->InitFlags & KOP_INIT_TXRX) != 0) {
        if ((handle->InitFlags & kBrakOpenLoopbackDiagnostics) != 0) {
            // Undoes the promiscuous mode that the start sets for loopback diagnostics. A failure
            // is noted in the status, but the remaining steps still run.
            status = KopSetPromiscuousMode(handle, 0);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(KOP_DEBUG_RELEASE, "%s: Error - disable promiscuous mode failed 0x%X\n", __func__,
                              status);
            }
        }
        brak_clear_hw(hw);
        // The cache objects exist just after a start that got as far as creating them. Without the
        // test, stopping an adapter that was opened but not started would report a failure.
        if (hw->hmc.hmc_obj != nullptr) {
            const int32_t shared = brak_shutdown_lan_hmc(hw);
            if (shared != BRAK_SUCCESS) {
                KopDebugPrint(KOP_DEBUG_RELEASE, "%s: Error - failed to shutdown HMC 0x%X (SC %d)\n", __func__,
                              KOP_HARDWARE_FAILURE, shared);
                // Replaces an earlier status, so the caller sees the hardware failure rather than
                // the failed change of promiscuous mode.
                status = KOP_HARDWARE_FAILURE;
            }
        }
    }
    // Set even when a step above failed, so the next start is not skipped.
    hw->adapter_stopped = 1;
    return status;
}

// Picks the reset level and leaves the work to _KopBrakResetAdapterEx.
uint32_t _KopBrakResetAdapter(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakFamilyState* state = BrakOpenState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // A PF reset is the normal choice. The global one is used when the flash is blank, the queue
    // has not been brought up and the adapter was opened with some init flags; all three must
    // hold.
    const bool global =
        BrakOpenProgrammingMode(state) == BRAK_FLASH_MODE_BLANK && state->QueueBroughtUp == 0 && handle->InitFlags != 0;
    const uint32_t status = _KopBrakResetAdapterEx(handle, global ? KOP_BRAK_RESET_GLOBAL : KOP_BRAK_RESET_PF);
    // The VEB's SEID is forgotten whether or not the reset succeeded.
    state->VebSeid = 0;
    return status;
}

// Performs a full cycle: stop, reset, renew the admin queue, start. The calls go through the
// adapter's function table, so the routines chosen by the last fill are the ones that run.
uint32_t _KopBrakResetAdapterEx(KOP_ADAPTER_HANDLE handle, uint32_t reset_type) {
    KopBrakFamilyState* state = BrakOpenState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // With no init flags there is no queue and no traffic to take care of, so the bare reset is
    // enough.
    if (handle->InitFlags == 0) return _KopBrakResetAdapterByLevel(handle, reset_type);
    KopStopAdapter(handle);
    uint32_t status = _KopBrakResetAdapterByLevel(handle, reset_type);
    if (status != KOP_SUCCESS) return status;
    if (!KopIsDriverlessMode()) {
        // The queue is taken down after the reset, in any case, because its rings were set up
        // before it. It comes back just when it had been up before, and with the same number of
        // entries. In driverless mode the queue is not this program's to renew.
        status = KopShutdownAdminQ(handle);
        if (status != KOP_SUCCESS) return status;
        if (state->QueueBroughtUp != 0) {
            status = KopInitializeAdminQ(handle, state->Hw.aq.num_arq_entries);
            if (status != KOP_SUCCESS) return status;
        }
    }
    // Without transmit and receive the cycle ends here with the adapter marked as stopped. A later
    // start then just clears the marker.
    if ((handle->InitFlags & KOP_INIT_TXRX) == 0) return KOP_SUCCESS;
    // The transmit bookkeeping is cleared while the adapter is stopped, so the start begins with
    // buffers that no longer count as in use.
    state->TxBookkeepingReset = 0;
    _KopResetTransmitBuffers(handle);
    status = KopStartAdapter(handle);
    // Both current queues go back to 0 even when the start failed, and the start's status is still
    // what the caller gets.
    KopSetCurrentTxQueue(handle, 0);
    KopSetCurrentRxQueue(handle, 0);
    return status;
}

// Takes the adapter down in the reverse order of the open and start. A handle without family state
// is reported as success, so releasing twice, or after a failed open, does nothing.
uint32_t _KopBrakReleaseAdapter(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakFamilyState* state = _KopBrakState(handle);
    if (state == nullptr) return KOP_SUCCESS;
    if ((handle->InitFlags & KOP_INIT_TXRX) != 0) {
        // After loopback diagnostics the link is brought back to autonegotiation with all the
        // speeds the adapter reports. Other non-FPGA adapters just have their loopback mode turned
        // off, and FPGA devices skip both.
        if (state->Hw.is_fpga == 0 && (handle->InitFlags & kBrakOpenLoopbackDiagnostics) != 0) {
            KopDebugPrint(KOP_DEBUG_RELEASE, "Resetting link before release\n");
            uint32_t capabilities = 0;
            KopGetLinkCapabilities(handle, &capabilities);
            // Keeps the advertised set from being empty when the capabilities cannot be read.
            if (capabilities == 0) capabilities = 0x8000;
            KOP_LINK_SETTINGS settings{};
            settings.Size = KOP_LINK_SETTINGS_SIZE;
            settings.AutoNegEnabled = 1;
            settings.AutoNegAdvertisedSpeedDuplex = capabilities;
            KopGetFecMode(handle, &settings.FecMode);
            KopResetLink(handle, &settings, nullptr);
            KopDebugPrint(KOP_DEBUG_RELEASE, "Link reset done.\n");
        } else if (state->Hw.is_fpga == 0) {
            _KopBrakSetLoopbackMode(handle, 0);
        }
        KopDebugPrint(KOP_DEBUG_RELEASE, "Stopping adapter\n");
        // The hardware must be stopped before the ring memory is freed, or it could still access
        // buffers that have been given back.
        KopStopAdapter(handle);
        KopDebugPrint(KOP_DEBUG_RELEASE, "Freeing tx/rx resources\n");
        _KopBrakFreeTransmitResources(handle);
        _KopBrakFreeReceiveResources(handle);
    }
    // The state pointer is dead after this call. What follows may use the handle alone.
    BrakOpenFreeState(handle, state);
    // The configuration-space register window's lock was made when the window was set up.
    KOP_CONFIG_REGISTER_WINDOW& window = handle->ConfigRegisterWindow;
    // A non-zero index is the sign that the window was set up and its lock created. Without the
    // test the release would take down a lock that was not made.
    if (window.AddressIndex != 0 || window.DataIndex != 0) KopUninitializeSpinLock(&window.Lock);
    return KOP_SUCCESS;
}

// ---- LEDs ----

uint32_t _KopBrakToggleAdapterLed(KOP_ADAPTER_HANDLE handle, uint8_t on) {
    // Lights or darkens the port's LED by writing its mode field. Several pins can belong to one
    // port, so all of them are visited and not just the first.
    KopBrakFamilyState* state = BrakOpenState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    for (uint32_t pin = 0; pin < BRAK_GPIO_PINS; ++pin) {
        const uint32_t reg = BRAK_GLGEN_GPIO_CTL + 4 * pin;
        uint32_t value = brak_rd32(hw, reg);
        if (!BrakLedDrivesPort(handle, hw, pin, value)) continue;
        // On sets all five mode bits, which is mode 31, and off clears them, which is mode 0. The
        // previous mode is lost here, so a caller that wants it back must save it, as
        // _KopBrakBlinkAdapterLeds does.
        value = on != 0 ? value | kBrakLedModeMask : value & ~kBrakLedModeMask;
        brak_wr32(hw, reg, value);
    }
    return KOP_SUCCESS;
}

uint32_t _KopBrakBlinkAdapterLeds(KOP_ADAPTER_HANDLE handle, uint32_t seconds, uint32_t interval_ms) {
    KopBrakFamilyState* state = BrakOpenState(handle);
    if (state == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    brak_hw* hw = &state->Hw;
    // Keeps each pin's register value and whether the pin drives this port. Both must be taken
    // before the first toggle, which overwrites the mode.
    uint32_t saved[BRAK_GPIO_PINS] = {};
    bool drives[BRAK_GPIO_PINS] = {};
    for (uint32_t pin = 0; pin < BRAK_GPIO_PINS; ++pin) {
        saved[pin] = brak_rd32(hw, BRAK_GLGEN_GPIO_CTL + 4 * pin);
        drives[pin] = BrakLedDrivesPort(handle, hw, pin, saved[pin]);
    }
    // An interval of 0 would not move the loop forward, so a zero in either argument skips the
    // blinking. The LED is then switched on and restored right away.
    if (seconds != 0 && interval_ms != 0) {
        // Computed in 64 bits, because seconds * 1000 no longer fits 32 bits from 4294968 seconds
        // on.
        const uint64_t total = uint64_t{seconds} * 1000;
        bool on = true;
        // The time is rounded up to whole intervals. With 3 seconds and 700 ms the loop runs at 0,
        // 700, 1400, 2100 and 2800, which makes five toggles and 3500 ms. The first one switches
        // the LED on.
        for (uint64_t waited = 0; waited < total; waited += interval_ms) {
            KopToggleAdapterLed(handle, on ? 1 : 0);
            KopDelayMilliseconds(interval_ms);
            on = !on;
        }
    }
    KopToggleAdapterLed(handle, 1);
    for (uint32_t pin = 0; pin < BRAK_GPIO_PINS; ++pin) {
        // Writes back the saved values, which ends the forced mode of the toggles. Pins of other
        // ports are left alone, so changes made to them in the meantime are kept.
        if (drives[pin]) brak_wr32(hw, BRAK_GLGEN_GPIO_CTL + 4 * pin, saved[pin]);
    }
    return KOP_SUCCESS;
}

// Reads the mode field of the port's LED pin: a register value of 0xC081 gives 12. The result 0
// can mean mode 0 or that no pin was found, and the caller cannot tell the two apart.
uint32_t brak_led_get(brak_hw* hw) {
    uint32_t pin = 0;
    uint32_t value = 0;
    if (!BrakLedFindPin(hw, &pin, &value)) return 0;
    return (value & kBrakLedModeMask) >> kBrakLedModeShift;
}

// Tells whether bit 11 of the pin's value is set. As with brak_led_get, a missing pin also gives
// 0.
uint32_t brak_led_get_blink(brak_hw* hw) {
    uint32_t pin = 0;
    uint32_t value = 0;
    if (!BrakLedFindPin(hw, &pin, &value)) return 0;
    return (value & kBrakLedBlinkBit) != 0 ? 1 : 0;
}

// Sets mode and blinking of the first LED pin found for this port. The mode is checked before the
// register is touched, as a value above 31 would spill into bits beyond the field. Without a
// matching pin nothing is written.
void brak_led_set(brak_hw* hw, uint32_t mode, bool blink) {
    if (mode > kBrakLedMaxMode) {
        brak_debug_print(hw, 0, "%s: invalid mode passed in %X\n", __func__, mode);
        return;
    }
    uint32_t pin = 0;
    uint32_t value = 0;
    if (!BrakLedFindPin(hw, &pin, &value)) return;
    // On devices with this role bits 9 to 7 depend on the mode and are rebuilt each time. Mode
    // 0x0C has bit 4 clear and gets bit 7 set; mode 0x1F has it set and leaves all three bits
    // clear.
    if (_KopBrakDeviceHasRole(hw->device_id, KOP_BRAK_ROLE_ALL_LED_PINS)) {
        value &= ~kBrakLedRoleBits;
        if ((mode & 0x10) == 0) value |= kBrakLedRoleInverted;
    }
    // The old mode is cleared before the new one goes in, since or-ing alone would mix the two. On
    // a device without the role above, the value 0x81 with mode 5 and blinking on becomes 0x5881.
    value = (value & ~kBrakLedModeMask) | (mode << kBrakLedModeShift);
    value = blink ? value | kBrakLedBlinkBit : value & ~kBrakLedBlinkBit;
    brak_wr32(hw, BRAK_GLGEN_GPIO_CTL + 4 * pin, value);
}

// Adapter module 0 (the gigabit family): the family state that hangs off the adapter handle, with
// the shared code's hardware record first; MAC ids, the module's probe, open, release, function
// table filler and register access paths.
#pragma once

#include <cstdint>
#include <span>

#include "kop.h"
#include "kopfillrows.h"
#include "mell_type.h"

// ---- MAC ids: the KOP_MAC_TYPE of a module-0 adapter (module number 0 in the high half) ----

// MAC id by mell_mac_type - 1; 0 (not a device of this module) outside 1..40.
inline constexpr uint64_t KopTambMacIdTable[40] = {
    1,  3,  6,  7,  8,  8,  8,  8,  11, 11, 13, 13, 20, 20, 30, 31, 31, 40, 50, 51,
    52, 53, 54, 55, 57, 58, 59, 60, 61, 62, 63, 64, 66, 67, 69, 70, 71, 72, 65, 68,
};

constexpr uint64_t KopTambMacIdFromType(uint32_t mac_type) {
    return mac_type >= 1 && mac_type <= 40 ? KopTambMacIdTable[mac_type - 1] : 0;
}

// MAC id ranges and values the module tests.
constexpr bool KopTambIsChipsetLan(uint64_t mac_id) { return mac_id >= 50 && mac_id <= 62; }
constexpr bool KopTambIsRimba(uint64_t mac_id) { return mac_id == 3 || mac_id == 6; }
constexpr bool KopTambIsTula(uint64_t mac_id) { return mac_id == 7 || mac_id == 8; }
constexpr bool KopTambIsParv(uint64_t mac_id) { return mac_id == 11 || mac_id == 13; }
constexpr bool KopTambIsBrindo(uint64_t mac_id) {
    return mac_id == 63 || mac_id == 64 || mac_id == 66 || mac_id == 67 || mac_id == 69;
}

// Init flags as module 0 reads them.
constexpr uint32_t KOP_TAMB_INIT_CSR_WINDOW = 0x2;
constexpr uint32_t KOP_TAMB_INIT_PORT_IO = 0x4;
constexpr uint32_t KOP_TAMB_INIT_ACCESS_MASK = KOP_TAMB_INIT_CSR_WINDOW | KOP_TAMB_INIT_PORT_IO;
constexpr uint32_t KOP_TAMB_INIT_IO_FLASH = 0x200;
constexpr uint32_t KOP_TAMB_INIT_FORCE_BASE_DRIVER = 0x2000;
constexpr uint32_t KOP_TAMB_INIT_BASE_DRIVER_WHEN_OS = 0x4000;
constexpr uint32_t KOP_TAMB_INIT_PCI_COMMAND = 0x08000000;
constexpr uint32_t KOP_TAMB_INIT_UNLOAD_DRIVER = 0x10000000;
constexpr uint32_t KOP_TAMB_INIT_EEPROM = 0x20000000;
constexpr uint32_t KOP_TAMB_INIT_FLASH = 0x40000000;
constexpr uint32_t KOP_TAMB_INIT_TXRX = 0x80000000;

// Sizes of the windows the open maps.
constexpr uint32_t KOP_TAMB_REGISTER_WINDOW_SIZE = 0x20000;
constexpr uint32_t KOP_TAMB_MSIX_WINDOW_SIZE = 0x4000;

// ---- family state ----

// One transmit or receive queue record (72 bytes); its layout is the queue code's.
struct KopTambQueue;
constexpr uint32_t KOP_TAMB_QUEUE_RECORD_SIZE = 72;

constexpr uint32_t KOP_TAMB_STATISTICS_WORDS = 86;

// What the EEPROM detection found beyond the handle's word count and kind (tamb_eeprom.h).
struct KopTambEepromState {
    uint16_t address_bits;  // 6 or 8 Microwire, 8 or 16 SPI
    uint16_t page_size;     // SPI write page in bytes
    uint8_t present;
    uint8_t detected;
    uint8_t trial_detected;  // the kind was found by trial writes
};

// Module 0's per-adapter state, allocated zeroed at open and freed at release.
struct KopTambFamilyState {
    mell_hw hw;  // first: the family state is also the shared code's hardware record
    uint32_t tx_queue_count;
    uint32_t rx_queue_count;
    uint32_t current_tx_queue;
    uint32_t current_rx_queue;
    KopTambQueue* tx_queues;  // tx_queue_count records
    KopTambQueue* rx_queues;  // rx_queue_count records
    uint32_t loopback_mode;   // 0 none, 1 MAC, 2 PHY, 3 transceiver or SerDes, 4 external, 5 mPHY
    uint8_t flash_identified;
    uint8_t flash_grant_missing;  // the flash pins' grant did not come since the last serial erase began
    uint8_t flash_identifying;    // an identification is under way (its own window accesses ask the size)
    uint64_t statistics[KOP_TAMB_STATISTICS_WORDS];
    // CTRL_EXT as the open found it on MAC id 40 (restored by the loopback reset); null otherwise.
    uint32_t* saved_ctrl_ext;
    KopTambEepromState eeprom;
    // Consecutive missing transmit stamps the time-stamp check tolerated (MAC id 64 on SerDes).
    uint32_t timesync_missed_stamps;
    // Nonzero while a link-security association is programmed (the Wiresec offload is on).
    uint8_t wiresec_active;
    // The bus runs in PCI-X mode (STATUS, as the shared code's bus information found it at open).
    uint8_t pci_x;
};

// The family state of a handle (null when none hangs off it).
inline KopTambFamilyState* _KopTambGetFamilyState(KOP_ADAPTER_HANDLE handle) {
    return handle == nullptr ? nullptr : static_cast<KopTambFamilyState*>(handle->FamilyState);
}

// ---- identification, open and release ----

// The probe over a configuration-header image (PCI_DEVICE layout): the maker's vendor and a known
// device ID.
bool _KopTambIsDeviceSupported(const uint8_t* header);
// The MAC id of a configuration-header image; fills `hw` when given, else uses a temporary record.
uint64_t _KopTambGetMacIdFromPci(const uint8_t* header, mell_hw* hw = nullptr);
bool _KopTambIsVirtualFunctionDeviceId(uint16_t device_id);
// The adapter's device ID is one of the maker's gigabit rows with any of these KOP_TAMB_ROLE_* bits.
bool KopTambHasRole(KOP_ADAPTER_HANDLE handle, uint32_t roles);
uint32_t _KopTambInitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                   uint32_t init_flags);
uint32_t _KopTambReleaseAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambVfResetAdapter(KOP_ADAPTER_HANDLE handle);

// Maps the register window of the first memory BAR (absent when it fails or STATUS reads all ones)
// and takes the I/O BAR.
void _KopTambMapRegisters(KOP_ADAPTER_HANDLE handle, const KOP_DEVICE* device);

// Shared with the virtual-function open.
bool _KopTambSetMacIdFromHandle(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambSetBusInfo(KOP_ADAPTER_HANDLE handle);
void _KopTambGetDefaultLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings);
void _KopTambApplyLinkSettings(const KOP_LINK_SETTINGS* settings, mell_hw* hw);
void _KopTambGetLinkSettingsFromHw(const mell_hw* hw, KOP_LINK_SETTINGS* settings);
void _KopTambGetForcedSpeed(const mell_hw* hw, KOP_LINK_SETTINGS* settings);
void _KopTambSetForcedSpeed(mell_hw* hw, const KOP_LINK_SETTINGS* settings);
uint32_t _KopTambSetWiresecDefaults(KOP_ADAPTER_HANDLE handle);

// ---- function table ----

// Fills the adapter function table for the handle's MAC id and the given (effective) init flags.
uint32_t _KopTambInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t init_flags);
// The filler's groups in the order they apply (for the filled-table test).
std::span<const KopFillGroup> _KopTambFillGroups();

// ---- register access paths ----

// The oldest controller's register offsets (MAC id 1); other offsets unchanged.
uint32_t _KopTambTranslateRegisterOket(uint32_t offset);
// Registers that chipset-LAN controllers reach through the indirect access registers; a plain
// register access on other MAC ids.
uint32_t _KopTambReadMacRegisterIndirect32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopTambWriteMacRegisterIndirect32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
// Whether STATUS reads other than all ones through the mapped window / through the I/O BAR.
uint32_t _KopTambTestRegisterAccess(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambTestRegisterPortIoAccess(KOP_ADAPTER_HANDLE handle);
// One register through the I/O BAR's address and data ports; 0 read and nothing written without an
// I/O BAR.
uint32_t _KopTambPortIoRead32(KOP_ADAPTER_HANDLE handle, uint32_t offset);
void _KopTambPortIoWrite32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
// Sets up the PCI-configuration CSR window on the MAC ids that have one.
uint32_t _KopTambConfigurePciCsrWindow(KOP_ADAPTER_HANDLE handle);

// ---- hardware start, reset and the packet buffer split ----

// The first start's hardware initialisation (skipped once the hardware-initialised flag is set).
bool _KopTambInitHardware(KOP_ADAPTER_HANDLE handle);
// Resets the MAC through the shared code, re-splits the packet buffer (unless the handle keeps it)
// and reloads the EEPROM when asked or before the first initialisation.
uint32_t _KopTambPerformHardwareReset(KOP_ADAPTER_HANDLE handle, bool reload);
// Mode 0 the split by MAC id, 1 receive minimum, 2 receive maximum; then the largest packet.
uint32_t _KopTambSetPacketBufferAllocation(KOP_ADAPTER_HANDLE handle, uint32_t mode);
// Runs the PHY parameter set-up while the PHY identifier or type is still 0.
void _KopTambEnsurePhyParams(KopTambFamilyState* state);
uint32_t _KopTambSetPhyScriptTovremlan(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambSetInterconnectWorkaround(KOP_ADAPTER_HANDLE handle);
// The driver-loaded indication of the MAC ids that have one.
uint32_t _KopTambSetDriverLoaded(KOP_ADAPTER_HANDLE handle, bool on);
uint32_t _KopTambUpdateEecdForEepromType(KOP_ADAPTER_HANDLE handle);

// ---- adapter start, stop and reset ----

uint32_t _KopTambStartAdapter(KOP_ADAPTER_HANDLE handle);
// Stops the units, masks interrupts, marks the adapter stopped and waits 500 ms.
uint32_t _KopTambStopAdapter(KOP_ADAPTER_HANDLE handle);
// Stop, PHY reset, default link settings, then a start through the dispatcher.
uint32_t _KopTambResetAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopTambResetPhy(KOP_ADAPTER_HANDLE handle);

// ---- station address and EEPROM reload ----

// Receive-address entry 0 (reloaded from the EEPROM when empty) into `address` and the shared
// code's current and permanent addresses.
uint32_t _KopTambReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address);
uint32_t _KopTambReloadEeprom(KOP_ADAPTER_HANDLE handle);

// The queue code is in tamb_txrx.h.

// Adapter module 3 (the 10G family): the family state that hangs off the adapter handle, with the
// shared code's hardware record first, and the module's open, release, function-table filler,
// register paths, LEDs, start, stop, resets and address operations.
#pragma once

#include <cstdint>
#include <span>

#include "dravo_type.h"
#include "module3.h"
#include "kop.h"
#include "kopfillrows.h"

// ---- family state ----

// One transmit or receive queue record (72 bytes); its layout is the queue code's.
struct KopDravoQueue;
constexpr uint32_t KOP_DRAVO_QUEUE_RECORD_SIZE = 72;

constexpr uint32_t KOP_DRAVO_STATISTICS_WORDS = 200;

// Module 3's per-adapter state, allocated zeroed at open and freed at release.
struct KopDravoFamilyState {
    dravo_hw hw;  // first: the family state is also the shared code's hardware record
    uint32_t tx_queue_count;
    uint32_t rx_queue_count;
    uint32_t current_tx_queue;
    uint32_t current_rx_queue;
    uint32_t tx_fifo_mode;  // 0 one FIFO, 1 eight, 2 four
    uint32_t rx_fifo_mode;
    uint32_t tx_packet_buffer_size;  // bytes
    uint32_t rx_packet_buffer_size;
    uint32_t tx_descriptor_cache_size;
    uint32_t rx_descriptor_cache_size;
    KopDravoQueue* tx_queues;  // tx_queue_count records
    KopDravoQueue* rx_queues;  // rx_queue_count records
    uint32_t loopback_mode;    // 0 none, 1 MAC, 2 PHY, 3 transceiver, 4 external
    bool flash_size_queried;
    uint64_t statistics[KOP_DRAVO_STATISTICS_WORDS];
    int32_t tools_aci_nesting;
    uint32_t tools_aci_claim_time;
    bool blank_flash_mode;
    bool global_blank_flash_mode;
    bool flash_ownership_taken;
    bool flash_bar_allowed;
    bool empr_requested;
    bool empr_available;
    uint32_t required_reset_level;  // 0 none, 1 power-on, 2 PCIe reset, 4 embedded-processor reset
    bool debug_dump_enabled;
    uint8_t debug_dump_cluster_id;
    uint16_t debug_dump_next_table_id;
    uint32_t debug_dump_next_index;
    uint32_t fwlog_mechanism;
    uint32_t fwlog_config_word2;
    bool eeprom_detected;  // the EEPROM addressing mode was confirmed (dravo_eeprom.cpp)
    // The blast record while blast resources exist (dravo_txrx_packets.cpp): the slot in the current
    // pool buffer, packets per pool buffer and the packet stride in bytes.
    uint32_t blast_slot;
    uint32_t blast_packets_per_buffer;
    uint32_t blast_stride;
    bool vf_link_state;  // a VF's link-up state at its previous link-change check
};

// The family state of a handle (null when none hangs off it).
inline KopDravoFamilyState* _KopDravoGetFamilyState(KOP_ADAPTER_HANDLE handle) {
    return handle == nullptr ? nullptr : static_cast<KopDravoFamilyState*>(handle->FamilyState);
}

// The family state of a handle whose signature the access layer accepts, else null.
KopDravoFamilyState* _KopDravoGetValidFamilyState(KOP_ADAPTER_HANDLE handle);

// Packet-buffer sizes of a freshly opened or reset adapter.
constexpr uint32_t KOP_DRAVO_TX_PACKET_BUFFER_OLVAN = 0x50000;
constexpr uint32_t KOP_DRAVO_TX_PACKET_BUFFER = 0x28000;
constexpr uint32_t KOP_DRAVO_RX_PACKET_BUFFER_OLDER = 0x80000;  // olvan and nerit
constexpr uint32_t KOP_DRAVO_RX_PACKET_BUFFER = 0x60000;

// True when the device ID is in one of the KOP_DRAVO_ROLE_* groups of the identity table.
bool _KopDravoDeviceHasRole(uint16_t device_id, uint32_t roles);

// Register window size of the adapter's generation.
uint32_t _KopDravoRegisterWindowSize(KOP_ADAPTER_HANDLE handle);
constexpr uint32_t KOP_DRAVO_MSIX_WINDOW_SIZE = 0x4000;

// Access-mode bits of the init flags.
constexpr uint32_t KOP_DRAVO_ACCESS_MODE = 0x6;
constexpr uint32_t KOP_DRAVO_ACCESS_CSR = 0x2;
constexpr uint32_t KOP_DRAVO_ACCESS_IO = 0x4;

// ---- open and release ----

// The location and the reserved word are not used.
uint32_t _KopDravoInitializeAdapter(KOP_DEVICE_LOCATION location, uint32_t reserved, KOP_DEVICE* device,
                                    KOP_ADAPTER_HANDLE* handle_out, uint32_t init_flags);
// The same open with the module entry's argument list (the InitializeAdapter slot's).
uint32_t _KopDravoOpenAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                              uint32_t init_flags);
uint32_t _KopDravoReleaseAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoCheckFwApiSupport(KOP_ADAPTER_HANDLE handle);
void _KopDravoMapRegisters(KOP_ADAPTER_HANDLE handle, KOP_DEVICE* device, uint64_t* window, uint64_t* physical);
uint32_t _KopDravoTestRegisterAccess(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoStoreFlashAddress(KOP_ADAPTER_HANDLE handle, KOP_DEVICE* device);
void _KopDravoSetupOffloads(KOP_ADAPTER_HANDLE handle);
void _KopDravoSetDefaultTupleFilter(KOP_ADAPTER_HANDLE handle);
void _KopDravoSetDriverLoaded(KOP_ADAPTER_HANDLE handle, bool loaded);
// The default link settings into `settings` (size, capabilities, no loopback).
void _KopDravoSetDefaultLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings);

// ---- function table ----

// External-PHY NVM kinds the filler writes into the handle.
constexpr uint32_t KOP_DRAVO_EXTERNAL_PHY_CORTINA = 1;
constexpr uint32_t KOP_DRAVO_EXTERNAL_PHY_AQUANTIA = 2;

// Fills the tables; the result carries no status (always 0).
uint32_t _KopDravoInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t init_flags);
std::span<const KopFillGroup> _KopDravoFillGroups();

// ---- register paths, LEDs, small queries ----

uint32_t _KopDravoReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopDravoWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
// The device core's CSR-window accessors, limited to the register window.
uint32_t _KopDravoReadMacRegister32Pci(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopDravoWriteMacRegister32Pci(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
uint32_t _KopDravoReadMacRegisterIo32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopDravoWriteMacRegisterIo32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
uint32_t _KopDravoSetIoMode(KOP_ADAPTER_HANDLE handle, uint32_t mode, uint32_t second);
void* _KopDravoGetRegisterSetAddress(KOP_ADAPTER_HANDLE handle, uint64_t* physical);
uint16_t _KopDravoGetRegisterSetIoAddress(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoGetMsixMemorySize(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoGetAdapterFamily(KOP_ADAPTER_HANDLE handle);
bool _KopDravoIsFpgaDevice(KOP_ADAPTER_HANDLE handle);
bool _KopDravoIsPciCsrSupported(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoForceAccessToFlashByRegisters(KOP_ADAPTER_HANDLE handle, uint32_t init_flags);
uint32_t _KopDravoToggleAdapterLed(KOP_ADAPTER_HANDLE handle, uint8_t on);
uint32_t _KopDravoBlinkAdapterLed(KOP_ADAPTER_HANDLE handle, uint32_t seconds, uint32_t interval_ms);

// ---- start, stop, resets ----

uint32_t _KopDravoStartAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoStopAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoResetAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopRuvikResetAdapterEx(KOP_ADAPTER_HANDLE handle, uint32_t reset_type);
uint32_t _KopDravoResetPhy(KOP_ADAPTER_HANDLE handle);

// ---- addresses ----

uint32_t _KopDravoReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address);
uint32_t _KopDravoSetMacAddress(KOP_ADAPTER_HANDLE handle, uint32_t index, uint8_t* address);
uint32_t _KopDravoGetNumberOfRarEntries(KOP_ADAPTER_HANDLE handle);
uint32_t _KopDravoReadPartNumber(KOP_ADAPTER_HANDLE handle, uint32_t* part_number);
uint32_t _KopDravoReadPartNumberString(KOP_ADAPTER_HANDLE handle, char* text, uint32_t* length);

// ---- bypass adapters ----

// The PCI function of a bypass adapter that drives its bypass controller.
constexpr uint32_t KOP_DRAVO_BYPASS_FUNCTION = 0;

// Setters: 0 done, 1 refused or failed.
uint32_t _KopDravoSetBypassMode(KOP_ADAPTER_HANDLE handle, uint32_t mode_type, uint32_t mode_index);
uint32_t _KopDravoSetBypassWatchdogTimer(KOP_ADAPTER_HANDLE handle, uint32_t timeout_code);
uint32_t _KopDravoEnableBypassWatchdogTimer(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopDravoGetBypassMode(KOP_ADAPTER_HANDLE handle, uint32_t mode_type, uint32_t* mode);
uint32_t _KopDravoGetBypassWatchdogSettings(KOP_ADAPTER_HANDLE handle, uint8_t* enabled, uint32_t* timeout_code);
uint32_t _KopDravoClearBypassLog(KOP_ADAPTER_HANDLE handle);
// The log clearing on the hardware record, once the handle is checked.
uint32_t _KopDravoClearBypassLogOn(dravo_hw* hw);
// The open's bypass record: the bypass flag and pins on the controller's function of a bypass device.
void _KopDravoSetupBypass(KOP_ADAPTER_HANDLE handle);

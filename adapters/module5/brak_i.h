// Adapter module 5 (the 40G family): the family state that hangs off the adapter handle, with
// the shared code's hardware record first; the module's probe, open, function-table filler,
// start, stop, resets, release and LEDs.
#pragma once

#include <cstdint>

#include "brak_common.h"
#include "brak_type.h"
#include "brakiw_type.h"
#include "kop.h"
#include "kopfillrows.h"

// ---- family state ----

// The RDMA engine's blocks: the module only allocates, clears, links and frees them; the engine
// (brak_iwarp.cpp) owns everything behind the links. The hardware block is the engine's hardware
// record (register window base, adapter handle, HMC function id); the device block holds the
// shared-code device record and what the bring-up created for it.
struct brakiw_pble_chunk;
using KopBrakRdmaHwBlock = brakiw_hw;
struct KopBrakRdmaBlock {
    KopBrakRdmaHwBlock* Hw;
    brakiw_sc_dev Dev;
    brakiw_dma_mem FpmQuery, FpmCommit;
    uint8_t DeviceUp;
    uint8_t VsiEnabled;  // the PE and VSI loopback were switched on for Vsi
    uint16_t Vsi;
    brakiw_sc_cqp* Cqp;
    uint64_t* CqpScratch;
    brakiw_dma_mem CqpRing, CqpContext;
    brakiw_sc_cq* Ccq;
    brakiw_dma_mem CcqRing, CcqShadow;
    brakiw_sc_ceq* Ceq;
    brakiw_dma_mem CeqRing;
    brakiw_sc_aeq* Aeq;
    brakiw_dma_mem AeqRing;
    brakiw_hmc_info* Hmc;
    brakiw_hmc_obj_info* HmcObjects;
    brakiw_hmc_pble_info* Pble;
    brakiw_pble_chunk* PbleChunks[2];  // 256-byte and 4K chunk arrays of the pool
};

// One transmit or receive queue's control record (72 bytes); its layout is the queue code's.
struct KopBrakQueueControl;
constexpr uint32_t KOP_BRAK_QUEUE_CONTROL_SIZE = 72;

// The family statistics block the diagnostics read (848 bytes).
constexpr uint32_t KOP_BRAK_STATISTICS_WORDS = 106;

// Module 5's per-adapter state, allocated zeroed at open and freed at release.
struct KopBrakFamilyState {
    brak_hw Hw;  // first: the family state is also the shared code's hardware record
    KopBrakRdmaBlock* Rdma;
    uint32_t TxQueueCount;
    uint32_t RxQueueCount;
    uint64_t TxBookkeepingReset;  // cleared by a reset with transmit and receive
    uint32_t PfQueueBase;         // first absolute queue of this PF
    uint32_t CurrentTxQueue;
    uint32_t CurrentRxQueue;
    KopBrakQueueControl* TxControl;  // TxQueueCount records
    KopBrakQueueControl* RxControl;  // RxQueueCount records
    uint8_t FlashMode;               // bit 0 of 0x78E8C at open; 0 in base-driver mode
    uint8_t FlashBookkeeping;        // the flash code's
    uint8_t QueueRunning;            // the admin queue (own or tools) is up and not shut down
    uint8_t QueueBroughtUp;          // set with QueueRunning; stays set while the adapter is open
    uint8_t SwitchLoopback;          // switch loopback is enabled
    uint8_t Port40G;                 // the link capabilities include 40 Gb/s
    int32_t ToolsNesting;            // outstanding tools-queue acquisitions
    uint8_t* SwitchConfig;           // the last switch-configuration answer (16 + 16 x count bytes)
    brak_filter_control_settings FilterControl;
    brak_vsi_context MainVsi;
    uint16_t VebSeid;
    uint16_t VebUplinkSeid;
    uint32_t MacSeid;
    uint32_t PfSeid;
    uint32_t MainVsiSeid;
    uint32_t InterruptQueueBase;
    uint8_t VebPresent;
    int32_t UpdateFlowCount;  // nesting of prepare-update calls
    uint8_t DebugDumpEnabled;
    uint8_t DebugDumpClusterId;
    uint16_t DebugDumpNextTableId;
    int32_t DebugDumpNextIndex;
    uint8_t I2cBitBangPort;  // the port whose I2C parameters carry the bit-banged combined protocol
    uint64_t Statistics[KOP_BRAK_STATISTICS_WORDS];
    uint64_t StatisticsRaw[KOP_BRAK_STATISTICS_WORDS];  // the register values last read, one per counter
    void* RdmaDevice;             // the port's RDMA device record, set by the RDMA engine
    uint64_t MsixWindowPhysical;  // physical address of the mapped MSI-X window
    // The external PHY (brak_phy.cpp): its type code, the cached identifier (0 or
    // BRAK_PHY_ID_UNREAD: not read yet), the MDIO addresses of PHYs 0-3, the PF of each physical
    // port, the addressed PHY, and whether the information was filled at open.
    uint32_t ExternalPhyType;
    uint32_t PhyId;
    uint32_t PhyAddress[4];
    uint8_t PhyPortFunction[4];
    uint8_t CurrentPhyIndex;
    uint8_t ExternalPhyInfoValid;
    // The flash code (brak_flash.cpp): the FLASHID register value (byte-swapped), the flat/structured
    // layout transition in progress, and the reset level the last NVM bank update asks for.
    uint16_t FlashIdValue;
    uint8_t NvmTransition;
    uint32_t RequiredResetLevel;
    // External-PHY NVM (brak_phy_nvm.cpp): the MDIO address of the Aquantia-family PHY that
    // carries the flash, and the PHY identification NVM's I2C device address, port, size in bytes
    // and whether it answered.
    uint32_t PhyNvmAddress;
    uint8_t PhyIdNvmDeviceAddress;
    uint8_t PhyIdNvmPort;
    uint32_t PhyIdNvmSize;
    uint8_t PhyIdNvmSupported;
    // Statistics, filters and offloads (brak_txrx_stats.cpp, brak_txrx_offload.cpp): the module's VLAN
    // filters are in the firmware; the doorbell of queue enables is delayed (never set on this system).
    uint8_t VlanFiltersInstalled;
    uint8_t DelayedDoorbell;
    // Fields of the module's other operations join here.
};

// The family state of a handle (null when none hangs off it).
inline KopBrakFamilyState* _KopBrakState(KOP_ADAPTER_HANDLE handle) {
    return handle == nullptr ? nullptr : static_cast<KopBrakFamilyState*>(handle->FamilyState);
}

// ---- identity ----

// Access-layer MAC type codes of the family.
constexpr KOP_MAC_TYPE KOP_BRAK_MAC_FIRST_PF = 0x50001;
constexpr KOP_MAC_TYPE KOP_BRAK_MAC_SECOND_PF = 0x50003;
constexpr KOP_MAC_TYPE KOP_BRAK_MAC_VF = 0x50064;

// The access-layer code of each shared-code MAC type 1-4.
extern const uint64_t KopBrakMacTypeTable[4];

// True when the device ID is in one of the KOP_BRAK_ROLE_* groups of the identity table.
bool _KopBrakDeviceHasRole(uint16_t device_id, uint16_t roles);

KOP_MAC_TYPE _KopBrakGetMacTypeFromPci(const uint8_t* header);
bool _KopBrakIsDeviceSupported(const uint8_t* header);
// Sets the handle's MAC type from its PCI identity; false when the family does not serve it.
bool _KopBrakSetMacTypeFromHandle(KOP_ADAPTER_HANDLE handle);

// ---- open ----

// Register and MSI-X window sizes.
constexpr uint64_t KOP_BRAK_REGISTER_WINDOW_SIZE = 0x400000;
constexpr uint64_t KOP_BRAK_MSIX_WINDOW_SIZE = 0x8000;

// Admin-queue geometry of an open.
constexpr uint16_t KOP_BRAK_AQ_ENTRIES = 32;
constexpr uint16_t KOP_BRAK_AQ_BUFFER_SIZE = 4096;

uint32_t _KopBrakInitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                   uint32_t init_flags);
uint32_t _KopBrakGetAdapterFamily(KOP_ADAPTER_HANDLE handle);
bool _KopBrakIsFpgaDevice(KOP_ADAPTER_HANDLE handle);
void _KopBrakGetMemoryAddress(KOP_DEVICE* device, uint64_t* virtual_base, uint64_t* physical_base);
uint32_t _KopBrakInitAdminQAndDiscover(KOP_ADAPTER_HANDLE handle);
// Device (true) or function (false) capabilities.
uint32_t _KopBrakDiscoverCapabilities(KOP_ADAPTER_HANDLE handle, bool device);
uint32_t _KopBrakCloseAltRamConfiguration(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakGetSwitchConfiguration(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakInitializeQueueStructures(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakInitializeBaseDriverMode(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakTestRegisterAccess(KOP_ADAPTER_HANDLE handle);

// True when the system runs driverless and the handle's base-driver connection is open: every
// firmware command then takes the base driver's road.
bool _KopBrakOnBaseDriverRoad(KOP_ADAPTER_HANDLE handle);
// Init flag 0x2000, or 0x4000 with the secure-boot flag (never set on this system).
bool _KopBrakIsBaseDriverMode(KOP_ADAPTER_HANDLE handle, uint32_t init_flags);

// ---- function table ----

// External-PHY NVM kinds the filler writes into the handle (KopGetExternalPhyNvmType).
constexpr uint32_t KOP_BRAK_EXTERNAL_PHY_CORTINA = 1;
constexpr uint32_t KOP_BRAK_EXTERNAL_PHY_AQUANTIA = 2;

uint32_t _KopBrakInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t init_flags);
// The filler's ordered groups of rows (for the check that no group stores a slot twice).
std::span<const KopFillGroup> _KopBrakFillGroups();
// The update flow's begin step behind the device core's PrepareUpdate slot: the 40G firmware
// takes no package or image at this step, so the slot's further arguments are not used.
uint32_t _KopBrakFillPrepareUpdate(KOP_ADAPTER_HANDLE handle, void* package, uint32_t package_size, uint8_t* image,
                                   uint32_t image_size, uint8_t check_image, uint32_t update_flags);

// ---- start, stop, resets, release, LEDs ----

// Reset types of _KopBrakResetAdapterEx.
constexpr uint32_t KOP_BRAK_RESET_GLOBAL = 5;
constexpr uint32_t KOP_BRAK_RESET_PF = 7;

uint32_t _KopBrakStartAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakStopAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakResetAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakResetAdapterEx(KOP_ADAPTER_HANDLE handle, uint32_t reset_type);
uint32_t _KopBrakReleaseAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopBrakToggleAdapterLed(KOP_ADAPTER_HANDLE handle, uint8_t on);
uint32_t _KopBrakBlinkAdapterLeds(KOP_ADAPTER_HANDLE handle, uint32_t seconds, uint32_t interval_ms);

// GPIO pin control registers: 30 pins from 0x88100.
constexpr uint32_t BRAK_GLGEN_GPIO_CTL = 0x88100;
constexpr uint32_t BRAK_GPIO_PINS = 30;

// The port LED through the shared code (GPIO pins 22-29).
uint32_t brak_led_get(brak_hw* hw);
uint32_t brak_led_get_blink(brak_hw* hw);
void brak_led_set(brak_hw* hw, uint32_t mode, bool blink);

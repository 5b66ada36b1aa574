// Adapter module 6 (the switch chip): the family state that hangs off the adapter handle, with the
// shared code's hardware record first; the module's probe, open, function-table filler, start,
// stop, reset, release, register windows and PEP number.
#pragma once

#include <cstdint>
#include <span>

#include "kop.h"
#include "kopfillrows.h"
#include "sorn_type.h"

// ---- family state ----

// One transmit queue's bookkeeping (sorn_txrx.cpp).
struct KopSornTxQueue {
    uint64_t RingPhysical;
    uint8_t* Ring;                // DescriptorCount 16-byte descriptors in DMA memory
    uint8_t* RingCopy;            // process memory of the ring's size
    uint32_t DescriptorCount;     // a multiple of 8
    uint32_t NextToClean;
    uint32_t NextToUse;           // the software tail
    uint32_t FreeDescriptors;     // refreshed before each data transmit
    uint32_t HeadRegister;        // 0x8004 + 0x40 q
    uint32_t TailRegister;        // 0x8005 + 0x40 q
    uint32_t* BufferIndexes;      // per descriptor: the transmit-pool entry it carries, 0xFFFFFFFF none
    uint64_t HeadWritebackPhysical;
    uint32_t* HeadWriteback;      // 4 bytes of DMA memory
};

// One receive queue's bookkeeping (sorn_txrx.cpp).
struct KopSornRxQueue {
    uint64_t RingPhysical;
    uint8_t* Ring;                // DescriptorCount 32-byte descriptors in DMA memory
    uint8_t* RingCopy;            // each descriptor handed back to the device is copied here first
    uint32_t DescriptorCount;     // a multiple of 8
    uint32_t NextToClean;
    uint32_t Available;           // the last receive count
    uint64_t* BufferPhysical;     // per descriptor
    uint8_t** Buffers;            // per descriptor, DMA memory
    uint32_t BufferCount;
    uint32_t HeadRegister;        // 0x4004 + 0x40 q
    uint32_t TailRegister;        // 0x4005 + 0x40 q
    uint32_t DescriptorType;      // 1 after set-up
};

// Module 6's per-adapter state, allocated zeroed at open and freed at release.
struct KopSornFamilyState {
    sorn_hw Hw;  // first: the family state is also the shared code's hardware record
    uint32_t SavedFlashOwner[2];  // global registers 0x442 and 0x443 when flash ownership was taken
    uint32_t TxQueueCount;
    uint32_t RxQueueCount;
    uint32_t CurrentTxQueue;
    uint32_t CurrentRxQueue;
    KopSornTxQueue* TxQueues;  // TxQueueCount records
    KopSornRxQueue* RxQueues;  // RxQueueCount records
    sorn_counters Statistics;
    uint8_t GlobalWindowEnabled;  // the global window (BAR4) is mapped and granted
    uint8_t PepNumber;            // 0xFF: unknown
    // Transmit and receive (sorn_txrx.cpp).
    uint32_t DefaultTxMode;  // 0 pull, 1 push: the mode queues take at their next set-up
    // SPI flash (sorn_flash.h): the chip's page size (DataFlash 512 or 528, else 256) and the
    // family's generic flash size.
    uint32_t FlashPageSize;
    uint32_t GenericFlashSize;
};

// The family state of a handle (null when none hangs off it).
inline KopSornFamilyState* _KopSornGetFamilyState(KOP_ADAPTER_HANDLE handle) {
    return handle == nullptr ? nullptr : static_cast<KopSornFamilyState*>(handle->FamilyState);
}

// ---- identity ----

constexpr KOP_MAC_TYPE KOP_SORN_MAC_PF = 0x60001;
constexpr KOP_MAC_TYPE KOP_SORN_MAC_VF = 0x60002;

bool _KopSornIsDeviceSupported(const uint8_t* header);
KOP_MAC_TYPE _KopSornGetMacTypeFromPci(const uint8_t* header);
KOP_MAC_TYPE _KopSornGetMacTypeFromSharedCode(sorn_hw* hw);
bool _KopSornSetMacTypeFromSharedCode(KOP_ADAPTER_HANDLE handle);

// ---- open, release, start, stop, reset ----

constexpr uint32_t KOP_SORN_REGISTER_WINDOW_SIZE = 0x400000;
constexpr uint32_t KOP_SORN_MSIX_WINDOW_SIZE = 0x2000;
constexpr uint32_t KOP_SORN_GLOBAL_WINDOW_SIZE = 0x4000000;
constexpr uint32_t KOP_SORN_QUEUES = 128;
constexpr uint32_t KOP_SORN_MAX_BUFFER = 0x3C00;
constexpr uint32_t KOP_SORN_OFFLOAD_CAPABILITIES = 0x10020DD;
// Init flags the family refuses: the I/O access modes.
constexpr uint32_t KOP_SORN_IO_MODES = 0x2 | 0x4;

uint32_t _KopSornInitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                   uint32_t init_flags);
uint32_t _KopSornReleaseAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornStartAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornStopAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornResetAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornGetAdapterFamily(KOP_ADAPTER_HANDLE handle);
// Word 0 bit 2: maps the global window when the chip grants it (sets the family state's flag).
void _KopSornIsBar4Enabled(KOP_ADAPTER_HANDLE handle, KOP_DEVICE* device);

// ---- function table ----

uint32_t _KopSornInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t init_flags);
std::span<const KopFillGroup> _KopSornFillGroups();

// ---- register windows and PEP number ----

constexpr uint32_t KOP_SORN_GLOBAL_REGISTER = 0x80000000;
constexpr uint8_t KOP_SORN_PEP_UNKNOWN = 0xFF;

uint32_t _KopSornReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t* value);
uint32_t _KopSornWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint32_t value);
// The byte offset of a register in its window, or false when it does not fit four bytes there.
bool _KopSornRegisterOffset(uint32_t reg, bool alt_platform, uint64_t* offset);
void* _KopSornGetRegisterSetAddress(KOP_ADAPTER_HANDLE handle, uint64_t* physical_address);
uint32_t _KopSornGetMsixMemorySize(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornGetAdapterMsiXInterruptMask(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornReadPepNumber(KOP_ADAPTER_HANDLE handle, uint8_t* pep_number);
uint32_t _KopSornGetPepNumber(KOP_ADAPTER_HANDLE handle, uint8_t* pep_number);
uint32_t _KopSornReadPepNumberFromVpd(KOP_DEVICE_LOCATION location, uint32_t capability, uint8_t* pep_number);
uint32_t _KopSornReadVpd(KOP_DEVICE_LOCATION location, uint32_t capability, uint16_t address, uint32_t count,
                         uint8_t* buffer);

// ---- link, loopback, offloads, RSS, VLAN filter, statistics, MAC address ----

// The only link mode of the family, and its loopback modes.
constexpr uint32_t KOP_SORN_LINK_MODE = 2;
constexpr uint32_t KOP_SORN_LOOPBACK_NONE = 0;
constexpr uint32_t KOP_SORN_LOOPBACK_SWITCH = 6;
// Register 1 bit 2: the switch loops the function's frames back.
constexpr uint32_t KOP_SORN_SWITCH_CONTROL = 0x1;
constexpr uint32_t KOP_SORN_SWITCH_LOOPBACK = 0x4;
// Offload bits: receive-side scaling, and the per-descriptor offloads.
constexpr uint32_t KOP_SORN_OFFLOAD_RSS = 0x1000000;
constexpr uint32_t KOP_SORN_OFFLOAD_DESCRIPTOR = 0x20DD;
constexpr uint32_t KOP_SORN_OFFLOAD_RSC = 0x20000;
// RSS registers: redirection table (four 8-bit entries a word), hash key, hash control.
constexpr uint32_t KOP_SORN_RSS_TABLE = 0x1000;
constexpr uint32_t KOP_SORN_RSS_TABLE_WORDS = 32;
constexpr uint32_t KOP_SORN_RSS_KEY = 0x800;
constexpr uint32_t KOP_SORN_RSS_KEY_WORDS = 10;
constexpr uint32_t KOP_SORN_RSS_CONTROL = 0x2100;
constexpr uint32_t KOP_SORN_RSS_CONTROL_ON = 0x33;
constexpr uint32_t KOP_SORN_RSS_QUEUE_CONTROL = 0x38;  // eight words
constexpr uint32_t KOP_SORN_RSS_QUEUE_CONTROL_ON = 0x07000000;
// VLAN table of the PF's own VSI: VLAN v is bit v & 31 of word 0x14000 + v / 32.
constexpr uint32_t KOP_SORN_VLAN_TABLE = 0x14000;
constexpr uint32_t KOP_SORN_VLAN_TABLE_WORDS = 128;
// NVM module of the MAC address records.
constexpr uint32_t KOP_SORN_NVM_MAC_MODULE = 24;

uint32_t _KopSornGetLinkCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities);
uint32_t _KopSornGetLinkState(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* state);
uint32_t _KopSornGetLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings);
uint32_t _KopSornResetLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings, KOP_LINK_STATE* state);
bool _KopSornHasLinkChanged(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornGetLinkMode(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornSetLinkMode(KOP_ADAPTER_HANDLE handle, uint32_t mode, uint32_t index);
uint32_t _KopSornGetSupportedLinkMode(KOP_ADAPTER_HANDLE handle, uint32_t* modes, uint32_t* count);
uint32_t _KopSornGetLoopbackMode(KOP_ADAPTER_HANDLE handle, uint32_t* mode);
bool _KopSornSetLoopbackMode(KOP_ADAPTER_HANDLE handle, const KOP_LINK_SETTINGS* settings);

uint32_t _KopSornGetPhyId(KOP_ADAPTER_HANDLE handle, uint32_t* phy_id);
uint32_t _KopSornResetPhy(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornSetInterrupts(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopSornSetStoreBadPacket(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopSornSetMacAddress(KOP_ADAPTER_HANDLE handle, uint32_t index, uint8_t* address);
uint32_t _KopSornSetPromiscuousMode(KOP_ADAPTER_HANDLE handle, uint32_t mode);
uint32_t _KopSornGetMediaType(KOP_ADAPTER_HANDLE handle);
uint64_t _KopSornGetHwStatFailures(KOP_ADAPTER_HANDLE handle);

uint32_t _KopSornInitOffloadCapabilities(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornSetOffloadMode(KOP_ADAPTER_HANDLE handle, uint32_t requested);
bool _KopSornIsRscCapable(KOP_ADAPTER_HANDLE handle);
// Per-descriptor checksum offload is set up by the transmit path; this entry is never used.
uint32_t _KopSornSetupChecksumOffloadInDesc();
void _KopSornSetRss(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopSornGetRssHwSpecs(KOP_ADAPTER_HANDLE handle, uint32_t* queue_count, uint32_t* table_size);
uint8_t _KopSornGetQueueFromRDTable(KOP_ADAPTER_HANDLE handle, uint32_t entry);

bool _KopSornIsVlanIdEnabled(KOP_ADAPTER_HANDLE handle, uint32_t vlan_id);
uint32_t _KopSornSetupVlanFiltering(KOP_ADAPTER_HANDLE handle, uint8_t enable);

uint32_t _KopSornGetAdapterStatistics(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t size);
uint32_t _KopSornClearAdapterStatistics(KOP_ADAPTER_HANDLE handle);
uint32_t _KopSornUpdateTxRxStatistics(KOP_ADAPTER_HANDLE handle, uint8_t transmit, uint8_t receive);

uint32_t _KopSornReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address);
uint32_t _KopSornReadMacAddressFromEeprom(KOP_ADAPTER_HANDLE handle, uint32_t index, uint8_t* address);
// The six MAC bytes of a PEP's NVM record words (hi at the record's start, lo four bytes on).
void _KopSornMacFromNvmWords(uint32_t hi, uint32_t lo, uint8_t* address);

uint32_t _KopSornUpdatePacketContextInfo(KOP_ADAPTER_HANDLE handle, KOP_TX_OFFLOAD_CONTEXT* context);

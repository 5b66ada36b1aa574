// Adapter module 4 (Pell): a two-port 10G controller of another vendor. The family state that hangs
// off the adapter handle, its queue records, and the module's operations: open, release, start,
// stop, reset, registers and statistics (pell_i.cpp), EEPROM sections (pell_eeprom.cpp), PHY and
// link (pell_phy.cpp), the control queue pair and queue objects (pell_queue.cpp), transmit and
// receive (pell_txrx.cpp) and the SPI flash (pell_flash.cpp).
//
// The PCI function number is the port everywhere: per-port registers, queue identifiers and the MAC
// address derive from it (ports 0 and 1; a register chosen by port takes port 1's for any non-zero
// port).
#pragma once

#include <cstdint>
#include <span>

#include "kop.h"
#include "kopfillrows.h"

// ---- registers ----

constexpr uint32_t KOP_PELL_WINDOW_SIZE = 4096;
constexpr KOP_MAC_TYPE KOP_PELL_MAC_TYPE = 0x40001;
constexpr uint32_t KOP_PELL_FAMILY = 4;

// MAC registers of the 4 KB window.
constexpr uint32_t KOP_PELL_EEPROM_COMMAND = 0x20;  // bits 0-15 word, bit 16 read, bit 17 write
constexpr uint32_t KOP_PELL_EEPROM_DATA = 0x24;
constexpr uint32_t KOP_PELL_FLASH_COMMAND = 0x28;  // opcode << 24 | address; bit 0 busy, bits 1-2 ready
constexpr uint32_t KOP_PELL_FLASH_DATA = 0x2C;
constexpr uint32_t KOP_PELL_RESET_CONTROL = 0x30;
constexpr uint32_t KOP_PELL_WQE_DOORBELL = 0x40;  // count << 24 | send bit 23 | queue pair
constexpr uint32_t KOP_PELL_CQ_DOORBELL = 0x44;   // 0x20000000 | count << 16 | completion queue
constexpr uint32_t KOP_PELL_INDEX_BASE = 0x50;    // index register 0x50 + 8p, data 0x54 + 8p

// Indexed registers (p = 0x200 x port where per port).
constexpr uint32_t KOP_PELL_TX_ENABLE = 0x2000;
constexpr uint32_t KOP_PELL_MAC_CONFIG = 0x2004;
constexpr uint32_t KOP_PELL_RX_ENABLE = 0x200C;
constexpr uint32_t KOP_PELL_MAC_STATUS = 0x2010;  // bit 15: the reset register wants its port bits
constexpr uint32_t KOP_PELL_MDIO = 0x2084;        // always through port 0's pair
constexpr uint32_t KOP_PELL_MDIO_DONE = 0x21F0;   // bit 0, write 1 to clear
constexpr uint32_t KOP_PELL_LINK_A = 0x2800;      // 0x2A00 on port 1
constexpr uint32_t KOP_PELL_MAC_RESET = 0x2808;
constexpr uint32_t KOP_PELL_LINK_B = 0x280C;  // 0x2A0C on port 1
constexpr uint32_t KOP_PELL_HW_STATE = 0xA0;   // reads 0x80 when the hardware needs its set-up
constexpr uint32_t KOP_PELL_CQP_STATUS = 0x40;  // + 8p: bit 8 CQP ready, 9 CCQ, 11 CEQ
constexpr uint32_t KOP_PELL_PORT_STRIDE = 0x200;

// Queue identifiers and geometry.
constexpr uint32_t KOP_PELL_QUEUE_BASE = 16;  // network queue pair 16 + 2p
constexpr uint32_t KOP_PELL_CQP_ENTRIES = 32;
constexpr uint32_t KOP_PELL_CEQ_ENTRIES = 32;
constexpr uint32_t KOP_PELL_CCQ_ENTRIES = 32;
constexpr uint32_t KOP_PELL_NIC_CQ_ENTRIES = 66;
constexpr uint32_t KOP_PELL_SQ_ENTRIES = 32;
constexpr uint32_t KOP_PELL_RQ_ENTRIES = 32;
constexpr uint32_t KOP_PELL_WQE_BYTES = 64;
constexpr uint32_t KOP_PELL_CCQE_BYTES = 32;
constexpr uint32_t KOP_PELL_NIC_CQE_BYTES = 16;
constexpr uint32_t KOP_PELL_CEQE_BYTES = 8;
constexpr uint32_t KOP_PELL_BUFFER_BYTES = 4096;
constexpr uint32_t KOP_PELL_STATISTICS_BYTES = 152;
constexpr uint32_t KOP_PELL_STATISTICS_COUNT = 19;

// ---- queue records ----

struct KopPellEventQueue {
    uint8_t* Ring;  // DMA, Entries x 8 bytes
    uint64_t RingPhysical;
    uint32_t Entries;
    uint32_t Index;
    uint8_t* Context;  // DMA, 16 bytes
    uint64_t ContextPhysical;
};

struct KopPellCompletionQueue {
    KopPellEventQueue* EventQueue;
    uint8_t* Ring;  // DMA
    uint64_t RingPhysical;
    uint32_t Entries;  // 32 for the CCQ, 66 for the network completion queue
    uint32_t Index;
    uint32_t Id;
    uint8_t* Context;  // DMA, 32 bytes; its process address >> 1 is the queue's cookie
    uint64_t ContextPhysical;
};

struct KopPellQueuePair {
    uint32_t PendingTx;
    uint32_t TxCompletionIndex;
    uint8_t* SendRing;  // DMA, 32 WQEs
    uint64_t SendRingPhysical;
    uint32_t SendEntries;
    uint32_t SendProducer;
    KopPellCompletionQueue* SendCq;
    uint32_t* TxBufferIndexes;  // one per send entry
    uint8_t* ReceiveRing;  // DMA, 32 WQEs
    uint64_t ReceiveRingPhysical;
    uint32_t ReceiveEntries;
    uint32_t ReceiveProducer;
    uint32_t ReceiveConsumer;
    KopPellCompletionQueue* ReceiveCq;
    uint64_t* RxBufferPhysical;
    uint8_t** RxBuffers;
    uint32_t RxBufferCount;
    uint32_t Id;
    uint32_t Function;
    uint8_t Flags;
    uint8_t* Context;  // DMA, 24 bytes
    uint64_t ContextPhysical;
};

// Module 4's per-adapter state, allocated zeroed at open and freed at release (or by a failed open).
struct KopPellFamilyState {
    uint8_t* RegisterBase;
    KOP_ADAPTER_HANDLE Handle;
    uint32_t PhyType;  // 0 until identified; 1-10
    uint32_t PhyAddress;
    uint32_t PhyId;
    uint32_t PhyRevision;
    uint8_t PhyResetNeeded;
    uint8_t Clause22Phy;
    uint8_t PhyLoopbackRequested;
    uint8_t Phy10G;
    uint32_t EepromLayoutKnown;
    uint16_t EepromSize;
    uint16_t SectionStart[5];
    uint16_t VendorId, DeviceId, SubsystemVendorId, SubsystemId;
    uint8_t Port;
    uint8_t RevisionId;
    uint32_t TxQueueCount, RxQueueCount;
    uint32_t CurrentTxQueue, CurrentRxQueue;
    uint32_t LoopbackState;  // 0 none, 2 PHY loopback, 4 MAC-side loopback of PHY type 1
    uint8_t LastLinkState;      // the link state HasLinkChanged reported last
    uint8_t LoopbackResetDone;  // PHY type 9: the reset into its loopback variant was done
    KopPellQueuePair* QueuePairs;
    KopPellCompletionQueue* CompletionQueues;  // [0] the CCQ, [1] the network completion queue
    KopPellEventQueue* EventQueue;
    uint8_t* CqpContext;  // DMA, 16 bytes
    uint64_t CqpContextPhysical;
    uint8_t* CqpRing;  // DMA, 32 WQEs
    uint64_t CqpRingPhysical;
    uint32_t CqpProducer;
    uint64_t Statistics[KOP_PELL_STATISTICS_COUNT];
    uint8_t Started;  // the queues are up
};
static_assert(sizeof(uint64_t) * KOP_PELL_STATISTICS_COUNT == KOP_PELL_STATISTICS_BYTES);

inline KopPellFamilyState* _KopPellGetFamilyState(KOP_ADAPTER_HANDLE handle) {
    return handle == nullptr ? nullptr : static_cast<KopPellFamilyState*>(handle->FamilyState);
}

// Port 0 or 1 as a register choice: any non-zero port takes port 1's.
inline uint32_t _KopPellPortOffset(const KopPellFamilyState* state) {
    return state->Port != 0 ? KOP_PELL_PORT_STRIDE : 0;
}
inline uint32_t _KopPellQueueId(const KopPellFamilyState* state) {
    return KOP_PELL_QUEUE_BASE + (state->Port != 0 ? 2u : 0u);
}

// ---- open, life cycle, registers, statistics (pell_i.cpp) ----

uint32_t _KopPellInitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                   uint32_t init_flags);
uint32_t _KopPellInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t init_flags);
std::span<const KopFillGroup> _KopPellFillGroups();
uint32_t _KopPellReleaseAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopPellStartAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopPellStopAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopPellResetAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopPellGetAdapterFamily(KOP_ADAPTER_HANDLE handle);
void* _KopPellGetRegisterSetAddress(KOP_ADAPTER_HANDLE handle, uint64_t* physical_address);
uint32_t _KopPellReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopPellWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
uint32_t _KopPellReadIndexedMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t* value);
uint32_t _KopPellWriteIndexedMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t value);
uint32_t _KopPellReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address);
uint32_t _KopPellGetAdapterStatistics(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t length);
uint32_t _KopPellClearAdapterStatistics(KOP_ADAPTER_HANDLE handle);
uint32_t _KopPellUpdateTxRxStatistics(KOP_ADAPTER_HANDLE handle, uint8_t transmit, uint8_t receive);
uint32_t _KopPellResetMac(KOP_ADAPTER_HANDLE handle);
uint32_t _KopPellInitializeHardware(KOP_ADAPTER_HANDLE handle);
uint32_t _KopPellSetupMac(KOP_ADAPTER_HANDLE handle);
// Indexed register access without the slot (the family's own code).
uint32_t _KopPellReadIndexed(KOP_ADAPTER_HANDLE handle, uint32_t index);
void _KopPellWriteIndexed(KOP_ADAPTER_HANDLE handle, uint32_t index, uint32_t value);
uint32_t _KopPellReadMac(KOP_ADAPTER_HANDLE handle, uint32_t offset);
void _KopPellWriteMac(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);

// ---- EEPROM sections (pell_eeprom.cpp) ----

constexpr uint32_t KOP_PELL_EEPROM_WORDS = 1024;
void _KopPellInitEepromSectionOffsets(KOP_ADAPTER_HANDLE handle);
uint16_t _KopPellGetEepromSectionStartOffset(KOP_ADAPTER_HANDLE handle, uint32_t section);
uint32_t _KopPellVerifyEepromSignature(KOP_ADAPTER_HANDLE handle, uint32_t section);
uint32_t _KopPellVerifyEepromChecksum(KOP_ADAPTER_HANDLE handle);
uint32_t _KopPellGetEepromSize(KOP_ADAPTER_HANDLE handle, uint32_t* size_words);
uint32_t _KopPellReadEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value);
uint32_t _KopPellWriteEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t value);
uint32_t _KopPellCalculateEepromSwChecksum(KOP_ADAPTER_HANDLE handle, uint16_t* checksum);
uint32_t _KopPellUpdateEepromSwChecksum(KOP_ADAPTER_HANDLE handle);
uint32_t _KopPellWriteEepromImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t words, uint8_t keep_image_macs,
                                  uint16_t* previous);
uint32_t _KopPellWriteEepromImageToBuffer(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t words,
                                          uint8_t keep_image_macs, uint16_t* destination, uint32_t destination_words);
uint32_t _KopPellWriteMacAddressToEeprom(KOP_ADAPTER_HANDLE handle, uint32_t index, uint8_t* address);

// ---- PHY and link (pell_phy.cpp) ----

uint32_t _KopPellIdentifyPhy(KOP_ADAPTER_HANDLE handle);
uint32_t _KopPellInitializePhy(KOP_ADAPTER_HANDLE handle);
uint32_t _KopPellResetPhy(KOP_ADAPTER_HANDLE handle);
uint32_t _KopPellReadPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value);
uint32_t _KopPellWritePhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value);
uint32_t _KopPellReadPhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t mmd, uint32_t reg, uint16_t* value);
uint32_t _KopPellWritePhyRegister16Ex(KOP_ADAPTER_HANDLE handle, uint32_t mmd, uint32_t reg, uint16_t value);
uint32_t _KopPellGetPhyId(KOP_ADAPTER_HANDLE handle, uint32_t* phy_id);
uint32_t _KopPellGetPhyAddress(KOP_ADAPTER_HANDLE handle);
uint32_t _KopPellGetLinkCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities);
uint32_t _KopPellGetLinkState(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* state);
uint32_t _KopPellGetLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings);
bool _KopPellHasLinkChanged(KOP_ADAPTER_HANDLE handle);
uint32_t _KopPellResetLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings, KOP_LINK_STATE* state);
void _KopPellSetLoopbackMode(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings);

// ---- control queue pair and queue objects (pell_queue.cpp) ----

uint32_t _KopPellAllocateQueueRecords(KOP_ADAPTER_HANDLE handle);
void _KopPellResetQueueRecords(KOP_ADAPTER_HANDLE handle);
uint32_t _KopPellBuildQueues(KOP_ADAPTER_HANDLE handle);
uint32_t _KopPellFinishQueues(KOP_ADAPTER_HANDLE handle);
uint32_t _KopPellCreateNicQp(KOP_ADAPTER_HANDLE handle, uint32_t id);
uint32_t _KopPellDestroyNicQp(KOP_ADAPTER_HANDLE handle, uint32_t id);
uint32_t _KopPellWaitForCqpCompletion(KOP_ADAPTER_HANDLE handle, uint32_t ccq_id, uint32_t opcode, bool skip_event,
                                      uint64_t* context);
void _KopPellDrainEventQueue(KOP_ADAPTER_HANDLE handle);
uint32_t _KopPellDestroyQueues(KOP_ADAPTER_HANDLE handle);
void _KopPellFreeQueueRecords(KOP_ADAPTER_HANDLE handle);
void _KopPellRingWqeDoorbell(KOP_ADAPTER_HANDLE handle, uint32_t queue_pair, uint32_t count, bool send);
void _KopPellArmCq(KOP_ADAPTER_HANDLE handle, uint32_t cq, uint32_t count);
uint64_t _KopPellCqCookie(const KopPellCompletionQueue* cq);
// Reads (valid, cookie) of the event entry at the event queue's index.
bool _KopPellReadEvent(KopPellEventQueue* eq, uint64_t* cookie);
// Clears the valid bit of the entry at the index, writes it back and advances the index.
void _KopPellConsumeEvent(KopPellEventQueue* eq);

// ---- transmit and receive (pell_txrx.cpp) ----

uint32_t _KopPellAllocateTransmitResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t option);
uint32_t _KopPellAllocateReceiveResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t option);
uint32_t _KopPellFreeTransmitResources(KOP_ADAPTER_HANDLE handle);
uint32_t _KopPellFreeReceiveResources(KOP_ADAPTER_HANDLE handle);
uint32_t _KopPellSetTransmitUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopPellSetReceiveUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopPellGetTxQueueCount(KOP_ADAPTER_HANDLE handle);
uint32_t _KopPellGetRxQueueCount(KOP_ADAPTER_HANDLE handle);
uint32_t _KopPellSetCurrentTxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopPellSetCurrentRxQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue);
uint32_t _KopPellGetTxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count);
uint32_t _KopPellGetTransmitDescriptorCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count);
uint32_t _KopPellGetReceiveResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count);
uint32_t _KopPellLoadPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t data_length,
                             uint32_t frame_size, uint32_t* count);
uint32_t _KopPellTransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t data_length,
                                 uint32_t frame_size, uint32_t* count);
uint32_t _KopPellTransmitDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                     uint32_t* flags);
uint32_t _KopPellTransmitDataOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                               uint32_t size, uint32_t timeout, uint32_t* flags);
uint32_t _KopPellReceiveDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer, uint32_t* size,
                                    uint32_t* status);
// Posts the 32 receive WQEs of the network queue pair and rings 30 of them (start).
void _KopPellPostReceiveBuffers(KOP_ADAPTER_HANDLE handle);
// Waits for a transmit completion on the network completion queue (event entry checked).
uint32_t _KopPellWaitForNicCompletion(KOP_ADAPTER_HANDLE handle);

// ---- flash (pell_flash.cpp) ----

constexpr uint32_t KOP_PELL_FLASH_SIZE = 0x100000;
void _KopPellInitializeFlashInfo(KOP_ADAPTER_HANDLE handle);
uint32_t _KopPellIssueFlashCommand(KOP_ADAPTER_HANDLE handle, uint32_t opcode, uint32_t address);
uint32_t _KopPellGetFlashSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
uint32_t _KopPellGetFlashChipId(KOP_ADAPTER_HANDLE handle, uint16_t* id);
uint32_t _KopPellGetFlashChipIdString(KOP_ADAPTER_HANDLE handle, char* text, uint32_t* length);
uint32_t _KopPellReadFlash32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopPellReadFlash16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value);
uint32_t _KopPellReadFlash8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value);
uint32_t _KopPellReadFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* buffer, uint32_t* length,
                                KOP_PROGRESS_CALLBACK progress);
uint32_t _KopPellWriteFlashImage(KOP_ADAPTER_HANDLE handle, uint8_t* image, uint32_t length,
                                 KOP_PROGRESS_CALLBACK progress);
uint32_t _KopPellEraseEntireFlashImage(KOP_ADAPTER_HANDLE handle);

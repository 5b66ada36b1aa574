// Adapter module 2 (the first 10G family): the family state hung off the adapter handle, with the
// shared code's hardware record first, and the module's operations: open, release, start, stop and
// reset, register and I/O-port access, flash mapping and the table filler (vesk_i.cpp); link, PHY
// and EEPROM slots (vesk_i_link.cpp); rings, statistics and FIFO (vesk_txrx.cpp).
#pragma once

#include <cstdint>

#include "kop.h"
#include "vesk_type.h"

constexpr uint32_t KOP_VESK_REGISTER_WINDOW_SIZE = 0x20000;
// Sets the length of FamilyStatistics, 60 * 8 = 480 bytes of the family state. Raising it moves
// GenericStatistics and PciX further down the struct.
constexpr uint32_t KOP_VESK_FAMILY_STATISTICS = 60;
// Sizes GenericStatistics in the same way: 42 counters of 8 bytes take 336 bytes.
constexpr uint32_t KOP_VESK_GENERIC_STATISTICS = 42;
// Meets the rule on DescriptorCount, since 64 is 8 * 8; a replacement value has to stay a multiple
// of 8.
constexpr uint32_t KOP_VESK_DEFAULT_DESCRIPTORS = 64;
constexpr uint32_t KOP_VESK_MAX_BUFFER = 0x4000;
// 0x48000 bytes is 294912, or 73728 dwords. _KopVeskReadFifo32 takes a dword index, so divide by 4
// before comparing the two.
constexpr uint32_t KOP_VESK_FIFO_BYTES = 0x48000;

// Bookkeeping for the transmit ring and its buffers. The pointers are raw and there is no
// destructor, so copying this struct copies addresses rather than ring contents, and discarding it
// releases nothing.
struct KopVeskTxControl {
    uint64_t RingPhysical;
    uint8_t* Ring;
    uint32_t DescriptorCount;   // a multiple of 8
    uint32_t SpareIndex;
    uint32_t NextToUse;         // the tail last written
    uint32_t FreeDescriptors;   // the last free count a transmit saw
    uint64_t* BufferPhysical;   // one per descriptor
    uint8_t** Buffers;
    uint32_t BufferCount;
};
// The number assumes 8-byte pointers: the members up to Buffers take 48 bytes, BufferCount ends at
// 52, and tail padding gives 56. A build with 4-byte pointers stops here. A 4-byte field appended
// after BufferCount would fill the padding and pass unnoticed.
static_assert(sizeof(KopVeskTxControl) == 56);

// Follows the transmit layout but has one 32-bit member fewer before the pointers. Alignment hides
// the difference, so BufferPhysical sits at offset 32 in both structs.
struct KopVeskRxControl {
    uint64_t RingPhysical;
    uint8_t* Ring;
    uint32_t DescriptorCount;
    uint32_t NextToClean;
    uint32_t Ready;             // the last ready count
    uint64_t* BufferPhysical;
    uint8_t** Buffers;
    uint32_t BufferCount;
};
// Reaches 56 with two gaps: Ready ends at 28 and 4 bytes of padding align BufferPhysical, then
// BufferCount ends at 52 and is padded to the next multiple of 8.
static_assert(sizeof(KopVeskRxControl) == 56);

// Reached through handle->FamilyState. The controls and both counter arrays are held by value and
// live as long as this block, while the rings and buffers that the controls point to are separate
// memory.
struct KopVeskFamilyState {
    vesk_hw Hw;  // first: the family state is also the shared code's hardware record
    KopVeskTxControl Tx;
    KopVeskRxControl Rx;
    uint64_t FamilyStatistics[KOP_VESK_FAMILY_STATISTICS];
    uint64_t GenericStatistics[KOP_VESK_GENERIC_STATISTICS];
    uint8_t PciX;  // STATUS showed a PCI-X bus at open
};

// Screens out a null handle only; the cast takes it on faith that the state belongs to this
// family. For a handle that comes from a caller use _KopVeskCheckedState, as the link, PHY and
// EEPROM slots do. The result can still be null when FamilyState is.
inline KopVeskFamilyState* _KopVeskGetFamilyState(KOP_ADAPTER_HANDLE handle) {
    return handle == nullptr ? nullptr : static_cast<KopVeskFamilyState*>(handle->FamilyState);
}

// A handle the access layer knows, with this family's state on it; null otherwise.
KopVeskFamilyState* _KopVeskCheckedState(KOP_ADAPTER_HANDLE handle);

// ---- vesk_i.cpp ----
uint32_t _KopVeskInitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                   uint32_t init_flags);
uint32_t _KopVeskInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t init_flags);
uint32_t _KopVeskSetIoMode(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t kind);
uint32_t _KopVeskReleaseAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopVeskStartAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopVeskStopAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopVeskResetAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopVeskGetAdapterFamily(KOP_ADAPTER_HANDLE handle);
void* _KopVeskGetRegisterSetAddress(KOP_ADAPTER_HANDLE handle, uint64_t* physical);
uint16_t _KopVeskGetRegisterSetIoAddress(KOP_ADAPTER_HANDLE handle);
uint32_t _KopVeskReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopVeskWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
uint32_t _KopVeskReadMacRegisterIo32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopVeskWriteMacRegisterIo32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
uint32_t _KopVeskSetStoreBadPacket(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopVeskToggleAdapterLed(KOP_ADAPTER_HANDLE handle, uint8_t on);
uint32_t _KopVeskGetFlashAddress(KOP_ADAPTER_HANDLE handle, void** window, uint64_t* physical);
uint32_t _KopVeskEnableFlashWrites(KOP_ADAPTER_HANDLE handle);
uint32_t _KopVeskDisableFlashWrites(KOP_ADAPTER_HANDLE handle);
uint32_t _KopVeskGetMediaType(KOP_ADAPTER_HANDLE handle);
uint32_t _KopVeskGetLinkCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities);

// ---- vesk_i_link.cpp ----
uint32_t _KopVeskGetPhyAddress(KOP_ADAPTER_HANDLE handle);
uint32_t _KopVeskGetPhyId(KOP_ADAPTER_HANDLE handle, uint32_t* phy_id);
// The selection is kept in the hardware record, so it applies to the PHY register reads and writes
// that follow, not to a single call.
uint32_t _KopVeskSetPhyDevice(KOP_ADAPTER_HANDLE handle, uint32_t device);
uint32_t _KopVeskReadPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value);
uint32_t _KopVeskWritePhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value);
// Both pointers may be null. Without settings nothing is reprogrammed and the call just checks the
// link; without state the outcome shows only in the return code and the debug output.
uint32_t _KopVeskResetLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings, KOP_LINK_STATE* state);
uint32_t _KopVeskGetLinkState(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* state);
uint32_t _KopVeskGetLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings);
bool _KopVeskHasLinkChanged(KOP_ADAPTER_HANDLE handle);
uint32_t _KopVeskGetFlowControlPauseTime(KOP_ADAPTER_HANDLE handle, uint32_t* pause_time);
uint32_t _KopVeskSetFlowControlPauseTime(KOP_ADAPTER_HANDLE handle, uint16_t pause_time);
// The size is in 16-bit words, the same unit in which the read and write calls take their index.
uint32_t _KopVeskGetEepromSize(KOP_ADAPTER_HANDLE handle, uint32_t* size);
uint32_t _KopVeskReadEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value);
uint32_t _KopVeskWriteEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t value);
uint32_t _KopVeskUpdateEepromChecksum(KOP_ADAPTER_HANDLE handle);
// Computes the checksum from the current EEPROM contents and hands it back; storing one is the job
// of _KopVeskUpdateEepromChecksum.
uint32_t _KopVeskCalculateEepromChecksum(KOP_ADAPTER_HANDLE handle, uint16_t* checksum);
// image must hold at least words entries. previous may be null; otherwise it is indexed in step
// with image and must be as long.
uint32_t _KopVeskWriteEepromImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t words, uint8_t include_address,
                                  uint16_t* previous);
// No length is passed, so the caller's buffer must have room for a whole 6-byte MAC address.
uint32_t _KopVeskReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address);
// The cached link settings of an open and of a reset.
void _KopVeskDefaultLinkSettings(KOP_ADAPTER_HANDLE handle);

// ---- vesk_txrx.cpp ----
uint32_t _KopVeskAllocateTransmitResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t option);
uint32_t _KopVeskAllocateReceiveResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t option);
uint32_t _KopVeskFreeTransmitResources(KOP_ADAPTER_HANDLE handle);
uint32_t _KopVeskFreeReceiveResources(KOP_ADAPTER_HANDLE handle);
void _KopVeskSetupReceiveRing(KOP_ADAPTER_HANDLE handle);
void _KopVeskSetupTransmitRing(KOP_ADAPTER_HANDLE handle);
uint32_t _KopVeskSetTransmitUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopVeskSetReceiveUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopVeskSetInterrupts(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopVeskTransmitDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                                  uint32_t length, uint32_t* flags, void* descriptor);
uint32_t _KopVeskTransmitDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, void* descriptor);
uint32_t _KopVeskTransmitDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t length,
                                     uint32_t* flags);
uint32_t _KopVeskTransmitDataOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data,
                                               uint32_t length, uint32_t polls, uint32_t* flags);
uint32_t _KopVeskLoadPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t data_size,
                             uint32_t packet_size, uint32_t* count);
uint32_t _KopVeskTransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* packets, uint32_t total_size,
                                 uint32_t packet_size, uint32_t* count);
uint32_t _KopVeskReceiveDataAndDescriptorOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer,
                                                 uint32_t* size, uint32_t* end_of_packet, void* descriptor);
uint32_t _KopVeskReceiveDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer, uint32_t* size,
                                    uint32_t* end_of_packet);
uint32_t _KopVeskGetTransmitResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count);
uint32_t _KopVeskGetReceiveResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count);
uint32_t _KopVeskGetTxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count);
uint32_t _KopVeskGetRxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count);
uint32_t _KopVeskGetTxControlStructure(KOP_ADAPTER_HANDLE handle, void* record);
uint32_t _KopVeskGetRxControlStructure(KOP_ADAPTER_HANDLE handle, void* record);
uint32_t _KopVeskGetAdapterStatistics(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t size);
uint32_t _KopVeskUpdateTxRxStatistics(KOP_ADAPTER_HANDLE handle, uint8_t transmit, uint8_t receive);
uint32_t _KopVeskClearAdapterStatistics(KOP_ADAPTER_HANDLE handle);
uint64_t _KopVeskGetHwStatFailures(KOP_ADAPTER_HANDLE handle);
uint32_t _KopVeskGetFifoSize(KOP_ADAPTER_HANDLE handle);
uint32_t _KopVeskReadFifo32(KOP_ADAPTER_HANDLE handle, uint32_t dword_index, uint32_t* value);
uint32_t _KopVeskGetFifoRange(KOP_ADAPTER_HANDLE handle, uint32_t region, uint32_t* first, uint32_t* end);

// Adapter module 1 (fast Ethernet): the family state hung on the adapter handle, the open, release
// and reset, the register accessors and the function-table filler (korr_i.cpp); the command unit,
// rings, frames and statistics (korr_txrx.cpp); the serial EEPROM (korr_eeprom.cpp); the PHY, link
// and loopback (korr_i_link.cpp).
#pragma once

#include <cstdint>

#include "kop.h"
#include "korr_ids.h"

// ---- controller registers (byte offsets in the 32-byte window) ----
constexpr uint32_t KORR_REGISTER_WINDOW_SIZE = 32;
// The offsets 0x00 to 0x03 are four adjacent byte registers, so a 32-bit access at 0x00 would
// touch status, interrupt status, command and interrupt control at once.
constexpr uint32_t KORR_SCB_STATUS = 0x00;
constexpr uint32_t KORR_SCB_INTERRUPT_STATUS = 0x01;
constexpr uint32_t KORR_SCB_COMMAND = 0x02;
constexpr uint32_t KORR_SCB_INTERRUPT_CONTROL = 0x03;
constexpr uint32_t KORR_SCB_GENERAL_POINTER = 0x04;
constexpr uint32_t KORR_PORT = 0x08;
constexpr uint32_t KORR_FLASH_CONTROL = 0x0C;
constexpr uint32_t KORR_EEPROM_CONTROL = 0x0E;
// A 32-bit register holding both command and answer: data in bits 0-15, PHY register in 16-20, PHY
// address in 21-25, opcode in 26-27 and the ready flag in bit 28.
constexpr uint32_t KORR_MDI_CONTROL = 0x10;
// Accessed as 32 bits, which covers 0x18 to 0x1B and stops just short of KORR_GENERAL_CONTROL at
// 0x1C.
constexpr uint32_t KORR_LINK_CHANGE = 0x18;
constexpr uint32_t KORR_GENERAL_CONTROL = 0x1C;
constexpr uint32_t KORR_GENERAL_STATUS = 0x1D;

// SCB commands.
constexpr uint8_t KORR_CU_START = 0x10, KORR_CU_RESUME = 0x20, KORR_CU_DUMP_ADDRESS = 0x40, KORR_CU_LOAD_BASE = 0x60,
                  KORR_CU_DUMP_RESET = 0x70, KORR_RU_START = 0x01, KORR_RU_ABORT = 0x04, KORR_RU_LOAD_BASE = 0x06;
// The mask selects bits 2-5 and the two states are given in place, so compare the masked value
// without shifting: a status byte of 0x50 masks to 0x10, which is KORR_RU_READY.
constexpr uint8_t KORR_RU_STATUS_MASK = 0x3C, KORR_RU_READY = 0x10, KORR_RU_NO_RESOURCES = 0x08;
constexpr uint32_t KORR_PORT_SOFTWARE_RESET = 0, KORR_PORT_SELF_TEST = 1, KORR_PORT_SELECTIVE_RESET = 2;

// Command and receive blocks.
constexpr uint16_t KORR_CB_COMPLETE = 0x8000;
// KORR_CB_END_OF_LIST has the same value as KORR_CB_COMPLETE, but it belongs in the Command word
// of a block head while the complete flag belongs in Status; the two must not be swapped.
constexpr uint16_t KORR_CB_SUSPEND = 0x4000, KORR_CB_END_OF_LIST = 0x8000;
// The codes sit in the low bits of the Command word and leave the flag bits above free, so a
// transmit that suspends the unit afterwards is 0x4000 | 4 = 0x4004.
constexpr uint16_t KORR_CB_NOP = 0, KORR_CB_INDIVIDUAL_ADDRESS = 1, KORR_CB_CONFIGURE = 2, KORR_CB_TRANSMIT = 4;
// With the 16-byte transmit head in front, 2032 bytes remain for the frame, which is more than
// KORR_MAX_FRAME.
constexpr uint32_t KORR_CB_BYTES = 2048;
// Equals the 16-byte head plus KORR_RFD_DATA_BYTES (16 + 2048 = 2064); change the three sizes
// together.
constexpr uint32_t KORR_RFD_BYTES = 2064;
constexpr uint32_t KORR_RFD_DATA_BYTES = 2048;
constexpr uint32_t KORR_MAX_FRAME = 1518;
constexpr uint32_t KORR_DEFAULT_RFDS = 256;
constexpr uint32_t KORR_DEFAULT_CBS = 64;
constexpr uint32_t KORR_DUMP_BYTES = 184;
constexpr uint32_t KORR_DUMP_READ_BYTES = 84;
constexpr uint32_t KORR_DUMP_SIGNATURE = 0xA007;
// The link code writes bytes 10 and 19 of the map by fixed index, so the size must stay above 19.
constexpr uint32_t KORR_CONFIG_BYTES = 32;
// The highest index in use is 22, the count of bytes received, so the array needs at least 23
// slots.
constexpr uint32_t KORR_STATISTICS = 23;

#pragma pack(push, 1)
// The common head of a command block and of a receive frame descriptor.
struct KopKorrBlockHead {
    // Status, Command and Link lie at offsets 0, 2 and 4 of a layout shared with the controller.
    // Keep the order, the widths and the packing; nothing in the compiler would report a swap of
    // two fields of the same width.
    uint16_t Status;
    uint16_t Command;
    // Holds 32 bits, while the ring entries keep their Physical address in 64, so a whole 64-bit
    // address does not fit here.
    uint32_t Link;
};
// A transmit command block (simplified mode: the frame follows the head).
struct KopKorrTransmitBlock {
    KopKorrBlockHead Head;
    uint32_t BufferDescriptors;  // 0xFFFFFFFF: none
    // The flag shares the word with the length, so a 60-byte frame marked as complete is 0x8000 |
    // 60 = 0x803C.
    uint16_t ByteCount;          // bit 15 end of frame
    uint8_t Threshold;
    uint8_t BufferCount;
};
// A receive frame descriptor's head; the frame follows it.
struct KopKorrRfdHead {
    KopKorrBlockHead Head;
    uint32_t BufferDescriptors;
    // Mask with 0x3FFF before using it as a length: 0xC040 means a frame of 64 bytes with both
    // flag bits set.
    uint16_t ActualCount;  // bits 0-13 bytes, bit 14 count valid, bit 15 end of frame
    uint16_t Size;
};
#pragma pack(pop)
// Both heads must be 16 bytes because the frame data starts right behind them, at offset 16. A
// field added to either one would move the data away from where the controller expects it.
static_assert(sizeof(KopKorrTransmitBlock) == 16 && sizeof(KopKorrRfdHead) == 16);

// One command block of the command ring.
struct KopKorrCommandEntry {
    uint64_t Physical;
    uint8_t* Block;      // 2048 bytes of device memory
    uint32_t ByteCount;  // frame length in the block, 0 when none
    uint8_t* Data;       // 2048-byte process buffer (LoadPackets)
    uint32_t DataLength;
    // The links join the entries into a ring in process memory; they are separate from the 32-bit
    // Link inside the block, which is what the controller sees, so both have to agree on the
    // order.
    KopKorrCommandEntry* Next;
    KopKorrCommandEntry* Previous;
};
// The total counts 8-byte pointers and the 4 padding bytes after each of the two 32-bit lengths: 8
// + 8 + 8 + 8 + 8 + 8 + 8. A build with 4-byte pointers stops here.
static_assert(sizeof(KopKorrCommandEntry) == 56);

// One receive frame descriptor of the receive ring.
struct KopKorrReceiveEntry {
    uint64_t Physical;
    uint8_t* Rfd;  // 2064 bytes of device memory
    KopKorrReceiveEntry* Next;
    KopKorrReceiveEntry* Previous;
};
// Four 8-byte members, so this too holds just for 64-bit pointers.
static_assert(sizeof(KopKorrReceiveEntry) == 32);

struct KopKorrFamilyState {
    uint64_t Statistics[KORR_STATISTICS];  // 0-15 dump counters, 21 bytes sent, 22 bytes received
    uint8_t* DumpMemory;                   // 184 bytes of device memory
    KopKorrReceiveEntry* ReceiveRing;
    KopKorrReceiveEntry* NextReceive;
    KopKorrCommandEntry* CommandRing;
    KopKorrCommandEntry* CommandToCleanUp;
    KopKorrCommandEntry* CommandToSend;
    // _KopKorrGetFlowControlPauseTime answers from PauseTime, while the setter stores into
    // RequestedPauseTime, so the two can hold different values.
    uint16_t PauseTime;
    uint16_t RequestedPauseTime;
    // _KopKorrResetLink looks at this flag and starts the adapter itself when it is still 0.
    uint8_t AdapterStarted;
    uint8_t ReceiveUnitEnabled;
    uint8_t CommandUnitRunning;
    uint8_t Spare;
    uint16_t EepromSize;
    uint8_t HardwareResetDone;
    // A copy in process memory. The link code edits byte 10 (bits 6-7, loopback) and byte 19 (bits
    // 2-4, flow control; bit 6, full duplex), and the controller learns of it when a configure
    // command is executed afterwards. Code that changes the map without issuing that command
    // leaves the hardware on the old setting.
    uint8_t ConfigurationByteMap[KORR_CONFIG_BYTES];
    // The last mode handed to _KopKorrSetLoopbackMode, even one it does not know. Both 0 and
    // 0xFFFF count as no loopback when the link state is read.
    uint32_t LoopbackMode;
    // Beyond the fields above: what the open and the rings need to undo their work.
    uint32_t ReceiveCount;
    uint32_t CommandCount;
    // Belongs with DumpMemory: the address of the same block in the form the controller uses.
    uint64_t DumpPhysical;
    uint8_t ExpansionRomEnabled;
    uint32_t SavedExpansionRom;
    uint32_t FlashMappedLength;
};

// The link functions treat a null answer as an invalid handle, so check the pointer before using
// it.
KopKorrFamilyState* _KopKorrGetFamilyState(KOP_ADAPTER_HANDLE handle);

// ---- bring-up (korr_i.cpp) ----
uint32_t _KopKorrInitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                   uint32_t init_flags);
uint32_t _KopKorrInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t access_flags);
uint32_t _KopKorrSetIoMode(KOP_ADAPTER_HANDLE handle, uint32_t mode, uint32_t kind);
uint32_t _KopKorrReleaseAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopKorrResetAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopKorrToggleAdapterLed(KOP_ADAPTER_HANDLE handle, uint8_t on);
// Answers the address itself and not a status. The PHY accessors ask for it on each access and use
// its low 5 bits.
uint32_t _KopKorrGetPhyAddress(KOP_ADAPTER_HANDLE handle);
uint32_t _KopKorrGetMediaType(KOP_ADAPTER_HANDLE handle);
// Decides which of the two link set-ups runs; on a fiber board the requested speed and duplex are
// replaced by forced 100 full.
bool _KopKorrIsFiberBoard(KOP_ADAPTER_HANDLE handle);
bool _KopKorrIsMiniPciBoard(KOP_ADAPTER_HANDLE handle);
// Expects the combined id from _KopKorrGetPhyId, with PHY register 2 in the upper half. The answer
// selects the registers from which link, speed and duplex are read.
bool _KopKorrIsPhyKindA(uint32_t phy_id);

// The register accessors of the two tables: memory window and I/O ports.
uint32_t _KopKorrReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopKorrReadMacRegister16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value);
uint32_t _KopKorrReadMacRegister8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value);
uint32_t _KopKorrWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
uint32_t _KopKorrWriteMacRegister16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value);
uint32_t _KopKorrWriteMacRegister8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value);
// The signatures match those of the memory set one for one, so either set fits the same table
// slots; a change to one accessor has to be made in both.
uint32_t _KopKorrReadMacRegisterIo32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopKorrReadMacRegisterIo16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t* value);
uint32_t _KopKorrReadMacRegisterIo8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value);
uint32_t _KopKorrWriteMacRegisterIo32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
uint32_t _KopKorrWriteMacRegisterIo16(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint16_t value);
uint32_t _KopKorrWriteMacRegisterIo8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value);

// Register access through the handle's table (any failure answers the slot's status).
uint32_t _KopKorrRead8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t* value);
uint32_t _KopKorrWrite8(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint8_t value);
uint32_t _KopKorrRead32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopKorrWrite32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);

// ---- command unit and data path (korr_txrx.cpp) ----
using KopKorrSetupFunction = uint32_t (*)(KOP_ADAPTER_HANDLE handle, uint8_t* block, const uint8_t* data,
                                          uint32_t length);
uint32_t _KopKorrIssueScbCommand(KOP_ADAPTER_HANDLE handle, uint8_t command, uint32_t pointer);
// The setup function fills the command block from data and length. For a configure command the
// link code passes null and 0, because the content comes from the configuration byte map.
uint32_t _KopKorrExecuteCb(KOP_ADAPTER_HANDLE handle, const uint8_t* data, uint32_t length, KopKorrSetupFunction setup);
uint32_t _KopKorrIssueFirstCb(KOP_ADAPTER_HANDLE handle);
// This function and the next three share the KopKorrSetupFunction signature so that each can be
// passed to _KopKorrExecuteCb; keep their parameters in step.
uint32_t _KopKorrSetupConfigureCb(KOP_ADAPTER_HANDLE handle, uint8_t* block, const uint8_t* data, uint32_t length);
uint32_t _KopKorrSetupMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* block, const uint8_t* data, uint32_t length);
uint32_t _KopKorrTransmitFrame(KOP_ADAPTER_HANDLE handle, uint8_t* block, const uint8_t* data, uint32_t length);
uint32_t _KopKorrDisableCommandUnit(KOP_ADAPTER_HANDLE handle, uint8_t* block, const uint8_t* data, uint32_t length);
void _KopKorrSetupDefaultConfigurationByteMap(KOP_ADAPTER_HANDLE handle);
void _KopKorrPrintConfigurationByteMap(KOP_ADAPTER_HANDLE handle);
uint32_t _KopKorrSetConfigurationByteMap(KOP_ADAPTER_HANDLE handle, uint8_t* map, uint32_t* length);
uint32_t _KopKorrGetConfigurationByteMap(KOP_ADAPTER_HANDLE handle, uint8_t* map, uint32_t* length);
uint32_t _KopKorrStartAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopKorrStopAdapter(KOP_ADAPTER_HANDLE handle);
void _KopKorrHardwareReset(KOP_ADAPTER_HANDLE handle);
uint32_t _KopKorrSetInterrupts(KOP_ADAPTER_HANDLE handle, uint8_t enable);
bool _KopKorrIsInterruptPending(KOP_ADAPTER_HANDLE handle);
void _KopKorrSetControlByteBit2(KOP_ADAPTER_HANDLE handle);
void _KopKorrClearControlByteBit2(KOP_ADAPTER_HANDLE handle);
bool _KopKorrWaitForGeneralStatusBit6(KOP_ADAPTER_HANDLE handle);

uint32_t _KopKorrAllocateReceiveResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t option);
uint32_t _KopKorrAllocateTransmitResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t option);
uint32_t _KopKorrFreeReceiveResources(KOP_ADAPTER_HANDLE handle);
uint32_t _KopKorrFreeTransmitResources(KOP_ADAPTER_HANDLE handle);
void _KopKorrSetupTransmitStructures(KOP_ADAPTER_HANDLE handle);
void _KopKorrSetupReceiveStructures(KOP_ADAPTER_HANDLE handle);
uint32_t _KopKorrSetTransmitUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopKorrSetReceiveUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable);
uint32_t _KopKorrTransmitDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                     uint32_t* flags);
uint32_t _KopKorrTransmitDataOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                               uint32_t polls, uint32_t* flags);
uint32_t _KopKorrReceiveDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* buffer, uint32_t* size,
                                    uint32_t* end_of_frame);
uint32_t _KopKorrGetTransmitResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count);
uint32_t _KopKorrGetReceiveResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint32_t* count);
uint32_t _KopKorrGetTxControlStructure(KOP_ADAPTER_HANDLE handle, void* record);
uint32_t _KopKorrGetRxControlStructure(KOP_ADAPTER_HANDLE handle, void* record);
uint32_t _KopKorrGetTxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count);
uint32_t _KopKorrGetRxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count);
uint32_t _KopKorrLoadPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t data_length,
                             uint32_t packet_size, uint32_t* count);
uint32_t _KopKorrTransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t data_length,
                                 uint32_t packet_size, uint32_t* count);
uint32_t _KopKorrReturnRfdToRfa(KOP_ADAPTER_HANDLE handle, KopKorrReceiveEntry* entry);
void _KopKorrRestartReceiveUnitIfNoResources(KOP_ADAPTER_HANDLE handle);
uint32_t _KopKorrAllocateStatsMemory(KOP_ADAPTER_HANDLE handle);
void _KopKorrFreeStatsMemory(KOP_ADAPTER_HANDLE handle);
uint32_t _KopKorrGetAdapterStatistics(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t size);
uint32_t _KopKorrClearAdapterStatistics(KOP_ADAPTER_HANDLE handle);
uint32_t _KopKorrUpdateTxRxStatistics(KOP_ADAPTER_HANDLE handle, uint8_t transmit, uint8_t receive);
// Answers a count directly, so unlike its neighbours it has no status through which to report a
// bad handle.
uint64_t _KopKorrGetHwStatFailures(KOP_ADAPTER_HANDLE handle);

// ---- serial EEPROM (korr_eeprom.cpp) ----
uint32_t _KopKorrGetEepromSize(KOP_ADAPTER_HANDLE handle, uint32_t* size_words);
uint32_t _KopKorrReadEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value);
uint32_t _KopKorrWriteEeprom16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t value);
uint32_t _KopKorrWriteEepromImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t words, uint8_t include_mac,
                                  uint16_t* old_image);
uint32_t _KopKorrUpdateEepromChecksum(KOP_ADAPTER_HANDLE handle);
uint32_t _KopKorrCalculateEepromChecksum(KOP_ADAPTER_HANDLE handle, uint16_t* checksum);
uint32_t _KopKorrEvaluateManageabilityCrcs(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t words, uint8_t update);
uint32_t _KopKorrGetAsfEepromSupport(KOP_ADAPTER_HANDLE handle);
uint32_t _KopKorrGetEepromVersion(KOP_ADAPTER_HANDLE handle, char* text);
// No length is passed, so the buffer must have room for a whole Ethernet address, six bytes.
uint32_t _KopKorrReadAdapterMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* address);
bool _KopKorrIsEepromWord13Valid(KOP_ADAPTER_HANDLE handle);

// ---- PHY, link and loopback (korr_i_link.cpp) ----
constexpr uint32_t KORR_MDI_READY = 1u << 28;
uint32_t _KopKorrGetPhyId(KOP_ADAPTER_HANDLE handle, uint32_t* phy_id);
uint32_t _KopKorrReadPhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t* value);
uint32_t _KopKorrWritePhyRegister16(KOP_ADAPTER_HANDLE handle, uint32_t reg, uint16_t value);
// Answers the raw MDI control register rather than a status; test it against KORR_MDI_READY to
// learn whether the cycle finished.
uint32_t _KopKorrMdioCtrl(KOP_ADAPTER_HANDLE handle, uint32_t phy_address, uint16_t data, uint32_t reg,
                          uint32_t opcode);
// Both pointers may be null: null settings reuse the ones stored on the adapter, and a null state
// just drops the details. Given settings can be altered by the call.
uint32_t _KopKorrResetLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings, KOP_LINK_STATE* state);
uint32_t _KopKorrGetLinkState(KOP_ADAPTER_HANDLE handle, KOP_LINK_STATE* state);
uint32_t _KopKorrGetLinkSettings(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings);
uint32_t _KopKorrGetLinkCapabilities(KOP_ADAPTER_HANDLE handle, uint32_t* capabilities);
// Reading consumes the event: a reported change is written back to the register, so two callers
// polling the same adapter would take changes from each other.
bool _KopKorrHasLinkChanged(KOP_ADAPTER_HANDLE handle);
uint32_t _KopKorrGetFlowControlPauseTime(KOP_ADAPTER_HANDLE handle, uint32_t* pause_time);
uint32_t _KopKorrSetFlowControlPauseTime(KOP_ADAPTER_HANDLE handle, uint16_t pause_time);
uint32_t _KopKorrSetLoopbackMode(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings);
// Null settings mean the adapter's stored ones. _KopKorrSetLoopbackMode and
// _KopKorrForceSpeedDuplex read through the pointer at once and need a real one.
uint32_t _KopKorrSetupLink(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings);
uint32_t _KopKorrForceSpeedDuplex(KOP_ADAPTER_HANDLE handle, KOP_LINK_SETTINGS* settings);

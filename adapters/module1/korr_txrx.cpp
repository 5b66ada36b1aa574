// Fast Ethernet: the system control block, the command unit and its commands, start and stop, the
// command ring and the receive area in device memory, frames and the statistics dump.
#include <algorithm>
#include <cstring>

#include "korr_i.h"
#include "kopmemory.h"

namespace {

// Drives the controller through two rings in device memory: command blocks that carry frames and
// settings, and receive descriptors that it fills. Start resets the hardware if needed, rebuilds
// both rings, starts the command unit on a first block, then queues the MAC address and the
// configuration. From then on _KopKorrExecuteCb takes commands and frames alike, lets a setup
// function fill the next block and resumes the unit. CommandToSend and CommandToCleanUp bound the
// blocks in use; NextReceive marks the next descriptor to read. The command ring must be allocated
// before start, or the first block fails.
constexpr const char* kKorrTxrxFile = "korr_txrx.cpp";
constexpr uint32_t kKorrDebugCu = 0x20;
constexpr uint32_t kKorrDebugStart = 0x800;
constexpr uint32_t kKorrDebugAlloc = 0xA00000;
constexpr uint32_t kKorrDebugStats = 0x200000;
constexpr uint32_t kKorrScbPolls = 100;

KOP_ADAPTER_STRUCTURE* KorrTxrxRecord(KOP_ADAPTER_HANDLE handle) { return KopGetAdapterStructure(handle); }

// The controller takes 32-bit physical addresses: a block above 4 GiB cannot be handed to it.
bool KorrFitsController(uint64_t physical, uint32_t bytes) { return physical + bytes - 1 <= 0xFFFFFFFFull; }

// Returns a zeroed block that the controller can address, or null with nothing left allocated. The
// physical address may have been written even when the result is null, so callers test the
// pointer.
uint8_t* KorrAllocateBlock(KOP_ADAPTER_HANDLE handle, uint32_t bytes, uint32_t alignment, uint64_t* physical) {
    auto* block =
        static_cast<uint8_t*>(KopAllocateDeviceDmaMemory(handle, bytes, alignment, physical, kKorrTxrxFile, __LINE__));
    if (block == nullptr) return nullptr;
    // The test is on the last byte: 4096 bytes at 0xFFFFF000 end at 0xFFFFFFFF and pass, while the
    // same block at 0x100000000 is given back.
    if (!KorrFitsController(*physical, bytes)) {
        KopFreeDeviceDmaMemory(handle, block, kKorrTxrxFile, __LINE__);
        return nullptr;
    }
    KopKMemset(block, 0, bytes);
    return block;
}

// The controller clears the command byte once it has taken a command, so zero means that the next
// one may be written. The byte starts as 0xFF on each pass, which makes a read that delivers
// nothing count as busy. The wait gives up after 100 polls 5 microseconds apart, about 500
// microseconds plus the reads.
bool KorrWaitCommandAccepted(KOP_ADAPTER_HANDLE handle) {
    for (uint32_t i = 0; i < kKorrScbPolls; ++i) {
        uint8_t command = 0xFF;
        _KopKorrRead8(handle, KORR_SCB_COMMAND, &command);
        if (command == 0) return true;
        KopDelayMicroseconds(5);
    }
    return false;
}

// Blocks in device memory are read through KopKtoUMemcpy and written through KopUtoKMemcpy, not by
// following the block pointer; code that changes one edits a host copy and writes it back. For the
// status the head of the block is enough.
uint16_t KorrBlockStatus(const uint8_t* block) {
    KopKorrBlockHead head{};
    KopKtoUMemcpy(&head, block, sizeof(head));
    return head.Status;
}

}  // namespace

// ---- system control block ----

uint32_t _KopKorrIssueScbCommand(KOP_ADAPTER_HANDLE handle, uint8_t command, uint32_t pointer) {
    // Success means that the command byte was written, not that the controller has carried the
    // command out; a caller that needs the effect waits and reads the status byte, as
    // _KopKorrSetReceiveUnit does.
    if (!KorrWaitCommandAccepted(handle)) {
        KopDebugPrint(kKorrDebugCu, "Command failed and timed out (this should not happen)\n");
        return KOP_TIMEOUT_ERROR;
    }
    // The pointer goes first because writing the command byte sets the controller off, and it
    // would otherwise work with the previous pointer. The wait above keeps the pointer from
    // changing under a command not yet accepted. A pointer of 0 stands for a command without an
    // operand and leaves the register as it is.
    if (pointer != 0) _KopKorrWrite32(handle, KORR_SCB_GENERAL_POINTER, pointer);
    _KopKorrWrite8(handle, KORR_SCB_COMMAND, command);
    return KOP_SUCCESS;
}

// ---- command blocks ----

uint32_t _KopKorrSetupConfigureCb(KOP_ADAPTER_HANDLE handle, uint8_t* block, const uint8_t*, uint32_t) {
    // Setup functions fill a host copy of the block; _KopKorrExecuteCb writes it back and adds the
    // suspend flag. This one takes its bytes from ConfigurationByteMap, so a caller changes the
    // map first and passes no data.
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    auto* head = reinterpret_cast<KopKorrBlockHead*>(block);
    head->Command = KORR_CB_CONFIGURE;
    std::memcpy(block + sizeof(KopKorrBlockHead), s->ConfigurationByteMap, KORR_CONFIG_BYTES);
    // PauseTime follows byte 16 of the map being sent; with the default map that is 0.
    s->PauseTime = s->ConfigurationByteMap[16];
    return KOP_SUCCESS;
}

// The address must be six readable bytes, as the length argument is not looked at.
uint32_t _KopKorrSetupMacAddress(KOP_ADAPTER_HANDLE handle, uint8_t* block, const uint8_t* data, uint32_t) {
    if (_KopKorrGetFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    auto* head = reinterpret_cast<KopKorrBlockHead*>(block);
    head->Command = KORR_CB_INDIVIDUAL_ADDRESS;
    std::memcpy(block + sizeof(KopKorrBlockHead), data, 6);
    return KOP_SUCCESS;
}

// The block carries only the end-of-list mark. That ends the unit's walk along the ring, so the
// next command needs a new start from _KopKorrIssueFirstCb instead of a resume.
uint32_t _KopKorrDisableCommandUnit(KOP_ADAPTER_HANDLE, uint8_t* block, const uint8_t*, uint32_t) {
    reinterpret_cast<KopKorrBlockHead*>(block)->Command = KORR_CB_END_OF_LIST;
    return KOP_SUCCESS;
}

// The frame bytes sit directly behind the block's header, without separate buffer descriptors. A
// frame that is too long is cut to KORR_MAX_FRAME and still queued; the size error only reports
// the cut. Null data leaves the bytes already in the block. The family state must exist, which
// _KopKorrExecuteCb has checked.
uint32_t _KopKorrTransmitFrame(KOP_ADAPTER_HANDLE handle, uint8_t* block, const uint8_t* data, uint32_t length) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    const uint32_t bytes = std::min(length, KORR_MAX_FRAME);
    auto* cb = reinterpret_cast<KopKorrTransmitBlock*>(block);
    cb->Head.Status = 0;
    cb->Head.Command = KORR_CB_TRANSMIT;
    cb->BufferDescriptors = 0xFFFFFFFF;
    // Bit 15 is set beside the length: 1000 bytes is 0x03E8 and gives 0x83E8. Threshold is the
    // length in whole 8-byte units, here 125, so lengths up to 2047 fit in its one byte.
    cb->ByteCount = static_cast<uint16_t>(bytes | 0x8000);
    cb->Threshold = static_cast<uint8_t>(bytes / 8);
    cb->BufferCount = 1;
    if (data != nullptr) std::memcpy(block + sizeof(KopKorrTransmitBlock), data, bytes);
    // CommandToSend is still the entry being filled, as _KopKorrExecuteCb moves it on only after
    // setup. The count stays in the entry until the block is reclaimed and is then added to the
    // sent bytes.
    s->CommandToSend->ByteCount = bytes;
    return length > KORR_MAX_FRAME ? KOP_PACKET_SIZE_TOO_LARGE_ADAPTER : KOP_SUCCESS;
}

// Queues one block on a running unit. The setup function fills a host copy of the block at
// CommandToSend; the new block becomes the stopping point, the old stopping point is released, and
// a resume lets the controller go on into the new one. Success says that the resume was written,
// not that the block has run.
uint32_t _KopKorrExecuteCb(KOP_ADAPTER_HANDLE handle, const uint8_t* data, uint32_t length,
                           KopKorrSetupFunction setup) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (s->CommandUnitRunning == 0 || s->CommandRing == nullptr) {
        KopDebugPrint(kKorrDebugCu, "_KopKorrExecuteCb: Command issued when cmd unit not running\n");
        return KOP_ADAPTER_START_REQUIRED_OPERATION;
    }
    const bool transmit = setup == _KopKorrTransmitFrame;
    uint32_t free_blocks = 0;
    // Counting also reclaims completed blocks, so the figure is up to date when it is tested.
    _KopKorrGetTransmitResourceCountOnQueue(handle, 0, &free_blocks);
    // Frames need three free blocks and other commands two, which keeps room for a control
    // command, such as the disable block, when frames have filled the ring. With eight blocks and
    // nothing completing, a frame is refused once five are in use and two are free; one more
    // control command may then bring the free blocks down to one.
    if (free_blocks < (transmit ? 3u : 2u)) {
        if (!transmit)
            KopDebugPrint(kKorrDebugCu, "_KopKorrExecuteCb: No resources - ResourceCount = %d\n", free_blocks);
        return KOP_RESOURCE_UNAVAILABLE;
    }
    auto* current = static_cast<uint8_t*>(KopAllocateMemory(KORR_CB_BYTES, kKorrTxrxFile, __LINE__));
    auto* previous = static_cast<uint8_t*>(KopAllocateMemory(KORR_CB_BYTES, kKorrTxrxFile, __LINE__));
    if (current == nullptr || previous == nullptr) {
        KopDebugPrint(kKorrDebugAlloc, "_KopKorrExecuteCb: Memory allocation failed\n");
        if (current != nullptr) KopFreeMemory(current, kKorrTxrxFile, __LINE__);
        if (previous != nullptr) KopFreeMemory(previous, kKorrTxrxFile, __LINE__);
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    KopKorrCommandEntry* entry = s->CommandToSend;
    // Cleared before setup runs, because the transmit setup stores its own count here. Other
    // commands leave it at 0 and add nothing to the sent bytes.
    entry->ByteCount = 0;
    // The copy starts from the block's present content so that its link to the next block
    // survives; the setup functions do not write the link.
    KopKtoUMemcpy(current, entry->Block, KORR_CB_BYTES);
    const uint32_t setup_status = setup(handle, current, data, length);
    // The new block must carry the suspend flag in device memory before the previous block loses
    // its own. In the other order the controller could run on into a block that is not filled yet
    // and beyond it.
    reinterpret_cast<KopKorrBlockHead*>(current)->Command |= KORR_CB_SUSPEND;
    KopUtoKMemcpy(entry->Block, current, KORR_CB_BYTES);

    // The previous block is where the unit stops. With its suspend flag gone, the resume carries
    // on along the link into the new block.
    KopKtoUMemcpy(previous, entry->Previous->Block, KORR_CB_BYTES);
    reinterpret_cast<KopKorrBlockHead*>(previous)->Command &= static_cast<uint16_t>(~KORR_CB_SUSPEND);
    KopUtoKMemcpy(entry->Previous->Block, previous, KORR_CB_BYTES);

    uint32_t status = KOP_SUCCESS;
    if (!KorrWaitCommandAccepted(handle)) {
        KopDebugPrint(kKorrDebugCu, "Command failed and timed out (this should not happen)\n");
        status = KOP_TIMEOUT_ERROR;
    } else {
        _KopKorrWrite8(handle, KORR_SCB_COMMAND, KORR_CU_RESUME);
    }
    // Moved on even after a timeout: the block is already part of the chain, since the one before
    // it no longer suspends, and must not be filled a second time.
    s->CommandToSend = entry->Next;
    KopFreeMemory(current, kKorrTxrxFile, __LINE__);
    KopFreeMemory(previous, kKorrTxrxFile, __LINE__);
    // Of the setup results only the cut frame is passed on, and a timeout outranks it.
    if (status == KOP_SUCCESS && transmit && setup_status == KOP_PACKET_SIZE_TOO_LARGE_ADAPTER) status = setup_status;
    return status;
}

uint32_t _KopKorrIssueFirstCb(KOP_ADAPTER_HANDLE handle) {
    // Gives the unit a block that does nothing but suspend, so that it waits at a known place and
    // _KopKorrExecuteCb can extend the chain behind it with a resume. The start names the address
    // of CommandToSend rather than the ring's first block, so it also works after a disable in
    // mid-ring.
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    uint32_t free_blocks = 0;
    _KopKorrGetTransmitResourceCountOnQueue(handle, 0, &free_blocks);
    // One block is used here and another has to stay free, since CommandToSend must not catch up
    // with the clean-up end: equal pointers mean an empty ring.
    if (s->CommandRing == nullptr || free_blocks < 2) {
        KopDebugPrint(kKorrDebugStart, "_KopKorrExecuteCb: ResourceCount = %d\n", free_blocks);
        return KOP_RESOURCE_UNAVAILABLE;
    }
    auto* buffer = static_cast<uint8_t*>(KopAllocateMemory(KORR_CB_BYTES, kKorrTxrxFile, __LINE__));
    if (buffer == nullptr) {
        KopDebugPrint(kKorrDebugAlloc, "_KopKorrExecuteCb: Failed to allocate memory\n");
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    KopKorrCommandEntry* entry = s->CommandToSend;
    KopKtoUMemcpy(buffer, entry->Block, KORR_CB_BYTES);
    reinterpret_cast<KopKorrBlockHead*>(buffer)->Command = KORR_CB_SUSPEND;
    KopUtoKMemcpy(entry->Block, buffer, KORR_CB_BYTES);
    KopFreeMemory(buffer, kKorrTxrxFile, __LINE__);
    // A start the controller never took leaves the unit idle: counting it as running would let the
    // next commands link behind a chain nobody executes.
    const uint32_t status = _KopKorrIssueScbCommand(handle, KORR_CU_START, static_cast<uint32_t>(entry->Physical));
    if (status != KOP_SUCCESS) return status;
    s->CommandToSend = entry->Next;
    s->CommandUnitRunning = 1;
    return KOP_SUCCESS;
}

// ---- configuration byte map ----

void _KopKorrSetupDefaultConfigurationByteMap(KOP_ADAPTER_HANDLE handle) {
    // Fills only the host copy; the controller sees it when a configure block is queued. Bytes
    // after the 22 defaults are zero, and MAC types above 0x10007 differ in byte 0 alone. Start
    // calls this before it configures, so a map set earlier does not outlive a stop and a new
    // start.
    KOP_ADAPTER_STRUCTURE* a = KorrTxrxRecord(handle);
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (a == nullptr || s == nullptr) return;
    static constexpr uint8_t kDefaults[22] = {0x16, 0x08, 0x00, 0x00, 0x00, 0x00, 0x32, 0x07, 0x01, 0x00, 0x2B,
                                              0x00, 0x60, 0x00, 0xF2, 0x49, 0x00, 0x40, 0xF2, 0x80, 0x3F, 0x05};
    std::memset(s->ConfigurationByteMap, 0, KORR_CONFIG_BYTES);
    std::memcpy(s->ConfigurationByteMap, kDefaults, sizeof(kDefaults));
    if (a->MacType > 0x10007) s->ConfigurationByteMap[0] = 0x18;
}

void _KopKorrPrintConfigurationByteMap(KOP_ADAPTER_HANDLE handle) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr || !KopIsDebugPrintEnabled(0x1800)) return;
    KopDebugPrint(0x1800, "Printing configuration byte map\n");
    // Four rows of eight bytes, labelled 0x00, 0x08, 0x10 and 0x18. The conditions on the position
    // end a row if snprintf fails or its text would pass the end of the buffer.
    for (uint32_t line = 0; line < 4; ++line) {
        char text[64];
        int at = std::snprintf(text, sizeof(text), "0x%02X: ", line * 8);
        for (uint32_t i = 0; i < 8 && at > 0 && at < static_cast<int>(sizeof(text)); ++i) {
            at += std::snprintf(text + at, sizeof(text) - static_cast<size_t>(at), "%02X ",
                                s->ConfigurationByteMap[line * 8 + i]);
        }
        KopDebugPrint(0x1800, "%s\n", text);
    }
}

uint32_t _KopKorrSetConfigurationByteMap(KOP_ADAPTER_HANDLE handle, uint8_t* map, uint32_t* length) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (length == nullptr) return KOP_INVALID_PARAMETER;
    // A short length is answered with the size needed. This comes before the test of the map, so a
    // caller may ask for the size with a null map and a length of 0.
    if (*length < KORR_CONFIG_BYTES) {
        *length = KORR_CONFIG_BYTES;
        return KOP_NOT_ENOUGH_SPACE;
    }
    if (map == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The setup function reads the map from the state, so it has to be stored before the command
    // is queued; that is also why the command passes no data.
    std::memcpy(s->ConfigurationByteMap, map, KORR_CONFIG_BYTES);
    KopDebugPrint(0x200, "_KopKorrSetConfigurationByteMap: issuing configure command\n");
    return _KopKorrExecuteCb(handle, nullptr, 0, _KopKorrSetupConfigureCb);
}

// Returns the map held in the state, the one that the next configure block would carry; nothing is
// read from the controller. The size can be asked for as in the set call.
uint32_t _KopKorrGetConfigurationByteMap(KOP_ADAPTER_HANDLE handle, uint8_t* map, uint32_t* length) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (length == nullptr) return KOP_INVALID_PARAMETER;
    if (*length < KORR_CONFIG_BYTES) {
        *length = KORR_CONFIG_BYTES;
        return KOP_NOT_ENOUGH_SPACE;
    }
    if (map == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    std::memcpy(map, s->ConfigurationByteMap, KORR_CONFIG_BYTES);
    return KOP_SUCCESS;
}

// ---- start, stop, hardware reset, interrupts ----

uint32_t _KopKorrStartAdapter(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(0x10800, "Entering KopKorrStartAdapter\n");
    if (KorrTxrxRecord(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return KOP_SUCCESS;
    // A second call while started returns at once and leaves the rings alone. This matters because
    // the set-up below would wipe blocks that the controller may still be working on. The receive
    // unit is not turned on here; that is left to _KopKorrSetReceiveUnit.
    if (s->AdapterStarted != 0) return KOP_SUCCESS;
    _KopKorrSetupDefaultConfigurationByteMap(handle);
    // Stop leaves HardwareResetDone set, so a later start skips the reset unless the flag has been
    // cleared in between.
    if (s->HardwareResetDone == 0) _KopKorrHardwareReset(handle);
    KopDebugPrint(kKorrDebugStart, "Setup transmit and receive structures\n");
    _KopKorrSetupTransmitStructures(handle);
    _KopKorrSetupReceiveStructures(handle);

    uint32_t status = KOP_SUCCESS;
    uint8_t scb = 0;
    _KopKorrRead8(handle, KORR_SCB_STATUS, &scb);
    // The command unit's state is in the top two bits, so a value below 64 means idle: 0x10 is
    // idle, 0x40 is not. A unit that is not idle gets no first block.
    if (scb < 64) {
        KopDebugPrint(kKorrDebugStart, "Command unit is idle, issue first CB\n");
        status = _KopKorrIssueFirstCb(handle);
        if (status != KOP_SUCCESS) {
            // The adapter counts as started all the same: a second start does nothing.
            KopDebugPrint(kKorrDebugStart, "_KopKorrIssueFirstCb failed.\n");
            s->AdapterStarted = 1;
            KopDebugPrint(kKorrDebugStart, "Clearing adapter stats\n");
            _KopKorrClearAdapterStatistics(handle);
            return status;
        }
    }
    KopDebugPrint(kKorrDebugStart, "Reading MAC address\n");
    uint8_t mac[6] = {};
    status = KopReadAdapterMacAddress(handle, mac);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kKorrDebugStart, "KopKorrStartAdapter: KopReadAdapterMacAddress failed.\n");
    } else {
        // The address goes in before the configuration, and each step runs only if the one before
        // succeeded. Both are ordinary commands on the ring, so they depend on the first block
        // having set CommandUnitRunning.
        status = _KopKorrExecuteCb(handle, mac, sizeof(mac), _KopKorrSetupMacAddress);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kKorrDebugStart, "_KopKorrSetupMacAddress failed.\n");
        } else {
            status = _KopKorrExecuteCb(handle, nullptr, 0, _KopKorrSetupConfigureCb);
        }
    }
    // Set before the counters are cleared, because _KopKorrGetAdapterStatistics takes a dump only
    // from a started adapter. A failed address or configure command also leaves the adapter
    // counted as started.
    s->AdapterStarted = 1;
    KopDebugPrint(kKorrDebugStart, "Clearing adapter stats\n");
    _KopKorrClearAdapterStatistics(handle);
    return status;
}

uint32_t _KopKorrStopAdapter(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(0x10800, "Entering KopKorrStopAdapter\n");
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KopDebugPrint(kKorrDebugStart, "Updating stats one last time\n");
    // The last dump has to be taken while AdapterStarted is still set; afterwards the controller's
    // counters would not be fetched.
    _KopKorrUpdateTxRxStatistics(handle, 1, 1);
    KopDebugPrint(kKorrDebugStart, "Disabling transmitter, receiver, and interrupts\n");
    // The transmit unit is stopped by queueing a block, which needs CommandUnitRunning still set,
    // so the flags are cleared only at the end. They are cleared whether or not a unit obeyed. The
    // rings stay allocated for the next start.
    _KopKorrSetReceiveUnit(handle, 0);
    _KopKorrSetTransmitUnit(handle, 0);
    uint8_t control = 0;
    _KopKorrRead8(handle, KORR_SCB_INTERRUPT_CONTROL, &control);
    _KopKorrWrite8(handle, KORR_SCB_INTERRUPT_CONTROL, static_cast<uint8_t>(control | 1));
    s->CommandUnitRunning = 0;
    s->AdapterStarted = 0;
    s->ReceiveUnitEnabled = 0;
    return KOP_SUCCESS;
}

void _KopKorrHardwareReset(KOP_ADAPTER_HANDLE handle) {
    KOP_ADAPTER_STRUCTURE* a = KorrTxrxRecord(handle);
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (a == nullptr || s == nullptr) return;
    KopDebugPrint(kKorrDebugStart, "Resetting the hardware\n");
    uint32_t phy_id = 0;
    _KopKorrGetPhyId(handle, &phy_id);
    // Only this kind of PHY is pulsed through bit 3 of the general control byte: set for 100 ms,
    // cleared, then another 100 ms before the PHY is written to. Starting from the value read
    // keeps the other bits.
    if (_KopKorrIsPhyKindA(phy_id)) {
        uint8_t control = 0;
        _KopKorrRead8(handle, KORR_GENERAL_CONTROL, &control);
        _KopKorrWrite8(handle, KORR_GENERAL_CONTROL, static_cast<uint8_t>(control | 0x08));
        KopDelayMilliseconds(100);
        _KopKorrWrite8(handle, KORR_GENERAL_CONTROL, static_cast<uint8_t>(control & ~0x08));
        KopDelayMilliseconds(100);
    }
    KopDebugPrint(kKorrDebugStart, "Resetting the PHY\n");
    _KopKorrWritePhyRegister16(handle, 0, 0x9000);
    KopDebugPrint(kKorrDebugStart, "Put CU and RU into selective reset\n");
    // The two units are reset first, then the controller as a whole, with 20 microseconds after
    // each port command before the next access. The bases and the interrupt mask have to be set up
    // again below because the software reset does not keep them.
    _KopKorrWrite32(handle, KORR_PORT, KORR_PORT_SELECTIVE_RESET);
    KopDelayMicroseconds(20);
    KopDebugPrint(kKorrDebugStart, "Write the software reset port command to CSR register\n");
    _KopKorrWrite32(handle, KORR_PORT, KORR_PORT_SOFTWARE_RESET);
    KopDelayMicroseconds(20);
    KopDebugPrint(kKorrDebugStart, "Issue CUC load base and RUC load base commands\n");
    // Ring links and start pointers are full 32-bit physical addresses, so they are right only
    // while both bases are 0. A timeout is printed and the reset goes on.
    for (uint8_t command : {KORR_CU_LOAD_BASE, KORR_RU_LOAD_BASE}) {
        if (KorrWaitCommandAccepted(handle)) {
            _KopKorrWrite8(handle, KORR_SCB_COMMAND, command);
        } else {
            KopDebugPrint(kKorrDebugCu, "Command failed and timed out (this should not happen)\n");
        }
    }
    KopDebugPrint(kKorrDebugStart, "Setup MDI/MDI-X mode\n");
    // Bit 7 of PHY register 28 is taken from bit 7 of EEPROM word 3 and the other bits are kept:
    // 0x0041 with word 3 at 0x0080 becomes 0x00C1.
    if (a->Ids.RevisionId >= 15) {
        uint16_t word3 = 0;
        uint16_t reg28 = 0;
        KopReadEeprom16(handle, 3, &word3);
        _KopKorrReadPhyRegister16(handle, 28, &reg28);
        reg28 = static_cast<uint16_t>((reg28 & ~0x80) | (word3 & 0x80));
        _KopKorrWritePhyRegister16(handle, 28, reg28);
    }
    KopDebugPrint(kKorrDebugStart, "Mask off interrupts - they were enabled after reset\n");
    // Bit 0 set masks the interrupts; reading the byte first keeps its other bits.
    uint8_t control = 0;
    _KopKorrRead8(handle, KORR_SCB_INTERRUPT_CONTROL, &control);
    _KopKorrWrite8(handle, KORR_SCB_INTERRUPT_CONTROL, static_cast<uint8_t>(control | 1));
    s->LoopbackMode = 0;
    s->HardwareResetDone = 1;
}

// The register bit is a mask, so its sense is the reverse of the argument: a control byte of 0x01
// becomes 0x00 on enable and goes back to 0x01 on disable.
uint32_t _KopKorrSetInterrupts(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    if (_KopKorrGetFamilyState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint8_t control = 0;
    _KopKorrRead8(handle, KORR_SCB_INTERRUPT_CONTROL, &control);
    control = enable != 0 ? static_cast<uint8_t>(control & ~1) : static_cast<uint8_t>(control | 1);
    return _KopKorrWrite8(handle, KORR_SCB_INTERRUPT_CONTROL, control);
}

// Any set bit of the status byte counts as pending. Nothing is acknowledged here, so clearing the
// interrupt is left to the caller.
bool _KopKorrIsInterruptPending(KOP_ADAPTER_HANDLE handle) {
    KopDelayMicroseconds(20);
    uint8_t pending = 0;
    _KopKorrRead8(handle, KORR_SCB_INTERRUPT_STATUS, &pending);
    return pending != 0;
}

namespace {

// Idle means that the top two bits of the status byte are clear, the same test as the comparison
// with 64 at start. The wait gives up after 100 polls 100 microseconds apart, about 10 ms.
bool KorrWaitCommandUnitIdle(KOP_ADAPTER_HANDLE handle) {
    for (uint32_t i = 0; i < 100; ++i) {
        uint8_t scb = 0xFF;
        _KopKorrRead8(handle, KORR_SCB_STATUS, &scb);
        if ((scb & 0xC0) == 0) return true;
        KopDelayMicroseconds(100);
    }
    return false;
}

}  // namespace

// Lets the command unit go idle before the bit changes, but writes even if the wait runs out, so
// the call takes about 10 ms at worst. If the bit is already set there is neither a wait nor a
// write.
void _KopKorrSetControlByteBit2(KOP_ADAPTER_HANDLE handle) {
    uint8_t control = 0;
    _KopKorrRead8(handle, KORR_GENERAL_CONTROL, &control);
    if ((control & 0x04) != 0) return;
    KorrWaitCommandUnitIdle(handle);
    _KopKorrWrite8(handle, KORR_GENERAL_CONTROL, static_cast<uint8_t>(control | 0x04));
}

// The counterpart of the set call, with the same early exit and the same bounded wait; the other
// seven bits are written back as read.
void _KopKorrClearControlByteBit2(KOP_ADAPTER_HANDLE handle) {
    uint8_t control = 0;
    _KopKorrRead8(handle, KORR_GENERAL_CONTROL, &control);
    if ((control & 0x04) == 0) return;
    KorrWaitCommandUnitIdle(handle);
    _KopKorrWrite8(handle, KORR_GENERAL_CONTROL, static_cast<uint8_t>(control & ~0x04));
}

// Polls up to 1000 times in steps of 10 microseconds, about 10 ms in all. The status starts at 0
// on each pass, so a read that delivers nothing counts as the bit not being set.
bool _KopKorrWaitForGeneralStatusBit6(KOP_ADAPTER_HANDLE handle) {
    for (uint32_t i = 0; i < 1000; ++i) {
        uint8_t status = 0;
        _KopKorrRead8(handle, KORR_GENERAL_STATUS, &status);
        if ((status & 0x40) != 0) return true;
        KopDelayMicroseconds(10);
    }
    return false;
}

// ---- rings ----

namespace {

// A zeroed ring of count entries linked both ways in a circle; null when count is out of reach or
// memory runs out.
template <typename Entry>
Entry* KorrAllocateRing(uint32_t count) {
    // The bound keeps the size product below within 32 bits for entries smaller than 64 KiB. A
    // count of 0 has been replaced before this point, as both callers go through KorrRingCount.
    if (count > 0x10000) return nullptr;
    auto* ring =
        static_cast<Entry*>(KopAllocateMemory(count * static_cast<uint32_t>(sizeof(Entry)), kKorrTxrxFile, __LINE__));
    if (ring == nullptr) return nullptr;
    std::memset(static_cast<void*>(ring), 0, count * sizeof(Entry));
    for (uint32_t i = 0; i < count; ++i) {
        // With four entries, entry 3 links on to entry 0, and entry 0 links back to (0 + 4 - 1) %
        // 4 = 3. Adding count before subtracting keeps the unsigned sum from wrapping below zero.
        ring[i].Next = &ring[(i + 1) % count];
        ring[i].Previous = &ring[(i + count - 1) % count];
    }
    return ring;
}

// Both 0 and 0xFFFFFFFF ask for the default size; other counts are passed on as they are, to be
// bounded by KorrAllocateRing.
uint32_t KorrRingCount(uint32_t count, uint32_t fallback) {
    return count == 0 || count == 0xFFFFFFFF ? fallback : count;
}

}  // namespace

uint32_t _KopKorrAllocateReceiveResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // An existing ring is freed and replaced, so entry pointers taken from it are no longer valid
    // after this call.
    if (s->ReceiveRing != nullptr) _KopKorrFreeReceiveResources(handle);
    count = KorrRingCount(count, KORR_DEFAULT_RFDS);
    auto* ring = KorrAllocateRing<KopKorrReceiveEntry>(count);
    if (ring == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    KopDebugPrint(kKorrDebugStats, "Allocating %d receive resources\n", count);
    // Ring and count are stored before the descriptors are allocated so that the free call can
    // undo a partial result: entries not reached yet are still zero and are skipped. NextReceive
    // is set only once all descriptors exist, and the receive calls test it.
    s->ReceiveRing = ring;
    s->ReceiveCount = count;
    for (uint32_t i = 0; i < count; ++i) {
        ring[i].Rfd = KorrAllocateBlock(handle, KORR_RFD_BYTES, 4096, &ring[i].Physical);
        if (ring[i].Rfd == nullptr) {
            KopDebugPrint(kKorrDebugStats, "RX resource allocation failed.\n");
            _KopKorrFreeReceiveResources(handle);
            return KOP_RESOURCE_ALLOCATION_FAILED;
        }
    }
    s->NextReceive = ring;
    KopDebugPrint(kKorrDebugStats, "RX descriptor ring at physical addr: 0x%08X'%08X\n",
                  static_cast<uint32_t>(ring[0].Physical >> 32), static_cast<uint32_t>(ring[0].Physical));
    return KOP_SUCCESS;
}

uint32_t _KopKorrAllocateTransmitResources(KOP_ADAPTER_HANDLE handle, uint32_t count, uint32_t) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (s->CommandRing != nullptr) _KopKorrFreeTransmitResources(handle);
    count = KorrRingCount(count, KORR_DEFAULT_CBS);
    auto* ring = KorrAllocateRing<KopKorrCommandEntry>(count);
    if (ring == nullptr) return KOP_RESOURCE_ALLOCATION_FAILED;
    KopDebugPrint(kKorrDebugStats, "Allocating %d command block descriptors\n", count);
    s->CommandRing = ring;
    s->CommandCount = count;
    for (uint32_t i = 0; i < count; ++i) {
        ring[i].Block = KorrAllocateBlock(handle, KORR_CB_BYTES, 4096, &ring[i].Physical);
        // Block is device memory that the controller reads; Data is a host buffer of the same
        // size, where _KopKorrLoadPackets puts packets until _KopKorrTransmitPackets sends them.
        // If either is missing the whole ring is undone.
        ring[i].Data = static_cast<uint8_t*>(KopAllocateMemory(KORR_CB_BYTES, kKorrTxrxFile, __LINE__));
        if (ring[i].Block == nullptr || ring[i].Data == nullptr) {
            KopDebugPrint(kKorrDebugStats, "CB resource allocation failed.\n");
            _KopKorrFreeTransmitResources(handle);
            return KOP_RESOURCE_ALLOCATION_FAILED;
        }
    }
    s->CommandToSend = ring;
    s->CommandToCleanUp = ring;
    KopDebugPrint(kKorrDebugStats, "CB descriptor ring at physical addr: 0x%08X'%08X\n",
                  static_cast<uint32_t>(ring[0].Physical >> 32), static_cast<uint32_t>(ring[0].Physical));
    return KOP_SUCCESS;
}

uint32_t _KopKorrFreeReceiveResources(KOP_ADAPTER_HANDLE handle) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) {
        KopDebugPrint(0x400, "_KopKorrFreeReceiveResources: Handle is not valid\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    if (s->ReceiveRing == nullptr) return KOP_SUCCESS;
    // The descriptors go before the ring because their pointers are kept in its entries. The
    // receive unit is not stopped here, so that has to happen before the call.
    for (uint32_t i = 0; i < s->ReceiveCount; ++i) {
        if (s->ReceiveRing[i].Rfd != nullptr)
            KopFreeDeviceDmaMemory(handle, s->ReceiveRing[i].Rfd, kKorrTxrxFile, __LINE__);
    }
    KopDebugPrint(0x400, "_KopKorrFreeReceiveResources: freeing virtual memory.\n");
    KopFreeMemory(s->ReceiveRing, kKorrTxrxFile, __LINE__);
    s->ReceiveRing = nullptr;
    s->NextReceive = nullptr;
    s->ReceiveCount = 0;
    return KOP_SUCCESS;
}

uint32_t _KopKorrFreeTransmitResources(KOP_ADAPTER_HANDLE handle) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) {
        KopDebugPrint(0x400, "_KopKorrFreeTransmitResources: Handle is not valid\n");
        return KOP_ADAPTER_HANDLE_INVALID;
    }
    if (s->CommandRing == nullptr) return KOP_SUCCESS;
    for (uint32_t i = 0; i < s->CommandCount; ++i) {
        if (s->CommandRing[i].Block != nullptr) {
            KopFreeDeviceDmaMemory(handle, s->CommandRing[i].Block, kKorrTxrxFile, __LINE__);
        }
        if (s->CommandRing[i].Data != nullptr) KopFreeMemory(s->CommandRing[i].Data, kKorrTxrxFile, __LINE__);
    }
    KopDebugPrint(0x400, "_KopKorrFreeTransmitResources: freeing virtual memory.\n");
    KopFreeMemory(s->CommandRing, kKorrTxrxFile, __LINE__);
    s->CommandRing = nullptr;
    s->CommandToSend = nullptr;
    s->CommandToCleanUp = nullptr;
    s->CommandCount = 0;
    // With the ring gone the unit no longer counts as running, so later commands are refused
    // instead of following a null CommandToSend.
    s->CommandUnitRunning = 0;
    return KOP_SUCCESS;
}

void _KopKorrSetupTransmitStructures(KOP_ADAPTER_HANDLE handle) {
    // Rebuilds the blocks from nothing: linked in a circle by physical address, with no command,
    // and with both pointers at the first entry, which makes the ring empty. Commands still
    // waiting in it are dropped, while the packets in the Data buffers are kept.
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr || s->CommandRing == nullptr) return;
    KopKorrTransmitBlock cb{};
    for (uint32_t i = 0; i < s->CommandCount; ++i) {
        KopKorrCommandEntry& e = s->CommandRing[i];
        cb = KopKorrTransmitBlock{};
        // The link takes the low 32 bits of the address. Nothing is lost by that, as
        // KorrAllocateBlock accepts only blocks below 4 GiB.
        cb.Head.Link = static_cast<uint32_t>(e.Next->Physical);
        cb.BufferDescriptors = 0xFFFFFFFF;
        cb.ByteCount = 0x8000;
        KopKMemset(e.Block, 0, KORR_CB_BYTES);
        KopUtoKMemcpy(e.Block, &cb, sizeof(cb));
        e.ByteCount = 0;
    }
    s->CommandToSend = s->CommandRing;
    s->CommandToCleanUp = s->CommandRing;
    KopDebugPrint(kKorrDebugCu, "Tx pointers: CbToSend=%p, CbToCleanUp=%p\n", static_cast<void*>(s->CommandToSend),
                  static_cast<void*>(s->CommandToCleanUp));
}

void _KopKorrSetupReceiveStructures(KOP_ADAPTER_HANDLE handle) {
    KopDebugPrint(0x10000, "Entering _KopKorrSetupReceiveStructures\n");
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr || s->ReceiveRing == nullptr) return;
    for (uint32_t i = 0; i < s->ReceiveCount; ++i) {
        KopKorrReceiveEntry& e = s->ReceiveRing[i];
        KopKorrRfdHead rfd{};
        rfd.Head.Link = static_cast<uint32_t>(e.Next->Physical);
        // The descriptors form a circle, but the last one carries the end-of-list mark, so the
        // controller stops there instead of writing over unread frames. With three entries that is
        // entry 2; _KopKorrReturnRfdToRfa moves the mark on as frames are read.
        rfd.Head.Command = e.Next == s->ReceiveRing ? KORR_CB_END_OF_LIST : 0;
        rfd.BufferDescriptors = 0xFFFFFFFF;
        rfd.Size = KORR_RFD_DATA_BYTES;
        KopKMemset(e.Rfd, 0, KORR_RFD_BYTES);
        KopUtoKMemcpy(e.Rfd, &rfd, sizeof(rfd));
    }
    s->NextReceive = s->ReceiveRing;
}

// ---- units ----

uint32_t _KopKorrSetReceiveUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // A request for the state already recorded sends nothing. Otherwise the command is sent, given
    // 10 ms and judged by the unit's status bits; ReceiveUnitEnabled changes only when they agree,
    // so a failed attempt can be repeated.
    if ((enable != 0) == (s->ReceiveUnitEnabled != 0)) return KOP_SUCCESS;
    if (enable != 0) {
        if (s->ReceiveRing == nullptr) return KOP_ADAPTER_START_REQUIRED_OPERATION;
        KopDebugPrint(kKorrDebugStart, "Enabling the receive unit\n");
        const uint32_t status =
            _KopKorrIssueScbCommand(handle, KORR_RU_START, static_cast<uint32_t>(s->ReceiveRing[0].Physical));
        KopDelayMilliseconds(10);
        uint8_t scb = 0;
        _KopKorrRead8(handle, KORR_SCB_STATUS, &scb);
        if ((scb & KORR_RU_STATUS_MASK) != KORR_RU_READY) {
            KopDebugPrint(kKorrDebugStart, "RU did not start RuStatus = %02X\n", scb & KORR_RU_STATUS_MASK);
            return KOP_ADAPTER_START_REQUIRED_OPERATION;
        }
        s->ReceiveUnitEnabled = 1;
        return status;
    }
    KopDebugPrint(kKorrDebugStart, "Stopping the receive unit\n");
    const uint32_t status = _KopKorrIssueScbCommand(handle, KORR_RU_ABORT, 0);
    KopDelayMilliseconds(10);
    uint8_t scb = 0;
    _KopKorrRead8(handle, KORR_SCB_STATUS, &scb);
    // Any state other than ready counts as stopped.
    if ((scb & KORR_RU_STATUS_MASK) == KORR_RU_READY) {
        KopDebugPrint(kKorrDebugStart, "RU did not stop\n");
        return KOP_ADAPTER_START_REQUIRED_OPERATION;
    }
    s->ReceiveUnitEnabled = 0;
    return status;
}

uint32_t _KopKorrSetTransmitUnit(KOP_ADAPTER_HANDLE handle, uint8_t enable) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // The end-of-list block goes through the ring like other commands, so it is refused if the
    // unit is not running. The flag is cleared whatever the outcome, and enabling again starts a
    // fresh chain at CommandToSend.
    if (enable == 0) {
        KopDebugPrint(kKorrDebugStart, "Disabling the command unit!\n");
        const uint32_t status = _KopKorrExecuteCb(handle, nullptr, 0, _KopKorrDisableCommandUnit);
        s->CommandUnitRunning = 0;
        return status;
    }
    if (s->CommandUnitRunning != 0) return KOP_SUCCESS;
    if (s->AdapterStarted == 0) {
        KopDebugPrint(kKorrDebugStart, "_KopKorrSetTransmitUnit: WARNING!!! AdapterStarted is FALSE!\n");
    }
    KopDebugPrint(kKorrDebugStart, "Enabling the command unit!\n");
    return _KopKorrIssueFirstCb(handle);
}

// ---- frames ----

uint32_t _KopKorrTransmitDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t, uint8_t* data, uint32_t size, uint32_t*) {
    // There is one command ring, so the queue number is not looked at. Success means that the
    // frame was queued; _KopKorrTransmitDataOnQueueAndConfirm is the call that waits for it to
    // complete.
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (s->CommandUnitRunning == 0) {
        KopDebugPrint(kKorrDebugCu, "_KopKorrTransmitData: KOP_ADAPTER_START_REQUIRED!!!\n");
        return KOP_ADAPTER_START_REQUIRED_OPERATION;
    }
    return _KopKorrExecuteCb(handle, data, size, _KopKorrTransmitFrame);
}

uint32_t _KopKorrTransmitDataOnQueueAndConfirm(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t size,
                                               uint32_t polls, uint32_t* flags) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    const uint32_t status = _KopKorrTransmitDataOnQueue(handle, queue, data, size, flags);
    // A frame that was cut to size has been queued, but it returns its size error here and is not
    // waited for.
    if (status != KOP_SUCCESS) return status;
    // A successful send has already moved CommandToSend on, so the frame is in the entry before
    // it.
    const KopKorrCommandEntry* sent = s->CommandToSend->Previous;
    // Polls are about one microsecond apart. With 0 polls the answer is a timeout although the
    // frame has been queued.
    for (uint32_t i = 0; i < polls; ++i) {
        if ((KorrBlockStatus(sent->Block) & KORR_CB_COMPLETE) != 0) return KOP_SUCCESS;
        KopDelayMicroseconds(1);
    }
    return KOP_TRANSMIT_PACKET_TIMED_OUT;
}

// Does two jobs: it reclaims blocks that the controller has finished and counts those free for
// use. The newest complete block is kept back, because the next command hangs on to it through its
// link and its suspend flag.
uint32_t _KopKorrGetTransmitResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t, uint32_t* count) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    *count = 0;
    if (s->CommandRing == nullptr) return KOP_SUCCESS;
    // The newest complete block, searching back from the block to send to the clean-up block.
    KopKorrCommandEntry* newest = nullptr;
    for (KopKorrCommandEntry* e = s->CommandToSend; e != s->CommandToCleanUp; e = e->Previous) {
        if ((KorrBlockStatus(e->Block) & KORR_CB_COMPLETE) != 0) {
            newest = e;
            break;
        }
    }
    if (newest != nullptr) {
        // Walks from the clean-up end up to the newest complete block, but not into it. Sent bytes
        // are added to Statistics[21] here, so the latest frame is counted only after a later
        // block has completed.
        while (s->CommandToCleanUp != newest) {
            KopKorrCommandEntry* e = s->CommandToCleanUp;
            KopKorrTransmitBlock cb{};
            KopKtoUMemcpy(&cb, e->Block, sizeof(cb));
            if ((cb.Head.Status & KORR_CB_COMPLETE) != 0) s->Statistics[21] += e->ByteCount;
            e->ByteCount = 0;
            // The link is the one field that must survive the reset of a block. The status has to
            // go back to zero, or the old complete bit would pass for the result of the block's
            // next use.
            const uint32_t link = cb.Head.Link;
            cb = KopKorrTransmitBlock{};
            cb.Head.Link = link;
            cb.BufferDescriptors = 0xFFFFFFFF;
            KopUtoKMemcpy(e->Block, &cb, sizeof(cb));
            s->CommandToCleanUp = e->Next;
        }
    }
    const KopKorrCommandEntry* stop = newest != nullptr ? newest : s->CommandToCleanUp;
    uint32_t n = 0;
    // The block at CommandToSend itself is not counted. In a ring of 8 with only entry 0 sent, the
    // walk runs from entry 2 to entry 7 and gives 6; the bound on n ends it even if it does not
    // meet the stop.
    for (const KopKorrCommandEntry* e = s->CommandToSend->Next; e != stop && n < s->CommandCount; e = e->Next) ++n;
    // Equal ends mean an empty ring, not a full one, because the senders refuse to start with
    // fewer than two free blocks. A fresh ring of 8 gives 7.
    if (stop == s->CommandToSend) n = s->CommandCount - 1;
    *count = n;
    return KOP_SUCCESS;
}

// The receive unit runs out of resources when it reaches the end-of-list mark. A restart at
// NextReceive is right only if that descriptor is empty, so the callers come here when it holds no
// frame or just after it has been returned.
void _KopKorrRestartReceiveUnitIfNoResources(KOP_ADAPTER_HANDLE handle) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr || s->NextReceive == nullptr) return;
    uint8_t scb = 0;
    _KopKorrRead8(handle, KORR_SCB_STATUS, &scb);
    if ((scb & KORR_RU_STATUS_MASK) != KORR_RU_NO_RESOURCES) return;
    KopDebugPrint(kKorrDebugCu, "RNR at Rx pointers: RxToProcess=%p\n", static_cast<void*>(s->NextReceive));
    _KopKorrIssueScbCommand(handle, KORR_RU_START, static_cast<uint32_t>(s->NextReceive->Physical));
}

// Empties a descriptor that has been read and makes it the new end of the list. Its mark is
// written before the one on the previous descriptor is removed; the other way round the controller
// would for a moment have no stopping place and could run on into unread frames.
uint32_t _KopKorrReturnRfdToRfa(KOP_ADAPTER_HANDLE handle, KopKorrReceiveEntry* entry) {
    KopKorrRfdHead rfd{};
    KopKtoUMemcpy(&rfd, entry->Rfd, sizeof(rfd));
    rfd.Head.Status = 0;
    rfd.Head.Command = KORR_CB_END_OF_LIST;
    rfd.BufferDescriptors = 0xFFFFFFFF;
    rfd.ActualCount = 0;
    rfd.Size = KORR_RFD_DATA_BYTES;
    KopUtoKMemcpy(entry->Rfd, &rfd, sizeof(rfd));
    KopKorrBlockHead previous{};
    KopKtoUMemcpy(&previous, entry->Previous->Rfd, sizeof(previous));
    previous.Command = 0;
    KopUtoKMemcpy(entry->Previous->Rfd, &previous, sizeof(previous));
    (void)handle;
    return KOP_SUCCESS;
}

uint32_t _KopKorrReceiveDataOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t, uint8_t* buffer, uint32_t* size,
                                    uint32_t* end_of_frame) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (s->NextReceive == nullptr) return KOP_ADAPTER_START_REQUIRED_OPERATION;
    auto* copy = static_cast<uint8_t*>(KopAllocateMemory(KORR_RFD_BYTES, kKorrTxrxFile, __LINE__));
    if (copy == nullptr) {
        KopDebugPrint(kKorrDebugAlloc, "_KopKorrReceiveDataOnQueue: Memory allocation failed\n");
        return KOP_RESOURCE_ALLOCATION_FAILED;
    }
    KopKorrReceiveEntry* entry = s->NextReceive;
    // The whole descriptor is copied once, and status, count and data are all taken from that
    // copy. The device memory is not read again for the frame.
    KopKtoUMemcpy(copy, entry->Rfd, KORR_RFD_BYTES);
    KopKorrRfdHead rfd{};
    std::memcpy(&rfd, copy, sizeof(rfd));
    if ((rfd.Head.Status & KORR_CB_COMPLETE) == 0) {
        KopFreeMemory(copy, kKorrTxrxFile, __LINE__);
        _KopKorrRestartReceiveUnitIfNoResources(handle);
        return KOP_NO_RECEIVE_PENDING;
    }
    // ActualCount has flags in its top two bits and the length below them: 0xC03C gives an end of
    // frame of 1, a length of 0x3C = 60 bytes and a successful result.
    if (end_of_frame != nullptr) *end_of_frame = (rfd.ActualCount & 0x8000) != 0 ? 1 : 0;
    // The device's 14-bit count is held to the descriptor's data area.
    const uint32_t bytes = std::min<uint32_t>(rfd.ActualCount & 0x3FFF, KORR_RFD_DATA_BYTES);
    // The size is both limit and result. A 60-byte frame with a limit of 1514 sets it to 60; a
    // frame longer than the limit is cut and the size stays as it was. With a null buffer or a
    // size of 0 the frame is dropped, but it still counts as received.
    if (buffer != nullptr && size != nullptr && *size != 0) {
        std::memcpy(buffer, copy + sizeof(KopKorrRfdHead), std::min(bytes, *size));
        if (bytes < *size) *size = bytes;
    }
    s->Statistics[22] += bytes;
    KopFreeMemory(copy, kKorrTxrxFile, __LINE__);
    // The restart comes before NextReceive moves on: the descriptor just returned is empty, while
    // the one after it may hold a frame that has not been read.
    _KopKorrReturnRfdToRfa(handle, entry);
    _KopKorrRestartReceiveUnitIfNoResources(handle);
    s->NextReceive = entry->Next;
    // Both top bits must be set for success. On a failure the descriptor has been returned all the
    // same, so the next call goes on to the next frame.
    return (rfd.ActualCount & 0xC000) == 0xC000 ? KOP_SUCCESS : KOP_HARDWARE_FAILURE;
}

// Counts frames waiting to be read, not free descriptors: it follows the ring from NextReceive to
// the first incomplete descriptor. The bound on n ends the walk when the whole ring is full. A
// count of 0 means that NextReceive is empty, which is what a restart needs.
uint32_t _KopKorrGetReceiveResourceCountOnQueue(KOP_ADAPTER_HANDLE handle, uint32_t, uint32_t* count) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    *count = 0;
    if (s->NextReceive == nullptr) return KOP_SUCCESS;
    uint32_t n = 0;
    for (const KopKorrReceiveEntry* e = s->NextReceive; n < s->ReceiveCount; e = e->Next) {
        KopKorrBlockHead head{};
        KopKtoUMemcpy(&head, e->Rfd, sizeof(head));
        if ((head.Status & KORR_CB_COMPLETE) == 0) break;
        ++n;
    }
    if (n == 0) _KopKorrRestartReceiveUnitIfNoResources(handle);
    *count = n;
    return KOP_SUCCESS;
}

namespace {

// A copy of a ring's first entry (the control structure slots).
template <typename Entry>
uint32_t KorrFirstEntry(KOP_ADAPTER_HANDLE handle, void* record, Entry* KopKorrFamilyState::* ring) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (record == nullptr) return KOP_INVALID_PARAMETER;
    if (s->*ring == nullptr) return KOP_ADAPTER_START_REQUIRED_OPERATION;
    // The record must have room for a whole entry. The pointers copied with it still refer to the
    // live ring and its memory, and go stale when the ring is freed.
    std::memcpy(record, s->*ring, sizeof(Entry));
    return KOP_SUCCESS;
}

// A ring's size (the allocation amount slots).
template <typename Entry>
uint32_t KorrRingSize(KOP_ADAPTER_HANDLE handle, uint32_t* count, Entry* KopKorrFamilyState::* ring,
                      uint32_t KopKorrFamilyState::* size) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (count == nullptr) return KOP_INVALID_PARAMETER;
    // Without a ring the caller's count is left untouched, so it is valid only on success.
    if (s->*ring == nullptr) return KOP_RESOURCE_UNAVAILABLE;
    *count = s->*size;
    return KOP_SUCCESS;
}

}  // namespace

// The member pointer both selects the ring and fixes the entry type, and with it the number of
// bytes copied.
uint32_t _KopKorrGetTxControlStructure(KOP_ADAPTER_HANDLE handle, void* record) {
    return KorrFirstEntry(handle, record, &KopKorrFamilyState::CommandRing);
}

uint32_t _KopKorrGetRxControlStructure(KOP_ADAPTER_HANDLE handle, void* record) {
    return KorrFirstEntry(handle, record, &KopKorrFamilyState::ReceiveRing);
}

uint32_t _KopKorrGetTxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count) {
    return KorrRingSize(handle, count, &KopKorrFamilyState::CommandRing, &KopKorrFamilyState::CommandCount);
}

uint32_t _KopKorrGetRxResourceAllocationAmount(KOP_ADAPTER_HANDLE handle, uint32_t* count) {
    return KorrRingSize(handle, count, &KopKorrFamilyState::ReceiveRing, &KopKorrFamilyState::ReceiveCount);
}

uint32_t _KopKorrLoadPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t data_length,
                             uint32_t packet_size, uint32_t* count) {
    // Puts packets into the host buffers of the entries from CommandToSend on. Nothing is queued
    // and CommandToSend does not move, so a second load overwrites the first.
    KOP_ADAPTER_STRUCTURE* a = KorrTxrxRecord(handle);
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (count == nullptr || data == nullptr) return KOP_INVALID_PARAMETER;
    // A packet must fit in an entry's Data buffer, which is KORR_CB_BYTES long, and must come
    // whole from the source. The second condition also guarantees that a packet fits again after
    // the offset goes back to 0.
    if (packet_size > a->MaxPacketSize || packet_size > KORR_CB_BYTES || packet_size > data_length) {
        return KOP_INVALID_PARAMETER;
    }
    uint32_t free_blocks = 0;
    _KopKorrGetTransmitResourceCountOnQueue(handle, queue, &free_blocks);
    *count = std::min(*count, free_blocks);
    if (*count == 0) return KOP_SUCCESS;
    uint32_t offset = 0;
    KopKorrCommandEntry* e = s->CommandToSend;
    for (uint32_t i = 0; i < *count; ++i, e = e->Next) {
        // Packets are cut from the source in turn, starting over when a whole one no longer fits:
        // 100 bytes in packets of 40 give the offsets 0, 40, 0, 40.
        if (offset + packet_size > data_length) offset = 0;
        std::memcpy(e->Data, data + offset, packet_size);
        e->DataLength = packet_size;
        offset += packet_size;
        if (offset >= data_length) offset = 0;
    }
    return KOP_SUCCESS;
}

uint32_t _KopKorrTransmitPackets(KOP_ADAPTER_HANDLE handle, uint32_t queue, uint8_t* data, uint32_t data_length,
                                 uint32_t packet_size, uint32_t* count) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (count == nullptr || s->CommandRing == nullptr) return KOP_INVALID_PARAMETER;
    // With data the entries are loaded first; without it, whatever an earlier load left in their
    // Data buffers is sent. The count is lowered to the free blocks in the second case, so the
    // caller should read it back.
    if (data != nullptr) {
        const uint32_t status = KopLoadPackets(handle, queue, data, data_length, packet_size, count);
        if (status != KOP_SUCCESS) return status;
        KopDebugPrint(kKorrDebugCu, "Packet Count from KopLoadPackets = %d\n", *count);
    } else {
        uint32_t free_blocks = 0;
        _KopKorrGetTransmitResourceCountOnQueue(handle, queue, &free_blocks);
        *count = std::min(*count, free_blocks);
        KopDebugPrint(kKorrDebugCu, "Packet Count = %d\n", *count);
    }
    uint32_t status = KOP_SUCCESS;
    // The walk begins where _KopKorrLoadPackets begins and keeps step with CommandToSend, which an
    // accepted send moves on by one entry.
    KopKorrCommandEntry* e = s->CommandToSend;
    for (uint32_t i = 0; i < *count; ++i) {
        KopKorrCommandEntry* next = e->Next;
        status = KopTransmitDataOnQueue(handle, queue, e->Data, e->DataLength, nullptr);
        e = next;
    }
    return status;
}

// ---- statistics ----

uint32_t _KopKorrAllocateStatsMemory(KOP_ADAPTER_HANDLE handle) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (s->DumpMemory != nullptr) return KOP_SUCCESS;
    uint64_t physical = 0;
    auto* dump = static_cast<uint8_t*>(
        KopAllocateDeviceDmaMemory(handle, KORR_DUMP_BYTES, 4, &physical, kKorrTxrxFile, __LINE__));
    KopDebugPrint(0x200200, "Allocated stats memory at 0x%08x'%08x\n", static_cast<uint32_t>(physical >> 32),
                  static_cast<uint32_t>(physical));
    // The last byte may lie at 0xFFFFFFFE at most, one lower than for the ring blocks. A block out
    // of reach is freed below and reported like a failed allocation.
    if (dump != nullptr && physical + KORR_DUMP_BYTES - 1 <= 0xFFFFFFFEull) {
        KopKMemset(dump, 0, KORR_DUMP_BYTES);
        s->DumpMemory = dump;
        s->DumpPhysical = physical;
        KopDebugPrint(0x200200, "Issuing CSR command giving HW stats memory address\n");
        // The address is handed over here because the later dump commands pass no pointer and rely
        // on it.
        _KopKorrIssueScbCommand(handle, KORR_CU_DUMP_ADDRESS, static_cast<uint32_t>(physical));
        return KOP_SUCCESS;
    }
    KopDebugPrint(0x200200, "Stats memory either out of range for adapter or failed to allocate\n");
    if (dump != nullptr) {
        KopDebugPrint(kKorrDebugStats, "Freeing statistics memory\n");
        KopFreeDeviceDmaMemory(handle, dump, kKorrTxrxFile, __LINE__);
    }
    return KOP_RESOURCE_ALLOCATION_FAILED;
}

// Once DumpMemory is null, _KopKorrGetAdapterStatistics fetches nothing more and works with the
// totals gathered so far.
void _KopKorrFreeStatsMemory(KOP_ADAPTER_HANDLE handle) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr || s->DumpMemory == nullptr) return;
    KopDebugPrint(kKorrDebugStats, "Freeing statistics memory\n");
    KopFreeDeviceDmaMemory(handle, s->DumpMemory, kKorrTxrxFile, __LINE__);
    s->DumpMemory = nullptr;
    s->DumpPhysical = 0;
}

// Fetches the controller's counters, adds them to the running totals and copies the totals out.
// The buffer is checked only after the fetch, because _KopKorrUpdateTxRxStatistics passes null
// just to bring the totals up to date. If the adapter is not started or has no dump memory, the
// old totals are still copied, with the start-required status.
uint32_t _KopKorrGetAdapterStatistics(KOP_ADAPTER_HANDLE handle, void* buffer, uint32_t size) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    uint32_t status = KOP_ADAPTER_START_REQUIRED_OPERATION;
    if (s->AdapterStarted != 0 && s->DumpMemory != nullptr) {
        uint32_t dump[KORR_DUMP_READ_BYTES / 4] = {};
        // The command also resets the controller's counters, so a dump holds what was counted
        // since the last one and can simply be added. The 20 ms give the dump time to arrive in
        // memory.
        _KopKorrIssueScbCommand(handle, KORR_CU_DUMP_RESET, 0);
        KopDelayMilliseconds(20);
        KopKtoUMemcpy(dump, s->DumpMemory, sizeof(dump));
        // Word 16, at byte offset 64, holds the signature once the controller has written the
        // dump. It is cleared after use so that a dump that does not arrive in time is not
        // mistaken for a new one and the old counts are not added twice.
        if (dump[16] == KORR_DUMP_SIGNATURE) {
            const uint32_t zero = 0;
            KopUtoKMemcpy(s->DumpMemory + 64, &zero, sizeof(zero));
            for (uint32_t i = 0; i < 16; ++i) s->Statistics[i] += dump[i];
        }
        status = KOP_SUCCESS;
    }
    if (buffer == nullptr) return KOP_INVALID_PARAMETER;
    if (size < KORR_DUMP_BYTES) return KOP_NOT_ENOUGH_SPACE;
    std::memcpy(buffer, s->Statistics, sizeof(s->Statistics));
    return status;
}

// The two flags are ignored and the status is dropped, since a null buffer is reported as an error
// even when the totals were updated. On a started adapter with dump memory the call takes at least
// 20 ms.
uint32_t _KopKorrUpdateTxRxStatistics(KOP_ADAPTER_HANDLE handle, uint8_t, uint8_t) {
    _KopKorrGetAdapterStatistics(handle, nullptr, 0);
    return KOP_SUCCESS;
}

uint32_t _KopKorrClearAdapterStatistics(KOP_ADAPTER_HANDLE handle) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    // Has to come before the memset: whatever the update adds to the totals would otherwise
    // outlive the clear.
    KopUpdateTxRxStatistics(handle, 1, 1);
    std::memset(s->Statistics, 0, sizeof(s->Statistics));
    // Clearing the dump memory removes the signature too, so old counters cannot be added to the
    // new totals.
    if (s->DumpMemory != nullptr) KopKMemset(s->DumpMemory, 0, KORR_DUMP_READ_BYTES);
    return KOP_SUCCESS;
}

uint64_t _KopKorrGetHwStatFailures(KOP_ADAPTER_HANDLE handle) {
    KopKorrFamilyState* s = _KopKorrGetFamilyState(handle);
    if (s == nullptr) return 0;
    // The totals are refreshed first, so the sum covers events up to this call. Both counters run
    // from the last clear, not from the last call.
    _KopKorrUpdateTxRxStatistics(handle, 1, 1);
    return s->Statistics[10] + s->Statistics[11];
}

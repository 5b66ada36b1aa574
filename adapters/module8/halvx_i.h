// Adapter module 8 (Halvx): the family state, the open, release, register access, resets, the
// admin-queue slots, the shadow-RAM slots and the function-table filler.
#pragma once

#include <cstdint>
#include <span>

#include "halvx_type.h"
#include "kop.h"
#include "kopfillrows.h"

// Ties each adapter to one KopHalvxFamilyState, which hangs on the handle's FamilyState and is
// reached through _KopHalvxGetFamilyState. The shadow-RAM slots take the halvx_hw record out of it
// and pass it to the NVM layer, which talks to the firmware through the control queue in that
// record. Slots address the shadow RAM in 16-bit words, while NVM commands and the completion wait
// use bytes, so word n lies at byte 2n. The record's sr_size bounds the word offsets and has to be
// set by halvx_init_nvm before those slots are of use.
constexpr uint32_t KOP_HALVX_REGISTER_WINDOW_SIZE = 0x800000;
constexpr uint32_t KOP_HALVX_FAMILY = 8;
constexpr uint16_t KOP_HALVX_QUEUE_ENTRIES = 32;
constexpr uint16_t KOP_HALVX_QUEUE_BUFFER = 4096;
constexpr uint32_t KOP_HALVX_IO_MODES = 0x6;
constexpr uint32_t KOP_HALVX_ADMIN_FLAGS = 0xF0000000;  // any of them brings the admin queue up
constexpr uint32_t KOP_HALVX_BLANK_PROGRAMMING_MODE = 4;

// Facts of the filler.
constexpr uint64_t KOP_HALVX_FACT_ADMIN = 1u << 0;
// Facts are single bits of one 64-bit mask, so both can hold at once: admin (1) and EEPROM (2)
// together give 3.
constexpr uint64_t KOP_HALVX_FACT_EEPROM = 1u << 1;

// Module 8's per-adapter state: the shared code's hardware record first.
struct KopHalvxFamilyState {
    // Embedded, not pointed to: the NVM slots pass the address of this member on, so the state
    // must outlive any NVM call in progress.
    halvx_hw Hw;
    uint8_t AdminQueueRunning;
    uint8_t AdminQueueFlag;
    uint8_t ProgrammingMode;  // never set by the module
    uint8_t DeviceFlag;       // the device ID is the module's
};

// A null handle gives null, and so does a handle whose FamilyState is still null; callers that can
// run that early must test the result.
inline KopHalvxFamilyState* _KopHalvxGetFamilyState(KOP_ADAPTER_HANDLE handle) {
    return handle == nullptr ? nullptr : static_cast<KopHalvxFamilyState*>(handle->FamilyState);
}

uint32_t _KopHalvxInitializeAdapter(KOP_DEVICE_LOCATION location, KOP_DEVICE* device, KOP_ADAPTER_HANDLE* handle_out,
                                    uint32_t init_flags);
uint32_t _KopHalvxInitAdapterFunctions(KOP_ADAPTER_HANDLE handle, uint32_t init_flags);
std::span<const KopFillGroup> _KopHalvxFillGroups();
uint64_t _KopHalvxFillFacts(uint32_t init_flags);
uint32_t _KopHalvxReleaseAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvxStartAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvxStopAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvxResetAdapter(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvxResetAdapterEx(KOP_ADAPTER_HANDLE handle, uint32_t level);
uint32_t _KopHalvxGetAdapterFamily(KOP_ADAPTER_HANDLE handle);
void* _KopHalvxGetRegisterSetAddress(KOP_ADAPTER_HANDLE handle, uint64_t* physical_address);
uint32_t _KopHalvxReadMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t* value);
uint32_t _KopHalvxWriteMacRegister32(KOP_ADAPTER_HANDLE handle, uint32_t offset, uint32_t value);
uint32_t _KopHalvxGetFlashProgrammingMode(KOP_ADAPTER_HANDLE handle);

// Admin queue slots.
uint32_t _KopHalvxInitializeAdminQ(KOP_ADAPTER_HANDLE handle, uint32_t entries);
uint32_t _KopHalvxShutdownAdminQ(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvxSendAdminQCmd(KOP_ADAPTER_HANDLE handle, void* descriptor, uint32_t descriptor_size, void* buffer,
                                uint32_t buffer_size, uint8_t postpone);
uint32_t _KopHalvxReceiveAdminQCmd(KOP_ADAPTER_HANDLE handle, void* descriptor, uint32_t descriptor_size, void* buffer,
                                   uint32_t buffer_size, uint32_t* pending);

// Shadow RAM slots (halvx_i_nvm.cpp).
uint32_t _KopHalvxGetShadowRamSize(KOP_ADAPTER_HANDLE handle, uint32_t* size_words);
// The text buffer must have room for 64 bytes, the bound used when formatting.
uint32_t _KopHalvxGetEepromVersion(KOP_ADAPTER_HANDLE handle, char* text);
bool _KopHalvxIsShadowRamWordAPointer(KOP_ADAPTER_HANDLE handle, uint32_t word);
uint32_t _KopHalvxReadETrackId(KOP_ADAPTER_HANDLE handle, uint32_t* etrack_id);
// Changes two words and then the checksum, so a failure part way can leave the new low half beside
// the old high half.
uint32_t _KopHalvxWriteETrackId(KOP_ADAPTER_HANDLE handle, uint32_t etrack_id);
// On entry *length is the capacity of text in bytes, terminator included; it is not written back.
uint32_t _KopHalvxReadPartNumberString(KOP_ADAPTER_HANDLE handle, char* text, uint32_t* length);
uint32_t _KopHalvxReadShadowRam16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value);
uint32_t _KopHalvxReadShadowRamBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t first_word, uint32_t count,
                                        uint16_t* buffer);
// A word the firmware refuses as read-only has its own status, KOP_ATTEMPT_WRITE_RO_WORD_FAILED,
// so callers can skip it and go on.
uint32_t _KopHalvxWriteShadowRam16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t value);
uint32_t _KopHalvxCalculateShadowRamSwChecksum(KOP_ADAPTER_HANDLE handle, uint16_t* checksum);
uint32_t _KopHalvxVerifyShadowRamSwChecksum(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvxUpdateShadowRamSwChecksum(KOP_ADAPTER_HANDLE handle);
uint32_t _KopHalvxWriteShadowRamImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                      uint8_t keep_image_macs, uint16_t* current);
// previous may be null; otherwise it is indexed by the same word offsets as image.
uint32_t _KopHalvxWriteSharedShadowRamImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                            uint8_t keep_image_macs, uint8_t keep_image_pointers, uint16_t* previous);
// Waits for the firmware's completion event of an NVM update (module, byte offset, byte length).
uint32_t _KopHalvxWaitForNvmCompletion(KOP_ADAPTER_HANDLE handle, uint8_t module, uint32_t offset, uint16_t length);

// Adapter module 8: the shadow-RAM (EEPROM) slots over the shared code's NVM layer.
#include <cstdio>
#include <cstring>

#include "halvx_controlq.h"
#include "halvx_i.h"
#include "halvx_nvm.h"
#include "halvx_osdep.h"

namespace {

// Carries out shadow-RAM reads, writes and checksum work for one adapter through the halvx_ NVM
// calls. The usual path checks access and range, takes flash ownership (0 for reading, 1 for
// writing), issues the call and releases ownership whether or not it worked. A write is finished
// when the firmware posts a matching event, so _KopHalvxWaitForNvmCompletion runs between the
// command and the release. The version and ETrack functions go through the Kop-level EEPROM calls
// and take no ownership of their own.
constexpr const char* kHalvxNvmSlotFile = "adapters/module8/halvx_i_nvm";
constexpr uint32_t kHalvxNvmLog = KOP_DEBUG_EEPROM;
constexpr uint32_t kHalvxNvmEventPollMs = 2;
constexpr uint32_t kHalvxNvmIdleMs = 100;
// Budget for idle polls: at 100 ms counted for each, 800 empty polls use it up.
constexpr uint32_t kHalvxNvmWaitMs = 80000;
// Events the firmware keeps posting cannot hold the wait beyond twice its time.
constexpr uint32_t kHalvxNvmWaitCapMs = 2 * kHalvxNvmWaitMs;
// 2048 words are 4096 bytes, which fits the 16-bit byte length of an update command.
constexpr uint32_t kHalvxImageBlockWords = 2048;
constexpr uint32_t kHalvxEepromKind = 2;
constexpr const char* kHalvxNoAccess =
    "ERROR: Access to the Shadow RAM (aka EEPROM) was not initialized. Use the proper init level.\n";

// Word offsets, not byte offsets: entry 64 is the word at byte 128.
constexpr uint16_t kHalvxPointerWords[] = {4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 22, 23, 39, 40, 47, 48,
                                           49, 55, 56, 58, 59, 60, 61, 62, 64, 65, 66, 68, 70, 72, 73, 75, 77, 78, 80};

// Reads the handle without a null test, so a slot that starts with this check needs a valid
// handle.
bool HalvxHasEepromAccess(KOP_ADAPTER_HANDLE handle) { return (handle->InitFlags & KOP_INIT_EEPROM) != 0; }

// Null when the handle or its family state is missing. The slots use the result directly, so the
// state must be attached before they are called.
halvx_hw* HalvxHw(KOP_ADAPTER_HANDLE handle) {
    KopHalvxFamilyState* state = _KopHalvxGetFamilyState(handle);
    return state == nullptr ? nullptr : &state->Hw;
}

}  // namespace

// Without EEPROM access the answer is size 0 with KOP_SUCCESS, so a caller has to look at the size
// and not just at the status.
uint32_t _KopHalvxGetShadowRamSize(KOP_ADAPTER_HANDLE handle, uint32_t* size_words) {
    if (size_words == nullptr) return KOP_INVALID_PARAMETER;
    if (!HalvxHasEepromAccess(handle)) {
        KopDebugPrint(kHalvxNvmLog, "%s", kHalvxNoAccess);
        *size_words = 0;
        return KOP_SUCCESS;
    }
    *size_words = HalvxHw(handle)->sr_size;
    // The size is also stored in the adapter's own EEPROM information, so a successful query
    // updates the handle as well as the output.
    handle->EepromInformation.Size = *size_words;
    handle->EepromInformation.Kind = kHalvxEepromKind;
    return KOP_SUCCESS;
}

// Compares word with each table entry; the answer depends on the table alone and not on what the
// adapter's NVM holds.
bool _KopHalvxIsShadowRamWordAPointer(KOP_ADAPTER_HANDLE /*handle*/, uint32_t word) {
    for (uint16_t pointer : kHalvxPointerWords)
        if (pointer == word) return true;
    return false;
}

// Reads one word with ownership held around it. It uses halvx_read_sr_word_aq, which takes no NVM
// resource itself, because ownership is already taken here. On a failed read *value keeps its old
// content.
uint32_t _KopHalvxReadShadowRam16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t* value) {
    if (value == nullptr) return KOP_INVALID_PARAMETER;
    if (!HalvxHasEepromAccess(handle)) {
        KopDebugPrint(kHalvxNvmLog, "%s", kHalvxNoAccess);
        return KOP_RESOURCE_UNAVAILABLE;
    }
    halvx_hw* hw = HalvxHw(handle);
    if (word >= hw->sr_size) {
        KopDebugPrint(kHalvxNvmLog, "ERROR: Offset is beyond Shadow RAM limit.\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t status = KopAcquireFlashOwnership(handle, 0);
    if (status != KOP_SUCCESS) return status;
    if (halvx_read_sr_word_aq(hw, word, value) != HALVX_SUCCESS) {
        KopDebugPrint(kHalvxNvmLog, "ERROR: Failed to read the Shadow RAM word 0x%x\n", word);
        status = KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    }
    // Reached after a failed read too; returning earlier would leave the flash owned.
    KopReleaseFlashOwnership(handle);
    return status;
}

uint32_t _KopHalvxReadShadowRamBuffer16(KOP_ADAPTER_HANDLE handle, uint32_t first_word, uint32_t count,
                                        uint16_t* buffer) {
    uint32_t size = 0;
    uint32_t status = KopGetEepromSize(handle, &size);
    if (status != KOP_SUCCESS) return status;
    // The sum is done in 64 bits so that it cannot wrap: first_word 0xFFFFFFFF with count 2 gives
    // 0x100000000 and is refused, where 32 bits would give 0 and pass.
    if (count == 0 || buffer == nullptr || uint64_t{first_word} + count - 1 >= size) return KOP_INVALID_PARAMETER;
    status = KopAcquireFlashOwnership(handle, 0);
    if (status != KOP_SUCCESS) return status;
    auto words = static_cast<uint16_t>(count);
    if (halvx_read_sr_buf(HalvxHw(handle), first_word, &words, buffer) != HALVX_SUCCESS)
        status = KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    KopReleaseFlashOwnership(handle);
    return status;
}

// Polls the receive queue until an NVM update event arrives whose module, byte offset and byte
// length all equal those of the command sent. Other events met on the way are taken off the queue
// and dropped. The caller keeps flash ownership during the wait, which can last for minutes if the
// firmware keeps posting other events.
uint32_t _KopHalvxWaitForNvmCompletion(KOP_ADAPTER_HANDLE handle, uint8_t module, uint32_t offset, uint16_t length) {
    halvx_hw* hw = HalvxHw(handle);
    uint32_t counted = 0;
    uint32_t spent = 0;
    uint16_t pending = 0;
    do {
        halvx_msec_delay(kHalvxNvmEventPollMs);
        spent += kHalvxNvmEventPollMs;
        halvx_rq_event_info event{};
        // Cleared for each poll so that a count left from an earlier event cannot keep the loop
        // alive.
        pending = 0;
        const int32_t result = halvx_receive_ctrlq_event(hw, &hw->cq, &event, &pending);
        if (result == HALVX_ERR_AQ_NO_WORK) {
            halvx_msec_delay(kHalvxNvmIdleMs);
            // Only empty polls count towards the 80 s. Each adds 100 to counted and 102 to spent,
            // so with no events at all the wait ends after 800 polls with spent at 81,600 ms,
            // below the 160,000 ms cap.
            counted += kHalvxNvmIdleMs;
            spent += kHalvxNvmIdleMs;
            // In a do-while loop continue goes to the condition, so both time limits are still
            // tested after this.
            continue;
        }
        if (result != HALVX_SUCCESS)
            KopDebugPrint(kHalvxNvmLog, "ERROR: SC error %d on CQ (CQ retval: 0x%X) \n", result, hw->cq.rq_last_status);
        if (event.desc.opcode != halvx_aqc_opc_nvm_update) continue;
        halvx_aqc_nvm params;
        std::memcpy(&params, event.desc.params, sizeof(params));
        // All three fields must match, or a late event of an earlier write could be taken for this
        // one.
        if (params.module != module || params.offset != offset || params.length != length) continue;
        // The firmware reported the update itself as failed: that is no completion.
        return result == HALVX_SUCCESS ? KOP_SUCCESS : KOP_ADMIN_QUEUE_COMMAND_FAILED;
    } while ((counted < kHalvxNvmWaitMs || pending != 0) && spent < kHalvxNvmWaitCapMs);
    KopDebugPrint(kHalvxNvmLog, "ERROR: Failed to confirm CQ NVM cmd 0x%X - %s\n", KOP_ADMIN_QUEUE_COMMAND_FAILED,
                  "Admin Queue command failed");
    return KOP_ADMIN_QUEUE_COMMAND_FAILED;
}

// Sends the word and then waits for its completion event, all under write ownership. The status is
// KOP_SUCCESS only once the firmware has confirmed the update, not when it has merely accepted the
// command.
uint32_t _KopHalvxWriteShadowRam16(KOP_ADAPTER_HANDLE handle, uint32_t word, uint16_t value) {
    if (!HalvxHasEepromAccess(handle)) {
        KopDebugPrint(kHalvxNvmLog, "%s", kHalvxNoAccess);
        return KOP_RESOURCE_UNAVAILABLE;
    }
    halvx_hw* hw = HalvxHw(handle);
    if (word >= hw->sr_size) {
        KopDebugPrint(kHalvxNvmLog, "ERROR: Incorect word offset \n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t status = KopAcquireFlashOwnership(handle, 1);
    if (status != KOP_SUCCESS) return status;
    if (__halvx_write_sr_word(hw, word, value) == HALVX_SUCCESS) {
        // The event reports bytes, so word 0x18 is awaited as offset 0x30 with length 2, the same
        // values __halvx_write_sr_word puts in the command.
        status = _KopHalvxWaitForNvmCompletion(handle, 0, 2 * word, sizeof(uint16_t));
    } else if (hw->cq.sq_last_status == HALVX_AQ_RC_EPERM) {
        KopDebugPrint(kHalvxNvmLog, "ERROR: Failed to write the Shadow RAM RO word 0x%x\n", word);
        status = KOP_ATTEMPT_WRITE_RO_WORD_FAILED;
    } else {
        KopDebugPrint(kHalvxNvmLog, "ERROR: Failed to write the Shadow RAM word 0x%x\n", word);
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    KopReleaseFlashOwnership(handle);
    return status;
}

// Computes the checksum from the current content and writes nothing to the NVM. The halvx_ call
// takes no NVM resource, so the ownership taken here has to cover the whole scan.
uint32_t _KopHalvxCalculateShadowRamSwChecksum(KOP_ADAPTER_HANDLE handle, uint16_t* checksum) {
    uint32_t status = KopAcquireFlashOwnership(handle, 0);
    if (status != KOP_SUCCESS) return status;
    if (halvx_calc_sr_checksum(HalvxHw(handle), checksum) != HALVX_SUCCESS) status = KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
    KopReleaseFlashOwnership(handle);
    return status;
}

// Passes null for the computed value, as just the match matters here. A mismatch and a failed read
// both come back as KOP_FAILED_CALCULATE_MANAGEABILITY_CRC.
uint32_t _KopHalvxVerifyShadowRamSwChecksum(KOP_ADAPTER_HANDLE handle) {
    uint32_t status = KopAcquireFlashOwnership(handle, 0);
    if (status != KOP_SUCCESS) return status;
    if (halvx_validate_sr_checksum(HalvxHw(handle), nullptr) != HALVX_SUCCESS) status = KOP_FAILED_CALCULATE_MANAGEABILITY_CRC;
    KopReleaseFlashOwnership(handle);
    return status;
}

// Recomputes and writes the checksum word under one ownership, so the content summed and the word
// stored belong together. As with a word write, it then waits for the event of that 2-byte update.
uint32_t _KopHalvxUpdateShadowRamSwChecksum(KOP_ADAPTER_HANDLE handle) {
    uint32_t status = KopAcquireFlashOwnership(handle, 1);
    if (status != KOP_SUCCESS) return status;
    if (halvx_update_sr_checksum(HalvxHw(handle)) == HALVX_SUCCESS) {
        status = _KopHalvxWaitForNvmCompletion(handle, 0, 2 * HALVX_SR_SW_CHECKSUM_WORD, sizeof(uint16_t));
    } else {
        KopDebugPrint(kHalvxNvmLog, "ERROR: Failed to update checksum\n");
        status = KOP_ADMIN_QUEUE_COMMAND_FAILED;
    }
    KopReleaseFlashOwnership(handle);
    return status;
}

uint32_t _KopHalvxGetEepromVersion(KOP_ADAPTER_HANDLE handle, char* text) {
    if (text == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t image = 0;
    uint16_t map = 0;
    uint32_t status = KopReadEeprom16(handle, HALVX_SR_NVM_IMAGE_VERSION, &image);
    if (status != KOP_SUCCESS) return status;
    status = KopReadEeprom16(handle, HALVX_SR_NVM_MAP_VERSION, &map);
    if (status != KOP_SUCCESS) return status;
    // The top four bits are the major number and the low byte the minor; bits 8 to 11 are left
    // out. Image 0x1234 and map 0x5067 give "1.34 MAP5.67".
    std::snprintf(text, 64, "%.1X.%02X MAP%.1X.%02X", image >> 12, image & 0xFF, map >> 12, map & 0xFF);
    return KOP_SUCCESS;
}

uint32_t _KopHalvxReadETrackId(KOP_ADAPTER_HANDLE handle, uint32_t* etrack_id) {
    if (etrack_id == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t low = 0;
    uint16_t high = 0;
    uint32_t status = KopReadEeprom16(handle, HALVX_SR_NVM_EETRACK_LO, &low);
    if (status == KOP_SUCCESS) status = KopReadEeprom16(handle, HALVX_SR_NVM_EETRACK_HI, &high);
    // High 0x8000 and low 0x1234 give 0x80001234. The output is written only after both reads
    // worked, so it is never half an ID.
    if (status == KOP_SUCCESS) *etrack_id = uint32_t{high} << 16 | low;
    return status;
}

// Each step runs only if the one before it worked. The checksum comes last because it has to cover
// both new words.
uint32_t _KopHalvxWriteETrackId(KOP_ADAPTER_HANDLE handle, uint32_t etrack_id) {
    uint32_t status = KopWriteEeprom16(handle, HALVX_SR_NVM_EETRACK_LO, static_cast<uint16_t>(etrack_id));
    if (status == KOP_SUCCESS) status = KopWriteEeprom16(handle, HALVX_SR_NVM_EETRACK_HI, static_cast<uint16_t>(etrack_id >> 16));
    if (status == KOP_SUCCESS) status = KopUpdateEepromChecksum(handle);
    return status;
}

uint32_t _KopHalvxReadPartNumberString(KOP_ADAPTER_HANDLE handle, char* text, uint32_t* length) {
    if (text == nullptr || length == nullptr) return KOP_INVALID_PARAMETER;
    if (halvx_read_pba_string(HalvxHw(handle), reinterpret_cast<uint8_t*>(text), *length) != HALVX_SUCCESS) {
        KopDebugPrint(kHalvxNvmLog, "ERROR: Failed to read Part Number string.\n");
        return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    }
    return KOP_SUCCESS;
}

// Same job as the shared image write with the keep-pointers argument fixed at 0.
uint32_t _KopHalvxWriteShadowRamImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                      uint8_t keep_image_macs, uint16_t* current) {
    return KopWriteSharedEepromImage(handle, image, image_words, keep_image_macs, 0, current);
}

// Writes the image in blocks of up to 2048 words and falls back to single words for a block whose
// update command is refused. The scratch block is allocated first, so the early exit for missing
// access has to free it.
uint32_t _KopHalvxWriteSharedShadowRamImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                            uint8_t /*keep_image_macs*/, uint8_t /*keep_image_pointers*/,
                                            uint16_t* previous) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s.\n", "_KopHalvxWriteSharedShadowRamImage");
    auto* block = static_cast<uint16_t*>(KopAllocateMemory(kHalvxImageBlockWords * 2, kHalvxNvmSlotFile, __LINE__));
    if (block == nullptr) return KOP_NOT_ENOUGH_SPACE;
    if (!HalvxHasEepromAccess(handle)) {
        KopDebugPrint(kHalvxNvmLog, "%s %s", "_KopHalvxWriteSharedShadowRamImage", kHalvxNoAccess);
        KopFreeMemory(block, kHalvxNvmSlotFile, __LINE__);
        return KOP_RESOURCE_UNAVAILABLE;
    }
    halvx_hw* hw = HalvxHw(handle);
    uint32_t size = 0;
    uint32_t status = KopGetEepromSize(handle, &size);
    const uint32_t total = status != KOP_SUCCESS ? 0 : (size < image_words ? size : image_words);
    bool failed = false;
    // Ownership is taken and released for each block, not for the whole image. A total of 5000
    // words goes out as blocks of 2048, 2048 and 904.
    for (uint32_t first = 0; !failed && first < total; first += kHalvxImageBlockWords) {
        const uint32_t words = total - first < kHalvxImageBlockWords ? total - first : kHalvxImageBlockWords;
        std::memcpy(block, image + first, words * 2);
        if (KopAcquireFlashOwnership(handle, 1) != KOP_SUCCESS) break;
        const auto bytes = static_cast<uint16_t>(words * 2);
        if (halvx_aq_update_nvm(hw, 0, 2 * first, bytes, block, false) == HALVX_SUCCESS) {
            failed = _KopHalvxWaitForNvmCompletion(handle, 0, 2 * first, bytes) != KOP_SUCCESS;
            KopReleaseFlashOwnership(handle);
            continue;
        }
        // Released before the word loop because _KopHalvxWriteShadowRam16 takes write ownership
        // itself for each word.
        KopReleaseFlashOwnership(handle);
        for (uint32_t i = 0; i < words; ++i) {
            const uint32_t word = first + i;
            // Words that already hold the wanted value are skipped, which saves a command and a
            // completion wait for each. Without previous every word of the block is written.
            if (previous != nullptr && previous[word] == image[word]) continue;
            const uint32_t written = _KopHalvxWriteShadowRam16(handle, word, image[word]);
            // A read-only word is passed over, since an image normally spans some; another error
            // ends the write.
            if (written != KOP_SUCCESS && written != KOP_ATTEMPT_WRITE_RO_WORD_FAILED) {
                failed = true;
                break;
            }
        }
    }
    KopFreeMemory(block, kHalvxNvmSlotFile, __LINE__);
    return KopUpdateEepromChecksum(handle);
}

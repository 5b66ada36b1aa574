// Writing a new shadow-RAM image into a 40G adapter while keeping the adapter's own configuration:
// its MAC addresses, the pointer words that locate its modules, the PF allocation and OEM technology
// word, its feature configuration, the protected blocks and, for a change to the flat layout, the
// preserved-fields area (PFA). The merged image is written by admin command under NVM ownership or
// through the base driver's NVM transaction. Every position taken from an image is checked against
// the image's length before it is used.
#include <algorithm>
#include <cstring>

#include "brak_common.h"
#include "brak_eeprom.h"
#include "brak_flash.h"
#include "brak_i.h"
#include "brak_i_ops.h"
#include "brak_nvm.h"
#include "brak_osdep.h"
#include "kopdeviceids.h"

namespace {

constexpr uint32_t kBrakImgLog = KOP_DEBUG_EEPROM;
// Pieces are 4 KB, or 2,048 words. The base-driver loop relies on 0xF000 being a whole number of
// pieces (15 x 4096), so that its byte offset lands exactly on the switch to word mode.
constexpr uint32_t kBrakImgPieceBytes = 4096;
constexpr uint32_t kBrakImgPieceWords = kBrakImgPieceBytes / 2;
// A byte offset, not a word index: 0xF000 is shadow-RAM word 0x7800. From here to the end, the
// base-driver write sends single words.
constexpr uint32_t kBrakImgWordModeFrom = 0xF000;
// With the 100 ms delay this bounds a busy driver at about 180 seconds for one request.
constexpr uint32_t kBrakImgBusyTries = 1800;
constexpr uint32_t kBrakImgBusyDelayMs = 100;
constexpr uint32_t kBrakImgStatusWaitMs = 4000;
constexpr uint32_t kBrakImgPagePollUs = 20000;
constexpr uint32_t kBrakImgWordPollUs = 1000;
constexpr uint32_t kBrakImgFirmwareVersionAt = 968;
constexpr uint32_t kBrakImgModuleEmp = 21;
constexpr uint32_t kBrakImgWordP7 = 0x07;
constexpr uint32_t kBrakImgWordPxe = 0x32;
constexpr uint32_t kBrakImgWordQnb = 0x33;
constexpr uint32_t kBrakImgWordPfa = 0x40;
constexpr uint32_t kBrakImgWordMacSection = 0x48;
// Word offset at which the merged PFA is placed in the device's shadow RAM, whatever start the
// image's own word 0x40 gives.
constexpr uint32_t kBrakImgPfaInShadowRam = 0x6800;
// Laid out like the result of _KopBrakGetNvmMapVersion, major in bits 23:20 and minor in bits
// 15:0, so this is major 2, minor 0x48. Plain numeric comparison therefore orders versions
// correctly.
constexpr uint32_t kBrakImg40GbMinimumMap = 0x200048;
constexpr uint16_t kBrakImgIdPxe = 0x4846;
constexpr uint16_t kBrakImgIdQnb = 0x5246;
constexpr uint16_t kBrakImgIdOemTechnology = 0x2C00;
constexpr uint16_t kBrakImgIdEnd = 0xFFFF;
constexpr uint16_t kBrakImgPfaFeatures = 0x0000;
constexpr uint16_t kBrakImgPfaImmediate = 0x0001;
// How many indices are walked for the LAN, manageability and SAN MACs, and also how many PFs have
// their port looked up. It sizes the per-PF arrays in _KopBrakWriteMacAddressToImage.
constexpr uint32_t kBrakImgMacTypes = 16;
constexpr uint32_t kBrakImgPorts = 4;
// Marks a device port on which no PF has been found. Zero cannot serve, because PF 0 is a valid
// answer.
constexpr uint32_t kBrakImgNoPf = 0xFFFFFFFF;

KopBrakFamilyState* BrakImgState(KOP_ADAPTER_HANDLE handle) { return _KopBrakState(handle); }

bool BrakImgBlankMode(KOP_ADAPTER_HANDLE handle) {
    return _KopBrakGetFlashProgrammingMode(handle) == BRAK_FLASH_MODE_BLANK;
}

// A base-driver request sent again every 100 ms while the driver answers busy, 1,800 times at most.
template <class Request>
uint32_t BrakImgWhileBusy(Request request) {
    // The first request counts as one of the tries, so at most 1,799 repeats follow it. A status
    // other than busy ends the loop at once, and a driver that stays busy to the end gives the
    // caller KOP_FLASH_BUSY.
    uint32_t status = request();
    for (uint32_t tries = 1; status == KOP_FLASH_BUSY && tries < kBrakImgBusyTries; ++tries) {
        KopDelayMilliseconds(kBrakImgBusyDelayMs);
        status = request();
    }
    return status;
}

bool BrakImgSameMac(const uint16_t* a, const uint16_t* b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

// Byte 0 goes to the low half of word 0, the order in which the shadow RAM holds a MAC. Bytes 00
// 1B 21 become word 0 = 0x1B00 and the low half of word 1 = 0x21.
void BrakImgWordsFromBytes(const uint8_t* bytes, uint16_t* words) {
    for (uint32_t i = 0; i < 3; ++i) words[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
}

// The PFA of an image: its start and length, both inside the image.
uint32_t BrakImgPfa(const uint16_t* image, uint32_t words, uint16_t** pfa, uint32_t* length) {
    // Word 0x40 of the image holds the PFA's start and the PFA's first word its length, counted
    // from that start. A start of 0x6800 with length 0x800 needs an image of at least 0x7000
    // words. The returned pointer is into the image itself, not a copy, so callers that write
    // through it change the image.
    if (image == nullptr || kBrakImgWordPfa >= words) return KOP_EEPROM_IMAGE_BAD;
    const uint32_t start = image[kBrakImgWordPfa];
    if (start >= words) return KOP_EEPROM_IMAGE_BAD;
    const uint32_t l = image[start];
    if (uint64_t{start} + l > words) return KOP_EEPROM_IMAGE_BAD;
    *pfa = const_cast<uint16_t*>(image) + start;
    *length = l;
    return KOP_SUCCESS;
}

// The identity of a port (type 3) or serial (type 5) MAC word as the PFA's immediate-field record holds it.
uint16_t BrakImgPfaMacIdentity(uint32_t type, uint32_t index, uint32_t word) {
    // The three words of one MAC have identities 0x100 apart, with word 0 the highest, and ports
    // are 0xA00 apart. Port 1 gives 60 + 2560 = 2620 as its base, so word 0 is 3132, word 1 is
    // 2876 and word 2 is 2620. The serial MAC has one base, 70, and ignores the index.
    const uint32_t base = type == 3 ? 60 + 0xA00 * index : 70;
    return static_cast<uint16_t>(base + 0x100 * (2 - word));
}

// Section copy shared by the device and blank-flash roads: the device's words come from a reader.
template <class Reader>
uint32_t BrakImgCopyMacSection(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words, uint32_t k,
                               uint16_t* buffer, uint32_t buffer_words, Reader read) {
    (void)handle;
    // Finds the section on both sides, then overwrites the image's entries with the device's. Word
    // 7 leads to the P7 section, whose words k and k + 1 are added to give the section's start.
    // Device and image are resolved separately because the section may lie at different places in
    // them.
    uint16_t p7 = 0, first = 0, second = 0, header = 0;
    uint32_t status = read(kBrakImgWordP7, &p7);
    if (status == KOP_SUCCESS) status = read(uint32_t{p7} + k, &first);
    if (status == KOP_SUCCESS) status = read(uint32_t{p7} + k + 1, &second);
    if (status != KOP_SUCCESS) return status;
    // The sum is cut to 16 bits, as shadow-RAM word offsets are: 0x1234 + 0x0010 gives 0x1244.
    // Zero is refused because the header is read from the word before the start.
    const uint32_t device_start = static_cast<uint16_t>(first + second);
    if (device_start == 0) return KOP_EEPROM_IMAGE_BAD;
    status = read(device_start - 1, &header);
    if (status != KOP_SUCCESS) return status;
    if (kBrakImgWordP7 >= image_words) return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
    const uint32_t ip7 = image[kBrakImgWordP7];
    if (uint64_t{ip7} + k + 1 >= image_words) return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
    const uint32_t image_start = static_cast<uint16_t>(image[ip7 + k] + image[ip7 + k + 1]);
    // A start equal to image_words still passes, since the header at start - 1 is then the image's
    // last word. The check after the count is known refuses it if there is anything to copy.
    if (image_start == 0 || image_start > image_words) return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
    // The header's upper bits, from bit 5 on, hold the entry count, and an entry takes two words.
    // The smaller count wins so that neither side is overrun: device 0x0100 (8 entries) against
    // image 0x0080 (4 entries) copies 8 words.
    const uint32_t words = 2 * std::min<uint32_t>(header >> 5, image[image_start - 1] >> 5);
    if (uint64_t{image_start} + words > image_words) return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
    for (uint32_t i = 0; i < words; ++i) {
        // Words go straight into the image, so a read that fails halfway leaves the earlier ones
        // replaced. The image should not be used after an error.
        status = read(device_start + i, &image[image_start + i]);
        if (status != KOP_SUCCESS) return status;
    }
    // The buffer receives the merged words only if it can hold them all. A buffer that is too
    // small is left alone and the call still succeeds.
    if (buffer != nullptr && buffer_words >= words) std::memcpy(buffer, image + image_start, size_t{words} * 2);
    return KOP_SUCCESS;
}

}  // namespace

// Puts the device's pointer words over the image's, so that the written image still leads to the
// modules where this device has them. It is best effort: a word beyond the image or one that
// cannot be read keeps the image's value, and the caller is not told.
void _KopBrakWritePointersToImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (image == nullptr) return;
    static constexpr uint32_t kWords[] = {0x03, 0x04, 0x05, 0x09, 0x0B, 0x0C, 0x0E, 0x0F, 0x40, 0x46};
    auto copy = [&](uint32_t word) {
        uint16_t value = 0;
        if (word < image_words && KopReadEeprom16(handle, word, &value) == KOP_SUCCESS) image[word] = value;
    };
    for (uint32_t word : kWords) {
        // On this MAC type word 0x03 is taken from the image, not from the device.
        if (word == 0x03 && handle->MacType == KOP_BRAK_MAC_SECOND_PF) continue;
        copy(word);
    }
    bool rules = false;
    // Words 0x70 and 0x71 are copied only when the device reports the preservation rules module.
    // If the query itself fails, they stay as the image has them.
    if (_KopBrakIsPreservationRulesModuleSupported(handle, &rules) == KOP_SUCCESS && rules) {
        copy(0x70);
        copy(0x71);
    }
}

// The road for normal operation: the device's words are read through KopReadEeprom16, and the
// shared section copy does the rest.
uint32_t _KopBrakCopyMacSectionToImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                       uint32_t section_word, uint16_t* buffer, uint32_t buffer_words) {
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    return BrakImgCopyMacSection(handle, image, image_words, section_word, buffer, buffer_words,
                                 [handle](uint32_t word, uint16_t* value) { return KopReadEeprom16(handle, word, value); });
}

uint32_t _KopBrakBlankFlashCopyMacSectionToImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                                 uint32_t section_word, uint16_t* buffer, uint32_t buffer_words) {
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t bank = 0;
    // The reader needs the byte offset in flash of the shadow-RAM bank, found once here. It then
    // turns a word index into a flash address by doubling it, so word 0x07 is read from bank +
    // 0x0E.
    const uint32_t status = _KopBrakBlankFlashGetShadowRamOffset(handle, &bank);
    if (status != KOP_SUCCESS) return status;
    return BrakImgCopyMacSection(
        handle, image, image_words, section_word, buffer, buffer_words,
        [handle, bank](uint32_t word, uint16_t* value) { return KopReadFlash16(handle, bank + 2 * word, value); });
}

// Copies the four 40Gb MAC sections from the device into the image. Both map versions have to be
// readable, the image's as well as the device's, before anything is changed.
uint32_t _KopBrakPreserve40GbMacAddresses(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    uint32_t device = 0, imaged = 0;
    uint32_t status = _KopBrakGetNvmMapVersion(handle, &device, nullptr, nullptr, 0);
    if (status == KOP_SUCCESS) status = _KopBrakGetNvmMapVersion(handle, &imaged, nullptr, image, image_words);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakImgLog, "ERROR: Can not retrieve NVM image Map Version.\n");
        return status;
    }
    // An adapter of another MAC type, or a map below 2.48 (hex minor) on either side, has no such
    // sections to carry over. This ends in success despite the message, so that the caller's image
    // write goes on.
    if (handle->MacType != KOP_BRAK_MAC_FIRST_PF || device < kBrakImg40GbMinimumMap ||
        imaged < kBrakImg40GbMinimumMap) {
        KopDebugPrint(kBrakImgLog, "ERROR: 40Gb MAC addresses not supported.\n");
        return KOP_SUCCESS;
    }
    const bool blank = BrakImgBlankMode(handle);
    for (uint32_t field = 0; field < 4; ++field) {
        // Each section is named by a pair of words in the P7 section, hence the step of two: 47,
        // 49, 51 and 53.
        const uint32_t k = 47 + 2 * field;
        status = blank ? _KopBrakBlankFlashCopyMacSectionToImage(handle, image, image_words, k, nullptr, 0)
                       : _KopBrakCopyMacSectionToImage(handle, image, image_words, k, nullptr, 0);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakImgLog, "ERROR: failed to preserve 40Gb MAC filed %d.\n", static_cast<int>(field));
            return status;
        }
    }
    return KOP_SUCCESS;
}

// Carries the adapter's MAC addresses into the image: serial first, then the per-index tables,
// then the port MACs and, on the first PF MAC type, the 40Gb sections. The port step compares
// against LAN MACs in the image, so the tables have to be filled before it. An error leaves the
// image partly updated.
uint32_t _KopBrakWriteMacAddressToImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (image == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t status = _KopBrakWriteMacAddressToImageByIndex(handle, 5, 0, image, image_words);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakImgLog, "Error: Failed to preserve PCIe Serial MAC Address.\n");
        return status;
    }
    for (uint32_t i = 0; i < kBrakImgMacTypes; ++i) {
        status = _KopBrakWriteMacAddressToImageByIndex(handle, 4, i, image, image_words);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakImgLog, "Error: Failed to preserve LAN MAC Address (index %d).\n", static_cast<int>(i));
            return status;
        }
        status = _KopBrakWriteMacAddressToImageByIndex(handle, 2, i, image, image_words);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakImgLog, "Error: Failed to preserve BMC MAC Address.\n");
            return status;
        }
        status = _KopBrakWriteMacAddressToImageByIndex(handle, 1, i, image, image_words);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakImgLog, "Error: Failed to preserve SAN MAC Address.\n");
            return status;
        }
    }

    // Port MACs follow the PFs: the device port's MAC goes to the image port of the lowest PF on it.
    uint32_t lan[kBrakImgMacTypes] = {};
    // For each PF, the port it belongs to according to the image, which may differ from its port
    // on the device. The companion array holds the place of the PF's LAN MAC in the image.
    uint32_t image_port[kBrakImgMacTypes] = {};
    uint32_t lowest[kBrakImgPorts] = {kBrakImgNoPf, kBrakImgNoPf, kBrakImgNoPf, kBrakImgNoPf};
    for (uint32_t i = 0; i < kBrakImgMacTypes; ++i) {
        status = _KopBrakGetMacAddressOffset(handle, 4, i, &lan[i], nullptr, image, image_words);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakImgLog, "Error: Failed to read LAN MAC Address offset.\n");
            return status;
        }
        // The port step below reads three words at this offset directly from the image, so the
        // range is proved here, once for each PF.
        if (uint64_t{lan[i]} + 3 > image_words) {
            KopDebugPrint(kBrakImgLog, "Error: Illegal value of LAN MAC Address offset.\n");
            return KOP_POINTERS_SHADOW_RAM_ARE_CORRUPTED;
        }
        uint32_t device_port = 0;
        status = _KopBrakGetPfPortNumber(handle, i, &device_port, nullptr, 0);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakImgLog, "Error: Failed to read PF Port Num (EEPROM).\n");
            return status;
        }
        status = _KopBrakGetPfPortNumber(handle, i, &image_port[i], image, image_words);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakImgLog, "Error: Failed to read PF Port Num (NVM image).\n");
            return status;
        }
        // PFs are visited in ascending order, so the first one seen on a port is the lowest. A
        // device port number of 4 or more is left out of the matching.
        if (device_port < kBrakImgPorts && lowest[device_port] == kBrakImgNoPf) lowest[device_port] = i;
    }
    uint16_t port_mac[kBrakImgPorts][3] = {};
    bool written[kBrakImgPorts] = {}, done[kBrakImgPorts] = {};
    // First pass, for device ports that carry a PF. If PF 0 sits on device port 0 but the image
    // puts it on port 1, the MAC of device port 0 is written to image port 1, so the address stays
    // with the PF.
    for (uint32_t j = 0; j < kBrakImgPorts; ++j) {
        uint8_t bytes[6] = {};
        status = KopReadMacAddressByIndex(handle, 3, bytes, j);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakImgLog, "Error: Failed to read Port MAC address.\n");
            return status;
        }
        // Converted even if the port is skipped just below, because the second pass places the
        // remaining MACs from this array.
        BrakImgWordsFromBytes(bytes, port_mac[j]);
        const uint32_t i = lowest[j];
        if (i == kBrakImgNoPf) continue;
        const uint32_t b = image_port[i];
        // Two device ports can lead to the same image port; the first one keeps it. The other is
        // not marked done and gets a free port in the second pass.
        if (b >= kBrakImgPorts || written[b]) continue;
        for (uint32_t k = 0; k < kBrakImgMacTypes; ++k) {
            // If another PF's LAN MAC equals this port MAC, the port takes the LAN MAC of its own
            // lowest PF instead. The image then does not give the port an address that belongs to
            // a PF other than the one it follows.
            if (k != i && BrakImgSameMac(image + lan[k], port_mac[j])) {
                std::memcpy(port_mac[j], image + lan[i], sizeof(port_mac[j]));
                break;
            }
        }
        status = _KopBrakWritePortMacAddress(handle, port_mac[j], b, image, image_words);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakImgLog, "Error: Failed to write Port MAC address to image.\n");
            return status;
        }
        // The two arrays have different indices: written counts image ports, done counts device
        // ports. They differ whenever the image renumbers the ports.
        written[b] = done[j] = true;
    }
    // Second pass: device ports without a PF, or whose target was taken, fill the unused image
    // ports in ascending order. With image ports 1 and 2 already written, the first leftover MAC
    // goes to port 0 and the next to port 3.
    for (uint32_t j = 0; j < kBrakImgPorts; ++j) {
        if (done[j]) continue;
        uint32_t b = 0;
        while (b < kBrakImgPorts && written[b]) ++b;
        if (b == kBrakImgPorts) break;
        status = _KopBrakWritePortMacAddress(handle, port_mac[j], b, image, image_words);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakImgLog, "Error: Failed to write Port MAC address to image.\n");
            return status;
        }
        written[b] = true;
    }
    if (handle->MacType == KOP_BRAK_MAC_FIRST_PF) {
        status = _KopBrakPreserve40GbMacAddresses(handle, image, image_words);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakImgLog, "Error: Failed to preserve 40Gb MAC addresses.\n");
            return status;
        }
    }
    return KOP_SUCCESS;
}

// The plain form of the shared write: pointer words are not kept from the image, so that flag is
// passed as 0. The call goes through KopWriteSharedEepromImage, not straight to a particular road.
uint32_t _KopBrakWriteShadowRamImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                     uint8_t keep_image_macs, uint16_t* reference) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    return KopWriteSharedEepromImage(handle, image, image_words, keep_image_macs, 0, reference);
}

// Merges the device's MACs and pointers into the caller's image, then sends it in 4 KB pieces by
// admin command, falling back to single words for a refused piece. The image is changed in place.
// A reference, if given, has to cover as many words as are written, since it is indexed by the
// same word offset.
uint32_t _KopBrakWriteSharedShadowRamImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                           uint8_t keep_image_macs, uint8_t keep_image_pointers, uint16_t* reference) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakFamilyState* state = BrakImgState(handle);
    if (state == nullptr || image == nullptr) return KOP_EEPROM_IMAGE_BAD;
    auto* piece = static_cast<uint16_t*>(KOP_ALLOCATE(kBrakImgPieceBytes));
    if (piece == nullptr) return KOP_NOT_ENOUGH_SPACE;
    if ((handle->InitFlags & KOP_INIT_EEPROM) == 0) {
        KopDebugPrint(kBrakImgLog,
                      "%s: Access to the Shadow RAM (aka EEPROM) was not initialized. Use the proper init level.\n",
                      __func__);
        KOP_FREE(piece);
        return KOP_RESOURCE_UNAVAILABLE;
    }
    uint32_t status = KOP_SUCCESS;
    if (!keep_image_macs) {
        status = _KopBrakWriteMacAddressToImage(handle, image, image_words);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakImgLog, "%s: Can not update image to write", __func__);
            KOP_FREE(piece);
            return status;
        }
    }
    // Done after the MAC step, which finds its places through the image's own pointers. Replacing
    // those pointers earlier would send the MACs to the device's layout instead of the image's.
    if (!keep_image_pointers) _KopBrakWritePointersToImage(handle, image, image_words);

    brak_hw* hw = &state->Hw;
    // Counted in words and limited by both sides: a longer image is cut at the shadow RAM's size,
    // and a shorter one leaves the device's remaining words alone.
    const uint32_t count = std::min<uint32_t>(hw->nvm.sr_size, image_words);
    for (uint32_t done = 0; done < count && status == KOP_SUCCESS;) {
        const uint32_t words = std::min(kBrakImgPieceWords, count - done);
        std::memcpy(piece, image + done, size_t{words} * 2);
        // Ownership is taken anew for each piece and given back before the next, so it is not held
        // across the whole image. If it cannot be had, the loop ends with that status, and the
        // checksum update still runs.
        status = KopAcquireFlashOwnership(handle, 1);
        if (status != KOP_SUCCESS) break;
        _KopBrakWaitForAqEvent(handle, 0, 0, nullptr, 0);
        brak_aq_send_options options{};
        options.wb_desc = &hw->nvm_wb_desc;
        // The command counts in bytes, hence the doubling: the second piece starts at word 2048,
        // which is byte offset 4096. The length fits 16 bits because a piece is at most 4,096
        // bytes.
        const int32_t sent =
            brak_aq_update_nvm(hw, 0, 2 * done, static_cast<uint16_t>(2 * words), piece, false, 0, &options);
        if (sent == BRAK_SUCCESS) {
            status = _KopBrakWaitForNvmUpdateCompletion(handle, 0, 0, 2 * done, 2 * words);
            // Ownership goes back also when the completion did not come.
            KopReleaseFlashOwnership(handle);
        } else {
            // The firmware refused the piece: word by word, leaving read-only words as they are.
            KopReleaseFlashOwnership(handle);
            for (uint32_t i = 0; i < words; ++i) {
                // The reference holds the words believed to be on the device already, so an equal
                // word needs no write. Without a reference, all words of the piece are tried.
                if (reference != nullptr && reference[done + i] == piece[i]) continue;
                const uint32_t written = KopWriteEeprom16(handle, done + i, piece[i]);
                // A read-only word is passed over and does not count as a failure. Any other error
                // stops this piece and, through status, the outer loop.
                if (written == KOP_ATTEMPT_WRITE_RO_WORD_FAILED) continue;
                if (written != KOP_SUCCESS) {
                    status = written;
                    break;
                }
            }
        }
        done += words;
    }
    // The checksum is brought up to date whatever ended the loop; a failed piece stays the answer.
    const uint32_t checksum = KopUpdateEepromChecksum(handle);
    KOP_FREE(piece);
    return status != KOP_SUCCESS ? status : checksum;
}

// Writes the image through the driver's NVM transaction, by page where possible and by word where
// a page contains protected words or lies at 0xF000 or above. The pointer flag has no effect here:
// pointer words are recognised and skipped in word mode.
uint32_t _KopBrakBaseDriverWriteSharedEepromImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                                  uint8_t keep_image_macs, uint8_t /*keep_image_pointers*/,
                                                  uint16_t* reference) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if ((handle->InitFlags & KOP_INIT_EEPROM) == 0) {
        KopDebugPrint(kBrakImgLog,
                      "%s: Access to the Shadow RAM (aka EEPROM) was not initialized. Use the proper init level.\n",
                      __func__);
        return KOP_RESOURCE_UNAVAILABLE;
    }
    KopBrakFamilyState* state = BrakImgState(handle);
    if (image == nullptr || state == nullptr) return KOP_EEPROM_IMAGE_BAD;
    uint8_t raw[4] = {};
    uint32_t status = KopReadFlashModule(handle, kBrakImgModuleEmp, kBrakImgFirmwareVersionAt, raw, sizeof(raw));
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakImgLog, "Can't read flash module.\n");
        return status;
    }
    const uint32_t stored = static_cast<uint32_t>(raw[0] | raw[1] << 8 | raw[2] << 16 | raw[3] << 24);
    // Swaps the two 16-bit halves of the stored value. Bytes 01 02 03 04 read as 0x04030201 and
    // become 0x02010403, the form handed to the pointer check below.
    const uint32_t firmware = stored << 16 | stored >> 16;
    KopDebugPrint(kBrakImgLog, "FW version from flash: %X.\n", firmware);
    if (!keep_image_macs) {
        status = _KopBrakWriteMacAddressToImage(handle, image, image_words);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakImgLog, "%s: Can not update image to write", __func__);
            return status;
        }
    }
    // From here on, sizes and offsets are in bytes, while the image and the reference are indexed
    // in words.
    const uint32_t total = 2 * std::min<uint32_t>(image_words, state->Hw.nvm.sr_size);
    const auto* bytes = reinterpret_cast<const uint8_t*>(image);
    bool opened = false, word_mode = false, resuming = false;
    uint32_t poll = kBrakImgPagePollUs;
    for (uint32_t c = 0; c < total;) {
        // Reached exactly, because pages end on multiples of 4096 and word mode advances by 2. The
        // page-mode reset below requires an offset under 0xF000, so word mode then lasts to the
        // end.
        if (c == kBrakImgWordModeFrom) {
            word_mode = true;
            poll = kBrakImgWordPollUs;
        }
        // A page that had to be written word by word does not slow down the next one: at the
        // following boundary page mode returns. The resuming flag suppresses this once, since a
        // refused page is retried at the same boundary and would otherwise be sent whole again
        // without end.
        if (c != 0 && c % kBrakImgPieceBytes == 0 && c < kBrakImgWordModeFrom && !resuming) {
            word_mode = false;
            poll = kBrakImgPagePollUs;
        }
        resuming = false;
        // In page mode a write runs to the end of the current page or of the data, whichever comes
        // first. With 0x1800 bytes in total, the lengths are 4096 and then 2048.
        uint32_t length = word_mode ? 2 : std::min(kBrakImgPieceBytes - c % kBrakImgPieceBytes, total - c);
        if (word_mode) {
            const uint32_t word = c / 2;
            // In word mode, words equal to the reference and words that point to flash modules are
            // skipped without asking the driver. The firmware version is passed because the
            // pointer check takes it.
            if ((reference != nullptr && reference[word] == image[word]) ||
                _KopBrakIsFlashModulePointer(handle, firmware, word)) {
                c += 2;
                continue;
            }
        }
        KopDebugPrint(kBrakImgLog, "Write offset: 0x%X, data size %d.\n", c, static_cast<int>(length));
        // The first accepted write opens the transaction. A refused one leaves opened false, so
        // the retry is again sent as the first.
        const uint32_t type = opened ? KOP_NVM_TRANSACTION_CONTINUE : KOP_NVM_TRANSACTION_FIRST;
        status = BrakImgWhileBusy(
            [&] { return _KopOsSpecBaseDriverWrite(handle, type, 0, 0, c, bytes + c, length); });
        // The driver refuses a whole page if it holds a protected word. The offset is not
        // advanced, so the same page starts over in word mode.
        if (status == KOP_FLASH_REGION_PROTECTED && !word_mode) {
            KopDebugPrint(kBrakImgLog,
                          "Read Only word detected on page at address %d, switch to writing word by word.\n",
                          static_cast<int>(c) - 2);
            word_mode = resuming = true;
            poll = kBrakImgWordPollUs;
            continue;
        }
        if (status == KOP_FLASH_REGION_PROTECTED) {
            c += 2;  // a read-only word stays as it is
            continue;
        }
        if (status != KOP_SUCCESS) {
            // An open transaction is closed before leaving on an error. If nothing was accepted
            // yet, there is none to close.
            if (opened) _KopBrakBaseDriverCloseNvmWrite(handle, 0);
            KopDebugPrint(kBrakImgLog, "Error: Can not write Shadow RAM, offset: %d.\n", static_cast<int>(c));
            return status;
        }
        opened = true;
        // A write being accepted does not mean it has finished, so the offset moves on only after
        // the driver reports completion. Pages are polled every 20 ms and words every 1 ms, for up
        // to 4 seconds.
        status = _KopBrakBaseDriverWaitForStatus(handle, kBrakImgStatusWaitMs, poll);
        if (status != KOP_SUCCESS) {
            _KopBrakBaseDriverCloseNvmWrite(handle, 0);
            return status;
        }
        c += length;
    }
    status = KopUpdateEepromChecksum(handle);
    if (status != KOP_SUCCESS) KopDebugPrint(kBrakImgLog, "Error: Can not update Shadow RAM checksum in flash.\n");
    return status;
}

// Produces the merged image in memory instead of on the device. The caller's image receives the
// MACs too, and any failure to merge them is reported as the one preservation error. The smaller
// of the two sizes is copied, so a larger destination keeps its tail.
uint32_t _KopBrakWriteShadowRamImageToBuffer(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                             uint8_t keep_image_macs, uint16_t* destination,
                                             uint32_t destination_words) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (image == nullptr || destination == nullptr) return KOP_EEPROM_IMAGE_BAD;
    if (!keep_image_macs && _KopBrakWriteMacAddressToImage(handle, image, image_words) != KOP_SUCCESS)
        return KOP_EEPROM_PRESERVATION_FAILED;
    std::memcpy(destination, image, size_t{std::min(image_words, destination_words)} * 2);
    return KOP_SUCCESS;
}

// ---- keep-configuration write ----

namespace {

// One image's protected-block list; the records' buffers belong to the caller.
uint32_t BrakImgBlockList(brak_hw* hw, uint32_t selector, const uint16_t* image, uint32_t words,
                          brak_protected_block** list, uint16_t* count) {
    *list = nullptr;
    *count = 0;
    // Called twice: without a list it reports how many blocks there are, then it fills a list of
    // that size. An empty result is a success with a null list. If the second call fails, the list
    // stays allocated and the caller frees it.
    if (brak_get_protected_blocks(hw, nullptr, count, selector, image, words) != BRAK_SUCCESS)
        return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    if (*count == 0) return KOP_SUCCESS;
    *list = static_cast<brak_protected_block*>(KOP_ALLOCATE(sizeof(brak_protected_block) * *count));
    if (*list == nullptr) return KOP_NOT_ENOUGH_SPACE;
    for (uint16_t i = 0; i < *count; ++i) (*list)[i] = brak_protected_block{};
    if (brak_get_protected_blocks(hw, *list, count, selector, image, words) != BRAK_SUCCESS)
        return KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    return KOP_SUCCESS;
}

}  // namespace

// Copies the protected blocks from the current image into the new one, then continues according to
// the update type. The errors after ownership is taken are carried in status rather than returned,
// so that the buffers are freed and ownership released on one path.
uint32_t _KopBrakWriteShadowRamImageKeepConfig(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                               uint8_t write_after, uint16_t* current, uint32_t flags, void* blocks,
                                               uint16_t block_count) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakFamilyState* state = BrakImgState(handle);
    if (state == nullptr || image == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t type = 0;
    uint32_t status = _KopBrakGetUpdateType(handle, &type, reinterpret_cast<uint8_t*>(image), 2 * image_words);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakImgLog, "Can't retrieve required update type.\n");
        return status;
    }
    // Update type 1 ends here with success: the image is neither merged nor written.
    if (type == 1) return KOP_SUCCESS;
    status = KopAcquireFlashOwnership(handle, 1);
    if (status != KOP_SUCCESS) return status;

    brak_hw* hw = &state->Hw;
    brak_protected_block* fresh = nullptr;
    brak_protected_block* kept = nullptr;
    uint16_t fresh_count = 0, kept_count = 0;
    if (blocks != nullptr) {
        // A given list serves both images.
        fresh_count = kept_count = block_count;
        if (block_count != 0) {
            // Two copies are made, so the caller's records keep their own data pointers while
            // these receive temporary buffers.
            fresh = static_cast<brak_protected_block*>(KOP_ALLOCATE(sizeof(brak_protected_block) * block_count));
            kept = static_cast<brak_protected_block*>(KOP_ALLOCATE(sizeof(brak_protected_block) * block_count));
            if (fresh == nullptr || kept == nullptr) status = KOP_NOT_ENOUGH_SPACE;
            for (uint16_t i = 0; status == KOP_SUCCESS && i < block_count; ++i)
                fresh[i] = kept[i] = static_cast<brak_protected_block*>(blocks)[i];
        }
    } else {
        // The flags choose which blocks are listed, and the same value is used for both images so
        // that the lists can be paired by position.
        status = BrakImgBlockList(hw, flags, image, image_words, &fresh, &fresh_count);
        if (status != KOP_SUCCESS) KopDebugPrint(kBrakImgLog, "Error: Cannot read new EEPROM blocks!\n");
        if (status == KOP_SUCCESS) {
            status = BrakImgBlockList(hw, flags, current, current != nullptr ? image_words : 0, &kept, &kept_count);
            if (status != KOP_SUCCESS) KopDebugPrint(kBrakImgLog, "Error: Cannot read current EEPROM blocks!\n");
        }
    }
    // Blocks are matched by index, so the merge requires equal counts and, below, equal sizes at
    // each index. The new image has not been changed yet when either check fails.
    if (status == KOP_SUCCESS && fresh_count != kept_count) {
        KopDebugPrint(kBrakImgLog, "Cannot merge config data with new EEPROM image!\n");
        status = KOP_CANNOT_MERGE_EEPROM_IMAGES;
    }
    for (uint16_t i = 0; status == KOP_SUCCESS && i < fresh_count; ++i) {
        if (fresh[i].size != kept[i].size) {
            KopDebugPrint(kBrakImgLog, "Block size mismatch at block %d!\n", static_cast<int>(i));
            status = KOP_CANNOT_MERGE_EEPROM_IMAGES;
        }
    }
    // One buffer per block, shared by the read from the current image and the write into the new one.
    for (uint16_t i = 0; i < fresh_count && fresh != nullptr && kept != nullptr; ++i) fresh[i].data = kept[i].data = nullptr;
    for (uint16_t i = 0; status == KOP_SUCCESS && i < fresh_count; ++i) {
        // Sizes are in words, so they are doubled. The two extra bytes keep the request above zero
        // for an empty block: size 0 asks for 2 bytes, size 3 for 8.
        kept[i].data = static_cast<uint16_t*>(KOP_ALLOCATE(size_t{kept[i].size} * 2 + 2));
        fresh[i].data = kept[i].data;
        if (kept[i].data == nullptr) status = KOP_NOT_ENOUGH_SPACE;
    }
    if (status == KOP_SUCCESS &&
        brak_read_protected_blocks(hw, kept, kept_count, current, current != nullptr ? image_words : 0) !=
            BRAK_SUCCESS) {
        KopDebugPrint(kBrakImgLog, "Error: Cannot read current EEPROM blocks content!\n");
        status = KOP_FAILED_READ_EEPROM_EEPROM_IMAGE;
    }
    // Since both lists share their buffers, this writes what was just read from the current side
    // to the places the new image assigns to those blocks.
    if (status == KOP_SUCCESS && brak_write_protected_blocks(hw, fresh, fresh_count, image, image_words) != BRAK_SUCCESS) {
        KopDebugPrint(kBrakImgLog, "Error: Cannot write current EEPROM blocks content!\n");
        status = KOP_EEPROM_WRITE_FAILURE;
    }
    // The buffers are freed through one list only, because the other holds the same pointers.
    for (uint16_t i = 0; kept != nullptr && i < kept_count; ++i)
        if (kept[i].data != nullptr) KOP_FREE(kept[i].data);
    if (fresh != nullptr) KOP_FREE(fresh);
    if (kept != nullptr) KOP_FREE(kept);
    KopReleaseFlashOwnership(handle);
    if (status != KOP_SUCCESS) return status;

    // Reached with ownership released, as the device reads and writes below go through the general
    // calls. Type 3 ends with the PFA fields set in the image and is not written here, whatever
    // write_after says.
    if (type == 3) return _KopBrakKeepConfigInTransitionToFlat(handle, image, image_words, current, flags);
    // The image's MACs are replaced by the device's and its pointers are kept, with the current
    // image as reference. Type 4 stops after the merge.
    if (type != 4 && write_after) return KopWriteSharedEepromImage(handle, image, image_words, 0, 1, current);
    return KOP_SUCCESS;
}

// ---- the preserved-fields area ----

uint32_t _KopBrakFindPfaRecord(const uint16_t* pfa, uint32_t length, uint16_t type, uint32_t* position,
                               uint32_t* record_length) {
    if (pfa == nullptr || position == nullptr || record_length == nullptr) return KOP_INVALID_PARAMETER;
    // Word 0 is the area's length, so records start at 1: a type word, a length word n, then n
    // data words. A record at 1 with n = 4 has its data in words 3 to 6, and the next record
    // starts at 7. The position returned is that of the type word, so callers add 2 to reach the
    // data.
    for (uint32_t at = 1; at + 1 < length;) {
        const uint16_t kind = pfa[at];
        if (kind == kBrakImgIdEnd) break;
        const uint32_t n = pfa[at + 1];
        // A zero length or one as large as the area marks the image as bad. A type that is simply
        // absent gives KOP_INVALID_PARAMETER, and callers tell the two apart.
        if (n == 0 || n >= length) return KOP_EEPROM_IMAGE_BAD;
        if (kind == type) {
            // The full extent is checked only for the record that is returned. For the others the
            // loop condition is enough, since stepping past the area ends the search.
            if (uint64_t{at} + 2 + n > length) return KOP_EEPROM_IMAGE_BAD;
            *position = at;
            *record_length = n;
            return KOP_SUCCESS;
        }
        at += n + 2;
    }
    return KOP_INVALID_PARAMETER;
}

// Changes the value of an identity that the image already lists; it does not add one. Data word 0
// is the number of pairs, followed by identity and value in turn.
uint32_t _KopBrakSetPfaImmediateField(uint16_t* pfa, uint32_t length, uint16_t identity, uint16_t value) {
    uint32_t at = 0, n = 0;
    uint32_t status = _KopBrakFindPfaRecord(pfa, length, kBrakImgPfaImmediate, &at, &n);
    if (status != KOP_SUCCESS) return status;
    uint16_t* data = pfa + at + 2;
    const uint32_t pairs = data[0];
    // The stored pair count is not enough by itself, so the value's position must also lie inside
    // the record. With n = 5, pairs 0 and 1 fit (values at data words 2 and 4) and a third is not
    // looked at.
    for (uint32_t p = 0; p < pairs && 2 + 2 * p < n; ++p) {
        const uint16_t id = data[1 + 2 * p];
        if (id == kBrakImgIdEnd) {
            KopDebugPrint(kBrakImgLog, "Immediate field area is not fully filled.\n");
            break;
        }
        if (id == identity) {
            data[2 + 2 * p] = value;
            return KOP_SUCCESS;
        }
    }
    KopDebugPrint(kBrakImgLog, "Can't find apropriate Immediate Field for MAC address.\n");
    return KOP_INVALID_PARAMETER;
}

// Moves words 0x32 and 0x33 of the flat part into the PFA's immediate fields, where the new layout
// holds them. Without flag 0x40 it does nothing and succeeds.
uint32_t _KopBrakKeepConfigInTransitionToFlat(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                              const uint16_t* current, uint32_t flags) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if ((flags & 0x40) == 0) {
        KopDebugPrint(kBrakImgLog, "Don't preserve PXE version and QNB capabilities.\n");
        return KOP_SUCCESS;
    }
    uint16_t* pfa = nullptr;
    uint32_t length = 0;
    const struct {
        uint32_t Word;
        uint16_t Identity;
        const char* Message;
    } fields[] = {{kBrakImgWordPxe, kBrakImgIdPxe, "Can't read PXE version from device.\n"},
                  {kBrakImgWordQnb, kBrakImgIdQnb, "Can't read QNB capabilities from device.\n"}};
    for (const auto& field : fields) {
        uint16_t value = 0;
        uint32_t status = KOP_SUCCESS;
        if (current != nullptr) {
            // A given current image is used in place of the device. It comes without a length, so
            // the caller must supply one that reaches at least word 0x33.
            value = current[field.Word];
        } else {
            status = KopReadEeprom16(handle, field.Word, &value);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kBrakImgLog, "%s", field.Message);
                return status;
            }
        }
        uint32_t at = 0, n = 0;
        status = BrakImgPfa(image, image_words, &pfa, &length);
        if (status == KOP_SUCCESS) status = _KopBrakFindPfaRecord(pfa, length, kBrakImgPfaImmediate, &at, &n);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakImgLog, "Can't find Immediate field in specified PFA module.\n");
            // A malformed PFA keeps its own error code; a missing record is reported as an invalid
            // parameter.
            return status == KOP_EEPROM_IMAGE_BAD ? status : KOP_INVALID_PARAMETER;
        }
        status = _KopBrakSetPfaImmediateField(pfa, length, field.Identity, value);
        if (status != KOP_SUCCESS) return status;
    }
    return KOP_SUCCESS;
}

uint32_t _KopBrakCopyMacToPfa(KOP_ADAPTER_HANDLE handle, uint32_t type, uint32_t index, uint16_t* pfa,
                              uint32_t length) {
    // Both tables are indexed by MAC type, with slot 0 as filler because type 0 has no place in
    // the PFA. Port and serial MACs share the immediate-field record 0x01; the others have a
    // record each.
    static constexpr uint16_t kRecord[] = {0, 0x11, 0x10, 0x01, 0x0F, 0x01};
    // Words from one entry to the next. PF LAN entries take 4 words although the MAC fills 3, so
    // the fourth is left as the image has it.
    static constexpr uint32_t kEntry[] = {0, 3, 3, 3, 4, 3};
    if (type < 1 || type > 5) {
        KopDebugPrint(kBrakImgLog, "There is no place in PFA for selected MAC address.\n");
        return KOP_INVALID_PARAMETER;
    }
    uint32_t at = 0, n = 0;
    uint32_t status = _KopBrakFindPfaRecord(pfa, length, kRecord[type], &at, &n);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakImgLog, "There is no such section in PFA.\n");
        return status;
    }
    uint8_t bytes[6] = {};
    status = KopReadMacAddressByIndex(handle, type, bytes, index);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakImgLog, "Can't read selected MAC address.\n");
        return status;
    }
    uint16_t words[3] = {};
    BrakImgWordsFromBytes(bytes, words);
    // Immediate fields are found by identity, so the three words are set one by one and need not
    // be adjacent. The record lookup above then serves only to report a missing section.
    if (type == 3 || type == 5) {
        for (uint32_t w = 0; w < 3; ++w) {
            status = _KopBrakSetPfaImmediateField(pfa, length, BrakImgPfaMacIdentity(type, index, w), words[w]);
            if (status != KOP_SUCCESS) return status;
        }
        return KOP_SUCCESS;
    }
    for (uint32_t w = 0; w < 3; ++w) {
        // Offset within the record's data. For type 4 and index 2 the words are 8, 9 and 10, so
        // the record needs at least 11 data words.
        const uint32_t x = index * kEntry[type] + w;
        if (x >= n) {
            KopDebugPrint(kBrakImgLog, "Pointed MAC address is out of TLV.\n");
            return KOP_INVALID_PARAMETER;
        }
        pfa[at + 2 + x] = words[w];
    }
    return KOP_SUCCESS;
}

// Copies a whole table at once, including any word beyond the MAC in an entry, unlike the copy of
// a single address. Types other than 1, 2 and 4 are refused.
uint32_t _KopBrakCopyMacTableToPfa(KOP_ADAPTER_HANDLE handle, uint32_t type, uint16_t* pfa, uint32_t length) {
    uint16_t record = type == 4 ? 0x0F : type == 2 ? 0x10 : type == 1 ? 0x11 : 0;
    if (record == 0) return KOP_INVALID_PARAMETER;
    uint32_t at = 0, n = 0;
    uint32_t status = _KopBrakFindPfaRecord(pfa, length, record, &at, &n);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakImgLog, "There is no such section in PFA.\n");
        return status;
    }
    uint32_t table = 0;
    status = _KopBrakGetMacAddressOffset(handle, type, 0, &table, nullptr, nullptr, 0);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakImgLog, "Can't get MAC address table ofset from device.\n");
        return status;
    }
    uint16_t header = 0;
    if (table == 0) return KOP_EEPROM_IMAGE_BAD;
    status = KopReadEeprom16(handle, table - 1, &header);
    if (status != KOP_SUCCESS) return status;
    // The word before the device's table is its length in words. It must equal the length of the
    // image's record, because the table is copied as one block and may neither spill into the next
    // record nor leave old entries behind.
    if (header != n) return KOP_EEPROM_IMAGE_BAD;
    return KopReadEepromBuffer16(handle, table, n, pfa + at + 2);
}

// Takes the device's value for each feature that the image's record also lists. Features known
// only to the device are dropped, and those known only to the image keep the image's value.
uint32_t _KopBrakCopyFeatureConfigFromDeviceToPfaBuffer(KOP_ADAPTER_HANDLE handle, uint16_t* pfa, uint32_t length) {
    uint32_t at = 0, n = 0;
    uint32_t status = _KopBrakFindPfaRecord(pfa, length, kBrakImgPfaFeatures, &at, &n);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakImgLog, "Can't find Feature Config in PFA from image.\n");
        return status;
    }
    uint32_t count = 0;
    status = _KopBrakReadPreservationList(handle, nullptr, &count);
    // A device without a feature configuration has nothing to lose, so this counts as success.
    // _KopBrakPreserveFeatureConfig passes the same status on to its caller.
    if (status == KOP_FEATURE_NOT_ENABLED_HW) {
        KopDebugPrint(kBrakImgLog, "No features to preserve.\n");
        return KOP_SUCCESS;
    }
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakImgLog, "No preservation of Feature Configuration on device.\n");
        return status;
    }
    if (count == 0) return KOP_SUCCESS;
    auto* entries = static_cast<uint8_t*>(KOP_ALLOCATE(size_t{count} * 4));
    if (entries == nullptr) return KOP_NOT_ENOUGH_SPACE;
    status = _KopBrakReadPreservationList(handle, entries, &count);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakImgLog, "Can' read feature configuration from device.\n");
        KOP_FREE(entries);
        return status;
    }
    uint16_t* data = pfa + at + 2;
    // Slots are pairs of words, and the last two pairs' worth of the record is left out of the
    // search. A record of 10 words gives 3 slots; one of 4 words or fewer gives none.
    const uint32_t slots = n / 2 >= 2 ? n / 2 - 2 : 0;
    for (uint32_t e = 0; e < count; ++e) {
        const uint8_t* entry = entries + 4 * e;
        // List entries are four bytes with the high byte first: 12 34 00 01 is feature 0x1234 with
        // value 0x0001.
        const uint16_t id = static_cast<uint16_t>(entry[0] << 8 | entry[1]);
        for (uint32_t s = 0; s < slots; ++s) {
            if (data[2 * s] != id) continue;
            data[2 * s + 1] = static_cast<uint16_t>(entry[2] << 8 | entry[3]);
            break;
        }
    }
    KOP_FREE(entries);
    return KOP_SUCCESS;
}

// Stores the device's OEM technology word (word 4 of the section word 0x48 names) in the PFA's
// immediate field 0x2C00.
uint32_t _KopBrakCopyMfpConfigFromDeviceToPfaBuffer(KOP_ADAPTER_HANDLE handle, uint16_t* pfa, uint32_t length) {
    if (BrakImgState(handle) == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    if (pfa == nullptr) return KOP_INVALID_PARAMETER;
    uint16_t section = 0;
    uint16_t oem = 0;
    uint32_t status = KopReadEeprom16(handle, kBrakImgWordMacSection, &section);
    if (status == KOP_SUCCESS) status = KopReadEeprom16(handle, uint32_t{section} + 4, &oem);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakImgLog, "There was error during reading from Eeprom %08X\n", status);
        return status;
    }
    return _KopBrakSetPfaImmediateField(pfa, length, kBrakImgIdOemTechnology, oem);
}

// Fills the image's PFA with the device's MACs and features, then stores that PFA in the device's
// shadow RAM. The device is not written until the merge has succeeded completely, so an earlier
// error leaves it as it was.
uint32_t _KopBrakPreserveFieldsInTransitionToFlat(KOP_ADAPTER_HANDLE handle, uint32_t flags, uint16_t* image,
                                                  uint32_t image_words) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    uint16_t* pfa = nullptr;
    uint32_t length = 0;
    uint32_t status = BrakImgPfa(image, image_words, &pfa, &length);
    if (status != KOP_SUCCESS) return status;
    if ((flags & 0x02) == 0) {
        struct Step {
            uint32_t Type, Index;
            bool Table;
            const char* Message;
        };
        // The serial and the four port MACs are set one at a time as immediate fields. PF,
        // manageability and SAN MACs have records of their own and are copied as whole tables.
        const Step steps[] = {
            {5, 0, false, "Can't preserve Serial MAC address.\n"}, {3, 0, false, "Can't preserve Port MAC addresses.\n"},
            {3, 1, false, "Can't preserve Port MAC addresses.\n"}, {3, 2, false, "Can't preserve Port MAC addresses.\n"},
            {3, 3, false, "Can't preserve Port MAC addresses.\n"}, {4, 0, true, "Can't preserve PF MAC addresses.\n"},
            {2, 0, true, "Can't preserve Manageability MAC addresses.\n"},
            {1, 0, true, "Can't preserve SAN MAC addresses.\n"},
        };
        for (const Step& step : steps) {
            status = step.Table ? _KopBrakCopyMacTableToPfa(handle, step.Type, pfa, length)
                                : _KopBrakCopyMacToPfa(handle, step.Type, step.Index, pfa, length);
            if (status != KOP_SUCCESS) {
                KopDebugPrint(kBrakImgLog, "%s", step.Message);
                return status;
            }
        }
    }
    if ((flags & 0x08) == 0) {
        status = _KopBrakCopyFeatureConfigFromDeviceToPfaBuffer(handle, pfa, length);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakImgLog, "Can't preserve Feature Configuration.\n");
            return status;
        }
    }
    uint16_t device_pfa = 0;
    status = KopReadEeprom16(handle, kBrakImgWordPfa, &device_pfa);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakImgLog, "Can't read PFA offset from device.\n");
        return status;
    }
    // The length is the one in the PFA's first word, in words, already checked against the image.
    // The area is written with that length word included.
    status = KopWriteEepromBuffer16(handle, kBrakImgPfaInShadowRam, length, pfa);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakImgLog, "Can't write PFA to Shadow RAM.\n");
        return status;
    }
    // The checksum update has to follow the PFA write, since the write changes words of the shadow
    // RAM. Its status is the result of the whole call.
    status = KopUpdateEepromChecksum(handle);
    if (status != KOP_SUCCESS) KopDebugPrint(kBrakImgLog, "Can't commit Shadowe RAM with PFA to flash.\n");
    return status;
}

// For this direction the MACs are all that is carried over. Flag 0x02 asks for the image's own
// MACs, so there is then nothing to do.
uint32_t _KopBrakPreserveFieldsInTransitionToStructured(KOP_ADAPTER_HANDLE handle, uint32_t flags, uint16_t* image,
                                                        uint32_t image_words) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if ((flags & 0x02) != 0) return KOP_SUCCESS;
    const uint32_t status = _KopBrakWriteMacAddressToImage(handle, image, image_words);
    if (status != KOP_SUCCESS) KopDebugPrint(kBrakImgLog, "%s: Can not update image to write", __func__);
    return status;
}

// ---- PF allocation, OEM technology word, feature configuration ----

uint32_t _KopBrakPreserveMfpConfig(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                   uint8_t* image_bytes) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (handle == nullptr || image == nullptr || image_bytes == nullptr) {
        KopDebugPrint(kBrakImgLog, "Null Pointer\n");
        return KOP_INVALID_PARAMETER;
    }
    // The device side is read through the normal shadow-RAM calls, so blank mode is turned away
    // before the image is touched.
    if (BrakImgBlankMode(handle)) {
        KopDebugPrint(kBrakImgLog, "Error: MFP configuration preservation not supported in Flash Blank mode.\n");
        return KOP_FEATURE_NOT_ENABLED_HW;
    }
    KopDebugPrint(kBrakImgLog, "Preserving PF Allocation and OEM Technology fields.\n");
    // Tests a single word offset against the image's length and logs it if it lies outside. It
    // must be asked before the image is indexed with a value that came from the image.
    auto beyond = [&](uint32_t offset) {
        if (offset < image_words) return false;
        KopDebugPrint(kBrakImgLog, "Error: Image offset (%08X) exceeds image size (%08X)\n", offset, image_words);
        return true;
    };
    auto read = [&](uint32_t word, uint16_t* value) {
        const uint32_t status = KopReadEeprom16(handle, word, value);
        if (status != KOP_SUCCESS) KopDebugPrint(kBrakImgLog, "Error: Reading EEPROM at %08x returned %08x\n", word, status);
        return status;
    };
    if (beyond(kBrakImgWordMacSection)) return KOP_EEPROM_IMAGE_BAD;
    const uint32_t section = image[kBrakImgWordMacSection];
    uint16_t device_section = 0;
    uint32_t status = KopReadEeprom16(handle, kBrakImgWordMacSection, &device_section);
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakImgLog, "There was error during reading from Eeprom %08X\n", status);
        return status;
    }
    // For this combination of MAC type and subvendor the image's own OEM technology word stays.
    // The PF allocation is still carried over.
    const bool skip_oem = handle->MacType == KOP_BRAK_MAC_FIRST_PF &&
                          handle->Ids.SubsystemVendorId == KOP_BRAK_NO_OEM_TECHNOLOGY_SUBVENDOR;
    if (!skip_oem) {
        if (beyond(section + 4)) return KOP_EEPROM_IMAGE_BAD;
        uint16_t oem = 0;
        status = KopReadEeprom16(handle, uint32_t{device_section} + 4, &oem);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakImgLog, "There was error during reading from Eeprom %08X\n", status);
            return status;
        }
        // Written before the PF allocation is examined, so a later error or size mismatch leaves
        // this word already replaced.
        image[section + 4] = oem;
    }
    // PF allocation: a block reached through word 5 of the section, its length first.
    const uint32_t r = section + 5;
    if (beyond(r)) return KOP_EEPROM_IMAGE_BAD;
    // The pointer is relative to its own position. With the section at 0x100, the pointer is word
    // 0x105, and a value of 0x20 there places the block at 0x125, with its data from 0x126.
    const uint32_t block = r + image[r];
    if (beyond(block)) return KOP_EEPROM_IMAGE_BAD;
    const uint32_t w = image[block];
    if (uint64_t{block} + 1 + w > image_words) {
        KopDebugPrint(kBrakImgLog, "Error: Incorrect pointer to PF allocations.\n");
        return KOP_EEPROM_IMAGE_BAD;
    }
    const uint32_t rd = uint32_t{device_section} + 5;
    uint16_t relative = 0, device_w = 0;
    status = read(rd, &relative);
    if (status != KOP_SUCCESS) return status;
    const uint32_t device_block = static_cast<uint16_t>(rd + relative);
    status = read(device_block, &device_w);
    if (status != KOP_SUCCESS) return status;
    // Blocks of different length cannot be laid over each other, so the image keeps its own
    // allocation. This counts as success, and the update goes on.
    if (device_w != w) {
        KopDebugPrint(kBrakImgLog, "Error: Can not preserve PF allocations, size mismatch.\n");
        return KOP_SUCCESS;
    }
    if (w == 0) return KOP_SUCCESS;
    status = KopReadEepromBuffer16(handle, device_block + 1, w, image + block + 1);
    if (status != KOP_SUCCESS)
        KopDebugPrint(kBrakImgLog, "Error: Reading EEPROM buffer at %08x size %u - returned %08X\n", device_block + 1,
                      w, status);
    return status;
}

// Merges feature values by identity: the device's list supplies the values, the image's list
// decides which features exist. The result is written back through the preservation-list call, so
// the image is unchanged until that last step.
uint32_t _KopBrakPreserveFeatureConfig(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    KopBrakFamilyState* state = BrakImgState(handle);
    if (state == nullptr || image == nullptr) return KOP_INVALID_PARAMETER;
    uint32_t count = 0;
    // The first call has no buffer and returns the number of entries, each four bytes; the second
    // call fills the buffer. The image's list below is read in the same two steps.
    uint32_t status = _KopBrakReadPreservationList(handle, nullptr, &count);
    if (status == KOP_FEATURE_NOT_ENABLED_HW) {
        KopDebugPrint(kBrakImgLog, "Info: Feature Configuration pointer not set on device.\n");
        // The status is returned as it is, so the caller must decide whether a device without a
        // feature configuration stops the update.
        return status;
    }
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakImgLog, "Error: Read of Feature Configuration on device fail.\n");
        return status;
    }
    if (count == 0) {
        KopDebugPrint(kBrakImgLog, "Warning: Empty list of Feature Configuration on device.\n");
        return KOP_SUCCESS;
    }
    auto* device = static_cast<uint8_t*>(KOP_ALLOCATE(size_t{count} * 4));
    if (device == nullptr) return KOP_NOT_ENOUGH_SPACE;
    uint8_t* imaged = nullptr;
    status = _KopBrakReadPreservationList(handle, device, &count);
    uint32_t image_count = 0;
    if (status != KOP_SUCCESS) {
        KopDebugPrint(kBrakImgLog, "Error: Cannot read ANVM Feature Configuration from device.\n");
    } else {
        status = _KopBrakGetPreservationListFromImage(handle, image, image_words, nullptr, &image_count);
        if (status != KOP_SUCCESS) {
            KopDebugPrint(kBrakImgLog, "No preservation of Feature Configuration in image.\n");
            if (state->NvmTransition) {
                // The image of a transition need not carry a list: nothing to merge into.
                KopDebugPrint(kBrakImgLog, "But there can be no such feature during transition.\n");
                status = KOP_SUCCESS;
                image_count = 0;
            }
        } else if (image_count != 0) {
            imaged = static_cast<uint8_t*>(KOP_ALLOCATE(size_t{image_count} * 4));
            if (imaged == nullptr) status = KOP_NOT_ENOUGH_SPACE;
        }
    }
    // From here a null list means that there is nothing to merge: either the image's list is empty
    // or a transition image has none. Both merge steps are then skipped, and the call returns
    // success.
    if (status == KOP_SUCCESS && imaged != nullptr) {
        status = _KopBrakGetPreservationListFromImage(handle, image, image_words, imaged, &image_count);
        if (status != KOP_SUCCESS) KopDebugPrint(kBrakImgLog, "Error: Cannot read ANVM Feature Configuration from image.\n");
    }
    if (status == KOP_SUCCESS && imaged != nullptr) {
        for (uint32_t d = 0; d < count; ++d) {
            for (uint32_t i = 0; i < image_count; ++i) {
                // The two identity bytes are compared and the two value bytes copied as they
                // stand, so byte order plays no part in the match. Only the first image entry with
                // that identity is updated.
                if (imaged[4 * i] != device[4 * d] || imaged[4 * i + 1] != device[4 * d + 1]) continue;
                imaged[4 * i + 2] = device[4 * d + 2];
                imaged[4 * i + 3] = device[4 * d + 3];
                break;
            }
        }
        // The list takes its entries as the 16-bit values they read as in memory.
        uint16_t* values = static_cast<uint16_t*>(KOP_ALLOCATE(size_t{image_count} * 4));
        if (values == nullptr) {
            status = KOP_NOT_ENOUGH_SPACE;
        } else {
            std::memcpy(values, imaged, size_t{image_count} * 4);
            // The count is in entries, while the array holds two 16-bit values for each: 3 entries
            // are 12 bytes, or 6 values.
            status = _KopBrakSetPreservationListInImage(handle, image, image_words, values, image_count);
            if (status != KOP_SUCCESS) KopDebugPrint(kBrakImgLog, "Error: Feature Configuration preservation failed.\n");
            KOP_FREE(values);
        }
    }
    if (imaged != nullptr) KOP_FREE(imaged);
    KOP_FREE(device);
    return status;
}

// Adapter module 0's work on the contents of the EEPROM: whole-image writes that keep the adapter's
// own MAC addresses (and, on request, its configuration blocks), the erase of the oldest SPI
// groups, the manageability CRCs of each group, the MAC address of each LAN port, the version
// texts and the ETrack id. Built on the word, checksum and size-word layer of tamb_eeprom.h.
#pragma once

#include <cstdint>

#include "kop.h"

// ---- slots ----
uint32_t _KopTambWriteEepromImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                  uint8_t overwrite_mac, uint16_t* current);
// MAC ids above 65.
uint32_t _KopVrallWriteEepromImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                   uint8_t overwrite_mac, uint16_t* current);
// `blocks` is a list of `mell_protected_block` records allocated with KopAllocateMemory, or null;
// a list given is released here.
uint32_t _KopTambWriteEepromImageKeepConfig(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                            uint8_t write, uint16_t* current, uint32_t block_type_mask, void* blocks,
                                            uint16_t block_count);
// MAC ids above 65.
uint32_t _KopTambWriteEepromImageToBuffer(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                          uint8_t overwrite_mac, uint16_t* destination, uint32_t destination_words);
// MAC ids 13 to 20: every word to 0xFFFF, the size word to 0xFFEF.
uint32_t _KopDromiEraseEepromImage(KOP_ADAPTER_HANDLE handle);
// mode 0 verifies, anything else recomputes and stores (into the image when one is given).
uint32_t _KopTambEvaluateManageabilityCrcs(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                           uint8_t mode);
// The ASF generation of the adapter's EEPROM (2, 1 or 0; not a status word).
uint32_t _KopTambGetAsfEepromSupport(KOP_ADAPTER_HANDLE handle);
// Address kinds: 0 the LAN address, 2 the group's second address, 6 the alternate address.
uint32_t _KopTambReadMacAddressFromEeprom(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint8_t* address);
uint32_t _KopTambWriteMacAddressToEeprom(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint8_t* address);
// MAC ids above 65: one address per LAN port.
uint32_t _KopHespaReadMacAddressFromEeprom(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint8_t* address);
uint32_t _KopHespaWriteMacAddressToEeprom(KOP_ADAPTER_HANDLE handle, uint32_t kind, uint8_t* address);
// `text` holds 64 bytes.
uint32_t _KopTambGetEepromVersion(KOP_ADAPTER_HANDLE handle, char* text);
uint32_t _KopTambGetOtpVersion(KOP_ADAPTER_HANDLE handle, char* text);
uint32_t _KopTambReadETrackId(KOP_ADAPTER_HANDLE handle, uint32_t* etrack_id);
uint32_t _KopTambWriteETrackId(KOP_ADAPTER_HANDLE handle, uint32_t etrack_id);
// Takes no handle: stores 0.
uint32_t _KopTambGetOriginalETrackIdOffset(uint32_t* offset);

// ---- module-internal ----
// Copies the adapter's MAC addresses (one entry per port) from the EEPROM into the image; on MAC
// ids 67 and above blanks the alternate-address block the image's word 0x37 names.
void _KopTambKeepMacAddressesInImage(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words);
// Drops from `blocks` those the new image lacks; a block whose size differs ends with 0xC86A2037.
struct mell_protected_block;
uint32_t _KopTambMergeProtectedBlocks(KOP_ADAPTER_HANDLE handle, mell_protected_block* blocks, uint16_t* count,
                                      uint16_t* image, uint32_t image_words);
uint32_t _KopDromiEvaluateManageabilityCrcs(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                            uint8_t mode);
uint32_t _KopTovremlanEvaluateManageabilityCrcs(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                                uint8_t mode);
uint32_t _KopBrindoEvaluateManageabilityCrcs(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                             uint8_t mode);
uint32_t _KopHespaEvaluateManageabilityCrcs(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                            uint8_t mode);
uint32_t _KopPondoEvaluateManageabilityCrcs(KOP_ADAPTER_HANDLE handle, uint16_t* image, uint32_t image_words,
                                            uint8_t mode);

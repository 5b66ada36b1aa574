// The emulated 100G adapter's NVM image: the flash with its banked modules (NVM with its header and
// shadow-RAM copy, option ROM with its version record, netlist with its identification block), the
// shadow RAM's word map and preserved-fields area, and the shadow-RAM checksum rule.
#pragma once

#include <cstdint>
#include <vector>

#include "devices/halv/halvstate.h"

namespace emu {

// Shadow-RAM words the image gives meaning to.
namespace halvsr {
constexpr uint32_t kControl = 0x00;  // bits 7:6 = 01; bit 5 NVM, bit 3 option-ROM, bit 4 netlist second bank
constexpr uint32_t kNvmVersion = 0x18;
constexpr uint32_t kEetrackLow = 0x2D, kEetrackHigh = 0x2E;
constexpr uint32_t kSkipPointerA = 0x2F, kSkipPointerB = 0x3E;  // 512-word areas the checksum skips
constexpr uint32_t kChecksum = 0x3F;
constexpr uint32_t kPfaPointer = 0x40;
constexpr uint32_t kNvmBankPointer = 0x42, kOromBankPointer = 0x44, kNetlistBankPointer = 0x46;
constexpr uint16_t kChecksumBase = 0xBABA;
constexpr uint16_t kPfaMacRecord = 0x10F, kPfaTxBalancingRecord = 0x14B;
constexpr uint16_t kPfaLinkOverrideRecord = 0x134;
constexpr uint16_t kNetlistModuleId = 0x011B;
}  // namespace halvsr

// The checksum word the shadow RAM should hold: 0xBABA minus the sum of every other word outside the
// two skipped areas.
uint16_t HalvShadowChecksum(const std::vector<uint16_t>& words);

// The shadow RAM's words of a fresh image: the control word, versions, the bank pointers and sizes of
// the adapter's layout, the preserved-fields area with the MAC addresses, and the checksum.
void HalvBuildShadowRam(EmuHalvAdapter& adapter, std::vector<uint16_t>& words);

// Erases the flash of the layout's size (and, on a blank adapter, the shadow RAM): true when an image
// is to be built on it.
bool HalvEraseImage(EmuHalvAdapter& adapter);

// Builds a valid image into the adapter's flash and loads its shadow RAM from the active NVM bank.
void HalvBuildImage(EmuHalvAdapter& adapter);

// Byte offset of the valid shadow-RAM bank in the flash (the first bank whose control word has bits
// 7:6 = 01; the first bank when neither has).
uint32_t HalvValidShadowBank(const EmuHalvAdapter& adapter);
// Loads the shadow RAM from its valid bank, and writes it back there (write-activate).
void HalvLoadShadowRam(EmuHalvAdapter& adapter);
void HalvCommitShadowRam(EmuHalvAdapter& adapter);

}  // namespace emu

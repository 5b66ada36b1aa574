// The emulated Ruvik adapter's NVM image, built into its firmware's flash (the 100G firmware's adapter
// state, devices/halv/halvstate.h) in place of the 100G image. The firmware answers its NVM commands
// from it: 0x0701 reads the flash (byte 19 bit 7; return code 14 past the flash's end) or the shadow
// RAM, 0x0706 checks the shadow RAM's checksum (0xBABA in bytes 18-19).
//
// Flash (8 MiB, or 16 MiB with flash_size=0x1000000):
//   0x000000  shadow-RAM bank 0 (64 KB); 0x010000 shadow-RAM bank 1. A bank is valid when bits 7:6 of
//             its first word are 01; the firmware's shadow RAM is loaded from the first valid bank
//             (bank 0 when neither is)
//   0x020000  NVM module, two banks of 128 KB (pointer word 0x42, size word 0x43)
//   0x060000  option ROM, two banks of 128 KB (0x44, 0x45)
//   0x0A0000  netlist, two banks of 128 KB (0x46, 0x47)
// A module's second bank follows its first; word 0 bit 5, 3, 4 says the second bank of the NVM
// module, option ROM, netlist is the active one.
//
// Shadow-RAM words (4,096 words): 0x00 control word; 0x18 NVM version (major bits 15:12, minor bits
// 7:0); 0x29 NVM map version; 0x2D/0x2E ETrack low and high; 0x2F/0x3E the two 512-word areas the
// checksum skips (0x200, 0x400); 0x3F checksum (the words outside those areas and the checksum sum to
// 0xBABA with it); 0x40 the preserved-fields area (word 0x600); 0x42-0x47 the module pointers (bit 15:
// 4 KB units) and sizes (4 KB units); 0x61/0x62 the factory-settings area (0x8001: sector 1, word
// 0x800; one sector).
// The preserved-fields area: its length word, then the records 0x10F (the MAC addresses, 21 x 4
// words), 0x133 (the serial address 02:7A:4E:DD:EE:<device low byte>: words 0xEE<device>, 0x4EDD,
// 0x027A, 0), 0x130 (5 words: validity bit 0 NVM, bit 1 option ROM; the NVM minimum revision, low word
// first; the option-ROM minimum) and 0x146 (3 words: validity bit 0; the netlist minimum), from the
// minsrev keys of halvfw_security.h, and last 0x3F, whose word makes the area's words sum to 0xBABA.
// The factory-settings area: its length word; once manufacturing is finished the manufacturing record
// 0x0100 of 0xA5 words (its length word, byte 4 of the area, is the end-of-manufacturing marker
// 0x00A5); then record 0x146 (valid with factory_minsrev_netlist=N, else 0 and not valid).
//
// Each NVM bank: bytes 4-7 the header length L (417 dwords, low word first), the 1,684-byte signature
// header (fields at 24 size, 40 security revision, 60 module ID (8 in a signed netlist), 128 the
// 1,156 key bytes, 1,284 the 384 signature bytes, 1,668 the device ID; halvfw_security.h has the
// keys), and from word S = 2L + 8 rounded up to 32 its copy
// of the shadow RAM, carrying that bank's NVM version and ETrack. Each option-ROM bank: the 74-byte
// version record at civ_offset ("$CIV", a checksum byte that makes the 74 bytes sum to 0, the combo
// version u32 at byte 5: major bits 31:24, build 23:8, patch 7:0; the name's length and the name), and
// the signature header in the bank's last 2L + 8 words (1,684 bytes). Each netlist bank ends with its
// signature header as well; further:
// word 0 the module ID, word 2 the module length (48), word 3 the node count (2), and the 96-byte
// identification block at byte 4 x 2 + 12 (major u32 at 4, minor 8, type 12, revision 16, hash 48,
// customer version u16 at 94).
//
// Keys of a function line (adapter-wide; the line that makes the adapter decides them):
//   flash_size=0x800000|0x1000000   the flash's size (default 8 MiB)
//   valid_bank=0|1|both|none        the shadow-RAM bank marked valid (default 0): both banks hold the
//                                   image, marked valid in each (both), in neither (none: bits 7:6 00);
//                                   else the other bank is erased
//   bank_bits=N                     bits 3-5 of the control word: the second bank of the option ROM
//                                   (0x8), netlist (0x10), NVM module (0x20) is active (default 0)
//   nvm_version=WORD, map_version=WORD, etrack=N
//                                   words 0x18, 0x29 and 0x2D/0x2E of the shadow RAM and of the active
//                                   NVM bank's copy (default 0x1047, 0x1005, 0x80012345)
//   inactive_nvm_version=WORD, inactive_etrack=N
//                                   the inactive NVM bank's copy (default 0x1046, 0x80012300)
//   orom_version=N, inactive_orom_version=N
//                                   the combo version of the active and inactive option-ROM bank
//                                   (default 0x0102A003 and 0x01029F02)
//   civ_offset=N                    the version record's offset in each option-ROM bank (default 0x400,
//                                   at most 0x1F000; need not lie at a 512-byte boundary)
//   netlist_id=WORD                 word 0 of both netlist banks (default 0x011B)
//   eom=0                           manufacturing not finished: the factory-settings area has no
//                                   manufacturing record
//   shadow_size_code=3..6               the shadow RAM's size, 512 << N words (0xB6100 bits 7:5; default
//                                   3: 4,096 words)
// The netlist's active bank identifies itself as major 2, minor 0x10, type 5, revision 7, hash
// 0xC0DE0107, customer version 0x0042; the inactive one as minor 0x0F, revision 6, hash 0xC0DE0106.
// blank=1 (halvmodel.h) leaves the whole flash erased.
#pragma once

#include <cstdint>
#include <functional>

namespace emu {

struct EmuFunctionDesc;
struct EmuHalvAdapter;

namespace ruvikimage {
constexpr uint32_t kSmallFlash = 0x800000, kLargeFlash = 0x1000000;
constexpr uint32_t kShadowBank1 = 0x10000;
constexpr uint32_t kNvmBank = 0x20000, kOromBank = 0x60000, kNetlistBank = 0xA0000, kBankBytes = 0x20000;
constexpr uint16_t kValidMask = 0xC0, kValidMark = 0x40;
constexpr uint16_t kOromSecond = 0x08, kNetlistSecond = 0x10, kNvmSecond = 0x20;
constexpr uint32_t kMapVersion = 0x29, kFactoryPointer = 0x61, kFactorySize = 0x62;
constexpr uint32_t kPfaArea = 0x600, kFactoryArea = 0x800;
constexpr uint16_t kFactoryPointerSector1 = 0x8001;
constexpr uint16_t kPfaChecksumRecord = 0x3F, kSerialMacRecord = 0x133, kMinRevisionRecord = 0x130,
                   kNetlistRevisionRecord = 0x146, kManufacturingRecord = 0x0100;
constexpr uint16_t kEomMarker = 0x00A5;  // the manufacturing record's length once manufacturing is finished
constexpr uint32_t kSecurityHeaderBytes = 1684;
constexpr uint32_t kLargestSizeCode = 6;  // a shadow RAM of 32,768 words fills its 64 KB bank
constexpr uint32_t kCivBytes = 74;
}  // namespace ruvikimage

// Reads the image's keys from the line that makes the adapter, sets the adapter's layout and gives
// the build (EmuHalvAdapters::ForFunction's image).
std::function<void(EmuHalvAdapter&)> DravoRuvikImageKeys(const EmuFunctionDesc& desc, EmuHalvAdapter& adapter);

}  // namespace emu

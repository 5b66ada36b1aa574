// The emulated 100G adapter's module signatures and minimum security revisions.
//
// Every bank of the option ROM (module 7), the netlist (13) and the NVM bank (14) carries a 660-byte
// signature header: the last 660 bytes of the option ROM and netlist banks, the first of the NVM
// bank. Fields (little-endian): 24 module size, 40 security revision, 60 module ID (8 in the
// netlist), 128 a 260-byte signing key, 388 a 256-byte hash, 644 the device ID the module is for.
// (An image of another layout sets EmuHalvSecurityHeader: the size, key, hash and device ID places.)
// Register 0xB611C answers the adapter's device ID.
//
// The preserved-fields area may carry the minimum-revision records 0x130 (5 words: validity bit 0
// NVM, bit 1 option ROM; the NVM minimum; the option-ROM minimum) and 0x146 (3 words: validity bit 0;
// the netlist minimum), and the factory-settings area (shadow-RAM words 0x61/0x62, the area at word
// 0x600) a second 0x146. The NVM commands reach those records by their type as module type ID:
// offset 0 is the record's length word, so 0x0703 at offset 2 rewrites its data words in the shadow
// RAM (committed with the next checksum update or write-activate).
// 0xFF12 answers two manageability error records (descriptor bytes 16-23 and 24-31: flags, command,
// 16-bit response code).
//
// Keys of a function line (adapter-wide):
//   srev_nvm=N, srev_orom=N, srev_netlist=N   the security revision in every bank (default 3, 2, 1)
//   netlist_signed=0                          the netlist's signing key and hash are zero
//   netlist_device_id=ID                      the device ID of the netlist's header (default the
//                                             adapter's)
//   sec_rev_disabled=1, netlist_auth=1        capability 0x0080 bits 0 and 5
//   orom_recovery_update=1                    capability 0x0090
//   minsrev=1                                 records 0x130 and 0x146, nothing valid
//   minsrev_nvm=N, minsrev_orom=N, minsrev_netlist=N
//                                             the records with that minimum, marked valid
//   factory_minsrev_netlist=N                 the factory-settings area with record 0x146 (valid, N)
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace emu {

struct EmuFunctionDesc;
struct EmuHalvAdapter;
struct EmuHalvCommand;
struct EmuHalvHandler;

// Where the signature header keeps its fields (the 100G header's by default; an image of another
// layout sets its own before the build).
struct EmuHalvSecurityHeader {
    uint32_t Bytes = 660;
    uint32_t Key = 128, KeyBytes = 260;
    uint32_t Hash = 388, HashBytes = 256;
    uint32_t DeviceId = 644;
};

struct EmuHalvSecurityState {
    EmuHalvSecurityHeader Header;
    // The image's own builder writes the minimum-revision records and the factory-settings area
    // (from the values below): the security build then writes only the headers.
    bool AreasByImage = false;
    uint32_t NvmRevision = 3, OromRevision = 2, NetlistRevision = 1;
    bool NetlistSigned = true;
    std::optional<uint16_t> NetlistDeviceId;
    bool SecRevDisabled = false, NetlistAuth = false, OromRecoveryUpdate = false;
    bool Records = false;
    uint16_t BankedValid = 0, NetlistValid = 0;
    uint32_t NvmMinimum = 0, OromMinimum = 0, NetlistMinimum = 0;
    std::optional<uint32_t> FactoryNetlistMinimum;
    uint32_t ErrorCodeQueries = 0;  // 0xFF12 commands answered
};

// Reads the keys and adds the capabilities they call for.
void HalvSecurityReadKeys(const EmuFunctionDesc& desc, EmuHalvAdapter& adapter);
// Writes the headers and records of those keys into the built image.
void HalvSecurityBuild(EmuHalvAdapter& adapter);
// An NVM read (0x0701) or update (0x0703) of a minimum-revision record: true when this answered it.
bool HalvSecurityRecordRead(EmuHalvCommand& command);
bool HalvSecurityRecordWrite(EmuHalvCommand& command);
std::span<const EmuHalvHandler> HalvSecurityHandlers();

}  // namespace emu
